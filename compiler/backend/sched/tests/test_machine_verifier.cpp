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

struct verifier_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;

    explicit verifier_fixture(const char *features = "") : kestrin_fixture("kestrin---qcf2", "kq1", features)
    {
        if (tm)
            mf = &machine_function_with_block("__entry_main", bb);
    }

    /* The opcode with a new register for each definition and immediate 0
     * in every other operand; `set` then fills chosen slots. */
    MachineInstr &add(unsigned opcode, std::initializer_list<std::pair<unsigned, int64_t>> set = {})
    {
        const MCInstrDesc &d = instrs().get(opcode);
        MachineInstrBuilder b = BuildMI(*bb, bb->end(), DebugLoc(), d);
        for (unsigned i = 0; i < d.getNumOperands(); ++i) {
            if (i < d.getNumDefs()) {
                const TargetRegisterClass *rc =
                    mf->getSubtarget().getRegisterInfo()->getRegClass(unsigned(d.OpInfo[i].RegClass));
                b.addReg(mf->getRegInfo().createVirtualRegister(rc), RegState::Define);
            } else {
                b.addImm(0);
            }
        }
        for (const auto &s : set) {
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
    };
    for (const auto &c : cases) {
        verifier_fixture fx;
        ASSERT_TRUE(fx.mf);
        MachineInstr &mi = fx.add(c.opcode, c.slots);
        std::vector<std::string> found;
        const unsigned n = KestrinMachineVerifier::verifyInstruction(mi, found);
        if (!*c.message) {
            EXPECT_EQ(n, 0u) << c.what << ": " << (found.empty() ? "" : found.front());
            continue;
        }
        ASSERT_EQ(n, 1u) << c.what;
        EXPECT_EQ(found.front().rfind(c.message, 0), 0u) << c.what << ": " << found.front();
        EXPECT_EQ(KestrinMachineVerifier::verifyFunction(*fx.mf), 1u) << c.what;
    }
}

TEST(backend_machine_verifier, thread_local_accesses_split_by_address_hashing)
{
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
        MachineInstr &load = fx.add(Kestrin::ADD_LOAD_f32, { { 3, int64_t(c.address) } });
        load.addMemOperand(*fx.mf, fx.mf->getMachineMemOperand(MachinePointerInfo(0u), MachineMemOperand::MOLoad,
                                                             c.size, Align(4)));
        std::vector<std::string> found;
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
    fx.add(Kestrin::FMA_PSEUDO_IMULD, { { 15, 1 } });
    fx.add(Kestrin::FMA_FCMP_f32, { { 15, int64_t(kestrinModifierListOf({ KMOD_lt, KMOD_gt })) } });
    BuildMI(*fx.bb, fx.bb->end(), DebugLoc(), fx.instrs().get(Kestrin::PSEUDO_RET));
    /* LLVM's verifier asks the instruction info for each instruction. */
    std::string out;
    {
        raw_string_ostream os(out);
        EXPECT_FALSE(fx.mf->verify(nullptr, "checked", false));
    }
    KestrinMachineVerifier pass;
    EXPECT_FALSE(pass.runOnMachineFunction(*fx.mf));
    EXPECT_EQ(pass.ErrorCount, 2u);
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors.front().find("found 2 machine code errors in function '__entry_main'"), std::string::npos)
        << fx.errors.front();
    EXPECT_NE(fx.errors.front().find("Illegal temporary register write!"), std::string::npos);
    /* The subtarget's count is the same walk. */
    EXPECT_EQ(fx.mf->getSubtarget<KestrinSubtarget>().verifyMachineFunction(*fx.mf), 2u);
}
