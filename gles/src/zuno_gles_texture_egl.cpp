/* Texture images shared with EGL: a pbuffer bound with eglBindTexImage
 * becomes one level of the 2D texture at the active unit until
 * eglReleaseTexImage, a redefinition of the texture or the surface's
 * destruction ends the binding; an EGLImage becomes the image of a 2D or
 * external texture (glEGLImageTargetTexture2DOES); a level of a 2D texture
 * or cube map face becomes an EGLImage's surface (eglCreateImageKHR). A
 * redefinition gives the texture private copies of what it shared. */
#include <string.h>

#include "egl/zuno_egl.h"
#include "gles/src/zuno_gles_mipmap.h"
#include "gles/src/zuno_gles_priv.h"

// Swaps the surface templates behind a texture's images, taking them from EGL, giving one to EGL
// or replacing shared ones with private copies. An image has two sides: the gles_image in the
// texture and the gles_image_instance in a context's texture instance. Writers make the texture
// writable, change the shared side, bring the instance side into step, drop stale descriptors and
// close with gles_texture_end_write. Functions return small internal result codes with 0 for
// success; only glEGLImageTargetTexture2DOES turns them into GL errors here, and the EGL entry
// points keep the application's recorded error unchanged.
#define GLESP_MSG_TARGET 53u
#define GLESP_MSG_DIMENSIONS 80u
#define GLESP_MSG_BAD_EGL_IMAGE 128u
#define GLESP_MSG_EGL_IMAGE_FORMAT 129u
/* Largest width and height of an EGLImage a texture takes. */
#define GLESP_EGL_IMAGE_MAX_SIZE 8192u

namespace {

// Changes the shared flags and the instance's copy together, then reports that the descriptor
// choice may differ. Code here reads sometimes one copy and sometimes the other, so updating just
// one would make the paths disagree.
inline void glesp_both_flags(gles_texture_instance *instance, uint32_t set, uint32_t clear)
{
    gles_texture *t = gles_texture_of(instance);
    // Atomic read-modify-write steps leave bits outside the two masks as other threads set them.
    // Clearing comes first, so a bit named in both masks ends up set.
    __atomic_fetch_and(&t->base.flags, ~clear, __ATOMIC_ACQ_REL);
    __atomic_fetch_or(&t->base.flags, set, __ATOMIC_ACQ_REL);
    instance->flags = (instance->flags & ~clear) | set;
    gles_texture_selection_changed(instance->base.ctx);
}

/* Takes one shared image over into the instance and its storage slot. */
void glesp_take_over(gles_texture_instance *instance, uint32_t index)
{
    // There is no bounds check: the caller must have tested index against both image arrays. A
    // missing image on either side leaves nothing to do.
    gles_image_instance *image = instance->images[index];
    gles_image *shared = gles_texture_of(instance)->images[index];
    if (!image || !shared)
        return;
    // The refresh must precede the storage update, which works from the instance and so needs the
    // image's new state.
    gles_texture_image_refresh(image, shared);
    gles_texture_storage_update_slot(instance, index);
}

} // namespace

// Replaces all images of the texture with count templates, one per layer, at one level. The count
// must be at least 1, because count - 1 is passed on and templates[0] is read. Kind 0 marks a
// pbuffer, any other value an EGLImage; a null crop means uncropped. Returns 0 or an internal
// result, and on failure the old images are already gone unless the first step failed.
int gles_texture_set_external_images(gles_texture_instance *instance, uint32_t level, uint32_t count,
                                     cobj_surface_template *const *templates, gles_format_index row,
                                     cobj_pixel_format pixel_format, uint32_t kind, const int32_t *crop,
                                     uint32_t extra1, uint32_t extra2)
{
    // Failure here returns without gles_texture_end_write, since no write was opened; from here on
    // every path must reach that call.
    int result = gles_texture_make_writable(instance, level, count - 1);
    if (result != 0)
        return result;
    gles_texture *t = gles_texture_of(instance);
    gles_texture_release_images(instance);
    uint32_t done = 0;
    for (; done < count; ++done) {
        // Images are ordered by face, then level, then layer, and this picks face 0. With 1 face
        // and 4 levels, level 2 of layer 1 is 1 * (2 + 4 * 1) = 6.
        const uint32_t index = (uint32_t)t->faces * (level + (uint32_t)t->levels * done);
        gles_image *shared = t->images[index] ? t->images[index] : gles_texture_image_create(t, index);
        // Both sides must exist before the template is set. Breaking leaves done below count,
        // which is how the code after the loop recognises the failure.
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
        // The kind decides who may end the sharing: gles_egl_release_tex_image_gles accepts only a
        // texture marked GLES_TEXTURE_EGL_SURFACE. Without a crop the flag of an earlier cropped
        // image is cleared, so its stale egl_crop values are no longer announced.
        glesp_both_flags(instance, GLES_TEXTURE_EGL_SUPPLIED | (kind == 0 ? GLES_TEXTURE_EGL_SURFACE : GLES_TEXTURE_EGL_IMAGE),
                         crop ? 0u : (uint32_t)GLES_TEXTURE_EGL_CROP);
        if (crop) {
            glesp_both_flags(instance, GLES_TEXTURE_EGL_CROP, 0);
            for (uint32_t i = 0; i < 4; ++i)
                t->egl_crop[i] = (uint32_t)crop[i];
        }
        // Reset even without a crop, so extras of the previous image do not carry over.
        t->crop_extras[0] = crop ? extra1 : 0;
        t->crop_extras[1] = crop ? extra2 : 0;
        // The first template alone decides the layout recorded for the whole texture.
        t->external_layout =
            (uint32_t)((cobj_surface_template_get_format(templates[0]) & COBJ_FORMAT_LAYOUT_MASK) >> COBJ_FORMAT_LAYOUT_SHIFT);
        int mipmapped, own;
        // Old descriptors describe the released surfaces, so they go before the sync and the
        // selection. Selecting one right away makes a failure part of this call's result instead
        // of leaving it to the first draw.
        gles_texture_drop_descriptors(instance, 1);
        if (!gles_texture_instance_sync(instance) ||
            !gles_texture_select_descriptor(instance, 1, instance->base.ctx->textures.active_unit, &mipmapped, &own))
            result = 2;
    }
    /* A failure still publishes: the images were released. */
    gles_texture_end_write(instance, 1);
    return result;
}

// Removes the surface from one image and clears the EGL marks. It neither drops descriptors nor
// publishes the change; the caller has to do both, as gles_egl_release_tex_image_gles does.
void gles_texture_end_surface_binding(gles_texture_instance *instance, uint32_t index)
{
    gles_texture *t = gles_texture_of(instance);
    const uint32_t n = (uint32_t)t->levels * t->layers * t->faces;
    if (index < n && t->images[index]) {
        gles_image_set_template(t->images[index], nullptr);
        // The instance can have fewer images than the texture, so its own count is tested before
        // its array is touched.
        if (index < (uint32_t)instance->levels * instance->layers * instance->faces)
            glesp_take_over(instance, index);
    }
    glesp_both_flags(instance, 0, GLES_TEXTURE_EGL_SUPPLIED | GLES_TEXTURE_EGL_SURFACE);
}

// Ends a pbuffer binding from the GL side and leaves a note in the context about which texture
// lost it.
void gles_texture_release_egl_binding(gles_texture_instance *instance)
{
    gles_texture *t = gles_texture_of(instance);
    const uint32_t n = (uint32_t)t->levels * t->layers * t->faces;
    for (uint32_t i = 0; i < n; ++i) {
        // Stopping at the first image with a template is enough: a binding supplies one image, and
        // other levels are generated only when that image is level 0, which comes first in the
        // array.
        if (t->images[i] && t->images[i]->tmpl) {
            gles_texture_end_surface_binding(instance, i);
            break;
        }
    }
    // Name 0 is valid here, as it stands for the default texture, so a separate flag tells whether
    // a release is pending.
    instance->base.ctx->textures.pending_egl_release = t->base.name;
    instance->base.ctx->textures.egl_release_pending = 1;
}

// Makes the pbuffer's surface one level of the 2D texture at the active unit. Returns 0, 3 when
// the surface or level cannot be used, or 2 for other failures; name receives the texture that
// gles_egl_release_tex_image_gles later needs.
int gles_egl_bind_tex_image_gles(gles_context *ctx, cobj_surface_template *tmpl, cdeps_tracker *tracker,
                                 int32_t level, int32_t mipmap, uint32_t *name)
{
    if (!tmpl || level < 0 || level >= 15)
        return 3;
    uint32_t width, height, depth;
    cobj_surface_template_get_dimensions(tmpl, &width, &height, &depth);
    // The size limit halves with each level: level 3 allows 8192 >> 3 = 1024, level 13 allows 1,
    // and level 14 gives 0, which refuses any surface with a nonzero size.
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
    // Work still pending on the surface is waited for before mipmap generation below reads level
    // 0.
    if (result == 0 && tracker)
        result = gles_tracker_wait_all(ctx, tracker);
    if (result != 0)
        return result == 3 ? 3 : 2;
    /* Level 0 of a mipmapped pbuffer under GL_GENERATE_MIPMAP gets its
     * other levels; the application's recorded error is kept. */
    if (level == 0 && mipmap && (instance->flags & GLES_TEXTURE_AUTO_MIPMAP) &&
        (gles_format_flags(row) & GLES_FORMAT_FLAG_MIPMAP_GENERATION)) {
        uint32_t code, message;
        gles_get_error_state(ctx, &code, &message);
        // Mipmap generation reports failure only through the GL error state. Clearing it first
        // lets the check below tell a new error from one the application has not fetched yet.
        gles_set_error_state(ctx, GLES_NO_ERROR, 0);
        gles_texture_generate_mipmap(instance);
        uint32_t failed, failed_message;
        gles_get_error_state(ctx, &failed, &failed_message);
        gles_set_error_state(ctx, code, message);
        if (failed != GLES_NO_ERROR)
            result = 2;
    }
    *name = gles_texture_of(instance)->base.name;
    // The name is already stored when only mipmap generation failed, because the surface is bound
    // by then and still has to be released.
    return result;
}

// Ends the binding made by gles_egl_bind_tex_image_gles; for a 2D texture the index equals the
// level. Returns 3 when that image is not a bound pbuffer, for example because a redefinition
// ended the binding earlier.
int gles_egl_release_tex_image_gles(gles_context *ctx, uint32_t name, uint32_t index)
{
    gles_texture_instance *instance;
    if (name == 0) {
        instance = ctx->textures.bindings[GLES_TEXTURE_2D][GLES_TEXTURE_DEFAULT_ENTRY];
        // The extra reference matches the one a lookup by name yields, so the single release at
        // the end balances both paths.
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
    // Both flags and a template are required: an EGLImage texture also carries
    // GLES_TEXTURE_EGL_SUPPLIED, but not the surface mark.
    if ((flags & GLES_TEXTURE_EGL_SURFACE) && (flags & GLES_TEXTURE_EGL_SUPPLIED) && index < images &&
        t->images[index] && t->images[index]->tmpl) {
        // An instance behind the shared version is synchronised first, since its image and tracker
        // could otherwise belong to an older definition.
        if (instance->base.version != t->base.version && !gles_texture_instance_sync(instance)) {
            result = 2;
        } else {
            gles_image_instance *image = instance->images[index];
            // The tracker must settle before the template is taken away, so that no work still
            // uses the surface when EGL gets it back. On failure the binding stays.
            result = image ? cdeps_tracker_prepare_cpu_access(image->fb.tracker, nullptr) : 0;
            if (result == 0) {
                gles_texture_end_surface_binding(instance, index);
                gles_texture_drop_descriptors(instance, 1);
            }
        }
    }
    // Called on every path, as it also ends the section begun by the mutex lock; a new version is
    // published only if the binding was removed.
    gles_texture_end_write(instance, result == 0);
    gles_object_release(&instance->base);
    return result;
}

void gles_texture_get_crop_size(gles_texture_instance *instance, uint32_t *width, uint32_t *height)
{
    // Without storage, or when the query fails, the size is 0 by 0; the crop is cleared again so
    // that a failed query cannot leave partial values.
    cobj_crop crop = {};
    if (instance->storage && !cobj_surface_template_get_crop(instance->storage, &crop))
        crop = {};
    *width = crop.width;
    *height = crop.height;
}

/* ---- Shader-writable storage ---- */

namespace {

/* Moves one image onto a new template (creation flags `flags`, usage
 * `usage`) holding its contents once its writes are done: 0 or an internal
 * result (the image unchanged). */
int glesp_image_copy_to_own(gles_context *ctx, gles_image *shared, gles_image_instance *image, uint32_t flags,
                            uint32_t usage)
{
    // This test and the wait come before anything is allocated, so an early return has nothing to
    // undo. Only the shared image gets the new template at the end: callers must follow success
    // with glesp_take_over to update the instance.
    if (gles_format_is_compressed_layout(shared->pixel_format))
        return 3; /* the CPU can neither read nor write that layout */
    /* Contents a failed batch left are taken as they are: the batch reports
     * its failure. */
    int status = gles_tracker_wait_rendered(ctx, image->fb.tracker);
    if (status != 0)
        return status;
    cobj_surface_template *tmpl =
        cobj_surface_template_create(ctx->cctx, flags, shared->width, shared->height, shared->depth,
                                     shared->pixel_format, usage);
    if (!tmpl)
        return 1;
    cobj_surface_instance *src = cobj_surface_template_get_instance(shared->tmpl);
    cobj_surface_instance *dst = cobj_surface_template_get_instance(tmpl);
    status = src && dst ? cobj_surface_instance_copy(src, dst) : 2;
    cobj_surface_instance_release(src);
    cobj_surface_instance_release(dst);
    if (status == 0) {
        /* A tracker shared with the other users of an exported surface
         * keeps their work; the image leaves it with the new template. */
        if (!image->shared_tracker) {
            cdeps_tracker_reset(image->fb.tracker);
            cdeps_tracker_set_tag(image->fb.tracker, 2);
        }
        // Replaces the template only after a successful copy, so a failed one leaves the old
        // contents in place.
        gles_image_set_template(shared, tmpl);
    } else {
        status = 3;
    }
    // Drops the reference from creation on both paths; after success the image keeps the template
    // through its own.
    cobj_surface_template_release(tmpl);
    return status;
}

} // namespace

int gles_texture_make_shader_writable(gles_texture_instance *instance, int keep)
{
    (void)keep; /* compute work keeps the templates' creation flags as made */
    // Repeated calls end here, so the copying is paid for once per texture rather than per use.
    if (instance->flags & GLES_TEXTURE_SHADER_WRITABLE)
        return 0;
    gles_texture *t = gles_texture_of(instance);
    int status = gles_texture_make_writable_base(instance);
    if (status != 0)
        return status;
    uint32_t changed = 0;
    // If another instance has already moved the images, only this instance's flag is missing, and
    // copying again would be wasted work.
    if (!(__atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE) & GLES_TEXTURE_SHADER_WRITABLE)) {
        const uint32_t count = (uint32_t)instance->levels * instance->layers * instance->faces;
        for (uint32_t i = 0; i < count && status == 0; ++i) {
            gles_image *shared = t->images[i];
            gles_image_instance *image = instance->images[i];
            /* Images EGL supplies stay shared with their producer. */
            if (!shared || !shared->tmpl || !image || (instance->flags & GLES_TEXTURE_EGL_SUPPLIED))
                continue;
            status = glesp_image_copy_to_own(instance->base.ctx, shared, image, GLES_IMAGE_TEMPLATE_FLAGS_WRITABLE,
                                             GLES_IMAGE_USAGE);
            if (status == 0) {
                glesp_take_over(instance, i);
                changed = 1;
            }
        }
        // A failure part way leaves the flag unset, so a later call tries again. Images moved
        // before it stay on their new templates, and changed makes sure they are published.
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

/* ---- EGLImages as texture images ---- */

void gles_egl_image_target_texture2d(gles_context *ctx, GLenum target, GLeglImageOES image)
{
    int32_t index;
    uint32_t face;
    /* One image makes one 2D image: layered targets and cube maps, which
     * the class mask lets through, are refused too. */
    if (!gles_texture_target_lookup(ctx, 0x1E, target, &index, &face) ||
        (index != GLES_TEXTURE_2D && index != GLES_TEXTURE_EXTERNAL)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)index);
    // Retains the image's surface template; every path after the null check must reach the release
    // at the end.
    cobj_surface_template *tmpl = eglp_image_retain_surface_current(image);
    if (!tmpl) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_BAD_EGL_IMAGE);
        return;
    }
    const bool external = index == GLES_TEXTURE_EXTERNAL;
    uint32_t width, height, depth;
    cobj_surface_template_get_dimensions(tmpl, &width, &height, &depth);
    cobj_pixel_format word = cobj_surface_template_get_format(tmpl);
    cobj_pixel_format row_word;
    const gles_format_index row = gles_format_row_from_pixel_format(&word, &row_word);
    int32_t crop[4];
    int32_t extra1 = 0, extra2 = 0;
    const int cropped = eglp_image_get_crop_rectangle(image, crop, &extra1, &extra2);
    // The order of these tests decides which error is recorded. External textures accept formats
    // without a table row, as well as crops; a 2D texture refuses both.
    if (row > GLES_FORMAT_LAST_ROW && !external) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_EGL_IMAGE_FORMAT);
    } else if (width > GLESP_EGL_IMAGE_MAX_SIZE || height > GLESP_EGL_IMAGE_MAX_SIZE) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_DIMENSIONS);
    } else if (cropped && !external) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_BAD_EGL_IMAGE);
    } else {
        const int result = gles_texture_set_external_images(instance, 0, 1, &tmpl, row, word, 1,
                                                            cropped ? crop : nullptr, (uint32_t)extra1,
                                                            (uint32_t)extra2);
        if (result != 0)
            gles_texture_result_to_error(ctx, result);
    }
    cobj_surface_template_release(tmpl);
}

// Gives the texture private surfaces in place of shared ones. Mode 0 keeps the contents of all
// images, mode 1 of all but index, any other mode of index alone. With index 2 of 4 levels, mode 1
// copies levels 0, 1 and 3 and empties level 2. The caller must already hold write access and
// publish afterwards; changed can be 1 even when an error is returned.
int gles_texture_detach_external_images(gles_texture_instance *instance, uint32_t *changed, uint32_t mode,
                                        uint32_t index)
{
    *changed = 0;
    if (instance->target != GLES_TEXTURE_2D && instance->target != GLES_TEXTURE_CUBE)
        return 3;
    gles_context *ctx = instance->base.ctx;
    gles_texture *t = gles_texture_of(instance);
    const uint32_t shared_count = (uint32_t)t->levels * t->layers * t->faces;
    const uint32_t count = (uint32_t)instance->levels * instance->layers * instance->faces;
    int result = 0;
    uint32_t any = 0;
    for (uint32_t i = 0; i < count && i < shared_count && result == 0; ++i) {
        gles_image *shared = t->images[i];
        gles_image_instance *image = instance->images[i];
        if (!shared || !shared->tmpl || !image)
            continue;
        const bool selected = mode == 0 || (mode == 1 ? i != index : i == index);
        if (selected) {
            result = gles_context_add_wait_dependency(ctx, image->fb.tracker);
            /* The copy waits for the writes and settles the tracker. */
            if (result == 0)
                result = glesp_image_copy_to_own(ctx, shared, image, GLES_IMAGE_TEMPLATE_FLAGS,
                                                 GLES_IMAGE_USAGE_STENCIL);
        } else {
            // An image whose contents are not kept still waits for its writes before its surface
            // is let go.
            result = gles_tracker_wait_writes(ctx, image->fb.tracker);
            if (result == 0) {
                if (!image->shared_tracker)
                    cdeps_tracker_reset(image->fb.tracker);
                gles_image_set_template(shared, nullptr);
            }
        }
        if (result == 0) {
            glesp_take_over(instance, i);
            any = 1;
        }
    }
    if (any) {
        gles_texture_drop_descriptors(instance, 1);
        // Read before the flags are cleared, because the crop test below needs the old value.
        const uint32_t flags = __atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE);
        glesp_both_flags(instance, 0, GLES_TEXTURE_EGL_SUPPLIED | GLES_TEXTURE_EGL_IMAGE | GLES_TEXTURE_EGL_CROP);
        if (flags & GLES_TEXTURE_EGL_CROP) {
            const cobj_crop none = {};
            if (instance->storage && cobj_surface_template_set_crop(instance->storage, 0, &none) != 0)
                gles_texture_drop_descriptors(instance, 1);
            t->crop_extras[0] = t->crop_extras[1] = 0;
        }
        *changed = 1;
    }
    return result;
}

namespace {

/* The one export both targets share: level `level` of face `face` of a
 * texture of `target` becomes an EGLImage's surface. */
int glesp_export_image(gles_context *ctx, uint32_t name, uint32_t target, uint32_t level, uint32_t face,
                       cobj_surface_template **out)
{
    *out = nullptr;
    const bool cube = target == GLES_TEXTURE_CUBE;
    // The index formed below is face + 6 * level for a cube map, so face 2 of level 3 is 20; a 2D
    // texture uses the level itself.
    if (name == 0 || level >= (cube ? 13u : 14u) || face >= (cube ? 6u : 1u))
        return 5;
    gles_texture_instance *instance = gles_texture_get_instance(ctx, name);
    if (!instance)
        return 5;
    /* An EGL call: the application's GL error stays as it was. */
    uint32_t saved_code, saved_message;
    gles_get_error_state(ctx, &saved_code, &saved_message);
    gles_set_error_state(ctx, 0, 0);
    int result = instance->target == target ? 0 : 5;
    const uint32_t index = cube ? face + 6u * level : level;
    if (result == 0)
        result = gles_texture_prepare_level_rewrite(instance, index);
    if (result == 0)
        result = gles_texture_make_shader_writable(instance, 0);
    // The preceding step closes its own write section, so write access is taken again here and
    // ended by the gles_texture_end_write at the bottom of the block.
    if (result == 0 && (result = gles_texture_make_writable_base(instance)) == 0) {
        gles_texture *t = gles_texture_of(instance);
        const uint32_t faces = cube ? 6u : 1u;
        const uint32_t scanned = faces * 13u + (cube ? 0u : 1u); /* the first 14 levels, or 13 of six faces */
        const uint32_t shared_count = (uint32_t)t->levels * t->layers * t->faces;
        bool complete = gles_texture_check_completeness(instance) == GLES_COMPLETE_MIPMAP;
        // Level 0 may also be exported from a texture that is not mipmap complete, provided it is
        // the only level: for 2D, image 0 must have a template and images 1 to 13 none; for a cube
        // map, the first 6 must and the rest must not.
        if (!complete && level == 0) {
            complete = true;
            for (uint32_t i = 0; i < scanned && i < shared_count && complete; ++i) {
                const bool has = t->images[i] && t->images[i]->tmpl;
                complete = i < faces ? has : !has;
            }
            // With fewer images than faces the loop ends early and could leave complete true, for
            // instance with no images at all.
            complete = complete && shared_count >= faces;
        }
        uint32_t flags_changed = 0;
        gles_image_instance *image =
            complete && index < (uint32_t)instance->levels * instance->faces ? instance->images[index] : nullptr;
        if (!image)
            result = 5;
        else if (instance->flags & GLES_TEXTURE_EGL_SUPPLIED)
            result = 4; /* its surface is itself an EGL image's */
        else
            result = gles_image_instance_prepare_export(image, out);
        if (result == 0) {
            // The EGLImage mark, not the surface mark, keeps gles_egl_release_tex_image_gles from
            // treating an exported texture as a bound pbuffer.
            glesp_both_flags(instance, GLES_TEXTURE_EGL_SUPPLIED | GLES_TEXTURE_EGL_IMAGE, 0);
            flags_changed = 1;
            result = gles_attachment_list_redeclare(&image->fb.attachments);
        }
        gles_texture_end_write(instance, flags_changed);
    }
    gles_object_release(&instance->base);
    uint32_t code, message;
    // The helpers' error is read before the application's is put back; an out-of-memory error
    // overrides whatever result was reached.
    gles_get_error_state(ctx, &code, &message);
    gles_set_error_state(ctx, saved_code, saved_message);
    if (code == GLES_OUT_OF_MEMORY)
        result = 2;
    // A surface can already be in out when a later step fails, so its reference is dropped and the
    // caller sees null with every error.
    if (result != 0 && *out) {
        cobj_surface_template_release(*out);
        *out = nullptr;
    }
    return result;
}

} // namespace

int gles_texture_export_image_2d(gles_context *ctx, uint32_t name, uint32_t level, cobj_surface_template **out)
{
    return glesp_export_image(ctx, name, GLES_TEXTURE_2D, level, 0, out);
}

int gles_texture_export_image_cube(gles_context *ctx, uint32_t name, uint32_t level, uint32_t face,
                                   cobj_surface_template **out)
{
    return glesp_export_image(ctx, name, GLES_TEXTURE_CUBE, level, face, out);
}
