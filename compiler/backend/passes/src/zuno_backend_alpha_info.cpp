/* ZunoAlphaInfo: where the alpha of the colour each of the eight render
 * targets receives comes from (a constant 0.0 or 1.0, a component of a
 * texture sample through a named sampler, a component of a named uniform,
 * their product, or the same colour as render target 0), recorded in the
 * alpha block of the module's fragment record for the container. Only the
 * first function that is neither a pilot nor a variant other than the
 * pilotee is looked at. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace KestrinIntrinsic;

char ZunoAlphaInfo::ID = 0;

namespace {

/* The pilotee variant is analysed like the plain function; any other
 * variant bit, or a pilot, keeps the function out. */
constexpr uint32_t zunop_pilotee_variant = 0x80;

bool zunop_analysed(const Function &F)
{
    if (F.isDeclaration())
        return false;
    const cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(F);
    if (!Record)
        return true;
    return !(Record->fsha.flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER) &&
           !(Record->fsha.variant & ~zunop_pilotee_variant);
}

} // namespace

ZunoAlphaInfo::ZunoAlphaInfo() : ModulePass(ID), Records(ZunoAlphaInfo::TargetCount) {}

bool ZunoAlphaInfo::runOnModule(Module &M)
{
    analyseOutputs(M);
    uint32_t Count = 0;
    for (const AlphaChannelRecord &R : Records)
        Count += R.Kind != cmpbe_chunk_ACHN_kind(0);
    cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);
    if (Count == 0 || !Record || !Record->cfra)
        return false;

    mempool *Pool = kestrinContextPool(M.getContext());
    auto *Info = static_cast<cmpbe_chunk_AINF *>(Pool ? kestrin_pool_alloc(Pool, sizeof(cmpbe_chunk_AINF)) : nullptr);
    auto *Entries = static_cast<cmpbe_chunk_ACHN *>(
        Info ? kestrin_pool_alloc(Pool, uint64_t(sizeof(cmpbe_chunk_ACHN)) * Count) : nullptr);
    if (!Entries) {
        M.getContext().diagnose(DiagnosticInfoUnsupported(
            *M.begin(), "the alpha information of the render targets cannot be made: out of memory"));
        return false;
    }
    Info->count = Count;
    Info->achn = Entries;
    cmpbe_chunk_ACHN *Entry = Entries;
    for (uint32_t Target = 0; Target < TargetCount; ++Target) {
        const AlphaChannelRecord &R = Records[Target];
        if (R.Kind == cmpbe_chunk_ACHN_kind(0))
            continue;
        Entry->kind = R.Kind;
        Entry->rt = uint8_t(Target);
        if (R.Kind == cmpbe_chunk_ACHN_kind_UNIFORM || R.Kind == cmpbe_chunk_ACHN_kind_UNIFORM_X_SAMPLER) {
            Entry->uniform_name = R.UniformName;
            Entry->uniform_component = uint8_t(R.UniformComponent);
        }
        if (R.Kind == cmpbe_chunk_ACHN_kind_SAMPLER || R.Kind == cmpbe_chunk_ACHN_kind_UNIFORM_X_SAMPLER) {
            Entry->sampler_name = R.SamplerName;
            Entry->sampler_component = uint8_t(R.SamplerComponent);
        }
        ++Entry;
    }
    Record->cfra->alpha_info = Info;
    return true;
}

void ZunoAlphaInfo::analyseOutputs(Module &M)
{
    /* The pipelines run one pass object over module after module: a table
     * left from an earlier module would describe its shader, through
     * names in its records, so each run starts from an empty one. */
    Records.assign(TargetCount, AlphaChannelRecord());
    Function *Analysed = nullptr;
    for (Function &F : M)
        if (zunop_analysed(F)) {
            Analysed = &F;
            break;
        }
    if (!Analysed)
        return;

    SmallVector<AlphaChannelRecord, TargetCount> Table(TargetCount);
    for (Instruction &I : instructions(*Analysed)) {
        if (kestrinGetCalledIntrinsic(&I) != kestrin_blend)
            continue;
        auto *Blend = cast<CallInst>(&I);
        const auto *Index = dyn_cast<ConstantInt>(Blend->getArgOperand(1));
        /* A target outside the eight has no entry. */
        if (!Index || Index->getValue().uge(TargetCount))
            continue;
        AlphaChannelRecord &R = Table[Index->getZExtValue()];
        R.Colour = Blend->getArgOperand(0);
        /* Each write describes the target afresh: what an earlier write
         * found no longer holds. */
        R.Kind = cmpbe_chunk_ACHN_kind(0);
        auto Source = traceComponent(R.Colour, 3);
        if (!Source)
            continue;
        auto *Product = dyn_cast<BinaryOperator>(Source->first);
        if (Product && Product->getOpcode() == Instruction::FMul) {
            cmpbe_chunk_ACHN_kind Kinds[2] = { cmpbe_chunk_ACHN_kind(0), cmpbe_chunk_ACHN_kind(0) };
            for (unsigned Side = 0; Side < 2; ++Side)
                if (auto Factor = traceComponent(Product->getOperand(Side), Source->second))
                    Kinds[Side] = classifySource(Factor->first, Factor->second, R);
            const bool Mixed = (Kinds[0] == cmpbe_chunk_ACHN_kind_SAMPLER && Kinds[1] == cmpbe_chunk_ACHN_kind_UNIFORM) ||
                               (Kinds[0] == cmpbe_chunk_ACHN_kind_UNIFORM && Kinds[1] == cmpbe_chunk_ACHN_kind_SAMPLER);
            if (Mixed)
                R.Kind = cmpbe_chunk_ACHN_kind_UNIFORM_X_SAMPLER;
            continue;
        }
        R.Kind = classifySource(Source->first, Source->second, R);
    }

    if (Table[0].Kind == cmpbe_chunk_ACHN_kind(0) && Table[0].Colour)
        for (uint32_t Target = 1; Target < TargetCount; ++Target)
            if (Table[Target].Kind == cmpbe_chunk_ACHN_kind(0) && Table[Target].Colour == Table[0].Colour)
                Table[Target].Kind = cmpbe_chunk_ACHN_kind_RT0;
    Records = std::move(Table);
}

Optional<std::pair<Value *, unsigned>> ZunoAlphaInfo::traceComponent(Value *V, unsigned Component)
{
    for (;;) {
        if (isa<FPTruncInst>(V) || isa<FPExtInst>(V)) {
            V = cast<Instruction>(V)->getOperand(0);
        } else if (auto *Extract = dyn_cast<ExtractElementInst>(V)) {
            const auto *Index = dyn_cast<ConstantInt>(Extract->getIndexOperand());
            if (!Index)
                return std::make_pair(V, Component);
            Component = unsigned(Index->getLimitedValue(UINT32_MAX));
            V = Extract->getVectorOperand();
        } else if (auto *Insert = dyn_cast<InsertElementInst>(V)) {
            const auto *Index = dyn_cast<ConstantInt>(Insert->getOperand(2));
            if (!Index)
                return std::make_pair(V, Component);
            if (Index->getValue() == Component) {
                V = Insert->getOperand(1);
                Component = 0;
            } else {
                V = Insert->getOperand(0);
            }
        } else if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(V)) {
            if (Component >= Shuffle->getShuffleMask().size())
                return None;
            const int Lane = Shuffle->getMaskValue(Component);
            if (Lane < 0)
                return None;
            const unsigned Width = cast<FixedVectorType>(Shuffle->getOperand(0)->getType())->getNumElements();
            V = Shuffle->getOperand(unsigned(Lane) < Width ? 0 : 1);
            Component = unsigned(Lane) % Width;
        } else {
            return std::make_pair(V, Component);
        }
    }
}

cmpbe_chunk_ACHN_kind ZunoAlphaInfo::classifySource(Value *Source, unsigned Component, AlphaChannelRecord &R)
{
    if (auto *C = dyn_cast<Constant>(Source)) {
        const auto *Number = dyn_cast<ConstantFP>(C);
        if (!Number)
            Number = dyn_cast_or_null<ConstantFP>(C->getAggregateElement(Component));
        if (!Number)
            return cmpbe_chunk_ACHN_kind(0);
        if (Number->isZero())
            return cmpbe_chunk_ACHN_kind_CONSTANT_0;
        if (Number->isExactlyValue(1.0))
            return cmpbe_chunk_ACHN_kind_CONSTANT_1;
        return cmpbe_chunk_ACHN_kind(0);
    }
    switch (kestrinGetCalledIntrinsic(Source)) {
    case kestrin_texture:
    case kestrin_texture_conv: {
        Value *Index = cast<CallInst>(Source)->getArgOperand(4);
        for (;;) {
            if (isa<TruncInst>(Index) || isa<ZExtInst>(Index)) {
                Index = cast<Instruction>(Index)->getOperand(0);
                continue;
            }
            auto *And = dyn_cast<BinaryOperator>(Index);
            const auto *Mask = And && And->getOpcode() == Instruction::And ? dyn_cast<ConstantInt>(And->getOperand(1))
                                                                           : nullptr;
            if (!Mask || Mask->getValue() != 0xFFFF)
                break;
            Index = And->getOperand(0);
        }
        CallInst *Sampler = kestrinMatchIntrinsicCall(Index, kestrin_get_imagesampler_index);
        const cmpbe_chunk_SYMB *Symbol = Sampler ? kestrinSymbolOfArgument(Sampler->getArgOperand(0)) : nullptr;
        if (!Symbol || !Symbol->type.tpsa)
            return cmpbe_chunk_ACHN_kind(0);
        R.SamplerName = Symbol->name;
        R.SamplerComponent = Component;
        return cmpbe_chunk_ACHN_kind_SAMPLER;
    }
    case kestrin_ld_uniform:
    case kestrin_ld_uniform_fau: {
        auto *Load = cast<CallInst>(Source);
        if (!kestrinMatchIntrinsicCall(Load->getArgOperand(0), kestrin_default_uniform_buffer))
            return cmpbe_chunk_ACHN_kind(0);
        CallInst *Offset = kestrinMatchIntrinsicCall(Load->getArgOperand(1), kestrin_get_uniform_buffer_offset);
        const cmpbe_chunk_SYMB *Symbol = Offset ? kestrinSymbolOfArgument(Offset->getArgOperand(0)) : nullptr;
        if (!Symbol || !Symbol->type.tpge)
            return cmpbe_chunk_ACHN_kind(0);
        R.UniformName = Symbol->name;
        R.UniformComponent = Component;
        return cmpbe_chunk_ACHN_kind_UNIFORM;
    }
    default:
        return cmpbe_chunk_ACHN_kind(0);
    }
}

ModulePass *llvm::createZunoAlphaInfoPass()
{
    return new ZunoAlphaInfo();
}
