/* The instruction info on MIR fixtures and built instructions: copies,
 * spills and reloads, branch analysis and rewriting, alternate opcodes and
 * their per-instruction record. */
#include <llvm/CodeGen/DFAPacketizer.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>

#include "compiler/backend/target/tests/backend_mir_fixture.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

using namespace llvm;

namespace {

/* A fixture with a module and its machine functions parsed from MIR. */
using mir_fixture = kestrin_mir_fixture;

// Runs the instruction info's hooks on blocks parsed from MIR text and on instructions built by
// hand, and checks the instructions, operands and answers they give back. Branch tests pass the
// condition list from analyzeBranch() on to reverseBranchCondition() and insertBranch(), so its
// layout (opcode first, condition last) is shared by these hooks. Spill tests feed what the store
// and load hooks wrote to the hooks that recognise them. The verifier is called with aborting
// turned off, so a malformed function shows up as a failed expectation and the remaining tests
// still run.
void expect_verified(MachineFunction &MF)
{
    EXPECT_TRUE(MF.verify(nullptr, "after the instruction info", false)) << MF.getName().str();
}

// Each block ends in a different way, and the tests address blocks by number, so new shapes belong
// at the end. The successor lists must match the branches, as the function has to pass the
// verifier. Blocks 6 and 7 end in the same bundle, with and without a jump after it, to show that
// a bundled store does not hide or imitate a branch.
const char branches_mir[] = R"(
--- |
  define void @branches() { ret void }
...
---
name: branches
tracksRegLiveness: true
body: |
  bb.0:
    successors: %bb.1, %bb.2
    liveins: $r0
    ADD_BRANCHZ_i32 $r0, 0, %bb.2, 0, 30736
    ADD_JUMP %bb.1, 0, 0
  bb.1:
    successors: %bb.2
    ADD_JUMP %bb.2, 0, 0
  bb.2:
    successors: %bb.3
    liveins: $r0
    ADD_BRANCHZ_i32 $r0, 0, %bb.3, 0, 30736
  bb.3:
    successors: %bb.4
    ADD_JUMP_CALL %bb.4, 0, 0
  bb.4:
    successors: %bb.5
    $r1 = FMA_MOV_i32 0, 0, 0
  bb.5:
    C_EOS
  bb.6:
    successors: %bb.7
    liveins: $r0
    BUNDLE implicit $r0 {
      FMA_NOP_i32 0
      ADD_STORE_BI_i32 $r0, 0, 52, 0, 0, 0, 0, 0, 43536
    }
  bb.7:
    successors: %bb.8
    liveins: $r0
    BUNDLE implicit $r0 {
      FMA_NOP_i32 0
      ADD_STORE_BI_i32 $r0, 0, 52, 0, 0, 0, 0, 0, 43536
    }
    ADD_JUMP %bb.8, 0, 0
  bb.8:
    successors: %bb.9
    BUNDLE {
      FMA_NOP_i32 0
      ADD_JUMP %bb.9, 0, 0
    }
  bb.9:
    C_EOS
...
)";

} // namespace

TEST(backend_instr_info, analyze_branch)
{
    mir_fixture f(branches_mir);
    ASSERT_TRUE(f.parsed);
    MachineFunction &mf = f.mf("branches");
    expect_verified(mf);
    // `fails` is the return value of analyzeBranch(), where true means that the block's end was
    // not understood. Targets are block numbers, with -1 for a null pointer, and a `cond_opcode`
    // of 0 means that no condition is expected.
    struct case_t { unsigned block; bool fails; int tbb, fbb; unsigned cond_opcode; };
    const case_t cases[] = {
        { 0, false, 2, 1, Kestrin::ADD_BRANCHZ_i32 }, /* conditional, then unconditional */
        { 1, false, 2, -1, 0 },                       /* unconditional */
        { 2, false, 3, -1, Kestrin::ADD_BRANCHZ_i32 }, /* conditional, falls through */
        { 3, false, -1, -1, 0 },                      /* a call: falls through, nothing filled */
        { 4, false, -1, -1, 0 },                      /* no terminator, a successor */
        { 5, true, -1, -1, 0 },                       /* end of shader */
        { 6, false, -1, -1, 0 },                      /* a spill's bundle last: falls through */
        { 7, false, 8, -1, 0 },                       /* a spill's bundle, then unconditional */
        { 8, true, -1, -1, 0 },                       /* a branch inside a bundle */
    };
    for (const case_t &c : cases) {
        MachineBasicBlock &bb = *mf.getBlockNumbered(c.block);
        // Cleared for each case, because for a fall-through the analysis leaves them alone and a
        // target from the previous block would otherwise show through.
        MachineBasicBlock *tbb = nullptr, *fbb = nullptr;
        SmallVector<MachineOperand, 8> cond;
        EXPECT_EQ(f.tii().analyzeBranch(bb, tbb, fbb, cond, false), c.fails) << c.block;
        // After a failure the output arguments carry no meaning, so they are not looked at.
        if (c.fails)
            continue;
        EXPECT_EQ(tbb ? tbb->getNumber() : -1, c.tbb) << c.block;
        EXPECT_EQ(fbb ? fbb->getNumber() : -1, c.fbb) << c.block;
        if (!c.cond_opcode) {
            EXPECT_TRUE(cond.empty()) << c.block;
            continue;
        }
        ASSERT_EQ(cond.size(), 6u) << c.block; /* the opcode, then the five operands */
        EXPECT_EQ(cond[0].getImm(), c.cond_opcode);
        // In the branch itself the target is operand 2, after the register and the lane. The
        // opcode in front shifts it to index 3 of the list.
        EXPECT_TRUE(cond[3].isMBB());
    }
}

TEST(backend_instr_info, remove_and_insert_branches_round_trip)
{
    mir_fixture f(branches_mir);
    ASSERT_TRUE(f.parsed);
    MachineFunction &mf = f.mf("branches");
    // Block 0 holds a conditional branch to block 2 and a jump to block 1, and nothing else, so
    // removing both leaves it empty.
    MachineBasicBlock &bb = *mf.getBlockNumbered(0);
    MachineBasicBlock *tbb = nullptr, *fbb = nullptr;
    SmallVector<MachineOperand, 8> cond;
    ASSERT_FALSE(f.tii().analyzeBranch(bb, tbb, fbb, cond, false));
    EXPECT_EQ(f.tii().removeBranch(bb, nullptr), 2u);
    EXPECT_TRUE(bb.empty());
    /* Reversed and swapped: still the same two targets. */
    ASSERT_FALSE(f.tii().reverseBranchCondition(cond));
    // Branching to 2 if the condition holds, else to 1, equals branching to 1 if it does not, else
    // to 2. The list still carries block 2 as its old target, so insertBranch() has to use the
    // block passed to it; the second analysis would otherwise not find the targets exchanged.
    EXPECT_EQ(f.tii().insertBranch(bb, fbb, tbb, cond, DebugLoc(), nullptr), 2u);
    expect_verified(mf);
    MachineBasicBlock *t2 = nullptr, *f2 = nullptr;
    SmallVector<MachineOperand, 8> cond2;
    ASSERT_FALSE(f.tii().analyzeBranch(bb, t2, f2, cond2, false));
    EXPECT_EQ(t2, fbb);
    EXPECT_EQ(f2, tbb);
    // The reversed condition is 78, the partner of 120 in the table of the reversal test, so the
    // block started out with 120.
    EXPECT_EQ(kestrinModifierListIds(uint64_t(cond2.back().getImm())), (SmallVector<unsigned, 7>{ 78 })); /* eq */

    /* An unconditional branch alone. */
    MachineBasicBlock &one = *mf.getBlockNumbered(1);
    EXPECT_EQ(f.tii().removeBranch(one, nullptr), 1u);
    // An empty condition list asks for a plain jump, and one instruction is reported as written.
    EXPECT_EQ(f.tii().insertBranch(one, mf.getBlockNumbered(2), nullptr, {}, DebugLoc(), nullptr), 1u);
    EXPECT_EQ(one.back().getOpcode(), Kestrin::ADD_JUMP);
    /* Nothing is added behind a call. */
    MachineBasicBlock &call = *mf.getBlockNumbered(3);
    // The call in block 3 already ends the block and control falls through to block 4, so the hook
    // reports 0 and leaves the size at 1.
    EXPECT_EQ(f.tii().insertBranch(call, mf.getBlockNumbered(4), nullptr, {}, DebugLoc(), nullptr), 0u);
    EXPECT_EQ(call.size(), 1u);
    expect_verified(mf);
}

TEST(backend_instr_info, remove_branch_stops_after_two)
{
    kestrin_fixture f;
    MachineBasicBlock *bb = nullptr;
    MachineFunction &mf = f.machine_function_with_block("three", bb);
    // Creating a block does not place it in the function; push_back() does that, and the jumps
    // then have a proper target.
    MachineBasicBlock *target = mf.CreateMachineBasicBlock();
    mf.push_back(target);
    for (int i = 0; i < 3; ++i)
        BuildMI(bb, DebugLoc(), f.instrs().get(Kestrin::ADD_JUMP)).addMBB(target).addImm(0).addImm(0);
    // A block that analysis accepts has at most a conditional and an unconditional branch, so
    // removal stops at two and the third jump stays.
    EXPECT_EQ(f.instrs().removeBranch(*bb, nullptr), 2u);
    EXPECT_EQ(bb->size(), 1u);
}

TEST(backend_instr_info, reverse_branch_condition)
{
    struct case_t { unsigned opcode; unsigned id; int reversed; };
    // Reversal works in pairs: 78 with 120, 88 with 113, 89 with 109, and -1 marks a refusal.
    // Integer branches take all three pairs. Float branches take the first alone, because with a
    // NaN operand both an order test and its opposite are false, so swapping them would change
    // where control goes.
    const case_t cases[] = {
        { Kestrin::ADD_BRANCHZ_i32, 78, 120 }, { Kestrin::ADD_BRANCHZ_i32, 120, 78 },
        { Kestrin::ADD_BRANCHZ_i32, 88, 113 }, { Kestrin::ADD_BRANCHZ_i32, 113, 88 },
        { Kestrin::ADD_BRANCHZ_i32, 89, 109 }, { Kestrin::ADD_BRANCHZ_i32, 109, 89 },
        { Kestrin::ADD_BRANCHZ_i32, 94, -1 },  /* not a condition */
        { Kestrin::ADD_BRANCH_f32, 78, 120 },  { Kestrin::ADD_BRANCH_f32, 113, -1 }, /* float order: no */
        { Kestrin::ADD_BRANCH_f16, 120, 78 },  { Kestrin::ADD_BRANCH_f16, 89, -1 },
    };
    kestrin_fixture f;
    for (const case_t &c : cases) {
        SmallVector<MachineOperand, 8> cond;
        // Opcode and condition are enough here: the hook finds the first at the front of the list
        // and the second at the back.
        cond.push_back(MachineOperand::CreateImm(c.opcode));
        cond.push_back(MachineOperand::CreateImm(int64_t(kestrinModifierListOf({ c.id }))));
        const bool failed = f.instrs().reverseBranchCondition(cond);
        // As with analyzeBranch(), true means failure. A refused condition must be left as it was,
        // since the caller goes on using it.
        EXPECT_EQ(failed, c.reversed < 0) << c.opcode << " " << c.id;
        const unsigned now = kestrinModifierListIds(uint64_t(cond.back().getImm()))[0];
        EXPECT_EQ(now, c.reversed < 0 ? c.id : unsigned(c.reversed)) << c.opcode << " " << c.id;
    }
    /* Two ids: not reversible. */
    SmallVector<MachineOperand, 8> two;
    two.push_back(MachineOperand::CreateImm(Kestrin::ADD_BRANCHZ_i32));
    two.push_back(MachineOperand::CreateImm(int64_t(kestrinModifierListOf({ 78, 94 }))));
    // 78 alone could be reversed; with a second id beside it the list is refused.
    EXPECT_TRUE(f.instrs().reverseBranchCondition(two));

    /* A branch on a 16-bit lane keeps its condition on the high lane when
     * the GPU has the hardware issue; Cond holds the branch's operands. */
    struct lane_case { const char *features; unsigned opcode; unsigned lane; bool reversible; };
    // A refusal takes the feature, a 16-bit opcode and lane 94 together. The last three rows each
    // drop one of them (another lane, a 32-bit opcode, the feature turned off) and can be reversed
    // again.
    const lane_case lanes[] = {
        { "+hw_issue_kq2_753", Kestrin::ADD_BRANCHZ_i16, 94, false },
        { "+hw_issue_kq2_753", Kestrin::ADD_BRANCHZ_f16, 94, false },
        { "+hw_issue_kq2_753", Kestrin::ADD_BRANCHZ_s16, 91, true },
        { "+hw_issue_kq2_753", Kestrin::ADD_BRANCHZ_i32, 94, true },
        { "-hw_issue_kq2_753", Kestrin::ADD_BRANCHZ_i16, 94, true },
    };
    for (const lane_case &c : lanes) {
        kestrin_fixture g("kestrin---qcf2", "kq1", c.features);
        SmallVector<MachineOperand, 8> cond;
        // The list is built in the full layout of six entries, because the lane at index 2 now
        // matters: opcode, register, lane, target, one more operand, condition.
        cond.push_back(MachineOperand::CreateImm(c.opcode));
        cond.push_back(MachineOperand::CreateReg(Kestrin::R0, false));
        cond.push_back(MachineOperand::CreateImm(int64_t(kestrinModifierListOf({ c.lane }))));
        cond.push_back(MachineOperand::CreateImm(0)); /* the target, as far as the test goes */
        cond.push_back(MachineOperand::CreateImm(0));
        cond.push_back(MachineOperand::CreateImm(int64_t(kestrinModifierListOf({ 78 }))));
        EXPECT_EQ(!g.instrs().reverseBranchCondition(cond), c.reversible) << c.features << " " << c.opcode;
        EXPECT_EQ(kestrinModifierListIds(uint64_t(cond.back().getImm()))[0], c.reversible ? 120u : 78u);
    }
}

namespace {

/* The (destination, source) pairs of the moves a copy wrote. */
std::vector<std::pair<unsigned, unsigned>> copy_moves(kestrin_fixture &f, MCRegister dst, MCRegister src)
{
    MachineBasicBlock *bb = nullptr;
    // Each call gets a new function with an empty block, so the loop below sees the moves of this
    // copy alone, in the order in which they were written.
    f.machine_function_with_block("copy", bb);
    f.instrs().copyPhysReg(*bb, bb->end(), DebugLoc(), dst, src, false);
    std::vector<std::pair<unsigned, unsigned>> moves;
    for (const MachineInstr &mi : *bb) {
        EXPECT_EQ(mi.getOpcode(), Kestrin::FMA_MOV_i32);
        // Subtracting R0 turns the register enumerators into plain numbers, which relies on R0 and
        // its successors being numbered in a row.
        moves.push_back({ mi.getOperand(0).getReg() - Kestrin::R0, mi.getOperand(1).getReg() - Kestrin::R0 });
        /* A tuple destination is defined whole. */
        const bool tuple = !Kestrin::GPRegsRegClass.contains(dst);
        // A move has a destination, a source and two immediates. For a tuple there is a fifth
        // operand naming the whole tuple, so that it counts as defined although each move writes
        // one part.
        EXPECT_EQ(mi.getNumOperands(), tuple ? 5u : 4u);
        if (tuple) {
            EXPECT_EQ(mi.getOperand(4).getReg(), dst);
        }
    }
    return moves;
}

} // namespace

TEST(backend_instr_info, copies_move_each_register_in_a_safe_order)
{
    using moves = std::vector<std::pair<unsigned, unsigned>>;
    // QUI1 is R1 to R5 and QUI2 is R2 to R6. Copying QUI1 to QUI2 from the bottom would write R2
    // from R1 before R2 had been read for R3, so the order must start at R6. In the opposite
    // direction it is the other way round. For D3 from Q0 two registers are moved, as D3 has no
    // more, and R2 and R3 of the source are left out.
    kestrin_fixture f;
    /* Overlapping, source lower: from the top. */
    EXPECT_EQ(copy_moves(f, Kestrin::QUI2, Kestrin::QUI1), (moves{ { 6, 5 }, { 5, 4 }, { 4, 3 }, { 3, 2 }, { 2, 1 } }));
    /* Overlapping, source higher: from the bottom. */
    EXPECT_EQ(copy_moves(f, Kestrin::QUI1, Kestrin::QUI2), (moves{ { 1, 2 }, { 2, 3 }, { 3, 4 }, { 4, 5 }, { 5, 6 } }));
    /* Same class, disjoint: from the top. */
    EXPECT_EQ(copy_moves(f, Kestrin::D2, Kestrin::D0), (moves{ { 5, 1 }, { 4, 0 } }));
    /* Different classes: the smaller count, from the bottom. */
    EXPECT_EQ(copy_moves(f, Kestrin::D3, Kestrin::Q0), (moves{ { 6, 0 }, { 7, 1 } }));
    EXPECT_EQ(copy_moves(f, Kestrin::R9, Kestrin::R8), (moves{ { 9, 8 } }));
}

TEST(backend_instr_info, spills_and_reloads_are_recognised)
{
    kestrin_fixture f;
    MachineBasicBlock *bb = nullptr;
    MachineFunction &mf = f.machine_function_with_block("spill", bb);
    // 16 bytes match the four 4-byte registers of Q1 and Q2, and the 128-bit class passed below
    // leads to the v4i32 opcodes.
    const int fi = mf.getFrameInfo().CreateSpillStackObject(16, Align(16));
    const TargetRegisterInfo &tri = f.regs();
    f.instrs().storeRegToStackSlot(*bb, bb->end(), Kestrin::Q1, true, fi, &Kestrin::GP128RegsRegClass, &tri);
    f.instrs().loadRegFromStackSlot(*bb, bb->end(), Kestrin::Q2, fi, &Kestrin::GP128RegsRegClass, &tri);
    ASSERT_EQ(bb->size(), 2u);
    MachineInstr &spill = bb->front();
    MachineInstr &reload = bb->back();
    EXPECT_EQ(spill.getOpcode(), Kestrin::FMA_and_ADD_STORE_sBI_v4i32);
    EXPECT_EQ(reload.getOpcode(), Kestrin::FMA_and_ADD_LOAD_sBI_v4i32);
    // The spill has one operand more than the reload, so code that indexes operands from the back
    // cannot treat the two alike.
    EXPECT_EQ(spill.getNumOperands(), 11u);
    EXPECT_EQ(reload.getNumOperands(), 10u);
    EXPECT_EQ(spill.getOperand(10).getImm(), 0xAA10);
    // The store was asked to end the life of Q1, and the flag has to reach the register operand or
    // Q1 would seem live after the spill.
    EXPECT_TRUE(spill.getOperand(0).isKill());
    ASSERT_TRUE(spill.hasOneMemOperand());
    EXPECT_TRUE((*spill.memoperands_begin())->isStore());
    EXPECT_TRUE((*reload.memoperands_begin())->isLoad());

    // Reset before each query, so that a match with `fi` shows the hook filled it in and did not
    // leave an earlier answer.
    int found = -1;
    EXPECT_EQ(f.instrs().isStoreToStackSlot(spill, found), unsigned(Kestrin::Q1));
    EXPECT_EQ(found, fi);
    found = -1;
    EXPECT_EQ(f.instrs().isLoadFromStackSlot(reload, found), unsigned(Kestrin::Q2));
    EXPECT_EQ(found, fi);
    /* Not the other way round. */
    EXPECT_EQ(f.instrs().isLoadFromStackSlot(spill, found), 0u);
    EXPECT_EQ(f.instrs().isStoreToStackSlot(reload, found), 0u);
    /* A reload with an offset is not a plain reload. */
    reload.getOperand(5).setImm(4);
    // Such a load reads only part of the slot or a shifted value. Reporting it as a plain reload
    // would let LLVM treat the register as a copy of the slot.
    EXPECT_EQ(f.instrs().isLoadFromStackSlot(reload, found), 0u);
    /* A global load has no frame index. */
    MachineInstr *global = BuildMI(*bb, bb->end(), DebugLoc(), f.instrs().get(Kestrin::ADD_LOAD_i32), kestrinR(1))
                               .addReg(kestrinR(2)).addImm(0).addReg(kestrinR(3)).addImm(0).addImm(0).getInstr();
    EXPECT_EQ(f.instrs().isLoadFromStackSlot(*global, found), 0u);

    // Accepted sizes are 1, 2 and the multiples of 4 up to 32 bytes, that is up to eight
    // registers.
    for (unsigned size : { 1u, 2u, 4u, 8u, 12u, 16u, 20u, 24u, 28u, 32u }) {
        EXPECT_NE(KestrinInstrInfo::spillOpcode(size), 0u) << size;
        EXPECT_NE(KestrinInstrInfo::reloadOpcode(size), 0u) << size;
    }
    // Other sizes give 0 and are not rounded up: 3 does not become 4, and 36 is past the largest
    // tuple.
    for (unsigned size : { 0u, 3u, 6u, 36u, 64u }) {
        EXPECT_EQ(KestrinInstrInfo::spillOpcode(size), 0u) << size;
        EXPECT_EQ(KestrinInstrInfo::reloadOpcode(size), 0u) << size;
    }
}

TEST(backend_instr_info, scheduling_boundaries_and_target_flags)
{
    kestrin_fixture f;
    MachineBasicBlock *bb = nullptr;
    MachineFunction &mf = f.machine_function_with_block("flags", bb);
    MachineInstr *mov = BuildMI(bb, DebugLoc(), f.instrs().get(Kestrin::FMA_MOV_i32), kestrinR(1))
                            .addImm(0).addImm(0).addImm(0).getInstr();
    MachineInstr *eos = BuildMI(bb, DebugLoc(), f.instrs().get(Kestrin::C_EOS)).getInstr();
    EXPECT_FALSE(f.instrs().isSchedulingBoundary(*mov, bb, mf));
    // Nothing may be scheduled across the end of the shader, while an ordinary move leaves the
    // scheduler free.
    EXPECT_TRUE(f.instrs().isSchedulingBoundary(*eos, bb, mf));
    // The target uses direct flags without a bit mask part, so 3 comes back whole, with 0 beside
    // it.
    EXPECT_EQ(f.instrs().decomposeMachineOperandsTargetFlags(3), (std::pair<unsigned, unsigned>(3, 0)));
    // These names are how the flags are written in MIR text, so renaming one would break the
    // parsing of saved MIR.
    const auto flags = f.instrs().getSerializableDirectMachineOperandTargetFlags();
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_STREQ(flags[0].second, "w0");
    EXPECT_STREQ(flags[1].second, "w1");
}

TEST(backend_instr_info, alternate_opcodes_and_their_record)
{
    for (const char *gpu : { "kq1", "kq5" }) {
        kestrin_fixture f("kestrin---qcf2", gpu);
        MachineBasicBlock *bb = nullptr;
        MachineFunction &mf = f.machine_function_with_block("alt", bb);
        // Both opcodes used here take the same operands, which is what lets an instruction change
        // from one unit to the other by swapping its opcode alone.
        auto add = [&](unsigned opcode) {
            return BuildMI(bb, DebugLoc(), f.instrs().get(opcode), kestrinR(1))
                .addReg(kestrinR(2)).addImm(0).addReg(kestrinR(3)).addImm(0).addImm(0).getInstr();
        };
        MachineInstr *i32 = add(Kestrin::FMA_IADD_i32);
        MachineInstr *sub = add(Kestrin::ADD_ISUB_i32);
        // Asked before an alternate was selected, so this answer comes from the FMA opcode itself.
        EXPECT_EQ(kestrinInstrSlotClass(*i32), unsigned(P_FMA));
        kestrinSelectAlternateOpcode(*i32, f.subtarget());
        kestrinSelectAlternateOpcode(*sub, f.subtarget());
        const KestrinInstrExtra *e = (*mf.getInfo<KestrinMachineFunctionInfo>()).findInstrExtra(*i32);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->UnitClassValid, 1);
        // Selecting stores the ADD counterpart as pending. For the subtraction, already on the ADD
        // unit, -1 says that there is nothing to switch to.
        EXPECT_EQ(e->PendingOpcode, int16_t(Kestrin::ADD_IADD_i32)) << gpu;
        EXPECT_EQ((*mf.getInfo<KestrinMachineFunctionInfo>()).findInstrExtra(*sub)->PendingOpcode, -1);
        // This second step puts the pending opcode on the instruction, and the slot class has to
        // move to the ADD unit with it.
        kestrinApplyPendingOpcode(*i32, f.subtarget());
        EXPECT_EQ(i32->getOpcode(), Kestrin::ADD_IADD_i32);
        EXPECT_EQ(kestrinInstrSlotClass(*i32), unsigned(P_ADD));

        /* Copying the record to a rebuilt instruction, and dropping it
         * with the instruction. */
        MachineInstr *rebuilt = add(Kestrin::ADD_IADD_i32);
        kestrinCopyInstrExtra(*i32, *rebuilt);
        EXPECT_EQ(kestrinInstrSlotClass(*rebuilt), unsigned(P_ADD));
        i32->eraseFromParent();
        // The copy must not depend on the instruction it came from, so it is looked up again after
        // that one is erased.
        EXPECT_EQ((*mf.getInfo<KestrinMachineFunctionInfo>()).findInstrExtra(*rebuilt)->UnitClass, P_ADD);
        // Three instructions had a record: the addition, the subtraction and the rebuilt one.
        // Erasing the first drops its record, which leaves two; a record that stayed behind would
        // make it three.
        EXPECT_EQ((*mf.getInfo<KestrinMachineFunctionInfo>()).extraCount(), 2u);
    }
}

TEST(backend_instr_info, packetizer_takes_one_instruction_per_unit)
{
    kestrin_fixture f;
    // CreateTargetScheduleState() returns a new object that the caller owns, hence the unique_ptr.
    std::unique_ptr<DFAPacketizer> p(f.instrs().CreateTargetScheduleState(f.subtarget()));
    ASSERT_NE(p, nullptr);
    const MCInstrDesc &fma = f.instrs().get(Kestrin::FMA_IADD_i32);
    const MCInstrDesc &add = f.instrs().get(Kestrin::ADD_IADD_i32);
    EXPECT_TRUE(p->canReserveResources(&fma));
    p->reserveResources(&fma);
    // One bundle has a single FMA slot and a single ADD slot. Reserving the first blocks a second
    // FMA instruction but not an ADD one.
    EXPECT_FALSE(p->canReserveResources(&fma)); /* the FMA unit is taken */
    EXPECT_TRUE(p->canReserveResources(&add));
    p->reserveResources(&add);
    EXPECT_FALSE(p->canReserveResources(&add));
    // Clearing starts a new bundle, with both units free again.
    p->clearResources();
    EXPECT_TRUE(p->canReserveResources(&fma));
}
