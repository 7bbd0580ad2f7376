/* Integer width and bit-field conversion folds: narrowing (with wrap,
 * saturation or the high half kept), widening (zero, sign, shifted,
 * replicated, boolean) and the boolean/integer conversions. The source
 * width is operand 0's own, the result width the node's. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"

namespace {

enum width_pairs : uint32_t {
    NARROWING = 1,    /* d < s */
    WIDENING = 2,     /* d > s */
    EQUAL = 4,        /* d = s */
    ANY = NARROWING | WIDENING | EQUAL,
};

/* The conversion loop for the width pairs of `pairs`. */
template <typename F>
cmpbep_node *fold_width(cmpbep_shader *shader, cmpbep_node *node, uint32_t pairs, F f)
{
    return cmpbepp_fold_convert(
        shader, node,
        [pairs](uint32_t s, uint32_t d) { return (pairs & (d < s ? NARROWING : d > s ? WIDENING : EQUAL)) != 0; },
        f);
}

} // namespace

cmpbep_node *cmpbep_fold_itrunc(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, NARROWING, [](uint64_t v, uint32_t, uint32_t) { return v; });
}

/* A boolean is cut like an integer: a non-canonical true lane may become
 * false, which is what the GPU's truncation does. */
cmpbep_node *cmpbep_fold_btrunc(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_itrunc(shader, node);
}

cmpbep_node *cmpbep_fold_itrunc_keephi(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, NARROWING, [](uint64_t v, uint32_t s, uint32_t d) {
        return v >> (cmpbepp_bits_of_code(s) - cmpbepp_bits_of_code(d));
    });
}

cmpbep_node *cmpbep_fold_itrunc_ssat(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, NARROWING, [](uint64_t v, uint32_t s, uint32_t d) -> uint64_t {
        const int64_t x = cmpbepp_sext(v, s);
        const int64_t max = (int64_t)(cmpbepp_mask_of_code(d) >> 1), min = -max - 1;
        return (uint64_t)(x < min ? min : x > max ? max : x);
    });
}

cmpbep_node *cmpbep_fold_itrunc_usat(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, NARROWING, [](uint64_t v, uint32_t, uint32_t d) {
        return v > cmpbepp_mask_of_code(d) ? cmpbepp_mask_of_code(d) : v;
    });
}

cmpbep_node *cmpbep_fold_bext(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, WIDENING, [](uint64_t v, uint32_t, uint32_t) { return v ? ~0ull : 0ull; });
}

cmpbep_node *cmpbep_fold_iext_lshift(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, WIDENING, [](uint64_t v, uint32_t s, uint32_t d) {
        return v << (cmpbepp_bits_of_code(d) - cmpbepp_bits_of_code(s));
    });
}

cmpbep_node *cmpbep_fold_iext_replicate(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, WIDENING, [](uint64_t v, uint32_t s, uint32_t d) {
        uint64_t r = 0;
        for (uint32_t at = 0; at < cmpbepp_bits_of_code(d); at += cmpbepp_bits_of_code(s))
            r |= v << at;
        return r;
    });
}

cmpbep_node *cmpbep_fold_sext(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, WIDENING,
                      [](uint64_t v, uint32_t s, uint32_t) { return (uint64_t)cmpbepp_sext(v, s); });
}

cmpbep_node *cmpbep_fold_zext(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, WIDENING | EQUAL, [](uint64_t v, uint32_t, uint32_t) { return v; });
}

cmpbep_node *cmpbep_fold_btoi(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, ANY, [](uint64_t v, uint32_t, uint32_t) -> uint64_t { return v != 0; });
}

cmpbep_node *cmpbep_fold_itob(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_width(shader, node, ANY, [](uint64_t v, uint32_t, uint32_t) { return v ? ~0ull : 0ull; });
}
