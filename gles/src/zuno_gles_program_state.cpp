/* Program object state: attached shaders, validation, the parameters and
 * transform-feedback varyings a link reads, and the program queries of a
 * program whether or not it has a link result. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

/* Separate-attribute capture has this many buffers. */
#define GLESP_MAX_SEPARATE_VARYINGS 4

// Implements the GL calls that change or read a program object around its links. Calls that reach
// an object follow one path: look the name up and take a reference, lock the object's mutex, work
// on its state, unlock, drop the reference, and only then record an error kept in local variables.
// Attach and detach move references in and out of the per-stage slots. The parameter and varying
// setters store requests, while validation and most queries read the link result and answer
// differently when there is none.
static inline gles_program_object *glesp_program_lookup(gles_context *ctx, GLuint program)
{
    return gles_program_object_lookup(ctx, program, GLES_PROGRAM_KIND_PROGRAM, 1, 0);
}

/* Both objects of an attach or detach, each with a reference; 0 after
 * recording why not. */
static int glesp_lookup_pair(gles_context *ctx, GLuint program, GLuint shader, gles_program_object **p,
                             gles_program_object **s)
{
    *p = glesp_program_lookup(ctx, program);
    // Nothing is held yet, so this failure can return directly.
    if (!*p)
        return 0;
    *s = gles_program_object_lookup(ctx, shader, GLES_PROGRAM_KIND_SHADER, 1, 0);
    if (!*s) {
        // The program is already referenced here, so it must be dropped; callers release nothing
        // when the result is 0.
        gles_object_release(&(*p)->base);
        return 0;
    }
    return 1;
}

// Puts the shader in the slot of its own stage, so a program holds at most one shader per stage.
// On success the lookup's reference moves into the slot instead of being dropped.
void gles_attach_shader(gles_context *ctx, GLuint program, GLuint shader)
{
    gles_program_object *p, *s;
    if (!glesp_lookup_pair(ctx, program, shader, &p, &s))
        return;
    uint32_t message = 0;
    pthread_mutex_lock(&p->base.mutex);
    gles_program_object **slot = &p->program.slots[s->shader.stage];
    if (!*slot) {
        *slot = s; /* keeps the lookup's reference */
        // The counter is atomic because only the program's mutex is held: another program can
        // attach the same shader at the same moment under its own mutex.
        __atomic_add_fetch(&s->shader.attach_count, 1, __ATOMIC_ACQ_REL);
        // Null marks the reference as handed over. Without it the release below would drop the
        // reference the slot now owns.
        s = nullptr;
    } else {
        // An occupied slot is never replaced. The message tells the same shader attached twice
        // from a different shader of the same stage.
        message = *slot == s ? GLES_PROGRAM_MSG_ALREADY_ATTACHED : GLES_PROGRAM_MSG_SAME_TYPE_ATTACHED;
    }
    pthread_mutex_unlock(&p->base.mutex);
    if (s)
        gles_object_release(&s->base);
    gles_object_release(&p->base);
    // Zero means the attach succeeded, so the message constants have to be non-zero.
    if (message)
        gles_set_error(ctx, GLES_INVALID_OPERATION, message);
}

// On success two shader references go away, the slot's and the lookup's; on failure just the
// lookup's.
void gles_detach_shader(gles_context *ctx, GLuint program, GLuint shader)
{
    gles_program_object *p, *s;
    if (!glesp_lookup_pair(ctx, program, shader, &p, &s))
        return;
    gles_program_object *detached = nullptr;
    pthread_mutex_lock(&p->base.mutex);
    gles_program_object **slot = &p->program.slots[s->shader.stage];
    // Compares the object and not just the stage: naming another shader of the same stage leaves
    // the slot alone and ends in the not-attached error.
    if (*slot == s) {
        __atomic_sub_fetch(&s->shader.attach_count, 1, __ATOMIC_ACQ_REL);
        *slot = nullptr;
        detached = s;
    }
    pthread_mutex_unlock(&p->base.mutex);
    /* The slot's reference may be the shader's last: drop it unlocked. */
    if (detached)
        gles_object_release(&detached->base);
    gles_object_release(&s->base);
    gles_object_release(&p->base);
    if (!detached)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_ATTACHED);
}

// Returns 0 when one texture unit is used by samplers of two classes. Samplers of the same class
// may share a unit, because each class contributes a single mask.
int gles_program_validate_samplers(const gles_program_link_result *result)
{
    uint32_t seen = 0;
    for (uint32_t c = 0; c < GLES_SAMPLER_CLASSES; ++c) {
        // With masks 0b0011, 0b0100 and 0b0010, seen grows to 0b0111 after two classes; the third
        // overlaps on bit 1 and the check fails.
        if (seen & result->unit_masks[c])
            return 0;
        seen |= result->unit_masks[c];
    }
    return 1;
}

// Frees the old log before copying, so text must not point into it. Returns 1 for a stored or
// cleared log, and 0 when memory runs out, which leaves the program with no log. It takes no lock
// itself; gles_validate_program calls it with the program's mutex held.
int gles_program_replace_info_log(gles_context *ctx, gles_program_object *p, const char *text, size_t length)
{
    cmem_heap_free(p->program.info_log);
    p->program.info_log = nullptr;
    if (!text || length == 0)
        return 1;
    // The extra byte holds the terminator added below, so text need not be terminated at length.
    char *copy = static_cast<char *>(cmem_heap_alloc(ctx->heap, length + 1));
    if (!copy)
        return 0;
    memcpy(copy, text, length);
    copy[length] = '\0';
    p->program.info_log = copy;
    return 1;
}

static void glesp_set_info_log(gles_context *ctx, gles_program_object *p, const char *text)
{
    gles_program_replace_info_log(ctx, p, text, text ? strlen(text) : 0);
}

void gles_validate_program(gles_context *ctx, GLuint program)
{
    gles_program_object *p = glesp_program_lookup(ctx, program);
    if (!p)
        return;
    pthread_mutex_lock(&p->base.mutex);
    // Status and log are cleared first, so each outcome below sets just what differs, and an
    // earlier validation leaves no trace.
    p->program.validate_status = 0;
    glesp_set_info_log(ctx, p, nullptr);
    const gles_program_link_result *result = p->program.link_result;
    if (!result)
        glesp_set_info_log(ctx, p, "The program object is incomplete.");
    else if (gles_program_validate_samplers(result))
        p->program.validate_status = 1;
    else
        glesp_set_info_log(ctx, p, "Two or more active samplers of different type are assigned to the same texture unit.");
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
}

void gles_get_program_info_log(gles_context *ctx, GLuint program, GLsizei bufSize, GLsizei *length,
                               GLchar *infoLog)
{
    if (bufSize < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_MAX_LENGTH);
        return;
    }
    gles_program_object *p = glesp_program_lookup(ctx, program);
    if (!p)
        return;
    pthread_mutex_lock(&p->base.mutex);
    const char *text = p->program.info_log ? p->program.info_log : "";
    size_t n = strlen(text);
    // Zero is handled apart because bufSize - 1 would wrap to the largest size_t and disable the
    // limit. Otherwise one byte is kept for the terminator: a 10-character log with bufSize 4
    // gives n = 3.
    if (bufSize == 0)
        n = 0;
    else if (n > (size_t)bufSize - 1)
        n = (size_t)bufSize - 1;
    // The reported length leaves out the terminator and is written even when infoLog is null.
    if (length)
        *length = (GLsizei)n;
    if (bufSize > 0 && infoLog) {
        memcpy(infoLog, text, n);
        infoLog[n] = '\0';
    }
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
}

// Names come out in slot order, which is by stage and not by order of attachment.
void gles_get_attached_shaders(gles_context *ctx, GLuint program, GLsizei maxCount, GLsizei *count, GLuint *shaders)
{
    if (maxCount < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_MAX_COUNT);
        return;
    }
    gles_program_object *p = glesp_program_lookup(ctx, program);
    if (!p)
        return;
    GLsizei n = 0;
    pthread_mutex_lock(&p->base.mutex);
    for (const gles_program_object *s : p->program.slots) {
        // Once maxCount names are counted the rest are skipped, so count reports what was returned
        // and not the total: two attached shaders with maxCount 1 give 1.
        if (!s || n == maxCount)
            continue;
        if (shaders)
            shaders[n] = s->base.name;
        ++n;
    }
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (count)
        *count = n;
}

// The pname is checked before the value, so a call with both wrong reports GLES_INVALID_ENUM.
void gles_program_parameteri(gles_context *ctx, GLuint program, GLenum pname, GLint value)
{
    gles_program_object *p = glesp_program_lookup(ctx, program);
    if (!p)
        return;
    uint32_t code = 0, message = 0;
    pthread_mutex_lock(&p->base.mutex);
    if (pname != GL_PROGRAM_BINARY_RETRIEVABLE_HINT && pname != GL_PROGRAM_SEPARABLE) {
        code = GLES_INVALID_ENUM;
        message = GLES_PROGRAM_MSG_PNAME;
    } else if (value != 0 && value != 1) {
        code = GLES_INVALID_VALUE;
        message = GLES_PROGRAM_MSG_NOT_BOOLEAN;
    } else if (pname == GL_PROGRAM_BINARY_RETRIEVABLE_HINT) {
        p->program.binary_retrievable_hint = (uint8_t)value;
    } else {
        /* Takes effect at the next link or binary load. */
        p->program.separable_requested = (uint32_t)value;
    }
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (code)
        gles_set_error(ctx, code, message);
}

// Copies the names, so the caller's strings need not outlive the call. The list is replaced as a
// whole.
void gles_transform_feedback_varyings(gles_context *ctx, GLuint program, GLsizei count,
                                      const GLchar *const *varyings, GLenum bufferMode)
{
    uint32_t code = GLES_INVALID_VALUE, message = 0;
    if (count < 0)
        message = GLES_PROGRAM_MSG_COUNT;
    else if (count > 0 && !varyings)
        message = GLES_PROGRAM_MSG_INPUT_NULL;
    else if (bufferMode != GL_INTERLEAVED_ATTRIBS && bufferMode != GL_SEPARATE_ATTRIBS)
        code = GLES_INVALID_ENUM, message = GLES_PROGRAM_MSG_BUFFER_MODE;
    else if (bufferMode == GL_SEPARATE_ATTRIBS && count > GLESP_MAX_SEPARATE_VARYINGS)
        message = GLES_PROGRAM_MSG_SEPARATE_COUNT;
    // Arguments are checked before the program is looked up, so a bad argument is reported first
    // even if the program name is bad too.
    if (message) {
        gles_set_error(ctx, code, message);
        return;
    }
    gles_program_object *p = glesp_program_lookup(ctx, program);
    if (!p)
        return;

    /* The pointer array and the names' characters in one block. */
    char **names = nullptr;
    bool failed = false;
    if (count > 0) {
        // Each name adds its length plus a terminator, and a null entry adds one byte. With 8-byte
        // pointers, "pos" and "uv" need 16 + 4 + 3 = 23 bytes.
        size_t bytes = (size_t)count * sizeof(char *);
        for (GLsizei i = 0; i < count; ++i)
            bytes += (varyings[i] ? strlen(varyings[i]) : 0) + 1;
        names = static_cast<char **>(cmem_heap_alloc(ctx->heap, bytes));
        failed = names == nullptr;
        // Characters start right behind the pointers. The pointers come first because they need
        // alignment and characters do not.
        char *at = names ? reinterpret_cast<char *>(names + count) : nullptr;
        for (GLsizei i = 0; names && i < count; ++i) {
            const size_t n = varyings[i] ? strlen(varyings[i]) : 0;
            memcpy(at, varyings[i] ? varyings[i] : "", n + 1);
            names[i] = at;
            at += n + 1;
        }
    }
    // Allocation and copying are finished by now, so the mutex covers just the swap.
    pthread_mutex_lock(&p->base.mutex);
    p->program.buffer_mode = bufferMode == GL_SEPARATE_ATTRIBS ? 1 : 0;
    cmem_heap_free(p->program.varying_names);
    p->program.varying_names = names;
    // Keeps the count in step with the pointer: it is 0 for an empty list and also after a failed
    // allocation, when the old list is gone as well.
    p->program.varying_count = names ? count : 0;
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (failed)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

/* ---- glGetProgramiv ---- */

/* How a program without link result answers a pname that needs one. */
enum glesp_unlinked_answer : uint8_t {
    GLESP_ZERO,        /* 0, no error: active-resource counts and lengths */
    GLESP_INTERLEAVED, /* GL_INTERLEAVED_ATTRIBS */
    GLESP_NOT_LINKED,  /* GL_INVALID_OPERATION: the program is not linked */
    GLESP_NOT_LINKED_ZERO, /* the same, with params[0] = 0 */
};

struct glesp_linked_pname {
    GLenum pname;
    glesp_unlinked_answer unlinked;
};

// The second column matters only while there is no link result. A pname that is neither here nor a
// case in gles_get_programiv is reported as GLES_INVALID_ENUM.
static const glesp_linked_pname glesp_linked_pnames[] = {
    { GL_PROGRAM_BINARY_LENGTH, GLESP_ZERO },
    { GL_ACTIVE_ATTRIBUTES, GLESP_ZERO },
    { GL_ACTIVE_ATTRIBUTE_MAX_LENGTH, GLESP_ZERO },
    { GL_ACTIVE_UNIFORMS, GLESP_ZERO },
    { GL_ACTIVE_UNIFORM_MAX_LENGTH, GLESP_ZERO },
    { GL_ACTIVE_UNIFORM_BLOCKS, GLESP_ZERO },
    { GL_ACTIVE_UNIFORM_BLOCK_MAX_NAME_LENGTH, GLESP_ZERO },
    { GL_TRANSFORM_FEEDBACK_VARYINGS, GLESP_ZERO },
    { GL_TRANSFORM_FEEDBACK_VARYING_MAX_LENGTH, GLESP_ZERO },
    { GL_ACTIVE_ATOMIC_COUNTER_BUFFERS, GLESP_ZERO },
    { GL_TRANSFORM_FEEDBACK_BUFFER_MODE, GLESP_INTERLEAVED },
    { GL_COMPUTE_WORK_GROUP_SIZE, GLESP_NOT_LINKED_ZERO },
    { GL_GEOMETRY_SHADER_INVOCATIONS, GLESP_NOT_LINKED },
    { GL_GEOMETRY_VERTICES_OUT, GLESP_NOT_LINKED },
    { GL_GEOMETRY_INPUT_TYPE, GLESP_NOT_LINKED },
    { GL_GEOMETRY_OUTPUT_TYPE, GLESP_NOT_LINKED },
    { GL_TESS_CONTROL_OUTPUT_VERTICES, GLESP_NOT_LINKED },
    { GL_TESS_GEN_MODE, GLESP_NOT_LINKED },
    { GL_TESS_GEN_SPACING, GLESP_NOT_LINKED },
    { GL_TESS_GEN_VERTEX_ORDER, GLESP_NOT_LINKED },
    { GL_TESS_GEN_POINT_MODE, GLESP_NOT_LINKED },
};

static const glesp_linked_pname *glesp_find_linked_pname(GLenum pname)
{
    for (const glesp_linked_pname &row : glesp_linked_pnames)
        if (row.pname == pname)
            return &row;
    return nullptr;
}

// Answers from the program object where it can, and passes the pnames of the table to
// gles_program_linked_programiv once a link result exists. That call runs with the program's mutex
// held.
void gles_get_programiv(gles_context *ctx, GLuint program, GLenum pname, GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_OUTPUT_NULL);
        return;
    }
    gles_program_object *p = glesp_program_lookup(ctx, program);
    if (!p)
        return;
    uint32_t code = 0, message = 0;
    pthread_mutex_lock(&p->base.mutex);
    const gles_program_link_result *result = p->program.link_result;
    switch (pname) {
    case GL_DELETE_STATUS:
        *params = (__atomic_load_n(&p->base.flags, __ATOMIC_RELAXED) & GLES_OBJECT_NAME_DELETED) ? 1 : 0;
        break;
    // There is no separate status flag: having a link result is what counts as linked.
    case GL_LINK_STATUS: *params = result ? 1 : 0; break;
    case GL_VALIDATE_STATUS: *params = p->program.validate_status; break;
    // Unlike gles_get_program_info_log, this counts the terminator: 5 characters give 6, and no
    // text gives 0.
    case GL_INFO_LOG_LENGTH: {
        const size_t n = p->program.info_log ? strlen(p->program.info_log) : 0;
        *params = n ? (GLint)(n + 1) : 0;
        break;
    }
    case GL_ATTACHED_SHADERS: {
        GLint n = 0;
        for (const gles_program_object *s : p->program.slots)
            n += s != nullptr;
        *params = n;
        break;
    }
    case GL_PROGRAM_BINARY_RETRIEVABLE_HINT:
        if (result)
            gles_program_linked_programiv(ctx, p, pname, params);
        else
            *params = p->program.binary_retrievable_hint;
        break;
    // Reports the linked value, so a change made through gles_program_parameteri does not show
    // here at once.
    case GL_PROGRAM_SEPARABLE: *params = (GLint)p->program.separable_linked; break;
    default: {
        const glesp_linked_pname *row = glesp_find_linked_pname(pname);
        if (!row) {
            code = GLES_INVALID_ENUM;
            message = GLES_PROGRAM_MSG_PNAME;
        } else if (result) {
            gles_program_linked_programiv(ctx, p, pname, params);
        } else if (row->unlinked == GLESP_ZERO) {
            *params = 0;
        } else if (row->unlinked == GLESP_INTERLEAVED) {
            *params = GL_INTERLEAVED_ATTRIBS;
        } else {
            // This pname writes its zero in addition to raising the error; the GLESP_NOT_LINKED
            // ones leave params untouched.
            if (row->unlinked == GLESP_NOT_LINKED_ZERO)
                *params = 0;
            code = GLES_INVALID_OPERATION;
            message = GLES_PROGRAM_MSG_NOT_LINKED;
        }
        break;
    }
    }
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (code)
        gles_set_error(ctx, code, message);
}
