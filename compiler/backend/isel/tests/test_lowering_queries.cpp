/* The lowering's queries: node names and numbering, set-condition result
 * types, shift amounts, desirability, misaligned access, the memory
 * intrinsics, and the shared helpers (lane permute, FAU names, fragment
 * outputs, register parts). */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>

#include "compiler/backend/isel/tests/isel_test_util.h"

using namespace llvm;

namespace {

// Checks the lowering's answers to LLVM's queries, then the shared helpers that build nodes for
// it. The query tests call the target lowering taken from a fixture, so they need a module and a
// subtarget but mostly no nodes; the helper tests build a small selection DAG and inspect the node
// that comes back. Most tests walk a table whose rows pair inputs with the expected answer. Rows
// that vary the subtarget features or the module's metadata build a fixture of their own, so no
// row sees what another set up.
TEST(kestrin_lowering_queries, node_names)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    // The strings are compared character for character, so respelling a name in the lowering fails
    // here. Rows expecting the unknown text pin nodes that have a number but no name, as TEXC5
    // beside the named TEXC4, and the last row lies past the end of the numbering.
    struct { unsigned node; const char *name; } cases[] = {
        { KestrinISD::Call, "Call" },
        { KestrinISD::EXTRACT_REGISTER, "EXTRACT_REGISTER" },
        { KestrinISD::FAU_RAM_ARG, "FAU_RAM_ARG" },
        { KestrinISD::TEXC4, "TEXC4" },
        { KestrinISD::TEXC5, "UNKNOWN TARGET NODE" },
        { KestrinISD::IN_SWIZZLE_YX, "in:SWIZZLE.YX" },
        { KestrinISD::IN_WIDEN_L, "in:WIDEN.L" },
        { KestrinISD::OUT_CLAMP_0_INF, "out:CLAMP[O, INF]" },
        { KestrinISD::OUT_CLAMP_M1_1, "out:CLAMP[-1, 1]" },
        { KestrinISD::OUT_CLAMP_0_1, "out:CLAMP[0, 1];" },
        { KestrinISD::OUT_SPLAT_BIT0, "out:SPLAT_BIT0" },
        { KestrinISD::FCLAMP, "FCLAMP" },
        { KestrinISD::BLEND, "UNKNOWN TARGET NODE" },
        { KestrinISD::BLENDSHADER_BLEND, "UNKNOWN TARGET NODE" },
        { KestrinISD::LD_ATTR_AUTO, "UNKNOWN TARGET NODE" },
        { KestrinISD::LD_ATTR_AUTO_V3, "UNKNOWN TARGET NODE" },
        { KestrinISD::DISCARD, "DISCARD" },
        { KestrinISD::LD_UCVT_V3V3, "LD_UCVT_V3V3" },
        { KestrinISD::FIRST_NUMBER, "UNKNOWN TARGET NODE" },
        { KestrinISD::RESERVED_1, "UNKNOWN TARGET NODE" },
        { KestrinISD::FIRST_MEMORY, "UNKNOWN TARGET NODE" },
        { KestrinISD::LAST_NUMBER + 1, "UNKNOWN TARGET NODE" },
    };
    for (const auto &c : cases)
        EXPECT_STREQ(tl.getTargetNodeName(c.node), c.name) << c.node;
    /* The two runs: the first just above LLVM's opcodes, the memory run at
     * LLVM 14's first target-memory opcode. */
    EXPECT_EQ(unsigned(KestrinISD::Call), unsigned(ISD::BUILTIN_OP_END) + 1);
    // Offsets are counted from LLVM's own end marker, so a node inserted or removed between Call
    // and FCLAMP shifts this one even if its own line is untouched.
    EXPECT_EQ(unsigned(KestrinISD::FCLAMP), unsigned(ISD::BUILTIN_OP_END) + 52);
    EXPECT_EQ(unsigned(KestrinISD::BLEND), unsigned(ISD::FIRST_TARGET_MEMORY_OPCODE) + 1);
    EXPECT_EQ(unsigned(KestrinISD::LD_UCVT_V3V3), unsigned(ISD::FIRST_TARGET_MEMORY_OPCODE) + 45);
}

// A comparison yields integers with the lane count and lane width of its operands: f16 gives i16,
// v3f32 gives v3i32. Integer types come back unchanged, even the odd i24 and <3 x i8>. The
// exceptions are i128, which gives i64, and Other, which gives i32.
TEST(kestrin_lowering_queries, set_condition_and_shift_types)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    LLVMContext &ctx = fx.ctx;
    const DataLayout &dl = fx.module->getDataLayout();
    struct { EVT in, out; } cases[] = {
        { MVT::f32, MVT::i32 },     { MVT::f16, MVT::i16 },     { MVT::f64, MVT::i64 },
        { MVT::v3f32, MVT::v3i32 }, { MVT::i128, MVT::i64 },    { MVT::Other, MVT::i32 },
        { MVT::v4i8, MVT::v4i8 },   { MVT::v2f16, MVT::v2i16 }, { MVT::i1, MVT::i1 },
        { EVT::getIntegerVT(ctx, 24), EVT::getIntegerVT(ctx, 24) },
        { EVT::getVectorVT(ctx, MVT::f16, 3), EVT::getVectorVT(ctx, MVT::i16, 3) },
        { EVT::getVectorVT(ctx, MVT::i8, 3), EVT::getVectorVT(ctx, MVT::i8, 3) },
    };
    for (const auto &c : cases)
        EXPECT_EQ(tl.getSetCCResultType(dl, ctx, c.in), c.out) << c.in.getEVTString();
    EXPECT_EQ(tl.getScalarShiftAmountTy(dl, MVT::v4i32), MVT(MVT::v4i32));
    EXPECT_EQ(tl.getScalarShiftAmountTy(dl, MVT::i16), MVT(MVT::i16));
    // The query returns a machine type, and i24 is not one, so it cannot be its own shift amount
    // type as i16 and v4i32 are; the answer falls back to i64.
    EXPECT_EQ(tl.getScalarShiftAmountTy(dl, EVT::getIntegerVT(ctx, 24)), MVT(MVT::i64));
}

// The answer depends on the operation as well as the type: i8 is desirable for ADD but not for
// SETCC. For ADD, i1 and i24 are both turned down.
TEST(kestrin_lowering_queries, desirable_types_and_free_operations)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    EXPECT_FALSE(tl.isTypeDesirableForOp(ISD::SETCC, MVT::v4i8));
    EXPECT_FALSE(tl.isTypeDesirableForOp(ISD::SETCC, MVT::i8));
    EXPECT_TRUE(tl.isTypeDesirableForOp(ISD::SETCC, MVT::i32));
    EXPECT_TRUE(tl.isTypeDesirableForOp(ISD::ADD, MVT::i8));
    EXPECT_TRUE(tl.isTypeDesirableForOp(ISD::ADD, MVT::v3i32));
    EXPECT_FALSE(tl.isTypeDesirableForOp(ISD::ADD, MVT::i1));
    EXPECT_FALSE(tl.isTypeDesirableForOp(ISD::ADD, EVT::getIntegerVT(fx.ctx, 24)));
    EXPECT_TRUE(tl.isFNegFree(MVT::v4f32));
    EXPECT_TRUE(tl.isFAbsFree(MVT::f16));
    // This overload is asked about IR, before any node exists, so it takes a function and an IR
    // type rather than a value type.
    EXPECT_TRUE(tl.isFMAFasterThanFMulAndFAdd(*fx.function("f"), Type::getDoubleTy(fx.ctx)));
}

TEST(kestrin_lowering_queries, misaligned_access)
{
    // Without the feature each listed address space accepts a misaligned i32. With it, spaces 0
    // and 103 refuse while space 1 still accepts, so the space has to be tested together with the
    // feature.
    struct { const char *features; unsigned space; bool allowed; } cases[] = {
        { "", 103, true },  { "", 0, true },  { "+tlsaddresshashing", 103, false },
        { "+tlsaddresshashing", 0, false }, { "+tlsaddresshashing", 1, true }, { "", 1, true },
    };
    for (const auto &c : cases) {
        // Features are fixed when the fixture is built, so each row needs its own.
        kestrin_fixture fx("kestrin---qcf2", "kq1", c.features);
        const KestrinTargetLowering &tl = kestrin_lowering(fx);
        // Starting from false means an allowed row passes only if the query itself writes true.
        bool fast = false;
        EXPECT_EQ(tl.allowsMisalignedMemoryAccesses(MVT::i32, c.space, Align(1), MachineMemOperand::MONone, &fast),
                  c.allowed)
            << c.features << " " << c.space;
        EXPECT_EQ(fast, c.allowed);
        // The flag is an optional output: with a null pointer the query must skip the write and
        // still give the same answer.
        EXPECT_EQ(tl.allowsMisalignedMemoryAccesses(MVT::i32, c.space, Align(1), MachineMemOperand::MONone, nullptr),
                  c.allowed);
    }
}

TEST(kestrin_lowering_queries, memory_intrinsics)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    Function *f = fx.function("f");
    MachineFunction &mf = fx.machine_function(f);
    Function *discard = kestrinGetIntrinsicDeclaration(fx.module.get(), KestrinIntrinsic::kestrin_discard);
    ASSERT_NE(discard, nullptr);
    // Inserting at the start of the entry block puts the call ahead of anything the fixture has
    // already placed there, such as a terminator.
    IRBuilder<> b(&f->getEntryBlock(), f->getEntryBlock().begin());
    CallInst *call = b.CreateCall(discard, { b.getTrue() });

    // All rows are asked with the same discard call, so the expected differences come from the id
    // alone. Two rows keep LLVM's generic INTRINSIC_VOID opcode; the others name a target node.
    // ATEST counts as a write, while the attribute and tile loads are reads.
    struct { unsigned id; unsigned node; bool writes; } cases[] = {
        { KestrinIntrinsic::kestrin_discard, ISD::INTRINSIC_VOID, true },
        { KestrinIntrinsic::kestrin_blend_d3d_3, ISD::INTRINSIC_VOID, true },
        { KestrinIntrinsic::kestrin_atest, KestrinISD::ATEST, true },
        { KestrinIntrinsic::kestrin_ld_attr, KestrinISD::LD_ATTR, false },
        { KestrinIntrinsic::kestrin_ld_itile_stencil, KestrinISD::LD_TILE_STENCIL, false },
        { KestrinIntrinsic::kestrin_private_st_ucvtV3V3, KestrinISD::ST_UCVT_V3V3, true },
        { KestrinIntrinsic::kestrin_zs_emit, KestrinISD::ZS_EMIT, true },
    };
    for (const auto &c : cases) {
        // A fresh info for each row keeps a field set for one intrinsic from hiding that the next
        // one left it unset.
        TargetLowering::IntrinsicInfo info;
        ASSERT_TRUE(tl.getTgtMemIntrinsic(info, *call, mf, c.id)) << kestrinIntrinsicBaseName(c.id).str();
        EXPECT_EQ(info.opc, c.node);
        // The memory type is an i5 for each of these intrinsics. Its store size rounds up to whole
        // bytes, (5 + 7) / 8 = 1, which is the size checked next.
        EXPECT_EQ(info.memVT, EVT::getIntegerVT(fx.ctx, 5));
        EXPECT_EQ(info.memVT.getStoreSize(), 1u);
        // No IR pointer, offset or alignment is reported, so the access is not tied to any
        // particular IR object.
        EXPECT_TRUE(info.ptrVal.isNull());
        EXPECT_EQ(info.offset, 0);
        EXPECT_FALSE(info.align.hasValue());
        // The flags must match exactly: one of load or store, never both, plus the target flag. An
        // extra flag such as volatile would fail too.
        EXPECT_EQ(info.flags, (c.writes ? MachineMemOperand::MOStore : MachineMemOperand::MOLoad) |
                                  MachineMemOperand::MOTargetFlag1);
    }
    /* Exactly 45 of the GPU's intrinsics touch memory; ld.svar, between the
     * tile loads, does not, nor does any of LLVM's own. */
    unsigned accepted = 0;
    // The end id is exclusive. Each accepted intrinsic adds one, as the bool converts to 0 or 1,
    // so an intrinsic newly treated as touching memory changes the total.
    for (unsigned id = KestrinIntrinsic::kestrin_first; id < KestrinIntrinsic::kestrin_end; ++id) {
        TargetLowering::IntrinsicInfo info;
        accepted += tl.getTgtMemIntrinsic(info, *call, mf, id);
    }
    EXPECT_EQ(accepted, 45u);
    TargetLowering::IntrinsicInfo info;
    EXPECT_FALSE(tl.getTgtMemIntrinsic(info, *call, mf, KestrinIntrinsic::kestrin_ld_svar));
    EXPECT_FALSE(tl.getTgtMemIntrinsic(info, *call, mf, Intrinsic::memcpy));
}

// The expected words pack the three operands from bit 8 upwards, one byte each, and stop at the
// first zero. { 7, 8, 9 } gives 7 << 8, 8 << 16 and 9 << 24 over a low byte of 0x30, so
// 0x09080730. In { 7, 0, 9 } the 9 is dropped and the low byte is 0x10, giving 0x0710. With a
// leading zero the whole word is 0.
TEST(kestrin_lowering_queries, lane_permute_words)
{
    struct { const char *features; uint8_t ops[3]; int64_t word; } cases[] = {
        { "", { 1, 2, 3 }, -1 }, /* CLPER, no word */
        { "+isa_implements_instructions_warp_lane_mask", { 0, 5, 6 }, 0 },
        { "+isa_implements_instructions_warp_lane_mask", { 7, 0, 9 }, 0x0710 },
        { "+isa_implements_instructions_warp_lane_mask", { 7, 8, 9 }, 0x09080730 },
    };
    for (const auto &c : cases) {
        kestrin_dag_fixture fx("__entry_main", "kestrin---qcf2", "kq1", c.features);
        SDValue v = fx.value(MVT::f32), lane = fx.value(MVT::i32);
        SDValue r = buildLanePermute(*fx.dag, fx.dl, v, lane, fx.subtarget(), c.ops[0], c.ops[1], c.ops[2]);
        // A negative word marks the rows without the feature. They must leave the loop here,
        // because CLPER has two operands and the checks below read a third.
        if (c.word < 0) {
            EXPECT_EQ(r.getOpcode(), unsigned(KestrinISD::CLPER));
            EXPECT_EQ(r.getNumOperands(), 2u);
            continue;
        }
        ASSERT_EQ(r.getOpcode(), unsigned(KestrinISD::CLPER_SUBGROUP)) << c.features;
        EXPECT_EQ(r.getValueType(), EVT(MVT::f32));
        EXPECT_EQ(r.getConstantOperandVal(2), uint64_t(c.word));
        // The word is an i64 constant although the packed operands fill only its low 32 bits.
        EXPECT_EQ(r.getOperand(2).getValueType(), EVT(MVT::i64));
    }
}

// The decorated name is the symbol followed by the distance of the wanted byte from the start of
// its range. Entry 3 begins at byte 24; the high half is at 28 and the low half at 24. With a
// range starting at 16 that gives 28 - 16 = 0x0c and 24 - 16 = 0x08.
TEST(kestrin_lowering_queries, fau_names_from_the_offset_ranges)
{
    static const char *const names[] = { "u0", "u1", "u2", "u3", "u4" };
    struct { bool decorate; bool named; int64_t start; bool low; const char *expected; } cases[] = {
        { false, true, 16, false, "u3" },
        { true, true, 16, false, "u3_s_0x0c" }, /* byte 28 = 3 * 8 + 4 */
        { true, true, 28, false, "u3_s_0x00" },
        { true, true, 16, true, "u3_s_0x08" },
        { true, true, 32, false, "u3" }, /* no range holds byte 28 */
        { true, false, 16, false, "u3" }, /* the symbol has no name */
    };
    // Named metadata gathers operands across calls, so a new module for each row ensures that just
    // one range is searched.
    for (const auto &c : cases) {
        kestrin_dag_fixture fx;
        LLVMContext &ctx = fx.ctx;
        Type *i32 = Type::getInt32Ty(ctx);
        Metadata *symbol = c.named ? (Metadata *)MDString::get(ctx, "s") : (Metadata *)MDString::get(ctx, "");
        // The symbol sits one level down, in a node of its own, and three i32 constants follow it.
        // Only the last of them, the start of the range, changes between rows.
        MDNode *range = MDNode::get(ctx, { MDNode::get(ctx, { symbol }),
                                           ConstantAsMetadata::get(ConstantInt::get(i32, 0)),
                                           ConstantAsMetadata::get(ConstantInt::get(i32, 16)),
                                           ConstantAsMetadata::get(ConstantInt::get(i32, c.start)) });
        fx.module->getOrInsertNamedMetadata("kestrin.set.fau.ram.offset")->addOperand(range);
        const char *name = getFAUName(names, 3, *fx.dag, c.low, c.decorate);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.expected) << c.start;
    }
    kestrin_dag_fixture fx;
    EXPECT_STREQ(getFAUName(names, 2, *fx.dag, true, true), "u2"); /* no metadata */
    // An index past the five names yields null rather than a read beyond the array, so callers
    // have to allow for null.
    EXPECT_EQ(getFAUName(names, 9, *fx.dag, true, false), nullptr);
    /* The FAU argument node: the named symbol and the part. */
    SDValue low = buildFAUArgLow(names, 4, MVT::i32, *fx.dag, fx.dl);
    ASSERT_EQ(low.getOpcode(), unsigned(KestrinISD::FAU_RAM_ARG));
    EXPECT_STREQ(cast<ExternalSymbolSDNode>(low.getOperand(0))->getSymbol(), "u4");
    // The second operand tells which part of the entry is meant: 1 for the low half, 2 for the
    // high half and 0 for the whole.
    EXPECT_EQ(low.getConstantOperandVal(1), 1u);
    EXPECT_EQ(buildFAUArgHigh(names, 4, MVT::i32, *fx.dag, fx.dl).getConstantOperandVal(1), 2u);
    EXPECT_EQ(buildFAUArgWhole(names, 4, MVT::i64, *fx.dag, fx.dl).getConstantOperandVal(1), 0u);
}

TEST(kestrin_lowering_queries, register_parts_and_splats)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue i32v = fx.value(MVT::i32);
    /* A value of one register is never taken apart. */
    EXPECT_EQ(getRegisterPart(dag, fx.dl, MVT::i32, i32v, 0), i32v);
    // The size matches but the type does not, so the value cannot be returned as it is; a
    // PROPAGATE_REGISTER node carries it over to v2i16.
    EXPECT_EQ(getRegisterPart(dag, fx.dl, MVT::v2i16, i32v, 0).getOpcode(), unsigned(KestrinISD::PROPAGATE_REGISTER));
    SDValue q = fx.value(MVT::v4i32);
    // Part numbers count in units of the requested type, not in 32-bit registers. Part 3 as i32 is
    // subregister 3, while part 1 as i64 covers registers 1 * 2 and 1 * 2 + 1, the pair 2 and 3.
    SDValue word = getRegisterPart(dag, fx.dl, MVT::i32, q, 3);
    ASSERT_EQ(word.getOpcode(), unsigned(KestrinISD::EXTRACT_REGISTER));
    EXPECT_EQ(kestrin_subreg_of(word, 1), unsigned(Kestrin::subreg_3));
    SDValue pair = getRegisterPart(dag, fx.dl, MVT::i64, q, 1);
    EXPECT_EQ(kestrin_subreg_of(pair, 1), unsigned(Kestrin::subreg_2_subreg_3));
    // Insertion uses the same numbering and keeps the type of the whole value. The subregister is
    // operand 2 here, one later than in an extraction, because the inserted value takes a place as
    // well.
    SDValue set = setRegisterPart(dag, fx.dl, q, fx.value(MVT::i64), 1);
    ASSERT_EQ(set.getOpcode(), unsigned(KestrinISD::INSERT_REGISTER));
    EXPECT_EQ(set.getValueType(), EVT(MVT::v4i32));
    EXPECT_EQ(kestrin_subreg_of(set, 2), unsigned(Kestrin::subreg_2_subreg_3));

    SDValue splat = buildSplatByInsertion(i32v, fx.dl, MVT::v3i32, dag);
    // The outermost node inserted the last lane, so the walk runs from lane 2 down to 0 through
    // operand 0, the vector inserted into. What remains under lane 0 must be undefined.
    for (unsigned i = 3; i-- > 0;) {
        ASSERT_EQ(splat.getOpcode(), unsigned(ISD::INSERT_VECTOR_ELT));
        EXPECT_EQ(splat.getConstantOperandVal(2), i);
        splat = splat.getOperand(0);
    }
    EXPECT_TRUE(splat.isUndef());
}

TEST(kestrin_lowering_queries, preceding_fragment_output)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue chain = dag.getEntryNode();
    // With nothing before it, the entry node ends the search with null.
    EXPECT_EQ(findPrecedingFragmentOutput(chain.getNode()), nullptr);
    /* ATEST and DISCARD sit in the memory run of the node numbers, so they
     * must be memory nodes: LLVM profiles every node of that run as one when
     * it looks for an equal node, and reads a plain node's operands as a
     * memory operand. */
    MachineMemOperand *mmo =
        fx.mf->getMachineMemOperand(MachinePointerInfo(), MachineMemOperand::MOStore, 1, Align(1));
    // The incoming chain is the first operand and the only result is a chain, so these nodes can
    // be strung together for the search to follow.
    auto memory_node = [&](unsigned opcode, SDValue in, SDValue operand) {
        SDValue ops[] = { in, operand };
        return dag.getMemIntrinsicNode(opcode, fx.dl, dag.getVTList(MVT::Other), ops, MVT::i8, mmo);
    };
    SDValue atest = memory_node(KestrinISD::ATEST, chain, fx.value(MVT::f32));
    SDValue discard = memory_node(KestrinISD::DISCARD, atest, fx.value(MVT::i32));
    SDValue fence = dag.getNode(KestrinISD::FENCE, fx.dl, MVT::Other, discard);
    // The chain runs from the entry node through atest and discard to fence. The search passes
    // over the discard, which is a memory node too but not a fragment output.
    EXPECT_EQ(findPrecedingFragmentOutput(fence.getNode()), atest.getNode());
    // The search includes the node it starts from, so an output finds itself.
    EXPECT_EQ(findPrecedingFragmentOutput(atest.getNode()), atest.getNode());
}

} // namespace
