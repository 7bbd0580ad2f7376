/* KestrinInitializeRegisterValues: the clauses of zeroing moves for 0 to 64
 * used registers on both pointer widths, registers named only by debug
 * instructions or only through a wider register, preloaded roles (a
 * register pair's both halves kept), functions that are not entry points
 * and an empty first block. LLVM's machine verifier runs after each. */
#include <gtest/gtest.h>

#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/IR/DIBuilder.h>

#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

// Builds small machine functions by hand, runs the register-zeroing pass over them and reads the
// resulting clauses back as lists of register numbers. A test appends instructions with def and
// ret, calls run once, and only then calls clauses, which decodes the bundles at the head of the
// first block and checks their shape on the way. The function and its first block are shared by
// all these steps; both stay null when there is no target machine, which is why the tests assert
// mf before building. Expected lists come from chunks or are written out.
struct init_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;

    explicit init_fixture(const char *triple = "kestrin---qcf2", const char *name = "__entry_main")
        : kestrin_fixture(triple)
    {
        if (tm)
            mf = &machine_function_with_block(name, bb);
    }

    // Appends an unbundled instruction. Both clauses() and the count of the function's own code
    // rely on that to tell these instructions from the bundles the pass inserts.
    void def(MCRegister reg, unsigned opcode = Kestrin::FMA_MOV_i32)
    {
        BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(opcode), reg).addImm(7).addImm(0).addImm(0);
    }

    void ret() { BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(Kestrin::PSEUDO_RET)); }

    bool run()
    {
        KestrinInitializeRegisterValues pass;
        const bool changed = pass.runOnMachineFunction(*mf);
        // The code names only physical registers, and one may now be written twice, by its zeroing
        // move and by its own definition, so the function is marked free of virtual registers and
        // no longer SSA. Liveness tracking is dropped so the verifier does not ask for live-in
        // lists.
        mf->getProperties().set(MachineFunctionProperties::Property::NoVRegs);
        mf->getProperties().reset(MachineFunctionProperties::Property::IsSSA);
        mf->getProperties().reset(MachineFunctionProperties::Property::TracksLiveness);
        EXPECT_TRUE(mf->verify(nullptr, "after KestrinInitializeRegisterValues", false));
        return changed;
    }

    /* The zeroed registers (as R numbers), clause by clause, each clause
     * checked for its shape. */
    std::vector<std::vector<unsigned>> clauses()
    {
        std::vector<std::vector<unsigned>> out;
        for (MachineInstr &head : *bb) {
            // Zeroing clauses come first in the block, so the first unbundled instruction ends the
            // scan. With nothing zeroed the result is empty.
            if (!head.isBundle())
                break;
            const MachineInstr *begin = kestrinClauseBegin(head);
            EXPECT_TRUE(begin);
            if (!begin)
                break;
            EXPECT_EQ(uint64_t(begin->getOperand(0).getImm()), kestrinSpecialFieldShiftedValue());
            std::vector<unsigned> regs, opcodes;
            for (const MachineInstr &mi : kestrinClauseMembers(head)) {
                opcodes.push_back(mi.getOpcode());
                if (mi.getOpcode() == Kestrin::FMA_MOV_i32 || mi.getOpcode() == Kestrin::ADD_MOV_i32) {
                    EXPECT_EQ(mi.getOperand(1).getImm(), 0);
                    // Relies on R0 and the registers after it being numbered consecutively.
                    regs.push_back(mi.getOperand(0).getReg() - Kestrin::R0);
                }
            }
            /* Moves alternate FMA, ADD; whole tuples; the last ADD slot a
             * no-operation; at most eight tuples. */
            EXPECT_EQ(opcodes.size() % 2, 0u);
            EXPECT_LE(opcodes.size(), 16u);
            // Registers 5, 6 and 7 give FMA move, ADD move, FMA move, ADD no-operation. Two
            // registers need a second tuple made only of no-operations, because the last ADD slot
            // may not hold a move.
            for (size_t i = 0; i < opcodes.size(); ++i) {
                const bool fma = i % 2 == 0;
                if (i < regs.size())
                    EXPECT_EQ(opcodes[i], unsigned(fma ? Kestrin::FMA_MOV_i32 : Kestrin::ADD_MOV_i32)) << i;
                else
                    EXPECT_EQ(opcodes[i], unsigned(fma ? Kestrin::FMA_NOP_i32 : Kestrin::ADD_NOP_i32)) << i;
            }
            EXPECT_EQ(opcodes.back(), unsigned(Kestrin::ADD_NOP_i32));
            out.push_back(regs);
        }
        return out;
    }
};

// Expected clauses when registers 0 to count - 1 are used: 16 gives {0..14} and {15}, and 0 gives
// no clause at all.
std::vector<std::vector<unsigned>> chunks(unsigned count)
{
    std::vector<std::vector<unsigned>> out;
    for (unsigned r = 0; r < count; ++r) {
        // Eight tuples have 16 slots and the last one is reserved, which leaves 15 moves per
        // clause.
        if (r % 15 == 0)
            out.emplace_back();
        out.back().push_back(r);
    }
    return out;
}

} // namespace

TEST(backend_init_registers, one_clause_per_fifteen_used_registers)
{
    // 15 fills a clause exactly, 16 spills one register into a second, and 64 needs five, the last
    // holding 60 to 63.
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" })
        for (const unsigned count : { 0u, 1u, 2u, 15u, 16u, 64u }) {
            SCOPED_TRACE(std::string(triple) + ", " + std::to_string(count) + " registers");
            init_fixture fx(triple);
            ASSERT_TRUE(fx.mf);
            for (unsigned r = 0; r < count; ++r)
                fx.def(Kestrin::R0 + r);
            fx.ret();
            EXPECT_EQ(fx.run(), count > 0);
            EXPECT_EQ(fx.clauses(), chunks(count));
            /* The function's own code follows, unchanged. */
            unsigned after = 0;
            // This iteration steps over whole bundles, so a clause counts as one bundled item and
            // adds nothing. What remains is the definitions and the return.
            for (const MachineInstr &mi : *fx.bb)
                after += !mi.isBundle();
            EXPECT_EQ(after, count + 1);
        }
}

TEST(backend_init_registers, debug_uses_wide_registers_and_preloaded_roles)
{
    init_fixture fx;
    ASSERT_TRUE(fx.mf);
    fx.def(Kestrin::R5);
    /* R9 is named only by a debug value: not used. */
    DIBuilder di(*fx.module);
    DIFile *file = di.createFile("k.cl", "/");
    di.createCompileUnit(dwarf::DW_LANG_OpenCL, file, "", false, "", 0);
    DISubprogram *sub = di.createFunction(file, "main", "", file, 1, di.createSubroutineType(di.getOrCreateTypeArray({})),
                                          1, DINode::FlagZero, DISubprogram::SPFlagDefinition);
    DILocalVariable *var = di.createAutoVariable(sub, "v", file, 1, di.createBasicType("int", 32, dwarf::DW_ATE_signed));
    BuildMI(*fx.bb, fx.bb->end(), DILocation::get(fx.ctx, 1, 0, sub), fx.instrs().get(TargetOpcode::DBG_VALUE), false,
            Kestrin::R9, var, di.createExpression());
    di.finalize();
    /* D3 covers R6 and R7. */
    fx.def(Kestrin::D3, Kestrin::FMA_MOV_i64);
    /* A preloaded 32-bit role and a role in a register pair (both halves
     * kept), each also written. */
    const auto &tri = static_cast<const KestrinRegisterInfo &>(*fx.mf->getSubtarget().getRegisterInfo());
    KestrinMachineFunctionInfo &info = *fx.mf->getInfo<KestrinMachineFunctionInfo>();
    const MCRegister global_x = tri.getSpecialReg(KestrinRoleGlobalIdX);
    const MCRegister stack64 = tri.getSpecialReg(KestrinRoleStack64);
    ASSERT_TRUE(global_x && stack64);
    // Marked before the pass runs: the writes below would otherwise make these registers ordinary
    // used ones, and the expected list would have to include them.
    info.addUsedRole(KestrinRoleGlobalIdX);
    info.addUsedRole(KestrinRoleStack64);
    fx.def(global_x);
    fx.def(stack64, Kestrin::FMA_MOV_i64);
    fx.ret();
    EXPECT_TRUE(fx.run());
    EXPECT_EQ(fx.clauses(), (std::vector<std::vector<unsigned>>{ { 5, 6, 7 } }));
}

TEST(backend_init_registers, only_entry_points_and_an_empty_first_block)
{
    {
        init_fixture fx("kestrin---qcf2", "callable");
        ASSERT_TRUE(fx.mf);
        fx.def(Kestrin::R3);
        fx.ret();
        // The body writes R3, so only the kind of function can explain that nothing is zeroed.
        EXPECT_FALSE(fx.run());
        EXPECT_TRUE(fx.clauses().empty());
    }
    init_fixture fx;
    ASSERT_TRUE(fx.mf);
    // The first block stays empty and falls through to this one. R4 appears only here, yet its
    // zeroing move is expected in the first block, which shows that the pass looks at the whole
    // function but inserts at its start.
    MachineBasicBlock *next = fx.mf->CreateMachineBasicBlock();
    fx.mf->push_back(next);
    fx.bb->addSuccessor(next);
    BuildMI(*next, next->end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32), Kestrin::R4)
        .addImm(1)
        .addImm(0)
        .addImm(0);
    BuildMI(*next, next->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET));
    EXPECT_TRUE(fx.run());
    EXPECT_EQ(fx.clauses(), (std::vector<std::vector<unsigned>>{ { 4 } }));
}
