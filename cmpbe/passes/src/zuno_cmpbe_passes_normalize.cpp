/* normalize_before_llvm: the last rewrite before the LLVM bridge. Every
 * node is brought into a form the bridge translates: constants folded, the
 * lane-reducing compares, dot products, sub-vector updates and composite
 * math split into plain lane operations, UNDEF made a constant, the
 * viewport and external colour transforms expanded where the back end does
 * not keep them, and the colour a blend reads narrowed to 16 bits where
 * that loses nothing. */
#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

/* A swizzle that repeats lane 0 over `lanes` lanes. */
static cmpbe_swizzle cmpbepp_splat_sel(uint32_t lanes)
{
    // Lanes past `lanes` keep the undefined marker. The bound of 16 is the size of the swizzle's
    // lane array.
    cmpbe_swizzle s = cmpbep_swizzle_init_undef();
    for (uint32_t i = 0; i < lanes && i < 16; ++i)
        s.lanes[i] = 0;
    return s;
}

/* The per-lane compare of an ALL/ANY compare, combined in lane order. */
static cmpbep_node *cmpbepp_expand_reduce_compare(cmpbep_shader *shader, cmpbep_node *r, cmpbe_op lane_op, int all)
{
    // Like the other expansions here, it returns `r` itself when there is nothing to expand, null
    // on failure, and otherwise the replacement for `r`.
    cmpbep_block *bl = r->block;
    cmpbep_node *a = cmpbep_op0(r), *b = cmpbep_op1(r);
    if (!a || !b || a->type != b->type)
        return r;
    const uint32_t n = cmpbep_lanes(a);
    /* The lane compares give booleans of the operands' width; the reduced
     * value takes the node's width at the end. */
    const cmpbe_type scalar = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, cmpbep_type_element_size_code(a->type), 1);
    const cmpbe_type wanted = cmpbep_type_with_vector_size(r->type, 1);
    const cmpbe_type a1 = cmpbep_type_with_vector_size(a->type, 1), b1 = cmpbep_type_with_vector_size(b->type, 1);
    cmpbep_node *acc = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        // Each round extracts lane i of both operands and compares them with the condition of the
        // original node. A three-lane ICMP_ALL becomes (c0 AND c1) AND c2; the ANY forms use OR.
        cmpbep_node *ai = cmpbep_simp_swizzle(shader, bl, a1, cmpbep_swizzle_init_scalar(i), a, 0);
        cmpbep_node *bi = ai ? cmpbep_simp_swizzle(shader, bl, b1, cmpbep_swizzle_init_scalar(i), b, 0) : nullptr;
        cmpbep_node *c = bi ? cmpbep_simp_make(bl, lane_op, scalar, r->attrs.words[0], {ai, bi}) : nullptr;
        if (!c)
            return nullptr;
        acc = acc ? cmpbep_simp_make(bl, all ? CMPBE_OP_AND : CMPBE_OP_OR, scalar, 0, {acc, c}) : c;
        if (!acc)
            return nullptr;
    }
    if (!acc)
        return r;
    // For example, 32-bit operands give 32-bit booleans; a node typed as a 16-bit boolean then
    // needs a BTRUNC. The conversion is made once on the combined value rather than per lane.
    if (wanted != scalar) {
        const int widen = cmpbep_type_element_size_code(wanted) > cmpbep_type_element_size_code(scalar);
        acc = cmpbep_simp_make(bl, widen ? CMPBE_OP_BEXT : CMPBE_OP_BTRUNC, wanted, 0, {acc});
        if (!acc)
            return nullptr;
    }
    // The single result is repeated over the lanes of the node's type, so that users find the
    // shape they had.
    return cmpbep_simp_swizzle(shader, bl, r->type, cmpbepp_splat_sel(cmpbep_lanes(r)), acc, 0);
}

static cmpbep_node *cmpbepp_expand_dot(cmpbep_shader *shader, cmpbep_node *r)
{
    cmpbep_block *bl = r->block;
    cmpbep_node *a = cmpbep_op0(r), *b = cmpbep_op1(r);
    /* Only the product of two float vectors of one type summed into their
     * lane type has an expansion; any other DOT stays for the translator
     * to refuse by name. */
    if (!a || !b || a->type != b->type || cmpbep_type_kind(a->type) != CMPBEP_TYPE_KIND_FLOAT ||
        r->type != cmpbep_type_with_vector_size(a->type, 1))
        return r;
    cmpbep_node *p = cmpbep_simp_make(bl, CMPBE_OP_FMUL, a->type, 0, {a, b});
    if (!p)
        return nullptr;
    const uint32_t n = cmpbep_lanes(a);
    const cmpbe_type half4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4);
    const cmpbe_type one = cmpbep_type_with_vector_size(r->type, 1);
    // For products (5, 12, 21, 32) the halves (5, 12) and (21, 32) add up to (26, 44), and those
    // two lanes to 70. The order is (p0 + p2) + (p1 + p3), which may round differently from the
    // lane-by-lane sum below.
    if (p->type == half4) {
        /* Two-lane sums keep the 16-bit pairs in one register. */
        const cmpbe_type half2 = cmpbep_type_with_vector_size(half4, 2);
        cmpbep_node *lo = cmpbep_simp_swizzle(shader, bl, half2, cmpbep_swizzle_range(0, 2), p, 0);
        cmpbep_node *hi = lo ? cmpbep_simp_swizzle(shader, bl, half2, cmpbep_swizzle_range(2, 2), p, 0) : nullptr;
        cmpbep_node *s = hi ? cmpbep_simp_make(bl, CMPBE_OP_FADD, half2, 0, {lo, hi}) : nullptr;
        cmpbep_node *s0 = s ? cmpbep_simp_swizzle(shader, bl, one, cmpbep_swizzle_init_scalar(0), s, 0) : nullptr;
        cmpbep_node *s1 = s0 ? cmpbep_simp_swizzle(shader, bl, one, cmpbep_swizzle_init_scalar(1), s, 0) : nullptr;
        return s1 ? cmpbep_simp_make(bl, CMPBE_OP_FADD, one, 0, {s0, s1}) : nullptr;
    }
    // Other shapes are summed from lane 0 upwards: ((p0 + p1) + p2) and so on. A one-lane product
    // skips the loop and is returned as it is.
    cmpbep_node *acc = cmpbep_simp_swizzle(shader, bl, one, cmpbep_swizzle_init_scalar(0), p, 0);
    for (uint32_t i = 1; acc && i < n; ++i) {
        cmpbep_node *pi = cmpbep_simp_swizzle(shader, bl, one, cmpbep_swizzle_init_scalar(i), p, 0);
        acc = pi ? cmpbep_simp_make(bl, CMPBE_OP_FADD, one, 0, {acc, pi}) : nullptr;
    }
    return acc;
}

static cmpbep_node *cmpbepp_expand_undef(cmpbep_shader *shader, cmpbep_node *r)
{
    // A void node has no value that a constant could stand for.
    if (cmpbep_type_kind(r->type) == CMPBEP_TYPE_KIND_VOID)
        return r;
    // Pointers of this one address space get their own non-zero bit pattern; other types become
    // zero below.
    if (cmpbep_type_kind(r->type) == CMPBEP_TYPE_KIND_POINTER && cmpbep_type_address_space(r->type) == 7)
        return cmpbep_simp_const_bits(shader, r->block, r->type, 0x8000000000000000ull);
    return cmpbep_simp_const_zero(shader, r->block, r->type);
}

/* (index, value, vector) becomes a lane-wise selection of the value where
 * the lane number equals the index. */
static cmpbep_node *cmpbepp_expand_subvector_update(cmpbep_shader *shader, cmpbep_node *node)
{
    // Simplification comes first: if it already turns the node into something else, or fails with
    // null, that result is passed on and the general expansion is not needed.
    cmpbep_node *r = cmpbep_simplify_node(shader, node);
    if (!r || r->op != CMPBE_OP_SUBVECTOR_UPDATE)
        return r;
    cmpbep_node *index = cmpbep_op0(r), *value = cmpbep_op1(r), *vector = cmpbep_op2(r);
    if (!index || !value || !vector)
        return r;
    cmpbep_block *bl = r->block;
    const uint32_t n = cmpbep_lanes(r), s = cmpbep_size(r);
    // The lane numbers use the element width of the result, so the compare yields booleans as wide
    // as the elements MUX selects.
    const cmpbe_type lanes_type = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, s, n);
    uint64_t numbers[16] = {};
    for (uint32_t i = 0; i < n && i < 16; ++i)
        numbers[i] = i;
    // Example with four lanes and index 2: the numbers (0, 1, 2, 3) are compared with (2, 2, 2,
    // 2), only lane 2 is true, and MUX takes the value there and the old vector elsewhere. An
    // index that equals no lane number after the width conversion leaves the vector unchanged.
    cmpbep_node *k = cmpbep_simp_const_lanes(shader, bl, lanes_type, numbers);
    /* The index at the lanes' width (unsigned: lane numbers are small). */
    cmpbep_node *ix = index;
    if (k && cmpbep_size(ix) != s)
        ix = cmpbep_simp_make(bl, cmpbep_size(ix) < s ? CMPBE_OP_ZEXT : CMPBE_OP_ITRUNC,
                              cmpbep_type_with_element_size(ix->type, s), 0, {ix});
    cmpbep_node *wide = ix ? cmpbep_simp_swizzle(shader, bl, cmpbep_type_with_vector_size(ix->type, n),
                                                 cmpbepp_splat_sel(n), ix, 0)
                           : nullptr;
    cmpbep_node *eq = wide ? cmpbep_simp_build(shader, bl, CMPBE_OP_ICMP, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, s, n),
                                               CMPBEP_COND_EQ, {k, wide})
                           : nullptr;
    cmpbep_node *splat = eq ? cmpbep_simp_swizzle(shader, bl, cmpbep_type_with_vector_size(value->type, n),
                                                  cmpbepp_splat_sel(n), value, 1)
                            : nullptr;
    // The condition is the last operand; the first is taken where it is true.
    return splat ? cmpbep_simp_build(shader, bl, CMPBE_OP_MUX, r->type, 0, {splat, vector, eq}) : nullptr;
}

/* ---- Blend input ------------------------------------------------------------------------------------------ */

/* The 16-bit colour the blend unit can take for the 32-bit `c` without a
 * change in value, `c` itself when there is none. */
static cmpbep_node *cmpbepp_narrow_colour(cmpbep_shader *shader, cmpbep_block *bl, cmpbep_node *c)
{
    // Other lane counts are left at their width.
    if (cmpbep_lanes(c) != 4)
        return c;
    if (c->op == CMPBE_OP_SEXT || c->op == CMPBE_OP_ZEXT) {
        // An extension added no information, so a 16-bit source can be used directly. A narrower
        // source, such as 8 bits, is extended again with the same op but only to 16 bits, which
        // holds each of its values.
        cmpbep_node *o = cmpbep_op0(c);
        if (o && cmpbep_size(o) == CMPBEP_SIZE_CODE_16)
            return o;
        if (o && cmpbep_size(c) == CMPBEP_SIZE_CODE_32)
            return cmpbep_simp_build(shader, bl, c->op, cmpbep_type_with_element_size(c->type, CMPBEP_SIZE_CODE_16), 0,
                                     {o});
        return c;
    }
    if (c->op != CMPBE_OP_CONSTANT || cmpbep_size(c) != CMPBEP_SIZE_CODE_32)
        return c;
    const cmpbe_type t16 = cmpbep_type_with_element_size(c->type, CMPBEP_SIZE_CODE_16);
    if (cmpbep_kind(c) == CMPBEP_TYPE_KIND_INT) {
        // 0x7fff is the largest value that reads the same as signed and unsigned 16 bits. A lane
        // of 40000 keeps the constant at 32 bits, and so does a negative lane, whose top bits are
        // set.
        for (uint32_t i = 0; i < 4; ++i)
            if (cmpbep_node_const_lane_bits(c, i) > 0x7fffu)
                return c;
        return cmpbep_simp_build(shader, bl, CMPBE_OP_ITRUNC, t16, 0, {c});
    }
    if (cmpbep_kind(c) != CMPBEP_TYPE_KIND_FLOAT)
        return c;
    // Exactness is tested by a round trip. 0.5 comes back with the same bits and is narrowed; 0.1
    // has no exact 16-bit form, comes back different and stays at 32 bits.
    cmpbep_node *h = cmpbep_simp_build(shader, bl, CMPBE_OP_FPTRUNC, t16, CMPBEP_ROUNDING_ZERO, {c});
    cmpbep_node *back = h ? cmpbep_simp_build(shader, bl, CMPBE_OP_FPEXT, c->type, 0, {h}) : nullptr;
    if (!back)
        return nullptr;
    // Without a folded constant there are no bits to compare, so the wide colour is kept.
    if (back->op != CMPBE_OP_CONSTANT)
        return c;
    // Bits are compared instead of values, which also tells -0.0 from 0.0. One differing lane
    // keeps the whole colour wide.
    for (uint32_t i = 0; i < 4; ++i)
        if ((uint32_t)cmpbep_node_const_lane_bits(back, i) != (uint32_t)cmpbep_node_const_lane_bits(c, i))
            return c;
    return h;
}

/* The first alpha test tied to the blend: a user of it, or a node ordered
 * right before or after it, looking through depth and stencil emits. */
static cmpbep_node *cmpbepp_find_alpha_test(const cmpbep_node *node, uint32_t depth)
{
    // The search follows edges in both directions and can come back to a node it started from, so
    // the depth limit is what ends it.
    if (depth > 4)
        return nullptr;
    // Neighbours are gathered as users first, then the nodes this one depends on, then those that
    // depend on it, up to 64 in total.
    cmpbep_node *next[64];
    uint32_t count = 0;
    for (uint32_t i = 0, n = cmpbep_node_user_count(node); i < n && count < 64; ++i)
        next[count++] = cmpbep_node_get_user(node, i);
    for (cmpbep_graph_edge *d = node->dependencies; d && count < 64; d = d->next_to)
        next[count++] = cmpbep_edge_from(d);
    for (cmpbep_graph_edge *t = node->dependents; t && count < 64; t = t->next_from)
        next[count++] = cmpbep_edge_to(t);
    // Direct neighbours are tested before looking through any emit, so a directly tied alpha test
    // wins over one found further away.
    for (uint32_t i = 0; i < count; ++i)
        if (next[i] && next[i]->op == CMPBE_OP_KTN_ATEST)
            return next[i];
    for (uint32_t i = 0; i < count; ++i)
        if (next[i] && next[i]->op == CMPBE_OP_KTN_ZS_EMIT)
            if (cmpbep_node *t = cmpbepp_find_alpha_test(next[i], depth + 1))
                return t;
    return nullptr;
}

namespace {

// State shared by the rewrites of one function. `arena` holds the list cells; the nodes they name
// are freed by the pass itself.
struct cmpbepp_normalizer {
    cmpbep_shader *shader;
    cmpbep_pool *arena;
    /* Replaced pinned nodes, freed once the block's walk is over: the walk
     * still holds them. */
    cmpbep_node_cell *retired;
};

} // namespace

/* Replaces the pinned `old_node` by `fresh` in its place. */
static cmpbep_node *cmpbepp_take_over(cmpbepp_normalizer *nz, cmpbep_node *old_node, cmpbep_node *fresh)
{
    // A null `fresh` is reported as failure here, so callers may pass the result of a node
    // constructor unchecked.
    auto *cell = static_cast<cmpbep_node_cell *>(cmpbep_pool_alloc(nz->arena, sizeof(cmpbep_node_cell)));
    if (!fresh || !cell || !cmpbep_node_take_place(old_node, fresh))
        return nullptr;
    // The old node is retired, not freed: the block walk has it in its list and may still come to
    // it.
    cmpbep_node_replace_uses(old_node, fresh);
    cell->node = old_node;
    cell->next = nz->retired;
    nz->retired = cell;
    return fresh;
}

// Gives the blend the colour from before a width conversion, or a narrowed one where that is
// exact. Returns `r` if the colour stays as it is, the new blend otherwise, null on failure.
static cmpbep_node *cmpbepp_normalize_blend(cmpbepp_normalizer *nz, cmpbep_node *r)
{
    cmpbep_shader *shader = nz->shader;
    cmpbep_node *c = cmpbep_op0(r), *t = cmpbep_op1(r);
    // The render target number must be known, because the precision lookup and the alpha rewiring
    // depend on it.
    if (!c || !t || t->op != CMPBE_OP_CONSTANT)
        return r;
    cmpbep_block *bl = r->block;
    const uint32_t target = (uint32_t)cmpbep_node_const_lane_bits(t, 0);
    cmpbep_node *v = c;
    int keep_truncation = 0;
    if (shader->source_language == CMPBEP_BACKEND_SPIRV) {
        const char *precisions = cmpbep_meta_get_string(shader->module->metadata, "spirv.output_precisions");
        if (precisions) {
            // The string holds one letter per target. Counting stops just past the target's
            // position, so it need not be read to its end: for target 2 at most three letters are
            // counted, and a shorter string leaves `keep_truncation` at 0.
            size_t len = 0;
            while (precisions[len] && len <= target)
                ++len;
            keep_truncation = target < len && precisions[target] == 'B';
        }
    }
    // Widening lost nothing, so its source can be blended directly. A narrowing is skipped too,
    // handing the blend the wider value, unless the metadata asks to keep it; a kept one reaches
    // cmpbepp_narrow_colour, which returns it unchanged.
    if (c->op == CMPBE_OP_FPEXT)
        v = cmpbep_op0(c);
    else if (!keep_truncation && (c->op == CMPBE_OP_FPTRUNC || c->op == CMPBE_OP_ITRUNC))
        v = cmpbep_op0(c);
    else
        v = cmpbepp_narrow_colour(shader, bl, c);
    if (!v)
        return nullptr;
    if (v == c)
        return r;
    /* Only a four-lane colour has an alpha in lane 3 to rewire. */
    cmpbep_node *atest = cmpbepp_find_alpha_test(r, 0);
    if (atest && target == 0 && cmpbep_kind(v) == CMPBEP_TYPE_KIND_FLOAT && cmpbep_lanes(v) == 4) {
        cmpbep_node *a0 = cmpbep_op0(atest), *a1 = cmpbep_op1(atest);
        if (a0 && a1) {
            const cmpbe_type at = cmpbep_type_with_element_size(a1->type, cmpbep_size(v));
            // The alpha test is rebuilt to read lane 3 of the same colour `v` that the blend will
            // take, at that colour's width, so both work from one value. Its first operand is
            // carried over.
            cmpbep_node *alpha = cmpbep_simp_swizzle(shader, atest->block, at, cmpbep_swizzle_init_scalar(3), v, 1);
            cmpbep_node *fresh = alpha ? cmpbep_simp_make(atest->block, CMPBE_OP_KTN_ATEST, CMPBEP_TYPE_VOID, 0,
                                                          {a0, alpha})
                                       : nullptr;
            if (!cmpbepp_take_over(nz, atest, fresh))
                return nullptr;
        }
    }
    return cmpbepp_take_over(nz, r, cmpbep_simp_make(bl, CMPBE_OP_KTN_BLEND, CMPBEP_TYPE_VOID, 0, {v, t}));
}

/* ---- The pass ----------------------------------------------------------------------------------------------- */

static cmpbep_node *cmpbepp_normalize(cmpbepp_normalizer *nz, cmpbep_node *r)
{
    // Result convention: `r` itself means nothing to do, another node is the replacement, and null
    // is a failure that ends the pass.
    cmpbep_shader *shader = nz->shader;
    switch (r->op) {
    case CMPBE_OP_BCMP_ALL: return cmpbepp_expand_reduce_compare(shader, r, CMPBE_OP_BCMP, 1);
    case CMPBE_OP_BCMP_ANY: return cmpbepp_expand_reduce_compare(shader, r, CMPBE_OP_BCMP, 0);
    case CMPBE_OP_FCMP_ALL: return cmpbepp_expand_reduce_compare(shader, r, CMPBE_OP_FCMP, 1);
    case CMPBE_OP_FCMP_ANY: return cmpbepp_expand_reduce_compare(shader, r, CMPBE_OP_FCMP, 0);
    case CMPBE_OP_ICMP_ALL: return cmpbepp_expand_reduce_compare(shader, r, CMPBE_OP_ICMP, 1);
    case CMPBE_OP_ICMP_ANY: return cmpbepp_expand_reduce_compare(shader, r, CMPBE_OP_ICMP, 0);
    case CMPBE_OP_BUFFER_OF:
        // The node stays as it is; the case exists only to set the flag on its symbol.
        if (r->attrs.symbol)
            static_cast<cmpbep_symbol *>(r->attrs.symbol)->flags |= CMPBEP_SYMBOL_COUNTED;
        return r;
    case CMPBE_OP_UNDEF: return cmpbepp_expand_undef(shader, r);
    case CMPBE_OP_SUBVECTOR_UPDATE: return cmpbepp_expand_subvector_update(shader, r);
    case CMPBE_OP_DEGREES: case CMPBE_OP_MIX: case CMPBE_OP_RADIANS: case CMPBE_OP_SMOOTHSTEP: case CMPBE_OP_STEP:
    case CMPBE_OP_CROSS: case CMPBE_OP_FACEFORWARD: case CMPBE_OP_REFLECT: case CMPBE_OP_REFRACT:
        return cmpbep_simplify_node(shader, r);
    case CMPBE_OP_DOT: return cmpbepp_expand_dot(shader, r);
    case CMPBE_OP_VIEWPORT_TRANSFORM:
        // A single-view vertex shader keeps the node, as does one without an operand to transform.
        // Otherwise it is expanded into plain operations.
        if (cmpbep_shader_is_single_view_vertex(shader) || !cmpbep_op0(r))
            return r;
        return cmpbep_build_viewport_transform(shader, cmpbep_op0(r));
    case CMPBE_OP_EXTERNAL_TRANSFORM:
        // A second operand means the node is left alone; only the one-operand form is expanded
        // here.
        if (cmpbep_node_get_operand(r, 1) || !cmpbep_op0(r))
            return r;
        return cmpbep_build_colour_space_convert(shader, r->block, cmpbep_op0(r));
    case CMPBE_OP_KTN_BLEND: return cmpbepp_normalize_blend(nz, r);
    default: return r;
    }
}

// A linear search is enough, since the list holds only the blends and alpha tests replaced in the
// current block.
static int cmpbepp_is_retired(const cmpbepp_normalizer *nz, const cmpbep_node *n)
{
    for (const cmpbep_node_cell *c = nz->retired; c; c = c->next)
        if (c->node == n)
            return 1;
    return 0;
}

// Works block by block: fold and normalise each node, free the replaced pinned nodes, then sweep
// what became unused. Returns 0 as soon as a step fails.
int cmpbep_run_normalize_before_llvm(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbepp_normalizer nz{shader, ctx->scratch_arena, nullptr};
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &blocks))
        return 0;
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks)) {
        /* Nodes made during the walk are already in their final form. */
        cmpbep_node_iter nodes;
        if (!cmpbep_block_nodes_iter_init(ctx->scratch_arena, b, &nodes))
            return 0;
        while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes)) {
            // An unused node is skipped unless it is pinned, as a blend is, since that has an
            // effect without users. The retired check matters when a blend has replaced an alpha
            // test that comes later in the same block: the walk still reaches the old one.
            if ((n->state == CMPBEP_NODE_UNUSED && !cmpbep_node_is_pinned(n)) || cmpbepp_is_retired(&nz, n))
                continue;
            // Folding comes first, so normalisation sees the folded form, for instance a blend
            // colour that has become a constant.
            cmpbep_node *r = n->op == CMPBE_OP_CONSTANT ? n : cmpbep_constant_fold_node(shader, n);
            if (!r)
                return 0;
            const int pinned_rewrite = r->op == CMPBE_OP_KTN_BLEND;
            cmpbep_node *v = cmpbepp_normalize(&nz, r);
            if (!v)
                return 0;
            /* A replaced blend has already handed over its place and uses. */
            if (pinned_rewrite && v != r)
                continue;
            // Compared with `n`, not `r`, so that a node changed by folding alone also has its
            // uses redirected.
            if (v != n)
                cmpbep_node_replace_uses(n, v);
        }
        for (cmpbep_node_cell *c = nz.retired; c; c = c->next)
            cmpbep_node_free(c->node);
        // The cells now name freed nodes, so the list must be empty before the next block's walk
        // consults it.
        nz.retired = nullptr;
        // Redirecting uses leaves the old nodes in place without users; they are removed here,
        // after the walk over the block has ended.
        if (!cmpbep_function_sweep_unused_nodes_within_pass(f))
            return 0;
    }
    cmpbep_ir_verify_step(f, "normalize_before_llvm");
    return 1;
}
