/* The arithmetic of the blend path: the classic equations with their
 * factors and constant colour, the fifteen advanced equations of
 * GL_KHR_blend_equation_advanced, and the per-format clamp and channel fill
 * of the result. Values are four-lane floats of one precision. */
#include "cmpbe/shadergen/src/zuno_cmpbe_blend_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* The constant colour, built on first use. */
struct blend_inputs {
    // The inputs of one combine call. The colour term and the alpha term are handed the same
    // object, so a constant colour built for one is reused by the other; it starts null and is
    // filled only when a selector asks for it.
    cmpbep_node *source, *destination, *constant;
};

// The result has the lane count and precision of the source, so it can stand as an operand beside
// the source or the destination.
cmpbep_node *constant_colour(cmpbep_blend_ctx *ctx, blend_inputs *in)
{
    if (in->constant)
        return in->constant;
    cmpbep_node *c;
    const cmpbe_type f32x4 = cmpbep_blend_type(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    // This state bit picks between a uniform read when the shader runs and the state's four values
    // baked in as constants. Only the uniform goes through the format clamp here.
    if (cmpbep_blend_field(ctx, 1, 23, 1)) {
        /* gl_zuno_BlendColor */
        c = cmpbep_blend_clamp_to_format(
            ctx, cmpbep_essl2ir_load_builtin_uniform(ctx->shader, ctx->block, 27, nullptr, f32x4));
    } else {
        const double lanes[4] = {ctx->state->blend_color[0], ctx->state->blend_color[1], ctx->state->blend_color[2],
                                 ctx->state->blend_color[3]};
        c = cmpbep_blend_fconst4(ctx, CMPBEP_SIZE_CODE_32, lanes);
    }
    // Both paths make the colour at 32 bits first, so a half-precision source needs it narrowed
    // before the two can be multiplied.
    const cmpbe_type t = in->source->type;
    in->constant = cmpbep_blend_convert(ctx, c, CMPBEP_TYPE_KIND_FLOAT, cmpbep_type_vector_size(t),
                                        cmpbep_type_element_size_code(t), 1);
    return in->constant;
}

cmpbep_node *one_minus(cmpbep_blend_ctx *ctx, cmpbep_node *v)
{
    return cmpbep_blend_op2(ctx, CMPBE_OP_FSUB, cmpbep_blend_fconst(ctx, v, 1.0), v);
}

// Builds one blend factor as a four-lane value. Selectors 3, 4 and 6 copy an alpha lane across all
// lanes so that it scales the colour too. The invert flag gives the "one minus" form of a
// selector, which is why no selector exists for those forms.
cmpbep_node *factor(cmpbep_blend_ctx *ctx, uint32_t selector, uint32_t invert, blend_inputs *in)
{
    cmpbep_node *s = in->source, *d = in->destination, *v;
    switch (selector) {
    case 0:
        return cmpbep_blend_fconst(ctx, s, invert ? 1.0 : 0.0);
    case 1: v = s; break;
    case 2: v = d; break;
    case 3: v = cmpbep_blend_broadcast(ctx, s, 3); break;
    case 4: v = cmpbep_blend_broadcast(ctx, d, 3); break;
    case 5: v = constant_colour(ctx, in); break;
    case 6: v = cmpbep_blend_broadcast(ctx, constant_colour(ctx, in), 3); break;
    default: {
        /* Saturate: min(As, 1 - Ad) in R, G, B, one in A. */
        cmpbep_node *f = cmpbep_blend_op2(ctx, CMPBE_OP_FMIN, cmpbep_blend_broadcast(ctx, s, 3),
                                          one_minus(ctx, cmpbep_blend_broadcast(ctx, d, 3)));
        // With As = 0.75 and Ad = 0.5 the colour lanes get min(0.75, 0.5) = 0.5 and alpha gets 1;
        // inverted, they become 0.5 and 0.
        v = cmpbep_blend_merge(ctx, f, cmpbep_blend_fconst(ctx, s, 1.0), 0x8);
    }
    }
    return invert ? one_minus(ctx, v) : v;
}

// Here s and d are factor selectors, si and di their invert flags. Equation 0 adds the two
// products, 1 subtracts the destination product, 2 subtracts the source product, 3 is the minimum
// and 4 upwards the maximum. For example s = 0, si = 1, d = 3, di = 1 is source + destination * (1
// - As): 0.5 over 0.8 with As = 0.5 gives 0.9.
cmpbep_node *equation_term(cmpbep_blend_ctx *ctx, uint32_t equation, uint32_t s, uint32_t si, uint32_t d,
                           uint32_t di, blend_inputs *in)
{
    // Minimum and maximum work on the unscaled source and destination, so the factor fields have
    // no effect on them.
    if (equation == 3 || equation >= 4)
        return cmpbep_blend_op2(ctx, equation == 3 ? CMPBE_OP_FMIN : CMPBE_OP_FMAX, in->source, in->destination);
    // Both factors are zero, so the term is a single constant node, which cmpbep_blend_combine
    // recognises by its op.
    if (!s && !d && !si && !di)
        return cmpbep_blend_fconst(ctx, in->source, 0.0);
    cmpbep_node *sf = s ? factor(ctx, s, si, in) : nullptr;
    // The same selector with the same flag on both sides shares one set of factor nodes.
    cmpbep_node *df = d ? (d == s && di == si ? sf : factor(ctx, d, di, in)) : nullptr;
    // Selector 0 means a factor of one or zero, so no multiply is built: the operand itself or a
    // constant zero takes its place.
    cmpbep_node *st = s ? cmpbep_blend_op2(ctx, CMPBE_OP_FMUL, in->source, sf)
                        : si ? in->source : cmpbep_blend_fconst(ctx, in->source, 0.0);
    cmpbep_node *dt = d ? cmpbep_blend_op2(ctx, CMPBE_OP_FMUL, in->destination, df)
                        : di ? in->destination : cmpbep_blend_fconst(ctx, in->source, 0.0);
    if (equation == 2)
        return cmpbep_blend_op2(ctx, CMPBE_OP_FSUB, dt, st);
    return cmpbep_blend_op2(ctx, equation == 0 ? CMPBE_OP_FADD : CMPBE_OP_FSUB, st, dt);
}

} // namespace

// Blends the source with one destination value. Equation codes 5 to 19 settle all four lanes in
// cmpbep_blend_advanced and ignore the factor and alpha fields; other codes take the classic path.
// Source and destination must share one type, because the helpers give a result the type of its
// first operand.
cmpbep_node *cmpbep_blend_combine(cmpbep_blend_ctx *ctx, cmpbep_node *source, cmpbep_node *destination)
{
    const uint32_t rgb_equation = cmpbep_blend_field(ctx, 0, 8, 5);
    cmpbep_node *value;
    if (rgb_equation >= 5 && rgb_equation <= 19) {
        value = cmpbep_blend_advanced(ctx, rgb_equation, source, destination);
    } else {
        blend_inputs in{source, destination, nullptr};
        /* Codes past the classic ones act as the maximum. */
        const uint32_t alpha_equation = cmpbep_blend_field(ctx, 0, 21, 3);
        value = equation_term(ctx, rgb_equation, cmpbep_blend_field(ctx, 0, 14, 3), cmpbep_blend_field(ctx, 0, 13, 1),
                              cmpbep_blend_field(ctx, 0, 18, 3), cmpbep_blend_field(ctx, 0, 17, 1), &in);
        /* The alpha fields sit 13 bits above their colour fields; a
         * separate alpha blend only when they differ. */
        const uint32_t colour_factors = ctx->state->bits[0] >> 13 & 0xffu;
        // Bits 13 to 20 hold the source and destination factors for colour, bits 24 to 31 those
        // for alpha in the same layout, so comparing the two bytes compares both selectors and
        // both invert flags at once.
        const uint32_t alpha_factors = ctx->state->bits[0] >> 24 & 0xffu;
        // A term is computed on all four lanes, so when nothing differs lane 3 of the colour term
        // already holds the right alpha.
        if (colour_factors != alpha_factors || alpha_equation != rgb_equation) {
            cmpbep_node *alpha =
                equation_term(ctx, alpha_equation, cmpbep_blend_field(ctx, 0, 25, 3), cmpbep_blend_field(ctx, 0, 24, 1),
                              cmpbep_blend_field(ctx, 0, 29, 3), cmpbep_blend_field(ctx, 0, 28, 1), &in);
            value = cmpbep_blend_merge(ctx, value, alpha, 0x8);
        }
    }
    // A failed build and a bare constant both leave here, before the clamp and the channel fill.
    if (!value || value->op == CMPBE_OP_CONSTANT)
        return value;
    // The classic equations can leave the format's range: 0.2 - 0.7 = -0.5 becomes 0 in an
    // unsigned normalised format. The lanes in the format's fill mask are then overwritten.
    return cmpbep_blend_fill_missing_channels(ctx, cmpbep_blend_clamp_to_format(ctx, value),
                                              cmpbep_blend_format_blend_fill(cmpbep_blend_format(ctx)));
}

/* ---- Advanced equations ---- */

namespace {

// These short wrappers return null when an operand is null. A failed node therefore travels up
// through the long expressions below, and only the final result has to be checked.
cmpbep_node *c(cmpbep_blend_ctx *ctx, const cmpbep_node *like, double v) { return cmpbep_blend_fconst(ctx, like, v); }
cmpbep_node *add(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b) { return cmpbep_blend_op2(ctx, CMPBE_OP_FADD, a, b); }
cmpbep_node *sub(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b) { return cmpbep_blend_op2(ctx, CMPBE_OP_FSUB, a, b); }
cmpbep_node *mul(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b) { return cmpbep_blend_op2(ctx, CMPBE_OP_FMUL, a, b); }
cmpbep_node *div(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b) { return cmpbep_blend_op2(ctx, CMPBE_OP_FDIV_FAST, a, b); }
/* a where m holds, else b. */
cmpbep_node *mux(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b, cmpbep_node *m)
{
    // Both choices are built as nodes and the selection is made lane by lane, without a branch.
    // That is why the divisions below may run on lanes whose quotient is then discarded.
    return a && b && m ? cmpbe_build_op3(ctx->shader, ctx->block, CMPBE_OP_MUX, a->type, a, b, m) : nullptr;
}
cmpbep_node *both(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b) { return cmpbep_blend_op2(ctx, CMPBE_OP_AND, a, b); }
cmpbep_node *cmp(cmpbep_blend_ctx *ctx, uint32_t p, cmpbep_node *a, double b) { return cmpbep_blend_fcmp(ctx, p, a, c(ctx, a, b)); }
cmpbep_node *cmpv(cmpbep_blend_ctx *ctx, uint32_t p, cmpbep_node *a, cmpbep_node *b) { return cmpbep_blend_fcmp(ctx, p, a, b); }
cmpbep_node *with_one_alpha(cmpbep_blend_ctx *ctx, cmpbep_node *v) { return cmpbep_blend_merge(ctx, v, c(ctx, v, 1.0), 0x8); }

/* The folding rule of one weighted term into an accumulator. */
int accumulate(cmpbep_blend_ctx *ctx, cmpbep_node **acc, cmpbep_node *term, double k)
{
    // A zero weight counts as success and may leave the accumulator null; a return of 0 means that
    // a node could not be built.
    if (k == 0.0)
        return 1;
    // A weight of -1 turns into a subtraction only when there is something to subtract from; as
    // the first term it is multiplied by -1 instead.
    if (k == -1.0 && *acc) {
        *acc = sub(ctx, *acc, term);
        return *acc != nullptr;
    }
    cmpbep_node *t = k == 1.0 ? term : mul(ctx, term, c(ctx, term, k));
    *acc = *acc ? add(ctx, *acc, t) : t;
    return *acc != nullptr;
}

// Computes ka*a + kb*b + kab*a*b. With a = b = 0.5, the weights 1, 1, -1 of equation 6 give 0.75,
// and the 1, 1, -2 of equation 15 give 0.5.
cmpbep_node *linear_mix(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b, double ka, double kb, double kab)
{
    cmpbep_node *acc = nullptr;
    if (!accumulate(ctx, &acc, a, ka) || !accumulate(ctx, &acc, b, kb))
        return nullptr;
    // The weight is tested before the call because the product node would otherwise be built as an
    // argument even when it is not wanted.
    if (kab != 0.0 && !accumulate(ctx, &acc, mul(ctx, a, b), kab))
        return nullptr;
    return acc;
}

// Where alpha is exactly zero all four lanes become zero, whatever the MOVDW result holds there.
cmpbep_node *unpremultiply(cmpbep_blend_ctx *ctx, cmpbep_node *v)
{
    cmpbep_node *zero_alpha = cmp(ctx, CMPBEP_BLEND_OEQ, cmpbep_blend_broadcast(ctx, v, 3), 0.0);
    return mux(ctx, c(ctx, v, 0.0), cmpbep_blend_op1(ctx, CMPBE_OP_MOVDW, v ? v->type : 0, v), zero_alpha);
}

// Gives 2ab where the selector is at most 0.5, else 2a + 2b - 2ab - 1, which is 1 - 2(1-a)(1-b)
// multiplied out. The selector is a separate argument because equation 7 decides by the
// destination and equation 12 by the source.
cmpbep_node *hardlight(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b, cmpbep_node *selector)
{
    cmpbep_node *t = mul(ctx, mul(ctx, a, b), c(ctx, a, 2.0));
    cmpbep_node *u = add(ctx, mul(ctx, t, c(ctx, a, -1.0)),
                         add(ctx, add(ctx, c(ctx, a, -1.0), mul(ctx, a, c(ctx, a, 2.0))), mul(ctx, b, c(ctx, a, 2.0))));
    return mux(ctx, t, u, cmp(ctx, CMPBEP_BLEND_OLE, selector, 0.5));
}

// The result is cd + (2cs - 1) * k, with k chosen by cs and then by cd. For cs = 0.75 and cd =
// 0.25, d1 is 0.25 * (3 - 3 + 1) = 0.25 and the result 0.375; d2 is also 0.25 there, so the two
// curves meet at the threshold.
cmpbep_node *soft_light(cmpbep_blend_ctx *ctx, cmpbep_node *cs, cmpbep_node *cd)
{
    cmpbep_node *d1 = mul(ctx, cd, add(ctx, add(ctx, c(ctx, cd, 3.0), mul(ctx, cd, c(ctx, cd, -12.0))),
                                       mul(ctx, mul(ctx, cd, cd), c(ctx, cd, 16.0))));
    cmpbep_node *d2 = sub(ctx, cmpbep_blend_op1(ctx, CMPBE_OP_SQRT_FAST, cd ? cd->type : 0, cd), cd);
    cmpbep_node *g = mux(ctx, d1, d2, cmp(ctx, CMPBEP_BLEND_OLE, cd, 0.25));
    cmpbep_node *h = sub(ctx, cd, mul(ctx, cd, cd));
    cmpbep_node *k = mux(ctx, g, h, cmp(ctx, CMPBEP_BLEND_OGT, cs, 0.5));
    return add(ctx, mul(ctx, k, add(ctx, c(ctx, cs, -1.0), mul(ctx, cs, c(ctx, cs, 2.0)))), cd);
}

cmpbep_node *luminosity(cmpbep_blend_ctx *ctx, cmpbep_node *v)
{
    // The weights add up to one, so a grey keeps its value, and the zero in lane 3 keeps alpha out
    // of the sum.
    static const double weights[4] = {0.3, 0.59, 0.11, 0.0};
    // These constants are 16-bit, so the colour must be half precision too; cmpbep_blend_advanced
    // converts both inputs before any of this runs.
    cmpbep_node *w = cmpbep_blend_fconst4(ctx, CMPBEP_SIZE_CODE_16, weights);
    if (!v || !w)
        return nullptr;
    cmpbep_node *dot = cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_DOT, cmpbep_type_with_vector_size(v->type, 1),
                                       v, w);
    if (!dot)
        return nullptr;
    // The dot product has a single lane, so all four result lanes read lane 0.
    cmpbe_swizzle s;
    for (uint32_t i = 0; i < 16; ++i)
        s.lanes[i] = i < 4 ? 0 : 0xffu;
    return cmpbe_build_swizzle(ctx->shader, ctx->block, v->type, s, dot);
}

// Alpha is left out of the comparison, and the result stands in all four lanes.
cmpbep_node *rgb_extreme(cmpbep_blend_ctx *ctx, cmpbep_node *v, int take_min)
{
    const cmpbe_op op = take_min ? CMPBE_OP_FMIN : CMPBE_OP_FMAX;
    return cmpbep_blend_op2(
        ctx, op,
        cmpbep_blend_op2(ctx, op, cmpbep_blend_broadcast(ctx, v, 0), cmpbep_blend_broadcast(ctx, v, 1)),
        cmpbep_blend_broadcast(ctx, v, 2));
}

// Shifts v to the luminosity of lum_source, then pulls it back into 0 to 1. For v = (1, 0, 0) and
// a grey of 0.5, the shift is 0.5 - 0.3 and v1 = (1.2, 0.2, 0.2); the upper clip gives about (1,
// 0.286, 0.286), whose luminosity is still 0.5.
cmpbep_node *set_lum(cmpbep_blend_ctx *ctx, cmpbep_node *v, cmpbep_node *lum_source)
{
    cmpbep_node *l = luminosity(ctx, lum_source);
    cmpbep_node *v1 = add(ctx, v, sub(ctx, l, luminosity(ctx, v)));
    cmpbep_node *n = rgb_extreme(ctx, v1, 1), *x = rgb_extreme(ctx, v1, 0);
    /* The extension's clip: towards l below 0, then (with the extremes
     * of the unclipped colour) above 1. A colour of a wider range than 1
     * (a source whose colour exceeds its alpha) takes both. */
    cmpbep_node *low = add(ctx, l, div(ctx, mul(ctx, sub(ctx, v1, l), l), sub(ctx, l, n)));
    cmpbep_node *clipped = mux(ctx, v1, low, cmp(ctx, CMPBEP_BLEND_OGE, n, 0.0));
    cmpbep_node *high =
        add(ctx, l, div(ctx, mul(ctx, sub(ctx, clipped, l), sub(ctx, c(ctx, l, 1.0), l)), sub(ctx, x, l)));
    return mux(ctx, high, clipped, cmp(ctx, CMPBEP_BLEND_OGT, x, 1.0));
}

// Stretches v so that its smallest channel becomes 0 and its largest the saturation of sat_source,
// then sets the luminosity. With v = (0.8, 0.4, 0.2) and a saturation of 0.3, v2 is (0.3, 0.1, 0).
cmpbep_node *set_sat_lum(cmpbep_blend_ctx *ctx, cmpbep_node *v, cmpbep_node *sat_source, cmpbep_node *lum_source)
{
    cmpbep_node *s = sub(ctx, rgb_extreme(ctx, sat_source, 0), rgb_extreme(ctx, sat_source, 1));
    cmpbep_node *n = rgb_extreme(ctx, v, 1), *x = rgb_extreme(ctx, v, 0);
    cmpbep_node *range = sub(ctx, x, n);
    // A grey v has a range of zero; its quotient is dropped for zero, and set_lum then turns that
    // into a plain grey.
    cmpbep_node *v2 = mux(ctx, div(ctx, mul(ctx, sub(ctx, v, n), s), range), c(ctx, v, 0.0),
                          cmp(ctx, CMPBEP_BLEND_OGT, range, 0.0));
    return set_lum(ctx, v2, lum_source);
}

/* Colour dodge (10) and burn (11) on the premultiplied colours. */
cmpbep_node *dodge_burn(cmpbep_blend_ctx *ctx, uint32_t equation, cmpbep_node *s, cmpbep_node *d)
{
    cmpbep_node *as = cmpbep_blend_broadcast(ctx, s, 3), *ad = cmpbep_blend_broadcast(ctx, d, 3);
    cmpbep_node *one = c(ctx, s, 1.0), *zero = c(ctx, s, 0.0);
    cmpbep_node *f;
    if (equation == 10) {
        // This is cd / (1 - cs) with both alphas multiplied through, so no unpremultiplied colour
        // is needed. For s = 0.25, as = 0.5, d = 0.25, ad = 1 it is 0.125 / 0.25 = 0.5.
        cmpbep_node *q = div(ctx, mul(ctx, as, d), mul(ctx, ad, sub(ctx, as, s)));
        cmpbep_node *cl = cmpbep_blend_op1(ctx, CMPBE_OP_FCLAMP_0_1, s ? s->type : 0, q);
        // At s >= as the divisor is zero or negative, so one replaces the quotient.
        cmpbep_node *r =
            mux(ctx, one, cl, both(ctx, cmpv(ctx, CMPBEP_BLEND_OGE, s, as), cmp(ctx, CMPBEP_BLEND_OGT, as, 0.0)));
        // This test comes last so that a black destination stays black even under a source at full
        // strength.
        f = mux(ctx, r, zero, both(ctx, cmp(ctx, CMPBEP_BLEND_OGT, d, 0.0), cmp(ctx, CMPBEP_BLEND_OGT, ad, 0.0)));
    } else {
        // The burn counterpart, (1 - cd) / cs, likewise multiplied through; it is subtracted from
        // one before the clamp.
        cmpbep_node *q = div(ctx, mul(ctx, as, sub(ctx, ad, d)), mul(ctx, ad, s));
        cmpbep_node *cl = cmpbep_blend_op1(ctx, CMPBE_OP_FCLAMP_0_1, s ? s->type : 0, sub(ctx, one, q));
        cmpbep_node *r =
            mux(ctx, cl, zero, both(ctx, cmp(ctx, CMPBEP_BLEND_OGT, s, 0.0), cmp(ctx, CMPBEP_BLEND_OGT, as, 0.0)));
        // A destination at full strength gives one even where the source is zero, so this choice
        // must follow the one above.
        f = mux(ctx, one, r, both(ctx, cmpv(ctx, CMPBEP_BLEND_OGE, d, ad), cmp(ctx, CMPBEP_BLEND_OGT, ad, 0.0)));
    }
    cmpbep_node *ad1 = sub(ctx, one, ad), *as1 = sub(ctx, one, as);
    // The colour lanes already carry their alpha and need only the weight 1 - ad. Alpha is set to
    // one here, so its lane of w1 has to be as * (1 - ad) in full; d1 and w2 mirror this.
    cmpbep_node *s1 = with_one_alpha(ctx, mux(ctx, s, zero, cmp(ctx, CMPBEP_BLEND_OGT, as, 0.0)));
    cmpbep_node *w1 = cmpbep_blend_merge(ctx, ad1, mul(ctx, as, ad1), 0x8);
    cmpbep_node *d1 = with_one_alpha(ctx, mux(ctx, d, zero, cmp(ctx, CMPBEP_BLEND_OGT, ad, 0.0)));
    cmpbep_node *w2 = cmpbep_blend_merge(ctx, as1, mul(ctx, ad, as1), 0x8);
    return add(ctx, add(ctx, mul(ctx, with_one_alpha(ctx, f), mul(ctx, ad, as)), mul(ctx, s1, w1)), mul(ctx, d1, w2));
}

} // namespace

cmpbep_node *cmpbep_blend_advanced(cmpbep_blend_ctx *ctx, uint32_t equation, cmpbep_node *source,
                                   cmpbep_node *destination)
{
    const int wide = cmpbep_blend_format_is_wide(cmpbep_blend_format(ctx));
    cmpbep_node *s = cmpbep_blend_convert(ctx, source, CMPBEP_TYPE_KIND_FLOAT, 4, CMPBEP_SIZE_CODE_16, 1);
    cmpbep_node *d = cmpbep_blend_convert(ctx, destination, CMPBEP_TYPE_KIND_FLOAT, 4, CMPBEP_SIZE_CODE_16, 1);
    cmpbep_node *result;
    // Dodge and burn take the premultiplied colours directly; the other equations go through
    // unpremultiply first.
    if (equation == 10 || equation == 11) {
        result = dodge_burn(ctx, equation, s, d);
    } else {
        // The alpha lanes of p, s - p and d - p are the weights for overlap, source alone and
        // destination alone. With alphas 0.5 and 0.25 they are 0.125, 0.375 and 0.125.
        cmpbep_node *p = mul(ctx, s, d);
        cmpbep_node *p0 = cmpbep_blend_broadcast(ctx, p, 3);
        cmpbep_node *p1 = cmpbep_blend_broadcast(ctx, sub(ctx, s, p), 3);
        cmpbep_node *p2 = cmpbep_blend_broadcast(ctx, sub(ctx, d, p), 3);
        cmpbep_node *cs = unpremultiply(ctx, s), *cd = unpremultiply(ctx, d);
        cmpbep_node *f;
        switch (equation) {
        case 5: f = mul(ctx, cs, cd); break;
        case 6: f = linear_mix(ctx, cs, cd, 1.0, 1.0, -1.0); break;
        case 7: f = hardlight(ctx, cs, cd, cd); break;
        case 8: f = cmpbep_blend_op2(ctx, CMPBE_OP_FMIN, cs, cd); break;
        case 9: f = cmpbep_blend_op2(ctx, CMPBE_OP_FMAX, cs, cd); break;
        case 12: f = hardlight(ctx, cs, cd, cs); break;
        case 13: f = soft_light(ctx, cs, cd); break;
        case 14: {
            cmpbep_node *diff = linear_mix(ctx, cs, cd, -1.0, 1.0, 0.0);
            f = cmpbep_blend_op1(ctx, CMPBE_OP_FABS, diff ? diff->type : 0, diff);
            break;
        }
        case 15: f = linear_mix(ctx, cs, cd, 1.0, 1.0, -2.0); break;
        // The first colour gives the hue, the second the saturation and the third the luminosity,
        // so the argument order is all that separates equations 16 and 17.
        case 16: f = set_sat_lum(ctx, cs, cd, cd); break;
        case 17: f = set_sat_lum(ctx, cd, cs, cd); break;
        case 18: f = set_lum(ctx, cs, cd); break;
        default: f = set_lum(ctx, cd, cs); break;
        }
        // Lane 3 of f is a by-product of the colour arithmetic; replacing it with one makes the
        // overlap add exactly its weight to alpha.
        result = add(ctx, add(ctx, mul(ctx, p0, with_one_alpha(ctx, f)), mul(ctx, p1, cs)), mul(ctx, p2, cd));
    }
    // For a wide format the caller works at 32 bits, so the half-precision result is widened to
    // match.
    return wide ? cmpbep_blend_convert(ctx, result, CMPBEP_TYPE_KIND_FLOAT, 4, CMPBEP_SIZE_CODE_32, 1) : result;
}
