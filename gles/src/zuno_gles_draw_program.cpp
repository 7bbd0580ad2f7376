/* The program side of a draw: which stage programs the draw uses, the
 * checks that involve the program, the built-in uniforms brought up to
 * date, the buffers of its blocks tracked, and the program bound into the
 * draw state and kept alive by the draw's jobs. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_ops_state.h"

namespace {

enum : uint32_t {
    MSG_INVALID_PROGRAM_STATE = 159,
    MSG_ADVANCED_BLEND = 175,
    MSG_PIXEL_LOCAL_STORAGE_OFF = 183,
    MSG_NO_VERTEX_STAGE = 281,
};

/* The advanced equations in the order of the fragment stage's mask of
 * equations it declares support for. */
constexpr GLenum ADVANCED_EQUATIONS[15] = {
    GL_MULTIPLY_KHR,   GL_SCREEN_KHR,     GL_OVERLAY_KHR,        GL_DARKEN_KHR,    GL_LIGHTEN_KHR,
    GL_COLORDODGE_KHR, GL_COLORBURN_KHR,  GL_HARDLIGHT_KHR,      GL_SOFTLIGHT_KHR, GL_DIFFERENCE_KHR,
    GL_EXCLUSION_KHR,  GL_HSL_HUE_KHR,    GL_HSL_SATURATION_KHR, GL_HSL_COLOR_KHR, GL_HSL_LUMINOSITY_KHR,
};
constexpr uint32_t ALL_ADVANCED_EQUATIONS = 0x7FFF;

/* The record slot of each GLES stage code. */
constexpr uint32_t RECORD_SLOTS[GLES_STAGE_COUNT] = {
    GLES_RECORD_VERTEX,          GLES_RECORD_FRAGMENT, GLES_RECORD_COMPUTE, GLES_RECORD_TESS_CONTROL,
    GLES_RECORD_TESS_EVALUATION, GLES_RECORD_GEOMETRY,
};

/* The linker slot of each record slot after the program's. */
constexpr uint32_t LINK_SLOTS[GLES_RECORD_SLOTS] = {
    LINK_SLOT_NONE,     LINK_SLOT_VERTEX,   LINK_SLOT_TESS_CONTROL, LINK_SLOT_TESS_EVALUATION,
    LINK_SLOT_GEOMETRY, LINK_SLOT_FRAGMENT, LINK_SLOT_COMPUTE,
};

/* Whether a stage record has a binary with code a job can name. */
bool runnable(const link_stage_record *stage)
{
    if (!stage)
        return false;
    for (uint32_t i = 0; i < stage->variants.count; ++i)
        if (stage->variants.variants[i].shader)
            return true;
    return false;
}

void record_from_current(gles_context *ctx, gles_stage_record *record, uint32_t stage_filter)
{
    memset(record, 0, sizeof(*record));
    gles_program_instance *program = ctx->program.current;
    gles_program_link_result *result = ctx->program.current_result;
    if (ctx->api_kind != GLES_API_ES2 || !program || !result)
        return;
    record->programs[GLES_RECORD_PROGRAM] = program;
    record->results[GLES_RECORD_PROGRAM] = result;
    record->from_current = 1;
    for (uint32_t left = result->stage_mask & stage_filter & ((1u << GLES_STAGE_COUNT) - 1u); left; left &= left - 1u) {
        const uint32_t s = (uint32_t)__builtin_ctz(left);
        record->programs[RECORD_SLOTS[s]] = program;
        record->results[RECORD_SLOTS[s]] = result;
    }
    record->has_tess_control = record->results[GLES_RECORD_TESS_CONTROL] != nullptr;
    record->has_tess_evaluation = record->results[GLES_RECORD_TESS_EVALUATION] != nullptr;
}

/* The bound pipeline's stages when no program is current: each stage
 * slot whose program's link still has that stage. */
void record_from_pipeline(gles_context *ctx, gles_stage_record *record, uint32_t stage_filter)
{
    memset(record, 0, sizeof(*record));
    gles_pipeline *p = ctx->program.bound_pipeline;
    if (ctx->api_kind != GLES_API_ES2 || ctx->program.current || !p)
        return;
    gles_pipeline_refresh(p);
    record->pipeline = p;
    for (uint32_t s = 0; s < GLES_STAGE_COUNT; ++s) {
        const uint32_t slot = RECORD_SLOTS[s];
        gles_program_link_result *result = p->results[slot];
        if (!(stage_filter & (1u << s)) || !result || !(result->stage_mask & (1u << s)))
            continue;
        record->programs[slot] = p->programs[slot];
        record->results[slot] = result;
    }
    record->has_tess_control = record->results[GLES_RECORD_TESS_CONTROL] != nullptr;
    record->has_tess_evaluation = record->results[GLES_RECORD_TESS_EVALUATION] != nullptr;
}

/* A bound pipeline is used only while it validates; every refused use
 * reports why. */
bool pipeline_usable(gles_context *ctx, gles_pipeline *p)
{
    if (p->needs_validation || !p->validate_status)
        gles_pipeline_validate(ctx, p, 1);
    return p->validate_status != 0;
}

/* The stage pipeline `cache` of `p`, joined from the record's stages when
 * there is none, its records up to date: null after recording the error. */
link_program_instance *stage_pipeline(gles_context *ctx, gles_pipeline *p, const gles_stage_record *record,
                                      link_program_instance **cache)
{
    if (!*cache) {
        link_program_instance *sources[LINK_SLOT_COUNT] = {};
        for (uint32_t slot = GLES_RECORD_VERTEX; slot <= GLES_RECORD_COMPUTE; ++slot)
            if (record->results[slot])
                sources[LINK_SLOTS[slot]] = record->results[slot]->instance;
        const int status = link_pipeline_create(ctx->cctx, sources, cache);
        if (status != 0) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, status == 2 ? GLES_MSG_CPU_MEMORY : GLES_MSG_EXECUTION_FAILED);
            return nullptr;
        }
        p->pipeline_builds++;
    }
    link_pipeline_refresh(*cache);
    return *cache;
}

constexpr uint32_t GRAPHICS_STAGES = ~(1u << GLES_STAGE_COMPUTE);

/* Every uniform block's buffer is read by the draw; a binding two blocks
 * share is tracked once. 1, or 0 after recording the error. */
int bind_blocks(gles_context *ctx, const gles_program_link_result *result, gles_draw_request *request)
{
    uint32_t seen[(GLES_UNIFORM_BUFFER_BINDINGS + 31) / 32] = {};
    for (uint32_t i = 0; i < result->block_count; ++i) {
        const uint32_t binding = result->block_bindings[i];
        if (binding >= GLES_UNIFORM_BUFFER_BINDINGS || (seen[binding / 32] >> (binding % 32) & 1u))
            continue;
        seen[binding / 32] |= 1u << (binding % 32);
        gles_buffer_instance *buffer = ctx->buffers.uniform[binding].instance;
        if (buffer && !gles_buffer_track_read(buffer, request, 0, GLES_RESOURCE_READ))
            return 0;
    }
    return 1;
}

/* The storage and counter buffers the stages name are written by the draw. */
int track_buffers(gles_context *ctx, const link_program_instance *instance, gles_draw_request *request)
{
    for (uint32_t s = LINK_SLOT_VERTEX; s < LINK_SLOT_COUNT; ++s) {
        const link_stage_record *stage = instance->stages[s];
        if (!stage)
            continue;
        if (!gles_buffer_bind_counter_buffers(ctx, stage->layout.counter_sizes, request, 0))
            return 0;
        for (uint32_t i = 0; i < stage->layout.storage_count; ++i) {
            const uint32_t slot = stage->layout.storage[i].slot;
            if (slot >= GLES_SHADER_STORAGE_BUFFER_BINDINGS)
                continue;
            gles_buffer_instance *buffer = ctx->buffers.shader_storage[slot].instance;
            if (buffer && buffer->storage && !gles_buffer_track_write(request, buffer, 0))
                return 0;
            gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_SHADER_STORAGE, slot, 0);
        }
    }
    return 1;
}

/* Whether the instance's storage made no change since the last refresh
 * (noting the present count). */
bool stages_unchanged(gles_program_link_result *result)
{
    const uint32_t changes = result->instance->storage_changes;
    const bool same = result->stages_refreshed && result->refreshed_changes == changes;
    result->refreshed_changes = changes;
    result->stages_refreshed = 1;
    return same;
}

} // namespace

void gles_program_refresh_stages(gles_program_link_result *result)
{
    link_program_instance *instance = result->instance;
    /* The records are synced from the storage and the samplers' slots
     * written from the units, which only a stored value or unit changes. */
    if (stages_unchanged(result))
        return;
    link_program_instance_refresh_stages(instance);
    /* Each sampler's texture descriptor slot, in every stage that reads
     * it: the stage's texture table is built from this list. */
    const gles_uniform_value_map &map = result->values;
    for (uint32_t i = 0; i < map.value_count; ++i) {
        const gles_uniform_value &v = map.values[i];
        if (v.kind != GLES_UNIFORM_SAMPLER || !v.entry)
            continue;
        const uint16_t slot = (uint16_t)(v.unit + v.sampler_class * GLES_TEXTURE_UNITS);
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            link_stage_record *stage = instance->stages[s];
            const void *record = v.entry->stage_records[s];
            if (!stage || !record || !(v.entry->stage_mask & (1u << s)))
                continue;
            const uint32_t at = static_cast<const link_sampler_record *>(record)->slot;
            if (at < stage->layout.slot_count)
                const_cast<uint16_t *>(stage->layout.slots)[at] = slot;
        }
    }
}

void gles_draw_stage_record_build(gles_context *ctx, gles_stage_record *record)
{
    if (ctx->program.current)
        record_from_current(ctx, record, GRAPHICS_STAGES);
    else
        record_from_pipeline(ctx, record, GRAPHICS_STAGES);
}

void gles_dispatch_stage_record_build(gles_context *ctx, gles_stage_record *record)
{
    if (ctx->program.current)
        record_from_current(ctx, record, 1u << GLES_STAGE_COMPUTE);
    else
        record_from_pipeline(ctx, record, 1u << GLES_STAGE_COMPUTE);
}

int gles_dispatch_check_pipeline(gles_context *ctx, const gles_stage_record *record)
{
    return !record->pipeline || pipeline_usable(ctx, record->pipeline);
}

link_program_instance *gles_dispatch_bind_program(gles_context *ctx, const gles_stage_record *record)
{
    gles_program_link_result *result = record->results[GLES_RECORD_COMPUTE];
    gles_program_refresh_stages(result);
    link_program_instance *instance = result->instance;
    if (record->pipeline) {
        instance = stage_pipeline(ctx, record->pipeline, record, &record->pipeline->compute_pipeline);
        if (!instance)
            return nullptr;
    }
    cstate_bind_program(&ctx->draw_state, &instance->ref);
    return instance;
}

int gles_draw_check_vertex_stage(gles_context *ctx, const gles_stage_record *record)
{
    if (record->pipeline && !pipeline_usable(ctx, record->pipeline))
        return 0;
    if (record->results[GLES_RECORD_VERTEX])
        return 1;
    if (record->results[GLES_RECORD_GEOMETRY] || record->has_tess_control || record->has_tess_evaluation)
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_NO_VERTEX_STAGE);
    return 0;
}

namespace {

/* The checks the fragment stage's program must pass against the
 * framebuffer state: an advanced blend equation the shader declares, and
 * pixel local storage only while it is enabled. 1, or 0 after recording
 * the error. */
int check_fragment_program(gles_context *ctx, const gles_program_link_result *result)
{
    const link_program *program = result->instance ? result->instance->program : nullptr;
    if (!program)
        return 1;
    if (gles_blend_get_enabled_indexed(ctx, 0) && gles_blend_equation_is_advanced(ctx, 0)) {
        const uint32_t supported = program->blend_flags & ALL_ADVANCED_EQUATIONS;
        const GLenum equation = gles_get_blend_equation(ctx, 0, 0);
        uint32_t bit = ALL_ADVANCED_EQUATIONS;
        for (uint32_t i = 0; i < ARRAY_SIZE(ADVANCED_EQUATIONS); ++i)
            if (ADVANCED_EQUATIONS[i] == equation)
                bit = 1u << i;
        if (supported != ALL_ADVANCED_EQUATIONS && !(supported & bit)) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_ADVANCED_BLEND);
            return 0;
        }
    }
    const link_stage *fragment = program->stages[LINK_SLOT_FRAGMENT];
    if (fragment && fragment->local_storage_size && !(ctx->capabilities & GLES_CAP_PIXEL_LOCAL_STORAGE)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_PIXEL_LOCAL_STORAGE_OFF);
        return 0;
    }
    return 1;
}

/* With pixel local storage on, a program that uses it draws with the
 * frame's raw tile storage sized for its blocks (a program that only
 * reads needs it as much as one that writes: its loads address it), and
 * the render targets take their pixel-local form while it writes. */
void setup_local_storage(gles_context *ctx, const gles_program_link_result *result, cstate_job_list *list)
{
    const link_program *program = result->instance ? result->instance->program : nullptr;
    if (!program || !(ctx->capabilities & GLES_CAP_PIXEL_LOCAL_STORAGE))
        return;
    const link_stage *fragment = program->stages[LINK_SLOT_FRAGMENT];
    const uint32_t use = program->fragment_outputs.local_storage_use;
    if (fragment && use)
        list->tile_size = fragment->local_storage_size;
    for (render_state &state : ctx->render_states)
        render_state_set_pls_enabled(&state, (use & 2u) != 0);
}

/* The steps that read one link result of the draw: the stages' code,
 * the built-ins, the samplers' units, the blocks and buffers. 1, or 0
 * after recording the error. */
int setup_result(gles_context *ctx, gles_draw_request *request, const gles_stage_record *record,
                 gles_program_link_result *result)
{
    link_program_instance *instance = result->instance;
    /* The stages' records are what the jobs are built from: a stage
     * without one, or whose binaries hold no code, cannot run. */
    for (uint32_t slot = GLES_RECORD_VERTEX; slot < GLES_RECORD_COMPUTE; ++slot) {
        if (record->results[slot] == result && (!instance || !runnable(instance->stages[LINK_SLOTS[slot]]))) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
            return 0;
        }
    }
    /* 6. The viewport built-ins follow the viewport. */
    if (!result->viewport_written || result->viewport_serial != ctx->viewport.serial)
        gles_builtin_apply_viewport(ctx, result);
    /* 7. No texture unit is sampled as two target classes. */
    if (result->samplers_overlap) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_INVALID_PROGRAM_STATE);
        return 0;
    }
    /* 8. The sizes of the textures and images bound to the units. */
    const gles_builtin_block &builtins = result->builtins;
    if (builtins.flags[GLES_BUILTIN_NEEDS_TEXTURE_SIZES])
        gles_builtin_texture_sizes(ctx, result);
    /* 12 (with the rows): the fragment stage takes the variant without
     * the samplers' transforms when no image needs one, the fast one when
     * its external sample goes straight to the output and the rows were
     * written for it. */
    if (builtins.flags[GLES_BUILTIN_NEEDS_COLOUR_SPACE])
        request->flags |= gles_builtin_colour_space(ctx, result, record->results[GLES_RECORD_FRAGMENT] == result);
    if (builtins.flags[GLES_BUILTIN_NEEDS_IMAGE_SIZES])
        gles_builtin_image_sizes(ctx, instance, &builtins);
    /* 9. The multisample built-ins of the draw framebuffer. */
    if (record->results[GLES_RECORD_FRAGMENT] == result && builtins.flags[GLES_BUILTIN_NEEDS_MULTISAMPLE]) {
        const gles_framebuffer *fb = ctx->fb.draw;
        const uint32_t samples = fb && fb->samples >= 2 && fb->samples != 255 ? fb->samples : 0;
        float positions[2 * 16];
        for (uint32_t i = 0; i < samples && i < 16; ++i)
            gles_fb_get_sample_position(ctx, GL_SAMPLE_POSITION, i, &positions[2 * i]);
        gles_builtin_multisample(instance, &builtins, samples, positions);
    }
    if (builtins.flags[GLES_BUILTIN_NEEDS_STAGE_ORDER])
        gles_builtin_stage_order(ctx, record, instance, &builtins);
    /* 10. Blocks and buffers. */
    if (!bind_blocks(ctx, result, request) || !track_buffers(ctx, instance, request))
        return 0;
    gles_program_refresh_stages(result);
    return 1;
}

} // namespace

int gles_draw_setup_program(gles_context *ctx, gles_draw_request *request, const gles_stage_record *record,
                            cstate_job_list *list)
{
    /* 1. Without a fragment stage only primitive generation is wanted. */
    if (!record->results[GLES_RECORD_FRAGMENT] &&
        !(ctx->draw_flags & (GLES_DRAW_FLAG_XFB_ACTIVE | GLES_DRAW_FLAG_GENERATED_QUERY)))
        return 0;
    /* 3 and 5. The fragment program against blending and pixel local
     * storage. */
    if (record->results[GLES_RECORD_FRAGMENT] && !check_fragment_program(ctx, record->results[GLES_RECORD_FRAGMENT]))
        return 0;
    if (record->results[GLES_RECORD_FRAGMENT])
        setup_local_storage(ctx, record->results[GLES_RECORD_FRAGMENT], list);
    /* Each link result once: a current program (or the fixed-function
     * one) supplies every stage, and the draw has its vertex stage; a
     * pipeline's program may supply several. */
    if (!record->pipeline) {
        if (!setup_result(ctx, request, record, record->results[GLES_RECORD_VERTEX]))
            return 0;
    } else {
        for (uint32_t slot = GLES_RECORD_VERTEX; slot < GLES_RECORD_COMPUTE; ++slot) {
            gles_program_link_result *result = record->results[slot];
            bool seen = false;
            for (uint32_t before = GLES_RECORD_VERTEX; before < slot && !seen; ++before)
                seen = record->results[before] == result;
            if (result && !seen && !setup_result(ctx, request, record, result))
                return 0;
        }
    }
    /* 11. The program is bound and lives as long as the jobs: a
     * pipeline's stages through its cached joined instance. */
    link_program_instance *instance = record->results[GLES_RECORD_VERTEX]->instance;
    const uint32_t attributes[4] = { instance->program->attribute_mask, 0, 0, 0 };
    if (record->pipeline) {
        instance = stage_pipeline(ctx, record->pipeline, record, &record->pipeline->graphics_pipeline);
        if (!instance)
            return 0;
    }
    /* A program the list cannot keep could be freed while its jobs run. */
    if (list->resource_count >= ARRAY_SIZE(list->resources)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    gles_vertex_state_set_program_attributes(ctx, attributes);
    cstate_bind_program(&ctx->draw_state, &instance->ref);
    list->resources[list->resource_count++] = &instance->ref;
    return 1;
}

int gles_draw_setup_stage_extras(gles_context *ctx, const gles_stage_record *record, const uint8_t *filled,
                                 bool shared, uint8_t **words)
{
    *words = nullptr;
    /* A current program supplies every stage: its one result is visited.
     * In a pipeline the geometry stage's program has the words its jobs
     * need. */
    const gles_program_link_result *result = record->results[GLES_RECORD_PROGRAM];
    if (!result)
        result = record->results[GLES_RECORD_GEOMETRY];
    return result ? gles_builtin_non_rmu_words(ctx, result, filled, shared, words) : 1;
}

GLuint gles_program_current_name(gles_context *ctx)
{
    return ctx->program.current ? gles_program_of(ctx->program.current)->base.name : 0;
}
