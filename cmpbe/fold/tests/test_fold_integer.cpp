/* Integer folds against a plain reference written from the rules (signed
 * values held in 64-bit integers, explicit wrap and saturation): every
 * 8-bit pair exhaustively, seeded random lanes at 16, 32 and 64 bits, and
 * the documented edge cases of each family as tables. */
#include <stdint.h>

#include "cmpbe/fold/tests/fold_test_util.h"
#include "cmpbe/tests/emul_patterns.h"

namespace {

/* Random lanes leaning on the edges: 0, 1, -1, the signed extremes. */
uint64_t random_lane(rng &r, uint32_t code)
{
    // Code 3 is handled apart because shifting a 64-bit one by 64 is undefined. For code 0 the
    // mask is 0xff and smin is 0x7f + 1 = 0x80, the sign bit alone.
    const uint64_t mask = code == 3 ? ~0ull : (1ull << (8u << code)) - 1, smin = (mask >> 1) + 1;
    static const uint64_t edges[] = {0, 1, 2, ~0ull, ~1ull};
    switch (r.below(8)) {
    // Masking turns the all-ones entries into -1 and -2 at the lane's own width, so 0xff and 0xfe
    // for code 0.
    case 0: return edges[r.below(5)] & mask;
    // Gives the signed maximum, the signed minimum or the value after it: 0x7f, 0x80 or 0x81 at 8
    // bits. All three fit the width, so no mask is needed.
    case 1: return smin + r.below(3) - 1;
    // Small values matter at the wide widths, where a uniform draw would hardly ever give a shift
    // amount near the lane width.
    case 2: return r.next() & 0xff;
    default: return r.next() & mask;
    }
}

// Lane mask for a width code, with 64 bits apart for the same shift limit as in random_lane.
uint64_t mask_of(uint32_t code) { return code == 3 ? ~0ull : (1ull << (8u << code)) - 1; }
// Codes 0, 1, 2 and 3 stand for 8, 16, 32 and 64 bits; 1 << code is the lane size in bytes.
uint32_t bits_of_code(uint32_t code) { return 8u << code; }
// Sign-extends the low bits of a lane and ignores whatever lies above them. For code 0, 0x80 has
// the sign bit set, so the bits outside 0xff are filled in and the result is -128. At 64 bits ~m
// is zero and the value is just reinterpreted.
int64_t sx(uint64_t v, uint32_t code)
{
    const uint64_t m = mask_of(code), sign = (m >> 1) + 1;
    v &= m;
    return (v & sign) ? (int64_t)(v | ~m) : (int64_t)v;
}
// Built as minus the maximum, minus one, so that no step overflows even at 64 bits, where the
// minimum has no positive counterpart.
int64_t smin_of(uint32_t code) { return -(int64_t)(mask_of(code) >> 1) - 1; }
int64_t smax_of(uint32_t code) { return (int64_t)(mask_of(code) >> 1); }
// The result stays sign-extended to 64 bits: -200 at code 0 comes back as 0xffffffffffffff80, not
// 0x80. Callers mask it to the lane width before comparing.
uint64_t clamp_s(int64_t v, uint32_t code)
{
    return (uint64_t)(v < smin_of(code) ? smin_of(code) : v > smax_of(code) ? smax_of(code) : v);
}
/* Average rounded down (up with `up`), exact at every width: the halves
 * added separately and the lost bit put back. */
int64_t savg(int64_t a, int64_t b, bool up) { return (a >> 1) + (b >> 1) + ((up ? (a | b) : (a & b)) & 1); }
// The unsigned twin of savg, here with logical shifts. For 0xff and 0 rounded up: 127 + 0 + 1 =
// 128. The full sum is never formed, so two all-ones 64-bit lanes do not wrap.
uint64_t uavg(uint64_t a, uint64_t b, bool up) { return (a >> 1) + (b >> 1) + ((up ? (a | b) : (a & b)) & 1); }
// Takes sign-extended operands. Below 64 bits the 64-bit sum cannot overflow and clamp_s does the
// saturating; at 64 bits clamp_s has nothing to cut and the overflow test does it.
uint64_t ssat_add(int64_t a, int64_t b, uint32_t code)
{
    int64_t r;
    // An addition overflows only when both operands have the same sign, so the sign of b alone
    // tells which end was passed.
    if (__builtin_add_overflow(a, b, &r))
        return (uint64_t)(b < 0 ? smin_of(code) : smax_of(code));
    return clamp_s(r, code);
}
uint64_t ssat_sub(int64_t a, int64_t b, uint32_t code)
{
    int64_t r;
    // A subtraction overflows only when the signs differ, zero counting as non-negative. A
    // positive b therefore means the result fell below the minimum; 0 minus the 64-bit minimum has
    // a negative b and gives the maximum.
    if (__builtin_sub_overflow(a, b, &r))
        return (uint64_t)(b > 0 ? smin_of(code) : smax_of(code));
    return clamp_s(r, code);
}
// Codes 0 and 1 test equality, 2 to 5 order the lanes as signed, and 6 upward as unsigned.
// Equality and the unsigned tests use a and b as passed, so both must already be masked to the
// width.
bool icond(uint32_t cond, uint64_t a, uint64_t b, uint32_t code)
{
    const int64_t sa = sx(a, code), sb = sx(b, code);
    switch (cond) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return sa >= sb;
    case 3: return sa > sb;
    case 4: return sa <= sb;
    case 5: return sa < sb;
    case 6: return a >= b;
    case 7: return a > b;
    case 8: return a <= b;
    // Code 9 and every value beyond it, such as 12 and 255 in the tests, mean unsigned less-than.
    default: return a < b;
    }
}
// Counts how many bits from the top of the lane down equal bit_value. CLZ passes 0 and CLS passes
// the lane's own sign bit, which is then counted too: 0x3f at 8 bits gives 2 for both.
uint64_t count_leading(uint64_t a, uint32_t code, uint64_t bit_value)
{
    uint64_t n = 0;
    // The index is signed so that the loop can end at -1; a lane made wholly of bit_value gives
    // the full width.
    for (int i = (int)bits_of_code(code) - 1; i >= 0 && (a >> i & 1) == bit_value; --i)
        ++n;
    return n;
}

/* One op of the differential run: its fewest lane width (code), operand
 * count, condition, and the reference lane rule. */
struct int_op {
    cmpbe_op op;
    // It is 1 for the widening products, whose rules read operands at code - 1 and so have no
    // meaning at code 0, and for the signed clamp.
    uint32_t min_code;
    // Only this many operands go into the node, though ref is always handed three values.
    uint32_t arity;
    uint32_t cond;
    // Gets lanes masked to the width and may return stray bits above it, since check masks the
    // result. That lets rules return ~0ull for all ones or a plain 64-bit sum.
    uint64_t (*ref)(uint32_t cond, uint64_t a, uint64_t b, uint64_t c, uint32_t code);
};

// The lambda captures nothing, which is what allows it to convert to the plain function pointer in
// the table.
#define REF [](uint32_t cond, uint64_t a, uint64_t b, uint64_t c, uint32_t code) -> uint64_t
// One comma expression, ended by the semicolon at the place of use, so each rule may ignore the
// parameters it does not need.
#define UNUSED_ARGS (void)cond, (void)a, (void)b, (void)c, (void)code

// ADD, SUB and MUL need no sign handling, because the low bits of a 64-bit result are right at
// each width. Division by zero gives all ones, and SDIV returns the minimum unchanged for minimum
// / -1, a quotient C++ cannot form at 64 bits. SCLAMP tests its lower bound b first, so 1 with
// bounds 4 and 2 gives 4. USATADD needs two tests: a + b < a finds a 64-bit wrap, the mask a carry
// out of a narrower lane. MUX takes the bits of a where c is set, and those of b elsewhere.
const int_op int_ops[] = {
    {CMPBE_OP_ADD, 0, 2, 0, REF { UNUSED_ARGS; return a + b; }},
    {CMPBE_OP_SUB, 0, 2, 0, REF { UNUSED_ARGS; return a - b; }},
    {CMPBE_OP_MUL, 0, 2, 0, REF { UNUSED_ARGS; return a * b; }},
    {CMPBE_OP_UDIV, 0, 2, 0, REF { UNUSED_ARGS; return b ? a / b : ~0ull; }},
    {CMPBE_OP_SDIV, 0, 2, 0, REF {
         UNUSED_ARGS;
         if (!b)
             return ~0ull;
         if (sx(a, code) == smin_of(code) && sx(b, code) == -1)
             return a;
         return (uint64_t)(sx(a, code) / sx(b, code));
     }},
    {CMPBE_OP_SCLAMP, 1, 3, 0, REF {
         UNUSED_ARGS;
         return sx(a, code) <= sx(b, code) ? b : sx(a, code) < sx(c, code) ? a : c;
     }},
    {CMPBE_OP_SWMUL, 1, 2, 0, REF { UNUSED_ARGS; return (uint64_t)(sx(a, code - 1) * sx(b, code - 1)); }},
    {CMPBE_OP_UWMUL, 1, 2, 0, REF { UNUSED_ARGS; return (a & mask_of(code - 1)) * (b & mask_of(code - 1)); }},
    {CMPBE_OP_SABSDIFF, 0, 2, 0, REF {
         UNUSED_ARGS;
         return sx(a, code) > sx(b, code) ? a - b : b - a;
     }},
    {CMPBE_OP_UABSDIFF, 0, 2, 0, REF { UNUSED_ARGS; return a > b ? a - b : b - a; }},
    {CMPBE_OP_SAVG, 0, 2, 0, REF { UNUSED_ARGS; return (uint64_t)savg(sx(a, code), sx(b, code), false); }},
    {CMPBE_OP_SAVGR, 0, 2, 0, REF { UNUSED_ARGS; return (uint64_t)savg(sx(a, code), sx(b, code), true); }},
    {CMPBE_OP_UAVG, 0, 2, 0, REF { UNUSED_ARGS; return uavg(a, b, false); }},
    {CMPBE_OP_UAVGR, 0, 2, 0, REF { UNUSED_ARGS; return uavg(a, b, true); }},
    {CMPBE_OP_SMAX, 0, 2, 0, REF { UNUSED_ARGS; return sx(a, code) < sx(b, code) ? b : a; }},
    {CMPBE_OP_SMIN, 0, 2, 0, REF { UNUSED_ARGS; return sx(a, code) > sx(b, code) ? b : a; }},
    {CMPBE_OP_UMAX, 0, 2, 0, REF { UNUSED_ARGS; return a < b ? b : a; }},
    {CMPBE_OP_UMIN, 0, 2, 0, REF { UNUSED_ARGS; return a > b ? b : a; }},
    {CMPBE_OP_SSATADD, 0, 2, 0, REF { UNUSED_ARGS; return ssat_add(sx(a, code), sx(b, code), code); }},
    {CMPBE_OP_SSATSUB, 0, 2, 0, REF { UNUSED_ARGS; return ssat_sub(sx(a, code), sx(b, code), code); }},
    {CMPBE_OP_USATADD, 0, 2, 0, REF { UNUSED_ARGS; return a + b < a || ((a + b) & ~mask_of(code)) ? ~0ull : a + b; }},
    {CMPBE_OP_USATSUB, 0, 2, 0, REF { UNUSED_ARGS; return a < b ? 0 : a - b; }},
    {CMPBE_OP_AND, 0, 2, 0, REF { UNUSED_ARGS; return a & b; }},
    {CMPBE_OP_ANDN, 0, 2, 0, REF { UNUSED_ARGS; return a & ~b; }},
    {CMPBE_OP_NAND, 0, 2, 0, REF { UNUSED_ARGS; return ~(a & b); }},
    {CMPBE_OP_NOR, 0, 2, 0, REF { UNUSED_ARGS; return ~(a | b); }},
    {CMPBE_OP_OR, 0, 2, 0, REF { UNUSED_ARGS; return a | b; }},
    {CMPBE_OP_ORN, 0, 2, 0, REF { UNUSED_ARGS; return a | ~b; }},
    {CMPBE_OP_XNOR, 0, 2, 0, REF { UNUSED_ARGS; return ~(a ^ b); }},
    {CMPBE_OP_XOR, 0, 2, 0, REF { UNUSED_ARGS; return a ^ b; }},
    {CMPBE_OP_SHL, 0, 2, 0, REF { UNUSED_ARGS; return a << (b % bits_of_code(code)); }},
    {CMPBE_OP_LSHR, 0, 2, 0, REF { UNUSED_ARGS; return a >> (b % bits_of_code(code)); }},
    {CMPBE_OP_ASHR, 0, 2, 0, REF {
         UNUSED_ARGS;
         int64_t v = sx(a, code);
         for (uint64_t k = b % bits_of_code(code); k; --k)
             v = (v - (v & 1)) / 2; /* one step toward minus infinity, exact */
         return (uint64_t)v;
     }},
    {CMPBE_OP_CLZ, 0, 1, 0, REF { UNUSED_ARGS; return count_leading(a, code, 0); }},
    {CMPBE_OP_CLS, 0, 1, 0, REF { UNUSED_ARGS; return count_leading(a, code, a >> (bits_of_code(code) - 1) & 1); }},
    {CMPBE_OP_POPCNT, 0, 1, 0, REF {
         UNUSED_ARGS;
         uint64_t n = 0;
         for (uint32_t i = 0; i < bits_of_code(code); ++i)
             n += a >> i & 1;
         return n;
     }},
    {CMPBE_OP_MUX, 0, 3, 0, REF { UNUSED_ARGS; return (a & c) | (b & ~c); }},
};

/* The compares: every condition code, plain and reduced forms apart. */
uint64_t icmp_ref(uint32_t cond, uint64_t a, uint64_t b, uint64_t, uint32_t code)
{
    // A true lane is all ones and a false one zero; check cuts the ones down to the lane width.
    return icond(cond, a, b, code) ? ~0ull : 0;
}
uint64_t bcmp_ref(uint32_t cond, uint64_t a, uint64_t b, uint64_t, uint32_t)
{
    // Code 0 tests equality and any other code inequality, so the ordering codes of icond have no
    // separate meaning here. Lanes are compared as whole values: 1 and 2 differ though both are
    // nonzero.
    return (cond == 0) == (a == b) ? ~0ull : 0;
}

// Ties the table to the folder: each_op hands out the ops one by one, and check folds one batch of
// lanes and compares it with the op's reference.
class fold_integer_test : public fold_test {
protected:
    /* Folds lanes `a`, `b`, `c` (16 at most) with the op at the width and
     * checks every lane against the reference. With `reuse`, the node of an
     * earlier call (same op, width and lane count) gets the new lanes
     * written into its operands, so long runs allocate only results. */
    void check(const int_op &o, uint32_t code, const std::vector<uint64_t> &a, const std::vector<uint64_t> &b,
               const std::vector<uint64_t> &c, cmpbep_node **reuse = nullptr)
    {
        const uint32_t n = (uint32_t)a.size();
        const std::vector<uint64_t> *lanes[3] = {&a, &b, &c};
        cmpbep_node *node = reuse ? *reuse : nullptr;
        if (node) {
            for (uint32_t k = 0; k < o.arity; ++k) {
                // Overwrites the lane storage of the constant operand in place, so the node must
                // have been built by this method with at least n lanes of the same width.
                uint8_t *data = static_cast<uint8_t *>(const_cast<void *>(cmpbep_node_get_operand(node, k)->attrs.constant.lanes));
                // Lane i starts at byte i << code. The copy takes the first bytes of the 64-bit
                // value, which are its low ones on a little-endian host.
                for (uint32_t i = 0; i < n; ++i)
                    memcpy(data + (i << code), &(*lanes[k])[i], 1u << code);
            }
        } else {
            std::vector<cmpbep_node *> ops;
            // The loop counter hides the fixture's helper of the same name, hence this->k for the
            // call.
            for (uint32_t k = 0; k < o.arity; ++k)
                ops.push_back(this->k(ti(code, n), *lanes[k]));
            node = mk(o.op, ti(code, n), ops, o.cond);
            // Hands the new node back to the caller, whose next call then takes the branch above.
            if (reuse)
                *reuse = node;
        }
        std::vector<uint64_t> got = fold(node);
        // Must come before the lane loop, which indexes got up to n. A failed ASSERT only leaves
        // this method, so callers test HasFatalFailure themselves.
        ASSERT_EQ(got.size(), n) << cmpbep_op_token(o.op);
        // b and c are read for each lane even when the op takes fewer operands, so all three
        // vectors need n entries.
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(got[i], o.ref(o.cond, a[i] & mask_of(code), b[i] & mask_of(code), c[i] & mask_of(code), code) &
                                  mask_of(code))
                << cmpbep_op_token(o.op) << " cond " << o.cond << " code " << code << ": " << a[i] << ", " << b[i]
                << ", " << c[i];
    }
    /* Every op of the list and the compares under every condition. */
    template <typename Visit> void each_op(Visit visit)
    {
        for (const int_op &o : int_ops)
            visit(o);
        // 0 to 9 are the codes icond tells apart; 12 and 255 lie outside that range and check that
        // the folder treats them as the references do.
        for (uint32_t cond : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 255u}) {
            visit(int_op{CMPBE_OP_ICMP, 0, 2, cond, icmp_ref});
            visit(int_op{CMPBE_OP_BCMP, 0, 2, cond, bcmp_ref});
        }
    }
};

} // namespace

/* Every pair of 8-bit lanes, 16 pairs a node; the third operand of the
 * three-operand ops runs through a fixed walk. */
TEST_F(fold_integer_test, every_8_bit_pair)
{
    each_op([&](const int_op &o) {
        // Leaves the lambda for this op only; each_op goes on with the next one.
        if (o.min_code > 0)
            return;
        // Starts empty for each op, so the first batch builds the node and the later ones refill
        // it. This fits check's condition because op, width and the 16 lanes stay the same.
        cmpbep_node *reuse = nullptr;
        // The high byte of the counter is a and the low byte b, so 0x1234 tests 0x12 with 0x34 and
        // the 65536 values cover each pair once.
        for (uint32_t base = 0; base < 0x10000; base += 16) {
            std::vector<uint64_t> a, b, c;
            for (uint32_t p = base; p < base + 16; ++p) {
                a.push_back(p >> 8);
                b.push_back(p & 0xff);
                // A function of p alone, so a failing batch repeats exactly. For p = 16 the
                // product is 0x9d0, shifted 0x13a, and the lane 0x3a.
                c.push_back((p * 0x9du) >> 3 & 0xff);
            }
            check(o, 0, a, b, c, &reuse);
            // Without this stop a broken op would go on failing through the remaining batches.
            if (HasFatalFailure())
                return;
        }
    });
}

TEST_F(fold_integer_test, seeded_random_wider_lanes)
{
    // One generator serves all ops in turn, so adding or moving an entry in int_ops changes the
    // lanes drawn for the ops after it.
    rng r{0x5eed};
    each_op([&](const int_op &o) {
        // Starts at 16 bits, since the exhaustive test has the 8-bit lanes; an op with a higher
        // min_code would start there.
        for (uint32_t code = o.min_code < 1 ? 1 : o.min_code; code <= 3; ++code)
            for (uint32_t round = 0; round < 64; ++round) {
                // The lane count runs from 1 to 16 and changes between rounds, which is why check
                // is called without a node to reuse.
                const uint32_t n = 1 + (uint32_t)(r.next() % 16);
                std::vector<uint64_t> a, b, c;
                for (uint32_t i = 0; i < n; ++i) {
                    a.push_back(random_lane(r, code));
                    b.push_back(random_lane(r, code));
                    c.push_back(random_lane(r, code));
                }
                check(o, code, a, b, c);
                if (HasFatalFailure())
                    return;
            }
    });
}

TEST_F(fold_integer_test, arithmetic_edge_cases)
{
    const uint64_t m64 = ~0ull;
    // Each row gives the op, the result type, the operands with their lanes, and the expected
    // lanes. In the first SDIV row 0xf9 is -7, and -7 / 2 truncates to -3, or 0xfd, where rounding
    // down would give 0xfc. In the first SWMUL row the upper half of 0x0001ffff must be ignored:
    // the low half is -1, and -1 * 2 gives 0xfffffffe.
    run({
        {CMPBE_OP_ADD, ti(3), {{ti(3), {m64}}, {ti(3), {2}}}, {1}},
        {CMPBE_OP_SUB, ti(2, 2), {{ti(2, 2), {5, 3}}, {ti(2, 2), {3, 5}}}, {2, 0xfffffffe}},
        {CMPBE_OP_SDIV, ti(0, 4), {{ti(0, 4), {0xf9, 7, 0x80, 5}}, {ti(0, 4), {2, 0xfe, 0xff, 0}}}, {0xfd, 0xfd, 0x80, 0xff}},
        {CMPBE_OP_SDIV, ti(2, 2), {{ti(2, 2), {0x80000000, 0x80000000}}, {ti(2, 2), {0xffffffff, 2}}}, {0x80000000, 0xc0000000}},
        {CMPBE_OP_SDIV, ti(3, 2), {{ti(3, 2), {1ull << 63, 9}}, {ti(3, 2), {m64, 0}}}, {1ull << 63, m64}},
        {CMPBE_OP_UDIV, ti(1, 2), {{ti(1, 2), {0, 0xff}}, {ti(1, 2), {0, 0x10}}}, {0xffff, 0xf}},
        {CMPBE_OP_SCLAMP, ti(2, 4), {{ti(2, 4), {5, 0xffffffff, 5, 1}}, {ti(2, 4), {0, 0, 4, 4}}, {ti(2, 4), {3, 3, 2, 2}}},
         {3, 0, 2, 4}},
        {CMPBE_OP_SWMUL, ti(2, 2), {{ti(2, 2), {0x0001ffff, 0x7fff}}, {ti(2, 2), {2, 0x8000}}}, {0xfffffffe, 0xc0008000}},
        {CMPBE_OP_SWMUL, ti(3), {{ti(3), {0x80000000}}, {ti(3), {0x80000000}}}, {0x4000000000000000}},
        {CMPBE_OP_UWMUL, ti(3), {{ti(3), {0xffffffff}}, {ti(3), {0xffffffff}}}, {0xfffffffe00000001}},
        /* The broadcast second operand of the minimum and maximum. */
        {CMPBE_OP_SMAX, ti(2, 4), {{ti(2, 4), {1, 5, 0xfffffffe, 7}}, {ti(2, 1), {3}}}, {3, 5, 3, 7}},
        {CMPBE_OP_UMIN, ti(0, 2), {{ti(0, 2), {0xff, 1}}, {ti(0, 1), {0x80}}}, {0x80, 1}},
        {CMPBE_OP_SAVGR, ti(2, 2), {{ti(2, 2), {0x7fffffff, 0xffffffff}}, {ti(2, 2), {0, 0x80000000}}}, {0x40000000, 0xc0000000}},
        {CMPBE_OP_UAVGR, ti(3), {{ti(3), {m64}}, {ti(3), {0}}}, {1ull << 63}},
        {CMPBE_OP_SSATSUB, ti(3), {{ti(3), {0}}, {ti(3), {1ull << 63}}}, {0x7fffffffffffffff}},
        {CMPBE_OP_USATADD, ti(1, 3), {{ti(1, 3), {0xffff, 0x8000, 0x8000}}, {ti(1, 3), {1, 0x7fff, 0x8000}}}, {0xffff, 0xffff, 0xffff}},
    });
}

TEST_F(fold_integer_test, shifts_and_counts)
{
    // At 32 bits an amount of 33 shifts by 1 and 0xffffffff by 31, while an amount equal to the
    // width leaves the lane unchanged. CLS includes the sign bit, so 0x40 gives 1 and zero gives
    // the full width.
    run({
        /* Amounts modulo the width, lane by lane. */
        {CMPBE_OP_SHL, ti(2, 4), {{ti(2, 4), {1, 1, 1, 1}}, {ti(2, 4), {32, 33, 0xffffffff, 3}}}, {1, 2, 0x80000000, 8}},
        {CMPBE_OP_SHL, ti(3, 2), {{ti(3, 2), {1, 1}}, {ti(3, 2), {63, 64}}}, {1ull << 63, 1}},
        {CMPBE_OP_ASHR, ti(0, 3), {{ti(0, 3), {0x80, 0x80, 0x80}}, {ti(0, 3), {7, 8, 0xff}}}, {0xff, 0x80, 0xff}},
        {CMPBE_OP_LSHR, ti(2, 3), {{ti(2, 3), {0x80000000, 0x80000000, 0x80000000}}, {ti(2, 3), {31, 32, 0xffffffff}}},
         {1, 0x80000000, 1}},
        {CMPBE_OP_CLS, ti(0, 8), {{ti(0, 8), {0x00, 0xff, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0xc0}}}, {8, 8, 7, 2, 1, 1, 1, 2}},
        {CMPBE_OP_CLS, ti(2, 3), {{ti(2, 3), {0, 1, 0xc0000000}}}, {32, 31, 2}},
        {CMPBE_OP_CLZ, ti(3, 3), {{ti(3, 3), {0, 1, 1ull << 63}}}, {64, 63, 0}},
        {CMPBE_OP_POPCNT, ti(1, 2), {{ti(1, 2), {0x00ff, 0xffff}}}, {8, 16}},
        {CMPBE_OP_ANDN, ti(0), {{ti(0), {0xf0}}, {ti(0), {0x3c}}}, {0xc0}},
        {CMPBE_OP_ORN, ti(0), {{ti(0), {0x00}}, {ti(0), {0x0f}}}, {0xf0}},
    });
}

/* The width conversions over every pair of widths they fold. */
TEST_F(fold_integer_test, width_conversions_against_the_rules)
{
    struct conv {
        cmpbe_op op;
        // Flags telling whether the op folds when the destination is narrower than, wider than or
        // as wide as the source.
        int narrowing, widening, equal;
        // s and d are the source and destination width codes; v arrives masked to s, and the
        // caller masks the result to d.
        uint64_t (*ref)(uint64_t v, uint32_t s, uint32_t d);
    };
#define CONV [](uint64_t v, uint32_t s, uint32_t d) -> uint64_t
    // The shifting rules are written as products and quotients. ITRUNC_KEEPHI from 16 to 8 bits
    // divides by 256 and so keeps the high byte. IEXT_REPLICATE from 8 to 32 bits multiplies by
    // 0xffffffff / 0xff = 0x01010101, which repeats the byte four times.
    static const conv convs[] = {
        {CMPBE_OP_ITRUNC, 1, 0, 0, CONV { (void)s; return v & mask_of(d); }},
        {CMPBE_OP_BTRUNC, 1, 0, 0, CONV { (void)s; return v & mask_of(d); }},
        {CMPBE_OP_ITRUNC_KEEPHI, 1, 0, 0, CONV { return v / (1ull << (bits_of_code(s) - bits_of_code(d))); }},
        {CMPBE_OP_ITRUNC_SSAT, 1, 0, 0, CONV { return clamp_s(sx(v, s), d); }},
        {CMPBE_OP_ITRUNC_USAT, 1, 0, 0, CONV { (void)s; return v > mask_of(d) ? mask_of(d) : v; }},
        {CMPBE_OP_BEXT, 0, 1, 0, CONV { (void)s; (void)d; return v ? ~0ull : 0; }},
        {CMPBE_OP_IEXT_LSHIFT, 0, 1, 0, CONV { return v * (1ull << (bits_of_code(d) - bits_of_code(s))); }},
        {CMPBE_OP_IEXT_REPLICATE, 0, 1, 0, CONV { return v * (mask_of(d) / mask_of(s)); }},
        {CMPBE_OP_SEXT, 0, 1, 0, CONV { (void)d; return (uint64_t)sx(v, s); }},
        {CMPBE_OP_ZEXT, 0, 1, 1, CONV { (void)s; (void)d; return v; }},
        {CMPBE_OP_BTOI, 1, 1, 1, CONV { (void)s; (void)d; return v != 0; }},
        {CMPBE_OP_ITOB, 1, 1, 1, CONV { (void)s; (void)d; return v ? ~0ull : 0; }},
    };
#undef CONV
    rng r{0xc0de};
    for (const conv &c : convs)
        for (uint32_t s = 0; s < 4; ++s)
            for (uint32_t d = 0; d < 4; ++d) {
                // Picks the flag for this pair of widths. The node is built in either case, so
                // pairs that must not fold are tested as well.
                const int folds = d < s ? c.narrowing : d > s ? c.widening : c.equal;
                std::vector<uint64_t> lanes;
                for (uint32_t i = 0; i < 16; ++i)
                    lanes.push_back(random_lane(r, s));
                cmpbep_node *n = mk(c.op, ti(d, 16), {k(ti(s, 16), lanes)});
                if (!folds) {
                    // Getting the same node back is how the folder shows that it left the
                    // conversion alone.
                    EXPECT_EQ(cmpbep_constant_fold_node(&shader, n), n) << cmpbep_op_token(c.op) << s << d;
                    // Also keeps the reference from running on such a pair: the width differences
                    // in ITRUNC_KEEPHI and IEXT_LSHIFT would wrap below zero if taken the wrong
                    // way round.
                    continue;
                }
                std::vector<uint64_t> got = fold(n), want;
                for (uint64_t v : lanes)
                    want.push_back(c.ref(v, s, d) & mask_of(d));
                EXPECT_EQ(got, want) << cmpbep_op_token(c.op) << " " << s << " to " << d;
            }
}

TEST_F(fold_integer_test, width_edge_cases)
{
    // In the ITRUNC_SSAT row 0xffffff7f is -129 and saturates to -128, or 0x80, while 0xffffffff
    // is -1 and passes as 0xff. The ITOB source has just bit 32 set, so a test of its low half
    // alone would wrongly give false.
    run({
        {CMPBE_OP_ITRUNC_SSAT, ti(0, 6), {{ti(2, 6), {0x7f, 0x80, 0xffffff80, 0xffffff7f, 0x80000000, 0xffffffff}}},
         {0x7f, 0x7f, 0x80, 0x80, 0x80, 0xff}},
        {CMPBE_OP_ITRUNC_USAT, ti(0, 2), {{ti(1, 2), {0xff80, 0x0100}}}, {0xff, 0xff}},
        {CMPBE_OP_ITRUNC_KEEPHI, ti(0), {{ti(3), {0x3ff0000000000000}}}, {0x3f}},
        {CMPBE_OP_BTRUNC, ti(0, 2), {{ti(1, 2), {0xffff, 0x0100}}}, {0xff, 0}},
        {CMPBE_OP_IEXT_REPLICATE, ti(3), {{ti(2), {0x3f800000}}}, {0x3f8000003f800000}},
        {CMPBE_OP_IEXT_LSHIFT, ti(3), {{ti(1), {0x1234}}}, {0x1234000000000000}},
        {CMPBE_OP_SEXT, ti(3), {{ti(0), {0x80}}}, {0xffffffffffffff80}},
        {CMPBE_OP_BTOI, ti(0, 4), {{ti(2, 4), {0, 1, 0x80000000, 0xffffffff}}}, {0, 1, 1, 1}},
        {CMPBE_OP_ITOB, ti(1), {{ti(3), {0x0000000100000000}}}, {0xffff}},
    });
}

/* The half-vector reductions: each half reduced on its own; one lane is
 * the high half. */
TEST_F(fold_integer_test, half_vector_reductions)
{
    // A true lane at 32 bits, the width of the rows that use it.
    const uint64_t t = 0xffffffffu;
    // With three lanes the low half is the first lane alone: in the third row it compares 1 with 0
    // and is false, while the other two match and are true. A number after the expected lanes is
    // the condition; the BCMP row with 7 expects plain inequality, not an ordering.
    run({
        {CMPBE_OP_ICMP_ALL_2H, tb(2, 4), {{ti(2, 4), {1, 2, 3, 4}}, {ti(2, 4), {1, 2, 3, 5}}}, {t, t, 0, 0}},
        {CMPBE_OP_ICMP_ANY_2H, tb(2, 4), {{ti(2, 4), {1, 0, 3, 0}}, {ti(2, 4), {1, 2, 0, 4}}}, {t, t, 0, 0}},
        {CMPBE_OP_ICMP_ALL_2H, tb(2, 3), {{ti(2, 3), {1, 2, 3}}, {ti(2, 3), {0, 2, 3}}}, {0, t, t}},
        {CMPBE_OP_ICMP_ANY_2H, tb(0, 1), {{ti(0, 1), {7}}, {ti(0, 1), {7}}}, {0xff}},
        {CMPBE_OP_ICMP_ALL_2H, tb(3, 2), {{ti(3, 2), {1, 2}}, {ti(3, 2), {1, 3}}}, {~0ull, 0}},
        {CMPBE_OP_BCMP_ALL, tb(0, 3), {{tb(0, 3), {0xff, 0, 0xff}}, {tb(0, 3), {0xff, 0, 0xff}}}, {0xff, 0xff, 0xff}},
        {CMPBE_OP_BCMP_ANY, tb(0, 3), {{ti(0, 3), {1, 2, 3}}, {ti(0, 3), {4, 2, 6}}}, {0xff, 0xff, 0xff}},
        {CMPBE_OP_BCMP, tb(1, 2), {{tb(1, 2), {0xffff, 0}}, {tb(1, 2), {0xffff, 0xffff}}}, {0, 0xffff}, 7},
        {CMPBE_OP_BCMP_ANY_2H, tb(1, 4), {{tb(1, 4), {0, 0, 1, 1}}, {tb(1, 4), {0, 1, 0, 0}}}, {0xffff, 0xffff, 0xffff, 0xffff}, 1},
        {CMPBE_OP_BCMP_ALL_2H, tb(1, 4), {{tb(1, 4), {0, 0, 1, 1}}, {tb(1, 4), {0, 1, 1, 1}}}, {0, 0, 0xffff, 0xffff}},
    });
}

/* The integer and boolean compares in all five forms, every condition
 * code, every width, against the lane tests of the rules. */
TEST_F(fold_integer_test, compare_forms_against_the_rules)
{
    // The loop below casts the index into this list to compare_form, so both lists must keep the
    // order of that enum.
    static const cmpbe_op icmp_forms[] = {CMPBE_OP_ICMP, CMPBE_OP_ICMP_ALL, CMPBE_OP_ICMP_ANY, CMPBE_OP_ICMP_ALL_2H,
                                          CMPBE_OP_ICMP_ANY_2H};
    static const cmpbe_op bcmp_forms[] = {CMPBE_OP_BCMP, CMPBE_OP_BCMP_ALL, CMPBE_OP_BCMP_ANY, CMPBE_OP_BCMP_ALL_2H,
                                          CMPBE_OP_BCMP_ANY_2H};
    rng r{0xc0a9};
    for (uint32_t code = 0; code <= 3; ++code)
        for (uint32_t cond : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 255u})
            for (uint32_t round = 0; round < 24; ++round) {
                const uint32_t n = 1 + r.below(16);
                std::vector<uint64_t> a, b;
                // Outcomes per lane before any reduction, for the integer and the boolean compare;
                // each form's expected lanes are derived from these.
                std::vector<bool> it, bt;
                for (uint32_t i = 0; i < n; ++i) {
                    a.push_back(random_lane(r, code));
                    // About one lane in three copies the value just pushed to a. Independent wide
                    // lanes would seldom be equal, and the ALL forms under equality would then
                    // hardly ever be true.
                    b.push_back(r.below(3) ? random_lane(r, code) : a.back());
                    it.push_back(icond(cond, a[i], b[i], code));
                    // Same rule as bcmp_ref. The lanes are not limited to zero and all ones, so
                    // booleans with odd bit patterns are compared by value too.
                    bt.push_back((cond == 0) == (a[i] == b[i]));
                }
                for (uint32_t f = 0; f < 5; ++f) {
                    cmpbep_node *in = mk(icmp_forms[f], tb(code, n), {k(ti(code, n), a), k(ti(code, n), b)}, cond);
                    // compare_form_lanes spreads the outcomes over the lanes as the form requires,
                    // with the mask as the true value.
                    ASSERT_EQ(fold(in), compare_form_lanes((compare_form)f, it, mask_of(code)))
                        << cmpbep_op_token(icmp_forms[f]) << " cond " << cond << " code " << code;
                    // The same lanes again, now typed as booleans through tb, with the outcomes
                    // from bt.
                    cmpbep_node *bn = mk(bcmp_forms[f], tb(code, n), {k(tb(code, n), a), k(tb(code, n), b)}, cond);
                    ASSERT_EQ(fold(bn), compare_form_lanes((compare_form)f, bt, mask_of(code)))
                        << cmpbep_op_token(bcmp_forms[f]) << " cond " << cond << " code " << code;
                }
            }
}
