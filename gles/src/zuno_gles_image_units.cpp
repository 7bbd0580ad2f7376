/* Shader image units: the eight bindings of glBindImageTexture, the image
 * descriptors a draw or dispatch writes for them into the context's
 * image-descriptor block, and the draw-time decisions of how a written
 * image is made safe to write (in place, or on a copy when the GPU may
 * still read the old contents). */
#include <algorithm>
#include <iterator>
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

namespace {

enum : uint32_t {
    GLESP_IMG_MSG_UNIT = 63,
    GLESP_IMG_MSG_ACCESS = 93,
    GLESP_IMG_MSG_NAME = 52,
    GLESP_IMG_MSG_LAYER = 160,
    GLESP_IMG_MSG_MUTABLE = 273,
};

/* Format rows an external image's format is compared by. */
const gles_format_index glesp_row_depth32f = (gles_format_index)20;
const gles_format_index glesp_row_r32f = (gles_format_index)105;

/* What an unused attribute entry holds above its low ten bits. */
const uint32_t glesp_null_attribute = 0x17C39800u;
/* Below this many texels a copy-on-write is cheaper than flushing the
 * frame that still reads the image. */
const uint64_t glesp_in_place_texels = 0x100000u;

const GLenum glesp_unit_formats[] = {
    GL_RGBA32F, GL_RGBA16F, GL_R32F,    GL_RGBA32UI, GL_RGBA16UI, GL_RGBA8UI,    GL_R32UI,
    GL_RGBA32I, GL_RGBA16I, GL_RGBA8I,  GL_R32I,     GL_RGBA8,    GL_RGBA8_SNORM,
};

/* The attribute unit's texel conversion of each unit format (the high word
 * of its attribute entry): the stored type (1 unorm8, 2 snorm8, 5 sint8,
 * 6 sint16, 7 sint32, 8 uint8, 9 uint16, 10 uint32, 11 half, 12 float),
 * the stored channel count in bits 4-6 and the value component of each
 * stored channel in bits 8-15 (two bits each, the first channel lowest).
 * Bit 31 marks the word as the conversion itself: without it the high word
 * is the first texel's byte offset and the conversion that of the pixel
 * format word (the unit's format may differ from the surface's). */
const uint32_t glesp_conversion_given = 0x80000000u;
const uint32_t glesp_rgba = 4u << 4 | 0xE4u << 8, glesp_red = 1u << 4;
const uint32_t glesp_unit_conversions[] = {
    12 | glesp_rgba, 11 | glesp_rgba, 12 | glesp_red, 10 | glesp_rgba, 9 | glesp_rgba, 8 | glesp_rgba, 10 | glesp_red,
    7 | glesp_rgba,  6 | glesp_rgba,  5 | glesp_rgba,  7 | glesp_red,  1 | glesp_rgba, 2 | glesp_rgba,
};
static_assert(sizeof(glesp_unit_conversions) / sizeof(glesp_unit_conversions[0]) ==
                  sizeof(glesp_unit_formats) / sizeof(glesp_unit_formats[0]),
              "one conversion for each unit format");

uint32_t glesp_unit_conversion(GLenum format)
{
    const GLenum *at = std::find(std::begin(glesp_unit_formats), std::end(glesp_unit_formats), format);
    return at == std::end(glesp_unit_formats) ? 0u
                                              : glesp_unit_conversions[at - std::begin(glesp_unit_formats)] |
                                                    glesp_conversion_given;
}

bool glesp_unit_format_ok(GLenum format)
{
    return std::find(std::begin(glesp_unit_formats), std::end(glesp_unit_formats), format) != std::end(glesp_unit_formats);
}

/* Depth-only float images count as their colour equivalent. */
gles_format_index glesp_unit_row(gles_format_index row)
{
    return row == glesp_row_depth32f ? glesp_row_r32f : row;
}

uint32_t glesp_texel_bits(cobj_pixel_format word)
{
    cobj_component_info info;
    cobj_format_get_component_info(word, &info);
    return info.channel[0].bits + info.channel[1].bits + info.channel[2].bits + info.channel[3].bits;
}

int glesp_any_live_access(cdeps_access_entry *entry, void *)
{
    return entry->event && cdeps_event_live(entry->event) ? 1 : 0;
}

inline int32_t glesp_min(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

/* Whether `level` lies in the instance's usable range [base, min(levels, max + 1)). */
bool glesp_level_usable(const gles_texture_instance *instance, int32_t level)
{
    const int32_t end = glesp_min((int32_t)instance->levels, instance->max_level + 1);
    return level >= instance->base_level && level < end;
}

bool glesp_unit_usable(const gles_image_unit *unit)
{
    return unit->texture && (unit->texture->flags & GLES_TEXTURE_COMPLETENESS) != GLES_INCOMPLETE &&
           glesp_level_usable(unit->texture, unit->level);
}

/* The image indices a unit writes: every layer (and face) of the level when
 * layered, else the bound one. Returns the count written to `out`. */
uint32_t glesp_unit_images(const gles_image_unit *unit, uint32_t *out, uint32_t capacity)
{
    const gles_texture_instance *instance = unit->texture;
    const uint32_t level = (uint32_t)unit->level;
    uint32_t n = 0;
    if (unit->layered) {
        for (uint32_t layer = 0; layer < instance->layers; ++layer)
            for (uint32_t face = 0; face < instance->faces && n < capacity; ++face)
                out[n++] = gles_texture_image_index(instance, level, face, layer);
        return n;
    }
    uint32_t face = 0, layer = 0;
    const uint32_t l = (uint32_t)unit->layer;
    if (instance->target == GLES_TEXTURE_CUBE)
        face = l;
    else if (instance->target == GLES_TEXTURE_2D_ARRAY)
        layer = l;
    else if (instance->target == GLES_TEXTURE_CUBE_ARRAY)
        face = l % 6, layer = l / 6;
    if (face >= instance->faces || layer >= instance->layers)
        return 0;
    out[n++] = gles_texture_image_index(instance, level, face, layer);
    return n;
}

gles_image_instance *glesp_image_at(const gles_texture_instance *instance, uint32_t index)
{
    const uint32_t count = (uint32_t)instance->levels * instance->layers * instance->faces;
    return index < count ? instance->images[index] : nullptr;
}

/* Whether the unit sees several layers of its level, each a surface of
 * its own: its descriptor then describes the level's layered view. */
bool glesp_unit_needs_view(const gles_image_unit *unit)
{
    const gles_texture_instance *instance = unit->texture;
    const bool layered_target = instance->target == GLES_TEXTURE_CUBE || instance->target == GLES_TEXTURE_2D_ARRAY ||
                                instance->target == GLES_TEXTURE_CUBE_ARRAY;
    return unit->layered && layered_target && (uint32_t)instance->layers * instance->faces > 1;
}

cobj_surface_layered_view *glesp_cached_view(const gles_texture_instance *instance, uint32_t level)
{
    return instance->layered_views && level < instance->layered_view_levels ? instance->layered_views[level] : nullptr;
}

/* The image's current surface with one reference, or null. */
cobj_surface_instance *glesp_current_surface(const gles_texture_instance *instance, uint32_t index)
{
    gles_image_instance *image = glesp_image_at(instance, index);
    return image && image->fb.tmpl ? cobj_surface_template_get_instance(image->fb.tmpl) : nullptr;
}

/* Room for every image of a level: 256 layers of six faces. */
constexpr uint32_t glesp_level_images = 6 * 256;

/* Whether the level's cached layered view shows other surfaces than the
 * images now hold (an upload, a copy or a copy-on-write renewed one). */
bool glesp_view_stale(const gles_image_unit *unit)
{
    cobj_surface_layered_view *view = glesp_cached_view(unit->texture, (uint32_t)unit->level);
    if (!view)
        return false;
    uint32_t indices[glesp_level_images];
    const uint32_t n = glesp_unit_images(unit, indices, glesp_level_images);
    bool stale = n != view->view.layer_count;
    for (uint32_t i = 0; i < n && !stale; ++i) {
        cobj_surface_instance *now = glesp_current_surface(unit->texture, indices[i]);
        cobj_surface_instance *seen = cobj_surface_view_get_layer_surface(view, i);
        stale = now != seen;
        cobj_surface_instance_release(now);
        cobj_surface_instance_release(seen);
    }
    return stale;
}

/* The unit's level as one layered view, made and cached on first use; null
 * after recording the error (the layers cannot be seen as one range). */
cobj_surface_layered_view *glesp_level_view(gles_context *ctx, const gles_image_unit *unit)
{
    gles_texture_instance *instance = unit->texture;
    const uint32_t level = (uint32_t)unit->level;
    if (cobj_surface_layered_view *view = glesp_cached_view(instance, level))
        return view;
    if (!instance->layered_views) {
        const size_t bytes = (size_t)instance->levels * sizeof(*instance->layered_views);
        instance->layered_views = static_cast<cobj_surface_layered_view **>(cmem_heap_alloc(ctx->heap, bytes));
        if (!instance->layered_views) {
            gles_set_error_from_result(ctx, 2);
            return nullptr;
        }
        memset(instance->layered_views, 0, bytes);
        instance->layered_view_levels = instance->levels;
    }
    uint32_t indices[glesp_level_images];
    const uint32_t n = glesp_unit_images(unit, indices, glesp_level_images);
    cobj_surface_instance **surfaces =
        static_cast<cobj_surface_instance **>(cmem_heap_alloc(ctx->heap, (n ? n : 1) * sizeof(*surfaces)));
    if (!surfaces) {
        gles_set_error_from_result(ctx, 2);
        return nullptr;
    }
    for (uint32_t i = 0; i < n; ++i)
        surfaces[i] = glesp_current_surface(instance, indices[i]);
    cobj_surface_layered_view *view = nullptr;
    const int status = cobj_surface_view_init_layered(&view, surfaces, n);
    for (uint32_t i = 0; i < n; ++i)
        cobj_surface_instance_release(surfaces[i]);
    cmem_heap_free(surfaces);
    if (status != 0) {
        /* No range over these layers: the GPU cannot be given the level. */
        gles_set_error_from_result(ctx, status == 2 ? 2 : 1);
        return nullptr;
    }
    instance->layered_views[level] = view;
    return view;
}

/* The first pass for one unit: the texture in the shader-writable form,
 * every image a writing unit writes on an instance no earlier job still
 * reads, and the texture's descriptors and views dropped when an image
 * changed its surface. 1, or 0 after recording the error. */
int glesp_prepare_writes(gles_context *ctx, const gles_image_unit *unit, int compute)
{
    gles_texture_instance *instance = unit->texture;
    int status = gles_texture_make_shader_writable(instance, compute);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return 0;
    }
    uint32_t indices[glesp_level_images];
    const uint32_t n = unit->access == GL_READ_ONLY ? 0 : glesp_unit_images(unit, indices, glesp_level_images);
    bool changed = false;
    for (uint32_t i = 0; i < n; ++i) {
        gles_image_instance *image = glesp_image_at(instance, indices[i]);
        if (!image || !image->fb.tmpl)
            continue;
        if (glesp_image_unit_write_in_place(ctx, image, image->fb.tracker, 0))
            continue;
        cobj_surface_instance *surface = nullptr;
        status = gles_tracker_get_write_instance(image->fb.tracker, image->fb.tmpl, 0, &surface);
        if (status != 0) {
            gles_set_error_from_result(ctx, status);
            return 0;
        }
        changed |= gles_texture_storage_update_slot(instance, indices[i]) != 0;
        cobj_surface_stamp old_stamp, new_stamp;
        cobj_surface_instance_bump_version(surface, &old_stamp, &new_stamp);
        cobj_surface_instance_release(surface);
    }
    if (changed || (glesp_unit_needs_view(unit) && glesp_view_stale(unit)))
        gles_texture_drop_descriptors(instance, 0);
    return 1;
}

/* Where a unit's descriptor comes from: the surface of the bound image
 * and the layer argument of its descriptor (COBJ_ALL_LAYERS for a whole
 * 3D level). Null gives the null entry. */
cobj_surface_instance *glesp_unit_surface(const gles_image_unit *unit, gles_image_instance **image_out,
                                          uint32_t *layer)
{
    const gles_texture_instance *instance = unit->texture;
    *layer = 0;
    uint32_t index = 0;
    if (instance->target == GLES_TEXTURE_3D) {
        index = gles_texture_image_index(instance, (uint32_t)unit->level, 0, 0);
        gles_image_instance *image = glesp_image_at(instance, index);
        if (!image || !image->fb.tmpl)
            return nullptr;
        if (unit->layered)
            *layer = COBJ_ALL_LAYERS;
        else if ((uint32_t)unit->layer < image->fb.depth)
            *layer = (uint32_t)unit->layer;
        else
            return nullptr;
        *image_out = image;
        return cobj_surface_template_get_instance(image->fb.tmpl);
    }
    /* Layered units of a one-layer level see that layer. */
    gles_image_unit single = *unit;
    single.layered = 0;
    if (unit->layered)
        single.layer = 0;
    if (glesp_unit_images(&single, &index, 1) != 1)
        return nullptr;
    gles_image_instance *image = glesp_image_at(instance, index);
    if (!image || !image->fb.tmpl)
        return nullptr;
    *image_out = image;
    return cobj_surface_template_get_instance(image->fb.tmpl);
}

cobj_pixel_format glesp_unit_view_format(const gles_image_unit *unit)
{
    return gles_format_get_pixel_format(gles_format_sized_internalformat(unit->format), 0, 2, 0, 0);
}

/* Whether the unit's format stores texels of the image's size. */
bool glesp_size_compatible(const gles_image_unit *unit, const gles_image_instance *image)
{
    return image && glesp_texel_bits(glesp_unit_view_format(unit)) == glesp_texel_bits(image->fb.pixel_format);
}

/* Writes unit u's descriptor of `surface` (the image's current surface;
 * the caller's reference is released here) at the next two entries, and
 * builds the texture's descriptors; the null entry when there is no
 * surface or the unit's format differs from the image's in texel size.
 * 1 with a descriptor, 0 with the null entry, -1 after recording an error. */
int glesp_write_unit(gles_context *ctx, uint32_t u, const gles_image_instance *image,
                     cobj_surface_instance *surface, const cobj_layered_view *layers, uint32_t layer,
                     uint32_t *next)
{
    const gles_image_unit *unit = &ctx->textures.image_units[u];
    const cobj_pixel_format view = glesp_unit_view_format(unit);
    if (!surface || !glesp_size_compatible(unit, image)) {
        cobj_surface_instance_release(surface);
        glesp_texture_descriptor_write_null(ctx, u);
        return 0;
    }
    const gles_image_unit_resolved resolved = { surface, layers, layer, view, u, *next };
    glesp_texture_descriptor_write(ctx, &resolved);
    /* Loads and stores through the unit convert texels as its format says. */
    cstate_vertex_input_attribute(&ctx->textures.image_block.input, u)[1] = glesp_unit_conversion(unit->format);
    cobj_surface_instance_release(surface);
    *next += 2;
    const int status = gles_texture_build_descriptors(unit->texture);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return -1;
    }
    return 1;
}

/* A buffer texture's unit: the window onto its buffer's current storage,
 * the buffer used by the draw. 1, or 0 after recording the error. */
int glesp_prepare_buffer_unit(gles_context *ctx, gles_draw_request *request, int compute, uint32_t u,
                              uint32_t *next, gles_image_buffer_entry *buffers)
{
    const gles_image_unit *unit = &ctx->textures.image_units[u];
    gles_texture_instance *instance = unit->texture;
    gles_buffer_instance *buffer = nullptr;
    if (!gles_texture_resolve_buffer_for_write(ctx, instance, request, compute ? 0u : 1u, &buffer))
        return 0;
    /* No buffer: nothing to read or write. */
    if (!buffer) {
        glesp_texture_descriptor_write_null(ctx, u);
        return 1;
    }
    if (buffers)
        buffers[u] = { instance, buffer->storage };
    gles_object_release(&buffer->base);
    gles_image_instance *image = instance->images ? instance->images[0] : nullptr;
    cobj_surface_instance *surface = image && image->fb.tmpl ? cobj_surface_template_get_instance(image->fb.tmpl) : nullptr;
    return glesp_write_unit(ctx, u, image, surface, nullptr, COBJ_ALL_LAYERS, next) >= 0;
}

/* The second and third passes for one unit. 1, or 0 after recording the
 * error. */
int glesp_prepare_unit(gles_context *ctx, gles_draw_request *request, int compute, uint32_t u, uint32_t *next,
                       bool *flushed, bool compute_work, gles_image_buffer_entry *buffers)
{
    const gles_image_unit *unit = &ctx->textures.image_units[u];
    if (!glesp_unit_usable(unit)) {
        glesp_texture_descriptor_write_null(ctx, u);
        return 1;
    }
    gles_texture_instance *instance = unit->texture;
    if (instance->target == GLES_TEXTURE_BUFFER)
        return glesp_prepare_buffer_unit(ctx, request, compute, u, next, buffers);
    if (!*flushed && !compute_work && gles_texture_is_attached_to_draw_fb(ctx, instance, 0, unit->level)) {
        /* The texture is rendered to: the frame's drawing must land before
         * a shader reads or writes the image. */
        const int status = gles_fb_flush(ctx->fb.draw, 1, 0);
        if (status != 0) {
            gles_set_error_from_result(ctx, status);
            return 0;
        }
        *flushed = true;
    }
    gles_image_instance *image = nullptr;
    uint32_t layer = 0;
    cobj_surface_instance *surface = nullptr;
    const cobj_layered_view *layers = nullptr;
    if (!glesp_unit_needs_view(unit)) {
        surface = glesp_unit_surface(unit, &image, &layer);
    } else {
        image = glesp_image_at(instance, gles_texture_image_index(instance, (uint32_t)unit->level, 0, 0));
        if (glesp_size_compatible(unit, image)) {
            cobj_surface_layered_view *view = glesp_level_view(ctx, unit);
            if (!view)
                return 0;
            /* The view's range must outlive the draw's jobs. */
            if (!gles_draw_request_keep(request, &view->ref)) {
                gles_set_error_from_result(ctx, 2);
                return 0;
            }
            layers = &view->view;
            surface = view->view.instance;
            cobj_surface_instance_retain(surface);
            layer = COBJ_ALL_LAYERS;
        }
    }
    const int written = glesp_write_unit(ctx, u, image, surface, layers, layer, next);
    if (written <= 0)
        return written == 0;
    if (!instance->descriptor)
        return 1;
    cdeps_tracker *tracker = image->fb.tracker;
    if (!(instance->flags & GLES_TEXTURE_EGL_SUPPLIED) && instance->level_trackers &&
        instance->level_trackers[unit->level])
        tracker = instance->level_trackers[unit->level];
    const uint32_t list = unit->access == GL_READ_ONLY ? GLES_RESOURCE_READ : GLES_RESOURCE_WRITE;
    if (!gles_resource_list_add(request, compute ? 0u : 1u, list, instance->descriptor, tracker)) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    return 1;
}

} // namespace

void gles_image_unit_set(gles_context *ctx, uint32_t unit, int32_t level, uint8_t layered, int32_t layer,
                         uint32_t access, uint32_t format, gles_texture_instance *texture)
{
    gles_image_unit *u = &ctx->textures.image_units[unit];
    if (u->texture)
        gles_object_release(&u->texture->base);
    if (!texture) {
        *u = { nullptr, 0, 0, { 0, 0, 0 }, 0, GL_READ_ONLY, GL_R32UI };
        return;
    }
    *u = { texture, level, layered, { 0, 0, 0 }, layer, access, format };
}

void gles_bind_image_texture(gles_context *ctx, GLuint unit, GLuint texture, GLint level, GLboolean layered,
                             GLint layer, GLenum access, GLenum format)
{
    if (unit >= GLES_IMAGE_UNITS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_IMG_MSG_UNIT);
        return;
    }
    if (level < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
        return;
    }
    if (layer < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_IMG_MSG_LAYER);
        return;
    }
    if (access != GL_READ_ONLY && access != GL_WRITE_ONLY && access != GL_READ_WRITE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_IMG_MSG_ACCESS);
        return;
    }
    if (!glesp_unit_format_ok(format)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_FORMAT);
        return;
    }
    if (texture == 0) {
        gles_image_unit_set(ctx, unit, 0, 0, 0, 0, 0, nullptr);
        return;
    }
    gles_texture_instance *instance = gles_texture_get_instance(ctx, texture);
    if (!instance) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_IMG_MSG_NAME);
        return;
    }
    if (!gles_texture_instance_validate(instance)) {
        gles_object_release(&instance->base);
        return;
    }
    const uint32_t flags = __atomic_load_n(&gles_texture_of(instance)->base.flags, __ATOMIC_ACQUIRE);
    if (!(flags & GLES_TEXTURE_IMMUTABLE) && instance->target != GLES_TEXTURE_BUFFER &&
        instance->target != GLES_TEXTURE_EXTERNAL) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_IMG_MSG_MUTABLE);
        gles_object_release(&instance->base);
        return;
    }
    if (instance->target == GLES_TEXTURE_EXTERNAL) {
        const int32_t base = instance->base_level;
        gles_image_instance *image =
            base >= 0 && (uint32_t)base < instance->levels
                ? glesp_image_at(instance, gles_texture_image_index(instance, (uint32_t)base, 0, 0))
                : nullptr;
        if (!image) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            gles_object_release(&instance->base);
            return;
        }
        if (glesp_unit_row((gles_format_index)image->fb.format) != gles_format_sized_internalformat(format)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_FORMAT);
            gles_object_release(&instance->base);
            return;
        }
    }
    gles_image_unit_set(ctx, unit, level, layered, layer, access, format, instance);
}

void gles_image_unit_size(const gles_context *ctx, uint32_t unit, int32_t size[4])
{
    size[0] = size[1] = size[2] = size[3] = 0;
    const gles_image_unit *u = unit < GLES_IMAGE_UNITS ? &ctx->textures.image_units[unit] : nullptr;
    const gles_texture_instance *instance = u ? u->texture : nullptr;
    if (!instance || u->level < 0 || (uint32_t)u->level >= instance->levels)
        return;
    const gles_image_instance *image =
        glesp_image_at(instance, gles_texture_image_index(instance, (uint32_t)u->level, 0, 0));
    if (!image || image->fb.width == 0 || image->fb.height == 0)
        return;
    size[0] = (int32_t)image->fb.width - 1;
    size[1] = (int32_t)image->fb.height - 1;
    if (!u->layered)
        return;
    switch (instance->target) {
    case GLES_TEXTURE_3D: size[2] = image->fb.depth ? (int32_t)image->fb.depth - 1 : 0; break;
    case GLES_TEXTURE_2D:
    case GLES_TEXTURE_CUBE:
    case GLES_TEXTURE_2D_ARRAY:
    case GLES_TEXTURE_CUBE_ARRAY: size[2] = instance->layers ? (int32_t)instance->layers - 1 : 0; break;
    default: break;
    }
}

void gles_image_unit_get_state(gles_context *ctx, uint32_t unit, GLenum pname, uint32_t *value)
{
    const gles_image_unit *u = &ctx->textures.image_units[unit];
    switch (pname) {
    case GL_IMAGE_BINDING_NAME:
        *value = u->texture ? gles_shared_object_get_name(u->texture->base.object) : 0;
        break;
    case GL_IMAGE_BINDING_LEVEL:
        *value = (uint32_t)u->level;
        break;
    case GL_IMAGE_BINDING_LAYERED:
        *value = u->layered;
        break;
    case GL_IMAGE_BINDING_LAYER:
        *value = (uint32_t)u->layer;
        break;
    case GL_IMAGE_BINDING_ACCESS:
        *value = u->access;
        break;
    case GL_IMAGE_BINDING_FORMAT:
        *value = u->format;
        break;
    default:
        break;
    }
}

void glesp_texture_descriptor_write(gles_context *ctx, const gles_image_unit_resolved *unit)
{
    cstate_vertex_input *block = &ctx->textures.image_block.input;
    uint8_t descriptor[32];
    if (unit->layers)
        cobj_layered_view_fill_plane_descriptor(unit->layers, descriptor, unit->layer);
    else
        cobj_surface_instance_fill_plane_descriptor(unit->surface, descriptor, unit->layer);
    memcpy(cstate_vertex_input_buffer(block, unit->entry), descriptor, 16);
    memcpy(cstate_vertex_input_buffer(block, unit->entry + 1), descriptor + 16, 16);
    cstate_vertex_input_mark_buffers(block, unit->entry, 3u << (unit->entry % 32));
    uint32_t *attribute = cstate_vertex_input_attribute(block, unit->attribute);
    attribute[0] = (attribute[0] & 0x200u) | (unit->entry & 0x1FFu) | cobj_format_to_hw(unit->format) << 10;
    cstate_vertex_input_mark_attributes(block, unit->attribute, 1u << unit->attribute);
}

void glesp_texture_descriptor_write_null(gles_context *ctx, uint32_t attribute_index)
{
    cstate_vertex_input *block = &ctx->textures.image_block.input;
    uint32_t *attribute = cstate_vertex_input_attribute(block, attribute_index);
    attribute[0] = (attribute[0] & 0x3FFu) | glesp_null_attribute;
    cstate_vertex_input_mark_attributes(block, attribute_index, 1u << attribute_index);
}

int glesp_compute_has_work(gles_context *ctx)
{
    return ctx->fb.compute_frame && ctx->fb.compute_has_work;
}

int glesp_image_unit_write_in_place(gles_context *ctx, gles_image_instance *image, cdeps_tracker *tracker,
                                    int must_copy)
{
    if (must_copy)
        return 0;
    if (cdeps_tracker_for_each_access(tracker, glesp_any_live_access, nullptr) == 0)
        return 1;
    if ((uint64_t)image->fb.width * image->fb.height * image->fb.depth < glesp_in_place_texels)
        return 0;
    gles_framebuffer *fb = ctx->fb.draw;
    if (fb && fb->manager && gles_fb_flush(fb, 1, 0) != 0)
        return 0;
    return 1;
}

int gles_image_units_prepare(gles_context *ctx, gles_draw_request *request, int compute, uint32_t mask,
                             gles_image_buffer_entry *buffers)
{
    gles_image_block *block = &ctx->textures.image_block;
    memset(block, 0, sizeof(*block));
    cstate_vertex_input_init_attributes(&block->input);
    mask &= (1u << GLES_IMAGE_UNITS) - 1;
    const bool compute_work = glesp_compute_has_work(ctx) != 0;
    for (uint32_t u = 0; u < GLES_IMAGE_UNITS; ++u) {
        const gles_image_unit *unit = &ctx->textures.image_units[u];
        if (!(mask & (1u << u)) || !glesp_unit_usable(unit) || unit->texture->target == GLES_TEXTURE_BUFFER)
            continue;
        if (!glesp_prepare_writes(ctx, unit, compute))
            return 0;
    }
    uint32_t next = 0;
    bool flushed = false;
    for (uint32_t pass = 0; pass < 2; ++pass)
        for (uint32_t u = 0; u < GLES_IMAGE_UNITS; ++u) {
            if (!(mask & (1u << u)) || (ctx->textures.image_units[u].layered != 0) != (pass == 0))
                continue;
            if (!glesp_prepare_unit(ctx, request, compute, u, &next, &flushed, compute_work, buffers))
                return 0;
        }
    cstate_vertex_input_set_count(&block->input, next);
    cstate_set_image_input(&ctx->draw_state, &block->input);
    return 1;
}
