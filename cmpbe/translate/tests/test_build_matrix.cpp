/* determinant() and inverse(): the cofactor table against a plain inverse,
 * and the builders folded on constant columns against host double
 * arithmetic, within the rounding of their 32-bit and 16-bit steps. */
#include <math.h>
#include <stdlib.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/translate/tests/build_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Checks matrix determinants and inverses at three levels: the cofactor table by itself, the
// builders on constant columns, and the printed node sequence for 16-bit matrices. A table row
// lists six products of three element indices, the first three added and the last three
// subtracted, with an element numbered 4 * column + row. The reference determinant is computed
// independently of the table. Determinants are read as folded constants, while inverses are walked
// node by node in doubles and multiplied with the matrix to see whether the identity comes out.
const uint8_t cofactors[16][18] = {
#define CMPBEP_COFACTOR(k, ...) {__VA_ARGS__},
#include "cmpbe/translate/src/zuno_cmpbe_build_cofactors.def"
#undef CMPBEP_COFACTOR
};

uint32_t test_seed() { return build_test_seed(0x3a7e1c5u); }

/* m[column][row] */
using mat4 = double[4][4];

double det_ref(const double *m, uint32_t n) /* m[4 * column + row], Laplace along column 0 */
{
    // Ends the recursion. For n = 2 the loop below then yields m[0] * m[3] - m[1] * m[2].
    if (n == 1)
        return m[0];
    double sum = 0;
    for (uint32_t r = 0; r < n; ++r) {
        double minor[16];
        uint32_t k = 0;
        // Copies the remaining columns without row r, packed so that the minor is again column
        // after column, now n - 1 apart. Input columns are n apart likewise: in a 3x3 matrix
        // column 2 starts at m[6].
        for (uint32_t c = 1; c < n; ++c)
            for (uint32_t rr = 0; rr < n; ++rr)
                if (rr != r)
                    minor[k++] = m[c * n + rr];
        sum += (r & 1 ? -1 : 1) * m[r] * det_ref(minor, n - 1);
    }
    return sum;
}

class build_matrix_test : public folding_ir_test {
protected:
    // Makes a constant column of n lanes, at most four. The 16-bit form rounds each lane, so a
    // caller that needs an exact reference must pass values which that width can hold.
    cmpbep_node *column(const double *lanes, uint32_t n, bool half)
    {
        const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, half ? CMPBEP_SIZE_CODE_16 : CMPBEP_SIZE_CODE_32, n);
        cmpbep_node *c;
        if (half) {
            uint16_t bits[4];
            for (uint32_t i = 0; i < n; ++i)
                bits[i] = cmpbe_double_to_fp16_bits(&shader, lanes[i]);
            c = cmpbep_node_new_const_u16(&shader, b, t, n, bits);
        } else {
            uint32_t bits[4];
            for (uint32_t i = 0; i < n; ++i)
                bits[i] = cmpbe_double_to_fp32_bits(&shader, lanes[i]);
            c = cmpbep_node_new_const_u32(&shader, b, t, n, bits);
        }
        EXPECT_TRUE(c);
        return c;
    }
    /* The lanes of a node, computed in host doubles: the builders' ops
     * (FRCP does not fold, so inverses are checked this way). */
    std::vector<double> eval(const cmpbep_node *n)
    {
        if (!n)
            return {};
        const uint32_t lanes = cmpbep_type_vector_size(n->type);
        // A lane that no case fills stays NAN, and a NAN fails the comparison in the tests, so a
        // gap in this model cannot pass for a result.
        std::vector<double> out(lanes, NAN);
        // Operands are evaluated by recursion and nothing is cached: a node used twice is walked
        // twice.
        auto in = [&](uint32_t i) { return eval(cmpbep_node_get_operand(n, i)); };
        switch (n->op) {
        case CMPBE_OP_CONSTANT:
            for (uint32_t i = 0; i < lanes; ++i)
                out[i] = lane(n, i);
            break;
        case CMPBE_OP_SWIZZLE: {
            const std::vector<double> a = in(0);
            // A lane index past the end of the source leaves the lane as NAN.
            for (uint32_t i = 0; i < lanes; ++i)
                if (n->attrs.swizzle.lanes[i] < a.size())
                    out[i] = a[n->attrs.swizzle.lanes[i]];
            break;
        }
        case CMPBE_OP_VECTOR_COMBINE:
            // combine[i] names the operand that supplies lane i, and the value comes from that
            // operand's own lane i. With {0, 1} the result is lane 0 of operand 0 and lane 1 of
            // operand 1. A negative entry leaves the lane unset.
            for (uint32_t i = 0; i < lanes; ++i)
                if (n->attrs.combine[i] >= 0) {
                    const std::vector<double> a = in((uint32_t)n->attrs.combine[i]);
                    if (i < a.size())
                        out[i] = a[i];
                }
            break;
        case CMPBE_OP_FMUL:
        case CMPBE_OP_FADD:
        case CMPBE_OP_FSUB: {
            const std::vector<double> a = in(0), c = in(1);
            for (uint32_t i = 0; i < lanes && i < a.size() && i < c.size(); ++i)
                out[i] = n->op == CMPBE_OP_FMUL ? a[i] * c[i] : n->op == CMPBE_OP_FADD ? a[i] + c[i] : a[i] - c[i];
            break;
        }
        case CMPBE_OP_FRCP: {
            const std::vector<double> a = in(0);
            // Division by zero gives infinity in host doubles, which the singular matrix test
            // relies on.
            for (uint32_t i = 0; i < lanes && i < a.size(); ++i)
                out[i] = 1.0 / a[i];
            break;
        }
        case CMPBE_OP_DOT: {
            const std::vector<double> a = in(0), c = in(1);
            double sum = 0;
            // Runs over the lanes of the operands, since the result has a single lane.
            for (uint32_t i = 0; i < a.size() && i < c.size(); ++i)
                sum += a[i] * c[i];
            out[0] = sum;
            break;
        }
        // Width changes pass the value through without rounding, so this walk checks the formula
        // rather than the precision of the narrow steps.
        case CMPBE_OP_FPEXT:
        case CMPBE_OP_FPTRUNC: out = in(0); break;
        default: ADD_FAILURE() << "no model of " << cmpbep_op_token(n->op); break;
        }
        return out;
    }
    /* The lane as a double, or NAN when the node did not fold. */
    double lane(const cmpbep_node *n, uint32_t i)
    {
        // NAN makes a determinant that did not fold fail its comparison, with no separate check of
        // the op.
        if (!n || n->op != CMPBE_OP_CONSTANT)
            return NAN;
        const uint64_t bits = cmpbep_node_const_lane_bits(n, i);
        return cmpbep_type_element_size_code(n->type) == CMPBEP_SIZE_CODE_16 ? cmpbe_fp16_bits_to_double(&shader, (uint16_t)bits)
                                                                            : cmpbe_fp32_bits_to_double(&shader, (uint32_t)bits);
    }
};

} // namespace

TEST(build_matrix_table, cofactors_are_the_adjugate)
{
    /* Each term takes one element from each column but the cofactor's and
     * each row but its own. */
    for (uint32_t k = 0; k < 16; ++k) {
        // The inverse is the transposed cofactor matrix over the determinant, so the position is
        // swapped: k = 1 is column 0, row 1 of the inverse, and its products leave out column 1
        // and row 0 of the matrix.
        const uint32_t column = k % 4, row = k / 4;
        std::set<std::string> terms;
        for (uint32_t t = 0; t < 6; ++t) {
            std::set<uint32_t> columns, rows;
            std::string key;
            for (uint32_t f = 0; f < 3; ++f) {
                const uint8_t e = cofactors[k][3 * t + f];
                // Stops here on a bad index, before the second half of the test uses the entries
                // to index m.
                ASSERT_LT(e, 16u);
                columns.insert(e / 4);
                rows.insert(e % 4);
                key += std::to_string(e) + ",";
            }
            EXPECT_EQ(columns.size(), 3u) << k;
            EXPECT_EQ(rows.size(), 3u) << k;
            EXPECT_FALSE(columns.count(column)) << k;
            EXPECT_FALSE(rows.count(row)) << k;
            terms.insert(key);
        }
        // A 3x3 minor has 3! = 6 products, so a product listed twice would mean that another is
        // absent.
        EXPECT_EQ(terms.size(), 6u) << k;
    }
    /* And the inverse they make is one. */
    const uint32_t seed = test_seed();
    std::mt19937 prng(seed);
    std::uniform_real_distribution<double> value(-4.0, 4.0);
    for (int trial = 0; trial < 50; ++trial) {
        double m[16], cof[16];
        for (double &x : m)
            x = value(prng);
        for (uint32_t k = 0; k < 16; ++k) {
            double sum = 0;
            for (uint32_t t = 0; t < 6; ++t) {
                const uint8_t *f = &cofactors[k][3 * t];
                sum += (t < 3 ? 1 : -1) * m[f[0]] * m[f[1]] * m[f[2]];
            }
            cof[k] = sum;
        }
        // Expands along column 0. Entries 0, 4, 8 and 12 are the ones whose products leave out
        // column 0, each paired with the row it leaves out.
        const double det = m[0] * cof[0] + m[1] * cof[4] + m[2] * cof[8] + m[3] * cof[12];
        ASSERT_NEAR(det, det_ref(m, 4), 1e-9 * (1 + fabs(det))) << "seed " << seed;
        for (uint32_t j = 0; j < 4; ++j)     /* (M^-1 M) column j, row i */
            for (uint32_t i = 0; i < 4; ++i) {
                // cof[4 * k + i] / det is column k, row i of the inverse; it meets row k of column
                // j of the matrix.
                double sum = 0;
                for (uint32_t k = 0; k < 4; ++k)
                    sum += cof[4 * k + i] / det * m[4 * j + k];
                EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-9) << "seed " << seed;
            }
    }
}

TEST_F(build_matrix_test, determinants_fold_to_the_host_value)
{
    const uint32_t seed = test_seed();
    std::mt19937 prng(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (const bool half : {false, true}) {
        for (uint32_t n = 2; n <= 4; ++n) {
            for (int trial = 0; trial < 40; ++trial) {
                double m[16];
                cmpbep_node *cols[4];
                for (uint32_t c = 0; c < n; ++c) {
                    double lanes[4];
                    for (uint32_t r = 0; r < n; ++r) {
                        /* Values the column's width holds exactly. */
                        lanes[r] = half ? cmpbe_fp16_bits_to_double(&shader, cmpbe_double_to_fp16_bits(&shader, value(prng)))
                                        : (double)(float)value(prng);
                        // The reference gets the value after rounding to the column's width, so
                        // the difference measured below comes from the builder's arithmetic and
                        // not from its inputs.
                        m[c * n + r] = lanes[r];
                    }
                    cols[c] = column(lanes, n, half);
                }
                const double want = det_ref(m, n);
                const double got = lane(cmpbep_build_determinant(&shader, b, cols, n), 0);
                // An n x n determinant sums n! products, hence 24, 6 and 2, and four factors of at
                // most 2 multiply to at most 16. For a 32-bit 2x2 matrix the bound is 2e-6 * 2 *
                // 16 = 6.4e-5.
                const double bound = (half ? 2e-2 : 2e-6) * (n == 4 ? 24 : n == 3 ? 6 : 2) * 16;
                EXPECT_NEAR(got, want, bound) << n << "x" << n << (half ? " f16" : " f32") << " seed " << seed;
            }
        }
    }
}

TEST_F(build_matrix_test, inverses_compute_the_host_value)
{
    const uint32_t seed = test_seed();
    std::mt19937 prng(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (uint32_t n = 2; n <= 4; ++n) {
        for (int trial = 0; trial < 40; ++trial) {
            double m[16];
            cmpbep_node *cols[4], *out[4] = {};
            for (uint32_t c = 0; c < n; ++c) {
                double lanes[4];
                for (uint32_t r = 0; r < n; ++r)
                    m[c * n + r] = lanes[r] = (double)(float)value(prng);
                cols[c] = column(lanes, n, false);
            }
            const double det = det_ref(m, n);
            // A determinant near zero would magnify the rounding of the folded steps; from 0.25
            // upwards the reciprocal stays at 4 or below.
            if (fabs(det) < 0.25)
                continue; /* keep the comparison well conditioned */
            ASSERT_EQ(cmpbep_build_inverse(&shader, b, cols, n, out), 1);
            /* (M^-1 M) must be the identity. */
            for (uint32_t j = 0; j < n; ++j)
                for (uint32_t i = 0; i < n; ++i) {
                    double sum = 0;
                    // out[k] is column k of the inverse, so this is row i of the inverse times
                    // column j of the matrix.
                    for (uint32_t k = 0; k < n; ++k)
                        sum += eval(out[k])[i] * m[j * n + k];
                    EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-4) << n << "x" << n << " seed " << seed;
                }
        }
    }
}

TEST_F(build_matrix_test, identity_and_singular_edges)
{
    const double e0[2] = {1, 0}, e1[2] = {0, 1};
    cmpbep_node *identity[2] = {column(e0, 2, false), column(e1, 2, false)}, *out[2] = {};
    EXPECT_EQ(lane(cmpbep_build_determinant(&shader, b, identity, 2), 0), 1.0);
    ASSERT_EQ(cmpbep_build_inverse(&shader, b, identity, 2, out), 1);
    // An exact comparison works because the steps involve just 0 and 1. A negated zero is no
    // problem, as -0.0 equals 0.0 for doubles.
    EXPECT_EQ(eval(out[0]), (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(eval(out[1]), (std::vector<double>{0.0, 1.0}));
    /* No check for a singular matrix: the reciprocal's infinity in every lane. */
    const double ones[2] = {1, 1};
    // The determinant is 1 * 1 - 1 * 1 = 0. With ones throughout, no cofactor is zero, so the
    // products are infinities of either sign; a zero cofactor times infinity would give NAN
    // instead.
    cmpbep_node *singular[2] = {column(ones, 2, false), column(ones, 2, false)};
    ASSERT_EQ(cmpbep_build_inverse(&shader, b, singular, 2, out), 1);
    EXPECT_TRUE(isinf(eval(out[0])[0]));
    EXPECT_TRUE(isinf(eval(out[1])[1]));
}

TEST(build_matrix_shapes, half_matrices_print_as_their_golden)
{
    std::string messages;
    cmpbep_shader *s = kir_load("!target { kind = fragment_shader }\n!context { backend = gles }\n"
                                "define void @main() entrypoint {\nentry:\n  ret\n}\n",
                                &messages);
    ASSERT_TRUE(s) << messages;
    cmpbep_block *block = s->module->functions->function->cfg->entry;
    /* 3x3 at 16 bits: the determinant in 32 bits, rounded once; 4x4 at 16
     * bits: every step in 16 bits, the determinant from column 0. */
    for (uint32_t n : {3u, 4u}) {
        // Both sizes are built into the same block, 3x3 first, so one stored text covers the two
        // sequences and depends on this order.
        cmpbep_node *cols[4], *out[4];
        for (uint32_t c = 0; c < n; ++c)
            ASSERT_TRUE(cols[c] = cmpbe_build_op0(s, block, CMPBE_OP_UNDEF,
                                                  cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, n)));
        ASSERT_EQ(cmpbep_build_inverse(s, block, cols, n, out), 1);
    }
    // The structure is verified before the text is compared, so that malformed IR shows up as such
    // and not just as a differing print.
    EXPECT_EQ(ir_verify(s->module->functions->function), "");
    EXPECT_TRUE(kir_matches_golden(kir_print(s), "translate/tests/fixtures/inverse_f16.golden.kir"));
    cmpbep_shader_destroy(s);
}
