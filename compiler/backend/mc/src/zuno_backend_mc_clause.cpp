#include "compiler/backend/mc/zuno_backend_mc_clause.h"

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

KestrinMCWrapper *KestrinMCWrapper::fromMCInst(const MCInst &MI)
{
    if (MI.getOpcode() != TargetOpcode::BUNDLE || MI.getNumOperands() != 2)
        return nullptr;
    const MCOperand &self = MI.getOperand(0), &inst = MI.getOperand(1);
    if (!self.isImm() || !inst.isInst() || inst.getInst() != &MI)
        return nullptr;
    auto *w = reinterpret_cast<KestrinMCWrapper *>(uintptr_t(uint64_t(self.getImm())));
    if (&w->Inst != &MI || (w->Kind != KestrinMCKindTuple && w->Kind != KestrinMCKindClause))
        return nullptr;
    return w;
}

void KestrinMCWrapper::markSelf()
{
    Inst.clear();
    Inst.setOpcode(TargetOpcode::BUNDLE);
    Inst.addOperand(MCOperand::createImm(int64_t(uint64_t(uintptr_t(this)))));
    Inst.addOperand(MCOperand::createInst(&Inst));
}

void KestrinMCWrapper::copyCommon(const KestrinMCWrapper &Other)
{
    Inst.setLoc(Other.Inst.getLoc());
    Word0 = Other.Word0;
    Word1 = Other.Word1;
    Word2 = Other.Word2;
    Word3 = Other.Word3;
    Flag0 = Other.Flag0;
    Flag1 = Other.Flag1;
}

void KestrinMCInstWrapper::assign(const MCInst &MI)
{
    Inst = MI;
}

KestrinMCTuple::KestrinMCTuple(bool Clause64) : KestrinMCWrapper(KestrinMCKindTuple)
{
    markSelf();
    Fma.Inst.setOpcode(Clause64 ? Kestrin::FMA_NOP_i64 : Kestrin::FMA_NOP_i32);
    Fma.Inst.addOperand(MCOperand::createImm(0));
    Add.Inst.setOpcode(Clause64 ? Kestrin::ADD_NOP_i64 : Kestrin::ADD_NOP_i32);
    Add.Inst.addOperand(MCOperand::createImm(0));
}

KestrinMCTuple::KestrinMCTuple(const KestrinMCTuple &Other)
    : KestrinMCWrapper(KestrinMCKindTuple), Fma(Other.Fma), Add(Other.Add), FmaLoc(Other.FmaLoc),
      AddLoc(Other.AddLoc)
{
    markSelf();
    copyCommon(Other);
}

KestrinMCTuple &KestrinMCTuple::operator=(const KestrinMCTuple &Other)
{
    if (this != &Other) {
        copyCommon(Other);
        Fma = Other.Fma;
        Add = Other.Add;
        FmaLoc = Other.FmaLoc;
        AddLoc = Other.AddLoc;
    }
    return *this;
}

KestrinMCClause::KestrinMCClause() : KestrinMCWrapper(KestrinMCKindClause), Header(kestrinSpecialFieldShiftedValue())
{
    markSelf();
}

KestrinMCClause::KestrinMCClause(const KestrinMCClause &Other)
    : KestrinMCWrapper(KestrinMCKindClause), Tuples(Other.Tuples), Word(Other.Word), Header(Other.Header)
{
    markSelf();
    copyCommon(Other);
}

KestrinMCClause &KestrinMCClause::operator=(const KestrinMCClause &Other)
{
    if (this != &Other) {
        copyCommon(Other);
        Tuples = Other.Tuples;
        Word = Other.Word;
        Header = Other.Header;
    }
    return *this;
}

bool KestrinMCClause::is64() const
{
    return kestrinIsClause64(Header);
}

KestrinMCTuple &KestrinMCClause::addTuple()
{
    Tuples.emplace_back(is64());
    return Tuples.back();
}
