/* What the rewritten conversions and integer helpers compute: each call is
 * rewritten by the trivial-builtin pass, then run in LLVM's interpreter
 * with the GPU's intrinsics computed by the project's arithmetic models,
 * over edge values (range bounds, NaN, signed zeros, rounding ties, values
 * out of range), against a plain C reference of the OpenCL C rules. */
#include <gtest/gtest.h>

#include <fenv.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/DynamicLibrary.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "opencl/compiler/tests/bifl_test_interpreter.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

uint32_t bits_of(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

float float_of(uint32_t b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

/* The GPU intrinsics the rewrites call, on the arithmetic models. */
int32_t model_fptosi_tz(float x) { return cmpbep_emu_cvt_f32_to_s32(bits_of(x), CMPBEP_ROUND_ZERO); }
// To nearest, with ties going to the even integer: 2.5 gives 2 and 1.5 gives 2, unlike the
// truncating model, which gives 2 and 1.
int32_t model_fptosi_te(float x) { return cmpbep_emu_cvt_f32_to_s32(bits_of(x), CMPBEP_ROUND_NEAREST); }
int32_t model_fptosi_down(float x) { return cmpbep_emu_cvt_f32_to_s32(bits_of(x), CMPBEP_ROUND_DOWN); }
uint32_t model_fptoui_tz(float x) { return cmpbep_emu_cvt_f32_to_u32(bits_of(x), CMPBEP_ROUND_ZERO); }
float model_sitofp_te(int32_t x) { return float_of(cmpbep_emu_cvt_s32_to_f32(x, CMPBEP_ROUND_NEAREST)); }
float model_sitofp_tz(int32_t x) { return float_of(cmpbep_emu_cvt_s32_to_f32(x, CMPBEP_ROUND_ZERO)); }
float model_uitofp_up(uint32_t x) { return float_of(cmpbep_emu_cvt_u32_to_f32(x, CMPBEP_ROUND_UP)); }
// The low bound is tested first, which only matters if lo > hi; with ordered bounds the result is
// the usual clamp.
int32_t model_clamps(int32_t x, int32_t lo, int32_t hi) { return x < lo ? lo : x > hi ? hi : x; }
uint32_t model_clampu(uint32_t x, uint32_t lo, uint32_t hi) { return x < lo ? lo : x > hi ? hi : x; }
int32_t model_maxs(int32_t a, int32_t b) { return a > b ? a : b; }
uint32_t model_minu(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Serves twice: its addresses are registered as symbols for the interpreter, and its names are the
// list of intrinsics a rewrite may leave in a module. A rewrite that calls another intrinsic needs
// a row here.
const struct {
    const char *name; /* the declaration's name, dots as underscores */
    // The cast drops the C signature, so nothing checks it against the IR declaration; parameter
    // and result types have to match the intrinsic by hand.
    void *model;
} models[] = {
    { "llvm_kestrin_fptosi_tz_i32_f32", (void *)model_fptosi_tz },
    { "llvm_kestrin_fptosi_te_i32_f32", (void *)model_fptosi_te },
    { "llvm_kestrin_fptosi_down_i32_f32", (void *)model_fptosi_down },
    { "llvm_kestrin_fptoui_tz_i32_f32", (void *)model_fptoui_tz },
    { "llvm_kestrin_sitofp_te_f32_i32", (void *)model_sitofp_te },
    { "llvm_kestrin_sitofp_tz_f32_i32", (void *)model_sitofp_tz },
    { "llvm_kestrin_uitofp_up_f32_i32", (void *)model_uitofp_up },
    { "llvm_kestrin_clamps_i32_i32_i32", (void *)model_clamps },
    { "llvm_kestrin_clampu_i32_i32_i32", (void *)model_clampu },
    { "llvm_kestrin_maxs_i32", (void *)model_maxs },
    { "llvm_kestrin_minu_i32", (void *)model_minu },
    { "llvm_fma_f32", (void *)fmaf },
};

/* C references of the OpenCL C rules. */
int64_t saturate(double v, double lo, double hi)
{
    // Has to come first: NaN fails both comparisons below and would reach the cast, which is
    // undefined for NaN.
    if (isnan(v))
        return 0;
    // Clamps while still in double, since casting a value such as 1e30 or infinity to int64_t is
    // undefined. Fractions are cut by the cast, so callers round beforehand in the mode their
    // conversion asks for.
    return (int64_t)(v < lo ? lo : v > hi ? hi : v);
}

// Narrows to float in the given rounding mode. 16777217 lies halfway between the floats 16777216
// and 16777218: to nearest and toward zero give the first, upward gives the second.
float in_rounding(int rounding, double exact)
{
    // The mode is restored before returning because it is thread-wide state that later arithmetic
    // depends on, nearbyint() in the rte reference included.
    const int saved = fegetround();
    fesetround(rounding);
    // The volatile variables force the conversion to happen at run time, between the two
    // fesetround() calls; otherwise it could be folded at compile time or moved out of the changed
    // mode.
    volatile double value = exact;
    volatile float result = (float)value;
    fesetround(saved);
    return result;
}

// IR integers carry no sign, so INT and UINT map to the same IR types. The difference decides
// which inputs are used and how arguments and results are extended.
enum kind { INT, UINT, FLOAT };

struct semantic_case {
    const char *builtin; /* mangled */
    kind from, to;
    // Width of the result only; the source operand is built as a 32-bit type in each case.
    unsigned to_bits;
    // Double holds each 32-bit integer and each float exactly, so one signature covers all the
    // conversions without rounding the input or the expected value.
    double (*reference)(double);
};

double ref_int_sat_of_uint(double v) { return v > INT32_MAX ? INT32_MAX : v; }
double ref_uint_sat_of_int(double v) { return v < 0 ? 0 : v; }
double ref_uchar_sat_of_int(double v) { return (double)saturate(v, 0, 255); }
// An unsigned source cannot be below the range, so only the upper bound is needed: 128 and
// 4294967295 both give 127.
double ref_char_sat_of_uint(double v) { return v > 127 ? 127 : v; }
// Rounds first and saturates second, as do the other float references; -0.5 becomes 0 and
// 2147483648.0 becomes 2147483647.
double ref_int_sat_of_float(double v) { return (double)saturate(trunc(v), INT32_MIN, INT32_MAX); }
// nearbyint() follows the current rounding mode, so this relies on the default, to nearest even:
// 0.5 gives 0, 1.5 gives 2, 2.5 gives 2.
double ref_int_sat_rte_of_float(double v) { return (double)saturate(nearbyint(v), INT32_MIN, INT32_MAX); }
// Rounding down moves negative values away from zero: -0.5 gives -1, while -128.5 gives -129 and
// then saturates to -128.
double ref_char_sat_rtn_of_float(double v) { return (double)saturate(floor(v), -128, 127); }
double ref_uchar_sat_of_float(double v) { return (double)saturate(trunc(v), 0, 255); }
double ref_float_of_int(double v) { return in_rounding(FE_TONEAREST, v); }
double ref_float_rtz_of_int(double v) { return in_rounding(FE_TOWARDZERO, v); }
// Rounding up can leave the integer range: 4294967295 becomes 4294967296.0, the next float.
double ref_float_rtp_of_uint(double v) { return in_rounding(FE_UPWARD, v); }

// The last letter of each mangled name is the argument type (i int, j unsigned int, f float) and
// has to agree with the `from` column, or the reference would see a different value from the call.
const semantic_case semantic_cases[] = {
    { "_Z15convert_int_satj", UINT, INT, 32, ref_int_sat_of_uint },
    { "_Z16convert_uint_sati", INT, UINT, 32, ref_uint_sat_of_int },
    { "_Z17convert_uchar_sati", INT, UINT, 8, ref_uchar_sat_of_int },
    { "_Z16convert_char_satj", UINT, INT, 8, ref_char_sat_of_uint },
    { "_Z15convert_int_satf", FLOAT, INT, 32, ref_int_sat_of_float },
    { "_Z19convert_int_sat_rtef", FLOAT, INT, 32, ref_int_sat_rte_of_float },
    { "_Z20convert_char_sat_rtnf", FLOAT, INT, 8, ref_char_sat_rtn_of_float },
    { "_Z17convert_uchar_satf", FLOAT, UINT, 8, ref_uchar_sat_of_float },
    { "_Z13convert_floati", INT, FLOAT, 32, ref_float_of_int },
    { "_Z17convert_float_rtzi", INT, FLOAT, 32, ref_float_rtz_of_int },
    { "_Z17convert_float_rtpj", UINT, FLOAT, 32, ref_float_rtp_of_uint },
};

// The width is ignored for FLOAT, and any integer width other than 8 yields i32, so a 16-bit case
// would need a new branch here.
const char *ir_type(kind k, unsigned bits)
{
    if (k == FLOAT)
        return "float";
    return bits == 8 ? "i8" : "i32";
}

std::vector<double> inputs_of(kind k)
{
    // 2147483520 is the largest float below 2^31 and -2147483904 the first float below -2^31, so
    // they sit on either side of the int range. The halves are ties for the rte case, and the
    // values around 128 and 256 straddle the char and uchar limits.
    if (k == FLOAT)
        return { 0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 127.5, 128.0, -128.5, -129.0, 255.4, 255.5, 256.0,
                 2147483520.0, 2147483648.0, -2147483648.0, -2147483904.0, 1e30, -1e30,
                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), NAN };
    if (k == UINT)
        return { 0, 1, 127, 128, 255, 256, 2147483647.0, 2147483648.0, 4294967295.0, 16777217, 16777219 };
    // 16777217 and 16777219 are 2^24 + 1 and 2^24 + 3, both halfway between two floats. Ties to
    // even sends the first down to 16777216 and the second up to 16777220, so a conversion that
    // merely truncates is caught by the second.
    return { 0, 1, -1, 127, 128, -128, -129, 255, 256, 2147483647.0, -2147483648.0, 16777217, -16777217, 16777219 };
}

/* Rewrites `f` of `ir` with the trivial-builtin pass (which must change
 * it), checks the result with LLVM's verifier, names each GPU intrinsic
 * after its model and hands the module to a new interpreter kept in
 * `engines`. The interpreter remembers external functions by their
 * address for the whole process: every module lives until the end, so no
 * later declaration can reuse an earlier one's address. */
llvm::Function *rewritten_in_interpreter(const std::string &ir, llvm::LLVMContext &context,
                                         std::vector<std::unique_ptr<llvm::ExecutionEngine>> &engines)
{
    // The symbol table belongs to the process, so repeating this on each call just stores the same
    // addresses again.
    for (const auto &model : models)
        llvm::sys::DynamicLibrary::AddSymbol(model.name, model.model);
    std::unique_ptr<llvm::Module> module =
        bifl_test_parse("target datalayout = \"e-m:e-i64:64-i128:128-n8:16:32:64\"\n" + ir, context);
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns a
    // pointer; hence EXPECT followed by an explicit nullptr, on which the callers skip the case.
    EXPECT_TRUE(module);
    if (!module)
        return nullptr;
    const clcc_target target = clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0x130000);
    // Borrows the module; ownership stays with `module` until it is moved into the engine below.
    llvm::legacy::FunctionPassManager manager(module.get());
    manager.add(clcc_create_rewrite_trivial_bifs(target, false));
    manager.doInitialization();
    const bool changed = manager.run(*module->getFunction("f"));
    manager.doFinalization();
    EXPECT_TRUE(changed) << "the call was not rewritten";
    // Verified before the renaming below, while the intrinsics still have their real names and
    // LLVM can check them as intrinsics.
    EXPECT_EQ(bifl_test_verify(*module), "");
    /* The GPU's intrinsics become calls of their models; a call of
     * anything else would stop the interpreter. */
    for (llvm::Function &function : *module) {
        // The declaration of the replaced builtin stays in the module but has no uses left, so it
        // is skipped and needs no model.
        if (!function.isDeclaration() || function.use_empty())
            continue;
        // A copy, because the dots are replaced in it and setName() later replaces the function's
        // own name.
        std::string name = function.getName().str();
        for (char &ch : name)
            ch = ch == '.' ? '_' : ch;
        bool modelled = false;
        for (const auto &model : models)
            modelled = modelled || name == model.name;
        EXPECT_TRUE(modelled) << "no model of " << function.getName().str();
        if (!modelled)
            return nullptr;
        // Without the "llvm." prefix the function is an ordinary external one, which the
        // interpreter resolves by name to the address registered above.
        function.setName(name);
    }
    if (!changed)
        return nullptr;
    // Fetched before the module is moved away. The function stays owned by the module, so the
    // pointer remains valid as long as the engine in `engines` lives.
    llvm::Function *f = module->getFunction("f");
    std::string error;
    std::unique_ptr<llvm::ExecutionEngine> engine(
        llvm::EngineBuilder(std::move(module)).setEngineKind(llvm::EngineKind::Interpreter).setErrorStr(&error).create());
    EXPECT_TRUE(engine) << error;
    if (!engine)
        return nullptr;
    // A non-null return means the new engine is the last element; the tests rely on this when they
    // take engines.back().
    engines.push_back(std::move(engine));
    return f;
}

TEST(rewrite_semantics, conversions_compute_the_opencl_results)
{
    // Declared before `engines` so that it is destroyed after them: the modules they own refer to
    // this context.
    llvm::LLVMContext context;
    std::vector<std::unique_ptr<llvm::ExecutionEngine>> engines;
    for (const semantic_case &c : semantic_cases) {
        SCOPED_TRACE(c.builtin);
        const char *from = ir_type(c.from, 32);
        const char *to = ir_type(c.to, c.to_bits);
        // For convert_uchar_sat(int) the text declares i8 @_Z17convert_uchar_sati(i32) and defines
        // i8 @f(i32 %a), which returns that call's result.
        llvm::Function *f = rewritten_in_interpreter(std::string("declare ") + to + " @" + c.builtin + "(" + from +
                                                         ")\ndefine " + to + " @f(" + from + " %a) {\n %r = call " +
                                                         to + " @" + c.builtin + "(" + from + " %a)\n ret " + to +
                                                         " %r\n}\n",
                                                     context, engines);
        // The failure is already recorded, so the remaining conversions still run.
        if (!f)
            continue;
        llvm::ExecutionEngine *run = engines.back().get();
        for (double input : inputs_of(c.from)) {
            std::vector<llvm::GenericValue> args(1);
            // Negative inputs go through int64_t because converting a negative double straight to
            // an unsigned type is undefined; -1 arrives as a sign-extended word that APInt takes
            // as a signed 32-bit value.
            if (c.from == FLOAT)
                args[0].FloatVal = (float)input;
            else
                args[0].IntVal = llvm::APInt(32, c.from == INT ? (uint64_t)(int64_t)input : (uint64_t)input, c.from == INT);
            const llvm::GenericValue out = run->runFunction(f, args);
            // The reference gets the input narrowed in the same way as the argument. 255.4 has no
            // exact float, so the raw double would not be the value that was converted.
            const double expected = c.reference(c.from == FLOAT ? (double)(float)input : input);
            if (c.to == FLOAT) {
                EXPECT_EQ(bits_of(out.FloatVal), bits_of((float)expected)) << "input " << input;
            } else {
                // The sign decides how a narrow result is read: the i8 pattern 0x80 is -128 for a
                // char and 128 for a uchar.
                const double got = c.to == INT ? (double)out.IntVal.getSExtValue() : (double)out.IntVal.getZExtValue();
                EXPECT_EQ(got, expected) << "input " << input;
            }
        }
    }
}

/* The integer and float helpers the rewriters expand into plain IR: each
 * case is a call with every argument drawn from its edge values (all
 * combinations), then from seeded random words; a two-lane case puts a
 * different combination in each lane (the high halves of mul_hi come from
 * the odd lanes of the wide product). */
struct helper_case {
    const char *builtin;   /* mangled */
    const char *signature; /* result then arguments: i (int), s (short), f (float) */
    // 1 for a scalar call, 2 for a vector one; the test's argument array has room for two lanes.
    unsigned lanes;
    // Shared by all arguments of the call. The test also compares this list by content to choose
    // the range of its random words.
    std::vector<uint32_t> edges;
    // Computes one lane from raw 32-bit words, so the same function serves the scalar and the
    // vector form.
    uint32_t (*reference)(const uint32_t *args);
    bool approximate; /* mix: within 2 ulp of its larger end, NaN for NaN */
};

int32_t s32(uint32_t v) { return (int32_t)v; }
// The signed and unsigned forms differ in the high half: for 0xffffffff and 1 this gives
// 0xffffffff (-1 * 1), the unsigned one gives 0.
uint32_t ref_mul_hi_s(const uint32_t *a) { return (uint32_t)(((int64_t)s32(a[0]) * s32(a[1])) >> 32); }
uint32_t ref_mul_hi_u(const uint32_t *a) { return (uint32_t)(((uint64_t)a[0] * a[1]) >> 32); }
// The sum is done on unsigned words so that it wraps modulo 2^32 instead of overflowing a signed
// type.
uint32_t ref_mad_hi_s(const uint32_t *a) { return ref_mul_hi_s(a) + a[2]; }
uint32_t ref_mad_hi_u(const uint32_t *a) { return ref_mul_hi_u(a) + a[2]; }
// Sign-extends bit 23: 0x800000 shifts up to 0x80000000 and back down to 0xff800000, which is
// -8388608.
int32_t s24(uint32_t v) { return (int32_t)(v << 8) >> 8; }
// Multiplies in 64 bits and keeps the low word, as the full product needs up to 47 bits: 0x7fffff
// squared is 0x3fffff000001, giving 0xff000001.
uint32_t ref_mul24_s(const uint32_t *a) { return (uint32_t)((int64_t)s24(a[0]) * s24(a[1])); }
uint32_t ref_mad24_u(const uint32_t *a) { return (a[0] & 0xffffff) * (a[1] & 0xffffff) + a[2]; }
// The first argument is the high half: 0x1234 and 0x8000 give 0x12348000. Both are masked because
// the random words are wider than 16 bits.
uint32_t ref_upsample(const uint32_t *a) { return (a[0] & 0xffff) << 16 | (a[1] & 0xffff); }
uint32_t ref_abs_u(const uint32_t *a) { return a[0]; }
/* mix is defined for a blend factor in [0, 1]: other factors are moved
 * into it (1/|a| above one, NaN and infinities to 0.5 and 0). */
void mix_domain(uint32_t *a)
{
    const float t = fabsf(float_of(a[2]));
    // The sign is already gone, so -100 becomes 0.01 and an infinity becomes 1/inf = 0.
    a[2] = bits_of(isnan(t) ? 0.5f : t <= 1.0f ? t : 1.0f / t);
}

uint32_t ref_mix(const uint32_t *a)
{
    const float x = float_of(a[0]), y = float_of(a[1]), t = float_of(a[2]);
    // Computed in double and narrowed once at the end, so its own error is small beside the
    // tolerance mix_close() allows.
    return bits_of((float)((double)x + ((double)y - (double)x) * (double)t));
}
// The first argument is the edge. A NaN on either side makes the comparison false and gives 1.0,
// and -0.0 is not below 0.0, so that gives 1.0 as well.
uint32_t ref_step(const uint32_t *a) { return bits_of(float_of(a[1]) < float_of(a[0]) ? 0.0f : 1.0f); }
// For a scalar int both builtins just return the sign bit: 0x80000000 gives 1, while 1 gives 0.
uint32_t ref_any_all(const uint32_t *a) { return a[0] >> 31; }

const std::vector<uint32_t> int_edges = { 0, 1, 2, 0xffffffff, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe,
                                          0x10000, 0xffff, 12345678, 0xdeadbeef };
/* mul24 and mad24 are defined for operands in 24 bits (signed or not). */
const std::vector<uint32_t> s24_edges = { 0, 1, 0xffffffff, 0x7fffff, 0xff800000, 0xff800001, 0x1000, 0x7ff000 };
const std::vector<uint32_t> u24_edges = { 0, 1, 0xffffff, 0x800000, 0x1000, 0xabcdef };
const std::vector<uint32_t> short_edges = { 0, 1, 0x7fff, 0x8000, 0xffff, 0x1234 };
// As floats: both zeros, 1, -1, 0.5, pi, the largest finite value, the smallest denormal, both
// infinities, a NaN and -100.
const std::vector<uint32_t> float_edges = { 0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x3f000000, 0x40490fdb,
                                            0x7f7fffff, 0x00000001, 0x7f800000, 0xff800000, 0x7fc00000, 0xc2c80000 };

// Each row copies its edge list, so the lists must be defined above: globals of one file are
// initialised in order. Unsigned arguments also use `i` in the signature, since IR integers have
// no sign.
const helper_case helper_cases[] = {
    { "_Z6mul_hiii", "iii", 1, int_edges, ref_mul_hi_s, false },
    { "_Z6mul_hijj", "iii", 1, int_edges, ref_mul_hi_u, false },
    { "_Z6mul_hiDv2_iS_", "iii", 2, int_edges, ref_mul_hi_s, false },
    { "_Z6mul_hiDv2_jS_", "iii", 2, int_edges, ref_mul_hi_u, false },
    { "_Z6mad_hiiii", "iiii", 1, int_edges, ref_mad_hi_s, false },
    { "_Z6mad_hijjj", "iiii", 1, int_edges, ref_mad_hi_u, false },
    { "_Z5mul24ii", "iii", 1, s24_edges, ref_mul24_s, false },
    { "_Z5mad24jjj", "iiii", 1, u24_edges, ref_mad24_u, false },
    { "_Z8upsamplett", "iss", 1, short_edges, ref_upsample, false },
    { "_Z8upsamplest", "iss", 1, short_edges, ref_upsample, false },
    { "_Z3absj", "ii", 1, int_edges, ref_abs_u, false },
    { "_Z3anyi", "ii", 1, int_edges, ref_any_all, false },
    { "_Z3alli", "ii", 1, int_edges, ref_any_all, false },
    { "_Z4stepff", "fff", 1, float_edges, ref_step, false },
    { "_Z4stepDv2_fS_", "fff", 2, float_edges, ref_step, false },
    { "_Z3mixfff", "ffff", 1, float_edges, ref_mix, true },
};

std::string helper_ir_type(char code, unsigned lanes)
{
    const std::string element = code == 'f' ? "float" : code == 's' ? "i16" : "i32";
    return lanes == 1 ? element : "<" + std::to_string(lanes) + " x " + element + ">";
}

llvm::GenericValue helper_value(char code, uint32_t bits)
{
    // Only the low 16 bits of a word go into an i16; APInt is given a value that already fits its
    // width.
    llvm::GenericValue value;
    if (code == 'f')
        value.FloatVal = float_of(bits);
    else
        value.IntVal = llvm::APInt(code == 's' ? 16 : 32, code == 's' ? bits & 0xffff : bits);
    return value;
}

uint32_t helper_bits(char code, const llvm::GenericValue &value)
{
    return code == 'f' ? bits_of(value.FloatVal) : (uint32_t)value.IntVal.getZExtValue();
}

/* Whether mix's result is within 2 ulp of the larger of |x| and |y| of
 * the exact blend (the difference y - x is rounded once); NaN only
 * matches NaN and an infinite blend must be exact. */
bool mix_close(const uint32_t *args, uint32_t got, uint32_t expected)
{
    const float g = float_of(got), e = float_of(expected);
    // Handled apart because every comparison with NaN is false, so the distance test at the end
    // would reject two matching NaNs.
    if (isnan(e) || isnan(g))
        return isnan(e) && isnan(g);
    if (isinf(e) || isinf(g))
        return got == expected;
    // The scale is the larger end rather than the result: when x and y nearly cancel, the blend is
    // tiny but the rounding error of y - x still has the size of the ends. With 1.0 as the larger
    // end, the tolerance is 2^-22.
    const float larger = fmaxf(fabsf(float_of(args[0])), fabsf(float_of(args[1])));
    const double ulp = (double)nextafterf(larger, INFINITY) - (double)larger;
    return fabs((double)g - (double)e) <= 2 * ulp;
}

TEST(rewrite_semantics, integer_and_float_helpers_compute_the_opencl_results)
{
    const uint64_t seed = bifl_test_seed();
    // Attaches the seed to each failure message, so the random part of a failing run can be
    // reproduced.
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    // One generator runs through all the cases, so the words a case receives depend on the cases
    // before it; adding, reordering or skipping one changes the later draws.
    std::mt19937 random((uint32_t)seed);
    llvm::LLVMContext context;
    std::vector<std::unique_ptr<llvm::ExecutionEngine>> engines;
    for (const helper_case &c : helper_cases) {
        SCOPED_TRACE(c.builtin);
        const std::string sig = c.signature;
        // The first letter of the signature is the result, hence the sig[i + 1] used for argument
        // i below.
        const size_t arity = sig.size() - 1;
        std::string params, args, declared;
        // For "iii" with one lane this builds "i32, i32" for the declaration and "i32 %a0, i32
        // %a1", which serves both as the parameters of f and as the operands of its call.
        for (size_t i = 0; i < arity; ++i) {
            const std::string type = helper_ir_type(sig[i + 1], c.lanes);
            declared += (i ? ", " : "") + type;
            params += (i ? ", " : "") + type + " %a" + std::to_string(i);
        }
        const std::string result = helper_ir_type(sig[0], c.lanes);
        llvm::Function *f = rewritten_in_interpreter("declare " + result + " @" + c.builtin + "(" + declared +
                                                         ")\ndefine " + result + " @f(" + params + ") {\n %r = call " +
                                                         result + " @" + c.builtin + "(" + params + ")\n ret " +
                                                         result + " %r\n}\n",
                                                     context, engines);
        if (!f)
            continue;
        llvm::ExecutionEngine *run = engines.back().get();
        /* Every combination of edge values, then random words. */
        size_t combinations = 1;
        // The size of the edge list to the power of the arity: 12 edges give 144 combinations for
        // mul_hi and 1728 for mad_hi.
        for (size_t i = 0; i < arity; ++i)
            combinations *= c.edges.size();
        for (size_t n = 0; n < combinations + 200; ++n) {
            // Sized for two lanes of three arguments; a wider or longer case in the table would
            // write past it.
            uint32_t lane_args[2][3] = {};
            for (unsigned lane = 0; lane < c.lanes; ++lane) {
                // Reads `index` as a number in base edges.size(), one digit per argument. With 12
                // edges and n = 13, lane 0 takes edges 1 and 1, while lane 1 starts from 20 and
                // takes edges 8 and 1. Past the last combination the extra high digit is dropped,
                // so lane 1 wraps round and still meets each combination once.
                for (size_t i = 0, index = n + lane * 7; i < arity; ++i, index /= c.edges.size()) {
                    // After the combinations, the random words for the 24-bit builtins are cut to
                    // 24 bits, zero- or sign-extended, since their results are only defined for
                    // such operands.
                    if (n < combinations)
                        lane_args[lane][i] = c.edges[index % c.edges.size()];
                    else if (c.edges == u24_edges)
                        lane_args[lane][i] = (uint32_t)random() & 0xffffff;
                    else if (c.edges == s24_edges)
                        lane_args[lane][i] = (uint32_t)s24((uint32_t)random());
                    else
                        lane_args[lane][i] = (uint32_t)random();
                }
                // Changes the argument in place, so the call, the reference and the failure
                // message all use the same blend factor.
                if (c.approximate)
                    mix_domain(lane_args[lane]);
            }
            std::vector<llvm::GenericValue> values(arity);
            for (size_t i = 0; i < arity; ++i) {
                // The interpreter takes a scalar directly in the GenericValue but a vector as one
                // AggregateVal element per lane, in lane order.
                if (c.lanes == 1) {
                    values[i] = helper_value(sig[i + 1], lane_args[0][i]);
                    continue;
                }
                for (unsigned lane = 0; lane < c.lanes; ++lane)
                    values[i].AggregateVal.push_back(helper_value(sig[i + 1], lane_args[lane][i]));
            }
            const llvm::GenericValue out = run->runFunction(f, values);
            for (unsigned lane = 0; lane < c.lanes; ++lane) {
                // Results have the same two shapes as the arguments, so the scalar case must not
                // index AggregateVal.
                const uint32_t got = helper_bits(sig[0], c.lanes == 1 ? out : out.AggregateVal[lane]);
                const uint32_t expected = c.reference(lane_args[lane]);
                std::string inputs;
                // Arguments are printed as raw words in decimal, floats too, so a NaN or a signed
                // zero can be identified exactly.
                for (size_t i = 0; i < arity; ++i)
                    inputs += " " + std::to_string(lane_args[lane][i]);
                if (c.approximate)
                    EXPECT_TRUE(mix_close(lane_args[lane], got, expected)) << "lane " << lane << " inputs" << inputs << ": got "
                                                               << got << ", expected " << expected;
                else
                    EXPECT_EQ(got, expected) << "lane " << lane << " inputs" << inputs;
            }
        }
    }
}

} // namespace
