/* The passes at the seams of code generation: the shift-mask rewrite,
 * "constprop", and the machine-function passes run by the GPU managers on
 * Kestrin machine functions (placeholders, the reserved-register freeze,
 * resuming after the instruction-selection placeholder). */
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Verifier.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/pipeline/tests/pipeline_test_util.h"
#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {

// Tests compare modules by this text, so value names and the numbers given to unnamed values count
// in a match, not just the structure.
std::string printed(const Module &module)
{
    std::string text;
    raw_string_ostream out(text);
    module.print(out, nullptr);
    return out.str();
}

/* Runs one function pass over the module text; returns the pass's result
 * and leaves the module printed in `text`. */
bool run_function_pass(FunctionPass *pass, const char *ir, std::string &text)
{
    pm_fixture fx;
    fx.parse(ir);
    legacy::PassManager pm;
    // The pass manager takes ownership of the pass, so a caller hands over a newly created one for
    // each run and must not delete or reuse it.
    pm.add(pass);
    const bool changed = pm.run(*fx.module);
    std::string errors;
    raw_string_ostream out(errors);
    // verifyModule returns true when the module is broken, hence the EXPECT_FALSE; a failure is
    // reported with the verifier's text and the module is still printed for the caller to compare.
    EXPECT_FALSE(verifyModule(*fx.module, &out)) << out.str();
    text = printed(*fx.module);
    return changed;
}

// Parses and prints the expected IR the same way as the pass's result, so spacing and the
// printer's own header lines cannot cause a mismatch.
std::string normalised(const char *ir)
{
    pm_fixture fx;
    return printed(fx.parse(ir));
}

/* Records, per machine function, whether its reserved registers are
 * frozen to the target's set. */
class frozen_probe final : public MachineFunctionPass {
public:
    // LLVM identifies a pass by the address of this variable; its value does not matter.
    static char ID;
    frozen_probe() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "frozen probe"; }
    bool runOnMachineFunction(MachineFunction &mf) override
    {
        const MachineRegisterInfo &mri = mf.getRegInfo();
        // The order of the two tests matters: MachineRegisterInfo asserts that the set is frozen
        // when getReservedRegs is called, so the comparison may run only after reservedRegsFrozen
        // has returned true. A frozen set that differs from the target's counts as open too.
        seen.push_back(mf.getName().str() + (mri.reservedRegsFrozen() &&
                                                     mri.getReservedRegs() ==
                                                         mf.getSubtarget().getRegisterInfo()->getReservedRegs(mf)
                                                 ? " frozen"
                                                 : " open"));
        return false;
    }
    // Static so that the test can read the results without keeping a pointer to the probe it gave
    // to the pipeline. Entries stand in the order the functions were visited.
    static std::vector<std::string> seen;
};
char frozen_probe::ID;
std::vector<std::string> frozen_probe::seen;

} // namespace

TEST(backend_seam_passes, pre_isel_drops_masks_of_width_minus_one_from_shift_amounts)
{
    struct shift_case {
        const char *what;
        const char *in;
        const char *out; /* null: unchanged */
    };
    // A mask is dropped only when it equals the bit width minus one: 31 for i32, 15 for i16, 127
    // for i128, and in each lane of a vector. With i32, mask 15 would turn an amount of 20 into 4,
    // so it has to stay. The expected outputs keep the dead "and", because only the shift's
    // operand is replaced. In the zero-extended case the new zext prints as %1, since the unnamed
    // entry block takes number 0; with the constant 7 it folds, so no instruction appears.
    static const shift_case cases[] = {
        { "32-bit shl masked with 31",
          "define i32 @f(i32 %a, i32 %b) {\n  %m = and i32 %b, 31\n  %s = shl i32 %a, %m\n  ret i32 %s\n}\n",
          "define i32 @f(i32 %a, i32 %b) {\n  %m = and i32 %b, 31\n  %s = shl i32 %a, %b\n  ret i32 %s\n}\n" },
        { "mask 15", "define i32 @f(i32 %a, i32 %b) {\n  %m = and i32 %b, 15\n  %s = shl i32 %a, %m\n  ret i32 %s\n}\n",
          nullptr },
        { "mask 63", "define i32 @f(i32 %a, i32 %b) {\n  %m = and i32 %b, 63\n  %s = shl i32 %a, %m\n  ret i32 %s\n}\n",
          nullptr },
        { "16-bit lshr by a zero-extended 8-bit amount masked with 15",
          "define i16 @f(i16 %a, i8 %b) {\n  %m = and i8 %b, 15\n  %z = zext i8 %m to i16\n"
          "  %s = lshr i16 %a, %z\n  ret i16 %s\n}\n",
          "define i16 @f(i16 %a, i8 %b) {\n  %m = and i8 %b, 15\n  %z = zext i8 %m to i16\n"
          "  %1 = zext i8 %b to i16\n  %s = lshr i16 %a, %1\n  ret i16 %s\n}\n" },
        { "zero-extended constant amount folds",
          "define i16 @f(i16 %a) {\n  %m = and i8 7, 15\n  %z = zext i8 %m to i16\n"
          "  %s = lshr i16 %a, %z\n  ret i16 %s\n}\n",
          "define i16 @f(i16 %a) {\n  %m = and i8 7, 15\n  %z = zext i8 %m to i16\n"
          "  %s = lshr i16 %a, 7\n  ret i16 %s\n}\n" },
        { "ashr of four lanes with a splat mask",
          "define <4 x i32> @f(<4 x i32> %a, <4 x i32> %b) {\n"
          "  %m = and <4 x i32> %b, <i32 31, i32 31, i32 31, i32 31>\n"
          "  %s = ashr <4 x i32> %a, %m\n  ret <4 x i32> %s\n}\n",
          "define <4 x i32> @f(<4 x i32> %a, <4 x i32> %b) {\n"
          "  %m = and <4 x i32> %b, <i32 31, i32 31, i32 31, i32 31>\n"
          "  %s = ashr <4 x i32> %a, %b\n  ret <4 x i32> %s\n}\n" },
        { "mask vector with different lanes",
          "define <4 x i32> @f(<4 x i32> %a, <4 x i32> %b) {\n"
          "  %m = and <4 x i32> %b, <i32 31, i32 31, i32 31, i32 15>\n"
          "  %s = ashr <4 x i32> %a, %m\n  ret <4 x i32> %s\n}\n",
          nullptr },
        { "128-bit shift masked with 127",
          "define i128 @f(i128 %a, i128 %b) {\n  %m = and i128 %b, 127\n  %s = shl i128 %a, %m\n  ret i128 %s\n}\n",
          "define i128 @f(i128 %a, i128 %b) {\n  %m = and i128 %b, 127\n  %s = shl i128 %a, %b\n  ret i128 %s\n}\n" },
        { "amount is an argument", "define i32 @f(i32 %a, i32 %b) {\n  %s = shl i32 %a, %b\n  ret i32 %s\n}\n", nullptr },
        { "amount is a constant", "define i32 @f(i32 %a) {\n  %s = shl i32 %a, 31\n  ret i32 %s\n}\n", nullptr },
        { "mask is not a constant",
          "define i32 @f(i32 %a, i32 %b, i32 %c) {\n  %m = and i32 %b, %c\n  %s = shl i32 %a, %m\n  ret i32 %s\n}\n",
          nullptr },
    };
    for (const shift_case &c : cases) {
        std::string text;
        const bool changed = run_function_pass(createZunoPreISelPass(), c.in, text);
        // The reported change is checked separately from the text, so a pass that rewrites the
        // module but returns false, or the reverse, fails here.
        EXPECT_EQ(changed, c.out != nullptr) << c.what;
        EXPECT_EQ(text, normalised(c.out ? c.out : c.in)) << c.what;
    }
}

TEST(backend_seam_passes, constprop_folds_what_folding_makes_constant)
{
    std::string text;
    /* The phi of one constant folds; the chain after it folds in turn;
     * the dead instructions go. */
    EXPECT_TRUE(run_function_pass(createZunoConstantPropagationPass(),
                                  "define i32 @f(i1 %c) {\n"
                                  "entry:\n  br label %loop\n"
                                  "loop:\n  %p = phi i32 [ 4, %entry ], [ 4, %loop ]\n"
                                  "  %x = mul i32 %p, 3\n  %y = add i32 %x, 1\n  br i1 %c, label %loop, label %exit\n"
                                  "exit:\n  ret i32 %y\n}\n",
                                  text));
    // The phi yields 4 on both edges, so %x is 4 * 3 = 12 and %y is 12 + 1 = 13, which reaches the
    // return. The loop itself stays because its branch depends on the argument %c.
    EXPECT_EQ(text, normalised("define i32 @f(i1 %c) {\n"
                               "entry:\n  br label %loop\n"
                               "loop:\n  br i1 %c, label %loop, label %exit\n"
                               "exit:\n  ret i32 13\n}\n"));
    // An operand that is an argument leaves nothing to fold, so the pass must report no change.
    EXPECT_FALSE(run_function_pass(createZunoConstantPropagationPass(),
                                   "define i32 @f(i32 %a) {\n  %x = add i32 %a, 1\n  ret i32 %x\n}\n", text));
}

TEST(backend_seam_passes, machine_passes_run_under_the_managers_on_kestrin_machine_functions)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    fx.function("f");
    fx.function("g");
    /* @g resumes after the selection placeholder: the freeze before it does
     * not run for it. */
    KestrinFunctionMetadata md = KestrinFunctionMetadata::create(fx.ctx, *fx.module->getFunction("g"));
    ASSERT_TRUE(md);
    // Static because the record below stores only a pointer to these characters, which must stay
    // valid while the pipeline runs.
    static const char name[] = "Zuno ISel Placeholder";
    // The size leaves out the terminating zero: the array has 22 bytes and the name 21.
    md.getRecord()->fnmd->late_codegen.size = sizeof(name) - 1;
    md.getRecord()->fnmd->late_codegen.data = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
    // Taken after the resume point is written, so the later comparison covers only what the
    // pipeline does.
    const std::string before = printed(*fx.module);

    ZunoPipelineBuilder builder;
    builder.addCodeGenPrerequisites(*fx.tm, nullptr);
    // The order carries the test: ZunoPreRegAlloc stands before the selection placeholder, so @g
    // skips it, while the probe stands after the placeholder and sees both functions.
    ZunoPassEntry passes[] = {
        builder.instantiatePass("ZunoPreRegAlloc", *fx.tm),
        builder.instantiatePass("ISelPlaceholder", *fx.tm),
        ZunoPassEntry{ std::make_shared<frozen_probe>(), nullptr },
        builder.instantiatePass("AsmPrinterPlaceholderPass", *fx.tm),
        builder.instantiatePass("freemachinefunction", *fx.tm),
    };
    // The count must match the number of entries in the array above.
    builder.addPass(builder.addFunctionPassGroup(passes, 5));
    ASSERT_FALSE(builder.hasError()) << builder.getError();
    builder.getPassManager().run(*fx.module);
    EXPECT_TRUE(fx.errors.empty());
    // @f ran the whole list and has its registers frozen; @g started after the placeholder, so its
    // set is still open.
    EXPECT_EQ(frozen_probe::seen, (std::vector<std::string>{ "f frozen", "g open" }));
    // Work on machine functions must leave the IR text as it was.
    EXPECT_EQ(printed(*fx.module), before);

    /* The placeholders report no change. */
    MachineFunction &mf = fx.machine_function(fx.module->getFunction("f"));
    // The placeholders are called directly here because the result of the manager's run above is
    // not checked.
    ISelPlaceholder selection;
    AsmPrinterPlaceholderPass printing;
    EXPECT_FALSE(selection.runOnMachineFunction(mf));
    EXPECT_FALSE(printing.runOnMachineFunction(mf));
}
