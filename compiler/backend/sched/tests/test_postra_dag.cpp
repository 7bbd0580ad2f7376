/* The post-RA scheduler's dependency graph and regions on MIR blocks:
 * which instructions the graph orders, how boundaries cut a block into
 * regions, the links of forced pairs, and on seeded random blocks that
 * every register dependency of the original order is a path of the
 * graph. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/backend/sched/tests/postra_test_util.h"
#include "compiler/backend/sched/zuno_backend_postra.h"
#include "compiler/backend/sched/zuno_backend_postra_dag.h"
#include "compiler/backend/target/tests/backend_mir_fixture.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

using namespace llvm;

namespace {

std::vector<MachineInstr *> instrs(MachineBasicBlock &MBB)
{
    std::vector<MachineInstr *> out;
    for (MachineInstr &mi : MBB)
        out.push_back(&mi);
    return out;
}

/* Starts the graph's block, builds its only region and gives the nodes
 * of its `Count` instructions in order. */
void build_only_region(KestrinScheduleDAG &DAG, MachineBasicBlock &MBB, size_t Count, std::vector<SUnit *> &Nodes,
                       const KestrinPreScan &Scan = KestrinPreScan())
{
    const std::vector<MachineInstr *> mi = instrs(MBB);
    ASSERT_EQ(mi.size(), Count);
    DAG.startBlock(&MBB);
    const std::vector<KestrinScheduleRegion> regions = kestrinScheduleRegions(MBB);
    ASSERT_EQ(regions.size(), 1u);
    ASSERT_TRUE(DAG.buildRegion(regions[0], Scan));
    Nodes.clear();
    for (MachineInstr *m : mi) {
        Nodes.push_back(DAG.nodeOf(m));
        ASSERT_TRUE(Nodes.back()) << "no node for instruction " << Nodes.size() - 1;
    }
}

/* As build_only_region, with instructions `First` and `Second` a forced
 * pair. */
void build_region_with_pair(KestrinScheduleDAG &DAG, MachineBasicBlock &MBB, size_t Count, unsigned First,
                            unsigned Second, std::vector<SUnit *> &Nodes)
{
    const std::vector<MachineInstr *> mi = instrs(MBB);
    ASSERT_EQ(mi.size(), Count);
    KestrinPreScan scan;
    scan.ForcedTuplePairs.push_back({ mi[First], mi[Second] });
    build_only_region(DAG, MBB, Count, Nodes, scan);
}

/* "n:BOUNDARY" per region ("end" for the block's end). */
std::string region_shape(MachineBasicBlock &MBB, const TargetInstrInfo &TII)
{
    std::string out;
    for (const KestrinScheduleRegion &r : kestrinScheduleRegions(MBB)) {
        if (!out.empty())
            out += " ";
        out += std::to_string(r.NumInstrs) + ":" + (r.Boundary ? TII.getName(r.Boundary->getOpcode()).str() : "end");
        EXPECT_EQ(unsigned(std::distance(r.Begin, r.End)), r.NumInstrs);
    }
    return out;
}

/* Two instructions in this order depend when one writes a register unit
 * the other reads or writes. */
bool depends(const MachineInstr &A, const MachineInstr &B, const TargetRegisterInfo &TRI)
{
    for (const MachineOperand &a : A.operands())
        for (const MachineOperand &b : B.operands())
            if (a.isReg() && b.isReg() && a.getReg() && b.getReg() && (a.isDef() || b.isDef()) &&
                TRI.regsOverlap(a.getReg(), b.getReg()))
                return true;
    return false;
}

} // namespace

TEST(backend_postra_dag, boundaries_cut_blocks_into_regions)
{
    const std::string add = "    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n";
    const std::string barrier = "    ADD_BARRIER 0\n", eos = "    C_EOS\n", call = "    ADD_CALL_NOSTACK $r2, 0, 0\n";
    const struct {
        const char *name;
        std::string body;
        const char *regions;
    } cases[] = {
        { "empty block", "", "" },
        { "no boundary", add, "1:end" },
        { "a barrier between", add + add + barrier + add, "2:ADD_BARRIER 1:end" },
        { "boundaries first, adjacent and last", barrier + add + barrier + barrier + add + add + eos,
          "1:ADD_BARRIER 2:C_EOS" },
        { "only boundaries", barrier + eos, "" },
        { "a call at the block end cuts", add + call, "1:ADD_CALL_NOSTACK" },
        { "a call before the end stays last in its region", add + call + eos, "2:C_EOS" },
        { "a barrier before the end cuts", add + barrier + eos, "1:ADD_BARRIER" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kestrin_mir_fixture fx(postra_mir_of("  bb.0:\n    liveins: $r2, $r3\n" + c.body).c_str());
        MachineFunction &mf = fx.mf("f");
        EXPECT_EQ(region_shape(*mf.begin(), fx.instrs()), c.regions);
    }
}

TEST(backend_postra_dag, graph_orders_dependent_instructions)
{
    kestrin_mir_fixture fx(postra_mir_of("  bb.0:\n    successors: %bb.1\n    liveins: $r2, $r3, $r5\n"
                                         "    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n" /* 0 */
                                         "    $r4 = ADD_IADD_i32 $r1, 0, $r3, 0, 0\n" /* 1: reads 0 */
                                         "    $r2 = FMA_MOV_i32 $r5, 0, 0\n"          /* 2: overwrites what 0 reads */
                                         "    $r4 = FMA_MOV_i32 $r5, 0, 0\n"          /* 3: overwrites 1's result */
                                         "    $r6 = ADD_MOV_i32 $r5, 0, 0\n"          /* 4: independent */
                                         "    ADD_JUMP %bb.1, 0, 0\n"                 /* 5: stays last */
                                         "  bb.1:\n    C_EOS\n")
                                      .c_str());
    MachineFunction &mf = fx.mf("f");
    KestrinScheduleDAG dag(mf, nullptr);
    std::vector<SUnit *> su;
    ASSERT_NO_FATAL_FAILURE(build_only_region(dag, *mf.begin(), 6, su));
    struct Edge {
        unsigned from, to;
        SDep::Kind kind;
    };
    const Edge edges[] = { { 0, 1, SDep::Data }, { 0, 2, SDep::Anti }, { 1, 3, SDep::Output } };
    for (const Edge &e : edges) {
        bool found = false;
        for (const SDep &d : su[e.to]->Preds)
            found |= d.getSUnit() == su[e.from] && d.getKind() == e.kind;
        EXPECT_TRUE(found) << "edge " << e.from << " -> " << e.to;
    }
    const std::pair<unsigned, unsigned> free[] = { { 0, 4 }, { 1, 2 }, { 2, 3 }, { 1, 4 }, { 3, 4 } };
    for (const auto &p : free) {
        EXPECT_FALSE(dag.reaches(*su[p.first], *su[p.second])) << p.first << " -> " << p.second;
        EXPECT_FALSE(dag.reaches(*su[p.second], *su[p.first])) << p.second << " -> " << p.first;
    }
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_TRUE(dag.reaches(*su[i], *su[5])) << "the jump stays after " << i;
    dag.finishBlock();
}

/* The halves of an expanded pair are partners; a pair the scan records
 * across a boundary is an internal error, not a crash. */
TEST(backend_postra_dag, links_of_pairs_and_pairs_across_a_boundary)
{
    kestrin_mir_fixture fx(postra_mir_of("  bb.0:\n    liveins: $r2, $r3\n"
                                         "    $r1 = FMA_and_ADD_SEG_ADD_i32 $r2, 0, $r3, 0, 0\n"
                                         "    $r4 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n    ADD_BARRIER 0\n"
                                         "    $r5 = ADD_IADD_i32 $r2, 0, $r3, 0, 0\n")
                                      .c_str());
    MachineFunction &mf = fx.mf("f");
    MachineBasicBlock &mbb = *mf.begin();
    const KestrinInstrInfo &tii = *static_cast<const KestrinInstrInfo *>(mf.getSubtarget().getInstrInfo());
    KestrinPreScan scan;
    kestrinPreScanBlock(mbb, tii, scan);
    ASSERT_EQ(scan.ForcedTuplePairs.size(), 1u);
    const std::vector<KestrinScheduleRegion> regions = kestrinScheduleRegions(mbb);
    ASSERT_EQ(regions.size(), 2u);
    KestrinScheduleDAG dag(mf, nullptr);
    dag.startBlock(&mbb);
    ASSERT_TRUE(dag.buildRegion(regions[0], scan));
    SUnit *a = dag.nodeOf(scan.ForcedTuplePairs[0].first), *b = dag.nodeOf(scan.ForcedTuplePairs[0].second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(dag.links(*a).Partner, int(b->NodeNum));
    EXPECT_EQ(dag.links(*b).Partner, int(a->NodeNum));
    EXPECT_TRUE(fx.errors.empty());

    KestrinPreScan across;
    across.ForcedTuplePairs.push_back({ &*std::prev(regions[0].End), &*regions[1].Begin });
    EXPECT_FALSE(dag.buildRegion(regions[1], across));
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("crosses a region boundary"), std::string::npos) << fx.errors[0];
    dag.finishBlock();
}

/* A forced pair is tied by edges: the second half after the first (no
 * second edge where it already reads the first), the first waiting for
 * the second's other predecessors, except one that depends on the first
 * (the copy would close a cycle). */
TEST(backend_postra_dag, pair_edges_make_the_first_half_wait_for_both)
{
    struct Case {
        const char *name;
        const char *body; /* A, P, B: the pair is (A, B) */
        unsigned edgesAB;  /* edges from A into B */
        bool copied;       /* P becomes a predecessor of A */
    };
    const Case cases[] = {
        { "the second half reads the first and a third instruction",
          "    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n    $r5 = FMA_IADD_i32 $r3, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r1, 0, $r5, 0, 0\n",
          1, true },
        { "the halves share no register",
          "    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n    $r5 = FMA_IADD_i32 $r3, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r5, 0, $r2, 0, 0\n",
          1, true },
        { "the second half's predecessor reads the first",
          "    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n    $r5 = FMA_IADD_i32 $r1, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r5, 0, $r2, 0, 0\n",
          1, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestrin_mir_fixture fx(postra_mir_of(std::string("  bb.0:\n    liveins: $r2, $r3\n") + c.body).c_str());
        MachineFunction &mf = fx.mf("f");
        KestrinScheduleDAG dag(mf, nullptr);
        std::vector<SUnit *> su;
        ASSERT_NO_FATAL_FAILURE(build_region_with_pair(dag, *mf.begin(), 3, 0, 2, su));
        SUnit *a = su[0], *p = su[1], *b = su[2];
        EXPECT_EQ(unsigned(std::count_if(b->Preds.begin(), b->Preds.end(),
                                         [&](const SDep &D) { return D.getSUnit() == a; })),
                  c.edgesAB);
        EXPECT_EQ(a->isPred(p), c.copied);
        EXPECT_FALSE(dag.reaches(*b, *a));
        EXPECT_FALSE(dag.reaches(*p, *a) && dag.reaches(*a, *p));
        /* Ready: the first half alone, or nothing until its predecessor is
         * placed. */
        EXPECT_EQ(a->NumPredsLeft, c.copied ? 1u : 0u);
        EXPECT_GE(b->NumPredsLeft, 1u);
        EXPECT_TRUE(fx.errors.empty());
        dag.finishBlock();
    }
}

/* Edge latencies in positions: a unit's successors on the same unit a
 * tuple on, on the other unit the next position, a partner the next
 * position, the region's end none. */
TEST(backend_postra_dag, edge_latencies_count_positions_between_units)
{
    kestrin_mir_fixture fx(postra_mir_of("  bb.0:\n    successors: %bb.1\n    liveins: $r2, $r3\n"
                                         "    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n" /* A */
                                         "    $r4 = FMA_IADD_i32 $r1, 0, $r3, 0, 0\n" /* B: FMA reads A */
                                         "    $r5 = ADD_IADD_i32 $r4, 0, $r3, 0, 0\n" /* C: ADD reads B */
                                         "    $r6 = ADD_IADD_i32 $r5, 0, $r3, 0, 0\n" /* D: ADD reads C */
                                         "    $r7 = FMA_IADD_i32 $r5, 0, $r3, 0, 0\n" /* E: FMA reads C */
                                         "    $r8 = FMA_IADD_i32 $r2, 0, $r2, 0, 0\n" /* X: pair with Y */
                                         "    $r9 = ADD_IADD_i32 $r8, 0, $r3, 0, 0\n" /* Y */
                                         "  bb.1:\n    liveins: $r7\n    C_EOS\n")
                                      .c_str());
    MachineFunction &mf = fx.mf("f");
    KestrinScheduleDAG dag(mf, nullptr);
    std::vector<SUnit *> su;
    ASSERT_NO_FATAL_FAILURE(build_region_with_pair(dag, *mf.begin(), 7, 5, 6, su));
    auto latency = [&](unsigned From, unsigned To) {
        const SUnit *from = su[From], *to = To < su.size() ? su[To] : &dag.ExitSU;
        int out = -1, in = -2;
        const bool any = to == &dag.ExitSU;
        for (const SDep &d : from->Succs)
            if (d.getSUnit() == to && (any || d.getKind() == SDep::Data))
                out = int(d.getLatency());
        for (const SDep &d : to->Preds)
            if (d.getSUnit() == from && (any || d.getKind() == SDep::Data))
                in = int(d.getLatency());
        EXPECT_EQ(out, in) << From << " -> " << To << ": both ends of an edge agree";
        return out;
    };
    struct Row {
        unsigned from, to;
        int latency;
    };
    const Row rows[] = {
        { 0, 1, 2 }, /* FMA to FMA */
        { 2, 3, 2 }, /* ADD to ADD */
        { 2, 4, 1 }, /* ADD to FMA */
        { 5, 6, 1 }, /* partner */
        { 4, 7, 0 }, /* live out: the region's end */
    };
    for (const Row &r : rows)
        EXPECT_EQ(latency(r.from, r.to), r.latency) << r.from << " -> " << r.to;
    /* FMA to ADD: the next position, unless the ADD instruction cannot
     * take the result through its tuple's temporary. */
    const int fmaToAdd = latency(1, 2);
    EXPECT_TRUE(fmaToAdd == 1 || fmaToAdd == 2) << fmaToAdd;
    EXPECT_TRUE(fx.errors.empty());
    dag.finishBlock();
}

/* The ready list's counts: what a ready node alone holds back, in total
 * and by class (the exit node only in total), the counts a node gets anew
 * when a placement leaves it the last predecessor of a successor, and
 * the order `remove` leaves. */
TEST(backend_postra_dag, ready_list_counts_what_each_node_alone_holds_back)
{
    kestrin_mir_fixture fx(postra_mir_of("  bb.0:\n    successors: %bb.1\n    liveins: $r2, $r3, $r5\n"
                                         "    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n" /* A */
                                         "    $r4 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n" /* B */
                                         "    $r6 = ADD_IADD_i32 $r1, 0, $r4, 0, 0\n" /* C: reads A and B */
                                         "    $r9 = ADD_MOV_i32 $r1, 0, 0\n"          /* G: reads A */
                                         "    $r7 = FMA_MOV_i32 $r5, 0, 0\n"          /* D: live out */
                                         "    $r8 = ADD_MOV_i32 $r5, 0, 0\n"          /* E */
                                         "  bb.1:\n    liveins: $r7\n    C_EOS\n")
                                      .c_str());
    MachineFunction &mf = fx.mf("f");
    KestrinScheduleDAG dag(mf, nullptr);
    std::vector<SUnit *> su;
    ASSERT_NO_FATAL_FAILURE(build_only_region(dag, *mf.begin(), 6, su));
    SUnit *a = su[0], *b = su[1], *c = su[2], *g = su[3], *d = su[4], *e = su[5];
    KestrinPostRAPriorityQueue &q = dag.queue();
    q.initNodes(dag.SUnits);
    EXPECT_EQ(q.RemainingPerClass[P_FMA], 3u);
    EXPECT_EQ(q.RemainingPerClass[P_ADD], 3u);
    /* A's two ADD successors take tuples of their own. */
    unsigned latC = 0, latG = 0;
    for (const SDep &dep : a->Succs) {
        if (dep.getSUnit() == c)
            latC = dep.getLatency();
        if (dep.getSUnit() == g)
            latG = dep.getLatency();
    }
    EXPECT_GT(latC, 0u);
    EXPECT_EQ(q.CriticalPath[a->NodeNum], std::max({ latC, latG, std::min(latC, latG) + 2 }));
    EXPECT_EQ(q.CriticalPath[c->NodeNum], 0u);

    for (SUnit *su : { a, b, d, e })
        q.push(su);
    const std::vector<SUnit *> pushed{ a, b, d, e };
    EXPECT_EQ(q.Ready, pushed);
    struct Counts {
        const char *name;
        SUnit *node;
        unsigned total, add;
    };
    const Counts before[] = {
        { "A holds back G alone", a, 1, 1 },
        { "B's only successor waits for A too", b, 0, 0 },
        { "D holds back the exit node, of no class", d, 1, 0 },
        { "E holds back nothing", e, 0, 0 },
    };
    for (const Counts &k : before) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(q.SoleBlockCount[k.node->NodeNum], k.total);
        EXPECT_EQ(q.SoleBlockPerClass[k.node->NodeNum][P_ADD], k.add);
        unsigned classes = 0;
        for (uint32_t n : q.SoleBlockPerClass[k.node->NodeNum])
            classes += n;
        EXPECT_EQ(classes, k.add);
        EXPECT_TRUE(k.node->isAvailable);
    }

    /* Placing A: the last entry takes A's place, and B, now C's last
     * unscheduled predecessor, goes to the end with C counted. */
    q.remove(a);
    a->isScheduled = true;
    q.scheduledNode(a);
    EXPECT_FALSE(a->isAvailable);
    const std::vector<SUnit *> afterA{ e, d, b };
    EXPECT_EQ(q.Ready, afterA);
    EXPECT_EQ(q.SoleBlockCount[b->NodeNum], 1u);
    EXPECT_EQ(q.SoleBlockPerClass[b->NodeNum][P_ADD], 1u);
    EXPECT_EQ(q.RemainingPerClass[P_FMA], 2u);

    q.remove(b); /* the last: the others keep their order */
    const std::vector<SUnit *> afterLast{ e, d };
    EXPECT_EQ(q.Ready, afterLast);
    q.remove(e); /* the first: the last moves to the front */
    const std::vector<SUnit *> afterFirst{ d };
    EXPECT_EQ(q.Ready, afterFirst);
    q.releaseState();
    EXPECT_EQ(q.SUnits, nullptr);
    dag.finishBlock();
}

TEST(backend_postra_dag, random_blocks_order_every_register_dependency)
{
    const uint64_t seed = postra_test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto below = [&](unsigned n) { return unsigned(rng() % n); };
    for (unsigned round = 0; round < 40; ++round) {
        std::string body = "  bb.0:\n    liveins: $r0, $r1, $r2, $r3, $r4, $r5, $r6, $r7, $d4, $d5, $d6, $d7\n";
        auto r = [&] { return "$r" + std::to_string(below(8)); };
        auto d = [&] { return "$d" + std::to_string(4 + below(4)); };
        const unsigned n = 2 + below(14);
        for (unsigned i = 0; i < n; ++i) {
            switch (below(4)) {
            case 0:
                body += "    " + r() + " = FMA_IADD_i32 " + r() + ", 0, " + r() + ", 0, 0\n";
                break;
            case 1:
                body += "    " + r() + " = ADD_IADD_i32 " + r() + ", 0, " + r() + ", 0, 0\n";
                break;
            case 2:
                body += "    " + r() + " = ADD_MOV_i32 " + r() + ", 0, 0\n";
                break;
            default:
                body += "    " + d() + " = FMA_IADD_i64 " + d() + ", 0, " + d() + ", 0, 0\n";
                break;
            }
        }
        SCOPED_TRACE(body);
        kestrin_mir_fixture fx(postra_mir_of(body).c_str());
        MachineFunction &mf = fx.mf("f");
        MachineBasicBlock &mbb = *mf.begin();
        const TargetRegisterInfo &tri = *mf.getSubtarget().getRegisterInfo();
        const std::vector<MachineInstr *> mi = instrs(mbb);
        KestrinScheduleDAG dag(mf, nullptr);
        dag.startBlock(&mbb);
        const std::vector<KestrinScheduleRegion> regions = kestrinScheduleRegions(mbb);
        ASSERT_EQ(regions.size(), 1u);
        ASSERT_TRUE(dag.buildRegion(regions[0], KestrinPreScan()));
        for (size_t i = 0; i < mi.size(); ++i)
            for (size_t j = i + 1; j < mi.size(); ++j) {
                SUnit *a = dag.nodeOf(mi[i]), *b = dag.nodeOf(mi[j]);
                ASSERT_TRUE(a && b);
                if (depends(*mi[i], *mi[j], tri)) {
                    EXPECT_TRUE(dag.reaches(*a, *b)) << "instruction " << j << " may pass " << i;
                }
                EXPECT_FALSE(dag.reaches(*b, *a)) << "an edge against the order: " << j << " -> " << i;
            }
        dag.finishBlock();
        if (HasFailure())
            return;
    }
}

/* The option's texts select the breakers. The target lets no instruction
 * have its registers renamed after allocation (every opcode has extra
 * allocation requirements on its sources and results), so both breakers
 * run over the regions and boundaries of a block and leave every register
 * as it was. Where that changes, the halves of an expanded pair need a
 * guard first: in order, the second reads what the first writes, in their
 * tuple it reads the old value, and a renaming would follow the order. */
TEST(backend_postra_dag, anti_dependency_modes_run_and_rename_nothing)
{
    const std::pair<const char *, KestrinAntiDepMode> modes[] = {
        { "critical", KestrinAntiDepMode::Critical }, { "all", KestrinAntiDepMode::All },
        { "none", KestrinAntiDepMode::None },         { "All", KestrinAntiDepMode::None },
        { "", KestrinAntiDepMode::None },
    };
    for (const auto &m : modes)
        EXPECT_EQ(kestrinAntiDepMode(m.first), m.second) << '"' << m.first << '"';

    const char *body = "  bb.0:\n    liveins: $r2, $r3\n"
                       "    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
                       "    $r4 = ADD_IADD_i32 $r1, 0, $r3, 0, 0\n"
                       "    $r1 = FMA_IADD_i32 $r3, 0, $r3, 0, 0\n" /* overwrites what the ADD reads */
                       "    $r5 = FMA_IADD_i32 $r1, 0, $r4, 0, 0\n"
                       "    ADD_BARRIER 0\n"
                       "    $r2 = FMA_IADD_i32 $r5, 0, $r5, 0, 0\n"
                       "    $r6 = FMA_IADD_i32 $r2, 0, $r1, 0, 0\n";
    for (const KestrinAntiDepMode mode : { KestrinAntiDepMode::Critical, KestrinAntiDepMode::All }) {
        SCOPED_TRACE(mode == KestrinAntiDepMode::All ? "all" : "critical");
        kestrin_mir_fixture fx(postra_mir_of(body).c_str());
        MachineFunction &mf = fx.mf("f");
        MachineBasicBlock &mbb = *mf.begin();
        auto listing = [&] {
            std::string out;
            raw_string_ostream os(out);
            for (const MachineInstr &mi : mbb)
                mi.print(os);
            return os.str();
        };
        const std::string before = listing();
        RegisterClassInfo classes;
        classes.runOnMachineFunction(mf);
        EXPECT_FALSE(kestrinCreateAntiDepBreaker(KestrinAntiDepMode::None, mf, classes));
        std::unique_ptr<AntiDepBreaker> breaker = kestrinCreateAntiDepBreaker(mode, mf, classes);
        ASSERT_TRUE(breaker);
        EXPECT_EQ(kestrinBreakBlockAntiDependencies(mbb, *breaker, nullptr), 0u);
        EXPECT_EQ(listing(), before);
        EXPECT_TRUE(fx.errors.empty());
    }
}
