/* The one entry of the reload test's shared object: starts the back end,
 * makes a target machine and runs a pipeline of the back end's passes under
 * the GPU pass managers with pass timing on, as a compiler bridge would. */
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassInfo.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

extern "C" __attribute__((visibility("default"))) int zuno_backend_dltest_run(void)
{
    kestrinInitializeBackend();
    std::string error;
    std::unique_ptr<llvm::KestrinTargetMachine> tm =
        kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), "kq5", "", llvm::TargetOptions(), error);
    if (!tm || !tm->getSubtarget().hasTlsaddresshashing())
        return 0;

    KestrinContext context;
    llvm::LLVMContext &ctx = context.getLLVMContext();
    llvm::Module module("reload", ctx);
    llvm::Function *f = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(ctx), false),
                                               llvm::Function::ExternalLinkage, "f", module);
    llvm::IRBuilder<>(llvm::BasicBlock::Create(ctx, "entry", f)).CreateRetVoid();
    llvm::ZunoPipelineBuilder builder;
    llvm::ZunoPassEntry passes[] = { builder.instantiatePass("domtree", *tm), builder.instantiatePass("ZunoPreISel", *tm),
                                     builder.instantiatePass("ZunoScalarizer", *tm) };
    builder.addPass(builder.instantiatePass("ZunoPilotShader", *tm));
    builder.addPass(builder.addFunctionPassGroup(passes, 3));
    const bool timing = llvm::TimePassesIsEnabled;
    llvm::TimePassesIsEnabled = true;
    builder.getPassManager().run(module);
    llvm::TimePassesIsEnabled = timing;
    return builder.hasError() ? 0 : 1;
}
