/* The pre-allocation scheduler and "machine-scheduler-cluster", the pass
 * that runs it after LLVM's machine scheduler (see zuno_backend_prera.h). */
#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/CodeGen/LiveIntervals.h>
#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineLoopInfo.h>
#include <llvm/CodeGen/RegisterClassInfo.h>
#include <llvm/CodeGen/SlotIndexes.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/Support/Debug.h>
#include <llvm/Support/Timer.h>

#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/sched/zuno_backend_prera.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_pass_config.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

#define DEBUG_TYPE "kestrin-presched"

using namespace llvm;

namespace {

/* The back end's timer group. */
const char *const kestrinp_timer_group = "kestrin-backend";
const char *const kestrinp_timer_group_desc = "Kestrin back end";

} // namespace

// The lane liveness of the whole function is computed here, before any region is entered. A
// BlockPressure of 0 stands for "not evaluated yet".
KestrinPreRAScheduler::KestrinPreRAScheduler(MachineSchedContext *C, std::unique_ptr<MachineSchedStrategy> S)
    : ScheduleDAGMILive(C, std::move(S)), Liveness(std::make_unique<KestrinLaneLiveness>(*C->MF)),
      BlockPressure(C->MF->getNumBlockIDs(), 0),
      Limit(C->MF->getSubtarget<KestrinSubtarget>().hasNumregsvsnumthreads() ? 32 : 64)
{
}

KestrinPreRAScheduler::~KestrinPreRAScheduler() = default;

// Nine tenths of the limit, rounded down: 57 for a limit of 64 and 28 for 32.
unsigned KestrinPreRAScheduler::getThreshold() const
{
    return unsigned(float(Limit) * 0.9f);
}

// Has to run before schedule(), since it fills BlockPressure and a block left at 0 would fall
// under the threshold there. One block at the threshold is enough to make the function worth
// scheduling.
bool KestrinPreRAScheduler::worthScheduling()
{
    const KestrinBackendOptions &Options = kestrinBackendOptions();
    if (!Options.PreSched || !Options.ClustSched)
        return false;
    unsigned Max = 0;
    for (const MachineBasicBlock &MBB : MF) {
        unsigned &P = BlockPressure[MBB.getNumber()];
        if (!P) {
            NamedRegionTimer T("eval_regp", "Eval Register pressure", kestrinp_timer_group, kestrinp_timer_group_desc,
                               TimePassesIsEnabled);
            P = Liveness->blockPressure(MBB);
        }
        Max = std::max(Max, P);
    }
    /* A function trying the reduced file whose pressure is far past it
     * takes the full file before allocation. */
    KestrinMachineFunctionInfo &Info = kestrinFunctionInfo(MF);
    const unsigned MaxSet[] = { Max }, Limits[] = { Limit };
    if (Info.isReducedFileTrial() && kestrinFirstSetNeedingFullFile(MaxSet, Limits, Options.FullModeDelta) >= 0) {
        Info.setReducedRegisterFile(false);
        // MachineRegisterInfo keeps its own frozen copy of the reserved registers, which has to be
        // taken again after the switch of files.
        MF.getRegInfo().freezeReservedRegs(MF);
    }
    return Max >= getThreshold();
}

// Takes the order from KestrinClusterListScheduler and applies it only if it lowers the peak.
// Nothing is moved until all checks have passed, so every early return leaves the region as it
// was.
void KestrinPreRAScheduler::schedule()
{
    if (RegionBegin == RegionEnd)
        return;
    // A reference, so the peak measured again after a reorder also counts for the block's
    // remaining regions: once it is below the threshold they are left alone.
    unsigned &P = BlockPressure[BB->getNumber()];
    if (P < getThreshold())
        return;
    buildSchedGraph(AA);
    if (SUnits.empty())
        return;
    NamedRegionTimer T("custom_pre_ra", "Kestrin Custom Pre-RA Scheduler", kestrinp_timer_group, kestrinp_timer_group_desc,
                       TimePassesIsEnabled);
    const KestrinLaneSet &LiveAfter = Liveness->regionRecord(*BB, RegionBegin, RegionEnd).End;
    KestrinRegionDAG Region;
    kestrinBuildRegionDAG(Region, SUnits, &ExitSU, LiveAfter);
    KestrinClusterListScheduler List(Liveness->space(), Region);
    List.prepare(Region, 1);
    List.run();
    std::vector<SUnit *> Sequence = List.getSequence();
    // A sequence that misses a unit would leave an instruction without a place, so the sizes must
    // match.
    if (List.failed() || Sequence.size() != SUnits.size()) {
        LLVM_DEBUG(dbgs() << "pre-RA: the cluster order does not fit the region of " << printMBBReference(*BB)
                          << "; it keeps its order\n");
        return;
    }
    /* The walk ran bottom-up. The new order is kept only when its peak,
     * measured as the block's is, is below the region's own. */
    std::reverse(Sequence.begin(), Sequence.end());
    std::vector<const MachineInstr *> Order;
    for (const SUnit *SU : Sequence)
        Order.push_back(SU->getInstr());
    const unsigned Before = Liveness->evalPressure(*BB, RegionBegin, RegionEnd);
    const unsigned After = Liveness->evalOrderPressure(LiveAfter, Order);
    // A tie keeps the existing order: 70 before and 70 after moves nothing.
    if (After >= Before)
        return;
    // Top is the next slot to fill. To turn a, b, c into c, a, b, c is moved above a, then a and b
    // are found at Top and only stepped over. moveInstruction also updates the live intervals and
    // RegionBegin.
    MachineBasicBlock::iterator Top = RegionBegin;
    for (SUnit *SU : Sequence) {
        MachineInstr *MI = SU->getInstr();
        if (&*Top == MI)
            Top = std::next(MachineBasicBlock::iterator(MI));
        else
            moveInstruction(MI, Top);
        // Debug instructions are not in Sequence, so Top must not rest on one, or the next
        // instruction would be moved although it is already in place.
        while (Top != RegionEnd && Top->isDebugInstr())
            ++Top;
    }
    // Puts the debug values back behind the instructions they followed before the moves.
    placeDebugValues();
    /* The region's live-in lanes do not change with a legal order, so the
     * cached records stay valid. */
    P = Liveness->blockPressure(*BB);
    ++Rescheduled;
}

ScheduleDAGInstrs *llvm::createKestrinPreRAScheduler(MachineSchedContext *C)
{
    return new KestrinPreRAScheduler(C, std::make_unique<GenericScheduler>(C));
}

// Returns the number of regions whose order changed. finalizeSchedule is called on both ways out.
unsigned llvm::kestrinRunPreRAScheduler(KestrinPreRAScheduler &Sched, MachineFunction &MF)
{
    if (!Sched.worthScheduling()) {
        Sched.finalizeSchedule();
        return 0;
    }
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    auto boundary = [&](MachineInstr &MI, MachineBasicBlock &MBB) {
        return MI.isCall() || TII.isSchedulingBoundary(MI, &MBB, MF);
    };
    for (MachineBasicBlock &MBB : MF) {
        Sched.startBlock(&MBB);
        /* Regions from the block's end upward, cut at calls and scheduling
         * boundaries, as LLVM's machine scheduler cuts them. */
        struct Region {
            MachineBasicBlock::iterator Begin, End;
            unsigned Count;
        };
        // All regions are collected before any is scheduled. Moves stay inside one region, so the
        // borders saved for the others remain valid.
        SmallVector<Region, 4> Regions;
        for (MachineBasicBlock::iterator End = MBB.end(), I; End != MBB.begin(); End = I) {
            // Steps End onto the boundary instruction, which keeps it out of the region. In a, b,
            // call, c, d the first region is c to the block's end; the next round starts at c,
            // steps back to the call and yields a, b.
            if (End != MBB.end() || boundary(*std::prev(End), MBB))
                --End;
            unsigned Count = 0;
            for (I = End; I != MBB.begin(); --I) {
                MachineInstr &Prev = *std::prev(I);
                if (boundary(Prev, MBB))
                    break;
                if (!Prev.isDebugInstr())
                    ++Count;
            }
            // With fewer than two real instructions there is nothing to reorder.
            if (Count > 1)
                Regions.push_back({ I, End, Count });
        }
        for (const Region &R : Regions) {
            Sched.enterRegion(&MBB, R.Begin, R.End, R.Count);
            Sched.schedule();
            Sched.exitRegion();
        }
        Sched.finishBlock();
    }
    Sched.finalizeSchedule();
    return Sched.getRescheduled();
}

/* ---- the pass ----------------------------------------------------------------- */

char MachineSchedulerCluster::ID;

// Instructions move only within their block, so the CFG and the analyses built on it survive,
// while slot indexes and live intervals are updated with each move.
void MachineSchedulerCluster::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesCFG();
    AU.addRequired<TargetPassConfig>();
    AU.addRequired<SlotIndexes>();
    AU.addPreserved<SlotIndexes>();
    AU.addRequired<LiveIntervals>();
    AU.addPreserved<LiveIntervals>();
    AU.addPreserved<MachineDominatorTree>();
    AU.addPreserved<MachineLoopInfo>();
    MachineFunctionPass::getAnalysisUsage(AU);
}

// Fills the scheduler context that is handed on as `this`, so this must be done before the
// scheduler is created. MLI, MDT and AA are optional and may be null.
bool MachineSchedulerCluster::runOnMachineFunction(MachineFunction &F)
{
    if (skipFunction(F.getFunction()) || !kestrinTargetMachineOf(&F.getTarget()))
        return false;
    MF = &F;
    PassConfig = &getAnalysis<TargetPassConfig>();
    MLI = getAnalysisIfAvailable<MachineLoopInfo>();
    MDT = getAnalysisIfAvailable<MachineDominatorTree>();
    auto *Alias = getAnalysisIfAvailable<AAResultsWrapperPass>();
    AA = Alias ? &Alias->getAAResults() : nullptr;
    LIS = &getAnalysis<LiveIntervals>();
    RegClassInfo->runOnMachineFunction(F);
    std::unique_ptr<ScheduleDAGInstrs> Sched(
        static_cast<const KestrinPassConfig *>(PassConfig)->createClusterMachineScheduler(this));
    if (!Sched)
        return false;
    // The cast needs createClusterMachineScheduler to return a KestrinPreRAScheduler. The function
    // counts as changed only if a region got a new order.
    return kestrinRunPreRAScheduler(static_cast<KestrinPreRAScheduler &>(*Sched), F) != 0;
}
