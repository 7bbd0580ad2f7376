/* Lowering of aggregate operations before translation.
 *
 * Translation handles scalars and vectors only, and functions that return
 * at most a vector. This pass rewrites the checked tree into that shape:
 * aggregate results go through an out parameter and a temporary, matrix
 * arithmetic works per column, compound assignments become plain ones,
 * aggregate comparisons compare component-wise (arrays in a loop), a few
 * built-ins are expanded, and scalar operands of vector operations are
 * widened.
 *
 * The tree walk is a work list (statements and expressions nest as deeply
 * as the parser allows); the per-node rules recurse only over the levels of
 * a type, which the parser bounds. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

namespace {

/* Parameter directions of a layout record. */
constexpr uint32_t cmpbepp_direction_out = 2;

/* Operators of the rules beyond the checker's own names. */
enum : uint32_t {
    CMPBEPP_OP_INC = 7,
    CMPBEPP_OP_INDEX_VECTOR = 60,
    CMPBEPP_OP_EQ_INT = 23,
    CMPBEPP_OP_NE_INT = 24,
    CMPBEPP_OP_LT_INT = 25,
    CMPBEPP_OP_EQ_FLOAT = 35,
    CMPBEPP_OP_NE_FLOAT = 36,
    // Codes 39 to 48 form one unbroken run of whole-value comparisons. cmpbepp_comparison accepts
    // a code by testing the two ends of that run, so a code added here must stay inside it, or
    // that test must change too.
    CMPBEPP_OP_NE_VECTOR_INT = 39,
    CMPBEPP_OP_NE_VECTOR_FLOAT = 40,
    CMPBEPP_OP_EQ_VECTOR_FLOAT = 41,
    CMPBEPP_OP_EQ_VECTOR_INT = 42,
    CMPBEPP_OP_EQ_MATRIX = 43,
    CMPBEPP_OP_NE_MATRIX = 44,
    CMPBEPP_OP_EQ_STRUCT = 45,
    CMPBEPP_OP_NE_STRUCT = 46,
    CMPBEPP_OP_EQ_ARRAY = 47,
    CMPBEPP_OP_NE_ARRAY = 48,
    CMPBEPP_OP_MODF = 166,
};

/* The node stack holds arena nodes, which are 8-byte aligned: the low bit
 * marks the second visit of a node. */
cmpbep_essl_node *cmpbepp_tag(cmpbep_essl_node *n)
{
    // A tagged pointer is only a stack entry and must not be dereferenced. cmpbep_essl_lower_tree
    // tests the bit and masks it off before it touches the node.
    return reinterpret_cast<cmpbep_essl_node *>(reinterpret_cast<uintptr_t>(n) | 1u);
}

} // namespace

/* ---- Node makers ------------------------------------------------------------------ */

static int cmpbepp_oom(cmpbep_essl_lower_context *ctx)
{
    // Returns 0 so that functions with an int result can fail in one statement; functions that
    // return a node use it in a comma expression followed by nullptr.
    cmpbep_log_set_out_of_memory(ctx->log);
    return 0;
}

/* The node at the holder's source position with a type; null stays null. */
static cmpbep_essl_node *cmpbepp_at(cmpbep_essl_node *n, const cmpbep_essl_node *holder, cmpbep_essl_type *type)
{
    // Passing null through lets a maker call be nested directly in the argument, with a failed
    // allocation tested once on the result. The type given here replaces whatever the maker
    // stored, and null is a valid type for declarations and loops.
    if (n) {
        n->source_offset = holder->source_offset;
        cmpbep_essl_node_copy_source_words(n, holder);
        n->type = type;
    }
    return n;
}

// Makes a one-slot constant typed as a highp scalar int, placed at the holder's position. The node
// is fresh on each call, so a caller may retype it, as cmpbepp_array_compare does to match its
// counter.
cmpbep_essl_node *cmpbep_essl_lower_int_constant(cmpbep_essl_lower_context *ctx, int64_t value,
                                                 const cmpbep_essl_node *holder)
{
    cmpbep_essl_node *c = cmpbep_essl_node_new_constant(ctx->arena, 1);
    cmpbep_essl_type *type = cmpbep_essl_type_basic_highp(ctx->types, CMPBEP_ESSL_KIND_INT, 1);
    if (!c || !type)
        return nullptr;
    c->value.slots[0].u64 = cmpbep_essl_constant_from_int(value);
    return cmpbepp_at(c, holder, type);
}

/* Column i of a matrix or element i of an array. */
static cmpbep_essl_node *cmpbepp_part(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *x, uint32_t i)
{
    // The index node refers to x itself, not to a copy. Splitting a matrix of four columns
    // therefore leaves four index nodes above the same x, and a rule that edited x in place would
    // change it for all of them.
    cmpbep_essl_node *index = cmpbep_essl_lower_int_constant(ctx, i, x);
    return index ? cmpbepp_at(cmpbep_essl_node_new_index(ctx->arena, x, index, nullptr), x, x->type->element)
                 : nullptr;
}

/* A swizzle of x with `count` lanes taken from `lanes`. */
static cmpbep_essl_node *cmpbepp_swizzle(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *x, const uint8_t *lanes,
                                         uint32_t count, cmpbep_essl_type *type)
{
    cmpbep_essl_node *s = cmpbep_essl_node_new_unary(ctx->arena, CMPBEP_ESSL_OP_SWIZZLE, x);
    if (!s)
        return nullptr;
    // Lanes from `count` on keep 0xff, the mark for an unused lane. The lanes passed in may hold
    // 0xff as well: cmpbepp_transpose leaves gaps that way.
    memset(s->value.lanes, 0xff, sizeof(s->value.lanes));
    memcpy(s->value.lanes, lanes, count);
    return cmpbepp_at(s, x, type);
}

/* Lane `lane` of a vector, repeated over `count` lanes (1: a scalar). */
static cmpbep_essl_node *cmpbepp_splat(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *x, uint32_t lane,
                                       uint32_t count)
{
    // The whole array is filled and cmpbepp_swizzle takes only the first `count` entries: lane 2
    // over 3 lanes gives 2, 2, 2 and then 0xff. Kind, precision and signedness come from x, so
    // only the vector size changes. x may itself be a scalar, with lane 0.
    uint8_t lanes[16];
    memset(lanes, (int)lane, sizeof(lanes));
    cmpbep_essl_type *type = cmpbep_essl_type_basic(ctx->types, x->type->kind, count, x->type->precision,
                                                    x->type->is_unsigned);
    return type ? cmpbepp_swizzle(ctx, x, lanes, count, type) : nullptr;
}

static cmpbep_essl_node *cmpbepp_binary(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *l, uint32_t op,
                                        cmpbep_essl_node *r, cmpbep_essl_type *type, const cmpbep_essl_node *holder)
{
    // The new node has not been through the rules. A caller that keeps it below another new node
    // wraps it in cmpbepp_lowered when a rule may apply; a node returned as the result of a rule
    // gets its operands widened at the end of cmpbep_essl_lower_node.
    return cmpbepp_at(cmpbep_essl_node_new_binary(ctx->arena, l, op, r), holder, type);
}

static cmpbep_essl_node *cmpbepp_builtin(cmpbep_essl_lower_context *ctx, uint32_t op, cmpbep_essl_node *a,
                                         cmpbep_essl_node *b, cmpbep_essl_type *type, const cmpbep_essl_node *holder)
{
    return cmpbepp_at(cmpbep_essl_node_new_builtin_op(ctx->arena, op, a, b, nullptr), holder, type);
}

static cmpbep_essl_node *cmpbepp_convert(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *x,
                                         cmpbep_essl_type *type)
{
    return cmpbepp_at(cmpbep_essl_node_new_conversion(ctx->arena, CMPBEP_ESSL_OP_PRECISION_CONVERSION, x, type), x,
                      type);
}

/* x at precision p: x itself when its precision is not lower. */
static cmpbep_essl_node *cmpbepp_raise(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *x, uint32_t p)
{
    // Null passes through, so the result of cmpbepp_part can be handed in unchecked. A struct
    // comes back unchanged, because its members carry their own precisions and
    // cmpbepp_struct_compare deals with them one by one.
    if (!x || cmpbep_essl_type_innermost_precision(x->type) >= p || x->type->kind == CMPBEP_ESSL_KIND_STRUCT)
        return x;
    cmpbep_essl_type *type = cmpbep_essl_type_with_precision(ctx->types, x->type, p);
    return type ? cmpbepp_convert(ctx, x, type) : nullptr;
}

static cmpbep_essl_node *cmpbepp_variable(cmpbep_essl_lower_context *ctx, cmpbep_essl_symbol *symbol,
                                          const cmpbep_essl_node *holder)
{
    return cmpbepp_at(cmpbep_essl_node_new_variable(ctx->arena, symbol), holder, symbol->type);
}

/* The node through the rules (a node a rule just made). */
static cmpbep_essl_node *cmpbepp_lowered(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *n)
{
    // The tree walk does not descend into nodes that a rule creates, since it records the rule's
    // result as finished. A rule must therefore lower its inner nodes itself, and this is the
    // null-tolerant way to do it.
    return n ? cmpbep_essl_lower_node(ctx, n) : nullptr;
}

/* ---- Matrices ----------------------------------------------------------------------- */

static int cmpbepp_is_matrix(const cmpbep_essl_node *n)
{
    return n && n->type && n->type->kind == CMPBEP_ESSL_KIND_MATRIX;
}

/* A float vector of at least two components. */
static int cmpbepp_is_float_vector(const cmpbep_essl_node *n)
{
    // A scalar float must fail this test: cmpbepp_multiply then lets matrix times scalar fall
    // through to its column-by-column case.
    return n->type && n->type->kind == CMPBEP_ESSL_KIND_FLOAT && n->type->vector_size >= 2;
}

// Builds a constructor with one child per column, applying `op` to column i of each matrix
// operand. An operand that is not a matrix is used whole for every column. For a 3x3 matrix
// divided by a float this gives three vec3 / float nodes, and lowering each one widens the float
// to a vec3. At least one operand must be a matrix.
cmpbep_essl_node *cmpbep_essl_lower_matrix_binary(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node,
                                                  uint32_t op)
{
    cmpbep_essl_node *l = node->children[0], *r = node->children[1];
    cmpbep_essl_node *matrix = cmpbepp_is_matrix(l) ? l : r;
    const uint32_t columns = matrix->type->count;
    cmpbep_essl_node *out = cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, columns), node, node->type);
    if (!out)
        return nullptr;
    for (uint32_t i = 0; i < columns; ++i) {
        cmpbep_essl_node *li = cmpbepp_is_matrix(l) ? cmpbepp_part(ctx, l, i) : l;
        cmpbep_essl_node *ri = cmpbepp_is_matrix(r) ? cmpbepp_part(ctx, r, i) : r;
        if (!li || !ri ||
            !(out->children[i] = cmpbepp_lowered(ctx, cmpbepp_binary(ctx, li, op, ri, matrix->type->element, node))))
            return nullptr;
    }
    return out;
}

/* The sum over j of column j of m times component j of v (a column of the
 * right matrix, or the vector). */
static cmpbep_essl_node *cmpbepp_columns_times(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *m,
                                               cmpbep_essl_node *v, const cmpbep_essl_node *holder)
{
    // Builds the sum from the left: for a 2x2 matrix it is m[0] * v.x + m[1] * v.y. v needs one
    // component per column of m. Products and sums go through the rules as they are made, because
    // the walk will not reach them.
    cmpbep_essl_node *sum = nullptr;
    cmpbep_essl_type *column = m->type->element;
    for (uint32_t j = 0; j < m->type->count; ++j) {
        cmpbep_essl_node *c = cmpbepp_part(ctx, m, j);
        // A one-lane swizzle is a scalar, so the product below is vector times scalar. Lowering
        // that product repeats the scalar across the column's size.
        cmpbep_essl_node *k = cmpbepp_splat(ctx, v, j, 1);
        cmpbep_essl_node *p = c && k ? cmpbepp_lowered(ctx, cmpbepp_binary(ctx, c, CMPBEP_ESSL_OP_MUL, k, column,
                                                                           holder))
                                     : nullptr;
        if (!p)
            return nullptr;
        sum = sum ? cmpbepp_lowered(ctx, cmpbepp_binary(ctx, sum, CMPBEP_ESSL_OP_ADD, p, column, holder)) : p;
        if (!sum)
            return nullptr;
    }
    return sum;
}

// Separates the linear-algebra products from the component-wise one. The order of the tests
// matters: matrix times matrix, matrix times vector and vector times matrix are taken first, so
// that what reaches the last matrix test is a matrix with a scalar. A product without a matrix is
// returned as it is.
static cmpbep_essl_node *cmpbepp_multiply(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    cmpbep_essl_node *l = node->children[0], *r = node->children[1];
    if (cmpbepp_is_matrix(l) && cmpbepp_is_matrix(r)) {
        const uint32_t columns = r->type->count;
        cmpbep_essl_node *out =
            cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, columns), node, node->type);
        if (!out)
            return nullptr;
        for (uint32_t i = 0; i < columns; ++i) {
            // Column i of the product is the whole left matrix times column i of the right one, so
            // the result has as many columns as the right operand.
            cmpbep_essl_node *ri = cmpbepp_part(ctx, r, i);
            if (!ri || !(out->children[i] = cmpbepp_columns_times(ctx, l, ri, node)))
                return nullptr;
        }
        return out;
    }
    if (cmpbepp_is_matrix(l) && cmpbepp_is_float_vector(r))
        return cmpbepp_columns_times(ctx, l, r, node);
    if (cmpbepp_is_float_vector(l) && cmpbepp_is_matrix(r)) {
        const uint32_t columns = r->type->count;
        cmpbep_essl_node *out =
            cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, columns), node, node->type);
        // For a row vector times a matrix, component i is the dot product of column i with the
        // vector. A vec3 times a matrix of 2 columns and 3 rows gives a vec2 of dot(r[0], l) and
        // dot(r[1], l). The scalar type for each dot is taken from the node's own type.
        cmpbep_essl_type *scalar = cmpbep_essl_type_with_vector_size(ctx->types, node->type, 1);
        if (!out || !scalar)
            return nullptr;
        for (uint32_t i = 0; i < columns; ++i) {
            cmpbep_essl_node *ri = cmpbepp_part(ctx, r, i);
            if (!ri || !(out->children[i] = cmpbepp_lowered(
                             ctx, cmpbepp_builtin(ctx, CMPBEP_ESSL_BI_DOT, ri, l, scalar, node))))
                return nullptr;
        }
        return out;
    }
    // Only a matrix with a scalar is left here, which multiplies each column by that scalar.
    if (cmpbepp_is_matrix(l) || cmpbepp_is_matrix(r))
        return cmpbep_essl_lower_matrix_binary(ctx, node, CMPBEP_ESSL_OP_MUL);
    return node;
}

// Replaces the single matrix operand by its columns, one child each, under the given operation
// code. The result has the same shape of node as its input but different operands, so it must not
// go through cmpbep_essl_lower_node again: the rule would take the first column for the matrix.
// The tree walk prevents that by recording the result as its own replacement.
cmpbep_essl_node *cmpbep_essl_lower_matrix_builtin(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node,
                                                   uint32_t operation, cmpbep_essl_type *result)
{
    cmpbep_essl_node *m = node->children[0];
    const uint32_t columns = m->type->count;
    cmpbep_essl_node *out = cmpbep_essl_node_new(ctx->arena, CMPBEP_ESSL_NODE_BUILTIN_OP, columns);
    if (!cmpbepp_at(out, node, result))
        return nullptr;
    out->op.op = operation;
    for (uint32_t i = 0; i < columns; ++i)
        if (!(out->children[i] = cmpbepp_part(ctx, m, i)))
            return nullptr;
    return out;
}

/* transpose(m): column j gathers component j of every column of m. */
static cmpbep_essl_node *cmpbepp_transpose(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    cmpbep_essl_node *m = node->children[0];
    // n is the number of columns of m and v the number of its rows. The result swaps them, with v
    // columns of n components each.
    const uint32_t n = m->type->count, v = m->type->element->vector_size;
    cmpbep_essl_type *column = node->type->element;
    cmpbep_essl_node *out = cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, v), node, node->type);
    if (!out)
        return nullptr;
    for (uint32_t j = 0; j < v; ++j) {
        // Each new column is a combine of n partial swizzles. With 2 columns and 3 rows, new
        // column 1 has child 0 with lanes 1, 0xff and child 1 with lanes 0xff, 1, and the combine
        // takes lane 0 from child 0 and lane 1 from child 1: m[0].y, m[1].y.
        cmpbep_essl_node *combine = cmpbepp_at(cmpbep_essl_node_new_combine(ctx->arena, n), node, column);
        if (!combine)
            return nullptr;
        memset(combine->value.lanes, 0xff, sizeof(combine->value.lanes));
        for (uint32_t k = 0; k < n; ++k) {
            uint8_t lanes[16];
            memset(lanes, 0xff, sizeof(lanes));
            // Component j is placed at position k, not at position 0, because the combine reads
            // lane k of child k.
            lanes[k] = (uint8_t)j;
            cmpbep_essl_node *mk = cmpbepp_part(ctx, m, k);
            if (!mk || !(combine->children[k] = cmpbepp_swizzle(ctx, mk, lanes, n, column)))
                return nullptr;
            // Names the child that supplies lane k; positions from n on keep 0xff.
            combine->value.lanes[k] = (uint8_t)k;
        }
        out->children[j] = combine;
    }
    return out;
}

/* ---- Built-in operations ---------------------------------------------------------- */

static cmpbep_essl_node *cmpbepp_lower_builtin(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    cmpbep_essl_node *a = node->child_count > 0 ? node->children[0] : nullptr;
    cmpbep_essl_node *b = node->child_count > 1 ? node->children[1] : nullptr;
    switch (node->op.op) {
    case CMPBEP_ESSL_BI_MATRIXCOMPMULT: {
        // The product node is given straight to the column-wise rule. Sending it through
        // cmpbepp_lowered would reach cmpbepp_multiply, which treats two matrices as a
        // linear-algebra product instead of a component-wise one.
        cmpbep_essl_node *product = cmpbepp_binary(ctx, a, CMPBEP_ESSL_OP_MUL, b, node->type, node);
        return product ? cmpbep_essl_lower_matrix_binary(ctx, product, CMPBEP_ESSL_OP_MUL) : nullptr;
    }
    case CMPBEPP_OP_MODF: {
        // modf(a, b) becomes the comma expression (b = trunc(a), a - trunc(a)). For a = 2.75 it
        // stores 2.0 in b and yields 0.75; for a = -2.75 it stores -2.0 and yields -0.75. The same
        // truncation node serves both the store and the subtraction.
        cmpbep_essl_node *t = cmpbepp_builtin(ctx, CMPBEP_ESSL_BI_TRUNC, a, nullptr, a->type, node);
        cmpbep_essl_node *store = t ? cmpbepp_at(cmpbep_essl_node_new_assign(ctx->arena, b, CMPBEP_ESSL_OP_ASSIGN, t),
                                                 node, b->type)
                                    : nullptr;
        cmpbep_essl_node *rest =
            store ? cmpbepp_lowered(ctx, cmpbepp_binary(ctx, a, CMPBEP_ESSL_OP_SUB, t, a->type, node)) : nullptr;
        return rest ? cmpbepp_binary(ctx, store, CMPBEP_ESSL_OP_COMMA, rest, rest->type, node) : nullptr;
    }
    case CMPBEP_ESSL_BI_OUTERPRODUCT: {
        // The result has one column per component of b, each as long as a: a vec3 with a vec2
        // gives two vec3 columns, a * b.xxx and a * b.yyy. The component of b is repeated to a's
        // size here, so the product already has operands of equal size.
        const uint32_t columns = b->type->vector_size;
        cmpbep_essl_node *out =
            cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, columns), node, node->type);
        if (!out)
            return nullptr;
        for (uint32_t k = 0; k < columns; ++k) {
            cmpbep_essl_node *rk = cmpbepp_splat(ctx, b, k, a->type->vector_size);
            if (!rk || !(out->children[k] = cmpbepp_lowered(
                             ctx, cmpbepp_binary(ctx, a, CMPBEP_ESSL_OP_MUL, rk, node->type->element, node))))
                return nullptr;
        }
        return out;
    }
    case CMPBEP_ESSL_BI_TRANSPOSE: return cmpbepp_transpose(ctx, node);
    case CMPBEP_ESSL_BI_DETERMINANT:
    case CMPBEP_ESSL_BI_INVERSE:
        return cmpbep_essl_lower_matrix_builtin(ctx, node, node->op.op, node->type);
    case CMPBEP_ESSL_BI_FWIDTH: {
        // fwidth(a) becomes abs(dFdx(a)) + abs(dFdy(a)). Derivatives of 0.25 and -0.5 give 0.75.
        // Each of the nodes has the type of the call, so nothing is left to widen.
        cmpbep_essl_node *dx = cmpbepp_builtin(ctx, CMPBEP_ESSL_BI_DFDX, a, nullptr, node->type, node);
        cmpbep_essl_node *dy = cmpbepp_builtin(ctx, CMPBEP_ESSL_BI_DFDY, a, nullptr, node->type, node);
        cmpbep_essl_node *ax = dx ? cmpbepp_builtin(ctx, CMPBEP_ESSL_BI_ABS, dx, nullptr, node->type, node) : nullptr;
        cmpbep_essl_node *ay = dy ? cmpbepp_builtin(ctx, CMPBEP_ESSL_BI_ABS, dy, nullptr, node->type, node) : nullptr;
        return ax && ay ? cmpbepp_binary(ctx, ax, CMPBEP_ESSL_OP_ADD, ay, node->type, node) : nullptr;
    }
    // Other built-ins keep their node, yet may still have scalar operands widened once
    // cmpbep_essl_lower_node gets them back.
    default: return node;
    }
}

/* ---- Constants and conversions ---------------------------------------------------- */

/* A constant of `type` holding `count` words of `source` from `first`. */
static cmpbep_essl_node *cmpbepp_constant_part(cmpbep_essl_lower_context *ctx, const cmpbep_essl_node *source,
                                               uint32_t first, uint32_t count, cmpbep_essl_type *type)
{
    // `first` and `count` are in value slots, not bytes. The slots are copied, so the part does
    // not depend on the source constant afterwards; the range must lie within the source's slots.
    cmpbep_essl_node *c = cmpbep_essl_node_new_constant(ctx->arena, count);
    if (!cmpbepp_at(c, source, type))
        return nullptr;
    const cmpbep_essl_value_slot *words = source->value.slots;
    for (uint32_t i = 0; i < count; ++i)
        c->value.slots[i] = words[first + i];
    return c;
}

cmpbep_essl_node *cmpbep_essl_lower_split_matrix_constant(cmpbep_essl_lower_context *ctx,
                                                          cmpbep_essl_node *constant)
{
    cmpbep_essl_type *column = constant->type->element;
    // A matrix constant holds its components column after column. With 2 columns and 3 rows,
    // column 1 takes slots 3 to 5.
    const uint32_t columns = constant->type->count, rows = column->vector_size;
    cmpbep_essl_node *out =
        cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, columns), constant, constant->type);
    if (!out)
        return nullptr;
    for (uint32_t i = 0; i < columns; ++i)
        if (!(out->children[i] = cmpbepp_constant_part(ctx, constant, i * rows, rows, column)))
            return nullptr;
    return out;
}

cmpbep_essl_node *cmpbep_essl_lower_split_array_constant(cmpbep_essl_lower_context *ctx,
                                                         cmpbep_essl_node *constant)
{
    cmpbep_essl_type *element = constant->type->element;
    // An element's slots lie together, and `size` is its count of scalar components. In an array
    // of 2x2 matrices the size is 4, so element 2 starts at slot 8.
    const uint32_t count = constant->type->count, size = cmpbep_essl_type_component_count(element);
    cmpbep_essl_node *out =
        cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, count), constant, constant->type);
    if (!out)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_essl_node *e = cmpbepp_constant_part(ctx, constant, i * size, size, element);
        // A matrix or array element is split again, down to vectors and scalars, so no matrix or
        // array constant is left inside the constructor. An element of another kind stays the
        // constant just cut out.
        if (e && element->kind == CMPBEP_ESSL_KIND_MATRIX)
            e = cmpbep_essl_lower_split_matrix_constant(ctx, e);
        else if (e && element->kind == CMPBEP_ESSL_KIND_ARRAY)
            e = cmpbep_essl_lower_split_array_constant(ctx, e);
        if (!(out->children[i] = e))
            return nullptr;
    }
    return out;
}

/* A matrix or array conversion as a constructor of converted parts. */
static cmpbep_essl_node *cmpbepp_split_conversion(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    // The walk lowers operands first, so a matrix or array constant arrives here as a constructor
    // already. Its children are then converted directly, without index nodes around the
    // constructor; any other operand is taken apart by index.
    cmpbep_essl_node *operand = node->children[0];
    const uint32_t p = cmpbep_essl_type_innermost_precision(node->type);
    const int from_constructor = cmpbep_essl_node_kind(operand) == CMPBEP_ESSL_NODE_CONSTRUCTOR;
    const uint32_t count = from_constructor ? operand->child_count : node->type->count;
    cmpbep_essl_node *out = cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, count), node, node->type);
    if (!out)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_essl_node *part = from_constructor ? operand->children[i] : cmpbepp_part(ctx, operand, i);
        if (!part)
            return nullptr;
        // Each part keeps its own shape and takes the target's precision; a struct part keeps its
        // type. Lowering the new conversion brings a part that is itself a matrix or an array back
        // to this function, so nested arrays are split level by level.
        cmpbep_essl_type *type = part->type;
        if (type->kind != CMPBEP_ESSL_KIND_STRUCT && !(type = cmpbep_essl_type_with_precision(ctx->types, type, p)))
            return nullptr;
        if (!(out->children[i] = cmpbepp_lowered(ctx, cmpbepp_convert(ctx, part, type))))
            return nullptr;
    }
    return out;
}

/* ---- Comparisons -------------------------------------------------------------------- */

/* The equality class of a comparison: the checker gives whole-value
 * comparisons the scalar codes, so the operand type decides. 0 for none. */
static uint32_t cmpbepp_comparison(const cmpbep_essl_node *node, int *equal)
{
    // Returns a code between 39 and 48, or 0 when the node is to stay as it is. The left operand
    // alone decides the type. `equal` is written only when the result is not 0.
    const cmpbep_essl_type *t = node->children[0] ? node->children[0]->type : nullptr;
    uint32_t op = node->op.op;
    if (!t)
        return 0;
    if (op == CMPBEPP_OP_EQ_INT || op == CMPBEPP_OP_EQ_FLOAT || op == CMPBEPP_OP_NE_INT || op == CMPBEPP_OP_NE_FLOAT) {
        // The scalar codes stand for == and != on whole values too. With scalar operands the
        // comparison is final and 0 is returned; with two vec3 operands the code is chosen again
        // from the operand type, so that the caller picks the vector rule.
        const int is_eq = op == CMPBEPP_OP_EQ_INT || op == CMPBEPP_OP_EQ_FLOAT;
        if (t->kind != CMPBEP_ESSL_KIND_MATRIX && t->kind != CMPBEP_ESSL_KIND_STRUCT &&
            !cmpbep_essl_type_is_array(t) && t->vector_size <= 1)
            return 0;
        op = is_eq ? cmpbep_essl_eq_op_for_type(t) : cmpbep_essl_ne_op_for_type(t);
    }
    if (op < CMPBEPP_OP_NE_VECTOR_INT || op > CMPBEPP_OP_NE_ARRAY)
        return 0;
    *equal = op == CMPBEPP_OP_EQ_VECTOR_FLOAT || op == CMPBEPP_OP_EQ_VECTOR_INT || op == CMPBEPP_OP_EQ_MATRIX ||
             op == CMPBEPP_OP_EQ_STRUCT || op == CMPBEPP_OP_EQ_ARRAY;
    return op;
}

/* l and r compared with the equality or inequality of their type, typed
 * `result`, through the rules. */
static cmpbep_essl_node *cmpbepp_compare(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *l, cmpbep_essl_node *r,
                                         int equal, cmpbep_essl_type *result, const cmpbep_essl_node *holder)
{
    // The operator comes from the type of l, so r must have the same shape. Lowering the new
    // comparison leads back to the rule for that type, which is how a struct holding an array of
    // matrices is resolved level by level.
    const uint32_t op = equal ? cmpbep_essl_eq_op_for_type(l->type) : cmpbep_essl_ne_op_for_type(l->type);
    return cmpbepp_lowered(ctx, cmpbepp_binary(ctx, l, op, r, result, holder));
}

static cmpbep_essl_node *cmpbepp_join(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *sum, cmpbep_essl_node *term,
                                      int equal, const cmpbep_essl_node *holder)
{
    // The first term becomes the sum as it is. A null term is returned as null even when a sum
    // exists, so callers need to test only the result.
    if (!sum || !term)
        return term;
    // Equality needs every part equal and inequality needs one part different. For 2x2 matrices, a
    // == b joins two column tests with `and`, and a != b joins them with `or`.
    return cmpbepp_binary(ctx, sum, equal ? CMPBEP_ESSL_OP_AND : CMPBEP_ESSL_OP_OR, term, term->type, holder);
}

static cmpbep_essl_node *cmpbepp_vector_compare(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node, int equal)
{
    // Compares lane by lane into a bool vector, then reduces it with all() for equality or any()
    // for inequality. (1, 2, 3) against (1, 5, 3) gives true, false, true, so == is false; the
    // inequality lanes are false, true, false, so != is true. Integer and bool operands both use
    // the integer codes.
    cmpbep_essl_node *l = node->children[0];
    const uint32_t size = l->type->vector_size;
    const int is_float = l->type->kind == CMPBEP_ESSL_KIND_FLOAT;
    const uint32_t op = equal ? (is_float ? CMPBEPP_OP_EQ_FLOAT : CMPBEPP_OP_EQ_INT)
                              : (is_float ? CMPBEPP_OP_NE_FLOAT : CMPBEPP_OP_NE_INT);
    cmpbep_essl_type *bools =
        cmpbep_essl_type_basic(ctx->types, CMPBEP_ESSL_KIND_BOOL, size, node->type->precision, 0);
    // For operands of size 1 this node is already the full answer, since there is nothing to
    // reduce. cmpbepp_array_compare relies on that for its final scalar comparison.
    cmpbep_essl_node *each = bools ? cmpbepp_binary(ctx, l, op, node->children[1], bools, node) : nullptr;
    /* equal() and notEqual() keep their lanes; == and != reduce them. */
    if (!each || size == 1 || node->type->vector_size > 1)
        return each;
    return cmpbepp_builtin(ctx, equal ? CMPBEP_ESSL_BI_ALL : CMPBEP_ESSL_BI_ANY, each, nullptr, node->type, node);
}

/* The result of a comparison made at precision q, back at the node's own
 * precision when that differs. */
static cmpbep_essl_node *cmpbepp_back(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *result,
                                      const cmpbep_essl_node *node)
{
    // Null passes through. Only the precision is compared, so a result whose type is a different
    // object with equal precision gets no conversion.
    if (!result || result->type == node->type || result->type->precision == node->type->precision)
        return result;
    return cmpbepp_convert(ctx, result, node->type);
}

static cmpbep_essl_node *cmpbepp_matrix_compare(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node, int equal)
{
    cmpbep_essl_node *l = node->children[0], *r = node->children[1];
    const uint32_t pl = cmpbep_essl_type_innermost_precision(l->type);
    const uint32_t pr = cmpbep_essl_type_innermost_precision(r->type);
    // Both sides are compared at the higher of the two precisions. With l at 1 and r at 2, q is 2:
    // the columns of l are converted and those of r are used as they are. The bool terms are typed
    // at q, and the joined result is brought back to the node's precision at the end.
    const uint32_t q = pl > pr ? pl : pr;
    cmpbep_essl_type *bool_q = cmpbep_essl_type_basic(ctx->types, CMPBEP_ESSL_KIND_BOOL, 1, q, 0);
    if (!bool_q)
        return nullptr;
    cmpbep_essl_node *sum = nullptr;
    for (uint32_t i = 0; i < l->type->count; ++i) {
        cmpbep_essl_node *li = cmpbepp_raise(ctx, cmpbepp_part(ctx, l, i), q);
        cmpbep_essl_node *ri = cmpbepp_raise(ctx, cmpbepp_part(ctx, r, i), q);
        cmpbep_essl_node *c = li && ri ? cmpbepp_compare(ctx, li, ri, equal, bool_q, node) : nullptr;
        if (!c || !(sum = cmpbepp_join(ctx, sum, c, equal, node)))
            return nullptr;
    }
    return cmpbepp_back(ctx, sum, node);
}

static cmpbep_essl_node *cmpbepp_struct_compare(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node, int equal)
{
    cmpbep_essl_node *l = node->children[0], *r = node->children[1];
    cmpbep_essl_node *sum = nullptr;
    // Compares member by member in declaration order and joins the tests. The members are taken
    // from the type of l and applied to both sides, so both must be of the same struct type.
    for (cmpbep_essl_member *m = l->type->members; m; m = m->next) {
        cmpbep_essl_node *side[2] = {l, r};
        // Replaces each entry of `side` by the selection of member m from it. l and r stay
        // untouched and are shared by the selections of all members.
        for (cmpbep_essl_node *&s : side) {
            cmpbep_essl_node *f = cmpbepp_at(cmpbep_essl_node_new_unary(ctx->arena, CMPBEP_ESSL_OP_MEMBER, s), node,
                                             m->type);
            if (!f)
                return nullptr;
            // A member selection carries the member's name in slot 0 and the member record in slot
            // 1; both are filled because this node is made by hand.
            f->value.slots[0].ptr = const_cast<char *>(m->name);
            f->value.slots[1].ptr = m;
            s = f;
        }
        cmpbep_essl_type *result = node->type;
        const uint32_t p = cmpbep_essl_type_innermost_precision(m->type);
        // A member is compared at its own precision, and the bool is then converted to the node's
        // type, so all terms joined below agree in type. A nested struct needs none of this: its
        // comparison is made with the node's type and does the same for its own members.
        const int rewrap = m->type->kind != CMPBEP_ESSL_KIND_STRUCT && p != node->type->precision;
        if (rewrap && !(result = cmpbep_essl_type_basic(ctx->types, CMPBEP_ESSL_KIND_BOOL, 1, p, 0)))
            return nullptr;
        cmpbep_essl_node *c = cmpbepp_compare(ctx, side[0], side[1], equal, result, node);
        if (c && rewrap)
            c = cmpbepp_convert(ctx, c, node->type);
        if (!c || !(sum = cmpbepp_join(ctx, sum, c, equal, node)))
            return nullptr;
    }
    return sum;
}

/* n == (for (int k = 0; k < n && l[k] == r[k]; ++k); , k): the loop stops
 * at the first differing element. */
static cmpbep_essl_node *cmpbepp_array_compare(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node, int equal)
{
    cmpbep_essl_node *l = node->children[0], *r = node->children[1];
    const uint32_t n = cmpbep_essl_array_size(l->type);
    cmpbep_essl_type *element = l->type->element;
    // p is the precision of the counter, the bools and the element comparison. It is the higher of
    // the two sides, or 2 when the elements are structs or when neither side reports a precision.
    uint32_t p = 2;
    if (element->kind != CMPBEP_ESSL_KIND_STRUCT) {
        const uint32_t pl = cmpbep_essl_type_innermost_precision(l->type);
        const uint32_t pr = cmpbep_essl_type_innermost_precision(r->type);
        p = pl > pr ? pl : pr;
        if (!p)
            p = 2;
    }
    cmpbep_essl_type *counter_type = cmpbep_essl_type_basic(ctx->types, CMPBEP_ESSL_KIND_INT, 1, p, 0);
    cmpbep_essl_type *bool_p = cmpbep_essl_type_basic(ctx->types, CMPBEP_ESSL_KIND_BOOL, 1, p, 0);
    if (!counter_type || !bool_p)
        return nullptr;
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_PRECISION, p);
    // The hyphen cannot occur in a shader identifier, so the counter cannot clash with a name from
    // the source.
    static const char name[] = "Loop-comparer";
    cmpbep_essl_symbol *counter =
        cmpbep_essl_symbol_new(ctx->arena, name, (int32_t)(sizeof(name) - 1), counter_type, &layout,
                               CMPBEP_ESSL_CATEGORY_VARIABLE, CMPBEP_ESSL_CLASS_LOCAL, 0, (int32_t)node->source_offset);
    cmpbep_essl_node *zero = cmpbep_essl_lower_int_constant(ctx, 0, node);
    cmpbep_essl_node *count = cmpbep_essl_lower_int_constant(ctx, n, node);
    if (!counter || !zero || !count)
        return nullptr;
    // The two constants were made highp. They take the counter's type so that the initial value,
    // the range test and the final comparison all have operands of one type.
    zero->type = count->type = counter_type;
    cmpbep_essl_node *init = cmpbepp_at(cmpbep_essl_node_new_declaration(ctx->arena, counter, zero), node, nullptr);
    cmpbep_essl_node *k[5];
    // Each use of the counter gets its own reference node: the range test, the index on l, the
    // index on r, the increment and the final value, in that order.
    for (cmpbep_essl_node *&ref : k)
        if (!(ref = cmpbepp_variable(ctx, counter, node)))
            return nullptr;
    // The range test must stay the left operand of the `and` below. Evaluation stops there once
    // the counter reaches n, so element n is never read.
    cmpbep_essl_node *in_range = cmpbepp_binary(ctx, k[0], CMPBEPP_OP_LT_INT, count, bool_p, node);
    cmpbep_essl_node *le = cmpbepp_at(cmpbep_essl_node_new_index(ctx->arena, l, k[1], nullptr), node, element);
    cmpbep_essl_node *re = cmpbepp_at(cmpbep_essl_node_new_index(ctx->arena, r, k[2], nullptr), node, element);
    le = cmpbepp_raise(ctx, le, p);
    re = cmpbepp_raise(ctx, re, p);
    // The elements are compared for equality here even when the node is an inequality. Only the
    // final comparison of the counter with n depends on `equal`.
    cmpbep_essl_node *same = le && re ? cmpbepp_compare(ctx, le, re, 1, bool_p, node) : nullptr;
    cmpbep_essl_node *condition =
        in_range && same ? cmpbepp_binary(ctx, in_range, CMPBEP_ESSL_OP_AND, same, bool_p, node) : nullptr;
    cmpbep_essl_node *step =
        cmpbepp_at(cmpbep_essl_node_new_unary(ctx->arena, CMPBEPP_OP_INC, k[3]), node, counter_type);
    // The loop has no body: the condition does the comparing and the step moves on.
    cmpbep_essl_node *loop = init && condition && step
                                 ? cmpbepp_at(cmpbep_essl_node_new_for(ctx->arena, init, condition, step, nullptr),
                                              node, nullptr)
                                 : nullptr;
    // The comma runs the loop first and then yields the counter. With n = 4 and the first
    // difference at element 2 it yields 2, so == is false and != is true. With no difference it
    // yields 4, and == is true.
    cmpbep_essl_node *reached =
        loop ? cmpbepp_binary(ctx, loop, CMPBEP_ESSL_OP_COMMA, k[4], counter_type, node) : nullptr;
    // The vector code is used on two scalars on purpose of the rules: cmpbepp_vector_compare sees
    // size 1 and turns it into the scalar integer comparison.
    return reached ? cmpbepp_lowered(ctx, cmpbepp_binary(ctx, count,
                                                         equal ? CMPBEPP_OP_EQ_VECTOR_INT : CMPBEPP_OP_NE_VECTOR_INT,
                                                         reached, bool_p, node))
                   : nullptr;
}

/* ---- Compound assignments ------------------------------------------------------------ */

/* A copy of the target to read it again: swizzles, vector indexes and
 * other steps are copied down the first child; field selections, array and
 * matrix indexes and references are shared. */
static cmpbep_essl_node *cmpbepp_copy_target(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *target)
{
    // `slot` is the place where the next node of the copy belongs, at first the result itself and
    // then the first child of the last copy. For a[i].xy the swizzle is copied and a[i] is then
    // hung below it unchanged, which ends the loop.
    cmpbep_essl_node *top = nullptr, **slot = &top;
    for (cmpbep_essl_node *at = target; at;) {
        const uint32_t kind = cmpbep_essl_node_kind(at);
        const int shared = kind == CMPBEP_ESSL_NODE_VARIABLE || kind == CMPBEP_ESSL_NODE_CHECKER_REFERENCE ||
                           (kind == CMPBEP_ESSL_NODE_UNARY && at->op.op == CMPBEP_ESSL_OP_MEMBER) ||
                           (kind == CMPBEP_ESSL_NODE_BINARY && at->op.op == CMPBEP_ESSL_OP_INDEX && at->children[0] &&
                            at->children[0]->type &&
                            (cmpbep_essl_type_is_array(at->children[0]->type) ||
                             at->children[0]->type->kind == CMPBEP_ESSL_KIND_MATRIX));
        if (shared) {
            *slot = at;
            break;
        }
        cmpbep_essl_node *copy = cmpbep_essl_node_copy(ctx->arena, at);
        if (!copy)
            return nullptr;
        // Array and matrix indexes were shared and have left the loop, so an index met here
        // selects a component of a vector. The copy, which is read, gets the vector index code;
        // the target, which is written, keeps the original one.
        if (kind == CMPBEP_ESSL_NODE_BINARY && at->op.op == CMPBEP_ESSL_OP_INDEX)
            copy->op.op = CMPBEPP_OP_INDEX_VECTOR;
        *slot = copy;
        if (!copy->child_count)
            break;
        slot = &copy->children[0];
        at = at->children[0];
    }
    return top;
}

static cmpbep_essl_node *cmpbepp_compound(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    // The order of this table follows the compound codes 62 to 71, since the entry is found by
    // subtracting 62. Code 64 picks entry 2, so a *= b becomes a = a * b.
    static const uint32_t ops[10] = {CMPBEP_ESSL_OP_ADD,     CMPBEP_ESSL_OP_SUB,    CMPBEP_ESSL_OP_MUL,
                                     CMPBEP_ESSL_OP_DIV,     CMPBEP_ESSL_OP_MOD,    CMPBEP_ESSL_OP_SHL,
                                     CMPBEP_ESSL_OP_SHR,     CMPBEP_ESSL_OP_BIT_AND, CMPBEP_ESSL_OP_BIT_OR,
                                     CMPBEP_ESSL_OP_BIT_XOR};
    const uint32_t op = node->op.op;
    // Any other code leaves the node alone. The plain assignment built below passes through
    // cmpbep_essl_lower_node again and stops here, which ends the recursion.
    if (op < 62 || op > 71)
        return node;
    cmpbep_essl_node *target = node->children[0];
    // The target must lead to a variable, because it is about to be both read and written.
    // Otherwise an internal error is logged at the assignment and null is returned.
    if (!cmpbep_essl_node_lvalue_symbol(target)) {
        cmpbep_log_report(ctx->log, CMPBEP_LOG_KIND_INTERNAL, node->source_offset,
                          "Compound assignment without a variable\n");
        return nullptr;
    }
    // The target appears twice in the new assignment, once written and once read, so the reading
    // side gets its own nodes where the copy rule asks for them.
    cmpbep_essl_node *copy = cmpbepp_copy_target(ctx, target);
    cmpbep_essl_node *value =
        copy ? cmpbepp_binary(ctx, copy, ops[op - 62], node->children[1], copy->type, node) : nullptr;
    cmpbep_essl_node *assign =
        value ? cmpbepp_at(cmpbep_essl_node_new_assign(ctx->arena, target, CMPBEP_ESSL_OP_ASSIGN, value), node,
                           node->type)
              : nullptr;
    // The value is lowered only now, replacing the child the assignment was built with. This is
    // where m *= n on matrices becomes a matrix product, and where v *= 2.0 on a vector has its
    // scalar repeated.
    if (!assign || !(assign->children[1] = cmpbepp_lowered(ctx, value)))
        return nullptr;
    return cmpbep_essl_lower_node(ctx, assign);
}

/* ---- Per-node rules ------------------------------------------------------------------- */

static cmpbep_essl_node *cmpbepp_lower_binary(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    // An operand or a type may be missing, and the rules below read both types, so such a node is
    // returned unchanged.
    cmpbep_essl_node *l = node->children[0], *r = node->children[1];
    if (!l || !r || !l->type || !r->type)
        return node;
    switch (node->op.op) {
    case CMPBEP_ESSL_OP_ADD:
    case CMPBEP_ESSL_OP_SUB:
    case CMPBEP_ESSL_OP_DIV:
        return cmpbepp_is_matrix(l) || cmpbepp_is_matrix(r) ? cmpbep_essl_lower_matrix_binary(ctx, node, node->op.op)
                                                             : node;
    case CMPBEP_ESSL_OP_MUL: return cmpbepp_multiply(ctx, node);
    case CMPBEP_ESSL_OP_MOD: {
        // l % r becomes l - r * (l / r): for 7 % 3 the quotient is 2, the product 6 and the result
        // 1. Quotient and product are lowered here, so a scalar divisor of a vector is widened in
        // them. The subtraction is returned plain and is widened by cmpbep_essl_lower_node.
        cmpbep_essl_node *quotient = cmpbepp_lowered(ctx, cmpbepp_binary(ctx, l, CMPBEP_ESSL_OP_DIV, r, node->type, node));
        cmpbep_essl_node *product =
            quotient ? cmpbepp_lowered(ctx, cmpbepp_binary(ctx, r, CMPBEP_ESSL_OP_MUL, quotient, node->type, node))
                     : nullptr;
        return product ? cmpbepp_binary(ctx, l, CMPBEP_ESSL_OP_SUB, product, node->type, node) : nullptr;
    }
    default: break;
    }
    int equal = 0;
    switch (cmpbepp_comparison(node, &equal)) {
    case 0: return node;
    case CMPBEPP_OP_EQ_MATRIX:
    case CMPBEPP_OP_NE_MATRIX: return cmpbepp_matrix_compare(ctx, node, equal);
    case CMPBEPP_OP_EQ_STRUCT:
    case CMPBEPP_OP_NE_STRUCT: return cmpbepp_struct_compare(ctx, node, equal);
    case CMPBEPP_OP_EQ_ARRAY:
    case CMPBEPP_OP_NE_ARRAY: return cmpbepp_array_compare(ctx, node, equal);
    // Only the four vector codes are left at this point, with == and != on vectors as well as
    // equal() and notEqual().
    default: return cmpbepp_vector_compare(ctx, node, equal);
    }
}

/* Which operands of a node widen when its type is a vector: a bit per
 * operand. */
static uint32_t cmpbepp_widened_operands(const cmpbep_essl_node *node)
{
    // Bit i stands for child i: 3 covers both operands of a binary node, 7 the first three of a
    // built-in. The range tests depend on the numeric order of the checker's operator codes, so
    // reordering those codes changes which operators widen.
    const uint32_t kind = cmpbep_essl_node_kind(node), op = node->op.op;
    if (kind == CMPBEP_ESSL_NODE_BINARY)
        return (op >= CMPBEP_ESSL_OP_ADD && op <= CMPBEP_ESSL_OP_DIV) ||
                       (op >= CMPBEP_ESSL_OP_COMMA && op <= CMPBEP_ESSL_OP_BIT_XOR) || op == CMPBEP_ESSL_OP_SHL ||
                       op == CMPBEP_ESSL_OP_SHR
                   ? 3u
                   : 0u;
    if (kind != CMPBEP_ESSL_NODE_BUILTIN_OP)
        return 0;
    switch (op) {
    // These built-ins accept scalars beside a vector. In clamp(v, 0.0, 1.0) the two limits are
    // widened, while v already has the right size and is skipped by the caller.
    case CMPBEP_ESSL_BI_CLAMP:
    case CMPBEP_ESSL_BI_SMOOTHSTEP: return 7u;
    case CMPBEP_ESSL_BI_MOD:
    case CMPBEP_ESSL_BI_MIN:
    case CMPBEP_ESSL_BI_MAX:
    case CMPBEP_ESSL_BI_STEP: return 3u;
    default: return 0;
    }
}

static int cmpbepp_is_basic_kind(uint32_t kind)
{
    return kind == CMPBEP_ESSL_KIND_FLOAT || kind == CMPBEP_ESSL_KIND_INT || kind == CMPBEP_ESSL_KIND_BOOL;
}

// Repeats scalar operands to the size of the node's vector type, so that v + f on a vec3 becomes v
// + f.xxx. The node is edited in place and returned. Nodes of scalar, matrix or struct type are
// left alone, as are operands that are not basic scalars.
static cmpbep_essl_node *cmpbepp_widen(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    const cmpbep_essl_type *t = node->type;
    const uint32_t operands = cmpbepp_widened_operands(node);
    if (!operands || !t || !cmpbepp_is_basic_kind(t->kind) || t->vector_size <= 1)
        return node;
    // The mask describes at most three operands, hence the limit.
    for (uint32_t i = 0; i < node->child_count && i < 3; ++i) {
        cmpbep_essl_node *x = node->children[i];
        if (!(operands & (1u << i)) || !x || !x->type || !cmpbepp_is_basic_kind(x->type->kind) ||
            x->type->vector_size != 1)
            continue;
        if (!(node->children[i] = cmpbepp_splat(ctx, x, 0, t->vector_size)))
            return nullptr;
    }
    return node;
}

// Applies the rule for this one node and returns either the node or its replacement. The children
// must be lowered already: they are not visited here. The function does not record the result;
// only the tree walk does that.
cmpbep_essl_node *cmpbep_essl_lower_node(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    cmpbep_essl_node *out = node;
    const cmpbep_essl_type *t = node->type;
    switch (cmpbep_essl_node_kind(node)) {
    case CMPBEP_ESSL_NODE_UNARY:
        if (t && t->kind == CMPBEP_ESSL_KIND_MATRIX && node->op.op >= CMPBEP_ESSL_OP_PRE_INC &&
            node->op.op <= CMPBEP_ESSL_OP_PLUS) {
            // A unary operator on a matrix is applied to each column, so -m on a 2x2 matrix
            // becomes a constructor of -m[0] and -m[1]. The range test covers the operator codes
            // from pre-increment to plus and again depends on their order.
            cmpbep_essl_node *operand = node->children[0];
            out = cmpbepp_at(cmpbep_essl_node_new_constructor(ctx->arena, t->count), node, node->type);
            for (uint32_t i = 0; out && i < t->count; ++i) {
                cmpbep_essl_node *column = cmpbepp_part(ctx, operand, i);
                if (!column || !(out->children[i] = cmpbepp_at(
                                     cmpbep_essl_node_new_unary(ctx->arena, node->op.op, column), node, t->element)))
                    out = nullptr;
            }
        }
        break;
    case CMPBEP_ESSL_NODE_ASSIGN: out = cmpbepp_compound(ctx, node); break;
    case CMPBEP_ESSL_NODE_CONSTANT:
        if (t && t->kind == CMPBEP_ESSL_KIND_MATRIX)
            out = cmpbep_essl_lower_split_matrix_constant(ctx, node);
        else if (t && t->kind == CMPBEP_ESSL_KIND_ARRAY)
            out = cmpbep_essl_lower_split_array_constant(ctx, node);
        break;
    case CMPBEP_ESSL_NODE_BUILTIN_OP: out = cmpbepp_lower_builtin(ctx, node); break;
    case CMPBEP_ESSL_NODE_CONVERSION:
        if (t && (t->kind == CMPBEP_ESSL_KIND_MATRIX || t->kind == CMPBEP_ESSL_KIND_ARRAY) && node->children[0])
            out = cmpbepp_split_conversion(ctx, node);
        break;
    case CMPBEP_ESSL_NODE_BINARY: out = cmpbepp_lower_binary(ctx, node); break;
    default: break;
    }
    // Makers and rules report a failed allocation by returning null and nothing else; it is
    // written to the log here.
    if (!out) {
        cmpbepp_oom(ctx);
        return nullptr;
    }
    // Widening comes last because a rule may return a new binary node that still has a scalar
    // operand, as the rule for % does.
    return cmpbepp_widen(ctx, out);
}

/* ---- Tree walk ---------------------------------------------------------------------- */

static cmpbep_essl_node *cmpbepp_replacement(const cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node)
{
    // ctx->done maps a node to its lowered form. Null means the node has not been finished yet,
    // since the walk stores no null values.
    void *value = nullptr;
    return cutils_ptrdict_lookup(&ctx->done, (uintptr_t)node, &value) == 0 ? static_cast<cmpbep_essl_node *>(value)
                                                                           : nullptr;
}

// Visits children before their parent with an explicit stack. A node is first pushed back with its
// tag, below its children, so it comes up again once they are all finished; only then are the
// rules applied. Returns the replacement of the root, or null after logging a failure.
cmpbep_essl_node *cmpbep_essl_lower_tree(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *root)
{
    if (!root)
        return nullptr;
    cmpbep_essl_node_stack pending;
    cmpbep_essl_node_stack_init(&pending, ctx->arena);
    if (!cmpbep_essl_node_stack_push(&pending, root))
        return cmpbepp_oom(ctx), nullptr;
    while (cmpbep_essl_node *item = cmpbep_essl_node_stack_pop(&pending)) {
        const int second = (reinterpret_cast<uintptr_t>(item) & 1u) != 0;
        cmpbep_essl_node *n = reinterpret_cast<cmpbep_essl_node *>(reinterpret_cast<uintptr_t>(item) & ~(uintptr_t)1);
        // A node with two parents can be pushed twice before it is finished. The later entry finds
        // its replacement and is dropped, so the rules run once per node.
        if (cmpbepp_replacement(ctx, n))
            continue;
        if (!second) {
            if (!cmpbep_essl_node_stack_push(&pending, cmpbepp_tag(n)))
                return cmpbepp_oom(ctx), nullptr;
            // Pushed from last to first, so that child 0 is taken off the stack first and children
            // are lowered in source order.
            for (uint32_t i = n->child_count; i-- > 0;)
                if (n->children[i] && !cmpbepp_replacement(ctx, n->children[i]) &&
                    !cmpbep_essl_node_stack_push(&pending, n->children[i]))
                    return cmpbepp_oom(ctx), nullptr;
            continue;
        }
        // The parent is pointed at the lowered children before its own rule runs, because the
        // rules look at operand types and kinds, such as a constant that has become a constructor.
        for (uint32_t i = 0; i < n->child_count; ++i)
            if (cmpbep_essl_node *r = n->children[i] ? cmpbepp_replacement(ctx, n->children[i]) : nullptr)
                n->children[i] = r;
        cmpbep_essl_node *r = cmpbep_essl_lower_node(ctx, n);
        // The result is recorded under the old node and also under itself. Without the second
        // entry, meeting the result again through another parent would lower it twice, which
        // breaks nodes whose operands changed meaning, such as a determinant that now takes
        // columns.
        if (!r || cutils_ptrdict_insert(&ctx->done, (uintptr_t)n, r) != 0 ||
            (r != n && cutils_ptrdict_insert(&ctx->done, (uintptr_t)r, r) != 0))
            return cmpbepp_oom(ctx), nullptr;
    }
    return cmpbepp_replacement(ctx, root);
}

/* ---- Aggregate results --------------------------------------------------------------- */

int cmpbep_essl_lower_rewrite_returns(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *statement,
                                      cmpbep_essl_node *result)
{
    // Turns each `return e;` below `statement` into a block { result = e; return; }. `result` is
    // only a pattern: each store gets its own copy of that reference.
    cmpbep_essl_node_stack pending;
    cmpbep_essl_node_stack_init(&pending, ctx->arena);
    if (statement && !cmpbep_essl_node_stack_push(&pending, statement))
        return cmpbepp_oom(ctx);
    while (cmpbep_essl_node *n = cmpbep_essl_node_stack_pop(&pending)) {
        if (cmpbep_essl_node_kind(n) == CMPBEP_ESSL_NODE_RETURN) {
            cmpbep_essl_node *value = n->child_count ? n->children[0] : nullptr;
            if (!value)
                continue;
            // The return is copied before the node is changed, because the node itself becomes the
            // block. Keeping the node in place means that whatever points to it, such as an `if`
            // branch, stays correct without an update.
            cmpbep_essl_node *ret = cmpbep_essl_node_copy(ctx->arena, n);
            cmpbep_essl_node *target = cmpbep_essl_node_copy(ctx->arena, result);
            cmpbep_essl_node *store =
                ret && target ? cmpbep_essl_node_new_assign(ctx->arena, target, CMPBEP_ESSL_OP_ASSIGN, value) : nullptr;
            // A return with a value has one child; the block needs room for two, the store and the
            // bare return.
            if (!cmpbepp_at(store, n, result->type) || !cmpbep_essl_node_set_child_count(n, 2, ctx->arena))
                return cmpbepp_oom(ctx);
            ret->children[0] = nullptr;
            cmpbep_essl_node_set_kind(n, CMPBEP_ESSL_NODE_BLOCK);
            n->op.op = 0;
            n->type = nullptr;
            n->children[0] = store;
            n->children[1] = ret;
            // The new children are not pushed: the copied return has no value any more, and the
            // store is an expression.
            continue;
        }
        /* Returns are statements: expressions need no visit. */
        const uint32_t kind = cmpbep_essl_node_kind(n);
        // The test takes the node kinds from continue to block as the statements, so it depends on
        // the order of the kind values. A new kind of statement must fall inside this range for
        // its returns to be found.
        if (kind < CMPBEP_ESSL_NODE_CONTINUE || kind > CMPBEP_ESSL_NODE_BLOCK)
            continue;
        for (uint32_t i = 0; i < n->child_count; ++i)
            if (n->children[i] && !cmpbep_essl_node_stack_push(&pending, n->children[i]))
                return cmpbepp_oom(ctx);
    }
    return 1;
}

static int cmpbepp_is_aggregate(const cmpbep_essl_type *type)
{
    return type && (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_MATRIX ||
                    type->kind == CMPBEP_ESSL_KIND_ARRAY);
}

/* One call of a function that now returns through `result` (its last
 * parameter): the call, in place, becomes (call with the temporary, the
 * temporary), and the temporary is declared at the start of the caller. */
static int cmpbepp_rewrite_call(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *call, cmpbep_essl_symbol *caller,
                                const cmpbep_essl_symbol *result, cmpbep_essl_type *void_type)
{
    // The temporary has the type and layout of the result parameter and is local to the caller.
    // Each call gets its own, so two calls in one expression do not overwrite each other's result.
    const char *name = cmpbep_unique_name(&ctx->names, call);
    cmpbep_essl_symbol *temp =
        name ? cmpbep_essl_symbol_new(ctx->arena, name, (int32_t)strlen(name), result->type, &result->layout,
                                      CMPBEP_ESSL_CATEGORY_VARIABLE, CMPBEP_ESSL_CLASS_LOCAL, 0,
                                      (int32_t)call->source_offset)
             : nullptr;
    if (!temp)
        return 0;
    // Two separate references to the temporary: one is the new last argument, the other is the
    // value of the whole expression.
    cmpbep_essl_node *argument = cmpbepp_variable(ctx, temp, call);
    cmpbep_essl_node *value = cmpbepp_variable(ctx, temp, call);
    // The call is copied while it still is a call. The copy holds the same argument nodes, so in
    // f(f(x)) the inner call, which is rewritten later in its own place, is still the argument of
    // the outer copy.
    cmpbep_essl_node *copy = cmpbep_essl_node_copy(ctx->arena, call);
    if (!argument || !value || !copy || !cmpbep_essl_node_append_child(ctx->log, copy, argument, ctx->arena))
        return 0;
    copy->type = void_type;
    if (!cmpbep_essl_node_set_child_count(call, 2, ctx->arena))
        return 0;
    cmpbep_essl_node_set_kind(call, CMPBEP_ESSL_NODE_BINARY);
    call->op.op = CMPBEP_ESSL_OP_COMMA;
    // This slot held the callee, which has no meaning on a comma node; the copy made above is the
    // call now.
    call->value.slots[0].ptr = nullptr;
    call->children[0] = copy;
    call->children[1] = value;
    call->type = temp->type;
    // Declaring the temporary at the start of the function body makes it visible wherever the call
    // stands, also inside a loop condition or a nested expression.
    cmpbep_essl_node *body = static_cast<cmpbep_essl_node *>(caller->body);
    cmpbep_essl_node *declaration = cmpbepp_at(cmpbep_essl_node_new_declaration(ctx->arena, temp, nullptr), call,
                                               nullptr);
    return declaration && body && cmpbep_essl_node_prepend_child(ctx->log, body, declaration, ctx->arena);
}

/* A call of a function that returns an aggregate, with the function whose
 * body holds it. */
struct cmpbepp_call_site {
    cmpbepp_call_site *next;
    cmpbep_essl_node *call;
    // Needed because the temporary is declared in this function's body, not in that of the callee.
    cmpbep_essl_symbol *caller;
};

/* The call sites of one such function, callers in program order and calls
 * in source order. */
struct cmpbepp_call_sites {
    // `tail` points at the last `next` field, or at `head` while the list is empty, so appending
    // needs no search. Since it can point into the record itself, a record must not be moved or
    // copied once set up.
    cmpbepp_call_site *head, **tail;
};

/* One walk over every function body that files each call of a function
 * returning an aggregate under its callee (ctx->calls), in the order the
 * rewrite takes them: callers in program order, calls in source order.
 * Rewriting a call turns it into (call with the temporary, the temporary)
 * in place and adds declarations without calls, so the filed nodes and
 * their order stay those a fresh walk would find. 1, or 0 without memory. */
static int cmpbepp_collect_aggregate_calls(cmpbep_essl_lower_context *ctx)
{
    // The records are all made before the walk, so a call is filed whatever the order of caller
    // and callee in the list. A function without a body gets no record, and calls to it stay as
    // they are.
    for (cmpbep_essl_symbol_cell *f = ctx->program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; f; f = f->next) {
        if (!f->symbol->body || !cmpbepp_is_aggregate(f->symbol->type) ||
            cutils_ptrdict_contains(&ctx->calls, (uintptr_t)f->symbol))
            continue;
        cmpbepp_call_sites *sites =
            static_cast<cmpbepp_call_sites *>(cmpbep_pool_alloc(ctx->arena, sizeof(cmpbepp_call_sites)));
        if (!sites)
            return 0;
        sites->head = nullptr;
        sites->tail = &sites->head;
        if (cutils_ptrdict_insert(&ctx->calls, (uintptr_t)f->symbol, sites) != 0)
            return 0;
    }
    cmpbep_essl_node_stack pending;
    cmpbep_essl_node_stack_init(&pending, ctx->arena);
    for (cmpbep_essl_symbol_cell *f = ctx->program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; f; f = f->next) {
        cmpbep_essl_node *body = static_cast<cmpbep_essl_node *>(f->symbol->body);
        if (!body || !cmpbep_essl_node_stack_push(&pending, body))
            continue;
        while (cmpbep_essl_node *n = cmpbep_essl_node_stack_pop(&pending)) {
            void *found;
            // Slot 0 of a call names the callee; a callee without a record is not of interest. The
            // children are visited in either case, since an argument may hold another call.
            if (cmpbep_essl_node_kind(n) == CMPBEP_ESSL_NODE_CALL &&
                cutils_ptrdict_lookup(&ctx->calls, (uintptr_t)n->value.slots[0].ptr, &found) == 0) {
                cmpbepp_call_sites *sites = static_cast<cmpbepp_call_sites *>(found);
                cmpbepp_call_site *site =
                    static_cast<cmpbepp_call_site *>(cmpbep_pool_alloc(ctx->arena, sizeof(cmpbepp_call_site)));
                if (!site)
                    return 0;
                *site = {nullptr, n, f->symbol};
                *sites->tail = site;
                sites->tail = &site->next;
            }
            // Pushed in reverse so that nodes come off in source order, an outer call before the
            // calls in its arguments.
            for (uint32_t i = n->child_count; i-- > 0;)
                if (n->children[i] && !cmpbep_essl_node_stack_push(&pending, n->children[i]))
                    return 0;
        }
    }
    return 1;
}

/* The calls of `function` in every function body, as filed. */
static int cmpbepp_rewrite_calls(cmpbep_essl_lower_context *ctx, cmpbep_essl_symbol *function,
                                 const cmpbep_essl_symbol *result, cmpbep_essl_type *void_type)
{
    // No record means there is nothing to rewrite, which counts as success. A record with an empty
    // list, for a function that is never called, passes through the loop in the same way.
    void *found;
    if (cutils_ptrdict_lookup(&ctx->calls, (uintptr_t)function, &found) != 0)
        return 1;
    for (cmpbepp_call_site *site = static_cast<cmpbepp_call_sites *>(found)->head; site; site = site->next)
        if (!cmpbepp_rewrite_call(ctx, site->call, site->caller, result, void_type))
            return 0;
    return 1;
}

static int cmpbepp_return_through_parameter(cmpbep_essl_lower_context *ctx, cmpbep_essl_symbol *function)
{
    // The return type is copied before the function becomes void. The copy types both the new
    // parameter and the temporaries in the callers.
    cmpbep_essl_type *returned = cmpbep_essl_type_copy(ctx->arena, function->type);
    cmpbep_essl_type *void_type = cmpbep_essl_type_alloc(ctx->arena);
    if (!returned || !void_type)
        return 0;
    void_type->kind = CMPBEP_ESSL_KIND_VOID;
    // From here on the function no longer counts as returning an aggregate, so a second entry for
    // it in the function list is passed over by cmpbep_essl_lower_program.
    function->type = void_type;
    // The percent sign cannot occur in a shader identifier, so the name cannot clash with a
    // parameter of the function.
    static const char name[] = "%retval";
    // The function's layout moves to the parameter with the direction set to out. It must be
    // copied before the function's own layout is reset further down.
    cmpbep_essl_layout layout = function->layout;
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_DIRECTION, cmpbepp_direction_out);
    cmpbep_essl_symbol *result =
        cmpbep_essl_symbol_new(ctx->arena, name, (int32_t)(sizeof(name) - 1), returned, &layout,
                               CMPBEP_ESSL_CATEGORY_PARAMETER, CMPBEP_ESSL_CLASS_LOCAL, 0, function->position);
    cmpbep_essl_member *parameter =
        result ? cmpbep_essl_member_new(ctx->arena, returned, &layout, name, (uint32_t)(sizeof(name) - 1), nullptr, 0)
               : nullptr;
    if (!parameter)
        return 0;
    parameter->symbol = result;
    cmpbep_essl_layout_init(&function->layout);
    // The parameter goes to the end of the list, matching cmpbepp_rewrite_call, which appends the
    // temporary as the last argument. Its index is the number of parameters before it: 2 for a
    // function that had two.
    cmpbep_essl_member **tail = reinterpret_cast<cmpbep_essl_member **>(&function->parameters);
    uint32_t index = 0;
    for (; *tail; tail = &(*tail)->next)
        index++;
    parameter->index = index;
    *tail = parameter;
    cmpbep_essl_node *body = static_cast<cmpbep_essl_node *>(function->body);
    // This one reference is the pattern that cmpbep_essl_lower_rewrite_returns copies for each
    // return.
    cmpbep_essl_node *reference = body ? cmpbepp_variable(ctx, result, body) : nullptr;
    return reference && cmpbep_essl_lower_rewrite_returns(ctx, body, reference) &&
           cmpbepp_rewrite_calls(ctx, function, result, void_type);
}

int cmpbep_essl_lower_map_definitions(cmpbep_essl_lower_context *ctx)
{
    // Fills ctx->definitions, which maps a function symbol to its definition node among the root's
    // children. Other declarations are skipped. Returns 0 only when the table cannot grow; a
    // program without a root gives an empty table.
    const cmpbep_essl_node *root = ctx->program->root;
    for (uint32_t i = 0; root && i < root->child_count; ++i) {
        cmpbep_essl_node *d = root->children[i];
        if (!d || cmpbep_essl_node_kind(d) != CMPBEP_ESSL_NODE_FUNCTION_DEFINITION || !d->op.ptr)
            continue;
        void *seen;
        if (cutils_ptrdict_lookup(&ctx->definitions, (uintptr_t)d->op.ptr, &seen) == 0)
            continue; /* the first definition stands */
        if (cutils_ptrdict_insert(&ctx->definitions, (uintptr_t)d->op.ptr, d) != 0)
            return 0;
    }
    return 1;
}

/* The definition node of a function in the translation unit, or null. */
static cmpbep_essl_node *cmpbepp_definition(const cmpbep_essl_lower_context *ctx, const cmpbep_essl_symbol *function)
{
    void *definition;
    return cutils_ptrdict_lookup(&ctx->definitions, (uintptr_t)function, &definition) == 0
               ? static_cast<cmpbep_essl_node *>(definition)
               : nullptr;
}

int cmpbep_essl_lower_program(cmpbep_pool *arena, cmpbep_essl_type_cache *types, cmpbep_essl_program *program,
                              cmpbep_log *log)
{
    // Runs in a fixed order: file the calls, move aggregate results to out parameters, then lower
    // each body. Calls must be filed while the callees still have their aggregate types, and both
    // rewrites must come before lowering, which replaces nodes and would leave the filed calls
    // outside the tree.
    cmpbep_essl_lower_context ctx;
    ctx.arena = arena;
    ctx.program = program;
    ctx.log = log;
    ctx.types = types;
    cmpbep_unique_names_init(&ctx.names, arena, "%temp");
    // The tables allocate from the arena given by the caller, so nothing is released here on
    // success or on failure.
    cutils_ptrdict_init(&ctx.done, arena, cmpbep_pool_alloc_cb, nullptr);
    cutils_ptrdict_init(&ctx.definitions, arena, cmpbep_pool_alloc_cb, nullptr);
    cutils_ptrdict_init(&ctx.calls, arena, cmpbep_pool_alloc_cb, nullptr);
    /* One walk over the bodies for the calls, not one per function. */
    if (!cmpbepp_collect_aggregate_calls(&ctx))
        return cmpbepp_oom(&ctx);
    // The assignments and comma expressions this step creates are ordinary nodes of the bodies, so
    // the lowering below treats them like the rest.
    for (cmpbep_essl_symbol_cell *f = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; f; f = f->next)
        if (f->symbol->body && cmpbepp_is_aggregate(f->symbol->type) && !cmpbepp_return_through_parameter(&ctx, f->symbol))
            return cmpbepp_oom(&ctx);
    /* One walk over the declarations, not one per function: long chains
     * of functions stay linear. */
    if (!cmpbep_essl_lower_map_definitions(&ctx))
        return cmpbepp_oom(&ctx);
    for (cmpbep_essl_symbol_cell *f = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; f; f = f->next) {
        cmpbep_essl_node *body = static_cast<cmpbep_essl_node *>(f->symbol->body);
        if (!body)
            continue;
        // Nodes finished for one body stay in ctx.done for the next ones. A failure has already
        // been logged by the walk, hence the plain 0.
        cmpbep_essl_node *lowered = cmpbep_essl_lower_tree(&ctx, body);
        if (!lowered)
            return 0;
        f->symbol->body = lowered;
        // The body is reachable from the symbol and from the definition node in the tree, and both
        // must lead to the lowered one. The definition is changed only if its first child was this
        // very body.
        if (cmpbep_essl_node *definition = cmpbepp_definition(&ctx, f->symbol))
            if (definition->child_count && definition->children[0] == body)
                definition->children[0] = lowered;
    }
    return 1;
}
