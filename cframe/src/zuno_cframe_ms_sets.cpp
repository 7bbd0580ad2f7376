/* Multisample surface sets: when a frame must be split while its targets
 * are single-sampled, every sample of a layer is kept in surfaces of the
 * set until the next frame start loads them back. A set copies the source
 * render-target set's shape and owns one surface per target it holds. */
#include "cframe/src/zuno_cframe_priv.h"

struct cframe_ms_set {
    cutils_refcount ref;
    cctx_context *ctx;
    cframe_render_target_set targets; /* the set's own surfaces, one reference each */
    uint64_t identity_word;
    const uint64_t *identity;
};

namespace {

/* Memory of the set's surfaces: GPU-only, as frame targets are. */
constexpr uint32_t MS_HEAP_KEY = 14;
constexpr uint32_t MS_USAGE = 0x19;            /* plain target */
constexpr uint32_t MS_USAGE_COMPRESSED = 0x99; /* and its compressed layout */

void release_target(cframe_render_target &t)
{
    cobj_surface_instance_release(t.instance);
    if (t.tmpl)
        cobj_surface_template_release(t.tmpl);
    t.instance = nullptr;
    t.tmpl = nullptr;
}

void ms_set_destroy(cutils_refcount *ref)
{
    cframe_ms_set *set = reinterpret_cast<cframe_ms_set *>(ref);
    cframe_render_target_set &t = set->targets;
    for (cframe_render_target &c : t.colour)
        release_target(c);
    release_target(t.depth);
    release_target(t.stencil);
    release_target(t.extra);
    cmem_heap_free(set);
}

/* One surface of the set for `source` in `out`: 0 or 2. */
int make_surface(cframe_ms_set *set, const cframe_render_target &source, cframe_render_target *out,
                 bool allow_compression, bool compressed_flag)
{
    const cframe_render_target_set &t = set->targets;
    uint64_t format = source.format.format;
    uint32_t width = t.width, height = t.height, depth = 1;
    if (t.storage_mode == 2) {
        width *= cframe_sample_width_factor(format, t.sample_type);
        height *= cframe_sample_height_factor(format, t.sample_type);
        format = cframe_format_set_sample_layout(format, t.sample_type);
    } else if (t.storage_mode == 3) {
        depth = 1u << t.sample_type;
    }
    uint32_t usage = MS_USAGE;
    if (allow_compression && source.format.compressible && t.sample_type == 0) {
        format &= ~(0xFull << 23 | 3ull << 28 | 1ull << 32);
        format |= 3ull << 25 | 1ull << 28 | 1ull << 32; /* compressed framebuffer layout */
        if (compressed_flag)
            usage = MS_USAGE_COMPRESSED;
    } else {
        format = (format & ~(0xFull << 23)) | 2ull << 23;
    }
    cobj_surface_template *tmpl =
        cframep_alloc_fails() ? nullptr
                              : cobj_surface_template_create(set->ctx, MS_HEAP_KEY, width, height, depth, format, usage);
    if (!tmpl)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    *out = source;
    out->tmpl = tmpl;
    out->instance = cobj_surface_template_swap_instance(tmpl, nullptr);
    out->level = 0;
    out->offset = 0;
    /* The pass writes the surface and the next frame start reads it by
     * the surface's own word: a record left at the source's layout would
     * write a compressed surface as a linear one. */
    return cframe_target_format_set(format, &out->format);
}

bool compressed_flag_of(const cobj_surface_instance *instance)
{
    return instance && (instance->attr_flags & 0x80u);
}

} // namespace

cframe_ms_set *cframe_ms_set_new(cctx_context *ctx, const uint64_t *identity, const cframe_render_target_set *source)
{
    cframe_ms_set *set = static_cast<cframe_ms_set *>(
        cframep_alloc_fails() ? nullptr : cmem_heap_alloc(cmem_cctx_default_heap(ctx), sizeof(cframe_ms_set)));
    if (!set)
        return nullptr;
    memset(set, 0, sizeof(*set));
    cutils_refcount_init(&set->ref, ms_set_destroy);
    set->ctx = ctx;
    set->identity = identity;
    set->identity_word = identity ? identity[0] : 0;
    cframe_render_target_set &t = set->targets;
    t.colour_count = source->colour_count;
    t.sample_type = source->sample_type;
    t.storage_mode = source->storage_mode == 1 ? 3 : source->storage_mode;
    t.sample_mode = source->sample_mode;
    t.width = source->width;
    t.height = source->height;
    t.tiler_width = source->tiler_width;
    t.raw_tile_size = source->raw_tile_size;
    t.written = source->written;
    t.attached = source->attached;
    t.tile_size_code = source->tile_size_code;
    t.colour_allocation = source->colour_allocation;
    t.render_area[2] = source->width ? source->width - 1 : 0;
    t.render_area[3] = source->height ? source->height - 1 : 0;

    int status = CFRAME_OK;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS && status == CFRAME_OK; ++n) {
        const cframe_render_target &c = source->colour[n];
        if (source->raw_tile_size && n == 1)
            status = make_surface(set, c, &t.extra, false, false);
        else if (c.tmpl)
            status = make_surface(set, c, &t.colour[n], true, compressed_flag_of(c.instance));
    }
    if (status == CFRAME_OK && source->depth.tmpl && source->depth.tmpl == source->stencil.tmpl &&
        source->depth.instance == source->stencil.instance) {
        status = make_surface(set, source->depth, &t.depth, true, compressed_flag_of(source->depth.instance));
        if (status == CFRAME_OK) {
            t.stencil = t.depth;
            cobj_surface_template_retain(t.stencil.tmpl);
            cobj_surface_instance_retain(t.stencil.instance);
        }
    } else {
        if (status == CFRAME_OK && source->depth.tmpl)
            status = make_surface(set, source->depth, &t.depth, false, false);
        if (status == CFRAME_OK && source->stencil.tmpl)
            status = make_surface(set, source->stencil, &t.stencil, false, false);
    }
    if (status != CFRAME_OK) {
        cframe_ms_set_release(set);
        return nullptr;
    }
    return set;
}

void cframe_ms_set_retain(cframe_ms_set *set)
{
    cutils_refcount_retain(&set->ref);
}

void cframe_ms_set_release(cframe_ms_set *set)
{
    if (set)
        cutils_refcount_release(&set->ref);
}

cutils_refcount *cframep_ms_set_refcount(cframe_ms_set *set)
{
    return &set->ref;
}

cframe_render_target_set *cframe_ms_set_get_targets(cframe_ms_set *set)
{
    return &set->targets;
}
