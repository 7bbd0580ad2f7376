/* The special-function folds: each gives what the GPU's instruction or
 * sequence gives, so the table checks them against the models called
 * directly, lane for lane, plus the edge cases where the fold declines a
 * width or decides from the input alone. */
#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/fold/tests/fold_test_util.h"
#include "compiler/backend/cfold/zuno_cfold.h"
#include <math.h>
#include <stdlib.h>

#include <string>

namespace {

/* splitmix64 from ZUNO_TEST_SEED when set, else a fixed seed. */
struct seeded_rng {
    uint64_t seed, state;
    seeded_rng()
    {
        const char *text = getenv("ZUNO_TEST_SEED");
        seed = state = text ? strtoull(text, nullptr, 0) : 20261220u;
    }
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    std::string seed_note() const { return "seed " + std::to_string(seed); }
};

class fold_special_test : public fold_test {
protected:
    /* The shader's GPU: 0x130000 has the single-instruction reciprocals
     * (feature 48), 0xc0000 has not. */
    void on_gpu(uint32_t hw_rev) { shader.desc->options->hw_rev = hw_rev; }
    /* The node, folded; itself when the fold declines. */
    cmpbep_node *folded(cmpbe_op op, cmpbe_type type, const std::vector<fold_operand> &operands)
    {
        fold_case c{op, type, operands, {}};
        cmpbep_node *n = mk(c);
        cmpbep_node *r = cmpbep_constant_fold_node(&shader, n);
        EXPECT_TRUE(r);
        return r == n ? nullptr : r;
    }
};

uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

} // namespace

TEST_F(fold_special_test, edge_cases)
{
    on_gpu(0x130000);
    /* binary16 reciprocals lane by lane through the binary16 model */
    const std::vector<uint64_t> halves = {0x3c00, 0x4000, 0xb800, 0x7c00};
    std::vector<uint64_t> want;
    for (uint64_t h : halves)
        want.push_back(cmpbep_emu_frcp_f16((uint32_t)h));
    run({{CMPBE_OP_FRCP, tf(1, 4), {{tf(1, 4), halves}}, want}});
    /* widths a fold declines come back unchanged */
    EXPECT_FALSE(folded(CMPBE_OP_RSQ, tf(1, 2), {{tf(1, 2), {0x3c00, 0x4400}}}));
    EXPECT_FALSE(folded(CMPBE_OP_FRCP, ti(0, 2), {{ti(0, 2), {1, 2}}}));
    for (cmpbe_op op : {CMPBE_OP_EXP, CMPBE_OP_EXP10, CMPBE_OP_EXP2, CMPBE_OP_LOG2, CMPBE_OP_SQRT_FAST})
        EXPECT_FALSE(folded(op, tf(1, 1), {{tf(1, 1), {0x3c00}}})) << cmpbep_op_token(op);
    EXPECT_FALSE(folded(CMPBE_OP_EXP, tf(3, 1), {{tf(3, 1), {0x3ff0000000000000ull}}}));
    /* the clamped reciprocal: 1/0.25 = 4 clamped to |±2| */
    run({{CMPBE_OP_FRCP_C, tf(2, 2), {{tf(2, 2), {bits(0.25f), bits(0.25f)}}, {tf(2, 2), {bits(2.0f), bits(-2.0f)}}},
          {bits(2.0f), bits(2.0f)}},
         {CMPBE_OP_FRCP_C, tf(1, 1), {{tf(1, 1), {0x3400}}, {tf(1, 1), {0x4000}}}, {0x4000}}});
    /* e^x: +0 gives the step's 1; a huge x saturates the fixed point and
     * the step decides from x (+inf); a NaN stays a NaN */
    cmpbep_node *e = folded(CMPBE_OP_EXP, tf(2, 3), {{tf(2, 3), {0, bits(1e30f), 0x7fc00000}}});
    ASSERT_TRUE(e);
    EXPECT_EQ(cmpbep_node_const_lane_bits(e, 0), cmpbep_emu_exp2_split_f32(0, 0, 0));
    EXPECT_EQ(cmpbep_node_const_lane_bits(e, 0), bits(1.0f));
    EXPECT_EQ(cmpbep_node_const_lane_bits(e, 1), 0x7f800000u);
    EXPECT_EQ(cmpbep_node_const_lane_bits(e, 2) & 0x7f800000u, 0x7f800000u);
    EXPECT_NE(cmpbep_node_const_lane_bits(e, 2) & 0x007fffffu, 0u);
    /* the derivative of a constant is 0, at the node's width */
    run({{CMPBE_OP_TEX_DELTA, tf(2, 2), {{tf(2, 2), {bits(3.0f), bits(4.0f)}}}, {0, 0}},
         {CMPBE_OP_TEX_DELTA, tf(1, 4), {{tf(1, 4), {1, 2, 3, 4}}}, {0, 0, 0, 0}}});
}

/* Seeded random binary32 lanes: FRCP and RSQ equal the exports for the
 * shader's GPU (both forms), EXP and EXP10 their fixed-point route, and the
 * table functions the unit's model. */
TEST_F(fold_special_test, random_lanes_equal_the_models)
{
    seeded_rng rng;
    for (uint32_t gpu : {0x130000u, 0xc0000u}) {
        on_gpu(gpu);
        const int fast = gpu == 0x130000u;
        for (int round = 0; round < 400; ++round) {
            std::vector<uint64_t> x(16);
            for (uint64_t &v : x)
                v = (uint32_t)rng.next();
            cmpbep_node *r = folded(CMPBE_OP_FRCP, tf(2, 16), {{tf(2, 16), x}});
            cmpbep_node *q = folded(CMPBE_OP_RSQ, tf(2, 16), {{tf(2, 16), x}});
            cmpbep_node *s = folded(CMPBE_OP_SQRT_FAST, tf(2, 16), {{tf(2, 16), x}});
            ASSERT_TRUE(r && q && s) << rng.seed_note();
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t a = (uint32_t)x[i];
                EXPECT_EQ(cmpbep_node_const_lane_bits(r, i), cfold_kestrin_recip_fast_f32(a, fast)) << rng.seed_note();
                EXPECT_EQ(cmpbep_node_const_lane_bits(q, i), cfold_kestrin_rsqrt_fast_f32(a, fast)) << rng.seed_note();
                const uint32_t in_a[4] = {a, 0, 0, 0}, in_b[4] = {0, 0, 0, 0};
                uint32_t out[4] = {0, 0, 0, 0};
                ASSERT_EQ(cmpbep_emu_lut_eval(30, in_a, in_b, out, 3), 0);
                EXPECT_EQ(cmpbep_node_const_lane_bits(s, i), out[0]) << rng.seed_note();
            }
        }
    }
    /* e^x against the host for ordinary inputs: the GPU's step is within a
     * few units in the last place of the exact value. */
    for (int round = 0; round < 200; ++round) {
        const float x = (float)((double)(rng.next() % 2000000) / 20000.0 - 50.0);
        cmpbep_node *e = folded(CMPBE_OP_EXP, tf(2, 1), {{tf(2, 1), {bits(x)}}});
        cmpbep_node *t = folded(CMPBE_OP_EXP10, tf(2, 1), {{tf(2, 1), {bits(x / 4)}}});
        ASSERT_TRUE(e && t) << rng.seed_note();
        float got_e, got_t;
        const uint32_t be = (uint32_t)cmpbep_node_const_lane_bits(e, 0), bt = (uint32_t)cmpbep_node_const_lane_bits(t, 0);
        memcpy(&got_e, &be, 4);
        memcpy(&got_t, &bt, 4);
        EXPECT_NEAR(got_e, expf(x), fabsf(expf(x)) * 1e-5f) << x << " " << rng.seed_note();
        EXPECT_NEAR(got_t, powf(10.0f, x / 4), fabsf(powf(10.0f, x / 4)) * 1e-5f) << x << " " << rng.seed_note();
    }
}

/* 10^5 seeded random lanes of every binary32 special fold: each lane equals
 * the model called directly (the exports for the shader's GPU, the table
 * functions of the unit, the two steps of the power), and a hash of every
 * folded lane, EXP and EXP10 included, is pinned for the fixed seed, so the
 * 64-bit and the 32-bit builds fold alike. */
TEST_F(fold_special_test, random_lanes_hash_alike_on_every_build)
{
    seeded_rng rng;
    const uint32_t lanes = 16, rounds = 100000 / lanes;
    uint64_t hash = 0xcbf29ce484222325ull; /* FNV-1a over the lanes' bytes */
    auto mix = [&](uint32_t v) {
        for (int b = 0; b < 4; ++b)
            hash = (hash ^ ((v >> (8 * b)) & 0xff)) * 0x100000001b3ull;
    };
    auto lut = [](int32_t code, uint32_t a, uint32_t b) {
        const uint32_t in_a[4] = {a, 0, 0, 0}, in_b[4] = {b, 0, 0, 0};
        uint32_t out[4] = {0, 0, 0, 0};
        return cmpbep_emu_lut_eval(code, in_a, in_b, out, 3) == 0 ? out[0] : 0xdeadbeefu;
    };
    auto power = [](uint32_t a, uint32_t b) {
        uint32_t in_a[4] = {a, 0, 0, 0}, in_b[4] = {b, 0, 0, 0}, out[4] = {0, 0, 0, 0};
        if (cmpbep_emu_lut_eval(23, in_a, in_b, out, 3) != 0)
            return 0xdeadbeefu;
        const uint64_t p = (uint64_t)out[2] * out[3];
        const uint32_t a2[4] = {out[0], out[1], 0, 0}, b2[4] = {(uint32_t)p, (uint32_t)(p >> 32), 0, 0};
        return cmpbep_emu_lut_eval(32, a2, b2, out, 3) == 0 ? out[0] : 0xdeadbeefu;
    };
    struct op_case {
        cmpbe_op op;
        uint32_t gpu;
        bool binary;
    };
    const op_case ops[] = {
        {CMPBE_OP_FRCP, 0x130000u, false}, {CMPBE_OP_FRCP, 0xc0000u, false}, {CMPBE_OP_RSQ, 0x130000u, false},
        {CMPBE_OP_RSQ, 0xc0000u, false},   {CMPBE_OP_FRCP_C, 0x130000u, true}, {CMPBE_OP_EXP2, 0x130000u, false},
        {CMPBE_OP_LOG2, 0x130000u, false}, {CMPBE_OP_SQRT_FAST, 0x130000u, false}, {CMPBE_OP_POW, 0x130000u, true},
        {CMPBE_OP_EXP, 0x130000u, false},  {CMPBE_OP_EXP10, 0x130000u, false},
    };
    for (const op_case &c : ops) {
        on_gpu(c.gpu);
        const int fast = c.gpu == 0x130000u;
        for (uint32_t round = 0; round < rounds; ++round) {
            std::vector<uint64_t> a(lanes), b(lanes);
            for (uint32_t i = 0; i < lanes; ++i) {
                a[i] = (uint32_t)rng.next();
                b[i] = (uint32_t)rng.next();
            }
            std::vector<fold_operand> operands = {{tf(2, lanes), a}};
            if (c.binary)
                operands.push_back({tf(2, lanes), b});
            cmpbep_node *r = folded(c.op, tf(2, lanes), operands);
            ASSERT_TRUE(r) << cmpbep_op_token(c.op) << " " << rng.seed_note();
            for (uint32_t i = 0; i < lanes; ++i) {
                const uint32_t x = (uint32_t)a[i], y = (uint32_t)b[i], got = (uint32_t)cmpbep_node_const_lane_bits(r, i);
                mix(got);
                uint32_t want = got;
                switch (c.op) {
                case CMPBE_OP_FRCP: want = cfold_kestrin_recip_fast_f32(x, fast); break;
                case CMPBE_OP_RSQ: want = cfold_kestrin_rsqrt_fast_f32(x, fast); break;
                case CMPBE_OP_FRCP_C: want = lut(26, x, y); break;
                case CMPBE_OP_EXP2: want = lut(21, x, 0); break;
                case CMPBE_OP_LOG2: want = lut(16, x, 0); break;
                case CMPBE_OP_SQRT_FAST: want = lut(30, x, 0); break;
                case CMPBE_OP_POW: want = power(x, y); break;
                default: break; /* EXP and EXP10: the hash below */
                }
                if (want != got) {
                    ADD_FAILURE() << cmpbep_op_token(c.op) << " of " << std::hex << x << ", " << y << ": " << got
                                  << " where the model gives " << want << " " << rng.seed_note();
                    return;
                }
            }
        }
    }
    if (!getenv("ZUNO_TEST_SEED")) {
        EXPECT_EQ(hash, 0x66c4cb4135d42ffaull) << std::hex << hash;
    }
}
