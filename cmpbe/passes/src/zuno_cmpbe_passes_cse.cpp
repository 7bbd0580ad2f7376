/* Common-subexpression elimination: the work-item ids are read once, a
 * constant-memory load reuses an equal load of its immediate dominator,
 * equal nodes of a block merge per op class (hash first, then structural
 * equality), and equal PHIs of a block merge. */
#include <string.h>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

#define CMPBEPP_CSE_CLASSES 30u
/* A node joins its class while the class holds at most this many. */
#define CMPBEPP_CSE_CLASS_LIMIT 100u
#define CMPBEPP_CSE_HASH_DEPTH 4u
#define CMPBEPP_CSE_EQUAL_DEPTH 12u

namespace {

struct cmpbepp_cse_member {
    cmpbep_node *node;
    uint32_t hash;
    uint32_t deep; /* cmpbepp_deep_hash */
};

struct cmpbepp_cse_state {
    cmpbep_pool *arena;
    cmpbep_function *function;
    cutils_ptrdict replacement; /* node -> the equal node that stays */
    cutils_ptrdict deep;        /* node -> its whole-tree hash (0 while it is being hashed) */
    uint32_t replacements;
    cmpbepp_cse_member *classes[CMPBEPP_CSE_CLASSES];
    uint32_t counts[CMPBEPP_CSE_CLASSES];
    cmpbep_node **stack;
    uint32_t stack_size, stack_capacity;
    cmpbep_node **input_values; /* the merged input loads, whose readers merge across blocks */
    uint32_t input_value_count;
};

} // namespace

static int cmpbepp_is_id(const cmpbep_node *n)
{
    return n->op == CMPBE_OP_PALVANE_GET_LOCAL_ID || n->op == CMPBE_OP_PALVANE_GET_GROUP_ID ||
           n->op == CMPBE_OP_PALVANE_GET_GLOBAL_ID;
}

static int32_t cmpbepp_address_space(const cmpbep_node *n)
{
    const cmpbep_node *a = cmpbep_node_get_operand(n, 0);
    if (!a || cmpbep_type_kind(a->type) != CMPBEP_TYPE_KIND_POINTER)
        return -1;
    return (int32_t)cmpbep_type_address_space(a->type);
}

/* Special-slot loads take part only at locations whose value cannot change
 * while the shader runs. */
static int cmpbepp_special_location_merges(const cmpbep_node *n)
{
    const cmpbep_node *a = cmpbep_node_get_operand(n, 0);
    uint64_t location;
    if (a && a->op == CMPBE_OP_ADDR_OF && a->attrs.symbol) {
        const int64_t at = static_cast<const cmpbep_symbol *>(a->attrs.symbol)->address;
        if (at < 0)
            return 0;
        location = (uint64_t)at;
    } else if (a && a->op == CMPBE_OP_CONSTANT) {
        location = cmpbep_node_const_lane_bits(a, 0);
    } else {
        return 0;
    }
    if (location == 1 || location == 96 || (location >= 98 && location <= 127) || location > 132)
        return 0;
    return 1;
}

/* The node's class in the per-block step, or -1. */
static int32_t cmpbepp_cse_class(const cmpbep_node *n)
{
    switch (n->op) {
    case CMPBE_OP_ADD:
    case CMPBE_OP_FADD:
        return 1;
    case CMPBE_OP_PALVANE_GET_LOCAL_ID:
    case CMPBE_OP_PALVANE_GET_GROUP_ID:
    case CMPBE_OP_PALVANE_GET_GLOBAL_ID:
        return 2;
    case CMPBE_OP_COSPI:
    case CMPBE_OP_SINPI:
        return 3;
    case CMPBE_OP_CUBEMAP:
        return 4;
    case CMPBE_OP_FLOAD:
    case CMPBE_OP_SLOAD:
    case CMPBE_OP_ULOAD: {
        const int32_t space = cmpbepp_address_space(n);
        if (space == (int32_t)CMPBEP_AS_ATTRIBUTE_PRIMARY || space == (int32_t)CMPBEP_AS_ATTRIBUTE_SECONDARY)
            return 5;
        if (space == (int32_t)CMPBEP_AS_SPECIAL && cmpbepp_special_location_merges(n))
            return 9;
        return -1;
    }
    case CMPBE_OP_ALOAD_EI:
    case CMPBE_OP_FLOAD_EI:
    case CMPBE_OP_SLOAD_EI:
    case CMPBE_OP_ULOAD_EI:
        return 6;
    case CMPBE_OP_LD_UNIFORM:
    case CMPBE_OP_LOAD:
        return 7;
    case CMPBE_OP_LD_TILEBUFFER_RAW:
        return 8;
    case CMPBE_OP_FLD_VAR:
    case CMPBE_OP_SLD_VAR:
    case CMPBE_OP_ULD_VAR:
        return 10;
    case CMPBE_OP_FMUL:
    case CMPBE_OP_MUL:
        return 11;
    case CMPBE_OP_TEX_DELTA:
    case CMPBE_OP_TEX_TEX:
    case CMPBE_OP_TEX_TEX_GRD:
    case CMPBE_OP_TEX_MOV_TEX:
        return 12;
    default:
        break;
    }
    const uint32_t operands = cmpbep_node_operand_count(n);
    if (n->op == CMPBE_OP_VECTOR_COMBINE)
        return operands >= 1 && operands <= 16 ? (int32_t)(13 + operands) : -1;
    if (cmpbep_node_is_pinned(n) || n->op == CMPBE_OP_PHI || operands < 1 || operands > 2)
        return -1;
    return (int32_t)(13 + operands);
}

static int cmpbepp_class_append(cmpbepp_cse_state *st, uint32_t cls, cmpbep_node *n)
{
    if (st->counts[cls] > CMPBEPP_CSE_CLASS_LIMIT)
        return 1;
    if (!st->classes[cls]) {
        st->classes[cls] = static_cast<cmpbepp_cse_member *>(
            cmpbep_pool_alloc(st->arena, (CMPBEPP_CSE_CLASS_LIMIT + 1) * sizeof(cmpbepp_cse_member)));
        if (!st->classes[cls])
            return 0;
    }
    st->classes[cls][st->counts[cls]].node = n;
    st->classes[cls][st->counts[cls]].hash = 0;
    ++st->counts[cls];
    return 1;
}

static int cmpbepp_push(cmpbepp_cse_state *st, cmpbep_node *n)
{
    if (st->stack_size == st->stack_capacity) {
        const uint32_t capacity = st->stack_capacity ? st->stack_capacity * 2 : 64;
        auto *grown =
            static_cast<cmpbep_node **>(cmpbep_pool_alloc(st->arena, (uint64_t)capacity * sizeof(cmpbep_node *)));
        if (!grown)
            return 0;
        for (uint32_t i = 0; i < st->stack_size; ++i)
            grown[i] = st->stack[i];
        st->stack = grown;
        st->stack_capacity = capacity;
    }
    st->stack[st->stack_size++] = n;
    return 1;
}

/* Appends the address tree's nodes in the block to class 0, operands
 * before users, each once. A node is pushed twice: first to expand it,
 * then (tagged by its mark already set) to emit it. */
static int cmpbepp_collect_address_tree(cmpbepp_cse_state *st, cmpbep_node *address, cmpbep_block *block,
                                        uint32_t mark)
{
    if (!address || address->block != block || cmpbep_graph_has_mark(&address->hdr, mark))
        return 1;
    const uint32_t base = st->stack_size;
    if (!cmpbepp_push(st, address) || !cmpbepp_push(st, nullptr))
        return 0;
    while (st->stack_size > base) {
        cmpbep_node *tag = st->stack[--st->stack_size];
        cmpbep_node *n = st->stack[--st->stack_size];
        if (!tag) {
            if (cmpbep_graph_has_mark(&n->hdr, mark))
                continue;
            cmpbep_graph_set_mark(&n->hdr, mark);
            /* Emit after the operands: push the emit step first. */
            if (!cmpbepp_push(st, n) || !cmpbepp_push(st, n))
                return 0;
            for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to) {
                cmpbep_node *v = cmpbep_edge_from(e);
                if (v->block == block && v->op != CMPBE_OP_PHI && !cmpbep_graph_has_mark(&v->hdr, mark) &&
                    (!cmpbepp_push(st, v) || !cmpbepp_push(st, nullptr)))
                    return 0;
            }
        } else if (!cmpbepp_class_append(st, 0, n)) {
            return 0;
        }
    }
    return 1;
}

/* The node that finally stands for `n` (itself when none). */
static cmpbep_node *cmpbepp_final(cmpbepp_cse_state *st, cmpbep_node *n)
{
    for (uint32_t steps = 0; steps < 64; ++steps) {
        void *found = nullptr;
        if (cutils_ptrdict_lookup(&st->replacement, (uintptr_t)n, &found) != 0)
            return n;
        n = static_cast<cmpbep_node *>(found);
    }
    return n;
}

static uint32_t cmpbepp_mix(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h ? h : 1u;
}

/* 0: not hashed yet; 1: being hashed (met again only through a cycle,
 * which counts a fixed value); 2: hashed, the hash in *h. */
static int cmpbepp_deep_state(const cmpbepp_cse_state *st, const cmpbep_node *n, uint32_t *h)
{
    void *found = nullptr;
    if (cutils_ptrdict_lookup(&st->deep, (uintptr_t)n, &found) != 0)
        return 0;
    *h = found ? (uint32_t)(uintptr_t)found : 1u;
    return found ? 2 : 1;
}

/* The hash of the node's whole operand tree, each node hashed once: nodes
 * that cmpbep_node_equal calls equal (to any depth, through the replacement
 * map too) hash equal, as with cmpbep_node_hash, but chains of one shape
 * that differ further down than the bounded hash looks do not. Without it,
 * the members of a class built by a loop of one shape all shared a hash,
 * and every pair went through a structural comparison 12 levels deep.
 * PHIs and allocas equal only themselves. 0 on out of memory. */
static uint32_t cmpbepp_deep_hash(cmpbepp_cse_state *st, cmpbep_node *node)
{
    uint32_t h = 0;
    if (cmpbepp_deep_state(st, node, &h) == 2)
        return h;
    const uint32_t base = st->stack_size;
    if (!cmpbepp_push(st, node))
        return 0;
    while (st->stack_size > base) {
        cmpbep_node *n = st->stack[st->stack_size - 1];
        uint32_t value;
        const int state = cmpbepp_deep_state(st, n, &value);
        if (state == 2) {
            --st->stack_size;
            continue;
        }
        const int leaf = n->op == CMPBE_OP_PHI || n->op == CMPBE_OP_ALLOCA;
        if (!leaf && state == 0) {
            /* Hash the operands first. */
            if (cutils_ptrdict_insert(&st->deep, (uintptr_t)n, nullptr) != 0)
                return 0;
            for (uint32_t i = 0, count = cmpbep_node_operand_count(n); i < count; ++i) {
                cmpbep_node *v = cmpbep_node_get_operand(n, i);
                uint32_t ignored;
                if (v && cmpbepp_deep_state(st, v, &ignored) == 0 && !cmpbepp_push(st, v))
                    return 0;
            }
            continue;
        }
        value = n->type + n->op * 0x9e3779b1u + cmpbep_node_hash(n, 0, 0);
        if (leaf) {
            value += (uint32_t)(uintptr_t)n;
        } else {
            const int commutative = cmpbep_op_is_commutative(n);
            for (uint32_t i = 0, count = cmpbep_node_operand_count(n); i < count; ++i) {
                const cmpbep_node *v = cmpbep_node_get_operand(n, i);
                uint32_t f = 7u;
                if (v)
                    cmpbepp_deep_state(st, v, &f);
                value = commutative ? value + f : value * 31u + f;
            }
        }
        value = cmpbepp_mix(value);
        if (cutils_ptrdict_insert(&st->deep, (uintptr_t)n, (void *)(uintptr_t)value) != 0)
            return 0;
        --st->stack_size;
        if (n == node)
            h = value;
    }
    return h;
}

static int cmpbepp_merge_class(cmpbepp_cse_state *st, uint32_t cls, cmpbep_block *block)
{
    cmpbepp_cse_member *m = st->classes[cls];
    const uint32_t count = st->counts[cls];
    for (uint32_t i = 0; i < count; ++i) {
        m[i].hash = cmpbep_node_hash(m[i].node, 0, CMPBEPP_CSE_HASH_DEPTH);
        m[i].deep = m[i].hash ? cmpbepp_deep_hash(st, m[i].node) : 0u;
        if (m[i].hash && !m[i].deep)
            return 0;
    }
    for (uint32_t j = 0; j < count; ++j) {
        if (!m[j].hash)
            continue;
        for (uint32_t k = j + 1; k < count; ++k) {
            if (m[k].hash != m[j].hash || m[k].deep != m[j].deep || m[k].node == m[j].node ||
                m[j].node->block != block ||
                m[k].node->block != block)
                continue;
            if (cutils_ptrdict_contains(&st->replacement, (uintptr_t)m[k].node))
                continue;
            if (cmpbepp_final(st, m[j].node) == m[k].node)
                continue;
            if (!cmpbep_node_equal(m[j].node, m[k].node, CMPBEPP_CSE_EQUAL_DEPTH, &st->replacement))
                continue;
            if (cutils_ptrdict_insert(&st->replacement, (uintptr_t)m[k].node, m[j].node) != 0)
                return 0;
            ++st->replacements;
            m[k].hash = 0;
        }
    }
    return 1;
}

static int cmpbepp_cse_block(cmpbepp_cse_state *st, cmpbep_block *block)
{
    for (uint32_t c = 0; c < CMPBEPP_CSE_CLASSES; ++c)
        st->counts[c] = 0;
    const uint32_t mark = cmpbep_graph_new_mark(st->function->nodes);
    if (mark == CMPBEP_GRAPH_MARK_NONE)
        return 0;
    int ok = 1;
    for (cmpbep_node *n = block->head; ok && n; n = n->next) {
        if (n->op == CMPBE_OP_LOAD || n->op == CMPBE_OP_STORE)
            ok = cmpbepp_collect_address_tree(st, cmpbep_node_get_operand(n, 0), block, mark);
        const int32_t cls = ok ? cmpbepp_cse_class(n) : -1;
        if (cls >= 0)
            ok = cmpbepp_class_append(st, (uint32_t)cls, n);
    }
    cmpbep_graph_release_mark(st->function->nodes, mark);
    for (uint32_t c = 0; ok && c < CMPBEPP_CSE_CLASSES; ++c)
        if (st->counts[c] >= 2)
            ok = cmpbepp_merge_class(st, c, block);
    return ok;
}

/* The replaced nodes' uses go to the nodes that stay; replaced ordered
 * nodes hand their order on and are deleted once nothing uses them. */
static int cmpbepp_apply_replacements(cmpbepp_cse_state *st)
{
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(st->function, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        cmpbep_node_iter nodes;
        if (!cmpbep_block_nodes_iter_init(st->arena, b, &nodes))
            return 0;
        while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes)) {
            void *found = nullptr;
            if (cutils_ptrdict_lookup(&st->replacement, (uintptr_t)n, &found) != 0)
                continue;
            cmpbep_node *keep = cmpbepp_final(st, static_cast<cmpbep_node *>(found));
            if (keep == n)
                continue;
            cmpbep_node_replace_uses(n, keep);
            if (cmpbep_node_is_pinned(n) && !n->users) {
                if (!cmpbep_node_bridge_dependencies(n, nullptr))
                    return 0;
                cmpbep_node_free(n);
            }
        }
    }
    return 1;
}

/* The ids: the first of each kind moves to the end of the entry block and
 * stands for every later one. */
static int cmpbepp_hoist_ids(cmpbepp_cse_state *st)
{
    cmpbep_node *first[3] = {};
    cmpbep_block *entry = st->function->cfg->entry;
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(st->arena, st->function, &it))
        return 0;
    for (uint32_t i = 0; i < it.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(it.items[i]);
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            if (!cmpbepp_is_id(n) || cmpbep_node_is_pinned(n) || n->operands)
                continue;
            const uint32_t kind = n->op == CMPBE_OP_PALVANE_GET_LOCAL_ID   ? 0
                                  : n->op == CMPBE_OP_PALVANE_GET_GROUP_ID ? 1
                                                                           : 2;
            if (!first[kind]) {
                first[kind] = n;
                cmpbep_node_move_to_block_end(n, entry);
            } else if (cmpbep_type_equal(first[kind]->type, n->type)) {
                cmpbep_node_replace_uses(n, first[kind]);
            }
        }
    }
    return 1;
}

/* ---- Loads of one varying or attribute ----------------------------------------------------------- */

namespace {

/* The loads of one symbol under one key (the interpolation word of an
 * FLD_VAR, -1 for an FLOAD). */
struct cmpbepp_input_record {
    const void *symbol;
    int64_t key;
    cmpbep_node *most_lanes, *widest, *merged;
    uint32_t loads;
    int outside_entry;
    int placed; /* the merged load stands before the first load it replaced in the entry block */
    cmpbepp_input_record *next;     /* the symbol's other keys */
    cmpbepp_input_record *next_all; /* every record, newest first */
};

} // namespace

/* An FLD_VAR of a varying with a constant interpolation word, or an
 * FLOAD of an attribute, that something reads and nothing orders: its
 * record key, or no. */
static int cmpbepp_input_load(const cmpbep_node *n, int64_t *key)
{
    if ((n->op != CMPBE_OP_FLD_VAR && n->op != CMPBE_OP_FLOAD) || !n->users || cmpbep_node_is_pinned(n) ||
        n->dependencies ||
        n->dependents || cmpbep_type_kind(n->type) != CMPBEP_TYPE_KIND_FLOAT)
        return 0;
    const cmpbep_node *a = cmpbep_node_get_operand(n, 0);
    if (!a || a->op != CMPBE_OP_ADDR_OF || !a->attrs.symbol || cmpbep_type_kind(a->type) != CMPBEP_TYPE_KIND_POINTER)
        return 0;
    const uint32_t space = cmpbep_type_address_space(a->type);
    if (n->op == CMPBE_OP_FLOAD) {
        *key = -1;
        return space == CMPBEP_AS_ATTRIBUTE_PRIMARY;
    }
    const cmpbep_node *mode = cmpbep_node_get_operand(n, 1);
    if (space != CMPBEP_AS_ATTRIBUTE_SECONDARY || !mode || mode->op != CMPBE_OP_CONSTANT)
        return 0;
    *key = (int64_t)cmpbep_node_const_lane_bits(mode, 0);
    return 1;
}

/* All loads of one varying with one interpolation word, and of one
 * attribute, become one load in the entry block of the most lanes and the
 * widest elements any of them reads; each reader takes it narrowed
 * (FPTRUNC) and cut to its lanes (SWIZZLE). A symbol read once, in the
 * entry block, is left as it is. */
static int cmpbepp_merge_input_loads(cmpbepp_cse_state *st, cmpbep_shader *shader)
{
    cmpbep_function *f = st->function;
    cmpbep_block *entry = f->cfg->entry;
    cutils_ptrdict records; /* symbol -> its records */
    cutils_ptrdict_init(&records, st->arena, cmpbep_pool_alloc_cb, nullptr);
    cmpbepp_input_record *all = nullptr;
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(st->arena, f, &it))
        return 0;
    for (uint32_t i = 0; i < it.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(it.items[i]);
        for (cmpbep_node *n = b->head; n; n = n->next) {
            int64_t key;
            if (!cmpbepp_input_load(n, &key))
                continue;
            const void *symbol = cmpbep_node_get_operand(n, 0)->attrs.symbol;
            void *found = nullptr;
            cutils_ptrdict_lookup(&records, (uintptr_t)symbol, &found);
            auto *r = static_cast<cmpbepp_input_record *>(found);
            while (r && r->key != key)
                r = r->next;
            if (!r) {
                r = static_cast<cmpbepp_input_record *>(cmpbep_pool_alloc(st->arena, sizeof(*r)));
                if (!r)
                    return 0;
                memset(r, 0, sizeof(*r));
                r->symbol = symbol;
                r->key = key;
                r->most_lanes = r->widest = n;
                r->next = static_cast<cmpbepp_input_record *>(found);
                if (cutils_ptrdict_insert(&records, (uintptr_t)symbol, r) != 0)
                    return 0;
                r->next_all = all;
                all = r;
            }
            ++r->loads;
            r->outside_entry |= b != entry;
            if (cmpbep_type_vector_size(n->type) > cmpbep_type_vector_size(r->most_lanes->type))
                r->most_lanes = n;
            if (cmpbep_type_element_size_code(n->type) > cmpbep_type_element_size_code(r->widest->type))
                r->widest = n;
        }
    }
    uint32_t records_count = 0;
    for (cmpbepp_input_record *r = all; r; r = r->next_all)
        ++records_count;
    st->input_values = static_cast<cmpbep_node **>(
        cmpbep_pool_alloc(st->arena, (uint64_t)(records_count ? records_count : 1) * sizeof(cmpbep_node *)));
    if (!st->input_values)
        return 0;
    for (cmpbepp_input_record *r = all; r; r = r->next_all) {
        if (r->loads < 2 && !r->outside_entry)
            continue;
        const cmpbep_node *model = r->most_lanes;
        const uint32_t lanes = cmpbep_type_vector_size(model->type);
        const uint32_t size = cmpbep_type_element_size_code(r->widest->type);
        const cmpbe_type type = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, size, lanes);
        cmpbep_node *address = cmpbep_node_new_addr_of(shader, entry, cmpbep_node_get_operand(model, 0)->type,
                                                       const_cast<void *>(r->symbol));
        cmpbep_node *merged = nullptr;
        if (address && model->op == CMPBE_OP_FLD_VAR) {
            cmpbep_node *mode = cmpbep_node_new_const_int(shader, entry, r->key, 1, CMPBEP_SIZE_CODE_32);
            merged = mode ? cmpbep_node_new_op2(shader, entry, CMPBE_OP_FLD_VAR, type, address, mode) : nullptr;
        } else if (address) {
            merged = cmpbep_node_new_op1(shader, entry, CMPBE_OP_FLOAD, type, address);
        }
        if (!merged)
            return 0;
        r->merged = merged;
        st->input_values[st->input_value_count++] = merged;
    }
    /* Every load of a merged record reads the merged load. */
    for (uint32_t i = 0; i < it.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(it.items[i]);
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            int64_t key;
            if (!cmpbepp_input_load(n, &key))
                continue;
            void *found = nullptr;
            cutils_ptrdict_lookup(&records, (uintptr_t)cmpbep_node_get_operand(n, 0)->attrs.symbol, &found);
            auto *r = static_cast<cmpbepp_input_record *>(found);
            while (r && r->key != key)
                r = r->next;
            if (!r || !r->merged || n == r->merged)
                continue;
            cmpbep_node *value = r->merged;
            if (cmpbep_type_element_size_code(n->type) != cmpbep_type_element_size_code(value->type))
                value = cmpbe_build_op1_int(shader, b, CMPBE_OP_FPTRUNC,
                                            cmpbep_type_with_vector_size(n->type, cmpbep_type_vector_size(value->type)),
                                            3, value);
            if (value && cmpbep_type_vector_size(n->type) != cmpbep_type_vector_size(value->type)) {
                cmpbe_swizzle lanes = cmpbep_swizzle_init_undef();
                for (uint32_t l = 0; l < cmpbep_type_vector_size(n->type); ++l)
                    lanes.lanes[l] = (uint8_t)l;
                value = cmpbe_build_swizzle(shader, b, n->type, lanes, value);
            }
            if (!value)
                return 0;
            /* Where the load stood, before all of its readers; the merged
             * load and the narrowing come along when they are new in the
             * block. In the entry block the merged load moves once, before
             * the first load it replaces: moved on to a later one, it would
             * stand after the readers it already took over. */
            cmpbep_node_replace_uses(n, value);
            if (value != r->merged || (b == entry && !r->placed))
                cmpbep_node_place_before(n, value);
            r->placed |= b == entry;
        }
    }
    return 1;
}

/* The distinct users of `n` into a fresh array of the arena; null on out
 * of memory (an empty list is a valid array of one slot). */
static cmpbep_node **cmpbepp_users_of(cmpbepp_cse_state *st, cmpbep_node *const *from, uint32_t from_count,
                                      uint32_t *count)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < from_count; ++i)
        for (cmpbep_graph_edge *e = from[i]->users; e; e = e->next_from)
            ++n;
    auto *out = static_cast<cmpbep_node **>(cmpbep_pool_alloc(st->arena, (uint64_t)(n ? n : 1) * sizeof(cmpbep_node *)));
    if (!out)
        return nullptr;
    *count = 0;
    for (uint32_t i = 0; i < from_count; ++i)
        for (cmpbep_graph_edge *e = from[i]->users; e; e = e->next_from) {
            cmpbep_node *u = cmpbep_edge_to(e);
            uint32_t k = 0;
            while (k < *count && out[k] != u)
                ++k;
            if (k == *count && u->op != CMPBE_OP_PHI)
                out[(*count)++] = u;
        }
    return out;
}

/* Equal readers of one merged input value across blocks: the first member
 * whose block dominates every other member's block (members of its own
 * block are not compared here) survives and takes the uses of the members
 * equal to it, unless the readers of the survivor and its matches merge
 * deeper first (up to five levels). `*unchanged` is 0 when something
 * merged. 1, or 0 on out of memory. */
static int cmpbep_cse_dominated_users(cmpbepp_cse_state *st, cmpbep_node **list, uint32_t count, uint32_t depth,
                                      int *unchanged)
{
    *unchanged = 1;
    if (depth > 5 || count < 2)
        return 1;
    for (uint32_t a = 0; a < count; ++a) {
        cmpbep_node *candidate = list[a];
        int dominates = 1;
        for (uint32_t c = 0; c < count && dominates; ++c)
            if (c != a && list[c]->block != candidate->block)
                dominates = cmpbep_domtree_dominates(candidate->block, list[c]->block);
        if (!dominates)
            continue;
        auto *matched = static_cast<cmpbep_node **>(cmpbep_pool_alloc(st->arena, (uint64_t)count * sizeof(cmpbep_node *)));
        if (!matched)
            return 0;
        uint32_t matches = 0;
        matched[matches++] = candidate;
        for (uint32_t c = 0; c < count; ++c)
            if (c != a && list[c]->block != candidate->block &&
                cmpbep_node_equal(candidate, list[c], CMPBEPP_CSE_EQUAL_DEPTH, nullptr))
                matched[matches++] = list[c];
        if (matches == 1)
            continue;
        if (!candidate->users)
            return 1;
        uint32_t readers_count = 0;
        cmpbep_node **readers = cmpbepp_users_of(st, matched, matches, &readers_count);
        int deeper_unchanged = 1;
        if (!readers || !cmpbep_cse_dominated_users(st, readers, readers_count, depth + 1, &deeper_unchanged))
            return 0;
        if (!deeper_unchanged) {
            *unchanged = 0;
            return 1;
        }
        for (uint32_t k = 1; k < matches; ++k)
            if (matched[k]->users)
                cmpbep_node_replace_uses(matched[k], candidate);
        *unchanged = 0;
        return 1;
    }
    return 1;
}

/* The readers of each value the input-load step made. */
static int cmpbepp_merge_input_readers(cmpbepp_cse_state *st)
{
    for (uint32_t i = 0; i < st->input_value_count; ++i) {
        uint32_t count = 0;
        cmpbep_node **readers = cmpbepp_users_of(st, &st->input_values[i], 1, &count);
        int unchanged = 1;
        if (!readers || !cmpbep_cse_dominated_users(st, readers, count, 0, &unchanged))
            return 0;
    }
    return 1;
}

/* A load of constant memory reuses an equal one of the block's immediate
 * dominator. */
static int cmpbepp_merge_dominating_loads(cmpbepp_cse_state *st)
{
    cmpbep_function *f = st->function;
    /* The blocks' analysis records come from this pass's arena: forget any
     * left from an earlier pass's, and these once the pass is done. */
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
        reinterpret_cast<cmpbep_block *>(g)->domtree = nullptr;
    if (!cmpbep_function_domtree_analyze(st->arena, f, 0) || !cmpbepp_merge_input_readers(st))
        return 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        cmpbep_block *idom = cmpbep_domtree_idom(b);
        if (!idom || idom == b)
            continue;
        for (cmpbep_node *n = b->head; n; n = n->next) {
            if (n->op != CMPBE_OP_LOAD || cmpbepp_address_space(n) != (int32_t)CMPBEP_AS_CONSTANT || !n->users)
                continue;
            for (cmpbep_node *d = idom->head; d; d = d->next)
                if (d->op == CMPBE_OP_LOAD && cmpbepp_address_space(d) == (int32_t)CMPBEP_AS_CONSTANT &&
                    cmpbep_node_equal(d, n, CMPBEPP_CSE_EQUAL_DEPTH, nullptr)) {
                    cmpbep_node_replace_uses(n, d);
                    break;
                }
        }
    }
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
        reinterpret_cast<cmpbep_block *>(g)->domtree = nullptr;
    f->dominators_valid = 0;
    return 1;
}

/* A key over what cmpbep_phi_equal compares: the type and, per input, the
 * predecessor and the value's op. */
static uintptr_t cmpbepp_phi_key(const cmpbep_node *phi)
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ phi->type;
    for (const cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        const cmpbep_cf_edge *pred = cmpbep_node_edge_of(const_cast<cmpbep_graph_edge *>(e))->pred;
        h = (h ^ (uintptr_t)(pred ? pred->hdr.from : nullptr)) * 0x100000001b3ull;
        h = (h ^ cmpbep_edge_from(e)->op) * 0x100000001b3ull;
    }
    return (uintptr_t)(h | 1u);
}

static int cmpbepp_merge_phis(cmpbepp_cse_state *st, cmpbep_block *b)
{
    if (!b->phis || !b->phis->next)
        return 1;
    cutils_ptrdict buckets; /* key -> cell list of the PHIs that stay */
    cutils_ptrdict_init(&buckets, st->arena, cmpbep_pool_alloc_cb, nullptr);
    for (cmpbep_node_cell *c = b->phis; c; c = c->next) {
        cmpbep_node *p = c->node;
        const uintptr_t key = cmpbepp_phi_key(p);
        void *found = nullptr;
        cutils_ptrdict_lookup(&buckets, key, &found);
        cmpbep_node *equal = nullptr;
        for (auto *q = static_cast<cmpbep_node_cell *>(found); q && !equal; q = q->next)
            if (q->node->type == p->type && cmpbep_phi_equal(p, q->node))
                equal = q->node;
        if (equal) {
            cmpbep_node_replace_uses(p, equal);
            continue;
        }
        auto *cell = static_cast<cmpbep_node_cell *>(cmpbep_pool_alloc(st->arena, sizeof(cmpbep_node_cell)));
        if (!cell)
            return 0;
        cell->node = p;
        cell->next = static_cast<cmpbep_node_cell *>(found);
        if (cutils_ptrdict_insert(&buckets, key, cell) != 0)
            return 0;
    }
    return 1;
}

int cmpbep_run_cse_nodes(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    if (!f->cfg->entry)
        return 1;
    cmpbepp_cse_state st{};
    st.arena = ctx->scratch_arena;
    st.function = f;
    cutils_ptrdict_init(&st.replacement, st.arena, cmpbep_pool_alloc_cb, nullptr);
    cutils_ptrdict_init(&st.deep, st.arena, cmpbep_pool_alloc_cb, nullptr);
    if (!cmpbepp_hoist_ids(&st) || !cmpbepp_merge_input_loads(&st, ctx->shader) ||
        !cmpbepp_merge_dominating_loads(&st))
        return 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        if (!cmpbepp_cse_block(&st, b))
            return 0;
    if (st.replacements && !cmpbepp_apply_replacements(&st))
        return 0;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        if (!cmpbepp_merge_phis(&st, b))
            return 0;
    cmpbep_ir_verify_step(f, "cse_nodes");
    return 1;
}
