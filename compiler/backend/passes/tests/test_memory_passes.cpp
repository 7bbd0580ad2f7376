/* The GPU IR passes on memory and vector shapes: atomic address spaces,
 * function order, epilogue sinking, workgroup-local memory layout,
 * three-element legalisation, dependency domains, the narrow-vector passes
 * and store-to-load forwarding. Each case runs the pass as registered and
 * LLVM's verifier after it; the rewrites that can be executed are checked
 * against LLVM's interpreter on the function before the pass, and the
 * compute pipeline runs them all. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/PassInfo.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* The first seed of a seeded test: ZUNO_TEST_SEED when set. */
uint32_t test_seed(uint32_t fallback)
{
    // Base 0 lets the variable be decimal, hex or octal: "16" and "0x10" both give 16, while "010"
    // gives 8. A value that does not start with a number gives 0, not the fallback, since the
    // fallback applies only when the variable is unset.
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? uint32_t(strtoul(env, nullptr, 0)) : fallback;
}

/* A pass as the pipelines make it: by its registered argument, with the
 * target machine's constructor when it has one and `tm` is given. */
Pass *registered(const char *argument, KestrinTargetMachine *tm = nullptr)
{
    // Initialisation comes before the lookup, so a test can be the first or the only one run in
    // the process and still find its pass by name.
    kestrinInitializeBackend();
    const PassInfo *info = zunoLookupPass(argument);
    EXPECT_TRUE(info) << argument;
    if (!info)
        return nullptr;
    // The record holds what LLVM's PassInfo has no room for: the constructor that takes a target
    // machine, and StandInFor, which must be null for a pass that is to be tested here.
    const ZunoPassRecord *record = zunoFindPassRecord(*info);
    EXPECT_TRUE(record && !record->StandInFor) << argument << " is still a stand-in";
    // The target machine's constructor wins when both it and a machine are there. Otherwise the
    // default constructor of the PassInfo is used, so a pass with both forms can be tested either
    // way by passing or leaving out tm.
    if (tm && record && record->TargetMachineCtor)
        return record->TargetMachineCtor(*tm);
    return info->createPass();
}

/* Runs the registered pass over the module; the verifier must accept the
 * result. Gives the pass's "changed". */
bool run(Module &module, const char *argument, KestrinTargetMachine *tm = nullptr)
{
    // The pass manager takes ownership of the pass added to it and deletes it on return, so passes
    // must not be shared between runs.
    legacy::PassManager pm;
    pm.add(registered(argument, tm));
    const bool changed = pm.run(module);
    // The verifier runs after the pass manager has finished, on the module as the caller will see
    // it. Tests can then compare text without checking well-formedness themselves.
    kestrin_expect_verified(module);
    return changed;
}

/* A module of IR text in a context with a record pool. */
struct ir_case {
    // Member order matters. The context comes first, ctx is bound to it next, and the module comes
    // last, so that construction finds the context ready and destruction drops the module before
    // its context.
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    std::unique_ptr<Module> module;

    // The layout replaces whatever the text set, and is left alone when null. A parse failure
    // leaves module null without stopping the test, which is why tests assert c.module before they
    // use the other helpers.
    explicit ir_case(const std::string &text, const char *layout = nullptr)
    {
        module = kestrin_parse_ir(ctx, text, "case");
        if (module && layout)
            module->setDataLayout(layout);
    }
    // The name must exist in the module, because the lookup result is dereferenced unchecked.
    Function &f(const char *name) { return *module->getFunction(name); }
    // Prints the function as it is now, so a test takes the text before the pass when it wants to
    // prove that nothing changed.
    std::string text(const char *name) { return kestrin_printed(f(name)); }
    mempool *pool() { return kestrinContextPool(ctx); }

    // Memory comes from the context's pool and no constructor is run, so T has to be a plain
    // record. The caller does not free it; it belongs to the pool.
    template <typename T> T *alloc() { return static_cast<T *>(kestrin_pool_alloc(pool(), sizeof(T))); }

    /* A module record with one stage: 'c' compute, 't' tessellation
     * control, 'f' fragment, 'v' vertex, 'b' blend; `lang` its language. */
    cmpbe_chunk_QCF2 *record(char stage, uint32_t lang)
    {
        // The record is attached to the module first and its stage chunk is hung on it afterwards,
        // so the pass under test finds both. Tests keep the returned pointer to read back what the
        // pass wrote.
        cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*module);
        EXPECT_TRUE(r);
        // Stays null for the blend stage, which has no language to set here; `lang` is then
        // ignored. The other four branches allocate their chunk and point this at the part the
        // stages share.
        cmpbe_chunk_CMMN *common = nullptr;
        if (stage == 'c')
            common = &(r->ccom = alloc<cmpbe_chunk_CCOM>())->cmmn;
        else if (stage == 't')
            common = &(r->ctsc = alloc<cmpbe_chunk_CTSC>())->cmmn;
        else if (stage == 'f')
            common = &(r->cfra = alloc<cmpbe_chunk_CFRA>())->cmmn;
        else if (stage == 'v')
            common = &(r->cver = alloc<cmpbe_chunk_CVER>())->cmmn;
        else
            r->cble = alloc<cmpbe_chunk_CBLE>();
        if (common)
            common->vela.lang = lang;
        return r;
    }
};

// Follows the module's own function list, declarations included, so a test can observe the order
// and not merely which functions exist.
std::vector<std::string> function_names(const Module &module)
{
    std::vector<std::string> names;
    for (const Function &f : module)
        names.push_back(f.getName().str());
    return names;
}

// Steps on by one character after a hit, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

/* ---- atomic address spaces and the alloca hook ------------------------------ */

TEST(backend_memory_passes, atomics_address_memory_through_global_pointers)
{
    // Covers the pointer kinds an atomic can meet: generic, local, already global, and a global
    // variable that is a constant. The trailing plain store in @f checks that ordinary accesses
    // keep their pointer type.
    ir_case c(R"(
        @g = addrspace(3) global i32 0
        define i32 @f(i32* %p, i32 addrspace(3)* %l, i32 addrspace(1)* %q) {
          %a = atomicrmw add i32* %p, i32 1 syncscope("agent") acq_rel
          %b = cmpxchg i32 addrspace(3)* %l, i32 0, i32 %a seq_cst monotonic
          %c = atomicrmw xchg i32 addrspace(1)* %q, i32 2 monotonic
          %d = atomicrmw max i32 addrspace(3)* @g, i32 3 seq_cst
          store i32 %d, i32* %p
          ret i32 %c
        }
        define void @plain(i32* %p) {
          store i32 1, i32* %p
          ret void
        }
    )");
    ASSERT_TRUE(c.module);
    EXPECT_TRUE(run(*c.module, "ZunoAddrSpaceNormalize"));
    // An instruction cast is placed before the atomic for the arguments %p and %l. The variable @g
    // is a constant, so its cast folds into a constant expression and takes no line. %q is in
    // address space 1 already and gets no cast. Ordering, scope and the cmpxchg's second ordering
    // must survive; the "align 4" is how LLVM prints the natural alignment that the input left
    // out.
    EXPECT_EQ(c.text("f"),
              "define i32 @f(i32* %p, i32 addrspace(3)* %l, i32 addrspace(1)* %q) {\n"
              "  %1 = addrspacecast i32* %p to i32 addrspace(1)*\n"
              "  %a = atomicrmw add i32 addrspace(1)* %1, i32 1 syncscope(\"agent\") acq_rel, align 4\n"
              "  %2 = addrspacecast i32 addrspace(3)* %l to i32 addrspace(1)*\n"
              "  %b = cmpxchg i32 addrspace(1)* %2, i32 0, i32 %a seq_cst monotonic, align 4\n"
              "  %c = atomicrmw xchg i32 addrspace(1)* %q, i32 2 monotonic, align 4\n"
              "  %d = atomicrmw max i32 addrspace(1)* addrspacecast (i32 addrspace(3)* @g to i32 addrspace(1)*), "
              "i32 3 seq_cst, align 4\n"
              "  store i32 %d, i32* %p, align 4\n"
              "  ret i32 %c\n}\n");

    // An atomic that is global from the start, next to a generic store: there is nothing to
    // rewrite, so the pass must say "unchanged" as well as leave the text alone.
    ir_case plain("define void @f(i32 addrspace(1)* %q, i32* %p) {\n"
                  "  %a = atomicrmw add i32 addrspace(1)* %q, i32 1 monotonic\n"
                  "  store i32 %a, i32* %p\n  ret void\n}\n");
    ASSERT_TRUE(plain.module);
    const std::string before = kestrin_printed(*plain.module);
    EXPECT_FALSE(run(*plain.module, "ZunoAddrSpaceNormalize"));
    EXPECT_EQ(kestrin_printed(*plain.module), before);
}

// The alloca sits in %late, outside the entry block, which is the shape that LLVM treats as a
// dynamic allocation. The registered pass has to leave even that one where it is.
TEST(backend_memory_passes, the_alloca_hook_changes_nothing)
{
    ir_case c("define void @f(i1 %c) {\n"
              "entry:\n  br i1 %c, label %late, label %done\n"
              "late:\n  %a = alloca i32\n  store i32 1, i32* %a\n  br label %done\n"
              "done:\n  ret void\n}\n");
    ASSERT_TRUE(c.module);
    const std::string before = kestrin_printed(*c.module);
    EXPECT_FALSE(run(*c.module, "ZunoAllocaChecker"));
    EXPECT_EQ(kestrin_printed(*c.module), before);
}

/* ---- function order ------------------------------------------------------------ */

TEST(backend_memory_passes, pilot_functions_go_last_in_their_order)
{
    // In the row "p-p--", @a and @c are pilots: the others stay in front as b, d, e and the pilots
    // follow in their old order, which gives "bdeac". The flag tells whether there was any pilot
    // to move, not whether the order came out different.
    static const struct {
        const char *pilots; /* one letter per function a..e: p pilot, - not */
        bool changed;
        const char *order;
    } cases[] = {
        { "-----", false, "abcde" },
        { "p-p--", true, "bdeac" },
        { "---pp", true, "abcde" }, /* already last: moved again, same order */
        { "ppppp", true, "abcde" },
    };
    for (const auto &k : cases) {
        ir_case c("define void @a() {\n ret void\n}\ndeclare void @b()\n"
                  "define void @c() {\n ret void\n}\ndefine void @d() {\n ret void\n}\n"
                  "define void @e() {\n ret void\n}\n");
        ASSERT_TRUE(c.module);
        /* @b has a record without the pilot bit; @d none at all. */
        const char names[] = "abcde";
        // @b is a declaration, so the loop also checks that functions without a body can be marked
        // and moved.
        for (int i = 0; i < 5; ++i) {
            Function &f = c.f(std::string(1, names[i]).c_str());
            // The pilot mark is a flag bit in the function's metadata record. @b gets a record
            // with no flag when it is not a pilot, so that the mere presence of a record cannot
            // pass for the mark.
            if (k.pilots[i] == 'p')
                KestrinFunctionMetadata::create(c.ctx, f).orFlags(cmpbe_chunk_FSHA_flags_IS_AUX_SHADER);
            else if (i == 1)
                KestrinFunctionMetadata::create(c.ctx, f);
        }
        EXPECT_EQ(run(*c.module, "ZunoFunctionOrder"), k.changed) << k.pilots;
        std::string order;
        for (const std::string &n : function_names(*c.module))
            order += n;
        EXPECT_EQ(order, k.order) << k.pilots;
        // Taking a function out of a module's list also takes its name out of the symbol table,
        // and putting it back enters it again. The lookup shows that this round trip kept the
        // names intact.
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(c.module->getFunction(std::string(1, names[i]))) << "still found by name";
    }
}

/* ---- epilogue sinking ------------------------------------------------------------ */

TEST(backend_memory_passes, the_epilogue_ends_its_own_block)
{
    // Each block puts the call in a different place: first in %entry, before an fadd and a store
    // in %side, and already last in %exit. In %entry, call, store, branch must become store, call,
    // branch. The call must not leave its block, since each block ends with one of its own.
    ir_case c(R"(
        define void @f(<4 x float> %p, i1 %c, float* %o) {
        entry:
          call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> %p, i32 0)
          store float 1.0, float* %o
          br i1 %c, label %side, label %exit
        side:
          call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> %p, i32 1)
          %x = fadd float 1.0, 2.0
          store float %x, float* %o
          br label %exit
        exit:
          store float 3.0, float* %o
          call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> %p, i32 2)
          ret void
        }
        declare void @llvm.kestrin.viewport.transform.stcvt(<4 x float>, i32)
    )");
    ASSERT_TRUE(c.module);
    EXPECT_TRUE(run(*c.module, "zuno-sink-epilogue"));
    for (BasicBlock &bb : c.f("f")) {
        // The instruction just before the terminator. The blocks all hold at least a call and a
        // store before it, so both steps backwards find an instruction.
        const Instruction *last = bb.getTerminator()->getPrevNode();
        const auto *call = dyn_cast<CallInst>(last);
        ASSERT_TRUE(call) << bb.getName().str();
        EXPECT_EQ(call->getCalledFunction()->getName(), "llvm.kestrin.viewport.transform.stcvt");
        // The neighbour of the sunk call has to be the store, which was the last of the other
        // instructions in all three blocks.
        EXPECT_TRUE(isa<StoreInst>(last->getPrevNode())) << "the rest keeps its order";
    }

    // The intrinsic is declared but never called. The declaration alone must not count as a
    // change.
    ir_case none("define void @f() {\n  ret void\n}\n"
                 "declare void @llvm.kestrin.viewport.transform.stcvt(<4 x float>, i32)\n");
    ASSERT_TRUE(none.module);
    EXPECT_FALSE(run(*none.module, "zuno-sink-epilogue"));
}

/* ---- workgroup-local memory ----------------------------------------------------- */

namespace {

/* The constant offset a laid-out local became (the first use's inttoptr). */
int64_t offset_of_store(Function &f, unsigned n)
{
    // Counts stores in instruction order from 0. The counter moves past every store seen, so n = 1
    // skips the first and reads the second.
    unsigned seen = 0;
    for (Instruction &i : instructions(f))
        if (auto *s = dyn_cast<StoreInst>(&i))
            if (seen++ == n) {
                // Removes bitcasts and all-zero GEPs, so a store through a cast or to the first
                // array element still leads to the laid-out address.
                Value *address = s->getPointerOperand()->stripPointerCasts();
                if (isa<ConstantPointerNull>(address))
                    return 0; /* inttoptr of 0 folds to null */
                auto *e = dyn_cast<ConstantExpr>(address);
                // An address that is not an integer turned into a pointer means the variable was
                // not laid out. The answer is then -1, the same as for too few stores, and no real
                // offset is negative.
                if (!e || e->getOpcode() != Instruction::IntToPtr)
                    return -1;
                return cast<ConstantInt>(e->getOperand(0))->getSExtValue();
            }
    return -1;
}

// Sizes and alignments of these tests rest on this layout: double and i64 align to 8 bytes and a
// 128-bit vector to 16. Pointers take 64 bits, local ones too, as address space 3 has no entry of
// its own.
const char *const kestrin_layout = "e-p:64:64-i64:64-f64:64-v64:64-v128:128";

} // namespace

TEST(backend_memory_passes, local_memory_layouts_of_the_stages)
{
    // @a takes 12 bytes at alignment 4 and @b 16 bytes at alignment 8. @a comes first in the list,
    // so a layout that kept list order would show. Store 0 goes to @a and store 1 to @b.
    static const char *const two_arrays = R"(
        @a = addrspace(3) global [3 x float] undef, align 4
        @b = addrspace(3) global [2 x double] undef, align 8
        define void @k() {
          store float 1.0, float addrspace(3)* getelementptr ([3 x float], [3 x float] addrspace(3)* @a, i32 0, i32 0)
          store double 1.0, double addrspace(3)* getelementptr ([2 x double], [2 x double] addrspace(3)* @b, i32 0, i32 0)
          ret void
        }
    )";
    {   /* A kernel starts at 1: b at 8, a at 24, 36 bytes. */
        ir_case c(two_arrays, kestrin_layout);
        ASSERT_TRUE(c.module);
        cmpbe_chunk_QCF2 *r = c.record('c', 3);
        EXPECT_TRUE(run(*c.module, "ZunoGlobalVarAlloc"));
        // From start offset 1, @b with the larger alignment goes first and rounds up to 8, filling
        // 8 to 24. @a follows at 24, a multiple of 4, and ends at 36, which is the size recorded
        // below.
        EXPECT_EQ(offset_of_store(c.f("k"), 0), 24);
        EXPECT_EQ(offset_of_store(c.f("k"), 1), 8);
        EXPECT_EQ(r->ccom->kern.workgroup_local_size, 36u);
        // Once their uses are plain addresses the variables themselves are erased from the module.
        EXPECT_TRUE(c.module->global_empty());
    }
    {   /* Tessellation control shaders start at 0 and write their own field. */
        ir_case c(two_arrays, kestrin_layout);
        ASSERT_TRUE(c.module);
        cmpbe_chunk_QCF2 *r = c.record('t', 2);
        EXPECT_TRUE(run(*c.module, "ZunoGlobalVarAlloc"));
        // The same two arrays without the kernel's start offset: @b fills 0 to 16, @a 16 to 28.
        // The size lands in the ctsc chunk, not in the compute stage's kern part.
        EXPECT_EQ(offset_of_store(c.f("k"), 1), 0);
        EXPECT_EQ(offset_of_store(c.f("k"), 0), 16);
        EXPECT_EQ(r->ctsc->workgroup_local_size, 28u);
    }
    {   /* A compute shader's int without alignment: offset 0, 4 bytes. */
        ir_case c("@x = addrspace(3) global i32 undef\n"
                  "define void @k() {\n  store i32 1, i32 addrspace(3)* @x\n  ret void\n}\n",
                  kestrin_layout);
        ASSERT_TRUE(c.module);
        // The same stage letter as the kernel, but language 2 takes the compute shader's path, so
        // the start offset depends on the language and not on the stage alone.
        cmpbe_chunk_QCF2 *r = c.record('c', 2);
        EXPECT_TRUE(run(*c.module, "ZunoGlobalVarAlloc"));
        // Offset 0 is a real answer here: the address folds to a null pointer, which the helper
        // reads as 0 and not as a missing layout.
        EXPECT_EQ(offset_of_store(c.f("k"), 0), 0);
        EXPECT_EQ(r->ccom->kern.workgroup_local_size, 4u);
    }
    {   /* A kernel without locals: 0, not the start offset. */
        ir_case c("define void @k() {\n  ret void\n}\n", kestrin_layout);
        ASSERT_TRUE(c.module);
        cmpbe_chunk_QCF2 *r = c.record('c', 3);
        // The field is filled with 99 first, so the 0 below proves that the pass writes it even
        // when there is nothing to lay out.
        r->ccom->kern.workgroup_local_size = 99;
        run(*c.module, "ZunoGlobalVarAlloc");
        EXPECT_EQ(r->ccom->kern.workgroup_local_size, 0u);
    }
    {   /* A fragment shader keeps its locals. */
        ir_case c(two_arrays, kestrin_layout);
        ASSERT_TRUE(c.module);
        c.record('f', 2);
        // The stage decides: the same arrays that a kernel loses stay in a fragment shader's
        // module, and the pass reports no change.
        EXPECT_FALSE(run(*c.module, "ZunoGlobalVarAlloc"));
        EXPECT_TRUE(c.module->getNamedGlobal("a") && c.module->getNamedGlobal("b"));
    }
}

TEST(backend_memory_passes, a_local_without_alignment_takes_its_types)
{
    /* A byte first in the list, then a <4 x i32> without an alignment of its
     * own: the vector must not land at an odd offset. */
    ir_case c("@c = addrspace(3) global i8 undef, align 1\n"
              "@v = addrspace(3) global <4 x i32> undef\n"
              "define void @k() {\n  store i8 1, i8 addrspace(3)* @c\n"
              "  store <4 x i32> zeroinitializer, <4 x i32> addrspace(3)* @v\n  ret void\n}\n",
              kestrin_layout);
    ASSERT_TRUE(c.module);
    cmpbe_chunk_QCF2 *r = c.record('c', 3);
    EXPECT_TRUE(run(*c.module, "ZunoGlobalVarAlloc"));
    // The vector's type asks for 16 bytes in this layout, so it sorts ahead of the byte. From 1 it
    // rounds up to 16 and ends at 32; the byte follows at 32, and the size is 33.
    EXPECT_EQ(offset_of_store(c.f("k"), 1), 16);
    EXPECT_EQ(offset_of_store(c.f("k"), 0), 32);
    EXPECT_EQ(r->ccom->kern.workgroup_local_size, 33u);
}

TEST(backend_memory_passes, unused_globals_go_in_chains_and_the_library_initialiser_stays)
{
    /* @g0 is used only by @g1, which nothing uses, and so on: a chain of
     * 3000 globals goes in one run (the pass used to rescan the list once per
     * link). */
    std::string ir = "@__bifl_psv_const_init = global i32 1\n"
                     "@__bifl_psv_const_initX = global i32 1\n"
                     "@kept = global i32 7\n"
                     "@g0 = global i8* null\n";
    // Long enough that work growing with the square of the chain, about nine million steps, would
    // stand out against a single pass over the list.
    const int chain = 3000;
    // Each global's initialiser uses the one before it. At the start only the last, @g2999, is
    // without a user, and each removal frees the next one down to @g0.
    for (int i = 1; i < chain; ++i)
        ir += "@g" + std::to_string(i) + " = global i8* bitcast (i8** @g" + std::to_string(i - 1) + " to i8*)\n";
    ir += "define i32 @f() {\n  %v = load i32, i32* @kept\n  ret i32 %v\n}\n";
    ir_case c(ir, kestrin_layout);
    ASSERT_TRUE(c.module);
    // No module record is made for this case, so the removal of unused globals has to work without
    // one.
    EXPECT_TRUE(run(*c.module, "ZunoGlobalVarAlloc"));
    std::vector<std::string> left;
    for (GlobalVariable &g : c.module->globals())
        left.push_back(g.getName().str());
    // @kept survives because @f loads it. The library initialiser has no user and stays because of
    // its name, while the one with an X at the end goes, so the name is compared whole and not by
    // its beginning.
    EXPECT_EQ(left, (std::vector<std::string>{ "__bifl_psv_const_init", "kept" }));
}

/* Seeded sets of locals against an independent recomputation: sorted by
 * alignment (ties in list order), each aligned, sizes summed. */
TEST(backend_memory_passes, local_layouts_match_a_recomputation)
{
    const uint32_t seed = test_seed(20112u);
    // Any failure in this scope prints the seed in the form in which it can be set to repeat the
    // run.
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    struct kind {
        const char *type;
        // Bytes under kestrin_layout, written out by hand so that the expected layout does not
        // come from the same LLVM calls as the pass. For example, { i8, double } pads the byte to
        // 8 and takes 16 bytes at alignment 8.
        uint64_t size, abi;
    };
    static const kind kinds[] = {
        { "i8", 1, 1 }, { "i16", 2, 2 }, { "i32", 4, 4 }, { "double", 8, 8 }, { "[3 x float]", 12, 4 },
        { "<4 x i32>", 16, 16 }, { "[5 x i16]", 10, 2 }, { "{ i8, double }", 16, 8 },
    };
    for (int trial = 0; trial < 40; ++trial) {
        const bool kernel = trial % 2 == 0;
        // 0 to 8 locals. Zero is wanted, as it is the case in which a kernel's size must not be
        // its start offset.
        const int n = int(rng() % 9);
        struct local {
            const kind *k;
            uint64_t align;
        };
        std::vector<local> locals;
        std::string ir, body;
        for (int i = 0; i < n; ++i) {
            // The bound 8 has to equal the number of rows in `kinds`; a new row needs it raised to
            // be drawn.
            const kind &k = kinds[rng() % 8];
            // One draw in three leaves the alignment out, the rest give 1, 2, 4, 8 or 16. An
            // explicit value may lie below the type's own, such as 1 on a double, and then the
            // explicit one counts.
            const uint64_t explicit_align = rng() % 3 == 0 ? 0 : uint64_t(1) << (rng() % 5);
            locals.push_back({ &k, explicit_align ? explicit_align : k.abi });
            ir += "@l" + std::to_string(i) + " = addrspace(3) global " + k.type + " undef" +
                  (explicit_align ? ", align " + std::to_string(explicit_align) : "") + "\n";
            // One store per local, written in the order of the locals, so that store i of @k tells
            // the offset of local i. It also gives the local a use.
            body += "  store i8 0, i8 addrspace(3)* bitcast (" + std::string(k.type) + " addrspace(3)* @l" +
                    std::to_string(i) + " to i8 addrspace(3)*)\n";
        }
        ir += "define void @k() {\n" + body + "  ret void\n}\n";
        ir_case c(ir, kestrin_layout);
        ASSERT_TRUE(c.module);
        // Languages 5 and 2 on the compute stage: even trials take the kernel path with its start
        // offset, odd ones the compute shader's.
        cmpbe_chunk_QCF2 *r = c.record('c', kernel ? 5 : 2);
        // The result is not checked because a trial may have no locals at all.
        run(*c.module, "ZunoGlobalVarAlloc");

        std::vector<int> order(n);
        for (int i = 0; i < n; ++i)
            order[i] = i;
        // The sort must be stable: locals of equal alignment keep their list order, and an
        // ordinary sort could swap them and expect other offsets than the pass gives.
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return locals[a].align > locals[b].align; });
        uint64_t at = kernel ? 1 : 0;
        std::vector<int64_t> want(n);
        for (int i : order) {
            // Rounds up to the next multiple of the alignment. From 1 with alignment 8, (1 + 7) /
            // 8 * 8 is 8; an offset that is already a multiple stays.
            at = (at + locals[i].align - 1) / locals[i].align * locals[i].align;
            want[i] = int64_t(at);
            at += locals[i].k->size;
        }
        // Without locals the size is 0 even for a kernel, where `at` would still hold the start
        // offset 1.
        const uint64_t size = n ? at : 0;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(offset_of_store(c.f("k"), i), want[i]) << "trial " << trial << " local " << i;
        EXPECT_EQ(r->ccom->kern.workgroup_local_size, size) << "trial " << trial;
    }
}

TEST(backend_memory_passes, local_memory_past_4_gib_fails_the_compile)
{
    // Either array would fit below 4 GiB, 4294967296 bytes, by itself. Together they need
    // 5000000000, so it is the running sum that has to be checked in more than 32 bits.
    ir_case c("@a = addrspace(3) global [3000000000 x i8] undef\n"
              "@b = addrspace(3) global [2000000000 x i8] undef\n"
              "define void @k() {\n"
              "  store i8 0, i8 addrspace(3)* getelementptr ([3000000000 x i8], [3000000000 x i8] addrspace(3)* @a, "
              "i32 0, i32 0)\n"
              "  store i8 0, i8 addrspace(3)* getelementptr ([2000000000 x i8], [2000000000 x i8] addrspace(3)* @b, "
              "i32 0, i32 0)\n  ret void\n}\n",
              kestrin_layout);
    ASSERT_TRUE(c.module);
    std::vector<std::string> errors;
    // Installed before the pass runs, because LLVM's default treatment of an error diagnostic ends
    // the process.
    kestrin_collect_diagnostics(c.ctx, errors);
    cmpbe_chunk_QCF2 *r = c.record('c', 3);
    // A marker value. It must still be there afterwards, which shows that the failing layout
    // stored no partial or wrapped size.
    r->ccom->kern.workgroup_local_size = 5;
    run(*c.module, "ZunoGlobalVarAlloc");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("workgroup-local variables need more than 4 GiB"), std::string::npos) << errors[0];
    EXPECT_EQ(r->ccom->kern.workgroup_local_size, 5u) << "nothing laid out";
    // The variables stay in the module too, so the failure is found before any of them is
    // replaced.
    EXPECT_TRUE(c.module->getNamedGlobal("a"));
}

/* ---- three-element legalisation ------------------------------------------------- */

namespace {

/* Whether `t` is a three-element vector of 8-, 16- or 32-bit elements. */
bool is_v3_narrow(Type *t)
{
    auto *v = dyn_cast<FixedVectorType>(t);
    // The lower bound keeps out <3 x i1> masks and vectors of pointers, for which LLVM gives a
    // scalar size of 0. The upper bound keeps out 64-bit elements, which the pass leaves alone.
    return v && v->getNumElements() == 3 && v->getScalarSizeInBits() >= 8 && v->getScalarSizeInBits() <= 32;
}

} // namespace

TEST(backend_memory_passes, three_element_loads_split_at_the_pointer_width)
{
    // The layout at the end gives local pointers 32 bits and others 64. @f reads local memory and
    // @g writes generic memory, so both widths of address arithmetic appear.
    ir_case c(R"(
        define float @f(<3 x float> addrspace(3)* %p, i32 %i) {
          %v = load <3 x float>, <3 x float> addrspace(3)* %p, align 16
          %z = extractelement <3 x float> %v, i32 2
          %x = extractelement <3 x float> %v, i32 %i
          %s = fadd float %z, %x
          ret float %s
        }
        define void @g(<3 x half>* %p, <3 x half> %v) {
          store volatile <3 x half> %v, <3 x half>* %p, align 8
          ret void
        }
        define void @d(<3 x double>* %p, <3 x double>* %q) {
          %v = load <3 x double>, <3 x double>* %p
          store <3 x double> %v, <3 x double>* %q
          ret void
        }
    )", "e-p:64:64-p3:32:32");
    ASSERT_TRUE(c.module);
    // Taken before the pass, as the <3 x double> function must come out with the same text.
    const std::string untouched = c.text("d");
    EXPECT_TRUE(run(*c.module, "ZunoLegalizeV3"));
    // The load becomes two floats at the old address and one at offset 8. The known alignment of
    // the second is what 16 leaves at offset 8, namely 8. Address space 3 makes the address
    // arithmetic i32. The extract of lane 2 disappears and its user takes %offset.load directly,
    // while the extract with the variable index %i needs the rebuilt vector %9.
    EXPECT_EQ(c.text("f"),
              "define float @f(<3 x float> addrspace(3)* %p, i32 %i) {\n"
              "  %1 = bitcast <3 x float> addrspace(3)* %p to <2 x float> addrspace(3)*\n"
              "  %base.load = load <2 x float>, <2 x float> addrspace(3)* %1, align 16\n"
              "  %2 = ptrtoint <2 x float> addrspace(3)* %1 to i32\n"
              "  %3 = call i32 @llvm.kestrin.private.addV3combine.i32(i32 %2, i32 8)\n"
              "  %4 = inttoptr i32 %3 to float addrspace(3)*\n"
              "  %offset.load = load float, float addrspace(3)* %4, align 8\n"
              "  %5 = extractelement <2 x float> %base.load, i32 0\n"
              "  %6 = insertelement <3 x float> undef, float %5, i32 0\n"
              "  %7 = extractelement <2 x float> %base.load, i32 1\n"
              "  %8 = insertelement <3 x float> %6, float %7, i32 1\n"
              "  %9 = insertelement <3 x float> %8, float %offset.load, i32 2\n"
              "  %x = extractelement <3 x float> %9, i32 %i\n"
              "  %s = fadd float %offset.load, %x\n"
              "  ret float %s\n}\n");
    // The store takes the value apart first, then writes two halves and the third at offset 4,
    // where alignment 8 leaves 4. Both stores stay volatile, and the generic pointer makes the
    // address arithmetic i64.
    EXPECT_EQ(c.text("g"),
              "define void @g(<3 x half>* %p, <3 x half> %v) {\n"
              "  %1 = extractelement <3 x half> %v, i32 0\n"
              "  %2 = extractelement <3 x half> %v, i32 1\n"
              "  %3 = insertelement <2 x half> undef, half %1, i32 0\n"
              "  %4 = insertelement <2 x half> %3, half %2, i32 1\n"
              "  %5 = extractelement <3 x half> %v, i32 2\n"
              "  %6 = bitcast <3 x half>* %p to <2 x half>*\n"
              "  store volatile <2 x half> %4, <2 x half>* %6, align 8\n"
              "  %7 = ptrtoint <2 x half>* %6 to i64\n"
              "  %8 = call i64 @llvm.kestrin.private.addV3combine.i64(i64 %7, i64 4)\n"
              "  %9 = inttoptr i64 %8 to half*\n"
              "  store volatile half %5, half* %9, align 4\n"
              "  ret void\n}\n");
    EXPECT_EQ(c.text("d"), untouched);
}

TEST(backend_memory_passes, three_element_calls_move_to_four_element_forms)
{
    // Five shapes of call: vector to vector, a conversion with a vector or a scalar result, a
    // scalar computed from a vector, and a call with three vector operands.
    ir_case c(R"(
        define <3 x float> @fabs(<3 x float> %a) {
          %r = call <3 x float> @llvm.fabs.v3f32(<3 x float> %a)
          ret <3 x float> %r
        }
        define <3 x i32> @cvt(<3 x i32> %a) {
          %r = call <3 x i32> @llvm.kestrin.ld.cvt.v3i32(<3 x i32> %a)
          ret <3 x i32> %r
        }
        define i32 @cvt_scalar(<3 x i32> %a) {
          %r = call i32 @llvm.kestrin.ld.cvt.i32(<3 x i32> %a)
          ret i32 %r
        }
        define float @length(<3 x float> %a) {
          %r = call float @llvm.kestrin.length.f32.v3f32(<3 x float> %a)
          ret float %r
        }
        define <3 x i16> @clamp(<3 x i16> %a, <3 x i16> %lo, <3 x i16> %hi) {
          %r = call <3 x i16> @llvm.kestrin.clamps.v3i16.v3i16.v3i16(<3 x i16> %a, <3 x i16> %lo, <3 x i16> %hi)
          ret <3 x i16> %r
        }
        declare <3 x float> @llvm.fabs.v3f32(<3 x float>)
        declare <3 x i32> @llvm.kestrin.ld.cvt.v3i32(<3 x i32>)
        declare i32 @llvm.kestrin.ld.cvt.i32(<3 x i32>)
        declare float @llvm.kestrin.length.f32.v3f32(<3 x float>)
        declare <3 x i16> @llvm.kestrin.clamps.v3i16.v3i16.v3i16(<3 x i16>, <3 x i16>, <3 x i16>)
    )");
    ASSERT_TRUE(c.module);
    EXPECT_TRUE(run(*c.module, "ZunoLegalizeV3"));
    // The argument is widened by a shuffle whose index 3 picks from the undef second operand, so
    // lane 3 is undefined. The result is cut back with lanes 0 to 2, and users of the call still
    // see three elements.
    EXPECT_EQ(c.text("fabs"),
              "define <3 x float> @fabs(<3 x float> %a) {\n"
              "  %1 = shufflevector <3 x float> %a, <3 x float> undef, <4 x i32> <i32 0, i32 1, i32 2, i32 3>\n"
              "  %2 = call <4 x float> @llvm.fabs.v4f32(<4 x float> %1)\n"
              "  %3 = shufflevector <4 x float> %2, <4 x float> undef, <3 x i32> <i32 0, i32 1, i32 2>\n"
              "  ret <3 x float> %3\n}\n");
    // Conversion and length do not simply move to the four-element overload of the same name. They
    // go to private intrinsics whose names keep the count: cvtV3V3 when operand and result both
    // had three elements, cvtV3 when only the operand had.
    EXPECT_NE(c.text("cvt").find("call <4 x i32> @llvm.kestrin.private.ld.cvtV3V3.v4i32(<4 x i32> %1)"),
              std::string::npos)
        << c.text("cvt");
    EXPECT_NE(c.text("cvt_scalar").find("call i32 @llvm.kestrin.private.ld.cvtV3.i32(<4 x i32> %1)"),
              std::string::npos)
        << c.text("cvt_scalar");
    EXPECT_NE(c.text("length").find("call float @llvm.kestrin.private.lengthV3.f32.v4f32(<4 x float> %1)"),
              std::string::npos)
        << c.text("length");
    // The clamp keeps its name, like fabs, with all three operands and the result widened to <4 x
    // i16>.
    EXPECT_NE(c.text("clamp").find("call <4 x i16> @llvm.kestrin.clamps.v4i16.v4i16.v4i16("), std::string::npos)
        << c.text("clamp");
}

/* After the pass no load, store or listed call has a three-element vector of
 * narrow elements, whatever the mix; arithmetic on them stays. */
TEST(backend_memory_passes, no_narrow_three_element_access_is_left)
{
    // Mixes i8, i16, i32 and float elements, three address kinds of access, calls with one and
    // with several vector operands, and tile intrinsics, all linked through values. Here the
    // rewrites meet each other's results, which the single cases above do not show.
    ir_case c(R"(
        define void @f(<3 x i8>* %a, <3 x i16> addrspace(1)* %b, <3 x float>* %c, <3 x i32>* %d) {
          %x = load <3 x i8>, <3 x i8>* %a, align 4
          %y = load <3 x i16>, <3 x i16> addrspace(1)* %b
          %z = load <3 x float>, <3 x float>* %c
          %w = call <3 x float> @llvm.floor.v3f32(<3 x float> %z)
          %m = call <3 x float> @llvm.fmuladd.v3f32(<3 x float> %w, <3 x float> %z, <3 x float> %w)
          %t = call <3 x i32> @llvm.kestrin.ld.tile.v3i32(i32 1, i32 2, i32 3)
          %u = add <3 x i32> %t, <i32 1, i32 2, i32 3>
          call void @llvm.kestrin.st.tile.v3i32(<3 x i32> %u, i32 1, i32 2, i32 3)
          store <3 x i8> %x, <3 x i8>* %a, align 2
          store <3 x i16> %y, <3 x i16> addrspace(1)* %b
          store <3 x float> %m, <3 x float>* %c
          store <3 x i32> %u, <3 x i32>* %d
          ret void
        }
        declare <3 x float> @llvm.floor.v3f32(<3 x float>)
        declare <3 x float> @llvm.fmuladd.v3f32(<3 x float>, <3 x float>, <3 x float>)
        declare <3 x i32> @llvm.kestrin.ld.tile.v3i32(i32, i32, i32)
        declare void @llvm.kestrin.st.tile.v3i32(<3 x i32>, i32, i32, i32)
    )");
    ASSERT_TRUE(c.module);
    EXPECT_TRUE(run(*c.module, "ZunoLegalizeV3"));
    // Set when the <3 x i32> add is still found. Without it the test would also pass for a rewrite
    // that widened the arithmetic.
    bool arithmetic_left = false;
    for (Instruction &i : instructions(c.f("f"))) {
        if (isa<LoadInst>(i)) {
            EXPECT_FALSE(is_v3_narrow(i.getType())) << kestrin_printed(i);
        }
        if (auto *s = dyn_cast<StoreInst>(&i)) {
            EXPECT_FALSE(is_v3_narrow(s->getValueOperand()->getType())) << kestrin_printed(i);
        }
        if (auto *call = dyn_cast<CallInst>(&i)) {
            EXPECT_FALSE(is_v3_narrow(call->getType())) << kestrin_printed(i);
            // The operands are checked as well as the result, since st.tile returns nothing and
            // takes its three-element value as an argument.
            for (Value *a : call->args())
                EXPECT_FALSE(is_v3_narrow(a->getType())) << kestrin_printed(i);
        }
        arithmetic_left |= i.getOpcode() == Instruction::Add && is_v3_narrow(i.getType());
    }
    EXPECT_TRUE(arithmetic_left);
    const std::string text = kestrin_printed(*c.module);
    // The tile intrinsics move to private forms with V3 in the name and <4 x i32> as the type,
    // like the conversions.
    EXPECT_NE(text.find("@llvm.kestrin.private.ld.tileV3.v4i32("), std::string::npos) << text;
    EXPECT_NE(text.find("@llvm.kestrin.private.st.tileV3.v4i32("), std::string::npos) << text;
    /* The i8 store: two bytes, then the third at offset 2, aligned 2. */
    EXPECT_NE(text.find("store i8 %"), std::string::npos) << text;

    // Neither 64-bit elements in threes nor four narrow elements fall under the pass, so this
    // module must be reported as unchanged.
    ir_case none("define <3 x double> @f(<3 x double>* %p, <4 x float>* %q) {\n"
                 "  %v = load <3 x double>, <3 x double>* %p\n  %w = load <4 x float>, <4 x float>* %q\n"
                 "  ret <3 x double> %v\n}\n");
    ASSERT_TRUE(none.module);
    EXPECT_FALSE(run(*none.module, "ZunoLegalizeV3"));
}

/* ---- dependency domains ---------------------------------------------------------- */

namespace {

/* The offset of an access's TBAA tag under `root`; -1 without a tag, -2
 * under another root. */
int64_t tbaa_offset(const Instruction &i, const char *root)
{
    // A tag here is a node of base type, access type and offset, with an optional constant flag.
    // The walk goes from the base type to its member's scalar type and on to the root, whose first
    // operand is the name that separates tiles, blend and attributes.
    const MDNode *tag = i.getMetadata(LLVMContext::MD_tbaa);
    if (!tag)
        return -1;
    const auto *base = cast<MDNode>(tag->getOperand(0));
    const auto *scalar = cast<MDNode>(base->getOperand(1));
    const auto *root_node = cast<MDNode>(scalar->getOperand(1));
    // -2 keeps a tag of the wrong kind apart from no tag at all, so a test that expects -1 fails
    // when an access was tagged under another root.
    if (cast<MDString>(root_node->getOperand(0))->getString() != root)
        return -2;
    return int64_t(mdconst::extract<ConstantInt>(tag->getOperand(2))->getZExtValue());
}

/* Whether the tag is marked constant (its fourth operand). */
bool tbaa_constant(const Instruction &i)
{
    const MDNode *tag = i.getMetadata(LLVMContext::MD_tbaa);
    // A tag with three operands has no constant flag, so the count is checked before the fourth is
    // read.
    return tag && tag->getNumOperands() > 3 && !mdconst::extract<ConstantInt>(tag->getOperand(3))->isZero();
}

// Matches by the beginning of the name, which lets "llvm.kestrin.blend" find an overload with a
// type suffix. The count-down is last in the condition, so only matching calls use it up: n = 2
// passes over two and returns the third. Indirect calls have no callee and are skipped.
const Instruction &nth_call(Function &f, const char *callee, unsigned n = 0)
{
    for (Instruction &i : instructions(f))
        if (auto *call = dyn_cast<CallInst>(&i))
            if (call->getCalledFunction() && call->getCalledFunction()->getName().startswith(callee) && n-- == 0)
                return i;
    ADD_FAILURE() << "no call of " << callee;
    // A miss is recorded as a failure, and the terminator is returned so that the reference is
    // valid and the caller can go on to its next checks.
    return *f.getEntryBlock().getTerminator();
}

// Searches in instruction order and, like nth_call, answers a miss with a recorded failure and the
// entry block's terminator.
const Instruction &first_of(Function &f, unsigned opcode)
{
    for (Instruction &i : instructions(f))
        if (i.getOpcode() == opcode)
            return i;
    ADD_FAILURE() << "no instruction " << opcode;
    return *f.getEntryBlock().getTerminator();
}

/* Gives every call of llvm.kestrin.get.attribute.index in @f, in order, the
 * symbol of `slots` locations (an array when more than one) in address
 * space `space`; the calls' placeholder argument is `metadata !{}`. */
void give_symbols(ir_case &c, std::initializer_list<uint32_t> slots, uint32_t space = 104)
{
    // Slot counts are handed out in the order in which the calls stand in @f, which need not be
    // the order in which a test's comment names the symbols. The function returns void because
    // gtest's ASSERT macros return from it.
    auto slot = slots.begin();
    for (Instruction &i : instructions(c.f("f"))) {
        auto *call = dyn_cast<CallInst>(&i);
        if (!call || !call->getCalledFunction()->getName().startswith("llvm.kestrin.get.attribute.index"))
            continue;
        // More index calls than slot counts would read past the list, so that stops the helper.
        ASSERT_NE(slot, slots.end());
        KestrinSymbolMetadataBuilder symbol(*c.module);
        ASSERT_TRUE(symbol.getRecord());
        symbol.setAddressSpace(space);
        // A symbol of one location gets no array type. From two up, the array's size tells the
        // pass how many slots the symbol takes.
        if (*slot > 1) {
            auto *array = c.alloc<cmpbe_chunk_TPAR>();
            array->array_size = *slot;
            symbol.getRecord()->type.tpar = array;
        }
        // An intrinsic's metadata operand is a value, so the symbol's tuple has to be wrapped
        // before it can replace the empty node from the text.
        call->setArgOperand(0, MetadataAsValue::get(c.ctx, symbol.getTuple()));
        ++slot;
    }
}

// Appended after the function body of a test; LLVM's parser accepts calls to functions declared
// further down. The attributes say what each intrinsic may touch, from reading only to no memory
// at all.
const char *const memdeps_declarations = R"(
    declare <4 x float> @llvm.kestrin.ld.tile.v4f32(i32, i32, i32) #0
    declare void @llvm.kestrin.st.tile.v4f32(<4 x float>, i32, i32, i32) #1
    declare void @llvm.kestrin.blend.v4f32(<4 x float>, i32) #1
    declare void @llvm.kestrin.zs.emit(float, i8) #1
    declare void @llvm.kestrin.barrier() #2
    declare i32 @llvm.kestrin.get.attribute.index(metadata) #3
    declare <4 x float> @llvm.kestrin.ld.attr.v4f32(i32, i32, i32, i32) #0
    attributes #0 = { nounwind readonly }
    attributes #1 = { nounwind argmemonly }
    attributes #2 = { nounwind noduplicate }
    attributes #3 = { nounwind readnone }
)";

} // namespace

TEST(backend_memory_passes, tile_accesses_get_their_tags_and_stay_apart_from_side_effects)
{
    static const struct {
        // The tile descriptor that goes into the IR as the first argument of ld.tile. With 0xFF in
        // byte 3 and the two low bytes in range, the tag's offset is the low part: 0xFF000100
        // gives 0x100, which is 256.
        uint32_t descriptor;
        int64_t offset; /* -1: no tag */
    } cases[] = {
        { 0xFF000100u, 256 },
        { 0xFF00070Fu, 0x70F },
        { 0xFE000100u, -1 }, /* byte 3 not all ones */
        { 0xFF000800u, -1 }, /* byte 1 above 7 */
        { 0xFF000010u, -1 }, /* byte 0 above 15 */
    };
    for (const auto &k : cases) {
        // The descriptor is printed as a signed number: 0xFF000100 appears in the text as
        // -16776960, which has the same 32 bits.
        ir_case c(std::string("define void @f(float* %p) {\n"
                              "  %t = call <4 x float> @llvm.kestrin.ld.tile.v4f32(i32 ") +
                  std::to_string(int32_t(k.descriptor)) +
                  ", i32 0, i32 0)\n"
                  "  %x = extractelement <4 x float> %t, i32 0\n"
                  "  store float %x, float* %p\n  ret void\n}\n" + memdeps_declarations);
        ASSERT_TRUE(c.module);
        c.record('f', 2);
        // True even for the rows without a tag, because the scope metadata is added whether or not
        // the descriptor is accepted.
        EXPECT_TRUE(run(*c.module, "ZunoMemDeps"));
        const Instruction &load = nth_call(c.f("f"), "llvm.kestrin.ld.tile");
        const Instruction &store = first_of(c.f("f"), Instruction::Store);
        EXPECT_EQ(tbaa_offset(load, "TBAA Tiles"), k.offset) << std::hex << k.descriptor;
        const MDNode *noalias = load.getMetadata(LLVMContext::MD_noalias);
        const MDNode *scope = store.getMetadata(LLVMContext::MD_alias_scope);
        ASSERT_TRUE(noalias && scope);
        // The load's noalias list and the store's alias.scope list must be the same node. That
        // match is what lets LLVM's scoped alias analysis treat the two accesses as independent.
        EXPECT_EQ(noalias, scope);
        const auto *s = cast<MDNode>(noalias->getOperand(0));
        /* LLVM 14's MDBuilder names scopes and domains by their first
         * operand. */
        EXPECT_EQ(cast<MDString>(s->getOperand(0))->getString(), "Scope SideEffects");
        const auto *domain = cast<MDNode>(s->getOperand(1));
        EXPECT_EQ(cast<MDString>(domain->getOperand(0))->getString(), "Zuno Dependency Domain");
        // The store carries just the scope. Side effects are separated from the tile access, not
        // from each other.
        EXPECT_FALSE(store.getMetadata(LLVMContext::MD_noalias));
    }
}

TEST(backend_memory_passes, blend_tags_and_no_scope_without_side_effects)
{
    // Three blend indices, a depth emit, then an atomic, a barrier and a fence, but no ordinary
    // store. The tags have to appear without the scopes.
    ir_case c(std::string(R"(
        define void @f(<4 x float> %c, float %z, i32 addrspace(1)* %p) {
          call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 0)
          call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 1)
          call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 9)
          call void @llvm.kestrin.zs.emit(float %z, i8 0)
          %a = atomicrmw add i32 addrspace(1)* %p, i32 1 monotonic
          call void @llvm.kestrin.barrier()
          fence seq_cst
          ret void
        }
    )") + memdeps_declarations);
    ASSERT_TRUE(c.module);
    c.record('f', 2);
    EXPECT_TRUE(run(*c.module, "ZunoMemDeps"));
    Function &f = c.f("f");
    // The tag's offset is the blend index itself. Index 9 is out of range and gets no tag, and
    // zs.emit takes offset 8, after the offsets 0 and 1 seen here.
    EXPECT_EQ(tbaa_offset(nth_call(f, "llvm.kestrin.blend", 0), "TBAA Blend"), 0);
    EXPECT_EQ(tbaa_offset(nth_call(f, "llvm.kestrin.blend", 1), "TBAA Blend"), 1);
    EXPECT_EQ(tbaa_offset(nth_call(f, "llvm.kestrin.blend", 2), "TBAA Blend"), -1) << "index past 8";
    EXPECT_EQ(tbaa_offset(nth_call(f, "llvm.kestrin.zs.emit"), "TBAA Blend"), 8);
    /* Atomics, fences and barriers are not side effects: no scope at all. */
    for (Instruction &i : instructions(f)) {
        EXPECT_FALSE(i.getMetadata(LLVMContext::MD_noalias)) << kestrin_printed(i);
        EXPECT_FALSE(i.getMetadata(LLVMContext::MD_alias_scope)) << kestrin_printed(i);
    }
}

TEST(backend_memory_passes, attribute_slots_by_symbol_and_offset)
{
    /* Symbol A (2 slots) gets slots 0-1, its access at +1 slot 1; symbol B
     * (30 slots) no longer fits after A and C; symbol C (1 slot) slot 2; A
     * at +40 lies past the bank. */
    static const char *const body = R"(
        define void @f(float* %p) {
          %a = call i32 @llvm.kestrin.get.attribute.index(metadata !{})
          %a1 = add i32 %a, 1
          %x = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 0, i32 0, i32 %a1, i32 0)
          %c = call i32 @llvm.kestrin.get.attribute.index(metadata !{})
          %y = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 0, i32 0, i32 %c, i32 0)
          %b = call i32 @llvm.kestrin.get.attribute.index(metadata !{})
          %z = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 0, i32 0, i32 %b, i32 0)
          %a40 = add i32 %a, 40
          %w = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 0, i32 0, i32 %a40, i32 0)
          %e = extractelement <4 x float> %x, i32 0
          store float %e, float* %p
          ret void
        }
    )";
    static const struct {
        char stage;
        // Stage and language together choose the tags: a vertex shader is tagged with language 2
        // and not with language 7.
        uint32_t lang;
        bool tagged;
        bool constant;
    } cases[] = {
        { 'v', 2, true, true },   /* graphics vertex shader: role 0, constant */
        { 'c', 3, true, false },  /* kernel: role 2 */
        { 'v', 7, false, false }, /* SPIR-V: no tags, still apart */
    };
    for (const auto &k : cases) {
        ir_case c(std::string(body) + memdeps_declarations);
        ASSERT_TRUE(c.module);
        // In call order the symbols are A with 2 slots, C with 1 and B with 30. A takes 0 and 1, C
        // takes 2, and B would need 3 to 32.
        give_symbols(c, { 2, 1, 30 });
        c.record(k.stage, k.lang);
        EXPECT_TRUE(run(*c.module, "ZunoMemDeps"));
        Function &f = c.f("f");
        // The four loads in the order of the body: A at +1, C, B, and A at +40. The prefix cannot
        // catch the index calls, whose name begins with get.attribute.
        const Instruction &x = nth_call(f, "llvm.kestrin.ld.attr", 0), &y = nth_call(f, "llvm.kestrin.ld.attr", 1);
        const Instruction &z = nth_call(f, "llvm.kestrin.ld.attr", 2), &w = nth_call(f, "llvm.kestrin.ld.attr", 3);
        // A starts at slot 0 and the add contributes 1, so the offset has to be followed through
        // the arithmetic back to the symbol.
        EXPECT_EQ(tbaa_offset(x, "TBAA Attributes"), k.tagged ? 1 : -1) << k.stage << k.lang;
        EXPECT_EQ(tbaa_offset(y, "TBAA Attributes"), k.tagged ? 2 : -1) << k.stage << k.lang;
        EXPECT_EQ(tbaa_offset(z, "TBAA Attributes"), -1) << "3 + 30 slots do not fit";
        EXPECT_EQ(tbaa_offset(w, "TBAA Attributes"), -1) << "slot 40 is past the bank";
        // The constant flag belongs to the graphics vertex shader's attributes. The kernel's tags
        // have the same offsets without it.
        EXPECT_EQ(tbaa_constant(x), k.constant) << k.stage << k.lang;
        // All four loads are separated from the plain store in the body, also those whose slot was
        // refused and those of the language without tags.
        for (const Instruction *i : { &x, &y, &z, &w })
            EXPECT_TRUE(i->getMetadata(LLVMContext::MD_noalias)) << k.stage << k.lang;
    }
}

/* ---- narrow vectors ------------------------------------------------------------------ */

TEST(backend_memory_passes, narrow_vector_accesses_take_three_wider_elements)
{
    // Shapes of 12 bytes and shapes that are not: <6 x half>, <12 x i8> and <6 x i16> hold 12
    // bytes and can be seen as three 32-bit elements. <12 x i16> and <6 x i32> hold 24 and have to
    // stay.
    ir_case c(R"(
        define <6 x half> @load(<6 x half> addrspace(1)* %p) {
          %v = load volatile <6 x half>, <6 x half> addrspace(1)* %p, align 4
          ret <6 x half> %v
        }
        define void @store(<12 x i8>* %p, <12 x i8> %v, <12 x i16>* %q, <12 x i16> %w, <6 x i32>* %r, <6 x i32> %x) {
          store <12 x i8> %v, <12 x i8>* %p, align 2
          store <12 x i16> %w, <12 x i16>* %q
          store <6 x i32> %x, <6 x i32>* %r
          ret void
        }
        define <6 x i16> @uniform() {
          %u = call <6 x i16> @llvm.kestrin.ld.uniform.fau.v6i16(i32 1, i32 2, i32 3, metadata !{})
          ret <6 x i16> %u
        }
        declare <6 x i16> @llvm.kestrin.ld.uniform.fau.v6i16(i32, i32, i32, metadata) #0
        attributes #0 = { nounwind readnone }
    )");
    ASSERT_TRUE(c.module);
    EXPECT_TRUE(run(*c.module, "ZunoVectorTransform"));
    // Six halves of 2 bytes are three floats of 4. Alignment and volatile move to the new load
    // unchanged, and a bitcast restores the type that the return expects.
    EXPECT_EQ(c.text("load"), "define <6 x half> @load(<6 x half> addrspace(1)* %p) {\n"
                              "  %1 = bitcast <6 x half> addrspace(1)* %p to <3 x float> addrspace(1)*\n"
                              "  %2 = load volatile <3 x float>, <3 x float> addrspace(1)* %1, align 4\n"
                              "  %3 = bitcast <3 x float> %2 to <6 x half>\n"
                              "  ret <6 x half> %3\n}\n");
    const std::string store = c.text("store");
    // Bytes become i32 elements, as halves became floats. The alignment stays 2 although the new
    // element is 4 bytes wide, since the address is no better aligned than before.
    EXPECT_NE(store.find("store <3 x i32> %2, <3 x i32>* %1, align 2"), std::string::npos) << store;
    EXPECT_NE(store.find("store <12 x i16> %w"), std::string::npos) << store;
    EXPECT_NE(store.find("store <6 x i32> %x"), std::string::npos) << store;
    // A uniform load is a call, so the overload changes with the type while the index operands and
    // the metadata are passed on.
    EXPECT_EQ(c.text("uniform"),
              "define <6 x i16> @uniform() {\n"
              "  %1 = call <3 x i32> @llvm.kestrin.ld.uniform.fau.v3i32(i32 1, i32 2, i32 3, metadata !0)\n"
              "  %2 = bitcast <3 x i32> %1 to <6 x i16>\n"
              "  ret <6 x i16> %2\n}\n");
}

TEST(backend_memory_passes, narrow_lanes_resolve_to_their_scalars)
{
    // @inserted, @shuffled and @clamped have lanes that can be traced to a scalar. @loaded ends in
    // loads, and @wide has 32-bit elements, so neither may change.
    ir_case c(R"(
        define half @inserted() {
          %a = insertelement <4 x half> undef, half 1.0, i32 0
          %b = insertelement <4 x half> %a, half 2.0, i32 2
          %x = extractelement <4 x half> %b, i32 2
          %y = extractelement <4 x half> %b, i32 1
          %s = fadd half %x, %y
          ret half %s
        }
        define half @loaded(<2 x half>* %p, <2 x half>* %q) {
          %a = load <2 x half>, <2 x half>* %p
          %b = load <2 x half>, <2 x half>* %q
          %c = fadd <2 x half> %a, %b
          %x = extractelement <2 x half> %c, i32 0
          ret half %x
        }
        define float @wide(<2 x float> %v) {
          %a = insertelement <2 x float> %v, float 3.0, i32 1
          %x = extractelement <2 x float> %a, i32 1
          ret float %x
        }
        define i16 @shuffled(<2 x i16> %a, <2 x i16> %b) {
          %s = shufflevector <2 x i16> %a, <2 x i16> %b, <2 x i32> <i32 undef, i32 3>
          %x = extractelement <2 x i16> %s, i32 0
          ret i16 %x
        }
        define i16 @clamped() {
          %c = call <4 x i16> @llvm.kestrin.clamps.v4i16.v4i16.v4i16(<4 x i16> <i16 5, i16 6, i16 7, i16 8>, <4 x i16> <i16 0, i16 1, i16 2, i16 3>, <4 x i16> <i16 4, i16 4, i16 4, i16 4>)
          %x = extractelement <4 x i16> %c, i32 1
          ret i16 %x
        }
        declare <4 x i16> @llvm.kestrin.clamps.v4i16.v4i16.v4i16(<4 x i16>, <4 x i16>, <4 x i16>) #0
        attributes #0 = { nounwind readnone }
    )");
    ASSERT_TRUE(c.module);
    // Both texts are kept before the pass, for the two functions that must come out the same.
    const std::string loaded = c.text("loaded"), wide = c.text("wide");
    EXPECT_TRUE(run(*c.module, "ZunoVectElemConstProp"));
    // Lane 2 of %b was inserted as 2.0, printed as 0xH4000. Lane 1 was never inserted and comes
    // from the undef start vector, so its extract %y remains.
    EXPECT_NE(c.text("inserted").find("%s = fadd half 0xH4000, %y"), std::string::npos) << c.text("inserted");
    EXPECT_EQ(c.text("loaded"), loaded);
    EXPECT_EQ(c.text("wide"), wide);
    // Mask entry 0 is undef, so lane 0 has no source and the extract becomes undef itself.
    EXPECT_NE(c.text("shuffled").find("ret i16 undef"), std::string::npos) << c.text("shuffled");
    // A lane-wise call is repeated on scalars: lane 1 of the operands is 6, 1 and 4, and the call
    // moves to the i16 overload.
    EXPECT_NE(c.text("clamped").find("%1 = call i16 @llvm.kestrin.clamps.i16.i16.i16(i16 6, i16 1, i16 4)\n"),
              std::string::npos)
        << c.text("clamped");
    EXPECT_NE(c.text("clamped").find("ret i16 %1"), std::string::npos) << c.text("clamped");
}

/* A DAG of adds in which every level uses the one below twice: 2^48 paths,
 * but one scalar per level. */
TEST(backend_memory_passes, shared_lanes_are_worked_out_once)
{
    // The first level is a clz of a constant vector, a call that is not folded away, so the scalar
    // chain has a real instruction at its foot.
    std::string ir = "define i16 @f() {\n"
                     "  %v0 = call <2 x i16> @llvm.kestrin.clz.v2i16(<2 x i16> <i16 1, i16 2>)\n";
    const int levels = 48;
    for (int i = 1; i <= levels; ++i)
        ir += "  %v" + std::to_string(i) + " = add <2 x i16> %v" + std::to_string(i - 1) + ", %v" +
              std::to_string(i - 1) + "\n";
    ir += "  %x = extractelement <2 x i16> %v" + std::to_string(levels) + ", i32 1\n"
          "  %y = extractelement <2 x i16> %v" + std::to_string(levels - 1) + ", i32 1\n"
          "  %s = add i16 %x, %y\n  ret i16 %s\n}\n"
          "declare <2 x i16> @llvm.kestrin.clz.v2i16(<2 x i16>) #0\n"
          "attributes #0 = { nounwind readnone }\n";
    ir_case c(ir);
    ASSERT_TRUE(c.module);
    const size_t before = c.f("f").getInstructionCount();
    EXPECT_TRUE(run(*c.module, "ZunoVectElemConstProp"));
    // One scalar clz and 48 scalar adds are new, 49 in all. The sum fits only if the old vector
    // instructions and the extracts are still counted, so the pass leaves dead code behind for
    // others.
    EXPECT_EQ(c.f("f").getInstructionCount(), before + 1 + levels) << c.text("f");
    // Lane 1 of the constant is 2, and its scalar call must occur once however many paths lead to
    // it.
    EXPECT_EQ(count_of(c.text("f"), "@llvm.kestrin.clz.i16(i16 2)"), 1u) << c.text("f");
}

namespace {

/* Runs `name` of `module` under LLVM's interpreter with integer arguments;
 * the result's low 64 bits. */
uint64_t interpret(std::unique_ptr<Module> module, const char *name, const std::vector<uint64_t> &args,
                   std::vector<unsigned> widths)
{
    std::string error;
    // The raw pointer is taken first because the builder moves the module into the engine, which
    // owns it from then on. Callers therefore pass a clone for each run.
    Module *m = module.get();
    std::unique_ptr<ExecutionEngine> engine(
        EngineBuilder(std::move(module)).setEngineKind(EngineKind::Interpreter).setErrorStr(&error).create());
    EXPECT_TRUE(engine) << error;
    if (!engine)
        return 0;
    std::vector<GenericValue> values(args.size());
    // widths[i] must be the bit width of parameter i, as the interpreter computes with the APInt
    // it is given. The two vectors have to be equally long.
    for (size_t i = 0; i < args.size(); ++i)
        values[i].IntVal = APInt(widths[i], args[i]);
    GenericValue result = engine->runFunction(m->getFunction(name), values);
    // Zero extension makes an i8 of -1 come back as 255. Both sides of a comparison go through it,
    // so equal results stay equal.
    return result.IntVal.getZExtValue();
}

} // namespace

/* Seeded vector computations on i8 and i16 lanes, some lanes known and
 * some from the arguments; every extract is summed. The function after the
 * pass computes what it computed before, for seeded arguments. */
TEST(backend_memory_passes, lane_propagation_keeps_what_the_function_computes)
{
    const uint32_t seed = test_seed(21110u);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    static const char *const ops[] = { "add", "sub", "mul", "xor", "and", "or" };
    for (int trial = 0; trial < 60; ++trial) {
        // Odd trials use eight i8 lanes and even ones four i16 lanes, so vectors are 64 bits wide
        // in both.
        const bool bytes = trial % 2;
        const char *e = bytes ? "i8" : "i16";
        const int n = bytes ? 8 : 4;
        const std::string vt = "<" + std::to_string(n) + " x " + e + ">";
        auto constant_vector = [&] {
            std::string s = "<";
            // Elements lie between -100 and 99, which fits i8 as well as i16.
            for (int i = 0; i < n; ++i)
                s += std::string(i ? ", " : "") + e + " " + std::to_string(int(rng() % 200) - 100);
            return s + ">";
        };
        std::string body;
        int values = 0;
        // fresh names the value about to be defined and pick chooses among those already numbered.
        // An operand must be picked before fresh is called for its instruction, or the instruction
        // could name itself.
        auto fresh = [&] { return "%v" + std::to_string(values++); };
        auto pick = [&] { return "%v" + std::to_string(rng() % values); };
        // These first two values put the arguments %a and %b into otherwise constant vectors. They
        // also make sure that pick has something to choose from.
        body += "  " + fresh() + " = insertelement " + vt + " " + constant_vector() + ", " + e + " %a, i32 " +
                std::to_string(rng() % n) + "\n";
        body += "  " + fresh() + " = insertelement " + vt + " " + constant_vector() + ", " + e + " %b, i32 " +
                std::to_string(rng() % n) + "\n";
        for (int step = 0; step < 14; ++step) {
            // Four outcomes, two of them arithmetic, so arithmetic is drawn about half of the time
            // and shuffles and inserts a quarter each.
            switch (rng() % 4) {
            case 0:
            case 1: {
                // One second operand in three is a constant vector. The operations leave out
                // division and shifts, whose results can be undefined for some operands and could
                // not be compared.
                const std::string x = pick(), y = rng() % 3 ? pick() : constant_vector();
                body += "  " + fresh() + " = " + ops[rng() % 6] + " " + vt + " " + x + ", " + y + "\n";
                break;
            }
            case 2: {
                std::string mask = "<";
                // Indices run over both inputs, 0 to 2n - 1, and none is undef, so every lane has
                // a defined value.
                for (int i = 0; i < n; ++i)
                    mask += std::string(i ? ", " : "") + "i32 " + std::to_string(rng() % (2 * n));
                const std::string x = pick(), y = pick();
                body += "  " + fresh() + " = shufflevector " + vt + " " + x + ", " + vt + " " + y + ", <" +
                        std::to_string(n) + " x i32> " + mask + ">\n";
                break;
            }
            default: {
                const std::string x = pick();
                body += "  " + fresh() + " = insertelement " + vt + " " + x + ", " + e + " " +
                        std::to_string(int(rng() % 100)) + ", i32 " + std::to_string(rng() % n) + "\n";
                break;
            }
            }
        }
        // `sum` holds the type and the last partial sum, ready to be the first operand of the next
        // add. It starts as a typed 0 and ends as the operand of ret.
        std::string sum = std::string(e) + " 0";
        for (int k = 0; k < 6; ++k) {
            const std::string x = "%x" + std::to_string(k), s = "%s" + std::to_string(k);
            body += "  " + x + " = extractelement " + vt + " " + pick() + ", i32 " + std::to_string(rng() % n) + "\n";
            body += "  " + s + " = add " + sum + ", " + x + "\n";
            sum = std::string(e) + " " + s;
        }
        const std::string ir = std::string("define ") + e + " @f(" + e + " %a, " + e + " %b) {\n" + body + "  ret " +
                               sum + "\n}\n";
        LLVMContext ctx;
        std::unique_ptr<Module> before = kestrin_parse_ir(ctx, ir, "lanes");
        ASSERT_TRUE(before);
        // The pass works on a clone in the same context, so the first module stays as the
        // reference for all runs.
        std::unique_ptr<Module> after = CloneModule(*before);
        run(*after, "ZunoVectElemConstProp");
        const std::string after_text = kestrin_printed(*after);
        const unsigned width = bytes ? 8 : 16;
        for (int call = 0; call < 3; ++call) {
            // Values from 0 to 255 fit both widths. For i16 lanes the upper byte of an argument is
            // therefore 0.
            const std::vector<uint64_t> args = { rng() & 0xFF, rng() & 0xFF };
            const uint64_t want = interpret(CloneModule(*before), "f", args, { width, width });
            const uint64_t got = interpret(CloneModule(*after), "f", args, { width, width });
            // ASSERT stops at the first difference and prints both versions, since later trials
            // would add nothing to the diagnosis.
            ASSERT_EQ(got, want) << ir << "\nafter:\n" << after_text;
        }
    }
}

/* ---- store-to-load forwarding ---------------------------------------------------------- */

namespace {

// Each function is one situation. In @across the loaded value returns to its own address in a
// later block and neither path writes in between, so the store is redundant. The others differ in
// one respect: the same block, a write of 7 on one path, a second pointer that may be equal, and
// volatile accesses.
const char *const write_backs = R"(
    define void @across(i32* %p, i1 %c) {
    entry:
      %v = load i32, i32* %p
      br i1 %c, label %a, label %b
    a:
      br label %b
    b:
      store i32 %v, i32* %p
      ret void
    }
    define void @same_block(i32* %p) {
      %v = load i32, i32* %p
      store i32 %v, i32* %p
      ret void
    }
    define void @written_between(i32* %p, i1 %c) {
    entry:
      %v = load i32, i32* %p
      br i1 %c, label %a, label %b
    a:
      store i32 7, i32* %p
      br label %b
    b:
      store i32 %v, i32* %p
      ret void
    }
    define void @may_alias(i32* %p, i32* %q) {
    entry:
      %v = load i32, i32* %p
      br label %b
    b:
      store i32 %v, i32* %q
      ret void
    }
    define void @volatile(i32* %p) {
    entry:
      %v = load i32, i32* %p
      %w = load volatile i32, i32* %p
      br label %b
    b:
      store volatile i32 %v, i32* %p
      store i32 %w, i32* %p
      ret void
    }
)";

// isa gives a bool, which adds as 0 or 1.
size_t stores_in(Function &f)
{
    size_t n = 0;
    for (Instruction &i : instructions(f))
        n += isa<StoreInst>(i);
    return n;
}

} // namespace

TEST(backend_memory_passes, write_backs_of_loaded_values_go_only_when_nothing_came_between)
{
    ir_case c(write_backs);
    ASSERT_TRUE(c.module);
    EXPECT_TRUE(run(*c.module, "ZunoStoreLoadForwarding"));
    EXPECT_EQ(stores_in(c.f("across")), 0u);
    // The write-back in the same block is just as redundant but stays, because the pass looks at
    // stores in a different block from the load.
    EXPECT_EQ(stores_in(c.f("same_block")), 1u);
    // On the path through %a memory holds 7, so the last store has an effect and both stores are
    // needed.
    EXPECT_EQ(stores_in(c.f("written_between")), 2u);
    // %p and %q may be equal or not. If they differ, the store changes *%q, so it cannot go.
    EXPECT_EQ(stores_in(c.f("may_alias")), 1u);
    EXPECT_EQ(stores_in(c.f("volatile")), 2u) << "volatile accesses are never involved";

    /* The option turns the pass off. */
    ir_case off(write_backs);
    ASSERT_TRUE(off.module);
    // A reference to the options of the process, not a copy, so a change reaches the pass and also
    // every later test.
    KestrinBackendOptions &options = kestrinBackendOptions();
    options.StoreLoadOpt = false;
    const bool changed = run(*off.module, "ZunoStoreLoadForwarding");
    // Restored before the checks, so no outcome of them can leave the option off for the tests
    // that follow.
    options.StoreLoadOpt = true;
    EXPECT_FALSE(changed);
    EXPECT_EQ(stores_in(off.f("across")), 1u);

    /* Nothing to erase: still "changed". */
    ir_case none("define void @f(i32* %p) {\n  store i32 1, i32* %p\n  ret void\n}\n");
    ASSERT_TRUE(none.module);
    EXPECT_TRUE(run(*none.module, "ZunoStoreLoadForwarding"));
    EXPECT_EQ(stores_in(none.f("f")), 1u);
}

/* Seeded functions over four words, loads and stores in a diamond, with
 * written-back loaded values among the stores: the memory after a run is
 * the same before and after the pass, for every path. */
TEST(backend_memory_passes, forwarding_keeps_what_memory_ends_with)
{
    const uint32_t seed = test_seed(21105u);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    // Summed over all trials and tested at the end, so that the comparison of memory cannot pass
    // merely because the pass had nothing to do.
    size_t erased = 0;
    for (int trial = 0; trial < 40; ++trial) {
        std::string ir = "define void @f(i32* %p, i32 %c, i32 %d) {\nentry:\n";
        /* The loads a block may use: those of the blocks that dominate it. */
        int loads = 0;
        // Numbers of the loads that a store may use at this point. The loads counter itself never
        // goes back, which keeps the names %l0, %l1 and so on unique across blocks.
        std::vector<int> visible;
        auto address = [&](const std::string &block, int k) {
            // Block letter and step make the name unique, such as %ae0 for the first address in
            // %entry. The offset 0 to 3 keeps accesses within the four words that the runs
            // provide.
            const std::string name = "%a" + block + std::to_string(k);
            ir += "  " + name + " = getelementptr i32, i32* %p, i32 " + std::to_string(rng() % 4) + "\n";
            return name;
        };
        auto block_body = [&](const std::string &block) {
            for (int k = 0; k < 4; ++k) {
                const std::string at = address(block, k);
                // With no visible load the access has to be a load, which makes the first access
                // of the function one. Later it is an even chance.
                if (rng() % 2 || visible.empty()) {
                    visible.push_back(loads);
                    ir += "  %l" + std::to_string(loads++) + " = load i32, i32* " + at + "\n";
                } else {
                    // Three stores in four write back a loaded value, the case the pass looks for.
                    // The rest write a constant from 0 to 999, which spoils some of the
                    // write-backs.
                    const std::string v = rng() % 4 ? "%l" + std::to_string(visible[rng() % visible.size()])
                                                    : std::to_string(int(rng() % 1000));
                    ir += "  store i32 " + v + ", i32* " + at + "\n";
                }
            }
        };
        auto side_block = [&](const std::string &block) {
            // Loads made in a side block do not dominate the join after it. They are dropped again
            // here, or a later store could use a value that one path never computes, and the
            // verifier would reject the function.
            const std::vector<int> outer = visible;
            block_body(block);
            visible = outer;
        };
        // Blocks e, j and x lie on all paths and keep their loads visible. t and u are the
        // optional sides of two diamonds in a row.
        block_body("e");
        ir += "  %cc = icmp ne i32 %c, 0\n  br i1 %cc, label %t, label %j\nt:\n";
        side_block("t");
        ir += "  br label %j\nj:\n";
        block_body("j");
        ir += "  %dd = icmp ne i32 %d, 0\n  br i1 %dd, label %u, label %x\nu:\n";
        side_block("u");
        ir += "  br label %x\nx:\n";
        block_body("x");
        ir += "  ret void\n}\n";

        LLVMContext ctx;
        std::unique_ptr<Module> before = kestrin_parse_ir(ctx, ir, "forwarding");
        ASSERT_TRUE(before);
        std::unique_ptr<Module> after = CloneModule(*before);
        run(*after, "ZunoStoreLoadForwarding");
        // The pass only takes stores away, so the difference of the two counts is the number
        // erased.
        erased += stores_in(*before->getFunction("f")) - stores_in(*after->getFunction("f"));
        // The two low bits of the path choose the branches: c is path & 1 and d is path >> 1, so
        // path 2 skips t and goes through u.
        for (int path = 0; path < 4; ++path) {
            uint32_t start[4];
            for (uint32_t &w : start)
                w = rng();
            // Both runs start from copies of the same random words. Distinct contents make a
            // wrongly dropped store visible.
            uint32_t want[4], got[4];
            memcpy(want, start, sizeof start);
            memcpy(got, start, sizeof start);
            // The address of the array tells which module to run, so one loop body serves both
            // versions.
            for (auto *run_on : { &want, &got }) {
                std::string error;
                std::unique_ptr<ExecutionEngine> engine(
                    EngineBuilder(CloneModule(run_on == &want ? *before : *after))
                        .setEngineKind(EngineKind::Interpreter)
                        .setErrorStr(&error)
                        .create());
                ASSERT_TRUE(engine) << error;
                std::vector<GenericValue> args(3);
                // The interpreter works on host memory, so %p points straight at the array and the
                // stores of the function land in it.
                args[0].PointerVal = *run_on;
                args[1].IntVal = APInt(32, path & 1);
                args[2].IntVal = APInt(32, path >> 1);
                engine->runFunction(engine->FindFunctionNamed("f"), args);
            }
            // Compares all 16 bytes, as the function returns nothing and its whole effect is in
            // memory.
            ASSERT_EQ(0, memcmp(want, got, sizeof want)) << ir << "\nafter:\n" << kestrin_printed(*after);
        }
    }
    EXPECT_GT(erased, 0u) << "the seeds made nothing to forward";
}

/* ---- the same output on every run ------------------------------------------------------- */

TEST(backend_memory_passes, output_does_not_depend_on_heap_addresses)
{
    struct pass_case {
        const char *argument;
        std::string ir;
        char stage; /* of the module record; 'p': pilot functions instead */
        uint32_t lang;
    };
    // 24 locals of 1 to 5 elements, of 8, 16 or 32 bits, at alignments 1, 2, 4 and 8. Six share
    // each alignment, so the order among equals would vary if it came from pointer values.
    std::string locals;
    for (int i = 0; i < 24; ++i)
        locals += "@l" + std::to_string(i) + " = addrspace(3) global [" + std::to_string(1 + i % 5) + " x i" +
                  std::to_string(8 << (i % 3)) + "] undef, align " + std::to_string(1 << (i % 4)) + "\n";
    locals += "define void @k() {\n";
    for (int i = 0; i < 24; ++i)
        locals += "  store i8 0, i8 addrspace(3)* bitcast ([" + std::to_string(1 + i % 5) + " x i" +
                  std::to_string(8 << (i % 3)) + "] addrspace(3)* @l" + std::to_string(i) + " to i8 addrspace(3)*)\n";
    locals += "  ret void\n}\n";
    // 24 blends with indices 0 to 8, each followed by a store, so tags and scopes are made in
    // numbers and their order in the printed metadata shows.
    std::string blends = "define void @f(<4 x float> %c, float* %p) {\n";
    for (int i = 0; i < 24; ++i)
        blends += "  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 " + std::to_string(i % 9) +
                  ")\n  store float 1.0, float* %p\n";
    blends += "  ret void\n}\n" + std::string(memdeps_declarations);
    // The names are the registered arguments and must match them letter for letter, including
    // "zuno-epxand-lib-calls". Stage 0 means that the module gets no record.
    const pass_case cases[] = {
        { "ZunoGlobalVarAlloc", locals, 'c', 3 },
        { "ZunoMemDeps", blends, 'f', 2 },
        { "ZunoLegalizeV3",
          "define void @f(<3 x float>* %p, <3 x i16>* %q) {\n"
          "  %v = load <3 x float>, <3 x float>* %p\n  %w = load <3 x i16>, <3 x i16>* %q\n"
          "  %a = call <3 x float> @llvm.fabs.v3f32(<3 x float> %v)\n"
          "  store <3 x float> %a, <3 x float>* %p\n  store <3 x i16> %w, <3 x i16>* %q\n  ret void\n}\n"
          "declare <3 x float> @llvm.fabs.v3f32(<3 x float>)\n",
          0, 0 },
        { "ZunoVectElemConstProp", std::string(write_backs) + "define i16 @g() {\n"
          "  %v = call <2 x i16> @llvm.kestrin.clz.v2i16(<2 x i16> <i16 1, i16 2>)\n"
          "  %w = mul <2 x i16> %v, %v\n  %x = extractelement <2 x i16> %w, i32 0\n"
          "  %y = extractelement <2 x i16> %w, i32 1\n  %s = add i16 %x, %y\n  ret i16 %s\n}\n"
          "declare <2 x i16> @llvm.kestrin.clz.v2i16(<2 x i16>) #0\nattributes #0 = { nounwind readnone }\n",
          0, 0 },
        { "ZunoStoreLoadForwarding", write_backs, 0, 0 },
        { "ZunoAddrSpaceNormalize",
          "define void @f(i32* %p, i32 addrspace(3)* %q) {\n"
          "  %a = atomicrmw add i32* %p, i32 1 monotonic\n  %b = atomicrmw add i32 addrspace(3)* %q, i32 %a monotonic\n"
          "  ret void\n}\n",
          0, 0 },
        { "ZunoVectorTransform",
          "define void @f(<6 x half>* %p, <12 x i8>* %q) {\n  %v = load <6 x half>, <6 x half>* %p\n"
          "  %w = load <12 x i8>, <12 x i8>* %q\n  store <12 x i8> %w, <12 x i8>* %q\n"
          "  store <6 x half> %v, <6 x half>* %p\n  ret void\n}\n",
          0, 0 },
        { "zuno-epxand-lib-calls",
          "define void @f(i8* %d, i8 addrspace(1)* %s, i32 %n) {\n"
          "  call void @llvm.memcpy.p0i8.p1i8.i32(i8* %d, i8 addrspace(1)* %s, i32 %n, i1 false)\n"
          "  call void @llvm.memmove.p0i8.p0i8.i32(i8* %d, i8* %d, i32 %n, i1 true)\n"
          "  call void @llvm.memset.p0i8.i32(i8* %d, i8 7, i32 %n, i1 false)\n  ret void\n}\n"
          "declare void @llvm.memcpy.p0i8.p1i8.i32(i8*, i8 addrspace(1)*, i32, i1)\n"
          "declare void @llvm.memmove.p0i8.p0i8.i32(i8*, i8*, i32, i1)\n"
          "declare void @llvm.memset.p0i8.i32(i8*, i8, i32, i1)\n",
          0, 0 },
        { "ZunoFunctionOrder", "define void @a() {\n  ret void\n}\ndefine void @b() {\n  ret void\n}\n"
          "define void @c() {\n  ret void\n}\n", 'p', 0 },
        { "zuno-sink-epilogue",
          "define void @f(<4 x float> %p, float* %o) {\n"
          "  call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> %p, i32 0)\n"
          "  call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> %p, i32 1)\n"
          "  store float 1.0, float* %o\n  ret void\n}\n"
          "declare void @llvm.kestrin.viewport.transform.stcvt(<4 x float>, i32)\n",
          0, 0 },
    };
    for (const pass_case &k : cases) {
        std::string first;
        for (unsigned round = 0; round < 4; ++round) {
            // Made before the module and alive until the round ends, with a different number each
            // time, so the module and the pass allocate in its presence.
            const kestrin_heap_holes holes(round);
            // Parsed again for each round in a context of its own. Reusing one would hand the pass
            // types and constants at the old addresses.
            ir_case c(k.ir, kestrin_layout);
            ASSERT_TRUE(c.module) << k.argument;
            if (k.stage == 'p') {
                /* @a and @b are pilots. */
                for (const char *name : { "a", "b" })
                    KestrinFunctionMetadata::create(c.ctx, c.f(name)).orFlags(cmpbe_chunk_FSHA_flags_IS_AUX_SHADER);
            } else if (k.stage) {
                c.record(k.stage, k.lang);
            }
            run(*c.module, k.argument);
            const std::string text = kestrin_printed(*c.module);
            // Round 0 supplies the reference text and is compared with itself; rounds 1 to 3 are
            // the real comparisons. The whole module is printed, metadata numbering included.
            if (round == 0)
                first = text;
            EXPECT_EQ(text, first) << k.argument << " round " << round;
        }
    }
}

/* ---- in a pipeline ------------------------------------------------------------------------ */

TEST(backend_memory_passes, the_passes_run_in_the_ir_stage_of_the_compute_pipeline)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    // These three depend on each other and must be destroyed in reverse. buffer_ostream passes its
    // contents to the stream below it when it goes away, and that stream writes into the string.
    std::string bytes;
    raw_string_ostream raw(bytes);
    buffer_ostream out(raw);
    ZunoPipelineBuilder builder;
    ZunoBuildOptions options;
    // The build ends with the IR passes, so the module can still be read as IR afterwards and
    // compared by its text.
    options.Stage = ZunoPipelineStage::IR;
    // The pipeline is built before the module exists; the passes receive the module only when the
    // pass manager is run.
    ASSERT_TRUE(builder.buildPipeline(6, *fx.tm, nullptr, CGFT_ObjectFile, out, options)) << builder.getError();
    std::unique_ptr<Module> module = kestrin_parse_ir(fx.ctx, R"(
        @tile = addrspace(3) global [16 x float] undef, align 4
        define void @kernel(<3 x float> addrspace(1)* %v, float addrspace(1)* %o, i32* %n, i32 %i) {
          %a = load <3 x float>, <3 x float> addrspace(1)* %v
          %b = fmul <3 x float> %a, %a
          store <3 x float> %b, <3 x float> addrspace(1)* %v
          %t = getelementptr [16 x float], [16 x float] addrspace(3)* @tile, i32 0, i32 %i
          %x = extractelement <3 x float> %b, i32 1
          store volatile float %x, float addrspace(3)* %t
          %y = load volatile float, float addrspace(3)* %t
          store float %y, float addrspace(1)* %o
          %c = atomicrmw add i32* %n, i32 1 monotonic
          ret void
        }
    )", "compute pipeline");
    ASSERT_TRUE(module);
    // Triple and layout come from the target machine before the run, as the size and offset of the
    // local array depend on the layout.
    module->setTargetTriple("kestrin---qcf2");
    module->setDataLayout(fx.tm->createDataLayout());
    // The same record as ir_case::record makes for a kernel, built by hand because this module
    // lives in the fixture's context.
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*module);
    ASSERT_TRUE(record);
    record->ccom = static_cast<cmpbe_chunk_CCOM *>(
        kestrin_pool_alloc(kestrinContextPool(fx.ctx), sizeof(cmpbe_chunk_CCOM)));
    record->ccom->cmmn.vela.lang = 3;
    builder.getPassManager().run(*module);
    kestrin_expect_verified(*module);
    const std::string text = kestrin_printed(*module);
    // The kernel's layout starts at 1, alignment 4 rounds that up to 4, and 16 floats of 4 bytes
    // end at 68.
    EXPECT_EQ(record->ccom->kern.workgroup_local_size, 68u) << "16 floats from offset 4";
    // The remaining checks look for one trace per pass: the local variable is gone, no three-float
    // store is left, the third element's address is computed by addV3combine, and the atomic on
    // the generic %n goes through a global pointer.
    EXPECT_EQ(text.find("@tile"), std::string::npos) << text;
    EXPECT_EQ(text.find("store <3 x float>"), std::string::npos) << text;
    EXPECT_NE(text.find("@llvm.kestrin.private.addV3combine"), std::string::npos) << text;
    EXPECT_NE(text.find("atomicrmw add i32 addrspace(1)*"), std::string::npos) << text;
}
