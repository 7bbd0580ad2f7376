/* Program pipeline objects: the context's own names, the stage slots that
 * separable programs are installed in, the change step that makes the
 * validator look again, glCreateShaderProgramv and the pipeline queries. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

// Installs program instances in pipeline slots, each with the link result and version it had at
// that moment, and holds a reference on both the instance and the result. An edit or a newer link
// goes through gles_pipeline_changed, which withdraws the validation status and drops the cached
// stage pipelines. Entry points that need a pipeline take a counted reference under the namespace
// mutex and give it back before they return, except that a bind hands it to the context.
// glCreateShaderProgramv is built from the ordinary shader and program calls and watches the
// context's error state to know when to stop.
constexpr uint32_t GLESP_MSG_PIPELINE_UNKNOWN = 266;
constexpr uint32_t GLESP_MSG_NOT_SEPARABLE = 268;
constexpr uint32_t GLESP_MSG_OUTPUT_NULL = 61;
constexpr uint32_t GLESP_MSG_PARAM = 65;

/* The GLES stage code of each stage slot (slot 0, the active program, has
 * none). */
constexpr uint32_t glesp_slot_stage[GLES_PIPELINE_SLOTS] = {
    GLES_STAGE_COUNT,  GLES_STAGE_VERTEX,   GLES_STAGE_TESS_CONTROL, GLES_STAGE_TESS_EVALUATION,
    GLES_STAGE_GEOMETRY, GLES_STAGE_FRAGMENT, GLES_STAGE_COMPUTE,
};

/* glUseProgramStages' bits and the slots they name. */
const struct {
    GLbitfield bit;
    uint32_t slot;
} glesp_stage_bits[] = {
    { GL_VERTEX_SHADER_BIT, GLES_PIPELINE_VERTEX },
    { GL_FRAGMENT_SHADER_BIT, GLES_PIPELINE_FRAGMENT },
    { GL_COMPUTE_SHADER_BIT, GLES_PIPELINE_COMPUTE },
    { GL_TESS_CONTROL_SHADER_BIT, GLES_PIPELINE_TESS_CONTROL },
    { GL_TESS_EVALUATION_SHADER_BIT, GLES_PIPELINE_TESS_EVALUATION },
    { GL_GEOMETRY_SHADER_BIT, GLES_PIPELINE_GEOMETRY },
};

// Drops both references a slot owns and leaves it empty. On an empty slot it releases nothing, so
// callers need no test of their own.
void glesp_pipeline_clear_slot(gles_pipeline *p, uint32_t slot)
{
    if (p->programs[slot])
        gles_object_release(&p->programs[slot]->base);
    if (p->results[slot])
        gles_object_release(p->results[slot]);
    p->programs[slot] = nullptr;
    p->results[slot] = nullptr;
    p->generations[slot] = 0;
}

/* Puts `instance` (or nothing) into a slot with its current link result:
 * 1 when the slot changed. */
int glesp_pipeline_set_slot(gles_pipeline *p, uint32_t slot, gles_program_instance *instance)
{
    // The same instance counts as no change, even if it has been linked again since;
    // gles_pipeline_refresh picks up the newer result.
    if (p->programs[slot] == instance)
        return 0;
    // The old contents are released before `instance` is retained, so the caller must hold its own
    // reference to it across this call.
    glesp_pipeline_clear_slot(p, slot);
    if (instance) {
        cutils_refcount_retain(&instance->base.ref);
        if (instance->link_result)
            cutils_refcount_retain(&instance->link_result->ref);
        p->programs[slot] = instance;
        p->results[slot] = instance->link_result;
        p->generations[slot] = instance->base.version;
    }
    return 1;
}

// The destructor given to gles_shared_object_init. Slots and stage pipelines go before the base is
// torn down, and the memory goes last, since each step still reads `p`.
void glesp_pipeline_destroy(cutils_refcount *ref)
{
    gles_pipeline *p = CUTILS_CONTAINER_OF(ref, gles_pipeline, base.ref);
    for (uint32_t s = 0; s < GLES_PIPELINE_SLOTS; ++s)
        glesp_pipeline_clear_slot(p, s);
    gles_pipeline_release_stage_pipelines(p);
    gles_shared_object_term(&p->base);
    cmem_heap_free(p);
}

gles_pipeline *glesp_pipeline_create(gles_context *ctx, uint32_t name)
{
    gles_pipeline *p = static_cast<gles_pipeline *>(cmem_heap_alloc(ctx->heap, sizeof(gles_pipeline)));
    if (!p)
        return nullptr;
    // The zeroes matter: glesp_pipeline_clear_slot and glesp_pipeline_set_slot read a null program
    // or result as nothing to release.
    memset(p, 0, sizeof(*p));
    if (!gles_shared_object_init(&p->base, name, glesp_pipeline_destroy)) {
        cmem_heap_free(p);
        return nullptr;
    }
    p->needs_validation = 1;
    return p;
}

/* The program named for a pipeline stage, its instance brought up to date
 * with a new reference; null after its error. `separable` also refuses a
 * program not linked separable. */
gles_program_instance *glesp_stage_program(gles_context *ctx, GLuint program, int separable)
{
    gles_program_instance *instance = gles_program_instance_lookup(ctx, program, 1);
    if (!instance)
        return nullptr;
    gles_program_object *object = gles_program_of(instance);
    // A failure is only noted under the mutex; the release and the error follow the unlock, so
    // neither runs with the program locked.
    uint32_t message = 0;
    pthread_mutex_lock(&object->base.mutex);
    if (!object->program.link_result)
        message = GLES_PROGRAM_MSG_NOT_LINKED;
    else if (separable && !object->program.separable_linked)
        message = GLESP_MSG_NOT_SEPARABLE;
    else if (instance->base.version != __atomic_load_n(&object->base.version, __ATOMIC_ACQUIRE))
        gles_program_instance_refresh(instance);
    pthread_mutex_unlock(&object->base.mutex);
    if (message) {
        gles_object_release(&instance->base);
        gles_set_error(ctx, GLES_INVALID_OPERATION, message);
        return nullptr;
    }
    return instance;
}

bool glesp_xfb_running(gles_context *ctx)
{
    return gles_xfb_is_active(ctx) && !gles_xfb_is_paused(ctx);
}

} // namespace

// Both pointers are cleared after the release, so a second call, such as a change followed by
// destruction, can't release the same instances twice.
void gles_pipeline_release_stage_pipelines(gles_pipeline *pipeline)
{
    link_program_instance_release(pipeline->graphics_pipeline);
    link_program_instance_release(pipeline->compute_pipeline);
    pipeline->graphics_pipeline = pipeline->compute_pipeline = nullptr;
}

// To be called once the slots hold their new contents. The status drops to 0 at once and stays
// there until the next validation, so a query after an edit doesn't report the earlier pass.
void gles_pipeline_changed(gles_pipeline *pipeline)
{
    pipeline->change_counter++;
    pipeline->validate_status = 0;
    pipeline->needs_validation = 1;
    gles_pipeline_release_stage_pipelines(pipeline);
}

// Returns 1 with a new reference in `*out`, which the caller releases, or 0 with the error set and
// `*out` null. Name 0 and a name the namespace doesn't know give GLES_INVALID_OPERATION; a failed
// creation gives GLES_OUT_OF_MEMORY.
int gles_pipeline_get_or_create(gles_context *ctx, GLuint name, gles_pipeline **out)
{
    gles_object_namespace *ns = &ctx->program.pipelines;
    *out = nullptr;
    uint32_t code = GLES_INVALID_OPERATION, message = GLESP_MSG_PIPELINE_UNKNOWN;
    pthread_mutex_lock(&ns->mutex);
    gles_shared_object *object = nullptr;
    if (name != 0 && gles_object_namespace_lookup(ns, name, &object)) {
        // The name is known but has no object yet: generating a name only reserves it, and the
        // first use creates the pipeline.
        if (!object) {
            gles_pipeline *made = glesp_pipeline_create(ctx, name);
            if (made && gles_object_namespace_insert(ns, name, &made->base)) {
                object = &made->base;
            } else {
                // Nothing else refers to the new object yet, so this release ends it.
                if (made)
                    gles_object_release(&made->base);
                code = GLES_OUT_OF_MEMORY;
                message = GLES_MSG_CPU_MEMORY;
            }
        }
        if (object) {
            // Retained while the mutex is held, so the object can't be taken out of the namespace
            // and freed in between.
            cutils_refcount_retain(&object->ref);
            *out = reinterpret_cast<gles_pipeline *>(object);
        }
    }
    pthread_mutex_unlock(&ns->mutex);
    if (!*out)
        gles_set_error(ctx, code, message);
    return *out != nullptr;
}

// Unlike gles_pipeline_get_or_create, this creates nothing and raises no error: 0, an unknown name
// and a name without an object all give null. Otherwise the caller owns the new reference.
gles_pipeline *gles_pipeline_lookup(gles_context *ctx, GLuint name)
{
    gles_object_namespace *ns = &ctx->program.pipelines;
    gles_shared_object *object = nullptr;
    pthread_mutex_lock(&ns->mutex);
    if (name != 0 && gles_object_namespace_lookup(ns, name, &object) && object)
        cutils_refcount_retain(&object->ref);
    pthread_mutex_unlock(&ns->mutex);
    // The cast holds only while `base` stays the first member of gles_pipeline.
    return reinterpret_cast<gles_pipeline *>(object);
}

// Brings each filled slot up to its instance's latest link. The stored version and result expose a
// relink: if a slot was filled at version 3 and the sync leaves the instance at 4, the slot is
// updated and the pipeline marked as changed.
void gles_pipeline_refresh(gles_pipeline *pipeline)
{
    bool changed = false;
    for (uint32_t s = 0; s < GLES_PIPELINE_SLOTS; ++s) {
        gles_program_instance *instance = pipeline->programs[s];
        if (!instance)
            continue;
        gles_program_instance_sync(instance);
        if (pipeline->generations[s] != instance->base.version || pipeline->results[s] != instance->link_result) {
            pipeline->generations[s] = instance->base.version;
            if (pipeline->results[s] != instance->link_result) {
                if (pipeline->results[s])
                    gles_object_release(pipeline->results[s]);
                pipeline->results[s] = instance->link_result;
                if (pipeline->results[s])
                    cutils_refcount_retain(&pipeline->results[s]->ref);
            }
            changed = true;
        }
    }
    if (changed)
        gles_pipeline_changed(pipeline);
}

namespace {

// Namespace callback for one pipeline: takes over the new result wherever `instance` is installed.
// It compares results alone, so a new version with the same result is left to
// gles_pipeline_refresh.
void glesp_refresh_program(gles_shared_object *object, void *user)
{
    gles_program_instance *instance = static_cast<gles_program_instance *>(user);
    gles_pipeline *p = reinterpret_cast<gles_pipeline *>(object);
    bool matched = false;
    for (uint32_t s = 0; s < GLES_PIPELINE_SLOTS; ++s) {
        if (p->programs[s] != instance || p->results[s] == instance->link_result)
            continue;
        if (p->results[s])
            gles_object_release(p->results[s]);
        p->results[s] = instance->link_result;
        if (p->results[s])
            cutils_refcount_retain(&p->results[s]->ref);
        p->generations[s] = instance->base.version;
        matched = true;
    }
    if (matched)
        gles_pipeline_changed(p);
}

} // namespace

// Carries a program's new link result to the pipelines it is installed in, bound or not. The
// callback runs with the namespace mutex held.
void gles_pipeline_refresh_program(gles_context *ctx, gles_program_instance *instance)
{
    gles_program_context_state *s = &ctx->program;
    if (!s->pipelines_ready)
        return;
    pthread_mutex_lock(&s->pipelines.mutex);
    gles_object_namespace_foreach(&s->pipelines, glesp_refresh_program, instance);
    pthread_mutex_unlock(&s->pipelines.mutex);
}

void gles_gen_program_pipelines(gles_context *ctx, GLsizei n, GLuint *pipelines)
{
    gles_object_names_gen(ctx, &ctx->program.pipelines, n, pipelines);
}

GLboolean gles_is_program_pipeline(gles_context *ctx, GLuint pipeline)
{
    return gles_object_names_has_object(&ctx->program.pipelines, pipeline) ? GL_TRUE : GL_FALSE;
}

static void glesp_unbind(gles_context *ctx)
{
    gles_program_context_state *s = &ctx->program;
    if (s->bound_pipeline)
        gles_object_release(&s->bound_pipeline->base);
    s->bound_pipeline = nullptr;
}

void gles_bind_program_pipeline(gles_context *ctx, GLuint pipeline)
{
    // This test comes before the name is looked at, so even unbinding with 0 is refused while
    // transform feedback runs unpaused.
    if (glesp_xfb_running(ctx)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_XFB_CHANGE);
        return;
    }
    if (pipeline == 0) {
        glesp_unbind(ctx);
        return;
    }
    gles_pipeline *p;
    if (!gles_pipeline_get_or_create(ctx, pipeline, &p))
        return;
    gles_program_context_state *s = &ctx->program;
    if (s->bound_pipeline != p) {
        glesp_unbind(ctx);
        s->bound_pipeline = p; /* keeps the lookup's reference */
    } else {
        // Already bound: the context has its reference, and the one from the lookup would leak.
        gles_object_release(&p->base);
    }
    // Programs may have been linked again since the slots were filled, so they are brought up to
    // date on each bind, a repeated one included.
    gles_pipeline_refresh(s->bound_pipeline);
}

void gles_delete_program_pipelines(gles_context *ctx, GLsizei n, const GLuint *pipelines)
{
    if (!gles_object_names_args(ctx, n, pipelines, 0))
        return;
    gles_object_namespace *ns = &ctx->program.pipelines;
    for (GLsizei i = 0; i < n; ++i) {
        // Read again on each turn, since an earlier entry may have unbound it.
        gles_pipeline *bound = ctx->program.bound_pipeline;
        if (pipelines[i] != 0 && bound && bound->base.name == pipelines[i]) {
            if (glesp_xfb_running(ctx))
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_XFB_CHANGE);
            else
                glesp_unbind(ctx);
        }
        gles_shared_object *object = nullptr;
        pthread_mutex_lock(&ns->mutex);
        // The lookup fetches the object before the delete forgets the name, and one lock covers
        // both, so they act on the same entry.
        gles_object_namespace_lookup(ns, pipelines[i], &object);
        gles_object_namespace_delete(ns, pipelines[i]);
        pthread_mutex_unlock(&ns->mutex);
        if (object)
            gles_object_release(object); /* the name's reference */
    }
}

// Installs the program in the chosen slots it has a stage for and empties the other chosen ones;
// slots not named in `stages` keep their contents. With a program linked from a vertex shader
// alone, the vertex and fragment bits together fill the vertex slot and clear the fragment slot.
// Program 0 clears every chosen slot.
void gles_use_program_stages(gles_context *ctx, GLuint pipeline, GLbitfield stages, GLuint program)
{
    // 0x3F covers the six stage bits. GL_ALL_SHADER_BITS has the higher bits set as well, so it
    // needs its own exception.
    if (stages != GL_ALL_SHADER_BITS && (stages & ~0x3Fu)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
        return;
    }
    gles_pipeline *bound = ctx->program.bound_pipeline;
    if (bound && bound->base.name == pipeline && glesp_xfb_running(ctx)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_XFB_CHANGE);
        return;
    }
    gles_program_instance *instance = nullptr;
    // The program is resolved before the pipeline, so a bad program never creates the pipeline's
    // object.
    if (program != 0 && !(instance = glesp_stage_program(ctx, program, 1)))
        return;
    gles_pipeline *p;
    if (!gles_pipeline_get_or_create(ctx, pipeline, &p)) {
        if (instance)
            gles_object_release(&instance->base);
        return;
    }
    const uint32_t has = instance && instance->link_result ? instance->link_result->stage_mask : 0;
    bool changed = false;
    for (const auto &b : glesp_stage_bits) {
        if (!(stages & b.bit))
            continue;
        const bool installs = has & (1u << glesp_slot_stage[b.slot]);
        changed |= glesp_pipeline_set_slot(p, b.slot, installs ? instance : nullptr) != 0;
    }
    if (changed)
        gles_pipeline_changed(p);
    gles_object_release(&p->base);
    if (instance)
        gles_object_release(&instance->base);
}

// The 0 passed to glesp_stage_program accepts a program that wasn't linked separable, though it
// must still be linked. The active slot owns references like the stage slots do.
void gles_active_shader_program(gles_context *ctx, GLuint pipeline, GLuint program)
{
    gles_program_instance *instance = nullptr;
    if (program != 0 && !(instance = glesp_stage_program(ctx, program, 0)))
        return;
    gles_pipeline *p;
    if (gles_pipeline_get_or_create(ctx, pipeline, &p)) {
        if (glesp_pipeline_set_slot(p, GLES_PIPELINE_ACTIVE, instance))
            gles_pipeline_changed(p);
        gles_object_release(&p->base);
    }
    if (instance)
        gles_object_release(&instance->base);
}

void gles_get_program_pipelineiv(gles_context *ctx, GLuint pipeline, GLenum pname, GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    gles_pipeline *p;
    if (!gles_pipeline_get_or_create(ctx, pipeline, &p))
        return;
    // Only the slot queries set this. The other two write `*params` themselves, and an unknown
    // enum leaves it untouched.
    int32_t slot = -1;
    switch (pname) {
    case GL_ACTIVE_PROGRAM: slot = GLES_PIPELINE_ACTIVE; break;
    case GL_VERTEX_SHADER: slot = GLES_PIPELINE_VERTEX; break;
    case GL_TESS_CONTROL_SHADER: slot = GLES_PIPELINE_TESS_CONTROL; break;
    case GL_TESS_EVALUATION_SHADER: slot = GLES_PIPELINE_TESS_EVALUATION; break;
    case GL_GEOMETRY_SHADER: slot = GLES_PIPELINE_GEOMETRY; break;
    case GL_FRAGMENT_SHADER: slot = GLES_PIPELINE_FRAGMENT; break;
    case GL_COMPUTE_SHADER: slot = GLES_PIPELINE_COMPUTE; break;
    case GL_VALIDATE_STATUS: *params = (GLint)p->validate_status; break;
    case GL_INFO_LOG_LENGTH: *params = (GLint)p->info_log_length; break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLES_PROGRAM_MSG_PNAME); break;
    }
    if (slot >= 0)
        *params = p->programs[slot] ? (GLint)gles_program_of(p->programs[slot])->base.name : 0;
    gles_object_release(&p->base);
}

void gles_program_pipeline_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    gles_object_namespace_label(&ctx->program.pipelines, ctx, name, args, fn);
}

/* ---- glCreateShaderProgramv ---- */

static bool glesp_pending(gles_context *ctx)
{
    uint32_t code, message;
    gles_get_error_state(ctx, &code, &message);
    return code != 0;
}

/* Appends the shader's info log to the program's (program first, then the
 * shader locked). */
static void glesp_append_shader_log(gles_context *ctx, GLuint program, GLuint shader)
{
    gles_program_object *p = gles_program_object_lookup(ctx, program, GLES_PROGRAM_KIND_PROGRAM, 0, 0);
    gles_program_object *s = gles_program_object_lookup(ctx, shader, GLES_PROGRAM_KIND_SHADER, 0, 0);
    if (p && s) {
        pthread_mutex_lock(&p->base.mutex);
        pthread_mutex_lock(&s->base.mutex);
        uint64_t shader_length = 0;
        const char *text =
            s->shader.linker_shader ? link_shader_get_info_log(s->shader.linker_shader, &shader_length) : nullptr;
        if (text && shader_length) {
            // An old log of 5 characters and a shader log of 7 need 13 bytes, with the terminator
            // at index 12.
            const size_t old_length = p->program.info_log ? strlen(p->program.info_log) : 0;
            char *joined = static_cast<char *>(cmem_heap_alloc(ctx->heap, old_length + (size_t)shader_length + 1));
            if (joined) {
                if (old_length)
                    memcpy(joined, p->program.info_log, old_length);
                memcpy(joined + old_length, text, (size_t)shader_length);
                joined[old_length + shader_length] = '\0';
                gles_program_replace_info_log(ctx, p, joined, old_length + (size_t)shader_length);
                cmem_heap_free(joined);
            } else {
                gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            }
        }
        pthread_mutex_unlock(&s->base.mutex);
        pthread_mutex_unlock(&p->base.mutex);
    }
    if (s)
        gles_object_release(&s->base);
    if (p)
        gles_object_release(&p->base);
}

// Returns 0 if a step raises an error. A shader that fails to compile is not such an error: the
// program is still returned, unlinked but with the shader's log appended, so the caller can read
// the reason.
GLuint gles_create_shader_programv(gles_context *ctx, GLenum type, GLsizei count, const GLchar *const *strings)
{
    uint32_t saved_code, saved_message;
    gles_get_error_state(ctx, &saved_code, &saved_message);
    // With the state cleared, glesp_pending sees just the errors raised from here on; an older one
    // would stop the sequence at its first test.
    gles_set_error_state(ctx, 0, 0);
    GLuint program = 0;
    const GLuint shader = gles_create_shader(ctx, type);
    if (shader) {
        bool ok = false;
        gles_shader_source(ctx, shader, count, strings, nullptr);
        if (!glesp_pending(ctx))
            gles_compile_shader(ctx, shader);
        if (!glesp_pending(ctx))
            program = gles_create_program(ctx);
        if (program && !glesp_pending(ctx)) {
            GLint compiled = 0;
            gles_get_shaderiv(ctx, shader, GL_COMPILE_STATUS, &compiled);
            ok = !glesp_pending(ctx);
            if (ok && compiled) {
                gles_program_parameteri(ctx, program, GL_PROGRAM_SEPARABLE, GL_TRUE);
                if (!glesp_pending(ctx))
                    gles_attach_shader(ctx, program, shader);
                if (!glesp_pending(ctx))
                    gles_link_program(ctx, program);
                // Detached once linked, so that the attachment doesn't hold back the shader's
                // deletion below.
                if (!glesp_pending(ctx))
                    gles_detach_shader(ctx, program, shader);
                ok = !glesp_pending(ctx);
            }
            if (ok)
                glesp_append_shader_log(ctx, program, shader);
            // Appending the log can itself run out of memory, so the state is tested once more.
            ok = ok && !glesp_pending(ctx);
        }
        if (program && !ok) {
            gles_delete_program(ctx, program);
            program = 0;
        }
        gles_delete_shader(ctx, shader);
    }
    /* An error pending before the call wins over the ones raised inside. */
    if (saved_code)
        gles_set_error_state(ctx, saved_code, saved_message);
    return program;
}
