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

/* The block's nodes that `wanted` picks, taken before a rewrite frees
 * or replaces nodes of the block; null on out of memory. */
template <typename Wanted>
cmpbep_node **nodes_of(cmpbep_pool *arena, cmpbep_block *b, Wanted wanted, uint32_t *found)
{
    uint32_t count = 0;
    for (const cmpbep_node *n = b->head; n; n = n->next)
        ++count;
    auto *picked = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, (uint64_t)count * sizeof(cmpbep_node *) + 1));
    *found = 0;
    if (picked)
        for (cmpbep_node *n = b->head; n; n = n->next)
            if (wanted(n))
                picked[(*found)++] = n;
    return picked;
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
        uint32_t found = 0;
        cmpbep_node **candidates = nodes_of(ctx->scratch_arena, b, [](const cmpbep_node *n) {
            return (n->op == CMPBE_OP_TEX_TEX || n->op == CMPBE_OP_FLOAD) &&
                   cmpbep_type_element_size_code(n->type) == CMPBEP_SIZE_CODE_32;
        }, &found);
        if (!candidates)
            return 0;
        for (uint32_t k = 0; k < found; ++k)
            if (!share_narrowing(ctx->shader, ctx->scratch_arena, candidates[k]) ||
                !produce_narrow(ctx->shader, candidates[k]))
                return 0;
    }
    return 1;
}

/* ---- Texture coordinates at full precision ------------------------------------------------------------------- */

namespace {

/* The ops whose value is recomputed at 32 bits when it feeds a texture
 * coordinate: their operands are promoted first. */
bool promotes_operands(cmpbe_op op)
{
    switch (op) {
    case CMPBE_OP_FADD:
    case CMPBE_OP_FMUL:
    case CMPBE_OP_FNEG:
    case CMPBE_OP_FRCP:
    case CMPBE_OP_SWIZZLE:
    case CMPBE_OP_VECTOR_COMBINE:
    case CMPBE_OP_COS_FAST:
    case CMPBE_OP_SIN_FAST:
    case CMPBE_OP_TAN_FAST:
    case CMPBE_OP_FMOD:
    case CMPBE_OP_MOVDZ:
    case CMPBE_OP_MOVDW: return true;
    default: return false;
    }
}

cmpbe_type float32_of(const cmpbep_node *n)
{
    return cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, cmpbep_type_vector_size(n->type));
}

bool is_32_bit(const cmpbep_node *n) { return cmpbep_type_element_size_code(n->type) == CMPBEP_SIZE_CODE_32; }

struct promotion {
    cmpbep_shader *shader;
    cmpbep_pool *arena;
    cutils_ptrdict memo;   /* node (low bit: the flag) -> its promotion */
    cutils_ptrdict copies; /* 16-bit FLD_VAR -> its 32-bit read */
    cmpbep_node **originals = nullptr; /* the FLD_VARs that got a copy */
    uint32_t original_count = 0, original_capacity = 0;
    struct frame {
        cmpbep_node *node;
        bool flag, expanded;
    } *stack = nullptr;
    uint32_t size = 0, capacity = 0;

    static uintptr_t key(const cmpbep_node *n, bool flag) { return (uintptr_t)n | (flag ? 1u : 0u); }

    cmpbep_node *known(const cmpbep_node *n, bool flag)
    {
        void *found = nullptr;
        return cutils_ptrdict_lookup(&memo, key(n, flag), &found) == 0 ? static_cast<cmpbep_node *>(found) : nullptr;
    }
    bool remember(cmpbep_node *n, bool flag, cmpbep_node *p)
    {
        return cutils_ptrdict_insert(&memo, key(n, flag), p) == 0;
    }
    bool push(cmpbep_node *n, bool flag)
    {
        if (size == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 32;
            auto *fresh = static_cast<frame *>(cmpbep_pool_alloc(arena, (uint64_t)grown * sizeof(frame)));
            if (!fresh)
                return false;
            if (size)
                memcpy(fresh, stack, size * sizeof(frame));
            stack = fresh;
            capacity = grown;
        }
        stack[size++] = {n, flag, false};
        return true;
    }

    /* The 32-bit read of a narrower FLD_VAR, made once. */
    cmpbep_node *copy_of(cmpbep_node *load)
    {
        void *found = nullptr;
        if (cutils_ptrdict_lookup(&copies, (uintptr_t)load, &found) == 0)
            return static_cast<cmpbep_node *>(found);
        cmpbep_node *copy = cmpbep_node_clone(load);
        if (!copy)
            return nullptr;
        copy->type = float32_of(load);
        if (cutils_ptrdict_insert(&copies, (uintptr_t)load, copy) != 0)
            return nullptr;
        if (original_count == original_capacity) {
            const uint32_t grown = original_capacity ? original_capacity * 2 : 8;
            auto *fresh = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, (uint64_t)grown * sizeof(cmpbep_node *)));
            if (!fresh)
                return nullptr;
            if (original_count)
                memcpy(fresh, originals, original_count * sizeof(cmpbep_node *));
            originals = fresh;
            original_capacity = grown;
        }
        originals[original_count++] = load;
        return copy;
    }

    /* The node once its operands' promotions are known. Null on out of
     * memory. */
    cmpbep_node *finish(cmpbep_node *n, bool flag)
    {
        switch (n->op) {
        case CMPBE_OP_BITCAST: {
            cmpbep_node *o = cmpbep_node_get_operand(n, 0);
            return o && o->op == CMPBE_OP_FLD_VAR ? known(o, false) : n;
        }
        case CMPBE_OP_FPEXT: {
            cmpbep_node *o = cmpbep_node_get_operand(n, 0);
            cmpbep_node *p = o ? known(o, true) : nullptr;
            return p && p != o && p->type == n->type ? p : n;
        }
        case CMPBE_OP_FPTRUNC: {
            cmpbep_node *o = cmpbep_node_get_operand(n, 0);
            return o ? known(o, false) : n;
        }
        case CMPBE_OP_TEX_TEX:
        case CMPBE_OP_TEX_MOV_TEX:
            if (is_32_bit(n) || flag)
                return n;
            return cmpbep_node_new_op1(shader, n->block, CMPBE_OP_FPEXT, float32_of(n), n);
        case CMPBE_OP_FLD_VAR:
            return is_32_bit(n) ? n : copy_of(n);
        default:
            break;
        }
        if (!promotes_operands(n->op))
            return n;
        const uint32_t count = cmpbep_node_operand_count(n);
        bool changed = false;
        for (uint32_t i = 0; i < count; ++i) {
            cmpbep_node *o = cmpbep_node_get_operand(n, i);
            cmpbep_node *p = o ? known(o, false) : nullptr;
            if (!p || p == o)
                continue;
            if (o->op == CMPBE_OP_FPEXT)
                cmpbep_node_replace_uses(o, p); /* the same value, read at 32 bits */
            else
                changed = true;
        }
        if (!changed)
            return n;
        cmpbep_node *wide = cmpbep_node_clone(n);
        if (!wide)
            return nullptr;
        wide->type = float32_of(n);
        for (uint32_t i = 0; i < count; ++i) {
            cmpbep_node *o = cmpbep_node_get_operand(n, i);
            cmpbep_node *p = o ? known(o, false) : nullptr;
            if (!p)
                continue;
            if (!is_32_bit(p) && !(p = cmpbep_node_new_op1(shader, n->block, CMPBE_OP_FPEXT, float32_of(p), p)))
                return nullptr;
            cmpbep_node_replace_operand(wide, i, p);
        }
        return wide;
    }

    /* The value recomputed at 32 bits where it comes from narrower
     * varyings: an explicit stack, operands first. Null on out of memory. */
    cmpbep_node *promote(cmpbep_node *value, bool flag)
    {
        if (cmpbep_node *p = known(value, flag))
            return p;
        size = 0;
        if (!push(value, flag))
            return nullptr;
        while (size) {
            frame &top = stack[size - 1];
            cmpbep_node *n = top.node;
            const bool f = top.flag;
            if (known(n, f)) {
                --size;
                continue;
            }
            if (!top.expanded) {
                top.expanded = true;
                /* What the node's promotion reads, and with which flag. */
                const uint32_t count = cmpbep_node_operand_count(n);
                cmpbep_node *o0 = count ? cmpbep_node_get_operand(n, 0) : nullptr;
                bool ok = true;
                if (n->op == CMPBE_OP_FPEXT && o0)
                    ok = known(o0, true) || push(o0, true);
                else if ((n->op == CMPBE_OP_FPTRUNC && o0) || (n->op == CMPBE_OP_BITCAST && o0 && o0->op == CMPBE_OP_FLD_VAR))
                    ok = known(o0, false) || push(o0, false);
                else if (promotes_operands(n->op))
                    for (uint32_t i = 0; ok && i < count; ++i) {
                        cmpbep_node *o = cmpbep_node_get_operand(n, i);
                        if (o && !known(o, false))
                            ok = push(o, false);
                    }
                if (!ok)
                    return nullptr;
                continue;
            }
            cmpbep_node *p = finish(n, f);
            if (!p || !remember(n, f, p))
                return nullptr;
            --size;
        }
        return known(value, flag);
    }
};

/* A TEX_DELTA on the promoted coordinate, at 32 bits in the old one's
 * place and order, narrowed back for its readers. 1, or 0. */
int widen_delta(cmpbep_shader *shader, cmpbep_node *delta, cmpbep_node *coordinate)
{
    cmpbep_node *wide = cmpbep_node_clone(delta);
    if (!wide)
        return 0;
    wide->type = float32_of(delta);
    cmpbep_node_replace_operand(wide, 0, coordinate);
    if (cmpbep_node_is_pinned(delta)) {
        cmpbep_node_place_before(delta, wide);
        cmpbep_node_pin_in_place(wide);
        if (!cmpbep_node_inherit_dependencies(delta, wide) || !cmpbep_node_inherit_dependents(delta, wide))
            return 0;
    }
    cmpbep_node *narrow = cmpbep_node_new_op1_attr(shader, delta->block, CMPBE_OP_FPTRUNC, delta->type, 3, wide);
    if (!narrow)
        return 0;
    cmpbep_node_replace_uses(delta, narrow);
    cmpbep_node_free(delta);
    return 1;
}

} // namespace

int cmpbep_run_varying_precision(cmpbep_pass_context *ctx)
{
    promotion p;
    p.shader = ctx->shader;
    p.arena = ctx->scratch_arena;
    cutils_ptrdict_init(&p.memo, p.arena, cmpbep_pool_alloc_cb, nullptr);
    cutils_ptrdict_init(&p.copies, p.arena, cmpbep_pool_alloc_cb, nullptr);
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, ctx->function, &blocks))
        return 0;
    for (uint32_t i = 0; i < blocks.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(blocks.items[i]);
        /* The texture ops first: a TEX_DELTA is replaced as it goes. */
        uint32_t found = 0;
        cmpbep_node **textures = nodes_of(ctx->scratch_arena, b, [](const cmpbep_node *n) {
            return n->op == CMPBE_OP_TEX_DELTA || n->op == CMPBE_OP_TEX_GRDESC || n->op == CMPBE_OP_TEX_TEX ||
                   n->op == CMPBE_OP_TEX_TEX_GRD || n->op == CMPBE_OP_TEX_MOV_TEX;
        }, &found);
        if (!textures)
            return 0;
        for (uint32_t k = 0; k < found; ++k) {
            cmpbep_node *t = textures[k];
            const uint32_t index = t->op == CMPBE_OP_TEX_DELTA ? 0 : 2;
            cmpbep_node *coordinate = cmpbep_node_get_operand(t, index);
            if (!coordinate)
                continue;
            cmpbep_node *promoted = p.promote(coordinate, true);
            if (!promoted)
                return 0;
            if (promoted == coordinate)
                continue;
            if (t->op == CMPBE_OP_TEX_DELTA &&
                cmpbep_type_element_size_code(promoted->type) != cmpbep_type_element_size_code(coordinate->type)) {
                if (!widen_delta(ctx->shader, t, promoted))
                    return 0;
            } else {
                cmpbep_node_replace_operand(t, index, promoted);
            }
        }
    }
    /* The narrow reads that got a 32-bit copy read it, narrowed. */
    for (uint32_t i = 0; i < p.original_count; ++i) {
        cmpbep_node *load = p.originals[i];
        void *copy = nullptr;
        cutils_ptrdict_lookup(&p.copies, (uintptr_t)load, &copy);
        cmpbep_node *narrow = cmpbep_node_new_op1_attr(ctx->shader, load->block, CMPBE_OP_FPTRUNC, load->type, 3,
                                                       static_cast<cmpbep_node *>(copy));
        if (!narrow)
            return 0;
        cmpbep_node_replace_uses(load, narrow);
    }
    return 1;
}
