/* Constructors of vectors and matrices: the arguments read as one stream
 * of components, each converted to the constructed element type; a
 * scalar splats a vector or fills a matrix's diagonal, a matrix argument
 * of a matrix is copied into the identity. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

/* One component of the stream: lane `lane` of `value`. */
struct component {
    // Never a whole matrix: components_of splits those into their columns first, so `lane` indexes
    // a scalar or vector node.
    cmpbep_node *value;
    uint32_t lane;
};

/* A vector of `n` lanes of `type` from the components: a swizzle per
 * source value, joined by a VECTOR_COMBINE when there are several. */
cmpbep_node *vector_of(cmpbep_essl2ir_context *ctx, cmpbe_type type, const component *c, uint32_t n)
{
    // Sources are told apart by node pointer, so a value that feeds several lanes takes one slot.
    // With at most one new source per lane, `n` up to 16 fits these arrays; the constructor passes
    // no more than 4 rows.
    cmpbep_node *sources[16];
    cmpbe_swizzle selects[16];
    uint32_t count = 0;
    uint8_t from[16];
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t s = 0;
        while (s < count && sources[s] != c[i].value)
            s++;
        if (s == count) {
            sources[count] = c[i].value;
            selects[count++] = cmpbep_swizzle_init();
        }
        // The lane goes to its final position i inside its source's swizzle, so the combine only
        // has to choose a source per position. For components {a.1, b.0, a.0}, a's swizzle gets
        // lanes[0] = 1 and lanes[2] = 0, b's gets lanes[1] = 0, and `from` is {0, 1, 0}.
        selects[s].lanes[i] = (uint8_t)c[i].lane;
        from[i] = (uint8_t)s;
    }
    const cmpbe_type t = cmpbep_type_with_vector_size(type, n);
    cmpbep_node *parts[16];
    for (uint32_t s = 0; s < count; ++s) {
        // A source that already has the result type and keeps its lanes in order is used as it is,
        // with no swizzle built. That is how a one-component constructor can return its converted
        // argument unchanged.
        const int identity = sources[s]->type == t && [&] {
            for (uint32_t i = 0; i < n; ++i)
                if (selects[s].lanes[i] != i)
                    return false;
            return true;
        }();
        parts[s] = identity ? sources[s] : cmpbe_build_swizzle(ctx->shader, ctx->block, t, selects[s], sources[s]);
        if (!parts[s])
            return nullptr;
    }
    if (count == 1)
        return parts[0];
    // The per-lane source indices are packed one byte each, lane 0 in the lowest byte, and
    // positions from n to 15 are filled with 0xff. For n = 3 and `from` {0, 1, 0}, halves[0] is
    // 0xffffffffff000100 and halves[1] is all ones.
    uint64_t halves[2] = {0, 0};
    for (uint32_t i = 0; i < 16; ++i)
        halves[i / 8] |= (uint64_t)(i < n ? from[i] : 0xffu) << (8 * (i % 8));
    return cmpbe_build_vector_combine(ctx->shader, ctx->block, t, halves[0], halves[1], count, parts);
}

/* The components of one argument value in order (matrices by column). */
int components_of(cmpbep_essl2ir_context *ctx, cmpbep_node *value, const cmpbep_essl_type *type, component *out,
                  uint32_t *count, uint32_t limit)
{
    // A matrix is readable only as a BUILTIN_CONSTRUCTOR node, whose operands are its columns;
    // every path that builds a matrix below returns such a node. The unsupported call returns
    // null, so the comparison turns into the 0 that reports failure.
    if (type->kind == CMPBEP_ESSL_KIND_MATRIX) {
        if (value->op != CMPBE_OP_BUILTIN_CONSTRUCTOR)
            return cmpbep_essl2ir_unsupported(ctx, "a matrix value without its columns") != nullptr;
        for (uint32_t c = 0; c < type->count; ++c)
            if (!components_of(ctx, cmpbep_node_get_operand(value, c), type->element, out, count, limit))
                return 0;
        return 1;
    }
    // A vector_size of 0 counts as a scalar with one lane. Output is appended at *count and stops
    // at `limit`, which is what keeps the caller's array from overflowing; surplus lanes are
    // dropped without an error.
    const uint32_t lanes = type->vector_size ? type->vector_size : 1;
    for (uint32_t l = 0; l < lanes && *count < limit; ++l)
        out[(*count)++] = {value, l};
    return 1;
}

} // namespace

cmpbep_node *cmpbep_essl2ir_constructor(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    const cmpbep_essl_type *type = node->type;
    const int matrix = type->kind == CMPBEP_ESSL_KIND_MATRIX;
    // For a matrix the element type is its column vector, so rows come from the element and
    // columns from `count`. A matrix of 2 columns with 3 rows wants 6 components.
    const cmpbep_essl_type *element = matrix ? type->element : type;
    const uint32_t rows = element->vector_size ? element->vector_size : 1;
    const uint32_t columns = matrix ? type->count : 1;
    const cmpbe_type et = cmpbep_essl2ir_type(element);
    // The bound of 4 is what the cols[4] and col[4] arrays below rely on, and it holds `wanted` to
    // at most 16, within `stream`.
    if (et == CMPBEP_TYPE_VOID || rows > 4 || columns > 4)
        return cmpbep_essl2ir_unsupported(ctx, "a constructor of this type");
    /* Every argument converted to the element kind and precision. */
    component stream[64];
    uint32_t count = 0;
    const uint32_t wanted = rows * columns;
    // Set only when there is exactly one argument, the case in which a scalar splats and a matrix
    // builds a matrix by overlap rather than as a stream.
    const cmpbep_essl_type *single = node->child_count == 1 ? node->children[0]->type : nullptr;
    cmpbep_node *converted_single = nullptr;
    for (uint32_t i = 0; i < node->child_count && count < wanted; ++i) {
        cmpbep_essl_node *arg = node->children[i];
        cmpbep_node *v = cmpbep_essl2ir_value(arg, ctx);
        if (!v)
            return nullptr;
        const cmpbep_essl_type *at = arg->type;
        if (at->kind == CMPBEP_ESSL_KIND_MATRIX) {
            component columns_of_arg[16];
            uint32_t n = 0;
            if (!components_of(ctx, v, at, columns_of_arg, &n, 16))
                return nullptr;
            // With several arguments, or a vector result, a matrix argument falls through to the
            // streaming loop below instead.
            if (matrix && single) {
                /* A matrix of a matrix: the overlap copied, the identity
                 * elsewhere. */
                const uint32_t sr = at->element->vector_size, sc = at->count;
                cmpbep_node *zero = cmpbep_node_new_zero(ctx->shader, ctx->block, cmpbep_type_with_vector_size(et, 1));
                cmpbep_node *one = cmpbep_node_new_const_float(ctx->shader, ctx->block, 1,
                                                               cmpbep_type_element_size_code(et), 1.0);
                if (!zero || !one)
                    return nullptr;
                cmpbep_node *cols[4];
                for (uint32_t c = 0; c < columns; ++c) {
                    component col[4];
                    for (uint32_t r = 0; r < rows; ++r) {
                        if (c < sc && r < sr) {
                            // The argument's components lie column by column, sr to a column.
                            // Building 3x3 from 2x2, column 1 row 0 reads index 1 * 2 + 0 = 2,
                            // while column 2 lies outside the source and becomes {0, 0, 1}.
                            component src = columns_of_arg[c * sr + r];
                            // The lane is first pulled out as a scalar of the source type, because
                            // the conversion that follows is given scalar types on both sides. The
                            // result has a single lane, hence the lane index 0 stored afterwards.
                            cmpbep_node *lane = cmpbe_build_swizzle(ctx->shader, ctx->block,
                                                                    cmpbep_type_with_vector_size(src.value->type, 1),
                                                                    cmpbep_swizzle_init_scalar(src.lane), src.value);
                            lane = lane ? cmpbep_essl2ir_convert_value(
                                              ctx, lane, cmpbep_essl_type_with_vector_size(ctx->types, at->element, 1),
                                              cmpbep_essl_type_with_vector_size(ctx->types,
                                                                                const_cast<cmpbep_essl_type *>(element), 1))
                                        : nullptr;
                            if (!lane)
                                return nullptr;
                            col[r] = {lane, 0};
                        } else {
                            col[r] = {r == c ? one : zero, 0};
                        }
                    }
                    if (!(cols[c] = vector_of(ctx, et, col, rows)))
                        return nullptr;
                }
                return cmpbep_node_new_builtin_constructor(ctx->shader, ctx->block, columns, cols);
            }
            for (uint32_t k = 0; k < n && count < wanted; ++k) {
                component c = columns_of_arg[k];
                cmpbep_node *lane = cmpbe_build_swizzle(ctx->shader, ctx->block, cmpbep_type_with_vector_size(c.value->type, 1),
                                                        cmpbep_swizzle_init_scalar(c.lane), c.value);
                lane = lane ? cmpbep_essl2ir_convert_value(
                                  ctx, lane, cmpbep_essl_type_with_vector_size(ctx->types, at->element, 1),
                                  cmpbep_essl_type_with_vector_size(ctx->types, const_cast<cmpbep_essl_type *>(element), 1))
                            : nullptr;
                if (!lane)
                    return nullptr;
                stream[count++] = {lane, 0};
            }
            continue;
        }
        // The target keeps the argument's own width and takes kind, precision and signedness from
        // the constructed element, so a vector is converted once as a whole before its lanes are
        // read.
        cmpbep_essl_type *target = cmpbep_essl_type_basic(ctx->types, element->kind, at->vector_size ? at->vector_size : 1,
                                                          element->precision, element->is_unsigned);
        v = target ? cmpbep_essl2ir_convert_value(ctx, v, at, target) : nullptr;
        if (!v)
            return nullptr;
        // Read only in the scalar case below, where this loop has run for a single argument.
        converted_single = v;
        if (!components_of(ctx, v, target, stream, &count, wanted))
            return nullptr;
    }
    // This must come before the component count check: vec3(x) has put just one component in the
    // stream while 3 are wanted. When one component is wanted, the scalar takes the ordinary path
    // instead.
    const int scalar_argument = single && single->kind != CMPBEP_ESSL_KIND_MATRIX && (single->vector_size <= 1);
    if (scalar_argument && wanted > 1) {
        if (!matrix) {
            cmpbe_swizzle splat = cmpbep_swizzle_init();
            for (uint32_t i = 0; i < rows; ++i)
                splat.lanes[i] = 0;
            return cmpbe_build_swizzle(ctx->shader, ctx->block, cmpbep_type_with_vector_size(et, rows), splat,
                                       converted_single);
        }
        cmpbep_node *zero = cmpbep_node_new_zero(ctx->shader, ctx->block, cmpbep_type_with_vector_size(et, 1));
        if (!zero)
            return nullptr;
        cmpbep_node *cols[4];
        for (uint32_t c = 0; c < columns; ++c) {
            component col[4];
            // A 3x3 matrix from 2.0 gets the columns {2, 0, 0}, {0, 2, 0} and {0, 0, 2}. The one
            // zero node is shared, so vector_of sees two sources per column.
            for (uint32_t r = 0; r < rows; ++r)
                col[r] = {r == c ? converted_single : zero, 0};
            if (!(cols[c] = vector_of(ctx, et, col, rows)))
                return nullptr;
        }
        return cmpbep_node_new_builtin_constructor(ctx->shader, ctx->block, columns, cols);
    }
    if (count < wanted)
        return cmpbep_essl2ir_unsupported(ctx, "a constructor with too few components");
    if (!matrix)
        return vector_of(ctx, et, stream, rows);
    cmpbep_node *cols[4];
    // Column c takes the `rows` components starting at c * rows; with 3 rows, column 1 starts at
    // component 3.
    for (uint32_t c = 0; c < columns; ++c)
        if (!(cols[c] = vector_of(ctx, et, stream + c * rows, rows)))
            return nullptr;
    return cmpbep_node_new_builtin_constructor(ctx->shader, ctx->block, columns, cols);
}
