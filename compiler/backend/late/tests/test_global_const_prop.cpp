/* KestrinGlobalConstProp: random machine SSA of integer and float
 * instructions reading constant moves (directly, through copies and
 * through the halves of 64-bit constants) gives the same results through
 * the GPU's instruction semantics before and after the pass, stays valid
 * machine SSA and keeps each instruction within one constant slot; the
 * budget, grouping, narrowing and conflict-ordering cases as a table. */
#include <stdlib.h>

#include <random>

#include <gtest/gtest.h>

#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/GlobalVariable.h>

#include "compiler/backend/isel/tests/inserter_test_util.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

// A set ZUNO_TEST_SEED makes a random run repeatable. Base 0 lets strtoull take decimal, 0x
// hexadecimal or 0-prefixed octal, and text that holds no number yields seed 0.
uint64_t test_seed()
{
    if (const char *text = getenv("ZUNO_TEST_SEED"))
        return strtoull(text, nullptr, 0);
    return std::random_device()();
}

// Builds a single-block machine function by appending at the end of bb, so the order of calls is
// the order of instructions. A register has to be defined by mov, copy or op before something
// reads it, and ret comes last, before propagate or verify.
struct const_prop_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;

    // Without a target machine mf stays null. The helpers dereference it unchecked, so a test
    // asserts fx.mf before it builds anything.
    explicit const_prop_fixture(const char *triple = "kestrin---qcf2") : kestrin_fixture(triple)
    {
        if (tm)
            mf = &machine_function_with_block("callable", bb);
    }

    MachineRegisterInfo &mri() { return mf->getRegInfo(); }
    Register vreg(bool wide = false)
    {
        return mri().createVirtualRegister(wide ? &Kestrin::GP64RegsRegClass : &Kestrin::GPRegsRegClass);
    }

    /* A move of `value` (an immediate, or any constant operand) into a new
     * register. */
    Register mov(const MachineOperand &value, bool wide = false, unsigned opcode = 0)
    {
        const Register r = vreg(wide);
        // Opcode 0 means "choose by width": it is the generic PHI in LLVM, so it cannot be
        // mistaken for a requested move. An explicit opcode is used as given and has to suit the
        // class picked by `wide`.
        if (!opcode)
            opcode = wide ? Kestrin::FMA_MOV_i64 : Kestrin::FMA_MOV_i32;
        BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(opcode), r).add(value).addImm(0).addImm(0);
        return r;
    }
    Register mov(int64_t value, bool wide = false) { return mov(MachineOperand::CreateImm(value), wide); }

    // A `sub` of 0 copies the whole register; otherwise one half is read and `wide` stays false,
    // since the result is then a 32-bit register.
    Register copy(Register from, unsigned sub = 0, bool wide = false)
    {
        const Register r = vreg(wide);
        BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(TargetOpcode::COPY), r).addReg(from, 0, sub);
        return r;
    }

    /* `opcode` over the sources (register, sub-register index), every
     * modifier list empty. */
    MachineInstr &op(unsigned opcode, ArrayRef<std::pair<Register, unsigned>> sources)
    {
        // Walks the descriptor's operands after the result and fills those that are source slots
        // with the given registers, in order. For FMA_FMA_f32 the sources land at operands 1, 3
        // and 5 and the rest become immediate 0. Surplus sources are dropped, so three may be
        // passed to a two-source opcode; a source operand left without a register also gets
        // immediate 0.
        const MCInstrDesc &d = instrs().get(opcode);
        // The result is a 32-bit register whatever the opcode. A caller that needs a wider result
        // changes the register class afterwards.
        MachineInstrBuilder b = BuildMI(*bb, bb->end(), DebugLoc(), d, vreg());
        unsigned next = 0;
        for (unsigned i = d.getNumDefs(); i < d.getNumOperands(); ++i) {
            bool source = false;
            for (unsigned s = 3; s <= 8; ++s)
                source |= kestrinFindOperandSlotIndex(d, s) == i;
            if (source && next < sources.size()) {
                b.addReg(sources[next].first, 0, sources[next].second);
                ++next;
            } else {
                b.addImm(0);
            }
        }
        // The reference stays good while more instructions are appended, because a block links its
        // instructions rather than storing them in an array. Tests rely on this to inspect the
        // same instruction after the pass.
        return *b.getInstr();
    }

    // Copies the result into a physical register, which gives the value a reader and a place where
    // the evaluator can find it after the run.
    void output(MCRegister phys, Register value)
    {
        BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(TargetOpcode::COPY), phys).addReg(value);
    }
    void ret() { BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(Kestrin::PSEUDO_RET)); }

    bool propagate()
    {
        // The function was assembled by hand, so the SSA property is set explicitly before the
        // pass sees it. The dominator tree is computed here from the finished block, which is why
        // propagate follows all building. The result is the pass's own report of whether it
        // changed something.
        mf->getProperties().set(MachineFunctionProperties::Property::IsSSA);
        MachineDominatorTree dt(*mf);
        KestrinGlobalConstProp pass;
        return pass.run(*mf, dt);
    }

    // The last argument turns off aborting on errors, so a broken function makes the test fail
    // with a false result instead of ending the process.
    bool verify() { return mf->verify(nullptr, "after constant propagation", false); }

    /* The constants the instruction's one slot holds after the rewrite
     * (a zero the FMA unit reads is free). */
    size_t slots_used(const MachineInstr &mi) const
    {
        KestrinConstantSlotList list;
        KestrinInstrConstants::collect(mi, 0, false, list);
        size_t literals = 0, others = 0;
        for (const KestrinConstantValue &v : list)
            ++(v.Kind == KestrinConstantValue::Literal ? literals : others);
        // Two literals share a slot, rounded up, while another kind of constant counts as a full
        // one: three literals cost (3 + 1) / 2 = 2 slots, and one literal beside one symbol costs
        // 1 + 1 = 2. Opcodes with descriptor flag bit 0 set pay a full slot per literal.
        return (kestrinDescFlagBit0(mi.getOpcode()) ? literals : (literals + 1) / 2) + others;
    }
};

/* Sources of instruction `mi` that became constants, by position. */
std::vector<unsigned> folded(const MachineInstr &mi)
{
    std::vector<unsigned> out;
    // Sources sit at every second operand, each followed by a modifier, hence the step of 2 and
    // the bound on i + 1. Whatever is not a register counts as folded, so the answer means
    // something only if the sources began as registers, as op makes them.
    for (unsigned i = mi.getDesc().getNumDefs(); i + 1 < mi.getNumExplicitOperands(); i += 2)
        if (!mi.getOperand(i).isReg())
            out.push_back(i);
    return out;
}

} // namespace

TEST(backend_global_const_prop, random_functions_compute_the_same_after_folding)
{
    const uint64_t seed = test_seed();
    // Attaches the seed to failure messages so the run can be replayed through the environment
    // variable. Adding, removing or reordering draws from rng changes which programs an old seed
    // produces.
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    static const unsigned opcodes[] = {
        Kestrin::FMA_IADD_i32, Kestrin::ADD_IADD_i32, Kestrin::FMA_ISUB_i32, Kestrin::ADD_ISUB_i32,
        Kestrin::FMA_AND_i32,  Kestrin::ADD_AND_i32,  Kestrin::FMA_XOR_i32,  Kestrin::FMA_OR_i32,
        Kestrin::FMA_FADD_f32, Kestrin::ADD_FADD_f32, Kestrin::FMA_FMUL_f32, Kestrin::FMA_FMA_f32,
        Kestrin::FMA_FMIN_f32, Kestrin::ADD_FMIN_f32, Kestrin::FMA_IMUL_i32,
    };
    // Integer and float opcodes read the same bit patterns. The cast from unsigned keeps
    // 0x80000000 positive in 64 bits, whereas -1 is sign-extended.
    static const int64_t constants[] = { 0, 1, -1, 7, 0x3F800000, 0x40490FDB, 0x7FC00000, int64_t(0x80000000u), 255 };
    unsigned rewritten = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const_prop_fixture fx;
        ASSERT_TRUE(fx.mf);
        std::vector<std::pair<Register, unsigned>> pool;
        for (MCRegister in : { Kestrin::R0, Kestrin::R1 }) {
            // The physical register must be declared live into the block, or the verifier rejects
            // the copy that reads it.
            fx.bb->addLiveIn(in);
            const Register r = fx.vreg();
            BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.instrs().get(TargetOpcode::COPY), r).addReg(in);
            pool.push_back({ r, 0 });
        }
        for (int k = 0; k < 4; ++k) {
            const int64_t c = constants[rng() % (sizeof(constants) / sizeof(constants[0]))];
            // Four ways for a constant to reach an instruction: a direct move, a move behind a
            // copy, a 64-bit move read by halves, and a move on the ADD unit. The wide case adds
            // three pool entries, so it is drawn more often as a source.
            switch (rng() % 4) {
            case 0: pool.push_back({ fx.mov(c), 0 }); break;
            case 1: pool.push_back({ fx.copy(fx.mov(c)), 0 }); break;
            case 2: {
                // The mask clears bits 8 to 31 of the random value, so the high word is random and
                // the low word is c with a random low byte ORed in: 0x3F800000 with 0x12 becomes
                // 0x3F800012. For c = -1 the OR sets all 64 bits.
                const Register wide = fx.mov(int64_t(uint64_t(rng()) & 0xFFFFFFFF000000FFull) | c, true);
                pool.push_back({ wide, Kestrin::subreg_0 });
                pool.push_back({ wide, Kestrin::subreg_1 });
                pool.push_back({ fx.copy(wide, rng() % 2 ? Kestrin::subreg_0 : Kestrin::subreg_1), 0 });
                break;
            }
            default: pool.push_back({ fx.mov(MachineOperand::CreateImm(c), false, Kestrin::ADD_MOV_i32), 0 }); break;
            }
        }
        Register last;
        // Results go back into the pool, so later instructions can mix constants, inputs and
        // earlier results.
        for (int n = 0; n < 10; ++n) {
            const unsigned opcode = opcodes[rng() % (sizeof(opcodes) / sizeof(opcodes[0]))];
            std::pair<Register, unsigned> src[3];
            for (auto &s : src)
                s = pool[rng() % pool.size()];
            last = fx.op(opcode, src).getOperand(0).getReg();
            pool.push_back({ last, 0 });
        }
        fx.output(Kestrin::R2, last);
        // The second-to-last pool entry is the ninth instruction's result, a whole 32-bit
        // register, so its sub-register index can be ignored.
        fx.output(Kestrin::R3, pool[pool.size() - 2].first);
        fx.ret();

        // A fresh evaluator per run keeps state from leaking between inputs. The failure check is
        // EXPECT because gtest's ASSERT macros need a void function and this lambda returns a
        // value.
        auto run = [&](uint32_t a, uint32_t b) {
            kestrin_mi_eval eval(*fx.mf);
            eval.set(Kestrin::R0, a);
            eval.set(Kestrin::R1, b);
            eval.set(Kestrin::R2, 0);
            eval.set(Kestrin::R3, 0);
            EXPECT_TRUE(eval.run()) << eval.error;
            return std::make_pair(eval.phys[Kestrin::R2].w[0], eval.phys[Kestrin::R3].w[0]);
        };
        std::vector<std::pair<uint32_t, uint32_t>> inputs, before;
        // The first four inputs keep the second argument between 0x3F800000 and 0x407FFFFF, which
        // are ordinary finite floats; the others are arbitrary bits, where NaNs and denormals may
        // turn up.
        for (int i = 0; i < 8; ++i)
            inputs.push_back({ uint32_t(rng()), i < 4 ? 0x3F800000u + uint32_t(rng() % 0x1000000) : uint32_t(rng()) });
        // The reference results have to be taken now, since the pass rewrites this same function
        // in place.
        for (const auto &in : inputs)
            before.push_back(run(in.first, in.second));
        // Adds 1 for a trial the pass changed. A single trial may fold nothing, but the total is
        // checked at the end so the comparison cannot pass without testing a rewrite.
        rewritten += fx.propagate();
        ASSERT_TRUE(fx.verify()) << "trial " << trial;
        for (size_t i = 0; i < inputs.size(); ++i)
            EXPECT_EQ(run(inputs[i].first, inputs[i].second), before[i]) << "trial " << trial << " input " << i;
        for (const MachineInstr &mi : *fx.bb) {
            const unsigned o = mi.getOpcode();
            // Leaves out instructions with unit class 0 and the moves that held constants before
            // the pass, so the slot limit is checked on the instructions that receive folded
            // operands.
            if (kestrinUnitClass(o) != 0 && o != Kestrin::FMA_MOV_i32 && o != Kestrin::FMA_MOV_i64 &&
                o != Kestrin::ADD_MOV_i32) {
                EXPECT_LE(fx.slots_used(mi), 1u) << fx.instrs().getName(o).str();
            }
        }
    }
    EXPECT_GT(rewritten, 0u) << "no trial folded anything";
}

TEST(backend_global_const_prop, the_budget_decides_which_operands_fold)
{
    /* Each row: an opcode over sources given as constants (-1 an input
     * register, -2 the uniform "u1"), and the source positions that end up
     * constants. */
    struct row {
        const char *name;
        unsigned opcode;
        std::vector<int64_t> sources;
        std::vector<unsigned> folded;
    };
    // Positions are operand indices: 0 is the result, and 1, 3 and 5 are the sources. In the
    // third-literal row, three different literals would need two slots, so 1 and 3 fold and 5
    // stays a register.
    const row rows[] = {
        { "two 32-bit literals share the slot", Kestrin::FMA_FMA_f32, { 0x3F800000, 0x40000000, -1 }, { 1, 3 } },
        { "a third literal stays a register", Kestrin::FMA_FMA_f32, { 0x3F800000, 0x40000000, 0x40400000 }, { 1, 3 } },
        { "a zero the FMA unit reads is free", Kestrin::FMA_FMA_f32, { 0x3F800000, 0x40000000, 0 }, { 1, 3, 5 } },
        { "beside a uniform, a zero the FMA unit reads directly is free", Kestrin::FMA_FMA_f32, { -2, 0, -1 }, { 1, 3 } },
        { "beside a uniform, a zero on the ADD unit needs the slot", Kestrin::ADD_IADD_i32, { -2, 0 }, { 1 } },
        { "the same where the instruction may still move to the ADD unit", Kestrin::FMA_IADD_i32, { -2, 0 }, { 1 } },
        { "the same value twice is one constant", Kestrin::FMA_FMA_f32, { 5, 5, 5 }, { 1, 3, 5 } },
        { "no constants: nothing changes", Kestrin::FMA_IADD_i32, { -1, -1 }, {} },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const_prop_fixture fx;
        ASSERT_TRUE(fx.mf);
        fx.bb->addLiveIn(Kestrin::R0);
        const Register in = fx.copy(Kestrin::R0);
        std::vector<std::pair<Register, unsigned>> src;
        // Because -1 and -2 are markers, a row cannot use them as literals. Repeated values get
        // separate moves, so the { 5, 5, 5 } row has three registers that match by value, not by
        // register.
        for (int64_t v : r.sources)
            src.push_back({ v == -1 ? in : v == -2 ? fx.mov(MachineOperand::CreateES("u1", 1)) : fx.mov(v), 0 });
        MachineInstr &mi = fx.op(r.opcode, src);
        fx.output(Kestrin::R1, mi.getOperand(0).getReg());
        fx.ret();
        // The pass must report a change exactly when the row expects a fold.
        EXPECT_EQ(fx.propagate(), !r.folded.empty());
        EXPECT_EQ(folded(mi), r.folded);
        EXPECT_TRUE(fx.verify());
    }
}

TEST(backend_global_const_prop, halves_of_wide_constants_and_copies)
{
    const_prop_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register wide = fx.mov(int64_t(0xFFFFFFF5'00000007ull), true);
    // Moves and copies written inside the source list are appended before op runs, so their
    // definitions precede the instruction that reads them.
    MachineInstr &low = fx.op(Kestrin::FMA_IADD_i32, { { wide, Kestrin::subreg_0 }, { fx.copy(fx.mov(1)), 0 } });
    MachineInstr &high = fx.op(Kestrin::FMA_IADD_i32, { { fx.copy(wide, Kestrin::subreg_1), 0 }, { fx.mov(0), 0 } });
    fx.output(Kestrin::R0, low.getOperand(0).getReg());
    fx.output(Kestrin::R1, high.getOperand(0).getReg());
    fx.ret();
    ASSERT_TRUE(fx.propagate());
    ASSERT_TRUE(low.getOperand(1).isImm() && low.getOperand(3).isImm());
    EXPECT_EQ(low.getOperand(1).getImm(), 7) << "the low word, zero-extended";
    EXPECT_EQ(low.getOperand(3).getImm(), 1) << "followed through a copy";
    /* A copy of the high half keeps the whole constant, marked ".w1". */
    ASSERT_TRUE(high.getOperand(1).isImm());
    EXPECT_EQ(high.getOperand(1).getTargetFlags(), 2u);
    // The operand still carries all 64 bits, so the comparison goes through fromOperand, which
    // applies the word mark and gives the high word 0xFFFFFFF5.
    EXPECT_EQ(KestrinConstantValue::fromOperand(high.getOperand(1)).Value, 0xFFFFFFF5u);
    EXPECT_TRUE(fx.verify());
}

TEST(backend_global_const_prop, symbols_with_most_conflicts_fold_last)
{
    /* a reads symbols s0, s1 and a literal, b reads s2 and s0: s0 has the
     * most conflicts and is covered first, then the literal (the later of
     * two equal nodes), so a admits s1 and the literal and keeps s0 in its
     * register; b has room for both. In operand order a would fold s0. */
    const_prop_fixture fx;
    ASSERT_TRUE(fx.mf);
    // An external symbol operand keeps the pointer to its name, not a copy, so the strings need to
    // outlive the function.
    static const char *const names[] = { "s0", "s1", "s2" };
    Register r[3];
    for (int i = 0; i < 3; ++i)
        r[i] = fx.mov(MachineOperand::CreateES(names[i], 1));
    const Register literal = fx.mov(0x3F800000);
    MachineInstr &a = fx.op(Kestrin::FMA_FMA_f32, { { r[0], 0 }, { r[1], 0 }, { literal, 0 } });
    // Counting constants read together: s0 meets three others (s1 and the literal in a, s2 here),
    // s1 and the literal meet two each, and s2 meets one.
    MachineInstr &b = fx.op(Kestrin::FMA_IADD_i32, { { r[2], 0 }, { r[0], 0 } });
    fx.output(Kestrin::R0, a.getOperand(0).getReg());
    fx.output(Kestrin::R1, b.getOperand(0).getReg());
    fx.ret();
    ASSERT_TRUE(fx.propagate());
    EXPECT_TRUE(a.getOperand(1).isReg());
    ASSERT_TRUE(a.getOperand(3).isSymbol());
    EXPECT_STREQ(a.getOperand(3).getSymbolName(), "s1");
    EXPECT_TRUE(a.getOperand(5).isImm());
    EXPECT_EQ(folded(b), (std::vector<unsigned>{ 1, 3 }));
    EXPECT_TRUE(fx.verify());
}

TEST(backend_global_const_prop, one_address_per_instruction)
{
    /* Addresses are PC-relative: two different ones never share an
     * instruction's slot, the two words of one do. */
    const_prop_fixture fx;
    ASSERT_TRUE(fx.mf);
    Type *i32 = Type::getInt32Ty(fx.ctx);
    GlobalVariable *g[2];
    // The constructor taking a module inserts the global there, and the module owns it, so nothing
    // is deleted here.
    for (int i = 0; i < 2; ++i)
        g[i] = new GlobalVariable(*fx.module, i32, true, GlobalValue::InternalLinkage, ConstantInt::get(i32, i),
                                  "g" + std::to_string(i));
    const Register a = fx.mov(MachineOperand::CreateGA(g[0], 0, 1)), b = fx.mov(MachineOperand::CreateGA(g[1], 0, 1));
    // Target flag 1 marks the low word and 2 the high word, so this is the same address as `a`
    // with the other word selected.
    const Register high = fx.mov(MachineOperand::CreateGA(g[0], 0, 2));
    MachineInstr &two = fx.op(Kestrin::FMA_IADD_i32, { { a, 0 }, { b, 0 } });
    MachineInstr &words = fx.op(Kestrin::FMA_IADD_i32, { { a, 0 }, { high, 0 } });
    fx.output(Kestrin::R0, two.getOperand(0).getReg());
    fx.output(Kestrin::R1, words.getOperand(0).getReg());
    fx.ret();
    ASSERT_TRUE(fx.propagate());
    // Checks the count alone: one address must fold, but which of the two is left open.
    EXPECT_EQ(folded(two).size(), 1u);
    EXPECT_EQ(folded(words), (std::vector<unsigned>{ 1, 3 }));
    EXPECT_TRUE(fx.verify());
}


TEST(backend_global_const_prop, a_64_bit_clause_takes_no_high_word_of_a_uniform_pair)
{
    /* The two words of uniform pair u1 widened to 64 bits: the low word
     * folds, the high one (not encodable in a 64-bit clause) stays in its
     * register; a 32-bit instruction folds the high word. */
    const_prop_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register low = fx.mov(MachineOperand::CreateES("u1", 1));
    const Register high = fx.mov(MachineOperand::CreateES("u1", 2));
    MachineInstr &wide_low = fx.op(Kestrin::FMA_S32_TO_S64, { { low, 0 } });
    MachineInstr &wide_high = fx.op(Kestrin::FMA_S32_TO_S64, { { high, 0 } });
    MachineInstr &narrow = fx.op(Kestrin::FMA_IADD_i32, { { high, 0 }, { fx.mov(1), 0 } });
    // op gave the widened results 32-bit registers, so their class is corrected before they are
    // copied to D0 and D1 and before the pass runs.
    for (MachineInstr *mi : { &wide_low, &wide_high })
        fx.mri().setRegClass(mi->getOperand(0).getReg(), &Kestrin::GP64RegsRegClass);
    fx.output(Kestrin::D0, wide_low.getOperand(0).getReg());
    fx.output(Kestrin::D1, wide_high.getOperand(0).getReg());
    fx.output(Kestrin::R4, narrow.getOperand(0).getReg());
    fx.ret();
    ASSERT_TRUE(fx.propagate());
    ASSERT_TRUE(wide_low.getOperand(1).isSymbol());
    EXPECT_EQ(wide_low.getOperand(1).getTargetFlags(), 1u);
    EXPECT_TRUE(wide_high.getOperand(1).isReg());
    ASSERT_TRUE(narrow.getOperand(1).isSymbol());
    EXPECT_EQ(narrow.getOperand(1).getTargetFlags(), 2u);
}

TEST(backend_global_const_prop, a_tile_store_keeps_its_value_in_registers)
{
    /* The unit reads a tile store's value from its staging registers: a
     * constant value (a pixel-local member written from a literal) stays
     * in the register its move fills, at every width. */
    for (unsigned opcode : { Kestrin::ADD_ST_TILE_CO_i32, Kestrin::ADD_ST_TILE_CO_i64 }) {
        SCOPED_TRACE(opcode == Kestrin::ADD_ST_TILE_CO_i32 ? "one word" : "two words");
        const_prop_fixture fx;
        ASSERT_TRUE(fx.mf);
        const bool wide = opcode == Kestrin::ADD_ST_TILE_CO_i64;
        const Register value = fx.mov(int64_t(0x30003C00), wide);
        const Register words = fx.mri().createVirtualRegister(&Kestrin::GP96RegsRegClass);
        BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.instrs().get(TargetOpcode::IMPLICIT_DEF), words);
        // Built by hand because op adds a result register, while here the stored value itself is
        // operand 0. The IMPLICIT_DEF above gives `words` the definition that valid SSA requires.
        MachineInstr &store = *BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.instrs().get(opcode))
                                   .addReg(value)
                                   .addImm(0)
                                   .addReg(words)
                                   .addImm(0)
                                   .addImm(0)
                                   .getInstr();
        fx.ret();
        // The return value is ignored: what matters is that operand 0 is still the very register
        // the move fills.
        fx.propagate();
        EXPECT_TRUE(store.getOperand(0).isReg());
        EXPECT_EQ(store.getOperand(0).getReg(), value);
        EXPECT_TRUE(fx.verify());
    }
}
