/* Compute dispatches and memory barriers: glDispatchCompute builds one
 * compute job on the context's compute frame manager from the current
 * program, with the storage buffers the program writes committed to that
 * frame; glDispatchComputeIndirect has its command read on the GPU by a
 * patch job ahead of the dispatch job; glMemoryBarrier makes earlier GPU
 * work visible by flushing. */
#include <string.h>

#include "cmpbe/zuno_cmpbe.h"
#include "gles/linker/zuno_link.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_priv.h"
#include "gles/src/zuno_gles_stage_emulation.h"

namespace {

/* Messages of the dispatch and barrier calls. */
enum : uint32_t {
    MSG_GROUPS_X = 261, /* x, y and z follow in order */
    MSG_NO_COMPUTE_STAGE = 264,
    MSG_BAD_BARRIER = 270,
};

constexpr GLuint MAX_GROUP_COUNT = 0xFFFFu;
/* Bit 4 is not a barrier bit, nor is anything above bit 14. */
constexpr GLbitfield INVALID_BARRIER_BITS = 0xFFFF8010u;
constexpr GLbitfield TEXTURE_BARRIER_BITS = GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT;
/* Selector of a resource used by the compute job (the frame's first slot). */
constexpr uint32_t COMPUTE_SELECTOR = 0;
constexpr uint32_t DISPATCH_LIST_JOBS = 4;
constexpr uint32_t PATCH_COMMAND_BYTES = 12; /* {x, y, z} */

/* The dispatch's stages: 1 with a compute stage in the record (taken
 * from the current program, else from a bound pipeline that validates);
 * 0 after recording the error. */
int compute_stages(gles_context *ctx, gles_stage_record *stages)
{
    gles_dispatch_stage_record_build(ctx, stages);
    const gles_program_link_result *result = stages->results[GLES_RECORD_COMPUTE];
    /* A pipeline that does not validate has recorded why, unless it has
     * no stage at all. */
    if (!gles_dispatch_check_pipeline(ctx, stages) && result)
        return 0;
    if (!result || !result->instance) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, MSG_NO_COMPUTE_STAGE);
        return 0;
    }
    return 1;
}

/* Binds each storage and counter buffer the compute stage names into the
 * draw state and lists it as written by the job (every storage block can
 * be written).
 * 1 to go on, 0 after recording an error. */
int track_storage_buffers(gles_context *ctx, const link_program_instance *program, gles_draw_request *request)
{
    const link_stage_record *stage = program->stages[LINK_SLOT_COMPUTE];
    if (!stage)
        return 1;
    if (!gles_buffer_bind_counter_buffers(ctx, stage->layout.counter_sizes, request, COMPUTE_SELECTOR))
        return 0;
    for (uint32_t i = 0; stage->layout.storage && i < stage->layout.storage_count; ++i) {
        const uint32_t slot = stage->layout.storage[i].slot;
        if (slot >= GLES_SHADER_STORAGE_BUFFER_BINDINGS) {
            cstate_set_sysval(&ctx->draw_state, slot, nullptr, 0);
            continue;
        }
        gles_buffer_instance *buffer = ctx->buffers.shader_storage[slot].instance;
        /* The write is prepared first: it may give the instance storage of
         * its own, whose address is the one to bind. */
        if (buffer && buffer->storage && !gles_buffer_track_write(request, buffer, COMPUTE_SELECTOR))
            return 0;
        if (!gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_SHADER_STORAGE, slot, 0))
            cstate_set_sysval(&ctx->draw_state, slot, nullptr, 0); /* the shader sees an empty buffer */
    }
    return 1;
}

/* A job the builder could not build: memory results as they are; a
 * request it cannot encode drops the dispatch with "execution failed"
 * without losing the context (no GPU work failed). */
void report_build_failure(gles_context *ctx, int status)
{
    if (status == 3)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
    else
        gles_set_error_from_result(ctx, status);
}

} // namespace

namespace {

/* The patch job of an indirect dispatch, ahead of the dispatch job in the
 * list: it writes the command's counts into the job and its driver words
 * on the GPU. 1, or 0 after recording the error. */
int add_patch_job(gles_context *ctx, uint64_t command, uint32_t dispatch, uint8_t *words, cstate_job_list *list)
{
    cframe_frame_memory *memory = ctx->draw_state.frame_memory;
    if (!words) {
        /* The program does not read its counts: the patch writes them to
         * a scratch block. */
        cmem_hmem_handle h = {};
        if (cmem_transient2_alloc(&memory->gpu_alloc_1, &h, GLES_NON_RMU_BUFFER_BYTES, 4) != 0) {
            gles_set_error_from_result(ctx, 1);
            return 0;
        }
        words = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
    }
    const gles_emu_binding slots[] = {
        { GLES_EMU_SLOT_DRAW_COMMAND, command, PATCH_COMMAND_BYTES },
        { GLES_EMU_SLOT_VERTEX_DESCRIPTOR, (uint64_t)(uintptr_t)list->jobs[dispatch].descriptor,
          GLES_EMU_STAGE_DESCRIPTOR_BYTES },
        { GLES_EMU_SLOT_XFB_STATE, (uint64_t)(uintptr_t)words, GLES_NON_RMU_BUFFER_BYTES },
    };
    gles_emu_job job = {};
    job.kind = GLES_INTERNAL_KIND_DISPATCH_PATCH;
    job.slots = slots;
    job.slot_count = sizeof(slots) / sizeof(slots[0]);
    job.memory = memory;
    uint32_t patch = 0;
    if (!gles_emu_run_job(ctx, job, list, &patch))
        return 0;
    /* The patch runs first and the dispatch waits for it. */
    uint32_t map[DISPATCH_LIST_JOBS];
    for (uint32_t i = 0; i < list->job_count; ++i)
        map[i] = i == patch ? 0u : i < patch ? i + 1 : i;
    cstate_job_entry scratch[DISPATCH_LIST_JOBS];
    cstate_job_list_reorder(list, map, scratch, list->job_count);
    if (cstate_job_add_dependency(list, map[dispatch], 0) != 0) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    return 1;
}

/* One dispatch of the record's compute stage: `counts` for a direct one;
 * for an indirect one (`indirect` set, checked), counts the patch job
 * writes from the command at `command` in GPU memory. */
void dispatch(gles_context *ctx, gles_stage_record *stages, const GLuint counts[3], gles_buffer_instance *indirect,
              uint64_t command)
{
    gles_program_link_result *result = stages->results[GLES_RECORD_COMPUTE];
    if (!result->instance->stages[LINK_SLOT_COMPUTE]) {
        /* A linked compute stage without code to run: the dispatch is
         * dropped, never reported as done. */
        report_build_failure(ctx, 3);
        return;
    }
    gles_draw_request *request = &ctx->draw_request;
    gles_draw_request_reset(request);
    if (indirect && !gles_buffer_track_read(indirect, request, COMPUTE_SELECTOR, 0))
        return;
    cframe_manager *m = nullptr;
    if (!gles_compute_frame_bind(ctx, &m))
        return;
    /* The sizes go into the program's own uniforms, which the stage
     * records (a pipeline's too) are refreshed from. */
    if (result->builtins.flags[GLES_BUILTIN_NEEDS_TEXTURE_SIZES])
        gles_builtin_texture_sizes(ctx, result);
    if (result->builtins.flags[GLES_BUILTIN_NEEDS_COLOUR_SPACE])
        gles_builtin_colour_space(ctx, result, false);
    if (result->builtins.flags[GLES_BUILTIN_NEEDS_IMAGE_SIZES])
        gles_builtin_image_sizes(ctx, result->instance, &result->builtins);
    link_program_instance *program = gles_dispatch_bind_program(ctx, stages);
    if (!program || !track_storage_buffers(ctx, program, request))
        return;
    /* gl_NumWorkGroups reads the counts from the dispatch's driver words. */
    uint8_t *words = nullptr;
    if (!gles_builtin_non_rmu_buffer(ctx, result, &words))
        return;
    if (words)
        memcpy(words + CMPBE_DRIVER_WORD_NUM_WORK_GROUPS, counts, CMPBE_DRIVER_WORD_NUM_WORK_GROUPS_SIZE);
    /* The image units the stage names through its attribute table. */
    const uint32_t units = program->stages[LINK_SLOT_COMPUTE]->layout.attribute_count;
    if (units && !gles_image_units_prepare(ctx, request, 1, units >= 32 ? ~0u : (1u << units) - 1u, nullptr))
        return;

    cstate_job_request r = {};
    r.kind = CSTATE_REQUEST_COMPUTE;
    r.flags = 1;
    r.counts[0] = counts[0];
    r.counts[1] = counts[1];
    r.counts[2] = counts[2];
    cstate_job_entry entries[DISPATCH_LIST_JOBS];
    cstate_job_list list;
    memset(&list, 0, sizeof(list));
    list.bounds[2] = list.bounds[3] = 0xFFFFu;
    list.layer = -2;
    list.last_job = 0xFFFFFFFFu;
    list.jobs = entries;
    list.job_capacity = DISPATCH_LIST_JOBS;
    const int status = cstate_build_job(&ctx->draw_state, &r, &list);
    if (status != 0) {
        /* Nothing of a failed dispatch reaches the frame. */
        report_build_failure(ctx, status);
        return;
    }
    if (indirect && !add_patch_job(ctx, command, list.job_count - 1, words, &list))
        return;
    list.caller_words[0] |= CFRAME_OP_WORK_8;
    gles_draw_commit_resources(ctx, request, m, &list);
}

} // namespace

void gles_dispatch_compute(gles_context *ctx, GLuint x, GLuint y, GLuint z)
{
    const GLuint counts[3] = { x, y, z };
    for (uint32_t i = 0; i < 3; ++i)
        if (counts[i] > MAX_GROUP_COUNT) {
            gles_set_error(ctx, GLES_INVALID_VALUE, MSG_GROUPS_X + i);
            return;
        }
    if (x == 0 || y == 0 || z == 0)
        return;
    gles_stage_record stages;
    if (!compute_stages(ctx, &stages))
        return;
    dispatch(ctx, &stages, counts, nullptr, 0);
}

/* The command is read on the GPU: the dispatch job is built for one work
 * group and a patch job ahead of it writes the command's counts, so the
 * CPU never waits for the command's writer. */
void gles_dispatch_compute_indirect(gles_context *ctx, GLintptr indirect)
{
    gles_stage_record stages;
    if (!compute_stages(ctx, &stages))
        return;
    gles_buffer_instance *buffer = gles_buffer_slot_get(ctx, GLES_BUFFER_SLOT_DISPATCH_INDIRECT);
    if (buffer)
        gles_buffer_sync_instance(buffer);
    if (!gles_check_indirect_buffer(ctx, buffer, (int64_t)indirect, 1, PATCH_COMMAND_BYTES))
        return;
    if (!buffer->storage)
        return; /* a buffer without storage holds no command to run */
    const GLuint one[3] = { 1, 1, 1 };
    dispatch(ctx, &stages, one, buffer, gles_buffer_gpu_address(buffer) + (uint64_t)indirect);
}

void gles_memory_barrier(gles_context *ctx, GLbitfield barriers)
{
    if (barriers != GL_ALL_BARRIER_BITS && (barriers == 0 || (barriers & INVALID_BARRIER_BITS))) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_BAD_BARRIER);
        return;
    }
    gles_fb_context_state &s = ctx->fb;
    /* Compute work is ordered with what follows only once it is submitted:
     * the draw framebuffer's flush below submits it, but a draw
     * framebuffer without queued jobs (or without a frame manager) is not
     * flushed, so the compute frame goes on its own. */
    int result = gles_compute_frame_flush(ctx);
    cframe_manager *m = s.draw ? s.draw->manager : nullptr;
    if (result == 0 && (!m || !cframe_manager_frame_has_batch(m))) {
        if (barriers == GL_ALL_BARRIER_BITS || (barriers & TEXTURE_BARRIER_BITS))
            gles_flush(ctx);
        return;
    }
    if (result == 0)
        result = gles_fb_flush(s.draw, 1, 1);
    if (result == 0 && s.read != s.draw)
        result = gles_fb_flush(s.read, 1, 1);
    if (result == 0)
        gles_context_clear_fence_inserted(ctx);
    else
        gles_set_error_from_result(ctx, result);
}

void gles_memory_barrier_by_region(gles_context *ctx, GLbitfield barriers)
{
    gles_memory_barrier(ctx, barriers);
}
