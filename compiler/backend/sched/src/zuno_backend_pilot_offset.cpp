/* "KestrinPilotOffset" (see zuno_backend_index_passes.h). */
#include <llvm/ADT/APInt.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Operator.h>
#include <llvm/Support/MathExtras.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_fau_layout.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinPilotOffset::ID;

namespace {

/* An address's offset so far and how many bases it met. */
struct AddressSum {
    uint64_t Offset = 0;
    unsigned Bases = 0;
};

/* Deeper expressions than this are not read (no pilot address is). */
constexpr unsigned kestrinp_address_depth = 32;

bool kestrinp_is_base(const Value *V)
{
    return isa<LoadInst>(V) || isa<CallBase>(V) || isa<Argument>(V) || isa<GlobalValue>(V);
}

bool kestrinp_evaluate(const Value *V, const DataLayout &DL, unsigned Depth, AddressSum &Sum)
{
    if (Depth > kestrinp_address_depth)
        return false;
    if (const auto *C = dyn_cast<ConstantInt>(V)) {
        if (C->getBitWidth() > 64)
            return false;
        Sum.Offset += uint64_t(C->getSExtValue());
        return true;
    }
    if (isa<ConstantPointerNull>(V))
        return true;
    if (kestrinGetCalledIntrinsic(V) == KestrinIntrinsic::kestrin_private_addV3combine) {
        const auto *Call = cast<CallBase>(V);
        return kestrinp_evaluate(Call->getArgOperand(0), DL, Depth + 1, Sum) &&
               kestrinp_evaluate(Call->getArgOperand(1), DL, Depth + 1, Sum);
    }
    if (kestrinp_is_base(V)) {
        ++Sum.Bases;
        return Sum.Bases == 1;
    }
    const auto *Op = dyn_cast<Operator>(V);
    if (!Op)
        return false;
    switch (Op->getOpcode()) {
    case Instruction::Add:
        return kestrinp_evaluate(Op->getOperand(0), DL, Depth + 1, Sum) &&
               kestrinp_evaluate(Op->getOperand(1), DL, Depth + 1, Sum);
    case Instruction::Or: {
        /* A base or'ed with an offset is the base plus the offset's bits;
         * two offsets are or'ed. */
        AddressSum A, B;
        if (!kestrinp_evaluate(Op->getOperand(0), DL, Depth + 1, A) ||
            !kestrinp_evaluate(Op->getOperand(1), DL, Depth + 1, B) || Sum.Bases + A.Bases + B.Bases > 1)
            return false;
        Sum.Offset += A.Offset | B.Offset;
        Sum.Bases += A.Bases + B.Bases;
        return true;
    }
    case Instruction::PtrToInt:
    case Instruction::IntToPtr:
    case Instruction::BitCast:
    case Instruction::AddrSpaceCast:
    case Instruction::ZExt:
    case Instruction::SExt:
    case Instruction::Trunc:
        return kestrinp_evaluate(Op->getOperand(0), DL, Depth + 1, Sum);
    case Instruction::GetElementPtr: {
        const auto *GEP = cast<GEPOperator>(Op);
        APInt Offset(DL.getIndexSizeInBits(GEP->getPointerAddressSpace()), 0);
        if (Offset.getBitWidth() > 64 || !GEP->accumulateConstantOffset(DL, Offset))
            return false;
        Sum.Offset += uint64_t(Offset.getSExtValue());
        return kestrinp_evaluate(GEP->getPointerOperand(), DL, Depth + 1, Sum);
    }
    default:
        return false;
    }
}

/* The plain global stores: (value, address low, address high) and their
 * instruction list. */
bool kestrinp_is_global_store(unsigned Opcode)
{
    switch (Opcode) {
    case Kestrin::ADD_STORE_i8:
    case Kestrin::ADD_STORE_i16:
    case Kestrin::ADD_STORE_i32:
    case Kestrin::ADD_STORE_i64:
    case Kestrin::ADD_STORE_v3i32:
    case Kestrin::ADD_STORE_v4i32:
    case Kestrin::ADD_STORE_f32:
    case Kestrin::ADD_STORE_v2f32:
    case Kestrin::ADD_STORE_v4f32:
        return true;
    default:
        return false;
    }
}

/* The copy store of `Bytes` bytes (1 to 3) or `Bytes` / 4 words. */
unsigned kestrinp_copy_store(unsigned Bytes)
{
    switch (Bytes) {
    case 1: return Kestrin::FMA_and_ADD_STORE_uBI_i8;
    case 2: return Kestrin::FMA_and_ADD_STORE_uBI_i16;
    case 3: return Kestrin::FMA_and_ADD_STORE_uBI_v3i8;
    case 4: return Kestrin::FMA_and_ADD_STORE_uBI_i32;
    case 8: return Kestrin::FMA_and_ADD_STORE_uBI_v2i32;
    case 12: return Kestrin::FMA_and_ADD_STORE_uBI_v3i32;
    default: return Kestrin::FMA_and_ADD_STORE_uBI_v4i32;
    }
}

const TargetRegisterClass *kestrinp_words_class(unsigned Words)
{
    switch (Words) {
    case 1: return &Kestrin::GPRegsRegClass;
    case 2: return &Kestrin::GP64RegsRegClass;
    case 3: return &Kestrin::GP96RegsRegClass;
    default: return &Kestrin::GP128RegsRegClass;
    }
}

/* One rewrite: the store, its value and address operands, and where the
 * added instructions go. */
struct CopyWriter {
    MachineInstr &ST;
    MachineRegisterInfo &MRI;
    const TargetRegisterInfo &TRI;
    const TargetInstrInfo &TII;
    Register Value;
    const TargetRegisterClass *ValueClass;
    const MachineOperand &A1, &A2;
    const MachineMemOperand *MMO;
    uint32_t Offset; /* of the store's first byte */

    MachineBasicBlock &block() const { return *ST.getParent(); }

    /* The sub-register index of words [K, K + M) of the value, 0 when its
     * class has none. */
    unsigned wordsIndex(unsigned K, unsigned M) const
    {
        for (unsigned Idx = 1, E = TRI.getNumSubRegIndices(); Idx < E; ++Idx)
            if (TRI.getSubRegIdxOffset(Idx) == 32 * K && TRI.getSubRegIdxSize(Idx) == 32 * M &&
                TRI.getSubClassWithSubReg(ValueClass, Idx) == ValueClass)
                return Idx;
        return 0;
    }

    /* Words [K, K + M) of the value in a register of their width: the
     * value itself when it is that register, a copy of its sub-register,
     * or (a pair the register file has no index for, such as words 1 and
     * 2) the words put together. */
    Register words(unsigned K, unsigned M) const
    {
        static const unsigned Word[] = { Kestrin::subreg_0, Kestrin::subreg_1, Kestrin::subreg_2, Kestrin::subreg_3 };
        if (K == 0 && TRI.getRegSizeInBits(*ValueClass) == 32 * M)
            return Value;
        const Register R = MRI.createVirtualRegister(kestrinp_words_class(M));
        const unsigned Index = M == 1 ? Word[std::min(K, 3u)] : wordsIndex(K, M);
        if (Index) {
            BuildMI(block(), ST, ST.getDebugLoc(), TII.get(TargetOpcode::COPY), R).addReg(Value, 0, Index);
            return R;
        }
        MachineInstrBuilder MIB = BuildMI(block(), ST, ST.getDebugLoc(), TII.get(TargetOpcode::REG_SEQUENCE), R);
        for (unsigned I = 0; I < M; ++I)
            MIB.addReg(Value, 0, Word[K + I]).addImm(Word[I]);
        return R;
    }

    /* R with its byte `Byte` (1 to 3) moved to the bottom: a byte's
     * broadcast, or the high half for a half at byte 2. */
    Register bottom(Register R, unsigned Byte, unsigned Bytes) const
    {
        const Register D = MRI.createVirtualRegister(&Kestrin::GPRegsRegClass);
        if (Bytes == 2) {
            BuildMI(block(), ST, ST.getDebugLoc(), TII.get(Kestrin::FMA_SWZ_v2i16), D)
                .addReg(R)
                .addImm(int64_t(kestrinModifierListOf({ 96 /* h11 */ })))
                .addImm(0);
        } else {
            static const unsigned Broadcast[] = { 40 /* b1111 */, 47 /* b2222 */, 57 /* b3333 */ };
            BuildMI(block(), ST, ST.getDebugLoc(), TII.get(Kestrin::FMA_SWZ_v4i8), D)
                .addReg(R)
                .addImm(int64_t(kestrinModifierListOf({ Broadcast[Byte - 1] })))
                .addImm(0);
        }
        return D;
    }

    /* Stores `Bytes` bytes of register `Data` at the store's address +
     * (T - Offset): at T of the data area. */
    void store(Register Data, unsigned Bytes, uint32_t T) const
    {
        const int64_t Delta = int64_t(T) - int64_t(Offset);
        MachineOperand B1 = A1, B2 = A2;
        if (B1.isReg())
            B1.setIsKill(false);
        if (B2.isReg())
            B2.setIsKill(false);
        MachineInstrBuilder MIB = BuildMI(block(), ST, ST.getDebugLoc(), TII.get(kestrinp_copy_store(Bytes)))
                                      .addReg(Data)
                                      .addImm(0)
                                      .add(B1)
                                      .addImm(0)
                                      .add(B2)
                                      .addImm(0)
                                      .addImm(Delta)
                                      .addImm(0)
                                      .addImm(0)
                                      .addImm(0)
                                      .addImm(0);
        MIB.addMemOperand(ST.getMF()->getMachineMemOperand(MMO, Delta, Bytes));
    }

    /* Bytes [W, End) of the value to T on. */
    void copyPiece(uint32_t W, uint32_t End, uint32_t T) const
    {
        while (W < End) {
            if (W % 4) {
                const unsigned N = std::min<uint32_t>(End - W, 1u << countTrailingZeros(W));
                store(bottom(words(W / 4, 1), W % 4, N), N, T);
                W += N;
                T += N;
                continue;
            }
            const uint32_t R = End - W;
            if (R < 4) {
                store(words(W / 4, 1), R, T);
                W += R;
                T += R;
                continue;
            }
            const unsigned M = std::min<uint32_t>(R / 4, 4);
            store(words(W / 4, M), 4 * M, T);
            W += 4 * M;
            T += 4 * M;
        }
    }
};

} // namespace

Optional<uint64_t> llvm::kestrinEvaluateConstantAddress(const Value *Address, const DataLayout &DL)
{
    AddressSum Sum;
    if (!Address || !kestrinp_evaluate(Address, DL, 0, Sum))
        return None;
    return Sum.Offset;
}

bool KestrinPilotOffset::rewriteStore(MachineInstr &ST)
{
    /* Global stores only (an empty instruction list): the copies go to
     * the same memory. */
    const MachineOperand *List = kestrinSlotOperand(ST, 15);
    const MachineOperand *A1 = kestrinSlotOperand(ST, 4), *A2 = kestrinSlotOperand(ST, 5);
    if (!kestrinp_is_global_store(ST.getOpcode()) || ST.memoperands_empty() || !List || !List->isImm() ||
        List->getImm() || !A1 || !A2)
        return false;
    const MachineMemOperand *MMO = *ST.memoperands_begin();
    const Value *Pointer = MMO->getValue();
    if (!Pointer)
        return false;
    const DataLayout &DL = ST.getMF()->getFunction().getParent()->getDataLayout();
    const Optional<uint64_t> Base = kestrinEvaluateConstantAddress(Pointer, DL);
    /* An address the evaluator cannot read is not redirected anywhere. */
    if (!Base)
        return false;
    const uint64_t At = *Base + uint64_t(MMO->getOffset());
    if (At >= KestrinFAUBytes)
        return false;
    const uint32_t Offset = uint32_t(At);
    const uint32_t Size = uint32_t(MMO->getSize());
    const MachineOperand &Data = ST.getOperand(0);
    if (!Data.isReg() || !Data.getReg().isVirtual())
        return false;

    SmallVector<KestrinFAUCopy, 8> Copies;
    Layout->findCopies(Offset, Size, Copies);
    CopyWriter Writer{ ST, *MRI, *TRI, *TII, Data.getReg(), MRI->getRegClass(Data.getReg()), *A1, *A2, MMO, Offset };
    bool Changed = false;
    for (const KestrinFAUCopy &C : Copies) {
        /* The bytes' own place is the store itself. */
        if (C.OtherOffset == C.Offset || C.Offset < Offset)
            continue;
        const uint32_t W = C.Offset - Offset;
        Writer.copyPiece(W, std::min(W + C.Length, Size), C.OtherOffset);
        Changed = true;
    }
    return Changed;
}

bool KestrinPilotOffset::runOnMachineFunction(MachineFunction &MF)
{
    if (!kestrinIsPilotFunction(MF.getFunction()))
        return false;
    KestrinFAULayout Table;
    Table.build(*MF.getFunction().getParent(), /*perByte=*/true);
    MRI = &MF.getRegInfo();
    TRI = MF.getSubtarget().getRegisterInfo();
    TII = MF.getSubtarget().getInstrInfo();
    Layout = &Table;
    bool Changed = false;
    for (MachineBasicBlock &MBB : MF)
        for (MachineInstr &MI : MBB)
            if (MI.mayStore())
                Changed |= rewriteStore(MI);
    Layout = nullptr;
    return Changed;
}
