/* The IR benchmarks' kernels, modelled on piglit's OpenCL C programs
 * (scalar and 64-bit arithmetic, a reduction loop, float multiply-add and
 * selects, gathers through loaded indices), written so that the GPU and
 * LLVM's x86-64 target compile exactly the same module: the index a
 * work-item takes is an argument. */
#ifndef ZUNO_BENCH_BACKEND_IR_KERNELS_H
#define ZUNO_BENCH_BACKEND_IR_KERNELS_H

#include <string.h>

#include <memory>
#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Target/TargetMachine.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/zuno_backend.h"

extern "C" {
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86Target();
void LLVMInitializeX86TargetMC();
void LLVMInitializeX86AsmPrinter();
}

namespace bench_ir_kernels {

using namespace llvm;

inline const char bench_kernels[] = R"(
define void @__entry_arith(i32 addrspace(1)* %out, i32 addrspace(1)* %a, i32 addrspace(1)* %b, i32 %i) {
  %pa = getelementptr i32, i32 addrspace(1)* %a, i32 %i
  %pb = getelementptr i32, i32 addrspace(1)* %b, i32 %i
  %x = load i32, i32 addrspace(1)* %pa
  %y = load i32, i32 addrspace(1)* %pb
  %s = add i32 %x, %y
  %d = sub i32 %x, %y
  %m = mul i32 %s, %d
  %t = xor i32 %m, %x
  %u = shl i32 %t, 3
  %po = getelementptr i32, i32 addrspace(1)* %out, i32 %i
  store i32 %u, i32 addrspace(1)* %po
  ret void
}

define void @__entry_ulong(i64 addrspace(1)* %out, i64 %a, i64 %b, i32 %i) {
  %s = add i64 %a, %b
  %l = shl i64 %s, 5
  %r = lshr i64 %l, 2
  %x = xor i64 %r, %b
  %po = getelementptr i64, i64 addrspace(1)* %out, i32 %i
  store i64 %x, i64 addrspace(1)* %po
  ret void
}

define void @__entry_reduce(i32 addrspace(1)* %out, i32 addrspace(1)* %in, i32 %n, i32 %i) {
entry:
  %any = icmp sgt i32 %n, 0
  br i1 %any, label %loop, label %done
loop:
  %j = phi i32 [ 0, %entry ], [ %next, %loop ]
  %acc = phi i32 [ 0, %entry ], [ %sum, %loop ]
  %p = getelementptr i32, i32 addrspace(1)* %in, i32 %j
  %v = load i32, i32 addrspace(1)* %p
  %sum = add i32 %acc, %v
  %next = add i32 %j, 1
  %more = icmp slt i32 %next, %n
  br i1 %more, label %loop, label %done
done:
  %result = phi i32 [ 0, %entry ], [ %sum, %loop ]
  %po = getelementptr i32, i32 addrspace(1)* %out, i32 %i
  store i32 %result, i32 addrspace(1)* %po
  ret void
}

define void @__entry_mad(float addrspace(1)* %out, float addrspace(1)* %a, float addrspace(1)* %b, float %c, i32 %i) {
  %pa = getelementptr float, float addrspace(1)* %a, i32 %i
  %pb = getelementptr float, float addrspace(1)* %b, i32 %i
  %x = load float, float addrspace(1)* %pa
  %y = load float, float addrspace(1)* %pb
  %m = fmul float %x, %y
  %s = fadd float %m, %c
  %lt = fcmp olt float %s, 0.0
  %r = select i1 %lt, float %x, float %s
  %po = getelementptr float, float addrspace(1)* %out, i32 %i
  store float %r, float addrspace(1)* %po
  ret void
}

define void @__entry_gather(float addrspace(1)* %out, i32 addrspace(1)* %index, float addrspace(1)* %in, i32 %i) {
  %pi = getelementptr i32, i32 addrspace(1)* %index, i32 %i
  %j = load i32, i32 addrspace(1)* %pi
  %p0 = getelementptr float, float addrspace(1)* %in, i32 %j
  %j1 = add i32 %j, 1
  %p1 = getelementptr float, float addrspace(1)* %in, i32 %j1
  %x = load float, float addrspace(1)* %p0
  %y = load float, float addrspace(1)* %p1
  %s = fadd float %x, %y
  %po = getelementptr float, float addrspace(1)* %out, i32 %i
  store float %s, float addrspace(1)* %po
  ret void
}
)";

/* Keeps the text of the first error diagnostic. */
struct first_error : DiagnosticHandler {
    std::string &text;
    explicit first_error(std::string &t) : text(t) {}
    bool handleDiagnostics(const DiagnosticInfo &info) override
    {
        if (info.getSeverity() == DS_Error && text.empty()) {
            raw_string_ostream out(text);
            DiagnosticPrinterRawOStream printer(out);
            info.print(printer);
            out.flush();
            if (text.empty())
                text = "an error";
        }
        return true;
    }
};

/* The kernels parsed for `tm` in `ctx`; with `GpuRecord`, given the
 * module record the GPU's container takes its stage from: a compute module
 * (of a language that asks for no kernel-argument metadata, which the
 * x86-64 peer would not read). Null with `failure` set when the text does
 * not parse or the record cannot be made. */
inline std::unique_ptr<Module> make_module(LLVMContext &ctx, const TargetMachine &tm, bool GpuRecord,
                                           std::string &failure)
{
    SMDiagnostic error;
    std::unique_ptr<Module> module = parseAssemblyString(bench_kernels, error, ctx);
    if (!module) {
        failure = error.getMessage().str();
        return nullptr;
    }
    module->setTargetTriple(tm.getTargetTriple().str());
    module->setDataLayout(tm.createDataLayout());
    if (GpuRecord) {
        cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*module);
        void *compute = record ? kestrin_pool_alloc(kestrinContextPool(ctx), sizeof(cmpbe_chunk_CCOM)) : nullptr;
        if (!compute) {
            failure = "no module record";
            return nullptr;
        }
        memset(compute, 0, sizeof(cmpbe_chunk_CCOM));
        record->ccom = static_cast<cmpbe_chunk_CCOM *>(compute);
        record->ccom->cmmn.vela.lang = cmpbe_chunk_VELA_lang_ESSL310;
    }
    return module;
}

/* The GPU's back end and LLVM's x86-64 target, the peer its work is
 * measured against, registered once at start-up. */
inline void bench_register_gpu_and_x86()
{
    kestrinInitializeBackend();
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86Target();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86AsmPrinter();
}

/* LLVM's x86-64 target machine at the default optimisation level, or null
 * when LLVM has no such target. */
inline std::unique_ptr<TargetMachine> bench_x86_machine()
{
    std::string error;
    const Target *target = TargetRegistry::lookupTarget("x86_64-pc-linux-gnu", error);
    return std::unique_ptr<TargetMachine>(
        target ? target->createTargetMachine("x86_64-pc-linux-gnu", "", "", TargetOptions(), None, None,
                                             CodeGenOpt::Default)
               : nullptr);
}

} // namespace bench_ir_kernels

#endif
