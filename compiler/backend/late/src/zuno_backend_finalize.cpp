/* The finalizer (see zuno_backend_finalize.h). */
#include "compiler/backend/late/zuno_backend_finalize.h"

#include <deque>

#include <llvm/ADT/BitVector.h>
#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_clause_deps.h"
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* Flags the finalizer sets by id. */
enum : uint32_t {
    KCF_inf_suppress = 3,
    KCF_ftz_dx11 = 5,
    KCF_ftz_hsa = 6,
    KCF_nmi_al = 25,
    KCF_ncph = 42,
    KCF_osrb = 44,
    KCF_nan_suppress = 58,
};

// Bit n stands for slot n, so 0x3F covers the six slots that kestrinAssignDependencySlots hands
// out in rotation. Slots 6 and 7 are the separate bits 0x40 and 0x80 and have to be named wherever
// they are needed.
constexpr uint32_t KestrinWaitSlots0to5 = 0x3F;

uint32_t kestrin_shader_kind(const MachineFunction &MF)
{
    return const_cast<MachineFunction &>(MF).getInfo<KestrinMachineFunctionInfo>()->getShaderKind();
}

/* The branch properties of a clause, C_EOS aside. */
bool kestrin_clause_has(const MachineInstr &H, bool (*Property)(const MachineInstr &))
{
    // The end-of-shader member is skipped so that its own descriptor cannot make a clause look
    // like a call or a return. The first other member with the property settles the answer.
    for (MachineInstr &mi : kestrinClauseMembers(H))
        if (!kestrinIsEndOfShader(mi) && Property(mi))
            return true;
    return false;
}

// These three read the descriptor of the one instruction they are given. MachineInstr::isCall()
// and its siblings would, on a bundle header, answer for the whole bundle by default.
bool kestrin_is_call(const MachineInstr &MI) { return MI.getDesc().isCall(); }
bool kestrin_is_return(const MachineInstr &MI) { return MI.getDesc().isReturn(); }
bool kestrin_is_indirect(const MachineInstr &MI) { return MI.getDesc().isIndirectBranch(); }

// Writes the scheduling fields of the clause headers in one function. run() first numbers the
// message slots, because the wait masks are built from those numbers, then visits the blocks in
// layout order and hands their clauses to finalizeClause. A clause's header can still change after
// its own turn: later clauses and successor blocks add waits to it. Failures are collected in Ok
// and do not stop the walk.
struct kestrin_finalizer {
    MachineFunction &MF;
    const KestrinSubtarget &ST;
    uint32_t Kind;
    // Null selects the conservative mode, in which a message clause waits for its own slot instead
    // of the consumer's clause waiting later.
    const KestrinClauseDeps *Deps;
    // Goes from true to false only, so one failed header write is still visible after later ones
    // succeed.
    bool Ok = true;

    /* Binary32 denormals are zeros of their sign in this function
     * ("denormal-fp-math-f32", as OpenCL's -cl-denorms-are-zero sets it):
     * its clauses run in the flush-to-zero mode of the same rule. */
    bool FlushF32;

    // getPreserveSign() has sign-preserving zeros for both inputs and outputs, so a function that
    // asks for them on one side alone does not turn FlushF32 on.
    kestrin_finalizer(MachineFunction &MF, const KestrinClauseDeps *Deps)
        : MF(MF), ST(MF.getSubtarget<KestrinSubtarget>()), Kind(kestrin_shader_kind(MF)), Deps(Deps),
          FlushF32(MF.getFunction().getDenormalMode(APFloat::IEEEsingle()) == DenormalMode::getPreserveSign())
    {
    }

    // Turns the slot stored in the producer's header into its wait bit: slot 3 gives 0x8. The slot
    // must have been assigned before, or the mask names whatever the field held.
    static uint32_t slotMask(const MachineInstr &Producer)
    {
        return 1u << kestrinFieldMatches(kestrinGetClauseHeader(Producer), KCF_ds);
    }

    /* The analysis' results for consumer K: the waits go into the clauses
     * the records name, the staging barriers likewise. */
    void placeDependencies(const MachineInstr &K)
    {
        // The map is keyed by the consumer's header instruction, but a record may name another
        // clause to do the waiting. A consumer without an entry needs no wait.
        auto waits = Deps->WaitMap.find(&K);
        if (waits != Deps->WaitMap.end())
            for (const KestrinClauseWaits &w : waits->second) {
                // Producers of one record are merged into one mask: slots 1 and 4 give 0x12. Two
                // producers sharing a slot yield the same bit.
                uint32_t mask = 0;
                for (unsigned p : w.Producers.set_bits())
                    mask |= slotMask(*Deps->getClause(p, 0).Clause);
                kestrinAddClauseWaitBits(*w.Clause, mask);
            }
        auto barriers = Deps->BarrierMap.find(&K);
        if (barriers != Deps->BarrierMap.end())
            for (const KestrinClauseWaits &w : barriers->second)
                set(*w.Clause, KCF_osrb);
    }

    void set(MachineInstr &H, uint32_t Flag)
    {
        if (!kestrinSetClauseHeaderFieldChecked(H, Flag))
            Ok = false;
    }

    /* "br_uncond" on a block's last clause and on the one before it when
     * that one branches too. */
    void markReconvergence(MachineBasicBlock &MBB)
    {
        SmallVector<MachineInstr *, 8> clauses = kestrinBlockClauses(MBB);
        if (clauses.empty())
            return;
        set(*clauses.back(), KCF_br_uncond);
        // Covers a block that ends in a conditional branch clause followed by a jump clause: both
        // can leave the block, so both carry the mark.
        if (clauses.size() >= 2 && kestrinFindClauseBranch(*clauses[clauses.size() - 2]))
            set(*clauses[clauses.size() - 2], KCF_br_uncond);
    }

    /* The clause after K in execution order along the fall-through. */
    MachineInstr *nextClause(MachineBasicBlock &MBB, ArrayRef<MachineInstr *> Clauses, unsigned I)
    {
        if (I + 1 < Clauses.size())
            return Clauses[I + 1];
        // The body returns on its first pass, so just the block directly after this one in layout
        // is looked at. An empty block, or one that does not start with a clause, gives null.
        for (MachineFunction::iterator it = std::next(MBB.getIterator()); it != MF.end(); ++it) {
            if (it->empty())
                return nullptr;
            return kestrinClauseBegin(*it->begin()) ? &*it->begin() : nullptr;
        }
        return nullptr;
    }

    void finalizeClause(MachineBasicBlock &MBB, ArrayRef<MachineInstr *> Clauses, unsigned I)
    {
        MachineInstr &k = *Clauses[I];
        const bool last = I + 1 == Clauses.size();
        MachineInstr *msg = nullptr;
        // A message kind below 16 means the clause carries a message, and msg then points at the
        // instruction that sends it. The slot assignment uses the same limit, so both agree on
        // which clauses own a slot.
        const uint16_t descriptor = kestrinFindClauseMessage(k, &msg);
        const bool hasMessage = kestrinMessageKind(descriptor) < 16;

        // SlotsAssigned is false when no reachable clause carries a message; there is then no slot
        // to wait for and the records are not applied.
        if (Deps && SlotsAssigned)
            placeDependencies(k);
        else if (!Deps && hasMessage)
            kestrinAddClauseWaitBits(k, slotMask(k)); /* done before the next clause runs */

        const MachineInstr *br = kestrinFindClauseBranch(k);
        // Reads the field that run() sets on the block's last clause just before this call, so
        // that order has to stay.
        const bool eos = kestrinDecodeHeaderField(kestrinGetClauseHeader(k), KCF_eos) != 0;

        /* Prefetch the next clause unless the thread may leave. */
        if (!last) {
            set(k, KCF_ncph);
        } else if (!eos) {
            // A conditional branch is not a barrier, so control may still fall through to the next
            // clause and the prefetch is useful. An unconditional jump, an indirect branch or a
            // call fails this test and gets none.
            const bool direct_conditional = br && br->isBranch() && !br->getDesc().isBarrier() &&
                                            !br->getDesc().isIndirectBranch() && !kestrin_clause_has(k, kestrin_is_call);
            if (!br || direct_conditional)
                set(k, KCF_ncph);
        }

        if (ST.hasSuppressInfAndNan()) {
            set(k, KCF_nan_suppress);
            set(k, KCF_inf_suppress);
        }
        // The subtarget's DX11 mode takes precedence whatever FlushF32 says, so this step sets at
        // most one of the two flush modes.
        if (ST.hasFlushToZeroDx11())
            set(k, KCF_ftz_dx11);
        else if (FlushF32)
            set(k, KCF_ftz_hsa);

        /* Leaving the function: every outstanding message completes. */
        if (last) {
            if (!br) {
                if (Kind == KestrinKindVertexPiece && eos)
                    kestrinAddClauseWaitBits(k, KestrinWaitSlots0to5);
            } else if (kestrin_clause_has(k, kestrin_is_call) || kestrin_clause_has(k, kestrin_is_return) ||
                       (Kind == KestrinKindVertexPiece && eos)) {
                // A call, a return or the end of a vertex piece waits for slots 0 to 5 here. An
                // indirect branch that is neither a call nor a return gets the KCF_osrb flag below
                // instead of these waits.
                kestrinAddClauseWaitBits(k, KestrinWaitSlots0to5);
            } else if (kestrin_clause_has(k, kestrin_is_indirect)) {
                set(k, KCF_osrb);
            }
        }

        // These waits go on the clause holding the instruction, in either mode: slot 7 for the
        // barrier, slot 6 for the mask operation. The message waits below go on the clause before
        // it.
        for (MachineInstr &mi : kestrinClauseMembers(k)) {
            if (mi.getOpcode() == Kestrin::ADD_BARRIER)
                kestrinAddClauseWaitBits(k, 0x80);
            else if (mi.getOpcode() == Kestrin::FMA_AND_SMASK)
                kestrinAddClauseWaitBits(k, 0x40);
        }

        /* A message that must not start before earlier ones finished: the
         * clause running just before it waits. */
        uint32_t mask = 0;
        // The function can return true with an empty mask, hence the second test. hasMessage comes
        // first because msg is dereferenced here.
        if (hasMessage && kestrinMessageWaitMask(MF, *msg, descriptor, mask) && mask) {
            if (I > 0) {
                kestrinAddClauseWaitBits(*Clauses[I - 1], mask);
            } else {
                // The first clause of a block has no clause before it here, so the wait goes to
                // the clause in each predecessor that transfers control to this block.
                // Predecessors for which none is found are passed over.
                for (MachineBasicBlock *pred : MBB.predecessors())
                    if (MachineInstr *x = kestrinTransferClause(*pred, MBB))
                        kestrinAddClauseWaitBits(*x, mask);
            }
            /* Nothing runs before the entry clause in this shader: what it
             * needs of slots 6 and 7 the thread's start waits for. */
            if (I == 0 && &MBB == &MF.front() && ST.hasPrimaryshaderwait67() && (mask & 0xC0))
                if (!KestrinFunctionMetadata::create(MF.getFunction().getContext(), MF.getFunction())
                         .setPrimaryShaderWait(uint8_t(mask & 0xC0))) {
                    // Reached when storing the slot 6 and 7 part of the mask fails. For a blend in
                    // the entry clause, 0xC1 is cut to 0xC0 before it is stored, dropping slot 0.
                    MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
                        MF.getFunction(), "the function's metadata could not be allocated"));
                    Ok = false;
                }
        }

        /* Announce the next clause's message. A vertex shader's closing
         * viewport transform is announced as an attribute access when it
         * stores the position, and not at all when it leaves the position
         * in r58/r59. */
        if (!kestrinClauseEndsWithBarrierBranch(k)) {
            // The neighbour in layout counts as the next clause only because the enclosing test
            // has ruled out a clause ending in a barrier branch, after which control does not fall
            // through.
            if (MachineInstr *n = nextClause(MBB, Clauses, I)) {
                MachineInstr *transform = nullptr;
                if (kestrinFindTrailingViewportTransform(*n, transform)) {
                    const unsigned op = transform->getOpcode();
                    if (op == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT || op == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1 ||
                        op == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1)
                        set(k, KCF_nmi_al);
                } else {
                    // An indicator of 0, or equal to the group's own id, announces nothing, and
                    // neither does one for which kestrinNextClauseMessageFlag returns 0.
                    const uint32_t indicator = kestrinFieldMatches(kestrinGetClauseHeader(*n), KCF_MessageGroup);
                    if (indicator != 0 && indicator != KCF_MessageGroup)
                        if (const uint32_t twin = kestrinNextClauseMessageFlag(indicator))
                            set(k, twin);
                }
            }
        }
    }

    bool SlotsAssigned = false;

    void run()
    {
        // Has to come first: slotMask, used for the exit waits and in finalizeClause, reads the
        // slots written here.
        SlotsAssigned = kestrinAssignDependencySlots(MF);
        /* Messages that must be done when the function ends: the last
         * clause of every block that ends it waits. */
        if (Deps && !Deps->ExitWaits.empty()) {
            uint32_t mask = 0;
            for (const MachineInstr *h : Deps->ExitWaits)
                mask |= slotMask(*h);
            // A block without successors ends the function. Stepping back from end() lands on the
            // header of the last bundle, not on its last member. Producers in slots 0 and 2 make
            // each such block wait with 0x5.
            for (MachineBasicBlock &mbb : MF)
                if (mbb.succ_empty() && !mbb.empty())
                    kestrinAddClauseWaitBits(*std::prev(mbb.end()), mask);
        }
        for (MachineBasicBlock &mbb : MF) {
            SmallVector<MachineInstr *, 8> clauses = kestrinBlockClauses(mbb);
            if (!clauses.empty() && kestrinClauseHoldsEndOfShader(*clauses.back()))
                set(*clauses.back(), KCF_eos);
            // A block with several predecessors is where paths meet, so the mark goes on the ends
            // of the blocks leading into it. The next test marks the block where paths split and,
            // on subtargets with hasHwIssueKq1_8395, also a plain one-to-one edge.
            if (mbb.pred_size() > 1)
                for (MachineBasicBlock *pred : mbb.predecessors())
                    markReconvergence(*pred);
            if (mbb.succ_size() > 1 ||
                (ST.hasHwIssueKq1_8395() && mbb.succ_size() == 1 && (*mbb.succ_begin())->pred_size() == 1))
                markReconvergence(mbb);
            for (unsigned i = 0; i < clauses.size(); ++i)
                finalizeClause(mbb, clauses, i);
        }
        if (!kestrinMarkDiscardTermination(MF))
            Ok = false;
    }
};

bool kestrin_holds_convergent(const MachineInstr &H)
{
    // IgnoreBundle asks about each member alone; the default query on a header would look through
    // its bundle.
    for (MachineInstr &mi : kestrinClauseMembers(H))
        if (mi.isConvergent(MachineInstr::IgnoreBundle))
            return true;
    return false;
}

} // namespace

// Walks the blocks breadth first from the entry and returns whether any clause received a slot.
// Clauses in blocks the entry cannot reach keep their field as it was.
bool llvm::kestrinAssignDependencySlots(MachineFunction &MF)
{
    if (MF.empty())
        return false;
    BitVector seen(MF.getNumBlockIDs());
    std::deque<MachineBasicBlock *> queue{ &MF.front() };
    // Blocks are marked when queued, not when visited, so a loop header or a join enters the queue
    // once and its clauses are numbered once.
    seen.set(MF.front().getNumber());
    // Carried across blocks and not reset, so the numbering depends on the order of the walk.
    uint32_t rotating = 0;
    bool any = false;
    while (!queue.empty()) {
        MachineBasicBlock *mbb = queue.front();
        queue.pop_front();
        for (MachineInstr *h : kestrinBlockClauses(*mbb)) {
            MachineInstr *decider = nullptr;
            const uint32_t kind = kestrinMessageKind(kestrinFindClauseMessage(*h, &decider));
            if (kind >= 16)
                continue;
            uint32_t slot = 0;
            // Kind 4 takes slot 7; kind 0 and ADD_ZS_EMIT stay on slot 0 without advancing the
            // rotation. The rest cycle: seven of them in a row get 0, 1, 2, 3, 4, 5 and 0 again.
            // Slot 6 is not handed out here.
            if (kind == 4) {
                slot = 7;
            } else if (kind != 0 && !(decider && decider->getOpcode() == Kestrin::ADD_ZS_EMIT)) {
                slot = rotating;
                rotating = (rotating + 1) % 6;
            }
            kestrinSetClauseHeaderFieldValue(*h, KCF_ds, slot);
            any = true;
        }
        for (MachineBasicBlock *succ : mbb->successors())
            if (!seen.test(succ->getNumber())) {
                seen.set(succ->getNumber());
                queue.push_back(succ);
            }
    }
    return any;
}

// False means the message has no rule and Mask is left untouched, so callers must initialise it.
// True with a Mask of 0 is possible for tile loads.
bool llvm::kestrinMessageWaitMask(const MachineFunction &MF, const MachineInstr &Msg, uint16_t Descriptor,
                                  uint32_t &Mask)
{
    switch (Msg.getOpcode()) {
    case Kestrin::ADD_BARRIER:
        /* A barrier starts once every earlier message of the thread is done. */
        Mask = KestrinWaitSlots0to5;
        return true;
    case Kestrin::ADD_ZS_EMIT:
    case Kestrin::FMA_AND_SMASK:
    case Kestrin::ADD_ATEST_CO:
        Mask = 0x40;
        return true;
    case Kestrin::ADD_BLEND_FRAG_v4f16:
    case Kestrin::ADD_BLEND_FRAG_v4f32:
    case Kestrin::ADD_BLEND_CO_v4f16:
    case Kestrin::ADD_BLEND_CO_v4f32:
    case Kestrin::ADD_BLEND_D1_D3D_v4f16:
    case Kestrin::ADD_BLEND_Q1_D3D_v4f32:
    case Kestrin::ADD_BLEND_D1_D2_D3D_v4f16:
    case Kestrin::ADD_BLEND_Q1_Q2_D3D_v4f32:
        // 0xC1 is slots 0, 6 and 7.
        Mask = 0xC1;
        return true;
    case Kestrin::ADD_LD_TILE_CO_i32:
    case Kestrin::ADD_LD_TILE_CO_i64:
    case Kestrin::ADD_LD_TILE_CO_i96:
    case Kestrin::ADD_LD_TILE_CO_i128:
        /* A blend shader reads the tile its caller already waited for. */
        if (kestrin_shader_kind(MF) == KestrinKindBlend)
            return false;
        switch (kestrinMessageKind(Descriptor)) {
        case 12:
            Mask = 0x80;
            break;
        case 15:
            Mask = 0x40;
            break;
        default:
            Mask = 0;
            break;
        }
        return true;
    default:
        return false;
    }
}

// Marks with KCF_td the clauses of a fragment shader after which no convergent instruction can
// run. Other shader kinds have nothing to mark, which counts as success.
bool llvm::kestrinMarkDiscardTermination(MachineFunction &MF)
{
    if (kestrin_shader_kind(MF) != KestrinKindFragment)
        return true;
    SmallPtrSet<MachineBasicBlock *, 16> convergent, upstream;
    SmallVector<MachineBasicBlock *, 16> worklist;
    for (MachineBasicBlock &mbb : MF)
        for (MachineInstr &h : mbb)
            if (kestrin_holds_convergent(h)) {
                convergent.insert(&mbb);
                worklist.push_back(&mbb);
                break;
            }
    /* Blocks from which a path of at least one edge reaches a convergent
     * block; a worklist, so deep control flow cannot exhaust the stack. */
    while (!worklist.empty()) {
        // Seeds are not put into upstream themselves. A convergent block enters it only if a path
        // leads from it to a convergent block, for instance around a loop back to itself.
        MachineBasicBlock *mbb = worklist.pop_back_val();
        for (MachineBasicBlock *pred : mbb->predecessors())
            if (upstream.insert(pred).second)
                worklist.push_back(pred);
    }
    bool ok = true;
    for (MachineBasicBlock &mbb : MF) {
        // From such a block a convergent instruction can still be reached, so none of its clauses
        // may be marked.
        if (upstream.count(&mbb))
            continue;
        SmallVector<MachineInstr *, 8> clauses = kestrinBlockClauses(mbb);
        const bool stops = convergent.count(&mbb) != 0;
        // Goes from the last clause back and stops after the last one holding a convergent
        // instruction, which is still marked. With clauses 0 to 3 and the convergent one at 1,
        // clauses 3, 2 and 1 are marked and 0 is not.
        for (auto it = clauses.rbegin(); it != clauses.rend(); ++it) {
            if (!kestrinSetClauseHeaderFieldChecked(**it, KCF_td))
                ok = false;
            if (stops && kestrin_holds_convergent(**it))
                break;
        }
    }
    return ok;
}

bool llvm::kestrinFinalizeFunction(MachineFunction &MF, const KestrinClauseDeps *Deps)
{
    kestrin_finalizer finalizer(MF, Deps);
    finalizer.run();
    return finalizer.Ok;
}

char KestrinFinalize::ID;

void KestrinFinalize::getAnalysisUsage(AnalysisUsage &AU) const
{
    // Requires no dependency or alias analysis, which is why runOnMachineFunction asks for both
    // with getAnalysisIfAvailable and copes with null.
    AU.setPreservesAll();
    MachineFunctionPass::getAnalysisUsage(AU);
}

bool KestrinFinalize::runOnMachineFunction(MachineFunction &MF)
{
    if (kestrinBackendOptions().ConservativeWaits) {
        kestrinFinalizeFunction(MF, nullptr);
        return true;
    }
    /* The analysis' results when they are still held for this function;
     * otherwise they are computed here. */
    const auto *analysis = getAnalysisIfAvailable<KestrinClauseDepAnalysis>();
    // The held results point into the clauses of one function, so they may be used only when that
    // function is this one.
    if (analysis && analysis->getDeps().Function == &MF) {
        kestrinFinalizeFunction(MF, &analysis->getDeps());
        return true;
    }
    KestrinClauseDepOptions options;
    options.Kinds = kestrinBackendOptions().ClauseDepAnalysis;
    options.Local = kestrinBackendOptions().ClauseDepLocalAnalysis;
    auto *aa = getAnalysisIfAvailable<AAResultsWrapperPass>();
    KestrinClauseDeps deps;
    if (kestrinAnalyzeClauseDeps(MF, aa ? &aa->getAAResults() : nullptr, options, deps))
        kestrinFinalizeFunction(MF, &deps);
    return true;
}

MachineFunctionPass *llvm::createKestrinFinalizePass()
{
    // The pass manager the pass is added to takes ownership of it.
    return new KestrinFinalize();
}
