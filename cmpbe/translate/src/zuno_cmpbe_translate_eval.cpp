/* The compile-time evaluator of float built-ins on constant components.
 *
 * PROVISIONAL: every value here is computed with the host's correctly
 * rounded double arithmetic (the i386 build uses SSE2, and this file is
 * built without contraction), not with the GPU's own math sequences and
 * table functions, which are not built yet. The front end rounds each
 * result to its precision, so values agree with the GPU's to within the
 * last bits of a single-precision result. */
#include <math.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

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

double dot(const uint64_t *x, const uint64_t *y, uint32_t n)
{
    double s = 0.0;
    for (uint32_t i = 0; i < n; ++i)
        s += d(x[i]) * d(y[i]);
    return s;
}

} // namespace

uint64_t cmpbep_essl2ir_eval_builtin_scalar(const cmpbep_essl_type *result, uint32_t op, uint64_t a, uint64_t b,
                                            uint64_t c, const cmpbep_essl_type *type_a,
                                            const cmpbep_essl_type *type_c, uint32_t hw_rev)
{
    (void)result, (void)c, (void)type_a, (void)type_c, (void)hw_rev;
    const double x = d(a), y = d(b);
    switch (op) {
    case CMPBEP_ESSL_OP_DIV: return w(x / y);
    case CMPBEP_ESSL_BI_SIN: return w(sin(x));
    case CMPBEP_ESSL_BI_COS: return w(cos(x));
    case CMPBEP_ESSL_BI_TAN: return w(tan(x));
    case CMPBEP_ESSL_BI_ASIN: return w(asin(x));
    case CMPBEP_ESSL_BI_ACOS: return w(acos(x));
    case CMPBEP_ESSL_BI_ATAN: return w(atan(x));
    case CMPBEP_ESSL_BI_ATAN2: return w(atan2(x, y));
    case CMPBEP_ESSL_BI_POW: return w(pow(x, y));
    case CMPBEP_ESSL_BI_EXP: return w(exp(x));
    case CMPBEP_ESSL_BI_LOG: return w(log(x));
    case CMPBEP_ESSL_BI_EXP2: return w(exp2(x));
    case CMPBEP_ESSL_BI_LOG2: return w(log2(x));
    case CMPBEP_ESSL_BI_SQRT: return w(sqrt(x));
    case CMPBEP_ESSL_BI_INVERSESQRT: return w(1.0 / sqrt(x));
    case CMPBEP_ESSL_BI_MOD: return w(x - y * floor(x / y));
    case CMPBEP_ESSL_BI_SINH: return w(sinh(x));
    case CMPBEP_ESSL_BI_COSH: return w(cosh(x));
    case CMPBEP_ESSL_BI_TANH: return w(tanh(x));
    case CMPBEP_ESSL_BI_ASINH: return w(asinh(x));
    case CMPBEP_ESSL_BI_ACOSH: return w(acosh(x));
    case CMPBEP_ESSL_BI_ATANH: return w(atanh(x));
    default: return 0;
    }
}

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
    case CMPBEP_ESSL_BI_LENGTH: out[0] = w(sqrt(dot(x, x, n))); return 1;
    case CMPBEP_ESSL_BI_DISTANCE: {
        double s = 0.0;
        for (uint32_t i = 0; i < n; ++i)
            s += (d(x[i]) - d(y[i])) * (d(x[i]) - d(y[i]));
        out[0] = w(sqrt(s));
        return 1;
    }
    case CMPBEP_ESSL_BI_DOT: out[0] = w(dot(x, y, n)); return 1;
    case CMPBEP_ESSL_BI_CROSS:
        if (n != 3)
            return 0;
        out[0] = w(d(x[1]) * d(y[2]) - d(y[1]) * d(x[2]));
        out[1] = w(d(x[2]) * d(y[0]) - d(y[2]) * d(x[0]));
        out[2] = w(d(x[0]) * d(y[1]) - d(y[0]) * d(x[1]));
        return 1;
    case CMPBEP_ESSL_BI_NORMALIZE: {
        const double length = sqrt(dot(x, x, n));
        for (uint32_t i = 0; i < n; ++i)
            out[i] = w(d(x[i]) / length);
        return 1;
    }
    case CMPBEP_ESSL_BI_FACEFORWARD: {
        const int keep = dot(z, y, n) < 0.0;
        for (uint32_t i = 0; i < n; ++i)
            out[i] = keep ? x[i] : w(-d(x[i]));
        return 1;
    }
    case CMPBEP_ESSL_BI_REFLECT: {
        const double k = dot(y, x, n);
        for (uint32_t i = 0; i < n; ++i)
            out[i] = w(d(x[i]) - 2.0 * k * d(y[i]));
        return 1;
    }
    case CMPBEP_ESSL_BI_REFRACT: {
        const double eta = d(z[0]), cosine = dot(y, x, n);
        const double k = 1.0 - eta * eta * (1.0 - cosine * cosine);
        for (uint32_t i = 0; i < n; ++i)
            out[i] = k < 0.0 ? 0 : w(eta * d(x[i]) - (eta * cosine + sqrt(k)) * d(y[i]));
        return 1;
    }
    case CMPBEP_ESSL_BI_MATRIXCOMPMULT:
        for (uint32_t i = 0; i < xr * xc; ++i)
            out[i] = w(d(x[i]) * d(y[i]));
        return 1;
    case CMPBEP_ESSL_BI_OUTERPRODUCT:
        for (uint32_t col = 0; col < yr; ++col)
            for (uint32_t r = 0; r < xr; ++r)
                out[col * xr + r] = w(d(x[r]) * d(y[col]));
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
        for (uint32_t col = 0; col < xc; ++col)
            for (uint32_t r = 0; r < xr; ++r)
                m[col * 4 + r] = x[col * xr + r];
        const uint64_t det = cmpbep_essl_const_determinant(m, xr);
        if (op == CMPBEP_ESSL_BI_DETERMINANT) {
            out[0] = det;
            return 1;
        }
        /* inverse = adjugate / determinant; the adjugate's (row i, column
         * j) is the cofactor of (row j, column i). */
        for (uint32_t col = 0; col < xc; ++col)
            for (uint32_t r = 0; r < xr; ++r) {
                uint64_t minor[16] = {};
                for (uint32_t c2 = 0, mc = 0; c2 < xc; ++c2) {
                    if (c2 == r)
                        continue;
                    for (uint32_t r2 = 0, mr = 0; r2 < xr; ++r2)
                        if (r2 != col)
                            minor[mc * 4 + mr++] = m[c2 * 4 + r2];
                    ++mc;
                }
                const double cofactor = d(cmpbep_essl_const_determinant(minor, xr - 1)) * (((r + col) & 1u) ? -1.0 : 1.0);
                out[col * xr + r] = w(cofactor / d(det));
            }
        return 1;
    }
    default: (void)result; return 0;
    }
}
