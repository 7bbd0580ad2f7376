/* ZunoTexelFetchYUV: on processors with hw_issue_kq1_8343 an integer texel
 * fetch from a YUV sampler cannot be issued as a fetch. It becomes a
 * filtered sample at the centre of the addressed texel, through a texture
 * unit numbered after all the module's units, with the texture's size read
 * from the stage's size table (one 16-byte entry per unit: two 16-bit
 * values, width - 1 and height - 1). */
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

// Rewrites integer fetches on affected processors, working from the module's symbol records. The
// pass first decides whether the module qualifies, gathers the six-argument texture calls, and
// hands each to rewrite, which resolves the unit to a sampler symbol, finds a free range of units
// and the size table, and only then builds the replacement. A call that fails one of these lookups
// is left in place. If at least one call was replaced, the function records are flagged at the
// end.
char ZunoTexelFetchYUV::ID = 0;

ZunoTexelFetchYUV::ZunoTexelFetchYUV(const TargetMachine &TM) : ZunoTexelFetchYUV()
{
    // Flags points into the target machine rather than holding a copy, so the machine must outlive
    // the pass. For another kind of machine it is not set here, and runOnModule tests it before
    // use.
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM))
        Flags = &Kestrin->getSubtargetFeatureFlags();
}

namespace {

constexpr uint32_t zunop_language_spirv = 7;
constexpr unsigned zunop_type_depth_limit = 64; /* a deeper type is damaged */

const cmpbe_chunk_SYMB *zunop_symbol(const MDNode *Tuple)
{
    return static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Tuple));
}

bool zunop_yuv_kind(const cmpbe_chunk_TPSA *Sampler)
{
    return Sampler && (Sampler->kind == 9 || Sampler->kind == 89);
}

/* A sampler of a YUV kind: the type's own sampler, or that of its array
 * element (one level); inside a structure, any member at any depth. */
bool zunop_is_yuv_sampler_type(const cmpbe_chunk_TYPE &Type, unsigned Depth = 0)
{
    if (Depth > zunop_type_depth_limit)
        return false;
    // The structure case comes first and accepts the symbol as soon as one member qualifies; which
    // member the unit actually selects is not considered.
    if (Type.tpst) {
        for (uint32_t i = 0; i < Type.tpst->nof_members; ++i)
            if (zunop_is_yuv_sampler_type(Type.tpst->tpse[i].type, Depth + 1))
                return true;
        return false;
    }
    if (Type.tpsa)
        return zunop_yuv_kind(Type.tpsa);
    if (Type.tpar) {
        const cmpbe_chunk_TYPE &Element = Type.tpar->element_type;
        if (Element.tpst)
            return zunop_is_yuv_sampler_type(Element, Depth + 1);
        // An element that is itself an array has no tpsa, so an array of arrays of samplers gives
        // false, whereas an array of structures is searched in full by the branch above.
        return zunop_yuv_kind(Element.tpsa);
    }
    return false;
}

bool zunop_texture_space(const cmpbe_chunk_SYMB *S)
{
    return S && S->symd && (S->symd->addressspace == 106 || S->symd->addressspace == 107);
}

/* The stage's size table. */
const char *zunop_size_table(const cmpbe_chunk_QCF2 *Record)
{
    // The order decides when a record has several stages: compute wins over fragment, fragment
    // over vertex, and so on. A missing record, or one with none of these stages, gives the
    // geometry table.
    if (Record) {
        if (Record->ccom)
            return "gl_zuno_TextureSizesCompute";
        if (Record->cfra)
            return "gl_zuno_TextureSizesFragment";
        if (Record->cver)
            return "gl_zuno_TextureSizesVertex";
        if (Record->ctsc)
            return "gl_zuno_TextureSizesTessCtrl";
        if (Record->ctse)
            return "gl_zuno_TextureSizesTessEval";
    }
    return "gl_zuno_TextureSizesGeometry";
}

} // namespace

// Returns true only when the call was replaced and erased, after which the caller must not use the
// pointer. Flags must not be null here, which runOnModule ensures.
bool ZunoTexelFetchYUV::rewrite(CallInst *Call)
{
    Module &M = *Call->getModule();
    const uint32_t D = kestrinTextureDescriptor(Call);
    if (((D >> 12) & 7) != 6)
        return false;
    /* The unit: argument 3, or the constant at the end of argument 4's
     * operand-0 chain; a chain that ends on anything else names none. */
    uint64_t Unit;
    if (auto *C = dyn_cast<ConstantInt>(Call->getArgOperand(3))) {
        Unit = C->getValue().getLimitedValue();
    } else {
        Value *V = Call->getArgOperand(4);
        // For example, with argument 4 as or(shl(5, 8), x), operand 0 leads to the shift and then
        // to the constant 5, so Unit is 5. An argument or another non-instruction value ends the
        // loop and fails the constant test below.
        while (auto *I = dyn_cast<Instruction>(V)) {
            if (!I->getNumOperands())
                return false;
            V = I->getOperand(0);
        }
        auto *End = dyn_cast<ConstantInt>(V);
        if (!End)
            return false;
        Unit = End->getValue().getLimitedValue();
    }
    NamedMDNode *Symbols = M.getNamedMetadata("symbols");
    if (!Symbols)
        return false;
    const cmpbe_chunk_SYMB *Sampler = nullptr;
    int64_t Highest = 0;
    for (const MDNode *Tuple : Symbols->operands()) {
        const cmpbe_chunk_SYMB *S = zunop_symbol(Tuple);
        if (!zunop_texture_space(S))
            continue;
        // The loop does not stop at the matching sampler, since Highest needs every symbol. The
        // range is half open and computed in 64 bits, so an address near the 32-bit limit does not
        // wrap.
        const uint64_t Count = kestrinSymbolLocationCount(S);
        if (!Sampler && S->address <= Unit && Unit < uint64_t(S->address) + Count)
            Sampler = S;
        if (S->symd->addressspace == 107)
            Highest = std::max(Highest, int64_t(S->address) + int64_t(Count) - 1);
    }
    if (!Sampler || !zunop_is_yuv_sampler_type(Sampler->type))
        return false;
    // Alias is a distance added to the old unit, not a unit itself. With symbols at address 0 (2
    // locations) and 4 (3 locations), Highest is 6 and Alias is 7, so unit 5 becomes 12. Each old
    // unit thus gets its own counterpart, even when the index is known only at run time.
    const uint32_t Alias = uint32_t(1 + Highest);
    const StringRef TableName = zunop_size_table(kestrinModuleRecord(M));
    MDNode *Table = nullptr;
    for (MDNode *Tuple : Symbols->operands()) {
        const cmpbe_chunk_SYMB *S = zunop_symbol(Tuple);
        // The name is compared by its stored size, so it need not end in a null byte.
        if (S && StringRef(reinterpret_cast<const char *>(S->name.data), S->name.size) == TableName) {
            Table = Tuple;
            break;
        }
    }
    if (!Table)
        return false;
    /* The integer coordinates behind the fetch's one-operand conversions. */
    auto *XConv = dyn_cast<Instruction>(Call->getArgOperand(0));
    auto *YConv = dyn_cast<Instruction>(Call->getArgOperand(1));
    // The operands behind the conversions are used later, so each coordinate must come from an
    // instruction with exactly one operand; a constant coordinate, for instance, leaves the fetch
    // unchanged.
    if (!XConv || XConv->getNumOperands() != 1 || !YConv || YConv->getNumOperands() != 1)
        return false;
    Function *Offset = kestrinGetIntrinsicDeclaration(&M, KestrinIntrinsic::kestrin_get_uniform_buffer_offset,
                                                      { Type::getInt32Ty(M.getContext()) });
    Function *Buffer = kestrinGetIntrinsicDeclaration(&M, KestrinIntrinsic::kestrin_default_uniform_buffer);
    Type *Raw = FixedVectorType::get(Type::getInt16Ty(M.getContext()), 2);
    Function *Load = kestrinGetIntrinsicDeclaration(&M, KestrinIntrinsic::kestrin_ld_uniform_fau, { Raw });
    Function *Recip = kestrinGetIntrinsicDeclaration(&M, KestrinIntrinsic::kestrin_recip_fast,
                                                     { Type::getFloatTy(M.getContext()) });
    // All declarations are obtained before the first instruction is built, so a failure here
    // leaves the function's code untouched.
    if (!Offset || !Buffer || !Load || !Recip)
        return false;

    IRBuilder<> B(Call);
    Value *NewUnit = B.CreateAdd(Call->getArgOperand(3), B.getInt32(Alias));
    Value *S = MetadataAsValue::get(M.getContext(), Table);
    Value *Base = B.CreateCall(Offset, { S, B.getInt32(16 * Alias) });
    // Base already includes the 16 * Alias bytes, so this adds only the old unit's share: with
    // Alias 7 and unit 5, 112 + 80 = 192, which is entry 12, the same unit as NewUnit.
    Value *At = B.CreateAdd(Base, B.CreateMul(Call->getArgOperand(3), B.getInt32(16)));
    Value *Uniforms = B.CreateCall(Buffer, { S });
    Value *Sizes = B.CreateCall(Load, { Uniforms, At, B.getInt32(Flags->HasShaderresourcetables ? 4 : -1), S });
    Type *Pair = FixedVectorType::get(B.getInt32Ty(), 2);
    // Widening must come before the addition: a stored 65535 then gives 65536, where 16-bit
    // arithmetic would wrap to 0 and spoil the reciprocal. A stored 1919 gives 1920.
    Value *Size = B.CreateSIToFP(B.CreateAdd(B.CreateZExt(Sizes, Pair), ConstantInt::get(Pair, 1)),
                                 FixedVectorType::get(B.getFloatTy(), 2));
    Value *RW = B.CreateCall(Recip, { B.CreateExtractElement(Size, B.getInt32(0)) });
    Value *RH = B.CreateCall(Recip, { B.CreateExtractElement(Size, B.getInt32(1)) });
    // Turns a texel index into a normalised coordinate at the texel's centre: for width 4, index 1
    // gives (1 + 0.5) * 0.25 = 0.375. Without the half, the sample would fall on the edge between
    // two texels and filtering would blend them.
    auto centre = [&](Value *Coordinate, Value *Scale) {
        if (!Coordinate->getType()->isFloatTy())
            Coordinate = B.CreateSIToFP(Coordinate, B.getFloatTy());
        return B.CreateFMul(B.CreateFAdd(Coordinate, ConstantFP::get(B.getFloatTy(), 0.5)), Scale);
    };
    // The new call has five arguments: the fetch's argument 2 is dropped, its argument 3 is
    // replaced by NewUnit, and arguments 4 and 5 move down unchanged.
    Value *Values[] = { centre(XConv->getOperand(0), RW), centre(YConv->getOperand(0), RH), NewUnit,
                        Call->getArgOperand(4), Call->getArgOperand(5) };
    // The field in bits 24 to 27 and bit 28 are carried over from the fetch's descriptor; the
    // other settings are fixed.
    CallInst *Sample = kestrinCreateTextureCall(B, M, Values, 5, "", Call->getType(), 7, 0, 0, 0, 2, 4,
                                                (D >> 24) & 15, uint8_t((D >> 28) & 1), -1, -1);
    if (!Sample)
        return false; /* the code built so far is left for dead-code removal */
    Call->replaceAllUsesWith(Sample);
    Call->eraseFromParent();
    return true;
}

bool ZunoTexelFetchYUV::runOnModule(Module &M)
{
    if (!Flags || !Flags->HasHwIssueKq1_8343)
        return false;
    // A SPIR-V module is skipped, judged by its first stage, unless its record has cble. A module
    // without a record, or without a stage header, goes on to the rewrite.
    if (const cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M))
        if (!Record->cble)
            if (const cmpbe_chunk_CMMN *Stage = kestrinFirstStageCommon(Record))
                if (Stage->vela.lang == zunop_language_spirv)
                    return false;
    // Calls are gathered first because rewrite erases calls, adds users to texture declarations
    // and may add functions to the module, all of which would disturb these loops.
    SmallVector<CallInst *, 8> Work;
    for (Function &F : M) {
        const unsigned ID = kestrinGetIntrinsicID(&F);
        if (ID != KestrinIntrinsic::kestrin_texture && ID != KestrinIntrinsic::kestrin_texture_conv)
            continue;
        // Checking the callee leaves out calls that merely pass the declaration as an argument.
        for (User *U : F.users())
            if (auto *Call = dyn_cast<CallInst>(U); Call && Call->getCalledFunction() == &F && Call->arg_size() == 6)
                Work.push_back(Call);
    }
    bool Changed = false;
    for (CallInst *Call : Work)
        Changed |= rewrite(Call);
    // The flag goes on every defined function that has a record, not only on those that contained
    // a fetch.
    if (Changed)
        for (Function &F : M)
            if (!F.isDeclaration())
                if (cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(F))
                    Record->fsha.flags |= cmpbe_chunk_FSHA_flags_HAS_YUV_TEXEL_FETCH;
    return Changed;
}

ModulePass *llvm::createZunoTexelFetchYUVPass(TargetMachine &TM)
{
    return new ZunoTexelFetchYUV(TM);
}
