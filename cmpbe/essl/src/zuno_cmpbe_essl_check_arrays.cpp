/* The checker's array declarator rules, which resolve the array types the
 * parser left with a size expression or without a size, and the type
 * predicates several checks share. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

// Resolves array declarators and answers structural questions about types.
// cmpbep_essl_check_array_type turns an unresolved array into a sized one level by level, writing
// the result through the caller's slot, while cmpbep_essl_check_member_sizes folds the size
// expressions of struct and block members in place and leaves their types unresolved. Both run
// size expressions through cmpbep_essl_check_tree, report to the checker's log and return 1 on
// success or 0 on failure. The predicates only read types: they peel array levels and recurse
// through member lists, and the equality test compares array sizes from the outermost level
// inwards before it compares the element types.
int cmpbep_essl_check_types_equal(const cmpbep_essl_type *a, const cmpbep_essl_type *b)
{
    while (a && b && cmpbep_essl_type_is_array(a) && cmpbep_essl_type_is_array(b)) {
        if (a == b)
            return 1;
        if (cmpbep_essl_array_size(a) != cmpbep_essl_array_size(b))
            return 0;
        a = a->element;
        b = b->element;
    }
    return cmpbep_essl_type_equal(a, b, CMPBEP_ESSL_TYPE_EQ_SIGNEDNESS);
}

// Needs a non-null type. Struct members are searched recursively, so a struct holding a struct
// with `float a[2]` gives 1; an interface block is not descended into.
int cmpbep_essl_type_has_array(const cmpbep_essl_type *type)
{
    if (cmpbep_essl_type_is_array(type))
        return 1;
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT)
        for (const cmpbep_essl_member *m = type->members; m; m = m->next)
            if (m->type && cmpbep_essl_type_has_array(m->type))
                return 1;
    return 0;
}

// Arrays are peeled before the kind is compared, so `sampler2D s[4]` is found by its sampler kind.
// A struct or block is itself compared before its members are, and a null type gives 0.
int cmpbep_essl_type_contains_kind(const cmpbep_essl_type *type, uint32_t kind)
{
    while (type && cmpbep_essl_type_is_array(type))
        type = type->element;
    if (!type)
        return 0;
    if (type->kind == kind)
        return 1;
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK)
        for (const cmpbep_essl_member *m = type->members; m; m = m->next)
            if (cmpbep_essl_type_contains_kind(m->type, kind))
                return 1;
    return 0;
}

// Unlike cmpbep_essl_type_contains_kind, this hands only leaf kinds to the test: a struct or block
// answers through its members and its own kind is not tested. One without members therefore gives
// 0.
static int cmpbepp_contains_where(const cmpbep_essl_type *type, int (*test)(uint32_t))
{
    while (type && cmpbep_essl_type_is_array(type))
        type = type->element;
    if (!type)
        return 0;
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        for (const cmpbep_essl_member *m = type->members; m; m = m->next)
            if (cmpbepp_contains_where(m->type, test))
                return 1;
        return 0;
    }
    return test(type->kind);
}

int cmpbep_essl_type_contains_image(const cmpbep_essl_type *type)
{
    return cmpbepp_contains_where(type, cmpbep_essl_kind_is_image);
}

int cmpbep_essl_type_contains_sampler(const cmpbep_essl_type *type)
{
    return cmpbepp_contains_where(type, cmpbep_essl_kind_is_sampler);
}

// Returns 0 so that a caller can report and fail in one return statement.
static int cmpbepp_array_fail(cmpbep_essl_checker *checker, uint32_t position, uint32_t kind, const char *message)
{
    cmpbep_log_report(checker->log, kind, position, "%s", message);
    return 0;
}

// Returns 1 when the type needs no more work, 0 after a report or when memory ran out. An
// initializer_size of -1 means that no initializer gives the outermost size; nested_sizes holds
// the sizes for the levels below it. For `int[][](int[2](1, 2), int[2](3, 4))` the caller passes 2
// and {2}, and the slot ends up holding an array of 2 arrays of 2.
int cmpbep_essl_check_array_type(cmpbep_essl_checker *checker, cmpbep_essl_type **slot, int64_t initializer_size,
                                 const uint32_t *nested_sizes, uint32_t nested_count, uint32_t position)
{
    cmpbep_essl_type **at = slot;
    for (uint32_t level = 0;; ++level) {
        cmpbep_essl_type *type = *at;
        if (!type)
            return 1;
        if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
            /* Members were sized when the struct or block was declared. */
            return 1;
        }
        if (!cmpbep_essl_type_is_array(type))
            return 1;
        // Tested at each level before its size is looked at, so a nested array in these versions
        // is refused whatever its sizes are.
        if (type->element && cmpbep_essl_type_is_array(type->element) &&
            checker->lang->version <= CMPBEP_ESSL_VERSION_300)
            return cmpbepp_array_fail(checker, position, CMPBEP_ESSL_LOG_L0001, "Arrays of arrays are prohibited.\n");
        if (type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY) {
            int64_t size = -1;
            if (type->size_expr) {
                /* The size is an expression of the shader like any other. */
                cmpbep_essl_node *e = cmpbep_essl_check_tree(checker, type->size_expr);
                if (!e)
                    return 0;
                // The checked tree replaces the parsed one in the unresolved type, so a later
                // check of that type starts from the checked expression.
                type->size_expr = e;
                if (cmpbep_essl_node_kind(e) == CMPBEP_ESSL_NODE_CONSTANT && e->type &&
                    e->type->kind == CMPBEP_ESSL_KIND_INT && e->type->vector_size == 1) {
                    size = cmpbep_essl_constant_to_int(e->type, e->value.slots[0].u64);
                    // Zero is refused here because a size of 0 is what the runtime-sized branch
                    // below gives its arrays.
                    if (size <= 0)
                        return cmpbepp_array_fail(checker, position, cmpbep_essl_log_s(17),
                                                  "Array size must be greater than zero.\n");
                } else {
                    return cmpbepp_array_fail(checker, position, cmpbep_essl_log_s(15),
                                              "Array size must be a constant integral expression.\n");
                }
            } else if (type->runtime_sized) {
                size = 0;
            } else {
                // Level 0 takes the initializer's count and level n takes nested_sizes[n - 1].
                // Level 0 is tested first, which keeps the unsigned `level - 1` from wrapping. A
                // level with no source stays at -1 and is refused.
                size = level == 0 ? initializer_size : level - 1 < nested_count ? (int64_t)nested_sizes[level - 1] : -1;
                if (size < 0)
                    return cmpbepp_array_fail(checker, position, cmpbep_essl_log_s(18), "Array size must be defined.\n");
            }
            // The count is stored in 32 bits: 4294967296 would become 0 in the cast below.
            if (size > (int64_t)UINT32_MAX)
                return cmpbepp_array_fail(checker, position, cmpbep_essl_log_s(15),
                                          "Array size must be a constant integral expression.\n");
            cmpbep_essl_type *sized = cmpbep_essl_type_array(checker->arena, type->element, (uint32_t)size);
            if (!sized) {
                cmpbep_log_set_out_of_memory(checker->log);
                return 0;
            }
            // The constructor receives just the element and the count, so the runtime-sized mark
            // and the qualifiers have to be carried over by hand; without them the sized type
            // would lose, for instance, its read-only bit.
            sized->runtime_sized = type->runtime_sized;
            sized->qualifiers[0] = type->qualifiers[0];
            sized->qualifiers[1] = type->qualifiers[1];
            *at = sized;
            type = sized;
        }
        // An array that already has its size still comes this far, since its element may be an
        // unresolved array. The walk ends at the first element that is not one.
        if (!type->element || type->element->kind != CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY)
            return 1;
        /* The element may be shared with other types: resolve a copy. */
        cmpbep_essl_type *copy = cmpbep_essl_type_copy(checker->arena, type);
        if (!copy) {
            cmpbep_log_set_out_of_memory(checker->log);
            return 0;
        }
        *at = copy;
        // The next round writes its result into the copy's element slot, so the type the copy was
        // made from keeps its old element.
        at = &copy->element;
    }
}

/* A member array's size expression after its refusal: the size 1, so that
 * a later use of the struct reports nothing again. 0 when memory ran out. */
static int cmpbepp_member_size_refused(cmpbep_essl_checker *checker, cmpbep_essl_type *array)
{
    cmpbep_essl_type *int_type = cmpbep_essl_type_basic_highp(checker->types, CMPBEP_ESSL_KIND_INT, 1);
    cmpbep_essl_node *one = int_type ? cmpbep_essl_node_new_constant(checker->arena, 1) : nullptr;
    if (!one) {
        cmpbep_log_set_out_of_memory(checker->log);
        return 0;
    }
    // The source words come from the refused expression, so they must be copied before the last
    // assignment replaces it. That assignment comes after the constant has its type and value.
    cmpbep_essl_node_copy_source_words(one, array->size_expr);
    one->type = int_type;
    one->value.slots[0].s64 = 1;
    array->size_expr = one;
    return 0;
}

/* Member arrays keep their unresolved types, so the layout rules see the
 * sizes as declared; a size given by an expression (`int a[8 * 8 * 6]`)
 * is folded here, in place, into the constant it stands for: every user of
 * the struct or block then reads the same size, and one that is not a
 * positive constant is refused as for any other array. Member structs
 * were folded at their own declarations. */
int cmpbep_essl_check_member_sizes(cmpbep_essl_checker *checker, const cmpbep_essl_type *type, uint32_t position)
{
    // An array of structs is checked through its struct. Types other than structs and blocks have
    // no members to fold and pass.
    type = cmpbep_essl_strip_arrays(type);
    if (!type || (type->kind != CMPBEP_ESSL_KIND_STRUCT && type->kind != CMPBEP_ESSL_KIND_INTERFACE_BLOCK))
        return 1;
    // The inner loop visits the dimensions of one member from the outside in, so in `int a[2 *
    // 2][3 * 3]` both expressions are folded, to 4 and 9.
    for (const cmpbep_essl_member *m = type->members; m; m = m->next)
        for (cmpbep_essl_type *t = m->type; t && cmpbep_essl_type_is_array(t); t = t->element) {
            cmpbep_essl_node *size = t->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY ? t->size_expr : nullptr;
            // Skips dimensions without an expression and those already folded. The constant 1 put
            // in for a refused size is skipped here too, which is what keeps a second call silent.
            if (!size || cmpbep_essl_node_kind(size) == CMPBEP_ESSL_NODE_CONSTANT)
                continue;
            cmpbep_essl_node *e = cmpbep_essl_check_tree(checker, size);
            if (!e)
                return cmpbepp_member_size_refused(checker, t);
            const int constant = cmpbep_essl_node_kind(e) == CMPBEP_ESSL_NODE_CONSTANT && e->type &&
                                 e->type->kind == CMPBEP_ESSL_KIND_INT && e->type->vector_size == 1;
            // The 0 for a non-constant is a placeholder; the tests below look at `constant` first,
            // so such a size gets the constant expression message and not the one about zero.
            const int64_t n = constant ? cmpbep_essl_constant_to_int(e->type, e->value.slots[0].u64) : 0;
            if (constant && n <= 0) {
                cmpbepp_array_fail(checker, position, cmpbep_essl_log_s(17), "Array size must be greater than zero.\n");
                // The first refused size ends the check, and the members after it keep their
                // expressions.
                return cmpbepp_member_size_refused(checker, t);
            }
            if (!constant || n > (int64_t)UINT32_MAX) {
                cmpbepp_array_fail(checker, position, cmpbep_essl_log_s(15),
                                   "Array size must be a constant integral expression.\n");
                return cmpbepp_member_size_refused(checker, t);
            }
            t->size_expr = e;
        }
    return 1;
}
