/* The compile-time evaluator of float built-ins on constant components:
 * the values the GPU computes at run time, through the arithmetic models,
 * the GPU's math sequences and the table-function unit. The geometric
 * built-ins and the matrix products keep their host-double steps where
 * the GPU's sequences are not modelled (see each). */
#include <math.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/cfold/zuno_cfold.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Computes constant results as bit patterns: operands and results are doubles held in uint64_t,
// and many emulated steps narrow to single precision on the way. The scalar entry dispatches on
// the op for one component; the vector entry takes the ops that need whole vectors or matrices and
// derives their shapes from the operand types. Both build on small wrappers that fix rounding to
// nearest, and on single table lanes for roots, powers and hyperbolics. Matrices are stored column
// by column. No state is kept between calls.
double d(uint64_t bits)
{
    return cmpbep_bits_to_double(bits);
}
uint64_t w(double v)
{
    return cmpbep_double_bits(v);
}

/* Rows and columns of an operand: a vector is one column, a scalar 1 x 1. */
void shape(const cmpbep_essl_type *type, uint32_t *rows, uint32_t *columns)
{
    // A matrix type keeps its column type in element and its column count in count: three columns
    // of two-component vectors give 2 rows and 3 columns. A null type or a vector_size of 0 ends
    // as 1 x 1.
    if (type && type->kind == CMPBEP_ESSL_KIND_MATRIX && type->element) {
        *rows = type->element->vector_size;
        *columns = type->count;
    } else {
        *rows = type && type->vector_size ? type->vector_size : 1;
        *columns = 1;
    }
}
int is_matrix(const cmpbep_essl_type *type)
{
    return type && type->kind == CMPBEP_ESSL_KIND_MATRIX;
}

// Sums in host double, for the steps that stay outside the models; emulated_dot is the counterpart
// through the models, and the two can differ in the last bits.
double dot(const uint64_t *x, const uint64_t *y, uint32_t n)
{
    double s = 0.0;
    for (uint32_t i = 0; i < n; ++i)
        s += d(x[i]) * d(y[i]);
    return s;
}

// Flipping this bit negates a double held as bits, so a - b is written fadd(a, b ^ sign_bit).
constexpr uint64_t sign_bit = 0x8000000000000000ull;

/* The models' double operations, to nearest even. */
uint64_t fmul(uint64_t a, uint64_t b, uint64_t default_nan = 0)
{
    return cmpbep_emu_fmul_f64(a, b, CMPBEP_ROUND_NEAREST, default_nan);
}
uint64_t fadd(uint64_t a, uint64_t b)
{
    return cmpbep_emu_fadd_f64(a, b, CMPBEP_ROUND_NEAREST, 0);
}
uint32_t f32(uint64_t a)
{
    return cmpbep_emu_cvt_f64_to_f32(a, CMPBEP_ROUND_NEAREST);
}
uint64_t f64(uint32_t a)
{
    return cmpbep_emu_cvt_f32_to_f64(a);
}
/* A single-precision constant widened. */
uint64_t k32(uint32_t bits)
{
    return f64(bits);
}

/* One lane of a table function (mode 3) on a single-precision input. */
uint32_t table(int32_t code, uint32_t x)
{
    // Lane 0 alone carries the input; the other lanes are zero and their results are dropped.
    const uint32_t a[4] = {x, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    uint32_t out[4] = {};
    cmpbep_emu_lut_eval(code, a, b, out, CMPBEP_ROUND_NEAREST);
    return out[0];
}
constexpr int32_t table_log2 = 16, table_exp2 = 21, table_pow_first = 23, table_pow_second = 32, table_sqrt = 30;

/* Emulated sum of products from `start`. */
uint64_t emulated_dot(const uint64_t *x, const uint64_t *y, uint32_t n, uint64_t start = 0)
{
    // Each product and each sum is rounded, so the left-to-right order is part of the result.
    uint64_t s = start;
    for (uint32_t i = 0; i < n; ++i)
        s = fadd(s, fmul(x[i], y[i]));
    return s;
}

/* The value rounded through the format of a float precision (mediump:
 * half, highp: single; others unchanged). */
uint64_t round_to(uint64_t v, uint32_t precision)
{
    // Goes from double straight to half, so the value is rounded once; widening back is exact. One
    // third becomes 0.333251953125 here and about 0.33333334 on the highp path.
    if (precision == CMPBEP_ESSL_PRECISION_MEDIUMP)
        return f64(cmpbep_emu_cvt_f16_to_f32(cmpbep_emu_cvt_f64_to_f16(v, CMPBEP_ROUND_NEAREST)));
    if (precision == CMPBEP_ESSL_PRECISION_HIGHP)
        return f64(f32(v));
    return v;
}

// Chains two table functions: the first turns base and exponent into a four-word record, the
// second turns that record, with two of its words multiplied together, into the power.
uint64_t gpu_pow(uint64_t a, uint64_t b)
{
    uint32_t x = f32(a);
    // A negative base becomes +0 before the lookup, so pow(-2, y) gives the same bits as pow(0,
    // y).
    if (cmpbep_emu_flt_f32(x, 0))
        x = 0;
    const uint32_t in1[4] = {x, 0, 0, 0}, in2[4] = {f32(b), 0, 0, 0};
    uint32_t rec[4] = {}, out[4] = {};
    cmpbep_emu_lut_eval(table_pow_first, in1, in2, rec, CMPBEP_ROUND_NEAREST);
    // The cast comes before the multiplication to keep all 64 bits of the integer product; its low
    // word goes in as lane 0 and its high word as lane 1.
    const uint64_t product = (uint64_t)rec[3] * rec[2];
    const uint32_t in3[4] = {rec[0], rec[1], 0, 0}, in4[4] = {(uint32_t)product, (uint32_t)(product >> 32), 0, 0};
    cmpbep_emu_lut_eval(table_pow_second, in3, in4, out, CMPBEP_ROUND_NEAREST);
    return f64(out[0]);
}

// Computes a - b * floor(a / b) with a rounded reciprocal in place of the division, so the floor
// can differ from the exact one near whole quotients. For a = -1 and b = 4 the reciprocal is 0.25,
// the quotient -0.25, its floor -1 and the result -1 + 4 = 3.
uint64_t gpu_mod(uint64_t a, uint64_t b, const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *t = type && type->kind == CMPBEP_ESSL_KIND_MATRIX ? type->element : type;
    const uint32_t p = t ? t->precision : 0;
    const uint64_t r = round_to(w(1.0 / d(b)), p);
    const uint64_t q = round_to(fmul(a, r), p);
    const uint64_t f = cmpbep_emu_round_f64(q, CMPBEP_ROUND_DOWN);
    return fadd(a, fmul(b, f) ^ sign_bit);
}

// Single-precision bit patterns, widened by k32 at each use, so the double operations see the
// constants with single-precision rounding.
constexpr uint32_t log2_e = 0x3FB8AA3Bu, ln_2 = 0x3F317218u, one = 0x3F800000u, half = 0x3F000000u,
                   tiny = 0x33D6BF95u;

/* e^a and e^-a through the exponential table. */
void exponentials(uint64_t a, uint64_t *plus, uint64_t *minus)
{
    *plus = f64(table(table_exp2, f32(fmul(k32(log2_e), a))));
    *minus = f64(table(table_exp2, f32(fmul(k32(log2_e), a ^ sign_bit))));
}

// Combines the exponential, logarithm and root tables, which work in single precision, with double
// operations between them. An op outside the five named cases is computed as atanh, so callers
// must pass hyperbolic ops.
uint64_t gpu_hyperbolic(uint32_t op, uint64_t a)
{
    switch (op) {
    case CMPBEP_ESSL_BI_SINH:
    case CMPBEP_ESSL_BI_COSH:
    case CMPBEP_ESSL_BI_TANH: {
        uint64_t ep, em;
        exponentials(a, &ep, &em);
        if (op == CMPBEP_ESSL_BI_SINH)
            return fmul(fadd(ep, em ^ sign_bit), k32(half));
        if (op == CMPBEP_ESSL_BI_COSH)
            return fmul(fadd(ep, em), k32(half));
        return fmul(fadd(ep, em ^ sign_bit), cmpbep_emu_frcp_f64(fadd(ep, em)));
    }
    case CMPBEP_ESSL_BI_ASINH:
    case CMPBEP_ESSL_BI_ACOSH: {
        const int acosh = op == CMPBEP_ESSL_BI_ACOSH;
        // acosh starts at 1; raising smaller inputs keeps a * a - 1 from going negative under the
        // root, so 0.5 is evaluated as 1.
        if (acosh && cmpbep_emu_flt_f64(a, k32(one)))
            a = k32(one);
        // The logarithm form ln(a + sqrt(a * a + 1)) for asinh, with - 1 under the root for acosh.
        const uint64_t s = f64(table(table_sqrt, f32(fadd(fmul(a, a), acosh ? k32(one) ^ sign_bit : k32(one)))));
        const uint32_t l = table(table_log2, f32(fadd(a, s)));
        return f64(f32(fmul(k32(ln_2), f64(l))));
    }
    default: { /* atanh: 1 stays (its reciprocal is +inf), -1 moves inside */
        if (cmpbep_emu_flt_f64(k32(one), a))
            a = fadd(k32(one), k32(tiny) ^ sign_bit);
        if (!cmpbep_emu_flt_f64(k32(one) ^ sign_bit, a))
            a = fadd(k32(one) ^ sign_bit, k32(tiny));
        // atanh(a) is half of ln((1 + a) / (1 - a)). For a = 0.5 the quotient is 3, its log2 about
        // 1.585, and scaling by ln 2 and one half gives about 0.549.
        const uint32_t q = f32(fmul(fadd(k32(one), a), cmpbep_emu_frcp_f64(fadd(k32(one), a ^ sign_bit))));
        return fmul(fmul(k32(ln_2), f64(table(table_log2, q))), k32(half));
    }
    }
}

/* sqrt through the table unit, as the GPU takes it. */
uint64_t table_root(uint64_t v)
{
    return f64(table(table_sqrt, f32(v)));
}

} // namespace

// Evaluates one component; type_a matters for mod alone. An op without a case returns 0, which is
// also the pattern of +0.0, so the return value cannot tell the two apart.
uint64_t cmpbep_essl2ir_eval_builtin_scalar(const cmpbep_essl_type *result, uint32_t op, uint64_t a, uint64_t b,
                                            uint64_t c, const cmpbep_essl_type *type_a,
                                            const cmpbep_essl_type *type_c, uint32_t hw_rev)
{
    (void)result, (void)c, (void)type_c;
    /* The single-precision sequences the GPU runs; the table-driven
     * second-generation instructions change the fast forms. */
    const uint32_t x = f32(a), y = f32(b);
    // The revision acts through this flag alone; cases that do not use it, such as sqrt and pow,
    // give the same bits for each revision.
    const int table2 = cmpbe_hw_has_feature(hw_rev, 48) != 0;
    switch (op) {
    // The divisor is narrowed to single for its reciprocal, but the dividend keeps its double
    // value and the product is returned as a double.
    case CMPBEP_ESSL_OP_DIV: return fmul(a, f64(cfold_kestrin_recip_fast_f32(y, table2)));
    case CMPBEP_ESSL_BI_SIN: return f64(cmpbep_emu_sin_f32(x, 1));
    case CMPBEP_ESSL_BI_COS: return f64(cmpbep_emu_cos_f32(x, 1));
    case CMPBEP_ESSL_BI_TAN:
        return fmul(f64(cmpbep_emu_sin_f32(x, 1)), f64(cfold_kestrin_recip_fast_f32(cmpbep_emu_cos_f32(x, 1), table2)));
    case CMPBEP_ESSL_BI_ASIN: return f64(cmpbep_emu_asin_f32(x));
    case CMPBEP_ESSL_BI_ACOS: return f64(cmpbep_emu_acos_f32(x));
    case CMPBEP_ESSL_BI_ATAN: return f64(cmpbep_emu_atan_f32(x));
    case CMPBEP_ESSL_BI_ATAN2: return f64(cmpbep_emu_atan2_f32(x, y));
    case CMPBEP_ESSL_BI_POW: return gpu_pow(a, b);
    /* exp, log, exp2 and log2 are the "fast" intrinsics' sequences. */
    case CMPBEP_ESSL_BI_EXP: return f64(table2 ? cfold_exp_fast_table2_f32(x) : cfold_exp_fast_f32(x));
    case CMPBEP_ESSL_BI_LOG: return f64(table2 ? cfold_log_fast_table2_f32(x) : cfold_log_fast_f32(x));
    case CMPBEP_ESSL_BI_EXP2: return f64(cfold_kestrin_exp2_fast_f32(x, table2));
    case CMPBEP_ESSL_BI_LOG2: return f64(cfold_kestrin_log2_fast_f32(x, table2));
    case CMPBEP_ESSL_BI_SQRT: return f64(cmpbep_emu_sqrt_f32(x));
    case CMPBEP_ESSL_BI_INVERSESQRT: return f64(cfold_kestrin_rsqrt_fast_f32(x, table2));
    case CMPBEP_ESSL_BI_MOD: return gpu_mod(a, b, type_a);
    case CMPBEP_ESSL_BI_SINH:
    case CMPBEP_ESSL_BI_COSH:
    case CMPBEP_ESSL_BI_TANH:
    case CMPBEP_ESSL_BI_ASINH:
    case CMPBEP_ESSL_BI_ACOSH:
    case CMPBEP_ESSL_BI_ATANH: return gpu_hyperbolic(op, a);
    default: return 0;
    }
}

// Returns 1 with the results in out, or 0 when the op or the operand shapes have no evaluation
// here. The matrix ops ignore n and size their loops from types, so the types must describe the
// operand arrays.
int cmpbep_essl2ir_eval_builtin_vector(const cmpbep_essl_type *result, uint32_t op, uint64_t *out, uint32_t n,
                                       const uint64_t *const operands[4], const cmpbep_essl_type *const types[2],
                                       uint32_t hw_rev)
{
    (void)hw_rev;
    const uint64_t *x = operands[0], *y = operands[1], *z = operands[2];
    uint32_t xr, xc, yr, yc;
    shape(types[0], &xr, &xc);
    shape(types[1], &yr, &yc);
    switch (op) {
    case CMPBEP_ESSL_OP_MUL: {
        // Row r of column k sits at k * xr + r: with 2 rows and 3 columns, row 1 of column 2 is
        // x[5].
        if (is_matrix(types[0]) && !is_matrix(types[1])) { /* M * v: one component per row */
            if (yr != xc)
                return 0;
            for (uint32_t r = 0; r < xr; ++r) {
                double s = 0.0;
                for (uint32_t k = 0; k < xc; ++k)
                    s += d(x[k * xr + r]) * d(y[k]);
                out[r] = w(s);
            }
            return 1;
        }
        if (!is_matrix(types[0])) { /* v * M: one component per column */
            if (xr != yr)
                return 0;
            for (uint32_t col = 0; col < yc; ++col)
                out[col] = w(dot(x, y + col * yr, yr));
            return 1;
        }
        if (xc != yr)
            return 0;
        for (uint32_t col = 0; col < yc; ++col)
            for (uint32_t r = 0; r < xr; ++r) {
                double s = 0.0;
                for (uint32_t k = 0; k < xc; ++k)
                    s += d(x[k * xr + r]) * d(y[col * yr + k]);
                out[col * xr + r] = w(s);
            }
        return 1;
    }
    case CMPBEP_ESSL_BI_LENGTH: out[0] = table_root(emulated_dot(x, x, n)); return 1;
    case CMPBEP_ESSL_BI_DISTANCE: {
        uint64_t s = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t diff = fadd(x[i], y[i] ^ sign_bit);
            s = fadd(s, fmul(diff, diff));
        }
        out[0] = table_root(s);
        return 1;
    }
    case CMPBEP_ESSL_BI_DOT: out[0] = emulated_dot(x, y, n); return 1;
    case CMPBEP_ESSL_BI_CROSS:
        if (n != 3)
            return 0;
        out[0] = w(d(x[1]) * d(y[2]) - d(x[2]) * d(y[1]));
        out[1] = w(d(x[2]) * d(y[0]) - d(y[2]) * d(x[0]));
        out[2] = w(d(y[1]) * d(x[0]) - d(x[1]) * d(y[0]));
        return 1;
    case CMPBEP_ESSL_BI_NORMALIZE: {
        /* Starting at the smallest subnormal keeps a zero vector's length
         * non-zero: it normalizes to zeros. */
        const double length = d(table_root(emulated_dot(x, x, n, k32(0x00000001u))));
        for (uint32_t i = 0; i < n; ++i)
            out[i] = w(d(x[i]) / length);
        return 1;
    }
    case CMPBEP_ESSL_BI_FACEFORWARD: {
        // The test is strict: a dot product of zero gives the negated x.
        const int keep = cmpbep_emu_flt_f64(emulated_dot(z, y, n), 0) != 0;
        for (uint32_t i = 0; i < n; ++i)
            out[i] = keep ? x[i] : x[i] ^ sign_bit;
        return 1;
    }
    case CMPBEP_ESSL_BI_REFLECT: {
        // x is the incident vector and y the normal. With x = (1, -1) and y = (0, 1) the dot
        // product is -1 and the result is (1, 1).
        const double k = dot(y, x, n);
        for (uint32_t i = 0; i < n; ++i)
            out[i] = w(d(x[i]) - 2.0 * k * d(y[i]));
        return 1;
    }
    case CMPBEP_ESSL_BI_REFRACT: {
        const double eta = d(z[0]), cosine = dot(y, x, n);
        const double k = 1.0 - eta * eta * (1.0 - cosine * cosine);
        // A negative k means total internal reflection: no root is taken and each component comes
        // out as +0.
        const double root = k < 0.0 ? 0.0 : d(table_root(w(k)));
        for (uint32_t i = 0; i < n; ++i)
            out[i] = k < 0.0 ? 0 : w(eta * d(x[i]) - (root + cosine * eta) * d(y[i]));
        return 1;
    }
    case CMPBEP_ESSL_BI_MATRIXCOMPMULT:
        for (uint32_t i = 0; i < xr * xc; ++i)
            out[i] = fmul(x[i], y[i], 1);
        return 1;
    case CMPBEP_ESSL_BI_OUTERPRODUCT:
        for (uint32_t col = 0; col < yr; ++col)
            for (uint32_t r = 0; r < xr; ++r)
                out[col * xr + r] = fmul(x[r], y[col]);
        return 1;
    case CMPBEP_ESSL_BI_TRANSPOSE:
        for (uint32_t r = 0; r < xr; ++r)
            for (uint32_t col = 0; col < xc; ++col)
                out[r * xc + col] = x[col * xr + r];
        return 1;
    case CMPBEP_ESSL_BI_DETERMINANT:
    case CMPBEP_ESSL_BI_INVERSE: {
        if (xr != xc || xr < 1 || xr > 4)
            return 0;
        uint64_t m[16] = {};
        // Repacks to a stride of four rows whatever the size, as the minors below are packed too:
        // column 1 of a 2 x 2 matrix moves from x[2] to m[4].
        for (uint32_t col = 0; col < xc; ++col)
            for (uint32_t r = 0; r < xr; ++r)
                m[col * 4 + r] = x[col * xr + r];
        const uint64_t det = cmpbep_essl_const_determinant(m, xr);
        if (op == CMPBEP_ESSL_BI_DETERMINANT) {
            out[0] = det;
            return 1;
        }
        /* inverse = adjugate times the GPU's reciprocal of the determinant;
         * the adjugate's (row i, column j) is the cofactor of (row j,
         * column i). */
        const uint64_t reciprocal = cmpbep_emu_frcp_f64(det);
        for (uint32_t col = 0; col < xc; ++col)
            for (uint32_t r = 0; r < xr; ++r) {
                uint64_t minor[16] = {};
                // Dropping column r and row col leaves the minor for output row r, column col; mc
                // and mr count the kept columns and rows.
                for (uint32_t c2 = 0, mc = 0; c2 < xc; ++c2) {
                    if (c2 == r)
                        continue;
                    for (uint32_t r2 = 0, mr = 0; r2 < xr; ++r2)
                        if (r2 != col)
                            minor[mc * 4 + mr++] = m[c2 * 4 + r2];
                    ++mc;
                }
                const uint64_t minor_det = cmpbep_essl_const_determinant(minor, xr - 1);
                // An odd r + col flips the sign. For rows (a b) and (c d), output row 0, column 1
                // keeps b as its minor and becomes -b / det.
                out[col * xr + r] = fmul(((r + col) & 1u) ? minor_det ^ sign_bit : minor_det, reciprocal);
            }
        return 1;
    }
    default: (void)result; return 0;
    }
}
