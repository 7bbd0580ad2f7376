/* Integer arithmetic folds: add, subtract, multiply and divide, the signed
 * clamp and the widening multiplies, and the minimum, maximum, average,
 * absolute-difference and saturating ops. Lanes are computed in unsigned
 * 64-bit arithmetic and cut to the lane width, so wrap-around is explicit
 * and no host signed overflow can happen. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"

namespace {

/* The same-width two-operand loop with the lane width in bits handed to the
 * rule. */
template <typename F>
cmpbep_node *fold_int2(cmpbep_shader *shader, cmpbep_node *node, F f)
{
    // Size codes above the 64-bit one are read as 64-bit here, and this one code then governs
    // reading the operands, applying the rule and storing the result.
    const uint32_t code = cmpbepp_fold_int_code(node->type);
    // Lanes reach the rule zero-extended, so a signed rule must sign-extend them itself. Bits a
    // rule leaves above the lane width are dropped when the lane is stored. If an operand fails
    // the lane loop's checks, the node comes back unchanged, which means no fold.
    return cmpbepp_fold_lanewise(shader, node, code, 2,
                                 [&](uint64_t a, uint64_t b, uint64_t) { return f(a, b, code); });
}

// The lane's bit pattern, not a negative number: for 8-bit lanes this is 0x80, which becomes -128
// only after cmpbepp_sext.
uint64_t smin_of(uint32_t code) { return 1ull << (cmpbepp_bits_of_code(code) - 1); }
uint64_t smax_of(uint32_t code) { return smin_of(code) - 1; }

} // namespace

/* ---- Add, subtract, multiply, divide ----------------------------------------------- */

cmpbep_node *cmpbep_fold_add(cmpbep_shader *shader, cmpbep_node *node)
{
    // One rule serves signed and unsigned lanes, since the low bits agree: in 8 bits 200 + 100 =
    // 300 is stored as 44.
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t) { return a + b; });
}

cmpbep_node *cmpbep_fold_sub(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t) { return a - b; });
}

cmpbep_node *cmpbep_fold_mul(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t) { return a * b; });
}

cmpbep_node *cmpbep_fold_udiv(cmpbep_shader *shader, cmpbep_node *node)
{
    // A zero divisor gives all ones in the lane, 0xFF for 8 bits, and keeps the host from dividing
    // by zero.
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t) { return b ? a / b : ~0ull; });
}

cmpbep_node *cmpbep_fold_sdiv(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) -> uint64_t {
        if (!b)
            return ~0ull;
        const int64_t sa = cmpbepp_sext(a, code), sb = cmpbepp_sext(b, code);
        // Tested before the host division, because the 64-bit minimum divided by -1 overflows
        // int64_t. Negating the unsigned value wraps instead: in 8 bits 0 - 0x80 leaves 0x80 in
        // the lane.
        if (sb == -1)
            return 0 - a; /* the signed minimum stays itself, as the GPU leaves it */
        // C++ division truncates toward zero, so -7 / 2 gives -3.
        return (uint64_t)(sa / sb);
    });
}

/* 8-bit lanes have no rule for the clamp and the widening multiplies. */
static cmpbep_node *cmpbepp_fold_int2_from16(cmpbep_shader *shader, cmpbep_node *node,
                                             uint64_t (*rule)(uint64_t, uint64_t, uint32_t))
{
    // The rules passed here use code - 1 as the half width. For 8-bit lanes the code is 0 and that
    // would wrap to a huge shift count, so this test must come first.
    if (cmpbepp_fold_int_code(node->type) == CMPBEP_SIZE_CODE_8)
        return node;
    // The rule is a plain function pointer, so the lambdas handed in must not capture anything.
    return fold_int2(shader, node, rule);
}

cmpbep_node *cmpbep_fold_sclamp(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t code = cmpbepp_fold_int_code(node->type);
    if (code == CMPBEP_SIZE_CODE_8)
        return node;
    return cmpbepp_fold_lanewise(shader, node, code, 3, [code](uint64_t x, uint64_t lo, uint64_t hi) {
        const int64_t sx = cmpbepp_sext(x, code), slo = cmpbepp_sext(lo, code), shi = cmpbepp_sext(hi, code);
        // The lower bound is tested first, which settles the result when lo exceeds hi: with lo 5
        // and hi 2, x = 6 gives 2 and x = 3 gives 5.
        if (sx > slo)
            return sx < shi ? x : hi;
        return lo;
    });
}

cmpbep_node *cmpbep_fold_swmul(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_int2_from16(shader, node, [](uint64_t a, uint64_t b, uint32_t code) {
        // Only the low half of each lane takes part, read as signed. In 16-bit lanes 0x00FF and
        // 0x0002 are -1 and 2, giving 0xFFFE. The product of two halves fits the full lane.
        return (uint64_t)cmpbepp_sext(a, code - 1) * (uint64_t)cmpbepp_sext(b, code - 1);
    });
}

cmpbep_node *cmpbep_fold_uwmul(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_int2_from16(shader, node, [](uint64_t a, uint64_t b, uint32_t code) {
        // The upper halves are masked off before multiplying, so stray bits there have no effect:
        // 0x00FF times 0x0002 gives 0x01FE in 16-bit lanes.
        return (a & cmpbepp_mask_of_code(code - 1)) * (b & cmpbepp_mask_of_code(code - 1));
    });
}

/* ---- Absolute difference and averages ------------------------------------------------ */

cmpbep_node *cmpbep_fold_sabsdiff(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) {
        // The comparison is signed but the result is an unsigned distance: for 127 and -128 in 8
        // bits, 0x7F - 0x80 is stored as 0xFF, that is 255.
        return cmpbepp_sext(a, code) > cmpbepp_sext(b, code) ? a - b : b - a;
    });
}

cmpbep_node *cmpbep_fold_uabsdiff(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t) { return a > b ? a - b : b - a; });
}

/* lo + (hi - lo) / 2, rounded down or (with `up`) up; exact at every width
 * because hi - lo never overflows the unsigned lane. */
static uint64_t cmpbepp_average(uint64_t lo, uint64_t hi, int up, uint32_t code)
{
    // Callers must pass the smaller value, in their own signedness, as lo. For 3 and 6, d is 3, so
    // the result is 4 rounded down or 5 rounded up.
    const uint64_t d = (hi - lo) & cmpbepp_mask_of_code(code);
    return lo + (d >> 1) + (up ? d & 1 : 0);
}

static uint64_t cmpbepp_savg(uint64_t a, uint64_t b, uint32_t code, int up)
{
    const int64_t sa = cmpbepp_sext(a, code), sb = cmpbepp_sext(b, code);
    // With unlike signs the sum cannot leave int64_t, even with the rounding 1 added. For -3 and 2
    // the sum is -1, which shifts to -1; rounding up makes it 0.
    if ((sa < 0) != (sb < 0)) {
        /* Different signs: the sum fits, shift it right with sign fill. */
        const int64_t sum = sa + sb + (up ? 1 : 0);
        return (uint64_t)(sum >> 1);
    }
    // With like signs the distance between the raw lanes is the true one, so the unsigned helper
    // works for negatives too: -7 and -4 in 8 bits are 0xF9 and 0xFC, giving 0xFA, or -6.
    return sa < sb ? cmpbepp_average(a, b, up, code) : cmpbepp_average(b, a, up, code);
}

cmpbep_node *cmpbep_fold_savg(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) { return cmpbepp_savg(a, b, code, 0); });
}

cmpbep_node *cmpbep_fold_savgr(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) { return cmpbepp_savg(a, b, code, 1); });
}

cmpbep_node *cmpbep_fold_uavg(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) {
        return a < b ? cmpbepp_average(a, b, 0, code) : cmpbepp_average(b, a, 0, code);
    });
}

cmpbep_node *cmpbep_fold_uavgr(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) {
        return a < b ? cmpbepp_average(a, b, 1, code) : cmpbepp_average(b, a, 1, code);
    });
}

/* ---- Minimum and maximum (operand 1 may be one lane) ---------------------------------- */

template <typename F>
static cmpbep_node *cmpbepp_fold_minmax(cmpbep_shader *shader, cmpbep_node *node, F pick_a)
{
    const uint32_t code = cmpbepp_fold_int_code(node->type);
    const uint32_t n = cmpbep_type_vector_size(node->type);
    // This may be null or not a constant; so far only its type may be used. A null falls through
    // to the ordinary path, whose operand check declines the fold.
    const cmpbep_node *b = cmpbepp_fold_get_operand(shader, node, 1);
    if (b && cmpbep_type_vector_size(b->type) == 1 && n != 1) {
        /* One lane of operand 1 stands for every lane. */
        const cmpbep_node *a = cmpbepp_fold_operand(shader, node, 0, code, n, 1);
        // Operand 0 must have exactly n lanes, as only operand 1 is spread. These checks have to
        // pass before any lane data is read.
        if (n > CMPBEP_FOLD_MAX_LANES || !a || !cmpbepp_fold_operand(shader, node, 1, code, 1, 1))
            return node;
        const uint64_t bv = cmpbepp_lane(b, code, 0);
        cmpbep_lane_buffer buffer;
        memset(&buffer, 0, sizeof(buffer));
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t av = cmpbepp_lane(a, code, i);
            // The choice on a tie does not matter, since equal integer lanes have the same bits.
            cmpbepp_lane_set(&buffer, code, i, pick_a(av, bv, code) ? av : bv);
        }
        return cmpbepp_fold_emit(shader, node, code, n, &buffer);
    }
    return fold_int2(shader, node, [&](uint64_t av, uint64_t bv, uint32_t c) { return pick_a(av, bv, c) ? av : bv; });
}

cmpbep_node *cmpbep_fold_smax(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_minmax(shader, node, [](uint64_t a, uint64_t b, uint32_t code) {
        return cmpbepp_sext(a, code) > cmpbepp_sext(b, code);
    });
}

cmpbep_node *cmpbep_fold_smin(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_minmax(shader, node, [](uint64_t a, uint64_t b, uint32_t code) {
        return cmpbepp_sext(a, code) < cmpbepp_sext(b, code);
    });
}

cmpbep_node *cmpbep_fold_umax(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_minmax(shader, node, [](uint64_t a, uint64_t b, uint32_t) { return a > b; });
}

cmpbep_node *cmpbep_fold_umin(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_minmax(shader, node, [](uint64_t a, uint64_t b, uint32_t) { return a < b; });
}

/* ---- Saturating add and subtract --------------------------------------------------------- */

cmpbep_node *cmpbep_fold_ssatadd(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) -> uint64_t {
        const int64_t sa = cmpbepp_sext(a, code), sb = cmpbepp_sext(b, code);
        const int64_t max = (int64_t)smax_of(code), min = cmpbepp_sext(smin_of(code), code);
        // The limit is moved to the other side so that the test itself cannot overflow in 64-bit
        // lanes. In 8 bits, 100 + 50 compares 100 with 127 - 50 = 77 and saturates to 127.
        // Operands of unlike sign cannot overflow and reach the plain sum.
        if (sa >= 0 && sb >= 0 && sa > max - sb)
            return smax_of(code);
        if (sa < 0 && sb < 0 && sa < min - sb)
            return smin_of(code);
        return a + b;
    });
}

cmpbep_node *cmpbep_fold_ssatsub(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) -> uint64_t {
        const int64_t sa = cmpbepp_sext(a, code), sb = cmpbepp_sext(b, code);
        const int64_t max = (int64_t)smax_of(code), min = cmpbepp_sext(smin_of(code), code);
        // Only operands of unlike sign can overflow a subtraction. In 8 bits, -100 - 50 compares
        // -100 with 50 - 128 = -78 and saturates to -128.
        if (sa < 0 && sb >= 0 && sa < sb + min)
            return smin_of(code);
        // Zero counts as non-negative here, so 0 - (-128) in 8 bits compares 0 with -1 and
        // saturates to 127.
        if (sa >= 0 && sb < 0 && sa > sb + max)
            return smax_of(code);
        return a - b;
    });
}

cmpbep_node *cmpbep_fold_usatadd(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t code) {
        const uint64_t max = cmpbepp_mask_of_code(code);
        // Comparing b with the room left above a avoids a 64-bit carry: in 8 bits, 200 leaves 55,
        // so adding 100 gives 255.
        return b > max - a ? max : a + b;
    });
}

cmpbep_node *cmpbep_fold_usatsub(cmpbep_shader *shader, cmpbep_node *node)
{
    return fold_int2(shader, node, [](uint64_t a, uint64_t b, uint32_t) { return a > b ? a - b : 0; });
}
