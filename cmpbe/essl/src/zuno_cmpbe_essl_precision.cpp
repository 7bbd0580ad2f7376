/* Precision resolution over the checked tree: the default-precision
 * tables of the scopes (precision statements and the stage's built-in
 * defaults), the precisions of declared variables, parameters, struct and
 * block members and function return types, and the limit on a compute
 * shader's shared variables.
 *
 * The walk keeps its own stack, as the checker's does: statement nesting
 * costs no thread stack. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// These values index what_words, so the two lists must keep the same order and length.
enum : uint32_t {
    WHAT_VARIABLE = 0,
    WHAT_STRUCT = 1,
    WHAT_PARAMETER = 2,
    WHAT_MEMBER = 3,
    WHAT_FUNCTION = 4,
};
const char *const what_words[] = {"variable", "struct", "parameter", "member", "function"};

// Opens a scope by copying the whole enclosing table. A lookup then needs one index and no search
// outwards, and leaving the scope drops its changes by stepping back to `below`. The first table
// has nothing to copy and starts zeroed, where 0 means that no default exists.
int push_table(cmpbep_essl_precision_pass *pass)
{
    auto *table = static_cast<cmpbep_essl_precision_table *>(
        cmpbep_pool_alloc(pass->temp_arena, sizeof(cmpbep_essl_precision_table)));
    if (!table) {
        cmpbep_log_set_out_of_memory(pass->log);
        return 0;
    }
    if (pass->top)
        memcpy(table->entries, pass->top->entries, sizeof(table->entries));
    else
        memset(table->entries, 0, sizeof(table->entries));
    table->below = pass->top;
    pass->top = table;
    return 1;
}

// Looks through arrays, so an array of float asks for the float entry. The result is 0 both for a
// kind outside the table and for one without a default; callers treat the two alike.
uint32_t default_for(const cmpbep_essl_precision_pass *pass, const cmpbep_essl_type *type)
{
    const uint32_t kind = cmpbep_essl_type_innermost_kind(type);
    return kind < CMPBEP_ESSL_PRECISION_TABLE_SIZE ? pass->top->entries[kind] : 0;
}

/* Statements whose children are a scope of their own. */
int holds_scope(uint32_t kind)
{
    // The translation unit also gets a table, but the walk in cmpbep_essl_resolve_precision tests
    // for it separately.
    switch (kind) {
    case CMPBEP_ESSL_NODE_BLOCK: case CMPBEP_ESSL_NODE_FUNCTION_DEFINITION: case CMPBEP_ESSL_NODE_IF:
    case CMPBEP_ESSL_NODE_WHILE: case CMPBEP_ESSL_NODE_ROTATED_WHILE: case CMPBEP_ESSL_NODE_DO:
    case CMPBEP_ESSL_NODE_FOR: case CMPBEP_ESSL_NODE_ROTATED_FOR: case CMPBEP_ESSL_NODE_SWITCH:
        return 1;
    default: return 0;
    }
}

/* The type with its precision: structs and blocks copied with every member
 * resolved; arrays copied around the resolved element; other types from the
 * declared precision or the scope's default. Null after reporting a missing
 * default (or when memory ran out). */
cmpbep_essl_type *declared_type(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *at, cmpbep_essl_type *type,
                                cmpbep_essl_layout *layout, const char *name, int name_length, uint32_t what,
                                int keep = 0)
{
    // A struct or block is copied on each call, even when no member changes. Two variables of one
    // struct type therefore end up with different type pointers, which is why take_variable_layout
    // later has to redirect accesses to the variable's own copy.
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        cmpbep_essl_type *copy = cmpbep_essl_type_copy(pass->arena, type);
        if (!copy) {
            cmpbep_log_set_out_of_memory(pass->log);
            return nullptr;
        }
        // tail points at the link to fill next, first the copy's head and then the last member's
        // next, so the copied list keeps the declared order.
        cmpbep_essl_member **tail = &copy->members;
        for (const cmpbep_essl_member *m = type->members; m; m = m->next) {
            auto *member = static_cast<cmpbep_essl_member *>(cmpbep_pool_alloc(pass->arena, sizeof(*m)));
            if (!member) {
                cmpbep_log_set_out_of_memory(pass->log);
                return nullptr;
            }
            *member = *m;
            member->next = nullptr;
            // take_variable_layout compares this owner with the operand's type to tell whether an
            // access already names the copied member.
            member->owner = copy;
            // The copied member's own layout is passed, so the precision found is recorded in the
            // copy and the shared original stays as declared. `keep` falls back to 0 here.
            if (m->type && !(member->type = declared_type(pass, at, m->type, &member->layout, m->name,
                                                          (int)m->name_length, WHAT_MEMBER)))
                return nullptr;
            *tail = member;
            tail = &member->next;
        }
        return copy;
    }
    if ((type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY) && type->element) {
        // The layout and name belong to the whole array, so the element is resolved with them and
        // a message names the declared variable rather than an element.
        cmpbep_essl_type *element = declared_type(pass, at, type->element, layout, name, name_length, what, keep);
        if (!element)
            return nullptr;
        // Handing back the same pointer when the element did not change avoids needless copies. An
        // element that is a struct or block is always a new copy, so an array of those is always
        // copied.
        if (element == type->element)
            return type;
        cmpbep_essl_type *copy = cmpbep_essl_type_copy(pass->arena, type);
        if (!copy) {
            cmpbep_log_set_out_of_memory(pass->log);
            return nullptr;
        }
        copy->element = element;
        return copy;
    }
    if (!cmpbep_essl_type_takes_precision(type))
        return type;
    // A declared precision wins over the scope's default. Array constructors pass no layout, so
    // for them the default alone decides.
    uint32_t p = layout ? cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_PRECISION) : 0;
    if (!p)
        p = default_for(pass, type);
    if (!p) {
        // Null is returned for this error as well as for lack of memory. Callers that want to
        // carry on after an error must look at log->out_of_memory to tell the two apart.
        cmpbep_log_report_at(pass->log, cmpbep_essl_log_s(what == WHAT_FUNCTION ? 33 : 32), at,
                             "no default precision defined for %s '%.*s'\n", what_words[what], name_length,
                             name ? name : "");
        return nullptr;
    }
    /* Members of the built-in blocks (and of unnamed memory blocks) read
     * from memory in full precision. */
    const int memory_member = !keep && layout &&
                              (cmpbep_essl_layout_storage(layout) &
                               (CMPBEP_ESSL_STORAGE_UNIFORM | CMPBEP_ESSL_STORAGE_BUFFER)) &&
                              name && pass->block_members &&
                              cmpbep_strdict_contains(pass->block_members, name, (uint32_t)name_length);
    // Two precisions part ways here: p, the declared or default one, goes into the layout, while
    // `stored` goes into the type. A mediump member of a uniform block keeps mediump in its layout
    // and gets a highp type. Expression rules read the layout, conversions read the type.
    const uint32_t stored = pass->force_highp || memory_member ? CMPBEP_ESSL_PRECISION_HIGHP
                                                               : cmpbep_essl_storage_precision(type, p);
    if (layout)
        cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_PRECISION, p);
    if (cmpbep_essl_type_innermost_precision(type) == stored)
        return type;
    cmpbep_essl_type *resolved = cmpbep_essl_type_with_precision(pass->types, type, stored);
    if (!resolved)
        cmpbep_log_set_out_of_memory(pass->log);
    return resolved;
}

// Runs when the walk enters the definition, before the body, so that uses of the parameters and
// return statements inside it find their precisions in place.
int resolve_function(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *node)
{
    cmpbep_essl_symbol *function = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
    if (!function)
        return 1;
    // A void function has no result to resolve, and its layout is left without a precision from
    // here.
    if (function->type && function->type->kind != CMPBEP_ESSL_KIND_VOID) {
        cmpbep_essl_type *t = declared_type(pass, node, function->type, &function->layout, function->name,
                                            function->name_length, WHAT_FUNCTION);
        if (!t)
            return 0;
        function->type = t;
    }
    for (cmpbep_essl_member *p = static_cast<cmpbep_essl_member *>(function->parameters); p; p = p->next) {
        if (!p->type)
            continue;
        // The final argument sets `keep`, so a parameter named like a block member follows its own
        // declaration.
        cmpbep_essl_type *t = declared_type(pass, node, p->type, &p->layout, p->name, (int)p->name_length,
                                            WHAT_PARAMETER, 1);
        if (!t)
            return 0;
        p->type = t;
        // The parameter list entry and the symbol used in the body are separate objects. Both need
        // the type and the precision: calls read the list entry, variable nodes in the body read
        // the symbol.
        if (p->symbol) {
            p->symbol->type = t;
            cmpbep_essl_layout_set(&p->symbol->layout, CMPBEP_ESSL_LAYOUT_PRECISION,
                                   cmpbep_essl_layout_get(&p->layout, CMPBEP_ESSL_LAYOUT_PRECISION));
        }
    }
    return 1;
}

/* A shared variable an atomic function works on, and a plain variable
 * feeding an invariant or precise value, are computed in highp. */
int takes_highp(const cmpbep_essl_symbol *symbol)
{
    // Both flags are set by mark_sources, which therefore has to finish before declarations are
    // resolved.
    return symbol && ((symbol->extra_a == CMPBEP_ESSL_CLASS_SHARED && symbol->shared_atomic) ||
                      (symbol->extra_a == CMPBEP_ESSL_CLASS_LOCAL && symbol->source_mark));
}

int takes_precision(const cmpbep_essl_node *node);
// Declared early because required_arguments wraps operands during the first walk, ahead of the
// definition among the conversions.
int convert(cmpbep_essl_precision_pass *pass, cmpbep_essl_node **slot, uint32_t q, const cmpbep_essl_node *consumer);

// Runs after the initialiser has been visited. Anything that is not a typed variable is accepted
// unchanged. A 0 means either a reported missing default or lack of memory.
int resolve_declaration(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *node, int global)
{
    cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
    if (!symbol || cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE || !symbol->type)
        return 1;
    /* Redeclared built-ins keep the precision they were declared with. */
    if (global && symbol->name_length > 3 && memcmp(symbol->name, "gl_", 3) == 0)
        return 1;
    const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
    const int memory = (storage & (CMPBEP_ESSL_STORAGE_UNIFORM | CMPBEP_ESSL_STORAGE_BUFFER)) != 0;
    // Memory counts as a block when the variable is a block instance, or an array of them, or when
    // its name is listed among the block members.
    const int memory_block =
        memory && (cmpbep_essl_strip_arrays(symbol->type)->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK ||
                   (pass->block_members &&
                    cmpbep_strdict_contains(pass->block_members, symbol->name, (uint32_t)symbol->name_length)));
    // The flag travels in the pass because declared_type calls itself for members and elements,
    // and they all have to see it. It is cleared before the result is tested, so a failed
    // declaration cannot raise the next one to highp.
    pass->force_highp = memory_block;
    cmpbep_essl_type *t =
        declared_type(pass, node, symbol->type, &symbol->layout, symbol->name, symbol->name_length, WHAT_VARIABLE);
    pass->force_highp = 0;
    if (!t)
        return 0;
    // Applied after declared_type, so the type alone becomes highp. The layout keeps the declared
    // precision, and takes_highp is asked again wherever the variable is used.
    if (takes_highp(symbol) && !(t = cmpbep_essl_type_with_precision(pass->types, t, CMPBEP_ESSL_PRECISION_HIGHP)))
        return cmpbep_log_set_out_of_memory(pass->log), 0;
    symbol->type = t;
    // The set keeps the symbol and not its size. cmpbep_essl_check_shared_size reads the type
    // later, when it is resolved, and a symbol inserted twice counts once.
    if (symbol->extra_a == CMPBEP_ESSL_CLASS_SHARED && !cmpbep_ptrset_insert(&pass->shared, symbol)) {
        cmpbep_log_set_out_of_memory(pass->log);
        return 0;
    }
    return 1;
}


/* ---- Node precisions ------------------------------------------------------------------- */

/* The precision the rules gave an expression (before the storage mapping,
 * so lowp stays apart from mediump) lives in two flag bits of its kind
 * word; 0 means none yet. */
constexpr uint16_t precision_shift = 12;
// Bits 12 and 13 hold a value from 0 to 3; a precision of 2 is stored as 0x2000. Since the raw
// word carries these bits too, kind tests here go through cmpbep_essl_node_kind.
constexpr uint16_t precision_bits = 0x3000;

uint32_t node_precision(const cmpbep_essl_node *node)
{
    return cmpbep_essl_node_precision(node);
}
void record(cmpbep_essl_node *node, uint32_t p)
{
    // The old bits are cleared before the new ones go in, so a node can be given a precision
    // again. The type is not touched; set_precision changes both together.
    node->kind = (uint16_t)((node->kind & ~precision_bits) | ((p << precision_shift) & precision_bits));
}
int is_expression(uint32_t kind)
{
    // Relies on the order of the node kinds: a kind added between these two ends counts as an
    // expression and gets a precision from the walk.
    return kind >= CMPBEP_ESSL_NODE_UNARY && kind <= CMPBEP_ESSL_NODE_BUILTIN_CALL && kind != CMPBEP_ESSL_NODE_TYPE;
}
int takes_precision(const cmpbep_essl_node *node)
{
    return node->type && cmpbep_essl_type_takes_precision(node->type);
}
// An array constructor is resolved through declared_type from its own type, so a precision coming
// from above must not pass into it.
int is_array_constructor(const cmpbep_essl_node *node)
{
    return cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_CONSTRUCTOR && node->type &&
           (node->type->kind == CMPBEP_ESSL_KIND_ARRAY || node->type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY);
}

/* The node's type in the storage precision of p, and p recorded. */
int set_precision(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node, uint32_t p)
{
    // A precision of 0, or a type that can hold none, is a success that changes nothing. The node
    // then still counts as having no precision.
    if (!p || !takes_precision(node))
        return 1;
    const uint32_t stored = cmpbep_essl_storage_precision(node->type, p);
    // The type cache is asked only when the stored precision differs. The recorded value is p
    // itself, so two precisions that share a storage form remain distinguishable to the rules.
    if (cmpbep_essl_type_innermost_precision(node->type) != stored) {
        cmpbep_essl_type *t = cmpbep_essl_type_with_precision(pass->types, node->type, stored);
        if (!t) {
            cmpbep_log_set_out_of_memory(pass->log);
            return 0;
        }
        node->type = t;
    }
    record(node, p);
    return 1;
}

/* Gives p to the node and to every operand below it that has none yet;
 * operands that have one keep it, with their subtrees. */
int give(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node, uint32_t p)
{
    // A 0 means the caller found no precision. The node stays open, to be filled by a later `give`
    // from above or by fill_defaults.
    if (!p)
        return 1;
    cmpbep_essl_node_stack stack;
    cmpbep_essl_node_stack_init(&stack, pass->temp_arena);
    if (!set_precision(pass, node, p) || !cmpbep_essl_node_stack_push(&stack, node))
        return cmpbep_log_set_out_of_memory(pass->log), 0;
    while (cmpbep_essl_node *n = cmpbep_essl_node_stack_pop(&stack)) {
        const uint32_t kind = cmpbep_essl_node_kind(n);
        // Calls and struct constructors keep p for their own result. Their arguments answer to the
        // parameters or members instead, which arguments_take handles.
        if (kind == CMPBEP_ESSL_NODE_CALL || kind == CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR ||
            !(is_expression(kind) || kind == CMPBEP_ESSL_NODE_RETURN))
            continue;
        for (uint32_t i = 0; i < n->child_count; ++i) {
            cmpbep_essl_node *child = n->children[i];
            if (!child || node_precision(child) || is_array_constructor(child) ||
                !is_expression(cmpbep_essl_node_kind(child)))
                continue;
            // A child whose type can hold no precision records nothing, yet it is pushed, so p
            // still reaches the operands below it.
            if (!set_precision(pass, child, p) || !cmpbep_essl_node_stack_push(&stack, child))
                return cmpbep_log_set_out_of_memory(pass->log), 0;
        }
    }
    return 1;
}

/* Computed from the operands: the highest precision among them (a lowp
 * int operand makes a float result mediump). */
int from_operands(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node)
{
    // The node keeps the precision it already has, and operands still without one receive it.
    // Otherwise, in 2.0 * x with a mediump x, the constant has none, the product becomes mediump,
    // and `give` then hands mediump to the constant.
    if (node_precision(node))
        return give(pass, node, node_precision(node));
    const uint32_t kind = cmpbep_essl_node_kind(node);
    uint32_t first = 0, end = node->child_count;
    // An index expression follows the indexed value and not the index, and an assignment follows
    // its target. The test on `end` keeps a node without children from reading children[0].
    if ((kind == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX) || kind == CMPBEP_ESSL_NODE_ASSIGN ||
        kind == CMPBEP_ESSL_NODE_BUILTIN_CALL)
        end = end ? 1 : 0;
    else if (kind == CMPBEP_ESSL_NODE_SELECTION)
        first = 1;
    uint32_t p = 0;
    int lowp_int = 0;
    for (uint32_t i = first; i < end; ++i) {
        const cmpbep_essl_node *child = node->children[i];
        if (!child)
            continue;
        const uint32_t q = node_precision(child);
        // Taking the larger number as the higher precision depends on the enum rising from lowp to
        // highp. Operands without a precision count as 0 and never win.
        p = q > p ? q : p;
        lowp_int |= q == CMPBEP_ESSL_PRECISION_LOWP && child->type &&
                    cmpbep_essl_type_innermost_kind(child->type) == CMPBEP_ESSL_KIND_INT;
    }
    // Matters only when lowp is the highest found. A float built from one lowp int becomes
    // mediump; with a highp operand beside it, p is already highp and stays.
    if (p == CMPBEP_ESSL_PRECISION_LOWP && lowp_int && node->type &&
        (node->type->kind == CMPBEP_ESSL_KIND_FLOAT || node->type->kind == CMPBEP_ESSL_KIND_MATRIX))
        p = CMPBEP_ESSL_PRECISION_MEDIUMP;
    return give(pass, node, p);
}

/* The variable an access chain (field selections and indexes) starts at. */
const cmpbep_essl_symbol *chain_root(const cmpbep_essl_node *node)
{
    // Steps to child 0 through each selection or index, so v.a[2].b ends at v. A chain that starts
    // at something other than a variable, such as a call's result, gives null, which takes_highp
    // and is_memory_block_instance both accept.
    while (node && node->child_count &&
           ((cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_UNARY && node->op.op == CMPBEP_ESSL_OP_MEMBER) ||
            (cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX)))
        node = node->children[0];
    if (!node || cmpbep_essl_node_kind(node) != CMPBEP_ESSL_NODE_VARIABLE)
        return nullptr;
    return static_cast<const cmpbep_essl_symbol *>(node->value.slots[0].ptr);
}
// Arrays are stripped, so an element of an array of blocks counts as well.
int is_memory_block_instance(const cmpbep_essl_symbol *symbol)
{
    return symbol && symbol->type &&
           (cmpbep_essl_layout_storage(&symbol->layout) & (CMPBEP_ESSL_STORAGE_UNIFORM | CMPBEP_ESSL_STORAGE_BUFFER)) &&
           cmpbep_essl_strip_arrays(symbol->type)->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
}

/* Built-in operations with a fixed precision. */
uint32_t builtin_precision(uint32_t id)
{
    // A 0 means that the operation has no precision of its own, and expression then takes it from
    // the operands. The extended products, 224 and 225, also give 0 but are treated apart there.
    switch (id) {
    case CMPBEP_ESSL_BI_BITCOUNT: case CMPBEP_ESSL_BI_FINDLSB: case CMPBEP_ESSL_BI_FINDMSB:
        return CMPBEP_ESSL_PRECISION_LOWP;
    case CMPBEP_ESSL_BI_UNPACKHALF2X16: return CMPBEP_ESSL_PRECISION_MEDIUMP;
    /* the raw tile-buffer reads: 16-bit and 11/11/10 formats, and 32-bit ones */
    case 254: case 256: return CMPBEP_ESSL_PRECISION_MEDIUMP;
    case 255: return CMPBEP_ESSL_PRECISION_HIGHP;
    case 270: return CMPBEP_ESSL_PRECISION_HIGHP; /* the raw loads, load32QXR to load128QXR */
    case 274: return CMPBEP_ESSL_PRECISION_HIGHP; /* a buffer variable's address */
    case CMPBEP_ESSL_BI_PACKSNORM2X16: case CMPBEP_ESSL_BI_PACKUNORM2X16: case CMPBEP_ESSL_BI_PACKSNORM4X8:
    case CMPBEP_ESSL_BI_PACKUNORM4X8: case CMPBEP_ESSL_BI_PACKHALF2X16: case CMPBEP_ESSL_BI_LDEXP:
    case CMPBEP_ESSL_BI_FLOATBITSTOINT: case CMPBEP_ESSL_BI_FLOATBITSTOUINT: case CMPBEP_ESSL_BI_INTBITSTOFLOAT:
    case CMPBEP_ESSL_BI_UINTBITSTOFLOAT: case CMPBEP_ESSL_BI_UNPACKSNORM2X16: case CMPBEP_ESSL_BI_UNPACKUNORM2X16:
    case CMPBEP_ESSL_BI_UNPACKSNORM4X8: case CMPBEP_ESSL_BI_UNPACKUNORM4X8: case CMPBEP_ESSL_BI_BITFIELDREVERSE:
        return CMPBEP_ESSL_PRECISION_HIGHP;
    default:
        /* frexp, the carries, fma, the atomics and the image queries */
        return id == 220 || id == 222 || id == 223 || id == 250 || (id >= 228 && id <= 240) ||
                       (id >= 242 && id <= 249)
                   ? (uint32_t)CMPBEP_ESSL_PRECISION_HIGHP
                   : 0u;
    }
}

/* The precisions some built-ins require of their arguments, as a digit per
 * argument (0 free); 0 for none. */
uint32_t required_precisions(uint32_t id)
{
    // The leftmost digit belongs to argument 0, and a digit is compared with the precision enum.
    // Because the value is a plain number, a free first argument followed by required ones cannot
    // be written: its leading zero would vanish and shift the others.
    switch (id) {
    case CMPBEP_ESSL_BI_PACKHALF2X16: return 2;
    case CMPBEP_ESSL_BI_UNPACKHALF2X16: case CMPBEP_ESSL_BI_FINDMSB: case CMPBEP_ESSL_BI_FLOATBITSTOINT:
    case CMPBEP_ESSL_BI_FLOATBITSTOUINT: case CMPBEP_ESSL_BI_INTBITSTOFLOAT: case CMPBEP_ESSL_BI_UINTBITSTOFLOAT:
    case CMPBEP_ESSL_BI_UNPACKSNORM2X16: case CMPBEP_ESSL_BI_UNPACKUNORM2X16: case CMPBEP_ESSL_BI_UNPACKSNORM4X8:
    case CMPBEP_ESSL_BI_UNPACKUNORM4X8: case CMPBEP_ESSL_BI_BITFIELDREVERSE:
        return 3;
    case 220: case CMPBEP_ESSL_BI_LDEXP: return 33; /* frexp, ldexp */
    case 222: case 223: return 331;                   /* uaddCarry, usubBorrow */
    case 224: case 225: return 3333;                  /* umulExtended, imulExtended */
    case 250: return 333;                             /* fma */
    case 270: return 3;                               /* a raw load's address */
    case 271: return 33;                              /* a raw store's address, then offset or value */
    default: return 0;
    }
}

/* Arguments of a precision other than the required one are wrapped into
 * it; the wrapper carries the required precision. */
int required_arguments(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node)
{
    // Counts the digits, so 331 gives 3.
    uint32_t digits = required_precisions(node->op.op), count = 0;
    for (uint32_t d = digits; d; d /= 10)
        count++;
    for (uint32_t i = 0; i < count && i < node->child_count; ++i) {
        // Dropping the digits to the right leaves the one for argument i. With 331, argument 0
        // divides twice to reach 3, argument 1 divides once to 33 and takes its last digit 3, and
        // argument 2 takes 1 directly.
        uint32_t r = digits;
        for (uint32_t k = i + 1; k < count; ++k)
            r /= 10;
        r %= 10;
        cmpbep_essl_node *arg = node->children[i];
        if (!r || !arg || !takes_precision(arg))
            continue;
        // Types here are brought to highp or mediump only. A digit other than highp's converts to
        // mediump storage, while the digit itself is recorded on the wrapper.
        const uint32_t q = r == CMPBEP_ESSL_PRECISION_HIGHP ? CMPBEP_ESSL_PRECISION_HIGHP : CMPBEP_ESSL_PRECISION_MEDIUMP;
        if (cmpbep_essl_type_innermost_precision(arg->type) == q)
            continue;
        if (!convert(pass, &node->children[i], q, node))
            return 0;
        // children[i] is now the wrapper. This replaces the operand's precision that convert
        // recorded, so later rules see the required one and `give` stops at the wrapper.
        record(node->children[i], r);
    }
    return 1;
}

/* highp into the operands without a precision; the node keeps none. */
int push_down_highp(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node)
{
    // Operands that already have a precision keep it.
    for (uint32_t i = 0; i < node->child_count; ++i)
        if (node->children[i] && !node_precision(node->children[i]) &&
            !give(pass, node->children[i], CMPBEP_ESSL_PRECISION_HIGHP))
            return 0;
    return 1;
}

/* Defaults for the expressions below a statement (or a call's arguments)
 * that have no precision yet; 0 when memory ran out. */
int fill_defaults(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node)
{
    // The children are pushed and not the node itself, since the node is a statement, or a call
    // whose own precision was settled before.
    cmpbep_essl_node_stack stack;
    cmpbep_essl_node_stack_init(&stack, pass->temp_arena);
    for (uint32_t i = 0; i < node->child_count; ++i)
        if (node->children[i] && !cmpbep_essl_node_stack_push(&stack, node->children[i]))
            return cmpbep_log_set_out_of_memory(pass->log), 0;
    while (cmpbep_essl_node *n = cmpbep_essl_node_stack_pop(&stack)) {
        const uint32_t kind = cmpbep_essl_node_kind(n);
        // Nested statements were handled when the walk left them, and calls had their arguments
        // filled by arguments_take. A node with a precision has passed it to its open operands, so
        // its subtree needs no visit.
        if (!is_expression(kind) || kind == CMPBEP_ESSL_NODE_CALL || kind == CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR ||
            node_precision(n))
            continue;
        if (!takes_precision(n)) {
            // Such a node has nothing to record, but operands below it may still lack a precision,
            // so the search goes on underneath.
            for (uint32_t i = 0; i < n->child_count; ++i)
                if (n->children[i] && !cmpbep_essl_node_stack_push(&stack, n->children[i]))
                    return cmpbep_log_set_out_of_memory(pass->log), 0;
            continue;
        }
        const uint32_t entry = default_for(pass, n->type);
        if (kind == CMPBEP_ESSL_NODE_CONSTANT) {
            // A constant never raises the missing-default error. In a fragment shader without a
            // default for float, a lone 1.0 becomes mediump, while a larger float expression
            // without a precision is reported below.
            if (!set_precision(pass, n, entry ? entry : CMPBEP_ESSL_PRECISION_MEDIUMP))
                return 0;
            continue;
        }
        if (!entry) {
            // After the report the search continues, so one statement can yield several messages.
            // The function stops early only when memory has run out.
            cmpbep_log_report_at(pass->log, cmpbep_essl_log_s(32), n, "no default precision defined for expression\n");
            if (pass->log->out_of_memory)
                return 0;
            continue;
        }
        if (!give(pass, n, entry))
            return 0;
    }
    return 1;
}

/* Arguments without a precision take their parameter's (or member's)
 * declared one. */
int arguments_take(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node, const cmpbep_essl_member *declared)
{
    // Arguments and declared entries advance together and stop at the shorter list. An entry
    // without a precision passes 0, which `give` ignores, leaving that argument to fill_defaults.
    for (uint32_t i = 0; i < node->child_count && declared; ++i, declared = declared->next) {
        cmpbep_essl_node *arg = node->children[i];
        if (arg && !node_precision(arg) &&
            !give(pass, arg, cmpbep_essl_layout_get(&declared->layout, CMPBEP_ESSL_LAYOUT_PRECISION)))
            return 0;
    }
    return fill_defaults(pass, node);
}

bool has_members(const cmpbep_essl_type *type)
{
    return type && (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK);
}

/* A variable's struct or block type with precisions is a copy with
 * members of its own, whose sizes are the ones its storage has. An access
 * made before names the type before: the variable, a member and an
 * element take the copy's type and member (their operand has it already),
 * so every access of the variable lays it out as its storage does. */
void take_variable_layout(cmpbep_essl_node *node)
{
    // Works from the operand upwards. In s.inner.v, s first takes the symbol's resolved type, then
    // inner is looked up in that type and takes its own copied type, and then v is found there.
    // Run out of that order, the lookups would still use the type from before.
    const uint32_t kind = cmpbep_essl_node_kind(node);
    if (kind == CMPBEP_ESSL_NODE_VARIABLE) {
        const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->value.slots[0].ptr);
        // Both types must be of the same kind, struct, block or array, before one replaces the
        // other.
        if (symbol && symbol->type && node->type && symbol->type != node->type &&
            has_members(cmpbep_essl_strip_arrays(symbol->type)) && symbol->type->kind == node->type->kind)
            node->type = symbol->type;
        return;
    }
    if (!node->child_count || !node->children[0] || !node->children[0]->type)
        return;
    const cmpbep_essl_type *from = node->children[0]->type;
    if (kind == CMPBEP_ESSL_NODE_UNARY && node->op.op == CMPBEP_ESSL_OP_MEMBER) {
        const cmpbep_essl_member *m = static_cast<const cmpbep_essl_member *>(node->value.slots[1].ptr);
        const cmpbep_essl_type *owner = cmpbep_essl_strip_arrays(from);
        // When the owner is already the operand's type, the access names the right member and
        // nothing is searched.
        if (!m || !has_members(owner) || m->owner == owner)
            return;
        for (const cmpbep_essl_member *c = owner->members; c; c = c->next) {
            // The copy preserves index and name, so these two values find the counterpart of the
            // old member.
            if (c->index != m->index || c->name_length != m->name_length)
                continue;
            node->value.slots[1].ptr = const_cast<cmpbep_essl_member *>(c);
            // Only struct and array types are taken over. A plain member keeps its node type, and
            // the precision rules adjust it afterwards.
            if (c->type && (has_members(cmpbep_essl_strip_arrays(c->type)) || cmpbep_essl_type_is_array(c->type)))
                node->type = c->type;
            return;
        }
        return;
    }
    // The element is replaced only when it holds members or is itself an array; elements of plain
    // type are left to the precision rules.
    if (kind == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX && cmpbep_essl_type_is_array(from) &&
        from->element && node->type != from->element &&
        (has_members(cmpbep_essl_strip_arrays(from->element)) || cmpbep_essl_type_is_array(from->element)))
        node->type = from->element;
}

/* The rules of an expression, after its operands. */
int expression(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node)
{
    const uint32_t kind = cmpbep_essl_node_kind(node);
    // Must come before the rules: the member case reads the precision from the member's layout,
    // and declared_type wrote it into the copied member, not the original.
    take_variable_layout(node);
    switch (kind) {
    case CMPBEP_ESSL_NODE_VARIABLE: {
        const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->value.slots[0].ptr);
        if (!symbol)
            return 1;
        if (symbol->type && cmpbep_essl_strip_arrays(symbol->type)->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
            // Recorded directly because set_precision skips types that take no precision. Without
            // the record, the highest-operand rule would not see highp for the block.
            record(node, CMPBEP_ESSL_PRECISION_HIGHP);
            return 1;
        }
        // Reads the layout and not the type, since the type may have been raised or mapped for
        // storage. For a struct variable the layout may hold 0, and then the node stays open.
        return give(pass, node, takes_highp(symbol) ? CMPBEP_ESSL_PRECISION_HIGHP
                                                    : cmpbep_essl_layout_get(&symbol->layout,
                                                                             CMPBEP_ESSL_LAYOUT_PRECISION));
    }
    case CMPBEP_ESSL_NODE_CONSTANT:
        // The type starts as highp but no precision is recorded, so a constant does not raise the
        // expression around it. When `give` reaches it, its type follows the precision given.
        if (takes_precision(node) && !cmpbep_essl_type_innermost_precision(node->type)) {
            cmpbep_essl_type *t = cmpbep_essl_type_with_precision(pass->types, node->type, CMPBEP_ESSL_PRECISION_HIGHP);
            if (!t)
                return cmpbep_log_set_out_of_memory(pass->log), 0;
            node->type = t;
        }
        return 1;
    case CMPBEP_ESSL_NODE_CALL: {
        const cmpbep_essl_symbol *function = static_cast<const cmpbep_essl_symbol *>(node->value.slots[0].ptr);
        if (!function)
            return fill_defaults(pass, node);
        uint32_t p = cmpbep_essl_layout_get(&function->layout, CMPBEP_ESSL_LAYOUT_PRECISION);
        // A function whose layout has no precision recorded yet falls back to the default in force
        // at the call.
        if (!p && function->type)
            p = default_for(pass, function->type);
        return set_precision(pass, node, p) &&
               arguments_take(pass, node, static_cast<const cmpbep_essl_member *>(function->parameters));
    }
    case CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR:
        return arguments_take(pass, node, node->type ? node->type->members : nullptr);
    case CMPBEP_ESSL_NODE_BUILTIN_OP: {
        // Runs first so that the wrappers' recorded precisions are in place before the rules below
        // look at the operands or hand a precision down to them.
        if (!required_arguments(pass, node))
            return 0;
        const uint32_t p = builtin_precision(node->op.op);
        if (node->op.op == 224 || node->op.op == 225) /* the extended products: highp, none of their own */
            return push_down_highp(pass, node);
        return p ? give(pass, node, p) : from_operands(pass, node);
    }
    case CMPBEP_ESSL_NODE_CONSTRUCTOR:
        if (is_array_constructor(node)) {
            // An array constructor has no name or layout of its own, so the type's name stands in
            // any message and the scope's default supplies the precision.
            const char *name = cmpbep_essl_type_name(pass->arena, node->type);
            if (!name)
                return cmpbep_log_set_out_of_memory(pass->log), 0;
            cmpbep_essl_type *t = declared_type(pass, node, node->type, nullptr, name, (int)strlen(name), WHAT_VARIABLE);
            if (!t)
                return 0;
            node->type = t;
            return 1;
        }
        return from_operands(pass, node);
    case CMPBEP_ESSL_NODE_BUILTIN_CALL:
        return node->op.op == 144 ? give(pass, node, CMPBEP_ESSL_PRECISION_HIGHP) : from_operands(pass, node);
    case CMPBEP_ESSL_NODE_UNARY:
    case CMPBEP_ESSL_NODE_BINARY: {
        const int member = kind == CMPBEP_ESSL_NODE_UNARY && node->op.op == CMPBEP_ESSL_OP_MEMBER;
        const int index = kind == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX;
        // Asked before the member's layout is read, so a member declared mediump in a uniform or
        // buffer block is still read as highp.
        if ((member || index) && is_memory_block_instance(chain_root(node)))
            return give(pass, node, CMPBEP_ESSL_PRECISION_HIGHP);
        if (member) {
            const cmpbep_essl_member *m = static_cast<const cmpbep_essl_member *>(node->value.slots[1].ptr);
            uint32_t p = m ? cmpbep_essl_layout_get(&m->layout, CMPBEP_ESSL_LAYOUT_PRECISION) : 0;
            // A member or element of a variable raised to highp is highp too, whatever its own
            // layout says.
            if (takes_highp(chain_root(node)))
                p = CMPBEP_ESSL_PRECISION_HIGHP;
            if (!p && node->type && takes_precision(node))
                p = default_for(pass, node->type);
            return give(pass, node, p);
        }
        return from_operands(pass, node);
    }
    default: return from_operands(pass, node);
    }
}


/* ---- Precision conversions -------------------------------------------------------------- */

/* The operand in `*slot` wrapped into precision q (a stored precision)
 * when its own differs: matrices in a constructor of their own type,
 * everything else in a conversion node; 0 when memory ran out. */
int convert(cmpbep_essl_precision_pass *pass, cmpbep_essl_node **slot, uint32_t q, const cmpbep_essl_node *consumer)
{
    cmpbep_essl_node *operand = *slot;
    if (!operand || !q || !takes_precision(operand) || cmpbep_essl_type_innermost_precision(operand->type) == q)
        return 1;
    cmpbep_essl_node *wrapper;
    if (operand->type->kind == CMPBEP_ESSL_KIND_MATRIX) {
        wrapper = cmpbep_essl_node_new_constructor(pass->arena, 1);
        if (wrapper)
            wrapper->children[0] = operand;
    } else {
        wrapper = cmpbep_essl_node_new_conversion(pass->arena, CMPBEP_ESSL_OP_PRECISION_CONVERSION, operand,
                                                  operand->type);
    }
    // A failed wrapper also leaves type null, so the single test below covers both allocations.
    cmpbep_essl_type *type = wrapper ? cmpbep_essl_type_with_precision(pass->types, operand->type, q) : nullptr;
    if (!type)
        return cmpbep_log_set_out_of_memory(pass->log), 0;
    // The wrapper takes its source details from the consumer, so it belongs to the place where the
    // value is used.
    cmpbep_essl_typeref_copy(wrapper, consumer);
    cmpbep_essl_node_copy_source_words(wrapper, consumer);
    wrapper->type = type;
    // The wrapper keeps the operand's recorded precision; only its type moves to q.
    record(wrapper, node_precision(operand));
    *slot = wrapper;
    return 1;
}

// A 0 for nodes that hold no precision makes convert do nothing, so callers can pass this result
// straight on.
uint32_t stored_precision(const cmpbep_essl_node *node)
{
    return takes_precision(node) ? cmpbep_essl_type_innermost_precision(node->type) : 0;
}

/* Operations whose operands keep their precisions. */
int keeps_operands(uint32_t kind, uint32_t op)
{
    // Two separate numberings: the first ranges are ids of built-ins, the second are operator
    // codes. frexp, the carries and the extended products fall in the last built-in range, and
    // required_arguments has already converted their arguments.
    if (kind == CMPBEP_ESSL_NODE_BUILTIN_OP)
        return (op >= 169 && op <= 182) || (op >= 206 && op <= 208) || (op >= 216 && op <= 225);
    return op == CMPBEP_ESSL_OP_MEMBER || (op >= 43 && op <= 48) || op == CMPBEP_ESSL_OP_SWIZZLE ||
           (op >= CMPBEP_ESSL_OP_PRE_INC && op <= CMPBEP_ESSL_OP_POST_DEC);
}

// A null parameter counts as not written.
int writes_argument(const cmpbep_essl_member *parameter)
{
    return parameter && (cmpbep_essl_layout_get(&parameter->layout, CMPBEP_ESSL_LAYOUT_DIRECTION) & 2u); /* out, inout */
}

/* The conversions a node's operands need; the node itself may be wrapped
 * too (in *slot). */
int convert_operands(cmpbep_essl_precision_pass *pass, cmpbep_essl_node **slot)
{
    // Operands are converted before the node is, so the slots below may already hold wrappers. The
    // node's own slot changes only in the comparison case.
    cmpbep_essl_node *node = *slot;
    const uint32_t kind = cmpbep_essl_node_kind(node);
    const uint32_t op = node->op.op;
    switch (kind) {
    case CMPBEP_ESSL_NODE_UNARY:
    case CMPBEP_ESSL_NODE_BINARY:
    case CMPBEP_ESSL_NODE_ASSIGN:
    case CMPBEP_ESSL_NODE_BUILTIN_OP: {
        if (keeps_operands(kind, op) || !node->child_count)
            return 1;
        // The indexed value is brought to the result's precision, while the index keeps its own.
        if (kind == CMPBEP_ESSL_NODE_BINARY && op == CMPBEP_ESSL_OP_INDEX)
            return convert(pass, &node->children[0], stored_precision(node), node);
        // The value of a comma expression is its right operand, so the left one needs no
        // conversion.
        if (kind == CMPBEP_ESSL_NODE_BINARY && op == CMPBEP_ESSL_OP_COMMA)
            return node->child_count < 2 || convert(pass, &node->children[1], stored_precision(node), node);
        const int comparison = (kind == CMPBEP_ESSL_NODE_BINARY && op >= 23 && op <= 42) ||
                               (kind == CMPBEP_ESSL_NODE_BUILTIN_OP &&
                                (op == CMPBEP_ESSL_BI_ISNAN || op == CMPBEP_ESSL_BI_ISINF));
        if (comparison) {
            const cmpbep_essl_node *first = node->children[0];
            if (!first || !takes_precision(first) || first->type->kind == CMPBEP_ESSL_KIND_MATRIX)
                return 1;
            // The result's type does not tell at which precision to compare, so q comes from the
            // node's recorded precision mapped for the operands' type. Comparing a mediump a with
            // a highp b records highp, and a is wrapped into highp.
            const uint32_t q = cmpbep_essl_storage_precision(first->type, node_precision(node));
            for (uint32_t i = 0; i < node->child_count; ++i)
                if (!convert(pass, &node->children[i], q, node))
                    return 0;
            if (!takes_precision(node) || stored_precision(node) == q)
                return 1;
            /* compute at q, then back to the node's own precision */
            cmpbep_essl_type *former = node->type;
            cmpbep_essl_type *at_q = cmpbep_essl_type_with_precision(pass->types, former, q);
            // The wrapper is built while node still has its former type; node moves to q only
            // after each allocation has succeeded, so a failure leaves its type as it was.
            cmpbep_essl_node *back = at_q ? cmpbep_essl_node_new_conversion(pass->arena,
                                                                            CMPBEP_ESSL_OP_PRECISION_CONVERSION, node,
                                                                            former)
                                          : nullptr;
            if (!back)
                return cmpbep_log_set_out_of_memory(pass->log), 0;
            cmpbep_essl_typeref_copy(back, node);
            cmpbep_essl_node_copy_source_words(back, node);
            back->type = former;
            record(back, node_precision(node));
            node->type = at_q;
            *slot = back;
            return 1;
        }
        const uint32_t q = stored_precision(node);
        /* an assignment's target is written, not read: only its value converts */
        for (uint32_t i = kind == CMPBEP_ESSL_NODE_ASSIGN ? 1 : 0; i < node->child_count; ++i)
            if (!convert(pass, &node->children[i], q, node))
                return 0;
        return 1;
    }
    case CMPBEP_ESSL_NODE_SELECTION:
        // Starts after the condition, which is not part of the value.
        for (uint32_t i = 1; i < node->child_count; ++i)
            if (!convert(pass, &node->children[i], stored_precision(node), node))
                return 0;
        return 1;
    case CMPBEP_ESSL_NODE_COMBINE:
        for (uint32_t i = 0; i < node->child_count; ++i)
            if (!convert(pass, &node->children[i], stored_precision(node), node))
                return 0;
        return 1;
    case CMPBEP_ESSL_NODE_CALL:
    case CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR: {
        const cmpbep_essl_symbol *function = static_cast<const cmpbep_essl_symbol *>(node->value.slots[0].ptr);
        const cmpbep_essl_member *declared =
            kind == CMPBEP_ESSL_NODE_CALL ? (function ? static_cast<const cmpbep_essl_member *>(function->parameters)
                                                      : nullptr)
                                          : (node->type ? node->type->members : nullptr);
        // Parameters or members are followed in step with the arguments. The target is the
        // precision in the declared type, not the layout, because the value must fit the storage
        // it is passed into.
        for (uint32_t i = 0; i < node->child_count && declared; ++i, declared = declared->next) {
            /* out and inout arguments are written back: they keep their own precision */
            if (writes_argument(declared) || !declared->type || !cmpbep_essl_type_takes_precision(declared->type))
                continue;
            if (!convert(pass, &node->children[i], cmpbep_essl_type_innermost_precision(declared->type), node))
                return 0;
        }
        return 1;
    }
    case CMPBEP_ESSL_NODE_DECLARATION: {
        const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->op.ptr);
        if (!symbol || !symbol->type || !node->child_count || !cmpbep_essl_type_takes_precision(symbol->type))
            return 1;
        // A variable raised to highp has that only in its type, so its initialiser is converted to
        // highp even when the layout records mediump.
        return convert(pass, &node->children[0], cmpbep_essl_type_innermost_precision(symbol->type), node);
    }
    default: return 1;
    }
}

/* Post-order over the whole tree; a node may be replaced by its wrapper. */
int insert_conversions(cmpbep_essl_precision_pass *pass, cmpbep_essl_node **root_slot)
{
    struct slot_frame {
        // A frame holds the address of the parent's child pointer, because convert_operands may
        // put a wrapper there.
        cmpbep_essl_node **slot;
        uint32_t next_child;
    };
    uint32_t capacity = 64, count = 0;
    auto *stack = static_cast<slot_frame *>(cmpbep_pool_alloc(pass->temp_arena, capacity * sizeof(slot_frame)));
    if (!stack)
        return cmpbep_log_set_out_of_memory(pass->log), 0;
    stack[count++] = {root_slot, 0};
    const cmpbep_essl_type *return_type = nullptr;
    while (count) {
        slot_frame *f = &stack[count - 1];
        cmpbep_essl_node *node = *f->slot;
        if (f->next_child == 0 && cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION) {
            // Functions do not nest in this language, so one remembered return type is enough for
            // the return statements that follow.
            const cmpbep_essl_symbol *function = static_cast<const cmpbep_essl_symbol *>(node->op.ptr);
            return_type = function ? function->type : nullptr;
        }
        if (f->next_child < node->child_count) {
            // next_child advances before the child is pushed, so each child is visited once.
            // `child` points into the tree and not into the stack, and so stays valid when the
            // stack grows.
            cmpbep_essl_node **child = &node->children[f->next_child++];
            if (!*child)
                continue;
            // The stack doubles, from 64 frames to 128 and on. The old block stays in the
            // temporary arena.
            if (count == capacity) {
                auto *grown =
                    static_cast<slot_frame *>(cmpbep_pool_alloc(pass->temp_arena, 2 * capacity * sizeof(slot_frame)));
                if (!grown)
                    return cmpbep_log_set_out_of_memory(pass->log), 0;
                memcpy(grown, stack, count * sizeof(slot_frame));
                stack = grown;
                capacity *= 2;
            }
            stack[count++] = {child, 0};
            continue;
        }
        // A return node does not say what its function returns, so it is converted here with the
        // remembered type instead of in convert_operands.
        if (cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_RETURN) {
            if (return_type && node->child_count && cmpbep_essl_type_takes_precision(return_type) &&
                !convert(pass, &node->children[0], cmpbep_essl_type_innermost_precision(return_type), node))
                return 0;
        } else if (!convert_operands(pass, f->slot)) {
            return 0;
        }
        // A wrapper just put in the slot is not visited: the frame is dropped and the parent goes
        // on with its next child.
        --count;
    }
    return 1;
}

/* The declared precision goes down into the initialiser. */
int declaration_initializer(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *node)
{
    // Needs resolve_declaration to have run, since that records the precision read here. An
    // initialiser that has its own keeps it, and insert_conversions later bridges any difference.
    const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->op.ptr);
    cmpbep_essl_node *initializer = node->child_count ? node->children[0] : nullptr;
    if (!symbol || !initializer || node_precision(initializer) || is_array_constructor(initializer) ||
        !symbol->type || !cmpbep_essl_type_takes_precision(symbol->type))
        return 1;
    return give(pass, initializer, cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_PRECISION));
}

int is_atomic_memory_function(uint32_t id)
{
    return id >= 228 && id <= 235; /* atomicAdd to atomicXor */
}

/* Before the walk: shared variables an atomic memory function works on
 * are flagged, and, with `mark`, the variables feeding invariant or
 * precise values are marked (walking each statement list from its last
 * statement, so a value is marked before the statements computing it). */
int mark_sources(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *root, int mark)
{
    // A declaration precedes the uses that decide its flags, so this needs a full walk of its own
    // before the one that resolves types. The atomic flag is set whatever `mark` is.
    cmpbep_essl_node_stack stack;
    cmpbep_essl_node_stack_init(&stack, pass->temp_arena);
    /* Nodes are 8-byte aligned: the low bit carries the flag. */
    auto tagged = [](cmpbep_essl_node *n, int carry) {
        return reinterpret_cast<cmpbep_essl_node *>(reinterpret_cast<uintptr_t>(n) | (uintptr_t)(carry != 0));
    };
    if (!cmpbep_essl_node_stack_push(&stack, root))
        return cmpbep_log_set_out_of_memory(pass->log), 0;
    while (cmpbep_essl_node *item = cmpbep_essl_node_stack_pop(&stack)) {
        // The flag must be split off before the node is dereferenced, as a tagged pointer is not a
        // valid address.
        int carry = (int)(reinterpret_cast<uintptr_t>(item) & 1u);
        cmpbep_essl_node *n = reinterpret_cast<cmpbep_essl_node *>(reinterpret_cast<uintptr_t>(item) & ~(uintptr_t)1);
        const uint32_t kind = cmpbep_essl_node_kind(n);
        cmpbep_essl_symbol *examined = nullptr;
        // The variable whose value this node sets: the declared one, or the one at the base of an
        // assignment's target. A variable read below a marked value is marked directly instead.
        if (kind == CMPBEP_ESSL_NODE_DECLARATION)
            examined = static_cast<cmpbep_essl_symbol *>(n->op.ptr);
        else if (kind == CMPBEP_ESSL_NODE_ASSIGN && n->child_count)
            examined = cmpbep_essl2ir_base_variable(n->children[0]);
        else if (kind == CMPBEP_ESSL_NODE_VARIABLE && carry && n->value.slots[0].ptr)
            static_cast<cmpbep_essl_symbol *>(n->value.slots[0].ptr)->source_mark = 1;
        if (kind == CMPBEP_ESSL_NODE_BUILTIN_OP && is_atomic_memory_function(n->op.op) && n->child_count)
            if (cmpbep_essl_symbol *target = cmpbep_essl2ir_base_variable(n->children[0]))
                if (target->extra_a == CMPBEP_ESSL_CLASS_SHARED)
                    target->shared_atomic = 1;
        // Take a precise r with float a = x; r = a; in that order. r = a is seen first and marks
        // a, then a's declaration finds the mark and passes it on to x.
        if (mark && examined && cmpbep_essl_symbol_kind(examined) == CMPBEP_ESSL_SYMBOL_VARIABLE) {
            if (cmpbep_essl_layout_get(&examined->layout, CMPBEP_ESSL_LAYOUT_INVARIANT) ||
                cmpbep_essl_layout_get(&examined->layout, CMPBEP_ESSL_LAYOUT_PRECISE))
                examined->source_mark = 1;
            if (examined->source_mark)
                carry = 1;
        }
        // Marks stop at calls and built-ins, so variables used as their arguments are not marked
        // through them. Without `mark`, nothing is carried at all.
        if (kind == CMPBEP_ESSL_NODE_CALL || kind == CMPBEP_ESSL_NODE_BUILTIN_OP ||
            kind == CMPBEP_ESSL_NODE_BUILTIN_CALL || !mark)
            carry = 0;
        /* The last child is popped first. */
        for (uint32_t i = 0; i < n->child_count; ++i)
            if (n->children[i] && !cmpbep_essl_node_stack_push(&stack, tagged(n->children[i], carry)))
                return cmpbep_log_set_out_of_memory(pass->log), 0;
    }
    return 1;
}

struct frame {
    cmpbep_essl_node *node;
    // Index of the next child to visit; the node is left once it reaches child_count.
    uint32_t next_child;
    // Set when the node opened a table, so that leaving it closes exactly that one.
    uint32_t pushed;
    uint32_t depth_in_function; /* 0 at global scope */
};

} // namespace

// True for a built-in whose result follows its operands and which requires nothing of them. It has
// to agree with how expression treats built-in operations, as both read the same two tables.
int cmpbep_essl_builtin_takes_operand_precision(uint32_t id)
{
    return !builtin_precision(id) && !required_precisions(id) && id != 224 && id != 225;
}

uint32_t cmpbep_essl_node_precision(const cmpbep_essl_node *node)
{
    return (node->kind & precision_bits) >> precision_shift;
}

int cmpbep_essl_precision_init(cmpbep_essl_precision_pass *pass, cmpbep_pool *arena, cmpbep_pool *temp_arena,
                               cmpbep_shader_desc *stage, cmpbep_essl_lang_context *lang,
                               cmpbep_essl_type_cache *types, cmpbep_log *log,
                               const cmpbep_strdict *block_members)
{
    // Clears `top` as well, which makes the first push_table start from an empty table instead of
    // copying one.
    memset(pass, 0, sizeof(*pass));
    pass->arena = arena;
    pass->temp_arena = temp_arena;
    pass->log = log;
    pass->stage = stage;
    pass->lang = lang;
    pass->types = types;
    pass->block_members = block_members;
    cmpbep_ptrset_init(&pass->shared, temp_arena);
    if (!push_table(pass))
        return 0;
    // A blend stage gets the fragment defaults; a null stage gets the others.
    const int fragment = stage && (stage->kind == CMPBEP_STAGE_FRAGMENT || stage->kind == CMPBEP_STAGE_BLEND);
    uint32_t *e = pass->top->entries;
    // With 0 here, a float declared in a fragment shader without a precision, or a precision
    // statement before it, is reported as having no default.
    e[CMPBEP_ESSL_KIND_FLOAT] = fragment ? 0u : (uint32_t)CMPBEP_ESSL_PRECISION_HIGHP;
    e[CMPBEP_ESSL_KIND_INT] = fragment ? CMPBEP_ESSL_PRECISION_MEDIUMP : CMPBEP_ESSL_PRECISION_HIGHP;
    e[CMPBEP_ESSL_KIND_BOOL] = CMPBEP_ESSL_PRECISION_MEDIUMP;
    e[CMPBEP_ESSL_KIND_SAMPLER2D] = CMPBEP_ESSL_PRECISION_LOWP;
    e[CMPBEP_ESSL_KIND_SAMPLERCUBE] = CMPBEP_ESSL_PRECISION_LOWP;
    e[CMPBEP_ESSL_KIND_SAMPLEREXTERNALOES] = CMPBEP_ESSL_PRECISION_LOWP;
    e[CMPBEP_ESSL_KIND_ATOMIC_UINT] = CMPBEP_ESSL_PRECISION_HIGHP;
    e[CMPBEP_ESSL_KIND_SAMPLEREXTERNAL2DY2YEXT] = CMPBEP_ESSL_PRECISION_LOWP;
    e[CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT] = CMPBEP_ESSL_PRECISION_LOWP;
    return 1;
}

// Run once the types are resolved, because sizes are computed from them here. A total equal to the
// limit passes, and so does an empty set.
int cmpbep_essl_check_shared_size(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *node)
{
    uint64_t total = 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &pass->shared);
    while (const auto *symbol = static_cast<const cmpbep_essl_symbol *>(cmpbep_ptrset_iter_next(&it)))
        total += cmpbep_essl_type_size(symbol->type, CMPBEP_ESSL_CLASS_SHARED, 0, CMPBEP_ESSL_PACKING_SHARED);
    if (total <= CMPBEP_ESSL_MAX_SHARED_BYTES)
        return 1;
    cmpbep_log_report_at(pass->log, CMPBEP_ESSL_LOG_L0001, node, "Too many shared variables declared\n");
    return 0;
}

int cmpbep_essl_resolve_precision(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *root, int mark)
{
    // Must come first: resolve_declaration and the variable rule depend on the marks it leaves.
    if (!root || !mark_sources(pass, root, mark))
        return 0;
    /* Shadow samplers default to lowp once their extension is on. */
    if (cmpbep_essl_extension_behaviour(pass->lang->behaviours, CMPBEP_ESSL_EXT_EXT_shadow_samplers))
        pass->top->entries[CMPBEP_ESSL_KIND_SAMPLER2DSHADOW] = CMPBEP_ESSL_PRECISION_LOWP;
    cmpbep_essl_precision_table *const bottom = pass->top;
    uint32_t capacity = 64, count = 0;
    frame *stack = static_cast<frame *>(cmpbep_pool_alloc(pass->temp_arena, capacity * sizeof(frame)));
    if (!stack) {
        cmpbep_log_set_out_of_memory(pass->log);
        return 0;
    }
    int ok = 1;
    stack[count++] = {root, 0, 0, 0};
    while (count) {
        frame *f = &stack[count - 1];
        cmpbep_essl_node *node = f->node;
        const uint32_t kind = cmpbep_essl_node_kind(node);
        // Both fields at 0 mean the node has not been entered. `pushed` keeps the test false for a
        // scope node on its next turn, so its table is opened once.
        if (f->next_child == 0 && !f->pushed) {
            /* entering */
            if (holds_scope(kind) || kind == CMPBEP_ESSL_NODE_TRANSLATION_UNIT) {
                if (!push_table(pass))
                    return 0;
                f->pushed = 1;
            }
            if (kind == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION) {
                if (!resolve_function(pass, node)) {
                    if (pass->log->out_of_memory)
                        return 0;
                    // An error is remembered and the walk goes on, so later declarations can be
                    // reported too. Lack of memory ends it at once.
                    ok = 0;
                }
                const cmpbep_essl_symbol *function = static_cast<const cmpbep_essl_symbol *>(node->op.ptr);
                // Read after resolve_function, which may have just written it; return statements
                // in the body use it.
                pass->function_precision =
                    function ? cmpbep_essl_layout_get(&function->layout, CMPBEP_ESSL_LAYOUT_PRECISION) : 0;
            }
        }
        if (f->next_child < node->child_count) {
            cmpbep_essl_node *child = node->children[f->next_child++];
            if (!child)
                continue;
            if (count == capacity) {
                frame *grown = static_cast<frame *>(cmpbep_pool_alloc(pass->temp_arena, 2 * capacity * sizeof(frame)));
                if (!grown) {
                    cmpbep_log_set_out_of_memory(pass->log);
                    return 0;
                }
                memcpy(grown, stack, count * sizeof(frame));
                stack = grown;
                capacity *= 2;
                // f pointed into the old stack and is used again just below, so it must follow the
                // move.
                f = &stack[count - 1];
            }
            // Children of a function definition are one deeper. Declarations at depth 0 are
            // global, which is what lets resolve_declaration recognise redeclared built-ins.
            const uint32_t depth = f->depth_in_function + (kind == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION);
            stack[count++] = {child, 0, 0, depth};
            continue;
        }
        /* leaving: the node's own rule runs in the enclosing scope */
        if (f->pushed)
            pass->top = pass->top->below;
        if (kind == CMPBEP_ESSL_NODE_PRECISION) {
            const uint32_t basic = cmpbep_essl_node_slot_low(node, 0);
            if (basic < CMPBEP_ESSL_PRECISION_TABLE_SIZE)
                pass->top->entries[basic] = cmpbep_essl_node_slot_high(node, 0);
        } else if (kind == CMPBEP_ESSL_NODE_DECLARATION) {
            // The initialiser has been walked by now. The variable's precision is settled first,
            // and then goes down into the parts of the initialiser that are still open.
            if (!resolve_declaration(pass, node, f->depth_in_function == 0)) {
                if (pass->log->out_of_memory)
                    return 0;
                ok = 0;
            } else if (!declaration_initializer(pass, node)) {
                return 0;
            }
        } else if (kind == CMPBEP_ESSL_NODE_RETURN) {
            // An expression that found no precision of its own takes the function's declared one.
            if (node->child_count && node->children[0] && !node_precision(node->children[0]) &&
                !give(pass, node->children[0], pass->function_precision))
                return 0;
        } else if (is_expression(kind)) {
            if (!expression(pass, node))
                return 0;
        } else if (!fill_defaults(pass, node)) {
            return 0;
        }
        --count;
    }
    pass->top = bottom;
    // The size check and the conversions need resolved types, so a reported error ends the pass
    // before either.
    if (!ok || !cmpbep_essl_check_shared_size(pass, root))
        return 0;
    // insert_conversions wants a slot it may write to. The only node it replaces through its own
    // slot is a comparison, so the caller's root pointer stays valid.
    cmpbep_essl_node *top = root;
    return insert_conversions(pass, &top);
}
