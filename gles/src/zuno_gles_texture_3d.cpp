/* The image commands of 3D, 2D array and cube map array textures:
 * glTexImage3D and glTexSubImage3D with their OES forms (which take
 * GL_TEXTURE_3D only). A 3D texture keeps one image per level whose surface
 * has a depth; an array texture keeps one 2D image per layer and level (per
 * layer-face for a cube map array), so its commands loop over layers and
 * step through the client data by the bytes between two layers. */
#include "gles/src/zuno_gles_priv.h"

namespace {

// Format lookups and upload checks take this number: 0 for an ES1 context, 1 for any other, so one
// format and type pair can be judged differently in the two kinds.
inline uint32_t glesp_api(const gles_context *ctx)
{
    return ctx->api_kind == GLES_API_ES1 ? 0 : 1;
}

// The number of slots in instance->images: 3 levels of 4 layers with 6 faces make 72. An index at
// or past this value means "no image", and the sub-image commands use the count itself as that
// mark.
inline uint32_t glesp_image_count(const gles_texture_instance *instance)
{
    return (uint32_t)instance->levels * instance->layers * instance->faces;
}

/* The index of layer (layer-face of a cube map array) `layer` of `level`. */
inline uint32_t glesp_layer_index(const gles_texture_instance *instance, uint32_t level, uint32_t layer)
{
    // Layer-faces run face by face within a layer: layer-face 14 is face 14 % 6 = 2 of layer 14 /
    // 6 = 2.
    if (instance->target == GLES_TEXTURE_CUBE_ARRAY)
        return gles_texture_image_index(instance, level, layer % 6, layer / 6);
    // A 2D array has a single face, so face 0 is passed and the layer goes through as it is.
    return gles_texture_image_index(instance, level, 0, layer);
}

/* Moves an upload source on by `stride` bytes. */
void glesp_advance_source(const void **source, uint32_t kind, gles_unpack_source *unpack, uint32_t stride)
{
    // For a buffer source, `source` points to the unpack record and not to texels, so the record's
    // offset moves and the pointer stays. A null client pointer stays null; adding the stride
    // would turn "no data" into an address that later layers would read from.
    if (kind == GLES_SOURCE_BUFFER)
        unpack->offset += stride;
    else if (*source)
        *source = static_cast<const uint8_t *>(*source) + stride;
}

/* The bytes between two layers of the application's data. 1, or 0 after
 * recording an overflow. */
int glesp_layer_stride(gles_context *ctx, gles_format_index source_format, uint32_t width, uint32_t height,
                       const void *source, uint32_t *stride)
{
    *stride = 0;
    // Without data there is nothing to step through, so a stride of 0 counts as success here. With
    // data, a stride of 0 is the failure value.
    if (!source)
        return 1;
    gles_transfer_params params;
    // The stride follows the context's unpack state as well as the size, so padding the
    // application asked for between rows and layers is skipped too.
    gles_get_unpack_params(ctx, &params, width, height);
    *stride = gles_transfer_layer_stride(ctx, source_format, &params);
    // The callers stop on 0 before they touch the first layer, so a failing stride leaves the
    // texture as it was.
    return *stride != 0;
}

/* The 3D validator: 1 with the target index, or 0 after recording the
 * first failing check. */
int glesp_validate_tex_image_3d(gles_context *ctx, GLenum target, GLint level, GLsizei width, GLsizei height,
                                GLsizei depth, GLint border, uint32_t *target_index)
{
    // A message of 0 means that no check has failed. The tests form one chain, so the first
    // failure decides the message, and these all share GLES_INVALID_VALUE.
    uint32_t code = GLES_INVALID_VALUE, message = 0;
    if (width < 0)
        message = GLESP_TEX_MSG_WIDTH;
    else if (height < 0)
        message = GLESP_TEX_MSG_HEIGHT;
    else if (depth < 0)
        message = GLESP_TEX_MSG_DEPTH;
    else if (border != 0)
        message = GLESP_TEX_MSG_BORDER;
    else if (level < 0)
        message = GLESP_TEX_MSG_LEVEL;
    if (message != 0) {
        gles_set_error(ctx, code, message);
        return 0;
    }
    // The target is looked up only after the sign checks: a call with both a negative width and a
    // bad target reports the width.
    int32_t t;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_3D, target, &t, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return 0;
    }
    const int64_t w = width, h = height, d = depth;
    switch (t) {
    case GLES_TEXTURE_2D_ARRAY:
    case GLES_TEXTURE_CUBE_ARRAY:
        // The level is tested before the shifts below use it, since shifting an int by 32 or more
        // is undefined. Width and height halve with each level but the layer count does not: level
        // 3 allows 8192 >> 3 = 1024 texels a side and still 256 layers. The 1536 of cube map
        // arrays counts layer-faces, 256 layers of 6.
        if (level > 13)
            message = GLESP_TEX_MSG_LEVEL;
        else if (d > (t == GLES_TEXTURE_2D_ARRAY ? 256 : 1536) || w > (8192 >> level) || h > (8192 >> level))
            message = GLESP_TEX_MSG_DIMENSIONS;
        break;
    case GLES_TEXTURE_3D:
        // In a 3D texture the depth shrinks with the level too: level 2 allows 1024 in each
        // direction and level 12 allows just 1.
        if (level > 12)
            message = GLESP_TEX_MSG_LEVEL;
        else if (w > (4096 >> level) || h > (4096 >> level) || d > (4096 >> level))
            message = GLESP_TEX_MSG_DIMENSIONS;
        break;
    // A target that the lookup accepts but this switch does not know is an enum error, so the
    // preset code has to be replaced along with the message.
    default: code = GLES_INVALID_ENUM; message = GLESP_TEX_MSG_TARGET; break;
    }
    if (message != 0) {
        gles_set_error(ctx, code, message);
        return 0;
    }
    *target_index = (uint32_t)t;
    return 1;
}

/* The common body of the 3D image definitions. */
void glesp_tex_image_3d_define(gles_context *ctx, uint32_t level, uint32_t width, uint32_t height, uint32_t depth,
                               uint32_t target, gles_format_index source_row, gles_format_index row,
                               const void *pixels)
{
    // This test, like the source lookup below, comes before write access is taken, so leaving
    // early needs no gles_texture_end_write.
    gles_texture_instance *instance = gles_texture_bound(ctx, target);
    if (gles_texture_pls_blocks(ctx, instance))
        return;
    // The highest layer the definition reaches: an array of 8 layers gives 7, while a 3D texture
    // has one image per level and gives 0. Testing depth > 0 keeps an empty array from wrapping to
    // 4294967295.
    const uint32_t last_layer = target != GLES_TEXTURE_3D && depth > 0 ? depth - 1 : 0;
    ctx->upload_3d = 1;
    // This record must stay in scope until the definition is finished, because a buffer source is
    // handed on as a pointer to such a record.
    gles_unpack_source unpack;
    const void *source;
    uint32_t kind;
    cdeps_tracker *source_tracker;
    if (!gles_texture_resolve_source(ctx, source_row, width, height, depth, pixels, &unpack, &source, &kind,
                                     &source_tracker))
        return;
    // From a successful return on, the write is open and has to be closed by
    // gles_texture_end_write; on failure it never opened.
    const int status = gles_texture_make_writable(instance, level, last_layer);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return;
    }
    uint32_t changed = 0;
    // Here depth has two meanings: for a 3D texture it is the depth of one image, defined in a
    // single step, and for an array it is the number of separate images of depth 1.
    if (target == GLES_TEXTURE_3D)
        gles_texture_define_image(instance, gles_texture_image_index(instance, level, 0, 0), 0, 0, 0, width, height,
                                  depth, 0, source_row, row, 0, source, kind, source_tracker, &changed);
    else
        gles_texture_define_array_image(instance, level, width, height, depth, 0, source_row, row, 0, source, kind,
                                        source_tracker, &changed);
    // The write ends whether or not the definition succeeded. `changed` can be nonzero even after
    // a failure, since layers before the failing one have already been redefined.
    gles_texture_end_write(instance, changed);
}

/* Writes a checked box of one level of a 3D or array texture and ends
 * the write; a box without texels or data changes nothing. */
void glesp_write_box(gles_context *ctx, gles_texture_instance *instance, uint32_t t, uint32_t level, uint32_t index,
                     gles_image_instance *image, GLint xoffset, GLint yoffset, GLint zoffset, GLsizei width,
                     GLsizei height, GLsizei depth, gles_format_index source_row, const void *pixels)
{
    // The caller has already opened the write, so each way out of this function must end it.
    ctx->upload_3d = 1;
    gles_unpack_source unpack;
    const void *source = nullptr;
    uint32_t kind = GLES_SOURCE_CLIENT;
    cdeps_tracker *source_tracker = nullptr;
    // The order of these tests matters: an empty box leaves before its source is resolved, so its
    // pixel pointer or buffer is not looked at.
    if (width == 0 || height == 0 || depth == 0 ||
        !gles_texture_resolve_source(ctx, source_row, (uint32_t)width, (uint32_t)height, (uint32_t)depth, pixels,
                                     &unpack, &source, &kind, &source_tracker) ||
        !source) {
        gles_texture_end_write(instance, 0);
        return;
    }
    uint32_t changed = 0;
    // The array path finds an image for each layer and updates its storage slot itself. The 3D
    // path has one image, where zoffset is a slice of the surface, so the slot is updated here.
    if (t != GLES_TEXTURE_3D) {
        changed = gles_texture_write_array_layers(ctx, instance, level, (uint32_t)xoffset, (uint32_t)yoffset,
                                                  (uint32_t)zoffset, (uint32_t)width, (uint32_t)height,
                                                  (uint32_t)depth, source_row, source, kind, source_tracker);
    } else {
        cobj_surface_instance *w = gles_texture_write_image_3d(
            ctx, instance, index, image->fb.tmpl, (uint32_t)xoffset, (uint32_t)yoffset, (uint32_t)zoffset,
            (uint32_t)width, (uint32_t)height, (uint32_t)depth, image->fb.tracker, source_row, source, kind,
            source_tracker);
        // The returned surface only shows that the write succeeded; this function owns that
        // reference and gives it back at once. What counts as a change is whether the image's
        // storage slot moved.
        if (w) {
            cobj_surface_instance_release(w);
            changed = (uint32_t)gles_texture_storage_update_slot(instance, index);
        }
    }
    // Descriptors are dropped only when a slot changed, since writing texels in place leaves them
    // pointing at the same storage. This happens while the write is still open.
    if (changed)
        gles_texture_drop_descriptors(instance, 0);
    gles_texture_end_write(instance, changed);
}

} // namespace

/* ---- Upload wrappers ---- */

cobj_surface_instance *gles_texture_write_image_3d(gles_context *ctx, gles_texture_instance *instance,
                                                   uint32_t index, cobj_surface_template *tmpl, uint32_t x, uint32_t y,
                                                   uint32_t z, uint32_t width, uint32_t height, uint32_t depth,
                                                   cdeps_tracker *tracker, gles_format_index source_format,
                                                   const void *source, uint32_t kind, cdeps_tracker *source_tracker)
{
    // The region write can hand back two references: the surface, which passes to the caller, and
    // an event for the queued work, which this function must release.
    cmar_event *event = nullptr;
    cobj_surface_instance *written = gles_texture_write_region(ctx, tmpl, x, y, z, width, height, depth, tracker,
                                                               source_format, source, kind, source_tracker, &event);
    // Job and stamp are recorded only for a write that succeeded and left work pending, so a
    // failed write does not replace the job the image already has.
    if (written && event) {
        gles_texture_set_image_job(gles_texture_of(instance), index, event);
        instance->images[index]->write_stamp = ctx->fb.frame_serial;
    }
    // The release stands outside the success test, so an event that came with a failed write is
    // not leaked. It comes after the image has been given the event.
    if (event)
        cmar_event_release(event);
    // The caller owns the returned instance and must release it; null means that nothing was
    // written.
    return written;
}

// Writes the box layer by layer, each as a region of depth 1 in that layer's own image. The result
// tells whether a storage slot changed, not whether the write succeeded: failures show up only as
// an early return, with the changes made up to then.
uint32_t gles_texture_write_array_layers(gles_context *ctx, gles_texture_instance *instance, uint32_t level,
                                         uint32_t x, uint32_t y, uint32_t first, uint32_t width, uint32_t height,
                                         uint32_t count, gles_format_index source_format, const void *source,
                                         uint32_t kind, cdeps_tracker *source_tracker)
{
    uint32_t stride;
    if (!glesp_layer_stride(ctx, source_format, width, height, source, &stride))
        return 0;
    gles_unpack_source unpack = {};
    // The loop moves the offset, so it works on a copy of the record and points `source` at that
    // copy. Without it the caller's record would be left standing at the last layer.
    if (kind == GLES_SOURCE_BUFFER) {
        unpack = *static_cast<const gles_unpack_source *>(source);
        source = &unpack;
    }
    uint32_t changed = 0;
    // With first = 5 and count = 3 this writes layers 5, 6 and 7 from byte offsets 0, 1 and 2
    // strides: the data starts at the box, not at layer 0 of the texture.
    for (uint32_t layer = first; layer < first + count; ++layer) {
        const uint32_t index = glesp_layer_index(instance, level, layer);
        gles_image_instance *image = index < glesp_image_count(instance) ? instance->images[index] : nullptr;
        // The sub-image commands check only the first layer of a level, so a gap further on is
        // found here. Layers already written stay written, and `changed` still reports them.
        if (!image || !image->fb.tmpl) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_NO_IMAGE);
            return changed;
        }
        // Depth and stencil live in separate surfaces, but the application's data interleaves
        // them. Both writes therefore read the same layer of the source with different source
        // formats, and the source moves on only after the second.
        if (source_format == GLESP_TEX_ROW_DEPTH32F_STENCIL8 && image->fb.stencil_template) {
            cobj_surface_instance *s = gles_texture_write_image_3d(
                ctx, instance, index, image->fb.stencil_template, x, y, 0, width, height, 1, image->fb.stencil_tracker,
                GLESP_TEX_ROW_STENCIL_PART, source, kind, source_tracker);
            // If the stencil part fails, the depth part of this layer is not tried.
            if (!s)
                return changed;
            cobj_surface_instance_release(s);
        }
        cobj_surface_instance *w = gles_texture_write_image_3d(ctx, instance, index, image->fb.tmpl, x, y, 0, width,
                                                               height, 1, image->fb.tracker, source_format, source,
                                                               kind, source_tracker);
        if (!w)
            return changed;
        cobj_surface_instance_release(w);
        // The bits are gathered over all layers, so a single moved slot is enough for the caller
        // to drop the descriptors.
        changed |= (uint32_t)gles_texture_storage_update_slot(instance, index);
        glesp_advance_source(&source, kind, &unpack, stride);
    }
    return changed;
}

/* ---- Array level definition ---- */

int gles_texture_define_array_image(gles_texture_instance *instance, uint32_t level, uint32_t width, uint32_t height,
                                    uint32_t layers, uint32_t samples, gles_format_index source_format,
                                    gles_format_index row, uint32_t type_word, const void *source, uint32_t kind,
                                    cdeps_tracker *source_tracker, uint32_t *changed)
{
    gles_context *ctx = instance->base.ctx;
    *changed = 0;
    uint32_t stride;
    // The stride is found before the first layer is touched, so this failure leaves every layer in
    // place and *changed at 0.
    if (!glesp_layer_stride(ctx, source_format, width, height, source, &stride))
        return 0;
    gles_unpack_source unpack = {};
    // As in gles_texture_write_array_layers, a private copy takes the moving offset.
    if (kind == GLES_SOURCE_BUFFER) {
        unpack = *static_cast<const gles_unpack_source *>(source);
        source = &unpack;
    }
    for (uint32_t layer = 0; layer < layers; ++layer) {
        // Each layer reports into its own variable, which is merged before `ok` is tested. Changes
        // made by a layer that then fails are thus still passed on to the caller.
        uint32_t defined = 0;
        const int ok = gles_texture_define_image(instance, glesp_layer_index(instance, level, layer), 0, 0, 0, width,
                                                 height, 1, samples, source_format, row, type_word, source, kind,
                                                 source_tracker, &defined);
        *changed |= defined;
        if (!ok)
            return 0;
        glesp_advance_source(&source, kind, &unpack, stride);
    }
    /* The level's layers past the new ones lose their storage. */
    gles_texture *t = gles_texture_of(instance);
    // Cube map arrays count in layer-faces, as `layers` does. With 4 layers the total is 24, so
    // redefining the level with 12 layer-faces empties indices 12 to 23.
    const uint32_t total = (uint32_t)instance->layers * (instance->target == GLES_TEXTURE_CUBE_ARRAY ? 6u : 1u);
    for (uint32_t layer = layers; layer < total; ++layer) {
        const uint32_t index = glesp_layer_index(instance, level, layer);
        gles_image *shared = t->images[index];
        gles_image_instance *image = instance->images[index];
        // A slot that lacks either the shared image or this context's instance of it is skipped;
        // both are needed to clear and refresh it.
        if (!shared || !image)
            continue;
        // Job and both templates are taken away first, and the sizes follow, so the shared image
        // ends up describing an image with no storage and no texels.
        gles_image_set_last_job(shared, nullptr);
        gles_image_set_template(shared, nullptr);
        gles_image_set_alt_template(shared, nullptr);
        // The emptied layers still take the new format and type word, so they agree with the
        // layers that were just defined.
        shared->format = row;
        shared->type_word = type_word;
        shared->width = shared->height = shared->depth = 0;
        shared->samples = 0;
        // The shared image must be fully cleared before this call, which brings the context's own
        // instance in line with it. The slot update comes after that, as it works from the
        // instance.
        const uint32_t mask = gles_texture_image_refresh(image, shared);
        const int slot = gles_texture_storage_update_slot(instance, index);
        // Either kind of change can leave a descriptor pointing at storage that is gone, so one of
        // the two is enough to drop them.
        if (mask || slot)
            gles_texture_drop_descriptors(instance, 1);
        *changed |= mask | (uint32_t)slot;
    }
    return 1;
}

/* ---- glTexImage3D ---- */

void gles_tex_image3d(gles_context *ctx, GLenum target, GLint level, GLint internalformat, GLsizei width,
                      GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type, const void *pixels)
{
    // The format is settled before target and sizes are looked at, so a bad format is reported
    // ahead of a bad level or width. Nothing more is recorded here when the lookup refuses.
    const gles_format_index row = gles_tex_image_resolve_format(ctx, (GLenum)internalformat, format, type);
    if (row == GLES_FORMAT_NONE)
        return;
    uint32_t t;
    if (!glesp_validate_tex_image_3d(ctx, target, level, width, height, depth, border, &t))
        return;
    // Cube faces are square and the depth counts whole sets of six: a depth of 12 gives two cubes,
    // and a depth of 8 is refused.
    if (t == GLES_TEXTURE_CUBE_ARRAY && (width != height || depth % 6 != 0)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        return;
    }
    if (!gles_tex_image_check_depth_target(ctx, t, format))
        return;
    // The limits per level have passed by now, so a size that fails here is well formed but too
    // large to hold, hence out of memory rather than an invalid value.
    if (!gles_format_is_supported(row, (uint32_t)width, (uint32_t)height, (uint32_t)depth)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_TEX_MSG_ADDRESS_RANGE);
        return;
    }
    uint32_t reason = 0;
    const int srgb = (gles_format_flags(row) & GLES_FORMAT_FLAG_SRGB) != 0;
    // The source row describes the application's data and `row` the stored image. Whether the data
    // is taken as sRGB follows from the stored format.
    gles_format_index source_row = gles_format_from_format_type(format, type, srgb, glesp_api(ctx), &reason);
    // A missing source row is no error at this point, as format and type were already accepted
    // above: the data is then read in the layout of the stored format, and `reason` is left
    // unused.
    if (source_row == GLES_FORMAT_NONE)
        source_row = row;
    glesp_tex_image_3d_define(ctx, (uint32_t)level, (uint32_t)width, (uint32_t)height, (uint32_t)depth, t, source_row,
                              row, pixels);
}

void gles_tex_image3d_oes(gles_context *ctx, GLenum target, GLint level, GLenum internalformat, GLsizei width,
                          GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type, const void *pixels)
{
    // The OES command knows only the 3D target. Testing it here stops array targets, which the
    // shared function would accept, and reports them before any format error.
    if (target != GL_TEXTURE_3D_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    gles_tex_image3d(ctx, target, level, (GLint)internalformat, width, height, depth, border, format, type, pixels);
}

/* ---- glTexSubImage3D ---- */

void gles_tex_sub_image3d(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset,
                          GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type,
                          const void *pixels)
{
    int32_t t;
    uint32_t face;
    // The texture is still untouched here and in the next two checks, so they can return without
    // ending a write.
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_3D, target, &t, &face) ||
        (t != GLES_TEXTURE_3D && t != GLES_TEXTURE_2D_ARRAY && t != GLES_TEXTURE_CUBE_ARRAY)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    // The cast lets one comparison cover both ends: level -1 becomes 4294967295 and fails like a
    // level that is too high.
    if ((uint32_t)level > (t == GLES_TEXTURE_3D ? 12u : 13u)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
        return;
    }
    // Only signs are checked at this point. Whether the box fits depends on the image, which may
    // be read only once the texture has been made writable.
    uint32_t message = 0;
    if (xoffset < 0 || yoffset < 0 || zoffset < 0)
        message = GLESP_TEX_MSG_DIMENSIONS;
    else if (width < 0)
        message = GLESP_TEX_MSG_WIDTH;
    else if (height < 0)
        message = GLESP_TEX_MSG_HEIGHT;
    else if (depth < 0)
        message = GLESP_TEX_MSG_DEPTH;
    if (message != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
        return;
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)t);
    // After this succeeds, each refusal below has to end the write with 0, meaning no change.
    int status = gles_texture_make_writable_base(instance);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return;
    }
    // The level's first image stands for the whole level. A level the instance does not have gets
    // the image count as its index, which the next line turns into null, so the image array is not
    // read out of range.
    const uint32_t index = level < instance->levels ? gles_texture_image_index(instance, (uint32_t)level, 0, 0)
                                                     : glesp_image_count(instance);
    gles_image_instance *image = index < glesp_image_count(instance) ? instance->images[index] : nullptr;
    if (!image || !image->fb.tmpl) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_NO_IMAGE);
        gles_texture_end_write(instance, 0);
        return;
    }
    const gles_format_index row = image->fb.format;
    uint32_t reason = 0;
    const int srgb = (gles_format_flags(row) & GLES_FORMAT_FLAG_SRGB) != 0;
    const gles_format_index source_row = gles_format_from_format_type(format, type, srgb, glesp_api(ctx), &reason);
    // A failed lookup may leave its reason at 0, which would pass as "no error" below, so a
    // general reason is put in.
    if (source_row == GLES_FORMAT_NONE)
        reason = reason ? reason : (uint32_t)GLES_FORMAT_BAD_COMBINATION;
    else
        reason = gles_format_check_upload(row, image->fb.pixel_format, glesp_api(ctx), format, type, 0);
    if (reason != 0) {
        gles_tex_image_format_error(ctx, reason);
        gles_texture_end_write(instance, 0);
        return;
    }
    // An array image is only one layer deep, so the z extent comes from counting the level's
    // layers. For a cube map array that count is turned into layer-faces: 2 layers give 12.
    uint64_t extent_depth = image->fb.depth;
    if (t != GLES_TEXTURE_3D)
        extent_depth = (uint64_t)gles_texture_count_layers(instance, (uint32_t)level, (uint32_t)level) *
                       (t == GLES_TEXTURE_CUBE_ARRAY ? 6u : 1u);
    // The sums are made in 64 bits because two large int values would overflow. Touching the edge
    // is allowed: with a width of 64, offset 48 and width 16 pass, while offset 49 fails.
    if ((uint64_t)xoffset + (uint64_t)width > image->fb.width || (uint64_t)yoffset + (uint64_t)height > image->fb.height ||
        (uint64_t)zoffset + (uint64_t)depth > extent_depth) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        gles_texture_end_write(instance, 0);
        return;
    }
    // glesp_write_box ends the write opened above, so nothing may end it again after this call.
    glesp_write_box(ctx, instance, (uint32_t)t, (uint32_t)level, index, image, xoffset, yoffset, zoffset, width, height,
                    depth, source_row, pixels);
}

void gles_tex_sub_image3d_oes(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                              GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type,
                              const void *pixels)
{
    if (target != GL_TEXTURE_3D_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    gles_tex_sub_image3d(ctx, target, level, xoffset, yoffset, zoffset, width, height, depth, format, type, pixels);
}

/* ---- glCompressedTexImage3D and glCompressedTexSubImage3D ---- */

namespace {

/* The compressed row of `internalformat` for `target`: the row, or 0
 * after recording the refusal. 3D textures take only the ASTC rows, array
 * textures every row without 3D blocks; paletted data has no 3D form (its
 * upload expands a palette block that only the 2D command makes). */
gles_format_index glesp_compressed_3d_row(gles_context *ctx, GLenum target, GLenum internalformat, int oes)
{
    // An unknown format is an enum error and is tested first; a known format that does not suit
    // the target is an invalid operation further down.
    const gles_format_index row = gles_format_find_compressed(glesp_api(ctx), internalformat);
    if (row == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_FORMAT);
        return GLES_FORMAT_NONE;
    }
    // GL_TEXTURE_3D_OES has the same value as GL_TEXTURE_3D, so a target that passes here is still
    // held to the ASTC rule below.
    if (oes && target != GL_TEXTURE_3D_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return GLES_FORMAT_NONE;
    }
    // This range depends on the order of the format table: rows moved or inserted there must be
    // followed here, and likewise in the 4x4 block range of the sub-image command.
    const bool astc = row >= 34 && row <= 81;
    const bool array = target == GL_TEXTURE_2D_ARRAY || target == GL_TEXTURE_CUBE_MAP_ARRAY;
    // Array layers are separate 2D images, so a block that spans several slices has no single
    // image to live in. Targets that are neither 3D nor array pass this test and are refused by
    // the validator that both callers run next.
    if ((target == GL_TEXTURE_3D && !astc) || (array && (gles_format_flags(row) & GLES_FORMAT_FLAG_BLOCK_3D)) ||
        (gles_format_flags(row) & GLES_FORMAT_FLAG_PALETTED)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_FORMAT);
        return GLES_FORMAT_NONE;
    }
    return row;
}

// Shared by the core and OES commands, which differ only in `oes`. All checks come before the
// texture is touched, so a refused call leaves the old image as it was.
void glesp_compressed_tex_image_3d(gles_context *ctx, GLenum target, GLint level, GLenum internalformat,
                                   GLsizei width, GLsizei height, GLsizei depth, GLint border, GLsizei image_size,
                                   const void *data, int oes)
{
    const gles_format_index row = glesp_compressed_3d_row(ctx, target, internalformat, oes);
    if (row == GLES_FORMAT_NONE)
        return;
    uint32_t t;
    if (!glesp_validate_tex_image_3d(ctx, target, level, width, height, depth, border, &t))
        return;
    if (t == GLES_TEXTURE_CUBE_ARRAY && (width != height || depth % 6 != 0)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        return;
    }
    // The sign must be tested before the cast in the size comparison below, where a negative value
    // would turn into a large one.
    if (image_size < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_SIZE);
        return;
    }
    if (!gles_format_is_supported(row, (uint32_t)width, (uint32_t)height, (uint32_t)depth)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_TEX_MSG_ADDRESS_RANGE);
        return;
    }
    // The size must match exactly, with partly filled blocks counted whole: in ASTC 4x4, a 10 by
    // 10 image has 3 by 3 blocks of 16 bytes, 144 bytes a layer and 288 for two.
    if ((uint32_t)image_size != gles_compressed_image_size(row, (uint32_t)width, (uint32_t)height, (uint32_t)depth)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_IMAGE_SIZE);
        return;
    }
    // Compressed data is stored as it comes, so the same row serves as source and image format.
    glesp_tex_image_3d_define(ctx, (uint32_t)level, (uint32_t)width, (uint32_t)height, (uint32_t)depth, t, row, row,
                              data);
}

/* Whether offset and size keep to the block grid and the extent: sizes
 * may end inside a block only at the extent. */
inline bool glesp_block_fits(int64_t offset, int64_t size, uint32_t block, uint64_t extent)
{
    // With blocks of 4 and an extent of 10, offset 8 with size 2 passes because it ends at the
    // extent. Offset 4 with size 2 ends inside a block at 6 and fails, and offset 8 with size 4
    // runs past the extent. Negative values must be ruled out by the caller, as the casts would
    // make them huge.
    return offset % block == 0 && (size % block == 0 || (uint64_t)(offset + size) == extent) &&
           (uint64_t)(offset + size) <= extent;
}

void glesp_compressed_tex_sub_image_3d(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                       GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                                       GLsizei image_size, const void *data, int oes)
{
    const gles_format_index row = glesp_compressed_3d_row(ctx, target, format, oes);
    if (row == GLES_FORMAT_NONE)
        return;
    uint32_t t;
    // Here the validator gets the size of the box, not of the image: it checks signs, level and
    // the limits of that level. A border of 0 satisfies its border check, since this command has
    // none. The fit in the actual image is tested further down.
    if (!glesp_validate_tex_image_3d(ctx, target, level, width, height, depth, 0, &t))
        return;
    if (xoffset < 0 || yoffset < 0 || zoffset < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        return;
    }
    if (image_size < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_SIZE);
        return;
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, t);
    const int status = gles_texture_make_writable_base(instance);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return;
    }
    const uint32_t index = (uint32_t)level < instance->levels ? gles_texture_image_index(instance, (uint32_t)level, 0, 0)
                                                               : glesp_image_count(instance);
    gles_image_instance *image = index < glesp_image_count(instance) ? instance->images[index] : nullptr;
    // From here on, failures are collected in code and message instead of returning, so that a
    // single exit both records the error and ends the open write.
    uint32_t code = 0, message = 0;
    uint32_t bw = 0, bh = 0, bd = 0;
    // The row stays null without an image, and the chain below tests the image first, so such a
    // call reports the missing image and not a format mismatch.
    const gles_format_row *image_row = image ? gles_format_row_get(image->fb.format) : nullptr;
    if (!image || !image->fb.tmpl) {
        code = GLES_INVALID_OPERATION;
        message = GLESP_TEX_MSG_NO_IMAGE;
    } else if (!image_row || image_row->internal_format != format) {
        // Blocks are not converted on upload, so the given format must be the very one the level
        // was defined with.
        code = GLES_INVALID_OPERATION;
        message = GLESP_TEX_MSG_FORMAT_MISMATCH;
    } else if (!gles_format_get_astc_block(row, &bw, &bh, &bd)) {
        // These rows have blocks of 4 by 4 texels, one slice deep. Other rows without an ASTC
        // block have no known grid to place a box on and are refused.
        if (row >= 23 && row <= 33) {
            bw = bh = 4;
            bd = 1;
        } else {
            code = GLES_INVALID_OPERATION;
            message = GLESP_TEX_MSG_DIMENSIONS;
        }
    }
    // With no message set, one of the branches above has filled bw, bh and bd, so the block test
    // does not divide by zero.
    if (message == 0) {
        const uint64_t extent_depth =
            t == GLES_TEXTURE_3D ? image->fb.depth
                                 : (uint64_t)gles_texture_count_layers(instance, (uint32_t)level, (uint32_t)level) *
                                       (t == GLES_TEXTURE_CUBE_ARRAY ? 6u : 1u);
        // The z direction follows the same rule. Blocks one slice deep allow any zoffset, while a
        // block 4 deep needs zoffset 0, 4, 8 and so on.
        if (!glesp_block_fits(xoffset, width, bw, image->fb.width) ||
            !glesp_block_fits(yoffset, height, bh, image->fb.height) ||
            !glesp_block_fits(zoffset, depth, bd, extent_depth)) {
            code = GLES_INVALID_OPERATION;
            message = GLESP_TEX_MSG_DIMENSIONS;
        } else if ((uint32_t)image_size !=
                   gles_compressed_image_size(row, (uint32_t)width, (uint32_t)height, (uint32_t)depth)) {
            code = GLES_INVALID_VALUE;
            message = GLESP_TEX_MSG_IMAGE_SIZE;
        }
    }
    // The only failure exit once the write is open.
    if (message != 0) {
        gles_set_error(ctx, code, message);
        gles_texture_end_write(instance, 0);
        return;
    }
    glesp_write_box(ctx, instance, t, (uint32_t)level, index, image, xoffset, yoffset, zoffset, width, height, depth, row,
                    data);
}

} // namespace

void gles_compressed_tex_image3d(gles_context *ctx, GLenum target, GLint level, GLenum internalformat, GLsizei width,
                                 GLsizei height, GLsizei depth, GLint border, GLsizei imageSize, const void *data)
{
    // The last argument, 0, leaves the choice of target to the format and validator checks.
    glesp_compressed_tex_image_3d(ctx, target, level, internalformat, width, height, depth, border, imageSize, data, 0);
}

void gles_compressed_tex_image3d_oes(gles_context *ctx, GLenum target, GLint level, GLenum internalformat,
                                     GLsizei width, GLsizei height, GLsizei depth, GLint border, GLsizei imageSize,
                                     const void *data)
{
    // Passing 1 makes any target but GL_TEXTURE_3D_OES an enum error, once the format itself is
    // known.
    glesp_compressed_tex_image_3d(ctx, target, level, internalformat, width, height, depth, border, imageSize, data, 1);
}

void gles_compressed_tex_sub_image3d(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                     GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                                     GLsizei imageSize, const void *data)
{
    glesp_compressed_tex_sub_image_3d(ctx, target, level, xoffset, yoffset, zoffset, width, height, depth, format,
                                      imageSize, data, 0);
}

void gles_compressed_tex_sub_image3d_oes(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                         GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                                         GLsizei imageSize, const void *data)
{
    glesp_compressed_tex_sub_image_3d(ctx, target, level, xoffset, yoffset, zoffset, width, height, depth, format,
                                      imageSize, data, 1);
}

/* ---- glCopyTexSubImage3D ---- */

namespace {

/* The image a copy into (level, zoffset) writes and its slice: the image,
 * or null after recording the refusal. */
gles_image_instance *glesp_copy_destination(gles_context *ctx, gles_texture_instance *instance, uint32_t level,
                                            uint32_t zoffset, GLint xoffset, GLint yoffset, GLsizei width,
                                            GLsizei height, uint32_t *index, uint32_t *slice)
{
    // zoffset selects a slice inside the one image of a 3D level, a layer of a 2D array, or a
    // layer-face of a cube map array: 14 means face 2 of layer 2 there.
    uint32_t face = 0, layer = 0;
    *slice = 0;
    if (instance->target == GLES_TEXTURE_3D)
        *slice = zoffset;
    else if (instance->target == GLES_TEXTURE_CUBE_ARRAY) {
        face = zoffset % 6;
        layer = zoffset / 6;
    } else {
        layer = zoffset;
    }
    gles_image_instance *image = nullptr;
    // Both bounds are tested before the index is formed, and *index is written only when they
    // hold. A 3D texture gets here with layer 0; its zoffset is tested against the image depth
    // below.
    if (level < instance->levels && layer < instance->layers) {
        *index = gles_texture_image_index(instance, level, face, layer);
        image = instance->images[*index];
    }
    if (!image || !image->fb.tmpl) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_NO_IMAGE);
        return nullptr;
    }
    // The sums are 64 bits wide so that large int offsets cannot overflow. For arrays the slice is
    // 0, so the last test matters only for 3D textures.
    if ((int64_t)xoffset + width > (int64_t)image->fb.width || (int64_t)yoffset + height > (int64_t)image->fb.height ||
        *slice >= image->fb.depth) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_DIMENSIONS);
        return nullptr;
    }
    return image;
}

} // namespace

void gles_copy_tex_sub_image3d(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLint zoffset, GLint x, GLint y, GLsizei width, GLsizei height)
{
    uint32_t message = 0;
    if (width < 0)
        message = GLESP_TEX_MSG_WIDTH;
    else if (height < 0)
        message = GLESP_TEX_MSG_HEIGHT;
    else if (level < 0)
        message = GLESP_TEX_MSG_LEVEL;
    if (message != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
        return;
    }
    int32_t t;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_IMAGE_3D, target, &t, &face) ||
        (t != GLES_TEXTURE_3D && t != GLES_TEXTURE_2D_ARRAY && t != GLES_TEXTURE_CUBE_ARRAY)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    // A 3D texture has levels 0 to 12 (4096 down to 1) and an array 0 to 13 (8192 down to 1). The
    // level is tested before it is used as a shift: at level 4 a 3D copy may be at most 256 texels
    // wide.
    const int32_t top = t == GLES_TEXTURE_3D ? 12 : 13, limit = t == GLES_TEXTURE_3D ? 4096 : 8192;
    if (level > top)
        message = GLESP_TEX_MSG_LEVEL;
    else if (width > (limit >> level) || height > (limit >> level) || xoffset < 0 || yoffset < 0 || zoffset < 0)
        message = GLESP_TEX_MSG_DIMENSIONS;
    if (message != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
        return;
    }
    // The read side is checked before the destination is made writable, so a refusal here has no
    // write to end.
    if (!gles_texture_read_views_ok(ctx))
        return;
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)t);
    uint32_t index = 0, slice = 0;
    // The first of two runs of the same check. It refuses a bad copy before write access is taken,
    // and its image is deliberately not kept, because the next step may change what the instance
    // holds.
    if (!glesp_copy_destination(ctx, instance, (uint32_t)level, (uint32_t)zoffset, xoffset, yoffset, width, height,
                                &index, &slice))
        return;
    const int status = gles_texture_make_writable_base(instance);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return;
    }
    /* Another context may have changed the texture meanwhile. */
    gles_image_instance *image = glesp_copy_destination(ctx, instance, (uint32_t)level, (uint32_t)zoffset, xoffset,
                                                        yoffset, width, height, &index, &slice);
    // The second run has recorded its own error, but the write is open by now and must still be
    // ended.
    if (!image) {
        gles_texture_end_write(instance, 0);
        return;
    }
    /* Pixels cannot be copied into compressed blocks. */
    if (gles_format_flags(image->fb.format) & GLES_FORMAT_FLAG_COMPRESSED) {
        // This is tested on the image found by the second lookup, so the answer holds for the
        // image that is actually written.
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_COMPRESSED_INTERNAL);
        gles_texture_end_write(instance, 0);
        return;
    }
    // The copy's result goes straight in as the change mask, so the write ends whether or not
    // anything was copied. The index and slice come from the second lookup.
    gles_texture_end_write(instance, gles_texture_copy_from_read_framebuffer(ctx, instance, index, xoffset, yoffset,
                                                                             slice, x, y, width, height));
}

void gles_copy_tex_sub_image3d_oes(gles_context *ctx, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                   GLint zoffset, GLint x, GLint y, GLsizei width, GLsizei height)
{
    // This narrows the shared command to 3D textures and is tested first, so another target is an
    // enum error even when the sizes are bad as well.
    if (target != GL_TEXTURE_3D_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    gles_copy_tex_sub_image3d(ctx, target, level, xoffset, yoffset, zoffset, x, y, width, height);
}
