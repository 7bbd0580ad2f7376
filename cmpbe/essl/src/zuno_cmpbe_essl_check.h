/* What the semantic checker's files share: the value-is-read mark, the
 * message kinds of the S codes and the per-node checks. */
#ifndef ZUNO_CMPBE_ESSL_CHECK_H
#define ZUNO_CMPBE_ESSL_CHECK_H

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

/* A flag bit of the node kind word: the walk sets it on a node whose value
 * its parent reads (cleared on an assignment's target and call arguments). */
#define CMPBEP_ESSL_NODE_READ 0x200u

static inline int cmpbep_essl_node_is_read(const cmpbep_essl_node *node)
{
    return (node->kind & CMPBEP_ESSL_NODE_READ) != 0;
}

/* The writeonly memory qualifier in a type's first qualifier byte, and
 * the auxiliary storage value of `sample`. */
#define CMPBEP_ESSL_TYPE_WRITEONLY_MEMORY 0x20u
#define CMPBEP_ESSL_AUXILIARY_SAMPLE 3u

static inline int cmpbep_essl_type_is_writeonly(const cmpbep_essl_type *type)
{
    return (type->qualifiers[0] & CMPBEP_ESSL_TYPE_WRITEONLY_MEMORY) != 0;
}

/* The log's message kind of the checker code S00nn (S0036 has none). */
static inline uint32_t cmpbep_essl_log_s(uint32_t nn)
{
    return nn <= 35 ? CMPBEP_ESSL_LOG_S0001 - 1 + nn : CMPBEP_ESSL_LOG_S0001 - 2 + nn;
}

/* Operation codes of the checker's rules. */
enum : uint32_t {
    CMPBEP_ESSL_OP_LENGTH = 2,
    CMPBEP_ESSL_OP_NOT = 5,
    CMPBEP_ESSL_OP_PRE_INC = 6,
    CMPBEP_ESSL_OP_POST_DEC = 9,
    CMPBEP_ESSL_OP_NEGATE = 10,
    CMPBEP_ESSL_OP_PLUS = 11,
    CMPBEP_ESSL_OP_ADD = 12,
    CMPBEP_ESSL_OP_SUB = 13,
    CMPBEP_ESSL_OP_MUL = 14,
    CMPBEP_ESSL_OP_DIV = 15,
    CMPBEP_ESSL_OP_MOD = 16,
    CMPBEP_ESSL_OP_LT = 17,
    CMPBEP_ESSL_OP_LE = 18,
    CMPBEP_ESSL_OP_EQ = 19,
    CMPBEP_ESSL_OP_NE = 20,
    CMPBEP_ESSL_OP_GE = 21,
    CMPBEP_ESSL_OP_GT = 22,
    CMPBEP_ESSL_OP_COMMA = 50,
    CMPBEP_ESSL_OP_AND = 51,
    CMPBEP_ESSL_OP_OR = 52,
    CMPBEP_ESSL_OP_XOR = 53,
    CMPBEP_ESSL_OP_BIT_AND = 54,
    CMPBEP_ESSL_OP_BIT_OR = 55,
    CMPBEP_ESSL_OP_BIT_XOR = 56,
    CMPBEP_ESSL_OP_BIT_NOT = 57,
    CMPBEP_ESSL_OP_SHL = 58,
    CMPBEP_ESSL_OP_SHR = 59,
    CMPBEP_ESSL_OP_ASSIGN = 61,
};

/* The element count of an array type: its size, or the value of a
 * literal size not resolved yet; 0 when unsized or not known. */
uint32_t cmpbep_essl_array_size(const cmpbep_essl_type *type);

/* The text of a type for a message, on the compile arena; "" after
 * marking the log out of memory (the message still goes to the log). */
const char *cmpbep_essl_checker_type_name(cmpbep_essl_checker *checker, const cmpbep_essl_type *type);

/* The per-node check run after the node's children: the node (or what
 * replaces it) with its result type, or null after reporting. A node whose
 * operand types are not known yet passes unchanged. */
cmpbep_essl_node *cmpbep_essl_check_node(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
/* 1 when the expression may be written (its variable marked assigned), 0
 * after reporting. */
int cmpbep_essl_check_lvalue(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
/* The operand rules of a binary expression or compound assignment under
 * `op`: the node with its result type (and typed comparison code), or null
 * after reporting. */
cmpbep_essl_node *cmpbep_essl_check_binary(cmpbep_essl_checker *checker, cmpbep_essl_node *node, uint32_t op);

/* Types equal for the checker's rules: exactly, with signedness but not
 * precision, and arrays by their sizes whether resolved yet or not. */
int cmpbep_essl_check_types_equal(const cmpbep_essl_type *a, const cmpbep_essl_type *b);

/* ---- Array rules and type predicates ---- */
/* Resolves the array type in *slot (replaced by a sized one): a literal
 * size, the initializer's size (-1: none) and its nested sizes, or the
 * run-time size 0 of a buffer's last member. 1, or 0 after reporting. */
int cmpbep_essl_check_array_type(cmpbep_essl_checker *checker, cmpbep_essl_type **slot, int64_t initializer_size,
                                 const uint32_t *nested_sizes, uint32_t nested_count, uint32_t position);
/* Folds the size expressions of the member arrays of a struct or block
 * type (through arrays of it) into constants. 1, or 0 after reporting. */
int cmpbep_essl_check_member_sizes(cmpbep_essl_checker *checker, const cmpbep_essl_type *type, uint32_t position);
/* The type is an array or a struct with an array member at any depth. */
int cmpbep_essl_type_has_array(const cmpbep_essl_type *type);
/* Through arrays and struct or block members, to any depth. */
int cmpbep_essl_type_contains_kind(const cmpbep_essl_type *type, uint32_t kind);
int cmpbep_essl_type_contains_image(const cmpbep_essl_type *type);
int cmpbep_essl_type_contains_sampler(const cmpbep_essl_type *type);

/* ---- Functions, calls, constructors ---- */
/* A function declaration against the earlier ones of its name. */
cmpbep_essl_node *cmpbep_essl_check_function(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
/* The call resolved to one declaration (built-ins to built-in call or
 * operator nodes), or null after reporting. */
cmpbep_essl_node *cmpbep_essl_resolve_call(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
cmpbep_essl_node *cmpbep_essl_check_constructor(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
cmpbep_essl_node *cmpbep_essl_check_struct_constructor(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
/* 0: the parameter lists differ; 1: same types; 2: same types and
 * qualifiers. */
int cmpbep_essl_compare_parameters(const cmpbep_essl_symbol *a, const cmpbep_essl_symbol *b);
/* After the walk: calls of a prototype go to its definition; a called
 * function without one is reported once (counted in *undefined). 1, or 0
 * when the arena fails. */
int cmpbep_essl_link_prototype_calls(cmpbep_essl_checker *checker, cmpbep_essl_node *root, uint32_t *undefined);

/* ---- Declarations ---- */
/* The type under all its array levels (resolved or not). */
static inline const cmpbep_essl_type *cmpbep_essl_strip_arrays(const cmpbep_essl_type *type)
{
    while (type && (type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY) &&
           type->element)
        type = type->element;
    return type;
}

/* The extension whose keyword brought an opaque kind into the shader (0
 * for core types), and the notice of a variable of such a type, given
 * where it is declared and where it is referred to. */
uint32_t cmpbep_essl_kind_extension(const cmpbep_essl_checker *checker, uint32_t kind);
void cmpbep_essl_variable_type_notice(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                      const cmpbep_essl_symbol *symbol);

/* The declaration rules of a variable declaration node: the node, or null
 * after reporting. */
cmpbep_essl_node *cmpbep_essl_check_declaration(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
/* The array rules on a declared variable's type (sizes from its
 * declarators or its initializer); 1, or 0 after reporting. */
int cmpbep_essl_check_declared_array(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
/* Components of a type, through arrays, matrices and members, counting
 * only the leaves `leaf` accepts (all when null); 64-bit and saturating, so
 * huge arrays cannot wrap under a limit. */
uint64_t cmpbep_essl_count_components(const cmpbep_essl_type *type, int (*leaf)(const cmpbep_essl_type *));
/* The product of the sizes of a type's array levels (1 for no array). */
uint64_t cmpbep_essl_element_count(const cmpbep_essl_type *type);
/* Types a stage may have as outputs and as inputs (a per-vertex array's
 * element for the stages that have them). */
int cmpbep_essl_type_ok_for_output(const cmpbep_essl_type *type, uint32_t stage);
int cmpbep_essl_type_ok_for_input(const cmpbep_essl_type *type, uint32_t stage);
/* The output rules of an out or inout declaration; 1, or 0 after
 * reporting. */
int cmpbep_essl_check_output(cmpbep_essl_checker *checker, cmpbep_essl_node *node);
/* 1 when a declaration that may carry no interpolation qualifier has one
 * (on itself or a struct member), reported. */
int cmpbep_essl_check_no_interpolation(cmpbep_essl_checker *checker, const cmpbep_essl_node *node);
/* The interpolation rules of a struct input's or output's members; 1, or 0
 * after reporting. */
int cmpbep_essl_check_struct_interpolation(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                           const cmpbep_essl_type *type, uint32_t interpolation, int none_allowed);
/* The member rules of an interface block or struct type (reported; 0 only
 * when memory ran out). */
int cmpbep_essl_check_block_members(cmpbep_essl_checker *checker, const cmpbep_essl_type *type,
                                    const cmpbep_essl_node *node);
/* A pixel local storage block's member formats and size; 1, or 0 after
 * reporting. Keeps the stage's largest block size. */
int cmpbep_essl_check_local_storage_block(cmpbep_essl_checker *checker, const cmpbep_essl_node *node);
/* Compute shaders with explicit attribute access: user in and out
 * variables need a location and are only named by the explicit access
 * functions. 1, or 0 after reporting. */
int cmpbep_essl_check_compute_io(cmpbep_essl_checker *checker, cmpbep_essl_node *root);

/* ---- Interface locations ---- */
/* Render targets a fragment shader may write: 8 with the increased
 * render-target extension, else 4. */
uint32_t cmpbep_essl_max_fragment_outputs(const cmpbep_essl_lang_context *lang);
/* The member locations of an input or output block below `limit`; 1, or 0
 * after reporting. */
int cmpbep_essl_check_block_locations(cmpbep_essl_checker *checker, const cmpbep_essl_symbol *symbol, uint32_t limit);
/* Takes render-target slot `location` for a fragment output (kind
 * CMPBEP_ESSL_SLOT_EXPLICIT or _IMPLICIT); 1, or 0 after reporting. */
int cmpbep_essl_record_output_location(cmpbep_essl_checker *checker, const cmpbep_essl_symbol *output,
                                       const char *name, uint32_t name_length, uint64_t location, uint32_t kind);

#endif
