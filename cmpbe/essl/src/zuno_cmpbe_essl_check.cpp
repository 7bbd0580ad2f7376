/* The semantic checker: its state, the walk over the translation unit and
 * the type printer every message uses.
 *
 * The walk keeps its own stack of frames instead of recursing: the parser
 * bounds expression and statement nesting, but a shader of many levels must
 * not cost the compiling thread's stack a frame per level. Each node is
 * checked after its children; a failed expression fails the statement
 * around it, and the statement lists (unit, blocks, function bodies, case
 * bodies) keep going, so one shader reports all its errors. */
#include <stdio.h>
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

// Checks a parsed shader tree bottom-up with a stack of frames on the heap, and builds the type
// text that messages quote. Init must succeed first, since it sets up the dictionaries, the
// precision state and the folder that the walk relies on. On the way down the walk marks whether
// each child's value is read and opens function and switch state; on the way up it closes that
// state, checks the node, folds it and stores the result in the parent's child slot. The checker's
// current function and switch stack carry context between nodes, so entering and leaving must stay
// paired.
int cmpbep_essl_checker_init(cmpbep_essl_checker *checker, cmpbep_pool *arena, cmpbep_pool *temp_arena,
                             cmpbep_log *log, cmpbep_essl_type_cache *types, cmpbep_shader_desc *stage,
                             cmpbep_essl_lang_context *lang, cmpbep_essl_lexer *lexer,
                             cmpbep_essl_shader_layout *layout)
{
    memset(checker, 0, sizeof(*checker));
    checker->arena = arena;
    checker->temp_arena = temp_arena;
    checker->log = log;
    checker->types = types;
    checker->stage = stage;
    checker->lang = lang;
    checker->lexer = lexer;
    checker->layout = layout;
    // The dictionaries and sets live on the temporary arena, so nothing kept on the compile arena
    // may point into them once that arena is released.
    if (!cmpbep_strdict_init(&checker->prototypes, temp_arena) || !cmpbep_strdict_init(&checker->called, temp_arena))
        return 0;
    cmpbep_ptrset_init(&checker->blocks, temp_arena);
    cmpbep_ptrset_init(&checker->inputs, temp_arena);
    cmpbep_ptrset_init(&checker->outputs, temp_arena);
    // The layout may be null; the precision state then gets no block members.
    if (!cmpbep_essl_precision_init(&checker->precision, arena, temp_arena, stage, lang, types, log,
                                    layout ? layout->block_members : nullptr))
        return 0;
    if (!cmpbep_essl_folder_init(&checker->folder, arena, stage ? stage->options : nullptr, lang, log, types))
        return 0;
    // The folder gets its own copy of the top scope's default precisions, taken right after they
    // are set up. Later writes to those entries do not reach the copy, so this must stay after the
    // precision init.
    const size_t defaults_size = sizeof(checker->precision.top->entries);
    checker->folder.global_defaults = static_cast<uint32_t *>(cmpbep_pool_alloc(temp_arena, defaults_size));
    if (!checker->folder.global_defaults)
        return cmpbep_log_set_out_of_memory(log), 0;
    memcpy(checker->folder.global_defaults, checker->precision.top->entries, defaults_size);
    return 1;
}

/* ---- Type names ------------------------------------------------------------------ */

#define CMPBEPP_TYPE_NAME_BYTES 28u

/* Appends the text of `type` at `out` (room for `room` bytes with the NUL);
 * the written length (cut at the room). */
static uint32_t cmpbepp_type_text(char *out, uint32_t room, const cmpbep_essl_type *type)
{
    // Without this, the clamp at the end would compute room - 1 from 0 and wrap around.
    if (!room)
        return 0;
    int n;
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_FLOAT:
        n = type->vector_size > 1 ? snprintf(out, room, "vec%u", type->vector_size) : snprintf(out, room, "float");
        break;
    case CMPBEP_ESSL_KIND_INT:
        if (type->vector_size > 1)
            n = snprintf(out, room, type->is_unsigned ? "uvec%u" : "ivec%u", type->vector_size);
        else
            n = snprintf(out, room, type->is_unsigned ? "uint" : "int");
        break;
    case CMPBEP_ESSL_KIND_BOOL:
        n = type->vector_size > 1 ? snprintf(out, room, "bvec%u", type->vector_size) : snprintf(out, room, "bool");
        break;
    case CMPBEP_ESSL_KIND_MATRIX: {
        // The matrix's count is its columns and its element is the column vector, whose size gives
        // the rows. Three columns of vec2 print as "mat3x2", three of vec3 as "mat3".
        const uint32_t rows = type->element ? type->element->vector_size : 0;
        n = rows == type->count ? snprintf(out, room, "mat%u", type->count)
                                : snprintf(out, room, "mat%ux%u", type->count, rows);
        break;
    }
    case CMPBEP_ESSL_KIND_STRUCT:
        n = type->name ? snprintf(out, room, "struct %.*s", (int)type->name_length, type->name)
                       : snprintf(out, room, "unnamed struct");
        break;
    case CMPBEP_ESSL_KIND_INTERFACE_BLOCK:
        n = snprintf(out, room, "%.*s", (int)type->name_length, type->name ? type->name : "");
        break;
    case CMPBEP_ESSL_KIND_ARRAY:
    case CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY: {
        // The element's text goes first and the size is appended behind it, so an array of 3 vec4
        // becomes "vec4" and then "vec4[3]".
        uint32_t used = type->element ? cmpbepp_type_text(out, room, type->element) : 0;
        n = (int)used;
        // The suffix needs space for at least one character and the NUL. With a room of 28 and 27
        // characters used, it is left out.
        if (used + 1 < room) {
            const uint32_t size = cmpbep_essl_array_size(type);
            // A resolved array prints its count even when that is 0; an unresolved one whose size
            // is not known prints "[]".
            n = (int)used + (size || type->kind == CMPBEP_ESSL_KIND_ARRAY
                                 ? snprintf(out + used, room - used, "[%u]", size)
                                 : snprintf(out + used, room - used, "[]"));
        }
        break;
    }
    default: n = snprintf(out, room, "%s", cmpbep_essl_kind_name(type->kind)); break;
    }
    if (n < 0)
        n = 0;
    // snprintf returns the length it wanted, not what it wrote. A result of 30 in a room of 28 is
    // reported as 27, which keeps the array case's offset inside the buffer.
    return (uint32_t)n < room ? (uint32_t)n : room - 1;
}

uint32_t cmpbep_essl_array_size(const cmpbep_essl_type *type)
{
    if (type->kind == CMPBEP_ESSL_KIND_ARRAY)
        return type->count;
    const cmpbep_essl_node *size = type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY ? type->size_expr : nullptr;
    // An unresolved size counts only when it is already an integer constant from 1 to UINT32_MAX.
    // Everything else gives 0, so callers cannot tell an unsized array from one whose size
    // expression is not folded yet.
    if (!size || cmpbep_essl_node_kind(size) != CMPBEP_ESSL_NODE_CONSTANT || !size->type ||
        size->type->kind != CMPBEP_ESSL_KIND_INT || size->value.slots[0].s64 <= 0 ||
        size->value.slots[0].s64 > (int64_t)UINT32_MAX)
        return 0;
    return (uint32_t)size->value.slots[0].s64;
}

char *cmpbep_essl_type_name(cmpbep_pool *arena, const cmpbep_essl_type *type)
{
    // A fixed size covers the kinds other than structs; longer text is cut to fit. A struct gets a
    // size from its name, with room for the "struct " prefix and the NUL.
    uint32_t bytes = CMPBEPP_TYPE_NAME_BYTES;
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT)
        bytes = type->name ? type->name_length + 13 : 27;
    char *text = static_cast<char *>(cmpbep_pool_alloc(arena, bytes));
    if (!text)
        return nullptr;
    cmpbepp_type_text(text, bytes, type);
    return text;
}

const char *cmpbep_essl_checker_type_name(cmpbep_essl_checker *checker, const cmpbep_essl_type *type)
{
    char *text = type ? cmpbep_essl_type_name(checker->arena, type) : nullptr;
    // Returning "" instead of null lets callers pass the result straight to a %s in a message.
    if (!text) {
        cmpbep_log_set_out_of_memory(checker->log);
        return "";
    }
    return text;
}

uint32_t cmpbep_essl_highest_bit(uint32_t value)
{
    // Counts the shifts until the value is empty: 12 goes to 6, 3, 1 and 0, which gives bit 3.
    // Both 0 and 1 give 0, so a caller that must tell them apart has to test for 0 first.
    uint32_t bit = 0;
    while (value >>= 1)
        bit++;
    return bit;
}

/* ---- The walk ------------------------------------------------------------------------ */

struct cmpbepp_frame {
    cmpbep_essl_node *node;
    uint32_t next;   /* the child to walk next */
    uint32_t failed; /* a child failed: the node is not checked */
};

// The frames from the root to the current node, the current one last.
struct cmpbepp_walk {
    cmpbep_pool *arena;
    cmpbepp_frame *frames;
    uint32_t count, capacity;
};

static cmpbepp_frame *cmpbepp_walk_push(cmpbepp_walk *walk, cmpbep_essl_node *node)
{
    // The array doubles when full, so the 65th push moves 64 frames into room for 128. Frame
    // pointers taken before a push may then refer to the old array and must be fetched again.
    if (walk->count == walk->capacity) {
        const uint32_t capacity = walk->capacity ? walk->capacity * 2 : 64;
        cmpbepp_frame *frames =
            static_cast<cmpbepp_frame *>(cmpbep_pool_alloc(walk->arena, (uint64_t)capacity * sizeof(cmpbepp_frame)));
        if (!frames)
            return nullptr;
        if (walk->count)
            memcpy(frames, walk->frames, walk->count * sizeof(cmpbepp_frame));
        walk->frames = frames;
        walk->capacity = capacity;
    }
    cmpbepp_frame *frame = &walk->frames[walk->count++];
    frame->node = node;
    frame->next = 0;
    frame->failed = 0;
    return frame;
}

/* Whether a failed child at `index` fails `parent` too: statement lists and
 * statement bodies go on with the next statement. */
static int cmpbepp_absorbs_failure(const cmpbep_essl_node *parent, uint32_t index)
{
    // A child not absorbed here stops the walk of its later siblings. A failed while condition
    // leaves the body unvisited, while a failed body still lets the loop itself be checked.
    switch (cmpbep_essl_node_kind(parent)) {
    case CMPBEP_ESSL_NODE_TRANSLATION_UNIT:
    case CMPBEP_ESSL_NODE_BLOCK:
    case CMPBEP_ESSL_NODE_FUNCTION_DEFINITION:
    case CMPBEP_ESSL_NODE_DEFAULT: return 1;
    // Child 0 is the label of a case, or the condition of an if; the statements follow it.
    case CMPBEP_ESSL_NODE_CASE: return index >= 1;
    case CMPBEP_ESSL_NODE_IF: return index >= 1;
    case CMPBEP_ESSL_NODE_WHILE: return index == 1;
    // A do loop holds its body first and its condition second, the reverse of while.
    case CMPBEP_ESSL_NODE_DO: return index == 0;
    case CMPBEP_ESSL_NODE_FOR: return index == 3;
    default: return 0;
    }
}

/* The value-is-read mark of child `index` as `parent` uses it. */
static void cmpbepp_mark_read(const cmpbep_essl_node *parent, uint32_t index, cmpbep_essl_node *child)
{
    const uint32_t kind = cmpbep_essl_node_kind(parent);
    // Field access and indexing pass on their own mark, which was set before their children are
    // visited. In v[i].x = 1 the target .x is not read, so neither is v, but the index i is.
    int read = 1;
    if (kind == CMPBEP_ESSL_NODE_ASSIGN)
        read = index != 0;
    else if (kind == CMPBEP_ESSL_NODE_CALL)
        read = 0;
    else if (kind == CMPBEP_ESSL_NODE_UNARY && parent->op.op == CMPBEP_ESSL_OP_FIELD)
        read = cmpbep_essl_node_is_read(parent);
    else if (kind == CMPBEP_ESSL_NODE_UNARY && parent->op.op == CMPBEP_ESSL_OP_LENGTH)
        return;
    else if (kind == CMPBEP_ESSL_NODE_BINARY && parent->op.op == CMPBEP_ESSL_OP_INDEX && index == 0)
        read = cmpbep_essl_node_is_read(parent);
    // The bit is written both ways, so a mark left from before cannot survive.
    if (read)
        child->kind = (uint16_t)(child->kind | CMPBEP_ESSL_NODE_READ);
    else
        child->kind = (uint16_t)(child->kind & ~CMPBEP_ESSL_NODE_READ);
}

/* Before the children of a node. 1, or 0 when memory ran out. */
static int cmpbepp_enter(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    const uint32_t kind = cmpbep_essl_node_kind(node);
    if (kind == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION && node->child_count && node->children[0]) {
        // Both fields must be set before the body is walked: a set function is what tells later
        // checks that they are not at global scope.
        checker->return_seen = 0;
        checker->function = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
        /* The declaration rules come before the body; the body is checked
         * even when they fail, so its errors are reported too. */
        if (!cmpbep_essl_check_function(checker, node) && cmpbep_pool_get_allocator(checker->arena)->out_of_memory)
            return 0;
    } else if (kind == CMPBEP_ESSL_NODE_SWITCH) {
        // Each switch has its own record, linked to the enclosing one, so labels of nested
        // switches do not mix. The condition stays null until child 0 has been checked.
        cmpbep_essl_check_switch *record = static_cast<cmpbep_essl_check_switch *>(
            cmpbep_pool_alloc(checker->temp_arena, sizeof(cmpbep_essl_check_switch)));
        if (!record || !cmpbep_strdict_init(&record->labels, checker->temp_arena))
            return 0;
        record->condition = nullptr;
        record->outer = checker->switches;
        checker->switches = record;
    }
    return 1;
}

/* After the children: the node's own check. */
static cmpbep_essl_node *cmpbepp_leave(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                       cmpbep_essl_node *parent, int failed)
{
    const uint32_t kind = cmpbep_essl_node_kind(node);
    // The switch and function state is undone before the failure test, so a failed node cannot
    // leave it behind for its siblings. The switch's own check therefore already sees the
    // enclosing switch.
    if (kind == CMPBEP_ESSL_NODE_SWITCH)
        checker->switches = checker->switches->outer;
    const int defines = kind == CMPBEP_ESSL_NODE_FUNCTION_DEFINITION && node->child_count && node->children[0];
    if (defines)
        checker->function = nullptr; /* back at global scope */
    if (failed)
        return nullptr;
    // A definition's own rules ran on entry, so only the missing return is left to report. The
    // node is still returned after that message.
    if (defines) {
        const cmpbep_essl_symbol *function = static_cast<const cmpbep_essl_symbol *>(node->op.ptr);
        if (function->type && function->type->kind != CMPBEP_ESSL_KIND_VOID && !checker->return_seen)
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(40), node,
                                 "Function '%s' has non-void return type but no return statement.\n", function->name);
        return node;
    }
    cmpbep_essl_node *result = cmpbep_essl_check_node(checker, node);
    // Outside functions the result first gets the folder's extra pass for global nodes, then the
    // ordinary folding that follows.
    if (result && !checker->function)
        cmpbep_essl_fold_global_node(&checker->folder, result);
    return result ? cmpbep_essl_fold_node(&checker->folder, result, parent) : nullptr;
}

cmpbep_essl_node *cmpbep_essl_check_tree(cmpbep_essl_checker *checker, cmpbep_essl_node *root)
{
    cmpbepp_walk walk = {checker->temp_arena, nullptr, 0, 0};
    if (!cmpbepp_walk_push(&walk, root) || !cmpbepp_enter(checker, root)) {
        cmpbep_log_set_out_of_memory(checker->log);
        return nullptr;
    }
    for (;;) {
        // Fetched anew on each round because a push may have moved the array.
        cmpbepp_frame *frame = &walk.frames[walk.count - 1];
        cmpbep_essl_node *node = frame->node;
        if (!frame->failed && frame->next < node->child_count) {
            cmpbep_essl_node *child = node->children[frame->next];
            // Empty child slots are stepped over and stay null.
            if (!child) {
                frame->next++;
                continue;
            }
            cmpbepp_mark_read(node, frame->next, child);
            if (!cmpbepp_walk_push(&walk, child) || !cmpbepp_enter(checker, child)) {
                cmpbep_log_set_out_of_memory(checker->log);
                return nullptr;
            }
            continue;
        }
        // Read while the node's own frame is still on the stack, so the parent is one below the
        // top; the root has none.
        cmpbep_essl_node *parent_node = walk.count > 1 ? walk.frames[walk.count - 2].node : nullptr;
        cmpbep_essl_node *result = cmpbepp_leave(checker, node, parent_node, frame->failed);
        if (--walk.count == 0)
            return result;
        cmpbepp_frame *parent = &walk.frames[walk.count - 1];
        // The parent's counter was not advanced when the child was pushed, so it still names the
        // slot just finished.
        const uint32_t index = parent->next++;
        if (result) {
            // The check or the folder may return a different node, so the slot is rewritten. After
            // a failure the slot keeps the old child.
            parent->node->children[index] = result;
            // Child 0 finishes before the body is walked, so checks in the body find the condition
            // with its final type. A failed condition fails the switch and the body is skipped.
            if (index == 0 && cmpbep_essl_node_kind(parent->node) == CMPBEP_ESSL_NODE_SWITCH)
                checker->switches->condition = result;
        } else if (!cmpbepp_absorbs_failure(parent->node, index)) {
            parent->failed = 1;
        }
    }
}
