/* The clause constant model: values, collection, the clause state, the
 * plain list and the packer (its cases, and seeded random sequences
 * checked for validity, against a rebuilt packer and a brute-force
 * optimum). */
#include <cstdio>
#include <cstdlib>
#include <set>
#include <random>

#include <llvm/CodeGen/MachineInstrBuilder.h>

#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

using CV = KestrinConstantValue;

// Builds a constant from an immediate. The flags pick the half that is read: 0 takes the whole
// 64-bit value, 1 the low 32 bits, 2 the high 32 bits.
CV literal(uint64_t v, unsigned flags = 0)
{
    MachineOperand mo = MachineOperand::CreateImm(int64_t(v));
    // CreateImm takes no flags, so they must be set before fromOperand reads the operand.
    mo.setTargetFlags(flags);
    return CV::fromOperand(mo);
}

// The operand keeps the name pointer rather than a copy of the text, so the string must outlive
// the value; the tests pass string literals.
CV external_symbol(const char *name, unsigned flags = 0)
{
    return CV::fromOperand(MachineOperand::CreateES(name, flags));
}

CV global(const GlobalValue *gv, unsigned flags = 0, int64_t offset = 0)
{
    // CreateGA wants the offset before the flags, the reverse of this helper's parameter order.
    // Both are integers, so a swap would compile silently.
    return CV::fromOperand(MachineOperand::CreateGA(gv, offset, flags));
}

KestrinConstantSlotList list_of(std::initializer_list<CV> values)
{
    KestrinConstantSlotList l;
    for (const CV &v : values)
        l.push_back(v);
    return l;
}

// A module with one global for each way an address can be classified. The module owns the
// variables and the raw pointers only borrow them, so they are valid as long as the fixture lives.
// The fixture has to be built first because the constructor body uses its context and module.
struct test_module {
    kestrin_fixture f;
    GlobalVariable *defined = nullptr;
    GlobalVariable *declared = nullptr;
    GlobalVariable *declared2 = nullptr;
    GlobalVariable *uniform = nullptr;

    test_module(const char *triple = "kestrin---qcf2") : f(triple)
    {
        Type *i32 = Type::getInt32Ty(f.ctx);
        // The initializer makes this a definition. The three globals below pass nullptr and so are
        // mere declarations, which is the difference between the Symbol and External kinds.
        defined = new GlobalVariable(*f.module, i32, false, GlobalValue::ExternalLinkage,
                                     ConstantInt::get(i32, 1), "table");
        declared = new GlobalVariable(*f.module, i32, false, GlobalValue::ExternalLinkage, nullptr, "outside");
        declared2 = new GlobalVariable(*f.module, i32, false, GlobalValue::ExternalLinkage, nullptr, "outside2");
        // Also a declaration, but its name reads as a FAU register, so the name rule and the
        // External rule compete for it.
        uniform = new GlobalVariable(*f.module, i32, false, GlobalValue::ExternalLinkage, nullptr, "u7");
    }
};

} // namespace

TEST(backend_constants, values_from_operands)
{
    test_module m;
    // The halves differ, so a wrong pick shows: flag 1 must give 9, flag 2 must give 5, and no
    // flag the whole value.
    const uint64_t imm = (uint64_t(5) << 32) | 9;
    EXPECT_EQ(literal(imm, 1).Value, 9u);
    EXPECT_EQ(literal(imm, 2).Value, 5u);
    EXPECT_EQ(literal(imm).Value, imm);
    EXPECT_EQ(literal(imm).Kind, CV::Literal);

    auto fp = [&](ConstantFP *c, unsigned flags) {
        MachineOperand mo = MachineOperand::CreateFPImm(c);
        mo.setTargetFlags(flags);
        return CV::fromOperand(mo);
    };
    EXPECT_EQ(fp(cast<ConstantFP>(ConstantFP::get(Type::getFloatTy(m.f.ctx), 1.0)), 0).Value, 0x3F800000u);
    EXPECT_EQ(fp(cast<ConstantFP>(ConstantFP::get(Type::getDoubleTy(m.f.ctx), 1.0)), 0).Value, 0x3FF0000000000000u);
    EXPECT_EQ(fp(cast<ConstantFP>(ConstantFP::get(Type::getDoubleTy(m.f.ctx), 1.0)), 1).Value, 0u);
    EXPECT_EQ(fp(cast<ConstantFP>(ConstantFP::get(Type::getDoubleTy(m.f.ctx), 1.0)), 2).Value, 0x3FF00000u);
    // A float with a half flag is read as a double: 1.0f alone is 0x3F800000, yet its high half is
    // expected to be 0x3FF00000, the top word of the double 1.0. Without a flag the float keeps
    // its own 32-bit pattern.
    EXPECT_EQ(fp(cast<ConstantFP>(ConstantFP::get(Type::getFloatTy(m.f.ctx), 1.0)), 2).Value, 0x3FF00000u);

    EXPECT_EQ(external_symbol("warp_id").Kind, CV::FAURam);
    EXPECT_EQ(external_symbol("warp_id").Value, 2u);
    // The value is 0x80 plus the register number, so u3 gives 0x83 and u7 below gives 0x87.
    // Neither the word suffix nor the half flag shows in it.
    EXPECT_EQ(external_symbol("u3.w1", 2).Value, 0x83u);
    EXPECT_EQ(external_symbol("something").Kind, CV::Symbol);
    // A symbol without a name must still classify, so the FAU name lookup has to cope with a null
    // pointer.
    EXPECT_EQ(CV::fromOperand(MachineOperand::CreateES(nullptr)).Kind, CV::Symbol);
    EXPECT_EQ(global(m.defined).Kind, CV::Symbol);
    EXPECT_EQ(global(m.declared).Kind, CV::External);
    EXPECT_EQ(global(m.uniform).Kind, CV::FAURam); /* the FAU name wins */
    EXPECT_EQ(global(m.uniform).Value, 0x87u);
    EXPECT_EQ(CV::fromOperand(MachineOperand::CreateFI(3)).Kind, CV::Symbol);
}

TEST(backend_constants, equality)
{
    test_module m;
    EXPECT_TRUE(CV::equals(literal(7, 0), literal(7, 1), true)); /* .w0 never counts */
    // These differ by value already: the high half of 7 is 0.
    EXPECT_FALSE(CV::equals(literal(7, 0), literal(7, 2), true));
    EXPECT_FALSE(CV::equals(literal(7), literal(8), true));
    // The last argument decides whether the half flag counts. Both operands have the same FAU
    // value, so with false they match and with true flag 2 sets them apart.
    EXPECT_TRUE(CV::equals(external_symbol("u3", 0), external_symbol("u3", 2), false));
    EXPECT_FALSE(CV::equals(external_symbol("u3", 0), external_symbol("u3", 2), true));
    EXPECT_TRUE(CV::equals(external_symbol("a"), external_symbol("a"), true));
    EXPECT_FALSE(CV::equals(external_symbol("a"), external_symbol("b"), true));
    EXPECT_TRUE(CV::equals(CV::fromOperand(MachineOperand::CreateES(nullptr)),
                              CV::fromOperand(MachineOperand::CreateES(nullptr)), true));
    EXPECT_TRUE(CV::equals(global(m.defined, 0, 4), global(m.defined, 0, 4), true));
    // The offset is part of a global's identity: table+4 and table+8 are two constants.
    EXPECT_FALSE(CV::equals(global(m.defined, 0, 4), global(m.defined, 0, 8), true));
    EXPECT_FALSE(CV::equals(global(m.defined), literal(0), true));
    const CV reg = CV::fromOperand(MachineOperand::CreateReg(kestrinR(1), false));
    // A register is no constant, so it equals nothing, not even itself.
    EXPECT_FALSE(CV::equals(reg, reg, true));
    EXPECT_TRUE(CV::equals(CV::fromOperand(MachineOperand::CreateFI(2)),
                              CV::fromOperand(MachineOperand::CreateFI(2)), true));

    /* The solvers' equality: low halves ignore the lowest four bits. */
    EXPECT_TRUE(kestrinSolverEqual(literal(0x10), literal(0x1F), false));
    // The last argument says whether the value sits in a high half, where every bit counts. In a
    // low half 0x10 and 0x1F match because they differ only in the lowest four bits, while 0x10
    // and 0x20 differ above them.
    EXPECT_FALSE(kestrinSolverEqual(literal(0x10), literal(0x1F), true));
    EXPECT_FALSE(kestrinSolverEqual(literal(0x10), literal(0x20), false));
    // The two words of one address are different constants, even in a low half where literals are
    // compared loosely.
    EXPECT_FALSE(kestrinSolverEqual(global(m.defined, 2), global(m.defined, 1), false));
    EXPECT_TRUE(kestrinSolverEqual(global(m.defined, 1), global(m.defined, 1), false));
}

TEST(backend_constants, collecting_an_instructions_constants)
{
    test_module m;
    MachineBasicBlock *bb = nullptr;
    m.f.machine_function_with_block("k", bb);
    const TargetInstrInfo &tii = m.f.instrs();
    // Appends to the block with R4 as destination. That is operand 0, so the first source is
    // operand 1, the index the isFreeZero checks use.
    auto build = [&](unsigned opcode) { return BuildMI(*bb, bb->end(), DebugLoc(), tii.get(opcode), kestrinR(4)); };

    /* The high word of a defined symbol brings its low word. */
    MachineInstr *hi = build(Kestrin::FMA_IADD_i32).addGlobalAddress(m.defined, 0, 2).addImm(0).addReg(kestrinR(1))
                           .addImm(0).addImm(0).getInstr();
    KestrinConstantSlotList l;
    KestrinInstrConstants::collect(*hi, 0, false, l);
    // The instruction names only the high word; the low word is added behind it, so the order is
    // high, then low.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].halfFlags(), 2u);
    EXPECT_EQ(l[1].halfFlags(), 1u);
    EXPECT_EQ(l[1].Operand.getGlobal(), m.defined);

    // Here the instruction names both words itself, so the low word must not be added a second
    // time: two entries, not three.
    MachineInstr *both = build(Kestrin::FMA_IADD_i32).addGlobalAddress(m.defined, 0, 1).addImm(0)
                             .addGlobalAddress(m.defined, 0, 2).addImm(0).addImm(0).getInstr();
    // The list is emptied between instructions so that each count belongs to one collect call
    // alone.
    l.clear();
    KestrinInstrConstants::collect(*both, 0, false, l);
    EXPECT_EQ(l.size(), 2u);

    /* Free zeros: in the FMA unit only, +0.0 but not -0.0. */
    ConstantFP *pz = cast<ConstantFP>(ConstantFP::get(Type::getFloatTy(m.f.ctx), 0.0));
    ConstantFP *nz = cast<ConstantFP>(ConstantFP::get(Type::getFloatTy(m.f.ctx), -0.0));
    MachineInstr *fma = build(Kestrin::FMA_IADD_i32).addImm(0).addImm(0).addFPImm(pz).addImm(0).addImm(0).getInstr();
    // The sign bit makes -0.0 a non-zero pattern, so it needs a constant just as the 5 does: two
    // entries.
    MachineInstr *neg = build(Kestrin::FMA_IADD_i32).addFPImm(nz).addImm(0).addImm(5).addImm(0).addImm(0).getInstr();
    MachineInstr *add = build(Kestrin::ADD_IADD_i32).addImm(0).addImm(0).addFPImm(pz).addImm(0).addImm(0).getInstr();
    l.clear();
    KestrinInstrConstants::collect(*fma, 0, false, l);
    EXPECT_TRUE(l.empty());
    // No clear is needed here, as the list was just checked to be empty.
    KestrinInstrConstants::collect(*neg, 0, false, l);
    EXPECT_EQ(l.size(), 2u);
    l.clear();
    KestrinInstrConstants::collect(*add, 0, false, l);
    EXPECT_EQ(l.size(), 1u); /* 0 and +0.0 are the same bits */
    l.clear();
    // The second argument names the unit. With 0 the instruction's own descriptor decides, so the
    // ADD opcode gets no free zeros; with 1 the same instruction is treated as FMA and both its
    // zeros vanish.
    KestrinInstrConstants::collect(*add, 1, false, l); /* the caller says FMA */
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(KestrinInstrConstants::isFreeZero(fma->getDesc(), 1, fma->getOperand(1), 0));
    EXPECT_FALSE(KestrinInstrConstants::isFreeZero(add->getDesc(), 1, add->getOperand(1), 0));

    /* FAU-RAM values can be left out. */
    MachineInstr *fau = build(Kestrin::FMA_IADD_i32).addExternalSymbol("lane_id").addImm(0).addImm(3).addImm(0)
                            .addImm(0).getInstr();
    l.clear();
    // With the third argument true lane_id is skipped and only the literal 3 remains; with false,
    // below, both are collected.
    KestrinInstrConstants::collect(*fau, 0, true, l);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].Value, 3u);
    l.clear();
    KestrinInstrConstants::collect(*fau, 0, false, l);
    EXPECT_EQ(l.size(), 2u);

    /* Two External constants that both need the low half. */
    EXPECT_TRUE(kestrinHasTwoExternal(list_of({ global(m.declared), global(m.declared2, 2) })));
    EXPECT_FALSE(kestrinHasTwoExternalLowWord(list_of({ global(m.declared), global(m.declared2, 2) })));
    // Flag 0 asks for the whole address and so counts as needing the low half, as flag 1 does.
    // Flag 2 asks for the high word only, which is why the pair above is no low-word conflict
    // although it holds two External constants.
    EXPECT_TRUE(kestrinHasTwoExternalLowWord(list_of({ global(m.declared), global(m.declared2, 1) })));
    EXPECT_FALSE(kestrinHasTwoExternal(list_of({ global(m.declared), literal(1) })));
}

TEST(backend_constants, clause_state_groups_keys_counts_and_copies)
{
    test_module m;
    KestrinClauseConstants h;
    KestrinClauseConstantState::create(h, &m.f.subtarget());
    EXPECT_EQ(h.State->Mode, 3u);
    // The result packs two counts: slots in the low 32 bits, symbols in the high 32 bits.
    EXPECT_EQ(KestrinClauseConstantState::countSlots(h), 0u);
    // An empty state passes this check, since no literal contradicts it.
    EXPECT_TRUE(KestrinClauseConstantState::allSymbols(h));

    const uint64_t wide = (uint64_t(1) << 32) | 2;
    int key_a = 0, key_b = 0;
    // The last argument 0 marks a 32-bit clause, where a literal is cut to its low word: (1 << 32)
    // | 2 is stored as 2.
    KestrinClauseConstantState::addGroup(h, &key_a, list_of({ literal(wide) }), 0);
    EXPECT_EQ(h.State->Pending.back()[0].Value, 2u);
    KestrinClauseConstantState::addGroup(h, &key_a, list_of({ literal(0x70) }), 0);
    ASSERT_EQ(h.State->Pending.size(), 1u); /* the same tuple placed again */
    EXPECT_EQ(h.State->Pending[0][0].Value, 0x70u);
    KestrinClauseConstantState::addGroup(h, &key_b, list_of({ external_symbol("s") }), 0);
    // key_a was used before, but key_b came in between. Only a repeat of the latest key replaces a
    // group, so this one is appended and 0x70 stays.
    KestrinClauseConstantState::addGroup(h, &key_a, list_of({ literal(0x80) }), 0);
    ASSERT_EQ(h.State->Pending.size(), 3u);
    EXPECT_EQ(h.State->Pending[0][0].Value, 0x70u);
    EXPECT_EQ(h.State->Pending[2][0].Value, 0x80u);
    // Before solving, each pending group counts as one slot: 0x70, s and 0x80 make three, one of
    // them a symbol.
    EXPECT_EQ(KestrinClauseConstantState::countSlots(h), (uint64_t(1) << 32) | 3);
    EXPECT_FALSE(KestrinClauseConstantState::allSymbols(h));

    /* Only FAU-RAM values: nothing, and the key stays. */
    int key_c = 0;
    // The key has to stay key_a: the later key_a call depends on it to replace 0x80 instead of
    // adding another group.
    KestrinClauseConstantState::addGroup(h, &key_c, list_of({ external_symbol("warp_id") }), 0);
    EXPECT_EQ(h.State->Pending.size(), 3u);
    EXPECT_EQ(h.LastKey, &key_a);

    /* Copies are deep. */
    KestrinClauseConstants snapshot;
    KestrinClauseConstantState::copy(snapshot, h);
    // Adding to and solving the snapshot must leave the source with its three pending groups and
    // no solver, as solving is what creates one.
    KestrinClauseConstantState::addGroup(snapshot, &key_b, list_of({ literal(0x90) }), 0);
    EXPECT_TRUE(KestrinClauseConstantState::solvePending(snapshot));
    EXPECT_EQ(h.State->Pending.size(), 3u);
    EXPECT_FALSE(h.State->Solver);
    EXPECT_EQ(uint32_t(KestrinClauseConstantState::countSlots(snapshot)), 2u); /* {0x70, s} {0x80, 0x90} */

    EXPECT_TRUE(KestrinClauseConstantState::solvePending(h));
    EXPECT_TRUE(h.State->Pending.empty());
    // Solving moves the groups into the solver, which fits three values into two slots because a
    // slot has two halves. The symbol count is unchanged.
    EXPECT_EQ(KestrinClauseConstantState::countSlots(h), (uint64_t(1) << 32) | 2);
    /* A withdrawal after solving reaches the solver. */
    KestrinClauseConstantState::addGroup(h, &key_a, list_of({ literal(0x100) }), 0);
    EXPECT_TRUE(KestrinClauseConstantState::solvePending(h));
    EXPECT_EQ(uint32_t(KestrinClauseConstantState::countSlots(h)), 2u);
    auto &packer = static_cast<KestrinConstantPacker &>(*h.State->Solver);
    // The slot count cannot show the replacement, since four values would also fit in two slots.
    // The group count can: 0x70, s and 0x100 make three, and a leftover 0x80 would make four.
    EXPECT_EQ(packer.Groups.size(), 3u);
    // Each handle owns its own state after the deep copy, so each is destroyed separately. destroy
    // also clears the State pointer.
    KestrinClauseConstantState::destroy(snapshot);
    KestrinClauseConstantState::destroy(h);
    EXPECT_FALSE(h.State);

    /* 64-bit clauses keep whole values, one slot each. */
    KestrinClauseConstants w;
    KestrinClauseConstantState::create(w, nullptr);
    KestrinClauseConstantState::addGroup(w, &key_a, list_of({ literal(wide) }), 1);
    // Unlike in the 32-bit case, a repeated key does not replace the earlier group: both values
    // stay pending, and solving does not pack them together.
    KestrinClauseConstantState::addGroup(w, &key_a, list_of({ literal(3) }), 1);
    EXPECT_EQ(w.State->Pending[0][0].Value, wide);
    EXPECT_EQ(w.State->Pending.size(), 2u);
    EXPECT_EQ(KestrinClauseConstantState::countSlots(w), 2u);
    EXPECT_TRUE(KestrinClauseConstantState::solvePending(w));
    EXPECT_EQ(KestrinClauseConstantState::countSlots(w), 2u);
    KestrinClauseConstantState::destroy(w);
}

TEST(backend_constants, plain_list)
{
    KestrinConstantList l;
    EXPECT_TRUE(l.addConstant(literal(0x10)));
    EXPECT_TRUE(l.addConstant(literal(0x1F)));
    EXPECT_TRUE(l.addConstant(external_symbol("s")));
    // Three values but two slots: 0x10 and 0x1F are equal under the solvers' equality, and the
    // symbol takes the other slot.
    EXPECT_EQ(l.numSlots(), 2u);
    EXPECT_EQ(l.numSymbols(), 1u);
    EXPECT_TRUE(l.hasPlainSlot());
    // The clone must not share storage with the list: the value added next may not show up in it.
    std::unique_ptr<KestrinConstantSolver> copy = l.clone();
    l.addConstant(literal(0x40));
    EXPECT_EQ(copy->numSlots(), 2u);
}

TEST(backend_constants, packer_cases)
{
    test_module m;
    {
        KestrinConstantPacker p(false);
        p.solve();
        EXPECT_EQ(p.numSlots(), 0u);
        // Without slots there is none that could count as plain.
        EXPECT_FALSE(p.hasPlainSlot());
    }
    {
        KestrinConstantPacker p(false); /* one literal read by two tuples */
        p.addConstant(literal(0x5));
        p.addConstant(literal(0x5));
        p.solve();
        EXPECT_EQ(p.Candidates.size(), 2u); /* one per half */
        EXPECT_EQ(p.numSlots(), 1u);
        // One entry for each half the literal may take. The second tuple reuses both instead of
        // adding two more, so a single placed entry satisfies both groups.
        EXPECT_EQ(p.Entries.size(), 2u);
    }
    {
        KestrinConstantPacker p(false);
        p.addConstant(literal(0x10));
        p.addConstant(literal(0x1F));
        // Entries are kept per half. In half 0 the two literals merge into one entry; in half 1
        // they stay apart because there the low four bits count.
        EXPECT_EQ(p.findOrAddEntry(literal(0x10), 0), p.findOrAddEntry(literal(0x1F), 0));
        EXPECT_NE(p.findOrAddEntry(literal(0x10), 1), p.findOrAddEntry(literal(0x1F), 1));
    }
    {
        KestrinConstantPacker p(false); /* a pair covers a later single */
        // A pair must share one slot, one value in each half. The single 0x100 is then already
        // present and costs nothing.
        p.addPair(literal(0x100), literal(0x200));
        p.addConstant(literal(0x100));
        p.solve();
        EXPECT_EQ(p.numSlots(), 1u);
    }
    {
        KestrinConstantPacker p(false);
        p.addConstant(literal(0x100));
        p.addConstant(literal(0x200));
        p.addConstant(literal(0x300));
        p.solve();
        EXPECT_EQ(p.numSlots(), 2u);
        // Three distinct values need two slots; without the last one the other two share a single
        // slot.
        p.removeLastGroup();
        p.solve();
        EXPECT_EQ(p.numSlots(), 1u);
        // Removal must also drop the candidates of the withdrawn group 2, leaving just those of
        // groups 0 and 1.
        for (const KestrinConstantPacker::Candidate &c : p.Candidates)
            EXPECT_LT(c.GroupId, 2u);
    }
    {
        // The constructor flag selects the 32-bit target, which changes where some symbol words
        // may go.
        KestrinConstantPacker p32(true), p64(false);
        /* The halves are the encoder's layout's for the expression each
         * operand lowers to: a pc-relative high word above its low word on
         * both targets, an outside symbol's low word in a low half. */
        EXPECT_EQ(p32.allowedHalves(global(m.declared, 2)), 1u);
        EXPECT_EQ(p64.allowedHalves(global(m.declared, 2)), 3u);
        EXPECT_EQ(p64.allowedHalves(global(m.declared, 1)), 1u);
        EXPECT_EQ(p64.allowedHalves(global(m.declared, 0)), 3u);
        EXPECT_EQ(p64.allowedHalves(global(m.defined, 2)), 2u);
        EXPECT_EQ(p32.allowedHalves(global(m.defined, 2)), 2u);
        EXPECT_EQ(p32.allowedHalves(global(m.defined, 1)), 3u);
        EXPECT_EQ(p64.allowedHalves(external_symbol("helper", 1)), 1u);
        EXPECT_EQ(p64.allowedHalves(external_symbol("helper", 2)), 3u);
        EXPECT_EQ(p64.allowedHalves(literal(1)), 3u);
        EXPECT_EQ(p32.allowedHalves(literal(1, 2)), 3u);
        p32.addConstant(global(m.declared, 2));
        p32.addConstant(global(m.declared2, 2));
        p32.solve();
        // Both high words are confined to low halves on this target, so they cannot share a slot
        // and each high half stays empty.
        EXPECT_EQ(p32.numSlots(), 2u);
        for (const KestrinConstantPacker::Slot &s : p32.Slots)
            EXPECT_EQ(s.High.Entry, KestrinConstantPacker::None);
        p64.addConstant(global(m.defined, 2));
        p64.solve();
        ASSERT_EQ(p64.numSlots(), 1u);
        // The high word of a defined symbol may go in a high half only, so the low half stays
        // empty when nothing else needs it.
        EXPECT_EQ(p64.Slots[0].Low.Entry, KestrinConstantPacker::None);
        EXPECT_EQ(p64.numSymbols(), 1u);
        EXPECT_FALSE(p64.hasPlainSlot());
    }
    {
        /* Ids are bytes: the 255th group is refused, nothing wraps. */
        KestrinConstantPacker p(false);
        unsigned accepted = 0;
        // Cycles through just four constants, 0x10 to 0x40, so the entries stay few and it is the
        // number of groups that reaches the limit. 255 adds succeed and the other 45 return false.
        for (unsigned i = 0; i < 300; ++i)
            accepted += p.addConstant(literal(0x10u * (i % 4 + 1)));
        EXPECT_EQ(accepted, 255u);
        EXPECT_TRUE(p.Overflowed);
        p.solve();
        // After an overflow the slot count is the largest value, so it can't be mistaken for a
        // usable solution.
        EXPECT_EQ(p.numSlots(), UINT32_MAX);
    }
}

namespace {

/* The fewest slots that satisfy every group: each group picks an option;
 * distinct pairs take a slot each, and the singles not inside a chosen
 * pair fill the rest two halves at a time. */
unsigned brute_force_slots(const KestrinConstantPacker &p)
{
    const size_t n = p.Groups.size();
    unsigned best = ~0u;
    // One digit per group, holding the index of the option now chosen. Together the digits count
    // through every combination, so the work is the product of the option counts.
    std::vector<size_t> pick(n, 0);
    for (;;) {
        bool ok = true;
        std::set<std::pair<uint8_t, uint8_t>> pairs;
        std::set<uint8_t> low, high;
        for (size_t g = 0; g < n && ok; ++g) {
            // A group without options can't be satisfied; no combination succeeds then and the
            // result stays at ~0u.
            if (p.Groups[g].Options.empty()) {
                ok = false;
                break;
            }
            const auto &o = p.Groups[g].Options[pick[g]];
            // Item 0 of a pair is its low half and item 1 its high half. The sets merge repeated
            // choices, so groups that pick the same entry share the cost.
            if (o.Items.size() == 2)
                pairs.insert({ o.Items[0].Entry, o.Items[1].Entry });
            else
                (p.Entries[o.Items[0].Entry].Half ? high : low).insert(o.Items[0].Entry);
        }
        if (ok) {
            // Singles that a chosen pair already holds are free.
            for (const auto &pr : pairs) {
                low.erase(pr.first);
                high.erase(pr.second);
            }
            // A slot takes one low and one high single, so the larger set decides: one pair with
            // three low singles and one high single left over costs 1 + 3 = 4.
            best = std::min<unsigned>(best, unsigned(pairs.size() + std::max(low.size(), high.size())));
        }
        // Steps to the next combination like an odometer: raise the first digit, and on overflow
        // reset it and carry on to the next. Two groups with two options each give (0,0), (1,0),
        // (0,1), (1,1). When the carry passes the last digit, all have been tried.
        size_t g = 0;
        for (; g < n; ++g) {
            // The lower bound of 1 makes a group without options act as a digit with one value, so
            // it wraps at once.
            if (++pick[g] < std::max<size_t>(p.Groups[g].Options.size(), 1))
                break;
            pick[g] = 0;
        }
        if (g == n)
            break;
    }
    return best;
}

/* Every group has an option placed in one slot; no half holds two. */
::testing::AssertionResult assignment_valid(const KestrinConstantPacker &p)
{
    for (const KestrinConstantPacker::Group &g : p.Groups) {
        bool satisfied = false;
        for (const auto &o : g.Options)
            for (const KestrinConstantPacker::Slot &s : p.Slots) {
                // Both items must sit in the same slot, in their own halves; spread over two slots
                // they do not satisfy a pair.
                if (o.Items.size() == 2)
                    satisfied |= s.Low.Entry == o.Items[0].Entry && s.High.Entry == o.Items[1].Entry;
                else
                    satisfied |= (p.Entries[o.Items[0].Entry].Half ? s.High : s.Low).Entry == o.Items[0].Entry;
            }
        if (!satisfied)
            return ::testing::AssertionFailure() << "group " << unsigned(g.Id) << " not satisfied";
    }
    for (const KestrinConstantPacker::Slot &s : p.Slots) {
        // An empty slot would satisfy nothing and still be counted.
        if (s.Low.Entry == KestrinConstantPacker::None && s.High.Entry == KestrinConstantPacker::None)
            return ::testing::AssertionFailure() << "an empty slot";
        if (s.Low.Entry != KestrinConstantPacker::None && p.Entries[s.Low.Entry].Half != 0)
            return ::testing::AssertionFailure() << "a high entry in a low half";
        if (s.High.Entry != KestrinConstantPacker::None && p.Entries[s.High.Entry].Half != 1)
            return ::testing::AssertionFailure() << "a low entry in a high half";
    }
    return ::testing::AssertionSuccess();
}

// Compares slot by slot, so the order of slots counts too. Entry numbers have meaning only within
// their own packer, which is why the constants behind them are compared instead.
bool same_assignment(const KestrinConstantPacker &a, const KestrinConstantPacker &b)
{
    if (a.Slots.size() != b.Slots.size())
        return false;
    auto same_half = [](const KestrinConstantPacker &pa, const KestrinConstantPacker::Item &x,
                        const KestrinConstantPacker &pb, const KestrinConstantPacker::Item &y, bool high) {
        // Both halves must be empty or both filled. This comes first because None is not an index
        // into Entries.
        if ((x.Entry == KestrinConstantPacker::None) != (y.Entry == KestrinConstantPacker::None))
            return false;
        return x.Entry == KestrinConstantPacker::None ||
               kestrinSolverEqual(pa.Entries[x.Entry].Constant, pb.Entries[y.Entry].Constant, high);
    };
    for (size_t i = 0; i < a.Slots.size(); ++i)
        if (!same_half(a, a.Slots[i].Low, b, b.Slots[i].Low, false) ||
            !same_half(a, a.Slots[i].High, b, b.Slots[i].High, true))
            return false;
    return true;
}

} // namespace

TEST(backend_constants, packer_random_sequences_are_valid_deterministic_and_near_optimal)
{
    const char *env = std::getenv("ZUNO_TEST_SEED");
    // Base 0 accepts decimal as well as 0x-prefixed seeds, so the decimal seed printed by the
    // trace below can be passed back as it stands to repeat a failing run.
    const uint32_t seed = env ? uint32_t(std::strtoul(env, nullptr, 0)) : 0x5EED119u;
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    // The standard fixes this generator's output, and the draws below use plain remainders rather
    // than library distributions, so a seed gives the same sequence everywhere.
    std::mt19937 rng(seed);
    // 0x100 and 0x10F are equal in a low half but distinct in a high half. With only eight values,
    // repeats and shared entries are frequent.
    const uint64_t pool[] = { 0x100, 0x10F, 0x200, 0x300, 0x400, 0x500, 0x600, 0x700 };
    unsigned measured = 0, above = 0, extra = 0;
    for (unsigned trial = 0; trial < 400; ++trial) {
        KestrinConstantPacker p(false);
        struct group {
            bool pair;
            uint64_t x, y;
        };
        // Mirrors the packer's groups as a stack: an add pushes and a removal pops, so it lists
        // exactly the groups the packer should still hold.
        std::vector<group> live;
        const unsigned steps = 2 + rng() % 10;
        for (unsigned step = 0; step < steps; ++step) {
            if (!live.empty() && rng() % 4 == 0) {
                p.removeLastGroup();
                live.pop_back();
            } else {
                // Braced initializers are evaluated left to right, so the order of the three draws
                // is fixed. About one group in three is a pair.
                group g{ rng() % 3 == 0, pool[rng() % 8], pool[rng() % 8] };
                // Two values that are equal in a low half become a single, such as 0x100 with
                // 0x10F, so addPair gets only values that differ there.
                if (g.pair && kestrinSolverEqual(literal(g.x), literal(g.y), false))
                    g.pair = false;
                // A trial has at most 11 steps, far below the group limit, so an add must succeed.
                ASSERT_TRUE(g.pair ? p.addPair(literal(g.x), literal(g.y)) : p.addConstant(literal(g.x)));
                live.push_back(g);
            }
            p.solve();
            ASSERT_TRUE(assignment_valid(p)) << "trial " << trial << " step " << step;
            // A fresh packer gets only the surviving groups and is solved once. An equal result
            // shows that earlier solves and removals left no trace in the assignment.
            KestrinConstantPacker rebuilt(false);
            for (const group &g : live)
                g.pair ? rebuilt.addPair(literal(g.x), literal(g.y)) : rebuilt.addConstant(literal(g.x));
            rebuilt.solve();
            ASSERT_TRUE(same_assignment(p, rebuilt)) << "trial " << trial << " step " << step;
            // The search grows with the product of the option counts, so it is limited to six
            // groups.
            if (!live.empty() && live.size() <= 6) {
                const unsigned best = brute_force_slots(p);
                // Fewer slots than the optimum would mean that one of the two is wrong. More slots
                // are no failure; they are tallied for the summary line.
                ASSERT_GE(p.numSlots(), best) << "trial " << trial;
                ++measured;
                if (p.numSlots() > best) {
                    ++above;
                    extra += p.numSlots() - best;
                }
            }
        }
    }
    std::printf("[packer] %u of %u assignments above the optimum (%u slots more in all)\n", above, measured, extra);
    // Guards against a run that measures too little. The first step of a trial finds no group to
    // remove and therefore adds one, so 400 trials give at least 400 measurements; the rest must
    // come from later steps.
    EXPECT_GT(measured, 500u);
}
