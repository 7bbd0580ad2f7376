/* Renderbuffer objects: names, the per-context binding and instances, the
 * storage commands (single-sample, multisample, and multisample with
 * implicit resolve), the parameter queries, labels, the attach operations
 * framebuffers use, and the renderbuffer state of contexts and share
 * groups. */
#include <string.h>

#include "egl/zuno_egl.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_priv.h"

#define GLESP_RB_CHANNEL CMEM_CHANNEL(22)

#define GLESP_MSG_PNAME 11u
#define GLESP_MSG_FORMAT 34u
#define GLESP_MSG_TARGET 53u
#define GLESP_MSG_OUTPUT_NULL 61u
#define GLESP_MSG_DIMENSIONS 80u
#define GLESP_MSG_BAD_EGL_IMAGE 128u
#define GLESP_MSG_EGL_IMAGE_FORMAT 129u
#define GLESP_MSG_NOT_BOUND 101u
#define GLESP_MSG_ADDRESS_RANGE 162u
#define GLESP_MSG_SAMPLES 163u
#define GLESP_MSG_PLS 179u

/* Largest width and height of a renderbuffer (GL_MAX_RENDERBUFFER_SIZE). */
#define GLESP_RB_MAX_SIZE 8192
/* Memory flags and usage of renderbuffer surfaces. */
#define GLESP_RB_HEAP_KEY 15u
#define GLESP_RB_USAGE 0x1Du
/* Memory flags of storage that shaders read and write. */
#define GLESP_RB_SHADER_USAGE 0x80Fu
/* Rows of GL_STENCIL_INDEX8 and GL_DEPTH32F_STENCIL8 (kept as two surfaces),
 * and the rows whose stencil queries report 8 bits. */
#define GLESP_ROW_STENCIL8 19u
#define GLESP_ROW_DEPTH32F_STENCIL8 21u
#define GLESP_FIRST_STENCIL_ROW 14u
#define GLESP_LAST_STENCIL_ROW 22u

namespace {

inline gles_renderbuffer_context_state &glesp_state(gles_context *ctx)
{
    return ctx->renderbuffers;
}

inline gles_object_namespace &glesp_names(gles_context *ctx)
{
    return ctx->share_group->renderbuffers.names;
}

inline uint32_t glesp_version(const gles_renderbuffer *rb)
{
    return __atomic_load_n(&rb->base.version, __ATOMIC_ACQUIRE);
}

/* ---- Objects and instances ---- */

void glesp_renderbuffer_destroy(cutils_refcount *ref)
{
    gles_renderbuffer *rb = CUTILS_CONTAINER_OF(ref, gles_renderbuffer, base.ref);
    gles_image_release(&rb->storage);
    gles_shared_object_term(&rb->base);
    cmem_pool_free(rb);
}

gles_shared_object *glesp_renderbuffer_create(gles_context *ctx, uint32_t name)
{
    gles_renderbuffer *rb =
        static_cast<gles_renderbuffer *>(cmem_pool_alloc(&ctx->share_group->renderbuffers.pool));
    if (!rb)
        return nullptr;
    memset(rb, 0, sizeof(*rb));
    if (!gles_shared_object_init(&rb->base, name, glesp_renderbuffer_destroy)) {
        cmem_pool_free(rb);
        return nullptr;
    }
    rb->storage.depth = 1;
    rb->share_group = ctx->share_group;
    return &rb->base;
}

/* Takes the record over (object mutex held). */
void glesp_instance_refresh_locked(gles_renderbuffer_instance *instance)
{
    gles_renderbuffer *rb = gles_renderbuffer_of(instance);
    const uint32_t changed = gles_image_set_backing(&instance->slot, &rb->storage);
    instance->flags = __atomic_load_n(&rb->base.flags, __ATOMIC_ACQUIRE) & GLES_RENDERBUFFER_KIND_FLAGS;
    instance->base.version = glesp_version(rb);
    if (changed)
        gles_attachment_list_invalidate(&instance->slot.fb.attachments);
}

void glesp_instance_destroy(cutils_refcount *ref)
{
    gles_renderbuffer_instance *instance = CUTILS_CONTAINER_OF(ref, gles_renderbuffer_instance, base.ref);
    gles_renderbuffer *rb = gles_renderbuffer_of(instance);
    if (rb)
        gles_object_instance_term(&instance->base, &rb->share_group->renderbuffers.names.mutex);
    gles_image_instance_term(&instance->slot);
    cmem_pool_free(instance);
}

gles_object_instance *glesp_instance_create(gles_context *ctx, gles_shared_object *object)
{
    gles_renderbuffer_instance *instance =
        static_cast<gles_renderbuffer_instance *>(cmem_pool_alloc(&glesp_state(ctx).instance_pool));
    if (!instance) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return nullptr;
    }
    memset(instance, 0, sizeof(*instance));
    const int status = gles_image_instance_init(ctx, &instance->slot);
    if (status != 0) {
        cmem_pool_free(instance);
        gles_set_error_from_result(ctx, status);
        return nullptr;
    }
    gles_object_instance_init(&instance->base, ctx, object, glesp_instance_destroy);
    glesp_instance_refresh_locked(instance);
    return &instance->base;
}

gles_renderbuffer *glesp_lock(gles_renderbuffer_instance *instance)
{
    gles_renderbuffer *rb = gles_renderbuffer_of(instance);
    pthread_mutex_lock(&rb->base.mutex);
    if (instance->base.version != glesp_version(rb))
        glesp_instance_refresh_locked(instance);
    return rb;
}

void glesp_unlock(gles_renderbuffer_instance *instance, bool bump)
{
    gles_renderbuffer *rb = gles_renderbuffer_of(instance);
    if (bump) {
        __atomic_add_fetch(&rb->base.version, 1, __ATOMIC_ACQ_REL);
        instance->base.version = glesp_version(rb);
    }
    pthread_mutex_unlock(&rb->base.mutex);
}

void glesp_set_flags(gles_renderbuffer *rb, gles_renderbuffer_instance *instance, uint32_t set, uint32_t clear)
{
    __atomic_fetch_and(&rb->base.flags, ~clear, __ATOMIC_ACQ_REL);
    __atomic_fetch_or(&rb->base.flags, set, __ATOMIC_ACQ_REL);
    instance->flags = (instance->flags & ~clear) | set;
}

void glesp_set_binding(gles_context *ctx, gles_renderbuffer_instance *instance)
{
    gles_renderbuffer_instance *old = glesp_state(ctx).bound;
    glesp_state(ctx).bound = instance;
    if (old)
        gles_object_release(&old->base);
}

/* The deleting context lets go of one of its instances: the binding, and
 * the attachments of its bound framebuffers. */
void glesp_instance_unbind(gles_object_instance *base, gles_context *ctx)
{
    gles_renderbuffer_instance *instance = reinterpret_cast<gles_renderbuffer_instance *>(base);
    if (glesp_state(ctx).bound == instance)
        glesp_set_binding(ctx, nullptr);
    gles_fb_detach_object_from_bound(ctx, instance);
}

/* ---- Attach operations ---- */

gles_fb_image *glesp_fb_get_image(void *object, const gles_fb_attachment *, uint32_t n)
{
    return n == 0 ? &static_cast<gles_renderbuffer_instance *>(object)->slot.fb : nullptr;
}

int glesp_fb_refresh(void *object)
{
    gles_renderbuffer_instance_refresh(static_cast<gles_renderbuffer_instance *>(object));
    return 0;
}

int glesp_fb_note_flush(void *object, const gles_fb_attachment *, cmar_event *event)
{
    return gles_renderbuffer_note_flush(static_cast<gles_renderbuffer_instance *>(object), event);
}

uint32_t glesp_fb_flags(void *object)
{
    return static_cast<gles_renderbuffer_instance *>(object)->flags;
}

const gles_fb_object_ops glesp_fb_ops = { glesp_fb_get_image, glesp_fb_refresh, glesp_fb_note_flush, nullptr,
                                          glesp_fb_flags, 0 };

/* ---- Storage ---- */

enum glesp_storage_kind : uint32_t {
    GLESP_STORAGE_SINGLE,
    GLESP_STORAGE_MULTISAMPLE,
    GLESP_STORAGE_IMPLICIT_RESOLVE,
};

void glesp_set_implicit_resolve(cutils_dlist *list, uint8_t value)
{
    for (cutils_dlist_item *it = list->first; it; it = it->next)
        CUTILS_CONTAINER_OF(it, gles_fb_attachment_node, link)->attachment->implicit_resolve = value;
}

/* The bound draw framebuffer ends its frame before storage it shows is
 * replaced; storage shared with an EGL image is dropped from the frame
 * first, so that nothing is written back into the old image. */
int glesp_flush_draw_fb(gles_context *ctx, gles_renderbuffer_instance *instance, bool invalidate)
{
    gles_framebuffer *fb = ctx->fb.draw;
    if (!fb || fb->name == 0 || fb->stale || !gles_attachment_list_contains_fb(&instance->slot.fb.attachments, fb))
        return 0;
    if (invalidate && fb->manager) {
        for (const gles_fb_attachment &a : fb->points) {
            if (a.object != instance)
                continue;
            const int result = cframe_manager_invalidate_attachment(fb->manager, a.kind, a.index);
            if (result != 0)
                return result;
        }
    }
    return gles_fb_flush(fb, 1, 0);
}

cobj_surface_template *glesp_create_surface(gles_context *ctx, uint32_t width, uint32_t height, uint32_t depth,
                                            cobj_pixel_format word)
{
    cobj_surface_template *tmpl =
        cobj_surface_template_create(ctx->cctx, GLESP_RB_HEAP_KEY, width, height, depth, word, GLESP_RB_USAGE);
    if (!tmpl) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
        return nullptr;
    }
    const int status = cobj_surface_template_enable_locking(tmpl);
    if (status != 0) {
        cobj_surface_template_release(tmpl);
        gles_set_error_from_result(ctx, status);
        return nullptr;
    }
    /* New storage has undefined contents: nothing to order against. */
    cobj_surface_instance_release(cobj_surface_template_get_instance(tmpl));
    return tmpl;
}

/* The bound renderbuffer new storage goes to, or null after recording why
 * it cannot take any. */
gles_renderbuffer_instance *glesp_storage_target(gles_context *ctx)
{
    gles_renderbuffer_instance *instance = glesp_state(ctx).bound;
    if (!instance) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_BOUND);
        return nullptr;
    }
    if ((ctx->capabilities & GLES_CAP_PIXEL_LOCAL_STORAGE) && ctx->fb.draw &&
        gles_fb_uses_object(ctx->fb.draw, instance)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_PLS);
        return nullptr;
    }
    return instance;
}

void glesp_storage(gles_context *ctx, glesp_storage_kind kind, GLenum target, int32_t samples, GLenum internal_format,
                   GLsizei width, GLsizei height)
{
    if (kind == GLESP_STORAGE_MULTISAMPLE && samples > 16) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_SAMPLES);
        return;
    }
    if (target != GL_RENDERBUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    const gles_format_index format =
        gles_format_find_renderbuffer(internal_format, ctx->api_kind == GLES_API_ES1 ? 0 : 1);
    if (format == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FORMAT);
        return;
    }
    cobj_pixel_format format_word = gles_format_get_hw_format(format, 0);
    if (format_word != 0)
        gles_format_word_set_layout(&format_word, COBJ_LAYOUT_LINEAR);
    if (kind != GLESP_STORAGE_SINGLE && samples != 0) {
        gles_error_report report = {};
        if (!gles_format_select_samples(format, &samples, &report)) {
            gles_set_error(ctx, report.code, report.message);
            return;
        }
    } else {
        samples = 0;
    }
    if (!gles_check_size_args(ctx, width, height))
        return;
    if (width > GLESP_RB_MAX_SIZE || height > GLESP_RB_MAX_SIZE) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_DIMENSIONS);
        return;
    }
    gles_renderbuffer_instance *instance = glesp_storage_target(ctx);
    if (!instance)
        return;
    if (!gles_format_is_supported(format, (uint32_t)width, (uint32_t)height, 1)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_MSG_ADDRESS_RANGE);
        return;
    }
    int result = glesp_flush_draw_fb(ctx, instance, (instance->flags & GLES_RENDERBUFFER_EGL_SIBLING) != 0);
    if (result != 0) {
        gles_set_error_from_result(ctx, result);
        return;
    }

    /* Multisampled surfaces carry their samples in the depth; the implicit
     * resolve kind keeps single-sample surfaces and only records the count. */
    const bool multisampled = kind == GLESP_STORAGE_MULTISAMPLE && samples > 0;
    const uint32_t surface_depth = multisampled ? (uint32_t)samples : 1u;
    /* The frame manager renders only into surfaces addressed by single
     * texels, so storage is made linear. */
    const uint32_t layout = COBJ_LAYOUT_LINEAR;
    const cobj_pixel_format word =
        gles_format_get_pixel_format(format, 0, layout, 0, !multisampled && width > 127 && height > 127);
    cobj_surface_template *tmpl = nullptr, *stencil = nullptr;
    if (width >= 1 && height >= 1) {
        tmpl = glesp_create_surface(ctx, (uint32_t)width, (uint32_t)height, surface_depth, word);
        if (!tmpl)
            return;
        if (format == GLESP_ROW_DEPTH32F_STENCIL8) {
            stencil = glesp_create_surface(ctx, (uint32_t)width, (uint32_t)height, surface_depth,
                                           gles_format_get_pixel_format(GLESP_ROW_STENCIL8, 0, layout, 0, 0));
            result = stencil ? gles_image_instance_create_stencil_tracker(&instance->slot) : 0;
            if (!stencil || result != 0) {
                if (result != 0)
                    gles_set_error_from_result(ctx, result);
                if (stencil)
                    cobj_surface_template_release(stencil);
                cobj_surface_template_release(tmpl);
                return;
            }
        }
    }

    gles_renderbuffer *rb = glesp_lock(instance);
    gles_image &record = rb->storage;
    record.format = format;
    record.type_word = 0;
    record.pixel_format = tmpl ? word : format_word;
    record.width = (uint32_t)width;
    record.height = (uint16_t)height;
    record.depth = 1;
    record.samples = (int16_t)samples;
    gles_image_set_template(&record, tmpl);
    gles_image_set_alt_template(&record, stencil);
    gles_image_set_backing(&instance->slot, &record);
    const uint8_t implicit = kind == GLESP_STORAGE_IMPLICIT_RESOLVE;
    glesp_set_flags(rb, instance, implicit ? (uint32_t)GLES_RENDERBUFFER_IMPLICIT_RESOLVE : 0u,
                    GLES_RENDERBUFFER_EGL_SIBLING | (implicit ? 0u : (uint32_t)GLES_RENDERBUFFER_IMPLICIT_RESOLVE));
    /* Sizes, format and samples are seen by other contexts only through a
     * new version. */
    glesp_unlock(instance, true);

    gles_attachment_list_invalidate(&instance->slot.fb.attachments);
    glesp_set_implicit_resolve(&instance->slot.fb.attachments, implicit);
    if (stencil)
        cobj_surface_template_release(stencil);
    if (tmpl)
        cobj_surface_template_release(tmpl);
}

} // namespace

/* ---- Lookups and hooks ---- */

gles_renderbuffer_instance *gles_renderbuffer_lookup_instance(gles_context *ctx, uint32_t name)
{
    if (name == 0)
        return nullptr;
    gles_object_namespace &ns = glesp_names(ctx);
    pthread_mutex_lock(&ns.mutex);
    gles_shared_object *object = nullptr;
    gles_object_namespace_lookup(&ns, name, &object);
    gles_object_instance *instance = object ? gles_object_get_instance(object, ctx, glesp_instance_create) : nullptr;
    pthread_mutex_unlock(&ns.mutex);
    return reinterpret_cast<gles_renderbuffer_instance *>(instance);
}

gles_image_instance *gles_renderbuffer_get_slot(gles_renderbuffer_instance *instance)
{
    return &instance->slot;
}

void gles_renderbuffer_instance_refresh(gles_renderbuffer_instance *instance)
{
    gles_renderbuffer *rb = gles_renderbuffer_of(instance);
    if (instance->base.version == glesp_version(rb))
        return;
    pthread_mutex_lock(&rb->base.mutex);
    glesp_instance_refresh_locked(instance);
    pthread_mutex_unlock(&rb->base.mutex);
}

int gles_renderbuffer_note_flush(gles_renderbuffer_instance *instance, cmar_event *event)
{
    const gles_fb_image &image = instance->slot.fb;
    if ((instance->flags & GLES_RENDERBUFFER_EGL_SIBLING) || !image.tmpl ||
        !gles_format_is_compressed_layout(image.pixel_format))
        return 0;
    gles_renderbuffer *rb = glesp_lock(instance);
    gles_image_set_last_job(&rb->storage, event);
    glesp_unlock(instance, false);
    if (!gles_format_is_compressed_layout(instance->slot.fb.pixel_format))
        return gles_attachment_list_redeclare(&instance->slot.fb.attachments);
    return 0;
}

int gles_renderbuffer_make_uncompressed(gles_renderbuffer_instance *instance, uint32_t, uint32_t)
{
    /* Renderbuffer storage is made in the plain tiled or linear layouts
     * only, so there is never anything to convert. */
    const gles_fb_image &image = instance->slot.fb;
    if ((instance->flags & GLES_RENDERBUFFER_EGL_SIBLING) || !image.tmpl ||
        !gles_format_is_compressed_layout(image.pixel_format))
        return 0;
    return 3;
}

int glesp_renderbuffer_copy_fail;

int gles_renderbuffer_prepare_shader_copy(gles_renderbuffer_instance *instance)
{
    if (!(instance->flags & GLES_RENDERBUFFER_EGL_SIBLING)) {
        const int result = gles_renderbuffer_make_uncompressed(instance, 1, GLESP_RB_SHADER_USAGE);
        if (result != 0)
            return result;
    }
    if (instance->flags & GLES_RENDERBUFFER_PLAIN)
        return 0;
    gles_context *ctx = instance->base.ctx;
    gles_renderbuffer *rb = glesp_lock(instance);
    cobj_surface_template *old = rb->storage.tmpl;
    if ((__atomic_load_n(&rb->base.flags, __ATOMIC_ACQUIRE) & GLES_RENDERBUFFER_PLAIN) || !old) {
        glesp_unlock(instance, !old);
        return 0;
    }
    /* The storage is made again with the shader-usable usage and filled
     * from the old one once its writes are done. A failure keeps the old
     * storage and the flag clear, so that the next copy tries again. */
    cdeps_tracker *tracker = instance->slot.fb.tracker;
    int result = gles_context_add_wait_dependency(ctx, tracker);
    if (result == 0)
        result = gles_tracker_wait_rendered(ctx, tracker);
    if (result == 0) {
        cdeps_tracker_reset_tree(tracker);
        cdeps_tracker_set_tag(tracker, 2);
    }
    cobj_surface_template *fresh = nullptr;
    if (result == 0) {
        uint32_t width, height, depth;
        cobj_surface_template_get_dimensions(old, &width, &height, &depth);
        fresh = cobj_surface_template_create(ctx->cctx, GLESP_RB_SHADER_USAGE, width, height, depth,
                                             cobj_surface_template_get_format(old), GLESP_RB_USAGE);
        if (!fresh)
            result = 1;
    }
    if (result == 0)
        result = cobj_surface_template_enable_locking(fresh);
    cobj_surface_instance *from = result == 0 ? cobj_surface_template_get_instance(old) : nullptr;
    if (result == 0 && !from)
        result = 3;
    cobj_surface_instance *to = nullptr;
    if (result == 0)
        result = gles_tracker_get_write_instance(tracker, fresh, 1, &to);
    if (result == 0) {
        /* Same template format on both sides: a plain copy. */
        const bool failed = glesp_renderbuffer_copy_fail != 0 || cobj_surface_instance_copy(from, to) != 0;
        glesp_renderbuffer_copy_fail = 0;
        result = failed ? 3 : 0;
        cobj_surface_instance_release(to);
    }
    cobj_surface_instance_release(from);
    bool changed = false;
    if (result == 0) {
        gles_image_set_template(&rb->storage, fresh);
        changed = gles_image_set_backing(&instance->slot, &rb->storage) != 0;
        glesp_set_flags(rb, instance, GLES_RENDERBUFFER_PLAIN, 0);
    }
    if (fresh)
        cobj_surface_template_release(fresh);
    glesp_unlock(instance, changed);
    if (changed)
        gles_attachment_list_invalidate(&instance->slot.fb.attachments);
    return result;
}

/* ---- EGL images ---- */

void gles_egl_image_target_renderbuffer_storage(gles_context *ctx, GLenum target, GLeglImageOES image)
{
    if (target != GL_RENDERBUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    gles_renderbuffer_instance *instance = glesp_storage_target(ctx);
    if (!instance)
        return;
    cobj_surface_template *tmpl = eglp_image_retain_surface_current(image);
    if (!tmpl) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BAD_EGL_IMAGE);
        return;
    }
    cobj_pixel_format word = cobj_surface_template_get_format(tmpl);
    cobj_pixel_format row_word;
    const gles_format_index format = gles_format_row_from_pixel_format(&word, &row_word);
    if (format > GLES_FORMAT_LAST_ROW) {
        cobj_surface_template_release(tmpl);
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_EGL_IMAGE_FORMAT);
        return;
    }
    uint32_t width, height, depth;
    cobj_surface_template_get_dimensions(tmpl, &width, &height, &depth);
    gles_renderbuffer *rb = glesp_lock(instance);
    gles_image &record = rb->storage;
    record.format = format;
    record.type_word = 0;
    record.pixel_format = word;
    record.width = width;
    record.height = (uint16_t)height;
    record.depth = (uint16_t)depth;
    record.samples = 0;
    gles_image_set_template(&record, tmpl);
    gles_image_set_alt_template(&record, nullptr);
    gles_image_set_backing(&instance->slot, &record);
    glesp_set_flags(rb, instance, GLES_RENDERBUFFER_EGL_SIBLING, GLES_RENDERBUFFER_IMPLICIT_RESOLVE);
    glesp_unlock(instance, true);
    gles_attachment_list_invalidate(&instance->slot.fb.attachments);
    glesp_set_implicit_resolve(&instance->slot.fb.attachments, 0);
    cobj_surface_template_release(tmpl);
}

int gles_renderbuffer_export_egl_image(gles_context *ctx, uint32_t name, cobj_surface_template **out)
{
    *out = nullptr;
    /* EGL's call: whatever fails inside leaves the application's GL error
     * as it was. */
    uint32_t code, message;
    gles_get_error_state(ctx, &code, &message);
    gles_renderbuffer_instance *instance = gles_renderbuffer_lookup_instance(ctx, name);
    int result = instance ? glesp_flush_draw_fb(ctx, instance, false) : 5;
    if (result == 0)
        result = gles_renderbuffer_make_uncompressed(instance, 1, GLESP_RB_SHADER_USAGE);
    if (result == 0) {
        gles_renderbuffer *rb = glesp_lock(instance);
        result = gles_image_instance_prepare_export(&instance->slot, out);
        if (result == 0) {
            glesp_set_flags(rb, instance, GLES_RENDERBUFFER_EGL_SIBLING, 0);
            result = gles_attachment_list_redeclare(&instance->slot.fb.attachments);
        }
        glesp_unlock(instance, false);
    }
    if (result != 0 && *out) {
        cobj_surface_template_release(*out);
        *out = nullptr;
    }
    if (instance)
        gles_object_release(&instance->base);
    gles_set_error_state(ctx, code, message);
    return result;
}

uint32_t gles_renderbuffer_get_binding(gles_context *ctx)
{
    gles_renderbuffer_instance *instance = glesp_state(ctx).bound;
    return instance ? instance->base.object->name : 0;
}

const gles_fb_object_ops *gles_renderbuffer_fb_ops(void)
{
    return &glesp_fb_ops;
}

/* ---- Names and binding ---- */

void gles_gen_renderbuffers(gles_context *ctx, GLsizei n, GLuint *renderbuffers)
{
    if (!gles_object_names_args(ctx, n, renderbuffers, 1))
        return;
    gles_object_namespace &ns = glesp_names(ctx);
    pthread_mutex_lock(&ns.mutex);
    const int done = gles_object_namespace_gen(&ns, (uint32_t)n, renderbuffers);
    pthread_mutex_unlock(&ns.mutex);
    if (!done)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

void gles_delete_renderbuffers(gles_context *ctx, GLsizei n, const GLuint *renderbuffers)
{
    if (!gles_object_names_args(ctx, n, renderbuffers, 0))
        return;
    /* Cached instances would keep the deleted renderbuffers alive. */
    gles_object_cache_clear(&glesp_state(ctx).cache);
    gles_object_namespace &ns = glesp_names(ctx);
    pthread_mutex_lock(&ns.mutex);
    for (GLsizei i = 0; i < n; ++i) {
        if (renderbuffers[i] == 0)
            continue;
        gles_shared_object *object = nullptr;
        gles_object_namespace_lookup(&ns, renderbuffers[i], &object);
        if (object)
            gles_object_foreach_instance(object, ctx, glesp_instance_unbind);
        gles_object_namespace_delete(&ns, renderbuffers[i]);
    }
    pthread_mutex_unlock(&ns.mutex);
}

GLboolean gles_is_renderbuffer(gles_context *ctx, GLuint renderbuffer)
{
    if (renderbuffer == 0)
        return GL_FALSE;
    gles_object_namespace &ns = glesp_names(ctx);
    pthread_mutex_lock(&ns.mutex);
    gles_shared_object *object = nullptr;
    gles_object_namespace_lookup(&ns, renderbuffer, &object);
    pthread_mutex_unlock(&ns.mutex);
    return object ? GL_TRUE : GL_FALSE;
}

void gles_bind_renderbuffer(gles_context *ctx, GLenum target, GLuint renderbuffer)
{
    if (target != GL_RENDERBUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    if (renderbuffer == 0) {
        glesp_set_binding(ctx, nullptr);
        return;
    }
    gles_renderbuffer_instance *instance = reinterpret_cast<gles_renderbuffer_instance *>(
        gles_object_lookup_or_create(ctx, &glesp_names(ctx), &glesp_state(ctx).cache, renderbuffer,
                                     glesp_renderbuffer_create, glesp_instance_create));
    if (!instance)
        return;
    gles_renderbuffer_instance_refresh(instance);
    glesp_set_binding(ctx, instance);
}

void gles_renderbuffer_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    gles_object_namespace_label(&glesp_names(ctx), ctx, name, args, fn);
}

/* ---- Storage ---- */

void gles_renderbuffer_storage(gles_context *ctx, GLenum target, GLenum internalformat, GLsizei width,
                               GLsizei height)
{
    glesp_storage(ctx, GLESP_STORAGE_SINGLE, target, 0, internalformat, width, height);
}

void gles_renderbuffer_storage_multisample(gles_context *ctx, GLenum target, GLsizei samples,
                                           GLenum internalformat, GLsizei width, GLsizei height)
{
    glesp_storage(ctx, GLESP_STORAGE_MULTISAMPLE, target, samples, internalformat, width, height);
}

void gles_renderbuffer_storage_multisample_ext(gles_context *ctx, GLenum target, GLsizei samples,
                                               GLenum internalformat, GLsizei width, GLsizei height)
{
    glesp_storage(ctx, GLESP_STORAGE_IMPLICIT_RESOLVE, target, samples, internalformat, width, height);
}

/* ---- Queries ---- */

void gles_renderbuffer_get_parameter(gles_context *ctx, GLenum target, GLenum pname, GLint *params)
{
    if (target != GL_RENDERBUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    gles_renderbuffer_instance *instance = glesp_state(ctx).bound;
    if (!instance) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_BOUND);
        return;
    }
    const gles_fb_image &image = instance->slot.fb;
    const uint32_t format = image.format;
    const bool has_row = format != GLES_FORMAT_NONE && format <= GLES_FORMAT_LAST_ROW;
    const uint32_t flags = gles_format_flags(format);
    /* Channel sizes come from the row's word; storage without a row (an
     * EGL image) reports its own word. */
    const cobj_pixel_format word = has_row ? gles_format_get_hw_format(format, 0) : image.pixel_format;
    auto colour = [&](uint32_t channel, uint32_t flag) -> GLint {
        if (has_row && !(flags & flag))
            return 0;
        return format == GLES_FORMAT_NONE ? 0 : (GLint)gles_format_get_channel_bits(word, channel);
    };
    switch (pname) {
    case GL_RENDERBUFFER_WIDTH: *params = (GLint)image.width; return;
    case GL_RENDERBUFFER_HEIGHT: *params = (GLint)image.height; return;
    case GL_RENDERBUFFER_INTERNAL_FORMAT:
        *params = format == GLES_FORMAT_NONE ? GL_RGBA4
                  : has_row                  ? (GLint)gles_format_row_get(format)->internal_format
                                             : 0;
        return;
    case GL_RENDERBUFFER_SAMPLES: *params = (GLint)image.samples; return;
    case GL_RENDERBUFFER_RED_SIZE: *params = colour(0, GLES_FORMAT_FLAG_HAS_RGB); return;
    case GL_RENDERBUFFER_GREEN_SIZE: *params = colour(1, GLES_FORMAT_FLAG_HAS_RGB); return;
    case GL_RENDERBUFFER_BLUE_SIZE: *params = colour(2, GLES_FORMAT_FLAG_HAS_RGB); return;
    case GL_RENDERBUFFER_ALPHA_SIZE: *params = colour(3, GLES_FORMAT_FLAG_HAS_ALPHA); return;
    case GL_RENDERBUFFER_DEPTH_SIZE:
        *params = has_row && (flags & GLES_FORMAT_FLAG_HAS_DEPTH) ? (GLint)gles_format_get_channel_bits(word, 0) : 0;
        return;
    case GL_RENDERBUFFER_STENCIL_SIZE:
        *params = has_row && (flags & GLES_FORMAT_FLAG_HAS_STENCIL) && format >= GLESP_FIRST_STENCIL_ROW &&
                          format <= GLESP_LAST_STENCIL_ROW
                      ? 8
                      : 0;
        return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
}

/* ---- Context and share-group state ---- */

namespace {

void glesp_release_instance(gles_shared_object *object, void *user)
{
    gles_object_release_instance(object, static_cast<gles_context *>(user));
}

void glesp_drop_name(gles_shared_object *object, void *)
{
    gles_object_release(object);
}

} // namespace

int gles_renderbuffer_context_init(gles_context *ctx)
{
    gles_renderbuffer_context_state &s = glesp_state(ctx);
    s.bound = nullptr;
    gles_object_cache_init(&s.cache);
    const int status =
        cmem_pool_init(&s.instance_pool, ctx->cctx, sizeof(gles_renderbuffer_instance), GLESP_RB_CHANNEL);
    if (status != 0)
        return status;
    s.pool_ready = 1;
    return 0;
}

void gles_renderbuffer_context_term(gles_context *ctx)
{
    gles_renderbuffer_context_state &s = glesp_state(ctx);
    if (!s.pool_ready)
        return;
    glesp_set_binding(ctx, nullptr);
    gles_object_cache_clear(&s.cache);
    gles_object_namespace &ns = glesp_names(ctx);
    pthread_mutex_lock(&ns.mutex);
    gles_object_namespace_foreach(&ns, glesp_release_instance, ctx);
    pthread_mutex_unlock(&ns.mutex);
    cmem_pool_term(&s.instance_pool);
    s.pool_ready = 0;
}

int gles_renderbuffer_share_group_init(gles_context *ctx, gles_share_group *group)
{
    gles_renderbuffer_share_state &s = group->renderbuffers;
    int status = gles_object_namespace_init(ctx, &s.names);
    if (status != 0)
        return status;
    status = cmem_pool_init(&s.pool, ctx->cctx, sizeof(gles_renderbuffer), GLESP_RB_CHANNEL);
    if (status != 0) {
        gles_object_namespace_term(&s.names);
        return status;
    }
    s.pool_ready = 1;
    return 0;
}

void gles_renderbuffer_share_group_term(gles_share_group *group)
{
    gles_renderbuffer_share_state &s = group->renderbuffers;
    if (!s.pool_ready)
        return;
    gles_object_namespace_foreach(&s.names, glesp_drop_name, nullptr);
    gles_object_namespace_term(&s.names);
    cmem_pool_term(&s.pool);
    s.pool_ready = 0;
}
