/* lir2llvm: plain memory operations and symbol addresses. Loads, stores
 * and copies go through pointers of the LLVM address space of the IR
 * address they use; booleans live in memory as integers of their shape; a
 * symbol's address is its module global, its location, or the resource
 * index the back end resolves from the symbol's record. */
#include <llvm/IR/Constants.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

/* Whether a pointer type is an image's or sampler's address, which is
 * its 16-bit resource index (no LLVM pointer). */
bool lir2llvmp_is_resource_index(cmpbe_type type)
{
    return cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_POINTER &&
           (cmpbep_type_address_space(type) == CMPBEP_AS_IMAGE || cmpbep_type_address_space(type) == CMPBEP_AS_SAMPLER);
}

/* The type a value of IR type `type` has in memory: the pointer form of
 * its own address space (an image's or sampler's address: its resource
 * index), the integer of a boolean's shape, or its own. */
Type *lir2llvmp_memory_type(lir2llvm_translator *t, cmpbe_type type)
{
    if (lir2llvmp_is_resource_index(type))
        return t->i16_ty;
    switch (cmpbep_type_kind(type)) {
    case CMPBEP_TYPE_KIND_POINTER:
        return lir2llvm_byte_pointer(t, lir2llvm_address_space(cmpbep_type_address_space(type)));
    case CMPBEP_TYPE_KIND_BOOL: return lir2llvm_type_of(t, cmpbep_type_with_kind(type, CMPBEP_TYPE_KIND_INT));
    default: return lir2llvm_type_of(t, type);
    }
}

/* The node's alignment attribute where it is a power of two. */
MaybeAlign lir2llvmp_alignment(const cmpbep_node *node)
{
    const uint32_t alignment = (uint32_t)node->attrs.value;
    return alignment && !(alignment & (alignment - 1)) ? MaybeAlign(alignment) : MaybeAlign();
}

} // namespace

Value *lir2llvm_pointer_to(lir2llvm_translator *t, Value *address, PointerType *want)
{
    Type *have = address->getType();
    if (have == want)
        return address;
    if (have->isPointerTy())
        return t->builder->CreatePointerBitCastOrAddrSpaceCast(address, want);
    if (have->isIntegerTy()) /* an address carried as an integer */
        return t->builder->CreateIntToPtr(address, want);
    lir2llvm_fail(t, "lir2llvm: an address of a non-integer type cannot be a pointer");
    return nullptr;
}

Value *lir2llvm_translate_load(lir2llvm_translator *t, cmpbep_node *node, int is_volatile)
{
    Type *type = lir2llvmp_memory_type(t, node->type);
    /* A value without a memory form (void, an aggregate) cannot be loaded:
     * LLVM would take the alignment of a type it cannot size. */
    if (!type || !type->isSized()) {
        lir2llvm_fail(t, "lir2llvm: a LOAD of a value that has no memory type");
        return nullptr;
    }
    const uint32_t space = lir2llvm_address_space(cmpbep_type_address_space(lir2llvm_operand_type(node, 0)));
    Value *address = lir2llvm_pointer_to(t, lir2llvm_operand_value(t, node, 0), PointerType::get(type, space));
    if (!address)
        return nullptr;
    LoadInst *load = t->builder->CreateLoad(type, address, is_volatile != 0);
    if (const MaybeAlign align = lir2llvmp_alignment(node))
        load->setAlignment(*align);
    if (cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_BOOL)
        return t->builder->CreateTrunc(load, lir2llvm_type_of(t, node->type));
    return load;
}

Value *lir2llvm_translate_store(lir2llvm_translator *t, cmpbep_node *node, int is_volatile)
{
    const cmpbe_type value_type = lir2llvm_operand_type(node, 1);
    Type *type = lir2llvmp_memory_type(t, value_type);
    if (!type || !type->isSized()) {
        lir2llvm_fail(t, "lir2llvm: a STORE of a value that has no memory type");
        return nullptr;
    }
    Value *value = lir2llvm_operand_value(t, node, 1);
    if (cmpbep_type_kind(value_type) == CMPBEP_TYPE_KIND_BOOL)
        value = t->builder->CreateZExt(value, type);
    else if (lir2llvmp_is_resource_index(value_type))
        value = value->getType()->isPointerTy() ? t->builder->CreatePtrToInt(value, type)
                                                : t->builder->CreateZExtOrTrunc(value, type);
    else if (cmpbep_type_kind(value_type) == CMPBEP_TYPE_KIND_POINTER)
        value = lir2llvm_pointer_to(t, value, cast<PointerType>(type));
    if (!value)
        return nullptr;
    const uint32_t space = lir2llvm_address_space(cmpbep_type_address_space(lir2llvm_operand_type(node, 0)));
    Value *address = lir2llvm_pointer_to(t, lir2llvm_operand_value(t, node, 0), PointerType::get(type, space));
    if (!address)
        return nullptr;
    StoreInst *store = t->builder->CreateStore(value, address, is_volatile != 0);
    if (const MaybeAlign align = lir2llvmp_alignment(node))
        store->setAlignment(*align);
    return store;
}

Value *lir2llvm_translate_memcpy(lir2llvm_translator *t, cmpbep_node *node)
{
    const uint32_t ds = lir2llvm_address_space(cmpbep_type_address_space(lir2llvm_operand_type(node, 0)));
    const uint32_t ss = lir2llvm_address_space(cmpbep_type_address_space(lir2llvm_operand_type(node, 1)));
    Value *dst = lir2llvm_pointer_to(t, lir2llvm_operand_value(t, node, 0), PointerType::get(t->i8_ty, ds));
    Value *src = dst ? lir2llvm_pointer_to(t, lir2llvm_operand_value(t, node, 1), PointerType::get(t->i8_ty, ss))
                     : nullptr;
    if (!src)
        return nullptr;
    Value *length = lir2llvm_operand_value(t, node, 2);
    if (length->getType() == t->i16_ty)
        length = t->builder->CreateZExt(length, t->i32_ty);
    if (!length->getType()->isIntegerTy()) {
        lir2llvm_fail(t, "lir2llvm: a MEMCPY length must be one integer");
        return nullptr;
    }
    const bool is_volatile = lir2llvm_constant_flags(node, 3) != 0 || lir2llvm_constant_flags(node, 4) != 0;
    /* The alignment rides on both pointers. */
    const MaybeAlign align = lir2llvmp_alignment(node);
    return t->builder->CreateMemCpy(dst, align, src, align, length, is_volatile);
}

Value *lir2llvm_translate_addr_of(lir2llvm_translator *t, cmpbep_node *node)
{
    const auto *s = static_cast<const cmpbep_symbol *>(node->attrs.symbol);
    if (!s) {
        lir2llvm_fail(t, "lir2llvm: an ADDR_OF node names no symbol");
        return nullptr;
    }
    if (s->kind == CMPBEP_AS_WORKGROUP_LOCAL || s->kind == CMPBEP_AS_CONSTANT) {
        GlobalVariable *g = t->module->getGlobalVariable(s->name, true);
        if (!g) {
            lir2llvm_fail(t, "lir2llvm: the symbol '%s' has no module global", s->name);
            return nullptr;
        }
        auto *want = PointerType::get(ArrayType::get(t->i8_ty, s->size), lir2llvm_address_space(s->kind));
        return lir2llvm_pointer_to(t, g, want);
    }
    if (lir2llvm_is_spirv(t))
        return ConstantInt::get(lir2llvm_type_of(t, cmpbep_type_with_kind(node->type, CMPBEP_TYPE_KIND_INT)),
                                uint64_t(s->address));
    Value *m = lir2llvm_symbol_metadata_value(t, s);
    if (!m)
        return nullptr;
    if (s->kind == CMPBEP_AS_ATTRIBUTE_PRIMARY || s->kind == CMPBEP_AS_ATTRIBUTE_SECONDARY)
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_attribute_index, {}, {m});
    const unsigned id = s->kind == CMPBEP_AS_IMAGE ? KestrinIntrinsic::kestrin_get_image_index
                                                   : KestrinIntrinsic::kestrin_get_imagesampler_index;
    Value *index = lir2llvm_call_intrinsic(t, id, {}, {m});
    return index ? t->builder->CreateTrunc(index, t->i16_ty) : nullptr;
}

/* The resource index of a uniform load's buffer. */
static int32_t lir2llvmp_uniform_index(lir2llvm_translator *t, const cmpbep_node *buffer)
{
    if (!lir2llvm_has_feature(t, 59))
        return lir2llvm_hw_rev(t) == 0x150000 ? 0 : -1;
    if (buffer->op == CMPBE_OP_KTN_METADATA_OF)
        return 62;
    if (buffer->op == CMPBE_OP_CONSTANT || lir2llvm_essl_on_spirv(t))
        return 4;
    /* The symbol the buffer derives from, through operand 0 (a chain of
     * SSA values, which a PHI, having no operands, ends). */
    for (const cmpbep_node *n = buffer; n; n = cmpbep_node_operand_count(n) ? cmpbep_node_get_operand(n, 0) : nullptr)
        if (n->op == CMPBE_OP_ADDR_OF || n->op == CMPBE_OP_BUFFER_OF ||
            n->op == CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER) {
            const auto *s = static_cast<const cmpbep_symbol *>(n->attrs.symbol);
            const int64_t srt = s ? cmpbep_meta_get_int(s->metadata, "srt_index") : -1;
            return srt == -1 ? 4 : (int32_t)srt;
        }
    return 4;
}

Value *lir2llvm_translate_uniform_load(lir2llvm_translator *t, cmpbep_node *node)
{
    const cmpbep_node *buffer = cmpbep_node_get_operand(node, 0);
    const auto *s = buffer->op == CMPBE_OP_BUFFER_OF ? static_cast<const cmpbep_symbol *>(buffer->attrs.symbol)
                                                     : nullptr;
    const bool fast = s && cmpbep_meta_get_int(s->metadata, "disallow_rmu") == 0;
    Type *result = cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_POINTER ? lir2llvm_byte_pointer(t, 1)
                                                                           : lir2llvmp_memory_type(t, node->type);
    Value *args[4] = {lir2llvm_operand_value(t, node, 0), lir2llvm_operand_value(t, node, 1),
                      ConstantInt::get(t->i32_ty, uint64_t(int64_t(lir2llvmp_uniform_index(t, buffer)))), nullptr};
    Value *call;
    if (fast) {
        if (!(args[3] = lir2llvm_symbol_metadata_value(t, s)))
            return nullptr;
        call = lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_ld_uniform_fau, {result}, args);
    } else {
        call = lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_ld_uniform, {result}, {args[0], args[1], args[2]});
    }
    if (call && cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_BOOL)
        return t->builder->CreateTrunc(call, lir2llvm_type_of(t, node->type));
    return call;
}
