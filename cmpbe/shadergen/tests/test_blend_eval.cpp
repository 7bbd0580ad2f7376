/* Blend bodies run through the IR evaluator: the destination loads answer
 * with chosen values, the stores are captured, and the results are held
 * against host models of the GLES blend equations and of
 * GL_KHR_blend_equation_advanced in double precision (within 16-bit
 * rounding), and of the logic operations bit for bit. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/shadergen/tests/shadergen_test_util.h"
#include "cmpbe/zuno_cmpbe_shader.h"

namespace {

// Builds blend shaders, evaluates them on the host and compares what they store with reference
// models. Each run passes a record through the evaluator to the answer callback, which feeds in
// the source and destination and collects the stored bytes. Inputs come from a seeded generator,
// and the seed is put in the failure trace so a failing trial can be repeated. The float tests
// compare within a tolerance, the logic test byte by byte.
uint32_t seed() { return shadergen_test_seed(1151u); }

// Reaches the callback as its untyped argument. The stores are kept in the order they are
// evaluated, one byte vector for each.
struct run_io {
    cmpbep_shader *shader;
    float source[4];
    uint8_t destination[16]; /* what every load answers, in the load's type */
    std::vector<std::vector<uint8_t>> stores;
};

uint32_t lane_bytes(cmpbe_type t) { return cmpbep_size_code_bytes_times(cmpbep_type_element_size_code(t), 1); }

// Any width other than 2 is read as a 32-bit float, so callers must pass 2 or 4. The memcpy avoids
// alignment demands on the byte buffers.
double get_f(cmpbep_shader *sh, const uint8_t *p, uint32_t bytes)
{
    if (bytes == 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        return cmpbe_fp16_bits_to_double(sh, v);
    }
    uint32_t v;
    memcpy(&v, p, 4);
    return cmpbe_fp32_bits_to_double(sh, v);
}

// Writing is where rounding happens: a double becomes the nearest value the lane can hold, so a
// later get_f returns the rounded number.
void put_f(cmpbep_shader *sh, uint8_t *p, uint32_t bytes, double v)
{
    if (bytes == 2) {
        const uint16_t b = cmpbe_double_to_fp16_bits(sh, v);
        memcpy(p, &b, 2);
    } else {
        const uint32_t b = cmpbe_double_to_fp32_bits(sh, v);
        memcpy(p, &b, 4);
    }
}

/* The ops the evaluator leaves to its caller (float results rounded to
 * their precision, as the GPU's operations are). */
int answer(cmpbep_node *node, void *argument)
{
    run_io *io = static_cast<run_io *>(argument);
    cmpbep_shader *sh = io->shader;
    uint8_t *out = cmpbep_eval_value(node);
    const uint32_t lanes = cmpbep_type_vector_size(node->type);
    const uint32_t bytes = lane_bytes(node->type);
    // Fetches an operand's value buffer from the evaluator; the operand must already have been
    // evaluated.
    auto operand = [&](uint32_t i) { return cmpbep_eval_value(cmpbep_node_get_operand(node, i)); };
    switch (node->op) {
    case CMPBE_OP_GETPARAM:
        for (uint32_t i = 0; i < lanes; ++i)
            put_f(sh, out + i * bytes, bytes, io->source[i]);
        return 1;
    // Both answer with four zero bytes, so whatever the body derives from them is the same in
    // every run.
    case CMPBE_OP_KTN_R60:
    case CMPBE_OP_KTN_R61:
        memset(out, 0, 4);
        return 1;
    // A raw copy with no conversion: the test must lay the bytes out in the load's own type,
    // halves for the blend tests and plain bytes for the logic test.
    case CMPBE_OP_KTN_LD_TILE:
        memcpy(out, io->destination, cmpbep_type_size_bytes(node->type));
        return 1;
    // Operand 4 is the value being stored, while the number of bytes captured comes from the store
    // node's own type.
    case CMPBE_OP_KTN_ST_TILE: {
        const uint8_t *v = operand(4);
        io->stores.emplace_back(v, v + cmpbep_type_size_bytes(node->type));
        return 1;
    }
    // Complementing has no carry between bytes, so going byte by byte is right for any lane width.
    case CMPBE_OP_NOT:
        for (uint32_t i = 0; i < lanes * bytes; ++i)
            out[i] = (uint8_t)~operand(0)[i];
        return 1;
    case CMPBE_OP_FCLAMP:
    case CMPBE_OP_FSUB:
    case CMPBE_OP_SQRT_FAST:
    case CMPBE_OP_FDIV_FAST:
    // Divides each lane by lane 3 of the same operand: (1, 2, 3, 4) gives (0.25, 0.5, 0.75, 1).
    case CMPBE_OP_MOVDW:
        for (uint32_t i = 0; i < lanes; ++i) {
            const double a = get_f(sh, operand(0) + i * bytes, bytes);
            double r;
            if (node->op == CMPBE_OP_FCLAMP)
                r = std::min(std::max(a, get_f(sh, operand(1) + i * bytes, bytes)),
                             get_f(sh, operand(2) + i * bytes, bytes));
            else if (node->op == CMPBE_OP_FSUB)
                r = a - get_f(sh, operand(1) + i * bytes, bytes);
            else if (node->op == CMPBE_OP_SQRT_FAST)
                r = sqrt(a);
            else if (node->op == CMPBE_OP_FDIV_FAST)
                r = a / get_f(sh, operand(1) + i * bytes, bytes);
            else
                r = a / get_f(sh, operand(0) + 3 * bytes, bytes);
            // The arithmetic above is done in double and rounded once here, to the width of the
            // result's lanes.
            put_f(sh, out + i * bytes, bytes, r);
        }
        return 1;
    // Zero reports an op without an answer here. A generator change that brings in such an op
    // needs a new case above.
    default:
        return 0;
    }
}

struct fixture : generated_shader {
    explicit fixture(const blend_shader_state &s)
        : generated_shader([&](cmpbep_log *log) { return cmpbep_blend_build_shader(&s, 0, test_alloc, test_free, log); })
    {
    }

    /* The captured stores of one run. */
    std::vector<std::vector<uint8_t>> run(const float source[4], const uint8_t destination[16])
    {
        // A fresh record for each call, so stores from an earlier run never mix with this one's.
        run_io io{shader, {}, {}, {}};
        memcpy(io.source, source, sizeof(io.source));
        memcpy(io.destination, destination, sizeof(io.destination));
        // Starts at 1 so that the check below also fails if the evaluator never writes it.
        uint32_t not_finished = 1;
        cmpbep_node *results[1] = {};
        EXPECT_EQ(cmpbep_eval_function(shader, shader->arena, entry, 0, results, 1u << 16, &not_finished, answer, &io,
                                       nullptr, nullptr),
                  1);
        EXPECT_EQ(not_finished, 0u);
        return io.stores;
    }
};

// The write mask is ORed in as 15, so a caller that wants a narrower one must clear those bits
// afterwards. The blend colours are exactly representable as halves, so they add no rounding
// error.
blend_shader_state state_of(uint32_t bits0, uint32_t bits1)
{
    blend_shader_state s{};
    s.bits[0] = bits0;
    s.bits[1] = bits1 | 15u << 13; /* write mask RGBA */
    s.blend_color[0] = 0.25f;
    s.blend_color[1] = 0.5f;
    s.blend_color[2] = 0.75f;
    s.blend_color[3] = 0.125f;
    return s;
}

/* Factor selector values of the host model. */
double factor(uint32_t sel, uint32_t inv, const double s[4], const double d[4], const double k[4], int lane)
{
    double v;
    switch (sel) {
    case 0: v = 0.0; break;
    case 1: v = s[lane]; break;
    case 2: v = d[lane]; break;
    case 3: v = s[3]; break;
    case 4: v = d[3]; break;
    case 5: v = k[lane]; break;
    case 6: v = k[3]; break;
    // Selector 7 is the saturated source alpha: source alpha 0.75 over destination alpha 0.5 gives
    // 0.5 for the colour lanes, and the alpha lane gets 1.
    default: v = lane == 3 ? 1.0 : std::min(s[3], 1.0 - d[3]);
    }
    // Inversion applies after the selection, so selector 0 inverted is the constant factor 1.
    return inv ? 1.0 - v : v;
}

// Minimum and maximum ignore the factors, as in GL. The other results may leave the range 0 to 1,
// and the caller clamps them.
double classic(uint32_t eq, double s, double d, double sf, double df)
{
    switch (eq) {
    case 0: return s * sf + d * df;
    case 1: return s * sf - d * df;
    case 2: return d * df - s * sf;
    case 3: return std::min(s, d);
    default: return std::max(s, d);
    }
}

double q16(double v) { return v; }

/* GL_KHR_blend_equation_advanced, premultiplied source and destination. */
void advanced(uint32_t eq, const double s[4], const double d[4], double out[4])
{
    const double as = s[3], ad = d[3];
    double cs[3], cd[3], f[3];
    for (int i = 0; i < 3; ++i) {
        // The blend functions work on colours with alpha divided out. Zero alpha yields colour 0
        // instead of a division by zero.
        cs[i] = as == 0 ? 0 : s[i] / as;
        cd[i] = ad == 0 ? 0 : d[i] / ad;
    }
    auto lum = [](const double c[3]) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; };
    // Moves a colour to luminosity l, then pulls it toward grey where a channel leaves 0 to 1. The
    // weights sum to 1, so the shift hits l exactly. For (1, 0, 0) and l 0.5 the shift is 0.2,
    // giving (1.2, 0.2, 0.2), and the upper clip turns that into about (1, 0.286, 0.286), still of
    // luminosity 0.5.
    auto set_lum = [&](const double c[3], double l, double r[3]) {
        const double dl = l - lum(c);
        double v[3] = {c[0] + dl, c[1] + dl, c[2] + dl};
        const double ll = lum(v);
        const double mn = std::min({v[0], v[1], v[2]}), mx = std::max({v[0], v[1], v[2]});
        for (int i = 0; i < 3; ++i) {
            r[i] = v[i];
            if (mn < 0)
                r[i] = ll + (r[i] - ll) * ll / (ll - mn);
            if (mx > 1)
                r[i] = ll + (r[i] - ll) * (1 - ll) / (mx - ll);
        }
    };
    // Stretches the channels so the smallest becomes 0 and the largest sat: (0.2, 0.5, 0.8) with
    // sat 0.3 gives (0, 0.15, 0.3). A grey input has no spread to divide by and gives 0.
    auto set_sat = [&](const double c[3], double sat, double r[3]) {
        const double mn = std::min({c[0], c[1], c[2]}), mx = std::max({c[0], c[1], c[2]});
        for (int i = 0; i < 3; ++i)
            r[i] = mx > mn ? (c[i] - mn) * sat / (mx - mn) : 0.0;
    };
    auto sat = [](const double c[3]) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); };
    double tmp[3];
    for (int i = 0; i < 3; ++i) {
        const double a = cs[i], b = cd[i];
        switch (eq) {
        case 5: f[i] = a * b; break;
        case 6: f[i] = a + b - a * b; break;
        case 7: f[i] = b <= 0.5 ? 2 * a * b : 1 - 2 * (1 - a) * (1 - b); break;
        case 8: f[i] = std::min(a, b); break;
        case 9: f[i] = std::max(a, b); break;
        // The order of the tests matters: a zero destination stays 0 even under a full source, and
        // a source of 1 is caught before it would divide by zero.
        case 10: f[i] = b <= 0 ? 0 : a >= 1 ? 1 : std::min(1.0, b / (1 - a)); break;
        case 11: f[i] = b >= 1 ? 1 : a <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / a); break;
        case 12: f[i] = a <= 0.5 ? 2 * a * b : 1 - 2 * (1 - a) * (1 - b); break;
        // The pieces join without a step: at a = 0.5 each one gives b, and at b = 0.25 both upper
        // pieces add (2a - 1) * 0.25.
        case 13:
            f[i] = a <= 0.5   ? b - (1 - 2 * a) * b * (1 - b)
                   : b <= 0.25 ? b + (2 * a - 1) * b * ((16 * b - 12) * b + 3)
                               : b + (2 * a - 1) * (sqrt(b) - b);
            break;
        case 14: f[i] = fabs(b - a); break;
        case 15: f[i] = a + b - 2 * a * b; break;
        default: break;
        }
    }
    // These equations mix the three channels, so they fill f here as a whole; the loop above
    // leaves it unset for them.
    if (eq == 16) {
        set_sat(cs, sat(cd), tmp);
        set_lum(tmp, lum(cd), f);
    } else if (eq == 17) {
        set_sat(cd, sat(cs), tmp);
        set_lum(tmp, lum(cd), f);
    } else if (eq == 18) {
        set_lum(cs, lum(cd), f);
    } else if (eq == 19) {
        set_lum(cd, lum(cs), f);
    }
    // Adds up three areas: where both cover, source only and destination only. With both alphas
    // 0.5 each area is 0.25, so the resulting alpha is 0.75.
    for (int i = 0; i < 3; ++i)
        out[i] = f[i] * as * ad + cs[i] * as * (1 - ad) + cd[i] * ad * (1 - as);
    out[3] = as * ad + as * (1 - ad) + ad * (1 - as);
}

std::vector<double> halves(cmpbep_shader *sh, const std::vector<uint8_t> &bytes)
{
    std::vector<double> v;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        v.push_back(get_f(sh, bytes.data() + i, 2));
    return v;
}

} // namespace

TEST(blend_eval, classic_equations_match_the_gl_model)
{
    const uint32_t sd = seed();
    std::mt19937 rng(sd);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int trial = 0; trial < 120; ++trial) {
        const uint32_t eq = rng() % 5, a_eq = rng() % 5;
        const uint32_t s = rng() % 8, si = rng() % 2, d = rng() % 8, di = rng() % 2;
        const uint32_t as = rng() % 8, asi = rng() % 2, ad = rng() % 8, adi = rng() % 2;
        // Format 0 with blending on at bit 6. The colour fields start at bit 8 and the alpha
        // fields at bit 21, so the two halves are drawn independently.
        const uint32_t bits0 = 0 | 1u << 6 | eq << 8 | si << 13 | s << 14 | di << 17 | d << 18 | a_eq << 21 |
                               asi << 24 | as << 25 | adi << 28 | ad << 29;
        const blend_shader_state st = state_of(bits0, 0);
        fixture f(st);
        ASSERT_TRUE(f.entry);
        float src[4];
        uint8_t dst[16] = {};
        double sv[4], dv[4];
        // Must repeat the blend colour that state_of sets.
        const double k[4] = {0.25, 0.5, 0.75, 0.125};
        for (int i = 0; i < 4; ++i) {
            src[i] = unit(rng);
            // The model starts from half-rounded inputs, so rounding them is not counted as an
            // error of the shader.
            sv[i] = cmpbe_fp16_bits_to_double(f.shader, cmpbe_double_to_fp16_bits(f.shader, src[i]));
            dv[i] = cmpbe_fp16_bits_to_double(f.shader, cmpbe_double_to_fp16_bits(f.shader, unit(rng)));
            put_f(f.shader, dst + 2 * i, 2, dv[i]);
        }
        const auto stores = f.run(src, dst);
        SCOPED_TRACE(testing::Message() << "seed " << sd << " trial " << trial << " bits0 " << std::hex << bits0);
        ASSERT_EQ(stores.size(), 1u);
        const std::vector<double> got = halves(f.shader, stores[0]);
        ASSERT_EQ(got.size(), 4u);
        for (int lane = 0; lane < 4; ++lane) {
            const bool alpha = lane == 3;
            // A subtraction can go below 0 and a sum above 1, so the model is clamped: 0.25 - 0.75
            // is expected as 0.
            const double want = std::min(
                1.0, std::max(0.0, classic(alpha ? a_eq : eq, sv[lane], dv[lane],
                                           factor(alpha ? as : s, alpha ? asi : si, sv, dv, k, lane),
                                           factor(alpha ? ad : d, alpha ? adi : di, sv, dv, k, lane))));
            EXPECT_NEAR(got[lane], q16(want), 4e-3) << "lane " << lane;
        }
    }
}

TEST(blend_eval, advanced_equations_match_the_khr_model)
{
    const uint32_t sd = seed();
    std::mt19937 rng(sd);
    // The lower bound keeps both alphas away from 0, where dividing by them would blow up the
    // rounding error.
    std::uniform_real_distribution<float> unit(0.05f, 1.0f);
    for (uint32_t eq = 5; eq <= 19; ++eq)
        for (int trial = 0; trial < 12; ++trial) {
            const blend_shader_state st = state_of(0 | 1u << 6 | eq << 8, 0);
            fixture f(st);
            ASSERT_TRUE(f.entry);
            /* Premultiplied colours: each channel at most its alpha. */
            float src[4];
            uint8_t dst[16] = {};
            double sv[4], dv[4];
            // The alphas are drawn first because the colours below are scaled by them.
            sv[3] = cmpbe_fp16_bits_to_double(f.shader, cmpbe_double_to_fp16_bits(f.shader, unit(rng)));
            dv[3] = cmpbe_fp16_bits_to_double(f.shader, cmpbe_double_to_fp16_bits(f.shader, unit(rng)));
            src[3] = (float)sv[3];
            for (int i = 0; i < 3; ++i) {
                sv[i] = cmpbe_fp16_bits_to_double(f.shader, cmpbe_double_to_fp16_bits(f.shader, unit(rng) * sv[3]));
                dv[i] = cmpbe_fp16_bits_to_double(f.shader, cmpbe_double_to_fp16_bits(f.shader, unit(rng) * dv[3]));
                src[i] = (float)sv[i];
            }
            for (int i = 0; i < 4; ++i)
                put_f(f.shader, dst + 2 * i, 2, dv[i]);
            const auto stores = f.run(src, dst);
            SCOPED_TRACE(testing::Message() << "seed " << sd << " equation " << eq << " trial " << trial);
            ASSERT_EQ(stores.size(), 1u);
            const std::vector<double> got = halves(f.shader, stores[0]);
            double want[4];
            advanced(eq, sv, dv, want);
            // The tolerance is wider than for the classic equations, since dividing by an alpha as
            // small as 0.05 magnifies a rounding error up to twenty times.
            for (int lane = 0; lane < 4; ++lane)
                EXPECT_NEAR(got[lane], std::min(1.0, std::max(0.0, want[lane])), 1.5e-2) << "lane " << lane;
        }
}

TEST(blend_eval, logic_operations_bit_for_bit)
{
    const uint32_t sd = seed();
    std::mt19937 rng(sd);
    for (uint32_t op = 0; op < 16; ++op)
        for (uint32_t mask : {15u, 5u, 0u}) {
            blend_shader_state st = state_of(0, 1u | op << 1);
            // The old mask has to be cleared first, because ORing 5 or 0 into 15 would leave 15.
            st.bits[1] = (st.bits[1] & ~(15u << 13)) | mask << 13;
            fixture f(st);
            ASSERT_TRUE(f.entry);
            float src[4];
            uint8_t s_bytes[4], dst[16] = {};
            for (int i = 0; i < 4; ++i) {
                const uint32_t b = rng() % 256;
                src[i] = (float)(b / 255.0);
                /* The packing: f16 source times 255 in f16, to nearest even. */
                const double x = cmpbe_fp16_bits_to_double(f.shader, cmpbe_double_to_fp16_bits(f.shader, src[i]));
                const double p = cmpbe_fp16_bits_to_double(f.shader, cmpbe_double_to_fp16_bits(f.shader, x * 255.0));
                s_bytes[i] = (uint8_t)nearbyint(p);
                // The destination is raw pixel bytes here, not halves; only the first four are
                // filled.
                dst[i] = (uint8_t)rng();
            }
            const auto stores = f.run(src, dst);
            SCOPED_TRACE(testing::Message() << "seed " << sd << " op " << op << " mask " << mask);
            ASSERT_EQ(stores.size(), 1u);
            // Four bytes, one per channel, show that the store carries packed integers and not
            // four halves.
            ASSERT_EQ(stores[0].size(), 4u);
            for (int i = 0; i < 4; ++i) {
                const uint8_t s = s_bytes[i], d = dst[i];
                // Indexed by the operation number. The complements are computed as int, so the
                // casts drop the high bits: for s = 0xf0, ~s becomes 0x0f.
                const uint8_t table[16] = {0,
                                           (uint8_t)(s & d),
                                           (uint8_t)(s & ~d),
                                           s,
                                           (uint8_t)(~s & d),
                                           d,
                                           (uint8_t)(s ^ d),
                                           (uint8_t)(s | d),
                                           (uint8_t)~(s | d),
                                           (uint8_t)~(s ^ d),
                                           (uint8_t)~d,
                                           (uint8_t)(s | ~d),
                                           (uint8_t)~s,
                                           (uint8_t)(~s | d),
                                           (uint8_t)~(s & d),
                                           0xff};
                // Mask bit i guards byte i: with mask 5, bytes 0 and 2 take the result while 1 and
                // 3 keep the destination.
                const uint8_t want = mask >> i & 1u ? table[op] : d;
                EXPECT_EQ(stores[0][i], want) << "byte " << i;
            }
        }
}
