/* The asm printer: clause objects from bundles, MC operands from machine
 * operands, the function hooks of the target streamer, and the stack and
 * register-file totals of the entry points at the end of the module. */
#include "compiler/backend/mc/zuno_backend_asm_printer.h"

#include <llvm/ADT/SCCIterator.h>
#include <llvm/ADT/Twine.h>
#include <llvm/Analysis/CallGraph.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineJumpTableInfo.h>
#include <llvm/IR/DebugInfoMetadata.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCStreamer.h>
#include <llvm/MC/MCSymbol.h>
#include <llvm/MC/TargetRegistry.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_stitch.h"
#include "compiler/backend/mc/zuno_backend_streamers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/qcf2/zuno_qcf2.h"

using namespace llvm;

namespace {

/* 0: a 32-bit operation, 1: a 64-bit one, 3: no unit (no hardware
 * width). */
unsigned kestrinp_width_class(unsigned Opcode)
{
    // Operations with no unit answer 3 before the flag is read, so neither width rule in
    // lowerOperand touches their registers.
    if (kestrinUnitClass(Opcode) == 0)
        return 3;
    return kestrinDescFlagBit0(Opcode);
}

} // namespace

KestrinAsmPrinter::KestrinAsmPrinter(TargetMachine &TM, std::unique_ptr<MCStreamer> Streamer)
    : AsmPrinter(TM, std::move(Streamer)),
      TS(static_cast<KestrinTargetStreamer *>(OutStreamer->getTargetStreamer()))
{
}

AsmPrinter *llvm::createKestrinAsmPrinter(TargetMachine &TM, std::unique_ptr<MCStreamer> &&Streamer)
{
    return new KestrinAsmPrinter(TM, std::move(Streamer));
}

bool KestrinAsmPrinter::doInitialization(Module &M)
{
    // StackInfos is keyed by function pointers, which mean nothing once another module is printed,
    // so it starts empty.
    StackInfos.clear();
    Listing = static_cast<KestrinTargetMachine &>(TM).AssemblyListing;
    ListingPrinter.reset();
    if (Listing) {
        ListingPrinter.reset(TM.getTarget().createMCInstPrinter(TM.getTargetTriple(), 0, *TM.getMCAsmInfo(),
                                                                *TM.getMCInstrInfo(), *TM.getMCRegisterInfo()));
        // Later code tests Listing alone before it uses ListingPrinter, so a target without an
        // instruction printer must lose the listing as well.
        if (!ListingPrinter)
            Listing = nullptr;
    }
    return AsmPrinter::doInitialization(M);
}

bool KestrinAsmPrinter::runOnMachineFunction(MachineFunction &MF)
{
    // Sets MF and the current function symbol that the emission hooks below read, so it has to
    // come before the body.
    SetupMachineFunction(MF);
    emitFunctionBody();
    const KestrinMachineFunctionInfo &FI = *MF.getInfo<KestrinMachineFunctionInfo>();
    // Records the function's own frame only; propagateStackInfo adds what its callees need once
    // the whole module has been printed.
    KestrinFunctionStackInfo Info;
    Info.StackSize = MF.getFrameInfo().getStackSize();
    Info.UsesHighRegisters = kestrinUsesHighRegisters(MF);
    Info.StackInfo = FI.getShaderKindInfo().stack_info != 0;
    StackInfos.try_emplace(&MF.getFunction(), Info); /* the first record stays */
    return false;
}

void KestrinAsmPrinter::emitFunctionEntryLabel()
{
    // The directive is plain text and is written for a text streamer alone. A function f with a
    // 32-byte frame and calls gives ".stack f, 32, unknown", since the need of its callees is not
    // known before the end of the module.
    if (OutStreamer->hasRawTextSupport()) {
        const MachineFrameInfo &MFI = MF->getFrameInfo();
        OutStreamer->emitRawText("\t.stack\t" + CurrentFnSym->getName() + ", " + Twine(MFI.getStackSize()) +
                                 (MFI.hasCalls() ? ", unknown" : ""));
    }
    // The target streamer learns the symbol before the base class emits its label.
    if (TS)
        TS->beginFunctionSymbol(CurrentFnSym);
    AsmPrinter::emitFunctionEntryLabel();
    if (Listing)
        *Listing << CurrentFnSym->getName() << ":\n";
}

void KestrinAsmPrinter::emitBasicBlockStart(const MachineBasicBlock &MBB)
{
    AsmPrinter::emitBasicBlockStart(MBB);
    /* The blocks the streamer gets a label for, as LLVM's printer decides. */
    if (Listing && !MBB.pred_empty() &&
        (MBB.hasLabelMustBeEmitted() || !isBlockOnlyReachableByFallthrough(&MBB)))
        *Listing << MBB.getSymbol()->getName() << ":\n";
}

void KestrinAsmPrinter::emitFunctionBodyEnd()
{
    /* The GPU's instruction fetch reads ahead of the last clause. */
    OutStreamer->emitFill(KestrinCodePadding, 0);
}

void KestrinAsmPrinter::emitGlobalVariable(const GlobalVariable *GV)
{
    // An external declaration defines no storage here and is not announced. A variable without an
    // explicit alignment passes 0.
    if (TS && !(GV->hasExternalLinkage() && GV->isDeclaration()))
        TS->beginGlobalSymbol(getSymbol(GV), unsigned(GV->getAlign() ? GV->getAlign()->value() : 0));
    AsmPrinter::emitGlobalVariable(GV);
}

bool KestrinAsmPrinter::isBlockOnlyReachableByFallthrough(const MachineBasicBlock *MBB) const
{
    // Returning false keeps the block's label. instrs() walks the members inside bundles as well,
    // which a plain walk over the block would pass over, so a branch hidden in a clause is found.
    // With several predecessors, or one that does not name the block, the base class decides.
    if (MBB->pred_size() == 1) {
        const MachineBasicBlock *Pred = *MBB->pred_begin();
        if (Pred->empty())
            return false;
        /* A block its predecessor names anywhere (a branch inside a clause
         * included) keeps its label. */
        for (const MachineInstr &MI : Pred->instrs())
            for (const MachineOperand &MO : MI.operands())
                if (MO.isMBB() && MO.getMBB() == MBB)
                    return false;
    }
    return AsmPrinter::isBlockOnlyReachableByFallthrough(MBB);
}

void KestrinAsmPrinter::emitInstruction(const MachineInstr *MI)
{
    KestrinMCClause Clause;
    bool Ok = true;
    if (!MI->isBundle()) {
        /* A lone 64-bit operation runs in a 64-bit clause, as the emitter
         * encodes one. */
        if (kestrinUnitClass(MI->getOpcode()) != 0 && kestrinDescFlagBit0(MI->getOpcode()))
            Clause.Header |= uint64_t(15) << 35;
        Clause.addTuple();
        Ok = lowerInstruction(*MI, Clause.Tuples.back());
    } else {
        // The bundle header holds no operation of its own; its members follow it and are
        // recognised by isBundledWithPred(). An optional leading CLAUSE_BEGIN supplies the
        // finished clause header as an immediate, otherwise the header keeps its initial value.
        MachineBasicBlock::const_instr_iterator It = MI->getIterator(), End = MI->getParent()->instr_end();
        ++It;
        if (It != End && It->isBundledWithPred() && It->getOpcode() == Kestrin::CLAUSE_BEGIN) {
            Clause.Header = uint64_t(It->getOperand(0).getImm());
            ++It;
        }
        /* Slot-taking members pair up in order: odd ones open a tuple in
         * its FMA slot, even ones fill the ADD slot of that tuple. */
        unsigned Taken = 0;
        // Debug and slotless members are skipped before Taken moves, because counting one would
        // shift every later member into the other unit. Four slot-taking members fill FMA and ADD
        // of tuple 0, then FMA and ADD of tuple 1.
        for (; It != End && It->isBundledWithPred(); ++It) {
            if (It->isDebugInstr() || kestrinInstrSlotClass(*It) == P_None)
                continue;
            if (Taken++ % 2 == 0) {
                KestrinMCTuple &T = Clause.addTuple();
                // Lowering goes on after a failure so that every bad operand in the clause is
                // reported; the clause itself is then dropped.
                Ok &= lowerInstruction(*It, T, &T.Fma);
            } else {
                KestrinMCTuple &T = Clause.Tuples.back();
                Ok &= lowerInstruction(*It, T, &T.Add);
            }
        }
        if (Taken == 0)
            Clause.addTuple();
    }
    if (!Ok)
        return;
    OutStreamer->emitInstruction(Clause.Inst, getSubtargetInfo());
    if (Listing) {
        ListingPrinter->printInst(&Clause.Inst, 0, "", getSubtargetInfo(), *Listing);
        *Listing << '\n';
    }
}

// Turns one machine instruction into the MC instruction of a tuple's unit. A null Slot lets the
// unit class decide: P_FMA takes unit 0, everything else the ADD unit. Nothing is stored in the
// tuple when an operand fails.
bool KestrinAsmPrinter::lowerInstruction(const MachineInstr &MI, KestrinMCTuple &Tuple, KestrinMCInstWrapper *Slot)
{
    if (MI.isDebugValue())
        return true;
    const unsigned Opcode = MI.getOpcode();
    const unsigned WidthClass = kestrinp_width_class(Opcode);
    MCInst Inst;
    Inst.setOpcode(Opcode);
    bool Ok = true;
    for (const MachineOperand &MO : MI.operands()) {
        /* Implicit registers and a call's clobber mask only tell the
         * register allocator what the instruction touches: no encoding. */
        if ((MO.isReg() && MO.isImplicit()) || MO.isRegMask())
            continue;
        MCOperand Op;
        if (!lowerOperand(MI, MO, WidthClass, Op)) {
            Ok = false;
            continue;
        }
        Inst.addOperand(Op);
    }
    if (!Ok)
        return false;
    KestrinMCInstWrapper &Target = Slot ? *Slot : Tuple.unit(kestrinUnitClass(Opcode) == P_FMA ? 0 : 1);
    Target.assign(Inst);
    // Cleared first because an instruction without a debug location would otherwise keep stale
    // values. SourceFile only refers to the file name owned by the debug metadata, so it must not
    // outlive that metadata.
    Target.SourceFile = StringRef();
    Target.SourceLine = Target.SourceColumn = 0;
    if (const DebugLoc &DL = MI.getDebugLoc()) {
        if (const auto *Scope = dyn_cast_or_null<DIScope>(DL.getScope()))
            if (const DIFile *File = isa<DIFile>(Scope) ? cast<DIFile>(Scope) : Scope->getFile())
                Target.SourceFile = File->getFilename();
        Target.SourceLine = DL.getLine();
        Target.SourceColumn = DL.getCol();
    }
    return true;
}

bool KestrinAsmPrinter::lowerOperand(const MachineInstr &MI, const MachineOperand &MO, unsigned WidthClass,
                                     MCOperand &Out)
{
    const TargetRegisterInfo &TRI = *MF->getSubtarget().getRegisterInfo();
    const unsigned Flags = MO.getTargetFlags();
    switch (MO.getType()) {
    case MachineOperand::MO_Register: {
        // Register number 0 means no register and passes through; only a virtual register is an
        // error here.
        if (!MO.getReg().isPhysical() && MO.getReg()) {
            OutContext.reportError(SMLoc(), Twine("internal error: a virtual register reached the printer in ") +
                                                MF->getSubtarget().getInstrInfo()->getName(MI.getOpcode()));
            return false;
        }
        MCRegister Reg = MO.getReg().asMCReg();
        /* A 32-bit operation reads a tuple's first register; a 64-bit one a
         * wider tuple's low pair. Registers of the operation's own width,
         * the halves of a pair, the temporaries and operations without a
         * unit keep their register. */
        const bool Narrow = Kestrin::GPRegsRegClass.contains(Reg);
        // For a wide tuple that starts at R4, a 32-bit operation gets R4 and a 64-bit one the pair
        // whose first half is R4. If no such pair exists, the compile fails rather than naming a
        // different register.
        if (Reg && WidthClass == 0 && !Narrow) {
            if (MCRegister Low = TRI.getSubReg(Reg, Kestrin::subreg_0))
                Reg = Low;
        } else if (Reg && WidthClass == 1 && !Narrow && !Kestrin::GP64RegsRegClass.contains(Reg)) {
            MCRegister Pair = TRI.getMatchingSuperReg(TRI.getSubReg(Reg, Kestrin::subreg_0), Kestrin::subreg_0,
                                                      &Kestrin::GP64RegsRegClass);
            if (!Pair) {
                OutContext.reportError(SMLoc(), Twine("internal error: register ") + TRI.getName(Reg) +
                                                    " has no 64-bit pair for " +
                                                    MF->getSubtarget().getInstrInfo()->getName(MI.getOpcode()));
                return false;
            }
            Reg = Pair;
        }
        Out = MCOperand::createReg(Reg);
        return true;
    }
    case MachineOperand::MO_Immediate:
        // Target flags on an immediate are its word select, which a plain immediate cannot carry,
        // so the number is wrapped in an expression.
        if (Flags == 0)
            Out = MCOperand::createImm(MO.getImm());
        else
            Out = MCOperand::createExpr(
                KestrinMCExpr::create(MCConstantExpr::create(MO.getImm(), OutContext), Flags, 0, OutContext));
        return true;
    case MachineOperand::MO_FPImmediate: {
        // The immediate becomes the bit pattern of the operation's width: 1.0 is 0x3F800000 for a
        // 32-bit operation and 0x3FF0000000000000 otherwise, which includes operations without a
        // unit. A loss in rounding is not reported, as Lost is never read.
        APFloat V = MO.getFPImm()->getValueAPF();
        bool Lost = false;
        V.convert(WidthClass == 0 ? APFloat::IEEEsingle() : APFloat::IEEEdouble(), APFloat::rmNearestTiesToEven,
                  &Lost);
        Out = MCOperand::createImm(int64_t(V.bitcastToAPInt().getZExtValue()));
        return true;
    }
    case MachineOperand::MO_MachineBasicBlock:
    case MachineOperand::MO_JumpTableIndex:
        Out = lowerSymbolOperand(MI, MO, MO.isMBB() ? MO.getMBB()->getSymbol() : GetJTISymbol(MO.getIndex()));
        return true;
    case MachineOperand::MO_ExternalSymbol: {
        const char *Name = MO.getSymbolName();
        Out = lowerSymbolOperand(MI, MO, OutContext.getOrCreateSymbol(Name ? StringRef(Name) : StringRef()));
        return true;
    }
    case MachineOperand::MO_GlobalAddress:
        Out = lowerSymbolOperand(MI, MO, getSymbol(MO.getGlobal()));
        return true;
    case MachineOperand::MO_ConstantPoolIndex:
        Out = lowerSymbolOperand(MI, MO, GetCPISymbol(MO.getIndex()));
        return true;
    default:
        break;
    }
    /* The code generator hands the printer no other operand kind; one that
     * arrives anyway fails the compile instead of becoming wrong code. */
    std::string Text;
    raw_string_ostream OS(Text);
    MI.print(OS, /*IsStandalone=*/true, /*SkipOpers=*/false, /*SkipDebugLoc=*/true, /*AddNewLine=*/false);
    OutContext.reportError(SMLoc(), "internal error: an operand of '" + OS.str() + "' has no MC form");
    return false;
}

MCOperand KestrinAsmPrinter::lowerSymbolOperand(const MachineInstr &MI, const MachineOperand &MO, MCSymbol *Sym)
{
    const MCExpr *Sub = MCSymbolRefExpr::create(Sym, OutContext);
    // The kind is tested before the offset is read because a basic block or jump table operand has
    // no offset field in LLVM.
    if ((MO.isGlobal() || MO.isCPI()) && MO.getOffset() != 0)
        Sub = MCBinaryExpr::createAdd(Sub, MCConstantExpr::create(MO.getOffset(), OutContext), OutContext);
    unsigned RelocKind, WordSelect;
    kestrinOperandRelocation(MO, MI.isBranch(), RelocKind, WordSelect);
    return MCOperand::createExpr(KestrinMCExpr::create(Sub, WordSelect, RelocKind, OutContext));
}

bool KestrinAsmPrinter::propagateStackInfo(Module &M)
{
    CallGraph CG(M);
    uint64_t ModuleMax = 0;
    bool Ok = true;
    // The SCC iterator yields callees before their callers, so a callee's StackSize is already its
    // total when a caller reads it. Frames of 16, 32 and 64 bytes along a call chain from leaf to
    // entry become 16, 48 and 112.
    for (scc_iterator<CallGraph *> I = scc_begin(&CG); !I.isAtEnd(); ++I) {
        const std::vector<CallGraphNode *> &SCC = *I;
        Function *F = SCC.front()->getFunction();
        auto Found = F ? StackInfos.find(F) : StackInfos.end();
        // The call graph's external node has no function and declarations were never printed, so
        // neither has a record.
        if (Found == StackInfos.end())
            continue;
        /* A stack total over a call cycle has no bound: the GPU stack
         * would overflow, so recursion among compiled functions fails. */
        if (I.hasCycle()) {
            OutContext.reportError(SMLoc(), "function '" + F->getName() +
                                                "' is recursive: the GPU stack needs a bound on the call depth");
            Ok = false;
            continue;
        }
        // The loop below only looks records up and never inserts, so this reference into the map
        // stays valid.
        KestrinFunctionStackInfo &Info = Found->second;
        uint64_t Largest = 0;
        for (const CallGraphNode::CallRecord &Call : *SCC.front()) {
            const Function *Callee = Call.second ? Call.second->getFunction() : nullptr;
            auto C = Callee ? StackInfos.find(Callee) : StackInfos.end();
            if (C == StackInfos.end())
                continue;
            // Calls run one after another, so the total needs room for the deepest callee and not
            // for their sum; high-register use, on the other hand, is collected from each callee
            // with a record.
            Largest = std::max(Largest, C->second.StackSize);
            Info.UsesHighRegisters |= C->second.UsesHighRegisters;
        }
        Info.StackSize += Largest;
        if (!Info.StackInfo)
            continue;
        // Only functions with StackInfo set get here, so the others never raise the module's
        // maximum or receive a record, though callers still see their totals.
        ModuleMax = std::max(ModuleMax, Info.StackSize);
        cmpbe_chunk_EBIN *Record = kestrinGetOrCreateFunctionRecord(*F);
        if (!Record) {
            OutContext.reportError(SMLoc(), "out of memory for the function record of '" + F->getName() + "'");
            Ok = false;
            continue;
        }
        Record->fsha.nof_reg = Info.UsesHighRegisters ? 64 : 32;
    }
    /* Every entry point carries the largest total of the module's entry
     * points: they share one stack allocation. */
    for (Function &F : M) {
        auto Found = StackInfos.find(&F);
        if (Found == StackInfos.end() || !Found->second.StackInfo)
            continue;
        if (cmpbe_chunk_EBIN *Record = kestrinGetOrCreateFunctionRecord(F)) {
            // Filled in a second pass because the maximum is final only after the first; a total
            // beyond 32 bits is clamped.
            Record->fsha.tls_size = uint32_t(std::min<uint64_t>(ModuleMax, UINT32_MAX));
        } else {
            OutContext.reportError(SMLoc(), "out of memory for the function record of '" + F.getName() + "'");
            Ok = false;
        }
    }
    return Ok;
}

bool KestrinAsmPrinter::doFinalization(Module &M)
{
    // Runs before endModule so that the function records hold their final register count and stack
    // size when the streamer closes the module. Its result can be ignored since each failure has
    // been reported to the context.
    propagateStackInfo(M);
    if (TS)
        TS->endModule(M, TM);
    return AsmPrinter::doFinalization(M);
}
