/* Explicit conversions ("convert_<type>[_sat][_rte|_rtz|_rtp|_rtn]"): LLVM
 * casts where the conversion is exact, the GPU's rounding conversions and
 * clamps where rounding or saturation matter. Conversions not taken here
 * go on to the rewriting pass's own rules or to the library. */
#include <llvm/ADT/APInt.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>

#include "opencl/compiler/src/zuno_clcc_rewrite_priv.h"
#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

/* The conversion under way: `value` is what has been built so far. */
struct clccp_convert_state {
    llvm::StringRef name;
    llvm::Value *value;
    llvm::Type *src_type;
    llvm::Type *dst_type;
    uint32_t src_bits;
    uint32_t dst_bits;
    // The number of lanes, 1 for a scalar.
    uint32_t width;
    // Both flags are false when source and destination have the same width. They describe the
    // current `value`, so they change as the conversion advances.
    bool narrowing;
    bool widening;
    bool src_signed;
    bool dst_signed;
    bool saturate;
    // True for a floating-point destination with "_rte" or no rounding suffix, that is, for
    // nearest even. It asks for the sticky form in the first of two rounding steps.
    bool fp_default_rounding;

    // Makes `v` the current value and derives the facts about it again. `dst_bits` has to be set
    // before, and `src_signed` is left alone, so a caller that changes the signedness must update
    // it.
    void set_value(llvm::Value *v)
    {
        value = v;
        src_type = v->getType();
        src_bits = src_type->getScalarSizeInBits();
        narrowing = dst_bits < src_bits;
        widening = src_bits < dst_bits;
    }
};

/* `element` in the shape of the state's vectors. */
llvm::Type *clccp_shaped(llvm::Type *element, const clccp_convert_state &state)
{
    // The source decides the shape; clcc_rewrite_convert has already checked that the destination
    // has the same one.
    return state.src_type->isVectorTy() ? llvm::FixedVectorType::get(element, state.width) : element;
}

/* A call of the GPU's conversion `name` from `value` to `to`; null when it
 * cannot be declared. */
llvm::Value *clccp_convert_call(llvm::CallInst &call, llvm::IRBuilder<> &builder, const char *name, llvm::Type *to,
                                llvm::Value *value)
{
    // The overload types are the result first, then the operand. A null name, which the conversion
    // table gives for some combinations, ends here as null too.
    llvm::Function *declaration = name ? clccp_kestrin_declaration(call, name, { to, value->getType() }) : nullptr;
    return declaration ? builder.CreateCall(declaration, { value }) : nullptr;
}

/* Clamps a value whose signedness changes at the same width to the range
 * both sides share. */
llvm::Value *clccp_saturate_sign_change(llvm::CallInst &call, llvm::Value *x, bool is_signed)
{
    llvm::Type *type = x->getType();
    // A signed value can only be too low, so it is raised to 0; an unsigned one can only be too
    // high, so it is cut to the signed maximum. With 8 bits, -5 becomes 0 and 200 becomes 127.
    llvm::Function *declaration =
        clccp_kestrin_declaration(call, is_signed ? "llvm.kestrin.maxs" : "llvm.kestrin.minu", { type });
    if (!declaration)
        return nullptr;
    const uint32_t bits = call.getType()->getScalarSizeInBits();
    llvm::Constant *bound = is_signed ? llvm::Constant::getNullValue(type)
                                      : llvm::ConstantInt::get(type, llvm::APInt::getSignedMaxValue(bits).zextOrTrunc(
                                                                         type->getScalarSizeInBits()));
    return llvm::CallInst::Create(declaration, { x, bound }, "", &call);
}

// Resizes an integer, or returns null for a case it does not take. It is also the last step of a
// conversion from floating point, which reaches it with the integer as the current value.
llvm::Value *clccp_convert_int_resize(llvm::CallInst &call, clccp_convert_state &state)
{
    // At equal width the bits are reused without an instruction, so an unsaturated -1 in 8 bits
    // reads as 255.
    if (!state.narrowing && !state.widening) {
        if (state.src_signed != state.dst_signed && state.saturate)
            return clccp_saturate_sign_change(call, state.value, state.src_signed);
        return state.value;
    }
    // The clamp has to run at the source width, before the truncation drops the bits that show the
    // value was out of range.
    if (state.saturate && state.narrowing) {
        const uint32_t m = state.dst_bits;
        const uint32_t n = state.src_bits;
        llvm::APInt lower, upper;
        // For an 8-bit destination the range is -128 to 127 from signed to signed, 0 to 127 from
        // unsigned to signed, and 0 to 255 to unsigned.
        if (state.dst_signed) {
            lower = state.src_signed ? llvm::APInt::getSignedMinValue(m) : llvm::APInt(m, 0);
            upper = llvm::APInt::getSignedMaxValue(m);
        } else {
            lower = llvm::APInt(m, 0);
            upper = llvm::APInt::getMaxValue(m);
        }
        // The lower bound keeps its sign when widened for a signed comparison: -128 is 0x80 in 8
        // bits and must become 0xffffff80 in 32. The upper bound is never negative, so zero
        // extension is right for it.
        lower = state.src_signed ? lower.sext(n) : lower.zext(n);
        upper = upper.zext(n);
        llvm::Type *type = state.src_type;
        llvm::Function *declaration = clccp_kestrin_declaration(
            call, state.src_signed ? "llvm.kestrin.clamps" : "llvm.kestrin.clampu", { type, type, type });
        if (!declaration)
            return nullptr;
        llvm::Value *clamped = llvm::CallInst::Create(
            declaration, { state.value, llvm::ConstantInt::get(type, lower), llvm::ConstantInt::get(type, upper) }, "",
            &call);
        return new llvm::TruncInst(clamped, state.dst_type, "", &call);
    }
    // A narrowing without saturation is declined here.
    if (!state.widening)
        return nullptr;
    // Any unsigned value fits a wider destination, signed or not, so saturation has nothing to do.
    if (!state.src_signed)
        return new llvm::ZExtInst(state.value, state.dst_type, "", &call);
    llvm::Value *value = state.value;
    // Negative values must become 0 before they are widened; otherwise an 8-bit -1 would turn into
    // 65535 in 16 unsigned bits instead of saturating.
    if (state.saturate && !state.dst_signed) {
        value = clccp_saturate_sign_change(call, value, true);
        if (!value)
            return nullptr;
    }
    return new llvm::SExtInst(value, state.dst_type, "", &call);
}

// Narrows floating point in one or two steps. It also finishes integer conversions that went
// through a wider float, so it works on the state's current value and not on the call's argument.
// Widening, equal widths and saturation give null.
llvm::Value *clccp_convert_fp_narrow(llvm::CallInst &call, llvm::IRBuilder<> &builder, clccp_convert_state &state)
{
    if (!state.narrowing || state.saturate)
        return nullptr;
    llvm::LLVMContext &context = call.getContext();
    // A double reaches half through float. With nearest rounding the first step is sticky, so that
    // the second does not round a tie the double never had.
    if (state.dst_bits < 32 && state.src_bits == 64) {
        llvm::Type *single = clccp_shaped(llvm::Type::getFloatTy(context), state);
        const char *name = clcc_rounding_conversion_intrinsic(state.name, llvm::Type::getFloatTy(context), true,
                                                              state.dst_type, true, state.fp_default_rounding);
        llvm::Value *value = clccp_convert_call(call, builder, name, single, state.value);
        if (!value)
            return nullptr;
        // From here the source is float, which the choice of the last conversion depends on.
        state.set_value(value);
    }
    if (state.dst_bits == state.src_bits)
        return state.value;
    // The last step is never sticky: it does the rounding that the name asks for.
    const char *name = clcc_rounding_conversion_intrinsic(state.name, state.src_type, state.src_signed,
                                                          state.dst_type, state.dst_signed, false);
    return clccp_convert_call(call, builder, name, state.dst_type, state.value);
}

// Scalable vectors and element types other than integers, half, float and double are refused, so
// the code after this check can rely on fixed lane counts.
bool clccp_is_convertible(const llvm::Type *type)
{
    if (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type))
        return false;
    const llvm::Type *element = type->getScalarType();
    return element->isIntegerTy() || element->isHalfTy() || element->isFloatTy() || element->isDoubleTy();
}

} // namespace

// Looks up a conversion by its kind (row) and rounding (column). Only the conversions that give
// floating point have a sticky form; sticky to an integer and integer to integer both give null.
const char *clcc_rounding_conversion_intrinsic(llvm::StringRef name, llvm::Type *from, bool from_signed,
                                               llvm::Type *to, bool to_signed, bool sticky)
{
    static const char *const families[5][5] = {
        { "llvm.kestrin.fptosi.te", "llvm.kestrin.fptosi.tz", "llvm.kestrin.fptosi.up", "llvm.kestrin.fptosi.down",
          nullptr },
        { "llvm.kestrin.fptoui.te", "llvm.kestrin.fptoui.tz", "llvm.kestrin.fptoui.up", "llvm.kestrin.fptoui.down",
          nullptr },
        { "llvm.kestrin.fptrunc.te", "llvm.kestrin.fptrunc.tz", "llvm.kestrin.fptrunc.up",
          "llvm.kestrin.fptrunc.down", "llvm.kestrin.fptrunc.sticky" },
        { "llvm.kestrin.sitofp.te", "llvm.kestrin.sitofp.tz", "llvm.kestrin.sitofp.up", "llvm.kestrin.sitofp.down",
          "llvm.kestrin.sitofp.sticky" },
        { "llvm.kestrin.uitofp.te", "llvm.kestrin.uitofp.tz", "llvm.kestrin.uitofp.up", "llvm.kestrin.uitofp.down",
          "llvm.kestrin.uitofp.sticky" },
    };
    const bool from_float = from->getScalarType()->isFloatingPointTy();
    const bool to_float = to->getScalarType()->isFloatingPointTy();
    unsigned rounding;
    // Sticky wins over any suffix in the name.
    if (sticky) {
        rounding = 4;
    } else if (name.contains("_rte")) {
        rounding = 0;
    } else if (name.contains("_rtz")) {
        rounding = 1;
    } else if (name.contains("_rtp")) {
        rounding = 2;
    } else if (name.contains("_rtn")) {
        rounding = 3;
    } else {
        // These are the OpenCL defaults: nearest even when the result is floating point, toward
        // zero when it is an integer, so 2.7 becomes 2.
        rounding = to_float ? 0 : 1;
    }
    unsigned family;
    if (from_float && !to_float)
        family = to_signed ? 0 : 1;
    else if (from_float)
        family = 2;
    else if (to_float)
        family = from_signed ? 3 : 4;
    else
        return nullptr;
    return families[family][rounding];
}

// Sorts the conversion by integer or floating-point source and destination, and builds it in up to
// three steps that pass the value along in `state`.
bool clcc_rewrite_convert(llvm::Function &, llvm::CallInst &call, const clcc_demangled_name &demangled,
                          const clcc_target &target)
{
    if (call.arg_size() != 1)
        return false;
    llvm::Value *argument = call.getArgOperand(0);
    llvm::Type *to = call.getType();
    // The type checks come first because the casts to a fixed vector in the lane comparison are
    // valid only after them.
    if (!clccp_is_convertible(argument->getType()) || !clccp_is_convertible(to) ||
        argument->getType()->isVectorTy() != to->isVectorTy() ||
        (to->isVectorTy() && llvm::cast<llvm::FixedVectorType>(to)->getNumElements() !=
                                 llvm::cast<llvm::FixedVectorType>(argument->getType())->getNumElements()))
        return false;

    clccp_convert_state state;
    state.name = demangled.name;
    state.dst_type = to;
    state.dst_bits = to->getScalarSizeInBits();
    // Cuts off "convert_", so "convert_uchar_sat" leaves "uchar_sat", whose first letter shows an
    // unsigned type.
    const llvm::StringRef destination = state.name.substr(8);
    /* "size_t_sat" and the rounding forms are as unsigned as "size_t". */
    state.dst_signed = !(destination.startswith("u") || destination.startswith("size_t"));
    // The source counts as signed unless its parameter code says otherwise, also when there are no
    // codes.
    state.src_signed = demangled.param_codes.empty() || demangled.param_codes[0] != CLCC_PARAM_UNSIGNED;
    state.saturate = state.name.contains("_sat");
    state.fp_default_rounding =
        to->getScalarType()->isFloatingPointTy() && (!state.name.contains("_rt") || state.name.contains("_rte"));
    state.width = argument->getType()->isVectorTy()
                      ? llvm::cast<llvm::FixedVectorType>(argument->getType())->getNumElements()
                      : 1;
    // This comes after `dst_bits`, from which it derives whether the conversion narrows or widens.
    state.set_value(argument);
    const bool kq1 = clccp_is_kq1(target);
    llvm::LLVMContext &context = call.getContext();
    llvm::IRBuilder<> builder(&call);

    const bool from_float = state.src_type->getScalarType()->isFloatingPointTy();
    const bool to_float = to->getScalarType()->isFloatingPointTy();
    llvm::Value *result = nullptr;
    if (!from_float && !to_float) {
        result = clccp_convert_int_resize(call, state);
    } else if (from_float && to_float) {
        result = clccp_convert_fp_narrow(call, builder, state);
    } else if (!from_float) {
        if (state.saturate)
            return false;
        const char *name =
            clcc_rounding_conversion_intrinsic(state.name, state.src_type, state.src_signed, to, state.dst_signed, false);
        const llvm::Instruction::CastOps cast = state.src_signed ? llvm::Instruction::SIToFP : llvm::Instruction::UIToFP;
        // Half has 11 significant bits, so every 8-bit integer is exact in each of the float types
        // and the rounding suffix can be ignored.
        if (state.src_bits == 8) {
            result = llvm::CastInst::Create(cast, state.value, to, "", &call);
        } else if (state.widening) {
            // A wider destination is exact as well: 16 bits fit the 24 significant bits of float,
            // and 32 bits fit the 53 of double.
            result = llvm::CastInst::Create(cast, state.value, to, state.name, &call);
        } else {
            llvm::Type *intermediate = to;
            if (state.narrowing) {
                // A 32-bit source goes through float, while on kq1 a 64-bit one goes through
                // double. Elsewhere a 64-bit integer to float has `intermediate` equal to `to` and
                // needs a single conversion.
                intermediate = clccp_shaped(kq1 && state.src_bits != 32 ? llvm::Type::getDoubleTy(context)
                                                                        : llvm::Type::getFloatTy(context),
                                            state);
                // A 64-bit integer can lose bits even in a double. On kq1 another narrowing always
                // follows, so with nearest rounding this step is sticky and leaves the real
                // rounding to the next.
                if (state.src_bits == 64 && state.fp_default_rounding)
                    name = clcc_rounding_conversion_intrinsic(state.name, state.src_type, state.src_signed,
                                                              intermediate, true, kq1);
            }
            llvm::Value *converted = clccp_convert_call(call, builder, name, intermediate, state.value);
            if (!converted)
                return false;
            // The second step starts from the intermediate float, so the state has to move on
            // before it is asked to narrow.
            if (state.narrowing && intermediate != to) {
                state.set_value(converted);
                result = clccp_convert_fp_narrow(call, builder, state);
            } else {
                result = converted;
            }
        }
    } else {
        const char *name =
            clcc_rounding_conversion_intrinsic(state.name, state.src_type, state.src_signed, to, state.dst_signed, false);
        // Extending the source is exact and brings it to a width that the integer conversion is
        // built from. Half to a 32-bit integer goes through float; float to a 64-bit integer goes
        // through double on kq1 and stays float elsewhere.
        if (state.widening) {
            llvm::Type *wide = clccp_shaped(kq1 && state.dst_bits != 32 ? llvm::Type::getDoubleTy(context)
                                                                        : llvm::Type::getFloatTy(context),
                                            state);
            if (state.value->getType() != wide)
                state.set_value(new llvm::FPExtInst(state.value, wide, "", &call));
        }
        // A small destination is reached through an integer as wide as the float, so that the
        // resize below can see values out of range. A float of 300.7 to signed 8 bits becomes 300
        // in 32 bits, is clamped to 127 and then truncated.
        llvm::Type *integer = kq1 || state.dst_bits < 32
                                  ? clccp_shaped(llvm::IntegerType::get(context, state.src_bits), state)
                                  : to;
        llvm::Value *converted = clccp_convert_call(call, builder, name, integer, state.value);
        if (!converted)
            return false;
        state.set_value(converted);
        // The conversion was chosen by the destination's sign, so the integer now has that sign.
        state.src_signed = state.dst_signed;
        // Saturation is switched on even without "_sat", because the resize takes a narrowing only
        // when it saturates. OpenCL leaves out-of-range results of the plain form open, so
        // clamping them is allowed.
        state.saturate = true;
        result = clccp_convert_int_resize(call, state);
    }
    // Instructions built before a late refusal may stay, since clcc_rewrite_trivial_builtin rolls
    // them back.
    if (!result)
        return false;
    return clccp_replace_call(call, result);
}
