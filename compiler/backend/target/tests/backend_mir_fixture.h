/* A target test fixture whose module and machine functions are parsed from
 * MIR text, with the target's instruction info. */
#ifndef ZUNO_BACKEND_MIR_FIXTURE_H
#define ZUNO_BACKEND_MIR_FIXTURE_H

#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/Support/MemoryBuffer.h>

#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

struct kestrin_mir_fixture : kestrin_fixture {
    std::unique_ptr<llvm::MIRParser> parser;
    std::unique_ptr<llvm::Module> parsed;

    explicit kestrin_mir_fixture(const char *text, const char *gpu = "kq1") : kestrin_fixture("kestrin---qcf2", gpu)
    {
        parser = llvm::createMIRParser(llvm::MemoryBuffer::getMemBufferCopy(text), ctx);
        parsed = parser->parseIRModule();
        if (!parsed) {
            ADD_FAILURE() << "MIR does not parse: " << (errors.empty() ? "" : errors.back());
            return;
        }
        parsed->setDataLayout(tm->createDataLayout());
        if (parser->parseMachineFunctions(*parsed, *mmi))
            ADD_FAILURE() << "machine functions do not parse: " << (errors.empty() ? "" : errors.back());
    }

    llvm::MachineFunction &mf(const char *name) { return *mmi->getMachineFunction(*parsed->getFunction(name)); }
    const llvm::KestrinInstrInfo &tii() const { return static_cast<const llvm::KestrinInstrInfo &>(instrs()); }
};

#endif
