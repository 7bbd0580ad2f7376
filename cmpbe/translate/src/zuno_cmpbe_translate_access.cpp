/* Addresses of indexed elements and struct members in memory, under the
 * layout of the variable the access is rooted in. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

struct root_layout {
    uint32_t storage;
    uint32_t row_major;
    uint32_t packing;
};

root_layout layout_of(const cmpbep_essl_node *node)
{
    root_layout r = {CMPBEP_ESSL_CLASS_LOCAL, 0, CMPBEP_ESSL_PACKING_SHARED};
    const cmpbep_essl_node *root = cmpbep_essl2ir_lvalue_root(const_cast<cmpbep_essl_node *>(node));
    const cmpbep_essl_symbol *s = cmpbep_essl2ir_variable_symbol(root);
    if (s && !cmpbep_essl2ir_is_memory_variable(root)) {
        r.storage = s->extra_a;
        r.row_major = cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR);
        r.packing = cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_PACKING);
    }
    return r;
}

/* base + offset, the offset an integer of the address's own width. */
cmpbep_node *add_offset(cmpbep_essl2ir_context *ctx, cmpbep_node *base, cmpbep_node *offset)
{
    return cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_ADD, base->type, base, offset);
}

uint32_t address_size_code(const cmpbep_node *base)
{
    return cmpbep_type_element_size_code(base->type);
}

} // namespace

uint64_t cmpbep_essl2ir_element_stride(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *indexed,
                                       const cmpbep_essl_type *type)
{
    (void)ctx;
    root_layout r = layout_of(indexed);
    /* The sampler and image parts of a uniform count their elements in
     * indices, one each. */
    if (cmpbep_essl_type_is_sampler(type))
        r.storage = CMPBEP_ESSL_CLASS_SAMPLER_PART;
    else if (cmpbep_essl_type_is_image(type))
        r.storage = CMPBEP_ESSL_CLASS_IMAGE_PART;
    if (cmpbep_essl2ir_is_array(type) || type->kind == CMPBEP_ESSL_KIND_MATRIX)
        return cmpbep_essl_type_stride(type->element, r.storage, r.row_major, r.packing, nullptr);
    return cmpbep_essl_precision_component_bytes(type->precision);
}

cmpbep_node *cmpbep_essl2ir_index_offset(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                         cmpbep_node *base, cmpbep_node *index)
{
    if (base->op == CMPBE_OP_BUILTIN_CONSTRUCTOR) {
        if (index->op != CMPBE_OP_CONSTANT)
            return cmpbep_essl2ir_unsupported(ctx, "a dynamic index into a list of addresses");
        return cmpbep_node_get_operand(base, (uint32_t)cmpbep_node_const_lane_bits(index, 0));
    }
    /* A per-vertex array's index names the vertex the load or store
     * reaches, not an offset: its symbol holds one vertex. */
    if (cmpbep_essl2ir_is_per_vertex_array(ctx, cmpbep_essl2ir_node_symbol(node->children[0])))
        return base;
    const cmpbep_essl_type *indexed = node->children[0]->type;
    if (indexed->kind == CMPBEP_ESSL_KIND_MATRIX && layout_of(node).row_major)
        return cmpbep_essl2ir_unsupported(ctx, "columns of row-major matrices");
    if (cmpbep_essl2ir_is_array(indexed) && indexed->element &&
        indexed->element->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK)
        return cmpbep_essl2ir_unsupported(ctx, "arrays of interface blocks");
    const uint64_t stride = cmpbep_essl2ir_element_stride(ctx, node, indexed);
    const uint32_t size = address_size_code(base);
    if (index->op == CMPBE_OP_CONSTANT) {
        const int64_t c = cmpbep_node_const_lane_int(index, 0);
        if (c == 0)
            return base;
        cmpbep_node *offset = cmpbep_node_new_const_int(ctx->shader, ctx->block, (int64_t)((uint64_t)c * stride), 1, size);
        return offset ? add_offset(ctx, base, offset) : nullptr;
    }
    cmpbep_node *i = cmpbep_essl2ir_int_resize(ctx, index, size, 1);
    if (i && stride != 1) {
        cmpbep_node *s = cmpbep_node_new_const_int(ctx->shader, ctx->block, (int64_t)stride, 1, size);
        i = s ? cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_MUL, i->type, i, s) : nullptr;
    }
    return i ? add_offset(ctx, base, i) : nullptr;
}

cmpbep_node *cmpbep_essl2ir_member_offset(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                          cmpbep_node *base)
{
    const cmpbep_essl_member *member = static_cast<const cmpbep_essl_member *>(node->value.slots[1].ptr);
    if (!member)
        return nullptr;
    const root_layout r = layout_of(node);
    const int64_t offset = cmpbep_essl_member_offset(member, r.storage, r.row_major, r.packing);
    if (offset < 0)
        return nullptr;
    if (offset == 0)
        return base;
    cmpbep_node *c = cmpbep_node_new_const_int(ctx->shader, ctx->block, offset, 1, address_size_code(base));
    return c ? add_offset(ctx, base, c) : nullptr;
}

int cmpbep_essl2ir_is_per_vertex_array(const cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *s)
{
    if (!s || !s->type || !cmpbep_essl_type_is_array(s->type))
        return 0;
    const uint32_t k = s->extra_a;
    switch (ctx->stage->kind) {
    case CMPBEP_STAGE_TESS_CONTROL: return k == CMPBEP_ESSL_CLASS_INPUT || k == CMPBEP_ESSL_CLASS_OUTPUT;
    case CMPBEP_STAGE_TESS_EVAL:
    case CMPBEP_STAGE_GEOMETRY: return k == CMPBEP_ESSL_CLASS_INPUT;
    default: return 0;
    }
}

cmpbep_essl_node *cmpbep_essl2ir_find_array_index(cmpbep_essl_node *node, const cmpbep_essl_symbol **symbol)
{
    /* Down the access chain (members, indices, swizzles) to the first
     * symbol[index]. */
    for (uint32_t depth = 0; node && depth < CMPBEP_ESSL2IR_MAX_DEPTH; ++depth) {
        if (node->op.op == CMPBEP_ESSL_OP_INDEX && node->child_count >= 2) {
            if (const cmpbep_essl_symbol *s = cmpbep_essl2ir_node_symbol(node->children[0])) {
                *symbol = s;
                return node->children[1];
            }
        }
        node = node->child_count ? node->children[0] : nullptr;
    }
    return nullptr;
}
