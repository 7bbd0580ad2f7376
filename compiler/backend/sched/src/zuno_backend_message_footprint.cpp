/* The memory footprint of a message clause (see zuno_backend_clause_deps.h). */
#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineMemOperand.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Operator.h>

#include "compiler/backend/sched/zuno_backend_clause_deps.h"
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

using RS = KestrinResourceSet;

// A footprint with no access and no conflict bits, so the message asks for no memory ordering.
KestrinMessageFootprint kestrin_empty() { return {}; }

KestrinMessageFootprint kestrin_conservative_write()
{
    KestrinMessageFootprint f;
    f.Access.setRange(RS::Written, RS::Written + RS::Classes);
    // The single range covers both halves of the set, which needs the Read classes to sit above
    // the Written ones.
    f.Conflicts.setRange(RS::Written, RS::Read + RS::Classes);
    return f;
}

// Reads every class but conflicts only with writes, so two such reads stay unordered between
// themselves.
KestrinMessageFootprint kestrin_conservative_read()
{
    KestrinMessageFootprint f;
    f.Access.setRange(RS::Read, RS::Read + RS::Classes);
    f.Conflicts.setRange(RS::Written, RS::Written + RS::Classes);
    return f;
}

// For class 16 this sets Access bit Read + 16 and Conflicts bit Written + 16; reads of one class
// never conflict with each other.
template <typename Classes> KestrinMessageFootprint kestrin_read(const Classes &K)
{
    KestrinMessageFootprint f;
    for (unsigned k : K) {
        f.Access.set(RS::Read + k);
        f.Conflicts.set(RS::Written + k);
    }
    return f;
}

// Unlike a read, a write also conflicts with reads of its class, so neither kind can pass it.
template <typename Classes> KestrinMessageFootprint kestrin_write(const Classes &K)
{
    KestrinMessageFootprint f;
    for (unsigned k : K) {
        f.Access.set(RS::Written + k);
        f.Conflicts.set(RS::Written + k);
        f.Conflicts.set(RS::Read + k);
    }
    return f;
}

StringRef kestrin_opcode_name(const MachineInstr &M)
{
    return M.getMF()->getSubtarget().getInstrInfo()->getName(M.getOpcode());
}

/* The generic loads and stores, whose last operand carries the address
 * form: their words can be told apart. */
bool kestrin_is_generic_load(const MachineInstr &M)
{
    const StringRef n = kestrin_opcode_name(M);
    return n.startswith("ADD_LOAD_") || n.startswith("FMA_and_ADD_LOAD_");
}

bool kestrin_is_generic_store(const MachineInstr &M)
{
    const StringRef n = kestrin_opcode_name(M);
    return n.startswith("ADD_STORE_") || n.startswith("FMA_and_ADD_STORE_");
}

// These names do not match the generic store prefixes, so without a pseudo source value such a
// store ends up as a conservative write.
bool kestrin_is_store_convert(const MachineInstr &M)
{
    const StringRef n = kestrin_opcode_name(M);
    return n == "ADD_ST_CVT" || n.startswith("ADD_ST_CVT_CO_");
}

bool kestrin_is_stack_psv(const MachineMemOperand &O)
{
    const PseudoSourceValue *psv = O.getPseudoValue();
    return psv && psv->kind() == PseudoSourceValue::Stack;
}

bool kestrin_stack_object(const MachineMemOperand &O)
{
    return !O.getPseudoValue() && kestrinIsStackObjectAddress(O.getValue());
}

// Picks the narrowest footprint the first memory operand supports. Stores are tested before loads,
// so an instruction that does both counts as a write, whose conflicts cover reads too. AA may be
// null; the constant-memory query is then skipped.
KestrinMessageFootprint kestrin_generic(const MachineInstr &M, uint32_t Kind, AAResults *AA)
{
    const bool may_store = M.mayStore();
    const bool may_load = M.mayLoad();
    if (!may_store && !may_load)
        return kestrin_empty();
    const MachineMemOperand *o = M.memoperands_empty() ? nullptr : *M.memoperands_begin();
    // Volatile comes before the other tests, so no later shortcut, such as the one for invariant
    // loads, can drop its ordering.
    if (o && o->isVolatile())
        return kestrin_conservative_write();
    if (may_store) {
        if (o && kestrin_is_store_convert(M) && o->getPseudoValue()) {
            if (!o->getAAInfo().TBAA)
                return kestrin_conservative_write();
            const unsigned k = kestrinFootprintFromDomain(*o);
            // ArrayRef only points at k, so k has to be a named local that outlives the call.
            return kestrin_write(ArrayRef<unsigned>(k));
        }
        return kestrin_is_generic_store(M) ? kestrin_write(kestrinFootprintFromAddress(M))
                                           : kestrin_conservative_write();
    }
    if (o) {
        // Memory that does not change while it can be read needs no order against writes.
        if (o->isInvariant())
            return kestrin_empty();
        if (const Value *v = o->getValue()) {
            if (AA && AA->pointsToConstantMemory(MemoryLocation(v, o->getSize(), o->getAAInfo()), false))
                return kestrin_empty();
        } else if (o->getPseudoValue() && Kind == 1) {
            if (!o->getAAInfo().TBAA)
                return kestrin_conservative_read();
            const unsigned k = kestrinFootprintFromDomain(*o);
            return kestrin_read(ArrayRef<unsigned>(k));
        }
    }
    // A load that is not generic falls back to a write, not a read, so it is ordered against other
    // reads as well.
    return kestrin_is_generic_load(M) ? kestrin_read(kestrinFootprintFromAddress(M)) : kestrin_conservative_write();
}

} // namespace

// Looks through one GEP at most. An alloca behind a cast or a second GEP gives false, and the
// address then gets the wide footprint.
bool llvm::kestrinIsStackObjectAddress(const Value *V)
{
    if (!V)
        return false;
    if (isa<AllocaInst>(V))
        return true;
    if (const auto *gep = dyn_cast<GEPOperator>(V))
        return isa<AllocaInst>(gep->getPointerOperand());
    return false;
}

// Maps the integer in operand 2 of the TBAA tag to a class from 17 to 36, above the address words
// (0 to 15) and class 16. A missing or short tag counts as 0, giving 17.
unsigned llvm::kestrinFootprintFromDomain(const MachineMemOperand &O)
{
    uint32_t v = 0;
    if (const MDNode *tbaa = O.getAAInfo().TBAA)
        if (tbaa->getNumOperands() > 2)
            if (const auto *c = mdconst::dyn_extract<ConstantInt>(tbaa->getOperand(2)))
                v = uint32_t(c->getValue().getLimitedValue());
    // 7 gives class 24, 23 gives 20 and 24 gives 31. Values such as 3, 13 and 23 share a class,
    // which can only add conflicts.
    const unsigned domain = v < 24 ? v % 10 : v % 10 + 10;
    return 17 + domain;
}

// Names the 4-byte words touched, modulo 8: classes 8 to 15 for the Stack pseudo source, 0 to 7
// for everything else. What cannot be pinned down takes all eight of its group.
SmallVector<unsigned, 8> llvm::kestrinFootprintFromAddress(const MachineInstr &M)
{
    const SmallVector<unsigned, 8> all = { 0, 1, 2, 3, 4, 5, 6, 7 };
    if (M.memoperands_empty())
        return all;
    ArrayRef<MachineMemOperand *> ops = M.memoperands();
    // Comparing neighbours is enough to show that all operands agree, and only then may the first
    // one speak for the rest.
    for (size_t i = 0; i + 1 < ops.size(); ++i) {
        const MachineMemOperand &a = *ops[i], &b = *ops[i + 1];
        if (kestrin_is_stack_psv(a) != kestrin_is_stack_psv(b) || a.isLoad() != b.isLoad() ||
            a.isStore() != b.isStore() || a.getSize() != b.getSize() || a.getAddrSpace() != b.getAddrSpace() ||
            kestrin_stack_object(a) != kestrin_stack_object(b))
            return all;
    }
    const MachineMemOperand &o = *ops.front();
    const unsigned lo_slot = o.isLoad() ? 3 : 4;
    const unsigned lo_index = kestrinFindOperandSlotIndex(M.getDesc(), lo_slot);
    const unsigned hi_index = kestrinFindOperandSlotIndex(M.getDesc(), lo_slot + 1);
    // The index tests come first because a slot the descriptor lacks must not be used to fetch an
    // operand.
    const bool immediates = lo_index < M.getNumOperands() && hi_index < M.getNumOperands() &&
                            M.getOperand(lo_index).isImm() && M.getOperand(hi_index).isImm();
    unsigned base;
    if (kestrin_is_stack_psv(o)) {
        if (!immediates)
            return { 8, 9, 10, 11, 12, 13, 14, 15 };
        base = 8;
    } else if (o.getPseudoValue() || !o.getValue()) {
        return all;
    } else if (kestrinIsStackObjectAddress(o.getValue()) && immediates) {
        // Shares classes 0 to 7 with unknown addresses, so an exact alloca word still conflicts
        // with an access that might reach it.
        base = 0;
    } else {
        return all;
    }
    // The low half goes through uint32_t so that a negative immediate does not spread its sign
    // into the high half: low -8 with high -1 gives -8.
    const int64_t address = int64_t(uint64_t(uint32_t(M.getOperand(lo_index).getImm())) |
                                    (uint64_t(M.getOperand(hi_index).getImm()) << 32));
    const int64_t first = address / 4;
    const uint64_t count = (o.getSize() + 3) / 4;
    SmallVector<unsigned, 8> words;
    // Address 60 with size 8 starts at word 15 and spans two words, giving 7 and 0, or 15 and 8
    // with base 8. Past eight words the classes repeat, hence the cap.
    for (uint64_t j = 0; j < count && j < 8; ++j)
        words.push_back(base + unsigned((first + int64_t(j)) & 7));
    return words;
}

// Unmodeled side effects outrank the message kind, so even a kind that normally has an empty
// footprint becomes a full write.
KestrinMessageFootprint llvm::kestrinComputeMessageFootprint(const KestrinMessageClause &C, AAResults *AA)
{
    const MachineInstr &m = *C.Message;
    if (m.hasUnmodeledSideEffects())
        return kestrin_conservative_write();
    const uint32_t kind = kestrinMessageKind(C.Descriptor);
    switch (kind) {
    case 0: case 2: case 3: case 7: case 11: case 13: case 14: case 15:
        return kestrin_empty();
    case 4: case 5: case 6: case 8:
        return kestrin_conservative_write();
    case 12: {
        // Kind 12 has class 16 to itself, so it conflicts only with its own kind and with
        // conservative footprints.
        const unsigned tile[1] = { 16 };
        return m.mayStore() ? kestrin_write(tile) : kestrin_read(tile);
    }
    case 1:
        // These opcodes are told apart by name because other messages of kind 1 do go through the
        // memory operand tests.
        if (kestrin_opcode_name(m) == "ADD_LEA_ATTR" || kestrin_opcode_name(m) == "ADD_LEA_ATTR_TEX" ||
            kestrin_opcode_name(m) == "ADD_LEA_ATTR_IMM")
            return kestrin_empty();
        return kestrin_generic(m, kind, AA);
    default:
        return kestrin_generic(m, kind, AA);
    }
}
