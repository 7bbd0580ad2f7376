/* lir2llvm: conversions that round in a mode of their own or saturate,
 * and bit casts. The rounding mode of the node picks the GPU's conversion
 * intrinsic; saturating narrowings clamp to the bounds of the node's width;
 * a bit cast keeps the IR's meaning for pointers, booleans and lane-count
 * changes. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Intrinsics.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

// The enumerators are row numbers of the table in lir2llvmp_rounding, so their order and that of
// the rows must change together.
enum lir2llvmp_family_index : uint32_t { FPTOSI, FPTOUI, SITOFP, UITOFP, FPTRUNC };

/* The family's intrinsic for a rounding mode: 0 up, 1 down, 2 toward zero,
 * anything else to nearest even. */
unsigned lir2llvmp_rounding(uint32_t family, int32_t mode)
{
    // Columns follow the mode: up, down, toward zero, nearest even. Each row must keep that order,
    // because the mode is used directly as the column.
    static const unsigned ids[5][4] = {
        {KestrinIntrinsic::kestrin_fptosi_up, KestrinIntrinsic::kestrin_fptosi_down,
         KestrinIntrinsic::kestrin_fptosi_tz, KestrinIntrinsic::kestrin_fptosi_te},
        {KestrinIntrinsic::kestrin_fptoui_up, KestrinIntrinsic::kestrin_fptoui_down,
         KestrinIntrinsic::kestrin_fptoui_tz, KestrinIntrinsic::kestrin_fptoui_te},
        {KestrinIntrinsic::kestrin_sitofp_up, KestrinIntrinsic::kestrin_sitofp_down,
         KestrinIntrinsic::kestrin_sitofp_tz, KestrinIntrinsic::kestrin_sitofp_te},
        {KestrinIntrinsic::kestrin_uitofp_up, KestrinIntrinsic::kestrin_uitofp_down,
         KestrinIntrinsic::kestrin_uitofp_tz, KestrinIntrinsic::kestrin_uitofp_te},
        {KestrinIntrinsic::kestrin_fptrunc_up, KestrinIntrinsic::kestrin_fptrunc_down,
         KestrinIntrinsic::kestrin_fptrunc_tz, KestrinIntrinsic::kestrin_fptrunc_te},
    };
    // The range test keeps a negative or large mode from indexing outside the row: -1 and 7 both
    // land in column 3. The family is not tested, so callers must pass one of the enumerators.
    return ids[family][mode >= 0 && mode <= 2 ? mode : 3];
}

cmpbe_type lir2llvmp_with_kind(cmpbe_type type, uint32_t kind)
{
    return cmpbep_type_with_kind(type, kind);
}

// The overload types are listed as result, then operand, the order the other conversions here use
// too.
Value *lir2llvmp_fptrunc(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *v = lir2llvm_operand_value(t, node, 0);
    Type *to = lir2llvm_type_of(t, node->type);
    return lir2llvm_call_intrinsic(t, lir2llvmp_rounding(FPTRUNC, node->attrs.value), {to, v->getType()}, {v});
}

// Converts at one common width and adjusts around it: a float narrower than the result is widened
// first, and an integer wider than the result is clamped and narrowed afterwards. The node's
// rounding mode applies to the float-to-integer step alone.
Value *lir2llvmp_fptoint(lir2llvm_translator *t, cmpbep_node *node, int is_signed)
{
    Value *v = lir2llvm_operand_value(t, node, 0);
    const cmpbe_type source = lir2llvm_operand_type(node, 0);
    const uint32_t cs = cmpbep_type_element_size_code(source), cn = cmpbep_type_element_size_code(node->type);
    const unsigned id = lir2llvmp_rounding(is_signed ? FPTOSI : FPTOUI, node->attrs.value);
    Type *to = lir2llvm_type_of(t, node->type);
    // Half to 32-bit integer is the one pair of different widths that is converted directly,
    // without widening the source.
    if (cn == CMPBEP_SIZE_CODE_32 && cs == CMPBEP_SIZE_CODE_16)
        return lir2llvm_call_intrinsic(t, id, {to, v->getType()}, {v});
    cmpbe_type at = source;
    // A half going to a 64-bit integer becomes a double here. Widening is exact, so the value is
    // still rounded only once, by the conversion itself.
    if (cs < cn) {
        at = cmpbep_type_with_element_size(source, cn);
        v = t->builder->CreateFPExt(v, lir2llvm_type_of(t, at));
    }
    Type *wide = lir2llvm_type_of(t, lir2llvmp_with_kind(at, CMPBEP_TYPE_KIND_INT));
    Value *r = lir2llvm_call_intrinsic(t, id, {wide, v->getType()}, {v});
    // Equal types mean the conversion already had the node's width, as for float to i32. A null
    // has been reported by the helper.
    if (!r || r->getType() == to)
        return r;
    /* Converted at the source's width, the value saturates there: clamp
     * it to the node's own range before narrowing, so that an out-of-range
     * float gives the narrow bound (as the folder and the evaluator do),
     * not the low bits of the wide one. */
    const unsigned from = wide->getScalarSizeInBits(), narrow = to->getScalarSizeInBits();
    // The bounds are computed at the narrow width and then extended, because the constants must
    // have the width of the value they clamp. For a signed i8 result from an i32 they are -128 and
    // 127, for an unsigned one 0 and 255.
    const APInt low = is_signed ? APInt::getSignedMinValue(narrow).sext(from) : APInt::getZero(from);
    const APInt high = is_signed ? APInt::getSignedMaxValue(narrow).sext(from) : APInt::getMaxValue(narrow).zext(from);
    // A float 300.0 headed for a signed i8 is 300 at this point and leaves as 127; a bare
    // truncation would give 44. For vectors, ConstantInt::get repeats the bound in every lane.
    Value *c = lir2llvm_call_intrinsic(t, is_signed ? KestrinIntrinsic::kestrin_clamps : KestrinIntrinsic::kestrin_clampu,
                                       {wide, wide, wide},
                                       {r, ConstantInt::get(wide, low), ConstantInt::get(wide, high)});
    return c ? t->builder->CreateTrunc(c, to) : nullptr;
}

// A wider float takes the integer directly; otherwise the integer is converted to a float of its
// own width and, if the node is narrower still, that float is truncated.
Value *lir2llvmp_inttofp(lir2llvm_translator *t, cmpbep_node *node, int is_signed)
{
    Value *v = lir2llvm_operand_value(t, node, 0);
    const cmpbe_type source = lir2llvm_operand_type(node, 0);
    const uint32_t cs = cmpbep_type_element_size_code(source), cn = cmpbep_type_element_size_code(node->type);
    Type *to = lir2llvm_type_of(t, node->type);
    // Because nothing is rounded, for instance from i16 to float, the node's rounding mode can be
    // ignored and the plain LLVM casts are enough.
    if (cs < cn) /* every value of the narrower integer is exact */
        return is_signed ? t->builder->CreateSIToFP(v, to) : t->builder->CreateUIToFP(v, to);
    // The intermediate type is null when the table has no float of the integer's width, and that
    // has to be caught before it is used as an overload type.
    Type *at = lir2llvm_type_of(t, lir2llvmp_with_kind(source, CMPBEP_TYPE_KIND_FLOAT));
    if (!at) {
        lir2llvm_fail(t, "lir2llvm: an %u-bit integer has no float of its width", 8u << cs);
        return nullptr;
    }
    Value *r = lir2llvm_call_intrinsic(t, lir2llvmp_rounding(is_signed ? SITOFP : UITOFP, node->attrs.value),
                                       {at, v->getType()}, {v});
    if (!r || cn == cs)
        return r;
    // Second step of a conversion such as i64 to float, which goes through double. It uses the
    // node's mode again, so both steps round in the same direction.
    return lir2llvm_call_intrinsic(t, lir2llvmp_rounding(FPTRUNC, node->attrs.value), {to, at}, {r});
}

/* Clamps to the bounds of the node's own width, then narrows. */
Value *lir2llvmp_sat_trunc(lir2llvm_translator *t, cmpbep_node *node, int is_signed)
{
    Value *v = lir2llvm_operand_value(t, node, 0);
    Type *source = v->getType();
    const unsigned from = source->getScalarSizeInBits();
    const unsigned to = 8u << cmpbep_type_element_size_code(node->type);
    // Must come before the bounds are built: APInt cannot sign- or zero-extend a value to a
    // smaller width.
    if (to > from) {
        lir2llvm_fail(t, "lir2llvm: a saturating narrowing to %u bits of a %u-bit value", to, from);
        return nullptr;
    }
    // For i32 to i8 the signed bounds are -128 and 127, so 300 becomes 127; the unsigned ones are
    // 0 and 255, so 300 becomes 255. Once clamped, the value fits the narrow type and the
    // truncation drops no information.
    const APInt low = is_signed ? APInt::getSignedMinValue(to).sext(from) : APInt::getZero(from);
    const APInt high = is_signed ? APInt::getSignedMaxValue(to).sext(from) : APInt::getMaxValue(to).zext(from);
    Value *lo = ConstantInt::get(source, low), *hi = ConstantInt::get(source, high);
    const unsigned id = is_signed ? KestrinIntrinsic::kestrin_clamps : KestrinIntrinsic::kestrin_clampu;
    Value *c = lir2llvm_call_intrinsic(t, id, {source, source, source}, {v, lo, hi});
    return c ? t->builder->CreateTrunc(c, lir2llvm_type_of(t, node->type)) : nullptr;
}

// The intrinsic is declared to return integers in the shape of the node, and it takes the value
// twice. The truncation then keeps bit 0 of each lane as the boolean.
Value *lir2llvmp_isnan(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *v = lir2llvm_operand_value(t, node, 0);
    Type *shape = lir2llvm_type_of(t, lir2llvmp_with_kind(node->type, CMPBEP_TYPE_KIND_INT));
    Value *r = lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_isnan, {shape, v->getType()}, {v, v});
    return r ? t->builder->CreateTrunc(r, lir2llvm_type_of(t, node->type)) : nullptr;
}

// Rounds to half precision and widens again, so the result has the node's float type but only
// values a half can hold: 0.1 comes back as 0.0999755859375.
Value *lir2llvmp_fto16(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *v = lir2llvm_operand_value(t, node, 0);
    Type *to = lir2llvm_type_of(t, node->type);
    // convert_to_fp16 returns the half as an i16 bit pattern; the bit cast makes it a half without
    // changing the bits.
    auto half_of = [&](Value *x) -> Value * {
        Value *h = lir2llvm_call_intrinsic(t, Intrinsic::convert_to_fp16, {x->getType()}, {x});
        return h ? t->builder->CreateBitCast(h, t->half_ty) : nullptr;
    };
    const auto *vector = dyn_cast<FixedVectorType>(v->getType());
    if (!vector) {
        Value *h = half_of(v);
        return h ? t->builder->CreateFPExt(h, to) : nullptr;
    }
    // Vectors are taken apart because the intrinsic works on one scalar at a time. Starting from
    // undef is fine, as the loop writes every lane before the vector is used.
    Value *out = UndefValue::get(FixedVectorType::get(t->half_ty, vector->getNumElements()));
    for (uint32_t i = 0; i < vector->getNumElements(); ++i) {
        Value *h = half_of(lir2llvm_lane(t, v, i));
        if (!h)
            return nullptr;
        out = t->builder->CreateInsertElement(out, h, ConstantInt::get(t->i32_ty, i));
    }
    return t->builder->CreateFPExt(out, to);
}

/* An integer or pointer value as an integer of `bits` bits. */
Value *lir2llvmp_as_int(lir2llvm_translator *t, Value *v, unsigned bits)
{
    // Pointers and scalar integers may change width here, by truncation or zero extension.
    // Anything else, such as a vector or a float, reaches the final bit cast and must have exactly
    // `bits` bits.
    Type *to = IntegerType::get(*t->context, bits);
    if (v->getType()->isPointerTy())
        return t->builder->CreatePtrToInt(v, to);
    if (v->getType()->isIntegerTy())
        return t->builder->CreateZExtOrTrunc(v, to);
    return t->builder->CreateBitCast(v, to);
}

/* A bit cast the LLVM rules allow (same size, no pointer on one side
 * only); null after lir2llvm_fail otherwise. */
Value *lir2llvmp_checked_bitcast(lir2llvm_translator *t, Value *v, Type *to)
{
    // Tested first because CreateBitCast requires a valid cast and does not report a failure. A
    // pointer paired with an integer is refused here too, so callers must have dealt with pointers
    // before.
    if (!CastInst::castIsValid(Instruction::BitCast, v->getType(), to)) {
        lir2llvm_fail(t, "lir2llvm: a BITCAST between types of different sizes");
        return nullptr;
    }
    return t->builder->CreateBitCast(v, to);
}

// The order of the cases carries the meaning: pointer results, pointer operands, cubemap results,
// booleans on either side, and at the end the plain cast that demands equal sizes.
Value *lir2llvmp_bitcast(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *v = lir2llvm_operand_value(t, node, 0);
    const cmpbe_type source = lir2llvm_operand_type(node, 0);
    const uint32_t kind = cmpbep_type_kind(node->type);
    // Image and sampler results stay integers and do not become LLVM pointers. Global ones go
    // through an i64 into address space 1. Other address spaces fall through to the cases below.
    if (kind == CMPBEP_TYPE_KIND_POINTER) {
        const uint32_t space = cmpbep_type_address_space(node->type);
        if (space == CMPBEP_AS_IMAGE || space == CMPBEP_AS_SAMPLER)
            return lir2llvmp_as_int(t, v, 16); /* a 16-bit resource index */
        if (space == CMPBEP_AS_GLOBAL)
            return t->builder->CreateIntToPtr(lir2llvmp_as_int(t, v, 64), lir2llvm_byte_pointer(t, 1));
    }
    // Needed before the checked cast, which would refuse a pointer going to an integer.
    if (v->getType()->isPointerTy())
        return t->builder->CreatePtrToInt(v, t->i64_ty);
    const cmpbep_node *operand = cmpbep_node_get_operand(node, 0);
    // The value of a CUBEMAP is handed on as its translator built it, with no cast to the node's
    // type.
    if (operand && operand->op == CMPBE_OP_CUBEMAP)
        return v;
    if (kind == CMPBEP_TYPE_KIND_BOOL) {
        // A number becomes a boolean by its lowest bit, not by a comparison with zero: 1 and -1
        // give true, 2 gives false. Values that are not integers are first viewed as integers of
        // their own shape, since a truncation needs an integer.
        if (cmpbep_type_kind(source) != CMPBEP_TYPE_KIND_BOOL) {
            if (!v->getType()->isIntOrIntVectorTy() &&
                !(v = lir2llvmp_checked_bitcast(
                      t, v, lir2llvm_type_of(t, lir2llvmp_with_kind(source, CMPBEP_TYPE_KIND_INT)))))
                return nullptr;
            v = t->builder->CreateTrunc(v, lir2llvm_type_of(t, lir2llvmp_with_kind(source, CMPBEP_TYPE_KIND_BOOL)));
        }
        const uint32_t m = lir2llvm_lanes(v), n = cmpbep_type_vector_size(node->type);
        if (m == n)
            return v;
        // A scalar result needs an extracted lane; the shuffle below would give a one-lane vector.
        if (n == 1)
            return lir2llvm_lane(t, v, 0);
        // A scalar source has to become a vector before it can be shuffled; going to four lanes,
        // its mask is 0, 0, 0, 0.
        v = lir2llvm_as_vector(t, v);
        SmallVector<int, 16> mask;
        if (n < m) {
            // Narrowing keeps the first lane of each group: from 4 lanes to 2, k is 2 and the mask
            // is 0, 2.
            for (uint32_t i = 0, k = m / n; i < m && k; i += k)
                mask.push_back(int(i));
        } else {
            // Widening repeats each lane: from 2 lanes to 4 the mask is 0, 0, 1, 1.
            for (uint32_t i = 0; i < m; ++i)
                for (uint32_t r = 0; r < n / m; ++r)
                    mask.push_back(int(i));
        }
        // Catches lane counts that do not divide evenly. From 4 to 3 the mask gets four entries,
        // and from 2 to 3 it gets two, so both are refused.
        if (mask.size() != n) {
            lir2llvm_fail(t, "lir2llvm: a boolean BITCAST from %u to %u lanes", m, n);
            return nullptr;
        }
        return t->builder->CreateShuffleVector(v, UndefValue::get(v->getType()), mask);
    }
    if (cmpbep_type_kind(source) == CMPBEP_TYPE_KIND_BOOL) {
        const cmpbe_type shape = lir2llvmp_with_kind(source, CMPBEP_TYPE_KIND_INT);
        // Sign extension makes true all ones in its lane and false zero. Its lowest bit is then
        // the boolean again, which matches the truncation in the opposite direction above.
        v = t->builder->CreateSExt(v, lir2llvm_type_of(t, shape));
        // When the node has another kind or lane count, the extended integers still go through the
        // checked cast below, which refuses a different total size.
        if (shape == node->type)
            return v;
    }
    return lir2llvmp_checked_bitcast(t, v, lir2llvm_type_of(t, node->type));
}

} // namespace

// The last argument of the helpers is 1 for the signed form and 0 for the unsigned one. Every op
// without a case is treated as a float truncation, so a new op sent here needs its own case.
Value *lir2llvm_translate_rounding(lir2llvm_translator *t, cmpbep_node *node)
{
    switch (node->op) {
    case CMPBE_OP_BITCAST: return lir2llvmp_bitcast(t, node);
    case CMPBE_OP_KTN_ISNAN: return lir2llvmp_isnan(t, node);
    case CMPBE_OP_FTO16: return lir2llvmp_fto16(t, node);
    case CMPBE_OP_FPTOSI: return lir2llvmp_fptoint(t, node, 1);
    case CMPBE_OP_FPTOUI: return lir2llvmp_fptoint(t, node, 0);
    case CMPBE_OP_SITOFP: return lir2llvmp_inttofp(t, node, 1);
    case CMPBE_OP_UITOFP: return lir2llvmp_inttofp(t, node, 0);
    case CMPBE_OP_ITRUNC_SSAT: return lir2llvmp_sat_trunc(t, node, 1);
    case CMPBE_OP_ITRUNC_USAT: return lir2llvmp_sat_trunc(t, node, 0);
    default: return lir2llvmp_fptrunc(t, node);
    }
}
