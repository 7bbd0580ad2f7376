/* Bitwise logic, shift and bit-count folds. Every op works on raw lane
 * bits of the node's width (8, 16, 32 or 64); shift amounts are taken
 * lane by lane modulo the width, as the GPU's shifters do. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"

template <typename F>
static cmpbep_node *cmpbepp_fold_bits(cmpbep_shader *shader, cmpbep_node *node, uint32_t count, F f)
{
    const uint32_t code = cmpbepp_fold_int_code(node->type);
    return cmpbepp_fold_lanewise(shader, node, code, count,
                                 [&](uint64_t a, uint64_t b, uint64_t) { return f(a, b, code); });
}

cmpbep_node *cmpbep_fold_and(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t) { return a & b; });
}

cmpbep_node *cmpbep_fold_andn(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t) { return a & ~b; });
}

cmpbep_node *cmpbep_fold_nand(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t) { return ~(a & b); });
}

cmpbep_node *cmpbep_fold_nor(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t) { return ~(a | b); });
}

cmpbep_node *cmpbep_fold_or(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t) { return a | b; });
}

cmpbep_node *cmpbep_fold_orn(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t) { return a | ~b; });
}

cmpbep_node *cmpbep_fold_xnor(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t) { return ~(a ^ b); });
}

cmpbep_node *cmpbep_fold_xor(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t) { return a ^ b; });
}

/* The shift amount of a lane: its low log2(width) bits. */
static uint32_t cmpbepp_shift_amount(uint64_t b, uint32_t code)
{
    return (uint32_t)(b & (cmpbepp_bits_of_code(code) - 1));
}

cmpbep_node *cmpbep_fold_shl(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2,
                             [](uint64_t a, uint64_t b, uint32_t code) { return a << cmpbepp_shift_amount(b, code); });
}

cmpbep_node *cmpbep_fold_lshr(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2,
                             [](uint64_t a, uint64_t b, uint32_t code) { return a >> cmpbepp_shift_amount(b, code); });
}

cmpbep_node *cmpbep_fold_ashr(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 2, [](uint64_t a, uint64_t b, uint32_t code) {
        const int64_t v = cmpbepp_sext(a, code);
        const uint32_t s = cmpbepp_shift_amount(b, code);
        /* v >> s with sign fill, written without shifting a negative value. */
        return v < 0 ? ~(~(uint64_t)v >> s) : (uint64_t)v >> s;
    });
}

/* Leading zeros of the lane at its width: the width for zero. */
static uint64_t cmpbepp_clz(uint64_t a, uint32_t code)
{
    const uint32_t bits = cmpbepp_bits_of_code(code);
    a &= cmpbepp_mask_of_code(code);
    return a ? (uint64_t)(__builtin_clzll(a) - (64 - bits)) : bits;
}

cmpbep_node *cmpbep_fold_clz(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 1, [](uint64_t a, uint64_t, uint32_t code) { return cmpbepp_clz(a, code); });
}

cmpbep_node *cmpbep_fold_cls(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 1, [](uint64_t a, uint64_t, uint32_t code) {
        /* The run of bits equal to the top bit, the top bit counted: the
         * leading zeros of the lane with its sign folded away. */
        const uint64_t top = a >> (cmpbepp_bits_of_code(code) - 1) & 1;
        return cmpbepp_clz(top ? ~a : a, code);
    });
}

cmpbep_node *cmpbep_fold_popcnt(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_bits(shader, node, 1, [](uint64_t a, uint64_t, uint32_t code) {
        return (uint64_t)__builtin_popcountll(a & cmpbepp_mask_of_code(code));
    });
}
