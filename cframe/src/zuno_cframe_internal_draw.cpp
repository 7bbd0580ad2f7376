/* The frame manager's own rectangle draws: the preload and clear
 * contexts, the set-up steps of the preload draws, and the clear of a
 * rectangle through the internal clear programs. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "gles/linker/src/zuno_link_instance.h"

namespace {

/* Render-state block fields the internal draws set. */
enum : uint32_t {
    // All values are byte offsets into a mapped descriptor. The R_ group belongs to render-state
    // blocks and the V_ group to viewport blocks; both count from the start of their own
    // descriptor, so equal numbers do not mean the same field.
    R_STENCIL_SELECT = 18, /* u16, bit 12 */
    R_BLEND_BITS = 34,  /* bits 0 and 2 */
    R_SAMPLE_MASK = 32, /* u16 */
    R_FLAGS = 35,       /* bit 3: depth write */
    R_STENCIL_MASKS = 36, /* front and back write masks */
    R_STENCIL_ON = 38,  /* bit 0 */
    R_STENCIL_FRONT = 40,
    R_STENCIL_BACK = 44,
    V_BOX = 0,          /* four floats */
    V_DEPTH_MIN = 16,
    V_DEPTH_MAX = 20,
    V_CLIP = 24,        /* four u16, inclusive */
};

/* Both stencil words: the reference in bits 0..7, the compare and
 * operation settings above. */
constexpr uint32_t STENCIL_OP_SHIFT = 16, STENCIL_OP_BITS = 0x3Fu;

void put_float(uint8_t *p, uint32_t offset, float value)
{
    // Copying the bytes asks no alignment of the descriptor pointer and avoids accessing bytes
    // through a float pointer.
    memcpy(p + offset, &value, sizeof(value));
}

void put_stencil_words(uint8_t *r, uint32_t word)
{
    cframep_put32(r, R_STENCIL_FRONT, word);
    cframep_put32(r, R_STENCIL_BACK, word);
}

/* Stencil words of the stencil preloads and of the other families. */
constexpr uint32_t STENCIL_KEEP = 0xF00000FFu, STENCIL_REPLACE = 0x024FFF00u;
// STENCIL_KEEP preserves bits 0 to 7 and 28 to 31, so the reference survives the stencil set-up.
// PLAIN_KEEP preserves only bits 22 to 31, so the reference is overwritten with 0xFF.
constexpr uint32_t PLAIN_KEEP = 0xFFC00000u, PLAIN_SET = 0x0004FFFFu;

void stencil_words(uint8_t *r, uint32_t keep, uint32_t set)
{
    // Each face is merged with its own old word. For example 0xABCDEF12 with the stencil pair
    // becomes 0xA0000012 after the keep mask and 0xA24FFF12 after the set bits.
    cframep_put32(r, R_STENCIL_FRONT, (cframep_get32(r, R_STENCIL_FRONT) & keep) | set);
    cframep_put32(r, R_STENCIL_BACK, (cframep_get32(r, R_STENCIL_BACK) & keep) | set);
}

// Works on a descriptor that is already mapped; mapping and unmapping are left to the caller, so
// the set-up loop can make further changes under the same mapping.
void stencil_replace(uint8_t *r)
{
    cframep_put16(r, R_STENCIL_SELECT, (uint16_t)(cframep_get16(r, R_STENCIL_SELECT) | 1u << 12));
    r[R_STENCIL_ON] |= 1u;
    stencil_words(r, STENCIL_KEEP, STENCIL_REPLACE);
    r[R_STENCIL_MASKS] = r[R_STENCIL_MASKS + 1] = 0xFF;
}

uint32_t samples_of(const cframe_attachment_table *table)
{
    // The sample type is a power of two: type 2 gives 4 samples and type 4 gives 16. Type 0, and
    // any type from 5 up, gives one sample, which is reported as 0.
    const uint32_t samples = 1u << (table->sample_type < 5 ? table->sample_type : 0);
    return samples > 1 ? samples : 0;
}

/* A request for one rectangle of four vertices at `positions`. */
cstate_job_request one_rectangle(uint64_t positions, uint32_t layer, uint32_t tiler_kind)
{
    cstate_job_request request;
    // Fields not set here stay zero. The preload draw adds its varying addresses afterwards, while
    // the clear draws send the request as it is.
    memset(&request, 0, sizeof(request));
    request.kind = CSTATE_REQUEST_RECTANGLES;
    request.instance_count = 1;
    request.list_value = layer;
    request.positions = positions;
    request.tiler_kind = tiler_kind;
    return request;
}

// Declared ahead of its definition because cframe_internal_draw_term needs it to empty the kept
// sources.
void keep_source(cframe_kept_source *kept, const cobj_surface_view *view, uint32_t storage, uint32_t part,
                 cobj_surface_instance *instance);

} // namespace

// Both the preload and the clear context bind their programs through here. The list also notes the
// program's reference as long as its fixed array has a free place.
void cframep_bind_internal_program(cstate_draw_state *s, link_program_instance *program, cstate_job_list *list)
{
    link_program_instance_refresh_stages(program);
    cstate_bind_program(s, &program->ref);
    if (list->resource_count < ARRAY_SIZE(list->resources))
        list->resources[list->resource_count++] = &program->ref;
}

/* ---- The preload context ---- */

void cframep_preload_render_state_reset(cstate_render_block *block)
{
    uint8_t *r = cstate_render_state_map(block)->descriptor;
    memset(r, 0, sizeof(block->descriptor));
    cframep_put16(r, R_SAMPLE_MASK, 0xFFFFu);
    // The descriptor has just been zeroed, so this byte becomes 7: depth write, bit 3, stays off
    // until the set-up of a depth family turns it on.
    r[R_FLAGS] = (uint8_t)((r[R_FLAGS] | 7u) & ~0x30u);
    cstate_render_state_unmap(block, 1);
}

void cframe_internal_stencil_replace(cstate_render_block *block)
{
    stencil_replace(cstate_render_state_map(block)->descriptor);
    cstate_render_state_unmap(block, 1);
}

// Builds one render block for each family, then the samplers and the blend targets. The live mark
// is written last, and it is what cframe_internal_draw_term looks for before it takes anything
// down.
int cframe_internal_draw_init(cframe_internal_draw *draw, cctx_context *ctx, cframe_program_cache *cache)
{
    memset(draw, 0, sizeof(*draw));
    cstate_init(&draw->state);
    for (uint32_t b = 0; b < CFRAME_INTERNAL_BLOCKS; ++b) {
        cframep_preload_render_state_reset(&draw->blocks[b]);
        uint8_t *r = cstate_render_state_map(&draw->blocks[b])->descriptor;
        // The combined block counts as both stencil and depth, and the colour block as neither, so
        // two flags settle the set-up of each block.
        const bool stencil = b == CFRAME_INTERNAL_BLOCK_STENCIL || b == CFRAME_INTERNAL_BLOCK_DEPTH_STENCIL;
        const bool depth = b == CFRAME_INTERNAL_BLOCK_DEPTH || b == CFRAME_INTERNAL_BLOCK_DEPTH_STENCIL;
        if (stencil) {
            stencil_replace(r);
        } else {
            cframep_put16(r, R_STENCIL_SELECT, (uint16_t)(cframep_get16(r, R_STENCIL_SELECT) & ~(1u << 12)));
            r[R_STENCIL_ON] &= ~1u;
            // On a freshly reset block the old words are zero, so both faces end as 0x0004FFFF;
            // the stencil families end as 0x024FFF00 in the same way.
            stencil_words(r, PLAIN_KEEP, PLAIN_SET);
        }
        r[R_FLAGS] = (uint8_t)((r[R_FLAGS] & ~8u) | (depth ? 8u : 0u));
        cstate_render_state_unmap(&draw->blocks[b], 1);
    }
    draw->programs = cache;
    // Setting the defaults also binds the sampler to the draw state, so the state has to be
    // initialised before this loop.
    for (uint32_t unit = 0; unit < CFRAME_INTERNAL_UNITS; ++unit)
        cframe_internal_sampler_defaults(draw, unit);
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n) {
        render_state_init(&draw->targets[n], ctx);
        // Dither starts disabled on each target; cframe_internal_set_dither switches it again for
        // the set being drawn.
        render_state_set_dither_disabled(&draw->targets[n], 1);
        cstate_set_blend_target(&draw->state, n, &draw->targets[n]);
    }
    draw->ctx = ctx;
    draw->created = 1;
    draw->flag_word = CFRAME_INTERNAL_DRAW_LIVE;
    return CFRAME_OK;
}

void cframe_internal_draw_term(cframe_internal_draw *draw)
{
    // A zeroed context that was never set up, or one already taken down, does not carry the live
    // mark and is left alone.
    if (draw->flag_word != CFRAME_INTERNAL_DRAW_LIVE)
        return;
    // The program, and then the state itself, go before the blend targets, because the state was
    // given pointers to those targets at init.
    cstate_bind_program(&draw->state, nullptr);
    cstate_term(&draw->state);
    for (cframe_kept_source &kept : draw->kept)
        keep_source(&kept, nullptr, 0, 0, nullptr);
    for (render_state &target : draw->targets)
        render_state_term(&target);
    draw->flag_word = 0;
}

bool cframe_internal_set_viewport(const cframe_render_target_set *set, cframe_internal_draw *draw,
                                  const cframe_draw_rect *rect)
{
    /* The inclusive corner of an empty rectangle would wrap in the 16-bit
     * fields to the whole framebuffer: nothing is drawn instead. */
    const float fx1 = rect->x1 < (float)set->width ? rect->x1 : (float)set->width;
    const float fy1 = rect->y1 < (float)set->height ? rect->y1 : (float)set->height;
    // The limit is 1 and not 0 because the corner is cut to a whole number first: 0.5 becomes 0,
    // and 0 - 1 wraps to 65535 in the 16-bit field.
    if (!(fx1 >= 1.0f) || !(fy1 >= 1.0f))
        return false;
    uint8_t *v = cstate_viewport_state_map(&draw->viewport)->descriptor;
    put_float(v, V_BOX + 0, 0.0f);
    put_float(v, V_BOX + 4, 0.0f);
    // The box spans the whole set and not the rectangle, so vertex positions remain framebuffer
    // coordinates whichever part is drawn.
    put_float(v, V_BOX + 8, (float)set->width);
    put_float(v, V_BOX + 12, (float)set->height);
    put_float(v, V_DEPTH_MIN, 0.0f);
    put_float(v, V_DEPTH_MAX, 1.0f);
    // The clip starts at the origin even when the rectangle does not; on that side the vertices
    // themselves form the limit. A width of 64 with x1 at 100 gives 63 as the last column, and x1
    // at 40.7 gives 39.
    const uint16_t clip[4] = { 0, 0, (uint16_t)((uint32_t)fx1 - 1), (uint16_t)((uint32_t)fy1 - 1) };
    memcpy(v + V_CLIP, clip, sizeof(clip));
    cstate_viewport_state_unmap(&draw->viewport, 1);
    cstate_bind_viewport_state(&draw->state, &draw->viewport);
    return true;
}

int cframe_internal_quad_attributes(cframe_quad_attributes *out, const float *data, cframe_frame_memory *memory,
                                    uint32_t count)
{
    // All three pieces come from the frame's memory. If a later allocation fails, the earlier ones
    // are not handed back here; the result is 1, not a CFRAME status, so callers must translate
    // it.
    cmem_transient2 *gpu = &memory->gpu_alloc_1;
    cmem_hmem_handle word, buffer, values;
    if (cstate_alloc_descriptor(8, 3, gpu, &word) != CFRAME_OK || cstate_alloc_descriptor(16, 5, gpu, &buffer) != CFRAME_OK ||
        cstate_alloc_descriptor((uint64_t)count * 8, 6, gpu, &values) != CFRAME_OK)
        return 1;
    memcpy(cframep_cpu(values.gpu_va), data, (size_t)count * 8);
    cframep_put32(cframep_cpu(word.gpu_va), 0, 0x2BC04000u);
    uint8_t *b = cframep_cpu(buffer.gpu_va);
    // The buffer record holds the address of the values with bit 0 set, then 8, the bytes of one
    // vertex's two floats, then the total size. Four vertices give 32, the same length as the copy
    // above.
    cframep_put64(b, 0, values.gpu_va | 1u);
    cframep_put32(b, 8, 8);
    cframep_put32(b, 12, count * 8);
    out->word = word.gpu_va;
    out->buffer = buffer.gpu_va;
    return 0;
}

void cframe_internal_set_blend_bits(cstate_render_block *block, uint32_t storage_mode, int force)
{
    uint8_t *r = cstate_render_state_map(block)->descriptor;
    // Both outcomes are written because the blocks are reused from draw to draw: bits cleared for
    // a forced draw have to come back for the next one in storage mode 2 or above.
    if (storage_mode < 2 || force)
        r[R_BLEND_BITS] &= (uint8_t)~5u;
    else
        r[R_BLEND_BITS] |= 5u;
    cstate_render_state_unmap(block, 1);
}

void cframe_internal_set_dither(cframe_internal_draw *draw, const cframe_render_target_set *set)
{
    for (uint32_t n = 0; n < set->colour_count && n < CFRAME_COLOUR_TARGETS; ++n) {
        // The walk ends at the first target with tile code 3, the only one that gets dither. If
        // that is the second of three targets, the first is disabled, the second enabled and the
        // third keeps what it had.
        const bool last = set->colour[n].format.tile_code == 3;
        render_state_set_dither_disabled(&draw->targets[n], !last);
        if (last)
            break;
    }
}

void cframe_internal_bind_default_sampler(cframe_internal_draw *draw, uint32_t unit)
{
    if (unit >= CFRAME_INTERNAL_UNITS)
        return;
    // Only part of bytes 2 and 3 is replaced, so the bits written by
    // cframe_internal_sampler_defaults survive when the sampler is bound again later.
    uint8_t *d = cstate_sampler_state_map(&draw->samplers[unit])->descriptor;
    d[1] = 0x99;
    d[2] = (uint8_t)((d[2] & 0xF0u) | 9u);
    d[3] = (uint8_t)((d[3] & ~2u) | 0x10u);
    cstate_sampler_state_unmap(&draw->samplers[unit], 1);
    cstate_bind_sampler_record(&draw->state, unit, &draw->samplers[unit]);
}

void cframe_internal_sampler_defaults(cframe_internal_draw *draw, uint32_t unit)
{
    if (unit >= CFRAME_INTERNAL_UNITS)
        return;
    uint8_t *d = cstate_sampler_state_map(&draw->samplers[unit])->descriptor;
    d[0] = (uint8_t)((d[0] & 0xF0u) | 1u);
    // The two top bits become 01. Starting from a zero byte this gives 0x40, and the default
    // binding below turns it into 0x50.
    d[3] = (uint8_t)((d[3] & 0x3Fu) | 0x40u);
    cstate_sampler_state_unmap(&draw->samplers[unit], 1);
    // The binding maps the same sampler again, so the mapping above has to be closed first.
    cframe_internal_bind_default_sampler(draw, unit);
}

namespace {

/* The source records live in the context: binding retains them and
 * unbinding releases them, and nothing is freed. */
void source_record_done(cutils_refcount *) {}

/* A single-level texture over the view's surface, as
 * cframe_internal_bind_source binds it: null when it cannot be made. */
cobj_surface_instance *source_surface(cframe_internal_draw *draw, const cobj_surface_view *view, uint32_t storage,
                                      uint32_t part)
{
    const cobj_surface_instance *surface = view->instance;
    // A copy is taken because the part selection below rewrites the format, and the source surface
    // must keep its own.
    cobj_pixel_format format = surface->format;
    // The part uses the numbers of the preload types: 0 picks stencil, 1 and 3 pick depth, and
    // other values leave the format whole.
    if (part == 0)
        cobj_format_get_stencil_part(&format);
    else if (part == 1 || part == 3)
        cobj_format_get_depth_part(&format);
    /* A multisampled surface (its samples are its depth) is read as one:
     * the programs fetch it per sample, and a plain 2D view of it would
     * give every sample the first one's value. */
    const bool multisampled = storage == 3 && surface->depth > 1;
    // Storage 3 over a surface of depth 1 with a view of depth 6 gives six layers. With a surface
    // depth of 4 it is multisampled instead: the 4 goes into the extent and there is one layer.
    const uint32_t layers = storage == 3 && !multisampled && view->depth > 1 ? view->depth : 1u;
    const cobj_extent3 extent = { surface->width, surface->height, multisampled ? surface->depth : 1u };
    cobj_surface_template *tmpl = nullptr;
    if (cobj_surface_template_create_mipmapped(&tmpl, draw->ctx, multisampled ? 2u | COBJ_DIM_MULTISAMPLED : 2u,
                                               &extent, format, 1, layers) != 0)
        return nullptr;
    cobj_surface_template_set_layer_count(tmpl, layers);
    cobj_surface_template_set_slot_view(tmpl, 0, view);
    cobj_surface_instance *instance = cobj_surface_template_get_or_create_instance(tmpl);
    // Only the instance is handed on; the template was needed just to make it, so its reference is
    // dropped whether or not that worked.
    cobj_surface_template_release(tmpl);
    return instance;
}

bool same_view(const cobj_surface_view &a, const cobj_surface_view &b)
{
    // Comparing the instance by address is enough: the kept surface holds a reference on it, so
    // the address cannot pass to another surface while the record stands.
    return a.instance == b.instance && a.x == b.x && a.y == b.y && a.z == b.z && a.width == b.width &&
           a.height == b.height && a.depth == b.depth;
}

/* `instance` (its reference taken over, or null) becomes the kept surface
 * of `view`; the one kept before is let go. */
void keep_source(cframe_kept_source *kept, const cobj_surface_view *view, uint32_t storage, uint32_t part,
                 cobj_surface_instance *instance)
{
    // The old instance is remembered before the record is wiped and released last, once the record
    // no longer names it. The view is read only when there is an instance, so emptying a record
    // can pass null for both.
    cobj_surface_instance *old = kept->instance;
    memset(kept, 0, sizeof(*kept));
    if (instance) {
        kept->view = *view;
        kept->storage = storage;
        kept->part = part;
        kept->instance = instance;
    }
    cobj_surface_instance_release(old);
}

} // namespace

// Kept sources spare later draws from building the same surface again, but they also hold the
// source alive. This lets go of those that nobody else holds: a count of 1 is dropped, a count of
// 2 stays.
void cframe_internal_drop_unused_sources(cframe_internal_draw *draw)
{
    for (cframe_kept_source &kept : draw->kept) {
        /* The kept surface's own reference is the last one: no other
         * holder can take a new one. */
        if (kept.instance && __atomic_load_n(&kept.view.instance->ref.count, __ATOMIC_ACQUIRE) == 1)
            keep_source(&kept, nullptr, 0, 0, nullptr);
    }
}

// On success the caller receives a reference of its own in out, besides the one in the kept
// record, and has to release it. On failure the result is 1 and out is null.
int cframe_internal_bind_source(cframe_internal_draw *draw, const cobj_surface_view *view, uint32_t unit,
                                uint32_t storage, uint32_t part, cobj_surface_instance **out)
{
    *out = nullptr;
    cobj_surface_instance *surface = view ? view->instance : nullptr;
    if (!surface || unit >= ARRAY_SIZE(draw->sources))
        return 1;
    cframe_kept_source &kept = draw->kept[unit];
    cobj_surface_instance *instance = nullptr;
    // Storage and part must match as well as the view, because the same view gives different
    // surfaces for its depth and its stencil half.
    if (kept.instance && kept.storage == storage && kept.part == part && same_view(kept.view, *view)) {
        instance = kept.instance;
    } else {
        instance = source_surface(draw, view, storage, part);
        if (!instance)
            return 1;
        // The record takes over the reference from creation, which is why a second one is retained
        // below for the caller.
        keep_source(&kept, view, storage, part, instance);
    }
    cobj_surface_instance_retain(instance);
    cstate_texture_record *record = &draw->sources[unit];
    // The record is part of the context and is used again for each bind. It has to be unbound
    // before the memset, or the state would still hold a record whose count has been wiped.
    cstate_bind_texture_record(&draw->state, unit, nullptr);
    memset(record, 0, sizeof(*record));
    cutils_refcount_init(&record->ref, source_record_done);
    memcpy(record->descriptor, &reinterpret_cast<cobj_composite_instance *>(instance)->header,
           sizeof(record->descriptor));
    record->format = instance->format;
    cstate_bind_texture_record(&draw->state, unit, record);
    *out = instance;
    return 0;
}

link_program_instance *cframe_preload_program(const cframe_render_target_set *set, uint32_t type, uint32_t target,
                                              int plain, cframe_program_cache *cache)
{
    const uint32_t storage = set->storage_mode;
    // Storage mode 1 ignores the set's sample mode and asks for the programs with code 0.
    const uint32_t code = storage == 1 ? 0u : set->sample_mode;
    // A target out of range falls back to target 0, which keeps the format lookups and the shifts
    // below within bounds.
    const uint32_t n = target < CFRAME_COLOUR_TARGETS ? target : 0u;
    uint64_t formats[CFRAME_COLOUR_TARGETS];
    for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t)
        formats[t] = set->colour[t].format.format;
    switch (type) {
    case 0: return cframe_program_get_stencil_preload(cache, code, storage, plain);
    case 1: return cframe_program_get_depth_preload(cache, code, storage, plain);
    case 3: return cframe_program_get_depth_stencil_preload(cache, 1, 1, code, storage, plain);
    // Only the chosen target's format is replaced by the raw one; the colour case then builds the
    // program with the same target mask, which is 4 for target 2.
    case 4: formats[n] = cframe_raw_tile_format(set->raw_tile_size); /* fall through */
    case 2: return cframe_program_get_color_preload(cache, formats, code, storage, 1u << n, plain);
    case 5: return cframe_program_get_fetch_copy(cache, n);
    case 6: return cframe_program_get_empty(cache);
    case 7: return cframe_program_get_resolve(cache, formats, 1u << n);
    case 8: {
        uint32_t conversions[CFRAME_COLOUR_TARGETS];
        for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t)
            conversions[t] = set->colour[t].format.yuv_a;
        return cframe_program_get_yuv_read(cache, conversions, 1u << n);
    }
    case 9: return cframe_program_get_yuv_write(cache, formats[n], n);
    default: return nullptr;
    }
}

namespace {

// Indexed by preload type, 0 to 9. Its length is also the range check in cframe_preload_draw, so a
// new type needs its name here in the same position as its case in cframe_preload_program.
const char *const PRELOAD_NAMES[] = {
    "stencil preload",         "depth preload",          "colour preload", "depth and stencil preload",
    "raw tile-buffer preload", "framebuffer-fetch copy", "empty",          "4x resolve",
    "YUV to RGB",              "RGB to YUV",
};

// Types other than 0, 1 and 3 share the colour block, so whatever differs between them has to be
// written again on each draw.
uint32_t block_of(uint32_t type)
{
    switch (type) {
    case 0: return CFRAME_INTERNAL_BLOCK_STENCIL;
    case 1: return CFRAME_INTERNAL_BLOCK_DEPTH;
    case 3: return CFRAME_INTERNAL_BLOCK_DEPTH_STENCIL;
    default: return CFRAME_INTERNAL_BLOCK_COLOUR;
    }
}

} // namespace

// Sets up the whole state for one rectangle and records one job. The sources come back in read
// with a reference each for the caller to release; if the second source cannot be bound, read[0]
// is still set despite the error.
int cframe_preload_draw(cframe_internal_draw *draw, const cframe_render_target_set *set,
                        cframe_attachment_table *table, cobj_surface_view *source, uint32_t target, uint32_t layer,
                        uint32_t type, const cframe_draw_rect *rect, const void *data, cstate_job_list *list,
                        cframe_frame_memory *memory, uint32_t linear, uint32_t flags,
                        cobj_surface_instance *read[2])
{
    read[0] = read[1] = nullptr;
    // Types 0 to 4 and 8 read a source surface and are refused without one; the others ignore the
    // source argument.
    const bool sourced = type <= 4 || type == 8;
    if (type >= ARRAY_SIZE(PRELOAD_NAMES) || target >= CFRAME_COLOUR_TARGETS ||
        (sourced && (!source || !source->instance)))
        return CFRAME_ERROR_INVALID;
    const uint32_t n = target;
    cstate_draw_state *s = &draw->state;
    // Room for the job is reserved before any state is changed, so a failure here leaves the
    // context as it was.
    int status = cframep_job_list_reserve(list, 1, &memory->host_alloc);
    if (status != CFRAME_OK)
        return status;

    /* Unit 0 filters linearly when asked, else samples the nearest texel
     * (byte 3: minification and magnification nearest). */
    uint8_t *d = cstate_sampler_state_map(&draw->samplers[0])->descriptor;
    // Bits 3 and 4 are set or cleared together on each draw, because the sampler still carries the
    // choice of the draw before.
    d[3] = (uint8_t)(linear ? d[3] & ~0x18u : d[3] | 0x18u);
    cstate_sampler_state_unmap(&draw->samplers[0], 1);
    cstate_bind_sampler_record(s, 0, &draw->samplers[0]);

    /* The rectangle, a sixteenth of a sample to the upper left with
     * sixteen samples; the RGB-to-YUV pass covers twice the size. */
    cstate_render_block *block = &draw->blocks[block_of(type)];
    const float shift = set->sample_type == 4 ? -0.03125f : 0.0f;
    const float g = type == 9 ? 2.0f : 1.0f;
    cmem_hmem_handle h;
    // Four vertices of four floats each take 4 * 4 * 4 = 64 bytes.
    status = cstate_alloc_descriptor(64, 6, &memory->gpu_alloc_1, &h);
    if (status != CFRAME_OK)
        return status;
    const float x0 = rect->x0 + shift, y0 = rect->y0 + shift;
    const float x1 = g * rect->x1 + shift, y1 = g * rect->y1 + shift;
    const float corners[4][4] = {
        { x0, y0, 0.0f, 1.0f },
        { x0, y1, 0.0f, 1.0f },
        { x1, y0, 0.0f, 1.0f },
        { x1, y1, 0.0f, 1.0f },
    };
    memcpy(cframep_cpu(h.gpu_va), corners, sizeof(corners));
    /* Without source coordinates the source is read where it is drawn. */
    const float here[4][2] = { { rect->x0, rect->y0 }, { rect->x0, rect->y1 }, { rect->x1, rect->y0 },
                               { rect->x1, rect->y1 } };
    cframe_quad_attributes attributes;
    if (cframe_internal_quad_attributes(&attributes, data ? static_cast<const float *>(data) : &here[0][0], memory,
                                        4) != 0)
        return CFRAME_ERROR_OUT_OF_MEMORY;

    /* The program. The RGB-to-YUV pass also stores luma through an r8
     * image and converts with a matrix uniform, neither of which this draw
     * binds: it is not made rather than run without them. */
    link_program_instance *program =
        type == 9 ? nullptr : cframe_preload_program(set, type, n, (flags & 4u) != 0, draw->programs);
    if (!program) {
        cdbg_print_module_info("CFRAME", " the internal program \"%s\" is not available; the draw is not made\n",
                               PRELOAD_NAMES[type]);
        return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    cstate_set_frame_memory(s, memory);
    cframep_bind_internal_program(s, program, list);

    /* The family's block; the colour families take their stencil
     * enable from the caller. */
    uint8_t *r = cstate_render_state_map(block)->descriptor;
    // Depth preloads, type 1, take the enable from bit 1 of the flags as well. Types 0 and 3 keep
    // the enable set at init, since without it they would write no stencil.
    if (type != 0 && type != 3)
        r[R_STENCIL_ON] = (uint8_t)((r[R_STENCIL_ON] & ~1u) | (flags & 2u ? 1u : 0u));
    cstate_render_state_unmap(block, 1);
    /* The copies that write every sample themselves blend nothing. */
    cframe_internal_set_blend_bits(block, set->storage_mode, type == 5 || type == 7);
    cstate_bind_render_state(s, block);

    /* Viewport over the set, scissor to the rectangle. */
    if (!cframe_internal_set_viewport(set, draw, rect))
        return CFRAME_OK; /* nothing of the rectangle is inside */

    /* Targets. */
    const uint32_t count = table->colour_count ? table->colour_count : 1u;
    cstate_set_target_count(s, count);
    cframe_internal_set_dither(draw, set);
    if (!(type == 4 && table->colour_count <= 1)) {
        const uint32_t samples = samples_of(table);
        // Only types of the colour class take the format of the slot; the others use the table's
        // default colour format, as they are not drawing to that attachment's colour.
        const cframe_target_format &format = cframep_internal_kind_class(type) == CFRAME_KIND_COLOUR
                                                 ? table->slots[n].format
                                                 : table->default_formats[CFRAME_DEFAULT_COLOUR];
        cstate_set_target_format(s, n, &format.format, type == 5 ? 1u : 0u, samples);
    }

    /* Sources. */
    if (sourced && (cframe_internal_bind_source(draw, source, 0, set->storage_mode, type, &read[0]) != 0 ||
                    (type == 3 && cframe_internal_bind_source(draw, source, 1, set->storage_mode, 0, &read[1]) != 0))) {
        // Unit 1 is bound last, so a failure can leave only unit 0 bound.
        cstate_bind_texture_record(s, 0, nullptr);
        return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    const bool one_target = type == 2 || type == 5 || type == 7 || type == 8 || type == 9;
    // Depth, stencil, raw and empty draws get mask 0 and write no colour output. The remaining
    // types write their own target alone: target 3 gives mask 8.
    cstate_set_draw_buffer_mask(s, one_target ? 1u << n : 0u);
    // Written on each draw, not just for type 4, because the target state persists and a later
    // colour draw must not inherit it.
    render_state_set_pls_enabled(&draw->targets[n], type == 4);

    /* One rectangle; the sources are unbound again whatever came of it. */
    cstate_job_request request = one_rectangle(h.gpu_va, layer, flags & 1u ? 8u : CSTATE_KIND_TILER);
    request.varyings = attributes.word;
    request.varying_buffers = attributes.buffer;
    status = cstate_build_job(s, &request, list);

    cstate_bind_texture_record(s, 0, nullptr);
    cstate_bind_texture_record(s, 1, nullptr);
    return status;
}

/* ---- The clear context ---- */

int cframe_clear_context_init(cframe_clear_context *draw, cframe_frame_memory *memory, cframe_program_cache *cache,
                              cctx_context *ctx)
{
    memset(draw, 0, sizeof(*draw));
    cstate_init(&draw->state);
    // This memory serves only as a starting value; cframe_clear_draw sets the memory of its own
    // frame again.
    cstate_set_frame_memory(&draw->state, memory);
    draw->programs = cache;
    uint8_t *r = cstate_render_state_map(&draw->render)->descriptor;
    memset(r, 0, sizeof(draw->render.descriptor));
    // Depth write starts off and the stencil reference starts at 0; each clear fills in both from
    // its mask and values.
    r[R_FLAGS] = 7;
    cframep_put16(r, R_SAMPLE_MASK, 0xFFFFu);
    put_stencil_words(r, STENCIL_REPLACE);
    cstate_render_state_unmap(&draw->render, 1);
    cstate_bind_render_state(&draw->state, &draw->render);
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n) {
        render_state_init(&draw->targets[n], ctx);
        cstate_set_blend_target(&draw->state, n, &draw->targets[n]);
    }
    uint8_t *v = cstate_viewport_state_map(&draw->viewport)->descriptor;
    put_float(v, V_DEPTH_MIN, 0.0f);
    put_float(v, V_DEPTH_MAX, 1.0f);
    cstate_viewport_state_unmap(&draw->viewport, 1);
    cstate_bind_viewport_state(&draw->state, &draw->viewport);
    draw->counters[0] = 0;
    draw->counters[1] = 1;
    return CFRAME_OK;
}

void cframe_clear_context_term(cframe_clear_context *draw)
{
    // The state goes first because its blend targets point at the entries that the loop then takes
    // down.
    cstate_term(&draw->state);
    for (render_state &target : draw->targets)
        render_state_term(&target);
    draw->programs = nullptr;
}

// The mask carries four colour bits for each target from bit 0 up and the stencil write bits in 16
// to 23. Each selected target gets its own program and one job per layer; depth and stencil travel
// with target 0.
int cframe_clear_draw(cframe_clear_context *draw, const cframe_clear_values *values, uint32_t mask,
                      const cframe_rect *rect, const cframe_attachment_table *table, cframe_frame_memory *memory,
                      cstate_job_list *list, uint32_t layers)
{
    /* The scissor never reaches past the framebuffer, and an empty
     * rectangle draws nothing (its inclusive corner would wrap). */
    const uint32_t x1 = rect->x1 < table->width ? rect->x1 : table->width;
    const uint32_t y1 = rect->y1 < table->height ? rect->y1 : table->height;
    if (rect->x0 >= x1 || rect->y0 >= y1 || !(mask & CFRAME_BITS_ALL) || layers == 0)
        return CFRAME_OK;
    const uint32_t count = table->colour_count ? table->colour_count : 1u;
    uint32_t drawn = 0;
    for (uint32_t t = 0; t < count && t < CFRAME_COLOUR_TARGETS; ++t)
        drawn += (mask >> (4 * t) & 0xFu) || (t == 0 && (mask & CFRAME_BITS_DEPTH_STENCIL));
    int status = cframep_job_list_reserve(list, drawn * layers, &memory->host_alloc);
    if (status != CFRAME_OK)
        return status;
    cstate_draw_state *s = &draw->state;
    cstate_set_frame_memory(s, memory);
    cstate_set_target_count(s, count);
    for (uint32_t n = 0; n < count && n < CFRAME_COLOUR_TARGETS; ++n)
        cstate_set_target_format(s, n, &table->slots[n].format.format, 0, samples_of(table));

    uint8_t *v = cstate_viewport_state_map(&draw->viewport)->descriptor;
    put_float(v, V_BOX + 0, (float)rect->x0);
    put_float(v, V_BOX + 4, (float)rect->y0);
    put_float(v, V_BOX + 8, (float)x1);
    put_float(v, V_BOX + 12, (float)y1);
    // The early return ensures x1 is above x0 and y1 above y0, so subtracting 1 cannot wrap. A
    // right edge of 64 gives 63 as the last column.
    const uint16_t clip[4] = { (uint16_t)rect->x0, (uint16_t)rect->y0, (uint16_t)(x1 - 1), (uint16_t)(y1 - 1) };
    memcpy(v + V_CLIP, clip, sizeof(clip));
    cstate_viewport_state_unmap(&draw->viewport, 1);
    cstate_bind_viewport_state(s, &draw->viewport);

    /* One rectangle over every pixel at the clear depth; the scissor
     * limits it. */
    cmem_hmem_handle h;
    status = cstate_alloc_descriptor(64, 6, &memory->gpu_alloc_1, &h);
    if (status != CFRAME_OK)
        return status;
    const float z = values->depth;
    const float corners[4][4] = {
        { -1.0f, -1.0f, z, 1.0f },
        { -1.0f, 65536.0f, z, 1.0f },
        { 65536.0f, 1.0f, z, 1.0f },
        { 65536.0f, 65536.0f, z, 1.0f },
    };
    memcpy(cframep_cpu(h.gpu_va), corners, sizeof(corners));

    uint8_t *r = cstate_render_state_map(&draw->render)->descriptor;
    // Only the reference byte is exchanged: 0x024FFF00 with a clear value of 0x80 becomes
    // 0x024FFF80. Reading the front word is enough, since this context writes both faces alike.
    const uint32_t word = (cframep_get32(r, R_STENCIL_FRONT) & ~0xFFu) | values->stencil;
    put_stencil_words(r, word);
    cstate_render_state_unmap(&draw->render, 1);

    for (uint32_t t = 0; t < count && t < CFRAME_COLOUR_TARGETS; ++t) {
        const uint32_t colour_mask = mask >> (4 * t) & 0xFu;
        if (!colour_mask && !(t == 0 && (mask & CFRAME_BITS_DEPTH_STENCIL)))
            continue;
        // One block serves all targets, so it is changed, closed and bound anew for each of them
        // before its jobs are built.
        r = cstate_render_state_map(&draw->render)->descriptor;
        // Depth and stencil are written with target 0 only, even if its colour mask is empty. The
        // later targets switch both off so that the values are not written again.
        if (t == 0) {
            r[R_FLAGS] = (uint8_t)((r[R_FLAGS] & ~8u) | (mask & CFRAME_BITS_DEPTH ? 8u : 0u));
            const uint32_t stencil = mask >> 16 & 0xFFu;
            if (stencil) {
                // The mask bits become the write mask of both faces, so 0x0F clears the low four
                // stencil bits and leaves the high four untouched.
                r[R_STENCIL_MASKS] = r[R_STENCIL_MASKS + 1] = (uint8_t)stencil;
                r[R_STENCIL_ON] |= 1u;
            } else {
                r[R_STENCIL_ON] &= ~1u;
            }
            /* A clear of the stencil alone has a compare setting of its own. */
            const uint32_t op = (mask & CFRAME_BITS_ALL) == CFRAME_BITS_STENCIL ? 0x05u : 0x0Fu;
            const uint32_t w = cframep_get32(r, R_STENCIL_FRONT) & ~(STENCIL_OP_BITS << STENCIL_OP_SHIFT);
            put_stencil_words(r, w | op << STENCIL_OP_SHIFT);
        } else {
            r[R_FLAGS] &= ~8u;
            r[R_STENCIL_ON] &= ~1u;
        }
        cstate_render_state_unmap(&draw->render, 1);
        cstate_bind_render_state(s, &draw->render);

        // This may be 0 for target 0 when only its depth or stencil is cleared, and then its
        // colour stays as it is.
        render_state_set_color_mask(&draw->targets[t], colour_mask);
        cstate_set_draw_buffer_mask(s, 1u << t);
        const link_location_entry *colour = nullptr;
        link_program_instance *program =
            cframe_program_get_clear(draw->programs, table->slots[t].format.format, t, &colour);
        if (!program) {
            cdbg_print_module_info("CFRAME", " the clear program of target %u is not available\n", t);
            // Jobs already built for earlier targets remain in the list when a later program is
            // missing.
            return CFRAME_ERROR_OUT_OF_MEMORY;
        }
        // The colour goes in as raw bytes, without conversion, and before the bind below, which
        // refreshes the program's stages. A program that reports no colour location is drawn
        // without it.
        if (colour)
            link_program_instance_set_uniform(program, colour, LINK_CONVERT_RAW, sizeof(values->colour[t]),
                                              values->colour[t]);
        cframep_bind_internal_program(s, program, list);
        // The vertices and the bound state are the same for each layer; only the layer number in
        // the request changes.
        for (uint32_t k = 0; k < layers; ++k) {
            const cstate_job_request request = one_rectangle(h.gpu_va, k, CSTATE_KIND_TILER);
            status = cstate_build_job(s, &request, list);
            if (status != CFRAME_OK)
                return status;
        }
    }
    return CFRAME_OK;
}
