/* lir2llvm's translators of arithmetic and math functions, bitwise logic,
 * shifts and bit counts, comparisons and boolean reductions, and the
 * conversions that need no rounding mode. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
namespace K = KestrinIntrinsic;

/* ---- shared translators ------------------------------------------------------------------------------------ */

Value *lir2llvm_translate_unary_intrinsic(lir2llvm_translator *t, cmpbep_node *node, unsigned id)
{
    // The node's result type is the only overload type, and the operand is passed with no cast, so
    // this suits intrinsics whose argument and result share one type.
    return lir2llvm_call_intrinsic(t, id, {lir2llvm_type_of(t, node->type)}, {lir2llvm_operand_value(t, node, 0)});
}

// Works like the unary form with one overload type, taken from the result. Both operands must
// already have the type the intrinsic expects, because nothing is converted or splatted here.
Value *lir2llvm_translate_binary_intrinsic(lir2llvm_translator *t, cmpbep_node *node, unsigned id)
{
    return lir2llvm_call_intrinsic(t, id, {lir2llvm_type_of(t, node->type)},
                                   {lir2llvm_operand_value(t, node, 0), lir2llvm_operand_value(t, node, 1)});
}

Value *lir2llvm_translate_ternary_intrinsic(lir2llvm_translator *t, cmpbep_node *node, unsigned id)
{
    // The operands are fetched before the call because the overload list needs the types of the
    // second and third. The value and its two limits are thus typed separately, which the unary
    // and binary forms do not allow.
    Value *a = lir2llvm_operand_value(t, node, 0);
    Value *b = lir2llvm_operand_value(t, node, 1);
    Value *c = lir2llvm_operand_value(t, node, 2);
    return lir2llvm_call_intrinsic(t, id, {lir2llvm_type_of(t, node->type), b->getType(), c->getType()}, {a, b, c});
}

// Both operands must have the same type. No wrap flags are set, so integer add, subtract and
// multiply wrap on overflow, while floating-point opcodes pick up whatever fast-math flags the
// builder holds at that moment.
Value *lir2llvm_translate_binary_op(lir2llvm_translator *t, cmpbep_node *node, Instruction::BinaryOps opcode)
{
    return t->builder->CreateBinOp(opcode, lir2llvm_operand_value(t, node, 0), lir2llvm_operand_value(t, node, 1));
}

/* ---- arithmetic ---------------------------------------------------------------------------------------------- */

static Value *lir2llvmp_pointer_add(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    Value *base = lir2llvm_operand_value(t, node, 0);
    Value *offset = lir2llvm_operand_value(t, node, 1);
    // The address space comes from the result type, not from the base, and it alone decides
    // whether the sum is an integer add, an intrinsic call or a GEP.
    const uint32_t space = cmpbep_type_address_space(node->type);
    switch (space) {
    case CMPBEP_AS_ATTRIBUTE_PRIMARY:
    case CMPBEP_AS_ATTRIBUTE_SECONDARY:
    case CMPBEP_AS_UNIFORM:
        /* Carried as integers. */
        return b.CreateAdd(base, offset);
    case CMPBEP_AS_IMAGE:
    case CMPBEP_AS_SAMPLER:
        // Image and sampler handles are stepped by the intrinsic, overloaded on the type in which
        // the base is carried, and not by a plain add.
        return lir2llvm_call_intrinsic(t, K::kestrin_offset_image_sampler, {base->getType()}, {base, offset});
    default: break;
    }
    /* A pointer that arrived as an integer (a parameter, a loaded value)
     * becomes the byte pointer of its address space. */
    if (base->getType()->isIntegerTy())
        base = b.CreateIntToPtr(base, lir2llvm_byte_pointer(t, lir2llvm_address_space(space)));
    // Integers were converted just above, so what fails here is a base that is neither a scalar
    // integer nor a pointer, such as a vector.
    if (!base->getType()->isPointerTy()) {
        lir2llvm_fail(t, "lir2llvm: a pointer ADD in address space %u whose base is no pointer", space);
        return nullptr;
    }
    // The GEP steps in units of this pointee, so its size decides how far one unit of offset moves
    // the address.
    Type *bytes = base->getType()->getPointerElementType();
    if (space == CMPBEP_AS_GLOBAL)
        return b.CreateGEP(bytes, base, offset);
    // Two indices need a pointee that is an array: the 0 stays on the array pointed to, and offset
    // picks an element in it. The inbounds form promises that the address stays within its object
    // and gives poison otherwise, a promise the global form above does not make.
    return b.CreateInBoundsGEP(bytes, base, {b.getInt32(0), offset});
}

/* Lane i of x squared and summed over 2 to 4 lanes: a multiply, then one
 * fused multiply-add per further lane. */
static Value *lir2llvmp_sum_of_squares(lir2llvm_translator *t, Value *x)
{
    const uint32_t n = lir2llvm_lanes(x);
    Value *lane0 = lir2llvm_lane(t, x, 0);
    Value *acc = t->builder->CreateFMul(lane0, lane0);
    // Each step folds one more lane into the running sum: for (1, 2, 3) acc is 1, then 2*2+1 = 5,
    // then 3*3+5 = 14. The loop stops at four lanes, or as soon as an intrinsic call gives null,
    // and that null is what the caller receives.
    for (uint32_t i = 1; i < n && i < 4 && acc; ++i) {
        Value *xi = lir2llvm_lane(t, x, i);
        acc = lir2llvm_call_intrinsic(t, Intrinsic::fma, {xi->getType()}, {xi, xi, acc});
    }
    return acc;
}

// Gives -1, 0 or 1 per lane in the type of x. Whether x is treated as an integer or a float is
// read from the node's type, so the two must agree. Normalize also calls this for a single lane,
// where x divided by its length is just its sign.
Value *lir2llvm_sign(lir2llvm_translator *t, cmpbep_node *node, Value *x)
{
    IRBuilder<> &b = *t->builder;
    Type *type = x->getType();
    if (cmpbep_type_kind(node->type) != CMPBEP_TYPE_KIND_FLOAT) {
        // For integers the sign is a signed clamp to the range -1 to 1: -7 gives -1, 0 stays 0 and
        // 5 gives 1.
        Value *args[] = {x, Constant::getAllOnesValue(type), ConstantInt::get(type, 1)};
        return lir2llvm_call_intrinsic(t, K::kestrin_clamps, {type, type, type}, args);
    }
    // Two ordered compares pick the result, the negative one last. Negative zero is not below
    // zero, so it gives +0.0, and NaN fails both compares and also gives 0.0 unless the builder's
    // flags rule NaN out.
    Constant *zero = ConstantFP::get(type, 0.0);
    Value *positive = b.CreateSelect(b.CreateFCmpOGT(x, zero), ConstantFP::get(type, 1.0), zero);
    return b.CreateSelect(b.CreateFCmpOGT(zero, x), ConstantFP::get(type, -1.0), positive);
}

/* The scalar in every lane, as unnamed instructions (IRBuilder's own splat
 * names them). */
static Value *lir2llvmp_splat(lir2llvm_translator *t, Value *scalar, uint32_t lanes)
{
    // One lane stays a plain scalar and does not become a one-lane vector, so callers that need a
    // vector must ask for two lanes or more.
    if (lanes <= 1)
        return scalar;
    auto *type = FixedVectorType::get(scalar->getType(), lanes);
    // Only lane 0 is filled. The all-zero shuffle mask, {0, 0, 0} for three lanes, then reads that
    // lane everywhere, so the undefined lanes never reach the result.
    Value *one = t->builder->CreateInsertElement(UndefValue::get(type), scalar, t->builder->getInt32(0));
    return t->builder->CreateShuffleVector(one, UndefValue::get(type), SmallVector<int, 16>(lanes, 0));
}

// Picks one of four forms: the absolute value for a single lane, an expanded square root for
// 32-bit elements, the same in wider precision for 16-bit ones, and a single intrinsic for other
// sizes. Null from any step is passed up.
static Value *lir2llvmp_length(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *x = lir2llvm_operand_value(t, node, 0);
    if (lir2llvm_lanes(x) == 1)
        return lir2llvm_translate_unary_intrinsic(t, node, Intrinsic::fabs);
    const uint32_t size = cmpbep_type_element_size_code(lir2llvm_operand_type(node, 0));
    if (size == CMPBEP_SIZE_CODE_32) {
        Value *s = lir2llvmp_sum_of_squares(t, x);
        return s ? lir2llvm_call_intrinsic(t, K::kestrin_sqrt_fast, {s->getType()}, {s}) : nullptr;
    }
    if (size == CMPBEP_SIZE_CODE_16) {
        /* Halves have no length of their own in the selector: the sum of
         * squares in single precision (no overflow of the squares), its
         * root narrowed. */
        Value *wide = t->builder->CreateFPExt(
            x, FixedVectorType::get(t->builder->getFloatTy(), lir2llvm_lanes(x)));
        // A half holds at most 65504, so a lane of 300 would already overflow when squared to
        // 90000. In single precision the sum fits, and only the root has to fit the half result.
        Value *s = lir2llvmp_sum_of_squares(t, wide);
        Value *root = s ? lir2llvm_call_intrinsic(t, K::kestrin_sqrt_fast, {s->getType()}, {s}) : nullptr;
        return root ? t->builder->CreateFPTrunc(root, lir2llvm_type_of(t, node->type)) : nullptr;
    }
    // The result is one lane and the operand a vector, so this intrinsic is overloaded on both
    // types.
    return lir2llvm_call_intrinsic(t, K::kestrin_fast_length, {lir2llvm_type_of(t, node->type), x->getType()}, {x});
}

// Scales x by the reciprocal root of its sum of squares. Only 32-bit elements are expanded here;
// 16-bit ones go to the intrinsic whole, unlike in the length translator, which widens them.
static Value *lir2llvmp_normalize(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *x = lir2llvm_operand_value(t, node, 0);
    const uint32_t n = lir2llvm_lanes(x);
    if (n == 1)
        return lir2llvm_sign(t, node, x);
    if (cmpbep_type_element_size_code(lir2llvm_operand_type(node, 0)) == CMPBEP_SIZE_CODE_32) {
        Value *s = lir2llvmp_sum_of_squares(t, x);
        Value *r = s ? lir2llvm_call_intrinsic(t, K::kestrin_rsqrt_fast, {s->getType()}, {s}) : nullptr;
        if (!r)
            return nullptr;
        // The multiply takes two operands of the vector's type, so the scalar factor is spread
        // over all n lanes first.
        return lir2llvm_call_intrinsic(t, K::kestrin_fmul_n, {x->getType()}, {x, lir2llvmp_splat(t, r, n)});
    }
    return lir2llvm_call_intrinsic(t, K::kestrin_fast_normalize, {x->getType()}, {x});
}

/* x / lane k of x in every lane but k, which becomes 1.0. */
static Value *lir2llvmp_projective_divide(lir2llvm_translator *t, cmpbep_node *node, uint32_t k)
{
    IRBuilder<> &b = *t->builder;
    Value *v = lir2llvm_operand_value(t, node, 0);
    const uint32_t n = lir2llvm_lanes(v);
    // This also turns away scalars, since the callers pass a k of 1 or more. Everything below can
    // therefore rely on v being a vector that has a lane k.
    if (k >= n) {
        lir2llvm_fail(t, "lir2llvm: a projective divide by lane %u of a %u-lane value", k, n);
        return nullptr;
    }
    Value *divisor = lir2llvm_lane(t, v, k);
    // One reciprocal serves all lanes in place of a divide for each. With k = 2, (6, 4, 2) gives r
    // = 0.5 and the result (3, 2, 1).
    Value *r = lir2llvm_call_intrinsic(t, K::kestrin_recip_fast, {divisor->getType()}, {divisor});
    if (!r)
        return nullptr;
    Constant *one = ConstantFP::get(divisor->getType(), 1.0);
    // 32-bit elements are multiplied one lane at a time, so no multiply is made for lane k. The
    // products are all built before the first insert.
    if (cmpbep_type_element_size_code(lir2llvm_operand_type(node, 0)) == CMPBEP_SIZE_CODE_32) {
        SmallVector<Value *, 4> lanes;
        for (uint32_t i = 0; i < n; ++i)
            lanes.push_back(i == k ? one : b.CreateFMul(lir2llvm_lane(t, v, i), r));
        Value *result = UndefValue::get(lir2llvm_type_of(t, node->type));
        for (uint32_t i = 0; i < n; ++i)
            result = b.CreateInsertElement(result, lanes[i], b.getInt32(i));
        return result;
    }
    // Other element sizes use one vector multiply that covers lane k as well. That product is then
    // overwritten, because a value times its approximate reciprocal need not be exactly 1.0.
    Value *w = b.CreateFMul(v, lir2llvmp_splat(t, r, n));
    return b.CreateInsertElement(w, one, b.getInt32(k));
}

/* FMA and its rounding forms: operand 0 holds the two factors in lanes 0
 * and 1, operand 1 the addend in lane 0; the result is one lane. Rounding
 * to nearest is llvm.fma; the directed forms are the constrained fma with
 * their rounding mode, so no later fold can round them to nearest. */
static Value *lir2llvmp_fma(lir2llvm_translator *t, cmpbep_node *node)
{
    // The shape is checked before any operand is read, since the lane reads below assume that
    // operand 0 has lanes 0 and 1.
    if (cmpbep_node_operand_count(node) != 2 || cmpbep_type_vector_size(lir2llvm_operand_type(node, 0)) != 2) {
        lir2llvm_fail(t, "lir2llvm: %s takes a pair of factors and an addend", cmpbep_op_token(node->op));
        return nullptr;
    }
    IRBuilder<> &b = *t->builder;
    Value *factors = lir2llvm_operand_value(t, node, 0);
    Value *x = lir2llvm_lane(t, factors, 0), *y = lir2llvm_lane(t, factors, 1);
    Value *addend = lir2llvm_lane(t, lir2llvm_operand_value(t, node, 1), 0);
    Type *lane = x->getType();
    // The fma intrinsics have a single overload type, so both factors and the addend must be of
    // the same floating-point type.
    if (!lane->isFloatingPointTy() || y->getType() != lane || addend->getType() != lane) {
        lir2llvm_fail(t, "lir2llvm: %s of mixed or non-float lanes", cmpbep_op_token(node->op));
        return nullptr;
    }
    Value *result;
    if (node->op == CMPBE_OP_FMA) {
        result = lir2llvm_call_intrinsic(t, Intrinsic::fma, {lane}, {x, y, addend});
    } else {
        // FMA was handled above, so among the operations dispatched here the one left for the last
        // arm is FMA_TRUNC, which rounds toward zero.
        const RoundingMode mode = node->op == CMPBE_OP_FMA_DOWN   ? RoundingMode::TowardNegative
                                  : node->op == CMPBE_OP_FMA_UP   ? RoundingMode::TowardPositive
                                                                  : RoundingMode::TowardZero;
        Function *callee = Intrinsic::getDeclaration(t->module, Intrinsic::experimental_constrained_fma, {lane});
        // The builder appends the rounding mode and the exception behaviour as metadata operands,
        // so only the three values are listed. Ignoring exceptions means that status flags need
        // not be preserved.
        result = b.CreateConstrainedFPCall(callee, {x, y, addend}, "", mode, fp::ebIgnore);
    }
    if (!result)
        return nullptr;
    Type *type = lir2llvm_type_of(t, node->type);
    // A node typed as a vector gets the result in lane 0, and its other lanes stay undefined.
    if (type->isVectorTy())
        result = b.CreateInsertElement(UndefValue::get(type), result, b.getInt32(0));
    return result;
}

// Clamps operand 0 between two constants, which are splatted when the type is a vector. Value and
// bounds share the node's type, so the three overload types are equal.
static Value *lir2llvmp_clamp_constant(lir2llvm_translator *t, cmpbep_node *node, double low, double high)
{
    Type *type = lir2llvm_type_of(t, node->type);
    Value *args[] = {lir2llvm_operand_value(t, node, 0), ConstantFP::get(type, low), ConstantFP::get(type, high)};
    return lir2llvm_call_intrinsic(t, K::kestrin_fclamp, {type, type, type}, args);
}

// Dispatches on the operation. Null means either that the operation has no case here, which is not
// reported, or that a helper or intrinsic call gave null, so the result alone does not tell the
// two apart.
Value *lir2llvm_translate_arith(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    switch (node->op) {
    case CMPBE_OP_ADD:
        // The result type decides this: an add that yields a pointer must respect its address
        // space, and every other add is a plain integer one.
        if (cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_POINTER)
            return lir2llvmp_pointer_add(t, node);
        return lir2llvm_translate_binary_op(t, node, Instruction::Add);
    case CMPBE_OP_SUB: return lir2llvm_translate_binary_op(t, node, Instruction::Sub);
    case CMPBE_OP_MUL: return lir2llvm_translate_binary_op(t, node, Instruction::Mul);
    case CMPBE_OP_UDIV: return lir2llvm_translate_binary_op(t, node, Instruction::UDiv);
    case CMPBE_OP_SDIV: return lir2llvm_translate_binary_op(t, node, Instruction::SDiv);
    case CMPBE_OP_FADD: return lir2llvm_translate_binary_op(t, node, Instruction::FAdd);
    case CMPBE_OP_FSUB: return lir2llvm_translate_binary_op(t, node, Instruction::FSub);
    case CMPBE_OP_FMUL: return lir2llvm_translate_binary_op(t, node, Instruction::FMul);
    case CMPBE_OP_FDIV: {
        // The quotient is built as x times the reciprocal of y. It is rounded twice and may differ
        // slightly from a true division. It uses the reciprocal intrinsic that FRCP does not, FRCP
        // taking the fast one.
        Value *divisor = lir2llvm_operand_value(t, node, 1);
        Value *r = lir2llvm_call_intrinsic(t, K::kestrin_recip, {lir2llvm_type_of(t, node->type)}, {divisor});
        return r ? b.CreateFMul(lir2llvm_operand_value(t, node, 0), r) : nullptr;
    }
    case CMPBE_OP_NEG: return b.CreateNeg(lir2llvm_operand_value(t, node, 0));
    case CMPBE_OP_FNEG: {
        Value *x = lir2llvm_operand_value(t, node, 0);
        // Subtracting from -0.0 and not +0.0 keeps the sign of zero right: -0.0 - (+0.0) is -0.0,
        // whereas 0.0 - 0.0 would give +0.0.
        return b.CreateFSub(ConstantFP::getNegativeZero(x->getType()), x);
    }
    case CMPBE_OP_FRCP: return lir2llvm_translate_unary_intrinsic(t, node, K::kestrin_recip_fast);
    case CMPBE_OP_RSQ: return lir2llvm_translate_unary_intrinsic(t, node, K::kestrin_rsqrt_fast);
    case CMPBE_OP_SQRT_FAST: return lir2llvm_translate_unary_intrinsic(t, node, K::kestrin_sqrt_fast);
    case CMPBE_OP_ACOS: return lir2llvm_translate_unary_intrinsic(t, node, K::kestrin_acos);
    case CMPBE_OP_ASIN: return lir2llvm_translate_unary_intrinsic(t, node, K::kestrin_asin);
    case CMPBE_OP_ATAN: return lir2llvm_translate_unary_intrinsic(t, node, K::kestrin_atan);
    case CMPBE_OP_ATAN2: return lir2llvm_translate_binary_intrinsic(t, node, K::kestrin_atan2);
    case CMPBE_OP_SABS: return lir2llvm_translate_unary_intrinsic(t, node, K::kestrin_abs);
    case CMPBE_OP_FABS: return lir2llvm_translate_unary_intrinsic(t, node, Intrinsic::fabs);
    case CMPBE_OP_CEIL: return lir2llvm_translate_unary_intrinsic(t, node, Intrinsic::ceil);
    case CMPBE_OP_FLOOR: return lir2llvm_translate_unary_intrinsic(t, node, Intrinsic::floor);
    case CMPBE_OP_TRUNC: return lir2llvm_translate_unary_intrinsic(t, node, Intrinsic::trunc);
    case CMPBE_OP_ROUND: return lir2llvm_translate_unary_intrinsic(t, node, Intrinsic::round);
    case CMPBE_OP_RINT: return lir2llvm_translate_unary_intrinsic(t, node, K::kestrin_fround_even);
    case CMPBE_OP_FRACT: {
        Value *x = lir2llvm_operand_value(t, node, 0);
        // Rounding down, not toward zero, keeps the fraction of a negative value positive: -1.25
        // has floor -2 and gives 0.75.
        Value *f = lir2llvm_call_intrinsic(t, Intrinsic::floor, {x->getType()}, {x});
        if (!f)
            return nullptr;
        /* x - floor(x) must stay exact: no fast-math on the subtraction. */
        const FastMathFlags saved = b.getFastMathFlags();
        b.clearFastMathFlags();
        Value *result = b.CreateFSub(x, f);
        // The builder is shared with the nodes translated later, so its flags must be put back
        // before returning.
        b.setFastMathFlags(saved);
        return result;
    }
    case CMPBE_OP_SMAX: return lir2llvm_translate_binary_intrinsic(t, node, K::kestrin_maxs);
    case CMPBE_OP_SMIN: return lir2llvm_translate_binary_intrinsic(t, node, K::kestrin_mins);
    case CMPBE_OP_UMAX: return lir2llvm_translate_binary_intrinsic(t, node, K::kestrin_maxu);
    case CMPBE_OP_UMIN: return lir2llvm_translate_binary_intrinsic(t, node, K::kestrin_minu);
    case CMPBE_OP_FMAX: return lir2llvm_translate_binary_intrinsic(t, node, K::kestrin_fmax);
    case CMPBE_OP_FMIN: return lir2llvm_translate_binary_intrinsic(t, node, K::kestrin_fmin);
    case CMPBE_OP_SCLAMP: return lir2llvm_translate_ternary_intrinsic(t, node, K::kestrin_clamps);
    case CMPBE_OP_UCLAMP: return lir2llvm_translate_ternary_intrinsic(t, node, K::kestrin_clampu);
    case CMPBE_OP_FCLAMP: return lir2llvm_translate_ternary_intrinsic(t, node, K::kestrin_fclamp);
    case CMPBE_OP_FCLAMP_0_1: return lir2llvmp_clamp_constant(t, node, 0.0, 1.0);
    // An infinite upper bound leaves only the lower one in effect, so negative values become 0 and
    // large ones pass.
    case CMPBE_OP_FCLAMP_0_INF: return lir2llvmp_clamp_constant(t, node, 0.0, HUGE_VAL);
    case CMPBE_OP_FCLAMP_M1_1: return lir2llvmp_clamp_constant(t, node, -1.0, 1.0);
    case CMPBE_OP_FMA:
    case CMPBE_OP_FMA_DOWN:
    case CMPBE_OP_FMA_TRUNC:
    case CMPBE_OP_FMA_UP: return lir2llvmp_fma(t, node);
    case CMPBE_OP_KTN_FMA: {
        // Here the factors and the addend are three separate operands and may be whole vectors,
        // unlike the FMA group above, which packs both factors into one operand.
        Value *a = lir2llvm_operand_value(t, node, 0);
        return lir2llvm_call_intrinsic(t, Intrinsic::fma, {a->getType()},
                                       {a, lir2llvm_operand_value(t, node, 1), lir2llvm_operand_value(t, node, 2)});
    }
    case CMPBE_OP_SIGN: return lir2llvm_sign(t, node, lir2llvm_operand_value(t, node, 0));
    /* SPIR-V's Length asks what GLSL's length does, the precision of
     * sqrt(dot(x, x)): the same translation. */
    case CMPBE_OP_LENGTH:
    case CMPBE_OP_LENGTH_FAST: return lir2llvmp_length(t, node);
    case CMPBE_OP_NORMALIZE: return lir2llvmp_normalize(t, node);
    // The number is the lane divided by, so these three operations need at least two, three and
    // four lanes.
    case CMPBE_OP_MOVDY: return lir2llvmp_projective_divide(t, node, 1);
    case CMPBE_OP_MOVDZ: return lir2llvmp_projective_divide(t, node, 2);
    case CMPBE_OP_MOVDW: return lir2llvmp_projective_divide(t, node, 3);
    case CMPBE_OP_POPCNT: return lir2llvm_translate_unary_intrinsic(t, node, Intrinsic::ctpop);
    case CMPBE_OP_KTN_BITREV: return lir2llvm_translate_unary_intrinsic(t, node, Intrinsic::bitreverse);
    default: break;
    }
    return nullptr;
}

/* ---- logic, shifts and bit counts ------------------------------------------------------------------------ */

/* and/or that give their left operand for a right operand that cannot
 * change it (a scalar all-ones for and, any zero for or), so that masks
 * and reductions over known lanes leave no instruction. */
static Value *lir2llvmp_and(lir2llvm_translator *t, Value *x, Value *y)
{
    // Only the right operand is tested, so callers put the one that may be constant there. For a
    // one-bit value true is all-ones, so an and with true leaves no instruction. A vector of
    // all-ones is no ConstantInt and goes on to the builder.
    if (auto *c = dyn_cast<ConstantInt>(y))
        if (c->isMinusOne())
            return x;
    return t->builder->CreateAnd(x, y);
}

static Value *lir2llvmp_or(lir2llvm_translator *t, Value *x, Value *y)
{
    // Testing Constant and not ConstantInt lets a zero vector match as well as a scalar zero.
    if (auto *c = dyn_cast<Constant>(y))
        if (c->isNullValue())
            return x;
    return t->builder->CreateOr(x, y);
}

Value *lir2llvm_translate_logic(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    Value *x = lir2llvm_operand_value(t, node, 0);
    // NOT, CLZ and CLS read only x, so y may be null for them. Every other case here uses y and
    // needs a second operand.
    Value *y = cmpbep_node_operand_count(node) > 1 ? lir2llvm_operand_value(t, node, 1) : nullptr;
    switch (node->op) {
    case CMPBE_OP_AND: return lir2llvmp_and(t, x, y);
    case CMPBE_OP_OR: return lir2llvmp_or(t, x, y);
    case CMPBE_OP_XOR: return b.CreateXor(x, y);
    case CMPBE_OP_NOT: return b.CreateNot(x);
    // The inversion of y comes first and folds when y is constant, so a scalar y of 0 becomes
    // all-ones and the helper hands back x itself.
    case CMPBE_OP_ANDN: return lir2llvmp_and(t, x, b.CreateNot(y));
    case CMPBE_OP_ORN: return lir2llvmp_or(t, x, b.CreateNot(y));
    case CMPBE_OP_NAND: return b.CreateNot(lir2llvmp_and(t, x, y));
    case CMPBE_OP_NOR: return b.CreateNot(lir2llvmp_or(t, x, y));
    case CMPBE_OP_XNOR: return b.CreateNot(b.CreateXor(x, y));
    case CMPBE_OP_SHL:
    case CMPBE_OP_ASHR:
    case CMPBE_OP_LSHR: {
        /* The amount wraps at the element width, as the GPU's shifts do,
         * instead of giving LLVM's poison. */
        const uint32_t width = 8u * cmpbep_size_code_bytes(cmpbep_type_element_size_code(node->type));
        // Masking with width - 1 is a wrap only because element widths are powers of two. For
        // 32-bit elements an amount of 35 becomes 35 & 31 = 3.
        Value *amount = b.CreateAnd(y, ConstantInt::get(y->getType(), width - 1));
        if (node->op == CMPBE_OP_SHL)
            return b.CreateShl(x, amount);
        return node->op == CMPBE_OP_ASHR ? b.CreateAShr(x, amount) : b.CreateLShr(x, amount);
    }
    case CMPBE_OP_CLZ: return lir2llvm_call_intrinsic(t, K::kestrin_clz, {x->getType()}, {x});
    case CMPBE_OP_CLS: {
        // The xor sets a bit wherever a bit differs from its upper neighbour, so the leading zeros
        // count the run of bits equal to the sign, the sign bit included. For 0xF0000000 the shift
        // gives 0xF8000000, the xor 0x08000000, and the count is 4. The shift must be arithmetic,
        // or the top bit of a negative value would be set and the count would be 0.
        Value *folded = b.CreateXor(x, b.CreateAShr(x, ConstantInt::get(x->getType(), 1)));
        return lir2llvm_call_intrinsic(t, K::kestrin_clz, {folded->getType()}, {folded});
    }
    default: break;
    }
    return nullptr;
}

/* ---- comparisons and reductions ----------------------------------------------------------------------------- */

static CmpInst::Predicate lir2llvmp_int_predicate(uint32_t code)
{
    // The position in this table is the encoding, so entries must not be reordered: code 3 is
    // signed greater-than. Code 9 is unsigned less-than, and any code past the table gives the
    // same predicate without an error.
    static const CmpInst::Predicate map[] = {CmpInst::ICMP_EQ,  CmpInst::ICMP_NE,  CmpInst::ICMP_SGE,
                                             CmpInst::ICMP_SGT, CmpInst::ICMP_SLE, CmpInst::ICMP_SLT,
                                             CmpInst::ICMP_UGE, CmpInst::ICMP_UGT, CmpInst::ICMP_ULE};
    return code < sizeof(map) / sizeof(map[0]) ? map[code] : CmpInst::ICMP_ULT;
}

static CmpInst::Predicate lir2llvmp_float_predicate(uint32_t code)
{
    // Float codes carry on after the integer ones, starting at 10. Apart from not-equal, the
    // predicates are ordered and so false when either side is NaN. Code 15 and every code not
    // listed end as less-than.
    switch (code) {
    case 10: return CmpInst::FCMP_OEQ;
    case 11: return CmpInst::FCMP_UNE; /* not-equal is true on NaN */
    case 12: return CmpInst::FCMP_OGE;
    case 13: return CmpInst::FCMP_OGT;
    case 14: return CmpInst::FCMP_OLE;
    default: return CmpInst::FCMP_OLT;
    }
}

// Folds the lanes from left to right into one scalar, as ((l0 | l1) | l2) | l3 for four lanes. The
// operations are bitwise, so the result is a truth value when the lanes are booleans. Each new
// lane is passed on the right, where the helpers can drop it if it is a known constant.
static Value *lir2llvmp_reduce(lir2llvm_translator *t, Value *x, bool any)
{
    const uint32_t n = lir2llvm_lanes(x);
    if (n == 1)
        return x;
    Value *acc = lir2llvm_lane(t, x, 0);
    for (uint32_t i = 1; i < n; ++i) {
        Value *lane = lir2llvm_lane(t, x, i);
        acc = any ? lir2llvmp_or(t, acc, lane) : lir2llvmp_and(t, acc, lane);
    }
    return acc;
}

Value *lir2llvm_translate_compare(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    Value *x = lir2llvm_operand_value(t, node, 0);
    // Read for every operation, but only the ICMP, BCMP and FCMP cases use it as a predicate code.
    const uint32_t code = node->attrs.words[0];
    switch (node->op) {
    case CMPBE_OP_ICMP:
    case CMPBE_OP_BCMP: return b.CreateICmp(lir2llvmp_int_predicate(code), x, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_FCMP: return b.CreateFCmp(lir2llvmp_float_predicate(code), x, lir2llvm_operand_value(t, node, 1));
    // Any set bit makes the result true, so 2 is true, where a truncation to one bit would give
    // false.
    case CMPBE_OP_ITOB: return b.CreateICmpNE(x, Constant::getNullValue(x->getType()));
    // The compare is unordered, so NaN counts as true, while -0.0 equals zero and gives false.
    case CMPBE_OP_FPTOB: return b.CreateFCmpUNE(x, Constant::getNullValue(x->getType()));
    case CMPBE_OP_ANY: return lir2llvmp_reduce(t, x, true);
    case CMPBE_OP_ALL: return lir2llvmp_reduce(t, x, false);
    default: break;
    }
    return nullptr;
}

/* ---- conversions without rounding --------------------------------------------------------------------------- */

/* A cast, or the value itself when it has the type already; null after
 * lir2llvm_fail when LLVM has no such cast between the two types. */
static Value *lir2llvmp_cast(lir2llvm_translator *t, cmpbep_node *node, Instruction::CastOps opcode, Value *x, Type *to)
{
    // This must come before the validity check, because LLVM has no widening or narrowing cast
    // between equal types and would reject them.
    if (x->getType() == to)
        return x;
    // CreateCast does not report a bad pair as an error the translator can handle, so differing
    // lane counts or a truncation to a wider type are caught here first.
    if (!CastInst::castIsValid(opcode, x->getType(), to)) {
        lir2llvm_fail(t, "lir2llvm: a '%s' between types LLVM cannot cast", cmpbep_op_token(node->op));
        return nullptr;
    }
    return t->builder->CreateCast(opcode, x, to);
}

Value *lir2llvm_translate_conversion(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    Value *x = lir2llvm_operand_value(t, node, 0);
    Type *to = lir2llvm_type_of(t, node->type);
    // Both widths are per element, so the shift amounts computed from them below hold for vectors
    // as well as scalars.
    const uint32_t source_bits = x->getType()->getScalarSizeInBits();
    const uint32_t result_bits = to->getScalarSizeInBits();
    switch (node->op) {
    case CMPBE_OP_ITRUNC: return lir2llvmp_cast(t, node, Instruction::Trunc, x, to);
    case CMPBE_OP_ITRUNC_KEEPHI:
        // The widths are unsigned, so a narrower source would make the difference below wrap to a
        // huge shift amount. Leaving the switch leads to the shared failure at the end.
        if (source_bits < result_bits)
            break;
        // Moves the high bits down and then drops the rest: 0xABCD1234 to 16 bits is shifted by 16
        // and gives 0xABCD. The kind of right shift does not matter, since the truncation removes
        // exactly the bits it filled in.
        return lir2llvmp_cast(t, node, Instruction::Trunc,
                              b.CreateAShr(x, ConstantInt::get(x->getType(), source_bits - result_bits)), to);
    case CMPBE_OP_SEXT: return lir2llvmp_cast(t, node, Instruction::SExt, x, to);
    case CMPBE_OP_ZEXT:
    case CMPBE_OP_BTOI: return lir2llvmp_cast(t, node, Instruction::ZExt, x, to);
    // The unsigned conversion makes true 1.0; read as a signed one-bit value, true would become
    // -1.0.
    case CMPBE_OP_BTOFP: return lir2llvmp_cast(t, node, Instruction::UIToFP, x, to);
    case CMPBE_OP_FPEXT: return lir2llvmp_cast(t, node, Instruction::FPExt, x, to);
    case CMPBE_OP_IEXT_LSHIFT: {
        if (source_bits > result_bits)
            break;
        // The mirror of ITRUNC_KEEPHI: 0x1234 widened to 32 bits and shifted by 16 gives
        // 0x12340000. The shift pushes out all the bits the extension added, and equal widths
        // shift by 0.
        Value *wide = lir2llvmp_cast(t, node, Instruction::ZExt, x, to);
        return wide ? b.CreateShl(wide, ConstantInt::get(to, result_bits - source_bits)) : nullptr;
    }
    default: break;
    }
    // Reached for an operation without a case and for the two width checks above. A failed cast
    // has already been reported and returns directly, so it is not reported twice.
    lir2llvm_fail(t, "lir2llvm: a '%s' from %u-bit to %u-bit elements", cmpbep_op_token(node->op), source_bits,
                  result_bits);
    return nullptr;
}
