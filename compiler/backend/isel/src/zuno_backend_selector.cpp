/* The DAG instruction selector: LLVM's SelectionDAGISel with the GPU's
 * hooks. Each block's DAG is checked before matching (a node the selector
 * cannot select fails the function with a diagnostic instead of reaching
 * LLVM's fatal "Cannot select"), the register-part and segment nodes are
 * selected by hand, everything else by the matcher generated from
 * target/KestrinPatterns.td, and after matching the instructions the GPU
 * lacks are replaced and memory accesses get their segment modifiers. */
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/Analysis/MemoryLocation.h>
#include <llvm/Analysis/TypeBasedAliasAnalysis.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/CodeGen/SelectionDAGISel.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>
#include <llvm/Support/Timer.h>
#include <llvm/Support/raw_ostream.h>

#include <list>

#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

/* ---- Modifier lists -------------------------------------------------------- */

namespace {

/* A modifier's code by name; every name used here is in the table. */
unsigned kestrinp_mod(StringRef Name)
{
    return kestrinFindModifier(Name);
}

unsigned kestrinp_list_count(uint64_t List)
{
    return unsigned(List >> 4) & 0xF;
}

} // namespace

Optional<uint64_t> llvm::kestrinAppendModifier(uint64_t List, unsigned Code)
{
    const unsigned N = kestrinp_list_count(List);
    if (N >= 7 || Code == 0 || Code > 255)
        return None;
    List |= uint64_t(Code) << (8 * (N + 1));
    return (List & ~uint64_t(0xF0)) | (uint64_t(N + 1) << 4);
}

uint64_t llvm::kestrinModifierListOfNames(ArrayRef<StringRef> Names)
{
    uint64_t List = 0;
    for (StringRef Name : Names)
        if (Optional<uint64_t> Next = kestrinAppendModifier(List, kestrinp_mod(Name)))
            List = *Next;
    return List;
}

/* ---- Conditions ------------------------------------------------------------ */

Optional<uint64_t> llvm::kestrinConditionList(ISD::CondCode CC, KestrinCondFamily Family)
{
    StringRef Name;
    switch (Family) {
    case KestrinCondFamily::FloatOrdered:
        switch (CC) {
        case ISD::SETOEQ: Name = "eq"; break;
        case ISD::SETOGT: Name = "gt"; break;
        case ISD::SETOGE: Name = "ge"; break;
        case ISD::SETOLT: Name = "lt"; break;
        case ISD::SETOLE: Name = "le"; break;
        case ISD::SETUNE: Name = "ne"; break;
        default: return None;
        }
        break;
    case KestrinCondFamily::FloatUnorderedInverse:
        /* An unordered order holds exactly when the opposite ordered one
         * fails: the instruction computes that one and the user inverts. */
        switch (CC) {
        case ISD::SETUGT: Name = "le"; break;
        case ISD::SETUGE: Name = "lt"; break;
        case ISD::SETULT: Name = "ge"; break;
        case ISD::SETULE: Name = "gt"; break;
        default: return None;
        }
        break;
    case KestrinCondFamily::Equality:
        switch (CC) {
        case ISD::SETEQ: Name = "eq"; break;
        case ISD::SETNE: Name = "ne"; break;
        default: return None;
        }
        break;
    case KestrinCondFamily::SignedOrder:
        switch (CC) {
        case ISD::SETGT: Name = "gt"; break;
        case ISD::SETGE: Name = "ge"; break;
        case ISD::SETLT: Name = "lt"; break;
        case ISD::SETLE: Name = "le"; break;
        default: return None;
        }
        break;
    case KestrinCondFamily::UnsignedOrder:
        switch (CC) {
        case ISD::SETUGT: Name = "gt"; break;
        case ISD::SETUGE: Name = "ge"; break;
        case ISD::SETULT: Name = "lt"; break;
        case ISD::SETULE: Name = "le"; break;
        default: return None;
        }
        break;
    }
    return kestrinModifierListOfNames({ Name });
}

/* ---- Segments ----------------------------------------------------------------- */

unsigned llvm::kestrinSegmentModifier(unsigned AddrSpace)
{
    switch (AddrSpace) {
    case 3:
        return kestrinp_mod("wgl");
    case 0:
    case 103:
        return kestrinp_mod("tl");
    case 100:
        return kestrinp_mod("pka");
    default:
        return 0;
    }
}

bool llvm::kestrinSegmentPreservesNull(const KestrinMachineFunctionInfo &Info)
{
    const cmpbe_chunk_QCF2 *Record = Info.getModuleRecord();
    if (!Record)
        return true;
    if (Record->cble)
        return false;
    Optional<uint32_t> Code = getModuleStageCode(Info);
    return !Code || *Code == 3 || *Code == 5;
}

/* ---- Varying loads -------------------------------------------------------------- */

Optional<KestrinVaryingLoad> llvm::kestrinVaryingLoadKind(StringRef Name)
{
    return StringSwitch<Optional<KestrinVaryingLoad>>(Name)
        .Case("llvm.kestrin.ld.var.auto.t", KestrinVaryingLoad::AutoT)
        .Case("llvm.kestrin.ld.var.center.auto.t", KestrinVaryingLoad::CenterAutoT)
        .Case("llvm.kestrin.ld.var.center.t", KestrinVaryingLoad::CenterT)
        .Case("llvm.kestrin.ld.var.flat", KestrinVaryingLoad::Flat)
        .Case("llvm.kestrin.ld.var.flat.auto", KestrinVaryingLoad::FlatAuto)
        .Case("llvm.kestrin.ld.var.sys", KestrinVaryingLoad::Sys)
        .Case("llvm.kestrin.ld.var.sys.center", KestrinVaryingLoad::SysCenter)
        .Case("llvm.kestrin.ld.var.t", KestrinVaryingLoad::T)
        .Case("llvm.kestrin.ld.var.uflat", KestrinVaryingLoad::UFlat)
        .Default(None);
}

uint64_t llvm::kestrinVaryingLoadList(KestrinVaryingLoad Kind, EVT T, uint32_t M)
{
    using K = KestrinVaryingLoad;
    SmallVector<StringRef, 7> Names;
    if (T.isVector()) {
        const unsigned N = T.getVectorNumElements();
        Names.push_back(N == 2 ? "v2" : N == 3 ? "v3" : "v4");
    }
    const bool Auto = Kind == K::AutoT || Kind == K::CenterAutoT || Kind == K::FlatAuto;
    const bool Flat = Kind == K::Flat || Kind == K::FlatAuto || Kind == K::UFlat;
    const bool Sys = Kind == K::Sys || Kind == K::SysCenter;
    if (Auto) {
        Names.push_back("auto");
    } else {
        EVT E = T.getScalarType();
        if (E.isFloatingPoint())
            Names.push_back(E == MVT::f16 ? "f16" : "f32");
        else
            Names.push_back(Kind == K::UFlat ? "u32" : "s32");
    }
    const uint32_t H = M >> 16, L = M & 0xFFFF;
    if (Flat) {
        if (M == 1)
            Names.push_back("and");
        else if (M == 2)
            Names.push_back("or");
        return kestrinModifierListOfNames(Names);
    }
    if (Sys) {
        Names.push_back(H == 0 ? "frag_z" : H == 1 ? "frag_w" : "point");
        Names.push_back("clobber");
    } else {
        Names.push_back(H == 1 ? "clobber" : "store");
    }
    Names.push_back(L == 1 ? "centroid" : L == 3 ? "explicit" : L == 0 ? "center" : "sample");
    return kestrinModifierListOfNames(Names);
}

/* ---- Texture lists ------------------------------------------------------------------ */

uint64_t llvm::kestrinLaneWidthList32(uint64_t V)
{
    switch (V) {
    case 0: return kestrinModifierListOfNames({ "v4" });
    case 1: return kestrinModifierListOfNames({ "v8" });
    case 2: return kestrinModifierListOfNames({ "v16", "pass1" });
    case 3: return kestrinModifierListOfNames({ "v16", "pass2" });
    case 4: return kestrinModifierListOfNames({ "v32", "pass1" });
    case 5: return kestrinModifierListOfNames({ "v32", "pass2" });
    case 6: return kestrinModifierListOfNames({ "v32", "pass3" });
    default: return kestrinModifierListOfNames({ "v32", "pass4" });
    }
}

uint64_t llvm::kestrinLaneWidthList16(uint64_t V)
{
    switch (V) {
    case 0: return kestrinModifierListOfNames({ "v2" });
    case 1: return kestrinModifierListOfNames({ "v4" });
    case 2: return kestrinModifierListOfNames({ "v8", "pass1" });
    case 3: return kestrinModifierListOfNames({ "v8", "pass2" });
    case 4: return kestrinModifierListOfNames({ "v16", "pass1" });
    case 5: return kestrinModifierListOfNames({ "v16", "pass2" });
    case 6: return kestrinModifierListOfNames({ "v16", "pass3" });
    default: return kestrinModifierListOfNames({ "v16", "pass4" });
    }
}

uint64_t llvm::kestrinComputedLodList(uint64_t Word)
{
    SmallVector<StringRef, 4> Names;
    if (!(Word & (1u << 29)))
        Names.push_back("center");
    Names.push_back("computed_lod");
    Names.push_back("store");
    if (Word & (1u << 28))
        Names.push_back("skip");
    return kestrinModifierListOfNames(Names);
}

/* ---- Hand selection ---------------------------------------------------------------- */

int llvm::kestrinRegisterClassForBits(unsigned Bits)
{
    switch (Bits) {
    case 8:
    case 16:
    case 24:
    case 32:
        return Kestrin::GPRegsRegClassID;
    case 48:
    case 64:
        return Kestrin::GP64RegsRegClassID;
    case 96:
        return Kestrin::GP96RegsRegClassID;
    case 128:
        return Kestrin::GP128RegsRegClassID;
    case 160:
        return Kestrin::GP160RegsRegClassID;
    case 192:
        return Kestrin::GP192RegsRegClassID;
    case 224:
        return Kestrin::GP224RegsRegClassID;
    case 256:
        return Kestrin::GP256RegsRegClassID;
    default:
        return -1;
    }
}

unsigned llvm::kestrinLowSubRegIndex(unsigned Bits)
{
    if (Bits <= 32)
        return Kestrin::subreg_0;
    if (Bits <= 64)
        return Kestrin::subreg_0_subreg_1;
    if (Bits <= 96)
        return Kestrin::subreg_0_subreg_1_subreg_2;
    if (Bits <= 128)
        return Kestrin::subreg_0_subreg_1_subreg_2_subreg_3;
    if (Bits <= 160)
        return Kestrin::subreg_0_subreg_1_subreg_2_subreg_3_subreg_4;
    if (Bits <= 192)
        return Kestrin::subreg_0_subreg_1_subreg_2_subreg_3_subreg_4_subreg_5;
    return Kestrin::subreg_0_subreg_1_subreg_2_subreg_3_subreg_4_subreg_5_subreg_6;
}

/* ---- What the selector selects ---------------------------------------------------- */

namespace {

bool kestrinp_is(EVT VT, std::initializer_list<MVT> Types)
{
    if (!VT.isSimple())
        return false;
    for (MVT T : Types)
        if (VT.getSimpleVT() == T)
            return true;
    return false;
}

/* Every user of N is one of the given opcodes. */
bool kestrinp_only_feeds(const SDNode *N, std::initializer_list<unsigned> Opcodes)
{
    for (const SDNode *U : N->uses()) {
        bool Found = false;
        for (unsigned Opc : Opcodes)
            Found |= U->getOpcode() == Opc;
        if (!Found)
            return false;
    }
    return true;
}

/* The register-format types the memory patterns load and store whole. */
bool kestrinp_whole_memory_type(EVT VT)
{
    return kestrinp_is(VT, { MVT::i8,    MVT::i16,   MVT::f16,   MVT::v2i8,  MVT::i32,  MVT::v2i16, MVT::v4i8,
                             MVT::f32,   MVT::v2f16, MVT::i64,   MVT::v2i32, MVT::f64,  MVT::v2f32, MVT::v4i16,
                             MVT::v4f16, MVT::v8i8,  MVT::v3i32, MVT::v3f32, MVT::v4i32, MVT::v4f32, MVT::v2i64,
                             MVT::v2f64, MVT::v8i16, MVT::v8f16, MVT::v16i8 });
}

bool kestrinp_covers_load(const LoadSDNode *L, MVT Ptr)
{
    if (!L->isUnindexed() || L->getBasePtr().getValueType() != Ptr)
        return false;
    if (L->getExtensionType() == ISD::NON_EXTLOAD)
        return L->getMemoryVT() == L->getValueType(0) && kestrinp_whole_memory_type(L->getValueType(0));
    if (L->getValueType(0) == MVT::i32)
        return kestrinp_is(L->getMemoryVT(), { MVT::i8, MVT::i16 });
    if (L->getValueType(0) == MVT::i16)
        return L->getMemoryVT() == MVT::i8;
    /* To 64 bits from 8, 16 or 32 bits. */
    if (L->getValueType(0) == MVT::i64)
        return kestrinp_is(L->getMemoryVT(), { MVT::i8, MVT::i16, MVT::i32 });
    return false;
}

bool kestrinp_covers_store(const StoreSDNode *S, MVT Ptr)
{
    if (!S->isUnindexed() || S->getBasePtr().getValueType() != Ptr)
        return false;
    EVT VT = S->getValue().getValueType();
    if (!S->isTruncatingStore())
        return S->getMemoryVT() == VT && kestrinp_whole_memory_type(VT);
    if (VT == MVT::i32)
        return kestrinp_is(S->getMemoryVT(), { MVT::i8, MVT::i16 });
    if (VT == MVT::i16)
        return S->getMemoryVT() == MVT::i8;
    return VT == MVT::i64 && kestrinp_is(S->getMemoryVT(), { MVT::i8, MVT::i16, MVT::i32 });
}

/* The boolean of a compare has its operands' width. */
/* The float codes that leave NaN operands open. */
bool kestrinp_is_float_dont_care(ISD::CondCode CC)
{
    switch (CC) {
    case ISD::SETEQ:
    case ISD::SETNE:
    case ISD::SETLT:
    case ISD::SETLE:
    case ISD::SETGT:
    case ISD::SETGE:
        return true;
    default:
        return false;
    }
}

/* The float compare codes the patterns take: one compare, its inverse, or
 * a short sequence of compares. */
bool kestrinp_float_code_selects(ISD::CondCode CC)
{
    return kestrinConditionList(CC, KestrinCondFamily::FloatOrdered) ||
           kestrinConditionList(CC, KestrinCondFamily::FloatUnorderedInverse) || kestrinp_is_float_dont_care(CC) ||
           CC == ISD::SETO || CC == ISD::SETUO || CC == ISD::SETONE || CC == ISD::SETUEQ;
}

bool kestrinp_covers_setcc(const SDNode *N, bool Fp64)
{
    EVT VT = N->getOperand(0).getValueType();
    ISD::CondCode CC = cast<CondCodeSDNode>(N->getOperand(2))->get();
    /* Packed lanes compare lane by lane into a vector of lane masks. */
    if (kestrinp_is(VT, { MVT::v2i16, MVT::v4i8, MVT::v2i8 }) && N->getValueType(0) == VT)
        return kestrinConditionList(CC, KestrinCondFamily::Equality) ||
               kestrinConditionList(CC, KestrinCondFamily::SignedOrder) ||
               kestrinConditionList(CC, KestrinCondFamily::UnsignedOrder);
    if (!VT.isSimple() || N->getValueType(0) != MVT::getIntegerVT(unsigned(VT.getSizeInBits())))
        return false;
    /* 64-bit compares too: without 64-bit clauses the inserter compares the
     * words (FMA_PSEUDO_CMP_*). */
    if (kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 }))
        return kestrinConditionList(CC, KestrinCondFamily::Equality) ||
               kestrinConditionList(CC, KestrinCondFamily::SignedOrder) ||
               kestrinConditionList(CC, KestrinCondFamily::UnsignedOrder);
    /* Doubles as floats, on GPUs with the double instructions
     * (KestrinPatterns.td). */
    if (VT == MVT::f64 && !Fp64)
        return false;
    if (VT == MVT::f64 || VT == MVT::f32 || VT == MVT::f16)
        return kestrinp_float_code_selects(CC);
    return false;
}

} // namespace

/* The operation a read-modify-write atomic names in its instruction's list,
 * or null for any other node. */
static const char *kestrinp_atomic_operation(unsigned Opcode)
{
    switch (Opcode) {
    case ISD::ATOMIC_LOAD_ADD: return "aadd";
    case ISD::ATOMIC_LOAD_AND: return "aand";
    case ISD::ATOMIC_LOAD_OR: return "aor";
    case ISD::ATOMIC_LOAD_XOR: return "axor";
    case ISD::ATOMIC_LOAD_MIN: return "asmin";
    case ISD::ATOMIC_LOAD_MAX: return "asmax";
    case ISD::ATOMIC_LOAD_UMIN: return "aumin";
    case ISD::ATOMIC_LOAD_UMAX: return "aumax";
    default: return nullptr;
    }
}

/* Atomic loads and stores of a word or a pair are the plain accesses of
 * their width: the GPU reads and writes an aligned word or pair whole. Kept
 * volatile, so no later walk merges, splits or drops them. */
static void kestrinp_plain_atomic_accesses(SelectionDAG &DAG)
{
    SmallVector<AtomicSDNode *, 8> Work;
    for (SDNode &N : DAG.allnodes())
        if (N.getOpcode() == ISD::ATOMIC_LOAD || N.getOpcode() == ISD::ATOMIC_STORE)
            Work.push_back(cast<AtomicSDNode>(&N));
    if (Work.empty())
        return;
    MachineFunction &MF = DAG.getMachineFunction();
    for (AtomicSDNode *A : Work) {
        const MachineMemOperand *Old = A->getMemOperand();
        MachineMemOperand *MMO = MF.getMachineMemOperand(Old->getPointerInfo(), Old->getFlags() | MachineMemOperand::MOVolatile,
                                                         Old->getSize(), Old->getAlign(), Old->getAAInfo());
        SDLoc DL(A);
        const EVT Mem = A->getMemoryVT();
        if (A->getOpcode() == ISD::ATOMIC_LOAD) {
            const EVT VT = A->getValueType(0);
            SDValue L = Mem == VT ? DAG.getLoad(VT, DL, A->getChain(), A->getBasePtr(), MMO)
                                  : DAG.getExtLoad(ISD::EXTLOAD, DL, VT, A->getChain(), A->getBasePtr(), Mem, MMO);
            DAG.ReplaceAllUsesWith(A, L.getNode());
        } else {
            SDValue V = A->getOperand(2);
            SDValue S = Mem == V.getValueType() ? DAG.getStore(A->getChain(), DL, V, A->getBasePtr(), MMO)
                                                : DAG.getTruncStore(A->getChain(), DL, V, A->getBasePtr(), Mem, MMO);
            DAG.ReplaceAllUsesWith(SDValue(A, 0), S);
        }
    }
    DAG.RemoveDeadNodes();
}

/* The atomics selection builds by hand: the read-modify-writes, the
 * exchange and the compare-exchange. */
static bool kestrinp_is_atomic(unsigned Opcode)
{
    return kestrinp_atomic_operation(Opcode) || Opcode == ISD::ATOMIC_SWAP || Opcode == ISD::ATOMIC_CMP_SWAP;
}

bool llvm::kestrinSelectorCovers(const SDNode *N, const KestrinSubtarget &ST)
{
    if (N->isMachineOpcode())
        return true;
    const MVT Ptr = ST.hasPointers32() ? MVT::i32 : MVT::i64;
    const bool Fp64 = ST.hasIsaImplementsInstructionsFp64();
    EVT VT = N->getNumValues() ? N->getValueType(0) : EVT(MVT::Other);
    auto Operand = [N](unsigned I) { return N->getOperand(I).getValueType(); };
    /* Atomics on a word or a pair of their own width (subtraction arrives
     * as the addition of the negated operand; a float exchanges as its
     * bits): every operand after the address has the value's type. */
    if (kestrinp_is_atomic(N->getOpcode())) {
        const auto *A = cast<AtomicSDNode>(N);
        const bool Bits = N->getOpcode() == ISD::ATOMIC_SWAP && VT == MVT::f32;
        if (!((VT == MVT::i32 || VT == MVT::i64 || Bits) && A->getMemoryVT() == VT &&
              A->getBasePtr().getValueType() == Ptr))
            return false;
        for (unsigned I = 2; I < N->getNumOperands(); ++I)
            if (Operand(I) != VT)
                return false;
        return true;
    }
    switch (N->getOpcode()) {
    /* What LLVM's selection keeps, drops or selects itself. */
    case ISD::EntryToken:
    case ISD::BasicBlock:
    case ISD::Register:
    case ISD::RegisterMask:
    case ISD::HANDLENODE:
    case ISD::MDNODE_SDNODE:
    case ISD::TargetConstant:
    case ISD::TargetConstantFP:
    case ISD::TargetGlobalAddress:
    case ISD::TargetExternalSymbol:
    case ISD::TargetFrameIndex:
    case ISD::MCSymbol:
    case ISD::CopyFromReg:
    case ISD::CopyToReg:
    case ISD::EH_LABEL:
    case ISD::ANNOTATION_LABEL:
    case ISD::LIFETIME_START:
    case ISD::LIFETIME_END:
    case ISD::PSEUDO_PROBE:
    case ISD::AssertSext:
    case ISD::AssertZext:
    case ISD::AssertAlign:
    case ISD::TokenFactor:
    case ISD::UNDEF:
    case ISD::FREEZE:
        return true;
    /* Operands the patterns of their users consume. */
    case ISD::CONDCODE:
        return kestrinp_only_feeds(N, { ISD::SETCC });
    case ISD::ExternalSymbol:
        return kestrinp_only_feeds(N, { KestrinISD::FAU_RAM_ARG });

    case ISD::Constant:
        return kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 });
    case ISD::GlobalAddress:
        return VT == MVT::i32 || VT == MVT::i64;
    case ISD::FrameIndex:
        return VT == MVT::i64 || VT == MVT::i32;
    case ISD::ConstantFP:
        return VT == MVT::f32 || VT == MVT::f16 || VT == MVT::f64;
    case KestrinISD::FAU_RAM_ARG:
        return (VT == MVT::i32 || VT == MVT::i64) && N->getOperand(0).getOpcode() == ISD::ExternalSymbol &&
               isa<ConstantSDNode>(N->getOperand(1));

    case ISD::ADD:
    case ISD::SUB:
    case ISD::MUL:
    case ISD::AND:
    case ISD::OR:
    case ISD::XOR:
        /* Lane-wise on the packed vectors. */
        if (kestrinp_is(VT, { MVT::v2i16, MVT::v4i8, MVT::v2i8 }))
            return Operand(0) == VT && Operand(1) == VT;
        return kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 }) && Operand(0) == VT && Operand(1) == VT;
    case ISD::SDIV:
    case ISD::UDIV:
    case ISD::SREM:
    case ISD::UREM:
        return kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 }) && Operand(0) == VT && Operand(1) == VT;
    case ISD::SHL:
    case ISD::SRL:
    case ISD::SRA:
        if (kestrinp_is(VT, { MVT::v2i16, MVT::v4i8, MVT::v2i8 }))
            return Operand(0) == VT && Operand(1) == VT;
        return kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 }) && Operand(0) == VT &&
               (Operand(1) == MVT::i32 || Operand(1) == VT);
    case ISD::CTLZ:
    case ISD::CTLZ_ZERO_UNDEF:
        return kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 }) && Operand(0) == VT;
    case ISD::ROTL:
        return kestrinp_is(VT, { MVT::i32, MVT::i64 }) && Operand(0) == VT &&
               (Operand(1) == MVT::i32 || (VT == MVT::i64 && Operand(1) == MVT::i64));
    case ISD::BUILD_VECTOR: {
        /* The elements all have one type: the lane's, or a word whose low
         * bits the lane takes. */
        const EVT E = Operand(0);
        if (VT == MVT::v4i8)
            return N->getNumOperands() == 4 && (E == MVT::i8 || E == MVT::i32);
        return N->getNumOperands() == 2 && ((VT == MVT::v2i16 && (E == MVT::i16 || E == MVT::i32)) ||
                                            (VT == MVT::v2f16 && E == MVT::f16) ||
                                            (VT == MVT::v2i8 && (E == MVT::i8 || E == MVT::i32)));
    }
    case ISD::INSERT_SUBVECTOR: {
        /* A pair over the low or high half of a quad. */
        const auto *At = dyn_cast<ConstantSDNode>(N->getOperand(2));
        return ((VT == MVT::v4i32 && Operand(1) == MVT::v2i32) || (VT == MVT::v4f32 && Operand(1) == MVT::v2f32)) &&
               Operand(0) == VT && At && (At->getZExtValue() == 0 || At->getZExtValue() == 2);
    }
    case ISD::CTPOP:
        return VT == MVT::i32 && Operand(0) == VT;
    case ISD::FDIV:
        /* Halves through the single-precision division (KestrinHalfPatterns.td). */
        return (kestrinp_is(VT, { MVT::f32, MVT::f16 }) || (VT == MVT::f64 && Fp64)) && Operand(0) == VT &&
               Operand(1) == VT;
    case ISD::BSWAP:
        return kestrinp_is(VT, { MVT::i16, MVT::i32, MVT::i64 }) && Operand(0) == VT;
    case KestrinISD::NOT:
        return VT == MVT::i32;
    case KestrinISD::IMULD:
        return VT == MVT::i64 && Operand(0) == MVT::i32 && Operand(1) == MVT::i32 &&
               ST.hasIsaImplementsInstructionImuld();
    case ISD::FADD:
    case ISD::FMUL:
    case ISD::FMINNUM:
    case ISD::FMAXNUM:
    case ISD::FMA:
        /* Halves through the two-lane instructions (KestrinHalfPatterns.td). */
        return kestrinp_is(VT, { MVT::f32, MVT::f16, MVT::v2f16 }) || (VT == MVT::f64 && Fp64);

    case ISD::SETCC:
        return kestrinp_covers_setcc(N, Fp64);
    case ISD::VSELECT:
        if (VT == MVT::v2f16)
            return Operand(0) == MVT::v2i16 && Operand(1) == VT && Operand(2) == VT;
        return kestrinp_is(VT, { MVT::v2i16, MVT::v4i8, MVT::v2i8 }) && Operand(0) == VT && Operand(1) == VT &&
               Operand(2) == VT;
    case ISD::SELECT:
        return kestrinp_is(Operand(0), { MVT::i8, MVT::i16, MVT::i32, MVT::i64 }) &&
               kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::f32, MVT::f16, MVT::i64, MVT::v2f16, MVT::v2i16,
                                 MVT::v4i8, MVT::v2i8 });

    case ISD::SINT_TO_FP:
    case ISD::UINT_TO_FP:
        return (VT == MVT::f32 && kestrinp_is(Operand(0), { MVT::i8, MVT::i16, MVT::i32, MVT::i64 })) ||
               (VT == MVT::f16 && kestrinp_is(Operand(0), { MVT::i8, MVT::i16, MVT::i32 })) ||
               (VT == MVT::f64 && Fp64 && kestrinp_is(Operand(0), { MVT::i8, MVT::i16, MVT::i32, MVT::i64 }));
    case ISD::FP_TO_SINT:
    case ISD::FP_TO_UINT:
        /* Truncating conversions (KestrinPatterns.td). */
        if (Operand(0) == MVT::f32)
            return kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 });
        if (Operand(0) == MVT::f16)
            return kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32 });
        return Operand(0) == MVT::f64 && Fp64 && kestrinp_is(VT, { MVT::i32, MVT::i64 });
    case ISD::SIGN_EXTEND:
    case ISD::ZERO_EXTEND:
    case ISD::ANY_EXTEND:
        return (VT == MVT::i64 && kestrinp_is(Operand(0), { MVT::i8, MVT::i16, MVT::i32 })) ||
               (VT == MVT::i32 && kestrinp_is(Operand(0), { MVT::i8, MVT::i16 })) ||
               (VT == MVT::i16 && Operand(0) == MVT::i8) || (VT == MVT::v2i16 && Operand(0) == MVT::v2i8);
    case ISD::TRUNCATE:
        return (VT == MVT::i32 && Operand(0) == MVT::i64) ||
               (kestrinp_is(VT, { MVT::i8, MVT::i16 }) && kestrinp_is(Operand(0), { MVT::i32, MVT::i64 })) ||
               (VT == MVT::i8 && Operand(0) == MVT::i16);
    case ISD::SIGN_EXTEND_INREG: {
        const EVT Inner = cast<VTSDNode>(N->getOperand(1))->getVT();
        return Inner == MVT::i1 ? kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 })
                                : (VT == MVT::i16 && Inner == MVT::i8) ||
                                      (VT == MVT::i32 && kestrinp_is(Inner, { MVT::i8, MVT::i16 })) ||
                                      (VT == MVT::i64 && kestrinp_is(Inner, { MVT::i8, MVT::i16, MVT::i32 }));
    }
    case ISD::FP_EXTEND:
        return VT == MVT::f32 && Operand(0) == MVT::f16;
    case ISD::FP_ROUND:
        return (VT == MVT::f16 && Operand(0) == MVT::f32) || (VT == MVT::v2f16 && Operand(0) == MVT::v2f32);
    case ISD::VALUETYPE:
        return kestrinp_only_feeds(N, { ISD::SIGN_EXTEND_INREG, ISD::AssertSext, ISD::AssertZext });

    case ISD::LOAD:
        return kestrinp_covers_load(cast<LoadSDNode>(N), Ptr);
    case ISD::STORE:
        return kestrinp_covers_store(cast<StoreSDNode>(N), Ptr);

    case KestrinISD::EOS:
        return true;
    case KestrinISD::Ret:
        /* The registers holding the returned values, then the glue of
         * their copies. */
        for (unsigned I = 1; I < N->getNumOperands(); ++I)
            if (N->getOperand(I).getOpcode() != ISD::Register &&
                !(I + 1 == N->getNumOperands() && N->getOperand(I).getValueType() == MVT::Glue))
                return false;
        return true;
    /* Calls (KestrinCalls.td): the sequence's amounts, a callee that is a
     * symbol or a 32- or 64-bit address, the argument registers, the mask
     * and the glue of the argument copies. */
    case ISD::CALLSEQ_START:
    case ISD::CALLSEQ_END:
        return isa<ConstantSDNode>(N->getOperand(1)) && isa<ConstantSDNode>(N->getOperand(2));
    case KestrinISD::Call:
        if (!kestrinp_is(Operand(1), { MVT::i32, MVT::i64 }))
            return false;
        for (unsigned I = 2; I < N->getNumOperands(); ++I) {
            const unsigned Op = N->getOperand(I).getOpcode();
            if (Op != ISD::Register && Op != ISD::RegisterMask &&
                !(I + 1 == N->getNumOperands() && N->getOperand(I).getValueType() == MVT::Glue))
                return false;
        }
        return true;
    case ISD::BR:
        return true;
    case ISD::BRCOND:
        /* A 64-bit boolean (of a 64-bit compare) is 0 or 1 in its low
         * word; a narrow one is widened. */
        return Operand(1) == MVT::i32 || Operand(1) == MVT::i64 || Operand(1) == MVT::i8 || Operand(1) == MVT::i16;

    /* GPU intrinsics with patterns, and the memory fence. */
    case KestrinISD::GPU_INTRINSIC_barrier:
    case KestrinISD::FENCE:
        return true;
    case KestrinISD::GPU_INTRINSIC_private_addV3combine:
        return (VT == MVT::i32 || VT == MVT::i64) && Operand(0) == VT && Operand(1) == VT;

    /* Selected after the main pass, on their own. */
    case KestrinISD::IN_NEG:
        return kestrinp_is(VT, { MVT::f32, MVT::f16, MVT::v2f16, MVT::i64, MVT::i32, MVT::i16, MVT::i8 });
    case KestrinISD::IN_ABS:
        return kestrinp_is(VT, { MVT::f32, MVT::f16, MVT::v2f16 });
    case KestrinISD::OUT_SPLAT_BIT0:
        return kestrinp_is(VT, { MVT::i8, MVT::i16, MVT::i32, MVT::i64 }) && Operand(0) == VT;
    case KestrinISD::OUT_CLAMP_0_1:
    case KestrinISD::OUT_CLAMP_0_INF:
    case KestrinISD::OUT_CLAMP_M1_1:
        return VT == MVT::f32 && Operand(0) == VT;
    case KestrinISD::IN_WIDEN_H:
    case KestrinISD::IN_WIDEN_L:
        return VT == MVT::f32 && kestrinp_is(Operand(0), { MVT::i32, MVT::v2i16, MVT::v2f16 });
    case KestrinISD::IN_SWIZZLE_YY:
        return kestrinp_is(VT, { MVT::i16, MVT::f16 }) && kestrinp_is(Operand(0), { MVT::i32, MVT::v2i16, MVT::v2f16 });
    case KestrinISD::IN_SWIZZLE_XX:
        return kestrinp_is(VT, { MVT::v2i16, MVT::v2f16 }) &&
               kestrinp_is(Operand(0), { MVT::i32, MVT::v2i16, MVT::v2f16, MVT::i16, MVT::f16 });
    case KestrinISD::IN_SWIZZLE_YX:
        return kestrinp_is(VT, { MVT::v2i16, MVT::v2f16 }) && kestrinp_is(Operand(0), { MVT::i32, MVT::v2i16, MVT::v2f16 });
    case KestrinISD::IN_LANE1:
    case KestrinISD::IN_LANE2:
    case KestrinISD::IN_LANE3:
        return VT == MVT::i8 && kestrinp_is(Operand(0), { MVT::i32, MVT::v4i8, MVT::v2i8, MVT::i16 });

    /* By hand. */
    case KestrinISD::EXTRACT_REGISTER:
        return isa<ConstantSDNode>(N->getOperand(1));
    case KestrinISD::INSERT_REGISTER:
        return isa<ConstantSDNode>(N->getOperand(2));
    case KestrinISD::PROPAGATE_REGISTER: {
        EVT From = Operand(0);
        if (VT == MVT::Untyped || From == MVT::Untyped)
            return true;
        /* A narrower part of the register, or the same register under
         * another type (three halves fill the pair four do). */
        const unsigned To = unsigned(VT.getSizeInBits()), Bits = unsigned(From.getSizeInBits());
        const int ToClass = kestrinRegisterClassForBits(To), FromClass = kestrinRegisterClassForBits(Bits);
        return ToClass >= 0 && FromClass >= 0 && (To <= Bits || ToClass == FromClass);
    }
    case KestrinISD::CLPER:
        return (VT == MVT::i32 || VT == MVT::f32) && Operand(0) == VT && Operand(1) == MVT::i32;
    case KestrinISD::CLPER_SUBGROUP: {
        const auto *List = dyn_cast<ConstantSDNode>(N->getOperand(2));
        return (VT == MVT::i32 || VT == MVT::f32) && Operand(0) == VT && Operand(1) == MVT::i32 && List &&
               List->getOpcode() == ISD::TargetConstant && kestrinEncodableLaneList(List->getZExtValue());
    }
    case KestrinISD::ADD_SEG_BASE:
    case KestrinISD::SUB_SEG_BASE:
        return isa<ConstantSDNode>(N->getOperand(1)) && (VT == MVT::i32 || VT == MVT::i64) && Operand(0) == VT &&
               (N->getNumOperands() == 2 || isa<ConstantSDNode>(N->getOperand(2)));
    default:
        return kestrinSelectorCoversGpuIntrinsic(N, ST) || kestrinSelectorCoversGraphics(N, ST) ||
               kestrinSelectorCoversImage(N) || kestrinSelectorCoversUniformLoad(N, ST);
    }
}

/* ---- The selector -------------------------------------------------------------------- */

namespace {

/* A node's name for a diagnostic: GPU intrinsics by their own names. */
std::string kestrinp_node_name(const SDNode &N, const SelectionDAG *DAG)
{
    const unsigned Opc = N.getOpcode();
    if (Opc == ISD::INTRINSIC_WO_CHAIN || Opc == ISD::INTRINSIC_W_CHAIN || Opc == ISD::INTRINSIC_VOID) {
        const unsigned At = Opc == ISD::INTRINSIC_WO_CHAIN ? 0 : 1;
        if (At < N.getNumOperands())
            if (const auto *Id = dyn_cast<ConstantSDNode>(N.getOperand(At)))
                if (kestrinIsIntrinsicID(unsigned(Id->getZExtValue())))
                    return kestrinIntrinsicBaseName(unsigned(Id->getZExtValue())).str();
    }
    if (kestrinIsGpuIntrinsicNode(Opc))
        return kestrinIntrinsicBaseName(kestrinGpuIntrinsicNodeID(Opc)).str();
    std::string Name = N.getOperationName(DAG);
    if (Name.empty() || StringRef(Name).startswith("<<"))
        Name = "target node " + std::to_string(Opc);
    return Name;
}

/* Whether `N` is an ISD::CondCode of each family. */
bool kestrinIsCond(SDNode *N, KestrinCondFamily F)
{
    return bool(kestrinConditionList(cast<CondCodeSDNode>(N)->get(), F));
}
bool kestrinIsEqualityCondition(SDNode *N)
{
    return kestrinIsCond(N, KestrinCondFamily::Equality);
}
bool kestrinIsSignedOrderCondition(SDNode *N)
{
    return kestrinIsCond(N, KestrinCondFamily::SignedOrder);
}
bool kestrinIsUnsignedOrderCondition(SDNode *N)
{
    return kestrinIsCond(N, KestrinCondFamily::UnsignedOrder);
}
bool kestrinIsOrderedFloatCondition(SDNode *N)
{
    return kestrinIsCond(N, KestrinCondFamily::FloatOrdered);
}
/* A float compare whose code leaves NaN operands open: the ordered code of
 * the same name serves (the equality and signed families name them so). */
bool kestrinIsFloatCondition(SDNode *N)
{
    return kestrinIsOrderedFloatCondition(N) || kestrinp_is_float_dont_care(cast<CondCodeSDNode>(N)->get());
}
bool kestrinIsInverseFloatCondition(SDNode *N)
{
    return kestrinIsCond(N, KestrinCondFamily::FloatUnorderedInverse);
}

const char *const KestrinTimerName = "KestrinDAGToDAGISel";
const char *const KestrinTimerGroup = "kestrin-backend";
const char *const KestrinTimerGroupDesc = "Kestrin back end";

class KestrinDAGToDAGISel final : public SelectionDAGISel {
    const KestrinSubtarget *Subtarget = nullptr;
    /* Set when a block of the function held a node that cannot be
     * selected: the rest of the function is not selected, and the function
     * is left as one block that ends the shader. */
    bool Failed = false;
    /* The memory operands of the block's plain loads that name no value
     * (LLVM's loads back from a stack temporary), which take the segment of
     * their address space. */
    SmallPtrSet<const MachineMemOperand *, 4> UnnamedLoads;

public:
    explicit KestrinDAGToDAGISel(KestrinTargetMachine &TM) : SelectionDAGISel(TM, CodeGenOpt::Default) {}

    StringRef getPassName() const override { return "Kestrin DAG-to-DAG Pattern Instruction Selection"; }

    bool runOnMachineFunction(MachineFunction &MF) override;
    void PreprocessISelDAG() override;
    void PostprocessISelDAG() override;
    void Select(SDNode *N) override;

private:
#include "compiler/backend/target/KestrinGenDAGISel.inc"

    /* ---- Hooks the patterns name ---- */
    bool selectLeaf(SDValue N, SDValue &Out);
    bool selectLiteral(SDValue N, SDValue &Out);
    bool selectLeafWords(SDNode *N);
    SDValue selectConditionList(SDNode *N);
    SDValue selectInverseConditionList(SDNode *N);


    /* ---- Hand selection ---- */
    void selectPropagateRegister(SDNode *N);
    void selectSegmentBase(SDNode *N);
    void selectAtomic(SDNode *N);

    /* ---- Pre- and post-processing ---- */
    bool refuseUnselectableNodes();
    void replaceUnsupportedInstructions();
    void widenToWordPair(SDNode *N);
    void selectModifierNodes();
    void tagMemoryOperands();
    void addSegmentModifiers();
    void leaveFailedFunction(MachineFunction &MF);
};

} // namespace

bool KestrinDAGToDAGISel::runOnMachineFunction(MachineFunction &MF)
{
    Subtarget = &MF.getSubtarget<KestrinSubtarget>();
    Failed = false;
    kestrinRewriteVAArgs(MF.getFunction(), *Subtarget->getTargetLowering());
    SelectionDAGISel::runOnMachineFunction(MF);
    if (Failed) {
        leaveFailedFunction(MF);
        return true;
    }
    /* LLVM 14's list schedulers take no node predicates from a target: the
     * order they would give the alpha test, discards and blends is made
     * on the selected blocks, before the pseudos are expanded. */
    if (OptLevel >= CodeGenOpt::Default)
        for (MachineBasicBlock &MBB : MF)
            kestrinOrderAlphaTestAndBlend(MBB);
    return true;
}

/* A failed function becomes one entry block that only ends the shader, so
 * every machine pass after selection (LLVM's own pipeline runs them on a
 * failed function too) finds a well-formed function; the compile fails on
 * the diagnostic already reported. */
void KestrinDAGToDAGISel::leaveFailedFunction(MachineFunction &MF)
{
    while (!MF.empty())
        MF.erase(&MF.back());
    MachineBasicBlock *Entry = MF.CreateMachineBasicBlock(&MF.getFunction().getEntryBlock());
    MF.push_back(Entry);
    const TargetInstrInfo &TII = *Subtarget->getInstrInfo();
    BuildMI(*Entry, Entry->end(), DebugLoc(), TII.get(Kestrin::C_EOS));
    /* Live-ins without uses are dropped. */
    MF.getRegInfo().EmitLiveInCopies(Entry, *Subtarget->getRegisterInfo(), TII);
    MF.getProperties().set(MachineFunctionProperties::Property::FailedISel);
}

bool KestrinDAGToDAGISel::refuseUnselectableNodes()
{
    for (const SDNode &N : CurDAG->allnodes()) {
        if (N.use_empty() && &N != CurDAG->getRoot().getNode())
            continue;
        if (kestrinSelectorCovers(&N, *Subtarget))
            continue;
        /* An operand that only its users' patterns consume (a type, a
         * condition, a symbol) is refused for the user that takes it: that
         * user is named. */
        const SDNode *Named = &N;
        if (N.getOpcode() == ISD::VALUETYPE || N.getOpcode() == ISD::CONDCODE ||
            N.getOpcode() == ISD::ExternalSymbol)
            for (const SDNode *U : N.uses())
                if (U->getOpcode() != ISD::SIGN_EXTEND_INREG && U->getOpcode() != ISD::AssertSext &&
                    U->getOpcode() != ISD::AssertZext && U->getOpcode() != ISD::SETCC &&
                    U->getOpcode() != KestrinISD::FAU_RAM_ARG) {
                    Named = U;
                    break;
                }
        std::string Text;
        raw_string_ostream Out(Text);
        Out << "instruction selection for the Kestrin GPU cannot select " << kestrinp_node_name(*Named, CurDAG);
        if (Named->getNumValues() && Named->getValueType(0) != MVT::Other)
            Out << " of type " << Named->getValueType(0).getEVTString();
        const Function &F = MF->getFunction();
        F.getContext().diagnose(DiagnosticInfoUnsupported(F, Out.str()));
        return true;
    }
    return false;
}

void KestrinDAGToDAGISel::PreprocessISelDAG()
{
    NamedRegionTimer T(KestrinTimerName, "Kestrin Pre-Processing ISel DAG", KestrinTimerGroup,
                       KestrinTimerGroupDesc, TimePassesIsEnabled);
    UnnamedLoads.clear();
    for (SDNode &N : CurDAG->allnodes())
        if (auto *L = dyn_cast<LoadSDNode>(&N))
            if (!L->getMemOperand()->getValue() && !L->getMemOperand()->getPseudoValue())
                UnnamedLoads.insert(L->getMemOperand());
    if (!Failed)
        kestrinLowerThreeElementNodes(*CurDAG);
    if (!Failed)
        kestrinForwardRegisterSources(*CurDAG);
    if (!Failed)
        kestrinWidenHalfAttributes(*CurDAG);
    if (!Failed)
        kestrinPackTextureArguments(*CurDAG);
    if (!Failed)
        kestrinp_plain_atomic_accesses(*CurDAG);
    if (!Failed)
        Failed = refuseUnselectableNodes();
    if (Failed) {
        /* Nothing of a failed function is selected: the block's DAG is cut
         * down to its entry token. */
        CurDAG->setRoot(CurDAG->getEntryNode());
        CurDAG->RemoveDeadNodes();
    }
}

void KestrinDAGToDAGISel::Select(SDNode *N)
{
    if (N->isMachineOpcode()) {
        N->setNodeId(-1);
        return;
    }
    /* Modifier nodes wait for the post-processing, which folds what an
     * instruction's encoding can carry and selects the rest. */
    if (kestrinIsModifierNode(N))
        return;
    if (kestrinp_is_atomic(N->getOpcode())) {
        selectAtomic(N);
        return;
    }
    SDLoc DL(N);
    switch (N->getOpcode()) {
    case KestrinISD::EXTRACT_REGISTER: {
        SDValue Index = CurDAG->getTargetConstant(N->getConstantOperandVal(1), DL, MVT::i32);
        CurDAG->SelectNodeTo(N, TargetOpcode::EXTRACT_SUBREG, N->getValueType(0), N->getOperand(0), Index);
        return;
    }
    case KestrinISD::INSERT_REGISTER: {
        SDValue Index = CurDAG->getTargetConstant(N->getConstantOperandVal(2), DL, MVT::i32);
        CurDAG->SelectNodeTo(N, TargetOpcode::INSERT_SUBREG, N->getValueType(0), N->getOperand(0),
                             N->getOperand(1), Index);
        return;
    }
    case KestrinISD::PROPAGATE_REGISTER:
        selectPropagateRegister(N);
        return;
    case KestrinISD::TEXC5:
    case KestrinISD::TEXC6:
    case KestrinISD::TEXC7:
        ReplaceNode(N, kestrinSelectWideTexture(*CurDAG, N));
        return;
    case KestrinISD::DUAL_TEX_128:
    case KestrinISD::DUAL_TEX_192:
    case KestrinISD::DUAL_TEX_256:
        ReplaceNode(N, kestrinSelectDualTexture(*CurDAG, N));
        return;
    case KestrinISD::ADD_SEG_BASE:
    case KestrinISD::SUB_SEG_BASE:
        selectSegmentBase(N);
        return;
    case ISD::Constant:
    case ISD::GlobalAddress:
    case KestrinISD::FAU_RAM_ARG:
        if (N->getValueType(0) == MVT::i64 && !Subtarget->hasIsaImplements64BitClauses() && selectLeafWords(N))
            return;
        break;
    case ISD::FrameIndex: {
        /* The address of a stack object: the frame-index pseudo, which
         * frame-index elimination replaces. */
        const MVT VT = N->getSimpleValueType(0);
        SDValue FI = CurDAG->getTargetFrameIndex(cast<FrameIndexSDNode>(N)->getIndex(), VT);
        CurDAG->SelectNodeTo(N, VT == MVT::i32 ? Kestrin::PSEUDO_FI_i32 : Kestrin::PSEUDO_FI_i64, VT, FI);
        return;
    }
    default:
        break;
    }
    if (SDNode *Varying = kestrinRewriteVaryingLoad(*CurDAG, N)) {
        ReplaceNode(N, Varying);
        SelectCode(Varying);
        return;
    }
    SelectCode(N);
}

void KestrinDAGToDAGISel::selectPropagateRegister(SDNode *N)
{
    SDLoc DL(N);
    SDValue V = N->getOperand(0);
    EVT To = N->getValueType(0), From = V.getValueType();
    /* The word of a 64-bit boolean (a select's condition after the
     * combines split the select) is the compare's own word, where one
     * compare (or, for doubles, the compares of the code's sequence) makes
     * it: the widening to 64 bits is not made for it. */
    if (To == MVT::i32 && V.getOpcode() == ISD::SETCC && From == MVT::i64) {
        const EVT Operands = V.getOperand(0).getValueType();
        const ISD::CondCode CC = cast<CondCodeSDNode>(V.getOperand(2))->get();
        const bool One =
            Operands == MVT::f64
                ? Subtarget->hasIsaImplementsInstructionsFp64() && kestrinp_float_code_selects(CC)
                : Operands == MVT::i64 && Subtarget->hasIsaImplements64BitClauses() &&
                      (kestrinConditionList(CC, KestrinCondFamily::Equality) ||
                       kestrinConditionList(CC, KestrinCondFamily::SignedOrder) ||
                       kestrinConditionList(CC, KestrinCondFamily::UnsignedOrder));
        if (One) {
            SDValue Word = CurDAG->getSetCC(DL, MVT::i32, V.getOperand(0), V.getOperand(1), CC);
            ReplaceNode(N, Word.getNode());
            SelectCode(Word.getNode());
            return;
        }
    }
    const int ToClass = To == MVT::Untyped ? -1 : kestrinRegisterClassForBits(unsigned(To.getSizeInBits()));
    const int FromClass = From == MVT::Untyped ? -1 : kestrinRegisterClassForBits(unsigned(From.getSizeInBits()));
    if (To == MVT::Untyped || From == MVT::Untyped || ToClass == FromClass) {
        const int Class = ToClass >= 0 ? ToClass : FromClass;
        SDValue RC = CurDAG->getTargetConstant(unsigned(Class), DL, MVT::i32);
        CurDAG->SelectNodeTo(N, TargetOpcode::COPY_TO_REGCLASS, To, V, RC);
        return;
    }
    SDValue Index = CurDAG->getTargetConstant(kestrinLowSubRegIndex(unsigned(To.getSizeInBits())), DL, MVT::i32);
    CurDAG->SelectNodeTo(N, TargetOpcode::EXTRACT_SUBREG, To, V, Index);
}

void KestrinDAGToDAGISel::selectSegmentBase(SDNode *N)
{
    SDLoc DL(N);
    SDValue A = N->getOperand(0);
    const unsigned Segment = kestrinSegmentModifier(unsigned(N->getConstantOperandVal(1)));
    if (!Segment) {
        ReplaceUses(SDValue(N, 0), A);
        CurDAG->RemoveDeadNode(N);
        return;
    }
    uint64_t List = *kestrinAppendModifier(0, Segment);
    /* A third operand of 1: the address is an offset in the segment, so 0
     * is its first byte, not the null pointer (a segment's own base). */
    const bool Offset = N->getNumOperands() > 2 && N->getConstantOperandVal(2) == 1;
    if (!Offset && kestrinSegmentPreservesNull(*MF->getInfo<KestrinMachineFunctionInfo>()))
        List = *kestrinAppendModifier(List, kestrinp_mod("preserve_null"));
    const bool Add = N->getOpcode() == KestrinISD::ADD_SEG_BASE;
    const bool Wide = N->getValueType(0) == MVT::i64;
    SDValue Mods = CurDAG->getTargetConstant(List, DL, MVT::i64);
    SDValue Empty = CurDAG->getTargetConstant(0, DL, MVT::i64);
    SmallVector<SDValue, 5> Ops;
    if (Wide) {
        Ops = { CurDAG->getTargetExtractSubreg(Kestrin::subreg_0, DL, MVT::i32, A), Empty,
                CurDAG->getTargetExtractSubreg(Kestrin::subreg_1, DL, MVT::i32, A), Empty, Mods };
    } else {
        Ops = { A, Empty, CurDAG->getTargetConstant(0, DL, MVT::i32), Empty, Mods };
    }
    const unsigned Opc = Add ? (Wide ? Kestrin::FMA_and_ADD_SEG_ADD_i64 : Kestrin::FMA_and_ADD_SEG_ADD_i32)
                             : (Wide ? Kestrin::FMA_and_ADD_SEG_SUB_i64 : Kestrin::FMA_and_ADD_SEG_SUB_i32);
    MachineSDNode *M = CurDAG->getMachineNode(Opc, DL, N->getValueType(0), Ops);
    ReplaceNode(N, M);
}

/* ---- Atomics ------------------------------------------------------------------ */

/* An atomic: one tuple (address low, address high, then the operand, the
 * new value, or the run of the compared and the new value) whose list names the
 * operation of a read-modify-write; the exchanges have their own parts. The
 * segment joins the list with every other memory access's. The old value
 * is returned only when it is used. */
void KestrinDAGToDAGISel::selectAtomic(SDNode *N)
{
    SDLoc DL(N);
    auto *A = cast<AtomicSDNode>(N);
    const char *Op = kestrinp_atomic_operation(N->getOpcode());
    const bool Wide = N->getValueType(0) == MVT::i64;
    SDValue P = A->getBasePtr();
    SDValue Empty = CurDAG->getTargetConstant(0, DL, MVT::i64);
    SDValue Lo = P, Hi = CurDAG->getTargetConstant(0, DL, MVT::i32);
    if (P.getValueType() == MVT::i64) {
        Lo = CurDAG->getTargetExtractSubreg(Kestrin::subreg_0, DL, MVT::i32, P);
        Hi = CurDAG->getTargetExtractSubreg(Kestrin::subreg_1, DL, MVT::i32, P);
    }
    SDValue Operand = N->getOperand(2);
    const bool Compare = N->getOpcode() == ISD::ATOMIC_CMP_SWAP;
    if (Compare) {
        /* The compared and the new value as one run of registers, the
         * message's data register. */
        const SDValue Run[] = {
            CurDAG->getTargetConstant(Wide ? Kestrin::GP128RegsRegClassID : Kestrin::GP64RegsRegClassID, DL, MVT::i32),
            N->getOperand(2),
            CurDAG->getTargetConstant(Wide ? Kestrin::subreg_0_subreg_1 : Kestrin::subreg_0, DL, MVT::i32),
            N->getOperand(3),
            CurDAG->getTargetConstant(Wide ? Kestrin::subreg_2_subreg_3 : Kestrin::subreg_1, DL, MVT::i32),
        };
        Operand = SDValue(
            CurDAG->getMachineNode(TargetOpcode::REG_SEQUENCE, DL, Wide ? MVT::v2i64 : MVT::v2i32, Run), 0);
    }
    SDValue Ops[] = { Lo, Empty, Hi, Empty, Operand, Empty,
                      CurDAG->getTargetConstant(Op ? *kestrinAppendModifier(0, kestrinp_mod(Op)) : 0, DL, MVT::i64),
                      A->getChain() };
    /* {returning, not} by {read-modify-write, exchange, compare-exchange};
     * a compare-exchange always returns. */
    static const unsigned Forms[2][3][2] = {
        { { Kestrin::FMA_and_ADD_ATOM_C_RETURN_i32, Kestrin::FMA_and_ADD_ATOM_C_i32 },
          { Kestrin::FMA_and_ADD_ATOM_XCHG_RETURN_i32, Kestrin::FMA_and_ADD_ATOM_XCHG_i32 },
          { Kestrin::FMA_and_ADD_ATOM_CMPXCHG_RETURN_i32, Kestrin::FMA_and_ADD_ATOM_CMPXCHG_RETURN_i32 } },
        { { Kestrin::FMA_and_ADD_ATOM_C_RETURN_i64, Kestrin::FMA_and_ADD_ATOM_C_i64 },
          { Kestrin::FMA_and_ADD_ATOM_XCHG_RETURN_i64, Kestrin::FMA_and_ADD_ATOM_XCHG_i64 },
          { Kestrin::FMA_and_ADD_ATOM_CMPXCHG_RETURN_i64, Kestrin::FMA_and_ADD_ATOM_CMPXCHG_RETURN_i64 } },
    };
    const unsigned Kind = Op ? 0 : Compare ? 2 : 1;
    const bool Returns = Compare || !SDValue(N, 0).use_empty();
    const unsigned Opc = Forms[Wide][Kind][Returns ? 0 : 1];
    MachineSDNode *M;
    if (Returns) {
        M = CurDAG->getMachineNode(Opc, DL, N->getValueType(0), MVT::Other, Ops);
        ReplaceUses(SDValue(N, 0), SDValue(M, 0));
        ReplaceUses(SDValue(N, 1), SDValue(M, 1));
    } else {
        M = CurDAG->getMachineNode(Opc, DL, MVT::Other, Ops);
        ReplaceUses(SDValue(N, 1), SDValue(M, 0));
    }
    CurDAG->setNodeMemRefs(M, { A->getMemOperand() });
    CurDAG->RemoveDeadNode(N);
}

bool KestrinDAGToDAGISel::selectLeaf(SDValue N, SDValue &Out)
{
    SDLoc DL(N);
    switch (N.getOpcode()) {
    case ISD::Constant:
        Out = CurDAG->getTargetConstant(cast<ConstantSDNode>(N)->getAPIntValue(), DL, N.getValueType());
        return true;
    case ISD::ConstantFP: {
        const ConstantFPSDNode *C = cast<ConstantFPSDNode>(N);
        if (N.getValueType() == MVT::f32) {
            Out = CurDAG->getTargetConstantFP(C->getValueAPF(), DL, MVT::f32);
        } else {
            APFloat V = C->getValueAPF();
            bool Lost = false;
            V.convert(APFloat::IEEEdouble(), APFloat::rmNearestTiesToEven, &Lost);
            Out = CurDAG->getTargetConstantFP(V, DL, MVT::f64);
        }
        return true;
    }
    case ISD::GlobalAddress: {
        const GlobalAddressSDNode *G = cast<GlobalAddressSDNode>(N);
        Out = CurDAG->getTargetGlobalAddress(G->getGlobal(), DL, N.getValueType(), G->getOffset());
        return true;
    }
    case ISD::TargetConstant:
    case ISD::TargetConstantFP:
    case ISD::TargetGlobalAddress:
        Out = N;
        return true;
    case KestrinISD::FAU_RAM_ARG: {
        /* The symbol's name with the word part as its target flags. */
        const auto *Symbol = dyn_cast<ExternalSymbolSDNode>(N.getOperand(0));
        const auto *Part = dyn_cast<ConstantSDNode>(N.getOperand(1));
        if (!Symbol || !Part)
            return false;
        Out = CurDAG->getTargetExternalSymbol(Symbol->getSymbol(), N.getValueType(),
                                              unsigned(Part->getZExtValue()));
        return true;
    }
    default:
        /* External symbols, thread-local addresses, jump tables and
         * constant pools have no conversion: the pattern fails. */
        return false;
    }
}

/* A 64-bit constant, address or FAU word without 64-bit clauses: each
 * word moved on its own (the halves of an address or FAU word are the
 * symbol with target flags 1 and 2), the two joined as a register pair.
 * False when the leaf has no conversion or is itself one half. */
bool KestrinDAGToDAGISel::selectLiteral(SDValue N, SDValue &Out)
{
    if (N.getOpcode() != ISD::Constant && N.getOpcode() != ISD::TargetConstant)
        return false;
    return selectLeaf(N, Out);
}

bool KestrinDAGToDAGISel::selectLeafWords(SDNode *N)
{
    SDValue Leaf;
    if (!selectLeaf(SDValue(N, 0), Leaf))
        return false;
    SDLoc DL(N);
    SDValue Empty = CurDAG->getTargetConstant(0, DL, MVT::i64);
    SDValue Words[2];
    for (unsigned Half = 0; Half < 2; ++Half) {
        SDValue Word;
        if (const auto *C = dyn_cast<ConstantSDNode>(Leaf))
            Word = CurDAG->getTargetConstant(uint32_t(C->getZExtValue() >> (32 * Half)), DL, MVT::i32);
        else if (const auto *G = dyn_cast<GlobalAddressSDNode>(Leaf))
            Word = CurDAG->getTargetGlobalAddress(G->getGlobal(), DL, MVT::i32, G->getOffset(), Half + 1);
        else if (const auto *S = dyn_cast<ExternalSymbolSDNode>(Leaf); S && !S->getTargetFlags())
            Word = CurDAG->getTargetExternalSymbol(S->getSymbol(), MVT::i32, Half + 1);
        else
            return false;
        Words[Half] = SDValue(CurDAG->getMachineNode(Kestrin::FMA_MOV_i32, DL, MVT::i32, Word, Empty, Empty), 0);
    }
    const SDValue Ops[] = { CurDAG->getTargetConstant(Kestrin::GP64RegsRegClassID, DL, MVT::i32), Words[0],
                            CurDAG->getTargetConstant(Kestrin::subreg_0, DL, MVT::i32), Words[1],
                            CurDAG->getTargetConstant(Kestrin::subreg_1, DL, MVT::i32) };
    ReplaceNode(N, CurDAG->getMachineNode(TargetOpcode::REG_SEQUENCE, DL, MVT::i64, Ops));
    return true;
}

/* The list of the ordered code that fails exactly when an unordered
 * order holds. */
SDValue KestrinDAGToDAGISel::selectInverseConditionList(SDNode *N)
{
    const ISD::CondCode CC = cast<CondCodeSDNode>(N)->get();
    const uint64_t List = kestrinConditionList(CC, KestrinCondFamily::FloatUnorderedInverse).getValueOr(0);
    return CurDAG->getTargetConstant(List, SDLoc(N), MVT::i64);
}

SDValue KestrinDAGToDAGISel::selectConditionList(SDNode *N)
{
    const ISD::CondCode CC = cast<CondCodeSDNode>(N)->get();
    uint64_t List = 0;
    for (KestrinCondFamily F : { KestrinCondFamily::FloatOrdered, KestrinCondFamily::Equality,
                                 KestrinCondFamily::SignedOrder, KestrinCondFamily::UnsignedOrder })
        if (Optional<uint64_t> L = kestrinConditionList(CC, F)) {
            List = *L;
            break;
        }
    return CurDAG->getTargetConstant(List, SDLoc(N), MVT::i64);
}

void KestrinDAGToDAGISel::PostprocessISelDAG()
{
    NamedRegionTimer T(KestrinTimerName, "Kestrin Post-Processing ISel DAG", KestrinTimerGroup,
                       KestrinTimerGroupDesc, TimePassesIsEnabled);
    if (Failed)
        return;
    replaceUnsupportedInstructions();
    kestrinRunModifierWalks(*CurDAG, [this](SDNode *N) { SelectCode(N); });
    /* What the walks could not reach (nothing, when the DAG is sound)
     * is selected all the same: no modifier node may reach scheduling. */
    selectModifierNodes();
    tagMemoryOperands();
    addSegmentModifiers();
    CurDAG->RemoveDeadNodes();
}

/* The GPU's memory intrinsics name no IR pointer: their memory operands
 * point at one of the function's two fixed values, the one for accesses
 * that alias metadata tells apart or the one for those it cannot, and a
 * read the metadata calls constant becomes invariant. */
void KestrinDAGToDAGISel::tagMemoryOperands()
{
    MachineFunction &MF = CurDAG->getMachineFunction();
    const KestrinMachineFunctionInfo &Info = *MF.getInfo<KestrinMachineFunctionInfo>();
    for (SDNode &N : CurDAG->allnodes()) {
        auto *M = dyn_cast<MachineSDNode>(&N);
        if (!M || M->memoperands_empty())
            continue;
        const MCInstrDesc &Desc = Subtarget->getInstrInfo()->get(M->getMachineOpcode());
        if (!Desc.mayLoad() && !Desc.mayStore())
            continue;
        MachineMemOperand *First = *M->memoperands_begin();
        if (!(First->getFlags() & MachineMemOperand::MOTargetFlag1) || First->getPseudoValue())
            continue;
        const AAMDNodes AAInfo = First->getAAInfo();
        const bool Tagged = bool(AAInfo);
        MachineMemOperand::Flags Flags = First->getFlags();
        if (Tagged && First->isLoad()) {
            /* Alias metadata alone says whether the memory is constant:
             * there is no pointer for the other analyses to follow. */
            TypeBasedAAResult TBAA;
            SimpleAAQueryInfo Query;
            const MemoryLocation Location(nullptr, LocationSize::beforeOrAfterPointer(), AAInfo);
            if (TBAA.pointsToConstantMemory(Location, Query, false))
                Flags |= MachineMemOperand::MOInvariant;
        }
        SmallVector<MachineMemOperand *, 2> Mems(M->memoperands_begin(), M->memoperands_end());
        Mems[0] = MF.getMachineMemOperand(MachinePointerInfo(Info.getTaggedMemoryValue(Tagged)), Flags,
                                          First->getSize(), First->getBaseAlign(), AAInfo, First->getRanges(),
                                          First->getSyncScopeID(), First->getSuccessOrdering(),
                                          First->getFailureOrdering());
        CurDAG->setNodeMemRefs(M, Mems);
    }
}

/* An FMA-unit instruction the subtarget lacks becomes the same operation on
 * the ADD unit when there is one. */
void KestrinDAGToDAGISel::replaceUnsupportedInstructions()
{
    SmallVector<SDNode *, 8> Widenings;
    for (SDNode &N : CurDAG->allnodes()) {
        if (!N.isMachineOpcode())
            continue;
        const unsigned Opc = N.getMachineOpcode();
        if ((Opc == Kestrin::FMA_S32_TO_S64 || Opc == Kestrin::FMA_U32_TO_U64) &&
            !Subtarget->hasIsaImplements64BitClauses()) {
            Widenings.push_back(&N);
            continue;
        }
        if (kestrinUnitClass(Opc) != 1 || kestrinOpcodeAvailable(Opc, *Subtarget))
            continue;
        const int Other = kestrinOtherUnitOpcode(Opc);
        if (Other < 0 || kestrinLoweringKind(unsigned(Other)) != 0)
            continue;
        /* Machine nodes keep their memory operands through the change of
         * opcode. */
        ArrayRef<MachineMemOperand *> Refs = cast<MachineSDNode>(&N)->memoperands();
        SmallVector<MachineMemOperand *, 2> Mem(Refs.begin(), Refs.end());
        SmallVector<SDValue, 8> Ops(N.op_begin(), N.op_end());
        SDNode *New = CurDAG->MorphNodeTo(&N, ~unsigned(Other), N.getVTList(), Ops);
        if (auto *M = dyn_cast<MachineSDNode>(New))
            CurDAG->setNodeMemRefs(M, Mem);
    }
    for (SDNode *N : Widenings)
        widenToWordPair(N);
}

/* A 32-bit value widened to 64 bits without 64-bit clauses (the patterns
 * that load or compute a word and widen it): the word and its sign word
 * (or zero) as a register pair. */
void KestrinDAGToDAGISel::widenToWordPair(SDNode *N)
{
    SDLoc DL(N);
    SDValue Empty = CurDAG->getTargetConstant(0, DL, MVT::i64);
    SDValue Lo = N->getOperand(0);
    if (!isNullConstant(N->getOperand(1)))
        Lo = SDValue(CurDAG->getMachineNode(Kestrin::FMA_MOV_i32, DL, MVT::i32, Lo, N->getOperand(1), Empty), 0);
    SDValue Hi;
    if (N->getMachineOpcode() == Kestrin::FMA_S32_TO_S64) {
        const SDValue Shift[] = { Lo, Empty, CurDAG->getTargetConstant(31, DL, MVT::i32), Empty, Empty };
        Hi = SDValue(CurDAG->getMachineNode(Kestrin::FMA_ARSHIFT_i32, DL, MVT::i32, Shift), 0);
    } else
        Hi = SDValue(CurDAG->getMachineNode(Kestrin::FMA_MOV_i32, DL, MVT::i32,
                                            CurDAG->getTargetConstant(0, DL, MVT::i32), Empty, Empty),
                     0);
    const SDValue Ops[] = { CurDAG->getTargetConstant(Kestrin::GP64RegsRegClassID, DL, MVT::i32), Lo,
                            CurDAG->getTargetConstant(Kestrin::subreg_0, DL, MVT::i32), Hi,
                            CurDAG->getTargetConstant(Kestrin::subreg_1, DL, MVT::i32) };
    CurDAG->MorphNodeTo(N, ~unsigned(TargetOpcode::REG_SEQUENCE), N->getVTList(), Ops);
}

/* Modifier nodes no instruction took: each becomes its own instruction.
 * The nodes are held through handles, so one that a selection replaces is
 * followed and one that it deletes is never touched. */
void KestrinDAGToDAGISel::selectModifierNodes()
{
    std::list<HandleSDNode> Held;
    for (SDNode &N : CurDAG->allnodes())
        if (kestrinIsModifierNode(&N) && !N.use_empty())
            Held.emplace_back(SDValue(&N, 0));
    for (HandleSDNode &H : Held) {
        SDNode *N = H.getValue().getNode();
        if (N && kestrinIsModifierNode(N))
            SelectCode(N);
    }
}

/* The segment of each memory access, from the address space of its memory
 * operand's value, written into the instruction's own modifier list. */
void KestrinDAGToDAGISel::addSegmentModifiers()
{
    const unsigned Segments[] = { kestrinp_mod("tl"), kestrinp_mod("wgl"), kestrinp_mod("pka") };
    SmallVector<MachineSDNode *, 16> Work;
    for (SDNode &N : CurDAG->allnodes())
        if (auto *M = dyn_cast<MachineSDNode>(&N))
            if (!M->memoperands_empty())
                Work.push_back(M);
    for (MachineSDNode *M : Work) {
        const MCInstrDesc &Desc = Subtarget->getInstrInfo()->get(M->getMachineOpcode());
        if (!Desc.mayLoad() && !Desc.mayStore())
            continue;
        const MachineMemOperand *Mem = *M->memoperands_begin();
        const Value *V = Mem->getValue();
        const PseudoSourceValue *P = Mem->getPseudoValue();
        unsigned Code = 0;
        if (V && V->getType()->isPointerTy())
            Code = kestrinSegmentModifier(V->getType()->getPointerAddressSpace());
        else if (P && (P->kind() == PseudoSourceValue::Stack || P->kind() == PseudoSourceValue::FixedStack))
            /* The stack (outgoing and variadic arguments, frame objects)
             * lives in the thread's private storage, as the spills do. */
            Code = kestrinSegmentModifier(0);
        else if (!V && !P && UnnamedLoads.count(Mem))
            /* LLVM expands a vector element at a variable index through a
             * stack temporary and loads it back with no value named. */
            Code = kestrinSegmentModifier(Mem->getAddrSpace());
        if (!Code)
            continue;
        /* The instruction's own list: its last declared operand. */
        const unsigned Index = Desc.getNumOperands() - Desc.getNumDefs() - 1;
        if (Desc.getNumOperands() <= Desc.getNumDefs() || Index >= M->getNumOperands())
            continue;
        auto *ListNode = dyn_cast<ConstantSDNode>(M->getOperand(Index));
        if (!ListNode || ListNode->getOpcode() != ISD::TargetConstant)
            continue;
        SmallVector<unsigned, 7> Ids = kestrinModifierListIds(ListNode->getZExtValue());
        bool Replaced = false;
        for (unsigned &Id : Ids)
            if (is_contained(Segments, Id)) {
                Id = Code;
                Replaced = true;
            }
        if (!Replaced) {
            if (Ids.size() >= 7)
                continue;
            Ids.push_back(Code);
        }
        SmallVector<SDValue, 8> Ops(M->op_begin(), M->op_end());
        Ops[Index] = CurDAG->getTargetConstant(kestrinModifierListOf(Ids), SDLoc(M), MVT::i64);
        SmallVector<MachineMemOperand *, 2> Mems(M->memoperands_begin(), M->memoperands_end());
        MachineSDNode *New = CurDAG->getMachineNode(M->getMachineOpcode(), SDLoc(M), M->getVTList(), Ops);
        CurDAG->setNodeMemRefs(New, Mems);
        ReplaceUses(M, New);
        CurDAG->RemoveDeadNode(M);
    }
}

FunctionPass *llvm::createKestrinISelDag(KestrinTargetMachine &TM)
{
    return new KestrinDAGToDAGISel(TM);
}

/* ---- Alpha test, discard and blend order --------------------------------- */

namespace {

bool kestrinp_is_alpha_test_or_discard(const MachineInstr &MI)
{
    return MI.getOpcode() == Kestrin::PSEUDO_ATEST || MI.getOpcode() == Kestrin::ADD_DISCARD_f32;
}

bool kestrinp_is_blend(const MachineInstr &MI)
{
    switch (MI.getOpcode()) {
    case Kestrin::PSEUDO_BLEND_v4f16:
    case Kestrin::PSEUDO_BLEND_v4f32:
    case Kestrin::PSEUDO_BLEND_D3D_v4f16:
    case Kestrin::PSEUDO_BLEND_D3D_v4f32:
    case Kestrin::PSEUDO_BLEND_D3D_3_v4f16:
    case Kestrin::PSEUDO_BLEND_D3D_3_v4f32:
        return true;
    default:
        return false;
    }
}

/* Whether `Moved` (an alpha test, discard or blend) may change places with
 * the neighbouring instruction `Other`. */
bool kestrinp_may_pass(const MachineInstr &Moved, const MachineInstr &Other, const TargetRegisterInfo *TRI)
{
    if (Other.isDebugInstr())
        return true;
    /* A blend moves down past a discard and a discard up past a blend (a
     * discarded fragment writes no colour); two of one kind keep their
     * order. */
    const bool OtherIsBlend = kestrinp_is_blend(Other), OtherIsTest = kestrinp_is_alpha_test_or_discard(Other);
    if ((OtherIsBlend || OtherIsTest) && OtherIsBlend == kestrinp_is_blend(Moved))
        return false;
    if (!OtherIsBlend && !OtherIsTest &&
        (Other.isPHI() || Other.isLabel() ||
         Other.isTerminator() || Other.isCall() || Other.mayLoadOrStore() || Other.hasUnmodeledSideEffects() ||
         Other.isConvergent() || Other.hasOrderedMemoryRef()))
        return false;
    for (const MachineOperand &MO : Other.operands()) {
        if (MO.isRegMask())
            return false;
        if (!MO.isReg() || !MO.getReg())
            continue;
        if (MO.isDef() ? Moved.readsRegister(MO.getReg(), TRI) || Moved.modifiesRegister(MO.getReg(), TRI)
                       : Moved.modifiesRegister(MO.getReg(), TRI))
            return false;
    }
    return true;
}

} // namespace

bool llvm::kestrinOrderAlphaTestAndBlend(MachineBasicBlock &MBB)
{
    const TargetRegisterInfo *TRI = MBB.getParent()->getSubtarget().getRegisterInfo();
    SmallVector<MachineInstr *, 4> Blends, Tests;
    for (MachineInstr &MI : MBB) {
        if (kestrinp_is_blend(MI))
            Blends.push_back(&MI);
        else if (kestrinp_is_alpha_test_or_discard(MI))
            Tests.push_back(&MI);
    }
    bool Changed = false;
    /* The last blend first, so each one moves down to the one after it. */
    for (auto It = Blends.rbegin(); It != Blends.rend(); ++It) {
        MachineInstr *MI = *It;
        MachineBasicBlock::iterator To = std::next(MI->getIterator());
        while (To != MBB.end() && kestrinp_may_pass(*MI, *To, TRI))
            ++To;
        if (To != std::next(MI->getIterator())) {
            MBB.splice(To, &MBB, MI->getIterator());
            Changed = true;
        }
    }
    /* The first test first, so each one moves up to the one before it. */
    for (MachineInstr *MI : Tests) {
        MachineBasicBlock::iterator To = MI->getIterator();
        while (To != MBB.begin() && kestrinp_may_pass(*MI, *std::prev(To), TRI))
            --To;
        if (To != MI->getIterator()) {
            MBB.splice(To, &MBB, MI->getIterator());
            Changed = true;
        }
    }
    return Changed;
}

bool llvm::kestrinIsModifierNode(const SDNode *N)
{
    return !N->isMachineOpcode() && N->getOpcode() >= KestrinISD::IN_ABS && N->getOpcode() <= KestrinISD::OUT_SPLAT_BIT0;
}
