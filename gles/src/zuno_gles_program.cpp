/* Program and shader objects: creation, lookup by kind, deletion and
 * destruction, each context's program instances, the program rows of the
 * context and share-group set-up, and the object-label hooks. */
#include <string.h>

#include "gles/linker/zuno_link.h"
#include "gles/src/zuno_gles_priv.h"

static inline gles_object_namespace *glesp_program_names(gles_context *ctx)
{
    return &ctx->share_group->programs;
}

// A relaxed load is enough because the namespace mutex gives the ordering: the callers hold it,
// except in the walk that ends a share group.
static inline int glesp_object_deleted(const gles_program_object *object)
{
    return (__atomic_load_n(&object->base.flags, __ATOMIC_RELAXED) & GLES_OBJECT_NAME_DELETED) != 0;
}

// Adapts cmem_heap_alloc to the allocator signature cutils_dict_init takes, where the heap is an
// untyped pointer.
static void *glesp_program_heap_alloc(void *heap, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size);
}

/* ---- Records ---- */

/* What a record holds besides its name; also the undo of a creation. */
static void glesp_program_object_free(gles_program_object *object)
{
    // The kind decides which arm of the union is valid, so it must be set before this function may
    // run, even on a half-built record.
    if (object->kind == GLES_PROGRAM_KIND_PROGRAM) {
        gles_program_object *slots[GLES_STAGE_COUNT];
        memcpy(slots, object->program.slots, sizeof(slots));
        if (object->program.link_result)
            gles_object_release(object->program.link_result);
        cutils_dict_term(&object->program.attrib_bindings);
        cmem_heap_free(object->program.varying_names);
        cmem_heap_free(object->program.info_log);
        for (gles_program_object *shader : slots) {
            if (!shader)
                continue;
            // The count goes down before the reference does, because the release may free the
            // shader and its counter with it.
            __atomic_sub_fetch(&shader->shader.attach_count, 1, __ATOMIC_ACQ_REL);
            gles_object_release(&shader->base);
        }
    } else {
        link_shader_release(object->shader.linker_shader);
    }
    gles_shared_object_term(&object->base);
    cmem_heap_free(object);
}

/* The last reference: the name goes (unless the share group ended) and the
 * record with it. Runs with no namespace or object mutex held. */
static void glesp_program_object_destroy(cutils_refcount *ref)
{
    gles_program_object *object = CUTILS_CONTAINER_OF(ref, gles_program_object, base.ref);
    // ns is null for a record that was never inserted and for one whose share group is ending; in
    // both cases there is no name to take out here.
    gles_object_namespace *ns = object->ns;
    if (ns) {
        // Between the count reaching 0 and this lock another thread can still find the name in the
        // table. glesp_try_retain refuses it then, so the record cannot come back to life.
        pthread_mutex_lock(&ns->mutex);
        gles_object_namespace_delete(ns, object->base.name);
        pthread_mutex_unlock(&ns->mutex);
    }
    // Must stay after the unlock: freeing a program releases its shaders, and a shader losing its
    // last reference runs this same destroy function and locks the same mutex.
    glesp_program_object_free(object);
}

// Builds the record step by step under one hold of the namespace mutex, so that no other thread
// sees the name reserved but empty. A step that fails leaves object null, and control falls
// through to the common exit, which gives the name back and records the error.
gles_program_object *gles_program_object_create(gles_context *ctx, uint32_t kind, uint32_t stage)
{
    gles_object_namespace *ns = glesp_program_names(ctx);
    pthread_mutex_lock(&ns->mutex);
    uint32_t name = 0;
    const int named = gles_object_namespace_gen(ns, 1, &name);
    gles_program_object *object = nullptr;
    if (named)
        object = static_cast<gles_program_object *>(cmem_heap_alloc(ctx->heap, sizeof(*object)));
    if (object) {
        // The zeroed link result and shader slots are what let glesp_program_object_free run on a
        // program that was never finished.
        memset(object, 0, sizeof(*object));
        if (!gles_shared_object_init(&object->base, name, glesp_program_object_destroy)) {
            // Only the memory is given back here, since the shared base was not set up and must
            // not be torn down.
            cmem_heap_free(object);
            object = nullptr;
        }
    }
    if (object) {
        object->kind = kind;
        if (kind == GLES_PROGRAM_KIND_PROGRAM) {
            cutils_dict *bindings = &object->program.attrib_bindings;
            cutils_dict_init(bindings, ctx->heap, glesp_program_heap_alloc, cmem_heap_free);
            // The dictionary stores the location itself in the value pointer, 16 for gl_VertexID
            // and 17 for gl_InstanceID; nothing is allocated for the values.
            if (cutils_dict_insert(bindings, "gl_VertexID", (void *)(uintptr_t)GLES_PROGRAM_VERTEX_ID_LOCATION,
                                   1) != 0 ||
                cutils_dict_insert(bindings, "gl_InstanceID",
                                   (void *)(uintptr_t)GLES_PROGRAM_INSTANCE_ID_LOCATION, 1) != 0) {
                glesp_program_object_free(object);
                object = nullptr;
            }
        } else {
            object->shader.stage = stage;
        }
    }
    if (object) {
        // Read before the insertion, to tell whether this context's cache was up to date until
        // now. With the namespace at 7, a cache at 7 is moved on to 8 below, while a cache at 6
        // has missed some other change and keeps its old number so that it still counts as stale.
        const uint32_t generation = __atomic_load_n(&ns->generation, __ATOMIC_ACQUIRE);
        if (gles_object_namespace_insert(ns, name, &object->base)) {
            /* The context's own insertion need not flush its own cache. */
            gles_object_cache *cache = &ctx->program.cache;
            if (name < GLES_NAME_CACHE_SIZE && cache->generation == generation)
                cache->generation = generation + 1;
            // The object now has two references: the one from its initialisation, which goes to
            // the caller, and this one, which lasts until the name is deleted.
            cutils_refcount_retain(&object->base.ref); /* the name's */
            // Set only once the name is in the table, because from here on the destroy function
            // has to remove it.
            object->ns = ns;
            pthread_mutex_unlock(&ns->mutex);
            return object;
        }
        // Freed directly and not released: nobody else has seen the object, and the name is
        // deleted just below under the mutex already held.
        glesp_program_object_free(object);
        object = nullptr;
    }
    if (named)
        gles_object_namespace_delete(ns, name);
    pthread_mutex_unlock(&ns->mutex);
    // Shared by all failures, from running out of names to a failed insertion, and recorded after
    // the mutex is released.
    gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    return nullptr;
}

/* A reference taken only while the count is not 0: at 0 the object is on
 * its way out and its name only waits to be removed. */
static int glesp_try_retain(cutils_refcount *ref)
{
    // A failed exchange reloads count, so each round tests a fresh value. A count of 2 becomes 3;
    // if the last holders let go in between, the reload gives 0 and the loop ends without a
    // reference.
    uint32_t count = __atomic_load_n(&ref->count, __ATOMIC_ACQUIRE);
    while (count != 0)
        if (__atomic_compare_exchange_n(&ref->count, &count, count + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return 1;
    return 0;
}

/* The live object of `name` with a new reference, or null; the caller
 * holds the namespace mutex. */
static gles_program_object *glesp_find_locked(gles_object_namespace *ns, GLuint name)
{
    // The lookup's return value is not used, so this null start is what reports a name without an
    // object.
    gles_shared_object *base = nullptr;
    gles_object_namespace_lookup(ns, name, &base);
    if (!base || !glesp_try_retain(&base->ref))
        return nullptr;
    // The cast relies on base being the first member of gles_program_object.
    return reinterpret_cast<gles_program_object *>(base);
}

// A null return means that the namespace mutex is not held, whatever keep_locked says; a caller
// unlocks only after it got an object.
gles_program_object *gles_program_object_lookup(gles_context *ctx, GLuint name, uint32_t kind, int report,
                                                int keep_locked)
{
    const bool shader = kind == GLES_PROGRAM_KIND_SHADER;
    if (name == 0) {
        if (report)
            gles_set_error(ctx, GLES_INVALID_VALUE,
                           shader ? GLES_PROGRAM_MSG_SHADER_ZERO : GLES_PROGRAM_MSG_PROGRAM_ZERO);
        return nullptr;
    }
    gles_object_namespace *ns = glesp_program_names(ctx);
    pthread_mutex_lock(&ns->mutex);
    gles_program_object *object = glesp_find_locked(ns, name);
    if (!object) {
        pthread_mutex_unlock(&ns->mutex);
        if (report)
            gles_set_error(ctx, GLES_INVALID_VALUE,
                           shader ? GLES_PROGRAM_MSG_SHADER_UNKNOWN : GLES_PROGRAM_MSG_PROGRAM_UNKNOWN);
        return nullptr;
    }
    if (object->kind != kind) {
        // The unlock comes before the release because this may be the last reference by now, and
        // destroying the object locks the namespace mutex again.
        pthread_mutex_unlock(&ns->mutex);
        gles_object_release(&object->base);
        if (report)
            gles_set_error(ctx, GLES_INVALID_OPERATION,
                           shader ? GLES_PROGRAM_MSG_NOT_SHADER : GLES_PROGRAM_MSG_NOT_PROGRAM);
        return nullptr;
    }
    if (!keep_locked)
        pthread_mutex_unlock(&ns->mutex);
    return object;
}

/* ---- Instances ---- */

/* Takes the program's link result (the program's mutex held, or the
 * instance not yet published). */
static void glesp_instance_take(gles_program_instance *instance, const gles_program_object *program)
{
    gles_program_link_result *result = program->program.link_result;
    // A program that was never linked has a null result, which equals a new instance's null, so
    // only the version is copied.
    if (instance->link_result != result) {
        if (instance->link_result)
            gles_object_release(instance->link_result);
        if (result)
            cutils_refcount_retain(&result->ref);
        // The result and the separable flag are stored before the pipelines are told, since they
        // are handed the instance and take the new result from it.
        instance->link_result = result;
        instance->separable = program->program.separable_linked;
        if (instance->base.ctx)
            gles_pipeline_refresh_program(instance->base.ctx, instance);
    }
    instance->base.version = __atomic_load_n(&program->base.version, __ATOMIC_ACQUIRE);
}

void gles_program_instance_refresh(gles_program_instance *instance)
{
    glesp_instance_take(instance, gles_program_of(instance));
}

// The usual case of an unchanged program costs one atomic load and no lock. Versions are compared
// for equality only, so their order does not matter.
void gles_program_instance_sync(gles_program_instance *instance)
{
    gles_program_object *program = gles_program_of(instance);
    if (instance->base.version == __atomic_load_n(&program->base.version, __ATOMIC_ACQUIRE))
        return;
    // When there is no link result the version is left as it was, so each later sync comes back
    // here until a link succeeds.
    pthread_mutex_lock(&program->base.mutex);
    /* While a link fails or has not run the instance keeps what it had. */
    if (program->program.link_result)
        glesp_instance_take(instance, program);
    pthread_mutex_unlock(&program->base.mutex);
}

static void glesp_program_instance_destroy(cutils_refcount *ref)
{
    gles_program_instance *instance = CUTILS_CONTAINER_OF(ref, gles_program_instance, base.ref);
    if (instance->base.object)
        gles_object_instance_term(&instance->base, &glesp_program_names(instance->base.ctx)->mutex);
    if (instance->link_result)
        gles_object_release(instance->link_result);
    cmem_heap_free(instance);
}

/* Runs with the namespace and the program's mutex held. */
static gles_object_instance *glesp_program_instance_create(gles_context *ctx, gles_shared_object *object)
{
    gles_program_instance *instance =
        static_cast<gles_program_instance *>(cmem_heap_alloc(ctx->heap, sizeof(gles_program_instance)));
    if (!instance)
        return nullptr;
    memset(instance, 0, sizeof(*instance));
    gles_object_instance_init(&instance->base, ctx, object, glesp_program_instance_destroy);
    glesp_instance_take(instance, reinterpret_cast<gles_program_object *>(object));
    return &instance->base;
}

// Tries the context's own cache first, which needs no lock here, and falls back to the shared
// namespace, where the instance is made on first use and then cached. Either way the caller gets a
// reference to release.
gles_program_instance *gles_program_instance_lookup(gles_context *ctx, GLuint name, int report)
{
    if (name == 0) {
        if (report)
            gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_PROGRAM_ZERO);
        return nullptr;
    }
    gles_object_namespace *ns = glesp_program_names(ctx);
    gles_object_cache *cache = &ctx->program.cache;
    /* Only program instances are ever cached. */
    gles_object_instance *instance = gles_object_cache_lookup(cache, ns, name);
    if (instance)
        return reinterpret_cast<gles_program_instance *>(instance);

    pthread_mutex_lock(&ns->mutex);
    gles_program_object *object = glesp_find_locked(ns, name);
    if (!object) {
        pthread_mutex_unlock(&ns->mutex);
        if (report)
            gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_PROGRAM_UNKNOWN);
        return nullptr;
    }
    if (object->kind != GLES_PROGRAM_KIND_PROGRAM) {
        pthread_mutex_unlock(&ns->mutex);
        gles_object_release(&object->base);
        if (report)
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_PROGRAM);
        return nullptr;
    }
    instance = gles_object_get_instance(&object->base, ctx, glesp_program_instance_create);
    // Only small names have a slot, and a slot already filled is left alone. The cache takes a
    // reference of its own, so the caller's stays separate and can be released at any time.
    if (instance && name < GLES_NAME_CACHE_SIZE && cache->bypass == 0 && !cache->slots[name]) {
        cutils_refcount_retain(&instance->ref);
        cache->slots[name] = instance;
        cache->count++;
    }
    pthread_mutex_unlock(&ns->mutex);
    // Dropped only after the unlock, as it may be the program's last reference. The error below is
    // recorded for a failed allocation even when report is 0.
    gles_object_release(&object->base);
    if (!instance)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    return reinterpret_cast<gles_program_instance *>(instance);
}

/* ---- Entry points ---- */

static int glesp_stage_of(GLenum type, uint32_t *stage)
{
    // For an unknown type *stage stays unwritten, so the caller must test the return value before
    // using it.
    switch (type) {
    case GL_VERTEX_SHADER: *stage = GLES_STAGE_VERTEX; return 1;
    case GL_FRAGMENT_SHADER: *stage = GLES_STAGE_FRAGMENT; return 1;
    case GL_COMPUTE_SHADER: *stage = GLES_STAGE_COMPUTE; return 1;
    case GL_TESS_CONTROL_SHADER: *stage = GLES_STAGE_TESS_CONTROL; return 1;
    case GL_TESS_EVALUATION_SHADER: *stage = GLES_STAGE_TESS_EVALUATION; return 1;
    case GL_GEOMETRY_SHADER: *stage = GLES_STAGE_GEOMETRY; return 1;
    default: return 0;
    }
}

GLuint gles_create_program(gles_context *ctx)
{
    gles_program_object *object = gles_program_object_create(ctx, GLES_PROGRAM_KIND_PROGRAM, 0);
    if (!object)
        return 0;
    // Read before the release: once the caller's reference is gone, another context of the share
    // group could delete the name and the record with it.
    const GLuint name = object->base.name;
    gles_object_release(&object->base);
    return name;
}

/* Takes the name's reference away (deleted flag set, every instance's name
 * reference dropped); the caller holds the namespace mutex and a reference. */
static void glesp_delete_name_locked(gles_context *ctx, gles_program_object *object)
{
    // The flag makes a repeated deletion do nothing. Without the test a second glDeleteProgram on
    // a program still in use would drop the name's reference twice.
    if (!glesp_object_deleted(object))
        gles_object_foreach_instance(&object->base, ctx, nullptr);
}

GLuint gles_create_shader(gles_context *ctx, GLenum type)
{
    uint32_t stage;
    if (!glesp_stage_of(type, &stage)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLES_PROGRAM_MSG_SHADER_TYPE);
        return 0;
    }
    gles_program_object *object = gles_program_object_create(ctx, GLES_PROGRAM_KIND_SHADER, stage);
    if (!object)
        return 0;
    const GLuint name = object->base.name;
    // The shader is already visible to other contexts under its name, so the field is filled under
    // the object's mutex.
    pthread_mutex_lock(&object->base.mutex);
    object->shader.linker_shader = gles_linker_shader_create(ctx, stage);
    // Kept in a local because other threads may change the field as soon as the mutex is released.
    const bool made = object->shader.linker_shader != nullptr;
    pthread_mutex_unlock(&object->base.mutex);
    if (!made) {
        /* The application gets 0 and could never delete the name: the
         * half-made shader goes again. */
        gles_object_namespace *ns = glesp_program_names(ctx);
        // The object's mutex has to be free by now: the namespace mutex comes first in the lock
        // order.
        pthread_mutex_lock(&ns->mutex);
        glesp_delete_name_locked(ctx, object);
        pthread_mutex_unlock(&ns->mutex);
    }
    // After a failure the name's reference is already gone, so this is normally the last one and
    // its release also removes the name. That is why it happens with no mutex held.
    gles_object_release(&object->base);
    if (!made) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    return name;
}

/* glDeleteProgram and glDeleteShader: 1 when a named object of the kind
 * was found. The name lives on until the object does. */
static int glesp_delete(gles_context *ctx, GLuint name, uint32_t kind)
{
    // Deleting name 0 is silently ignored, so it must not reach the lookup, which would record
    // GL_INVALID_VALUE for it.
    if (name == 0)
        return 0;
    gles_program_object *object = gles_program_object_lookup(ctx, name, kind, 1, 1);
    if (!object)
        return 0;
    glesp_delete_name_locked(ctx, object);
    pthread_mutex_unlock(&glesp_program_names(ctx)->mutex);
    gles_object_release(&object->base);
    return 1;
}

void gles_delete_program(gles_context *ctx, GLuint program)
{
    /* A cached instance would keep the deleted program alive. */
    if (glesp_delete(ctx, program, GLES_PROGRAM_KIND_PROGRAM))
        gles_object_cache_clear(&ctx->program.cache);
}

void gles_delete_shader(gles_context *ctx, GLuint shader)
{
    // Shaders have no cached instances, so unlike for programs there is no cache to clear.
    glesp_delete(ctx, shader, GLES_PROGRAM_KIND_SHADER);
}

GLboolean gles_is_program(gles_context *ctx, GLuint program)
{
    // Looked up with report 0, since glIsProgram answers GL_FALSE for an unknown name or a shader
    // without recording an error. The mutex stays held so that the deleted flag cannot change
    // during the test.
    gles_program_object *object = gles_program_object_lookup(ctx, program, GLES_PROGRAM_KIND_PROGRAM, 0, 1);
    if (!object)
        return GL_FALSE;
    GLboolean result = GL_TRUE;
    if (glesp_object_deleted(object)) {
        /* A deleted program stays a program while it is current here. */
        const gles_program_instance *current = ctx->program.current;
        result = current && gles_program_of(current) == object ? GL_TRUE : GL_FALSE;
    }
    pthread_mutex_unlock(&glesp_program_names(ctx)->mutex);
    gles_object_release(&object->base);
    return result;
}

GLboolean gles_is_shader(gles_context *ctx, GLuint shader)
{
    gles_program_object *object = gles_program_object_lookup(ctx, shader, GLES_PROGRAM_KIND_SHADER, 0, 1);
    if (!object)
        return GL_FALSE;
    // A deleted shader stays a shader while a program has it attached. Deleted with attach_count 1
    // it still gives GL_TRUE; once that program lets go of it the count is 0 and the answer is
    // GL_FALSE.
    const GLboolean result =
        glesp_object_deleted(object) && __atomic_load_n(&object->shader.attach_count, __ATOMIC_ACQUIRE) == 0
            ? GL_FALSE
            : GL_TRUE;
    pthread_mutex_unlock(&glesp_program_names(ctx)->mutex);
    gles_object_release(&object->base);
    return result;
}

/* Labels live in the shared base; the namespace mutex guards them, as for
 * every other kind. */
static void glesp_label(gles_context *ctx, GLuint name, uint32_t kind, gles_label_args *args, gles_label_fn fn)
{
    // Without an object fn is still called, with a null label and no lock held, so that it can
    // deal with the missing name. With one it runs under the namespace mutex and must not look up
    // programs or shaders itself.
    gles_program_object *object = gles_program_object_lookup(ctx, name, kind, 0, 1);
    fn(ctx, object ? &object->base.label : nullptr, args);
    if (object) {
        pthread_mutex_unlock(&glesp_program_names(ctx)->mutex);
        gles_object_release(&object->base);
    }
}

void gles_program_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    glesp_label(ctx, name, GLES_PROGRAM_KIND_PROGRAM, args, fn);
}

void gles_shader_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    glesp_label(ctx, name, GLES_PROGRAM_KIND_SHADER, args, fn);
}

/* ---- Linker objects ---- */

link_shader *gles_linker_shader_create(gles_context *ctx, uint32_t stage)
{
    return link_shader_create(ctx->cctx, stage, 1, 1);
}

link_program_input *gles_linker_program_input_create(gles_context *ctx)
{
    return link_program_input_create(ctx->cctx);
}

static void glesp_cache_set(const void *key, int32_t key_size, const void *data, int32_t data_size, void *user)
{
    gles_blob_cache *cache = static_cast<gles_blob_cache *>(user);
    cache->write(cache, key, key_size, data, data_size);
}

static int32_t glesp_cache_get(const void *key, int32_t key_size, void *buffer, int32_t buffer_size, void *user)
{
    gles_blob_cache *cache = static_cast<gles_blob_cache *>(user);
    const khronos_ssize_t n = cache->read(cache, key, key_size, buffer, buffer_size);
    // The callback's size type can be wider than the linker's. A size of 2147483648 would turn
    // negative in the plain cast, so it is capped at 2147483647.
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

// The returned pointer is the caller's own storage, which must therefore live as long as the
// linker may use the callbacks.
const link_cache_callbacks *gles_program_cache_callbacks(gles_context *ctx, link_cache_callbacks *storage)
{
    if (!ctx->blob_cache_interface)
        return nullptr;
    storage->set = glesp_cache_set;
    storage->get = glesp_cache_get;
    storage->user = ctx->blob_cache_interface;
    return storage;
}

/* ---- Context and share-group set-up ---- */

/* The current program and link result (every API: ES 1.x contexts draw
 * with programs too). */
int gles_program_bindings_init(gles_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 0;
}

// Each pointer is cleared after its release, so a second run finds nothing to do;
// gles_program_context_term relies on that when the bindings have already been ended.
void gles_program_bindings_term(gles_context *ctx)
{
    gles_program_context_state *s = &ctx->program;
    if (s->current) {
        gles_object_release(&s->current->base);
        s->current = nullptr;
    }
    if (s->current_result) {
        gles_object_release(s->current_result);
        s->current_result = nullptr;
    }
    if (s->bound_pipeline) {
        gles_object_release(&s->bound_pipeline->base);
        s->bound_pipeline = nullptr;
    }
}

int gles_program_context_init(gles_context *ctx)
{
    gles_program_context_state *s = &ctx->program;
    gles_object_cache_init(&s->cache);
    const int status = gles_object_namespace_init(ctx, &s->pipelines);
    // Set only on success, so that gles_program_context_term leaves a namespace alone whose
    // initialisation failed.
    if (status == 0)
        s->pipelines_ready = 1;
    return status;
}

static void glesp_drop_object(gles_shared_object *object, void *)
{
    gles_object_release(object);
}

/* The name's reference of this context's instance. A deleted object's
 * instances lost theirs at the deletion; a live one's object keeps the
 * name's reference, so nothing is destroyed under the mutex. */
static void glesp_drop_context_instance(gles_shared_object *object, void *user)
{
    if (!glesp_object_deleted(reinterpret_cast<gles_program_object *>(object)))
        gles_object_release_instance(object, static_cast<gles_context *>(user));
}

// The current program, the cache and the pipelines let go of their references first and without
// the mutex, because one of them may be the last and destroying a program locks the namespace.
// Only the instances' name references are left for the walk under the lock.
void gles_program_context_term(gles_context *ctx)
{
    gles_program_context_state *s = &ctx->program;
    gles_program_bindings_term(ctx);
    gles_object_cache_clear(&s->cache);
    if (s->pipelines_ready) {
        gles_object_namespace_foreach(&s->pipelines, glesp_drop_object, nullptr);
        gles_object_namespace_term(&s->pipelines);
        s->pipelines_ready = 0;
    }
    gles_object_namespace *ns = glesp_program_names(ctx);
    pthread_mutex_lock(&ns->mutex);
    gles_object_namespace_foreach(ns, glesp_drop_context_instance, ctx);
    pthread_mutex_unlock(&ns->mutex);
}

int gles_program_share_init(gles_context *ctx, gles_share_group *group)
{
    return gles_object_namespace_init(ctx, &group->programs);
}

/* Every object is held once more while the names go, so that a program
 * releasing its attached shaders frees none the walk has still to visit. */
static void glesp_detach_namespace(gles_shared_object *object, void *)
{
    // With ns null the destroy function neither locks the mutex nor deletes the name, so the table
    // does not change while the later walks go over it.
    reinterpret_cast<gles_program_object *>(object)->ns = nullptr;
    cutils_refcount_retain(&object->ref);
}

static void glesp_drop_name(gles_shared_object *object, void *)
{
    // A deleted object has already lost its name's reference, and dropping it again would take one
    // that belongs to somebody else.
    if (!glesp_object_deleted(reinterpret_cast<gles_program_object *>(object)))
        gles_object_release(object);
}

// Three walks: hold, drop the names, let go. Take a live program with one live shader attached,
// holding 1 and 2 references. The first walk makes them 2 and 3, the second 1 and 2. In the third
// the program reaches 0 and releases its slot, leaving the shader at 1 until its own visit; if the
// shader comes first it goes to 1 and is freed with the program. No mutex is taken, so no context
// may still be using the group.
void gles_program_share_term(gles_share_group *group)
{
    gles_object_namespace *ns = &group->programs;
    gles_object_namespace_foreach(ns, glesp_detach_namespace, nullptr);
    gles_object_namespace_foreach(ns, glesp_drop_name, nullptr);
    gles_object_namespace_foreach(ns, glesp_drop_object, nullptr);
    gles_object_namespace_term(ns);
}
