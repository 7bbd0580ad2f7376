/* The target's transform info: the answers the IR passes read (divergence
 * among them, also through LLVM's divergence analysis), and the load/store
 * vectoriser run over a module for the GPU. */
#include <map>

#include <llvm/Analysis/LegacyDivergenceAnalysis.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/Transforms/Vectorize.h>

#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

// Asks the target's TargetTransformInfo the questions that IR passes ask, and then runs two LLVM
// analyses or passes on top of those answers. The tests parse or build a small module, give it the
// machine's data layout, and query the object obtained from getTargetTransformInfo for one of its
// functions. Where a pass manager is used, the wrapper pass with the machine's getTargetIRAnalysis
// is added first, so that the later passes see the GPU's answers. The costs and the divergence
// sources are checked as tables, and the store sizes allowed here explain the result of the
// vectoriser test at the end.
TEST(kestrin_tti, answers)
{
    kestrin_fixture fx;
    std::unique_ptr<Module> m = kestrin_parse_ir(fx.ctx, R"(
declare i32 @llvm.kestrin.get.lane.id()
define void @f(i32 %a, i32 addrspace(1)* %g, i32* %p) {
  %x = load i32, i32 addrspace(1)* %g
  %y = load i32, i32* %p
  %z = call i32 @llvm.kestrin.get.lane.id()
  %r = atomicrmw add i32* %p, i32 1 seq_cst
  %s = add i32 %x, %y
  ret void
}
)", "tti");
    ASSERT_TRUE(m);
    // The parsed text has no layout of its own. Type sizes are taken from the module's layout, so
    // it has to be set before the queries.
    m->setDataLayout(fx.tm->createDataLayout());
    Function &f = *m->getFunction("f");
    TargetTransformInfo tti = fx.tm->getTargetTransformInfo(f);
    EXPECT_TRUE(tti.hasBranchDivergence());
    // Finds an instruction by its IR name and gives null when there is none, so the names must
    // match the text above exactly.
    auto inst = [&](const char *name) -> const Value * {
        for (const Instruction &i : instructions(f))
            if (i.getName() == name)
                return &i;
        return nullptr;
    };
    EXPECT_TRUE(tti.isSourceOfDivergence(f.getArg(0)));
    EXPECT_FALSE(tti.isSourceOfDivergence(inst("x"))); /* address space 1 */
    EXPECT_TRUE(tti.isSourceOfDivergence(inst("y")));  /* address space 0 */
    EXPECT_TRUE(tti.isSourceOfDivergence(inst("z")));
    EXPECT_TRUE(tti.isSourceOfDivergence(inst("r")));
    // %s adds the divergent %y and yet is no source itself. Only origins are reported here;
    // spreading divergence to users is the work of LLVM's analysis, tested further down.
    EXPECT_FALSE(tti.isSourceOfDivergence(inst("s")));

    EXPECT_EQ(tti.getNumberOfRegisters(tti.getRegisterClassForType(true)), 1u);
    EXPECT_EQ(tti.getNumberOfRegisters(tti.getRegisterClassForType(false)), 1u);
    EXPECT_EQ(tti.getRegisterBitWidth(TargetTransformInfo::RGK_FixedWidthVector).getFixedSize(), 128u);
    EXPECT_EQ(tti.getRegisterBitWidth(TargetTransformInfo::RGK_Scalar).getFixedSize(), 32u);
    EXPECT_EQ(tti.getLoadStoreVecRegBitWidth(1), 128u);
    // The size is the length of the chain in bytes. Stores are allowed for 1, 2, 3, 4, 6, 8, 12
    // and 16 and refused for the other eight sizes, while loads are allowed for the whole range.
    for (unsigned size = 1; size <= 16; ++size) {
        bool odd = size == 5 || size == 7 || size == 9 || size == 10 || size == 11 || size == 13 || size == 14 ||
                   size == 15;
        EXPECT_EQ(tti.isLegalToVectorizeStoreChain(size, Align(16), 1), !odd) << size;
        EXPECT_TRUE(tti.isLegalToVectorizeLoadChain(size, Align(16), 1)) << size;
    }
    auto *v4i32 = FixedVectorType::get(Type::getInt32Ty(fx.ctx), 4);
    EXPECT_EQ(tti.getVectorInstrCost(Instruction::ExtractElement, v4i32, 2), 0);
    // Taking an element out is free and putting one in costs 1. The next check shows that a 64-bit
    // element costs no more to insert than a 32-bit one.
    EXPECT_EQ(tti.getVectorInstrCost(Instruction::InsertElement, v4i32, 2), 1);
    EXPECT_EQ(tti.getVectorInstrCost(Instruction::InsertElement, FixedVectorType::get(Type::getInt64Ty(fx.ctx), 2), 1),
              1);
    EXPECT_TRUE(KestrinTargetMachine::enableTexCombine());
    EXPECT_TRUE(KestrinTargetMachine::enableAggressiveFMAFusion());
}

/* Of the GPU's intrinsics without overloads, exactly the twelve that read
 * a per-thread value are sources of divergence. */
TEST(kestrin_tti, twelve_intrinsics_are_sources_of_divergence)
{
    kestrin_fixture fx;
    Module m("divergence", fx.ctx);
    m.setDataLayout(fx.tm->createDataLayout());
    Function *f = Function::Create(FunctionType::get(Type::getVoidTy(fx.ctx), false), GlobalValue::ExternalLinkage,
                                   "f", m);
    // The block only gives the calls a parent to sit in. It gets no terminator, which is fine as
    // long as the module is neither verified nor run through passes.
    IRBuilder<> b(BasicBlock::Create(fx.ctx, "entry", f));
    static const unsigned divergent[] = {
        KestrinIntrinsic::kestrin_get_cumulative_coverage, KestrinIntrinsic::kestrin_get_fragment_xy,
        KestrinIntrinsic::kestrin_get_global_id,           KestrinIntrinsic::kestrin_get_instance_index,
        KestrinIntrinsic::kestrin_get_internal_vertex_id,  KestrinIntrinsic::kestrin_get_lane_id,
        KestrinIntrinsic::kestrin_get_local_id_01,         KestrinIntrinsic::kestrin_get_local_id_2f,
        KestrinIntrinsic::kestrin_get_primitive_facing,    KestrinIntrinsic::kestrin_get_primitive_id,
        KestrinIntrinsic::kestrin_get_rasterizer_coverage, KestrinIntrinsic::kestrin_get_vertex_index,
    };
    TargetTransformInfo tti = fx.tm->getTargetTransformInfo(*f);
    unsigned sources = 0;
    // A half-open range: kestrin_end is one past the last id. A new intrinsic is picked up without
    // a change here and is expected to be uniform unless it is added to the list.
    for (unsigned id = KestrinIntrinsic::kestrin_first; id < KestrinIntrinsic::kestrin_end; ++id) {
        // An overloaded intrinsic cannot be declared without choosing its types, so it is left
        // out.
        if (kestrinIntrinsicOverloadCount(id))
            continue;
        Function *callee = kestrinGetIntrinsicDeclaration(&m, id);
        ASSERT_TRUE(callee) << kestrinIntrinsicBaseName(id).str();
        // The arguments only have to fit the signature. A metadata parameter cannot take an undef
        // value, so it gets an empty node wrapped as a value.
        std::vector<Value *> args;
        for (Type *t : callee->getFunctionType()->params())
            args.push_back(t->isMetadataTy() ? MetadataAsValue::get(fx.ctx, MDNode::get(fx.ctx, {}))
                                             : static_cast<Value *>(UndefValue::get(t)));
        CallInst *call = b.CreateCall(callee, args);
        const bool expected = is_contained(divergent, id);
        EXPECT_EQ(tti.isSourceOfDivergence(call), expected) << kestrinIntrinsicBaseName(id).str();
        // Counts the listed ids that were really reached. If one of them became overloaded, the
        // loop would skip it silently and the sum would drop to 11.
        sources += expected;
    }
    EXPECT_EQ(sources, 12u); /* each of the twelve was asked */
}

/* Records LLVM's divergence answer for every named instruction. */
struct divergence_probe : FunctionPass {
    // LLVM tells passes apart by the address of this member; its value does not matter.
    static char ID;
    // Filled by runOnFunction and read by the test after the run. It is keyed by name alone, so
    // two functions with equal names inside would overwrite each other's entries.
    std::map<std::string, bool> divergent;
    divergence_probe() : FunctionPass(ID) {}
    void getAnalysisUsage(AnalysisUsage &usage) const override
    {
        // Makes the pass manager run the divergence analysis first; getAnalysis below may only be
        // used for an analysis required here.
        usage.addRequired<LegacyDivergenceAnalysis>();
        usage.setPreservesAll();
    }
    bool runOnFunction(Function &f) override
    {
        LegacyDivergenceAnalysis &da = getAnalysis<LegacyDivergenceAnalysis>();
        // Stores and branches produce no value and so have no name, which keeps them out of the
        // map.
        for (Instruction &i : instructions(f))
            if (i.hasName())
                divergent[i.getName().str()] = da.isDivergent(&i);
        // Tells the pass manager that the function was not changed.
        return false;
    }
};
char divergence_probe::ID;

/* LLVM's divergence analysis over the GPU's answers: a branch on the lane
 * id is divergent, and so is a value that depends on it through a PHI after
 * the branch; a branch on the work group id stays uniform. */
TEST(kestrin_tti, a_branch_on_the_lane_id_is_divergent_in_llvm_s_analysis)
{
    kestrin_fixture fx;
    std::unique_ptr<Module> m = kestrin_parse_ir(fx.ctx, R"(
declare i32 @llvm.kestrin.get.lane.id()
declare i32 @llvm.kestrin.get.workgroup.id(i32)
define void @f(i32 addrspace(1)* %out) {
entry:
  %lane = call i32 @llvm.kestrin.get.lane.id()
  %group = call i32 @llvm.kestrin.get.workgroup.id(i32 0)
  %by_lane = icmp eq i32 %lane, 0
  br i1 %by_lane, label %first, label %join
first:
  br label %join
join:
  %v = phi i32 [ 1, %first ], [ 2, %entry ]
  %by_group = icmp eq i32 %group, 0
  br i1 %by_group, label %store, label %done
store:
  store i32 %v, i32 addrspace(1)* %out
  br label %done
done:
  ret void
}
)", "divergence");
    ASSERT_TRUE(m);
    m->setDataLayout(fx.tm->createDataLayout());
    legacy::PassManager pm;
    // Added before the probe. Without it the analysis would fall back on LLVM's default answers,
    // which report no branch divergence, and each value would come out uniform.
    pm.add(createTargetTransformInfoWrapperPass(fx.tm->getTargetIRAnalysis()));
    // The pass manager takes ownership on add, so the probe must not be deleted here and can be
    // read only while pm is alive.
    auto *p = new divergence_probe;
    pm.add(p);
    pm.run(*m);
    // Both values entering %v are constants, 1 and 2, yet it is divergent, because lanes arrive at
    // the join over different edges. The maps are compared whole, so an extra or missing name
    // fails as well.
    const std::map<std::string, bool> expected = {
        { "lane", true }, { "group", false }, { "by_lane", true }, { "v", true }, { "by_group", false },
    };
    EXPECT_EQ(p->divergent, expected);
}

/* The throughput costs the IR passes weigh: by the lowering's action for
 * the legal type, element by element when expanded, doubled for 64-bit
 * values and for byte compares. */
TEST(kestrin_tti, costs_follow_the_lowering)
{
    kestrin_fixture fx;
    std::unique_ptr<Module> m = kestrin_parse_ir(fx.ctx, R"(
declare <4 x i8> @llvm.kestrin.abs.v4i8(<4 x i8>)
declare <3 x i8> @llvm.kestrin.ilogb.v3i8.v3f32(<3 x float>)
define void @f(<4 x i8> %a, <3 x float> %b) {
  %x = call <4 x i8> @llvm.kestrin.abs.v4i8(<4 x i8> %a)
  %y = call <3 x i8> @llvm.kestrin.ilogb.v3i8.v3f32(<3 x float> %b)
  ret void
}
)", "costs");
    ASSERT_TRUE(m);
    m->setDataLayout(fx.tm->createDataLayout());
    Function &f = *m->getFunction("f");
    TargetTransformInfo tti = fx.tm->getTargetTransformInfo(f);
    LLVMContext &c = fx.ctx;
    Type *i8 = Type::getInt8Ty(c), *i16 = Type::getInt16Ty(c), *i32 = Type::getInt32Ty(c);
    Type *i64 = Type::getInt64Ty(c), *f16 = Type::getHalfTy(c), *f32 = Type::getFloatTy(c);
    Type *f64 = Type::getDoubleTy(c), *i1 = Type::getInt1Ty(c);
    auto vec = [](Type *t, unsigned n) -> Type * { return FixedVectorType::get(t, n); };
    // The cost kind for which the target has its own rules; another kind is checked near the end
    // of the test.
    const auto tput = TargetTransformInfo::TCK_RecipThroughput;

    // The factors multiply. A legal integer operation is 1, a custom one 2, and floating point
    // doubles that: FMul on v4f16 is custom 2 times float 2, so 4. Mul on i64 is 1 doubled for its
    // width, so 2. FDiv on v2f16 is two elements of 2 each, so 4.
    struct { unsigned opcode; Type *type; int64_t cost; } arithmetic[] = {
        { Instruction::Add, i32, 1 },             /* legal */
        { Instruction::FAdd, f64, 4 },            /* float 2, 64-bit twice */
        { Instruction::Mul, i64, 2 },
        { Instruction::Add, vec(i16, 2), 1 },     /* packed in one register */
        { Instruction::Add, vec(i16, 4), 2 },     /* custom */
        { Instruction::Add, vec(i32, 4), 2 },
        { Instruction::Add, vec(i32, 8), 4 },     /* two v4i32 parts, custom */
        { Instruction::FAdd, vec(f32, 4), 8 },    /* expanded: four legal f32 adds */
        { Instruction::FAdd, vec(f64, 2), 16 },   /* two f64 adds of 4, doubled again */
        { Instruction::FDiv, vec(f16, 2), 4 },    /* expanded v2f16 */
        { Instruction::FMul, vec(f16, 4), 4 },    /* custom, float */
        { Instruction::SDiv, vec(i32, 2), 2 },    /* expanded to two legal divisions */
    };
    for (const auto &a : arithmetic)
        EXPECT_EQ(tti.getArithmeticInstrCost(a.opcode, a.type, tput), a.cost)
            << Instruction::getOpcodeName(a.opcode) << " " << EVT::getEVT(a.type).getEVTString();

    // The last row step by step: the byte compare is 1, doubled to 2; its insert adds 1, making 3;
    // the vector is one of bytes too, so 3 is doubled to 6. With i32 no doubling applies and 1 + 1
    // stays 2.
    struct { unsigned opcode; Type *type, *cond; int64_t cost; } cmpsel[] = {
        { Instruction::ICmp, i16, nullptr, 1 },
        { Instruction::ICmp, i8, nullptr, 2 },              /* bytes: double */
        { Instruction::FCmp, f16, nullptr, 1 },
        { Instruction::Select, i8, i1, 1 },                 /* not a compare: not doubled */
        { Instruction::ICmp, vec(i8, 8), nullptr, 2 },
        { Instruction::ICmp, vec(i32, 16), nullptr, 4 },    /* four v4i32 parts */
        { Instruction::Select, vec(f32, 4), vec(i1, 4), 1 },
        /* A one-element vector is scalarised: the element and its insert,
         * and for bytes doubled for the element and again for the vector. */
        { Instruction::ICmp, vec(i32, 1), nullptr, 2 },
        { Instruction::ICmp, vec(i8, 1), nullptr, 6 },
    };
    // No predicate is known for these queries, hence the BAD value, and the compares pass a null
    // condition type.
    for (const auto &s : cmpsel)
        EXPECT_EQ(tti.getCmpSelInstrCost(s.opcode, s.type, s.cond, CmpInst::BAD_ICMP_PREDICATE, tput), s.cost)
            << Instruction::getOpcodeName(s.opcode) << " " << EVT::getEVT(s.type).getEVTString();

    /* Other cost kinds keep LLVM's answers. */
    EXPECT_EQ(tti.getArithmeticInstrCost(Instruction::FAdd, f64, TargetTransformInfo::TCK_CodeSize), 1);
    // Equal to the v4i32 insert in the first test: neither the element type nor the index changes
    // the price.
    EXPECT_EQ(tti.getVectorInstrCost(Instruction::InsertElement, vec(f32, 4), 3), 1);

    /* Packed intrinsics: the 32-bit registers of the result. */
    struct { unsigned id; Type *ret; int64_t cost; } intrinsics[] = {
        { KestrinIntrinsic::kestrin_abs, vec(i8, 4), 1 },
        { KestrinIntrinsic::kestrin_abs, vec(i32, 4), 4 },
        { KestrinIntrinsic::kestrin_abs, vec(i32, 1), 1 },
        { KestrinIntrinsic::kestrin_abs, i64, 1 },
        { KestrinIntrinsic::kestrin_hadds, vec(i16, 3), 2 },
        { KestrinIntrinsic::kestrin_ilogb, vec(i8, 3), 2 }, /* at least 16 bits an element */
        { KestrinIntrinsic::kestrin_ilogb, vec(i8, 2), 1 },
    };
    // For vectors the cost is the number of 32-bit registers, rounded up: three i16 are 48 bits
    // and take 2, four i32 are 128 bits and take 4. For ilogb on v3i8 each element counts as 16
    // bits, again 48 and so 2. A scalar i64 stays at 1, since the rule is about packed results.
    for (const auto &i : intrinsics) {
        IntrinsicCostAttributes attrs(Intrinsic::ID(i.id), i.ret, { i.ret });
        EXPECT_EQ(tti.getIntrinsicInstrCost(attrs, tput), i.cost) << kestrinIntrinsicBaseName(i.id).str();
    }
    /* Calls from the IR name their intrinsic by the callee. */
    auto call_cost = [&](const char *name) {
        for (Instruction &i : instructions(f))
            if (i.getName() == name)
                return tti.getInstructionCost(&i, tput);
        // An unknown name gives an invalid cost, which equals no number, so a typo fails the check
        // instead of passing.
        return InstructionCost::getInvalid();
    };
    // The same values as in the table, v4i8 at 1 and v3i8 at 2, now reached from real call
    // instructions instead of attributes built by hand.
    EXPECT_EQ(call_cost("x"), 1);
    EXPECT_EQ(call_cost("y"), 2);
}

TEST(kestrin_tti, inlining_needs_the_same_features)
{
    kestrin_fixture fx;
    std::unique_ptr<Module> m = kestrin_parse_ir(fx.ctx, R"(
define void @a() #0 { ret void }
define void @b() #1 { ret void }
define void @c() #0 { ret void }
attributes #0 = { "target-cpu"="kq1" "target-features"="+tlsaddresshashing" }
attributes #1 = { "target-cpu"="kq1" "target-features"="" }
)", "inline");
    ASSERT_TRUE(m);
    TargetTransformInfo tti = fx.tm->getTargetTransformInfo(*m->getFunction("a"));
    // The CPU is the same for both functions and only the feature strings differ, which is enough
    // to refuse. These attributes do count here, although code generation uses one subtarget for
    // the whole module.
    EXPECT_FALSE(tti.areInlineCompatible(m->getFunction("a"), m->getFunction("b")));
    EXPECT_TRUE(tti.areInlineCompatible(m->getFunction("a"), m->getFunction("c")));
}

/* The vectoriser over a module for the GPU: a 16-byte chain becomes one
 * vector store; a 10-byte chain is never stored as one 10-byte vector. */
TEST(kestrin_tti, store_chains_in_the_load_store_vectoriser)
{
    kestrin_fixture fx;
    std::unique_ptr<Module> m = kestrin_parse_ir(fx.ctx, R"(
define void @sixteen(i32 addrspace(1)* %p) {
  %p1 = getelementptr i32, i32 addrspace(1)* %p, i64 1
  %p2 = getelementptr i32, i32 addrspace(1)* %p, i64 2
  %p3 = getelementptr i32, i32 addrspace(1)* %p, i64 3
  store i32 1, i32 addrspace(1)* %p, align 16
  store i32 2, i32 addrspace(1)* %p1, align 4
  store i32 3, i32 addrspace(1)* %p2, align 8
  store i32 4, i32 addrspace(1)* %p3, align 4
  ret void
}
define void @ten(i16 addrspace(1)* %p) {
  %p1 = getelementptr i16, i16 addrspace(1)* %p, i64 1
  %p2 = getelementptr i16, i16 addrspace(1)* %p, i64 2
  %p3 = getelementptr i16, i16 addrspace(1)* %p, i64 3
  %p4 = getelementptr i16, i16 addrspace(1)* %p, i64 4
  store i16 1, i16 addrspace(1)* %p, align 16
  store i16 2, i16 addrspace(1)* %p1, align 2
  store i16 3, i16 addrspace(1)* %p2, align 4
  store i16 4, i16 addrspace(1)* %p3, align 2
  store i16 5, i16 addrspace(1)* %p4, align 8
  ret void
}
)", "vectoriser");
    ASSERT_TRUE(m);
    m->setTargetTriple("kestrin---qcf2");
    // The vectoriser takes element sizes and pointer offsets from this layout, so it has to be in
    // place before the passes run.
    m->setDataLayout(fx.tm->createDataLayout());
    legacy::FunctionPassManager pm(m.get());
    // Has to come before the vectoriser, which asks it for the register width and the legal chain
    // sizes.
    pm.add(createTargetTransformInfoWrapperPass(fx.tm->getTargetIRAnalysis()));
    pm.add(createLoadStoreVectorizerPass());
    // The function pass manager does not start or finish by itself: initialisation, one run for
    // each function, then finalisation, in this order.
    pm.doInitialization();
    for (Function &f : *m)
        pm.run(f);
    pm.doFinalization();
    kestrin_expect_verified(*m);
    // Lists the byte size of each store left in a function, in program order, so the checks do not
    // depend on the types the pass picked.
    auto store_sizes = [&](const char *name) {
        std::vector<uint64_t> sizes;
        for (const Instruction &i : instructions(*m->getFunction(name)))
            if (auto *s = dyn_cast<StoreInst>(&i))
                sizes.push_back(m->getDataLayout().getTypeStoreSize(s->getValueOperand()->getType()));
        return sizes;
    };
    // Four i32 stores of 4 bytes fill the 128-bit register exactly. The braces make a vector with
    // the single element 16, not one with sixteen zeros.
    EXPECT_EQ(store_sizes("sixteen"), std::vector<uint64_t>{ 16 });
    // Five i16 stores make 10 bytes, a size that isLegalToVectorizeStoreChain refuses, so the
    // chain has to be split. How it is split is left open.
    for (uint64_t size : store_sizes("ten"))
        EXPECT_NE(size, 10u);
    // Also keeps the loop above from passing on an empty list, which would mean that the stores
    // had been lost.
    EXPECT_GT(store_sizes("ten").size(), 1u);
}

} // namespace
