/* The GPU's intrinsic set (zuno_backend_intrinsics.h): the rows of
 * zuno_backend_intrinsics.def read as signatures, names and declarations.
 *
 * Signatures stay in the rows' short text form and are read on each
 * request: a declaration is made once per module, and matching a function
 * reads a handful of tokens, which costs less than keeping per-context
 * type tables alive. */
#include <algorithm>
#include <iterator>

#include <llvm/ADT/SmallString.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

struct kestrinp_row {
    const char *Name; /* the full name without suffixes */
    KestrinIntrinsicAttrs Attrs;
    const char *Result;
    const char *Params;
    const char *Builtin;
};

const kestrinp_row kestrinp_rows[] = {
#define KESTRIN_INTRINSIC(e, name, attrs, result, params, builtin) \
    { "llvm.kestrin." name, KestrinIntrinsicAttrs::attrs, result, params, builtin },
#include "compiler/backend/target/zuno_backend_intrinsics.def"
};
static_assert(std::size(kestrinp_rows) == KestrinIntrinsic::Count, "one row per id");

constexpr StringLiteral kestrinp_prefix("llvm.kestrin.");
constexpr unsigned kestrinp_max_slots = 3;

const kestrinp_row *kestrinp_row_of(unsigned ID)
{
    return kestrinIsIntrinsicID(ID) ? &kestrinp_rows[ID - KestrinIntrinsic::kestrin_first] : nullptr;
}

/* ---- signature text ------------------------------------------------------- */

/* The next comma-separated token of a parameter list (braces nest). */
StringRef kestrinp_next_token(StringRef &List)
{
    unsigned Depth = 0;
    size_t I = 0;
    for (; I < List.size(); ++I) {
        char C = List[I];
        if (C == '{')
            ++Depth;
        else if (C == '}')
            --Depth;
        else if (C == ',' && Depth == 0)
            break;
    }
    StringRef Token = List.take_front(I);
    List = List.drop_front(std::min(I + 1, List.size()));
    return Token;
}

/* A slot token "Tk:kind": its index and kind; false for other tokens. */
bool kestrinp_slot(StringRef Token, unsigned &Index, StringRef &Kind)
{
    if (Token.size() < 4 || Token[0] != 'T' || Token[2] != ':')
        return false;
    Index = unsigned(Token[1] - '0');
    Kind = Token.drop_front(3);
    return Index < kestrinp_max_slots;
}

bool kestrinp_fits_kind(Type *Ty, StringRef Kind)
{
    if (!Ty)
        return false;
    if (Kind == "anyfloat")
        return Ty->isFPOrFPVectorTy();
    if (Kind == "anyint")
        return Ty->isIntOrIntVectorTy();
    if (Kind == "anyvector")
        return Ty->isVectorTy();
    /* "any": a first-class value type. */
    return Ty->isFirstClassType() && !Ty->isVoidTy() && !Ty->isMetadataTy() && !Ty->isLabelTy() &&
           !Ty->isTokenTy();
}

/* A fixed scalar name ("i32", "half", "f16" inside vectors). */
Type *kestrinp_scalar(LLVMContext &Context, StringRef Name)
{
    if (Name == "half" || Name == "f16")
        return Type::getHalfTy(Context);
    if (Name == "float" || Name == "f32")
        return Type::getFloatTy(Context);
    if (Name == "double" || Name == "f64")
        return Type::getDoubleTy(Context);
    unsigned Bits = 0;
    if (Name.consume_front("i") && !Name.getAsInteger(10, Bits) && Bits > 0)
        return IntegerType::get(Context, Bits);
    return nullptr;
}

/* The type a token stands for, with the slots' types; null when a slot is
 * unset or the token is not a value type. */
Type *kestrinp_type(LLVMContext &Context, StringRef Token, Type *const *Slots)
{
    unsigned Index;
    StringRef Kind;
    if (kestrinp_slot(Token, Index, Kind))
        return Slots[Index];
    if (Token == "void")
        return Type::getVoidTy(Context);
    if (Token == "metadata")
        return Type::getMetadataTy(Context);
    if (Token.consume_front("{")) {
        Token.consume_back("}");
        SmallVector<Type *, 2> Elements;
        while (!Token.empty()) {
            Type *Element = kestrinp_type(Context, kestrinp_next_token(Token), Slots);
            if (!Element)
                return nullptr;
            Elements.push_back(Element);
        }
        return StructType::get(Context, Elements);
    }
    if (Token.consume_front("p")) {
        unsigned AddressSpace = 0;
        auto Parts = Token.split(':');
        Type *Pointee = kestrinp_type(Context, Parts.second, Slots);
        if (Parts.first.getAsInteger(10, AddressSpace) || !Pointee)
            return nullptr;
        return PointerType::get(Pointee, AddressSpace);
    }
    if (Token.size() > 2 && Token[0] == 'v' && isDigit(Token[1])) {
        size_t Digits = Token.drop_front(1).find_if_not(isDigit);
        unsigned Elements = 0;
        Token.substr(1, Digits).getAsInteger(10, Elements);
        Type *Element = kestrinp_scalar(Context, Token.drop_front(1 + Digits));
        return Element && Elements ? FixedVectorType::get(Element, Elements) : nullptr;
    }
    return kestrinp_scalar(Context, Token);
}

/* Each slot's kind from its first appearance, and the number of slots. */
unsigned kestrinp_slot_kinds(const kestrinp_row &Row, StringRef *Kinds)
{
    unsigned Count = 0;
    auto Note = [&](StringRef Token) {
        unsigned Index;
        StringRef Kind;
        if (!kestrinp_slot(Token, Index, Kind))
            return;
        if (Kinds[Index].empty())
            Kinds[Index] = Kind;
        Count = std::max(Count, Index + 1);
    };
    StringRef Result(Row.Result);
    if (Result.consume_front("{")) {
        Result.consume_back("}");
        while (!Result.empty())
            Note(kestrinp_next_token(Result));
    } else {
        Note(Result);
    }
    StringRef Params(Row.Params);
    while (!Params.empty())
        Note(kestrinp_next_token(Params));
    return Count;
}

bool kestrinp_types_fit(const kestrinp_row &Row, ArrayRef<Type *> Tys)
{
    StringRef Kinds[kestrinp_max_slots];
    if (kestrinp_slot_kinds(Row, Kinds) != Tys.size())
        return false;
    for (size_t I = 0; I < Tys.size(); ++I)
        if (!kestrinp_fits_kind(Tys[I], Kinds[I]))
            return false;
    return true;
}

/* ---- names ------------------------------------------------------------------- */

/* LLVM's overload suffix of a type ("f32", "v4f32", "p1i8", "sl_f32f32s");
 * false for a type LLVM would not mangle into an intrinsic name. */
bool kestrinp_mangle(Type *Ty, raw_ostream &Out)
{
    if (auto *Pointer = dyn_cast<PointerType>(Ty)) {
        Out << 'p' << Pointer->getAddressSpace();
        return Pointer->isOpaque() || kestrinp_mangle(Pointer->getPointerElementType(), Out);
    }
    if (auto *Array = dyn_cast<ArrayType>(Ty)) {
        Out << 'a' << Array->getNumElements();
        return kestrinp_mangle(Array->getElementType(), Out);
    }
    if (auto *Struct = dyn_cast<StructType>(Ty)) {
        if (!Struct->isLiteral()) {
            if (!Struct->hasName())
                return false;
            Out << "s_" << Struct->getName() << 's';
            return true;
        }
        Out << "sl_";
        for (Type *Element : Struct->elements())
            if (!kestrinp_mangle(Element, Out))
                return false;
        Out << 's';
        return true;
    }
    if (auto *Vector = dyn_cast<VectorType>(Ty)) {
        ElementCount Count = Vector->getElementCount();
        if (Count.isScalable())
            Out << "nx";
        Out << 'v' << Count.getKnownMinValue();
        return kestrinp_mangle(Vector->getElementType(), Out);
    }
    switch (Ty->getTypeID()) {
    case Type::IntegerTyID:
        Out << 'i' << Ty->getIntegerBitWidth();
        return true;
    case Type::HalfTyID:
        Out << "f16";
        return true;
    case Type::BFloatTyID:
        Out << "bf16";
        return true;
    case Type::FloatTyID:
        Out << "f32";
        return true;
    case Type::DoubleTyID:
        Out << "f64";
        return true;
    case Type::FP128TyID:
        Out << "f128";
        return true;
    default:
        return false;
    }
}

bool kestrinp_full_name(const kestrinp_row &Row, ArrayRef<Type *> Tys, SmallVectorImpl<char> &Name)
{
    raw_svector_ostream Out(Name);
    Out << Row.Name;
    for (Type *Ty : Tys) {
        Out << '.';
        if (!kestrinp_mangle(Ty, Out))
            return false;
    }
    return true;
}

/* ---- matching a declared function ---------------------------------------- */

/* Binds the slots from `Actual` at a token; false on a mismatch of shape. */
bool kestrinp_bind(StringRef Token, Type *Actual, Type **Slots)
{
    unsigned Index;
    StringRef Kind;
    if (kestrinp_slot(Token, Index, Kind)) {
        if (!Slots[Index])
            Slots[Index] = Actual;
        return true;
    }
    if (Token.consume_front("{")) {
        auto *Struct = dyn_cast<StructType>(Actual);
        Token.consume_back("}");
        unsigned I = 0;
        while (!Token.empty()) {
            StringRef Element = kestrinp_next_token(Token);
            if (!Struct || I >= Struct->getNumElements() || !kestrinp_bind(Element, Struct->getElementType(I), Slots))
                return false;
            ++I;
        }
    }
    return true;
}

} // namespace

/* ---- the table's facts ------------------------------------------------------ */

StringRef llvm::kestrinIntrinsicBaseName(unsigned ID)
{
    static_assert(unsigned(KestrinIntrinsic::kestrin_first) == unsigned(Intrinsic::num_intrinsics), "ids follow LLVM's");
    const kestrinp_row *Row = kestrinp_row_of(ID);
    return Row ? StringRef(Row->Name) : StringRef();
}

StringRef llvm::kestrinIntrinsicBuiltinName(unsigned ID)
{
    const kestrinp_row *Row = kestrinp_row_of(ID);
    return Row ? StringRef(Row->Builtin) : StringRef();
}

unsigned llvm::kestrinIntrinsicOverloadCount(unsigned ID)
{
    const kestrinp_row *Row = kestrinp_row_of(ID);
    StringRef Kinds[kestrinp_max_slots];
    return Row ? kestrinp_slot_kinds(*Row, Kinds) : 0;
}

KestrinIntrinsicAttrs llvm::kestrinIntrinsicAttrSet(unsigned ID)
{
    const kestrinp_row *Row = kestrinp_row_of(ID);
    return Row ? Row->Attrs : KestrinIntrinsicAttrs::NoUnwind;
}

AttributeList llvm::kestrinIntrinsicAttributes(LLVMContext &Context, unsigned ID)
{
    AttrBuilder B(Context);
    B.addAttribute(Attribute::NoUnwind);
    switch (kestrinIntrinsicAttrSet(ID)) {
    case KestrinIntrinsicAttrs::ReadNone:
        B.addAttribute(Attribute::ReadNone);
        break;
    case KestrinIntrinsicAttrs::NoUnwind:
        break;
    case KestrinIntrinsicAttrs::ReadOnly:
        B.addAttribute(Attribute::ReadOnly);
        break;
    case KestrinIntrinsicAttrs::ArgMemOnly:
        B.addAttribute(Attribute::ArgMemOnly);
        break;
    case KestrinIntrinsicAttrs::ConvergentReadNone:
        B.addAttribute(Attribute::Convergent);
        B.addAttribute(Attribute::ReadNone);
        break;
    case KestrinIntrinsicAttrs::NoDuplicate:
        B.addAttribute(Attribute::NoDuplicate);
        break;
    }
    return AttributeList::get(Context, AttributeList::FunctionIndex, B);
}

unsigned llvm::kestrinLookupIntrinsic(StringRef Name)
{
    if (!Name.startswith(kestrinp_prefix))
        return 0;
    auto Less = [](const kestrinp_row &Row, StringRef Key) { return StringRef(Row.Name) < Key; };
    /* The longest table name that the name starts with, whole dotted
     * components only. */
    StringRef Candidate = Name;
    for (;;) {
        const kestrinp_row *It = std::lower_bound(std::begin(kestrinp_rows), std::end(kestrinp_rows), Candidate, Less);
        if (It != std::end(kestrinp_rows) && Candidate == It->Name) {
            unsigned ID = KestrinIntrinsic::kestrin_first + unsigned(It - kestrinp_rows);
            if (Candidate.size() == Name.size() || kestrinIntrinsicOverloadCount(ID) != 0)
                return ID;
            return 0; /* a fixed signature takes no suffix */
        }
        size_t Dot = Candidate.rfind('.');
        if (Dot < kestrinp_prefix.size())
            return 0;
        Candidate = Candidate.take_front(Dot);
    }
}

unsigned llvm::kestrinIntrinsicForBuiltin(StringRef TargetPrefix, StringRef BuiltinName)
{
    if (TargetPrefix != "kestrin")
        return 0;
    for (unsigned I = 0; I < KestrinIntrinsic::Count; ++I)
        if (BuiltinName == kestrinp_rows[I].Builtin)
            return KestrinIntrinsic::kestrin_first + I;
    return 0;
}

std::string llvm::kestrinIntrinsicName(unsigned ID, ArrayRef<Type *> Tys)
{
    const kestrinp_row *Row = kestrinp_row_of(ID);
    SmallString<64> Name;
    if (!Row || !kestrinp_types_fit(*Row, Tys) || !kestrinp_full_name(*Row, Tys, Name))
        return std::string();
    return std::string(Name.str());
}

FunctionType *llvm::kestrinIntrinsicType(LLVMContext &Context, unsigned ID, ArrayRef<Type *> Tys)
{
    const kestrinp_row *Row = kestrinp_row_of(ID);
    if (!Row || !kestrinp_types_fit(*Row, Tys))
        return nullptr;
    Type *Slots[kestrinp_max_slots] = {};
    std::copy(Tys.begin(), Tys.end(), Slots);
    Type *Result = kestrinp_type(Context, Row->Result, Slots);
    if (!Result)
        return nullptr;
    SmallVector<Type *, 8> Params;
    bool VarArg = false;
    StringRef List(Row->Params);
    while (!List.empty()) {
        StringRef Token = kestrinp_next_token(List);
        if (Token == "...") {
            VarArg = true;
            break;
        }
        Type *Param = kestrinp_type(Context, Token, Slots);
        if (!Param)
            return nullptr;
        Params.push_back(Param);
    }
    return FunctionType::get(Result, Params, VarArg);
}

Function *llvm::kestrinGetIntrinsicDeclaration(Module *M, unsigned ID, ArrayRef<Type *> Tys)
{
    std::string Name = kestrinIntrinsicName(ID, Tys);
    FunctionType *Type = Name.empty() ? nullptr : kestrinIntrinsicType(M->getContext(), ID, Tys);
    if (!Type)
        return nullptr;
    if (GlobalValue *Existing = M->getNamedValue(Name)) {
        auto *F = dyn_cast<Function>(Existing);
        return F && F->getFunctionType() == Type ? F : nullptr;
    }
    Function *F = Function::Create(Type, GlobalValue::ExternalLinkage, Name, M);
    F->setAttributes(kestrinIntrinsicAttributes(M->getContext(), ID));
    return F;
}

unsigned llvm::kestrinGetIntrinsicID(const Function *F)
{
    if (!F || !F->getName().startswith(kestrinp_prefix))
        return 0;
    unsigned ID = kestrinLookupIntrinsic(F->getName());
    const kestrinp_row *Row = kestrinp_row_of(ID);
    if (!Row)
        return 0;
    /* Bind the slots from the declared type, then ask whether that type and
     * name are the ones the row declares for them. */
    FunctionType *Declared = F->getFunctionType();
    Type *Slots[kestrinp_max_slots] = {};
    if (!kestrinp_bind(Row->Result, Declared->getReturnType(), Slots))
        return 0;
    StringRef List(Row->Params);
    for (unsigned I = 0; !List.empty(); ++I) {
        StringRef Token = kestrinp_next_token(List);
        if (Token == "...")
            break;
        if (I >= Declared->getNumParams() || !kestrinp_bind(Token, Declared->getParamType(I), Slots))
            return 0;
    }
    ArrayRef<Type *> Tys(Slots, kestrinIntrinsicOverloadCount(ID));
    if (kestrinIntrinsicType(F->getContext(), ID, Tys) != Declared)
        return 0;
    SmallString<64> Name;
    if (!kestrinp_full_name(*Row, Tys, Name) || Name != F->getName())
        return 0;
    return ID;
}

unsigned llvm::kestrinGetCalledIntrinsic(const Value *V)
{
    const auto *Call = dyn_cast_or_null<CallInst>(V);
    return Call ? kestrinGetIntrinsicID(Call->getCalledFunction()) : 0;
}

unsigned llvm::kestrinGetCalledAnyIntrinsic(const Value *V)
{
    const auto *Call = dyn_cast_or_null<CallInst>(V);
    const Function *F = Call ? Call->getCalledFunction() : nullptr;
    if (!F)
        return 0;
    if (const unsigned ID = F->getIntrinsicID())
        return ID;
    return kestrinGetIntrinsicID(F);
}

CallInst *llvm::kestrinMatchIntrinsicCall(Value *V, unsigned ID)
{
    return kestrinGetCalledIntrinsic(V) == ID ? cast<CallInst>(V) : nullptr;
}

/* ---- LLVM's view ----------------------------------------------------------------- */

std::string KestrinIntrinsicInfo::getName(unsigned IID, Type **Tys, unsigned NumTys) const
{
    return kestrinIntrinsicName(IID, makeArrayRef(Tys, NumTys));
}

unsigned KestrinIntrinsicInfo::lookupName(const char *Name, unsigned Len) const
{
    return kestrinLookupIntrinsic(StringRef(Name, Len));
}

unsigned KestrinIntrinsicInfo::getIntrinsicID(const Function *F) const
{
    return kestrinGetIntrinsicID(F);
}

bool KestrinIntrinsicInfo::isOverloaded(unsigned IID) const
{
    return kestrinIntrinsicOverloadCount(IID) != 0;
}

Function *KestrinIntrinsicInfo::getDeclaration(Module *M, unsigned ID, Type **Tys, unsigned NumTys) const
{
    return kestrinGetIntrinsicDeclaration(M, ID, makeArrayRef(Tys, NumTys));
}
