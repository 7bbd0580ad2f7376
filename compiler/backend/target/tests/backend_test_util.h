/* A small fixture for the target's tests: a target machine, an LLVM
 * module (in a context with a vendor metadata pool) with its data layout and
 * triple, functions with machine functions, container records, and the
 * error diagnostics they produced. */
#ifndef ZUNO_BACKEND_TEST_UTIL_H
#define ZUNO_BACKEND_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/AsmParser/Parser.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/SourceMgr.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/target/zuno_backend_provisional.h"
#include "compiler/backend/zuno_backend.h"

/* Every processor of the target, each revision by name. */
inline const char *const kestrin_all_gpus[] = { "kq1",      "kq1.r0p0", "kq1.r0p1", "kq2",      "kq2.r0p0", "kq2.r0p1",
                                                "kq2.r0p2", "kq2.r0p3", "kq3",      "kq3.r0p0", "kq3.r0p1", "kq3.r1p0",
                                                "kq3.r1p1", "kq4",      "kq4.r0p0", "kq5",      "kq5.r0p0", "kq6",
                                                "kq6.r0p0", "kq6.r1p0", "kq7",      "kq7.r0p0", "kq9",      "kq9.r0p0" };

/* The characters of a record string. */
inline std::string kestrin_stri_text(const cmpbe_chunk_STRI &s)
{
    return s.data ? std::string(reinterpret_cast<const char *>(s.data), s.size) : std::string();
}

/* Collects the context's diagnostics as printed text into `errors`, which
 * must outlive the context's use. */
inline void kestrin_collect_diagnostics(llvm::LLVMContext &ctx, std::vector<std::string> &errors)
{
    ctx.setDiagnosticHandlerCallBack(
        [](const llvm::DiagnosticInfo &info, void *list) {
            std::string text;
            llvm::raw_string_ostream out(text);
            llvm::DiagnosticPrinterRawOStream printer(out);
            info.print(printer);
            static_cast<std::vector<std::string> *>(list)->push_back(out.str());
        },
        &errors);
}

/* IR text as a module of `ctx`; null, with the parser's message as a test
 * failure naming `what`, when it does not parse. */
inline std::unique_ptr<llvm::Module> kestrin_parse_ir(llvm::LLVMContext &ctx, const std::string &text,
                                                      const std::string &what)
{
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, ctx);
    if (!module) {
        std::string message;
        llvm::raw_string_ostream out(message);
        error.print(what.c_str(), out);
        ADD_FAILURE() << out.str();
    }
    return module;
}

/* A value (a function: its whole text) or a module as printed. */
inline std::string kestrin_printed(const llvm::Value &value)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    value.print(out);
    return out.str();
}
inline std::string kestrin_printed(const llvm::Module &module)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    module.print(out, nullptr);
    return out.str();
}

/* Holes of instruction size left in the heap, a different set for each
 * `round`, while the object lives: what is allocated next (a parsed module's
 * instructions) lands in a different address order on each round, so a
 * pass whose output follows heap addresses shows it. */
struct kestrin_heap_holes {
    std::vector<std::unique_ptr<char[]>> blocks;

    explicit kestrin_heap_holes(unsigned round)
    {
        for (unsigned i = 0; i < 512; ++i)
            blocks.emplace_back(new char[64 + (i % 5) * 16]);
        for (unsigned i = 0; i < blocks.size(); ++i)
            if ((i * 2654435761u + round * 40503u) % 7 < 3)
                blocks[i].reset();
    }
};

/* Fails the test with the verifier's message when `module` is broken. */
inline void kestrin_expect_verified(const llvm::Module &module)
{
    std::string errors;
    llvm::raw_string_ostream out(errors);
    EXPECT_FALSE(llvm::verifyModule(module, &out)) << out.str();
}

struct kestrin_fixture {
    KestrinContext kctx;
    llvm::LLVMContext &ctx = kctx.getLLVMContext();
    std::unique_ptr<llvm::KestrinTargetMachine> tm;
    std::unique_ptr<llvm::Module> module;
    std::unique_ptr<llvm::MachineModuleInfo> mmi;
    std::vector<std::string> errors;

    /* A machine for the triple, GPU and features; fails the test when none
     * can be made. */
    explicit kestrin_fixture(const char *triple = "kestrin---qcf2", const char *gpu = "kq1",
                             const char *features = "")
    {
        kestrin_collect_diagnostics(ctx, errors);
        std::string error;
        tm = kestrinCreateTargetMachine(KestrinTriple(triple), gpu, features, llvm::TargetOptions(), error);
        if (!tm) {
            ADD_FAILURE() << "no target machine: " << error;
            return;
        }
        module = std::make_unique<llvm::Module>("test", ctx);
        module->setTargetTriple(triple);
        module->setDataLayout(tm->createDataLayout());
        mmi = std::make_unique<llvm::MachineModuleInfo>(tm.get());
    }

    const llvm::KestrinSubtarget &subtarget() const { return tm->getSubtarget(); }
    const llvm::KestrinRegisterInfo &regs() const { return *subtarget().getRegisterInfo(); }
    const llvm::TargetInstrInfo &instrs() const { return *subtarget().getInstrInfo(); }

    /* A function `void name()` whose body is one return (or `body` fills
     * it before the return). */
    llvm::Function *function(const char *name, void (*body)(llvm::IRBuilder<> &, llvm::Module &) = nullptr)
    {
        llvm::FunctionType *type = llvm::FunctionType::get(llvm::Type::getVoidTy(ctx), false);
        llvm::Function *f = llvm::Function::Create(type, llvm::Function::ExternalLinkage, name, *module);
        llvm::IRBuilder<> b(llvm::BasicBlock::Create(ctx, "entry", f));
        if (body)
            body(b, *module);
        b.CreateRetVoid();
        return f;
    }

    llvm::MachineFunction &machine_function(llvm::Function *f) { return mmi->getOrCreateMachineFunction(*f); }

    /* The module through LLVM's own code-generation flow
     * (addPassesToEmitFile, as the OpenCL compiler runs it); false when the
     * flow cannot be built. */
    bool emit_with_llvm()
    {
        std::string bytes;
        llvm::raw_string_ostream raw(bytes);
        llvm::buffer_ostream out(raw);
        llvm::legacy::PassManager pm;
        if (tm->addPassesToEmitFile(pm, out, nullptr, llvm::CGFT_ObjectFile))
            return false;
        pm.run(*module);
        return true;
    }

    /* A zeroed record from the context's pool. */
    template <typename T> T *record()
    {
        T *r = static_cast<T *>(kestrin_pool_alloc(kestrinContextPool(ctx), sizeof(T)));
        if (r)
            memset(r, 0, sizeof(T));
        return r;
    }

    /* A machine function with one empty block, for instructions. */
    llvm::MachineFunction &machine_function_with_block(const char *name, llvm::MachineBasicBlock *&block)
    {
        llvm::MachineFunction &mf = machine_function(function(name));
        block = mf.CreateMachineBasicBlock();
        mf.push_back(block);
        return mf;
    }
};

#endif
