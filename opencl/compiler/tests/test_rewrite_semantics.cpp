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
#include <string>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/DynamicLibrary.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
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
int32_t model_fptosi_te(float x) { return cmpbep_emu_cvt_f32_to_s32(bits_of(x), CMPBEP_ROUND_NEAREST); }
int32_t model_fptosi_down(float x) { return cmpbep_emu_cvt_f32_to_s32(bits_of(x), CMPBEP_ROUND_DOWN); }
uint32_t model_fptoui_tz(float x) { return cmpbep_emu_cvt_f32_to_u32(bits_of(x), CMPBEP_ROUND_ZERO); }
float model_sitofp_te(int32_t x) { return float_of(cmpbep_emu_cvt_s32_to_f32(x, CMPBEP_ROUND_NEAREST)); }
float model_sitofp_tz(int32_t x) { return float_of(cmpbep_emu_cvt_s32_to_f32(x, CMPBEP_ROUND_ZERO)); }
float model_uitofp_up(uint32_t x) { return float_of(cmpbep_emu_cvt_u32_to_f32(x, CMPBEP_ROUND_UP)); }
int32_t model_clamps(int32_t x, int32_t lo, int32_t hi) { return x < lo ? lo : x > hi ? hi : x; }
uint32_t model_clampu(uint32_t x, uint32_t lo, uint32_t hi) { return x < lo ? lo : x > hi ? hi : x; }
int32_t model_maxs(int32_t a, int32_t b) { return a > b ? a : b; }
uint32_t model_minu(uint32_t a, uint32_t b) { return a < b ? a : b; }

const struct {
    const char *name; /* the declaration's name, dots as underscores */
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
};

/* C references of the OpenCL C rules. */
int64_t saturate(double v, double lo, double hi)
{
    if (isnan(v))
        return 0;
    return (int64_t)(v < lo ? lo : v > hi ? hi : v);
}

float in_rounding(int rounding, double exact)
{
    const int saved = fegetround();
    fesetround(rounding);
    volatile double value = exact;
    volatile float result = (float)value;
    fesetround(saved);
    return result;
}

enum kind { INT, UINT, FLOAT };

struct semantic_case {
    const char *builtin; /* mangled */
    kind from, to;
    unsigned to_bits;
    double (*reference)(double);
};

double ref_int_sat_of_uint(double v) { return v > INT32_MAX ? INT32_MAX : v; }
double ref_uint_sat_of_int(double v) { return v < 0 ? 0 : v; }
double ref_uchar_sat_of_int(double v) { return (double)saturate(v, 0, 255); }
double ref_char_sat_of_uint(double v) { return v > 127 ? 127 : v; }
double ref_int_sat_of_float(double v) { return (double)saturate(trunc(v), INT32_MIN, INT32_MAX); }
double ref_int_sat_rte_of_float(double v) { return (double)saturate(nearbyint(v), INT32_MIN, INT32_MAX); }
double ref_char_sat_rtn_of_float(double v) { return (double)saturate(floor(v), -128, 127); }
double ref_uchar_sat_of_float(double v) { return (double)saturate(trunc(v), 0, 255); }
double ref_float_of_int(double v) { return in_rounding(FE_TONEAREST, v); }
double ref_float_rtz_of_int(double v) { return in_rounding(FE_TOWARDZERO, v); }
double ref_float_rtp_of_uint(double v) { return in_rounding(FE_UPWARD, v); }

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

const char *ir_type(kind k, unsigned bits)
{
    if (k == FLOAT)
        return "float";
    return bits == 8 ? "i8" : "i32";
}

std::vector<double> inputs_of(kind k)
{
    if (k == FLOAT)
        return { 0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 127.5, 128.0, -128.5, -129.0, 255.4, 255.5, 256.0,
                 2147483520.0, 2147483648.0, -2147483648.0, -2147483904.0, 1e30, -1e30,
                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), NAN };
    if (k == UINT)
        return { 0, 1, 127, 128, 255, 256, 2147483647.0, 2147483648.0, 4294967295.0, 16777217, 16777219 };
    return { 0, 1, -1, 127, 128, -128, -129, 255, 256, 2147483647.0, -2147483648.0, 16777217, -16777217, 16777219 };
}

TEST(rewrite_semantics, conversions_compute_the_opencl_results)
{
    for (const auto &model : models)
        llvm::sys::DynamicLibrary::AddSymbol(model.name, model.model);
    /* The interpreter remembers external functions by their address for
     * the whole process: every module lives until the end, so no later
     * declaration can reuse an earlier one's address. */
    llvm::LLVMContext context;
    std::vector<std::unique_ptr<llvm::ExecutionEngine>> engines;
    for (const semantic_case &c : semantic_cases) {
        SCOPED_TRACE(c.builtin);
        const char *from = ir_type(c.from, 32);
        const char *to = ir_type(c.to, c.to_bits);
        std::unique_ptr<llvm::Module> module = bifl_test_parse(
            std::string("target datalayout = \"e-m:e-i64:64-i128:128-n8:16:32:64\"\n") + "declare " + to + " @" +
                c.builtin + "(" + from + ")\ndefine " + to + " @f(" + from + " %a) {\n %r = call " + to + " @" +
                c.builtin + "(" + from + " %a)\n ret " + to + " %r\n}\n",
            context);
        ASSERT_TRUE(module);
        const clcc_target target = clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0x130000);
        llvm::legacy::FunctionPassManager manager(module.get());
        manager.add(clcc_create_rewrite_trivial_bifs(target, false));
        manager.doInitialization();
        ASSERT_TRUE(manager.run(*module->getFunction("f")));
        manager.doFinalization();
        ASSERT_EQ(bifl_test_verify(*module), "");
        /* The GPU's intrinsics become calls of their models; a call of
         * anything else would stop the interpreter. */
        for (llvm::Function &function : *module) {
            if (!function.isDeclaration() || function.use_empty())
                continue;
            std::string name = function.getName().str();
            for (char &ch : name)
                ch = ch == '.' ? '_' : ch;
            bool modelled = false;
            for (const auto &model : models)
                modelled = modelled || name == model.name;
            ASSERT_TRUE(modelled) << "no model of " << function.getName().str();
            function.setName(name);
        }
        llvm::Function *f = module->getFunction("f");
        std::string error;
        std::unique_ptr<llvm::ExecutionEngine> engine(llvm::EngineBuilder(std::move(module))
                                                          .setEngineKind(llvm::EngineKind::Interpreter)
                                                          .setErrorStr(&error)
                                                          .create());
        ASSERT_TRUE(engine) << error;
        engines.push_back(std::move(engine));
        llvm::ExecutionEngine *run = engines.back().get();
        for (double input : inputs_of(c.from)) {
            std::vector<llvm::GenericValue> args(1);
            if (c.from == FLOAT)
                args[0].FloatVal = (float)input;
            else
                args[0].IntVal = llvm::APInt(32, c.from == INT ? (uint64_t)(int64_t)input : (uint64_t)input, c.from == INT);
            const llvm::GenericValue out = run->runFunction(f, args);
            const double expected = c.reference(c.from == FLOAT ? (double)(float)input : input);
            if (c.to == FLOAT) {
                EXPECT_EQ(bits_of(out.FloatVal), bits_of((float)expected)) << "input " << input;
            } else {
                const double got = c.to == INT ? (double)out.IntVal.getSExtValue() : (double)out.IntVal.getZExtValue();
                EXPECT_EQ(got, expected) << "input " << input;
            }
        }
    }
}

} // namespace
