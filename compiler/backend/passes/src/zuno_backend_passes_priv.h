/* The classes of the back end's built passes (the registration table names
 * them) and of the stand-ins. */
#ifndef ZUNO_BACKEND_PASSES_PRIV_H
#define ZUNO_BACKEND_PASSES_PRIV_H

#include <bitset>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/DenseSet.h>
#include <llvm/ADT/MapVector.h>
#include <llvm/ADT/Optional.h>
#include <llvm/ADT/SetVector.h>
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/Pass.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/passes/zuno_backend_tex_combine.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/sched/zuno_backend_postra.h"

namespace llvm {

class CallInst;
class PHINode;
class ExtractElementInst;
class ConstantInt;
class CastInst;
class DataLayout;
class IRBuilderBase;
class LoadInst;
class MDNode;
class MemIntrinsic;
class StoreInst;
struct KestrinFeatureFlags;

} // namespace llvm

struct cmpbe_chunk_QCF2;
struct cmpbe_chunk_RLOC;
struct cmpbe_chunk_SYMB;

namespace llvm {

class ISelPlaceholder final : public MachineFunctionPass {
public:
    static char ID;
    ISelPlaceholder() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno ISel Placeholder"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &) override { return false; }
};

class AsmPrinterPlaceholderPass final : public MachineFunctionPass {
public:
    static char ID;
    AsmPrinterPlaceholderPass() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno AsmPrinter Placeholder"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &) override { return false; }
};

class ZunoPreISel final : public FunctionPass {
public:
    static char ID;
    ZunoPreISel() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Pre-ISelect"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesCFG(); }
    bool runOnFunction(Function &F) override;
};

/* Lays the blocks out so that every block follows the predecessors that
 * reach it from earlier in the layout, searching backwards from the exit
 * blocks; keeps the entry block first and repairs the branches so every
 * edge stays. */
class ZunoConvergence final : public MachineFunctionPass {
public:
    static char ID;
    ZunoConvergence() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Convergence"; }
    bool runOnMachineFunction(MachineFunction &MF) override;
};

/* LLVM's tail duplication; on GPU triples a block holding only an
 * unconditional branch is duplicated into its predecessors rather than
 * bypassed (zuno_backend_tail_duplicate.cpp). */
class KestrinTailDuplicate final : public MachineFunctionPass {
public:
    static char ID;
    KestrinTailDuplicate() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Tail Duplication"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;
};

/* Whether tail duplication copies simple blocks for a module of this
 * triple: the triple begins with "kestrin". */
bool kestrinTailDuplicatesSimpleBlocks(StringRef Triple);

class ZunoPreRegAlloc final : public MachineFunctionPass {
public:
    static char ID;
    ZunoPreRegAlloc() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Pre-RegAlloc"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;
};

/* Checks every GPU intrinsic call (and a few of LLVM's) against the type
 * rules of zuno_backend_ir_validate.def; never changes the IR. The first
 * call that breaks a rule ends the walk of its function and is reported as
 * an error diagnostic on the function's context. `Result`, when given, is
 * set at the start of each module and cleared by any failure. */
class IRValidate final : public FunctionPass {
public:
    static char ID;
    IRValidate();
    explicit IRValidate(const TargetMachine &TM) : IRValidate(&TM, nullptr) {}
    IRValidate(const TargetMachine *TM, bool *Result);
    StringRef getPassName() const override { return "IR Validation"; }
    void getAnalysisUsage(AnalysisUsage &) const override {}
    bool doInitialization(Module &M) override;
    bool runOnFunction(Function &F) override;

private:
    const TargetMachine *TM = nullptr;
    bool *Result = nullptr;
};

/* The pipelines' validation hook: checks nothing and keeps every analysis. */
class ZunoVerifyIR final : public FunctionPass {
public:
    static char ID;
    ZunoVerifyIR() : FunctionPass(ID) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnFunction(Function &) override { return false; }
};

class ZunoConstantPropagation final : public FunctionPass {
public:
    static char ID;
    ZunoConstantPropagation() : FunctionPass(ID) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnFunction(Function &F) override;
};

/* Raises the alignment of lane-private loads and stores (address spaces 0
 * and 103) to what scalar evolution proves of their address. */
class ZunoIncreaseAlignment final : public FunctionPass {
public:
    static char ID;
    ZunoIncreaseAlignment() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno increase alignment"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnFunction(Function &F) override;
};

/* Expands llvm.memcpy, llvm.memcpy.inline, llvm.memmove and llvm.memset
 * into byte loops (see zuno_backend_expand_lib_calls.cpp). */
class ZunoExpandLibCalls final : public FunctionPass {
public:
    static char ID;
    ZunoExpandLibCalls() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Expand Library Calls"; }
    bool runOnFunction(Function &F) override;

    /* The forward byte loop copying `Len` bytes from the i8 pointer `Src`
     * to the i8 pointer `Dst`, built before `InsertBefore`; gives the
     * block that starts at `InsertBefore`. */
    BasicBlock *expandMemCpyLoop(Function &F, Instruction *InsertBefore, Value *Dst, Value *Src, Value *Len,
                                 bool Volatile);
    /* Replaces the call by a store loop and queues the block after it. */
    void expandMemSetLoop(Function &F, MemIntrinsic *Call);

private:
    SmallVector<BasicBlock *, 16> worklist;
};

/* Makes every atomic read-modify-write and compare-exchange address its
 * memory in address space 1 (see zuno_backend_addrspace_normalize.cpp). */
class ZunoAddrSpaceNormalize final : public ZunoBasicBlockPass {
public:
    static char ID;
    ZunoAddrSpaceNormalize() : ZunoBasicBlockPass(ID) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesCFG(); }
    bool runOnBasicBlock(BasicBlock &BB) override;
};

/* The hook for allocas outside the entry block: the hardware's private
 * memory takes them as they are, so there is nothing to check. */
class ZunoAllocaChecker final : public FunctionPass {
public:
    static char ID;
    ZunoAllocaChecker() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Alloca Checker"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnFunction(Function &) override { return false; }
};

/* Moves the pilot functions behind all others (see
 * zuno_backend_function_order.cpp). */
class ZunoFunctionOrder final : public ModulePass {
public:
    static char ID;
    ZunoFunctionOrder() : ModulePass(ID) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnModule(Module &M) override;
};

/* Deletes unused globals and lays out workgroup-local memory (see
 * zuno_backend_global_var_alloc.cpp). */
class ZunoGlobalVarAlloc final : public ModulePass {
public:
    static char ID;
    ZunoGlobalVarAlloc() : ModulePass(ID) {}
    StringRef getPassName() const override { return "Zuno Global Variable Allocation"; }
    bool runOnModule(Module &M) override;

private:
    bool removeUnusedGlobals(Module &M);
    bool layOutLocalMemory(Module &M);

    const DataLayout *DL = nullptr;
    uint32_t StartOffset = 0;
};

/* Alias tags and the side-effect scope of the GPU's memory accesses (see
 * zuno_backend_memdeps.cpp). */
/* Hardware indices for attributes, images, image-samplers and samplers
 * (see zuno_backend_index_allocation.cpp). */
class ZunoIndexAllocation final : public ModulePass {
public:
    static char ID;
    ZunoIndexAllocation();
    explicit ZunoIndexAllocation(const TargetMachine &TM);
    ~ZunoIndexAllocation() override;
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    void releaseMemory() override;
    bool runOnModule(Module &M) override;

    struct Record;
    struct Group;

private:
    using CombineSet = SmallPtrSet<Record *, 4>;
    using VertexLists = DenseMap<const Function *, SmallVector<MDNode *, 8>>;

    uint32_t spaceOf(const MDNode *Symbol) const;
    Group &groupFor(unsigned IntrinsicID, const MDNode *Symbol);
    Group *findGroup(unsigned IntrinsicID, uint32_t Space) const;
    void replaceCalls(LLVMContext &Ctx, const Record &R, uint32_t Index, SmallSetVector<CallInst *, 4> &Erase);
    bool isIndexCall(const Value *V) const;
    bool placeAt(LLVMContext &Ctx, Record &R, Group &G, SmallSetVector<CallInst *, 4> &Erase, uint64_t Index);
    void foldConstants(Module &M);
    Record *samplerRecord(const CallInst *Texture, const Group &G) const;
    void weighTextureUses(const ZunoTexCombineAnalysis &Analysis, Group &G);
    void pairCombineSets();
    bool allocateGroup(LLVMContext &Ctx, Group &G);
    bool reserveExplicitIndices(Module &M);
    bool fastPlacement(LLVMContext &Ctx, const ZunoTexCombineAnalysis &Analysis, bool ImageSamplers);
    void writeBack();
    void writeAttributeMasks(Module &M, const VertexLists &Lists);

    const KestrinFeatureFlags *Subtarget = nullptr; /* null without a target machine */

    /* One run's state. */
    bool ShaderResourceTables = false, ComputeOrVertex = false;
    uint32_t NextOrder = 0;
    SmallSetVector<Instruction *, 8> FoldWorklist;
    std::map<std::pair<unsigned, uint32_t>, std::unique_ptr<Group>> Groups; /* by intrinsic, then space */
    SmallPtrSet<const Function *, 4> IndexDecls; /* the four declarations the module has */
    SmallVector<CombineSet, 1> CombineSets;
};

/* Uniform buffer locations, FAU placement of uniform loads and the plain
 * uniform loads (see zuno_backend_uniform_allocation.cpp). */
class ZunoUniformAllocation final : public ModulePass {
public:
    static char ID;
    ZunoUniformAllocation();
    explicit ZunoUniformAllocation(const TargetMachine &TM);
    ~ZunoUniformAllocation() override;
    bool runOnModule(Module &M) override;

    struct Candidate;

private:
    struct Piece {
        bool InFAU;
        uint32_t Offset, Size;
    };
    enum : uint32_t { BufferSize = 65536 };

    void reset();
    void fail(Module &M, const Twine &Message);
    bool appendRanges(Module &M, cmpbe_chunk_SYMB *Symbol, ArrayRef<cmpbe_chunk_RLOC> Entries);
    Function *loadDeclaration(Module &M, Type *Ty);
    void assignLocations(Module &M, ArrayRef<CallInst *> OffsetCalls, ArrayRef<CallInst *> BufferCalls,
                         const cmpbe_chunk_SYMB *Viewport);
    void buildCandidates(ArrayRef<CallInst *> Loads, unsigned Mode);
    void rewritePreassigned(Module &M);
    bool piecesFit(Module &M, Candidate &C, ArrayRef<Piece> Pieces);
    void emitPieces(Module &M, Candidate &C, ArrayRef<Piece> Pieces, uint64_t AccessKind);
    void placeGroups(Module &M, uint64_t Base);

    const KestrinFeatureFlags *Subtarget = nullptr; /* null without a target machine */

    /* One run's state. */
    bool Failed = false;
    uint32_t NextId = 0;
    std::vector<MDNode *> UniformSymbols;
    std::vector<std::unique_ptr<Candidate>> Candidates;
    std::vector<std::vector<Candidate *>> Queues; /* per buffer, in queue order once built */
    SmallPtrSet<const MDNode *, 8> Preassigned;
    DenseMap<Type *, Function *> LoadDecls;
    SmallPtrSet<const Function *, 4> OffsetDecls; /* the offset intrinsic's overloads */
};

/* Invocation-invariant computations into a pilot shader (see
 * zuno_backend_pilot_shader.cpp). */
class ZunoPilotShader final : public ModulePass {
public:
    static char ID;
    ZunoPilotShader();
    explicit ZunoPilotShader(const TargetMachine &TM);
    ~ZunoPilotShader() override;
    bool runOnModule(Module &M) override;

    /* A root value and the counts of its operand tree. */
    struct PilotRoot {
        Instruction *Value = nullptr;
        uint32_t Textures = 0, Loads = 0, Cost = 0, Count = 0;
        uint32_t Slot = 0;
        bool Placed = false;
    };
    /* A cast chain ending in a call of a resource-index or location
     * intrinsic. */
    static bool isResourceIndexCall(const Value *V);
    /* The same value, or instructions (no PHI) of one type, opcode and
     * operand count whose operands are pairwise the same computation. */
    static bool isSameComputation(const Value *A, const Value *B);
    /* Null for a pass made without a target machine. */
    const KestrinFeatureFlags *getSubtarget() const { return Subtarget; }

private:
    bool isCandidate(const Instruction &I, const DenseSet<const Value *> &Candidates) const;
    void costOf(const Instruction &I, PilotRoot &R) const;
    void accumulatePilotCost(SmallPtrSetImpl<const Instruction *> &Visited, Instruction *Root, PilotRoot &R) const;
    void scanFunction(Function &F, std::vector<PilotRoot> &Roots);
    void fail(Module &M, const Twine &Message);
    cmpbe_chunk_MOMD *moduleMomd(Module &M);
    bool initPilotBuilder(Module &M, uint32_t StageCode, uint32_t Reserved);
    Instruction *cloneIntoPilot(Instruction *I);
    Value *mapIntoPilot(Instruction *Root);
    bool allocatePilotSlot(Module &M, PilotRoot &R, uint32_t &End);

    const KestrinFeatureFlags *Subtarget = nullptr; /* null without a target machine */

    /* One run's state. */
    bool Aggregated = false, ResourceTables = false, ViewportSeen = false, YUVSeen = false;
    Function *Pilot = nullptr;
    std::unique_ptr<IRBuilder<>> Builder;
    DenseMap<Value *, Value *> PilotMap; /* pilotee value -> its pilot copy */
    Value *DataArea = nullptr, *Table = nullptr;
    std::bitset<256> Bitmap; /* one bit per halfword of the data area */
    uint32_t StartHalfword = 0;
};

class ZunoMemDeps final : public ModulePass {
public:
    static char ID;
    ZunoMemDeps() : ModulePass(ID) {}
    explicit ZunoMemDeps(const TargetMachine &TM);
    StringRef getPassName() const override { return "Zuno MemDeps Pass"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesCFG(); }
    bool runOnModule(Module &M) override;

private:
    struct AttributeBank {
        MDNode *Slots[32];
        uint32_t Used;
    };
    enum : uint32_t { BlendDepthStencil = 8, BankSlots = 32 };

    MDNode *tileTag(LLVMContext &Ctx, uint32_t Index);
    MDNode *blendTag(LLVMContext &Ctx, uint64_t Index);
    MDNode *attributeTag(LLVMContext &Ctx, Value *Index, unsigned Role);
    unsigned attributeRole(const Function &F) const;
    unsigned intrinsicOf(const CallInst *Call);

    const KestrinFeatureFlags *Subtarget = nullptr; /* null without a target machine */

    /* One run's state. */
    const cmpbe_chunk_QCF2 *Record = nullptr;
    bool ShaderResourceTables = false, ComputeOrVertex = false, Graphics = false, SpirV = false;
    MDNode *TileRoot = nullptr, *BlendRoot = nullptr;
    DenseMap<uint32_t, MDNode *> TileTags;
    MDNode *BlendTags[BlendDepthStencil + 1];
    DenseMap<uint32_t, AttributeBank> Banks; /* by index space: a sparse space stays small */
    DenseMap<const MDNode *, uint32_t> BaseSlots;
    SmallVector<Instruction *, 16> Tiles, Attributes, Blends, SideEffects;
    DenseMap<const Function *, unsigned> CalleeIDs;
};

/* Splits the loads and stores of three-element vectors and moves the GPU
 * calls that take or give them to four-element or dedicated forms (see
 * zuno_backend_legalize_v3.cpp). */
class ZunoLegalizeV3 final : public ModulePass {
public:
    static char ID;
    ZunoLegalizeV3() : ModulePass(ID) {}
    StringRef getPassName() const override { return "Legalize V3 types before LLVM's lowering"; }
    bool runOnModule(Module &M) override;

    /* The four-element type standing for a three-element vector of 8-, 16-
     * or 32-bit elements; null for any other type. */
    Type *widenedType(Type *T) const;
    void classify(Instruction &I);
    void splitLoad(LoadInst *L);
    void splitStore(StoreInst *S);

private:
    using CallPair = std::pair<CallInst *, Function *>;
    Function *remappedCallee(CallInst *Call, ArrayRef<Type *> Types, bool &IsStore);
    Function *combineFor(unsigned AddressSpace);
    void rewriteCall(CallInst *Call, Function *Callee, bool IsStore);
    Value *nextElementAddress(IRBuilderBase &B, Value *Pair, unsigned AddressSpace, Type *Element, uint64_t PairBytes);

    const DataLayout *DL = nullptr;
    Module *M = nullptr;
    Type *I32 = nullptr, *V4I32 = nullptr, *V4F32 = nullptr, *V4I16 = nullptr, *V4F16 = nullptr, *V4I8 = nullptr;
    Constant *ShrinkMask = nullptr, *WidenMask = nullptr;
    SmallVector<CallPair, 10> StoreCallPairs, CallPairs;
    SmallVector<Instruction *, 10> V3Loads, V3Stores;
};

/* Moves the viewport transform's store to the end of its block. */
class ZunoSinkEpilogue final : public ModulePass {
public:
    static char ID;
    ZunoSinkEpilogue() : ModulePass(ID) {}
    StringRef getPassName() const override { return "Zuno Sink Epilogue"; }
    bool runOnModule(Module &M) override;
};

/* Erases stores that write back, unchanged, what a load in an earlier
 * block read from the same address (see
 * zuno_backend_store_load_forwarding.cpp). */
class ZunoStoreLoadForwarding final : public FunctionPass {
public:
    static char ID;
    ZunoStoreLoadForwarding() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Store Load Forwarding"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnFunction(Function &F) override;
};

/* Memory accesses of six- and twelve-element narrow vectors as accesses of
 * three wider elements (see zuno_backend_vector_transform.cpp). */
class ZunoVectorTransform final : public ZunoBasicBlockPass {
public:
    static char ID;
    ZunoVectorTransform() : ZunoBasicBlockPass(ID) {}
    bool runOnBasicBlock(BasicBlock &BB) override;
};

/* Extracts of narrow elements replaced by the scalar the vector
 * computation gives for that lane (see zuno_backend_vector_transform.cpp). */
class ZunoVectElemConstProp final : public ZunoBasicBlockPass {
public:
    static char ID;
    ZunoVectElemConstProp() : ZunoBasicBlockPass(ID) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesCFG(); }
    bool runOnBasicBlock(BasicBlock &BB) override;

    /* One lane of a vector value. */
    using Key = std::pair<Value *, unsigned>;

private:
    enum class State : uint8_t { Visiting, None, Found };
    struct Node {
        State S;
    };
    void children(const Key &K, SmallVectorImpl<Key> &Out, bool &Possible);
    bool resolve(const Key &Root);
    Value *materialize(const Key &Root);
    Value *build(const Key &K);
    Value *lane(const Key &K);

    Module *M = nullptr;
    SmallPtrSet<Value *, 8> Replaced;
    DenseMap<Key, Node> Nodes;   /* this block's searches */
    DenseMap<Key, Value *> Built; /* the scalars made for them */
};

/* Rewrites the older varying loads, whose sampling is a chain of marker
 * calls, into the newer ones with a descriptor operand (see
 * zuno_backend_ldvar_translator.cpp). */
class ZunoLDVarTranslator final : public FunctionPass {
public:
    static char ID;
    ZunoLDVarTranslator() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Translate old ldvar to new api"; }
    bool runOnFunction(Function &F) override;

    /* Each gives the newer load built before L, or null when L is not of
     * the marker shape or the newer load cannot take L's type. */
    CallInst *translateFlatLoad(CallInst *L, bool Auto, bool Unsigned);
    CallInst *translateInterpolatedLoad(CallInst *L, bool Auto);
    CallInst *translateSystemLoad(CallInst *L, uint16_t Which);

private:
    SmallVector<Instruction *, 30> deadCalls;
};

/* Fuses relaxed-rounding adds and subtracts with the single-use multiply
 * that feeds them, and rewrites multiplies by 2.0, -1.0 and powers of two
 * (see zuno_backend_fuse_fma.cpp). Relaxed rounding is the `afn` flag. */
class ZunoFuseFMA final : public ZunoBasicBlockPass {
public:
    static char ID;
    ZunoFuseFMA() : ZunoBasicBlockPass(ID) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnBasicBlock(BasicBlock &BB) override;
};

/* The local rewrites of a block before instruction selection (see
 * zuno_backend_optimize_node.cpp). */
class ZunoOptimizeNode final : public ZunoBasicBlockPass {
public:
    static char ID;
    ZunoOptimizeNode() : ZunoBasicBlockPass(ID) {}
    explicit ZunoOptimizeNode(const TargetMachine &TM);
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesCFG(); }
    bool runOnBasicBlock(BasicBlock &BB) override;

    /* The rules, each giving the replacement of its instruction or the
     * instruction itself. */
    Value *foldTruncOfExtend(Instruction *I);
    Value *foldExtension(Instruction *I);
    Value *foldSelect(Instruction *I);

private:
    using Group = SmallVector<CallInst *, 2>;
    using GroupTable = MapVector<std::pair<Value *, Value *>, Group>;

    Value *visit(Instruction *I);
    Value *foldAndOfCompares(Instruction *I);
    Value *narrowLoad(CallInst *Call, unsigned ID);
    Value *foldIntToFloat(CallInst *Call);
    Value *widenTileLoad(CallInst *Load, Instruction *LaneSelect);
    void addToGroup(GroupTable &Table, CallInst *Call);
    bool rewriteGroups();
    void replace(Instruction *I, Value *V);

    Module *M = nullptr;
    const KestrinFeatureFlags *Subtarget = nullptr; /* null without a target machine */
    bool IsGraphicsModule = false;

    /* One run's state. */
    BasicBlock *Block = nullptr;
    std::deque<Instruction *> Worklist;
    GroupTable Signed, Unsigned;
    DenseSet<CallInst *> Grouped;
    DenseMap<Value *, unsigned> FirstSeen; /* orders each group's key pair */
    DenseMap<const Instruction *, unsigned> Position; /* block order at the start */
    DenseMap<const Function *, unsigned> CalleeIDs; /* intrinsic ids of the callees seen */
    bool Changed = false;
};

/* Records per function which hardware features its code uses, as bits of
 * its feature word, then folds the subroutines' features into the
 * functions that call subroutines (see zuno_backend_feature_presence.cpp).
 * The visitor list is built by the constructors; without a target
 * machine it takes the choices of a GPU without mallocedidvs. */
class ZunoFeaturePresence final : public ModulePass {
public:
    static char ID;
    ZunoFeaturePresence();
    explicit ZunoFeaturePresence(const TargetMachine &TM);
    StringRef getPassName() const override { return "Zuno Feature Presence"; }
    bool runOnModule(Module &M) override;

    enum class VisitorKind : uint8_t {
        Intrinsic,      /* callers of any of the ids get the bit */
        Component,      /* callers get the bit of the component they ask for */
        SideEffect,     /* stores and atomics outside lane-private memory */
        SubroutineCall, /* calls of subroutines, indirect calls in compute shaders */
        Printf,
        WorkgroupMerge,
        TileIndependentEmit,
    };
    struct Visitor {
        VisitorKind Kind;
        uint32_t Bit;                  /* the first bit of a component visitor */
        SmallVector<unsigned, 8> IDs;  /* the intrinsics it looks for */
    };
    const SmallVectorImpl<Visitor> &getVisitors() const { return Visitors; }

private:
    void build(bool Mallocedidvs);
    void visit(Module &M, const Visitor &V);
    void visitComponents(const Visitor &V);
    void visitSideEffects(Module &M);
    void visitSubroutineCalls(Module &M);
    void visitWorkgroupMerge(Module &M);
    void visitTileIndependentEmit(Module &M);
    void fold(Module &M);
    void mark(Function *F, uint32_t Mask);
    void markCallers(Function *Callee, uint32_t Bit);
    ArrayRef<Function *> declarations(unsigned ID) const;

    SmallVector<Visitor, 25> Visitors;

    /* One run's state: the intrinsic declarations by id, and the bits to
     * add to each function in the order the functions were first marked. */
    DenseMap<unsigned, SmallVector<Function *, 2>> Declarations;
    MapVector<Function *, uint32_t> Marks;
};

/* Rewrites the module around the hardware issues of the compile's
 * processor (see zuno_backend_hw_issues.cpp and, for the texture
 * conversion, zuno_backend_texture_conversion.cpp). Without a target
 * machine no issue is known and nothing changes. */
class ZunoHWIssues final : public ModulePass {
public:
    static char ID;
    ZunoHWIssues() : ModulePass(ID) {}
    explicit ZunoHWIssues(const TargetMachine &TM);
    StringRef getPassName() const override { return "Zuno workaround pass"; }
    bool runOnModule(Module &M) override;

    /* Each call of the function `Name` runs once per lane; true when it
     * has calls. */
    bool serializeCallsTo(Module &M, StringRef Name);
    /* `V`'s 32-bit pattern plus the sign-extended byte `K` of `Offsets`
     * (four bytes, or a constant word whose low byte is byte 0), as a
     * float with `AsFloat`. */
    Value *addTexelOffset(IRBuilderBase &B, Value *V, unsigned K, Value *Offsets, bool AsFloat);
    /* Replaces an attribute-texture call by its converting form under the
     * bit tests; false when the call stays. */
    bool convertTextureCall(CallInst *Call);
    /* Calls of `F` with `Args` on both sides of a test of `Mask` = 0, split
     * before `P`; gives the merge of the two. */
    Value *emitSplitCall(Instruction *P, Function *F, ArrayRef<Value *> Args, Value *Mask);
    /* The same with each side split again on `Mask2`: four calls. */
    Value *emitSplitCall2(Instruction *P, Function *F, ArrayRef<Value *> Args, Value *Mask1, Value *Mask2);

private:
    uint32_t laneCount() const;
    bool rewriteTexelOffsets(Module &M);
    bool serializeDiscardingFunctions(Module &M);
    bool widenLoads(Module &M);
    bool convertTextureCalls(Module &M);

    const KestrinFeatureFlags *Flags = nullptr; /* null without a target machine */
};

/* Runs every attribute or varying access whose selecting operand is
 * divergent once per lane (see zuno_backend_quad_variant.cpp). Without a
 * target machine the warp width is unknown and nothing changes. */
class ZunoHWIssuesQuadVariant final : public FunctionPass {
public:
    static char ID;
    ZunoHWIssuesQuadVariant() : FunctionPass(ID) {}
    explicit ZunoHWIssuesQuadVariant(const TargetMachine &TM);
    StringRef getPassName() const override { return "ZunoHWIssuesQuadVariantPass"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnFunction(Function &F) override;

private:
    const KestrinFeatureFlags *Flags = nullptr; /* null without a target machine */
};

/* Finds where the alpha of each render target's colour comes from and
 * records it in the fragment record's alpha block (see
 * zuno_backend_alpha_info.cpp). */
class ZunoAlphaInfo final : public ModulePass {
public:
    static char ID;
    static constexpr uint32_t TargetCount = 8;

    /* What one render target's alpha is. */
    struct AlphaChannelRecord {
        cmpbe_chunk_ACHN_kind Kind = cmpbe_chunk_ACHN_kind(0); /* 0: not recognised */
        cmpbe_chunk_STRI UniformName = {};                     /* points into the symbol record */
        cmpbe_chunk_STRI SamplerName = {};
        Value *Colour = nullptr; /* the colour the target's blend writes */
        uint32_t UniformComponent = 0;
        uint32_t SamplerComponent = 0;
    };

    ZunoAlphaInfo();
    StringRef getPassName() const override { return "Zuno Alpha Channel Information Pass"; }
    bool runOnModule(Module &M) override;

    /* Refills the table from the first function that is analysed; empty
     * when there is none. */
    void analyseOutputs(Module &M);
    /* The value that makes component `Component` of `V` and the component
     * within it, through conversions, element moves and shuffles; none
     * when a shuffle leaves it undefined. */
    static Optional<std::pair<Value *, unsigned>> traceComponent(Value *V, unsigned Component);
    /* The kind of a traced source; a sampler or uniform fills its name and
     * component in `R`. */
    static cmpbe_chunk_ACHN_kind classifySource(Value *Source, unsigned Component, AlphaChannelRecord &R);

    const SmallVectorImpl<AlphaChannelRecord> &getRecords() const { return Records; }

private:
    SmallVector<AlphaChannelRecord, TargetCount> Records;
};

/* Records, for a vertex shader compiled as a pass-through variant, the
 * outputs that copy an input attribute unchanged (see
 * zuno_backend_passthrough_attr.cpp). Changes no instruction. */
class ZunoPassthroughAttr final : public ModulePass {
public:
    static char ID;
    ZunoPassthroughAttr() : ModulePass(ID) {}
    StringRef getPassName() const override { return "Vertex Shader Pass Through Attribute Optimization"; }
    bool runOnModule(Module &M) override;

    /* The pass-through records of the output stores of `F`'s returning
     * blocks, in the order found; the names point into the symbol
     * records. */
    void collectPassThrough(Function &F, SmallVectorImpl<cmpbe_chunk_EPTA> &Records);
};

/* Moves half-precision varying loads and arithmetic clusters to float
 * where that removes conversions (see zuno_backend_promote_precision.cpp). */
class ZunoPromotePrecision final : public FunctionPass {
public:
    static char ID;
    ZunoPromotePrecision() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Promote Precision"; }
    bool runOnFunction(Function &F) override;

private:
    bool promoteVaryingLoad(CallInst *L);
    void collect(Instruction *Seed);
    bool clusterPays() const;
    bool promote(); /* true when it re-created an instruction */
    void recreate(Instruction *M);
    Value *promotedOperand(IRBuilderBase &B, Value *V, Instruction *M);

    /* One run's state. */
    SmallVector<Instruction *, 8> Seeds;
    SmallSetVector<Instruction *, 8> Cluster;
    SmallSetVector<Instruction *, 8> Promotion; /* members, then the outside inputs */
    DenseMap<Value *, Value *> Map{ 128 };      /* member or input to its float value */
};

/* Sets the skip flag of fragment texture operations that no convergent
 * operation needs (see zuno_backend_texture_skip.cpp). */
class ZunoTextureSkip final : public FunctionPass {
public:
    static char ID;
    ZunoTextureSkip() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Texture Skip"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnFunction(Function &F) override;
};

/* Cuts vector instructions to 32-bit lanes and 128-bit accesses (see
 * zuno_backend_scalarizer.cpp). */
class ZunoScalarizer final : public FunctionPass {
public:
    static char ID;
    ZunoScalarizer() : FunctionPass(ID) {}
    StringRef getPassName() const override { return "Zuno Scalarizer"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesCFG(); }
    bool doInitialization(Module &M) override;
    bool runOnFunction(Function &F) override;

    /* How a type is cut: `Count` parts of `PartTy`, then, with `Remainder`,
     * one last piece of `RemainderTy`. */
    struct TypeSplit {
        unsigned Count = 1;
        Type *PartTy = nullptr;
        unsigned Remainder = 0;
        Type *RemainderTy = nullptr;
    };
    TypeSplit computeSplit(Type *T, unsigned W) const;

private:
    using Parts = SmallVector<Value *, 4>;
    struct Plan {
        Instruction *I = nullptr;
        TypeSplit Split;
        SmallVector<Parts, 8> Operands;
        bool SplitNeeded = false;
        bool WholeVectorOnly = false;
    };

    Type *pieceType(const TypeSplit &S, unsigned K) const;
    ConstantInt *getIndexConstant(unsigned N);
    void planInstruction(Plan &P, Instruction *I, unsigned W);
    Instruction *extractionPoint(Value *V, Instruction *I);
    Value *extractElement(IRBuilderBase &B, Value *V, unsigned Index);
    Value *buildValue(IRBuilderBase &B, Type *T, ArrayRef<Value *> Pieces);
    Value *extractPart(IRBuilderBase &B, Value *V, unsigned K, const TypeSplit &S);
    void scatterOperand(Plan &P, unsigned Index, Value *V, unsigned W);
    void scatterOperands(Plan &P, ArrayRef<unsigned> Widths, bool Call);
    void gatherOperands(Instruction *I);
    bool onePieceInPlace(Plan &P, unsigned Operands);
    bool partsCover(const Plan &P, unsigned Operand) const;
    void record(Instruction *I, Parts Pieces);
    bool isWorthSplittingVectorBuild(Instruction *I) const;

    void visitInstruction(Instruction *I);
    void visitCast(Plan &P, CastInst *C);
    void visitIntrinsic(Plan &P, CallInst *Call, unsigned ID);
    void visitExtract(ExtractElementInst *E);
    void visitPhi(PHINode *Phi, SmallVectorImpl<PHINode *> &Erase);

    void splitBinaryOperator(Plan &P);
    void splitCast(Plan &P);
    void splitCompare(Plan &P);
    void splitSelect(Plan &P);
    void splitShuffleVector(Plan &P);
    void splitInsertElement(Plan &P);
    void splitWideLoadStore(Plan &P);
    void splitUniformLoad(Plan &P, unsigned ID);
    void splitFPTrunc(Plan &P, unsigned Private);
    void splitIntrinsicCall(Plan &P, unsigned ID, ArrayRef<unsigned> ExtraTypes);

    DenseMap<Value *, Parts> PartMap;
    Type *I32Ty = nullptr;
    Module *Mod = nullptr;
    ConstantInt *IndexConstantCache[16] = {};
};

/* On processors with hw_issue_kq1_8343, texel fetches from YUV samplers
 * become samples at the texel centre (see
 * zuno_backend_texel_fetch_yuv.cpp). Without a target machine nothing
 * changes. */
class ZunoTexelFetchYUV final : public ModulePass {
public:
    static char ID;
    ZunoTexelFetchYUV() : ModulePass(ID) {}
    explicit ZunoTexelFetchYUV(const TargetMachine &TM);
    StringRef getPassName() const override { return "Zuno TexelFetchYUV workaround pass"; }
    bool runOnModule(Module &M) override;

private:
    bool rewrite(CallInst *Call);
    const KestrinFeatureFlags *Flags = nullptr;
};

/* The symbol record that a metadata argument (an index intrinsic's
 * operand) names; null for any other value or a node without payload. */
const cmpbe_chunk_SYMB *kestrinSymbolOfArgument(const Value *V);

/* The stand-ins: one class per kind, each row of the registration table
 * with its own identity. They change nothing and keep the target machine
 * their registry record was made with (null from the default
 * constructor). */
class ZunoStandIn {
public:
    explicit ZunoStandIn(const TargetMachine *TM) : TM(TM) {}
    const TargetMachine *getTargetMachine() const { return TM; }

private:
    const TargetMachine *TM;
};

class ZunoStandInModulePass final : public ModulePass, public ZunoStandIn {
public:
    ZunoStandInModulePass(char &ID, const TargetMachine *TM) : ModulePass(ID), ZunoStandIn(TM) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnModule(Module &) override { return false; }
};

class ZunoStandInFunctionPass final : public FunctionPass, public ZunoStandIn {
public:
    ZunoStandInFunctionPass(char &ID, const TargetMachine *TM) : FunctionPass(ID), ZunoStandIn(TM) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnFunction(Function &) override { return false; }
};

class ZunoStandInBasicBlockPass final : public ZunoBasicBlockPass, public ZunoStandIn {
public:
    ZunoStandInBasicBlockPass(char &ID, const TargetMachine *TM) : ZunoBasicBlockPass(ID), ZunoStandIn(TM) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnBasicBlock(BasicBlock &) override { return false; }
};

class ZunoStandInMachineFunctionPass final : public MachineFunctionPass, public ZunoStandIn {
public:
    ZunoStandInMachineFunctionPass(char &ID, const TargetMachine *TM) : MachineFunctionPass(ID), ZunoStandIn(TM) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &) override { return false; }
};

} // namespace llvm

#endif
