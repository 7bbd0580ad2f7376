/* glCopyImageSubData: a box of blocks between two images (a texture level
 * or a renderbuffer) of formats with the same bytes per block, copied as
 * raw bytes without conversion. Both sides are validated first; a copy
 * involving an EGL image into a colour target of the same plain format is
 * drawn by the context's copy engine on the GPU, every other copy is a
 * compute job of internal kind 1 per slice and sample on the context's
 * compute frame: both images bound as image units whose texel is one
 * block, read and written as unsigned words. Images the units cannot
 * describe (neither linear nor in tiles of 16 x 16 blocks, as a tiled
 * compressed image is, or of blocks with no unsigned form) are copied on
 * the CPU once the source's pending GPU writes and the destination's
 * pending GPU work are done. Every extent
 * check is made in 64 bits: GLint offsets near 2^31 plus a size must not
 * wrap into a region that passes. */
#include <string.h>

#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_priv.h"
#include "gles/src/zuno_gles_stage_emulation.h"

namespace {

enum : uint32_t {
    MSG_TARGET = 53,
    MSG_TARGET_MISMATCH = 67,
    MSG_LEVEL = 77,
    MSG_DIMENSIONS = 80,
    MSG_INCOMPLETE = 133,
    MSG_NOT_GENERATED = 147,
    MSG_SAMPLES = 291,
    MSG_BLOCK_BYTES = 292,
    MSG_BLOCK_ALIGNMENT = 293,
};

/* The texture targets a copy names (every kind but buffer textures). */
constexpr uint32_t COPY_TARGET_MASK = 0xBE;

constexpr cobj_pixel_format LAYOUT_BITS = (cobj_pixel_format)0xFu << 23;

/* The compute copy's work groups are 8 x 8 blocks. */
constexpr uint32_t GROUP_BLOCKS_LOG2 = 3;
/* The image units' conversion words: the explicit form, and the unsigned
 * integer types of 8, 16 and 32 bits. */
constexpr uint32_t CONVERSION_GIVEN = 0x80000000u;
constexpr uint32_t UNSIGNED_TYPES[3] = { 8, 9, 10 };
/* A resource the copy job uses (the compute frame's first selector). */
constexpr uint32_t COMPUTE_SELECTOR = 0;

/* One side of the copy, as the validation found it. */
struct copy_side {
    GLenum target;
    int32_t kind; /* the texture's target index, -1 for a renderbuffer */
    int32_t level, x, y, z;
    gles_texture_instance *texture;           /* one reference, or null */
    gles_renderbuffer_instance *renderbuffer; /* one reference, or null */
    gles_image_instance *image;               /* of the level (face 0, layer 0) */
    cobj_pixel_format format;
    uint32_t samples, bytes;
    cobj_extent3 block;
    bool compressed;
    uint64_t extent[3];
};

void release_side(copy_side *s)
{
    if (s->texture)
        gles_object_release(&s->texture->base);
    if (s->renderbuffer)
        gles_object_release(&s->renderbuffer->base);
    s->texture = nullptr;
    s->renderbuffer = nullptr;
}

/* The image holding slice z of a side, the slice inside it (3D images
 * hold their slices; every other kind one layer or face each) and, for a
 * texture, its image index. */
gles_image_instance *slice_image(const copy_side &s, uint32_t z, uint32_t *inside, uint32_t *index = nullptr)
{
    *inside = 0;
    if (s.renderbuffer)
        return gles_renderbuffer_get_slot(s.renderbuffer);
    gles_texture_instance *t = s.texture;
    uint32_t face = 0, layer = 0;
    switch (s.kind) {
    case GLES_TEXTURE_3D: *inside = z; break;
    case GLES_TEXTURE_CUBE:
    case GLES_TEXTURE_CUBE_ARRAY: face = z % 6, layer = z / 6; break;
    case GLES_TEXTURE_2D_ARRAY:
    case GLES_TEXTURE_2D_MS_ARRAY: layer = z; break;
    default: break;
    }
    if (layer >= t->layers)
        return nullptr;
    const uint32_t at = gles_texture_image_index(t, (uint32_t)s.level, face, layer);
    if (index)
        *index = at;
    gles_image_instance *image = t->images[at];
    return image && image->fb.tmpl ? image : nullptr;
}

/* Looks a side's object up and finds its level's image: 1, or 0 after
 * recording the error. */
int find_side(gles_context *ctx, GLuint name, copy_side *s)
{
    int32_t kind = -1;
    uint32_t face = 0;
    if (gles_texture_target_lookup(ctx, COPY_TARGET_MASK, s->target, &kind, &face)) {
        s->kind = kind;
        s->texture = name ? gles_texture_get_instance(ctx, name) : nullptr;
        if (!s->texture) {
            gles_set_error(ctx, GLES_INVALID_VALUE, MSG_NOT_GENERATED);
            return 0;
        }
        if (s->texture->target != (uint32_t)kind) {
            gles_set_error(ctx, GLES_INVALID_ENUM, MSG_TARGET_MISMATCH);
            return 0;
        }
        if (s->level < 0 || s->level >= (int32_t)s->texture->levels) {
            gles_set_error(ctx, GLES_INVALID_VALUE, MSG_LEVEL);
            return 0;
        }
        return 1;
    }
    if (s->target != GL_RENDERBUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, MSG_TARGET);
        return 0;
    }
    s->renderbuffer = gles_renderbuffer_lookup_instance(ctx, name);
    if (!s->renderbuffer) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_NOT_GENERATED);
        return 0;
    }
    if (s->level != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_LEVEL);
        return 0;
    }
    return 1;
}

/* Validates one side; the destination (index 1) also checks against the
 * source and scales the size into its own texels. 1 to go on, 0 after
 * recording an error or, with nothing recorded, when the scaled size is
 * empty. */
int check_side(gles_context *ctx, GLuint name, copy_side *sides, uint32_t index, uint64_t size[3])
{
    copy_side *s = &sides[index];
    if (s->x < 0 || s->y < 0 || s->z < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_DIMENSIONS);
        return 0;
    }
    if (!find_side(ctx, name, s))
        return 0;
    /* Work queued on the draw framebuffer for the object goes first. */
    gles_framebuffer *fb = ctx->fb.draw;
    const void *object = s->texture ? static_cast<const void *>(s->texture) : s->renderbuffer;
    if (fb && fb->name != 0 && gles_fb_uses_object(fb, object)) {
        const int status = gles_fb_flush(fb, 1, 0);
        if (status != 0) {
            gles_set_error_from_result(ctx, status);
            return 0;
        }
    }
    if (s->texture && !gles_texture_instance_validate(s->texture)) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    uint32_t inside = 0;
    s->image = slice_image(*s, 0, &inside);
    if (!s->image) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_LEVEL);
        return 0;
    }
    s->format = s->image->fb.pixel_format;
    s->samples = s->image->fb.samples;
    s->block = cobj_format_get_block_size(s->format, 0);
    s->bytes = cobj_format_get_bits_per_block(s->format, 0) / 8;
    s->compressed = cobj_format_is_compressed(s->format) != 0;
    s->extent[0] = s->image->fb.width;
    s->extent[1] = s->image->fb.height;
    switch (s->kind) {
    case GLES_TEXTURE_3D: s->extent[2] = s->image->fb.depth; break;
    case GLES_TEXTURE_CUBE: s->extent[2] = 6; break;
    case GLES_TEXTURE_CUBE_ARRAY:
        s->extent[2] = 6ull * gles_texture_count_layers(s->texture, (uint32_t)s->level, (uint32_t)s->level);
        break;
    case GLES_TEXTURE_2D_ARRAY:
    case GLES_TEXTURE_2D_MS_ARRAY:
        s->extent[2] = gles_texture_count_layers(s->texture, (uint32_t)s->level, (uint32_t)s->level);
        break;
    default: s->extent[2] = 1; break;
    }
    const uint32_t block[3] = { s->block.width, s->block.height, s->block.depth };
    const int64_t at[3] = { s->x, s->y, s->z };
    for (uint32_t d = 0; d < 3; ++d)
        if (block[d] == 0 || at[d] % block[d] != 0) {
            gles_set_error(ctx, GLES_INVALID_VALUE, MSG_BLOCK_ALIGNMENT);
            return 0;
        }
    if (index == 1) {
        const copy_side &src = sides[0];
        if (s->samples != src.samples) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_SAMPLES);
            return 0;
        }
        if (s->bytes != src.bytes) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_BLOCK_BYTES);
            return 0;
        }
        const uint32_t from[3] = { src.block.width, src.block.height, src.block.depth };
        if (memcmp(from, block, sizeof(from)) != 0) {
            if (s->compressed == src.compressed) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_BLOCK_BYTES);
                return 0;
            }
            for (uint32_t d = 0; d < 3; ++d)
                size[d] = size[d] * block[d] / from[d];
            if (size[0] == 0 || size[1] == 0 || size[2] == 0)
                return 0;
        }
    }
    for (uint32_t d = 0; d < 3; ++d)
        if ((uint64_t)at[d] + size[d] > s->extent[d]) {
            gles_set_error(ctx, GLES_INVALID_VALUE, MSG_DIMENSIONS);
            return 0;
        }
    for (uint32_t d = 0; d < 3; ++d)
        if (size[d] % block[d] != 0 && (uint64_t)at[d] + size[d] != s->extent[d]) {
            gles_set_error(ctx, GLES_INVALID_VALUE, MSG_BLOCK_ALIGNMENT);
            return 0;
        }
    /* Every slice the copy reaches has its image. */
    for (uint64_t z = 0; z < size[2]; ++z)
        if (!slice_image(*s, (uint32_t)(s->z + z), &inside)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, MSG_LEVEL);
            return 0;
        }
    return 1;
}

/* Copies one slice's blocks as bytes: `blocks` source blocks from (sx, sy)
 * of slice sz into (dx, dy) of slice dz. 0 or a copy-engine result. */
uint32_t texels(const copy_side &s, uint32_t d, uint32_t blocks)
{
    const uint32_t block = d == 0 ? s.block.width : s.block.height;
    const uint64_t room = s.extent[d] - (uint64_t)(d == 0 ? s.x : s.y);
    return (uint32_t)((uint64_t)blocks * block < room ? (uint64_t)blocks * block : room);
}

int copy_blocks(cobj_surface_instance *from, const copy_side &src, uint32_t sz, cobj_surface_instance *to,
                const copy_side &dst, uint32_t dz, const uint32_t blocks[2])
{
    /* The boxes in texels; a partial block at an image's edge ends there. */
    cobj_region sbox = { (uint32_t)src.x, (uint32_t)src.y, sz, texels(src, 0, blocks[0]), texels(src, 1, blocks[1]), 1 };
    cobj_region dbox = { (uint32_t)dst.x, (uint32_t)dst.y, dz, texels(dst, 0, blocks[0]), texels(dst, 1, blocks[1]), 1 };
    cobj_image_desc sdesc, ddesc;
    cobj_surface_mapping *ms = nullptr, *md = nullptr;
    if (cobj_surface_instance_map_region(from, 0, &sbox, &sdesc, &ms) != 0)
        return COBJ_COPY_MAP_FAILED;
    if (cobj_surface_instance_map_region(to, 0, &dbox, &ddesc, &md) != 0) {
        cobj_surface_unmap(ms);
        return COBJ_COPY_MAP_FAILED;
    }
    cmem_mapping_sync_to_cpu(&ms->mapping);
    cmem_mapping_sync_to_cpu(&md->mapping); /* the bytes around the box stay */
    cobj_surface_mapping_mark_written(md);
    /* Both sides read as the same plain format, each in its own memory
     * layout, so the engine moves bytes; a compressed side counts blocks.
     * The boxes are now relative to the mapped memory. */
    const copy_side &plain = src.compressed ? dst : src;
    const cobj_pixel_format word = plain.format & ~LAYOUT_BITS;
    sdesc.format = word | (sdesc.format & LAYOUT_BITS);
    ddesc.format = word | (ddesc.format & LAYOUT_BITS);
    const cobj_region region = { sbox.x / src.block.width, sbox.y / src.block.height, sbox.z, blocks[0], blocks[1], 1 };
    const cobj_origin3 origin = { dbox.x / dst.block.width, dbox.y / dst.block.height, dbox.z };
    const int result = cobj_image_copy(&ddesc, &origin, &sdesc, &region);
    cobj_surface_unmap(md);
    cobj_surface_unmap(ms);
    return result;
}

/* Whether the copy goes through the copy engine on the GPU: an image
 * shared as an EGL image on either side (its other users order their access
 * through its tracker, not through this context's CPU waits), drawn into a
 * colour-renderable destination. A draw converts between formats, so only
 * a copy between one plain colour format is drawn (sRGB would be decoded
 * and encoded again, integer and compressed words are not sampled as
 * stored); single-sampled, outside 3D images. Every other copy moves bytes
 * on the CPU. */
bool engine_path(const copy_side &src, const copy_side &dst)
{
    if (!src.image || !dst.image || src.kind == GLES_TEXTURE_3D || dst.kind == GLES_TEXTURE_3D)
        return false;
    if (!cobj_surface_template_get_flag(src.image->fb.tmpl) && !cobj_surface_template_get_flag(dst.image->fb.tmpl))
        return false;
    const uint32_t flags = gles_format_flags(dst.image->fb.format);
    const uint32_t type = gles_format_component_type(dst.image->fb.format, dst.format);
    return (flags & GLES_FORMAT_FLAG_COLOR_RENDERABLE) && !(flags & GLES_FORMAT_FLAG_SRGB) &&
           (type == GLES_COMPONENT_UNORM || type == GLES_COMPONENT_FLOAT) && src.samples <= 1 &&
           !src.compressed && !dst.compressed && (src.format & ~LAYOUT_BITS) == (dst.format & ~LAYOUT_BITS);
}

/* One slice of the copy: the source's image and the slice inside it, the
 * destination's image, the slice inside it and its image index. */
struct slice_pair {
    gles_image_instance *from, *to;
    uint32_t sz, dz, index;
};

/* Runs `copy` (slice_pair, bool *written) -> status for every slice of the
 * region under the destination texture's write protocol: a positive
 * status is reported (a negative one was recorded already); a failure
 * ends the copy when `stop` is set (slices before it stay copied), else
 * the next slice is still copied. A slice whose copy set `written` has
 * its image's new instance taken into the texture's storage slot. */
template <typename F>
void for_each_slice(gles_context *ctx, copy_side sides[2], uint64_t slices, bool stop, F copy)
{
    copy_side &src = sides[0], &dst = sides[1];
    if (dst.texture) {
        const int status = gles_texture_make_writable_base(dst.texture);
        if (status != 0) {
            gles_texture_result_to_error(ctx, status);
            return;
        }
    }
    uint32_t changed = 0;
    for (uint64_t i = 0; i < slices; ++i) {
        slice_pair p = {};
        p.from = slice_image(src, (uint32_t)(src.z + i), &p.sz);
        p.to = slice_image(dst, (uint32_t)(dst.z + i), &p.dz, &p.index);
        bool written = false;
        const int status = p.from && p.to ? copy(p, &written) : 2;
        if (written && dst.texture && gles_texture_storage_update_slot(dst.texture, p.index))
            changed = 1;
        if (status > 0)
            gles_set_error_from_result(ctx, status);
        if (status != 0 && stop)
            break;
    }
    if (dst.texture) {
        if (changed)
            gles_texture_drop_descriptors(dst.texture, 0);
        gles_texture_end_write(dst.texture, changed);
    }
}

/* The engine path: one GPU copy per slice, its event kept with the
 * context's outstanding work (fences and glFinish wait for it). */
void execute_on_engine(gles_context *ctx, copy_side sides[2], const uint64_t size[3])
{
    const copy_side &src = sides[0], &dst = sides[1];
    gles_copy_engine *engine = gles_copy_engine_get(ctx);
    for_each_slice(ctx, sides, size[2], false, [&](const slice_pair &p, bool *written) {
        cmar_event *done = nullptr;
        int status = gles_context_add_wait_dependency(ctx, p.from->fb.tracker);
        if (status == 0)
            status = gles_context_add_wait_dependency(ctx, p.to->fb.tracker);
        if (status == 0)
            status = gles_copy_engine_copy_region(engine, p.from->fb.tmpl, p.from->fb.tracker, (uint32_t)src.x,
                                                  (uint32_t)src.y, p.to->fb.tmpl, p.to->fb.tracker, (uint32_t)dst.x,
                                                  (uint32_t)dst.y, (uint32_t)size[0], (uint32_t)size[1], &done);
        if (status == 0 && done)
            status = gles_context_events_add(ctx, done);
        if (done)
            cmar_event_release(done);
        *written = status == 0;
        return status;
    });
    cutils_refcount_release(&engine->ref);
}

/* Whether `blocks` from the destination's offset cover all of its image
 * `to` (a single slice): its old contents need not be kept. */
int covers_image(const copy_side &dst, gles_image_instance *to, const uint32_t blocks[2])
{
    uint32_t w, h, d;
    cobj_surface_template_get_dimensions(to->fb.tmpl, &w, &h, &d);
    return dst.x == 0 && dst.y == 0 && (uint64_t)blocks[0] * dst.block.width >= w &&
           (uint64_t)blocks[1] * dst.block.height >= h && d == 1;
}

/* The conversion word of an image unit whose texel is one block of
 * `bytes`: the block as one to four unsigned integers of the widest size
 * that divides it, each stored as loaded; 0 when no such form exists. */
uint32_t block_conversion(uint32_t bytes)
{
    const uint32_t log2 = bytes % 4 == 0 ? 2u : bytes % 2 == 0 ? 1u : 0u;
    const uint32_t count = bytes >> log2;
    if (count == 0 || count > 4)
        return 0;
    uint32_t order = 0;
    for (uint32_t c = 0; c < count; ++c)
        order |= c << (2 * c);
    return CONVERSION_GIVEN | UNSIGNED_TYPES[log2] | count << 4 | order << 8;
}

/* Whether the image units can hold a side: blocks of an unsigned form,
 * linear or in tiles of 16 x 16 blocks (a compressed format's tiles hold
 * 4 x 4 blocks, which an image record does not address). */
bool compute_serves(const copy_side &s)
{
    if (block_conversion(s.bytes) == 0)
        return false;
    const uint32_t layout = cobj_format_layout(s.format);
    return layout == COBJ_LAYOUT_LINEAR ||
           (layout == COBJ_LAYOUT_TILED && cobj_format_get_plane_block_bytes(s.format, 0, nullptr) == 256u * s.bytes);
}

/* A side's pixel format once its storage may have been made again (the
 * layout may change with it). */
void refresh_format(copy_side *s)
{
    uint32_t inside = 0;
    if (gles_image_instance *image = slice_image(*s, (uint32_t)s->z, &inside))
        s->format = image->fb.pixel_format;
}

/* The compute path's preparation of a side: a renderbuffer's storage made
 * for shader access, a texture's images reallocated in the shader-writable
 * form; a texture that is not mipmap complete is copied only from level 0
 * and only without a mipmapped minification filter. 1, or 0 after
 * recording the error. */
int prepare_for_compute(gles_context *ctx, copy_side *s)
{
    if (s->renderbuffer) {
        const int status = gles_renderbuffer_prepare_shader_copy(s->renderbuffer);
        if (status != 0) {
            gles_set_error_from_result(ctx, status);
            return 0;
        }
        refresh_format(s);
        return 1;
    }
    int status = gles_texture_make_shader_writable(s->texture, 0);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return 0;
    }
    if (gles_texture_check_completeness(s->texture) != GLES_COMPLETE_MIPMAP &&
        ((s->texture->flags & GLES_TEXTURE_MIPMAP_FILTER) || s->level != 0)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_INCOMPLETE);
        return 0;
    }
    refresh_format(s);
    return 1;
}

/* Image unit `unit` of the copy job: layer `layer` of `surface`, its texel
 * one block of `side`. */
void bind_unit(cstate_vertex_input *input, uint32_t unit, cobj_surface_instance *surface, uint32_t layer,
               const copy_side &side)
{
    uint8_t descriptor[32];
    cobj_surface_instance_fill_plane_descriptor(surface, descriptor, layer);
    const uint32_t entry = 2 * unit;
    memcpy(cstate_vertex_input_buffer(input, entry), descriptor, 16);
    memcpy(cstate_vertex_input_buffer(input, entry + 1), descriptor + 16, 16);
    cstate_vertex_input_mark_buffers(input, entry, 3u << entry);
    uint32_t *attribute = cstate_vertex_input_attribute(input, unit);
    attribute[0] = (attribute[0] & 0x200u) | entry | cobj_format_to_hw(side.format) << 10;
    attribute[1] = block_conversion(side.bytes);
    cstate_vertex_input_mark_attributes(input, unit, 1u << unit);
}

/* One compute job copying `blocks` of one slice: layer `sl` of `read` (the
 * source) into layer `dl` of `written`, on the compute frame with both
 * surfaces in its resource lists. 1, or 0 after recording the error. */
int copy_job(gles_context *ctx, const copy_side sides[2], cobj_surface_instance *read, cdeps_tracker *from,
             uint32_t sl, cobj_surface_instance *written, cdeps_tracker *to, uint32_t dl, const uint32_t blocks[2])
{
    const copy_side &src = sides[0], &dst = sides[1];
    cframe_manager *m = nullptr;
    if (!gles_compute_frame_bind(ctx, &m))
        return 0;
    gles_draw_request *request = &ctx->draw_request;
    gles_draw_request_reset(request);
    if (!gles_resource_list_add(request, COMPUTE_SELECTOR, GLES_RESOURCE_READ, read, from) ||
        !gles_resource_list_add(request, COMPUTE_SELECTOR, GLES_RESOURCE_WRITE, written, to)) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    gles_image_block units;
    memset(&units, 0, sizeof(units));
    cstate_vertex_input_init_attributes(&units.input);
    bind_unit(&units.input, 0, read, sl, src);
    bind_unit(&units.input, 1, written, dl, dst);
    cstate_vertex_input_set_count(&units.input, 4);
    const gles_emu_vector vectors[] = {
        { "bounds", 2, { blocks[0], blocks[1], 0, 0 } },
        { "src", 3, { (uint32_t)src.x / src.block.width, (uint32_t)src.y / src.block.height, sl, 0 } },
        { "dst", 3, { (uint32_t)dst.x / dst.block.width, (uint32_t)dst.y / dst.block.height, dl, 0 } },
    };
    gles_emu_job job = {};
    job.kind = GLES_INTERNAL_KIND_COPY_IMAGE;
    job.attributes = &units.input;
    job.counts[0] = (blocks[0] + (1u << GROUP_BLOCKS_LOG2) - 1) >> GROUP_BLOCKS_LOG2;
    job.counts[1] = (blocks[1] + (1u << GROUP_BLOCKS_LOG2) - 1) >> GROUP_BLOCKS_LOG2;
    job.vectors = vectors;
    job.vector_count = sizeof(vectors) / sizeof(vectors[0]);
    job.memory = cframe_manager_get_frame_memory(m);
    cstate_job_entry entry;
    cstate_job_list list;
    gles_draw_job_list_init(&list, &entry, 1);
    uint32_t index = 0;
    if (!gles_emu_run_job(ctx, job, &list, &index))
        return 0;
    list.caller_words[0] |= CFRAME_OP_WORK_8;
    return gles_draw_commit_resources(ctx, request, m, &list);
}

/* The compute path: for each slice a write instance of the destination's
 * image, then one job per sample (a multisampled image holds its samples
 * as layers). A failure is reported and ends the copy. */
void execute_on_compute(gles_context *ctx, copy_side sides[2], const uint32_t blocks[2], uint64_t slices)
{
    const copy_side &src = sides[0], &dst = sides[1];
    const uint32_t samples = src.samples > 1 ? src.samples : 1u;
    for_each_slice(ctx, sides, slices, true, [&](const slice_pair &p, bool *wrote) {
        /* The source first: a write instance of the same image must not
         * become the one read. */
        cobj_surface_instance *read = cobj_surface_template_get_instance(p.from->fb.tmpl);
        cobj_surface_instance *written = nullptr;
        int status = read ? 0 : 2;
        if (status == 0)
            status = gles_tracker_get_write_instance(p.to->fb.tracker, p.to->fb.tmpl, covers_image(dst, p.to, blocks),
                                                     &written);
        *wrote = status == 0;
        for (uint32_t k = 0; status == 0 && k < samples; ++k)
            if (!copy_job(ctx, sides, read, p.from->fb.tracker, p.sz + k, written, p.to->fb.tracker, p.dz + k,
                          blocks))
                status = -1; /* recorded */
        if (written) {
            cobj_surface_stamp old_stamp, new_stamp;
            cobj_surface_instance_bump_version(written, &old_stamp, &new_stamp);
            cobj_surface_instance_release(written);
        }
        if (read)
            cobj_surface_instance_release(read);
        return status;
    });
}

/* Runs the copy on the path that serves it. */
void execute(gles_context *ctx, copy_side sides[2], const uint64_t size[3], const uint64_t scaled[3])
{
    if (engine_path(sides[0], sides[1])) {
        execute_on_engine(ctx, sides, size);
        return;
    }
    copy_side &src = sides[0], &dst = sides[1];
    /* The region in source blocks: a partial block at an edge counts, but
     * compressed blocks go to as many plain texels as the scaled size. */
    uint32_t blocks[2];
    const uint32_t from[2] = { src.block.width, src.block.height };
    for (uint32_t d = 0; d < 2; ++d)
        blocks[d] = (uint32_t)(src.compressed && !dst.compressed ? scaled[d] : (size[d] + from[d] - 1) / from[d]);
    const uint64_t slices = (size[2] + src.block.depth - 1) / src.block.depth;
    if (!prepare_for_compute(ctx, &src) || !prepare_for_compute(ctx, &dst))
        return;
    if (compute_serves(src) && compute_serves(dst)) {
        execute_on_compute(ctx, sides, blocks, slices);
        return;
    }
    /* On the CPU a multisampled surface's samples are slices of its depth
     * (both sides have the same count): each sample is copied as a slice. */
    const uint32_t samples = src.samples > 1 ? src.samples : 1u;
    for_each_slice(ctx, sides, slices, false, [&](const slice_pair &p, bool *wrote) {
        int status = gles_context_add_wait_dependency(ctx, p.from->fb.tracker);
        if (status == 0)
            status = gles_context_add_wait_dependency(ctx, p.to->fb.tracker);
        /* A source a failed batch rendered is copied as that batch left
         * it; the batch reports its failure. */
        if (status == 0)
            status = gles_tracker_wait_rendered(ctx, p.from->fb.tracker);
        cobj_surface_instance *written = nullptr;
        if (status == 0)
            status = gles_tracker_get_write_instance(p.to->fb.tracker, p.to->fb.tmpl, covers_image(dst, p.to, blocks),
                                                     &written);
        if (status == 0)
            status = gles_tracker_wait_all(ctx, p.to->fb.tracker);
        cobj_surface_instance *read = status == 0 ? cobj_surface_template_get_instance(p.from->fb.tmpl) : nullptr;
        for (uint32_t k = 0; status == 0 && k < samples; ++k)
            if (!read || copy_blocks(read, src, p.sz + k, written, dst, p.dz + k, blocks) != 0)
                status = 2;
        if (read)
            cobj_surface_instance_release(read);
        if (written)
            cobj_surface_instance_release(written);
        *wrote = status == 0;
        return status;
    });
}

} // namespace

void gles_copy_image_sub_data(gles_context *ctx, GLuint srcName, GLenum srcTarget, GLint srcLevel, GLint srcX,
                              GLint srcY, GLint srcZ, GLuint dstName, GLenum dstTarget, GLint dstLevel, GLint dstX,
                              GLint dstY, GLint dstZ, GLsizei srcWidth, GLsizei srcHeight, GLsizei srcDepth)
{
    if (srcWidth < 0 || srcHeight < 0 || srcDepth < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_DIMENSIONS);
        return;
    }
    copy_side sides[2] = {};
    sides[0].target = srcTarget, sides[0].level = srcLevel, sides[0].x = srcX, sides[0].y = srcY, sides[0].z = srcZ;
    sides[1].target = dstTarget, sides[1].level = dstLevel, sides[1].x = dstX, sides[1].y = dstY, sides[1].z = dstZ;
    uint64_t src_size[3] = { (uint64_t)srcWidth, (uint64_t)srcHeight, (uint64_t)srcDepth };
    uint64_t dst_size[3] = { src_size[0], src_size[1], src_size[2] };
    if (check_side(ctx, srcName, sides, 0, src_size) && check_side(ctx, dstName, sides, 1, dst_size) &&
        srcWidth != 0 && srcHeight != 0 && srcDepth != 0)
        execute(ctx, sides, src_size, dst_size);
    release_side(&sides[0]);
    release_side(&sides[1]);
}
