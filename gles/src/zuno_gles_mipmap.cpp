/* Mipmap generation's texture side: a texture's base level is checked and
 * the levels to generate worked out; the levels themselves are drawn on
 * the GPU by the mipmap programs, one job per level, layer and face, each
 * choosing its program by the variant index and setting its "params"
 * uniform. The level jobs and their programs are not built yet, so
 * glGenerateMipmap itself stays unavailable (zuno_gles_placeholders.def)
 * rather than checking and then dropping the work. */
#include <string.h>

#include "gles/src/zuno_gles_mipmap.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

enum : uint32_t {
    MSG_LEVEL = 77,
    MSG_FORMAT = 130,
    MSG_CUBE = 134,
};

uint32_t level_count(uint32_t w, uint32_t h, uint32_t d)
{
    uint32_t largest = w > h ? w : h;
    largest = largest > d ? largest : d;
    uint32_t n = 0;
    for (; largest; largest >>= 1)
        ++n;
    return n;
}

bool allows_generation(gles_format_index row)
{
    return (gles_format_flags(row) & GLES_FORMAT_FLAG_MIPMAP_GENERATION) != 0;
}

} // namespace

uint32_t gles_mipmap_variant_index(uint32_t width, uint32_t height, int three_d, cobj_pixel_format format,
                                   int external)
{
    uint32_t index = 0;
    if (width % 2 == 1 && width != 1)
        index |= 1;
    if (height % 2 == 1 && height != 1)
        index |= 2;
    if (!external) {
        cobj_component_info info;
        cobj_format_get_component_info(format, &info);
        for (const cobj_channel_info &c : info.channel)
            if (c.bits + c.extra_bits > 16)
                index |= 4;
    }
    if (three_d)
        index |= 8;
    return index;
}

void gles_mipmap_params(uint32_t width, uint32_t height, uint32_t dst_width, uint32_t dst_height, float params[2])
{
    const float w = (float)width, h = (float)height;
    params[0] = (1.0f - 1.0f / (w * w)) * (0.25f / (float)dst_width);
    params[1] = (1.0f - 1.0f / (h * h)) * (0.25f / (float)dst_height);
}

int gles_texture_prepare_mipmap_generation(gles_texture_instance *instance, gles_mipmap_plan *plan)
{
    gles_context *ctx = instance->base.ctx;
    gles_texture *t = gles_texture_of(instance);
    memset(plan, 0, sizeof(*plan));
    const uint32_t base = instance->base_level < 0 ? 0u : (uint32_t)instance->base_level;
    uint32_t top = instance->max_level < 0 ? 0u : (uint32_t)instance->max_level;
    const bool layered = instance->target == GLES_TEXTURE_2D_ARRAY || instance->target == GLES_TEXTURE_CUBE_ARRAY;
    const bool immutable = (__atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE) & GLES_TEXTURE_IMMUTABLE) != 0;
    if (!t->images || t->layers == 0 || t->faces == 0 || base >= t->levels || !t->images[base * t->faces]) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_LEVEL);
        return 0;
    }
    /* An image without storage (a 0 x 0 level) has a zero size. */
    const gles_image *image = t->images[base * t->faces];
    uint32_t w = 0, h = 0, d = 0;
    if (image->tmpl)
        cobj_surface_template_get_dimensions(image->tmpl, &w, &h, &d);
    if (!immutable && t->faces == 6)
        for (uint32_t face = 1; face < 6; ++face) {
            const gles_image *other = t->images[base * t->faces + face];
            uint32_t ow = 0, oh = 0, od = 0;
            if (other && other->tmpl)
                cobj_surface_template_get_dimensions(other->tmpl, &ow, &oh, &od);
            if (!other || other->format != image->format || ow != w) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_CUBE);
                return 0;
            }
        }
    if (!allows_generation(image->format)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_FORMAT);
        return 0;
    }
    if (!immutable && (w == 0 || h == 0 || d == 0))
        return 0; /* nothing to generate */
    const uint32_t levels = level_count(w, h, instance->target == GLES_TEXTURE_3D ? d : 1);
    if (immutable && top > (uint32_t)t->levels - 1)
        top = (uint32_t)t->levels - 1;
    if (top > base + levels - 1)
        top = base + levels - 1;
    plan->base = base;
    plan->top = top;
    plan->width = w;
    plan->height = h;
    plan->depth = d;
    plan->layers = layered ? gles_texture_count_layers(instance, base, base) : 1;
    return 1;
}
