/* The machine-instruction builder, the custom inserter's dispatch and the
 * 64-bit integer expansions, run through the semantics library. */
#include <inttypes.h>
#include <limits.h>
#include <stdint.h> /* before mpfr.h: its intmax_t forms */
#include <string.h>

#include <mpfr.h>

#include <set>

#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"
#include "compiler/backend/isel/tests/inserter_test_util.h"

using namespace llvm;

namespace {

// Compares class addresses, which works because each register class is a single static object in
// LLVM. It is an identity test: a register whose class is merely a subclass of rc, or holds the
// same registers, gives false.
bool MRI_class_is(const MachineFunction &mf, Register r, const TargetRegisterClass &rc)
{
    return mf.getRegInfo().getRegClass(r) == &rc;
}

/* ---- The builder -------------------------------------------------------- */

TEST(backend_mi_builder, companion_lists_follow_the_layout)
{
    // Each test builds its own fixture, because the function, the block, the collected errors and
    // the builder belong to it. The assertion on fx.mf comes before any use, since everything
    // below dereferences it.
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    KestrinMIBuilder b;
    // With a null insertion point the builder appends to the block, so the instruction built last
    // is also the block's last one. Later tests rely on this when they look at fx.bb->back().
    b.bind(*fx.mf, *fx.bb, nullptr, DebugLoc());
    const Register x = b.newReg64();

    /* A source with code 0 still gets its (empty) list. */
    Register t;
    // beginNewDef creates the destination register itself, picks its class from the opcode and
    // hands it back through t, so t must not be read earlier. addRegLo names the low half of the
    // 64-bit x by its sub-register index instead of copying it out first.
    b.beginNewDef(Kestrin::FMA_MOV_i32, t).addRegLo(x);
    // So far there are three operands: destination, source and the source's list. The
    // instruction's own list is missing until finish, which brings the count to four. The count is
    // asserted, not just expected, because the next lines index operands 1 and 2.
    ASSERT_EQ(b.MI->getNumOperands(), 3u);
    EXPECT_EQ(b.MI->getOperand(1).getSubReg(), unsigned(Kestrin::subreg_0));
    EXPECT_TRUE(b.MI->getOperand(2).isImm());
    EXPECT_EQ(b.MI->getOperand(2).getImm(), 0);
    b.finish();
    EXPECT_EQ(b.MI->getNumOperands(), 4u) << "finish with code 0 appends the empty list";
    EXPECT_EQ(b.MI->getOperand(3).getImm(), 0);
    EXPECT_TRUE(MRI_class_is(*fx.mf, t, Kestrin::GPRegsRegClass));

    /* Generic opcodes take no lists. */
    const Register c = b.newReg32();
    // LLVM fixes the operand layout of its target-independent opcodes, so a list appended here
    // would make the instruction malformed. COPY must end with exactly destination and source, and
    // finish must add nothing.
    b.beginDef(TargetOpcode::COPY, c).addReg(t).finish();
    EXPECT_EQ(b.MI->getNumOperands(), 2u);
    const Register i = b.newReg64();
    b.beginDef(TargetOpcode::IMPLICIT_DEF, i).finish();
    EXPECT_EQ(b.MI->getNumOperands(), 1u);
    const Register s = b.newReg64();
    // The four operands are the destination, the 64-bit base, the word to insert and the
    // sub-register index. The index is a plain immediate of the generic opcode and must not be
    // taken for a list.
    b.beginDef(TargetOpcode::INSERT_SUBREG, s).addReg(i).addReg(c).addImm(Kestrin::subreg_0).finish();
    EXPECT_EQ(b.MI->getNumOperands(), 4u);
    const MachineInstr *phi = b.buildPhi2(b.newReg32(), t, fx.bb, c, fx.bb);
    EXPECT_EQ(phi->getNumOperands(), 5u) << "destination, then a value and a block each";

    /* Two codes, and the second dropped without a first. */
    Register k;
    // The layout for two sources is destination 0, source 1 with its list 2, source 3 with its
    // list 4, and the instruction list 5. The negation therefore shows up in operand 4 and the two
    // codes given to finish2 in operand 5.
    b.beginNewDef(Kestrin::FMA_ICMP_u32, k).addReg(t).addRegNeg(c).finish2(KMC_natural, KMC_high);
    EXPECT_EQ(uint64_t(b.MI->getOperand(4).getImm()), uint64_t(0x7910)) << "[neg]";
    EXPECT_EQ(uint64_t(b.MI->getOperand(5).getImm()), uint64_t(0x627720));
    // Callers with an optional code can pass 0 for it, but a first code of 0 empties the whole
    // list: "high" is not moved into the first place, and operand 5 reads 0.
    b.beginNewDef(Kestrin::FMA_ICMP_u32, k).addReg(t).addReg(c).finish2(0, KMC_high);
    EXPECT_EQ(b.MI->getOperand(5).getImm(), 0);
    EXPECT_EQ(kestrinModList(KMC_natural, KMC_low), uint64_t(0x707720));

    /* A 64-bit destination class gives a 64-bit register. */
    Register w;
    // The register class has to come from the opcode's descriptor and not from the sources: both
    // sources here are 32-bit registers, while the product needs a pair.
    b.beginNewDef(Kestrin::FMA_PSEUDO_IMULD, w).addReg(t).addReg(c).finish();
    EXPECT_TRUE(MRI_class_is(*fx.mf, w, Kestrin::GP64RegsRegClass));

    // The empty list holds no code at all, and that includes code 0. A lookup that compared unused
    // positions of the list with the code would report 0 as present.
    for (unsigned code = 0; code < 256; ++code)
        EXPECT_FALSE(kestrinModListHasCode(0, code));
    // The value is the one built above from "natural" and "high", so a lookup must find the second
    // code as well as the first, and must not confuse "high" with "low".
    EXPECT_TRUE(kestrinModListHasCode(0x627720, KMC_high));
    EXPECT_FALSE(kestrinModListHasCode(0x627720, KMC_low));
}

/* An instruction begun before a bundle's inner member joins the bundle;
 * before its first member it stays outside. */
TEST(backend_mi_builder, begin_inside_a_bundle_joins_it)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register x = fx.input(false);
    // Both copies are made with LLVM's own BuildMI, so the bundle exists before the builder under
    // test touches the block.
    MachineInstr *first = BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.tii().get(TargetOpcode::COPY),
                                  fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass))
                              .addReg(x);
    MachineInstr *second = BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.tii().get(TargetOpcode::COPY),
                                   fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass))
                               .addReg(x);
    // Bundling is a pair of flags: this call marks second as tied to its predecessor and first as
    // tied to its successor. Both must agree along the whole chain, which is why the new
    // instruction's two flags and first's flag are all checked below.
    second->bundleWithPred();
    KestrinMIBuilder b;
    b.bind(*fx.mf, *fx.bb, second, DebugLoc());
    // The new instruction lands between first and second. If it were inserted without the bundle
    // flags it would split the chain: first would claim a bundled successor that did not claim it
    // back.
    b.beginDef(TargetOpcode::COPY, b.newReg32()).addReg(x).finish();
    MachineInstr *inner = b.MI;
    EXPECT_EQ(inner->getNextNode(), second);
    EXPECT_TRUE(inner->isBundledWithPred());
    EXPECT_TRUE(inner->isBundledWithSucc());
    EXPECT_TRUE(first->isBundledWithSucc());
    // Rebinding moves the same builder to another insertion point. Before the bundle's head there
    // is no predecessor to be tied to, so the new copy must carry neither flag.
    b.bind(*fx.mf, *fx.bb, first, DebugLoc());
    b.beginDef(TargetOpcode::COPY, b.newReg32()).addReg(x).finish();
    EXPECT_EQ(b.MI->getNextNode(), first);
    EXPECT_FALSE(b.MI->isBundled());
}

/* A live-in copy goes back into its physical register, which the list
 * collects; any other operand adds nothing. */
TEST(backend_mi_builder, live_in_copies_go_back_to_their_registers)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register in = fx.input(false), other = fx.input(false);
    // Only in is recorded as the virtual copy of a physical live-in. The register other is an
    // ordinary virtual register as far as this table knows, so it serves as the negative case.
    fx.mf->getRegInfo().addLiveIn(fx.inputs[0], in);
    KestrinMIBuilder b;
    b.bind(*fx.mf, *fx.bb, nullptr, DebugLoc());
    SmallVector<MCRegister, 2> regs;
    // The size is taken after the inputs were set up, so that any growth comes from the two calls
    // below. Neither the register without a live-in entry nor the immediate may add an
    // instruction.
    const size_t before = fx.bb->size();
    kestrinCopyToLiveInPhysReg(*fx.mf, b, regs, MachineOperand::CreateReg(other, false));
    kestrinCopyToLiveInPhysReg(*fx.mf, b, regs, MachineOperand::CreateImm(0));
    EXPECT_EQ(fx.bb->size(), before);
    // The physical register is looked up from the virtual one through the live-in table, then a
    // copy is built towards it. The direction matters: operand 0 is the physical register and
    // operand 1 the virtual one, the reverse of the copy at function entry.
    kestrinCopyToLiveInPhysReg(*fx.mf, b, regs, MachineOperand::CreateReg(in, false));
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0], fx.inputs[0]);
    const MachineInstr &copy = fx.bb->back();
    ASSERT_TRUE(copy.isCopy());
    EXPECT_EQ(copy.getOperand(0).getReg(), Register(fx.inputs[0]));
    EXPECT_EQ(copy.getOperand(1).getReg(), in);
    EXPECT_EQ(copy.getNumOperands(), 2u);
}

/* Whether a texture word takes the convergent form: with both indices in
 * the word (bit 11) or index mode 3, a sample at the levels 5 or 7, or an
 * operation 5; with index mode 1, in a fragment shader only. */
TEST(backend_mi_builder, texture_words_that_need_the_convergent_form)
{
    // Packs the four fields at bits 12, 20, 2 and 11. For example word(7, 5, 3, false) is 0x7000 |
    // 0x500000 | 0xC = 0x50700C, and word(7, 5, 0, true) is 0x507000 | 0x800 = 0x507800.
    const auto word = [](unsigned op, unsigned level, unsigned mode, bool both) -> uint64_t {
        return uint64_t(op) << 12 | uint64_t(level) << 20 | uint64_t(mode) << 2 | (both ? 0x800u : 0u);
    };
    for (bool k : { false, true }) {
        for (bool both : { false, true }) {
            // Bit 11 and index mode 3 are tried one without the other, so each has to be enough on
            // its own. Mode 0 with bit 11 clear gives false further down, which shows that bit 11
            // makes the difference here.
            const unsigned mode = both ? 0 : 3;
            EXPECT_TRUE(kestrinTexDescNeedsSelect(word(7, 5, mode, both), k));
            EXPECT_TRUE(kestrinTexDescNeedsSelect(word(7, 7, mode, both), k));
            // Level 6 lies between the two accepted levels, so a range check in place of two
            // comparisons would fail here. Two lines down, operation 4 with level 5 shows that the
            // level counts only together with the right operation.
            EXPECT_FALSE(kestrinTexDescNeedsSelect(word(7, 6, mode, both), k));
            EXPECT_TRUE(kestrinTexDescNeedsSelect(word(5, 0, mode, both), k));
            EXPECT_FALSE(kestrinTexDescNeedsSelect(word(4, 5, mode, both), k));
        }
        // Here the answer must equal k, the flag for a fragment shader; in the loop above the same
        // answer was expected for both values of k. Modes 0 and 2 without bit 11 give false in
        // either case.
        EXPECT_EQ(kestrinTexDescNeedsSelect(word(7, 5, 1, false), k), k) << "index mode 1";
        EXPECT_FALSE(kestrinTexDescNeedsSelect(word(5, 0, 0, false), k));
        EXPECT_FALSE(kestrinTexDescNeedsSelect(word(5, 0, 2, false), k));
    }
}

/* The routines' shapes that their callers rely on. */
TEST(backend_mi_builder, sixty_four_bit_routines_build_their_sequences)
{
    // Reduces a block to its opcode sequence, so that a whole expansion can be compared in one
    // expectation and a mismatch prints both lists.
    const auto opcodes = [](const MachineBasicBlock &bb) {
        std::vector<unsigned> v;
        for (const MachineInstr &mi : bb)
            v.push_back(mi.getOpcode());
        return v;
    };
    /* Without the fused integer additions: the product, then the
     * difference whose second source is the product. */
    {
        kestrin_inserter_fixture fx("kq5");
        ASSERT_TRUE(fx.mf);
        // States the premise: if this GPU had the fused additions, buildMulRSub could emit one
        // instruction and the expected pair below would be about the wrong path.
        ASSERT_FALSE(fx.subtarget().hasIsaImplementsInstructionsFmaPipeIntegerAdditions());
        KestrinMIBuilder b;
        b.bind(*fx.mf, *fx.bb, nullptr, DebugLoc());
        const Register x = b.newReg32(), y = b.newReg32(), z = b.newReg32(), d = b.newReg32();
        // The result is z - x * y. Subtraction does not commute, so the operand positions are
        // checked: the minuend z is operand 1 and the product operand 3, after z's list. With x =
        // 3, y = 5 and z = 17 the result is 2; swapped sources would give -2.
        b.buildMulRSub(Kestrin::FMA_IMRSUB_i32, d, x, y, z, fx.subtarget());
        EXPECT_EQ(opcodes(*fx.bb), (std::vector<unsigned>{ Kestrin::FMA_IMUL_i32, Kestrin::FMA_ISUB_i32 }));
        const MachineInstr &sub = fx.bb->back();
        EXPECT_EQ(sub.getOperand(1).getReg(), z);
        EXPECT_EQ(sub.getOperand(3).getReg(), fx.bb->front().getOperand(0).getReg());
    }
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    KestrinMIBuilder b;
    b.bind(*fx.mf, *fx.bb, nullptr, DebugLoc());
    // The register x has no definition, and need not have one, because this test looks only at the
    // shape of the sequences and neither verifies nor evaluates them.
    const Register x = b.newReg64();
    /* Unsigned: eleven instructions with the shift amount's pair; signed
     * adds the sign word, the absolute value and the sign's OR. */
    b.buildU64ToF32(x, 0, false);
    EXPECT_EQ(fx.bb->size(), 11u);
    EXPECT_EQ(fx.bb->back().getOpcode(), unsigned(Kestrin::ADD_LDEXP_f32));
    // Emptying the block lets the next sequence be counted from zero. The virtual registers stay
    // in the register info, so x can be used again.
    fx.bb->clear();
    b.buildU64ToF32(x, KMC_round_zero, true);
    std::vector<unsigned> want = { Kestrin::FMA_AND_i32, Kestrin::FMA_MUX_i32, Kestrin::FMA_and_ADD_SHADDX_iBI64,
                                   Kestrin::FMA_XOR_i32, Kestrin::FMA_XOR_i32, TargetOpcode::IMPLICIT_DEF,
                                   TargetOpcode::INSERT_SUBREG, TargetOpcode::INSERT_SUBREG };
    std::vector<unsigned> have = opcodes(*fx.bb);
    // The size is asserted because the fixed positions below depend on it: of 20 instructions,
    // index 18 is the next to last and the fourth from the end is index 16.
    ASSERT_EQ(have.size(), 20u);
    // The prefix pins the order of the sign handling. The sign word and the absolute value come
    // first, so that the rest can work on an unsigned magnitude, and the sign is put back by the
    // OR near the end.
    EXPECT_EQ(std::vector<unsigned>(have.begin(), have.begin() + 8), want);
    EXPECT_EQ(have[18], unsigned(Kestrin::FMA_OR_i32));
    const MachineInstr &fma = *std::prev(fx.bb->end(), 4);
    ASSERT_EQ(fma.getOpcode(), unsigned(Kestrin::FMA_FMA_f32));
    // FMA_FMA_f32 has three sources, each followed by its list, in operands 1 to 6, which leaves
    // operand 7 for the instruction list. The rounding belongs on this step and must survive the
    // signed path too.
    EXPECT_EQ(uint64_t(fma.getOperand(7).getImm()), kestrinModList(KMC_round_zero)) << "the rounding";
    /* The wide compare: with "m1" both halves are the word, otherwise the
     * high half is a zero. */
    for (unsigned code2 : { unsigned(KMC_m1), 0u }) {
        // The two rounds cover a true result of all ones and one of 1. In 64 bits the first is the
        // same word in both halves, while the second needs a high half of 0, so the last step
        // differs.
        fx.bb->clear();
        const Register d = b.newReg64();
        b.buildCmp64Wide(Kestrin::FMA_ICMPI_u32, d, x, x, KMC_ge, code2);
        const MachineInstr &last = fx.bb->back();
        ASSERT_EQ(last.getOpcode(), unsigned(TargetOpcode::INSERT_SUBREG));
        // The high half is inserted last, so operand 2 of the final INSERT_SUBREG is whatever was
        // chosen for the upper word.
        EXPECT_EQ(last.getOperand(3).getImm(), int64_t(Kestrin::subreg_1));
        const MachineInstr &low = fx.bb->front();
        EXPECT_EQ(uint64_t(low.getOperand(5).getImm()), kestrinModList(KMC_ge, code2));
        // The second instruction of the block produces the compare's word. With "m1" its register
        // is inserted again as the high half, with no extra instruction. Otherwise a move must sit
        // directly in front of the last insertion to supply the upper word.
        if (code2)
            EXPECT_EQ(last.getOperand(2).getReg(), std::next(fx.bb->begin())->getOperand(0).getReg()) << "the word";
        else
            EXPECT_EQ(std::prev(fx.bb->end(), 2)->getOpcode(), unsigned(Kestrin::FMA_MOV_i32));
    }
}

/* ---- Dispatch ------------------------------------------------------------ */

TEST(backend_custom_inserter, builder_is_made_once_and_left_without_a_location)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    // The builder is created on demand, so it must not exist before the first expansion.
    // peekMIBuilder only looks and does not create it, otherwise this check would prove nothing.
    EXPECT_EQ(fx.tii().peekMIBuilder(), nullptr);
    const Register a = fx.input(true), b = fx.input(true);
    const Register d = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP64RegsRegClass);
    fx.build(Kestrin::PSEUDO_IMUL_i64, d).addReg(a).addImm(0).addReg(b).addImm(0).addImm(0);
    // The returned block is where the caller goes on. A multiplication expands in a straight line,
    // so it must be the block that was passed in; expansions that split the block return the join
    // block instead.
    MachineBasicBlock *next = fx.expand();
    EXPECT_EQ(next, fx.bb);
    KestrinMIBuilder *first = fx.tii().peekMIBuilder();
    ASSERT_NE(first, nullptr);
    // The builder outlives the expansion, and a DebugLoc is a tracked reference to a metadata
    // node. Leaving one set would carry this pseudo's location into later work and keep a
    // reference into its metadata.
    EXPECT_FALSE(first->DL);
    for (const MachineInstr &mi : *fx.bb)
        EXPECT_NE(mi.getOpcode(), unsigned(Kestrin::PSEUDO_IMUL_i64));
    EXPECT_EQ(fx.verify(), "");

    /* A second call reuses it. */
    const Register e = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP64RegsRegClass);
    // The new pseudo reads d, the result of the first expansion, and is placed before the
    // terminator so that the block stays well formed.
    MachineInstr *again = BuildMI(*fx.bb, fx.bb->getFirstTerminator(), DebugLoc(), fx.tii().get(Kestrin::PSEUDO_ABS_s64), e)
                              .addReg(d).addImm(0).addImm(0);
    fx.tl().EmitInstrWithCustomInserter(*again, fx.bb);
    EXPECT_EQ(fx.tii().peekMIBuilder(), first);
    EXPECT_TRUE(fx.errors.empty());
}

// Covers the three ways the dispatch can end without an expansion: a pseudo left for a later
// stage, an opcode handed to LLVM, and a target opcode nothing handles. Only the last may report
// an error.
TEST(backend_custom_inserter, staging_pseudo_stays_and_unbuilt_pseudo_fails_the_compile)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register a = fx.input(true), v = fx.input(true);
    const Register d = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP128RegsRegClass);
    fx.build(Kestrin::PSEUDO_ATOM_PRE_C, d).addReg(a).addImm(0).addReg(v).addImm(0).addReg(v).addImm(0).addImm(0);
    // The pointer is kept so that the instruction can be examined after expand. That is valid
    // because this pseudo is not erased, which is the very thing being checked.
    MachineInstr *staging = fx.pseudo;
    EXPECT_EQ(fx.expand(), fx.bb);
    EXPECT_EQ(staging->getParent(), fx.bb) << "left in place";
    EXPECT_TRUE(fx.errors.empty());
    /* LLVM's own flagged opcodes are LLVM's. */
    MachineInstr *patch = BuildMI(*fx.bb, fx.bb->getFirstTerminator(), DebugLoc(), fx.tii().get(TargetOpcode::PATCHPOINT));
    const size_t before = fx.bb->size();
    // PATCHPOINT carries LLVM's custom inserter flag, so it can arrive here on any target. The
    // call must give back the same block and neither replace the instruction nor add to the block.
    EXPECT_EQ(fx.tl().EmitInstrWithCustomInserter(*patch, fx.bb), fx.bb);
    EXPECT_EQ(patch->getParent(), fx.bb);
    EXPECT_EQ(fx.bb->size(), before);
    // The PATCHPOINT was built without operands, just to reach the dispatch, so it is taken out
    // again before the block is used further.
    patch->eraseFromParent();
    EXPECT_TRUE(fx.errors.empty());

    const Register q = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
    /* Any target opcode without an expansion (here a hardware one). */
    MachineInstr *div = BuildMI(*fx.bb, fx.bb->getFirstTerminator(), DebugLoc(), fx.tii().get(Kestrin::FMA_MOV_i32), q)
                            .addReg(a, 0, Kestrin::subreg_0).addImm(0).addImm(0);
    // An opcode without an expansion still returns a usable block. The error is recorded with the
    // opcode's name and the instruction is removed, so that the compile can run on to its failure
    // without meeting the instruction again.
    EXPECT_EQ(fx.tl().EmitInstrWithCustomInserter(*div, fx.bb), fx.bb);
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("FMA_MOV_i32"), std::string::npos) << fx.errors[0];
    for (const MachineInstr &mi : *fx.bb)
        EXPECT_NE(mi.getOpcode(), unsigned(Kestrin::FMA_MOV_i32)) << "nothing unexpanded stays";
}

/* Every target opcode that asks for the custom inserter reaches an
 * expansion, except the ones whose expansions are not built yet: those
 * (and only those) fail the compile naming the opcode. The table is the
 * list of unbuilt expansions; building one takes it out. */
TEST(backend_custom_inserter, every_flagged_pseudo_expands_or_is_a_named_gap)
{
    // The set is compared for equality at the end, so it works in both directions: a flagged
    // opcode without an expansion has to be listed by name, and a listed one that starts to expand
    // has to be taken out. While it is empty, every flagged opcode the loop visits must expand.
    const std::set<std::string> unbuilt = {};
    // This fixture supplies only the descriptor table to walk over. The expansions run in a fresh
    // fixture for each opcode, so that errors, blocks and registers do not carry over from one to
    // the next.
    kestrin_fixture names("kestrin---qcf2", "kq1");
    ASSERT_TRUE(names.tm);
    const TargetInstrInfo &tii = names.instrs();
    std::set<std::string> failing;
    unsigned flagged = 0;
    // Starting at GENERIC_OP_END leaves out LLVM's own flagged opcodes, such as the PATCHPOINT
    // above, which are not this target's to expand. PSEUDO_ATOM_PRE_C is skipped because it stays
    // in place by design, which the check after expand would count as a failure.
    for (unsigned opc = TargetOpcode::GENERIC_OP_END; opc < tii.getNumOpcodes(); ++opc) {
        const MCInstrDesc &desc = tii.get(opc);
        if (!desc.usesCustomInsertionHook() || opc == Kestrin::PSEUDO_ATOM_PRE_C)
            continue;
        ++flagged;
        const std::string name = tii.getName(opc).str();
        SCOPED_TRACE(name);
        kestrin_inserter_fixture fx;
        ASSERT_TRUE(fx.mf);
        MachineRegisterInfo &mri = fx.mf->getRegInfo();
        /* Operands by the descriptor: sources are registers of their
         * class (64-bit where the class is open and the result is), lists
         * and immediates 0. */
        const TargetRegisterClass *def_rc =
            desc.getNumDefs() ? fx.tii().getRegClass(desc, 0, &fx.regs(), *fx.mf) : nullptr;
        // Records whether the result is wider than 32 bits, because the sources whose class the
        // descriptor leaves open have to match it.
        const bool wide = def_rc && fx.regs().getRegSizeInBits(*def_rc) > 32;
        Register d;
        if (desc.getNumDefs())
            d = mri.createVirtualRegister(def_rc ? def_rc : &Kestrin::GPRegsRegClass);
        // The operands are gathered first and the pseudo is built after the loop. The loop itself
        // appends IMPLICIT_DEFs to the same block, and these have to stand before the instruction
        // that reads their registers.
        std::vector<MachineOperand> ops;
        for (unsigned i = desc.getNumDefs(); i < desc.getNumOperands(); ++i) {
            const MCOperandInfo &info = desc.OpInfo[i];
            // An operand that is neither a source nor tied to a register class is a list or an
            // immediate. The value 0 means an empty list, so every pseudo is expanded in its plain
            // form, without modifiers.
            if (info.OperandType != KestrinOp::OPERAND_SOURCE && info.RegClass < 0) {
                ops.push_back(MachineOperand::CreateImm(0));
                continue;
            }
            const TargetRegisterClass *rc = fx.tii().getRegClass(desc, i, &fx.regs(), *fx.mf);
            // A known class of a size other than 32 bits gets a register of exactly that class,
            // since a fixture input comes in just two widths. The remaining sources, with open
            // classes among them, are fixture inputs as wide as the result.
            const Register r = rc && fx.regs().getRegSizeInBits(*rc) != 32 ? mri.createVirtualRegister(rc)
                                                                           : fx.input(wide);
            // A register created here has no definition yet, unlike a fixture input. The
            // IMPLICIT_DEF gives it one without giving it a particular value.
            if (rc && fx.regs().getRegSizeInBits(*rc) != 32)
                BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.tii().get(TargetOpcode::IMPLICIT_DEF), r);
            ops.push_back(MachineOperand::CreateReg(r, false));
        }
        // The fixture's build takes a destination register. An opcode without a result is
        // therefore built directly, and fx.pseudo has to be set by hand.
        MachineInstrBuilder mib = d ? fx.build(opc, d) : BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), desc);
        if (!d)
            fx.pseudo = mib.getInstr();
        for (const MachineOperand &op : ops)
            mib.add(op);
        fx.expand();
        // All blocks are searched, not just fx.bb, because an expansion may split the block and
        // leave code in the new ones.
        for (const MachineBasicBlock &b : *fx.mf)
            for (const MachineInstr &mi : b)
                EXPECT_NE(mi.getOpcode(), opc) << "the pseudo stays";
        // An error is not a failure at this point. The name is collected and judged against the
        // table after the loop; what is required here is that the message names the opcode.
        if (!fx.errors.empty()) {
            failing.insert(name);
            EXPECT_NE(fx.errors.front().find(name), std::string::npos) << fx.errors.front();
        }
    }
    // Guards the loop itself. If the flag test stopped matching, nothing would be expanded,
    // failing would be empty and the comparison below would pass without having checked a single
    // opcode.
    EXPECT_GT(flagged, 100u);
    EXPECT_EQ(failing, unbuilt);
}

/* The check finalize-isel runs in debug and sanitizer builds: a sound
 * expansion passes; a function reading a register nothing defines fails
 * the compile with an internal error instead of reaching the encoder. */
TEST(backend_custom_inserter, machine_verifier_after_the_expansions)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register a = fx.input(false), b = fx.input(false);
    const Register d = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
    // The division is used as an expansion that is expected to be sound. It has to pass first,
    // otherwise the later failure could not be put down to the added instruction.
    fx.build(Kestrin::PSEUDO_FDIV_ROUND_NE, d).addReg(a).addImm(0).addReg(b).addImm(0).addImm(0);
    fx.expand();
    EXPECT_TRUE(kestrinVerifyExpandedFunction(*fx.mf));
    EXPECT_TRUE(fx.errors.empty());

    // The register gets a class but no defining instruction, which is the one thing wrong with the
    // function. The reading instruction itself has a complete operand list, so the verifier has
    // nothing else to object to.
    const Register undefined = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
    const Register q = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
    // An expansion may have added blocks, so the instruction goes into the function's last block,
    // in front of any terminator.
    MachineBasicBlock &last = fx.mf->back();
    BuildMI(last, last.getFirstTerminator(), DebugLoc(), fx.tii().get(Kestrin::FMA_MOV_i32), q)
        .addReg(undefined)
        .addImm(0)
        .addImm(0);
    EXPECT_FALSE(kestrinVerifyExpandedFunction(*fx.mf));
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("machine verifier"), std::string::npos) << fx.errors[0];
}

/* ---- 64-bit integer expansions, by value ---------------------------------- */

struct int64_case {
    // A row ties a pseudo to a plain C++ function that computes the same result. The list is both
    // given to the instruction and mixed into the random seed.
    unsigned opcode;
    const char *name;
    uint64_t list; /* the compare's condition list */
    // All references share the two-operand signature so that one table can hold them; those for a
    // single operand ignore b.
    uint64_t (*ref)(uint64_t a, uint64_t b);
};

// Unsigned arithmetic wraps modulo 2^64, which is the low half of the product for signed and
// unsigned operands alike.
uint64_t ref_mul(uint64_t a, uint64_t b) { return a * b; }
// The negation is done unsigned, so the most negative value is defined and maps to itself: 0 -
// 0x8000000000000000 is 0x8000000000000000 again.
uint64_t ref_abs(uint64_t a, uint64_t) { return int64_t(a) < 0 ? 0 - a : a; }
uint64_t ref_clz(uint64_t a, uint64_t)
{
    // Counts down from bit 63 until a set bit is met: 1 gives 63, and 0 runs through all the bits
    // and gives 64. The test n < 64 has to come first, because the shift count 63 - n would be out
    // of range at n = 64.
    uint64_t n = 0;
    while (n < 64 && !(a & (uint64_t(1) << (63 - n))))
        ++n;
    return n;
}
// Differs from the plain count only for 0, where it gives all ones instead of 64.
uint64_t ref_clz_m(uint64_t a, uint64_t b) { return a ? ref_clz(a, b) : ~uint64_t(0); }
// Halving before adding avoids the carry out of bit 63; the last term restores the unit lost when
// both operands are odd. For 3 and 5 that is 1 + 2 + 1 = 4, and for 3 and 4 it is 1 + 2 + 0 = 3,
// rounded down.
uint64_t ref_hadd_u(uint64_t a, uint64_t b) { return (a >> 1) + (b >> 1) + (a & b & 1); }
// Here one odd operand is enough to add the unit, so halves round up: 3 and 4 give 1 + 2 + 1 = 4.
uint64_t ref_rhadd_u(uint64_t a, uint64_t b) { return (a >> 1) + (b >> 1) + ((a | b) & 1); }
uint64_t ref_hadd_s(uint64_t a, uint64_t b)
{
    // The arithmetic shift rounds towards minus infinity, so the average does as well: -3 and -4
    // give -2 + -2 + 0 = -4, the floor of -3.5.
    return uint64_t((int64_t(a) >> 1) + (int64_t(b) >> 1) + int64_t(a & b & 1));
}
uint64_t ref_rhadd_s(uint64_t a, uint64_t b)
{
    // The same operands with the OR give -2 + -2 + 1 = -3, so halves are rounded towards plus
    // infinity, also for negative values.
    return uint64_t((int64_t(a) >> 1) + (int64_t(b) >> 1) + int64_t((a | b) & 1));
}

// T decides how the bits are ordered: all ones against 0 is "lt" as int64_t, being -1, but not as
// uint64_t. M1 selects the form of a true result, all 64 bits set or the value 1. A condition code
// not named in the chain is taken as "ge".
template <typename T, int C, bool M1> uint64_t ref_cmp(uint64_t a, uint64_t b)
{
    const T x = T(a), y = T(b);
    const bool t = C == KMC_eq ? x == y : C == KMC_ne ? x != y : C == KMC_lt ? x < y : C == KMC_le ? x <= y
                   : C == KMC_gt ? x > y : x >= y;
    return t ? (M1 ? ~uint64_t(0) : 1) : 0;
}

// Makes two rows for each condition, with a true result of 1 and of all ones, and gives the same
// code to the instruction's list and to the reference so that the two cannot drift apart. The
// second row has no trailing comma, so the use has to supply it.
#define CMP_CASES(op, T, c, name)                                                                        \
    { op, name " " #c, kestrinModList(KMC_##c), ref_cmp<T, KMC_##c, false> },                          \
    { op, name " " #c " m1", kestrinModList(KMC_##c, KMC_m1), ref_cmp<T, KMC_##c, true> }

// Equality does not depend on the sign, so the signless compare appears with "eq" and "ne" and the
// unsigned one with the four orderings. The rows that are not compares carry an empty list.
const int64_case int64_cases[] = {
    { Kestrin::PSEUDO_IMUL_i64, "imul", 0, ref_mul },
    { Kestrin::PSEUDO_ABS_s64, "abs", 0, ref_abs },
    { Kestrin::PSEUDO_CLZ_u64, "clz", 0, ref_clz },
    { Kestrin::PSEUDO_CLZ_M_u64, "clz masked", 0, ref_clz_m },
    { Kestrin::PSEUDO_HADD_s64, "hadd s", 0, ref_hadd_s },
    { Kestrin::PSEUDO_HADD_u64, "hadd u", 0, ref_hadd_u },
    { Kestrin::PSEUDO_RHADD_s64, "rhadd s", 0, ref_rhadd_s },
    { Kestrin::PSEUDO_RHADD_u64, "rhadd u", 0, ref_rhadd_u },
    { Kestrin::PSEUDO_IADD_SAT_s64, "add sat s", 0, kestrin_ref_add_sat_s64 },
    { Kestrin::PSEUDO_IADD_SAT_u64, "add sat u", 0, kestrin_ref_add_sat_u64 },
    { Kestrin::PSEUDO_ISUB_SAT_s64, "sub sat s", 0, kestrin_ref_sub_sat_s64 },
    { Kestrin::PSEUDO_ISUB_SAT_u64, "sub sat u", 0, kestrin_ref_sub_sat_u64 },
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_s64, int64_t, eq, "cmp s"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_s64, int64_t, ne, "cmp s"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_s64, int64_t, lt, "cmp s"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_s64, int64_t, le, "cmp s"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_s64, int64_t, gt, "cmp s"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_s64, int64_t, ge, "cmp s"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_u64, uint64_t, lt, "cmp u"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_u64, uint64_t, le, "cmp u"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_u64, uint64_t, gt, "cmp u"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_u64, uint64_t, ge, "cmp u"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_i64, uint64_t, eq, "cmp i"),
    CMP_CASES(Kestrin::FMA_PSEUDO_CMP_i64, uint64_t, ne, "cmp i"),
};

// These pseudos take one source with its list and then the instruction list. The caller must not
// add a second source, although b still exists as an input.
bool is_unary(unsigned opcode)
{
    return opcode == Kestrin::PSEUDO_ABS_s64 || opcode == Kestrin::PSEUDO_CLZ_u64 || opcode == Kestrin::PSEUDO_CLZ_M_u64;
}
// These pseudos take two bare registers, with no lists after the sources and none for the
// instruction, so they need a form of their own when they are built.
bool is_saturating(unsigned opcode)
{
    return opcode == Kestrin::PSEUDO_IADD_SAT_s64 || opcode == Kestrin::PSEUDO_IADD_SAT_u64 ||
           opcode == Kestrin::PSEUDO_ISUB_SAT_s64 || opcode == Kestrin::PSEUDO_ISUB_SAT_u64;
}

/* Edge operands, their neighbours' halves included. */
const uint64_t edge_operands[] = { 0, 1, ~uint64_t(0), uint64_t(INT64_MIN), uint64_t(INT64_MAX), uint64_t(1) << 32,
                                   (uint64_t(1) << 32) - 1, uint64_t(1) << 31, 0xFFFFFFFF00000000ull, 2 };

/* Random operands whose halves often agree or are 0 or all ones, so the
 * high-word decisions are exercised. */
uint64_t random_operand(std::mt19937_64 &rng)
{
    // The value is drawn before the choice, so a given seed leads to the same operands in each
    // run. Half of the choices return the value as it is; the others clear the high word, fill it
    // with ones, or shift right by 0 to 63 places to spread the magnitudes.
    const uint64_t v = rng();
    switch (rng() % 6) {
    case 0: return v & 0xFFFFFFFFu;
    case 1: return v | 0xFFFFFFFF00000000ull;
    case 2: return v >> (rng() % 64);
    default: return v;
    }
}

// Expands each row once per GPU and then runs the result on many operand pairs. The order is
// fixed: the expansion is verified, lower_pairs is called, and only then are values computed from
// it.
TEST(backend_int64_expansions, results_match_the_arithmetic_on_both_multiply_forms)
{
    const uint64_t seed = kestrin_test_seed();
    for (const char *gpu : { "kq1", "kq5" }) { /* FMA_IMUL_i64, and the IMULD sequence */
        for (const int64_case &c : int64_cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + gpu);
            kestrin_inserter_fixture fx(gpu);
            ASSERT_TRUE(fx.mf);
            const Register a = fx.input(true), b = fx.input(true);
            const Register d = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP64RegsRegClass);
            // The three kinds of pseudo differ in their operand lists, so each is built to match
            // its own layout. One operand too many or too few would shift every later list to the
            // wrong position.
            if (is_unary(c.opcode))
                fx.build(c.opcode, d).addReg(a).addImm(0).addImm(0);
            else if (is_saturating(c.opcode))
                fx.build(c.opcode, d).addReg(a).addReg(b);
            else
                fx.build(c.opcode, d).addReg(a).addImm(0).addReg(b).addImm(0).addImm(int64_t(c.list));
            EXPECT_EQ(fx.expand(), fx.bb);
            EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
            // This one is asserted, because values computed from a function that does not verify
            // would say nothing about the expansion.
            ASSERT_EQ(fx.verify(), "");
            fx.lower_pairs();

            // Mixing in the opcode and the list gives the rows different sequences, while the
            // printed seed is still enough to repeat any of them. The GPU is not mixed in, so both
            // multiply forms see the same operands.
            std::mt19937_64 rng(seed ^ c.opcode ^ c.list);
            std::vector<std::pair<uint64_t, uint64_t>> pairs;
            // Ten edge values make 100 pairs, each value also against itself; the 3000 random ones
            // bring the total to 3100.
            for (uint64_t x : edge_operands)
                for (uint64_t y : edge_operands)
                    pairs.push_back({ x, y });
            for (unsigned i = 0; i < 3000; ++i) {
                const uint64_t x = random_operand(rng);
                // About one pair in four has y equal to x - 1, x or x + 1. Independent random
                // values would hardly ever be equal or adjacent, and that is where "lt", "le" and
                // "eq" part. The sum wraps, so x = 0 also yields all ones.
                pairs.push_back({ x, rng() % 4 == 0 ? x + (rng() % 3) - 1 : random_operand(rng) });
            }
            unsigned failures = 0;
            for (auto &p : pairs) {
                bool ok = false;
                // The values are given in the order in which the inputs were created, first a and
                // then b. For a single-operand pseudo the second value simply goes unread.
                const uint64_t have = fx.eval({ p.first, p.second }, d, ok);
                ASSERT_TRUE(ok);
                const uint64_t want = c.ref(p.first, p.second);
                // The counter moves only on a difference, because of the short circuit, so a
                // broken expansion reports five examples and not thousands.
                if (have != want && ++failures <= 5)
                    ADD_FAILURE() << std::hex << "a 0x" << p.first << " b 0x" << p.second << ": 0x" << have
                                  << ", want 0x" << want << " (ZUNO_TEST_SEED=" << std::dec << seed << ")";
            }
        }
    }
}

/* The edge cases the sequences' shapes promise. */
TEST(backend_int64_expansions, multiply_form_follows_the_gpu)
{
    for (const char *gpu : { "kq1", "kq5" }) {
        kestrin_inserter_fixture fx(gpu);
        ASSERT_TRUE(fx.mf);
        const Register a = fx.input(true), b = fx.input(true);
        const Register d = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP64RegsRegClass);
        fx.build(Kestrin::PSEUDO_IMUL_i64, d).addReg(a).addImm(0).addReg(b).addImm(0).addImm(0);
        fx.expand();
        unsigned wide = 0, imuld = 0, total = 0;
        for (const MachineInstr &mi : *fx.bb) {
            // Each comparison adds 0 or 1. Copies and the return are left out of the total because
            // they frame the expansion and are not part of it.
            wide += mi.getOpcode() == Kestrin::FMA_IMUL_i64;
            imuld += mi.getOpcode() == Kestrin::FMA_PSEUDO_IMULD;
            total += !mi.isCopy() && !mi.isReturn();
        }
        // The expected form follows the subtarget's feature and not the GPU's name. With IMULD
        // only the presence of one such product and the absence of the wide multiply are fixed,
        // while the other form must be a single instruction with nothing around it.
        if (fx.subtarget().hasIsaImplementsInstructionImuld()) {
            EXPECT_EQ(imuld, 1u) << gpu;
            EXPECT_EQ(wide, 0u) << gpu;
        } else {
            EXPECT_EQ(wide, 1u) << gpu;
            EXPECT_EQ(total, 1u) << gpu << ": a single instruction";
        }
    }
}

} // namespace

/* ---- Division and remainder, by value -------------------------------------- */

namespace {

// One division or remainder pseudo. The width and the signedness decide how operands are extended
// into a register and how the result is masked, and the width also decides which of the two tests
// runs the row.
struct divide_case {
    unsigned opcode;
    const char *name;
    unsigned bits;
    bool is_signed, rem;
};

const divide_case divide_cases[] = {
    { Kestrin::PSEUDO_DIV_u8, "div u8", 8, false, false },   { Kestrin::PSEUDO_REM_u8, "rem u8", 8, false, true },
    { Kestrin::PSEUDO_DIV_s8, "div s8", 8, true, false },    { Kestrin::PSEUDO_REM_s8, "rem s8", 8, true, true },
    { Kestrin::PSEUDO_DIV_u16, "div u16", 16, false, false }, { Kestrin::PSEUDO_REM_u16, "rem u16", 16, false, true },
    { Kestrin::PSEUDO_DIV_s16, "div s16", 16, true, false },  { Kestrin::PSEUDO_REM_s16, "rem s16", 16, true, true },
    { Kestrin::PSEUDO_DIV_u32, "div u32", 32, false, false }, { Kestrin::PSEUDO_REM_u32, "rem u32", 32, false, true },
    { Kestrin::PSEUDO_DIV_s32, "div s32", 32, true, false },  { Kestrin::PSEUDO_REM_s32, "rem s32", 32, true, true },
};

/* The operand as the register holds it: sign- or zero-extended. */
uint32_t widen(const divide_case &c, uint32_t v)
{
    // Returning early is needed, because the mask below would shift a 32-bit 1 by 32, which is
    // undefined.
    if (c.bits == 32)
        return v;
    const uint32_t mask = (1u << c.bits) - 1;
    v &= mask;
    // The sign bit is copied upwards for signed types only: 0x80 becomes 0xFFFFFF80 for s8 and
    // stays 0x80 for u8.
    if (c.is_signed && (v >> (c.bits - 1)))
        v |= ~mask;
    return v;
}

/* C's truncating division and remainder, modulo the width (the most
 * negative value divided by -1 wraps to itself). */
uint32_t reference(const divide_case &c, uint32_t n, uint32_t d)
{
    const uint32_t mask = c.bits == 32 ? ~0u : (1u << c.bits) - 1;
    if (!c.is_signed) {
        // The divisor must not be 0 after masking, since the host's division would be undefined.
        // The pairs built by the tests leave it out.
        const uint32_t x = n & mask, y = d & mask;
        return (c.rem ? x % y : x / y) & mask;
    }
    // The 64-bit type makes the overflowing case defined: INT32_MIN by -1 is 2147483648, which the
    // mask turns into 0x80000000. For s8, -128 by -1 gives 128, or 0x80. A remainder takes the
    // numerator's sign, so -7 by 3 leaves -1, or 0xFF in 8 bits.
    const int64_t x = int32_t(widen(c, n)), y = int32_t(widen(c, d));
    return uint32_t(c.rem ? x % y : x / y) & mask;
}

// Builds and expands one row in its constructor, so a test can examine the function's shape first
// and compute values from it afterwards.
struct divide_run {
    kestrin_inserter_fixture fx;
    llvm::Register d;
    explicit divide_run(const divide_case &c, const char *gpu) : fx(gpu)
    {
        // A constructor cannot use a fatal assertion, so it just stops and leaves d unset. The
        // test has to assert run.fx.mf before it calls anything else.
        if (!fx.mf)
            return;
        // The numerator is created first. value passes its operands in the same order, so swapping
        // these two would compute the inverse quotient.
        const llvm::Register n = fx.input(false), v = fx.input(false);
        d = fx.mf->getRegInfo().createVirtualRegister(&llvm::Kestrin::GPRegsRegClass);
        fx.build(c.opcode, d).addReg(n).addImm(0).addReg(v).addImm(0).addImm(0);
        fx.expand();
    }
    /* Every pair's value against C's (the first five differences reported). */
    void expect_exact(const divide_case &c, const std::vector<std::pair<uint32_t, uint32_t>> &pairs)
    {
        unsigned failures = 0;
        for (auto &p : pairs) {
            uint32_t have;
            // A fatal assertion returns from this member function only; the calling test goes on
            // with its next row.
            ASSERT_TRUE(value(c, p.first, p.second, have));
            const uint32_t want = reference(c, p.first, p.second);
            if (have != want && ++failures <= 5)
                ADD_FAILURE() << int64_t(c.is_signed ? int32_t(widen(c, p.first)) : int64_t(p.first)) << " by "
                              << int64_t(c.is_signed ? int32_t(widen(c, p.second)) : int64_t(p.second)) << ": "
                              << have << ", want " << want << " (ZUNO_TEST_SEED=" << kestrin_test_seed() << ")";
        }
    }
    /* The expansion's value, masked to the type; false when it cannot run. */
    bool value(const divide_case &c, uint32_t n, uint32_t v, uint32_t &out)
    {
        bool ok = false;
        // Both operands are extended the way the pseudo expects to find them in their registers.
        // The result is masked to the type on the way out, so its upper bits are not part of the
        // comparison.
        const uint64_t r = fx.eval({ widen(c, n), widen(c, v) }, d, ok);
        out = uint32_t(r) & (c.bits == 32 ? ~0u : (1u << c.bits) - 1);
        return ok;
    }
};

TEST(backend_divide_expansions, narrow_forms_are_exact_without_blocks)
{
    for (const char *gpu : { "kq1", "kq5" }) { /* fused remainder, and multiply then subtract */
        for (const divide_case &c : divide_cases) {
            if (c.bits == 32)
                continue;
            SCOPED_TRACE(std::string(c.name) + " on " + gpu);
            divide_run run(c, gpu);
            ASSERT_TRUE(run.fx.mf);
            // A narrow quotient must be computed in a straight line, so the function still has the
            // single block it started with.
            EXPECT_EQ(run.fx.mf->size(), 1u) << "no blocks";
            EXPECT_TRUE(run.fx.errors.empty());
            ASSERT_EQ(run.fx.verify(), "");
            /* 8 bits: every pair. 16 bits: every numerator by edge divisors
             * (on the GPU whose remainder multiplies and subtracts), and 2,000
             * seeded divisors with seeded numerators; in a long run
             * (ZUNO_DIVIDE_SWEEP set, by hand) every numerator by each of
             * the 2,000 divisors, a divisor at a time. */
            std::vector<std::pair<uint32_t, uint32_t>> pairs;
            const uint32_t count = 1u << c.bits;
            if (c.bits == 8) {
                // 255 divisors by 256 numerators make 65,280 pairs, which covers the type
                // completely, apart from a divisor of 0.
                for (uint32_t v = 1; v < count; ++v)
                    for (uint32_t n = 0; n < count; ++n)
                        pairs.push_back({ n, v });
            } else {
                std::mt19937 rng{ uint32_t(kestrin_test_seed()) };
                // The five divisors by 65,536 numerators make 327,680 pairs. 0x8000 and 0xFFFF are
                // the most negative value and -1 for the signed type, and large divisors for the
                // unsigned one.
                if (!strcmp(gpu, "kq5"))
                    for (uint32_t v : { 1u, 3u, 7u, 0x8000u, 0xFFFFu })
                        for (uint32_t n = 0; n < count; ++n)
                            pairs.push_back({ n, v });
                const bool every = kestrin_divide_sweep(0) != 0;
                for (unsigned i = 0; i < 2000; ++i) {
                    // The remainder lies in 0 to count - 2, so v lies in 1 to count - 1 and is
                    // never 0.
                    const uint32_t v = 1 + rng() % (count - 1);
                    // A full sweep would be 2,000 times 65,536 pairs, about 131 million. Each
                    // column is checked and dropped before the next is built, so memory stays at
                    // one column.
                    if (every) {
                        std::vector<std::pair<uint32_t, uint32_t>> column;
                        for (uint32_t n = 0; n < count; ++n)
                            column.push_back({ n, v });
                        run.expect_exact(c, column);
                        continue;
                    }
                    for (unsigned k = 0; k < 16; ++k)
                        pairs.push_back({ rng() % count, v });
                }
            }
            // In a sweep the columns were already checked in the loop, so only the edge pairs, if
            // any, are left for this call.
            run.expect_exact(c, pairs);
        }
    }
}

/* The 32-bit forms' branch and slow block: |a| against 5657852.0 with
 * "lt" to the fast block, and two clamped estimates (biases -768 and
 * -0.5) before the integer corrections. */
void expect_divide32_shape(const MachineFunction &mf)
{
    // The block ends with the conditional branch followed by a jump, so the branch is next to
    // last. The checks rely on the layout order of block, slow, fast and join.
    const MachineInstr &branch = *std::prev(mf.front().end(), 2);
    ASSERT_EQ(branch.getOpcode(), unsigned(Kestrin::ADD_BRANCH_f32));
    ASSERT_TRUE(branch.getOperand(2).isFPImm());
    EXPECT_EQ(branch.getOperand(2).getFPImm()->getValueAPF().convertToFloat(), 5657852.0f);
    EXPECT_EQ(branch.getOperand(4).getMBB(), &*std::next(mf.begin(), 2)) << "to the fast block";
    EXPECT_EQ(uint64_t(branch.getOperand(branch.getNumOperands() - 1).getImm()), kestrinModList(KMC_lt));
    std::vector<float> biases;
    // The slow block is the second one in layout. Operand 5 of each fused multiply-add is its
    // addend, here the bias, and the order of the two biases is checked as well.
    for (const MachineInstr &mi : *std::next(mf.begin()))
        if (mi.getOpcode() == Kestrin::FMA_FMA_f32) {
            biases.push_back(mi.getOperand(5).getFPImm()->getValueAPF().convertToFloat());
            // A bias can push a small estimate below zero: 100 - 768 is -668. The clamp turns that
            // into 0, so the value is never negative when it goes on to the integer steps.
            EXPECT_EQ(uint64_t(mi.getOperand(7).getImm()), kestrinModList(KMC_clamp_0_inf));
        }
    EXPECT_EQ(biases, (std::vector<float>{ -768.0f, -0.5f }));
}

// Each row is run with numerators and divisors on both sides of the bound, so both the fast and
// the slow block are executed and both have to give the exact result.
TEST(backend_divide_expansions, thirty_two_bit_forms_split_at_the_fast_bound)
{
    const uint64_t seed = kestrin_test_seed();
    for (const char *gpu : { "kq1", "kq5" }) {
        for (const divide_case &c : divide_cases) {
            if (c.bits != 32)
                continue;
            SCOPED_TRACE(std::string(c.name) + " on " + gpu);
            divide_run run(c, gpu);
            ASSERT_TRUE(run.fx.mf);
            EXPECT_EQ(run.fx.mf->size(), 4u) << "the block, slow, fast and join";
            EXPECT_TRUE(run.fx.errors.empty());
            ASSERT_EQ(run.fx.verify(), "");
            expect_divide32_shape(*run.fx.mf);
            std::vector<std::pair<uint32_t, uint32_t>> pairs;
            // 5657851, 5657852 and 5657853 surround the bound, and the negative ones do the same
            // for the magnitude of a signed operand. The 16 values by the 15 that are not 0 make
            // 240 pairs.
            const uint32_t edges[] = { 0u, 1u, 2u, 3u, 7u, 5657851u, 5657852u, 5657853u, 0x7FFFFFFFu, 0x80000000u,
                                       0x80000001u, 0xFFFFFFFFu, 0xFFFFFFFEu, uint32_t(-5657851), uint32_t(-5657852),
                                       uint32_t(-7) };
            for (uint32_t n : edges)
                for (uint32_t v : edges)
                    if (v)
                        pairs.push_back({ n, v });
            std::mt19937_64 rng(seed ^ c.opcode);
            for (unsigned i = 0, count = kestrin_divide_sweep(20000); i < count; ++i) {
                // Shifting the divisor by 0 to 31 places spreads its size, otherwise nearly all
                // divisors would be huge and the quotients tiny. One numerator in four is shifted
                // too. The shift can produce a divisor of 0, which is then replaced by 1.
                uint32_t n = uint32_t(rng()), v = uint32_t(rng() >> (rng() % 32));
                if (i % 4 == 0)
                    n >>= rng() % 32;
                if (!v)
                    v = 1;
                pairs.push_back({ n, v });
            }
            run.expect_exact(c, pairs);
        }
    }
}

} // namespace

namespace {

/* The join block takes over the successors and the PHIs that named the
 * pseudo's block; the pseudo's block ends with the branch pair. */
TEST(backend_custom_inserter, block_split_moves_the_rest_and_rewrites_successors)
{
    // The pseudo is placed once at the end of its block and once with an instruction after it. The
    // second case shows that the rest of the block moves to the join block, the first that the
    // split also works with nothing to move.
    for (bool last : { false, true }) {
        kestrin_inserter_fixture fx;
        ASSERT_TRUE(fx.mf);
        const Register n = fx.input(false), v = fx.input(false);
        MachineBasicBlock *after = fx.mf->CreateMachineBasicBlock();
        fx.mf->push_back(after);
        // The successor edge has to be entered by hand for a block made this way. It is this edge
        // that the split must hand over to the join block.
        fx.bb->addSuccessor(after);
        const Register q = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
        fx.build(Kestrin::PSEUDO_DIV_u32, q).addReg(n).addImm(0).addReg(v).addImm(0).addImm(0);
        Register moved;
        if (!last) {
            moved = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
            BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.tii().get(Kestrin::FMA_MOV_i32), moved).addReg(q).addImm(0).addImm(0);
        }
        // The PHI in the following block names fx.bb as the origin of its value. After the split
        // that value arrives from the join block, so the PHI would name a block that is no longer
        // a predecessor unless it were rewritten.
        const Register p = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
        MachineInstr *phi = BuildMI(*after, after->end(), DebugLoc(), fx.tii().get(TargetOpcode::PHI), p)
                                .addReg(last ? q : moved).addMBB(fx.bb);
        BuildMI(*after, after->end(), DebugLoc(), fx.tii().get(Kestrin::PSEUDO_RET));

        // The inserter is called directly, since this test has already built the successor block
        // and its return itself.
        MachineBasicBlock *join = fx.tl().EmitInstrWithCustomInserter(*fx.pseudo, fx.bb);
        ASSERT_NE(join, fx.bb);
        // Five blocks: the pseudo's own, the one added above, and the slow, fast and join blocks
        // of the 32-bit division.
        EXPECT_EQ(fx.mf->size(), 5u);
        EXPECT_EQ(phi->getOperand(2).getMBB(), join);
        EXPECT_TRUE(join->isSuccessor(after));
        // The old edge has to be gone, not just doubled. The pseudo's block is left with the slow
        // and the fast block as its only two successors.
        EXPECT_FALSE(fx.bb->isSuccessor(after));
        EXPECT_EQ(fx.bb->succ_size(), 2u);
        EXPECT_EQ(fx.bb->back().getOpcode(), unsigned(Kestrin::ADD_JUMP));
        // The result differs by the path taken, so the join block starts with the PHI that merges
        // it. PHIs must come before all other instructions, and therefore the moved one follows
        // it.
        EXPECT_EQ(join->front().getOpcode(), unsigned(TargetOpcode::PHI));
        /* The PHI, plus the moved instruction. */
        EXPECT_EQ(join->size(), last ? 1u : 2u);
        EXPECT_EQ(fx.verify(), "");
        EXPECT_TRUE(fx.errors.empty());
    }
}

} // namespace

/* ---- Conversions between single precision and 64-bit integers -------------- */


namespace {

// One conversion pseudo together with the MPFR rounding that defines its exact result. to_int
// selects the direction and with it the register widths, the edge values and the reference
// function.
struct conversion_case {
    unsigned opcode;
    const char *name;
    bool to_int, is_signed;
    mpfr_rnd_t rnd;
};

// Each rounding yields four rows, one for each direction and signedness. The suffix is pasted into
// the opcode and into the printed name, so a row's rounding and its label stay together.
#define CONV_ROW(r, mr)                                                                                       \
    { Kestrin::PSEUDO_F32_TO_S64_##r, "f32 to s64 " #r, true, true, mr },                                     \
    { Kestrin::PSEUDO_F32_TO_U64_##r, "f32 to u64 " #r, true, false, mr },                                    \
    { Kestrin::PSEUDO_S64_TO_F32_##r, "s64 to f32 " #r, false, true, mr },                                    \
    { Kestrin::PSEUDO_U64_TO_F32_##r, "u64 to f32 " #r, false, false, mr }

const conversion_case conversion_cases[] = {
    CONV_ROW(RTE, MPFR_RNDN), CONV_ROW(RTN, MPFR_RNDD), CONV_ROW(RTP, MPFR_RNDU), CONV_ROW(RTZ, MPFR_RNDZ),
};

/* The exact conversion of a float to a 64-bit integer in the rounding,
 * saturated to the type's range; NaN gives 0. */
uint64_t mpfr_to_int(const conversion_case &c, uint32_t bits)
{
    // With the sign removed, a pattern above the one for infinity is a NaN; 0x7FC00000 is one
    // example. It must be sorted out first, since comparisons in MPFR have no meaningful order for
    // it.
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u)
        return 0;
    float f;
    memcpy(&f, &bits, 4);
    mpfr_t x, lo, hi;
    // 256 bits hold any single-precision value exactly, so nothing is rounded before mpfr_rint,
    // which rounds just once. The call takes a variable number of arguments and needs the null
    // pointer of this very type to find their end.
    mpfr_inits2(256, x, lo, hi, (mpfr_ptr)0);
    mpfr_set_flt(x, f, MPFR_RNDN);
    mpfr_rint(x, x, c.rnd);
    uint64_t r;
    if (c.is_signed) {
        mpfr_set_si_2exp(lo, -1, 63, MPFR_RNDN);
        mpfr_set_si_2exp(hi, 1, 63, MPFR_RNDN);
        // Saturation is tested after rounding. The upper limit is 2^63 itself, which no longer
        // fits, so the float 0x5F000000 gives INT64_MAX; 0xDF000000 is exactly -2^63 and gives
        // INT64_MIN. Only values inside the range reach mpfr_get_sj.
        if (mpfr_cmp(x, lo) <= 0)
            r = uint64_t(INT64_MIN);
        else if (mpfr_cmp(x, hi) >= 0)
            r = uint64_t(INT64_MAX);
        else
            r = uint64_t(mpfr_get_sj(x, MPFR_RNDZ));
    } else {
        mpfr_set_ui_2exp(hi, 1, 64, MPFR_RNDN);
        // Zero and everything below it become 0 for an unsigned result, including small negatives
        // that have rounded to zero. From 2^64 upwards the result is all ones.
        if (mpfr_sgn(x) <= 0)
            r = 0;
        else if (mpfr_cmp(x, hi) >= 0)
            r = ~uint64_t(0);
        else
            r = uint64_t(mpfr_get_uj(x, MPFR_RNDZ));
    }
    mpfr_clears(x, lo, hi, (mpfr_ptr)0);
    return r;
}

/* The 64-bit integer rounded once to single precision. */
uint32_t mpfr_to_float(const conversion_case &c, uint64_t v)
{
    mpfr_t x;
    // 24 bits is the precision of a float, so the assignment performs the one rounding, in the
    // row's mode, and reading the float back is exact. For 16777217, which is 2^24 + 1, rounding
    // to zero gives 16777216, rounding up 16777218, and to nearest the even 16777216.
    mpfr_init2(x, 24);
    if (c.is_signed)
        mpfr_set_sj(x, int64_t(v), c.rnd);
    else
        mpfr_set_uj(x, v, c.rnd);
    const float f = mpfr_get_flt(x, MPFR_RNDN);
    mpfr_clear(x);
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return bits;
}

/* The rounding code each conversion writes: to integers on the 32-bit
 * conversion; to float on block B's one conversion and on block A's
 * product, or, for the signed directed forms, the inline sequence whose
 * increment takes #0 first when rounding down. An unsigned source rounds
 * down as it truncates. */
void expect_conversion_shape(const conversion_case &c, const MachineFunction &mf)
{
    // The default rounding to nearest writes no code, so its list is empty. "round_down" remains
    // for conversions to integers and for signed sources, because an unsigned source is never
    // negative and rounds down by truncation.
    const unsigned code = c.rnd == MPFR_RNDN   ? 0u
                          : c.rnd == MPFR_RNDU ? unsigned(KMC_round_up)
                          : c.rnd == MPFR_RNDZ || (!c.to_int && !c.is_signed) ? unsigned(KMC_round_zero)
                                                              : unsigned(KMC_round_down);
    // The instruction list is the last operand whatever the number of sources, so one helper
    // serves all the opcodes below.
    const auto list_of = [](const MachineInstr &mi) { return uint64_t(mi.getOperand(mi.getNumOperands() - 1).getImm()); };
    if (c.to_int) {
        unsigned convs = 0;
        for (const MachineInstr &mi : mf.front())
            if (mi.getOpcode() == (c.is_signed ? Kestrin::FMA_F32_TO_S32 : Kestrin::FMA_F32_TO_U32)) {
                ++convs;
                EXPECT_EQ(list_of(mi), kestrinModList(code));
            }
        EXPECT_EQ(convs, 1u);
        return;
    }
    ASSERT_EQ(mf.size(), 4u);
    const MachineBasicBlock &a = *std::next(mf.begin()), &b = *std::next(mf.begin(), 2);
    // The count is asserted because b.front() is read next. With no branch in the block, control
    // runs on into the block after it, so the layout order matters.
    ASSERT_EQ(b.size(), 1u) << "one conversion, falling through";
    EXPECT_EQ(b.front().getOpcode(), unsigned(Kestrin::ADD_U32_TO_F32));
    EXPECT_EQ(list_of(b.front()), kestrinModList(code));
    // The signed sequence works on the absolute value, where rounding down means towards zero for
    // a positive input and away from zero for a negative one. One fixed rounding code cannot serve
    // both signs, hence a form of its own.
    const bool inline_form = c.is_signed && (c.rnd == MPFR_RNDD || c.rnd == MPFR_RNDU);
    unsigned fmas = 0, increments = 0;
    for (const MachineInstr &mi : a) {
        if (mi.getOpcode() == Kestrin::FMA_FMA_f32) {
            ++fmas;
            EXPECT_EQ(list_of(mi), kestrinModList(code));
        }
        // Picks out the one select that is meant among others of the same opcode: its third source
        // is a register, and exactly one of the first two is an immediate.
        if (inline_form && mi.getOpcode() == Kestrin::FMA_MUX_i32 && mi.getOperand(5).isReg() &&
            mi.getOperand(1).isImm() != mi.getOperand(3).isImm()) {
            ++increments;
            EXPECT_EQ(mi.getOperand(1).isImm(), c.rnd == MPFR_RNDD) << "#0 first when rounding down";
        }
    }
    EXPECT_EQ(fmas, inline_form ? 0u : 1u);
    EXPECT_EQ(increments, inline_form ? 1u : 0u);
}

// The same two operand lists serve all rows, so each rounding is judged on the same values. Every
// row is checked for its shape first and then by value.
TEST(backend_conversion_expansions, every_rounding_matches_the_exact_result)
{
    const uint64_t seed = kestrin_test_seed();
    // The list holds 0.5, 1.5 and 2.5, where the roundings part (to nearest they give 0, 2 and 2),
    // values at and just below the limits of the integer types, both infinities, a NaN, and
    // denormals.
    std::vector<uint32_t> floats = { 0x00000000u, 0x80000000u, 0x3f000000u, 0x3fc00000u, 0x40200000u, 0xc0200000u,
                                     0x4b000001u, 0x4b800000u, 0x4f000000u, 0xdf000000u, 0x5f000000u, 0x5f7fffffu,
                                     0x5f800000u, 0xbf800000u, 0x7f7fffffu, 0x7f800000u, 0xff800000u, 0x7fc00000u,
                                     0x00000001u, 0x80400000u, 0x4effffffu, 0x4f7fffffu, 0xcf000000u, 0xbf000000u };
    // Several of these lie half way between two floats. Read as unsigned, 0x8000008000000000 is
    // 2^63 + 2^39, where floats are 2^40 apart: to nearest it goes to the even 2^63, and upwards
    // to 2^63 + 2^40.
    std::vector<uint64_t> ints = { 0, 1, ~uint64_t(0), uint64_t(INT64_MIN), uint64_t(INT64_MAX), uint64_t(1) << 32,
                                   (uint64_t(1) << 32) - 1, (uint64_t(1) << 32) + 1, 0x0000000100000001ull,
                                   0x00FFFFFF80000000ull, 0x00FFFFFF80000001ull, 0xFFFFFFFF00000000ull,
                                   0x8000008000000000ull, 0xFFFFFF7FFFFFFFFFull, 0x7FFFFF8000000000ull };
    std::mt19937_64 rng(seed);
    for (unsigned i = 0; i < 4000; ++i) {
        // For even i the sign and fraction of r are kept and the exponent field is replaced by 122
        // to 193, which means magnitudes from about 2^-5 up to 2^66. Odd i keep the whole pattern,
        // so NaNs and extreme exponents occur as well.
        const uint32_t r = uint32_t(rng());
        /* Magnitudes around the 32- and 64-bit ranges, and any pattern. */
        floats.push_back(i % 2 ? r : (r & 0x807FFFFFu) | ((0x9Eu + uint32_t(rng() % 72) - 36) << 23));
        // A third of the integers are shifted down to spread their size, a third have their upper
        // bits filled with ones, which makes them negative when signed, and the rest stay as
        // drawn.
        const uint64_t v = rng();
        ints.push_back(i % 3 == 0 ? v >> (rng() % 64) : i % 3 == 1 ? v | (~uint64_t(0) << (32 + rng() % 32)) : v);
    }
    for (const conversion_case &c : conversion_cases) {
        SCOPED_TRACE(c.name);
        kestrin_inserter_fixture fx;
        ASSERT_TRUE(fx.mf);
        const Register x = fx.input(!c.to_int);
        const Register d =
            fx.mf->getRegInfo().createVirtualRegister(c.to_int ? &Kestrin::GP64RegsRegClass : &Kestrin::GPRegsRegClass);
        fx.build(c.opcode, d).addReg(x).addImm(0).addImm(0);
        MachineBasicBlock *next = fx.expand();
        EXPECT_EQ(next != fx.bb, !c.to_int) << "blocks only for the conversions to float";
        EXPECT_TRUE(fx.errors.empty());
        ASSERT_EQ(fx.verify(), "");
        // The shape is checked before lower_pairs is called, so that the instructions are counted
        // as the expansion left them.
        expect_conversion_shape(c, *fx.mf);
        fx.lower_pairs();
        unsigned failures = 0;
        if (c.to_int) {
            for (uint32_t f : floats) {
                bool ok = false;
                const uint64_t have = fx.eval({ f }, d, ok);
                ASSERT_TRUE(ok);
                const uint64_t want = mpfr_to_int(c, f);
                if (have != want && ++failures <= 5)
                    ADD_FAILURE() << std::hex << "0x" << f << ": 0x" << have << ", want 0x" << want << std::dec
                                  << " (ZUNO_TEST_SEED=" << seed << ")";
            }
        } else {
            for (uint64_t v : ints) {
                bool ok = false;
                const uint32_t have = uint32_t(fx.eval({ v }, d, ok));
                ASSERT_TRUE(ok);
                const uint32_t want = mpfr_to_float(c, v);
                if (have != want && ++failures <= 5)
                    ADD_FAILURE() << std::hex << "0x" << v << ": 0x" << have << ", want 0x" << want << std::dec
                                  << " (ZUNO_TEST_SEED=" << seed << ")";
            }
        }
    }
}

} // namespace

namespace {

/* The branch of a 64-bit division: on the double path the compare of
 * |x| with 1.5 * 2^44 whose word the branch tests; on the integer path
 * the branch on the operands' high words and the numerator's low word. */
void expect_divide64_branch(const MachineBasicBlock &bb, bool fp64)
{
    // Remembers the last compare and the last branch found in the block. Either may be missing, so
    // branch is asserted before it is used, and cmp only on the path that needs one.
    const MachineInstr *cmp = nullptr, *branch = nullptr;
    for (const MachineInstr &mi : bb) {
        if (mi.getOpcode() == Kestrin::FMA_FCMP_f64)
            cmp = &mi;
        if (mi.getOpcode() == Kestrin::ADD_BRANCHZ_i32 || mi.getOpcode() == Kestrin::ADD_BRANCHC_i32)
            branch = &mi;
    }
    ASSERT_NE(branch, nullptr);
    // Without double precision there must be no f64 compare at all; finding one would mean that
    // the expansion had chosen its path by something other than the subtarget.
    if (!fp64) {
        EXPECT_EQ(cmp, nullptr);
        EXPECT_EQ(branch->getOpcode(), unsigned(Kestrin::ADD_BRANCHC_i32));
        return;
    }
    ASSERT_NE(cmp, nullptr);
    // The immediate is the bit pattern of the double: the exponent field 0x42B is 1067, less 1023
    // gives 44, and the leading fraction digit 8 is the half.
    EXPECT_EQ(uint64_t(cmp->getOperand(3).getImm()), 0x42b8000000000000ull) << "1.5 * 2^44";
    EXPECT_EQ(uint64_t(cmp->getOperand(5).getImm()), kestrinModList(KMC_lt));
    EXPECT_EQ(branch->getOpcode(), unsigned(Kestrin::ADD_BRANCHZ_i32));
    // The compare and the branch are separate instructions, so the branch must read the very
    // register the compare writes. With "ne" it is taken when that word is not 0, that is, when
    // |x| is below the bound.
    EXPECT_EQ(branch->getOperand(0).getReg(), cmp->getOperand(0).getReg());
    EXPECT_EQ(uint64_t(branch->getOperand(branch->getNumOperands() - 1).getImm()), kestrinModList(KMC_ne));
}

/* 64-bit division: with double precision a double reciprocal (a fast
 * product below 1.5 * 2^44, two correction steps above); without it a
 * fast block for small 32-bit operands and the long division otherwise,
 * its product by FMA_IMUL_i64 or by 32-bit halves. */
TEST(backend_divide_expansions, sixty_four_bit_forms_divide_exactly)
{
    const uint64_t seed = kestrin_test_seed();
    struct form {
        unsigned opcode;
        const char *name;
        bool is_signed, rem;
    };
    const form forms[] = { { Kestrin::PSEUDO_DIV_u64, "div u64", false, false },
                           { Kestrin::PSEUDO_REM_u64, "rem u64", false, true },
                           { Kestrin::PSEUDO_DIV_s64, "div s64", true, false },
                           { Kestrin::PSEUDO_REM_s64, "rem s64", true, true } };
    // 0x17FFFFFFFFFF, 0x180000000000 and 0x180000000001 surround 1.5 * 2^44. 2^53 + 1 and 2^63 + 1
    // have no exact double, so a quotient taken from the double path without correction would show
    // up here.
    const uint64_t edges[] = { 0, 1, 2, 3, 7, 5657851, 5657852, 0x5654FB, 0x5654FC, uint64_t(1) << 31,
                               0xFFFFFFFFu, uint64_t(1) << 32, uint64_t(INT64_MAX), uint64_t(INT64_MIN),
                               ~uint64_t(0), uint64_t(-7), 0x123456789ABCDEFull, 0x17FFFFFFFFFFull,
                               0x180000000000ull, 0x180000000001ull, uint64_t(-0x180000000000ll),
                               (uint64_t(1) << 53) + 1, (uint64_t(1) << 63) + 1, uint64_t(INT64_MAX) - 1 };
    /* Double path (fused remainder), and the integer path by FMA_IMUL_i64
     * and by halves. */
    for (const char *gpu : { "kq1", "kq2", "kq5" }) {
        for (const form &c : forms) {
            SCOPED_TRACE(std::string(c.name) + " on " + gpu);
            kestrin_inserter_fixture fx(gpu);
            ASSERT_TRUE(fx.mf);
            const Register n = fx.input(true), v = fx.input(true);
            const Register d = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP64RegsRegClass);
            fx.build(c.opcode, d).addReg(n).addImm(0).addReg(v).addImm(0).addImm(0);
            // The expansion splits the block, so the caller must go on in the join block and not
            // in the one it passed in.
            EXPECT_NE(fx.expand(), fx.bb);
            EXPECT_TRUE(fx.errors.empty());
            ASSERT_EQ(fx.verify(), "");
            EXPECT_EQ(fx.mf->size(), 4u) << "the block, slow, fast and join";
            expect_divide64_branch(*fx.bb, fx.subtarget().hasIsaImplementsInstructionsFp64());
            fx.lower_pairs();
            std::vector<std::pair<uint64_t, uint64_t>> pairs;
            for (uint64_t x : edges)
                for (uint64_t y : edges)
                    if (y)
                        pairs.push_back({ x, y });
            std::mt19937_64 rng(seed ^ c.opcode);
            for (unsigned i = 0, count = kestrin_divide_sweep(3000); i < count; ++i) {
                // The shifts give both operands any length from 1 to 64 bits. For even i the
                // numerator is negated, which makes it negative when signed and mostly very large
                // when unsigned. A divisor of 0 becomes 1.
                const uint64_t x = rng() >> (rng() % 64);
                uint64_t y = rng() >> (rng() % 64);
                pairs.push_back({ i % 2 ? x : uint64_t(0) - x, y ? y : 1 });
            }
            unsigned failures = 0;
            for (auto &p : pairs) {
                bool ok = false;
                const uint64_t have = fx.eval({ p.first, p.second }, d, ok);
                ASSERT_TRUE(ok);
                // The reference uses the host's division, for which the most negative value by -1
                // is undefined. That pair is therefore taken out beforehand, with the numerator
                // itself as quotient and 0 as remainder.
                uint64_t want;
                if (!c.is_signed)
                    want = c.rem ? p.first % p.second : p.first / p.second;
                else if (int64_t(p.first) == INT64_MIN && int64_t(p.second) == -1)
                    want = c.rem ? 0 : p.first; /* wraps */
                else
                    want = uint64_t(c.rem ? int64_t(p.first) % int64_t(p.second) : int64_t(p.first) / int64_t(p.second));
                if (have != want && ++failures <= 5)
                    ADD_FAILURE() << std::hex << "0x" << p.first << " by 0x" << p.second << ": 0x" << have
                                  << ", want 0x" << want << std::dec << " (ZUNO_TEST_SEED=" << seed << ")";
            }
        }
    }
}

} // namespace

namespace {

/* The compare-exchange forms: what each builds, used and unused, and the
 * codes its lists carry. */
TEST(backend_atomic_expansions, forms_return_only_a_used_result)
{
    // Describes what a pseudo turns into: one instruction when its result is read, another when it
    // is not, and the step that extracts the result afterwards.
    struct form {
        unsigned opcode;
        unsigned sources;  /* 2 select forms, 3 compare forms */
        uint64_t list;     /* the instruction list */
        unsigned ret, noret, post;
    };
    const uint64_t tl = kestrinModList(170), tl_aaddu = kestrinModList(170, KMC_aaddu);
    // The 64-bit compare form appears twice, since its list decides the outcome: with "aaddu" it
    // becomes the final instruction, without it the staging pseudo. The extracting step differs
    // between the two rows as well.
    const form forms[] = {
        { Kestrin::PSEUDO_ATOM_CMUX_32, 2, tl, Kestrin::FMA_and_ADD_ATOM_CMUX_RET_v2i32,
          Kestrin::FMA_and_ADD_ATOM_CMUX_NORET_v2i32, Kestrin::FMA_ATOM_POST_i32 },
        { Kestrin::PSEUDO_ATOM_CMUX_64, 2, tl, Kestrin::FMA_and_ADD_ATOM_CMUX_RET_v2i64,
          Kestrin::FMA_and_ADD_ATOM_CMUX_NORET_v2i64, Kestrin::FMA_and_ADD_ATOM_POST_HL },
        { Kestrin::PSEUDO_ATOM_C_32, 3, tl, Kestrin::FMA_and_ADD_ATOM_COMP_RET_v2i32,
          Kestrin::FMA_and_ADD_ATOM_COMP_NORET_v2i32, Kestrin::FMA_ATOM_POST_i32 },
        { Kestrin::PSEUDO_ATOM_C_64, 3, tl_aaddu, Kestrin::FMA_and_ADD_ATOM_COMP_RET_v2i64,
          Kestrin::FMA_and_ADD_ATOM_COMP_NORET_v2i64, Kestrin::FMA_and_ADD_ATOM_POST_LH },
        /* Neither "aaddu" nor "aadds": the staging pseudo, which stays. */
        { Kestrin::PSEUDO_ATOM_C_64, 3, tl, Kestrin::PSEUDO_ATOM_PRE_C, Kestrin::PSEUDO_ATOM_PRE_C,
          Kestrin::FMA_and_ADD_ATOM_POST_HL },
    };
    for (const form &f : forms) {
        for (bool used : { true, false }) {
            SCOPED_TRACE(std::string(kestrin_fixture().instrs().getName(f.opcode)) + (used ? " used" : " unused"));
            kestrin_inserter_fixture fx;
            ASSERT_TRUE(fx.mf);
            const Register addr = fx.input(true), a = fx.input(true);
            /* The compared value: a word for the 32-bit form, a pair otherwise. */
            const Register b = fx.input(f.opcode != Kestrin::PSEUDO_ATOM_C_32);
            // The class comes from the descriptor, so the same loop fits results of different
            // widths.
            const TargetRegisterClass *rc = fx.tii().getRegClass(fx.tii().get(f.opcode), 0, &fx.regs(), *fx.mf);
            const Register d = fx.mf->getRegInfo().createVirtualRegister(rc);
            MachineInstrBuilder mib = fx.build(f.opcode, d).addReg(addr).addImm(0).addReg(a).addImm(int64_t(kestrinModList(KMC_gt)));
            if (f.sources == 3)
                mib.addReg(b).addImm(0);
            mib.addImm(int64_t(f.list));
            // The copy is what makes the result used. Without it d has no reader, and the
            // expansion has to choose the form without a result.
            if (used)
                BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.tii().get(TargetOpcode::COPY),
                        fx.mf->getRegInfo().createVirtualRegister(rc))
                    .addReg(d);
            EXPECT_EQ(fx.expand(), fx.bb);
            EXPECT_TRUE(fx.errors.empty());
            EXPECT_EQ(fx.verify(), "");
            unsigned atomics = 0, posts = 0;
            for (const MachineInstr &mi : *fx.bb) {
                if (mi.getOpcode() == (used ? f.ret : f.noret)) {
                    ++atomics;
                    /* The instruction list is [first code of the pseudo's list]. */
                    EXPECT_EQ(uint64_t(mi.getOperand(mi.getNumExplicitOperands() - 1).getImm()),
                              f.ret == Kestrin::PSEUDO_ATOM_PRE_C ? f.list : kestrinModList(170));
                }
                // The extracting step must write the pseudo's own destination, because the copy
                // already refers to that register. In the unused case there must be no such step
                // at all.
                if (mi.getOpcode() == f.post) {
                    ++posts;
                    EXPECT_EQ(mi.getOperand(0).getReg(), d);
                }
                // The staging pseudo in the last row is a different opcode from the one built, so
                // this holds there too.
                EXPECT_NE(mi.getOpcode(), f.opcode);
            }
            EXPECT_EQ(atomics, 1u);
            EXPECT_EQ(posts, used ? 1u : 0u);
        }
    }
}

} // namespace

/* Every expansion's verify() fails on a modifier no field of its row holds.
 * The modifiers the expansions set on the float, table and branch rows
 * reach the word and come back from it: encoded by the field tables,
 * decoded from the word alone with nothing unread. */
TEST(backend_expansion_modifiers, set_modifiers_reach_the_word_and_come_back)
{
    // A row names an opcode, the slot whose list is filled and the modifiers to put there. Slots
    // run from 9 to 15: 9, 10 and 11 are sources, and 15 is the instruction's own list.
    struct row_case {
        unsigned opcode;
        unsigned slot;
        std::vector<const char *> modifiers;
    };
    const row_case cases[] = {
        { Kestrin::FMA_FMA_f32, 15, { "clamp_0_1" } },
        { Kestrin::FMA_FMA_f32, 15, { "clamp_0_inf", "round_zero" } },
        { Kestrin::FMA_FMA_f32, 15, { "clamp_m1_1" } },
        { Kestrin::FMA_FADD_f32, 15, { "clamp_0_inf" } },
        { Kestrin::FMA_FADD_f32, 15, { "clamp_m1_1", "round_down" } },
        { Kestrin::ADD_FADD_f32, 15, { "round_odd", "clamp_m1_1" } },
        { Kestrin::FMA_FMUL_f32, 15, { "clamp_0_1" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, {} },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, { "n" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, { "clamp_0_1" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, { "clamp_0_inf" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, { "clamp_m1_1" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, { "n", "round_zero" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, { "round_zero" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, { "n", "clamp_0_inf" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 15, { "clamp_m1_1", "n", "round_zero" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 10, { "neg" } },
        { Kestrin::FMA_FMA_RSCALE_f32, 11, { "neg" } },
        { Kestrin::FMA_FADD_f32, 9, { "neg", "abs" } },
        { Kestrin::FMA_FADD_f32, 10, { "abs" } },
        { Kestrin::FMA_FMUL_f32, 10, { "neg" } },
        { Kestrin::ADD_FADD_f32, 10, { "neg" } },
        { Kestrin::FMA_FMA_f32, 11, { "neg" } },
        { Kestrin::ADD_FADD_RSCALE_f32, 15, { "n", "clamp_0_1" } },
        { Kestrin::FMA_FMUL_RSCALE_f32, 15, { "left", "clamp_0_inf" } },
        { Kestrin::ADD_FLOG_TABLE_f32, 15, { "red" } },
        { Kestrin::ADD_FLOG_TABLE_f32, 15, { "base2", "high" } },
        { Kestrin::ADD_FLOG_TABLE_f32, 15, { "natural", "low" } },
        { Kestrin::ADD_FLOG_TABLE_f32, 9, { "abs" } },
        { Kestrin::ADD_FEXP_TABLE_u4, 15, { "low" } },
        { Kestrin::ADD_FEXP_TABLE_u4, 15, { "small" } },
        { Kestrin::ADD_FPOW_SC_DET_f32, 15, { "pow" } },
        { Kestrin::ADD_FPOW_SC_DET_f32, 15, { "powr" } },
        { Kestrin::ADD_IADD_s32, 15, { "sat" } },
        { Kestrin::FMA_IADD_s32, 15, { "sat" } },
        { Kestrin::ADD_U16_TO_F32, 9, { "h1" } },
        { Kestrin::FMA_F16_TO_F32, 9, { "h1" } },
        { Kestrin::FMA_LDEXP_f32, 15, { "round_zero" } },
        { Kestrin::FMA_LDEXP_f32, 15, { "inf" } },
        { Kestrin::FMA_LDEXP_f32, 15, { "inf0", "round_up" } },
        { Kestrin::ADD_BRANCHC_i32, 15, { "any" } },
        { Kestrin::FMA_FROUND_f32, 15, { "round_zero" } },
        { Kestrin::ADD_FROUND_f32, 15, { "round_down" } },
        { Kestrin::ADD_FSINCOS_OFFSET_u6, 15, { "scale" } },
        { Kestrin::ADD_FSIN_TABLE_u6, 15, { "offset" } },
        { Kestrin::ADD_FCOS_TABLE_u6, 15, { "offset" } },
        { Kestrin::FMA_FCMP_f32, 9, { "abs" } },
        { Kestrin::ADD_FCMP_f32, 10, { "abs" } },
        { Kestrin::ADD_FREXPM_f32, 9, { "abs" } },
        { Kestrin::FMA_FREXPE_f32, 15, { "sqrt", "neg" } },
        { Kestrin::ADD_FREXPE_f32, 15, { "neg" } },
        { Kestrin::FMA_FREXPM_f32, 15, { "log" } },
    };
    for (const row_case &c : cases) {
        SmallVector<unsigned, 7> ids;
        for (const char *m : c.modifiers) {
            ids.push_back(kestrinFindModifier(m));
            // An id of 0 means that the name is unknown. A misspelt modifier would otherwise end
            // up as an empty list and pass every check below.
            ASSERT_NE(ids.back(), 0u) << m;
        }
        uint64_t lists[7] = {};
        // The seven lists are indexed from slot 9, so slot 15 is lists[6] and slot 9 is lists[0].
        // The mask handed to initFromLists uses the same numbering: slot 15 sets bit 6, or 0x40.
        lists[c.slot - 9] = kestrinModifierListOf(ids);
        KestrinModifierSet set;
        set.initFromLists(c.opcode, lists, uint8_t(1u << (c.slot - 9)));
        const std::string what = std::to_string(c.opcode) + " slot " + std::to_string(c.slot) + " list " +
                                 std::to_string(lists[c.slot - 9]);
        unsigned slot = 0, id = 0;
        // Asks whether some modifier has no field in this row. This comes before the encoding, so
        // that a failure can name the modifier instead of just reporting a wrong word.
        EXPECT_FALSE(kestrinFindUnplacedModifier(set, slot, id)) << what << ": " << kestrinModifierName(id).str();
        EXPECT_EQ(set.encode(), 0u) << what;
        uint32_t field[2] = { 0, 0 }, swap[2] = { 0, 0 };
        unsigned a = 9, b = 9;
        ASSERT_EQ(kestrinEncodeInstrFields(field, set, kestrinNoInstruction(), swap, a, b), 0u) << what;
        // The modifier fields and the opcode's fixed bits make up the word. The decoder below sees
        // this word and the opcode, not the set it was encoded from, so a field written to the
        // wrong place cannot go unnoticed.
        const uint32_t word = field[0] | uint32_t(kestrinGetOpcodeBits(c.opcode).Fixed);
        // Starts at 1 so that the expected 0 has to be written by the decoder; a call that left it
        // alone would fail.
        uint32_t unread = 1;
        const uint64_t back = kestrin_isa_word_modifiers(c.opcode, word, c.slot - 9, &unread);
        EXPECT_EQ(unread, 0u) << what;
        for (unsigned m : ids)
            EXPECT_TRUE(kestrinModifierListHas(back, m)) << what << ": " << kestrinModifierName(m).str();
    }
}

/* A float source's half pick, "abs" or "neg" that its row has no field
 * for is done by an instruction of its own in front of the row, a
 * constant's sign in its bits; nothing stays on the row's lists. */
TEST(backend_expansion_modifiers, unplaceable_source_modifiers_become_instructions)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    KestrinMIBuilder B;
    B.bind(*fx.mf, *fx.bb, nullptr, DebugLoc());
    const Register x = B.newReg32(), y = B.newReg32();
    Register d;
    // One source of each kind: a register with two modifiers, a constant with a sign, and a
    // register of which the high half is wanted. Leaving the rounding and clamping out keeps the
    // row's own list empty.
    B.beginNewDef(Kestrin::FMA_FMA_f32, d).addRegMod2(x, KMC_neg, KMC_abs).addImmMod(0x3F800000, KMC_neg).addRegMod(y, KMC_h1).finish();
    std::vector<unsigned> opcodes;
    for (const MachineInstr &mi : *fx.bb)
        opcodes.push_back(mi.getOpcode());
    // The order of the first two matters, since -|x| takes the absolute value first and negates it
    // afterwards; the other way round the sign would be lost. The constant adds no instruction,
    // and so four remain in all.
    const std::vector<unsigned> expected = { Kestrin::FMA_FABS_f32, Kestrin::FMA_FNEG_f32, Kestrin::FMA_F16_TO_F32,
                                             Kestrin::FMA_FMA_f32 };
    EXPECT_EQ(opcodes, expected);
    const MachineInstr &fma = fx.bb->back();
    // Negating a float constant flips bit 31: 0x3F800000, which is 1.0, becomes 0xBF800000, or
    // -1.0.
    EXPECT_EQ(fma.getOperand(3).getImm(), int64_t(0xBF800000u));
    // Operands 2, 4 and 6 are the lists of the three sources. They must be empty now, otherwise a
    // modifier would be applied twice, once by the instruction in front and once by the row.
    for (unsigned k = 2; k < fma.getNumOperands(); k += 2)
        EXPECT_EQ(fma.getOperand(k).getImm(), 0) << k;
    EXPECT_EQ(kestrin_dropped_modifiers(*fx.mf), "");
}
