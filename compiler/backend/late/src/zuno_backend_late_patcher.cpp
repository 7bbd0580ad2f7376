/* The late instruction patcher (zuno_backend_late.h): fence clauses folded
 * into the clauses before them, blend return points recorded. */
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinLateInstrPatcher::ID;

KestrinLateInstrPatcher::KestrinLateInstrPatcher() : MachineFunctionPass(ID) {}

MachineFunctionPass *llvm::createKestrinLateInstrPatcherPass()
{
    return new KestrinLateInstrPatcher();
}

namespace {

constexpr uint32_t KESTRINP_FENCE_MESSAGE = 6;
constexpr uint32_t KESTRINP_BLEND_MESSAGE = 2;
constexpr uint32_t KESTRINP_NO_NEXT_PREFETCH = 43;

/* The clauses control reaches F from: the clause before it in its block,
 * else the clause each predecessor hands over. */
SmallVector<MachineInstr *, 4> kestrinp_preceding_clauses(MachineBasicBlock &B, MachineInstr &F)
{
    SmallVector<MachineInstr *, 4> out;
    const MachineBasicBlock::iterator at(F);
    if (at != B.begin()) {
        out.push_back(&*std::prev(at));
        return out;
    }
    for (MachineBasicBlock *P : B.predecessors())
        if (MachineInstr *L = kestrinTransferClause(*P, B))
            out.push_back(L);
    return out;
}

bool kestrinp_is_fence_clause(const MachineInstr &H)
{
    return kestrinClauseBegin(H) && kestrinMessageKind(kestrinFindClauseMessage(H)) == KESTRINP_FENCE_MESSAGE;
}

/* Whether the fence is all a fence clause holds, NOPs and the end of the
 * shader aside. The scheduler may have put other work in its tuples (a
 * move, a branch); folding such a clause away would drop that work. */
bool kestrinp_fence_alone(const MachineInstr &H)
{
    for (const MachineInstr &M : kestrinClauseMembers(H)) {
        const unsigned Opcode = M.getOpcode();
        if (Opcode != Kestrin::FMA_FENCE && Opcode != Kestrin::FMA_NOP_i32 && Opcode != Kestrin::ADD_NOP_i32 &&
            Opcode != Kestrin::FMA_NOP_i64 && Opcode != Kestrin::ADD_NOP_i64 && Opcode != Kestrin::C_EOS)
            return false;
    }
    return true;
}

} // namespace

bool llvm::kestrinRemoveFenceClauses(MachineFunction &MF)
{
    bool ok = true;
    for (MachineBasicBlock &B : MF) {
        SmallPtrSet<MachineInstr *, 8> erase;
        SmallVector<MachineInstr *, 8> clauses = kestrinBlockClauses(B);
        for (auto it = clauses.rbegin(); it != clauses.rend(); ++it) {
            MachineInstr &F = **it;
            if (!kestrinp_is_fence_clause(F))
                continue;
            /* Alone in its block, or sharing its clause with other work,
             * the fence stays; it sends nothing. */
            if ((MachineBasicBlock::iterator(F) == B.begin() && std::next(B.begin()) == B.end()) ||
                !kestrinp_fence_alone(F)) {
                ok &= kestrinSetClauseHeaderFieldChecked(F, KCF_MessageGroup);
                continue;
            }
            const uint64_t H = kestrinGetClauseHeader(F);
            const bool uncond = kestrinFieldMatches(H, KCF_br_uncond) != 0;
            const bool end = kestrinFieldMatches(H, KCF_eos) != 0;
            const SmallVector<MachineInstr *, 4> before = kestrinp_preceding_clauses(B, F);
            if (!end && uncond) {
                ok &= kestrinSetClauseHeaderFieldChecked(F, KCF_MessageGroup);
            } else if (!end) {
                /* The clauses before the fence wait for what it waited for
                 * and announce the message of the clause after it. */
                const uint32_t wait = kestrinFieldMatches(H, KCF_dwb) & ~(1u << (kestrinFieldMatches(H, KCF_ds) & 7));
                const uint32_t next = kestrinFieldMatches(H, KCF_NextMessageGroup);
                for (MachineInstr *Q : before) {
                    kestrinAddClauseWaitBits(*Q, wait);
                    ok &= kestrinSetClauseHeaderFieldChecked(*Q, next);
                }
                erase.insert(&F);
            } else if (before.size() == 1) {
                /* The one clause before an ending fence ends the shader. */
                MachineInstr &Q = *before.front();
                kestrinSetClauseHeaderFieldValue(Q, KCF_dwb, 0);
                ok &= kestrinSetClauseHeaderFieldChecked(Q, KCF_eos);
                ok &= kestrinSetClauseHeaderFieldChecked(Q, KESTRINP_NO_NEXT_PREFETCH);
                if (uncond)
                    ok &= kestrinSetClauseHeaderFieldChecked(Q, KCF_br_uncond);
                erase.insert(&F);
            } else {
                ok &= kestrinSetClauseHeaderFieldChecked(F, KCF_MessageGroup);
            }
        }
        /* In layout order, so the result does not hang on addresses. */
        for (MachineInstr *F : clauses)
            if (erase.count(F))
                B.erase(F); /* the bundle with its members */
    }
    return ok;
}

bool llvm::kestrinRecordBlendReturnPoints(MachineFunction &MF)
{
    if (!kestrinIsShaderKind2(MF))
        return true;
    struct blend {
        MachineInstr *I;
        bool End;
    };
    SmallVector<blend, 8> blends;
    for (MachineBasicBlock &B : MF)
        for (MachineInstr *K : kestrinBlockClauses(B)) {
            MachineInstr *I = nullptr;
            if (kestrinMessageKind(kestrinFindClauseMessage(*K, &I)) == KESTRINP_BLEND_MESSAGE && I)
                blends.push_back({ I, kestrinFieldMatches(kestrinGetClauseHeader(*K), KCF_eos) != 0 });
        }

    SmallVector<KestrinOutputEntry, 8> entries;
    for (const blend &b : blends) {
        MachineBasicBlock *R = nullptr;
        if (!b.End) {
            MachineBasicBlock &B = *b.I->getParent();
            MachineInstr &K = *kestrinClauseHeadOf(*b.I);
            MachineBasicBlock::iterator S = std::next(MachineBasicBlock::iterator(K));
            if (S != B.end()) {
                /* The shader comes back after the blend: the next clause
                 * starts a block of its own, whose address is recorded. */
                R = MF.CreateMachineBasicBlock(B.getBasicBlock());
                MF.insert(std::next(B.getIterator()), R);
                R->splice(R->end(), &B, S, B.end());
                R->transferSuccessors(&B);
                B.addSuccessorWithoutProb(R);
            } else if (!B.succ_empty()) {
                R = *B.succ_begin();
            }
        }
        const unsigned at = b.I->getDesc().getNumDefs() + 4;
        if (at + 1 < b.I->getNumOperands() && b.I->getOperand(at).isSymbol()) {
            const int target = KestrinTargetLowering::getBlendDescriptorIndex(b.I->getOperand(at).getSymbolName());
            if (target >= 0) {
                const unsigned opcode = b.I->getOpcode();
                const uint32_t kind = opcode == Kestrin::ADD_BLEND_CO_v4f16 || opcode == Kestrin::ADD_BLEND_FRAG_v4f16 ? 1 : 2;
                entries.push_back({ uint32_t(target), kind, R ? R->getSymbol()->getName() : StringRef() });
            }
        }
        if (R) {
            R->setIsEHPad();
            R->setLabelMustBeEmitted();
        }
    }
    Function &F = MF.getFunction();
    KestrinFunctionMetadata md = KestrinFunctionMetadata::create(F.getContext(), F);
    if (!md && entries.empty())
        return true; /* nothing to record, and nowhere to */
    if (md.updateOutputs(entries))
        return true;
    /* A blend whose return point is not recorded returns to an address
     * nothing registers: the compile fails rather than emit that jump. */
    F.getContext().diagnose(DiagnosticInfoUnsupported(
        F, "the blends of a fragment shader do not match its outputs one to one: their return points cannot be recorded"));
    return false;
}

bool KestrinLateInstrPatcher::runOnMachineFunction(MachineFunction &MF)
{
    kestrinRemoveFenceClauses(MF);
    kestrinRecordBlendReturnPoints(MF);
    return true;
}
