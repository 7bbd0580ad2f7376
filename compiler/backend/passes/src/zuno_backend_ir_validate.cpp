/* IR validation: the type rules of the GPU's intrinsic calls, checked
 * before code generation so that a malformed call is refused with a
 * message instead of reaching instruction selection.
 *
 * The rules are rows of zuno_backend_ir_validate.def, looked up by the
 * callee's name without overload suffixes. Messages are collected per
 * failing call and handed to the function's context as one error
 * diagnostic (the OpenCL build log, or the shader compile log), never
 * written to standard error. */
#include <mutex>

#include <llvm/ADT/StringMap.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

// Runs a function pass over a module and checks direct intrinsic calls against a table of type
// rules. runOnFunction hands instructions to zunop_check_instruction, which finds the row for the
// callee's base name and lets zunop_irv_check test it while writing messages to a stream. The
// first bad call in a function clears the shared result flag, raises one diagnostic and ends that
// function; later functions are still checked. The flag has to be set by doInitialization before
// the first function runs. zunoValidateModuleIR drives the whole and, when given a log, swaps the
// context's diagnostic handler for the length of the run.
char IRValidate::ID = 0;
// LLVM identifies a pass by the address of its ID, not by the value, so both can be 0.
char ZunoVerifyIR::ID = 0;

namespace {

/* ---- type rules ----------------------------------------------------------- */

enum class zunop_irv_class : uint8_t { Float, Integer, Any };

// Widths are compared with the element width, Lengths only with fixed vectors. A scalar therefore
// passes the length test of any rule, and Any drops the float or integer test but keeps the other
// two.
struct zunop_irv_rule {
    const uint32_t *Widths;  /* zero-terminated */
    const uint32_t *Lengths; /* zero-terminated; empty: no vectors */
    zunop_irv_class Class;
};

// Since 0 ends a list, a width of 0 is never found in one. Types without a primitive size, such as
// pointers and void, thus fail these lists.
const uint32_t zunop_w16[] = { 16, 0 };
const uint32_t zunop_w32[] = { 32, 0 };
const uint32_t zunop_w64[] = { 64, 0 };
const uint32_t zunop_w16_32[] = { 16, 32, 0 };
const uint32_t zunop_w32_64[] = { 32, 64, 0 };
// The name gives the ends of the range; 32 is included.
const uint32_t zunop_w16_64[] = { 16, 32, 64, 0 };
const uint32_t zunop_w8_64[] = { 8, 16, 32, 64, 0 };
const uint32_t zunop_vnone[] = { 0 };
const uint32_t zunop_v2[] = { 2, 0 };
const uint32_t zunop_v4[] = { 4, 0 };
const uint32_t zunop_v2_4[] = { 2, 4, 0 };
// In v3, v5 and v7 the number counts the entries of the list, while v2, v4 and v2_4 name the
// lengths themselves.
const uint32_t zunop_v3[] = { 2, 3, 4, 0 };
const uint32_t zunop_v5[] = { 2, 3, 4, 8, 16, 0 };
const uint32_t zunop_v7[] = { 2, 3, 4, 6, 8, 12, 16, 0 };

#define ZUNOP_F zunop_irv_class::Float
#define ZUNOP_I zunop_irv_class::Integer
#define ZUNOP_A zunop_irv_class::Any
// With no width at all this rule refuses every type, so it suits only a slot that the row's form
// does not read.
const zunop_irv_rule NONE = { zunop_vnone, zunop_vnone, ZUNOP_A };
const zunop_irv_rule FP_16_64_V5 = { zunop_w16_64, zunop_v5, ZUNOP_F };
const zunop_irv_rule FP_16_32_V5 = { zunop_w16_32, zunop_v5, ZUNOP_F };
const zunop_irv_rule FP_32_V5 = { zunop_w32, zunop_v5, ZUNOP_F };
const zunop_irv_rule FP_64_V5 = { zunop_w64, zunop_v5, ZUNOP_F };
const zunop_irv_rule FP_32_64_V5 = { zunop_w32_64, zunop_v5, ZUNOP_F };
const zunop_irv_rule FP_16_32_NONE = { zunop_w16_32, zunop_vnone, ZUNOP_F };
const zunop_irv_rule FP_32_NONE = { zunop_w32, zunop_vnone, ZUNOP_F };
const zunop_irv_rule FP_16_V3 = { zunop_w16, zunop_v3, ZUNOP_F };
const zunop_irv_rule FP_16_32_V3 = { zunop_w16_32, zunop_v3, ZUNOP_F };
const zunop_irv_rule FP_16_32_V2 = { zunop_w16_32, zunop_v2, ZUNOP_F };
const zunop_irv_rule FP_16_64_V7 = { zunop_w16_64, zunop_v7, ZUNOP_F };
const zunop_irv_rule FP_16_V2_4 = { zunop_w16, zunop_v2_4, ZUNOP_F };
const zunop_irv_rule FP_32_V2_4 = { zunop_w32, zunop_v2_4, ZUNOP_F };
const zunop_irv_rule INT_8_64_V5 = { zunop_w8_64, zunop_v5, ZUNOP_I };
const zunop_irv_rule INT_16_64_V5 = { zunop_w16_64, zunop_v5, ZUNOP_I };
const zunop_irv_rule INT_32_64_V5 = { zunop_w32_64, zunop_v5, ZUNOP_I };
const zunop_irv_rule INT_32_V5 = { zunop_w32, zunop_v5, ZUNOP_I };
const zunop_irv_rule INT_64_V5 = { zunop_w64, zunop_v5, ZUNOP_I };
const zunop_irv_rule INT_16_64_V7 = { zunop_w16_64, zunop_v7, ZUNOP_I };
const zunop_irv_rule INT_16_32_V3 = { zunop_w16_32, zunop_v3, ZUNOP_I };
const zunop_irv_rule INT_32_V3 = { zunop_w32, zunop_v3, ZUNOP_I };
const zunop_irv_rule INT_32_V4 = { zunop_w32, zunop_v4, ZUNOP_I };
const zunop_irv_rule INT_64_V2 = { zunop_w64, zunop_v2, ZUNOP_I };
const zunop_irv_rule ANY_16_32_V4 = { zunop_w16_32, zunop_v4, ZUNOP_A };
const zunop_irv_rule ANY_16_32_V3 = { zunop_w16_32, zunop_v3, ZUNOP_A };
const zunop_irv_rule ANY_64_V2 = { zunop_w64, zunop_v2, ZUNOP_A };
#undef ZUNOP_F
#undef ZUNOP_I
#undef ZUNOP_A

/* How a call is checked against its row's rules a and b. */
enum class zunop_irv_form : uint8_t {
    EveryArg,             /* every argument: a */
    Arg1,                 /* argument 1: a */
    Arg2,                 /* argument 2: a */
    Result,               /* result: a */
    ResultElseArgs,       /* result: a; failing that, arguments 1-2: a and argument 3: b */
    BitfieldExtract,      /* argument 1: a; argument 2 an i32 of its shape */
    BitfieldInsert,       /* argument 1: a; argument 3 an i32 of its shape */
    Rotate,               /* argument 1: a; argument 2 an integer of its shape */
    Ldexp,                /* argument 1: a, argument 2: b, same shape and width */
    ConstUpTo2,           /* argument 1 an integer constant 0..2 */
    ConstUpTo7,           /* argument 1 an integer constant 0..7 */
    ArgResult,            /* argument 1: a; result: b */
    ArgResultSameShape,   /* ... and of one shape */
    ArgResultSameWidth,   /* ... and of one shape and width */
    Narrow,               /* the three conversion rules */
    FloatToInt,
    IntToFloat,
    ResultEitherLoud,     /* result: a quietly, else b with its messages */
    ResultEitherQuiet,    /* result: a or b, no messages */
    ResultQuiet,          /* result: a, no messages */
    ArgEitherLoud,        /* argument 1: a quietly, else b with its messages */
    ArgEitherQuiet,
    VaryingTwoModifiers,  /* result: a; then the modifier chain */
    VaryingFlatModifiers,
    VaryingOneModifier,
    Texture,              /* the operation word; results a (16-bit) or b (32-bit) */
};

struct zunop_irv_row {
    // Form decides which of the two rules is read, and for what.
    zunop_irv_form Form;
    // Both pointers refer to the constant rules above, so a row owns nothing. Both must be set
    // even when the form reads one, because row() dereferences the two up front.
    const zunop_irv_rule *A;
    const zunop_irv_rule *B;
};

/* The rule rows and the alias-metadata list by full name, made once and
 * never freed (no static object with a destructor). */
struct zunop_irv_tables {
    StringMap<zunop_irv_row> Rows;
    // Used as a set: only the presence of a name is asked for, never the stored value.
    StringMap<bool> AAAllowed;
};

std::string zunop_full_name(const char *Name)
{
    // A leading dot is shorthand for the GPU prefix: ".abs" becomes "llvm.kestrin.abs", while
    // "llvm.ceil" stays as written.
    return Name[0] == '.' ? std::string("llvm.kestrin") + Name : std::string(Name);
}

const zunop_irv_tables &zunop_tables()
{
    // A function-local static is initialised once even if several threads arrive together, and the
    // tables are only read afterwards.
    static const zunop_irv_tables *Tables = [] {
        auto *T = new zunop_irv_tables();
// The macro parameters name an enumerator and two rule constants, so a misspelt table entry fails
// to compile. A name listed twice keeps its last row.
#define ZUNO_IRV(name, form, a, b) T->Rows[zunop_full_name(name)] = { zunop_irv_form::form, &a, &b };
#define ZUNO_IRV_AA(name) T->AAAllowed[zunop_full_name(name)] = true;
#include "compiler/backend/passes/src/zuno_backend_ir_validate.def"
        return T;
    }();
    return *Tables;
}

/* The callee's name without overload suffixes ("llvm.ceil", "llvm.kestrin.abs"). */
StringRef zunop_base_name(const Function &F)
{
    // LLVM's own intrinsics are asked first, then the GPU's table. A name known to neither is
    // returned whole, suffixes included, and will normally find no row.
    if (F.getIntrinsicID() != Intrinsic::not_intrinsic)
        return Intrinsic::getBaseName(F.getIntrinsicID());
    if (unsigned ID = kestrinLookupIntrinsic(F.getName()))
        return kestrinIntrinsicBaseName(ID);
    return F.getName();
}

/* The intrinsic a value calls directly, or null. */
const Function *zunop_called_intrinsic(const Value *V)
{
    const auto *Call = dyn_cast<CallInst>(V);
    if (!Call)
        return nullptr;
    const Function *Callee = Call->getCalledFunction();
    // isIntrinsic() goes by the reserved "llvm." name prefix, so the GPU's intrinsics count
    // although LLVM has no ID for them. An indirect call has no callee here and gives null.
    return Callee && Callee->isIntrinsic() ? Callee : nullptr;
}

bool zunop_in(const uint32_t *List, uint32_t Value)
{
    for (; *List; ++List)
        if (*List == Value)
            return true;
    return false;
}

bool zunop_same_shape(Type *X, Type *Y)
{
    auto *VX = dyn_cast<FixedVectorType>(X);
    auto *VY = dyn_cast<FixedVectorType>(Y);
    // Two non-vectors count as one shape, whatever their types. A one-element vector and a scalar
    // do not match.
    if (!VX || !VY)
        return !VX && !VY;
    return VX->getNumElements() == VY->getNumElements();
}

uint32_t zunop_width(Type *T)
{
    // For a vector this is the width of one element: <4 x float> gives 32.
    return T->getScalarSizeInBits();
}

/* One call under check: the messages written so far and the subtarget. */
struct zunop_irv_check {
    const CallInst &Call;
    // May be null; the fp64 test is then left out.
    const KestrinTargetMachine *TM;
    // Borrowed from the caller, which decides whether the text is used.
    raw_ostream &Out;

    /* The operand or result check; Position 0 is the result. */
    bool type(Type *T, const zunop_irv_rule &R, unsigned Position, bool Quiet)
    {
        const char *Message = nullptr;
        const uint32_t Width = zunop_width(T);
        // The order of the tests picks the message, as only the first failure is reported. Under
        // FP_32_V5 a <5 x float> passes the width and then fails with the vector size message; a
        // pointer already stops here with width 0.
        if (!zunop_in(R.Widths, Width))
            Message = "Illegal bit size: ";
        else if (Width == 64 && T->isFPOrFPVectorTy() && TM &&
                 !TM->getSubtarget().hasIsaImplementsInstructionsFp64())
            Message = "Subtarget does not support fp64: ";
        else if (auto *V = dyn_cast<FixedVectorType>(T); V && !zunop_in(R.Lengths, V->getNumElements()))
            Message = "Illegal vector size:  ";
        else if (R.Class == zunop_irv_class::Float && !T->isFPOrFPVectorTy())
            Message = "Floating Point was expected: ";
        else if (R.Class == zunop_irv_class::Integer && !T->isIntOrIntVectorTy())
            Message = "Integer was expected: ";
        else
            return true;
        // Quiet changes only the output, not the answer, so a form can try one rule and fall back
        // on another without a stray message.
        if (!Quiet) {
            Out << Message;
            if (Position)
                Out << "Argument " << Position << "\n";
            else
                Out << "Result\n";
        }
        return false;
    }

    unsigned args() const { return Call.arg_size(); }
    // N counts from 1, as in the messages, and must not exceed args(); arg() tests that before it
    // calls here.
    Type *argType(unsigned N) const { return Call.getArgOperand(N - 1)->getType(); }
    bool arg(unsigned N, const zunop_irv_rule &R, bool Quiet = false)
    {
        // A missing argument fails without a message of its own.
        return N <= args() && type(argType(N), R, N, Quiet);
    }
    bool result(const zunop_irv_rule &R, bool Quiet = false) { return type(Call.getType(), R, 0, Quiet); }

    bool constantUpTo(uint64_t Max)
    {
        const auto *C = args() ? dyn_cast<ConstantInt>(Call.getArgOperand(0)) : nullptr;
        // The comparison is unsigned, so an i32 -1 reads as 4294967295 and is refused. A
        // non-constant or missing argument is refused too, also without a message.
        return C && C->getValue().ule(Max);
    }

    // Checks a call with one argument in three steps: the argument against A and the result
    // against B, then equal shapes, then the pair of widths allowed for the form.
    bool conversion(const zunop_irv_rule &A, const zunop_irv_rule &B, zunop_irv_form Form)
    {
        if (args() != 1 || !arg(1, A) || !result(B))
            return false;
        Type *From = argType(1);
        Type *To = Call.getType();
        if (!zunop_same_shape(From, To)) {
            // There is no line break because runOnFunction prints the instruction right after this
            // text.
            Out << "Argument and result vector width mismatch: ";
            return false;
        }
        const uint32_t F = zunop_width(From), T = zunop_width(To);
        bool Allowed = false;
        // Passing both rules is not enough, since a rule sees one type at a time. Narrow takes 64
        // to 32 and 32 to 16 but not 64 to 16; FloatToInt takes 16 to 32 but not 64 to 32.
        switch (Form) {
        case zunop_irv_form::Narrow:
            Allowed = (F == 32 && T == 16) || (F == 64 && T == 32);
            break;
        case zunop_irv_form::FloatToInt:
            Allowed = (F == 16 && (T == 16 || T == 32)) || (F == 32 && (T == 32 || T == 64)) || (F == 64 && T == 64);
            break;
        // Reached for IntToFloat, as row() passes only the three conversion forms. Here 64 to 32
        // is allowed and 32 to 64 is not.
        default:
            Allowed = (F == 16 && T == 16) || (F == 32 && T == 32) || (F == 64 && (T == 32 || T == 64));
            break;
        }
        if (!Allowed)
            Out << "Invalid argument and result type combination: ";
        return Allowed;
    }

    // Follows a chain through first operands: the load's operand must be a modifier call, and that
    // call's own operand a second one, except in the one-modifier form. Under VaryingTwoModifiers,
    // ldvar.center over ldvar.perspective passes, as does ldvar.flat over ldvar.provoking. These
    // messages count arguments from 0, unlike those of type().
    bool varying(zunop_irv_form Form)
    {
        const Value *First = args() ? Call.getArgOperand(0) : nullptr;
        const Function *M1 = First ? zunop_called_intrinsic(First) : nullptr;
        if (!M1) {
            Out << "Argument 0 is expected to be a modifier intrinsic, but was: ";
            if (First)
                Out << *First;
            Out << "\n";
            return false;
        }
        const auto *M1Call = cast<CallInst>(First);
        const Value *A = M1Call->arg_size() ? M1Call->getArgOperand(0) : nullptr;
        const StringRef Name1 = zunop_base_name(*M1);
        if (Form == zunop_irv_form::VaryingOneModifier) {
            // The flat modifier passes whatever it holds; another modifier must hold undef, and
            // poison counts as undef in LLVM's class tree.
            if ((A && isa<UndefValue>(A)) || Name1 == "llvm.kestrin.ldvar.flat")
                return true;
            Out << "Argument 0 of argument 0 is expected to be undef, but was: ";
            if (A)
                Out << *A;
            Out << "\n";
            return false;
        }
        const Function *M2 = A ? zunop_called_intrinsic(A) : nullptr;
        if (!M2) {
            Out << "Argument 0 of argument 0 is expected to be a modifier intrinsic, but was: ";
            if (A)
                Out << *A;
            Out << "\n";
            return false;
        }
        const StringRef Name2 = zunop_base_name(*M2);
        if (Name1 == "llvm.kestrin.ldvar.center" || Name1 == "llvm.kestrin.ldvar.centroid" ||
            Name1 == "llvm.kestrin.ldvar.explicit" || Name1 == "llvm.kestrin.ldvar.sample") {
            // Tested before the second modifier is looked at, so this form refuses these four
            // whatever they wrap.
            if (Form == zunop_irv_form::VaryingFlatModifiers) {
                Out << "Only the 'flat' modifier is allowed with ld.svar and ld.uvar: " << *A << "\n";
                return false;
            }
            if (Name2 == "llvm.kestrin.ldvar.noperspective" || Name2 == "llvm.kestrin.ldvar.perspective")
                return true;
            Out << "Second modifier invalid: " << *A << "\n";
            return false;
        }
        // Shared by the two-modifier and the flat form; the second modifier comes from a different
        // set than above.
        if (Name1 == "llvm.kestrin.ldvar.flat") {
            if (Name2 == "llvm.kestrin.ldvar.and" || Name2 == "llvm.kestrin.ldvar.or" ||
                Name2 == "llvm.kestrin.ldvar.provoking")
                return true;
            Out << "Second modifier invalid: " << *A << "\n";
            return false;
        }
        Out << "First modifier invalid: " << *First << "\n";
        return false;
    }

    bool failWithCall(const char *Message)
    {
        Out << Message << Call << "\n";
        return false;
    }

    // Decodes the operation word, then checks in turn the callee variant, the cases without extra
    // operands, the operand count and the result type. Half and Single are the result rules for
    // the two groups of formats.
    bool texture(const zunop_irv_rule &Half, const zunop_irv_rule &Single)
    {
        /* The builder always writes a constant word; anything else cannot
         * be read as one. */
        const auto *WordValue = args() >= 5 ? dyn_cast<ConstantInt>(Call.getArgOperand(2)) : nullptr;
        if (!WordValue)
            return failWithCall("Texture operation word is not an integer constant:\n");
        const uint64_t W = WordValue->getZExtValue();
        // These are the fields that kestrinCreateTextureCall packs: K is its Mode, Offset, Shadow
        // and Array are FlagA to FlagC, D is SelectorA, L is SelectorB and F is SelectorC.
        const unsigned K = (W >> 12) & 7, Offset = (W >> 15) & 1, Shadow = (W >> 16) & 1, Array = (W >> 17) & 1;
        const unsigned D = (W >> 18) & 3, L = (W >> 20) & 7, F = (W >> 24) & 15;

        const bool Convergent = K == 5 || (K == 7 && (L == 5 || L == 7));
        const bool IsConv = zunop_base_name(*Call.getCalledFunction()) == "llvm.kestrin.texture.conv";
        // A mismatch is an error in both directions: a plain callee with a convergent word, and a
        // .conv callee without one.
        if (Convergent != IsConv) {
            Out << "Tex is/isn't convergent but shouldn't/should be!\n";
            return false;
        }
        // With no extra operands the faults get a message of their own instead of the count
        // message below.
        if (args() == 5) {
            if (K == 4 || K == 6)
                return failWithCall("Operation is illegal in:\n");
            if (Offset && K == 7)
                return failWithCall("Texel offset requires at least one argument:\n");
            if (Shadow && K == 7)
                return failWithCall("Shadow mapping requires at least one extra argument:\n");
            if (Array)
                return failWithCall("Array enable requries at least one extra argument:\n");
            if (D == 3 && K != 5)
                return failWithCall("3D texturing requires an extra argument:\n");
            // The count below would accept K = 7 with D = 2, L = 1 and no extras, so this test is
            // what refuses it.
            if ((K == 7 && L <= 2) || (K <= 3 && L != 6 && L != 7))
                return failWithCall("Lod mode is illegal in:\n");
        }
        const unsigned E = args() - 5;
        // Here the number of extras depends on the dimension field alone: 1 for D = 1, 4 for D =
        // 3, otherwise 2. The flags and L add nothing.
        if (K == 4) {
            const unsigned N = D == 1 ? 1 : D == 3 ? 4 : 2;
            if (E != N) {
                Out << "Should use tex" << N << " according to the modifiers:\n" << Call << "\n";
                return false;
            }
        } else if (K != 5) {
            unsigned N = Offset + Shadow + Array;
            if (K == 6)
                N += 1 + (D == 3);
            else
                N += (D == 3 && K == 7) + (L == 3 ? 2 : (L == 4 || L == 5) ? 1 : 0);
            // D = 0 needs one more than the modifiers ask for: K = 7 with L = 3 and no flags gives
            // N = 2 and Needed = 3. N is kept apart so that a call short by just that one gets the
            // cube-map message.
            const unsigned Needed = D == 0 ? N + 1 : N;
            if (E != Needed) {
                if (D == 0 && E == N) {
                    Out << "Cube-map dimension expects one extra operand\n";
                    return false;
                }
                Out << "Should use tex" << N << " according to the modifier:\n" << Call << "\n";
                return false;
            }
        }
        // The format picks which result rule applies; a value in neither group is refused whatever
        // the result type is.
        if (F == 0 || F == 12 || F == 13)
            return result(Half);
        if (F == 4 || F == 14 || F == 15)
            return result(Single);
        return failWithCall("Argument 7 has invalid input:\n");
    }

    // Turns the row's form into checks on this call. Some forms fail without writing a message;
    // the report then consists of the instruction and function name that runOnFunction adds.
    bool row(const zunop_irv_row &Row)
    {
        const zunop_irv_rule &A = *Row.A, &B = *Row.B;
        switch (Row.Form) {
        case zunop_irv_form::EveryArg:
            // A call without arguments passes, as there is nothing to refuse.
            for (unsigned N = 1; N <= args(); ++N)
                if (!arg(N, A))
                    return false;
            return true;
        case zunop_irv_form::Arg1:
            return arg(1, A);
        case zunop_irv_form::Arg2:
            return arg(2, A);
        case zunop_irv_form::Result:
            return result(A);
        case zunop_irv_form::ResultElseArgs:
            // A failure here has already written its message. If the arguments then pass, the call
            // is valid and runOnFunction drops that text.
            if (result(A))
                return true;
            return arg(1, A) && arg(2, A) && arg(3, B);
        case zunop_irv_form::BitfieldExtract:
        case zunop_irv_form::BitfieldInsert: {
            // The i32 operand is argument 3 for an insert and argument 2 for an extract.
            const unsigned Other = Row.Form == zunop_irv_form::BitfieldInsert ? 3 : 2;
            if (!arg(1, A) || args() < Other)
                return false;
            Type *T = argType(Other);
            // Only the shape has to follow argument 1, not the width: <4 x i16> goes with <4 x
            // i32>, but not with a scalar i32.
            return T->isIntOrIntVectorTy(32) && zunop_same_shape(T, argType(1));
        }
        case zunop_irv_form::Rotate:
            // The rotate amount may have another width than the value, as long as it is an integer
            // of the same shape.
            return arg(1, A) && args() >= 2 && argType(2)->isIntOrIntVectorTy() &&
                   zunop_same_shape(argType(1), argType(2));
        case zunop_irv_form::Ldexp:
            // Here the widths must agree as well: a float goes with an i32 exponent, not with an
            // i16.
            return arg(1, A) && arg(2, B) && zunop_same_shape(argType(1), argType(2)) &&
                   zunop_width(argType(1)) == zunop_width(argType(2));
        case zunop_irv_form::ConstUpTo2:
            return constantUpTo(2);
        case zunop_irv_form::ConstUpTo7:
            return constantUpTo(7);
        case zunop_irv_form::ArgResult:
            return arg(1, A) && result(B);
        case zunop_irv_form::ArgResultSameShape:
            return arg(1, A) && result(B) && zunop_same_shape(argType(1), Call.getType());
        case zunop_irv_form::ArgResultSameWidth:
            return arg(1, A) && result(B) && zunop_same_shape(argType(1), Call.getType()) &&
                   zunop_width(argType(1)) == zunop_width(Call.getType());
        case zunop_irv_form::Narrow:
        case zunop_irv_form::FloatToInt:
        case zunop_irv_form::IntToFloat:
            return conversion(A, B, Row.Form);
        case zunop_irv_form::ResultEitherLoud:
            // A is tried quietly so that a result accepted by B leaves no complaint about A; if
            // both fail, the messages are B's.
            return result(A, true) || result(B);
        case zunop_irv_form::ResultEitherQuiet:
            return result(A, true) || result(B, true);
        case zunop_irv_form::ResultQuiet:
            return result(A, true);
        case zunop_irv_form::ArgEitherLoud:
            return arg(1, A, true) || arg(1, B);
        case zunop_irv_form::ArgEitherQuiet:
            return arg(1, A, true) || arg(1, B, true);
        case zunop_irv_form::VaryingTwoModifiers:
        case zunop_irv_form::VaryingFlatModifiers:
        case zunop_irv_form::VaryingOneModifier:
            // The modifier chain is examined only once the result type has passed.
            return result(A) && varying(Row.Form);
        case zunop_irv_form::Texture:
            return texture(A, B);
        }
        // The cases above all return. A form added to the enumeration without a case would end up
        // here and accept its calls.
        return true;
    }
};

/* The check of one instruction: its rule, then the alias-metadata rule. */
bool zunop_check_instruction(const Instruction &I, const KestrinTargetMachine *TM, raw_ostream &Out)
{
    // Other instructions, indirect calls and calls of ordinary functions pass unchecked.
    const auto *Call = dyn_cast<CallInst>(&I);
    const Function *Callee = Call ? Call->getCalledFunction() : nullptr;
    if (!Callee || !Callee->isIntrinsic())
        return true;
    const zunop_irv_tables &Tables = zunop_tables();
    const StringRef Name = zunop_base_name(*Callee);
    bool Valid = true;
    auto Row = Tables.Rows.find(Name);
    // An intrinsic without a row has no type rule and counts as valid, but still goes through the
    // metadata rule below.
    if (Row != Tables.Rows.end()) {
        zunop_irv_check Check{ *Call, TM, Out };
        Valid = Check.row(Row->second);
    }
    if (!Call->getAAMetadata())
        return Valid;
    // Returns Valid and not true, so a type failure found above is not lost when the metadata is
    // acceptable.
    if (Tables.AAAllowed.count(Name) || Name == "llvm.kestrin.barrier")
        return Valid;
    // One pointer argument is enough to justify alias metadata; only a call without any is
    // refused.
    for (const Use &Arg : Call->args())
        if (Arg->getType()->isPointerTy())
            return Valid;
    Out << "AAMDNodes not supported for:";
    return false;
}

/* A failed validation as an error diagnostic: the messages as they stand. */
class zunop_irv_diagnostic final : public DiagnosticInfo {
    // A reference, so the string must outlive the diagnostic. It does here, since diagnose() runs
    // the handler before it returns.
    const std::string &Text;

public:
    explicit zunop_irv_diagnostic(const std::string &Text) : DiagnosticInfo(kind(), DS_Error), Text(Text) {}
    void print(DiagnosticPrinter &DP) const override { DP << Text; }
    static int kind()
    {
        // The number is drawn once and kept, so every diagnostic of this class reports the same
        // kind.
        static const int Kind = getNextAvailablePluginDiagnosticKind();
        return Kind;
    }
};

/* Collects error diagnostics into a string while a validation runs. */
struct zunop_irv_collector final : DiagnosticHandler {
    // Borrowed and never null, as the collector is made only when a log was given. Text is
    // appended to what it already holds.
    std::string *Log;
    explicit zunop_irv_collector(std::string *Log) : Log(Log) {}
    // Severity is not tested, so a warning raised in the context during the run lands in the log
    // as well.
    bool handleDiagnostics(const DiagnosticInfo &Info) override
    {
        raw_string_ostream Out(*Log);
        DiagnosticPrinterRawOStream Printer(Out);
        Info.print(Printer);
        // True marks the diagnostic as handled. On false the context would print the error itself
        // and end the process.
        return true;
    }
};

} // namespace

IRValidate::IRValidate() : FunctionPass(ID) {}

// Result belongs to the caller and is written throughout the run, so it must outlive the pass. It
// may be null when only the diagnostics matter.
IRValidate::IRValidate(const TargetMachine *TM, bool *Result) : FunctionPass(ID), TM(TM), Result(Result)
{
    initializeIRValidatePass(*PassRegistry::getPassRegistry());
}

bool IRValidate::doInitialization(Module &)
{
    /* Cleared by any failing function and never set back: a later clean
     * function must not hide an earlier failure. A module without bodies
     * is valid. */
    if (Result)
        *Result = true;
    return false;
}

bool IRValidate::runOnFunction(Function &F)
{
    const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(TM);
    for (const BasicBlock &BB : F)
        for (const Instruction &I : BB) {
            // Fresh for each instruction, so text written during a check that passed in the end
            // does not reach a later report.
            std::string Text;
            raw_string_ostream Out(Text);
            if (zunop_check_instruction(I, Kestrin, Out))
                continue;
            // Completes the report: several messages stop without a line break and rely on the
            // instruction following them.
            Out << I << "\nIn Function: " << F.getName() << "\n";
            // Text must be complete before the diagnostic, which refers to it, is printed.
            Out.flush();
            if (Result)
                *Result = false;
            F.getContext().diagnose(zunop_irv_diagnostic(Text));
            // False means that the IR was not modified, not that validation failed; the failure
            // travels through Result and the diagnostic.
            return false;
        }
    return false;
}

FunctionPass *llvm::createIRValidatePass(TargetMachine *TM, bool *Result)
{
    // The pass is heap-allocated and belongs to whoever receives it, normally a pass manager.
    return new IRValidate(TM, Result);
}

FunctionPass *llvm::createZunoVerifyIRPass()
{
    return new ZunoVerifyIR();
}

// Validates one module and returns the verdict. With a log the messages go there; without one they
// go to whatever handler the context already has.
bool llvm::zunoValidateModuleIR(Module &M, TargetMachine *TM, std::string *Log)
{
    kestrinInitializeBackend();
    // Starts as false and becomes true only when the pass is initialised within the run, so a run
    // that never got that far would not report success.
    bool Valid = false;
    legacy::PassManager Manager;
    // The manager takes ownership of the pass. It is destroyed on return together with Valid, so
    // the pointer to this local does not dangle.
    Manager.add(createIRValidatePass(TM, &Valid));
    LLVMContext &Context = M.getContext();
    std::unique_ptr<DiagnosticHandler> Previous;
    if (Log) {
        // This takes the handler out of the context rather than copying it, so it has to be kept
        // here to be put back.
        Previous = Context.getDiagnosticHandler();
        Context.setDiagnosticHandler(std::make_unique<zunop_irv_collector>(Log));
    }
    Manager.run(M);
    if (Log)
        Context.setDiagnosticHandler(std::move(Previous));
    return Valid;
}
