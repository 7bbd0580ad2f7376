/* The semantics library's classes on hand-picked words; the back end's
 * expansion tests run whole sequences through it. */
#include <gtest/gtest.h>

#include "compiler/backend/target/zuno_backend_isa.h"
#include "platform/sim/zuno_sim_semantics.h"

namespace {

// Drives the simulator's evaluator of single operations through a table of rows, each a class, its
// source words and modifier lists, with the status and result word expected back. The two helpers
// pack the modifier lists, the table feeds them to one loop, and the loop builds a fresh operation
// for each row, so rows share no state and can stand in any order. Sources and results are raw bit
// patterns compared as integers, so a float result has to match to the last bit, the NaN pattern
// and the sign of zero included. A null operation is tried once after the table.
constexpr uint64_t list1(uint32_t c) { return uint64_t(c) << 8 | 0x10; }
// Bits 4 to 7 hold the number of codes, and the codes follow a byte each from bit 8 up: list2(89,
// 114) is 0x725920. A code above 255 would spill into the next byte.
constexpr uint64_t list2(uint32_t a, uint32_t b) { return uint64_t(b) << 16 | uint64_t(a) << 8 | 0x20; }

// The rows below fill this by position, so a field added or moved here shifts the values of every
// row.
struct sem_case {
    // Streamed into each failed expectation, as the loop has no other way to tell which row
    // failed.
    const char *what;
    uint32_t sem;
    // Selects 64-bit operands: 0xFFFFFFFF + 1 gives 0x100000000 with it, while the 32-bit add
    // wraps. It does not tell the width of the result, as KS_IMULD returns a full 64-bit product
    // with 0 here.
    uint32_t is64;
    // Sources a class does not use are left 0. Floats are given as their bits, 0x40400000 for 3.0.
    uint64_t s0, s1, s2, s3;
    // m0 is the list of source 0 alone and mods that of the whole operation; 0 is an empty list. A
    // code's effect depends on the class: 121 makes KS_MUX test the sign of s2, but makes
    // KS_FREXPE negate its exponent.
    uint64_t m0, mods;
    uint32_t status;
    // For a branch row this is 1 when taken and 0 when not. It is not compared when the status is
    // ZUNO_SIM_SEM_UNSUPPORTED.
    uint64_t out;
};

// Many rows are picked so that a near miss gives another word. In "fmul round up" the exact
// product lies just under halfway between 1 and the next float, so rounding to nearest would give
// 0x3F800000 and not 0x3F800001. "mux bit" takes s0 where s2 has ones and s1 elsewhere: the high
// half FF00 from s0, the low half 00FF from s1. "imrsub lanes" computes 1 - 2 * 3 = -5, which is
// 0xFB, in each byte without a borrow between lanes. The smallest denormal, 2^-149, is 0.5 *
// 2^-148, hence the exponent -148.
const sem_case sem_cases[] = {
    { "iadd wraps", KS_IADD, 0, 0xFFFFFFFFu, 2, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 1 },
    { "iadd 64", KS_IADD, 1, 0xFFFFFFFFu, 1, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x100000000ull },
    { "not on a source", KS_AND, 0, 0xF0F0u, 0xFF00u, 0, 0, list1(122), 0, ZUNO_SIM_SEM_VALUE, 0x0F00u },
    { "isubb borrows", KS_ISUBB, 0, 5, 3, 1, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 1 },
    { "carry out", KS_CARRY, 0, 0xFFFFFFFFu, 0, 1, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 1 },
    { "compare gives 1", KS_ICMP_S, 0, uint32_t(-1), 0, 0, 0, 0, list1(113), ZUNO_SIM_SEM_VALUE, 1 },
    { "compare m1", KS_ICMP_U, 0, uint32_t(-1), 0, 0, 0, 0, list2(89, 114), ZUNO_SIM_SEM_VALUE, 0xFFFFFFFFu },
    { "mux none", KS_MUX, 0, 7, 9, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 7 },
    { "mux neg", KS_MUX, 0, 7, 9, 0x80000000u, 0, 0, list1(121), ZUNO_SIM_SEM_VALUE, 7 },
    { "mux bit", KS_MUX, 0, 0xFF00FF00u, 0x00FF00FFu, 0xFFFF0000u, 0, 0, list1(63), ZUNO_SIM_SEM_VALUE,
      0xFF0000FFu },
    { "clz of zero", KS_CLZ, 0, 0, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 32 },
    { "clz of zero, mask", KS_CLZ, 0, 0, 0, 0, 0, 0, list1(115), ZUNO_SIM_SEM_VALUE, 0xFFFFFFFFu },
    { "clz", KS_CLZ, 0, 0x00010000u, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 15 },
    { "frexpe of 8", KS_FREXPE, 0, 0x41000000u, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 4 },
    { "frexpe neg", KS_FREXPE, 0, 0x41000000u, 0, 0, 0, 0, list1(121), ZUNO_SIM_SEM_VALUE, uint32_t(-4) },
    { "frexpm of -6", KS_FREXPM, 0, 0xC0C00000u, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0xBF400000u },
    { "frexpe of a denormal", KS_FREXPE, 0, 0x00000001u, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, uint32_t(-148) },
    { "reciprocal of the mantissa", KS_FRCP_APPROX, 0, 0x40400000u, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE,
      0x3FAAA800u }, /* 3 = 0.75 * 4: the GPU's estimate of 1 / 0.75 (1.33325) */
    /* A NaN operand: the other operand, or a NaN in the NaN-propagating mode. */
    { "fmax of a nan", KS_FMAX, 0, 0x7FC00000u, 0x3F800000u, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x3F800000u },
    { "fmax nan_propagate", KS_FMAX, 0, 0x7FC00000u, 0x3F800000u, 0, 0, 0, list1(117), ZUNO_SIM_SEM_VALUE,
      0x7FC00000u },
    { "fmax nan_propagate of numbers", KS_FMAX, 0, 0xBF800000u, 0x3F800000u, 0, 0, 0, list1(117),
      ZUNO_SIM_SEM_VALUE, 0x3F800000u },
    { "reciprocal", KS_FRCP, 0, 0x40800000u, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x3E800000u },
    /* 0 x inf + 1: NaN, but 1 in the zero-product form. */
    { "fma rscale", KS_FMA_RSCALE, 0, 0, 0x7F800000u, 0x3F800000u, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x7FC00000u },
    { "fma rscale zero product", KS_FMA_RSCALE, 0, 0, 0x7F800000u, 0x3F800000u, 0, 0, list1(116), ZUNO_SIM_SEM_VALUE,
      0x3F800000u },
    /* The "left" product keeps its first source for zero times infinity. */
    { "fmul rscale left", KS_FMUL_RSCALE, 0, 0, 0x7F800000u, 0, 0, 0, list1(110), ZUNO_SIM_SEM_VALUE, 0 },
    { "fmul rscale left of infinity", KS_FMUL_RSCALE, 0, 0x7F800000u, 0, 0, 0, 0, list1(110), ZUNO_SIM_SEM_VALUE,
      0x7F800000u },
    { "fmul rscale", KS_FMUL_RSCALE, 0, 0, 0x7F800000u, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x7FC00000u },
    { "frexpe sqrt neg", KS_FREXPE, 0, 0x3F800000u, 0, 0, 0, 0, list2(161, 121), ZUNO_SIM_SEM_VALUE, uint32_t(-1) },
    /* The arc tangent's reduction of (1, 1): the point 1 (binary16 0x3c00)
     * with scale 0 above; atan(1) from the table; a numerator's scale
     * below -16384 takes an infinity to 1. */
    { "atan assist", KS_FATAN_ASSIST, 0, 0x3F800000u, 0x3F800000u, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x3C000000u },
    { "atan table", KS_FATAN_TABLE, 0, 0x3F800000u, 0x3F800000u, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x3F490FDBu },
    { "ldexp inf", KS_LDEXP, 0, 0x7F800000u, 0x3C008000u, 0, 0, 0, list1(101), ZUNO_SIM_SEM_VALUE, 0x3F800000u },
    { "ldexp inf0", KS_LDEXP, 0, 0x3F800000u, 0x00004000u, 0, 0, 0, list1(102), ZUNO_SIM_SEM_VALUE, 0x7F800000u },
    { "ldexp", KS_LDEXP, 0, 0x3F800000u, 0xFFFFFFFFu, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x3F000000u },
    /* The exponential table: 2^(1/16), the correction below its top 14
     * bits, and the entry 2^-64 smaller. */
    { "exp table", KS_FEXP_TABLE, 0, 1, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x3F85AAC3u },
    { "exp table low", KS_FEXP_TABLE, 0, 1, 0, 0, 0, 0, list1(112), ZUNO_SIM_SEM_VALUE, 0x38B0DA00u },
    { "exp table small", KS_FEXP_TABLE, 0, 1, 0, 0, 0, 0, list1(158), ZUNO_SIM_SEM_VALUE, 0x1F85AAC3u },
    /* The legacy scaled sum leaves an infinite s1 out: 1 * 2^1. */
    { "fadd rscale n", KS_FADD_RSCALE, 0, 0x3F800000u, 0x7F800000u, 1, 0, 0, list1(116), ZUNO_SIM_SEM_VALUE,
      0x40000000u },
    { "fadd rscale", KS_FADD_RSCALE, 0, 0x3F800000u, 0x7F800000u, 1, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x7F800000u },
    { "fma clamp", KS_FMA, 0, 0x3F800000u, 0xBF800000u, 0, 0, 0, list1(70), ZUNO_SIM_SEM_VALUE, 0 },
    { "fmul round up", KS_FMUL, 0, 0x3F800001u, 0x3F7FFFFFu, 0, 0, 0, list1(147), ZUNO_SIM_SEM_VALUE,
      0x3F800001u },
    { "imuld", KS_IMULD, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0xFFFFFFFE00000001ull },
    { "imuld high word", KS_IMULD_HI, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0xFFFFFFFEu },
    { "arshift long", KS_ARSHIFT64_HI, 0, 0, 0x80000000u, 4, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0xF8000000u },
    { "lshift long", KS_LSHIFT64_HI, 0, 0x80000001u, 0, 1, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 1 },
    { "imrsub lanes", KS_IMRSUB_V4I8, 0, 0x02020202u, 0x03030303u, 0x01010101u, 0, 0, 0, ZUNO_SIM_SEM_VALUE,
      0xFBFBFBFBu },
    { "mkvec low halves", KS_MKVEC_V2I16, 0, 0x1234ABCDu, 0x5678EF01u, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0xEF01ABCDu },
    { "mkvec high half of s0", KS_MKVEC_V2I16, 0, 0x1234ABCDu, 0x5678EF01u, 0, 0, list1(94), 0, ZUNO_SIM_SEM_VALUE,
      0xEF011234u },
    { "branchz taken", KS_BRANCHZ, 0, 0, 0, 0, 0, 0, list1(78), ZUNO_SIM_SEM_BRANCH, 1 },
    { "branch f32 not taken", KS_BRANCH, 0, 0x40000000u, 0x3F800000u, 0, 0, 0, list1(113), ZUNO_SIM_SEM_BRANCH, 0 },
    /* The cube steps of (-2, 1, 0.5): face 1 (-x), magnitude 2, scale
     * exponent 125 - 128; s of -x is z (0.5), t is -y; an |a| under the
     * "abs" of s0 turns the face to +x, whose s is -z. */
    { "cube magnitude", KS_CUBEFACE_MAGNITUDE, 0, 0xC0000000u, 0x3F800000u, 0x3F000000u, 0, 0, 0, ZUNO_SIM_SEM_VALUE,
      0x40000000u },
    { "cube face word", KS_CUBEFACE_WORD, 0, 0xC0000000u, 0x3F800000u, 0x3F000000u, 0, 0, 0, ZUNO_SIM_SEM_VALUE,
      1u << 29 | 0xFFFDu },
    { "cube face of |a|", KS_CUBEFACE_WORD, 0, 0xC0000000u, 0x3F800000u, 0x3F000000u, 0, list1(6), 0,
      ZUNO_SIM_SEM_VALUE, 0xFFFDu },
    { "cube s of -x", KS_CUBE_SSEL, 0, 0x3F000000u, 0xC0000000u, 1u << 29, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0x3F000000u },
    { "cube s of +x", KS_CUBE_SSEL, 0, 0x3F000000u, 0xC0000000u, 0, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0xBF000000u },
    { "cube t of -x", KS_CUBE_TSEL, 0, 0x3F800000u, 0x3F000000u, 1u << 29, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0xBF800000u },
    { "cube t of -y", KS_CUBE_TSEL, 0, 0x3F800000u, 0x3F000000u, 3u << 29, 0, 0, 0, ZUNO_SIM_SEM_VALUE, 0xBF000000u },
    { "loads are not this library's", KS_LOAD, 0, 0, 0, 0, 0, 0, 0, ZUNO_SIM_SEM_UNSUPPORTED, 0 },
};

TEST(sim_semantics, classes_compute_their_words)
{
    for (const sem_case &c : sem_cases) {
        // Zeroed for each row, so the fields not set below, such as the modifiers of the other
        // sources, do not carry over from the row before.
        zuno_sim_sem_op op = {};
        op.sem = c.sem;
        op.is64 = c.is64;
        op.src[0] = c.s0;
        op.src[1] = c.s1;
        op.src[2] = c.s2;
        op.src[3] = c.s3;
        op.src_mods[0] = c.m0;
        op.mods = c.mods;
        // All 64 bits set is a value no row expects, so an evaluation that reports success without
        // storing a result fails. It also shows a 32-bit result stored without clearing the upper
        // half, even where the expected word is 0xFFFFFFFF.
        uint64_t out = ~uint64_t(0);
        // EXPECT and not ASSERT, so one wrong row does not hide the results of those after it.
        EXPECT_EQ(zuno_sim_sem_eval(&op, &out), c.status) << c.what;
        // An unsupported class promises no result here, so the row's 0 is a filler and whatever is
        // in out is ignored.
        if (c.status != ZUNO_SIM_SEM_UNSUPPORTED) {
            EXPECT_EQ(out, c.out) << c.what;
        }
    }
    uint64_t out = 1;
    // A missing operation has to be refused by status, not dereferenced; the result pointer is
    // valid, so the null operation is the one thing tried.
    EXPECT_EQ(zuno_sim_sem_eval(nullptr, &out), uint32_t(ZUNO_SIM_SEM_UNSUPPORTED));
}

} // namespace
