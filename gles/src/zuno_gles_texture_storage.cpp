/* Immutable texture storage: glTexStorage2D, glTexStorage3D and the two
 * multisample forms. Each validates in a fixed order (the first failing
 * check is recorded and changes nothing), then the allocation drops every
 * image the bound texture had, marks it immutable and defines every level,
 * face and layer at once without contents. Immutability is one-way: once a
 * texture has immutable storage, every further specification is refused. */
#include "gles/src/zuno_gles_priv.h"

uint32_t glesp_texture_storage_fail_at;

namespace {

inline uint32_t glesp_api(const gles_context *ctx)
{
    return ctx->api_kind == GLES_API_ES1 ? 0 : 1;
}

inline void glesp_both_flags(gles_texture_instance *instance, uint32_t set, uint32_t clear)
{
    gles_texture *t = gles_texture_of(instance);
    __atomic_fetch_and(&t->base.flags, ~clear, __ATOMIC_ACQ_REL);
    __atomic_fetch_or(&t->base.flags, set, __ATOMIC_ACQ_REL);
    instance->flags = (instance->flags & ~clear) | set;
}

inline bool glesp_is_compressed(gles_format_index row)
{
    return row <= GLES_FORMAT_LAST_ROW && (gles_format_flags(row) & GLES_FORMAT_FLAG_COMPRESSED);
}

/* The row of a storage internal format: sized uncompressed and compressed
 * formats; paletted formats have no storage form. 0 when none. */
gles_format_index glesp_storage_row(gles_context *ctx, GLenum internalformat)
{
    gles_format_index row = gles_format_find_uncompressed(internalformat, glesp_api(ctx));
    if (row == GLES_FORMAT_NONE)
        row = gles_format_find_compressed(glesp_api(ctx), internalformat);
    if (gles_format_flags(row) & GLES_FORMAT_FLAG_PALETTED)
        return GLES_FORMAT_NONE;
    return row;
}

/* A multisample storage's row: something to render into. 0 when none. */
gles_format_index glesp_multisample_row(gles_context *ctx, GLenum internalformat)
{
    const gles_format_index row = glesp_storage_row(ctx, internalformat);
    const uint32_t renderable = GLES_FORMAT_FLAG_COLOR_RENDERABLE | GLES_FORMAT_FLAG_DEPTH_RENDERABLE |
                                GLES_FORMAT_FLAG_STENCIL_RENDERABLE;
    if (row == GLES_FORMAT_NONE || glesp_is_compressed(row) || !(gles_format_flags(row) & renderable))
        return GLES_FORMAT_NONE;
    return row;
}

/* The sample count to allocate: 1 with *samples replaced, or 0 after
 * recording the refusal. */
int glesp_choose_samples(gles_context *ctx, gles_format_index row, GLsizei *samples)
{
    if (*samples > 16) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_SAMPLES);
        return 0;
    }
    int32_t n = *samples;
    gles_error_report report = {};
    if (!gles_format_select_samples(row, &n, &report)) {
        gles_set_error(ctx, report.code, report.message);
        return 0;
    }
    *samples = n;
    return 1;
}

/* A 3D extent of at least one texel in each dimension: 1, or 0 after
 * recording the first that is not. */
int glesp_check_extent(gles_context *ctx, GLsizei width, GLsizei height, GLsizei depth)
{
    const uint32_t message = width < 1    ? GLESP_TEX_MSG_WIDTH_NOT_POSITIVE
                             : height < 1 ? GLESP_TEX_MSG_HEIGHT_NOT_POSITIVE
                             : depth < 1  ? GLESP_TEX_MSG_DEPTH_NOT_POSITIVE
                                          : 0u;
    if (message != 0)
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
    return message == 0;
}

inline uint32_t glesp_level_count(uint32_t size)
{
    uint32_t n = 0;
    for (; size; size >>= 1)
        ++n;
    return n;
}

} // namespace

/* ---- Dropping every image ---- */

void gles_texture_release_images(gles_texture_instance *instance)
{
    gles_texture *t = gles_texture_of(instance);
    const uint32_t flags = __atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE);
    if (flags & GLES_TEXTURE_EGL_SUPPLIED) {
        if (flags & GLES_TEXTURE_EGL_IMAGE) {
            glesp_both_flags(instance, 0, GLES_TEXTURE_EGL_SUPPLIED | GLES_TEXTURE_EGL_IMAGE);
            glesp_both_flags(instance, 0, GLES_TEXTURE_EGL_CROP);
            t->crop_extras[0] = t->crop_extras[1] = 0;
        } else {
            /* The pbuffer binding ends; EGL learns of it at end-write. */
            gles_texture_release_egl_binding(instance);
        }
    }
    const uint32_t shared_count = (uint32_t)t->levels * t->layers * t->faces;
    for (uint32_t i = 0; i < shared_count; ++i) {
        gles_image *image = t->images[i];
        if (!image)
            continue;
        gles_image_set_template(image, nullptr);
        gles_image_set_alt_template(image, nullptr);
        gles_image_set_last_job(image, nullptr);
        image->width = image->height = image->depth = 0;
        image->samples = 0;
    }
    const uint32_t count = (uint32_t)instance->levels * instance->layers * instance->faces;
    for (uint32_t i = 0; i < count && i < shared_count; ++i) {
        if (!instance->images[i] || !t->images[i])
            continue;
        gles_texture_image_refresh(instance->images[i], t->images[i]);
        gles_texture_storage_update_slot(instance, i);
    }
    gles_texture_drop_descriptors(instance, 1);
    gles_texture_selection_changed(instance->base.ctx);
}

/* ---- Level-by-level definition ---- */

int gles_texture_define_levels(gles_texture_instance *instance, uint32_t width, uint32_t height, uint32_t depth,
                               uint32_t samples, uint32_t levels, uint32_t layers, gles_format_index row,
                               uint32_t *changed)
{
    *changed = 0;
    for (uint32_t layer = 0; layer < layers; ++layer) {
        uint32_t w = width, h = height, d = depth;
        for (uint32_t level = 0; level < levels; ++level) {
            for (uint32_t face = 0; face < instance->faces; ++face) {
                const uint32_t index = gles_texture_image_index(instance, level, face, layer);
                if (glesp_texture_storage_fail_at && --glesp_texture_storage_fail_at == 0) {
                    gles_set_error(instance->base.ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
                    return 0;
                }
                uint32_t defined = 0;
                const int ok = gles_texture_define_image(instance, index, 0, 0, 0, w, h, d, samples, row, row, 0,
                                                         nullptr, GLES_SOURCE_CLIENT, nullptr, &defined);
                *changed |= defined;
                if (!ok)
                    return 0;
                *changed = 1;
            }
            w = w > 1 ? w >> 1 : 1;
            h = h > 1 ? h >> 1 : 1;
            d = d > 1 ? d >> 1 : 1;
        }
    }
    return 1;
}

/* ---- The allocation ---- */

void gles_texture_storage(gles_context *ctx, uint32_t width, uint32_t height, uint32_t depth, uint32_t samples,
                          uint32_t levels, uint32_t target, gles_format_index row, uint32_t fixed_locations)
{
    gles_texture_instance *instance = gles_texture_bound(ctx, target);
    gles_texture *t = gles_texture_of(instance);
    if (t->base.name == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_DEFAULT_TEXTURE);
        return;
    }
    if (gles_texture_pls_blocks(ctx, instance))
        return;
    uint32_t layers = 1, last_layer = 0;
    switch (target) {
    case GLES_TEXTURE_2D_ARRAY:
    case GLES_TEXTURE_2D_MS_ARRAY:
        layers = depth;
        last_layer = depth - 1;
        depth = 1;
        break;
    case GLES_TEXTURE_CUBE_ARRAY:
        layers = depth / 6;
        last_layer = depth - 1;
        depth = 1;
        break;
    default: break;
    }
    const int status = gles_texture_make_writable(instance, levels - 1, last_layer);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return;
    }
    gles_texture_release_images(instance);
    /* The instance is immutable first, so that the definitions make the
     * templates of immutable images; the shared texture only once every
     * image exists. */
    instance->flags |= GLES_TEXTURE_IMMUTABLE;
    uint32_t changed = 0;
    if (!gles_texture_define_levels(instance, width, height, depth, samples, levels, layers, row, &changed)) {
        /* Nothing half-made stays: the texture is mutable and empty again,
         * so a later allocation can succeed. */
        instance->flags &= ~GLES_TEXTURE_IMMUTABLE;
        gles_texture_release_images(instance);
        gles_texture_end_write(instance, 1);
        return;
    }
    uint32_t set = GLES_TEXTURE_IMMUTABLE;
    if (!glesp_is_compressed(row) && (instance->flags & GLES_TEXTURE_PLAIN))
        set |= GLES_TEXTURE_SHADER_WRITABLE;
    if (fixed_locations)
        set |= GLES_TEXTURE_FIXED_LOCATIONS;
    t->immutable_levels = (uint8_t)levels;
    /* Framebuffer completeness compares the sample locations of the
     * attached images. */
    for (uint32_t i = 0; i < (uint32_t)instance->levels * instance->layers * instance->faces; ++i)
        if (instance->images[i])
            instance->images[i]->fb.fixed_locations = fixed_locations ? 1u : 0u;
    glesp_both_flags(instance, set, GLES_TEXTURE_FIXED_LOCATIONS);
    gles_texture_drop_descriptors(instance, 1);
    gles_texture_end_write(instance, 1);
    ZUNO_UNUSED(changed);
}

/* ---- glTexStorage2D ---- */

int gles_tex_storage_2d_validate(gles_context *ctx, GLenum target, GLsizei width, GLsizei height, GLsizei levels,
                                 uint32_t *target_index)
{
    if (width < 1) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_WIDTH);
        return 0;
    }
    if (height < 1) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_HEIGHT);
        return 0;
    }
    if (levels < 1) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
        return 0;
    }
    if (levels >= 32) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_LEVELS);
        return 0;
    }
    const uint32_t w = (uint32_t)width, h = (uint32_t)height, n = (uint32_t)levels;
    if (target == GL_TEXTURE_2D) {
        *target_index = GLES_TEXTURE_2D;
        if (w > 8192 || h > 8192) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
            return 0;
        }
        if (n > glesp_level_count(w > h ? w : h)) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_LEVELS);
            return 0;
        }
        return 1;
    }
    if (target == GL_TEXTURE_CUBE_MAP) {
        *target_index = GLES_TEXTURE_CUBE;
        if (w > 4096) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
            return 0;
        }
        if (n > glesp_level_count(w > h ? w : h)) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_LEVELS);
            return 0;
        }
        if (w != h) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
            return 0;
        }
        return 1;
    }
    gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
    return 0;
}

void gles_tex_storage2d(gles_context *ctx, GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                        GLsizei height)
{
    uint32_t t;
    if (!gles_tex_storage_2d_validate(ctx, target, width, height, levels, &t))
        return;
    const gles_format_index row = glesp_storage_row(ctx, internalformat);
    if (row == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_INTERNAL_FORMAT);
        return;
    }
    if ((gles_format_flags(row) & GLES_FORMAT_FLAG_HAS_DEPTH) &&
        !gles_tex_image_check_depth_target(ctx, t, GL_DEPTH_COMPONENT))
        return;
    if (row >= 62 && row <= 81) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_FORMAT);
        return;
    }
    if (!gles_format_is_supported(row, (uint32_t)width, (uint32_t)height, 1)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_TEX_MSG_ADDRESS_RANGE);
        return;
    }
    gles_texture_storage(ctx, (uint32_t)width, (uint32_t)height, 1, 0, (uint32_t)levels, t, row, 1);
}

/* ---- glTexStorage3D ---- */

void gles_tex_storage3d(gles_context *ctx, GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                        GLsizei height, GLsizei depth)
{
    const gles_format_index row = glesp_storage_row(ctx, internalformat);
    if (row == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_INTERNAL_FORMAT);
        return;
    }
    if (glesp_is_compressed(row)) {
        const bool array = target == GL_TEXTURE_2D_ARRAY || target == GL_TEXTURE_CUBE_MAP_ARRAY;
        if ((array && (gles_format_flags(row) & GLES_FORMAT_FLAG_BLOCK_3D)) ||
            (target == GL_TEXTURE_3D && !(row >= 34 && row <= 81))) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_FORMAT);
            return;
        }
    }
    if (!glesp_check_extent(ctx, width, height, depth))
        return;
    if (levels < 1) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVELS);
        return;
    }
    const uint32_t w = (uint32_t)width, h = (uint32_t)height, d = (uint32_t)depth, n = (uint32_t)levels;
    const uint32_t wh = w > h ? w : h;
    uint32_t t;
    uint32_t chain;
    bool fits;
    switch (target) {
    case GL_TEXTURE_3D:
        t = GLES_TEXTURE_3D;
        fits = w <= 4096 && h <= 4096 && d <= 4096;
        chain = glesp_level_count(wh > d ? wh : d);
        break;
    case GL_TEXTURE_2D_ARRAY:
        t = GLES_TEXTURE_2D_ARRAY;
        fits = w <= 8192 && h <= 8192 && d <= 256;
        chain = glesp_level_count(wh);
        break;
    case GL_TEXTURE_CUBE_MAP_ARRAY:
        t = GLES_TEXTURE_CUBE_ARRAY;
        fits = w <= 8192 && h <= 8192 && d <= 1536 && d % 6 == 0 && w == h;
        chain = glesp_level_count(w);
        break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET); return;
    }
    if (!fits) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        return;
    }
    if (n > chain) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_LEVELS);
        return;
    }
    if ((gles_format_flags(row) & (GLES_FORMAT_FLAG_DEPTH_RENDERABLE | GLES_FORMAT_FLAG_STENCIL_RENDERABLE)) &&
        !gles_tex_image_check_depth_target(ctx, t, GL_DEPTH_COMPONENT))
        return;
    if (!gles_format_is_supported(row, w, h, d)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_TEX_MSG_ADDRESS_RANGE);
        return;
    }
    gles_texture_storage(ctx, w, h, d, 0, n, t, row, 1);
}

/* ---- The multisample forms ---- */

void gles_tex_storage2d_multisample(gles_context *ctx, GLenum target, GLsizei samples, GLenum internalformat,
                                    GLsizei width, GLsizei height, GLboolean fixedsamplelocations)
{
    if (target != GL_TEXTURE_2D_MULTISAMPLE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    uint32_t t;
    if (!gles_tex_storage_2d_validate(ctx, GL_TEXTURE_2D, width, height, 1, &t))
        return;
    const gles_format_index row = glesp_multisample_row(ctx, internalformat);
    if (row == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_INTERNAL_FORMAT);
        return;
    }
    if (!glesp_choose_samples(ctx, row, &samples))
        return;
    if (!gles_format_is_supported(row, (uint32_t)width, (uint32_t)height, 1)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_TEX_MSG_ADDRESS_RANGE);
        return;
    }
    gles_texture_storage(ctx, (uint32_t)width, (uint32_t)height, 1, (uint32_t)samples, 1, GLES_TEXTURE_2D_MS, row,
                         fixedsamplelocations != GL_FALSE);
}

void gles_tex_storage3d_multisample(gles_context *ctx, GLenum target, GLsizei samples, GLenum internalformat,
                                    GLsizei width, GLsizei height, GLsizei depth, GLboolean fixedsamplelocations)
{
    if (target != GL_TEXTURE_2D_MULTISAMPLE_ARRAY) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    if (!glesp_check_extent(ctx, width, height, depth))
        return;
    if (height > 8192 || depth > 256 || width > 8192) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        return;
    }
    const gles_format_index row = glesp_multisample_row(ctx, internalformat);
    if (row == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_INTERNAL_FORMAT);
        return;
    }
    if (!glesp_choose_samples(ctx, row, &samples))
        return;
    if (!gles_format_is_supported(row, (uint32_t)width, (uint32_t)height, (uint32_t)depth)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_TEX_MSG_ADDRESS_RANGE);
        return;
    }
    gles_texture_storage(ctx, (uint32_t)width, (uint32_t)height, (uint32_t)depth, (uint32_t)samples, 1,
                         GLES_TEXTURE_2D_MS_ARRAY, row, fixedsamplelocations != GL_FALSE);
}
