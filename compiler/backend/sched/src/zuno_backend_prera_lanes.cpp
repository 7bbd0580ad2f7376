/* Register lanes, lane sets and the whole-function lane liveness of the
 * pre-allocation scheduler (see zuno_backend_prera.h). */
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>

#include <deque>

#include "compiler/backend/sched/zuno_backend_prera.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

/* ---- lanes -------------------------------------------------------------------- */

KestrinLaneSpace::KestrinLaneSpace(const MachineFunction &MF)
    : TRI(*MF.getSubtarget().getRegisterInfo()), MRI(MF.getRegInfo()), Units(TRI.getNumRegUnits()),
      VirtRegs(MF.getRegInfo().getNumVirtRegs())
{
}

// Gives the register's size in 4-byte words, clamped to 1..8, so a 64-bit class gives 8 / 4 = 2
// and a class under 4 bytes still gives 1. Zero means the register has no lanes, and lanesOf then
// returns an empty list.
unsigned KestrinLaneSpace::virtRegWords(Register Reg) const
{
    // VirtRegs was read once in the constructor, so a virtual register created later gets no lanes
    // here instead of an index past the sets.
    if (!Reg.isVirtual() || Register::virtReg2Index(Reg) >= VirtRegs)
        return 0;
    const TargetRegisterClass *RC = MRI.getRegClassOrNull(Reg);
    if (!RC)
        return 0;
    return std::min(8u, std::max(1u, TRI.getSpillSize(*RC) / 4));
}

// Inverse of the numbering in lanesOf. With Units = 100, lane 117 gives (117 - 100) / 8 = 2, the
// virtual register of index 2. For a unit only its first root is returned, even when it has two.
Register KestrinLaneSpace::regOfLane(unsigned Lane) const
{
    if (Lane < Units)
        return Register(*MCRegUnitRootIterator(Lane, &TRI));
    return Register::index2VirtReg((Lane - Units) / 8);
}

// Numbers below Units are register units; above them each virtual register owns a block of eight
// lanes, whatever its size. With Units = 100, a two-word register of index 3 has lanes 124 and
// 125. The result is in ascending order, and SubReg plays no part for a physical register.
SmallVector<unsigned, 8> KestrinLaneSpace::lanesOf(Register Reg, unsigned SubReg) const
{
    SmallVector<unsigned, 8> Lanes;
    if (Reg.isPhysical()) {
        for (MCRegUnitIterator U(Reg.asMCReg(), &TRI); U.isValid(); ++U)
            Lanes.push_back(*U);
        llvm::sort(Lanes);
        return Lanes;
    }
    const unsigned Words = virtRegWords(Reg);
    if (!Words)
        return Lanes;
    const unsigned Group = Units + 8 * Register::virtReg2Index(Reg);
    unsigned First = 0, Last = Words;
    if (SubReg) {
        // The lane mask is turned into one contiguous range from its lowest to its highest set
        // bit, so a mask with a hole also covers the hole. Mask 0b1100 gives First = 2 and Last =
        // 64 - 60 = 4. The zero test comes first because a zero mask has no lowest bit to start
        // from.
        const uint64_t Mask = TRI.getSubRegIndexLaneMask(SubReg).getAsInteger();
        if (!Mask)
            return Lanes;
        First = unsigned(countTrailingZeros(Mask));
        Last = std::min(8u, unsigned(64 - countLeadingZeros(Mask)));
    }
    for (unsigned L = First; L < Last; ++L)
        Lanes.push_back(Group + L);
    return Lanes;
}

bool KestrinLaneSet::anyOf(ArrayRef<unsigned> Lanes) const
{
    return any_of(Lanes, [this](unsigned L) { return test(L); });
}

// A unit weighs as many registers as it has roots: one normally, more when registers alias without
// one containing the other.
static unsigned kestrinp_root_count(const TargetRegisterInfo &TRI, unsigned Unit)
{
    unsigned Roots = 0;
    for (MCRegUnitRootIterator R(Unit, &TRI); R.isValid(); ++R)
        ++Roots;
    return Roots;
}

// Weight that Lane brings to or takes from the set, valid only while Lane itself is clear. A
// virtual register counts as a whole: its full word count goes to the first lane that enters and
// the last that leaves, and any other set lane of its group makes the answer 0.
unsigned KestrinLaneSet::laneWeight(unsigned Lane) const
{
    if (Lane >= Bits.size())
        return 0;
    if (Lane < Space->Units)
        return kestrinp_root_count(Space->TRI, Lane);
    const unsigned Group = Lane - (Lane - Space->Units) % 8;
    for (unsigned L = Group; L < Group + 8; ++L)
        if (Bits.test(L))
            return 0;
    return Space->virtRegWords(Space->regOfLane(Lane));
}

// Returns the weight gained. Lanes out of range, already present or in Mask are skipped, so
// duplicates in the list count once.
unsigned KestrinLaneSet::addLanes(ArrayRef<unsigned> Lanes, const KestrinLaneSet *Mask)
{
    unsigned Added = 0;
    for (unsigned L : Lanes) {
        if (L >= Bits.size() || Bits.test(L) || (Mask && Mask->test(L)))
            continue;
        // The weight is taken before the bit is set, or laneWeight would find the lane itself and
        // return 0. For a two-word register the first lane adds 2 and the second adds 0.
        Added += laneWeight(L);
        Bits.set(L);
    }
    return Added;
}

unsigned KestrinLaneSet::removeLanes(ArrayRef<unsigned> Lanes)
{
    unsigned Freed = 0;
    for (unsigned L : Lanes) {
        if (L >= Bits.size() || !Bits.test(L))
            continue;
        // Here the bit is cleared first, the mirror of addLanes. Removing one lane of a two-word
        // register frees 0, and removing the other then frees 2, so sums of both calls stay equal
        // to weight().
        Bits.reset(L);
        Freed += laneWeight(L);
    }
    return Freed;
}

// Computes from scratch the total that addLanes and removeLanes keep up step by step. Set bits
// come in ascending order, so the lanes of one virtual register follow each other and comparing
// with the last group is enough to count it once.
unsigned KestrinLaneSet::weight() const
{
    unsigned W = 0;
    unsigned LastGroup = ~0u;
    for (unsigned L : Bits.set_bits()) {
        if (L < Space->Units) {
            W += kestrinp_root_count(Space->TRI, L);
            continue;
        }
        const unsigned Group = (L - Space->Units) / 8;
        if (Group != LastGroup)
            W += Space->virtRegWords(Register::index2VirtReg(Group));
        LastGroup = Group;
    }
    return W;
}

// Splits the set into half-open runs of lanes. Each unit is a run of its own, and a virtual run
// stops at a gap or at the end of its block of eight. With Units = 100, lanes 100, 101 and 108
// give (100, 102) and (108, 109).
std::vector<std::pair<unsigned, unsigned>> KestrinLaneSet::groups() const
{
    std::vector<std::pair<unsigned, unsigned>> Out;
    int L = Bits.find_first();
    while (L >= 0) {
        unsigned First = unsigned(L), End = First + 1;
        if (First >= Space->Units) {
            const unsigned GroupEnd = First - (First - Space->Units) % 8 + 8;
            while (End < GroupEnd && End < Bits.size() && Bits.test(End))
                ++End;
        }
        Out.emplace_back(First, End);
        // The search resumes after End - 1, so a lane at End itself is still found; this matters
        // when a run stopped at a group border and the next register's first lane is set.
        L = End < Bits.size() ? Bits.find_next(End - 1) : -1;
    }
    return Out;
}

void KestrinLaneSet::print(raw_ostream &OS) const
{
    unsigned LastGroup = ~0u;
    for (unsigned L : Bits.set_bits()) {
        if (L < Space->Units) {
            for (MCRegUnitRootIterator R(L, &Space->TRI); R.isValid(); ++R)
                OS << ' ' << Space->TRI.getName(*R);
            continue;
        }
        const unsigned Group = (L - Space->Units) / 8;
        if (Group != LastGroup)
            OS << " %vreg" << Group << '(' << Space->virtRegWords(Register::index2VirtReg(Group)) << ')';
        LastGroup = Group;
    }
}

// Returns the untracked registers and also adds the lanes of their units to Lanes, without
// clearing what the caller already had there.
BitVector llvm::kestrinUntrackedRegs(const MachineFunction &MF, KestrinLaneSet &Lanes)
{
    const auto &TRI = static_cast<const KestrinRegisterInfo &>(*MF.getSubtarget().getRegisterInfo());
    BitVector Singles = TRI.getReservedRegs(MF);
    // Starting from the reserved registers, those named by the reduced file's set and by the two
    // loops below are taken out again, so pressure still counts them although they may be
    // reserved.
    Singles.reset(TRI.getReducedFileReservedRegs(MF));
    for (MCRegister R : { Kestrin::DN, Kestrin::HiddenReg, Kestrin::RN, Kestrin::RN1 })
        Singles.reset(R);
    // The loop relies on T0 to T7 having consecutive register numbers.
    for (unsigned T = Kestrin::T0; T <= Kestrin::T7; ++T)
        Singles.reset(T);
    /* The reserved set holds every register that overlaps a reserved one
     * (a tuple reaching into the reduced file's registers among them):
     * a unit is untracked when its own register is, and a register when
     * all its units are. */
    const unsigned Units = TRI.getNumRegUnits();
    BitVector UnitSet(Units);
    for (unsigned U = 0; U < Units; ++U) {
        bool All = true;
        for (MCRegUnitRootIterator R(U, &TRI); R.isValid(); ++R)
            All &= Singles.test(*R);
        if (All)
            UnitSet.set(U);
    }
    BitVector Regs(TRI.getNumRegs());
    // Register 0 is LLVM's "no register" and is skipped. A register without units stays tracked,
    // because All starts out false for it.
    for (unsigned R = 1; R < TRI.getNumRegs(); ++R) {
        MCRegUnitIterator U(MCRegister(R), &TRI);
        bool All = U.isValid();
        for (; U.isValid(); ++U)
            All &= UnitSet.test(*U);
        if (All)
            Regs.set(R);
    }
    for (unsigned U : UnitSet.set_bits())
        Lanes.set(U);
    return Regs;
}

/* ---- liveness ----------------------------------------------------------------- */

KestrinLaneLiveness::KestrinLaneLiveness(const MachineFunction &MF)
    : Space(MF), MF(MF), Undefined(Space)
{
    const unsigned NumBlocks = MF.getNumBlockIDs();
    States.assign(NumBlocks, BlockState{ KestrinLaneSet(Space), KestrinLaneSet(Space), KestrinLaneSet(Space) });

    /* Upward-exposed lanes (A) and the lanes a block does not write (B);
     * every lane written anywhere. */
    BitVector Written(Space.size());
    for (const MachineBasicBlock &MBB : MF) {
        BlockState &S = States[MBB.getNumber()];
        // With every bit set, a block without instructions lets all lanes pass from its successors
        // to its predecessors.
        S.B.bits().set();
        // Walking upward makes the operand nearest the block's start decide. Within an instruction
        // the explicit defs precede the uses, so a lane that it both writes and reads that way
        // ends up exposed.
        for (const MachineInstr &MI : make_range(MBB.rbegin(), MBB.rend())) {
            if (MI.isDebugInstr())
                continue;
            for (const MachineOperand &MO : MI.operands()) {
                if (!MO.isReg() || !MO.getReg())
                    continue;
                const SmallVector<unsigned, 8> Lanes = Space.lanesOf(MO.getReg(), MO.getSubReg());
                if (MO.isDef()) {
                    for (unsigned L : Lanes) {
                        S.A.reset(L);
                        S.B.reset(L);
                        if (L < Written.size())
                            Written.set(L);
                    }
                } else if (kestrinLaneReads(MO)) {
                    for (unsigned L : Lanes) {
                        S.A.set(L);
                        S.B.set(L);
                    }
                }
            }
        }
    }

    /* Breadth-first order from the entry block. */
    std::vector<const MachineBasicBlock *> Order;
    // Blocks that the entry cannot reach are not in Order, so the two iterations below leave their
    // sets as the local scan made them.
    if (!MF.empty()) {
        BitVector Queued(NumBlocks);
        std::deque<const MachineBasicBlock *> Queue{ &MF.front() };
        Queued.set(MF.front().getNumber());
        while (!Queue.empty()) {
            const MachineBasicBlock *B = Queue.front();
            Queue.pop_front();
            Order.push_back(B);
            for (const MachineBasicBlock *Succ : B->successors())
                if (!Queued.test(Succ->getNumber())) {
                    Queued.set(Succ->getNumber());
                    Queue.push_back(Succ);
                }
        }
    }

    /* Backward: A |= (union of the successors' A) & B. */
    for (bool Changed = true; Changed;) {
        // Visiting successors before predecessors, where the order allows, saves rounds; loops may
        // still need several. The sets only grow, so the iteration ends.
        Changed = false;
        for (auto It = Order.rbegin(); It != Order.rend(); ++It) {
            BlockState &S = States[(*It)->getNumber()];
            BitVector T(Space.size());
            for (const MachineBasicBlock *Succ : (*It)->successors())
                T |= States[Succ->getNumber()].A.bits();
            T &= S.B.bits();
            BitVector Before = S.A.bits();
            S.A.bits() |= T;
            Changed |= S.A.bits() != Before;
        }
    }
    /* Forward: N starts as the lanes not live into the block and takes the
     * predecessors' sets. */
    for (const MachineBasicBlock &MBB : MF) {
        BlockState &S = States[MBB.getNumber()];
        S.N.bits() = S.A.bits();
        S.N.bits().flip();
    }
    for (bool Changed = true; Changed;) {
        Changed = false;
        for (const MachineBasicBlock *B : Order) {
            BlockState &S = States[B->getNumber()];
            BitVector Before = S.N.bits();
            // A lane that is not live into one block on a path stays in N for the blocks after it,
            // so N means "not live at some point on the way here, or at this block's start".
            for (const MachineBasicBlock *Pred : B->predecessors())
                S.N.bits() |= States[Pred->getNumber()].N.bits();
            Changed |= S.N.bits() != Before;
        }
    }
    /* Undefined: virtual lanes live into the entry block that nothing in
     * the function writes. (A lane live into the entry but written in a
     * loop below, say, counts wherever it is live.) */
    if (!MF.empty()) {
        // This must read the entry block's A before the next loop filters it: a block without
        // predecessors has an empty P and loses everything but its live-in list. stepBack and
        // stepPressure pass the result as a mask, so these lanes never add pressure.
        Undefined.bits() = States[MF.front().getNumber()].A.bits();
        Undefined.bits().reset(Written);
        Undefined.bits().reset(0, std::min(Space.Units, Space.size()));
    }
    /* Live-in lanes keep those that some path from the entry leaves not
     * live (so defined) on the way; physical live-ins come from the
     * block's list. */
    for (const MachineBasicBlock &MBB : MF) {
        BlockState &S = States[MBB.getNumber()];
        BitVector P(Space.size());
        for (const MachineBasicBlock *Pred : MBB.predecessors())
            P |= States[Pred->getNumber()].N.bits();
        // Only A is changed here and only N is read from the predecessors, so the order of blocks
        // does not matter.
        S.A.bits() &= P;
        for (const MachineBasicBlock::RegisterMaskPair &LI : MBB.liveins())
            S.A.addLanes(Space.lanesOf(LI.PhysReg));
    }

    /* Block records: the successors' live-ins at the end, the block's own
     * at the start, and the untracked registers everywhere. */
    KestrinLaneSet UntrackedLanes(Space);
    Untracked = kestrinUntrackedRegs(MF, UntrackedLanes);
    Blocks.assign(NumBlocks, KestrinLiveRecord{ KestrinLaneSet(Space), KestrinLaneSet(Space) });
    for (const MachineBasicBlock &MBB : MF) {
        KestrinLiveRecord &R = Blocks[MBB.getNumber()];
        R.Start = States[MBB.getNumber()].A;
        for (const MachineBasicBlock *Succ : MBB.successors())
            R.End.bits() |= States[Succ->getNumber()].A.bits();
        // Untracked lanes are present from the start. Reads of them add no weight, and defs of
        // untracked registers are skipped when stepping, so they raise every pressure figure by
        // the same amount instead of moving it.
        R.Start.bits() |= UntrackedLanes.bits();
        R.End.bits() |= UntrackedLanes.bits();
    }
}

// Turns the lanes live after MI into those live before it. Defs go first and uses second, so a
// register that MI both writes and reads stays live above it. Only the descriptor's leading
// operands can end a lane's life; a later implicit def does not.
void KestrinLaneLiveness::stepBack(KestrinLaneSet &Live, const MachineInstr &MI) const
{
    const unsigned NumDefs = std::min(MI.getDesc().getNumDefs(), MI.getNumOperands());
    for (unsigned I = 0; I < NumDefs; ++I) {
        const MachineOperand &MO = MI.getOperand(I);
        if (MO.isReg() && MO.isDef() && MO.getReg() && !isUntracked(MO.getReg()))
            Live.removeLanes(Space.lanesOf(MO.getReg(), MO.getSubReg()));
    }
    for (unsigned I = NumDefs; I < MI.getNumOperands(); ++I)
        if (kestrinLaneReads(MI.getOperand(I)))
            Live.addLanes(Space.lanesOf(MI.getOperand(I).getReg(), MI.getOperand(I).getSubReg()), &Undefined);
}

// Live lanes at both ends of [Begin, End). A whole block is answered from Blocks; other ranges are
// computed once and cached by block number and border instructions, with null for a block border
// because end() cannot be dereferenced.
const KestrinLiveRecord &KestrinLaneLiveness::regionRecord(const MachineBasicBlock &MBB,
                                                           MachineBasicBlock::const_iterator Begin,
                                                           MachineBasicBlock::const_iterator End)
{
    const KestrinLiveRecord &Block = Blocks[MBB.getNumber()];
    if (Begin == MBB.begin() && End == MBB.end())
        return Block;
    const auto Key = std::make_tuple(unsigned(MBB.getNumber()), Begin == MBB.begin() ? nullptr : &*Begin,
                                     End == MBB.end() ? nullptr : &*End);
    auto Found = Regions.find(Key);
    if (Found != Regions.end())
        return Found->second;
    KestrinLiveRecord R = Block;
    // Starts from the lanes live out of the block and steps over everything below the region,
    // including the instruction at End, which is outside it.
    for (auto It = MBB.end(); It != End;) {
        --It;
        if (!It->isDebugInstr())
            stepBack(R.End, *It);
    }
    // A region that begins with its block already has the right Start, copied from the block's
    // record.
    if (Begin != MBB.begin()) {
        R.Start = R.End;
        for (auto It = End; It != Begin;) {
            --It;
            if (!It->isDebugInstr())
                stepBack(R.Start, *It);
        }
    }
    return Regions.emplace(Key, std::move(R)).first->second;
}

// Does the work of stepBack while keeping Pressure equal to Live.weight(), which must hold on
// entry. From 10, ending a live two-word register and starting a one-word one gives 10 - 2 + 1 =
// 9. The result is the pressure just above MI.
unsigned KestrinLaneLiveness::stepPressure(KestrinLaneSet &Live, int &Pressure, const MachineInstr &MI) const
{
    const unsigned NumDefs = std::min(MI.getDesc().getNumDefs(), MI.getNumOperands());
    for (unsigned I = 0; I < NumDefs; ++I) {
        const MachineOperand &MO = MI.getOperand(I);
        if (MO.isReg() && MO.isDef() && MO.getReg() && !isUntracked(MO.getReg()))
            Pressure -= int(Live.removeLanes(Space.lanesOf(MO.getReg(), MO.getSubReg())));
    }
    for (unsigned I = NumDefs; I < MI.getNumOperands(); ++I)
        if (kestrinLaneReads(MI.getOperand(I)))
            Pressure += int(
                Live.addLanes(Space.lanesOf(MI.getOperand(I).getReg(), MI.getOperand(I).getSubReg()), &Undefined));
    return unsigned(std::max(Pressure, 0));
}

// Peak weight over the points between the region's instructions, both ends included; an empty
// region gives 0.
unsigned KestrinLaneLiveness::evalPressure(const MachineBasicBlock &MBB, MachineBasicBlock::const_iterator Begin,
                                           MachineBasicBlock::const_iterator End)
{
    if (Begin == End)
        return 0;
    // A copy, because the walk changes the set and the cached record has to stay as it is.
    KestrinLaneSet Live = regionRecord(MBB, Begin, End).End;
    int Pressure = int(Live.weight());
    unsigned Max = unsigned(Pressure);
    for (auto It = End; It != Begin;) {
        --It;
        if (!It->isDebugInstr())
            Max = std::max(Max, stepPressure(Live, Pressure, *It));
    }
    return Max;
}

// Takes the same measure as evalPressure for an order that exists only as a list, given top to
// bottom, so a candidate can be compared before any instruction moves.
unsigned KestrinLaneLiveness::evalOrderPressure(const KestrinLaneSet &LiveAfter,
                                                ArrayRef<const MachineInstr *> Order) const
{
    if (Order.empty())
        return 0;
    KestrinLaneSet Live = LiveAfter;
    int Pressure = int(Live.weight());
    unsigned Max = unsigned(Pressure);
    for (const MachineInstr *MI : reverse(Order))
        if (!MI->isDebugInstr())
            Max = std::max(Max, stepPressure(Live, Pressure, *MI));
    return Max;
}

// Prints the sets as the constructor left them: "Gens" in the first part are the filtered
// live-ins, not the raw upward-exposed lanes, and "Kills" is the complement of B.
void KestrinLaneLiveness::dump(raw_ostream &OS) const
{
    OS << "LiveInsEngine Data Flow Analysis:\n";
    for (const MachineBasicBlock &MBB : MF) {
        const BlockState &S = States[MBB.getNumber()];
        KestrinLaneSet Kills = S.B;
        Kills.bits().flip();
        OS << "BB#" << MBB.getNumber() << ":\n  Gens : ";
        S.A.print(OS);
        OS << "\n  Kills: ";
        Kills.print(OS);
        OS << "\n";
    }
    OS << "Undefs: ";
    Undefined.print(OS);
    OS << "\nData Flow Analysis:\n";
    for (const MachineBasicBlock &MBB : MF) {
        OS << "BB#" << MBB.getNumber() << ":\nGens: ";
        States[MBB.getNumber()].N.print(OS);
        OS << "\n";
    }
}
