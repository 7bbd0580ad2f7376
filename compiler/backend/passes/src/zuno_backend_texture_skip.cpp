/* ZunoTextureSkip: the skip flag (bit 28 of the operation word) on every
 * fragment texture operation whose result no convergent operation needs.
 * A texture needed by a convergent operation, directly, through memory, or
 * by deciding a branch around one, must run on every lane; any other may
 * be skipped on lanes that are not live.
 *
 * The backward slices are memoised per tracker; reachability between a
 * branch block and a seed block is asked once per pair of blocks. */
#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/Analysis/CFG.h>
#include <llvm/Analysis/MemoryDependenceAnalysis.h>
#include <llvm/Analysis/PostDominators.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

// LLVM identifies a pass by the address of ID, so the value 0 carries no meaning.
char ZunoTextureSkip::ID = 0;

void ZunoTextureSkip::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<AAResultsWrapperPass>();
    AU.addRequired<MemoryDependenceWrapperPass>();
    AU.addRequired<PostDominatorTreeWrapperPass>();
    // The pass rewrites a constant argument of existing calls and touches neither control flow nor
    // memory operations, so analyses computed earlier still hold.
    AU.setPreservesAll();
}

namespace {

constexpr uint32_t zunop_skip_bit = 1u << 28;

unsigned zunop_address_space(const Value *Pointer)
{
    // getScalarType turns a vector of pointers into its element type, so both shapes yield an
    // address space.
    return Pointer->getType()->getScalarType()->getPointerAddressSpace();
}

/* The backward slice of a set of seeds: what they depend on through
 * operands and memory. */
class zunop_tracker {
public:
    explicit zunop_tracker(MemoryDependenceResults &MD) : MD(MD) {}

    bool marked(const Instruction *I) const { return Marked.count(I); }

    // Calls accumulate: marking several roots gives the union of their slices, and an instruction
    // reached earlier is not walked again. That early stop also ends the walk on phi cycles.
    void mark(Instruction *Root)
    {
        Work.push_back(Root);
        while (!Work.empty()) {
            Instruction *I = Work.pop_back_val();
            if (!Marked.insert(I).second)
                continue;
            // Operands alone would end at a load's pointer. This step queues the writes that may
            // have produced the loaded value, so a texture result stored and read back is still
            // found.
            followMemory(I);
            for (Value *Op : I->operands())
                if (auto *OpI = dyn_cast<Instruction>(Op))
                    Work.push_back(OpI);
        }
    }

private:
    // Appends to Work and relies on the loop in mark to drain it. Instructions other than loads,
    // atomics and memory transfers add nothing here.
    void followMemory(Instruction *I)
    {
        unsigned AS;
        bool Copy = false;
        if (auto *L = dyn_cast<LoadInst>(I)) {
            AS = zunop_address_space(L->getPointerOperand());
        } else if (isa<AtomicRMWInst>(I) || isa<AtomicCmpXchgInst>(I)) {
            AS = zunop_address_space(I->getOperand(0));
        } else if (auto *T = dyn_cast<MemTransferInst>(I)) {
            AS = zunop_address_space(T->getRawSource());
            Copy = true;
        } else {
            return;
        }
        const MemDepResult Dep = MD.getDependency(I);
        if (Dep.isClobber() || Dep.isDef()) {
            Work.push_back(Dep.getInst());
            return;
        }
        if (!Dep.isNonLocal())
            return;
        // The per-block query works on a single pointer location, while a copy has a source and a
        // destination, so copies take the predecessor walk below.
        if (!Copy) {
            SmallVector<NonLocalDepResult, 8> Results;
            MD.getNonLocalPointerDependency(I, Results);
            for (const NonLocalDepResult &R : Results) {
                // Where the analysis names no instruction for a block, its writes to the same
                // address space are queued instead.
                const MemDepResult &D = R.getResult();
                if ((D.isClobber() || D.isDef()) && D.getInst())
                    Work.push_back(D.getInst());
                else
                    scanWrites(R.getBB(), AS);
            }
            return;
        }
        /* Every block from which the copy's block can be reached. */
        SmallPtrSet<BasicBlock *, 16> Seen;
        // The walk starts at the predecessors because a non-local answer means nothing earlier in
        // the copy's own block matters. If that block lies on a loop, it is reached again as a
        // predecessor and then scanned whole.
        SmallVector<BasicBlock *, 16> Stack(pred_begin(I->getParent()), pred_end(I->getParent()));
        while (!Stack.empty()) {
            BasicBlock *BB = Stack.pop_back_val();
            if (!Seen.insert(BB).second)
                continue;
            scanWrites(BB, AS);
            Stack.append(pred_begin(BB), pred_end(BB));
        }
    }

    // Matches by address space without asking whether the pointers alias. An extra match enlarges
    // the slice, which can cost a skip flag but cannot add one.
    void scanWrites(BasicBlock *BB, unsigned AS)
    {
        for (Instruction &I : *BB) {
            const Value *Pointer = nullptr;
            if (auto *S = dyn_cast<StoreInst>(&I))
                Pointer = S->getPointerOperand();
            else if (isa<AtomicRMWInst>(I) || isa<AtomicCmpXchgInst>(I))
                Pointer = I.getOperand(0);
            else if (auto *M = dyn_cast<MemIntrinsic>(&I))
                Pointer = M->getRawDest();
            if (Pointer && zunop_address_space(Pointer) == AS)
                Work.push_back(&I);
        }
    }

    MemoryDependenceResults &MD;
    DenseSet<const Instruction *> Marked;
    // Empty between calls of mark.
    SmallVector<Instruction *, 32> Work;
};

/* The gate: fragment shaders only, without their subroutines and vertex
 * pieces. */
bool zunop_skip_applies(const Function &F)
{
    return kestrinIsFragmentShaderFunction(F);
}

} // namespace

bool ZunoTextureSkip::runOnFunction(Function &F)
{
    if (F.isDeclaration() || !zunop_skip_applies(F))
        return false;
    MemoryDependenceResults &MD = getAnalysis<MemoryDependenceWrapperPass>().getMemDep();
    (void)getAnalysis<AAResultsWrapperPass>().getAAResults();
    PostDominatorTree &PDT = getAnalysis<PostDominatorTreeWrapperPass>().getPostDomTree();

    SmallVector<CallInst *, 8> Seeds, Candidates;
    for (BasicBlock &BB : F)
        for (Instruction &I : BB) {
            auto *Call = dyn_cast<CallInst>(&I);
            if (!Call)
                continue;
            const Function *Callee = Call->getCalledFunction();
            // A call without a known callee could do anything, so it counts as convergent.
            if (!Callee || Callee->hasFnAttribute(Attribute::Convergent))
                Seeds.push_back(Call);
            const unsigned ID = kestrinGetCalledIntrinsic(Call);
            // The flag is written back as a constant in argument 2, so calls with a variable word
            // there are passed over, as are words whose bits 12 to 14 hold 4.
            if ((ID == KestrinIntrinsic::kestrin_texture || ID == KestrinIntrinsic::kestrin_texture_conv) &&
                ((kestrinTextureDescriptor(Call) >> 12) & 7) != 4 && isa<ConstantInt>(Call->getArgOperand(2)))
                Candidates.push_back(Call);
        }
    if (Candidates.empty())
        return false;

    // The operands of the seeds are marked, not the seeds, so a texture is not held back merely
    // for being convergent itself.
    zunop_tracker SeedTracker(MD);
    for (CallInst *S : Seeds)
        for (Value *Op : S->operands())
            if (auto *OpI = dyn_cast<Instruction>(Op))
                SeedTracker.mark(OpI);

    std::vector<std::pair<BasicBlock *, std::unique_ptr<zunop_tracker>>> Branches;
    SmallVector<BasicBlock *, 8> SeedBlocks;
    // Without seeds both the seed slice and Branches stay empty, and every candidate gets the
    // flag.
    if (!Seeds.empty()) {
        for (BasicBlock &BB : F) {
            Instruction *Term = BB.getTerminator();
            if (!Term || isa<ReturnInst>(Term))
                continue;
            // One tracker per block, since the later test must know which block's branch depends
            // on the texture. An unconditional branch has no instruction operand and leaves an
            // empty slice.
            auto Tracker = std::make_unique<zunop_tracker>(MD);
            for (Value *Op : Term->operands())
                if (auto *OpI = dyn_cast<Instruction>(Op))
                    Tracker->mark(OpI);
            Branches.emplace_back(&BB, std::move(Tracker));
        }
        SmallPtrSet<BasicBlock *, 8> Seen;
        for (CallInst *S : Seeds)
            if (Seen.insert(S->getParent()).second)
                SeedBlocks.push_back(S->getParent());
    }

    /* Whether a branch in B decides whether a seed in SB runs: SB does not
     * post-dominate B, the two meet again, and SB can follow B. */
    DenseMap<std::pair<BasicBlock *, BasicBlock *>, bool> Decides;
    // Take an if without an else, where B branches to SB or to the join. SB does not post-dominate
    // B, the join post-dominates both and SB can follow B, so the answer is true. For a seed in
    // the join it is false, because the join runs either way.
    auto decides = [&](BasicBlock *B, BasicBlock *SB) {
        // The iterator stays valid through the queries below because none of them inserts into
        // Decides.
        auto [It, Fresh] = Decides.try_emplace({ B, SB }, false);
        if (Fresh)
            It->second = !PDT.dominates(SB, B) && PDT.findNearestCommonDominator(B, SB) &&
                         isPotentiallyReachable(B, SB, nullptr, nullptr, nullptr);
        return It->second;
    };

    bool Changed = false;
    for (CallInst *T : Candidates) {
        if (SeedTracker.marked(T))
            continue;
        bool Needed = false;
        for (auto &[B, Tracker] : Branches) {
            if (!Tracker->marked(T))
                continue;
            for (BasicBlock *SB : SeedBlocks)
                if (decides(B, SB)) {
                    Needed = true;
                    break;
                }
            if (Needed)
                break;
        }
        if (Needed)
            continue;
        Changed = true;
        const uint32_t Word = kestrinTextureDescriptor(T);
        // A word of 0x00001000 becomes 0x10001000; one that already has bit 28 keeps its operand.
        if (!(Word & zunop_skip_bit))
            T->setArgOperand(2, ConstantInt::get(Type::getInt32Ty(F.getContext()), Word | zunop_skip_bit));
    }
    return Changed;
}

FunctionPass *llvm::createZunoTextureSkipPass()
{
    return new ZunoTextureSkip();
}
