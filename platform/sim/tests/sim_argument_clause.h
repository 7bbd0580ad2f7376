/* Code that shows it ran with its argument: one clause that stores the low
 * word of the address in R0 and R1 at that address and ends the thread.
 * The pilots and the code jumped to in the simulator's tests. */
#ifndef ZUNO_SIM_ARGUMENT_CLAUSE_H
#define ZUNO_SIM_ARGUMENT_CLAUSE_H

#include <string>

#include "compiler/backend/mc/tests/emitter_test_util.h"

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
