/* The custom inserter: LLVM's finalize-isel pass calls it for every
 * selected instruction whose descriptor has UsesCustomInserter. It binds
 * the instruction info's builder before the pseudo, dispatches to the
 * pseudo's expansion family and erases the pseudo. */
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

KestrinInstrInfo::~KestrinInstrInfo() = default;

KestrinMIBuilder &KestrinInstrInfo::getMIBuilder() const
{
    if (!MIBuilder)
        MIBuilder = std::make_unique<KestrinMIBuilder>();
    return *MIBuilder;
}

namespace {

/* LLVM's own opcodes that carry the flag: left for LLVM. */
bool kestrinp_is_generic(unsigned opcode)
{
    return opcode < TargetOpcode::GENERIC_OP_END;
}

/* Common exit: no debug location stays with the builder. */
MachineBasicBlock *kestrinp_exit(KestrinMIBuilder &B, MachineBasicBlock *block)
{
    B.DL = DebugLoc();
    return block;
}

} // namespace

bool llvm::kestrinModuleStageCodeIs7(const KestrinMachineFunctionInfo &Info)
{
    /* The stage code reads 8 without a record and 1 with a blend record. */
    const Optional<uint32_t> code = getModuleStageCode(Info);
    return code && *code == cmpbe_chunk_VELA_lang_SPIRV;
}

void llvm::kestrinSplitForExpansion(MachineInstr &MI, MachineBasicBlock **Blocks, unsigned N)
{
    MachineBasicBlock &bb = *MI.getParent();
    MachineFunction &mf = *bb.getParent();
    MachineFunction::iterator at = std::next(bb.getIterator());
    for (unsigned i = 0; i < N; ++i) {
        Blocks[i] = mf.CreateMachineBasicBlock(bb.getBasicBlock());
        mf.insert(at, Blocks[i]);
    }
    MachineBasicBlock *join = Blocks[N - 1];
    MachineBasicBlock::iterator after = std::next(MachineBasicBlock::iterator(MI));
    join->splice(join->end(), &bb, after, bb.end());
    join->transferSuccessorsAndUpdatePHIs(&bb);
}

void llvm::kestrinEndWithBranch(KestrinMIBuilder &B, MachineBasicBlock *Target, unsigned Condition,
                                MachineBasicBlock *Other)
{
    B.addBlock(Target).finish().finish(Condition);
    B.begin(Kestrin::ADD_JUMP).addBlock(Other).finish().finish();
    B.MBB->addSuccessor(Target);
    B.MBB->addSuccessor(Other);
}

void llvm::kestrinJumpTo(KestrinMIBuilder &B, MachineBasicBlock *Join)
{
    B.begin(Kestrin::ADD_JUMP).addBlock(Join).finish().finish();
    B.MBB->addSuccessor(Join);
}

bool llvm::kestrinVerifyExpandedFunction(MachineFunction &MF)
{
    if (MF.verify(nullptr, "after finalize-isel", /*AbortOnErrors=*/false))
        return true;
    MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
        MF.getFunction(), "internal error: the machine code after instruction selection fails the machine verifier"));
    return false;
}

void KestrinTargetLowering::finalizeLowering(MachineFunction &MF) const
{
    TargetLowering::finalizeLowering(MF);
#if defined(ZUNO_IR_VERIFY)
    kestrinVerifyExpandedFunction(MF);
#endif
}

MachineBasicBlock *KestrinTargetLowering::EmitInstrWithCustomInserter(MachineInstr &MI, MachineBasicBlock *MBB) const
{
    MachineFunction &MF = *MBB->getParent();
    const KestrinSubtarget &sub = MF.getSubtarget<KestrinSubtarget>();
    const KestrinInstrInfo &tii = *static_cast<const KestrinInstrInfo *>(sub.getInstrInfo());
    KestrinMIBuilder &B = tii.getMIBuilder();
    B.bind(MF, *MBB, &MI, MI.getDebugLoc());

    const unsigned opcode = MI.getOpcode();
    if (kestrinp_is_generic(opcode) || opcode == Kestrin::PSEUDO_ATOM_PRE_C)
        return kestrinp_exit(B, MBB);

    MachineBasicBlock *next = nullptr;
    if (kestrinIsInt64Pseudo(opcode))
        next = kestrinExpandInt64(B, MI, sub);
    if (!next)
        next = kestrinExpandDivide(B, MI, sub);
    if (!next)
        next = kestrinExpandConversion64(B, MI);
    if (!next)
        next = kestrinExpandAtomic(B, MI);
    if (!next)
        next = kestrinExpandFloatDivide(B, MI);
    if (!next)
        next = kestrinExpandFloatFunction(B, MI, sub);
    if (!next)
        next = kestrinExpandGraphics(B, MI, sub);

    if (!next) {
        /* A pseudo the GPU lacks must not reach the encoder: the compile
         * fails here, naming it. */
        MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
            MF.getFunction(), Twine("no expansion of the pseudo-instruction ") + tii.getName(opcode) +
                                  " is built for the GPU " + sub.getGPUName()));
        /* Its result still needs a definition for the machine code to stay
         * well formed until the compile stops. */
        if (MI.getNumExplicitDefs() == 1 && MI.getOperand(0).isReg())
            B.beginDef(TargetOpcode::IMPLICIT_DEF, MI.getOperand(0).getReg()).finish();
        next = MBB;
    }
    MI.eraseFromParent();
    return kestrinp_exit(B, next);
}
