/* KestrinMachineVerifier: one instruction per rule that breaks exactly
 * that rule (its message once, the count), the same instructions in their
 * valid forms (nothing), the finding through LLVM's own machine verifier,
 * and the pass failing the compile with an error diagnostic while the
 * process goes on. */
#include <gtest/gtest.h>

#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>

#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/sched/zuno_backend_machine_verifier.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

// Holds one function with one block, to which tests append instructions through add(). `mf` stays
// null when the target machine or the module record could not be made, so each test asserts it
// before going on.
struct verifier_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;

    explicit verifier_fixture(const char *features = "", bool fragment = false)
        : kestrin_fixture("kestrin---qcf2", "kq1", features)
    {
        if (!tm)
            return;
        // The cfra record is attached before the machine function is made. It is the only
        // difference between the two kinds of fixture, and the texture cases depend on it: one
        // word gets opposite verdicts with and without it.
        if (fragment) {
            cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*module);
            if (!r)
                return;
            r->cfra = record<cmpbe_chunk_CFRA>();
        }
        // The name reappears in the diagnostic text that a test below compares.
        mf = &machine_function_with_block("__entry_main", bb);
    }

    /* The opcode with a new register for each definition and immediate 0
     * in every other operand; `set` then fills chosen slots. */
    MachineInstr &add(unsigned opcode, std::initializer_list<std::pair<unsigned, int64_t>> set = {})
    {
        // The operands follow the opcode's descriptor, so one helper can build any opcode in the
        // tables without knowing its layout.
        const MCInstrDesc &d = instrs().get(opcode);
        MachineInstrBuilder b = BuildMI(*bb, bb->end(), DebugLoc(), d);
        for (unsigned i = 0; i < d.getNumOperands(); ++i) {
            if (i < d.getNumDefs()) {
                // The register class comes from the descriptor too, so that each new register fits
                // the definition it is used for.
                const TargetRegisterClass *rc =
                    mf->getSubtarget().getRegisterInfo()->getRegClass(unsigned(d.OpInfo[i].RegClass));
                b.addReg(mf->getRegInfo().createVirtualRegister(rc), RegState::Define);
            } else {
                b.addImm(0);
            }
        }
        for (const auto &s : set) {
            // The first number of a pair is a slot, not an operand index; kestrinSlotOperand finds
            // the operand that has this slot in the given opcode. An opcode without the slot gives
            // null, which fails the test, and the check below keeps the null from being
            // dereferenced.
            MachineOperand *op = kestrinSlotOperand(*b.getInstr(), s.first);
            EXPECT_TRUE(op) << s.first;
            if (op)
                op->ChangeToImmediate(s.second);
        }
        return *b.getInstr();
    }
};

} // namespace

TEST(backend_machine_verifier, each_rule_reports_its_message_once)
{
    // Most rules come with a near twin that must pass, so a check that fires too often is caught
    // as well as one that never fires. Slot 15 is the temporary write on FMA_PSEUDO_IMULD and
    // takes a modifier list in the other rows; slot 9 takes one too.
    static const struct {
        const char *what;
        unsigned opcode;
        std::initializer_list<std::pair<unsigned, int64_t>> slots;
        const char *message; /* "" for a valid instruction */
    } cases[] = {
        { "IMULD temporary write", Kestrin::FMA_PSEUDO_IMULD, { { 15, 1 } }, "Illegal temporary register write!" },
        { "IMULD", Kestrin::FMA_PSEUDO_IMULD, {}, "" },
        { "two conditions", Kestrin::FMA_FCMP_f32, { { 15, int64_t(kestrinModifierListOf({ KMOD_lt, KMOD_gt })) } },
          "Only one ModId per family is allowed: " },
        { "one condition", Kestrin::FMA_FCMP_f32, { { 15, int64_t(kestrinModifierListOf({ KMOD_lt })) } }, "" },
        /* A written default is not a finding (the lists record each
         * choice as made). */
        { "the default condition", Kestrin::FMA_FCMP_f32, { { 15, int64_t(kestrinModifierListOf({ KMOD_eq })) } },
          "" },
        { "an id the slot has no field for", Kestrin::FMA_FNEG_f32,
          { { 9, int64_t(kestrinModifierListOf({ KMOD_abs })) } }, "Invalid ModId '6: abs' on instruction '" },
        { "a lane where the source has none", Kestrin::FMA_U16_TO_U32,
          { { 9, int64_t(kestrinModifierListOf({ KMOD_h1 })) } }, "Invalid ModId '94: h1' on instruction '" },
        { "a segment on a typed load", Kestrin::ADD_LOAD_f32, { { 15, int64_t(kestrinModifierListOf({ KMOD_tl })) } },
          "" },
        { "a segment on a float add", Kestrin::FMA_FADD_f32, { { 15, int64_t(kestrinModifierListOf({ KMOD_tl })) } },
          "Invalid ModId '170: tl' on instruction '" },
    };
    // A new fixture for each row keeps the function at a single instruction, which the count of
    // verifyFunction below relies on.
    for (const auto &c : cases) {
        verifier_fixture fx;
        ASSERT_TRUE(fx.mf);
        MachineInstr &mi = fx.add(c.opcode, c.slots);
        std::vector<std::string> found;
        const unsigned n = KestrinMachineVerifier::verifyInstruction(mi, found);
        // An empty message marks a valid row. It ends here because `found` should have no first
        // element to look at.
        if (!*c.message) {
            EXPECT_EQ(n, 0u) << c.what << ": " << (found.empty() ? "" : found.front());
            continue;
        }
        // An assertion and not an expectation, since the next line reads the first finding.
        ASSERT_EQ(n, 1u) << c.what;
        // Only the start of the message is compared, as several messages go on with details of the
        // instruction.
        EXPECT_EQ(found.front().rfind(c.message, 0), 0u) << c.what << ": " << found.front();
        // The walk over the whole function must come to the same count as the check of its one
        // instruction.
        EXPECT_EQ(KestrinMachineVerifier::verifyFunction(*fx.mf), 1u) << c.what;
    }
}

TEST(backend_machine_verifier, thread_local_accesses_split_by_address_hashing)
{
    // The boundary lies at every 16 bytes. Four bytes at 12 end at 15 and fit, and eight at 24
    // cover 24 to 31 and fit. Four at 14 reach byte 17 and cross 16, which is reported only with
    // address hashing on. Sixteen at 8 would cross as well, but that size is exempt.
    static const struct {
        uint64_t size, address;
        bool hashing, reported;
    } cases[] = {
        { 4, 12, true, false },  { 4, 14, true, true },  /* bytes 14..17 */
        { 8, 24, true, false },  { 16, 8, true, false }, /* 16 bytes are never checked */
        { 4, 14, false, false },                         /* no address hashing */
    };
    for (const auto &c : cases) {
        verifier_fixture fx(c.hashing ? "+tlsaddresshashing" : "");
        ASSERT_TRUE(fx.mf);
        // Slot 3 takes the constant address.
        MachineInstr &load = fx.add(Kestrin::ADD_LOAD_f32, { { 3, int64_t(c.address) } });
        // The opcode is the same in every row, so the size under test reaches the verifier only
        // through this memory operand.
        load.addMemOperand(*fx.mf, fx.mf->getMachineMemOperand(MachinePointerInfo(0u), MachineMemOperand::MOLoad,
                                                             c.size, Align(4)));
        std::vector<std::string> found;
        // The return value is not used: the test asks only whether the first finding is the
        // boundary message, not how many there are.
        KestrinMachineVerifier::verifyInstruction(load, found);
        const bool reported = !found.empty() && found.front() == "TLS memory access crossing 128-bit boundary!";
        EXPECT_EQ(reported, c.reported) << c.size << " bytes at " << c.address << (found.empty() ? "" : ": ")
                                        << (found.empty() ? "" : found.front());
    }
}

TEST(backend_machine_verifier, findings_reach_llvms_verifier_and_fail_the_compile_without_ending_it)
{
    verifier_fixture fx;
    ASSERT_TRUE(fx.mf);
    // These two instructions break one rule each, which gives the count of 2 expected below.
    fx.add(Kestrin::FMA_PSEUDO_IMULD, { { 15, 1 } });
    fx.add(Kestrin::FMA_FCMP_f32, { { 15, int64_t(kestrinModifierListOf({ KMOD_lt, KMOD_gt })) } });
    BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET));
    /* LLVM's verifier asks the instruction info for each instruction. */
    std::string out;
    {
        raw_string_ostream os(out);
        // The last argument tells LLVM's verifier not to abort on errors, so it returns false and
        // the test can go on.
        EXPECT_FALSE(fx.mf->verify(nullptr, "checked", false));
    }
    KestrinMachineVerifier pass;
    // False here means that the pass did not change the function. The verdict is in ErrorCount and
    // in the diagnostic.
    EXPECT_FALSE(pass.runOnMachineFunction(*fx.mf));
    EXPECT_EQ(pass.ErrorCount, 2u);
    // Both findings are gathered into one diagnostic that states the count, so one error is
    // expected and not two.
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors.front().find("found 2 machine code errors in function '__entry_main'"), std::string::npos)
        << fx.errors.front();
    EXPECT_NE(fx.errors.front().find("Illegal temporary register write!"), std::string::npos);
    /* The subtarget's count is the same walk. */
    EXPECT_EQ(fx.mf->getSubtarget<KestrinSubtarget>().verifyMachineFunction(*fx.mf), 2u);
}

/* A texture word that computes its level from the quad's derivatives needs
 * the convergent form, any other the non-convergent one; the finding does
 * not stop the modifier checks of the same instruction. */
TEST(backend_machine_verifier, texture_reads_are_convergent_exactly_when_their_word_asks)
{
    // Of these words, `computed` and `bias` call for the convergent form, `explicit_level` and
    // `fetch` for the other.
    const int64_t computed = 0x0070700C, bias = 0x0050700C, explicit_level = 0x0040700C, fetch = 0x0010600C;
    const int64_t indexed = 0x00707800; /* bit 11: both indices in the word */
    const int64_t mode1 = 0x00707004;   /* index mode 1 */
    // Words are paired with a fitting and an unfitting opcode where both matter. The `mode1` rows
    // show that the shader kind counts as well: ADD_TEXC_NOCONV_i64 passes with that word outside
    // a fragment module and is reported inside one, where the convergent form passes.
    static const struct {
        unsigned opcode;
        int64_t word;
        bool fragment, reported;
    } cases[] = {
        { Kestrin::ADD_TEXC_CONV_i32, computed, false, false },
        { Kestrin::ADD_TEXC_NOCONV_i32, computed, false, true },
        { Kestrin::ADD_TEXC_ARG_CONV_i128, bias, false, false },
        { Kestrin::ADD_TEXC_ARG_NOCONV_i96, bias, false, true },
        { Kestrin::ADD_TEXC_ARG_NOCONV_i64, explicit_level, false, false },
        { Kestrin::ADD_TEXC_ARG_CONV_i64, explicit_level, false, true },
        { Kestrin::ADD_TEXC_ARG_NOCONV_i32, fetch, false, false },
        { Kestrin::ADD_TEXC_CONV_i128, indexed, false, false },
        { Kestrin::ADD_TEXC_NOCONV_i64, mode1, false, false },
        { Kestrin::ADD_TEXC_NOCONV_i64, mode1, true, true },
        { Kestrin::ADD_TEXC_CONV_i64, mode1, true, false },
    };
    for (const auto &c : cases) {
        verifier_fixture fx("", c.fragment);
        ASSERT_TRUE(fx.mf);
        // Slot 5 is the operand that holds the texture word.
        MachineInstr &mi = fx.add(c.opcode, { { 5, c.word } });
        std::vector<std::string> found;
        KestrinMachineVerifier::verifyInstruction(mi, found);
        // The exact size also shows that the made-up instruction causes no finding of its own.
        EXPECT_EQ(found.size(), c.reported ? 1u : 0u) << fx.instrs().getName(c.opcode).str() << " " << c.word;
        // The expectation above does not stop the test, so an empty list has to be ruled out
        // before its first element is read.
        if (c.reported && !found.empty()) {
            EXPECT_EQ(found.front(), "TEXC opcode is/isn't convergent and shouldn't/should be!");
        }
    }
    /* A word in a register, and a finding followed by a modifier finding. */
    verifier_fixture fx;
    ASSERT_TRUE(fx.mf);
    MachineInstr &reg = fx.add(Kestrin::ADD_TEXC_NOCONV_i32);
    // The slot is turned into an operand index through the descriptor, then the immediate 0 that
    // add() put there becomes a register use; false means it is not a definition.
    reg.getOperand(kestrinFindOperandSlotIndex(reg.getDesc(), 5))
        .ChangeToRegister(fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass), false);
    std::vector<std::string> found;
    // Without a constant word there is nothing to compare the opcode with, so this finding takes
    // the place of the convergence one and is the only one.
    EXPECT_EQ(KestrinMachineVerifier::verifyInstruction(reg, found), 1u);
    EXPECT_EQ(found, std::vector<std::string>{ "Third operand ins't a constant descriptor?" });
    // The word asks for the convergent form and slot 15 gets a modifier this opcode does not take,
    // so one instruction breaks two rules.
    MachineInstr &both = fx.add(Kestrin::ADD_TEXC_NOCONV_i32,
                                { { 5, computed }, { 15, int64_t(kestrinModifierListOf({ KMOD_tl })) } });
    // Drops the finding of `reg`, so that the index 1 used below counts from this instruction's
    // own findings.
    found.clear();
    // The convergence finding comes first and the modifier finding second.
    ASSERT_EQ(KestrinMachineVerifier::verifyInstruction(both, found), 2u);
    EXPECT_EQ(found[1].rfind("Invalid ModId '170: tl'", 0), 0u) << found[1];
}

/* A varying-texture read samples at a computed level exactly when its
 * list says "computed_lod": only the convergent form may say it, and it
 * must. */
TEST(backend_machine_verifier, a_varying_texture_reads_level_agrees_with_its_convergence)
{
    const int64_t computed = int64_t(kestrinModifierListOf({ KMOD_computed_lod }));
    const int64_t base = int64_t(kestrinModifierListOf({ 199u }) /* "zero_lod" */);
    // The convergent form passes only with "computed_lod": an empty list and "zero_lod" are both
    // reported. The other form is the mirror image, passing with either of those and reported with
    // "computed_lod". No row sets both flags, and if one did, `computed_list` would win in the
    // choice below.
    static const struct {
        unsigned opcode;
        bool computed_list, base_list, reported;
    } cases[] = {
        { Kestrin::ADD_VAR_TEX_W_CONV_v4f32, true, false, false },
        { Kestrin::ADD_VAR_TEX_W_CONV_v4f16, false, false, true },
        { Kestrin::ADD_VAR_TEX_W_CONV_v4f32, false, true, true },
        { Kestrin::ADD_VAR_TEX_W_NOCONV_v4f16, false, false, false },
        { Kestrin::ADD_VAR_TEX_W_NOCONV_v4f32, false, true, false },
        { Kestrin::ADD_VAR_TEX_W_NOCONV_v4f32, true, false, true },
    };
    for (const auto &c : cases) {
        // Every row runs in a fragment module, so the shader kind plays no part in the differences
        // between them.
        verifier_fixture fx("", true);
        ASSERT_TRUE(fx.mf);
        MachineInstr &mi =
            fx.add(c.opcode, { { 15, c.computed_list ? computed : c.base_list ? base : int64_t(0) } });
        std::vector<std::string> found;
        KestrinMachineVerifier::verifyInstruction(mi, found);
        SCOPED_TRACE(fx.instrs().getName(c.opcode).str());
        // The whole list is compared, so a second finding beside the expected one would fail the
        // row too.
        EXPECT_EQ(found, c.reported ? std::vector<std::string>{ "VAR_TEX opcode doesn't agree with it's LOD modifier!" }
                                    : std::vector<std::string>{});
    }
}
