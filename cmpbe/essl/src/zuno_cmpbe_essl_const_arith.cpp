/* Arithmetic on constant components: one 64-bit word per component (a
 * double already rounded to its precision, an integer extended from its
 * width, or 0/1). Float work goes through the GPU's arithmetic models in an
 * explicit rounding mode; the transcendental and geometric built-ins go to
 * the built-in evaluator of translation. Every result is rounded to the
 * width the result type's precision gives, so a folded value is the one the
 * shader would have computed. */
#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Folds operators and built-ins over constant components, one word at a time or over whole vectors
// and matrices. `cmpbep_essl_fold_builtin_form` sorts built-in ids into a componentwise group,
// which `cmpbep_essl_fold_scalar_op` computes one component per call, and a whole-operand group,
// which `cmpbep_essl_fold_vector_op` computes in one call. Both take operands already extended or
// rounded to their type, work on the raw 64-bit words, and finish through
// `cmpbep_essl_round_to_precision`, except for vector comparisons and any/all, which return a
// plain 0 or 1. The small helpers hold no state, so calls can come in any order.
constexpr uint64_t sign_bit = 0x8000000000000000ull;
constexpr uint64_t one_word = 0x3ff0000000000000ull;  /* 1.0 */
constexpr uint64_t minus_one_word = 0xbff0000000000000ull;

// There is no subtract helper: callers flip `sign_bit` on the second operand and add, which is
// exact because negating a double changes only its sign.
uint64_t fadd(uint64_t a, uint64_t b)
{
    return cmpbep_emu_fadd_f64(a, b, CMPBEP_ROUND_NEAREST, 0);
}
uint64_t fmul(uint64_t a, uint64_t b)
{
    return cmpbep_emu_fmul_f64(a, b, CMPBEP_ROUND_NEAREST, 0);
}
int is_nan(uint64_t a)
{
    // With the sign cleared, infinity is exactly 0x7ff0000000000000, so a larger word has a full
    // exponent and a nonzero fraction, which is a NaN of either sign.
    return (a & ~sign_bit) > 0x7ff0000000000000ull;
}
double to_host(uint64_t a)
{
    return cmpbep_bits_to_double(a);
}
uint64_t from_host(double d)
{
    return cmpbep_double_bits(d);
}

// Arrays come off before the matrix, so an array of matrices ends at the matrix's element type. A
// null type gives null, which the callers here test for or rule out beforehand.
const cmpbep_essl_type *component_type(const cmpbep_essl_type *type)
{
    return type ? cmpbep_essl_type_unwrap_matrix(cmpbep_essl_strip_arrays(type)) : nullptr;
}
int is_float(const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *t = component_type(type);
    return t && t->kind == CMPBEP_ESSL_KIND_FLOAT;
}
int is_unsigned(const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *t = component_type(type);
    return t && t->is_unsigned;
}
/* 16 for mediump components, 32 otherwise. */
uint32_t int_width(const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *t = component_type(type);
    return t && t->precision == CMPBEP_ESSL_PRECISION_MEDIUMP ? 16u : 32u;
}
/* The word seen at an integer width: sign- or zero-extended from it. */
uint64_t at_width(uint64_t a, uint32_t width, int unsigned_)
{
    // Bits above the width are dropped before extending: 0x18000 at 16 bits becomes 0x8000
    // unsigned, but 0xffffffffffff8000 (-32768) signed. Keeping words in this form lets 64-bit
    // comparisons give the narrow type's answer.
    if (width == 16)
        return unsigned_ ? (uint64_t)(uint16_t)a : (uint64_t)(int64_t)(int16_t)(uint16_t)a;
    return unsigned_ ? (uint64_t)(uint32_t)a : (uint64_t)(int64_t)(int32_t)(uint32_t)a;
}

/* Single-precision helpers for the pack and bit built-ins. */
uint32_t to_f32(uint64_t a)
{
    return cmpbep_emu_cvt_f64_to_f32(a, CMPBEP_ROUND_NEAREST);
}
uint64_t clamp_word(uint64_t a, uint64_t lo, uint64_t hi)
{
    // A NaN fails both comparisons and comes back unchanged. The low bound is tested first, so it
    // wins if the bounds are ever reversed.
    if (cmpbep_emu_flt_f64(a, lo))
        return lo;
    if (cmpbep_emu_flt_f64(hi, a))
        return hi;
    return a;
}
/* A normalised value (already clamped) scaled and rounded to an integer. */
int64_t pack_norm(uint64_t a, uint64_t scale)
{
    // Rounding happens before the conversion, which then only drops a fraction that is already
    // zero. For a scale of 127, an input of 0.5 scales to 63.5 and must be rounded here, since the
    // conversion alone would cut it to 63.
    const uint64_t scaled = cmpbep_emu_round_f64(fmul(a, scale), CMPBEP_ROUND_AWAY);
    return cmpbep_emu_cvt_f64_to_s64(scaled, CMPBEP_ROUND_ZERO);
}
/* A signed or unsigned integer field converted to single and multiplied by
 * the single-precision reciprocal of its scale, the product rounded to
 * single. */
uint64_t unpack_norm(int32_t field, uint32_t reciprocal_f32, int signed_)
{
    const uint32_t f = cmpbep_emu_cvt_s32_to_f32(field, CMPBEP_ROUND_NEAREST);
    const uint32_t product = to_f32(cmpbep_emu_fmul_f32_wide(f, reciprocal_f32, 0));
    uint64_t result = cmpbep_emu_cvt_f32_to_f64(product);
    // The signed range has one more negative value than positive: a byte of -128 times 1/127 is
    // about -1.008, so it is pulled back to -1.0. Unsigned fields cannot go below zero and skip
    // this.
    if (signed_)
        result = clamp_word(result, minus_one_word, one_word);
    return result;
}

// Scales by a power of two by editing the exponent field of the single-precision form instead of
// multiplying, so a huge or tiny exponent needs no intermediate power. A result too large becomes
// infinity with the operand's sign; one too small becomes a subnormal or a signed zero.
uint64_t ldexp_word(uint64_t x, int64_t e)
{
    const uint32_t f = to_f32(x);
    const uint32_t field = (f >> 23) & 0xffu;
    const uint32_t mantissa = f & 0x7fffffu;
    const uint32_t sign = f & 0x80000000u;
    if (field == 0xffu || (field == 0 && mantissa == 0))
        return cmpbep_emu_cvt_f32_to_f64(f); /* NaN, infinity and zero unchanged */
    int64_t significand = mantissa;
    int64_t exponent = field;
    if (field == 0) { /* a subnormal operand: normalise it first */
        // Shifts until the implicit leading bit reaches bit 23, lowering the exponent each time.
        // The loop ends because a zero mantissa has already returned. The increment afterwards
        // accounts for subnormals sharing the scale of exponent field 1: mantissa 0x400000 takes
        // one shift and ends with exponent 0, which stands for 2^-127.
        while (!(significand & 0x800000)) {
            significand <<= 1;
            --exponent;
        }
        ++exponent;
        significand &= 0x7fffff;
    }
    // The limits keep the sum below from overflowing on extreme 64-bit exponents without changing
    // the result: the exponent field lies between -22 and 254, so 1000 either way already reaches
    // infinity or zero.
    if (e > 1000)
        e = 1000;
    if (e < -1000)
        e = -1000;
    const int64_t n = exponent + e;
    if (n >= 255)
        return cmpbep_emu_cvt_f32_to_f64(sign | 0x7f800000u);
    if (n > 0)
        return cmpbep_emu_cvt_f32_to_f64(sign | (uint32_t)n << 23 | (uint32_t)significand);
    // The result is below the normal range, so the leading bit becomes explicit and the
    // significand moves right, dropping the low bits. For 1.0 scaled by -127, n is 0, the shift is
    // 1, and 0x800000 becomes 0x400000, which is 2^-127. Shifts above 31 are replaced by zero
    // because every significand bit is gone by then.
    const int64_t shift = 1 - n;
    const uint64_t full = (uint64_t)significand | 0x800000u;
    const uint32_t sub = shift > 31 ? 0 : (uint32_t)(full >> shift);
    return cmpbep_emu_cvt_f32_to_f64(sign | sub);
}

uint32_t bit_reverse(uint32_t v)
{
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i)
        r |= ((v >> i) & 1u) << (31 - i);
    return r;
}
uint32_t pop_count(uint32_t v)
{
    uint32_t n = 0;
    // Each pass clears the lowest set bit, so the loop runs once per set bit: 1011 goes to 1010,
    // 1000, 0 and counts 3.
    for (; v; v &= v - 1)
        ++n;
    return n;
}
int64_t find_lsb(uint32_t v)
{
    // Zero has no set bit, and without this return the loop below would never end. A value of 8
    // takes three shifts and gives 3.
    if (!v)
        return -1;
    int64_t i = 0;
    while (!(v & 1u)) {
        v >>= 1;
        ++i;
    }
    return i;
}
int64_t find_msb(uint32_t v, int signed_)
{
    // After the inversion a negative number is searched like a positive one: -8 becomes 7 and
    // gives 2, while -1 becomes 0 and gives -1 through the next test, which also keeps the loop
    // from running forever.
    if (signed_ && (v & 0x80000000u))
        v = ~v; /* the highest bit that differs from the sign */
    if (!v)
        return -1;
    int64_t i = 31;
    while (!(v & 0x80000000u)) {
        v <<= 1;
        --i;
    }
    return i;
}

} // namespace

// Tells the caller which folding function suits a built-in. A new id needs an entry here and a
// case in the matching function: a componentwise id without a case would quietly fold to 0, while
// a whole-operand id without one is reported as not folded.
int cmpbep_essl_fold_builtin_form(uint32_t id)
{
    switch (id) {
    case CMPBEP_ESSL_BI_RADIANS: case CMPBEP_ESSL_BI_DEGREES: case CMPBEP_ESSL_BI_SIN: case CMPBEP_ESSL_BI_COS:
    case CMPBEP_ESSL_BI_TAN: case CMPBEP_ESSL_BI_ASIN: case CMPBEP_ESSL_BI_ACOS: case CMPBEP_ESSL_BI_ATAN:
    case CMPBEP_ESSL_BI_ATAN2: case CMPBEP_ESSL_BI_POW: case CMPBEP_ESSL_BI_EXP: case CMPBEP_ESSL_BI_LOG:
    case CMPBEP_ESSL_BI_EXP2: case CMPBEP_ESSL_BI_LOG2: case CMPBEP_ESSL_BI_SQRT: case CMPBEP_ESSL_BI_INVERSESQRT:
    case CMPBEP_ESSL_BI_ABS_INT: case CMPBEP_ESSL_BI_ABS: case CMPBEP_ESSL_BI_SIGN: case CMPBEP_ESSL_BI_FLOOR:
    case CMPBEP_ESSL_BI_CEIL: case CMPBEP_ESSL_BI_FRACT: case CMPBEP_ESSL_BI_MOD: case CMPBEP_ESSL_BI_MIN:
    case CMPBEP_ESSL_BI_MAX: case CMPBEP_ESSL_BI_CLAMP: case CMPBEP_ESSL_BI_MIX: case CMPBEP_ESSL_BI_STEP:
    case CMPBEP_ESSL_BI_SMOOTHSTEP: case CMPBEP_ESSL_BI_ROUND: case CMPBEP_ESSL_BI_SINH: case CMPBEP_ESSL_BI_COSH:
    case CMPBEP_ESSL_BI_TANH: case CMPBEP_ESSL_BI_ASINH: case CMPBEP_ESSL_BI_ACOSH: case CMPBEP_ESSL_BI_ATANH:
    case CMPBEP_ESSL_BI_ROUNDEVEN: case CMPBEP_ESSL_BI_ISNAN: case CMPBEP_ESSL_BI_ISINF:
    case CMPBEP_ESSL_BI_FLOATBITSTOINT: case CMPBEP_ESSL_BI_FLOATBITSTOUINT: case CMPBEP_ESSL_BI_INTBITSTOFLOAT:
    case CMPBEP_ESSL_BI_UINTBITSTOFLOAT: case CMPBEP_ESSL_BI_TRUNC: case CMPBEP_ESSL_BI_DFDX: case CMPBEP_ESSL_BI_DFDY:
    case CMPBEP_ESSL_BI_FWIDTH:
        return CMPBEP_ESSL_FOLD_COMPONENTWISE;
    case CMPBEP_ESSL_BI_LENGTH: case CMPBEP_ESSL_BI_DISTANCE: case CMPBEP_ESSL_BI_DOT: case CMPBEP_ESSL_BI_CROSS:
    case CMPBEP_ESSL_BI_NORMALIZE: case CMPBEP_ESSL_BI_FACEFORWARD: case CMPBEP_ESSL_BI_REFLECT:
    case CMPBEP_ESSL_BI_REFRACT: case CMPBEP_ESSL_BI_MATRIXCOMPMULT: case CMPBEP_ESSL_BI_ANY: case CMPBEP_ESSL_BI_ALL:
    case CMPBEP_ESSL_BI_PACKSNORM2X16: case CMPBEP_ESSL_BI_UNPACKSNORM2X16: case CMPBEP_ESSL_BI_PACKUNORM2X16:
    case CMPBEP_ESSL_BI_UNPACKUNORM2X16: case CMPBEP_ESSL_BI_PACKHALF2X16: case CMPBEP_ESSL_BI_UNPACKHALF2X16:
    case CMPBEP_ESSL_BI_PACKUNORM4X8: case CMPBEP_ESSL_BI_PACKSNORM4X8: case CMPBEP_ESSL_BI_UNPACKUNORM4X8:
    case CMPBEP_ESSL_BI_UNPACKSNORM4X8: case CMPBEP_ESSL_BI_OUTERPRODUCT: case CMPBEP_ESSL_BI_TRANSPOSE:
    case CMPBEP_ESSL_BI_DETERMINANT: case CMPBEP_ESSL_BI_INVERSE: case CMPBEP_ESSL_BI_BITFIELDEXTRACT:
    case CMPBEP_ESSL_BI_BITFIELDINSERT: case CMPBEP_ESSL_BI_BITFIELDREVERSE: case CMPBEP_ESSL_BI_BITCOUNT:
    case CMPBEP_ESSL_BI_FINDLSB: case CMPBEP_ESSL_BI_FINDMSB: case CMPBEP_ESSL_BI_LDEXP:
    case CMPBEP_ESSL_BI_RGB_2_YUV: case CMPBEP_ESSL_BI_YUV_2_RGB:
    case CMPBEP_ESSL_BI_PACKEDFMA2X16: case CMPBEP_ESSL_BI_PACKEDNARROW32TO16: case CMPBEP_ESSL_BI_PACKEDNARROW32TO8:
    case CMPBEP_ESSL_BI_PACKEDSUB2X16: case CMPBEP_ESSL_BI_PACKEDSWIZZLE2X16:
    case CMPBEP_ESSL_BI_PACKEDZEROEXTEND16TO32: case CMPBEP_ESSL_BI_PACKEDZEROEXTEND8TO32:
        return CMPBEP_ESSL_FOLD_WHOLE;
    default: return CMPBEP_ESSL_FOLD_NONE;
    }
}

// Last step of both folding functions. Types that are neither integer nor float, such as bool,
// pass through unchanged, so a 0 or 1 survives. With no type there is no width to apply and the
// word is returned as it is.
uint64_t cmpbep_essl_round_to_precision(uint64_t word, const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *t = component_type(type);
    if (!t)
        return word;
    if (t->kind == CMPBEP_ESSL_KIND_INT)
        return at_width(word, t->precision == CMPBEP_ESSL_PRECISION_MEDIUMP ? 16u : 32u, (int)t->is_unsigned);
    if (t->kind != CMPBEP_ESSL_KIND_FLOAT || t->precision == CMPBEP_ESSL_PRECISION_LOWP)
        return word;
    const uint32_t f32 = to_f32(word);
    // Half precision is reached through single, so the value is rounded twice, then widened back
    // exactly to keep the one-double-per-component form.
    if (t->precision == CMPBEP_ESSL_PRECISION_MEDIUMP)
        return cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32(cmpbep_emu_cvt_f32_to_f16(f32, CMPBEP_ROUND_NEAREST)));
    return cmpbep_emu_cvt_f32_to_f64(f32);
}

// Works on columns spaced four words apart whatever the size, so element (column c, row r) is `m[c
// * 4 + r]` and n can be at most 4. The result stays in double; rounding to a type is left to the
// caller. An empty matrix gives 1.0, the empty product.
uint64_t cmpbep_essl_const_determinant(const uint64_t *m, uint32_t n)
{
    if (n <= 1)
        return n ? m[0] : one_word;
    // The second column starts at word 4, so this is `m[0] * m[5] - m[4] * m[1]`. For columns (1,
    // 2) and (3, 4) it gives 1 * 4 - 3 * 2 = -2.
    if (n == 2)
        return fadd(fmul(m[0], m[5]), fmul(m[4], m[1]) ^ sign_bit);
    /* Expand along the first column: the minor drops column 0 and row i. */
    uint64_t sum = 0; /* +0.0 */
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t minor[16] = {};
        // The minor keeps the four-word column spacing, which the recursive call relies on. `k`
        // counts only the rows kept, closing the gap left by row i: dropping row 1 of 3 puts rows
        // 0 and 2 in slots 0 and 1.
        for (uint32_t c = 1; c < n; ++c)
            for (uint32_t r = 0, k = 0; r < n; ++r)
                if (r != i)
                    minor[(c - 1) * 4 + k++] = m[c * 4 + r];
        uint64_t term = fmul(m[i], cmpbep_essl_const_determinant(minor, n - 1));
        // Cofactor signs alternate down the column, so odd rows are subtracted by flipping the
        // sign of the term.
        if (i & 1u)
            term ^= sign_bit;
        sum = fadd(sum, term);
    }
    return sum;
}

// Computes one component. `flt` and `uns` come from the result type, not the operands, so a
// comparison, whose result is bool, cannot use them; that is why signed, unsigned and float
// comparisons have separate codes below. Cases may leave extra high bits in `r`, because the
// return narrows it.
uint64_t cmpbep_essl_fold_scalar_op(const cmpbep_essl_type *result, uint32_t op, uint64_t a, uint64_t b, uint64_t c,
                                    const cmpbep_essl_type *type_a, const cmpbep_essl_type *type_c, uint32_t hw_rev)
{
    const int flt = is_float(result);
    const int uns = is_unsigned(result);
    uint64_t r = 0;
    switch (op) {
    case CMPBEP_ESSL_OP_NOT: r = a == 0; break;
    case CMPBEP_ESSL_OP_NEGATE: r = flt ? a ^ sign_bit : (uint64_t)0 - a; break;
    case CMPBEP_ESSL_OP_PLUS: r = a; break;
    case CMPBEP_ESSL_OP_ADD: r = flt ? fadd(a, b) : a + b; break;
    case CMPBEP_ESSL_OP_SUB: r = flt ? fadd(a, b ^ sign_bit) : a - b; break;
    case CMPBEP_ESSL_OP_MUL: r = flt ? fmul(a, b) : a * b; break;
    case CMPBEP_ESSL_OP_DIV:
    case CMPBEP_ESSL_OP_MOD:
        if (flt && op == CMPBEP_ESSL_OP_DIV) {
            r = cmpbep_essl2ir_eval_builtin_scalar(result, op, a, b, c, type_a, type_c, hw_rev);
            break;
        }
        // Tested before any host division, which would trap on zero. An unsigned divisor is also
        // checked at its own width, since the division below uses the narrowed value. All ones
        // then narrows to -1 for a signed result and to the largest value for an unsigned one.
        if (b == 0 || (uns && at_width(b, int_width(result), 1) == 0)) {
            r = ~(uint64_t)0; /* all ones at the result's width */
            break;
        }
        if (uns) {
            const uint64_t x = at_width(a, int_width(result), 1), y = at_width(b, int_width(result), 1);
            r = op == CMPBEP_ESSL_OP_DIV ? x / y : x % y;
        } else {
            const int64_t x = (int64_t)a, y = (int64_t)b;
            // The most negative 32-bit value divided by -1 becomes 2^31 here, and the final
            // narrowing turns it back into -2^31. The remainder is 0 for any dividend.
            if (y == -1) /* INT64_MIN / -1 would trap; the word wraps like the GPU's */
                r = op == CMPBEP_ESSL_OP_DIV ? (uint64_t)0 - a : 0;
            else
                r = (uint64_t)(op == CMPBEP_ESSL_OP_DIV ? x / y : x % y);
        }
        break;
    case 23: r = a == b; break;
    case 24: r = a != b; break;
    // The next four compare words as signed and the four after them as unsigned. Both depend on
    // operands having been extended to 64 bits according to their own signedness.
    case 25: r = (int64_t)a < (int64_t)b; break;
    case 26: r = (int64_t)a <= (int64_t)b; break;
    case 27: r = (int64_t)a >= (int64_t)b; break;
    case 28: r = (int64_t)a > (int64_t)b; break;
    case 29: r = a < b; break;
    case 30: r = a <= b; break;
    case 31: r = a >= b; break;
    case 32: r = a > b; break;
    case 33: r = cmpbep_emu_flt_f64(a, b); break;
    case 34: r = cmpbep_emu_fle_f64(a, b); break;
    case 35: r = cmpbep_emu_feq_f64(a, b); break;
    // Written as a negated equality, so a comparison with a NaN is true here, unlike the other
    // float comparisons.
    case 36: r = !cmpbep_emu_feq_f64(a, b); break;
    // Greater-or-equal is built from a negated less-than, which would be true for a NaN; the two
    // NaN tests keep it false. The next case does the same for greater-than.
    case 37: r = !is_nan(a) && !is_nan(b) && !cmpbep_emu_flt_f64(a, b); break;
    case 38: r = !is_nan(a) && !is_nan(b) && !cmpbep_emu_fle_f64(a, b); break;
    case CMPBEP_ESSL_OP_AND: r = (a != 0) && (b != 0); break;
    case CMPBEP_ESSL_OP_OR: r = (a != 0) || (b != 0); break;
    case CMPBEP_ESSL_OP_XOR: r = (a != 0) != (b != 0); break;
    case CMPBEP_ESSL_OP_BIT_AND: r = a & b; break;
    case CMPBEP_ESSL_OP_BIT_OR: r = a | b; break;
    case CMPBEP_ESSL_OP_BIT_XOR: r = a ^ b; break;
    case CMPBEP_ESSL_OP_BIT_NOT: r = ~a; break;
    case CMPBEP_ESSL_OP_SHL:
    case CMPBEP_ESSL_OP_SHR: {
        const uint32_t width = int_width(result);
        // The count wraps at the operand's width, so a 32-bit shift by 33 shifts by 1 and a shift
        // by -1 shifts by 31. This also keeps the host shift in its defined range.
        const uint32_t count = (uint32_t)b % width;
        if (op == CMPBEP_ESSL_OP_SHL)
            r = a << count;
        else if (uns)
            r = at_width(a, width, 1) >> count;
        else
            r = (uint64_t)((int64_t)at_width(a, width, 0) >> count);
        break;
    }
    case CMPBEP_ESSL_BI_RADIANS: r = fmul(a, from_host(0.017453292519943295)); break;
    case CMPBEP_ESSL_BI_DEGREES: r = fmul(a, from_host(57.29577951308232)); break;
    case CMPBEP_ESSL_BI_SIN: case CMPBEP_ESSL_BI_COS: case CMPBEP_ESSL_BI_TAN: case CMPBEP_ESSL_BI_ASIN:
    case CMPBEP_ESSL_BI_ACOS: case CMPBEP_ESSL_BI_ATAN: case CMPBEP_ESSL_BI_ATAN2: case CMPBEP_ESSL_BI_POW:
    case CMPBEP_ESSL_BI_EXP: case CMPBEP_ESSL_BI_LOG: case CMPBEP_ESSL_BI_EXP2: case CMPBEP_ESSL_BI_LOG2:
    case CMPBEP_ESSL_BI_SQRT: case CMPBEP_ESSL_BI_INVERSESQRT: case CMPBEP_ESSL_BI_MOD: case CMPBEP_ESSL_BI_SINH:
    case CMPBEP_ESSL_BI_COSH: case CMPBEP_ESSL_BI_TANH: case CMPBEP_ESSL_BI_ASINH: case CMPBEP_ESSL_BI_ACOSH:
    case CMPBEP_ESSL_BI_ATANH:
        r = cmpbep_essl2ir_eval_builtin_scalar(result, op, a, b, c, type_a, type_c, hw_rev);
        break;
    case CMPBEP_ESSL_BI_ABS_INT: r = (int64_t)a < 0 ? (uint64_t)0 - a : a; break;
    case CMPBEP_ESSL_BI_ABS: r = flt ? a & ~sign_bit : ((int64_t)a < 0 ? (uint64_t)0 - a : a); break;
    case CMPBEP_ESSL_BI_SIGN:
        // A zero of either sign gives +0.0, and so does a NaN, because it is neither below nor
        // above zero.
        if (flt)
            r = cmpbep_emu_flt_f64(a, 0) ? minus_one_word : cmpbep_emu_flt_f64(0, a) ? one_word : 0;
        else
            r = (int64_t)a < 0 ? ~(uint64_t)0 : a != 0;
        break;
    case CMPBEP_ESSL_BI_FLOOR: r = cmpbep_emu_round_f64(a, CMPBEP_ROUND_DOWN); break;
    case CMPBEP_ESSL_BI_CEIL: r = cmpbep_emu_round_f64(a, CMPBEP_ROUND_UP); break;
    case CMPBEP_ESSL_BI_TRUNC: r = cmpbep_emu_round_f64(a, CMPBEP_ROUND_ZERO); break;
    case CMPBEP_ESSL_BI_ROUND: r = cmpbep_emu_round_f64(a, CMPBEP_ROUND_AWAY); break;
    case CMPBEP_ESSL_BI_ROUNDEVEN: r = cmpbep_emu_round_f64(a, CMPBEP_ROUND_NEAREST); break;
    case CMPBEP_ESSL_BI_FRACT:
        // Infinity is singled out because subtracting its floor would be infinity minus infinity,
        // a NaN. Otherwise the result is a minus its floor: -0.25 has floor -1 and gives 0.75.
        r = (a & ~sign_bit) == 0x7ff0000000000000ull ? 0
                                                      : fadd(a, cmpbep_emu_round_f64(a, CMPBEP_ROUND_DOWN) ^ sign_bit);
        break;
    case CMPBEP_ESSL_BI_MIN:
    case CMPBEP_ESSL_BI_MAX: {
        const int min = op == CMPBEP_ESSL_BI_MIN;
        if (flt) {
            r = min ? cmpbep_emu_fmin_f64(a, b) : cmpbep_emu_fmax_f64(a, b);
            break;
        }
        const uint32_t width = int_width(result);
        const uint64_t x = at_width(a, width, uns), y = at_width(b, width, uns);
        const int less = uns ? x < y : (int64_t)x < (int64_t)y;
        // One test serves both operations: the minimum takes x when x is less, the maximum takes x
        // when it is not. With x = 3 and y = 5, less is 1, so min gives 3 and max gives 5.
        r = less == min ? x : y;
        break;
    }
    case CMPBEP_ESSL_BI_CLAMP:
        if (flt) {
            // The low bound is tested first, and a NaN in `a` passes both tests and is returned.
            r = cmpbep_emu_flt_f64(a, b) ? b : cmpbep_emu_flt_f64(c, a) ? c : a;
        } else {
            const uint32_t width = int_width(result);
            const uint64_t x = at_width(a, width, uns), lo = at_width(b, width, uns), hi = at_width(c, width, uns);
            const int below = uns ? x < lo : (int64_t)x < (int64_t)lo;
            const int above = uns ? x > hi : (int64_t)x > (int64_t)hi;
            r = below ? lo : above ? hi : x;
        }
        break;
    case CMPBEP_ESSL_BI_MIX:
        // A bool third operand selects rather than blends, so the component not chosen has no
        // effect, even if it is a NaN. The blend weighs a by 1 - c and b by c: 2 and 6 at 0.25
        // give 1.5 + 1.5 = 3.
        if (type_c && component_type(type_c)->kind == CMPBEP_ESSL_KIND_BOOL)
            r = c ? b : a;
        else
            r = from_host((1.0 - to_host(c)) * to_host(a) + to_host(b) * to_host(c));
        break;
    // `a` is the edge and `b` the value, so a value equal to the edge gives 1.0.
    case CMPBEP_ESSL_BI_STEP: r = cmpbep_emu_flt_f64(b, a) ? 0 : one_word; break;
    case CMPBEP_ESSL_BI_SMOOTHSTEP: {
        // `a` and `b` are the edges and `c` the value. Edges 0 and 4 with value 1 give t = 0.25
        // and 0.0625 * 2.5 = 0.15625. Testing t against 0 and 1 before the cubic holds values
        // outside the edges at the end points.
        const double t = (to_host(c) - to_host(a)) / (to_host(b) - to_host(a));
        r = from_host(t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t * t * (3.0 - 2.0 * t));
        break;
    }
    case CMPBEP_ESSL_BI_ISNAN: r = is_nan(a); break;
    case CMPBEP_ESSL_BI_ISINF: r = (a & ~sign_bit) == 0x7ff0000000000000ull; break;
    case CMPBEP_ESSL_BI_FLOATBITSTOINT: r = (uint64_t)(int64_t)(int32_t)to_f32(a); break;
    case CMPBEP_ESSL_BI_FLOATBITSTOUINT: r = to_f32(a); break;
    case CMPBEP_ESSL_BI_INTBITSTOFLOAT:
    case CMPBEP_ESSL_BI_UINTBITSTOFLOAT: r = cmpbep_emu_cvt_f32_to_f64((uint32_t)a); break;
    // A constant has the same value at neighbouring pixels, so its derivatives are zero.
    case CMPBEP_ESSL_BI_DFDX: case CMPBEP_ESSL_BI_DFDY: case CMPBEP_ESSL_BI_FWIDTH: r = 0; break;
    default: r = 0; break;
    }
    return cmpbep_essl_round_to_precision(r, result);
}

// Folds operations that need several components at once, returning 1 on success and 0 if the
// operation has no case or the evaluator declines it. `n` bounds the loops over operands, while
// `count` comes from the result type; they differ when packing or unpacking. `out` must not
// overlap the operands, since several cases write one element and then read the same input again.
int cmpbep_essl_fold_vector_op(const cmpbep_essl_type *result, uint32_t op, uint64_t *out, uint32_t n,
                               const uint64_t *x, const uint64_t *y, const uint64_t *z, const uint64_t *w,
                               const cmpbep_essl_type *type_x, const cmpbep_essl_type *type_y, uint32_t hw_rev)
{
    const uint32_t count = cmpbep_essl_type_component_count(result);
    switch (op) {
    case CMPBEP_ESSL_OP_MUL: case CMPBEP_ESSL_BI_LENGTH: case CMPBEP_ESSL_BI_DISTANCE: case CMPBEP_ESSL_BI_DOT:
    case CMPBEP_ESSL_BI_CROSS: case CMPBEP_ESSL_BI_NORMALIZE: case CMPBEP_ESSL_BI_FACEFORWARD:
    case CMPBEP_ESSL_BI_REFLECT: case CMPBEP_ESSL_BI_REFRACT: case CMPBEP_ESSL_BI_MATRIXCOMPMULT:
    case CMPBEP_ESSL_BI_OUTERPRODUCT: case CMPBEP_ESSL_BI_TRANSPOSE: case CMPBEP_ESSL_BI_DETERMINANT:
    case CMPBEP_ESSL_BI_INVERSE: {
        const uint64_t *operands[4] = {x, y, z, w};
        const cmpbep_essl_type *types[2] = {type_x, type_y};
        if (!cmpbep_essl2ir_eval_builtin_vector(result, op, out, n, operands, types, hw_rev))
            return 0;
        break;
    }
    // These compare raw words, which suits integers and bools; the next group uses float equality,
    // where -0.0 equals 0.0 and a NaN equals nothing, itself included. Both return directly, as a
    // 0 or 1 needs no rounding.
    case 39: case 42: {
        int differ = 0;
        for (uint32_t i = 0; i < n; ++i)
            differ |= x[i] != y[i];
        out[0] = op == 39 ? differ : !differ;
        return 1;
    }
    case 40: case 41: case 43: case 44: {
        int equal = 1;
        for (uint32_t i = 0; i < n; ++i)
            equal &= cmpbep_emu_feq_f64(x[i], y[i]) != 0;
        out[0] = op == 41 || op == 43 ? equal : !equal;
        return 1;
    }
    case 47: case 48: {
        // The innermost kind of the first operand decides between word and float equality for the
        // whole run, so both operands must share one component kind. With no components they count
        // as equal.
        const uint32_t kind = cmpbep_essl_type_innermost_kind(type_x);
        const int words = kind == CMPBEP_ESSL_KIND_INT || kind == CMPBEP_ESSL_KIND_BOOL;
        int equal = 1;
        for (uint32_t i = 0; i < n; ++i)
            equal &= words ? x[i] == y[i] : cmpbep_emu_feq_f64(x[i], y[i]) != 0;
        out[0] = op == 47 ? equal : !equal;
        return 1;
    }
    case CMPBEP_ESSL_BI_ANY:
    case CMPBEP_ESSL_BI_ALL: {
        const int any = op == CMPBEP_ESSL_BI_ANY;
        // Starts from the value that leaves the operation unchanged, so with no components any is
        // 0 and all is 1.
        int r = !any;
        for (uint32_t i = 0; i < n; ++i) {
            const int t = cmpbep_essl_constant_is_nonzero(type_x, x[i]);
            r = any ? r || t : r && t;
        }
        out[0] = r;
        return 1;
    }
    case CMPBEP_ESSL_BI_PACKSNORM2X16:
    case CMPBEP_ESSL_BI_PACKUNORM2X16: {
        const int snorm = op == CMPBEP_ESSL_BI_PACKSNORM2X16;
        uint64_t v = 0;
        for (uint32_t i = 0; i < 2; ++i) {
            const uint64_t a = clamp_word(x[i], snorm ? minus_one_word : 0, one_word);
            const int64_t q = pack_norm(a, from_host(snorm ? 32767.0 : 65535.0));
            // Masking keeps a negative field's sign bits out of its neighbour. Components 1.0 and
            // -1.0 in signed form become 0x7fff and -32767, or 0x8001, giving 0x80017fff with the
            // first in the low half.
            v |= (uint64_t)((uint32_t)q & 0xffffu) << (16 * i);
        }
        out[0] = v;
        break;
    }
    case CMPBEP_ESSL_BI_UNPACKSNORM2X16:
    case CMPBEP_ESSL_BI_UNPACKUNORM2X16: {
        const int snorm = op == CMPBEP_ESSL_BI_UNPACKSNORM2X16;
        const uint32_t reciprocal = to_f32(from_host(snorm ? 1.0 / 32767.0 : 1.0 / 65535.0));
        for (uint32_t i = 0; i < 2; ++i) {
            const uint32_t half = (uint32_t)(x[0] >> (16 * i)) & 0xffffu;
            // The cast to a 16-bit signed type restores the sign lost by the mask: 0x8001 becomes
            // -32767 rather than 32769.
            out[i] = unpack_norm(snorm ? (int32_t)(int16_t)half : (int32_t)half, reciprocal, snorm);
        }
        break;
    }
    case CMPBEP_ESSL_BI_PACKHALF2X16:
        out[0] = cmpbep_emu_cvt_f32_to_f16(to_f32(x[0]), CMPBEP_ROUND_NEAREST) |
                 (uint64_t)cmpbep_emu_cvt_f32_to_f16(to_f32(x[1]), CMPBEP_ROUND_NEAREST) << 16;
        break;
    case CMPBEP_ESSL_BI_UNPACKHALF2X16:
        for (uint32_t i = 0; i < 2; ++i)
            out[i] = cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32((uint32_t)(x[0] >> (16 * i)) & 0xffffu));
        break;
    case CMPBEP_ESSL_BI_PACKUNORM4X8:
    case CMPBEP_ESSL_BI_PACKSNORM4X8: {
        const int snorm = op == CMPBEP_ESSL_BI_PACKSNORM4X8;
        uint64_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint64_t a = clamp_word(x[i], snorm ? minus_one_word : 0, one_word);
            const int64_t q = pack_norm(a, from_host(snorm ? 127.0 : 255.0));
            v |= (uint64_t)((uint32_t)q & 0xffu) << (8 * i);
        }
        out[0] = v;
        break;
    }
    case CMPBEP_ESSL_BI_UNPACKUNORM4X8:
    case CMPBEP_ESSL_BI_UNPACKSNORM4X8: {
        const int snorm = op == CMPBEP_ESSL_BI_UNPACKSNORM4X8;
        const uint32_t reciprocal = to_f32(from_host(snorm ? 1.0 / 127.0 : 1.0 / 255.0));
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t byte = (uint32_t)(x[0] >> (8 * i)) & 0xffu;
            out[i] = unpack_norm(snorm ? (int32_t)(int8_t)byte : (int32_t)byte, reciprocal, snorm);
        }
        break;
    }
    case CMPBEP_ESSL_BI_BITFIELDEXTRACT: {
        const uint32_t offset = (uint32_t)y[0], bits = (uint32_t)z[0];
        for (uint32_t i = 0; i < n; ++i) {
            // `bits` is tested before it is subtracted, so `32 - bits` cannot wrap, and negative
            // arguments, read as large unsigned values, are rejected as well. Zero bits must stop
            // here because the shift by `32 - bits` below would be a shift by 32, which is
            // undefined.
            if (bits == 0 || bits > 32 || offset > 32 - bits) {
                out[i] = 0; /* an undefined field reads as nothing */
                continue;
            }
            // The field is pushed against the top bit, then brought down, so the second shift does
            // the sign or zero extension. For 0xabcd, offset 4 and 8 bits, the first shift gives
            // 0xbcd00000; the second gives 0xbc unsigned or -68 signed.
            const uint32_t shifted = (uint32_t)x[i] << (32 - offset - bits);
            out[i] = is_unsigned(type_x) ? (uint64_t)(shifted >> (32 - bits))
                                         : (uint64_t)(int64_t)((int32_t)shifted >> (32 - bits));
        }
        break;
    }
    case CMPBEP_ESSL_BI_BITFIELDINSERT: {
        const uint32_t offset = (uint32_t)z[0], bits = (uint32_t)w[0];
        for (uint32_t i = 0; i < n; ++i) {
            if (bits > 32 || offset > 32 - bits) {
                out[i] = x[i];
                continue;
            }
            // A full-width field has its own mask; a zero-width one gives mask 0 and leaves x
            // alone. For x = 0xffff, y = 5, offset 4 and 4 bits, the field is 0xf0 and the result
            // 0xff5f.
            const uint64_t mask = bits == 32 ? 0xffffffffull : ((uint64_t)1 << bits) - 1;
            const uint64_t field = (mask << offset) & 0xffffffffull;
            out[i] = (((y[i] & mask) << offset) & field) | (x[i] & ~field);
        }
        break;
    }
    case CMPBEP_ESSL_BI_BITFIELDREVERSE:
        for (uint32_t i = 0; i < n; ++i)
            out[i] = bit_reverse((uint32_t)x[i]);
        break;
    case CMPBEP_ESSL_BI_BITCOUNT:
        for (uint32_t i = 0; i < n; ++i)
            out[i] = pop_count((uint32_t)x[i]);
        break;
    case CMPBEP_ESSL_BI_FINDLSB:
        for (uint32_t i = 0; i < n; ++i)
            out[i] = (uint64_t)find_lsb((uint32_t)x[i]);
        break;
    case CMPBEP_ESSL_BI_FINDMSB:
        for (uint32_t i = 0; i < n; ++i)
            out[i] = (uint64_t)find_msb((uint32_t)x[i], !is_unsigned(type_x));
        break;
    case CMPBEP_ESSL_BI_LDEXP:
        for (uint32_t i = 0; i < n; ++i)
            out[i] = ldexp_word(x[i], (int64_t)y[i]);
        break;
    case CMPBEP_ESSL_BI_RGB_2_YUV:
    case CMPBEP_ESSL_BI_YUV_2_RGB: {
        /* The colour standard's 3 x 4 block for 8-bit components: products
         * of single-precision operands rounded to single, summed in double. */
        double c[12];
        // Fills three rows of four: three factors for the input components and a constant, which
        // the loop adds without a multiplication.
        cmpbep_yuv_to_rgb_coefficients(c, (uint32_t)y[0], op == CMPBEP_ESSL_BI_RGB_2_YUV, 8);
        for (uint32_t r = 0; r < 3; ++r) {
            uint64_t sum = 0;
            for (uint32_t i = 0; i < 4; ++i) {
                const uint32_t coefficient = to_f32(from_host(c[4 * r + i]));
                const uint64_t term =
                    i < 3 ? cmpbep_emu_cvt_f32_to_f64(to_f32(cmpbep_emu_fmul_f32_wide(to_f32(x[i]), coefficient, 0)))
                          : cmpbep_emu_cvt_f32_to_f64(coefficient);
                sum = i ? fadd(sum, term) : term;
            }
            out[r] = sum;
        }
        break;
    }
    /* Packed arithmetic: two 16-bit lanes (or bytes) in each 32-bit word. */
    case CMPBEP_ESSL_BI_PACKEDFMA2X16:
    case CMPBEP_ESSL_BI_PACKEDSUB2X16:
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t v = 0;
            for (uint32_t lane = 0; lane < 2; ++lane) {
                const uint32_t a = (uint32_t)(x[i] >> (16 * lane)) & 0xffffu;
                const uint32_t b = (uint32_t)(y[i] >> (16 * lane)) & 0xffffu;
                const uint32_t r = op == CMPBEP_ESSL_BI_PACKEDSUB2X16
                                       ? a - b
                                       : ((uint32_t)(z[i] >> (16 * lane)) & 0xffffu) + a * b;
                // Each lane is cut to 16 bits, so a carry or borrow cannot reach the other: 0 - 1
                // gives 0xffff in its own lane. The largest product plus addend, 0xffff0000, still
                // fits the 32-bit `r`.
                v |= (uint64_t)(r & 0xffffu) << (16 * lane);
            }
            out[i] = v;
        }
        break;
    case CMPBEP_ESSL_BI_PACKEDSWIZZLE2X16: {
        // A selector with a single component, or one without a type, is shared by every word;
        // otherwise each word has its own.
        const int per_component = type_y && cmpbep_essl_type_component_count(type_y) > 1;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t lo = x[i] & 0xffffu, hi = (x[i] >> 16) & 0xffffu;
            const uint64_t sel = y[per_component ? i : 0];
            // The selector's low four bits choose the source of the low lane and the next four
            // that of the high lane, nonzero meaning the upper half. For 0x22221111, selector 0x01
            // gives 0x11112222.
            out[i] = ((sel & 0xfu) ? hi : lo) | (((sel & 0xf0u) ? hi : lo) << 16);
        }
        break;
    }
    case CMPBEP_ESSL_BI_PACKEDNARROW32TO16:
        // Takes components in pairs, the first into the low half, and ignores an unpaired last
        // one.
        for (uint32_t j = 0; 2 * j + 1 < n; ++j)
            out[j] = (x[2 * j] & 0xffffu) | ((x[2 * j + 1] & 0xffffu) << 16);
        break;
    case CMPBEP_ESSL_BI_PACKEDNARROW32TO8: {
        uint64_t v = 0;
        // With fewer than four components, the remaining bytes stay zero.
        for (uint32_t i = 0; i < 4 && i < n; ++i)
            v |= (x[i] & 0xffu) << (8 * i);
        out[0] = v;
        break;
    }
    case CMPBEP_ESSL_BI_PACKEDZEROEXTEND16TO32:
        // Bounded by the result as well as the operand, so a short result type is not written past
        // its end.
        for (uint32_t i = 0; 2 * i + 1 < count && i < n; ++i) {
            out[2 * i] = x[i] & 0xffffu;
            out[2 * i + 1] = (x[i] >> 16) & 0xffffu;
        }
        break;
    case CMPBEP_ESSL_BI_PACKEDZEROEXTEND8TO32:
        for (uint32_t i = 0; i < 4 && i < count; ++i)
            out[i] = (x[0] >> (8 * i)) & 0xffu;
        break;
    default: return 0;
    }
    // Covers the result's components, not the operand's, so `out` needs room for `count` words. It
    // also gives signed results their sign extension, for instance when a reversed word has its
    // top bit set.
    for (uint32_t i = 0; i < count; ++i)
        out[i] = cmpbep_essl_round_to_precision(out[i], result);
    return 1;
}
