/* Shader objects: source strings, compiles and compiled containers handed
 * in by the application, and the shader queries. The linker's shader
 * object holds source, log and container; the GL object wraps it. */
#include <string.h>

#include "gles/linker/zuno_link.h"
#include "gles/src/zuno_gles_priv.h"

/* The one shader binary format: a compiled-shader container, "QCF2" and a
 * little-endian size word counting the bytes after the first eight. */
#define GLESP_CONTAINER_HEADER 8u

// Indexed by the shader's stage number, so the order here must follow the numbering of the stages:
// stage 2, for instance, reports GL_COMPUTE_SHADER. If GLES_STAGE_COUNT grows without a new entry,
// the added slot is zero.
static const GLenum glesp_stage_enums[GLES_STAGE_COUNT] = {
    GL_VERTEX_SHADER,       GL_FRAGMENT_SHADER,        GL_COMPUTE_SHADER,
    GL_TESS_CONTROL_SHADER, GL_TESS_EVALUATION_SHADER, GL_GEOMETRY_SHADER,
};

// The object comes back with a reference that each caller gives up through gles_object_release on
// every path. On null the callers return without setting an error of their own.
static inline gles_program_object *glesp_shader_lookup(gles_context *ctx, GLuint shader)
{
    return gles_program_object_lookup(ctx, shader, GLES_PROGRAM_KIND_SHADER, 1, 0);
}

// The linker shader is created on the first call that brings source, and later calls reuse it.
// Arguments are checked in a fixed order: a negative count, then the name, then a null array with
// a nonzero count.
void gles_shader_source(gles_context *ctx, GLuint shader, GLsizei count, const GLchar *const *string,
                        const GLint *length)
{
    if (count < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_COUNT);
        return;
    }
    gles_program_object *object = glesp_shader_lookup(ctx, shader);
    if (!object)
        return;
    if (!string && count != 0)
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);
    // A null array with a nonzero count has set its error by now and leaves here too, because the
    // reference from the lookup still has to be released.
    if (!string || count == 0) {
        /* Nothing given: the source stays as it was. */
        gles_object_release(&object->base);
        return;
    }
    pthread_mutex_lock(&object->base.mutex);
    link_shader *linker = object->shader.linker_shader;
    if (!linker)
        linker = object->shader.linker_shader = gles_linker_shader_create(ctx, object->shader.stage);
    // The || matters: the source is set only when a linker shader exists.
    const bool failed = !linker || link_shader_set_source(linker, ctx->cctx, count, string, length) != 0;
    // After a failure the linker shader is dropped along with its source and log. The field must
    // become null, or later calls would use a released object; the next glShaderSource then
    // creates a new one.
    if (failed) {
        link_shader_release(linker);
        object->shader.linker_shader = nullptr;
    }
    pthread_mutex_unlock(&object->base.mutex);
    gles_object_release(&object->base);
    if (failed)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

// Holds the shader's mutex for the whole compile, so source changes and queries of the same shader
// from other threads wait until status and log belong together.
void gles_compile_shader(gles_context *ctx, GLuint shader)
{
    gles_program_object *object = glesp_shader_lookup(ctx, shader);
    if (!object)
        return;
    int result = 0;
    pthread_mutex_lock(&object->base.mutex);
    link_shader *linker = object->shader.linker_shader;
    // A shader that was never given source or a container fails to compile without a GL error; its
    // log length stays 0.
    if (!linker) {
        object->shader.compile_status = 0;
    } else {
        // Passed on before each compile, since the setting belongs to the calling context and the
        // shader may have been compiled from another one.
        link_shader_set_robust_access(linker, ctx->robust_access);
        // Must outlive the compile call, which is handed callbacks built on this storage.
        link_cache_callbacks storage;
        result = link_shader_compile(ctx->cctx, linker, gles_program_cache_callbacks(ctx, &storage));
        object->shader.compile_status = link_shader_get_compile_status(linker) != 0;
    }
    pthread_mutex_unlock(&object->base.mutex);
    gles_object_release(&object->base);
    /* Errors in the source are in the log; only a failure of the compile
     * itself is an error of the call. */
    if (result != 0)
        gles_set_error_from_result(ctx, result);
}

/* The length a query reports for a counted text: its characters and the
 * terminating NUL, 0 for none. */
static inline uint64_t glesp_text_size(uint64_t characters)
{
    // Five characters give 6, while an empty text gives 0 and not 1.
    return characters ? characters + 1 : 0;
}

/* glGetShaderSource and glGetShaderInfoLog. */
static void glesp_get_shader_text(gles_context *ctx, GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *out,
                                  bool source)
{
    if (bufSize < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, source ? GLES_PROGRAM_MSG_BUF_SIZE : GLES_PROGRAM_MSG_MAX_LENGTH);
        return;
    }
    gles_program_object *object = glesp_shader_lookup(ctx, shader);
    if (!object)
        return;
    // Stays 0 without a linker shader, without text, or when nothing may be written, and is still
    // reported through length.
    GLsizei copied = 0;
    pthread_mutex_lock(&object->base.mutex);
    if (bufSize != 0 && out) {
        const char *text = nullptr;
        uint64_t size = 0; /* terminating NUL counted */
        // The text belongs to the linker shader, which another thread may replace, so it is
        // fetched and copied under one hold of the mutex.
        if (const link_shader *linker = object->shader.linker_shader) {
            if (source) {
                text = link_shader_get_source(linker, &size);
            } else {
                uint64_t characters;
                text = link_shader_get_info_log(linker, &characters);
                // The log's count leaves out the NUL while the source's size includes it; this
                // brings both to the same measure.
                size = glesp_text_size(characters);
            }
        }
        if (text && size > 0) {
            // Both operands are at least 1 here, so the subtraction can't wrap. For "hello" (size
            // 6), a buffer of 4 gets "hel" and length 3; a buffer of 10 gets all five characters
            // and length 5.
            const uint64_t n = (size < (uint64_t)bufSize ? size : (uint64_t)bufSize) - 1;
            memcpy(out, text, (size_t)n);
            copied = (GLsizei)n;
        }
        // Runs without any text too, so a buffer with room always ends up holding a terminated
        // string.
        out[copied] = '\0';
    }
    pthread_mutex_unlock(&object->base.mutex);
    gles_object_release(&object->base);
    if (length)
        *length = copied;
}

void gles_get_shader_source(gles_context *ctx, GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *source)
{
    glesp_get_shader_text(ctx, shader, bufSize, length, source, true);
}

void gles_get_shader_info_log(gles_context *ctx, GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *infoLog)
{
    glesp_get_shader_text(ctx, shader, bufSize, length, infoLog, false);
}

static GLint glesp_clamp_size(uint64_t size)
{
    // A size of 3000000000 is reported as 2147483647 instead of turning negative.
    return size > INT32_MAX ? INT32_MAX : (GLint)size;
}

void gles_get_shaderiv(gles_context *ctx, GLuint shader, GLenum pname, GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_OUTPUT_NULL);
        return;
    }
    gles_program_object *object = glesp_shader_lookup(ctx, shader);
    if (!object)
        return;
    pthread_mutex_lock(&object->base.mutex);
    const link_shader *linker = object->shader.linker_shader;
    uint64_t size = 0;
    bool known = true;
    switch (pname) {
    case GL_SHADER_TYPE: *params = (GLint)glesp_stage_enums[object->shader.stage]; break;
    // Relaxed order is enough, as a single bit is tested and no other data is read on the strength
    // of it.
    case GL_DELETE_STATUS:
        *params = (__atomic_load_n(&object->base.flags, __ATOMIC_RELAXED) & GLES_OBJECT_NAME_DELETED) ? 1 : 0;
        break;
    case GL_COMPILE_STATUS: *params = object->shader.compile_status; break;
    case GL_INFO_LOG_LENGTH:
        if (linker)
            link_shader_get_info_log(linker, &size);
        *params = glesp_clamp_size(glesp_text_size(size));
        break;
    case GL_SHADER_SOURCE_LENGTH:
        // No glesp_text_size here, because this size already counts the NUL.
        if (linker)
            link_shader_get_source(linker, &size);
        *params = glesp_clamp_size(size);
        break;
    // Leaves *params untouched; the error is set only after the mutex and the reference are given
    // up.
    default: known = false; break;
    }
    pthread_mutex_unlock(&object->base.mutex);
    gles_object_release(&object->base);
    if (!known)
        gles_set_error(ctx, GLES_INVALID_ENUM, GLES_PROGRAM_MSG_PNAME);
}

/* Whether the data is one container by its header alone: the magic and a
 * size word that accounts for exactly the bytes given. */
static bool glesp_is_container(const uint8_t *data, GLsizei length)
{
    // The length test comes first so that the magic and the size word are read only from data that
    // has them. Callers must have refused negative lengths, which the cast would turn into huge
    // ones.
    if ((uint32_t)length < GLESP_CONTAINER_HEADER || memcmp(data, "QCF2", 4) != 0)
        return false;
    const uint32_t size = (uint32_t)data[4] | (uint32_t)data[5] << 8 | (uint32_t)data[6] << 16 |
                          (uint32_t)data[7] << 24;
    // A 40-byte container must hold the size 32. The sum is taken in 64 bits, so a size near the
    // 32-bit limit can't wrap.
    return (uint64_t)size + GLESP_CONTAINER_HEADER == (uint64_t)(uint32_t)length;
}

/* Gives the shader its own copy of the container in a new linker shader;
 * 0, or 2 without memory (the shader unchanged). */
static int glesp_load_binary(gles_context *ctx, gles_program_object *shader, const void *binary, GLsizei length)
{
    void *copy = cmem_heap_alloc(ctx->heap, (size_t)length);
    if (!copy)
        return 2;
    memcpy(copy, binary, (size_t)length);
    link_shader *linker = gles_linker_shader_create(ctx, shader->shader.stage);
    if (!linker) {
        cmem_heap_free(copy);
        return 2;
    }
    // From here the copy goes with the linker shader; up to this point a failure has to free it.
    // All preparation precedes the lock, which covers just the swap.
    link_shader_set_binary(linker, copy, (uint64_t)length, 1, 0);
    pthread_mutex_lock(&shader->base.mutex);
    link_shader *old = shader->shader.linker_shader;
    shader->shader.linker_shader = linker;
    // A container counts as compiled at once, with no glCompileShader.
    shader->shader.compile_status = 1;
    pthread_mutex_unlock(&shader->base.mutex);
    link_shader_release(old);
    return 0;
}

void gles_shader_binary(gles_context *ctx, GLsizei count, const GLuint *shaders, GLenum binaryformat,
                        const void *binary, GLsizei length)
{
    // Doubles as the error flag: the first failing check sets it, and zero means that all passed.
    // Only the format check changes the error code.
    uint32_t message = 0;
    uint32_t code = GLES_INVALID_VALUE;
    if (binaryformat != GL_ZUNO_SHADER_BINARY_QXR) {
        code = GLES_INVALID_ENUM;
        message = GLES_PROGRAM_MSG_BINARY_FORMAT;
    } else if (length < 0) {
        message = GLES_PROGRAM_MSG_LENGTH;
    } else if (count < 0) {
        message = GLES_PROGRAM_MSG_N_NEGATIVE;
    } else if (!binary || !shaders) {
        message = GLES_PROGRAM_MSG_INPUT_NULL;
    } else if (!glesp_is_container(static_cast<const uint8_t *>(binary), length)) {
        message = GLES_PROGRAM_MSG_NOT_SHADER_BINARY;
    }
    if (message != 0) {
        gles_set_error(ctx, code, message);
        return;
    }

    /* One shader per stage; any bad entry loads nothing. */
    gles_program_object *by_stage[GLES_STAGE_COUNT] = {};
    bool collected = true;
    for (GLsizei i = 0; i < count && collected; ++i) {
        gles_program_object *shader = glesp_shader_lookup(ctx, shaders[i]);
        if (!shader) {
            collected = false;
        } else if (by_stage[shader->shader.stage]) {
            // Also reached when one name is listed twice. This reference isn't in by_stage, so the
            // loop at the end would miss it and it is released here.
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_MULTIPLE_SHADERS);
            gles_object_release(&shader->base);
            collected = false;
        } else {
            by_stage[shader->shader.stage] = shader;
        }
    }
    // Loading starts only once the whole list has been accepted. Running out of memory stops it
    // midway, and stages loaded before that keep the new container.
    for (uint32_t stage = 0; collected && stage < GLES_STAGE_COUNT; ++stage) {
        if (by_stage[stage] && glesp_load_binary(ctx, by_stage[stage], binary, length) != 0) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            collected = false;
        }
    }
    // Runs after failures as well, since by_stage holds a reference for each shader collected
    // before the stop.
    for (gles_program_object *shader : by_stage)
        if (shader)
            gles_object_release(&shader->base);
}

void gles_release_shader_compiler(gles_context *ctx)
{
    // No state changes, so shaders can be compiled afterwards as before.
    ZUNO_UNUSED(ctx);
}
