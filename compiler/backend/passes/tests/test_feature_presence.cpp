/* ZunoFeaturePresence over small modules: which feature bits each function
 * gets, the folding of subroutines into their callers, and the choice the
 * subtarget's mallocedidvs makes for the viewport transform's store. */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>

#include "compiler/backend/zuno_backend.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

// Builds the expected words by bit number: B(0) | B(11) is 0x801. Bits 0 to 31 are valid, as a
// shift by 32 or more is undefined.
constexpr uint32_t B(unsigned bit)
{
    return 1u << bit;
}

/* The stage of a case's module: none (no module record), a fragment
 * shader, a compute shader (GLSL ES 3.10) or an OpenCL C kernel. */
enum class stage { none, fragment, compute, kernel };

// Put in front of each case's IR, so a case holds just its definitions. A declaration that is not
// called sets no bit: the empty function of the first case gets bit 30 alone.
const char *const declarations = R"(
declare <2 x i16> @llvm.kestrin.get.fragment.xy()
declare i32 @llvm.kestrin.get.global.id(i32)
declare i32 @llvm.kestrin.get.workgroup.id(i32)
declare void @llvm.kestrin.discard(i1)
declare void @llvm.kestrin.barrier()
declare i32 @llvm.kestrin.wmask(i32, i32)
declare float @llvm.kestrin.clper.f32(float, i32, i32)
declare <4 x float> @llvm.kestrin.ld.tile.v4f32(i32, i32, i32)
declare void @llvm.kestrin.z.emit(float)
declare void @llvm.kestrin.zs.emit(float, i8)
declare void @llvm.kestrin.st.cvt.v4f32(<4 x float>, <3 x i32>)
declare <3 x i32> @llvm.kestrin.lea.attr.f32(i32, i32, i32, i32)
declare <3 x i32> @llvm.kestrin.lea.attr.tex.f32(<2 x i16>, <2 x i16>, i32, i32)
declare void @llvm.kestrin.viewport.transform.stcvt(<4 x float>, i32)
declare float @llvm.kestrin.delta.x.fine.f32(float)
declare void @_Z6printfPU3AS2Kcz(i8 addrspace(2)*, ...)
@local = addrspace(3) global [4 x i32] zeroinitializer
)";

struct feature_case {
    const char *what;
    stage kind;
    // Matters for merging lane groups, bit 29. With {4, 1, 1} the function using wmask mode 1
    // keeps the bit, while mode 2, or a mode not known as a constant, loses it.
    uint32_t workgroup[3]; /* compute only; 0 0 0 for none */
    const char *ir;
    // The whole word is compared, so a bit too many fails just like a missing one. Functions that
    // are not listed go unchecked.
    std::map<std::string, uint32_t> expected; /* feature word by function */
};

/* Makes the module record for `kind`; functions named "sub..." are the
 * shader's subroutines. */
void give_records(Module &module, const feature_case &c)
{
    // For stage::none the module stays without a record, and the pass has to tell entry functions
    // by name: __entry_main gets the folded bits and helper ends with 0.
    if (c.kind != stage::none) {
        cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(module);
        ASSERT_TRUE(record);
        mempool *pool = kestrinContextPool(module.getContext());
        if (c.kind == stage::fragment) {
            record->cfra = static_cast<cmpbe_chunk_CFRA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CFRA)));
            record->cfra->cmmn.vela.lang = 2;
        } else {
            record->ccom = static_cast<cmpbe_chunk_CCOM *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CCOM)));
            // Compute shaders and kernels share the ccom record, so this value is what tells them
            // apart here. The same indirect call gives bit 11 in the compute case and not in the
            // kernel case.
            record->ccom->cmmn.vela.lang = c.kind == stage::kernel ? 3 : 4;
            // Testing x is enough, since a case gives either a full size or {} for none. Without a
            // size no KWGS record is attached, and a function with a lane group then loses bit 29.
            if (c.workgroup[0]) {
                auto *size = static_cast<cmpbe_chunk_KWGS *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_KWGS)));
                size->x = c.workgroup[0];
                size->y = c.workgroup[1];
                size->z = c.workgroup[2];
                record->ccom->kern.workgroup_size = size;
            }
        }
    }
    // Declarations have no body and are skipped. With stage::none no function record is made
    // either, because that case is about a module that comes without them.
    for (Function &F : module)
        if (!F.isDeclaration() && F.getName().startswith("sub") && c.kind != stage::none)
            kestrinGetOrCreateFunctionRecord(F)->fnmd->is_other_function = 1;
}

// A missing record reads as 0xdeadbeef and not as 0. Subroutines are expected to end with the word
// 0, and this way a function that got no record at all cannot pass for one.
uint32_t feature_word(const Function &F)
{
    const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(F);
    return record && record->fnmd ? record->fnmd->feature_set : 0xdeadbeefu;
}

// Builds a module in a context of its own, adds the records, runs the pass and compares the words.
// The pass may have been made with the target machine of the caller's fixture, so that fixture has
// to live until this returns.
void run_case(const feature_case &c, Pass *pass)
{
    SCOPED_TRACE(c.what);
    kestrin_fixture fx;
    std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx, std::string(declarations) + c.ir, c.what);
    ASSERT_TRUE(module);
    give_records(*module, c);
    legacy::PassManager pm;
    // The manager takes ownership of the pass and deletes it, so a pass object serves for one
    // call.
    pm.add(pass);
    pm.run(*module);
    kestrin_expect_verified(*module);
    EXPECT_TRUE(fx.errors.empty());
    for (const auto &e : c.expected) {
        const Function *F = module->getFunction(e.first);
        ASSERT_TRUE(F) << e.first;
        EXPECT_EQ(feature_word(*F), e.second) << e.first << " has 0x" << std::hex << feature_word(*F);
    }
}

// Makes the pass through its registered constructor that takes a target machine, so it sees that
// machine's subtarget features. The backend must be initialized before the lookup by name. The
// caller owns the result until it hands it to a pass manager.
Pass *registered_with_machine(KestrinTargetMachine &tm)
{
    const PassInfo *info = zunoLookupPass("ZunoFeaturePresence");
    EXPECT_TRUE(info);
    const ZunoPassRecord *record = zunoFindPassRecord(*info);
    // The pass must be registered as itself, not standing in for another, and with the constructor
    // used below. EXPECT is used because ASSERT would need a function returning void.
    EXPECT_TRUE(record && record->TargetMachineCtor && !record->StandInFor);
    return record->TargetMachineCtor(tm);
}

// Some expectations in detail. Global id component 1 gives bit 2, an unknown component gives bits
// 1 to 3, and the out-of-range 5 gives none of them. In the subroutine case main calls sub_discard
// alone but also gets bit 0 from sub_position, because a caller of one subroutine receives the
// bits of all of them. Bit 30 goes when an emitted depth comes from a tile read, as with selector
// 256 or an unknown one; selector 32768 keeps it.
const feature_case cases[] = {
    { "a function using nothing only has a tile-independent emit", stage::fragment, {},
      "define void @main() {\n  ret void\n}\n", { { "main", B(30) } } },
    { "global id components by constant, out of range and unknown", stage::compute, { 1, 1, 1 },
      R"(define void @one() {
  %a = call i32 @llvm.kestrin.get.global.id(i32 1)
  ret void
}
define void @five() {
  %a = call i32 @llvm.kestrin.get.global.id(i32 5)
  ret void
}
define void @any(i32 %c) {
  %a = call i32 @llvm.kestrin.get.global.id(i32 %c)
  %b = call i32 @llvm.kestrin.get.workgroup.id(i32 2)
  ret void
}
)",
      { { "one", B(2) | B(29) | B(30) },
        { "five", B(29) | B(30) },
        { "any", B(1) | B(2) | B(3) | B(26) | B(29) | B(30) } } },
    { "subroutines fold into every caller of a subroutine and keep nothing", stage::fragment, {},
      R"(define void @sub_discard(i1 %c) {
  call void @llvm.kestrin.discard(i1 %c)
  ret void
}
define void @sub_position() {
  %p = call <2 x i16> @llvm.kestrin.get.fragment.xy()
  ret void
}
define void @main(i1 %c) {
  call void @sub_discard(i1 %c)
  ret void
}
define void @lone() {
  ret void
}
)",
      { { "sub_discard", 0 },
        { "sub_position", 0 },
        { "main", B(0) | B(11) | B(15) | B(30) },
        { "lone", B(30) } } },
    { "without a module record the name tells the entries", stage::none, {},
      R"(define void @helper() {
  call void @llvm.kestrin.discard(i1 true)
  ret void
}
define void @__entry_main() {
  call void @helper()
  ret void
}
)",
      { { "helper", 0 }, { "__entry_main", B(11) | B(15) | B(30) } } },
    { "a lane group of the workgroup's size may merge, others and shared data not", stage::compute, { 4, 1, 1 },
      R"(define void @four(i32 %x) {
  %m = call i32 @llvm.kestrin.wmask(i32 %x, i32 1)
  %c = call float @llvm.kestrin.clper.f32(float 0.0, i32 0, i32 8)
  ret void
}
define void @eight(i32 %x) {
  %m = call i32 @llvm.kestrin.wmask(i32 %x, i32 2)
  ret void
}
define void @unknown(i32 %x, i32 %mode) {
  %m = call i32 @llvm.kestrin.wmask(i32 %x, i32 %mode)
  ret void
}
define void @shared() {
  store i32 1, i32 addrspace(3)* getelementptr ([4 x i32], [4 x i32] addrspace(3)* @local, i32 0, i32 1)
  ret void
}
define void @waits() {
  call void @llvm.kestrin.barrier()
  ret void
}
)",
      { { "four", B(29) | B(30) },
        { "eight", B(30) },
        { "unknown", B(30) },
        { "shared", B(16) | B(30) },
        { "waits", B(14) | B(30) } } },
    { "a kernel without a workgroup size merges only without lane groups", stage::kernel, {},
      R"(define void @plain() {
  ret void
}
define void @grouped(i32 %x) {
  %m = call i32 @llvm.kestrin.wmask(i32 %x, i32 0)
  ret void
}
)",
      { { "plain", B(29) | B(30) }, { "grouped", B(30) } } },
    { "side effects: stores outside lane-private memory, atomics, converting stores", stage::fragment, {},
      R"(define void @private(i32* %p, i32 addrspace(103)* %q) {
  store i32 1, i32* %p
  store i32 1, i32 addrspace(103)* %q
  ret void
}
define void @global(i32 addrspace(1)* %p) {
  store i32 1, i32 addrspace(1)* %p
  ret void
}
define void @atomic(i32 addrspace(1)* %p) {
  %o = atomicrmw add i32 addrspace(1)* %p, i32 1 seq_cst
  ret void
}
define void @output(<4 x float> %v) {
  %a = call <3 x i32> @llvm.kestrin.lea.attr.f32(i32 0, i32 0, i32 0, i32 0)
  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %v, <3 x i32> %a)
  ret void
}
define void @texture_address(<4 x float> %v) {
  %a = call <3 x i32> @llvm.kestrin.lea.attr.tex.f32(<2 x i16> zeroinitializer, <2 x i16> zeroinitializer, i32 0, i32 0)
  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %v, <3 x i32> %a)
  ret void
}
)",
      { { "private", B(30) },
        { "global", B(16) | B(30) },
        { "atomic", B(16) | B(30) },
        { "output", B(30) },
        { "texture_address", B(16) | B(30) } } },
    { "an emit depends on a tile read unless it reads the tile's constant part", stage::fragment, {},
      R"(define void @constant_part() {
  %t = call <4 x float> @llvm.kestrin.ld.tile.v4f32(i32 32768, i32 0, i32 0)
  %z = extractelement <4 x float> %t, i32 0
  call void @llvm.kestrin.z.emit(float %z)
  ret void
}
define void @tile(float %b) {
  %t = call <4 x float> @llvm.kestrin.ld.tile.v4f32(i32 256, i32 0, i32 0)
  %z = extractelement <4 x float> %t, i32 0
  %s = fadd float %z, %b
  call void @llvm.kestrin.zs.emit(float %s, i8 0)
  ret void
}
define void @unknown_selector(i32 %sel) {
  %t = call <4 x float> @llvm.kestrin.ld.tile.v4f32(i32 %sel, i32 0, i32 0)
  %z = extractelement <4 x float> %t, i32 0
  call void @llvm.kestrin.z.emit(float %z)
  ret void
}
)",
      { { "constant_part", B(17) | B(21) | B(30) },
        { "tile", B(17) | B(21) | B(22) },
        { "unknown_selector", B(17) | B(21) } } },
    { "printf, derivatives and indirect calls of a compute shader", stage::compute, { 2, 1, 1 },
      R"(@fmt = addrspace(2) constant [1 x i8] zeroinitializer
define void @prints() {
  call void (i8 addrspace(2)*, ...) @_Z6printfPU3AS2Kcz(i8 addrspace(2)* getelementptr ([1 x i8], [1 x i8] addrspace(2)* @fmt, i32 0, i32 0))
  ret void
}
define void @derives(float %x) {
  %d = call float @llvm.kestrin.delta.x.fine.f32(float %x)
  ret void
}
define void @indirect(void ()* %f) {
  call void %f()
  ret void
}
)",
      { { "prints", B(27) | B(29) | B(30) },
        { "derives", B(14) | B(29) | B(30) },
        { "indirect", B(11) | B(29) | B(30) } } },
    { "an indirect call of a kernel is no subroutine call", stage::kernel, {},
      R"(define void @indirect(void ()* %f) {
  call void %f()
  ret void
}
)",
      { { "indirect", B(29) | B(30) } } },
};

// Each case runs on its own module, so an earlier case leaves no function words behind for a later
// one. SCOPED_TRACE names the failing case.
TEST(backend_feature_presence, sets_the_bits_of_what_each_function_uses)
{
    // Registers the passes; registered_with_machine finds its pass by name and depends on it.
    kestrinInitializeBackend();
    kestrin_fixture fx;
    // A new pass is made for each case because the previous one was deleted with its manager. The
    // target machine is shared and outlives the loop.
    for (const feature_case &c : cases)
        run_case(c, registered_with_machine(*fx.tm));
}

/* The viewport transform's converted position counts as an instance and
 * vertex index use, or with mallocedidvs as an internal vertex id use; the
 * plain constructor takes the GPU without mallocedidvs. */
TEST(backend_feature_presence, mallocedidvs_decides_what_the_viewport_transform_counts_as)
{
    kestrinInitializeBackend();
    const char *ir = R"(define void @main(<4 x float> %p) {
  call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> %p, i32 0)
  ret void
}
)";
    // Both cases use the same IR, so the difference comes from the subtarget alone: B(4) | B(23) |
    // B(30) is 0x40800010 without the feature, and B(28) | B(30) is 0x50000000 with it.
    const feature_case without = { "without mallocedidvs", stage::fragment, {}, ir, { { "main", B(4) | B(23) | B(30) } } };
    const feature_case with = { "with mallocedidvs", stage::fragment, {}, ir, { { "main", B(28) | B(30) } } };

    kestrin_fixture plain;
    run_case(without, registered_with_machine(*plain.tm));
    kestrin_fixture allocated("kestrin---qcf2", "kq1", "+mallocedidvs");
    // Checks that the feature string really reached the subtarget. Otherwise a name that was not
    // recognized would look like a wrong choice by the pass.
    ASSERT_TRUE(allocated.tm->getSubtargetFeatureFlags().HasMallocedidvs);
    run_case(with, registered_with_machine(*allocated.tm));
    const PassInfo *info = zunoLookupPass("ZunoFeaturePresence");
    ASSERT_TRUE(info);
    // createPass uses the constructor without a target machine, so there is no subtarget to ask
    // and the result must match the case without the feature.
    run_case(without, info->createPass());
}

/* Bits set before the pass (by the bridges or an earlier run) stay, and a
 * second run changes nothing. */
TEST(backend_feature_presence, keeps_earlier_bits_and_is_idempotent)
{
    kestrinInitializeBackend();
    kestrin_fixture fx;
    std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx, std::string(declarations) + R"(
define void @main(i1 %c) {
  call void @llvm.kestrin.discard(i1 %c)
  ret void
}
)", "earlier bits");
    ASSERT_TRUE(module);
    // give_records reads just the stage here; the IR was parsed above, and the expected map stays
    // empty because the word is checked directly.
    const feature_case fragment = { "fragment", stage::fragment, {}, "", {} };
    give_records(*module, fragment);
    Function *main = module->getFunction("main");
    // Sets bit 12 before the pass runs. Nothing in this function's body leads to that bit, so
    // finding it afterwards shows that the pass adds to the word and does not overwrite it.
    KestrinFunctionMetadata::getOrCreate(*main, 12);
    // Each round needs its own manager and pass, while the module and its records carry over. The
    // second round therefore starts from the word the first one left.
    for (int run = 0; run < 2; ++run) {
        legacy::PassManager pm;
        pm.add(registered_with_machine(*fx.tm));
        pm.run(*module);
        // The same word is expected both times: 0x1000 from before, 0x8000 for the discard and
        // 0x40000000 for bit 30, together 0x40009000.
        EXPECT_EQ(feature_word(*main), B(12) | B(15) | B(30)) << "run " << run;
    }
}

} // namespace
