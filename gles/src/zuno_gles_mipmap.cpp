/* Mipmap generation: a texture's base level is checked and the levels to
 * generate worked out, then every new level is drawn on the GPU from the
 * level above it by one of the sixteen mipmap programs, one level job per
 * level and face, all of one generation in one batch of the context's
 * mipmap context. The context's mipmap state (programs, their "params"
 * uniforms, the mipmap context and the pending-batch semaphore) is made at
 * the first generation. Array layers are images of their own, generated
 * one after the other; a 3D level is drawn slice by slice, each slice of
 * the new level from two slices of the level above. */
#include <string.h>

#include <errno.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_mipmap.h"
#include "gles/src/zuno_gles_ops_texture.h"
#include "gles/src/zuno_gles_priv.h"
#include "gles/src/zuno_gles_texture.h"

namespace {

enum : uint32_t {
    MSG_TARGET = 53,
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
    const uint32_t layer_count = layered ? gles_texture_count_layers(instance, base, base) : 1;
    /* Room for every level generated, and the instance brought up to it. */
    const uint32_t last_layer = instance->target == GLES_TEXTURE_CUBE_ARRAY ? layer_count * 6 - 1 : layer_count - 1;
    if (!immutable && (!gles_texture_grow(t, top, last_layer) ||
                       (instance->base.version != t->base.version && !gles_texture_instance_sync(instance)))) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    plan->base = base;
    plan->top = top;
    plan->width = w;
    plan->height = h;
    plan->depth = d;
    plan->layers = layer_count;
    return 1;
}

/* ---- The context's mipmap state ---- */

struct gles_mipmap_state {
    link_program_instance *programs[CFRAME_MIPMAP_PROGRAMS]; /* by variant index; the context's */
    const link_location_entry *params[CFRAME_MIPMAP_PROGRAMS];
    cframe_mipmap_context *context;
    gles_context *ctx;
    int32_t pending; /* atomic: batches submitted and not completed */
    sem_t idle;      /* held while a batch is pending */
};

namespace {

/* The kind of each variant index: odd width 1, odd height 2, wide channels
 * 4, 3D 8. */
const uint32_t VARIANT_KINDS[CFRAME_MIPMAP_PROGRAMS] = { 6, 12, 8, 10, 7, 13, 9, 11, 14, 20, 16, 18, 15, 21, 17, 19 };

void wait_semaphore(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

gles_mipmap_state *mipmap_state_new(gles_context *ctx)
{
    gles_mipmap_state *st = static_cast<gles_mipmap_state *>(cmem_heap_alloc(ctx->heap, sizeof(*st)));
    if (!st)
        return nullptr;
    memset(st, 0, sizeof(*st));
    st->ctx = ctx;
    for (uint32_t j = 0; j < CFRAME_MIPMAP_PROGRAMS; ++j) {
        st->programs[j] = gles_internal_program_get(ctx, VARIANT_KINDS[j]);
        if (!st->programs[j]) {
            cmem_heap_free(st);
            return nullptr;
        }
        const link_location_entry *entry = nullptr;
        if (link_program_get_uniform_location(st->programs[j]->program, "params", &entry))
            st->params[j] = entry;
    }
    st->context = cframe_mipmap_context_new(ctx->cctx, 0, st->programs, CFRAME_MIPMAP_PROGRAMS);
    if (!st->context || sem_init(&st->idle, 0, 1) != 0) {
        cframe_mipmap_context_delete(st->context);
        cmem_heap_free(st);
        return nullptr;
    }
    return st;
}

void completion(void *event, int32_t status, void *data)
{
    ZUNO_UNUSED(status);
    gles_mipmap_state *st = static_cast<gles_mipmap_state *>(data);
    if (__atomic_sub_fetch(&st->pending, 1, __ATOMIC_ACQ_REL) == 0)
        sem_post(&st->idle);
    cmar_event_release(static_cast<cmar_event *>(event));
}

uint32_t half(uint32_t v)
{
    return v > 1 ? v >> 1 : 1u;
}

} // namespace

void gles_mipmap_state_delete(gles_mipmap_state *st)
{
    if (!st)
        return;
    cframe_mipmap_context_delete(st->context); /* waits for its last batch */
    /* Waited for even with nothing pending: the completion that brought
     * the count to 0 may not have posted yet. */
    wait_semaphore(&st->idle);
    sem_post(&st->idle);
    sem_destroy(&st->idle);
    cmem_heap_free(st);
}

void gles_mipmap_state_wait_idle(gles_context *ctx)
{
    gles_mipmap_state *st = ctx->mipmap;
    if (!st || __atomic_load_n(&st->pending, __ATOMIC_ACQUIRE) == 0)
        return;
    wait_semaphore(&st->idle);
    sem_post(&st->idle);
}

/* ---- Generation ---- */

namespace {

/* The source level as a one-level texture over the level's current
 * instance: the view kept with the level while it still shows that
 * instance at that size and format, else a new one kept in its place (the
 * old one stays with the batches that hold it). Borrowed, or null. */
cobj_surface_template *level_view(gles_context *ctx, gles_image_instance *src, int three_d,
                                  const cobj_extent3 &extent, cobj_pixel_format format, cobj_pixel_format canonical)
{
    cobj_surface_instance *level_instance = cobj_surface_template_get_instance(src->fb.tmpl);
    if (!level_instance)
        return nullptr;
    const uint32_t dims = three_d ? 3u : 2u;
    cobj_surface_template *kept = src->mipmap_view;
    if (kept) {
        const cobj_image_fields &img = kept->img;
        if (img.slots[0].instance == level_instance && img.image_format == canonical &&
            (img.dim_flags & COBJ_DIM_COUNT_MASK) == dims && img.extent.width == extent.width &&
            img.extent.height == extent.height && img.extent.depth == extent.depth) {
            cobj_surface_instance_release(level_instance);
            return kept;
        }
    }
    cobj_surface_template *view = nullptr;
    if (cobj_surface_template_create_mipmapped(&view, ctx->cctx, dims, &extent, format, 1, 1) != 0) {
        cobj_surface_instance_release(level_instance);
        return nullptr;
    }
    cobj_surface_template_set_slot(view, 0, level_instance); /* takes its own reference */
    cobj_surface_instance_release(level_instance);
    if (kept)
        cobj_surface_template_release(kept);
    src->mipmap_view = view;
    return view;
}

/* One generation's batch over the layers, levels and faces of a 2D
 * texture, cube map or array, or the levels and slices of a 3D texture.
 * 0, or the status to report. */
int generate(gles_mipmap_state *st, gles_texture_instance *instance, const gles_mipmap_plan &plan,
             cmar_event **event, uint32_t *changed)
{
    gles_context *ctx = st->ctx;
    gles_texture *t = gles_texture_of(instance);
    cframe_mipmap_context *mm = st->context;
    const gles_image *base = t->images[gles_texture_image_index(instance, plan.base, 0, 0)];
    const bool immutable = (__atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE) & GLES_TEXTURE_IMMUTABLE) != 0;
    const uint32_t faces = t->faces;
    const int three_d = instance->target == GLES_TEXTURE_3D;
    /* With sRGB decoding skipped the levels average the stored values:
     * the source is read and the destination written without conversion. */
    const int skip_srgb = t->srgb_skip != 0;
    /* The context's server-side wait holds back its batches too. */
    int status = gles_context_mipmap_wait_barrier(ctx, mm);
    if (status == 0)
        status = cframe_mipmap_batch_begin(mm);
    if (status != 0)
        return status;
    link_program_instance *program = nullptr;
    int compressed = 0;
    /* The levels share their format: its canonical word and whether its
     * channels are wide are worked out when it changes, not at each step. */
    cobj_pixel_format known_format = 0, canonical = 0;
    uint32_t wide = 0;
    bool format_known = false;
    for (uint32_t layer = 0; layer < plan.layers; ++layer) {
        uint32_t w = plan.width, h = plan.height, d = three_d ? plan.depth : 1;
        for (uint32_t level = plan.base; level < plan.top; ++level) {
            const uint32_t dw = half(w), dh = half(h), dd = half(d);
            for (uint32_t face = 0; face < faces; ++face) {
                const uint32_t from = gles_texture_image_index(instance, level, face, layer);
                const uint32_t to = gles_texture_image_index(instance, level + 1, face, layer);
                if (!immutable) {
                    uint32_t defined = 0;
                    if (!gles_texture_define_image(instance, to, 0, 0, 0, dw, dh, dd, 0, base->format, base->format,
                                                   base->type_word, nullptr, GLES_SOURCE_GENERATED, nullptr, &defined))
                        return -1; /* recorded */
                    *changed |= defined;
                }
                gles_image_instance *src = instance->images[from], *dst = instance->images[to];
                if (!src || !dst || !src->fb.tmpl || !dst->fb.tmpl)
                    return 2;
                /* The source level as a one-level texture. */
                const cobj_extent3 extent = { w, h, d };
                const cobj_pixel_format view_format =
                    skip_srgb ? src->fb.pixel_format & ~COBJ_FORMAT_SRGB : src->fb.pixel_format;
                if (!format_known || src->fb.pixel_format != known_format) {
                    known_format = src->fb.pixel_format;
                    canonical = view_format;
                    cobj_format_canonicalize(&canonical);
                    wide = gles_mipmap_variant_index(2, 2, 0, known_format, 0);
                    format_known = true;
                }
                cobj_surface_template *view_tmpl = level_view(ctx, src, three_d, extent, view_format, canonical);
                cobj_surface_instance *view =
                    view_tmpl ? cobj_surface_template_get_or_create_instance(view_tmpl) : nullptr;
                status = view ? cframe_mipmap_batch_add_dependency(mm, &view_tmpl->ref) : 2;
                if (status == 0)
                    status = cframe_mipmap_batch_add_dependency(mm, &view->ref);
                if (view)
                    cobj_surface_instance_release(view); /* the batch keeps it */
                if (status == 0 && level == plan.base)
                    status = cframe_mipmap_record_read(mm, src->fb.tracker);
                cobj_surface_instance *target = nullptr;
                if (status == 0)
                    status = cframe_mipmap_generate_level(mm, dst->fb.tmpl, dst->fb.tracker, &target);
                if (status != 0)
                    return status;
                const uint32_t variant = gles_mipmap_variant_index(w, h, three_d, src->fb.pixel_format, 1) | wide;
                program = st->programs[variant];
                if (st->params[variant]) {
                    float params[2];
                    gles_mipmap_params(w, h, dw, dh, params);
                    link_program_instance_set_uniform(program, st->params[variant], LINK_CONVERT_RAW, sizeof(params),
                                                      params);
                }
                const cframe_mipmap_level step = { w, h, d, dw, dh };
                for (uint32_t slice = 0; slice < dd; ++slice) {
                    uint8_t *node = nullptr;
                    status = cframe_mipmap_queue_job(mm, program, variant, &step, slice, view, target, skip_srgb,
                                                     &node);
                    if (status != 0)
                        return status;
                }
                /* New contents: what was known of the old (tile signatures,
                 * versions copies were made at) no longer holds. */
                cobj_surface_instance_begin_access(target, nullptr, nullptr, nullptr);
                compressed = cobj_format_layout(dst->fb.pixel_format) == COBJ_LAYOUT_CFB;
            }
            w = dw;
            h = dh;
            d = dd;
        }
    }
    status = cframe_mipmap_batch_add_dependency(mm, &program->ref);
    if (status == 0)
        status = cframe_mipmap_batch_submit(mm, compressed, event);
    return status;
}

} // namespace

void gles_texture_generate_mipmaps(gles_texture_instance *instance, uint32_t *changed)
{
    gles_context *ctx = instance->base.ctx;
    gles_texture *t = gles_texture_of(instance);
    *changed = 0;
    gles_mipmap_plan plan;
    if (!gles_texture_prepare_mipmap_generation(instance, &plan) || plan.top <= plan.base)
        return;
    if (!ctx->mipmap && !(ctx->mipmap = mipmap_state_new(ctx))) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return;
    }
    gles_mipmap_state *st = ctx->mipmap;
    /* The levels above a bound pbuffer are the texture's own: defining
     * them must not end the binding of level 0. */
    const uint32_t egl = GLES_TEXTURE_EGL_SURFACE | GLES_TEXTURE_EGL_SUPPLIED;
    const bool bound_surface = (__atomic_load_n(&t->base.flags, __ATOMIC_ACQUIRE) & egl) == egl;
    if (bound_surface) {
        __atomic_fetch_and(&t->base.flags, ~(uint32_t)GLES_TEXTURE_EGL_SUPPLIED, __ATOMIC_ACQ_REL);
        instance->flags &= ~(uint32_t)GLES_TEXTURE_EGL_SUPPLIED;
    }
    cmar_event *event = nullptr;
    const int status = generate(st, instance, plan, &event, changed);
    if (bound_surface) {
        __atomic_fetch_or(&t->base.flags, (uint32_t)GLES_TEXTURE_EGL_SUPPLIED, __ATOMIC_ACQ_REL);
        instance->flags |= GLES_TEXTURE_EGL_SUPPLIED;
    }
    cframe_mipmap_batch_reset(st->context);
    /* Each level's storage slot follows the instance its level job writes
     * (the write may have renewed it), or the instance its definition
     * made when the generation stopped early. */
    for (uint32_t layer = 0; layer < plan.layers; ++layer)
        for (uint32_t level = plan.base + 1; level <= plan.top; ++level)
            for (uint32_t face = 0; face < t->faces; ++face)
                if (gles_texture_storage_update_slot(instance, gles_texture_image_index(instance, level, face, layer)))
                    *changed = 1;
    if (status != 0 || !event) {
        if (status > 0)
            gles_set_error_from_result(ctx, status);
        gles_texture_drop_descriptors(instance, 1);
        return;
    }
    /* The first pending batch takes the semaphore; the completion that
     * brings the count back to 0 gives it back. */
    if (__atomic_fetch_add(&st->pending, 1, __ATOMIC_ACQ_REL) == 0)
        wait_semaphore(&st->idle);
    /* glFinish and fences wait for the batch with the context's other work. */
    if (gles_context_events_add(ctx, event) != 0)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    cmar_event_retain(event);
    if (cmar_event_add_callback(event, completion, st, 0) != 0) {
        cmar_event_release(event);
        if (__atomic_sub_fetch(&st->pending, 1, __ATOMIC_ACQ_REL) == 0)
            sem_post(&st->idle);
        cmar_event_wait(event); /* nothing else would see it complete */
    }
    for (uint32_t layer = 0; layer < plan.layers; ++layer)
        for (uint32_t level = plan.base + 1; level <= plan.top; ++level)
            for (uint32_t face = 0; face < t->faces; ++face)
                gles_texture_set_image_job(t, gles_texture_image_index(instance, level, face, layer), event);
    cmar_event_release(event);
    if (*changed)
        gles_texture_drop_descriptors(instance, 0);
}

uint32_t gles_texture_auto_mipmap(gles_texture_instance *instance, uint32_t index)
{
    if (!(instance->flags & GLES_TEXTURE_AUTO_MIPMAP) || index >= instance->faces)
        return 0;
    const gles_image *image = gles_texture_of(instance)->images ? gles_texture_of(instance)->images[index] : nullptr;
    if (!image || !allows_generation(image->format))
        return 0;
    uint32_t changed = 0;
    gles_texture_generate_mipmaps(instance, &changed);
    return changed;
}

void gles_generate_mipmap(gles_context *ctx, GLenum target)
{
    int32_t index;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, 0x16, target, &index, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, MSG_TARGET);
        return;
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, (uint32_t)index);
    /* Pixel local storage keeps the draw framebuffer's attachments. */
    if (gles_texture_pls_blocks(ctx, instance))
        return;
    gles_texture_generate_mipmap(instance);
}

void gles_texture_generate_mipmap(gles_texture_instance *instance)
{
    const int result = gles_texture_make_writable_base(instance);
    if (result != 0) {
        gles_texture_result_to_error(instance->base.ctx, result);
        return;
    }
    uint32_t changed = 0;
    gles_texture_generate_mipmaps(instance, &changed);
    gles_texture_end_write(instance, changed);
}
