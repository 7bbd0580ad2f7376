/* ZunoHWIssues: each rewrite over its own fixture module on every
 * processor (a rewrite runs exactly when the processor has its issue), and
 * the cases of each rewrite: texel offsets, lane serialisation of printf
 * and of stores in discarding shaders, 32-bit loads, and the texture
 * conversion with its language gate and SPIR-V image check. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <llvm/Analysis/ConstantFolding.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {


/* The language of a module's record: none (no record), GLSL ES 3.00,
 * OpenCL C, SPIR-V, or a blend shader. */
enum class language { none, essl, opencl, spirv, blend };

// `none` leaves the module without a record. The blend and OpenCL cases return early, so a record
// gets one stage chunk: cble without a language for blend, ccom for OpenCL, and cfra for GLSL ES
// and SPIR-V, which differ just in the language number.
void give_record(Module &module, language lang)
{
    if (lang == language::none)
        return;
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(module);
    ASSERT_TRUE(record);
    mempool *pool = kestrinContextPool(module.getContext());
    if (lang == language::blend) {
        record->cble = static_cast<cmpbe_chunk_CBLE *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CBLE)));
        return;
    }
    if (lang == language::opencl) {
        record->ccom = static_cast<cmpbe_chunk_CCOM *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CCOM)));
        record->ccom->cmmn.vela.lang = 3;
        return;
    }
    record->cfra = static_cast<cmpbe_chunk_CFRA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CFRA)));
    record->cfra->cmmn.vela.lang = lang == language::spirv ? 7 : 2;
}

/* One fixture per rewrite, with the flag that turns it on. */
struct rewrite_fixture {
    const char *what;
    // A pointer to member, applied as `flags.*f.flag`, so the processor test can read a different
    // flag for each row without a switch.
    bool KestrinFeatureFlags::*flag;
    language lang;
    const char *ir;
};

// The order matters: other tests take the printf and discard modules as fixtures[1] and
// fixtures[2]. In the first row 1105920 is 0x10E000 and 2130968065 is 0x7F03FE01, the descriptor
// and packed offsets that the texel offset test below takes apart.
const rewrite_fixture fixtures[] = {
    { "texel offsets", &KestrinFeatureFlags::HasHwIssueKq1_7789, language::essl, R"(
declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)
define <4 x float> @main(float %s, float %t) {
  %r = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float %t, i32 1105920, i32 0, i32 0, i32 2130968065)
  ret <4 x float> %r
}
)" },
    { "printf", &KestrinFeatureFlags::HasHwIssueKq1_8301, language::opencl, R"(
@fmt = addrspace(2) constant [1 x i8] zeroinitializer
declare i32 @_Z6printfPU3AS2Kcz(i8 addrspace(2)*, ...)
define void @main() {
  %r = call i32 (i8 addrspace(2)*, ...) @_Z6printfPU3AS2Kcz(i8 addrspace(2)* getelementptr ([1 x i8], [1 x i8] addrspace(2)* @fmt, i32 0, i32 0))
  ret void
}
)" },
    { "discard", &KestrinFeatureFlags::HasHwIssueKq1_8296, language::essl, R"(
declare void @llvm.kestrin.discard(i1)
define void @main(i1 %c, i32 addrspace(1)* %p) {
  call void @llvm.kestrin.discard(i1 %c)
  store i32 1, i32 addrspace(1)* %p
  ret void
}
)" },
    { "32-bit loads", &KestrinFeatureFlags::HasHwIssueKq1_8467, language::essl, R"(
declare i32 @llvm.kestrin.ld.tile.i32(i32, i32, i32)
define i32 @main() {
  %r = call i32 @llvm.kestrin.ld.tile.i32(i32 0, i32 0, i32 0)
  ret i32 %r
}
)" },
    { "texture conversion", &KestrinFeatureFlags::HasHwIssueKq1_8350, language::none, R"(
declare <4 x float> @llvm.kestrin.ld.attr.tex.v4f32(<2 x i16>, <2 x i16>, i32, i32)
define <4 x float> @main(<2 x i16> %a, <2 x i16> %b) {
  %r = call <4 x float> @llvm.kestrin.ld.attr.tex.v4f32(<2 x i16> %a, <2 x i16> %b, i32 0, i32 0)
  ret <4 x float> %r
}
)" },
};

// The warp width is in the list because the printf and discard rewrites make one copy for each
// lane and do nothing when the lane count is 0.
const char *const every_issue = "+arch_warpwidth4,+hw_issue_kq1_7789,+hw_issue_kq1_8296,+hw_issue_kq1_8301,"
                                "+hw_issue_kq1_8350,+hw_issue_kq1_8467";

// Null gives the pass from the registry's default constructor, which knows no processor; otherwise
// the registered machine constructor is used. This helper does not initialise the backend, so a
// test has to call kestrinInitializeBackend first.
Pass *registered(KestrinTargetMachine *tm)
{
    const PassInfo *info = zunoLookupPass("ZunoHWIssues");
    EXPECT_TRUE(info);
    if (!tm)
        return info->createPass();
    const ZunoPassRecord *record = zunoFindPassRecord(*info);
    EXPECT_TRUE(record && record->TargetMachineCtor && !record->StandInFor);
    return record->TargetMachineCtor(*tm);
}

/* Runs the pass once; the verifier must accept the result. */
bool run(Module &module, Pass *pass)
{
    // The pass manager owns the pass and deletes it on return, so the pointer is good for one
    // call.
    legacy::PassManager pm;
    pm.add(pass);
    const bool changed = pm.run(module);
    kestrin_expect_verified(module);
    return changed;
}

// Keeps a module together with its context and machine. fx comes before module, so the module is
// destroyed first, as LLVM requires. A constructor cannot use ASSERT_TRUE, so a parse failure
// leaves module null and the test has to check it before use.
struct parsed {
    kestrin_fixture fx;
    std::unique_ptr<Module> module;
    parsed(const char *gpu, const char *features, const std::string &ir, language lang)
        : fx("kestrin---qcf2", gpu, features)
    {
        module = kestrin_parse_ir(fx.ctx, ir, "fixture");
        if (module)
            give_record(*module, lang);
    }
};

/* The calls of the intrinsic `id` in the function. */
std::vector<CallInst *> calls_of(Function &f, unsigned id)
{
    // One id covers all overloads of an intrinsic, so a query for ld.tile finds the i32 and the <4
    // x i32> form alike. Calls come in instruction order, which lets a test index them by their
    // place in the text. The pointers are plain, so fetch the list again after a run that may
    // delete calls.
    std::vector<CallInst *> calls;
    for (Instruction &i : instructions(f))
        if (kestrinGetCalledIntrinsic(&i) == id)
            calls.push_back(cast<CallInst>(&i));
    return calls;
}

unsigned count_calls_to(Function &f, StringRef name)
{
    // getCalledFunction() is null for an indirect call, so it is tested before the name is read;
    // each match then adds 1.
    unsigned n = 0;
    for (Instruction &i : instructions(f))
        if (auto *call = dyn_cast<CallInst>(&i))
            n += call->getCalledFunction() && call->getCalledFunction()->getName() == name;
    return n;
}

TEST(backend_hw_issues, every_processor_gets_exactly_the_rewrites_of_its_issues)
{
    kestrinInitializeBackend();
    // Counts the pairs of processor and fixture whose flag is set. Without the total at the end,
    // the loop would also pass if no processor had an issue, since no change would be expected
    // anywhere.
    unsigned with_issues = 0;
    for (const char *gpu : kestrin_all_gpus)
        for (const rewrite_fixture &f : fixtures) {
            SCOPED_TRACE(std::string(gpu) + ": " + f.what);
            parsed p(gpu, "", f.ir, f.lang);
            ASSERT_TRUE(p.module);
            const std::string before = kestrin_printed(*p.module);
            const bool has = p.fx.tm->getSubtargetFeatureFlags().*f.flag;
            with_issues += has;
            // The change report and the printed text are checked apart: a pass that edits the
            // module and returns false, or returns true and edits nothing, fails one of the two.
            EXPECT_EQ(run(*p.module, registered(p.fx.tm.get())), has);
            EXPECT_EQ(kestrin_printed(*p.module) != before, has);
            EXPECT_TRUE(p.fx.errors.empty());
        }
    EXPECT_EQ(with_issues, 15u); /* the three kq1 revisions have all five */
}

TEST(backend_hw_issues, without_a_target_machine_no_issue_is_known)
{
    kestrinInitializeBackend();
    for (const rewrite_fixture &f : fixtures) {
        // The machine in p has every issue switched on, but the pass is built without it and so
        // has no flags to read. It must neither change the module nor report a change.
        parsed p("kq1", every_issue, f.ir, f.lang);
        ASSERT_TRUE(p.module);
        const std::string before = kestrin_printed(*p.module);
        EXPECT_FALSE(run(*p.module, registered(nullptr))) << f.what;
        EXPECT_EQ(kestrin_printed(*p.module), before) << f.what;
    }

    /* A processor without a warp width has no lanes to take the copies:
     * the printf and discard fixtures stay as they are. */
    for (const rewrite_fixture &f : { fixtures[1], fixtures[2] }) {
        // Here the pass does get its machine and both issues are on; what is missing is the lanes.
        // Both warp widths are removed for that, and the ASSERT on the lane count confirms it
        // before the result is judged.
        parsed p("kq1", "-arch_warpwidth4,-arch_warpwidth8,+hw_issue_kq1_8296,+hw_issue_kq1_8301", f.ir, f.lang);
        ASSERT_TRUE(p.module);
        ASSERT_EQ(kestrinLaneCount(p.fx.tm->getSubtargetFeatureFlags()), 0u);
        const std::string before = kestrin_printed(*p.module);
        EXPECT_FALSE(run(*p.module, registered(p.fx.tm.get()))) << f.what;
        EXPECT_EQ(kestrin_printed(*p.module), before) << f.what;
    }
}

/* The integer the constant `v` holds, or the bit pattern of a float, once
 * folded with the module's layout. */
uint32_t bits_of(Value *v, const DataLayout &layout)
{
    // With constant arguments the rewritten operand can be a constant expression, such as a
    // bitcast of a sum, instead of an instruction. It is folded to a plain constant first; float
    // 1.0 then reads as 0x3F800000.
    if (auto *c = dyn_cast<ConstantExpr>(v))
        v = ConstantFoldConstant(c, layout);
    if (auto *f = dyn_cast<ConstantFP>(v))
        return uint32_t(f->getValueAPF().bitcastToAPInt().getZExtValue());
    if (auto *i = dyn_cast<ConstantInt>(v))
        return uint32_t(i->getZExtValue());
    // What is still not a constant is reported and read as 0, so the caller can go on to its other
    // checks.
    ADD_FAILURE() << "not a constant: " << kestrin_printed(*v);
    return 0;
}

TEST(backend_hw_issues, texel_offsets_move_into_the_coordinates)
{
    kestrinInitializeBackend();
    /* Offsets (1, -2, 3) and a top byte 0x7F; descriptor mode 6, flagA,
     * LOD selector 1, and selectorA 3 or 0. */
    const uint32_t offsets = 0x7F03FE01u;
    struct offset_case {
        const char *what;
        // Read with the labels below, the mode is in bits 12 to 14, flagA is bit 15, selectorA
        // starts at bit 18 and the LOD selector at bit 20. 0x1CE000 is 6 << 12, 1 << 15, 3 << 18
        // and 1 << 20 together. 0x10D000 has mode 5, 0x106000 lacks bit 15, and 0x20E000 has 2 at
        // bit 20.
        uint32_t descriptor;
        // `third` tells whether argument 5 takes the third offset, 100 + 3 = 103, or stays 100. It
        // is read just for the rewritten cases.
        bool rewritten, third;
    } cases[] = {
        { "selectorA 3 takes the third offset", 0x1CE000u, true, true },
        { "selectorA 0 leaves argument 5", 0x10E000u, true, false },
        { "flagA clear is left alone", 0x106000u, false, false },
        { "mode 5 is left alone", 0x10D000u, false, false },
        { "LOD selector 2 is left alone", 0x20E000u, false, false },
    };
    for (const offset_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Counted from 0, the coordinates are arguments 0 and 1, the descriptor is 2, the value
        // 100 is 5, 0.5 is 6 and the packed offsets are 7. The checks below use these numbers.
        const std::string ir = "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
                               "define <4 x float> @main() {\n"
                               "  %r = call <4 x float> (float, float, i32, i32, i32, ...) "
                               "@llvm.kestrin.texture.v4f32(float 1.0, float 2.0, i32 " +
                               std::to_string(c.descriptor) + ", i32 3, i32 4, i32 100, float 0.5, i32 " +
                               std::to_string(offsets) + ")\n  ret <4 x float> %r\n}\n";
        parsed p("kq1", "+hw_issue_kq1_7789", ir, language::essl);
        ASSERT_TRUE(p.module);
        EXPECT_EQ(run(*p.module, registered(p.fx.tm.get())), c.rewritten);
        std::vector<CallInst *> calls =
            calls_of(*p.module->getFunction("main"), KestrinIntrinsic::kestrin_texture);
        ASSERT_EQ(calls.size(), 1u);
        CallInst *t = calls[0];
        const DataLayout &dl = p.module->getDataLayout();
        ASSERT_EQ(t->arg_size(), 8u);
        if (!c.rewritten) {
            EXPECT_EQ(bits_of(t->getArgOperand(7), dl), offsets);
            continue;
        }
        // The offset is added to the coordinate's bit pattern as an integer, not to its value: 1.0
        // is 0x3F800000 and becomes 0x3F800001, 2.0 is 0x40000000 and becomes 0x3FFFFFFE. The
        // operand must be a float again afterwards.
        EXPECT_EQ(bits_of(t->getArgOperand(0), dl), bits_of(ConstantFP::get(t->getContext(), APFloat(1.0f)), dl) + 1);
        EXPECT_EQ(bits_of(t->getArgOperand(1), dl), bits_of(ConstantFP::get(t->getContext(), APFloat(2.0f)), dl) - 2);
        EXPECT_TRUE(t->getArgOperand(0)->getType()->isFloatTy());
        EXPECT_EQ(bits_of(t->getArgOperand(2), dl), c.descriptor);
        EXPECT_EQ(bits_of(t->getArgOperand(5), dl), c.third ? 103u : 100u);
        EXPECT_EQ(bits_of(t->getArgOperand(6), dl), bits_of(ConstantFP::get(t->getContext(), APFloat(0.5f)), dl));
        // The three offset bytes are cleared in both rewritten cases, also when argument 5 does
        // not take the third one, and the top byte is kept: 0x7F03FE01 becomes 0x7F000000.
        EXPECT_EQ(bits_of(t->getArgOperand(7), dl), 0x7F000000u);
    }
}

TEST(backend_hw_issues, printf_runs_once_per_lane_and_keeps_its_unused_result)
{
    kestrinInitializeBackend();
    /* kq1 has a warp of 4, kq5 one of 8. */
    for (const char *gpu : { "kq1", "kq5" }) {
        SCOPED_TRACE(gpu);
        parsed p(gpu, "+hw_issue_kq1_8301", fixtures[1].ir, language::opencl);
        ASSERT_TRUE(p.module);
        const unsigned lanes = gpu[2] == '1' ? 4 : 8;
        ASSERT_EQ(kestrinLaneCount(p.fx.tm->getSubtargetFeatureFlags()), lanes);
        ASSERT_TRUE(run(*p.module, registered(p.fx.tm.get())));
        Function &main = *p.module->getFunction("main");
        EXPECT_EQ(count_calls_to(main, "_Z6printfPU3AS2Kcz"), lanes);
        /* A private slot in the entry block takes the merged result by a
         * volatile store. */
        auto *slot = dyn_cast<AllocaInst>(&main.getEntryBlock().front());
        ASSERT_TRUE(slot);
        unsigned volatile_stores = 0, lane_tests = 0;
        for (Instruction &i : instructions(main)) {
            // The stored value has to be the phi that merges the lanes' results. Nothing in the
            // fixture reads %r, but a volatile store may not be removed as dead, so the merged
            // value stays in use.
            if (auto *store = dyn_cast<StoreInst>(&i))
                volatile_stores += store->isVolatile() && store->getPointerOperand() == slot &&
                                   isa<PHINode>(store->getValueOperand());
            // Each copy of the call is guarded by a compare of the lane id, so a warp of 4 gives
            // four such compares and a warp of 8 gives eight.
            if (auto *test = dyn_cast<ICmpInst>(&i))
                lane_tests += kestrinGetCalledIntrinsic(test->getOperand(0)) == KestrinIntrinsic::kestrin_get_lane_id;
        }
        EXPECT_EQ(volatile_stores, 1u);
        EXPECT_EQ(lane_tests, lanes);
    }
    /* A kernel without printf is not changed by the rewrite. */
    parsed p("kq1", "+arch_warpwidth4,+hw_issue_kq1_8301", "define void @main() {\n  ret void\n}\n",
             language::opencl);
    ASSERT_TRUE(p.module);
    EXPECT_FALSE(run(*p.module, registered(p.fx.tm.get())));
    /* The pipe locks are serialised alike; a call with a used result needs
     * no slot. */
    parsed pipes("kq1", "+arch_warpwidth4,+hw_issue_kq1_8301", R"(
declare i32 @__reserve_read_pipe_lock(i32)
define i32 @main(i32 %x) {
  %r = call i32 @__reserve_read_pipe_lock(i32 %x)
  ret i32 %r
}
)",
                 language::opencl);
    ASSERT_TRUE(pipes.module);
    EXPECT_TRUE(run(*pipes.module, registered(pipes.fx.tm.get())));
    Function &main = *pipes.module->getFunction("main");
    EXPECT_EQ(count_calls_to(main, "__reserve_read_pipe_lock"), 4u);
    // Here the return reads the call's result, so the merging phi takes the call's place there
    // directly and the entry block must not start with a slot.
    EXPECT_FALSE(isa<AllocaInst>(&main.getEntryBlock().front()));
    EXPECT_TRUE(isa<PHINode>(cast<ReturnInst>(main.back().getTerminator())->getReturnValue()));
}

TEST(backend_hw_issues, discarding_shaders_serialise_stores_outside_private_memory)
{
    kestrinInitializeBackend();
    parsed p("kq1", "+arch_warpwidth4,+hw_issue_kq1_8296", R"(
declare void @llvm.kestrin.discard(i1)
define void @discards(i1 %c, i32* %private, i32 addrspace(103)* %stack, i32 addrspace(1)* %global) {
  store i32 1, i32* %private
  store i32 2, i32 addrspace(103)* %stack
  store i32 3, i32 addrspace(1)* %global
  %old = atomicrmw add i32 addrspace(1)* %global, i32 1 seq_cst
  %pair = cmpxchg i32 addrspace(1)* %global, i32 0, i32 %old seq_cst seq_cst
  %seen = extractvalue { i32, i1 } %pair, 0
  call void @llvm.kestrin.discard(i1 %c)
  store i32 %seen, i32 addrspace(1)* %global
  ret void
}
define void @keeps(i32 addrspace(1)* %global) {
  store i32 3, i32 addrspace(1)* %global
  ret void
}
)",
             language::essl);
    ASSERT_TRUE(p.module);
    ASSERT_TRUE(run(*p.module, registered(p.fx.tm.get())));
    // Counts stores by address space. Spaces 0 and 103 keep their one store each. Space 1 has two,
    // the constant 3 and %seen, and with four copies each that makes 8; the first stands before
    // the discard call and is copied all the same.
    auto count = [](Function &f, unsigned space) {
        unsigned stores = 0;
        for (Instruction &i : instructions(f))
            if (auto *store = dyn_cast<StoreInst>(&i))
                stores += store->getPointerAddressSpace() == space;
        return stores;
    };
    Function &discards = *p.module->getFunction("discards");
    EXPECT_EQ(count(discards, 0), 1u);
    EXPECT_EQ(count(discards, 103), 1u);
    EXPECT_EQ(count(discards, 1), 8u);
    unsigned rmw = 0, xchg = 0, masked = 0;
    for (Instruction &i : instructions(discards)) {
        rmw += isa<AtomicRMWInst>(i);
        xchg += isa<AtomicCmpXchgInst>(i);
        // Looks for masks of the form 0x14003 + 256 * lane with lanes 0 to 3: 0x14003, 0x14103,
        // 0x14203 and 0x14303. The arithmetic is unsigned, so a smaller constant wraps to a huge
        // number and fails the < 4 test.
        if (auto *mask = dyn_cast<BinaryOperator>(&i); mask && mask->getOpcode() == Instruction::And)
            if (auto *k = dyn_cast<ConstantInt>(mask->getOperand(1)))
                masked += (k->getZExtValue() - 0x14003) % 256 == 0 && (k->getZExtValue() - 0x14003) / 256 < 4;
    }
    EXPECT_EQ(rmw, 4u);
    EXPECT_EQ(xchg, 4u);
    EXPECT_EQ(masked, 16u); /* four instructions, four lanes each */
    // @keeps is in the same module but calls no discard, so its store must stay single: the
    // decision is made for each function, not for the module.
    EXPECT_EQ(count(*p.module->getFunction("keeps"), 1), 1u);
}

TEST(backend_hw_issues, only_32_bit_loads_of_the_seven_become_pair_loads)
{
    kestrinInitializeBackend();
    parsed p("kq1", "+hw_issue_kq1_8467", R"(
declare i32 @llvm.kestrin.ld.tile.i32(i32, i32, i32)
declare <4 x i32> @llvm.kestrin.ld.tile.v4i32(i32, i32, i32)
declare float @llvm.kestrin.ld.tile.depth.f32(i32, i32, i32)
declare i32 @llvm.kestrin.ld.ucvt.i32(<3 x i32>)
define i32 @main(<3 x i32> %a) {
  %narrow = call i32 @llvm.kestrin.ld.tile.i32(i32 1, i32 2, i32 3)
  %wide = call <4 x i32> @llvm.kestrin.ld.tile.v4i32(i32 1, i32 2, i32 3)
  %depth = call float @llvm.kestrin.ld.tile.depth.f32(i32 1, i32 2, i32 3)
  %cvt = call i32 @llvm.kestrin.ld.ucvt.i32(<3 x i32> %a)
  %w = extractelement <4 x i32> %wide, i32 1
  %d = bitcast float %depth to i32
  %s0 = add i32 %narrow, %w
  %s1 = add i32 %s0, %d
  %s2 = add i32 %s1, %cvt
  ret i32 %s2
}
)",
             language::essl);
    ASSERT_TRUE(p.module);
    ASSERT_TRUE(run(*p.module, registered(p.fx.tm.get())));
    Function &main = *p.module->getFunction("main");
    std::vector<CallInst *> tiles = calls_of(main, KestrinIntrinsic::kestrin_ld_tile);
    ASSERT_EQ(tiles.size(), 2u);
    Type *pair = FixedVectorType::get(Type::getInt32Ty(p.fx.ctx), 2);
    // tiles[0] is the former i32 load, now returning two elements, and tiles[1] the four-element
    // load, which keeps its type.
    EXPECT_EQ(tiles[0]->getType(), pair);
    EXPECT_EQ(tiles[1]->getType(), FixedVectorType::get(Type::getInt32Ty(p.fx.ctx), 4));
    // The use count is checked before user_begin() is read. The one user must extract element 0,
    // which gives the old i32 result, and the arguments must be passed on, as the 3 in the last
    // one shows.
    ASSERT_TRUE(tiles[0]->hasOneUse());
    auto *element = dyn_cast<ExtractElementInst>(*tiles[0]->user_begin());
    ASSERT_TRUE(element);
    EXPECT_TRUE(cast<ConstantInt>(element->getIndexOperand())->isZero());
    EXPECT_EQ(cast<ConstantInt>(tiles[0]->getArgOperand(2))->getZExtValue(), 3u);
    // The depth load also returns 32 bits but is an intrinsic the rewrite does not cover, so it
    // keeps float. The ucvt load becomes a pair like the first one.
    EXPECT_EQ(calls_of(main, KestrinIntrinsic::kestrin_ld_tile_depth)[0]->getType(), Type::getFloatTy(p.fx.ctx));
    EXPECT_EQ(calls_of(main, KestrinIntrinsic::kestrin_ld_ucvt)[0]->getType(), pair);
    // No use of the i32 declaration may be left, which shows that the narrow load was replaced and
    // not merely joined by the pair load.
    EXPECT_FALSE(p.module->getFunction("llvm.kestrin.ld.tile.i32")->hasNUsesOrMore(1));
}

/* ---- texture conversion ------------------------------------------------------------------------------------------ */

const char *const conversion_ir = R"(
declare <4 x float> @llvm.kestrin.ld.attr.tex.v4f32(<2 x i16>, <2 x i16>, i32, i32)
declare <3 x i32> @llvm.kestrin.lea.uattr.tex.i32(<2 x i16>, <2 x i16>, i32, i32)
declare i32 @llvm.kestrin.get.image.index(metadata)
define <4 x float> @main(<2 x i16> %a, <2 x i16> %b, i32 %image) {
  %r = call <4 x float> @llvm.kestrin.ld.attr.tex.v4f32(<2 x i16> %a, <2 x i16> %b, i32 %image, i32 0)
  ret <4 x float> %r
}
define <3 x i32> @address(<2 x i16> %a, <2 x i16> %b) {
  %r = call <3 x i32> @llvm.kestrin.lea.uattr.tex.i32(<2 x i16> %a, <2 x i16> %b, i32 5, i32 0)
  ret <3 x i32> %r
}
)";

unsigned conversions_in(Module &module)
{
    // Sums both converted forms over the module, the load in @main and the address form in
    // @address. One original call turns into several copies, so the result counts copies.
    unsigned n = 0;
    for (Function &f : module)
        if (!f.isDeclaration())
            n += calls_of(f, KestrinIntrinsic::kestrin_ld_attr_tex_conv).size() +
                 calls_of(f, KestrinIntrinsic::kestrin_lea_uattr_tex_conv_i32).size();
    return n;
}

TEST(backend_hw_issues, texture_conversion_is_gated_by_language)
{
    kestrinInitializeBackend();
    // Without a record both calls are converted, and three levels of two-way merges give 2 * 2 * 2
    // = 8 copies of each, 16 together. A record of GLSL ES, OpenCL or a blend shader turns the
    // rewrite off.
    struct gate_case {
        language lang;
        unsigned conversions; /* over both calls */
    } cases[] = {
        { language::none, 16 }, { language::essl, 0 }, { language::opencl, 0 }, { language::blend, 0 },
    };
    for (const gate_case &c : cases) {
        SCOPED_TRACE(int(c.lang));
        parsed p("kq1", "+hw_issue_kq1_8350", conversion_ir, c.lang);
        ASSERT_TRUE(p.module);
        EXPECT_EQ(run(*p.module, registered(p.fx.tm.get())), c.conversions != 0);
        EXPECT_EQ(conversions_in(*p.module), c.conversions);
        if (c.conversions) {
            /* Three levels of merges, every copy with the same arguments. */
            Function &main = *p.module->getFunction("main");
            // Starts at the phi that the function returns and follows incoming value 0 two levels
            // down; value 1 of the innermost phi must then be a call. The walk relies on the order
            // in which the rewrite adds incoming values and on the return being in the last block.
            auto *merge = dyn_cast<PHINode>(cast<ReturnInst>(main.back().getTerminator())->getReturnValue());
            ASSERT_TRUE(merge);
            for (int level = 0; level < 2; ++level) {
                merge = dyn_cast<PHINode>(merge->getIncomingValue(0));
                ASSERT_TRUE(merge) << level;
            }
            auto *copy = dyn_cast<CallInst>(merge->getIncomingValue(1));
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->getArgOperand(2), main.getArg(2));
            EXPECT_EQ(calls_of(main, KestrinIntrinsic::kestrin_ld_attr_tex).size(), 0u);
        }
    }
}

/* A SPIR-V symbol for image `address` of sampler kind `kind`, its type
 * wrapped as an array of structures { float at 0, sampler at 2 } when
 * `in_structure`, or a structure without members with `empty`. */
MDTuple *image_symbol(Module &module, uint32_t address, uint32_t kind, bool in_structure, bool empty = false)
{
    mempool *pool = kestrinContextPool(module.getContext());
    KestrinSymbolMetadataBuilder b(module);
    b.setAddress(address);
    b.setAddressSpace(106);
    auto *sampler = static_cast<cmpbe_chunk_TPSA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_TPSA)));
    sampler->kind = kind;
    cmpbe_chunk_TYPE type = {};
    type.tpsa = sampler;
    if (in_structure || empty) {
        auto *members = static_cast<cmpbe_chunk_TPSE *>(kestrin_pool_alloc(pool, 2 * sizeof(cmpbe_chunk_TPSE)));
        members[0].offset = 0;
        members[0].type.tpge = static_cast<cmpbe_chunk_TPGE *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_TPGE)));
        members[1].offset = 2;
        // Copies the sampler type into the second member before `type` is reset below and reused
        // for the outer array; resetting it earlier would lose the sampler.
        members[1].type = type;
        auto *structure = static_cast<cmpbe_chunk_TPST *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_TPST)));
        // With stride 4 and members at 0 and 2, index 1 falls in the first member, which has no
        // sampler, and index 3 in the second. Index 7 wraps, 7 % 4 = 3, and so picks the second
        // member again.
        structure->stride = 4;
        // The empty form keeps the array and the structure but has a count of 0 and a null list,
        // so a lookup has to test the count before it reads a member.
        structure->nof_members = empty ? 0 : 2;
        structure->tpse = empty ? nullptr : members;
        auto *array = static_cast<cmpbe_chunk_TPAR *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_TPAR)));
        array->array_size = 3;
        array->element_type = cmpbe_chunk_TYPE{};
        array->element_type.tpst = structure;
        type = cmpbe_chunk_TYPE{};
        type.tpar = array;
    }
    b.setType(&type);
    return b.getTuple();
}

TEST(backend_hw_issues, spirv_converts_only_images_of_the_three_sampler_kinds)
{
    kestrinInitializeBackend();
    enum class index_form { constant, intrinsic_plus };
    struct spirv_case {
        const char *what;
        index_form form;
        // symbol_address is where the one image symbol sits; index_value is the constant index
        // itself or the number added to the index intrinsic, depending on form. When a sampler is
        // found, 83, 84 and 85 convert and 82 does not. Index 7 with the symbol at 2 finds nothing
        // and converts in spite of kind 82.
        uint32_t symbol_address, index_value, kind;
        bool in_structure, empty, converted;
    } cases[] = {
        { "constant index 2, kind 84", index_form::constant, 2, 2, 84, false, false, true },
        { "constant index 2, kind 82", index_form::constant, 2, 2, 82, false, false, false },
        { "constant index without a symbol", index_form::constant, 2, 7, 82, false, false, true },
        { "index intrinsic + 3 selects the second member, kind 85", index_form::intrinsic_plus, 0, 3, 85, true, false,
          true },
        { "index intrinsic + 3 selects the second member, kind 82", index_form::intrinsic_plus, 0, 3, 82, true, false,
          false },
        { "index intrinsic + 1 selects the first member, no sampler", index_form::intrinsic_plus, 0, 1, 85, true,
          false, false },
        { "index intrinsic + 7 wraps by the stride to the second member", index_form::intrinsic_plus, 0, 7, 83, true,
          false, true },
        { "a structure without members ends the check", index_form::intrinsic_plus, 0, 3, 85, false, true, false },
    };
    for (const spirv_case &c : cases) {
        SCOPED_TRACE(c.what);
        parsed p("kq1", "+hw_issue_kq1_8350", conversion_ir, language::spirv);
        ASSERT_TRUE(p.module);
        MDTuple *symbol = image_symbol(*p.module, c.symbol_address, c.kind, c.in_structure, c.empty);
        ASSERT_TRUE(symbol);
        Function &main = *p.module->getFunction("main");
        CallInst *load = calls_of(main, KestrinIntrinsic::kestrin_ld_attr_tex)[0];
        // The builder inserts in front of the load, so the index call and the add come before
        // their use.
        IRBuilder<> b(load);
        if (c.form == index_form::constant) {
            load->setArgOperand(2, b.getInt32(c.index_value));
        } else {
            // The intrinsic names its image by the metadata of the symbol, so the check reaches
            // the type through this call and not through an address; the constant added next
            // selects the member.
            Value *image = b.CreateCall(p.module->getFunction("llvm.kestrin.get.image.index"),
                                        { MetadataAsValue::get(p.fx.ctx, symbol) });
            load->setArgOperand(2, b.CreateAdd(image, b.getInt32(c.index_value)));
        }
        // The change report is not checked: @address is converted in every case, so it would say
        // nothing about the load.
        run(*p.module, registered(p.fx.tm.get()));
        /* Two copies under one test of bit 15 of argument 0's element 0. */
        EXPECT_EQ(calls_of(main, KestrinIntrinsic::kestrin_ld_attr_tex_conv).size(), c.converted ? 2u : 0u);
        // The original load goes exactly when the copies appear. SPIR-V gets two copies of it,
        // against eight in a module without a record.
        EXPECT_EQ(calls_of(main, KestrinIntrinsic::kestrin_ld_attr_tex).size(), c.converted ? 0u : 1u);
        /* The address form's constant index 5 names no image: converted. */
        EXPECT_EQ(calls_of(*p.module->getFunction("address"), KestrinIntrinsic::kestrin_lea_uattr_tex_conv_i32).size(),
                  2u);
    }

    /* A record at the image's address without its data part is skipped:
     * the image after it decides (kind 82, no conversion). */
    parsed p("kq1", "+hw_issue_kq1_8350", conversion_ir, language::spirv);
    ASSERT_TRUE(p.module);
    // This record is made first, so a search for address 2 meets it before the real image. If the
    // search ended there, no image would be found and the load would be converted, as for index 7
    // above; the unconverted load at the end shows that it went on.
    KestrinSymbolMetadataBuilder bare(*p.module);
    ASSERT_TRUE(bare.getRecord());
    bare.setAddress(2);
    bare.getRecord()->symd = nullptr;
    ASSERT_TRUE(image_symbol(*p.module, 2, 82, false));
    Function &main = *p.module->getFunction("main");
    calls_of(main, KestrinIntrinsic::kestrin_ld_attr_tex)[0]->setArgOperand(2, ConstantInt::get(Type::getInt32Ty(p.fx.ctx), 2));
    run(*p.module, registered(p.fx.tm.get()));
    EXPECT_EQ(calls_of(main, KestrinIntrinsic::kestrin_ld_attr_tex).size(), 1u);
    EXPECT_TRUE(p.fx.errors.empty());
}

/* The same module gives the same text whatever the heap looks like: the
 * rewrites follow the module's order, never addresses. */
TEST(backend_hw_issues, output_does_not_depend_on_the_heap)
{
    kestrinInitializeBackend();
    const char *seed_text = getenv("ZUNO_TEST_SEED");
    // Without ZUNO_TEST_SEED a run draws a new seed, so repeated runs try different heaps. The
    // trace prints the seed with a failure; setting the variable to it repeats the same sequence
    // of block sizes.
    const unsigned seed = seed_text ? unsigned(strtoul(seed_text, nullptr, 0)) : std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string first;
    for (int round = 0; round < 3; ++round) {
        // 200 blocks of 1 to 4096 bytes, of which every second one is freed below, leave 100 gaps
        // of random sizes. The others stay allocated until the round ends, so the parser and the
        // passes have to work in that layout.
        std::vector<std::unique_ptr<char[]>> ballast;
        for (int i = 0; i < 200; ++i)
            ballast.emplace_back(new char[random() % 4096 + 1]);
        for (size_t i = 0; i < ballast.size(); i += 2)
            ballast[i].reset();
        // The results of all fixtures are joined, so one comparison a round covers every rewrite.
        // Each fixture is parsed anew with its own machine and context, which puts those
        // allocations into this round's heap as well.
        std::string all;
        for (const rewrite_fixture &f : fixtures) {
            parsed p("kq1", every_issue, f.ir, f.lang);
            ASSERT_TRUE(p.module);
            run(*p.module, registered(p.fx.tm.get()));
            all += kestrin_printed(*p.module);
        }
        if (round == 0)
            first = all;
        else
            EXPECT_EQ(all, first) << "round " << round;
    }
}

} // namespace
