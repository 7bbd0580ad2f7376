/* KestrinStaticInstrCount: static counts of finished clauses, their report,
 * annotated graph and metadata (see zuno_backend_static_count.h). */
#include <llvm/ADT/PostOrderIterator.h>
#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineLoopInfo.h>
#include <llvm/CodeGen/MachineMemOperand.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Debug.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/GraphWriter.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_clauses.h"
#include "compiler/backend/sched/zuno_backend_static_count.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

// Measures clauses that are already formed, without changing the function. A block counter tallies
// one block's clauses, and count() carries those tallies through the control-flow graph in reverse
// post-order, keeping for each block the figures of a shortest path, a longest path, and the paths
// up to a discard and up to an alpha test. The filled KestrinStaticCounts then feeds the text
// report and the module metadata, so count() has to run before either of them. The annotated graph
// stands apart: it counts each block again and uses no path figures.
char KestrinStaticInstrCount::ID;

KestrinStaticInstrCount::KestrinStaticInstrCount() : MachineFunctionPass(ID) {}

MachineFunctionPass *llvm::createKestrinStaticInstrCountPass()
{
    return new KestrinStaticInstrCount();
}

// Adds Factor times every field of Other, so a new counter field needs a line here too, or it
// silently stays out of all path and total figures. The arithmetic is 32-bit unsigned and wraps on
// overflow.
void KestrinInstrCounts::addScaled(uint32_t Factor, const KestrinInstrCounts &Other)
{
    for (unsigned I = 0; I < 2; ++I)
        SlotInstrs[I] += Factor * Other.SlotInstrs[I];
    // Seventeen entries: one for each message kind 0 to 15, and a last one shared by all kinds
    // above 15, as countBlock fills them.
    for (unsigned I = 0; I < 17; ++I)
        MessageClauses[I] += Factor * Other.MessageClauses[I];
    Tuples += Factor * Other.Tuples;
    NopTuples += Factor * Other.NopTuples;
    SpillStores += Factor * Other.SpillStores;
    SpillLoads += Factor * Other.SpillLoads;
    TextureMessages += Factor * Other.TextureMessages;
    LoadStoreMessages += Factor * Other.LoadStoreMessages;
    ArithmeticTuples += Factor * Other.ArithmeticTuples;
}

namespace {

bool kestrinp_is_nop(unsigned Opcode)
{
    return Opcode == Kestrin::ADD_NOP_i32 || Opcode == Kestrin::FMA_NOP_i32 || Opcode == Kestrin::ADD_NOP_i64 ||
           Opcode == Kestrin::FMA_NOP_i64;
}

/* A texture read whose index operands make the unit send two messages: a
 * four-, six- or eight-word general read whose texture word gives its
 * indices in mode 1 (a dual read). */
bool kestrinp_double_count_texture(const MachineInstr &MI)
{
    switch (MI.getOpcode()) {
    case Kestrin::ADD_TEXC_CONV_i128:
    case Kestrin::ADD_TEXC_NOCONV_i128:
    case Kestrin::ADD_TEXC_CONV_i192:
    case Kestrin::ADD_TEXC_NOCONV_i192:
    case Kestrin::ADD_TEXC_CONV_i256:
    case Kestrin::ADD_TEXC_NOCONV_i256:
        break;
    default:
        return false;
    }
    // The operand count is tested first because getOperand must not be asked for an index past the
    // end. An operand 5 that is no immediate leaves the read counted once.
    if (MI.getNumOperands() <= 5 || !MI.getOperand(5).isImm())
        return false;
    const uint64_t Word = uint64_t(MI.getOperand(5).getImm());
    // Bits 2 and 3 must hold 1 and bit 11 must be clear. For example 0x4 passes, 0x8 fails because
    // the field is 2, and 0x804 fails because of bit 11.
    return ((Word >> 2) & 3) == 1 && !(Word & 0x800);
}

// Recognises spills by memory operand, not by opcode: the operand must refer to a frame index that
// the frame info marks as a spill slot. An instruction with several such operands counts once for
// each.
void kestrinp_count_spills(const MachineInstr &MI, const MachineFrameInfo &Frame, KestrinInstrCounts &C)
{
    for (const MachineMemOperand *MMO : MI.memoperands()) {
        const auto *Slot = dyn_cast_or_null<FixedStackPseudoSourceValue>(MMO->getPseudoValue());
        if (!Slot || !Frame.isSpillSlotObjectIndex(Slot->getFrameIndex()))
            continue;
        // An operand that both loads and stores counts as a store only.
        ++(MMO->isStore() ? C.SpillStores : C.SpillLoads);
    }
}

/* The kept one of two path records: the path that reached the mark, else
 * the one with fewer tuples (a tie keeps the current one). */
void kestrinp_merge_to_mark(KestrinInstrCounts &Kept, bool KeptReached, const KestrinInstrCounts &Other,
                            bool OtherReached)
{
    // Tuple counts are compared only between paths of equal standing. A path of 40 tuples that
    // reached the mark therefore beats one of 10 that did not, since only the first is a count up
    // to the mark.
    if (KeptReached != OtherReached) {
        if (OtherReached)
            Kept = Other;
        return;
    }
    if (Other.Tuples < Kept.Tuples)
        Kept = Other;
}

// Weighs a block by five for each loop around it: depth 0 gives 1, depth 2 gives 25. Without loop
// information every block weighs 1. The product fits 32 bits up to depth 13.
uint32_t kestrinp_loop_factor(const MachineLoopInfo *Loops, const MachineBasicBlock &MBB)
{
    uint32_t Factor = 1;
    if (Loops)
        for (unsigned D = Loops->getLoopDepth(&MBB); D; --D)
            Factor *= 5;
    return Factor;
}

/* 32 work registers when the GPU trades registers for threads and the
 * function leaves r16..r47 alone, else 64. */
uint32_t kestrinp_work_registers(const MachineFunction &MF)
{
    if (!MF.getSubtarget<KestrinSubtarget>().hasNumregsvsnumthreads())
        return 64;
    const MachineRegisterInfo &MRI = MF.getRegInfo();
    // One used register in the range settles the answer. The second bound keeps the index inside
    // the register class.
    for (unsigned I = 16; I < 48 && I < Kestrin::GPRegsRegClass.getNumRegs(); ++I)
        if (MRI.isPhysRegUsed(Kestrin::GPRegsRegClass.getRegister(I)))
            return 64;
    return 32;
}

// Clauses of kind 13 are part of both the Texturing and the Varying line, so these two lines
// overlap and must not be added up.
void kestrinp_write_counts(raw_ostream &OS, const char *Key, const KestrinInstrCounts &C)
{
    OS << "    " << Key << ":\n"
       << "      Tuples:          " << C.Tuples << "\n"
       << "      Texturing:       " << C.MessageClauses[11] + C.MessageClauses[13] << "\n"
       << "      Varying:         " << C.MessageClauses[13] + C.MessageClauses[14] << "\n"
       << "      Spill Loads:     " << C.SpillLoads << "\n"
       << "      Spill Stores:    " << C.SpillStores << "\n";
}

// Packs six figures whose meaning lies in their position alone, so a reader of the metadata
// depends on this order. The first three vary with the record passed in, the last three belong to
// the whole function.
Metadata *kestrinp_figures(LLVMContext &Ctx, const KestrinInstrCounts &C, const KestrinStaticCounts &S)
{
    Type *I32 = Type::getInt32Ty(Ctx);
    const uint32_t Values[6] = { C.ArithmeticTuples, C.LoadStoreMessages, C.TextureMessages,
                                 S.WorkRegisters,    S.SpillSlots,        S.UniformRegisters };
    SmallVector<Metadata *, 6> Ops;
    for (uint32_t V : Values)
        Ops.push_back(ConstantAsMetadata::get(ConstantInt::get(I32, V)));
    return MDTuple::get(Ctx, Ops);
}

} // namespace

// Fills three records at once: Counts[0] runs over the whole block, while Counts[1] and Counts[2]
// are copies of it taken at the last alpha test and the last discard.
void KestrinBlockCounter::countBlock(const KestrinClauseList &List)
{
    KestrinInstrCounts &C = Counts[0];
    std::vector<MachineInstr *> Tuple;
    for (const std::unique_ptr<KestrinClauseBase> &Base : List.Clauses) {
        const auto &Clause = static_cast<const KestrinClause &>(*Base);
        const unsigned Kind = Clause.getMessageDescriptor() & 0x1F;
        // Each clause enters exactly one entry, whatever its kind. The mask above allows kinds up
        // to 31, so those from 16 on share the last entry to stay within the array.
        ++C.MessageClauses[Kind > 15 ? 16 : Kind];
        if (kestrinDecodeHeaderField(Clause.getHeaderWord(), KCF_eos) != 0)
            EndsShader = true;
        const uint32_t T = Clause.numTuples();
        const bool Double = Clause.getMessageInstr() && kestrinp_double_count_texture(*Clause.getMessageInstr());
        switch (Kind) {
        case 1:
        case 8:
        case 9:
        case 10:
        case 14:
            // One tuple of a message clause is left out of the arithmetic count. A four-tuple
            // clause of kind 9 gives one load/store message and three arithmetic tuples.
            ++C.LoadStoreMessages;
            C.ArithmeticTuples += T - 1;
            break;
        case 13:
            // Kind 13 counts as a load/store message and then, by falling through, as a texture
            // message too. With a dual read and four tuples it adds 1 load/store message, 2
            // texture messages and 3 arithmetic tuples.
            ++C.LoadStoreMessages;
            LLVM_FALLTHROUGH;
        case 11:
            C.TextureMessages += Double ? 2 : 1;
            C.ArithmeticTuples += T - 1;
            break;
        default:
            C.ArithmeticTuples += T;
            break;
        }
        for (uint32_t I = 0; I < Clause.numTuples(); ++I) {
            Tuple.clear();
            Clause.getTuple(I, Tuple);
            unsigned Nops = 0;
            bool Discard = false, AlphaTest = false;
            for (unsigned J = 0; J < Tuple.size(); ++J) {
                const MachineInstr *MI = Tuple[J];
                // An empty position counts neither as an instruction nor as a NOP, so NopTuples
                // rises only for tuples that hold two actual NOP instructions.
                if (!MI)
                    continue;
                if (kestrinp_is_nop(MI->getOpcode()))
                    ++Nops;
                else
                    ++C.SlotInstrs[J];
                Discard |= MI->getOpcode() == Kestrin::ADD_DISCARD_f32;
                AlphaTest |= MI->getOpcode() == Kestrin::ADD_ATEST_CO;
                kestrinp_count_spills(*MI, Frame, C);
                // The clause was already counted once on entry, so a dual read brings its kind's
                // entry up by two in all.
                if (kestrinp_double_count_texture(*MI))
                    ++C.MessageClauses[Kind > 15 ? 16 : Kind];
            }
            ++C.Tuples;
            if (Nops == 2)
                ++C.NopTuples;
            // The copy is taken after the tuple has been counted, so it includes the tuple of the
            // discard itself: a discard in the second tuple of the block's first clause records 2
            // tuples. Message and arithmetic figures were added for the whole clause before this
            // walk. A later discard in the block replaces the copy.
            if (Discard) {
                Counts[2] = C;
                HasDiscard = true;
            }
            if (AlphaTest) {
                Counts[1] = C;
                HasAlphaTest = true;
            }
        }
    }
}

// Reverse post-order ensures that, apart from edges that close a loop, a block's reachable
// predecessors have their records before the block merges them. Blocks that cannot be reached from
// the entry are not visited and add nothing to Total.
void KestrinStaticInstrCount::count(MachineFunction &MF, const MachineLoopInfo *Loops, KestrinStaticCounts &Out)
{
    Out = KestrinStaticCounts();
    const KestrinFunctionClauses Clauses(MF);
    ReversePostOrderTraversal<MachineFunction *> Order(&MF);
    for (MachineBasicBlock *B : Order) {
        KestrinPathCounts &V = Out.PathCounts[B];
        bool First = true;
        for (MachineBasicBlock *P : B->predecessors()) {
            auto It = Out.PathCounts.find(P);
            // The self edge needs its own test: B's record was created just above, so the lookup
            // would find it and merge the block with its own unfinished figures.
            if (P == B || It == Out.PathCounts.end()) {
                V.LoopSeen = true;
                continue;
            }
            const KestrinPathCounts &PV = It->second;
            if (First) {
                // The first finished predecessor is copied whole. Merging it into the zeroed
                // record instead would let an empty path of 0 tuples win every comparison for the
                // shortest.
                V = PV;
                First = false;
                continue;
            }
            // Both merges must come before the reached flags are combined below, because they need
            // to know whether the record kept so far had itself reached the mark.
            kestrinp_merge_to_mark(V.ToDiscard, V.DiscardReached, PV.ToDiscard, PV.DiscardReached);
            kestrinp_merge_to_mark(V.ToAlphaTest, V.AlphaTestReached, PV.ToAlphaTest, PV.AlphaTestReached);
            // Whole records are exchanged, decided by tuples alone, so all figures of Shortest or
            // Longest come from one path. With predecessors at 5 and 9 tuples, Shortest takes the
            // first's record and Longest the second's.
            if (PV.Shortest.Tuples <= V.Shortest.Tuples)
                V.Shortest = PV.Shortest;
            if (PV.Longest.Tuples >= V.Longest.Tuples)
                V.Longest = PV.Longest;
            V.LoopSeen |= PV.LoopSeen;
            V.DiscardReached |= PV.DiscardReached;
            V.AlphaTestReached |= PV.AlphaTestReached;
        }
        KestrinBlockCounter Counter(MF.getFrameInfo());
        if (const KestrinClauseList *List = Clauses.findList(*B))
            Counter.countBlock(*List);
        // Only the longest path is weighted by loops. A block of 4 tuples at loop depth 2 adds 100
        // tuples to Longest, but 4 to Shortest.
        V.Longest.addScaled(kestrinp_loop_factor(Loops, *B), Counter.Counts[0]);
        V.Shortest.addScaled(1, Counter.Counts[0]);
        // A path's count stops growing once the mark is reached. The block holding the mark adds
        // its partial copy, any other block its full count, so on a path without the mark this is
        // a plain path total.
        if (!V.AlphaTestReached)
            V.ToAlphaTest.addScaled(1, Counter.Counts[Counter.HasAlphaTest ? 1 : 0]);
        if (!V.DiscardReached)
            V.ToDiscard.addScaled(1, Counter.Counts[Counter.HasDiscard ? 2 : 0]);
        // Set only after the additions above; set earlier, the flags would keep out the marked
        // block's own share.
        V.DiscardReached |= Counter.HasDiscard;
        V.AlphaTestReached |= Counter.HasAlphaTest;
        // Also replaces the predecessor's Own, which the whole-record copy may have brought along.
        V.Own = Counter.Counts[0];
        if (Counter.EndsShader)
            Out.ExitPoints.push_back(B);
        Out.Total.addScaled(1, V.Own);
    }
    Out.WorkRegisters = kestrinp_work_registers(MF);
    const MachineFrameInfo &Frame = MF.getFrameInfo();
    // Counting starts at 0 because LLVM gives fixed stack objects negative indices. Slots whose
    // object has been marked dead are left out.
    for (int FI = 0; FI < Frame.getObjectIndexEnd(); ++FI)
        Out.SpillSlots += Frame.isSpillSlotObjectIndex(FI) && !Frame.isDeadObjectIndex(FI);
    Out.UniformRegisters = 2 * KestrinModuleSymbols::collect(*MF.getFunction().getParent());
}

void KestrinStaticInstrCount::writeReport(const MachineFunction &MF, const KestrinStaticCounts &Counts,
                                          raw_ostream &OS)
{
    std::string Name = MF.getName().str();
    // Inside single quotes YAML writes a quote as two. The search resumes two characters on, past
    // both, or it would find the inserted one again and never end: a'b becomes a''b.
    for (size_t At = Name.find('\''); At != std::string::npos; At = Name.find('\'', At + 2))
        Name.insert(At, 1, '\'');
    OS << "---\nName:            '" << Name << "'\nRegs:            " << Counts.WorkRegisters << "\nExitPoints:";
    if (Counts.ExitPoints.empty())
        OS << "      []";
    OS << "\n";
    for (const MachineBasicBlock *B : Counts.ExitPoints) {
        // The lookup has to succeed: count() enters a block in ExitPoints only after creating its
        // path record.
        const KestrinPathCounts &P = Counts.PathCounts.at(B);
        OS << "  -\n";
        kestrinp_write_counts(OS, "Eos", P.Shortest);
        kestrinp_write_counts(OS, "Discard", P.ToDiscard);
        kestrinp_write_counts(OS, "Atest", P.ToAlphaTest);
        kestrinp_write_counts(OS, "Max", P.Longest);
    }
    OS << "...\n";
}

// Appends one node per call to the module's named metadata: the function, its totals, then with
// exit points the short path's figures, and the long path's only if no exit record has LoopSeen
// set. Readers thus meet two, three or four operands.
void KestrinStaticInstrCount::addMetadata(const MachineFunction &MF, const KestrinStaticCounts &Counts)
{
    const Function &F = MF.getFunction();
    Module &M = *const_cast<Module *>(F.getParent());
    LLVMContext &Ctx = M.getContext();
    SmallVector<Metadata *, 4> Ops;
    Ops.push_back(ValueAsMetadata::get(const_cast<Function *>(&F)));
    Ops.push_back(kestrinp_figures(Ctx, Counts.Total, Counts));
    if (!Counts.ExitPoints.empty()) {
        const KestrinInstrCounts *Shortest = nullptr, *Longest = nullptr;
        bool Loop = false;
        for (const MachineBasicBlock *B : Counts.ExitPoints) {
            const KestrinPathCounts &P = Counts.PathCounts.at(B);
            // The short figures come from ToDiscard, not from Shortest: where a path has a discard
            // they end there, otherwise they cover the path to the end of the exit block.
            if (!Shortest || P.ToDiscard.Tuples <= Shortest->Tuples)
                Shortest = &P.ToDiscard;
            if (!Longest || P.Longest.Tuples >= Longest->Tuples)
                Longest = &P.Longest;
            Loop |= P.LoopSeen;
        }
        Ops.push_back(kestrinp_figures(Ctx, *Shortest, Counts));
        if (!Loop)
            Ops.push_back(kestrinp_figures(Ctx, *Longest, Counts));
    }
    M.getOrInsertNamedMetadata("kestrin.static.alt.cycle.count")->addOperand(MDTuple::get(Ctx, Ops));
}

void KestrinStaticInstrCount::writeAnnotatedCFG(MachineFunction &MF, raw_ostream &OS)
{
    const KestrinFunctionClauses Clauses(MF);
    OS << "digraph \"" << DOT::EscapeString("CFG for '" + MF.getName().str() + "' function") << "\" {\n";
    // Walks the function's own block list, so unlike count() it also shows blocks that cannot be
    // reached.
    for (const MachineBasicBlock &B : MF) {
        KestrinBlockCounter Counter(MF.getFrameInfo());
        if (const KestrinClauseList *List = Clauses.findList(B))
            Counter.countBlock(*List);
        const KestrinInstrCounts &C = Counter.Counts[0];
        uint32_t Messages = 0;
        // Sums all kinds, so MP is the number of clauses in the block plus one for each dual read.
        for (uint32_t M : C.MessageClauses)
            Messages += M;
        const std::string Label = B.getBasicBlock() ? B.getBasicBlock()->getName().str() : std::string();
        OS << "  Node" << B.getNumber() << " [shape=record,label=\"{" << DOT::EscapeString(Label) << "|TPL: "
           << C.Tuples << "\\l" << "FMA: " << C.SlotInstrs[0] << "\\lADD: " << C.SlotInstrs[1]
           << "\\lMP: " << Messages << "\\lNOP: " << C.NopTuples << "\\l}\"];\n";
        for (const MachineBasicBlock *S : B.successors())
            OS << "  Node" << B.getNumber() << " -> Node" << S->getNumber() << ";\n";
    }
    OS << "}\n";
}

// Returns false on every path, since the machine code is only read. Only entry functions are
// measured, and only when at least one of the three options asks for it.
bool KestrinStaticInstrCount::runOnMachineFunction(MachineFunction &MF)
{
    const KestrinBackendOptions &Options = kestrinBackendOptions();
    if (!Options.InstrCount && !Options.InstrCountCFG && !Options.GatherStaticData)
        return false;
    const KestrinMachineFunctionInfo &Info = *MF.getInfo<KestrinMachineFunctionInfo>();
    if (!Info.isEntry())
        return false;
    /* Where the report goes: the file the statistics option names
     * (appended to), else the back end's debug output. */
    std::unique_ptr<raw_fd_ostream> File;
    // The file is opened only when there is text to put in it; gathering metadata alone leaves it
    // untouched. If opening fails, the message goes to the debug output and so does the report.
    if (!Options.StatsSave.empty() && (Options.InstrCount || Options.InstrCountCFG)) {
        std::error_code Error;
        File = std::make_unique<raw_fd_ostream>(Options.StatsSave, Error, sys::fs::OF_Append | sys::fs::OF_Text);
        if (Error) {
            dbgs() << "cannot open '" << Options.StatsSave << "' for the static counts: " << Error.message() << "\n";
            File.reset();
        }
    }
    raw_ostream &Out = File ? static_cast<raw_ostream &>(*File) : dbgs();
    if (Options.InstrCountCFG) {
        int FD = -1;
        SmallString<128> Path;
        // Only the first 140 characters of the function's name go into the file name, so a long
        // mangled name does not exceed the usual limit. The file stays after the run, and its path
        // is printed.
        if (std::error_code Error = sys::fs::createTemporaryFile("cfg." + MF.getName().take_front(140), "dot", FD,
                                                                 Path)) {
            Out << "cannot write the annotated control-flow graph of '" << MF.getName() << "': " << Error.message()
                << "\n";
        } else {
            // The stream takes over the descriptor and closes it at the end of this scope.
            raw_fd_ostream Dot(FD, /*shouldClose=*/true);
            writeAnnotatedCFG(MF, Dot);
            Out << "annotated control-flow graph of '" << MF.getName() << "': " << Path << "\n";
        }
    }
    /* Loop factors need loop information: the pass manager's, else one
     * made here; compute kernels and callables go without (factor 1). */
    const MachineLoopInfo *Loops = getAnalysisIfAvailable<MachineLoopInfo>();
    std::unique_ptr<MachineDominatorTree> OwnTree;
    std::unique_ptr<MachineLoopInfo> OwnLoops;
    const KestrinShaderKind Kind = Info.getShaderKind();
    // The kind test only prevents building loop information here; if the pass manager already has
    // it, these two kinds are weighted as well. The owners are declared outside this block so that
    // Loops stays valid through count().
    if (!Loops && Kind != KestrinKindStage3or5Entry && Kind != KestrinKindCallable) {
        OwnTree = std::make_unique<MachineDominatorTree>(MF);
        OwnLoops = std::make_unique<MachineLoopInfo>();
        OwnLoops->calculate(*OwnTree);
        Loops = OwnLoops.get();
    }
    KestrinStaticCounts Counts;
    count(MF, Loops, Counts);
    if (Options.InstrCount)
        writeReport(MF, Counts, Out);
    if (Options.GatherStaticData)
        addMetadata(MF, Counts);
    return false;
}
