/* KestrinTailDuplicate on x86-64 machine functions parsed from MIR (the
 * duplicator uses only the instruction info's branch hooks): a block
 * holding only a jump, with three predecessors, is copied into the
 * predecessors that can take it when the module's triple is a GPU triple
 * and bypassed by LLVM's simple-block path otherwise; both before register
 * allocation (machine SSA, a PHI after the block) and after it; an entry
 * block that could be copied stays. LLVM's machine verifier runs after
 * every run. */
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Target/TargetMachine.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/tests/x86_mir_util.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/zuno_backend.h"


using namespace llvm;

namespace {

/* A parsed module run through a pass manager that owns its machine
 * functions; they stay readable until the fixture goes. */
struct tail_dup_run {
    LLVMContext ctx;
    std::unique_ptr<LLVMTargetMachine> tm;
    std::unique_ptr<Module> module;
    legacy::PassManager pm;
    MachineModuleInfoWrapperPass *mmi = nullptr;
    std::string errors;

    tail_dup_run(const char *text, const char *module_triple) { set_up(text, module_triple); }

    void set_up(const char *text, const char *module_triple)
    {
        kestrinInitializeBackend();
        tm = zuno_x86_64_machine(ctx, errors);
        ASSERT_TRUE(tm);
        std::unique_ptr<MIRParser> parser = createMIRParser(MemoryBuffer::getMemBufferCopy(text), ctx);
        module = parser->parseIRModule();
        ASSERT_TRUE(module) << errors;
        module->setDataLayout(tm->createDataLayout());
        mmi = new MachineModuleInfoWrapperPass(tm.get());
        pm.add(mmi);
        ASSERT_FALSE(parser->parseMachineFunctions(*module, mmi->getMMI())) << errors;
        /* The pass reads only the triple's text: the machine functions stay
         * x86-64 code whatever the module says. */
        module->setTargetTriple(module_triple);
        const PassInfo *info = zunoLookupPass("tailduplication");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->getTypeInfo(), &KestrinTailDuplicate::ID);
        pm.add(info->createPass());
        pm.run(*module);
        ran = true;
    }

    MachineFunction *mf(const char *name)
    {
        return ran ? mmi->getMMI().getMachineFunction(*module->getFunction(name)) : nullptr;
    }
    bool ran = false;
};

/* The block numbers as parsed that `b` can go to next. */
std::set<int> successors_of(const MachineBasicBlock &b)
{
    std::set<int> out;
    for (const MachineBasicBlock *s : b.successors())
        out.insert(s->getNumber());
    return out;
}

const MachineBasicBlock *block(MachineFunction &f, int number)
{
    for (const MachineBasicBlock &b : f)
        if (b.getNumber() == number)
            return &b;
    return nullptr;
}

/* bb.2 holds only a jump to bb.5; its predecessors are bb.1 (a conditional
 * branch: the general path cannot copy into it), bb.3 and bb.4, none of
 * them placed right before it. In machine SSA a PHI in bb.5 reads a value
 * through bb.2. */
const char *const three_predecessors = R"(
--- |
  define i32 @after_allocation(i32 %a, i32 %b) { ret i32 0 }
  define i32 @machine_ssa(i32 %a, i32 %b) { ret i32 0 }
...
---
name: after_allocation
tracksRegLiveness: true
body: |
  bb.0:
    successors: %bb.4, %bb.1
    liveins: $edi, $esi
    $eax = MOV32ri 1
    TEST32rr $edi, $edi, implicit-def $eflags
    JCC_1 %bb.4, 4, implicit $eflags
    JMP_1 %bb.1
  bb.1:
    successors: %bb.3, %bb.2
    liveins: $eax, $esi
    TEST32rr $esi, $esi, implicit-def $eflags
    JCC_1 %bb.3, 4, implicit $eflags
    JMP_1 %bb.2
  bb.2:
    successors: %bb.5
    liveins: $eax
    JMP_1 %bb.5
  bb.3:
    successors: %bb.2
    $eax = MOV32ri 2
    JMP_1 %bb.2
  bb.4:
    successors: %bb.2
    $eax = MOV32ri 3
    JMP_1 %bb.2
  bb.5:
    liveins: $eax
    RET64 $eax
...
---
name: machine_ssa
tracksRegLiveness: true
registers:
  - { id: 0, class: gr32 }
  - { id: 1, class: gr32 }
  - { id: 2, class: gr32 }
  - { id: 3, class: gr32 }
  - { id: 4, class: gr32 }
  - { id: 5, class: gr32 }
  - { id: 6, class: gr32 }
body: |
  bb.0:
    successors: %bb.6, %bb.7
    liveins: $edi, $esi
    %0:gr32 = COPY $edi
    %1:gr32 = COPY $esi
    %2:gr32 = MOV32ri 1
    TEST32rr %0, %0, implicit-def $eflags
    JCC_1 %bb.6, 4, implicit $eflags
    JMP_1 %bb.7
  bb.1:
    successors: %bb.3, %bb.2
    TEST32rr %1, %1, implicit-def $eflags
    JCC_1 %bb.3, 4, implicit $eflags
    JMP_1 %bb.2
  bb.2:
    successors: %bb.5
    JMP_1 %bb.5
  bb.3:
    successors: %bb.2
    %3:gr32 = MOV32ri 2
    JMP_1 %bb.2
  bb.4:
    successors: %bb.2
    %6:gr32 = MOV32ri 3
    JMP_1 %bb.2
  bb.5:
    %4:gr32 = PHI %2, %bb.2, %5, %bb.6
    $eax = COPY %4
    RET64 $eax
  bb.6:
    successors: %bb.5
    %5:gr32 = MOV32ri 7
    JMP_1 %bb.5
  bb.7:
    successors: %bb.4, %bb.1
    TEST32rr %1, %1, implicit-def $eflags
    JCC_1 %bb.4, 5, implicit $eflags
    JMP_1 %bb.1
...
)";

TEST(backend_tail_duplicate, gpu_triples_are_the_ones_that_begin_with_kestrin)
{
    static const struct {
        const char *triple;
        bool gpu;
    } cases[] = {
        { "kestrin---qcf2", true }, { "kestrin", true },      { "kestrin32---qcf2", true },
        { "x86_64-kestrin", false }, { "Kestrin---qcf2", false }, { "", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(kestrinTailDuplicatesSimpleBlocks(c.triple), c.gpu) << c.triple;
}

TEST(backend_tail_duplicate, a_jump_block_is_copied_on_gpu_triples_and_bypassed_on_others)
{
    /* Only the jump block bb.2 may be duplicated; the other blocks have
     * two successors or other instructions with a predecessor that ends in
     * a conditional branch. */
    for (const char *name : { "after_allocation", "machine_ssa" }) {
        SCOPED_TRACE(name);
        tail_dup_run gpu(three_predecessors, "kestrin---qcf2");
        ASSERT_TRUE(gpu.mf(name));
        MachineFunction &g = *gpu.mf(name);
        EXPECT_TRUE(g.verify(nullptr, "after KestrinTailDuplicate", false)) << gpu.errors;
        /* bb.3 and bb.4 got their own copies and go straight to bb.5; the
         * conditional branch of bb.1 still reaches the block, which stays. */
        ASSERT_TRUE(block(g, 2));
        EXPECT_EQ(successors_of(*block(g, 3)), std::set<int>{ 5 });
        EXPECT_EQ(successors_of(*block(g, 4)), std::set<int>{ 5 });
        EXPECT_EQ(successors_of(*block(g, 1)), (std::set<int>{ 2, 3 }));
        EXPECT_EQ(block(g, 2)->pred_size(), 1u);
        /* The PHI after the block has an input from each copy. */
        for (const MachineInstr &phi : block(g, 5)->phis()) {
            std::set<int> from;
            for (unsigned i = 2; i < phi.getNumOperands(); i += 2)
                from.insert(phi.getOperand(i).getMBB()->getNumber());
            EXPECT_EQ(from, (std::set<int>{ 2, 3, 4, 6 }));
        }

        tail_dup_run other(three_predecessors, "x86_64-unknown-linux-gnu");
        ASSERT_TRUE(other.mf(name));
        MachineFunction &o = *other.mf(name);
        EXPECT_TRUE(o.verify(nullptr, "after KestrinTailDuplicate", false)) << other.errors;
        /* The simple-block path retargets every predecessor, bb.1's
         * conditional branch too, and the block goes. */
        EXPECT_FALSE(block(o, 2));
        EXPECT_EQ(successors_of(*block(o, 1)), (std::set<int>{ 3, 5 }));
        EXPECT_EQ(successors_of(*block(o, 3)), std::set<int>{ 5 });
        EXPECT_EQ(successors_of(*block(o, 4)), std::set<int>{ 5 });
    }
}

/* The entry block holds only a jump to the loop header bb.2, which is not
 * placed after it, and bb.1 closes the loop back to the entry: a block
 * that could be copied into bb.1 on any triple, were it not the entry. */
const char *const entry_loop = R"(
--- |
  define void @entry_loop(i32 %a) { ret void }
...
---
name: entry_loop
tracksRegLiveness: true
body: |
  bb.0:
    successors: %bb.2
    liveins: $edi
    JMP_1 %bb.2
  bb.1:
    successors: %bb.0
    liveins: $edi
    $edi = DEC32r killed $edi, implicit-def dead $eflags
    JMP_1 %bb.0
  bb.2:
    successors: %bb.3, %bb.1
    liveins: $edi
    TEST32rr $edi, $edi, implicit-def $eflags
    JCC_1 %bb.3, 4, implicit $eflags
    JMP_1 %bb.1
  bb.3:
    RET64
...
)";

/* The entry block stays first and is neither copied nor bypassed: the
 * loop's latch keeps its branch to it. (The duplicator also reads the
 * block placed before its candidate, which the entry does not have.) */
TEST(backend_tail_duplicate, the_entry_block_is_never_a_candidate)
{
    for (const char *triple : { "kestrin---qcf2", "x86_64-unknown-linux-gnu" }) {
        SCOPED_TRACE(triple);
        tail_dup_run run(entry_loop, triple);
        ASSERT_TRUE(run.mf("entry_loop"));
        MachineFunction &f = *run.mf("entry_loop");
        EXPECT_TRUE(f.verify(nullptr, "after KestrinTailDuplicate", false)) << run.errors;
        EXPECT_EQ(f.front().getNumber(), 0);
        EXPECT_EQ(f.front().pred_size(), 1u);
        ASSERT_TRUE(block(f, 1));
        EXPECT_EQ(successors_of(*block(f, 1)), std::set<int>{ 0 });
    }
}

} // namespace
