/* ZunoTexCombineAnalysis and ZunoTexCombine: texture calls of one block
 * that sample the same coordinates are served two at a time by one
 * dual-texture operation, and a texture call whose coordinates are, as
 * they stand, elements 0 and 1 of a varying load becomes one
 * varying-texture operation (the hardware interpolates and samples in one
 * message).
 *
 * Two calls are paired only when they depend on the same discard (or none):
 * a dual operation cannot be split around a discard. */
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/passes/zuno_backend_tex_combine.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

// Pairs texture calls in two stages: the analysis only collects candidates, and the transform
// rewrites them. For each function the analysis first walks back from every discard to learn which
// texture calls feed it, then sorts each texture call into a coordinate group, a varying pair, or
// the simple and cube lists. Grouped holds the calls already in a group during that sorting, so no
// call joins two groups. The transform reads the groups and the pairs, applies its own stricter
// checks on units, result types and slots, and leaves a candidate unchanged when one fails.
char ZunoTexCombineAnalysis::ID = 0;
char ZunoTexCombine::ID = 0;

namespace {

bool zunop_is_texture(const Value *V)
{
    const unsigned ID = kestrinGetCalledIntrinsic(V);
    return ID == KestrinIntrinsic::kestrin_texture || ID == KestrinIntrinsic::kestrin_texture_conv;
}

/* The varying load whose element `Lane` the value is, through one
 * extractelement with that constant index; null for anything else. */
CallInst *zunop_lane_of_load(Value *V, uint64_t Lane)
{
    auto *Extract = dyn_cast<ExtractElementInst>(V);
    if (!Extract)
        return nullptr;
    auto *Index = dyn_cast<ConstantInt>(Extract->getIndexOperand());
    // getLimitedValue saturates an index wider than 64 bits instead of asserting, so such an index
    // simply compares unequal to the small lanes asked for here.
    if (!Index || Index->getValue().getLimitedValue(UINT64_MAX) != Lane)
        return nullptr;
    auto *Load = dyn_cast<CallInst>(Extract->getVectorOperand());
    if (!Load)
        return nullptr;
    switch (kestrinGetCalledIntrinsic(Load)) {
    case KestrinIntrinsic::kestrin_ld_var_center_auto_t:
    case KestrinIntrinsic::kestrin_ld_var_center_t:
    case KestrinIntrinsic::kestrin_ld_var_t:
        return Load;
    default:
        return nullptr;
    }
}

/* The integer constant a unit operand is, when it is one. */
bool zunop_constant_unit(const Value *V, uint64_t &Unit)
{
    const auto *C = dyn_cast<ConstantInt>(V);
    if (!C)
        return false;
    Unit = C->getValue().getLimitedValue(UINT64_MAX);
    return true;
}

} // namespace

/* ---- the analysis --------------------------------------------------------- */

ZunoTexCombineAnalysis::ZunoTexCombineAnalysis() : ModulePass(ID) {}

// VaryingMode is both the value a load's word must carry in its low 16 bits and the choice of
// operand layout in findVaryingPair: with 2 a coverage operand sits before the slot, with 0 it
// does not. The transform also derives its Bit29 argument from it.
ZunoTexCombineAnalysis::ZunoTexCombineAnalysis(const TargetMachine &Machine) : ModulePass(ID), TM(&Machine)
{
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&Machine))
        VaryingMode = Kestrin->getSubtargetFeatureFlags().HasIsaImplementsSampleLocationMessagePreloads ? 2 : 0;
}

void ZunoTexCombineAnalysis::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<TargetTransformInfoWrapperPass>();
    AU.setPreservesAll();
}

// runOnModule only appends to these lists, and the transform erases calls they point to, so they
// must be emptied before another run. Grouped is absent here because runOnModule clears it at both
// ends.
void ZunoTexCombineAnalysis::releaseMemory()
{
    DiscardOfTexture.shrink_and_clear();
    SimpleTextures.clear();
    CubeTextures.clear();
    CoordinateGroups.clear();
    VaryingPairs.clear();
}

// Accepts a descriptor by its fields: bits 12 to 14 equal 7, bits 15 to 17 clear, bits 18 and 19
// equal to Dimension, bits 20 to 22 equal to 6 or 7, and bits 24 to 27 equal to 0 or 4. For
// example 0x687000 passes for Dimension 2 (7 << 12, 2 << 18, 6 << 20), while 0x68F000 fails
// because bit 15 is set.
bool ZunoTexCombineAnalysis::descriptorTest(const CallInst *Texture, uint32_t Dimension)
{
    const uint32_t D = kestrinTextureDescriptor(Texture);
    const uint32_t Lod = (D >> 20) & 7, Format = (D >> 24) & 15;
    return ((D >> 12) & 7) == 7 && ((D >> 18) & 3) == Dimension && (Lod == 6 || Lod == 7) &&
           (Format == 0 || Format == 4) && !(D & (7u << 15));
}

// Follows operands backwards from the discard, so it finds the textures whose results reach the
// discard's condition as data; a texture that merely sits after a discard in the block is not
// recorded by it.
void ZunoTexCombineAnalysis::discardWalk(CallInst *Discard)
{
    SmallPtrSet<Value *, 16> Visited;
    SmallVector<Value *, 16> Work{ Discard };
    while (!Work.empty()) {
        Value *V = Work.pop_back_val();
        // Operands can be shared, and phis can form cycles; visiting each value once is what makes
        // the walk end.
        if (!Visited.insert(V).second)
            continue;
        auto *I = cast<Instruction>(V);
        // A plain assignment: when a texture feeds several discards, the one walked last is kept.
        // The cast of V above holds because only instructions are ever pushed.
        if (zunop_is_texture(I) && cast<CallInst>(I)->arg_size() == 5)
            DiscardOfTexture[cast<CallInst>(I)] = Discard;
        for (Value *Op : I->operands())
            if (isa<Instruction>(Op))
                Work.push_back(Op);
    }
}

// Records T when its coordinates come straight from one varying load that nothing else uses. The
// caller tries this only after T found no partner, so a dual operation takes precedence over a
// varying one.
bool ZunoTexCombineAnalysis::findVaryingPair(CallInst *T)
{
    if (!kestrinTextureUnitsWithin(T, 3, 3, true))
        return false;
    CallInst *L = zunop_lane_of_load(T->getArgOperand(0), 0);
    // Exactly two uses means the two extracts of lanes 0 and 1 are the load's only users. If
    // anything else read the load, it would have to stay beside the combined operation and nothing
    // would be saved.
    if (!L || !L->hasNUses(2) || zunop_lane_of_load(T->getArgOperand(1), 1) != L)
        return false;
    // With one use each, the extracts and then the load become dead once T is replaced. It also
    // means no other call shares T's first coordinate, so a texture in a varying pair cannot be in
    // a coordinate group, and the dual rewrite never erases a call that VaryingPairs still points
    // to.
    if (!T->getArgOperand(0)->hasOneUse() || !T->getArgOperand(1)->hasOneUse())
        return false;
    auto *Word = dyn_cast<ConstantInt>(L->getArgOperand(0));
    if (!Word)
        return false;
    const uint64_t W = Word->getValue().getLimitedValue(UINT64_MAX);
    // The low half of the word must match the mode and bits 16 to 31 must be zero: in mode 2 the
    // word 0x00000002 is accepted and 0x00010002 is not.
    if ((W & 0xFFFF) != VaryingMode || ((W >> 16) & 0xFFFF) != 0)
        return false;
    Value *Slot;
    if (VaryingMode == 2) {
        /* The coverage operand comes first; a load without room for it
         * cannot be of this shape. */
        if (L->arg_size() < 3 ||
            !kestrinMatchIntrinsicCall(L->getArgOperand(1), KestrinIntrinsic::kestrin_get_rasterizer_coverage))
            return false;
        Slot = L->getArgOperand(2);
    } else {
        Slot = L->getArgOperand(1);
    }
    Value *Attribute = nullptr;
    // A constant slot leaves Attribute null. Any other slot must be an attribute index plus an
    // offset from 0 to 7, and the symbol argument of that index is kept as Attribute.
    if (!isa<ConstantInt>(Slot)) {
        uint32_t Offset = 0;
        CallInst *Index = kestrinMatchIndexIntrinsic(Slot, KestrinIntrinsic::kestrin_get_attribute_index, &Offset);
        if (!Index || Offset > 7)
            return false;
        Attribute = Index->getArgOperand(0);
    }
    VaryingPairs.push_back({ Attribute, L, T });
    return true;
}

// Sorts one texture call; the discard map must already be complete for its function. A call that
// passes the first test never reaches the cube test, and it enters SimpleTextures even when an
// earlier call has already taken it into a group.
void ZunoTexCombineAnalysis::analyseTexture(CallInst *T)
{
    if (!KestrinTargetMachine::enableTexCombine())
        return;
    if (descriptorTest(T, 2) && kestrinTextureUnitsWithin(T, 7, 7, false)) {
        SimpleTextures.push_back(T);
        if (Grouped.count(T))
            return;
        auto Own = DiscardOfTexture.find(T);
        CallInst *Discard = Own == DiscardOfTexture.end() ? nullptr : Own->second;
        Group Partners;
        // Candidates are found through the users of the first coordinate, which avoids comparing
        // all texture calls with each other. The remaining conditions are left to the checks
        // below.
        for (User *U : T->getArgOperand(0)->users()) {
            auto *P = dyn_cast<CallInst>(U);
            // The same-block condition is also a precondition of the rewrite: comesBefore may only
            // be asked about two instructions of one block.
            if (!P || P == T || !zunop_is_texture(P) || Grouped.count(P) || P->getParent() != T->getParent())
                continue;
            auto Theirs = DiscardOfTexture.find(P);
            // A texture without an entry counts as having a null discard, so two calls that feed
            // no discard match each other, but neither matches one that feeds some.
            if ((Theirs == DiscardOfTexture.end() ? nullptr : Theirs->second) != Discard)
                continue;
            if (!kestrinIsSimpleTextureCall(P) || !kestrinTextureCallsCombinable(P, T))
                continue;
            Partners.push_back(P);
            // Marking the partner at once also keeps it from being added twice, since users()
            // yields a call once per use and a call may take the same value in two operands.
            Grouped.insert(P);
        }
        if (!Partners.empty()) {
            // T goes last, after its partners. With A, B and C sharing coordinates and A analysed
            // first, the group may be {B, C, A}: the rewrite then pairs B with C and leaves A as
            // it is.
            Partners.push_back(T);
            Grouped.insert(T);
            CoordinateGroups.push_back(std::move(Partners));
            return;
        }
        findVaryingPair(T);
        return;
    }
    if (descriptorTest(T, 0) && kestrinTextureUnitsWithin(T, 3, 3, false)) {
        auto cube_lane = [](Value *V, uint64_t Lane) -> Value * {
            auto *E = dyn_cast<ExtractElementInst>(V);
            auto *Index = E ? dyn_cast<ConstantInt>(E->getIndexOperand()) : nullptr;
            if (!Index || Index->getValue().getLimitedValue(UINT64_MAX) != Lane)
                return nullptr;
            return kestrinMatchIntrinsicCall(E->getVectorOperand(), KestrinIntrinsic::kestrin_cubemap);
        };
        // Both coordinates must be lanes 0 and 1 of the very same cubemap call. These calls are
        // only collected; ZunoTexCombine does not read this list.
        Value *Cube = cube_lane(T->getArgOperand(0), 0);
        if (Cube && cube_lane(T->getArgOperand(1), 1) == Cube)
            CubeTextures.push_back(T);
    }
}

bool ZunoTexCombineAnalysis::runOnModule(Module &M)
{
    Grouped.clear();
    /* The module's discard and texture declarations, each name parsed once
     * rather than at every call. */
    SmallPtrSet<const Function *, 4> Discards, Textures;
    for (Function &F : M)
        if (F.isDeclaration()) {
            const unsigned ID = kestrinGetIntrinsicID(&F);
            if (ID == KestrinIntrinsic::kestrin_discard)
                Discards.insert(&F);
            else if (ID == KestrinIntrinsic::kestrin_texture || ID == KestrinIntrinsic::kestrin_texture_conv)
                Textures.insert(&F);
        }
    auto calls = [](const Instruction &I, const SmallPtrSetImpl<const Function *> &Set) {
        const auto *Call = dyn_cast<CallInst>(&I);
        // getCalledFunction is null for an indirect call, and null is never put into the sets, so
        // such calls are passed over.
        return Call && Set.count(Call->getCalledFunction());
    };
    for (Function &F : M) {
        if (F.isDeclaration())
            continue;
        (void)getAnalysis<TargetTransformInfoWrapperPass>().getTTI(F);
        // All discards of the function are walked before any texture is sorted, because a discard
        // usually comes after the textures it depends on. In a single loop the partner check would
        // compare entries not yet filled in.
        if (!Discards.empty())
            for (BasicBlock &BB : F)
                for (Instruction &I : BB)
                    if (calls(I, Discards))
                        discardWalk(cast<CallInst>(&I));
        if (!Textures.empty())
            for (BasicBlock &BB : F)
                for (Instruction &I : BB)
                    if (calls(I, Textures))
                        analyseTexture(cast<CallInst>(&I));
    }
    Grouped.clear();
    return true;
}

/* ---- the rewrites ------------------------------------------------------------ */

ZunoTexCombine::ZunoTexCombine()
    : ZunoTexCombine(KestrinTargetMachine::selectsDualTextures(), KestrinTargetMachine::selectsVaryingTextures())
{
}

void ZunoTexCombine::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<ZunoTexCombineAnalysis>();
    // The rewrites exchange calls inside a block and never touch a branch.
    AU.setPreservesCFG();
}

namespace {

/* Both units integer constants of at most 3. */
bool zunop_dual_units(const CallInst *Call)
{
    uint64_t Sampler, Texture;
    // The argument count is tested first because operands 3 and 4 are read next. A unit wider than
    // 64 bits saturates and so fails the limit of 3.
    return Call->arg_size() >= 5 && zunop_constant_unit(Call->getArgOperand(3), Sampler) &&
           zunop_constant_unit(Call->getArgOperand(4), Texture) && Sampler <= 3 && Texture <= 3;
}

/* Four halves or four floats: the texture word's write masks name all
 * four components, and its register field puts the second texel two or
 * four words after the first. */
bool zunop_dual_result(const Type *T)
{
    const auto *V = dyn_cast<FixedVectorType>(T);
    return V && V->getNumElements() == 4 && (V->getElementType()->isHalfTy() || V->getElementType()->isFloatTy());
}

// Replaces A and B by one dual call whose result element 0 serves B and element 1 serves A; the
// overload types, given as B then A, must keep that same order. Every early return comes before
// any instruction is built, so a refused pair stays as it was.
void zunop_combine_pair(Module &M, CallInst *A, CallInst *B)
{
    if (!zunop_dual_result(A->getType()) || !zunop_dual_result(B->getType()))
        return;
    const uint32_t DA = kestrinTextureDescriptor(A), DB = kestrinTextureDescriptor(B);
    // Keeps A's low 12 bits, and bit 28 only if both calls have it: 0x10687003 with 0x00687003
    // gives 0x003, and two calls of 0x10687003 give 0x10000003.
    const uint64_t Descriptor = (DA & 0xFFF) | (DA & DB & (1u << 28));
    const unsigned ID = kestrinGetCalledIntrinsic(A) == KestrinIntrinsic::kestrin_texture_conv
                            ? KestrinIntrinsic::kestrin_dual_tex_frag
                            : KestrinIntrinsic::kestrin_dual_tex_no_frag;
    Function *Decl = kestrinGetIntrinsicDeclaration(&M, ID, { B->getType(), A->getType() });
    if (!Decl)
        return; /* result types the dual operation cannot return */
    // Building at the earlier call makes the dual results dominate the users of both calls.
    Instruction *First = A->comesBefore(B) ? A : B;
    IRBuilder<> Builder(First);
    CallInst *Dual = Builder.CreateCall(Decl, { A->getArgOperand(0), A->getArgOperand(1),
                                                Builder.getInt32(kestrinCombinedTextureDescriptor(B, A)),
                                                Builder.getInt64(Descriptor) });
    Value *ForB = Builder.CreateExtractValue(Dual, 0);
    Value *ForA = Builder.CreateExtractValue(Dual, 1);
    B->replaceAllUsesWith(ForB);
    A->replaceAllUsesWith(ForA);
    A->eraseFromParent();
    B->eraseFromParent();
}

// Unsuitable calls are dropped before pairing so that they do not use up a partner. For {a, b, c,
// d} with b on unit 5, Kept is {a, c, d}: a pairs with c and d stays single. If a pair is refused,
// its members are not tried with others.
void zunop_combine_group(Module &M, const ZunoTexCombineAnalysis::Group &G)
{
    SmallVector<CallInst *, 4> Kept;
    for (CallInst *Call : G)
        if (zunop_dual_units(Call))
            Kept.push_back(Call);
    for (size_t I = 0; I + 1 < Kept.size(); I += 2)
        zunop_combine_pair(M, Kept[I], Kept[I + 1]);
}

void zunop_combine_varying(Module &M, const ZunoTexCombineAnalysis::VaryingPair &P, bool Bit29)
{
    CallInst *L = P.Load, *T = P.Texture;
    /* The varying-texture rows return four halves or four floats (where
     * the unit cannot keep such a read, the varying update modes split it
     * again into a load and a 2D sample). */
    if (!zunop_dual_result(T->getType()) || !kestrinVarTexDescriptorLevel(kestrinTextureDescriptor(T)))
        return;
    uint64_t Slot, Sampler, Texture;
    // The slot is the last operand in both load layouts. Pairs whose slot is an attribute index
    // are recorded by the analysis but stop here, as the new call needs a slot number known now
    // and below 8.
    if (!zunop_constant_unit(L->getArgOperand(L->arg_size() - 1), Slot) || Slot >= 8)
        return;
    // The new call is given a single unit number, so sampler and texture units must be equal.
    if (!zunop_constant_unit(T->getArgOperand(3), Sampler) || !zunop_constant_unit(T->getArgOperand(4), Texture) ||
        Sampler >= 4 || Sampler != Texture)
        return;
    IRBuilder<> Builder(T);
    ConstantInt *Descriptor = Builder.getInt64(kestrinTextureDescriptor(T));
    CallInst *New = kestrinCreateVarTexCall(Builder, M, T->getType(), uint32_t(Sampler), uint32_t(Slot), Descriptor,
                                            Bit29, "");
    if (!New)
        return;
    // Only the texture call is erased; the load and its two extracts stay behind without a live
    // use.
    T->replaceAllUsesWith(New);
    T->eraseFromParent();
}

} // namespace

bool ZunoTexCombine::runOnModule(Module &M)
{
    ZunoTexCombineAnalysis &Analysis = getAnalysis<ZunoTexCombineAnalysis>();
    if (!DualForms && !VaryingForms)
        return false;
    const bool Bit29 = Analysis.getVaryingMode() == 2;
    // The two loops do not interfere: no call is in both lists, so erasing calls here leaves the
    // varying pairs valid.
    if (DualForms)
        for (const ZunoTexCombineAnalysis::Group &G : Analysis.getCoordinateGroups())
            zunop_combine_group(M, G);
    if (VaryingForms)
        for (const ZunoTexCombineAnalysis::VaryingPair &P : Analysis.getVaryingPairs())
            zunop_combine_varying(M, P, Bit29);
    return true;
}
