/* Interface block members, pixel local storage blocks, and the in and out
 * variables of compute shaders with explicit attribute access. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

/* ---- Block members ---------------------------------------------------------------------- */

/* The storage keyword a block kind requires of its members; 0 for none. */
static uint32_t cmpbepp_member_storage(uint32_t block_storage, const char **word)
{
    // For other block kinds `word` is left untouched, so the caller has to initialise it and may
    // use it only when the result is not 0.
    switch (block_storage) {
    case CMPBEP_ESSL_BLOCK_UNIFORM: *word = "uniform"; return CMPBEP_ESSL_STORAGE_UNIFORM;
    case CMPBEP_ESSL_BLOCK_BUFFER: *word = "buffer"; return CMPBEP_ESSL_STORAGE_BUFFER;
    case CMPBEP_ESSL_BLOCK_INPUT: *word = "in"; return CMPBEP_ESSL_STORAGE_IN;
    case CMPBEP_ESSL_BLOCK_OUTPUT: *word = "out"; return CMPBEP_ESSL_STORAGE_OUT;
    default: return 0;
    }
}

// Returns 0 only when memory ran out. Rule violations go to the log and the walk continues, so one
// call can report several members and still return 1; a caller that must know about them has to
// look at the log.
int cmpbep_essl_check_block_members(cmpbep_essl_checker *checker, const cmpbep_essl_type *type,
                                    const cmpbep_essl_node *node)
{
    const cmpbep_essl_type *block = cmpbep_essl_strip_arrays(type);
    if (!block || !block->members)
        return 1;
    const char *word = nullptr;
    // Only a true interface block prescribes a storage keyword. For other types `required` is 0,
    // which switches the storage test in the loop off.
    const uint32_t required = block->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK
                                  ? cmpbepp_member_storage(block->block_storage, &word)
                                  : 0;
    // The flat rule concerns input blocks of the fragment stage, whose integer members cannot be
    // interpolated.
    const int integers_flat = checker->stage->kind == CMPBEP_STAGE_FRAGMENT &&
                              block->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK &&
                              block->block_storage == CMPBEP_ESSL_BLOCK_INPUT;
    const int name_length = (int)block->name_length;
    const char *name = block->name ? block->name : "";
    /* Nested structs are visited depth first on an explicit stack (their
     * depth is bounded by the parser's nesting limit). */
    const uint32_t capacity = block->nesting + 1;
    // Slot d holds the next member to visit at nesting level d, with null meaning that the level
    // is finished.
    const cmpbep_essl_member **stack = static_cast<const cmpbep_essl_member **>(
        cmpbep_pool_alloc(checker->temp_arena, (uint64_t)capacity * sizeof(*stack)));
    /* Whether the struct member a level was entered through is flat: its
     * qualifier covers every member inside it. */
    uint8_t *inside_flat =
        static_cast<uint8_t *>(cmpbep_pool_alloc(checker->temp_arena, (uint64_t)capacity * sizeof(*inside_flat)));
    if (!stack || !inside_flat) {
        cmpbep_log_set_out_of_memory(checker->log);
        return 0;
    }
    uint32_t depth = 0;
    // The block's own members have no enclosing struct member to take a flat qualifier from.
    inside_flat[depth] = 0;
    stack[depth++] = block->members;
    while (depth) {
        const cmpbep_essl_member *m = stack[depth - 1];
        if (!m) {
            depth--;
            continue;
        }
        // The level moves on to the next sibling before a nested struct is entered. When the inner
        // level is popped, the walk resumes behind that struct; without this step it would enter
        // the same struct again and again.
        stack[depth - 1] = m->next;
        // Array levels are dropped, so `sampler2D s[4]` is judged as a sampler and an array of
        // structs is entered once.
        const cmpbep_essl_type *inner = cmpbep_essl_strip_arrays(m->type);
        if (!inner)
            continue;
        // Flat is inherited: in `flat S s;` an `int i` declared plainly inside S counts as flat,
        // at whatever depth it sits.
        const int flat = inside_flat[depth - 1] ||
                         cmpbep_essl_layout_get(&m->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION) == 2;
        // Signed and unsigned integers share this kind, so a `uint` or `uvec2` member is caught as
        // well.
        if (integers_flat && inner->kind == CMPBEP_ESSL_KIND_INT && !flat)
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(56), node,
                                 "Integer fragment input variable '%.*s' inside interface block '%.*s' must be "
                                 "qualified with 'flat' qualifier.\n",
                                 (int)m->name_length, m->name, name_length, name);
        if (cmpbep_essl_kind_is_sampler(inner->kind))
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "Sampler type '%s' is used inside interface block '%.*s'\n",
                                 cmpbep_essl_kind_name(inner->kind), name_length, name);
        if (inner->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT)
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "Type 'atomic_uint' is used inside interface block '%.*s'\n", name_length, name);
        if (cmpbep_essl_kind_is_image(inner->kind))
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "Image type '%s' is used inside interface block '%.*s'\n",
                                 cmpbep_essl_kind_name(inner->kind), name_length, name);
        const uint32_t storage = cmpbep_essl_layout_storage(&m->layout);
        // Only the block's direct members, at depth 1, are compared. A member without a storage
        // keyword takes part in no conflict; `in float x;` inside a uniform block is reported,
        // with 'uniform' named as the allowed word.
        if (required && depth == 1 && storage && storage != required)
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "Incorrect qualifier is used on member inside interface block '%.*s' (only '%s' "
                                 "allowed)\n",
                                 name_length, name, word);
        // The depth test keeps both arrays within their capacity. The flat state is stored at the
        // new level's index before the push raises `depth`.
        if (inner->kind == CMPBEP_ESSL_KIND_STRUCT && inner->members && depth < capacity) {
            inside_flat[depth] = (uint8_t)flat;
            stack[depth++] = inner->members;
        }
    }
    return 1;
}

/* ---- Pixel local storage blocks --------------------------------------------------------------- */

struct cmpbepp_local_format {
    const char *name;
    uint32_t kind;
    // Compared for integer formats only; float formats carry 0 here and the member's signedness is
    // ignored.
    uint32_t is_unsigned;
    // Must stay between 1 and 4, as cmpbepp_format_type uses it minus one as an index.
    uint32_t vector_size;
};

/* The formats by their index in a member's qualifier word. */
static const cmpbepp_local_format cmpbepp_local_formats[] = {
    {"r32ui", CMPBEP_ESSL_KIND_INT, 1, 1},        {"rg16ui", CMPBEP_ESSL_KIND_INT, 1, 2},
    {"rgba8ui", CMPBEP_ESSL_KIND_INT, 1, 4},      {"rgb10_a2ui", CMPBEP_ESSL_KIND_INT, 1, 4},
    {"rg16i", CMPBEP_ESSL_KIND_INT, 0, 2},        {"rgba8i", CMPBEP_ESSL_KIND_INT, 0, 4},
    {"rg16", CMPBEP_ESSL_KIND_FLOAT, 0, 2},       {"rgba8", CMPBEP_ESSL_KIND_FLOAT, 0, 4},
    {"rgb10_a2", CMPBEP_ESSL_KIND_FLOAT, 0, 4},   {"rg16f", CMPBEP_ESSL_KIND_FLOAT, 0, 2},
    {"r32f", CMPBEP_ESSL_KIND_FLOAT, 0, 1},       {"r11f_g11f_b10f", CMPBEP_ESSL_KIND_FLOAT, 0, 3},
};

// Gives the shader type a format calls for. For rg16i the kind is int, is_unsigned is 0 and the
// size is 2, so the signed row's entry 1, "ivec2", is returned.
static const char *cmpbepp_format_type(const cmpbepp_local_format &f)
{
    static const char *const floats[] = {"float", "vec2", "vec3", "vec4"};
    static const char *const ints[] = {"int", "ivec2", "ivec3", "ivec4"};
    static const char *const uints[] = {"uint", "uvec2", "uvec3", "uvec4"};
    const char *const *row = f.kind == CMPBEP_ESSL_KIND_FLOAT ? floats : f.is_unsigned ? uints : ints;
    return row[f.vector_size - 1];
}

// Returns 1 when the block fits, or 0 after reporting the first mismatched member or an oversized
// block. The node must be one whose op.ptr is the block's symbol.
int cmpbep_essl_check_local_storage_block(cmpbep_essl_checker *checker, const cmpbep_essl_node *node)
{
    const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->op.ptr);
    const cmpbep_essl_type *block = cmpbep_essl_strip_arrays(symbol->type);
    uint64_t bytes = 0;
    for (const cmpbep_essl_member *m = block->members; m; m = m->next) {
        // Four bytes per counted element, whatever the format, because each format in the table
        // packs its components into 32 bits. The sum is kept in 64 bits so that large arrays do
        // not wrap before the limit is tested.
        bytes += 4 * cmpbep_essl_element_count(m->type);
        const cmpbep_essl_type *t = cmpbep_essl_strip_arrays(m->type);
        // The format index sits in the uppermost bits of the qualifier word, so a shift alone
        // extracts it. The order of the table is therefore part of the encoding: moving a row
        // changes what existing indices mean.
        const uint32_t index = m->layout.qualifiers >> CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT;
        if (index >= sizeof(cmpbepp_local_formats) / sizeof(cmpbepp_local_formats[0]))
            continue; /* the layout parser refuses unknown formats */
        const cmpbepp_local_format &f = cmpbepp_local_formats[index];
        // Kind and component count must both agree, and for integers the signedness too: an
        // `ivec4` does not fit rgba8ui, while a `uvec4` does.
        if (t && t->kind == f.kind && t->vector_size == f.vector_size &&
            (f.kind != CMPBEP_ESSL_KIND_INT || t->is_unsigned == f.is_unsigned))
            continue;
        // Members of a block with an instance name are reached through it, so the message names
        // them in that form, as in `pls.color`.
        if (block->instance_name)
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "The type of the local storage block member '%s.%.*s' doesn't match the type of its "
                                 "format '%s' (type: '%s').\n",
                                 symbol->name, (int)m->name_length, m->name, f.name, cmpbepp_format_type(f));
        else
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "The type of the local storage block member '%.*s' doesn't match the type of its "
                                 "format '%s' (type: '%s').\n",
                                 (int)m->name_length, m->name, f.name, cmpbepp_format_type(f));
        return 0;
    }
    if (bytes > CMPBEP_ESSL_LOCAL_STORAGE_BYTES) {
        // The message prints an int, so a larger sum is clamped to INT32_MAX for display; the
        // comparison above used the full value.
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                             "Local storage block '%.*s' uses %d bytes of storage, maximum allowed size is %d bytes.\n",
                             (int)block->name_length, block->name, bytes > INT32_MAX ? INT32_MAX : (int)bytes,
                             (int)CMPBEP_ESSL_LOCAL_STORAGE_BYTES);
        return 0;
    }
    // Keeps the largest block seen so far, not the sum: blocks of 8 and 16 bytes leave 16, in
    // either order.
    if (bytes > checker->local_storage_size)
        checker->local_storage_size = (uint32_t)bytes;
    return 1;
}

/* ---- Compute inputs and outputs ------------------------------------------------------------------ */

/* Built-in operation codes that take an explicit attribute as their first
 * argument. */
enum : uint32_t {
    // These codes are compared with a node's op.op, which cmpbep_essl_resolve_call fills from the
    // built-in's extra_b. The argument rules there test the same 252 and 253, so the numbers must
    // agree.
    CMPBEPP_OP_LOAD_EXPLICIT = 252,
    CMPBEPP_OP_STORE_EXPLICIT = 253,
    CMPBEPP_OP_JUMP = 273,
};

// True for a variable whose storage is exactly in or out and whose name does not start with "gl_".
// The length is tested first, so that memcmp does not read past a shorter name.
static int cmpbepp_is_user_io(const cmpbep_essl_symbol *symbol)
{
    const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
    return cmpbep_essl_symbol_kind(symbol) == CMPBEP_ESSL_SYMBOL_VARIABLE &&
           (storage == CMPBEP_ESSL_STORAGE_IN || storage == CMPBEP_ESSL_STORAGE_OUT) &&
           !(symbol->name_length >= 3 && memcmp(symbol->name, "gl_", 3) == 0);
}

// Walks the whole tree and returns 1 if nothing was reported, else 0; 0 also stands for exhausted
// memory. Calls must have been resolved before, because the attribute functions are recognised by
// their built-in node kind and operation code.
int cmpbep_essl_check_compute_io(cmpbep_essl_checker *checker, cmpbep_essl_node *root)
{
    cmpbep_essl_node_stack stack;
    cmpbep_essl_node_stack_init(&stack, checker->temp_arena);
    if (!cmpbep_essl_node_stack_push(&stack, root))
        return 0;
    int ok = 1;
    while (cmpbep_essl_node *n = cmpbep_essl_node_stack_pop(&stack)) {
        const uint32_t kind = cmpbep_essl_node_kind(n);
        // The initial value matches no child index, so for nodes other than the attribute
        // functions every child is checked.
        uint32_t skip = UINT32_MAX; /* a child that may name an attribute */
        if (kind == CMPBEP_ESSL_NODE_DECLARATION) {
            const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(n->op.ptr);
            if (s && s->extra_a == CMPBEP_ESSL_CLASS_VERTEX_INPUT && !cmpbep_essl_name_is_internal(s) &&
                s->layout.location == CMPBEP_ESSL_LAYOUT_UNSET_SLOT) {
                cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, n,
                                     "User declared in/out variables in compute shaders are only allowed together "
                                     "with an explicit location\n");
                ok = 0;
            }
        } else if (kind == CMPBEP_ESSL_NODE_VARIABLE) {
            const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(n->value.slots[0].ptr);
            // The attribute argument of a permitted function is not pushed, so a user input or
            // output that is popped here was named somewhere else.
            if (s && cmpbepp_is_user_io(s)) {
                cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, n,
                                     "User declared in/out variables in compute shaders only allowed with functions "
                                     "'loadExplicitQXR' and 'storeExplicitQXR'\n");
                ok = 0;
            }
        } else if ((kind == CMPBEP_ESSL_NODE_BUILTIN_OP || kind == CMPBEP_ESSL_NODE_BUILTIN_CALL) &&
                   (n->op.op == CMPBEPP_OP_LOAD_EXPLICIT || n->op.op == CMPBEPP_OP_STORE_EXPLICIT ||
                    n->op.op == CMPBEPP_OP_JUMP)) {
            skip = 0;
        }
        // Children are pushed last to first, so they are popped in source order and the messages
        // follow it.
        for (uint32_t i = n->child_count; i-- > 0;) {
            cmpbep_essl_node *child = n->children[i];
            /* The attribute itself or an element of it (the generated
             * capture shaders name array elements); the subscripts are
             * checked like any other expression. */
            while (i == skip && child && cmpbep_essl_node_kind(child) == CMPBEP_ESSL_NODE_BINARY &&
                   child->op.op == CMPBEP_ESSL_OP_INDEX && child->child_count == 2) {
                // For a first argument `v[i][0]` the subscripts 0 and i are pushed in turn and the
                // loop ends at `v`, which the test below then leaves out. An input used inside a
                // subscript is still reported.
                if (child->children[1] && !cmpbep_essl_node_stack_push(&stack, child->children[1])) {
                    cmpbep_log_set_out_of_memory(checker->log);
                    return 0;
                }
                child = child->children[0];
            }
            // Only a plain variable is exempt. A first argument such as `v.x` is pushed, and the
            // `v` inside it is reported when it is popped.
            if (!child || (i == skip && cmpbep_essl_node_kind(child) == CMPBEP_ESSL_NODE_VARIABLE))
                continue;
            if (!cmpbep_essl_node_stack_push(&stack, child)) {
                cmpbep_log_set_out_of_memory(checker->log);
                return 0;
            }
        }
    }
    // Reports do not end the walk, so one call finds all misplaced uses.
    return ok;
}
