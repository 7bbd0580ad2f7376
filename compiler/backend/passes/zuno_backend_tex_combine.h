/* The texture-combine analysis: which texture calls of a module can share
 * one dual-texture operation, which are fed unchanged by a varying load
 * (one varying-texture operation), which are simple or cube-map samples,
 * and which discard depends on each. ZunoTexCombine performs the rewrites;
 * index allocation reads the lists.
 *
 * C++ with LLVM types. The result belongs to one module run and is dropped
 * by releaseMemory. */
#ifndef ZUNO_BACKEND_TEX_COMBINE_H
#define ZUNO_BACKEND_TEX_COMBINE_H

#include <stdint.h>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/Pass.h>

namespace llvm {

class CallInst;
class TargetMachine;
class Value;

class ZunoTexCombineAnalysis final : public ModulePass {
public:
    static char ID;

    /* A texture call whose two coordinates are elements 0 and 1 of one
     * varying load. `Attribute` is the attribute-index call's operand (the
     * attribute's symbol) when the load's slot is not a constant, else
     * null. */
    struct VaryingPair {
        Value *Attribute;
        CallInst *Load;
        CallInst *Texture;
    };
    using Group = SmallVector<CallInst *, 4>;

    ZunoTexCombineAnalysis();
    explicit ZunoTexCombineAnalysis(const TargetMachine &TM);

    StringRef getPassName() const override { return "ZunoTexCombineAnalysis Pass"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnModule(Module &M) override;
    void releaseMemory() override;

    /* The result of the last run. Groups list the partners in the use
     * order of their shared s coordinate, then the call that found them. */
    const DenseMap<CallInst *, CallInst *> &getDiscardOfTexture() const { return DiscardOfTexture; }
    const SmallVectorImpl<CallInst *> &getSimpleTextures() const { return SimpleTextures; }
    const SmallVectorImpl<CallInst *> &getCubeTextures() const { return CubeTextures; }
    const SmallVectorImpl<Group> &getCoordinateGroups() const { return CoordinateGroups; }
    const SmallVectorImpl<VaryingPair> &getVaryingPairs() const { return VaryingPairs; }
    /* 2 when the subtarget preloads sample locations for varying loads,
     * else 0 (also without a target machine). */
    uint32_t getVaryingMode() const { return VaryingMode; }

    /* Whether the call's operation word is a plain sample (kind 7, LOD
     * mode 6 or 7, result format 0 or 4, no texel offset, shadow or array)
     * of dimension `Dimension`. */
    static bool descriptorTest(const CallInst *Texture, uint32_t Dimension);

private:
    void discardWalk(CallInst *Discard);
    void analyseTexture(CallInst *Texture);
    bool findVaryingPair(CallInst *Texture);

    const TargetMachine *TM = nullptr;
    uint32_t VaryingMode = 0;
    DenseMap<CallInst *, CallInst *> DiscardOfTexture;
    SmallVector<CallInst *, 10> SimpleTextures;
    SmallVector<CallInst *, 10> CubeTextures;
    SmallVector<Group, 10> CoordinateGroups;
    SmallVector<VaryingPair, 10> VaryingPairs;
    SmallPtrSet<CallInst *, 16> Grouped; /* one run's: each call in at most one group */
};

/* Rewrites what the analysis found: pairs of a group into dual-texture
 * calls, varying pairs with a constant slot below 8 into varying-texture
 * calls. Each only where selection takes that operation
 * (`KestrinTargetMachine::selectsDualTextures`, `selectsVaryingTextures`);
 * elsewhere the pass leaves those texture calls as they are. A pair is
 * combined only when both reads return four halves or four floats, the
 * results whose registers the dual read's texture word places; a varying
 * pair only when its read returns four halves or floats and is a 2D
 * short-form sample (the varying-texture rows' results and reads). */
class ZunoTexCombine final : public ModulePass {
public:
    static char ID;
    ZunoTexCombine();
    ZunoTexCombine(bool DualForms, bool VaryingForms)
        : ModulePass(ID), DualForms(DualForms), VaryingForms(VaryingForms)
    {
    }
    StringRef getPassName() const override { return "ZunoTexCombine"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnModule(Module &M) override;

private:
    bool DualForms, VaryingForms;
};

} // namespace llvm

#endif
