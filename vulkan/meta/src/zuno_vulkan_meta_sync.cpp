/* Query records, query-pool resets, and the write-value jobs behind
 * barriers and timestamps. A write-value job needs no program: the GPU
 * writes a 64-bit zero (barriers clearing a word behind earlier work) or
 * its system time stamp (a timestamp query's result slot). */
#include <string.h>

#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_command.h"

enum : uint32_t {
    /* A chain in host memory, a query link, a 56-byte job with its prefix
     * and worst-case alignment. */
    VKPP_CHAIN_HOST_BYTES = 256,
    VKPP_QUERY_LINK_BYTES = 24,
    VKPP_WRITE_VALUE_JOB_BYTES = 56,
    VKPP_WRITE_VALUE_GPU_BYTES = 136,
    /* Header byte 16: type 2 with bit 0; the saved type of the prefix. */
    VKPP_JOB_TYPE_WRITE_VALUE = 5,
    VKPP_PREFIX_WRITE_VALUE = 2,
    /* Chain marks (stream-mask bits) of barrier and timestamp jobs. */
    VKPP_MARK_BARRIER = 0x10,
    VKPP_MARK_TIMESTAMP = 0x20,
    /* Stream-mask bit 0: a render-pass view's vertex chain. */
    VKPP_VERTEX_CHAIN = 0x1,
    VKPP_FRAGMENT_STAGE = 0x2,
};

/* ---- Query records ---------------------------------------------------------- */

int vkp_query_init(vkp_query *query, uint64_t result, uint8_t type, uint16_t core_range,
                   vkp_tracking_allocator *pool)
{
    if (pthread_mutex_init(&query->mutex, nullptr) != 0)
        return VKP_ERROR_HOST_MEMORY;
    query->result = result;
    query->type = type;
    if (type != VKP_QUERY_OCCLUSION)
        return VKP_OK;
    query->counters_size = 8u * core_range;
    void *block = vkp_tracking_allocator_alloc_transient(pool, query->counters_size, 64);
    if (!block)
        return VKP_ERROR_GPU_MEMORY;
    query->counters = cmem_hmem_handle{};
    query->counters.gpu_va = reinterpret_cast<uintptr_t>(block);
    vkp_query_reset_counters(query);
    return VKP_OK;
}

void vkp_query_term(vkp_query *query)
{
    if (!query->result)
        return;
    cmar_event_release(query->pending);
    query->pending = nullptr;
    pthread_mutex_destroy(&query->mutex);
    query->result = 0;
}

void vkp_query_reset_counters(vkp_query *query)
{
    if (query->counters.gpu_va)
        memset(reinterpret_cast<void *>((uintptr_t)query->counters.gpu_va), 0,
               query->counters_size);
}

void vkp_query_set_pending(vkp_query *query, cmar_event *event)
{
    /* The new reference first: replacing an event with itself keeps it. */
    if (event)
        cmar_event_retain(event);
    pthread_mutex_lock(&query->mutex);
    cmar_event *old = query->pending;
    query->pending = event;
    pthread_mutex_unlock(&query->mutex);
    cmar_event_release(old);
}

cmar_event *vkp_query_get_pending(vkp_query *query)
{
    pthread_mutex_lock(&query->mutex);
    cmar_event *event = query->pending;
    if (event)
        cmar_event_retain(event);
    pthread_mutex_unlock(&query->mutex);
    return event;
}

void vkp_meta_reset_query_pool(vkp_meta_fill_buffer_state *op, vkp_job_builder *builder,
                               vkp_draw_state *draw, vkp_command_recorder *recorder,
                               vkp_query *first, uint32_t count)
{
    /* Types with nothing to clear record nothing (a fill of zero words is
     * no job). */
    if (first->type == VKP_QUERY_OCCLUSION) {
        vkp_meta_fill_buffer(op, builder, draw, recorder, first->result, 4 * count, 0, 0);
        for (uint32_t i = 0; i < count; ++i)
            vkp_meta_fill_buffer(op, builder, draw, recorder, first[i].counters.gpu_va,
                                 first[i].counters_size / 4, 0, 0);
    } else if (first->type == VKP_QUERY_TIMESTAMP) {
        vkp_meta_fill_buffer(op, builder, draw, recorder, first->result, 2 * count, 0, 0);
    }
}

/* ---- Write-value jobs ------------------------------------------------------------ */

void vkp_sync_job_requirements(vkp_job_request pair[2])
{
    vkp_job_request_part_grow(&pair[0].gpu, 64, VKPP_WRITE_VALUE_GPU_BYTES);
    vkp_barrier_jobs_require(&pair[1], 0, 1);
}

void vkp_barrier_jobs_require(vkp_job_request *request, uint8_t no_new_chain, uint32_t n)
{
    if (!no_new_chain)
        vkp_job_request_part_grow(&request->host, 8, VKPP_CHAIN_HOST_BYTES);
    vkp_job_request_part_grow(&request->gpu, 64, VKPP_WRITE_VALUE_GPU_BYTES * n);
}

/* Appends one write-value job with the barrier bit to the chain. */
static void vkpp_append_write_value(vkp_job_builder *builder, vkp_job_chain *chain,
                                    uint64_t target, uint32_t write_type)
{
    uint8_t *job = vkp_job_builder_place_job(builder, VKPP_WRITE_VALUE_JOB_BYTES,
                                             VKPP_PREFIX_WRITE_VALUE);
    job[VKP_JOB_TYPE_BYTE] = VKPP_JOB_TYPE_WRITE_VALUE;
    job[VKP_JOB_FLAGS_BYTE] = VKP_JOB_FLAG_BARRIER;
    memcpy(job + 32, &target, 8);
    memcpy(job + 40, &write_type, 4);
    vkp_job_chain_link(chain, job);
}

/* A fresh GPU chain carrying `mark`, appended; current unless told not. */
static vkp_job_chain *vkpp_marked_chain(vkp_job_builder *builder, vkp_command_recorder *recorder,
                                        uint32_t mark, bool make_current)
{
    vkp_job_chain *keep = recorder->current_chain;
    vkp_job_chain *chain = vkp_job_builder_new_chain(builder, VKP_CHAIN_GPU, mark);
    vkp_command_recorder_append_chain(recorder, chain);
    if (!make_current)
        recorder->current_chain = keep;
    return chain;
}

/* The current chain when it takes work of `mark` (it carries the mark, or
 * it is a GPU chain that gets it now), else a new marked chain. */
static vkp_job_chain *vkpp_chain_for_mark(vkp_job_builder *builder,
                                          vkp_command_recorder *recorder, uint32_t mark)
{
    vkp_job_chain *chain = recorder->current_chain;
    if (!chain || chain->kind != VKP_CHAIN_GPU)
        return vkpp_marked_chain(builder, recorder, mark, true);
    chain->stream_mask |= mark;
    return chain;
}

/* A chain's source classes are its stream mask (what its completion
 * stands for), its destination classes its flags mask (what it waits for).
 * Bit 0 of a stream mask marks a render pass's vertex chain, so a
 * vertex-side source class is not taken into a chain that does not have it;
 * bottom-of-pipe's all-ones mask is cut to the classes submission knows. */
static void vkpp_merge_stages(vkp_job_chain *chain, uint32_t source, uint32_t destination)
{
    const uint32_t classes = (1u << VKP_STAGE_CLASS_COUNT) - 1u;
    chain->stream_mask |= source & classes & ~VKPP_VERTEX_CHAIN;
    chain->flags_mask |= destination & classes;
}

void vkp_record_barrier(vkp_job_builder *builder, vkp_command_recorder *recorder,
                        uint32_t source_stages, uint32_t destination_stages,
                        const uint64_t *target, vkp_job_chain *chain)
{
    if (*target == 0)
        return;
    if (!chain)
        chain = vkpp_chain_for_mark(builder, recorder, VKPP_MARK_BARRIER);
    vkpp_append_write_value(builder, chain, *target, 3);
    vkpp_merge_stages(chain, source_stages, destination_stages);
}

void vkp_meta_timestamp_request_init(vkp_job_request pair[2])
{
    pair[0] = vkp_job_request{};
    pair[1] = vkp_job_request{};
    vkp_job_request_part_grow(&pair[0].host, 8, VKPP_CHAIN_HOST_BYTES + VKPP_QUERY_LINK_BYTES);
    /* Each view links its own query as well as writing its job. */
    vkp_job_request_part_grow(&pair[1].gpu, 64, VKPP_WRITE_VALUE_GPU_BYTES);
    vkp_job_request_part_grow(&pair[1].host, 8, VKPP_QUERY_LINK_BYTES);
}

vkp_job_request vkp_meta_timestamp_request(const vkp_job_request pair[2], uint32_t view_count)
{
    vkp_job_request request = pair[0];
    for (uint32_t v = 0; v < view_count; ++v)
        vkp_job_request_add(&request, &pair[1]);
    return request;
}

void vkp_record_timestamp(vkp_job_builder *builder, vkp_draw_state *draw,
                          vkp_command_recorder *recorder, uint32_t stages, vkp_query *first,
                          uint32_t view_count)
{
    (void)draw;
    vkp_job_chain *current = recorder->current_chain;
    vkp_job_chain *chain;
    if (current && (current->stream_mask & VKPP_VERTEX_CHAIN)) {
        /* Inside a render pass the timestamp runs behind the pass's
         * fragment work, in a chain that does not become current so that
         * the pass's draws keep their own chain. */
        vkp_job_chain *last = recorder->last_chain;
        chain = last && last->kind == VKP_CHAIN_GPU && last->stream_mask == VKPP_MARK_TIMESTAMP
            ? last
            : vkpp_marked_chain(builder, recorder, VKPP_MARK_TIMESTAMP, false);
    } else {
        chain = vkpp_chain_for_mark(builder, recorder, VKPP_MARK_TIMESTAMP);
    }
    for (uint32_t v = 0; v < view_count; ++v) {
        vkpp_append_write_value(builder, chain, first[v].result, 2);
        vkp_job_chain_add_query_slot(chain, builder, &first[v]);
    }
    vkpp_merge_stages(chain, VKPP_MARK_TIMESTAMP | stages, 0);
}
