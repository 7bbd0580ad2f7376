/* Queries and updates on clause bundles (see zuno_backend_clause_helpers.h). */
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"

#include <llvm/CodeGen/MachineFunction.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

MachineInstr *llvm::kestrinClauseBegin(const MachineInstr &H)
{
    if (!H.isBundle())
        return nullptr;
    MachineBasicBlock::const_instr_iterator it = H.getIterator();
    ++it;
    if (it == H.getParent()->instr_end() || !it->isBundledWithPred() || it->getOpcode() != Kestrin::CLAUSE_BEGIN)
        return nullptr;
    return const_cast<MachineInstr *>(&*it);
}

iterator_range<MachineBasicBlock::instr_iterator> llvm::kestrinClauseMembers(const MachineInstr &H)
{
    MachineBasicBlock &mbb = *const_cast<MachineBasicBlock *>(H.getParent());
    MachineInstr *begin = kestrinClauseBegin(H);
    if (!begin)
        return make_range(mbb.instr_end(), mbb.instr_end());
    MachineBasicBlock::instr_iterator first = std::next(begin->getIterator());
    MachineBasicBlock::instr_iterator last = first;
    while (last != mbb.instr_end() && last->isBundledWithPred())
        ++last;
    return make_range(first, last);
}

uint16_t llvm::kestrinFindClauseMessage(const MachineInstr &H, MachineInstr **Msg)
{
    /* The tuple being read: its FMA- and ADD-position instructions. */
    MachineInstr *tuple[2] = { nullptr, nullptr };
    unsigned count = 0;
    for (MachineInstr &mi : kestrinClauseMembers(H)) {
        const unsigned c = kestrinInstrSlotClass(mi);
        if (c == P_None)
            continue;
        if (c == P_FMA && count == 1) {
            tuple[0] = &mi; /* the earlier FMA-position instruction is dropped */
        } else if (c == P_ADD) {
            MachineInstr *fma = count ? tuple[0] : nullptr;
            const uint16_t d = kestrinEncodeTupleMessage(fma, &mi);
            if (kestrinMessageKind(d) <= 15) {
                if (Msg)
                    *Msg = &mi;
                return d;
            }
            count = 0;
            tuple[0] = nullptr;
        } else if (count == 0) {
            tuple[0] = &mi;
            count = 1;
        }
    }
    return KestrinNoMessage;
}

/* The register operand the descriptor names as the data register. */
static const MachineOperand *kestrin_data_operand(const MachineInstr &M, uint16_t Descriptor)
{
    const unsigned index = kestrinMessageDataOperand(Descriptor);
    if (!kestrinMessageHasDataReg(Descriptor) || index >= M.getNumOperands() || !M.getOperand(index).isReg())
        return nullptr;
    return &M.getOperand(index);
}

bool llvm::kestrinMessageWritesData(const MachineInstr &M, uint16_t Descriptor, Register &Reg)
{
    const MachineOperand *o = kestrin_data_operand(M, Descriptor);
    if (!o || !o->isDef())
        return false;
    Reg = o->getReg();
    return true;
}

bool llvm::kestrinMessageReadsData(const MachineInstr &M, uint16_t Descriptor, Register &Reg)
{
    const MachineOperand *o = kestrin_data_operand(M, Descriptor);
    if (!o || (o->isDef() && !o->isTied()))
        return false;
    Reg = o->isUse() ? o->getReg() : M.getOperand(M.findTiedOperandIdx(M.getOperandNo(o))).getReg();
    return true;
}

bool llvm::kestrinClauseMessageWritesData(const MachineInstr &H, Register &Reg)
{
    MachineInstr *msg = nullptr;
    const uint16_t d = kestrinFindClauseMessage(H, &msg);
    return kestrinMessageKind(d) < 16 && kestrinMessageWritesData(*msg, d, Reg);
}

bool llvm::kestrinClauseMessageReadsData(const MachineInstr &H, Register &Reg)
{
    MachineInstr *msg = nullptr;
    const uint16_t d = kestrinFindClauseMessage(H, &msg);
    return kestrinMessageKind(d) < 16 && kestrinMessageReadsData(*msg, d, Reg);
}

uint64_t llvm::kestrinGetClauseHeader(const MachineInstr &H)
{
    const MachineInstr *begin = kestrinClauseBegin(H);
    return begin ? uint64_t(begin->getOperand(0).getImm()) : 0;
}

static void kestrin_store_header(MachineInstr &H, uint64_t Header)
{
    if (MachineInstr *begin = kestrinClauseBegin(H))
        begin->getOperand(0).setImm(int64_t(Header));
}

bool llvm::kestrinSetClauseHeaderFieldChecked(MachineInstr &H, uint32_t Field, ArrayRef<uint32_t> Values)
{
    if (Field == 1 || !kestrinClauseBegin(H))
        return true;
    uint64_t header = kestrinGetClauseHeader(H);
    if (!kestrinSetClauseFlagOrFail(H.getMF()->getFunction(), header, Field, Values))
        return false;
    kestrin_store_header(H, header);
    return true;
}

void llvm::kestrinSetClauseHeaderFieldValue(MachineInstr &H, uint32_t Field, uint32_t Value)
{
    if (Field == 1)
        return;
    kestrin_store_header(H, kestrinSetClauseFlagValue(kestrinGetClauseHeader(H), Field, Value));
}

void llvm::kestrinAddClauseWaitBits(MachineInstr &H, uint32_t Mask)
{
    const uint64_t header = kestrinGetClauseHeader(H);
    kestrin_store_header(H, kestrinSetClauseFlagValue(header, KCF_dwb, kestrinFieldMatches(header, KCF_dwb) | Mask));
}

bool llvm::kestrinClauseHoldsEndOfShader(const MachineInstr &H)
{
    for (MachineInstr &mi : kestrinClauseMembers(H))
        if (kestrinIsEndOfShader(mi))
            return true;
    return false;
}

bool llvm::kestrinIsEndOfShaderClause(const MachineInstr &H)
{
    const MachineBasicBlock &mbb = *H.getParent();
    if (mbb.empty() || &*std::prev(mbb.end()) != &H)
        return false;
    return kestrinClauseHoldsEndOfShader(H);
}

MachineInstr *llvm::kestrinFindClauseBranch(const MachineInstr &H)
{
    for (MachineInstr &mi : kestrinClauseMembers(H))
        if (mi.isBranch(MachineInstr::IgnoreBundle) && !kestrinIsEndOfShader(mi))
            return &mi;
    return nullptr;
}

bool llvm::kestrinClauseEndsWithBarrierBranch(const MachineInstr &H)
{
    const MachineInstr *br = kestrinFindClauseBranch(H);
    return br && br->getDesc().isBarrier();
}

bool llvm::kestrinFindTrailingViewportTransform(const MachineInstr &H, MachineInstr *&T)
{
    MachineBasicBlock &mbb = *const_cast<MachineBasicBlock *>(H.getParent());
    const MachineBasicBlock::iterator last = mbb.getLastNonDebugInstr();
    if (last == mbb.end() || &*last != &H)
        return false;
    const iterator_range<MachineBasicBlock::instr_iterator> members = kestrinClauseMembers(H);
    if (members.empty())
        return false;
    switch (members.begin()->getOpcode()) {
    case Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT:
    case Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1:
    case Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1:
    case Kestrin::FMA_VIEWPORT_TRANSFORM_R58R59:
    case Kestrin::FMA_VIEWPORT_TRANSFORM_R58R59_W1:
    case Kestrin::FMA_VIEWPORT_TRANSFORM_R58R59_Z0W1:
        T = &*members.begin();
        return true;
    default:
        return false;
    }
}

MachineInstr *llvm::kestrinTransferClause(MachineBasicBlock &P, const MachineBasicBlock &B)
{
    if (P.empty())
        return nullptr;
    MachineInstr &l = *std::prev(P.end());
    const MachineInstr *br = kestrinFindClauseBranch(l);
    if (!br || l.isCall())
        return &l;
    for (const MachineOperand &mo : br->operands())
        if (mo.isMBB()) {
            if (mo.getMBB() == &B)
                return &l;
            break;
        }
    /* The clause before, a whole bundle: the instruction before the last
     * clause's header is the previous clause's last member. */
    const MachineBasicBlock::iterator at(l);
    if (at != P.begin()) {
        MachineInstr &before = *std::prev(at);
        if (kestrinFindClauseBranch(before))
            return &before;
    }
    return &l;
}

SmallVector<MachineInstr *, 8> llvm::kestrinBlockClauses(MachineBasicBlock &MBB)
{
    SmallVector<MachineInstr *, 8> heads;
    for (MachineInstr &mi : MBB)
        if (kestrinClauseBegin(mi))
            heads.push_back(&mi);
    return heads;
}

MachineInstr *llvm::kestrinClauseHeadOf(MachineInstr &MI)
{
    return &*getBundleStart(MI.getIterator());
}
