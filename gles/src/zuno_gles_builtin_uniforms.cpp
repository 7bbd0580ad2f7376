/* Built-in driver uniforms: the values a program's shaders read that the
 * application never sets ("gl_zuno_*" and gl_NumSamples). A link result
 * finds them once after linking; the draw path stores their values into
 * the program's uniform storage before the draws that read them. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_framebuffer.h"
#include "gles/src/zuno_gles_ops_state.h"

namespace {

const char *const BUILTIN_NAMES[GLES_BUILTIN_LOCATIONS] = {
#define GLES_BUILTIN(id, name) name,
#include "gles/src/zuno_gles_builtin_names.def"
#undef GLES_BUILTIN
};

/* The uniforms taken from the context's viewport-transform block: the
 * element of the uniform, how it is converted, its bytes and where they
 * start in the block. */
struct viewport_row {
    const char *name;
    uint32_t element;
    uint32_t convert;
    uint32_t size;
    uint32_t offset;
};

constexpr viewport_row VIEWPORT_ROWS[] = {
    { "gl_zuno_ViewportTransform", 0, LINK_CONVERT_RAW, 16, 0 },
    { "gl_zuno_ViewportTransform", 1, LINK_CONVERT_RAW, 16, 16 },
    { "gl_zuno_rotate", 0, LINK_CONVERT_HALF_FLOAT, 16, 32 },
    { "gl_zuno_rotate_invert", 0, LINK_CONVERT_HALF_FLOAT, 16, 48 },
    { "gl_zuno_rotate_point_coord", 0, LINK_CONVERT_HALF_FLOAT, 16, 64 },
    { "gl_zuno_FragCoordOffset", 0, LINK_CONVERT_HALF_FLOAT, 8, 80 },
    { "gl_DepthRange.near", 0, LINK_CONVERT_RAW, 4, 88 },
    { "gl_DepthRange.far", 0, LINK_CONVERT_RAW, 4, 92 },
    { "gl_DepthRange.diff", 0, LINK_CONVERT_RAW, 4, 96 },
};

/* The multisample positions of a single-sampled framebuffer. */
constexpr uint32_t SINGLE_SAMPLE_POSITIONS = 16;

/* The index of the entry of `name` in a table, or -1. */
int32_t table_index(const link_program *program, uint32_t kind, const char *name)
{
    link_resource_table *t = link_summary_table(program->summary, kind);
    const int32_t at = link_symbols_map_index(t->symbols, t->symbol_count, name);
    if (at < 0 || (uint64_t)at >= t->location_count || t->locations[at].stage_mask == 0)
        return -1;
    return at;
}

} // namespace

int32_t gles_program_uniform_index(const link_program *program, const char *name)
{
    const int32_t at = table_index(program, LINK_TABLE_UNIFORMS, name);
    if (at < 0)
        return -1;
    const link_location_entry &e = link_summary_table(program->summary, LINK_TABLE_UNIFORMS)->locations[at];
    return link_program_instance_active_stage_count(&e) ? at : -1;
}

const link_location_entry *gles_program_uniform_entry(const link_program_instance *instance, int32_t index)
{
    if (index < 0)
        return nullptr;
    return &link_summary_table(instance->program->summary, LINK_TABLE_UNIFORMS)->locations[index];
}

namespace {

void store(link_program_instance *instance, const gles_builtin_block *block, uint32_t which, uint32_t type,
           uint32_t length, const void *value)
{
    if (const link_location_entry *e = gles_program_uniform_entry(instance, block->locations[which]))
        link_program_instance_set_uniform(instance, e, type, length, value);
}

bool any_located(const gles_builtin_block *block, uint32_t first, uint32_t last)
{
    for (uint32_t i = first; i <= last; ++i)
        if (block->locations[i] >= 0)
            return true;
    return false;
}

} // namespace

void gles_builtin_locate(const link_program_instance *instance, gles_builtin_block *block)
{
    memset(block->flags, 0, sizeof(block->flags));
    block->non_rmu_block = -1;
    for (uint32_t i = 0; i < GLES_BUILTIN_LOCATIONS; ++i)
        block->locations[i] = instance && instance->program
                                  ? gles_program_uniform_index(instance->program, BUILTIN_NAMES[i])
                                  : -1;
    if (!instance || !instance->program)
        return;
    block->flags[GLES_BUILTIN_NEEDS_TEXTURE_SIZES] =
        any_located(block, GLES_BUILTIN_TEXTURE_SIZES_VERTEX, GLES_BUILTIN_TEXTURE_SIZES_COMPUTE);
    block->flags[GLES_BUILTIN_NEEDS_IMAGE_SIZES] =
        any_located(block, GLES_BUILTIN_IMAGE_SIZES_FRAGMENT, GLES_BUILTIN_IMAGE_SIZES_COMPUTE);
    block->flags[GLES_BUILTIN_NEEDS_STAGE_ORDER] =
        any_located(block, GLES_BUILTIN_PATCH_VERTICES_TESS_CTRL, GLES_BUILTIN_VERTEX_IS_PREVIOUS_FRAGMENT);
    block->flags[GLES_BUILTIN_NEEDS_MULTISAMPLE] =
        any_located(block, GLES_BUILTIN_SAMPLE_NUM_MASK, GLES_BUILTIN_NUM_SAMPLES);
    block->flags[GLES_BUILTIN_NEEDS_COLOUR_SPACE] =
        any_located(block, GLES_BUILTIN_COLOUR_SPACE_VERTEX, GLES_BUILTIN_COLOUR_SPACE_COMPUTE);
    /* Blocks are found by block name: the uniforms' lookup would look for
     * a member. */
    const link_resource_table *blocks = link_summary_table(instance->program->summary, LINK_TABLE_UNIFORM_BLOCKS);
    const int64_t at = link_blocks_index_of_name(blocks->symbols, blocks->symbol_count, "gl_zuno_non_rmu_buffer");
    if (at >= 0 && (uint64_t)at < blocks->location_count) {
        block->non_rmu_block = (int32_t)at;
        block->flags[GLES_BUILTIN_HAS_NON_RMU_BUFFER] = 1;
    }
}

void gles_builtin_point_size_setup(link_program_instance *instance)
{
    const int32_t at = gles_program_uniform_index(instance->program, "gl_zuno_PointSizeParameters");
    if (at < 0)
        return;
    const float values[4] = { 1.0f, 1024.0f, 0.0f, 0.0f };
    /* Four 16-bit floats, as the vertex stage clamps with them. */
    link_program_instance_set_uniform(instance, gles_program_uniform_entry(instance, at), LINK_CONVERT_HALF_FLOAT,
                                      sizeof(values), values);
}

void gles_builtin_apply_viewport(gles_context *ctx, gles_program_link_result *result)
{
    static_assert(sizeof(ctx->viewport.transform) >= 100, "the block holds every row's values");
    link_program_instance *instance = result->instance;
    const uint8_t *block = reinterpret_cast<const uint8_t *>(ctx->viewport.transform);
    const link_resource_table *uniforms = link_summary_table(instance->program->summary, LINK_TABLE_UNIFORMS);
    for (const viewport_row &row : VIEWPORT_ROWS) {
        const int32_t at = gles_program_uniform_index(instance->program, row.name);
        if (at >= 0 && (uint64_t)at + row.element < uniforms->location_count)
            link_program_instance_set_uniform(instance, &uniforms->locations[at + row.element], row.convert, row.size,
                                              block + row.offset);
    }
    result->viewport_serial = ctx->viewport.serial;
    result->viewport_written = 1;
}

void gles_builtin_multisample(link_program_instance *instance, const gles_builtin_block *block, uint32_t samples,
                              const float *positions)
{
    const uint32_t n = samples > 1 ? samples : 1;
    const int32_t num_samples = (int32_t)n;
    store(instance, block, GLES_BUILTIN_NUM_SAMPLES, LINK_CONVERT_INT_16, 4, &num_samples);
    float centres[2 * SINGLE_SAMPLE_POSITIONS];
    uint32_t count = n;
    if (samples == 0) {
        for (float &f : centres)
            f = 0.5f;
        positions = centres;
        count = SINGLE_SAMPLE_POSITIONS;
    }
    store(instance, block, GLES_BUILTIN_SAMPLE_POSITION, LINK_CONVERT_HALF_FLOAT, 8 * count, positions);
    const int32_t buffers = (int32_t)samples;
    store(instance, block, GLES_BUILTIN_SAMPLE_BUFFERS, LINK_CONVERT_INT_BOOL_16, 4, &buffers);
    const uint16_t mask = (uint16_t)((1u << (n < 16 ? n : 16)) - 1u);
    store(instance, block, GLES_BUILTIN_SAMPLE_NUM_MASK, LINK_CONVERT_RAW, 2, &mask);
}

void gles_builtin_image_sizes(gles_context *ctx, link_program_instance *instance, const gles_builtin_block *block)
{
    int32_t at = block->locations[GLES_BUILTIN_IMAGE_SIZES_COMPUTE];
    if (at < 0)
        at = block->locations[GLES_BUILTIN_IMAGE_SIZES_FRAGMENT];
    const link_location_entry *first = gles_program_uniform_entry(instance, at);
    const uint32_t stage = first ? link_mask_first_stage(first->stage_mask) : LINK_SLOT_COUNT;
    if (stage >= LINK_SLOT_COUNT || !first->stage_records[stage])
        return;
    /* One record per unit, as far as the table reaches. */
    const uint32_t elements = static_cast<const link_uniform_record *>(first->stage_records[stage])->elements_left;
    const link_resource_table *uniforms = link_summary_table(instance->program->summary, LINK_TABLE_UNIFORMS);
    for (uint32_t u = 0; u < GLES_IMAGE_UNITS && u < (elements ? elements : 1u); ++u) {
        if ((uint64_t)at + u >= uniforms->location_count)
            break;
        int32_t size[4];
        gles_image_unit_size(ctx, u, size);
        link_program_instance_set_uniform(instance, &uniforms->locations[at + u], LINK_CONVERT_RAW, sizeof(size),
                                          size);
    }
}

namespace {

/* The size record of the base level of the texture a unit binds for a
 * target class: width, height and layers or depth, each minus one, as
 * three 16-bit integers (16 bytes per record). Zeros without an image. */
void texture_unit_size(const gles_context *ctx, uint32_t target, uint32_t unit, int16_t size[8])
{
    memset(size, 0, 8 * sizeof(size[0]));
    const gles_texture_instance *texture =
        target < GLES_TEXTURE_TARGETS && unit < GLES_TEXTURE_UNITS ? ctx->textures.bindings[target][unit] : nullptr;
    if (!texture || !texture->images || texture->base_level < 0 || (uint32_t)texture->base_level >= texture->levels)
        return;
    const uint32_t index = gles_texture_image_index(texture, (uint32_t)texture->base_level, 0, 0);
    if (index >= (uint32_t)texture->levels * texture->layers * texture->faces || !texture->images[index])
        return;
    const gles_image_instance *image = texture->images[index];
    if (image->fb.width == 0 || image->fb.height == 0)
        return;
    size[0] = (int16_t)(image->fb.width - 1);
    size[1] = (int16_t)(image->fb.height - 1);
    switch (texture->target) {
    case GLES_TEXTURE_3D: size[2] = (int16_t)(image->fb.depth ? image->fb.depth - 1 : 0); break;
    case GLES_TEXTURE_2D_ARRAY:
    case GLES_TEXTURE_CUBE_ARRAY:
    case GLES_TEXTURE_2D_MS_ARRAY: size[2] = (int16_t)(texture->layers ? texture->layers - 1 : 0); break;
    default: break;
    }
}

/* Each stage's table of a per-sampler built-in whose vertex-stage table
 * is `first` (the stages follow in the order of the names), `rows`
 * elements per sampler from `rows` times the stage's texture slot of the
 * sampler, the slot the stage's texture table holds it at: `write` gets
 * the sampler's value, the locations of its rows, the stage and the slot. */
template <typename Write>
void for_each_sampler_rows(gles_program_link_result *result, uint32_t first, uint32_t rows, Write write)
{
    static const uint32_t STAGES[] = { LINK_SLOT_VERTEX,   LINK_SLOT_TESS_CONTROL, LINK_SLOT_TESS_EVALUATION,
                                       LINK_SLOT_GEOMETRY, LINK_SLOT_FRAGMENT,     LINK_SLOT_COMPUTE };
    link_program_instance *instance = result->instance;
    const link_resource_table *uniforms = link_summary_table(instance->program->summary, LINK_TABLE_UNIFORMS);
    const gles_uniform_value_map &map = result->values;
    for (uint32_t table = 0; table < sizeof(STAGES) / sizeof(STAGES[0]); ++table) {
        const int32_t at = result->builtins.locations[first + table];
        const link_location_entry *head = gles_program_uniform_entry(instance, at);
        const uint32_t stage = STAGES[table];
        if (!head || !head->stage_records[stage])
            continue;
        const uint32_t elements = static_cast<const link_uniform_record *>(head->stage_records[stage])->elements_left;
        for (uint32_t i = 0; i < map.value_count; ++i) {
            const gles_uniform_value &v = map.values[i];
            if (v.kind != GLES_UNIFORM_SAMPLER || !v.entry || !(v.entry->stage_mask & (1u << stage)) ||
                !v.entry->stage_records[stage])
                continue;
            const uint64_t slot = static_cast<const link_sampler_record *>(v.entry->stage_records[stage])->slot;
            const uint64_t last = slot * rows + rows - 1;
            if (last >= (elements ? elements : 1u) || (uint64_t)at + last >= uniforms->location_count)
                continue;
            write(v, &uniforms->locations[(uint64_t)at + slot * rows], stage, slot);
        }
    }
}

} // namespace

void gles_builtin_texture_sizes(gles_context *ctx, gles_program_link_result *result)
{
    link_program_instance *instance = result->instance;
    for_each_sampler_rows(result, GLES_BUILTIN_TEXTURE_SIZES_VERTEX, 1,
                          [&](const gles_uniform_value &v, const link_location_entry *row, uint32_t, uint64_t) {
                              int16_t size[8];
                              texture_unit_size(ctx, v.sampler_class, v.unit, size);
                              link_program_instance_set_uniform(instance, row, LINK_CONVERT_RAW, sizeof(size), size);
                          });
}

namespace {

/* Whether the program's instance was linked with the fragment variant of
 * key bit `variant` and the draw framebuffer has one view: the external-
 * sampler variants hold only then. */
bool external_variant_may_apply(const gles_context *ctx, const gles_program_link_result *result, uint32_t variant)
{
    const link_program_instance *instance = result->instance;
    const gles_framebuffer *fb = ctx->fb.draw;
    return instance && (instance->key_bits & variant) && fb && fb->view_count <= 1;
}

} // namespace

const gles_uniform_value *gles_builtin_direct_output_sampler(gles_context *ctx, const gles_program_link_result *result)
{
    /* The fragment variant key bit of the fast external-sampler variant. */
    constexpr uint32_t FAST_EXTERNAL_VARIANT = 0x1000000u;
    if (!external_variant_may_apply(ctx, result, FAST_EXTERNAL_VARIANT) ||
        (ctx->capabilities & GLES_CAP_SAMPLE_ALPHA_TO_COVERAGE) || gles_blend_get_enabled_indexed(ctx, 0))
        return nullptr;
    const gles_fb_attachment &colour = ctx->fb.draw->points[0];
    static const uint32_t OUTPUT_FORMATS[] = { 2, 4, 5, 6, 93, 140 };
    bool suits = false;
    for (uint32_t format : OUTPUT_FORMATS)
        suits |= colour.type != GLES_FB_ATTACH_NONE && colour.format == format;
    if (!suits)
        return nullptr;
    const gles_uniform_value_map &map = result->values;
    for (uint32_t i = 0; i < map.value_count; ++i) {
        const gles_uniform_value &v = map.values[i];
        if (v.kind != GLES_UNIFORM_SAMPLER || v.sampler_class != GLES_TEXTURE_EXTERNAL || !v.entry ||
            !v.entry->stage_records[LINK_SLOT_FRAGMENT])
            continue;
        return gles_texture_unit_yuv_kind(ctx, v.sampler_class, v.unit) != 0 ? &v : nullptr;
    }
    return nullptr;
}

namespace {

/* Whether every external sampler of the program samples an image that
 * needs no conversion, so that the draw may take the fragment variant
 * without the samplers' transforms (it has one, and the framebuffer one
 * view). */
bool all_native(gles_context *ctx, const gles_program_link_result *result)
{
    /* The fragment variant key bit of the variant without sampler
     * transforms. */
    constexpr uint32_t NO_SAMPLER_TRANSFORM_VARIANT = 0x20000u;
    if (!external_variant_may_apply(ctx, result, NO_SAMPLER_TRANSFORM_VARIANT))
        return false;
    const gles_uniform_value_map &map = result->values;
    for (uint32_t i = 0; i < map.value_count; ++i) {
        const gles_uniform_value &v = map.values[i];
        if (v.kind == GLES_UNIFORM_SAMPLER && v.sampler_class == GLES_TEXTURE_EXTERNAL &&
            gles_texture_unit_yuv_kind(ctx, v.sampler_class, v.unit) != 0)
            return false;
    }
    return true;
}

} // namespace

uint32_t gles_builtin_colour_space(gles_context *ctx, gles_program_link_result *result, bool draw)
{
    link_program_instance *instance = result->instance;
    /* The fragment stage's fast transform reads the first two rows of the
     * table packed, and only the first ones: its sampler must sit at
     * slot 0. */
    const gles_uniform_value *direct = draw ? gles_builtin_direct_output_sampler(ctx, result) : nullptr;
    /* The rows each external sampler needs now (its image's conversion,
     * packed or not); samplers whose rows already hold them are left
     * alone, so that an unchanged binding moves no stage's uniforms. */
    gles_uniform_value_map &map = result->values;
    bool stale = false;
    for (uint32_t i = 0; i < map.value_count; ++i) {
        gles_uniform_value &v = map.values[i];
        if (v.kind != GLES_UNIFORM_SAMPLER || v.sampler_class != GLES_TEXTURE_EXTERNAL)
            continue;
        const uint32_t kind = gles_texture_unit_yuv_kind(ctx, v.sampler_class, v.unit);
        const uint32_t want = 1u + 2u * kind + (&v == direct ? 1u : 0u);
        stale |= v.colour_rows != want;
        /* Bit 31 marks the rows to write below. */
        v.colour_rows = v.colour_rows == want ? want : want | 0x80000000u;
    }
    bool packed = false;
    if (stale)
        for_each_sampler_rows(result, GLES_BUILTIN_COLOUR_SPACE_VERTEX, 3,
                              [&](const gles_uniform_value &v, const link_location_entry *rows, uint32_t stage,
                                  uint64_t slot) {
                                  if (v.sampler_class != GLES_TEXTURE_EXTERNAL || !(v.colour_rows & 0x80000000u))
                                      return;
                                  const uint32_t kind = ((v.colour_rows & 0x7FFFFFFFu) - 1u) / 2u;
                                  const bool fast = &v == direct && stage == LINK_SLOT_FRAGMENT && slot == 0;
                                  for (uint32_t k = 0; k < (fast ? 2u : 3u); ++k) {
                                      uint16_t row[4];
                                      gles_yuv_conversion_row(kind, k, fast ? 1 : 0, row);
                                      link_program_instance_set_uniform(instance, rows + k, LINK_CONVERT_RAW,
                                                                        sizeof(row), row);
                                  }
                              });
    for (uint32_t i = 0; i < map.value_count; ++i)
        map.values[i].colour_rows &= 0x7FFFFFFFu;
    /* The fast form reads the packed rows of the sampler at the fragment
     * stage's slot 0 only. */
    if (direct)
        for_each_sampler_rows(result, GLES_BUILTIN_COLOUR_SPACE_VERTEX, 3,
                              [&](const gles_uniform_value &v, const link_location_entry *, uint32_t stage,
                                  uint64_t slot) { packed |= &v == direct && stage == LINK_SLOT_FRAGMENT && slot == 0; });
    if (packed)
        return GLES_DRAW_REQUEST_FAST_EXTERNAL;
    return draw && all_native(ctx, result) ? GLES_DRAW_REQUEST_NATIVE_EXTERNAL : 0u;
}

void gles_builtin_stage_order(gles_context *ctx, const gles_stage_record *record, link_program_instance *instance,
                              const gles_builtin_block *block)
{
    const bool evaluation = record->results[GLES_RECORD_TESS_EVALUATION] != nullptr;
    const bool geometry = record->results[GLES_RECORD_GEOMETRY] != nullptr;
    const bool fragment = record->results[GLES_RECORD_FRAGMENT] != nullptr;
    const bool vertex = record->results[GLES_RECORD_VERTEX] != nullptr;
    const int32_t order[3] = {
        evaluation && geometry,
        evaluation && !geometry && fragment,
        vertex && !evaluation && !record->has_tess_control && !geometry && fragment,
    };
    for (uint32_t i = 0; i < 3; ++i)
        store(instance, block, GLES_BUILTIN_TESS_IS_PREVIOUS_GEOMETRY + i, LINK_CONVERT_INT_BOOL_16, 4, &order[i]);
    const int32_t patch = (int32_t)gles_state_get_patch_vertices(ctx);
    store(instance, block, GLES_BUILTIN_PATCH_VERTICES_TESS_CTRL, LINK_CONVERT_RAW, 4, &patch);
    const gles_program_link_result *control = record->results[GLES_RECORD_TESS_CONTROL];
    const int32_t control_size = control && control->instance ? (int32_t)control->instance->program->tcs_vertices : 0;
    store(instance, block, GLES_BUILTIN_PATCH_VERTICES_TESS_EVAL, LINK_CONVERT_RAW, 4, &control_size);
    uint64_t counter = gles_query_generated_counter_address(ctx);
    /* A geometry stage's count variant adds to the counter whether a query
     * is active or not: without one it gets a scratch word of the frame. */
    cmem_hmem_handle scratch = {};
    if (counter == 0 && geometry && ctx->draw_state.frame_memory &&
        cmem_transient2_alloc(&ctx->draw_state.frame_memory->gpu_alloc_1, &scratch, 8, 3) == 0)
        counter = scratch.gpu_va;
    if (counter == 0)
        counter = 0x8000000000000000ull;
    store(instance, block, GLES_BUILTIN_PRIMITIVES_GENERATED, LINK_CONVERT_RAW, 8, &counter);
}

int gles_builtin_non_rmu_buffer(gles_context *ctx, const gles_program_link_result *result, uint8_t **words)
{
    *words = nullptr;
    const int32_t block = result->builtins.non_rmu_block;
    if (block < 0 || (uint32_t)block >= result->block_entries)
        return 1;
    cframe_frame_memory *memory = ctx->draw_state.frame_memory;
    cmem_hmem_handle h = {};
    const int status = memory ? cmem_transient2_alloc(&memory->gpu_alloc_1, &h, GLES_NON_RMU_BUFFER_BYTES, 4) : 1;
    if (status != 0) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    *words = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
    memset(*words, 0, GLES_NON_RMU_BUFFER_BYTES);
    cstate_bind_buffer(&ctx->draw_state, result->block_bindings[block], h.gpu_va, GLES_NON_RMU_BUFFER_BYTES);
    return 1;
}

int gles_builtin_non_rmu_words(gles_context *ctx, const gles_program_link_result *result, const uint8_t *filled,
                               bool shared, uint8_t **words)
{
    *words = nullptr;
    const int32_t block = result->builtins.non_rmu_block;
    if (block < 0 || (uint32_t)block >= result->block_entries)
        return 1;
    gles_program_context_state &p = ctx->program;
    const cframe_frame_memory *memory = ctx->draw_state.frame_memory;
    const uint32_t binding = result->block_bindings[block];
    /* The block stays the GPU's to read for the rest of its frame, and
     * nothing but the draws that share it has its address. */
    if (shared && p.shared_words != 0 && memory && p.shared_words_memory == memory &&
        p.shared_words_frame[0] == memory->sequence && p.shared_words_frame[1] == memory->frame_id &&
        p.shared_words_binding == binding && binding < CSTATE_UNIFORM_BINDINGS &&
        ctx->draw_state.uniform_buffers[binding].address == p.shared_words &&
        ctx->draw_state.uniform_buffers[binding].size == GLES_NON_RMU_BUFFER_BYTES &&
        memcmp(reinterpret_cast<const void *>((uintptr_t)p.shared_words), filled, GLES_NON_RMU_BUFFER_BYTES) == 0) {
        *words = reinterpret_cast<uint8_t *>((uintptr_t)p.shared_words);
        return 1;
    }
    p.shared_words = 0;
    if (!gles_builtin_non_rmu_buffer(ctx, result, words))
        return 0;
    memcpy(*words, filled, GLES_NON_RMU_BUFFER_BYTES);
    if (shared && binding < CSTATE_UNIFORM_BINDINGS) {
        p.shared_words = (uint64_t)(uintptr_t)*words;
        p.shared_words_memory = memory;
        p.shared_words_frame[0] = memory->sequence;
        p.shared_words_frame[1] = memory->frame_id;
        p.shared_words_binding = binding;
    }
    return 1;
}
