/* Mipmap generation's GPU side: the context that owns the level jobs'
 * memory, command queue and templates, and the builder of one level job.
 * A level job is a fragment job on its own framebuffer descriptor: no
 * geometry, a frame shader in slot 1 that draws the whole destination from
 * the source level through the attribute's four texture-coordinate
 * vertices, and the tile writeback into the destination level. Everything
 * a job reads lives in its own 1016-byte node. */
#include "cframe/src/zuno_cframe_jobs.h"
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "gles/linker/src/zuno_link_instance.h"

namespace {

/* Job header and its fragment part. */
enum : uint32_t {
    // Byte offsets from the start of the node, because the job header is the node's first part.
    J_TYPE = 16,
    J_BARRIER = 17,
    J_INDEX = 18,
    J_NEXT = 24,
    J_FIRST_TILE_X = 32,
    J_FIRST_TILE_Y = 34,
    J_LAST_TILE_X = 36,
    J_LAST_TILE_Y = 38,
    J_FRAMEBUFFER = 40,
};
/* Framebuffer parameters. */
enum : uint32_t {
    // Byte offsets within the parameter block at CFRAME_MIPMAP_NODE_PARAMS.
    P_MODES = 0,
    P_SAMPLES = 16,
    P_SHADERS = 24,
    P_WIDTH = 32,
    P_HEIGHT = 34,
    P_BOUND_MAX_X = 40,
    P_BOUND_MAX_Y = 42,
    P_FORMAT = 44,
    P_STENCIL_CLEAR = 48,
    P_FLAGS = 50,
};
/* Render target. */
enum : uint32_t {
    T_FORMAT = 3,
    T_ENABLE = 4,
    T_LAYOUT = 5,
    T_SWIZZLE = 6,
    T_SURFACE = 32,
    T_ROW_STRIDE = 40,
    T_SURFACE_STRIDE = 44,
};
/* Frame-shader draw descriptor. */
enum : uint32_t {
    // Byte offsets within one descriptor; slot 1's lies 128 bytes past CFRAME_MIPMAP_NODE_SHADERS.
    // The addresses stored there point back into the same node, except D_PUSH, which gets a block
    // of its own.
    D_UNIFORMS = 24,
    D_TEXTURES = 32,
    D_SAMPLERS = 40,
    D_PUSH = 48,
    D_PROGRAM = 56,
    D_ATTRIBUTE_BUFFERS = 80,
    D_ATTRIBUTES = 88,
    D_VIEWPORT = 96,
    D_LOCAL_STORAGE = 112,
};
/* Program state. */
enum : uint32_t {
    S_FLAGS = 18,
    S_WORD_20 = 20,
    // S_MASK and S_WORD_32 name the same offset, as a 16-bit and a 32-bit view. Bytes 33 and 34
    // lie inside that word, so the order of writes in patch_program_state matters.
    S_MASK = 32,
    S_WORD_32 = 32,
    S_BYTE_33 = 33,
    S_BYTE_34 = 34,
    S_BYTE_36 = 36,
    S_BYTE_37 = 37,
    S_BYTE_39 = 39,
    S_STENCIL_FRONT = 40,
    S_STENCIL_BACK = 44,
};
// Byte offsets within the viewport block of two 16-bit fields that hold the last pixel, not the
// size.
constexpr uint32_t VIEWPORT_SCISSOR_MAX_X = 28, VIEWPORT_SCISSOR_MAX_Y = 30;

/* Both allocators keep the buffers of a completed batch for the next one:
 * a repeated generation writes its level jobs and records into the memory
 * the last finished batch used, already mapped and in the caches, instead
 * of taking it from the memory module and giving it back each time. The
 * buffers of a batch still in flight stay with that batch. */
constexpr uint64_t ALLOC_FLAGS_GPU = 0x0200100Fu | CMEM_FLAG_KEEP;
constexpr uint64_t ALLOC_FLAGS_HOST = 0x0E000000u | CMEM_FLAG_KEEP;
constexpr uint32_t ALLOC_EXPONENT = 15;

void put_float(uint8_t *p, uint32_t offset, float v)
{
    memcpy(p + offset, &v, sizeof(v));
}

const link_variant *fragment_variant(const link_program_instance *program)
{
    // Gives null if a step on the way to the first variant's shader is missing, and callers treat
    // that as an invalid program.
    const link_stage_record *stage = program ? program->stages[LINK_SLOT_FRAGMENT] : nullptr;
    return stage && stage->variants.count && stage->variants.variants[0].shader ? &stage->variants.variants[0]
                                                                                 : nullptr;
}

/* The program state a frame shader runs with: early depth and stencil
 * work off, every sample, both stencil words passing. */
void patch_program_state(uint8_t *state)
{
    uint16_t flags = cframep_get16(state, S_FLAGS);
    // 0xFE1F clears bits 5 to 8, then 2 goes into the field at bit 5 and bit 8 is set: 0xFFFF
    // becomes 0xFF5F.
    flags = (uint16_t)((flags & 0xFE1Fu) | 2u << 5 | 1u << 8);
    cframep_put16(state, S_FLAGS, flags);
    state[S_BYTE_33] |= 7u;
    // Bits 17 to 23 are byte 34 without its lowest bit. Bit 6 is then set and bit 2 cleared, so a
    // byte of 0xFF becomes 0xFA.
    const uint32_t word = cframep_get32(state, S_WORD_32);
    state[S_BYTE_34] = (uint8_t)((((word >> 17) & 0x7Fu) << 1 | 0x40u) & ~4u);
    cframep_put16(state, S_MASK, 0xFFFFu);
    state[S_BYTE_36] = 0xFFu;
    state[S_BYTE_37] = 0xFFu;
    cframep_put32(state, S_STENCIL_FRONT, 0x24FFF00u);
    cframep_put32(state, S_STENCIL_BACK, 0x24FFF00u);
    // Sets bit 2, clears bits 4 and 5 and keeps the others: 0xFF becomes 0xCF.
    state[S_BYTE_39] = (uint8_t)(((state[S_BYTE_39] & 0xEBu) | 4u) & 0xDFu);
    cframep_put32(state, S_WORD_20, 0);
}

/* The (low, high) coordinates covering a source of `size` texels. */
void coordinate_range(uint32_t size, float *low, float *high)
{
    // An even size uses the full range. An odd one is pulled in at both ends by 1 / (2 * size *
    // size): 5 gives 0.02 and 0.98, and 1 gives 0.5 twice, the centre of its single texel. The
    // size must not be 0.
    if (size % 2 == 0) {
        *low = 0.0f;
        *high = 1.0f;
        return;
    }
    *low = 1.0f / (2.0f * (float)size * (float)size);
    *high = 1.0f - *low;
}

/* The two source slices a destination slice of a 3D step reads. */
void slice_pair(uint32_t depth, uint32_t layer, float *r0, float *r1)
{
    const float t = (float)layer, d = (float)depth;
    // An even depth reads the centres of slices 2t and 2t + 1: depth 4, layer 1 gives 2.5 / 4 =
    // 0.625 and 3.5 / 4 = 0.875.
    if (depth % 2 == 0) {
        *r0 = (2.0f * t + 0.5f) / d;
        *r1 = (2.0f * t + 1.5f) / d;
        return;
    }
    // The number of destination slices, held at 1 for depth 1, where depth / 2 would be 0 and the
    // divisions below would have no result.
    const float o = depth == 1 ? 1.0f : (float)(depth / 2);
    // The inset is the one coordinate_range uses, and the two points lie a quarter and three
    // quarters through the destination slice. Depth 5, layer 0 gives u = 0.02, w = 0.125 and v =
    // 0.375, so r0 = 0.14 and r1 = 0.38.
    const float u = 1.0f / (2.0f * d * d);
    const float v = (t + 0.75f) / o, w = (t + 0.25f) / o;
    *r1 = u * (1.0f - v) + (1.0f - u) * v;
    *r0 = u * (1.0f - w) + (1.0f - u) * w;
}

/* The program's uniform data: its push block (word 48 of the draw
 * descriptor) when it has one. */
int write_uniforms(cframe_mipmap_context *context, link_program_instance *program, const link_variant *variant,
                   uint8_t *draw)
{
    const link_stage_record *stage = program->stages[LINK_SLOT_FRAGMENT];
    if (!variant->push_count || !variant->push_layout || stage->layout.push_in_default) {
        /* Data only through uniform buffers is not a form these programs
         * take. */
        return stage->layout.uniform_buffer_count ? CFRAME_ERROR_INVALID : CFRAME_OK;
    }
    cmem_hmem_handle h;
    // A push size of 0 still takes 8, so that D_PUSH has an address to hold.
    const int status = cmem_transient2_alloc(&context->gpu_alloc, &h, variant->push_size ? variant->push_size : 8, 3);
    if (status != CFRAME_OK)
        return status;
    // D_PUSH is written only once the block is filled. After a failure the allocation is not given
    // back singly; it goes with the block it was taken from.
    const int filled = cstate_fill_push_block(&stage->layout, variant, cframep_cpu(h.gpu_va));
    if (filled != CFRAME_OK)
        return filled;
    cframep_put64(draw, D_PUSH, h.gpu_va);
    return CFRAME_OK;
}

/* The destination's render target: its codes, its swizzle and where its
 * level (the slice `slice` of a 3D level) lies. */
void write_target(uint8_t *t, const cframe_target_format &f, const cobj_surface_instance *destination,
                  uint32_t slice, int clean)
{
    // The mask keeps the template's low two bits and the code goes above them: tile code 5 over
    // the template's 2 gives 22. The enable byte works the same way with three bits kept.
    t[T_FORMAT] = (uint8_t)((t[T_FORMAT] & 3u) | (f.tile_code & 0x3Fu) << 2);
    t[T_ENABLE] = (uint8_t)((t[T_ENABLE] & 7u) | (f.writeback_code & 0x1Fu) << 3);
    // The mask clears bit 6 along with the layout code, so a node copied from the kept level image
    // starts without it. It is set again only for a target that is not clean and whose format has
    // bit20.
    uint8_t layout = (uint8_t)((t[T_LAYOUT] & 0xB0u) | (f.layout_code & 0xFu));
    if (!clean && (f.bit20 & 1u))
        layout |= 0x40u;
    t[T_LAYOUT] = layout;
    uint32_t swizzle = 0;
    // Three bits per channel with channel 0 lowest: 0, 1, 2, 3 packs to 0x688. The template's bit
    // 15 lies outside the 12-bit mask and survives.
    for (uint32_t c = 0; c < 4; ++c)
        swizzle |= (f.swizzle[c] & 7u) << (3 * c);
    cframep_put16(t, T_SWIZZLE, (uint16_t)((cframep_get16(t, T_SWIZZLE) & ~0xFFFu) | swizzle));
    // One plane is enough, as the caller refuses planar destinations. Slice 2 with a layer stride
    // of 0x1000 starts 0x2000 past the plane's start.
    const cobj_surface_plane &plane = destination->planes[0];
    cframep_put64(t, T_SURFACE,
                  plane.memory.gpu_va + plane.offset + (uint64_t)((int64_t)slice * plane.layer_stride));
    cframep_put32(t, T_ROW_STRIDE, (uint32_t)plane.row_stride);
    cframep_put32(t, T_SURFACE_STRIDE, (uint32_t)plane.layer_stride);
}

} // namespace

/* ---- Templates ---- */

int cframe_mipmap_init_templates(cframe_mipmap_context *context, link_program_instance *const *programs,
                                 uint32_t count)
{
    cframe_mipmap_templates *t = &context->templates;
    // This also sets the count to 0, and it is raised only at the very end. After a failure
    // cframe_mipmap_build_level_job therefore refuses each variant number.
    memset(t, 0, sizeof(*t));
    context->program_block_valid = 0; /* made from the old templates */
    // The level image holds copies of the templates as well. Both flags fall before the count is
    // checked, because the old templates are gone by then.
    context->level_image_valid = 0;
    if (count > CFRAME_MIPMAP_PROGRAMS)
        return CFRAME_ERROR_INVALID;
    t->job[J_TYPE] = 19; /* a fragment job with a 64-bit descriptor */
    t->job[J_BARRIER] = 1;
    t->draw[0] = 3;
    t->draw[1] = 8;
    cframep_put64(t->draw, 16, 0xDEAD00u);
    cframep_put32(t->params, P_MODES, 8); /* slot 1 in pass mode 1 */
    // Read through context->ctx, which must therefore be set before this call.
    cframep_put64(t->params, P_SAMPLES, context->ctx->frame.sample_tables[0]);
    t->params[P_STENCIL_CLEAR] = 0xFF;
    cframep_put16(t->params, P_FLAGS, cframep_get16(t->params, P_FLAGS) & 0xFD8u);
    // These low bits and bit 15 of the swizzle outlast write_target, whose masks keep them.
    t->target[T_FORMAT] = 2;
    t->target[T_ENABLE] = 1;
    cframep_put16(t->target, T_SWIZZLE, 0x8000u);
    static const uint8_t sampler[8] = { 1, 0x99, 0x89, 2, 0x00, 0xE0, 0xFF, 0x1F };
    memcpy(t->sampler, sampler, sizeof(sampler));
    cframep_put32(t->attribute, 0, 1);
    // 16 and 64 are the byte sizes of one vertex and of the four that
    // cframe_mipmap_build_level_job writes.
    cframep_put32(t->attribute, 8, 16);
    cframep_put32(t->attribute, 12, 64);
    cframep_put32(t->attribute, 16, 0x2FC00000u);
    put_float(t->viewport, 20, 1.0f);
    cframep_put32(t->local_storage, 4, 31);
    for (uint32_t n = 0; n < count; ++n) {
        const link_variant *variant = fragment_variant(programs[n]);
        if (!variant)
            return CFRAME_ERROR_INVALID;
        // Copied first and then patched, so the linked program keeps its own state. The index n is
        // what callers later pass as `variant`.
        memcpy(t->program_states[n], variant->shader, 64);
        patch_program_state(t->program_states[n]);
        t->target_kinds[n] = variant->target_kind[0];
    }
    t->count = count;
    return CFRAME_OK;
}

/* ---- The level job ---- */

namespace {

/* The record of `word` as computed from an empty one, kept in the
 * context's slot `which` until another word comes: null for a word with
 * no native form. */
const cframe_target_format *target_format(cframe_mipmap_context *context, uint32_t which, uint64_t word)
{
    // The source uses slot 0 and the destination slot 1, so the second lookup for a job does not
    // overwrite the record the first one returned. A returned pointer holds good until its slot
    // takes another word.
    cframe_target_format &record = context->formats[which];
    if (context->formats_valid[which] && context->format_words[which] == word)
        return &record;
    // Cleared before the record is overwritten, so a word that fails to convert does not leave a
    // broken record marked valid.
    context->formats_valid[which] = 0;
    record = cframe_target_format{};
    if (cframe_target_format_set(word, &record) != 0)
        return nullptr;
    context->format_words[which] = word;
    context->formats_valid[which] = 1;
    return &record;
}

/* Everything of a level node that is the same for every job of one
 * variant, source and destination word and clean flag: the templates, the
 * program state with the blend and output words of a target of the
 * source's format, and the destination's tile size. */
int fill_level_node(cframe_mipmap_context *context, uint32_t variant, uint64_t source_word,
                    const cframe_target_format &src, uint64_t destination_word, const cframe_target_format &dst,
                    uint8_t *node)
{
    const cframe_mipmap_templates &tm = context->templates;
    // The shader slots that stay empty are zero from here, since nothing below writes them.
    memset(node, 0, CFRAME_MIPMAP_JOB_BYTES);
    memcpy(node + CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER, tm.attribute, sizeof(tm.attribute));
    memcpy(node + CFRAME_MIPMAP_NODE_SAMPLER, tm.sampler, sizeof(tm.sampler));

    uint8_t *state = node + CFRAME_MIPMAP_NODE_PROGRAM;
    static_assert(sizeof(context->program_block) == CFRAME_MIPMAP_NODE_VERTICES - CFRAME_MIPMAP_NODE_PROGRAM,
                  "the kept program state covers its block");
    // The packed state depends on the variant and the source word, so jobs that differ only in
    // their destination share it.
    if (context->program_block_valid && context->program_block_variant == variant &&
        context->program_block_word == source_word) {
        memcpy(state, context->program_block, sizeof(context->program_block));
    } else {
        // Stays 0 if the descriptor step below fails, so the kept block is not used until it has
        // been rebuilt in full.
        context->program_block_valid = 0;
        memcpy(state, tm.program_states[variant], 64);
        // This render state outlives the call, so the settings that follow the variant or the
        // format are made anew before packing. Dither stays enabled for tile code 3 alone.
        render_state *rs = &context->render_states[0];
        render_state_set_dither_disabled(rs, src.tile_code != 3);
        render_state_set_target_format(rs, &src.format, 1, 0);
        render_state_set_target_kind(rs, tm.target_kinds[variant]);
        render_state_set_target_index(rs, 0, 1);
        render_state_descriptor descriptor;
        const int status = render_state_get_descriptor(rs, &descriptor);
        if (status != CFRAME_OK)
            return status;
        // The blend words go right behind the 64 bytes of program state, and the output format is
        // packed into the state itself. The copy kept below therefore has to come after both.
        render_state_pack_blend_words(rs, 1, state + 64);
        render_state_pack_output_format(1, &rs, state);
        memcpy(context->program_block, state, sizeof(context->program_block));
        context->program_block_variant = variant;
        context->program_block_word = source_word;
        context->program_block_valid = 1;
    }

    memcpy(node + CFRAME_MIPMAP_NODE_VIEWPORT, tm.viewport, sizeof(tm.viewport));
    memcpy(node + CFRAME_MIPMAP_NODE_LOCAL, tm.local_storage, sizeof(tm.local_storage));
    memcpy(node + CFRAME_MIPMAP_NODE_SHADERS + 128, tm.draw, sizeof(tm.draw));

    uint8_t *p = node + CFRAME_MIPMAP_NODE_PARAMS;
    memcpy(p, tm.params, sizeof(tm.params));
    // Clears bits 6 to 8 and keeps the template's 8, which is bit 3.
    cframep_put32(p, P_MODES, cframep_get32(p, P_MODES) & ~0x1C0u);
    // The choice is made from the destination format alone, so it is repeated only when that word
    // changes.
    if (!context->tile_valid || context->tile_word != destination_word) {
        const cframe_target_format *targets[1] = { &dst };
        context->tile_allocation = 0;
        context->tile = cframe_layer_set_choose_tile_size(targets, 1, 0, 0, &context->tile_allocation);
        context->tile_word = destination_word;
        context->tile_valid = 1;
    }
    cframep_put_bits(p, P_FORMAT, 9, 4, context->tile);
    // Written in units of 1024: an allocation of 4096 is stored as 4.
    cframep_put_bits(p, P_FORMAT, 24, 8, (uint32_t)(context->tile_allocation / 1024));

    memcpy(node + CFRAME_MIPMAP_NODE_TARGET, tm.target, sizeof(tm.target));
    memcpy(node, tm.job, sizeof(tm.job));
    return CFRAME_OK;
}

} // namespace

int cframe_mipmap_build_level_job(cframe_mipmap_context *context, link_program_instance *program, uint32_t variant,
                                  const cframe_mipmap_level *level, uint32_t layer,
                                  const cobj_surface_instance *source, const cobj_surface_instance *destination,
                                  int clean, uint8_t **out)
{
    *out = nullptr;
    const cframe_mipmap_templates &tm = context->templates;
    const link_variant *code = fragment_variant(program);
    // Sizes of 0 are refused because they are later divided by or stored minus one. `variant`
    // picks the prepared program state and `program` supplies the uniforms, so the caller must
    // pass the program that stood at that index when the templates were made.
    if (variant >= tm.count || !code || !source || !destination || !level->source_width || !level->source_height ||
        !level->source_depth || !level->width || !level->height)
        return CFRAME_ERROR_INVALID;
    const cframe_target_format *src_record = target_format(context, 0, source->format);
    const cframe_target_format *dst_record = target_format(context, 1, destination->format);
    // The node has one render target, filled from plane 0 alone, so planar destinations are
    // refused along with compressed ones.
    if (!src_record || !dst_record || cframe_target_format_is_compressed(dst_record) || dst_record->planar)
        return CFRAME_ERROR_INVALID;
    const cframe_target_format &src = *src_record, &dst = *dst_record;

    cmem_hmem_handle h;
    int status = cmem_transient2_alloc(&context->gpu_alloc, &h, CFRAME_MIPMAP_JOB_BYTES, 6);
    if (status != CFRAME_OK)
        return status;
    uint8_t *node = cframep_cpu(h.gpu_va);
    const uint64_t va = h.gpu_va;
    // These four values decide everything fill_level_node writes. What still differs between
    // matching jobs, such as addresses, vertices, sizes and the surface, is written again below
    // for a copied node too.
    const bool kept = context->level_image_valid && context->level_image_variant == variant &&
                      context->level_image_words[0] == source->format &&
                      context->level_image_words[1] == destination->format && context->level_image_clean == clean;
    if (kept) {
        memcpy(node, context->level_image, CFRAME_MIPMAP_JOB_BYTES);
    } else {
        // The image becomes valid again only when this node is complete, so an error on the way
        // leaves none in use.
        context->level_image_valid = 0;
        status = fill_level_node(context, variant, source->format, src, destination->format, dst, node);
        if (status != CFRAME_OK)
            return status;
    }

    /* The attribute: four vertices of (s, t, r0, r1). */
    cframep_put64(node, CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER,
                  (cframep_get64(node, CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER) & ~0x00FFFFFFFFFFFFC0ull) |
                      ((va + CFRAME_MIPMAP_NODE_VERTICES) & 0x00FFFFFFFFFFFFC0ull));
    // r0 and r1 are equal at all four vertices, since one job draws one destination slice. A
    // source depth of 1 gives 0.5 for both.
    float s0, s1, t0, t1, r0 = 0.0f, r1 = 0.0f;
    coordinate_range(level->source_width, &s0, &s1);
    coordinate_range(level->source_height, &t0, &t1);
    slice_pair(level->source_depth, layer, &r0, &r1);
    const float vertices[4][4] = { { s0, t0, r0, r1 }, { s1, t0, r0, r1 }, { s0, t1, r0, r1 }, { s1, t1, r0, r1 } };
    memcpy(node + CFRAME_MIPMAP_NODE_VERTICES, vertices, sizeof(vertices));

    // The scissor's upper corner is inclusive: a width of 64 stores 63.
    cframep_put16(node, CFRAME_MIPMAP_NODE_VIEWPORT + VIEWPORT_SCISSOR_MAX_X, level->width - 1);
    cframep_put16(node, CFRAME_MIPMAP_NODE_VIEWPORT + VIEWPORT_SCISSOR_MAX_Y, level->height - 1);

    /* The frame shaders: slot 1 draws, slots 0 and 2 stay empty. */
    uint8_t *draw = node + CFRAME_MIPMAP_NODE_SHADERS + 128;
    // A copied node still carries the addresses of the job it was kept from, so these pointers
    // must be set from this node's own address each time.
    cframep_put64(draw, D_TEXTURES, va + CFRAME_MIPMAP_NODE_TEXTURE);
    cframep_put64(draw, D_SAMPLERS, va + CFRAME_MIPMAP_NODE_SAMPLER);
    cframep_put64(draw, D_PROGRAM, va + CFRAME_MIPMAP_NODE_PROGRAM);
    cframep_put64(draw, D_ATTRIBUTE_BUFFERS, va + CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER);
    cframep_put64(draw, D_ATTRIBUTES, va + CFRAME_MIPMAP_NODE_ATTRIBUTE);
    cframep_put64(draw, D_VIEWPORT, va + CFRAME_MIPMAP_NODE_VIEWPORT);
    cframep_put64(draw, D_LOCAL_STORAGE, va + CFRAME_MIPMAP_NODE_LOCAL);
    // The cast holds only for a source that is a composite instance. Its 32-byte header is copied
    // into the node as the texture descriptor.
    memcpy(node + CFRAME_MIPMAP_NODE_TEXTURE,
           &reinterpret_cast<const cobj_composite_instance *>(source)->header, 32);
    // On failure *out stays null and the node is not in the chain; its memory remains with the
    // allocator's current block.
    status = write_uniforms(context, program, code, draw);
    if (status != CFRAME_OK)
        return status;

    /* Framebuffer parameters: the destination's size. */
    uint8_t *p = node + CFRAME_MIPMAP_NODE_PARAMS;
    cframep_put64(p, P_SHADERS, va + CFRAME_MIPMAP_NODE_SHADERS);
    cframep_put16(p, P_WIDTH, level->width - 1);
    cframep_put16(p, P_BOUND_MAX_X, level->width - 1);
    cframep_put16(p, P_HEIGHT, level->height - 1);
    cframep_put16(p, P_BOUND_MAX_Y, level->height - 1);

    /* A 3D step draws destination slice `layer`; other steps draw a level
     * of one layer. */
    write_target(node + CFRAME_MIPMAP_NODE_TARGET, dst, destination, level->source_depth > 1 ? layer : 0, clean);

    /* The job: the tiles of the destination, and its descriptor. */
    cframep_put16(node, J_LAST_TILE_X, (cframep_get16(node, J_LAST_TILE_X) & 0xF000u) | ((level->width - 1) >> 4));
    // A tile index step is 16 pixels, so the last tile is (size - 1) >> 4: a height of 100 gives 6
    // and one of 16 gives 0. The top four bits of the field are kept.
    cframep_put16(node, J_LAST_TILE_Y, (cframep_get16(node, J_LAST_TILE_Y) & 0xF000u) | ((level->height - 1) >> 4));
    cframep_put64(node, J_FRAMEBUFFER, (va + CFRAME_MIPMAP_NODE_PARAMS) | 1u);
    if (!kept) {
        // Taken before cframe_mipmap_queue_job writes the link and the index, so a later copy
        // starts out unlinked.
        memcpy(context->level_image, node, CFRAME_MIPMAP_JOB_BYTES);
        context->level_image_variant = variant;
        context->level_image_words[0] = source->format;
        context->level_image_words[1] = destination->format;
        context->level_image_clean = clean;
        context->level_image_valid = 1;
    }
    *out = node;
    return CFRAME_OK;
}

int cframe_mipmap_queue_job(cframe_mipmap_context *context, link_program_instance *program, uint32_t variant,
                            const cframe_mipmap_level *level, uint32_t layer, const cobj_surface_instance *source,
                            const cobj_surface_instance *destination, int clean, uint8_t **out)
{
    const int status =
        cframe_mipmap_build_level_job(context, program, variant, level, layer, source, destination, clean, out);
    // A failed build leaves the chain and the job count as they were.
    if (status != CFRAME_OK)
        return status;
    uint8_t *node = *out;
    // The previous job is patched to lead to this one. The new node's own next field is still zero
    // and ends the chain until another job follows.
    if (context->job_tail)
        cframep_put64(context->job_tail, J_NEXT, (uint64_t)(uintptr_t)node); /* same-VA memory */
    else
        context->job_head = node;
    context->job_tail = node;
    cframep_put16(node, J_INDEX, context->job_count++);
    return CFRAME_OK;
}

/* ---- Batches ---- */

namespace {

/* Completes the batch's event with `status` and lets go of everything it
 * holds, the kept objects newest first. The GPU memory goes back first, so
 * a generation that waited for this batch finds its buffers idle and
 * writes its jobs into them again rather than into fresh ones; the host
 * memory goes back last, since the batch record and its keep-alive blocks
 * live in it. */
void release_batch(cframe_mipmap_batch *batch, int32_t status)
{
    // Both pointers are saved first because the batch record lies in the host block and cannot be
    // read once that block is gone.
    cmem_transient_block *const gpu = batch->gpu_block, *const host = batch->host_block;
    batch->gpu_block = batch->host_block = nullptr;
    cmem_transient2_block_release(gpu);
    // The event is null when cframe_mipmap_batch_begin could not create it.
    if (batch->user_event) {
        cmar_event_set_status(batch->user_event, status);
        cmar_event_release(batch->user_event);
        batch->user_event = nullptr;
    }
    cmar_dependency_list_release(batch->spare);
    cmar_dependency_list_release(batch->dependencies);
    batch->spare = batch->dependencies = nullptr;
    cframe_keepalive_release(&batch->kept);
    cmem_transient_block_release(host); /* the batch record with it */
}

} // namespace

int cframe_mipmap_batch_begin(cframe_mipmap_context *context)
{
    // The new batch replaces context->batch without releasing what was there, so an earlier one
    // must be submitted or reset first. The record lives in transient host memory and is not freed
    // by itself.
    cframe_mipmap_batch *batch = static_cast<cframe_mipmap_batch *>(
        cframep_alloc_fails() ? nullptr : cmem_transient_alloc(&context->host_alloc, sizeof(cframe_mipmap_batch)));
    if (!batch)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    memset(batch, 0, sizeof(*batch));
    batch->owner = context;
    batch->user_event = cmar_user_event_create(context->ctx);
    batch->dependencies = batch->user_event ? cmar_dependency_list_create(context->ctx) : nullptr;
    if (!batch->dependencies) {
        // Both block pointers are still null, so this lets go of the event while the record's
        // memory stays in the context's current host block.
        release_batch(batch, -1);
        context->batch = nullptr;
        return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    context->batch = batch;
    return CFRAME_OK;
}

int cframe_mipmap_batch_add_dependency(cframe_mipmap_context *context, cutils_refcount *object)
{
    if (!context->batch)
        return CFRAME_ERROR_INVALID;
    // The single object is passed as a list of one and is held until the batch is released.
    return cframe_keepalive_add_list_from(&context->host_alloc, &context->batch->kept, &object, 1);
}

int cframe_mipmap_generate_level(cframe_mipmap_context *context, cobj_surface_template *tmpl,
                                 cdeps_tracker *tracker, cobj_surface_instance **out)
{
    cframe_mipmap_batch *batch = context->batch;
    if (!batch)
        return CFRAME_ERROR_INVALID;
    cobj_surface_instance *instance = nullptr;
    int status = cdeps_tracker_get_instance_for_frame(tracker, tmpl, &instance, nullptr, nullptr);
    if (status != CFRAME_OK)
        return status;
    // Held before the write is recorded, so a failure to hold leaves the tracker without a write
    // for this batch.
    cutils_refcount *const kept[2] = { &tmpl->ref, &instance->ref };
    status = cframe_keepalive_add_list_from(&context->host_alloc, &batch->kept, kept, 2);
    // The batch's list now holds the instance, so the local reference can go. The pointer handed
    // out below carries no reference for the caller and lasts as long as the batch does.
    cobj_surface_instance_release(instance);
    if (status != CFRAME_OK)
        return status;
    // What the write must wait for is collected in the batch's dependency list, and the batch's
    // user event stands for the write, as the command does not exist yet.
    status = cdeps_tracker_record_write(tracker, batch->dependencies, batch->user_event, nullptr,
                                        CFRAME_MIPMAP_ACCESS);
    if (status == CFRAME_OK)
        *out = instance;
    return status;
}

int cframe_mipmap_record_read(cframe_mipmap_context *context, cdeps_tracker *tracker)
{
    cframe_mipmap_batch *batch = context->batch;
    if (!batch)
        return CFRAME_ERROR_INVALID;
    // Shares the dependency list and the user event with the writes, so the one command of the
    // batch waits for what both kinds of access collected.
    return cdeps_tracker_record_access(tracker, batch->dependencies, batch->user_event, nullptr,
                                       CFRAME_MIPMAP_ACCESS);
}

void cframep_mipmap_frame_event_completed_callback(void *event, int32_t status, void *data)
{
    if (!event) {
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "CFRAME", "In file: cframe/src/zuno_cframe_mipmap  line: 714",
                         "cframep_mipmap_frame_event_completed_callback",
                         "A completed mipmap event %p was NULL. Something went wrong.", event);
        cdbg_fatal_abort();
    }
    cframe_mipmap_batch *batch = static_cast<cframe_mipmap_batch *>(data);
    // The owner is read through the batch, so the count has to drop before release_batch lets the
    // record go.
    __atomic_sub_fetch(&batch->owner->in_flight, 1, __ATOMIC_ACQ_REL);
    release_batch(batch, status);
}

int cframe_mipmap_batch_submit(cframe_mipmap_context *context, int compressed, cmar_event **out)
{
    if (out)
        *out = nullptr;
    cframe_mipmap_batch *batch = context->batch;
    if (!batch)
        return CFRAME_ERROR_INVALID;
    // The jobs must be fully written by now, since this makes the CPU's writes in the block
    // visible to the GPU ahead of the enqueue.
    cmem_transient2_sync_to_gpu(context->gpu_block);
    /* Batches run one after the other. */
    if (context->last_event) {
        const int status = cmar_dependency_list_add(batch->dependencies, context->last_event, CMAR_DEP_PROPAGATE);
        if (status != CFRAME_OK)
            return status;
    }
    cmar_job_payload *payload = static_cast<cmar_job_payload *>(
        cframep_alloc_fails() ? nullptr : cmem_transient_alloc(&context->host_alloc, sizeof(cmar_job_payload)));
    // An error up to the enqueue returns with the batch still on the context, where
    // cframe_mipmap_batch_reset can release it.
    if (!payload)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    memset(payload, 0, sizeof(*payload));
    payload->job_chain = (uint64_t)(uintptr_t)context->job_head; /* same-VA memory */
    payload->requirements = compressed ? CFRAME_REQ_FRAGMENT | CFRAME_REQ_COMPRESSED : CFRAME_REQ_FRAGMENT;
    cmar_event *command = nullptr;
    int status = cframep_alloc_fails() ? CFRAME_ERROR_OUT_OF_MEMORY
                                       : cmar_enqueue_command(context->queue, context->executor, payload,
                                                              batch->dependencies, nullptr, nullptr, &command);
    if (status != CFRAME_OK)
        return status;
    // Two references are needed: one becomes last_event, which the next batch waits on, and the
    // other keeps `command` usable until this function returns.
    cmar_event_retain(command);
    cmar_event_release(context->last_event);
    context->last_event = command;
    // The trackers were given the user event before there was a command; this ties it to the real
    // one.
    cmar_event_set_parent(batch->user_event, command);
    /* Counted before the callback can run: its completion uncounts it. */
    const int32_t in_flight = __atomic_add_fetch(&context->in_flight, 1, __ATOMIC_ACQ_REL);
    status = cframep_alloc_fails() ? CFRAME_ERROR_OUT_OF_MEMORY
                                   : cmar_event_add_callback(command, cframep_mipmap_frame_event_completed_callback,
                                                             batch, 0);
    if (status != CFRAME_OK) {
        /* Nothing would release the batch: drain the queue, then do it. */
        __atomic_sub_fetch(&context->in_flight, 1, __ATOMIC_ACQ_REL);
        cmar_queue_finish(context->queue);
        context->batch = nullptr;
        release_batch(batch, -1);
        cmar_event_release(command);
        return status;
    }
    cmar_event_set_status(batch->user_event, CMAR_EVENT_SUBMITTED);
    /* The batch takes the memory its jobs were written in. */
    cmem_transient_block *host = cframep_alloc_fails() ? nullptr : cmem_transient_block_begin(&context->host_alloc);
    cmem_transient_block *gpu = host && !cframep_alloc_fails() ? cmem_transient2_block_begin(&context->gpu_alloc)
                                                                : nullptr;
    // A block that was obtained is swapped in on its own. The batch takes the filled block and the
    // context goes on in the new one, so later jobs are not written into memory that belongs to a
    // batch in flight.
    if (host) {
        batch->host_block = context->host_block;
        context->host_block = host;
    }
    if (gpu) {
        batch->gpu_block = context->gpu_block;
        context->gpu_block = gpu;
    }
    // The registered callback now owns the batch and releases it.
    context->batch = nullptr;
    // Without both blocks, the batch's jobs or its record still lie in the context's current
    // memory, so the queue is drained before the error is returned.
    if (!host || !gpu) {
        cmar_queue_finish(context->queue);
        cmar_event_release(command);
        return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    // The callback may have released the batch once the queue is flushed or finished, so the
    // caller's reference is taken before that.
    if (out) {
        cmar_event_retain(batch->user_event);
        *out = batch->user_event;
    }
    context->generation += 1;
    // The count includes this batch. Above the limit the call waits for the queue to empty instead
    // of only flushing it, which bounds the memory that pending batches hold.
    status = in_flight > CFRAME_MIPMAP_IN_FLIGHT ? cmar_queue_finish(context->queue) : cmar_queue_flush(context->queue);
    cmar_event_release(command);
    return status;
}

int cframe_mipmap_add_wait(cframe_mipmap_context *context, cmar_event *event)
{
    // Without a last event the count passed is 1, and the null second element is left out.
    cmar_event *const events[2] = { event, context->last_event };
    cmar_event *wait = nullptr;
    const int status = cmar_enqueue_command_with_wait_list(context->queue, context->executor,
                                                           context->last_event ? 2 : 1, events, nullptr, &wait, 1);
    if (status != CFRAME_OK)
        return status;
    // The wait command takes the place of last_event, so the next batch depends on it and through
    // it on `event`. The reference from the enqueue moves over without a retain.
    cmar_event_release(context->last_event);
    context->last_event = wait;
    return cmar_queue_flush(context->queue);
}

void cframe_mipmap_batch_reset(cframe_mipmap_context *context)
{
    // cframe_mipmap_batch_submit does not clear the job list, so this must run before jobs of
    // another batch are queued. After a successful submit context->batch is null and only the list
    // is cleared; an unsubmitted batch is completed with status 0.
    context->job_head = context->job_tail = nullptr;
    context->job_count = 0;
    if (context->batch) {
        release_batch(context->batch, 0);
        context->batch = nullptr;
    }
}

/* ---- The context ---- */

cframe_mipmap_context *cframe_mipmap_context_new(cctx_context *ctx, uint8_t realtime,
                                                 link_program_instance *const *programs, uint32_t count)
{
    cframe_mipmap_context *c =
        static_cast<cframe_mipmap_context *>(cmem_heap_alloc(cmem_cctx_default_heap(ctx), sizeof(*c)));
    if (!c)
        return nullptr;
    // Zero valid flags make the first level job fill the kept formats, program block, tile size
    // and image, and a null last_event means there is nothing to wait for.
    memset(c, 0, sizeof(*c));
    c->generation = 1;
    c->id = cctx_next_frame_id(ctx);
    // Set before cframe_mipmap_init_templates runs, which reads the sample table's address through
    // it.
    c->ctx = ctx;
    // From here on a failure jumps to the label that undoes the steps done so far, newest first.
    if (cmem_transient2_init(&c->gpu_alloc, ctx, ALLOC_EXPONENT, ALLOC_FLAGS_GPU, &c->gpu_block) != 0)
        goto fail_free;
    if (cmem_transient_init(&c->host_alloc, ctx, ALLOC_EXPONENT, ALLOC_FLAGS_HOST, &c->host_block) != 0)
        goto fail_gpu;
    for (render_state &rs : c->render_states) {
        render_state_init(&rs, ctx);
        render_state_set_target_word(&rs, 0);
    }
    if (cframe_program_cache_init(ctx, &c->programs) != CFRAME_OK)
        goto fail_states;
    if (cframe_mipmap_init_templates(c, programs, count) != CFRAME_OK)
        goto fail_cache;
    c->executor = cctx_get_executor(ctx);
    c->queue = cmar_queue_create(ctx, 1, ctx);
    if (!c->queue)
        goto fail_cache;
    cmar_queue_set_realtime(c->queue, realtime);
    return c;

// The labels fall through, so each also undoes what was initialised before it. A failed queue
// creation comes here too, as the templates live inside the context and own nothing.
fail_cache:
    cframe_program_cache_term(&c->programs);
fail_states:
    for (render_state &rs : c->render_states)
        render_state_term(&rs);
    cmem_transient_term(&c->host_alloc);
fail_gpu:
    cmem_transient2_term(&c->gpu_alloc);
fail_free:
    cmem_heap_free(c);
    return nullptr;
}

void cframe_mipmap_context_delete(cframe_mipmap_context *context)
{
    if (!context)
        return;
    // Queued jobs read memory that is freed below, so the last command is waited for. Batches
    // depend on the one before them, so this covers the earlier ones as well.
    if (context->last_event) {
        cmar_events_wait(1, &context->last_event);
        cmar_event_release(context->last_event);
        context->last_event = nullptr;
    }
    if (context->batch) {
        // This batch was not submitted, so no command will complete its event; the -1 completes it
        // here.
        release_batch(context->batch, -1);
        context->batch = nullptr;
    }
    cmar_queue_release(context->queue);
    for (render_state &rs : context->render_states)
        render_state_term(&rs);
    cframe_program_cache_term(&context->programs);
    /* The held blocks go with the allocators' terms. */
    cmem_transient_term(&context->host_alloc);
    cmem_transient2_term(&context->gpu_alloc);
    cmem_heap_free(context);
}
