/* The order of the alpha test, discards and blends in a selected block:
 * a blend computed early moves down to the block's end and a discard
 * computed late moves up to the instruction that defines its condition,
 * past each other; memory accesses, PHIs, terminators and one of the same
 * kind stop them. The function stays valid machine SSA. */
#include <gtest/gtest.h>

#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>

#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {

struct order_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;
    std::vector<std::pair<const MachineInstr *, std::string>> names;

    order_fixture()
    {
        if (tm)
            mf = &machine_function_with_block("__entry_main", bb);
    }

    Register mov(const char *name, int64_t value)
    {
        const Register r = mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
        names.push_back({ BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(Kestrin::FMA_MOV_i32), r)
                              .addImm(value)
                              .addImm(0)
                              .addImm(0)
                              .getInstr(),
                          name });
        return r;
    }
    void blend(const char *name, Register v)
    {
        names.push_back({ BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(Kestrin::PSEUDO_BLEND_v4f32))
                              .addReg(v)
                              .addImm(0)
                              .addReg(v)
                              .addImm(0)
                              .addReg(v)
                              .addImm(0)
                              .addImm(0)
                              .getInstr(),
                          name });
    }
    void test(const char *name, unsigned opcode, Register c)
    {
        MachineInstrBuilder b = BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(opcode)).addReg(c).addImm(0).addImm(0);
        names.push_back({ b.getInstr(), name });
    }
    void ret()
    {
        names.push_back({ BuildMI(*bb, bb->end(), DebugLoc(), instrs().get(Kestrin::PSEUDO_RET)).getInstr(), "ret" });
    }

    std::string order() const
    {
        std::string out;
        for (const MachineInstr &mi : *bb)
            for (const auto &n : names)
                if (n.first == &mi)
                    out += (out.empty() ? "" : " ") + n.second;
        return out;
    }

    bool verify()
    {
        mf->getProperties().set(MachineFunctionProperties::Property::IsSSA);
        return mf->verify(nullptr, "after ordering", false);
    }
};

} // namespace

TEST(backend_alpha_blend_order, discard_first_blend_last_within_their_dependencies)
{
    static const struct {
        unsigned test;
        const char *expected;
    } cases[] = {
        { Kestrin::ADD_DISCARD_f32, "a b c d discard e blend ret" },
        { Kestrin::PSEUDO_ATEST, "a b c d discard e blend ret" },
    };
    for (const auto &c : cases) {
        order_fixture fx;
        ASSERT_TRUE(fx.mf);
        const Register a = fx.mov("a", 1);
        fx.blend("blend", a);
        fx.mov("b", 2);
        fx.mov("c", 3);
        const Register d = fx.mov("d", 4);
        fx.mov("e", 5);
        fx.test("discard", c.test, d);
        fx.ret();
        EXPECT_TRUE(kestrinOrderAlphaTestAndBlend(*fx.bb));
        EXPECT_EQ(fx.order(), c.expected);
        EXPECT_TRUE(fx.verify());
        EXPECT_FALSE(kestrinOrderAlphaTestAndBlend(*fx.bb)); /* already in order */
    }
}

TEST(backend_alpha_blend_order, same_kinds_keep_their_order_and_a_blend_reads_its_value)
{
    order_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register a = fx.mov("a", 1);
    fx.blend("blend0", a);
    const Register b = fx.mov("b", 2);
    fx.blend("blend1", b);
    const Register c = fx.mov("c", 3);
    fx.test("discard0", Kestrin::ADD_DISCARD_f32, c);
    fx.test("discard1", Kestrin::ADD_DISCARD_f32, a);
    fx.mov("d", 4);
    fx.ret();
    EXPECT_TRUE(kestrinOrderAlphaTestAndBlend(*fx.bb));
    /* blend1 goes to the end, blend0 follows it down to just before it;
     * discard0 rises to c and discard1 stops below discard0. */
    EXPECT_EQ(fx.order(), "a b c discard0 discard1 d blend0 blend1 ret");
    EXPECT_TRUE(fx.verify());
}
