/* The machine-instruction builder, the custom inserter's dispatch and the
 * 64-bit integer expansions, run through the semantics library. */
#include <limits.h>

#include "compiler/backend/isel/tests/inserter_test_util.h"

using namespace llvm;

namespace {

bool MRI_class_is(const MachineFunction &mf, Register r, const TargetRegisterClass &rc)
{
    return mf.getRegInfo().getRegClass(r) == &rc;
}

/* ---- The builder -------------------------------------------------------- */

TEST(backend_mi_builder, companion_lists_follow_the_layout)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    KestrinMIBuilder b;
    b.bind(*fx.mf, *fx.bb, nullptr, DebugLoc());
    const Register x = b.newReg64();

    /* A source with code 0 still gets its (empty) list. */
    Register t;
    b.beginNewDef(Kestrin::FMA_MOV_i32, t).addRegLo(x);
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
    b.beginDef(TargetOpcode::COPY, c).addReg(t).finish();
    EXPECT_EQ(b.MI->getNumOperands(), 2u);
    const Register i = b.newReg64();
    b.beginDef(TargetOpcode::IMPLICIT_DEF, i).finish();
    EXPECT_EQ(b.MI->getNumOperands(), 1u);
    const Register s = b.newReg64();
    b.beginDef(TargetOpcode::INSERT_SUBREG, s).addReg(i).addReg(c).addImm(Kestrin::subreg_0).finish();
    EXPECT_EQ(b.MI->getNumOperands(), 4u);

    /* Two codes, and the second dropped without a first. */
    Register k;
    b.beginNewDef(Kestrin::FMA_ICMP_u32, k).addReg(t).addRegNeg(c).finish2(KMC_natural, KMC_high);
    EXPECT_EQ(uint64_t(b.MI->getOperand(4).getImm()), uint64_t(0x7910)) << "[neg]";
    EXPECT_EQ(uint64_t(b.MI->getOperand(5).getImm()), uint64_t(0x627720));
    b.beginNewDef(Kestrin::FMA_ICMP_u32, k).addReg(t).addReg(c).finish2(0, KMC_high);
    EXPECT_EQ(b.MI->getOperand(5).getImm(), 0);
    EXPECT_EQ(kestrinModList(KMC_natural, KMC_low), uint64_t(0x707720));

    /* A 64-bit destination class gives a 64-bit register. */
    Register w;
    b.beginNewDef(Kestrin::FMA_PSEUDO_IMULD, w).addReg(t).addReg(c).finish();
    EXPECT_TRUE(MRI_class_is(*fx.mf, w, Kestrin::GP64RegsRegClass));

    for (unsigned code = 0; code < 256; ++code)
        EXPECT_FALSE(kestrinModListHasCode(0, code));
    EXPECT_TRUE(kestrinModListHasCode(0x627720, KMC_high));
    EXPECT_FALSE(kestrinModListHasCode(0x627720, KMC_low));
}

/* ---- Dispatch ------------------------------------------------------------ */

TEST(backend_custom_inserter, builder_is_made_once_and_left_without_a_location)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    EXPECT_EQ(fx.tii().peekMIBuilder(), nullptr);
    const Register a = fx.input(true), b = fx.input(true);
    const Register d = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP64RegsRegClass);
    fx.build(Kestrin::PSEUDO_IMUL_i64, d).addReg(a).addImm(0).addReg(b).addImm(0).addImm(0);
    MachineBasicBlock *next = fx.expand();
    EXPECT_EQ(next, fx.bb);
    KestrinMIBuilder *first = fx.tii().peekMIBuilder();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->DL);
    for (const MachineInstr &mi : *fx.bb)
        EXPECT_NE(mi.getOpcode(), unsigned(Kestrin::PSEUDO_IMUL_i64));
    EXPECT_EQ(fx.verify(), "");

    /* A second call reuses it. */
    const Register e = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP64RegsRegClass);
    MachineInstr *again = BuildMI(*fx.bb, fx.bb->getFirstTerminator(), DebugLoc(), fx.tii().get(Kestrin::PSEUDO_ABS_s64), e)
                              .addReg(d).addImm(0).addImm(0);
    fx.tl().EmitInstrWithCustomInserter(*again, fx.bb);
    EXPECT_EQ(fx.tii().peekMIBuilder(), first);
    EXPECT_TRUE(fx.errors.empty());
}

TEST(backend_custom_inserter, staging_pseudo_stays_and_unbuilt_pseudo_fails_the_compile)
{
    kestrin_inserter_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register a = fx.input(true), v = fx.input(true);
    const Register d = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP128RegsRegClass);
    fx.build(Kestrin::PSEUDO_ATOM_PRE_C, d).addReg(a).addImm(0).addReg(v).addImm(0).addReg(v).addImm(0).addImm(0);
    MachineInstr *staging = fx.pseudo;
    EXPECT_EQ(fx.expand(), fx.bb);
    EXPECT_EQ(staging->getParent(), fx.bb) << "left in place";
    EXPECT_TRUE(fx.errors.empty());

    const Register q = fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
    MachineInstr *div = BuildMI(*fx.bb, fx.bb->getFirstTerminator(), DebugLoc(), fx.tii().get(Kestrin::PSEUDO_DIV_u32), q)
                            .addReg(a, 0, Kestrin::subreg_0).addImm(0).addReg(v, 0, Kestrin::subreg_0).addImm(0).addImm(0);
    EXPECT_EQ(fx.tl().EmitInstrWithCustomInserter(*div, fx.bb), fx.bb);
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("PSEUDO_DIV_u32"), std::string::npos) << fx.errors[0];
    for (const MachineInstr &mi : *fx.bb)
        EXPECT_NE(mi.getOpcode(), unsigned(Kestrin::PSEUDO_DIV_u32)) << "no pseudo reaches the encoder";
}

/* ---- 64-bit integer expansions, by value ---------------------------------- */

struct int64_case {
    unsigned opcode;
    const char *name;
    uint64_t list; /* the compare's condition list */
    uint64_t (*ref)(uint64_t a, uint64_t b);
};

uint64_t ref_mul(uint64_t a, uint64_t b) { return a * b; }
uint64_t ref_abs(uint64_t a, uint64_t) { return int64_t(a) < 0 ? 0 - a : a; }
uint64_t ref_clz(uint64_t a, uint64_t)
{
    uint64_t n = 0;
    while (n < 64 && !(a & (uint64_t(1) << (63 - n))))
        ++n;
    return n;
}
uint64_t ref_clz_m(uint64_t a, uint64_t b) { return a ? ref_clz(a, b) : ~uint64_t(0); }
uint64_t ref_hadd_u(uint64_t a, uint64_t b) { return (a >> 1) + (b >> 1) + (a & b & 1); }
uint64_t ref_rhadd_u(uint64_t a, uint64_t b) { return (a >> 1) + (b >> 1) + ((a | b) & 1); }
uint64_t ref_hadd_s(uint64_t a, uint64_t b)
{
    return uint64_t((int64_t(a) >> 1) + (int64_t(b) >> 1) + int64_t(a & b & 1));
}
uint64_t ref_rhadd_s(uint64_t a, uint64_t b)
{
    return uint64_t((int64_t(a) >> 1) + (int64_t(b) >> 1) + int64_t((a | b) & 1));
}
uint64_t ref_add_sat_s(uint64_t a, uint64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(int64_t(a), int64_t(b), &r))
        return int64_t(a) < 0 ? uint64_t(INT64_MIN) : uint64_t(INT64_MAX);
    return uint64_t(r);
}
uint64_t ref_sub_sat_s(uint64_t a, uint64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(int64_t(a), int64_t(b), &r))
        return int64_t(a) < 0 ? uint64_t(INT64_MIN) : uint64_t(INT64_MAX);
    return uint64_t(r);
}
uint64_t ref_add_sat_u(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t(0) : a + b; }
uint64_t ref_sub_sat_u(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

template <typename T, int C, bool M1> uint64_t ref_cmp(uint64_t a, uint64_t b)
{
    const T x = T(a), y = T(b);
    const bool t = C == KMC_eq ? x == y : C == KMC_ne ? x != y : C == KMC_lt ? x < y : C == KMC_le ? x <= y
                   : C == KMC_gt ? x > y : x >= y;
    return t ? (M1 ? ~uint64_t(0) : 1) : 0;
}

#define CMP_CASES(op, T, c, name)                                                                        \
    { op, name " " #c, kestrinModList(KMC_##c), ref_cmp<T, KMC_##c, false> },                          \
    { op, name " " #c " m1", kestrinModList(KMC_##c, KMC_m1), ref_cmp<T, KMC_##c, true> }

const int64_case int64_cases[] = {
    { Kestrin::PSEUDO_IMUL_i64, "imul", 0, ref_mul },
    { Kestrin::PSEUDO_ABS_s64, "abs", 0, ref_abs },
    { Kestrin::PSEUDO_CLZ_u64, "clz", 0, ref_clz },
    { Kestrin::PSEUDO_CLZ_M_u64, "clz masked", 0, ref_clz_m },
    { Kestrin::PSEUDO_HADD_s64, "hadd s", 0, ref_hadd_s },
    { Kestrin::PSEUDO_HADD_u64, "hadd u", 0, ref_hadd_u },
    { Kestrin::PSEUDO_RHADD_s64, "rhadd s", 0, ref_rhadd_s },
    { Kestrin::PSEUDO_RHADD_u64, "rhadd u", 0, ref_rhadd_u },
    { Kestrin::PSEUDO_IADD_SAT_s64, "add sat s", 0, ref_add_sat_s },
    { Kestrin::PSEUDO_IADD_SAT_u64, "add sat u", 0, ref_add_sat_u },
    { Kestrin::PSEUDO_ISUB_SAT_s64, "sub sat s", 0, ref_sub_sat_s },
    { Kestrin::PSEUDO_ISUB_SAT_u64, "sub sat u", 0, ref_sub_sat_u },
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

bool is_unary(unsigned opcode)
{
    return opcode == Kestrin::PSEUDO_ABS_s64 || opcode == Kestrin::PSEUDO_CLZ_u64 || opcode == Kestrin::PSEUDO_CLZ_M_u64;
}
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
    const uint64_t v = rng();
    switch (rng() % 6) {
    case 0: return v & 0xFFFFFFFFu;
    case 1: return v | 0xFFFFFFFF00000000ull;
    case 2: return v >> (rng() % 64);
    default: return v;
    }
}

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
            if (is_unary(c.opcode))
                fx.build(c.opcode, d).addReg(a).addImm(0).addImm(0);
            else if (is_saturating(c.opcode))
                fx.build(c.opcode, d).addReg(a).addReg(b);
            else
                fx.build(c.opcode, d).addReg(a).addImm(0).addReg(b).addImm(0).addImm(int64_t(c.list));
            EXPECT_EQ(fx.expand(), fx.bb);
            EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
            ASSERT_EQ(fx.verify(), "");
            fx.lower_pairs();

            std::mt19937_64 rng(seed ^ c.opcode ^ c.list);
            std::vector<std::pair<uint64_t, uint64_t>> pairs;
            for (uint64_t x : edge_operands)
                for (uint64_t y : edge_operands)
                    pairs.push_back({ x, y });
            for (unsigned i = 0; i < 3000; ++i) {
                const uint64_t x = random_operand(rng);
                pairs.push_back({ x, rng() % 4 == 0 ? x + (rng() % 3) - 1 : random_operand(rng) });
            }
            unsigned failures = 0;
            for (auto &p : pairs) {
                bool ok = false;
                const uint64_t have = fx.eval({ p.first, p.second }, d, ok);
                ASSERT_TRUE(ok);
                const uint64_t want = c.ref(p.first, p.second);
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
            wide += mi.getOpcode() == Kestrin::FMA_IMUL_i64;
            imuld += mi.getOpcode() == Kestrin::FMA_PSEUDO_IMULD;
            total += !mi.isCopy() && !mi.isReturn();
        }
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
