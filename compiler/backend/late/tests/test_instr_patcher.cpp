/* The instruction patcher and its block splitter. */
#include <set>

#include <gtest/gtest.h>

#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/IR/Constants.h>

#include "compiler/backend/isel/tests/inserter_test_util.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"

using namespace llvm;

namespace {

// Builds short functions on physical registers, runs the instruction patcher and compares the
// block operand by operand with the expected rewrite. The fixture holds the function and its first
// block; add appends an instruction and returns the builder for its remaining operands, patch runs
// the pass once, and verify afterwards runs LLVM's machine verifier. Rewrites it refuses are seen
// through the base fixture's error list and the unchanged instruction. Some tests also evaluate
// the code before and after patching, and others call the block splitter and the helpers for live
// registers and modifiers directly.
struct patcher_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;

    explicit patcher_fixture(const char *triple = "kestrin---qcf2", bool blend = false) : kestrin_fixture(triple)
    {
        if (!tm)
            return;
        // Makes the module a blend shader's by putting a CBLE chunk into its record. This happens
        // before the machine function is created, so the function never exists without it.
        if (blend) {
            cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*module);
            if (r)
                r->cble = record<cmpbe_chunk_CBLE>();
        }
        mf = &machine_function_with_block("callable", bb);
    }

    // The flags are combined with Define, so a caller can ask for a dead result. Without a
    // destination no definition is added, which suits returns, calls and the viewport transforms.
    // The remaining operands must follow in the descriptor's order.
    MachineInstrBuilder add(unsigned opcode, MCRegister dst = MCRegister(), unsigned flags = 0)
    {
        MachineInstrBuilder b = BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(opcode));
        if (dst)
            b.addReg(dst, RegState::Define | flags);
        return b;
    }

    // Returns whether the pass changed the function. False can mean that there was nothing to do
    // or that a rewrite was refused, so the tests of refusals also look at the errors.
    bool patch()
    {
        KestrinInstrPatcher pass;
        return pass.runOnMachineFunction(*mf);
    }

    // Returns an empty string on success, so that a failed comparison prints the reason.
    std::string verify()
    {
        std::string text;
        raw_string_ostream out(text);
        // Registers are physical and written more than once, so the function is declared free of
        // virtual registers and not SSA. Without liveness tracking the verifier does not insist on
        // complete live-in lists and kill flags.
        mf->getProperties().set(MachineFunctionProperties::Property::NoVRegs);
        mf->getProperties().reset(MachineFunctionProperties::Property::IsSSA);
        mf->getProperties().reset(MachineFunctionProperties::Property::TracksLiveness);
        if (!mf->verify(nullptr, "after the instruction patcher", false))
            return "the machine verifier failed";
        return "";
    }
};

} // namespace

// Covers each kind of source a 64-bit move can have here: a register pair, an immediate, a global,
// an external symbol and a block address.
TEST(backend_instr_patcher, sixty_four_bit_moves_become_two_moves)
{
    patcher_fixture fx;
    ASSERT_TRUE(fx.mf);
    GlobalVariable *g = new GlobalVariable(*fx.module, Type::getInt32Ty(fx.ctx), false,
                                           GlobalValue::ExternalLinkage, nullptr, "g");
    fx.add(Kestrin::FMA_MOV_i64, Kestrin::D3).addReg(Kestrin::D7).addImm(0).addImm(0);
    fx.add(Kestrin::FMA_MOV_i64, Kestrin::D4).addImm(0x1122334455667788).addImm(0).addImm(0);
    fx.add(Kestrin::FMA_MOV_i64, Kestrin::D5).addGlobalAddress(g).addImm(0).addImm(0);
    fx.add(Kestrin::FMA_MOV_i64, Kestrin::D6).addExternalSymbol("u4").addImm(0).addImm(0);
    fx.add(Kestrin::FMA_MOV_i64, Kestrin::D7).addMBB(fx.bb).addImm(0).addImm(0);
    EXPECT_TRUE(fx.patch());
    // One expected 32-bit move. A register source is split into its own halves and has no flag;
    // other sources keep the whole operand and name the word by target flag, 1 for the low and 2
    // for the high.
    struct want {
        MCRegister dst;
        MachineOperand::MachineOperandType kind;
        MCRegister src;
        unsigned flags;
    };
    // Dn covers R2n and R2n+1, so the move to D3 from D7 becomes R6 from R14 and R7 from R15. The
    // low word always comes first.
    const want rows[] = {
        { Kestrin::R6, MachineOperand::MO_Register, Kestrin::R14, 0 },
        { Kestrin::R7, MachineOperand::MO_Register, Kestrin::R15, 0 },
        { Kestrin::R8, MachineOperand::MO_Immediate, MCRegister(), 1 },
        { Kestrin::R9, MachineOperand::MO_Immediate, MCRegister(), 2 },
        { Kestrin::R10, MachineOperand::MO_GlobalAddress, MCRegister(), 1 },
        { Kestrin::R11, MachineOperand::MO_GlobalAddress, MCRegister(), 2 },
        { Kestrin::R12, MachineOperand::MO_ExternalSymbol, MCRegister(), 1 },
        { Kestrin::R13, MachineOperand::MO_ExternalSymbol, MCRegister(), 2 },
        { Kestrin::R14, MachineOperand::MO_MachineBasicBlock, MCRegister(), 1 },
        { Kestrin::R15, MachineOperand::MO_MachineBasicBlock, MCRegister(), 2 },
    };
    ASSERT_EQ(fx.bb->size(), 10u);
    unsigned n = 0;
    for (const MachineInstr &mi : *fx.bb) {
        const want &w = rows[n++];
        EXPECT_EQ(mi.getOpcode(), Kestrin::FMA_MOV_i32);
        ASSERT_EQ(mi.getNumOperands(), 4u);
        EXPECT_EQ(mi.getOperand(0).getReg(), w.dst);
        // n has already advanced here, so the number in a failure message counts the moves from 1.
        EXPECT_EQ(mi.getOperand(1).getType(), w.kind) << n;
        if (w.src) {
            EXPECT_EQ(mi.getOperand(1).getReg(), w.src);
        } else {
            EXPECT_EQ(mi.getOperand(1).getTargetFlags(), w.flags) << n;
        }
        if (mi.getOperand(1).isImm()) {
            // Both moves carry the full 64-bit value and the flag alone selects the half:
            // 0x55667788 for R8 and 0x11223344 for R9.
            EXPECT_EQ(mi.getOperand(1).getImm(), 0x1122334455667788);
        }
        EXPECT_EQ(mi.getOperand(2).getImm(), 0);
        EXPECT_EQ(mi.getOperand(3).getImm(), 0);
    }
    EXPECT_EQ(fx.verify(), "");
}

// A refusal has three visible effects, checked for every row: no change is reported, exactly one
// error is recorded, and the 64-bit move is still in the block.
TEST(backend_instr_patcher, a_move_it_cannot_split_fails_the_compile)
{
    struct row {
        const char *what;
        // Each row appends its own instruction, because the rows differ in the kind of operand and
        // not just in a value.
        void (*build)(patcher_fixture &);
    };
    const row rows[] = {
        { "a clamping move",
          [](patcher_fixture &fx) {
              fx.add(Kestrin::FMA_MOV_i64, Kestrin::D3)
                  .addReg(Kestrin::D7)
                  .addImm(int64_t(kestrinModifierListOf({ KMOD_abs })))
                  .addImm(0);
          } },
        { "a frame index",
          [](patcher_fixture &fx) { fx.add(Kestrin::FMA_MOV_i64, Kestrin::D3).addFrameIndex(0).addImm(0).addImm(0); } },
        { "a 32-bit source",
          [](patcher_fixture &fx) { fx.add(Kestrin::FMA_MOV_i64, Kestrin::D3).addReg(Kestrin::R1).addImm(0).addImm(0); } },
    };
    for (const row &r : rows) {
        // A new fixture per row keeps the error list to that row's message, which the count of one
        // relies on.
        patcher_fixture fx;
        ASSERT_TRUE(fx.mf);
        r.build(fx);
        EXPECT_FALSE(fx.patch()) << r.what;
        ASSERT_EQ(fx.errors.size(), 1u) << r.what;
        EXPECT_NE(fx.errors[0].find("64-bit move"), std::string::npos) << fx.errors[0];
        EXPECT_EQ(fx.bb->front().getOpcode(), Kestrin::FMA_MOV_i64) << r.what;
    }
}

// The sources follow three cases: a pair is replaced by its low register, a 32-bit register stays,
// and an immediate or whole uniform gets the low-word flag.
TEST(backend_instr_patcher, implicit_defs_go_and_conversions_read_the_low_word)
{
    patcher_fixture fx;
    ASSERT_TRUE(fx.mf);
    fx.add(TargetOpcode::IMPLICIT_DEF, Kestrin::R1);
    fx.add(Kestrin::FMA_S32_TO_S64, Kestrin::D2).addReg(Kestrin::D5).addImm(0).addImm(0);
    fx.add(Kestrin::ADD_U32_TO_U64, Kestrin::D3).addReg(Kestrin::R9).addImm(0).addImm(0);
    fx.add(Kestrin::FMA_F32_TO_F64, Kestrin::D4).addImm(7).addImm(0).addImm(0);
    fx.add(TargetOpcode::IMPLICIT_DEF, Kestrin::D9);
    /* Uniform words: the whole pair reads its low word; a word already
     * named, the high one included, stays the one named. */
    fx.add(Kestrin::FMA_S32_TO_S64, Kestrin::D5).addExternalSymbol("u1", 0).addImm(0).addImm(0);
    fx.add(Kestrin::FMA_S32_TO_S64, Kestrin::D6).addExternalSymbol("u1", 2).addImm(0).addImm(0);
    fx.add(Kestrin::FMA_U32_TO_U64, Kestrin::D7).addExternalSymbol("u2", 1).addImm(0).addImm(0);
    EXPECT_TRUE(fx.patch());
    // Eight instructions went in and the two IMPLICIT_DEFs, one on a single register and one on a
    // pair, are gone.
    ASSERT_EQ(fx.bb->size(), 6u);
    auto it = fx.bb->begin();
    EXPECT_EQ(it->getOperand(1).getReg(), Kestrin::R10); /* D5's low register */
    ++it;
    EXPECT_EQ(it->getOperand(1).getReg(), Kestrin::R9);
    ++it;
    EXPECT_EQ(it->getOperand(1).getTargetFlags(), 1u); /* ".w0" */
    // The uniform sources had the flags 0, 2 and 1. Only the one without a word gains the low-word
    // flag; overwriting the 2 would make the conversion read the wrong half.
    for (const unsigned flags : { 1u, 2u, 1u }) {
        ++it;
        EXPECT_EQ(it->getOperand(1).getTargetFlags(), flags);
    }
    EXPECT_EQ(fx.verify(), "");

    /* An IMPLICIT_DEF heading a bundle takes the bundle with it. */
    patcher_fixture bundled;
    ASSERT_TRUE(bundled.mf);
    bundled.add(TargetOpcode::IMPLICIT_DEF, Kestrin::R1);
    // bundleWithPred ties this move to the IMPLICIT_DEF before it, while the move to R3 stays
    // outside the bundle and must survive.
    bundled.add(Kestrin::FMA_MOV_i32, Kestrin::R2).addImm(2).addImm(0).addImm(0)->bundleWithPred();
    bundled.add(Kestrin::FMA_MOV_i32, Kestrin::R3).addImm(3).addImm(0).addImm(0);
    EXPECT_TRUE(bundled.patch());
    ASSERT_EQ(bundled.bb->size(), 1u);
    // instr_begin walks single instructions rather than bundle heads, so a leftover bundle member
    // would show up here.
    EXPECT_EQ(bundled.bb->instr_begin()->getOperand(0).getReg(), Kestrin::R3);
    EXPECT_EQ(bundled.verify(), "");

    /* Nothing to patch: unchanged. */
    patcher_fixture plain;
    plain.add(Kestrin::FMA_MOV_i32, Kestrin::R1).addImm(1).addImm(0).addImm(0);
    EXPECT_FALSE(plain.patch());
    EXPECT_EQ(plain.bb->size(), 1u);
}

TEST(backend_instr_patcher, the_compare_exchange_staging_becomes_prepare_and_compare)
{
    // A dead result selects the compare that returns nothing, and a live one the compare that
    // returns the old value.
    struct row {
        bool dead;
        uint64_t list;
        unsigned compare;
        uint64_t trailing; /* the list's first modifier alone */
    };
    const uint64_t tl = kestrinModifierListOf({ KMOD_tl });
    // The lists {tl} and {tl, gt} must both leave just tl on the two new instructions, and an
    // empty list must stay empty.
    const row rows[] = {
        { true, tl, Kestrin::FMA_and_ADD_ATOM_COMP_NORET_v2i64, tl },
        { false, kestrinModifierListOf({ KMOD_tl, KMOD_gt }), Kestrin::FMA_and_ADD_ATOM_COMP_RET_v2i64, tl },
        { false, 0, Kestrin::FMA_and_ADD_ATOM_COMP_RET_v2i64, 0 },
    };
    for (const row &r : rows) {
        patcher_fixture fx;
        ASSERT_TRUE(fx.mf);
        /* Address in D1, the new value an immediate with a word flag, the
         * compared pair in Q2. */
        MachineOperand value = MachineOperand::CreateImm(5);
        // The word flag is set on purpose: the rewritten operand must hold the plain value 5 with
        // no flag.
        value.setTargetFlags(1);
        fx.add(Kestrin::PSEUDO_ATOM_PRE_C, Kestrin::Q3, r.dead ? unsigned(RegState::Dead) : 0u)
            .addReg(Kestrin::D1, RegState::Kill)
            .addImm(int64_t(kestrinModifierListOf({ KMOD_neg })))
            .add(value)
            .addImm(0)
            .addReg(Kestrin::Q2)
            .addImm(0)
            .addImm(int64_t(r.list));
        EXPECT_TRUE(fx.patch());
        ASSERT_EQ(fx.bb->size(), 2u);
        // Order matters: the prepare step comes first and the compare second, both over the same
        // address, value and compared pair.
        const unsigned want[] = { Kestrin::FMA_and_ADD_ATOM_PRE_v2i64, r.compare };
        unsigned n = 0;
        for (const MachineInstr &mi : *fx.bb) {
            SCOPED_TRACE(fx.instrs().getName(mi.getOpcode()).str());
            EXPECT_EQ(mi.getOpcode(), want[n++]);
            ASSERT_EQ(mi.getNumOperands(), 8u);
            EXPECT_EQ(mi.getOperand(0).getReg(), Kestrin::Q3);
            EXPECT_EQ(mi.getOperand(1).getReg(), Kestrin::D1);
            // The pseudo killed its address, but now two instructions read it. A kill carried onto
            // the prepare step would end D1 before the compare uses it.
            EXPECT_FALSE(mi.getOperand(1).isKill());
            EXPECT_EQ(mi.getOperand(3).getImm(), 5);
            EXPECT_EQ(mi.getOperand(3).getTargetFlags(), 0u);
            EXPECT_EQ(mi.getOperand(5).getReg(), Kestrin::Q2);
            // The list given on the address does not survive: all three source lists are 0 on both
            // instructions, and only the trailing one carries modifiers.
            for (unsigned m : { 2u, 4u, 6u })
                EXPECT_EQ(mi.getOperand(m).getImm(), 0) << m;
            EXPECT_EQ(uint64_t(mi.getOperand(7).getImm()), r.trailing);
        }
        EXPECT_EQ(fx.verify(), "");
        EXPECT_TRUE(fx.errors.empty());
    }
    /* The adding compares have no prepare step: refused, not dropped. */
    patcher_fixture fx;
    ASSERT_TRUE(fx.mf);
    fx.add(Kestrin::PSEUDO_ATOM_PRE_C, Kestrin::Q3)
        .addReg(Kestrin::D1)
        .addImm(0)
        .addReg(Kestrin::R4)
        .addImm(0)
        .addReg(Kestrin::Q2)
        .addImm(0)
        .addImm(int64_t(kestrinModifierListOf({ KMOD_aadd })));
    // The refusal leaves the pseudo in the block and reports one error, so the exchange does not
    // silently disappear from the program.
    EXPECT_FALSE(fx.patch());
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("compare-exchange"), std::string::npos) << fx.errors[0];
    EXPECT_EQ(fx.bb->front().getOpcode(), Kestrin::PSEUDO_ATOM_PRE_C);
}

// The splitter has to work out the registers live at the cut from the block's live-ins and the
// kills, dead flags and definitions up to it.
TEST(backend_instr_patcher, splitting_a_block_carries_the_live_registers)
{
    patcher_fixture fx;
    ASSERT_TRUE(fx.mf);
    MachineBasicBlock *succ = fx.mf->CreateMachineBasicBlock();
    fx.mf->push_back(succ);
    // An existing successor, so the test can see the outgoing edge move from the head of the split
    // to its tail.
    fx.bb->addSuccessor(succ);
    fx.bb->addLiveIn(Kestrin::R0);
    fx.bb->addLiveIn(Kestrin::R1);
    fx.bb->addLiveIn(Kestrin::R5);
    fx.bb->addLiveIn(Kestrin::R7);
    /* R0 and R1 die; D0 is written over them: D0 is live, not its halves.
     * R5 dies. A dead write of R9 does not become live; R7 stays live. */
    fx.add(Kestrin::FMA_IADD_i32, Kestrin::R2)
        .addReg(Kestrin::R0, RegState::Kill)
        .addImm(0)
        .addReg(Kestrin::R1, RegState::Kill)
        .addImm(0)
        .addImm(0);
    fx.add(Kestrin::FMA_MOV_i64, Kestrin::D0).addImm(5).addImm(0).addImm(0);
    fx.add(Kestrin::FMA_MOV_i32, Kestrin::R4).addReg(Kestrin::R5, RegState::Kill).addImm(0).addImm(0);
    MachineInstr &split = *fx.add(Kestrin::FMA_MOV_i32, Kestrin::R9, RegState::Dead).addImm(1).addImm(0).addImm(0);
    fx.add(Kestrin::FMA_MOV_i32, Kestrin::R3).addReg(Kestrin::R7).addImm(0).addImm(0);
    // With true the cut falls after the given instruction: it stays as the fourth in the old block
    // and only the move to R3 goes to the new one.
    MachineBasicBlock *tail = kestrinSplitBlockAt(split, true);
    ASSERT_TRUE(tail);
    EXPECT_EQ(fx.bb->size(), 4u);
    EXPECT_EQ(tail->size(), 1u);
    // The new block must follow directly in layout, because the old one has no branch and falls
    // through into it.
    EXPECT_EQ(&*std::next(fx.bb->getIterator()), tail);
    ASSERT_EQ(fx.bb->succ_size(), 1u);
    EXPECT_EQ(*fx.bb->succ_begin(), tail);
    ASSERT_EQ(tail->succ_size(), 1u);
    EXPECT_EQ(*tail->succ_begin(), succ);
    std::vector<MCRegister> live;
    for (const MachineBasicBlock::RegisterMaskPair &p : tail->liveins())
        live.push_back(p.PhysReg);
    // R2, R4 and D0 are written before the cut and R7 is passed through. The live-ins are compared
    // as an ordered list, so the expected ones are sorted by register number first.
    std::vector<MCRegister> want = { Kestrin::R2, Kestrin::R4, Kestrin::R7, Kestrin::D0 };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(live, want);

    /* Before the instruction: it starts the new block. */
    MachineBasicBlock *again = kestrinSplitBlockAt(split, false);
    EXPECT_EQ(&again->front(), &split);
    EXPECT_EQ(fx.bb->size(), 3u);
}

// The set names overlapping registers once: adding a wider register removes the parts already
// there, and adding a part of a register present changes nothing. Otherwise a live-in list would
// name the same words twice.
TEST(backend_instr_patcher, the_collapsed_live_set_keeps_the_widest_register)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    const TargetRegisterInfo &tri = fx.regs();
    // One bit per register number, tuples included, so R4 and Q1 have separate bits although they
    // overlap.
    BitVector live(tri.getNumRegs());
    kestrinAddLiveRegCollapsed(Kestrin::R4, live, tri);
    kestrinAddLiveRegCollapsed(Kestrin::Q1, live, tri); /* R4..R7 */
    EXPECT_TRUE(live.test(Kestrin::Q1));
    EXPECT_FALSE(live.test(Kestrin::R4));
    kestrinAddLiveRegCollapsed(Kestrin::D2, live, tri); /* inside Q1 */
    EXPECT_FALSE(live.test(Kestrin::D2));
    // Q1 alone remains, standing for everything added so far.
    EXPECT_EQ(live.count(), 1u);
}

TEST(backend_instr_patcher, modifiers_fit_the_other_unit)
{
    struct row {
        unsigned opcode;
        std::vector<unsigned> m0, m1;
        bool fits;
    };
    // The unmodified compare and add fit. A negation on both compare sources does not, nor does a
    // source lane, on either opcode.
    const row rows[] = {
        { Kestrin::FMA_FCMP_f32, {}, {}, true },
        { Kestrin::FMA_FCMP_f32, { KMOD_neg }, { KMOD_neg }, false },
        /* The ADD forms take no source lane: a lane does not fit. */
        { Kestrin::FMA_FCMP_f32, { KMOD_h0 }, { KMOD_h0 }, false },
        { Kestrin::FMA_FADD_f32, { KMOD_h1 }, {}, false },
        { Kestrin::FMA_FADD_f32, {}, {}, true },
        /* Opcodes without a lowering target never fit. */
        { Kestrin::ADD_FCMP_f32, {}, {}, false },
        { Kestrin::FMA_FADD_f64, {}, {}, false },
    };
    for (const row &r : rows) {
        patcher_fixture fx;
        ASSERT_TRUE(fx.mf);
        // All rows share one operand shape, two register sources each followed by its list and
        // then the instruction's own list. The function is never verified here, so even the 64-bit
        // add can be built over 32-bit registers.
        MachineInstr &mi = *fx.add(r.opcode, Kestrin::R1)
                                .addReg(Kestrin::R2)
                                .addImm(int64_t(kestrinModifierListOf(r.m0)))
                                .addReg(Kestrin::R3)
                                .addImm(int64_t(kestrinModifierListOf(r.m1)))
                                .addImm(0);
        EXPECT_EQ(kestrinModifiersFitLoweringTarget(mi), r.fits)
            << fx.instrs().getName(r.opcode).str() << " " << r.m0.size() << " " << r.m1.size();
    }
}

/* ---- Calls ---- */

namespace {

/* One call pseudo and what its lowering leaves before the call block's
 * end: the return-address moves (register, target flag), then the
 * hardware call's operands after its link-register operands. */
struct call_case {
    const char *name;
    const char *triple;
    unsigned pseudo;
    MCRegister target; /* none for a direct call to @callee */
    bool last;         /* the call already ends its block, with a successor */
    // In block order. A 64-bit return address takes two moves, low word first, and a 32-bit one a
    // single move with no word flag.
    std::vector<std::pair<MCRegister, unsigned>> moves;
    unsigned call;
    // The high word comes first here, unlike in the moves: a call through D5 reads R11 and then
    // R10.
    std::vector<MCRegister> sources; /* NoRegister: the callee's address */
    // Has an entry only for each source that is an address, again high word first, so 2 comes
    // before 1. Calls through a register leave it empty.
    std::vector<unsigned> flags;     /* the address operands' target flags */
};

// The two direct 64-bit rows expect the same moves and call and differ in whether the patcher must
// split the block or can use the successor already there.
const call_case call_cases[] = {
    { "indirect 64-bit through D5", "kestrin---qcf2", Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i64, Kestrin::D5, false,
      { { Kestrin::R48, 1 }, { Kestrin::R49, 2 } }, Kestrin::FMA_and_ADD_CALL_i64, { Kestrin::R11, Kestrin::R10 },
      {} },
    { "direct 64-bit", "kestrin---qcf2", Kestrin::FMA_and_ADD_PSEUDO_CALL_i64, MCRegister(), false,
      { { Kestrin::R48, 1 }, { Kestrin::R49, 2 } }, Kestrin::FMA_and_ADD_CALL_i64, { MCRegister(), MCRegister() },
      { 2, 1 } },
    { "direct 64-bit, already last", "kestrin---qcf2", Kestrin::FMA_and_ADD_PSEUDO_CALL_i64, MCRegister(), true,
      { { Kestrin::R48, 1 }, { Kestrin::R49, 2 } }, Kestrin::FMA_and_ADD_CALL_i64, { MCRegister(), MCRegister() },
      { 2, 1 } },
    { "direct 32-bit", "kestrin32---qcf2", Kestrin::FMA_and_ADD_PSEUDO_CALL_i32, MCRegister(), false,
      { { Kestrin::R48, 0 } }, Kestrin::FMA_and_ADD_CALL_i32, { MCRegister() }, { 0 } },
    { "indirect 32-bit through R5", "kestrin32---qcf2", Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i32, Kestrin::R5, false,
      { { Kestrin::R48, 0 } }, Kestrin::FMA_and_ADD_CALL_i32, { Kestrin::R5 }, {} },
};

/* The pseudo as selection leaves it: the callee, an argument in R0, the
 * call-preserved mask, the early-clobbered return address and the link. */
MachineInstr &add_call(patcher_fixture &fx, unsigned pseudo, MCRegister target)
{
    MachineInstrBuilder call = fx.add(pseudo);
    // A register makes the call indirect; no register means a direct call to @callee, which is
    // created on first use and found by name after that.
    if (target)
        call.addReg(target, RegState::Kill);
    else
        call.addGlobalAddress(fx.module->getFunction("callee") ? fx.module->getFunction("callee")
                                                               : fx.function("callee"));
    // The implicit definitions of the return address and R63 are dead, as nothing after the call
    // reads them.
    call.addReg(Kestrin::R0, RegState::Kill)
        .addRegMask(fx.regs().getCallPreservedMask(*fx.mf, CallingConv::C))
        .addReg(fx.regs().getRARegister(), RegState::ImplicitDefine | RegState::Dead | RegState::EarlyClobber)
        .addReg(Kestrin::R63, RegState::ImplicitDefine | RegState::Dead);
    return *call;
}

} // namespace

TEST(backend_instr_patcher, calls_set_the_return_address_and_end_their_block)
{
    for (const call_case &c : call_cases) {
        SCOPED_TRACE(c.name);
        patcher_fixture fx(c.triple);
        ASSERT_TRUE(fx.mf);
        fx.bb->addLiveIn(Kestrin::R0);
        if (c.target)
            fx.bb->addLiveIn(c.target);
        // Sets up the argument and also gives the block an instruction that has to stay in front
        // of the return-address moves.
        fx.add(Kestrin::FMA_MOV_i32, Kestrin::R0).addImm(7).addImm(0).addImm(0);
        add_call(fx, c.pseudo, c.target);
        MachineBasicBlock *after = nullptr;
        if (c.last) {
            after = fx.mf->CreateMachineBasicBlock();
            fx.mf->push_back(after);
            fx.bb->addSuccessor(after);
        }
        // The code to run after the return sits in the successor when the call already ends its
        // block. Otherwise it follows the call in the same block, and the patcher has to cut it
        // off.
        MachineBasicBlock *tail = c.last ? after : fx.bb;
        // The call killed R0, so this read is marked undef and claims no value from before the
        // call.
        BuildMI(*tail, tail->end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32), Kestrin::R1)
            .addReg(Kestrin::R0, RegState::Undef)
            .addImm(0)
            .addImm(0);
        BuildMI(*tail, tail->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET));
        EXPECT_TRUE(fx.patch());
        EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();

        // Two blocks in every row: the split makes the second one, and the row with a successor
        // must not gain a third.
        ASSERT_EQ(fx.mf->size(), 2u);
        MachineBasicBlock *ret = &*std::next(fx.mf->begin());
        ASSERT_EQ(fx.bb->succ_size(), 1u);
        EXPECT_EQ(*fx.bb->succ_begin(), ret);
        EXPECT_EQ(ret->front().getOpcode(), Kestrin::FMA_MOV_i32);
        EXPECT_EQ(ret->back().getOpcode(), unsigned(Kestrin::PSEUDO_RET));
        /* The block: the argument's move, the return-address moves, the
         * call last. */
        ASSERT_EQ(fx.bb->size(), 2 + c.moves.size());
        auto it = std::next(fx.bb->begin());
        for (const auto &move : c.moves) {
            EXPECT_EQ(it->getOpcode(), Kestrin::FMA_MOV_i32);
            EXPECT_EQ(it->getOperand(0).getReg(), move.first);
            ASSERT_TRUE(it->getOperand(1).isMBB());
            // The return address is the address of the block after the call, which is why the call
            // must end its own block.
            EXPECT_EQ(it->getOperand(1).getMBB(), ret);
            EXPECT_EQ(it->getOperand(1).getTargetFlags(), move.second);
            ++it;
        }
        const MachineInstr &call = *it;
        ASSERT_EQ(call.getOpcode(), c.call);
        // The link register is both written and read by the hardware call, so it appears twice
        // before the target operands, the read being a kill.
        EXPECT_EQ(call.getOperand(0).getReg(), Kestrin::R63);
        EXPECT_EQ(call.getOperand(1).getReg(), Kestrin::R63);
        EXPECT_TRUE(call.getOperand(1).isKill());
        // Advances only on address operands, since the flags have no entry for register sources.
        unsigned flag = 0;
        for (unsigned n = 0; n < c.sources.size(); ++n) {
            // Each source is followed by its modifier list, so the sources are operands 3 and 5.
            const MachineOperand &mo = call.getOperand(3 + 2 * n);
            if (c.sources[n]) {
                ASSERT_TRUE(mo.isReg());
                EXPECT_EQ(mo.getReg(), c.sources[n]);
                EXPECT_TRUE(mo.isKill());
            } else {
                ASSERT_TRUE(mo.isGlobal());
                EXPECT_EQ(mo.getGlobal()->getName(), "callee");
                EXPECT_EQ(mo.getTargetFlags(), c.flags[flag++]);
            }
        }
        /* The argument and the mask travel with the call. */
        bool argument = false, mask = false;
        // The operand list must still show that the call reads R0 and which registers it
        // preserves. Without the implicit use the move to R0 would look dead, and without the mask
        // later code could assume that registers survive the call.
        for (const MachineOperand &mo : call.operands()) {
            argument |= mo.isReg() && mo.isImplicit() && mo.isUse() && mo.getReg() == Kestrin::R0;
            mask |= mo.isRegMask();
        }
        EXPECT_TRUE(argument);
        EXPECT_TRUE(mask);
        // Instructions after a terminator would be invalid in the block, so this goes together
        // with the call being last.
        EXPECT_TRUE(call.isTerminator());
        EXPECT_TRUE(ret->getBasicBlock() == nullptr || c.last);
        EXPECT_EQ(fx.verify(), "");
    }
}

/* Blend shaders call without a stack, only through a 32-bit register. */
TEST(backend_instr_patcher, a_call_without_a_stack_takes_only_a_32_bit_register)
{
    {
        patcher_fixture fx("kestrin---qcf2", true);
        ASSERT_TRUE(fx.mf);
        fx.bb->addLiveIn(Kestrin::R0);
        fx.bb->addLiveIn(Kestrin::R5);
        add_call(fx, Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i32, Kestrin::R5);
        fx.add(Kestrin::PSEUDO_RET);
        EXPECT_TRUE(fx.patch());
        EXPECT_TRUE(fx.errors.empty());
        // No return-address move is added for this kind of call. The call is alone in its block
        // and the return has moved to a second one.
        ASSERT_EQ(fx.bb->size(), 1u);
        const MachineInstr &call = fx.bb->front();
        EXPECT_EQ(call.getOpcode(), Kestrin::ADD_CALL_NOSTACK);
        // The target register is the first operand: this call has no link-register operands in
        // front of it.
        EXPECT_EQ(call.getOperand(0).getReg(), Kestrin::R5);
        EXPECT_EQ(fx.mf->size(), 2u);
        EXPECT_EQ(fx.verify(), "");
    }
    // Either the target is a function address or the register holds 64 bits; neither fits a call
    // that takes one 32-bit register.
    const struct {
        unsigned pseudo;
        MCRegister target;
        const char *message;
    } refused[] = {
        { Kestrin::FMA_and_ADD_PSEUDO_CALL_i64, MCRegister(), "cannot call a function directly" },
        { Kestrin::FMA_and_ADD_PSEUDO_CALL_i32, MCRegister(), "cannot call a function directly" },
        { Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i64, Kestrin::D5, "cannot take a 64-bit target address" },
    };
    for (const auto &r : refused) {
        patcher_fixture fx("kestrin---qcf2", true);
        ASSERT_TRUE(fx.mf);
        fx.bb->addLiveIn(Kestrin::R0);
        if (r.target)
            fx.bb->addLiveIn(r.target);
        add_call(fx, r.pseudo, r.target);
        fx.add(Kestrin::PSEUDO_RET);
        // The result is not checked, because here, unlike in the other refusals, the call itself
        // is removed although an error is reported.
        fx.patch();
        ASSERT_EQ(fx.errors.size(), 1u);
        EXPECT_NE(fx.errors[0].find(r.message), std::string::npos) << fx.errors[0];
        /* Nothing of the call is left for later passes. */
        for (const MachineBasicBlock &b : *fx.mf)
            for (const MachineInstr &mi : b)
                EXPECT_FALSE(mi.isCall());
    }
}

/* A texture word in index mode 01 that does not name both indices learns
 * where its result goes: the first destination register plus 2, or plus
 * 4 with bit 27 (the second texel of a dual read, also of the six- and
 * eight-word reads). */
TEST(backend_instr_patcher, texture_words_name_their_destination)
{
    const TargetRegisterClass *const q = &Kestrin::GP128RegsRegClass;
    const struct {
        unsigned opcode;
        const TargetRegisterClass *rc; /* a tuple starting at R8; null: R5 */
        // The destination goes into the word from bit 12 up. For a tuple at R8 that is 8 + 2 = 10,
        // so 0x4 becomes 0xA004, and with bit 27 it is 8 + 4 = 12. For R5 it is 7, which replaces
        // the old 0x3F in the field while bit 20 is kept.
        uint64_t word, want;
    } rows[] = {
        { Kestrin::ADD_TEXC_NOCONV_i128, q, 0x4, 0x4 | (10u << 12) },
        { Kestrin::ADD_TEXC_NOCONV_i128, q, 0x4 | (1u << 27), 0x4 | (1u << 27) | (12u << 12) },
        { Kestrin::ADD_TEXC_NOCONV_i32, nullptr, 0x4 | (0x3Fu << 12) | (1u << 20), 0x4 | (7u << 12) | (1u << 20) },
        { Kestrin::ADD_TEXC_NOCONV_i128, q, 0xC, 0xC },         /* index mode 11 */
        { Kestrin::ADD_TEXC_NOCONV_i128, q, 0x4 | 0x800, 0x4 | 0x800 }, /* both indices named */
        { Kestrin::ADD_TEXC_NOCONV_i192, &Kestrin::GP192RegsRegClass, 0x4, 0x4 | (10u << 12) },
        { Kestrin::ADD_TEXC_CONV_i192, &Kestrin::GP192RegsRegClass, 0x4 | (1u << 27), 0x4 | (1u << 27) | (12u << 12) },
        { Kestrin::ADD_TEXC_NOCONV_i256, &Kestrin::GP256RegsRegClass, 0x4 | (1u << 27), 0x4 | (1u << 27) | (12u << 12) },
    };
    for (const auto &r : rows) {
        patcher_fixture fx;
        ASSERT_TRUE(fx.mf);
        const TargetRegisterInfo &tri = *fx.mf->getSubtarget().getRegisterInfo();
        MCRegister dst = Kestrin::R5;
        // Finds the tuple by its first register, so the table needs no name for each wide
        // register.
        if (r.rc)
            for (MCRegister t : *r.rc)
                if (tri.getSubReg(t, Kestrin::subreg_0) == Kestrin::R8)
                    dst = t;
        if (r.rc) {
            // If no tuple starts at R8 the default R5 would remain and the expected words would be
            // wrong, so the row stops here.
            ASSERT_NE(dst, MCRegister(Kestrin::R5)) << "no tuple of " << tri.getRegClassName(r.rc) << " starts at R8";
        }
        fx.bb->addLiveIn(Kestrin::R0);
        fx.bb->addLiveIn(Kestrin::R1);
        fx.add(r.opcode, dst).addReg(Kestrin::R0).addImm(0).addReg(Kestrin::R1).addImm(0).addImm(int64_t(r.word)).addImm(0).addImm(0);
        // The pass reports a change exactly when the word differs, so the rows that already stand
        // as they should must report none.
        EXPECT_EQ(fx.patch(), r.word != r.want);
        // The word is operand 5, after the destination and two sources with their lists.
        EXPECT_EQ(uint64_t(fx.bb->front().getOperand(5).getImm()), r.want) << std::hex << r.word;
        if (r.opcode != Kestrin::ADD_TEXC_CONV_i192) { /* outside a fragment shader the word wants NOCONV */
            EXPECT_EQ(fx.verify(), "");
        }
    }
    /* A word in a register is left alone. */
    patcher_fixture fx;
    ASSERT_TRUE(fx.mf);
    fx.bb->addLiveIn(Kestrin::R0);
    // Here operand 5 is a register. Its value is not known when patching, so there is no immediate
    // to write the destination into.
    fx.add(Kestrin::ADD_TEXC_NOCONV_i32, Kestrin::R5)
        .addReg(Kestrin::R0).addImm(0).addReg(Kestrin::R0).addImm(0).addReg(Kestrin::R0).addImm(0).addImm(0);
    EXPECT_FALSE(fx.patch());
}

/* A viewport transform in mid-block starts a block of its own, which
 * receives what is live there; one already first stays where it is. */
TEST(backend_instr_patcher, a_viewport_transform_starts_its_block)
{
    // The three forms of the transform are expected to behave alike, and each gets a new function.
    for (unsigned opcode : { unsigned(Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT), unsigned(Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1),
                             unsigned(Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1) }) {
        patcher_fixture fx;
        ASSERT_TRUE(fx.mf);
        fx.bb->addLiveIn(Kestrin::Q0);
        fx.bb->addLiveIn(Kestrin::R20);
        // Written before the transform and read after it, so R8 has to cross the new block
        // boundary as a live-in.
        fx.add(Kestrin::FMA_MOV_i32, Kestrin::R8).addImm(3).addImm(0).addImm(0);
        fx.add(opcode).addReg(Kestrin::Q0).addImm(0).addImm(0);
        fx.add(Kestrin::FMA_MOV_i32, Kestrin::R9).addReg(Kestrin::R8).addImm(0).addImm(0);
        fx.add(Kestrin::PSEUDO_RET);
        EXPECT_TRUE(fx.patch());
        ASSERT_EQ(fx.mf->size(), 2u);
        MachineBasicBlock *tail = &*std::next(fx.mf->begin());
        EXPECT_EQ(fx.bb->size(), 1u);
        ASSERT_EQ(fx.bb->succ_size(), 1u);
        EXPECT_EQ(*fx.bb->succ_begin(), tail);
        EXPECT_EQ(tail->front().getOpcode(), opcode);
        // The transform, the move to R9 and the return.
        EXPECT_EQ(tail->size(), 3u);
        std::set<unsigned> live;
        for (const MachineBasicBlock::RegisterMaskPair &p : tail->liveins())
            live.insert(p.PhysReg);
        // Q0 comes in and is still live, R8 is defined in the first block, and R20 is never
        // mentioned but never killed either, so dropping it would lose a value that passes
        // through.
        EXPECT_EQ(live, (std::set<unsigned>{ Kestrin::Q0, Kestrin::R8, Kestrin::R20 }));
        EXPECT_EQ(fx.verify(), "");

        /* Run again: the transform is first now and nothing changes. */
        EXPECT_FALSE(fx.patch());
        EXPECT_EQ(fx.mf->size(), 2u);
    }
}

/* The eight half-precision operations with the same operand twice: "abs"
 * on both has an encoding only for two different source ports, so the
 * second source is first copied through FABS_v2f16; combinations that
 * encode in any order, and different operands, are left. What the
 * patched code computes is what the original lists say. */
TEST(backend_instr_patcher, identical_half_sources_are_rewritten_through_an_absolute_value)
{
    const uint64_t abs = kestrinModifierListOf({ KMOD_abs });
    const uint64_t abs_h10 = kestrinModifierListOf({ 95, KMOD_abs }); /* "h10": the lanes swapped */
    const uint64_t lt = kestrinModifierListOf({ KMOD_lt });
    struct row {
        const char *what;
        unsigned opcode;
        bool immediate;         /* both sources the immediate 0xC000BC00, else R2 */
        unsigned second;        /* the second source's register (0: the same as the first) */
        uint64_t first_list, second_list, own_list;
        bool rewritten;
        // The copy already holds absolute values, so "abs" leaves the second list. A lane swap
        // given with it still has to be applied and stays.
        uint64_t second_after;  /* the rewritten operation's second list */
    };
    const row rows[] = {
        { "max, abs on both", Kestrin::FMA_FMAX_v2f16, false, 0, abs, abs, 0, true, 0 },
        { "min, abs on both", Kestrin::FMA_FMIN_v2f16, false, 0, abs, abs, 0, true, 0 },
        { "min on the ADD unit", Kestrin::ADD_FMIN_v2f16, false, 0, abs, abs, 0, true, 0 },
        { "max on the ADD unit", Kestrin::ADD_FMAX_v2f16, false, 0, abs, abs, 0, true, 0 },
        { "a sum keeps its lane pick", Kestrin::FMA_FADD_v2f16, false, 0, abs, abs_h10, 0, true,
          kestrinModifierListOf({ 95 }) },
        { "a sum on the ADD unit", Kestrin::ADD_FADD_v2f16, false, 0, abs_h10, abs, 0, true, 0 },
        { "a compare keeps its condition", Kestrin::FMA_FCMP_v2f16, false, 0, abs, abs, lt, true, 0 },
        { "a compare on the ADD unit", Kestrin::ADD_FCMP_v2f16, false, 0, abs, abs, lt, true, 0 },
        { "equal immediates are one operand", Kestrin::FMA_FMAX_v2f16, true, 0, abs, abs, 0, true, 0 },
        { "abs on one source only", Kestrin::FMA_FMAX_v2f16, false, 0, 0, abs, 0, false, 0 },
        { "no modifiers", Kestrin::FMA_FADD_v2f16, false, 0, 0, 0, 0, false, 0 },
        { "different registers", Kestrin::FMA_FMIN_v2f16, false, Kestrin::R3, abs, abs, 0, false, 0 },
        { "an immediate and a register", Kestrin::FMA_FMAX_v2f16, true, Kestrin::R2, abs, abs, 0, false, 0 },
    };
    // The halves include -1.0, -2.0 and other ordinary values, the smallest negative subnormal,
    // the largest finite value, negative infinity and a NaN, so the rewrite is compared at the
    // edges of the format too.
    const uint32_t inputs[][2] = { { 0xC000BC00u, 0x3C00C400u }, { 0x80017BFFu, 0x00000001u },
                                   { 0xFC007E00u, 0xBC003C00u }, { 0x4200C200u, 0xC2004200u } };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        patcher_fixture fx;
        ASSERT_TRUE(fx.mf);
        MachineInstrBuilder b = fx.add(r.opcode, Kestrin::R1);
        if (r.immediate)
            b.addImm(0xC000BC00);
        else
            b.addReg(Kestrin::R2);
        b.addImm(int64_t(r.first_list));
        // The second register takes precedence over the immediate, which is how the last row gets
        // an immediate first source and R2 as its second.
        if (r.second)
            b.addReg(r.second);
        else if (r.immediate)
            b.addImm(0xC000BC00);
        else
            b.addReg(Kestrin::R2);
        b.addImm(int64_t(r.second_list)).addImm(int64_t(r.own_list));

        // Evaluates the block as it is at the time of the call; the register holding the result is
        // cleared first so that it starts the same in each run.
        auto run = [&](const uint32_t in[2]) {
            kestrin_mi_eval eval(*fx.mf);
            eval.set(Kestrin::R1, 0);
            eval.set(Kestrin::R2, in[0]);
            eval.set(Kestrin::R3, in[1]);
            EXPECT_TRUE(eval.run()) << eval.error;
            return eval.phys[Kestrin::R1].w[0];
        };
        std::vector<uint32_t> before;
        for (const auto &in : inputs)
            before.push_back(run(in));

        EXPECT_EQ(fx.patch(), r.rewritten);
        ASSERT_EQ(fx.bb->size(), r.rewritten ? 2u : 1u);
        if (r.rewritten) {
            const MachineInstr &copy = fx.bb->front(), &op = fx.bb->back();
            EXPECT_EQ(copy.getOpcode(), Kestrin::FMA_FABS_v2f16);
            // The copy goes into the operation's own destination, so no free register has to be
            // found. That works because the operation reads its first source from R2 or an
            // immediate and overwrites R1 only after reading it.
            EXPECT_EQ(copy.getOperand(0).getReg(), Kestrin::R1);
            EXPECT_EQ(copy.getOperand(1).getType(), r.immediate ? MachineOperand::MO_Immediate : MachineOperand::MO_Register);
            EXPECT_EQ(copy.getOperand(2).getImm(), 0);
            EXPECT_EQ(copy.getOperand(3).getImm(), 0);
            EXPECT_EQ(op.getOpcode(), r.opcode);
            // The first source keeps its list, "abs" included; only the second was moved to
            // another register.
            EXPECT_EQ(uint64_t(op.getOperand(2).getImm()), r.first_list);
            ASSERT_TRUE(op.getOperand(3).isReg());
            EXPECT_EQ(op.getOperand(3).getReg(), Kestrin::R1);
            // The copy has this one reader, so the value ends here.
            EXPECT_TRUE(op.getOperand(3).isKill());
            EXPECT_EQ(uint64_t(op.getOperand(4).getImm()), r.second_after);
            EXPECT_EQ(uint64_t(op.getOperand(5).getImm()), r.own_list);
            for (const MachineInstr &mi : *fx.bb) {
                KestrinModifierSet set;
                set.init(mi);
                // Each modifier set must encode as it stands, with the result 0, now that the two
                // sources are different registers.
                EXPECT_EQ(set.encode(), 0u) << fx.instrs().getName(mi.getOpcode()).str();
            }
        } else {
            EXPECT_EQ(fx.bb->front().getOpcode(), r.opcode);
        }
        // For the maximum with both halves of R2 absolute, 0xC000BC00 has to give 0x40003C00
        // before and after: 2.0 in the high lane and 1.0 in the low.
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(run(inputs[i]), before[i]) << "input " << i;
        EXPECT_EQ(fx.verify(), "");
    }
}

/* The full 32-bit product becomes the low-word tuple and then the
 * high-word tuple over the same sources; run through their hardware parts
 * they give the product the one row gave. Lists, or a destination over a
 * source (the first tuple would overwrite what the second reads), are
 * refused and the row left. */
TEST(backend_instr_patcher, the_wide_multiply_becomes_its_low_and_high_tuples)
{
    // The first pair gives 0xFFFFFFFE00000001, which needs a carry into the high word, and
    // 0x80000000 times 2 gives a low word of 0 and a high word of 1. A sign-extending multiply
    // would get the high word of the first pair wrong.
    const uint32_t inputs[][2] = {
        { 0xFFFFFFFFu, 0xFFFFFFFFu }, { 0x80000000u, 2u }, { 0x12345678u, 0x9ABCDEF0u }, { 0u, 7u }, { 1u, 0xFFFFFFFFu }
    };
    for (bool immediate : { false, true }) {
        SCOPED_TRACE(immediate ? "an immediate second source" : "two registers");
        patcher_fixture fx;
        ASSERT_TRUE(fx.mf);
        // The kill on R4 is deliberate: the check below makes sure that it is not copied onto the
        // two tuples.
        MachineInstrBuilder b = fx.add(Kestrin::FMA_PSEUDO_IMULD, Kestrin::D1).addReg(Kestrin::R4, RegState::Kill).addImm(0);
        if (immediate)
            b.addImm(0x9ABCDEF0);
        else
            b.addReg(Kestrin::R5);
        b.addImm(0).addImm(0);
        /* The evaluator keeps registers as written: the row writes D1,
         * the parts its halves. */
        auto run = [&](const uint32_t in[2], bool parts) {
            kestrin_mi_eval eval(*fx.mf);
            eval.set(Kestrin::R4, in[0]);
            eval.set(Kestrin::R5, immediate ? 0x9ABCDEF0u : in[1]);
            // A recognisable pattern goes into the pair and its halves first, so a word that is
            // never written cannot pass for a correct result.
            for (MCRegister r : { Kestrin::D1, Kestrin::R2, Kestrin::R3 })
                eval.set(r, 0xDEADBEEFDEADBEEFull);
            EXPECT_TRUE(eval.run()) << eval.error;
            // After patching, the product is put together from R2 as the low and R3 as the high
            // word, the halves of D1.
            if (parts)
                return uint64_t(eval.phys[Kestrin::R2].w[0]) | uint64_t(eval.phys[Kestrin::R3].w[0]) << 32;
            return uint64_t(eval.phys[Kestrin::D1].w[0]) | uint64_t(eval.phys[Kestrin::D1].w[1]) << 32;
        };
        std::vector<uint64_t> before;
        for (const auto &in : inputs) {
            before.push_back(run(in, false));
            // Tests the pseudo row's own evaluation against plain 64-bit arithmetic, so the later
            // comparison rests on a known product.
            EXPECT_EQ(before.back(), uint64_t(in[0]) * (immediate ? 0x9ABCDEF0u : in[1]));
        }
        EXPECT_TRUE(fx.patch());
        ASSERT_EQ(fx.bb->size(), 2u);
        // Both tuples name the whole of D1 as destination and read both sources, so each must see
        // the sources unchanged.
        const unsigned want[] = { Kestrin::FMA_and_ADD_IMULD_FRST, Kestrin::FMA_and_ADD_IMULD_SCND };
        unsigned n = 0;
        for (const MachineInstr &mi : *fx.bb) {
            EXPECT_EQ(mi.getOpcode(), want[n++]);
            ASSERT_EQ(mi.getNumOperands(), 6u);
            EXPECT_EQ(mi.getOperand(0).getReg(), Kestrin::D1);
            EXPECT_EQ(mi.getOperand(1).getReg(), Kestrin::R4);
            EXPECT_FALSE(mi.getOperand(1).isKill());
            EXPECT_EQ(mi.getOperand(3).isImm(), immediate);
        }
        EXPECT_EQ(fx.verify(), "");
        EXPECT_TRUE(fx.errors.empty());
        // Breaks each tuple into its FMA and ADD parts, the form run() evaluates with parts set.
        // The count of 4 includes the instructions inside the bundles.
        kestrin_lower_pairs(*fx.mf);
        ASSERT_EQ(fx.bb->size(), 4u);
        // The low product comes from the first FMA part and the high word from the second; the ADD
        // slots have nothing to do.
        const unsigned parts[] = { Kestrin::FMA_IMUL_i32, Kestrin::ADD_NOP_i32, Kestrin::FMA_IMULD_HI_i32,
                                   Kestrin::ADD_NOP_i32 };
        n = 0;
        /* Each tuple's two parts, bundled. */
        for (const MachineInstr &mi : fx.bb->instrs())
            EXPECT_EQ(mi.getOpcode(), parts[n++]);
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(run(inputs[i], true), before[i]) << "input " << i;
    }

    struct refusal {
        const char *what;
        // The overlap shows only through the pair: D2 is R4 and R5, so it covers the first source
        // in one row and the second in the other, while the remaining source lies outside it.
        MCRegister dst, a, b;
        uint64_t list;
    };
    const refusal refusals[] = {
        { "the destination over the first source", Kestrin::D2, Kestrin::R4, Kestrin::R6, 0 },
        { "the destination over the second source", Kestrin::D2, Kestrin::R6, Kestrin::R5, 0 },
        { "a source list", Kestrin::D1, Kestrin::R4, Kestrin::R5, kestrinModifierListOf({ KMOD_abs }) },
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        patcher_fixture fx;
        ASSERT_TRUE(fx.mf);
        fx.add(Kestrin::FMA_PSEUDO_IMULD, r.dst)
            .addReg(r.a)
            .addImm(int64_t(r.list))
            .addReg(r.b)
            .addImm(0)
            .addImm(0);
        // The row stays as built and one error names the product, so the compile fails instead of
        // giving a wrong high word.
        EXPECT_FALSE(fx.patch());
        ASSERT_EQ(fx.errors.size(), 1u);
        EXPECT_NE(fx.errors[0].find("64-bit product"), std::string::npos) << fx.errors[0];
        EXPECT_EQ(fx.bb->front().getOpcode(), Kestrin::FMA_PSEUDO_IMULD);
    }
}
