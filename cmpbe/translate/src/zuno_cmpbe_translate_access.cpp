/* Addresses of indexed elements and struct members in memory, under the
 * layout of the variable the access is rooted in. */
#include <stdio.h>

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
    /* A block member has a matrix layout of its own (the block's unless
     * it says otherwise), which what is inside it takes. */
    for (const cmpbep_essl_node *n = node; n && n != root && n->child_count; n = n->children[0]) {
        const cmpbep_essl_type *container = n->children[0]->type;
        while (container && cmpbep_essl2ir_is_array(container))
            container = container->element;
        if (cmpbep_essl_node_kind(n) == CMPBEP_ESSL_NODE_UNARY && n->op.op == CMPBEP_ESSL_OP_MEMBER && container &&
            container->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK && n->value.slots[1].ptr) {
            const auto *member = static_cast<const cmpbep_essl_member *>(n->value.slots[1].ptr);
            r.row_major = cmpbep_essl_layout_get(&member->layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR);
            break;
        }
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

/* The vector lane that element `index` of a swizzle names: a constant
 * for a constant index; for a dynamic one, read from a constant table of
 * the swizzle's lanes ("const_swz_<node id of its first lane>"), the index
 * kept inside the table. */
cmpbep_node *swizzle_lane(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *swizzle, cmpbep_node *index)
{
    const cmpbep_essl_type *t = swizzle->type;
    const uint32_t n = t && t->vector_size ? t->vector_size : 1;
    if (n > 16)
        return nullptr;
    cmpbep_shader *sh = ctx->shader;
    if (index->op == CMPBE_OP_CONSTANT) {
        const int64_t c = cmpbep_node_const_lane_int(index, 0);
        if (c < 0 || c >= (int64_t)n)
            return cmpbep_essl2ir_unsupported(ctx, "an index past the end of its swizzle");
        return cmpbep_node_new_const_int(sh, ctx->block, swizzle->value.lanes[c], 1, CMPBEP_SIZE_CODE_32);
    }
    cmpbep_block *init = cmpbep_shader_init_block(sh);
    if (!init)
        return nullptr;
    cmpbep_node *lanes[16];
    for (uint32_t i = 0; i < n; ++i)
        if (!(lanes[i] = cmpbep_node_new_const_int(sh, init, swizzle->value.lanes[i], 1, CMPBEP_SIZE_CODE_32)))
            return nullptr;
    char name[32];
    snprintf(name, sizeof(name), "const_swz_%u", cmpbep_node_id(lanes[0]));
    cmpbep_symbol *table = cmpbep_symbol_create_aggregate(sh, name, CMPBEP_AS_CONSTANT, 4ull * n, 4, n, lanes);
    if (!table)
        return nullptr;
    const cmpbe_type pointer = cmpbe_type_make_pointer(sh, CMPBEP_SIZE_CODE_64, CMPBEP_AS_CONSTANT);
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    cmpbep_node *i = cmpbep_essl2ir_int_resize(ctx, index, CMPBEP_SIZE_CODE_32, 0);
    cmpbep_node *last = cmpbep_node_new_const_int(sh, ctx->block, n - 1, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *four = cmpbep_node_new_const_int(sh, ctx->block, 4, 1, CMPBEP_SIZE_CODE_32);
    i = i && last ? cmpbe_build_op2(sh, ctx->block, CMPBE_OP_UMIN, i32, i, last) : nullptr;
    i = i && four ? cmpbe_build_op2(sh, ctx->block, CMPBE_OP_MUL, i32, i, four) : nullptr;
    i = i ? cmpbe_build_op1(sh, ctx->block, CMPBE_OP_ZEXT, i64, i) : nullptr;
    cmpbep_node *base = i ? cmpbe_build_addr_of(sh, ctx->block, pointer, table) : nullptr;
    cmpbep_node *at = base ? cmpbe_build_op2(sh, ctx->block, CMPBE_OP_ADD, pointer, base, i) : nullptr;
    return at ? cmpbe_build_memory_op(sh, ctx->block, CMPBE_OP_LOAD, i32, 4, at) : nullptr;
}

/* A run-time index kept inside its array (of counters: so that no
 * operation reaches another counter or past the buffer; of blocks: so
 * that no load reaches another block's buffer). */
cmpbep_node *clamped_array_index(cmpbep_essl2ir_context *ctx, const cmpbep_essl_type *array, cmpbep_node *index)
{
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *i = cmpbep_essl2ir_int_resize(ctx, index, CMPBEP_SIZE_CODE_32, 0);
    if (!i || i->op == CMPBE_OP_CONSTANT)
        return i;
    const uint32_t n = cmpbep_essl_array_size(array);
    cmpbep_node *last = n ? cmpbep_essl2ir_const_i32(ctx, n - 1) : nullptr;
    return last ? cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_UMIN, i32, i, last) : nullptr;
}

/* An element of an array of global atomic counters has no address of its
 * own: its byte offset (4 per counter it holds) waits in the context
 * until the counter operation adds it to the counter's. */
cmpbep_node *counter_index(cmpbep_essl2ir_context *ctx, const cmpbep_essl_type *array, cmpbep_node *base,
                           cmpbep_node *index)
{
    const uint64_t stride = 4 * cmpbep_essl_element_count(array->element);
    if (stride == 0 || stride > INT32_MAX)
        return cmpbep_essl2ir_unsupported(ctx, "an array of atomic counters of this size");
    cmpbep_shader *sh = ctx->shader;
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *i = clamped_array_index(ctx, array, index);
    cmpbep_node *scale = cmpbep_essl2ir_const_i32(ctx, (int64_t)stride);
    cmpbep_node *bytes = i && scale ? cmpbe_build_op2(sh, ctx->block, CMPBE_OP_MUL, i32, i, scale) : nullptr;
    if (bytes && ctx->counter_offset)
        bytes = cmpbe_build_op2(sh, ctx->block, CMPBE_OP_ADD, i32, ctx->counter_offset, bytes);
    if (!bytes)
        return nullptr;
    ctx->counter_offset = bytes;
    return base;
}

/* A global counter: one the front end gave a binding and an offset (a
 * counter parameter has neither: which counter it names is the
 * caller's). */
const cmpbep_essl_symbol *global_counter(const cmpbep_essl_node *node)
{
    const cmpbep_essl_symbol *s = cmpbep_essl2ir_variable_symbol(cmpbep_essl2ir_lvalue_root(const_cast<cmpbep_essl_node *>(node)));
    return s && s->layout.binding < 8 && s->layout.offset >= 0 ? s : nullptr;
}

/* A counter's handle plus the element offset waiting in the context,
 * which it takes. */
cmpbep_node *with_pending_offset(cmpbep_essl2ir_context *ctx, cmpbep_node *handle)
{
    cmpbep_node *pending = ctx->counter_offset;
    ctx->counter_offset = nullptr;
    if (!handle || !pending)
        return handle;
    return cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_ADD, handle->type, handle, pending);
}

} // namespace

cmpbep_node *cmpbep_essl2ir_counter_handle(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *address)
{
    const cmpbe_type u32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *handle;
    if (const cmpbep_essl_symbol *s = global_counter(node))
        handle = cmpbep_essl2ir_const_i32(ctx, (int64_t)s->layout.binding * CMPBEP_ESSL2IR_COUNTER_BINDING_BYTES +
                                                   s->layout.offset);
    else
        handle = cmpbe_build_memory_op(ctx->shader, ctx->block, CMPBE_OP_LOAD, u32, 4, address);
    return with_pending_offset(ctx, handle);
}

cmpbep_node *cmpbep_essl2ir_atomic_counter(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *address, cmpbe_op op)
{
    if (!node->child_count)
        return nullptr;
    const cmpbep_essl_symbol *s = global_counter(node->children[0]);
    cmpbep_shader *sh = ctx->shader;
    cmpbep_block *b = ctx->block;
    const cmpbe_type pointer = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    const cmpbe_type u32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    /* The binding and the byte offset: the global counter's own, or
     * unpacked from the handle a counter parameter holds. */
    cmpbep_node *binding = nullptr, *offset = nullptr;
    if (!s) {
        cmpbep_node *handle = address ? cmpbep_essl2ir_counter_handle(ctx, node->children[0], address) : nullptr;
        cmpbep_node *shift = cmpbep_essl2ir_const_i32(ctx, 5);
        cmpbep_node *mask = cmpbep_essl2ir_const_i32(ctx, CMPBEP_ESSL2IR_COUNTER_BINDING_BYTES - 1);
        binding = handle && shift ? cmpbe_build_op2(sh, b, CMPBE_OP_LSHR, u32, handle, shift) : nullptr;
        offset = handle && mask ? cmpbe_build_op2(sh, b, CMPBE_OP_AND, u32, handle, mask) : nullptr;
        offset = offset ? cmpbe_build_op1(sh, b, CMPBE_OP_ZEXT, i64, offset) : nullptr;
        if (!offset)
            return nullptr;
    }
    /* The counter buffer's address: a resource-table entry on GPUs that
     * page their uniforms, else word `binding` of the counter table. */
    cmpbep_node *buffer;
    if (cmpbep_shader_query_hw59_enabled(sh)) {
        cmpbep_node *table = cmpbep_shader_select_constant(sh, b, 13, nullptr);
        if (s)
            binding = cmpbep_essl2ir_const_i32(ctx, (int64_t)s->layout.binding);
        buffer = table && binding ? cmpbep_build_builtin_uniform_load(sh, b, binding, table, pointer) : nullptr;
    } else {
        cmpbep_node *word = nullptr;
        if (s) {
            word = cmpbep_essl2ir_const_i32(ctx, 8 * (int64_t)s->layout.binding);
        } else if (cmpbep_node *eight = cmpbep_essl2ir_const_i32(ctx, 8)) {
            word = cmpbe_build_op2(sh, b, CMPBE_OP_MUL, u32, binding, eight);
        }
        buffer = word ? cmpbep_essl2ir_load_builtin_uniform(sh, b, 5, word, pointer) : nullptr;
    }
    if (s) {
        offset = cmpbep_node_new_const_int(sh, b, s->layout.offset, 1, CMPBEP_SIZE_CODE_64);
        if (offset && ctx->counter_offset) {
            cmpbep_node *element = cmpbe_build_op1(sh, b, CMPBE_OP_SEXT, i64, ctx->counter_offset);
            offset = element ? cmpbe_build_op2(sh, b, CMPBE_OP_ADD, i64, offset, element) : nullptr;
        }
        ctx->counter_offset = nullptr;
    }
    cmpbep_node *at = buffer && offset ? cmpbe_build_op2(sh, b, CMPBE_OP_ADD, pointer, buffer, offset) : nullptr;
    if (!at)
        return nullptr;
    if (op == CMPBE_OP_ATOMIC_OR) {
        /* A read that stays atomic with the counter's other operations. */
        cmpbep_node *zero = cmpbep_essl2ir_const_i32(ctx, 0);
        return zero ? cmpbep_build_guarded_op2(sh, b, u32, CMPBE_OP_ATOMIC_OR, at, zero) : nullptr;
    }
    cmpbep_node *old = cmpbep_build_guarded_op1(sh, b, u32, op, at);
    if (!old || op != CMPBE_OP_ATOMIC_DEC)
        return old;
    /* A decrement gives the counter's new value. */
    cmpbep_node *minus_one = cmpbep_essl2ir_const_i32(ctx, -1);
    return minus_one ? cmpbe_build_op2(sh, b, CMPBE_OP_ADD, u32, old, minus_one) : nullptr;
}

uint64_t cmpbep_essl2ir_row_major_column_stride(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *column)
{
    if (!column || cmpbep_essl_node_kind(column) != CMPBEP_ESSL_NODE_BINARY || column->op.op != CMPBEP_ESSL_OP_INDEX ||
        column->child_count < 2)
        return 0;
    const cmpbep_essl_type *matrix = column->children[0]->type;
    if (!matrix || matrix->kind != CMPBEP_ESSL_KIND_MATRIX || !matrix->element)
        return 0;
    const root_layout r = layout_of(column);
    if (!r.row_major)
        return 0;
    /* The matrix is stored as rows: vectors of one component per column. */
    const cmpbep_essl_type *row = cmpbep_essl_type_with_vector_size(ctx->types, matrix->element, matrix->count);
    return row ? cmpbep_essl_type_stride(row, r.storage, 0, r.packing, nullptr) : 0;
}

uint64_t cmpbep_essl2ir_element_stride(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *indexed,
                                       const cmpbep_essl_type *type)
{
    /* The components of a row-major column are a row apart. */
    if (indexed && indexed->child_count && !cmpbep_essl2ir_is_array(type) && type->kind != CMPBEP_ESSL_KIND_MATRIX)
        if (const uint64_t row = cmpbep_essl2ir_row_major_column_stride(ctx, indexed->children[0]))
            return row;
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
    /* An element of an array of uniform blocks is a buffer of its own,
     * which the load finds from the access path; the offset into it
     * starts at 0. A block array in the thread's memory (a stage's copy of
     * its outputs) is an array like any other. */
    if (cmpbep_essl2ir_is_array(indexed) && indexed->element &&
        indexed->element->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        const uint32_t storage = layout_of(node).storage;
        if (storage == CMPBEP_ESSL_CLASS_UNIFORM && indexed->element->block_storage == CMPBEP_ESSL_BLOCK_UNIFORM)
            return base;
        if (storage != CMPBEP_ESSL_CLASS_LOCAL)
            return cmpbep_essl2ir_unsupported(ctx, "arrays of interface blocks");
    }
    if (cmpbep_essl2ir_is_array(indexed) && indexed->element) {
        const cmpbep_essl_type *counter = indexed->element;
        while (cmpbep_essl2ir_is_array(counter) && counter->element)
            counter = counter->element;
        if (counter->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT) {
            if (global_counter(node->children[0]))
                return counter_index(ctx, indexed, base, index);
            /* A counter array parameter holds its counters' handles, an
             * element each: indexed as memory, inside the array. */
            if (!(index = clamped_array_index(ctx, indexed, index)))
                return nullptr;
        }
    }
    /* The address of a swizzle is its vector's: its elements are the
     * vector's lanes it names. */
    const cmpbep_essl_node *from = node->children[0];
    if (cmpbep_essl_node_kind(from) == CMPBEP_ESSL_NODE_UNARY && from->op.op == CMPBEP_ESSL_OP_SWIZZLE &&
        !(index = swizzle_lane(ctx, from, index)))
        return nullptr;
    /* A column of a row-major matrix starts at its component of the first
     * row. */
    const uint64_t stride = indexed->kind == CMPBEP_ESSL_KIND_MATRIX && layout_of(node).row_major && indexed->element
                                ? cmpbep_essl_precision_component_bytes(indexed->element->precision)
                                : cmpbep_essl2ir_element_stride(ctx, node, indexed);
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

cmpbep_node *cmpbep_essl2ir_uniform_block_element(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node)
{
    for (uint32_t depth = 0; node && depth < CMPBEP_ESSL2IR_MAX_DEPTH; ++depth) {
        if (cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX &&
            node->child_count >= 2) {
            const cmpbep_essl_type *array = node->children[0]->type;
            if (array && cmpbep_essl2ir_is_array(array) && array->element &&
                array->element->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
                cmpbep_node *i = cmpbep_essl2ir_value(node->children[1], ctx);
                return i ? clamped_array_index(ctx, array, i) : nullptr;
            }
        }
        node = node->child_count ? node->children[0] : nullptr;
    }
    return cmpbep_essl2ir_const_i32(ctx, 0);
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

/* ---- Raw addresses ---- */

namespace {

/* The address argument as a global pointer, plus the byte offset (none,
 * or sign-extended to 64 bits). */
cmpbep_node *raw_address(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *address, cmpbep_node *offset)
{
    if (!address || cmpbep_type_size_bytes(address->type) != 8)
        return nullptr;
    const cmpbe_type pointer = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    cmpbep_node *at = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, pointer, address);
    if (!at || !offset)
        return at;
    if (cmpbep_type_kind(offset->type) != CMPBEP_TYPE_KIND_INT || cmpbep_type_vector_size(offset->type) != 1)
        return nullptr;
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    if (cmpbep_type_element_size_code(offset->type) < CMPBEP_SIZE_CODE_64 &&
        !(offset = cmpbe_build_op1(sh, b, CMPBE_OP_SEXT, i64, offset)))
        return nullptr;
    return cmpbe_build_op2(sh, b, CMPBE_OP_ADD, pointer, at, offset);
}

} // namespace

cmpbep_node *cmpbep_essl2ir_explicit_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                          cmpbep_node *address, cmpbep_node *offset)
{
    cmpbep_node *at = raw_address(shader, block, address, offset);
    return at ? cmpbe_build_memory_op(shader, block, CMPBE_OP_LOAD, type, 4, at) : nullptr;
}

cmpbep_node *cmpbep_essl2ir_explicit_store(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *address,
                                           cmpbep_node *offset, cmpbep_node *value)
{
    cmpbep_node *at = value ? raw_address(shader, block, address, offset) : nullptr;
    if (!at)
        return nullptr;
    /* The raw store is the shader's own: no side-effect guard. */
    const uint32_t suppressed = shader->guard_suppressed;
    shader->guard_suppressed = 1;
    cmpbep_node *store = cmpbe_build_access_op(shader, block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, at, value);
    shader->guard_suppressed = suppressed;
    return store;
}

cmpbep_node *cmpbep_essl2ir_special_vec4_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                              cmpbep_node *word, int is_unsigned)
{
    if (!word || cmpbep_type_kind(word->type) != CMPBEP_TYPE_KIND_INT || cmpbep_type_vector_size(word->type) != 1 ||
        cmpbep_type_element_size_code(word->type) > CMPBEP_SIZE_CODE_32)
        return nullptr;
    const cmpbe_type pointer = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_SPECIAL);
    cmpbep_node *at;
    if (word->op == CMPBE_OP_CONSTANT) {
        at = cmpbep_node_new_const_splat_typed(shader, block, pointer, cmpbep_node_const_lane_bits(word, 0));
    } else {
        const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
        if (cmpbep_type_element_size_code(word->type) < CMPBEP_SIZE_CODE_32 &&
            !(word = cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, i32, word)))
            return nullptr;
        cmpbep_node *zero = cmpbep_node_new_const_splat_typed(shader, block, pointer, 0);
        at = zero ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, pointer, zero, word) : nullptr;
    }
    if (!at)
        return nullptr;
    if (cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT)
        return cmpbe_build_op1(shader, block, CMPBE_OP_FLOAD, type, at);
    const cmpbe_type words = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
    return cmpbe_build_op1(shader, block, is_unsigned ? CMPBE_OP_ULOAD : CMPBE_OP_SLOAD, words, at);
}
