/* The library's conversions, half loads and stores, 1.x atomics, image
 * queries and own builtins, run by LLVM's interpreter over edge tables and
 * seeded random inputs against references on the host: C's conversions
 * under each rounding mode for the conversions, the processor's F16C
 * instructions for the halves. */
#include <gtest/gtest.h>

#include <fenv.h>
#include <float.h>
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/tests/bifl_test_interpreter.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_driver.h"

namespace {

/* The rounding suffixes, the fenv mode and the F16C immediate of each. */
struct rounding {
    // Appended to the builtin's name before mangling; the reference for integer destinations also
    // picks its rounding by this text.
    const char *suffix;
    int fenv;
    int f16c;
};
// The empty suffix means nearest just for float and half destinations. For integer destinations it
// truncates, so reference_float_to_int looks at the suffix and ignores the fenv field.
const rounding roundings[] = {
    { "", FE_TONEAREST, 0 }, /* the float destinations' default */
    { "_rte", FE_TONEAREST, 0 },
    { "_rtz", FE_TOWARDZERO, 3 },
    { "_rtp", FE_UPWARD, 2 },
    { "_rtn", FE_DOWNWARD, 1 },
};

// The intrinsic needs its rounding mode as a compile-time constant, hence one call per mode
// instead of passing `mode` on. The target attribute allows F16C in this function without enabling
// it for the whole file, so callers must check has_f16c() first.
__attribute__((target("f16c"))) uint16_t f16c_round(float x, int mode)
{
    const __m128 v = _mm_set_ss(x);
    switch (mode) {
    case 0: return (uint16_t)_mm_extract_epi16(_mm_cvtps_ph(v, 0), 0);
    case 1: return (uint16_t)_mm_extract_epi16(_mm_cvtps_ph(v, 1), 0);
    case 2: return (uint16_t)_mm_extract_epi16(_mm_cvtps_ph(v, 2), 0);
    default: return (uint16_t)_mm_extract_epi16(_mm_cvtps_ph(v, 3), 0);
    }
}

// Widening needs no mode because every half value is exact as a float. The instruction also turns
// a signalling NaN into a quiet one, and the bitwise comparison of all patterns holds the library
// to that.
__attribute__((target("f16c"))) float f16c_widen(uint16_t h)
{
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}

// Asks the processor at run time; tests that use the two helpers above skip when this is false.
bool has_f16c()
{
    return __builtin_cpu_supports("f16c");
}

/* The integer types by mangled letter. */
struct int_type {
    char code;
    uint32_t bits;
    bool is_signed;
    const char *name;
};
const int_type int_types[] = {
    { 'c', 8, true, "char" },   { 'h', 8, false, "uchar" },  { 's', 16, true, "short" }, { 't', 16, false, "ushort" },
    { 'i', 32, true, "int" },   { 'j', 32, false, "uint" },  { 'l', 64, true, "long" },  { 'm', 64, false, "ulong" },
};

int64_t type_min(const int_type &t)
{
    // 64 bits are handled apart because negating 1ll << 63 would overflow. For char the result is
    // -(1 << 7) = -128.
    return t.is_signed ? (t.bits == 64 ? INT64_MIN : -(1ll << (t.bits - 1))) : 0;
}

/* The greatest value, as an unsigned 64-bit number. */
uint64_t type_max(const int_type &t)
{
    // A shift by 64 is undefined, so ulong gets its own case. char gives (1 << 7) - 1 = 127 and
    // uchar (1 << 8) - 1 = 255.
    return t.is_signed ? (1ull << (t.bits - 1)) - 1 : (t.bits == 64 ? ~0ull : (1ull << t.bits) - 1);
}

/* `v` as the type reads it (sign- or zero-extended). */
uint64_t fit(uint64_t v, const int_type &t)
{
    // The mask below would need a shift by 64, which is undefined, and there is nothing to cut off
    // anyway.
    if (t.bits == 64)
        return v;
    const uint64_t mask = (1ull << t.bits) - 1;
    v &= mask;
    // With the type's top bit set, the bits above it are filled: 0xff becomes 64 one bits (-1) for
    // char and stays 255 for uchar.
    if (t.is_signed && (v >> (t.bits - 1)))
        v |= ~mask;
    return v;
}

// Itanium mangling of a function with one builtin-type parameter: convert_char from float is
// _Z12convert_charf. Computing the length keeps the name right when _sat or a rounding suffix is
// added.
std::string mangled_convert(const std::string &name, char source)
{
    return "_Z" + std::to_string(name.size()) + name + source;
}

// SetUp loads the library, the test may then edit it, and start() builds the engine. Edits to
// `library` must come before start(), because the interpreter runs `module`, and function() needs
// start() to have set that pointer.
struct library_fixture : ::testing::Test {
    clcc_context *context = nullptr;
    llvm::Module *library = nullptr;
    llvm::Module *module = nullptr; /* the interpreter's copy */
    std::unique_ptr<llvm::ExecutionEngine> engine;

    void SetUp() override
    {
        ASSERT_EQ(clcc_context_create(nullptr, &context), 0u);
        library = clcc_get_builtin_library(context, CLCC_TARGET_KIND_GPU, 64);
        ASSERT_NE(library, nullptr);
        // Function bodies may still be unread in a lazily loaded module; they are read in here so
        // that the copy, and tests that walk the instructions, see definitions. errorToBool
        // consumes the error and is true on failure.
        ASSERT_FALSE(llvm::errorToBool(library->materializeAll()));
    }
    void TearDown() override
    {
        // The engine goes first, while the context that the library came from still exists.
        engine.reset();
        clcc_context_destroy(context);
    }
    void start() { engine = bifl_make_engine(*library, &module); }
    llvm::Function *function(const std::string &name)
    {
        llvm::Function *f = module->getFunction(name);
        // A bare declaration counts as missing, since there is no body to interpret. EXPECT does
        // not stop the test, so callers check the null result themselves.
        EXPECT_TRUE(f && !f->isDeclaration()) << name << " is not defined";
        return f && !f->isDeclaration() ? f : nullptr;
    }
};

// `bits` must be the width of the parameter in the IR, because APInt operations need equal widths.
// Negative values arrive sign-extended to 64 bits and lose their upper bits: -2 at width 8 is
// 0xfe.
llvm::GenericValue gv_int(uint64_t v, uint32_t bits)
{
    llvm::GenericValue g;
    g.IntVal = llvm::APInt(bits, v);
    return g;
}

llvm::GenericValue gv_float(float f)
{
    llvm::GenericValue g;
    g.FloatVal = f;
    return g;
}

// The interpreter reads and writes host memory through this pointer, so the object must outlive
// the run.
llvm::GenericValue gv_pointer(void *p)
{
    llvm::GenericValue g;
    g.PointerVal = p;
    return g;
}

/* Float inputs of conversions: ties under every mode, the integer types'
 * bounds and their neighbours, extremes and specials. */
std::vector<float> float_inputs(uint64_t seed)
{
    // 2147483520 and 4294967040 are the greatest floats below 2^31 and 2^32, and 8388607.5 is the
    // greatest float with a fraction. The halves such as 2.5 and 3.5 tell nearest-even from
    // rounding half up.
    std::vector<float> v = { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.5f, 2.5f, 3.5f, 126.5f, 127.0f, 127.5f, 128.0f,
                             128.5f, 254.5f, 255.0f, 255.5f, 256.0f, 32767.5f, 32768.0f, 65535.5f, 65536.0f,
                             2147483520.0f, 0x1p31f, 0x1p32f, 4294967040.0f, 0x1p63f, 0x1p64f, 9.2233715e18f,
                             1.8446743e19f, 1e30f, FLT_MAX, FLT_MIN, bifl_float_of(1), 8388607.5f, 16777217.0f,
                             INFINITY, 1e-30f };
    // The count is taken before the loop, since the loop appends to the vector it reads; without
    // it the negated values would be negated again without end.
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i)
        v.push_back(-v[i]);
    v.push_back(NAN);
    v.push_back(-NAN);
    std::mt19937_64 random(seed);
    for (int i = 0; i < 300; ++i) {
        const uint32_t b = (uint32_t)random();
        // Raw bits reach NaNs, subnormals and huge values but seldom land inside an integer range.
        // The second value therefore scales a fraction between -1 and 1 by 2^0 to 2^69, which
        // covers all the integer types and goes past 2^64.
        v.push_back(bifl_float_of(b));
        /* values of every integer range */
        v.push_back(ldexpf((float)(int32_t)b / 0x1p31f, (int)(random() % 70)));
    }
    return v;
}

/* OpenCL C's float-to-integer conversion: rounded in the mode; saturated
 * forms clamp and give 0 for NaN. False when the unsaturated result is
 * undefined (out of range). */
bool reference_float_to_int(float x, const int_type &t, const rounding &r, bool saturate, uint64_t *out)
{
    // x87 long double has a 64-bit significand, so every float, long and ulong value is exact in
    // it.
    const long double v = x;
    long double rounded;
    // No suffix truncates here, as C does when converting to an integer.
    if (r.suffix[0] == 0 || !strcmp(r.suffix, "_rtz"))
        rounded = truncl(v);
    else if (!strcmp(r.suffix, "_rte"))
        rounded = nearbyintl(v); /* the default mode: nearest even */
    else if (!strcmp(r.suffix, "_rtp"))
        rounded = ceill(v);
    else
        rounded = floorl(v);
    // The exact bounds matter: as a double, ulong's maximum would round up to 2^64, and an input
    // of 2^64 would pass as in range.
    const long double lo = (long double)type_min(t), hi = (long double)type_max(t);
    // NaN must be caught before the range check, whose comparisons are both false for it, or it
    // would reach the integer cast. The return value says whether the 0 is a defined result, which
    // holds just for the saturated forms.
    if (isnan(x)) {
        *out = 0;
        return saturate;
    }
    // The range is tested after rounding. 127.5 to char is valid when truncated to 127, but _rtp
    // makes it 128, which is undefined unsaturated and 127 saturated. Likewise -0.5 to uchar
    // truncates to a valid 0.
    if (rounded < lo || rounded > hi) {
        if (!saturate)
            return false;
        *out = rounded < lo ? (uint64_t)type_min(t) : type_max(t);
        return true;
    }
    *out = t.is_signed ? (uint64_t)(int64_t)rounded : (uint64_t)rounded;
    // Signed results are left sign-extended to 64 bits, the form the caller gets from
    // getSExtValue.
    return true;
}

/* An integer to float in a rounding mode, by the host's conversion. */
float reference_int_to_float(uint64_t v, const int_type &t, int mode)
{
    // The caller's mode is put back at the end because other code depends on it: nearbyintl in
    // reference_float_to_int needs the default mode to round to nearest even.
    const int saved = fegetround();
    fesetround(mode);
    // volatile keeps the compiler from folding the conversion or moving it out from between the
    // two fesetround calls. Just the narrowing to float can round: 16777217 lies between 16777216
    // and 16777218, and gives the first to nearest and the second upward.
    volatile long double wide = t.is_signed ? (long double)(int64_t)v : (long double)v; /* exact */
    volatile float f = (float)wide;
    fesetround(saved);
    return f;
}

} // namespace

/* Every integer-to-integer conversion, saturated and not, over each type's
 * bounds and random values, against the clamp. */
TEST_F(library_fixture, integer_conversions_saturate_to_the_destination)
{
    start();
    const uint64_t seed = bifl_test_seed();
    std::mt19937_64 random(seed);
    for (const int_type &from : int_types) {
        // Bounds of the types with their neighbours; -129 and -32769 are one below the minimum of
        // char and of short.
        std::vector<uint64_t> values = { 0, 1, ~0ull, 127, 128, 255, 256, 32767, 32768, 65535, 65536,
                                         0x7fffffff, 0x80000000, 0xffffffff, 0x100000000ull, 1ull << 63,
                                         (1ull << 63) - 1, (uint64_t)-129, (uint64_t)-32769 };
        // Shifting by a random 0 to 63 spreads the values over all bit lengths; unshifted ones
        // would nearly all be huge and saturate.
        for (int i = 0; i < 40; ++i)
            values.push_back(random() >> (random() % 64));
        // The expected results are derived from v, so v must be a value the source type can hold.
        // Repeats that arise, such as 256 turning into 0 for uchar, do no harm.
        for (uint64_t &v : values)
            v = fit(v, from);
        for (const int_type &to : int_types) {
            for (bool saturate : { false, true }) {
                const std::string name = std::string("convert_") + to.name + (saturate ? "_sat" : "");
                llvm::Function *f = function(mangled_convert(name, from.code));
                // Between integers there is nothing to round, so the _rtp form has to give the
                // same result as the plain one.
                llvm::Function *f_rtp = function(mangled_convert(name + "_rtp", from.code));
                ASSERT_TRUE(f && f_rtp);
                for (uint64_t v : values) {
                    // Without saturation the low bits are kept and read as the destination type:
                    // uchar 200 to char is 0xc8, which is -56.
                    uint64_t want = fit(v, to);
                    if (saturate) {
                        // v is stored unsigned, so the sign has to be settled first: int -1 would
                        // otherwise look greater than every maximum. It becomes 0 for uchar_sat,
                        // while int 300 becomes 255 and ulong ~0 to long becomes 2^63 - 1.
                        const bool negative = from.is_signed && (int64_t)v < 0;
                        if (negative && (!to.is_signed || (int64_t)v < type_min(to)))
                            want = (uint64_t)type_min(to);
                        else if (!negative && v > type_max(to))
                            want = type_max(to);
                        else
                            want = v;
                        want = fit(want, to);
                    }
                    for (llvm::Function *g : { f, f_rtp }) {
                        const llvm::APInt got = engine->runFunction(g, { gv_int(v, from.bits) }).IntVal;
                        // The result is extended by the destination's signedness, the same 64-bit
                        // form that fit() gives `want`.
                        const uint64_t value = to.is_signed ? (uint64_t)got.getSExtValue() : got.getZExtValue();
                        EXPECT_EQ(value, want) << g->getName().str() << " of " << (int64_t)v << "; seed " << seed;
                    }
                }
            }
        }
    }
}

/* Float to every integer type in every mode, saturated and not: ties,
 * range bounds, NaN and infinities. Half sources go the same way (their
 * value is converted to float first), so float stands for both. */
TEST_F(library_fixture, float_conversions_round_and_saturate)
{
    start();
    const uint64_t seed = bifl_test_seed();
    const std::vector<float> inputs = float_inputs(seed);
    for (const int_type &to : int_types) {
        for (const rounding &r : roundings) {
            for (bool saturate : { false, true }) {
                const std::string name = std::string("convert_") + to.name + (saturate ? "_sat" : "") + r.suffix;
                llvm::Function *f = function(mangled_convert(name, 'f'));
                ASSERT_NE(f, nullptr);
                for (float x : inputs) {
                    uint64_t want;
                    // Out-of-range inputs and NaN have no defined unsaturated result, so there is
                    // nothing to compare.
                    if (!reference_float_to_int(x, to, r, saturate, &want))
                        continue;
                    const llvm::APInt got = engine->runFunction(f, { gv_float(x) }).IntVal;
                    const uint64_t value = to.is_signed ? (uint64_t)got.getSExtValue() : got.getZExtValue();
                    EXPECT_EQ(value, want) << name << "(" << x << " = 0x" << std::hex << bifl_bits_of(x) << std::dec
                                           << "); seed " << seed;
                }
            }
        }
    }
}

/* Integers to float in every mode: exact values, values between two
 * floats on both sides, ties and each type's bounds. */
TEST_F(library_fixture, integer_to_float_conversions_round_in_their_mode)
{
    start();
    const uint64_t seed = bifl_test_seed();
    std::mt19937_64 random(seed);
    for (const int_type &from : int_types) {
        // Above 2^24 floats are 2 apart, so 16777217 and 16777219 are ties that go to even in
        // opposite directions, to 16777216 and 16777220. 0x7fffffc0, 0xffffff80 and
        // 0x8000008000000000 are ties at the top of int, uint and ulong; 0x7fffffbf is just below
        // one.
        std::vector<uint64_t> values = { 0, 1, ~0ull, 16777216, 16777217, 16777218, 16777219, 0x7fffffc0,
                                         0x7fffffbf, 0x7fffffff, 0x80000000, 0xffffffff, 0xffffff80,
                                         (1ull << 63) - 1, 1ull << 63, 0x8000008000000000ull, (uint64_t)-16777217 };
        for (int i = 0; i < 60; ++i)
            values.push_back(random() >> (random() % 64));
        for (uint64_t &v : values)
            v = fit(v, from);
        for (const rounding &r : roundings) {
            llvm::Function *f = function(mangled_convert(std::string("convert_float") + r.suffix, from.code));
            ASSERT_NE(f, nullptr);
            for (uint64_t v : values) {
                const float want = reference_int_to_float(v, from, r.fenv);
                const float got = engine->runFunction(f, { gv_int(v, from.bits) }).FloatVal;
                // Bits are compared, so a zero with the wrong sign fails too.
                EXPECT_EQ(bifl_bits_of(got), bifl_bits_of(want))
                    << "convert_float" << r.suffix << "(" << (int64_t)v << ") of " << from.name << "; seed " << seed;
            }
        }
    }
}

/* Float to half bits in each mode against F16C, over the half range's
 * edges (overflow, the largest half, subnormals, ties) and random floats;
 * half bits back to float over all 65,536 patterns. */
TEST_F(library_fixture, half_conversions_match_f16c)
{
    if (!has_f16c())
        GTEST_SKIP() << "no F16C on this processor";
    start();
    // The conversion helpers are called directly; the narrowing one takes the rounding mode as an
    // int argument.
    llvm::Function *narrow = function("_Z17__bifl_f32_to_f16fi");
    llvm::Function *widen = function("_Z17__bifl_f16_to_f32t");
    ASSERT_TRUE(narrow && widen);
    const uint64_t seed = bifl_test_seed();
    std::vector<float> inputs = float_inputs(seed);
    // 65504 is the greatest half and 65520 the tie above it, which overflows to infinity in
    // nearest mode, while 65519.99 goes back to 65504. 2^-24 is the least subnormal: 2^-25 ties to
    // 0 and 1.5 * 2^-25 rounds up to 2^-24. 2049 and 2051 tie to 2048 and 2052. The last two are
    // NaNs with payload bits.
    for (float x : { 65504.0f, 65519.99f, 65520.0f, 65536.0f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1p-26f, 0x1p-14f,
                     0x1.ffcp-15f, 0x1.ffep-15f, 1.0f + 0x1p-11f, 1.0f + 0x1p-11f + 0x1p-23f, 2049.0f, 2051.0f,
                     bifl_float_of(0x7f800001), bifl_float_of(0xffc00123) }) {
        inputs.push_back(x);
        inputs.push_back(-x);
    }
    // float_inputs seeds the same generator with `seed`; adding 1 gives this loop a different
    // sequence.
    std::mt19937_64 random(seed + 1);
    for (int i = 0; i < 2000; ++i) { /* around the half range: exponents 2^-27 to 2^18 */
        const uint32_t b = (uint32_t)random();
        // Sign and fraction come from the random bits, and the exponent field is replaced by 100
        // to 145. Less the bias of 127, that is -27 to 18.
        inputs.push_back(bifl_float_of((b & 0x807fffffu) | ((100u + (b >> 23) % 46u) << 23)));
    }
    for (const rounding &r : roundings) {
        // The library counts nearest, toward zero, up, down as 0 to 3, while F16C has down as 1
        // and toward zero as 3. Both the empty suffix and _rte map to 0.
        const int mode = r.f16c == 0 ? 0 : r.f16c == 3 ? 1 : r.f16c == 2 ? 2 : 3; /* the library's numbering */
        for (float x : inputs) {
            const uint16_t want = f16c_round(x, r.f16c);
            const uint64_t got = engine->runFunction(narrow, { gv_float(x), gv_int((uint64_t)mode, 32) })
                                     .IntVal.getZExtValue();
            // The expected bits come from the processor for NaN inputs as well, so sign and
            // payload must agree with it.
            EXPECT_EQ(got, want) << "mode " << r.suffix << " of " << x << " (0x" << std::hex << bifl_bits_of(x)
                                 << "); seed " << std::dec << seed;
        }
    }
    // ASSERT ends the sweep at the first mismatch instead of reporting up to 65,536 of them.
    for (uint32_t h = 0; h < 65536; ++h) {
        const float got = engine->runFunction(widen, { gv_int(h, 16) }).FloatVal;
        ASSERT_EQ(bifl_bits_of(got), bifl_bits_of(f16c_widen((uint16_t)h))) << std::hex << h;
    }
}

/* The public half forms over memory: vstore_half in each mode and vload
 * of what it stored, scalars and vectors, aligned three-element forms
 * stepping by four. */
TEST_F(library_fixture, half_loads_and_stores_go_through_memory)
{
    if (!has_f16c())
        GTEST_SKIP() << "no F16C on this processor";
    start();
    // All four are inexact as halves, so the modes show: 1 + 2^-11 is 0x3c00 to nearest and 0x3c01
    // upward. The others are an overflow tie, a subnormal and an ordinary value.
    const float data[4] = { 1.0f + 0x1p-11f, -65520.0f, 0x1.8p-25f, 3.14159274f };
    for (const rounding &r : roundings) {
        // The length in the mangled names counts the suffix as well: vstore_half has 11 letters,
        // so the _rte form starts with _Z15. The parameters are the value, a 64-bit index and a
        // pointer to half in address space 1.
        SCOPED_TRACE(r.suffix);
        /* scalar, global memory */
        llvm::Function *store =
            function("_Z" + std::to_string(11 + strlen(r.suffix)) + "vstore_half" + r.suffix + "fmPU3AS1Dh");
        ASSERT_NE(store, nullptr);
        uint16_t memory[8] = {};
        // For the scalar form the index counts single halves from the pointer, so value i lands in
        // memory[i].
        for (uint64_t i = 0; i < 4; ++i)
            engine->runFunction(store, { gv_float(data[i]), gv_int(i, 64), gv_pointer(memory) });
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(memory[i], f16c_round(data[i], r.f16c)) << i;
        /* three elements, aligned: the second vector starts at element 4 */
        llvm::Function *store3 =
            function("_Z" + std::to_string(13 + strlen(r.suffix)) + "vstorea_half3" + r.suffix + "Dv3_fmPU3AS1Dh");
        ASSERT_NE(store3, nullptr);
        uint16_t aligned[8];
        // The fill pattern shows stray writes. With index 1 the vector belongs in elements 4 to 6;
        // element 7, the padding of the aligned form, must keep 0xeeee, as must elements 0 to 3.
        memset(aligned, 0xee, sizeof aligned);
        llvm::GenericValue vector;
        // The vector holds data[1] to data[3], which is why element i of the memory is checked
        // against data[i - 3].
        for (int i = 0; i < 3; ++i)
            vector.AggregateVal.push_back(gv_float(data[i + 1]));
        engine->runFunction(store3, { vector, gv_int(1, 64), gv_pointer(aligned) });
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(aligned[i], i >= 4 && i < 7 ? f16c_round(data[i - 3], r.f16c) : 0xeeee) << i;
    }
    // Both loads use index 1 and should start at element 4, the NaN 0x7e01. The aligned
    // three-element form steps by four as well; a step of three would start at 0x0001. The first
    // four halves are there to be told apart from the right ones.
    uint16_t halves[8] = { 0x3c00, 0xc000, 0x7c00, 0x0001, 0x7e01, 0xfbff, 0x8000, 0x3555 };
    llvm::Function *load4 = function("_Z11vload_half4mPU3AS1KDh");
    llvm::Function *loada3 = function("_Z12vloada_half3mPU3AS3KDh");
    ASSERT_TRUE(load4 && loada3);
    const llvm::GenericValue four = engine->runFunction(load4, { gv_int(1, 64), gv_pointer(halves) });
    ASSERT_EQ(four.AggregateVal.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bifl_bits_of(four.AggregateVal[i].FloatVal), bifl_bits_of(f16c_widen(halves[4 + i]))) << i;
    const llvm::GenericValue three = engine->runFunction(loada3, { gv_int(1, 64), gv_pointer(halves) });
    ASSERT_EQ(three.AggregateVal.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bifl_bits_of(three.AggregateVal[i].FloatVal), bifl_bits_of(f16c_widen(halves[4 + i]))) << i;
}

namespace {

/* The interpreter has no atomic instructions: in a run of one work-item
 * each is its load, operation and store. */
void serialize_atomics(llvm::Module &module)
{
    // The atomics are gathered first and replaced afterwards, because erasing an instruction
    // inside the walk would invalidate the iterator.
    std::vector<llvm::Instruction *> atomics;
    for (llvm::Function &f : module)
        for (llvm::BasicBlock &block : f)
            for (llvm::Instruction &instruction : block)
                if (llvm::isa<llvm::AtomicRMWInst>(instruction) || llvm::isa<llvm::AtomicCmpXchgInst>(instruction))
                    atomics.push_back(&instruction);
    for (llvm::Instruction *instruction : atomics) {
        // The builder inserts in front of the atomic, so the new load and store take its place in
        // the order of memory accesses.
        llvm::IRBuilder<> b(instruction);
        if (auto *rmw = llvm::dyn_cast<llvm::AtomicRMWInst>(instruction)) {
            llvm::Value *p = rmw->getPointerOperand(), *v = rmw->getValOperand();
            // The loaded type is taken from the operand, which lets the exchange case serve floats
            // as well as integers.
            llvm::Value *old = b.CreateLoad(v->getType(), p);
            llvm::Value *result = nullptr;
            switch (rmw->getOperation()) {
            case llvm::AtomicRMWInst::Add: result = b.CreateAdd(old, v); break;
            case llvm::AtomicRMWInst::Sub: result = b.CreateSub(old, v); break;
            case llvm::AtomicRMWInst::Xchg: result = v; break;
            case llvm::AtomicRMWInst::And: result = b.CreateAnd(old, v); break;
            case llvm::AtomicRMWInst::Or: result = b.CreateOr(old, v); break;
            case llvm::AtomicRMWInst::Xor: result = b.CreateXor(old, v); break;
            // Signed and unsigned forms need different compares: with 5 and 0xfffffffd, Min picks
            // 0xfffffffd (-3) and UMin picks 5.
            case llvm::AtomicRMWInst::Min: result = b.CreateSelect(b.CreateICmpSLT(old, v), old, v); break;
            case llvm::AtomicRMWInst::Max: result = b.CreateSelect(b.CreateICmpSGT(old, v), old, v); break;
            case llvm::AtomicRMWInst::UMin: result = b.CreateSelect(b.CreateICmpULT(old, v), old, v); break;
            case llvm::AtomicRMWInst::UMax: result = b.CreateSelect(b.CreateICmpUGT(old, v), old, v); break;
            default: ADD_FAILURE() << "unexpected atomic operation"; return;
            }
            b.CreateStore(result, p);
            // An atomicrmw yields the value from before the operation, so its users get the load.
            // They must be redirected before the instruction is erased.
            rmw->replaceAllUsesWith(old);
        } else {
            auto *cas = llvm::cast<llvm::AtomicCmpXchgInst>(instruction);
            llvm::Value *p = cas->getPointerOperand();
            llvm::Value *old = b.CreateLoad(cas->getNewValOperand()->getType(), p);
            llvm::Value *equal = b.CreateICmpEQ(old, cas->getCompareOperand());
            // The store happens on a mismatch too, writing the old value back. With one work-item
            // that leaves memory the same, and the block need not be split for a branch.
            b.CreateStore(b.CreateSelect(equal, cas->getNewValOperand(), old), p);
            // A cmpxchg yields a pair of the old value and a success flag. The pair is rebuilt in
            // that shape so that instructions extracting from it keep working.
            llvm::Value *pair = b.CreateInsertValue(llvm::UndefValue::get(cas->getType()), old, 0);
            cas->replaceAllUsesWith(b.CreateInsertValue(pair, equal, 1));
        }
        instruction->eraseFromParent();
    }
}

} // namespace

/* Each 1.x atomic in one work-item: the old value comes back and memory
 * holds the operation's result; relaxed, on the object's own memory. */
TEST_F(library_fixture, atomics_return_the_old_value)
{
    struct atomic_case {
        const char *name; /* mangled */
        uint32_t bits;
        // `operand` goes unused by the inc and dec forms, and `compare` matters just to the
        // three-argument ones.
        uint64_t before, operand, compare;
        uint64_t after;
    };
    // The rows include wraparound in both directions (inc of 0xffffffff, dec of 0) and the same
    // bits under signed and unsigned order: -3 is the int minimum against 5 but the uint maximum.
    // For the same reason 1 beats 1 << 63 in atom_max on long.
    const atomic_case cases[] = {
        { "_Z10atomic_addPU3AS1Vii", 32, 5, 7, 0, 12 },
        { "_Z10atomic_subPU3AS3Vjj", 32, 5, 7, 0, (uint32_t)-2 },
        { "_Z11atomic_xchgPU3AS1Vii", 32, 5, 9, 0, 9 },
        { "_Z10atomic_incPU3AS3Vi", 32, 0xffffffff, 0, 0, 0 },
        { "_Z10atomic_decPU3AS1Vj", 32, 0, 0, 0, 0xffffffff },
        { "_Z10atomic_minPU3AS1Vii", 32, 5, (uint32_t)-3, 0, (uint32_t)-3 },
        { "_Z10atomic_minPU3AS1Vjj", 32, 5, (uint32_t)-3, 0, 5 },
        { "_Z10atomic_maxPU3AS3Vii", 32, 5, (uint32_t)-3, 0, 5 },
        { "_Z10atomic_maxPU3AS3Vjj", 32, 5, (uint32_t)-3, 0, (uint32_t)-3 },
        { "_Z10atomic_andPU3AS1Vjj", 32, 0xff, 0x0f0, 0, 0xf0 },
        { "_Z9atomic_orPU3AS1Vjj", 32, 0xf00, 0x0f0, 0, 0xff0 },
        { "_Z10atomic_xorPU3AS3Vii", 32, 0xff, 0x0f0, 0, 0x0f },
        { "_Z14atomic_cmpxchgPU3AS1Viii", 32, 5, 9, 5, 9 },   /* matches: replaced */
        { "_Z14atomic_cmpxchgPU3AS3Vjjj", 32, 5, 9, 4, 5 },   /* no match: kept */
        { "_Z8atom_addPU3AS1Vll", 64, 1ull << 40, 1, 0, (1ull << 40) + 1 },
        { "_Z8atom_minPU3AS3Vmm", 64, 1ull << 63, 1, 0, 1 },
        { "_Z8atom_maxPU3AS1Vll", 64, 1ull << 63, 1, 0, 1 },
        { "_Z12atom_cmpxchgPU3AS3Vlll", 64, 3, 4, 3, 4 },
        { "_Z8atom_incPU3AS1Vm", 64, 41, 0, 0, 42 },
        { "_Z8atom_xorPU3AS1Vii", 32, 1, 3, 0, 2 },
    };
    // Must come before start(), so that the module the interpreter runs already has the atomics
    // replaced.
    serialize_atomics(*library);
    start();
    for (const atomic_case &c : cases) {
        llvm::Function *f = function(c.name);
        ASSERT_NE(f, nullptr);
        // One 64-bit cell serves both widths: on the little-endian host a 32-bit operation works
        // on its low four bytes.
        uint64_t cell = c.before;
        std::vector<llvm::GenericValue> args = { gv_pointer(&cell) };
        // The arguments go in the order pointer, compare, new value, so the compare value is added
        // first. One-argument forms get the pointer alone.
        if (f->arg_size() == 3)
            args.push_back(gv_int(c.compare, c.bits));
        if (f->arg_size() >= 2)
            args.push_back(gv_int(c.operand, c.bits));
        const uint64_t old = engine->runFunction(f, args).IntVal.getZExtValue();
        EXPECT_EQ(old, c.before) << c.name;
        // Limits the check to the bytes that the operation owns.
        const uint64_t mask = c.bits == 64 ? ~0ull : 0xffffffffull;
        EXPECT_EQ(cell & mask, c.after) << c.name;
    }
    /* float exchange */
    llvm::Function *xchg = function("_Z11atomic_xchgPU3AS1Vff");
    ASSERT_NE(xchg, nullptr);
    float cell = 1.5f;
    // An exchange moves the value unchanged, so exact float comparison is right here.
    EXPECT_EQ(engine->runFunction(xchg, { gv_pointer(&cell), gv_float(-2.0f) }).FloatVal, 1.5f);
    EXPECT_EQ(cell, -2.0f);
}

/* The library's atomics are relaxed instructions over the object itself,
 * not calls. */
TEST_F(library_fixture, atomics_are_relaxed_instructions)
{
    // Looks at the library itself without start() or serialize_atomics, because the atomic
    // instructions have to be still in place.
    for (const char *name : { "_Z10atomic_addPU3AS1Vii", "_Z14atomic_cmpxchgPU3AS3Vjjj", "_Z8atom_maxPU3AS1Vmm",
                              "_Z11atomic_xchgPU3AS3Vff" }) {
        const llvm::Function *f = library->getFunction(name);
        ASSERT_TRUE(f && !f->isDeclaration()) << name;
        size_t atomics = 0;
        for (const llvm::BasicBlock &block : *f)
            for (const llvm::Instruction &instruction : block) {
                // Intrinsic calls are CallInst as well, so this also rules those out.
                EXPECT_FALSE(llvm::isa<llvm::CallInst>(instruction)) << name;
                if (const auto *rmw = llvm::dyn_cast<llvm::AtomicRMWInst>(&instruction)) {
                    // Monotonic is LLVM's name for the relaxed order.
                    EXPECT_EQ(rmw->getOrdering(), llvm::AtomicOrdering::Monotonic) << name;
                    ++atomics;
                } else if (const auto *cas = llvm::dyn_cast<llvm::AtomicCmpXchgInst>(&instruction)) {
                    EXPECT_EQ(cas->getSuccessOrdering(), llvm::AtomicOrdering::Monotonic) << name;
                    ++atomics;
                }
            }
        // Exactly one atomic instruction per function: a separate load and store would count 0 and
        // a pair of atomics 2.
        EXPECT_EQ(atomics, 1u) << name;
    }
}

/* The integer dot products wrap like the GPU's sums. */
TEST_F(library_fixture, own_dot_products)
{
    start();
    // The interpreter holds a vector as a list with one value per element, each as wide as the
    // element type.
    auto vector = [](std::initializer_list<int64_t> elements, uint32_t bits) {
        llvm::GenericValue v;
        for (int64_t e : elements)
            v.AggregateVal.push_back(gv_int((uint64_t)e, bits));
        return v;
    };
    struct dot_case {
        const char *name;
        llvm::GenericValue a, b;
        // Passed just to the functions with three parameters.
        int64_t acc;
        uint32_t want;
    };
    // The first sum is 5 - 12 - 21 + 16384 = 16356, which needs products wider than 8 bits. Two
    // times 2^30 is 2^31, one past the greatest int, and wraps to 0x80000000. The last is 65535 *
    // 65535 + 2 + 1 = 4294836228, which fits in a uint but not in an int.
    const dot_case cases[] = {
        { "_Z7qxr_dotDv4_cS_", vector({ 1, -2, 3, -128 }, 8), vector({ 5, 6, -7, -128 }, 8), 0,
          (uint32_t)(5 - 12 - 21 + 16384) },
        { "_Z7qxr_dotDv4_hS_", vector({ 255, 255, 255, 255 }, 8), vector({ 255, 255, 255, 255 }, 8), 0, 260100 },
        { "_Z11qxr_dot_accDv4_cS_i", vector({ 1, 1, 1, 1 }, 8), vector({ 2, 2, 2, 2 }, 8), -10, (uint32_t)-2 },
        { "_Z11qxr_dot_accDv2_sS_i", vector({ -32768, -32768 }, 16), vector({ -32768, -32768 }, 16), 0,
          0x80000000u },
        { "_Z11qxr_dot_accDv2_tS_j", vector({ 65535, 1 }, 16), vector({ 65535, 2 }, 16), 1, 4294836228u },
    };
    for (const dot_case &c : cases) {
        llvm::Function *f = function(c.name);
        ASSERT_NE(f, nullptr);
        std::vector<llvm::GenericValue> args = { c.a, c.b };
        if (f->arg_size() == 3)
            args.push_back(gv_int((uint64_t)c.acc, 32));
        EXPECT_EQ((uint32_t)engine->runFunction(f, args).IntVal.getZExtValue(), c.want) << c.name;
    }
}

/* The image queries read the properties block of the image's own index in
 * the table (reached through its address) of its access: a read-only image in the read-only table,
 * write-only and read-write images in the writable one; arrays count
 * their layers in the height (1D) or the depth (2D). */
TEST_F(library_fixture, image_queries_read_the_properties_tables)
{
    llvm::LLVMContext &llvm_context = library->getContext();
    /* Two records per table, the image being index 1. */
    llvm::Type *u32_type = llvm::Type::getInt32Ty(llvm_context), *u16_type = llvm::Type::getInt16Ty(llvm_context);
    // The layout has to match what the library's queries read: width, height and depth, then
    // channel order and data type in 16 bits each.
    auto *record = llvm::StructType::get(
        llvm_context, { u32_type, u32_type, u32_type, u16_type, u16_type, u32_type, u32_type, u32_type });
    for (const char *table : { "__bifl_image_properties_table_ro", "__bifl_image_properties_table_w" }) {
        llvm::GlobalVariable *old = library->getGlobalVariable(table);
        ASSERT_NE(old, nullptr) << table;
        // The last letter of the table's name tells the two apart, ro from w.
        const bool writable = table[strlen(table) - 1] == 'w';
        std::vector<llvm::Constant *> records;
        for (uint32_t i = 0; i < 2; ++i) {
            auto u32 = [&](uint32_t v) { return llvm::ConstantInt::get(u32_type, v); };
            auto u16 = [&](uint32_t v) { return llvm::ConstantInt::get(u16_type, v); };
            // Every table and index gets its own numbers: 100 and 200 for read-only, 1000 and 2000
            // for writable. Image index 1 thus has width 201 or 2001, and a result from the wrong
            // table, record or field shows in its value.
            const uint32_t base = (writable ? 1000 : 100) * (i + 1);
            records.push_back(llvm::ConstantStruct::get(
                record, { u32(base + 1), u32(base + 2), u32(base + 3), u16(0x10B5 + i), u16(0x10D2 + i), u32(4),
                          u32(0), u32(0) }));
        }
        /* The run-time value is the table's address, as the dispatch
         * writes it. */
        auto *type = llvm::ArrayType::get(record, 2);
        auto *filled = new llvm::GlobalVariable(*library, type, true, llvm::GlobalValue::InternalLinkage,
                                                llvm::ConstantArray::get(type, records),
                                                std::string(table) + ".records", nullptr,
                                                llvm::GlobalValue::NotThreadLocal, 1);
        // The library's variable holds a pointer to the records, not the records themselves, so
        // its replacement is initialized with the address of `filled`.
        ASSERT_TRUE(old->getValueType()->isPointerTy()) << table;
        auto *address = new llvm::GlobalVariable(
            *library, old->getValueType(), true, llvm::GlobalValue::InternalLinkage,
            llvm::ConstantExpr::getBitCast(filled, old->getValueType()), "", nullptr,
            llvm::GlobalValue::NotThreadLocal, old->getAddressSpace());
        // Replacing uses needs equal types, hence the cast. The order matters: uses move first,
        // then the name passes on while the old variable still exists, and then it can be erased.
        old->replaceAllUsesWith(llvm::ConstantExpr::getBitCast(address, old->getType()));
        address->takeName(old);
        old->eraseFromParent();
    }
    /* The kernel's preparation gives each image its index: 1 here. */
    for (llvm::Function &f : *library)
        if (f.isDeclaration() && f.getName().startswith("_Z28__gpu_convert_image_to_index")) {
            // Gives the declaration a body that returns 1 whatever the image argument is, so that
            // the interpreter has something to run.
            llvm::IRBuilder<> b(llvm::BasicBlock::Create(llvm_context, "entry", &f));
            b.CreateRet(b.getInt16(1));
            f.setLinkage(llvm::GlobalValue::InternalLinkage);
        }
    // The tables and the index function are in place by now; the engine would not see later edits
    // to the library.
    start();
    struct query_case {
        const char *name;
        uint64_t want;
    };
    // Record 1 supplies the results. The 1D array takes its size from the height (200 + 2) and the
    // 2D array from the depth (2000 + 3). Data type and order are their base values plus the
    // index, 0x10D2 + 1 and 0x10B5 + 1.
    const query_case cases[] = {
        { "_Z15get_image_width14ocl_image2d_ro", 201 },
        { "_Z15get_image_width14ocl_image2d_wo", 2001 },
        { "_Z15get_image_width14ocl_image2d_rw", 2001 },
        { "_Z16get_image_height14ocl_image3d_ro", 202 },
        { "_Z15get_image_depth14ocl_image3d_wo", 2003 },
        { "_Z20get_image_array_size20ocl_image1d_array_ro", 202 },
        { "_Z20get_image_array_size20ocl_image2d_array_wo", 2003 },
        { "_Z27get_image_channel_data_type14ocl_image1d_ro", 0x10D3 },
        { "_Z23get_image_channel_order21ocl_image1d_buffer_wo", 0x10B6 },
    };
    for (const query_case &c : cases) {
        llvm::Function *f = function(c.name);
        ASSERT_NE(f, nullptr);
        // A null image will do, because the index comes from the function body added above and not
        // from the pointer.
        llvm::GenericValue image = gv_pointer(nullptr);
        EXPECT_EQ(engine->runFunction(f, { image }).IntVal.getZExtValue(), c.want) << c.name;
    }
    llvm::Function *dim = function("_Z13get_image_dim14ocl_image3d_ro");
    ASSERT_NE(dim, nullptr);
    const llvm::GenericValue d = engine->runFunction(dim, { gv_pointer(nullptr) });
    // The 3D size comes back as four elements: width, height, depth and a 0 to fill the vector.
    ASSERT_EQ(d.AggregateVal.size(), 4u);
    EXPECT_EQ(d.AggregateVal[0].IntVal.getZExtValue(), 201u);
    EXPECT_EQ(d.AggregateVal[1].IntVal.getZExtValue(), 202u);
    EXPECT_EQ(d.AggregateVal[2].IntVal.getZExtValue(), 203u);
    EXPECT_EQ(d.AggregateVal[3].IntVal.getZExtValue(), 0u);
}
