/* Loads and stores of scalars and vectors by the storage class of the
 * variable they are rooted in. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

/* The alignment attribute of a plain memory access. */
uint32_t alignment_of(cmpbe_type address, cmpbe_type value)
{
    // Taken before any size arithmetic. Plain loads do not arrive here with a uniform address,
    // since cmpbep_essl2ir_load turns those into LD_UNIFORM first.
    if (cmpbep_type_address_space(address) == CMPBEP_AS_UNIFORM)
        return 1;
    const uint32_t element = cmpbep_size_code_bytes(cmpbep_type_element_size_code(value));
    // Vectors of three and six lanes are aligned as if they had four and eight, so three 4-byte
    // lanes give 16 rather than 12, and six give 32 rather than 24. Other sizes align to their own
    // byte size.
    switch (cmpbep_type_vector_size(value)) {
    case 3: return 4 * element;
    case 6: return 8 * element;
    default: return cmpbep_type_size_bytes(value);
    }
}

int is_unsigned(const cmpbep_essl_type *type)
{
    // A missing type counts as signed, so callers then pick the sign-extending or signed opcode.
    return type && type->is_unsigned;
}

/* Values go to memory at the width of the variable's type. */
cmpbep_node *to_width(cmpbep_essl2ir_context *ctx, const cmpbep_essl_type *type, cmpbep_node *value)
{
    // The value must not be null: its type is read before anything is checked. A void type or an
    // equal element width hands back the same node with no conversion built.
    const cmpbe_type t = cmpbep_essl2ir_type(type);
    const uint32_t wt = cmpbep_type_element_size_code(t), wv = cmpbep_type_element_size_code(value->type);
    if (t == CMPBEP_TYPE_VOID || wt == wv)
        return value;
    // The conversion goes into the block that holds the value, and into the current block only for
    // a value that has none. The target keeps the value's kind and lane count and takes just the
    // element width, so a three-lane 32-bit float bound for a 16-bit variable becomes a three-lane
    // 16-bit float.
    cmpbep_block *b = value->block ? value->block : ctx->block;
    const cmpbe_type target = cmpbep_type_with_element_size(value->type, wt);
    // The variable's kind picks the opcode while the target is derived from the value's type, so
    // both are expected to be of the same kind.
    switch (cmpbep_type_kind(t)) {
    case CMPBEP_TYPE_KIND_FLOAT:
        return wt > wv ? cmpbe_build_op1(ctx->shader, b, CMPBE_OP_FPEXT, target, value)
                       : cmpbe_build_op1_int(ctx->shader, b, CMPBE_OP_FPTRUNC, target, 3, value);
    case CMPBEP_TYPE_KIND_BOOL:
        return cmpbe_build_op1(ctx->shader, b, wt > wv ? CMPBE_OP_BEXT : CMPBE_OP_BTRUNC, target, value);
    case CMPBEP_TYPE_KIND_INT:
        // Narrowing drops the high bits whatever the sign. Signedness matters only when widening:
        // an 8-bit 0xFF becomes 255 for an unsigned variable and -1 for a signed one.
        return cmpbe_build_op1(ctx->shader, b,
                               wt < wv ? CMPBE_OP_ITRUNC : is_unsigned(type) ? CMPBE_OP_ZEXT : CMPBE_OP_SEXT, target,
                               value);
    default: return value;
    }
}

const cmpbep_essl_symbol *root_symbol(cmpbep_essl_node *node)
{
    const cmpbep_essl_node *root = cmpbep_essl2ir_lvalue_root(node);
    // Null for a memory variable as well as for a missing root. Loads and stores both read that
    // null as "use plain memory access", whatever storage class the expression reports.
    return root && !cmpbep_essl2ir_is_memory_variable(root) ? cmpbep_essl2ir_variable_symbol(root) : nullptr;
}

/* The built-in a store writes: gl_Position and gl_PointSize are members of
 * the gl_PerVertex block from version 3.20 on, variables of their own
 * before. */
int32_t written_builtin(const cmpbep_essl_node *lvalue, const cmpbep_essl_symbol *root)
{
    // Only the outermost operation is examined. A member without a built-in number falls through
    // to the number of the root variable, so root must not be null; the store reaches this only in
    // cases where a root was found.
    if (lvalue && cmpbep_essl_node_kind(lvalue) == CMPBEP_ESSL_NODE_UNARY && lvalue->op.op == CMPBEP_ESSL_OP_MEMBER) {
        const cmpbep_essl_member *m = static_cast<const cmpbep_essl_member *>(lvalue->value.slots[1].ptr);
        if (m && m->builtin_id)
            return (int32_t)m->builtin_id;
    }
    return root->extra_c;
}

/* The symbol an address in the uniform space is rooted in. */
cmpbep_symbol *uniform_symbol(cmpbep_node *address)
{
    // Follows the first operand of nested additions, so the base has to be on the left:
    // ADD(ADD(ADDR_OF u, 16), i) leads to u. A chain ending in anything but ADDR_OF or OFFSET_OF
    // gives null, and the load then falls back to the root variable's symbol.
    while (address && address->op == CMPBE_OP_ADD)
        address = cmpbep_node_get_operand(address, 0);
    if (!address || (address->op != CMPBE_OP_ADDR_OF && address->op != CMPBE_OP_OFFSET_OF))
        return nullptr;
    return static_cast<cmpbep_symbol *>(address->attrs.symbol);
}

/* A system value in the type the shader reads: the builders keep the
 * natural width of a few values, which an integer of another width takes
 * resized; any other mismatch is refused rather than mistyped. */
cmpbep_node *system_value_as(cmpbep_essl2ir_context *ctx, const cmpbep_essl_type *type, cmpbep_node *value)
{
    const cmpbe_type t = cmpbep_essl2ir_type(type);
    // A null value passes through as null, which lets callers wrap a builder call directly without
    // testing its result first.
    if (!value || value->type == t)
        return value;
    if (cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_INT && cmpbep_type_kind(value->type) == CMPBEP_TYPE_KIND_INT &&
        cmpbep_type_vector_size(t) == cmpbep_type_vector_size(value->type)) {
        // Lane counts already match here, so only the element width changes. Widening fills with
        // zeros even when the type read is signed.
        const int narrower = cmpbep_type_element_size_code(t) < cmpbep_type_element_size_code(value->type);
        return cmpbe_build_op1(ctx->shader, ctx->block, narrower ? CMPBE_OP_ITRUNC : CMPBE_OP_ZEXT, t, value);
    }
    return cmpbep_essl2ir_unsupported(ctx, "cmpbep_build_system_value");
}

/* The value a store of an output leaves: in the stages that place
 * vertices, the position is captured for transform feedback as written
 * and stored in window space, and the point size is captured unclamped
 * and stored clamped to the driver's range (`vertex`: the vertex of a
 * per-vertex output, or null). Null on failure. */
cmpbep_node *rewrite_output(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *lvalue,
                            const cmpbep_essl_symbol *root, cmpbep_node *value, cmpbep_node *vertex)
{
    const uint32_t stage = ctx->stage->kind;
    // In the vertex stage only the generated entry function rewrites, so a write in another
    // function keeps its raw value. Tessellation evaluation and geometry rewrite in whichever
    // function the store occurs. The language option switches all of it off.
    const int rewrites = !(ctx->program->lang && ctx->program->lang->disable_output_rewrites) &&
                         ((stage == CMPBEP_STAGE_VERTEX &&
                           (ctx->function_symbol->kind_bits & CMPBEP_ESSL_SYMBOL_GENERATED_ENTRY)) ||
                          stage == CMPBEP_STAGE_TESS_EVAL || stage == CMPBEP_STAGE_GEOMETRY);
    if (!rewrites)
        return value;
    const int32_t builtin = written_builtin(lvalue, root);
    if (builtin == 64) {
        // The capture comes before the transform and is handed the original value; after
        // VIEWPORT_TRANSFORM only the window-space result goes on to the store. A failed capture
        // abandons the whole store.
        if (!cmpbep_build_xfb_position_store(ctx->shader, ctx->block, value, vertex))
            return nullptr;
        return cmpbe_build_op1(ctx->shader, ctx->block, CMPBE_OP_VIEWPORT_TRANSFORM, value->type, value);
    }
    return builtin == 65 ? cmpbep_build_point_size_output(ctx->shader, ctx->block, value, vertex) : value;
}

/* The vertex number of an access to a stage or patch input or output
 * (storage classes 5 to 8): a per-vertex array's index names the vertex. */
cmpbep_node *vertex_of(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node, uint32_t storage)
{
    const cmpbep_essl_symbol *array = nullptr;
    cmpbep_essl_node *index = cmpbep_essl2ir_find_array_index(node, &array);
    cmpbep_node *vertex = nullptr;
    // The index is evaluated only for a per-vertex array. Failure must return at once, because a
    // null vertex further down legitimately means that the access names no vertex.
    if (index && cmpbep_essl2ir_is_per_vertex_array(ctx, array) && !(vertex = cmpbep_essl2ir_value(index, ctx)))
        return nullptr;
    const int is_input = storage == CMPBEP_ESSL_CLASS_INPUT || storage == CMPBEP_ESSL_CLASS_PATCH_INPUT;
    const int per_patch = storage == CMPBEP_ESSL_CLASS_PATCH_INPUT || storage == CMPBEP_ESSL_CLASS_PATCH_OUTPUT;
    return cmpbep_build_input_vertex_index(ctx->shader, ctx->block, vertex, is_input, per_patch);
}

bool is_member(const cmpbep_essl_node *node)
{
    return node && cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_UNARY && node->op.op == CMPBEP_ESSL_OP_MEMBER;
}

bool is_index(const cmpbep_essl_node *node)
{
    // The child count is part of the test so that callers may read children[0] and children[1]
    // without checking again.
    return node && cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX &&
           node->child_count >= 2;
}

const cmpbep_essl_member *member_of(const cmpbep_essl_node *node)
{
    return is_member(node) ? static_cast<const cmpbep_essl_member *>(node->value.slots[1].ptr) : nullptr;
}

uint32_t element_count(const cmpbep_essl_type *type)
{
    // Nested arrays multiply: an array of 3 arrays of 2 counts 6. A non-array counts 1 and so does
    // a dimension of size zero, which keeps the result at least 1 as long as the product fits in
    // 32 bits.
    uint32_t n = 1;
    for (; type && cmpbep_essl2ir_is_array(type); type = type->element)
        n *= type->count ? type->count : 1;
    return n;
}

} // namespace

// Gives the word number of a pixel local storage member as a 32-bit integer node, or null on
// failure. Members are laid out in declaration order, one word per array element. With members a,
// b[3] and c, a is word 0, b starts at word 1 and c is word 4.
cmpbep_node *cmpbep_essl2ir_local_storage_word(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node)
{
    cmpbep_essl_node *index = nullptr;
    // Peels one index off a member access, after which node is the array member itself. Both the
    // member walk and the bound further down depend on that.
    if (is_index(node) && is_member(node->children[0])) {
        index = node->children[1];
        node = node->children[0];
    }
    uint32_t word = 0;
    // Adds up the members declared before this one and stops at it. An expression that is not a
    // member access, or a member without an owner, stays at word 0.
    if (const cmpbep_essl_member *m = member_of(node))
        for (const cmpbep_essl_member *p = m->owner ? m->owner->members : nullptr; p && p != m; p = p->next)
            word += element_count(p->type);
    cmpbep_node *base = cmpbep_essl2ir_const_i32(ctx, word);
    if (!index || !base)
        return base;
    cmpbep_node *i = cmpbep_essl2ir_value(index, ctx);
    if (!i)
        return nullptr;
    // A constant index is folded into the word number, so no addition is built: b[2] with b
    // starting at word 1 gives the constant 3.
    if (i->op == CMPBE_OP_CONSTANT)
        return cmpbep_essl2ir_const_i32(ctx, (int64_t)word + cmpbep_node_const_lane_int(i, 0));
    /* A run-time element stays inside its array. */
    const uint32_t last = element_count(node->type) - 1;
    // The index is brought to 32 bits first so that it matches the bound's type. The unsigned
    // minimum also handles negative indices: -1 reads as 0xFFFFFFFF and becomes the last element,
    // so for b[3] the added offset stays within 0 to 2.
    i = cmpbep_essl2ir_int_resize(ctx, i, CMPBEP_SIZE_CODE_32, 0);
    cmpbep_node *bound = i ? cmpbep_essl2ir_const_i32(ctx, last) : nullptr;
    i = bound ? cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_UMIN, i->type, i, bound) : nullptr;
    return i ? cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_ADD, i->type, base, i) : nullptr;
}

namespace {

/* Framebuffer fetch. Depth and stencil: the tile buffer's word for the
 * fragment. Colour: the samples the fragment covers, read one by one
 * (highest first) and averaged; a fragment covering none (a helper
 * invocation) divides its zero sum by 1 rather than 0. Each read sets its
 * usage flag of the program. */
cmpbep_node *framebuffer_fetch(cmpbep_essl2ir_context *ctx, uint32_t builtin_id, cmpbe_type t)
{
    cmpbep_shader *sh = ctx->shader;
    if (builtin_id != 43) {
        cmpbep_block *b = ctx->block;
        // The loader gets the block by address and may leave b pointing at a different one.
        cmpbep_node *v = builtin_id == 44 ? cmpbep_build_depth_tile_load(sh, &b, nullptr, t)
                                          : cmpbep_build_stencil_tile_load(sh, &b, nullptr, t);
        if (!v)
            return nullptr;
        // The context has to follow the loader to its final block, otherwise the code built next
        // would land in a block that comes before the loaded value.
        if (b != ctx->block)
            cmpbep_essl2ir_set_block(b, ctx);
        (builtin_id == 44 ? ctx->program->depth_read : ctx->program->stencil_read) = 1;
        return v;
    }
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type local = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_THREAD_LOCAL);
    const uint32_t bytes = cmpbep_type_size_bytes(t);
    cmpbep_block *b = ctx->block;
    // From here each step runs only if the one before it produced a node, so a failure anywhere
    // turns the rest of the chain null and a single test at its end is enough.
    cmpbep_node *coverage = cmpbep_build_coverage_mask(sh, b);
    // Both slots are allocated in the entry block, so a fetch inside a shader loop does not
    // allocate again on every turn. Keeping the running sum and the remaining mask in memory lets
    // them cross from block to block without phi nodes.
    cmpbep_node *sum = coverage ? cmpbe_build_alloca(sh, ctx->entry, local, bytes, 1) : nullptr;
    cmpbep_node *mask = sum ? cmpbe_build_alloca(sh, ctx->entry, local, 4, 1) : nullptr;
    cmpbep_node *zero = mask ? cmpbep_node_new_zero(sh, b, t) : nullptr;
    cmpbep_block *loop = zero ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    cmpbep_block *done = loop ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    // The branch tests the coverage before the first turn because the loop body tests only at its
    // end. With an empty mask the body would shift by a leading-zero count of 32. The initial
    // stores must precede the branch, as both the loop and the exit read the sum.
    if (!done || !cmpbe_build_access_op(sh, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, sum, zero) ||
        !cmpbe_build_access_op(sh, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, mask, coverage) ||
        !cmpbep_essl2ir_branch_on(ctx, cmpbe_build_op1(sh, b, CMPBE_OP_ITOB, b32, coverage), loop, done))
        return nullptr;
    cmpbep_essl2ir_set_block(loop, ctx);
    // One turn handles one sample: k holds the samples still to be read, and the colour load
    // receives that whole mask.
    cmpbep_node *k = cmpbe_build_memory_op(sh, loop, CMPBE_OP_LOAD, i32, 1, mask);
    cmpbep_node *target = k ? cmpbep_node_new_const_int(sh, loop, 0, 1, CMPBEP_SIZE_CODE_32) : nullptr;
    cmpbep_node *colour = target ? cmpbep_build_last_frag_color_load(sh, ctx->entry, loop, t, target, k) : nullptr;
    cmpbep_node *so_far = colour ? cmpbe_build_memory_op(sh, loop, CMPBE_OP_LOAD, t, 1, sum) : nullptr;
    cmpbep_node *added = so_far ? cmpbe_build_op2(sh, loop, CMPBE_OP_FADD, t, colour, so_far) : nullptr;
    // Shifting the top bit right by the leading-zero count isolates the highest set bit of k. For
    // k = 10 (binary 1010) the count is 28, the bit is 8 and the rest is 2; the next turn takes 2
    // and leaves 0. The shift has to be logical, as an arithmetic one would smear the sign bit.
    cmpbep_node *top = added ? cmpbep_node_new_const_int(sh, loop, 0x80000000ll, 1, CMPBEP_SIZE_CODE_32) : nullptr;
    cmpbep_node *lead = top ? cmpbe_build_op1(sh, loop, CMPBE_OP_CLZ, i32, k) : nullptr;
    cmpbep_node *highest = lead ? cmpbe_build_op2(sh, loop, CMPBE_OP_LSHR, i32, top, lead) : nullptr;
    cmpbep_node *rest = highest ? cmpbe_build_op2(sh, loop, CMPBE_OP_ANDN, i32, k, highest) : nullptr;
    // Sum and mask are written back before the branch so that the next turn, or the exit block,
    // sees them. Every turn clears one bit, so the loop ends after as many turns as the coverage
    // has bits set.
    if (!rest || !cmpbe_build_access_op(sh, loop, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, sum, added) ||
        !cmpbe_build_access_op(sh, loop, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, mask, rest) ||
        !cmpbep_essl2ir_branch_on(ctx, cmpbe_build_op1(sh, loop, CMPBE_OP_ITOB, b32, rest), loop, done))
        return nullptr;
    cmpbep_essl2ir_set_block(done, ctx);
    // Counts the original coverage rather than the mask slot, which has reached zero by now. The
    // coverage node was built ahead of the loop and is therefore available on both paths into this
    // block. A mask of binary 1010 divides the sum by 2.
    cmpbep_node *count = cmpbe_build_op1(sh, done, CMPBE_OP_POPCNT, i32, coverage);
    cmpbep_node *one = count ? cmpbep_node_new_const_int(sh, done, 1, 1, CMPBEP_SIZE_CODE_32) : nullptr;
    count = one ? cmpbe_build_op2(sh, done, CMPBE_OP_UMAX, i32, count, one) : nullptr;
    // The count is converted as a scalar of the colour's element type and then copied to all lanes
    // by a swizzle that selects lane 0 throughout, since the division needs two operands of the
    // same vector type.
    const cmpbe_type scalar = cmpbep_type_with_vector_size(t, 1);
    cmpbep_node *n = count ? cmpbe_build_op1_int(sh, done, CMPBE_OP_UITOFP, scalar, 3, count) : nullptr;
    cmpbe_swizzle lanes = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < cmpbep_type_vector_size(t); ++i)
        lanes.lanes[i] = 0;
    cmpbep_node *splat = n ? cmpbe_build_swizzle(sh, done, t, lanes, n) : nullptr;
    cmpbep_node *total = splat ? cmpbe_build_memory_op(sh, done, CMPBE_OP_LOAD, t, 1, sum) : nullptr;
    cmpbep_node *average = total ? cmpbe_build_op2(sh, done, CMPBE_OP_FDIV_FAST, t, total, splat) : nullptr;
    // Marked only once the average exists, so a failed fetch leaves the program's flag as it was.
    if (average)
        ctx->program->color_read = 1;
    return average;
}

} // namespace

// Returns 1 once the store is built and 0 when a step of it fails. The value passes through up to
// three stages in a fixed order: the variable's width, the output rewrite, then the interface
// type. Address and value must not be null.
int cmpbep_essl2ir_store(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, const cmpbep_essl_type *type,
                         cmpbep_node *address, cmpbep_node *value)
{
    if (address->op == CMPBE_OP_BUILTIN_CONSTRUCTOR)
        return cmpbep_essl2ir_unsupported(ctx, "stores through a list of addresses") != nullptr;
    value = to_width(ctx, type, value);
    if (!value)
        return 0;
    const uint32_t storage = cmpbep_essl2ir_storage_class(lvalue);
    const cmpbep_essl_symbol *root = root_symbol(lvalue);
    const cmpbe_type t = cmpbep_essl2ir_type(type);
    cmpbep_node *stored = nullptr;
    // Without a root the class reported for the expression is ignored and the store becomes a
    // plain memory access.
    switch (root ? storage : CMPBEP_ESSL_CLASS_LOCAL) {
    case CMPBEP_ESSL_CLASS_OUTPUT:
    case CMPBEP_ESSL_CLASS_PATCH_OUTPUT: {
        cmpbep_node *vertex = vertex_of(ctx, lvalue, storage);
        // A null vertex skips the rewrite and the steps after it, leaves stored null and so ends
        // in the common failure return.
        if (vertex && !(value = rewrite_output(ctx, lvalue, root, value, vertex)))
            return 0;
        const uint32_t kind = cmpbep_type_kind(t);
        const cmpbe_op op = kind == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FSTORE_EI
                            : is_unsigned(type)            ? CMPBE_OP_USTORE_EI
                                                           : CMPBE_OP_SSTORE_EI;
        // The interface may carry a small integer in a wider type. Widening comes after the
        // rewrite, which works on the variable's own type, and follows the same signedness as the
        // store opcode. The matching load truncates back.
        if (vertex && cmpbep_interface_io_type(t) != t)
            value = cmpbe_build_op1(ctx->shader, ctx->block, is_unsigned(type) ? CMPBE_OP_ZEXT : CMPBE_OP_SEXT,
                                    cmpbep_interface_io_type(t), value);
        stored = vertex && value ? cmpbe_build_op3_alt(ctx->shader, ctx->block, op, cmpbep_interface_io_type(t),
                                                       address, vertex, value)
                                 : nullptr;
        break;
    }
    case CMPBEP_ESSL_CLASS_VERTEX_OUTPUT: {
        // These outputs are addressed without a vertex number, so the rewrite is given null and
        // the store has one operand fewer than the case above.
        if (!(value = rewrite_output(ctx, lvalue, root, value, nullptr)))
            return 0;
        const uint32_t kind = cmpbep_type_kind(t);
        const cmpbe_op op = kind == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FSTORE
                            : is_unsigned(type)            ? CMPBE_OP_USTORE
                                                           : CMPBE_OP_SSTORE;
        if (cmpbep_interface_io_type(t) != t)
            value = cmpbe_build_op1(ctx->shader, ctx->block, is_unsigned(type) ? CMPBE_OP_ZEXT : CMPBE_OP_SEXT,
                                    cmpbep_interface_io_type(t), value);
        stored = value ? cmpbe_build_op2(ctx->shader, ctx->block, op, cmpbep_interface_io_type(t), address, value)
                       : nullptr;
        break;
    }
    case CMPBEP_ESSL_CLASS_BUILTIN_INPUT:
        return cmpbep_essl2ir_unsupported(ctx, "tile-buffer stores (pixel local storage)") != nullptr;
    default:
        // The alignment comes from the value after its width conversion, that is, from what is
        // really written.
        stored = cmpbe_build_access_op(ctx->shader, ctx->block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID,
                                       alignment_of(address->type, value->type), address, value);
        break;
    }
    if (!stored)
        return 0;
    const cmpbep_essl_node *root_node = cmpbep_essl2ir_lvalue_root(lvalue);
    const cmpbep_essl_symbol *s = cmpbep_essl2ir_variable_symbol(root_node);
    // Reached only by a store that was built. The root variable is passed on to be forgotten
    // unless it is an ordinary variable of the uniform class; a memory variable is passed on
    // whatever its class.
    if (s && (cmpbep_essl2ir_is_memory_variable(root_node) || s->extra_a != CMPBEP_ESSL_CLASS_UNIFORM))
        cmpbep_essl2ir_forget_symbol(ctx, s);
    return 1;
}

// Returns the loaded value, or null on failure. The storage class selects the special loads; what
// the switch does not handle goes on to the tests for atomic counters, then uniforms, and finally
// to a plain load.
cmpbep_node *cmpbep_essl2ir_load(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node, const cmpbep_essl_type *type,
                                 cmpbep_node *address)
{
    if (address->op == CMPBE_OP_BUILTIN_CONSTRUCTOR)
        return cmpbep_essl2ir_unsupported(ctx, "loads through a list of addresses");
    const cmpbep_essl_symbol *root = root_symbol(node);
    // An address that is itself a stack slot is read as ordinary memory even if its root is an
    // interface variable. The class is looked up only when a root exists, which is why the cases
    // below can use root without testing it.
    uint32_t storage = root && address->op != CMPBE_OP_ALLOCA ? cmpbep_essl2ir_storage_class(node) : 0;
    /* A sampler or image of a split uniform is read as its index, through
     * its sampler or image part. */
    if ((cmpbep_type_address_space(address->type) == CMPBEP_AS_SAMPLER && cmpbep_essl_kind_is_sampler(type->kind)) ||
        (cmpbep_type_address_space(address->type) == CMPBEP_AS_IMAGE && cmpbep_essl_kind_is_image(type->kind)))
        storage = CMPBEP_ESSL_CLASS_SAMPLER_PART;
    const cmpbe_type t = cmpbep_essl2ir_type(type);
    cmpbep_shader *sh = ctx->shader;
    cmpbep_block *b = ctx->block;
    switch (storage) {
    case CMPBEP_ESSL_CLASS_FRAGMENT_INPUT: return cmpbep_essl2ir_load_fragment_input(ctx, root, node, type, address);
    case CMPBEP_ESSL_CLASS_BUILTIN_INPUT:
        /* Framebuffer fetch of colour, depth and stencil, else a system
         * value of the stage. */
        if (root->extra_c >= 43 && root->extra_c <= 45)
            return system_value_as(ctx, type, framebuffer_fetch(ctx, (uint32_t)root->extra_c, t));
        /* Pixel local storage: the member's word of the tile, converted
         * by its format. */
        if (cmpbep_essl_layout_storage(&root->layout) &
            (CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT)) {
            // The word is computed first because a run-time index builds nodes of its own; the
            // tile load then uses the context's block as it stands afterwards.
            cmpbep_node *word = cmpbep_essl2ir_local_storage_word(ctx, node);
            cmpbep_node *v = word ? cmpbep_build_output_tile_load_at(sh, ctx->block, cmpbep_essl2ir_tile_format(node), t, word)
                                  : nullptr;
            // Accumulates over the program: a successful read sets the flag, and a failed one does
            // not clear what an earlier read set.
            ctx->program->local_storage_read |= v != nullptr;
            return v;
        }
        // Asks beforehand whether the builder knows this value, so that an unknown one is reported
        // as unsupported.
        if (!cmpbep_build_system_value_is_built(sh, root->extra_c))
            return cmpbep_essl2ir_unsupported(ctx, "cmpbep_build_system_value");
        return system_value_as(ctx, type, cmpbep_build_system_value(sh, b, root->extra_c, t));
    case CMPBEP_ESSL_CLASS_INPUT:
    case CMPBEP_ESSL_CLASS_OUTPUT:
    case CMPBEP_ESSL_CLASS_PATCH_INPUT:
    case CMPBEP_ESSL_CLASS_PATCH_OUTPUT: {
        cmpbep_node *vertex = vertex_of(ctx, node, storage);
        const cmpbe_op op = cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FLOAD_EI
                            : is_unsigned(type)                          ? CMPBE_OP_ULOAD_EI
                                                                         : CMPBE_OP_SLOAD_EI;
        cmpbep_node *v = vertex ? cmpbe_build_op2(sh, b, op, cmpbep_interface_io_type(t), address, vertex) : nullptr;
        // Undoes the widening done when an integer is stored in a wider interface type. Truncation
        // serves signed and unsigned alike, since the low bits are the same.
        return v && cmpbep_interface_io_type(t) != t ? cmpbe_build_op1(sh, b, CMPBE_OP_ITRUNC, t, v) : v;
    }
    case CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT: return cmpbep_essl2ir_unsupported(ctx, "uniform and fragment-output blocks");
    case CMPBEP_ESSL_CLASS_VERTEX_INPUT: {
        const cmpbe_op op = cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FLOAD
                            : is_unsigned(type)                          ? CMPBE_OP_ULOAD
                                                                         : CMPBE_OP_SLOAD;
        // A vertex input needs no vertex operand; otherwise the opcode choice and the truncation
        // work as for the stage inputs above.
        cmpbep_node *v = cmpbe_build_op1(sh, b, op, cmpbep_interface_io_type(t), address);
        return v && cmpbep_interface_io_type(t) != t ? cmpbe_build_op1(sh, b, CMPBE_OP_ITRUNC, t, v) : v;
    }
    case CMPBEP_ESSL_CLASS_SAMPLER_PART: {
        // No memory is read: the address itself is the index. It is reinterpreted as an integer of
        // the pointer's width and then resized to the width the shader expects.
        cmpbep_node *bits = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, cmpbep_type_with_kind(address->type, CMPBEP_TYPE_KIND_INT),
                                            address);
        return bits ? cmpbep_essl2ir_int_resize(ctx, bits, cmpbep_type_element_size_code(t), 0) : nullptr;
    }
    default: break;
    }
    // Tested ahead of the uniform branch, so that a counter whose address lies in the uniform
    // space yields its handle instead of being read with LD_UNIFORM.
    if (type->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT)
        return cmpbep_essl2ir_counter_handle(ctx, node, address);
    if (storage == CMPBEP_ESSL_CLASS_UNIFORM || cmpbep_type_address_space(address->type) == CMPBEP_AS_UNIFORM ||
        (cmpbep_type_kind(address->type) == CMPBEP_TYPE_KIND_INT && storage == CMPBEP_ESSL_CLASS_UNIFORM)) {
        /* A default-block uniform's address names its symbol; a uniform
         * block's is a byte offset into the block's own buffer. */
        cmpbep_symbol *symbol = uniform_symbol(address);
        // A block's byte offset has no symbol in its chain, so the block's own variable supplies
        // it. With neither a symbol nor a root there is no buffer to name and the load is refused.
        if (!symbol && root)
            symbol = cmpbep_essl2ir_ir_symbol(ctx, root);
        if (!symbol)
            return cmpbep_essl2ir_unsupported(ctx, "a uniform address without its symbol");
        // Booleans are fetched as integers of the same width and lane count and turned into
        // booleans afterwards, so any non-zero lane reads as true.
        const int as_int = cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_BOOL;
        const cmpbe_type loaded = as_int ? cmpbep_type_with_kind(t, CMPBEP_TYPE_KIND_INT) : t;
        cmpbep_node *buffer = cmpbe_build_buffer_of(
            sh, b, cmpbep_type_make_pointer(cmpbep_type_element_size_code(address->type), CMPBEP_AS_UNIFORM), symbol);
        /* Each element of an array of blocks has its buffer, the array's
         * first plus the element's index. */
        if (buffer && root && root->type && cmpbep_essl2ir_is_array(root->type)) {
            const cmpbep_essl_type *element = root->type->element;
            if (element && element->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
                cmpbep_node *i = cmpbep_essl2ir_uniform_block_element(ctx, node);
                if (!i)
                    return nullptr;
                // A constant index of 0 already means the first buffer and needs no addition. With
                // three blocks in the array, element 2 reads from the first buffer plus 2, while
                // the offset inside the block is unchanged. A run-time index is added without that
                // shortcut.
                if (i->op != CMPBE_OP_CONSTANT || cmpbep_node_const_lane_int(i, 0) != 0)
                    buffer = cmpbe_build_op2(sh, b, CMPBE_OP_ADD, buffer->type, buffer, i);
            }
        }
        cmpbep_node *value = buffer ? cmpbe_build_op2(sh, b, CMPBE_OP_LD_UNIFORM, loaded, buffer, address) : nullptr;
        // A failed load stays null here, so the boolean conversion is not built on a missing
        // operand.
        return value && as_int ? cmpbe_build_op1(sh, b, CMPBE_OP_ITOB, t, value) : value;
    }
    // The remaining addresses lie outside the uniform space, so the alignment follows from the
    // size of the loaded type.
    return cmpbe_build_memory_op(sh, b, CMPBE_OP_LOAD, t, alignment_of(address->type, t), address);
}

/* ---- Storage buffers ---------------------------------------------------------------------------------------- */

/* The buffer's binding point as a 32-bit integer: its slot address, the
 * address pass's number for it, plus the element of an array of buffers. */
static cmpbep_node *cmpbepp_ssbo_binding(cmpbep_shader *shader, cmpbep_block *block, cmpbep_symbol *buffer,
                                         int64_t array_index)
{
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *slot =
        cmpbe_build_addr_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_SSBO), buffer);
    // The slot address is used as a number and not dereferenced, which is why the element can be
    // added to it directly: slot 4 with array index 2 gives binding 6. Index 0 builds no addition.
    cmpbep_node *binding = slot ? cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST, i32, slot) : nullptr;
    if (binding && array_index) {
        cmpbep_node *k = cmpbep_node_new_const_int(shader, block, array_index, 1, CMPBEP_SIZE_CODE_32);
        binding = k ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, i32, binding, k) : nullptr;
    }
    return binding;
}

cmpbep_node *cmpbep_essl2ir_ssbo_address(cmpbep_shader *shader, cmpbep_block *block, cmpbep_symbol *buffer,
                                         int64_t array_index)
{
    // The element has to be part of the binding before the descriptor is loaded, because each
    // buffer of an array has its own descriptor. A failed binding gives null.
    cmpbep_node *binding = cmpbepp_ssbo_binding(shader, block, buffer, array_index);
    return binding ? cmpbep_build_ssbo_descriptor_load_indexed(shader, block, binding, buffer, 1) : nullptr;
}

cmpbep_node *cmpbep_essl2ir_ssbo_array_length(cmpbep_shader *shader, cmpbep_block *block, cmpbep_symbol *buffer,
                                              int64_t array_index, uint32_t stride, uint32_t array_offset)
{
    // Uses the same binding as the address above, so length and data refer to the same buffer of
    // an array. Stride and array offset are handed on unchanged.
    cmpbep_node *binding = cmpbepp_ssbo_binding(shader, block, buffer, array_index);
    return binding ? cmpbep_build_ssbo_array_length(shader, block, binding, stride, array_offset, buffer) : nullptr;
}


uint32_t cmpbep_essl2ir_tile_format(const cmpbep_essl_node *node)
{
    /* An element of a member array has its member's format. */
    if (is_index(node) && is_member(node->children[0]))
        node = node->children[0];
    // A member's own layout takes precedence over that of the variable it is rooted in; the root
    // is consulted only when the expression is not a member access.
    const cmpbep_essl_layout *layout = nullptr;
    if (const cmpbep_essl_member *m = member_of(node))
        layout = &m->layout;
    else if (const cmpbep_essl_symbol *s = root_symbol(const_cast<cmpbep_essl_node *>(node)))
        layout = &s->layout;
    // The format is a four-bit field of the qualifier word, so the result lies between 0 and 15.
    // It is 0 as well when no layout was found, which callers cannot tell from a field that holds
    // 0.
    return layout ? (layout->qualifiers >> CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT) & 0xF : 0;
}
