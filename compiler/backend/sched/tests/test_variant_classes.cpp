/* The variant post-processing on MIR fixtures: which choice each select
 * takes for a variant word, the copy or move it becomes, and the functions
 * it leaves alone. */
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/sched/tests/mir_fixture.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"

using namespace llvm;

namespace {

/* One select of each kind over the mask `MASK`: ALL between two registers,
 * ANY between an immediate (7) and a register. `CALL` is the IR's call of
 * the intrinsic (or none). */
std::string select_mir(uint64_t mask, bool call)
{
    std::string ir = call ? "  declare i32 @llvm.kestrin.variant.select.any.i32(i32, i32, i32)\n"
                            "  define void @f() {\n    %v = call i32 @llvm.kestrin.variant.select.any.i32(i32 1, i32 2, "
                            "i32 3)\n    ret void\n  }\n"
                          : "  define void @f() { ret void }\n";
    const std::string m = std::to_string(mask);
    return "--- |\n" + ir + "...\n---\nname: f\ntracksRegLiveness: true\nbody: |\n  bb.0:\n    liveins: $r0, $r1\n" +
           "    %0:gpregs = COPY $r0\n    %1:gpregs = COPY $r1\n" + "    %2:gpregs = ADD_VSEL_ALL_i32 %0, 0, %1, 0, " + m +
           "\n    %3:gpregs = ADD_VSEL_ANY_i32 7, 0, %1, 0, " + m + "\n" +
           "    %4:gpregs = FMA_IADD_i32 %2, 0, %3, 0, 0\n    $r0 = COPY %4\n    PSEUDO_RET\n...\n";
}

struct select_fixture : kestrin_mir_fixture {
    /* `variant` < 0: the function has no record. */
    select_fixture(uint64_t mask, int64_t variant, bool call = true) : kestrin_mir_fixture("kq7")
    {
        if (!parse_ir(select_mir(mask, call)))
            return;
        if (variant >= 0) {
            KestrinFunctionMetadata md = KestrinFunctionMetadata::create(ctx, *parsed->getFunction("f"));
            md.getRecord()->fsha.variant = cmpbe_chunk_FSHA_variant(variant);
        }
        parse_functions();
    }
    /* The instruction defining virtual register `n` of the fixture. */
    const MachineInstr *def(unsigned n) const
    {
        return mf->getRegInfo().getVRegDef(Register::index2VirtReg(n));
    }
    unsigned count(unsigned opcode) const
    {
        unsigned n = 0;
        for (const MachineInstr &mi : mf->front())
            n += mi.getOpcode() == opcode;
        return n;
    }
};

} // namespace

TEST(backend_variant_selects, each_select_takes_its_choice_by_the_function_variant_word)
{
    /* all / any: whether ALL took its first choice (%0) and ANY its first
     * (the immediate 7). */
    static const struct {
        int64_t variant;
        uint64_t mask;
        bool all, any;
    } cases[] = {
        { 0b0110, 0b0010, true, true },    /* every named variant served; one named */
        { 0b0110, 0b1010, false, true },   /* one of two served */
        { 0b0110, 0b1001, false, false },  /* none served */
        { 0b0110, 0, true, false },        /* no variant named */
        { 0x101, 0x101, true, true },      /* the multiview views' mask on a position variant */
        { 0, 0x101, false, false },        /* on the plain shader */
        { -1, 0b0010, false, false },      /* no record: the word is 0 */
        { -1, 0, true, false },
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.variant) + " / " + std::to_string(c.mask);
        select_fixture f(c.mask, c.variant);
        ASSERT_TRUE(f.mf) << what;
        KestrinPostProcessVariants pass;
        EXPECT_TRUE(pass.runOnMachineFunction(*f.mf)) << what;
        EXPECT_TRUE(f.mf->verify(nullptr, "after the variant post-processing", false)) << what;
        EXPECT_EQ(f.count(Kestrin::ADD_VSEL_ALL_i32) + f.count(Kestrin::ADD_VSEL_ANY_i32), 0u) << what;

        const MachineInstr *all = f.def(2);
        ASSERT_TRUE(all && all->getOpcode() == TargetOpcode::COPY) << what;
        EXPECT_EQ(all->getOperand(1).getReg(), Register::index2VirtReg(c.all ? 0 : 1)) << what;

        /* An immediate choice is moved with zero modifiers; a register
         * choice copied. */
        const MachineInstr *any = f.def(3);
        ASSERT_TRUE(any) << what;
        if (c.any) {
            ASSERT_EQ(any->getOpcode(), unsigned(Kestrin::FMA_MOV_i32)) << what;
            ASSERT_EQ(any->getNumOperands(), 4u) << what;
            EXPECT_EQ(any->getOperand(1).getImm(), 7) << what;
            EXPECT_EQ(any->getOperand(2).getImm(), 0) << what;
            EXPECT_EQ(any->getOperand(3).getImm(), 0) << what;
        } else {
            ASSERT_EQ(any->getOpcode(), unsigned(TargetOpcode::COPY)) << what;
            EXPECT_EQ(any->getOperand(1).getReg(), Register::index2VirtReg(1)) << what;
        }
        /* In place: the sum still reads both. */
        EXPECT_EQ(f.def(4)->getOperand(1).getReg(), Register::index2VirtReg(2)) << what;
    }
}

TEST(backend_variant_selects, a_function_without_the_intrinsics_is_left_alone)
{
    select_fixture f(0b0010, 0b0010, false);
    ASSERT_TRUE(f.mf);
    KestrinPostProcessVariants pass;
    EXPECT_FALSE(pass.runOnMachineFunction(*f.mf));
    EXPECT_EQ(f.count(Kestrin::ADD_VSEL_ALL_i32), 1u);
    EXPECT_EQ(f.count(Kestrin::ADD_VSEL_ANY_i32), 1u);
}
