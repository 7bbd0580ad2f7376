/* The walk of the selector's whole-DAG rewrites: the order each reached
 * node is visited in, once each, from the root only; nodes a visit
 * deletes are skipped; the dead-node sweep only after a change. */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "compiler/backend/isel/tests/isel_test_util.h"
#include "compiler/backend/isel/zuno_backend_dag_walk.h"

using namespace llvm;

namespace {

/* A walk that records each visited node and runs `on_visit` on it. */
struct recording_walk final : KestrinDAGTransform {
    std::vector<SDNode *> order;
    std::function<bool(SDNode *)> on_visit;
    bool finished = false;
    recording_walk(SelectionDAG &dag, bool pre_order) : KestrinDAGTransform(&dag, pre_order) {}
    bool visitNode(SDNode *n) override
    {
        order.push_back(n);
        const bool did = on_visit && on_visit(n);
        changed = changed || did;
        return did;
    }
    void finish() override { finished = true; }
};

/* A DAG of two i32 values a and b whose root stores `top` (built by the
 * test from a and b) at an opaque address. */
struct walk_dag : kestrin_dag_fixture {
    SDValue a, b, store;
    walk_dag()
    {
        if (!dag)
            return;
        a = value(MVT::i32);
        b = value(MVT::i32);
    }
    void store_root(SDValue top)
    {
        store = dag->getStore(dag->getEntryNode(), dl, top, value(MVT::i64), MachinePointerInfo(1), Align(4));
        dag->setRoot(store);
    }
};

/* Each test in both orders: the parameter says pre-order. */
class kestrin_dag_walk : public testing::TestWithParam<bool> {
protected:
    walk_dag fx;
    const bool pre = GetParam();
    const SDValue a = fx.a, b = fx.b;
};

size_t position(const std::vector<SDNode *> &order, const SDNode *n)
{
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == n)
            return i;
    return order.size();
}

} // namespace

/* root = xor(mul(a, b), mul(a, b) + b), and the same with the xor's
 * operands swapped (the shared product then reached first as the later
 * operand, and again under the sum walked before it): the product and a,
 * b are reached along two paths and visited once; post-order puts every
 * node after its operands, pre-order after the user that reached it
 * first, operand 0 first; a node no path from the root reaches is not
 * visited; finish runs after. */
TEST_P(kestrin_dag_walk, each_reached_node_once_in_its_order)
{
    ASSERT_TRUE(fx.dag);
    SelectionDAG &dag = *fx.dag;
    SDValue mul = fx.node(ISD::MUL, MVT::i32, { a, b });
    SDValue sum = fx.node(ISD::ADD, MVT::i32, { mul, b });
    SDValue unreached = fx.node(ISD::SUB, MVT::i32, { a, b });
    HandleSDNode keep(unreached); /* alive, yet off every path */
    for (const bool swapped : { false, true }) {
        SCOPED_TRACE(swapped ? "xor(sum, mul)" : "xor(mul, sum)");
        fx.store_root(swapped ? fx.node(ISD::XOR, MVT::i32, { sum, mul }) : fx.node(ISD::XOR, MVT::i32, { mul, sum }));
        const SDValue store = fx.store;
        recording_walk walk(dag, pre);
        walk.run();
        EXPECT_TRUE(walk.finished);
        std::vector<SDNode *> seen = walk.order;
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a node visited twice";
        EXPECT_EQ(position(walk.order, unreached.getNode()), walk.order.size());
        for (SDNode *n : walk.order) {
            const size_t here = position(walk.order, n);
            for (const SDValue &op : n->op_values()) {
                const size_t there = position(walk.order, op.getNode());
                ASSERT_LT(there, walk.order.size()) << "an operand not visited";
                if (!pre) {
                    EXPECT_GT(here, there);
                }
            }
            /* Pre-order: after the user that reached it first. */
            if (pre && n != store.getNode()) {
                bool after_a_user = false;
                for (const SDNode *u : n->uses())
                    after_a_user = after_a_user || position(walk.order, u) < here;
                EXPECT_TRUE(after_a_user);
            }
        }
        if (pre) {
            EXPECT_EQ(walk.order.front(), store.getNode());
            /* Operand 0 first: the chain (the entry node) right after. */
            EXPECT_EQ(walk.order[1], dag.getEntryNode().getNode());
        } else {
            EXPECT_EQ(walk.order.back(), store.getNode());
        }
    }
}

/* A visit that replaces and deletes a node still waiting on the stack:
 * that node is never visited, in either order, and nothing reads it
 * (the sanitizer build would see it). A visit that changes nothing
 * leaves dead nodes where they are; one that changes sweeps them. */
TEST_P(kestrin_dag_walk, deleted_nodes_are_skipped_and_dead_ones_swept_after_a_change)
{
    ASSERT_TRUE(fx.dag);
    SelectionDAG &dag = *fx.dag;
    /* top = or(and(a, b), shl(a, b)): in either order and(a, b) is
     * visited while shl(a, b) waits below it on the stack, and the
     * visit replaces and deletes it. */
    SDValue lhs = fx.node(ISD::AND, MVT::i32, { a, b });
    SDValue rhs = fx.node(ISD::SHL, MVT::i32, { a, b });
    fx.store_root(fx.node(ISD::OR, MVT::i32, { lhs, rhs }));
    const SDValue store = fx.store;
    SDNode *const victim = rhs.getNode();
    SDNode *const trigger = lhs.getNode();
    recording_walk walk(dag, pre);
    walk.on_visit = [&](SDNode *n) {
        if (n != trigger)
            return false;
        SDValue other = dag.getNode(ISD::SRL, fx.dl, MVT::i32, b, a);
        dag.ReplaceAllUsesWith(victim, other.getNode());
        dag.RemoveDeadNode(victim);
        return true;
    };
    walk.run();
    EXPECT_EQ(position(walk.order, victim), walk.order.size()) << "a deleted node was visited";

    /* No change: a dead node stays. */
    SDValue dead = fx.node(ISD::MULHU, MVT::i32, { a, b });
    SDNode *const dead_node = dead.getNode();
    dead = SDValue();
    auto alive = [&]() {
        for (const SDNode &n : dag.allnodes())
            if (&n == dead_node)
                return true;
        return false;
    };
    recording_walk quiet(dag, pre);
    quiet.run();
    EXPECT_TRUE(alive());
    recording_walk busy(dag, pre);
    busy.on_visit = [&](SDNode *n) { return n == store.getNode(); };
    busy.run();
    EXPECT_FALSE(alive());
}

/* Many deletions of waiting nodes in one walk: root = xor of n terms
 * or(and(x_i, b), shl(x_i, b)); the visit of each and(x_i, b) replaces
 * its waiting sibling shl(x_i, b) by srl(b, x_i) and deletes it. In either
 * order no deleted node is visited, and the walk visits exactly the nodes
 * the root reaches afterwards other than the replacements (which no walk
 * reached), each once: the slots of each deleted node are cleared, and no
 * others. */
TEST_P(kestrin_dag_walk, many_deleted_waiting_nodes_leave_the_other_visits_as_they_were)
{
    ASSERT_TRUE(fx.dag);
    SelectionDAG &dag = *fx.dag;
    constexpr unsigned n = 1500;
    std::vector<SDNode *> triggers, victims;
    SDValue top;
    for (unsigned i = 0; i < n; ++i) {
        SDValue x = fx.value(MVT::i32);
        SDValue lhs = fx.node(ISD::AND, MVT::i32, { x, b });
        SDValue rhs = fx.node(ISD::SHL, MVT::i32, { x, b });
        triggers.push_back(lhs.getNode());
        victims.push_back(rhs.getNode());
        SDValue term = fx.node(ISD::OR, MVT::i32, { lhs, rhs });
        top = i ? fx.node(ISD::XOR, MVT::i32, { top, term }) : term;
    }
    fx.store_root(top);
    std::vector<SDNode *> replacements;
    size_t next = 0;
    recording_walk walk(dag, pre);
    walk.on_visit = [&](SDNode *node) {
        if (next >= n || node != triggers[next])
            return false;
        SDNode *victim = victims[next++];
        SDValue other = dag.getNode(ISD::SRL, fx.dl, MVT::i32, b, victim->getOperand(0));
        replacements.push_back(other.getNode());
        dag.ReplaceAllUsesWith(victim, other.getNode());
        dag.RemoveDeadNode(victim);
        return true;
    };
    walk.run();
    ASSERT_EQ(next, size_t(n)) << "the terms' products were not all visited in order";
    std::vector<SDNode *> seen = walk.order;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a node visited twice";
    /* The nodes the root reaches now, less the replacements. */
    std::set<SDNode *> reached;
    std::vector<SDNode *> work{ dag.getRoot().getNode() };
    std::sort(replacements.begin(), replacements.end());
    while (!work.empty()) {
        SDNode *node = work.back();
        work.pop_back();
        if (std::binary_search(replacements.begin(), replacements.end(), node) || !reached.insert(node).second)
            continue;
        for (const SDValue &op : node->op_values())
            work.push_back(op.getNode());
    }
    EXPECT_EQ(seen, std::vector<SDNode *>(reached.begin(), reached.end()));
    EXPECT_GT(seen.size(), size_t(5 * n));
    if (!pre) {
        EXPECT_EQ(walk.order.back(), fx.store.getNode());
    }
}

/* root = xor(mul(add(a, b), b), mul(sub(a, b), b)). In post-order the
 * first product is visited, then the visit of sub(a, b) replaces it by
 * add(a, b): the second product, waiting, becomes equal to the first and
 * LLVM merges it away. The walk visits the survivor again (it has new
 * users, and a rewrite may have passed it by as it was), after that
 * visit and before the xor; the merged node is not visited. */
TEST_P(kestrin_dag_walk, a_waiting_node_merged_away_is_followed_to_the_survivor)
{
    ASSERT_TRUE(fx.dag);
    if (pre)
        GTEST_SKIP() << "pre-order visits the product before the node under it";
    SelectionDAG &dag = *fx.dag;
    SDValue sum = fx.node(ISD::ADD, MVT::i32, { a, b });
    SDValue diff = fx.node(ISD::SUB, MVT::i32, { a, b });
    SDValue first = fx.node(ISD::MUL, MVT::i32, { sum, b });
    SDValue second = fx.node(ISD::MUL, MVT::i32, { diff, b });
    SDValue top = fx.node(ISD::XOR, MVT::i32, { first, second });
    fx.store_root(top);
    SDNode *const survivor = first.getNode(), *const merged = second.getNode(), *const trigger = diff.getNode();
    recording_walk walk(dag, pre);
    walk.on_visit = [&](SDNode *n) {
        if (n != trigger)
            return false;
        dag.ReplaceAllUsesWith(diff, sum);
        return true;
    };
    walk.run();
    const size_t at_trigger = position(walk.order, trigger);
    ASSERT_LT(at_trigger, walk.order.size());
    EXPECT_EQ(std::count(walk.order.begin(), walk.order.end(), survivor), 2);
    const auto last_survivor = std::find(walk.order.rbegin(), walk.order.rend(), survivor);
    const size_t at_last = size_t(walk.order.rend() - last_survivor) - 1;
    EXPECT_GT(at_last, at_trigger);
    EXPECT_EQ(std::count(walk.order.begin() + std::ptrdiff_t(at_trigger), walk.order.end(), merged), 0);
    EXPECT_EQ(walk.order.back(), fx.store.getNode());
}

INSTANTIATE_TEST_SUITE_P(orders, kestrin_dag_walk, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "pre" : "post"; });
