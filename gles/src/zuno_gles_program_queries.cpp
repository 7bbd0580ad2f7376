/* Attribute bindings and the name queries of programs. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"

/* The linker compares names over this many bytes; a longer binding name is
 * kept as its first this many bytes, so it binds what the linker matches. */
#define GLESP_BINDING_NAME_MAX 1024u

// Checks its arguments before it looks the program up, so a bad index or name is reported even
// when the program name is bad too. The binding goes into the program's attrib_bindings dictionary
// and nothing here touches link_result, so a program that is already linked keeps its locations
// until it is linked again.
void gles_bind_attrib_location(gles_context *ctx, GLuint program, GLuint index, const GLchar *name)
{
    // The bound is exclusive: GLES_PROGRAM_VERTEX_ID_LOCATION itself is refused, so no user
    // attribute can be bound at or above that location.
    if (index >= GLES_PROGRAM_VERTEX_ID_LOCATION) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INDEX);
        return;
    }
    if (!name) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);
        return;
    }
    // An empty name is dropped without an error, and before the lookup, so the call has no effect
    // at all, whatever program was passed.
    if (name[0] == '\0')
        return;
    if (strncmp(name, "gl_", 3) == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_RESERVED_PREFIX);
        return;
    }
    char key[GLESP_BINDING_NAME_MAX + 1];
    // n is at most GLESP_BINDING_NAME_MAX, so the terminator written at key[n] stays inside the
    // array, which has one byte more. A 1500-byte name becomes a key of 1024 bytes, and two names
    // that agree in their first 1024 bytes share one key.
    const size_t n = strnlen(name, GLESP_BINDING_NAME_MAX);
    memcpy(key, name, n);
    key[n] = '\0';
    gles_program_object *p = gles_program_object_lookup(ctx, program, GLES_PROGRAM_KIND_PROGRAM, 1, 0);
    if (!p)
        return;
    // The mutex covers just the dictionary insert. The status is carried out of the locked section
    // so that the error is raised after the unlock and after the reference is given back.
    pthread_mutex_lock(&p->base.mutex);
    // The index travels as the pointer value itself, not as an address, so there is nothing to
    // free behind an entry and readers must cast it back through uintptr_t.
    const int status = cutils_dict_insert(&p->program.attrib_bindings, key, (void *)(uintptr_t)index, 1);
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (status != 0)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

/* The location a name has in one of the program's resource tables, or -1
 * (also for resources no stage uses). */
static GLint glesp_table_location(const link_program *linked, uint32_t table_kind, const char *name)
{
    // Works in two steps: the name is turned into an index in the table, then that index into a
    // location. A negative index means the table has no such name, and it must be caught before
    // the cast to uint64_t, which would turn it into a huge index.
    link_resource_table *t = link_summary_table(linked->summary, table_kind);
    const int32_t at = link_symbols_map_index(t->symbols, t->symbol_count, name);
    return at < 0 ? -1 : link_symbols_get_location(t, (uint64_t)at);
}

/* The location of `name` in the first of `tables` that has it, on the
 * program's linked result: -1, with GL_INVALID_OPERATION for a program
 * that is not linked, when there is none. */
static GLint glesp_location_query(gles_context *ctx, GLuint program, const char *name, const uint32_t *tables,
                                  uint32_t table_count, uint32_t needed_slot)
{
    // Shared by the three location getters below, which differ in the tables they search and in
    // the stage they need. Tables are tried in the order given and the search stops at the first
    // location that is not negative, so the order decides when a name is in more than one.
    gles_program_object *p = gles_program_object_lookup(ctx, program, GLES_PROGRAM_KIND_PROGRAM, 1, 0);
    if (!p)
        return -1;
    GLint location = -1;
    // The link result is reached through the program object, so the lock is held from reading the
    // pointer until the last table lookup. The answer is copied into a local and the error raised
    // after the unlock.
    pthread_mutex_lock(&p->base.mutex);
    const gles_program_link_result *result = p->program.link_result;
    // Worked out apart from the name check, so an unlinked program raises its error even for a
    // null or empty name, while a linked program answers such a name with a plain -1.
    const bool linked = result && result->instance;
    if (linked && name && name[0] != '\0') {
        const link_program *lp = result->instance->program;
        // LINK_SLOT_COUNT stands for no needed stage. The comparison has to come first, as it
        // keeps that value out of the shift. When the needed stage is absent the location stays -1
        // and no error is raised.
        if (needed_slot >= LINK_SLOT_COUNT || (lp->stage_mask & (1u << needed_slot)))
            for (uint32_t i = 0; i < table_count && location < 0; ++i)
                location = glesp_table_location(lp, tables[i], name);
    }
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (!linked)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_LINKED);
    return location;
}

GLint gles_get_uniform_location(gles_context *ctx, GLuint program, const GLchar *name)
{
    // Default-block uniforms are spread over three tables, and a name may be in any of them. The
    // count passed below has to match the length of this list.
    static const uint32_t tables[] = { LINK_TABLE_SAMPLERS, LINK_TABLE_IMAGES, LINK_TABLE_UNIFORMS };
    return glesp_location_query(ctx, program, name, tables, 3, LINK_SLOT_COUNT);
}

GLint gles_get_attrib_location(gles_context *ctx, GLuint program, const GLchar *name)
{
    // Asks for the vertex stage, so the inputs table of a program without one is not read as
    // attributes: the result is then -1 without an error.
    static const uint32_t tables[] = { LINK_TABLE_INPUTS };
    return glesp_location_query(ctx, program, name, tables, 1, LINK_SLOT_VERTEX);
}

GLint gles_get_frag_data_location(gles_context *ctx, GLuint program, const GLchar *name)
{
    // The counterpart of the attribute query for outputs: the outputs table is searched just when
    // the program has a fragment stage.
    static const uint32_t tables[] = { LINK_TABLE_OUTPUTS };
    return glesp_location_query(ctx, program, name, tables, 1, LINK_SLOT_FRAGMENT);
}

/* ---- glGetProgramiv of a linked program ---- */

/* The sizes of the active-uniform index space's parts, in order: samplers,
 * default-block uniforms, uniform-block members, atomic counters, images. */
struct glesp_uniform_space {
    // Indices run through the parts one after another, so a part starts at the sum of the sizes
    // before it. With sizes 2, 3, 4, 1, 1 the samplers are 0 and 1, the uniforms 2 to 4, the block
    // members 5 to 8, the counter 9 and the image 10. Other functions use the positions 2 and 3 as
    // bare numbers, so this order must not change alone.
    uint64_t parts[5];
};

// Counts the parts afresh from the link summary on each call. The name lookups, the index decoding
// and the block member numbering all rest on these sizes, so a change in what is counted here
// moves indices everywhere.
static glesp_uniform_space glesp_space_of(const link_program *lp)
{
    link_resource_summary *summary = lp->summary;
    glesp_uniform_space space = {};
    space.parts[0] = link_summary_table(summary, LINK_TABLE_SAMPLERS)->visible_count;
    space.parts[1] = summary->uniform_member_entries;
    const link_resource_table *blocks = link_summary_table(summary, LINK_TABLE_UNIFORM_BLOCKS);
    // Adds a block symbol's active variables once, however many elements a block array has, since
    // the elements share one set of member indices. glesp_first_member_index and
    // glesp_uniform_property skip the same symbols; if the three tests differed, members would be
    // assigned to the wrong block.
    for (uint64_t i = 0; i < blocks->symbol_count; ++i) {
        uint64_t elements;
        const link_symbol *block = link_symbol_element_count(blocks->symbols[i], &elements);
        if (block && block->kind == LINK_TYPE_BLOCK && blocks->symbols[i]->active_stages)
            space.parts[2] += block->block.active_variables;
    }
    space.parts[3] = link_summary_table(summary, LINK_TABLE_ATOMIC_COUNTERS)->visible_count;
    space.parts[4] = link_summary_table(summary, LINK_TABLE_IMAGES)->visible_count;
    return space;
}


static uint32_t glesp_name_length(const link_resource_table *t)
{
    // Turns a longest length into a GL length that counts the terminator: 5 gives 6, and 0 stays 0
    // to say that there are no names. Lengths at the top of the range stop at INT32_MAX, so the
    // callers' cast to GLint cannot go negative.
    const uint64_t n = link_symbols_max_name_length(t->symbols, t->symbol_count);
    return n ? (uint32_t)(n > INT32_MAX - 1u ? INT32_MAX : n + 1u) : 0u;
}

/* The longest name of an active uniform block with its terminator, 0 when
 * there is none: block names, not their members' names. */
static GLint glesp_block_name_length(const gles_program_link_result *result)
{
    // Needs a result with an instance, which its caller has already checked, because the pointers
    // are followed without a test.
    const link_resource_table *t =
        link_summary_table(result->instance->program->summary, LINK_TABLE_UNIFORM_BLOCKS);
    size_t longest = 0;
    char name[LINK_NAME_COMPARE_MAX + 32];
    // Walks block indices, not table symbols, so each element of a block array is measured under
    // its own name. Indices whose name cannot be produced are passed over.
    for (uint32_t i = 0; i < result->block_count; ++i)
        if (link_blocks_name_of_index(t->symbols, t->symbol_count, i, name, sizeof(name)) >= 0) {
            // The terminator is added to each name, so longest stays 0 when there was no name at
            // all, and a name of 8 characters counts as 9.
            const size_t n = strnlen(name, sizeof(name)) + 1;
            longest = n > longest ? n : longest;
        }
    return (GLint)longest;
}

static uint32_t glesp_max_of(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

static GLint glesp_geometry_input(uint32_t code)
{
    // Translates the linker's primitive codes into GL enums. A code that is not listed gives 0
    // instead of an enum.
    switch (code) {
    case 2: return GL_LINES;
    case 3: return GL_LINES_ADJACENCY;
    case 4: return GL_TRIANGLES;
    case 5: return GL_POINTS;
    case 6: return GL_TRIANGLES_ADJACENCY;
    default: return 0;
    }
}

static GLint glesp_code_to(uint32_t code, GLint one, GLint two, GLint three)
{
    // Picks one of three enums by a code of 1, 2 or 3, and 0 for other codes. For the spacing
    // query a code of 2 gives GL_FRACTIONAL_EVEN. The vertex order query has just two values and
    // passes 0 as its third.
    return code == 1 ? one : code == 2 ? two : code == 3 ? three : 0;
}

// Reads link_result without taking the program's mutex or a reference, so the caller has to keep
// the result from being replaced during the call. params is written without a null check, and the
// work group size query may write three values.
void gles_program_linked_programiv(gles_context *ctx, gles_program_object *program, GLenum pname, GLint *params)
{
    const gles_program_link_result *result = program->program.link_result;
    // Null both when there is no link result and when the result has no instance. All the code
    // after the early return below may therefore follow lp and result without testing them.
    const link_program *lp = result && result->instance ? result->instance->program : nullptr;
    // Two answers differ from zero here: the buffer mode is an enum, so its default is
    // GL_INTERLEAVED_ATTRIBS, and the retrievable hint comes from the result when there is one.
    if (!lp) {
        /* A result without a linked program answers as an empty one. */
        if (pname == GL_TRANSFORM_FEEDBACK_BUFFER_MODE)
            *params = GL_INTERLEAVED_ATTRIBS;
        else if (pname == GL_PROGRAM_BINARY_RETRIEVABLE_HINT)
            *params = result ? result->retrievable_hint : 0;
        else
            *params = 0;
        return;
    }
    link_resource_summary *summary = lp->summary;
    const auto table = [&](uint32_t kind) { return link_summary_table(summary, kind); };
    // Tests for a stage and raises the error itself when it is absent. The callers write *params
    // just when it returns false, so a failed stage query leaves the caller's value as it was.
    const auto missing = [&](uint32_t slot, uint32_t message) {
        if (lp->stage_mask & (1u << slot))
            return false;
        gles_set_error(ctx, GLES_INVALID_OPERATION, message);
        return true;
    };
    switch (pname) {
    case GL_PROGRAM_BINARY_RETRIEVABLE_HINT: *params = result->retrievable_hint; break;
    case GL_PROGRAM_BINARY_LENGTH: *params = (GLint)result->binary_size; break;
    // The inputs table counts as attributes just when there is a vertex stage. For a program
    // without one the answer is 0, whatever the table holds; the maximum length below follows the
    // same rule.
    case GL_ACTIVE_ATTRIBUTES:
        *params = (lp->stage_mask & (1u << LINK_SLOT_VERTEX)) ? (GLint)table(LINK_TABLE_INPUTS)->visible_count : 0;
        break;
    case GL_ACTIVE_ATTRIBUTE_MAX_LENGTH:
        *params = (lp->stage_mask & (1u << LINK_SLOT_VERTEX)) ? (GLint)glesp_name_length(table(LINK_TABLE_INPUTS)) : 0;
        break;
    case GL_ACTIVE_UNIFORMS:
    {
        // The total is the size of the index space that gles_get_active_uniform decodes, so valid
        // indices run from 0 to one less. It is summed in 64 bits and capped at INT32_MAX before
        // it is narrowed.
        const glesp_uniform_space space = glesp_space_of(lp);
        uint64_t total = 0;
        for (uint64_t part : space.parts)
            total += part;
        *params = total > INT32_MAX ? INT32_MAX : (GLint)total;
    }
        break;
    case GL_ACTIVE_UNIFORM_MAX_LENGTH:
        *params = (GLint)glesp_max_of(glesp_max_of(glesp_name_length(table(LINK_TABLE_UNIFORMS)),
                                                   glesp_name_length(table(LINK_TABLE_SAMPLERS))),
                                      glesp_name_length(table(LINK_TABLE_IMAGES)));
        break;
    case GL_ACTIVE_UNIFORM_BLOCKS: *params = (GLint)table(LINK_TABLE_UNIFORM_BLOCKS)->instance_count; break;
    case GL_ACTIVE_UNIFORM_BLOCK_MAX_NAME_LENGTH: *params = glesp_block_name_length(result); break;
    case GL_TRANSFORM_FEEDBACK_VARYINGS: *params = (GLint)summary->xfb.count; break;
    case GL_TRANSFORM_FEEDBACK_VARYING_MAX_LENGTH: {
        // Missing names are skipped and each name is measured over at most 1024 bytes. The
        // terminator is added once at the end, so with no names the answer is 0 and not 1.
        size_t longest = 0;
        for (uint32_t i = 0; i < summary->xfb.count; ++i)
            if (summary->xfb.names && summary->xfb.names[i])
                longest = glesp_max_of((uint32_t)longest, (uint32_t)strnlen(summary->xfb.names[i], 1024));
        *params = longest ? (GLint)longest + 1 : 0;
        break;
    }
    case GL_TRANSFORM_FEEDBACK_BUFFER_MODE:
        *params = summary->xfb.buffer_mode == 1 ? GL_SEPARATE_ATTRIBS : GL_INTERLEAVED_ATTRIBS;
        break;
    case GL_ACTIVE_ATOMIC_COUNTER_BUFFERS: *params = (GLint)summary->atomic_buffer_count; break;
    // The one query here that can write more than one value: params needs room for three when the
    // program has a compute stage with a declared local size.
    case GL_COMPUTE_WORK_GROUP_SIZE:
        if (!(lp->stage_mask & (1u << LINK_SLOT_COMPUTE))) {
            params[0] = 0;
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_ATTACHED);
        } else if (lp->local_size_declared) {
            for (int k = 0; k < 3; ++k)
                params[k] = (GLint)lp->local_size[k];
        } else {
            params[0] = 0;
        }
        break;
    case GL_GEOMETRY_SHADER_INVOCATIONS:
        if (!missing(LINK_SLOT_GEOMETRY, GLES_PROGRAM_MSG_NO_GEOMETRY))
            *params = lp->gs_invocations;
        break;
    case GL_GEOMETRY_VERTICES_OUT:
        if (!missing(LINK_SLOT_GEOMETRY, GLES_PROGRAM_MSG_NO_GEOMETRY))
            *params = lp->gs_max_vertices;
        break;
    case GL_GEOMETRY_INPUT_TYPE:
        if (!missing(LINK_SLOT_GEOMETRY, GLES_PROGRAM_MSG_NO_GEOMETRY))
            *params = glesp_geometry_input(lp->gs_input_primitive);
        break;
    // Codes 2 and 3 select line and triangle strips; other codes fall to GL_POINTS, so unlike the
    // input type this query has no 0 answer for a program with a geometry stage.
    case GL_GEOMETRY_OUTPUT_TYPE:
        if (!missing(LINK_SLOT_GEOMETRY, GLES_PROGRAM_MSG_NO_GEOMETRY))
            *params = lp->gs_output_primitive == 2   ? GL_LINE_STRIP
                      : lp->gs_output_primitive == 3 ? GL_TRIANGLE_STRIP
                                                     : GL_POINTS;
        break;
    case GL_TESS_CONTROL_OUTPUT_VERTICES:
        if (!missing(LINK_SLOT_TESS_CONTROL, GLES_PROGRAM_MSG_NO_TESS_CONTROL))
            *params = (GLint)lp->tcs_vertices;
        break;
    case GL_TESS_GEN_MODE:
        if (!missing(LINK_SLOT_TESS_EVALUATION, GLES_PROGRAM_MSG_NO_TESS_EVALUATION))
            *params = glesp_code_to(lp->tes_primitive_mode, GL_ISOLINES, GL_TRIANGLES, GL_QUADS);
        break;
    case GL_TESS_GEN_SPACING:
        if (!missing(LINK_SLOT_TESS_EVALUATION, GLES_PROGRAM_MSG_NO_TESS_EVALUATION))
            *params = glesp_code_to(lp->tes_vertex_spacing, GL_EQUAL, GL_FRACTIONAL_EVEN, GL_FRACTIONAL_ODD);
        break;
    case GL_TESS_GEN_VERTEX_ORDER:
        if (!missing(LINK_SLOT_TESS_EVALUATION, GLES_PROGRAM_MSG_NO_TESS_EVALUATION))
            *params = glesp_code_to(lp->tes_ordering, GL_CCW, GL_CW, 0);
        break;
    case GL_TESS_GEN_POINT_MODE:
        if (!missing(LINK_SLOT_TESS_EVALUATION, GLES_PROGRAM_MSG_NO_TESS_EVALUATION))
            *params = lp->tes_point_mode ? 1 : 0;
        break;
    default: *params = 0; break;
    }
}

/* ---- Uniform blocks ---- */

constexpr uint32_t GLESP_MSG_BLOCK_INDEX = 211;
// These numbers are message ids, passed as the last argument of gles_set_error; the GL error code
// is a separate argument. The interface table further down repeats some of them as literals, such
// as 211 for uniform blocks, so a renumbering has to change both places.
constexpr uint32_t GLESP_MSG_BINDING_POINT = 210;
constexpr uint32_t GLESP_MSG_COUNT_NEGATIVE = 17;
constexpr uint32_t GLESP_MSG_OUTPUT_NULL = 61;

// Has three outcomes. A null *instance means the lookup failed, and callers leave without an error
// of their own. An instance with a null return is a program that is not linked. With both set, the
// result belongs to the instance and must not be used after it is dropped. Whenever *instance is
// set, the caller has to pass it to glesp_drop, also when the return value is null.
gles_program_link_result *gles_program_linked_result(gles_context *ctx, GLuint program,
                                                     gles_program_instance **instance)
{
    *instance = gles_program_instance_lookup(ctx, program, 1);
    if (!*instance)
        return nullptr;
    // The sync comes before link_result is read, because a pointer taken earlier could be out of
    // date once the sync has run.
    gles_program_instance_sync(*instance);
    gles_program_link_result *result = (*instance)->link_result;
    return result && result->instance ? result : nullptr;
}

// Accepts null, so a caller can use one exit path whether or not the lookup succeeded, as
// gles_get_uniform_block_index does.
static void glesp_drop(gles_program_instance *instance)
{
    if (instance)
        gles_object_release(&instance->base);
}

static const link_resource_table *glesp_blocks(const gles_program_link_result *result)
{
    return link_summary_table(result->instance->program->summary, LINK_TABLE_UNIFORM_BLOCKS);
}

// A program that is not linked and a name that is not found both give GL_INVALID_INDEX, and
// neither raises an error here. The null check comes first, so a null name is reported before the
// program is looked at.
GLuint gles_get_uniform_block_index(gles_context *ctx, GLuint program, const GLchar *uniformBlockName)
{
    if (!uniformBlockName) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);
        return GL_INVALID_INDEX;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    GLuint index = GL_INVALID_INDEX;
    if (result) {
        const link_resource_table *t = glesp_blocks(result);
        const int64_t found = link_blocks_index_of_name(t->symbols, t->symbol_count, uniformBlockName);
        // The found index must also be below block_count, the same bound that the queries taking a
        // block index apply, so an index returned here is one that they accept.
        if (found >= 0 && (uint64_t)found < result->block_count)
            index = (GLuint)found;
    }
    glesp_drop(instance);
    return index;
}

void gles_get_active_uniform_block_name(gles_context *ctx, GLuint program, GLuint uniformBlockIndex, GLsizei bufSize,
                                        GLsizei *length, GLchar *uniformBlockName)
{
    if (bufSize >= 1 && !uniformBlockName) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    // The error is noted as a message and raised at the end, after the instance is dropped, so one
    // exit serves all the cases. 0 means that there is nothing to report.
    uint32_t message = 0;
    if (!instance) {
        return;
    } else if (!result) {
        message = GLES_PROGRAM_MSG_NOT_LINKED;
    } else if (uniformBlockIndex >= result->block_count) {
        message = GLESP_MSG_BLOCK_INDEX;
    } else {
        const link_resource_table *t = glesp_blocks(result);
        // With a size of 0 the caller's buffer may be null, so the name function is given the
        // address of this local together with the size 0.
        char none[1];
        const size_t size = bufSize > 0 ? (size_t)bufSize : 0;
        const int64_t n = link_blocks_name_of_index(t->symbols, t->symbol_count, uniformBlockIndex,
                                                    size ? uniformBlockName : none, size);
        // The reported length is measured in the caller's buffer after the name was written. It is
        // therefore the length after any cut, without the terminator, and 0 when there was no
        // room.
        if (n < 0)
            message = GLESP_MSG_OUTPUT_NULL;
        else if (length)
            *length = size ? (GLsizei)strnlen(uniformBlockName, size) : 0;
    }
    glesp_drop(instance);
    if (message)
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
}

/* The active-uniform indices of block `index`'s members: they follow the
 * samplers, the default-block uniforms and the members of earlier blocks. */
static uint64_t glesp_first_member_index(const link_program *lp, const link_resource_table *blocks, uint32_t index,
                                         uint32_t *members)
{
    // Suppose there are 2 samplers, 3 default-block uniforms, a block A of 4 variables at block
    // index 0 and an array B[2] of 3 variables at block index 1. Index 2 falls in B: first is 5 +
    // 4 = 9 and *members is 3, so the members are 9, 10 and 11. Index 1 gives the same answer, as
    // the elements share their members.
    const glesp_uniform_space space = glesp_space_of(lp);
    uint64_t first = space.parts[0] + space.parts[1];
    *members = 0;
    for (uint64_t i = 0; i < blocks->symbol_count; ++i) {
        const link_symbol *top = blocks->symbols[i];
        uint64_t elements;
        const link_symbol *block = link_symbol_element_count(top, &elements);
        // Blocks that are unused or are not blocks after stripping arrays add nothing to first,
        // just as glesp_space_of leaves them out of the total.
        if (!block || block->kind != LINK_TYPE_BLOCK || !top->active_stages)
            continue;
        // A symbol covers the block indices from its block_index up to, but not including,
        // block_index plus elements. The sign test has to come first, since a negative block_index
        // cast to uint64_t would become a huge number.
        if (top->block_index >= 0 && (uint64_t)index >= (uint64_t)top->block_index &&
            (uint64_t)index < (uint64_t)top->block_index + elements) {
            *members = block->block.active_variables;
            return first;
        }
        first += block->block.active_variables;
    }
    // Reached when no symbol covers the index. *members is still 0, so callers that loop over the
    // members write nothing.
    return first;
}

// Checks params before the lookup and the pname last. An unknown pname is therefore reported just
// for a linked program with a block index in range; otherwise the index error comes first.
void gles_get_active_uniform_blockiv(gles_context *ctx, GLuint program, GLuint uniformBlockIndex, GLenum pname,
                                     GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    uint32_t code = 0, message = 0;
    // The range check guards the direct indexing of locations and block_bindings below. A program
    // that is not linked shares this error, since it has no block index that could be valid.
    if (!result || uniformBlockIndex >= result->block_count) {
        code = GLES_INVALID_VALUE;
        message = GLESP_MSG_BLOCK_INDEX;
    } else {
        const link_program *lp = result->instance->program;
        const link_resource_table *t = glesp_blocks(result);
        // The locations array is indexed by block index, with an entry for each element of a block
        // array, whereas the symbols array has one symbol for the whole array. That is why the
        // index is not used on t->symbols.
        const link_location_entry *entry = &t->locations[uniformBlockIndex];
        const link_symbol *block = link_location_entry_symbol(entry);
        uint32_t members = 0;
        const uint64_t first = glesp_first_member_index(lp, t, uniformBlockIndex, &members);
        switch (pname) {
        // Reads the current binding, which gles_uniform_block_binding can change after the link,
        // not the one in the symbol.
        case GL_UNIFORM_BLOCK_BINDING: *params = (GLint)result->block_bindings[uniformBlockIndex]; break;
        case GL_UNIFORM_BLOCK_DATA_SIZE: *params = block ? (GLint)block->byte_size : 0; break;
        case GL_UNIFORM_BLOCK_NAME_LENGTH: {
            char name[LINK_NAME_COMPARE_MAX + 32];
            const int64_t n = link_blocks_name_of_index(t->symbols, t->symbol_count, uniformBlockIndex, name,
                                                        sizeof(name));
            *params = n >= 0 ? (GLint)strnlen(name, sizeof(name)) + 1 : 0;
            break;
        }
        case GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS: *params = (GLint)members; break;
        // Writes as many values as GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS reports, without a size from
        // the caller, so params must have been sized from that query. The members are consecutive,
        // so the list is first, first + 1 and so on.
        case GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES:
            for (uint32_t k = 0; k < members; ++k)
                params[k] = (GLint)(first + k);
            break;
        // The stage bits come from the location entry, so the elements of one block array can
        // answer differently.
        case GL_UNIFORM_BLOCK_REFERENCED_BY_VERTEX_SHADER:
            *params = (entry->stage_mask >> LINK_SLOT_VERTEX) & 1u;
            break;
        case GL_UNIFORM_BLOCK_REFERENCED_BY_FRAGMENT_SHADER:
            *params = (entry->stage_mask >> LINK_SLOT_FRAGMENT) & 1u;
            break;
        default:
            code = GLES_INVALID_ENUM;
            message = GLES_PROGRAM_MSG_PNAME;
            break;
        }
    }
    glesp_drop(instance);
    if (code)
        gles_set_error(ctx, code, message);
}

// Raises one kind of error, GL_INVALID_VALUE, with a message for the first test that fails: not
// linked, block index, then binding point. Nothing is changed unless all three pass.
void gles_uniform_block_binding(gles_context *ctx, GLuint program, GLuint uniformBlockIndex,
                                GLuint uniformBlockBinding)
{
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    uint32_t message = 0;
    if (!result)
        message = GLES_PROGRAM_MSG_NOT_LINKED;
    else if (uniformBlockIndex >= result->block_count)
        message = GLESP_MSG_BLOCK_INDEX;
    else if (uniformBlockBinding >= GLES_PROGRAM_MAX_UNIFORM_BLOCKS)
        message = GLESP_MSG_BINDING_POINT;
    else {
        // The binding is kept in two places: block_bindings, which the queries read back, and the
        // linked instance, which is told through the block's location entry. Both have to be
        // written together, or the queries would report a binding other than the one the instance
        // holds.
        result->block_bindings[uniformBlockIndex] = uniformBlockBinding;
        link_program_instance_set_block_binding(result->instance, &glesp_blocks(result)->locations[uniformBlockIndex],
                                                uniformBlockBinding);
    }
    glesp_drop(instance);
    if (message)
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
}

// Finds each name by trying the five parts in index order and adding the sizes of the parts
// already passed. With part sizes 2, 3, 4, 1, 1 a name at position 1 among the block members gets
// 2 + 3 + 1 = 6, and gles_get_active_uniform turns 6 back into the same member.
void gles_get_uniform_indices(gles_context *ctx, GLuint program, GLsizei uniformCount,
                              const GLchar *const *uniformNames, GLuint *uniformIndices)
{
    if (uniformCount < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_COUNT_NEGATIVE);
        return;
    }
    if (!uniformNames) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);
        return;
    }
    if (!uniformIndices) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    for (GLsizei i = 0; i < uniformCount; ++i) {
        // The slot is filled before the name is looked at, so null names, unknown names and
        // programs that are not linked leave GL_INVALID_INDEX behind, and one bad name does not
        // stop the others.
        uniformIndices[i] = GL_INVALID_INDEX;
        const char *name = uniformNames[i];
        if (!result || !name)
            continue;
        const link_program *lp = result->instance->program;
        const glesp_uniform_space space = glesp_space_of(lp);
        // The rows must stay in the order of glesp_uniform_space.parts, because the loop uses one
        // counter for both and adds up the base from it.
        const struct {
            uint32_t table, kind;
        } parts[5] = {
            { LINK_TABLE_SAMPLERS, LINK_TABLE_SAMPLERS },
            { LINK_TABLE_UNIFORMS, LINK_TABLE_UNIFORMS },
            { LINK_TABLE_UNIFORM_BLOCKS, LINK_TABLE_UNIFORM_BLOCKS },
            { LINK_TABLE_ATOMIC_COUNTERS, LINK_TABLE_ATOMIC_COUNTERS },
            { LINK_TABLE_IMAGES, LINK_TABLE_IMAGES },
        };
        uint64_t base = 0;
        for (uint32_t p = 0; p < 5; ++p) {
            const link_resource_table *t = link_summary_table(lp->summary, parts[p].table);
            const int64_t at = link_symbols_index_of_name(t->symbols, t->symbol_count, parts[p].kind, name);
            // The position must lie inside its own part, since a larger one would run into the
            // indices of the next part. The sum must also stay below GL_INVALID_INDEX, which is
            // reserved for not found. When either test fails the search goes on with the next
            // part.
            if (at >= 0 && (uint64_t)at < space.parts[p] && base + (uint64_t)at < GL_INVALID_INDEX) {
                uniformIndices[i] = (GLuint)(base + (uint64_t)at);
                break;
            }
            base += space.parts[p];
        }
    }
    glesp_drop(instance);
}

/* ---- Active uniforms ---- */

constexpr uint32_t GLESP_MSG_ACTIVE_UNIFORM_INDEX = 84;

/* The table and enumeration kind of each part of the active-uniform index
 * space. */
static const uint32_t glesp_space_tables[5] = {
    LINK_TABLE_SAMPLERS, LINK_TABLE_UNIFORMS, LINK_TABLE_UNIFORM_BLOCKS, LINK_TABLE_ATOMIC_COUNTERS, LINK_TABLE_IMAGES,
};

/* Copies `text` into the caller's name buffer, cut to bufSize - 1. */
static void glesp_copy_name(const char *text, GLsizei bufSize, GLsizei *length, GLchar *name)
{
    // At most bufSize - 1 bytes are taken, which leaves room for the terminator. A 10-character
    // text with a bufSize of 5 stores 4 characters and a length of 4; a bufSize of 1 stores just
    // the terminator. With a bufSize of 0 name is not touched, so it may be null, and the length
    // is 0.
    const size_t n = bufSize > 0 ? strnlen(text, (size_t)bufSize - 1u) : 0;
    if (bufSize > 0) {
        memcpy(name, text, n);
        name[n] = '\0';
    }
    if (length)
        *length = (GLsizei)n;
}

/* The buffer arguments of the name queries: 1, or 0 after the error. */
static int glesp_name_arguments(gles_context *ctx, GLsizei bufSize, const GLchar *name)
{
    // A null name is allowed together with a bufSize of 0, which lets a caller ask for the other
    // outputs alone. The checks run before the program lookup.
    if (bufSize >= 1 && !name) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return 0;
    }
    if (bufSize < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_BUF_SIZE);
        return 0;
    }
    return 1;
}

// Splits the index into a part and a position in it, then asks that part's table for the name and
// symbol. size, type and length may be null. The outputs are written after the index and the type
// have both been resolved, so an error leaves them unchanged.
void gles_get_active_uniform(gles_context *ctx, GLuint program, GLuint index, GLsizei bufSize, GLsizei *length,
                             GLint *size, GLenum *type, GLchar *name)
{
    if (!glesp_name_arguments(ctx, bufSize, name))
        return;
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    uint32_t message = 0;
    if (!result) {
        message = GLES_PROGRAM_MSG_NOT_LINKED;
    } else {
        const link_program *lp = result->instance->program;
        const glesp_uniform_space space = glesp_space_of(lp);
        uint64_t at = index;
        uint32_t part = 0;
        // Takes off whole parts until the rest fits in one. With sizes 2, 3, 4, 1, 1 index 6
        // becomes 4, then 1, and stops in part 2 at position 1. Index 11 uses up all five and ends
        // with part at 5, past the end. Empty parts are stepped over, as the comparison with 0
        // holds.
        while (part < 5 && at >= space.parts[part])
            at -= space.parts[part++];
        // Stays null for an index past the end, so the test below covers that case together with a
        // failed name lookup and a type without a GL equivalent.
        const link_symbol *node = nullptr;
        char text[LINK_NAME_COMPARE_MAX + 64];
        if (part < 5) {
            const link_resource_table *t = link_summary_table(lp->summary, glesp_space_tables[part]);
            node = link_symbols_name_of_index(t->symbols, t->symbol_count, glesp_space_tables[part], at, text,
                                              sizeof(text), nullptr);
        }
        GLenum gl_type = 0;
        GLint gl_size = 0;
        if (!node || !gles_uniform_type_to_gl(node, &gl_type, &gl_size)) {
            message = GLESP_MSG_ACTIVE_UNIFORM_INDEX;
        } else {
            glesp_copy_name(text, bufSize, length, name);
            if (size)
                *size = gl_size;
            if (type)
                *type = gl_type;
        }
    }
    glesp_drop(instance);
    if (message)
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
}

/* ---- Active attributes and captured varyings ---- */

constexpr uint32_t GLESP_MSG_ACTIVE_ATTRIBUTE_INDEX = 83;

void gles_get_active_attrib(gles_context *ctx, GLuint program, GLuint index, GLsizei bufSize, GLsizei *length,
                            GLint *size, GLenum *type, GLchar *name)
{
    if (!glesp_name_arguments(ctx, bufSize, name))
        return;
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    // Stays null when the program is not linked, has no vertex stage or has too few attributes, so
    // all these cases end in the same index error below.
    const link_symbol *node = nullptr;
    char text[LINK_NAME_COMPARE_MAX + 64];
    if (result && (result->instance->program->stage_mask & (1u << LINK_SLOT_VERTEX))) {
        /* Built-in inputs are not active attributes. */
        const link_resource_table *t = link_summary_table(result->instance->program->summary, LINK_TABLE_INPUTS);
        uint64_t total = 0;
        for (uint64_t i = 0; i < t->symbol_count; ++i)
            if (t->symbols[i] && t->symbols[i]->active_stages)
                total += link_symbols_entry_count(t->symbols[i], LINK_TABLE_INPUTS);
        // The caller's index counts just the names without the gl_ prefix, while n counts all
        // entries. With the entries gl_VertexID, pos and uv, index 1 is uv, found at n = 2.
        uint64_t visible = 0;
        for (uint64_t n = 0; n < total && !node; ++n) {
            const link_symbol *s =
                link_symbols_name_of_index(t->symbols, t->symbol_count, LINK_TABLE_INPUTS, n, text, sizeof(text), nullptr);
            // The increment must stay last in the condition, so that it runs just for entries that
            // count. Once node is set the loop ends, which leaves text holding the name of that
            // entry for the copy below.
            if (s && strncmp(text, "gl_", 3) != 0 && visible++ == index)
                node = s;
        }
    }
    GLenum gl_type = 0;
    GLint gl_size = 0;
    if (node && gles_uniform_type_to_gl(node, &gl_type, &gl_size)) {
        glesp_copy_name(text, bufSize, length, name);
        if (size)
            *size = gl_size;
        if (type)
            *type = gl_type;
    } else {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_ACTIVE_ATTRIBUTE_INDEX);
    }
    glesp_drop(instance);
}

void gles_get_transform_feedback_varying(gles_context *ctx, GLuint program, GLuint index, GLsizei bufSize,
                                         GLsizei *length, GLsizei *size, GLenum *type, GLchar *name)
{
    if (bufSize >= 1 && !name) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    uint32_t message = 0;
    if (!result) {
        message = GLES_PROGRAM_MSG_NOT_LINKED;
    } else {
        // Varyings are read from two arrays of the link summary, names and symbols, which share
        // one index.
        const link_xfb_varyings &xfb = result->instance->program->summary->xfb;
        GLenum gl_type = 0;
        GLint gl_size = 0;
        // The index is compared with the count before either array is read, and both entries must
        // exist. A failed type conversion is treated as a bad index as well.
        if (index >= xfb.count || !xfb.symbols || !xfb.symbols[index] || !xfb.names || !xfb.names[index] ||
            !gles_uniform_type_to_gl(xfb.symbols[index], &gl_type, &gl_size)) {
            message = GLES_PROGRAM_MSG_INDEX;
        } else {
            glesp_copy_name(xfb.names[index], bufSize, length, name);
            if (size)
                *size = gl_size;
            if (type)
                *type = gl_type;
        }
    }
    glesp_drop(instance);
    if (message)
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
}

/* ---- Per-uniform properties ---- */

/* One property of active uniform `index`: 1 with *value, 0 for an index
 * outside the active uniforms. */
static int glesp_uniform_property(const link_program *lp, uint64_t index, GLenum pname, GLint *value)
{
    // Decodes the index in the same way as gles_get_active_uniform. It also returns 0 for a pname
    // outside its switch, so a caller that wants to blame the index has to check the pname first.
    // *value is written just when 1 is returned.
    const glesp_uniform_space space = glesp_space_of(lp);
    uint64_t at = index;
    uint32_t part = 0;
    while (part < 5 && at >= space.parts[part])
        at -= space.parts[part++];
    if (part >= 5)
        return 0;
    const link_resource_table *t = link_summary_table(lp->summary, glesp_space_tables[part]);
    char text[LINK_NAME_COMPARE_MAX + 64];
    uint32_t offset = 0;
    const link_symbol *node =
        link_symbols_name_of_index(t->symbols, t->symbol_count, glesp_space_tables[part], at, text, sizeof(text), &offset);
    GLenum type = 0;
    GLint size = 0;
    if (!node || !gles_uniform_type_to_gl(node, &type, &size))
        return 0;
    // 2 and 3 are the positions of the block members and the atomic counters in
    // glesp_uniform_space.parts.
    const bool member = part == 2, counter = part == 3;
    /* The block a member belongs to: members are numbered block by block. */
    GLint block_index = -1;
    if (member) {
        // first counts inside the members part, so it starts at 0 and is compared with at, not
        // with index. With a block A of 4 variables and then B[2] of 3, position 5 is not below 4
        // but is below 7, so it belongs to B. The answer is B's block_index, which is the index of
        // its first element.
        uint64_t first = 0;
        for (uint64_t i = 0; i < t->symbol_count && block_index < 0; ++i) {
            const link_symbol *top = t->symbols[i];
            uint64_t elements;
            const link_symbol *block = link_symbol_element_count(top, &elements);
            if (!block || block->kind != LINK_TYPE_BLOCK || !top->active_stages)
                continue;
            if (at < first + block->block.active_variables)
                block_index = top->block_index;
            first += block->block.active_variables;
        }
    }
    // Arrays are stripped so that an array of matrices still reports its matrix stride and its row
    // order. The array stride further down needs the unstripped node.
    const link_symbol *leaf = node->kind == LINK_TYPE_ARRAY ? link_symbol_strip_arrays(node) : node;
    switch (pname) {
    case GL_UNIFORM_TYPE: *value = (GLint)type; return 1;
    case GL_UNIFORM_SIZE: *value = size; return 1;
    case GL_UNIFORM_NAME_LENGTH: *value = (GLint)strnlen(text, sizeof(text)) + 1; return 1;
    case GL_UNIFORM_BLOCK_INDEX: *value = block_index; return 1;
    // Uniforms with no place in a buffer answer -1. Members and counters answer with the offset
    // that the name lookup returned.
    case GL_UNIFORM_OFFSET: *value = member || counter ? (GLint)offset : -1; return 1;
    // Tells three cases apart: -1 for uniforms outside a block that are not counters, 0 for a
    // member or counter that is not an array, and the distance between elements for one that is.
    case GL_UNIFORM_ARRAY_STRIDE:
        *value = !(member || counter) ? -1 : node->kind == LINK_TYPE_ARRAY ? (GLint)node->array.element_stride : 0;
        return 1;
    // Counters answer -1 here although they have an offset, because the test is for block members
    // alone. A member that is not a matrix answers 0.
    case GL_UNIFORM_MATRIX_STRIDE:
        *value = !member ? -1 : leaf && leaf->kind == LINK_TYPE_MATRIX ? (GLint)leaf->matrix.major_stride : 0;
        return 1;
    case GL_UNIFORM_IS_ROW_MAJOR:
        *value = member && leaf && leaf->kind == LINK_TYPE_MATRIX && leaf->matrix.is_row_major ? 1 : 0;
        return 1;
    default: return 0;
    }
}

void gles_get_active_uniformsiv(gles_context *ctx, GLuint program, GLsizei uniformCount, const GLuint *uniformIndices,
                                GLenum pname, GLint *params)
{
    if (uniformCount < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_COUNT_NEGATIVE);
        return;
    }
    if (!uniformIndices) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);
        return;
    }
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    // Filters the pname before the lookup. These are the names that glesp_uniform_property knows,
    // so a 0 from it later can mean nothing but a bad index. A property added there has to be
    // added here too.
    switch (pname) {
    case GL_UNIFORM_TYPE:
    case GL_UNIFORM_SIZE:
    case GL_UNIFORM_NAME_LENGTH:
    case GL_UNIFORM_BLOCK_INDEX:
    case GL_UNIFORM_OFFSET:
    case GL_UNIFORM_ARRAY_STRIDE:
    case GL_UNIFORM_MATRIX_STRIDE:
    case GL_UNIFORM_IS_ROW_MAJOR: break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLES_PROGRAM_MSG_PNAME); return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    uint32_t code = 0, message = 0;
    GLint *values = nullptr;
    if (!result) {
        code = GLES_INVALID_VALUE;
        message = GLESP_MSG_ACTIVE_UNIFORM_INDEX;
    } else if (uniformCount > 0) {
        // Results are gathered in a scratch array so that params is written completely or not at
        // all. With a count of 0 nothing is allocated, and the call succeeds without touching
        // params.
        values = static_cast<GLint *>(cmem_heap_alloc(ctx->heap, (size_t)uniformCount * sizeof(GLint)));
        if (!values) {
            code = GLES_OUT_OF_MEMORY;
            message = GLES_MSG_CPU_MEMORY;
        }
        /* Every index is checked before anything is written. */
        for (GLsizei i = 0; values && i < uniformCount && !code; ++i)
            if (!glesp_uniform_property(result->instance->program, uniformIndices[i], pname, &values[i])) {
                code = GLES_INVALID_VALUE;
                message = GLESP_MSG_ACTIVE_UNIFORM_INDEX;
            }
        if (values && !code)
            memcpy(params, values, (size_t)uniformCount * sizeof(GLint));
    }
    // The free and the drop are reached from each path after the lookup, with or without an error,
    // so a return added above them would leak the array and the reference.
    cmem_heap_free(values);
    glesp_drop(instance);
    if (code)
        gles_set_error(ctx, code, message);
}

/* ---- Program interfaces and their resources ---- */

/* The property kinds of glGetProgramResourceiv; an interface accepts the
 * ones of its mask. */
enum : uint32_t {
    // The values serve as bit numbers in a 32-bit mask, and GLESP_P_NONE is 18, so there is room
    // for more. The five kinds from GLESP_P_OFFSET to GLESP_P_IS_ROW_MAJOR must stay together in
    // this order, since glesp_resource_property subtracts GLESP_P_OFFSET to index a list of GL
    // names.
    GLESP_P_NAME_LENGTH, GLESP_P_TYPE, GLESP_P_ARRAY_SIZE, GLESP_P_OFFSET, GLESP_P_BLOCK_INDEX,
    GLESP_P_ARRAY_STRIDE, GLESP_P_MATRIX_STRIDE, GLESP_P_IS_ROW_MAJOR, GLESP_P_COUNTER_BUFFER_INDEX,
    GLESP_P_BUFFER_BINDING, GLESP_P_BUFFER_DATA_SIZE, GLESP_P_NUM_ACTIVE_VARIABLES, GLESP_P_ACTIVE_VARIABLES,
    GLESP_P_REFERENCED_BY, GLESP_P_TOP_LEVEL_ARRAY_SIZE, GLESP_P_TOP_LEVEL_ARRAY_STRIDE, GLESP_P_LOCATION,
    GLESP_P_IS_PER_PATCH, GLESP_P_NONE,
};

/* A GL property: its kind and, for the REFERENCED_BY ones, the stage. */
static uint32_t glesp_property_kind(GLenum prop, uint32_t *stage)
{
    // The six REFERENCED_BY names share one kind, so an interface needs a single mask bit for
    // them. *stage is written for these alone, so the caller has to give it a starting value.
    switch (prop) {
    case GL_NAME_LENGTH: return GLESP_P_NAME_LENGTH;
    case GL_TYPE: return GLESP_P_TYPE;
    case GL_ARRAY_SIZE: return GLESP_P_ARRAY_SIZE;
    case GL_OFFSET: return GLESP_P_OFFSET;
    case GL_BLOCK_INDEX: return GLESP_P_BLOCK_INDEX;
    case GL_ARRAY_STRIDE: return GLESP_P_ARRAY_STRIDE;
    case GL_MATRIX_STRIDE: return GLESP_P_MATRIX_STRIDE;
    case GL_IS_ROW_MAJOR: return GLESP_P_IS_ROW_MAJOR;
    case GL_ATOMIC_COUNTER_BUFFER_INDEX: return GLESP_P_COUNTER_BUFFER_INDEX;
    case GL_BUFFER_BINDING: return GLESP_P_BUFFER_BINDING;
    case GL_BUFFER_DATA_SIZE: return GLESP_P_BUFFER_DATA_SIZE;
    case GL_NUM_ACTIVE_VARIABLES: return GLESP_P_NUM_ACTIVE_VARIABLES;
    case GL_ACTIVE_VARIABLES: return GLESP_P_ACTIVE_VARIABLES;
    case GL_REFERENCED_BY_COMPUTE_SHADER: *stage = LINK_SLOT_COMPUTE; return GLESP_P_REFERENCED_BY;
    case GL_REFERENCED_BY_VERTEX_SHADER: *stage = LINK_SLOT_VERTEX; return GLESP_P_REFERENCED_BY;
    case GL_REFERENCED_BY_TESS_CONTROL_SHADER: *stage = LINK_SLOT_TESS_CONTROL; return GLESP_P_REFERENCED_BY;
    case GL_REFERENCED_BY_TESS_EVALUATION_SHADER: *stage = LINK_SLOT_TESS_EVALUATION; return GLESP_P_REFERENCED_BY;
    case GL_REFERENCED_BY_GEOMETRY_SHADER: *stage = LINK_SLOT_GEOMETRY; return GLESP_P_REFERENCED_BY;
    case GL_REFERENCED_BY_FRAGMENT_SHADER: *stage = LINK_SLOT_FRAGMENT; return GLESP_P_REFERENCED_BY;
    case GL_TOP_LEVEL_ARRAY_SIZE: return GLESP_P_TOP_LEVEL_ARRAY_SIZE;
    case GL_TOP_LEVEL_ARRAY_STRIDE: return GLESP_P_TOP_LEVEL_ARRAY_STRIDE;
    case GL_LOCATION: return GLESP_P_LOCATION;
    case GL_IS_PER_PATCH: return GLESP_P_IS_PER_PATCH;
    default: return GLESP_P_NONE;
    }
}

// Pastes the short name onto the enumerator: GLESP_P(TYPE) is 1u << GLESP_P_TYPE, which is 2. It
// serves the table below and is undefined straight after it.
#define GLESP_P(k) (1u << GLESP_P_##k)

/* The interfaces: their index-error messages (the general one and the one
 * of glGetProgramResourceiv on an unlinked program) and properties. */
struct glesp_interface {
    GLenum name;
    // Reported by gles_get_program_resourceiv for an index past the end of the interface.
    uint32_t index_message;
    uint32_t unlinked_message;
    // Used both for a program that is not linked and for an index past the end; the GL error code
    // tells the two apart.
    uint32_t name_message; /* glGetProgramResourceName */
    // The bits of the accepted property kinds. glesp_resource_property answers -1 for a known
    // property whose bit is not set.
    uint32_t properties;
};

// Rows are found by name, so their order is free. The mask also protects the code that computes
// the values: that code relies on a property not being asked of an interface whose row leaves it
// out, for instance when it follows r.node for strides.
static const glesp_interface glesp_interfaces[] = {
    { GL_UNIFORM, 84, 84, 84,
      GLESP_P(NAME_LENGTH) | GLESP_P(TYPE) | GLESP_P(ARRAY_SIZE) | GLESP_P(OFFSET) | GLESP_P(BLOCK_INDEX) |
          GLESP_P(ARRAY_STRIDE) | GLESP_P(MATRIX_STRIDE) | GLESP_P(IS_ROW_MAJOR) | GLESP_P(COUNTER_BUFFER_INDEX) |
          GLESP_P(REFERENCED_BY) | GLESP_P(LOCATION) },
    { GL_UNIFORM_BLOCK, 211, 211, 211,
      GLESP_P(NAME_LENGTH) | GLESP_P(BUFFER_BINDING) | GLESP_P(BUFFER_DATA_SIZE) | GLESP_P(NUM_ACTIVE_VARIABLES) |
          GLESP_P(ACTIVE_VARIABLES) | GLESP_P(REFERENCED_BY) },
    { GL_ATOMIC_COUNTER_BUFFER, 89, 89, 89,
      GLESP_P(BUFFER_BINDING) | GLESP_P(BUFFER_DATA_SIZE) | GLESP_P(NUM_ACTIVE_VARIABLES) |
          GLESP_P(ACTIVE_VARIABLES) | GLESP_P(REFERENCED_BY) },
    { GL_PROGRAM_INPUT, 83, 83, 83,
      GLESP_P(IS_PER_PATCH) | GLESP_P(NAME_LENGTH) | GLESP_P(TYPE) | GLESP_P(ARRAY_SIZE) | GLESP_P(REFERENCED_BY) |
          GLESP_P(LOCATION) },
    { GL_PROGRAM_OUTPUT, 87, 87, 87,
      GLESP_P(IS_PER_PATCH) | GLESP_P(NAME_LENGTH) | GLESP_P(TYPE) | GLESP_P(ARRAY_SIZE) | GLESP_P(REFERENCED_BY) |
          GLESP_P(LOCATION) },
    { GL_BUFFER_VARIABLE, 86, 90, 86,
      GLESP_P(NAME_LENGTH) | GLESP_P(TYPE) | GLESP_P(ARRAY_SIZE) | GLESP_P(OFFSET) | GLESP_P(BLOCK_INDEX) |
          GLESP_P(ARRAY_STRIDE) | GLESP_P(MATRIX_STRIDE) | GLESP_P(IS_ROW_MAJOR) | GLESP_P(REFERENCED_BY) |
          GLESP_P(TOP_LEVEL_ARRAY_SIZE) | GLESP_P(TOP_LEVEL_ARRAY_STRIDE) },
    { GL_SHADER_STORAGE_BLOCK, 212, 91, 212,
      GLESP_P(NAME_LENGTH) | GLESP_P(BUFFER_BINDING) | GLESP_P(BUFFER_DATA_SIZE) | GLESP_P(NUM_ACTIVE_VARIABLES) |
          GLESP_P(ACTIVE_VARIABLES) | GLESP_P(REFERENCED_BY) },
    { GL_TRANSFORM_FEEDBACK_VARYING, 88, 88, 228, GLESP_P(NAME_LENGTH) | GLESP_P(TYPE) | GLESP_P(ARRAY_SIZE) },
};

#undef GLESP_P

constexpr uint32_t GLESP_MSG_INTERFACE = 259;
constexpr uint32_t GLESP_MSG_PROP_COUNT = 42;

// Returns a pointer to a row of the static table, which the caller does not own, or null for an
// enum that is not an interface. The callers report null as GL_INVALID_ENUM.
static const glesp_interface *glesp_interface_of(GLenum name)
{
    for (const glesp_interface &i : glesp_interfaces)
        if (i.name == name)
            return &i;
    return nullptr;
}

/* The entries of a table in its enumeration order. */
static uint64_t glesp_entry_total(const link_resource_table *t, uint32_t kind)
{
    // One symbol can stand for several entries, so the entry count and not symbol_count is the
    // size of the index range. Null symbols count for nothing here and in glesp_entry_top, which
    // keeps the two in step.
    uint64_t total = 0;
    for (uint64_t i = 0; i < t->symbol_count; ++i)
        if (t->symbols[i])
            total += link_symbols_entry_count(t->symbols[i], kind);
    return total;
}

/* The table symbol holding entry `index` and the number of entries before
 * it; null past the end. */
static const link_symbol *glesp_entry_top(const link_resource_table *t, uint32_t kind, uint64_t index, uint64_t *first)
{
    // With symbols of 1, 3 and 2 entries, index 3 is not below 1 but is below 4, so it belongs to
    // the second symbol and *first is 1. *first is not written when null is returned.
    uint64_t running = 0;
    for (uint64_t i = 0; i < t->symbol_count; ++i) {
        if (!t->symbols[i])
            continue;
        const uint64_t n = link_symbols_entry_count(t->symbols[i], kind);
        if (index < running + n) {
            *first = running;
            return t->symbols[i];
        }
        running += n;
    }
    return nullptr;
}

/* One resource of an interface, as the queries read it. */
struct glesp_resource {
    // Also null for a buffer or block, so code that reads it must either test it or be reached
    // just for interfaces whose lookup fails without a node.
    const link_symbol *node; /* the entry's symbol (null for blocks and counter buffers) */
    const link_symbol *top;  /* the table symbol holding it */
    // Lets glesp_top_level_member start counting at the beginning of the block instead of at the
    // beginning of the table.
    uint64_t first;          /* the entries before the table symbol */
    uint32_t part;           /* GL_UNIFORM: the part of the index space */
    // Differs from local for GL_UNIFORM alone. With part sizes 2, 3, 4, 1, 1, index 6 has part 2
    // and local 1.
    uint64_t index;          /* the index in the interface */
    uint64_t local;          /* the index inside the part or table */
    // Filled by the name lookup for uniforms, inputs, outputs and buffer variables. It stays 0 for
    // blocks, counter buffers and varyings.
    uint32_t offset;
    // Stays an empty string for atomic counter buffers, which have no name.
    char name[LINK_NAME_COMPARE_MAX + 64];
};

static uint32_t glesp_interface_kind(GLenum iface)
{
    // Uniforms, counter buffers and varyings have no single table, so they give 0, which must not
    // be used as a table. The callers handle those interfaces separately before they ask.
    switch (iface) {
    case GL_PROGRAM_INPUT: return LINK_TABLE_INPUTS;
    case GL_PROGRAM_OUTPUT: return LINK_TABLE_OUTPUTS;
    case GL_BUFFER_VARIABLE:
    case GL_SHADER_STORAGE_BLOCK: return LINK_TABLE_STORAGE_BLOCKS;
    case GL_UNIFORM_BLOCK: return LINK_TABLE_UNIFORM_BLOCKS;
    default: return 0;
    }
}

/* The number of active resources of an interface. */
static uint64_t glesp_resource_count(const gles_program_link_result *result, GLenum iface)
{
    // Gives the exclusive upper bound of the indices of an interface. glesp_resource_at checks
    // against it before it reads any table.
    const link_program *lp = result->instance->program;
    link_resource_summary *summary = lp->summary;
    switch (iface) {
    case GL_UNIFORM: {
        const glesp_uniform_space space = glesp_space_of(lp);
        return space.parts[0] + space.parts[1] + space.parts[2] + space.parts[3] + space.parts[4];
    }
    case GL_UNIFORM_BLOCK: return result->block_count;
    case GL_SHADER_STORAGE_BLOCK: return link_summary_table(summary, LINK_TABLE_STORAGE_BLOCKS)->instance_count;
    case GL_ATOMIC_COUNTER_BUFFER: return summary->atomic_buffer_count;
    // A program with a compute stage reports no outputs. Otherwise outputs are counted like inputs
    // and buffer variables, by the entries of their table.
    case GL_PROGRAM_OUTPUT:
        if (lp->stage_mask & (1u << LINK_SLOT_COMPUTE))
            return 0;
        /* fall through */
    case GL_PROGRAM_INPUT:
    case GL_BUFFER_VARIABLE: {
        const uint32_t kind = glesp_interface_kind(iface);
        return glesp_entry_total(link_summary_table(summary, kind), kind);
    }
    case GL_TRANSFORM_FEEDBACK_VARYING: return summary->xfb.count;
    default: return 0;
    }
}

/* Resolves resource `index` of `iface`: 1, or 0 past the end. */
static int glesp_resource_at(const gles_program_link_result *result, GLenum iface, uint64_t index, glesp_resource *r)
{
    // Clears the fields before the range check, because a caller may reuse one glesp_resource for
    // many indices and would otherwise see values of the previous one. The first byte of name is
    // enough to empty it.
    const link_program *lp = result->instance->program;
    link_resource_summary *summary = lp->summary;
    r->node = r->top = nullptr;
    r->first = r->local = 0;
    r->index = index;
    r->part = 0;
    r->offset = 0;
    r->name[0] = '\0';
    // This check also bounds the part loop below: an index smaller than the sum of all parts must
    // stop at part 4 or earlier, so glesp_space_tables is not read past its end.
    if (index >= glesp_resource_count(result, iface))
        return 0;
    switch (iface) {
    case GL_UNIFORM: {
        const glesp_uniform_space space = glesp_space_of(lp);
        r->local = index;
        while (r->part < 5 && r->local >= space.parts[r->part])
            r->local -= space.parts[r->part++];
        const link_resource_table *t = link_summary_table(summary, glesp_space_tables[r->part]);
        r->node = link_symbols_name_of_index(t->symbols, t->symbol_count, glesp_space_tables[r->part], r->local,
                                             r->name, sizeof(r->name), &r->offset);
        // A second walk over the same table finds the symbol that holds the entry, because the
        // name lookup returns the entry's own symbol and not its container.
        r->top = glesp_entry_top(t, glesp_space_tables[r->part], r->local, &r->first);
        return r->node != nullptr;
    }
    case GL_UNIFORM_BLOCK:
    case GL_SHADER_STORAGE_BLOCK: {
        const link_resource_table *t = link_summary_table(summary, glesp_interface_kind(iface));
        // Translates the block index into a position in the symbols array. For a block array top
        // is the symbol of the whole array and local keeps the block index, from which the element
        // can be worked out later.
        const int64_t at = link_blocks_table_index(t->symbols, t->symbol_count, (uint32_t)index);
        if (at < 0)
            return 0;
        r->top = t->symbols[at];
        r->local = index;
        return link_blocks_name_of_index(t->symbols, t->symbol_count, (uint32_t)index, r->name, sizeof(r->name)) >= 0;
    }
    // There is nothing to look up: the range check has already shown that the buffer exists, and
    // its data is read from the summary by local.
    case GL_ATOMIC_COUNTER_BUFFER: r->local = index; return 1;
    case GL_PROGRAM_INPUT:
    case GL_PROGRAM_OUTPUT:
    case GL_BUFFER_VARIABLE: {
        const uint32_t kind = glesp_interface_kind(iface);
        const link_resource_table *t = link_summary_table(summary, kind);
        r->local = index;
        r->node = link_symbols_name_of_index(t->symbols, t->symbol_count, kind, index, r->name, sizeof(r->name),
                                             &r->offset);
        r->top = glesp_entry_top(t, kind, index, &r->first);
        return r->node != nullptr;
    }
    // Varyings come from the capture lists instead of a table, so top stays null. The name is
    // copied, cut to fit the buffer, so r does not depend on the list afterwards.
    case GL_TRANSFORM_FEEDBACK_VARYING: {
        const link_xfb_varyings &xfb = summary->xfb;
        if (!xfb.symbols || !xfb.names || !xfb.names[index])
            return 0;
        r->node = xfb.symbols[index];
        r->local = index;
        const size_t n = strnlen(xfb.names[index], sizeof(r->name) - 1);
        memcpy(r->name, xfb.names[index], n);
        r->name[n] = '\0';
        return r->node != nullptr;
    }
    default: return 0;
    }
}

/* The member of a storage block holding buffer variable `r` (its first
 * level below the block), or null. */
static const link_symbol *glesp_top_level_member(const glesp_resource &r)
{
    // Counts entries member by member, starting from the entries before the block. If the block
    // starts at entry 4 and its members have 2 and 5 entries, local 7 is not below 6 but is below
    // 11, so it lies in the second member.
    const link_symbol *block = r.top ? link_symbol_strip_arrays(r.top) : nullptr;
    uint32_t n = 0;
    link_symbol **members = block ? link_symbol_members(block, &n) : nullptr;
    uint64_t running = r.first;
    for (uint32_t i = 0; i < n; ++i) {
        if (!members[i])
            continue;
        const uint64_t count = link_symbols_entry_count(members[i], LINK_TABLE_MEMBERS);
        if (r.local < running + count)
            return members[i];
        running += count;
    }
    return nullptr;
}

/* The index of the first atomic counter buffer bound at `binding` (an
 * unbound counter reads 0), or -1. */
static GLint glesp_counter_buffer_of(const link_resource_summary *summary, int32_t binding)
{
    // The negative test has to come before the cast, which would turn an unbound counter into a
    // huge binding that no buffer has.
    return link_atomic_buffer_index_of_binding(summary, binding < 0 ? 0u : (uint32_t)binding);
}

/* Appends the values of one property of `r` to `out` (at most `room`
 * values): the number of values the property has, or -1 when the interface
 * does not have it (GL_INVALID_OPERATION) and -2 for an unknown property
 * (GL_INVALID_ENUM). */
static int64_t glesp_resource_property(const gles_program_link_result *result, const glesp_interface *iface,
                                       const glesp_resource &r, GLenum prop, GLint *out, uint64_t room)
{
    // An unknown property is detected before the mask is tested, which keeps the answers -2 and -1
    // apart. The returned count can be larger than room for a list; writes stop at room, and the
    // caller has to clip the count.
    uint32_t stage = 0;
    const uint32_t kind = glesp_property_kind(prop, &stage);
    if (kind == GLESP_P_NONE)
        return -2;
    if (!(iface->properties & (1u << kind)))
        return -1;
    const link_program *lp = result->instance->program;
    link_resource_summary *summary = lp->summary;
    GLint value = 0;
    GLenum type = 0;
    GLint size = 0;
    // False for resources without a symbol and for types without a GL equivalent. The type then
    // reads 0 and the array size 1.
    const bool typed = r.node && gles_uniform_type_to_gl(r.node, &type, &size);
    const bool block = iface->name == GL_UNIFORM_BLOCK || iface->name == GL_SHADER_STORAGE_BLOCK;
    // Arrays are stripped, so the data size reported below is that of one block and not of the
    // whole block array.
    const link_symbol *block_symbol = block && r.top ? link_symbol_strip_arrays(r.top) : nullptr;
    /* Lists of indices: a block's members and a buffer's counters. */
    if (kind == GLESP_P_ACTIVE_VARIABLES || kind == GLESP_P_NUM_ACTIVE_VARIABLES) {
        uint64_t first = 0, count = 0;
        // The members are numbered in the active-uniform index space, so these values can be
        // passed on as GL_UNIFORM indices.
        if (iface->name == GL_UNIFORM_BLOCK) {
            uint32_t members = 0;
            first = glesp_first_member_index(lp, glesp_blocks(result), (uint32_t)r.local, &members);
            count = members;
        } else if (iface->name == GL_SHADER_STORAGE_BLOCK) {
            // Buffer variables have an index space of their own that starts at 0, so the first
            // index is simply the number of entries in the symbols before this block. The elements
            // of a block array share one symbol and so get the same list.
            const link_resource_table *t = link_summary_table(summary, LINK_TABLE_STORAGE_BLOCKS);
            for (uint64_t i = 0; i < t->symbol_count && t->symbols[i] != r.top; ++i)
                if (t->symbols[i])
                    first += link_symbols_entry_count(t->symbols[i], LINK_TABLE_STORAGE_BLOCKS);
            count = r.top ? link_symbols_entry_count(r.top, LINK_TABLE_STORAGE_BLOCKS) : 0;
        } else {
            /* Counters bound where the buffer is, numbered after the other
             * parts of the active-uniform index space. */
            const glesp_uniform_space space = glesp_space_of(lp);
            const uint64_t base = space.parts[0] + space.parts[1] + space.parts[2];
            const uint32_t binding = summary->atomic_buffers[r.local].binding;
            const link_resource_table *t = link_summary_table(summary, LINK_TABLE_ATOMIC_COUNTERS);
            uint64_t running = 0, written = 0;
            // running moves past the counters of other buffers too, so that the indices stay
            // right. With base 9 and counters a of 1 entry at binding 0, b of 2 entries at binding
            // 1 and c of 1 entry at binding 0, the buffer at binding 0 lists 9 and 12.
            for (uint64_t i = 0; i < t->symbol_count; ++i) {
                const link_symbol *s = t->symbols[i];
                const uint64_t n = s ? link_symbols_entry_count(s, LINK_TABLE_ATOMIC_COUNTERS) : 0;
                // An unbound counter is taken as bound at 0, the same rule as in
                // glesp_counter_buffer_of. The two have to agree, or a counter would name a buffer
                // that does not list it.
                if (n && (uint32_t)(s->binding < 0 ? 0 : s->binding) == binding)
                    for (uint64_t k = 0; k < n; ++k, ++written)
                        if (kind == GLESP_P_ACTIVE_VARIABLES && written < room)
                            out[written] = (GLint)(base + running + k);
                running += n;
            }
            // written counts all matches, also those that did not fit in room, so the number is
            // right even when there is space for a single value.
            if (kind == GLESP_P_NUM_ACTIVE_VARIABLES) {
                if (room)
                    out[0] = (GLint)written;
                return 1;
            }
            return (int64_t)written;
        }
        if (kind == GLESP_P_NUM_ACTIVE_VARIABLES) {
            if (room)
                out[0] = (GLint)count;
            return 1;
        }
        // The list is cut at room, but the full count is returned.
        for (uint64_t k = 0; k < count && k < room; ++k)
            out[k] = (GLint)(first + k);
        return (int64_t)count;
    }
    switch (kind) {
    case GLESP_P_NAME_LENGTH: value = (GLint)strnlen(r.name, sizeof(r.name)) + 1; break;
    case GLESP_P_TYPE: value = typed ? (GLint)type : 0; break;
    case GLESP_P_ARRAY_SIZE: value = typed ? size : 1; break;
    case GLESP_P_OFFSET:
    case GLESP_P_BLOCK_INDEX:
    case GLESP_P_ARRAY_STRIDE:
    case GLESP_P_MATRIX_STRIDE:
    case GLESP_P_IS_ROW_MAJOR: {
        static const GLenum uniform_pnames[] = { GL_UNIFORM_OFFSET, GL_UNIFORM_BLOCK_INDEX, GL_UNIFORM_ARRAY_STRIDE,
                                                 GL_UNIFORM_MATRIX_STRIDE, GL_UNIFORM_IS_ROW_MAJOR };
        // Relies on the order of the kinds: GLESP_P_ARRAY_STRIDE is 5 and GLESP_P_OFFSET is 3, so
        // entry 2 is picked, GL_UNIFORM_ARRAY_STRIDE.
        const GLenum pname = uniform_pnames[kind - GLESP_P_OFFSET];
        if (iface->name == GL_UNIFORM) {
            // Passes the index in the whole interface and not local, because
            // glesp_uniform_property splits it into part and position itself.
            glesp_uniform_property(lp, r.index, pname, &value);
            break;
        }
        /* Buffer variables are laid out as uniform-block members are. */
        const link_symbol *leaf = r.node->kind == LINK_TYPE_ARRAY ? link_symbol_strip_arrays(r.node) : r.node;
        const bool matrix = leaf && leaf->kind == LINK_TYPE_MATRIX;
        if (kind == GLESP_P_OFFSET)
            value = (GLint)r.offset;
        else if (kind == GLESP_P_BLOCK_INDEX)
            value = r.top ? r.top->block_index : -1;
        else if (kind == GLESP_P_ARRAY_STRIDE)
            value = r.node->kind == LINK_TYPE_ARRAY ? (GLint)r.node->array.element_stride : 0;
        else if (kind == GLESP_P_MATRIX_STRIDE)
            value = matrix ? (GLint)leaf->matrix.major_stride : 0;
        else
            value = matrix && leaf->matrix.is_row_major ? 1 : 0;
        break;
    }
    case GLESP_P_COUNTER_BUFFER_INDEX:
        // Part 3 holds the atomic counters; other uniforms have no counter buffer and answer -1.
        value = r.part == 3 && r.top ? glesp_counter_buffer_of(summary, r.top->binding) : -1;
        break;
    // A uniform block reads its current binding from the link result. A storage block works out
    // its element first: for an array that starts at block index 2, local 3 is element 1.
    case GLESP_P_BUFFER_BINDING:
        if (iface->name == GL_UNIFORM_BLOCK)
            value = (GLint)result->block_bindings[r.local];
        else if (iface->name == GL_SHADER_STORAGE_BLOCK)
            value = r.top ? link_symbol_element_binding(r.top, r.local - (uint64_t)r.top->block_index) : 0;
        else
            value = (GLint)summary->atomic_buffers[r.local].binding;
        break;
    case GLESP_P_BUFFER_DATA_SIZE:
        if (iface->name == GL_ATOMIC_COUNTER_BUFFER)
            value = (GLint)summary->atomic_buffers[r.local].data_size;
        else
            value = block_symbol ? (GLint)block_symbol->byte_size : 0;
        break;
    // Each interface keeps its stage bits elsewhere: uniform blocks in the location entry of the
    // element, storage blocks and their variables in the symbol of the block, and the rest in the
    // entry's own symbol.
    case GLESP_P_REFERENCED_BY: {
        uint32_t stages = 0;
        if (iface->name == GL_ATOMIC_COUNTER_BUFFER)
            stages = summary->atomic_buffers[r.local].stage_mask;
        else if (iface->name == GL_UNIFORM_BLOCK)
            stages = glesp_blocks(result)->locations[r.local].stage_mask;
        else if (iface->name == GL_SHADER_STORAGE_BLOCK || iface->name == GL_BUFFER_VARIABLE)
            stages = r.top ? r.top->active_stages : 0;
        else
            stages = r.node ? r.node->active_stages : 0;
        value = (GLint)((stages >> stage) & 1u);
        break;
    }
    case GLESP_P_TOP_LEVEL_ARRAY_SIZE:
    case GLESP_P_TOP_LEVEL_ARRAY_STRIDE: {
        // A top-level member that is not an array, or one that is not found, answers with a size
        // of 1 and a stride of 0.
        const link_symbol *member = glesp_top_level_member(r);
        const bool array = member && member->kind == LINK_TYPE_ARRAY;
        if (kind == GLESP_P_TOP_LEVEL_ARRAY_SIZE)
            value = array ? (GLint)member->array.length : 1;
        else
            value = array ? (GLint)member->array.element_stride : 0;
        break;
    }
    case GLESP_P_LOCATION:
        // Built-ins, block members and atomic counters have no location. The two zeros in the
        // table list below stand in for parts 2 and 3, which end here and so do not reach the
        // list.
        if (strncmp(r.name, "gl_", 3) == 0 || (iface->name == GL_UNIFORM && (r.part == 2 || r.part == 3))) {
            value = -1;
        } else {
            static const uint32_t uniform_tables[] = { LINK_TABLE_SAMPLERS, LINK_TABLE_UNIFORMS, 0, 0,
                                                       LINK_TABLE_IMAGES };
            const uint32_t table = iface->name == GL_UNIFORM ? uniform_tables[r.part] : glesp_interface_kind(iface->name);
            value = glesp_table_location(lp, table, r.name);
        }
        break;
    case GLESP_P_IS_PER_PATCH: value = 0; break;
    default: return -2;
    }
    // The single-value properties meet here. The value still counts as 1 when there was no room to
    // store it.
    if (room)
        out[0] = value;
    return 1;
}

void gles_get_program_interfaceiv(gles_context *ctx, GLuint program, GLenum programInterface, GLenum pname,
                                  GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    const glesp_interface *iface = glesp_interface_of(programInterface);
    if (!iface) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_INTERFACE);
        return;
    }
    // These are the interfaces whose rows contain NUM_ACTIVE_VARIABLES; the others have no
    // variable lists whose longest could be asked for.
    const bool lists = programInterface == GL_UNIFORM_BLOCK || programInterface == GL_SHADER_STORAGE_BLOCK ||
                       programInterface == GL_ATOMIC_COUNTER_BUFFER;
    // An unknown pname is GL_INVALID_ENUM. A known one that does not suit the interface, such as
    // the longest name of the nameless counter buffers, is GL_INVALID_OPERATION, so this check has
    // to come first.
    if (pname != GL_ACTIVE_RESOURCES && pname != GL_MAX_NAME_LENGTH && pname != GL_MAX_NUM_ACTIVE_VARIABLES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLES_PROGRAM_MSG_PNAME);
        return;
    }
    if ((pname == GL_MAX_NAME_LENGTH && programInterface == GL_ATOMIC_COUNTER_BUFFER) ||
        (pname == GL_MAX_NUM_ACTIVE_VARIABLES && !lists)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INTERFACE);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    // Stays 0 for a program that is not linked and for an interface without resources; neither
    // raises an error here.
    uint64_t answer = 0;
    if (result) {
        const uint64_t count = glesp_resource_count(result, programInterface);
        if (pname == GL_ACTIVE_RESOURCES) {
            answer = count;
        } else {
            glesp_resource r;
            // The maxima are not stored, so each resource is resolved and measured in turn. One
            // that cannot be resolved is left out.
            for (uint64_t i = 0; i < count; ++i) {
                if (!glesp_resource_at(result, programInterface, i, &r))
                    continue;
                uint64_t value = 0;
                if (pname == GL_MAX_NAME_LENGTH) {
                    value = strnlen(r.name, sizeof(r.name)) + 1;
                } else {
                    GLint n = 0;
                    glesp_resource_property(result, iface, r, GL_NUM_ACTIVE_VARIABLES, &n, 1);
                    value = n > 0 ? (uint64_t)n : 0;
                }
                answer = value > answer ? value : answer;
            }
        }
    }
    *params = answer > INT32_MAX ? INT32_MAX : (GLint)answer;
    glesp_drop(instance);
}

GLuint gles_get_program_resource_index(gles_context *ctx, GLuint program, GLenum programInterface,
                                       const GLchar *name)
{
    if (!name) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return GL_INVALID_INDEX;
    }
    const glesp_interface *iface = glesp_interface_of(programInterface);
    if (!iface || programInterface == GL_ATOMIC_COUNTER_BUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_INTERFACE);
        return GL_INVALID_INDEX;
    }
    // Names with this prefix are answered as not found before the program is looked up, so no
    // error about the program can arise from them.
    if (strncmp(name, "gl_zuno", 7) == 0)
        return GL_INVALID_INDEX;
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    GLuint index = GL_INVALID_INDEX;
    if (result) {
        link_resource_summary *summary = result->instance->program->summary;
        switch (programInterface) {
        case GL_UNIFORM: {
            const GLchar *names[1] = { name };
            // The instance is dropped before the call because gles_get_uniform_indices looks the
            // program up and drops it on its own. Returning from here keeps the shared exit from
            // dropping the same reference twice.
            glesp_drop(instance);
            gles_get_uniform_indices(ctx, program, 1, names, &index);
            return index;
        }
        case GL_UNIFORM_BLOCK:
        case GL_SHADER_STORAGE_BLOCK: {
            const link_resource_table *t = link_summary_table(summary, glesp_interface_kind(programInterface));
            const int64_t found = link_blocks_index_of_name(t->symbols, t->symbol_count, name);
            if (found >= 0 && (uint64_t)found < glesp_resource_count(result, programInterface))
                index = (GLuint)found;
            break;
        }
        case GL_TRANSFORM_FEEDBACK_VARYING: {
            const link_xfb_varyings &xfb = summary->xfb;
            const size_t n = strnlen(name, LINK_NAME_COMPARE_MAX + 1);
            for (uint32_t i = 0; i < xfb.count && index == GL_INVALID_INDEX; ++i) {
                const char *v = xfb.names ? xfb.names[i] : nullptr;
                // A name matches a varying exactly or without its trailing [0], so pos finds
                // pos[0]. The strncmp has to succeed before v + n is read: it shows that v has at
                // least n characters.
                if (v && (strcmp(v, name) == 0 || (strncmp(v, name, n) == 0 && strcmp(v + n, "[0]") == 0)))
                    index = i;
            }
            break;
        }
        default: {
            // Ends the search for the outputs of a compute program, which report a count of 0, so
            // the names in that table do not get an index that the other queries would refuse.
            if (glesp_resource_count(result, programInterface) == 0)
                break;
            const uint32_t kind = glesp_interface_kind(programInterface);
            const link_resource_table *t = link_summary_table(summary, kind);
            const int64_t found = link_symbols_index_of_name(t->symbols, t->symbol_count, kind, name);
            // An index equal to GL_INVALID_INDEX could not be told from not found, so it is left
            // out. The comparison is made in 64 bits, before the value is narrowed.
            if (found >= 0 && found < (int64_t)GL_INVALID_INDEX)
                index = (GLuint)found;
            break;
        }
        }
    }
    glesp_drop(instance);
    return index;
}

void gles_get_program_resource_name(gles_context *ctx, GLuint program, GLenum programInterface, GLuint index,
                                    GLsizei bufSize, GLsizei *length, GLchar *name)
{
    if (bufSize < 0 || (!name && bufSize != 0)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    const glesp_interface *iface = glesp_interface_of(programInterface);
    // Atomic counter buffers are a known interface but have no names, so asking for one is
    // reported like an unknown interface.
    if (!iface || programInterface == GL_ATOMIC_COUNTER_BUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_INTERFACE);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    glesp_resource r;
    if (!result) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, iface->name_message);
    } else if (!glesp_resource_at(result, programInterface, index, &r)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, iface->name_message);
    } else {
        glesp_copy_name(r.name, bufSize, length, name);
    }
    glesp_drop(instance);
}

// Runs in phases: check the arguments, resolve the resource, gather all the values, then copy them
// out. params and *length are written in the last phase, after each property has been accepted.
void gles_get_program_resourceiv(gles_context *ctx, GLuint program, GLenum programInterface, GLuint index,
                                 GLsizei propCount, const GLenum *props, GLsizei bufSize, GLsizei *length,
                                 GLint *params)
{
    // The first test that fails decides the message. params may be null just when bufSize is 0.
    uint32_t message = 0;
    if (bufSize < 0)
        message = GLES_PROGRAM_MSG_BUF_SIZE;
    else if (propCount < 1)
        message = GLESP_MSG_PROP_COUNT;
    else if (!props)
        message = GLES_PROGRAM_MSG_INPUT_NULL;
    else if (bufSize >= 1 && !params)
        message = GLESP_MSG_OUTPUT_NULL;
    if (message) {
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
        return;
    }
    const glesp_interface *iface = glesp_interface_of(programInterface);
    if (!iface) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_INTERFACE);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    glesp_resource r;
    uint32_t code = 0;
    if (!result) {
        code = GLES_INVALID_VALUE;
        message = iface->unlinked_message;
    } else if (!glesp_resource_at(result, programInterface, index, &r)) {
        code = GLES_INVALID_VALUE;
        message = iface->index_message;
    }
    /* Values gather in a scratch array so that an invalid property
     * anywhere in the list leaves the caller's buffer untouched. */
    GLint *values = nullptr;
    // With a bufSize of 0 there is no array, yet the loop below still runs, so a bad property is
    // reported even when there is no room for values.
    if (!code && bufSize > 0) {
        values = static_cast<GLint *>(cmem_heap_alloc(ctx->heap, (size_t)bufSize * sizeof(GLint)));
        if (!values) {
            code = GLES_OUT_OF_MEMORY;
            message = GLES_MSG_CPU_MEMORY;
        }
    }
    uint64_t held = 0;
    for (GLsizei p = 0; !code && p < propCount; ++p) {
        GLint none = 0;
        // held never exceeds bufSize, so this cannot wrap. With a bufSize of 4, a single value
        // leaves room for 3; a list of 5 then stores 3 and held becomes 4. Later properties are
        // still checked, with none as their target and a room of 0.
        const uint64_t room = (uint64_t)bufSize - held;
        const int64_t n = glesp_resource_property(result, iface, r, props[p], room ? values + held : &none, room);
        if (n < 0) {
            code = n == -1 ? GLES_INVALID_OPERATION : GLES_INVALID_ENUM;
            message = GLES_PROGRAM_MSG_PNAME;
        } else {
            // Adds what was stored and not what the property has, since a list may return more
            // than room.
            held += (uint64_t)n < room ? (uint64_t)n : room;
        }
    }
    if (!code) {
        // *length reports the number of values stored, which can be smaller than the number the
        // properties have.
        if (held)
            memcpy(params, values, (size_t)held * sizeof(GLint));
        if (length)
            *length = (GLsizei)held;
    }
    cmem_heap_free(values);
    glesp_drop(instance);
    if (code)
        gles_set_error(ctx, code, message);
}

GLint gles_get_program_resource_location(gles_context *ctx, GLuint program, GLenum programInterface,
                                         const GLchar *name)
{
    if (!name) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return -1;
    }
    // Locations exist for these three interfaces; the rest are refused before the program is
    // looked up.
    if (programInterface != GL_PROGRAM_INPUT && programInterface != GL_PROGRAM_OUTPUT &&
        programInterface != GL_UNIFORM) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_INTERFACE);
        return -1;
    }
    if (strncmp(name, "gl_", 3) == 0)
        return -1;
    // Handled before the lookup, because gles_get_uniform_location takes and releases a reference
    // of its own and also raises the error for a program that is not linked.
    if (programInterface == GL_UNIFORM)
        return gles_get_uniform_location(ctx, program, name);
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return -1;
    GLint location = -1;
    if (!result) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_LINKED);
    } else if (programInterface == GL_PROGRAM_OUTPUT &&
               (result->instance->program->stage_mask & (1u << LINK_SLOT_COMPUTE))) {
        gles_set_error(ctx, GLES_INVALID_VALUE, 87);
    } else {
        location = glesp_table_location(result->instance->program, glesp_interface_kind(programInterface), name);
    }
    glesp_drop(instance);
    return location;
}
