/* The GPU's intrinsics ("llvm.kestrin.*"): ids, names, signatures,
 * attributes and declarations.
 *
 * LLVM 14's intrinsic table is generated into LLVM itself and closed, so the
 * GPU's set is the back end's own table (zuno_backend_intrinsics.def). Its
 * ids start at LLVM's first free id (Intrinsic::num_intrinsics) and follow
 * the alphabetical order of the full names; code compares against
 * KestrinIntrinsic::ID only, never against numbers. LLVM sees the set
 * through the target machine's TargetIntrinsicInfo (KestrinIntrinsicInfo),
 * and treats the calls as ordinary calls with their declared attributes.
 *
 * Declarations are made here, never with Intrinsic::getDeclaration (which
 * knows only LLVM's own ids): overloaded names carry LLVM's suffixes
 * (".f32", ".v4f32", ".i16.i16.i16", ".p1i8") and each declaration gets its
 * row's attribute set.
 *
 * A function is one of these intrinsics only when its name is in the table
 * and its type is the one that name declares; any other "llvm.kestrin."
 * function is an ordinary external function to every pass.
 *
 * C++ with LLVM types; everything here is pure and thread-safe. */
#ifndef ZUNO_BACKEND_INTRINSICS_H
#define ZUNO_BACKEND_INTRINSICS_H

#include <stdint.h>

#include <string>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/IR/Attributes.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/Target/TargetIntrinsicInfo.h>

namespace llvm {

class CallInst;
class Function;
class FunctionType;
class LLVMContext;
class Module;
class Type;
class Value;

namespace KestrinIntrinsic {
enum ID : unsigned {
    kestrin_first_minus_one = Intrinsic::num_intrinsics - 1,
#define KESTRIN_INTRINSIC(e, name, attrs, result, params, builtin) kestrin_##e,
#include "compiler/backend/target/zuno_backend_intrinsics.def"
    kestrin_end,
    kestrin_first = kestrin_first_minus_one + 1,
};
constexpr unsigned Count = kestrin_end - kestrin_first;
static_assert(Count == 327, "the GPU has 327 intrinsics");
} // namespace KestrinIntrinsic

/* The six function attribute sets; every set has nounwind. */
enum class KestrinIntrinsicAttrs : uint8_t {
    ReadNone,
    NoUnwind,
    ReadOnly,
    ArgMemOnly,
    ConvergentReadNone,
    NoDuplicate,
};

/* True for the ids of the table. */
inline bool kestrinIsIntrinsicID(unsigned ID)
{
    return ID >= KestrinIntrinsic::kestrin_first && ID < KestrinIntrinsic::kestrin_end;
}

/* The name without overload suffixes ("llvm.kestrin.abs"); empty for an id
 * outside the table. */
StringRef kestrinIntrinsicBaseName(unsigned ID);
/* The builtin name ("__builtin_kestrin_abs"); empty outside the table. */
StringRef kestrinIntrinsicBuiltinName(unsigned ID);
/* The number of overloaded slots (0 to 3); 0 outside the table. */
unsigned kestrinIntrinsicOverloadCount(unsigned ID);
KestrinIntrinsicAttrs kestrinIntrinsicAttrSet(unsigned ID);
/* The row's attributes as LLVM's function attributes. */
AttributeList kestrinIntrinsicAttributes(LLVMContext &Context, unsigned ID);

/* The id of a full name ("llvm.kestrin.abs.i32"), by LLVM's rule: the
 * longest table name that is the whole name or, for an overloaded
 * intrinsic, followed by "."; 0 when none matches. The suffixes are not
 * checked (kestrinGetIntrinsicID does). */
unsigned kestrinLookupIntrinsic(StringRef Name);
/* The id of the builtin name under the target prefix "kestrin"; 0 for any
 * other prefix or name. */
unsigned kestrinIntrinsicForBuiltin(StringRef TargetPrefix, StringRef BuiltinName);

/* The full name with one suffix per overloaded slot; empty when the types
 * do not fit the slots (count or kind) or cannot be mangled. */
std::string kestrinIntrinsicName(unsigned ID, ArrayRef<Type *> Tys = {});
/* The function type for the slot types; null when they do not fit. */
FunctionType *kestrinIntrinsicType(LLVMContext &Context, unsigned ID, ArrayRef<Type *> Tys = {});
/* The declaration in `M` (made on first request, with the row's
 * attributes). Null when the types do not fit, or when `M` already has a
 * different global under that name. */
Function *kestrinGetIntrinsicDeclaration(Module *M, unsigned ID, ArrayRef<Type *> Tys = {});

/* The id of a function that is one of the GPU's intrinsics: its name has
 * the "llvm." marker, matches a row, and its suffixes and type are the ones
 * that row declares for its slots. 0 for anything else. */
unsigned kestrinGetIntrinsicID(const Function *F);
/* The id of the intrinsic a value calls directly; 0 when it is no such
 * call. */
unsigned kestrinGetCalledIntrinsic(const Value *V);
/* The same for any intrinsic: LLVM's own id for LLVM's intrinsics, the
 * GPU's for its own; 0 when `V` is no direct call of either. */
unsigned kestrinGetCalledAnyIntrinsic(const Value *V);
/* The call when `V` calls intrinsic `ID` directly; else null. */
CallInst *kestrinMatchIntrinsicCall(Value *V, unsigned ID);

/* The set as LLVM's TargetIntrinsicInfo (KestrinTargetMachine answers it
 * from getIntrinsicInfo). */
class KestrinIntrinsicInfo final : public TargetIntrinsicInfo {
public:
    std::string getName(unsigned IID, Type **Tys = nullptr, unsigned NumTys = 0) const override;
    unsigned lookupName(const char *Name, unsigned Len) const override;
    unsigned getIntrinsicID(const Function *F) const override;
    bool isOverloaded(unsigned IID) const override;
    Function *getDeclaration(Module *M, unsigned ID, Type **Tys = nullptr, unsigned NumTys = 0) const override;
};

} // namespace llvm

#endif
