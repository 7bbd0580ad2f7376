/* An MC instruction from its opcode and operands, for the benchmarks that
 * encode the GPU's clauses. */
#ifndef ZUNO_BENCH_MC_INST_H
#define ZUNO_BENCH_MC_INST_H

#include <initializer_list>

#include <llvm/MC/MCInst.h>

inline llvm::MCInst bench_inst(unsigned Opcode, std::initializer_list<llvm::MCOperand> Ops)
{
    llvm::MCInst mi;
    mi.setOpcode(Opcode);
    for (const llvm::MCOperand &op : Ops)
        mi.addOperand(op);
    return mi;
}

#endif
