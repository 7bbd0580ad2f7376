/* The clause encoder: one 8-tuple clause with register reads, writes and
 * constants per iteration, beside LLVM's x86-64 code emitter encoding 16
 * register-register instructions (the same instruction count) from the
 * same libLLVM in the same run. Read the ratio. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/ADT/SmallString.h>
#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Target/TargetOptions.h>

#include "bench/bench_ratio.h"
#include "bench/bench_kq1_machine.h"
#include "bench/bench_mc_inst.h"
#include "compiler/backend/mc/zuno_backend_code_emitter.h"
#include "compiler/backend/mc/zuno_backend_mc_clause.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

extern "C" {
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86Target();
void LLVMInitializeX86TargetMC();
}

using namespace llvm;

namespace {

/* Runs one encoding per iteration into a reused buffer; the bytes of the
 * last one. */
template <typename Encode> size_t bench_encode_loop(benchmark::State &state, Encode encode)
{
    SmallString<256> bytes;
    raw_svector_ostream os(bytes);
    SmallVector<MCFixup, 8> fixups;
    for (auto _ : state) {
        bytes.clear();
        fixups.clear();
        encode(os, fixups);
        benchmark::DoNotOptimize(bytes.data());
    }
    return bytes.size();
}

void BM_kestrin_encode_clause(benchmark::State &state)
{
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(state);
    if (!tm)
        return;
    MCContext ctx(tm->getTargetTriple(), tm->getMCAsmInfo(), tm->getMCRegisterInfo(), tm->getMCSubtargetInfo());
    KestrinMCCodeEmitter emitter(*tm->getMCInstrInfo(), ctx);
    KestrinMCClause clause;
    auto reg = [](unsigned R) { return MCOperand::createReg(R); };
    auto imm = [](int64_t V) { return MCOperand::createImm(V); };
    for (unsigned t = 0; t < 8; ++t) {
        KestrinMCTuple &tuple = clause.addTuple();
        tuple.Fma.Inst = bench_inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R32 + t), reg(Kestrin::R0 + t), imm(0),
                                                             t % 3 == 0 ? imm(0x1000 + t) : reg(Kestrin::R8 + t),
                                                             imm(0), imm(0) });
        if (t + 1 < 8)
            tuple.Add.Inst = bench_inst(Kestrin::ADD_IADD_i32,
                                        { reg(Kestrin::R48 + t), reg(Kestrin::R0 + t), imm(0), imm(0), imm(0), imm(0) });
    }
    const size_t size = bench_encode_loop(state, [&](raw_ostream &os, SmallVectorImpl<MCFixup> &fixups) {
        emitter.encodeInstruction(clause.Inst, os, fixups, *tm->getMCSubtargetInfo());
    });
    if (size == 0 || ctx.hadError())
        state.SkipWithError("the clause did not encode");
}

void BM_x86_encode_16_instructions(benchmark::State &state)
{
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86Target();
    LLVMInitializeX86TargetMC();
    const Triple triple("x86_64-unknown-linux-gnu");
    std::string error;
    const Target *target = TargetRegistry::lookupTarget(triple.str(), error);
    if (!target) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<MCRegisterInfo> mri(target->createMCRegInfo(triple.str()));
    MCTargetOptions options;
    std::unique_ptr<MCAsmInfo> mai(target->createMCAsmInfo(*mri, triple.str(), options));
    std::unique_ptr<MCInstrInfo> mii(target->createMCInstrInfo());
    std::unique_ptr<MCSubtargetInfo> sti(target->createMCSubtargetInfo(triple.str(), "", ""));
    MCContext ctx(triple, mai.get(), mri.get(), sti.get());
    std::unique_ptr<MCCodeEmitter> emitter(target->createMCCodeEmitter(*mii, *mri, ctx));
    auto opcode = [&](StringRef Name) {
        for (unsigned i = 0; i < mii->getNumOpcodes(); ++i)
            if (mii->getName(i) == Name)
                return i;
        return 0u;
    };
    auto regNamed = [&](StringRef Name) {
        for (unsigned i = 1; i < mri->getNumRegs(); ++i)
            if (StringRef(mri->getName(i)) == Name)
                return i;
        return 0u;
    };
    const unsigned add = opcode("ADD32rr");
    const char *names[8] = { "EAX", "ECX", "EDX", "EBX", "ESI", "EDI", "R8D", "R9D" };
    std::vector<MCInst> insts;
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned d = regNamed(names[i % 8]), s = regNamed(names[(i + 3) % 8]);
        insts.push_back(
            bench_inst(add, { MCOperand::createReg(d), MCOperand::createReg(d), MCOperand::createReg(s) }));
    }
    const size_t size = bench_encode_loop(state, [&](raw_ostream &os, SmallVectorImpl<MCFixup> &fixups) {
        for (const MCInst &mi : insts)
            emitter->encodeInstruction(mi, os, fixups, *sti);
    });
    if (size < 16 * 2)
        state.SkipWithError("the x86 instructions did not encode");
}

std::string bench_baseline(const std::string &name)
{
    return name == "BM_kestrin_encode_clause" ? "BM_x86_encode_16_instructions" : "";
}

} // namespace

BENCHMARK(BM_kestrin_encode_clause);
BENCHMARK(BM_x86_encode_16_instructions);

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_baseline, "x86-64 MCCodeEmitter", 32, 5);
}
