/* The packed 16-bit arithmetic, explicit-memory and internal load rows,
 * which no shader can reach yet (the front end does not declare them): the
 * built nodes evaluated on the host against a model of the words, over
 * seeded random arguments, and the shape of the raw and special loads and
 * stores. */
#include <random>
#include <vector>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

/* A value on the host: its lanes, each `bits` wide. */
struct lanes {
    uint32_t bits = 32;
    std::vector<uint64_t> v;
};

/* The integer ops the packed rows build, lane by lane; BITCAST regroups
 * the bits little-end first; anything else fails the test. */
lanes eval(const cmpbep_node *n)
{
    lanes r;
    if (!n) {
        ADD_FAILURE() << "no node";
        return r;
    }
    r.bits = 8u << cmpbep_type_element_size_code(n->type);
    const uint32_t count = cmpbep_type_vector_size(n->type);
    const uint64_t mask = r.bits >= 64 ? ~0ull : (1ull << r.bits) - 1;
    auto in = [&](uint32_t i) { return eval(cmpbep_node_get_operand(n, i)); };
    switch (n->op) {
    case CMPBE_OP_CONSTANT:
        for (uint32_t i = 0; i < count; ++i)
            r.v.push_back(cmpbep_node_const_lane_bits(n, i) & mask);
        break;
    case CMPBE_OP_BITCAST: {
        const lanes a = in(0);
        std::vector<uint8_t> bytes;
        for (uint64_t x : a.v)
            for (uint32_t k = 0; k < a.bits / 8; ++k)
                bytes.push_back((uint8_t)(x >> (8 * k)));
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t x = 0;
            for (uint32_t k = 0; k < r.bits / 8; ++k)
                x |= (uint64_t)bytes.at(i * r.bits / 8 + k) << (8 * k);
            r.v.push_back(x);
        }
        break;
    }
    case CMPBE_OP_MUL:
    case CMPBE_OP_ADD:
    case CMPBE_OP_SUB: {
        const lanes a = in(0), b = in(1);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t x = a.v.at(i), y = b.v.at(i);
            r.v.push_back((n->op == CMPBE_OP_MUL ? x * y : n->op == CMPBE_OP_ADD ? x + y : x - y) & mask);
        }
        break;
    }
    case CMPBE_OP_ITRUNC:
    case CMPBE_OP_ZEXT:
        for (uint64_t x : in(0).v)
            r.v.push_back(x & mask);
        break;
    case CMPBE_OP_SWIZZLE: {
        const lanes a = in(0);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t from = n->attrs.swizzle.lanes[i];
            /* An empty lane: any value; the model writes 0 there too. */
            r.v.push_back(from == CMPBEP_SWIZZLE_UNUSED ? 0 : a.v.at(from));
        }
        break;
    }
    default: ADD_FAILURE() << "op " << n->op; break;
    }
    EXPECT_EQ(r.v.size(), count) << "op " << n->op;
    return r;
}

uint32_t half(uint32_t word, uint32_t k)
{
    return (word >> (16 * k)) & 0xffffu;
}

TEST(essl_translate, packed_rows_compute_the_words_of_their_model)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : 147u;
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    std::mt19937 rng(seed);
    entry_stage st("compute_shader", 0);
    ASSERT_TRUE(st.shader);
    cmpbep_shader *sh = st.shader;
    cmpbep_block *b = st.block;
    auto words = [&](uint32_t n, std::vector<uint32_t> *out) {
        out->clear();
        for (uint32_t i = 0; i < n; ++i)
            out->push_back((uint32_t)rng());
        return cmpbep_node_new_const_u32(sh, b, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, n), n,
                                         out->data());
    };
    for (int round = 0; round < 50; ++round) {
        const uint32_t n = 1 + (uint32_t)rng() % 4;
        std::vector<uint32_t> a, x, c;
        cmpbep_node *na = words(n, &a), *nx = words(n, &x), *nc = words(n, &c);
        ASSERT_TRUE(na && nx && nc);
        std::vector<uint64_t> fma, sub;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t f = 0, s = 0;
            for (uint32_t k = 0; k < 2; ++k) {
                f |= ((half(a[i], k) * half(x[i], k) + half(c[i], k)) & 0xffffu) << (16 * k);
                s |= ((half(a[i], k) - half(x[i], k)) & 0xffffu) << (16 * k);
            }
            fma.push_back(f);
            sub.push_back(s);
        }
        EXPECT_EQ(eval(cmpbep_essl2ir_packed_fma(sh, b, na, nx, nc)).v, fma) << "fma of " << n;
        EXPECT_EQ(eval(cmpbep_essl2ir_packed_sub(sh, b, na, nx)).v, sub) << "sub of " << n;

        /* Fields past the 2n lanes leave their lane empty (modelled 0). */
        const uint32_t pattern = (uint32_t)rng() & 0x77777777u;
        std::vector<uint64_t> moved(n, 0);
        for (uint32_t i = 0; i < 2 * n; ++i) {
            const uint32_t from = (pattern >> (4 * i)) & 15u;
            const uint32_t h = from < 2 * n ? half(a[from / 2], from % 2) : 0;
            moved[i / 2] |= (uint64_t)h << (16 * (i % 2));
        }
        cmpbep_node *np = cmpbep_node_new_const_int(sh, b, pattern, 1, CMPBEP_SIZE_CODE_32);
        EXPECT_EQ(eval(cmpbep_essl2ir_packed_swizzle(sh, b, na, np)).v, moved) << "swizzle " << std::hex << pattern;

        if (n % 2 == 0) {
            std::vector<uint64_t> narrow;
            for (uint32_t i = 0; i < n; i += 2)
                narrow.push_back((a[i] & 0xffffu) | (uint64_t)(a[i + 1] & 0xffffu) << 16);
            EXPECT_EQ(eval(cmpbep_essl2ir_packed_narrow16(sh, b, na)).v, narrow);
        } else {
            EXPECT_EQ(cmpbep_essl2ir_packed_narrow16(sh, b, na), nullptr) << "an odd count of words";
        }
        if (n == 4) {
            uint64_t bytes = 0;
            for (uint32_t i = 0; i < 4; ++i)
                bytes |= (uint64_t)(a[i] & 0xffu) << (8 * i);
            EXPECT_EQ(eval(cmpbep_essl2ir_packed_narrow8(sh, b, na)).v, std::vector<uint64_t>{bytes});
        }
        if (n <= 2) {
            std::vector<uint64_t> wide;
            for (uint32_t i = 0; i < n; ++i)
                for (uint32_t k = 0; k < 2; ++k)
                    wide.push_back(half(a[i], k));
            EXPECT_EQ(eval(cmpbep_essl2ir_packed_zext16(sh, b, na)).v, wide);
        }
        if (n == 1) {
            std::vector<uint64_t> wide;
            for (uint32_t k = 0; k < 4; ++k)
                wide.push_back((a[0] >> (8 * k)) & 0xffu);
            EXPECT_EQ(eval(cmpbep_essl2ir_packed_zext8(sh, b, na)).v, wide);
        }
    }
    /* Arguments of other shapes are refused, not built. */
    cmpbep_node *f = cmpbep_node_new_const_float(sh, b, 2, CMPBEP_SIZE_CODE_32, 1.0);
    cmpbep_node *w = cmpbep_node_new_const_int(sh, b, 1, 2, CMPBEP_SIZE_CODE_32);
    cmpbep_node *w3 = cmpbep_node_new_const_int(sh, b, 1, 3, CMPBEP_SIZE_CODE_32);
    EXPECT_EQ(cmpbep_essl2ir_packed_sub(sh, b, f, f), nullptr);
    EXPECT_EQ(cmpbep_essl2ir_packed_sub(sh, b, w, w3), nullptr);
    EXPECT_EQ(cmpbep_essl2ir_packed_swizzle(sh, b, w, cmpbep_essl2ir_packed_sub(sh, b, w, w)), nullptr)
        << "a pattern that is no constant";
}

/* Raw loads and stores: a LOAD or STORE through the 64-bit address value
 * made a global pointer, a narrower offset sign-extended and added; the
 * store is the shader's own, with no side-effect guard. And the internal
 * load of a special vec4. */
TEST(essl_translate, explicit_memory_rows_load_and_store_at_the_address)
{
    entry_stage st("fragment_shader", 0);
    ASSERT_TRUE(st.shader);
    cmpbep_shader *sh = st.shader;
    cmpbep_block *b = st.block;
    const cmpbe_type u32x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
    const cmpbe_type f32x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    const cmpbe_type pointer = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    const uint32_t bits[2] = {0x1000, 0x2};
    cmpbep_node *address = cmpbep_node_new_const_u32(sh, b, u32x2, 2, bits);
    cmpbep_node *offset = cmpbep_node_new_const_int(sh, b, -8, 1, CMPBEP_SIZE_CODE_32);
    ASSERT_TRUE(address && offset);

    cmpbep_node *load = cmpbep_essl2ir_explicit_load(sh, b, f32x4, address, nullptr);
    ASSERT_TRUE(load);
    EXPECT_EQ(load->op, CMPBE_OP_LOAD);
    EXPECT_EQ(load->type, f32x4);
    const cmpbep_node *at = cmpbep_node_get_operand(load, 0);
    EXPECT_EQ(at->op, CMPBE_OP_BITCAST);
    EXPECT_EQ(at->type, pointer);

    load = cmpbep_essl2ir_explicit_load(sh, b, f32x4, address, offset);
    ASSERT_TRUE(load);
    at = cmpbep_node_get_operand(load, 0);
    ASSERT_EQ(at->op, CMPBE_OP_ADD);
    EXPECT_EQ(at->type, pointer);
    EXPECT_EQ(cmpbep_node_get_operand(at, 1)->op, CMPBE_OP_SEXT);

    const uint32_t was = sh->guard_suppressed;
    cmpbep_node *value = cmpbep_node_new_const_float(sh, b, 4, CMPBEP_SIZE_CODE_32, 2.0);
    cmpbep_node *store = cmpbep_essl2ir_explicit_store(sh, b, address, offset, value);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->op, CMPBE_OP_STORE) << "a plain store, not a guard call";
    EXPECT_EQ(cmpbep_node_get_operand(store, 1), value);
    EXPECT_EQ(sh->guard_suppressed, was) << "the guard flag is the shader's again";

    /* The internal vec4 load of a special word: at the constant word, or
     * at 0 plus a run-time word widened to 32 bits; floats by FLOAD,
     * integers as four words. */
    const cmpbe_type special = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_SPECIAL);
    cmpbep_node *v = cmpbep_essl2ir_special_vec4_load(sh, b, f32x4, cmpbep_node_new_const_int(sh, b, 5, 1, 2), 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->op, CMPBE_OP_FLOAD);
    EXPECT_EQ(cmpbep_node_get_operand(v, 0)->type, special);
    EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(v, 0), 0), 5u);
    cmpbep_node *word16 = cmpbe_build_op1(sh, b, CMPBE_OP_ITRUNC, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 1, 1),
                                          cmpbe_build_op0(sh, b, CMPBE_OP_UNDEF, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 1)));
    v = cmpbep_essl2ir_special_vec4_load(sh, b, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 4), word16, 1);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->op, CMPBE_OP_ULOAD);
    at = cmpbep_node_get_operand(v, 0);
    ASSERT_EQ(at->op, CMPBE_OP_ADD);
    EXPECT_EQ(at->type, special);
    EXPECT_EQ(cmpbep_node_get_operand(at, 1)->op, CMPBE_OP_ZEXT);

    /* An address that is not 64 bits wide has no raw form. */
    cmpbep_node *narrow = cmpbep_node_new_const_int(sh, b, 16, 1, CMPBEP_SIZE_CODE_32);
    EXPECT_EQ(cmpbep_essl2ir_explicit_load(sh, b, f32x4, narrow, nullptr), nullptr);
    EXPECT_EQ(cmpbep_essl2ir_explicit_store(sh, b, narrow, nullptr, value), nullptr);
}

} // namespace
