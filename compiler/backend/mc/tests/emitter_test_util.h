/* A small harness for the code emitter's tests: a target machine's MC
 * objects, an MCContext whose diagnostics are collected, and helpers that
 * build MC instructions and encode clauses. */
#ifndef ZUNO_BACKEND_EMITTER_TEST_UTIL_H
#define ZUNO_BACKEND_EMITTER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/Debug.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Target/TargetOptions.h>

#include "compiler/backend/mc/zuno_backend_code_emitter.h"
#include "compiler/backend/mc/zuno_backend_mc_clause.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

struct EmitterHarness {
    std::unique_ptr<llvm::KestrinTargetMachine> TM;
    const llvm::MCSubtargetInfo *STI = nullptr;
    std::unique_ptr<llvm::MCContext> Ctx;
    std::unique_ptr<llvm::KestrinMCCodeEmitter> Emitter;
    std::string Errors;

    /* A GPU with 64-bit clauses and every instruction the tests use. */
    explicit EmitterHarness(const char *Gpu = "kq1")
    {
        std::string error;
        TM = kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), Gpu, "", llvm::TargetOptions(), error);
        EXPECT_TRUE(TM) << error;
        STI = TM->getMCSubtargetInfo();
        reset();
    }

    /* A fresh context (no error recorded). */
    void reset()
    {
        Errors.clear();
        Ctx = std::make_unique<llvm::MCContext>(TM->getTargetTriple(), TM->getMCAsmInfo(), TM->getMCRegisterInfo(),
                                                STI);
        Ctx->setDiagnosticHandler([this](const llvm::SMDiagnostic &D, bool, const llvm::SourceMgr &,
                                         std::vector<const llvm::MDNode *> &) {
            Errors += D.getMessage().str();
            Errors += "\n";
        });
        Emitter = std::make_unique<llvm::KestrinMCCodeEmitter>(*TM->getMCInstrInfo(), *Ctx);
    }

    static llvm::MCOperand reg(unsigned R) { return llvm::MCOperand::createReg(R); }
    static llvm::MCOperand imm(int64_t V) { return llvm::MCOperand::createImm(V); }
    static llvm::MCInst inst(unsigned Opcode, std::initializer_list<llvm::MCOperand> Ops)
    {
        llvm::MCInst mi;
        mi.setOpcode(Opcode);
        for (const llvm::MCOperand &op : Ops)
            mi.addOperand(op);
        return mi;
    }

    /* The target's asm back end and a code emitter over Ctx, as LLVM's
     * registry makes them for a streamer. */
    std::unique_ptr<llvm::MCAsmBackend> asmBackend() const
    {
        llvm::MCTargetOptions options;
        return std::unique_ptr<llvm::MCAsmBackend>(
            TM->getTarget().createMCAsmBackend(*STI, *TM->getMCRegisterInfo(), options));
    }
    std::unique_ptr<llvm::MCCodeEmitter> codeEmitter() const
    {
        return std::unique_ptr<llvm::MCCodeEmitter>(
            TM->getTarget().createMCCodeEmitter(*TM->getMCInstrInfo(), *TM->getMCRegisterInfo(), *Ctx));
    }

    /* The clause's bytes through the streamer's entry point; empty when it
     * failed. */
    std::string encode(const llvm::KestrinMCClause &C, llvm::SmallVectorImpl<llvm::MCFixup> *Fixups = nullptr)
    {
        std::string bytes;
        llvm::raw_string_ostream os(bytes);
        llvm::SmallVector<llvm::MCFixup, 8> local;
        Emitter->encodeInstruction(C.Inst, os, Fixups ? *Fixups : local, *STI);
        os.flush();
        return bytes;
    }

    /* A lone instruction's bytes (its 10-byte tuple word); empty when it
     * failed. */
    std::string encodeLone(const llvm::MCInst &MI)
    {
        std::string bytes;
        llvm::raw_string_ostream os(bytes);
        llvm::SmallVector<llvm::MCFixup, 4> fixups;
        Emitter->encodeInstruction(MI, os, fixups, *STI);
        os.flush();
        return bytes;
    }

    /* The clause's dump with the option set; false when encoding failed. */
    bool dump(const llvm::KestrinMCClause &C, std::string &Text)
    {
        llvm::cl::opt<bool> &opt = kestrinBackendOptions().MCDump;
        opt = true;
        std::string bytes;
        llvm::raw_string_ostream os(bytes);
        llvm::raw_string_ostream text(Text);
        llvm::SmallVector<llvm::MCFixup, 8> fixups;
        Emitter->setDumpStream(&text);
        const bool failed = Emitter->encodeClause(C, *STI, os, fixups, -1);
        Emitter->setDumpStream(nullptr);
        opt = false;
        text.flush();
        return !failed;
    }
};

class EmitterTest : public ::testing::Test, public EmitterHarness {
};

#endif
