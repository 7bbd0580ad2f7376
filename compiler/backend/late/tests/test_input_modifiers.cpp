/* KestrinGlobalModifiers: random machine SSA of float and integer
 * instructions reading negations, absolute values and 16-to-32-bit
 * widenings (chained, with their own operand modifiers) computes the same
 * through the GPU's instruction semantics before and after the pass, stays
 * valid machine SSA and keeps every modifier set encodable; the fold and
 * no-fold cases as a table. */
#include <stdlib.h>

#include <random>

#include <gtest/gtest.h>

#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>

#include "compiler/backend/isel/tests/inserter_test_util.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/sched/zuno_backend_machine_verifier.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

// Builds machine SSA over a few live-in registers, evaluates it, folds its modifiers and evaluates
// it again, expecting equal results. The fixture keeps one function with one block; a test appends
// inputs, operations, outputs and a return in that order, and only then calls propagate, since the
// evaluator and the passes work on the block as it stands. Two tests draw their programs from a
// seeded generator, one of them adding constant propagation, and two others check chosen folds
// operand by operand. The seed comes from the environment when it is set there, so that a failing
// run can be repeated.
uint64_t test_seed()
{
    // Base 0 lets the variable hold a decimal number or a hexadecimal one with its 0x prefix.
    if (const char *text = getenv("ZUNO_TEST_SEED"))
        return strtoull(text, nullptr, 0);
    return std::random_device()();
}

// Owns no code of its own beyond the pointers: the function belongs to the base fixture's module
// state, and mf stays null when there is no target machine. Every value built here lives in a new
// virtual register, which keeps the block in SSA form.
struct modifiers_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;

    modifiers_fixture() : kestrin_fixture("kestrin---qcf2")
    {
        if (tm)
            mf = &machine_function_with_block("callable", bb);
    }

    MachineRegisterInfo &mri() { return mf->getRegInfo(); }

    // Copies the live-in register into a virtual one at once, so the operations read only virtual
    // registers and the pass is free to redirect their sources.
    Register input(MCRegister phys)
    {
        bb->addLiveIn(phys);
        const Register r = mri().createVirtualRegister(&Kestrin::GPRegsRegClass);
        BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(TargetOpcode::COPY), r).addReg(phys);
        return r;
    }

    /* A move of the constant into a new register. */
    Register mov(int64_t value)
    {
        const Register r = mri().createVirtualRegister(&Kestrin::GPRegsRegClass);
        BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(Kestrin::FMA_MOV_i32), r).addImm(value).addImm(0).addImm(0);
        return r;
    }

    /* Whether `name` is a modifier operand `slot` (9 to 15) of `opcode` can
     * hold. */
    static bool holds(unsigned opcode, unsigned slot, const char *name)
    {
        // Looks the name up among the fields this opcode has for the slot. Slot 9 + k is the
        // modifier list of source k, and 15 is the instruction's own list.
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, opcode, slot);
        return kestrinOpcodeFieldFind(c, uint16_t(kestrinFindModifier(name))) != kestrinFieldDescNone();
    }

    /* `opcode` over the sources, source k with the modifiers mods[k]. */
    MachineInstr &op(unsigned opcode, ArrayRef<Register> sources, ArrayRef<std::vector<const char *>> mods = {})
    {
        const MCInstrDesc &d = instrs().get(opcode);
        MachineInstrBuilder b =
            BuildMI(*bb, bb->end(), DebugLoc(), d, mri().createVirtualRegister(&Kestrin::GPRegsRegClass));
        // Walks the descriptor and fills each operand by its slot, so one helper serves opcodes of
        // different shapes. With sources {p, b}, slots 3 and 4 get the registers and slots 9 and
        // 10 their lists; whatever is not supplied becomes the immediate 0, which for a list means
        // no modifiers.
        for (unsigned i = d.getNumDefs(); i < d.getNumOperands(); ++i) {
            const unsigned slot = kestrinSlotOfOperand(d, int(i));
            // Sources the opcode has no slot for are never reached, so a caller may pass three
            // sources to an instruction that takes two.
            if (slot >= 3 && slot <= 8 && slot - 3 < sources.size()) {
                b.addReg(sources[slot - 3]);
            } else if (slot >= 9 && slot <= 14 && slot - 9 < mods.size()) {
                // All modifiers of one source share a single immediate operand, packed from their
                // ids.
                SmallVector<unsigned, 4> ids;
                for (const char *m : mods[slot - 9])
                    ids.push_back(kestrinFindModifier(m));
                b.addImm(int64_t(kestrinModifierListOf(ids)));
            } else {
                b.addImm(0);
            }
        }
        return *b.getInstr();
    }

    /* One of `readers` over three sources from `pool`, each source with a
     * random choice of the modifiers `names` its field can hold (at most
     * one half); its result. */
    Register random_reader(std::mt19937_64 &rng, ArrayRef<unsigned> readers, ArrayRef<const char *> names,
                           const std::vector<Register> &pool)
    {
        const unsigned opcode = readers[rng() % readers.size()];
        std::vector<Register> src;
        std::vector<std::vector<const char *>> mods;
        // Three sources are drawn whatever the opcode takes; op() uses as many as there are slots.
        // Later draws then do not depend on the operand count.
        for (unsigned k = 0; k < 3; ++k) {
            src.push_back(pool[rng() % pool.size()]);
            std::vector<const char *> m;
            // The half names stand last in the name list, so a chosen half is always the last
            // entry of m and checking that entry is enough. After {"neg", "h0"}, "h1" is skipped.
            for (const char *name : names)
                if (rng() % 2 && holds(opcode, 9 + k, name) && !(name[0] == 'h' && !m.empty() && m.back()[0] == 'h'))
                    m.push_back(name);
            mods.push_back(m);
        }
        return op(opcode, src, mods).getOperand(0).getReg();
    }

    // Ends a value's path in a physical register, where the evaluator can read it. It also gives
    // the value a user, so its definition cannot be dropped as dead.
    void output(MCRegister phys, Register value)
    {
        BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(TargetOpcode::COPY), phys).addReg(value);
    }
    void ret() { BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(Kestrin::PSEUDO_RET)); }

    bool propagate()
    {
        // The function was put together by hand, so the property that describes its form is set
        // here, before the pass sees it.
        mf->getProperties().set(MachineFunctionProperties::Property::IsSSA);
        KestrinGlobalModifiers pass;
        return pass.runOnMachineFunction(*mf);
    }

    // Passing false makes the verifier return its verdict instead of aborting, which the table
    // below needs for a row that is expected to fail.
    bool verify() { return mf->verify(nullptr, "after modifier propagation", false); }

    /* The modifier names of source k's list, sorted. */
    static std::vector<std::string> names(const MachineInstr &mi, unsigned k)
    {
        // An opcode without a list for source k yields an empty result. Sorting makes the
        // comparison independent of the order in which the pass builds the list.
        std::vector<std::string> out;
        if (const MachineOperand *m = kestrinSlotOperand(mi, 9 + k))
            for (unsigned id : kestrinModifierListIds(uint64_t(m->getImm())))
                out.push_back(kestrinModifierName(id).str());
        std::sort(out.begin(), out.end());
        return out;
    }

    bool has(unsigned opcode) const
    {
        for (const MachineInstr &mi : *bb)
            if (mi.getOpcode() == opcode)
                return true;
        return false;
    }
};

} // namespace

// Each trial builds one program of 14 operations, records its results for eight inputs, folds, and
// then checks the verifier, the results and the encodings in turn.
TEST(backend_global_modifiers, random_functions_compute_the_same_after_folding)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Negation and absolute value are listed twice, so they make up four of the seven equally
    // likely draws; they are the producers the float readers can absorb.
    static const unsigned producers[] = {
        Kestrin::FMA_FNEG_f32,   Kestrin::FMA_FABS_f32,   Kestrin::FMA_FNEG_f32,   Kestrin::FMA_FABS_f32,
        Kestrin::FMA_F16_TO_F32, Kestrin::FMA_U16_TO_U32, Kestrin::FMA_S16_TO_S32,
    };
    static const unsigned readers[] = {
        Kestrin::FMA_FADD_f32, Kestrin::ADD_FADD_f32, Kestrin::FMA_FMUL_f32, Kestrin::FMA_FMA_f32,
        Kestrin::FMA_FMIN_f32, Kestrin::FMA_IADD_i32, Kestrin::ADD_IADD_i32, Kestrin::FMA_XOR_i32,
    };
    static const char *const reader_mods[] = { "neg", "abs", "h0", "h1" };
    // Summed over all trials, because a single random program may contain nothing to fold. Without
    // the final check the test would pass even if the pass did nothing.
    unsigned erased = 0;
    for (int trial = 0; trial < 80; ++trial) {
        modifiers_fixture fx;
        ASSERT_TRUE(fx.mf);
        // Holds every value defined so far. An operation picks its sources from here before its
        // own result is added, so each use follows its definition and the block is valid SSA.
        std::vector<Register> pool = { fx.input(Kestrin::R0), fx.input(Kestrin::R1), fx.input(Kestrin::R2) };
        for (int n = 0; n < 14; ++n) {
            if (rng() % 2) {
                const unsigned opcode = producers[rng() % (sizeof(producers) / sizeof(producers[0]))];
                std::vector<const char *> lane;
                const char *half = rng() % 2 ? "h0" : "h1";
                // A half is used only where the producer's source has a field for it, so the
                // program is encodable before the pass touches it.
                if (rng() % 2 && modifiers_fixture::holds(opcode, 9, half))
                    lane.push_back(half);
                pool.push_back(fx.op(opcode, { pool[rng() % pool.size()] }, { lane }).getOperand(0).getReg());
                continue;
            }
            pool.push_back(fx.random_reader(rng, readers, reader_mods, pool));
        }
        fx.output(Kestrin::R4, pool.back());
        // A second output from the middle of the chain catches a fold that is right for the last
        // value but breaks another user. The pool has 17 entries by now, so the index is in range.
        fx.output(Kestrin::R5, pool[pool.size() - 3]);
        fx.ret();
        const size_t before_count = fx.bb->size();

        // Captures the fixture by reference and builds a new evaluator per call, so the same
        // lambda runs the original code before the pass and the folded code after it.
        auto run = [&](const uint32_t in[3]) {
            kestrin_mi_eval eval(*fx.mf);
            eval.set(Kestrin::R0, in[0]);
            eval.set(Kestrin::R1, in[1]);
            eval.set(Kestrin::R2, in[2]);
            eval.set(Kestrin::R4, 0);
            eval.set(Kestrin::R5, 0);
            EXPECT_TRUE(eval.run()) << eval.error;
            return std::make_pair(eval.phys[Kestrin::R4].w[0], eval.phys[Kestrin::R5].w[0]);
        };
        std::vector<std::array<uint32_t, 3>> inputs;
        std::vector<std::pair<uint32_t, uint32_t>> before;
        // The first input has a magnitude from 1.0 to just under 4.0, since 0x3F800000 + 0xFFFFFF
        // is 0x407FFFFF, and a random sign. The mask on the second clears bits 30 and 14, the top
        // exponent bits of the word and of its low half, so neither reading is an infinity or a
        // NaN. The third is any bit pattern.
        for (int i = 0; i < 8; ++i) {
            /* Floats of both signs, and pairs of halves with the sign bits
             * of either set. */
            inputs.push_back({ uint32_t(0x3F800000u + (rng() % 0x1000000)) ^ uint32_t(rng() % 2 << 31),
                               uint32_t(rng()) & 0xBFFFBFFFu, uint32_t(rng()) });
            // Has to be recorded before propagate(), which rewrites the only copy of the program.
            before.push_back(run(inputs.back().data()));
        }
        fx.propagate();
        // The block shrinks by one for each definition whose last reader took over its effect.
        erased += unsigned(before_count - fx.bb->size());
        ASSERT_TRUE(fx.verify()) << "trial " << trial;
        for (size_t i = 0; i < inputs.size(); ++i)
            EXPECT_EQ(run(inputs[i].data()), before[i]) << "trial " << trial << " input " << i;
        for (const MachineInstr &mi : *fx.bb) {
            // The copies to and from physical registers and other rows without an encoding carry
            // no modifier set to test.
            if (!kestrinHasEncodingRow(mi.getOpcode()))
                continue;
            KestrinModifierSet set;
            set.init(mi);
            EXPECT_NE(set.encode(), 2u) << fx.instrs().getName(mi.getOpcode()).str();
        }
    }
    EXPECT_GT(erased, 0u) << "no trial folded anything";
}

/* Modifier propagation, then constant propagation, as the pipelines run
 * them, over random machine SSA that reads constants, negations and
 * absolute values: the same results, valid machine SSA, and nothing the
 * GPU's machine verifier refuses (ids each slot has a field for, every
 * modifier set encodable). */
TEST(backend_global_modifiers, both_passes_in_pipeline_order_keep_results_and_encodings)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    static const unsigned producers[] = { Kestrin::FMA_FNEG_f32, Kestrin::FMA_FABS_f32 };
    static const unsigned readers[] = {
        Kestrin::FMA_FADD_f32, Kestrin::ADD_FADD_f32, Kestrin::FMA_FMUL_f32, Kestrin::FMA_FMA_f32,
        Kestrin::FMA_FMIN_f32, Kestrin::FMA_IADD_i32, Kestrin::ADD_IADD_i32, Kestrin::FMA_XOR_i32,
    };
    // As floats these include 1.0, -1.0, a quiet NaN and -0.0. The unsigned casts keep the
    // patterns with a set top bit as positive 64-bit immediates, whereas -1 is all ones in 64
    // bits.
    static const int64_t constants[] = { 0, 1, -1, 0x3F800000, int64_t(0xBF800000u), 0x7FC00000, int64_t(0x80000000u) };
    static const char *const reader_mods[] = { "neg", "abs" };
    unsigned changed = 0;
    for (int trial = 0; trial < 60; ++trial) {
        modifiers_fixture fx;
        ASSERT_TRUE(fx.mf);
        std::vector<Register> pool = { fx.input(Kestrin::R0), fx.input(Kestrin::R1) };
        // Three moves of constants join the two inputs in the pool, so readers meet constants
        // directly and through negations and absolute values.
        for (int k = 0; k < 3; ++k)
            pool.push_back(fx.mov(constants[rng() % (sizeof(constants) / sizeof(constants[0]))]));
        for (int n = 0; n < 12; ++n) {
            if (rng() % 2) {
                const unsigned opcode = producers[rng() % 2];
                pool.push_back(fx.op(opcode, { pool[rng() % pool.size()] }).getOperand(0).getReg());
                continue;
            }
            pool.push_back(fx.random_reader(rng, readers, reader_mods, pool));
        }
        fx.output(Kestrin::R4, pool.back());
        fx.output(Kestrin::R5, pool[pool.size() - 3]);
        fx.ret();
        const size_t before_count = fx.bb->size();

        auto run = [&](uint32_t a, uint32_t b) {
            kestrin_mi_eval eval(*fx.mf);
            eval.set(Kestrin::R0, a);
            eval.set(Kestrin::R1, b);
            eval.set(Kestrin::R4, 0);
            eval.set(Kestrin::R5, 0);
            EXPECT_TRUE(eval.run()) << eval.error;
            return std::make_pair(eval.phys[Kestrin::R4].w[0], eval.phys[Kestrin::R5].w[0]);
        };
        std::vector<std::pair<uint32_t, uint32_t>> inputs, before;
        for (int i = 0; i < 8; ++i) {
            // The first two inputs put a quiet NaN in the second register, so sign changes on a
            // NaN are compared bit for bit as well. The others take any pattern.
            inputs.push_back({ uint32_t(0x3F800000u + (rng() % 0x1000000)) ^ uint32_t(rng() % 2 << 31),
                               i < 2 ? 0x7FC00000u : uint32_t(rng()) });
            before.push_back(run(inputs.back().first, inputs.back().second));
        }
        fx.propagate();
        {
            // Built only now, from the function as modifier propagation left it, and gone again
            // before the checks. Constant propagation takes it as an argument rather than
            // computing it.
            MachineDominatorTree dt(*fx.mf);
            KestrinGlobalConstProp constants_pass;
            constants_pass.run(*fx.mf, dt);
        }
        // Counts a trial only when the instruction count differs; a trial where operands alone
        // were rewritten does not add to it.
        changed += before_count != fx.bb->size();
        ASSERT_TRUE(fx.verify()) << "trial " << trial;
        std::vector<std::string> findings;
        // The function returns how many findings it made, so 0 is the pass mark, and the first
        // finding's text goes into the failure message.
        EXPECT_EQ(KestrinMachineVerifier::verifyFunction(*fx.mf, &findings), 0u)
            << "trial " << trial << ": " << (findings.empty() ? "" : findings.front());
        for (size_t i = 0; i < inputs.size(); ++i)
            EXPECT_EQ(run(inputs[i].first, inputs[i].second), before[i]) << "trial " << trial << " input " << i;
    }
    EXPECT_GT(changed, 0u) << "no trial changed anything";
}

TEST(backend_global_modifiers, which_modifiers_fold_into_which_readers)
{
    /* Each row: a producer (its source's modifiers), a reader over its
     * result (the reader's modifiers of that source), whether a second
     * user outside the reader keeps the value; then whether the producer
     * stays and the reader's modifiers of that source afterwards. */
    struct row {
        const char *name;
        unsigned producer;
        std::vector<const char *> producer_mods;
        unsigned reader;
        std::vector<const char *> reader_mods;
        bool other_user;
        bool kept;
        std::vector<std::string> after;
        bool valid = true; /* false: the producer's list is one the verifier refuses */
    };
    // The reader's own list applies to the producer's result. An absolute value read with "neg" is
    // -|x|, which one list {abs, neg} expresses; a negation read with "neg" is x again, so the
    // list ends up empty.
    const row rows[] = {
        { "a negation folds", Kestrin::FMA_FNEG_f32, {}, Kestrin::FMA_FADD_f32, {}, false, false, { "neg" } },
        { "two negations cancel", Kestrin::FMA_FNEG_f32, {}, Kestrin::FMA_FADD_f32, { "neg" }, false, false, {} },
        { "an absolute value under a negation", Kestrin::FMA_FABS_f32, {}, Kestrin::FMA_FADD_f32, { "neg" }, false,
          false, { "abs", "neg" } },
        { "a negation under an absolute value stays", Kestrin::FMA_FNEG_f32, {}, Kestrin::FMA_FADD_f32, { "abs" },
          false, true, { "abs" } },
        { "an integer reader cannot negate", Kestrin::FMA_FNEG_f32, {}, Kestrin::FMA_IADD_i32, {}, false, true, {} },
        { "no reader field widens a 16-bit float", Kestrin::FMA_F16_TO_F32, { "h1" }, Kestrin::FMA_FADD_f32, {},
          false, true, {} },
        { "an integer add cannot zero-extend", Kestrin::FMA_U16_TO_U32, {}, Kestrin::FMA_IADD_i32, {}, false, true,
          {} },
        { "a negation of a list its source cannot hold stays", Kestrin::FMA_FNEG_f32, { "abs" },
          Kestrin::FMA_FADD_f32, {}, false, true, {}, false },
        { "a 32-bit absolute value stays out of a half-lane reader", Kestrin::FMA_FABS_f32, {},
          Kestrin::FMA_FMAX_v2f16, {}, false, true, {} },
        { "another user keeps the definition", Kestrin::FMA_FNEG_f32, {}, Kestrin::FMA_FADD_f32, {}, true, true,
          { "neg" } },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        modifiers_fixture fx;
        ASSERT_TRUE(fx.mf);
        const Register a = fx.input(Kestrin::R0), b = fx.input(Kestrin::R1);
        const Register p = fx.op(r.producer, { a }, { r.producer_mods }).getOperand(0).getReg();
        // The producer's result is the first source and the only one with modifiers; the plain
        // input b fills the second. The checks below therefore look only at slot 3 and the list of
        // source 0.
        MachineInstr &reader = fx.op(r.reader, { p, b }, { r.reader_mods });
        fx.output(Kestrin::R2, reader.getOperand(0).getReg());
        if (r.other_user)
            fx.output(Kestrin::R3, p);
        fx.ret();
        fx.propagate();
        // An equality, not a plain success check: the row marked invalid must still be refused
        // afterwards, which shows that its bad list was neither repaired nor moved into the
        // reader.
        ASSERT_EQ(fx.verify(), r.valid);
        EXPECT_EQ(fx.has(r.producer), r.kept);
        const MachineOperand &source = reader.getOperand(kestrinFindOperandSlotIndex(reader.getDesc(), 3));
        // After a fold the reader takes the producer's own source. That includes the row with
        // another user, where the producer is kept but the reader no longer depends on it. Only an
        // unfolded row still reads p.
        EXPECT_EQ(source.getReg(), !r.kept || r.other_user ? a : p);
        EXPECT_EQ(modifiers_fixture::names(reader, 0), r.after);
    }
}

// Two negations give x back, but the second is not folded into the first, so the expected sum
// still reads n1 under "neg".
TEST(backend_global_modifiers, copies_chains_and_the_option)
{
    /* neg(neg(x)) through a copy into an add: the copy goes; the first
     * negation stays (the second cannot negate its source), the second
     * folds into the add. */
    for (bool enabled : { true, false }) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        modifiers_fixture fx;
        ASSERT_TRUE(fx.mf);
        const Register a = fx.input(Kestrin::R0), b = fx.input(Kestrin::R1);
        const Register n1 = fx.op(Kestrin::FMA_FNEG_f32, { a }).getOperand(0).getReg();
        const Register c = fx.mri().createVirtualRegister(&Kestrin::GPRegsRegClass);
        BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.instrs().get(TargetOpcode::COPY), c).addReg(n1);
        const Register n2 = fx.op(Kestrin::FMA_FNEG_f32, { c }).getOperand(0).getReg();
        MachineInstr &reader = fx.op(Kestrin::FMA_FADD_f32, { n2, b });
        fx.output(Kestrin::R2, reader.getOperand(0).getReg());
        fx.ret();
        // A reference to the process-wide option, not a copy, so the value assigned here would
        // outlast this test.
        cl::opt<bool> &option = kestrinBackendOptions().GlobalMods;
        option = enabled;
        const bool changed = fx.propagate();
        // Set back before the first assertion that can leave the function early, so later tests
        // run with the pass enabled.
        option = true;
        ASSERT_TRUE(fx.verify());
        EXPECT_EQ(changed, enabled);
        // Eight instructions are built: two input copies, two negations, the copy between them,
        // the add, the output copy and the return. The fold removes the middle copy and the second
        // negation.
        EXPECT_EQ(fx.bb->size(), enabled ? 6u : 8u);
        EXPECT_EQ(reader.getOperand(kestrinFindOperandSlotIndex(reader.getDesc(), 3)).getReg(), enabled ? n1 : n2);
        EXPECT_EQ(modifiers_fixture::names(reader, 0), enabled ? std::vector<std::string>{ "neg" }
                                                               : std::vector<std::string>{});
    }
}
