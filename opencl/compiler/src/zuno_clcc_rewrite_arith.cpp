/* The small families: 24-bit and high-half multiplies, upsample, abs of
 * unsigned values, mix, step, any/all, native_tan, the memory fences and
 * the half stores. Each checks the operand shapes it builds on, so a
 * program's own overload of one of these names with other operands stays
 * a call. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/src/zuno_clcc_rewrite_priv.h"
#include "opencl/compiler/zuno_clcc_names.h"

namespace {

/* Whether every argument has the call's own type, which is `kind`. */
bool clccp_uniform_operands(const llvm::CallInst &call, unsigned count, bool floating)
{
    // Scalable vectors are turned away because the builders below make fixed vectors from an
    // element count known at compile time.
    llvm::Type *type = call.getType();
    if (call.arg_size() != count || (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type)))
        return false;
    if (floating ? !type->isFPOrFPVectorTy() : !type->isIntOrIntVectorTy())
        return false;
    // One operand of another type is enough to decline, so the builders can pass the arguments
    // straight to instructions that need equal types.
    for (const llvm::Value *arg : call.args())
        if (arg->getType() != type)
            return false;
    return true;
}

/* `type` with elements of `bits` bits. */
llvm::Type *clccp_with_bits(llvm::Type *type, unsigned bits)
{
    // The element is an integer whatever `type` holds; a scalar stays a scalar.
    llvm::Type *element = llvm::IntegerType::get(type->getContext(), bits);
    return type->isVectorTy() ? llvm::FixedVectorType::get(element, clccp_element_count(type)) : element;
}

// Multiplies in twice the operand width and picks the high halves out by viewing the product as a
// vector of narrow elements. For two lanes of 32 bits the product is two 64-bit lanes, seen as
// four 32-bit elements, of which 1 and 3 are the high halves in a little-endian layout.
bool clccp_mul_hi(llvm::CallInst &call, bool unsigned_operands, bool add)
{
    if (!clccp_uniform_operands(call, add ? 3 : 2, false))
        return false;
    llvm::Type *type = call.getType();
    const unsigned bits = type->getScalarSizeInBits();
    if (bits >= 64)
        return false; /* no wider integer to multiply in */
    const uint32_t n = clccp_element_count(type);
    llvm::Type *wide = clccp_with_bits(type, 2 * bits);
    // The extension decides the high half. For the 8-bit operands 0xff and 0xff, zero extension
    // gives 0xfe01 and so 0xfe, while sign extension multiplies -1 by -1 and gives 0.
    const llvm::Instruction::CastOps extend = unsigned_operands ? llvm::Instruction::ZExt : llvm::Instruction::SExt;
    llvm::Value *a = llvm::CastInst::Create(extend, call.getArgOperand(0), wide, "", &call);
    llvm::Value *b = llvm::CastInst::Create(extend, call.getArgOperand(1), wide, "", &call);
    // This cannot overflow, since twice the width holds the product of any two operands.
    llvm::Value *product = llvm::BinaryOperator::Create(llvm::Instruction::Mul, a, b, "", &call);
    // A scalar is handled as n = 1, so a 64-bit product becomes a vector of two 32-bit elements.
    auto *halves = llvm::FixedVectorType::get(type->getScalarType(), 2 * n);
    llvm::Value *split = new llvm::BitCastInst(product, halves, "", &call);
    llvm::SmallVector<int, 16> odd;
    for (uint32_t i = 0; i < n; ++i)
        odd.push_back((int)(2 * i + 1));
    // The undefined second operand is never picked, because the largest index is 2n - 1 and the
    // first operand has 2n elements.
    llvm::Value *high = new llvm::ShuffleVectorInst(split, llvm::UndefValue::get(halves), odd, "", &call);
    // For a scalar call the shuffle gives a vector of one element, which this cast turns back into
    // the scalar; for a vector the type is already right.
    llvm::Value *result = new llvm::BitCastInst(high, type, "", &call);
    // The third operand is added at the narrow width, so a sum that does not fit wraps.
    if (add)
        result = llvm::BinaryOperator::Create(llvm::Instruction::Add, result, call.getArgOperand(2), "", &call);
    return clccp_replace_call(call, result);
}

// Joins two equal-width integers as (hi << bits) | lo: with 8-bit operands, 0x12 and 0x34 give
// 0x1234. Nothing is built until the result is known to be exactly twice as wide with the same
// shape.
bool clccp_upsample(llvm::CallInst &call)
{
    if (call.arg_size() != 2)
        return false;
    llvm::Value *hi = call.getArgOperand(0);
    llvm::Value *lo = call.getArgOperand(1);
    llvm::Type *type = hi->getType();
    const unsigned bits = type->getScalarSizeInBits();
    if (!type->isIntOrIntVectorTy() || lo->getType() != type || bits >= 64 ||
        (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type)) ||
        call.getType() != clccp_with_bits(type, 2 * bits))
        return false;
    llvm::Type *wide = call.getType();
    // Zero extension serves a signed high half as well, since the bits it adds are the ones the
    // shift pushes out: 0xff becomes 0x00ff and then 0xff00.
    llvm::Value *high = new llvm::ZExtInst(hi, wide, "", &call);
    // The low half must be zero-extended: copies of its top bit would spill into the high half
    // through the Or.
    llvm::Value *low = new llvm::ZExtInst(lo, wide, "", &call);
    llvm::Value *shifted =
        llvm::BinaryOperator::Create(llvm::Instruction::Shl, high, llvm::ConstantInt::get(wide, bits), "", &call);
    return clccp_replace_call(call, llvm::BinaryOperator::Create(llvm::Instruction::Or, shifted, low, "", &call));
}

/* The intrinsic `id` of LLVM declared for `type`. */
llvm::Function *clccp_generic(llvm::CallInst &call, llvm::Intrinsic::ID id, llvm::Type *type)
{
    return llvm::Intrinsic::getDeclaration(call.getModule(), id, { type });
}

/* Whether `value` is a scalar of the call's element type or has the
 * call's type. */
bool clccp_scalar_or_same(const llvm::Value *value, const llvm::CallInst &call)
{
    return value->getType() == call.getType() || value->getType() == call.getType()->getScalarType();
}

} // namespace

// Picks the rewrite by name and returns true only when the call has been replaced and erased,
// after which the caller must not touch it.
bool clcc_rewrite_integer_builtin(llvm::CallInst &call, const clcc_demangled_name &demangled)
{
    const llvm::StringRef name = demangled.name;
    // LLVM integer types carry no sign, so it comes from the code of the first parameter. A name
    // without parameter codes counts as signed, which makes `abs` decline.
    const bool unsigned_operands = !demangled.param_codes.empty() && demangled.param_codes[0] == CLCC_PARAM_UNSIGNED;
    if (name == "mul24" || name == "mad24") {
        const bool add = name == "mad24";
        if (!clccp_uniform_operands(call, add ? 3 : 2, false))
            return false;
        // A multiply at the full operand width gives the result OpenCL defines when both operands
        // fit in 24 bits. Signedness plays no part, as the low half of a product is the same
        // either way.
        llvm::Value *product = llvm::BinaryOperator::Create(llvm::Instruction::Mul, call.getArgOperand(0),
                                                            call.getArgOperand(1), "", &call);
        if (add)
            product = llvm::BinaryOperator::Create(llvm::Instruction::Add, product, call.getArgOperand(2), "", &call);
        return clccp_replace_call(call, product);
    }
    if (name == "mul_hi" || name == "mad_hi")
        return clccp_mul_hi(call, unsigned_operands, name == "mad_hi");
    if (name == "upsample")
        return clccp_upsample(call);
    if (name == "abs") {
        // An unsigned value is its own absolute value, so the operand replaces the call and no
        // instruction is made. A signed `abs` stays a call.
        if (!unsigned_operands || !clccp_uniform_operands(call, 1, false))
            return false;
        return clccp_replace_call(call, call.getArgOperand(0));
    }
    return false;
}

// Builds both functions for floating-point results only, scalar or fixed vector. The one operand
// that OpenCL lets be a scalar beside vectors is widened to the result type first.
bool clcc_rewrite_mix_step(llvm::CallInst &call, llvm::StringRef name)
{
    llvm::Type *type = call.getType();
    if (!type->isFPOrFPVectorTy() || (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type)))
        return false;
    if (name == "mix") {
        if (call.arg_size() != 3)
            return false;
        llvm::Value *x = call.getArgOperand(0);
        llvm::Value *y = call.getArgOperand(1);
        llvm::Value *a = call.getArgOperand(2);
        if (x->getType() != type || y->getType() != type || !clccp_scalar_or_same(a, call))
            return false;
        // The fused multiply-add is declared for one type, so a scalar `a` has to be spread over
        // all lanes before it is used.
        a = clccp_splat_to_result(a, call);
        llvm::Value *d = llvm::BinaryOperator::Create(llvm::Instruction::FSub, y, x, "", &call);
        llvm::Function *fma = clccp_generic(call, llvm::Intrinsic::fma, type);
        // Computes (y - x) * a + x with one rounding for the multiply and the add. With x = 2, y =
        // 6 and a = 0.25 the difference is 4 and the result 3.
        return clccp_replace_call(call, llvm::CallInst::Create(fma, { d, a, x }, "", &call));
    }
    if (name == "step") {
        if (call.arg_size() != 2)
            return false;
        llvm::Value *edge = call.getArgOperand(0);
        llvm::Value *x = call.getArgOperand(1);
        if (x->getType() != type || !clccp_scalar_or_same(edge, call))
            return false;
        edge = clccp_splat_to_result(edge, call);
        // The comparison is strict and ordered, so x equal to the edge gives 1.0, and so does a
        // NaN on either side. An edge of 0.5 with x = 0.25 gives 0.0.
        llvm::Value *below = new llvm::FCmpInst(&call, llvm::CmpInst::FCMP_OLT, x, edge, "");
        return clccp_replace_call(call, llvm::SelectInst::Create(below, llvm::ConstantFP::get(type, 0.0),
                                                                 llvm::ConstantFP::get(type, 1.0), "", &call));
    }
    return false;
}

// Reduces the sign bits of all lanes to one integer comparison, instead of extracting and
// combining the lanes one by one.
bool clcc_rewrite_any_all(llvm::CallInst &call, llvm::StringRef name)
{
    if ((name != "any" && name != "all") || call.arg_size() != 1 || !call.getType()->isIntegerTy(32))
        return false;
    llvm::Value *x = call.getArgOperand(0);
    llvm::Type *type = x->getType();
    if (!type->isIntOrIntVectorTy() || (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type)))
        return false;
    // OpenCL looks at the most significant bit of each lane, not at whether the lane is nonzero,
    // so a lane holding 5 counts as false and one holding -1 as true.
    llvm::Value *negative =
        new llvm::ICmpInst(&call, llvm::CmpInst::ICMP_SLT, x, llvm::Constant::getNullValue(type), "");
    const bool all = name == "all";
    // For `all`, a true lane must fill with ones so that the joined word is all ones exactly when
    // every lane is true. For `any`, a single 1 in a lane is enough to make the word nonzero.
    llvm::Value *lanes = all ? (llvm::Value *)new llvm::SExtInst(negative, type, "", &call)
                             : (llvm::Value *)new llvm::ZExtInst(negative, type, "", &call);
    // The bit cast needs an integer of exactly the vector's width: four 32-bit lanes make 128
    // bits, three 8-bit lanes make 24.
    const unsigned bits = clccp_element_count(type) * type->getScalarSizeInBits();
    llvm::Type *whole = llvm::IntegerType::get(call.getContext(), bits);
    llvm::Value *word = new llvm::BitCastInst(lanes, whole, "", &call);
    llvm::Value *test = all ? new llvm::ICmpInst(&call, llvm::CmpInst::ICMP_EQ, word, llvm::Constant::getAllOnesValue(whole), "")
                            : new llvm::ICmpInst(&call, llvm::CmpInst::ICMP_NE, word, llvm::Constant::getNullValue(whole), "");
    // Zero extension makes true the value 1; a sign extension would give -1.
    return clccp_replace_call(call, new llvm::ZExtInst(test, call.getType(), "", &call));
}

// Builds the tangent as the fast sine over the fast cosine of the same operand.
bool clcc_rewrite_native_tan(llvm::CallInst &call)
{
    if (!clccp_uniform_operands(call, 1, true))
        return false;
    llvm::Type *type = call.getType();
    // All three declarations are fetched before any call is built, so a missing one declines with
    // no instruction made. Declarations already added to the module are left for the caller's
    // roll_back.
    llvm::Function *sin = clccp_kestrin_declaration(call, "llvm.kestrin.sin.fast", { type });
    llvm::Function *cos = clccp_kestrin_declaration(call, "llvm.kestrin.cos.fast", { type });
    llvm::Function *divide = clccp_kestrin_declaration(call, "llvm.kestrin.divide", { type });
    if (!sin || !cos || !divide)
        return false;
    llvm::IRBuilder<> builder(&call);
    llvm::Value *x = call.getArgOperand(0);
    llvm::Value *s = builder.CreateCall(sin, { x });
    llvm::Value *c = builder.CreateCall(cos, { x });
    return clccp_replace_call(call, builder.CreateCall(divide, { s, c }));
}

// The flags argument is not read: the fence orders all memory at system scope, which covers
// whatever the flags select. A void call has no uses, so it is erased without a replacement value.
bool clcc_rewrite_mem_fence(llvm::CallInst &call)
{
    if (!call.getType()->isVoidTy())
        return false;
    llvm::IRBuilder<> builder(&call);
    builder.CreateFence(llvm::AtomicOrdering::SequentiallyConsistent, llvm::SyncScope::System);
    call.eraseFromParent();
    return true;
}

// Narrows the data to half, works out the address from the offset and stores there. The rounding
// suffix in `name` selects the conversion, and the "vstorea" prefix matters only for three lanes.
bool clcc_rewrite_vstore_half(llvm::CallInst &call, llvm::StringRef name, const llvm::DataLayout &layout)
{
    if (call.arg_size() != 3 || !call.getType()->isVoidTy())
        return false;
    llvm::Value *data = call.getArgOperand(0);
    llvm::Value *offset = call.getArgOperand(1);
    llvm::Value *pointer = call.getArgOperand(2);
    llvm::Type *type = data->getType();
    // The pointee type is checked, so this takes typed pointers only; with an opaque pointer the
    // call is declined.
    auto *pointer_type = llvm::dyn_cast<llvm::PointerType>(pointer->getType());
    if (!type->isFPOrFPVectorTy() || (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type)) ||
        !offset->getType()->isIntegerTy() || !pointer_type || pointer_type->isOpaque() ||
        !pointer_type->getNonOpaquePointerElementType()->isHalfTy())
        return false;
    const uint32_t n = clccp_element_count(type);
    llvm::LLVMContext &context = call.getContext();
    auto shaped = [&](llvm::Type *element) -> llvm::Type * {
        return type->isVectorTy() ? llvm::FixedVectorType::get(element, n) : element;
    };
    llvm::Type *half = llvm::Type::getHalfTy(context);
    if (type->getScalarSizeInBits() < 16)
        return false;
    llvm::IRBuilder<> builder(&call);
    if (type->getScalarSizeInBits() == 64) {
        // A double goes to half by way of float. Rounding to nearest twice can go wrong: a value
        // just above the midpoint of two halves may become that midpoint as a float, and the tie
        // then goes to the even side. So nearest rounding uses the sticky form here, while a
        // directed rounding gives the same result in two steps as in one.
        const bool sticky = !name.contains("_rt") || name.contains("_rte");
        const char *narrow = clcc_rounding_conversion_intrinsic(name, type, false, half, false, sticky);
        llvm::Type *single = shaped(llvm::Type::getFloatTy(context));
        llvm::Function *declaration = clccp_kestrin_declaration(call, narrow, { single, type });
        if (!declaration)
            return false;
        data = builder.CreateCall(declaration, { data });
        // The next step must see the data as float, since it chooses its conversion from `type`.
        type = single;
    }
    llvm::Type *halves = shaped(half);
    // Data that is half already is stored unchanged. Without a suffix this step rounds to nearest
    // even.
    if (type != halves) {
        const char *narrow = clcc_rounding_conversion_intrinsic(name, type, false, half, false, false);
        llvm::Function *declaration = clccp_kestrin_declaration(call, narrow, { halves, type });
        if (!declaration)
            return false;
        data = builder.CreateCall(declaration, { data });
    }
    // The aligned form places three-lane vectors four halves apart, the plain form three: at
    // offset 2 the store starts at half 8 or at half 6.
    const uint32_t step = name.startswith("vstorea") && n == 3 ? 4 : n;
    llvm::PointerType *target = llvm::PointerType::get(halves, pointer_type->getAddressSpace());
    llvm::Value *address;
    // Indexing by whole vectors is right only if the layout adds no padding. Three halves take 6
    // bytes, but a layout that pads the vector to 8 would step too far, so that case counts in
    // single halves.
    if (n * layout.getTypeAllocSize(half) == layout.getTypeAllocSize(halves)) {
        llvm::Value *cast = pointer->getType() == target ? pointer : new llvm::BitCastInst(pointer, target, "", &call);
        address = llvm::GetElementPtrInst::CreateInBounds(halves, cast, { offset }, "", &call);
    } else {
        llvm::Value *scaled = llvm::BinaryOperator::Create(
            llvm::Instruction::Mul, offset, llvm::ConstantInt::get(offset->getType(), step), "", &call);
        llvm::Value *element = llvm::GetElementPtrInst::CreateInBounds(half, pointer, { scaled }, "", &call);
        address = new llvm::BitCastInst(element, target, "", &call);
    }
    // The plain form promises only the alignment of one half, so the vector's natural alignment
    // must not be claimed for the store.
    new llvm::StoreInst(data, address, false, layout.getABITypeAlign(half), &call);
    call.eraseFromParent();
    return true;
}
