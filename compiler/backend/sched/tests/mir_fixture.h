/* A target fixture over MIR text: the IR part is read first, so that a
 * test can attach container records before the machine functions are
 * read; `mf` is then the machine function of @f. (Not the one-step
 * kestrin_mir_fixture of target/tests: one test program links both, and
 * two classes of one name break the one-definition rule, which a build
 * that does not inline their constructors shows.) */
#ifndef ZUNO_BACKEND_SCHED_MIR_FIXTURE_H
#define ZUNO_BACKEND_SCHED_MIR_FIXTURE_H

#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/MemoryBuffer.h>

#include "compiler/backend/target/tests/backend_test_util.h"

struct kestrin_staged_mir_fixture : kestrin_fixture {
    std::unique_ptr<llvm::MIRParser> parser;
    std::unique_ptr<llvm::Module> parsed;
    llvm::MachineFunction *mf = nullptr;

    explicit kestrin_staged_mir_fixture(const char *gpu, const char *features = "")
        : kestrin_fixture("kestrin---qcf2", gpu, features)
    {
    }

    /* The IR part of `mir`; false (a test failure) when it does not parse. */
    bool parse_ir(const std::string &mir)
    {
        parser = llvm::createMIRParser(llvm::MemoryBuffer::getMemBufferCopy(mir), ctx);
        parsed = parser->parseIRModule();
        if (!parsed) {
            ADD_FAILURE() << "MIR does not parse";
            return false;
        }
        parsed->setDataLayout(tm->createDataLayout());
        return true;
    }
    /* The machine functions; `mf` stays null (a test failure) when they do
     * not parse. */
    void parse_functions()
    {
        if (parser->parseMachineFunctions(*parsed, *mmi)) {
            ADD_FAILURE() << "machine functions do not parse: " << (errors.empty() ? "" : errors.back());
            return;
        }
        mf = mmi->getMachineFunction(*parsed->getFunction("f"));
    }
};

#endif
