/* Texture images supplied by EGL: a pbuffer bound with eglBindTexImage
 * becomes one level of the 2D texture at the active unit until
 * eglReleaseTexImage, a redefinition of the texture or the surface's
 * destruction ends the binding. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

namespace {

inline void glesp_both_flags(gles_texture_instance *instance, uint32_t set, uint32_t clear)
{
    gles_texture *t = gles_texture_of(instance);
    __atomic_fetch_and(&t->base.flags, ~clear, __ATOMIC_ACQ_REL);
    __atomic_fetch_or(&t->base.flags, set, __ATOMIC_ACQ_REL);
    instance->flags = (instance->flags & ~clear) | set;
    gles_texture_selection_changed(instance->base.ctx);
}

/* Takes one shared image over into the instance and its storage slot. */
void glesp_take_over(gles_texture_instance *instance, uint32_t index)
{
    gles_image_instance *image = instance->images[index];
    gles_image *shared = gles_texture_of(instance)->images[index];
    if (!image || !shared)
        return;
    gles_texture_image_refresh(image, shared);
    gles_texture_storage_update_slot(instance, index);
}

} // namespace

int gles_texture_set_external_images(gles_texture_instance *instance, uint32_t level, uint32_t count,
                                     cobj_surface_template *const *templates, gles_format_index row,
                                     cobj_pixel_format pixel_format, uint32_t kind, const int32_t *crop,
                                     uint32_t extra1, uint32_t extra2)
{
    int result = gles_texture_make_writable(instance, level, count - 1);
    if (result != 0)
        return result;
    gles_texture *t = gles_texture_of(instance);
    gles_texture_release_images(instance);
    uint32_t done = 0;
    for (; done < count; ++done) {
        const uint32_t index = (uint32_t)t->faces * (level + (uint32_t)t->levels * done);
        gles_image *shared = t->images[index] ? t->images[index] : gles_texture_image_create(t, index);
        if (!shared || (!instance->images[index] && !gles_texture_instance_image_create(instance, index)))
            break;
        uint32_t width, height, depth;
        cobj_surface_template_get_dimensions(templates[done], &width, &height, &depth);
        shared->format = row;
        shared->pixel_format = pixel_format;
        gles_image_set_template(shared, templates[done]);
        gles_image_set_alt_template(shared, nullptr);
        shared->samples = 0;
        shared->width = width;
        shared->height = (uint16_t)height;
        shared->depth = (uint16_t)depth;
        cdeps_tracker_set_tag(&instance->images[index]->own_tracker, 2);
    }
    if (done < count) {
        result = 2;
    } else {
        glesp_both_flags(instance, GLES_TEXTURE_EGL_SUPPLIED | (kind == 0 ? GLES_TEXTURE_EGL_SURFACE : GLES_TEXTURE_EGL_IMAGE),
                         crop ? 0u : (uint32_t)GLES_TEXTURE_EGL_CROP);
        if (crop) {
            glesp_both_flags(instance, GLES_TEXTURE_EGL_CROP, 0);
            for (uint32_t i = 0; i < 4; ++i)
                t->egl_crop[i] = (uint32_t)crop[i];
        }
        t->crop_extras[0] = crop ? extra1 : 0;
        t->crop_extras[1] = crop ? extra2 : 0;
        t->external_layout =
            (uint32_t)((cobj_surface_template_get_format(templates[0]) & COBJ_FORMAT_LAYOUT_MASK) >> COBJ_FORMAT_LAYOUT_SHIFT);
        int mipmapped, own;
        gles_texture_drop_descriptors(instance, 1);
        if (!gles_texture_instance_sync(instance) ||
            !gles_texture_select_descriptor(instance, 1, instance->base.ctx->textures.active_unit, &mipmapped, &own))
            result = 2;
    }
    /* A failure still publishes: the images were released. */
    gles_texture_end_write(instance, 1);
    return result;
}

void gles_texture_end_surface_binding(gles_texture_instance *instance, uint32_t index)
{
    gles_texture *t = gles_texture_of(instance);
    const uint32_t n = (uint32_t)t->levels * t->layers * t->faces;
    if (index < n && t->images[index]) {
        gles_image_set_template(t->images[index], nullptr);
        if (index < (uint32_t)instance->levels * instance->layers * instance->faces)
            glesp_take_over(instance, index);
    }
    glesp_both_flags(instance, 0, GLES_TEXTURE_EGL_SUPPLIED | GLES_TEXTURE_EGL_SURFACE);
}

void gles_texture_release_egl_binding(gles_texture_instance *instance)
{
    gles_texture *t = gles_texture_of(instance);
    const uint32_t n = (uint32_t)t->levels * t->layers * t->faces;
    for (uint32_t i = 0; i < n; ++i) {
        if (t->images[i] && t->images[i]->tmpl) {
            gles_texture_end_surface_binding(instance, i);
            break;
        }
    }
    instance->base.ctx->textures.pending_egl_release = t->base.name;
    instance->base.ctx->textures.egl_release_pending = 1;
}

int gles_egl_bind_tex_image_gles(gles_context *ctx, cobj_surface_template *tmpl, cdeps_tracker *tracker,
                                 int32_t level, int32_t mipmap, uint32_t *name)
{
    if (!tmpl || level < 0 || level >= 15)
        return 3;
    uint32_t width, height, depth;
    cobj_surface_template_get_dimensions(tmpl, &width, &height, &depth);
    const uint32_t limit = 8192u >> level;
    if (width > limit || height > limit || depth != 1)
        return 3;
    cobj_pixel_format word = cobj_surface_template_get_format(tmpl);
    cobj_pixel_format row_word;
    const gles_format_index row = gles_format_row_from_pixel_format(&word, &row_word);
    if (row > GLES_FORMAT_LAST_ROW)
        return 3;
    gles_texture_instance *instance = gles_texture_bound(ctx, GLES_TEXTURE_2D);
    int result = gles_texture_set_external_images(instance, (uint32_t)level, 1, &tmpl, row, word, 0, nullptr, 0, 0);
    if (result == 0 && tracker)
        result = gles_tracker_wait_all(ctx, tracker);
    if (result != 0)
        return result == 3 ? 3 : 2;
    /* Level 0 of a mipmapped pbuffer would generate the other levels here
     * once textures can generate mipmaps. */
    ZUNO_UNUSED(mipmap);
    *name = gles_texture_of(instance)->base.name;
    return 0;
}

int gles_egl_release_tex_image_gles(gles_context *ctx, uint32_t name, uint32_t index)
{
    gles_texture_instance *instance;
    if (name == 0) {
        instance = ctx->textures.bindings[GLES_TEXTURE_2D][GLES_TEXTURE_DEFAULT_ENTRY];
        cutils_refcount_retain(&instance->base.ref);
    } else {
        instance = gles_texture_get_instance(ctx, name);
        if (!instance)
            return 3;
    }
    gles_texture *t = gles_texture_of(instance);
    pthread_mutex_lock(&t->base.mutex);
    int result = 3;
    const uint32_t flags = __atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE);
    const uint32_t images = (uint32_t)t->levels * t->layers * t->faces;
    if ((flags & GLES_TEXTURE_EGL_SURFACE) && (flags & GLES_TEXTURE_EGL_SUPPLIED) && index < images &&
        t->images[index] && t->images[index]->tmpl) {
        if (instance->base.version != t->base.version && !gles_texture_instance_sync(instance)) {
            result = 2;
        } else {
            gles_image_instance *image = instance->images[index];
            result = image ? cdeps_tracker_prepare_cpu_access(image->fb.tracker, nullptr) : 0;
            if (result == 0) {
                gles_texture_end_surface_binding(instance, index);
                gles_texture_drop_descriptors(instance, 1);
            }
        }
    }
    gles_texture_end_write(instance, result == 0);
    gles_object_release(&instance->base);
    return result;
}

void gles_texture_get_crop_size(gles_texture_instance *instance, uint32_t *width, uint32_t *height)
{
    cobj_crop crop = {};
    if (instance->storage && !cobj_surface_template_get_crop(instance->storage, &crop))
        crop = {};
    *width = crop.width;
    *height = crop.height;
}

/* ---- Shader-writable storage ---- */

namespace {

/* Moves one image onto a new shader-writable template holding its
 * contents: 0 or an internal result (the image unchanged). */
int glesp_image_make_writable(gles_context *ctx, gles_image *shared, gles_image_instance *image)
{
    if (gles_format_is_compressed_layout(shared->pixel_format))
        return 3; /* the CPU can neither read nor write that layout */
    int status = gles_tracker_wait_writes(ctx, image->fb.tracker);
    if (status != 0)
        return status;
    cobj_surface_template *tmpl =
        cobj_surface_template_create(ctx->cctx, GLES_IMAGE_TEMPLATE_FLAGS_WRITABLE, shared->width,
                                     shared->height, shared->depth, shared->pixel_format, GLES_IMAGE_USAGE);
    if (!tmpl)
        return 1;
    cobj_surface_instance *src = cobj_surface_template_get_instance(shared->tmpl);
    cobj_surface_instance *dst = cobj_surface_template_get_instance(tmpl);
    status = src && dst ? cobj_surface_instance_copy(src, dst) : 2;
    cobj_surface_instance_release(src);
    cobj_surface_instance_release(dst);
    if (status == 0) {
        cdeps_tracker_reset(image->fb.tracker);
        cdeps_tracker_set_tag(image->fb.tracker, 2);
        gles_image_set_template(shared, tmpl);
    } else {
        status = 3;
    }
    cobj_surface_template_release(tmpl);
    return status;
}

} // namespace

int gles_texture_make_shader_writable(gles_texture_instance *instance, int keep)
{
    (void)keep; /* compute work keeps the templates' creation flags as made */
    if (instance->flags & GLES_TEXTURE_SHADER_WRITABLE)
        return 0;
    gles_texture *t = gles_texture_of(instance);
    int status = gles_texture_make_writable_base(instance);
    if (status != 0)
        return status;
    uint32_t changed = 0;
    if (!(__atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE) & GLES_TEXTURE_SHADER_WRITABLE)) {
        const uint32_t count = (uint32_t)instance->levels * instance->layers * instance->faces;
        for (uint32_t i = 0; i < count && status == 0; ++i) {
            gles_image *shared = t->images[i];
            gles_image_instance *image = instance->images[i];
            /* Images EGL supplies stay shared with their producer. */
            if (!shared || !shared->tmpl || !image || (instance->flags & GLES_TEXTURE_EGL_SUPPLIED))
                continue;
            status = glesp_image_make_writable(instance->base.ctx, shared, image);
            if (status == 0) {
                glesp_take_over(instance, i);
                changed = 1;
            }
        }
        if (status == 0)
            glesp_both_flags(instance, GLES_TEXTURE_SHADER_WRITABLE, 0);
    } else {
        instance->flags |= GLES_TEXTURE_SHADER_WRITABLE;
    }
    if (changed)
        gles_texture_drop_descriptors(instance, 1);
    gles_texture_end_write(instance, changed);
    return status;
}
