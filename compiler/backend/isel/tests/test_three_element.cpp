/* Three-element data before selection: the three-element memory nodes
 * become the plain nodes of their families with three-element operands
 * and results, and loads and stores of three 16-bit elements become two
 * accesses that cover the same bytes. */
#include <gtest/gtest.h>

#include "compiler/backend/isel/tests/isel_test_util.h"
#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

/* The memory node `opc` over (chain, operands), with a result of `vt`
 * before its chain unless `vt` is MVT::Other. */
SDValue memory_node(kestrin_dag_fixture &fx, unsigned opc, EVT vt, ArrayRef<SDValue> operands)
{
    SmallVector<SDValue, 4> ops = { fx.dag->getEntryNode() };
    ops.append(operands.begin(), operands.end());
    SDVTList vts = vt == MVT::Other ? fx.dag->getVTList(MVT::Other) : fx.dag->getVTList(vt, MVT::Other);
    MachineMemOperand *mmo = fx.mf->getMachineMemOperand(
        MachinePointerInfo(), vt == MVT::Other ? MachineMemOperand::MOStore : MachineMemOperand::MOLoad, 1, Align(1));
    return fx.dag->getMemIntrinsicNode(opc, fx.dl, vts, ops, MVT::i8, mmo);
}

/* The node that uses `v` last (what the DAG made of it). */
const SDNode *the_user(SDValue v)
{
    return v.getNode()->use_empty() ? nullptr : *v.getNode()->use_begin();
}

} // namespace

TEST(kestrin_three_element, element_types)
{
    LLVMContext ctx;
    struct type_case {
        MVT from;
        EVT to;
    } cases[] = { { MVT::v4i8, EVT::getVectorVT(ctx, MVT::i8, 3) },
                  { MVT::v4i16, MVT::v3i16 }, { MVT::v4i32, MVT::v3i32 },
                  { MVT::v4f16, MVT::v3f16 }, { MVT::v4f32, MVT::v3f32 }, { MVT::i64, MVT::v3i64 },
                  { MVT::v4f64, MVT::v3f64 }, { MVT::v2i1, MVT::v3f64 } };
    for (const type_case &c : cases)
        EXPECT_EQ(kestrinThreeElementVT(ctx, c.from), c.to) << EVT(c.from).getEVTString();
}

TEST(kestrin_three_element, memory_nodes_become_their_familys_node)
{
    kestrin_dag_fixture fx;
    ASSERT_TRUE(fx.dag);
    /* A converting store: the data kept, the four-word address as three
     * words; a converting load of three: the address as three words and
     * the result as three elements, read back into the four it had. */
    SDValue data = fx.value(MVT::v4f32), address = fx.value(MVT::v4i32);
    SDValue store = memory_node(fx, KestrinISD::ST_CVT_V3, MVT::Other, { data, address });
    SDValue load = memory_node(fx, KestrinISD::LD_CVT_V3V3, MVT::v4f32, { address });
    SDValue out = fx.dag->getNode(ISD::FADD, fx.dl, MVT::v4f32, load, load);
    SDValue root = fx.dag->getNode(ISD::TokenFactor, fx.dl, MVT::Other, store, load.getValue(1));
    SDValue keep = fx.dag->getCopyToReg(root, fx.dl, fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP128RegsRegClass), out);
    fx.dag->setRoot(keep);
    ASSERT_TRUE(kestrinLowerThreeElementNodes(*fx.dag));
    const SDNode *factor = keep.getOperand(0).getNode();
    ASSERT_EQ(factor->getOpcode(), ISD::TokenFactor);
    const SDNode *st = factor->getOperand(0).getNode(), *ld = factor->getOperand(1).getNode();
    ASSERT_EQ(st->getOpcode(), KestrinISD::ST_CVT);
    EXPECT_EQ(st->getOperand(1), data);
    EXPECT_EQ(st->getOperand(2).getValueType(), MVT::v3i32);
    ASSERT_EQ(ld->getOpcode(), KestrinISD::LD_CVT);
    EXPECT_EQ(ld->getValueType(0), MVT::v3f32);
    EXPECT_EQ(ld->getOperand(1).getValueType(), MVT::v3i32);
    /* The sum reads four elements built from the three loaded. */
    const SDNode *sum = keep.getOperand(2).getNode();
    ASSERT_EQ(sum->getOpcode(), ISD::FADD);
    EXPECT_EQ(sum->getOperand(0).getValueType(), MVT::v4f32);
    EXPECT_EQ(sum->getOperand(0).getOpcode(), KestrinISD::INSERT_REGISTER);
    EXPECT_FALSE(kestrinLowerThreeElementNodes(*fx.dag)) << "nothing left to do";
}

TEST(kestrin_three_element, narrow_three_element_accesses_split)
{
    struct split_case {
        MVT vt;
        MVT first, last;  /* the memory types of the two accesses */
        unsigned offset;  /* of the last */
    } cases[] = { { MVT::v3i16, MVT::i32, MVT::i16, 4 }, { MVT::v3f16, MVT::i32, MVT::i16, 4 } };
    for (const split_case &c : cases) {
        SCOPED_TRACE(EVT(c.vt).getEVTString());
        kestrin_dag_fixture fx;
        ASSERT_TRUE(fx.dag);
        SDValue ptr = fx.value(MVT::i64), dst = fx.value(MVT::i64);
        SDValue load = fx.dag->getLoad(c.vt, fx.dl, fx.dag->getEntryNode(), ptr, MachinePointerInfo(), Align(8));
        SDValue store = fx.dag->getStore(load.getValue(1), fx.dl, load, dst, MachinePointerInfo(), Align(8));
        fx.dag->setRoot(store);
        ASSERT_TRUE(kestrinLowerThreeElementNodes(*fx.dag));
        std::vector<const MemSDNode *> loads, stores;
        for (const SDNode &n : fx.dag->allnodes()) {
            if (const auto *l = dyn_cast<LoadSDNode>(&n))
                loads.push_back(l);
            if (const auto *s = dyn_cast<StoreSDNode>(&n))
                stores.push_back(s);
        }
        ASSERT_EQ(loads.size(), 2u);
        ASSERT_EQ(stores.size(), 2u);
        for (const std::vector<const MemSDNode *> *list : { &loads, &stores }) {
            const MemSDNode *a = (*list)[0], *b = (*list)[1];
            if (a->getMemoryVT() != c.first)
                std::swap(a, b);
            EXPECT_EQ(a->getMemoryVT(), EVT(c.first));
            EXPECT_EQ(b->getMemoryVT(), EVT(c.last));
            EXPECT_EQ(b->getAlign().value(), uint64_t(c.offset));
            /* The last at the first's address plus the first's bytes. */
            const SDValue base = a->getBasePtr(), high = b->getBasePtr();
            ASSERT_EQ(high.getOpcode(), ISD::ADD);
            EXPECT_EQ(high.getOperand(0), base);
            EXPECT_EQ(cast<ConstantSDNode>(high.getOperand(1))->getZExtValue(), uint64_t(c.offset));
        }
        /* Both stores hang off the loads' joined chain and end at the root. */
        ASSERT_EQ(fx.dag->getRoot().getOpcode(), ISD::TokenFactor);
        EXPECT_EQ(the_user(SDValue(const_cast<MemSDNode *>(stores[0]), 0)), fx.dag->getRoot().getNode());
    }
}

TEST(kestrin_three_element, private_intrinsics_become_their_public_ones)
{
    using namespace KestrinIntrinsic;
    kestrin_dag_fixture fx;
    ASSERT_TRUE(fx.dag);
    /* The image address of a write: four words become the public
     * intrinsic's three, read back as the four its users had. */
    SDValue ops[] = { fx.value(MVT::v2i16), fx.value(MVT::v2i16), fx.value(MVT::i32), fx.value(MVT::i32) };
    SDValue address = fx.node(kestrinGpuIntrinsicNodeOf(kestrin_private_lea_attr_tex_f32V3), MVT::v4i32, ops);
    /* Without a public pair, a private intrinsic stays. */
    SDValue combine = fx.node(kestrinGpuIntrinsicNodeOf(kestrin_private_addV3combine), MVT::i64,
                              { fx.value(MVT::i64), fx.dag->getConstant(4, fx.dl, MVT::i64) });
    SDValue keep = fx.dag->getCopyToReg(fx.dag->getEntryNode(), fx.dl,
                                        fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP128RegsRegClass), address);
    SDValue keep2 = fx.dag->getCopyToReg(keep, fx.dl,
                                         fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GP64RegsRegClass), combine);
    fx.dag->setRoot(keep2);
    ASSERT_TRUE(kestrinLowerThreeElementNodes(*fx.dag));
    SDValue copied = keep.getOperand(2);
    EXPECT_EQ(copied.getValueType(), MVT::v4i32);
    ASSERT_EQ(copied.getOpcode(), KestrinISD::INSERT_REGISTER);
    const SDNode *lea = nullptr;
    for (const SDNode &n : fx.dag->allnodes())
        if (n.getOpcode() == unsigned(kestrinGpuIntrinsicNodeOf(kestrin_lea_attr_tex_f32)))
            lea = &n;
    ASSERT_NE(lea, nullptr);
    EXPECT_EQ(lea->getValueType(0), MVT::v3i32);
    EXPECT_EQ(lea->getOperand(0), ops[0]);
    EXPECT_EQ(lea->getOperand(3), ops[3]);
    EXPECT_EQ(keep2.getOperand(2).getOpcode(), unsigned(kestrinGpuIntrinsicNodeOf(kestrin_private_addV3combine)));
}

/* The two words and the last word of a split three-word access, the last
 * at private.addV3combine(the address, 8), become one access; another
 * offset, another address space, another chain or a GPU that refuses the
 * access keep both. A last load that sign-extends its word gets it back
 * through a sign extension of the merged load's word 2; a last access
 * already taken by an earlier first access is not taken again. A 16-bit
 * pair and a half four bytes on stay two: no access moves six bytes. */
TEST(kestrin_three_element, split_three_word_accesses_merge)
{
    struct merge_case {
        const char *name;
        bool store;
        uint64_t offset;
        unsigned last_space;
        bool other_chain;
        bool merges;
        MVT first = MVT::v2f32, last = MVT::f32; /* the last: a 32-bit load sign-extended to i64 */
        bool second_first = false; /* a second two-word load at the address, after the first */
    };
    const merge_case cases[] = {
        { "loads", false, 8, 1, false, true },   { "stores", true, 8, 1, false, true },
        { "offset 4", false, 4, 1, false, false }, { "other space", true, 8, 3, false, false },
        { "other chain", false, 8, 1, true, false },
        { "sign-extending last", false, 8, 1, false, true, MVT::v2i32, MVT::i64 },
        { "taken last", false, 8, 1, false, true, MVT::v2f32, MVT::f32, true },
        { "16-bit pair and half", false, 4, 1, false, false, MVT::v2i16, MVT::i16 },
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        kestrin_dag_fixture fx;
        ASSERT_TRUE(fx.dag);
        SelectionDAG &dag = *fx.dag;
        SDValue ptr = fx.value(MVT::i64);
        SDValue last_ptr = fx.node(KestrinISD::GPU_INTRINSIC_private_addV3combine, MVT::i64,
                                   { ptr, dag.getConstant(c.offset, fx.dl, MVT::i64) });
        auto info = [&](unsigned space) { return MachinePointerInfo(space); };
        SDValue entry = dag.getEntryNode();
        SDValue other = c.other_chain ? fx.value(MVT::i32).getValue(1) : entry;
        SmallVector<SDValue, 4> roots;
        SDValue first_value, last_value;
        if (c.store) {
            first_value = fx.value(c.first), last_value = fx.value(c.last);
            roots.push_back(dag.getStore(entry, fx.dl, first_value, ptr, info(1), Align(4)));
            roots.push_back(dag.getStore(other, fx.dl, last_value, last_ptr, info(c.last_space), Align(4)));
        } else {
            SDValue first = dag.getLoad(c.first, fx.dl, entry, ptr, info(1), Align(4));
            SDValue last = c.last == MVT::i64
                               ? dag.getExtLoad(ISD::SEXTLOAD, fx.dl, MVT::i64, other, last_ptr, info(c.last_space),
                                                MVT::i32, Align(4))
                               : dag.getLoad(c.last, fx.dl, other, last_ptr, info(c.last_space), Align(4));
            SDValue dst = fx.value(MVT::i64);
            roots.push_back(dag.getStore(first.getValue(1), fx.dl, first, dst, info(1), Align(4)));
            roots.push_back(dag.getStore(last.getValue(1), fx.dl, last, dst, info(1), Align(4)));
            if (c.second_first) {
                /* On the same chain (an invariant read, so that the DAG
                 * keeps it apart): the last load could have been its
                 * partner too. */
                SDValue again =
                    dag.getLoad(c.first, fx.dl, entry, ptr, info(1), Align(4), MachineMemOperand::MOInvariant);
                roots.push_back(dag.getStore(again.getValue(1), fx.dl, again, dst, info(1), Align(4)));
            }
        }
        dag.setRoot(dag.getNode(ISD::TokenFactor, fx.dl, MVT::Other, roots));
        kestrinLowerThreeElementNodes(dag);
        unsigned merged = 0, accesses = 0;
        SDNode *merged_load = nullptr;
        for (SDNode &n : dag.allnodes()) {
            const auto *m = dyn_cast<LSBaseSDNode>(&n);
            if (!m || (!c.store && isa<StoreSDNode>(m)))
                continue;
            ++accesses;
            if (m->getMemoryVT().isVector() && m->getMemoryVT().getVectorNumElements() == 3) {
                ++merged;
                merged_load = &n;
                EXPECT_EQ(m->getBasePtr(), ptr);
            }
        }
        EXPECT_EQ(merged, c.merges ? 1u : 0u);
        EXPECT_EQ(accesses, (c.merges ? 1u : 2u) + (c.second_first ? 1u : 0u));
        if (c.merges && c.store) {
            /* The stored value: the pair's two words, then the last. */
            kestrin_dag_eval eval;
            eval.inputs[first_value.getNode()] = APInt(64, 0x2222222211111111ull);
            eval.inputs[last_value.getNode()] = APInt(32, 0x33333333u);
            for (const SDNode &n : dag.allnodes())
                if (const auto *s = dyn_cast<StoreSDNode>(&n)) {
                    const APInt v = eval.eval(s->getValue());
                    EXPECT_EQ(v.extractBits(32, 0).getZExtValue(), 0x11111111u);
                    EXPECT_EQ(v.extractBits(32, 32).getZExtValue(), 0x22222222u);
                    EXPECT_EQ(v.extractBits(32, 64).getZExtValue(), 0x33333333u);
                }
        }
        if (c.merges && c.last == MVT::i64 && merged_load) {
            /* Word 2 of the merged load, sign-extended for the last load's
             * user; the first two words for the first load's. */
            kestrin_dag_eval eval;
            APInt words(96, 0);
            words.insertBits(APInt(32, 0x11111111u), 0);
            words.insertBits(APInt(32, 0x22222222u), 32);
            words.insertBits(APInt(32, 0x80000003u), 64);
            eval.inputs[merged_load] = words;
            unsigned checked = 0;
            for (const SDNode &n : dag.allnodes())
                if (const auto *s = dyn_cast<StoreSDNode>(&n)) {
                    const APInt v = eval.eval(s->getValue());
                    if (s->getValue().getValueType() == MVT::i64) {
                        EXPECT_EQ(v.getZExtValue(), 0xFFFFFFFF80000003ull);
                        ++checked;
                    } else {
                        EXPECT_EQ(v.getZExtValue(), 0x2222222211111111ull);
                        ++checked;
                    }
                }
            EXPECT_EQ(checked, 2u);
        }
    }
}
