/* The register file as LLVM sees it: numbers, units, sub-register indices,
 * the 29 classes with their members, weights and pressure sets, the
 * alternative allocation orders, the masks, the callee-saved lists, the
 * special roles and the tuple cover. */
#include <functional>

#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {

/* The 32-bit registers under a register, as indices 0..63. */
std::vector<unsigned> r_indices(const TargetRegisterInfo &tri, MCRegister reg)
{
    // Goes from the register to its units and from each unit to its root registers, and keeps the
    // roots between R0 and R63. D3 gives { 6, 7 }. Registers built on other roots, such as RN, DN,
    // T0 or HiddenReg, give an empty list, so callers must test for that before using front() or
    // back().
    std::vector<unsigned> out;
    for (MCRegUnitIterator unit(reg, &tri); unit.isValid(); ++unit)
        for (MCRegUnitRootIterator root(*unit, &tri); root.isValid(); ++root)
            if (*root >= Kestrin::R0 && *root <= Kestrin::R63)
                out.push_back(*root - Kestrin::R0);
    // Callers take front() as the lowest index and back() as the highest, which holds only for a
    // sorted list.
    std::sort(out.begin(), out.end());
    return out;
}

// The bit position is the register number, and set_bits() walks upwards, so the names come out in
// register-number order whatever order the bits were set in.
std::vector<std::string> names(const TargetRegisterInfo &tri, const BitVector &regs)
{
    std::vector<std::string> out;
    for (unsigned r : regs.set_bits())
        out.push_back(tri.getName(r));
    return out;
}

} // namespace

TEST(backend_registers, numbers_units_and_indices)
{
    kestrin_fixture fx;
    const KestrinRegisterInfo &tri = fx.regs();
    struct number_case {
        unsigned reg;
        const char *name;
        unsigned number;
    };
    // For the numbered families the rows pin the first and last member. Other tests here rely on
    // each family being one unbroken run, since they compute members as first + i or loop from one
    // register to another: D0 at 5 and D31 at 36 leave room for exactly 32 pairs.
    static const number_case cases[] = {
        { Kestrin::DN, "DN", 1 },       { Kestrin::HiddenReg, "HiddenReg", 2 }, { Kestrin::ImpReg, "ImpReg", 3 },
        { Kestrin::RN, "RN", 4 },       { Kestrin::D0, "D0", 5 },               { Kestrin::D31, "D31", 36 },
        { Kestrin::O0, "O0", 37 },      { Kestrin::O56, "O56", 93 },            { Kestrin::P0, "P0", 94 },
        { Kestrin::P30, "P30", 124 },   { Kestrin::Q0, "Q0", 125 },             { Kestrin::Q15, "Q15", 140 },
        { Kestrin::QUI0, "QUI0", 141 }, { Kestrin::QUI59, "QUI59", 200 },       { Kestrin::R0, "R0", 201 },
        { Kestrin::R61, "R61", 262 },   { Kestrin::R63, "R63", 264 },           { Kestrin::RN1, "RN1", 265 },
        { Kestrin::S0, "S0", 266 },     { Kestrin::S58, "S58", 324 },           { Kestrin::SEP0, "SEP0", 325 },
        { Kestrin::SEP57, "SEP57", 382 }, { Kestrin::T0, "T0", 383 },           { Kestrin::T7, "T7", 390 },
    };
    for (const number_case &c : cases) {
        EXPECT_EQ(c.reg, c.number) << c.name;
        EXPECT_STREQ(tri.getName(c.reg), c.name);
    }
    // The highest number is T7 at 390, and number 0 is LLVM's "no register", which makes 391.
    EXPECT_EQ(tri.getNumRegs(), 391u);
    // The 76 units are the 64 of R0..R63, one each for RN, RN1 and HiddenReg, eight for T0..T7,
    // and the one of ImpReg. GPRegs covers all but the last, hence its 75 further down.
    EXPECT_EQ(tri.getNumRegUnits(), 76u);
    EXPECT_EQ(tri.getNumSubRegIndices(), 36u); /* with "no sub-register" */

    struct subreg_case {
        unsigned reg;
        unsigned index;
        unsigned sub;
    };
    // D and P tuples start at every second R register, Q tuples at every fourth, and QUI, S, SEP
    // and O tuples at every one. So D3 is R6:R7, P1 starts at R2, and O3 is R3..R10, whose parts 1
    // to 4 are R4..R7, that is Q1. A part that matches no register gives 0.
    static const subreg_case subregs[] = {
        { Kestrin::D3, Kestrin::subreg_0, Kestrin::R6 },
        { Kestrin::D3, Kestrin::subreg_1, Kestrin::R7 },
        { Kestrin::DN, Kestrin::subreg_1, Kestrin::RN1 },
        { Kestrin::O9, Kestrin::subreg_7, Kestrin::R16 },
        { Kestrin::QUI2, Kestrin::subreg_0_subreg_1, Kestrin::D1 },
        { Kestrin::QUI1, Kestrin::subreg_0_subreg_1, 0 }, /* R1:R2 is no pair */
        { Kestrin::QUI1, Kestrin::subreg_1_subreg_2, Kestrin::D1 },
        { Kestrin::S4, Kestrin::subreg_0_subreg_1_subreg_2_subreg_3, Kestrin::Q1 },
        { Kestrin::SEP2, Kestrin::subreg_0_subreg_1_subreg_2, Kestrin::P1 },
        { Kestrin::O3, Kestrin::subreg_1_subreg_2_subreg_3_subreg_4, Kestrin::Q1 },
        { Kestrin::O3, Kestrin::subreg_1_subreg_2_subreg_3_subreg_4_subreg_5, Kestrin::QUI4 },
    };
    for (const subreg_case &c : subregs)
        EXPECT_EQ(tri.getSubReg(c.reg, c.index), c.sub) << tri.getName(c.reg) << " " << tri.getSubRegIndexName(c.index);
}

TEST(backend_registers, classes_members_and_pressure)
{
    kestrin_fixture fx;
    const KestrinRegisterInfo &tri = fx.regs();
    /* Members: `count` registers of a family from `first`, every `step`th. */
    struct class_case {
        // Rows are matched to classes by position, so their order must be that of the class ids.
        const char *name;
        unsigned count;
        unsigned bytes;
        // In each row the copy cost and the weight equal the number of 32-bit registers in one
        // member, for example 5 for the 20-byte GP160Regs.
        int cost;
        unsigned weight;
        unsigned first;
        unsigned step;
        unsigned limit; /* the class's register units */
    };
    // The narrower classes keep the tuples whose named part is itself a register.
    // GP160Regs_with_subreg_0_subreg_1 needs an even start: QUI0, QUI2 up to QUI58, so 30 members.
    // They reach from R0 to R62, which makes 63 units. GP64Regs has 33 members because DN joins
    // D0..D31, and so 66 units.
    static const class_case cases[] = {
        { "GPRegs", 75, 4, 1, 1, Kestrin::R0, 1, 75 },
        { "GP64Regs", 33, 8, 2, 2, Kestrin::D0, 1, 66 },
        { "GP96Regs", 31, 12, 3, 3, Kestrin::P0, 1, 63 },
        { "GP128Regs", 16, 16, 4, 4, Kestrin::Q0, 1, 64 },
        { "GP160Regs", 60, 20, 5, 5, Kestrin::QUI0, 1, 64 },
        { "GP160Regs_with_subreg_0_subreg_1", 30, 20, 5, 5, Kestrin::QUI0, 2, 63 },
        { "GP160Regs_with_subreg_1_subreg_2", 30, 20, 5, 5, Kestrin::QUI1, 2, 63 },
        { "GP160Regs_with_subreg_0_subreg_1_subreg_2_subreg_3", 15, 20, 5, 5, Kestrin::QUI0, 4, 61 },
        { "GP160Regs_with_subreg_1_subreg_2_subreg_3_subreg_4", 15, 20, 5, 5, Kestrin::QUI3, 4, 61 },
        { "GP192Regs", 59, 24, 6, 6, Kestrin::S0, 1, 64 },
        { "GP192Regs_with_subreg_0_subreg_1", 30, 24, 6, 6, Kestrin::S0, 2, 64 },
        { "GP192Regs_with_subreg_1_subreg_2", 29, 24, 6, 6, Kestrin::S1, 2, 62 },
        { "GP192Regs_with_subreg_0_subreg_1_subreg_2_subreg_3", 15, 24, 6, 6, Kestrin::S0, 4, 62 },
        { "GP192Regs_with_subreg_2_subreg_3_subreg_4_subreg_5", 15, 24, 6, 6, Kestrin::S2, 4, 62 },
        { "GP192Regs_with_subreg_1_subreg_2_subreg_3_subreg_4", 14, 24, 6, 6, Kestrin::S3, 4, 58 },
        { "GP224Regs", 58, 28, 7, 7, Kestrin::SEP0, 1, 64 },
        { "GP224Regs_with_subreg_0_subreg_1", 29, 28, 7, 7, Kestrin::SEP0, 2, 63 },
        { "GP224Regs_with_subreg_1_subreg_2", 29, 28, 7, 7, Kestrin::SEP1, 2, 63 },
        { "GP224Regs_with_subreg_0_subreg_1_subreg_2_subreg_3", 15, 28, 7, 7, Kestrin::SEP0, 4, 63 },
        { "GP224Regs_with_subreg_3_subreg_4_subreg_5_subreg_6", 15, 28, 7, 7, Kestrin::SEP1, 4, 63 },
        { "GP224Regs_with_subreg_1_subreg_2_subreg_3_subreg_4", 14, 28, 7, 7, Kestrin::SEP3, 4, 59 },
        { "GP224Regs_with_subreg_2_subreg_3_subreg_4_subreg_5", 14, 28, 7, 7, Kestrin::SEP2, 4, 59 },
        { "GP256Regs", 57, 32, 8, 8, Kestrin::O0, 1, 64 },
        { "GP256Regs_with_subreg_0_subreg_1", 29, 32, 8, 8, Kestrin::O0, 2, 64 },
        { "GP256Regs_with_subreg_1_subreg_2", 28, 32, 8, 8, Kestrin::O1, 2, 62 },
        { "GP256Regs_with_subreg_0_subreg_1_subreg_2_subreg_3", 15, 32, 8, 8, Kestrin::O0, 4, 64 },
        { "GP256Regs_with_subreg_1_subreg_2_subreg_3_subreg_4", 14, 32, 8, 8, Kestrin::O3, 4, 60 },
        { "GP256Regs_with_subreg_2_subreg_3_subreg_4_subreg_5", 14, 32, 8, 8, Kestrin::O2, 4, 60 },
        { "GP256Regs_with_subreg_3_subreg_4_subreg_5_subreg_6", 14, 32, 8, 8, Kestrin::O1, 4, 60 },
    };
    // The loop below indexes the 29 rows by class id, so a different class count has to end the
    // test here.
    ASSERT_EQ(tri.getNumRegClasses(), 29u);
    ASSERT_EQ(tri.getNumRegPressureSets(), 2u);
    EXPECT_STREQ(tri.getRegPressureSetName(0), "GP64Regs");
    EXPECT_STREQ(tri.getRegPressureSetName(1), "GPRegs");
    MachineFunction &mf = fx.machine_function(fx.function("f"));
    // Each limit is the unit count of the class that names the set: 66 for GP64Regs and 75 for
    // GPRegs.
    EXPECT_EQ(tri.getRegPressureSetLimit(mf, 0), 66u);
    EXPECT_EQ(tri.getRegPressureSetLimit(mf, 1), 75u);
    // With every unit weighing 1, a class weight is simply the number of units one member
    // occupies.
    for (unsigned unit = 0; unit < tri.getNumRegUnits(); ++unit)
        EXPECT_EQ(tri.getRegUnitWeight(unit), 1u);

    for (unsigned id = 0; id < 29; ++id) {
        const class_case &c = cases[id];
        const TargetRegisterClass &rc = *tri.getRegClass(id);
        EXPECT_STREQ(tri.getRegClassName(&rc), c.name);
        EXPECT_TRUE(rc.isAllocatable()) << c.name;
        EXPECT_EQ(rc.getNumRegs(), c.count) << c.name;
        EXPECT_EQ(tri.getSpillSize(rc), c.bytes) << c.name;
        EXPECT_EQ(rc.getCopyCost(), c.cost) << c.name;
        EXPECT_EQ(tri.getRegClassWeight(&rc).RegWeight, c.weight) << c.name;
        // A set is needed because tuples overlap: the 60 members of GP160Regs have five units
        // each, yet together they cover 64 rather than 300.
        std::set<unsigned> units;
        for (unsigned i = 0; i < rc.getNumRegs(); ++i)
            for (MCRegUnitIterator u(rc.getRegister(i), &tri); u.isValid(); ++u)
                units.insert(*u);
        EXPECT_EQ(units.size(), c.limit) << c.name;

        /* Members in register order within their family. */
        const unsigned family = id == 0 ? 64 : id == 1 ? 32 : c.count;
        // Only the evenly numbered run is checked here. GPRegs and GP64Regs end with members from
        // other families, which are checked by position after the loop. With first S2 and step 4,
        // member 1 must be S6.
        for (unsigned i = 0; i < family; ++i)
            EXPECT_EQ(rc.getRegister(i), c.first + i * c.step) << c.name << " member " << i;
        /* Class 0 counts against "GPRegs" only, every other against both. */
        std::vector<int> sets;
        // The list of pressure sets ends with -1, not with a null.
        for (const int *s = tri.getRegClassPressureSets(&rc); *s != -1; ++s)
            sets.push_back(*s);
        const std::vector<int> want = id == 0 ? std::vector<int>{ 1 } : std::vector<int>{ 0, 1 };
        EXPECT_EQ(sets, want) << c.name;
    }
    const TargetRegisterClass &gp = Kestrin::GPRegsRegClass;
    // After R0..R63 at positions 0 to 63 come RN, RN1, T0..T7 and then HiddenReg as the last of
    // the 75. The allocation order test builds on this member order.
    EXPECT_EQ(gp.getRegister(64), Kestrin::RN);
    EXPECT_EQ(gp.getRegister(65), Kestrin::RN1);
    EXPECT_EQ(gp.getRegister(66), Kestrin::T0);
    EXPECT_EQ(gp.getRegister(74), Kestrin::HiddenReg);
    EXPECT_EQ(Kestrin::GP64RegsRegClass.getRegister(32), Kestrin::DN);
    EXPECT_FALSE(gp.contains(Kestrin::ImpReg));
}

TEST(backend_registers, alternative_orders_prefer_the_ends_of_the_file)
{
    /* With numregsvsnumthreads each class allocates first the members all in
     * R0..R15, then those all in R48..R63, then the rest, each run in member
     * order; GPRegs leaves HiddenReg out. Without it, the member order. */
    for (const char *gpu : { "kq3", "kq1" }) {
        // Each GPU gets its own fixture, because the allocation order depends on the subtarget of
        // the function passed in.
        kestrin_fixture fx("kestrin---qcf2", gpu);
        const KestrinRegisterInfo &tri = fx.regs();
        MachineFunction &mf = fx.machine_function(fx.function("f"));
        const bool alt = fx.subtarget().hasNumregsvsnumthreads();
        EXPECT_EQ(alt, std::string(gpu) == "kq3");
        for (const TargetRegisterClass *rc : tri.regclasses()) {
            // Three runs are filled in member order and joined afterwards, which gives the
            // expected order without sorting anything.
            std::vector<MCPhysReg> expect[3];
            for (MCPhysReg reg : *rc) {
                if (alt && reg == Kestrin::HiddenReg)
                    continue;
                const std::vector<unsigned> r = r_indices(tri, reg);
                // The highest index decides here and the lowest on the next line, so a tuple that
                // straddles a border belongs to neither end. D7 (R14:R15) is low, while QUI12
                // (R12..R16) falls into the rest. Registers with no R index also go to the rest.
                const bool low = !r.empty() && r.back() <= 15;
                const bool high = !r.empty() && r.front() >= 48;
                // Without the feature everything lands in run 0, so the joined list is the plain
                // member order.
                expect[!alt ? 0 : low ? 0 : high ? 1 : 2].push_back(reg);
            }
            std::vector<MCPhysReg> want;
            for (const std::vector<MCPhysReg> &run : expect)
                want.insert(want.end(), run.begin(), run.end());
            // This is the class's order before reserved registers are taken out, so it can be
            // compared with the full member list.
            ArrayRef<MCPhysReg> order = rc->getRawAllocationOrder(mf);
            EXPECT_EQ(std::vector<MCPhysReg>(order.begin(), order.end()), want) << tri.getRegClassName(rc);
        }
        if (alt) {
            ArrayRef<MCPhysReg> gp = Kestrin::GPRegsRegClass.getRawAllocationOrder(mf);
            // The 75 members less HiddenReg.
            EXPECT_EQ(gp.size(), 74u);
            EXPECT_EQ(gp[15], Kestrin::R15);
            // Positions 0 to 15 hold R0..R15 and 16 to 31 hold R48..R63, so R16 comes only at 32.
            // For the pairs the ends are eight long, D0..D7 and then D24..D31, and DN closes the
            // rest.
            EXPECT_EQ(gp[16], Kestrin::R48);
            EXPECT_EQ(gp[32], Kestrin::R16);
            ArrayRef<MCPhysReg> d = Kestrin::GP64RegsRegClass.getRawAllocationOrder(mf);
            EXPECT_EQ(d[7], Kestrin::D7);
            EXPECT_EQ(d[8], Kestrin::D24);
            EXPECT_EQ(d.back(), Kestrin::DN);
        }
    }
}

TEST(backend_registers, masks_and_callee_saved_lists)
{
    kestrin_fixture fx;
    const KestrinRegisterInfo &tri = fx.regs();
    ASSERT_EQ(tri.getRegMaskNames().size(), 2u);
    EXPECT_STREQ(tri.getRegMaskNames()[0], "KestrinCC_CSR");
    EXPECT_STREQ(tri.getRegMaskNames()[1], "EntryPointCC_CSR");
    MachineFunction &callable = fx.machine_function(fx.function("helper"));
    const uint32_t *kestrin_cc = tri.getCallPreservedMask(callable, CallingConv::C);
    // This compares addresses, not contents: the C convention must return the very table listed
    // first, and Fast the same one.
    EXPECT_EQ(kestrin_cc, tri.getRegMasks()[0]);
    EXPECT_EQ(tri.getCallPreservedMask(callable, CallingConv::Fast), kestrin_cc);
    // Number 0 is "no register" and has no place in a mask.
    for (unsigned reg = 1; reg < tri.getNumRegs(); ++reg) {
        const std::vector<unsigned> r = r_indices(tri, reg);
        // A tuple survives a call only if all its parts do, and the lowest index decides that. D8
        // (R16:R17) is preserved, D7 (R14:R15) is not, and neither is O15, which starts at R15.
        // Registers with no R index count as clobbered.
        const bool preserved = !r.empty() && r.front() >= 16;
        EXPECT_EQ(MachineOperand::clobbersPhysReg(kestrin_cc, reg), !preserved) << tri.getName(reg);
        // The second mask preserves nothing at all.
        EXPECT_TRUE(MachineOperand::clobbersPhysReg(tri.getRegMasks()[1], reg)) << tri.getName(reg);
    }

    /* Functions that are not entries save R16..R63, D8..D31, P6..P30,
     * Q4..Q15, what a call preserves; entries nothing. */
    std::vector<MCPhysReg> want;
    for (unsigned r = Kestrin::R16; r <= Kestrin::R63; ++r)
        want.push_back(r);
    for (unsigned r = Kestrin::D8; r <= Kestrin::D31; ++r)
        want.push_back(r);
    for (unsigned r = Kestrin::P6; r <= Kestrin::P30; ++r)
        want.push_back(r);
    for (unsigned r = Kestrin::Q4; r <= Kestrin::Q15; ++r)
        want.push_back(r);
    // 48 single registers, 24 pairs, 25 triples and 12 quads.
    ASSERT_EQ(want.size(), 109u);
    std::vector<MCPhysReg> have;
    // The list ends with register 0. Its order is compared as well as its contents.
    for (const MCPhysReg *r = tri.getCalleeSavedRegs(&callable); *r; ++r)
        have.push_back(*r);
    EXPECT_EQ(have, want);
    MachineFunction &entry = fx.machine_function(fx.function("__entry_main"));
    // For an entry the terminator is the first element, so the list is empty but the pointer is
    // still valid to read.
    EXPECT_EQ(*tri.getCalleeSavedRegs(&entry), 0u);
}

TEST(backend_registers, special_roles_with_and_without_mallocedidvs)
{
    // Each row is a role number and the register it has on both GPUs. Several roles may share a
    // register, as 1 and 12 do with R62. Role 23 is the pair D26, that is R52:R53, the same
    // registers as roles 20 and 21. Roles 7 to 11 differ by GPU and are listed per variant.
    static const unsigned fixed[][2] = {
        { 0, Kestrin::R63 },  { 1, Kestrin::R62 },  { 2, Kestrin::R61 },  { 3, Kestrin::R60 },  { 4, Kestrin::R59 },
        { 5, Kestrin::R58 },  { 6, Kestrin::R57 },  { 12, Kestrin::R62 }, { 13, Kestrin::R61 }, { 14, Kestrin::R60 },
        { 15, Kestrin::R59 }, { 16, Kestrin::R58 }, { 17, Kestrin::R57 }, { 18, Kestrin::R56 }, { 19, Kestrin::R55 },
        { 20, Kestrin::R52 }, { 21, Kestrin::R53 }, { 22, Kestrin::R48 }, { 23, Kestrin::D26 }, { 24, Kestrin::D25 },
        { 25, Kestrin::D24 },
    };
    // A 0 means that the GPU has no register for that role.
    struct variant {
        const char *gpu;
        unsigned r7, r8, r9, r10, r11;
    };
    static const variant variants[] = {
        { "kq1", Kestrin::R62, Kestrin::R61, 0, Kestrin::R59, Kestrin::R58 },
        { "kq9", Kestrin::R61, Kestrin::R60, Kestrin::R59, 0, 0 },
    };
    for (const variant &v : variants) {
        kestrin_fixture fx("kestrin---qcf2", v.gpu);
        const KestrinRegisterInfo &tri = fx.regs();
        EXPECT_EQ(fx.subtarget().hasMallocedidvs(), std::string(v.gpu) == "kq9");
        for (const unsigned *row : fixed)
            EXPECT_EQ(tri.getSpecialReg(row[0]), row[1]) << v.gpu << " role " << row[0];
        EXPECT_EQ(tri.getSpecialReg(7), v.r7);
        EXPECT_EQ(tri.getSpecialReg(8), v.r8);
        EXPECT_EQ(tri.getSpecialReg(9), v.r9);
        EXPECT_EQ(tri.getSpecialReg(10), v.r10);
        EXPECT_EQ(tri.getSpecialReg(11), v.r11);
        // 26 is one past the last role in the tables and must give 0 rather than a register.
        EXPECT_EQ(tri.getSpecialReg(26), 0u);
        // The stack and frame registers agree with roles 20 and 21 above.
        EXPECT_EQ(tri.getStackReg(), Kestrin::R52);
        EXPECT_EQ(tri.getFrameReg(), Kestrin::R53);
    }
    /* The return-address register of the generated base follows the
     * pointer width. */
    EXPECT_EQ(kestrin_fixture("kestrin", "kq1").regs().getRARegister(), Kestrin::D24);
    EXPECT_EQ(kestrin_fixture("kestrin32", "kq1").regs().getRARegister(), Kestrin::R48);
}

TEST(backend_registers, missing_role_fails_the_compile)
{
    kestrin_fixture fx("kestrin---qcf2", "kq1");
    MachineFunction &mf = fx.machine_function(fx.function("main"));
    // Role 9 is the one kq1 lacks in the table above. The lookup returns 0 and reports an error
    // through the fixture instead of stopping, so the test can go on with the same function.
    EXPECT_EQ(kestrinUseSpecialReg(mf, KestrinRoleInternalVertexId), 0u);
    // The next check reads errors[0], so the test has to end here if nothing was reported.
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("the GPU kq1 has no register for special-register role 9"), std::string::npos)
        << fx.errors[0];
    EXPECT_EQ(kestrinUseSpecialReg(mf, KestrinRoleCumulativeCoverage), Kestrin::R60);
    // Only the role that was found is noted as used; the failed lookup of role 9 leaves no trace
    // in the set.
    EXPECT_EQ(mf.getInfo<KestrinMachineFunctionInfo>()->getUsedRoles(), std::set<int32_t>{ 3 });
    // The successful lookup must not add a second error.
    EXPECT_EQ(fx.errors.size(), 1u);
}

TEST(backend_registers, kinds_and_first_classes)
{
    kestrin_fixture fx;
    const KestrinRegisterInfo &tri = fx.regs();
    struct kind_case {
        unsigned reg;
        const char *klass;
        bool t, r32, r64;
    };
    // The kind does not follow from the class. RN1, T3 and HiddenReg all belong to GPRegs, yet RN1
    // counts as a 32-bit register, T3 as a T register and HiddenReg as neither. DN counts as
    // 64-bit like the D pairs, and the wider tuples have none of the three kinds.
    static const kind_case cases[] = {
        { Kestrin::R0, "GPRegs", false, true, false },      { Kestrin::RN1, "GPRegs", false, true, false },
        { Kestrin::T3, "GPRegs", true, false, false },      { Kestrin::HiddenReg, "GPRegs", false, false, false },
        { Kestrin::D4, "GP64Regs", false, false, true },    { Kestrin::DN, "GP64Regs", false, false, true },
        { Kestrin::P2, "GP96Regs", false, false, false },   { Kestrin::Q2, "GP128Regs", false, false, false },
        { Kestrin::QUI5, "GP160Regs", false, false, false }, { Kestrin::S2, "GP192Regs", false, false, false },
        { Kestrin::SEP9, "GP224Regs", false, false, false }, { Kestrin::O1, "GP256Regs", false, false, false },
    };
    for (const kind_case &c : cases) {
        // A tuple can belong to several classes: O1 is in GP256Regs and also in the narrower class
        // for tuples whose parts 1 and 2 form a pair. The lookup must give the broad one.
        const TargetRegisterClass *rc = tri.findPhysRegClass(c.reg);
        ASSERT_NE(rc, nullptr) << tri.getName(c.reg);
        EXPECT_STREQ(tri.getRegClassName(rc), c.klass) << tri.getName(c.reg);
        EXPECT_EQ(kestrinIsTRegister(c.reg), c.t) << tri.getName(c.reg);
        EXPECT_EQ(kestrinIs32BitRegister(c.reg), c.r32) << tri.getName(c.reg);
        EXPECT_EQ(kestrinIs64BitRegister(c.reg), c.r64) << tri.getName(c.reg);
    }
    // ImpReg is a member of no class, so callers have to expect a null here.
    EXPECT_EQ(tri.findPhysRegClass(Kestrin::ImpReg), nullptr);
}

TEST(backend_registers, tuple_cover)
{
    kestrin_fixture fx;
    const KestrinRegisterInfo &tri = fx.regs();
    struct cover_case {
        std::vector<unsigned> in;
        std::vector<std::string> out;
    };
    // Expected names are in register-number order, so D comes before P, Q and R. R1..R9 becomes Q1
    // (R4..R7), D1 (R2:R3), D4 (R8:R9) and the single R1. R3 and R4 stay single, because a pair
    // starts at an even index. R1..R4 uses the triple P1, but R1..R5 gives two pairs and R1. T2
    // drops out of the result.
    const cover_case cases[] = {
        { { Kestrin::R5 }, { "R5" } },
        { { Kestrin::R4, Kestrin::R5, Kestrin::R6, Kestrin::R7 }, { "Q1" } },
        { { Kestrin::R2, Kestrin::R3, Kestrin::R4 }, { "P1" } },
        { { Kestrin::R3, Kestrin::R4 }, { "R3", "R4" } },
        { { Kestrin::R1, Kestrin::R2, Kestrin::R3, Kestrin::R4, Kestrin::R5, Kestrin::R6, Kestrin::R7, Kestrin::R8,
            Kestrin::R9 },
          { "D1", "D4", "Q1", "R1" } },
        /* Tuples go in as their 32-bit registers; RN and T have none. */
        { { Kestrin::QUI1 }, { "D1", "D2", "R1" } },
        { { Kestrin::O4, Kestrin::D9 }, { "D9", "Q1", "Q2" } },
        { { Kestrin::R1, Kestrin::R2, Kestrin::R3, Kestrin::R4 }, { "P1", "R1" } },
        { { Kestrin::R61, Kestrin::R62, Kestrin::R63, Kestrin::T2 }, { "D31", "R61" } },
        { { Kestrin::R1, Kestrin::R2, Kestrin::R3, Kestrin::R4, Kestrin::R5 }, { "D1", "D2", "R1" } },
    };
    for (const cover_case &c : cases) {
        // The vector is indexed by register number, so it needs one bit for each register,
        // including number 0.
        BitVector regs(tri.getNumRegs());
        for (unsigned r : c.in)
            regs.set(r);
        // The set is rewritten in place: the same vector carries the input registers in and the
        // covering tuples out.
        kestrinCoverWithRegisterTuples(tri, regs);
        /* names() lists in register-number order. */
        EXPECT_EQ(names(tri, regs), c.out);
    }
}
