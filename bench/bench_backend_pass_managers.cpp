/* The per-pass overhead of the GPU pass managers beside LLVM's legacy pass
 * manager: the same list (a few analyses and many passes that change
 * nothing) over the same module, one with a 5,000-instruction function and
 * one with 200 functions. The passes do little, so the time is mostly the
 * managers' own. Read the ratio. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/InitializePasses.h>
#include <llvm/PassInfo.h>

#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* The module-level analyses that basic-aa and scalar-evolution ask for are
 * named too: the GPU managers schedule nothing on a pass's behalf. */
const char *const immutables[] = { "assumption-cache-tracker", "targetlibinfo" };
const char *const analyses[] = { "domtree", "loops", "basic-aa", "aa", "scalar-evolution" };
const unsigned idle_passes = 20; /* "cfinserter": registered, changes nothing */

/* `functions` functions of `blocks` blocks, each block `per_block`
 * arithmetic instructions and a branch to the next. */
std::unique_ptr<Module> make_module(LLVMContext &ctx, unsigned functions, unsigned blocks, unsigned per_block)
{
    auto module = std::make_unique<Module>("bench", ctx);
    Type *i32 = Type::getInt32Ty(ctx);
    for (unsigned f = 0; f < functions; ++f) {
        Function *fn = Function::Create(FunctionType::get(i32, { i32, i32 }, false), Function::ExternalLinkage,
                                        "f" + std::to_string(f), *module);
        IRBuilder<> b(BasicBlock::Create(ctx, "entry", fn));
        Value *x = fn->getArg(0), *y = fn->getArg(1);
        for (unsigned k = 0; k < blocks; ++k) {
            for (unsigned i = 0; i < per_block; ++i) {
                x = b.CreateAdd(x, y);
                y = b.CreateXor(y, x);
            }
            BasicBlock *next = BasicBlock::Create(ctx, "b", fn);
            b.CreateBr(next);
            b.SetInsertPoint(next);
        }
        b.CreateRet(x);
    }
    return module;
}

std::unique_ptr<Module> make_module(LLVMContext &ctx, bool one_large)
{
    /* 5,000 instructions in one function, or 200 functions of 25. */
    return one_large ? make_module(ctx, 1, 50, 50) : make_module(ctx, 200, 4, 3);
}

Pass *make_pass(const char *argument)
{
    return zunoLookupPass(argument)->createPass();
}

void BM_zuno_pass_manager(benchmark::State &state)
{
    KestrinContext kctx;
    std::unique_ptr<Module> module = make_module(kctx.getLLVMContext(), state.range(0) != 0);
    ZunoPipelineBuilder builder;
    for (const char *argument : immutables)
        builder.addPass(ZunoPassEntry{ std::shared_ptr<Pass>(make_pass(argument)), zunoLookupPass(argument) });
    std::vector<ZunoPassEntry> group;
    for (const char *argument : analyses)
        group.push_back(ZunoPassEntry{ std::shared_ptr<Pass>(make_pass(argument)), zunoLookupPass(argument) });
    for (unsigned i = 0; i < idle_passes; ++i)
        group.push_back(ZunoPassEntry{ std::shared_ptr<Pass>(make_pass("cfinserter")), zunoLookupPass("cfinserter") });
    builder.addPass(builder.addFunctionPassGroup(group.data(), group.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(builder.getPassManager().run(*module));
}

void BM_legacy_pass_manager(benchmark::State &state)
{
    KestrinContext kctx;
    std::unique_ptr<Module> module = make_module(kctx.getLLVMContext(), state.range(0) != 0);
    legacy::PassManager pm;
    for (const char *argument : immutables)
        pm.add(make_pass(argument));
    for (const char *argument : analyses)
        pm.add(make_pass(argument));
    for (unsigned i = 0; i < idle_passes; ++i)
        pm.add(make_pass("cfinserter"));
    for (auto _ : state)
        benchmark::DoNotOptimize(pm.run(*module));
}

/* 1: one function of 5,000 instructions; 0: 200 functions. */
BENCHMARK(BM_zuno_pass_manager)->Arg(1)->Arg(0);
BENCHMARK(BM_legacy_pass_manager)->Arg(1)->Arg(0);

std::string bench_legacy_baseline(const std::string &name)
{
    const std::string prefix = "BM_zuno_pass_manager";
    return name.compare(0, prefix.size(), prefix) == 0 ? "BM_legacy_pass_manager" + name.substr(prefix.size()) : "";
}

} // namespace

int main(int argc, char **argv)
{
    kestrinInitializeBackend();
    return bench_ratio_run(argc, argv, bench_legacy_baseline, "legacy", 32, 5);
}
