/* ZunoMemDeps: tells LLVM's alias analyses which GPU memory accesses
 * cannot depend on each other. Tile-buffer accesses, attribute accesses and
 * blend / depth-stencil outputs each reach memory no ordinary load or store
 * reaches: every other instruction that reads or writes memory gets the
 * alias scope "Scope SideEffects", and the three kinds are marked as not
 * aliasing it. Within each kind, struct-path TBAA tags with one offset per
 * tile, blend target or attribute slot keep accesses to different indices
 * apart.
 *
 * Attribute slots: each index space (kestrinSymbolTableIndex) has a bank of
 * 32 slots; a symbol takes as many consecutive slots as it occupies
 * locations, in the order symbols are first met, and its accesses take the
 * slot of their constant offset. An access whose slot falls outside its
 * bank, like a blend index outside 0 to 8, simply gets no tag. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace KestrinIntrinsic;

// One walk over the module in runOnModule does the tagging: each tile, blend or attribute access
// gets its TBAA tag when it is met, and is also put in a list for its kind, while ordinary memory
// accesses collect in SideEffects. Only after the walk, when the lists are complete, does a second
// step set the alias scope and noalias metadata. The tag helpers fill caches that last for one run
// and read module facts such as Graphics and ShaderResourceTables, so runOnModule must set those
// facts and empty the caches before the walk.
char ZunoMemDeps::ID = 0;

namespace {

bool zunop_graphics_language(uint32_t Lang)
{
    return Lang == 1 || Lang == 2 || Lang == 4 || Lang == 7 || Lang == 8;
}

} // namespace

ZunoMemDeps::ZunoMemDeps(const TargetMachine &TM) : ModulePass(ID)
{
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM))
        Subtarget = &Kestrin->getSubtargetFeatureFlags();
}

MDNode *ZunoMemDeps::tileTag(LLVMContext &Ctx, uint32_t Index)
{
    MDNode *&Tag = TileTags[Index];
    if (!Tag)
        Tag = kestrinMDTBAAIndexTag(Ctx, "TBAA Tiles", "tile", Index, false);
    return Tag;
}

MDNode *ZunoMemDeps::blendTag(LLVMContext &Ctx, uint64_t Index)
{
    // Index is 64 bits wide so that a huge constant fails this test instead of being cut down to a
    // valid index. The last entry, BlendDepthStencil, is the one the depth and stencil emits use.
    if (Index > BlendDepthStencil)
        return nullptr;
    MDNode *&Tag = BlendTags[Index];
    if (!Tag)
        Tag = kestrinMDTBAAIndexTag(Ctx, "TBAA Blend", "blend", Index, false);
    return Tag;
}

/* The GPU intrinsic a call calls (0 for any other callee), looked up once
 * per callee: the lookup parses the name. */
unsigned ZunoMemDeps::intrinsicOf(const CallInst *Call)
{
    const Function *Callee = Call->getCalledFunction();
    // An indirect call has no callee here; 0 sends it to the default case of runOnModule, where it
    // counts as an ordinary access if it may touch memory.
    if (!Callee)
        return 0;
    auto It = CalleeIDs.try_emplace(Callee, 0);
    if (It.second)
        It.first->second = kestrinGetIntrinsicID(Callee);
    return It.first->second;
}

// Tells which attribute loads of `F` may get a constant tag: 0 means in every index space, 1 only
// in space 0, 2 in none. The order of the tests matters: the function's own record and the kernel
// test come before the module's stages, so a vertex piece in a module with `ccom` still gets
// Plain.
unsigned ZunoMemDeps::attributeRole(const Function &F) const
{
    if (!Record)
        return 2;
    const unsigned Plain = Graphics ? 0 : 2;
    const cmpbe_chunk_EBIN *FunctionRecord = kestrinFunctionRecord(F);
    if (FunctionRecord && FunctionRecord->fnmd &&
        (FunctionRecord->fnmd->is_other_function || FunctionRecord->fnmd->is_vertex_piece))
        return Plain;
    if (kestrinIsKernelModule(*F.getParent()))
        return Plain;
    if (Record->ccom)
        return 2;
    if (Record->cfra || Record->cver)
        return Plain;
    if (Record->ctsc)
        return Graphics && !ShaderResourceTables ? 1 : 2;
    return Plain;
}

// The tag for one attribute slot, or null when the index cannot be traced to a symbol or a slot.
// Example: in an empty bank a symbol with 3 locations gets base 0 and the next one, with 2, gets
// base 3; an access to the second at offset 1 uses slot 4, which in space 2 becomes tag number 32
// * 2 + 4 = 68.
MDNode *ZunoMemDeps::attributeTag(LLVMContext &Ctx, Value *Index, unsigned Role)
{
    uint32_t Offset = 0;
    CallInst *Call = kestrinMatchIndexIntrinsic(Index, kestrin_get_attribute_index, &Offset);
    if (!Call)
        return nullptr;
    auto *Operand = dyn_cast<MetadataAsValue>(Call->getArgOperand(0));
    auto *Tuple = Operand ? dyn_cast<MDNode>(Operand->getMetadata()) : nullptr;
    if (!Tuple)
        return nullptr;
    const uint32_t Space = kestrinSymbolTableIndex(Tuple, ShaderResourceTables, ComputeOrVertex);
    const bool Constant = Role == 0 || (Role == 1 && Space == 0);
    AttributeBank &Bank = Banks[Space];

    uint64_t Slot;
    auto Base = BaseSlots.find(Tuple);
    if (Base == BaseSlots.end()) {
        const auto *Symbol = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Tuple));
        if (!Symbol)
            return nullptr;
        const uint64_t Count = kestrinSymbolLocationCount(Symbol);
        // A symbol that does not fit claims nothing, so a smaller one may still fit later: with 30
        // slots used, 3 locations are refused and 2 are accepted.
        if (Bank.Used + Count > BankSlots)
            return nullptr;
        for (uint64_t S = Bank.Used; S < Bank.Used + Count; ++S)
            Bank.Slots[S] = nullptr;
        BaseSlots[Tuple] = Bank.Used;
        Slot = uint64_t(Bank.Used) + Offset;
        Bank.Used += uint32_t(Count);
    } else {
        Slot = uint64_t(Base->second) + Offset;
    }
    // Needed for known symbols too, since the offset comes from the access: base 30 with offset 5
    // gives 35. The 64-bit sum cannot wrap back into range.
    if (Slot >= BankSlots)
        return nullptr;
    MDNode *&Tag = Bank.Slots[Slot];
    if (!Tag)
        Tag = kestrinMDTBAAAttr(Ctx, uint64_t(BankSlots) * Space + Slot, Constant);
    return Tag;
}

bool ZunoMemDeps::runOnModule(Module &M)
{
    LLVMContext &Ctx = M.getContext();
    Record = kestrinModuleRecord(M);
    ShaderResourceTables = Subtarget && Subtarget->HasShaderresourcetables;
    ComputeOrVertex = Graphics = SpirV = false;
    if (Record) {
        const cmpbe_chunk_CMMN *Common = kestrinFirstStageCommon(Record);
        ComputeOrVertex = Record->ccom || (!Record->cfra && Record->cver);
        Graphics = Record->cble || (Common && zunop_graphics_language(Common->vela.lang));
        SpirV = !Record->cble && Common && Common->vela.lang == 7;
    }
    // The caches hold metadata of this context and pointers into this module, so nothing may
    // survive from an earlier run.
    CalleeIDs.clear();
    TileTags.clear();
    for (MDNode *&Tag : BlendTags)
        Tag = nullptr;
    Banks.clear();
    BaseSlots.clear();
    Tiles.clear();
    Attributes.clear();
    Blends.clear();
    SideEffects.clear();

    auto Tag = [](Instruction &I, MDNode *Node) {
        // Without a new tag, whatever TBAA tag the instruction already had stays in place.
        if (Node)
            I.setMetadata(LLVMContext::MD_tbaa, Node);
    };
    for (Function &F : M) {
        int Role = -1; /* computed at the function's first attribute load */
        for (BasicBlock &BB : F)
            for (Instruction &I : BB) {
                auto *Call = dyn_cast<CallInst>(&I);
                const unsigned ID = Call ? intrinsicOf(Call) : 0;
                switch (ID) {
                case kestrin_ld_itile_stencil:
                case kestrin_ld_tile:
                case kestrin_ld_tile_depth:
                case kestrin_private_ld_itile_stencilV3:
                case kestrin_private_ld_tile_depthV3:
                case kestrin_private_ld_tileV3:
                case kestrin_private_st_tileV3:
                case kestrin_st_tile: {
                    // Doubles as the argument index: stores carry the descriptor in argument 1,
                    // loads in argument 0.
                    const unsigned Store = ID == kestrin_private_st_tileV3 || ID == kestrin_st_tile;
                    auto *D = dyn_cast<ConstantInt>(Call->getArgOperand(Store));
                    // The low 16 bits, bytes 0 and 1, form the tag index, so byte 0 = 3 and byte 1
                    // = 2 give 0x203. Byte 2 is not looked at, so descriptors that differ only
                    // there share a tag.
                    if (D && kestrinConstantByte3IsFF(nullptr, D) && kestrinConstantByte0(nullptr, D) <= 15 &&
                        kestrinConstantByte1(nullptr, D) <= 7)
                        Tag(I, tileTag(Ctx, kestrinConstantLow16(nullptr, D)));
                    // Accesses without a tag are listed as well; they still get the noalias mark.
                    Tiles.push_back(&I);
                    break;
                }
                case kestrin_blend:
                case kestrin_blend_d3d:
                case kestrin_blend_d3d_3: {
                    auto *Index = dyn_cast<ConstantInt>(Call->getArgOperand(Call->arg_size() - 1));
                    // getZExtValue needs a value that fits in 64 bits.
                    if (Index && Index->getValue().getActiveBits() <= 64)
                        Tag(I, blendTag(Ctx, Index->getZExtValue()));
                    Blends.push_back(&I);
                    break;
                }
                case kestrin_s_emit:
                case kestrin_z_emit:
                case kestrin_zs_emit:
                    // All three emits share one tag, so TBAA does not separate them from each
                    // other.
                    Tag(I, blendTag(Ctx, BlendDepthStencil));
                    Blends.push_back(&I);
                    break;
                case kestrin_ld_attr:
                case kestrin_ld_attr_auto:
                case kestrin_ld_uattr:
                case kestrin_private_ld_attr_autoV3:
                case kestrin_private_ld_uattrV3:
                case kestrin_sib_ld_uattr:
                    if (Role < 0)
                        Role = int(attributeRole(F));
                    if (!SpirV)
                        Tag(I, attributeTag(Ctx, Call->getArgOperand(2), unsigned(Role)));
                    Attributes.push_back(&I);
                    break;
                case kestrin_private_st_cvtV3:
                case kestrin_private_st_cvtV3V3:
                case kestrin_private_st_ucvtV3:
                case kestrin_private_st_ucvtV3V3:
                case kestrin_st_cvt:
                case kestrin_st_ucvt: {
                    auto *Address = dyn_cast<CallInst>(Call->getArgOperand(1));
                    if (Address && kestrinIsAttributeAddress(Address)) {
                        // This call writes the slot, so it asks for role 2, a tag that is not
                        // constant.
                        if (!SpirV)
                            Tag(I, attributeTag(Ctx, Address->getArgOperand(2), 2));
                        Attributes.push_back(&I);
                    } else {
                        SideEffects.push_back(&I);
                    }
                    break;
                }
                // These go in no list. With neither scope nor noalias, they stay possible
                // dependencies of the tile, attribute and blend accesses.
                case kestrin_atest:
                case kestrin_atest_mask:
                case kestrin_discard:
                case kestrin_barrier:
                    break;
                default:
                    // Atomics are left out of the scope for the same effect: the noalias marks set
                    // below say nothing about them.
                    if (I.mayReadOrWriteMemory() && !I.isAtomic())
                        SideEffects.push_back(&I);
                    break;
                }
            }
    }

    MDNode *Scope = nullptr;
    for (const SmallVectorImpl<Instruction *> *List : { &Tiles, &Attributes, &Blends }) {
        if (List->empty() || SideEffects.empty())
            continue;
        // Made once, for the first list that needs it, and then shared, so the side effects are
        // marked a single time.
        if (!Scope) {
            MDBuilder Builder(Ctx);
            MDNode *Domain = Builder.createAliasScopeDomain("Zuno Dependency Domain");
            Scope = Builder.createAliasScope("Scope SideEffects", Domain);
            MDNode *Scopes = MDNode::get(Ctx, { Scope });
            for (Instruction *I : SideEffects)
                I->setMetadata(LLVMContext::MD_alias_scope, Scopes);
        }
        // This separates a list from SideEffects only; it says nothing about two accesses of the
        // three special kinds.
        MDNode *NoAlias = MDNode::get(Ctx, { Scope });
        for (Instruction *I : *List)
            I->setMetadata(LLVMContext::MD_noalias, NoAlias);
    }
    return true;
}

ModulePass *llvm::createZunoMemDepsPass(TargetMachine &TM)
{
    return new ZunoMemDeps(TM);
}
