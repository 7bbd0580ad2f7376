/* Clause bundles read back (see zuno_backend_clauses.h). */
#include "compiler/backend/sched/zuno_backend_clauses.h"

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

KestrinClauseBase::KestrinClauseBase(KestrinClauseList *Owner, uint32_t FirstOrdinal)
    : Owner(Owner), FirstOrdinal(FirstOrdinal), HeaderWord(kestrinSpecialFieldShiftedValue())
{
    const bool reversed = Owner && Owner->Reversed;
    SlotLabels[0] = reversed ? 2 : 1;
    SlotLabels[1] = reversed ? 1 : 2;
}

KestrinClauseBase::~KestrinClauseBase() = default;

bool KestrinClauseBase::setHeaderField(uint32_t FieldId, ArrayRef<uint32_t> Values)
{
    if (FieldId == 1) {
        HeaderState = 0;
        return true;
    }
    uint64_t word = getHeaderWord();
    if (Owner && Owner->Block) {
        if (!kestrinSetClauseFlagOrFail(Owner->Block->getParent()->getFunction(), word, FieldId, Values))
            return false;
    } else {
        std::string message;
        word = kestrinSetClauseFlag(word, FieldId, Values, message);
        if (!message.empty())
            return false;
    }
    HeaderWord = word;
    if (FieldId == KCF_c64)
        HeaderState = 1;
    return true;
}

void KestrinClauseBase::print(raw_ostream &OS) const
{
    OS << "Clause ";
    kestrinPrintClauseFlags(OS, getHeaderWord(), 0);
    OS << ' ';
    kestrinPrintClauseFlags(OS, getHeaderWord(), 1);
}

bool KestrinClause::setHeaderField(uint32_t FieldId, ArrayRef<uint32_t> Values)
{
    if (!KestrinClauseBase::setHeaderField(FieldId, Values))
        return false;
    if (ClauseBegin && FieldId != 1)
        ClauseBegin->getOperand(0).setImm(int64_t(HeaderWord));
    return true;
}

void KestrinClause::print(raw_ostream &OS) const
{
    KestrinClauseBase::print(OS);
    OS << " {\n";
    std::vector<MachineInstr *> tuple;
    for (uint32_t i = 0; i < numTuples(); ++i) {
        OS << "    [\n";
        tuple.clear();
        getTuple(i, tuple);
        for (uint32_t j = 0; j < tuple.size(); ++j) {
            OS << "        " << SlotLabels[(2 * i + j) % 2] << ":\t";
            tuple[j]->print(OS);
        }
        OS << "    ]\n";
    }
    OS << "}\n";
}

uint64_t KestrinClause::getHeaderWord() const
{
    return ClauseBegin ? uint64_t(ClauseBegin->getOperand(0).getImm()) : HeaderWord;
}

void KestrinClause::addInstr(MachineInstr *MI, uint32_t Ordinal)
{
    Members.push_back(MI);
    if (Owner)
        Owner->InstrMap[MI] = { this, Ordinal };
}

void KestrinClause::getTuple(uint32_t I, std::vector<MachineInstr *> &Out) const
{
    for (uint32_t p = 2 * I; p < 2 * I + 2 && p < Members.size(); ++p)
        Out.push_back(Members[p]);
}

uint32_t KestrinClause::fillFromBundle(MachineBasicBlock::iterator Start)
{
    MachineBasicBlock &mbb = *Start->getParent();
    MachineBasicBlock::instr_iterator it = Start.getInstrIterator();
    while (it != mbb.instr_end() && !it->isBundle())
        ++it;
    if (it == mbb.instr_end())
        return FirstOrdinal;
    Bundle = &*it;
    for (++it; it != mbb.instr_end() && !it->isBundle(); ++it) {
        if (it->getOpcode() == Kestrin::CLAUSE_BEGIN) {
            ClauseBegin = &*it;
            break;
        }
    }
    if (!ClauseBegin)
        return FirstOrdinal;
    HeaderWord = uint64_t(ClauseBegin->getOperand(0).getImm());
    if (kestrinFieldMatches(HeaderWord, KCF_c64))
        HeaderState = 1;

    uint32_t k = 0;
    MachineInstr *tuple[2] = { nullptr, nullptr };
    for (++it; it != mbb.instr_end() && !it->isBundle(); ++it) {
        MachineInstr &mi = *it;
        if (kestrinInstrSlotClass(mi) == P_None)
            continue;
        if (k % 2 == 0)
            tuple[1] = nullptr;
        tuple[k % 2] = &mi;
        const uint16_t descriptor = kestrinEncodeTupleMessage(tuple[0], tuple[1]);
        if ((descriptor & 0x1F) <= 15) {
            MessageInstr = &mi;
            MessageDescriptor = descriptor;
        }
        if (mi.isBranch())
            BranchInstr = &mi;
        addInstr(&mi, FirstOrdinal + k);
        ++k;
    }
    return FirstOrdinal + k;
}

KestrinClause *KestrinClauseList::newClause(uint32_t FirstOrdinal)
{
    auto clause = std::make_unique<KestrinClause>(this, FirstOrdinal);
    KestrinClause *raw = clause.get();
    Clauses.push_back(std::move(clause));
    return raw;
}

uint32_t KestrinClauseList::build()
{
    uint32_t n = 0;
    if (!Block)
        return 0;
    for (MachineBasicBlock::iterator it = Block->begin(); it != Block->end(); ++it)
        n = newClause(n)->fillFromBundle(it);
    return n;
}

void KestrinClauseList::clear()
{
    Clauses.clear();
    InstrMap.clear();
    Block = nullptr;
}

const KestrinClauseList::Place *KestrinClauseList::findInstr(const MachineInstr &MI) const
{
    auto it = InstrMap.find(&MI);
    return it == InstrMap.end() ? nullptr : &it->second;
}

KestrinFunctionClauses::KestrinFunctionClauses(MachineFunction &MF) : Blocks(MF.getNumBlockIDs(), nullptr)
{
    for (MachineBasicBlock &mbb : MF) {
        Blocks[mbb.getNumber()] = &mbb;
        auto list = std::make_unique<KestrinClauseList>(&mbb);
        list->build();
        Lists[&mbb] = std::move(list);
    }
}

KestrinClauseList *KestrinFunctionClauses::findList(const MachineBasicBlock &MBB) const
{
    auto it = Lists.find(&MBB);
    return it == Lists.end() ? nullptr : it->second.get();
}

MachineBasicBlock *KestrinFunctionClauses::findListBlock(const MachineBasicBlock &MBB) const
{
    KestrinClauseList *list = findList(MBB);
    return list ? list->Block : nullptr;
}

bool llvm::kestrinIsReversed(const KestrinClauseBase &Clause)
{
    return Clause.getOwner() && Clause.getOwner()->Reversed;
}

bool llvm::kestrinOnlyImplicitIsHiddenReg(const MachineInstr &MI)
{
    const unsigned explicit_count = MI.getNumExplicitOperands();
    if (MI.getNumOperands() != explicit_count + 1)
        return false;
    const MachineOperand &mo = MI.getOperand(explicit_count);
    return mo.isReg() && mo.getReg() == Kestrin::HiddenReg;
}
