/* What the post-RA scheduler's tests (and its benchmark) share: the seed
 * of their random blocks, the MIR text of a one-function module around a
 * body, and the counts of scheduled clauses. */
#ifndef ZUNO_BACKEND_POSTRA_TEST_UTIL_H
#define ZUNO_BACKEND_POSTRA_TEST_UTIL_H

#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>

#include <llvm/CodeGen/MachineFunction.h>

#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

/* ZUNO_TEST_SEED when set, otherwise a fresh seed. */
inline uint64_t postra_test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s ? strtoull(s, nullptr, 0) : std::random_device{}();
}

inline std::string postra_mir_of(const std::string &body)
{
    return "--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\nbody: |\n" + body +
           "...\n";
}

/* Clauses, tuples and NOP positions of a function's clause bundles. */
struct postra_clause_counts {
    unsigned Clauses = 0, Tuples = 0, Nops = 0;

    void add(const llvm::MachineFunction &MF)
    {
        for (const llvm::MachineBasicBlock &mbb : MF)
            for (const llvm::MachineInstr &mi : mbb.instrs()) {
                Clauses += mi.getOpcode() == llvm::Kestrin::CLAUSE_BEGIN;
                if (llvm::kestrinInstrSlotClass(mi) == llvm::P_None)
                    continue;
                Tuples += llvm::kestrinInstrSlotClass(mi) == llvm::P_ADD;
                Nops += llvm::kestrinIsOpcodeGroupA(mi.getOpcode());
            }
    }
    double tuplesPerClause() const { return Clauses ? double(Tuples) / Clauses : 0; }
    double nopShare() const { return Tuples ? double(Nops) / (2.0 * Tuples) : 0; }
};

#endif
