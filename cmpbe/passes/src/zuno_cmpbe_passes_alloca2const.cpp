/* Constant local arrays: function-local memory filled only with constants
 * before anything reads it (a local array initialised from a table) moves
 * into a module-level constant symbol. The stores go, the loads read
 * constant memory and no longer take part in the ordering of memory
 * accesses, and the thread's stack loses the array. */
#include <stdio.h>
#include <string.h>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* What one ALLOCA is used for. */
struct cmpbepp_local_array {
    cmpbep_ptrset stores, loads, store_blocks, load_blocks;
    int promotable;
};

} // namespace

namespace {

/* The nodes an address walk still has to visit, growing in the arena. */
struct cmpbepp_work {
    cmpbep_node **items;
    uint32_t size, capacity;
};

} // namespace

static int cmpbepp_work_push(cmpbep_pool *arena, cmpbepp_work *w, cmpbep_node *n)
{
    if (w->size == w->capacity) {
        const uint32_t capacity = w->capacity ? w->capacity * 2 : 16;
        cmpbep_node **grown = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, (uint64_t)capacity * sizeof(void *)));
        if (!grown)
            return 0;
        if (w->size)
            memcpy(grown, w->items, w->size * sizeof(void *));
        w->items = grown;
        w->capacity = capacity;
    }
    w->items[w->size++] = n;
    return 1;
}

/* Larger arrays stay where they are: a constant table of that size would
 * cost more than the stack it saves, and the buffer below is sized by the
 * shader. */
static const uint64_t cmpbepp_max_promoted_bytes = 64u * 1024u;

/* Sorts every use of the address `a` (the ALLOCA or an ADD on it) into the
 * array's loads and stores; anything else makes the array unpromotable. */
static int cmpbepp_classify(cmpbep_pool *arena, cmpbep_node *alloca_node, cmpbepp_local_array *la)
{
    cmpbep_ptrset seen;
    cmpbep_ptrset_init(&seen, arena);
    cmpbepp_work work{};
    cmpbep_node *a = alloca_node;
    for (;;) {
        for (cmpbep_graph_edge *e = a->users; e && la->promotable; e = e->next_from) {
            cmpbep_node *u = cmpbep_edge_to(e);
            if (cmpbep_node_edge_of(e)->form != CMPBEP_EDGE_OPERAND) {
                la->promotable = 0; /* merged by a PHI: the address escapes our view */
            } else if (u->op == CMPBE_OP_LOAD) {
                if (!cmpbep_ptrset_insert(&la->loads, u) || !cmpbep_ptrset_insert(&la->load_blocks, u->block))
                    return 0;
            } else if (u->op == CMPBE_OP_STORE) {
                if (cmpbep_node_get_operand(u, 0) != a || cmpbep_node_get_operand(u, 1) == a)
                    la->promotable = 0; /* the address itself is stored */
                else if (!cmpbep_ptrset_insert(&la->stores, u) || !cmpbep_ptrset_insert(&la->store_blocks, u->block))
                    return 0;
            } else if (u->op == CMPBE_OP_ADD) {
                if (cmpbep_ptrset_contains(&seen, u))
                    continue;
                if (!cmpbep_ptrset_insert(&seen, u))
                    return 0;
                if (!cmpbepp_work_push(arena, &work, u))
                    return 0;
            } else {
                la->promotable = 0;
            }
        }
        if (!la->promotable || !work.size)
            return 1;
        a = work.items[--work.size];
    }
}

/* The byte offset a store of the array writes at, or -1 when its address
 * is not the ALLOCA or ALLOCA plus a constant. */
static int64_t cmpbepp_store_offset(const cmpbep_node *store, const cmpbep_node *alloca_node)
{
    const cmpbep_node *address = cmpbep_node_get_operand(store, 0);
    if (address == alloca_node)
        return 0;
    if (address->op != CMPBE_OP_ADD || cmpbep_node_get_operand(address, 0) != alloca_node)
        return -1;
    const cmpbep_node *c = cmpbep_node_get_operand(address, 1);
    if (!c || c->op != CMPBE_OP_CONSTANT)
        return -1;
    const uint64_t offset = cmpbep_node_const_lane_bits(c, 0);
    return offset > (uint64_t)INT64_MAX ? -1 : (int64_t)offset;
}

/* Whether every read sees only what the stores wrote: a store block
 * dominates each load block, no store follows a load in one block, and
 * each store writes a constant at a constant offset inside the array. */
static int cmpbepp_order_holds(cmpbepp_local_array *la, const cmpbep_node *alloca_node)
{
    cmpbep_ptrset_iter si;
    cmpbep_ptrset_iter_init(&si, &la->store_blocks);
    while (const cmpbep_block *s = static_cast<const cmpbep_block *>(cmpbep_ptrset_iter_next(&si))) {
        cmpbep_ptrset_iter li;
        cmpbep_ptrset_iter_init(&li, &la->load_blocks);
        while (const cmpbep_block *l = static_cast<const cmpbep_block *>(cmpbep_ptrset_iter_next(&li))) {
            if (s != l) {
                if (!cmpbep_block_dominates(s, l))
                    return 0;
                continue;
            }
            int loaded = 0;
            for (const cmpbep_node *n = s->head; n; n = n->next) {
                if (cmpbep_ptrset_contains(&la->loads, n))
                    loaded = 1;
                else if (loaded && cmpbep_ptrset_contains(&la->stores, n))
                    return 0;
            }
        }
    }
    const uint64_t size = alloca_node->attrs.alloca_.size;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &la->stores);
    while (const cmpbep_node *store = static_cast<const cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
        const cmpbep_node *value = cmpbep_node_get_operand(store, 1);
        const int64_t offset = cmpbepp_store_offset(store, alloca_node);
        /* A store past the end would write past the table being built. */
        if (!value || value->op != CMPBE_OP_CONSTANT || offset < 0 ||
            (uint64_t)offset + cmpbep_type_size_bytes(value->type) > size)
            return 0;
    }
    return 1;
}

/* Copies a constant's lanes, little-endian, to `out`. */
static void cmpbepp_constant_bytes(const cmpbep_node *value, uint8_t *out)
{
    const uint32_t lanes = cmpbep_type_vector_size(value->type);
    const uint32_t bytes = cmpbep_size_code_bytes(cmpbep_type_element_size_code(value->type));
    for (uint32_t i = 0; i < lanes; ++i) {
        const uint64_t bits = cmpbep_node_const_lane_bits(value, i);
        for (uint32_t b = 0; b < bytes; ++b)
            out[i * bytes + b] = (uint8_t)(bits >> (8 * b));
    }
}

/* The address chain from the symbol's ADDR_OF takes the constant pointer
 * type; 32-bit offsets widen to 64 bits as that pointer needs. */
static int cmpbepp_retype_chain(cmpbep_shader *shader, cmpbep_pool *arena, cmpbep_node *addr_of, cmpbe_type pointer)
{
    cmpbep_ptrset seen;
    cmpbep_ptrset_init(&seen, arena);
    cmpbepp_work work{};
    if (!cmpbepp_work_push(arena, &work, addr_of))
        return 0;
    while (work.size) {
        cmpbep_node *a = work.items[--work.size];
        for (cmpbep_graph_edge *e = a->users; e; e = e->next_from) {
            cmpbep_node *u = cmpbep_edge_to(e);
            if (u->op != CMPBE_OP_ADD || cmpbep_ptrset_contains(&seen, u))
                continue;
            if (!cmpbep_ptrset_insert(&seen, u))
                return 0;
            u->type = pointer;
            cmpbep_node *offset = cmpbep_node_get_operand(u, 1);
            if (offset && cmpbep_type_element_size_code(offset->type) <= CMPBEP_SIZE_CODE_32) {
                const cmpbe_type wide = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64,
                                                         cmpbep_type_vector_size(offset->type));
                cmpbep_node *z = cmpbep_node_new_op1(shader, u->block, CMPBE_OP_ZEXT, wide, offset);
                if (!z)
                    return 0;
                cmpbep_node_replace_operand(u, 1, z);
            }
            if (!cmpbepp_work_push(arena, &work, u))
                return 0;
        }
    }
    return 1;
}

/* Moves the array's bytes into a constant symbol and reads them there. */
static int cmpbepp_promote(cmpbep_pass_context *ctx, cmpbep_node *alloca_node, cmpbepp_local_array *la)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    const uint64_t size = alloca_node->attrs.alloca_.size;
    /* Zero-filled: bytes no store wrote read the same in every build. */
    uint8_t *bytes = static_cast<uint8_t *>(cmpbep_pool_alloc(ctx->scratch_arena, size));
    if (!bytes)
        return 0;
    memset(bytes, 0, size);
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
        return 0;
    for (uint32_t k = it.count; k-- > 0;) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(it.items[k]);
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            if (!cmpbep_ptrset_contains(&la->stores, n))
                continue;
            cmpbepp_constant_bytes(cmpbep_node_get_operand(n, 1), bytes + cmpbepp_store_offset(n, alloca_node));
            if (cmpbep_node_is_pinned(n) && !cmpbep_node_bridge_dependencies(n, nullptr))
                return 0;
            cmpbep_node_free(n);
        }
    }
    const uint32_t chunks = (uint32_t)((size + 15) / 16);
    cmpbep_node **members =
        static_cast<cmpbep_node **>(cmpbep_pool_alloc(ctx->scratch_arena, (uint64_t)(chunks ? chunks : 1) * sizeof(void *)));
    if (!members)
        return 0;
    cmpbep_block *init = cmpbep_shader_init_block(shader);
    for (uint32_t i = 0; i < chunks; ++i) {
        const uint32_t n = (uint32_t)(size - 16u * i < 16 ? size - 16u * i : 16);
        members[i] = cmpbe_build_const_u8(shader, init, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, n),
                                          n, bytes + 16u * i);
        if (!members[i])
            return 0;
    }
    char name[32];
    snprintf(name, sizeof(name), "cnst_alloca_%u", cmpbep_node_id(alloca_node));
    cmpbep_symbol *symbol = cmpbep_symbol_create_aggregate(shader, name, CMPBEP_AS_CONSTANT, size,
                                                           alloca_node->attrs.alloca_.alignment, chunks, members);
    if (!symbol)
        return 0;
    const cmpbe_type pointer = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_CONSTANT);
    cmpbep_node *addr_of = cmpbep_node_new_addr_of(shader, alloca_node->block, pointer, symbol);
    if (!addr_of)
        return 0;
    cmpbep_node_replace_uses(alloca_node, addr_of);
    if (!cmpbepp_retype_chain(shader, ctx->scratch_arena, addr_of, pointer))
        return 0;
    /* Loads of constant memory: plain nodes, outside the ordered list. */
    cmpbep_ptrset_iter li;
    cmpbep_ptrset_iter_init(&li, &la->loads);
    while (cmpbep_node *load = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&li))) {
        cmpbep_node *fresh = cmpbep_node_new_op1_int(shader, load->block, CMPBE_OP_LOAD, load->type,
                                                     (uint32_t)load->attrs.value, cmpbep_node_get_operand(load, 0));
        if (!fresh)
            return 0;
        cmpbep_node_replace_uses(load, fresh);
        if (cmpbep_node_is_pinned(load) && !cmpbep_node_bridge_dependencies(load, nullptr))
            return 0;
        cmpbep_node_free(load);
    }
    return 1;
}

int cmpbep_run_alloca2const(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    const uint32_t count = cmpbep_ptrset_count(&f->allocas);
    if (!count || !f->cfg->entry)
        return 1;
    if (!cmpbep_function_renumber(ctx->shader->arena, f)) /* dominators for the order check */
        return 0;
    /* A snapshot: promotion leaves the ALLOCAs to the sweep, which takes
     * them out of the set. */
    cmpbep_node **allocas = static_cast<cmpbep_node **>(cmpbep_pool_alloc(ctx->scratch_arena, count * sizeof(void *)));
    if (!allocas)
        return 0;
    uint32_t n = 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &f->allocas);
    while (void *a = cmpbep_ptrset_iter_next(&it))
        allocas[n++] = static_cast<cmpbep_node *>(a);
    for (uint32_t i = 0; i < n; ++i) {
        cmpbep_node *a = allocas[i];
        if (a->op != CMPBE_OP_ALLOCA || !a->attrs.alloca_.size || a->attrs.alloca_.size > cmpbepp_max_promoted_bytes)
            continue;
        cmpbepp_local_array la{};
        cmpbep_ptrset_init(&la.stores, ctx->scratch_arena);
        cmpbep_ptrset_init(&la.loads, ctx->scratch_arena);
        cmpbep_ptrset_init(&la.store_blocks, ctx->scratch_arena);
        cmpbep_ptrset_init(&la.load_blocks, ctx->scratch_arena);
        la.promotable = 1;
        if (!cmpbepp_classify(ctx->scratch_arena, a, &la))
            return 0;
        if (la.promotable && cmpbepp_order_holds(&la, a) && !cmpbepp_promote(ctx, a, &la))
            return 0;
    }
    cmpbep_ir_verify_step(f, "alloca2const");
    return 1;
}
