/* The checker's function cases: a declaration against the earlier ones of
 * its name, calls resolved to the one declaration whose parameter types
 * the arguments match exactly (built-ins become built-in call or operator
 * nodes), and the argument rules of constructors. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

// Checks function declarations, resolves calls to one overload and validates constructor
// arguments. The node checks return the node they were given, modified in place, or null after a
// report or when memory ran out; a node whose types are not known yet is passed back unchanged.
// Declarations of one name form a chain through `link`, which both the redeclaration check and
// overload resolution walk. cmpbep_essl_check_function records prototype and definition pairs in
// the checker's prototypes table, and cmpbep_essl_link_prototype_calls uses it to redirect calls,
// so it has to run after the unit's declarations and calls have been checked.
static cmpbep_essl_node *cmpbepp_fail(cmpbep_essl_checker *checker, const cmpbep_essl_node *node, uint32_t kind,
                                      const char *message)
{
    cmpbep_log_report_at(checker->log, kind, node, "%s", message);
    return nullptr;
}

// Returns null as cmpbepp_fail does, so callers treat both alike; the log's out-of-memory state
// tells them apart.
static cmpbep_essl_node *cmpbepp_oom(cmpbep_essl_checker *checker)
{
    cmpbep_log_set_out_of_memory(checker->log);
    return nullptr;
}

// The result is a bit set: 1 for in, 2 for out, 3 for inout. Callers test `& 2` to learn whether
// the function writes the argument and `& 1` whether it reads it.
static uint32_t cmpbepp_direction(const cmpbep_essl_member *parameter)
{
    return cmpbep_essl_layout_get(&parameter->layout, CMPBEP_ESSL_LAYOUT_DIRECTION);
}
// Constness is kept in the parameter type's qualifiers and not in its layout, so it needs a lookup
// apart from the direction. A parameter without a type counts as not const.
static int cmpbepp_is_const(const cmpbep_essl_member *parameter)
{
    return parameter->type && (parameter->type->qualifiers[0] & CMPBEP_ESSL_TYPE_READ_ONLY);
}
static const cmpbep_essl_member *cmpbepp_parameters(const cmpbep_essl_symbol *function)
{
    return static_cast<const cmpbep_essl_member *>(function->parameters);
}
// Built-ins come as two symbol kinds, which cmpbep_essl_resolve_call later turns into different
// node kinds; elsewhere here they are treated alike.
static int cmpbepp_is_builtin(const cmpbep_essl_symbol *function)
{
    const uint32_t kind = cmpbep_essl_symbol_kind(function);
    return kind == CMPBEP_ESSL_SYMBOL_BUILTIN_FUNCTION || kind == CMPBEP_ESSL_SYMBOL_BUILTIN_CALL;
}
static int cmpbepp_is_function(const cmpbep_essl_symbol *symbol)
{
    const uint32_t kind = cmpbep_essl_symbol_kind(symbol);
    return kind == CMPBEP_ESSL_SYMBOL_FUNCTION || cmpbepp_is_builtin(symbol);
}
// The lengths must agree before the bytes are compared; otherwise "lessThan" would also match the
// start of "lessThanEqual".
static int cmpbepp_name_is(const cmpbep_essl_symbol *symbol, const char *name)
{
    const size_t n = strlen(name);
    return symbol->name && (size_t)symbol->name_length == n && memcmp(symbol->name, name, n) == 0;
}

/* ---- Function declarations -------------------------------------------------------------- */

int cmpbep_essl_compare_parameters(const cmpbep_essl_symbol *a, const cmpbep_essl_symbol *b)
{
    // Gives 0 for different parameter types or counts, which makes the two overloads; 1 for equal
    // types with a different direction or constness; and 2 for a full match.
    const cmpbep_essl_member *p = cmpbepp_parameters(a), *q = cmpbepp_parameters(b);
    int qualifiers = 1;
    for (; p && q; p = p->next, q = q->next) {
        if (!cmpbep_essl_check_types_equal(p->type, q->type))
            return 0;
        // A differing qualifier is only noted, since a later parameter may still differ in type.
        // `f(in int, float)` against `f(out int, vec2)` has to give 0, an overload, and not 1.
        if (cmpbepp_direction(p) != cmpbepp_direction(q) || cmpbepp_is_const(p) != cmpbepp_is_const(q))
            qualifiers = 0;
    }
    if (p || q)
        return 0;
    return qualifiers ? 2 : 1;
}

// The format must hold exactly one %s, which receives the function's name. The result is 0, so the
// `? node : nullptr` at the call sites yields null.
static int cmpbepp_report_function(cmpbep_essl_checker *checker, const cmpbep_essl_node *node, uint32_t code,
                                   const char *format, const cmpbep_essl_symbol *function)
{
    cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(code), node, format, function->name);
    return 0;
}

/* The qualifier rules of the return type. 1, or 0 after reporting. */
static int cmpbepp_return_qualifiers(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                     const cmpbep_essl_symbol *function)
{
    static const struct {
        uint32_t storage;
        const char *message;
    } storages[] = {
        {CMPBEP_ESSL_STORAGE_CONST, "Const qualifier used on return type\n"},
        {CMPBEP_ESSL_STORAGE_ATTRIBUTE, "Attribute qualifier used on return type\n"},
        {CMPBEP_ESSL_STORAGE_VARYING, "Varying qualifier used on return type\n"},
        {CMPBEP_ESSL_STORAGE_UNIFORM, "Uniform qualifier used on return type\n"},
        {CMPBEP_ESSL_STORAGE_IN, "Input qualifier used on return type\n"},
        {CMPBEP_ESSL_STORAGE_OUT, "Output qualifier used on return type\n"},
        {CMPBEP_ESSL_STORAGE_SHARED, "'shared' qualifier used on return type\n"},
        {CMPBEP_ESSL_STORAGE_BUFFER, "Buffer qualifier used on return type\n"},
    };
    const uint32_t storage = cmpbep_essl_layout_storage(&function->layout);
    // Storages are tested as bits and the first match in table order is the one reported. The
    // comma expression discards the null pointer of cmpbepp_fail and returns the integer 0.
    for (const auto &s : storages)
        if (storage & s.storage)
            return cmpbepp_fail(checker, node, cmpbep_essl_log_s(42), s.message), 0;
    if (cmpbep_essl_layout_get(&function->layout, CMPBEP_ESSL_LAYOUT_MEMORY))
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(42), "Memory access qualifier used on return type\n"), 0;
    if (cmpbep_essl_layout_get(&function->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION))
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(42), "Interpolation qualifier used on return type\n"), 0;
    if (cmpbep_essl_layout_get(&function->layout, CMPBEP_ESSL_LAYOUT_PRECISE))
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(42), "'precise' qualifier used on return type\n"), 0;
    return 1;
}

static int cmpbepp_parameter_rules(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                   cmpbep_essl_symbol *function)
{
    for (cmpbep_essl_member *p = static_cast<cmpbep_essl_member *>(function->parameters); p; p = p->next) {
        // No initializer can size a parameter, hence the -1: `float a[]` is refused unless its
        // type is marked runtime-sized.
        if (!cmpbep_essl_check_array_type(checker, &p->type, -1, nullptr, 0, node->source_offset))
            return 0;
        // The size check may have put a new type into p->type. The parameter's symbol has to
        // follow, or it would keep the unresolved type.
        if (p->symbol)
            p->symbol->type = p->type;
        if (cmpbepp_direction(p) & 2) {
            // The innermost kind is used so that an array of samplers is refused like a single
            // one.
            const uint32_t kind = cmpbep_essl_type_innermost_kind(p->type);
            const char *message = cmpbep_essl_kind_is_sampler(kind) ? "Samplers cannot have out or inout parameter qualifier.\n"
                                  : kind == CMPBEP_ESSL_KIND_ATOMIC_UINT
                                      ? "Type atomic_uint cannot have out or inout parameter qualifier.\n"
                                  : cmpbep_essl_kind_is_image(kind) ? "Images cannot have out or inout parameter qualifier.\n"
                                                                    : nullptr;
            if (message)
                return cmpbepp_fail(checker, node, CMPBEP_ESSL_LOG_L0001, message), 0;
        }
    }
    return 1;
}

cmpbep_essl_node *cmpbep_essl_check_function(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    cmpbep_essl_symbol *function = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
    if (!function)
        return node;
    // The first child is the function's body; without it the node is a prototype.
    const int defines = node->child_count && node->children[0];
    // Version 1.00 cannot return arrays, and a struct that contains one, at whatever depth, is
    // refused with them.
    if (function->type && checker->lang->version == CMPBEP_ESSL_VERSION_100 &&
        cmpbep_essl_type_has_array(function->type))
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(41), "Function returns an array.\n");
    // Parameter and return types are resolved before the loop below, because the comparison with
    // earlier declarations looks at array sizes. With `const int N = 2;`, `f(float a[N])` and
    // `f(float a[2])` can match only once N is folded.
    if (!cmpbepp_return_qualifiers(checker, node, function) || !cmpbepp_parameter_rules(checker, node, function) ||
        !cmpbep_essl_check_array_type(checker, &function->type, -1, nullptr, 0, node->source_offset))
        return nullptr;
    // Walks the earlier declarations of the name. The first symbol that is not a function ends the
    // search, and so does the first declaration with the same parameter types.
    for (const cmpbep_essl_symbol *d = function->link; d; d = d->link) {
        if (!cmpbepp_is_function(d))
            break;
        const int same = cmpbep_essl_compare_parameters(function, d);
        const int builtin = cmpbepp_is_builtin(d);
        if (same == 1) {
            // A definition that disagrees with a user prototype gets its own message and code; the
            // other qualifier conflicts, those with built-ins included, count as a redeclaration.
            if (d->body == nullptr && defines && !builtin)
                return cmpbepp_report_function(checker, node, 43,
                                               "Parameter qualifiers of function definition do not match parameter "
                                               "qualifiers of function declaration for function '%s'.\n",
                                               function) ? node : nullptr;
            return cmpbepp_report_function(checker, node, 23,
                                           "Function '%s' redeclared with different parameter qualifier(s)\n",
                                           function) ? node : nullptr;
        }
        if (same == 2) {
            if (!cmpbep_essl_check_types_equal(function->type, d->type))
                return cmpbepp_report_function(checker, node, 23, "Function '%s' redeclared with different return type\n",
                                               function) ? node : nullptr;
            // A second body is refused, and so is a body for a signature that a built-in already
            // has.
            if (defines && (d->body || builtin))
                return cmpbepp_report_function(checker, node, 23, "Function '%s' redefined\n", function) ? node
                                                                                                          : nullptr;
            // Exactly one of the two has a body. For `float f(float);` followed by its definition,
            // the earlier symbol is the key and this one the value; if the definition came first,
            // this prototype is the key and the earlier symbol the value.
            if (defines != (d->body != nullptr)) {
                const cmpbep_essl_symbol *prototype = defines ? d : function;
                cmpbep_essl_symbol *definition = const_cast<cmpbep_essl_symbol *>(defines ? function : d);
                // The key is the prototype's address passed with length -1.
                // cmpbep_essl_link_prototype_calls looks it up in the same form, so the two must
                // change together.
                if (!cmpbep_strdict_insert(&checker->prototypes, reinterpret_cast<const char *>(prototype), -1,
                                           definition))
                    return cmpbepp_oom(checker);
            } else if (checker->lang->version == CMPBEP_ESSL_VERSION_100) {
                return cmpbepp_report_function(checker, node, 23, "Function '%s' redeclared\n", function) ? node
                                                                                                          : nullptr;
            }
            return node;
        }
        // Reached when the parameter types differ, so this is an overload. From version 3.00 on a
        // built-in's name may not be overloaded; in 1.00 the search goes on.
        if (checker->lang->version >= CMPBEP_ESSL_VERSION_300 && builtin)
            return cmpbepp_report_function(checker, node, 54, "Overloading built-in function '%s' not allowed\n",
                                           function) ? node : nullptr;
    }
    return node;
}

/* ---- Calls ------------------------------------------------------------------------------- */

/* The variable an argument names, through subscripts and member selections. */
static const cmpbep_essl_symbol *cmpbepp_argument_root(const cmpbep_essl_node *argument)
{
    return argument ? cmpbep_essl_node_lvalue_symbol(argument) : nullptr;
}

// The result is the reverse of the other checks: 1 means that a discarded qualifier was reported
// and the call fails, 0 that nothing was lost.
static int cmpbepp_memory_discarded(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                    const cmpbep_essl_symbol *function, const cmpbep_essl_member *parameter,
                                    const cmpbep_essl_type *argument)
{
    static const struct {
        uint8_t bit;
        const char *message;
    } bits[] = {
        {0x10, "Function call discards 'readonly' access qualifier.\n"},
        {0x20, "Function call discards 'writeonly' access qualifier.\n"},
        {0x02, "Function call discards 'volatile' access qualifier.\n"},
        {0x08, "Function call discards 'coherent' access qualifier.\n"},
    };
    const uint8_t have = argument->qualifiers[0], accept = parameter->type ? parameter->type->qualifiers[0] : 0;
    const int image = cmpbep_essl_kind_is_image(argument->kind);
    const uint32_t direction = cmpbepp_direction(parameter);
    for (const auto &b : bits) {
        // A qualifier the argument lacks cannot be lost, and one the parameter also carries is
        // kept.
        if (!(have & b.bit) || (accept & b.bit))
            continue;
        if (!cmpbepp_is_builtin(function)) {
            /* A user function's parameter keeps the qualifiers of an
             * image only: a buffer variable is passed by value. */
            if (!image)
                continue;
        } else {
            // For a built-in, losing 'readonly' matters if the argument is an image or the
            // parameter is written. A readonly buffer variable may thus go to an `in` parameter
            // but not to an `inout` one.
            if (b.bit == 0x10 && !(image || (direction & 2)))
                continue;
            // The mirror case: losing 'writeonly' matters for an image or for a parameter that is
            // read.
            if (b.bit == 0x20 && !(image || (direction & 1)))
                continue;
            // Built-ins accept volatile and coherent arguments without a matching qualifier, so
            // those two bits are reported for user functions only.
            if (b.bit != 0x10 && b.bit != 0x20)
                continue;
        }
        cmpbepp_fail(checker, node, CMPBEP_ESSL_LOG_S0001, b.message);
        return 1;
    }
    return 0;
}

/* The format qualifier an image argument was declared with (0 when not
 * known): the member's for a struct member, else its variable's. */
static uint32_t cmpbepp_image_format(const cmpbep_essl_node *argument)
{
    // Subscripts do not change the format, so `images[2]` is looked up as `images`.
    while (argument && cmpbep_essl_node_kind(argument) == CMPBEP_ESSL_NODE_BINARY &&
           argument->op.op == CMPBEP_ESSL_OP_INDEX && argument->child_count)
        argument = argument->children[0];
    if (!argument)
        return 0;
    if (cmpbep_essl_node_kind(argument) == CMPBEP_ESSL_NODE_UNARY && argument->op.op == CMPBEP_ESSL_OP_MEMBER) {
        // For a member selection the node's second value slot holds the member, whose own layout
        // carries the format.
        const cmpbep_essl_member *m = static_cast<const cmpbep_essl_member *>(argument->value.slots[1].ptr);
        return m ? cmpbep_essl_layout_get(&m->layout, CMPBEP_ESSL_LAYOUT_IMAGE_FORMAT) : 0;
    }
    const cmpbep_essl_symbol *root = cmpbepp_argument_root(argument);
    return root ? cmpbep_essl_layout_get(&root->layout, CMPBEP_ESSL_LAYOUT_IMAGE_FORMAT) : 0;
}

/* Image format codes with a single channel: r8, r32f, r32i, r32ui. */
static int cmpbepp_single_channel_format(uint32_t format)
{
    return format == 1 || format == 4 || format == 9 || format == 13;
}

#define CMPBEPP_BUILTIN_IMAGE_STORE 241

/* 1 when the declaration takes exactly these argument types. */
static int cmpbepp_matches(const cmpbep_essl_node *node, const cmpbep_essl_symbol *function)
{
    // Types must agree exactly, with no implicit conversion: an int argument does not match a
    // float parameter.
    const cmpbep_essl_member *p = cmpbepp_parameters(function);
    uint32_t i = 0;
    for (; p && i < node->child_count; p = p->next, ++i)
        if (!node->children[i] || !cmpbep_essl_check_types_equal(node->children[i]->type, p->type))
            return 0;
    // A parameter left over means too few arguments, an argument left over too many; neither is a
    // match.
    if (p || i != node->child_count)
        return 0;
    /* A scalar store value is for images of a single-channel format; a
     * four-component one suits every format, single-channel ones too (a
     * valid shader stores a vec4 into an r32f image). */
    if (cmpbepp_is_builtin(function) && function->extra_b == CMPBEPP_BUILTIN_IMAGE_STORE && i == 3) {
        // The third argument is the value to store. A float value with an r32f image matches,
        // while with an rgba8 image it does not, and two or three components fit no format. A
        // mismatch only rejects this overload, and the caller tries the next.
        const uint32_t size = node->children[2]->type->vector_size;
        if (size != 4 && !(size == 1 && cmpbepp_single_channel_format(cmpbepp_image_format(node->children[0]))))
            return 0;
    }
    return 1;
}

/* Relational built-ins: their comparison codes by operand kind. */
static const struct {
    const char *name;
    // The ordering comparisons need separate signed and unsigned codes. Equality does not depend
    // on the sign, so `equal` and `notEqual` repeat one code for both.
    uint32_t float_code, signed_code, unsigned_code;
} cmpbepp_relational[] = {
    {"lessThan", 33, 25, 29},      {"lessThanEqual", 34, 26, 30}, {"greaterThan", 38, 28, 32},
    {"greaterThanEqual", 37, 27, 31}, {"equal", 35, 23, 23},       {"notEqual", 36, 24, 24},
};

/* Built-in argument rules; 1, or 0 after reporting. */
static int cmpbepp_builtin_arguments(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                     const cmpbep_essl_symbol *function)
{
    // For a built-in, extra_b is its operation code; the rules below are chosen by single codes
    // and code ranges.
    const uint32_t id = (uint32_t)function->extra_b;
    const cmpbep_essl_node *first = node->child_count ? node->children[0] : nullptr;
    const cmpbep_essl_symbol *root = cmpbepp_argument_root(first);
    // The root is looked up through subscripts and member selections, so an element of a buffer
    // array qualifies, while an expression that names no variable has no root and fails.
    if (id == 274 && (!root || root->extra_a != CMPBEP_ESSL_CLASS_STORAGE_BUFFER)) {
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                             "In function '%s' parameter 1 must be a buffer variable.\n", function->name);
        return 0;
    }
    if (id >= 228 && id <= 235) {
        if (!root || (root->extra_a != CMPBEP_ESSL_CLASS_STORAGE_BUFFER && root->extra_a != CMPBEP_ESSL_CLASS_SHARED)) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "In function '%s' parameter 1 must be either a buffer or a shared variable.\n",
                                 function->name);
            return 0;
        }
    }
    /* The interpolation and explicit attribute access functions read (or
     * write) a user input (or output) variable itself. */
    const int interpolation = id >= 257 && id <= 259, explicit_access = id == 252 || id == 253;
    if (interpolation || explicit_access) {
        /* a variable or an element of an array variable, nothing else: a
         * vector's component picked by an index is a component selection,
         * as a swizzle is */
        const cmpbep_essl_node *named = first;
        // A subscript is peeled only if what it indexes is an array. With `in vec4 v[2]`, `v[1]`
        // leads to the variable `v`, but in `v[1][0]` the outer subscript indexes a vector, so the
        // loop stops at once and the argument is refused.
        while (named && cmpbep_essl_node_kind(named) == CMPBEP_ESSL_NODE_BINARY &&
               named->op.op == CMPBEP_ESSL_OP_INDEX && named->child_count && named->children[0] &&
               named->children[0]->type &&
               (named->children[0]->type->kind == CMPBEP_ESSL_KIND_ARRAY ||
                named->children[0]->type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY))
            named = named->children[0];
        // Clearing the root sends such an argument to the first message below, even though a
        // variable may lie somewhere inside it.
        if (!named || cmpbep_essl_node_kind(named) != CMPBEP_ESSL_NODE_VARIABLE)
            root = nullptr;
        // Interpolation functions accept inputs only; explicit access accepts outputs too.
        const uint32_t storage = CMPBEP_ESSL_STORAGE_IN | (explicit_access ? (uint32_t)CMPBEP_ESSL_STORAGE_OUT : 0u);
        const char *format = nullptr;
        if (!first || !root)
            format = "Parameter 1 in function '%s' must be a variable or array element qualified with %s.\n";
        else if (!(cmpbep_essl_layout_storage(&root->layout) & storage) ||
                 (root->name_length >= 3 && memcmp(root->name, "gl_", 3) == 0))
            format = "Parameter 1 in function '%s' must be a user defined variable or array element qualified with "
                     "%s.\n";
        if (format) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node, format, function->name,
                                 explicit_access ? "'in' or 'out'" : "'in'");
            return 0;
        }
    }
    // These built-ins take constants, so the check relies on the arguments having been folded to
    // constant nodes by now.
    if (id >= 254 && id <= 256) {
        for (uint32_t i = 0; i < node->child_count; ++i)
            if (!node->children[i] || cmpbep_essl_node_kind(node->children[i]) != CMPBEP_ESSL_NODE_CONSTANT) {
                cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                     "Both parameters of function '%s' must be constant.\n", function->name);
                return 0;
            }
    }
    return 1;
}

/* A relational or not() built-in call as the operator node it stands for. */
static cmpbep_essl_node *cmpbepp_builtin_operator(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                                  const cmpbep_essl_symbol *function)
{
    if (cmpbepp_name_is(function, "not") && node->child_count == 1) {
        // The node is rewritten in place and keeps its children and the type the caller has just
        // set.
        cmpbep_essl_node_set_kind(node, CMPBEP_ESSL_NODE_UNARY);
        node->op.op = CMPBEP_ESSL_OP_NOT;
        return node;
    }
    if (node->child_count != 2)
        return nullptr;
    for (const auto &r : cmpbepp_relational)
        if (cmpbepp_name_is(function, r.name)) {
            // The first operand chooses the column. For `lessThan(uvec2, uvec2)` the code is 29,
            // for two ivec2 25 and for two vec2 33; operands that are neither float nor unsigned
            // use the signed column.
            const cmpbep_essl_type *t = node->children[0]->type;
            cmpbep_essl_node_set_kind(node, CMPBEP_ESSL_NODE_BINARY);
            node->op.op = t->kind == CMPBEP_ESSL_KIND_FLOAT ? r.float_code
                          : t->is_unsigned                  ? r.unsigned_code
                                                            : r.signed_code;
            (void)checker;
            return node;
        }
    // Null means that the call is no operator, not that something failed; the caller goes on to
    // build an ordinary built-in node.
    return nullptr;
}

// Returns the node with its callee and type filled in, or null after reporting. On entry the first
// value slot holds the head of the overload chain rather than the chosen overload.
cmpbep_essl_node *cmpbep_essl_resolve_call(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    cmpbep_essl_symbol *callee = static_cast<cmpbep_essl_symbol *>(node->value.slots[0].ptr);
    if (!callee)
        return node;
    for (uint32_t i = 0; i < node->child_count; ++i)
        if (!node->children[i] || !node->children[i]->type)
            return node; /* an argument the checker cannot type yet */
    cmpbep_essl_symbol *match = nullptr;
    // The first exact match in the chain wins. User functions and built-ins may share a chain, so
    // what kind of call this is becomes known only after the search.
    for (cmpbep_essl_symbol *d = callee; d && cmpbepp_is_function(d); d = d->link)
        if (cmpbepp_matches(node, d)) {
            match = d;
            break;
        }
    if (!match) {
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_S0001, node, "No matching overload for function '%s' found\n",
                             callee->name);
        return nullptr;
    }
    const cmpbep_essl_member *p = cmpbepp_parameters(match);
    // cmpbepp_matches has established that parameters and arguments are equal in number, so `i`
    // stays within the children.
    for (uint32_t i = 0; p; p = p->next, ++i) {
        if (cmpbepp_memory_discarded(checker, node, match, p, node->children[i]->type))
            return nullptr;
        const uint32_t direction = cmpbepp_direction(p);
        // The remaining rules concern arguments that the function writes to: the parameter must
        // not be const and the argument must be assignable.
        if (!(direction & 2))
            continue;
        if (cmpbepp_is_const(p)) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "In function '%s', parameter %d has both 'const' and '%s' qualifiers.\n", match->name,
                                 (int)i + 1, direction == 3 ? "inout" : "out");
            return nullptr;
        }
        if (!cmpbep_essl_check_lvalue(checker, node->children[i]))
            return nullptr;
    }
    // From here on the slot names the chosen overload, which may be a prototype;
    // cmpbep_essl_link_prototype_calls replaces it with the definition later.
    node->value.slots[0].ptr = match;
    node->type = match->type;
    if (!cmpbepp_is_builtin(match)) {
        const char *key = reinterpret_cast<const char *>(match);
        // Records the user function as called, under its address. After the linking step the call
        // itself may name another symbol than the one recorded here.
        if (!cmpbep_strdict_insert(&checker->called, key, -1, match))
            return cmpbepp_oom(checker);
        return node;
    }
    // Runs while the node is still a call, before its kind is rewritten.
    if (!cmpbepp_builtin_arguments(checker, node, match))
        return nullptr;
    if (match->extra_c)
        cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, function call to '%s'\n",
                                     (uint32_t)match->extra_c, match->name, nullptr, node->source_offset);
    // Tried before the general case, because a relational call must keep the code chosen by its
    // operand type instead of the built-in's extra_b.
    if (cmpbepp_builtin_operator(checker, node, match))
        return node;
    cmpbep_essl_node_set_kind(node, cmpbep_essl_symbol_kind(match) == CMPBEP_ESSL_SYMBOL_BUILTIN_CALL
                                        ? CMPBEP_ESSL_NODE_BUILTIN_CALL
                                        : CMPBEP_ESSL_NODE_BUILTIN_OP);
    node->op.op = (uint32_t)match->extra_b;
    return node;
}

/* Calls of prototypes go to the definition once the whole unit is known. */
int cmpbep_essl_link_prototype_calls(cmpbep_essl_checker *checker, cmpbep_essl_node *root, uint32_t *undefined)
{
    // Remembers the undefined functions already reported, so a function called ten times gives one
    // message.
    cmpbep_ptrset reported;
    cmpbep_ptrset_init(&reported, checker->temp_arena);
    *undefined = 0;
    cmpbep_essl_node_stack stack;
    cmpbep_essl_node_stack_init(&stack, checker->temp_arena);
    if (!cmpbep_essl_node_stack_push(&stack, root))
        return 0;
    while (cmpbep_essl_node *n = cmpbep_essl_node_stack_pop(&stack)) {
        for (uint32_t i = 0; i < n->child_count; ++i)
            if (n->children[i] && !cmpbep_essl_node_stack_push(&stack, n->children[i]))
                return 0;
        // Built-in calls received another node kind when they were resolved, so mainly user calls
        // are left here; a call without a callee is skipped.
        if (cmpbep_essl_node_kind(n) != CMPBEP_ESSL_NODE_CALL || !n->value.slots[0].ptr)
            continue;
        void *definition = cmpbep_strdict_lookup(&checker->prototypes, static_cast<const char *>(n->value.slots[0].ptr), -1);
        if (definition)
            n->value.slots[0].ptr = definition;
        // Read again after the redirection, so a prototype whose definition was recorded is judged
        // by the definition's body.
        const cmpbep_essl_symbol *callee = static_cast<const cmpbep_essl_symbol *>(n->value.slots[0].ptr);
        if (callee->body || cmpbep_essl_symbol_kind(callee) != CMPBEP_ESSL_SYMBOL_FUNCTION ||
            cmpbep_ptrset_contains(&reported, callee))
            continue;
        if (!cmpbep_ptrset_insert(&reported, callee))
            return 0;
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0002, n, "Function '%s' not defined\n", callee->name);
        // Counts distinct functions, not calls. An undefined function does not change the result:
        // 0 is returned only when memory ran out, so the caller has to read the count as well.
        ++*undefined;
    }
    return 1;
}

/* ---- Constructors ----------------------------------------------------------------------- */

static int cmpbepp_constructible(const cmpbep_essl_type *t)
{
    // Kinds whose components can feed a vector or matrix constructor. Arrays, structs, samplers
    // and images are excluded.
    return t->kind == CMPBEP_ESSL_KIND_FLOAT || t->kind == CMPBEP_ESSL_KIND_INT || t->kind == CMPBEP_ESSL_KIND_BOOL ||
           t->kind == CMPBEP_ESSL_KIND_MATRIX;
}

static cmpbep_essl_node *cmpbepp_bad_argument(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                              const cmpbep_essl_type *type)
{
    cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_S0001, node, "Cannot use arguments of type '%s' for built-in constructors\n",
                         cmpbep_essl_checker_type_name(checker, type));
    return nullptr;
}

static cmpbep_essl_node *cmpbepp_array_constructor(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const uint32_t count = node->child_count;
    const cmpbep_essl_type *first = node->children[0]->type;
    uint32_t nested[8];
    uint32_t nested_count = 0;
    // The first argument supplies the sizes of the inner dimensions, from the outside in and for
    // at most eight levels. For `int[][](int[3](1, 2, 3))` this collects {3}.
    for (const cmpbep_essl_type *t = first; t && nested_count < 8 &&
                                            (t->kind == CMPBEP_ESSL_KIND_ARRAY || t->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY);
         t = t->element)
        nested[nested_count++] = cmpbep_essl_array_size(t);
    // The argument count serves as the initializer size, so `float[](1.0, 2.0, 3.0)` becomes an
    // array of 3. A size that is written out is used instead and compared with the count below.
    if (!cmpbep_essl_check_array_type(checker, &node->type, count, nested, nested_count, node->source_offset))
        return nullptr;
    if (node->type->kind != CMPBEP_ESSL_KIND_ARRAY)
        return node; /* a size the folder has to give first */
    if (count > node->type->count)
        return cmpbepp_fail(checker, node, CMPBEP_ESSL_LOG_L0001, "Too many elements in the array initializer\n");
    // Each argument must have the element type exactly. This also catches a later argument whose
    // inner size differs from that of the first, which sized the element.
    for (uint32_t i = 0; i < count; ++i)
        if (!cmpbep_essl_check_types_equal(node->children[i]->type, node->type->element)) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_S0001, node,
                                 "Array constructor argument (#%d) type doesn't match the element type of the array (%s).\n",
                                 (int)i + 1, cmpbep_essl_checker_type_name(checker, node->type->element));
            return nullptr;
        }
    // Tested after the argument types, so `float[3](1, 2)` is reported for its int argument and
    // `float[3](1.0, 2.0)` for the missing one.
    if (count < node->type->count)
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(9), "Too few arguments for constructor\n");
    return node;
}

/* 1 when the constructor's arguments can be checked; 0 when a type is not
 * known yet (the node passes); -1 after reporting that there are none. */
static int cmpbepp_constructor_ready(cmpbep_essl_checker *checker, const cmpbep_essl_node *node)
{
    // An unknown target type is tested first, so such a node passes even without arguments.
    if (!node->type)
        return 0;
    if (!node->child_count) {
        cmpbepp_fail(checker, node, cmpbep_essl_log_s(9), "Too few arguments for constructor\n");
        return -1;
    }
    for (uint32_t i = 0; i < node->child_count; ++i)
        if (!node->children[i] || !node->children[i]->type)
            return 0;
    return 1;
}

cmpbep_essl_node *cmpbep_essl_check_constructor(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    cmpbep_essl_type *target = node->type;
    const int ready = cmpbepp_constructor_ready(checker, node);
    if (ready <= 0)
        return ready < 0 ? nullptr : node;
    if (target->kind == CMPBEP_ESSL_KIND_ARRAY || target->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY)
        return cmpbepp_array_constructor(checker, node);
    const int matrix = target->kind == CMPBEP_ESSL_KIND_MATRIX;
    if (node->child_count == 1) {
        const cmpbep_essl_type *a = node->children[0]->type;
        const int scalar = a->kind != CMPBEP_ESSL_KIND_MATRIX && cmpbepp_constructible(a) && a->vector_size == 1;
        // One scalar suits each target here: it fills a vector or a matrix diagonal. A matrix may
        // also be built from one matrix of another size. Neither case could pass the component
        // count below, as `vec3(1.0)` supplies 1 of 3.
        if ((matrix && (a->kind == CMPBEP_ESSL_KIND_MATRIX || scalar)) || (!matrix && scalar))
            return node;
    }
    const uint32_t needed = cmpbep_essl_type_component_count(target);
    uint32_t have = 0;
    for (uint32_t i = 0; i < node->child_count; ++i) {
        const cmpbep_essl_type *a = node->children[i]->type;
        // Tested before an argument is added, so the last one may bring more than is needed.
        // `vec3(vec2, vec2)` passes with 4 of 3 components, whereas in `vec2(vec2, float)` the
        // float starts when 2 of 2 are present and is refused.
        if (have >= needed)
            return cmpbepp_fail(checker, node, cmpbep_essl_log_s(8), "Argument unused in constructor\n");
        // A lone matrix argument has already been accepted above, so a matrix found here stands
        // beside other arguments.
        if (matrix && a->kind == CMPBEP_ESSL_KIND_MATRIX)
            return cmpbepp_fail(checker, node, cmpbep_essl_log_s(10),
                                "Cannot construct a matrix from more than one matrix\n");
        if (!cmpbepp_constructible(a))
            return cmpbepp_bad_argument(checker, node, a);
        have += cmpbep_essl_type_component_count(a);
    }
    // For `vec4(vec2, float)` the sum is 3 of 4, and the constructor is refused.
    if (have < needed)
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(9), "Too few arguments for constructor\n");
    return node;
}

// Arguments and members are compared pairwise with exact types, and the first mismatch ends the
// check. Returns the node, also when a type is still unknown, or null after reporting.
cmpbep_essl_node *cmpbep_essl_check_struct_constructor(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const cmpbep_essl_type *target = node->type;
    const int ready = cmpbepp_constructor_ready(checker, node);
    if (ready <= 0)
        return ready < 0 ? nullptr : node;
    const cmpbep_essl_member *members[3] = {};
    const cmpbep_essl_member *m = target->members;
    uint32_t i = 0;
    for (; m && i < node->child_count; m = m->next, ++i) {
        const cmpbep_essl_type *a = node->children[i]->type;
        if (cmpbep_essl_check_types_equal(a, m->type))
            continue;
        members[0] = m;
        members[1] = m->next;
        members[2] = m->next ? m->next->next : nullptr;
        const uint32_t n = node->child_count;
        // Detects two neighbouring arguments that were exchanged. For `struct S { float a; int b;
        // }` the call `S(1, 2.0)` matches crosswise and gets the message about order. If a third
        // member and a third argument follow, they must match too; otherwise the plain mismatch is
        // reported.
        const int swapped = members[1] && i + 1 < n &&
                            cmpbep_essl_check_types_equal(a, members[1]->type) &&
                            cmpbep_essl_check_types_equal(node->children[i + 1]->type, members[0]->type) &&
                            (!(members[2] && i + 2 < n) ||
                             cmpbep_essl_check_types_equal(node->children[i + 2]->type, members[2]->type));
        if (swapped)
            return cmpbepp_fail(checker, node, cmpbep_essl_log_s(11), "Arguments in wrong order for structure constructor\n");
        const char *from = cmpbep_essl_checker_type_name(checker, a);
        const char *to = cmpbep_essl_checker_type_name(checker, m->type);
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(7), node,
                             "Type mismatch, cannot convert argument #%u from '%s' to '%s'\n", i + 1, from, to);
        return nullptr;
    }
    // The loop ended because one list ran out: a member left over means too few arguments, and an
    // argument left over, tested next, means too many.
    if (m)
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(9), "Too few arguments for struct constructor\n");
    if (i < node->child_count)
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(8), "Too many arguments for struct constructor\n");
    return node;
}
