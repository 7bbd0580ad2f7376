/* Query pools and the commands that synchronise with the host or measure
 * work: events set, reset and waited for in command buffers, query-pool
 * resets and timestamps. Results are what the GPU wrote into the pool's
 * result memory; vkGetQueryPoolResults reads them with the CPU. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_command.h"

/* ---- Query pools ----------------------------------------------------------------- */

static uint8_t vkpp_query_type(VkQueryType type)
{
    // Types other than these three become VKP_QUERY_OTHER. Neither they nor pipeline statistics
    // get result memory in vkpp_query_pool_init.
    switch (type) {
    case VK_QUERY_TYPE_OCCLUSION: return VKP_QUERY_OCCLUSION;
    case VK_QUERY_TYPE_PIPELINE_STATISTICS: return VKP_QUERY_PIPELINE_STATISTICS;
    case VK_QUERY_TYPE_TIMESTAMP: return VKP_QUERY_TIMESTAMP;
    default: return VKP_QUERY_OTHER;
    }
}

// An occlusion slot is two 64-bit words, the value and its availability. The other slots are a
// single word, in which a non-zero value itself means available.
static uint32_t vkpp_result_stride(uint8_t type)
{
    return type == VKP_QUERY_OCCLUSION ? 16u : 8u;
}

// Also cleans up after a failed vkpp_query_pool_init, so it accepts a pool without a query array.
// The queries go before the tracking allocator, because they were initialised with it.
static void vkpp_query_pool_term(vkp_query_pool *pool)
{
    if (pool->queries) {
        for (uint32_t i = 0; i < pool->count; ++i)
            vkp_query_term(&pool->queries[i]);
        pool->allocator.pfnFree(pool->allocator.pUserData, pool->queries);
        pool->queries = nullptr;
    }
    vkp_tracking_allocator_term(&pool->tracking);
}

static int vkpp_query_pool_init(vkp_query_pool *pool, vkp_device *device)
{
    // An empty pool is valid and needs neither records nor result memory.
    if (pool->count == 0)
        return VKP_OK;
    const size_t bytes = sizeof(vkp_query) * pool->count;
    pool->queries = static_cast<vkp_query *>(
        pool->allocator.pfnAllocation(pool->allocator.pUserData, bytes, 8, pool->allocator.scope));
    if (!pool->queries)
        return VKP_ERROR_HOST_MEMORY;
    memset(pool->queries, 0, bytes);
    // All records get a type before the first step that can fail after this. On failure
    // vkpp_query_pool_term visits every record, including those vkp_query_init never reached.
    for (uint32_t i = 0; i < pool->count; ++i)
        pool->queries[i].type = VKP_QUERY_OTHER;
    int status = vkp_tracking_allocator_init_with_gpu_pool(&pool->tracking, device,
                                                           &pool->allocator, nullptr, 0);
    if (status != VKP_OK)
        return status;
    // results_size is still 0 from the cleared pool for all other types, so they skip the
    // allocation below. Ten occlusion queries take 160 bytes, ten timestamps 80.
    if (pool->type == VKP_QUERY_OCCLUSION || pool->type == VKP_QUERY_TIMESTAMP)
        pool->results_size = pool->count * vkpp_result_stride(pool->type);
    if (pool->results_size) {
        void *results = vkp_tracking_allocator_alloc_transient(&pool->tracking,
                                                               pool->results_size, 8);
        if (!results)
            return VKP_ERROR_GPU_MEMORY;
        /* Nothing is available before the first reset or write. */
        memset(results, 0, pool->results_size);
        // Kept as an integer because it serves two readers: vkGetQueryPoolResults turns it back
        // into a CPU pointer, and the copy command passes it on as the source of the copy.
        pool->results = reinterpret_cast<uintptr_t>(results);
    }
    const uint16_t cores = device->context.backend->core_range;
    for (uint32_t i = 0; i < pool->count; ++i) {
        // Each query is told the address of its own slot; occlusion query 3 lies 48 bytes into the
        // results. vkGetQueryPoolResults computes the same positions by itself, so both must use
        // vkpp_result_stride.
        status = vkp_query_init(&pool->queries[i],
                                pool->results + (uint64_t)i * vkpp_result_stride(pool->type),
                                pool->type, cores, &pool->tracking);
        if (status != VKP_OK)
            return status;
    }
    return VKP_OK;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateQueryPool(VkDevice device,
                                                 const VkQueryPoolCreateInfo *pCreateInfo,
                                                 const VkAllocationCallbacks *pAllocator,
                                                 VkQueryPool *pQueryPool)
{
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator a = vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto *pool = static_cast<vkp_query_pool *>(
        a.pfnAllocation(a.pUserData, sizeof(vkp_query_pool), 8, a.scope));
    if (!pool)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // The initialisation and the cleanup both depend on zeroed fields, such as a null query array
    // and a result size of 0.
    memset(pool, 0, sizeof(*pool));
    pool->kind = VKP_KIND_QUERY_POOL;
    // The chosen allocator is stored in the pool, and vkDestroyQueryPool frees with this copy
    // rather than with the callbacks it is passed.
    pool->allocator = a;
    pool->type = vkpp_query_type(pCreateInfo->queryType);
    pool->count = pCreateInfo->queryCount;
    const int status = vkpp_query_pool_init(pool, d);
    if (status == VKP_OK) {
        *pQueryPool = reinterpret_cast<VkQueryPool>(pool);
        return VK_SUCCESS;
    }
    // Whatever part of the initialisation succeeded is undone here, and *pQueryPool is not
    // written.
    vkpp_query_pool_term(pool);
    a.pfnFree(a.pUserData, pool);
    return vkp_result_from_status(status);
}

VKP_EXPORT void VKAPI_CALL vkDestroyQueryPool(VkDevice device, VkQueryPool queryPool,
                                              const VkAllocationCallbacks *pAllocator)
{
    (void)device;
    (void)pAllocator;
    // Vulkan allows destroying a null handle, which does nothing.
    if (!queryPool)
        return;
    vkp_query_pool *pool = vkp_query_pool_from_handle(queryPool);
    // Copied out because the allocator's record lies inside the pool that it is about to free.
    const vkp_host_allocator a = pool->allocator;
    vkpp_query_pool_term(pool);
    a.pfnFree(a.pUserData, pool);
}

// Reads the results on the CPU and writes one entry per query, stride bytes apart. Without the
// partial flag, an unavailable query leaves its value bytes in pData untouched, though its
// availability word is still written when asked for.
VKP_EXPORT VkResult VKAPI_CALL vkGetQueryPoolResults(VkDevice device, VkQueryPool queryPool,
                                                     uint32_t firstQuery, uint32_t queryCount,
                                                     size_t dataSize, void *pData,
                                                     VkDeviceSize stride,
                                                     VkQueryResultFlags flags)
{
    (void)device;
    (void)dataSize;
    vkp_query_pool *pool = vkp_query_pool_from_handle(queryPool);
    const bool wide = flags & VK_QUERY_RESULT_64_BIT;
    const bool availability = flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
    const bool partial = flags & VK_QUERY_RESULT_PARTIAL_BIT;
    const bool occlusion = pool->type == VKP_QUERY_OCCLUSION;
    const bool wait = flags & VK_QUERY_RESULT_WAIT_BIT;
    /* The result slots are contiguous: read them in place rather than
     * through each query's record. */
    const uint32_t words = vkpp_result_stride(pool->type) / 8;
    // Volatile, since the GPU may write the slots while they are read. With first query 2, an
    // occlusion pool starts at byte 32 and a timestamp pool at byte 16.
    const volatile uint64_t *slot = reinterpret_cast<const volatile uint64_t *>(
        (uintptr_t)(pool->results + (uint64_t)firstQuery * words * 8));
    uint8_t *out = static_cast<uint8_t *>(pData);
    uint32_t written = 0;
    for (uint32_t i = 0; i < queryCount; ++i, slot += words, out += stride) {
        if (wait) {
            /* A failed wait leaves the earlier queries' results written. */
            cmar_event *event = vkp_query_get_pending(&pool->queries[firstQuery + i]);
            if (event) {
                const int32_t status = cmar_events_wait(1, &event);
                // The reference taken by vkp_query_get_pending is released before the status is
                // examined, so that the error return does not leak it.
                cmar_event_release(event);
                if (status != 0)
                    return VK_ERROR_DEVICE_LOST;
            }
        }
        const uint64_t value = __atomic_load_n(&slot[0], __ATOMIC_ACQUIRE);
        // For a type without an availability word the value decides, so a stored 0 reads as not
        // available.
        const bool available = (occlusion ? __atomic_load_n(&slot[1], __ATOMIC_ACQUIRE) : value) != 0;
        if (wide) {
            // With the partial flag every query counts as written, so the call returns VK_SUCCESS
            // even if some were not available.
            if (available || partial) {
                memcpy(out, &value, 8);
                ++written;
            }
            if (availability) {
                const uint64_t word = available;
                memcpy(out + 8, &word, 8);
            }
        } else {
            if (available || partial) {
                // A value too large for 32 bits is clamped, not cut: 0x100000005 is returned as
                // 0xFFFFFFFF, where plain truncation would give a misleading 5.
                const uint32_t narrow = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)value;
                memcpy(out, &narrow, 4);
                ++written;
            }
            if (availability) {
                // The availability word follows the value directly and has the same width, so it
                // is at byte 4 here and at byte 8 in the 64-bit form.
                const uint32_t word = available;
                memcpy(out + 4, &word, 4);
            }
        }
    }
    // One unavailable query is enough for VK_NOT_READY, but the results of the available ones have
    // been written all the same.
    return written == queryCount ? VK_SUCCESS : VK_NOT_READY;
}

/* ---- Recorder operations ---------------------------------------------------------- */

uint32_t vkp_command_recorder_view_count(const vkp_command_recorder *recorder)
{
    // A view mask of 0xB has three bits set and gives 3. Outside a subpass, or with an empty mask,
    // work is recorded once.
    if (recorder->active_subpass && recorder->active_view_mask)
        return (uint32_t)__builtin_popcount(recorder->active_view_mask);
    return 1;
}

/* A multiview subpass uses one query per view from `query` on; the views
 * past the pool's last query have none (an application error that must
 * not take the recorder past the pool's records). */
static uint32_t vkpp_query_views(const vkp_command_recorder *recorder, const vkp_query_pool *pool,
                                 uint32_t query)
{
    const uint32_t views = vkp_command_recorder_view_count(recorder);
    // In a pool of 8 queries, query 6 with 4 views gets 2. A query index beyond the pool yields 1,
    // since the subtraction would otherwise wrap round to a huge count.
    const uint32_t left = query < pool->count ? pool->count - query : 1u;
    return views < left ? views : left;
}

enum : uint32_t {
    /* Stream class of event and address chains. */
    VKPP_EVENT_STREAM = VKP_SYNC_CLASS,
    VKPP_CHAIN_HOST_BYTES = 256,
};

// Makes a chain that carries no GPU jobs of its own, only the event's GPU address as its payload.
// It is not yet on the recorder's list; the caller decides where it goes.
static vkp_job_chain *vkpp_event_chain(vkp_job_builder *builder, uint8_t kind, uint32_t flags_mask,
                                       const vkp_event *event)
{
    vkp_job_chain *chain = vkp_job_builder_new_chain(builder, kind, VKPP_EVENT_STREAM);
    chain->flags_mask = flags_mask;
    chain->payload = event->event.handle.gpu_va;
    return chain;
}

// Set and reset differ only in the kind of chain. The given stages go into the chain's flags mask
// together with the event class. If the reservation fails nothing is appended, but the builder is
// committed all the same, as in the other recorder operations here.
int vkp_command_recorder_set_event(vkp_command_recorder *recorder, uint32_t stages,
                                   const vkp_event *event, uint32_t set)
{
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    vkp_job_request request = {};
    vkp_job_request_part_grow(&request.host, 8, VKPP_CHAIN_HOST_BYTES);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK) {
        vkp_job_chain *chain =
            vkpp_event_chain(&builder, set ? VKP_CHAIN_SET_EVENT : VKP_CHAIN_RESET_EVENT,
                             stages | VKPP_EVENT_STREAM, event);
        vkp_command_recorder_append_chain(recorder, chain);
        // Work recorded after this must not join a chain that lies before the event, so the
        // recorder is left without a current chain.
        recorder->current_chain = nullptr;
    }
    vkp_job_commit(&builder);
    return status;
}

/* Links `chain` in front of `before` (which is on the recorder's list). */
static void vkpp_insert_chain(vkp_command_recorder *recorder, vkp_job_chain *chain,
                              vkp_job_chain *before)
{
    // The old neighbour is still needed to link the new chain in, so before->previous is
    // overwritten last. If there was no neighbour, the new chain becomes the head of the list.
    chain->next = before;
    chain->previous = before->previous;
    if (before->previous)
        before->previous->next = chain;
    else
        recorder->first_chain = chain;
    before->previous = chain;
    recorder->chain_count++;
}

int vkp_command_recorder_wait_events(vkp_command_recorder *recorder, uint32_t count,
                                     const VkEvent *events, uint32_t stages)
{
    // Marked even for an empty list of events, ahead of the early return.
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PASS_WORK);
    if (count == 0)
        return VKP_OK;
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    vkp_job_request request = {};
    // Room for one chain per event plus 8 spare bytes; the count must be small enough for the
    // product to fit in 32 bits.
    vkp_job_request_part_grow(&request.host, 8,
                              count * (uint32_t)sizeof(vkp_job_chain) + 8u);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK) {
        // Read once before the loop, because appending chains below changes
        // recorder->current_chain.
        vkp_job_chain *current = recorder->current_chain;
        /* Inside a render pass the waits go in front of the work they
         * hold back: the view's vertex chain when vertex-side work waits,
         * else the subpass's fragment chain. */
        vkp_job_chain *before = nullptr;
        if (current && (current->stream_mask & 1u))
            before = (stages & 1u) ? current : recorder->draw.subpass_fragment_chain;
        for (uint32_t i = 0; i < count; ++i) {
            vkp_job_chain *chain =
                vkpp_event_chain(&builder, VKP_CHAIN_WAIT_EVENT, VKPP_EVENT_STREAM,
                                 reinterpret_cast<const vkp_event *>(events[i]));
            // Only the last wait names the held-back stages, so with three events the first two
            // carry none. A value of 0 is passed when image transitions follow and their last
            // chain is to do this instead.
            if (i + 1 == count)
                chain->stage_word = stages;
            if (before) {
                // Each wait is put directly in front of the same chain, which keeps their order:
                // events A and B before chain X end up as A, B, X. The recorder's current chain
                // does not change.
                vkpp_insert_chain(recorder, chain, before);
            } else {
                vkp_command_recorder_append_chain(recorder, chain);
                // Without a chain to insert before, the waits go to the end of the list. If a
                // render pass chain was current it is restored, so that drawing carries on in it;
                // otherwise later work has to open a new chain.
                recorder->current_chain = current && (current->stream_mask & 1u) ? current
                                                                                 : nullptr;
            }
        }
    }
    vkp_job_commit(&builder);
    return status;
}

// Records one chain per address, waiting on it when acquiring and signalling it otherwise. Every
// chain gets the wait mask, but only the last gets the signal mask, so dependent work is released
// after the whole group. With a count of 0 the recorder is left as it was.
int vkp_command_recorder_present_transition(vkp_command_recorder *recorder, uint32_t wait,
                                            uint32_t signal, uint32_t count,
                                            const uint64_t *addresses, uint32_t acquire)
{
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    vkp_job_request request = {};
    vkp_job_request_part_grow(&request.host, 8, count * (uint32_t)sizeof(vkp_job_chain) + 8u);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK && count) {
        for (uint32_t i = 0; i < count; ++i) {
            vkp_job_chain *chain = vkp_job_builder_new_chain(
                &builder, acquire ? VKP_CHAIN_ADDRESS_WAIT : VKP_CHAIN_ADDRESS_SIGNAL,
                VKPP_EVENT_STREAM);
            chain->flags_mask = wait | VKPP_EVENT_STREAM;
            chain->payload = addresses[i];
            if (i + 1 == count)
                chain->stage_word = signal;
            vkp_command_recorder_append_chain(recorder, chain);
        }
        recorder->current_chain = nullptr;
    }
    vkp_job_commit(&builder);
    return status;
}

int vkp_command_recorder_tile_buffer_write_value(vkp_command_recorder *recorder, uint32_t wait,
                                                 uint32_t signal,
                                                 const vkp_surface_record *surface)
{
    // A surface without a tile buffer address has nothing to be written and counts as success.
    if (!surface->tile_buffer_address)
        return VKP_OK;
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const int status = vkp_job_reserve(&builder, &recorder->write_value[1], recorder);
    if (status == VKP_OK) {
        vkp_job_chain *chain = recorder->current_chain;
        // The write joins the current chain if that is a GPU chain which is already in the event
        // class or has flags[0] clear. The class is then added to its stream mask. In every other
        // case a new chain is opened for it.
        if (chain && chain->kind == VKP_CHAIN_GPU &&
            ((chain->stream_mask & VKPP_EVENT_STREAM) || !chain->flags[0])) {
            chain->stream_mask |= VKPP_EVENT_STREAM;
        } else {
            chain = vkp_job_builder_new_chain(&builder, VKP_CHAIN_GPU, VKPP_EVENT_STREAM);
            vkp_command_recorder_append_chain(recorder, chain);
        }
        vkp_write_value_job_append(&builder, chain, surface->tile_buffer_address, 3);
        // Combined with OR rather than assigned, because a reused chain may already hold masks
        // from earlier work.
        chain->flags_mask |= wait;
        chain->stage_word |= signal;
    }
    vkp_job_commit(&builder);
    return status;
}

int vkp_command_recorder_reset_query_pool(vkp_command_recorder *recorder, vkp_query_pool *pool,
                                          uint32_t first, uint32_t count)
{
    vkp_meta_fill_buffer_state *op = &recorder->query_reset;
    // Pool types without result memory have nothing to reset, so this is a success and not an
    // error.
    if (count == 0 || (pool->type != VKP_QUERY_OCCLUSION && pool->type != VKP_QUERY_TIMESTAMP))
        return VKP_OK;
    if (!op->binding.program)
        return VKP_ERROR_GPU_MEMORY;
    // The prepared request covers one job. Occlusion pools are given one share per query plus one,
    // timestamp pools a single share for the whole range: resetting 4 occlusion queries reserves 5
    // times the request.
    const uint32_t m = pool->type == VKP_QUERY_OCCLUSION ? count + 1 : 1;
    // A copy is scaled, so that the prepared request in the recorder keeps its size for the next
    // reset.
    vkp_job_request request = op->request;
    request.host.size *= m;
    request.gpu.size *= m;
    request.heap.size *= m;
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK)
        vkp_meta_reset_query_pool(op, &builder, &recorder->draw, recorder, &pool->queries[first],
                                  count);
    vkp_job_commit(&builder);
    return status;
}

int vkp_command_recorder_write_timestamp(vkp_command_recorder *recorder, uint32_t stages,
                                         vkp_query_pool *pool, uint32_t query)
{
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PASS_WORK);
    // In a multiview subpass one call fills consecutive queries, one per view. The reservation and
    // the recording have to use the same number.
    const uint32_t views = vkpp_query_views(recorder, pool, query);
    const vkp_job_request request = vkp_meta_timestamp_request(recorder->timestamp, views);
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK)
        vkp_record_timestamp(&builder, &recorder->draw, recorder, stages, &pool->queries[query],
                             views);
    vkp_job_commit(&builder);
    return status;
}

// Records no jobs; it only notes in the draw state where the following draws should count. That is
// why it cannot fail and has no status. The work on the results is recorded by
// vkp_command_recorder_end_query.
void vkp_command_recorder_begin_query(vkp_command_recorder *recorder, vkp_query_pool *pool,
                                      uint32_t query, uint32_t precise)
{
    vkp_draw_state *draw = &recorder->draw;
    draw->active_query = &pool->queries[query];
    draw->active_query_views = vkpp_query_views(recorder, pool, query);
    draw->active_query_mode = precise ? 3 : 1;
    draw->active_query_changed = 1;
    vkp_draw_state_mark_changed(draw, VKP_DRAW_CHANGED_QUERY);
}

int vkp_command_recorder_end_query(vkp_command_recorder *recorder, vkp_query_pool *pool,
                                   uint32_t query)
{
    vkp_draw_state *draw = &recorder->draw;
    // The draw state is cleared before the checks below, so the query ends for later draws even
    // when the pool is of another type or an error is returned.
    vkp_draw_state_mark_changed(draw, VKP_DRAW_CHANGED_QUERY);
    draw->active_query = nullptr;
    draw->active_query_views = 0;
    draw->active_query_mode = 0;
    draw->active_query_changed = 1;
    vkp_meta_occlusion_query_state *op = &recorder->occlusion;
    // Only occlusion queries need a job at the end to process what the draws counted; for other
    // types, clearing the state is enough.
    if (pool->type != VKP_QUERY_OCCLUSION)
        return VKP_OK;
    if (!op->binding.program)
        return VKP_ERROR_GPU_MEMORY;
    // Worked out again from the pool and the query, since the count kept by the begin call has
    // just been set to 0. Both calls arrive at the same number if they are made in the same
    // subpass.
    const uint32_t views = vkpp_query_views(recorder, pool, query);
    const vkp_job_request request = vkp_meta_occlusion_query_requirements(op, views);
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const int status = vkp_job_reserve(&builder, &request, recorder);
    if (status == VKP_OK)
        vkp_meta_process_occlusion_queries(op, &builder, draw, recorder, &pool->queries[query],
                                           views);
    vkp_job_commit(&builder);
    return status;
}

// Records a GPU job that copies results into a buffer. The prepared reservation is used unscaled,
// as it does not depend on the number of queries. The pool's type is passed along because it
// decides how a slot is laid out.
int vkp_command_recorder_copy_query_pool_results(vkp_command_recorder *recorder,
                                                 vkp_query_pool *pool, uint64_t destination,
                                                 const vkp_query_copy_request *request,
                                                 uint8_t wait)
{
    vkp_meta_copy_query_results_state *op = &recorder->query_copy;
    if (!op->binding.program)
        return VKP_ERROR_GPU_MEMORY;
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const int status = vkp_job_reserve(&builder, &op->request, recorder);
    if (status == VKP_OK)
        vkp_meta_copy_query_results(op, &builder, &recorder->draw, recorder, pool->type,
                                    pool->results, destination, request, wait);
    vkp_job_commit(&builder);
    return status;
}

/* ---- Recorded forms (simultaneous-use command buffers) --------------------------- */

namespace {

// Serves both setting and resetting; the last member tells them apart at replay. Like the other
// records here it starts with the common base, through which the deferred list links and replays
// it.
struct recorded_event {
    vkp_recorded_command base;
    VkPipelineStageFlags stages;
    VkEvent event;
    uint32_t set;
};

// The two arrays point to copies made while recording, not to the application's memory. Global and
// buffer memory barriers have no place here because vkCmdWaitEvents ignores them.
struct recorded_wait {
    vkp_recorded_command base;
    uint32_t count;
    const VkEvent *events;
    VkPipelineStageFlags source, destination;
    uint32_t image_count;
    const VkImageMemoryBarrier *images;
};

struct recorded_reset {
    vkp_recorded_command base;
    VkQueryPool pool;
    uint32_t first, count;
};

struct recorded_timestamp {
    vkp_recorded_command base;
    VkPipelineStageFlagBits stage;
    VkQueryPool pool;
    uint32_t query;
};

struct recorded_begin_query {
    vkp_recorded_command base;
    VkQueryPool pool;
    uint32_t query;
    VkQueryControlFlags flags;
};

struct recorded_end_query {
    vkp_recorded_command base;
    VkQueryPool pool;
    uint32_t query;
};

// vkCmdCopyQueryPoolResults fills this with a positional initialiser, so the order of the members
// must match it. Several neighbours have compatible types, and swapping them would go unnoticed by
// the compiler.
struct recorded_copy_results {
    vkp_recorded_command base;
    VkQueryPool pool;
    VkBuffer buffer;
    VkDeviceSize offset, stride;
    uint32_t first, count;
    VkQueryResultFlags flags;
};

// Like the other execute functions, replays through the public entry point. The target command
// buffer therefore makes its usual checks, and translates stages and handles itself, at replay
// time and not when the command was recorded.
void execute_begin_query(const recorded_begin_query *c, VkCommandBuffer target)
{
    vkCmdBeginQuery(target, c->pool, c->query, c->flags);
}

void execute_end_query(const recorded_end_query *c, VkCommandBuffer target)
{
    vkCmdEndQuery(target, c->pool, c->query);
}

void execute_copy_results(const recorded_copy_results *c, VkCommandBuffer target)
{
    vkCmdCopyQueryPoolResults(target, c->pool, c->first, c->count, c->buffer, c->offset, c->stride,
                              c->flags);
}

void execute_event(const recorded_event *c, VkCommandBuffer target)
{
    (c->set ? vkCmdSetEvent : vkCmdResetEvent)(target, c->event, c->stages);
}

void execute_wait(const recorded_wait *c, VkCommandBuffer target)
{
    // The barrier kinds that were not recorded are passed with a count of 0 and null arrays.
    vkCmdWaitEvents(target, c->count, c->events, c->source, c->destination, 0, nullptr, 0, nullptr,
                    c->image_count, c->images);
}

void execute_reset(const recorded_reset *c, VkCommandBuffer target)
{
    vkCmdResetQueryPool(target, c->pool, c->first, c->count);
}

void execute_timestamp(const recorded_timestamp *c, VkCommandBuffer target)
{
    vkCmdWriteTimestamp(target, c->stage, c->pool, c->query);
}

// Stores a command whose arguments are plain values. Commands with arrays cannot use this, because
// only the pointers would be copied; vkCmdWaitEvents copies its arrays itself.
template <typename T>
void defer_scalar(vkp_command_buffer *cb, void (*execute)(const T *, VkCommandBuffer), const T &args)
{
    // Nothing is appended when no record could be had, so the list never holds an incomplete
    // command.
    if (T *c = vkp_deferred_new<T>(cb, execute)) {
        const vkp_recorded_command base = c->base;
        *c = args;
        // The arguments arrive with an empty base, and the assignment overwrites the one that
        // vkp_deferred_new set up. It is saved before and put back here, as the list would
        // otherwise get a record without its execute function.
        c->base = base;
        vkp_deferred_list_append(cb->deferred_list, &c->base);
    }
}

} // namespace

/* ---- Entry points ------------------------------------------------------------------ */

static void vkpp_cmd_set_event(VkCommandBuffer commandBuffer, VkEvent event,
                               VkPipelineStageFlags stageMask, uint32_t set)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    // A command buffer with a deferred list only stores the command; the recorder is not touched
    // until the stored command is replayed into another command buffer.
    if (cb->deferred_list) {
        defer_scalar(cb, execute_event, recorded_event{ {}, stageMask, event, set });
        return;
    }
    // Vulkan's recording commands return nothing, so a failure is noted in the command buffer
    // instead of being reported to the caller.
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_set_event(cb->recorder, vkp_stage_bits(stageMask, VKP_STAGE_SOURCE),
                                           reinterpret_cast<const vkp_event *>(event), set));
}

VKP_EXPORT void VKAPI_CALL vkCmdSetEvent(VkCommandBuffer commandBuffer, VkEvent event,
                                         VkPipelineStageFlags stageMask)
{
    vkpp_cmd_set_event(commandBuffer, event, stageMask, 1);
}

VKP_EXPORT void VKAPI_CALL vkCmdResetEvent(VkCommandBuffer commandBuffer, VkEvent event,
                                           VkPipelineStageFlags stageMask)
{
    vkpp_cmd_set_event(commandBuffer, event, stageMask, 0);
}

VKP_EXPORT void VKAPI_CALL vkCmdWaitEvents(VkCommandBuffer commandBuffer, uint32_t eventCount,
    const VkEvent *pEvents, VkPipelineStageFlags srcStageMask, VkPipelineStageFlags dstStageMask,
    uint32_t memoryBarrierCount, const VkMemoryBarrier *pMemoryBarriers,
    uint32_t bufferMemoryBarrierCount, const VkBufferMemoryBarrier *pBufferMemoryBarriers,
    uint32_t imageMemoryBarrierCount, const VkImageMemoryBarrier *pImageMemoryBarriers)
{
    (void)memoryBarrierCount;
    (void)pMemoryBarriers;
    (void)bufferMemoryBarrierCount;
    (void)pBufferMemoryBarriers;
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        recorded_wait *c = vkp_deferred_new<recorded_wait>(cb, execute_wait);
        const void *events = nullptr, *images = nullptr;
        // The application's arrays need to be valid only during this call, so they are copied. The
        // record joins the list only after both copies succeeded; otherwise it is left out
        // entirely.
        if (c && vkp_deferred_copy(cb, pEvents, eventCount, sizeof(VkEvent), &events) &&
            vkp_deferred_copy(cb, pImageMemoryBarriers, imageMemoryBarrierCount,
                              sizeof(VkImageMemoryBarrier), &images)) {
            c->count = eventCount;
            c->events = static_cast<const VkEvent *>(events);
            c->source = srcStageMask;
            c->destination = dstStageMask;
            c->image_count = imageMemoryBarrierCount;
            c->images = static_cast<const VkImageMemoryBarrier *>(images);
            vkp_deferred_list_append(cb->deferred_list, &c->base);
        }
        return;
    }
    /* Inside a skipped render pass the wait holds back everything after it. */
    const uint32_t dst = cb->render_pass_skipped
                             ? 0xFFFFFFFFu
                             : vkp_stage_bits(dstStageMask, VKP_STAGE_DESTINATION);
    // Set to empty by hand because collection is skipped inside a render pass. The test for
    // transitions and the final free then still see valid, empty lists.
    vkp_image_transitions t;
    t.presentable = nullptr;
    t.tiles = nullptr;
    t.presentable_count = t.tile_count = 0;
    // Image barriers are acted on only outside a render pass; inside one, just the event waits are
    // recorded.
    if (!cb->render_pass &&
        !vkp_image_transitions_collect(cb, imageMemoryBarrierCount, pImageMemoryBarriers, &t))
        return;
    /* With image transitions the last of them, after the waits, signals
     * the destination classes. */
    const bool transitions = t.presentable_count != 0 || t.tile_count != 0;
    // With transitions the waits hold back nothing by themselves. The destination stages go to the
    // transitions instead, which wait for the event class; otherwise later work could start before
    // the images are ready.
    int status = vkp_command_recorder_wait_events(cb->recorder, eventCount, pEvents,
                                                  transitions ? 0 : dst);
    // Skipped after a failed wait, so transitions are never recorded without the waits they depend
    // on. The status noted below is then that of the wait.
    if (status == VKP_OK && transitions)
        status = vkp_image_transitions_record(cb->recorder, &t, VKP_SYNC_CLASS, dst);
    vkp_command_buffer_note_status(cb, status);
    vkp_image_transitions_free(cb, &t);
}

VKP_EXPORT void VKAPI_CALL vkCmdResetQueryPool(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                               uint32_t firstQuery, uint32_t queryCount)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        defer_scalar(cb, execute_reset, recorded_reset{ {}, queryPool, firstQuery, queryCount });
        return;
    }
    // The handle is turned into a pool only on this path; the deferred form above keeps the raw
    // handle and passes it to this function again at replay.
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_reset_query_pool(cb->recorder,
                                                  vkp_query_pool_from_handle(queryPool),
                                                  firstQuery, queryCount));
}

VKP_EXPORT void VKAPI_CALL vkCmdWriteTimestamp(VkCommandBuffer commandBuffer,
                                               VkPipelineStageFlagBits pipelineStage,
                                               VkQueryPool queryPool, uint32_t query)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        defer_scalar(cb, execute_timestamp, recorded_timestamp{ {}, pipelineStage, queryPool, query });
        return;
    }
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_write_timestamp(cb->recorder,
                                                 vkp_stage_bits(pipelineStage, VKP_STAGE_SOURCE),
                                                 vkp_query_pool_from_handle(queryPool), query));
}

VKP_EXPORT void VKAPI_CALL vkCmdBeginQuery(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                           uint32_t query, VkQueryControlFlags flags)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        defer_scalar(cb, execute_begin_query, recorded_begin_query{ {}, queryPool, query, flags });
        return;
    }
    // There is no status to note, since beginning a query only changes the draw state.
    vkp_command_recorder_begin_query(cb->recorder, vkp_query_pool_from_handle(queryPool), query,
                                     flags & VK_QUERY_CONTROL_PRECISE_BIT);
}

VKP_EXPORT void VKAPI_CALL vkCmdEndQuery(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                         uint32_t query)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        defer_scalar(cb, execute_end_query, recorded_end_query{ {}, queryPool, query });
        return;
    }
    // Unlike the begin call this may reserve memory for an occlusion job, so its status has to be
    // kept.
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_end_query(cb->recorder, vkp_query_pool_from_handle(queryPool),
                                           query));
}

VKP_EXPORT void VKAPI_CALL vkCmdCopyQueryPoolResults(VkCommandBuffer commandBuffer,
    VkQueryPool queryPool, uint32_t firstQuery, uint32_t queryCount, VkBuffer dstBuffer,
    VkDeviceSize dstOffset, VkDeviceSize stride, VkQueryResultFlags flags)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    if (!vkp_command_buffer_accepts(cb, VKP_CHECK_E))
        return;
    if (cb->deferred_list) {
        defer_scalar(cb, execute_copy_results,
                     recorded_copy_results{ {}, queryPool, dstBuffer, dstOffset, stride, firstQuery,
                                            queryCount, flags });
        return;
    }
    vkp_query_copy_request request = {};
    request.first = firstQuery;
    request.count = queryCount;
    request.stride = stride;
    request.offset = dstOffset;
    // The first two fields are the inverse of Vulkan's flags. With only the 64-bit flag given,
    // results_32bit is 0, no_availability is 1 and partial is 0. The wait flag is not part of the
    // request and goes along as a separate argument.
    request.results_32bit = !(flags & VK_QUERY_RESULT_64_BIT);
    request.no_availability = !(flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    request.partial = (flags & VK_QUERY_RESULT_PARTIAL_BIT) != 0;
    // The buffer's base address and the offset in the request are passed separately; they are not
    // added here.
    vkp_command_buffer_note_status(
        cb, vkp_command_recorder_copy_query_pool_results(
                cb->recorder, vkp_query_pool_from_handle(queryPool),
                vkp_buffer_from_handle(dstBuffer)->gpu_address, &request,
                (flags & VK_QUERY_RESULT_WAIT_BIT) != 0));
}
