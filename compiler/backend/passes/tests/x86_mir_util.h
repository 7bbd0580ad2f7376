/* What the machine-pass tests on x86-64 MIR share (the passes they test
 * use only the instruction info's branch hooks, which x86-64 has): the
 * target machine, with the context's diagnostics printed into a string. */
#ifndef ZUNO_X86_MIR_UTIL_H
#define ZUNO_X86_MIR_UTIL_H

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Target/TargetMachine.h>

extern "C" {
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86Target();
void LLVMInitializeX86TargetMC();
}

/* The x86-64 target machine; null (with a test failure) when LLVM has
 * none. `errors` collects ctx's diagnostics and must outlive ctx's use. */
inline std::unique_ptr<llvm::LLVMTargetMachine> zuno_x86_64_machine(llvm::LLVMContext &ctx, std::string &errors)
{
    static std::once_flag once;
    std::call_once(once, [] {
        LLVMInitializeX86TargetInfo();
        LLVMInitializeX86Target();
        LLVMInitializeX86TargetMC();
    });
    ctx.setDiagnosticHandlerCallBack(
        [](const llvm::DiagnosticInfo &info, void *out) {
            llvm::raw_string_ostream stream(*static_cast<std::string *>(out));
            llvm::DiagnosticPrinterRawOStream printer(stream);
            info.print(printer);
            stream << "\n";
        },
        &errors);
    std::string error;
    const char *triple = "x86_64-unknown-linux-gnu";
    const llvm::Target *target = llvm::TargetRegistry::lookupTarget(triple, error);
    if (!target) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return std::unique_ptr<llvm::LLVMTargetMachine>(static_cast<llvm::LLVMTargetMachine *>(
        target->createTargetMachine(triple, "", "", llvm::TargetOptions(), llvm::None)));
}

#endif
