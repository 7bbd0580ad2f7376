/* lir2llvm's translators of texel accesses by integer coordinates: loads,
 * stores and the memory address of a texel. They share one argument
 * scheme: the two halves of the coordinate, the image handle word and the
 * resource index. */
#include <llvm/IR/Constants.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace llvm::KestrinIntrinsic;

/* The four arguments of the texel intrinsics; 0 after lir2llvm_fail. */
static int lir2llvmp_texel_arguments(lir2llvm_translator *t, cmpbep_node *node, Value *args[4])
{
    IRBuilder<> &b = *t->builder;
    const uint32_t want = node->op == CMPBE_OP_FST_TEX || node->op == CMPBE_OP_SST_TEX || node->op == CMPBE_OP_UST_TEX
                              ? 3
                              : 2;
    if (cmpbep_node_operand_count(node) != want) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node needs %u operands", cmpbep_op_token(node->op), want);
        return 0;
    }
    if (!lir2llvm_split_coordinate(t, cmpbep_node_get_operand(node, 1), &args[0], &args[1]))
        return 0;
    Value *handle = lir2llvm_address_word(t, lir2llvm_operand_value(t, node, 0));
    if (!handle)
        return 0;
    args[2] = b.CreateZExtOrTrunc(handle, t->i32_ty);
    int32_t index;
    if (!lir2llvm_has_feature(t, 59)) {
        if (!lir2llvm_legacy_resource_index(t, node, &index))
            return 0;
    } else if (lir2llvm_essl_on_spirv(t)) {
        index = 0;
    } else {
        const cmpbep_symbol *s = lir2llvm_addressed_symbol(t, cmpbep_node_get_operand(node, 0), "texel access");
        if (!s)
            return 0;
        /* An image without a table slot of its own reads table 0. */
        index = s->metadata ? int32_t(cmpbep_meta_get_int(s->metadata, "srt_index")) : -1;
        if (index == -1)
            index = 0;
    }
    args[3] = b.getInt32(uint32_t(index));
    return 1;
}

/* The texel-handle intrinsic for a value of `value_type` read or written
 * as floats, signed or unsigned integers; *is_unsigned for the last,
 * whose converting load and store are the unsigned ones. */
static unsigned lir2llvmp_texel_handle(cmpbe_op op, cmpbe_type value_type, bool *is_unsigned)
{
    *is_unsigned = false;
    switch (op) {
    case CMPBE_OP_FLD_TEX:
    case CMPBE_OP_FST_TEX:
        return cmpbep_type_element_size_code(value_type) == CMPBEP_SIZE_CODE_16 ? kestrin_lea_attr_tex_f16
                                                                               : kestrin_lea_attr_tex_f32;
    case CMPBE_OP_SLD_TEX:
    case CMPBE_OP_SST_TEX: return kestrin_lea_sattr_tex_i32;
    default: *is_unsigned = true; return kestrin_lea_uattr_tex_i32;
    }
}

Value *lir2llvm_translate_texel_load(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *args[4];
    if (!lir2llvmp_texel_arguments(t, node, args))
        return nullptr;
    /* The texel's handle for the value kind read, then the converting load
     * through it, as a store takes it. */
    bool is_unsigned;
    Value *handle = lir2llvm_call_intrinsic(t, lir2llvmp_texel_handle(node->op, node->type, &is_unsigned), {}, args);
    return handle ? lir2llvm_call_intrinsic(t, is_unsigned ? kestrin_ld_ucvt : kestrin_ld_cvt,
                                            {lir2llvm_type_of(t, node->type)}, {handle})
                  : nullptr;
}

Value *lir2llvm_translate_texel_store(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *args[4];
    if (!lir2llvmp_texel_arguments(t, node, args))
        return nullptr;
    const cmpbep_node *value_node = cmpbep_node_get_operand(node, 2);
    bool is_unsigned;
    Value *handle =
        lir2llvm_call_intrinsic(t, lir2llvmp_texel_handle(node->op, value_node->type, &is_unsigned), {}, args);
    Value *value = lir2llvm_node_value(t, value_node);
    return handle ? lir2llvm_call_intrinsic(t, is_unsigned ? kestrin_st_ucvt : kestrin_st_cvt, {value->getType()},
                                            {value, handle})
                  : nullptr;
}

Value *lir2llvm_translate_texel_address(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    Value *args[4];
    if (!lir2llvmp_texel_arguments(t, node, args))
        return nullptr;
    Value *lea = lir2llvm_call_intrinsic(t, kestrin_lea_attr_tex_f32, {}, args);
    if (!lea)
        return nullptr;
    /* Lanes 0 and 1 are the low and high words of the texel's address. */
    auto *pair = FixedVectorType::get(t->i32_ty, 2);
    Value *words = b.CreateInsertElement(UndefValue::get(pair), lir2llvm_lane(t, lea, 0), b.getInt32(0));
    words = b.CreateInsertElement(words, lir2llvm_lane(t, lea, 1), b.getInt32(1));
    return b.CreateIntToPtr(b.CreateBitCast(words, t->i64_ty), lir2llvm_byte_pointer(t, 1));
}
