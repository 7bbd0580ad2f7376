/* The fifth rewrite of ZunoHWIssues (hw_issue_kq1_8350): attribute-texture
 * loads and their address forms become their converting (.conv) forms,
 * issued in identical copies under branches on bit 15 of the 16-bit
 * coordinates, so that every copy sees those bits uniform. GLSL ES, OpenCL
 * and blend shaders do not need it. SPIR-V shaders test one bit and convert
 * only images whose sampler kind is 83, 84 or 85 (where the module's symbol
 * records tell the image); every other shader tests three bits, giving
 * eight copies. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/BasicBlockUtils.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace KestrinIntrinsic;

namespace {

/* Each converted intrinsic and its converting form. The three-component
 * forms are made by the vector legalisation, which runs later in the
 * pipelines; where one is met anyway it takes its own converting form. */
const std::pair<unsigned, unsigned> zunop_conversions[] = {
    { kestrin_ld_attr_tex, kestrin_ld_attr_tex_conv },
    { kestrin_ld_uattr_tex, kestrin_ld_uattr_tex_conv },
    { kestrin_lea_attr_tex_f16, kestrin_lea_attr_tex_conv_f16 },
    { kestrin_lea_attr_tex_f32, kestrin_lea_attr_tex_conv_f32 },
    { kestrin_lea_attr_tex_f64, kestrin_lea_attr_tex_conv_f64 },
    { kestrin_lea_sattr_tex_i16, kestrin_lea_sattr_tex_conv_i16 },
    { kestrin_lea_sattr_tex_i32, kestrin_lea_sattr_tex_conv_i32 },
    { kestrin_lea_sattr_tex_i64, kestrin_lea_sattr_tex_conv_i64 },
    { kestrin_lea_uattr_tex_i16, kestrin_lea_uattr_tex_conv_i16 },
    { kestrin_lea_uattr_tex_i32, kestrin_lea_uattr_tex_conv_i32 },
    { kestrin_private_ld_attr_texV3, kestrin_private_ld_attr_tex_convV3 },
    { kestrin_private_lea_attr_tex_f16V3, kestrin_private_lea_attr_tex_conv_f16V3 },
    { kestrin_private_lea_attr_tex_f32V3, kestrin_private_lea_attr_tex_conv_f32V3 },
    { kestrin_private_lea_attr_tex_f64V3, kestrin_private_lea_attr_tex_conv_f64V3 },
    { kestrin_private_lea_sattr_tex_i16V3, kestrin_private_lea_sattr_tex_conv_i16V3 },
    { kestrin_private_lea_sattr_tex_i32V3, kestrin_private_lea_sattr_tex_conv_i32V3 },
    { kestrin_private_lea_sattr_tex_i64V3, kestrin_private_lea_sattr_tex_conv_i64V3 },
    { kestrin_private_lea_uattr_tex_i16V3, kestrin_private_lea_uattr_tex_conv_i16V3 },
    { kestrin_private_lea_uattr_tex_i32V3, kestrin_private_lea_uattr_tex_conv_i32V3 },
};

unsigned zunop_conversion_of(unsigned IID)
{
    for (const auto &Row : zunop_conversions)
        if (Row.first == IID)
            return Row.second;
    return 0;
}

/* How a module's shaders take the rewrite. */
enum class zunop_conversion_kind { none, spirv, other };

zunop_conversion_kind zunop_conversion_kind_of(const Module &M)
{
    const cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);
    if (!Record)
        return zunop_conversion_kind::other;
    if (Record->cble)
        return zunop_conversion_kind::none;
    const cmpbe_chunk_CMMN *Header = kestrinFirstStageCommon(Record);
    if (!Header)
        return zunop_conversion_kind::other;
    switch (Header->vela.lang) {
    case 1: /* GLSL ES */
    case 2:
    case 4:
    case 8:
    case 3: /* kernels */
    case 5:
        return zunop_conversion_kind::none;
    case 7:
        return zunop_conversion_kind::spirv;
    default:
        return zunop_conversion_kind::other;
    }
}

/* The image symbol of address `Address` among the module's symbols: an
 * image (address space 106) with an address; records without `symd` are
 * skipped. */
const cmpbe_chunk_SYMB *zunop_image_at(const Module &M, uint32_t Address)
{
    const NamedMDNode *Symbols = M.getNamedMetadata("symbols");
    if (!Symbols)
        return nullptr;
    for (const MDNode *Tuple : Symbols->operands()) {
        const auto *Symbol = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Tuple));
        if (Symbol && Symbol->address != 0xFFFFFFFFu && Symbol->symd && Symbol->symd->addressspace == 106 &&
            Symbol->address == Address)
            return Symbol;
    }
    return nullptr;
}

/* The deepest records are a few levels down; a longer chain is damaged. */
constexpr unsigned zunop_type_depth_limit = 64;

/* Whether the sampler that `Offset` selects inside the symbol's type is of
 * a kind that needs the conversion. The walk goes through arrays to their
 * elements and through structures to the member at the offset (taken
 * modulo the stride); a type that is none of those, or a structure without
 * members, ends it without a conversion. */
bool zunop_sampler_needs_conversion(const cmpbe_chunk_SYMB &Symbol, uint32_t Offset)
{
    const cmpbe_chunk_TYPE *Type = &Symbol.type;
    for (unsigned Depth = 0; Depth < zunop_type_depth_limit; ++Depth) {
        if (Type->tpsa)
            return Type->tpsa->kind >= 83 && Type->tpsa->kind <= 85;
        if (Type->tpar) {
            Type = &Type->tpar->element_type;
            continue;
        }
        const cmpbe_chunk_TPST *Struct = Type->tpst;
        if (!Struct || Struct->nof_members == 0 || !Struct->tpse)
            return false;
        if (Struct->stride)
            Offset %= Struct->stride;
        uint32_t Chosen = 0;
        for (uint32_t I = 1; I < Struct->nof_members && Struct->tpse[I].offset <= Offset; ++I)
            Chosen = I;
        const cmpbe_chunk_TPSE &Member = Struct->tpse[Chosen];
        Offset = Offset >= Member.offset ? Offset - Member.offset : 0;
        Type = &Member.type;
    }
    return false;
}

/* Whether a SPIR-V call's image is one that needs the conversion; an image
 * the records do not tell is converted. */
bool zunop_spirv_image_needs_conversion(const Module &M, CallInst *Call)
{
    Value *Index = Call->getArgOperand(2);
    const cmpbe_chunk_SYMB *Symbol = nullptr;
    uint32_t Offset = 0;
    if (const auto *Constant = dyn_cast<ConstantInt>(Index)) {
        Symbol = zunop_image_at(M, uint32_t(Constant->getValue().getZExtValue()));
    } else if (CallInst *Image = kestrinMatchIndexIntrinsic(Index, kestrin_get_image_index, &Offset)) {
        Symbol = kestrinSymbolOfArgument(Image->getArgOperand(0));
    }
    return !Symbol || zunop_sampler_needs_conversion(*Symbol, Offset);
}

/* LLVM's SplitBlockAndInsertIfThenElse, the same blocks and branches, but
 * the shorter side of the block moves: the copies' splits sit at the
 * call, which is often near the start of a long block. */
void zunop_split_if_then_else(Value *Condition, Instruction *SplitBefore, Instruction *&ThenTerm,
                              Instruction *&ElseTerm)
{
    auto [Head, Tail] = kestrinSplitBlockBefore(SplitBefore);
    Function *F = Head->getParent();
    LLVMContext &Ctx = F->getContext();
    BasicBlock *Then = BasicBlock::Create(Ctx, "", F, Tail);
    BasicBlock *Else = BasicBlock::Create(Ctx, "", F, Tail);
    ThenTerm = BranchInst::Create(Tail, Then);
    ThenTerm->setDebugLoc(SplitBefore->getDebugLoc());
    ElseTerm = BranchInst::Create(Tail, Else);
    ElseTerm->setDebugLoc(SplitBefore->getDebugLoc());
    ReplaceInstWithInst(Head->getTerminator(), BranchInst::Create(Then, Else, Condition));
}

} // namespace

bool ZunoHWIssues::convertTextureCalls(Module &M)
{
    if (zunop_conversion_kind_of(M) == zunop_conversion_kind::none)
        return false;
    SmallVector<CallInst *, 16> Calls;
    for (Function &F : M)
        if (zunop_conversion_of(kestrinGetIntrinsicID(&F)))
            for (User *U : F.users())
                if (auto *Call = dyn_cast<CallInst>(U); Call && Call->getCalledOperand() == &F)
                    Calls.push_back(Call);
    bool Changed = false;
    for (CallInst *Call : Calls)
        Changed |= convertTextureCall(Call);
    return Changed;
}

Value *ZunoHWIssues::emitSplitCall(Instruction *P, Function *F, ArrayRef<Value *> Args, Value *Mask)
{
    IRBuilder<> B(P);
    Value *Clear = B.CreateICmpEQ(Mask, ConstantInt::get(Mask->getType(), 0));
    Instruction *Then = nullptr, *Else = nullptr;
    zunop_split_if_then_else(Clear, P, Then, Else);
    B.SetInsertPoint(Then);
    Value *InThen = B.CreateCall(F, Args);
    B.SetInsertPoint(Else);
    Value *InElse = B.CreateCall(F, Args);
    B.SetInsertPoint(P);
    PHINode *Merge = B.CreatePHI(F->getReturnType(), 2);
    Merge->addIncoming(InThen, Then->getParent());
    Merge->addIncoming(InElse, Else->getParent());
    return Merge;
}

/* The two sides each split again on the second bit; each side's branch to
 * the join is then in the inner join block, which is what the merge names. */
Value *ZunoHWIssues::emitSplitCall2(Instruction *P, Function *F, ArrayRef<Value *> Args, Value *Mask1, Value *Mask2)
{
    IRBuilder<> B(P);
    Value *Clear = B.CreateICmpEQ(Mask1, ConstantInt::get(Mask1->getType(), 0));
    Instruction *Then = nullptr, *Else = nullptr;
    zunop_split_if_then_else(Clear, P, Then, Else);
    Value *InThen = emitSplitCall(Then, F, Args, Mask2);
    Value *InElse = emitSplitCall(Else, F, Args, Mask2);
    B.SetInsertPoint(P);
    PHINode *Merge = B.CreatePHI(F->getReturnType(), 2);
    Merge->addIncoming(InThen, Then->getParent());
    Merge->addIncoming(InElse, Else->getParent());
    return Merge;
}

bool ZunoHWIssues::convertTextureCall(CallInst *Call)
{
    Module &M = *Call->getModule();
    const zunop_conversion_kind Kind = zunop_conversion_kind_of(M);
    if (Kind == zunop_conversion_kind::spirv && !zunop_spirv_image_needs_conversion(M, Call))
        return false;
    const unsigned IID = kestrinGetIntrinsicID(Call->getCalledFunction());
    const unsigned Partner = zunop_conversion_of(IID);
    if (!Partner)
        return false;
    SmallVector<Type *, 1> Overloads;
    if (kestrinIntrinsicOverloadCount(Partner))
        Overloads.push_back(Call->getType());
    Function *Converting = kestrinGetIntrinsicDeclaration(&M, Partner, Overloads);
    if (!Converting || Converting->getReturnType() != Call->getType())
        return false;

    SmallVector<Value *, 4> Args(Call->args());
    IRBuilder<> B(Call);
    Type *I16 = B.getInt16Ty();
    Value *Bit = ConstantInt::get(I16, 0x8000);
    Value *First = B.CreateAnd(B.CreateExtractElement(Args[0], B.getInt64(0)), Bit);
    Value *Result;
    if (Kind == zunop_conversion_kind::spirv) {
        Result = emitSplitCall(Call, Converting, Args, First);
    } else {
        Value *Second = B.CreateAnd(B.CreateExtractElement(Args[0], B.getInt64(1)), Bit);
        Value *Third = B.CreateAnd(B.CreateExtractElement(Args[1], B.getInt64(0)), Bit);
        Value *Clear = B.CreateICmpEQ(First, ConstantInt::get(I16, 0));
        Instruction *Then = nullptr, *Else = nullptr;
        zunop_split_if_then_else(Clear, Call, Then, Else);
        Value *InThen = emitSplitCall2(Then, Converting, Args, Second, Third);
        Value *InElse = emitSplitCall2(Else, Converting, Args, Second, Third);
        B.SetInsertPoint(Call);
        PHINode *Merge = B.CreatePHI(Call->getType(), 2);
        Merge->addIncoming(InThen, Then->getParent());
        Merge->addIncoming(InElse, Else->getParent());
        Result = Merge;
    }
    Call->replaceAllUsesWith(Result);
    Call->eraseFromParent();
    return true;
}
