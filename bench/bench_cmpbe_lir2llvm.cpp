/* lir2llvm plus LLVM's verifier on shader-like modules of about 5,000 IR
 * nodes (one of arithmetic, one of varying loads and texture lookups),
 * against building the same LLVM IR directly with IRBuilder (and verifying
 * it) in the same run: the floor any translation has to pay.
 * Each row counts IR nodes, so rows read as nodes per second; the ratio
 * line gives lir2llvm's time as a multiple of the floor's (the aim is at
 * most 3). Loading the IR text is outside the timed region. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>

#include "bench_ratio.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

namespace {

// Two kinds of shader module are each produced in two ways: as IR text that is loaded and
// translated by lir2llvm, and as direct IRBuilder calls that make the matching LLVM IR. The text
// generators and the IRBuilder rows are parallel descriptions of the same code, so a change to a
// chain or step in one needs the same change in the other, and in the node counts. Both sides
// include LLVM's verifier in the timing. run_lir2llvm serves both translation rows, and
// baseline_of tells the reporter which IRBuilder row each is measured against.
const int kFunctions = 40;
const int kChain = 116; /* chain nodes per function; about 125 nodes each */

// A zero-byte request becomes one byte, because malloc(0) is allowed to return null.
void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

/* Chain node k: fadd, fmul, fmax or a lane swap of the value before. */
std::string irtext_function(int index)
{
    // %1 is the vector parameter, %2 the scalar one, and %3 the scalar copied into all four lanes.
    // The chain therefore starts at %4.
    std::string s = "define <4 x f32> @f" + std::to_string(index) + "(<4 x f32>, f32) {\nbb0:\n"
                    "  %1 = getparam <4 x f32> 0\n  %2 = getparam f32 1\n  %3 = swizzle <4 x f32> 0s0000 %2\n";
    int last = 1;
    for (int k = 0; k < kChain; ++k) {
        const int n = 4 + k;
        const std::string prev = "%" + std::to_string(last);
        // With 116 nodes each case occurs 29 times. The first round is %4 = fadd %1, %3, then %5 =
        // fmul %4, %1, then %6 = fmax %5, %3, then %7 = a swizzle of %6. BM_irbuilder has the same
        // switch, and the two must agree.
        switch (k % 4) {
        case 0: s += "  %" + std::to_string(n) + " = fadd <4 x f32> " + prev + ", %3\n"; break;
        case 1: s += "  %" + std::to_string(n) + " = fmul <4 x f32> " + prev + ", %1\n"; break;
        case 2: s += "  %" + std::to_string(n) + " = fmax <4 x f32> " + prev + ", %3\n"; break;
        default: s += "  %" + std::to_string(n) + " = swizzle <4 x f32> 0s1032 " + prev + "\n"; break;
        }
        last = n;
    }
    // The chain ends at %119, so the phi is %120, followed by the add %121, the lane read %122 and
    // the compare %123.
    const int phi = 4 + kChain;
    s += "  br label %bb1\n\nbb1:\n";
    // %121 is used here before the line that defines it, because it comes round the loop from bb1.
    s += "  %" + std::to_string(phi) + " = phi <4 x f32> [%" + std::to_string(last) + ", %bb0], [%" +
         std::to_string(phi + 1) + ", %bb1]\n";
    s += "  %" + std::to_string(phi + 1) + " = fadd <4 x f32> %" + std::to_string(phi) + ", %3\n";
    s += "  %" + std::to_string(phi + 2) + " = swizzle f32 0s0 %" + std::to_string(phi + 1) + "\n";
    s += "  %" + std::to_string(phi + 3) + " = fcmp _olt b32 %" + std::to_string(phi + 2) + ", %2\n";
    s += "  br %" + std::to_string(phi + 3) + ", label %bb1, label %bb2\n\nbb2:\n  ret %" + std::to_string(phi + 1) +
         "\n}\n\n";
    return s;
}

const std::string &irtext_module()
{
    // Built by the lambda on the first call and kept. The caller evaluates it as an argument,
    // before the timed loop begins.
    static const std::string text = [] {
        std::string s = "!target {kind=fragment_shader, hw_rev=0x130000}\n!context {backend=gles}\n";
        for (int i = 0; i < kFunctions; ++i)
            s += irtext_function(i);
        // main only returns and calls none of the generated functions, so its work is negligible;
        // kNodes leaves it out.
        return s + "define void @main() entrypoint {\nbb0:\n  ret\n}\n";
    }();
    return text;
}

// Per function: 3 values before the chain, 116 in it, 4 in the loop block and 1 for the return, so
// 124. Times 40 functions that makes 4,960.
const int64_t kNodes = int64_t(kFunctions) * (3 + kChain + 4 + 1);

// Context, module and functions are made and destroyed inside the loop, so the whole life of the
// module is timed.
void BM_irbuilder(benchmark::State &state)
{
    using namespace llvm;
    for (auto _ : state) {
        LLVMContext context;
        Module module("GLES shader", context);
        module.setTargetTriple("kestrin---qcf2");
        IRBuilder<> b(context);
        Type *f32 = b.getFloatTy();
        auto *v4 = FixedVectorType::get(f32, 4);
        // Declared once per module and shared by all the calls, so the chain loop pays only for
        // creating calls.
        Function *fmax = kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_fmax, {v4});
        for (int i = 0; i < kFunctions; ++i) {
            Function *f = Function::Create(FunctionType::get(v4, {v4, f32}, false), GlobalValue::ExternalLinkage,
                                           "f" + std::to_string(i), &module);
            // The IR text begins at bb0; here a separate entry block just branches to it, giving
            // four blocks per function.
            BasicBlock *entry = BasicBlock::Create(context, "entry", f);
            BasicBlock *bb0 = BasicBlock::Create(context, "bb0", f);
            BasicBlock *bb1 = BasicBlock::Create(context, "bb1", f);
            BasicBlock *bb2 = BasicBlock::Create(context, "bb2", f);
            b.SetInsertPoint(entry);
            b.CreateBr(bb0);
            b.SetInsertPoint(bb0);
            Value *x = f->getArg(0);
            // shufflevector takes only vectors, so the scalar first goes into lane 0 of a
            // one-element vector. The all-zero mask then copies that lane four times, as the
            // 0s0000 swizzle does in the text.
            Value *one = b.CreateInsertElement(UndefValue::get(FixedVectorType::get(f32, 1)), f->getArg(1),
                                               b.getInt32(0));
            Value *splat = b.CreateShuffleVector(one, UndefValue::get(one->getType()), ArrayRef<int>{0, 0, 0, 0});
            Value *last = x;
            for (int k = 0; k < kChain; ++k) {
                switch (k % 4) {
                case 0: last = b.CreateFAdd(last, splat); break;
                case 1: last = b.CreateFMul(last, x); break;
                case 2: last = b.CreateCall(fmax, {last, splat}); break;
                default:
                    // Swaps neighbouring lanes, turning (a, b, c, d) into (b, a, d, c), which is
                    // the text's 0s1032.
                    last = b.CreateShuffleVector(last, UndefValue::get(v4), ArrayRef<int>{1, 0, 3, 2});
                    break;
                }
            }
            b.CreateBr(bb1);
            b.SetInsertPoint(bb1);
            // The phi has to be the first instruction in bb1, but one of its inputs is the add
            // created after it. It starts empty, and both incoming values are attached once next
            // exists.
            PHINode *phi = b.CreatePHI(v4, 0);
            Value *next = b.CreateFAdd(phi, splat);
            Value *lane = b.CreateExtractElement(next, b.getInt32(0));
            // Goes round again while lane 0 of the sum is below the scalar parameter. The ordered
            // compare is false for NaN, so a NaN leaves the loop.
            b.CreateCondBr(b.CreateFCmpOLT(lane, f->getArg(1)), bb1, bb2);
            phi->addIncoming(last, bb0);
            phi->addIncoming(next, bb1);
            b.SetInsertPoint(bb2);
            b.CreateRet(next);
        }
        Function *main = Function::Create(FunctionType::get(b.getVoidTy(), false), GlobalValue::ExternalLinkage,
                                          "main", &module);
        b.SetInsertPoint(BasicBlock::Create(context, "entry", main));
        b.CreateRetVoid();
        // verifyModule returns true when the module is broken. It sits inside the loop because
        // run_lir2llvm times the same check.
        bool broken = verifyModule(module);
        benchmark::DoNotOptimize(broken);
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

/* Loads `text` outside the timing, then times lir2llvm and LLVM's verifier
 * on it; `nodes` IR nodes per iteration. */
void run_lir2llvm(benchmark::State &state, const std::string &text, int64_t nodes)
{
    for (auto _ : state) {
        // The translation leaves its result in the shader, so each iteration loads a new one, with
        // the clock stopped.
        state.PauseTiming();
        cmpbep_shader *shader =
            cmpbep_irtext_load_buffer(text.data(), uint32_t(text.size()), bench_alloc, bench_free, nullptr);
        if (!shader) {
            state.SkipWithError("the module does not load");
            break;
        }
        // The empty braces zero the fields that are not set below.
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        state.ResumeTiming();
        const int ok = cmpbep_run_lir2llvm(&ctx);
        // The short circuit matters: after a failed translation llvm_module is not dereferenced,
        // and the row is reported as broken.
        bool broken = !ok || llvm::verifyModule(*static_cast<llvm::Module *>(shader->llvm_module));
        state.PauseTiming();
        // The verdict is already in broken by now, as the verifier needs the module that goes away
        // with the shader.
        cmpbep_shader_destroy(shader);
        // Restarted ahead of the check, so the iteration ends with the clock running, whichever
        // way it leaves.
        state.ResumeTiming();
        if (broken) {
            state.SkipWithError("lir2llvm failed or made a broken module");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_lir2llvm(benchmark::State &state)
{
    run_lir2llvm(state, irtext_module(), kNodes);
}

/* ---- varyings and textures ---------------------------------------------------------------------------- */

const int kAccessSteps = 39; /* each a varying load, a texture lookup and an add */

// %1 and %2 are the parameters and %3 to %6 constants shared by all the steps. The sum starts as
// %2, and each step adds its lookup to it, so no lookup result is left unused.
std::string access_function(int index)
{
    std::string s = "define <4 x f32> @t" + std::to_string(index) + "(i32, <4 x f32>) {\nbb0:\n"
                    "  %1 = getparam i32 0\n  %2 = getparam <4 x f32> 1\n  %3 = constant i32 0x10\n"
                    "  %4 = constant i32 0x1\n  %5 = constant f32 0x0\n  %6 = constant <2 x i32> (0x0, 0x0)\n";
    int last = 2;
    for (int k = 0; k < kAccessSteps; ++k) {
        // Three numbers per step: the load is n, the lookup n + 1 and the add n + 2. Step 0 takes
        // %7 to %9 and step 38 takes %121 to %123, which is the value returned.
        const int n = 7 + 3 * k;
        s += "  %" + std::to_string(n) + " = fld_var <4 x f32> %1, %3\n";
        s += "  %" + std::to_string(n + 1) + " = tex_tex { 5 } <4 x f32> %4, %4, %" + std::to_string(n) + ", %5, %6\n";
        s += "  %" + std::to_string(n + 2) + " = fadd <4 x f32> %" + std::to_string(last) + ", %" + std::to_string(n + 1) +
             "\n";
        last = n + 2;
    }
    return s + "  ret %" + std::to_string(last) + "\n}\n\n";
}

const std::string &access_module()
{
    static const std::string text = [] {
        std::string s = "!target {kind=fragment_shader, hw_rev=0x130000}\n!context {backend=gles}\n";
        for (int i = 0; i < kFunctions; ++i)
            s += access_function(i);
        return s + "define void @main() entrypoint {\nbb0:\n  ret\n}\n";
    }();
    return text;
}

// 6 leading values, 3 * 39 = 117 in the steps and 1 return make 124 per function, or 4,960 in all,
// the same total as kNodes.
const int64_t kAccessNodes = int64_t(kFunctions) * (6 + 3 * kAccessSteps + 1);

// The counterpart of access_module, with the intrinsics declared once per module and the sum
// carried in last through the steps.
void BM_irbuilder_access(benchmark::State &state)
{
    using namespace llvm;
    for (auto _ : state) {
        LLVMContext context;
        Module module("GLES shader", context);
        module.setTargetTriple("kestrin---qcf2");
        IRBuilder<> b(context);
        Type *f32 = b.getFloatTy();
        auto *v4 = FixedVectorType::get(f32, 4);
        Function *perspective = kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_ldvar_perspective);
        Function *center = kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_ldvar_center);
        Function *load = kestrinGetIntrinsicDeclaration(&module, KestrinIntrinsic::kestrin_ld_var, {v4});
        for (int i = 0; i < kFunctions; ++i) {
            Function *f = Function::Create(FunctionType::get(v4, {b.getInt32Ty(), v4}, false),
                                           GlobalValue::ExternalLinkage, "t" + std::to_string(i), &module);
            BasicBlock *entry = BasicBlock::Create(context, "entry", f);
            BasicBlock *bb0 = BasicBlock::Create(context, "bb0", f);
            b.SetInsertPoint(entry);
            b.CreateBr(bb0);
            b.SetInsertPoint(bb0);
            Value *last = f->getArg(1);
            for (int k = 0; k < kAccessSteps; ++k) {
                // One fld_var in the text stands for three calls here: the perspective call feeds
                // the center call, and that result goes to the load. They are repeated in every
                // step, not shared across the function.
                Value *mode = b.CreateCall(center, {b.CreateCall(perspective)});
                Value *v = b.CreateCall(load, {mode, f->getArg(0)});
                // The text hands the lookup the whole loaded vector, whereas here lanes 0 and 1
                // are extracted and passed as scalars.
                Value *args[] = {b.CreateExtractElement(v, b.getInt32(0)), b.CreateExtractElement(v, b.getInt32(1)),
                                 b.getInt32(1), b.getInt32(1)};
                Value *t = kestrinCreateTextureCall(b, module, args, 4, "", v4, 7, 0, 0, 0, 2, 6, 4, 0, -1, -1);
                last = b.CreateFAdd(last, t);
            }
            b.CreateRet(last);
        }
        Function *main = Function::Create(FunctionType::get(b.getVoidTy(), false), GlobalValue::ExternalLinkage,
                                          "main", &module);
        b.SetInsertPoint(BasicBlock::Create(context, "entry", main));
        b.CreateRetVoid();
        bool broken = verifyModule(module);
        benchmark::DoNotOptimize(broken);
    }
    state.SetItemsProcessed(state.iterations() * kAccessNodes);
}

void BM_lir2llvm_access(benchmark::State &state)
{
    run_lir2llvm(state, access_module(), kAccessNodes);
}

BENCHMARK(BM_irbuilder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lir2llvm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_irbuilder_access)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lir2llvm_access)->Unit(benchmark::kMillisecond);

std::string baseline_of(const std::string &name)
{
    // The longer name has to be tested first. BM_lir2llvm is also a prefix of BM_lir2llvm_access,
    // so in the other order the access row would be measured against the arithmetic floor.
    if (name.compare(0, 18, "BM_lir2llvm_access") == 0)
        return "BM_irbuilder_access";
    return name.compare(0, 11, "BM_lir2llvm") == 0 ? "BM_irbuilder" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    // Runs first so that the library can take its own flags out of argv.
    benchmark::Initialize(&argc, argv);
    // The counts are int64_t, whose underlying type differs between platforms, so they are cast to
    // match %lld.
    fprintf(stdout, "IR nodes per module: %lld (arithmetic), %lld (varyings and textures)\n", (long long)kNodes,
            (long long)kAccessNodes);
    bench_ratio_reporter reporter(baseline_of, "IRBuilder's time (same LLVM IR, verified)", 16, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
