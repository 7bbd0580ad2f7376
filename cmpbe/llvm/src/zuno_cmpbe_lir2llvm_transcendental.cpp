/* lir2llvm: the fast transcendental functions. The GPU evaluates them on
 * 32-bit floats; a 16-bit node is widened, computed at reduced precision
 * and narrowed to nearest even. 64-bit nodes have no such function and
 * are refused. */
#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

/* 16- and 32-bit nodes have a translation; anything else is refused. */
bool lir2llvmp_width_supported(lir2llvm_translator *t, cmpbep_node *node)
{
    // The size code counts doublings of 8 bits, so the message gets the lane width as 8 << code:
    // code 3 prints as 64. The failure is recorded here, and a caller has just to return null.
    const uint32_t code = cmpbep_type_element_size_code(node->type);
    if (code == CMPBEP_SIZE_CODE_16 || code == CMPBEP_SIZE_CODE_32)
        return true;
    lir2llvm_fail(t, "lir2llvm: the translation of a %s on %u-bit lanes is not available", cmpbep_op_token(node->op),
                  8u << code);
    return false;
}

Type *lir2llvmp_f32_shape(lir2llvm_translator *t, cmpbep_node *node)
{
    // Keeps the node's lane count and changes the element size alone, so a vector of four halves
    // is computed as a vector of four floats.
    return lir2llvm_type_of(t, cmpbep_type_with_element_size(node->type, CMPBEP_SIZE_CODE_32));
}

/* r (of the 32-bit shape) narrowed to the node's type, to nearest even. */
Value *lir2llvmp_narrow(lir2llvm_translator *t, cmpbep_node *node, Value *r)
{
    // A null r passes straight through, which lets callers hand over an intrinsic call's result
    // without testing it first. The intrinsic is overloaded on both the narrow and the wide type.
    return r ? lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_fptrunc_te,
                                       {lir2llvm_type_of(t, node->type), r->getType()}, {r})
             : nullptr;
}

Value *lir2llvmp_pow(lir2llvm_translator *t, cmpbep_node *node)
{
    // Computes x^y as exp2(log2(x) * y): for x = 8 and y = 2 the logarithm is 3, the product 6 and
    // the result 64.
    Value *x = lir2llvm_operand_value(t, node, 0), *y = lir2llvm_operand_value(t, node, 1);
    if (cmpbep_type_element_size_code(node->type) == CMPBEP_SIZE_CODE_16) {
        Type *f32 = lir2llvmp_f32_shape(t, node);
        Value *y32 = t->builder->CreateFPExt(y, f32), *x32 = t->builder->CreateFPExt(x, f32);
        Value *l = lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_half_log2, {f32}, {x32});
        if (!l)
            return nullptr;
        // With feature 48 the product and the exponential are one intrinsic that takes the two
        // factors; without it the multiplication is emitted separately. Both forms work on the
        // widened y, and the result is narrowed once, at the end.
        Value *p = lir2llvm_has_feature(t, 48)
                       ? lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_half_exp2_mul, {f32}, {l, y32})
                       : lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_half_exp2, {f32},
                                                 {t->builder->CreateFMul(l, y32)});
        return lir2llvmp_narrow(t, node, p);
    }
    // The 32-bit path needs no conversions: the logarithm, the product and the exponential stay in
    // the node's own type.
    Value *l = lir2llvm_translate_unary_intrinsic(t, node, KestrinIntrinsic::kestrin_log2_fast);
    if (!l)
        return nullptr;
    Value *m = t->builder->CreateFMul(l, y);
    return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_exp2_fast, {m->getType()}, {m});
}

} // namespace

Value *lir2llvm_emit_half_via_f32(lir2llvm_translator *t, cmpbep_node *node, unsigned intrinsic)
{
    // Widens operand 0, calls the given intrinsic on 32-bit lanes and narrows the result. The
    // node's op and width are not looked at, so the caller must pick an intrinsic that fits a
    // 16-bit node.
    Type *f32 = lir2llvmp_f32_shape(t, node);
    Value *x = t->builder->CreateFPExt(lir2llvm_operand_value(t, node, 0), f32);
    return lir2llvmp_narrow(t, node, lir2llvm_call_intrinsic(t, intrinsic, {f32}, {x}));
}

Value *lir2llvm_translate_transcendental(lir2llvm_translator *t, cmpbep_node *node)
{
    // The width test has to come first: both the power path and the table below take a node that
    // is not of one supported width to be of the other.
    if (!lir2llvmp_width_supported(t, node))
        return nullptr;
    if (node->op == CMPBE_OP_POW)
        return lir2llvmp_pow(t, node);
    struct pair {
        cmpbe_op op;
        unsigned fast, half; /* the 32-bit node's intrinsic, the 16-bit node's (through 32 bits) */
    };
    static const pair pairs[] = {
        {CMPBE_OP_SIN_FAST, KestrinIntrinsic::kestrin_sin_gles, KestrinIntrinsic::kestrin_sin_fast},
        {CMPBE_OP_COS_FAST, KestrinIntrinsic::kestrin_cos_gles, KestrinIntrinsic::kestrin_cos_fast},
        {CMPBE_OP_EXP2, KestrinIntrinsic::kestrin_exp2_fast, KestrinIntrinsic::kestrin_half_exp2},
        {CMPBE_OP_EXP_FAST, KestrinIntrinsic::kestrin_exp_fast, KestrinIntrinsic::kestrin_half_exp},
        {CMPBE_OP_LOG, KestrinIntrinsic::kestrin_log_fast, KestrinIntrinsic::kestrin_half_log},
        {CMPBE_OP_LOG2, KestrinIntrinsic::kestrin_log2_fast, KestrinIntrinsic::kestrin_half_log2},
    };
    // False means 16 bits here, as other widths were refused above.
    const bool wide = cmpbep_type_element_size_code(node->type) == CMPBEP_SIZE_CODE_32;
    for (const pair &p : pairs)
        if (p.op == node->op)
            return wide ? lir2llvm_translate_unary_intrinsic(t, node, p.fast)
                        : lir2llvm_emit_half_via_f32(t, node, p.half);
    lir2llvm_fail(t, "lir2llvm: '%s' is not a transcendental function", cmpbep_op_token(node->op));
    return nullptr;
}
