/* The post-RA scheduler pass (see zuno_backend_postra.h). */
#include "compiler/backend/sched/zuno_backend_postra.h"
#include "compiler/backend/sched/src/zuno_backend_postra_plan.h"
#include "compiler/backend/sched/zuno_backend_postra_dag.h"

#include <algorithm>
#include <array>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/DenseSet.h>
#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineInstrBundle.h>
#include <llvm/CodeGen/MachineLoopInfo.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/passes/zuno_backend_fau_layout.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/zuno_backend.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

// Turns each machine basic block into bundled clauses after register allocation. A block is
// stripped of unneeded implicit operands, scanned for instructions that must stay together, and
// then either packed by the external packer or planned here as a list of tuples, each with an FMA
// and an ADD position. The layout step writes the plan out behind a CLAUSE_BEGIN header, and the
// last step wraps every clause in a bundle. The pre-scan holds raw instruction pointers, so a
// block's steps must run in this order and none may erase a recorded instruction. Blocks are
// visited deepest loop first and share one FAU state.
char KestrinPostRAScheduler::ID = 0;

namespace {

/* The first opcode with an encoding row and the last. */
constexpr unsigned KestrinFirstHardwareOpcode = 278;
constexpr unsigned KestrinLastHardwareOpcode = 2153;

// Calls, returns and instructions whose encoded kind (the low five bits) is 2 or 5 keep their
// implicit operands. The opcode and return tests come first, so those instructions are never
// passed to the encoder.
bool keepsImplicitOperands(const MachineInstr &MI)
{
    switch (MI.getOpcode()) {
    case Kestrin::ADD_CALL_NOSTACK:
    case Kestrin::FMA_and_ADD_CALL_i64:
    case Kestrin::FMA_and_ADD_CALL_i32:
        return true;
    default:
        break;
    }
    if (MI.isReturn(MachineInstr::AnyInBundle))
        return true;
    const unsigned kind = kestrinEncodeSimple(MI) & 0x1F;
    return kind == 2 || kind == 5;
}

// Inserts the instruction before Where and gives every operand its descriptor declares an
// immediate zero, so later code can index the operands. The pointer is returned so that a caller
// can store the NOP in a tuple position.
MachineInstr *buildNop(MachineBasicBlock &MBB, MachineBasicBlock::iterator Where, const DebugLoc &DL,
                       const TargetInstrInfo &TII, unsigned Opcode)
{
    MachineInstrBuilder mib = BuildMI(MBB, Where, DL, TII.get(Opcode));
    for (unsigned i = 0, n = TII.get(Opcode).getNumOperands(); i < n; ++i)
        mib.addImm(0);
    return mib.getInstr();
}

} // namespace

// Both ends count, so 278 and 2153 are hardware opcodes while 277 and 2154 are not. Callers test
// this before they query the lowering and penultimate tables, which keeps generic LLVM opcodes
// away from them.
bool llvm::kestrinSchedIsHardwareOpcode(unsigned Opcode)
{
    return Opcode >= KestrinFirstHardwareOpcode && Opcode <= KestrinLastHardwareOpcode;
}

// Looks only at explicit definitions. Writes to DN, RN or RN1 do not count, and null gives false,
// so an empty tuple position can be passed directly.
bool llvm::kestrinSchedWritesFileRegister(const MachineInstr *MI)
{
    if (!MI)
        return false;
    for (const MachineOperand &mo : MI->defs())
        if (mo.isReg() && mo.getReg() && mo.getReg() != Kestrin::DN && mo.getReg() != Kestrin::RN &&
            mo.getReg() != Kestrin::RN1)
            return true;
    return false;
}

bool llvm::kestrinSchedIs64Bit(const MachineInstr &MI)
{
    return (MI.getDesc().TSFlags & KestrinTSF64Bit) != 0;
}

int llvm::kestrinSchedUnitOf(const MachineInstr &MI)
{
    return kestrinSchedUnitOfClass(kestrinInstrSlotClass(MI), MI.getOpcode());
}

// The result doubles as an index into a planned tuple's Units: 0 is FMA, 1 is ADD, and -1 means no
// unit. An either-unit class is resolved from the opcode, and any answer other than 1 becomes FMA.
int llvm::kestrinSchedUnitOfClass(unsigned SlotClass, unsigned Opcode)
{
    switch (SlotClass) {
    case P_FMA:
        return 0;
    case P_ADD:
        return 1;
    case P_FMA_or_ADD:
        return kestrinResolveUnit(Opcode) == 1 ? 1 : 0;
    default:
        return -1;
    }
}

// An instruction whose record already has UnitClassValid set keeps its earlier choice; one with no
// record, or with the flag clear, has its alternate opcode selected now.
void llvm::kestrinSchedSelectUnit(MachineInstr &MI, const KestrinSubtarget &ST)
{
    const KestrinInstrExtra *extra = MI.getMF()->getInfo<KestrinMachineFunctionInfo>()->findInstrExtra(MI);
    if (kestrinSchedIsHardwareOpcode(MI.getOpcode()) && (!extra || !extra->UnitClassValid))
        kestrinSelectAlternateOpcode(MI, ST);
}

// Reports through the LLVM context and then returns, so callers must carry the failure themselves,
// usually by clearing a local ok flag while they finish the block.
void llvm::kestrinReportSchedError(const MachineFunction &MF, const Twine &Message)
{
    const Function &F = MF.getFunction();
    F.getContext().diagnose(DiagnosticInfoUnsupported(F, Message));
}

// Leaves out the debug location and the trailing newline so the text can sit in the middle of a
// diagnostic sentence.
std::string llvm::kestrinInstrText(const MachineInstr &MI)
{
    std::string text;
    raw_string_ostream os(text);
    MI.print(os, /*IsStandalone=*/true, /*SkipOpers=*/false, /*SkipDebugLoc=*/true, /*AddNewLine=*/false);
    return os.str();
}

KestrinPostRAScheduler::KestrinPostRAScheduler() : MachineFunctionPass(ID) {}

// Instructions only move within their own block, so the block graph, the loops and the dominators
// stay valid. Loop info is required because it sets the order in which blocks are visited.
void KestrinPostRAScheduler::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesCFG();
    AU.addRequired<MachineLoopInfo>();
    AU.addPreserved<MachineLoopInfo>();
    AU.addPreserved<MachineDominatorTree>();
    MachineFunctionPass::getAnalysisUsage(AU);
}

// Walks single instructions rather than bundles, so members of existing bundles are stripped too.
// The iterator moves on before the body runs because the current instruction may be erased.
bool llvm::kestrinStripImplicitRegOperands(MachineBasicBlock &MBB)
{
    bool changed = false;
    for (MachineBasicBlock::instr_iterator it = MBB.instr_begin(); it != MBB.instr_end();) {
        MachineInstr &mi = *it++;
        if (mi.getOpcode() == TargetOpcode::KILL) {
            mi.eraseFromBundle();
            changed = true;
            continue;
        }
        if (mi.isBundle() || keepsImplicitOperands(mi))
            continue;
        // Implicit operands sit at the end of the list, so removing from the back leaves the lower
        // indices valid. The first operand that is explicit, not a register, or HiddenReg ends the
        // walk. With operands def, use, implicit HiddenReg, implicit X, only X goes.
        for (unsigned i = mi.getNumOperands(); i-- > 0;) {
            const MachineOperand &mo = mi.getOperand(i);
            if (!mo.isReg() || !mo.isImplicit() || mo.getReg() == Kestrin::HiddenReg)
                break;
            mi.RemoveOperand(i);
            changed = true;
        }
    }
    return changed;
}

// Makes two walks: the first dissolves existing bundles into forced pairs, the second expands
// pseudo instructions and notes which instructions need a follower. Results are appended to Out,
// so the caller must clear it between blocks.
void llvm::kestrinPreScanBlock(MachineBasicBlock &MBB, const KestrinInstrInfo &TII, KestrinPreScan &Out)
{
    /* An instruction bundle from an earlier expansion is taken apart: its
     * hardware members become a forced group like any other expansion.
     * Frame-index elimination leaves its expansions under a BUNDLE head; a
     * group bundled without one (as the expansion itself leaves it) is
     * taken apart the same way. */
    for (MachineBasicBlock::iterator it = MBB.begin(); it != MBB.end();) {
        // This iterator steps over whole bundles, so it already points past the group before the
        // group is taken apart, and the freed members are not visited again here.
        MachineInstr &mi = *it++;
        const bool headless = !mi.isBundle() && mi.isBundledWithSucc();
        if (!mi.isBundle() && !headless)
            continue;
        std::vector<MachineInstr *> members;
        if (headless)
            members.push_back(&mi);
        for (MachineBasicBlock::instr_iterator m = std::next(mi.getIterator());
             m != MBB.instr_end() && m->isBundledWithPred(); ++m)
            members.push_back(&*m);
        // A headless group's first member has no predecessor to cut from, hence the start at 1.
        // With a BUNDLE head, member 0 is cut as well; otherwise erasing the head below would
        // erase the whole bundle with it.
        for (size_t k = headless ? 1 : 0; k < members.size(); ++k)
            members[k]->unbundleFromPred();
        if (!headless)
            mi.eraseFromParent();
        std::vector<MachineInstr *> hardware;
        for (MachineInstr *m : members)
            if (kestrinInstrSlotClass(*m) != P_None)
                hardware.push_back(m);
        // Pairs are taken from the front. Five hardware members give (0,1) and (2,3), and the
        // fifth stays unpaired.
        for (size_t k = 1; k < hardware.size(); k += 2)
            Out.ForcedTuplePairs.push_back({ hardware[k - 1], hardware[k] });
    }

    MachineInstr *prev = nullptr;
    bool prevDemandsFollower = false;
    for (MachineBasicBlock::iterator it = MBB.begin(); it != MBB.end();) {
        MachineInstr *cur = &*it;
        MachineBasicBlock::iterator after = std::next(it);
        const unsigned opcode = cur->getOpcode();
        if (kestrinSchedIsHardwareOpcode(opcode) && kestrinLoweringKind(opcode) == 1 &&
            kestrinLoweringTarget(opcode) >= 0) {
            const std::pair<MachineInstr *, unsigned> expanded = TII.expandToClauseInstrs(*cur);
            /* The hardware instructions come bundled with each other (no
             * BUNDLE head); the clause former places them itself. */
            std::vector<MachineInstr *> made;
            MachineBasicBlock::instr_iterator m = expanded.first->getIterator();
            for (unsigned k = 0; k < expanded.second && m != MBB.instr_end(); ++k, ++m)
                made.push_back(&*m);
            for (MachineInstr *part : made) {
                // Both flags go from every part, so each link vanishes at both of its ends and the
                // block iterator sees the parts as separate instructions.
                part->clearFlag(MachineInstr::BundledPred);
                part->clearFlag(MachineInstr::BundledSucc);
            }
            SmallVector<MachineInstr *, 8> chain;
            // Pairs are taken from the back here, so an odd part out is the first one. Five parts
            // give the pairs (3,4) and (1,2) and the chain 3, 1, 0, which names the first
            // instruction of each tuple, last tuple first.
            for (size_t k = made.size(); k >= 2; k -= 2) {
                Out.ForcedTuplePairs.push_back({ made[k - 2], made[k - 1] });
                chain.push_back(made[k - 2]);
            }
            if (made.size() % 2)
                chain.push_back(made[0]);
            if (made.size() > 3)
                Out.TupleChains.push_back(chain);
            // From here the expansion is represented by the first instruction of its last pair,
            // for example part 2 of four. The follower check below and the next loop round both
            // use that instruction.
            cur = chain.empty() ? (made.empty() ? nullptr : made.back()) : chain.front();
            // Scanning resumes behind the last part made, so the parts are not visited again.
            after = made.empty() ? after : std::next(made.back()->getIterator());
            if (!cur) {
                it = after;
                continue;
            }
        }
        if (kestrinInstrSlotClass(*cur) == P_None) {
            it = after;
            continue;
        }
        // Instructions without a slot class never become prev, so the recorded follower is the
        // next instruction that takes a slot, even when others lie between the two.
        if (prev && prevDemandsFollower)
            Out.ChainPairs.push_back({ prev, cur });
        prev = cur;
        prevDemandsFollower =
            kestrinSchedIsHardwareOpcode(cur->getOpcode()) && kestrinMustBePenultimate(cur->getOpcode());
        it = after;
    }
}

// Plans one tuple per instruction, adds the forced partner where there is one, and links tuples
// that belong in one clause. After a reported error planning goes on, so the block still gets a
// complete layout, and the result is false.
bool llvm::kestrinFormClausePerInstruction(MachineBasicBlock &MBB, const KestrinPreScan &Scan)
{
    MachineFunction &MF = *MBB.getParent();
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    bool ok = true;

    /* What stays together, by instruction: the forced partner, the
     * expansion a tuple belongs to, the follower. */
    DenseMap<const MachineInstr *, MachineInstr *> partnerOf;
    for (const auto &pair : Scan.ForcedTuplePairs)
        partnerOf[pair.first] = pair.second;
    DenseMap<const MachineInstr *, unsigned> chainOf;
    // Chain numbers start at 1 because a lookup of an absent key yields 0, which therefore means
    // no chain.
    for (unsigned c = 0; c < Scan.TupleChains.size(); ++c)
        for (MachineInstr *mi : Scan.TupleChains[c])
            chainOf[mi] = c + 1;
    DenseSet<std::pair<const MachineInstr *, const MachineInstr *>> chainPairs;
    for (const auto &pair : Scan.ChainPairs)
        chainPairs.insert({ pair.first, pair.second });

    std::vector<MachineInstr *> instrs;
    for (MachineInstr &mi : MBB)
        instrs.push_back(&mi);

    KestrinMachineFunctionInfo &info = *MF.getInfo<KestrinMachineFunctionInfo>();
    auto selectUnit = [&](MachineInstr &MI) { kestrinSchedSelectUnit(MI, ST); };

    std::vector<MachineInstr *> leading;
    std::vector<KestrinPlannedTuple> tuples;
    DenseSet<const MachineInstr *> placed;
    MachineInstr *lastFirst = nullptr; /* first instruction of the last tuple */
    for (MachineInstr *mi : instrs) {
        if (placed.count(mi))
            continue;
        // An instruction that takes no slot is attached to the tuple before it, or to the leading
        // list if no tuple exists yet, and so keeps its place relative to its neighbours.
        if (kestrinInstrSlotClass(*mi) == P_None) {
            (tuples.empty() ? leading : tuples.back().After).push_back(mi);
            continue;
        }
        // Selection has to come before the unit query, because that query depends on the opcode
        // and selection may change it.
        selectUnit(*mi);
        KestrinPlannedTuple tuple;
        const int unit = kestrinSchedUnitOf(*mi);
        if (unit < 0) {
            kestrinReportSchedError(MF, "the instruction " + kestrinInstrText(*mi) +
                                            " cannot be placed in a clause of its own");
            ok = false;
        }
        // An instruction without a unit still goes into position 0 after the error, so it is not
        // lost from the plan.
        tuple.Units[unit < 0 ? 0 : unit] = mi;
        placed.insert(mi);
        auto partner = partnerOf.find(mi);
        if (partner != partnerOf.end()) {
            MachineInstr *other = partner->second;
            if (kestrinInstrSlotClass(*other) != P_None) {
                selectUnit(*other);
                const unsigned free = unit == 1 ? 0 : 1;
                const KestrinInstrExtra *extra = info.findInstrExtra(*other);
                /* An either-unit instruction takes the ADD position in its
                 * ADD form. */
                if (free == 1 && kestrinSchedUnitOf(*other) == 0 && kestrinInstrSlotClass(*other) == P_FMA_or_ADD &&
                    extra && extra->PendingOpcode >= 0)
                    kestrinApplyPendingOpcode(*other, ST);
                const int otherUnit = kestrinSchedUnitOf(*other);
                if (otherUnit < 0 || unsigned(otherUnit) != free) {
                    kestrinReportSchedError(MF, "the instructions " + kestrinInstrText(*mi) + " and " +
                                                    kestrinInstrText(*other) +
                                                    " must share a tuple but take the same unit");
                    ok = false;
                }
                tuple.Units[free] = other;
                placed.insert(other);
            }
        }
        if (!tuples.empty() && lastFirst) {
            // The count test matters: two instructions outside any chain would both look up 0 and
            // appear to share one.
            const bool sameChain = chainOf.count(lastFirst) && chainOf.lookup(lastFirst) == chainOf.lookup(mi);
            if (sameChain || chainPairs.count({ lastFirst, mi }))
                tuples.back().LinkNext = true;
        }
        lastFirst = mi;
        tuples.push_back(std::move(tuple));
    }

    /* An instruction that needs a follower and has none is followed by a
     * NOP tuple. */
    for (size_t t = 0; t < tuples.size(); ++t) {
        bool demands = false;
        for (MachineInstr *mi : tuples[t].Units)
            demands |= mi && kestrinSchedIsHardwareOpcode(mi->getOpcode()) && kestrinMustBePenultimate(mi->getOpcode());
        if (demands && !tuples[t].LinkNext) {
            KestrinPlannedTuple nop;
            // The slotless instructions behind the tuple move behind the NOP tuple. Layout emits
            // After directly behind its own tuple, so they would otherwise come between the two.
            nop.After = std::move(tuples[t].After);
            tuples[t].After.clear();
            tuples[t].LinkNext = true;
            tuples.insert(tuples.begin() + std::ptrdiff_t(t) + 1, std::move(nop));
            // Steps over the tuple just inserted, whose empty positions are filled with NOPs
            // during layout.
            ++t;
        }
    }

    // The layout call stands on the left so that it runs even when ok is already false.
    return kestrinLayOutClauses(MBB, leading, tuples) && ok;
}

namespace {

/* A tuple reads at most three registers of the file. An instruction pair
 * that must share a tuple may read more (a 64-bit add in a 32-bit clause
 * reads both halves of both operands); when such a tuple opens its clause
 * and carries no message, a tuple put before it copies the excess (one or
 * two registers) into the tuple temporaries, FMA to T0 and ADD to T1, and
 * the pair reads them from there. Returns the number of tuples inserted
 * (zero or one) at `At`. */
unsigned kestrinp_forward_excess_reads(MachineBasicBlock &MBB, std::vector<KestrinPlannedTuple> &Tuples, size_t At,
                                       const TargetInstrInfo &TII, const KestrinSubtarget &ST)
{
    KestrinPlannedTuple &tuple = Tuples[At];
    SmallVector<Register, 6> reads;
    for (MachineInstr *mi : tuple.Units) {
        if (!mi)
            continue;
        if (kestrinSchedIs64Bit(*mi))
            return 0;
        for (const MachineOperand &mo : mi->explicit_uses()) {
            if (!mo.isReg() || !(mo.getReg() >= Kestrin::R0 && mo.getReg() <= Kestrin::R63))
                continue;
            // A tied use must name the same register as its definition, so it cannot be redirected
            // to a temporary.
            if (mo.isTied())
                return 0;
            // Only distinct registers count: a pair reading R0, R1 and R0, R2 reads three.
            if (std::find(reads.begin(), reads.end(), mo.getReg()) == reads.end())
                reads.push_back(mo.getReg());
        }
    }
    // Four registers need one copy and five need two. Six would need a third, but the copying
    // tuple has only two positions.
    if (reads.size() <= 3 || reads.size() > 5)
        return 0;
    if ((kestrinEncodeTupleMessage(tuple.Units[0], tuple.Units[1]) & 0x1F) <= 15)
        return 0;
    KestrinPlannedTuple copies;
    const DebugLoc dl = tuple.Units[0] ? tuple.Units[0]->getDebugLoc() : tuple.Units[1]->getDebugLoc();
    for (unsigned j = 0; j < reads.size() - 3; ++j) {
        // The excess is taken from the end of the list. If the pair reads R0 to R4 in that order,
        // R4 is copied to T0 by the FMA and R3 to T1 by the ADD, leaving R0 to R2 to be read from
        // the file.
        const Register from = reads[reads.size() - 1 - j];
        const Register temporary = Kestrin::T0 + j;
        const MCInstrDesc &desc = TII.get(j == 0 ? Kestrin::FMA_MOV_i32 : Kestrin::ADD_MOV_i32);
        MachineInstrBuilder copy = BuildMI(MBB, MBB.end(), dl, desc).addReg(temporary, RegState::Define).addReg(from);
        // The remaining operands are filled with zero first, since the modifier operand updated
        // below must already exist.
        for (unsigned op = copy->getNumOperands(); op < desc.getNumOperands(); ++op)
            copy.addImm(0);
        /* The copy names the temporary it writes in its own modifier
         * list (1 for T0). */
        const unsigned own = kestrinFindOperandSlotIndex(desc, 15);
        if (own >= copy->getNumOperands() || !copy->getOperand(own).isImm())
            return 0;
        copy->getOperand(own).setImm(copy->getOperand(own).getImm() | int64_t(j + 1));
        kestrinSchedSelectUnit(*copy, ST);
        copies.Units[j] = copy;
        // Every read of the copied register in both units is redirected; one left behind would
        // still count against the three file reads.
        for (MachineInstr *mi : tuple.Units)
            if (mi)
                for (MachineOperand &mo : mi->explicit_uses())
                    if (mo.isReg() && mo.getReg() == from)
                        mo.setReg(temporary);
    }
    // The link keeps the copies in the same clause as the pair that reads the temporaries.
    copies.LinkNext = true;
    // Inserting may move the vector's storage, so the tuple reference taken at the top must not be
    // used after this.
    Tuples.insert(Tuples.begin() + std::ptrdiff_t(At), std::move(copies));
    return 1;
}

} // namespace

// Writes the plan into the block, one clause per run of linked tuples. Tuples may grow, and its
// empty positions are filled with the NOPs built here.
bool llvm::kestrinLayOutClauses(MachineBasicBlock &MBB, const std::vector<MachineInstr *> &Leading,
                                std::vector<KestrinPlannedTuple> &Tuples)
{
    MachineFunction &MF = *MBB.getParent();
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    const TargetInstrInfo &TII = *ST.getInstrInfo();
    const Function &F = MF.getFunction();
    const std::vector<MachineInstr *> &leading = Leading;
    std::vector<KestrinPlannedTuple> &tuples = Tuples;
    bool ok = true;
    for (size_t k = 0; k < tuples.size(); ++k)
        if (k == 0 || !tuples[k - 1].LinkNext)
            k += kestrinp_forward_excess_reads(MBB, tuples, k, TII, ST);

    /* Lay the clauses out at the block end, in order; what the block held
     * before is moved behind them, so nothing is removed and re-inserted
     * (instruction records survive). */
    const DebugLoc dl = MBB.empty() ? DebugLoc() : MBB.begin()->getDebugLoc();
    const MachineBasicBlock::iterator end = MBB.end();
    // Each splice appends at the block end, so the order of calls becomes the order of the code.
    // The end iterator stays valid throughout.
    auto move = [&](MachineInstr *mi) { MBB.splice(end, &MBB, mi->getIterator()); };
    size_t t = 0;
    bool first = true;
    // The body runs once even without tuples, so a block holding only slotless instructions, or
    // nothing, still gets a CLAUSE_BEGIN.
    do {
        /* The clause: tuples t .. last, linked. */
        size_t last = t;
        while (last + 1 < tuples.size() && tuples[last].LinkNext)
            ++last;
        if (!tuples.empty() && last - t + 1 > kestrinReturnEight()) {
            const MachineInstr &from = *(tuples[t].Units[0] ? tuples[t].Units[0] : tuples[t].Units[1]);
            kestrinReportSchedError(MF, "the instructions from " + kestrinInstrText(from) +
                                            " need more than eight tuples of one clause");
            ok = false;
        }
        /* The width of the clause's first instruction. */
        const bool wide = [&] {
            for (size_t k = t; k <= last && k < tuples.size(); ++k)
                for (MachineInstr *mi : tuples[k].Units)
                    if (mi)
                        return kestrinSchedIs64Bit(*mi);
            return false;
        }();
        uint64_t header = kestrinSpecialFieldShiftedValue();
        if (wide)
            ok &= kestrinSetClauseFlagOrFail(F, header, KCF_c64);
        // The zero is a placeholder. The header is known only after all tuples of the clause have
        // added their flags, and is written into this operand at the end.
        MachineInstr *begin = BuildMI(MBB, end, dl, TII.get(Kestrin::CLAUSE_BEGIN)).addImm(0).getInstr();
        if (first) {
            for (MachineInstr *mi : leading)
                move(mi);
            first = false;
        }
        bool isReturn = false;
        for (size_t k = t; k <= last && k < tuples.size(); ++k) {
            KestrinPlannedTuple &tuple = tuples[k];
            for (unsigned u = 0; u < 2; ++u) {
                if (tuple.Units[u]) {
                    move(tuple.Units[u]);
                    isReturn |= tuple.Units[u]->isReturn();
                } else {
                    // The NOP is stored in the plan too, so the message encoding below sees both
                    // positions filled. Its width follows the clause, not the neighbouring
                    // instruction.
                    tuple.Units[u] = buildNop(MBB, end, dl, TII,
                                              u ? (wide ? Kestrin::ADD_NOP_i64 : Kestrin::ADD_NOP_i32)
                                                : (wide ? Kestrin::FMA_NOP_i64 : Kestrin::FMA_NOP_i32));
                }
            }
            const uint16_t message = kestrinEncodeTupleMessage(tuple.Units[0], tuple.Units[1]);
            const unsigned kind = message & 0x1F;
            if (kind <= 15 && kind != 5 && kind != 6)
                if (const uint32_t flag = kestrinMessageFlag(message))
                    ok &= kestrinSetClauseFlagOrFail(F, header, flag);
            if (k == last && kestrinSchedWritesFileRegister(tuple.Units[0]) &&
                kestrinSchedWritesFileRegister(tuple.Units[1])) {
                /* Both results are written back by a tuple that follows. */
                if (last - t + 1 < kestrinReturnEight()) {
                    // This pair counts as a tuple of the clause, hence the limit check above. It
                    // is emitted before the After list, so it directly follows the tuple whose
                    // results it writes back.
                    buildNop(MBB, end, dl, TII, wide ? Kestrin::FMA_NOP_i64 : Kestrin::FMA_NOP_i32);
                    buildNop(MBB, end, dl, TII, wide ? Kestrin::ADD_NOP_i64 : Kestrin::ADD_NOP_i32);
                }
            }
            for (MachineInstr *mi : tuple.After)
                move(mi);
        }
        if (isReturn)
            ok &= kestrinSetClauseFlagOrFail(F, header, KCF_br_uncond);
        begin->getOperand(0).setImm(int64_t(header));
        t = last + 1;
    } while (t < tuples.size());
    return ok;
}

// Each bundle runs from one CLAUSE_BEGIN up to the next or to the block end. Anything before the
// first CLAUSE_BEGIN stays unbundled.
void llvm::kestrinBundleClauses(MachineBasicBlock &MBB)
{
    MachineFunction &MF = *MBB.getParent();
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    MachineInstr *head = nullptr;
    bool empty = true;
    std::vector<MachineBasicBlock *> targets;
    auto close = [&](MachineBasicBlock::instr_iterator Where) {
        // The first CLAUSE_BEGIN arrives here with no clause open, so there is nothing to close.
        if (!head)
            return;
        // A clause in which no instruction takes a slot receives one NOP tuple.
        if (empty) {
            const DebugLoc dl = head->getDebugLoc();
            buildNop(MBB, Where, dl, TII, Kestrin::FMA_NOP_i32);
            buildNop(MBB, Where, dl, TII, Kestrin::ADD_NOP_i32);
        }
        MachineBasicBlock::instr_iterator first = head->getIterator();
        finalizeBundle(MBB, first, Where);
        // finalizeBundle puts the BUNDLE instruction directly before the first member, which is
        // why it is found one step ahead of the head.
        MachineInstr &bundle = *std::prev(head->getIterator());
        // finalizeBundle gathers register operands only, so branch targets are added by hand to
        // make them visible on the bundle itself. The list is then emptied for the next clause.
        for (MachineBasicBlock *target : targets)
            bundle.addOperand(MF, MachineOperand::CreateMBB(target));
        targets.clear();
    };
    for (MachineBasicBlock::instr_iterator it = MBB.instr_begin(); it != MBB.instr_end(); ++it) {
        MachineInstr &mi = *it;
        if (mi.getOpcode() == Kestrin::CLAUSE_BEGIN) {
            close(it);
            head = &mi;
            empty = true;
            continue;
        }
        if (kestrinInstrSlotClass(mi) != P_None)
            empty = false;
        if (mi.isBranch(MachineInstr::AnyInBundle))
            for (const MachineOperand &mo : mi.operands())
                if (mo.isMBB())
                    targets.push_back(mo.getMBB());
    }
    close(MBB.instr_end());
}

bool KestrinPostRAScheduler::runOnMachineFunction(MachineFunction &MF)
{
    MF.getInfo<KestrinMachineFunctionInfo>();
    const KestrinInstrInfo &TII = *static_cast<const KestrinInstrInfo *>(MF.getSubtarget().getInstrInfo());
    const MachineLoopInfo &Loops = getAnalysis<MachineLoopInfo>();
    // Instructions are about to be reordered and implicit register operands dropped, so register
    // liveness is declared no longer accurate.
    MF.getRegInfo().invalidateLiveness();

    /* Inner loops first: their blocks would take the FAU state's slots
     * first once the packer asks it. Equal depths keep their layout. */
    std::vector<MachineBasicBlock *> order;
    for (MachineBasicBlock &mbb : MF)
        order.push_back(&mbb);
    std::stable_sort(order.begin(), order.end(), [&](MachineBasicBlock *A, MachineBasicBlock *B) {
        return Loops.getLoopDepth(A) > Loops.getLoopDepth(B);
    });

    /* The function's view of the FAU RAM: the packer asks it to serve two
     * uniform halves from one slot, and what it copied goes back into the
     * module's metadata (rewritten from the table whatever the mode). In
     * modes 2 and 3 it also copies a pilot's results (out of the
     * preallocated area the pilot fills too): the pilot, compiled after
     * its pilotees, stores each result to every copy the metadata then
     * lists. */
    const unsigned fauMode = kestrinBackendOptions().SolveFAUConflicts;
    KestrinFAUConflictSolver fau(fauMode);
    Module &module = *MF.getFunction().getParent();
    fau.init(module);

    // The breaker is created with this register class information, so it must be computed for the
    // current function first.
    RegClassInfo.runOnMachineFunction(MF);
    const std::unique_ptr<AntiDepBreaker> breaker = kestrinCreateAntiDepBreaker(
        kestrinAntiDepMode(kestrinBackendOptions().BreakAntiDependencies.getValue()), MF, RegClassInfo);

    const bool perInstruction = kestrinBackendOptions().ClausePerInstruction;
    KestrinPreScan scan;
    for (MachineBasicBlock *mbb : order) {
        bool formed = false;
        // Looks inside bundles as well, because a finished clause carries its CLAUSE_BEGIN as a
        // bundle member.
        for (const MachineInstr &mi : mbb->instrs())
            formed |= mi.getOpcode() == Kestrin::CLAUSE_BEGIN;
        if (formed)
            continue; /* already in clause form */
        // Stripping can erase instructions, so it must come before the scan stores pointers to
        // them.
        kestrinStripImplicitRegOperands(*mbb);
        scan.clear();
        kestrinPreScanBlock(*mbb, TII, scan);
        if (breaker)
            kestrinBreakBlockAntiDependencies(*mbb, *breaker, &Loops);
        bool packed = false;
        if (!perInstruction)
            kestrinPackBlockClauses(*mbb, scan, &Loops, packed, fauMode ? &fau : nullptr);
        // Covers both the per-instruction option, where the packer never ran, and a packer that
        // left packed false.
        if (!packed)
            kestrinFormClausePerInstruction(*mbb, scan);
        kestrinBundleClauses(*mbb);
    }
    if (!fau.getLayout().writeMetadata(module))
        kestrinReportSchedError(MF, "cannot write the FAU layout of " + MF.getName() + " into the module metadata");
    // Reports a change even if every block was already in clause form, since liveness has been
    // invalidated and the module metadata rewritten.
    return true;
}
