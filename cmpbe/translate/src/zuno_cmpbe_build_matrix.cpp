/* determinant() and inverse() of 2x2, 3x3 and 4x4 matrices given as
 * arrays of column vectors, in closed form. */
#include <initializer_list>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* The 4x4 cofactors by element indices (4 * column + row). */
struct cofactor_row {
    // Each term is a product of three matrix elements, given as positions in the flat array `e`
    // that inverse_4 fills.
    uint8_t terms[6][3]; /* terms 0..2 added, 3..5 subtracted */
};
// The macro drops k, so a row's index is simply its position in the included list; reordering that
// list would assign cofactors to other elements.
const cofactor_row cofactor_rows[16] = {
#define CMPBEP_COFACTOR(k, ...) {{__VA_ARGS__}},
#include "cmpbe/translate/src/zuno_cmpbe_build_cofactors.def"
#undef CMPBEP_COFACTOR
};
// The bound 16 is explicit, so this pins the byte layout (16 * 6 * 3 = 288), not the number of
// rows the include supplies.
static_assert(sizeof(cofactor_rows) == 288, "16 cofactors of 6 terms of 3 elements");

// A selector for a result lane that takes no source lane. It equals the byte that unwritten lanes
// keep in the swizzle pattern.
constexpr uint8_t EMPTY = 0xff;

/* SWIZZLE of `value` into `lanes` lanes of its element type, result lane
 * i selecting source lane sources[i]. */
cmpbep_node *swizzle(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                     std::initializer_list<uint8_t> sources)
{
    // The helpers here turn a null operand into a null result, so calls can be nested and a
    // failure tested once at the end of a chain.
    if (!value)
        return nullptr;
    // One byte per result lane, lane 0 lowest, 0xff where unused: sources {1, 0} give
    // 0xffffffffffff0001. This word holds eight lanes; the second word passed below stays all
    // ones.
    uint64_t low = ~0ull;
    uint32_t i = 0;
    for (uint8_t s : sources) {
        low &= ~(0xffull << (8 * i));
        low |= (uint64_t)s << (8 * i);
        ++i;
    }
    return cmpbep_node_new_swizzle(shader, block, cmpbep_type_with_vector_size(value->type, i), low, ~0ull, value);
}

/* Lane `lane` of `value` replicated into `lanes` lanes. */
cmpbep_node *replicate(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, uint32_t lane, uint32_t lanes)
{
    if (!value)
        return nullptr;
    uint64_t low = ~0ull;
    for (uint32_t i = 0; i < lanes; ++i)
        low = (low & ~(0xffull << (8 * i))) | (uint64_t)lane << (8 * i);
    return cmpbep_node_new_swizzle(shader, block, cmpbep_type_with_vector_size(value->type, lanes), low, ~0ull, value);
}

cmpbep_node *op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbep_node *a, cmpbep_node *b)
{
    // The result takes a's type, so both operands must already have the same lane count and
    // element width.
    return a && b ? cmpbep_node_new_op2(shader, block, op, a->type, a, b) : nullptr;
}

cmpbep_node *mul(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *a, cmpbep_node *b)
{
    return op2(shader, block, CMPBE_OP_FMUL, a, b);
}

/* The sum of the lanes: DOT with a vector of ones. */
cmpbep_node *lane_sum(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *v)
{
    if (!v)
        return nullptr;
    const uint32_t lanes = cmpbep_type_vector_size(v->type);
    // (x, y, z) . (1, 1, 1) = x + y + z, which leaves a scalar of the vector's element type.
    cmpbep_node *ones = cmpbep_node_new_const_float(shader, block, lanes, cmpbep_type_element_size_code(v->type), 1.0);
    return ones ? cmpbep_node_new_op2(shader, block, CMPBE_OP_DOT, cmpbep_type_with_vector_size(v->type, 1), v, ones)
                : nullptr;
}

/* VECTOR_COMBINE of the parts, lane i from part i. */
cmpbep_node *combine(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbep_node *const *parts,
                     uint32_t count)
{
    // Byte i names the part that supplies lane i, 0x020100 for three parts. The lane is read from
    // the same position in that part, so a caller must place part i's value in its lane i.
    uint64_t pattern = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!parts[i])
            return nullptr;
        pattern |= (uint64_t)i << (8 * i);
    }
    return cmpbep_node_new_vector_combine(shader, block, type, pattern, 0, count, parts);
}

/* 1 / det in every lane of a column of `lanes` lanes. */
cmpbep_node *reciprocal(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *det, uint32_t lanes)
{
    // One reciprocal is taken and then multiplied in, in place of a division per lane. There is no
    // branch for a zero determinant: it goes to FRCP as it is.
    cmpbep_node *r = det ? cmpbep_node_new_op1(shader, block, CMPBE_OP_FRCP, det->type, det) : nullptr;
    return replicate(shader, block, r, 0, lanes);
}

bool inverse_4(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *const *c, cmpbep_node **out)
{
    // Scalars in column order: e[4 * k + r] is row r of column k, the numbering the cofactor table
    // uses.
    cmpbep_node *e[16];
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t r = 0; r < 4; ++r)
            if (!(e[4 * k + r] = swizzle(shader, block, c[k], {(uint8_t)r})))
                return false;
    cmpbep_node *cof[16];
    for (uint32_t k = 0; k < 16; ++k) {
        cmpbep_node *t[6];
        for (uint32_t i = 0; i < 6; ++i) {
            const uint8_t *f = cofactor_rows[k].terms[i];
            t[i] = mul(shader, block, mul(shader, block, e[f[0]], e[f[1]]), e[f[2]]);
        }
        // Accumulates t0 + t1 + t2 - t3 - t4 - t5, so the sign of a cofactor is already in its row
        // and no sign is applied later.
        cmpbep_node *sum = t[0];
        for (uint32_t i = 1; i < 6; ++i)
            sum = op2(shader, block, i < 3 ? CMPBE_OP_FADD : CMPBE_OP_FSUB, sum, t[i]);
        if (!(cof[k] = sum))
            return false;
    }
    /* Expanded along column 0. */
    cmpbep_node *det = mul(shader, block, e[0], cof[0]);
    // Adds e[r] * cof[4 * r], so cof[4 * r] belongs to row r of column 0. The table is therefore
    // already transposed, and cof[4 * j + i] below goes straight to column j, row i of the result.
    for (uint32_t r = 1; r < 4; ++r)
        det = op2(shader, block, CMPBE_OP_FADD, det, mul(shader, block, e[r], cof[4 * r]));
    cmpbep_node *w = reciprocal(shader, block, det, 4);
    for (uint32_t j = 0; j < 4; ++j) {
        cmpbep_node *parts[4];
        // Each scalar cofactor is spread over four lanes so that combine finds it in lane i of
        // part i.
        for (uint32_t i = 0; i < 4; ++i)
            parts[i] = replicate(shader, block, cof[4 * j + i], 0, 4);
        if (!(out[j] = mul(shader, block, combine(shader, block, c[j]->type, parts, 4), w)))
            return false;
    }
    return true;
}

/* The two-lane constant (first, -first) of the column type. */
cmpbep_node *sign_pair(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type column, uint32_t code, double first)
{
    // Callers pass 1.0 for (1, -1) and -1.0 for (-1, 1). The values are encoded at the column's
    // own width; a code that is neither 16 nor 32 takes the 64-bit path.
    const double lanes[2] = {first, -first};
    uint64_t bits[2];
    for (int i = 0; i < 2; ++i)
        bits[i] = code == CMPBEP_SIZE_CODE_16 ? cmpbe_double_to_fp16_bits(shader, lanes[i])
                  : code == CMPBEP_SIZE_CODE_32 ? cmpbe_double_to_fp32_bits(shader, lanes[i])
                                                : cmpbe_double_bits(shader, lanes[i]);
    if (code == CMPBEP_SIZE_CODE_16) {
        const uint16_t h[2] = {(uint16_t)bits[0], (uint16_t)bits[1]};
        return cmpbep_node_new_const_u16(shader, block, column, 2, h);
    }
    if (code == CMPBEP_SIZE_CODE_32) {
        const uint32_t w[2] = {(uint32_t)bits[0], (uint32_t)bits[1]};
        return cmpbep_node_new_const_u32(shader, block, column, 2, w);
    }
    return cmpbep_node_new_const_u64(shader, block, column, 2, bits);
}

} // namespace

cmpbep_node *cmpbep_build_determinant(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *const *c, uint32_t n)
{
    // Checked before the switch because the cases read the columns' types and nest calls on them.
    // An n outside 2 to 4 ends in the default and gives null.
    for (uint32_t k = 0; k < n; ++k)
        if (!c[k])
            return nullptr;
    switch (n) {
    case 2: {
        // p is (c0.x * c1.y, c0.y * c1.x); its first lane less its second is the determinant.
        cmpbep_node *p = mul(shader, block, c[0], swizzle(shader, block, c[1], {1, 0}));
        cmpbep_node *px = swizzle(shader, block, p, {0});
        cmpbep_node *py = swizzle(shader, block, p, {1});
        return op2(shader, block, CMPBE_OP_FSUB, px, py);
    }
    case 3: {
        /* c0 . (c1 x c2) */
        /* Each statement builds its nodes in order, so prints do not hang
         * on the compiler's order of argument evaluation. */
        cmpbep_node *a = mul(shader, block, c[0], swizzle(shader, block, c[1], {1, 2, 0}));
        // Lane 0 of a is now c0.x * c1.y * c2.z, and lane 0 of b will be c0.x * c1.z * c2.y. The
        // other lanes are the cyclic shifts of these, which gives the six products of the
        // expansion.
        a = mul(shader, block, a, swizzle(shader, block, c[2], {2, 0, 1}));
        cmpbep_node *b = mul(shader, block, c[0], swizzle(shader, block, c[1], {2, 0, 1}));
        b = mul(shader, block, b, swizzle(shader, block, c[2], {1, 2, 0}));
        return lane_sum(shader, block, op2(shader, block, CMPBE_OP_FSUB, a, b));
    }
    case 4: {
        // P swaps neighbours, Q reverses and R swaps halves. Pairing c0 with these three shuffles
        // of c1 covers every choice of two different rows; two orders of the remaining rows in
        // four lanes make the 24 products.
        auto P = [&](cmpbep_node *v) { return swizzle(shader, block, v, {1, 0, 3, 2}); };
        auto Q = [&](cmpbep_node *v) { return swizzle(shader, block, v, {3, 2, 1, 0}); };
        auto R = [&](cmpbep_node *v) { return swizzle(shader, block, v, {2, 3, 0, 1}); };
        cmpbep_node *d = mul(shader, block, c[0], P(c[1]));
        cmpbep_node *e = mul(shader, block, c[0], Q(c[1]));
        cmpbep_node *f = mul(shader, block, c[0], R(c[1]));
        cmpbep_node *c2 = R(c[2]);
        cmpbep_node *u = mul(shader, block, c2, Q(c[3]));
        // w must be formed before d is overwritten. Lane 0 of w is c0.x * c1.y * c2.z * c3.w, and
        // lane 0 of the new d is the same with the last two rows exchanged, the term to subtract.
        cmpbep_node *w = mul(shader, block, d, u);
        d = mul(shader, block, d, P(u));
        c2 = P(c[2]);
        cmpbep_node *v = mul(shader, block, c2, R(c[3]));
        cmpbep_node *g = mul(shader, block, e, v);
        e = mul(shader, block, e, Q(v));
        c2 = Q(c[2]);
        cmpbep_node *x = mul(shader, block, c2, P(c[3]));
        cmpbep_node *h = mul(shader, block, f, x);
        f = mul(shader, block, f, R(x));
        w = op2(shader, block, CMPBE_OP_FSUB, w, d);
        // e and f now hold subtracted products. g takes off f and h takes off e; as the three
        // differences are added together, this pairing affects only the rounding.
        g = op2(shader, block, CMPBE_OP_FSUB, g, f);
        h = op2(shader, block, CMPBE_OP_FSUB, h, e);
        cmpbep_node *s = op2(shader, block, CMPBE_OP_FADD, op2(shader, block, CMPBE_OP_FADD, w, g), h);
        return lane_sum(shader, block, s);
    }
    default: return nullptr;
    }
}

// Returns 1 on success and 0 on failure. `out` is filled column by column, so its contents count
// only when 1 is returned.
int cmpbep_build_inverse(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *const *c, uint32_t n,
                         cmpbep_node **out)
{
    if (n < 2 || n > 4)
        return 0;
    for (uint32_t k = 0; k < n; ++k)
        if (!c[k])
            return 0;
    // The 4x4 case works in the column's own width. The widening below serves n of 2 and 3, hence
    // the three slots of `wide`.
    if (n == 4)
        return inverse_4(shader, block, c, out);
    const cmpbe_type column = c[0]->type;
    const bool half = cmpbep_type_element_size_code(column) == CMPBEP_SIZE_CODE_16;
    /* A 16-bit matrix's determinant is taken in 32 bits and rounded once. */
    cmpbep_node *wide[3];
    for (uint32_t k = 0; k < n; ++k)
        wide[k] = half ? cmpbep_node_new_op1(shader, block, CMPBE_OP_FPEXT,
                                             cmpbep_type_with_element_size(column, CMPBEP_SIZE_CODE_32), c[k])
                       : c[k];
    // A conversion that failed left a null in `wide`, which the determinant's own check of its
    // columns catches.
    cmpbep_node *det = cmpbep_build_determinant(shader, block, wide, n);
    if (det && half)
        det = cmpbep_node_new_op1_int(shader, block, CMPBE_OP_FPTRUNC, cmpbep_type_with_vector_size(column, 1), 3,
                                      det);
    cmpbep_node *f = reciprocal(shader, block, det, n);
    if (!f)
        return 0;
    const uint32_t code = cmpbep_type_element_size_code(column);
    if (n == 2) {
        /* (c1.y, -c0.y) / det and (-c1.x, c0.x) / det */
        cmpbep_node *q = sign_pair(shader, block, column, code, 1.0), *p = sign_pair(shader, block, column, code, -1.0);
        // Only c1.y has to move, to lane 0; c0.y is already in lane 1, where combine reads it. For
        // c0 = (1, 2) and c1 = (3, 4) the determinant is -2 and the results are (-2, 1) and (1.5,
        // -0.5).
        cmpbep_node *first[2] = {swizzle(shader, block, c[1], {1, EMPTY}), c[0]};
        cmpbep_node *second[2] = {c[1], swizzle(shader, block, c[0], {EMPTY, 0})};
        out[0] = mul(shader, block, mul(shader, block, combine(shader, block, column, first, 2), q), f);
        out[1] = mul(shader, block, mul(shader, block, combine(shader, block, column, second, 2), p), f);
        return out[0] && out[1];
    }
    // The columns c are read again on each pass after out[g] is written, so `out` must not be the
    // same array as `c`.
    for (uint32_t g = 0; g < 3; ++g) {
        /* Lane i: the 2x2 cofactor of the element in column i, row g. */
        cmpbep_node *a[3], *b[3], *d[3], *e[3];
        for (uint32_t i = 0; i < 3; ++i) {
            // Cyclic indices carry the sign, so no sign vector is needed: for g = 0, lane 0 is
            // c1.y * c2.z - c1.z * c2.y and lane 1 is c2.y * c0.z - c2.z * c0.y.
            const uint32_t i1 = (i + 1) % 3, i2 = (i + 2) % 3, g1 = (g + 1) % 3, g2 = (g + 2) % 3;
            auto at = [&](uint32_t k, uint32_t r) {
                // The element goes to lane i alone, the one lane combine reads from part i.
                uint8_t lanes[3] = {EMPTY, EMPTY, EMPTY};
                lanes[i] = (uint8_t)r;
                return swizzle(shader, block, c[k], {lanes[0], lanes[1], lanes[2]});
            };
            a[i] = at(i1, g1);
            b[i] = at(i2, g2);
            d[i] = at(i1, g2);
            e[i] = at(i2, g1);
        }
        // Built in its own statement so that only one argument of the next mul creates nodes and
        // their order stays fixed; vd is treated likewise.
        cmpbep_node *va = combine(shader, block, column, a, 3);
        cmpbep_node *ab = mul(shader, block, va, combine(shader, block, column, b, 3));
        cmpbep_node *vd = combine(shader, block, column, d, 3);
        cmpbep_node *de = mul(shader, block, vd, combine(shader, block, column, e, 3));
        if (!(out[g] = mul(shader, block, op2(shader, block, CMPBE_OP_FSUB, ab, de), f)))
            return 0;
    }
    return 1;
}
