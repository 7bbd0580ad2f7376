/* The node emitter: one expression node whose operands are translated
 * becomes IR. Leaves (global addresses, constants, aggregates, memory
 * variables) are built here; operators and built-ins go through the
 * direct op table or the dispatch below. */
#include <stdio.h>
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

// The opcode for alloca doubles as the mark for "no direct op". Memory variables get their alloca
// in the emitter itself, so the table never has to offer that op; an entry that named it would
// read as absent.
#define CMPBEP_ESSL2IR_NO_DIRECT CMPBE_OP_ALLOCA

// A compile-time map from front-end op id to IR op, one byte for each of the ids 0 to 273. An id
// of 274 or more must be turned away before it indexes the table, and both readers test for that
// first.
struct direct_table {
    uint8_t ops[274];
    constexpr direct_table() : ops()
    {
        // The fill must come before the list below: an id the list leaves out would otherwise keep
        // the value 0, which reads as an ordinary op number instead of the mark.
        for (uint8_t &op : ops)
            op = (uint8_t)CMPBEP_ESSL2IR_NO_DIRECT;
// Because the table is a constexpr object, an id past 273 in the list is an out-of-bounds write
// during constant evaluation and stops the build.
#define CMPBEP_ESSL2IR_DIRECT(id, token) ops[id] = (uint8_t)CMPBE_OP_##token;
#include "cmpbe/translate/src/zuno_cmpbe_translate_emit.def"
#undef CMPBEP_ESSL2IR_DIRECT
    }
};
constexpr direct_table direct;
// The list is read a second time to check what the cast to one byte would hide: an op numbered 256
// would be stored as 0 and silently select another op.
#define CMPBEP_ESSL2IR_DIRECT(id, token) static_assert(CMPBE_OP_##token < 256, "one-byte direct op");
#include "cmpbe/translate/src/zuno_cmpbe_translate_emit.def"
#undef CMPBEP_ESSL2IR_DIRECT

// A null type counts as signed. The flag is read from the innermost type, so callers can pass an
// aggregate or vector type as it is.
int is_unsigned(const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *t = type ? cmpbep_essl_type_innermost(type) : nullptr;
    return t && t->is_unsigned;
}

/* Constant lanes of one basic front-end type from the 64-bit component
 * words. */
cmpbep_node *constant_vector(cmpbep_essl2ir_context *ctx, const cmpbep_essl_type *type, const uint64_t *words)
{
    const cmpbe_type t = cmpbep_essl2ir_type(type);
    const uint32_t lanes = cmpbep_type_vector_size(t);
    // Sixteen lanes is the size of the local arrays below, so this test has to come before any of
    // them is filled.
    if (t == CMPBEP_TYPE_VOID || !lanes || lanes > 16)
        return cmpbep_essl2ir_unsupported(ctx, "a constant of this type");
    // Each component occupies one 64-bit word in the front end whatever its precision. The first
    // loop brings the words to the lane's format, and the switch after it narrows them to the
    // lane's width.
    uint64_t data[16] = {0};
    for (uint32_t i = 0; i < lanes; ++i) {
        const uint64_t w = words[i];
        switch (cmpbep_type_kind(t)) {
        // True becomes all ones at every lane width, not 1: after narrowing, a nonzero word gives
        // 0xFF, 0xFFFF or 0xFFFFFFFF.
        case CMPBEP_TYPE_KIND_BOOL: data[i] = w ? ~0ull : 0; break;
        // Float components are held as the bits of a double, so they need a real conversion and
        // not a cut. 1.0 arrives as 0x3FF0000000000000 and becomes 0x3C00 for a 16-bit lane or
        // 0x3F800000 for a 32-bit one; a 64-bit lane keeps the word.
        case CMPBEP_TYPE_KIND_FLOAT:
            data[i] = cmpbep_type_element_size_code(t) == CMPBEP_SIZE_CODE_16 ? cmpbep_emu_cvt_f64_to_f16(w, 3)
                      : cmpbep_type_element_size_code(t) == CMPBEP_SIZE_CODE_32 ? cmpbep_emu_cvt_f64_to_f32(w, 3)
                                                                                 : w;
            break;
        // Integers are copied whole and lose their high bits in the casts below, which suits both
        // signs: -1 is all ones and stays all ones at 16 bits.
        default: data[i] = w; break;
        }
    }
    // Each builder wants an array of its own element width, hence the copies. Any other size code
    // hands the 64-bit words over directly.
    switch (cmpbep_type_element_size_code(t)) {
    case CMPBEP_SIZE_CODE_8: {
        uint8_t d[16];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint8_t)data[i];
        return cmpbe_build_const_u8(ctx->shader, ctx->block, t, lanes, d);
    }
    case CMPBEP_SIZE_CODE_16: {
        uint16_t d[16];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint16_t)data[i];
        return cmpbe_build_const_u16(ctx->shader, ctx->block, t, lanes, d);
    }
    case CMPBEP_SIZE_CODE_32: {
        uint32_t d[16];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint32_t)data[i];
        return cmpbe_build_const_u32(ctx->shader, ctx->block, t, lanes, d);
    }
    default: return cmpbe_build_const_u64(ctx->shader, ctx->block, t, lanes, data);
    }
}

/* A constant of any type: aggregates become constructors of their
 * elements, reading the component words in order from *at. */
cmpbep_node *constant(cmpbep_essl2ir_context *ctx, const cmpbep_essl_type *type, const uint64_t *words, uint64_t *at,
                      uint64_t total)
{
    // Aggregates recurse depth first and share one cursor. An array of three two-lane vectors
    // reads words 0-1, 2-3 and 4-5 and leaves *at advanced by 6, so the next member of an
    // enclosing struct starts at the right word.
    if (type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_MATRIX ||
        type->kind == CMPBEP_ESSL_KIND_STRUCT) {
        const int is_struct = type->kind == CMPBEP_ESSL_KIND_STRUCT;
        const uint32_t n = is_struct ? cmpbep_essl_struct_member_count(type) : type->count;
        // The bound protects parts, which sits on the stack once per nesting level. It applies to
        // each level alone, so an array of 32 structs of 32 members still passes.
        if (n > 32)
            return cmpbep_essl2ir_unsupported(ctx, "aggregate values of more than 32 elements");
        cmpbep_node *parts[32];
        const cmpbep_essl_member *m = type->members;
        for (uint32_t i = 0; i < n; ++i) {
            // Struct members form a linked list and each has its own type, so the type is taken
            // before the step to the next member. Arrays and matrices use the same element type
            // for every part.
            const cmpbep_essl_type *element = is_struct ? m->type : type->element;
            if (is_struct)
                m = m->next;
            parts[i] = constant(ctx, element, words, at, total);
            // A part that fails ends the whole constant. The cursor may then be partly advanced,
            // which does no harm because callers give up on null too.
            if (!parts[i])
                return nullptr;
        }
        return is_struct ? cmpbep_node_new_struct_constructor(ctx->shader, ctx->block, n, parts)
                         : cmpbep_node_new_builtin_constructor(ctx->shader, ctx->block, n, parts);
    }
    // A vector_size of 0 marks a scalar, which still consumes one word.
    const uint32_t lanes = type->vector_size ? type->vector_size : 1;
    // The check precedes the read: with *at at 3, two lanes and a total of 4, the sum is 5 and the
    // constant is refused before a word past the end is touched.
    if (*at + lanes > total)
        return cmpbep_essl2ir_unsupported(ctx, "a constant shorter than its type");
    cmpbep_node *v = constant_vector(ctx, type, words + *at);
    *at += lanes;
    return v;
}

// Gives the operand through which a variable is reached. That is a pointer for many classes but an
// integer for counters, uniform blocks and the uniform address space, so code that consumes the
// result must not assume a pointer.
cmpbep_node *global_address(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node)
{
    cmpbep_essl_symbol *s = cmpbep_essl2ir_node_symbol(node);
    uint32_t k = s->extra_a;
    // A symbol that was split is replaced by one of its parts, with data tried first, then
    // sampler, then image. The class k must change along with it, because k picks the pointer type
    // and the route below; a data part brings its own class.
    if (s->data_part) {
        s = s->data_part;
        k = s->extra_a;
    } else if (s->sampler_part) {
        s = s->sampler_part;
        k = CMPBEP_ESSL_CLASS_SAMPLER_PART;
    } else if (s->image_part) {
        s = s->image_part;
        k = CMPBEP_ESSL_CLASS_IMAGE_PART;
    }
    // The lookup comes before the constant returns below, so a symbol that cannot be made fails
    // here even when its address would only have been 0.
    cmpbep_symbol *ir = cmpbep_essl2ir_ir_symbol(ctx, s);
    if (!ir)
        return nullptr;
    // Array levels are peeled off so that an array of counters or blocks takes the same route as a
    // single one.
    const cmpbep_essl_type *base = s->type;
    while (base && cmpbep_essl_type_is_array(base))
        base = base->element;
    // The address depends on ctx->block_array_index as it stands at this moment, so the index must
    // be set before the buffer's variable node is emitted.
    if (k == CMPBEP_ESSL_CLASS_STORAGE_BUFFER)
        return cmpbep_essl2ir_ssbo_address(ctx->shader, ctx->block, ir, ctx->block_array_index);
    cmpbe_type pointer = cmpbep_essl2ir_pointer_type(k);
    /* A counter is reached through its buffer's address, which the
     * counter operation builds from its binding and offset. */
    if (base && base->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT)
        return cmpbep_essl2ir_const_i32(ctx, 0);
    // A uniform block starts from integer 0 instead of an address.
    if (base && base->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK && k == CMPBEP_ESSL_CLASS_UNIFORM)
        return cmpbep_essl2ir_const_i32(ctx, 0);
    // In the uniform address space a variable is named by its offset, a scalar integer as wide as
    // the pointer would have been.
    if (cmpbep_type_address_space(pointer) == CMPBEP_AS_UNIFORM)
        return cmpbe_build_offset_of(
            ctx->shader, ctx->block,
            cmpbep_type_make(CMPBEP_TYPE_KIND_INT, cmpbep_type_element_size_code(pointer), 1), ir);
    return cmpbe_build_addr_of(ctx->shader, ctx->block, pointer, ir);
}

cmpbep_node *barrier(cmpbep_essl2ir_context *ctx, int full, uint32_t flags)
{
    /* The work group's memory of the kinds the flags name: 203 all of
     * it, 128 buffers and counters, 64 shared memory, 8 images. The IR
     * names memory by address space. */
    uint32_t spaces = 0;
    // Flags are tested bit by bit, so they combine: 203 is 128 + 64 + 8 + 2 + 1 and selects all
    // three address spaces, while its two lowest bits select nothing here.
    if (flags & 128)
        spaces |= 1u << CMPBEP_AS_GLOBAL;
    if (flags & 64)
        spaces |= 1u << CMPBEP_AS_WORKGROUP_LOCAL;
    if (flags & 8)
        spaces |= 1u << CMPBEP_AS_IMAGE;
    return full ? cmpbe_build_barrier(ctx->shader, ctx->block, 2, spaces)
                : cmpbe_build_memory_fence(ctx->shader, ctx->block, 2, spaces);
}

/* A float value at the element width of `type` (FPEXT, or FPTRUNC to
 * nearest). */
cmpbep_node *float_width(cmpbep_essl2ir_context *ctx, cmpbep_node *value, cmpbe_type type)
{
    // Null passes through, which lets callers wrap a builder call directly and still report its
    // failure.
    if (!value)
        return nullptr;
    const uint32_t from = cmpbep_type_element_size_code(value->type), to = cmpbep_type_element_size_code(type);
    if (from == to)
        return value;
    const cmpbe_type t = cmpbep_type_with_element_size(value->type, to);
    // The comparison relies on size codes growing with the width. Only narrowing carries a
    // rounding mode, since each value of a narrower float format is exact in a wider one.
    return from < to ? cmpbe_build_op1(ctx->shader, ctx->block, CMPBE_OP_FPEXT, t, value)
                     : cmpbe_build_op1_int(ctx->shader, ctx->block, CMPBE_OP_FPTRUNC, t, 3, value);
}

/* The columns of determinant's and inverse's matrix argument. The front
 * end's lowering passes the columns as the call's operands (one vector
 * each); a call still holding the whole matrix gives its constructor. */
cmpbep_node *columns_of(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node, cmpbep_node *const *o,
                        cmpbep_node **out, uint32_t *n)
{
    *n = 0;
    // The result only tells success from failure: callers take the columns from out and their
    // number from *n. The out array must have room for four entries.
    const cmpbep_essl_type *first = node->child_count ? node->children[0]->type : nullptr;
    // The front-end type of the first argument tells the two forms apart: anything but a matrix
    // there means that the operands are the columns themselves.
    if (first && first->kind != CMPBEP_ESSL_KIND_MATRIX) {
        if (node->child_count < 2 || node->child_count > 4)
            return cmpbep_essl2ir_unsupported(ctx, "a matrix of this size");
        for (uint32_t c = 0; c < node->child_count; ++c) {
            // Square means as many lanes in each column as there are columns: three three-lane
            // vectors pass, while three four-lane vectors are refused.
            if (!o[c] || cmpbep_type_vector_size(o[c]->type) != node->child_count)
                return cmpbep_essl2ir_unsupported(ctx, "a matrix that is not square");
            out[(*n)++] = o[c];
        }
        return out[0];
    }
    cmpbep_node *matrix = o[0];
    if (!matrix || matrix->op != CMPBE_OP_BUILTIN_CONSTRUCTOR)
        return cmpbep_essl2ir_unsupported(ctx, "a matrix value without its columns");
    // Operands are taken until one is missing, and at most four, the size of the callers' arrays.
    while (*n < 4 && cmpbep_node_get_operand(matrix, *n)) {
        out[*n] = cmpbep_node_get_operand(matrix, *n);
        (*n)++;
    }
    return matrix;
}

/* interpolateAtCentroid (257), interpolateAtSample (258) and
 * interpolateAtOffset (259): the input (or its array element) read again
 * at the new place. */
cmpbep_node *interpolate_at(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node, cmpbep_node *const *o)
{
    // Two views of the same argument are needed: the front-end node leads to the declared input
    // and its layout, while o[0] carries the address, including any array element chosen.
    const cmpbep_essl_symbol *input = node->child_count ? cmpbep_essl2ir_base_variable(node->children[0]) : nullptr;
    /* The interpolant arrives as the input's address. */
    cmpbep_node *address = o[0];
    // Only a fragment input has something to interpolate again, and only a pointer can be read at
    // another place, so a plain value is refused.
    if (!input || input->extra_a != CMPBEP_ESSL_CLASS_FRAGMENT_INPUT || !address ||
        cmpbep_type_kind(address->type) != CMPBEP_TYPE_KIND_POINTER)
        return cmpbep_essl2ir_unsupported(ctx, "interpolation built-ins on a value that is no input");
    const cmpbe_type type = cmpbep_essl2ir_type(node->type);
    // The interpolation qualifier comes from the input's own declaration, so the new read follows
    // the same rule as an ordinary read of it.
    const uint32_t interpolation = cmpbep_essl_layout_get(&input->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION);
    cmpbep_shader *sh = ctx->shader;
    switch (node->op.op) {
    case 257: return cmpbep_build_centroid_load(sh, ctx->block, type, interpolation, address);
    case 258: return cmpbep_build_varying_load_sample(sh, ctx->block, type, interpolation, address, o[1]);
    // Only 259 gets here, because dispatch sends no ids but 257 to 259.
    default: return cmpbep_build_varying_load_explicit(sh, ctx->block, type, interpolation, address, o[1], 1);
    }
}

/* dFdx and dFdy in screen space: the framebuffer's x and y derivatives
 * mixed by the screen rotation (gl_zuno_rotate, four 16-bit floats). */
cmpbep_node *derivative(cmpbep_essl2ir_context *ctx, cmpbe_type type, int is_y, cmpbep_node *p)
{
    cmpbep_shader *sh = ctx->shader;
    cmpbep_block *b = ctx->block;
    if (!p)
        return nullptr;
    // With sx and sy the framebuffer derivatives and m the four loaded values, the x result is
    // sx*m[0] + sy*m[1] and the y result is sx*m[2] + sy*m[3]. For m = (1, 0, 0, 1) they are plain
    // sx and sy; for m = (0, 1, -1, 0) they are sy and -sx.
    cmpbep_node *rotation = cmpbep_essl2ir_load_builtin_uniform(
        sh, b, 24, nullptr, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4));
    const uint32_t width = cmpbep_type_element_size_code(type);
    // The rotation is loaded as 16-bit floats, so it is widened to the element width of the result
    // before it is multiplied with the derivatives.
    if (rotation && width != CMPBEP_SIZE_CODE_16)
        rotation = cmpbe_build_op1(sh, b, CMPBE_OP_FPEXT, cmpbep_type_with_element_size(rotation->type, width),
                                   rotation);
    if (!rotation)
        return nullptr;
    // One lane of the rotation is spread over the whole result type, so a vector operand has all
    // its components mixed by the same two factors.
    cmpbep_node *q = cmpbep_node_new_splat(sh, rotation, type, is_y ? 2u : 0u);
    cmpbep_node *r = cmpbep_node_new_splat(sh, rotation, type, is_y ? 3u : 1u);
    /* The delta's axis attribute is 0 for x ("_dx") and 1 for y; both fine. */
    cmpbep_node *sx = cmpbep_build_screen_derivative(sh, b, type, p, 0, 1);
    // Both screen derivatives are built whichever axis was asked for, since a rotated axis can
    // draw on either.
    cmpbep_node *sy = cmpbep_build_screen_derivative(sh, b, type, p, 1, 1);
    if (!q || !r || !sx || !sy)
        return nullptr;
    cmpbep_node *a = cmpbe_build_op2(sh, b, CMPBE_OP_FMUL, type, sx, q);
    cmpbep_node *c = cmpbe_build_op2(sh, b, CMPBE_OP_FMUL, type, sy, r);
    return a && c ? cmpbe_build_op2(sh, b, CMPBE_OP_FADD, type, a, c) : nullptr;
}

/* imageSize (239), imageLoad (240), imageStore (241) and the image
 * atomics (242 to 249) on the image index o[0]. */
cmpbep_node *image_call(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node, cmpbep_node *const *o)
{
    const cmpbep_essl_type *image = node->child_count ? node->children[0]->type : nullptr;
    const uint32_t op = node->op.op;
    // Operand counts are one for the size query, two for a load, four for compare and swap, and
    // three for the store and the other atomics. Checking them here covers the reads of
    // children[2] and o[3] further down.
    const uint32_t want = op == 239 ? 1 : op == 240 ? 2 : op == 244 ? 4 : 3;
    if (!image || !cmpbep_essl_kind_is_image(image->kind) || node->child_count != want)
        return cmpbep_essl2ir_unsupported(ctx, "image built-ins on a value that is no image");
    cmpbep_shader *sh = ctx->shader;
    cmpbep_block *b = ctx->block;
    const cmpbe_type type = cmpbep_essl2ir_type(node->type);
    const int is_array = cmpbep_essl_kind_is_layered_set(image->kind);
    switch (op) {
    case 239: return cmpbep_build_image_size(sh, type, b, o[0], nullptr, cmpbep_type_vector_size(type), is_array);
    case 240: return cmpbep_build_image_load(sh, type, !is_unsigned(node->type), is_array, b, o[0], o[1]);
    case 241: {
        // A store takes its type and sign from the value written, the third operand, and not from
        // the call's own type as the load does.
        const cmpbep_essl_type *value = node->children[2]->type;
        return cmpbep_build_image_store(sh, cmpbep_essl2ir_type(value), !is_unsigned(value), is_array, b, o[0], o[1],
                                        o[2]);
    }
    default: break;
    }
    const int u = is_unsigned(node->type);
    // Rows follow the ids 242 to 249 in order, and the second column is for unsigned texels. Only
    // minimum and maximum differ by sign: id 245 on an unsigned image picks ops[3][1], the
    // unsigned minimum.
    static const cmpbe_op ops[8][2] = {
        {CMPBE_OP_ATOMIC_ADD, CMPBE_OP_ATOMIC_ADD},   {CMPBE_OP_ATOMIC_AND, CMPBE_OP_ATOMIC_AND},
        {CMPBE_OP_ATOMIC_CMPXCHG, CMPBE_OP_ATOMIC_CMPXCHG}, {CMPBE_OP_ATOMIC_SMIN, CMPBE_OP_ATOMIC_UMIN},
        {CMPBE_OP_ATOMIC_SMAX, CMPBE_OP_ATOMIC_UMAX}, {CMPBE_OP_ATOMIC_OR, CMPBE_OP_ATOMIC_OR},
        {CMPBE_OP_ATOMIC_XCHG, CMPBE_OP_ATOMIC_XCHG}, {CMPBE_OP_ATOMIC_XOR, CMPBE_OP_ATOMIC_XOR},
    };
    // Ids 239 to 241 have returned by now, and dispatch sends nothing above 249, so the row stays
    // within 0 to 7.
    const cmpbe_op atomic = ops[op - 242][u];
    /* A unit without an image gives the null texel address, which no
     * atomic may touch: the atomic runs only for a texel that exists, and
     * reads 0 otherwise. */
    cmpbep_node *texel = cmpbep_build_image_texel_address(sh, b, o[0], o[1], is_array);
    const cmpbe_type bits = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    // The address is compared as a 64-bit integer, so the pointer's bits are reinterpreted first;
    // the atomic itself still uses texel.
    cmpbep_node *address = texel ? cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, bits, texel) : nullptr;
    cmpbep_node *null = cmpbep_node_new_const_int(sh, b, 0, 1, CMPBEP_SIZE_CODE_64);
    cmpbep_node *exists = address && null ? cmpbe_build_op2_int(sh, b, CMPBE_OP_ICMP,
                                                                cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL,
                                                                                 CMPBEP_SIZE_CODE_64, 1),
                                                                1 /* not equal */, address, null)
                                          : nullptr;
    // Each step from the texel address to the zero runs only if the one before it succeeded, so
    // the single test of zero below catches a failure in any of them.
    cmpbep_block *run = exists ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    cmpbep_block *join = run ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    // The result comes from two paths, so it travels to the join block in a temporary variable.
    cmpbep_essl_node *old = join ? cmpbep_essl2ir_temporary(ctx, "%image_atomic_tmp", node->type) : nullptr;
    cmpbep_node *zero = old ? cmpbep_node_new_const_splat_typed(sh, b, type, 0) : nullptr;
    // Zero is stored before the branch, while the current block is still the first one. The path
    // that skips the atomic therefore finds 0 in the temporary.
    if (!zero || !cmpbep_essl2ir_assign_value(ctx, old, zero) || !cmpbep_essl2ir_branch_on(ctx, exists, run, join))
        return nullptr;
    // From here on b names the block already ended by the branch. New nodes must go to ctx->block,
    // which is now run and later join.
    cmpbep_essl2ir_set_block(run, ctx);
    // Compare and swap passes the new data o[3] ahead of the comparison value o[2], the reverse of
    // the order in the GLSL call. The other atomics have no comparison value and pass null.
    cmpbep_node *r = atomic == CMPBE_OP_ATOMIC_CMPXCHG
                         ? cmpbep_build_image_atomic(sh, type, atomic, ctx->block, texel, o[3], o[2])
                         : cmpbep_build_image_atomic(sh, type, atomic, ctx->block, texel, o[2], nullptr);
    if (!r || !cmpbep_essl2ir_assign_value(ctx, old, r) || !cmpbep_essl2ir_jump(ctx, join))
        return nullptr;
    // The context is left in the join block, so whatever is emitted after this call must use
    // ctx->block and not a block pointer saved earlier.
    cmpbep_essl2ir_set_block(join, ctx);
    return cmpbep_essl2ir_read_variable(ctx, old);
}

/* loadExplicitQXR and storeExplicitQXR, and the internal attribute load
 * and store with a vertex index (206, 208): an attribute or varying read
 * or written at an explicit vertex, the op chosen by the value's kind. The
 * internal load takes the address its first argument's node reads. */
cmpbep_node *explicit_access(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node, cmpbep_node *const *o)
{
    const int store = node->op.op == 253 || node->op.op == 208;
    if (node->child_count != (store ? 3u : 2u) || !o[0] || !o[1] || (store && !o[2]))
        return nullptr;
    cmpbep_node *at = o[0];
    // For 206 the operand is a node that has already read the attribute. Its first operand is the
    // address, which is what the indexed load needs; a node without operands is a failure.
    if (node->op.op == 206 && !(at = cmpbep_node_operand_count(at) ? cmpbep_node_get_operand(at, 0) : nullptr))
        return nullptr;
    const cmpbep_essl_type *value = store ? node->children[2]->type : node->type;
    // A store is typed by the IR value it writes, a load by what the call returns.
    const cmpbe_type type = store ? o[2]->type : cmpbep_essl2ir_type(value);
    const int is_float = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT;
    // The sign comes from the front-end type and matters only for integers; a float value uses the
    // float op whatever its flag says.
    const int u = !is_float && is_unsigned(value);
    if (store)
        return cmpbe_build_op3_alt(ctx->shader, ctx->block,
                                   is_float ? CMPBE_OP_FSTORE_EI : u ? CMPBE_OP_USTORE_EI : CMPBE_OP_SSTORE_EI, type,
                                   o[0], o[1], o[2]);
    return cmpbe_build_op2_variant(ctx->shader, ctx->block,
                                   is_float ? CMPBE_OP_FLOAD_EI : u ? CMPBE_OP_ULOAD_EI : CMPBE_OP_SLOAD_EI, type, at,
                                   o[1]);
}

/* The built-ins and operators built by dedicated routines; `handled` is
 * cleared for an id that takes the generic path. */
cmpbep_node *dispatch(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node, cmpbep_node *const *o, int *handled)
{
    cmpbep_shader *sh = ctx->shader;
    cmpbep_block *b = ctx->block;
    const cmpbe_type type = cmpbep_essl2ir_type(node->type);
    // The sign is that of the first argument, not of the result, because the two can differ:
    // findMSB on an unsigned value returns a signed integer but must search it as unsigned. The
    // node's own type is used only when there are no children.
    const int sign = !is_unsigned(node->children && node->child_count ? node->children[0]->type : node->type);
    *handled = 1;
    // A case that returns leaves handled at 1, so a null from it means failure. A case that breaks
    // goes on to the check after the switch, which either refuses the node or clears handled.
    switch (node->op.op) {
    case CMPBEP_ESSL_OP_MEMBER: return cmpbep_essl2ir_member_offset(ctx, node, o[0]);
    case CMPBEP_ESSL_OP_SWIZZLE: {
        cmpbe_swizzle s;
        // Sixteen selector bytes are copied whatever the number of lanes in the result.
        memcpy(s.lanes, node->value.lanes, 16);
        return cmpbe_build_swizzle(sh, b, type, s, o[0]);
    }
    case CMPBEP_ESSL2IR_OP_NEGATE: return cmpbep_essl2ir_op_arith(ctx, node, o, CMPBE_OP_FNEG, CMPBE_OP_NEG);
    case CMPBEP_ESSL2IR_OP_ADD: return cmpbep_essl2ir_op_arith(ctx, node, o, CMPBE_OP_FADD, CMPBE_OP_ADD);
    case CMPBEP_ESSL2IR_OP_SUB: return cmpbep_essl2ir_op_arith(ctx, node, o, CMPBE_OP_FSUB, CMPBE_OP_SUB);
    case CMPBEP_ESSL2IR_OP_MUL: return cmpbep_essl2ir_op_arith(ctx, node, o, CMPBE_OP_FMUL, CMPBE_OP_MUL);
    case CMPBEP_ESSL2IR_OP_DIV: return cmpbep_essl2ir_op_divide(ctx, node, o);
    case CMPBEP_ESSL_OP_INDEX: return cmpbep_essl2ir_index_offset(ctx, node, o[0], o[1]);
    case CMPBEP_ESSL2IR_OP_XOR: return cmpbep_essl2ir_op_logical_xor(ctx, node, o);
    case CMPBEP_ESSL2IR_OP_SHR: return cmpbep_essl2ir_op_shift_right(ctx, node, o);
    case CMPBEP_ESSL2IR_OP_DYNAMIC_INDEX: return cmpbep_essl2ir_op_vector_index(ctx, node, o);
    case 80: return cmpbep_build_asin(sh, b, o[0]);
    case 81: return cmpbep_build_acos(sh, b, o[0]);
    case 159: return cmpbep_build_sinh(sh, b, o[0]);
    case 160: return cmpbep_build_cosh(sh, b, o[0]);
    case 161: return cmpbep_build_tanh(sh, b, o[0]);
    case 162: return cmpbep_build_asinh(sh, b, o[0]);
    case 163: return cmpbep_build_acosh(sh, b, o[0]);
    case 164: return cmpbep_build_atanh(sh, b, o[0]);
    case 84: return cmpbep_build_pow(sh, b, o[0], o[1]);
    case 91: return cmpbep_build_sqrt(sh, b, o[0]);
    case 101: return cmpbep_build_min_max(sh, b, 0, sign, o[0], o[1]);
    case 102: return cmpbep_build_min_max(sh, b, 1, sign, o[0], o[1]);
    case 103: return cmpbep_build_clamp(sh, b, sign, o[0], o[1], o[2]);
    case 104: return cmpbep_build_mix(sh, b, o[0], o[1], o[2]);
    case 106: return cmpbep_build_smoothstep(sh, b, o[0], o[1], o[2]);
    case 167: return cmpbep_build_isnan(sh, b, o[0]);
    case 168: {
        // Taking the absolute value first folds negative infinity onto positive infinity, so one
        // comparison answers for both signs.
        const cmpbe_type t = o[0]->type;
        cmpbep_node *abs = cmpbe_build_op1(sh, b, CMPBE_OP_FABS, t, o[0]);
        cmpbep_node *inf = cmpbep_node_new_const_infinity(sh, b, cmpbep_type_vector_size(t),
                                                          cmpbep_type_element_size_code(t));
        return abs && inf ? cmpbe_build_op2_int(sh, b, CMPBE_OP_FCMP, cmpbep_type_with_kind(t, CMPBEP_TYPE_KIND_BOOL),
                                                10, abs, inf)
                          : nullptr;
    }
    case 169:
    // Both ids of the pair share one bitcast, since the IR integer type is made from kind, width
    // and lanes and holds no sign. The reverse pair below works the same way.
    case 170: return cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, cmpbep_type_with_kind(o[0]->type, CMPBEP_TYPE_KIND_INT), o[0]);
    case 171:
    case 172: return cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, cmpbep_type_with_kind(o[0]->type, CMPBEP_TYPE_KIND_FLOAT), o[0]);
    case 173:
    case 180: return cmpbep_build_pack_norm(sh, b, o[0], 1);
    case 175:
    case 179: return cmpbep_build_pack_norm(sh, b, o[0], 0);
    case 174:
    case 176:
    case 181:
    case 182: {
        // Ids 174 and 176 split the 32-bit word into two 16-bit lanes, 181 and 182 into four 8-bit
        // lanes. The flag set for 174 and 182 matches the one the packs 173 and 180 pass, so the
        // two directions must be changed together.
        const int two = node->op.op == 174 || node->op.op == 176;
        const cmpbe_type lanes = two ? cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 2)
                                     : cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 4);
        // The unpacked floats are then brought to the precision the call is typed with, which may
        // be narrower or wider than what the builder gives.
        return float_width(ctx, cmpbep_build_unpack_norm(sh, b, o[0], node->op.op == 174 || node->op.op == 182, lanes),
                           type);
    }
    case 177: {
        /* The pack takes a pair of 16-bit floats: wider ones are rounded
         * to nearest first. */
        cmpbep_node *pair = float_width(ctx, o[0], cmpbep_type_with_element_size(o[0]->type, CMPBEP_SIZE_CODE_16));
        return pair ? cmpbep_build_pack_half(sh, b, pair) : nullptr;
    }
    case 178: return float_width(ctx, cmpbep_build_unpack_half(sh, b, o[0]), type);
    case 185: {
        cmpbep_node *columns[4];
        uint32_t n = 0;
        // The call to columns_of must succeed before columns and n hold anything usable; the same
        // holds for the inverse below.
        return columns_of(ctx, node, o, columns, &n) ? cmpbep_build_determinant(sh, b, columns, n) : nullptr;
    }
    case 186: {
        cmpbep_node *columns[4], *out[4];
        uint32_t n = 0;
        if (!columns_of(ctx, node, o, columns, &n) || !cmpbep_build_inverse(sh, b, columns, n, out))
            return nullptr;
        // The inverse arrives as separate columns, so they are joined again into one matrix value.
        return cmpbep_node_new_builtin_constructor(sh, b, n, out);
    }
    // Only 191 makes invocations wait for each other; the ids 192 to 197 build memory fences that
    // differ only in the flags they pass.
    case 191: return barrier(ctx, 1, 203);
    case 192:
    case 197: return barrier(ctx, 0, 203);
    case 193:
    case 194: return barrier(ctx, 0, 128);
    case 195: return barrier(ctx, 0, 8);
    case 196: return barrier(ctx, 0, 64);
    case 198:
    case 199:
    case 200:
    case 201: return cmpbep_essl2ir_unsupported(ctx, "convert_lRGB_to_sRGB and convert_sRGB_to_lRGB");
    case 214: return cmpbep_build_bitfield_extract(sh, b, sign, o[0], o[1], o[2]);
    case 215: return cmpbep_build_bitfield_insert(sh, b, o[0], o[1], o[2], o[3]);
    case 216: return cmpbep_build_bitfield_reverse(sh, b, o[0]);
    case 217: {
        // The bits are counted at the operand's own width. The count is at most 64, so narrowing
        // it to 16 bits loses nothing.
        cmpbep_node *count = cmpbe_build_op1(sh, b, CMPBE_OP_POPCNT, o[0]->type, o[0]);
        return count ? cmpbep_build_int_resize(sh, b, CMPBEP_SIZE_CODE_16, 1, count) : nullptr;
    }
    case 218: return cmpbep_build_find_lsb(sh, b, o[0], 1);
    case 219: return cmpbep_build_find_msb(sh, b, sign, o[0], 1);
    case 221: return cmpbep_build_ldexp(sh, b, o[0], o[1]);
    case 228: return cmpbep_build_guarded_op2(sh, b, type, CMPBE_OP_ATOMIC_ADD, o[0], o[1]);
    case 229: return cmpbep_build_guarded_op2(sh, b, type, CMPBE_OP_ATOMIC_AND, o[0], o[1]);
    case 230: return cmpbep_build_guarded_op3(sh, b, type, CMPBE_OP_ATOMIC_CMPXCHG, o[0], o[1], o[2]);
    case 231: /* atomicMin */
        // The sign decides the result here: the bits 0xFFFFFFFF are -1 when signed and so win a
        // minimum against 1, but are the largest unsigned value and lose it. Atomic maximum needs
        // the same choice.
        return cmpbep_build_guarded_op2(sh, b, type, is_unsigned(node->type) ? CMPBE_OP_ATOMIC_UMIN : CMPBE_OP_ATOMIC_SMIN,
                                        o[0], o[1]);
    case 232: /* atomicMax */
        return cmpbep_build_guarded_op2(sh, b, type, is_unsigned(node->type) ? CMPBE_OP_ATOMIC_UMAX : CMPBE_OP_ATOMIC_SMAX,
                                        o[0], o[1]);
    case 233: return cmpbep_build_guarded_op2(sh, b, type, CMPBE_OP_ATOMIC_OR, o[0], o[1]);
    case 234: return cmpbep_build_guarded_op2(sh, b, type, CMPBE_OP_ATOMIC_XCHG, o[0], o[1]);
    case 235: return cmpbep_build_guarded_op2(sh, b, type, CMPBE_OP_ATOMIC_XOR, o[0], o[1]);
    // For counters o[0] starts from the integer 0 that global_address returns, not from a pointer,
    // so the node is passed along to identify the counter.
    case 236: return cmpbep_essl2ir_atomic_counter(ctx, node, o[0], CMPBE_OP_ATOMIC_OR);
    case 237: return cmpbep_essl2ir_atomic_counter(ctx, node, o[0], CMPBE_OP_ATOMIC_DEC);
    case 238: return cmpbep_essl2ir_atomic_counter(ctx, node, o[0], CMPBE_OP_ATOMIC_INC);
    case 239: case 240: case 241: case 242: case 243: case 244: case 245: case 246: case 247: case 248: case 249:
        // The id alone is not enough: on a node of another kind the break leads to the end of the
        // function, where handled is cleared and the generic path takes over. The kind tests in
        // the cases below do the same.
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP)
            break;
        return image_call(ctx, node, o);
    case 250: return cmpbep_build_fma(sh, b, o[0], o[1], o[2]);
    case 206:
    case 208:
    case 252:
    case 253:
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP)
            break;
        return explicit_access(ctx, node, o);
    case 207:
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP || node->child_count != 1)
            break;
        return cmpbep_essl2ir_special_vec4_load(sh, b, type, o[0], is_unsigned(node->type));
    case 254:
    case 255:
    case 256:
        // Both operands are read, so a call with fewer than two leaves the switch and is refused
        // at the end unless the table has an op for it.
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP || node->child_count < 2)
            break;
        /* At the precision the call is typed with. */
        return float_width(ctx, cmpbep_build_tile_buffer_read(sh, b, node->op.op, o[0], o[1]), type);
    case 209:
    case 210:
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP || node->child_count < 2)
            break;
        return cmpbep_essl2ir_yuv_convert(sh, b, o[0], o[1], node->op.op == 209);
    case 188:
    case 189:
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP)
            break;
        return derivative(ctx, type, node->op.op == 189, o[0]);
    case 257:
    case 258:
    case 259:
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP)
            break;
        return interpolate_at(ctx, node, o);
    case 260:
    case 261:
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP)
            break;
        return node->op.op == 260 ? cmpbep_build_emit_vertex(sh, b) : cmpbep_build_end_primitive(sh, b);
    case 262: case 263: case 264: case 265: case 266: case 267: case 268: {
        // Three operands for 262, two for 265 and 266, one for the rest. The count is checked once
        // here so that the inner switch can index o freely.
        const uint32_t want = node->op.op == 262 ? 3u : node->op.op == 265 || node->op.op == 266 ? 2u : 1u;
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP || node->child_count != want)
            break;
        switch (node->op.op) {
        case 262: return cmpbep_essl2ir_packed_fma(sh, b, o[0], o[1], o[2]);
        case 263: return cmpbep_essl2ir_packed_narrow16(sh, b, o[0]);
        case 264: return cmpbep_essl2ir_packed_narrow8(sh, b, o[0]);
        case 265: return cmpbep_essl2ir_packed_sub(sh, b, o[0], o[1]);
        case 266: return cmpbep_essl2ir_packed_swizzle(sh, b, o[0], o[1]);
        case 267: return cmpbep_essl2ir_packed_zext16(sh, b, o[0]);
        default: return cmpbep_essl2ir_packed_zext8(sh, b, o[0]);
        }
    }
    case 270:
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP || node->child_count < 1 || node->child_count > 2)
            break;
        // The second operand is optional, and null tells the builder that it was not given.
        return cmpbep_essl2ir_explicit_load(sh, b, type, o[0], node->child_count == 2 ? o[1] : nullptr);
    case 271:
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP || node->child_count < 2 || node->child_count > 3)
            break;
        // The value to store is the last operand, so its position moves with the count: o[1] when
        // there are two and o[2] when there are three, with the optional one in between.
        return node->child_count == 2 ? cmpbep_essl2ir_explicit_store(sh, b, o[0], nullptr, o[1])
                                      : cmpbep_essl2ir_explicit_store(sh, b, o[0], o[1], o[2]);
    case 274:
        /* bufferAddressQXR: the GPU address of its buffer variable. */
        if (cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_BUILTIN_OP || node->child_count != 1 || !o[0] ||
            cmpbep_type_size_bytes(o[0]->type) != 8)
            break;
        // The size test above has ensured an 8-byte operand, so its bits can be reinterpreted
        // without losing part of the address.
        return cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, type, o[0]);
    default: break;
    }
    // A built-in that reaches this point without a direct op is refused with its id. The test for
    // 274 has to stay ahead of the lookup, which would otherwise read past the table; a 274 that
    // broke out above is refused this way. Ids below 20 and nodes of other kinds go on to the
    // generic path.
    if (cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_BUILTIN_OP && node->op.op >= 20 &&
        (node->op.op >= 274 || direct.ops[node->op.op] == (uint8_t)CMPBEP_ESSL2IR_NO_DIRECT)) {
        /* Built-ins whose builders come with later work: refused by name. */
        char what[64];
        snprintf(what, sizeof(what), "the built-in function of id %u", node->op.op);
        cmpbep_essl2ir_unsupported(ctx, what);
        return nullptr;
    }
    *handled = 0;
    // With handled cleared, this null is not an error.
    return nullptr;
}

} // namespace

// Tries the routes from the most specific to the most general: node kinds with their own form,
// memory variables, comparisons, dispatch, and last the direct table. The operands must already be
// translated, in child order. Null means failure, and since an image atomic can switch blocks,
// ctx->block may differ after the call.
cmpbep_node *cmpbep_essl2ir_emit_node(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node,
                                      cmpbep_node *const *operands)
{
    cmpbep_shader *sh = ctx->shader;
    const uint32_t kind = cmpbep_essl_node_kind(node);
    const uint32_t n = node->child_count;
    switch (kind) {
    case CMPBEP_ESSL_NODE_VARIABLE: return global_address(ctx, node);
    // Reading starts at word 0 of the node's own slots. The limit is the larger of the inline slot
    // count and value_words, so a constant that outgrows the inline slots can still be read in
    // full.
    case CMPBEP_ESSL_NODE_CONSTANT: {
        uint64_t at = 0;
        return constant(ctx, node->type, &node->value.slots[0].u64, &at,
                        node->value_words > CMPBEP_ESSL_NODE_VALUE_SLOTS ? node->value_words
                                                                         : CMPBEP_ESSL_NODE_VALUE_SLOTS);
    }
    case CMPBEP_ESSL_NODE_CONSTRUCTOR:
    case CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR:
        // The same limit as for constant aggregates, so an aggregate is accepted or refused alike
        // whether or not its parts are constant.
        if (n > 32)
            return cmpbep_essl2ir_unsupported(ctx, "aggregate values of more than 32 elements");
        return kind == CMPBEP_ESSL_NODE_CONSTRUCTOR ? cmpbep_node_new_builtin_constructor(sh, ctx->block, n, operands)
                                                    : cmpbep_node_new_struct_constructor(sh, ctx->block, n, operands);
    case CMPBEP_ESSL_NODE_CONVERSION:
        // Other conversions add no IR: the operand itself is the result, and the node's type has
        // no effect on it.
        if (node->op.op != CMPBEP_ESSL_OP_PRECISION_CONVERSION)
            return operands[0];
        return cmpbep_essl2ir_convert_value(ctx, operands[0], node->children[0]->type, node->type);
    case CMPBEP_ESSL_NODE_COMBINE: {
        if (n > 16)
            return nullptr;
        uint64_t halves[2] = {0, 0};
        // The sixteen selector bytes are packed into two words, lowest lane in the lowest byte.
        // Lane 9 with selector 5 goes to halves[1], shifted left by 8, and adds 0x500.
        for (uint32_t i = 0; i < 16; ++i)
            halves[i / 8] |= (uint64_t)node->value.lanes[i] << (8 * (i % 8));
        return cmpbe_build_vector_combine(sh, ctx->block, cmpbep_essl2ir_type(node->type), halves[0], halves[1], n,
                                          operands);
    }
    case CMPBEP_ESSL_NODE_BUILTIN_CALL: {
        // Ids 149 and 150 fetch a texel and need at least two operands; the third and fourth are
        // passed as null when absent. Everything else is a texture call that receives the whole
        // operand list.
        cmpbep_node *result =
            node->op.op == 149 || node->op.op == 150
                ? (n >= 2 ? cmpbep_essl2ir_texel_fetch(ctx, node, operands[0], operands[1], n > 2 ? operands[2] : nullptr,
                                                       n > 3 ? operands[3] : nullptr)
                          : nullptr)
                : cmpbep_essl2ir_texture_call(ctx, node, n, operands);
        /* Samples of external textures go through the colour conversion. */
        if (result && node->op.op != 144 && n && node->children[0]->type &&
            node->children[0]->type->kind == CMPBEP_ESSL_KIND_SAMPLEREXTERNALOES)
            result = cmpbe_build_op1(sh, ctx->block, CMPBE_OP_EXTERNAL_TRANSFORM, result->type, result);
        return result;
    }
    // A node that only stands for a type has no value, so it becomes an undefined one of that
    // type.
    case CMPBEP_ESSL_NODE_TYPE: return cmpbe_build_op0(sh, ctx->block, CMPBE_OP_UNDEF, cmpbep_essl2ir_type(node->type));
    default: break;
    }
    if (cmpbep_essl2ir_is_memory_variable(node)) {
        const cmpbep_essl_symbol *s = cmpbep_essl2ir_variable_symbol(node);
        // The alloca is placed in ctx->entry and not in the current block, so that the storage
        // does not depend on the branch or loop in which the variable is first met. Slots 1 and 2
        // of the node must be filled in before this point.
        return cmpbe_build_alloca(sh, ctx->entry, cmpbep_essl2ir_pointer_type(s->extra_a), node->value.slots[1].u64,
                                  (uint32_t)node->value.slots[2].u64);
    }
    const uint32_t op = node->op.op;
    // Comparisons have to be caught before dispatch and the table, which look at the id without
    // this distinction. A built-in function node with an id from 23 to 38 is not a comparison and
    // passes on.
    if (kind != CMPBEP_ESSL_NODE_BUILTIN_OP && op >= 23 && op <= 38)
        return cmpbep_essl2ir_op_compare(ctx, node, operands);
    int handled = 0;
    cmpbep_node *special = dispatch(ctx, node, operands, &handled);
    // The flag is tested and not the pointer, because a null with handled set is a failure that
    // must not fall through to the table.
    if (handled)
        return special;
    // Ids outside the table are given the mark as well, so the single test below refuses both
    // unknown and unlisted operators.
    const cmpbe_op direct_op = op < 274 ? (cmpbe_op)direct.ops[op] : (cmpbe_op)CMPBEP_ESSL2IR_NO_DIRECT;
    if (direct_op == (cmpbe_op)CMPBEP_ESSL2IR_NO_DIRECT) {
        char what[64];
        snprintf(what, sizeof(what), "the operator of id %u", op);
        return cmpbep_essl2ir_unsupported(ctx, what);
    }
    const cmpbe_type type = cmpbep_essl2ir_type(node->type);
    // The operand count alone selects the builder. The last case passes exactly four operands, so
    // the table may list only ops that take no more than that.
    switch (n) {
    case 0: return cmpbe_build_op0(sh, ctx->block, direct_op, type);
    case 1: return cmpbe_build_op1(sh, ctx->block, direct_op, type, operands[0]);
    case 2: return cmpbe_build_op2(sh, ctx->block, direct_op, type, operands[0], operands[1]);
    case 3: return cmpbe_build_op3(sh, ctx->block, direct_op, type, operands[0], operands[1], operands[2]);
    default:
        return cmpbe_build_op4(sh, ctx->block, direct_op, type, operands[0], operands[1], operands[2], operands[3]);
    }
}

cmpbep_node *cmpbep_essl2ir_convert_value(cmpbep_essl2ir_context *ctx, cmpbep_node *value,
                                          const cmpbep_essl_type *source, const cmpbep_essl_type *target)
{
    // Null is accepted as a value so that the failure of an earlier step carries through.
    if (!value || !source || !target)
        return nullptr;
    cmpbep_shader *sh = ctx->shader;
    cmpbep_block *b = ctx->block;
    // Image values pass through unchanged whatever the target, while sampler handles are refused
    // just below.
    if (cmpbep_essl_kind_is_image(source->kind))
        return value;
    uint32_t s_kind = source->kind;
    if (cmpbep_essl_kind_is_sampler(s_kind))
        return cmpbep_essl2ir_unsupported(ctx, "conversions of sampler handles");
    if (s_kind == CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT) {
        /* A colour standard is an integer of its precision's width. */
        const cmpbe_type want = cmpbep_essl2ir_type(target);
        return want == value->type ? value
                                   : cmpbep_essl2ir_int_resize(ctx, value, cmpbep_type_element_size_code(want), 1);
    }
    const cmpbe_type t = cmpbep_essl2ir_type(target);
    const cmpbe_type s = value->type;
    // Equal IR types need no op. This covers a change of sign at the same width, since the sign is
    // not part of the IR type.
    if (t == s)
        return value;
    const uint32_t t_kind = target->kind;
    const uint32_t ws = cmpbep_type_element_size_code(s), wt = cmpbep_type_element_size_code(t);
    cmpbe_op op;
    // The mode is passed on only for float to integer or integer to float conversions and for
    // FPTRUNC; for other ops the value set here has no effect.
    uint32_t rounding = 2;
    if (t_kind == CMPBEP_ESSL_KIND_FLOAT) {
        rounding = 3;
        // From a float the width decides, from an integer the sign of the source: the bits
        // 0xFFFFFFFF must become 4294967295.0 if unsigned and -1.0 if signed, so the target cannot
        // be asked.
        if (s_kind == CMPBEP_ESSL_KIND_FLOAT)
            op = ws > wt ? CMPBE_OP_FPTRUNC : CMPBE_OP_FPEXT;
        else if (s_kind == CMPBEP_ESSL_KIND_BOOL)
            op = CMPBE_OP_BTOFP;
        else
            op = source->is_unsigned ? CMPBE_OP_UITOFP : CMPBE_OP_SITOFP;
    } else if (t_kind == CMPBEP_ESSL_KIND_INT) {
        if (s_kind == CMPBEP_ESSL_KIND_INT) {
            if (ws == wt)
                return value;
            // Widening follows the sign of the source so that the value is kept: the 16-bit 0xFFFF
            // becomes 0x0000FFFF (65535) if unsigned and 0xFFFFFFFF (-1) if signed. Narrowing only
            // drops high bits and needs no sign.
            op = ws > wt ? CMPBE_OP_ITRUNC : source->is_unsigned ? CMPBE_OP_ZEXT : CMPBE_OP_SEXT;
        } else if (s_kind == CMPBEP_ESSL_KIND_BOOL) {
            op = CMPBE_OP_BTOI;
        } else {
            // From a float only the target has a sign, so it chooses the op.
            op = target->is_unsigned ? CMPBE_OP_FPTOUI : CMPBE_OP_FPTOSI;
        }
    } else if (t_kind == CMPBEP_ESSL_KIND_BOOL) {
        // Integer and float sources are tested against zero by their own ops. What remains is
        // treated as bool to bool, where only the lane width changes.
        if (s_kind == CMPBEP_ESSL_KIND_INT)
            op = CMPBE_OP_ITOB;
        else if (s_kind == CMPBEP_ESSL_KIND_FLOAT)
            op = CMPBE_OP_FPTOB;
        else
            op = ws > wt ? CMPBE_OP_BTRUNC : CMPBE_OP_BEXT;
    } else {
        return cmpbep_essl2ir_unsupported(ctx, "a conversion between these types");
    }
    // Ops that can lose precision go through the builder that takes a rounding mode. FPEXT, the
    // integer resizes and the bool conversions need none unless the predicate counts them as
    // float-integer conversions.
    if (cmpbe_op_is_float_int_conversion(sh, op) || op == CMPBE_OP_FPTRUNC)
        return cmpbe_build_op1_int(sh, b, op, t, rounding, value);
    return cmpbe_build_op1(sh, b, op, t, value);
}
