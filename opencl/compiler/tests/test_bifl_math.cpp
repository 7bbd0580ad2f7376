/* The library's math functions, run by LLVM's interpreter over a copy of
 * the library and compared with MPFR at 256 bits: each float function over
 * edge values and seeded random inputs (uniform bit patterns and values of
 * moderate size), with its worst error in ulps printed and held to the
 * function's bound; the half functions over every half input; special
 * values against a table; vector instances lane by lane against the
 * scalar results.
 *
 * ZUNO_TEST_SEED sets the seed; ZUNO_MATH_SWEEP sets the number of random
 * inputs per float function (default 10000; 10^6 for a full sweep), and
 * ZUNO_MATH_ONLY, a comma-separated list of mangled names, limits the sweep
 * to those functions so that a full sweep can run in parallel shards. */
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <mpfr.h>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "opencl/compiler/tests/bifl_test_interpreter.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_driver.h"

namespace {

// Base 0 lets strtoull read decimal, hex with 0x, or octal with a leading 0, so 0x1000 means 4096
// inputs. Text that holds no number gives 0, and then the random loop does nothing and just the
// edge values run.
size_t sweep_size()
{
    const char *text = getenv("ZUNO_MATH_SWEEP");
    return text ? strtoull(text, nullptr, 0) : 10000;
}

/* Whether ZUNO_MATH_ONLY, when set, names the function. */
bool swept(const char *mangled)
{
    const char *only = getenv("ZUNO_MATH_ONLY");
    if (!only)
        return true;
    // Commas are put around both the list and the name so that an entry has to match as a whole,
    // at the ends of the list too. Entries must have no spaces around them. A variable that is set
    // but empty becomes ",," and selects no function at all, unlike an unset one, which selects
    // them all.
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + mangled + ",") != std::string::npos;
}

/* ---- MPFR references ---- */

const mpfr_prec_t precision = 256;

using mpfr1 = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
using mpfr2 = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);

/* The functions MPFR lacks, from those it has. */
int over_pi(mpfr_ptr r, mpfr_srcptr x, mpfr1 f, mpfr_rnd_t rnd)
{
    // Both steps round at 256 bits, so their errors lie far below what a double of the result can
    // show. The caller has already initialised r, which also holds the value of f between the
    // steps. The return value is a plain 0, not MPFR's inexact flag, so callers must not read a
    // meaning into it.
    mpfr_t pi;
    mpfr_init2(pi, precision);
    mpfr_const_pi(pi, MPFR_RNDN);
    f(r, x, MPFR_RNDN);
    mpfr_div(r, r, pi, rnd);
    mpfr_clear(pi);
    return 0;
}
int ref_asinpi(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t rnd) { return over_pi(r, x, mpfr_asin, rnd); }
int ref_acospi(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t rnd) { return over_pi(r, x, mpfr_acos, rnd); }
int ref_atanpi(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t rnd) { return over_pi(r, x, mpfr_atan, rnd); }
int ref_atan2pi(mpfr_ptr r, mpfr_srcptr y, mpfr_srcptr x, mpfr_rnd_t rnd)
{
    mpfr_t pi;
    mpfr_init2(pi, precision);
    mpfr_const_pi(pi, MPFR_RNDN);
    mpfr_atan2(r, y, x, MPFR_RNDN);
    mpfr_div(r, r, pi, rnd);
    mpfr_clear(pi);
    return 0;
}
int ref_lgamma(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t rnd)
{
    // MPFR reports the sign of gamma apart from the logarithm of its magnitude. It is dropped here
    // because lgamma returns just the logarithm; the sign that lgamma_r stores is checked among
    // the special values.
    int sign;
    return mpfr_lgamma(r, &sign, x, rnd);
}
/* IEEE's rSqrt: -0 gives -inf (MPFR gives +inf). */
int ref_rsqrt(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t rnd)
{
    if (mpfr_zero_p(x)) {
        mpfr_set_inf(r, mpfr_signbit(x) ? -1 : 1);
        return 0;
    }
    return mpfr_rec_sqrt(r, x, rnd);
}
// These wrappers give MPFR's rounding functions, which take no rounding mode, the signature of the
// table's one-operand references. Round takes halfway cases away from zero, while rint below
// passes MPFR_RNDN and so takes them to even: 2.5 becomes 3 under round and 2 under rint. An
// integer that a float can hold fits in 256 bits, so the results are exact.
int ref_round(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t) { return mpfr_round(r, x); }
int ref_trunc(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t) { return mpfr_trunc(r, x); }
int ref_floor(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t) { return mpfr_floor(r, x); }
int ref_ceil(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t) { return mpfr_ceil(r, x); }
int ref_rint(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t) { return mpfr_rint(r, x, MPFR_RNDN); }
int ref_powr(mpfr_ptr r, mpfr_srcptr x, mpfr_srcptr y, mpfr_rnd_t rnd)
{
    // The cases where powr is NaN but mpfr_pow may give a number, such as 1 for a zero exponent or
    // for base 1. The NaN tests come first because mpfr_sgn has no meaningful answer for a NaN. A
    // base of -0 has sign 0, so it is not caught as negative and goes on to the branch below.
    if (mpfr_nan_p(x) || mpfr_nan_p(y) || mpfr_sgn(x) < 0 || (mpfr_zero_p(x) && mpfr_zero_p(y)) || (mpfr_inf_p(x) && mpfr_zero_p(y)) ||
        (mpfr_cmp_ui(x, 1) == 0 && mpfr_inf_p(y))) {
        mpfr_set_nan(r);
        return 0;
    }
    // powr treats -0 as +0. mpfr_pow(-0, -3) would give -inf, since -3 is an odd integer, while
    // powr has to give +inf, so the sign is removed before the call.
    if (mpfr_zero_p(x)) {
        mpfr_t ax;
        mpfr_init2(ax, precision);
        mpfr_abs(ax, x, MPFR_RNDN);
        const int t = mpfr_pow(r, ax, y, rnd);
        mpfr_clear(ax);
        return t;
    }
    return mpfr_pow(r, x, y, rnd);
}

/* The float nearest the value, with denormals (MPFR's own range is far
 * wider than float's). */
float to_float(mpfr_srcptr v)
{
    return mpfr_get_flt(v, MPFR_RNDN);
}

/* The error of `got` in ulps of the exact value `exact` (a double of
 * MPFR's result: it carries 29 bits below a float's last). `bits` and
 * `min_exp` describe the format: 24 and -126 for float, 11 and -14 for
 * half. */
double ulp_error(double got, double exact, bool exact_nan, int bits, int min_exp, double max_finite)
{
    // A NaN on one side alone is an infinite error, which no bound can admit; a NaN on both sides
    // is a match whatever the payloads.
    if (exact_nan || std::isnan(got))
        return exact_nan && std::isnan(got) ? 0.0 : INFINITY;
    if (std::isinf(got) && std::isinf(exact))
        return (got > 0) == (exact > 0) ? 0.0 : INFINITY;
    // The spacing of the format's largest finite values, used where the result leaves the range.
    // For float it is 2^(127 - 24 + 1) = 2^104, and for half, with 65504 as the largest value,
    // 2^(15 - 11 + 1) = 32.
    const double top_ulp = ldexp(1.0, (int)(logb(max_finite) - bits + 1));
    if (std::isinf(got)) /* beyond the largest finite by an ulp at the top */
        return fabs(exact) < max_finite || (got > 0) != (exact > 0) ? (fabs(exact) - max_finite) / top_ulp + 1.0
                                                                    : 0.0;
    // Here got is finite. Half an ulp above the largest finite value is where rounding to nearest
    // starts to give infinity: 65504 + 16 = 65520 for half. Beyond it a finite answer of the right
    // sign is charged its distance in top ulps, so 65504 for an exact 65600 costs 96 / 32 = 3. A
    // true infinity, or the wrong sign, costs an infinite error.
    if (std::isinf(exact) || fabs(exact) > max_finite + top_ulp / 2)
        return (got > 0) == (exact > 0) && !std::isinf(exact) ? (fabs(exact) - fabs(got)) / top_ulp : INFINITY;
    int e;
    // frexp returns a fraction in [0.5, 1), so the exponent in the usual 1.x form is e - 1. For an
    // exact 1.0 in float, e is 1 and the ulp is 2^(0 - 23). The clamp to min_exp keeps the ulp
    // from shrinking among denormals, whose spacing is constant: 2^(-126 - 23) = 2^-149 for float.
    frexp(exact, &e);
    const double ulp = ldexp(1.0, std::max(e - 1, min_exp) - (bits - 1));
    return fabs(got - exact) / ulp;
}

/* ---- the interpreter ---- */

struct engine {
    std::unique_ptr<llvm::ExecutionEngine> run;
    llvm::Module *module = nullptr;
};

// A GenericValue carries no tag for its type, so these helpers must fill the field that the
// interpreter reads for the parameter: FloatVal for float, IntVal for integers, PointerVal for
// pointers.
llvm::GenericValue gv_float(float f)
{
    llvm::GenericValue g;
    g.FloatVal = f;
    return g;
}

llvm::GenericValue gv_int(int32_t v, unsigned width = 32)
{
    llvm::GenericValue g;
    // The value is sign-extended to 64 bits first, so that a negative int keeps its value at the
    // chosen width. The width has to equal that of the parameter's integer type, because APInt
    // operations require equal widths.
    g.IntVal = llvm::APInt(width, (uint64_t)(int64_t)v, true);
    return g;
}

// The interpreter runs in this process and stores straight through the host address, so the object
// must outlive the call and be large enough for all that the function writes.
llvm::GenericValue gv_pointer(void *p)
{
    llvm::GenericValue g;
    g.PointerVal = p;
    return g;
}

/* ---- inputs ---- */

std::vector<float> edge_floats()
{
    // Among the bit patterns, 1 is the smallest denormal, 0x007fffff the largest, and 0x00400000
    // is 2^-127. The literal 8388608.5f has no float of its own, since floats are 1 apart from
    // 2^23 on; it becomes 8388608. The value 4194303.5f is exact.
    std::vector<float> v = { 0.0f, 1.0f, 0.5f, 2.0f, 3.0f, 0.25f, 1.5f, 2.5f, 10.0f, 100.0f, 1e10f, 1e30f,
                             FLT_MIN, FLT_MAX, bifl_float_of(1), bifl_float_of(0x007fffff), bifl_float_of(0x00400000),
                             INFINITY, 1.0f - FLT_EPSILON / 2, 1.0f + FLT_EPSILON, 0.999f, 1e-3f, 1e-7f, 1e-20f,
                             1.57079637f, 3.14159274f, 0.785398185f, 4.71238899f, 6.28318548f, 88.7f, 89.0f,
                             -103.9f, 127.9f, 128.0f, 16777216.0f, 8388608.5f, 4194303.5f, 9.0f, 40.0f, 35.05f,
                             16.5f, 32.9f, 20.3f, 7.99f, 8.01f, 31.9f };
    // The count is taken before the loop because the loop appends to the same vector. Indexing is
    // needed as well: push_back may move the storage, which would invalidate iterators.
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i)
        v.push_back(-v[i]);
    // The NaNs are added after the mirroring, so they appear once each, with the signs given here.
    v.push_back(NAN);
    v.push_back(bifl_float_of(0x7fc12345));
    v.push_back(bifl_float_of(0xffa00001)); /* a negative signalling-pattern NaN */
    /* Floats nearest multiples of pi/2 near 10^30 and of every size. */
    mpfr_t k, t;
    mpfr_inits2(precision, k, t, (mpfr_ptr)nullptr);
    // Sine, cosine and tangent lose the most accuracy beside multiples of pi/2, where reducing the
    // argument cancels nearly all its leading bits. The quotient needs no accuracy, since any
    // integer k will do, but k * pi/2 is formed at 256 bits and then rounded to the nearest float.
    // For m = 200 the quotient is 127.3, so k = 127 and the input is about 199.49.
    for (double m : { 1e30, 3.3e29, 7.1e31, 1e20, 1e10, 1e5, 200.0, 3.0, 1e38 }) {
        mpfr_const_pi(t, MPFR_RNDN);
        mpfr_div_ui(t, t, 2, MPFR_RNDN);
        mpfr_set_d(k, floor(m / 1.5707963267948966), MPFR_RNDN);
        mpfr_mul(t, t, k, MPFR_RNDN);
        v.push_back(to_float(t));
        v.push_back(-to_float(t));
    }
    mpfr_clears(k, t, (mpfr_ptr)nullptr);
    return v;
}

// The C++ standard fixes the output sequence of mt19937_64, so a seed gives the same inputs on any
// platform. A single 64-bit draw supplies the class, the sign and the magnitude, each from its own
// bits, so each call to next advances the generator by one step.
struct input_source {
    std::mt19937_64 random;
    explicit input_source(uint64_t seed) : random(seed) {}
    /* Half uniform bit patterns, half of moderate size (sign random,
     * magnitude log-uniform over 2^-12 .. 2^12), some integers and
     * half-integers. */
    float next()
    {
        const uint64_t r = random();
        switch (r % 8) {
        case 0:
        case 1:
        case 2:
        case 3:
            // Uniform bit patterns include NaNs, infinities and denormals, and spread the
            // exponents evenly over the float range.
            return bifl_float_of((uint32_t)(r >> 32));
        case 4:
            // The cast to a signed type comes before the subtraction; in unsigned arithmetic a
            // remainder under 1000 would wrap round to a huge value. The integers run from -1000
            // to 999, and bit 3 of the draw halves them, which yields the half-integers that
            // rounding functions and the pi-scaled functions are sensitive to.
            return (float)((int64_t)(r >> 40) % 2000 - 1000) * ((r >> 3) & 1 ? 0.5f : 1.0f);
        default: {
            // The top 24 bits give a fraction in [0, 1) and the exponent runs from -12 to 12. The
            // fraction is not normalised, so values below 2^-12, and zero itself, can occur.
            const double m = ldexp((double)(r >> 40) / (double)(1 << 24), (int)((r >> 8) % 25) - 12);
            return (float)((r >> 4) & 1 ? -m : m);
        }
        }
    }
};

/* ---- the float sweep ---- */

enum shape { F_F, F_FF, F_FFF, F_FI };

// The shape decides which operands are passed and which reference is used: ref1 for F_F and ref2
// for F_FF. Rows of the other two shapes leave both null, and reference() works them out itself. A
// bound of 0 does not mean a small error measured in ulps but a comparison bit for bit.
struct math_case {
    const char *mangled;
    shape sh;
    mpfr1 ref1;
    mpfr2 ref2;
    double bound; /* in ulps; negative: reported, not held */
};


// The letters that end a mangled name are its parameter types and have to agree with the shape, as
// the arguments are built from the shape alone. A new F_FI row also needs a branch in reference(),
// where a name not listed there is taken for rootn, and a range in next_int, where it would get
// that of pown. The two instruction reports walk this table too.
const math_case math_cases[] = {
    { "_Z3sinf", F_F, mpfr_sin, nullptr, 4 },       { "_Z3cosf", F_F, mpfr_cos, nullptr, 4 },
    { "_Z3tanf", F_F, mpfr_tan, nullptr, 5 },       { "_Z5sinpif", F_F, mpfr_sinpi, nullptr, 4 },
    { "_Z5cospif", F_F, mpfr_cospi, nullptr, 4 },   { "_Z5tanpif", F_F, mpfr_tanpi, nullptr, 6 },
    { "_Z4asinf", F_F, mpfr_asin, nullptr, 4 },     { "_Z4acosf", F_F, mpfr_acos, nullptr, 4 },
    { "_Z4atanf", F_F, mpfr_atan, nullptr, 5 },     { "_Z6asinpif", F_F, ref_asinpi, nullptr, 5 },
    { "_Z6acospif", F_F, ref_acospi, nullptr, 5 },  { "_Z6atanpif", F_F, ref_atanpi, nullptr, 5 },
    { "_Z5atan2ff", F_FF, nullptr, mpfr_atan2, 6 }, { "_Z7atan2piff", F_FF, nullptr, ref_atan2pi, 6 },
    { "_Z4sinhf", F_F, mpfr_sinh, nullptr, 4 },     { "_Z4coshf", F_F, mpfr_cosh, nullptr, 4 },
    { "_Z4tanhf", F_F, mpfr_tanh, nullptr, 5 },     { "_Z5asinhf", F_F, mpfr_asinh, nullptr, 4 },
    { "_Z5acoshf", F_F, mpfr_acosh, nullptr, 4 },   { "_Z5atanhf", F_F, mpfr_atanh, nullptr, 5 },
    { "_Z3expf", F_F, mpfr_exp, nullptr, 3 },       { "_Z4exp2f", F_F, mpfr_exp2, nullptr, 3 },
    { "_Z5exp10f", F_F, mpfr_exp10, nullptr, 3 },   { "_Z5expm1f", F_F, mpfr_expm1, nullptr, 3 },
    { "_Z3logf", F_F, mpfr_log, nullptr, 3 },       { "_Z4log2f", F_F, mpfr_log2, nullptr, 3 },
    { "_Z5log10f", F_F, mpfr_log10, nullptr, 3 },   { "_Z5log1pf", F_F, mpfr_log1p, nullptr, 2 },
    { "_Z3powff", F_FF, nullptr, mpfr_pow, 16 },    { "_Z4powrff", F_FF, nullptr, ref_powr, 16 },
    { "_Z4sqrtf", F_F, mpfr_sqrt, nullptr, 3 },     { "_Z5rsqrtf", F_F, ref_rsqrt, nullptr, 2 },
    { "_Z4cbrtf", F_F, mpfr_cbrt, nullptr, 2 },     { "_Z5hypotff", F_FF, nullptr, mpfr_hypot, 4 },
    { "_Z3erff", F_F, mpfr_erf, nullptr, 16 },      { "_Z4erfcf", F_F, mpfr_erfc, nullptr, 16 },
    { "_Z6tgammaf", F_F, mpfr_gamma, nullptr, 16 }, { "_Z6lgammaf", F_F, ref_lgamma, nullptr, -1 }, /* no bound: reported */
    { "_Z4fmodff", F_FF, nullptr, mpfr_fmod, 0 },   { "_Z9remainderff", F_FF, nullptr, mpfr_remainder, 0 },
    { "_Z4rintf", F_F, ref_rint, nullptr, 0 },      { "_Z5roundf", F_F, ref_round, nullptr, 0 },
    { "_Z5truncf", F_F, ref_trunc, nullptr, 0 },    { "_Z5floorf", F_F, ref_floor, nullptr, 0 },
    { "_Z4ceilf", F_F, ref_ceil, nullptr, 0 },      { "_Z3fmafff", F_FFF, nullptr, nullptr, 0 },
    { "_Z5ldexpfi", F_FI, nullptr, nullptr, 0 },    { "_Z4pownfi", F_FI, nullptr, nullptr, 16 },
    { "_Z5rootnfi", F_FI, nullptr, nullptr, 16 },
};

// The context, the library and the interpreter are built once and shared by the tests of this
// suite. The tests run code in `module`, the interpreter's copy, and inspect IR in `library`.
// Functions that a test adds to the library afterwards do not appear in that copy, so such a test
// has to make an engine of its own.
struct sweep_fixture : ::testing::Test {
    static clcc_context *context;
    static llvm::Module *library;
    static std::unique_ptr<llvm::ExecutionEngine> run;
    static llvm::Module *module;

    static void SetUpTestSuite()
    {
        ASSERT_EQ(clcc_context_create(nullptr, &context), 0u);
        library = clcc_get_builtin_library(context, CLCC_TARGET_KIND_GPU, 64);
        ASSERT_NE(library, nullptr);
        // Function bodies in a lazily loaded module are read on demand; this reads them all, so
        // that the copy and the walks over instructions see real bodies. errorToBool turns the
        // llvm::Error into a flag and consumes it, as an Error that is dropped unchecked aborts in
        // builds with LLVM's checks on.
        ASSERT_FALSE(llvm::errorToBool(library->materializeAll()));
        run = bifl_make_engine(*library, &module);
    }
    static void TearDownTestSuite()
    {
        // The engine is released before the context, in the reverse of the order of set-up. As a
        // static it would otherwise live on until the program exits, after the context it depends
        // on is gone.
        run.reset();
        clcc_context_destroy(context);
    }

    // A missing function is recorded as a failure without ending the test, so a loop over a table
    // can go on to its next row. Callers have to handle the null result.
    llvm::Function *function(const std::string &name)
    {
        llvm::Function *f = module->getFunction(name);
        EXPECT_TRUE(f && !f->isDeclaration()) << name << " is not defined";
        return f && !f->isDeclaration() ? f : nullptr;
    }
    // Reads FloatVal, so it suits functions that return float and no others. Functions with an int
    // or vector result go through runFunction directly and read IntVal or AggregateVal.
    float call(llvm::Function *f, const std::vector<llvm::GenericValue> &args)
    {
        return run->runFunction(f, args).FloatVal;
    }
};
clcc_context *sweep_fixture::context = nullptr;
llvm::Module *sweep_fixture::library = nullptr;
std::unique_ptr<llvm::ExecutionEngine> sweep_fixture::run;
llvm::Module *sweep_fixture::module = nullptr;

/* The exact value of the case at the inputs, as a double, and whether it
 * is NaN. */
double reference(const math_case &c, float x, float y, float z, int n, bool *nan)
{
    // A float's 24 significant bits fit easily in 256, so the three conversions below are exact
    // and the rounding happens in the function itself. Operands that the shape does not use are
    // converted too, but are not read.
    mpfr_t a, b, d, r;
    mpfr_inits2(precision, a, b, d, r, (mpfr_ptr)nullptr);
    mpfr_set_flt(a, x, MPFR_RNDN);
    mpfr_set_flt(b, y, MPFR_RNDN);
    mpfr_set_flt(d, z, MPFR_RNDN);
    const std::string name = c.mangled;
    if (c.sh == F_F) {
        c.ref1(r, a, MPFR_RNDN);
    } else if (c.sh == F_FF) {
        c.ref2(r, a, b, MPFR_RNDN);
    } else if (c.sh == F_FFF) {
        // The product and the sum are rounded once, at 256 bits, as a fused operation needs; the
        // step to float follows at the end.
        mpfr_fma(r, a, b, d, MPFR_RNDN);
    } else if (name == "_Z5ldexpfi") {
        mpfr_mul_2si(r, a, n, MPFR_RNDN);
    } else if (name == "_Z4pownfi") {
        mpfr_pow_si(r, a, n, MPFR_RNDN);
    } else {
        mpfr_rootn_si(r, a, n, MPFR_RNDN);
        // An odd negative n keeps the sign of the zero: rootn(-0, -3) is -inf and rootn(-0, -2) is
        // +inf. The test n & 1 holds for negative odd numbers as well, since their lowest bit is
        // set in two's complement.
        if (n < 0 && mpfr_zero_p(a)) /* rootn(+-0, negative n) */
            mpfr_set_inf(r, (n & 1) && mpfr_signbit(a) ? -1 : 1);
    }
    *nan = mpfr_nan_p(r);
    /* Exact results (the 0-ulp functions) go through float so that the
     * sign of zero and denormals come out as the float result. */
    const double out = c.bound == 0 ? (double)to_float(r) : mpfr_get_d(r, MPFR_RNDN);
    mpfr_clears(a, b, d, r, (mpfr_ptr)nullptr);
    return out;
}

} // namespace

// For each function the sweep runs the edge values first and then the random inputs, and keeps the
// worst error with the operands that caused it. A function over its bound fails as an expectation,
// so the rest are still measured and printed.
TEST_F(sweep_fixture, float_functions_meet_their_bounds)
{
    const uint64_t seed = bifl_test_seed();
    const size_t count = sweep_size();
    const std::vector<float> edges = edge_floats();
    bool all_ok = true;
    for (const math_case &c : math_cases) {
        // The lookup comes before the test of ZUNO_MATH_ONLY, so a function missing from the
        // library fails in a shard that does not sweep it too.
        llvm::Function *f = function(c.mangled);
        if (!f || !swept(c.mangled))
            continue;
        // Each function gets its own sequence from the seed and its name, so a shard tests a
        // function on the same inputs as a full run does, whatever else is swept. The values of
        // std::hash belong to the standard library in use, so repeating a run needs the same one
        // as well as the same seed.
        input_source inputs(seed ^ std::hash<std::string>()(c.mangled));
        double worst = 0;
        float worst_x = 0, worst_y = 0, worst_z = 0;
        int worst_n = 0;
        float worst_got = 0;
        size_t runs = 0;
        // Calls the library and the reference on one set of operands. The operands that the shape
        // does not take may be anything: they are not passed to the function and do not affect the
        // reference.
        auto check = [&](float x, float y, float z, int n) {
            std::vector<llvm::GenericValue> args = { gv_float(x) };
            if (c.sh == F_FF || c.sh == F_FFF)
                args.push_back(gv_float(y));
            if (c.sh == F_FFF)
                args.push_back(gv_float(z));
            if (c.sh == F_FI)
                args.push_back(gv_int(n));
            const float got = call(f, args);
            bool nan = false;
            const double exact = reference(c, x, y, z, n, &nan);
            double error;
            if (c.bound == 0) {
                // Comparing bits makes -0 differ from +0, which == would not. The cast back to
                // float loses nothing, because for a bound of 0 reference() has already rounded
                // through float. A mismatch counts as an infinite error, as there is no tolerance
                // to measure it against.
                error = (nan ? std::isnan(got) : bifl_bits_of(got) == bifl_bits_of((float)exact)) ? 0.0 : INFINITY;
            } else {
                error = ulp_error(got, exact, nan, 24, -126, FLT_MAX);
            }
            ++runs;
            // A comparison with NaN is false, so a NaN error has to be let in by a test of its
            // own. Once it is the worst it stays, and it then fails the test against the bound.
            // The strict comparison keeps the first input that reaches the worst error; when all
            // errors are 0, the operands printed are just the initial zeros.
            if (error > worst || (std::isnan(error) && !std::isnan(worst))) {
                worst = error;
                worst_x = x, worst_y = y, worst_z = z, worst_n = n, worst_got = got;
            }
        };
        // The integers come from a second generator, so drawing them does not shift the sequence
        // of floats.
        std::mt19937_64 ints(seed + 7);
        // Each range suits its function. For ldexp, -300 to 300 can carry the smallest denormal
        // past overflow and the largest float down to zero. For rootn the range is -10 to 10, with
        // 0 replaced by 3, since a root of degree 0 is NaN and is covered by the special values.
        // For pown it is -40 to 40.
        auto next_int = [&]() -> int {
            const std::string name = c.mangled;
            if (name == "_Z5ldexpfi")
                return (int)(ints() % 601) - 300;
            if (name == "_Z5rootnfi") {
                const int n = (int)(ints() % 21) - 10;
                return n == 0 ? 3 : n;
            }
            return (int)(ints() % 81) - 40;
        };
        if (c.sh == F_F) {
            for (float x : edges)
                check(x, 0, 0, 0);
        } else {
            // Taking the whole list for x and each third value for the second operand keeps the
            // interpreter's work down: 113 edge values and 38 partners make 4294 calls. The third
            // operand steps through the list 7 times as fast, modulo its size, so that it does not
            // simply repeat the second.
            for (float x : edges)
                for (size_t j = 0; j < edges.size(); j += 3)
                    check(x, edges[j], edges[(j * 7) % edges.size()], next_int());
        }
        for (size_t i = 0; i < count; ++i) {
            // Three floats are drawn in each round, whatever the shape; separate declarators fix
            // their order, so a seed always leads to the same operands.
            const float x = inputs.next();
            float y = inputs.next(), z = inputs.next();
            // The double product of two floats is exact, and its negation, moved by -2 to 2
            // epsilons, leaves a sum made of just the lowest bits, where a product rounded too
            // early shows. The subtraction wraps in size_t, and the cast to int brings the sign
            // back: for i = 5, 5 % 5 - 2 becomes -2.
            if (c.sh == F_FFF && (i & 1)) /* c near -a b: cancellation */
                z = -(float)((double)x * (double)y) * (1.0f + (float)(int)(i % 5 - 2) * FLT_EPSILON);
            check(x, y, z, next_int());
        }
        const bool ok = c.bound < 0 || worst <= c.bound;
        all_ok = all_ok && ok;
        // The operands are printed with %a, in hexadecimal, so a failing input can be copied back
        // exactly.
        printf("%-16s worst %.3f ulp (bound %g) over %zu inputs at x=%a y=%a z=%a n=%d: got %a%s\n", c.mangled, worst,
               c.bound, runs, worst_x, worst_y, worst_z, worst_n, worst_got, ok ? "" : "  ABOVE THE BOUND");
        EXPECT_TRUE(ok) << c.mangled << " worst " << worst << " ulp; seed " << seed;
    }
    if (!all_ok)
        printf("seed %llu\n", (unsigned long long)seed);
}

namespace {

/* A call of a float function with float, int and pointer operands: 'f'
 * takes the next float, 'i' the next int, 'p' a pointer to an out value
 * (read back into `out` as float bits or int). */
struct special_case {
    // The letters of `operands` take values from `floats` and `ints` in order, so the vectors must
    // hold at least as many entries as there are letters of that kind.
    const char *mangled;
    const char *operands;
    std::vector<float> floats;
    std::vector<int> ints;
    float expected;      /* compared bit for bit, any NaN for a NaN */
    bool has_out;
    // The value 0xffffffff is reserved: it asks for any NaN in the out value instead of equal
    // bits. A row therefore cannot use it to expect a stored int of -1.
    uint32_t out_bits;   /* the out value's bits (float or int) */
};

const float inf = INFINITY;
const float qnan = NAN;
uint32_t fb(float f) { return bifl_bits_of(f); }

} // namespace

// Runs each row through the interpreter and compares the result and, where there is one, the
// stored value. Three functions that do not fit the table, because of a tolerance or an integer in
// or out, are checked after the loop.
TEST_F(sweep_fixture, special_values_follow_the_rules)
{
    // Some rows by numbers. remquo(7, 2): 3.5 ties to the even quotient 4, which leaves -1.
    // fract(-1e-30) would round to 1, so the largest float below 1 is expected. In the first fma,
    // (1 + 2^-12)^2 - 1 is 2^-11 + 2^-24; rounding the product first would lose the last term. In
    // the second, a tiny negative product plus +0 rounds to -0, where a product already rounded to
    // -0 would give +0. Signs of zero are part of what is expected.
    const special_case cases[] = {
        /* pow of zeros, infinities and negative bases */
        { "_Z3powff", "ff", { 0.0f, -3.0f }, {}, inf, false, 0 },
        { "_Z3powff", "ff", { -0.0f, -3.0f }, {}, -inf, false, 0 },
        { "_Z3powff", "ff", { -0.0f, -2.0f }, {}, inf, false, 0 },
        { "_Z3powff", "ff", { -0.0f, -0.5f }, {}, inf, false, 0 },
        { "_Z3powff", "ff", { -0.0f, -inf }, {}, inf, false, 0 },
        { "_Z3powff", "ff", { -0.0f, 3.0f }, {}, -0.0f, false, 0 },
        { "_Z3powff", "ff", { -0.0f, 2.0f }, {}, 0.0f, false, 0 },
        { "_Z3powff", "ff", { -0.0f, 0.5f }, {}, 0.0f, false, 0 },
        { "_Z3powff", "ff", { -1.0f, inf }, {}, 1.0f, false, 0 },
        { "_Z3powff", "ff", { -1.0f, -inf }, {}, 1.0f, false, 0 },
        { "_Z3powff", "ff", { 1.0f, qnan }, {}, 1.0f, false, 0 },
        { "_Z3powff", "ff", { qnan, -0.0f }, {}, 1.0f, false, 0 },
        { "_Z3powff", "ff", { -2.0f, 0.5f }, {}, qnan, false, 0 },
        { "_Z3powff", "ff", { 0.5f, -inf }, {}, inf, false, 0 },
        { "_Z3powff", "ff", { 2.0f, -inf }, {}, 0.0f, false, 0 },
        { "_Z3powff", "ff", { 0.5f, inf }, {}, 0.0f, false, 0 },
        { "_Z3powff", "ff", { -2.0f, inf }, {}, inf, false, 0 },
        { "_Z3powff", "ff", { -inf, -3.0f }, {}, -0.0f, false, 0 },
        { "_Z3powff", "ff", { -inf, -2.0f }, {}, 0.0f, false, 0 },
        { "_Z3powff", "ff", { -inf, 3.0f }, {}, -inf, false, 0 },
        { "_Z3powff", "ff", { -inf, 2.5f }, {}, inf, false, 0 },
        { "_Z3powff", "ff", { inf, -1.0f }, {}, 0.0f, false, 0 },
        { "_Z3powff", "ff", { -2.0f, 3.0f }, {}, -8.0f, false, 0 },
        { "_Z3powff", "ff", { -2.0f, -3.0f }, {}, -0.125f, false, 0 },
        { "_Z3powff", "ff", { -2.0f, 16777218.0f }, {}, inf, false, 0 },
        { "_Z4pownfi", "fi", { -0.0f }, { -3 }, -inf, false, 0 },
        { "_Z4pownfi", "fi", { -2.0f }, { 0 }, 1.0f, false, 0 },
        { "_Z4pownfi", "fi", { qnan }, { 0 }, 1.0f, false, 0 },
        { "_Z4pownfi", "fi", { -3.0f }, { 3 }, -27.0f, false, 0 },
        { "_Z4powrff", "ff", { -1.0f, 2.0f }, {}, qnan, false, 0 },
        { "_Z4powrff", "ff", { 0.0f, 0.0f }, {}, qnan, false, 0 },
        { "_Z4powrff", "ff", { inf, 0.0f }, {}, qnan, false, 0 },
        { "_Z4powrff", "ff", { 1.0f, inf }, {}, qnan, false, 0 },
        { "_Z4powrff", "ff", { -0.0f, -3.0f }, {}, inf, false, 0 },
        { "_Z5rootnfi", "fi", { -8.0f }, { 3 }, -2.0f, false, 0 },
        { "_Z5rootnfi", "fi", { -8.0f }, { 2 }, qnan, false, 0 },
        { "_Z5rootnfi", "fi", { 8.0f }, { 0 }, qnan, false, 0 },
        { "_Z5rootnfi", "fi", { -0.0f }, { -3 }, -inf, false, 0 },
        { "_Z5rootnfi", "fi", { -0.0f }, { -2 }, inf, false, 0 },
        /* fmod and remquo: quotients and signs */
        { "_Z4fmodff", "ff", { -0.0f, 3.0f }, {}, -0.0f, false, 0 },
        { "_Z4fmodff", "ff", { inf, 3.0f }, {}, qnan, false, 0 },
        { "_Z4fmodff", "ff", { 3.0f, 0.0f }, {}, qnan, false, 0 },
        { "_Z4fmodff", "ff", { 3.0f, -inf }, {}, 3.0f, false, 0 },
        { "_Z4fmodff", "ff", { -5.5f, 2.0f }, {}, -1.5f, false, 0 },
        { "_Z6remquoffPi", "ffp", { 5.0f, 2.0f }, {}, 1.0f, true, 2 },
        { "_Z6remquoffPi", "ffp", { 7.0f, 2.0f }, {}, -1.0f, true, 4 },
        { "_Z6remquoffPi", "ffp", { -7.0f, 2.0f }, {}, 1.0f, true, (uint32_t)-4 },
        { "_Z6remquoffPi", "ffp", { 7.0f, -2.0f }, {}, -1.0f, true, (uint32_t)-4 },
        { "_Z6remquoffPi", "ffp", { 1.0f, 2.0f }, {}, 1.0f, true, 0 },
        { "_Z6remquoffPi", "ffp", { 3.0f, 4.0f }, {}, -1.0f, true, 1 },
        { "_Z6remquoffPi", "ffp", { -4.0f, 2.0f }, {}, -0.0f, true, (uint32_t)-2 },
        { "_Z6remquoffPi", "ffp", { 1e30f, 11.0f }, {}, 4.0f, true, 116 }, /* 1e30f = 11 q + 4, q = 116 mod 128 */
        { "_Z6remquoffPi", "ffp", { 3.0f, 0.0f }, {}, qnan, true, 0 },
        { "_Z6remquoffPi", "ffp", { inf, 1.0f }, {}, qnan, true, 0 },
        /* modf, fract, frexp, ilogb, logb, nan */
        { "_Z4modffPf", "fp", { -inf }, {}, -0.0f, true, fb(-inf) },
        { "_Z4modffPf", "fp", { -3.5f }, {}, -0.5f, true, fb(-3.0f) },
        { "_Z4modffPf", "fp", { -0.0f }, {}, -0.0f, true, fb(-0.0f) },
        { "_Z4modffPf", "fp", { qnan }, {}, qnan, true, 0xffffffff },
        { "_Z5fractfPf", "fp", { -0.5f }, {}, 0.5f, true, fb(-1.0f) },
        { "_Z5fractfPf", "fp", { -1e-30f }, {}, 0x1.fffffep-1f, true, fb(-1.0f) },
        { "_Z5fractfPf", "fp", { inf }, {}, 0.0f, true, fb(inf) },
        { "_Z5fractfPf", "fp", { -inf }, {}, -0.0f, true, fb(-inf) },
        { "_Z5frexpfPi", "fp", { 0.0f }, {}, 0.0f, true, 0 },
        { "_Z5frexpfPi", "fp", { -inf }, {}, -inf, true, 0 },
        { "_Z5frexpfPi", "fp", { qnan }, {}, qnan, true, 0 },
        { "_Z5frexpfPi", "fp", { 8.0f }, {}, 0.5f, true, 4 },
        { "_Z5frexpfPi", "fp", { bifl_float_of(1) }, {}, 0.5f, true, (uint32_t)-148 },
        { "_Z5ldexpfi", "fi", { 1.0f }, { -149 }, bifl_float_of(1), false, 0 },
        { "_Z5ldexpfi", "fi", { 1.0f }, { 128 }, inf, false, 0 },
        { "_Z5ldexpfi", "fi", { -0.0f }, { 5 }, -0.0f, false, 0 },
        { "_Z5ldexpfi", "fi", { 1.5f }, { -149 }, bifl_float_of(2), false, 0 }, /* ties to even */
        { "_Z5ldexpfi", "fi", { bifl_float_of(1) }, { 200 }, 0x1p51f, false, 0 },
        /* trigonometric zeros and poles */
        { "_Z5atan2ff", "ff", { -0.0f, -0.0f }, {}, -3.14159274f, false, 0 },
        { "_Z5atan2ff", "ff", { 0.0f, 0.0f }, {}, 0.0f, false, 0 },
        { "_Z5atan2ff", "ff", { inf, -inf }, {}, 2.35619450f, false, 0 },
        { "_Z5sinpif", "f", { -2.0f }, {}, -0.0f, false, 0 },
        { "_Z5sinpif", "f", { 1.0f }, {}, 0.0f, false, 0 },
        { "_Z5cospif", "f", { 0.5f }, {}, 0.0f, false, 0 },
        { "_Z5tanpif", "f", { 0.5f }, {}, inf, false, 0 },
        { "_Z5tanpif", "f", { -0.5f }, {}, -inf, false, 0 },
        { "_Z5tanpif", "f", { 1.0f }, {}, -0.0f, false, 0 },
        { "_Z5tanpif", "f", { -1.0f }, {}, 0.0f, false, 0 },
        { "_Z3sinf", "f", { -0.0f }, {}, -0.0f, false, 0 },
        { "_Z3tanf", "f", { -0.0f }, {}, -0.0f, false, 0 },
        /* exponentials, logarithms, gamma */
        { "_Z4erfcf", "f", { -inf }, {}, 2.0f, false, 0 },
        { "_Z5expm1f", "f", { -inf }, {}, -1.0f, false, 0 },
        { "_Z5expm1f", "f", { -0.0f }, {}, -0.0f, false, 0 },
        { "_Z3logf", "f", { -0.0f }, {}, -inf, false, 0 },
        { "_Z5log1pf", "f", { -1.0f }, {}, -inf, false, 0 },
        { "_Z6tgammaf", "f", { -1.0f }, {}, qnan, false, 0 },
        { "_Z6tgammaf", "f", { -0.0f }, {}, -inf, false, 0 },
        { "_Z6tgammaf", "f", { -inf }, {}, qnan, false, 0 },
        { "_Z8lgamma_rfPi", "fp", { -2.0f }, {}, inf, true, 1 },
        { "_Z4sqrtf", "f", { -0.0f }, {}, -0.0f, false, 0 },
        { "_Z4sqrtf", "f", { -1.0f }, {}, qnan, false, 0 },
        { "_Z5rsqrtf", "f", { 0.0f }, {}, inf, false, 0 },
        { "_Z5hypotff", "ff", { qnan, -inf }, {}, inf, false, 0 },
        { "_Z3fmafff", "fff", { 0x1.001p0f, 0x1.001p0f, -1.0f }, {}, 0x1.0008p-11f, false, 0 }, /* a b + c gives 2^-11 */
        { "_Z3fmafff", "fff", { 0x1.3796e6p-119f, -0x1.0c6082p-75f, 0.0f }, {}, -0.0f, false, 0 },
        { "_Z3fmafff", "fff", { inf, 0.0f, 1.0f }, {}, qnan, false, 0 },
        { "_Z3fmafff", "fff", { 0x1p-100f, 0x1p-100f, 1.0f }, {}, 1.0f, false, 0 },
    };
    for (const special_case &c : cases) {
        llvm::Function *f = function(c.mangled);
        if (!f)
            continue;
        std::vector<llvm::GenericValue> args;
        size_t fi = 0, ii = 0;
        uint32_t out = 0xffffffff;
        // Any letter other than 'f' or 'i' counts as a pointer, and all pointers of a row would
        // share the one out variable.
        for (const char *o = c.operands; *o; ++o) {
            if (*o == 'f')
                args.push_back(gv_float(c.floats[fi++]));
            else if (*o == 'i')
                args.push_back(gv_int(c.ints[ii++]));
            else
                args.push_back(gv_pointer(&out));
        }
        const float got = call(f, args);
        std::string where = c.mangled;
        for (float v : c.floats)
            where += " " + std::to_string(v);
        for (int v : c.ints)
            where += " " + std::to_string(v);
        // NaNs are compared as a class because their payloads are not laid down here; everything
        // else is compared by bits, so that a zero of the wrong sign fails.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << where << ": got " << got;
        } else {
            EXPECT_EQ(bifl_bits_of(got), bifl_bits_of(c.expected)) << where << ": got " << got;
        }
        // The reserved pattern chooses between two checks of the stored value: equal bits here,
        // any NaN below.
        if (c.has_out && c.out_bits != 0xffffffff) {
            EXPECT_EQ(out, c.out_bits) << where << " (the value stored)";
        }
        if (c.has_out && c.out_bits == 0xffffffff) {
            EXPECT_TRUE(std::isnan(bifl_float_of(out))) << where << " (the value stored)";
        }
    }
    /* Gamma(-1/2) is negative: lgamma_r says so. */
    llvm::Function *lgamma_r = function("_Z8lgamma_rfPi");
    // Gamma(-1/2) is -2 sqrt(pi), about -3.545, whose magnitude has the logarithm 1.2655. A
    // tolerance is used because lgamma has no ulp bound in this suite; the stored sign is exact.
    ASSERT_NE(lgamma_r, nullptr);
    int32_t sign = 0;
    EXPECT_NEAR(call(lgamma_r, { gv_float(-0.5f), gv_pointer(&sign) }), 1.2655121f, 1e-6f);
    EXPECT_EQ(sign, -1);
    /* nan keeps the payload's low bits. */
    llvm::Function *nan_function = function("_Z3nanj");
    ASSERT_NE(nan_function, nullptr);
    // The payload 5 is combined with the pattern of a quiet NaN, 0x7fc00000. The bits are
    // compared, since a NaN is not equal to itself.
    EXPECT_EQ(bifl_bits_of(call(nan_function, { gv_int(5) })), 0x7fc00005u);
    /* ilogb of 0, NaN and infinity */
    llvm::Function *ilogb = function("_Z5ilogbf");
    // ilogb returns an int, so the calls below read IntVal instead of going through call(). The
    // smallest denormal is there to show that the exponent is that of the value, -149, and not the
    // -126 of the smallest normal.
    ASSERT_NE(ilogb, nullptr);
    for (const auto &c : std::vector<std::pair<float, int>>{ { 0.0f, INT32_MIN }, { qnan, INT32_MAX }, { inf, INT32_MAX },
                                                            { bifl_float_of(1), -149 }, { 3.0f, 1 } })
        EXPECT_EQ((int)run->runFunction(ilogb, { gv_float(c.first) }).IntVal.getSExtValue(), c.second) << c.first;
}

/* The exact functions the C library has, over the edge values in pairs and
 * seeded random inputs. */
TEST_F(sweep_fixture, exact_functions_match_the_c_library)
{
    const uint64_t seed = bifl_test_seed();
    // The arity says which of the two pointers is set; the other is null and must not be called.
    struct exact_case {
        const char *mangled;
        int arity;
        float (*c1)(float);
        float (*c2)(float, float);
    };
    // The C library has no maxmag or minmag, so the two lambdas build them: the operand of larger
    // or smaller magnitude wins, and equal magnitudes fall back on fmaxf or fminf. So maxmag(-3,
    // 2) is -3 and maxmag(-2, 2) is 2. Without captures, they convert to plain function pointers.
    const exact_case cases[] = {
        { "_Z4fabsf", 1, fabsf, nullptr },           { "_Z4logbf", 1, logbf, nullptr },
        { "_Z8copysignff", 2, nullptr, copysignf },  { "_Z4fmaxff", 2, nullptr, fmaxf },
        { "_Z4fminff", 2, nullptr, fminf },
        { "_Z9nextafterff", 2, nullptr, nextafterf },          { "_Z4fdimff", 2, nullptr, fdimf },
        { "_Z6maxmagff", 2, nullptr,
          [](float x, float y) { return fabsf(x) > fabsf(y) ? x : fabsf(y) > fabsf(x) ? y : fmaxf(x, y); } },
        { "_Z6minmagff", 2, nullptr,
          [](float x, float y) { return fabsf(x) < fabsf(y) ? x : fabsf(y) < fabsf(x) ? y : fminf(x, y); } },
    };
    const std::vector<float> edges = edge_floats();
    input_source inputs(seed);
    std::vector<std::pair<float, float>> operands;
    // The full square of the 113 edge values gives 12769 pairs, and the random ones bring them to
    // 17769. The list is built once, so the functions below all see the same operands.
    for (float x : edges)
        for (float y : edges)
            operands.push_back({ x, y });
    // The elements of a braced list are evaluated from left to right, so which draw becomes x and
    // which y is fixed for a given seed.
    for (int i = 0; i < 5000; ++i)
        operands.push_back({ inputs.next(), inputs.next() });
    for (const exact_case &c : cases) {
        llvm::Function *f = function(c.mangled);
        if (!f)
            continue;
        int failures = 0;
        for (const auto &o : operands) {
            if (c.arity == 1 && &o - &operands[0] >= (ptrdiff_t)edges.size() && o.first != o.first)
                continue;
            const float got = c.arity == 1 ? call(f, { gv_float(o.first) }) : call(f, { gv_float(o.first), gv_float(o.second) });
            const float want = c.arity == 1 ? c.c1(o.first) : c.c2(o.first, o.second);
            /* fmax and fmin of NaN are the other operand, of any NaN kind
             * (the C library answers NaN for a signalling one), and so
             * are maxmag and minmag; either zero may answer two zeros. */
            float reference = want;
            const std::string name = c.mangled;
            // With a single NaN the expected value is the other operand. With two, the second is
            // taken, itself a NaN, and any NaN from the library then matches. The search for "max"
            // and "min" in the name picks out fmax, fmin, maxmag and minmag.
            if (c.arity == 2 && (name.find("max") != std::string::npos || name.find("min") != std::string::npos) &&
                (std::isnan(o.first) || std::isnan(o.second)))
                reference = std::isnan(o.first) ? o.second : o.first;
            // nextafter and copysign are left out because the sign of a zero result is fixed for
            // them: copysign(0, -0) has to be -0. They fall through to the comparison of bits.
            const bool zeros = c.arity == 2 && got == 0.0f && reference == 0.0f && o.first == 0.0f && o.second == 0.0f &&
                               std::string(c.mangled).find("nextafter") == std::string::npos &&
                               std::string(c.mangled).find("copysign") == std::string::npos;
            const bool same =
                zeros || (std::isnan(reference) ? std::isnan(got) : bifl_bits_of(got) == bifl_bits_of(reference));
            // Reports at most five failures for each function. The count is reached just when the
            // comparison fails, since && stops early otherwise.
            if (!same && failures++ < 5)
                ADD_FAILURE() << c.mangled << "(" << o.first << ", " << o.second << "): got " << got << ", want "
                              << want << "; seed " << seed;
        }
    }
}

namespace {

/* half <-> float, exactly (every half is a float). */
float half_to_float(uint16_t h)
{
    // The sign moves from bit 15 to bit 31, and the 10 mantissa bits go to the top of the float's
    // 23, which is a shift by 13.
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    const int e = (h >> 10) & 0x1f;
    const uint32_t m = h & 0x3ff;
    if (e == 0x1f)
        return bifl_float_of(sign | 0x7f800000 | (m << 13));
    // A zero or denormal half is m units of 2^-24, and a float holds each of these as a normal
    // number or zero. Multiplying by -1.0f, instead of negating an integer, keeps the sign of -0.
    if (e == 0)
        return (sign ? -1.0f : 1.0f) * ldexpf((float)m, -24);
    // Changes the exponent bias from 15 to 127. For 0x3c00, e is 15, so the field becomes 127 and
    // the result is 1.0.
    return bifl_float_of(sign | ((uint32_t)(e - 15 + 127) << 23) | (m << 13));
}

} // namespace

namespace {

/* float to half, to nearest with ties to even. */
uint16_t float_to_half(float f)
{
    const uint32_t b = bifl_bits_of(f);
    const uint16_t sign = (uint16_t)((b >> 16) & 0x8000);
    const uint32_t a = b & 0x7fffffff;
    // The extra 0x200 keeps a NaN a NaN when its payload lies wholly in the 13 bits shifted out;
    // without it the mantissa would be 0, which means infinity.
    if (a >= 0x7f800000)
        return (uint16_t)(sign | 0x7c00 | (a > 0x7f800000 ? 0x200 | ((a >> 13) & 0x3ff) : 0));
    // 65520 lies halfway between 65504, whose mantissa is odd, and 65536, so the tie goes up, out
    // of the range of half.
    if (a >= 0x477ff000) /* 65520 and up round to infinity */
        return (uint16_t)(sign | 0x7c00);
    const int e = (int)(a >> 23) - 127;
    // The leading 1 is set for a denormal float as well, which has none. It does no harm: with a
    // zero exponent field, e is -127 and the shift is 126, so the function returns a signed zero
    // before m is used.
    uint32_t m = (a & 0x7fffff) | 0x800000;
    int shift = e >= -14 ? 13 : 13 + (-14 - e); /* denormal halves drop more bits */
    // At a shift of 25 or more the value is under 2^-25, less than half of the smallest half, and
    // rounds to zero. The early return also keeps the shifts below from reaching the width of the
    // type, which C++ leaves undefined. A shift of 24 has to go on, as values just above 2^-25
    // round up to 2^-24.
    if (shift > 24)
        return sign;
    // Splits the mantissa into the bits that stay and the bits dropped, which are then compared
    // with half a unit. For 1 + 2^-11, m is 0x801000, kept is 0x400 and rest equals half_way at
    // 0x1000; as kept is even, the result stays 1.0, or 0x3c00.
    const uint32_t kept = m >> shift, rest = m & ((1u << shift) - 1), half_way = 1u << (shift - 1);
    uint32_t r = kept + (rest > half_way || (rest == half_way && (kept & 1)));
    /* r counts units of the half's last place; a normal half's exponent
     * carries in when the mantissa overflows. */
    if (e >= -14)
        return (uint16_t)(sign | (((uint32_t)(e + 15) << 10) + (r - 0x400)));
    // A denormal half is its count of units, with no exponent to add. If rounding takes r to
    // 0x400, that is already the encoding of the smallest normal half.
    return (uint16_t)(sign | r);
}

} // namespace

/* The interpreter cannot run half (it has no half values), so each half
 * function is checked in two parts: its body converts to float, calls the
 * float form and converts back (the IR says so), and the float form's
 * results over every half input (pairs for the binary ones), rounded once
 * to half, hold to the bound against MPFR. */
TEST_F(sweep_fixture, half_functions_are_float_results_rounded_once)
{
    // A row ties a half function to the float function its body must call. The bound is in ulps of
    // half, and one of 0 asks for the correctly rounded result.
    struct half_case {
        const char *mangled, *float_form;
        mpfr1 ref1;
        mpfr2 ref2;
        double bound;
    };
    const half_case cases[] = {
        { "_Z3sinDh", "_Z3sinf", mpfr_sin, nullptr, 1 },       { "_Z3cosDh", "_Z3cosf", mpfr_cos, nullptr, 1 },
        { "_Z3expDh", "_Z3expf", mpfr_exp, nullptr, 1 },
        { "_Z3logDh", "_Z3logf", mpfr_log, nullptr, 1 },       { "_Z4sqrtDh", "_Z4sqrtf", mpfr_sqrt, nullptr, 0 },
        { "_Z6tgammaDh", "_Z6tgammaf", mpfr_gamma, nullptr, 1 }, { "_Z5floorDh", "_Z5floorf", ref_floor, nullptr, 0 },
        { "_Z3powDhDh", "_Z3powff", nullptr, mpfr_pow, 1 },    { "_Z4fmodDhDh", "_Z4fmodff", nullptr, mpfr_fmod, 0 },
    };
    mpfr_t a, b, r;
    mpfr_inits2(precision, a, b, r, (mpfr_ptr)nullptr);
    std::mt19937_64 random(bifl_test_seed());
    for (const half_case &c : cases) {
        /* The body: fpext of each operand, the float form, fptrunc. */
        const llvm::Function *h = library->getFunction(c.mangled);
        ASSERT_TRUE(h && !h->isDeclaration()) << c.mangled;
        size_t extends = 0, truncates = 0, calls = 0;
        for (const llvm::BasicBlock &block : *h)
            for (const llvm::Instruction &instruction : block) {
                extends += llvm::isa<llvm::FPExtInst>(instruction);
                truncates += llvm::isa<llvm::FPTruncInst>(instruction);
                if (const auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction))
                    calls += call->getCalledFunction() && call->getCalledFunction()->getName() == c.float_form;
            }
        // One extension for each parameter, one truncation and one call of the float form show
        // that the result is rounded to half once, at the end. A direct call to some other
        // function is not counted, so a body that uses another float form fails.
        EXPECT_EQ(extends, h->arg_size()) << c.mangled;
        EXPECT_EQ(truncates, 1u) << c.mangled;
        EXPECT_EQ(calls, 1u) << c.mangled;
        llvm::Function *f = function(c.float_form);
        if (!f)
            continue;
        double worst = 0;
        uint16_t worst_x = 0, worst_y = 0;
        // A half has 65536 bit patterns, so functions of one operand are tested on all of them,
        // NaNs and infinities included. Pairs would number 2^32, so functions of two operands get
        // 40000 random ones.
        const size_t count = c.ref1 ? 65536 : 40000;
        for (size_t i = 0; i < count; ++i) {
            const uint16_t x = c.ref1 ? (uint16_t)i : (uint16_t)random();
            // Drawn for functions of one operand as well, where it has no effect on the result and
            // shows up just in the printed line.
            const uint16_t y = (uint16_t)random();
            std::vector<llvm::GenericValue> args = { gv_float(half_to_float(x)) };
            if (c.ref2)
                args.push_back(gv_float(half_to_float(y)));
            // Does by hand the truncation that the interpreter cannot do, then widens the result
            // again, exactly, so that it can be compared as a number.
            const float got = half_to_float(float_to_half(call(f, args)));
            mpfr_set_flt(a, half_to_float(x), MPFR_RNDN);
            mpfr_set_flt(b, half_to_float(y), MPFR_RNDN);
            if (c.ref1)
                c.ref1(r, a, MPFR_RNDN);
            else
                c.ref2(r, a, b, MPFR_RNDN);
            const double error = ulp_error(got, mpfr_get_d(r, MPFR_RNDN), mpfr_nan_p(r), 11, -14, 65504.0);
            if (error > worst) {
                worst = error;
                worst_x = x, worst_y = y;
            }
        }
        printf("%-14s worst %.3f half ulp at x=%#06x y=%#06x\n", c.mangled, worst, worst_x, worst_y);
        // The reference is not rounded to half, so even a correctly rounded result may lie half an
        // ulp from it. That is why a bound of 0 is held to 0.5.
        EXPECT_LE(worst, c.bound == 0 ? 0.5 : c.bound) << c.mangled;
    }
    mpfr_clears(a, b, r, (mpfr_ptr)nullptr);
}

/* Width-5 templates instantiated at every width give, lane by lane, the
 * scalar results (out values through the pointer included). */
TEST_F(sweep_fixture, vector_instances_agree_with_the_scalars)
{
    // One row describes a scalar function and the names of its vector forms. `floats` counts the
    // vector operands. `out` adds a pointer argument after them, and `int_out` says whether the
    // values stored there are ints, which decides how they are compared.
    struct vector_case {
        const char *scalar;
        const char *pattern; /* the vector name with N for the width */
        int floats;          /* float operands (vectors) */
        bool out;            /* then a pointer to an int or float vector */
        bool int_out;
    };
    const vector_case cases[] = {
        { "_Z3sinf", "_Z3sinDvN_f", 1, false, false },
        { "_Z3powff", "_Z3powDvN_fS_", 2, false, false },
        { "_Z4erfcf", "_Z4erfcDvN_f", 1, false, false },
        { "_Z6remquoffPi", "_Z6remquoDvN_fS_PDvN_i", 2, true, true },
        { "_Z5frexpfPU3AS1i", "_Z5frexpDvN_fPU3AS1DvN_i", 1, true, true },
        { "_Z6sincosfPU3AS4f", "_Z6sincosDvN_fPU3AS4S_", 1, true, false },
    };
    input_source inputs(bifl_test_seed());
    // All instances are made before any is run, because the interpreter works on a copy of the
    // library taken after this loop. The instances stay in the shared library for the tests that
    // follow.
    for (uint32_t width : { 2u, 3u, 4u, 8u, 16u }) {
        for (const vector_case &c : cases) {
            std::string name = c.pattern;
            // Replaces the N's one at a time until none is left, so for width 3, "_Z3powDvN_fS_"
            // becomes "_Z3powDv3_fS_". A pattern must not hold an N for any other purpose.
            for (size_t at; (at = name.find('N')) != std::string::npos;)
                name.replace(at, 1, std::to_string(width));
            SCOPED_TRACE(name);
            /* Declared as a program's call declares it, then instantiated in
             * the library and copied into a fresh interpreter. */
            std::string templ;
            ASSERT_EQ(bifl_width5_template_name(name, &templ), (int32_t)width);
            llvm::Function *t = library->getFunction(templ);
            ASSERT_TRUE(t && !t->isDeclaration()) << templ;
            // The declaration is created just when the name is absent, since LLVM would give a
            // second function of the same name a changed one, and the lookup by name would miss
            // it.
            if (!library->getFunction(name)) {
                bifl_width_type_remapper widen(width);
                // The function type comes from the template's own, with its width-5 vectors mapped
                // to the wanted width, so parameters and result agree with the body instantiated
                // next.
                llvm::Function::Create(widen.remapFunctionType(t->getFunctionType()), llvm::GlobalValue::ExternalLinkage,
                                       name, library);
            }
            ASSERT_NE(bifl_instantiate_width(name, *library), nullptr);
        }
    }
    // The changed library is checked before it is copied and run, so a malformed instance shows up
    // as a verifier message and not as odd behaviour in the interpreter.
    ASSERT_EQ(bifl_test_verify(*library), "");
    llvm::Module *widened = nullptr;
    // The fixture's interpreter holds a copy made before the instances existed, so a second one is
    // needed. The scalar functions are run in it too, which keeps both sides of the comparison on
    // the same code.
    std::unique_ptr<llvm::ExecutionEngine> wide = bifl_make_engine(*library, &widened);
    ASSERT_TRUE(wide);
    for (uint32_t width : { 2u, 3u, 4u, 8u, 16u }) {
        for (const vector_case &c : cases) {
            std::string name = c.pattern;
            for (size_t at; (at = name.find('N')) != std::string::npos;)
                name.replace(at, 1, std::to_string(width));
            SCOPED_TRACE(name);
            llvm::Function *vf = widened->getFunction(name);
            llvm::Function *sf = widened->getFunction(c.scalar);
            ASSERT_TRUE(vf && sf);
            for (int round = 0; round < 20; ++round) {
                // The inputs are kept by operand and then by lane, because the scalar calls below
                // need the same values one lane at a time.
                std::vector<std::vector<float>> lanes(c.floats, std::vector<float>(width));
                std::vector<llvm::GenericValue> args;
                for (auto &operand : lanes) {
                    llvm::GenericValue v;
                    // The interpreter takes a vector argument as AggregateVal, with one
                    // GenericValue for each lane.
                    for (float &lane : operand) {
                        lane = inputs.next();
                        v.AggregateVal.push_back(gv_float(lane));
                    }
                    args.push_back(v);
                }
                // Sized for the widest vector. Storing raw 32-bit words lets the same buffer serve
                // both int and float results.
                uint32_t out[16] = {};
                if (c.out)
                    args.push_back(gv_pointer(out));
                const llvm::GenericValue result = wide->runFunction(vf, args);
                ASSERT_EQ(result.AggregateVal.size(), width);
                for (uint32_t lane = 0; lane < width; ++lane) {
                    std::vector<llvm::GenericValue> scalar_args;
                    for (auto &operand : lanes)
                        scalar_args.push_back(gv_float(operand[lane]));
                    uint32_t scalar_out = 0;
                    if (c.out)
                        scalar_args.push_back(gv_pointer(&scalar_out));
                    const float want = wide->runFunction(sf, scalar_args).FloatVal;
                    const float got = result.AggregateVal[lane].FloatVal;
                    // Exact bits are demanded, not closeness, as a lane should go through the same
                    // operations as the scalar call; just the NaNs may differ in payload.
                    EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : bifl_bits_of(got) == bifl_bits_of(want))
                        << "lane " << lane << ": " << got << " against " << want;
                    if (c.out) {
                        // int_out is tested first because an int such as -1 has the bit pattern of
                        // a float NaN, and must still match exactly. A float NaN has merely to be
                        // met by another NaN.
                        EXPECT_TRUE(c.int_out || !std::isnan(bifl_float_of(scalar_out))
                                        ? out[lane] == scalar_out
                                        : std::isnan(bifl_float_of(out[lane])))
                            << "lane " << lane << " stored " << out[lane] << " against " << scalar_out;
                    }
                }
            }
        }
    }
}

namespace {

/* The instructions of `f` and of every library function it calls, each
 * counted once. */
size_t instructions_reached(const llvm::Function &f, std::set<const llvm::Function *> &seen)
{
    // Entering the function in `seen` before its body is walked ends recursion and counts a shared
    // helper once: 10 instructions that call a helper of 5 twice come to 15. A declaration, such
    // as an intrinsic, adds nothing beyond the call instruction itself.
    if (f.isDeclaration() || !seen.insert(&f).second)
        return 0;
    size_t n = 0;
    for (const llvm::BasicBlock &block : f)
        for (const llvm::Instruction &instruction : block) {
            ++n;
            if (const auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction))
                if (const llvm::Function *callee = call->getCalledFunction())
                    n += instructions_reached(*callee, seen);
        }
    return n;
}

} // namespace

/* Not a check: the size of each scalar float function as the library
 * holds it (after its simplification), so that slow ones show. */
TEST_F(sweep_fixture, report_instruction_counts)
{
    std::string line;
    for (const math_case &c : math_cases) {
        const llvm::Function *f = library->getFunction(c.mangled);
        if (!f)
            continue;
        // A fresh set for each function makes the counts independent of one another, so a helper
        // used by several functions is counted in full for each.
        std::set<const llvm::Function *> seen;
        line += std::string(c.mangled) + " " + std::to_string(instructions_reached(*f, seen)) + "; ";
    }
    printf("instructions: %s\n", line.c_str());
}

/* Not a check either: the same functions after the middle end, one kernel
 * calling each through the compiler's own steps (the builtin replacement
 * sends some to one GPU intrinsic, the library link brings the rest). */
TEST_F(sweep_fixture, report_instruction_counts_after_the_middle_end)
{
    // The source gets one kernel for each row of the table. Its result is stored through a global
    // pointer, so the optimiser cannot drop the call as unused.
    std::string source;
    std::vector<std::string> names;
    for (const math_case &c : math_cases) {
        // Takes the OpenCL name out of the mangled one, which is "_Z", the length of the name, the
        // name and then the parameter types. From "_Z3sinf" the length 3 is read, and the next
        // three characters are "sin".
        llvm::StringRef rest = llvm::StringRef(c.mangled).drop_front(2);
        size_t length = 0;
        rest.consumeInteger(10, length);
        const std::string name = rest.take_front(length).str();
        // The operands are read from memory, not written as constants, so that the call cannot be
        // folded away at compile time.
        const char *arguments = c.sh == F_F ? "a[0]" : c.sh == F_FF ? "a[0], a[1]" : c.sh == F_FFF ? "a[0], a[1], a[2]" : "a[0], n[0]";
        source += "kernel void k_" + name + "(global float *a, global int *n) { a[3] = " + name + "(" + arguments + "); }\n";
        names.push_back(name);
    }
    clcc_compiler *compiler = nullptr;
    ASSERT_EQ(clcc_compiler_create(2, 64, 0, context, &compiler), 0u);
    // The three steps depend on each other: the compiler is created in the fixture's context, the
    // source is compiled, and then the library is linked. Each returns 0 on success, and the build
    // log is printed when a later one fails.
    ASSERT_EQ(clcc_compile(compiler, source.c_str(), "", 0, nullptr, nullptr), 0u) << clcc_get_build_log(compiler);
    ASSERT_EQ(compiler->link_builtin_library(true), 0u) << clcc_get_build_log(compiler);
    std::string line;
    for (const std::string &name : names) {
        // The count starts at the kernel, so it includes the loads, the store and the return as
        // well as any function the kernel still calls.
        const llvm::Function *kernel = compiler->module->getFunction("k_" + name);
        ASSERT_NE(kernel, nullptr) << name;
        std::set<const llvm::Function *> seen;
        line += name + " " + std::to_string(instructions_reached(*kernel, seen)) + "; ";
    }
    printf("after the middle end: %s\n", line.c_str());
    clcc_compiler_destroy(compiler);
}
