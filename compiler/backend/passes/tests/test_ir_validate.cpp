/* IR validation: the type rules of the GPU intrinsic calls, the texture
 * operation word, the varying modifier chains and the alias-metadata rule,
 * the verdict over a whole module, and where the messages go. */
#include <llvm/IR/LegacyPassManager.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/pipeline/tests/pipeline_test_util.h"
#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {

// One row pairs a module of IR text with the verdict and the log fragment that
// zunoValidateModuleIR must give for it. rule_cases walks the whole table, while three other tests
// borrow single rows by index to look at the exact log, the context's diagnostics and the verify
// pass. Valid rows carry a null message and failing rows a fragment, so a wrong verdict and an
// unexpected log both show up.
struct validate_case {
    const char *what;
    const char *ir;       /* declarations and functions */
    // The GPU decides the verdict in the pair of ceil rows on <2 x double>: the same IR fails on
    // kq2, which lacks fp64, and passes on kq1.
    const char *gpu; /* the target machine's GPU; "": kq1 */
    bool valid;
    // Searched for as a substring, so a row may give the start of a message or just its tail, as
    // "In Function: f\n" does. Spacing counts: the five-element ceil row expects two spaces before
    // "Argument 1".
    const char *message; /* expected in the log; null: log must be empty */
};

// Tests below take rows 2, 6 and 10 by index, so a new row belongs at the end, or those indices
// must move with it. The texture rows write the operation word in decimal. 73748480 is 0x4655000,
// which splits into K=5, D=1, L=6, F=4; 72642560 is 0x4547000, with K=7, D=1, L=5, F=4. The cube
// rows use 73400320, 0x4600000, where K and D are 0, L is 6 and F is 4; 6291456 is the same word
// with F=0.
const validate_case validate_cases[] = {
    { "no intrinsic calls", "define float @f(float %x) {\n  %y = fadd float %x, 1.0\n  ret float %y\n}\n", "", true,
      nullptr },
    { "declarations only", "declare float @llvm.kestrin.exp2.f32(float)\n", "", true, nullptr },
    { "exp2 of double", "declare double @llvm.kestrin.exp2.f64(double)\n"
                        "define double @f(double %x) {\n  %y = call double @llvm.kestrin.exp2.f64(double %x)\n"
                        "  ret double %y\n}\n",
      "", false, "Illegal bit size: Argument 1\n" },
    { "ceil of double without fp64", "declare <2 x double> @llvm.ceil.v2f64(<2 x double>)\n"
                                     "define <2 x double> @f(<2 x double> %x) {\n"
                                     "  %y = call <2 x double> @llvm.ceil.v2f64(<2 x double> %x)\n"
                                     "  ret <2 x double> %y\n}\n",
      "kq2", false, "Subtarget does not support fp64: Argument 1\n" },
    { "ceil of double with fp64", "declare <2 x double> @llvm.ceil.v2f64(<2 x double>)\n"
                                  "define <2 x double> @f(<2 x double> %x) {\n"
                                  "  %y = call <2 x double> @llvm.ceil.v2f64(<2 x double> %x)\n"
                                  "  ret <2 x double> %y\n}\n",
      "kq1", true, nullptr },
    { "ceil of five floats", "declare <5 x float> @llvm.ceil.v5f32(<5 x float>)\n"
                             "define <5 x float> @f(<5 x float> %x) {\n"
                             "  %y = call <5 x float> @llvm.ceil.v5f32(<5 x float> %x)\n  ret <5 x float> %y\n}\n",
      "", false, "Illegal vector size:  Argument 1\n" },
    { "abs of float", "declare float @llvm.kestrin.abs.f32(float)\n"
                      "define float @f(float %x) {\n  %y = call float @llvm.kestrin.abs.f32(float %x)\n"
                      "  ret float %y\n}\n",
      "", false, "Integer was expected: Argument 1\n" },
    { "half to i64", "declare i64 @llvm.kestrin.fptosi.tz.i64.f16(half)\n"
                     "define i64 @f(half %x) {\n  %y = call i64 @llvm.kestrin.fptosi.tz.i64.f16(half %x)\n"
                     "  ret i64 %y\n}\n",
      "", false, "Invalid argument and result type combination: " },
    { "four floats to two ints", "declare <2 x i32> @llvm.kestrin.fptosi.tz.v2i32.v4f32(<4 x float>)\n"
                                 "define <2 x i32> @f(<4 x float> %x) {\n"
                                 "  %y = call <2 x i32> @llvm.kestrin.fptosi.tz.v2i32.v4f32(<4 x float> %x)\n"
                                 "  ret <2 x i32> %y\n}\n",
      "", false, "Argument and result vector width mismatch: " },
    { "rounded float to int", "declare <4 x i32> @llvm.kestrin.fptosi.tz.v4i32.v4f32(<4 x float>)\n"
                              "define <4 x i32> @f(<4 x float> %x) {\n"
                              "  %y = call <4 x i32> @llvm.kestrin.fptosi.tz.v4i32.v4f32(<4 x float> %x)\n"
                              "  ret <4 x i32> %y\n}\n",
      "", true, nullptr },
    { "tile load of three i64", "declare <3 x i64> @llvm.kestrin.ld.tile.v3i64(i32)\n"
                                "define <3 x i64> @f() {\n  %y = call <3 x i64> @llvm.kestrin.ld.tile.v3i64(i32 0)\n"
                                "  ret <3 x i64> %y\n}\n",
      "", false, "  %y = call <3 x i64> @llvm.kestrin.ld.tile.v3i64(i32 0)\nIn Function: f\n" },
    { "signed varying with centroid", "declare i32 @llvm.kestrin.ldvar.perspective(i32)\n"
                                      "declare i32 @llvm.kestrin.ldvar.centroid(i32)\n"
                                      "declare <4 x i32> @llvm.kestrin.ld.svar.v4i32(i32, i32)\n"
                                      "define <4 x i32> @f() {\n"
                                      "  %m2 = call i32 @llvm.kestrin.ldvar.perspective(i32 undef)\n"
                                      "  %m1 = call i32 @llvm.kestrin.ldvar.centroid(i32 %m2)\n"
                                      "  %y = call <4 x i32> @llvm.kestrin.ld.svar.v4i32(i32 %m1, i32 0)\n"
                                      "  ret <4 x i32> %y\n}\n",
      "", false, "Only the 'flat' modifier is allowed with ld.svar and ld.uvar: " },
    { "varying with centroid and perspective", "declare i32 @llvm.kestrin.ldvar.perspective(i32)\n"
                                               "declare i32 @llvm.kestrin.ldvar.centroid(i32)\n"
                                               "declare <4 x float> @llvm.kestrin.ld.var.v4f32(i32, i32)\n"
                                               "define <4 x float> @f() {\n"
                                               "  %m2 = call i32 @llvm.kestrin.ldvar.perspective(i32 undef)\n"
                                               "  %m1 = call i32 @llvm.kestrin.ldvar.centroid(i32 %m2)\n"
                                               "  %y = call <4 x float> @llvm.kestrin.ld.var.v4f32(i32 %m1, i32 0)\n"
                                               "  ret <4 x float> %y\n}\n",
      "", true, nullptr },
    { "varying without modifier", "declare <4 x float> @llvm.kestrin.ld.var.v4f32(i32, i32)\n"
                                  "define <4 x float> @f(i32 %m) {\n"
                                  "  %y = call <4 x float> @llvm.kestrin.ld.var.v4f32(i32 %m, i32 0)\n"
                                  "  ret <4 x float> %y\n}\n",
      "", false, "Argument 0 is expected to be a modifier intrinsic, but was: i32 %m\n" },
    /* Operation words: K in bits 12-14, D 18-19, L 20-22, F 24-27. */
    { "convergent kind on a plain texture",
      "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
      "define <4 x float> @f(float %s, float %t) {\n"
      "  %y = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float %t, "
      "i32 73748480, i32 0, i32 0)\n  ret <4 x float> %y\n}\n",
      "", false, "Tex is/isn't convergent but shouldn't/should be!\n" },
    { "convergent texture with LOD mode 5",
      "declare <4 x float> @llvm.kestrin.texture.conv.v4f32(float, float, i32, i32, i32, ...)\n"
      "define <4 x float> @f(float %s, float %t, float %lod) {\n"
      "  %y = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.conv.v4f32(float %s, "
      "float %t, i32 72642560, i32 0, i32 0, float %lod)\n  ret <4 x float> %y\n}\n",
      "", true, nullptr },
    { "cube map without its extra operand",
      "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
      "define <4 x float> @f(float %s, float %t) {\n"
      "  %y = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float %t, "
      "i32 73400320, i32 0, i32 0)\n  ret <4 x float> %y\n}\n",
      "", false, "Cube-map dimension expects one extra operand\n" },
    { "cube map with its extra operand",
      "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
      "define <4 x float> @f(float %s, float %t, float %r) {\n"
      "  %y = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float %t, "
      "i32 73400320, i32 0, i32 0, float %r)\n  ret <4 x float> %y\n}\n",
      "", true, nullptr },
    { "cube map with a half result format",
      "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
      "define <4 x float> @f(float %s, float %t, float %r) {\n"
      "  %y = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float %t, "
      "i32 6291456, i32 0, i32 0, float %r)\n  ret <4 x float> %y\n}\n",
      "", false, "Illegal bit size: Result\n" },
    { "texture word not a constant",
      "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
      "define <4 x float> @f(float %s, float %t, i32 %w) {\n"
      "  %y = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float %t, "
      "i32 %w, i32 0, i32 0)\n  ret <4 x float> %y\n}\n",
      "", false, "Texture operation word is not an integer constant:\n" },
    { "alias metadata on abs", "declare i32 @llvm.kestrin.abs.i32(i32)\n"
                               "define i32 @f(i32 %x) {\n  %y = call i32 @llvm.kestrin.abs.i32(i32 %x), !tbaa !0\n"
                               "  ret i32 %y\n}\n!0 = !{!1, !1, i64 0}\n!1 = !{!\"int\", !2}\n!2 = !{!\"root\"}\n",
      "", false, "AAMDNodes not supported for:" },
    { "global id 3", "declare i32 @llvm.kestrin.get.global.id(i32)\n"
                     "define i32 @f() {\n  %y = call i32 @llvm.kestrin.get.global.id(i32 3)\n  ret i32 %y\n}\n",
      "", false, "In Function: f\n" },
    { "a clean function after a failing one",
      "declare float @llvm.kestrin.abs.f32(float)\n"
      "define float @bad(float %x) {\n  %y = call float @llvm.kestrin.abs.f32(float %x)\n  ret float %y\n}\n"
      "define float @good(float %x) {\n  ret float %x\n}\n",
      "", false, "In Function: bad\n" },
};

TEST(backend_ir_validate, rule_cases)
{
    for (const validate_case &c : validate_cases) {
        // A context per row keeps types and metadata of one row out of the next. It is declared
        // before the module because an LLVM module must be destroyed before its context, and
        // locals die in reverse order.
        LLVMContext ctx;
        std::unique_ptr<Module> module = kestrin_parse_ir(ctx, c.ir, c.what);
        ASSERT_TRUE(module) << c.what;
        std::string error;
        // The target machine is built anew for the row's GPU, since the fp64 rule depends on it.
        // An empty name in the row selects kq1 here, so the factory always receives a real GPU
        // name.
        std::unique_ptr<KestrinTargetMachine> tm =
            kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), *c.gpu ? c.gpu : "kq1", "", TargetOptions(), error);
        ASSERT_TRUE(tm) << error;
        // The printed module is kept from before the call so that the last check of the loop can
        // show that validation only reads the IR, for failing modules as well as valid ones.
        const std::string before = kestrin_printed(*module);
        std::string log;
        EXPECT_EQ(zunoValidateModuleIR(*module, tm.get(), &log), c.valid) << c.what << "\n" << log;
        if (c.message) {
            // Row text is compared by search because the log also names the call and the function
            // around the rule's message. The whole log is streamed on failure, which makes a
            // changed wording easy to spot.
            EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
        }
        else
            EXPECT_EQ(log, "") << c.what;
        EXPECT_EQ(kestrin_printed(*module), before) << c.what;
    }
}

/* The tile load fails quietly: only the call and its function are named. */
TEST(backend_ir_validate, quiet_rule_names_only_the_call)
{
    // The row is chosen by position, and the string check on the next line stops the test if the
    // table has been reordered, before the exact comparison could fail for a confusing reason.
    const validate_case &c = validate_cases[10];
    ASSERT_STREQ(c.what, "tile load of three i64");
    LLVMContext ctx;
    std::unique_ptr<Module> module = kestrin_parse_ir(ctx, c.ir, c.what);
    std::string log;
    // No target machine is given, so this verdict cannot depend on a GPU. The log is still filled
    // through the last argument.
    EXPECT_FALSE(zunoValidateModuleIR(*module, nullptr, &log));
    // Equality instead of a search: this rule must add no sentence of its own. The log is the
    // printed call with its two-space indent, then the function's name, and nothing else.
    EXPECT_EQ(log, "  %y = call <3 x i64> @llvm.kestrin.ld.tile.v3i64(i32 0)\nIn Function: f\n");
}

/* Without a log the failure is an error diagnostic on the module's
 * context, as the OpenCL build log and the shader compile log collect it. */
TEST(backend_ir_validate, failure_is_an_error_diagnostic_on_the_context)
{
    // Row 2 is the exp2 of double, whose rule has a message of its own to look for in the
    // diagnostic.
    const validate_case &c = validate_cases[2];
    LLVMContext ctx;
    std::vector<std::string> errors;
    // The collector has to be in place before validation. Without a handler, LLVM prints an error
    // diagnostic and ends the process, which would take the whole test binary down.
    kestrin_collect_diagnostics(ctx, errors);
    std::unique_ptr<Module> module = kestrin_parse_ir(ctx, c.ir, c.what);
    // With a null log the text goes to the context instead. The return value still reports the
    // failure, so a caller has both the verdict and the diagnostic.
    EXPECT_FALSE(zunoValidateModuleIR(*module, nullptr, nullptr));
    // One failing call must give one diagnostic, with the rule's message inside it, not a separate
    // diagnostic for every line of the report.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Illegal bit size: Argument 1\n"), std::string::npos) << errors[0];
}

/* What clang makes of OpenCL C programs keeps every rule. */
TEST(backend_ir_validate, piglit_opencl_programs_are_valid)
{
    // Names relative to ZUNO_PIGLIT_CL_PROGRAMS. They are joined to it with a slash in the loop,
    // so they carry no directory part.
    static const char *const programs[] = {
        "calls.cl", "for-loop.cl", "bswap.cl", "switch-case.cl", "pyrit-wpa-psk.cl", "local-memory.cl",
        "scalar-logical-float.cl", "gegl-fir-get-mean-component-1D-CL.cl",
    };
    // A missing program directory fails the test at once, with the path in the message, instead of
    // showing up as a compile problem for the first program.
    ASSERT_TRUE(sys::fs::is_directory(ZUNO_PIGLIT_CL_PROGRAMS)) << ZUNO_PIGLIT_CL_PROGRAMS;
    for (const char *program : programs) {
        // The compiler hands back IR as text, which is then parsed into a context of this
        // iteration. Nothing of one program can therefore reach the next, and the text parsed is
        // what validation sees.
        const std::string ir = pm_compile_opencl(std::string(ZUNO_PIGLIT_CL_PROGRAMS) + "/" + program);
        LLVMContext ctx;
        std::unique_ptr<Module> module = kestrin_parse_ir(ctx, ir, program);
        ASSERT_TRUE(module) << program;
        std::string log;
        // The log is streamed along with the program's name, so a rule that is too strict names
        // the call it rejected.
        EXPECT_TRUE(zunoValidateModuleIR(*module, nullptr, &log)) << program << "\n" << log;
    }
}

// Runs the verify pass over row 6, the abs of float, which rule_cases expects to be rejected. Even
// on such a module the pass must report no change and leave the printed text as it was.
TEST(backend_ir_validate, verify_hook_changes_nothing)
{
    LLVMContext ctx;
    std::unique_ptr<Module> module = kestrin_parse_ir(ctx, validate_cases[6].ir, "verify hook");
    const std::string before = kestrin_printed(*module);
    legacy::PassManager pm;
    // Backend initialisation comes before the pass is created, in the same order as the
    // registered-pass helper of the memory tests.
    kestrinInitializeBackend();
    pm.add(createZunoVerifyIRPass());
    // A legacy pass manager returns true when some pass says it modified the module. The text
    // comparison after it covers the other direction, a change that the pass did not report.
    EXPECT_FALSE(pm.run(*module));
    EXPECT_EQ(kestrin_printed(*module), before);
}

} // namespace
