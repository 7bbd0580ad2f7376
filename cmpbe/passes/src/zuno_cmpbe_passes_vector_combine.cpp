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
