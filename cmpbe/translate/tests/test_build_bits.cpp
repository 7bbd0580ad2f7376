/* The integer and bit builders against a C model of the GLSL ES
 * definitions: every builder runs on CONSTANT operands with the node
 * creators folding as they build, so the result must come out as one
 * CONSTANT holding the model's bits, at 8, 16, 32 and 64 bits. */
#include <stdlib.h>

#include <random>
#include <string>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/translate/tests/build_test_util.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Checks the bit and integer builders by giving the same inputs to a plain C model and to the
// builders, then comparing bits. The ref_ functions are the model; they work on values held in the
// low w bits of a 64-bit integer, and mask_of cuts results to that width. The fixture makes
// constant operands and reads back one lane of the folded result. The first three tests depend on
// folding being on; the out-parameter test turns it off to inspect the nodes, and the last one
// checks the op of guarded atomics.
uint64_t mask_of(uint32_t w) { return w == 64 ? ~0ull : (1ull << w) - 1; }

// Moves the value's top bit up to bit 63, then shifts back arithmetically so that bit fills the
// rest. For w = 3 the value 5 (binary 101) becomes -3. w must be at least 1.
int64_t sign_extend(uint64_t v, uint32_t w) { return w == 64 ? (int64_t)v : (int64_t)(v << (64 - w)) >> (64 - w); }

uint64_t ref_extract(uint64_t v, uint32_t offset, uint32_t bits, uint32_t w, bool is_signed)
{
    // An empty field is 0 even when signed; it has no sign bit, and sign_extend cannot take a
    // width of 0.
    if (bits == 0)
        return 0;
    const uint64_t field = (v >> offset) & mask_of(bits);
    // With v = 0xf0, offset 4, bits 4 and w = 8, the field is 0xf: unsigned gives 0x0f, signed
    // gives 0xff.
    return (is_signed ? (uint64_t)sign_extend(field, bits) : field) & mask_of(w);
}

uint64_t ref_insert(uint64_t base, uint64_t insert, uint32_t offset, uint32_t bits, uint32_t w)
{
    // Shifts bind tighter than &, so the field mask is moved first and then cut to the width.
    // Offset 2 and bits 3 give 0x1c; inserting 0 into 0xff at w = 8 gives 0xe3. With no bits the
    // mask is 0 and the base comes back unchanged.
    const uint64_t field = mask_of(bits) << offset & mask_of(w);
    return ((base & ~field) | (insert << offset & field)) & mask_of(w);
}

// Bit i lands at w - 1 - i, so 0x01 becomes 0x80 at 8 bits and 0x8000 at 16.
uint64_t ref_reverse(uint64_t v, uint32_t w)
{
    uint64_t r = 0;
    for (uint32_t i = 0; i < w; ++i)
        r |= (v >> i & 1) << (w - 1 - i);
    return r;
}

int64_t ref_find_lsb(uint64_t v)
{
    // Zero has no set bit; without this exit the loop below would not find an end.
    if (!v)
        return -1;
    int64_t i = 0;
    while (!(v >> i & 1))
        ++i;
    return i;
}

// At 8 bits 0xfe gives 7 unsigned, but signed it is -2, whose complement 0x01 gives 0. Zero, and
// signed -1, leave no bit to find and give -1.
int64_t ref_find_msb(uint64_t v, uint32_t w, bool is_signed)
{
    v &= mask_of(w);
    if (is_signed && (v >> (w - 1) & 1))
        v = ~v & mask_of(w); /* a negative value: the highest bit unlike the sign */
    for (int64_t i = w - 1; i >= 0; --i)
        if (v >> i & 1)
            return i;
    return -1;
}

// Failure messages print the seed, so a run can be repeated by putting it in ZUNO_TEST_SEED.
uint32_t test_seed() { return build_test_seed(0x5eed1234u); }

class build_bits_test : public folding_ir_test {
protected:
    cmpbe_type int_type(uint32_t w, uint32_t lanes = 1)
    {
        const uint32_t code = w == 8 ? CMPBEP_SIZE_CODE_8 : w == 16 ? CMPBEP_SIZE_CODE_16
                            : w == 32 ? CMPBEP_SIZE_CODE_32 : CMPBEP_SIZE_CODE_64;
        return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, lanes);
    }
    // Bits above the width are cut off, so callers may pass a sign-extended negative:
    // i32_value(-1) holds 0xffffffff. With several lanes, each one holds the same value.
    cmpbep_node *value(uint32_t w, uint64_t v, uint32_t lanes = 1)
    {
        cmpbep_node *n = cmpbep_node_new_const_splat_typed(&shader, b, int_type(w, lanes), v & mask_of(w));
        EXPECT_TRUE(n);
        return n;
    }
    cmpbep_node *i32_value(int64_t v) { return value(32, (uint64_t)v); }
    /* Lane `lane` of a folded result, or a failure naming the node left.
     * The folder keeps NOT nodes by design; the bitwise nodes they hold up
     * are evaluated here, every other op must have folded. */
    ::testing::AssertionResult folded(const cmpbep_node *n, uint32_t lane, uint64_t *bits)
    {
        if (!n)
            return ::testing::AssertionFailure() << "no node";
        // The size code serves as a power of two of bytes, so 8 shifted by it is the lane width in
        // bits.
        const uint64_t mask = mask_of(8u << cmpbep_type_element_size_code(n->type));
        uint64_t a = 0, b2 = 0, c = 0;
        // Recurses on an operand in the same lane; a failure deep in the tree comes back with the
        // name of the op that did not fold.
        auto operand = [&](uint32_t i, uint64_t *out) {
            return folded(cmpbep_node_get_operand(n, i), lane, out);
        };
        switch (n->op) {
        case CMPBE_OP_CONSTANT: *bits = cmpbep_node_const_lane_bits(n, lane); return ::testing::AssertionSuccess();
        // The complement is taken on 64 bits and must be cut to the lane: 0x0001 at 16 bits gives
        // 0xfffe.
        case CMPBE_OP_NOT:
            if (::testing::AssertionResult r = operand(0, &a); !r)
                return r;
            *bits = ~a & mask;
            return ::testing::AssertionSuccess();
        case CMPBE_OP_AND:
        case CMPBE_OP_OR:
            if (::testing::AssertionResult r = operand(0, &a); !r)
                return r;
            if (::testing::AssertionResult r = operand(1, &b2); !r)
                return r;
            *bits = n->op == CMPBE_OP_AND ? a & b2 : a | b2;
            return ::testing::AssertionSuccess();
        // Operand 2 is the condition: nonzero picks operand 0, zero picks operand 1.
        case CMPBE_OP_MUX:
            if (::testing::AssertionResult r = operand(0, &a); !r)
                return r;
            if (::testing::AssertionResult r = operand(1, &b2); !r)
                return r;
            if (::testing::AssertionResult r = operand(2, &c); !r)
                return r;
            *bits = c ? a : b2;
            return ::testing::AssertionSuccess();
        default: return ::testing::AssertionFailure() << "left a " << cmpbep_op_token(n->op);
        }
    }
};

const uint32_t widths[] = {8, 16, 32, 64};

} // namespace

TEST_F(build_bits_test, bit_fields_match_the_model)
{
    const uint32_t seed = test_seed();
    std::mt19937_64 prng(seed);
    for (uint32_t w : widths) {
        for (int trial = 0; trial < 150; ++trial) {
            const uint64_t v = prng() & mask_of(w), other = prng() & mask_of(w);
            /* The edges (no bits, the whole value) and random fields. */
            uint32_t bits = trial == 0 ? 0 : trial == 1 ? w : (uint32_t)(prng() % (w + 1));
            // Offset plus bits stays within w, which keeps each field inside the value: at w = 8
            // with 5 bits the offset is 0 to 3.
            uint32_t offset = trial == 1 || bits == w ? 0 : (uint32_t)(prng() % (w - bits + 1));
            // An empty field at the last bit position, the third edge case.
            if (trial == 2) {
                bits = 0;
                offset = w - 1;
            }
            // Every third trial runs on three-lane vectors while offset and bits stay scalar, so
            // the builders must apply one scalar field to each lane.
            const uint32_t lanes = trial % 3 == 0 ? 3 : 1;
            for (const bool is_signed : {false, true}) {
                cmpbep_node *r = cmpbep_build_bitfield_extract(&shader, b, is_signed, value(w, v, lanes),
                                                               i32_value(offset), i32_value(bits));
                uint64_t got = 0;
                // Reads the last lane, so a vector trial also shows that lanes after the first are
                // computed; the insert below reads lane 0.
                ASSERT_TRUE(folded(r, lanes - 1, &got)) << "extract w" << w << " seed " << seed;
                EXPECT_EQ(got, ref_extract(v, offset, bits, w, is_signed))
                    << std::hex << "extract w" << std::dec << w << " v " << v << " offset " << offset << " bits "
                    << bits << (is_signed ? " signed" : "") << " seed " << seed;
            }
            cmpbep_node *r = cmpbep_build_bitfield_insert(&shader, b, value(w, v, lanes), value(w, other, lanes),
                                                          i32_value(offset), i32_value(bits));
            uint64_t got = 0;
            ASSERT_TRUE(folded(r, 0, &got)) << "insert w" << w << " seed " << seed;
            EXPECT_EQ(got, ref_insert(v, other, offset, bits, w))
                << "insert w" << w << " v " << v << " insert " << other << " offset " << offset << " bits " << bits
                << " seed " << seed;
            r = cmpbep_build_bitfield_reverse(&shader, b, value(w, v));
            ASSERT_TRUE(folded(r, 0, &got)) << "reverse w" << w;
            EXPECT_EQ(got, ref_reverse(v, w)) << "reverse w" << w << " v " << v << " seed " << seed;
        }
    }
}

TEST_F(build_bits_test, set_bits_match_the_model)
{
    const uint32_t seed = test_seed();
    std::mt19937_64 prng(seed);
    for (uint32_t w : widths) {
        for (int trial = 0; trial < 200; ++trial) {
            /* Edges first: 0, all ones, -2, 1, 8; then random values with
             * random runs of leading zeros. */
            static const uint64_t edges[] = {0, ~0ull, ~1ull, 1, 8};
            // Shifting by 0 to 63 varies where the highest set bit lies; unshifted random values
            // would nearly always have it near the top.
            uint64_t v = trial < 5 ? edges[trial] : prng() >> (prng() % 64);
            v &= mask_of(w);
            for (const int narrow : {0, 1}) {
                // A narrow result has 16 bits whatever the operand's width. The expected value is
                // cut to the result's width, so "not found" is 0xffff when narrow and 0xff for a
                // plain 8-bit result.
                const uint32_t rw = narrow ? 16 : w;
                uint64_t got = 0;
                ASSERT_TRUE(folded(cmpbep_build_find_lsb(&shader, b, value(w, v), narrow), 0, &got));
                EXPECT_EQ(got, (uint64_t)ref_find_lsb(v) & mask_of(rw)) << "findLSB w" << w << " v " << v;
                for (const bool is_signed : {false, true}) {
                    ASSERT_TRUE(folded(cmpbep_build_find_msb(&shader, b, is_signed, value(w, v), narrow), 0, &got));
                    EXPECT_EQ(got, (uint64_t)ref_find_msb(v, w, is_signed) & mask_of(rw))
                        << "findMSB w" << w << " v " << v << (is_signed ? " signed" : "") << " seed " << seed;
                }
            }
        }
    }
    /* GLSL ES results are 16-bit integers. */
    cmpbep_node *r = cmpbep_build_find_lsb(&shader, b, i32_value(8), 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, int_type(16));
}

TEST_F(build_bits_test, carries_borrows_and_extended_products)
{
    struct carry_case {
        uint32_t x, y;
    };
    // The pairs sit around the wrap points: 0xffffffff + 1 carries and leaves 0, 0 - 1 borrows and
    // leaves 0xffffffff, and 7 - 7 shows that equal operands do not borrow.
    static const carry_case cases[] = {{0xffffffffu, 1}, {0, 1}, {7, 7}, {0x80000000u, 0x80000000u}, {1, 0}};
    for (const carry_case &c : cases) {
        cmpbep_node *carry = nullptr, *borrow = nullptr;
        uint64_t sum = 0, difference = 0, carried = 0, borrowed = 0;
        // The carry is written through the pointer during this call, so it can only be checked
        // afterwards; the same holds for the borrow.
        ASSERT_TRUE(folded(cmpbep_build_uadd_carry(&shader, b, i32_value(c.x), i32_value(c.y), &carry), 0, &sum));
        ASSERT_TRUE(folded(carry, 0, &carried));
        ASSERT_TRUE(
            folded(cmpbep_build_usub_borrow(&shader, b, i32_value(c.x), i32_value(c.y), &borrow), 0, &difference));
        ASSERT_TRUE(folded(borrow, 0, &borrowed));
        EXPECT_EQ(sum, (uint32_t)(c.x + c.y));
        // The sum is redone in 64 bits, where the carry shows as a value above 32 bits instead of
        // being lost.
        EXPECT_EQ(carried, (uint64_t)c.x + c.y > 0xffffffffu ? 1u : 0u);
        EXPECT_EQ(difference, (uint32_t)(c.x - c.y));
        EXPECT_EQ(borrowed, c.x < c.y ? 1u : 0u);
    }
    struct product_case {
        bool is_signed;
        uint32_t x, y;
    };
    // Signed -1 * 1 must fill the high half with ones, while unsigned 0xffffffff * 2 is
    // 0x1fffffffe, with high half 1. The square of 0x80000000 is 2^62 under both readings, so both
    // expect a high half of 0x40000000.
    static const product_case products[] = {
        {true, 0xffffffffu, 1}, {false, 0xffffffffu, 2}, {true, 0x80000000u, 0x80000000u},
        {false, 0x80000000u, 0x80000000u}, {true, 12345, 0xfffffff0u},
    };
    for (const product_case &c : products) {
        cmpbep_node *msb = nullptr, *lsb = nullptr;
        uint64_t high = 0, low = 0;
        ASSERT_TRUE(cmpbep_build_mul_extended(&shader, b, c.is_signed, i32_value(c.x), i32_value(c.y), &msb, &lsb));
        ASSERT_TRUE(folded(msb, 0, &high));
        ASSERT_TRUE(folded(lsb, 0, &low));
        // Signed operands go through int32_t first so that their sign reaches the upper 32 bits;
        // widening the uint32_t directly would give the unsigned product.
        const uint64_t want = c.is_signed ? (uint64_t)((int64_t)(int32_t)c.x * (int64_t)(int32_t)c.y)
                                          : (uint64_t)c.x * c.y;
        EXPECT_EQ(high, want >> 32) << c.x << " * " << c.y;
        EXPECT_EQ(low, want & 0xffffffffu) << c.x << " * " << c.y;
    }
}

TEST_F(build_bits_test, out_parameters_store_at_their_own_width)
{
    shader.ir_stage_flags = 0; /* keep the nodes to look at them */
    cmpbep_node *address = node(b, CMPBE_OP_UNDEF, p32);
    struct width_case {
        uint32_t destination_bits;
        bool is_signed;
        cmpbe_op conversion; /* UNDEF: none */
    };
    // The value to store is 32 bits wide: a narrower destination truncates, a wider one extends by
    // signedness, and an equal one takes the value unconverted, which is then still the UNDEF node
    // itself.
    static const width_case cases[] = {
        {16, false, CMPBE_OP_ITRUNC}, {64, false, CMPBE_OP_ZEXT}, {64, true, CMPBE_OP_SEXT},
        {32, true, CMPBE_OP_UNDEF},
    };
    for (const width_case &c : cases) {
        cmpbep_node *destination = op(b, CMPBE_OP_LOAD, {address}, int_type(c.destination_bits));
        // The slot is a separate copy, so destination still names the load for the checks after
        // the call.
        cmpbep_node *slot = destination;
        cmpbep_node *stored = cmpbep_build_store_out_param(&shader, b, c.is_signed, node(b), &slot);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->op, CMPBE_OP_STORE);
        EXPECT_EQ(stored->type, destination->type);
        // The slot holds a load, and the store must go to the address that load reads from, not to
        // the loaded value.
        EXPECT_EQ(cmpbep_node_get_operand(stored, 0), address);
        const cmpbep_node *v = cmpbep_node_get_operand(stored, 1);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->op == CMPBE_OP_UNDEF ? CMPBE_OP_UNDEF : v->op, c.conversion) << c.destination_bits;
        EXPECT_EQ(v->type, destination->type);
    }
    /* An empty slot takes the value itself. */
    cmpbep_node *slot = nullptr, *v = node(b);
    EXPECT_EQ(cmpbep_build_store_out_param(&shader, b, 0, v, &slot), v);
    EXPECT_EQ(slot, v);
}

TEST_F(build_bits_test, guarded_builders_build_the_op)
{
    cmpbep_node *address = node(b, CMPBE_OP_UNDEF, p32);
    // Each arity is tried with an atomic that takes that many operands, address first; the op must
    // come out unchanged even though folding is on in this test.
    cmpbep_node *n = cmpbep_build_guarded_op2(&shader, b, i32, CMPBE_OP_ATOMIC_ADD, address, node(b));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->op, CMPBE_OP_ATOMIC_ADD);
    EXPECT_TRUE(cmpbep_node_is_pinned(n));
    n = cmpbep_build_guarded_op3(&shader, b, i32, CMPBE_OP_ATOMIC_CMPXCHG, address, node(b), node(b));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->op, CMPBE_OP_ATOMIC_CMPXCHG);
    n = cmpbep_build_guarded_op1(&shader, b, i32, CMPBE_OP_ATOMIC_INC, address);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->op, CMPBE_OP_ATOMIC_INC);
}
