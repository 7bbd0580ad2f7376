/* lir2llvm's translators of constants, swizzles, vector assembly and
 * dynamic lane selection, and of select, PHI, the local id and the packed
 * indirect jump. */
#include <llvm/IR/Constants.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

/* ---- constants and vectors ---------------------------------------------------------------------------------- */

static Constant *lir2llvmp_constant_lane(lir2llvm_translator *t, cmpbep_node *node, Type *scalar, uint32_t lane)
{
    // Gives one lane as an LLVM constant. The scalar type is used for numbers; a pointer lane
    // makes its own type from the node's address space.
    const uint32_t kind = cmpbep_type_kind(node->type);
    if (kind == CMPBEP_TYPE_KIND_POINTER) {
        const uint64_t v = uint64_t(cmpbep_node_const_lane_int(node, lane));
        const uint32_t space = cmpbep_type_address_space(node->type);
        // A 64-bit global address keeps its 64 bits and lives in LLVM address space 1. Other
        // pointers are cut to their low 32 bits before the cast, and their space is mapped by
        // lir2llvm_address_space.
        if (cmpbep_type_element_size_code(node->type) == CMPBEP_SIZE_CODE_64 && space == CMPBEP_AS_GLOBAL)
            return ConstantExpr::getIntToPtr(ConstantInt::get(t->i64_ty, v), lir2llvm_byte_pointer(t, 1));
        return ConstantExpr::getIntToPtr(ConstantInt::get(t->i32_ty, uint32_t(v)),
                                         lir2llvm_byte_pointer(t, lir2llvm_address_space(space)));
    }
    if (kind == CMPBEP_TYPE_KIND_FLOAT)
        return ConstantFP::get(scalar, cmpbep_node_const_lane_double(node, lane));
    /* Booleans keep the low bit of their stored value. */
    return ConstantInt::get(scalar, uint64_t(cmpbep_node_const_lane_int(node, lane)));
}

static Value *lir2llvmp_constant(lir2llvm_translator *t, cmpbep_node *node)
{
    const uint32_t n = cmpbep_type_vector_size(node->type);
    // The lane type is taken once and checked against the node's kind before a lane is built,
    // because ConstantFP::get and ConstantInt::get require a matching type.
    Type *scalar = lir2llvm_type_of(t, cmpbep_type_with_vector_size(node->type, 1));
    /* Lanes are numbers or pointers: a constant of no such type (void, a
     * struct) has no LLVM value. */
    const uint32_t kind = cmpbep_type_kind(node->type);
    if (!scalar || (kind == CMPBEP_TYPE_KIND_FLOAT ? !scalar->isFloatingPointTy()
                    : kind == CMPBEP_TYPE_KIND_POINTER ? false
                                                       : !scalar->isIntegerTy())) {
        lir2llvm_fail(t, "lir2llvm: a constant of type 0x%08x has no LLVM value", node->type);
        return nullptr;
    }
    if (n <= 1)
        return lir2llvmp_constant_lane(t, node, scalar, 0);
    // Vectors hold numbers alone, so a pointer constant has got its value above or is refused
    // here.
    if (cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_POINTER) {
        lir2llvm_fail(t, "lir2llvm: a pointer constant of %u lanes", n);
        return nullptr;
    }
    SmallVector<Constant *, 16> lanes;
    for (uint32_t i = 0; i < n; ++i)
        lanes.push_back(lir2llvmp_constant_lane(t, node, scalar, i));
    return ConstantVector::get(lanes);
}

static Value *lir2llvmp_swizzle(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *x = lir2llvm_operand_value(t, node, 0);
    // A vector size of 0 means a scalar and counts as one lane.
    const uint32_t n = cmpbep_type_vector_size(node->type) ? cmpbep_type_vector_size(node->type) : 1;
    const uint32_t m = lir2llvm_lanes(x);
    const uint8_t *s = node->attrs.swizzle.lanes;
    // The selectors are checked before anything is emitted; 0xff marks a lane whose content is
    // undefined. Without the check, a selector from m to 2m - 1 would be a legal shuffle index
    // that quietly reads the undefined second operand.
    for (uint32_t i = 0; i < n; ++i)
        if (s[i] != 0xff && s[i] >= m) {
            lir2llvm_fail(t, "lir2llvm: a SWIZZLE reads lane %u of a %u-lane value", s[i], m);
            return nullptr;
        }
    if (n == 1) {
        // A one-lane source has passed the check with selector 0 or 0xff, and x itself serves for
        // either.
        if (m == 1)
            return x;
        if (s[0] == 0xff)
            return UndefValue::get(x->getType()->getScalarType());
        return lir2llvm_lane(t, x, s[0]);
    }
    SmallVector<int, 16> mask;
    // LLVM writes an undefined lane in a shuffle mask as -1.
    for (uint32_t i = 0; i < n; ++i)
        mask.push_back(s[i] == 0xff ? -1 : int(s[i]));
    // A shuffle needs a vector source, so a scalar is wrapped first. That lets selectors {0, 0, 0}
    // spread a scalar over three lanes.
    Value *v = lir2llvm_as_vector(t, x);
    return t->builder->CreateShuffleVector(v, UndefValue::get(v->getType()), mask);
}

static Value *lir2llvmp_vector_combine(lir2llvm_translator *t, cmpbep_node *node)
{
    const uint32_t n = cmpbep_type_vector_size(node->type);
    const uint32_t k = cmpbep_node_operand_count(node);
    // sel[j] is the number of the operand that supplies lane j, and a lane keeps its position. The
    // operands are folded in from left to right; with one operand the loop does not run and it is
    // returned as it is.
    const int8_t *sel = node->attrs.combine;
    Value *acc = lir2llvm_operand_value(t, node, 0);
    for (uint32_t i = 1; i < k; ++i) {
        Value *next = lir2llvm_operand_value(t, node, i);
        if (lir2llvm_lanes(acc) != n || next->getType() != acc->getType()) {
            lir2llvm_fail(t, "lir2llvm: a VECTOR_COMBINE of operands of different types");
            return nullptr;
        }
        // Lane j comes from the new operand when sel[j] is i, stays as accumulated when it names
        // an earlier one, and is undefined otherwise. With four lanes and sel {0, 1, 2, -1}, step
        // 1 uses mask {0, 5, -1, -1} and step 2 {0, 1, 6, -1}.
        SmallVector<int, 16> mask;
        for (uint32_t j = 0; j < n; ++j) {
            if (sel[j] == int8_t(i))
                mask.push_back(int(n + j));
            else if (sel[j] >= 0 && sel[j] < int8_t(i))
                mask.push_back(int(j));
            else
                mask.push_back(-1);
        }
        acc = t->builder->CreateShuffleVector(acc, next, mask);
    }
    return acc;
}

static Value *lir2llvmp_index(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    Value *x = lir2llvm_operand_value(t, node, 0);
    Value *index = lir2llvm_operand_value(t, node, 1);
    const uint32_t m = lir2llvm_lanes(x);
    // A single lane is the answer whatever the index holds.
    if (m == 1)
        return x;
    /* Widths that are not powers of two repeat leading lanes up to the
     * next power, so a wrapped index always reads a lane. */
    SmallVector<int, 16> mask;
    // For a power of two the mask m - 1 wraps the index: with four lanes, index 6 reads lane 2.
    uint64_t limit = m - 1;
    if (m == 3) {
        // Index 3 reads lane 0 again, and index 5 wraps to 1.
        mask = {0, 1, 2, 0};
        limit = 3;
    } else if (m == 6) {
        // Here lanes 4 and 5 are the repeated ones, so index 6 reads lane 4 and index 7 lane 5.
        mask = {0, 1, 2, 3, 4, 5, 4, 5};
        limit = 7;
    } else if (m == 12) {
        mask = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3};
        limit = 15;
    } else if (m & (m - 1)) {
        lir2llvm_fail(t, "lir2llvm: an INDEX into %u lanes", m);
        return nullptr;
    }
    if (!mask.empty())
        x = b.CreateShuffleVector(x, UndefValue::get(x->getType()), mask);
    // The wrap is needed because LLVM makes an extract past the last lane poison. The limit is
    // built in the index's own type so that the AND is well formed.
    return b.CreateExtractElement(x, b.CreateAnd(index, ConstantInt::get(index->getType(), limit)));
}

Value *lir2llvm_translate_vector(lir2llvm_translator *t, cmpbep_node *node)
{
    switch (node->op) {
    case CMPBE_OP_CONSTANT: return lir2llvmp_constant(t, node);
    case CMPBE_OP_SWIZZLE: return lir2llvmp_swizzle(t, node);
    case CMPBE_OP_VECTOR_COMBINE: return lir2llvmp_vector_combine(t, node);
    case CMPBE_OP_INDEX: return lir2llvmp_index(t, node);
    default: break;
    }
    // Another op gives null without a message, unlike the refusals inside the translators.
    return nullptr;
}

/* ---- select, PHI, local id, packed jump ----------------------------------------------------------------------- */

/* A pointer-kind value as an i64, whichever form it is carried in. */
static Value *lir2llvmp_pointer_bits(lir2llvm_translator *t, Value *v)
{
    // An integer form is zero-extended or cut to 64 bits, so two pointers carried in different
    // forms end up with one type.
    if (v->getType()->isPointerTy())
        return t->builder->CreatePtrToInt(v, t->i64_ty);
    return t->builder->CreateZExtOrTrunc(v, t->i64_ty);
}

Value *lir2llvm_translate_select(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    // The condition is the last operand, after the two values.
    Value *yes = lir2llvm_operand_value(t, node, 0);
    Value *no = lir2llvm_operand_value(t, node, 1);
    Value *condition = lir2llvm_operand_value(t, node, 2);
    const bool pointer = cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_POINTER;
    // Pointers are chosen as integers, since a select needs both arms to have one type. The result
    // is turned back into a byte pointer in address space 1.
    if (pointer) {
        yes = lir2llvmp_pointer_bits(t, yes);
        no = lir2llvmp_pointer_bits(t, no);
    }
    // The condition's shape sets the flag's: a scalar picks one whole value, a vector picks lane
    // by lane and so needs as many lanes as the values.
    Type *flag = t->i1_ty;
    if (auto *vector = dyn_cast<FixedVectorType>(condition->getType()))
        flag = FixedVectorType::get(t->i1_ty, vector->getNumElements());
    if (!condition->getType()->isIntOrIntVectorTy() || yes->getType() != no->getType() ||
        (flag->isVectorTy() && lir2llvm_lanes(yes) != lir2llvm_lanes(condition))) {
        lir2llvm_fail(t, "lir2llvm: a MUX whose values and condition do not fit");
        return nullptr;
    }
    // Truncation keeps the low bit of the condition, so 1 and -1 pick the first value, and 0 and 2
    // the second.
    Value *result = b.CreateSelect(b.CreateTrunc(condition, flag), yes, no);
    return pointer ? b.CreateIntToPtr(result, lir2llvm_byte_pointer(t, 1)) : result;
}

Value *lir2llvm_translate_phi(lir2llvm_translator *t, cmpbep_node *node)
{
    // Pointers take the form the select above returns, a byte pointer in address space 1.
    Type *type = cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_POINTER ? lir2llvm_byte_pointer(t, 1)
                                                                         : lir2llvm_type_of(t, node->type);
    PHINode *phi = t->builder->CreatePHI(type, 0);
    // The PHI is made without incoming edges, because in a loop a value may come from a node that
    // is translated later. The node is queued so that its edges can be added; LLVM needs one for
    // each predecessor before the block is valid.
    t->pending_phis.push_back(node);
    return phi;
}

Value *lir2llvm_translate_local_id(lir2llvm_translator *t, cmpbep_node *node)
{
    /* The three ids, or the first alone for a scalar (an invocation
     * number), at the node's integer width. */
    const uint32_t lanes = cmpbep_type_vector_size(node->type) ? cmpbep_type_vector_size(node->type) : 1;
    Type *element = lir2llvm_type_of(t, cmpbep_type_with_vector_size(node->type, 1));
    // The null test on the element type must stand before the tests that use it.
    if (cmpbep_type_kind(node->type) != CMPBEP_TYPE_KIND_INT || (lanes != 1 && lanes != 3) || !element ||
        !element->isIntegerTy() || element->getIntegerBitWidth() < 16) {
        lir2llvm_fail(t, "lir2llvm: a local id read as a type other than one or three integers of 16 or more bits");
        return nullptr;
    }
    // The first intrinsic gives ids 0 and 1, the second has the third id in its lane 0.
    Value *a = lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_local_id_01, {}, {});
    Value *b = a ? lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_local_id_2f, {}, {}) : nullptr;
    if (!b)
        return nullptr;
    IRBuilder<> &builder = *t->builder;
    if (lanes == 1)
        return builder.CreateZExtOrTrunc(builder.CreateExtractElement(a, uint64_t(0)), element);
    // Index 2 is the first lane of the second operand, as the first has two lanes; the result is
    // {a0, a1, b0}.
    Value *ids = builder.CreateShuffleVector(a, b, ArrayRef<int>{0, 1, 2});
    return builder.CreateZExtOrTrunc(ids, FixedVectorType::get(element, 3));
}

Value *lir2llvm_translate_packed_jump(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    Value *v = lir2llvm_operand_value(t, node, 0);
    // Lanes 0 and 1 are the callee's 64-bit argument and lane 2 is the address to jump to. Lanes
    // after the third are ignored.
    if (lir2llvm_lanes(v) < 3 || !v->getType()->getScalarType()->isIntegerTy(32)) {
        lir2llvm_fail(t, "lir2llvm: a QXR_JUMP whose operand is not three or more 32-bit lanes");
        return nullptr;
    }
    Value *pair = UndefValue::get(FixedVectorType::get(t->i32_ty, 2));
    pair = b.CreateInsertElement(pair, lir2llvm_lane(t, v, 0), b.getInt32(0));
    pair = b.CreateInsertElement(pair, lir2llvm_lane(t, v, 1), b.getInt32(1));
    // On a little-endian target lane 0 becomes the low half: lanes 1 and 2 give
    // 0x0000000200000001.
    Value *argument = b.CreateBitCast(pair, t->i64_ty);
    FunctionType *type = FunctionType::get(t->void_ty, {t->i64_ty}, false);
    // The 32-bit address is zero-extended where pointers are wider, and is typed as a function in
    // address space 1.
    Value *target = b.CreateIntToPtr(lir2llvm_lane(t, v, 2), PointerType::get(type, 1));
    return b.CreateCall(type, target, {argument});
}
