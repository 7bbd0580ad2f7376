/* Function boundaries: the FAU, register and return conventions, formal
 * arguments per shader kind, returns with Ret or EOS, and direct calls. */
#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"
#include "compiler/backend/isel/tests/isel_test_util.h"

using namespace llvm;

namespace {

// Builds one incoming argument. Used is true, and the original index and part offset stay 0 for
// every argument, so the tests tell arguments apart only by their position in the list, their type
// and their flags.
ISD::InputArg in(MVT vt, ISD::ArgFlagsTy flags = ISD::ArgFlagsTy())
{
    return ISD::InputArg(flags, vt, vt, true, 0, 0);
}

// The outgoing counterpart of in(). Each value is marked as a fixed argument, even in the variadic
// call test, so there it is the call's IsVarArg that sends the values to the stack, not a
// per-argument mark.
ISD::OutputArg out(MVT vt)
{
    return ISD::OutputArg(ISD::ArgFlagsTy(), vt, vt, true, 0, 0);
}

bool is(SDValue v, unsigned opcode)
{
    return v.getOpcode() == opcode;
}

/* The FAU read under a value: its symbol and part. */
void expect_fau(SDValue v, const char *symbol, uint64_t part)
{
    // A fatal assertion only leaves this helper; the calling test goes on with its next check. The
    // opcode has to be tested first because the cast and the operand reads below rely on it.
    ASSERT_TRUE(is(v, KestrinISD::FAU_RAM_ARG)) << v->getOperationName();
    EXPECT_STREQ(cast<ExternalSymbolSDNode>(v.getOperand(0))->getSymbol(), symbol);
    // In the callers here part 0 is a whole 64-bit slot and part 1 is its low word.
    EXPECT_EQ(v.getConstantOperandVal(1), part) << symbol;
}

/* A module record whose vertex record has the language code `lang`. */
void give_vertex_record(kestrin_dag_fixture &fx, uint32_t lang)
{
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*fx.module);
    ASSERT_NE(record, nullptr);
    // The language code lives in the vertex record, not in the module record, so that record has
    // to be attached first. The tests call start() after this helper, so the function info they
    // then query is built with the record in place.
    record->cver = fx.record<cmpbe_chunk_CVER>();
    record->cver->cmmn.vela.lang = cmpbe_chunk_VELA_lang(lang);
}

TEST(kestrin_calling_conventions, fau_words)
{
    kestrin_dag_fixture fx;
    // Each expected number packs a place: the slot (word / 2) sits from bit 6 up, and the low two
    // bits are 2 for one word, 1 for a word pair and 3 for a vector block. For one word, bit 2
    // picks the high half: word 26 is 13 << 6 | 2 = 0x342, word 27 is 0x346. For a block the bits
    // from 2 up hold its word count. -1 means no place is left.
    struct { std::vector<MVT> args; uint32_t first; std::vector<int64_t> words; } cases[] = {
        { { MVT::i32, MVT::i64, MVT::i32 }, 26, { 0x342, 0x381, 0x3c2 } },
        { { MVT::i32, MVT::f32 }, 26, { 0x342, 0x346 } },
        { { MVT::i16, MVT::f16 }, 26, { 0x342, 0x346 } }, /* promoted to one word */
        { { MVT::v3i32 }, 27, { (14 << 6) | (3 << 2) | 3 } },
        { { MVT::v4f32 }, 26, { (13 << 6) | (4 << 2) | 3 } },
        /* The limit: a word may start at 255, a block must end before 256. */
        { { MVT::i32, MVT::i32 }, 255, { (127 << 6) | 4 | 2, -1 } },
        { { MVT::i64 }, 255, { -1 } },
        { { MVT::v4i32 }, 252, { -1 } },
        { { MVT::v3i32 }, 252, { (126 << 6) | (3 << 2) | 3 } },
    };
    // Pairs and blocks start on an even word. In the first case i32 takes word 26, i64 skips 27
    // and takes 28-29 (0x381), and the last i32 gets word 30 (0x3c2). Likewise the v3i32 that
    // starts at 27 moves to 28, which is slot 14.
    for (const auto &c : cases) {
        SmallVector<CCValAssign, 8> locs;
        // One state serves all arguments of a case, because each assignment moves the next free
        // word on. The start and the limit must be set before the first argument is assigned.
        KestrinCCState state(CallingConv::C, false, *fx.mf, locs, fx.ctx);
        state.nextFAUWord = c.first;
        state.FAUWordLimit = 256;
        for (unsigned i = 0; i < c.args.size(); ++i) {
            // Like other LLVM assignment functions, this returns true when it could not place the
            // value. At limit 256, v4i32 from word 252 would end at 256 and is refused, while
            // v3i32 from the same word ends at 255 and fits.
            bool failed = CC_KestrinFAU(i, c.args[i], c.args[i], CCValAssign::Full, ISD::ArgFlagsTy(), state);
            if (c.words[i] < 0) {
                EXPECT_TRUE(failed) << c.first << " " << i;
                continue;
            }
            ASSERT_FALSE(failed) << c.first << " " << i;
            // The location register field holds the packed FAU place here, not a physical
            // register. The custom mark is what tells a reader of the location not to treat it as
            // a register number.
            EXPECT_TRUE(locs.back().needsCustom());
            EXPECT_EQ(locs.back().getLocReg(), unsigned(c.words[i])) << c.first << " " << i;
        }
    }
}

TEST(kestrin_calling_conventions, registers_and_stack)
{
    kestrin_dag_fixture fx;
    SmallVector<CCValAssign, 8> locs;
    CCState state(CallingConv::C, false, *fx.mf, locs, fx.ctx);
    // There are four quad registers, so the first four vectors take Q0 to Q3 and the fifth opens
    // the stack area at offset 0. The next vector then follows 16 bytes later.
    for (unsigned i = 0; i < 5; ++i)
        ASSERT_FALSE(CC_Kestrin(i, MVT::v4f32, MVT::v4f32, CCValAssign::Full, ISD::ArgFlagsTy(), state));
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(locs[i].getLocReg(), unsigned(Kestrin::Q0 + i));
    ASSERT_TRUE(locs[4].isMemLoc());
    EXPECT_EQ(locs[4].getLocMemOffset(), 0u);
    /* Once a quad went to the stack, so do three-word vectors. */
    ASSERT_FALSE(CC_Kestrin(5, MVT::v3f32, MVT::v3f32, CCValAssign::Full, ISD::ArgFlagsTy(), state));
    ASSERT_TRUE(locs[5].isMemLoc());
    EXPECT_EQ(locs[5].getLocMemOffset(), 16u);
    // True means unassigned: no rule takes an eight-element vector, so it must be split before it
    // reaches the convention.
    EXPECT_TRUE(CC_Kestrin(6, MVT::v8i32, MVT::v8i32, CCValAssign::Full, ISD::ArgFlagsTy(), state));

    SmallVector<CCValAssign, 8> scalar_locs;
    CCState scalars(CallingConv::C, false, *fx.mf, scalar_locs, fx.ctx);
    ISD::ArgFlagsTy sext;
    sext.setSExt();
    // Small scalars each use a whole 32-bit register, and the location info records how they were
    // widened. Without a flag an integer is any-extended, with the sign flag it is sign-extended,
    // and f16 becomes f32. The three land in R0, R1 and R2.
    ASSERT_FALSE(CC_Kestrin(0, MVT::i16, MVT::i16, CCValAssign::Full, ISD::ArgFlagsTy(), scalars));
    ASSERT_FALSE(CC_Kestrin(1, MVT::i8, MVT::i8, CCValAssign::Full, sext, scalars));
    ASSERT_FALSE(CC_Kestrin(2, MVT::f16, MVT::f16, CCValAssign::Full, ISD::ArgFlagsTy(), scalars));
    ASSERT_FALSE(CC_Kestrin(3, MVT::i64, MVT::i64, CCValAssign::Full, ISD::ArgFlagsTy(), scalars));
    EXPECT_EQ(scalar_locs[0].getLocInfo(), CCValAssign::AExt);
    EXPECT_EQ(scalar_locs[0].getLocVT(), MVT(MVT::i32));
    EXPECT_EQ(scalar_locs[1].getLocInfo(), CCValAssign::SExt);
    EXPECT_EQ(scalar_locs[2].getLocInfo(), CCValAssign::FPExt);
    EXPECT_EQ(scalar_locs[2].getLocReg(), unsigned(Kestrin::R2));
    /* R0..R2 are taken, so D0 and D1 overlap them: the pair is D2. */
    EXPECT_EQ(scalar_locs[3].getLocReg(), unsigned(Kestrin::D2));

    /* Variadic calls pass everything on the stack. */
    SmallVector<CCValAssign, 8> va_locs;
    // A fresh state has every register free, so R0 would be available; the i32 goes to memory only
    // because the state is variadic.
    CCState variadic(CallingConv::C, true, *fx.mf, va_locs, fx.ctx);
    ASSERT_FALSE(CC_Kestrin(0, MVT::i32, MVT::i32, CCValAssign::Full, ISD::ArgFlagsTy(), variadic));
    EXPECT_TRUE(va_locs[0].isMemLoc());
}

TEST(kestrin_calling_conventions, returns)
{
    kestrin_dag_fixture fx("helper"); /* kind 10 */
    const KestrinTargetLowering &tl = fx.tl();
    // A false result makes LLVM return the values through a hidden pointer argument instead. Two
    // quads fit because they take Q0 and Q1. The cases that fail either run out of return
    // registers or need one that overlaps a register already given out.
    struct { std::vector<MVT> values; bool fits; } cases[] = {
        { { MVT::i32 }, true },
        { { MVT::i32, MVT::i32 }, false }, /* R0 only: a hidden pointer */
        { { MVT::f64 }, true },
        { { MVT::i64, MVT::i32 }, false }, /* R0 overlaps D0 */
        { { MVT::v4f32, MVT::v4i32 }, true },
        { { MVT::v4f32, MVT::v4f32, MVT::v4f32 }, false },
        { { MVT::v3f32, MVT::v3f32, MVT::v3f32 }, false }, /* P1 overlaps P0 */
        { { MVT::v8i32 }, false },
    };
    for (const auto &c : cases) {
        SmallVector<ISD::OutputArg, 4> outs;
        for (MVT vt : c.values)
            outs.push_back(out(vt));
        EXPECT_EQ(tl.CanLowerReturn(CallingConv::C, *fx.mf, false, outs, fx.ctx), c.fits) << c.values.size();
    }
}

TEST(kestrin_formal_arguments, kernel_arguments_in_fau_words)
{
    kestrin_dag_fixture fx("__entry_kernel"); /* kind 7 */
    // The rest of the test depends on this kind: it is what puts the arguments in FAU words
    // instead of registers.
    ASSERT_EQ(fx.mf->getInfo<KestrinMachineFunctionInfo>()->getShaderKind(), KestrinKindEntryWithoutStage);
    // The first argument starts at word 26. The i64 needs an even word and skips 27, and the
    // vector needs one too, so it skips 31 after the i32 in word 30 and starts at 32, which is
    // slot 16.
    SmallVector<ISD::InputArg, 4> ins = { in(MVT::i32), in(MVT::i64), in(MVT::i32), in(MVT::v3i32) };
    SmallVector<SDValue, 4> vals;
    SDValue chain = fx.tl().LowerFormalArguments(fx.dag->getEntryNode(), CallingConv::C, false, ins, fx.dl, *fx.dag,
                                                 vals);
    // The chain comes back unchanged because FAU reads have no memory or register side effect to
    // order.
    EXPECT_EQ(chain, fx.dag->getEntryNode());
    ASSERT_EQ(vals.size(), 4u);
    expect_fau(vals[0], "u13", 1); /* word 26: slot 13, low */
    expect_fau(vals[1], "u14", 0); /* words 28-29 */
    expect_fau(vals[2], "u15", 1); /* word 30 */
    /* v3i32 at word 32: one whole word for elements 0 and 1, the low word
     * of the next slot for element 2. */
    SDValue v = vals[3];
    ASSERT_TRUE(is(v, ISD::BUILD_VECTOR));
    ASSERT_EQ(v.getNumOperands(), 3u);
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_TRUE(is(v.getOperand(i), ISD::EXTRACT_VECTOR_ELT)) << i;
    EXPECT_EQ(v.getOperand(1).getConstantOperandVal(1), 1u);
    expect_fau(v.getOperand(0).getOperand(0).getOperand(0), "u16", 0);
    expect_fau(v.getOperand(2).getOperand(0).getOperand(0), "u17", 1);
    EXPECT_EQ(v.getOperand(2).getConstantOperandVal(1), 0u);
    EXPECT_TRUE(fx.errors.empty());
}

TEST(kestrin_formal_arguments, register_arguments_and_their_extensions)
{
    kestrin_dag_fixture fx("main");
    give_vertex_record(fx, cmpbe_chunk_VELA_lang_ESSL3);
    // The function info must be built again after the vertex record is added, since the record is
    // what makes "main" a vertex shader with register arguments.
    fx.start();
    ASSERT_EQ(fx.mf->getInfo<KestrinMachineFunctionInfo>()->getShaderKind(), KestrinKindVertex);
    ISD::ArgFlagsTy sext, zext;
    sext.setSExt();
    zext.setZExt();
    SmallVector<ISD::InputArg, 8> ins = { in(MVT::i16), in(MVT::i16, sext), in(MVT::i8, zext), in(MVT::f16),
                                          in(MVT::v4f32), in(MVT::v4f32), in(MVT::v4f32), in(MVT::v4f32),
                                          in(MVT::v4f32) };
    SmallVector<SDValue, 8> vals;
    fx.tl().LowerFormalArguments(fx.dag->getEntryNode(), CallingConv::C, false, ins, fx.dl, *fx.dag, vals);
    ASSERT_EQ(vals.size(), ins.size());
    /* No flags: any-extended, so only truncated (its high bits are
     * undefined and must not be asserted). */
    ASSERT_TRUE(is(vals[0], ISD::TRUNCATE));
    EXPECT_TRUE(is(vals[0].getOperand(0), ISD::CopyFromReg));
    ASSERT_TRUE(is(vals[1], ISD::TRUNCATE));
    // The flag is the caller's promise about the high bits. The assert node between the register
    // copy and the truncate keeps that promise, so a later re-extension can be folded away.
    EXPECT_TRUE(is(vals[1].getOperand(0), ISD::AssertSext));
    ASSERT_TRUE(is(vals[2], ISD::TRUNCATE));
    EXPECT_TRUE(is(vals[2].getOperand(0), ISD::AssertZext));
    // The caller passed the f16 as an f32 in R3, so it is rounded back to its own type.
    ASSERT_TRUE(is(vals[3], ISD::FP_ROUND));
    EXPECT_EQ(vals[3].getValueType(), EVT(MVT::f16));
    /* Q0 overlaps the four words in R0..R3: the quads take Q1..Q3, and the
     * last two go to the stack below the frame. */
    EXPECT_TRUE(is(vals[4], ISD::CopyFromReg));
    // The ninth argument is the second of the two stack vectors, so it must be a load through a
    // frame index.
    auto *load = dyn_cast<LoadSDNode>(vals[8]);
    ASSERT_NE(load, nullptr);
    auto *slot = dyn_cast<FrameIndexSDNode>(load->getBasePtr());
    ASSERT_NE(slot, nullptr);
    const MachineFrameInfo &mfi = fx.mf->getFrameInfo();
    // The slot belongs to the caller's argument area. It has to be a fixed object so that frame
    // layout cannot move it; its offset is negative.
    EXPECT_TRUE(mfi.isFixedObjectIndex(slot->getIndex()));
    EXPECT_EQ(mfi.getObjectSize(slot->getIndex()), 16);
    EXPECT_LT(mfi.getObjectOffset(slot->getIndex()), 0);
    // Argument registers must be listed as live into the function, or the copies from them would
    // read undefined values.
    EXPECT_GT(fx.mf->getRegInfo().liveins().size(), 0u);
}

TEST(kestrin_formal_arguments, too_many_fau_words_fail_the_compile)
{
    kestrin_dag_fixture fx("__entry_kernel");
    // Sixty vectors of four words need 240 words. Starting at word 26 they would run to 266,
    // beyond a limit of 256, so the last ones find no place.
    SmallVector<ISD::InputArg, 64> ins(60, in(MVT::v4i32));
    SmallVector<SDValue, 64> vals;
    fx.tl().LowerFormalArguments(fx.dag->getEntryNode(), CallingConv::C, false, ins, fx.dl, *fx.dag, vals);
    ASSERT_EQ(vals.size(), ins.size());
    // An argument without a place still gets a value, here undef. This keeps one value per
    // argument, which LLVM expects, while the failure is reported as an error instead of a crash.
    EXPECT_TRUE(vals.back().isUndef());
    ASSERT_FALSE(fx.errors.empty());
    EXPECT_NE(fx.errors[0].find("no place for argument"), std::string::npos) << fx.errors[0];
}

TEST(kestrin_returns, ret_or_eos_by_kind)
{
    // A vertex_piece of -1 leaves the module without records. The values column says whether the
    // return carries its value in registers or drops it.
    struct { const char *name; int vertex_piece; unsigned node; bool values; } cases[] = {
        { "helper", -1, KestrinISD::Ret, true },  /* kind 10 */
        { "piece", 1, KestrinISD::EOS, true },    /* kind 9 */
        { "main", 0, KestrinISD::EOS, false },    /* kind 1 */
    };
    for (const auto &c : cases) {
        kestrin_dag_fixture fx(c.name);
        if (c.vertex_piece >= 0) {
            give_vertex_record(fx, cmpbe_chunk_VELA_lang_ESSL3);
            cmpbe_chunk_EBIN *record = kestrinGetOrCreateFunctionRecord(*fx.f);
            ASSERT_NE(record, nullptr);
            record->fnmd->is_vertex_piece = uint8_t(c.vertex_piece);
            fx.start();
        }
        SDValue value = fx.value(MVT::f32);
        SmallVector<ISD::OutputArg, 1> outs = { out(MVT::f32) };
        SmallVector<SDValue, 1> vals = { value };
        SDValue r = fx.tl().LowerReturn(fx.dag->getEntryNode(), CallingConv::C, false, outs, vals, fx.dl, *fx.dag);
        ASSERT_EQ(r.getOpcode(), c.node) << c.name;
        if (!c.values) {
            // The only operand is the chain: the f32 handed to LowerReturn is not copied to any
            // register for this kind.
            EXPECT_EQ(r.getNumOperands(), 1u) << c.name;
            continue;
        }
        // The operands are the chain, the returned register and the glue. Naming R0 keeps the copy
        // into it alive, and the glue keeps that copy next to the return, so nothing can overwrite
        // R0 in between.
        ASSERT_EQ(r.getNumOperands(), 3u) << c.name;
        EXPECT_TRUE(is(r.getOperand(0), ISD::CopyToReg));
        EXPECT_EQ(cast<RegisterSDNode>(r.getOperand(1))->getReg(), Register(Kestrin::R0));
        EXPECT_EQ(r.getOperand(2).getValueType(), EVT(MVT::Glue));
    }
}

TEST(kestrin_calls, direct_call_layout)
{
    struct { bool record; bool narrowed; } cases[] = { { false, false }, { true, true } };
    for (const auto &c : cases) {
        kestrin_dag_fixture fx("helper");
        if (c.record) {
            give_vertex_record(fx, cmpbe_chunk_VELA_lang_ESSL3);
            fx.start();
        }
        SelectionDAG &dag = *fx.dag;
        Function *callee = fx.function("callee");
        TargetLowering::CallLoweringInfo cli(dag);
        cli.Chain = dag.getEntryNode();
        cli.DL = fx.dl;
        cli.CallConv = CallingConv::C;
        // The tail call is requested on purpose. Lowering has to clear the flag when it emits an
        // ordinary call, otherwise LLVM would treat the block as already ended by the call.
        cli.IsTailCall = true;
        cli.Callee = dag.getGlobalAddress(callee, fx.dl, MVT::i64);
        cli.Outs = { out(MVT::i32), out(MVT::f16) };
        cli.OutVals = { fx.value(MVT::i32), fx.value(MVT::f16) };
        cli.Ins = { in(MVT::i32) };
        SmallVector<SDValue, 1> results;
        SDValue chain = fx.tl().LowerCall(cli, results);
        EXPECT_FALSE(cli.IsTailCall);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(is(results[0], ISD::CopyFromReg));
        EXPECT_EQ(cast<RegisterSDNode>(results[0].getOperand(1))->getReg(), Register(Kestrin::R0));
        /* Walk back from the result: CALLSEQ_END, then the call. */
        SDValue end = results[0].getOperand(0);
        ASSERT_TRUE(is(end, ISD::CALLSEQ_END));
        SDValue call = end.getOperand(0);
        ASSERT_TRUE(is(call, KestrinISD::Call));
        SDValue target = call.getOperand(1);
        /* Narrowed, a direct callee is the 32-bit symbol (a register part
         * of a symbol is no register to select). */
        EXPECT_TRUE(is(target, ISD::TargetGlobalAddress));
        EXPECT_EQ(target.getValueType(), c.narrowed ? MVT::i32 : MVT::i64);
        // Operand 0 is the chain and operand 1 the callee, so the argument registers follow from
        // operand 2: the i32 in R0, the f16 in R1. Listing them marks them as used by the call.
        EXPECT_EQ(cast<RegisterSDNode>(call.getOperand(2))->getReg(), Register(Kestrin::R0));
        EXPECT_EQ(cast<RegisterSDNode>(call.getOperand(3))->getReg(), Register(Kestrin::R1));
        /* The f16 argument travels extended to f32. */
        bool extended = false;
        // The call refers only to registers, so the extension is not one of its operands. The
        // whole graph is searched for it.
        for (SDNode &n : dag.allnodes())
            extended |= n.getOpcode() == ISD::FP_EXTEND && n.getValueType(0) == MVT::f32;
        EXPECT_TRUE(extended);
        EXPECT_TRUE(chain);
        EXPECT_TRUE(fx.errors.empty());
    }
}

/* A variadic call puts every argument on the stack; an area that the
 * callee's 16-bit list offset cannot reach fails the compile. */
TEST(kestrin_calls, variadic_call_area)
{
    // Each v4i32 takes 16 bytes. Three need 48, which is within reach, and 4097 need 65552, which
    // is over the limit of 65535.
    for (unsigned count : { 3u, 4097u }) {
        kestrin_dag_fixture fx("helper");
        SelectionDAG &dag = *fx.dag;
        TargetLowering::CallLoweringInfo cli(dag);
        cli.Chain = dag.getEntryNode();
        cli.DL = fx.dl;
        cli.CallConv = CallingConv::C;
        cli.IsVarArg = true;
        cli.Callee = dag.getGlobalAddress(fx.function("callee"), fx.dl, MVT::i64);
        // One value is shared by all arguments. The stores still stay separate nodes because each
        // writes to a different stack address, so counting them counts the arguments.
        SDValue arg = fx.value(MVT::v4i32);
        for (unsigned i = 0; i < count; ++i) {
            cli.Outs.push_back(out(MVT::v4i32));
            cli.OutVals.push_back(arg);
        }
        SmallVector<SDValue, 1> results;
        EXPECT_TRUE(fx.tl().LowerCall(cli, results));
        unsigned stores = 0;
        for (SDNode &n : dag.allnodes())
            stores += n.getOpcode() == ISD::STORE;
        // The count holds for the oversized area as well: lowering reports the error but still
        // builds the complete call.
        EXPECT_EQ(stores, count);
        if (count * 16 <= 65535) {
            EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
        } else {
            // One error for the whole call, not one for each argument out of reach.
            ASSERT_EQ(fx.errors.size(), 1u);
            EXPECT_NE(fx.errors[0].find("more than 65535"), std::string::npos) << fx.errors[0];
        }
    }
}

TEST(kestrin_module_stage_code, by_record)
{
    kestrin_dag_fixture none;
    // Without any module record the stage code is 8, which differs from the empty result for a
    // record that has no stage record attached.
    EXPECT_EQ(getModuleStageCode(*none.mf->getInfo<KestrinMachineFunctionInfo>()), Optional<uint32_t>(8u));
    kestrin_dag_fixture kernel("k");
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*kernel.module);
    ASSERT_NE(record, nullptr);
    kernel.start();
    EXPECT_FALSE(getModuleStageCode(*kernel.mf->getInfo<KestrinMachineFunctionInfo>()).hasValue());
    // The same module record is filled in step by step, with start() after each change so that the
    // next query works on function info built from the current state.
    record->ccom = kernel.record<cmpbe_chunk_CCOM>();
    record->ccom->cmmn.vela.lang = cmpbe_chunk_VELA_lang_OPENCL;
    kernel.start();
    EXPECT_EQ(getModuleStageCode(*kernel.mf->getInfo<KestrinMachineFunctionInfo>()), Optional<uint32_t>(3u));
    EXPECT_FALSE(kestrinModuleStageCodeIs7(*kernel.mf->getInfo<KestrinMachineFunctionInfo>()));
    record->ccom->cmmn.vela.lang = cmpbe_chunk_VELA_lang_SPIRV;
    kernel.start();
    EXPECT_TRUE(kestrinModuleStageCodeIs7(*kernel.mf->getInfo<KestrinMachineFunctionInfo>()));
    // The compute record stays in place with its SPIRV language, so the code 1 shows that the
    // blend record takes precedence over it.
    record->cble = kernel.record<cmpbe_chunk_CBLE>();
    kernel.start();
    EXPECT_EQ(getModuleStageCode(*kernel.mf->getInfo<KestrinMachineFunctionInfo>()), Optional<uint32_t>(1u));
    EXPECT_FALSE(kestrinModuleStageCodeIs7(*kernel.mf->getInfo<KestrinMachineFunctionInfo>())) << "a blend record";
    EXPECT_FALSE(kestrinModuleStageCodeIs7(*none.mf->getInfo<KestrinMachineFunctionInfo>())) << "no record";
}

} // namespace
