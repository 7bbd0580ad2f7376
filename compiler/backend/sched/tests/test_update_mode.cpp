/* The varying update modes on MIR fixtures: the groups each GPU forms, the
 * modes, HiddenReg operands and order of the rebuilt loads, and the loads
 * left alone. */
#include "compiler/backend/sched/tests/mir_fixture.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

/* Modifier ids. */
constexpr unsigned center = 67, centroid = 68, clobber = 72, conditional = 74, retrieve = 141, sample = 151;

std::string list(std::initializer_list<unsigned> ids)
{
    return std::to_string(kestrinModifierListOf(ids));
}

struct mode_fixture : kestrin_mir_fixture {
    /* `body`: the block's instructions after the live-in copies %0 = $r0
     * and %1 = COPY $r61 (the coverage register). */
    mode_fixture(const char *gpu, const std::string &body) : kestrin_mir_fixture(gpu)
    {
        if (parse_ir("--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\n"
                     "body: |\n  bb.0:\n    liveins: $r0, $r61\n    %0:gpregs = COPY $r0\n"
                     "    %1:gpregs = COPY $r61\n" +
                     body + "    PSEUDO_RET\n...\n"))
            parse_functions();
    }

    /* The varying loads in block order: the virtual register each defines
     * (its number), its list and how it touches HiddenReg ('s' stores,
     * 'r' reads, 'k' reads and kills, 'd' a dead definition). */
    struct load {
        unsigned reg;
        std::vector<unsigned> ids;
        char state;
        bool operator==(const load &o) const { return reg == o.reg && ids == o.ids && state == o.state; }
    };
    std::vector<load> loads() const
    {
        std::vector<load> out;
        for (const MachineInstr &mi : mf->front()) {
            if (kestrinGetMessageDescriptor(mi.getOpcode()) == nullptr || !mi.getNumExplicitDefs())
                continue;
            load l{ Register::virtReg2Index(mi.getOperand(0).getReg()), {}, '-' };
            for (unsigned id : kestrinModifierListIds(mi.getOperand(mi.getNumExplicitOperands() - 1).getImm()))
                l.ids.push_back(id);
            for (const MachineOperand &mo : mi.implicit_operands())
                if (mo.isReg() && mo.getReg() == Kestrin::HiddenReg)
                    l.state = mo.isDef() ? (mo.isDead() ? 'd' : 's') : (mo.isKill() ? 'k' : 'r');
            out.push_back(l);
        }
        return out;
    }
};

std::ostream &operator<<(std::ostream &os, const mode_fixture::load &l)
{
    os << "%" << l.reg << " " << l.state << " [";
    for (unsigned id : l.ids)
        os << id << " ";
    return os << "]";
}

/* A load of varying word `word` at sampling value `at` with list `ids`. */
std::string ld(unsigned dst, const std::string &at, std::initializer_list<unsigned> ids, unsigned word = 0)
{
    return "    %" + std::to_string(dst) + ":gpregs = ADD_LD_VAR_f32 " + std::to_string(word) + ", 0, " + at + ", 0, " +
           list(ids) + "\n";
}

using L = mode_fixture::load;

} // namespace

TEST(backend_update_mode, centre_loads_share_one_state_where_the_gpu_samples_at_the_centre)
{
    /* kq2: the home sampling is the centre; every centre load of the block
     * is one group whatever its varying. */
    mode_fixture f("kq2", ld(2, "0", { center }, 0) + "    %3:gpregs = FMA_FADD_f32 %2, 0, %2, 0, 0\n" +
                              ld(4, "0", { center }, 4) + ld(5, "0", { center }, 8));
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 2, { center }, 's' }, { 4, { retrieve }, 'r' }, { 5, { retrieve }, 'k' } }));
    /* The loads lead the block (after the two live-in copies); the add
     * that read the first one follows them. */
    auto it = f.mf->front().begin();
    std::advance(it, 2);
    EXPECT_EQ(it->getOpcode(), unsigned(Kestrin::ADD_LD_VAR_f32));
    std::advance(it, 3);
    EXPECT_EQ(it->getOpcode(), unsigned(Kestrin::FMA_FADD_f32));
}

TEST(backend_update_mode, buckets_group_by_the_value_that_places_the_sample)
{
    /* kq5 samples per sample at home: centre loads go to their bucket,
     * grouped by key, sorted (7, 5, 7 become 5, 7, 7). */
    mode_fixture f("kq5", ld(2, "7", { center }) + ld(3, "5", { center }) + ld(4, "7", { center }));
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 3, { center }, 's' }, { 2, { center }, 's' }, { 4, { retrieve }, 'k' } }));

    /* Per-sample loads at the coverage register are the home chain there;
     * the copy feeding them moves above them. */
    mode_fixture g("kq5", "    %2:gpregs = FMA_FADD_f32 %0, 0, %0, 0, 0\n" + ld(3, "%1", { sample }) +
                              ld(4, "%1", { sample }, 4));
    KestrinUpdateMode again;
    EXPECT_TRUE(again.runOnMachineFunction(*g.mf));
    EXPECT_TRUE(g.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(g.loads(), (std::vector<L>{ { 3, { sample }, 's' }, { 4, { retrieve }, 'k' } }));
    const MachineInstr &top = *g.mf->front().begin();
    EXPECT_TRUE(top.isCopy() && top.getOperand(1).getReg() == Kestrin::R61);
    EXPECT_EQ(std::next(g.mf->front().begin())->getOpcode(), unsigned(Kestrin::ADD_LD_VAR_f32));
}

TEST(backend_update_mode, the_first_centroid_load_at_the_coverage_register_is_conditional)
{
    static const struct {
        const char *gpu;
        std::vector<L> expect;
    } cases[] = {
        /* Centre home, no kq1_8248: the first centroid load stores
         * conditionally, the second retrieves and kills. */
        { "kq2", { { 2, { centroid, conditional }, 's' }, { 3, { retrieve }, 'k' } } },
        /* kq1_8248: no conditional mode. */
        { "kq1", { { 2, { centroid }, 's' }, { 3, { retrieve }, 'k' } } },
        /* Sample-location preloads: none either. */
        { "kq5", { { 2, { centroid }, 's' }, { 3, { retrieve }, 'k' } } },
    };
    for (const auto &c : cases) {
        mode_fixture f(c.gpu, ld(2, "%1", { centroid }) + ld(3, "%1", { centroid }, 4));
        ASSERT_TRUE(f.mf) << c.gpu;
        KestrinUpdateMode pass;
        EXPECT_TRUE(pass.runOnMachineFunction(*f.mf)) << c.gpu;
        EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false)) << c.gpu;
        EXPECT_EQ(f.loads(), c.expect) << c.gpu;
    }
}

TEST(backend_update_mode, loads_the_pass_cannot_group_only_gain_a_dead_state_definition)
{
    /* A flat load, one that clobbers the state, one sampled at a computed
     * register, and a single home load (nothing to share). */
    const std::string body = "    %2:gpregs = ADD_LD_VAR_FLAT_i32 0, 0, 0, 0, 0\n" + ld(3, "0", { center, clobber }) +
                             "    %4:gpregs = FMA_FADD_f32 %0, 0, %0, 0, 0\n" + ld(5, "%4", { sample }, 4);
    mode_fixture f("kq2", body);
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_FALSE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 2, {}, 'd' }, { 3, { center, clobber }, 'd' }, { 5, { sample }, 'd' } }));

    mode_fixture g("kq2", ld(2, "0", { center }));
    KestrinUpdateMode single;
    EXPECT_TRUE(single.runOnMachineFunction(*g.mf));
    EXPECT_EQ(g.loads(), (std::vector<L>{ { 2, { center }, 's' } }));

    mode_fixture none("kq2", "    %2:gpregs = FMA_FADD_f32 %0, 0, %0, 0, 0\n");
    KestrinUpdateMode empty;
    EXPECT_FALSE(empty.runOnMachineFunction(*none.mf));
}

TEST(backend_update_mode, keyless_records_sort_first_and_share_one_group)
{
    /* kq2 (centre home): per-sample loads go to their bucket. The two read
     * at the coverage register have no key and come first, one group; the
     * one at the immediate 3 follows, a group of its own. A load at a copy
     * of another register is not grouped at all. */
    mode_fixture f("kq2", ld(2, "3", { sample }) + ld(3, "%1", { sample }) + ld(4, "%1", { sample }, 4) +
                              "    %5:gpregs = COPY %0\n" + ld(6, "%5", { sample }, 8));
    ASSERT_TRUE(f.mf);
    KestrinUpdateMode pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_TRUE(f.mf->verify(nullptr, "after the update modes", false));
    EXPECT_EQ(f.loads(), (std::vector<L>{ { 3, { sample }, 's' },
                                          { 4, { retrieve }, 'k' },
                                          { 2, { sample }, 's' },
                                          { 6, { sample }, 'd' } }));
}
