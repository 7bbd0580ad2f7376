/* kestrin-fp-branch-fixup: the four ordered inequalities rewritten into a
 * compare and a branch-if-zero, run before and after through the GPU's
 * instruction semantics on inputs with NaN, infinities and signed zeros
 * (the same block is reached); the other conditions and shapes left as
 * they are; the lane modifiers of both forms. */
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include <llvm/CodeGen/MachineInstrBuilder.h>

#include "compiler/backend/isel/tests/inserter_test_util.h"
#include "compiler/backend/isel/zuno_backend_mi_builder.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

/* bb.0 branches on R0 and R1 to bb.1 (when `next`, else bb.3) and, unless
 * `no_jump`, jumps to bb.2; bb.1 sets R2 to 1, bb.2 sets it to 2, bb.3
 * returns. */
struct fixup_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb[4] = {};

    fixup_fixture(unsigned opcode, uint64_t lane_a, uint64_t lane_b, unsigned condition, bool next = true,
                  bool no_jump = false)
    {
        if (!tm)
            return;
        mf = &machine_function_with_block("callable", bb[0]);
        for (int i = 1; i < 4; ++i) {
            bb[i] = mf->CreateMachineBasicBlock();
            mf->push_back(bb[i]);
        }
        const TargetInstrInfo &tii = instrs();
        MachineBasicBlock *taken = next ? bb[1] : bb[3];
        BuildMI(*bb[0], bb[0]->end(), DebugLoc(), tii.get(opcode))
            .addReg(Kestrin::R0)
            .addImm(int64_t(lane_a))
            .addReg(Kestrin::R1, RegState::Kill)
            .addImm(int64_t(lane_b))
            .addMBB(taken)
            .addImm(0)
            .addImm(int64_t(kestrinModList(condition)));
        bb[0]->addSuccessor(taken);
        if (!no_jump) {
            BuildMI(*bb[0], bb[0]->end(), DebugLoc(), tii.get(Kestrin::ADD_JUMP)).addMBB(bb[2]).addImm(0).addImm(0);
            bb[0]->addSuccessor(bb[2]);
        } else {
            bb[0]->addSuccessor(bb[1]);
        }
        for (int i = 1; i <= 2; ++i)
            BuildMI(*bb[i], bb[i]->end(), DebugLoc(), tii.get(Kestrin::FMA_MOV_i32), Kestrin::R2)
                .addImm(i)
                .addImm(0)
                .addImm(0);
        BuildMI(*bb[1], bb[1]->end(), DebugLoc(), tii.get(Kestrin::ADD_JUMP)).addMBB(bb[3]).addImm(0).addImm(0);
        bb[1]->addSuccessor(bb[3]);
        bb[2]->addSuccessor(bb[3]);
        BuildMI(*bb[3], bb[3]->end(), DebugLoc(), tii.get(Kestrin::PSEUDO_RET));
    }

    bool fixup()
    {
        KestrinFPBranchFixup pass;
        return pass.runOnMachineFunction(*mf);
    }

    /* The block the function reaches for these inputs: 1 or 2 (0 when it
     * cannot run). */
    unsigned run(uint32_t a, uint32_t b)
    {
        kestrin_mi_eval eval(*mf);
        eval.set(Kestrin::R0, a);
        eval.set(Kestrin::R1, b);
        eval.set(Kestrin::R2, 0);
        if (!eval.run()) {
            ADD_FAILURE() << eval.error;
            return 0;
        }
        return eval.phys[Kestrin::R2].w[0];
    }

    std::vector<unsigned> opcodes(int block) const
    {
        std::vector<unsigned> out;
        for (const MachineInstr &mi : *bb[block])
            out.push_back(mi.getOpcode());
        return out;
    }
};

uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

} // namespace

TEST(backend_fp_branch_fixup, ordered_inequalities_keep_every_path)
{
    const float values[] = { -INFINITY, -2.5f, -0.0f, 0.0f, 1.0f, 3.0f, INFINITY, NAN };
    for (const unsigned condition : { KMC_ge, KMC_gt, KMC_le, KMC_lt }) {
        fixup_fixture fx(Kestrin::ADD_BRANCH_f32, 0, 0, condition);
        ASSERT_TRUE(fx.mf);
        unsigned before[8][8];
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                before[i][j] = fx.run(bits(values[i]), bits(values[j]));
        ASSERT_TRUE(fx.fixup()) << condition;
        EXPECT_EQ(fx.opcodes(0), (std::vector<unsigned>{ Kestrin::FMA_FCMP_f32, Kestrin::ADD_BRANCHZ_i32 }));
        const MachineInstr &cmp = fx.bb[0]->front(), &br = fx.bb[0]->back();
        EXPECT_TRUE(cmp.getOperand(0).getReg().isVirtual());
        EXPECT_EQ(cmp.getOperand(5).getImm(), int64_t(kestrinModList(condition, KMC_m1)));
        EXPECT_EQ(br.getOperand(0).getReg(), cmp.getOperand(0).getReg());
        EXPECT_EQ(br.getOperand(2).getMBB(), fx.bb[2]);
        EXPECT_EQ(br.getOperand(br.getNumOperands() - 1).getImm(), 0x4E10);
        /* The killed source is read as a plain use. */
        EXPECT_FALSE(cmp.getOperand(3).isKill());
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                EXPECT_NE(before[i][j], 0u);
                EXPECT_EQ(fx.run(bits(values[i]), bits(values[j])), before[i][j])
                    << "condition " << condition << ": " << values[i] << ", " << values[j];
            }
    }
}

TEST(backend_fp_branch_fixup, other_conditions_and_shapes_are_left_alone)
{
    static const struct {
        unsigned opcode, condition;
        bool next, no_jump;
    } cases[] = {
        { Kestrin::ADD_BRANCH_f32, KMC_eq, true, false },
        { Kestrin::ADD_BRANCH_f32, KMC_ne, true, false },
        { Kestrin::ADD_BRANCH_f32, KMC_lt, false, false }, /* not to the next block */
        { Kestrin::ADD_BRANCH_f32, KMC_lt, true, true },   /* no jump after it */
        { Kestrin::ADD_BRANCHZ_i32, KMC_eq, true, false }, /* not a float branch */
    };
    for (const auto &c : cases) {
        fixup_fixture fx(c.opcode, 0, 0, c.condition, c.next, c.no_jump);
        ASSERT_TRUE(fx.mf);
        const std::vector<unsigned> before = fx.opcodes(0);
        EXPECT_FALSE(fx.fixup()) << c.condition;
        EXPECT_EQ(fx.opcodes(0), before);
    }
}

TEST(backend_fp_branch_fixup, lanes_of_half_and_single_precision_sources)
{
    const uint64_t h0 = kestrinModList(KMC_h0), h1 = kestrinModList(KMC_h1);
    static const struct {
        unsigned opcode, compare, branch;
    } forms[] = {
        { Kestrin::ADD_BRANCH_f32, Kestrin::FMA_FCMP_f32, Kestrin::ADD_BRANCHZ_i32 },
        { Kestrin::ADD_BRANCH_f16, Kestrin::FMA_FCMP_v2f16, Kestrin::ADD_BRANCHZ_i16 },
    };
    for (const auto &f : forms) {
        fixup_fixture fx(f.opcode, h0, h1, KMC_le);
        ASSERT_TRUE(fx.mf);
        MachineInstr &branch = fx.bb[0]->front();
        const bool half = f.opcode == Kestrin::ADD_BRANCH_f16;
        EXPECT_EQ(kestrinGetSourceLaneModifier(branch, 9), unsigned(half ? KMC_h00 : KMC_h0));
        EXPECT_EQ(kestrinGetSourceLaneModifier(branch, 10), unsigned(half ? KMC_h11 : KMC_h1));
        EXPECT_EQ(kestrinGetSourceLaneModifier(branch, 13), 0u); /* a slot it lacks */
        ASSERT_TRUE(fx.fixup());
        const MachineInstr &br = fx.bb[0]->back();
        EXPECT_EQ(br.getOperand(1).getImm(), int64_t(half ? kestrinModList(KMC_h0) : 0));
        if (half) {
            /* The packed compare replicates each source's lane. */
            EXPECT_EQ(fx.opcodes(0), (std::vector<unsigned>{ f.compare, f.branch }));
            const MachineInstr &cmp = fx.bb[0]->front();
            EXPECT_EQ(cmp.getOperand(2).getImm(), int64_t(kestrinModList(KMC_h00)));
            EXPECT_EQ(cmp.getOperand(4).getImm(), int64_t(kestrinModList(KMC_h11)));
            continue;
        }
        /* The single-precision compare has no lane field for its sources:
         * each half is widened by a conversion of its own, which the
         * compare reads. */
        EXPECT_EQ(fx.opcodes(0), (std::vector<unsigned>{ Kestrin::FMA_F16_TO_F32, Kestrin::FMA_F16_TO_F32, f.compare,
                                                         f.branch }));
        auto it = fx.bb[0]->begin();
        const MachineInstr &widen_a = *it++, &widen_b = *it++, &cmp = *it;
        EXPECT_EQ(widen_a.getOperand(2).getImm(), int64_t(h0));
        EXPECT_EQ(widen_b.getOperand(2).getImm(), int64_t(h1));
        EXPECT_EQ(cmp.getOperand(1).getReg(), widen_a.getOperand(0).getReg());
        EXPECT_EQ(cmp.getOperand(3).getReg(), widen_b.getOperand(0).getReg());
        EXPECT_EQ(cmp.getOperand(2).getImm(), 0);
        EXPECT_EQ(cmp.getOperand(4).getImm(), 0);
    }
}
