/* Code that shows it ran with its argument: one clause that stores the low
 * word of the address in R0 and R1 at that address and ends the thread.
 * The pilots and the code jumped to in the simulator's tests. */
#ifndef ZUNO_SIM_ARGUMENT_CLAUSE_H
#define ZUNO_SIM_ARGUMENT_CLAUSE_H

#include <string>
#include <utility>
#include <vector>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"

/* A clause of {FMA, ADD} tuples (an instruction without an opcode is a
 * no-op) under `header`: one without flow bits (11-13) takes the default
 * flow unless `eos` (flow 0: the end of the shader). Empty when it does not
 * encode, `errors` then says why. The harness gets a fresh context for the
 * next clause (symbols made for this one lived in the old). */
inline std::string sim_clause(EmitterHarness &enc, uint64_t header, bool eos,
                              const std::vector<std::pair<llvm::MCInst, llvm::MCInst>> &tuples, std::string *errors)
{
    llvm::KestrinMCClause c;
    const uint64_t flow = 7ull << 11;
    c.Header = eos || (header & flow) ? header : header | llvm::kestrinSpecialFieldShiftedValue();
    for (const auto &p : tuples) {
        llvm::KestrinMCTuple &t = c.addTuple();
        if (p.first.getOpcode())
            t.Fma.Inst = p.first;
        if (p.second.getOpcode())
            t.Add.Inst = p.second;
    }
    const std::string bytes = enc.encode(c);
    *errors = enc.Errors;
    enc.reset();
    return bytes;
}

/* The clause's bytes; empty when it does not encode, `errors` then says why. */
inline std::string sim_store_argument_clause(std::string *errors)
{
    EmitterHarness enc;
    llvm::KestrinMCClause clause;
    clause.Header = 0;
    clause.addTuple().Add.Inst = EmitterHarness::inst(
        llvm::Kestrin::ADD_STORE_i32,
        { EmitterHarness::reg(llvm::Kestrin::R0), EmitterHarness::imm(0), EmitterHarness::reg(llvm::Kestrin::R0),
          EmitterHarness::imm(0), EmitterHarness::reg(llvm::Kestrin::R1), EmitterHarness::imm(0),
          EmitterHarness::imm(0) });
    clause.addTuple();
    const std::string code = enc.encode(clause);
    *errors = enc.Errors;
    return code;
}

#endif
