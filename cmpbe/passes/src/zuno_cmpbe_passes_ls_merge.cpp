/* Load and store merging: loads that read neighbouring bytes of one buffer,
 * and stores that write neighbouring bytes, become one access of at most 16
 * bytes, so the back end issues one vector memory operation instead of
 * several. It works block by block on the ordering edges control_dep_calc
 * left: an access moves past another only when no edge joins them.
 *
 * Loads gather at the group's first member in the block (the later ones
 * move up); stores gather at the group's last member (the earlier ones move
 * down), where every stored value is already computed. */
#include <stdlib.h>

#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

enum : uint32_t { LS_LOAD = 0, LS_UNIFORM = 1, LS_STORE = 2 };

constexpr uint32_t ls_max_bytes = 16;
constexpr uint32_t ls_compare_depth = 5;

struct ls_record {
    cmpbep_node *node;
    cmpbep_node *base;   /* LOAD, STORE: the pointer; LD_UNIFORM: operand 0 */
    cmpbep_node *index;  /* or null */
    cmpbep_node *index2; /* LD_UNIFORM: the second index, or null */
    uint64_t offset;
    uint32_t size;
    uint32_t kind;
    uint32_t chain; /* place among the block's ordered nodes */
    uint32_t group; /* records of one group share kind, base and indices */
    uint32_t hash;
    int done;
};

struct ls_block {
    cmpbep_shader *shader;
    cmpbep_pool *arena;
    cmpbep_block *block;
    cmpbep_node **chain; /* ordered nodes and memory accesses in block order */
    uint32_t chain_count;
    ls_record *records;
    uint32_t record_count;
};

int same_value(const cmpbep_node *a, const cmpbep_node *b)
{
    return a == b || (a && b && cmpbep_node_equal(a, b, ls_compare_depth, nullptr));
}

int value_kind_ok(cmpbe_type t)
{
    const uint32_t kind = cmpbep_type_kind(t);
    const uint64_t bytes = cmpbep_type_size_bytes(t);
    return (kind == CMPBEP_TYPE_KIND_INT || kind == CMPBEP_TYPE_KIND_FLOAT) && bytes >= 1 && bytes <= ls_max_bytes &&
           cmpbep_size_code_bytes(cmpbep_type_element_size_code(t)) >= 1;
}

/* The access's parts, or 0 when it has another form. */
int decompose(cmpbep_node *n, ls_record *r)
{
    r->node = n;
    r->index = r->index2 = nullptr;
    r->offset = 0;
    cmpbep_address_parts p;
    if (n->op == CMPBE_OP_LD_UNIFORM) {
        if (cmpbep_node_operand_count(n) != 2 || !value_kind_ok(n->type))
            return 0;
        r->kind = LS_UNIFORM;
        r->base = cmpbep_node_get_operand(n, 0);
        r->size = (uint32_t)cmpbep_type_size_bytes(n->type);
        cmpbep_node *address = cmpbep_node_get_operand(n, 1);
        if (address->op == CMPBE_OP_CONSTANT) {
            r->offset = cmpbep_node_const_lane_bits(address, 0);
        } else {
            cmpbep_address_decompose(address, &p);
            r->index = p.base;
            r->index2 = p.index;
            r->offset = p.offset;
        }
    } else {
        const int is_store = n->op == CMPBE_OP_STORE;
        if (cmpbep_node_operand_count(n) != (is_store ? 2u : 1u))
            return 0;
        const cmpbe_type t = is_store ? cmpbep_node_get_operand(n, 1)->type : n->type;
        if (!value_kind_ok(t))
            return 0;
        r->kind = is_store ? LS_STORE : LS_LOAD;
        r->size = (uint32_t)cmpbep_type_size_bytes(t);
        cmpbep_address_decompose(cmpbep_node_get_operand(n, 0), &p);
        r->base = p.base;
        r->index = p.index;
        r->offset = p.offset;
    }
    /* Offsets far out (or negative), and addresses of vector parts, are
     * left alone. */
    auto one_lane = [](const cmpbep_node *x) { return !x || cmpbep_type_vector_size(x->type) <= 1; };
    return r->base && r->offset < (1u << 30) && one_lane(r->base) && one_lane(r->index) && one_lane(r->index2) &&
           one_lane(cmpbep_node_get_operand(n, n->op == CMPBE_OP_LD_UNIFORM ? 1 : 0));
}

int same_group(const ls_record *a, const ls_record *b)
{
    return a->kind == b->kind && a->hash == b->hash &&
           cmpbep_node_memory_flags(a->node) == cmpbep_node_memory_flags(b->node) &&
           cmpbep_node_is_pinned(a->node) == cmpbep_node_is_pinned(b->node) && same_value(a->base, b->base) &&
           same_value(a->index, b->index) && same_value(a->index2, b->index2);
}

int record_order(const void *x, const void *y)
{
    const ls_record *a = static_cast<const ls_record *>(x), *b = static_cast<const ls_record *>(y);
    if (a->group != b->group)
        return a->group < b->group ? -1 : 1;
    if (a->offset != b->offset)
        return a->offset < b->offset ? -1 : 1;
    return a->chain < b->chain ? -1 : a->chain > b->chain;
}

uint32_t alignment_of(const ls_record *r)
{
    const uint32_t a = r->kind == LS_UNIFORM ? 0u : (uint32_t)r->node->attrs.value;
    return a ? a : r->size;
}

/* The merged access of a group (members sorted by offset). */
struct ls_shape {
    uint64_t start;
    uint32_t span, alignment;
    uint32_t element; /* element bytes */
    cmpbe_type type;
};

cmpbe_type value_type_of(const ls_record *r)
{
    return r->kind == LS_STORE ? cmpbep_node_get_operand(r->node, 1)->type : r->node->type;
}

/* Whether the members (sorted by offset; `first` the one first in the
 * block) can form one access: the typed form, of the first member's type
 * with more lanes, whose elements are 32 or 64 bits. The byte form
 * (vectors of 8-bit lanes) and vectors of 8- or 16-bit elements are not
 * made: the back end cannot select their lane inserts. Offsets need only
 * be whole elements apart; the merged access keeps the lowest member's
 * alignment, which holds at its start. */
int merged_shape(ls_record *const *m, uint32_t count, const ls_record *first, ls_shape *s)
{
    s->start = m[0]->offset;
    uint64_t end = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (m[i]->offset + m[i]->size > end)
            end = m[i]->offset + m[i]->size;
    if (end - s->start > ls_max_bytes)
        return 0;
    s->span = (uint32_t)(end - s->start);
    s->alignment = alignment_of(m[0]);
    const cmpbe_type ft = value_type_of(first);
    const uint32_t element = cmpbep_size_code_bytes(cmpbep_type_element_size_code(ft));
    int typed = element >= 4 && s->span % element == 0;
    for (uint32_t i = 0; i < count && typed; ++i)
        typed = value_type_of(m[i]) == ft && (m[i]->offset - s->start) % element == 0;
    s->element = element;
    if (!typed)
        return 0;
    s->type = cmpbep_type_with_vector_size(ft, s->span / element);
    return 1;
}

cmpbep_node *raw(cmpbep_block *b, cmpbe_op op, cmpbe_type type, uint32_t count, cmpbep_node *const *ops)
{
    cmpbep_node *n = cmpbep_node_new(b, op, type);
    if (!n)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (!cmpbep_node_set_operand(n, i, ops[i]))
            return nullptr;
    return n;
}

cmpbep_node *add(cmpbep_block *b, cmpbe_type type, cmpbep_node *x, cmpbep_node *y)
{
    cmpbep_node *ops[2] = {x, y};
    return raw(b, CMPBE_OP_ADD, type, 2, ops);
}

/* The address of byte `start` in the form of the first member's address:
 * the same base and indices with the constant replaced. */
cmpbep_node *merged_address(ls_block *lb, const ls_record *f, uint64_t start)
{
    cmpbep_block *b = lb->block;
    cmpbep_node *address = cmpbep_node_get_operand(f->node, f->kind == LS_UNIFORM ? 1 : 0);
    auto constant = [&](cmpbe_type like) {
        return cmpbep_node_new_const_int(lb->shader, b, (int64_t)start, 1, cmpbep_type_element_size_code(like));
    };
    if (f->kind == LS_UNIFORM && !f->index)
        return constant(address->type);
    cmpbep_node *base = f->kind == LS_UNIFORM ? f->index : f->base;
    cmpbep_node *index = f->kind == LS_UNIFORM ? f->index2 : f->index;
    if (!index) {
        if (!start)
            return base;
        /* The constant of the first member's address, or one as wide as
         * the base. */
        cmpbep_node *x = address->op == CMPBE_OP_ADD ? cmpbep_node_get_operand(address, 1) : nullptr;
        cmpbep_node *k = constant(x ? x->type : base->type);
        return k ? add(b, x ? address->type : base->type, base, k) : nullptr;
    }
    cmpbep_node *inner = index;
    if (start) {
        cmpbep_node *k = constant(index->type);
        if (!k || !(inner = add(b, index->type, index, k)))
            return nullptr;
    }
    return add(b, address->type, base, inner);
}

/* Whether `later` may move up to `first`: no node between them orders it. */
int may_move_up(ls_block *lb, const ls_record *first, const ls_record *later)
{
    for (uint32_t c = first->chain; c < later->chain; ++c)
        if (lb->chain[c] && cmpbep_node_has_dependency_edge(lb->chain[c], later->node))
            return 0;
    return 1;
}

/* Whether `earlier` may move down to `last`: nothing between them is
 * ordered after it. */
int may_move_down(ls_block *lb, const ls_record *earlier, const ls_record *last)
{
    for (uint32_t c = earlier->chain + 1; c <= last->chain; ++c)
        if (lb->chain[c] && cmpbep_node_has_dependency_edge(earlier->node, lb->chain[c]))
            return 0;
    return 1;
}

/* The merged node takes over every member's ordering edges. */
int take_order(cmpbep_node *merged, ls_record *const *m, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (!cmpbep_node_inherit_dependencies(m[i]->node, merged) ||
            !cmpbep_node_inherit_dependents(m[i]->node, merged))
            return 0;
    return 1;
}

cmpbep_node *swizzle(cmpbep_block *b, cmpbe_type type, cmpbep_node *value, const uint8_t *lanes)
{
    cmpbep_node *n = raw(b, CMPBE_OP_SWIZZLE, type, 1, &value);
    if (!n)
        return nullptr;
    n->attrs.swizzle = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < cmpbep_type_vector_size(type) && i < 16; ++i)
        n->attrs.swizzle.lanes[i] = lanes[i];
    return n;
}

int merge_loads(ls_block *lb, ls_record *const *m, uint32_t count, const ls_record *f, const ls_shape &s)
{
    cmpbep_block *b = lb->block;
    cmpbep_node *address = merged_address(lb, f, s.start);
    if (!address)
        return 0;
    cmpbep_node *load;
    if (f->kind == LS_UNIFORM) {
        cmpbep_node *ops[2] = {f->base, address};
        load = raw(b, CMPBE_OP_LD_UNIFORM, s.type, 2, ops);
    } else {
        load = raw(b, CMPBE_OP_LOAD, s.type, 1, &address);
        if (load)
            load->attrs.value = (int32_t)s.alignment;
    }
    if (!load)
        return 0;
    cmpbep_node_set_memory_flags(load, cmpbep_node_memory_flags(f->node));
    cmpbep_node_place_before(f->node, load);
    if (cmpbep_node_is_pinned(f->node))
        cmpbep_node_pin_in_place(load);
    if (!take_order(load, m, count))
        return 0;
    cmpbep_node *value = load;
    /* The chain sees the merged load where the first member stood. */
    for (uint32_t i = 0; i < count; ++i)
        lb->chain[m[i]->chain] = m[i] == f ? load : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *n = m[i]->node;
        const uint32_t at = (uint32_t)(m[i]->offset - s.start);
        cmpbep_node *v = value;
        const uint32_t first_lane = at / s.element;
        if (n->type != s.type || first_lane) {
            uint8_t lanes[16];
            for (uint32_t k = 0; k < 16; ++k)
                lanes[k] = (uint8_t)(first_lane + k);
            v = swizzle(b, n->type, value, lanes);
        }
        if (!v)
            return 0;
        if (v != value)
            cmpbep_node_place_before(n, v);
        cmpbep_node_replace_uses(n, v);
        cmpbep_node_free(n);
    }
    return 1;
}

int merge_stores(ls_block *lb, ls_record *const *m, uint32_t count, const ls_record *f, const ls_record *last,
                 const ls_shape &s)
{
    cmpbep_block *b = lb->block;
    cmpbep_node *parts[16];
    int8_t pattern[16];
    for (uint32_t k = 0; k < 16; ++k)
        pattern[k] = -1;
    const uint32_t lanes_total = cmpbep_type_vector_size(s.type);
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *v = cmpbep_node_get_operand(m[i]->node, 1);
        const uint32_t at = (uint32_t)(m[i]->offset - s.start);
        const uint32_t first_lane = at / s.element, lanes = cmpbep_type_vector_size(v->type);
        uint8_t sel[16];
        for (uint32_t k = 0; k < 16; ++k)
            sel[k] = k >= first_lane && k < first_lane + lanes ? (uint8_t)(k - first_lane) : CMPBEP_SWIZZLE_UNUSED;
        if (!(parts[i] = swizzle(b, s.type, v, sel)))
            return 0;
        for (uint32_t k = first_lane; k < first_lane + lanes && k < lanes_total; ++k)
            pattern[k] = (int8_t)i;
    }
    cmpbep_node *combined = raw(b, CMPBE_OP_VECTOR_COMBINE, s.type, count, parts);
    if (!combined)
        return 0;
    for (uint32_t k = 0; k < 16; ++k)
        combined->attrs.combine[k] = k < lanes_total ? pattern[k] : (int8_t)-1;
    cmpbep_node *value = combined;
    cmpbep_node *address = merged_address(lb, f, s.start);
    cmpbep_node *ops[2] = {address, value};
    cmpbep_node *store = address ? raw(b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 2, ops) : nullptr;
    if (!store)
        return 0;
    store->attrs.value = (int32_t)s.alignment;
    cmpbep_node_set_memory_flags(store, cmpbep_node_memory_flags(f->node));
    cmpbep_node_place_before(last->node, store);
    cmpbep_node_pin_in_place(store);
    if (!take_order(store, m, count))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        lb->chain[m[i]->chain] = m[i] == last ? store : nullptr;
        cmpbep_node_free(m[i]->node);
    }
    return 1;
}

/* The run of the group from record `h` on (sorted by offset): records of
 * the group ending within 16 bytes of h's offset; stores also never
 * overlap. Its length. */
uint32_t extend_run(ls_block *lb, uint32_t h, ls_record **run)
{
    const ls_record *head = &lb->records[h];
    uint32_t n = 0;
    uint64_t end = 0;
    for (uint32_t i = h; i < lb->record_count && lb->records[i].group == head->group && n < ls_max_bytes; ++i) {
        ls_record *r = &lb->records[i];
        if (r->done)
            continue;
        if (r->offset + r->size > head->offset + ls_max_bytes)
            break;
        if (r->kind == LS_STORE && r->offset < end)
            break;
        if (r->offset + r->size > end)
            end = r->offset + r->size;
        run[n++] = r;
    }
    return n;
}

int bad_span(uint32_t span)
{
    return span == 5 || span == 7 || span == 9 || span == 11 || span == 13 || span == 14 || span == 15;
}

/* Whether the stores' bytes (sorted, not overlapping) cover the span from
 * its first byte without a gap. */
int contiguous(ls_record *const *m, uint32_t count)
{
    for (uint32_t i = 1; i < count; ++i)
        if (m[i]->offset != m[i - 1]->offset + m[i - 1]->size)
            return 0;
    return 1;
}

uint64_t span_of(ls_record *const *m, uint32_t count)
{
    uint64_t end = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (m[i]->offset + m[i]->size > end)
            end = m[i]->offset + m[i]->size;
    return end - m[0]->offset;
}

/* Merges what it can of the run; `*merged` tells whether it merged. 1, or
 * 0 on out of memory. */
int merge_run(ls_block *lb, ls_record **run, uint32_t n, int *merged)
{
    *merged = 0;
    const int stores = run[0]->kind == LS_STORE;
    while (n > 1 && (bad_span((uint32_t)span_of(run, n)) || (stores && !contiguous(run, n))))
        --n;
    while (n > 1) {
        /* In block order: the first (loads gather there) and the last
         * (stores gather there). */
        ls_record *first = run[0], *last = run[0];
        for (uint32_t i = 1; i < n; ++i) {
            if (run[i]->chain < first->chain)
                first = run[i];
            if (run[i]->chain > last->chain)
                last = run[i];
        }
        ls_record *m[16];
        uint32_t count = 0;
        for (uint32_t i = 0; i < n; ++i) {
            ls_record *r = run[i];
            if (r == (stores ? last : first) || (stores ? may_move_down(lb, r, last) : may_move_up(lb, first, r)))
                m[count++] = r;
        }
        ls_shape s;
        if (count > 1 && (!stores || contiguous(m, count)) && !bad_span((uint32_t)span_of(m, count)) &&
            merged_shape(m, count, first, &s)) {
            for (uint32_t i = 0; i < count; ++i)
                m[i]->done = 1;
            *merged = 1;
            return stores ? merge_stores(lb, m, count, first, last, s) : merge_loads(lb, m, count, first, s);
        }
        /* Retried without the member first in the block. */
        uint32_t k = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (run[i] != first)
                run[k++] = run[i];
        n = k;
    }
    return 1;
}

int is_chain_node(const cmpbep_node *n)
{
    return cmpbep_node_is_pinned(n) || n->dependencies || n->dependents || n->op == CMPBE_OP_LOAD ||
           n->op == CMPBE_OP_LD_UNIFORM || n->op == CMPBE_OP_STORE;
}

/* One round over the block: 1 with `*changed` when something merged, or 0
 * on out of memory. */
int merge_block(ls_block *lb, int *changed)
{
    *changed = 0;
    cmpbep_block *b = lb->block;
    uint32_t n = 0;
    for (cmpbep_node *x = b->head; x; x = x->next)
        n += is_chain_node(x);
    if (n < 2)
        return 1;
    lb->chain = static_cast<cmpbep_node **>(cmpbep_pool_alloc(lb->arena, (uint64_t)n * sizeof(cmpbep_node *)));
    lb->records = static_cast<ls_record *>(cmpbep_pool_alloc(lb->arena, (uint64_t)n * sizeof(ls_record)));
    if (!lb->chain || !lb->records)
        return 0;
    lb->chain_count = lb->record_count = 0;
    for (cmpbep_node *x = b->head; x; x = x->next) {
        if (!is_chain_node(x))
            continue;
        ls_record *r = &lb->records[lb->record_count];
        if ((x->op == CMPBE_OP_LOAD || x->op == CMPBE_OP_LD_UNIFORM || x->op == CMPBE_OP_STORE) && decompose(x, r)) {
            r->chain = lb->chain_count;
            r->done = 0;
            r->hash = cmpbep_node_hash_root(r->base, ls_compare_depth) * 31u + r->kind;
            lb->record_count++;
        }
        lb->chain[lb->chain_count++] = x;
    }
    /* Groups: records of one kind, base and indices, found through an
     * open-addressed table of each group's first record. */
    uint32_t slots = 4;
    while (slots < 2 * lb->record_count)
        slots *= 2;
    auto *table = static_cast<uint32_t *>(cmpbep_pool_alloc(lb->arena, (uint64_t)slots * sizeof(uint32_t)));
    if (!table)
        return 0;
    for (uint32_t i = 0; i < slots; ++i)
        table[i] = ~0u;
    uint32_t groups = 0;
    for (uint32_t i = 0; i < lb->record_count; ++i) {
        ls_record *r = &lb->records[i];
        for (uint32_t at = r->hash & (slots - 1);; at = (at + 1) & (slots - 1)) {
            if (table[at] == ~0u) {
                table[at] = i;
                r->group = groups++;
                break;
            }
            if (same_group(r, &lb->records[table[at]])) {
                r->group = lb->records[table[at]].group;
                break;
            }
        }
    }
    if (groups == lb->record_count)
        return 1;
    qsort(lb->records, lb->record_count, sizeof(ls_record), record_order);
    for (uint32_t h = 0; h < lb->record_count; ++h) {
        if (lb->records[h].done)
            continue;
        ls_record *run[ls_max_bytes];
        const uint32_t len = extend_run(lb, h, run);
        int merged = 0;
        if (len > 1 && !merge_run(lb, run, len, &merged))
            return 0;
        *changed |= merged;
    }
    return 1;
}

} // namespace

int cmpbep_run_ls_merge(cmpbep_pass_context *ctx)
{
    ls_block lb{};
    lb.shader = ctx->shader;
    lb.arena = ctx->scratch_arena;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(ctx->function, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        lb.block = b;
        /* A merged access may merge again with its neighbours (two 8-byte
         * halves); each round removes an access, so the rounds end. */
        for (int changed = 1, round = 0; changed && round < 4; ++round)
            if (!merge_block(&lb, &changed))
                return 0;
    }
    cmpbep_ir_verify_step(ctx->function, "ls_merge");
    return 1;
}
