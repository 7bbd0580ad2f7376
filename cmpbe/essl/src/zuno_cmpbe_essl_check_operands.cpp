/* The checker's operand rules: result types of binary expressions (no
 * implicit conversions: exact matches, scalar widening and the matrix
 * products), typed comparison codes, subscripts, and the l-value rules of
 * everything that is written. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

// True for any vector size and either signedness. Bool and matrix types give 0, so callers that
// accept matrices test for them separately.
static int cmpbepp_is_numeric(const cmpbep_essl_type *t)
{
    return t->kind == CMPBEP_ESSL_KIND_FLOAT || t->kind == CMPBEP_ESSL_KIND_INT;
}
static int cmpbepp_is_matrix(const cmpbep_essl_type *t)
{
    return t->kind == CMPBEP_ESSL_KIND_MATRIX;
}
static int cmpbepp_is_int(const cmpbep_essl_type *t)
{
    return t->kind == CMPBEP_ESSL_KIND_INT;
}
static int cmpbepp_is_float_scalar(const cmpbep_essl_type *t)
{
    return t->kind == CMPBEP_ESSL_KIND_FLOAT && t->vector_size == 1;
}
static int cmpbepp_is_float_vector(const cmpbep_essl_type *t)
{
    return t->kind == CMPBEP_ESSL_KIND_FLOAT && t->vector_size > 1;
}
// A matrix is `count` columns, each of type `element`, so the row count is the vector size of one
// column: mat2x3 has `count` 2 and 3 rows. The 0 for a null element can never match a float
// vector, whose size is above 1.
static uint32_t cmpbepp_rows(const cmpbep_essl_type *m)
{
    return m->element ? m->element->vector_size : 0;
}
static int cmpbepp_same(const cmpbep_essl_type *a, const cmpbep_essl_type *b)
{
    return cmpbep_essl_check_types_equal(a, b);
}
/* A storage-buffer array whose size is only known at run time. */
static int cmpbepp_runtime_array(const cmpbep_essl_type *t)
{
    // A zero count is treated like the explicit flag. The comparison operators refuse such arrays
    // because there is no static size to compare.
    return t->kind == CMPBEP_ESSL_KIND_ARRAY && (t->runtime_sized || t->count == 0);
}

static cmpbep_essl_node *cmpbepp_fail(cmpbep_essl_checker *checker, const cmpbep_essl_node *node, uint32_t code,
                                      const char *message)
{
    // The null result lets a rule report and leave in one return statement. The node keeps
    // whatever type it had before.
    cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(code), node, "%s", message);
    return nullptr;
}

// `format` must hold exactly two %s, filled with the names of `a` and then `b`.
static cmpbep_essl_node *cmpbepp_fail_types(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                            uint32_t code, const char *format, const cmpbep_essl_type *a,
                                            const cmpbep_essl_type *b)
{
    const char *first = cmpbep_essl_checker_type_name(checker, a);
    const char *second = cmpbep_essl_checker_type_name(checker, b);
    cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(code), node, format, first, second);
    return nullptr;
}

static cmpbep_essl_node *cmpbepp_result(cmpbep_essl_node *node, cmpbep_essl_type *type)
{
    // The pointer is stored as it is, so a result often shares the type object of an operand.
    // Changing a type through one node would show in the others.
    node->type = type;
    return node;
}

static cmpbep_essl_node *cmpbepp_oom(cmpbep_essl_checker *checker)
{
    // The caller sees the same null as for a type error; only the flag in the log tells the two
    // apart.
    cmpbep_log_set_out_of_memory(checker->log);
    return nullptr;
}

static const char *const cmpbepp_arith_mismatch = "Type mismatch in arithmetic operation between '%s' and '%s'\n";

/* +, -, *, /: rules in order; `compound` leaves out the forms whose result
 * is not the left type. */
static cmpbep_essl_node *cmpbepp_arithmetic(cmpbep_essl_checker *checker, cmpbep_essl_node *node, uint32_t op,
                                            cmpbep_essl_type *l, cmpbep_essl_type *r, int compound)
{
    const int mul = op == CMPBEP_ESSL_OP_MUL;
    const int lm = cmpbepp_is_matrix(l), rm = cmpbepp_is_matrix(r);
    // Matrices are let in by their own test because the numeric predicate excludes them. Bools,
    // structs, arrays and samplers stop here, so the rules below deal only with float, int and
    // matrix operands.
    if ((!cmpbepp_is_numeric(l) && !lm) || (!cmpbepp_is_numeric(r) && !rm))
        return cmpbepp_fail(checker, node, 4, "Arithmetic operations not allowed on this type\n");
    // Equal types work component by component and keep their type. The exception is a matrix
    // product, where the left columns must match the right rows; with equal types only square
    // matrices pass. mat2x3 * mat2x3 compares 2 with 3 and fails, while adding the same two
    // matrices is accepted.
    if (cmpbepp_same(l, r)) {
        if (mul && lm && l->count != cmpbepp_rows(r))
            return cmpbepp_fail_types(checker, node, 1, "Type mismatch in multiplication between '%s' and '%s'\n", l,
                                      r);
        return cmpbepp_result(node, l);
    }
    // Holds for all four operators. It is barred in a compound assignment because the matrix
    // result could not go back into the scalar on the left.
    if (!compound && cmpbepp_is_float_scalar(l) && rm)
        return cmpbepp_result(node, r);
    // The vector acts as a row, so its length must equal the matrix rows and the result has one
    // component per column: vec3 * mat2x3 compares 3 with 3 and gives vec2.
    if (mul && cmpbepp_is_float_vector(l) && rm && cmpbepp_rows(r) == l->vector_size) {
        cmpbep_essl_type *t = cmpbep_essl_type_with_vector_size(checker->types, l, r->count);
        return t ? cmpbepp_result(node, t) : cmpbepp_oom(checker);
    }
    // The result is the left type, so this form is valid in a compound assignment too.
    if (lm && cmpbepp_is_float_scalar(r))
        return cmpbepp_result(node, l);
    // The vector acts as a column, so its length must equal the matrix columns and the result has
    // one component per row: mat2x3 * vec2 gives vec3.
    if (!compound && mul && lm && cmpbepp_is_float_vector(r) && r->vector_size == l->count) {
        cmpbep_essl_type *t = cmpbep_essl_type_with_vector_size(checker->types, r, cmpbepp_rows(l));
        return t ? cmpbepp_result(node, t) : cmpbepp_oom(checker);
    }
    // Scalar widening needs one kind and one signedness: 2.0 + vec3 gives vec3, but int + float
    // matches nothing. A scalar on the left takes the right type only outside compound
    // assignments. Vectors of different sizes pass through both tests to the mismatch error.
    if (!lm && !rm && l->kind == r->kind && l->is_unsigned == r->is_unsigned) {
        if (l->vector_size == 1 && !compound)
            return cmpbepp_result(node, r);
        if (r->vector_size == 1)
            return cmpbepp_result(node, l);
    }
    // Product of two different matrix types. The result takes its column type from the left and
    // its column count from the right: mat2x3 * mat4x2 compares 2 with 2 and gives four columns of
    // vec3, a mat4x3. This type is built in the checker's arena, with the column type shared from
    // `l`.
    if (mul && lm && rm && l->count == cmpbepp_rows(r)) {
        cmpbep_essl_type *t = cmpbep_essl_type_matrix(checker->arena, l->element, r->count);
        return t ? cmpbepp_result(node, t) : cmpbepp_oom(checker);
    }
    return cmpbepp_fail_types(checker, node, 1, cmpbepp_arith_mismatch, l, r);
}

/* %, &, |, ^: integer operands of one signedness, scalar widening. */
static cmpbep_essl_node *cmpbepp_integer(cmpbep_essl_checker *checker, cmpbep_essl_node *node, cmpbep_essl_type *l,
                                         cmpbep_essl_type *r, int compound, const char *const texts[3])
{
    // The order of `texts` is fixed: not an integer, signedness differs, vector sizes differ. Both
    // callers must fill it that way.
    if (!cmpbepp_is_int(l) || !cmpbepp_is_int(r))
        return cmpbepp_fail(checker, node, 4, texts[0]);
    if (l->is_unsigned != r->is_unsigned)
        return cmpbepp_fail(checker, node, 1, texts[1]);
    if (l->vector_size > 1 && r->vector_size > 1 && l->vector_size != r->vector_size)
        return cmpbepp_fail(checker, node, 1, texts[2]);
    // From here on both operands are integers of one signedness, and unless they are equal at
    // least one should be a scalar that widens to the other.
    if (cmpbepp_same(l, r))
        return cmpbepp_result(node, l);
    if (l->vector_size == 1 && !compound)
        return cmpbepp_result(node, r);
    if (r->vector_size == 1)
        return cmpbepp_result(node, l);
    // Reached, for example, by a compound assignment with a scalar on the left and a vector on the
    // right, such as int %= ivec2, since the left side cannot widen.
    return cmpbepp_fail_types(checker, node, 1, cmpbepp_arith_mismatch, l, r);
}


/* The constant value of an int scalar index, when it is a constant. */
static int cmpbepp_constant_index(const cmpbep_essl_node *index, int64_t *value)
{
    // On a 0 return `*value` is left untouched. The low 32 bits of the slot are read by
    // signedness: all ones gives -1 for int but 4294967295 for uint, so an unsigned index never
    // counts as negative and is caught by the upper bound instead. The caller must already know
    // that the index is an integer scalar.
    if (cmpbep_essl_node_kind(index) != CMPBEP_ESSL_NODE_CONSTANT || !index->type)
        return 0;
    *value = index->type->is_unsigned ? (int64_t)(uint32_t)index->value.slots[0].u64
                                      : (int64_t)(int32_t)index->value.slots[0].u64;
    return 1;
}

static cmpbep_essl_node *cmpbepp_subscript(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                           cmpbep_essl_type *l, cmpbep_essl_type *r)
{
    // Must come before the constant is read, because the helper takes the slot as a 32-bit integer
    // without checking the kind.
    if (!cmpbepp_is_int(r) || r->vector_size != 1)
        return cmpbepp_fail(checker, node, 2, "Only integer expression allowed as array subscripts\n");
    int64_t value = 0;
    const int constant = cmpbepp_constant_index(node->children[1], &value);
    if (cmpbep_essl_type_is_array(l)) {
        if (constant && value < 0)
            return cmpbepp_fail(checker, node, 21, "Negative array subscript\n");
        // A size of 0 switches the upper bound off, as there is nothing to compare with. With size
        // 4, index 3 passes and index 4 is refused.
        const uint32_t size = cmpbep_essl_array_size(l);
        if (constant && size && value >= (int64_t)size)
            return cmpbepp_fail(checker, node, 20, "Array subscript too big\n");
        // The storage rules below concern only indices that are not constant nodes. The bounds
        // tests above have already covered the constant ones.
        if (!constant) {
            const cmpbep_essl_symbol *root = cmpbep_essl_node_lvalue_symbol(node->children[0]);
            const cmpbep_essl_type *element = l->element;
            // Nested arrays are peeled to the innermost type, so an array of arrays of blocks or
            // samplers is restricted at every level of indexing, not just the last.
            while (element && cmpbep_essl_type_is_array(element))
                element = element->element;
            // The test looks at the variable at the root of the indexed expression, not at the
            // type. No extension lifts this rule or the storage block rule after it.
            if (checker->stage->kind == CMPBEP_STAGE_FRAGMENT && root &&
                (cmpbep_essl_layout_storage(&root->layout) & CMPBEP_ESSL_STORAGE_OUT))
                return cmpbepp_fail(checker, node, 15,
                                    "Outputs declared as arrays may only be indexed by a constant integral "
                                    "expression.\n");
            if (element && element->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK &&
                element->block_storage == CMPBEP_ESSL_BLOCK_BUFFER)
                return cmpbepp_fail(checker, node, 15,
                                    "Arrays of shader storage blocks may only be indexed by a constant integral "
                                    "expression.\n");
            // The extension permits dynamic indexing of uniform blocks and samplers only. Without
            // it each is an error; with it the use is accepted and a notice is issued at the
            // node's source offset.
            const int gpu_shader5 = cmpbep_essl_extension_usable(checker->lang, CMPBEP_ESSL_EXT_OES_gpu_shader5);
            if (element && element->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK &&
                element->block_storage == CMPBEP_ESSL_BLOCK_UNIFORM) {
                if (!gpu_shader5)
                    return cmpbepp_fail(checker, node, 15,
                                        "Arrays of uniform blocks may only be indexed by a constant integral "
                                        "expression.\n");
                cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, dynamic indexing of uniform block\n",
                                             CMPBEP_ESSL_EXT_OES_gpu_shader5, nullptr, nullptr, node->source_offset);
            }
            // For language versions below 300 a dynamic sampler index is not refused here.
            if (element && checker->lang->version >= CMPBEP_ESSL_VERSION_300 &&
                cmpbep_essl_kind_is_sampler(element->kind)) {
                if (!gpu_shader5)
                    return cmpbepp_fail(checker, node, 15,
                                        "Arrays of samplers may only be indexed by a constant integral expression.\n");
                cmpbep_essl_extension_notice(checker->lang,
                                             "Extension '%s' used, dynamic indexing of array of samplers\n",
                                             CMPBEP_ESSL_EXT_OES_gpu_shader5, nullptr, nullptr, node->source_offset);
            }
        }
        // Only one array level is removed, so indexing a nested array gives the inner array.
        return cmpbepp_result(node, l->element);
    }
    // A matrix subscript selects a column, so the limit is the column count and the result is the
    // column vector: mat2x3 accepts 0 and 1 and gives vec3.
    if (cmpbepp_is_matrix(l)) {
        if (constant && value < 0)
            return cmpbepp_fail(checker, node, 21, "Negative matrix subscript\n");
        if (constant && value >= (int64_t)l->count)
            return cmpbepp_fail(checker, node, 20, "Matrix subscript too big\n");
        return cmpbepp_result(node, l->element);
    }
    // Bool vectors can be indexed although they are not numeric. Scalars fail the size test and
    // fall through to the final error.
    if ((cmpbepp_is_numeric(l) || l->kind == CMPBEP_ESSL_KIND_BOOL) && l->vector_size > 1) {
        if (constant && value < 0)
            return cmpbepp_fail(checker, node, 21, "Negative vector subscript\n");
        if (constant && value >= (int64_t)l->vector_size)
            return cmpbepp_fail(checker, node, 20, "Vector subscript too big\n");
        cmpbep_essl_type *t = cmpbep_essl_type_with_vector_size(checker->types, l, 1);
        return t ? cmpbepp_result(node, t) : cmpbepp_oom(checker);
    }
    return cmpbepp_fail(checker, node, 1, "Only arrays, vectors and matrices can be indexed.\n");
}

/* The typed code of a relational operator for the operand kind. */
static uint32_t cmpbepp_relational_code(uint32_t op, const cmpbep_essl_type *t)
{
    /* <, <=, >=, > */
    static const uint32_t signed_codes[4] = {25, 26, 27, 28};
    static const uint32_t unsigned_codes[4] = {29, 30, 31, 32};
    // The float codes skip 35 and 36, which the equality operators use for float operands, so the
    // row cannot be computed from its first entry.
    static const uint32_t float_codes[4] = {33, 34, 37, 38};
    // The index follows the order <, <=, >=, > of the tables, and any operator other than the
    // first three counts as >. So <= on uint gives 30 and >= on float gives 37.
    const uint32_t i = op == CMPBEP_ESSL_OP_LT ? 0 : op == CMPBEP_ESSL_OP_LE ? 1 : op == CMPBEP_ESSL_OP_GE ? 2 : 3;
    if (t->kind == CMPBEP_ESSL_KIND_FLOAT)
        return float_codes[i];
    return t->is_unsigned ? unsigned_codes[i] : signed_codes[i];
}

// Returns null once an error is logged, and otherwise the node. The operator comes in as `op` and
// is not read from the node, so compound assignments can share these rules.
cmpbep_essl_node *cmpbep_essl_check_binary(cmpbep_essl_checker *checker, cmpbep_essl_node *node, uint32_t op)
{
    cmpbep_essl_type *l = node->children[0] ? node->children[0]->type : nullptr;
    cmpbep_essl_type *r = node->children[1] ? node->children[1]->type : nullptr;
    // The node goes back without a new type and without an error, so a non-null result does not
    // prove that the node is typed.
    if (!l || !r)
        return node; /* an operand the checker cannot type yet */
    // In an assignment node the result has to fit the left operand, so the rules that widen a
    // scalar on the left are turned off.
    const int compound = cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_ASSIGN;
    switch (op) {
    case CMPBEP_ESSL_OP_ADD:
    case CMPBEP_ESSL_OP_SUB:
    case CMPBEP_ESSL_OP_MUL:
    case CMPBEP_ESSL_OP_DIV: return cmpbepp_arithmetic(checker, node, op, l, r, compound);
    case CMPBEP_ESSL_OP_MOD: {
        static const char *const texts[3] = {"Remainder operands must be of signed/unsigned integer types.\n",
                                             "Remainder operands signs must match.\n",
                                             "Remainder operands cannot be vectors of differing size.\n"};
        return cmpbepp_integer(checker, node, l, r, compound, texts);
    }
    case CMPBEP_ESSL_OP_BIT_AND:
    case CMPBEP_ESSL_OP_BIT_OR:
    case CMPBEP_ESSL_OP_BIT_XOR: {
        static const char *const texts[3] = {"Bitwise operations operands must be of signed/unsigned integer types.\n",
                                             "Bitwise operations operands signs must match.\n",
                                             "Bitwise operation operands cannot be vectors of different sizes.\n"};
        return cmpbepp_integer(checker, node, l, r, compound, texts);
    }
    case CMPBEP_ESSL_OP_SHL:
    case CMPBEP_ESSL_OP_SHR:
        // Unlike the other integer operators, shifts do not require matching signedness: ivec3 <<
        // uint is valid. The result is always the left type, which is why a scalar cannot be
        // shifted by a vector and why compound assignments need no special case.
        if (!cmpbepp_is_int(l) || !cmpbepp_is_int(r))
            return cmpbepp_fail(checker, node, 4, "Shift operands must be of signed/unsigned integer types.\n");
        if (l->vector_size == 1 && r->vector_size != 1)
            return cmpbepp_fail(checker, node, 1,
                                "The first operand of the shift operation is scalar, the second must be scalar as "
                                "well.\n");
        if (l->vector_size > 1 && r->vector_size > 1 && l->vector_size != r->vector_size)
            return cmpbepp_fail(checker, node, 1, "Shift operation operands cannot be vectors of different sizes.\n");
        return cmpbepp_result(node, l);
    case CMPBEP_ESSL_OP_LT:
    case CMPBEP_ESSL_OP_LE:
    case CMPBEP_ESSL_OP_GE:
    case CMPBEP_ESSL_OP_GT: {
        // Tested before type equality so that run-time sized arrays get their own message instead
        // of a general mismatch.
        if (cmpbepp_runtime_array(l) || cmpbepp_runtime_array(r))
            return cmpbepp_fail(checker, node, 1,
                                "Inequality operator on SSBO arrays is allowed only between two statically-sized "
                                "arrays of same type and size.\n");
        if (!cmpbepp_same(l, r))
            return cmpbepp_fail_types(checker, node, 1, "Cannot compare '%s' with '%s'\n", l, r);
        // The types are known to be equal here, so testing `l` covers both sides. Matrices, bools
        // and structs stop at this test, vectors at the next.
        if (!cmpbepp_is_numeric(l))
            return cmpbepp_fail(checker, node, 4, "Cannot compare non-scalar types\n");
        if (l->vector_size != 1)
            return cmpbepp_fail(checker, node, 4, "Cannot compare vectors or matrices\n");
        // Replaces the generic operator with the typed code, and only once every check has passed;
        // a refused comparison keeps its original operator.
        node->op.op = cmpbepp_relational_code(op, l);
        cmpbep_essl_type *t = cmpbep_essl_type_basic_highp(checker->types, CMPBEP_ESSL_KIND_BOOL, 1);
        return t ? cmpbepp_result(node, t) : cmpbepp_oom(checker);
    }
    case CMPBEP_ESSL_OP_EQ:
    case CMPBEP_ESSL_OP_NE: {
        if (cmpbepp_runtime_array(l) || cmpbepp_runtime_array(r))
            return cmpbepp_fail(checker, node, 1,
                                "Equality operator on SSBO arrays is allowed only between two statically-sized "
                                "arrays of same type and size.\n");
        if (!cmpbepp_same(l, r))
            return cmpbepp_fail_types(checker, node, 1, "Cannot compare '%s' with '%s'\n", l, r);
        // Array comparison is refused only in version 100; later versions accept arrays of equal
        // type.
        if (checker->lang->version == CMPBEP_ESSL_VERSION_100 && cmpbep_essl_type_has_array(l))
            return cmpbepp_fail(checker, node, 4, "Cannot compare arrays\n");
        // This and the next three tests look at `l` alone because `r` has the same type.
        if (cmpbep_essl_type_contains_sampler(l))
            return cmpbepp_fail(checker, node, 4, "Cannot compare samplers\n");
        if (cmpbep_essl_type_contains_kind(l, CMPBEP_ESSL_KIND_ATOMIC_UINT))
            return cmpbepp_fail(checker, node, 4, "Cannot compare atomic_uint variables\n");
        if (cmpbep_essl_type_contains_kind(l, CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT))
            return cmpbepp_fail(checker, node, 4, "Cannot compare yuvCscStandardEXT variables\n");
        if (cmpbep_essl_type_contains_image(l))
            return cmpbepp_fail(checker, node, 4, "Cannot compare images\n");
        const int is_float = l->kind == CMPBEP_ESSL_KIND_FLOAT;
        // Only the float kind, scalar or vector, gets the float codes. Matrices, structs, integers
        // and bools share the other pair: vec3 == vec3 gives 35, mat3 == mat3 gives 23, and ivec2
        // != ivec2 gives 24. The result is a single bool whatever the operand size.
        node->op.op = op == CMPBEP_ESSL_OP_EQ ? (is_float ? 35u : 23u) : (is_float ? 36u : 24u);
        cmpbep_essl_type *t = cmpbep_essl_type_basic_highp(checker->types, CMPBEP_ESSL_KIND_BOOL, 1);
        return t ? cmpbepp_result(node, t) : cmpbepp_oom(checker);
    }
    case CMPBEP_ESSL_OP_INDEX: return cmpbepp_subscript(checker, node, l, r);
    case CMPBEP_ESSL_OP_AND:
    case CMPBEP_ESSL_OP_OR:
    case CMPBEP_ESSL_OP_XOR:
        // No bool vectors and no conversion from numbers. Both sides being scalar bools, the left
        // type can serve as the result.
        if (l->kind != CMPBEP_ESSL_KIND_BOOL || l->vector_size != 1 || r->kind != CMPBEP_ESSL_KIND_BOOL ||
            r->vector_size != 1)
            return cmpbepp_fail(checker, node, 4, "Operands to &&, || and ^^ must have boolean type.\n");
        return cmpbepp_result(node, l);
    // Operators without a case take the type of the right operand, with no check between the two
    // sides.
    default: return cmpbepp_result(node, r);
    }
}

/* ---- L-values ---------------------------------------------------------------------- */

static void cmpbepp_note_precise(cmpbep_essl_checker *checker, const cmpbep_essl_layout *layout)
{
    // The flag is only ever set here, never cleared, so one write to a precise or invariant target
    // marks the whole layout state.
    if (cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_PRECISE) ||
        cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_INVARIANT))
        checker->layout->precise_or_invariant = 1;
}

static int cmpbepp_not_lvalue(cmpbep_essl_checker *checker, const cmpbep_essl_node *node, const char *message)
{
    cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(27), node, "%s", message);
    return 0;
}

/* A per-vertex array of a tessellation control shader's inputs or outputs. */
static int cmpbepp_per_vertex_array(const cmpbep_essl_symbol *symbol)
{
    const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
    // Patch inputs and outputs are left out even when they are arrays, so the invocation index
    // rule does not apply to them.
    return symbol->type && cmpbep_essl_type_is_array(symbol->type) && symbol->extra_a != CMPBEP_ESSL_CLASS_PATCH_INPUT &&
           symbol->extra_a != CMPBEP_ESSL_CLASS_PATCH_OUTPUT &&
           (storage & (CMPBEP_ESSL_STORAGE_IN | CMPBEP_ESSL_STORAGE_OUT));
}

// Compared with a symbol's `extra_c`, so the variable is recognised by number and not by its name.
#define CMPBEPP_BUILTIN_INVOCATION_ID 53

// Walks from the outermost access down through the first children to the variable at the root,
// checking each step: `s.v[i].xy` goes swizzle, index, member, variable. Returns 1 when the target
// may be written and 0 after logging an error. A precise or invariant member sets the layout flag
// even if a later step refuses the write.
int cmpbep_essl_check_lvalue(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    static const char *const not_lvalue = "Operand is not an lvalue.\n";
    for (cmpbep_essl_node *at = node;;) {
        // A missing child has no position of its own, so the error is placed at the node where the
        // walk began.
        if (!at)
            return cmpbepp_not_lvalue(checker, node, not_lvalue);
        switch (cmpbep_essl_node_kind(at)) {
        case CMPBEP_ESSL_NODE_UNARY:
            if (at->op.op == CMPBEP_ESSL_OP_MEMBER) {
                const cmpbep_essl_member *member = static_cast<const cmpbep_essl_member *>(at->value.slots[1].ptr);
                // A readonly member blocks the write at this step, even if the variable that holds
                // it is writable.
                if (member && member->type && (member->type->qualifiers[0] & CMPBEP_ESSL_TYPE_READONLY_MEMORY))
                    return cmpbepp_not_lvalue(checker, at, "Cannot modify a readonly variable\n");
                if (member)
                    cmpbepp_note_precise(checker, &member->layout);
            } else if (at->op.op == CMPBEP_ESSL_OP_SWIZZLE) {
                // `seen` has one bit per component already used, and negative lanes are unused.
                // For `.xyx` the lanes 0, 1, 0 turn the mask into 1, then 3, and the third lane
                // finds bit 0 set. Reading such a swizzle is fine, but a write would give one
                // component two values.
                uint32_t seen = 0;
                for (uint32_t i = 0; i < 16; ++i) {
                    const int8_t lane = (int8_t)at->value.lanes[i];
                    if (lane < 0)
                        continue;
                    // `cmpbepp_fail` is called for its own error code; the comma drops its null
                    // pointer and returns 0.
                    if (seen & (1u << lane))
                        return cmpbepp_fail(checker, at, 37, "L-value swizzle contains duplicate components.\n"),
                               0;
                    seen |= 1u << lane;
                }
            } else {
                return cmpbepp_not_lvalue(checker, at, not_lvalue);
            }
            at = at->children[0];
            break;
        case CMPBEP_ESSL_NODE_BINARY: {
            if (at->op.op != CMPBEP_ESSL_OP_INDEX)
                return cmpbepp_not_lvalue(checker, at, not_lvalue);
            cmpbep_essl_node *base = at->children[0];
            // Only an index applied directly to a variable is tested. In `a[i][j]` the outer step
            // has another index as its base and passes; `i` is tested when the walk reaches the
            // inner step.
            if (checker->stage->kind == CMPBEP_STAGE_TESS_CONTROL && base &&
                cmpbep_essl_node_kind(base) == CMPBEP_ESSL_NODE_VARIABLE) {
                const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(base->value.slots[0].ptr);
                const cmpbep_essl_node *index = at->children[1];
                // `by` stays null unless the index is a plain variable, so a constant or computed
                // index is refused even if its value would be the same.
                const cmpbep_essl_symbol *by =
                    index && cmpbep_essl_node_kind(index) == CMPBEP_ESSL_NODE_VARIABLE
                        ? static_cast<const cmpbep_essl_symbol *>(index->value.slots[0].ptr)
                        : nullptr;
                if (symbol && cmpbepp_per_vertex_array(symbol) &&
                    !(by && by->extra_c == CMPBEPP_BUILTIN_INVOCATION_ID))
                    return cmpbepp_not_lvalue(
                        checker, at, "Per-vertex output used as L-value should be indexed by gl_InvocationID.\n");
            }
            at = base;
            break;
        }
        case CMPBEP_ESSL_NODE_VARIABLE: {
            cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(at->value.slots[0].ptr);
            // Refreshes the node's type from its symbol, so the root variable is typed even if it
            // was not before.
            at->type = symbol->type;
            const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
            const uint8_t qualifiers = symbol->type ? symbol->type->qualifiers[0] : 0;
            // The order of these tests decides which message is shown when several apply: constant
            // first, then readonly memory, then the symbol's class, then pixel local input.
            if ((storage & CMPBEP_ESSL_STORAGE_CONST) || (qualifiers & CMPBEP_ESSL_TYPE_READ_ONLY))
                return cmpbepp_not_lvalue(checker, at, "L-value is constant.\n");
            if (qualifiers & CMPBEP_ESSL_TYPE_READONLY_MEMORY)
                return cmpbepp_not_lvalue(checker, at, "Cannot modify a readonly variable\n");
            const uint32_t cls = symbol->extra_a;
            if (cls == CMPBEP_ESSL_CLASS_UNIFORM)
                return cmpbepp_not_lvalue(checker, at, "Cannot modify a uniform variable\n");
            if (cls == CMPBEP_ESSL_CLASS_INPUT || cls == CMPBEP_ESSL_CLASS_PATCH_INPUT ||
                cls == CMPBEP_ESSL_CLASS_VERTEX_INPUT || cls == CMPBEP_ESSL_CLASS_FRAGMENT_INPUT)
                return cmpbepp_not_lvalue(checker, at, "Cannot modify an input variable\n");
            if (storage & CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN)
                return cmpbepp_not_lvalue(checker, at, "Cannot modify a local input variable\n");
            // Set only after every refusal has been passed, so a rejected write leaves no mark.
            // The whole variable is marked even when a single member or component is written.
            symbol->assigned_bits |= CMPBEP_ESSL_SYMBOL_ASSIGNED;
            cmpbepp_note_precise(checker, &symbol->layout);
            return 1;
        }
        case CMPBEP_ESSL_NODE_CONSTANT: return cmpbepp_not_lvalue(checker, at, "L-value is constant.\n");
        default: return cmpbepp_not_lvalue(checker, at, not_lvalue);
        }
    }
}
