/* ZunoHWIssuesQuadVariant: divergent attribute and varying accesses run
 * once per lane, uniform ones stay. The divergence comes from LLVM's
 * analysis over a transform info that answers as a GPU does: function
 * arguments named "lane..." and the lane id differ between lanes. */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/Analysis/TargetTransformInfoImpl.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>

#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

// Divergence source for run(): LLVM's divergence analysis asks it which values start out different
// between lanes and then spreads that through their users by itself. In @flat only %lane is
// reported, yet %i = add %lane, 1 becomes divergent too. Everything not overridden here comes from
// the base class, which needs the module's data layout.
class lane_divergence final : public TargetTransformInfoImplCRTPBase<lane_divergence> {
public:
    explicit lane_divergence(const DataLayout &layout) : TargetTransformInfoImplCRTPBase(layout) {}
    // The analysis does its work only for targets that report branch divergence; with false, every
    // value would count as uniform and the pass would have nothing to copy.
    bool hasBranchDivergence() const { return true; }
    bool isSourceOfDivergence(const Value *v) const
    {
        // Arguments are told apart by name alone, so renaming %lane in the test IR would change
        // what the tests expect; %uniform and %x stay uniform.
        if (isa<Argument>(v))
            return v->getName().startswith("lane");
        return kestrinGetCalledIntrinsic(v) == KestrinIntrinsic::kestrin_get_lane_id;
    }
};

// Three inputs for parse(), which must first replace %uniform.wide, a name no function defines.
// @flat pairs a divergent load with a uniform one, @attribute varies the second argument in one
// call and the third in the other, and @automatic passes the lane value to a form that has to stay
// single.
const char *const ir = R"(
declare <4 x i32> @llvm.kestrin.ld.var.flat.v4i32(i64, i32)
declare <4 x float> @llvm.kestrin.ld.attr.v4f32(i32, i32, i32, i32)
declare <3 x i32> @llvm.kestrin.lea.attr.auto(i32, i32, i32, i32)
define <4 x i32> @flat(i32 %lane, i32 %uniform) {
  %i = add i32 %lane, 1
  %d = call <4 x i32> @llvm.kestrin.ld.var.flat.v4i32(i64 0, i32 %i)
  %u = call <4 x i32> @llvm.kestrin.ld.var.flat.v4i32(i64 %uniform.wide, i32 %uniform)
  %s = add <4 x i32> %d, %u
  ret <4 x i32> %s
}
define <4 x float> @attribute(i32 %lane, i32 %uniform) {
  %a = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 %uniform, i32 %lane, i32 %uniform, i32 %uniform)
  %b = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 %uniform, i32 %uniform, i32 %lane, i32 %uniform)
  %s = fadd <4 x float> %a, %b
  ret <4 x float> %s
}
define <3 x i32> @automatic(i32 %lane) {
  %a = call <3 x i32> @llvm.kestrin.lea.attr.auto(i32 0, i32 0, i32 %lane, i32 0)
  ret <3 x i32> %a
}
)";

unsigned calls_in(Function &f, unsigned id)
{
    unsigned n = 0;
    // Walks every block, so copies the pass placed in new guarded blocks are counted as well; the
    // comparison adds 1 or 0.
    for (Instruction &i : instructions(f))
        n += kestrinGetCalledIntrinsic(&i) == id;
    return n;
}

/* Runs the pass (through its registry record, with `tm` when given) over
 * the module; true when it reports a change. */
bool run(Module &module, KestrinTargetMachine *tm)
{
    const PassInfo *info = zunoLookupPass("ZunoHWIssuesQuadVariant");
    EXPECT_TRUE(info);
    const ZunoPassRecord *record = zunoFindPassRecord(*info);
    // The record must offer a constructor taking a target machine, since the call below uses it
    // whenever tm is given.
    EXPECT_TRUE(record && record->TargetMachineCtor && !record->StandInFor);
    legacy::PassManager pm;
    // Added ahead of the pass so that its divergence query finds this transform info; without it
    // the legacy manager would supply LLVM's default one, which reports no divergence. The lambda
    // builds the answer per function from the module's data layout.
    pm.add(new TargetTransformInfoWrapperPass(TargetIRAnalysis(
        [](const Function &f) { return TargetTransformInfo(lane_divergence(f.getParent()->getDataLayout())); })));
    pm.add(tm ? record->TargetMachineCtor(*tm) : info->createPass());
    const bool changed = pm.run(module);
    kestrin_expect_verified(module);
    return changed;
}

std::unique_ptr<Module> parse(kestrin_fixture &fx)
{
    /* %uniform.wide stands for any uniform descriptor. */
    std::string text = ir;
    // 17 is the length of "i64 %uniform.wide"; the constant that takes its place is uniform by
    // nature, so the second load in @flat is left with no divergent operand.
    text.replace(text.find("i64 %uniform.wide"), 17, "i64 7");
    return kestrin_parse_ir(fx.ctx, text, "quad variant");
}

TEST(backend_quad_variant, divergent_selecting_operands_give_one_copy_per_lane)
{
    kestrinInitializeBackend();
    for (const char *gpu : { "kq1", "kq5" }) {
        SCOPED_TRACE(gpu);
        kestrin_fixture fx("kestrin---qcf2", gpu);
        const unsigned lanes = kestrinLaneCount(fx.tm->getSubtargetFeatureFlags());
        // The counts below are computed from this number, so it is pinned to 4 or 8 first. With 4
        // lanes @flat ends with 4 + 1 = 5 loads and 4 phis, with 8 lanes 9 loads and 8 phis.
        ASSERT_TRUE(lanes == 4 || lanes == 8);
        std::unique_ptr<Module> module = parse(fx);
        ASSERT_TRUE(module);
        EXPECT_TRUE(run(*module, fx.tm.get()));
        /* The divergent flat load: one guarded copy per lane, merged; the
         * uniform one stays single. */
        Function &flat = *module->getFunction("flat");
        EXPECT_EQ(calls_in(flat, KestrinIntrinsic::kestrin_ld_var_flat), lanes + 1);
        // The input has a single block and no phi, so each one found here was made by the pass to
        // merge a guarded copy.
        unsigned merges = 0;
        for (Instruction &i : instructions(flat))
            merges += isa<PHINode>(i);
        EXPECT_EQ(merges, lanes);
        /* ld.attr selects by its third argument: a divergent second one
         * does not count. */
        EXPECT_EQ(calls_in(*module->getFunction("attribute"), KestrinIntrinsic::kestrin_ld_attr), lanes + 1);
        /* The automatic address form is never serialised. */
        EXPECT_EQ(calls_in(*module->getFunction("automatic"), KestrinIntrinsic::kestrin_lea_attr_auto), 1u);
        EXPECT_TRUE(fx.errors.empty());
    }
}

TEST(backend_quad_variant, nothing_changes_without_divergence_or_a_warp_width)
{
    kestrinInitializeBackend();
    kestrin_fixture fx;
    std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx, R"(
declare <4 x i32> @llvm.kestrin.ld.var.flat.v4i32(i64, i32)
define <4 x i32> @uniform(i32 %x) {
  %u = call <4 x i32> @llvm.kestrin.ld.var.flat.v4i32(i64 0, i32 %x)
  ret <4 x i32> %u
}
)",
                                                      "uniform");
    ASSERT_TRUE(module);
    // Text taken before the run, so that a change the pass failed to report would show up too.
    const std::string before = kestrin_printed(*module);
    EXPECT_FALSE(run(*module, fx.tm.get()));
    EXPECT_EQ(kestrin_printed(*module), before);

    /* The plain constructor knows no warp width. */
    std::unique_ptr<Module> divergent = parse(fx);
    ASSERT_TRUE(divergent);
    const std::string text = kestrin_printed(*divergent);
    EXPECT_FALSE(run(*divergent, nullptr));
    EXPECT_EQ(kestrin_printed(*divergent), text);
}

/* The same over the target's own transform info, as the pipelines run it:
 * the lane id differs between lanes, a workgroup id does not. */
TEST(backend_quad_variant, the_targets_divergence_answer_decides)
{
    kestrinInitializeBackend();
    for (const char *gpu : { "kq1", "kq5" }) {
        SCOPED_TRACE(gpu);
        kestrin_fixture fx("kestrin---qcf2", gpu);
        ASSERT_TRUE(fx.tm);
        const unsigned lanes = kestrinLaneCount(fx.tm->getSubtargetFeatureFlags());
        std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx, R"(
declare <4 x i32> @llvm.kestrin.ld.var.flat.v4i32(i64, i32)
declare i32 @llvm.kestrin.get.lane.id()
declare i32 @llvm.kestrin.get.workgroup.id(i32)
define <4 x i32> @divergent() {
  %l = call i32 @llvm.kestrin.get.lane.id()
  %i = add i32 %l, 1
  %d = call <4 x i32> @llvm.kestrin.ld.var.flat.v4i32(i64 0, i32 %i)
  ret <4 x i32> %d
}
define <4 x i32> @uniform() {
  %w = call i32 @llvm.kestrin.get.workgroup.id(i32 0)
  %i = add i32 %w, 1
  %u = call <4 x i32> @llvm.kestrin.ld.var.flat.v4i32(i64 0, i32 %i)
  ret <4 x i32> %u
}
)",
                                                          "target divergence");
        ASSERT_TRUE(module);
        module->setTargetTriple("kestrin---qcf2");
        // The module takes the layout of the target machine, because the transform info used next
        // comes from that machine rather than from lane_divergence.
        module->setDataLayout(fx.tm->createDataLayout());
        const PassInfo *info = zunoLookupPass("ZunoHWIssuesQuadVariant");
        ASSERT_TRUE(info);
        legacy::PassManager pm;
        pm.add(createTargetTransformInfoWrapperPass(fx.tm->getTargetIRAnalysis()));
        pm.add(zunoFindPassRecord(*info)->TargetMachineCtor(*fx.tm));
        EXPECT_TRUE(pm.run(*module));
        kestrin_expect_verified(*module);
        // No + 1 here: @divergent holds one load and its index derives from the lane id, so 4
        // lanes leave 4 loads. The reported change comes from this function, as @uniform keeps its
        // one.
        EXPECT_EQ(calls_in(*module->getFunction("divergent"), KestrinIntrinsic::kestrin_ld_var_flat), lanes);
        EXPECT_EQ(calls_in(*module->getFunction("uniform"), KestrinIntrinsic::kestrin_ld_var_flat), 1u);
        EXPECT_TRUE(fx.errors.empty());
    }
}

/* The copies follow the function's order, never addresses: the same text
 * whatever the heap looks like. */
TEST(backend_quad_variant, output_does_not_depend_on_heap_addresses)
{
    kestrinInitializeBackend();
    kestrin_fixture fx;
    std::string first;
    for (unsigned round = 0; round < 4; ++round) {
        // Lives until the end of the round, so parsing, the pass and printing all happen while it
        // exists.
        const kestrin_heap_holes holes(round);
        std::unique_ptr<Module> module = parse(fx);
        ASSERT_TRUE(module);
        run(*module, fx.tm.get());
        const std::string text = kestrin_printed(*module);
        if (round == 0)
            first = text;
        EXPECT_EQ(text, first) << "round " << round;
    }
}

} // namespace
