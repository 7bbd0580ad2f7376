/* The pre-allocation scheduler: lane liveness against a plain per-lane
 * oracle on seeded random blocks, schedules that keep every register
 * dependence and the function's results while never raising the peak, the
 * per-function decision at the threshold, the graphs' root and leaf
 * upkeep and cluster merging bounds, PHI use splitting, and the
 * liveness dump. */
#include <gtest/gtest.h>

#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/RegisterClassInfo.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/backend/isel/tests/inserter_test_util.h"
#include "compiler/backend/sched/tests/postra_test_util.h"
#include "compiler/backend/sched/zuno_backend_prera.h"
#include "compiler/backend/target/tests/backend_mir_fixture.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* A function of one or two blocks built instruction by instruction on a
 * GPU that trades registers for threads (register limit 32). */
struct prera_fixture : kestrin_fixture {
    MachineFunction *mf = nullptr;
    MachineBasicBlock *bb = nullptr;

    /* `file`: the function's register-file attribute, if any. */
    explicit prera_fixture(const char *name = "callable", const char *file = nullptr)
        : kestrin_fixture("kestrin---qcf2", "kq3")
    {
        if (!tm)
            return;
        Function *f = function(name);
        if (file)
            f->addFnAttr(KestrinRegisterFileAttr, file);
        mf = &machine_function(f);
        bb = mf->CreateMachineBasicBlock();
        mf->push_back(bb);
    }

    MachineRegisterInfo &mri() { return mf->getRegInfo(); }
    Register vreg(bool wide = false)
    {
        return mri().createVirtualRegister(wide ? &Kestrin::GP64RegsRegClass : &Kestrin::GPRegsRegClass);
    }
    Register mov(int64_t value, MachineBasicBlock *at = nullptr, bool wide = false)
    {
        at = at ? at : bb;
        const Register r = vreg(wide);
        BuildMI(*at, at->end(), DebugLoc(), instrs().get(wide ? Kestrin::FMA_MOV_i64 : Kestrin::FMA_MOV_i32), r)
            .addImm(value)
            .addImm(0)
            .addImm(0);
        return r;
    }
    Register copy(Register from, unsigned sub = 0, MachineBasicBlock *at = nullptr)
    {
        at = at ? at : bb;
        const Register r = vreg();
        BuildMI(*at, at->end(), DebugLoc(), instrs().get(TargetOpcode::COPY), r).addReg(from, 0, sub);
        return r;
    }
    /* An integer add of two sources (register, sub-register index). */
    Register add(std::pair<Register, unsigned> a, std::pair<Register, unsigned> b, MachineBasicBlock *at = nullptr)
    {
        at = at ? at : bb;
        const Register r = vreg();
        BuildMI(*at, at->end(), DebugLoc(), instrs().get(Kestrin::FMA_IADD_i32), r)
            .addReg(a.first, 0, a.second)
            .addImm(0)
            .addReg(b.first, 0, b.second)
            .addImm(0)
            .addImm(0);
        return r;
    }
    void output(MCRegister phys, Register value, MachineBasicBlock *at = nullptr)
    {
        at = at ? at : bb;
        BuildMI(*at, at->end(), DebugLoc(), instrs().get(TargetOpcode::COPY), phys).addReg(value);
    }
    void ret(MachineBasicBlock *at = nullptr)
    {
        at = at ? at : bb;
        BuildMI(*at, at->end(), DebugLoc(), instrs().get(Kestrin::PSEUDO_RET));
    }
    MachineBasicBlock *block()
    {
        MachineBasicBlock *b = mf->CreateMachineBasicBlock();
        mf->push_back(b);
        return b;
    }
};

/* The scheduler over a machine function without live intervals (the
 * order alone is what the tests look at). */
struct sched_run {
    MachineSchedContext ctx;
    std::unique_ptr<KestrinPreRAScheduler> sched;
    explicit sched_run(MachineFunction &mf)
    {
        ctx.MF = &mf;
        ctx.RegClassInfo->runOnMachineFunction(mf);
        sched.reset(static_cast<KestrinPreRAScheduler *>(createKestrinPreRAScheduler(&ctx)));
    }
    unsigned run() { return kestrinRunPreRAScheduler(*sched, *ctx.MF); }
};

/* The oracle: lane sets as plain sets of numbers, from the instructions
 * alone. A lane is live at a point when an instruction at or below reads
 * it before any instruction writes it, and (a virtual lane) it was written
 * above; physical lanes the block lists as live-in count as written. */
std::vector<std::set<unsigned>> oracle_live(const MachineBasicBlock &mbb, const KestrinLaneSpace &space,
                                            const std::set<unsigned> &always)
{
    std::vector<const MachineInstr *> mi;
    for (const MachineInstr &i : mbb)
        mi.push_back(&i);
    const size_t n = mi.size();
    auto lanes_of = [&](const MachineOperand &mo) { return space.lanesOf(mo.getReg(), mo.getSubReg()); };
    std::vector<std::set<unsigned>> live(n + 1, always);
    for (size_t p = 0; p <= n; ++p) {
        std::set<unsigned> written;
        for (size_t r = 0; r < p; ++r)
            for (const MachineOperand &mo : mi[r]->operands())
                if (mo.isReg() && mo.getReg() && mo.isDef())
                    for (unsigned l : lanes_of(mo))
                        written.insert(l);
        std::set<unsigned> blocked;
        for (size_t q = p; q < n; ++q) {
            const unsigned defs = mi[q]->getDesc().getNumDefs();
            for (unsigned i = defs; i < mi[q]->getNumOperands(); ++i) {
                const MachineOperand &mo = mi[q]->getOperand(i);
                if (!mo.isReg() || !mo.getReg() || !mo.isUse() || mo.isUndef())
                    continue;
                for (unsigned l : lanes_of(mo))
                    if (!blocked.count(l) && (l < space.Units || written.count(l)))
                        live[p].insert(l);
            }
            for (unsigned i = 0; i < defs; ++i)
                for (unsigned l : lanes_of(mi[q]->getOperand(i)))
                    blocked.insert(l);
        }
    }
    return live;
}

unsigned oracle_weight(const std::set<unsigned> &lanes, const KestrinLaneSpace &space)
{
    unsigned w = 0;
    std::set<unsigned> vregs;
    for (unsigned l : lanes) {
        if (l < space.Units)
            ++w;
        else
            vregs.insert((l - space.Units) / 8);
    }
    for (unsigned v : vregs)
        w += space.virtRegWords(Register::index2VirtReg(v));
    return w;
}

std::set<unsigned> to_set(const KestrinLaneSet &s)
{
    std::set<unsigned> out;
    for (unsigned l : s.bits().set_bits())
        out.insert(l);
    return out;
}

/* A random block: values from two inputs, 32- and 64-bit, read whole or
 * by halves, many defined early and read late (high pressure), two
 * outputs. */
void random_block(prera_fixture &fx, std::mt19937_64 &rng, unsigned values)
{
    std::vector<std::pair<Register, unsigned>> pool;
    for (MCRegister in : { Kestrin::R0, Kestrin::R1 }) {
        fx.bb->addLiveIn(in);
        pool.push_back({ fx.copy(in), 0 });
    }
    for (unsigned k = 0; k < values; ++k) {
        switch (rng() % 4) {
        case 0: pool.push_back({ fx.mov(int64_t(rng() % 1000)), 0 }); break;
        case 1: {
            const Register wide = fx.mov(int64_t(rng()), nullptr, true);
            pool.push_back({ wide, Kestrin::subreg_0 });
            pool.push_back({ wide, Kestrin::subreg_1 });
            break;
        }
        default: pool.push_back({ fx.add(pool[rng() % pool.size()], pool[rng() % pool.size()]), 0 }); break;
        }
    }
    /* Read everything late, in an order that keeps it all live. */
    std::pair<Register, unsigned> acc = pool.back();
    for (size_t i = 0; i < pool.size(); ++i)
        acc = { fx.add(acc, pool[(i * 7) % pool.size()]), 0 };
    fx.output(Kestrin::R2, acc.first);
    fx.output(Kestrin::R3, pool[rng() % pool.size()].first);
    fx.ret();
}

} // namespace

TEST(backend_prera_lanes, lane_ranges_and_weights)
{
    prera_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register narrow = fx.vreg(), wide = fx.vreg(true);
    KestrinLaneSpace space(*fx.mf);
    const unsigned g = space.Units + 8 * Register::virtReg2Index(wide);
    EXPECT_EQ(space.lanesOf(wide), (SmallVector<unsigned, 8>{ g, g + 1 }));
    EXPECT_EQ(space.lanesOf(wide, Kestrin::subreg_1), (SmallVector<unsigned, 8>{ g + 1 }));
    EXPECT_EQ(space.lanesOf(narrow).size(), 1u);
    EXPECT_TRUE(space.lanesOf(Register::index2VirtReg(space.VirtRegs + 3)).empty()) << "outside the space";
    KestrinLaneSet s(space);
    /* A 64-bit register weighs 2 on its first lane and frees 2 on its
     * last. */
    EXPECT_EQ(s.addLanes({ g + 1 }), 2u);
    EXPECT_EQ(s.addLanes({ g }), 0u);
    EXPECT_EQ(s.weight(), 2u);
    EXPECT_EQ(s.removeLanes({ g }), 0u);
    EXPECT_EQ(s.weight(), 2u);
    EXPECT_EQ(s.removeLanes({ g + 1 }), 2u);
    /* A masked lane is left clear. */
    KestrinLaneSet mask(space);
    mask.set(g);
    EXPECT_EQ(s.addLanes({ g }, &mask), 0u);
    EXPECT_FALSE(s.any());
    /* Positions outside the space are ignored. */
    s.set(space.size() + 5);
    EXPECT_FALSE(s.any());
    /* Groups: a unit alone, a run of one register's lanes. */
    s.addLanes(space.lanesOf(wide));
    s.addLanes(space.lanesOf(Kestrin::R5));
    ASSERT_EQ(s.groups().size(), 2u);
    EXPECT_EQ(s.groups()[1], std::make_pair(g, g + 2));
    /* The untracked registers never hold the temporaries or RN. */
    KestrinLaneSet untracked(space);
    const BitVector regs = kestrinUntrackedRegs(*fx.mf, untracked);
    for (MCRegister r : { Kestrin::DN, Kestrin::HiddenReg, Kestrin::RN, Kestrin::RN1, Kestrin::T0, Kestrin::T7 })
        EXPECT_FALSE(regs.test(r)) << fx.regs().getName(r);
    EXPECT_FALSE(regs.test(kestrinR(20))) << "a register of the reduced file";
}

TEST(backend_prera_lanes, liveness_and_pressure_match_a_per_lane_oracle)
{
    const uint64_t seed = postra_test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        prera_fixture fx;
        ASSERT_TRUE(fx.mf);
        random_block(fx, rng, 6 + unsigned(rng() % 20));
        /* A value read before it is written anywhere never counts. */
        const Register undefined = fx.vreg();
        fx.bb->insert(std::prev(fx.bb->end()),
                      BuildMI(*fx.mf, DebugLoc(), fx.instrs().get(TargetOpcode::COPY), Kestrin::R4).addReg(undefined));
        KestrinLaneLiveness live(*fx.mf);
        const KestrinLaneSpace &space = live.space();
        EXPECT_TRUE(live.undefinedLanes().anyOf(space.lanesOf(undefined)));
        KestrinLaneSet untracked(space);
        kestrinUntrackedRegs(*fx.mf, untracked);
        const std::vector<std::set<unsigned>> oracle = oracle_live(*fx.bb, space, to_set(untracked));
        std::vector<MachineBasicBlock::iterator> at;
        for (auto it = fx.bb->begin(); it != fx.bb->end(); ++it)
            at.push_back(it);
        at.push_back(fx.bb->end());
        for (size_t p = 0; p < at.size(); ++p)
            EXPECT_EQ(to_set(live.regionRecord(*fx.bb, at[p], fx.bb->end()).Start), oracle[p]) << "point " << p;
        /* Every range's pressure is the heaviest oracle set inside it. */
        for (int r = 0; r < 10; ++r) {
            size_t b = rng() % at.size(), e = rng() % at.size();
            if (b > e)
                std::swap(b, e);
            unsigned heaviest = 0;
            for (size_t p = b; p <= e && b != e; ++p)
                heaviest = std::max(heaviest, oracle_weight(oracle[p], space));
            EXPECT_EQ(live.evalPressure(*fx.bb, at[b], at[e]), heaviest) << b << ".." << e;
            /* The record is cached: the same object again. */
            EXPECT_EQ(&live.regionRecord(*fx.bb, at[b], at[e]), &live.regionRecord(*fx.bb, at[b], at[e]));
        }
    }
}

TEST(backend_prera_lanes, loops_keep_values_defined_in_the_latch_live)
{
    /* bb0 -> bb1 (header) <-> bb2 (latch) -> bb3: the header reads a
     * value the latch defines before the branch back. */
    prera_fixture fx;
    ASSERT_TRUE(fx.mf);
    MachineBasicBlock *header = fx.block(), *latch = fx.block(), *exit = fx.block();
    fx.bb->addSuccessor(header);
    header->addSuccessor(latch);
    latch->addSuccessor(header);
    latch->addSuccessor(exit);
    const Register v = fx.mov(1);
    const Register w = fx.vreg();
    BuildMI(*header, header->end(), DebugLoc(), fx.instrs().get(TargetOpcode::COPY), Kestrin::R2).addReg(w);
    BuildMI(*latch, latch->end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32), w).addReg(v).addImm(0).addImm(0);
    fx.ret(exit);
    exit->addLiveIn(Kestrin::R7);
    KestrinLaneLiveness live(*fx.mf);
    const KestrinLaneSpace &space = live.space();
    EXPECT_TRUE(live.liveIns(*header).anyOf(space.lanesOf(w)));
    EXPECT_TRUE(live.liveIns(*latch).anyOf(space.lanesOf(v)));
    EXPECT_FALSE(live.undefinedLanes().anyOf(space.lanesOf(w)));
    /* A listed physical live-in is live in, used or not. */
    EXPECT_TRUE(live.liveIns(*exit).anyOf(space.lanesOf(Kestrin::R7)));
}

TEST(backend_prera, schedules_keep_dependences_and_results_and_never_raise_the_peak)
{
    const uint64_t seed = postra_test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    unsigned rescheduled = 0;
    for (int trial = 0; trial < 16; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        prera_fixture fx;
        ASSERT_TRUE(fx.mf);
        random_block(fx, rng, 24 + unsigned(rng() % 24));
        auto eval = [&](uint32_t a, uint32_t b) {
            kestrin_mi_eval e(*fx.mf);
            e.set(Kestrin::R0, a);
            e.set(Kestrin::R1, b);
            e.set(Kestrin::R2, 0);
            e.set(Kestrin::R3, 0);
            EXPECT_TRUE(e.run()) << e.error;
            return std::make_pair(e.phys[Kestrin::R2].w[0], e.phys[Kestrin::R3].w[0]);
        };
        std::vector<std::pair<uint32_t, uint32_t>> inputs, before;
        for (int i = 0; i < 4; ++i)
            inputs.push_back({ uint32_t(rng()), uint32_t(rng()) });
        for (const auto &in : inputs)
            before.push_back(eval(in.first, in.second));
        std::vector<MachineInstr *> original;
        for (MachineInstr &mi : *fx.bb)
            original.push_back(&mi);
        const unsigned peak = KestrinLaneLiveness(*fx.mf).blockPressure(*fx.bb);

        sched_run s(*fx.mf);
        rescheduled += s.run();
        ASSERT_TRUE(fx.mf->verify(nullptr, "after pre-RA scheduling", false));
        EXPECT_LE(KestrinLaneLiveness(*fx.mf).blockPressure(*fx.bb), peak);
        EXPECT_EQ(s.sched->getBlockPressure(*fx.bb), KestrinLaneLiveness(*fx.mf).blockPressure(*fx.bb));
        /* Two instructions touching a common register in a write keep
         * their order. */
        std::map<const MachineInstr *, size_t> pos;
        size_t i = 0;
        for (MachineInstr &mi : *fx.bb)
            pos[&mi] = i++;
        ASSERT_EQ(pos.size(), original.size());
        for (size_t a = 0; a < original.size(); ++a)
            for (size_t b = a + 1; b < original.size(); ++b) {
                bool dep = false;
                for (const MachineOperand &x : original[a]->operands())
                    for (const MachineOperand &y : original[b]->operands())
                        dep |= x.isReg() && y.isReg() && x.getReg() && x.getReg() == y.getReg() &&
                               (x.isDef() || y.isDef());
                if (dep) {
                    EXPECT_LT(pos[original[a]], pos[original[b]]) << "instructions " << a << " and " << b;
                }
            }
        for (size_t k = 0; k < inputs.size(); ++k)
            EXPECT_EQ(eval(inputs[k].first, inputs[k].second), before[k]) << "input " << k;
    }
    EXPECT_GT(rescheduled, 0u) << "no block was rescheduled";
}

TEST(backend_prera, the_decision_follows_the_threshold_and_the_options)
{
    /* k constants live at once, then a chain that reads them in order. */
    auto build = [](prera_fixture &fx, unsigned k, bool split) {
        std::vector<Register> values;
        for (unsigned i = 0; i < k; ++i)
            values.push_back(fx.mov(i));
        MachineBasicBlock *chain = fx.bb;
        if (split) {
            chain = fx.block();
            fx.bb->addSuccessor(chain);
        }
        Register acc = values[0];
        for (unsigned i = 1; i < k; ++i)
            acc = fx.add({ acc, 0 }, { values[i], 0 }, chain);
        fx.output(Kestrin::R2, acc, chain);
        fx.ret(chain);
    };
    unsigned seen27 = 0, seen28 = 0;
    for (unsigned k = 20; k < 36; ++k) {
        prera_fixture fx;
        ASSERT_TRUE(fx.mf);
        build(fx, k, false);
        sched_run s(*fx.mf);
        EXPECT_EQ(s.sched->getRegisterLimit(), 32u);
        EXPECT_EQ(s.sched->getThreshold(), 28u);
        const unsigned p = s.sched->liveness().blockPressure(*fx.bb);
        const bool worth = s.sched->worthScheduling();
        EXPECT_EQ(worth, p >= 28) << "pressure " << p;
        seen27 += p == 27;
        seen28 += p == 28;
    }
    EXPECT_TRUE(seen27 && seen28) << "the table never reached 27 and 28";

    /* Over the threshold, but no order lowers the peak: the constants all
     * stay live out of their block, the chain is one path. */
    {
        prera_fixture fx;
        build(fx, 34, true);
        std::vector<const MachineInstr *> order;
        for (const MachineBasicBlock &b : *fx.mf)
            for (const MachineInstr &mi : b)
                order.push_back(&mi);
        sched_run s(*fx.mf);
        const unsigned p = s.sched->liveness().blockPressure(*fx.bb);
        EXPECT_EQ(s.run(), 0u);
        EXPECT_EQ(s.sched->getBlockPressure(*fx.bb), p);
        std::vector<const MachineInstr *> after;
        for (const MachineBasicBlock &b : *fx.mf)
            for (const MachineInstr &mi : b)
                after.push_back(&mi);
        EXPECT_EQ(after, order);
    }
    /* Either option off: nothing is evaluated or scheduled. */
    for (bool presched : { false, true }) {
        KestrinBackendOptions &o = kestrinBackendOptions();
        const bool a = o.PreSched, b = o.ClustSched;
        o.PreSched = presched;
        o.ClustSched = !presched;
        prera_fixture fx;
        std::mt19937_64 rng(7);
        random_block(fx, rng, 40);
        sched_run s(*fx.mf);
        EXPECT_EQ(s.run(), 0u);
        EXPECT_EQ(s.sched->getBlockPressure(*fx.bb), 0u) << "evaluated";
        o.PreSched = a;
        o.ClustSched = b;
    }
}

TEST(backend_prera, only_functions_past_the_delta_leave_the_reduced_file)
{
    /* k constants live at once: past 32 x 1.9 the trial of the reduced
     * file gives way to the full file before allocation; a blend or
     * callable shader is held to the reduced file. */
    struct row {
        const char *name, *file;
        unsigned k;
        bool reduced_after;
    };
    for (const row r : { row{ "__entry", "reduced", 70, false }, row{ "__entry", "reduced", 40, true },
                         row{ "callable", nullptr, 70, true } }) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.k));
        prera_fixture fx(r.name, r.file);
        ASSERT_TRUE(fx.mf);
        std::vector<Register> values;
        for (unsigned i = 0; i < r.k; ++i)
            values.push_back(fx.mov(i));
        Register acc = values[0];
        for (unsigned i = 1; i < r.k; ++i)
            acc = fx.add({ acc, 0 }, { values[i], 0 });
        fx.output(Kestrin::R2, acc);
        fx.ret();
        fx.mri().freezeReservedRegs(*fx.mf);
        KestrinMachineFunctionInfo &info = *fx.mf->getInfo<KestrinMachineFunctionInfo>();
        ASSERT_TRUE(info.hasReducedRegisterFile());
        sched_run s(*fx.mf);
        EXPECT_TRUE(s.sched->worthScheduling());
        EXPECT_EQ(info.hasReducedRegisterFile(), r.reduced_after);
        EXPECT_EQ(fx.mri().isReserved(kestrinR(20)), r.reduced_after);
    }
}

TEST(backend_prera_graph, roots_and_leaves_follow_the_edges)
{
    KestrinRegionDAG g;
    auto *a = new KestrinSUNode(g, nullptr), *b = new KestrinSUNode(g, nullptr), *c = new KestrinSUNode(g, nullptr);
    auto *ab = new KestrinSUEdge(g, a, b, nullptr);
    new KestrinSUEdge(g, a, b, nullptr); /* a multigraph: both kept */
    new KestrinSUEdge(g, b, c, nullptr);
    auto names = [](ArrayRef<KestrinDepGraphNodeBase *> list) {
        std::string out;
        for (KestrinDepGraphNodeBase *n : list)
            out += n->getName();
        return out;
    };
    EXPECT_EQ(names(g.roots()), "N0");
    EXPECT_EQ(names(g.leaves()), "N2");
    g.removeEdge(ab);
    EXPECT_EQ(names(g.roots()), "N0") << "another edge still enters N1";
    g.removeNode(b);
    EXPECT_EQ(names(g.roots()), "N0N2");
    EXPECT_EQ(names(g.leaves()), "N0N2");
    EXPECT_EQ(g.getNode(1), nullptr);
    auto *d = new KestrinSUNode(g, nullptr);
    EXPECT_EQ(d->getIndex(), 3u) << "ids are never reused";
}

TEST(backend_prera_graph, clusters_merge_within_the_lane_and_member_bounds)
{
    /* entry -> s -> t -> exit, s reading `in` lanes from the entry: the
     * pair merges with six lanes in, not with seven. A cluster with two
     * outgoing edges never merges. */
    struct row {
        unsigned in;
        bool second_out;
        unsigned merges;
    };
    for (const row r : { row{ 6, false, 1 }, row{ 7, false, 0 }, row{ 1, true, 0 } }) {
        SCOPED_TRACE(std::to_string(r.in) + (r.second_out ? " with a second edge" : ""));
        KestrinRegionDAG g;
        auto *entry = new KestrinSUNode(g, nullptr), *s = new KestrinSUNode(g, nullptr);
        auto *t = new KestrinSUNode(g, nullptr), *exit = new KestrinSUNode(g, nullptr);
        SmallVector<unsigned, 8> lanes;
        for (unsigned l = 0; l < r.in; ++l)
            lanes.push_back(100 + l);
        (new KestrinSUEdge(g, entry, s, nullptr))->addLanes(lanes);
        (new KestrinSUEdge(g, s, t, nullptr))->addLanes({ 1 });
        if (r.second_out)
            new KestrinSUEdge(g, s, exit, nullptr);
        (new KestrinSUEdge(g, t, exit, nullptr))->addLanes({ 2 });
        std::unique_ptr<KestrinClusterDAG> d = kestrinBuildClusterDAG(g);
        EXPECT_EQ(kestrinMergeClusterPairs(*d), r.merges);
        unsigned clusters = 0;
        for (KestrinDepGraphNodeBase *n : d->nodes())
            clusters += n != nullptr;
        EXPECT_EQ(clusters, 4 - r.merges);
        if (r.merges) {
            auto *kept = static_cast<KestrinClusterNode *>(d->getNode(1));
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->members().size(), 2u);
            for (const KestrinDepGraphIncidence &i : kept->incidences())
                EXPECT_NE(i.Edge->getSource(), i.Edge->getTarget()) << "no self-edge";
            EXPECT_EQ(d->roots().size(), 1u);
            EXPECT_EQ(d->leaves().size(), 1u);
        }
    }
}

namespace {

std::string phi_mir(const std::string &phis, const char *cls)
{
    const bool wide = std::string(cls) == "gp64regs";
    return std::string("--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\n"
                       "body: |\n  bb.0:\n    successors: %bb.1\n") +
           "    %0:" + cls + (wide ? " = FMA_MOV_i64 1, 0, 0\n" : " = FMA_MOV_i32 1, 0, 0\n") +
           "    %9:gpregs = FMA_MOV_i32 1, 0, 0\n  bb.1:\n    successors: %bb.1, %bb.2\n" + phis +
           "    ADD_BRANCHZ_i32 %9, 0, %bb.1, 0, 30736\n  bb.2:\n    PSEUDO_RET\n...\n";
}

} // namespace

TEST(backend_prera_split_phis, phis_sharing_one_value_get_their_own_copies)
{
    struct row {
        const char *name, *cls;
        unsigned phis;
        unsigned copies; /* COPYs of %0 expected */
    };
    for (const row r : { row{ "six 32-bit PHIs", "gpregs", 6, 4 }, row{ "three 64-bit PHIs", "gp64regs", 3, 2 },
                         row{ "one PHI", "gpregs", 1, 0 } }) {
        SCOPED_TRACE(r.name);
        std::string phis;
        for (unsigned i = 0; i < r.phis; ++i)
            phis += "    %" + std::to_string(10 + i) + ":" + r.cls + " = PHI %0, %bb.0, %" + std::to_string(10 + i) +
                    ", %bb.1\n";
        kestrin_mir_fixture fx(phi_mir(phis, r.cls).c_str(), "kq3");
        MachineFunction &mf = fx.mf("f");
        const Register value = mf.begin()->begin()->getOperand(0).getReg();
        KestrinSplitPhiUses pass;
        EXPECT_EQ(pass.runOnMachineFunction(mf), r.copies != 0);
        EXPECT_TRUE(mf.verify(nullptr, "after splitting PHI uses", false));
        unsigned copies = 0;
        for (const MachineInstr &mi : *mf.begin())
            copies += mi.isCopy() && mi.getOperand(1).getReg() == value;
        EXPECT_EQ(copies, r.copies);
        /* The first and the sixth keep the register; the back-edge values
         * (from bb.1 itself) stay as they are. */
        std::vector<Register> incoming;
        for (const MachineInstr &mi : mf.getBlockNumbered(1)->phis()) {
            incoming.push_back(mi.getOperand(1).getReg());
            EXPECT_EQ(mi.getOperand(3).getReg(), mi.getOperand(0).getReg());
        }
        EXPECT_EQ(incoming.front(), value);
        if (r.phis == 6) {
            EXPECT_EQ(incoming.back(), value);
            EXPECT_EQ(std::set<Register>(incoming.begin(), incoming.end()).size(), 5u);
        }
    }
}

TEST(backend_prera_split_phis, a_phi_fed_by_a_phi_gets_a_duplicate_and_blocks_share_copies)
{
    /* bb.1's PHI %5 feeds two PHIs of bb.2 and two of bb.3: each block's
     * second PHI takes copy 0, the same duplicated PHI, placed among bb.1's
     * PHIs. */
    const char *mir = "--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\n"
                      "body: |\n  bb.0:\n    successors: %bb.1\n    liveins: $r0\n    %0:gpregs = COPY $r0\n"
                      "  bb.1:\n    successors: %bb.2, %bb.3\n    %5:gpregs = PHI %0, %bb.0\n"
                      "    ADD_BRANCHZ_i32 %0, 0, %bb.3, 0, 30736\n"
                      "  bb.2:\n    successors: %bb.4\n    %6:gpregs = PHI %5, %bb.1\n    %7:gpregs = PHI %5, %bb.1\n"
                      "    ADD_JUMP %bb.4, 0, 0\n"
                      "  bb.3:\n    successors: %bb.4\n    %8:gpregs = PHI %5, %bb.1\n    %9:gpregs = PHI %5, %bb.1\n"
                      "  bb.4:\n    PSEUDO_RET\n...\n";
    kestrin_mir_fixture fx(mir, "kq3");
    MachineFunction &mf = fx.mf("f");
    KestrinSplitPhiUses pass;
    EXPECT_TRUE(pass.runOnMachineFunction(mf));
    EXPECT_TRUE(mf.verify(nullptr, "after splitting PHI uses", false));
    MachineBasicBlock &b1 = *mf.getBlockNumbered(1);
    unsigned phis = 0;
    for (const MachineInstr &mi : b1.phis())
        phis += mi.isPHI();
    EXPECT_EQ(phis, 2u);
    const Register second2 = std::next(mf.getBlockNumbered(2)->begin())->getOperand(1).getReg();
    const Register second3 = std::next(mf.getBlockNumbered(3)->begin())->getOperand(1).getReg();
    EXPECT_EQ(second2, second3);
    EXPECT_NE(second2, b1.begin()->getOperand(0).getReg());
}

TEST(backend_prera_graph, region_graphs_tie_lanes_to_the_entry_and_the_exit)
{
    /* bb.1 is the region: %9 and %8 come in, %7 goes through, %3 is dead,
     * %4 is defined twice and read after the region. */
    const char *mir = "--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\n"
                      "body: |\n  bb.0:\n    successors: %bb.1\n"
                      "    %9:gpregs = FMA_MOV_i32 7, 0, 0\n    %8:gpregs = FMA_MOV_i32 8, 0, 0\n"
                      "    %7:gpregs = FMA_MOV_i32 9, 0, 0\n"
                      "  bb.1:\n    successors: %bb.2\n"
                      "    %1:gpregs = FMA_IADD_i32 %9, 0, %9, 0, 0\n"
                      "    %2:gpregs = FMA_IADD_i32 %9, 0, %8, 0, 0\n"
                      "    %3:gpregs = FMA_MOV_i32 5, 0, 0\n"
                      "    %4:gpregs = FMA_IADD_i32 %1, 0, %2, 0, 0\n"
                      "    %4:gpregs = FMA_IADD_i32 %4, 0, %1, 0, 0\n"
                      "    ADD_JUMP %bb.2, 0, 0\n"
                      "  bb.2:\n    $r2 = COPY %4\n    $r3 = COPY %7\n    PSEUDO_RET\n...\n";
    kestrin_mir_fixture fx(mir, "kq3");
    MachineFunction &mf = fx.mf("f");
    mf.getProperties().reset(MachineFunctionProperties::Property::IsSSA);
    MachineBasicBlock &region = *mf.getBlockNumbered(1);
    sched_run s(mf);
    KestrinPreRAScheduler &sched = *s.sched;
    sched.startBlock(&region);
    sched.enterRegion(&region, region.begin(), region.getFirstTerminator(), 5);
    sched.buildSchedGraph(nullptr);
    ASSERT_EQ(sched.SUnits.size(), 5u);
    const KestrinLaneSet live_after =
        sched.liveness().regionRecord(region, region.begin(), region.getFirstTerminator()).End;
    KestrinRegionDAG g;
    kestrinBuildRegionDAG(g, sched.SUnits, &sched.ExitSU, live_after);
    const KestrinLaneSpace &space = sched.liveness().space();
    /* MIR numbers are not register indices: the registers by their
     * definitions. */
    std::map<unsigned, Register> reg;
    const MachineBasicBlock &first = *mf.getBlockNumbered(0);
    reg[9] = first.begin()->getOperand(0).getReg();
    reg[8] = std::next(first.begin())->getOperand(0).getReg();
    reg[7] = std::next(first.begin(), 2)->getOperand(0).getReg();
    reg[4] = std::next(region.begin(), 4)->getOperand(0).getReg();
    auto lane = [&](unsigned vreg) {
        const SmallVector<unsigned, 8> l = space.lanesOf(reg.at(vreg));
        return l.empty() ? ~0u : l.front();
    };
    /* (source, target) -> the lanes of each edge between them. */
    auto edges = [&](unsigned from, unsigned to) {
        std::vector<std::vector<unsigned>> out;
        for (KestrinDepGraphEdge *e : g.edges())
            if (e && e->getSource()->getIndex() == from && e->getTarget()->getIndex() == to) {
                ArrayRef<unsigned> l = static_cast<KestrinLaneEdge *>(e)->lanes();
                out.emplace_back(l.begin(), l.end());
            }
        return out;
    };
    const unsigned entry = g.Entry->getIndex(), exit = g.Exit->getIndex();
    EXPECT_EQ(entry, 5u);
    EXPECT_EQ(edges(entry, 0), (std::vector<std::vector<unsigned>>{ { lane(9) } }));
    std::vector<unsigned> both{ lane(8), lane(9) };
    llvm::sort(both);
    EXPECT_EQ(edges(entry, 1), (std::vector<std::vector<unsigned>>{ both })) << "one edge per reader";
    /* Only the later definition of %4 reaches the exit. */
    EXPECT_EQ(edges(4, exit), (std::vector<std::vector<unsigned>>{ { lane(4) } }));
    EXPECT_TRUE(edges(3, exit).empty());
    EXPECT_FALSE(edges(3, 4).empty());
    /* The dead, independent instruction hangs between entry and exit. */
    EXPECT_EQ(edges(entry, 2), (std::vector<std::vector<unsigned>>{ {} }));
    EXPECT_EQ(edges(2, exit), (std::vector<std::vector<unsigned>>{ {} }));
    /* %7 lives through the region. */
    bool through = false;
    for (const auto &l : edges(entry, exit))
        through |= l == std::vector<unsigned>{ lane(7) };
    EXPECT_TRUE(through);
    EXPECT_EQ(g.roots().size(), 1u);
    EXPECT_EQ(g.leaves().size(), 1u);
    EXPECT_EQ(g.roots().front(), g.Entry);
    EXPECT_EQ(g.leaves().front(), g.Exit);
    /* A cluster's dump: its name, then its members' instructions in
     * program order. */
    std::unique_ptr<KestrinClusterDAG> clusters = kestrinBuildClusterDAG(g);
    auto *kept = static_cast<KestrinClusterNode *>(clusters->getNode(0));
    kestrinMergeClusters(*clusters, kept, static_cast<KestrinClusterNode *>(clusters->getNode(1)));
    std::string dump, expected;
    raw_string_ostream dump_os(dump), expected_os(expected);
    kept->print(dump_os);
    expected_os << kept->getName() << ":\n" << *sched.SUnits[0].getInstr() << *sched.SUnits[1].getInstr();
    EXPECT_EQ(dump_os.str(), expected_os.str());
    sched.exitRegion();
    sched.finishBlock();
}

TEST(backend_prera_graph, the_list_scheduler_takes_the_node_that_lowers_pressure_most)
{
    /* Two units A (node 0) and B (node 1) between entry and exit, each
     * defining a value read after the region and reading values from
     * before it: bottom-up, the first pick ends its definition and starts
     * its uses. */
    struct row {
        const char *name;
        bool a_wide;       /* A defines a 64-bit value */
        unsigned a_uses;   /* new values A reads */
        bool b_wide;
        unsigned b_uses;
        unsigned first;    /* the node taken first */
    };
    static const row rows[] = {
        { "both lower: the larger drop wins", false, 0, true, 0, 1 },
        { "both lower: the larger drop wins, either side", true, 0, false, 0, 0 },
        { "a rise loses to a drop", false, 2, false, 0, 1 },
        { "a rise loses to a drop, either side", false, 0, false, 2, 0 },
        { "equal: the later unit first", false, 1, false, 1, 1 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        prera_fixture fx;
        ASSERT_TRUE(fx.mf);
        const Register a = fx.vreg(r.a_wide), b = fx.vreg(r.b_wide);
        std::vector<Register> a_in, b_in;
        for (unsigned i = 0; i < r.a_uses; ++i)
            a_in.push_back(fx.vreg());
        for (unsigned i = 0; i < r.b_uses; ++i)
            b_in.push_back(fx.vreg());
        KestrinLaneSpace space(*fx.mf);
        KestrinRegionDAG g;
        auto *na = new KestrinSUNode(g, nullptr), *nb = new KestrinSUNode(g, nullptr);
        auto *entry = new KestrinSUNode(g, nullptr), *exit = new KestrinSUNode(g, nullptr);
        auto lanes = [&](ArrayRef<Register> regs) {
            SmallVector<unsigned, 8> out;
            for (Register reg : regs)
                for (unsigned l : space.lanesOf(reg))
                    out.push_back(l);
            return out;
        };
        (new KestrinSUEdge(g, na, exit, nullptr))->addLanes(lanes({ a }));
        (new KestrinSUEdge(g, nb, exit, nullptr))->addLanes(lanes({ b }));
        (new KestrinSUEdge(g, entry, na, nullptr))->addLanes(lanes(a_in));
        (new KestrinSUEdge(g, entry, nb, nullptr))->addLanes(lanes(b_in));
        KestrinPreRAListScheduler list(space);
        list.prepare(g, 1);
        EXPECT_EQ(list.getPathLength(na), list.getPathLength(nb));
        list.run();
        ASSERT_EQ(list.order().size(), 4u);
        EXPECT_EQ(list.order()[0], exit);
        EXPECT_EQ(list.order()[1]->getIndex(), r.first);
        EXPECT_EQ(list.order()[3], entry);
    }
}

TEST(backend_prera_graph, between_two_rises_a_ready_successor_wins)
{
    /* A reads two values from before the region (+1), B three values C
     * defines (+2); C waits for B alone, so B has a ready successor and is
     * taken first although it raises pressure more. */
    prera_fixture fx;
    ASSERT_TRUE(fx.mf);
    const Register a = fx.vreg(), b = fx.vreg();
    std::vector<Register> a_in{ fx.vreg(), fx.vreg() }, b_in{ fx.vreg(), fx.vreg(), fx.vreg() };
    KestrinLaneSpace space(*fx.mf);
    auto lanes = [&](ArrayRef<Register> regs) {
        SmallVector<unsigned, 8> out;
        for (Register reg : regs)
            out.push_back(space.lanesOf(reg).front());
        llvm::sort(out);
        return out;
    };
    KestrinRegionDAG g;
    auto *na = new KestrinSUNode(g, nullptr), *nb = new KestrinSUNode(g, nullptr);
    auto *nc = new KestrinSUNode(g, nullptr), *entry = new KestrinSUNode(g, nullptr);
    auto *exit = new KestrinSUNode(g, nullptr);
    (new KestrinSUEdge(g, na, exit, nullptr))->addLanes(lanes({ a }));
    (new KestrinSUEdge(g, nb, exit, nullptr))->addLanes(lanes({ b }));
    (new KestrinSUEdge(g, entry, na, nullptr))->addLanes(lanes(a_in));
    (new KestrinSUEdge(g, nc, nb, nullptr))->addLanes(lanes(b_in));
    new KestrinSUEdge(g, entry, nc, nullptr);
    KestrinPreRAListScheduler list(space);
    list.prepare(g, 1);
    EXPECT_EQ(list.pressureDelta(na), 1);
    EXPECT_EQ(list.pressureDelta(nb), 2);
    list.run();
    ASSERT_EQ(list.order().size(), 5u);
    EXPECT_EQ(list.order()[1], nb);
    EXPECT_EQ(list.order()[2], nc);
}

TEST(backend_prera_graph, alpha_tests_and_discards_stay_first_in_program_order)
{
    /* Two independent clusters; the later one (node 1) starts with the
     * instruction named in the row. Bottom-up the tie would take node 1
     * first (so last in program order); an alpha test or a discard is
     * taken last instead. */
    struct row {
        unsigned opcode;
        unsigned first;
    };
    for (const row r : { row{ Kestrin::ADD_ATEST_CO, 0 }, row{ Kestrin::ADD_DISCARD_f32, 0 },
                         row{ Kestrin::FMA_MOV_i32, 1 } }) {
        prera_fixture fx;
        ASSERT_TRUE(fx.mf);
        MachineInstr *plain = BuildMI(*fx.mf, DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32));
        MachineInstr *named = BuildMI(*fx.mf, DebugLoc(), fx.instrs().get(r.opcode));
        SUnit su0(plain, 0), su1(named, 1);
        KestrinRegionDAG g;
        auto *n0 = new KestrinSUNode(g, &su0), *n1 = new KestrinSUNode(g, &su1);
        auto *entry = new KestrinSUNode(g, nullptr), *exit = new KestrinSUNode(g, nullptr);
        for (KestrinSUNode *n : { n0, n1 }) {
            new KestrinSUEdge(g, entry, n, nullptr);
            new KestrinSUEdge(g, n, exit, nullptr);
        }
        std::unique_ptr<KestrinClusterDAG> d = kestrinBuildClusterDAG(g);
        KestrinLaneSpace space(*fx.mf);
        KestrinPreRAListScheduler clusters(space);
        clusters.prepare(*d, 1);
        clusters.run();
        ASSERT_EQ(clusters.order().size(), 4u);
        EXPECT_EQ(clusters.order()[1]->getIndex(), r.first) << fx.instrs().getName(r.opcode).str();
        fx.mf->deleteMachineInstr(plain);
        fx.mf->deleteMachineInstr(named);
    }
}

/* The developer dumps: the backward analysis's states per block ("Gens"
 * live in, "Kills" the lanes a block does not pass through), the
 * undefined lanes, then the forward analysis; physical lanes print as
 * their registers, virtual ones once per register with its lane count. */
TEST(backend_prera_dumps, the_liveness_dump_prints_both_analyses_per_block)
{
    prera_fixture fx;
    ASSERT_TRUE(fx.mf);
    MachineBasicBlock *next = fx.block();
    fx.bb->addSuccessor(next);
    fx.bb->addLiveIn(Kestrin::R1);
    const Register narrow = fx.copy(Kestrin::R1);
    const Register wide = fx.mov(2, nullptr, true);
    const Register never_written = fx.vreg();
    const Register sum = fx.add({ wide, Kestrin::subreg_1 }, { never_written, 0 }, next);
    fx.output(Kestrin::R2, fx.add({ narrow, 0 }, { sum, 0 }, next), next);
    fx.ret(next);
    KestrinLaneLiveness live(*fx.mf);
    std::string text;
    raw_string_ostream os(text);
    live.dump(os);
    /* %2 is read and never written: undefined, and live nowhere. */
    const std::string backward = "LiveInsEngine Data Flow Analysis:\n"
                                 "BB#0:\n  Gens :  R1\n  Kills:  %vreg0(1) %vreg1(2)\n"
                                 "BB#1:\n  Gens :  %vreg0(1) %vreg1(2)\n  Kills:  R2 %vreg3(1) %vreg4(1)\n"
                                 "Undefs:  %vreg2(1)\n"
                                 "Data Flow Analysis:\n";
    ASSERT_EQ(os.str().substr(0, backward.size()), backward);
    /* The forward states: one "Gens: " line per block, R1 (live into the
     * entry, dead after its copy) absent from the entry's and present in
     * the next block's. */
    std::vector<std::string> lines;
    for (size_t at = backward.size(), end; at < text.size(); at = end + 1)
        lines.push_back(text.substr(at, (end = text.find('\n', at)) - at));
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "BB#0:");
    EXPECT_EQ(lines[2], "BB#1:");
    for (unsigned b : { 0u, 1u }) {
        EXPECT_EQ(lines[2 * b + 1].rfind("Gens: ", 0), 0u) << lines[2 * b + 1];
        EXPECT_EQ(lines[2 * b + 1].find(" R1 ") != std::string::npos, b == 1) << lines[2 * b + 1];
    }
}
