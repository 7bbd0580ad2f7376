/*
 * Lets clauses and tuples travel through interfaces that take a plain MCInst. markSelf() fills a
 * wrapper's instruction with its own address and a pointer to itself, and fromMCInst() checks both
 * to get the wrapper back. Since the mark depends on the address, copy constructors renew it and
 * assignments leave it alone. The rest builds tuples filled with no-ops and swaps pseudo opcodes
 * for their hardware replacement.
 */
#include "compiler/backend/mc/zuno_backend_mc_clause.h"

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/zuno_backend_isa.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

KestrinMCWrapper *KestrinMCWrapper::fromMCInst(const MCInst &MI)
{
    if (MI.getOpcode() != TargetOpcode::BUNDLE || MI.getNumOperands() != 2)
        return nullptr;
    const MCOperand &self = MI.getOperand(0), &inst = MI.getOperand(1);
    // A bare copy of a wrapper's instruction still points at the original and fails this test. The
    // test has to come before the stored number is used as a pointer.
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

// Copies the source location but not the operands, which hold the other object's address.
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

namespace {

/* The opcode that replaces `Opcode` operand for operand when it is a
 * pseudo of lowering kind `Kind` with a single replacement; -1 otherwise. */
int kestrinp_single_replacement(unsigned Opcode, unsigned Kind)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    // The low three flag bits are the lowering kind, and bit 3 marks a replacement that keeps the
    // operands.
    if (!row || (row->LoweringFlags & 7) != Kind || !(row->LoweringFlags & 8))
        return -1;
    uint32_t count = 0;
    const kestrin_isa_expansion *rows = kestrin_isa_expansions_of(Opcode, &count);
    return rows && count ? int(rows[0].Hw) : -1;
}

} // namespace

// Returns 0 after appending the replacement and 1 when there was nothing to expand, in which case
// Out is untouched.
unsigned KestrinMCInstWrapper::expand(unsigned Kind, SmallVectorImpl<KestrinMCInstWrapper> &Out) const
{
    const int hw = kestrinp_single_replacement(Inst.getOpcode(), Kind);
    if (hw < 0)
        return 1;
    Out.push_back(*this);
    Out.back().Inst.setOpcode(unsigned(hw));
    return 0;
}

KestrinMCTuple::KestrinMCTuple(bool Clause64) : KestrinMCWrapper(KestrinMCKindTuple)
{
    markSelf();
    // A fresh tuple holds a no-op in both slots, each with one zero operand, in the width of its
    // clause.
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
    // No markSelf() is needed: this object hasn't moved, so its mark still holds.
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
    // The header decides the width of the no-ops, so it must be settled before tuples are added.
    Tuples.emplace_back(is64());
    return Tuples.back();
}

// Uses the same test as expandTuples(), lowering kind 2, so true means that call will change
// something.
bool KestrinMCClause::needsExpansion() const
{
    for (const KestrinMCTuple &t : Tuples)
        for (unsigned u = 0; u < 2; ++u)
            if (kestrinp_single_replacement(t.unit(u).Inst.getOpcode(), 2) >= 0)
                return true;
    return false;
}

void KestrinMCClause::expandTuples()
{
    SmallVector<KestrinMCInstWrapper, 1> out;
    for (KestrinMCTuple &t : Tuples)
        for (unsigned u = 0; u < 2; ++u) {
            out.clear();
            // The copy keeps operands and source position; the opcode alone differs.
            if (t.unit(u).expand(2, out) == 0)
                t.unit(u) = out.front();
        }
}
