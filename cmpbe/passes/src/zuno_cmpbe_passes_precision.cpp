/* Precision: a 32-bit texture sample or attribute load whose value is only
 * ever narrowed is produced narrow, so the narrowing costs nothing and the
 * value takes half the registers. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* A narrowing of a user of the value: the conversion, and the SWIZZLE
 * between them (null when the conversion reads the value directly). */
struct narrowing {
    cmpbep_node *conversion = nullptr, *swizzle = nullptr;
};

bool narrows(const cmpbep_node *n)
{
    return (n->op == CMPBE_OP_FPTRUNC && n->attrs.value == 3) || n->op == CMPBE_OP_ITRUNC;
}

/* The user as a narrowing consumer: a narrowing conversion, directly or
 * through a SWIZZLE read by nothing else. */
narrowing consumer(cmpbep_node *user)
{
    narrowing c;
    if (narrows(user)) {
        c.conversion = user;
    } else if (user->op == CMPBE_OP_SWIZZLE && cmpbep_node_user_count(user) == 1) {
        cmpbep_node *next = cmpbep_node_get_user(user, 0);
        if (next && narrows(next) && cmpbep_node_get_operand(next, 0) == user) {
            c.conversion = next;
            c.swizzle = user;
        }
    }
    return c;
}

/* The type with another element size code. */
cmpbe_type with_code(cmpbe_type t, uint32_t code)
{
    return cmpbep_type_make(cmpbep_type_kind(t), code, cmpbep_type_vector_size(t));
}

/* A SWIZZLE like `like` (its pattern and lane count) on `value`. */
cmpbep_node *swizzle_like(cmpbep_shader *shader, const cmpbep_node *like, cmpbep_node *value)
{
    const cmpbe_type t = cmpbep_type_make(cmpbep_type_kind(value->type), cmpbep_type_element_size_code(value->type),
                                          cmpbep_type_vector_size(like->type));
    return cmpbep_node_new_swizzle(shader, value->block, t, cmpbep_swizzle_low(like->attrs.swizzle),
                                   cmpbep_swizzle_high(like->attrs.swizzle), value);
}

/* Step 1: several users that all narrow the same way read one narrowing
 * of the value instead. 1, or 0 on out of memory. */
int share_narrowing(cmpbep_shader *shader, cmpbep_pool *arena, cmpbep_node *r)
{
    const uint32_t count = cmpbep_node_user_count(r);
    if (count < 2)
        return 1;
    auto *found = static_cast<narrowing *>(cmpbep_pool_alloc(arena, (uint64_t)count * sizeof(narrowing)));
    if (!found)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        found[i] = consumer(cmpbep_node_get_user(r, i));
        const cmpbep_node *c = found[i].conversion, *first = found[0].conversion;
        if (!c || c->op != first->op || c->attrs.value != first->attrs.value ||
            cmpbep_type_kind(c->type) != cmpbep_type_kind(first->type) ||
            cmpbep_type_element_size_code(c->type) != cmpbep_type_element_size_code(first->type))
            return 1;
        /* A user reading the value twice would be counted twice. */
        for (uint32_t j = 0; j < i; ++j)
            if (found[j].conversion == c)
                return 1;
    }
    const cmpbep_node *first = found[0].conversion;
    cmpbep_node *shared =
        cmpbep_node_new_op1_attr(shader, r->block, first->op,
                                 cmpbep_type_make(cmpbep_type_kind(first->type),
                                                  cmpbep_type_element_size_code(first->type),
                                                  cmpbep_type_vector_size(r->type)),
                                 (uint32_t)first->attrs.value, r);
    if (!shared)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *value = shared;
        if (found[i].swizzle && !(value = swizzle_like(shader, found[i].swizzle, shared)))
            return 0;
        cmpbep_node_replace_uses(found[i].conversion, value);
        cmpbep_node_free(found[i].conversion);
        if (found[i].swizzle)
            cmpbep_node_free(found[i].swizzle);
    }
    return 1;
}

/* Step 2: a value read only by one narrowing is produced at the narrow
 * width (16 bits for an 8-bit narrowing, then truncated). 1, or 0 on out
 * of memory. */
int produce_narrow(cmpbep_shader *shader, cmpbep_node *r)
{
    if (cmpbep_node_user_count(r) != 1)
        return 1;
    const narrowing u = consumer(cmpbep_node_get_user(r, 0));
    if (!u.conversion || cmpbep_type_kind(u.conversion->type) != cmpbep_type_kind(r->type))
        return 1;
    const uint32_t target = cmpbep_type_element_size_code(u.conversion->type);
    const uint32_t code = target == CMPBEP_SIZE_CODE_8 ? CMPBEP_SIZE_CODE_16 : target;
    if (code >= CMPBEP_SIZE_CODE_32)
        return 1;
    cmpbep_node *narrow = cmpbep_node_clone(r);
    if (!narrow)
        return 0;
    narrow->type = with_code(r->type, code);
    if (cmpbep_node_is_pinned(r)) {
        cmpbep_node_place_before(r, narrow);
        cmpbep_node_pin_in_place(narrow);
        if (!cmpbep_node_inherit_dependencies(r, narrow) || !cmpbep_node_inherit_dependents(r, narrow))
            return 0;
    }
    cmpbep_node *result = narrow;
    if (u.swizzle && !(result = swizzle_like(shader, u.swizzle, narrow)))
        return 0;
    if (target == CMPBEP_SIZE_CODE_8 &&
        !(result = cmpbep_node_new_op1(shader, r->block, CMPBE_OP_ITRUNC, u.conversion->type, result)))
        return 0;
    cmpbep_node_replace_uses(u.conversion, result);
    cmpbep_node_free(u.conversion);
    if (u.swizzle)
        cmpbep_node_free(u.swizzle);
    cmpbep_node_free(r);
    return 1;
}

} // namespace

int cmpbep_run_optimize_precision(cmpbep_pass_context *ctx)
{
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, ctx->function, &blocks))
        return 0;
    for (uint32_t i = 0; i < blocks.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(blocks.items[i]);
        /* The candidates first: the rewrites free the conversions and
         * swizzles that may follow them in the block. */
        uint32_t count = 0;
        for (const cmpbep_node *n = b->head; n; n = n->next)
            ++count;
        auto *candidates = static_cast<cmpbep_node **>(cmpbep_pool_alloc(ctx->scratch_arena, (uint64_t)count * sizeof(cmpbep_node *) + 1));
        if (!candidates)
            return 0;
        uint32_t found = 0;
        for (cmpbep_node *n = b->head; n; n = n->next)
            if ((n->op == CMPBE_OP_TEX_TEX || n->op == CMPBE_OP_FLOAD) &&
                cmpbep_type_element_size_code(n->type) == CMPBEP_SIZE_CODE_32)
                candidates[found++] = n;
        for (uint32_t k = 0; k < found; ++k)
            if (!share_narrowing(ctx->shader, ctx->scratch_arena, candidates[k]) ||
                !produce_narrow(ctx->shader, candidates[k]))
                return 0;
    }
    return 1;
}
