/* Buffer textures: the single image of a GL_TEXTURE_BUFFER texture is a
 * one-dimensional window onto a range of a buffer object's storage
 * (glTexBuffer, glTexBufferRange and their EXT and OES names). The window
 * is made again whenever the buffer's storage moved (glBufferData), at the
 * next draw that reads the texture. */
#include <algorithm>
#include <iterator>
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

namespace {

// Message numbers that go to gles_set_error beside the GL error code. Zero must stay unused:
// glesp_tex_buffer takes a message of 0 to mean that its range checks passed.
enum : uint32_t {
    GLESP_TB_MSG_NAME = 52,
    GLESP_TB_MSG_OFFSET_NEGATIVE = 103,
    GLESP_TB_MSG_BEYOND = 105,
    GLESP_TB_MSG_SIZE = 106,
    GLESP_TB_MSG_ALIGNMENT = 208,
};

// Caps the width of the window: a 1048576-byte buffer seen as GL_R8 shows its first 65536 texels,
// while buffer_used still holds the full byte count.
const uint32_t glesp_max_texels = 65536;
const int64_t glesp_offset_alignment = 64;

/* The formats a buffer texture can show its buffer as. */
const GLenum glesp_buffer_formats[] = {
    GL_R8,      GL_R16F,   GL_R32F,    GL_R8I,    GL_R16I,    GL_R32I,    GL_R8UI,     GL_R16UI,
    GL_R32UI,   GL_RG8,    GL_RG16F,   GL_RG32F,  GL_RG8I,    GL_RG16I,   GL_RG32I,    GL_RG8UI,
    GL_RG16UI,  GL_RG32UI, GL_RGB32F,  GL_RGB32I, GL_RGB32UI, GL_RGBA8,   GL_RGBA16F,  GL_RGBA32F,
    GL_RGBA8I,  GL_RGBA16I, GL_RGBA32I, GL_RGBA8UI, GL_RGBA16UI, GL_RGBA32UI,
};

bool glesp_buffer_format_ok(GLenum format)
{
    return std::find(std::begin(glesp_buffer_formats), std::end(glesp_buffer_formats), format) != std::end(glesp_buffer_formats);
}

/* The image's storage word: the row's word in the linear layout. */
cobj_pixel_format glesp_buffer_word(gles_format_index row)
{
    return gles_format_get_pixel_format(row, 0, COBJ_LAYOUT_LINEAR, 0, 0);
}

// Shared body of glTexBuffer and glTexBufferRange; `range` tells them apart, and without it offset
// and size are ignored. The argument checks come before the texture is touched, so a refused call
// leaves the old attachment in place. Once the lookup succeeded, `b` carries a reference that has
// to be released on every path out.
void glesp_tex_buffer(gles_context *ctx, GLenum target, GLenum internalformat, GLuint buffer, GLintptr offset,
                      GLsizeiptr size, bool range)
{
    if (target != GL_TEXTURE_BUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    if (!glesp_buffer_format_ok(internalformat)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_INTERNAL_FORMAT);
        return;
    }
    gles_buffer_instance *b = nullptr;
    if (buffer != 0) {
        b = gles_buffer_lookup_or_create(ctx, buffer, 0);
        if (!b) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TB_MSG_NAME);
            return;
        }
        gles_buffer_sync_instance(b);
    }
    if (range && b) {
        uint32_t message = 0;
        // Both signs are settled before the sum, so the casts keep their values and two
        // non-negative 64-bit numbers cannot wrap as unsigned. With a 100-byte buffer, offset 64
        // and size 64 reach 128 and are refused as beyond the end; offset 32 and size 16 fit but
        // fail the alignment.
        if (offset < 0)
            message = GLESP_TB_MSG_OFFSET_NEGATIVE;
        else if (size <= 0)
            message = GLESP_TB_MSG_SIZE;
        else if ((uint64_t)offset + (uint64_t)size > b->size)
            message = GLESP_TB_MSG_BEYOND;
        else if (offset % glesp_offset_alignment != 0)
            message = GLESP_TB_MSG_ALIGNMENT;
        if (message != 0) {
            gles_set_error(ctx, GLES_INVALID_VALUE, message);
            gles_object_release(&b->base);
            return;
        }
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, GLES_TEXTURE_BUFFER);
    const int status = gles_texture_make_writable(instance, 0, 0);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        if (b)
            gles_object_release(&b->base);
        return;
    }
    gles_texture *t = gles_texture_of(instance);
    gles_buffer *shared = b ? gles_buffer_of(b) : nullptr;
    // The new reference is taken before the old one is dropped: attaching the buffer that is
    // already attached must not let its count reach zero in between.
    if (shared)
        cutils_refcount_retain(&shared->base.ref);
    if (t->buffer)
        gles_object_release(t->buffer);
    t->buffer = shared;
    // Without a range all three fields are 0, and gles_texture_set_buffer then follows the
    // buffer's whole size, also after it grows.
    t->buffer_offset = range && b ? (uint64_t)offset : 0;
    t->buffer_size = range && b ? (uint64_t)size : 0;
    t->buffer_range = range && b ? 1 : 0;
    uint32_t changed = 1;
    if (!b) {
        gles_texture_release_images(instance);
        t->buffer_used = 0;
        gles_texture_drop_descriptors(instance, 1);
    } else {
        gles_texture_set_buffer(instance, t, b, gles_format_sized_internalformat(internalformat), t->buffer_offset,
                                t->buffer_size, &changed);
        // The attachment itself changed, so the write is published even when the window came out
        // the same or could not be made.
        changed = 1;
    }
    gles_texture_end_write(instance, changed);
    if (b)
        gles_object_release(&b->base);
}

} // namespace

// Makes image 0 show the buffer through `row`. It has to run between make-writable and end-write,
// and returns 1, or 0 after recording an out-of-memory error.
int gles_texture_set_buffer(gles_texture_instance *instance, gles_texture *texture, gles_buffer_instance *buffer,
                            gles_format_index row, uint64_t offset, uint64_t size, uint32_t *changed)
{
    gles_context *ctx = instance->base.ctx;
    const uint64_t buffer_size = buffer->storage ? buffer->size : 0;
    // The range is clamped anew on each call because the buffer may have shrunk since
    // glTexBufferRange: with 1000 bytes of storage, offset 256 and size 1024 give 744. An offset
    // past the end gives 0 before the subtraction could wrap.
    uint64_t used = buffer_size;
    if (texture->buffer_range)
        used = offset > buffer_size ? 0 : (buffer_size - offset < size ? buffer_size - offset : size);
    texture->buffer_used = used;
    gles_image *shared = texture->images[0];
    if (!shared) {
        shared = gles_texture_image_create(texture, 0);
        *changed = 1;
    }
    gles_image_instance *image = instance->images[0] ? instance->images[0] : gles_texture_instance_image_create(instance, 0);
    if (!shared || !image) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    const cobj_pixel_format word = glesp_buffer_word(row);
    const uint32_t bits = cobj_format_get_bits_per_block(word, 0);
    // Whole texels, rounded down: 744 bytes hold 186 texels of 32 bits, and 100 bytes hold 8
    // texels of 96 bits.
    uint64_t texels = bits ? used * 8 / bits : 0;
    if (texels > glesp_max_texels)
        texels = glesp_max_texels;
    /* The same window of the same storage: nothing to make again. */
    if (shared->tmpl && texture->buffer_storage == buffer->storage && shared->width == texels &&
        shared->format == row && texture->buffer_window_offset == offset)
        return 1;
    cobj_surface_template *tmpl = nullptr;
    // An empty window gets no surface. The image then has a null template and width 0, and since
    // the shortcut above needs a template, a later call looks at the buffer again.
    if (texels != 0) {
        tmpl = gles_buffer_image_from_range(ctx->cctx, buffer, row, (uint32_t)texels, offset);
        if (!tmpl) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
            return 0;
        }
    }
    gles_image_set_template(shared, tmpl);
    if (tmpl)
        cobj_surface_template_release(tmpl);
    shared->format = row;
    shared->pixel_format = word;
    shared->width = (uint32_t)texels;
    shared->height = 1;
    shared->depth = 1;
    shared->samples = 0;
    texture->buffer_storage = tmpl ? buffer->storage : nullptr;
    texture->buffer_window_offset = offset;
    *changed = 1;
    gles_texture_image_refresh(image, shared);
    if (instance->base_level == 0 && gles_texture_storage_update_slot(instance, 0))
        gles_texture_drop_descriptors(instance, 0);
    return 1;
}

// Returns 1 when the matter is settled, with the outcome in *status, or 0 when the texture has
// meanwhile been given another buffer and the caller has to start over.
int gles_texture_refresh_buffer(gles_context *ctx, gles_texture_instance *instance, gles_buffer_instance *buffer,
                                gles_buffer *shared, uint64_t *offset, int *status)
{
    *status = 1;
    const int result = gles_texture_make_writable(instance, 0, 0);
    if (result != 0) {
        gles_texture_result_to_error(ctx, result);
        *status = 0;
        return 1;
    }
    gles_texture *t = gles_texture_of(instance);
    // The caller picked `shared` up under the mutex and then let go of it, so the attachment is
    // compared again once the texture is writable.
    if (t->buffer != shared) {
        gles_texture_end_write(instance, 0);
        return 0;
    }
    *offset = t->buffer_offset;
    uint32_t changed = 0;
    // The row comes from image 0, which remembers the format of the last window; GL_R8 stands in
    // when there is no image.
    const gles_image *image = t->images[0];
    *status = gles_texture_set_buffer(instance, t, buffer, image ? image->format : gles_format_sized_internalformat(GL_R8),
                                      t->buffer_offset, t->buffer_size, &changed);
    gles_texture_end_write(instance, changed);
    return 1;
}

int gles_texture_resolve_buffer_for_write(gles_context *ctx, gles_texture_instance *instance,
                                          gles_draw_request *writer, uint32_t selector, gles_buffer_instance **out)
{
    if (out)
        *out = nullptr;
    gles_texture *t = gles_texture_of(instance);
    for (;;) {
        // The mutex covers reading the pointer and taking a reference together; otherwise another
        // thread could release the buffer in between.
        pthread_mutex_lock(&t->base.mutex);
        gles_buffer *shared = t->buffer;
        if (shared)
            cutils_refcount_retain(&shared->base.ref);
        pthread_mutex_unlock(&t->base.mutex);
        /* A texture without a buffer has nothing to follow. */
        if (!shared)
            return 1;
        gles_buffer_instance *buffer = gles_buffer_get_instance(ctx, shared);
        if (!buffer) {
            gles_object_release(shared);
            return 0;
        }
        gles_buffer_sync_instance(buffer);
        /* Tracked before the window is made: the write may give the
         * buffer new storage, which the window must show. */
        if (writer && !gles_buffer_track_write(writer, buffer, selector)) {
            gles_object_release(&buffer->base);
            gles_object_release(shared);
            return 0;
        }
        uint64_t offset = 0;
        int status = 0;
        const int current = gles_texture_refresh_buffer(ctx, instance, buffer, shared, &offset, &status);
        gles_object_release(shared);
        if (!current) {
            gles_object_release(&buffer->base);
            continue;
        }
        // On success the instance's reference passes to the caller, who must release it; without
        // `out`, or on failure, it is dropped here.
        if (status && out)
            *out = buffer;
        else
            gles_object_release(&buffer->base);
        return status;
    }
}

int gles_texture_resolve_buffer(gles_context *ctx, gles_texture_instance *instance, gles_buffer_instance **out)
{
    return gles_texture_resolve_buffer_for_write(ctx, instance, nullptr, 0, out);
}

int gles_texture_buffer_query(gles_context *ctx, gles_texture_instance *instance, GLenum pname, GLint *out)
{
    gles_texture *t = gles_texture_of(instance);
    // The size depends on the buffer's current storage, so the window is brought up to date first;
    // a failure there reports 0.
    if (pname == GL_TEXTURE_BUFFER_SIZE && instance->target == GLES_TEXTURE_BUFFER &&
        !gles_texture_resolve_buffer(ctx, instance, nullptr)) {
        *out = 0;
        return 1;
    }
    pthread_mutex_lock(&t->base.mutex);
    switch (pname) {
    case GL_TEXTURE_BUFFER_DATA_STORE_BINDING: *out = t->buffer ? (GLint)gles_shared_object_get_name(&t->buffer->base) : 0; break;
    case GL_TEXTURE_BUFFER_OFFSET: *out = (GLint)t->buffer_offset; break;
    default: *out = (GLint)t->buffer_used; break;
    }
    pthread_mutex_unlock(&t->base.mutex);
    return 1;
}

void gles_tex_buffer(gles_context *ctx, GLenum target, GLenum internalformat, GLuint buffer)
{
    glesp_tex_buffer(ctx, target, internalformat, buffer, 0, 0, false);
}

void gles_tex_buffer_range(gles_context *ctx, GLenum target, GLenum internalformat, GLuint buffer, GLintptr offset,
                           GLsizeiptr size)
{
    glesp_tex_buffer(ctx, target, internalformat, buffer, offset, size, true);
}
