/* The GPU's machine passes over a module that has been through the IR
 * stage, up to the finished clauses, then every machine function walked by
 * the clause wait checker: shared by the OpenCL corpus and the shader
 * tests, so that both check the same thing the same way. */
#ifndef ZUNO_BACKEND_CLAUSE_CHECK_PIPELINE_H
#define ZUNO_BACKEND_CLAUSE_CHECK_PIPELINE_H

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include "compiler/backend/late/tests/clause_wait_checker.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

/* Runs a callback on each machine function where it stands in the
 * pipeline. */
struct clause_check_pass : llvm::MachineFunctionPass {
    static inline char ID = 0;
    std::function<void(llvm::MachineFunction &)> check;
    explicit clause_check_pass(std::function<void(llvm::MachineFunction &)> c)
        : llvm::MachineFunctionPass(ID), check(std::move(c))
    {
    }
    bool runOnMachineFunction(llvm::MachineFunction &mf) override
    {
        check(mf);
        return false;
    }
};

/* Collects the text of error diagnostics. */
struct clause_check_errors : llvm::DiagnosticHandler {
    std::string &errors;
    explicit clause_check_errors(std::string &e) : errors(e) {}
    bool handleDiagnostics(const llvm::DiagnosticInfo &info) override
    {
        if (info.getSeverity() == llvm::DS_Error) {
            llvm::raw_string_ostream stream(errors);
            llvm::DiagnosticPrinterRawOStream printer(stream);
            info.print(printer);
            stream << "\n";
        }
        return true;
    }
};

struct clause_check {
    bool compiled = false; /* no error diagnostic on the way */
    unsigned functions = 0;
    unsigned messages = 0; /* message clauses */
    /* The finished code's clauses, tuples and NOP positions. */
    unsigned clauses = 0, tuples = 0, nops = 0;
    std::string faults; /* the wait checker's findings, by function */
    std::string errors;
};

/* The machine pipeline of `tm` (as the code generator builds it) over
 * `module`, after what `prelude` adds first (library information, say);
 * each function's finished clauses counted and checked, then handed to
 * `also` when given. */
inline clause_check kestrin_check_machine_clauses(
    llvm::Module &module, llvm::LLVMTargetMachine &tm,
    const std::function<void(llvm::legacy::PassManager &)> &prelude = nullptr,
    const std::function<void(llvm::MachineFunction &)> &also = nullptr)
{
    clause_check result;
    llvm::legacy::PassManager manager;
    if (prelude)
        prelude(manager);
    manager.add(llvm::createTargetTransformInfoWrapperPass(tm.getTargetIRAnalysis()));
    llvm::TargetPassConfig *config = tm.createPassConfig(manager);
    manager.add(config);
    manager.add(new llvm::MachineModuleInfoWrapperPass(&tm));
    if (config->addISelPasses()) {
        result.errors = "no selection passes";
        return result;
    }
    config->addMachinePasses();
    config->setInitialized();
    manager.add(new clause_check_pass([&](llvm::MachineFunction &mf) {
        ++result.functions;
        for (llvm::MachineBasicBlock &mbb : mf)
            for (llvm::MachineInstr *h : llvm::kestrinBlockClauses(mbb))
                result.messages += llvm::kestrinMessageKind(llvm::kestrinFindClauseMessage(*h)) < 16;
        for (llvm::MachineBasicBlock &mbb : mf)
            for (const llvm::MachineInstr &mi : mbb.instrs()) {
                result.clauses += mi.getOpcode() == llvm::Kestrin::CLAUSE_BEGIN;
                const unsigned slot = llvm::kestrinInstrSlotClass(mi);
                if (slot != llvm::P_FMA && slot != llvm::P_ADD)
                    continue;
                result.tuples += slot == llvm::P_ADD;
                result.nops += llvm::kestrinIsOpcodeGroupA(mi.getOpcode());
            }
        if (getenv("ZUNO_TEST_DUMP_CLAUSES"))
            mf.print(llvm::errs());
        /* PHI elimination lowers only the PHIs that head a block: one left
         * anywhere else reaches the finished code as a no-op. */
        for (llvm::MachineBasicBlock &mbb : mf)
            for (llvm::MachineInstr &mi : mbb.instrs())
                if (mi.isPHI())
                    result.faults += mf.getName().str() + ": a PHI in the finished code of bb." +
                                     std::to_string(mbb.getNumber()) + "\n";
        kestrin_wait_checker checker(mf);
        checker.entry = !kestrinIsOtherFunction(mf.getFunction());
        if (!checker.run())
            result.faults += mf.getName().str() + ":\n" + checker.report();
        if (also)
            also(mf);
    }));
    llvm::LLVMContext &context = module.getContext();
    std::unique_ptr<llvm::DiagnosticHandler> previous = context.getDiagnosticHandler();
    context.setDiagnosticHandler(std::make_unique<clause_check_errors>(result.errors));
    manager.run(module);
    context.setDiagnosticHandler(std::move(previous));
    result.compiled = result.errors.empty();
    return result;
}

#endif
