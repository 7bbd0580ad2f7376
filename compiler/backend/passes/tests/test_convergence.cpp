/* ZunoConvergence on x86-64 machine functions parsed from MIR (the pass
 * uses only the instruction info's branch hooks): the layouts of the
 * diamond and of both loop shapes, the repaired branches, LLVM's machine
 * verifier after the pass, and seeded random control flow whose edges and
 * entry block survive. */
#include <stdlib.h>

#include <mutex>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Target/TargetMachine.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/tests/x86_mir_util.h"


using namespace llvm;

namespace {

uint64_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? strtoull(text, nullptr, 0) : 0x21112u;
}

struct x86_mir {
    LLVMContext ctx;
    std::unique_ptr<LLVMTargetMachine> tm;
    std::unique_ptr<MachineModuleInfo> mmi;
    std::unique_ptr<MIRParser> parser;
    std::unique_ptr<Module> module;
    std::string errors;

    explicit x86_mir(const std::string &text)
    {
        tm = zuno_x86_64_machine(ctx, errors);
        if (!tm)
            return;
        parser = createMIRParser(MemoryBuffer::getMemBufferCopy(text), ctx);
        module = parser->parseIRModule();
        if (!module) {
            ADD_FAILURE() << "MIR does not parse: " << errors;
            return;
        }
        module->setDataLayout(tm->createDataLayout());
        mmi = std::make_unique<MachineModuleInfo>(tm.get());
        if (parser->parseMachineFunctions(*module, *mmi))
            ADD_FAILURE() << "machine functions do not parse: " << errors;
    }

    MachineFunction &mf(const char *name) { return *mmi->getMachineFunction(*module->getFunction(name)); }

    /* Runs the pass; the block numbers (as parsed) in the new layout. */
    std::vector<int> run(MachineFunction &f, bool &changed)
    {
        ZunoConvergence pass;
        changed = pass.runOnMachineFunction(f);
        EXPECT_TRUE(f.verify(nullptr, "after ZunoConvergence", false)) << f.getName().str();
        std::vector<int> order;
        for (MachineBasicBlock &b : f)
            order.push_back(b.getNumber());
        return order;
    }
};

/* The branch of a block as the instruction info reads it. */
struct branch {
    MachineBasicBlock *tbb = nullptr, *fbb = nullptr;
    SmallVector<MachineOperand, 2> cond;
};

branch read_branch(MachineBasicBlock &b)
{
    branch out;
    EXPECT_FALSE(b.getParent()->getSubtarget().getInstrInfo()->analyzeBranch(b, out.tbb, out.fbb, out.cond, false))
        << b.getNumber();
    return out;
}

const char *const layouts = R"(
--- |
  define void @diamond() { ret void }
  define void @latch_exit() { ret void }
  define void @header_exit() { ret void }
  define void @straight() { ret void }
  define void @single() { ret void }
...
---
name: diamond
tracksRegLiveness: false
body: |
  bb.0:
    successors: %bb.1, %bb.2
    TEST32rr $edi, $edi, implicit-def $eflags
    JCC_1 %bb.2, 4, implicit $eflags
  bb.1:
    successors: %bb.3
    JMP_1 %bb.3
  bb.2:
    successors: %bb.3
  bb.3:
    RET64
...
---
name: latch_exit
tracksRegLiveness: false
body: |
  bb.0:
    successors: %bb.1
  bb.1:
    successors: %bb.2
  bb.2:
    successors: %bb.3
  bb.3:
    successors: %bb.1, %bb.4
    TEST32rr $edi, $edi, implicit-def $eflags
    JCC_1 %bb.1, 5, implicit $eflags
  bb.4:
    RET64
...
---
name: header_exit
tracksRegLiveness: false
body: |
  bb.0:
    successors: %bb.1
  bb.1:
    successors: %bb.4, %bb.2
    TEST32rr $edi, $edi, implicit-def $eflags
    JCC_1 %bb.4, 4, implicit $eflags
  bb.2:
    successors: %bb.3
  bb.3:
    successors: %bb.1
    JMP_1 %bb.1
  bb.4:
    RET64
...
---
name: straight
tracksRegLiveness: false
body: |
  bb.0:
    successors: %bb.1
  bb.1:
    successors: %bb.2
    JMP_1 %bb.2
  bb.2:
    RET64
...
---
name: single
tracksRegLiveness: false
body: |
  bb.0:
    RET64
...
)";

TEST(backend_convergence, layouts_and_repaired_branches)
{
    x86_mir fx(layouts);
    ASSERT_TRUE(fx.mmi);
    bool changed = true;

    /* The diamond: the join's larger-numbered predecessor (the else
     * block) comes first. */
    MachineFunction &diamond = fx.mf("diamond");
    EXPECT_EQ(fx.run(diamond, changed), (std::vector<int>{ 0, 2, 1, 3 }));
    EXPECT_TRUE(changed);
    MachineBasicBlock *b0 = diamond.getBlockNumbered(0), *b1 = diamond.getBlockNumbered(1);
    MachineBasicBlock *b3 = diamond.getBlockNumbered(3);
    /* The head's condition is reversed to reach the then block; the else
     * block, no longer falling into the join, branches to it; the then
     * block falls into the join. */
    branch head = read_branch(*b0);
    EXPECT_EQ(head.tbb, b1);
    EXPECT_EQ(head.fbb, nullptr);
    ASSERT_FALSE(head.cond.empty());
    EXPECT_EQ(head.cond[0].getImm(), 5);
    EXPECT_EQ(read_branch(*diamond.getBlockNumbered(2)).tbb, b3);
    EXPECT_EQ(read_branch(*b1).tbb, nullptr);

    /* A loop whose latch holds the exit branch keeps its layout. */
    EXPECT_EQ(fx.run(fx.mf("latch_exit"), changed), (std::vector<int>{ 0, 1, 2, 3, 4 }));
    EXPECT_FALSE(changed);

    /* With the exit branch in the header, the header moves after the
     * latch: the preheader branches to it, the header's condition turns
     * round to reach the body, the latch falls into it. */
    MachineFunction &loop = fx.mf("header_exit");
    EXPECT_EQ(fx.run(loop, changed), (std::vector<int>{ 0, 2, 3, 1, 4 }));
    EXPECT_TRUE(changed);
    EXPECT_EQ(read_branch(*loop.getBlockNumbered(0)).tbb, loop.getBlockNumbered(1));
    branch header = read_branch(*loop.getBlockNumbered(1));
    EXPECT_EQ(header.tbb, loop.getBlockNumbered(2));
    ASSERT_FALSE(header.cond.empty());
    EXPECT_EQ(header.cond[0].getImm(), 5);
    EXPECT_EQ(read_branch(*loop.getBlockNumbered(3)).tbb, nullptr);

    /* Straight-line code and a single block are left alone. */
    EXPECT_EQ(fx.run(fx.mf("straight"), changed), (std::vector<int>{ 0, 1, 2 }));
    EXPECT_FALSE(changed);
    EXPECT_EQ(fx.run(fx.mf("single"), changed), (std::vector<int>{ 0 }));
    EXPECT_FALSE(changed);
}

/* Random control flow: every block ends in a return, a jump, a
 * conditional branch (falling through otherwise) or a fall-through. After
 * the pass the machine verifier accepts the function (every terminator
 * matches the successor list), the entry is first and every edge is
 * still there. */
TEST(backend_convergence, random_control_flow_keeps_every_edge)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const unsigned functions = 40;
    std::string ir = "--- |\n", bodies;
    for (unsigned f = 0; f < functions; ++f) {
        ir += "  define void @f" + std::to_string(f) + "() { ret void }\n";
        const unsigned count = 2 + unsigned(rng() % 10);
        bodies += "---\nname: f" + std::to_string(f) + "\ntracksRegLiveness: false\nbody: |\n";
        for (unsigned b = 0; b < count; ++b) {
            bodies += "  bb." + std::to_string(b) + ":\n";
            const bool last = b + 1 == count;
            unsigned kind = unsigned(rng() % 4);
            if (last && kind >= 2)
                kind = unsigned(rng() % 2);
            const std::string target = "%bb." + std::to_string(rng() % count);
            const std::string next = "%bb." + std::to_string(b + 1);
            switch (kind) {
            case 0:
                bodies += "    RET64\n";
                break;
            case 1:
                bodies += "    successors: " + target + "\n    JMP_1 " + target + "\n";
                break;
            case 2:
                if (target == next) {
                    bodies += "    successors: " + next + "\n";
                    break;
                }
                bodies += "    successors: " + target + ", " + next +
                          "\n    TEST32rr $edi, $edi, implicit-def $eflags\n    JCC_1 " + target +
                          ", 4, implicit $eflags\n";
                break;
            default:
                bodies += "    successors: " + next + "\n";
                break;
            }
        }
        bodies += "...\n";
    }
    x86_mir fx(ir + "...\n" + bodies);
    ASSERT_TRUE(fx.mmi) << fx.errors;
    unsigned moved = 0;
    for (unsigned f = 0; f < functions; ++f) {
        MachineFunction &mf = fx.mf(("f" + std::to_string(f)).c_str());
        std::set<std::pair<int, int>> edges;
        for (MachineBasicBlock &b : mf)
            for (MachineBasicBlock *s : b.successors())
                edges.insert({ b.getNumber(), s->getNumber() });
        bool changed = false;
        std::vector<int> order = fx.run(mf, changed);
        moved += changed;
        EXPECT_EQ(order.front(), 0) << f;
        std::set<std::pair<int, int>> after;
        for (MachineBasicBlock &b : mf)
            for (MachineBasicBlock *s : b.successors())
                after.insert({ b.getNumber(), s->getNumber() });
        EXPECT_EQ(after, edges) << f;
        if (HasFailure())
            return;
    }
    /* Enough of them were laid out anew to mean something. */
    EXPECT_GT(moved, functions / 4);
}

} // namespace
