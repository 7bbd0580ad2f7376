/* ZunoFeaturePresence: which hardware features each function's code uses
 * (fragment coordinates, workgroup ids, tile reads and writes, discard,
 * derivatives, side effects, subroutine calls ...), as bits of the
 * `feature_set` word of its function record. The container writer and the
 * machine passes read them.
 *
 * The pass is an ordered list of visitors, each scanning the whole module
 * for one construct and marking the functions where it finds it. The bits
 * are gathered per function during the run and written to the records at
 * the end, in the order the functions were first marked, so the records
 * (and the metadata they hang on) come out the same on every run. Then the
 * features of the subroutines are folded into every function that calls a
 * subroutine: a subroutine has no record of its own in the container. */
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace KestrinIntrinsic;

char ZunoFeaturePresence::ID = 0;

namespace {

using VK = ZunoFeaturePresence::VisitorKind;

/* The module's stage: the first stage record present, blend first. */
enum class zunop_stage { none, cble, ccom, cfra, cver, ctsc, ctse, cgeo };

zunop_stage zunop_stage_of(const cmpbe_chunk_QCF2 *Record)
{
    if (!Record)
        return zunop_stage::none;
    if (Record->cble)
        return zunop_stage::cble;
    if (Record->ccom)
        return zunop_stage::ccom;
    if (Record->cfra)
        return zunop_stage::cfra;
    if (Record->cver)
        return zunop_stage::cver;
    if (Record->ctsc)
        return zunop_stage::ctsc;
    if (Record->ctse)
        return zunop_stage::ctse;
    if (Record->cgeo)
        return zunop_stage::cgeo;
    return zunop_stage::none;
}

/* The language codes of kernels (OpenCL C and the other kernel language). */
bool zunop_kernel_language(uint32_t Lang)
{
    return Lang == 3 || Lang == 5;
}

/* The group size a cross-lane mode selects: 2, 4 or 8 lanes by the
 * two-bit field at `Shift`; 0 when the mode is not a constant, which no
 * workgroup size matches. */
uint64_t zunop_group_size(const Value *Mode, unsigned Shift)
{
    const auto *C = dyn_cast<ConstantInt>(Mode);
    if (!C)
        return 0;
    switch ((C->getValue().zextOrTrunc(64).getZExtValue() >> Shift) & 7) {
    case 0:
        return 2;
    case 1:
        return 4;
    default:
        return 8;
    }
}

/* The feature bits of the components of a component visitor, by its first
 * bit: global ids 1-3, workgroup ids 24-26. */
constexpr uint32_t zunop_component_count = 3;

} // namespace

ZunoFeaturePresence::ZunoFeaturePresence() : ModulePass(ID)
{
    build(false);
}

ZunoFeaturePresence::ZunoFeaturePresence(const TargetMachine &TM) : ModulePass(ID)
{
    const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM);
    build(Kestrin && Kestrin->getSubtargetFeatureFlags().HasMallocedidvs);
}

/* The visitors in the order they run. The viewport transform's store of
 * the converted position counts as an instance-index use and a
 * vertex-index use on GPUs that keep vertex ids themselves, and as an
 * internal-vertex-id use on those with allocated vertex ids. */
void ZunoFeaturePresence::build(bool Mallocedidvs)
{
    auto Add = [this](VK K, uint32_t Bit, std::initializer_list<unsigned> IDs) {
        Visitors.push_back(Visitor{ K, Bit, SmallVector<unsigned, 8>(IDs) });
    };
    Add(VK::Intrinsic, 0, { kestrin_get_fragment_xy });
    Add(VK::Component, 1, { kestrin_get_global_id });
    if (Mallocedidvs)
        Add(VK::Intrinsic, 4, { kestrin_get_instance_index });
    else
        Add(VK::Intrinsic, 4, { kestrin_get_instance_index, kestrin_viewport_transform_stcvt });
    Add(VK::Intrinsic, 5, { kestrin_get_local_id_01 });
    Add(VK::Intrinsic, 6, { kestrin_get_local_id_2f });
    Add(VK::Intrinsic, 9, { kestrin_get_primitive_facing });
    Add(VK::Intrinsic, 10, { kestrin_get_primitive_id });
    Add(VK::Intrinsic, 12, { kestrin_get_rasterizer_coverage });
    /* Derivatives, and what the hardware computes with quad neighbours or
     * the whole group: barriers and texture conversions. */
    Add(VK::Intrinsic, 14,
        { kestrin_delta_x_fine, kestrin_delta_y_fine, kestrin_delta_x_coarse, kestrin_delta_y_coarse,
          kestrin_barrier, kestrin_texture_conv, kestrin_var_tex_conv, kestrin_dual_tex_frag });
    Add(VK::Intrinsic, 15, { kestrin_discard });
    Add(VK::SideEffect, 16, { kestrin_st_cvt, kestrin_st_ucvt });
    if (Mallocedidvs)
        Add(VK::Intrinsic, 23, { kestrin_get_vertex_index, kestrin_get_adjusted_vertex_index });
    else
        Add(VK::Intrinsic, 23,
            { kestrin_get_vertex_index, kestrin_get_adjusted_vertex_index, kestrin_viewport_transform_stcvt });
    Add(VK::Component, 24, { kestrin_get_workgroup_id });
    Add(VK::Intrinsic, 17, { kestrin_ld_tile });
    Add(VK::Intrinsic, 18, { kestrin_ld_tile_depth });
    Add(VK::Intrinsic, 19, { kestrin_ld_itile_stencil });
    Add(VK::Intrinsic, 20, { kestrin_st_tile });
    Add(VK::Intrinsic, 21, { kestrin_zs_emit, kestrin_z_emit });
    Add(VK::Intrinsic, 22, { kestrin_zs_emit, kestrin_s_emit });
    Add(VK::SubroutineCall, 11, {});
    Add(VK::Printf, 27, {});
    if (Mallocedidvs)
        Add(VK::Intrinsic, 28, { kestrin_get_internal_vertex_id, kestrin_viewport_transform_stcvt });
    else
        Add(VK::Intrinsic, 28, { kestrin_get_internal_vertex_id });
    Add(VK::WorkgroupMerge, 29, { kestrin_barrier, kestrin_clper, kestrin_wmask });
    Add(VK::TileIndependentEmit, 30,
        { kestrin_zs_emit, kestrin_z_emit, kestrin_ld_tile, kestrin_private_ld_tileV3 });
    Add(VK::Intrinsic, 13,
        { kestrin_get_cumulative_coverage, kestrin_blend, kestrin_blendshader_blend, kestrin_atest,
          kestrin_atest_mask });
}

bool ZunoFeaturePresence::runOnModule(Module &M)
{
    Declarations.clear();
    Marks.clear();
    for (Function &F : M)
        if (unsigned IID = kestrinGetIntrinsicID(&F))
            Declarations[IID].push_back(&F);

    for (const Visitor &V : Visitors)
        visit(M, V);

    /* A record the pool cannot give fails the compile, once per run. */
    for (auto &Entry : Marks) {
        cmpbe_chunk_EBIN *Record = kestrinGetOrCreateFunctionRecord(*Entry.first);
        if (!Record) {
            M.getContext().diagnose(DiagnosticInfoUnsupported(
                *Entry.first, "the feature record of the function cannot be made: out of memory"));
            Declarations.clear();
            Marks.clear();
            return true;
        }
        Record->fnmd->feature_set |= Entry.second;
    }
    fold(M);
    Declarations.clear();
    Marks.clear();
    return true;
}

ArrayRef<Function *> ZunoFeaturePresence::declarations(unsigned IID) const
{
    auto It = Declarations.find(IID);
    return It == Declarations.end() ? ArrayRef<Function *>() : ArrayRef<Function *>(It->second);
}

void ZunoFeaturePresence::mark(Function *F, uint32_t Mask)
{
    Marks[F] |= Mask;
}

/* Every call of `Callee`, in any function, marks its caller. */
void ZunoFeaturePresence::markCallers(Function *Callee, uint32_t Bit)
{
    for (User *U : Callee->users())
        if (auto *Call = dyn_cast<CallInst>(U))
            mark(Call->getFunction(), 1u << (Bit & 31));
}

void ZunoFeaturePresence::visit(Module &M, const Visitor &V)
{
    switch (V.Kind) {
    case VK::Intrinsic:
        for (unsigned IID : V.IDs)
            for (Function *Decl : declarations(IID))
                markCallers(Decl, V.Bit);
        return;
    case VK::Component:
        visitComponents(V);
        return;
    case VK::SideEffect:
        visitSideEffects(M);
        return;
    case VK::SubroutineCall:
        visitSubroutineCalls(M);
        return;
    case VK::Printf:
        if (Function *Printf = M.getFunction("_Z6printfPU3AS2Kcz"))
            markCallers(Printf, V.Bit);
        return;
    case VK::WorkgroupMerge:
        visitWorkgroupMerge(M);
        return;
    case VK::TileIndependentEmit:
        visitTileIndependentEmit(M);
        return;
    }
}

/* A constant component sets its own bit (none when out of range, though
 * the caller still gets a record); any other argument may ask for every
 * component. */
void ZunoFeaturePresence::visitComponents(const Visitor &V)
{
    for (Function *Decl : declarations(V.IDs[0]))
        for (User *U : Decl->users()) {
            auto *Call = dyn_cast<CallInst>(U);
            if (!Call)
                continue;
            uint32_t Mask = 0;
            if (auto *C = dyn_cast<ConstantInt>(Call->getArgOperand(0))) {
                const uint64_t Component = C->getValue().zextOrTrunc(32).getZExtValue();
                if (Component < zunop_component_count)
                    Mask = 1u << (V.Bit + Component);
            } else {
                Mask = ((1u << zunop_component_count) - 1) << V.Bit;
            }
            mark(Call->getFunction(), Mask);
        }
}

void ZunoFeaturePresence::visitSideEffects(Module &M)
{
    const uint32_t Mask = 1u << 16;
    /* Converting stores count unless they write an attribute address:
     * the outputs of a stage are not side effects. */
    for (unsigned IID : { kestrin_st_cvt, kestrin_st_ucvt })
        for (Function *Decl : declarations(IID))
            for (User *U : Decl->users()) {
                auto *Call = dyn_cast<CallInst>(U);
                if (!Call)
                    continue;
                if (!kestrinIsAttributeAddress(kestrinGetCalledIntrinsic(Call->getArgOperand(1))))
                    mark(Call->getFunction(), Mask);
            }
    /* Stores outside lane-private memory, and atomics. Calls do not count:
     * a callee's own effects reach its callers by the folding step. */
    for (Function &F : M) {
        if (F.isDeclaration() || F.onlyReadsMemory())
            continue;
        for (Instruction &I : instructions(F)) {
            bool Effect = isa<AtomicRMWInst>(I) || isa<AtomicCmpXchgInst>(I);
            if (auto *Store = dyn_cast<StoreInst>(&I)) {
                const unsigned AS = Store->getPointerOperandType()->getScalarType()->getPointerAddressSpace();
                Effect = AS != 0 && AS != 103;
            }
            if (Effect) {
                mark(&F, Mask);
                break;
            }
        }
    }
}

void ZunoFeaturePresence::visitSubroutineCalls(Module &M)
{
    const cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);
    const bool ComputeShader = zunop_stage_of(Record) == zunop_stage::ccom &&
                               !zunop_kernel_language(Record->ccom->cmmn.vela.lang);
    for (Function &F : M) {
        if (F.isDeclaration())
            continue;
        if (kestrinIsOtherFunction(F)) {
            markCallers(&F, 11);
            continue;
        }
        if (!ComputeShader)
            continue;
        for (Instruction &I : instructions(F))
            if (auto *Call = dyn_cast<CallInst>(&I); Call && Call->isIndirectCall()) {
                mark(&F, 1u << 11);
                break;
            }
    }
}

/* Bit 29: the function's workgroup may be merged with others into one
 * hardware group. It may not when it waits at a barrier, shares data with
 * its group through workgroup-local memory, or exchanges values across a
 * lane group of a size other than its workgroup's. */
void ZunoFeaturePresence::visitWorkgroupMerge(Module &M)
{
    const cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);
    if (!Record)
        return;
    uint64_t Size = 1;
    if (Record->ccom && Record->ccom->kern.workgroup_size) {
        const cmpbe_chunk_KWGS *Group = Record->ccom->kern.workgroup_size;
        Size = uint64_t(Group->x) * Group->y * Group->z;
        if (Size == 0)
            Size = 1;
    }

    SmallPtrSet<const Function *, 16> Fails;
    for (Function *Decl : declarations(kestrin_barrier))
        for (User *U : Decl->users())
            if (auto *Call = dyn_cast<CallInst>(U))
                Fails.insert(Call->getFunction());
    for (auto Mode : { std::make_pair(unsigned(kestrin_clper), std::make_pair(2u, 3u)),
                       std::make_pair(unsigned(kestrin_wmask), std::make_pair(1u, 0u)) })
        for (Function *Decl : declarations(Mode.first))
            for (User *U : Decl->users())
                if (auto *Call = dyn_cast<CallInst>(U))
                    if (zunop_group_size(Call->getArgOperand(Mode.second.first), Mode.second.second) != Size)
                        Fails.insert(Call->getFunction());
    for (GlobalVariable &G : M.globals()) {
        if (G.getAddressSpace() != 3)
            continue;
        SmallVector<const User *, 16> Work(G.user_begin(), G.user_end());
        SmallPtrSet<const User *, 16> Seen;
        while (!Work.empty()) {
            const User *U = Work.pop_back_val();
            if (!Seen.insert(U).second)
                continue;
            if (const auto *I = dyn_cast<Instruction>(U))
                Fails.insert(I->getFunction());
            else if (isa<ConstantExpr>(U))
                Work.append(U->user_begin(), U->user_end());
        }
    }

    const zunop_stage Stage = zunop_stage_of(Record);
    const bool Examined = kestrinIsKernelModule(M) ||
                          (Stage != zunop_stage::none && Stage != zunop_stage::cfra && Stage != zunop_stage::cble);
    for (Function &F : M) {
        if (F.isDeclaration())
            continue;
        const cmpbe_chunk_EBIN *FRecord = kestrinFunctionRecord(F);
        const cmpbe_chunk_FNMD *Features = FRecord ? FRecord->fnmd : nullptr;
        if (Features && Features->is_other_function)
            continue;
        if (!(Features && Features->is_vertex_piece) && !Examined)
            continue;
        if (!Fails.count(&F))
            mark(&F, 1u << 29);
    }
}

/* Bit 30: no depth or stencil the function emits depends on a tile read
 * (other than of the tile's constant parts, bits 8-15 of the selector at
 * 128 or more), so the emit need not wait for the tile. */
void ZunoFeaturePresence::visitTileIndependentEmit(Module &M)
{
    MapVector<Function *, SmallVector<CallInst *, 4>> Emits;
    for (unsigned IID : { kestrin_zs_emit, kestrin_z_emit })
        for (Function *Decl : declarations(IID))
            for (User *U : Decl->users())
                if (auto *Call = dyn_cast<CallInst>(U))
                    Emits[Call->getFunction()].push_back(Call);

    auto TileRead = [](const Instruction *I) {
        const unsigned IID = kestrinGetCalledIntrinsic(I);
        if (IID != kestrin_ld_tile && IID != kestrin_private_ld_tileV3)
            return false;
        const auto *Selector = dyn_cast<ConstantInt>(cast<CallInst>(I)->getArgOperand(0));
        return !Selector || kestrinConstantByte1(nullptr, Selector) < 128;
    };

    for (Function &F : M) {
        if (F.isDeclaration())
            continue;
        bool Depends = false;
        auto It = Emits.find(&F);
        if (It != Emits.end()) {
            SmallPtrSet<const Value *, 32> Seen;
            SmallVector<const Instruction *, 32> Work;
            for (CallInst *Emit : It->second)
                if (Seen.insert(Emit).second)
                    Work.push_back(Emit);
            while (!Work.empty()) {
                const Instruction *I = Work.pop_back_val();
                if (TileRead(I)) {
                    Depends = true;
                    break;
                }
                for (const Value *Op : I->operands())
                    if (const auto *OpI = dyn_cast<Instruction>(Op))
                        if (Seen.insert(OpI).second)
                            Work.push_back(OpI);
            }
        }
        if (!Depends)
            mark(&F, 1u << 30);
    }
}

/* Each function that calls a subroutine takes the features of every
 * subroutine of the module (not only those it calls: the container knows
 * only the entries), and the subroutines' own words are cleared. */
void ZunoFeaturePresence::fold(Module &M)
{
    SmallVector<Function *, 8> Subroutines, Callers;
    for (Function &F : M) {
        if (F.isDeclaration())
            continue;
        if (kestrinIsOtherFunction(F)) {
            Subroutines.push_back(&F);
            continue;
        }
        const cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(F);
        if (Record && Record->fnmd && (Record->fnmd->feature_set >> 11) & 1)
            Callers.push_back(&F);
    }
    for (Function *S : Subroutines) {
        cmpbe_chunk_EBIN *Record = kestrinGetOrCreateFunctionRecord(*S);
        if (!Record) {
            M.getContext().diagnose(
                DiagnosticInfoUnsupported(*S, "the feature record of the function cannot be made: out of memory"));
            return;
        }
        for (Function *C : Callers)
            kestrinFunctionRecord(*C)->fnmd->feature_set |= Record->fnmd->feature_set;
        Record->fnmd->feature_set = 0;
    }
}

ModulePass *llvm::createZunoFeaturePresencePass(TargetMachine &TM)
{
    return new ZunoFeaturePresence(TM);
}
