/* Assignments and variable reads: whole aggregates element by element,
 * swizzled and indexed vector writes, down to the scalar and vector
 * stores and loads of the storage classes. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

/* Concurrent storage: other invocations may write the vector's other
 * lanes, so a partial write may not rewrite the whole vector. */
int concurrent(cmpbep_essl_node *node)
{
    // Only these two classes count as concurrent. The answer decides whether a partial vector
    // write may be built as read, modify, write back, which would put stale copies of the
    // untouched lanes over what another invocation stored in between.
    const uint32_t k = cmpbep_essl2ir_storage_class(node);
    return k == CMPBEP_ESSL_CLASS_SHARED || k == CMPBEP_ESSL_CLASS_STORAGE_BUFFER;
}

// True for whatever is not an array, matrix, struct or block, so a scalar passes too. The one
// caller asks it about the operand of an index expression, where a vector has to be told from the
// aggregates. A null type gives 0.
int is_vector(const cmpbep_essl_type *type)
{
    return type && !cmpbep_essl2ir_is_array(type) && type->kind != CMPBEP_ESSL_KIND_MATRIX &&
           type->kind != CMPBEP_ESSL_KIND_STRUCT && type->kind != CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
}

// Builds a highp scalar int literal in the context's arena, used as the index of synthesized
// element accesses. Null if either the node or its type can't be made, so callers have one check
// to do.
cmpbep_essl_node *int_constant(cmpbep_essl2ir_context *ctx, int64_t value)
{
    cmpbep_essl_node *c = cmpbep_essl_node_new_constant(ctx->arena, 1);
    if (!c)
        return nullptr;
    c->type = cmpbep_essl_type_basic(ctx->types, CMPBEP_ESSL_KIND_INT, 1, CMPBEP_ESSL_PRECISION_HIGHP, 0);
    c->value.slots[0].s64 = value;
    return c->type ? c : nullptr;
}

// Builds the expression aggregate[i] with the aggregate's own element type. Callers that index a
// vector replace the type afterwards with the one-lane form of the vector's type. The aggregate
// node is shared between the elements, not cloned.
cmpbep_essl_node *element_of(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *aggregate, uint32_t i)
{
    cmpbep_essl_node *index = int_constant(ctx, i);
    const cmpbep_essl_type *t = aggregate->type;
    return index ? cmpbep_essl_node_new_index(ctx->arena, aggregate, index, t->element) : nullptr;
}

cmpbep_essl_node *member_of(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *aggregate, cmpbep_essl_member *member)
{
    cmpbep_essl_node *n = cmpbep_essl_node_new_unary(ctx->arena, CMPBEP_ESSL_OP_MEMBER, aggregate);
    if (!n)
        return nullptr;
    n->type = member->type;
    // The member access carries its member descriptor in slot 1, not an index, so the node stays
    // tied to this exact entry of the type's member list.
    n->value.slots[1].ptr = member;
    return n;
}

/* Element i of an aggregate value (a constructor of its elements). */
cmpbep_node *part_of(cmpbep_essl2ir_context *ctx, cmpbep_node *value, uint32_t i)
{
    // Operand i of a constructor is element i, so no extraction is built. A value of another form,
    // or a missing operand, is reported as unsupported; callers see null and stop.
    cmpbep_node *part = value->op == CMPBE_OP_BUILTIN_CONSTRUCTOR || value->op == CMPBE_OP_STRUCT_CONSTRUCTOR
                            ? cmpbep_node_get_operand(value, i)
                            : nullptr;
    return part ? part : cmpbep_essl2ir_unsupported(ctx, "an aggregate value without its elements");
}

// Lanes are packed from the front and 0xff ends them: {2, 0, 0xff, ...} gives 2. A swizzle that
// fills all 16 entries has no terminator, hence the bound.
uint32_t used_lanes(const cmpbep_essl_node *swizzle)
{
    uint32_t n = 0;
    while (n < 16 && swizzle->value.lanes[n] != 0xff)
        n++;
    return n;
}

/* The memory variable a node names whole (a local variable, a parameter
 * or a temporary), else null. */
cmpbep_essl_node *memory_home(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node)
{
    // Pass-through wrappers don't change which storage is named, so they are peeled off before the
    // node is tested.
    while (node && cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_UNARY && node->op.op == CMPBEP_ESSL2IR_OP_PASS &&
           node->child_count)
        node = node->children[0];
    if (!node)
        return nullptr;
    if (cmpbep_essl2ir_is_memory_variable(node))
        return node;
    if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_VARIABLE)
        return nullptr;
    cmpbep_essl_symbol *s = cmpbep_essl2ir_node_symbol(node);
    // A symbol that already has an IR symbol, or that is split into data, sampler or image parts,
    // has no single block of memory to copy, so it must take the element by element path.
    if (!s || cmpbep_essl2ir_ir_symbol(ctx, s) || s->data_part || s->sampler_part || s->image_part)
        return nullptr;
    return cmpbep_essl2ir_memory_variable(ctx, s);
}

} // namespace

// Tells whether an assignment can be one memory copy: both sides name whole memory variables, they
// are different ones, and their sizes in slot 1 are equal and above 16 bytes. A 64-byte matrix
// qualifies; a 16-byte vector goes through a value, and so does a variable assigned to itself.
int cmpbep_essl2ir_copies_memory(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, cmpbep_essl_node *value)
{
    cmpbep_essl_node *to = memory_home(ctx, lvalue);
    cmpbep_essl_node *from = to ? memory_home(ctx, value) : nullptr;
    return from && from != to && to->value.slots[1].u64 > 16 && from->value.slots[1].u64 == to->value.slots[1].u64;
}

// Builds the copy that cmpbep_essl2ir_copies_memory approved; sizes are not compared again here,
// so call that first. Each step runs only if the one before gave a result, and a null source
// address therefore covers all the earlier failures.
int cmpbep_essl2ir_copy_memory(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, cmpbep_essl_node *value)
{
    cmpbep_essl_node *to = memory_home(ctx, lvalue);
    cmpbep_essl_node *from = to ? memory_home(ctx, value) : nullptr;
    cmpbep_node *destination = from ? cmpbep_essl2ir_address(to, ctx) : nullptr;
    cmpbep_node *source = destination ? cmpbep_essl2ir_address(from, ctx) : nullptr;
    if (!source)
        return 0;
    cmpbep_shader *sh = ctx->shader;
    // The two variables may differ in slot 2, and the copy gets one figure for both ends, so the
    // smaller is taken.
    const uint64_t a = to->value.slots[2].u64 < from->value.slots[2].u64 ? to->value.slots[2].u64 : from->value.slots[2].u64;
    cmpbep_node *size = cmpbep_node_new_const_int(sh, ctx->block, (int64_t)to->value.slots[1].u64, 1, CMPBEP_SIZE_CODE_64);
    cmpbep_node *no = cmpbep_node_new_const_bool_splat(sh, ctx->block, 0, 1, CMPBEP_SIZE_CODE_8);
    cmpbep_node *no2 = cmpbep_node_new_const_bool_splat(sh, ctx->block, 0, 1, CMPBEP_SIZE_CODE_8);
    if (!size || !no || !no2 || !cmpbe_build_memcpy(sh, ctx->block, (uint32_t)a, destination, source, size, no, no2))
        return 0;
    /* What was read of the destination is stale. */
    cmpbep_essl2ir_forget_symbol(ctx, cmpbep_essl2ir_variable_symbol(to));
    return 1;
}

// Returns 1 on success and 0 on failure. On the value path the right side is translated in full
// before any store is built, so v = v.yx reads both old lanes before either is overwritten.
int cmpbep_essl2ir_assign(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, cmpbep_essl_node *value)
{
    /* Aggregates over 16 bytes from one memory variable to another are
     * copied whole. */
    if (cmpbep_essl2ir_copies_memory(ctx, lvalue, value))
        return cmpbep_essl2ir_copy_memory(ctx, lvalue, value);
    cmpbep_node *v = cmpbep_essl2ir_value(value, ctx);
    return v && cmpbep_essl2ir_assign_value(ctx, lvalue, v);
}

// Stores a computed value by peeling the lvalue one layer per call: wrappers and conversions go to
// what they enclose, partial vector writes become a write of the whole base, aggregates split into
// parts. Recursion ends at an lvalue that one address and one store can serve. On a 0 return,
// stores for earlier parts may already be in the block, so the caller must treat it as a failed
// translation and not try another route.
int cmpbep_essl2ir_assign_value(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, cmpbep_node *value)
{
    cmpbep_shader *sh = ctx->shader;
    const uint32_t kind = cmpbep_essl_node_kind(lvalue);
    const cmpbep_essl_type *type = lvalue->type;
    if (kind == CMPBEP_ESSL_NODE_UNARY && lvalue->op.op == CMPBEP_ESSL2IR_OP_PASS)
        return cmpbep_essl2ir_assign_value(ctx, lvalue->children[0], value);
    if (kind == CMPBEP_ESSL_NODE_CONVERSION) {
        /* The value converted back to the type of what the conversion
         * reads, and stored there. */
        cmpbep_essl_node *inner = lvalue->children[0];
        // Only a precision conversion changes the value on its way in; for other conversion nodes
        // it is handed on as it is.
        cmpbep_node *converted =
            lvalue->op.op == CMPBEP_ESSL_OP_PRECISION_CONVERSION
                ? cmpbep_essl2ir_convert_value(ctx, value, lvalue->type, inner->type)
                : value;
        return converted && cmpbep_essl2ir_assign_value(ctx, inner, converted);
    }
    if (kind == CMPBEP_ESSL_NODE_UNARY && lvalue->op.op == CMPBEP_ESSL_OP_SWIZZLE) {
        cmpbep_essl_node *base = lvalue->children[0];
        const uint32_t n = used_lanes(lvalue);
        const uint32_t lanes = base->type->vector_size;
        // For b.zx = v, lane 0 of v is stored to b[2] and lane 1 to b[0]. The component is an
        // index into concurrent storage, which the indexed-vector case further down refuses, so it
        // gets its own store and b is never read.
        if (concurrent(base)) {
            /* One scalar store per written lane. */
            for (uint32_t k = 0; k < n; ++k) {
                cmpbep_essl_node *component = element_of(ctx, base, lvalue->value.lanes[k]);
                if (!component)
                    return 0;
                component->type = cmpbep_essl_type_with_vector_size(ctx->types, base->type, 1);
                cmpbep_node *lane = component->type
                                        ? cmpbe_build_swizzle(sh, ctx->block, cmpbep_type_with_vector_size(value->type, 1),
                                                              cmpbep_swizzle_init_scalar(k), value)
                                        : nullptr;
                if (!lane || !cmpbep_essl2ir_assign_value(ctx, component, lane))
                    return 0;
            }
            return 1;
        }
        /* The written lanes from the value, the others from the old
         * vector. */
        cmpbe_swizzle inverse = cmpbep_swizzle_init();
        uint32_t written = 0;
        for (uint32_t k = 0; k < n; ++k) {
            inverse.lanes[lvalue->value.lanes[k]] = (uint8_t)k;
            written |= 1u << lvalue->value.lanes[k];
        }
        const cmpbe_type vt = cmpbep_type_with_vector_size(value->type, lanes);
        cmpbep_node *placed = cmpbe_build_swizzle(sh, ctx->block, vt, inverse, value);
        if (!placed)
            return 0;
        // When all lanes are written, as in v.wzyx = a, the old vector isn't needed and no read is
        // built.
        if (n < lanes) {
            cmpbep_node *old = cmpbep_essl2ir_read_variable(ctx, base);
            if (!old)
                return 0;
            uint64_t halves[2] = {0, 0};
            // One selector byte per result lane: 0 takes it from placed, 1 from old, 0xff marks
            // lanes past the vector's width. With written = 0b101 and four lanes, halves[0] is
            // 0xffffffff01000100 and halves[1] is all ones.
            for (uint32_t i = 0; i < 16; ++i)
                halves[i / 8] |= (uint64_t)(i >= lanes ? 0xffu : (written >> i) & 1 ? 0u : 1u) << (8 * (i % 8));
            cmpbep_node *parts[2] = {placed, old};
            placed = cmpbe_build_vector_combine(sh, ctx->block, old->type, halves[0], halves[1], 2, parts);
            if (!placed)
                return 0;
        }
        // Going through the recursion again lets the base be anything assignable itself, such as
        // an array element or a struct member.
        return cmpbep_essl2ir_assign_value(ctx, base, placed);
    }
    // v[i] = x reads the whole of v, replaces lane i and writes v back, which also works for an
    // index known only at run time. Concurrent vectors are kept out and reach the single store at
    // the end.
    if (kind == CMPBEP_ESSL_NODE_BINARY &&
        (lvalue->op.op == CMPBEP_ESSL_OP_INDEX || lvalue->op.op == CMPBEP_ESSL2IR_OP_DYNAMIC_INDEX) &&
        is_vector(lvalue->children[0]->type) && !concurrent(lvalue->children[0])) {
        cmpbep_essl_node *base = lvalue->children[0];
        cmpbep_node *old = cmpbep_essl2ir_read_variable(ctx, base);
        cmpbep_node *index = old ? cmpbep_essl2ir_value(lvalue->children[1], ctx) : nullptr;
        // The index is resized to the integer width that goes with the vector's precision before
        // it is used in the update.
        if (index)
            index = cmpbep_essl2ir_int_resize(ctx, index,
                                              cmpbep_essl2ir_precision_size_code(base->type->precision), 0);
        cmpbep_node *updated =
            index ? cmpbe_build_op3(sh, ctx->block, CMPBE_OP_SUBVECTOR_UPDATE, old->type, index, value, old) : nullptr;
        return updated && cmpbep_essl2ir_assign_value(ctx, base, updated);
    }
    if (cmpbep_essl2ir_is_array(type) || type->kind == CMPBEP_ESSL_KIND_MATRIX) {
        // A matrix is split into its columns, each of which comes back here as a vector and may
        // turn out to be row-major.
        const uint32_t n = type->kind == CMPBEP_ESSL_KIND_MATRIX ? type->count : cmpbep_essl2ir_array_count(type);
        for (uint32_t i = 0; i < n; ++i) {
            cmpbep_essl_node *element = element_of(ctx, lvalue, i);
            cmpbep_node *part = element ? part_of(ctx, value, i) : nullptr;
            if (!part || !cmpbep_essl2ir_assign_value(ctx, element, part))
                return 0;
        }
        return 1;
    }
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        uint32_t i = 0;
        // The member list and the constructor's operands are walked in step, so member order must
        // match operand order.
        for (cmpbep_essl_member *m = type->members; m; m = m->next, ++i) {
            cmpbep_essl_node *member = member_of(ctx, lvalue, m);
            cmpbep_node *part = member ? part_of(ctx, value, i) : nullptr;
            if (!part || !cmpbep_essl2ir_assign_value(ctx, member, part))
                return 0;
        }
        return 1;
    }
    // A row-major column isn't contiguous in memory, so one vector store would hit the
    // neighbouring columns. A three-component column becomes three scalar writes.
    if (cmpbep_essl2ir_row_major_column_stride(ctx, lvalue)) {
        /* A row-major column: one store per component, a row apart. */
        for (uint32_t k = 0; k < type->vector_size; ++k) {
            cmpbep_essl_node *component = element_of(ctx, lvalue, k);
            if (component)
                component->type = cmpbep_essl_type_with_vector_size(ctx->types, lvalue->type, 1);
            cmpbep_node *lane = component && component->type ? cmpbe_build_swizzle(sh, ctx->block, cmpbep_type_with_vector_size(value->type, 1),
                                                                cmpbep_swizzle_init_scalar(k), value)
                                          : nullptr;
            if (!lane || !cmpbep_essl2ir_assign_value(ctx, component, lane))
                return 0;
        }
        return 1;
    }
    cmpbep_node *address = cmpbep_essl2ir_address(lvalue, ctx);
    return address && cmpbep_essl2ir_store(ctx, lvalue, type, address, value);
}

// The reading counterpart: aggregates are read part by part and wrapped in a constructor node, the
// form whose operands part_of can later pick out when the value is assigned.
cmpbep_node *cmpbep_essl2ir_read_variable(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node)
{
    const cmpbep_essl_type *type = node->type;
    if (!type)
        return nullptr;
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK ||
        cmpbep_essl2ir_is_array(type) || type->kind == CMPBEP_ESSL_KIND_MATRIX) {
        const int is_struct = type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
        const uint32_t n = is_struct                                   ? cmpbep_essl_struct_member_count(type)
                           : type->kind == CMPBEP_ESSL_KIND_MATRIX ? type->count
                                                                     : cmpbep_essl2ir_array_count(type);
        // The limit guards the fixed array below and counts direct elements only: an array of 32
        // matrices passes, an array of 33 floats is refused before any load is built.
        if (n > 32)
            return cmpbep_essl2ir_unsupported(ctx, "aggregate values of more than 32 elements");
        cmpbep_node *parts[32];
        cmpbep_essl_member *m = type->members;
        for (uint32_t i = 0; i < n; ++i) {
            cmpbep_essl_node *e = is_struct ? member_of(ctx, node, m) : element_of(ctx, node, i);
            // The member is advanced only after its access node is built, and only for structs and
            // blocks; arrays and matrices go by index.
            if (is_struct)
                m = m->next;
            parts[i] = e ? cmpbep_essl2ir_value(e, ctx) : nullptr;
            if (!parts[i])
                return nullptr;
        }
        return is_struct ? cmpbep_node_new_struct_constructor(ctx->shader, ctx->block, n, parts)
                         : cmpbep_node_new_builtin_constructor(ctx->shader, ctx->block, n, parts);
    }
    if (cmpbep_essl2ir_row_major_column_stride(ctx, node)) {
        /* A row-major column: its components one row apart. */
        const uint32_t n = type->vector_size;
        const cmpbe_type vt = cmpbep_essl2ir_type(type);
        // The bound also keeps the loop inside the four entries of parts.
        if (n < 2 || n > 4)
            return cmpbep_essl2ir_unsupported(ctx, "a column of this row-major matrix");
        cmpbep_node *parts[4];
        uint64_t low = ~0ull;
        for (uint32_t k = 0; k < n; ++k) {
            cmpbep_essl_node *e = element_of(ctx, node, k);
            if (e)
                e->type = cmpbep_essl_type_with_vector_size(ctx->types, node->type, 1);
            cmpbep_node *v = e && e->type ? cmpbep_essl2ir_value(e, ctx) : nullptr;
            cmpbe_swizzle at = cmpbep_swizzle_init();
            // Each scalar is put in lane k of a vector as wide as the result, because the combine
            // below takes lane k from part k.
            at.lanes[k] = 0;
            if (!v || !(parts[k] = cmpbe_build_swizzle(ctx->shader, ctx->block, vt, at, v)))
                return nullptr;
            // Byte k is cleared from 0xff and set to k; the rest stay 0xff as unused. Three
            // components end with low = 0xffffffffff020100.
            low &= ~(0xffull << (8 * k));
            low |= (uint64_t)k << (8 * k);
        }
        return cmpbe_build_vector_combine(ctx->shader, ctx->block, vt, low, ~0ull, n, parts);
    }
    if (cmpbep_essl_kind_is_sampler(type->kind) || cmpbep_essl_kind_is_image(type->kind)) {
        cmpbep_node *address = cmpbep_essl2ir_address(node, ctx);
        return address ? cmpbep_essl2ir_load(ctx, node, type, address) : nullptr;
    }
    cmpbep_node *address = cmpbep_essl2ir_address(node, ctx);
    return address ? cmpbep_essl2ir_load(ctx, node, type, address) : nullptr;
}
