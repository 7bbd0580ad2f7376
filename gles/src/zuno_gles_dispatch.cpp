/* Compute dispatches and memory barriers: glDispatchCompute builds one
 * compute job on the context's compute frame manager from the current
 * program, with the storage buffers the program writes committed to that
 * frame; glDispatchComputeIndirect reads its command on the CPU once the
 * GPU's writes to it are done and dispatches it; glMemoryBarrier makes
 * earlier GPU work visible by flushing. */
#include <string.h>

#include "cmpbe/zuno_cmpbe.h"
#include "gles/linker/zuno_link.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_priv.h"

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

/* Binds each storage buffer the compute stage names into the draw state
 * and lists it as written by the job (every storage block can be written).
 * 1 to go on, 0 after recording an error. */
int track_storage_buffers(gles_context *ctx, const link_program_instance *program, gles_draw_request *request)
{
    const link_stage_record *stage = program->stages[LINK_SLOT_COMPUTE];
    if (!stage || !stage->layout.storage)
        return 1;
    for (uint32_t i = 0; i < stage->layout.storage_count; ++i) {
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
    gles_program_link_result *result = stages.results[GLES_RECORD_COMPUTE];
    if (!result->instance->stages[LINK_SLOT_COMPUTE]) {
        /* A linked compute stage without code to run: the dispatch is
         * dropped, never reported as done. */
        report_build_failure(ctx, 3);
        return;
    }
    gles_draw_request *request = &ctx->draw_request;
    gles_draw_request_reset(request);
    cframe_manager *m = nullptr;
    if (!gles_compute_frame_bind(ctx, &m))
        return;
    /* The sizes go into the program's own uniforms, which the stage
     * records (a pipeline's too) are refreshed from. */
    if (result->builtins.flags[GLES_BUILTIN_NEEDS_IMAGE_SIZES])
        gles_builtin_image_sizes(ctx, result->instance, &result->builtins);
    link_program_instance *program = gles_dispatch_bind_program(ctx, &stages);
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
    r.counts[0] = x;
    r.counts[1] = y;
    r.counts[2] = z;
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
    list.caller_words[0] |= CFRAME_OP_WORK_8;
    gles_draw_commit_resources(ctx, request, m, &list);
}

void gles_dispatch_compute_indirect(gles_context *ctx, GLintptr indirect)
{
    gles_stage_record stages;
    if (!compute_stages(ctx, &stages))
        return;
    uint32_t groups[3] = {};
    if (!gles_read_indirect_command(ctx, gles_buffer_slot_get(ctx, GLES_BUFFER_SLOT_DISPATCH_INDIRECT),
                                    (int64_t)indirect, 1, sizeof(groups), groups))
        return;
    /* GL leaves counts above the limit undefined: they dispatch nothing,
     * as an empty count does. */
    for (uint32_t count : groups)
        if (count == 0 || count > MAX_GROUP_COUNT)
            return;
    gles_dispatch_compute(ctx, groups[0], groups[1], groups[2]);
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
