/* The checker's per-node cases: statements, layout and precision
 * declarations, unary expressions (member selection, swizzles, length(),
 * logical not, increments), assignments, the ternary operator and
 * variable references. Binary operands and l-values are in the operand
 * rules. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

// Checks one syntax tree node at a time: it reads the types already stored on the node's children,
// applies the language rule for the node's kind, and stores the resulting type on the node. The
// dispatcher at the end picks the case, and the caller must keep the node that comes back, since
// it can be a replacement for the one passed in. Null means the node was refused, with an error
// logged or the out-of-memory state set on the log. Operands that have no type yet are mostly let
// through without a further message. The checker carries state between nodes, such as the current
// function, the innermost switch record and the flags set by layout declarations, so declarations
// must be visited before the uses that depend on them.
static cmpbep_essl_node *cmpbepp_fail(cmpbep_essl_checker *checker, const cmpbep_essl_node *node, uint32_t code,
                                      const char *message)
{
    // The message goes through "%s" rather than serving as the format itself, so a percent sign in
    // it would print as it stands. Messages that need arguments call the log directly.
    cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(code), node, "%s", message);
    return nullptr;
}

// Sets the log's out-of-memory state instead of reporting an error at a node. The null it returns
// looks the same to callers as a refused node, so only the log tells the two apart.
static cmpbep_essl_node *cmpbepp_oom(cmpbep_essl_checker *checker)
{
    cmpbep_log_set_out_of_memory(checker->log);
    return nullptr;
}

static int cmpbepp_bool_scalar(const cmpbep_essl_type *t)
{
    return t->kind == CMPBEP_ESSL_KIND_BOOL && t->vector_size == 1;
}
// Signedness is kept apart from the kind, so this accepts both int and uint scalars. Callers that
// care about the difference compare the types as well.
static int cmpbepp_int_scalar(const cmpbep_essl_type *t)
{
    return t->kind == CMPBEP_ESSL_KIND_INT && t->vector_size == 1;
}

/* The type a condition slot gives: an expression's, or a declared
 * condition's variable type. */
static const cmpbep_essl_type *cmpbepp_condition_type(const cmpbep_essl_node *condition)
{
    if (!condition)
        return nullptr;
    // A condition such as the one in while (bool b = f()) is a declaration node, and its type is
    // read from the declared symbol rather than from the node's own type field.
    if (cmpbep_essl_node_kind(condition) == CMPBEP_ESSL_NODE_DECLARATION) {
        const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(condition->op.ptr);
        return symbol ? symbol->type : nullptr;
    }
    return condition->type;
}

/* ---- Statements ---------------------------------------------------------------------- */

static cmpbep_essl_node *cmpbepp_condition(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                           const cmpbep_essl_node *condition, const char *message)
{
    const cmpbep_essl_type *type = cmpbepp_condition_type(condition);
    // A missing condition, as in for (;;), and one without a type both give null here and pass. A
    // bvec2 is refused although its kind is bool, because its vector size is 2.
    if (type && !cmpbepp_bool_scalar(type))
        return cmpbepp_fail(checker, condition, 3, message);
    // The statement node itself gets a highp scalar bool type, even when it has no condition. A
    // null from the type table can only be reported as lack of memory here.
    node->type = cmpbep_essl_type_basic_highp(checker->types, CMPBEP_ESSL_KIND_BOOL, 1);
    return node->type ? node : cmpbepp_oom(checker);
}

// Compares the returned value with the type of the function being checked. A value that has no
// type passes, and so does a return met while no function type is known.
static cmpbep_essl_node *cmpbepp_return(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const cmpbep_essl_node *value = node->child_count ? node->children[0] : nullptr;
    const cmpbep_essl_type *expected = checker->function ? checker->function->type : nullptr;
    // Set before any of the checks, so a return statement that is refused below still counts as
    // seen for the function.
    checker->return_seen = 1;
    if (!expected)
        return node;
    const int is_void = expected->kind == CMPBEP_ESSL_KIND_VOID;
    if (value && is_void)
        return cmpbepp_fail(checker, node, 39, "Function is declared void but return statement has an argument.\n");
    if (!value && !is_void)
        return cmpbepp_fail(checker, node, 38,
                            "Function is declared with a return value but return statement has no argument.\n");
    // Reached with a value only when the function is not void, so the comparison is between two
    // value types. Both type names are built only on the error path.
    if (value && value->type && !cmpbep_essl_check_types_equal(value->type, expected)) {
        const char *from = cmpbep_essl_checker_type_name(checker, value->type);
        const char *to = cmpbep_essl_checker_type_name(checker, expected);
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(42), node, "Type mismatch, cannot convert from '%s' to '%s'\n",
                             from, to);
        return nullptr;
    }
    return node;
}

static const char *const cmpbepp_switch_scalar = "switch() condition must be a scalar integer.\n";

// Checks one label against the innermost switch record and enters it in that record's dictionary.
// The order matters: the label must be known to be a constant scalar integer before its value word
// can serve as a key.
static cmpbep_essl_node *cmpbepp_case(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    cmpbep_essl_node *label = node->child_count ? node->children[0] : nullptr;
    cmpbep_essl_check_switch *record = checker->switches;
    // A case node without a label expression, or one met while no switch record is active, is kept
    // unchanged and takes no part in the duplicate search.
    if (!label || !record)
        return node;
    if (cmpbep_essl_node_kind(label) != CMPBEP_ESSL_NODE_CONSTANT)
        return cmpbepp_fail(checker, label, 12, "case label must be a constant integer expression.\n");
    if (!label->type || !cmpbepp_int_scalar(label->type))
        return cmpbepp_fail(checker, label, 1, "case label must be a scalar integer.\n");
    const cmpbep_essl_type *condition = record->condition ? record->condition->type : nullptr;
    // Signedness is part of this comparison, so a label 1u under an int condition is refused even
    // though both are scalar integers.
    if (condition && !cmpbep_essl_type_equal(label->type, condition, CMPBEP_ESSL_TYPE_EQ_SIGNEDNESS)) {
        // When the condition itself is not a scalar integer, the message names the condition's
        // rule instead of a conversion, since no label type could match it.
        if (!cmpbepp_int_scalar(condition))
            return cmpbepp_fail(checker, label, 57, cmpbepp_switch_scalar);
        const char *from = cmpbep_essl_checker_type_name(checker, label->type);
        const char *to = cmpbep_essl_checker_type_name(checker, condition);
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(1), label,
                             "Switch condition and case label must be of same type, cannot convert from '%s' to "
                             "'%s'\n",
                             from, to);
        return nullptr;
    }
    /* The key is the label's value word: its bytes live in the node. */
    const char *key = reinterpret_cast<const char *>(&label->value.slots[0].u64);
    // The lookup uses a fixed length of 8 bytes, because the key is a raw 64-bit value that may
    // contain zero bytes. For the label 1 most of the key is zeros, so a length taken from a
    // terminator would not work.
    const cmpbep_essl_node *earlier =
        static_cast<const cmpbep_essl_node *>(cmpbep_strdict_lookup(&record->labels, key, 8));
    if (earlier) {
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, label, "Duplicate case label\n");
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, earlier, "previously used here\n");
        return nullptr;
    }
    // The label node is stored as the entry's value, which lets a later duplicate point back to
    // it. The node must stay alive and keep its value unchanged while the record is in use.
    if (!cmpbep_strdict_insert(&record->labels, key, 8, label))
        return cmpbepp_oom(checker);
    return node;
}

/* ---- Layout declarations --------------------------------------------------------------- */

#define CMPBEPP_MAX_GEOMETRY_INVOCATIONS 32u

/* Component i of gl_MaxComputeWorkGroupSize as the built-ins declare it. */
static int64_t cmpbepp_max_local_size(cmpbep_essl_checker *checker, uint32_t i)
{
    static const char name[] = "gl_MaxComputeWorkGroupSize";
    // The length leaves out the terminating zero that sizeof counts, so the key is just the
    // characters of the name.
    const cmpbep_essl_node *value = static_cast<const cmpbep_essl_node *>(
        cmpbep_strdict_lookup(&checker->lang->constants, name, (int32_t)sizeof(name) - 1));
    if (!value && checker->lang->global_scope) {
        const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup(checker->lang->global_scope, name, (int32_t)sizeof(name) - 1));
        value = symbol ? static_cast<const cmpbep_essl_node *>(symbol->body) : nullptr;
    }
    if (!value || cmpbep_essl_node_kind(value) != CMPBEP_ESSL_NODE_CONSTANT || i >= value->value_words)
        return INT64_MAX;
    return value->value.slots[i].s64;
}

// Handles layout declarations on the bare "in" qualifier by stage. Besides checking limits it
// records in the checker what has been declared, and stages without a case here pass through
// untouched.
static cmpbep_essl_node *cmpbepp_input_layout(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const uint32_t stage = checker->stage->kind;
    if (stage == CMPBEP_STAGE_VERTEX) {
        cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, 'num_views' layout declaration set\n",
                                     CMPBEP_ESSL_EXT_OVR_multiview2, nullptr, nullptr, node->source_offset);
    } else if (stage == CMPBEP_STAGE_GEOMETRY) {
        // Slot 7 holds two values: the low half is the invocation count and the high half is
        // nonzero when an input primitive was given. A declaration may carry either one alone, so
        // they are tested separately.
        const uint32_t invocations = cmpbep_essl_node_slot_low(node, 7);
        if (invocations != CMPBEP_ESSL_UNSET_COUNT) {
            cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, layout declaration set\n",
                                         CMPBEP_ESSL_EXT_OES_geometry_shader, nullptr, nullptr, node->source_offset);
            // The limit is inclusive: 32 invocations pass and 33 are refused. A refused
            // declaration returns before the input primitive is recorded.
            if (invocations > CMPBEPP_MAX_GEOMETRY_INVOCATIONS) {
                cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(60), node,
                                     "'invocations' qualifier value (%u) exceeds the maximum supported size (%u).\n",
                                     invocations, CMPBEPP_MAX_GEOMETRY_INVOCATIONS);
                return nullptr;
            }
        }
        if (cmpbep_essl_node_slot_high(node, 7))
            checker->input_primitive_declared = 1;
    } else if (stage == CMPBEP_STAGE_COMPUTE) {
        static const char *const names[3] = {"local_size_x", "local_size_y", "local_size_z"};
        for (uint32_t i = 0; i < 3; ++i) {
            // Slots 2, 3 and 4 hold the x, y and z sizes, and -1 marks an axis the declaration did
            // not give. That axis is skipped, so a declaration may set just some of the three.
            const int64_t size = node->value.slots[2 + i].s64;
            const int64_t limit = cmpbepp_max_local_size(checker, i);
            if (size != -1 && size > limit) {
                cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(59), node,
                                     "'%s' qualifier value (%ld) exceeds the maximum supported size (%lld).\n",
                                     names[i], (long)size, (long long)limit);
                return nullptr;
            }
        }
        // Set only after all three axes pass. The variable rules read this flag to decide whether
        // built-ins that depend on the workgroup size may be used yet.
        checker->workgroup_size_declared = 1;
    }
    return node;
}

// Slot 6 is split in the same way as the input slot: the low half being nonzero leads to the blend
// equation notice, and the high half records that a vertex count was declared. Nothing is refused
// here.
static cmpbep_essl_node *cmpbepp_output_layout(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    if (cmpbep_essl_node_slot_low(node, 6))
        cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, layout declaration set\n",
                                     CMPBEP_ESSL_EXT_KHR_blend_equation_advanced, nullptr, nullptr,
                                     node->source_offset);
    if (cmpbep_essl_node_slot_high(node, 6))
        checker->vertices_declared = 1;
    return node;
}

// Picks the rule for a statement or declaration kind. Kinds without a rule of their own come back
// unchanged, so a new node kind passes silently until a case is added for it.
static cmpbep_essl_node *cmpbepp_statement(cmpbep_essl_checker *checker, cmpbep_essl_node *node, uint32_t kind)
{
    switch (kind) {
    case CMPBEP_ESSL_NODE_DISCARD:
        if (checker->stage->kind != CMPBEP_STAGE_FRAGMENT) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "'discard' can only be used in fragment shaders.\n");
            return nullptr;
        }
        return node;
    case CMPBEP_ESSL_NODE_RETURN: return cmpbepp_return(checker, node);
    case CMPBEP_ESSL_NODE_IF:
        return cmpbepp_condition(checker, node, node->children[0], "if() condition must be of boolean type.\n");
    case CMPBEP_ESSL_NODE_WHILE:
        return cmpbepp_condition(checker, node, node->children[0], "while() condition must be of boolean type.\n");
    case CMPBEP_ESSL_NODE_DO:
        // In do and for statements the condition is child 1, while if, while and switch keep it in
        // child 0. Reading the wrong child would test the type of another part of the statement.
        return cmpbepp_condition(checker, node, node->children[1], "while() condition must be of boolean type.\n");
    case CMPBEP_ESSL_NODE_FOR:
        return cmpbepp_condition(checker, node, node->children[1], "for() condition must be of boolean type.\n");
    case CMPBEP_ESSL_NODE_SWITCH: {
        const cmpbep_essl_node *condition = node->children[0];
        if (condition && condition->type && !cmpbepp_int_scalar(condition->type))
            return cmpbepp_fail(checker, condition, 57, cmpbepp_switch_scalar);
        return node;
    }
    case CMPBEP_ESSL_NODE_CASE: return cmpbepp_case(checker, node);
    case CMPBEP_ESSL_NODE_PRECISION: {
        // Only a type kind that belongs to an extension leads to a notice. A result of zero means
        // the kind needs none, and the precision statement is kept in both cases.
        const uint32_t extension = cmpbep_essl_kind_extension(checker, cmpbep_essl_node_slot_low(node, 0));
        if (extension)
            cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, default precision set\n", extension,
                                         nullptr, nullptr, node->source_offset);
        return node;
    }
    case CMPBEP_ESSL_NODE_INPUT_LAYOUT: return cmpbepp_input_layout(checker, node);
    case CMPBEP_ESSL_NODE_OUTPUT_LAYOUT: return cmpbepp_output_layout(checker, node);
    default: return node;
    }
}

/* ---- Unary expressions -------------------------------------------------------------- */

static const char *cmpbepp_field_name(const cmpbep_essl_node *node)
{
    const char *name = static_cast<const char *>(node->value.slots[0].ptr);
    return name ? name : "";
}

/* Component number of a swizzle character and its set (0 xyzw, 1 rgba,
 * 2 stpq); -1 for another character. */
static int cmpbepp_swizzle_component(char c, uint32_t *set)
{
    static const char *const sets[3] = {"xyzw", "rgba", "stpq"};
    for (uint32_t s = 0; s < 3; ++s)
        for (uint32_t i = 0; i < 4; ++i)
            if (sets[s][i] == c) {
                *set = s;
                return (int)i;
            }
    return -1;
}

// Turns a field selection on a vector into a swizzle. All checks run on local copies first, so a
// refused node still holds its name and its old operator.
static cmpbep_essl_node *cmpbepp_swizzle(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                         const cmpbep_essl_type *operand)
{
    const char *name = cmpbepp_field_name(node);
    const size_t length = strlen(name);
    // This limit also protects the four-entry lanes array that the loop fills by index.
    if (length > 4) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(26), node, "Vector swizzle \"%s\" is bigger than 4.\n",
                             name);
        return nullptr;
    }
    uint8_t lanes[4];
    uint32_t sets = 0;
    for (size_t i = 0; i < length; ++i) {
        uint32_t set = 0;
        const int component = cmpbepp_swizzle_component(name[i], &set);
        if (component < 0) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(26), node, "Swizzle field selector '%c' unknown\n",
                                 name[i]);
            return nullptr;
        }
        // Bounds the component by the operand's own size: .z on a vec2 is component 2, which is
        // not below 2, so it is refused although the character is valid.
        if ((uint32_t)component >= operand->vector_size)
            return cmpbepp_fail(checker, node, 26, "Swizzle field selector out of range\n");
        lanes[i] = (uint8_t)component;
        sets |= 1u << set;
    }
    // Clearing the lowest set bit leaves something only if two or more sets were used. "xg" gives
    // bits 1 and 2, so 3 & 2 is 2 and the swizzle is refused; "xyz" gives 1, and 1 & 0 is 0.
    if (sets & (sets - 1)) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(25), node,
                             "Vector swizzle \"%s\" mixes components from different sets\n", name);
        return nullptr;
    }
    // The result keeps the operand's kind, precision and signedness, and only its size comes from
    // the swizzle: .xx on a mediump vec4 gives a mediump vec2, and .x gives a scalar.
    cmpbep_essl_type *type = cmpbep_essl_type_basic(checker->types, operand->kind, (uint32_t)length,
                                                    operand->precision, operand->is_unsigned);
    if (!type)
        return cmpbepp_oom(checker);
    /* The lanes take the place of the name: unused ones are empty (-1). */
    memset(node->value.lanes, 0xff, sizeof(node->value.lanes));
    memcpy(node->value.lanes, lanes, length);
    node->op.op = CMPBEP_ESSL_OP_SWIZZLE;
    node->type = type;
    return node;
}

// Resolves name selection by the operand's type: arrays are refused, structs and blocks look the
// name up in their member list, and vectors go on to the swizzle rule. The caller has already made
// sure that the operand exists and has a type.
static cmpbep_essl_node *cmpbepp_field(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const cmpbep_essl_node *operand = node->children[0];
    const cmpbep_essl_type *type = operand->type;
    const char *name = cmpbepp_field_name(node);
    if (type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(4), node, "Request for member \"%s\" of an array\n",
                             name);
        return nullptr;
    }
    if (type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK && !type->instance_name)
        return cmpbepp_fail(checker, node, 26, "Cannot use field selector to access member of unnamed block\n");
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        const size_t length = strlen(name);
        for (cmpbep_essl_member *member = type->members; member; member = member->next) {
            // The lengths are compared before the bytes, so a name that is a prefix of another
            // does not match, and memcmp stays within both strings.
            if (!member->name || member->name_length != length || memcmp(member->name, name, length) != 0)
                continue;
            // Write-only access can come from the member's type or from the memory qualifiers in
            // its layout, so both are tested. Only nodes marked as read are refused; the same
            // member may still be the target of an assignment.
            if (cmpbep_essl_node_is_read(node) &&
                ((member->type && cmpbep_essl_type_is_writeonly(member->type)) ||
                 (cmpbep_essl_layout_get(&member->layout, CMPBEP_ESSL_LAYOUT_MEMORY) &
                  CMPBEP_ESSL_TYPE_WRITEONLY_MEMORY)))
                return cmpbepp_fail(checker, node, 27, "Cannot read from a writeonly variable\n");
            cmpbep_essl_type *result = member->type;
            // The selected value drops the member's qualifiers, but sampler and image types are
            // kept as declared. The assignment inside the test means that a null result here is a
            // failed allocation, not a member without a type.
            if (result && !cmpbep_essl_type_is_sampler(result) && !cmpbep_essl_type_is_image(result) &&
                !(result = cmpbep_essl_type_unqualified(checker->arena, result)))
                return cmpbepp_oom(checker);
            // From here on the node is a resolved member access: slot 1 points to the member, and
            // the member is marked as named by the shader. The steps that can fail come before
            // these changes.
            member->named = 1;
            node->op.op = CMPBEP_ESSL_OP_MEMBER;
            node->value.slots[1].ptr = member;
            node->type = result;
            return node;
        }
        // No member matched, so what follows only builds the message. The owner is the type's name
        // if it has one, else the name of the variable at the root of the selection, else an empty
        // string.
        const cmpbep_essl_symbol *root = cmpbep_essl_node_lvalue_symbol(node);
        const char *owner = "";
        char *copy = nullptr;
        if (type->name) {
            // The type's name comes with a length, so a terminated copy is made for the "%s"
            // below. If that allocation fails, the error is still reported, with an empty owner
            // name.
            copy = static_cast<char *>(cmpbep_pool_alloc(checker->arena, type->name_length + 1u));
            if (copy) {
                memcpy(copy, type->name, type->name_length);
                copy[type->name_length] = '\0';
                owner = copy;
            } else {
                cmpbep_log_set_out_of_memory(checker->log);
            }
        } else if (root && root->name) {
            owner = root->name;
        }
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(26), node, "Struct \"%s\" has no member named \"%s\".\n",
                             owner, name);
        return nullptr;
    }
    if ((type->kind == CMPBEP_ESSL_KIND_FLOAT || type->kind == CMPBEP_ESSL_KIND_INT ||
         type->kind == CMPBEP_ESSL_KIND_BOOL) &&
        type->vector_size > 1)
        return cmpbepp_swizzle(checker, node, type);
    return cmpbepp_fail(checker, node, 4, "Member reference or swizzle attempted on non-structure and non-vector\n");
}

static cmpbep_essl_node *cmpbepp_length(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const cmpbep_essl_type *type = node->children[0]->type;
    if (type->kind != CMPBEP_ESSL_KIND_ARRAY && type->kind != CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY)
        return cmpbepp_fail(checker, node, 4, ".length() operator can be used only on an array object.\n");
    cmpbep_essl_type *int_type = cmpbep_essl_type_basic_highp(checker->types, CMPBEP_ESSL_KIND_INT, 1);
    if (!int_type)
        return cmpbepp_oom(checker);
    const uint32_t size = cmpbep_essl_array_size(type);
    // An array with a known fixed size turns the call into a constant node, so length() on a
    // float[3] becomes the int constant 3. Runtime-sized arrays, and arrays whose size is still 0,
    // keep the length node and only receive the int type.
    if (size && !type->runtime_sized) {
        cmpbep_essl_node *constant = cmpbep_essl_node_new_constant(checker->arena, 1);
        if (!constant)
            return cmpbepp_oom(checker);
        // The constant replaces the length node in the tree, so it takes over that node's source
        // position for later messages.
        cmpbep_essl_node_copy_source_words(constant, node);
        constant->source_offset = node->source_offset;
        constant->type = int_type;
        constant->value.slots[0].s64 = (int64_t)size;
        return constant;
    }
    node->type = int_type;
    return node;
}

// Rules for operators with one operand. An operand that is absent or has no type ends the check
// early, which is why the field and length rules can read the operand's type without testing it.
static cmpbep_essl_node *cmpbepp_unary(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const uint32_t op = node->op.op;
    cmpbep_essl_node *operand = node->child_count ? node->children[0] : nullptr;
    if (!operand || !operand->type)
        return node;
    const cmpbep_essl_type *type = operand->type;
    switch (op) {
    case CMPBEP_ESSL_OP_FIELD: return cmpbepp_field(checker, node);
    case CMPBEP_ESSL_OP_LENGTH: return cmpbepp_length(checker, node);
    case CMPBEP_ESSL_OP_NOT:
        if (!cmpbepp_bool_scalar(type))
            return cmpbepp_fail(checker, node, 4, "Operand to ! must have boolean type.\n");
        node->type = operand->type;
        return node;
    case CMPBEP_ESSL_OP_BIT_NOT:
        if (type->kind != CMPBEP_ESSL_KIND_INT)
            return cmpbepp_fail(checker, node, 4,
                                "The one's complement operator operands must be of signed/unsigned integer types.\n");
        node->type = operand->type;
        return node;
    default: break;
    }
    // The range tests here and below rely on the order of the operator values: the increments and
    // decrements run from PRE_INC to POST_DEC, and the wider range goes on to PLUS. Inserting an
    // operator between them would give it these rules.
    if (op >= CMPBEP_ESSL_OP_PRE_INC && op <= CMPBEP_ESSL_OP_POST_DEC && !cmpbep_essl_check_lvalue(checker, operand))
        return nullptr;
    if ((op >= CMPBEP_ESSL_OP_PRE_INC && op <= CMPBEP_ESSL_OP_PLUS)) {
        // Matrices are accepted as well as integers and floats, of any vector size. Bools,
        // structs, arrays and opaque types are refused.
        if (type->kind != CMPBEP_ESSL_KIND_FLOAT && type->kind != CMPBEP_ESSL_KIND_INT &&
            type->kind != CMPBEP_ESSL_KIND_MATRIX)
            return cmpbepp_fail(checker, node, 4,
                                "Arithmetic unary operations only work with integer and floating-point values.\n");
        node->type = operand->type;
    }
    return node;
}

/* ---- Assignments, the ternary operator, variables ----------------------------------- */

/* The compound assignment operators' binary operators, from 62 on. */
static const uint32_t cmpbepp_compound_ops[10] = {12, 13, 14, 15, 16, 58, 59, 54, 55, 56};

// Looks through any number of array levels, so an array of storage blocks is recognised just as a
// single block is.
static int cmpbepp_is_block(const cmpbep_essl_type *t, uint32_t storage)
{
    while (t && (t->kind == CMPBEP_ESSL_KIND_ARRAY || t->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY))
        t = t->element;
    return t && t->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK && t->block_storage == storage;
}

// Applies first the rules that concern the target alone, then those that compare it with the
// value. An untyped value therefore still lets errors about the target be reported.
static cmpbep_essl_node *cmpbepp_assign(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    cmpbep_essl_node *target = node->children[0];
    const cmpbep_essl_node *value = node->children[1];
    if (!target || !value)
        return node;
    if (!cmpbep_essl_check_lvalue(checker, target))
        return nullptr;
    const cmpbep_essl_type *l = target->type;
    const cmpbep_essl_type *r = value->type;
    if (!l)
        return node;
    // This applies to version 100 only, and it also covers a struct that merely contains an array.
    // Later rules still restrict array assignment in other versions.
    if (checker->lang->version == CMPBEP_ESSL_VERSION_100 && cmpbep_essl_type_has_array(l))
        return cmpbepp_fail(checker, node, 27, "Cannot assign to arrays or structs with arrays\n");
    if (cmpbep_essl_type_is_sampler(l))
        return cmpbepp_fail(checker, node, 27, "Cannot modify sampler variable\n");
    if (cmpbep_essl_type_is_image(l))
        return cmpbepp_fail(checker, node, 27, "Cannot modify image variable\n");
    // Only a plain reference to the whole output array is caught. An indexed target such as
    // v[gl_InvocationID] is not a variable node, so it passes this rule.
    if (checker->stage->kind == CMPBEP_STAGE_TESS_CONTROL && cmpbep_essl_node_kind(target) == CMPBEP_ESSL_NODE_VARIABLE) {
        const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(target->value.slots[0].ptr);
        if (symbol->extra_a == CMPBEP_ESSL_CLASS_OUTPUT && (l->kind == CMPBEP_ESSL_KIND_ARRAY))
            return cmpbepp_fail(checker, node, 27,
                                "Per-vertex output used as L-value should be indexed by gl_InvocationID.\n");
    }
    if (cmpbepp_is_block(l, CMPBEP_ESSL_BLOCK_BUFFER))
        return cmpbepp_fail(checker, node, 27, "Cannot assign to a storage block variable\n");
    if (!r)
        return node;
    if (node->op.op == CMPBEP_ESSL_OP_ASSIGN) {
        // If either side is a runtime-sized array, the assignment is refused before the types are
        // compared, so the user sees this message and not a general type mismatch.
        const int l_runtime = l->kind == CMPBEP_ESSL_KIND_ARRAY && l->runtime_sized;
        const int r_runtime = r->kind == CMPBEP_ESSL_KIND_ARRAY && r->runtime_sized;
        if (l_runtime || r_runtime)
            return cmpbepp_fail(checker, node, 1,
                                "Assignment of SSBO arrays is allowed only between two statically-sized arrays of "
                                "same type and size.\n");
        if (!cmpbep_essl_check_types_equal(l, r)) {
            const char *from = cmpbep_essl_checker_type_name(checker, r);
            const char *to = cmpbep_essl_checker_type_name(checker, l);
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(1), node,
                                 "Type mismatch, cannot convert from '%s' to '%s'\n", from, to);
            return nullptr;
        }
        node->type = target->type;
        return node;
    }
    // The subtraction is unsigned, so an operator below 62 wraps to a huge index and is caught by
    // the same test as one above 71. Such nodes are returned without a type being set.
    const uint32_t index = node->op.op - 62;
    if (index >= 10)
        return node;
    // A compound assignment is checked as the matching binary operation on the same two children.
    // The type is then set to the target's, because the result is stored there: a vec3 multiplied
    // by a mat3 stays a vec3.
    cmpbep_essl_node *checked = cmpbep_essl_check_binary(checker, node, cmpbepp_compound_ops[index]);
    if (checked)
        checked->type = target->type;
    return checked;
}

// The condition is checked even if one of the branches has no type. The branches must have equal
// types, and the opaque kinds are refused after that, so two samplers of different types give the
// type message first.
static cmpbep_essl_node *cmpbepp_ternary(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const cmpbep_essl_node *condition = node->children[0];
    const cmpbep_essl_node *a = node->children[1];
    const cmpbep_essl_node *b = node->children[2];
    if (condition && condition->type) {
        if (condition->type->kind != CMPBEP_ESSL_KIND_BOOL)
            return cmpbepp_fail(checker, node, 5, "?: parameter must be of boolean type.\n");
        if (condition->type->vector_size != 1)
            return cmpbepp_fail(checker, node, 5, "?: parameter must be of scalar type.\n");
    }
    if (!a || !b || !a->type || !b->type)
        return node;
    if (!cmpbep_essl_check_types_equal(a->type, b->type))
        return cmpbepp_fail(checker, node, 6, "2nd and 3rd parameters of ?: must have the same type.\n");
    const uint32_t kind = cmpbep_essl_type_innermost_kind(a->type);
    if (cmpbep_essl_kind_is_sampler(kind))
        return cmpbepp_fail(checker, node, 27, "Sampler can't be an l-value.\n");
    if (kind == CMPBEP_ESSL_KIND_ATOMIC_UINT)
        return cmpbepp_fail(checker, node, 27, "Type atomic_uint can't be an l-value.\n");
    if (kind == CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT)
        return cmpbepp_fail(checker, node, 27, "Type yuvCscStandardEXT can't be an l-value.\n");
    if (cmpbep_essl_kind_is_image(kind))
        return cmpbepp_fail(checker, node, 27, "Image can't be an l-value.\n");
    node->type = a->type;
    return node;
}

/* IR built-in ids of the variables these rules name. */
enum : int32_t {
    // These ids are matched against a symbol's extra_c, so they must stay equal to the ids the
    // built-in symbols carry.
    CMPBEPP_BUILTIN_SAMPLE_ID = 35,
    CMPBEPP_BUILTIN_SAMPLE_POSITION = 56,
    CMPBEPP_BUILTIN_WORKGROUP_SIZE = 47,
    CMPBEPP_BUILTIN_GLOBAL_INVOCATION_ID = 50,
    CMPBEPP_BUILTIN_LOCAL_INVOCATION_INDEX = 51,
};

/* A member of a block declared without an instance name, named on its own
 * through the global variable the parser made for it: the selection of
 * that member from a reference to the block, so every later phase sees
 * the one block variable. The node itself when the name is no such member
 * (a local of the same name, say); null when memory ran out. */
static cmpbep_essl_node *cmpbepp_unnamed_block_member(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                                      const cmpbep_essl_symbol *symbol)
{
    // The layout state maps member names to their block symbol. A checker without that table, or a
    // name absent from it, leaves the reference as an ordinary variable.
    cmpbep_essl_symbol *block =
        checker->layout && checker->layout->block_members
            ? static_cast<cmpbep_essl_symbol *>(
                  cmpbep_strdict_lookup(checker->layout->block_members, symbol->name, symbol->name_length))
            : nullptr;
    // The global lookup must return this very symbol, not just one of the same name. With a block
    // member "color" and a local "color", the table finds the block but the lookup returns the
    // global symbol, so the local stays a plain variable.
    if (!block || block == symbol || !block->type || !checker->lang->global_scope ||
        cmpbep_symtab_lookup(checker->lang->global_scope, symbol->name, symbol->name_length) != symbol)
        return node;
    const cmpbep_essl_type *type = cmpbep_essl_strip_arrays(block->type);
    cmpbep_essl_member *member = type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK ? type->members : nullptr;
    while (member && (member->name_length != (uint32_t)symbol->name_length ||
                      memcmp(member->name, symbol->name, (size_t)symbol->name_length) != 0))
        member = member->next;
    if (!member)
        return node;
    // The member's own type is preferred, with the type of the parser's global variable as the
    // fallback. Qualifiers are dropped as for a named block, with samplers and images left as they
    // are.
    cmpbep_essl_type *result = member->type ? member->type : symbol->type;
    if (result && !cmpbep_essl_type_is_sampler(result) && !cmpbep_essl_type_is_image(result) &&
        !(result = cmpbep_essl_type_unqualified(checker->arena, result)))
        return cmpbepp_oom(checker);
    // Builds a block variable node with a member selection above it. Both are allocated before the
    // member or the block is marked, so running out of memory leaves those two unchanged.
    cmpbep_essl_node *reference = cmpbep_essl_node_new_variable(checker->arena, block);
    cmpbep_essl_node *selection =
        reference ? cmpbep_essl_node_new_unary(checker->arena, CMPBEP_ESSL_OP_MEMBER, reference) : nullptr;
    if (!selection)
        return cmpbepp_oom(checker);
    cmpbep_essl_node_copy_source_words(reference, node);
    cmpbep_essl_node_copy_source_words(selection, node);
    // The read mark is copied to both new nodes, because rules that tell reads from writes look at
    // the node they are given and would otherwise take this use for a write.
    reference->kind |= (uint16_t)(node->kind & CMPBEP_ESSL_NODE_READ);
    selection->kind |= (uint16_t)(node->kind & CMPBEP_ESSL_NODE_READ);
    // The new nodes do not go through the checker again here, so the types are filled in by hand.
    // Slot 1 holds the member, just as the field rule leaves it.
    reference->type = block->type;
    selection->value.slots[1].ptr = member;
    selection->type = result;
    member->named = 1;
    block->qualifier_bits |= CMPBEP_ESSL_SYMBOL_REFERENCED;
    /* Invariance or precision declared for the member holds for the block. */
    for (const cmpbep_essl_layout *from : {&symbol->layout, (const cmpbep_essl_layout *)&member->layout}) {
        if (cmpbep_essl_layout_get(from, CMPBEP_ESSL_LAYOUT_PRECISE))
            cmpbep_essl_layout_set(&block->layout, CMPBEP_ESSL_LAYOUT_PRECISE, 1);
        if (cmpbep_essl_layout_get(from, CMPBEP_ESSL_LAYOUT_INVARIANT))
            cmpbep_essl_layout_set(&block->layout, CMPBEP_ESSL_LAYOUT_INVARIANT, 1);
    }
    return selection;
}

static cmpbep_essl_node *cmpbepp_variable(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->value.slots[0].ptr);
    if (!symbol)
        return node;
    // Tested before the block member rewrite, so reading a write-only member by its bare name is
    // refused here without building a selection.
    if (cmpbep_essl_node_is_read(node) && symbol->type && cmpbep_essl_type_is_writeonly(symbol->type))
        return cmpbepp_fail(checker, node, 27, "Cannot read from a writeonly variable\n");
    cmpbep_essl_node *selection = cmpbepp_unnamed_block_member(checker, node, symbol);
    // Anything other than the original node is final: either the new selection or null after a
    // failed allocation. The checks below apply only to plain variables.
    if (selection != node)
        return selection;
    // The ids count only for symbols in the built-in category, since extra_c alone does not prove
    // that a symbol is a built-in. The flag comes from the compute input layout, so that
    // declaration has to be visited before the first use.
    if (checker->stage->kind == CMPBEP_STAGE_COMPUTE && !checker->workgroup_size_declared &&
        (symbol->extra_c == CMPBEPP_BUILTIN_WORKGROUP_SIZE || symbol->extra_c == CMPBEPP_BUILTIN_GLOBAL_INVOCATION_ID ||
         symbol->extra_c == CMPBEPP_BUILTIN_LOCAL_INVOCATION_INDEX) &&
        cmpbep_essl_symbol_category(symbol) == CMPBEP_ESSL_CATEGORY_BUILTIN) {
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                             "Variable '%s' is used before fixed local workgroup size is declared.\n", symbol->name);
        return nullptr;
    }
    // Using the sample id, the sample position or a variable with the sample qualifier marks the
    // whole shader for per-sample shading. A mere reference is enough, and the mark is not cleared
    // here.
    if (checker->stage->kind == CMPBEP_STAGE_FRAGMENT &&
        (symbol->extra_c == CMPBEPP_BUILTIN_SAMPLE_ID || symbol->extra_c == CMPBEPP_BUILTIN_SAMPLE_POSITION ||
         cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY) == CMPBEP_ESSL_AUXILIARY_SAMPLE))
        checker->layout->sample_shading = 1;
    cmpbep_essl_variable_type_notice(checker, node, symbol);
    node->type = symbol->type;
    return node;
}

/* The array rules of a declared variable: sizes from its declarators or
 * from its initializer. */
int cmpbep_essl_check_declared_array(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
    /* Per-vertex inputs and outputs declared without a size take it from
     * the stage's layout declarations, which the declaration rules apply. */
    if ((symbol->extra_a == CMPBEP_ESSL_CLASS_INPUT || symbol->extra_a == CMPBEP_ESSL_CLASS_OUTPUT) &&
        symbol->type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY && !symbol->type->size_expr)
        return 1;
    const cmpbep_essl_node *initializer = node->child_count ? node->children[0] : nullptr;
    const cmpbep_essl_type *given = initializer ? initializer->type : nullptr;
    uint32_t nested[8];
    uint32_t nested_count = 0;
    // A size of -1 says that there is no array initializer to take a size from. It must differ
    // from every real count, which is why the variable is signed and 64 bits wide.
    int64_t size = -1;
    if (given && given->kind == CMPBEP_ESSL_KIND_ARRAY) {
        size = given->count;
        // Collects the inner sizes from the outside in, stopping after 8 levels to stay within the
        // buffer. For an initializer that is an array of 3 elements, each an array of 2, size is 3
        // and nested holds just 2.
        for (const cmpbep_essl_type *t = given->element; t && t->kind == CMPBEP_ESSL_KIND_ARRAY && nested_count < 8;
             t = t->element)
            nested[nested_count++] = t->count;
    }
    // The address of the symbol's type is passed, so the callee can put a resolved type in place
    // of the declared one.
    return cmpbep_essl_check_array_type(checker, &symbol->type, size, nested, nested_count, node->source_offset);
}

// Chooses the rule by node kind and passes its result straight on. The returned pointer may differ
// from the argument, for example for length() on a fixed array or a bare block member, so a caller
// has to store it back in the parent.
cmpbep_essl_node *cmpbep_essl_check_node(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const uint32_t kind = cmpbep_essl_node_kind(node);
    switch (kind) {
    case CMPBEP_ESSL_NODE_UNARY: return cmpbepp_unary(checker, node);
    // The operator is passed separately because compound assignments use the same function with a
    // translated operator. For a real binary node it is simply the node's own.
    case CMPBEP_ESSL_NODE_BINARY: return cmpbep_essl_check_binary(checker, node, node->op.op);
    case CMPBEP_ESSL_NODE_ASSIGN: return cmpbepp_assign(checker, node);
    case CMPBEP_ESSL_NODE_SELECTION: return cmpbepp_ternary(checker, node);
    case CMPBEP_ESSL_NODE_VARIABLE: return cmpbepp_variable(checker, node);
    case CMPBEP_ESSL_NODE_CALL: return cmpbep_essl_resolve_call(checker, node);
    case CMPBEP_ESSL_NODE_CONSTRUCTOR: return cmpbep_essl_check_constructor(checker, node);
    case CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR: return cmpbep_essl_check_struct_constructor(checker, node);
    case CMPBEP_ESSL_NODE_FUNCTION_DEFINITION: return cmpbep_essl_check_function(checker, node);
    case CMPBEP_ESSL_NODE_DECLARATION: return cmpbep_essl_check_declaration(checker, node);
    default: return cmpbepp_statement(checker, node, kind);
    }
}
