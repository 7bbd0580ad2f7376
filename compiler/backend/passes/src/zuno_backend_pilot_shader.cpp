/* ZunoPilotShader: moves the computations that are the same for every
 * invocation of a shader into a pilot shader, "__aux_pilot__", which runs
 * once and stores each result into the pilot data area (512 bytes of
 * global memory); the shader variant that relies on it (the pilotee) reads
 * the results back from the fast-access uniform memory at the same byte
 * offsets.
 *
 * Candidates are instructions without memory effects whose instruction
 * operands are candidates too (so they are built from constants, uniform
 * loads, resource indices and samples at such coordinates); per-invocation
 * inputs never move, and neither does anything that reads an argument of
 * the shader, which the pilot does not have. The roots (candidates used by
 * something that stays) are costed and, when the pilot pays off, given
 * slots of whole halfwords by priority: textures, then uniform loads, then
 * cost. Two roots computing the same tree share a slot. */
#include <algorithm>

#include <llvm/ADT/DepthFirstIterator.h>
#include <llvm/ADT/SetVector.h>
#include <llvm/IR/CFG.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_fau_read.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace KestrinIntrinsic;

// Control starts in runOnModule, which has scanFunction gather costed roots for each function with
// a pilotee variant, splits off a clone when other variants must keep the original code, and
// merges the roots into one sorted list. initPilotBuilder then opens the single pilot function,
// and allocatePilotSlot places roots through mapIntoPilot and cloneIntoPilot, which append copies
// to its entry block. The shader itself is rewritten only after the last root is placed, because
// placing still reads the original operand trees. Pilot, Builder, PilotMap, Table, DataArea,
// Bitmap and StartHalfword carry the state between these steps and belong to one run.
char ZunoPilotShader::ID = 0;

namespace {

const char *const zunop_pilot_name = "__aux_pilot__";
// Tested in the target variant words to find the variants that read pilot results, and set in a
// function's own variant word once it has been rewritten.
const uint32_t zunop_pilotee_bit = cmpbe_chunk_FSHA_variant_IS_PILOTEE_VARIANT;
// Slots are counted in halfwords: 256 of them make the 512 bytes of the data area, so this must
// change together with the array type of DataArea and the GEP in allocatePilotSlot.
const uint32_t zunop_halfwords = 256;

// The .def file is a list of ZUNO_PILOT_NEVER_MOVED(name) entries, each of which expands here to a
// case label; an intrinsic is pinned to the shader by adding it there, and a name listed twice
// does not compile.
bool zunop_never_moved(unsigned ID)
{
    switch (ID) {
#define ZUNO_PILOT_NEVER_MOVED(name) case kestrin_##name:
#include "compiler/backend/passes/src/zuno_backend_pilot_never_moved.def"
#undef ZUNO_PILOT_NEVER_MOVED
        return true;
    default:
        return false;
    }
}

bool zunop_is_texture(unsigned ID)
{
    return ID == kestrin_texture || ID == kestrin_texture_conv || ID == kestrin_var_tex || ID == kestrin_var_tex_conv;
}

/* What remains of a chain of casts. */
const Value *zunop_strip_casts(const Value *V)
{
    while (const auto *Cast = dyn_cast<CastInst>(V))
        V = Cast->getOperand(0);
    return V;
}

} // namespace

// Casts are looked through, so a widened or truncated index still counts as one, which costOf
// relies on to make such casts free.
bool ZunoPilotShader::isResourceIndexCall(const Value *V)
{
    switch (kestrinGetCalledIntrinsic(zunop_strip_casts(V))) {
    case kestrin_default_uniform_buffer:
    case kestrin_get_attribute_index:
    case kestrin_get_buffer_of:
    case kestrin_get_image_index:
    case kestrin_get_imagesampler_index:
    case kestrin_get_sampler_index:
    case kestrin_get_uniform_buffer_offset:
        return true;
    default:
        return false;
    }
}

/* Iterative, with a memory of the pairs found equal: a shared sub-tree is
 * compared once. */
bool ZunoPilotShader::isSameComputation(const Value *A, const Value *B)
{
    DenseSet<std::pair<const Value *, const Value *>> Same;
    SmallVector<std::pair<const Value *, const Value *>, 16> Work{ { A, B } };
    while (!Work.empty()) {
        auto [X, Y] = Work.pop_back_val();
        if (X == Y)
            continue;
        if (!X || !Y)
            return false;
        // LLVM uniques constants, so two different pointers that are not both instructions are
        // taken as different. PHI nodes are refused, which also keeps the walk free of cycles.
        const auto *I = dyn_cast<Instruction>(X), *J = dyn_cast<Instruction>(Y);
        if (!I || !J || isa<PHINode>(I) || isa<PHINode>(J) || I->getType() != J->getType() ||
            I->getOpcode() != J->getOpcode() || I->getNumOperands() != J->getNumOperands())
            return false;
        // The pair is remembered before its operands have been compared. That is sound because one
        // mismatch anywhere ends the whole comparison with false, so an early entry can never
        // outlive a failure.
        if (!Same.insert({ X, Y }).second)
            continue;
        for (unsigned K = 0; K < I->getNumOperands(); ++K)
            Work.push_back({ I->getOperand(K), J->getOperand(K) });
    }
    return true;
}

ZunoPilotShader::ZunoPilotShader() : ModulePass(ID) {}

// Without a Kestrin target machine no feature flags are taken over; the readers of Subtarget test
// it for null and then act as if the feature were absent.
ZunoPilotShader::ZunoPilotShader(const TargetMachine &TM) : ModulePass(ID)
{
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM))
        Subtarget = &Kestrin->getSubtargetFeatureFlags();
}

ZunoPilotShader::~ZunoPilotShader() = default;

// Candidates must already hold the accepted operands, so callers have to offer a definition before
// its uses; an operand not yet in the set makes its user stay in the shader.
bool ZunoPilotShader::isCandidate(const Instruction &I, const DenseSet<const Value *> &Candidates) const
{
    // The width test also drops what cannot be stored in a slot: void results and aggregates
    // report 0 bits, and comparisons yield i1, so a select condition ends a candidate tree.
    const unsigned Width = I.getType()->getScalarSizeInBits();
    if (Width != 8 && Width != 16 && Width != 32 && Width != 64)
        return false;
    if (isa<PHINode>(I) || I.getType()->isPtrOrPtrVectorTy())
        return false;
    if (const auto *Call = dyn_cast<CallInst>(&I)) {
        const unsigned ID = kestrinGetCalledIntrinsic(Call);
        if (ID) {
            // In aggregated mode a sample stays in the shader, and so does everything computed
            // from it.
            if (Aggregated && zunop_is_texture(ID))
                return false;
            // The two plain texture calls are let through although convergent, because
            // cloneIntoPilot can rewrite those whose level depends on derivatives.
            if (Call->isConvergent() && ID != kestrin_texture && ID != kestrin_texture_conv)
                return false;
            if (zunop_never_moved(ID))
                return false;
            if (ID == kestrin_ld_uniform) {
                const auto *First = dyn_cast<ConstantInt>(Call->getArgOperand(0));
                if (First && First->getValue() == 8)
                    return false;
            }
        }
        // An indirect call or inline assembly gives no callee whose effects could be judged.
        if (Call->isInlineAsm() || !Call->getCalledFunction())
            return false;
    }
    // Uniform loads and samples pass only because their intrinsics are declared without memory
    // effects; a declaration that reads memory would keep them in the shader.
    if (I.mayReadFromMemory() || I.mayWriteToMemory() || I.isAtomic())
        return false;
    for (const Use &U : I.operands()) {
        if (isa<Argument>(U.get()) || isa<BasicBlock>(U.get()))
            return false; /* the pilot has no such argument */
        if (const auto *Op = dyn_cast<Instruction>(U.get()))
            if (!Candidates.count(Op))
                return false;
    }
    return true;
}

/* The number of 32-bit lanes of a type. */
static uint32_t zunop_lanes(Type *Ty)
{
    auto *Vector = dyn_cast<FixedVectorType>(Ty);
    if (!Vector)
        return 1;
    const uint32_t N = Vector->getNumElements(), Width = Vector->getScalarSizeInBits();
    // Narrow elements are packed and the count is rounded up: <3 x i16> gives (3 + 1) / 2 = 2
    // lanes and <4 x i8> gives (4 + 3) / 4 = 1. A 64-bit element counts as one lane.
    return Width == 8 ? (N + 3) / 4 : Width == 16 ? (N + 1) / 2 : N;
}

// Adds one instruction to the root's totals. Count grows for each instruction, while Cost grows
// only for those that have a price, so a root may have a Count but no Cost.
void ZunoPilotShader::costOf(const Instruction &I, PilotRoot &R) const
{
    ++R.Count;
    uint32_t Base = 0;
    if (const auto *Call = dyn_cast<CallInst>(&I)) {
        const unsigned ID = kestrinGetCalledIntrinsic(Call);
        const Function *Callee = Call->getCalledFunction();
        const Intrinsic::ID LLVMID = Callee ? Callee->getIntrinsicID() : Intrinsic::not_intrinsic;
        // 16-bit results, and all widths on subtargets with the second instruction table, get the
        // lower price for reciprocals and roots.
        const bool NarrowCheap = (Subtarget && Subtarget->HasIsaImplementsInstructionsTable2) ||
                                 Call->getType()->getScalarSizeInBits() == 16;
        // Textures and uniform loads are counted apart from Cost, since zunop_before ranks them
        // ahead of any arithmetic and one alone makes a function worth a pilot.
        if (zunop_is_texture(ID)) {
            ++R.Textures;
            return;
        }
        if (ID == kestrin_ld_uniform) {
            ++R.Loads;
            return;
        }
        // These are free, so a tree made only of them has zero cost and never gets a slot.
        if (ID == kestrin_ld_uniform_fau || isResourceIndexCall(Call) || LLVMID == Intrinsic::fabs)
            return;
        switch (ID) {
        case kestrin_acos: case kestrin_asin: case kestrin_atan: case kestrin_atan2: case kestrin_cos_fast:
        case kestrin_cos_gles: case kestrin_cubemap: case kestrin_exp_fast: case kestrin_exp2: case kestrin_exp2_fast:
        case kestrin_fast_normalize: case kestrin_length: case kestrin_log_fast: case kestrin_log2_fast:
        case kestrin_normalize: case kestrin_pow: case kestrin_sin_fast: case kestrin_sin_gles: case kestrin_sinpi:
            Base = 6;
            break;
        case kestrin_recip:
        case kestrin_recip_fast:
            Base = NarrowCheap ? 1 : 5;
            break;
        case kestrin_rsqrt_fast:
            Base = NarrowCheap ? 1 : 6;
            break;
        case kestrin_sqrt_fast:
            Base = NarrowCheap ? 3 : 6;
            break;
        default:
            Base = LLVMID == Intrinsic::fma ? 2 : 1;
            break;
        }
    } else if (isResourceIndexCall(&I)) {
        return;
    } else if (I.getOpcode() == Instruction::Add && isResourceIndexCall(I.getOperand(0)) &&
               isa<ConstantInt>(I.getOperand(1))) {
        return;
    } else {
        switch (I.getOpcode()) {
        case Instruction::Mul:
        case Instruction::FMul:
            Base = 2;
            break;
        case Instruction::FPExt:
        case Instruction::BitCast:
        case Instruction::ExtractElement:
        case Instruction::ShuffleVector:
            return;
        case Instruction::InsertElement: {
            auto *Vector = cast<FixedVectorType>(I.getType());
            // Inserting into a vector of 8- or 16-bit elements changes part of a 32-bit lane and
            // is charged; with wider elements, or a single one, it is free.
            if (Vector->getNumElements() > 1 && Vector->getScalarSizeInBits() < 32)
                Base = 1;
            else
                return;
            break;
        }
        default:
            Base = 1;
            break;
        }
    }
    // The price is per lane: an fmul of <4 x half> costs 2 * 2 = 4, one of <4 x float> costs 2 * 4
    // = 8.
    R.Cost += Base * zunop_lanes(I.getType());
}

/* The root's operand tree, each instruction once, operands before users. */
void ZunoPilotShader::accumulatePilotCost(SmallPtrSetImpl<const Instruction *> &Visited, Instruction *Root,
                                          PilotRoot &R) const
{
    SmallVector<std::pair<const Instruction *, unsigned>, 16> Stack;
    if (!Visited.insert(Root).second)
        return;
    Stack.push_back({ Root, 0 });
    while (!Stack.empty()) {
        auto &[I, Next] = Stack.back();
        if (Next < I->getNumOperands()) {
            const auto *Op = dyn_cast<Instruction>(I->getOperand(Next++));
            if (Op && Visited.insert(Op).second)
                Stack.push_back({ Op, 0 });
            continue;
        }
        costOf(*I, R);
        Stack.pop_back();
    }
}

/* ---- the pilot -------------------------------------------------------------- */

void ZunoPilotShader::fail(Module &M, const Twine &Message)
{
    Function *Anchor = Pilot;
    for (Function &F : M)
        if (!Anchor && !F.isDeclaration())
            Anchor = &F;
    if (Anchor)
        M.getContext().diagnose(DiagnosticInfoUnsupported(*Anchor, Message));
    else
        M.getContext().emitError(Message);
}

// Returns the module's layout record, creating it and the module record on demand. On null the
// error has already been reported, so callers must not report it again.
cmpbe_chunk_MOMD *ZunoPilotShader::moduleMomd(Module &M)
{
    cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);
    if (!Record)
        Record = kestrinCreateModuleRecord(M);
    mempool *Pool = kestrinContextPool(M.getContext());
    if (Record && !Record->momd)
        Record->momd = static_cast<cmpbe_chunk_MOMD *>(Pool ? kestrin_pool_alloc(Pool, sizeof(cmpbe_chunk_MOMD)) : nullptr);
    if (!Record || !Record->momd) {
        fail(M, "the pilot shader's data layout cannot be recorded: out of memory");
        return nullptr;
    }
    return Record->momd;
}

bool ZunoPilotShader::initPilotBuilder(Module &M, uint32_t StageCode, uint32_t Reserved)
{
    LLVMContext &Ctx = M.getContext();
    Type *I64 = Type::getInt64Ty(Ctx);
    SmallVector<Type *, 1> Parameters;
    // An aggregated pilot gets a single 64-bit argument, the address from which it loads its data
    // area and its resource table; otherwise the data area's address comes from a uniform symbol.
    if (Aggregated)
        Parameters.push_back(I64);
    Pilot = Function::Create(FunctionType::get(Type::getVoidTy(Ctx), Parameters, false), GlobalValue::ExternalLinkage,
                             zunop_pilot_name, M);
    cmpbe_chunk_EBIN *Record = kestrinGetOrCreateFunctionRecord(*Pilot);
    if (!Record) {
        fail(M, "the pilot shader's record cannot be made: out of memory");
        return false;
    }
    Record->fsha.flags |= cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;
    BasicBlock *Entry = BasicBlock::Create(Ctx, "entry", Pilot);
    Builder = std::make_unique<IRBuilder<>>(Entry);
    IRBuilder<> &B = *Builder;
    Type *I64Global = I64->getPointerTo(1);
    Value *Word;
    if (Aggregated) {
        Value *A = Pilot->getArg(0);
        auto load_at = [&](Value *Address, uint64_t Offset) {
            return B.CreateLoad(I64, B.CreateIntToPtr(B.CreateAdd(Address, B.getInt64(Offset)), I64Global));
        };
        Word = load_at(A, ResourceTables ? 56 : 48);
        // Masking with -64 clears the low six bits of the loaded word, leaving a 64-byte aligned
        // table address.
        if (ResourceTables)
            Table = B.CreateIntToPtr(B.CreateAnd(load_at(A, 32), B.getInt64(uint64_t(-64))), I64Global);
        else
            Table = B.CreateLoad(I64Global, B.CreateIntToPtr(B.CreateAdd(A, B.getInt64(24)), I64Global->getPointerTo(1)));
    } else {
        // Indexed by the result of zunop_stage_code, 0 to 7, so both must keep the same order.
        // Each name is exactly 30 characters long, the length passed to setName below.
        static const char *const names[] = {
            "gl_zuno_rmu_data_area_ptr_vert", "gl_zuno_rmu_data_area_ptr_frag", "gl_zuno_rmu_data_area_ptr_tese",
            "gl_zuno_rmu_data_area_ptr_comp", "gl_zuno_rmu_data_area_ptr_tesc", "gl_zuno_rmu_data_area_ptr_tese",
            "gl_zuno_rmu_data_area_ptr_geom", "gl_zuno_rmu_data_area_ptr_tese",
        };
        KestrinSymbolMetadataBuilder Symbol(M);
        Symbol.setName(names[StageCode], 30);
        Symbol.setAddress(0xFFFFFFFFu);
        Symbol.setAddressSpace(100);
        Symbol.setAlignment(1);
        const bool Typed = Symbol.setScalarType(3, 3, 1) != nullptr;
        Symbol.setSize(8);
        if (!Symbol.getRecord() || !Typed) {
            fail(M, "the pilot shader's data-area symbol cannot be made: out of memory");
            return false;
        }
        Value *MD = MetadataAsValue::get(Ctx, Symbol.getTuple());
        Value *Buffer = B.CreateCall(kestrinGetIntrinsicDeclaration(&M, kestrin_default_uniform_buffer), { MD });
        Value *Offset = B.CreateCall(
            kestrinGetIntrinsicDeclaration(&M, kestrin_get_uniform_buffer_offset, { B.getInt32Ty() }), { MD, B.getInt32(8) });
        Word = B.CreateCall(kestrinGetIntrinsicDeclaration(&M, kestrin_ld_uniform_fau, { I64 }),
                            { Buffer, Offset, B.getInt32(uint32_t(-1)), MD });
    }
    DataArea = B.CreateIntToPtr(Word, ArrayType::get(B.getInt8Ty(), 512)->getPointerTo(1));
    Bitmap.reset();
    // Reserved is in bytes: 48 gives halfword 24, so the first slot offered starts at byte 48.
    StartHalfword = Reserved / 2;
    return true;
}

Instruction *ZunoPilotShader::cloneIntoPilot(Instruction *I)
{
    IRBuilder<> &B = *Builder;
    const unsigned ID = kestrinGetCalledIntrinsic(I);
    // Values without a copy, such as constants, metadata and callees, are used as they are; this
    // works because the pilot lives in the same module.
    auto mapped = [&](Value *V) {
        auto It = PilotMap.find(V);
        return It == PilotMap.end() ? V : It->second;
    };
    // The aggregated pilot replaces the uniform load by explicit global memory reads: find the
    // buffer's base address through Table, then load the result's type at base plus offset.
    if (Aggregated && (ID == kestrin_ld_uniform || ID == kestrin_ld_uniform_fau)) {
        auto *Call = cast<CallInst>(I);
        Type *I64 = B.getInt64Ty();
        Type *I64Global = I64->getPointerTo(1);
        Value *P = B.CreateSExtOrTrunc(mapped(Call->getArgOperand(0)), I64);
        Value *O = B.CreateSExtOrTrunc(mapped(Call->getArgOperand(1)), I64);
        Value *T = B.CreatePtrToInt(Table, I64);
        auto load_at = [&](Value *Address) { return B.CreateLoad(I64, B.CreateIntToPtr(Address, I64Global)); };
        Value *Base;
        const auto *Index = dyn_cast<ConstantInt>(Call->getArgOperand(2));
        if (!ResourceTables) {
            Value *W = load_at(B.CreateAdd(T, B.CreateMul(P, B.getInt64(8))));
            // The address sits above the low 8 bits of the 8-byte entry and is aligned down to 16:
            // an entry of 0x12345678AB gives 0x12345678, then 0x12345670.
            Base = B.CreateAnd(B.CreateLShr(W, 8), B.getInt64(uint64_t(-16)));
        } else if (Index && Index->getValue() == 62) {
            Value *W = load_at(B.CreateAdd(T, B.CreateMul(P, B.getInt64(16))));
            Base = B.CreateAnd(W, B.getInt64(0x00FFFFFFFFFFFFFFull));
        } else {
            // Two steps: argument 2 picks a 16-byte table entry whose low 56 bits address a second
            // table, and argument 0 picks a 32-byte descriptor there, with the base at byte 8. For
            // argument 2 = 2 and argument 0 = 3 the reads are at T + 32 and D + 104.
            Value *A2 = B.CreateSExtOrTrunc(mapped(Call->getArgOperand(2)), I64);
            Value *D = B.CreateAnd(load_at(B.CreateAdd(T, B.CreateMul(A2, B.getInt64(16)))),
                                   B.getInt64(0x00FFFFFFFFFFFFFFull));
            Base = load_at(B.CreateAdd(B.CreateAdd(D, B.CreateMul(P, B.getInt64(32))), B.getInt64(8)));
        }
        return B.CreateLoad(Call->getType(), B.CreateIntToPtr(B.CreateAdd(Base, O), Call->getType()->getPointerTo(1)));
    }
    /* A plain sample at a level computed from the coordinates'
     * derivatives (level field 7, or 4 with a bias): coordinates the same
     * for every invocation change nowhere, so the level is the base level
     * whatever the bias, which the pilot (one thread, no fragment quad to
     * take derivatives across) reads as such (field 6, the bias dropped:
     * it follows the handles and, in three dimensions, the third
     * coordinate), through the texture call that field takes. */
    if (ID == kestrin_texture || ID == kestrin_texture_conv) {
        auto *Call = cast<CallInst>(I);
        const uint32_t Word = kestrinTextureDescriptor(Call), Level = (Word >> 20) & 7u;
        // The bias is argument 5, or 6 when the two-bit field at bit 18 is 3 and a third
        // coordinate comes before it.
        const unsigned Bias = 5u + (((Word >> 18) & 3u) == 3u ? 1u : 0u);
        // Other samples fall through to the plain clone below. With level field 4 and six
        // arguments, arguments 0 to 4 are passed on, the descriptor among them with field 6, and
        // argument 5 is left out.
        if (((Word >> 12) & 7u) == 7u && (Level == 7u || (Level == 4u && Call->arg_size() > Bias))) {
            SmallVector<Value *, 12> Args;
            for (unsigned K = 0; K < Call->arg_size(); ++K)
                if (Level != 4u || K != Bias)
                    Args.push_back(K == 2 ? B.getInt32((Word & ~(7u << 20)) | 6u << 20) : mapped(Call->getArgOperand(K)));
            Module &M = *Call->getModule();
            IRBuilderBase::FastMathFlagGuard Guard(B); /* a texture call carries none */
            B.clearFastMathFlags();
            return B.CreateCall(kestrinGetIntrinsicDeclaration(&M, kestrin_texture, { Call->getType() }), Args);
        }
    }
    // The copy keeps the flags and attributes of the original; only operands that have a pilot
    // copy are redirected.
    Instruction *Copy = I->clone();
    for (Use &U : Copy->operands())
        U.set(mapped(U.get()));
    Copy->setDebugLoc(DebugLoc()); /* the pilot has no debug scope of its own */
    B.Insert(Copy);
    return Copy;
}

/* The pilot's copy of a pilotee value, its instruction operands copied
 * first (depth first, without native recursion). */
Value *ZunoPilotShader::mapIntoPilot(Instruction *Root)
{
    SmallVector<std::pair<Instruction *, unsigned>, 16> Stack;
    // PilotMap lasts for the whole run, so a sub-tree shared by several roots is computed once in
    // the pilot.
    if (!PilotMap.count(Root))
        Stack.push_back({ Root, 0 });
    while (!Stack.empty()) {
        // As in accumulatePilotCost, the references are dead after a push. No visited set is
        // needed for termination: candidates contain no PHI nodes, so their operands form no
        // cycle.
        auto &[I, Next] = Stack.back();
        if (Next < I->getNumOperands()) {
            auto *Op = dyn_cast<Instruction>(I->getOperand(Next++));
            if (Op && !PilotMap.count(Op))
                Stack.push_back({ Op, 0 });
            continue;
        }
        // Reached once all instruction operands have copies, and the builder appends at the end of
        // the block, so definitions come before uses in the pilot.
        Instruction *Copy = cloneIntoPilot(I);
        PilotMap[I] = Copy;
        Stack.pop_back();
    }
    return PilotMap[Root];
}

// First fit from StartHalfword upwards. Because roots arrive by priority, a root that finds no
// room is simply left in the shader while smaller ones after it may still fit.
bool ZunoPilotShader::allocatePilotSlot(Module &M, PilotRoot &R, uint32_t &End)
{
    End = 0;
    Type *Ty = R.Value->getType();
    const uint64_t Bits = Ty->getPrimitiveSizeInBits().getFixedSize();
    const uint64_t H = Bits / 16;
    // Types with an odd number of bytes, such as i8 or <3 x i8>, have no whole number of halfwords
    // and are refused.
    if ((Bits & 8) || StartHalfword > 255 || StartHalfword + H > zunop_halfwords || H == 0)
        return false;
    const unsigned Scalar = Ty->getScalarSizeInBits();
    for (uint64_t J = StartHalfword; J <= 255 && J + H <= zunop_halfwords; ++J) {
        // Byte offsets are multiples of 8 for 64-bit elements and of 4 for anything of 32 bits or
        // more. After a float at 0 and a half at 4, the next float skips byte 6 and goes to 8; a
        // later half can still take 6.
        if ((Scalar == 64 && (2 * J) % 8) || (Bits >= 32 && (2 * J) % 4))
            continue;
        bool Free = true;
        for (uint64_t K = J; K < J + H && Free; ++K)
            Free = !Bitmap.test(K);
        if (!Free)
            continue;
        for (uint64_t K = J; K < J + H; ++K)
            Bitmap.set(K);
        R.Slot = uint32_t(2 * J);
        R.Placed = true;

        IRBuilder<> &B = *Builder;
        Value *V = mapIntoPilot(R.Value);
        Value *Address = R.Slot == 0 ? DataArea
                                     : B.CreateInBoundsGEP(ArrayType::get(B.getInt8Ty(), 512), DataArea,
                                                           { B.getInt32(0), B.getInt32(R.Slot) });
        B.CreateStore(V, B.CreateBitCast(Address, Ty->getPointerTo(1)));

        cmpbe_chunk_MOMD *Momd = moduleMomd(M);
        mempool *Pool = kestrinContextPool(M.getContext());
        // The list is replaced by a pool copy with one more entry. A float in slot 8 adds { 8, 4,
        // 8 }: offset in the data area, size in bytes, and the equal offset in uniform memory.
        auto *List = static_cast<cmpbe_chunk_PLOC *>(
            Momd && Pool ? kestrin_pool_alloc(Pool, (uint64_t(Momd->nof_ploc) + 1) * sizeof(cmpbe_chunk_PLOC)) : nullptr);
        if (!List) {
            if (Momd)
                fail(M, "the pilot shader's data layout cannot be recorded: out of memory");
            return false;
        }
        std::copy(Momd->ploc, Momd->ploc + Momd->nof_ploc, List);
        List[Momd->nof_ploc] = { uint16_t(R.Slot), uint16_t(Bits / 8), uint16_t(R.Slot) };
        Momd->ploc = List;
        ++Momd->nof_ploc;
        End = uint32_t(R.Slot + Bits / 8);
        return true;
    }
    return false;
}

/* ---- the run ------------------------------------------------------------------ */

static uint32_t zunop_stage_code(const cmpbe_chunk_QCF2 *Record)
{
    if (!Record)
        return 7;
    if (Record->ccom)
        return 3;
    if (Record->cfra)
        return 1;
    if (Record->cver)
        return 0;
    if (Record->ctsc)
        return 4;
    if (Record->ctse)
        return 5;
    if (Record->cgeo)
        return 6;
    if (Record->cble)
        return 2;
    return 7;
}

static bool zunop_before(const ZunoPilotShader::PilotRoot &A, const ZunoPilotShader::PilotRoot &B)
{
    // Compares with "greater", so the most valuable root comes first and roots without textures,
    // loads or cost come last; the placement loop depends on that to stop early.
    return std::tie(A.Textures, A.Loads, A.Cost, A.Count) > std::tie(B.Textures, B.Loads, B.Cost, B.Count);
}

static bool zunop_set_tvar(mempool *Pool, cmpbe_chunk_FNMD *Fnmd, ArrayRef<uint32_t> Words)
{
    // The existing array is reused when the words fit, so memory is needed only to grow; false
    // means that this allocation failed.
    if (Words.size() > Fnmd->nof_tvar) {
        auto *List = static_cast<cmpbe_chunk_FSHA_variant *>(
            Pool ? kestrin_pool_alloc(Pool, Words.size() * sizeof(cmpbe_chunk_FSHA_variant)) : nullptr);
        if (!List)
            return false;
        Fnmd->tvar = List;
    }
    std::copy(Words.begin(), Words.end(), Fnmd->tvar);
    Fnmd->nof_tvar = uint32_t(Words.size());
    return true;
}

void ZunoPilotShader::scanFunction(Function &F, std::vector<PilotRoot> &Roots)
{
    /* Candidates: reachable blocks in depth-first preorder, visited from
     * the last to the first. */
    SmallVector<BasicBlock *, 16> Blocks(df_begin(&F.getEntryBlock()), df_end(&F.getEntryBlock()));
    DenseSet<const Value *> Members;
    SmallVector<Instruction *, 32> Candidates;
    // A block that defines a value precedes, in preorder, the blocks that use it, so this reversed
    // walk meets it after them. An operand from another block is therefore not a member yet, and a
    // candidate tree stays within one block; such an operand becomes a root itself.
    for (auto BB = Blocks.rbegin(); BB != Blocks.rend(); ++BB)
        for (Instruction &I : **BB) {
            if (isCandidate(I, Members) && Members.insert(&I).second)
                Candidates.push_back(&I);
            if (isa<PHINode>(I))
                continue;
            const unsigned ID = kestrinGetCalledIntrinsic(&I);
            // Collected over all scanned functions, since they share one data area and hence one
            // reserved range at its start.
            ViewportSeen |= ID == kestrin_viewport_transform_stcvt;
            YUVSeen |= ID == kestrin_yuv_fast_transform;
        }

    /* Roots: candidates that something outside the candidates uses. */
    SetVector<Instruction *> RootValues;
    auto one_element_insert = [](const Value *V) -> Instruction * {
        const auto *Insert = dyn_cast<InsertElementInst>(V);
        if (!Insert || cast<FixedVectorType>(Insert->getType())->getNumElements() != 1)
            return nullptr;
        return dyn_cast<Instruction>(Insert->getOperand(1));
    };
    for (Instruction *C : Candidates)
        for (User *U : C->users()) {
            auto *UI = dyn_cast<Instruction>(U);
            if (!UI || Members.count(UI))
                continue;
            Instruction *Root = C;
            // For a splat only the scalar is kept in the pilot and the shader rebuilds the vector:
            // a float spread to <4 x float> takes 4 bytes instead of 16.
            if (auto *Shuffle = dyn_cast<ShuffleVectorInst>(C)) {
                if (Instruction *Scalar = one_element_insert(Shuffle->getOperand(0)))
                    Root = Scalar;
            } else if (Instruction *Scalar = one_element_insert(C)) {
                Root = Scalar;
            }
            // The set keeps insertion order, which makes slot assignment deterministic, and merges
            // several splats of one scalar into one root.
            RootValues.insert(Root);
            break;
        }

    SmallPtrSet<const Instruction *, 16> Visited;
    for (Instruction *Root : RootValues) {
        PilotRoot R;
        R.Value = Root;
        Visited.clear();
        accumulatePilotCost(Visited, Root, R);
        Roots.push_back(R);
    }
}

bool ZunoPilotShader::runOnModule(Module &M)
{
    Pilot = nullptr;
    Builder.reset();
    PilotMap.clear();
    Table = DataArea = nullptr;
    ViewportSeen = YUVSeen = false;

    const cmpbe_chunk_QCF2 *ModuleRecord = kestrinModuleRecord(M);
    const cmpbe_chunk_MOMD *Momd = ModuleRecord ? ModuleRecord->momd : nullptr;
    if (Momd && Momd->essl_on_spirv)
        return false;
    Aggregated = Momd && Momd->aggregated_pilots;
    ResourceTables = Subtarget && Subtarget->HasShaderresourcetables;
    const uint32_t StageCode = zunop_stage_code(ModuleRecord);
    mempool *Pool = kestrinContextPool(M.getContext());

    std::vector<PilotRoot> ModuleRoots;
    SmallVector<Function *, 16> Functions;
    // The functions are listed beforehand because clones are added to the module during the loop
    // and must not be scanned again.
    for (Function &F : M)
        if (!F.isDeclaration())
            Functions.push_back(&F);
    for (Function *F : Functions) {
        cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(*F);
        if (!Record || (Record->fsha.variant & zunop_pilotee_bit) || !Record->fnmd)
            continue;
        SmallVector<uint32_t, 8> P, N;
        // P receives the variants that rely on the pilot and N the rest; a function without any of
        // the former is left alone.
        for (uint32_t I = 0; I < Record->fnmd->nof_tvar; ++I)
            (Record->fnmd->tvar[I] & zunop_pilotee_bit ? P : N).push_back(Record->fnmd->tvar[I]);
        if (P.empty())
            continue;

        std::vector<PilotRoot> Roots;
        scanFunction(*F, Roots);
        uint32_t Largest = 0, Costly = 0;
        bool Uses = false;
        for (const PilotRoot &R : Roots) {
            Largest = std::max(Largest, R.Cost);
            Costly += R.Cost != 0;
            Uses |= R.Textures || R.Loads;
        }
        // Worth a pilot with one root of cost 6 or more, eight roots of any cost, or any texture
        // or uniform load. A single pow (6) is enough, a lone scalar fmul (2) is not.
        if (!(Largest > 5 || Costly > 7 || Uses))
            continue;

        if (!N.empty()) {
            ValueToValueMapTy Map;
            Function *Clone = CloneFunction(F, Map);
            Clone->setName(F->getName() + "__pilotee");
            // The original keeps its code for the variants in N, so from here on the roots are the
            // clone's instructions. With N empty, the function itself is rewritten.
            for (PilotRoot &R : Roots)
                R.Value = cast<Instruction>(Map[R.Value]);
            cmpbe_chunk_EBIN *CloneRecord = nullptr;
            if (KestrinFunctionMetadata::copyTo(*F, *Clone, M))
                CloneRecord = kestrinFunctionRecord(*Clone);
            if (!CloneRecord || !CloneRecord->fnmd || !zunop_set_tvar(Pool, CloneRecord->fnmd, P) ||
                !zunop_set_tvar(Pool, Record->fnmd, N)) {
                fail(M, "the pilotee of \"" + F->getName() + "\" cannot get its record: out of memory");
                return true;
            }
        }
        // Reversing before the stable sort puts the root found last first among equals.
        std::reverse(Roots.begin(), Roots.end());
        std::stable_sort(Roots.begin(), Roots.end(), zunop_before);
        ModuleRoots.insert(ModuleRoots.end(), Roots.begin(), Roots.end());
        std::stable_sort(ModuleRoots.begin(), ModuleRoots.end(), zunop_before);
    }
    // Nothing has changed at this point: a function is cloned only if it has roots, and these
    // would be in the list.
    if (ModuleRoots.empty())
        return false;

    const uint32_t Reserved = (ViewportSeen ? 32 : 0) + (YUVSeen ? 16 : 0);
    if (!initPilotBuilder(M, StageCode, Reserved))
        return true;

    uint32_t HighWater = 0;
    SmallVector<PilotRoot *, 16> Rewrites;
    for (size_t I = 0; I < ModuleRoots.size(); ++I) {
        PilotRoot &R = ModuleRoots[I];
        // Sorted order guarantees that all following roots are just as worthless, so the loop can
        // end here.
        if (!R.Cost && !R.Textures && !R.Loads)
            break;
        // Comparing only with placed roots lets a computation found in several functions take one
        // slot and one pilot copy.
        for (size_t K = 0; K < I; ++K)
            if (ModuleRoots[K].Placed && isSameComputation(ModuleRoots[K].Value, R.Value)) {
                R.Slot = ModuleRoots[K].Slot;
                R.Placed = true;
                break;
            }
        uint32_t End;
        if (!R.Placed && allocatePilotSlot(M, R, End))
            HighWater = std::max(HighWater, End);
        if (R.Placed)
            Rewrites.push_back(&R);
    }

    // A root can also be an operand inside another root's tree. Replacing uses any earlier would
    // put reads of pilot results into trees that are still to be compared or copied into the
    // pilot.
    for (PilotRoot *R : Rewrites) {
        kestrinReplaceUsesWithFAURead(R->Value, R->Slot);
        cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(*R->Value->getFunction());
        // A function has many roots but is marked once: after the first, the name is no longer
        // empty. The name points to a string literal, so it needs no pool memory.
        if (Record && Record->fnmd && Record->fnmd->pilot_name.size == 0) {
            Record->fsha.variant |= zunop_pilotee_bit;
            Record->fnmd->pilot_name = cmpbe_chunk_STRI{ uint32_t(strlen(zunop_pilot_name)),
                                                         reinterpret_cast<u8 *>(const_cast<char *>(zunop_pilot_name)) };
        }
    }
    // The terminator has to come last, since each placed root appends its copies and store at the
    // end of the same block.
    Builder->CreateRetVoid();
    if (HighWater)
        if (cmpbe_chunk_MOMD *Written = moduleMomd(M))
            Written->max_prealloc_addr = HighWater;
    return true;
}

ModulePass *llvm::createZunoPilotShaderPass(TargetMachine &TM)
{
    return new ZunoPilotShader(TM);
}
