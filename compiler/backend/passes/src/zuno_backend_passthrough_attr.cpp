/* ZunoPassthroughAttr: in a vertex shader, the outputs whose stored value is
 * an input attribute as loaded (bit-cast, or its leading components) are
 * recorded with the attribute they copy in the function record's
 * pass-through list, so that later stages can read the attribute in place
 * of the output. The IR does not change. Only the stores of blocks that
 * return are looked at: there every output has its final value. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace KestrinIntrinsic;

char ZunoPassthroughAttr::ID = 0;

namespace {

constexpr uint32_t zunop_input_attribute = 104;
constexpr uint32_t zunop_output_varying = 105;

/* Where an output component comes from. */
enum class zunop_source_kind : uint8_t { unset, undefined, attribute };

struct zunop_source {
    zunop_source_kind Kind = zunop_source_kind::unset;
    const MDNode *Symbol = nullptr; /* the attribute's symbol tuple */
    uint32_t Lane = 0;
    uint32_t Offset = 0;
};

using zunop_sources = zunop_source[4];

/* A symbol tuple and the constant added to its index. */
struct zunop_attribute {
    const MDNode *Symbol;
    const cmpbe_chunk_SYMB *Record;
    uint32_t Offset;
};

/* The attribute symbol an index argument names (get.attribute.index, or it
 * plus a constant), when its address space is `Space`. */
Optional<zunop_attribute> zunop_resolve(Value *Index, uint32_t Space)
{
    if (!isa_and_nonnull<Instruction>(Index))
        return None;
    uint32_t Offset = 0;
    if (auto *Add = dyn_cast<BinaryOperator>(Index); Add && Add->getOpcode() == Instruction::Add)
        if (isa<Instruction>(Add->getOperand(0)))
            if (const auto *K = dyn_cast<ConstantInt>(Add->getOperand(1))) {
                Offset = uint32_t(K->getValue().getLoBits(32).getZExtValue());
                Index = Add->getOperand(0);
            }
    CallInst *Call = kestrinMatchIntrinsicCall(Index, kestrin_get_attribute_index);
    const auto *Wrapped = Call ? dyn_cast<MetadataAsValue>(Call->getArgOperand(0)) : nullptr;
    const auto *Tuple = Wrapped ? dyn_cast<MDNode>(Wrapped->getMetadata()) : nullptr;
    const cmpbe_chunk_SYMB *Record = kestrinSymbolOfArgument(Wrapped);
    if (!Tuple || !Record || !Record->symd || Record->symd->addressspace != Space)
        return None;
    return zunop_attribute{ Tuple, Record, Offset };
}

bool zunop_is_attribute_load(unsigned IID)
{
    switch (IID) {
    case kestrin_ld_attr:
    case kestrin_ld_attr_auto:
    case kestrin_ld_uattr:
    case kestrin_private_ld_attr_autoV3:
    case kestrin_private_ld_uattrV3:
    case kestrin_sib_ld_uattr:
        return true;
    default:
        return false;
    }
}

/* Fills sources 0 to N-1 with where V's components 0 to N-1 come from:
 * only a whole attribute load, or its leading components in order, is
 * accepted. */
bool zunop_trace(Value *V, zunop_sources &Sources, unsigned N)
{
    if (auto *Cast = dyn_cast<BitCastInst>(V))
        return zunop_trace(Cast->getOperand(0), Sources, N);
    if (zunop_is_attribute_load(kestrinGetCalledIntrinsic(V))) {
        auto *Load = cast<CallInst>(V);
        if (Load->arg_size() < 3)
            return false;
        Optional<zunop_attribute> Attribute = zunop_resolve(Load->getArgOperand(2), zunop_input_attribute);
        if (!Attribute)
            return false;
        for (unsigned I = 0; I < N; ++I)
            Sources[I] = zunop_source{ zunop_source_kind::attribute, Attribute->Symbol, I, Attribute->Offset };
        return true;
    }
    if (auto *Extract = dyn_cast<ExtractElementInst>(V)) {
        const auto *Index = dyn_cast<ConstantInt>(Extract->getIndexOperand());
        return Index && Index->isZero() && zunop_trace(Extract->getVectorOperand(), Sources, 1);
    }
    if (auto *Insert = dyn_cast<InsertElementInst>(V)) {
        const auto *Index = dyn_cast<ConstantInt>(Insert->getOperand(2));
        if (!Index || N != 1)
            return false;
        return zunop_trace(Insert->getOperand(Index->isZero() ? 1 : 0), Sources, 1);
    }
    if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(V)) {
        if (Shuffle->getShuffleMask().size() < N)
            return false;
        const int First = cast<FixedVectorType>(Shuffle->getOperand(0)->getType())->getNumElements();
        const int Base = Shuffle->getMaskValue(0) < First ? 0 : First;
        for (unsigned I = 0; I < N; ++I)
            if (Shuffle->getMaskValue(I) != Base + int(I)) /* an undefined entry is -1 */
                return false;
        return zunop_trace(Shuffle->getOperand(Base ? 1 : 0), Sources, N);
    }
    return false;
}

/* One source at most: a later undefined component matches anything, an
 * attribute component one of the same symbol and offset. */
bool zunop_single_source(const zunop_sources &Sources)
{
    unsigned Distinct = 1;
    for (unsigned I = 1; I < 4; ++I) {
        bool Seen = Sources[I].Kind == zunop_source_kind::undefined;
        for (unsigned J = 0; J < I && !Seen; ++J)
            Seen = Sources[J].Kind == zunop_source_kind::attribute &&
                   Sources[I].Kind == zunop_source_kind::attribute && Sources[J].Symbol == Sources[I].Symbol &&
                   Sources[J].Offset == Sources[I].Offset;
        Distinct += !Seen;
    }
    return Distinct <= 1;
}

cmpbe_chunk_STRI zunop_output_name(const cmpbe_chunk_SYMB &Output)
{
    const cmpbe_chunk_STRI *Named = Output.symd ? Output.symd->named_name : nullptr;
    return Named && Named->size ? *Named : Output.name;
}

/* A vertex shader module: a vertex record, and neither compute nor
 * fragment. */
bool zunop_vertex_module(const Module &M)
{
    const cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);
    return Record && !Record->ccom && !Record->cfra && Record->cver;
}

/* A function compiled as a variant that passes attributes through. */
bool zunop_takes_pass_through(const Function &F)
{
    const cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(F);
    const cmpbe_chunk_FNMD *Features = Record ? Record->fnmd : nullptr;
    if (!Features || Features->is_vertex_piece || Features->nof_tvar == 0 || !Features->tvar)
        return false;
    uint32_t Variants = 0;
    for (uint32_t I = 0; I < Features->nof_tvar; ++I)
        Variants |= uint32_t(Features->tvar[I]);
    return Variants & cmpbe_chunk_FSHA_variant_IS_EPTA_VARIANT;
}

} // namespace

bool ZunoPassthroughAttr::runOnModule(Module &M)
{
    if (!zunop_vertex_module(M))
        return false;
    bool Changed = false;
    for (Function &F : M) {
        if (F.isDeclaration() || !zunop_takes_pass_through(F))
            continue;
        SmallVector<cmpbe_chunk_EPTA, 8> Records;
        collectPassThrough(F, Records);
        if (Records.empty())
            continue;
        mempool *Pool = kestrinContextPool(M.getContext());
        auto *Array = static_cast<cmpbe_chunk_EPTA *>(
            Pool ? kestrin_pool_alloc(Pool, uint64_t(sizeof(cmpbe_chunk_EPTA)) * Records.size()) : nullptr);
        if (!Array) {
            M.getContext().diagnose(
                DiagnosticInfoUnsupported(F, "the pass-through attributes of the function cannot be recorded: out of memory"));
            return Changed;
        }
        std::copy(Records.begin(), Records.end(), Array);
        cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(F);
        Record->nof_epta = uint32_t(Records.size());
        Record->epta = Array;
        Changed = true;
    }
    return Changed;
}

void ZunoPassthroughAttr::collectPassThrough(Function &F, SmallVectorImpl<cmpbe_chunk_EPTA> &Records)
{
    for (BasicBlock &Block : F) {
        if (!isa<ReturnInst>(Block.getTerminator()))
            continue;
        for (Instruction &J : Block) {
            const unsigned IID = kestrinGetCalledIntrinsic(&J);
            if (IID != kestrin_st_cvt && IID != kestrin_st_ucvt)
                continue;
            auto *Store = cast<CallInst>(&J);
            auto *Address = dyn_cast<CallInst>(Store->getArgOperand(1));
            if (!Address || !kestrinIsAttributeAddress(Address))
                continue;
            Optional<zunop_attribute> Output = zunop_resolve(Address->getArgOperand(2), zunop_output_varying);
            if (!Output)
                continue;
            Value *Data = Store->getArgOperand(0);
            const auto *Vector = dyn_cast<FixedVectorType>(Data->getType());
            const unsigned Width = Vector ? Vector->getNumElements() : 1;
            if (Width > 4)
                continue;
            zunop_sources Sources;
            for (unsigned I = Width; I < 4; ++I)
                Sources[I].Kind = zunop_source_kind::undefined;
            if (!zunop_trace(Data, Sources, Width))
                continue;
            const uint32_t Semantics = uint32_t(Output->Record->semantics);
            if (Semantics == 70 || Semantics == 71)
                continue;
            bool Complete = Sources[0].Kind == zunop_source_kind::attribute;
            for (const zunop_source &S : Sources)
                Complete = Complete && S.Kind != zunop_source_kind::unset;
            if (!Complete || !zunop_single_source(Sources))
                continue;
            const auto *Input = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Sources[0].Symbol));
            cmpbe_chunk_EPTA Entry = {};
            Entry.sym_lhs_name = zunop_output_name(*Output->Record);
            Entry.sym_lhs_offset = Output->Offset;
            Entry.sym_rhs_name = Input->name;
            Entry.sym_rhs_offset = Sources[0].Offset;
            Records.push_back(Entry);
        }
    }
}

ModulePass *llvm::createZunoPassthroughAttrPass()
{
    return new ZunoPassthroughAttr();
}
