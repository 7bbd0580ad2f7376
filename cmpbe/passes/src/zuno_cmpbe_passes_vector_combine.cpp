/* Vector-combine splitting: a VECTOR_COMBINE whose readers take disjoint
 * groups of its lanes becomes one smaller combine per group, so each
 * reader only keeps the lanes it needs alive. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

#define CMPBEPP_GROUPS 16u

static uint32_t cmpbepp_popcount(uint32_t v)
{
    uint32_t n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

/* The SWIZZLE that reads the combine for this user, or null when the user
 * is neither a SWIZZLE nor a conversion read by exactly one SWIZZLE. */
static cmpbep_node *cmpbepp_reader_swizzle(cmpbep_node *user)
{
    if (user->op == CMPBE_OP_SWIZZLE)
        return user;
    if (!cmpbep_node_is_conversion(user) || cmpbep_node_user_count(user) != 1)
        return nullptr;
    cmpbep_node *s = cmpbep_node_get_user(user, 0);
    return s && s->op == CMPBE_OP_SWIZZLE ? s : nullptr;
}

/* The combine's lanes a reader SWIZZLE names. */
static uint32_t cmpbepp_read_lanes(const cmpbep_node *s)
{
    uint32_t mask = 0;
    const uint32_t lanes = cmpbep_type_vector_size(s->type);
    for (uint32_t i = 0; i < lanes && i < 16; ++i)
        if (s->attrs.swizzle.lanes[i] != CMPBEP_SWIZZLE_UNUSED)
            mask |= 1u << (s->attrs.swizzle.lanes[i] & 15u);
    return mask;
}

static void cmpbepp_set_lane(uint64_t *low, uint64_t *high, uint32_t lane, uint32_t value)
{
    uint64_t *half = lane < 8 ? low : high;
    const uint32_t shift = (lane & 7u) * 8u;
    *half = (*half & ~(0xffull << shift)) | (uint64_t)(value & 0xffu) << shift;
}

/* The group's lanes as a combine of their own, put back in place in the
 * combine's type; null on out of memory. */
static cmpbep_node *cmpbepp_group_node(cmpbep_shader *shader, cmpbep_node *v, uint32_t group)
{
    const uint32_t count = cmpbepp_popcount(group);
    cmpbep_node *gathered[16];
    uint32_t used = 0;
    uint64_t pattern_low = ~0ull, pattern_high = ~0ull;
    const uint32_t operands = cmpbep_node_operand_count(v);
    for (uint32_t op = 0; op < operands && op < 16; ++op) {
        cmpbep_node *value = cmpbep_node_get_operand(v, op);
        uint64_t lo = ~0ull, hi = ~0ull;
        int feeds = 0;
        for (uint32_t lane = 0, j = 0; lane < 16; ++lane) {
            if (!(group >> lane & 1u))
                continue;
            if (v->attrs.combine[lane] == (int8_t)op) {
                cmpbepp_set_lane(&lo, &hi, j, lane);
                cmpbepp_set_lane(&pattern_low, &pattern_high, j, used);
                feeds = 1;
            }
            ++j;
        }
        if (!feeds || !value)
            continue;
        gathered[used] = cmpbep_node_new_swizzle(shader, v->block, cmpbep_type_with_vector_size(value->type, count),
                                                 lo, hi, value);
        if (!gathered[used])
            return nullptr;
        ++used;
    }
    cmpbep_node *combined = used == 1 ? gathered[0]
                                      : cmpbep_node_new_vector_combine(shader, v->block,
                                                                       cmpbep_type_with_vector_size(v->type, count),
                                                                       pattern_low, pattern_high, used, gathered);
    if (!combined)
        return nullptr;
    uint64_t back_low = ~0ull, back_high = ~0ull;
    for (uint32_t lane = 0, j = 0; lane < 16; ++lane)
        if (group >> lane & 1u)
            cmpbepp_set_lane(&back_low, &back_high, lane, j++);
    return cmpbep_node_new_swizzle(shader, v->block, v->type, back_low, back_high, combined);
}

/* Rebuilds the reader (a SWIZZLE of the combine, or of a conversion of it)
 * on the group's node; its uses move over. 1, or 0 on out of memory. */
static int cmpbepp_rebuild_reader(cmpbep_shader *shader, cmpbep_node *user, cmpbep_node *group_node)
{
    cmpbep_node *reader = cmpbepp_reader_swizzle(user);
    cmpbep_node *source = group_node;
    if (user != reader) {
        cmpbep_node *conversion = cmpbep_node_clone(user);
        if (!conversion)
            return 0;
        cmpbep_node_replace_operand(conversion, 0, group_node);
        if (!(source = cmpbep_simplify_node(shader, conversion)))
            return 0;
    }
    cmpbep_node *rebuilt =
        cmpbep_node_new_swizzle(shader, reader->block, reader->type, cmpbep_swizzle_low(reader->attrs.swizzle),
                                cmpbep_swizzle_high(reader->attrs.swizzle), source);
    if (!rebuilt)
        return 0;
    if (rebuilt != reader)
        cmpbep_node_replace_uses(reader, rebuilt);
    return 1;
}

static int cmpbepp_split_combine(cmpbep_shader *shader, cmpbep_node *v)
{
    const uint32_t lanes = cmpbep_type_vector_size(v->type);
    if (lanes < 2 || lanes > 16 || !v->users)
        return 1;
    uint32_t groups[CMPBEPP_GROUPS];
    uint32_t group_count = 0;
    for (cmpbep_graph_edge *e = v->users; e; e = e->next_from) {
        cmpbep_node *reader = cmpbepp_reader_swizzle(cmpbep_edge_to(e));
        if (!reader)
            return 1;
        uint32_t mask = cmpbepp_read_lanes(reader);
        /* Groups that share a lane with this reader become one. */
        uint32_t kept = 0;
        for (uint32_t g = 0; g < group_count; ++g) {
            if (groups[g] & mask)
                mask |= groups[g];
            else
                groups[kept++] = groups[g];
        }
        groups[kept++] = mask;
        group_count = kept;
    }
    const uint32_t all = lanes >= 32 ? ~0u : (1u << lanes) - 1u;
    for (uint32_t g = 0; g < group_count; ++g)
        if ((groups[g] & all) == all || !(groups[g] & all))
            return 1;
    cmpbep_node *group_nodes[CMPBEPP_GROUPS];
    for (uint32_t g = 0; g < group_count; ++g)
        if (!(group_nodes[g] = cmpbepp_group_node(shader, v, groups[g] & all)))
            return 0;
    /* The readers, taken first: rebuilding them changes V's use list. */
    cmpbep_node *users[64];
    uint32_t user_count = 0;
    for (cmpbep_graph_edge *e = v->users; e; e = e->next_from) {
        if (user_count == 64)
            return 1; /* more readers than lanes could ever need: leave V */
        users[user_count++] = cmpbep_edge_to(e);
    }
    for (uint32_t u = 0; u < user_count; ++u) {
        const uint32_t mask = cmpbepp_read_lanes(cmpbepp_reader_swizzle(users[u]));
        for (uint32_t g = 0; g < group_count; ++g)
            if (groups[g] & mask) {
                if (!cmpbepp_rebuild_reader(shader, users[u], group_nodes[g]))
                    return 0;
                break;
            }
    }
    return 1;
}

int cmpbep_run_split_vector_combine(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        cmpbep_node_iter nodes;
        if (!cmpbep_block_nodes_iter_init(ctx->scratch_arena, b, &nodes))
            return 0;
        while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes)) {
            if (n->op == CMPBE_OP_SWIZZLE && n->users) {
                cmpbep_node *r = cmpbep_simplify_swizzle(shader, n);
                if (!r)
                    return 0;
                if (r != n)
                    cmpbep_node_replace_uses(n, r);
            } else if (n->op == CMPBE_OP_VECTOR_COMBINE && !cmpbepp_split_combine(shader, n)) {
                return 0;
            }
        }
    }
    cmpbep_ir_verify_step(f, "split_vector_combine");
    return 1;
}

/* ---- Vectorisation ------------------------------------------------------------------------------------------- */

/* How deep the vectoriser follows combines of inputs into their own
 * inputs: an expression tree of this depth is vectorised whole. */
#define CMPBEPP_VECTORISE_DEPTH 8u

static int cmpbepp_vectorisable_op(cmpbe_op op)
{
    return op == CMPBE_OP_ADD || op == CMPBE_OP_FADD || op == CMPBE_OP_FMUL || op == CMPBE_OP_SUB ||
           op == CMPBE_OP_FNEG || op == CMPBE_OP_FABS;
}

/* Whether the value is, through SWIZZLEs, a load of uniform memory. */
static int cmpbepp_is_uniform_load(const cmpbep_node *n)
{
    while (n && n->op == CMPBE_OP_SWIZZLE)
        n = cmpbep_node_get_operand(n, 0);
    if (!n)
        return 0;
    if (n->op == CMPBE_OP_LD_UNIFORM)
        return 1;
    const cmpbep_node *a = n->op == CMPBE_OP_LOAD ? cmpbep_node_get_operand(n, 0) : nullptr;
    return a && cmpbep_type_address_space(a->type) == CMPBEP_AS_UNIFORM;
}

/* The combine's lane map as selector bytes. */
static void cmpbepp_combine_pattern(const cmpbep_node *k, uint64_t *low, uint64_t *high)
{
    *low = *high = 0;
    for (uint32_t lane = 0; lane < 16; ++lane) {
        uint64_t *half = lane < 8 ? low : high;
        *half |= (uint64_t)(uint8_t)k->attrs.combine[lane] << ((lane & 7u) * 8u);
    }
}

static cmpbep_node *cmpbepp_vectorise(cmpbep_shader *shader, cmpbep_node *k, uint32_t depth);

/* A float CONSTANT of K's type: -1.0 where `negated` is set, else 1.0;
 * null on out of memory. */
static cmpbep_node *cmpbepp_signs(cmpbep_shader *shader, cmpbep_node *k, const uint32_t *negated)
{
    const uint32_t code = cmpbep_type_element_size_code(k->type), n = cmpbep_type_vector_size(k->type);
    uint16_t h[16];
    uint32_t w[16];
    uint64_t d[16];
    for (uint32_t lane = 0; lane < n; ++lane) {
        h[lane] = (uint16_t)(negated[lane] ? 0xbc00u : 0x3c00u);
        w[lane] = negated[lane] ? 0xbf800000u : 0x3f800000u;
        d[lane] = negated[lane] ? 0xbff0000000000000ull : 0x3ff0000000000000ull;
    }
    switch (code) {
    case CMPBEP_SIZE_CODE_16: return cmpbep_node_new_const_u16(shader, k->block, k->type, n, h);
    case CMPBEP_SIZE_CODE_32: return cmpbep_node_new_const_u32(shader, k->block, k->type, n, w);
    default: return cmpbep_node_new_const_u64(shader, k->block, k->type, n, d);
    }
}

/* The combine of one input per operand of K, with K's lane map: an input
 * reached through a SWIZZLE is swizzled the same way into K's lanes, a
 * lane without an input is UNDEF. Vectorised in turn; null on out of
 * memory. */
static cmpbep_node *cmpbepp_inputs_combine(cmpbep_shader *shader, cmpbep_node *k, cmpbep_node *const *inputs,
                                           uint32_t depth)
{
    const uint32_t count = cmpbep_node_operand_count(k);
    cmpbep_node *values[16];
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *o = cmpbep_node_get_operand(k, i);
        cmpbep_node *in = inputs[i];
        if (!in)
            values[i] = cmpbep_node_new_op0(shader, k->block, CMPBE_OP_UNDEF, o->type);
        else if (o->op == CMPBE_OP_SWIZZLE)
            values[i] = cmpbep_node_new_swizzle(shader, k->block, o->type, cmpbep_swizzle_low(o->attrs.swizzle),
                                                cmpbep_swizzle_high(o->attrs.swizzle), in);
        else
            values[i] = in;
        if (!values[i])
            return nullptr;
    }
    uint64_t low, high;
    cmpbepp_combine_pattern(k, &low, &high);
    cmpbep_node *c = cmpbep_node_new_vector_combine(shader, k->block, k->type, low, high, count, values);
    if (!c || c->op != CMPBE_OP_VECTOR_COMBINE)
        return c;
    return cmpbepp_vectorise(shader, c, depth + 1);
}

/* A combine of like scalar arithmetic as one vector operation: K itself
 * when it does not qualify, null on out of memory. */
static cmpbep_node *cmpbepp_vectorise(cmpbep_shader *shader, cmpbep_node *k, uint32_t depth)
{
    const uint32_t count = cmpbep_node_operand_count(k);
    if (depth > CMPBEPP_VECTORISE_DEPTH || count < 2 || count > 16 || cmpbep_type_vector_size(k->type) > 16)
        return k;
    /* The lane nodes, each looked at through one SWIZZLE that nothing else
     * reads. */
    cmpbep_node *lanes[16];
    cmpbe_op common = CMPBE_OP_UNDEF;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *o = cmpbep_node_get_operand(k, i);
        if (!o)
            return k;
        cmpbep_node *n = o;
        if (o->op == CMPBE_OP_SWIZZLE) {
            if (cmpbep_node_user_count(o) != 1 || !(n = cmpbep_node_get_operand(o, 0)))
                return k;
        }
        lanes[i] = n;
        if (common == CMPBE_OP_UNDEF && cmpbepp_vectorisable_op(n->op))
            common = n->op;
    }
    if (common == CMPBE_OP_UNDEF)
        return k;
    const int binary = common != CMPBE_OP_FNEG && common != CMPBE_OP_FABS;
    const int graphics =
        shader->source_language == CMPBEP_BACKEND_GLES || shader->source_language == CMPBEP_BACKEND_SPIRV;
    cmpbep_node *first[16] = {}, *second[16] = {};
    bool uses[16] = {};
    uint32_t using_op = 0, positive = 0;
    int same = 1;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *n = lanes[i];
        if (n->op == common && cmpbep_node_user_count(n) == 1 && cmpbep_type_vector_size(n->type) == 1 &&
            cmpbep_node_operand_count(n) == (binary ? 2u : 1u)) {
            first[i] = cmpbep_node_get_operand(n, 0);
            second[i] = binary ? cmpbep_node_get_operand(n, 1) : nullptr;
            if (!first[i] || (binary && !second[i]))
                return k;
            if (graphics && (cmpbepp_is_uniform_load(first[i]) || (binary && cmpbepp_is_uniform_load(second[i]))))
                return k;
            same &= !binary || first[i] == second[i];
            uses[i] = true;
            ++using_op;
        } else if (common == CMPBE_OP_FNEG && n->op != CMPBE_OP_UNDEF && cmpbep_node_user_count(n) == 1 &&
                   cmpbep_type_vector_size(n->type) == 1) {
            if (n->op == CMPBE_OP_CONSTANT)
                return k;
            first[i] = n; /* a positive lane: the value times 1.0 */
            ++positive;
        } else if (n->op != CMPBE_OP_UNDEF && n->op != CMPBE_OP_CONSTANT) {
            return k;
        }
    }
    /* Two lanes or more must gain: for a negation the positive lanes
     * count too, since the one multiply computes them as well. */
    const uint32_t gained = common == CMPBE_OP_FNEG ? using_op + positive : using_op;
    if (!using_op || gained < 2 || (graphics && common == CMPBE_OP_FMUL && using_op != count))
        return k;
    cmpbep_node *a = cmpbepp_inputs_combine(shader, k, first, depth);
    if (!a)
        return nullptr;
    if (common == CMPBE_OP_FNEG) {
        /* -1.0 in the negated lanes, 1.0 in the others. */
        const uint32_t n = cmpbep_type_vector_size(k->type);
        uint32_t truth[16];
        for (uint32_t lane = 0; lane < n; ++lane) {
            const int8_t from = k->attrs.combine[lane];
            truth[lane] = from >= 0 && (uint32_t)from < count && uses[(uint32_t)from];
        }
        cmpbep_node *factors = cmpbepp_signs(shader, k, truth);
        return factors ? cmpbep_node_new_op2(shader, k->block, CMPBE_OP_FMUL, k->type, a, factors) : nullptr;
    }
    cmpbep_node *vector = a;
    if (binary) {
        cmpbep_node *b = same ? a : cmpbepp_inputs_combine(shader, k, second, depth);
        vector = b ? cmpbep_node_new_op2(shader, k->block, common, k->type, a, b) : nullptr;
    } else {
        vector = cmpbep_node_new_op1(shader, k->block, common, k->type, a);
    }
    if (!vector)
        return nullptr;
    cmpbep_node *values[16];
    for (uint32_t i = 0; i < count; ++i)
        values[i] = uses[i] ? vector : cmpbep_node_get_operand(k, i);
    uint64_t low, high;
    cmpbepp_combine_pattern(k, &low, &high);
    return cmpbep_node_new_vector_combine(shader, k->block, k->type, low, high, count, values);
}

int cmpbep_run_transform_vector_combine(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    /* Each change turns two or more scalar operations into one, so the
     * sweeps end; the bound only guards against a rule that undoes them. */
    for (uint32_t sweep = 0, changed = 1; changed && sweep < 64; ++sweep) {
        changed = 0;
        cmpbep_block_iter it;
        cmpbep_block_iter_begin(f, &it);
        while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
            cmpbep_node_iter nodes;
            if (!cmpbep_block_nodes_iter_init(ctx->scratch_arena, b, &nodes))
                return 0;
            while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes)) {
                if (n->op != CMPBE_OP_VECTOR_COMBINE || !n->users)
                    continue;
                cmpbep_node *r = cmpbepp_vectorise(shader, n, 0);
                if (!r)
                    return 0;
                if (r != n) {
                    cmpbep_node_replace_uses(n, r);
                    changed = 1;
                }
            }
        }
        /* The replaced combines go, so their lanes count only their
         * remaining readers. */
        if (!cmpbep_function_sweep_unused_nodes(f))
            return 0;
    }
    return cmpbep_run_split_vector_combine(ctx);
}
