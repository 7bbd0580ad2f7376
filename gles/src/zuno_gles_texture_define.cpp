/* Image definition and the two-dimensional image commands: glTexImage2D,
 * glCompressedTexImage2D (with the paletted formats of ES 1.1),
 * glTexSubImage2D, glCompressedTexSubImage2D, glCopyTexImage2D and
 * glCopyTexSubImage2D. Every command validates in a fixed order (the first
 * failing check is recorded and changes nothing), then runs make-writable,
 * the write and end-write on the texture bound at the active unit. */
#include <string.h>

#include "gles/src/zuno_gles_mipmap.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

// Indices into the format table, so they must move with it. Row 21 is kept as two surfaces: the
// main one, and a second one in row 19's format that is filled by reading the same source as row
// 22.
const uint32_t GLESP_ROW_DEPTH32F_STENCIL8 = 21;
const uint32_t GLESP_ROW_STENCIL_PART = 22;
const uint32_t GLESP_ROW_STENCIL8 = 19;

inline uint32_t glesp_api(const gles_context *ctx)
{
    return ctx->api_kind == GLES_API_ES1 ? 0 : 1;
}

inline bool glesp_row_is_3d_astc(gles_format_index row)
{
    return row >= 62 && row <= 81;
}

/* The ASTC rows, 2D and 3D: their extensions make the uncompressed and copy
 * image commands a wrong operation for them, where other compressed formats
 * are simply not those commands' formats. */
inline bool glesp_row_is_astc(gles_format_index row)
{
    return row >= 34 && row <= 81;
}

/* The layout of a new image: the texture's first image with storage
 * decides, so that every image of a texture shares one layout. */
uint32_t glesp_choose_layout(gles_texture_instance *instance, gles_format_index row, int *cfb)
{
    gles_texture *t = gles_texture_of(instance);
    // *cfb reports whether the caller may ask for the CFB layout; it starts from the target and
    // the texture's flags and is narrowed below.
    const uint32_t flags = __atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE);
    const uint32_t target = instance->target;
    *cfb = !(flags & (GLES_TEXTURE_EGL_SURFACE | GLES_TEXTURE_PLAIN)) &&
           (target == GLES_TEXTURE_2D || target == GLES_TEXTURE_CUBE || target == GLES_TEXTURE_2D_ARRAY ||
            target == GLES_TEXTURE_CUBE_ARRAY);
    if (glesp_texture_layout_override != 0) {
        *cfb = 0;
        return glesp_texture_layout_override;
    }
    // Levels, layers and faces are scanned in index order and the first image that has a template
    // decides; images without storage are passed over.
    const uint32_t n = (uint32_t)t->levels * t->layers * t->faces;
    for (uint32_t i = 0; i < n; ++i) {
        const gles_image *image = t->images[i];
        if (!image || !image->tmpl)
            continue;
        const uint32_t layout = cobj_format_layout(image->pixel_format);
        // CFB is not returned as a layout: the answer is tiled with *cfb left as it was, and the
        // caller's word lookup can choose CFB from that. With a linear sibling the linear layout
        // comes back and *cfb is cleared, so the new image does not ask for CFB beside it.
        if (layout == COBJ_LAYOUT_CFB)
            return COBJ_LAYOUT_TILED;
        *cfb = 0;
        return layout;
    }
    ZUNO_UNUSED(row);
    return COBJ_LAYOUT_TILED;
}

/* The write of a definition: into `tmpl` at (x, y, z) for the image's size
 * (or the surface source's). 1, or 0 after recording the error. */
int glesp_define_write(gles_texture_instance *instance, uint32_t index, cobj_surface_template *tmpl,
                       cdeps_tracker *tracker, uint32_t x, uint32_t y, uint32_t z, uint32_t width, uint32_t height,
                       uint32_t depth, gles_format_index source_format, const void *source, uint32_t kind,
                       cdeps_tracker *source_tracker)
{
    gles_context *ctx = instance->base.ctx;
    if (kind == GLES_SOURCE_SURFACE) {
        // For a copy, `source` is a gles_copy_source, and its clipped size replaces the caller's,
        // which is the size of the whole image.
        const gles_copy_source *s = static_cast<const gles_copy_source *>(source);
        width = s->width;
        height = s->height;
        depth = s->depth;
        // Rotations 1 and 3 swap the axes: the source rectangle was taken in the framebuffer's own
        // orientation, so one of 100 by 50 is written as 50 by 100.
        if (ctx->fb.read && (ctx->fb.read->rotation == 1 || ctx->fb.read->rotation == 3)) {
            const uint32_t w = width;
            width = height;
            height = w;
        }
        if (width == 0 || height == 0 || depth == 0)
            return 0;
    }
    cmar_event *event = nullptr;
    cobj_surface_instance *written = gles_texture_write_region(ctx, tmpl, x, y, z, width, height, depth, tracker,
                                                               source_format, source, kind, source_tracker, &event);
    if (!written)
        return 0;
    if (event) {
        gles_texture_set_image_job(gles_texture_of(instance), index, event);
        instance->images[index]->write_stamp = ctx->fb.frame_serial;
        cmar_event_release(event);
    }
    cobj_surface_instance_release(written);
    return 1;
}

/* The end of a definition: the context's record and the storage slot
 * follow the shared image (the slot of a generated level is its caller's).
 * 1. */
int glesp_define_refresh(gles_texture_instance *instance, uint32_t index, gles_image_instance *image,
                         gles_image *shared, uint32_t kind, uint32_t *changed)
{
    const uint32_t mask = gles_texture_image_refresh(image, shared);
    const int slot = kind != GLES_SOURCE_GENERATED && gles_texture_storage_update_slot(instance, index);
    if (slot || mask)
        gles_texture_drop_descriptors(instance, 1);
    *changed |= mask | (uint32_t)slot;
    return 1;
}

} // namespace

/* ---- Image definition ---- */

int gles_texture_define_image(gles_texture_instance *instance, uint32_t index, uint32_t x, uint32_t y, uint32_t z,
                              uint32_t width, uint32_t height, uint32_t depth, uint32_t samples,
                              gles_format_index source_format, gles_format_index format, uint32_t type_word,
                              const void *source, uint32_t kind, cdeps_tracker *source_tracker, uint32_t *changed)
{
    // Works in stages: end EGL sharing, find or create the two image records, reuse or create the
    // storage, write the source, and last fill in the shared record. An allocation or write that
    // fails returns before the last stage, so the shared record does not take on the new format,
    // size or templates. The caller has to hold the texture writable and pass *changed on to
    // gles_texture_end_write.
    gles_context *ctx = instance->base.ctx;
    gles_texture *t = gles_texture_of(instance);
    *changed = 0;
    /* A bound pbuffer is not the application's to redefine: the binding
     * ends and the definition makes storage of the texture's own. */
    const uint32_t egl_flags = __atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE);
    const uint32_t bound_surface = GLES_TEXTURE_EGL_SURFACE | GLES_TEXTURE_EGL_SUPPLIED;
    if ((egl_flags & bound_surface) == bound_surface) {
        gles_texture_release_egl_binding(instance);
        *changed = 1;
    } else if ((egl_flags & GLES_TEXTURE_EGL_IMAGE) &&
               (instance->target == GLES_TEXTURE_2D || instance->target == GLES_TEXTURE_CUBE)) {
        /* An EGLImage sibling that is redefined stops sharing: its other
         * images get storage of the texture's own, this one is made anew. */
        uint32_t detached = 0;
        const int result = gles_texture_detach_external_images(instance, &detached, 1, index);
        *changed |= detached;
        // *changed is merged before this test, so images detached ahead of a failure are still
        // reported to the caller.
        if (result != 0) {
            gles_set_error_from_result(ctx, result);
            return 0;
        }
    }
    // `image` is this context's record and `shared` the one the contexts have in common; the index
    // is the same in both arrays. Either may be missing the first time a level is defined.
    gles_image_instance *image = instance->images[index];
    if (!image)
        image = gles_texture_instance_image_create(instance, index);
    gles_image *shared = t->images[index];
    if (image && !shared) {
        shared = gles_texture_image_create(t, index);
        if (shared)
            *changed = 1;
    }
    if (!image || !shared) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    // The job belongs to the contents being replaced; glesp_define_write records a new one if its
    // write yields an event.
    gles_image_set_last_job(shared, nullptr);
    /* Marking looks for a texture with no storage yet: an image that has
     * some already answers it. */
    if (!image->fb.tmpl)
        gles_texture_mark_small(instance, index, width, height, depth);

    // A multisampled surface carries its sample count in the depth: samples 4 gives a template
    // depth of 4, and a plain 2D image keeps depth 1. The comparisons and the shared record below
    // use this value as well.
    const uint32_t template_depth = samples ? samples : depth;
    cobj_surface_template *tmpl = nullptr;       /* one reference */
    cobj_surface_template *stencil_tmpl = nullptr;
    cobj_pixel_format word = 0;
    // A zero dimension is a legal definition without storage: word stays 0 and both templates stay
    // null, and that is what the shared record receives.
    if (width != 0 && height != 0 && depth != 0) {
        int cfb;
        const uint32_t layout = glesp_choose_layout(instance, format, &cfb);
        // CFB needs both the permission from glesp_choose_layout and the global switch. The last
        // argument tells whether both sides are at least 128, which holds for 128 by 128 but not
        // for 256 by 64.
        word = gles_format_get_pixel_format(format, 0, layout, cfb && glesp_texture_cfb_layout_enabled,
                                            width > 127 && height > 127);
        // Storage is reused when size, samples and format agree. The words have to be compatible,
        // not equal, which is why `word` is taken from the old storage afterwards. For the
        // external YUV row type_word has to agree too.
        const bool keep = image->fb.tmpl && image->fb.width == width && image->fb.height == height &&
                          image->fb.depth == template_depth && cobj_format_is_compatible(image->fb.pixel_format, word) &&
                          image->fb.samples == samples && image->fb.format == format &&
                          (format != GLES_FORMAT_EXTERNAL_YUV || shared->type_word == type_word);
        // The shared record must already say the same as this context's record, since this path
        // writes none of its fields. Row 21 is left out because its stencil surface is made below,
        // and so is an image that still has a second template to drop.
        if (keep && !source && shared->tmpl == image->fb.tmpl && !shared->alt_tmpl &&
            format != GLESP_ROW_DEPTH32F_STENCIL8 && shared->format == format && shared->type_word == type_word &&
            shared->pixel_format == image->fb.pixel_format && shared->width == width && shared->height == height &&
            shared->depth == template_depth && shared->samples == (int16_t)samples) {
            /* The same image again with its contents left undefined (a
             * generated level, each time): only what a definition resets. */
            cdeps_tracker_set_tag(image->fb.tracker, 2);
            return glesp_define_refresh(instance, index, image, shared, kind, changed);
        }
        if (keep) {
            // The extra reference gives `tmpl` the same ownership as a newly created template, so
            // the releases further down fit both cases.
            tmpl = image->fb.tmpl;
            cobj_surface_template_retain(tmpl);
            word = image->fb.pixel_format;
        } else {
            /* An allocation marks its instance immutable before it
             * defines the images. */
            const uint32_t flags = ((__atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE) | instance->flags) &
                                    (GLES_TEXTURE_IMMUTABLE | GLES_TEXTURE_PLAIN)) ==
                                               (GLES_TEXTURE_IMMUTABLE | GLES_TEXTURE_PLAIN) &&
                                           !(gles_format_flags(format) & GLES_FORMAT_FLAG_COMPRESSED)
                                       ? GLES_IMAGE_TEMPLATE_FLAGS_WRITABLE
                                       : GLES_IMAGE_TEMPLATE_FLAGS;
            // Row 19 holds stencil values, hence its own usage. The writable flags chosen above
            // need both the immutable and the plain bit, looked for in the shared and the instance
            // flags together, and a format that is not compressed.
            tmpl = cobj_surface_template_create(ctx->cctx, flags, width, height, template_depth, word,
                                                format == GLESP_ROW_STENCIL8 ? GLES_IMAGE_USAGE_STENCIL
                                                                              : GLES_IMAGE_USAGE);
            if (!tmpl) {
                gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
                return 0;
            }
        }
        if (format == GLESP_ROW_DEPTH32F_STENCIL8) {
            stencil_tmpl = cobj_surface_template_create(ctx->cctx, GLES_IMAGE_TEMPLATE_FLAGS, width, height,
                                                        template_depth,
                                                        gles_format_get_pixel_format(GLESP_ROW_STENCIL8, 0, 1, 0, 0),
                                                        GLES_IMAGE_USAGE_STENCIL);
            // Status 1 stands for a failed template here and skips the tracker creation; it is
            // recorded as GPU memory running out, while other values go through the general
            // translation.
            int status = stencil_tmpl ? gles_image_instance_create_stencil_tracker(image) : 1;
            if (status != 0) {
                if (stencil_tmpl)
                    cobj_surface_template_release(stencil_tmpl);
                cobj_surface_template_release(tmpl);
                if (status == 1)
                    gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
                else
                    gles_set_error_from_result(ctx, status);
                return 0;
            }
        }
        if (!source) {
            /* Contents undefined: nothing to order against. */
            cobj_surface_instance_release(cobj_surface_template_get_instance(tmpl));
            cdeps_tracker_set_tag(image->fb.tracker, 2);
        } else {
            /* A copy from a surface names the format it writes: the
             * storage word alone does not tell every row apart. */
            int ok = glesp_define_write(instance, index, tmpl, image->fb.tracker, x, y, z, width, height, depth,
                                        kind == GLES_SOURCE_SURFACE ? format : source_format, source, kind,
                                        source_tracker);
            // The same source is read a second time as row 22 for the stencil surface, with a
            // tracker of its own. A failed main write skips it.
            if (ok && stencil_tmpl)
                ok = glesp_define_write(instance, index, stencil_tmpl, image->fb.stencil_tracker, x, y, z, width,
                                        height, depth, GLESP_ROW_STENCIL_PART, source, kind, source_tracker);
            if (!ok) {
                if (stencil_tmpl)
                    cobj_surface_template_release(stencil_tmpl);
                cobj_surface_template_release(tmpl);
                return 0;
            }
        }
    }

    // From here on the function returns success: the shared record takes the new definition in one
    // go, and the refresh then brings this context's record in line with it.
    shared->format = format;
    shared->type_word = type_word;
    shared->pixel_format = word;
    shared->width = width;
    shared->height = (uint16_t)height;
    shared->depth = (uint16_t)template_depth;
    shared->samples = (int16_t)samples;
    gles_image_set_template(shared, tmpl);
    // Set even when null, so the stencil surface of an earlier row 21 definition does not outlive
    // a change of format.
    gles_image_set_alt_template(shared, stencil_tmpl);
    if (tmpl)
        cobj_surface_template_release(tmpl);
    if (stencil_tmpl)
        cobj_surface_template_release(stencil_tmpl);

    return glesp_define_refresh(instance, index, image, shared, kind, changed);
}

/* ---- Validation helpers ---- */

/* Size and level checks of a 2D image (steps 6 and 7 of the validator). */
static int glesp_check_2d_size(gles_context *ctx, uint32_t target, uint32_t face, int32_t level, int32_t width,
                               int32_t height, uint32_t *index)
{
    // The level is tested first: it bounds the shift, and the callers have refused negative levels
    // already. 8192 >> 13 is 1, so level 13 admits 1 by 1 at most, and level 3 admits 1024.
    if (target == GLES_TEXTURE_2D) {
        if (level > 13) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
            return 0;
        }
        if (width > (8192 >> level) || height > (8192 >> level)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
            return 0;
        }
        *index = (uint32_t)level;
        return 1;
    }
    // What is not a 2D texture counts as a cube face: at most 4096 at level 0, hence level 12 as
    // the last, and square. Six faces are stored per level, so face 2 of level 3 has index 20.
    if (level > 12) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
        return 0;
    }
    if (width > (4096 >> level) || width != height || height > (4096 >> level)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        return 0;
    }
    *index = face + 6 * (uint32_t)level;
    return 1;
}

// The order settles which error is recorded when several arguments are wrong: a negative width
// with an unknown target is GL_INVALID_VALUE, not GL_INVALID_ENUM. *target_index and *index may be
// used when 1 is returned.
int gles_tex_image_2d_validate(gles_context *ctx, GLenum target, GLint level, GLsizei width, GLsizei height,
                               GLint border, uint32_t *target_index, uint32_t *index)
{
    if (width < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_WIDTH);
        return 0;
    }
    if (height < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_HEIGHT);
        return 0;
    }
    if (border != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_BORDER);
        return 0;
    }
    if (level < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
        return 0;
    }
    int32_t t;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_2D, target, &t, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return 0;
    }
    *target_index = (uint32_t)t;
    return glesp_check_2d_size(ctx, (uint32_t)t, face, level, width, height, index);
}

// Turns a format table reason into a GL error: an unknown format or type is an enum error, a pair
// that does not go together a wrong operation. Other reasons record nothing, so a bad internal
// format has to be handled by the caller, as gles_tex_image_resolve_format does.
void gles_tex_image_format_error(gles_context *ctx, uint32_t kind)
{
    switch (kind) {
    case GLES_FORMAT_BAD_FORMAT: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_FORMAT); break;
    case GLES_FORMAT_BAD_TYPE: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TYPE); break;
    case GLES_FORMAT_BAD_COMBINATION: gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_COMBINATION); break;
    default: break;
    }
}

gles_format_index gles_tex_image_resolve_format(gles_context *ctx, GLenum internalformat, GLenum format, GLenum type)
{
    uint32_t reason = 0;
    const gles_format_index row = gles_format_from_unsized(internalformat, format, type, glesp_api(ctx), &reason);
    if (row != GLES_FORMAT_NONE)
        return row;
    if (reason == GLES_FORMAT_BAD_INTERNAL_FORMAT) {
        /* A paletted or ASTC format counts as the wrong command here; any
         * other compressed format (ETC) is simply not an internal format of
         * this command, a value error. */
        const gles_format_index c = gles_format_find_compressed(glesp_api(ctx), internalformat);
        if (c != GLES_FORMAT_NONE && ((gles_format_flags(c) & GLES_FORMAT_FLAG_PALETTED) || glesp_row_is_astc(c)))
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_COMPRESSED_INTERNAL);
        else
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_INTERNAL_FORMAT);
    } else {
        gles_tex_image_format_error(ctx, reason);
    }
    return GLES_FORMAT_NONE;
}

// Other formats pass at once. Depth and stencil data is accepted for 2D textures and 2D arrays,
// and for cubes and cube arrays when the context's kind is GLES_API_ES2; for a 3D texture, for
// example, it is a wrong operation.
int gles_tex_image_check_depth_target(gles_context *ctx, uint32_t target, GLenum format)
{
    if (format != GL_STENCIL_INDEX && format != GL_DEPTH_COMPONENT && format != GL_DEPTH_STENCIL)
        return 1;
    if (target == GLES_TEXTURE_2D || target == GLES_TEXTURE_2D_ARRAY ||
        (ctx->api_kind == GLES_API_ES2 && (target == GLES_TEXTURE_CUBE || target == GLES_TEXTURE_CUBE_ARRAY)))
        return 1;
    gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_FORMAT);
    return 0;
}

// Returns 1 when the command is blocked and the error is recorded, the reverse of the checks
// around it, where 0 means failure. That happens when the pixel local storage capability is set
// and the draw framebuffer uses this texture.
int gles_texture_pls_blocks(gles_context *ctx, gles_texture_instance *instance)
{
    gles_framebuffer *fb = ctx->fb.draw;
    if ((ctx->capabilities & GLES_CAP_PIXEL_LOCAL_STORAGE) && fb && gles_fb_uses_object(fb, instance)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_PLS);
        return 1;
    }
    return 0;
}

/* Where the data of an upload comes from: 1 with the kind and source, or 0
 * after the unpack checks recorded an error. `unpack` receives the buffer
 * source when one is bound. */
int gles_texture_resolve_source(gles_context *ctx, gles_format_index source_row, uint32_t width, uint32_t height,
                                uint32_t depth, const void *pixels, gles_unpack_source *unpack, const void **source,
                                uint32_t *kind, cdeps_tracker **tracker)
{
    *kind = GLES_SOURCE_CLIENT;
    *source = pixels;
    *tracker = nullptr;
    // An empty image has no data to read, so the unpack checks are skipped and the pointer is
    // passed through unread.
    if (width == 0 || height == 0 || depth == 0)
        return 1;
    // With an unpack buffer bound the GL pointer is really a byte offset into it, so it goes in as
    // a number and the resolver gives back the storage and the final offset.
    uint64_t offset = (uint64_t)(uintptr_t)pixels;
    cobj_surface_instance *storage = nullptr;
    if (!gles_pixel_unpack_resolve(ctx, source_row, width, height, depth, &storage, &offset, tracker))
        return 0;
    // *source then points at the caller's `unpack`, which has to stay alive until the write is
    // done.
    if (storage) {
        unpack->storage = storage;
        unpack->offset = offset;
        *source = unpack;
        *kind = GLES_SOURCE_BUFFER;
    }
    return 1;
}

// Second half of the 2D definitions, after their own validation. The source is resolved before the
// texture is made writable; once that has succeeded, gles_texture_end_write has to follow, with or
// without a successful definition.
void gles_tex_image_2d_define(gles_context *ctx, uint32_t width, uint32_t height, uint32_t target, uint32_t index,
                              gles_format_index source_row, gles_format_index row, const void *pixels)
{
    gles_texture_instance *instance = gles_texture_bound(ctx, target);
    if (gles_texture_pls_blocks(ctx, instance))
        return;
    // Undoes the index rule of glesp_check_2d_size: cube index 20 is level 3.
    const uint32_t level = target == GLES_TEXTURE_2D ? index : index / 6;
    ctx->upload_3d = 0;
    gles_unpack_source unpack;
    const void *source;
    uint32_t kind;
    cdeps_tracker *source_tracker;
    if (!gles_texture_resolve_source(ctx, source_row, width, height, 1, pixels, &unpack, &source, &kind, &source_tracker))
        return;
    if (gles_texture_prepare_level_rewrite(instance, index) != 0) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return;
    }
    int status = gles_texture_make_writable(instance, level, 0);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return;
    }
    uint32_t changed = 0;
    // Mipmaps are generated from the new image, so that step waits for a successful definition;
    // its changes join the same end-write.
    if (gles_texture_define_image(instance, index, 0, 0, 0, width, height, 1, 0, source_row, row, 0, source, kind,
                                  source_tracker, &changed))
        changed |= gles_texture_auto_mipmap(instance, index);
    gles_texture_end_write(instance, changed);
}

/* ---- glTexImage2D and glCompressedTexImage2D ---- */

void gles_tex_image2d(gles_context *ctx, GLenum target, GLint level, GLint internalformat, GLsizei width,
                      GLsizei height, GLint border, GLenum format, GLenum type, const void *pixels)
{
    const gles_format_index row = gles_tex_image_resolve_format(ctx, (GLenum)internalformat, format, type);
    if (row == GLES_FORMAT_NONE)
        return;
    uint32_t t, index;
    if (!gles_tex_image_2d_validate(ctx, target, level, width, height, border, &t, &index) ||
        !gles_tex_image_check_depth_target(ctx, t, format))
        return;
    // A size within the GL limits can still be refused for this format; that is reported as out of
    // memory, not as a bad value.
    if (!gles_format_is_supported(row, (uint32_t)width, (uint32_t)height, 1)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_TEX_MSG_ADDRESS_RANGE);
        return;
    }
    uint32_t reason = 0;
    const int srgb = (gles_format_flags(row) & GLES_FORMAT_FLAG_SRGB) != 0;
    // The row of the client's data, which can differ from the storage row; it follows the
    // storage's sRGB flag. The combination was accepted above, so without a row of its own the
    // data is taken to be in the storage format, and `reason` is not looked at.
    gles_format_index source_row = gles_format_from_format_type(format, type, srgb, glesp_api(ctx), &reason);
    if (source_row == GLES_FORMAT_NONE)
        source_row = row;
    gles_tex_image_2d_define(ctx, (uint32_t)width, (uint32_t)height, t, index, source_row, row, pixels);
}

void gles_compressed_tex_image2d(gles_context *ctx, GLenum target, GLint level, GLenum internalformat,
                                 GLsizei width, GLsizei height, GLint border, GLsizei imageSize, const void *data)
{
    const gles_format_index row = gles_format_find_compressed(glesp_api(ctx), internalformat);
    if (row == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_FORMAT);
        return;
    }
    if (glesp_row_is_3d_astc(row)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_FORMAT);
        return;
    }
    if (imageSize < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_SIZE);
        return;
    }
    // One paletted call can define several levels, so the ordinary level and size checks do not
    // fit and the function does its own.
    if (gles_format_flags(row) & GLES_FORMAT_FLAG_PALETTED) {
        gles_compressed_tex_image_2d_paletted(ctx, target, level, width, height, 1, border, row, data, imageSize);
        return;
    }
    uint32_t t, index;
    if (!gles_tex_image_2d_validate(ctx, target, level, width, height, border, &t, &index))
        return;
    if ((uint32_t)imageSize != gles_compressed_image_size(row, (uint32_t)width, (uint32_t)height, 1)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_IMAGE_SIZE);
        return;
    }
    if (!gles_format_is_supported(row, (uint32_t)width, (uint32_t)height, 1)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_TEX_MSG_ADDRESS_RANGE);
        return;
    }
    // Source and storage row are the same: the blocks are not converted from another format.
    gles_tex_image_2d_define(ctx, (uint32_t)width, (uint32_t)height, t, index, row, row, data);
}

/* ---- Paletted images ---- */

static void glesp_palette_block_destroy(cutils_refcount *ref)
{
    // Header and data are one allocation, so freeing the header's address frees both.
    cmem_heap_free(CUTILS_CONTAINER_OF(ref, gles_palette_block, ref));
}

// Defines level 0 and, for a negative `level`, the smaller ones too from one data block: the
// palette, then the indices of the levels from large to small. The total size is checked before
// the texture is touched.
void gles_compressed_tex_image_2d_paletted(gles_context *ctx, GLenum target, GLint level, GLsizei width,
                                           GLsizei height, GLsizei depth, GLint border, gles_format_index row,
                                           const void *data, GLsizei image_size)
{
    int32_t t;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_2D, target, &t, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    if (width < 0 || height < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_WIDTH);
        return;
    }
    if (depth < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DEPTH);
        return;
    }
    /* Further levels are given as a negative level: positive ones are refused. */
    const uint32_t extra = (uint32_t)-level;
    if (t == GLES_TEXTURE_CUBE) {
        if (width != height || width > 4096) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
            return;
        }
        // This refuses positive levels as well: level 1 becomes 4294967295 as `extra`, while level
        // -2 gives 2, that is three levels.
        if (extra > 12) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
            return;
        }
    } else {
        if (width > 8192 || height > 8192) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
            return;
        }
        if (extra > 13) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
            return;
        }
    }
    if (border != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_BORDER);
        return;
    }
    if (!data)
        return;
    if (width == 0 || height == 0 || depth == 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        return;
    }
    // For GL_PALETTE4_RGB8_OES with 4 by 4 texels and level -1: 16 entries of 3 bytes are 48, the
    // indices take 8 bytes for 4 by 4 and 2 for 2 by 2, so image_size must be 58.
    const uint64_t palette = (uint64_t)gles_palette_entry_count(row) * gles_palette_entry_size(row);
    uint64_t expected = palette;
    for (uint32_t i = 0; i <= extra; ++i) {
        // Each side is halved per level and stops at 1: 8 by 2 becomes 4 by 1, then 2 by 1.
        const uint64_t w = (uint64_t)width >> i ? (uint64_t)width >> i : 1;
        const uint64_t h = (uint64_t)height >> i ? (uint64_t)height >> i : 1;
        const uint64_t d = (uint64_t)depth >> i ? (uint64_t)depth >> i : 1;
        expected += d * gles_palette_index_bytes(row, w * h);
    }
    if ((uint64_t)image_size != expected) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_IMAGE_SIZE);
        return;
    }
    gles_palette_block *block =
        static_cast<gles_palette_block *>(cmem_heap_alloc(ctx->heap, sizeof(gles_palette_block) + (size_t)image_size));
    if (!block) {
        gles_set_error_from_result(ctx, 2);
        return;
    }
    cutils_refcount_init(&block->ref, glesp_palette_block_destroy);
    block->data = reinterpret_cast<uint8_t *>(block + 1);
    block->size = (uint64_t)image_size;
    block->offset = 0;
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)t);
    int status = gles_texture_make_writable(instance, extra, 0);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        cutils_refcount_release(&block->ref);
        return;
    }
    // The copy gives the block its own bytes, so the block does not depend on the application's
    // pointer.
    memcpy(block->data, data, (size_t)image_size);
    uint32_t changed = 0;
    uint32_t w = (uint32_t)width, h = (uint32_t)height, d = (uint32_t)depth;
    const uint32_t faces = instance->faces;
    for (uint32_t i = 0; i <= extra; ++i) {
        uint32_t level_changed = 0;
        // The source is the block itself, not its bytes: the write needs the palette at the start
        // together with the level's offset. A level that fails ends the loop; the earlier ones
        // stay defined and are published.
        if (!gles_texture_define_image(instance, face + faces * i, 0, 0, 0, w, h, d, 0, row, row, 0, block,
                                       GLES_SOURCE_CLIENT, nullptr, &level_changed))
            break;
        changed |= level_changed;
        // The offset counts index bytes and leaves the palette out: for the 4 by 4 image with one
        // further level, that level is read at 8 and the offset ends at 10.
        block->offset += gles_palette_index_bytes(row, (uint64_t)w * h * d);
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
        d = d > 1 ? d / 2 : 1;
    }
    cutils_refcount_release(&block->ref);
    gles_texture_end_write(instance, changed);
}

/* ---- glTexSubImage2D and glCompressedTexSubImage2D ---- */

/* The image of a sub-image command: makes the bound texture writable and
 * finds the image; null after recording the error (137 for an image
 * without storage, the write then ended). */
static gles_image_instance *glesp_begin_sub_image(gles_context *ctx, gles_texture_instance *instance, uint32_t index)
{
    // A non-null result leaves the write open: from then on the caller has to reach
    // gles_texture_end_write on each path, errors included. After a null result there is nothing
    // to end.
    int status = gles_texture_make_writable_base(instance);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return nullptr;
    }
    // The index comes from the GL limits, not from this texture, so it can lie beyond its image
    // array and is tested first.
    gles_image_instance *image =
        index < (uint32_t)instance->levels * instance->layers * instance->faces ? instance->images[index] : nullptr;
    if (!image || !image->fb.tmpl) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_NO_IMAGE);
        gles_texture_end_write(instance, 0);
        return nullptr;
    }
    return image;
}

/* Uploads a checked sub-rectangle and ends the write. */
static void glesp_sub_image_upload(gles_context *ctx, gles_texture_instance *instance, gles_image_instance *image,
                                   uint32_t index, int32_t x, int32_t y, int32_t width, int32_t height,
                                   gles_format_index source_row, const void *pixels)
{
    ctx->upload_3d = 0;
    uint32_t changed = 0;
    // An empty rectangle is legal: nothing is read or written, yet the slot, mipmap and end-write
    // steps below still run.
    if (width > 0 && height > 0) {
        gles_unpack_source unpack;
        const void *source;
        uint32_t kind;
        cdeps_tracker *source_tracker;
        // A null client pointer writes nothing and ends the write. Offset 0 in an unpack buffer is
        // not caught by that test, since `source` then points at `unpack`.
        if (!gles_texture_resolve_source(ctx, source_row, (uint32_t)width, (uint32_t)height, 1, pixels, &unpack,
                                         &source, &kind, &source_tracker) ||
            !source) {
            gles_texture_end_write(instance, 0);
            return;
        }
        // Row 21 data fills two surfaces. The stencil surface goes first, and a failure there
        // leaves the main one unwritten.
        if (source_row == GLESP_ROW_DEPTH32F_STENCIL8 && image->fb.stencil_template) {
            cobj_surface_instance *s = gles_texture_write_image_2d(
                ctx, instance, index, image->fb.stencil_template, (uint32_t)x, (uint32_t)y, (uint32_t)width,
                (uint32_t)height, image->fb.stencil_tracker, GLESP_ROW_STENCIL_PART, source, kind, source_tracker);
            if (!s) {
                gles_texture_end_write(instance, 0);
                return;
            }
            cobj_surface_instance_release(s);
        }
        cobj_surface_instance *w =
            gles_texture_write_image_2d(ctx, instance, index, image->fb.tmpl, (uint32_t)x, (uint32_t)y,
                                        (uint32_t)width, (uint32_t)height, image->fb.tracker, source_row, source,
                                        kind, source_tracker);
        if (!w) {
            gles_texture_end_write(instance, 0);
            return;
        }
        cobj_surface_instance_release(w);
    }
    /* The surface is shared: other contexts see the data without catching
     * up, so only a changed storage slot is published. */
    if (gles_texture_storage_update_slot(instance, index)) {
        gles_texture_drop_descriptors(instance, 0);
        changed = 1;
    }
    changed |= gles_texture_auto_mipmap(instance, index);
    gles_texture_end_write(instance, changed);
}

// The format and size checks need the image's own row and dimensions, so they come after the
// texture was made writable; that is why each refusal there ends the write with 0 changes.
void gles_tex_sub_image2d(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                          GLsizei width, GLsizei height, GLenum format, GLenum type, const void *pixels)
{
    int32_t t;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_2D, target, &t, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    if (level < 0 || level > (t == GLES_TEXTURE_2D ? 13 : 12)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
        return;
    }
    const uint32_t index = t == GLES_TEXTURE_2D ? (uint32_t)level : face + 6 * (uint32_t)level;
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)t);
    if (gles_texture_prepare_level_rewrite(instance, index) != 0) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return;
    }
    gles_image_instance *image = glesp_begin_sub_image(ctx, instance, index);
    if (!image)
        return;
    const gles_format_index row = image->fb.format;
    uint32_t reason = 0;
    const int srgb = (gles_format_flags(row) & GLES_FORMAT_FLAG_SRGB) != 0;
    // The source row follows the image's sRGB flag, as in gles_tex_image2d, but here a pair
    // without a row is an error.
    const gles_format_index source_row = gles_format_from_format_type(format, type, srgb, glesp_api(ctx), &reason);
    if (source_row == GLES_FORMAT_NONE) {
        gles_tex_image_format_error(ctx, reason);
        gles_texture_end_write(instance, 0);
        return;
    }
    reason = gles_format_check_upload(row, image->fb.pixel_format, glesp_api(ctx), format, type, 0);
    if (reason != 0) {
        gles_tex_image_format_error(ctx, reason);
        gles_texture_end_write(instance, 0);
        return;
    }
    uint32_t message = 0;
    // The sums are made in 64 bits, as xoffset + width can exceed a GLsizei. In an image 64 wide,
    // xoffset 60 takes a width of 4 and refuses 5.
    if (width < 0)
        message = GLESP_TEX_MSG_WIDTH;
    else if (height < 0)
        message = GLESP_TEX_MSG_HEIGHT;
    else if (xoffset < 0 || yoffset < 0 || (int64_t)xoffset + width > (int64_t)image->fb.width ||
             (int64_t)yoffset + height > (int64_t)image->fb.height)
        message = GLESP_TEX_MSG_DIMENSIONS;
    if (message != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
        gles_texture_end_write(instance, 0);
        return;
    }
    glesp_sub_image_upload(ctx, instance, image, index, xoffset, yoffset, width, height, source_row, pixels);
}

void gles_compressed_tex_sub_image2d(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                     GLsizei width, GLsizei height, GLenum format, GLsizei imageSize,
                                     const void *data)
{
    if (width < 0 || height < 0 || level < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE,
                       width < 0 ? GLESP_TEX_MSG_WIDTH : height < 0 ? GLESP_TEX_MSG_HEIGHT : GLESP_TEX_MSG_LEVEL);
        return;
    }
    int32_t t;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_2D, target, &t, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    uint32_t index;
    if (!glesp_check_2d_size(ctx, (uint32_t)t, face, level, width, height, &index))
        return;
    const gles_format_index row = gles_format_find_compressed(glesp_api(ctx), format);
    if (row == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_FORMAT);
        return;
    }
    if (imageSize < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_SIZE);
        return;
    }
    if (glesp_row_is_3d_astc(row)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_FORMAT);
        return;
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)t);
    gles_image_instance *image = glesp_begin_sub_image(ctx, instance, index);
    if (!image)
        return;
    // Rows 23 to 33 use these 4 by 4 blocks; for the ASTC rows gles_format_get_astc_block supplies
    // the block size.
    uint32_t error = 0, message = 0;
    uint32_t bw = 4, bh = 4, bd = 1;
    // The blocks are stored unconverted, so the data has to be in exactly the image's format.
    if (image->fb.format != row) {
        error = GLES_INVALID_OPERATION;
        message = GLESP_TEX_MSG_FORMAT_MISMATCH;
    } else if (!(row >= 23 && row <= 33) && !gles_format_get_astc_block(row, &bw, &bh, &bd)) {
        error = GLES_INVALID_OPERATION;
        message = GLESP_TEX_MSG_DIMENSIONS;
    } else {
        const int64_t right = (int64_t)xoffset + width, bottom = (int64_t)yoffset + height;
        // The corner must lie on a block boundary, and each side must be whole blocks or end at
        // the image's edge. With 4 by 4 blocks in an image 10 wide, xoffset 8 with width 2 ends at
        // 10 and passes; xoffset 4 with width 2 ends at 6 and is refused.
        const bool aligned = xoffset >= 0 && yoffset >= 0 && xoffset % (int32_t)bw == 0 &&
                             yoffset % (int32_t)bh == 0 &&
                             (width % (int32_t)bw == 0 || right == (int64_t)image->fb.width) &&
                             (height % (int32_t)bh == 0 || bottom == (int64_t)image->fb.height) &&
                             right <= (int64_t)image->fb.width && bottom <= (int64_t)image->fb.height;
        if (!aligned) {
            error = GLES_INVALID_OPERATION;
            message = GLESP_TEX_MSG_DIMENSIONS;
        } else if ((uint32_t)imageSize != gles_compressed_image_size(row, (uint32_t)width, (uint32_t)height, 1)) {
            error = GLES_INVALID_VALUE;
            message = GLESP_TEX_MSG_IMAGE_SIZE;
        }
    }
    if (error != 0) {
        gles_set_error(ctx, error, message);
        gles_texture_end_write(instance, 0);
        return;
    }
    glesp_sub_image_upload(ctx, instance, image, index, xoffset, yoffset, width, height, row, data);
}

/* ---- glCopyTexImage2D and glCopyTexSubImage2D ---- */

int gles_texture_read_views_ok(gles_context *ctx)
{
    // A read framebuffer with several views cannot be copied from; a null one is let through here.
    if (ctx->fb.read && ctx->fb.read->view_count > 1) {
        gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_TEX_MSG_VIEWS);
        return 0;
    }
    return 1;
}

// Reads the source first and touches the texture last. The image gets the full requested size even
// where the rectangle leaves the framebuffer; the write covers just the clipped part.
void gles_copy_tex_image2d(gles_context *ctx, GLenum target, GLint level, GLenum internalformat, GLint x, GLint y,
                           GLsizei width, GLsizei height, GLint border)
{
    uint32_t message = 0;
    if (width < 0)
        message = GLESP_TEX_MSG_WIDTH;
    else if (height < 0)
        message = GLESP_TEX_MSG_HEIGHT;
    else if (border != 0)
        message = GLESP_TEX_MSG_BORDER;
    else if (level < 0)
        message = GLESP_TEX_MSG_LEVEL;
    if (message != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
        return;
    }
    int32_t t;
    uint32_t face, index;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_2D, target, &t, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    if (!glesp_check_2d_size(ctx, (uint32_t)t, face, level, width, height, &index) || !gles_texture_read_views_ok(ctx))
        return;
    int unsized = 0;
    const gles_format_index row = gles_format_find_copy_destination(internalformat, &unsized);
    if (row == GLES_FORMAT_NONE) {
        /* RGB9_E5, STENCIL_INDEX8 and the ASTC formats are texture formats a
         * copy cannot produce (a wrong operation); anything else, other
         * compressed formats included, is not a copy format at all (an enum
         * error). */
        const gles_format_index c = gles_format_find_compressed(glesp_api(ctx), internalformat);
        const bool known = internalformat == GL_RGB9_E5 || internalformat == GL_STENCIL_INDEX8 ||
                           (c != GLES_FORMAT_NONE && glesp_row_is_astc(c));
        gles_set_error(ctx, known ? GLES_INVALID_OPERATION : GLES_INVALID_ENUM, GLESP_TEX_MSG_INTERNAL_FORMAT);
        return;
    }
    if (!gles_fb_validate_read(ctx))
        return;
    gles_framebuffer *fb = ctx->fb.read;
    // The rectangle is first turned into the framebuffer's own orientation and then clipped in
    // place to its size, so r may end up empty.
    const int32_t in[4] = { x, y, width, height };
    int32_t r[4];
    gles_fb_rotate_rect(ctx, 1, in, r);
    gles_copy_clip_rect(&r[0], &r[1], &r[2], &r[3], (int32_t)fb->width, (int32_t)fb->height);
    // Zeroed because an empty rectangle skips the read: source.instance is then null, which below
    // means a definition without contents.
    gles_copy_source source = {};
    cdeps_tracker *source_tracker = nullptr;
    cmar_event *flushed = nullptr;
    if (r[2] > 0 && r[3] > 0 && !gles_fb_get_read_source(ctx, gles_format_get_hw_format(row, 0), unsized, r, &source,
                                                         &source_tracker, &flushed))
        return;
    gles_copy_order order;
    // Once begun, the order has to be closed with gles_copy_order_end, and its tracker, not
    // source_tracker, goes into the write. If it cannot begin, the source surface is given back at
    // once.
    if (!gles_copy_order_begin(&order, ctx, source_tracker, flushed)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        cobj_surface_instance_release(source.instance);
        return;
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)t);
    // -1 marks a block by pixel local storage, whose error is recorded already; positive values
    // still have to be translated.
    int status = gles_texture_pls_blocks(ctx, instance) ? -1 : gles_texture_make_writable(instance, (uint32_t)level, 0);
    if (status > 0)
        gles_texture_result_to_error(ctx, status);
    if (status == 0) {
        uint32_t changed = 0;
        // Negative x and y lie outside the framebuffer, so the write is moved by that much: with x
        // = -10, width 100 and a framebuffer at least 90 wide, texel columns 10 to 99 are filled
        // and the image is still 100 wide.
        gles_texture_define_image(instance, index, (uint32_t)(x < 0 ? -x : 0), (uint32_t)(y < 0 ? -y : 0), 0,
                                  (uint32_t)width, (uint32_t)height, 1, 0, GLES_FORMAT_NONE, row, 0,
                                  source.instance ? &source : nullptr, GLES_SOURCE_SURFACE, order.tracker, &changed);
        gles_texture_end_write(instance, changed);
    }
    gles_copy_order_end(&order);
    cobj_surface_instance_release(source.instance);
}

// The checks come in three groups: the arguments alone, then the read framebuffer, then the image,
// which needs the write to be open.
void gles_copy_tex_sub_image2d(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x,
                               GLint y, GLsizei width, GLsizei height)
{
    int32_t t;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_2D, target, &t, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    uint32_t message = 0;
    if (level < 0 || level > (t == GLES_TEXTURE_2D ? 13 : 12))
        message = GLESP_TEX_MSG_LEVEL;
    else if (width < 0)
        message = GLESP_TEX_MSG_WIDTH;
    else if (height < 0)
        message = GLESP_TEX_MSG_HEIGHT;
    else if (xoffset < 0 || yoffset < 0)
        message = GLESP_TEX_MSG_DIMENSIONS;
    if (message != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
        return;
    }
    if (!gles_texture_read_views_ok(ctx))
        return;
    const uint32_t index = t == GLES_TEXTURE_2D ? (uint32_t)level : face + 6 * (uint32_t)level;
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)t);
    gles_image_instance *image = glesp_begin_sub_image(ctx, instance, index);
    if (!image)
        return;
    /* Pixels cannot be copied into compressed blocks. */
    if (gles_format_flags(image->fb.format) & GLES_FORMAT_FLAG_COMPRESSED) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_COMPRESSED_INTERNAL);
        gles_texture_end_write(instance, 0);
        return;
    }
    if ((int64_t)xoffset + width > (int64_t)image->fb.width || (int64_t)yoffset + height > (int64_t)image->fb.height) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        gles_texture_end_write(instance, 0);
        return;
    }
    // The copy is an argument of gles_texture_end_write, so it runs first and its result tells
    // whether there is something to publish.
    gles_texture_end_write(instance, gles_texture_copy_from_read_framebuffer(ctx, instance, index, xoffset, yoffset,
                                                                             0, x, y, width, height));
}
