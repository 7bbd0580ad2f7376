/* Queue submission: every batch becomes command-marshalling commands on the
 * queue's own (out-of-order) command-marshalling queue: semaphore waits, one
 * command per job chain of every command buffer, semaphore signals, and a
 * barrier for the fence. Ordering between them is carried by events: per
 * stage class the queue keeps the event of all work of the class so far
 * (lastEvent) and the event the next work of the class must wait for
 * (waitEvent). The back-end thread completes commands and runs the
 * callbacks that signal fences. */
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "cdbg/zuno_cdbg.h"
#include "common_context/zuno_cctx.h"
#include "base/zuno_base_kernel.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"

#define VKPP_ALL_CLASSES 0x3Fu
/* Events a stage-class computation gathers at most: the chain's own event,
 * two of every class and the class's previous wait. */
#define VKPP_MAX_GATHER 16u
/* Arrays kept in the call's own storage. */
#define VKPP_STACK_ENTRIES 16u

/* Requirement bytes of GPU chains. */
enum { VKPP_REQ_FRAGMENT = 1, VKPP_REQ_COMPUTE = 78, VKPP_REQ_EXTENDED = 206 };

uint32_t vkp_stage_classes(VkPipelineStageFlags mask)
{
    if (mask & (VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT))
        return 0xFFFFFFFFu;
    uint32_t classes = 0;
    if (mask & (0x7Eu | VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT))
        classes |= 1u;
    if (mask & (0x780u | VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT))
        classes |= 2u;
    if (mask & 0x802u)
        classes |= 4u;
    if (mask & VK_PIPELINE_STAGE_TRANSFER_BIT)
        classes |= 8u;
    return classes;
}

static bool vkpp_pending(cmar_event *event)
{
    return cmar_event_get_status(event) > 0;
}

static vkp_queue *vkpp_queue_of(vkp_queue_submit_state *state)
{
    return CUTILS_CONTAINER_OF(state, vkp_queue, submit);
}

static cctx_context *vkpp_ctx(vkp_queue_submit_state *state)
{
    return state->backend->ctx;
}

/* Replaces *slot (releasing the old one) by `event` with a new reference. */
static void vkpp_hold(cmar_event **slot, cmar_event *event)
{
    if (event)
        cmar_event_retain(event);
    cmar_event_release(*slot);
    *slot = event;
}

/* One event standing for all of `events`: null, the only one (a new
 * reference), or a merge command. */
static int vkpp_merge(vkp_queue_submit_state *state, cmar_event *const *events, uint32_t count,
                      uint8_t mode, cmar_event **out)
{
    *out = nullptr;
    if (count == 0)
        return VKP_OK;
    if (count == 1) {
        cmar_event_retain(events[0]);
        *out = events[0];
        return VKP_OK;
    }
    return cmar_enqueue_command_with_wait_list(state->queue, nullptr, count, events, nullptr, out,
                                               mode) == CMAR_OK ? VKP_OK : VKP_ERROR_HOST_MEMORY;
}

/* Appends `event` unless it is null or already listed; the lists are sized
 * for the most their callers can gather. */
template <uint32_t N>
static void vkpp_gather(cmar_event *(&list)[N], uint32_t *count, cmar_event *event)
{
    if (!event || *count >= N)
        return;
    for (uint32_t i = 0; i < *count; ++i)
        if (list[i] == event)
            return;
    list[(*count)++] = event;
}

/* ---- Stage waits ---------------------------------------------------------- */

int vkp_queue_add_stage_wait(vkp_queue_submit_state *state, cmar_event *event, uint32_t classes)
{
    int status = VKP_OK;
    for (uint32_t i = 0; i < VKP_STAGE_CLASS_COUNT && status == VKP_OK; ++i) {
        if (!(classes & (1u << i)))
            continue;
        vkp_stage_entry *e = &state->stages[i];
        if (e->waitEvent && vkpp_pending(e->waitEvent)) {
            cmar_event *both[2] = { e->waitEvent, event };
            cmar_event *merged = nullptr;
            status = vkpp_merge(state, both, 2, CMAR_DEP_ORDER, &merged);
            if (status == VKP_OK) {
                cmar_event_release(e->waitEvent);
                e->waitEvent = merged;
            }
        } else {
            e->settled = 0;
            vkpp_hold(&e->waitEvent, event);
        }
    }
    cmar_event_release(event);
    return status;
}

/* Completion callbacks. */
static void vkpp_fence_completion(void *, int32_t, void *data)
{
    (void)vkp_sync_payload_complete_one(static_cast<vkp_sync_payload *>(data));
}

static void vkpp_fence_record_release(void *, int32_t, void *data)
{
    auto *record = static_cast<base_fence_record *>(data);
    base_fence_close(&record->fence_fd);
    cmem_heap_free(record);
}

/* A command whose kernel atom waits for a sync file; its event completes
 * once the file signals. Takes over the record's descriptor. */
static int vkpp_enqueue_fd_wait(vkp_queue_submit_state *state, base_fence_record taken,
                                cmar_event **out)
{
    cctx_context *ctx = vkpp_ctx(state);
    cmar_slot_set *slots = cmar_slot_set_create(ctx);
    auto *block = static_cast<cmar_fence_block *>(
        cmar_queue_alloc_command_memory(state->queue, sizeof(cmar_fence_block)));
    auto *record = static_cast<base_fence_record *>(
        cmem_heap_alloc(&vkpp_queue_of(state)->device->context.hostHeap, sizeof(base_fence_record)));
    if (!slots || !block || !record) {
        if (slots)
            cmar_slot_set_release(slots);
        cmem_heap_free(record);
        base_fence_close(&taken.fence_fd);
        return VKP_ERROR_HOST_MEMORY;
    }
    *record = taken;
    memset(block, 0, sizeof(*block));
    block->value = reinterpret_cast<uintptr_t>(record);
    block->type = 2;
    cmar_slot_set_put(slots, 2, block);
    int status = cmar_enqueue_command(state->queue, state->executor, nullptr, nullptr, nullptr,
                                      slots, out) == CMAR_OK ? VKP_OK : VKP_ERROR_HOST_MEMORY;
    cmar_slot_set_release(slots);
    if (status != VKP_OK) {
        vkpp_fence_record_release(nullptr, 0, record);
        return status;
    }
    if (cmar_event_add_callback(*out, vkpp_fence_record_release, record, 0) != CMAR_OK) {
        /* The command may still read the record: let the queue drain first. */
        (void)cmar_queue_finish(state->queue);
        vkpp_fence_record_release(nullptr, 0, record);
        cmar_event_release(*out);
        *out = nullptr;
        return VKP_ERROR_HOST_MEMORY;
    }
    return VKP_OK;
}

int vkp_queue_wait_semaphore(vkp_queue_submit_state *state, vkp_semaphore_payload *payload,
                             uint32_t classes)
{
    cmar_event *event = nullptr;
    if (payload->hasFd) {
        int status = vkpp_enqueue_fd_wait(state, vkp_semaphore_payload_take_fd(payload), &event);
        if (status != VKP_OK)
            return status;
    } else {
        event = vkp_semaphore_payload_take_event(payload);
    }
    /* Never signalled, or already consumed: nothing to wait for. */
    return event ? vkp_queue_add_stage_wait(state, event, classes) : VKP_OK;
}

/* ---- Chains -------------------------------------------------------------------- */

int vkp_queue_chain_dependencies(vkp_queue_submit_state *state, const vkp_job_chain *chain,
                                 cmar_event *const *table, uint32_t table_size,
                                 cmar_dependency_list **out, cmar_dependency_list *const *waits)
{
    *out = nullptr;
    bool listed = false;
    for (uint32_t i = 0; waits && i < VKP_STAGE_CLASS_COUNT && !listed; ++i)
        listed = (chain->stream_mask & (1u << i)) && waits[i];
    /* At most two events a class; the chains a chain names come after. */
    cmar_event *collected[2 * VKP_STAGE_CLASS_COUNT];
    uint32_t count = 0;
    const uint32_t both = chain->stream_mask | chain->flags_mask;
    for (uint32_t i = 0; i < VKP_STAGE_CLASS_COUNT; ++i) {
        if (!(both & (1u << i)))
            continue;
        const vkp_stage_entry *e = &state->stages[i];
        vkpp_gather(collected, &count, e->waitEvent);
        if ((chain->flags_mask & (1u << i)) && !e->settled)
            vkpp_gather(collected, &count, e->lastEvent);
    }
    bool named = false;
    for (uint32_t k = 0; k < chain->dependency_index_count && !named; ++k)
        named = chain->dependency_indices[k] < table_size && table[chain->dependency_indices[k]];
    if (count == 0 && !named && !listed)
        return VKP_OK;
    cmar_dependency_list *list = cmar_dependency_list_create(vkpp_ctx(state));
    if (!list)
        return VKP_ERROR_HOST_MEMORY;
    int ret = CMAR_OK;
    for (uint32_t i = 0; listed && i < VKP_STAGE_CLASS_COUNT && ret == CMAR_OK; ++i)
        if ((chain->stream_mask & (1u << i)) && waits[i])
            ret = cmar_dependency_list_append(list, waits[i]);
    for (uint32_t i = 0; i < count && ret == CMAR_OK; ++i)
        ret = cmar_dependency_list_add(list, collected[i], CMAR_DEP_ORDER);
    for (uint32_t k = 0; k < chain->dependency_index_count && ret == CMAR_OK; ++k) {
        const uint32_t index = chain->dependency_indices[k];
        cmar_event *event = index < table_size ? table[index] : nullptr;
        bool seen = !event;
        for (uint32_t i = 0; i < count && !seen; ++i)
            seen = collected[i] == event;
        for (uint32_t j = 0; j < k && !seen; ++j)
            seen = chain->dependency_indices[j] == index;
        if (!seen)
            ret = cmar_dependency_list_add(list, event, CMAR_DEP_ORDER);
    }
    if (ret != CMAR_OK) {
        cmar_dependency_list_release(list);
        return VKP_ERROR_HOST_MEMORY;
    }
    *out = list;
    return VKP_OK;
}

/* ---- Growable memory ------------------------------------------------------------ */

/* A chain's growable-memory request is the region record its jobs read
 * (jit_memory_region) followed by the command-memory block it lives in. The
 * kernel fills in the region's address when the allocation command runs;
 * the chain that lists the record among its releases gives the id back
 * once it has completed. Between the two the id is one of the queue's
 * pending slots. */
enum : uint32_t {
    VKPP_PASS_REGION_BYTES = 0xB900000,
    VKPP_VIEW_REGION_BYTES = 0x5000000,
    VKPP_SMALL_PASS_BYTES = 0x800000,
    VKPP_SMALL_VIEW_PAGES = 64,
    VKPP_SMALL_CHAIN_JOBS = 256,
    VKPP_REGION_RESERVED = 64,      /* bytes the region's users start after */
    VKPP_REQUEST_BYTES = sizeof(jit_memory_region) + sizeof(uint64_t),
};

static vkp_pending_slot *vkpp_pending_find(vkp_queue_submit_state *state, const void *request)
{
    for (vkp_pending_slot &p : state->pendingSlots)
        if (p.request == request)
            return &p;
    return nullptr;
}

static void vkpp_pending_clear(vkp_queue_submit_state *state, vkp_pending_slot *entry)
{
    *entry = vkp_pending_slot{};
    --state->pendingSlotCount;
}

/* A dependency list holding only `event`, or null. */
static cmar_dependency_list *vkpp_list_of(vkp_queue_submit_state *state, cmar_event *event,
                                          uint8_t flag)
{
    cmar_dependency_list *list = cmar_dependency_list_create(vkpp_ctx(state));
    if (list && cmar_dependency_list_add(list, event, flag) != CMAR_OK) {
        cmar_dependency_list_release(list);
        list = nullptr;
    }
    return list;
}

/* Enqueues the allocation of request k of the chain behind *dependencies;
 * the chain then depends on that allocation alone (it comes after the
 * chain's waits). */
static int vkpp_growable_alloc(vkp_queue_submit_state *state, const vkp_job_chain *chain,
                               uint32_t k, cmar_dependency_list **dependencies)
{
    uint8_t *request = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(chain->jit_requests[k]));
    jit_memory_region region;
    memcpy(&region, request, sizeof(region));
    uint64_t bytes = region.size_in_bytes, commit = region.pages_to_initially_commit;
    /* A small chain's pass region was cut to the small size (below) by an
     * earlier submission of the same record. */
    const bool pass = bytes == VKPP_PASS_REGION_BYTES || bytes == VKPP_SMALL_PASS_BYTES;
    if (pass)
        bytes = VKPP_PASS_REGION_BYTES;
    const bool small = chain->flags[1] == 0 && chain->count >= 1 &&
                       chain->count <= VKPP_SMALL_CHAIN_JOBS;
    uint8_t bin = pass ? 0 : 1;
    if (small) {
        bytes = pass ? VKPP_SMALL_PASS_BYTES : VKPP_VIEW_REGION_BYTES;
        commit = pass ? 1u : (uint64_t)VKPP_SMALL_VIEW_PAGES;
        bin = pass ? 2 : 3;
    }
    /* The region's users take no more than its reservation holds: past it
     * lies memory that is not the region's. */
    if (pass || bytes < region.size_in_bytes)
        region.size_in_bytes = (uint32_t)bytes;
    cmar_event *previous = nullptr;
    const uint32_t id = vkp_jit_id_acquire(state->backend, &previous, small ? 1 : 0);
    if (id == 0)
        return VKP_ERROR_HOST_MEMORY;
    vkp_pending_slot *entry = vkpp_pending_find(state, nullptr);
    if (!entry) {
        vkp_jit_id_release(state->backend, id, previous);
        return VKP_ERROR_HOST_MEMORY;
    }
    *entry = { request, (uint8_t)id, 0 };
    ++state->pendingSlotCount;

    region.used_bytes = VKPP_REGION_RESERVED;
    const uint64_t fault = reinterpret_cast<uintptr_t>(state->faultWord);
    region.error_flag_address = { (uint32_t)fault, (uint32_t)(fault >> 32) };
    memcpy(request, &region, sizeof(region));
    uint64_t block;
    memcpy(&block, request + sizeof(region), sizeof(block));
    cmem_transient_sync_range_to_gpu(
        reinterpret_cast<cmem_transient_block *>(static_cast<uintptr_t>(block)), request,
        VKPP_REQUEST_BYTES);

    /* The id's last user must have given it back first. */
    int ret = CMAR_OK;
    if (previous && vkpp_pending(previous)) {
        if (!*dependencies)
            *dependencies = cmar_dependency_list_create(vkpp_ctx(state));
        ret = *dependencies ? cmar_dependency_list_add(*dependencies, previous, CMAR_DEP_ORDER)
                            : CMAR_ERROR_OUT_OF_MEMORY;
    }
    cmar_event_release(previous);
    if (ret != CMAR_OK)
        return VKP_ERROR_HOST_MEMORY;

    base_jit_alloc_record record = {};
    record.region = chain->jit_requests[k];
    record.va_pages = bytes >> 12;
    record.commit_pages = commit;
    record.extent = region.pages_to_grow_on_page_fault;
    record.id = (uint8_t)id;
    record.bin = bin;
    record.sequence = ++state->jitSequence;
    cmar_event *event = nullptr;
    if (cmar_enqueue_soft_job_09(state->queue, state->executor, *dependencies,
                                 reinterpret_cast<const uint8_t *>(&record), &event) != CMAR_OK)
        return VKP_ERROR_HOST_MEMORY;
    entry->enqueued = 1;
    /* Jobs must not run on a region that was never made. */
    cmar_dependency_list *only = vkpp_list_of(state, event, CMAR_DEP_PROPAGATE);
    cmar_event_release(event);
    if (!only)
        return VKP_ERROR_HOST_MEMORY;
    if (*dependencies)
        cmar_dependency_list_release(*dependencies);
    *dependencies = only;
    return VKP_OK;
}

/* Gives back the ids of the regions the chain releases, once its work
 * (`event`) is done. */
static int vkpp_growable_release(vkp_queue_submit_state *state, const vkp_job_chain *chain,
                                 cmar_event *event)
{
    for (uint32_t i = chain->jit_release_count; i-- > 0;) {
        vkp_pending_slot *entry = vkpp_pending_find(
            state, reinterpret_cast<void *>(static_cast<uintptr_t>(chain->jit_releases[i])));
        if (!entry)
            continue;                   /* requested by work not submitted here */
        cmar_event *freed = nullptr;
        if (entry->enqueued) {
            cmar_dependency_list *after = vkpp_list_of(state, event, CMAR_DEP_ORDER);
            const int ret = after ? cmar_enqueue_soft_job_0a(state->queue, state->executor, after,
                                                             entry->slot, &freed)
                                  : CMAR_ERROR_OUT_OF_MEMORY;
            if (after)
                cmar_dependency_list_release(after);
            if (ret != CMAR_OK)
                return VKP_ERROR_HOST_MEMORY;   /* stays pending */
        }
        vkp_jit_id_release(state->backend, entry->slot, freed);
        vkpp_pending_clear(state, entry);
    }
    return VKP_OK;
}

int vkp_queue_release_pending_slots(vkp_queue_submit_state *state)
{
    if (cmar_queue_finish(state->queue) != CMAR_OK)
        return VKP_ERROR_FAILED;
    int status = VKP_OK;
    for (vkp_pending_slot &entry : state->pendingSlots) {
        if (!entry.request)
            continue;
        if (entry.enqueued &&
            (cmar_enqueue_soft_job_0a(state->queue, state->executor, nullptr, entry.slot,
                                      nullptr) != CMAR_OK ||
             cmar_queue_finish(state->queue) != CMAR_OK))
            status = VKP_ERROR_FAILED;
        vkp_jit_id_release(state->backend, entry.slot, nullptr);
        vkpp_pending_clear(state, &entry);
    }
    return status;
}

/* A GPU chain: its job chain handed to the GPU job executor, after the
 * allocations of its growable memory. The payload lives in the queue's
 * command memory, so a recorder submitted again while its earlier
 * submission runs gets a payload of its own. */
static int vkpp_submit_gpu_chain(vkp_queue_submit_state *state, vkp_job_chain *chain,
                                 cmar_dependency_list **dependencies, const uint64_t *requirements,
                                 cmar_event **out)
{
    for (uint32_t k = 0; k < chain->jit_request_count; ++k) {
        const int status = vkpp_growable_alloc(state, chain, k, dependencies);
        if (status != VKP_OK)
            return status;
    }
    auto *payload = static_cast<cmar_job_payload *>(
        cmar_queue_alloc_command_memory(state->queue, sizeof(cmar_job_payload)));
    if (!payload)
        return VKP_ERROR_HOST_MEMORY;
    memset(payload, 0, sizeof(*payload));
    payload->job_chain = chain->first_job;
    if (chain->first_job)
        payload->requirements = chain->kind == VKP_CHAIN_FRAGMENT ? VKPP_REQ_FRAGMENT
                                : (chain->stream_mask & 0x20u) ? VKPP_REQ_EXTENDED
                                                               : VKPP_REQ_COMPUTE;
    /* The executor hands the kernel the list of external memory the work
     * uses (entries with bit 0 set are written). */
    const cmar_slot_set *slots = nullptr;
    if (requirements && requirements[0]) {
        cmar_slot_set_put(state->slots, 0, const_cast<uint64_t *>(requirements));
        slots = state->slots;
    }
    const int ret = cmar_enqueue_command(state->queue, state->executor, payload, *dependencies,
                                         nullptr, slots, out);
    if (slots)
        cmar_slot_set_clear(state->slots);
    if (ret != CMAR_OK)
        return VKP_ERROR_HOST_MEMORY;
    return chain->jit_release_count ? vkpp_growable_release(state, chain, *out) : VKP_OK;
}

/* `dependencies` stays the caller's; a chain with growable memory may
 * replace the list. */
static int vkpp_submit_chain(vkp_queue_submit_state *state, vkp_job_chain *chain,
                             cmar_dependency_list **deps, const uint64_t *requirements,
                             cmar_event **out)
{
    *out = nullptr;
    cmar_queue *q = state->queue;
    cmar_executor *x = state->executor;
    const cmar_dependency_list *dependencies = *deps;
    int ret = CMAR_OK;
    switch (chain->kind) {
    case VKP_CHAIN_GPU:
    case VKP_CHAIN_FRAGMENT:
        return vkpp_submit_gpu_chain(state, chain, deps, requirements, out);
    case VKP_CHAIN_SET_EVENT:
        ret = cmar_enqueue_soft_job_06(q, x, dependencies, chain->payload, out);
        break;
    case VKP_CHAIN_RESET_EVENT:
        ret = cmar_enqueue_soft_job_07(q, x, dependencies, chain->payload, out);
        break;
    case VKP_CHAIN_WAIT_EVENT:
        ret = cmar_enqueue_soft_job_05(q, x, dependencies, chain->payload, out);
        break;
    case VKP_CHAIN_ADDRESS_WAIT:
    case VKP_CHAIN_ADDRESS_SIGNAL: {
        auto *address = static_cast<uint64_t *>(cmar_queue_alloc_command_memory(q, sizeof(uint64_t)));
        if (!address)
            return VKP_ERROR_HOST_MEMORY;
        *address = chain->payload | 1u;
        const cmar_handle_list list = { 1, address };
        ret = chain->kind == VKP_CHAIN_ADDRESS_WAIT
                  ? cmar_enqueue_soft_job_0b(q, x, dependencies, &list, out)
                  : cmar_enqueue_soft_job_0c(q, x, dependencies, &list, out);
        break;
    }
    default:
        return VKP_OK;                  /* nothing to submit */
    }
    return ret == CMAR_OK ? VKP_OK : ret;
}

int vkp_queue_update_stages(vkp_queue_submit_state *state, vkp_job_chain *chain,
                            cmar_event *event, cmar_event **table, uint32_t table_size)
{
    const uint32_t S = chain->stream_mask, F = chain->flags_mask;
    const uint32_t SF = S | F;
    int status = VKP_OK;
    for (uint32_t i = 0; i < VKP_STAGE_CLASS_COUNT && status == VKP_OK; ++i) {
        if (!(S & (1u << i)))
            continue;
        vkp_stage_entry *e = &state->stages[i];
        if ((F & (1u << i)) || !e->lastEvent || e->settled) {
            vkpp_hold(&e->lastEvent, event);
        } else {
            cmar_event *both[2] = { e->lastEvent, event };
            cmar_event *merged = nullptr;
            status = vkpp_merge(state, both, 2, CMAR_DEP_ORDER, &merged);
            if (status == VKP_OK) {
                cmar_event_release(e->lastEvent);
                e->lastEvent = merged;
            }
        }
        e->settled = 0;
    }

    cmar_event *waits[VKP_STAGE_CLASS_COUNT] = {};
    uint8_t settled[VKP_STAGE_CLASS_COUNT];
    for (uint32_t j = 0; j < VKP_STAGE_CLASS_COUNT && status == VKP_OK; ++j) {
        vkp_stage_entry *ej = &state->stages[j];
        cmar_event *list[VKPP_MAX_GATHER];
        uint32_t count = 0;
        settled[j] = ej->settled;
        bool drop_old = false;
        if (chain->stage_word & (1u << j)) {
            vkpp_gather(list, &count, event);
            if (ej->lastEvent == event)
                settled[j] = 1;
            drop_old = (SF & (1u << j)) != 0;
        }
        const uint32_t D = chain->dependency_words[j];
        for (uint32_t l = 0; l < VKP_STAGE_CLASS_COUNT; ++l) {
            if (!(D & (1u << l)))
                continue;
            const vkp_stage_entry *el = &state->stages[l];
            bool appended = false;
            if (el->lastEvent && !el->settled) {
                vkpp_gather(list, &count, el->lastEvent);
                appended = true;
                if (l == j)
                    settled[j] = 1;
                if ((S & (1u << l)) && (SF & (1u << j)))
                    drop_old = true;
            }
            if (el->waitEvent && l != j && !(appended && (S & (1u << l))))
                vkpp_gather(list, &count, el->waitEvent);
        }
        if (ej->waitEvent && !drop_old)
            vkpp_gather(list, &count, ej->waitEvent);
        status = vkpp_merge(state, list, count, CMAR_DEP_ORDER, &waits[j]);
    }
    if (status != VKP_OK) {
        for (cmar_event *w : waits)
            cmar_event_release(w);
        cmar_event_release(event);
        return status;
    }
    for (uint32_t j = 0; j < VKP_STAGE_CLASS_COUNT; ++j) {
        cmar_event_release(state->stages[j].waitEvent);
        state->stages[j].waitEvent = waits[j];
        state->stages[j].settled = settled[j];
    }
    vkp_job_chain_set_query_slot_events(chain, event);
    if (chain->event_index >= 0 && (uint32_t)chain->event_index < table_size) {
        cmar_event_release(table[chain->event_index]);
        table[chain->event_index] = event;
    } else {
        cmar_event_release(event);
    }
    return VKP_OK;
}

/* Drops the events of every class that have completed. */
static void vkpp_drop_completed(vkp_queue_submit_state *state)
{
    for (vkp_stage_entry &e : state->stages) {
        if (e.lastEvent && !vkpp_pending(e.lastEvent)) {
            cmar_event_release(e.lastEvent);
            e.lastEvent = nullptr;
            e.settled = 0;
        }
        if (e.waitEvent && !vkpp_pending(e.waitEvent)) {
            cmar_event_release(e.waitEvent);
            e.waitEvent = nullptr;
            e.settled = 0;
        }
    }
}

static void vkpp_sem_wait(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

/* What one vkp_queue_submit_recorders call hands every chain. */
struct vkpp_batch {
    cmar_event **table;
    uint32_t table_size;
    cmar_dependency_list *const *waits;
    const uint64_t *requirements;   /* {count, entries}, or null */
    const uint64_t *without_page;   /* the same without the presentation's page */
    cmar_event **events;            /* the chains' events, for the caller's out event */
    uint32_t event_count;
};

static int vkpp_submit_recorder(vkp_queue_submit_state *state, vkp_command_recorder *recorder,
                                vkpp_batch *batch)
{
    vkp_command_recorder_prepare_submit(recorder);
    for (vkp_job_chain *chain = recorder->first_chain; chain; chain = chain->next) {
        cmar_dependency_list *dependencies = nullptr;
        int status = vkp_queue_chain_dependencies(state, chain, batch->table, batch->table_size,
                                                  &dependencies, batch->waits);
        if (status != VKP_OK)
            return status;
        /* Only fragment, compute and transfer work touches the page. */
        const uint64_t *requirements =
            batch->without_page && !(chain->stream_mask & 0xEu) ? batch->without_page
                                                                 : batch->requirements;
        cmar_event *event = nullptr;
        status = vkpp_submit_chain(state, chain, &dependencies, requirements, &event);
        if (dependencies)
            cmar_dependency_list_release(dependencies);
        if (status != VKP_OK) {
            cmar_event_release(event);
            return status;
        }
        if (!event)
            continue;                   /* a kind that submits nothing */
        if (batch->events) {
            cmar_event_retain(event);
            batch->events[batch->event_count++] = event;
        }
        status = vkp_queue_update_stages(state, chain, event, batch->table, batch->table_size);
        if (status != VKP_OK)
            return status;
    }
    return VKP_OK;
}

/* The requirement list of a submission: {count, entries} in the queue's
 * command memory, external entries marked written, then the presentation's
 * page; `*without_page` is a copy without that page. 0 or 2. */
static int vkpp_requirements(vkp_queue_submit_state *state, uint8_t present,
                             const uint64_t *external, uint32_t external_count,
                             const uint64_t **list, const uint64_t **without_page)
{
    *list = *without_page = nullptr;
    const bool page = present && state->extraPage;
    const uint32_t entries = external_count + (page ? 1u : 0u);
    if (entries == 0)
        return VKP_OK;
    const size_t bytes = (size_t)(entries + 1) * sizeof(uint64_t);
    auto *words = static_cast<uint64_t *>(cmar_queue_alloc_command_memory(state->queue, bytes));
    if (!words)
        return VKP_ERROR_HOST_MEMORY;
    words[0] = entries;
    for (uint32_t i = 0; i < external_count; ++i)
        words[1 + i] = external[i] | 1u;
    if (page) {
        words[entries] = state->extraPageHandle.gpu_va & ~uint64_t(4095);
        /* A list of its own: the executor reads it when the command runs. */
        auto *copy = static_cast<uint64_t *>(
            cmar_queue_alloc_command_memory(state->queue, bytes - sizeof(uint64_t)));
        if (!copy)
            return VKP_ERROR_HOST_MEMORY;
        memcpy(copy, words, bytes - sizeof(uint64_t));
        copy[0] = entries - 1;
        *without_page = copy;
    }
    *list = words;
    return VKP_OK;
}

int vkp_queue_submit_recorders(vkp_queue_submit_state *state, vkp_command_recorder *const *recorders,
                               uint32_t count, uint8_t present,
                               cmar_dependency_list *const *waits, const uint64_t *external,
                               uint32_t external_count, cmar_event **out)
{
    if (out)
        *out = nullptr;
    vkpp_batch batch = {};
    batch.waits = waits;
    state->presentPending = present;
    int status = vkpp_requirements(state, present, external, external_count, &batch.requirements,
                                   &batch.without_page);
    if (status != VKP_OK)
        return status;
    vkpp_drop_completed(state);
    uint32_t passes = 1, chains = 0;
    for (uint32_t r = 0; r < count; ++r) {
        if (recorders[r]->subpass_count > passes)
            passes = recorders[r]->subpass_count;
        chains += recorders[r]->chain_count;
    }
    batch.table_size = 2 * passes;
    cmar_event *local[VKPP_STACK_ENTRIES] = {};
    batch.table = local;
    cmem_heap *heap = &vkpp_queue_of(state)->device->context.hostHeap;
    if (batch.table_size > VKPP_STACK_ENTRIES) {
        batch.table = static_cast<cmar_event **>(cmem_heap_alloc(heap, batch.table_size * sizeof(void *)));
        if (!batch.table)
            return VKP_ERROR_HOST_MEMORY;
        memset(batch.table, 0, batch.table_size * sizeof(void *));
    }
    if (out && chains) {
        batch.events = static_cast<cmar_event **>(cmem_heap_alloc(heap, chains * sizeof(void *)));
        if (!batch.events)
            status = VKP_ERROR_HOST_MEMORY;
    }
    /* Chains of all queues of the device go to the back end one submission
     * at a time. */
    vkpp_sem_wait(&state->backend->submission);
    /* Ids left by a submission that failed half-way go back first. */
    if (status == VKP_OK && state->pendingSlotCount)
        status = vkp_queue_release_pending_slots(state);
    for (uint32_t r = 0; r < count && status == VKP_OK; ++r) {
        status = vkpp_submit_recorder(state, recorders[r], &batch);
        for (uint32_t i = 0; i < batch.table_size; ++i) {
            cmar_event_release(batch.table[i]);
            batch.table[i] = nullptr;
        }
    }
    if (state->pendingSlotCount) {
        /* Regions whose releasing chain was not submitted: the queue runs
         * dry and they go back now. */
        const int released = vkp_queue_release_pending_slots(state);
        if (status == VKP_OK)
            status = released;
    }
    sem_post(&state->backend->submission);
    if (status == VKP_OK && out)
        status = vkpp_merge(state, batch.events, batch.event_count, CMAR_DEP_PROPAGATE, out);
    for (uint32_t i = 0; i < batch.event_count; ++i)
        cmar_event_release(batch.events[i]);
    cmem_heap_free(batch.events);
    if (batch.table != local)
        cmem_heap_free(batch.table);
    return status;
}

/* ---- Signals and fences ---------------------------------------------------------- */

/* One event for all work of the classes so far, with a reference (null:
 * everything has completed). */
static int vkpp_classes_event(vkp_queue_submit_state *state, uint32_t classes, cmar_event **out)
{
    cmar_event *list[VKPP_MAX_GATHER];
    uint32_t count = 0;
    for (uint32_t i = 0; i < VKP_STAGE_CLASS_COUNT; ++i) {
        if (!(classes & (1u << i)))
            continue;
        vkp_stage_entry *e = &state->stages[i];
        for (cmar_event **slot : { &e->lastEvent, &e->waitEvent }) {
            if (*slot && !vkpp_pending(*slot)) {
                cmar_event_release(*slot);
                *slot = nullptr;
                e->settled = 0;
            }
            vkpp_gather(list, &count, *slot);
        }
    }
    return vkpp_merge(state, list, count, CMAR_DEP_ORDER, out);
}

int vkp_queue_export_fence_fd(vkp_queue_submit_state *state, base_fence_record *record,
                              const cmar_dependency_list *dependencies)
{
    cmar_slot_set *slots = cmar_slot_set_create(vkpp_ctx(state));
    auto *block = static_cast<cmar_fence_block *>(
        cmar_queue_alloc_command_memory(state->queue, sizeof(cmar_fence_block)));
    if (!slots || !block) {
        if (slots)
            cmar_slot_set_release(slots);
        return VKP_ERROR_HOST_MEMORY;
    }
    memset(block, 0, sizeof(*block));
    block->value = reinterpret_cast<uintptr_t>(record);
    block->type = 1;
    cmar_slot_set_put(slots, 2, block);
    cmar_slot_set_put(slots, 1, &state->exportSem);
    cmar_event *event = nullptr;
    int ret = cmar_enqueue_command(state->queue, state->executor, nullptr, dependencies, nullptr,
                                   slots, &event);
    cmar_slot_set_release(slots);
    if (ret != CMAR_OK)
        return VKP_ERROR_HOST_MEMORY;
    cmar_event_release(event);
    ret = cmar_queue_flush(state->queue);
    if (ret != CMAR_OK)
        return VKP_ERROR_FAILED;
    /* Posted once the kernel has the command and has made the descriptor. */
    vkpp_sem_wait(&state->exportSem);
    return VKP_OK;
}

/* A sync file that signals when `event` (or, with none, nothing) has. */
static int vkpp_export_after(vkp_queue_submit_state *state, cmar_event *event,
                             base_fence_record *record)
{
    if (!state->hasStream)
        return VKP_ERROR_FAILED;
    cmar_dependency_list *dependencies = nullptr;
    if (event) {
        dependencies = cmar_dependency_list_create(vkpp_ctx(state));
        if (!dependencies || cmar_dependency_list_add(dependencies, event, CMAR_DEP_ORDER) != CMAR_OK) {
            if (dependencies)
                cmar_dependency_list_release(dependencies);
            return VKP_ERROR_HOST_MEMORY;
        }
    }
    base_stream_get_fence_fd(&state->fenceRecord.stream_fd, record);
    int status = vkp_queue_export_fence_fd(state, record, dependencies);
    if (dependencies)
        cmar_dependency_list_release(dependencies);
    if (status == VKP_OK && record->fence_fd < 0)
        status = VKP_ERROR_FAILED;
    if (status != VKP_OK)
        base_fence_close(&record->fence_fd);
    return status;
}

int vkp_queue_signal_semaphore(vkp_queue_submit_state *state, uint32_t classes,
                               vkp_semaphore_payload *payload)
{
    cmar_event *event = nullptr;
    int status = vkpp_classes_event(state, classes, &event);
    if (status != VKP_OK)
        return status;
    if (!payload->syncFdMode) {
        vkp_semaphore_payload_set_event(payload, event);
        return VKP_OK;
    }
    base_fence_record record = { BASE_FD_NONE, BASE_FD_NONE };
    status = vkpp_export_after(state, event, &record);
    cmar_event_release(event);
    if (status == VKP_OK)
        vkp_semaphore_payload_install_fd(payload, record);
    return status;
}

int vkp_queue_wait_and_export_fence(vkp_queue_submit_state *state, uint32_t count,
                                    vkp_semaphore_payload *const *payloads, int32_t *fd)
{
    cmar_dependency_list *dependencies = cmar_dependency_list_create(vkpp_ctx(state));
    if (!dependencies)
        return VKP_ERROR_HOST_MEMORY;
    int status = VKP_OK;
    bool any = false;
    for (uint32_t i = 0; i < count && status == VKP_OK; ++i) {
        cmar_event *event = nullptr;
        if (payloads[i]->hasFd)
            status = vkpp_enqueue_fd_wait(state, vkp_semaphore_payload_take_fd(payloads[i]), &event);
        else
            event = vkp_semaphore_payload_take_event(payloads[i]);
        if (event) {
            if (cmar_dependency_list_add(dependencies, event, CMAR_DEP_ORDER) != CMAR_OK)
                status = VKP_ERROR_HOST_MEMORY;
            any = true;
            cmar_event_release(event);
        }
    }
    if (status == VKP_OK && !state->hasStream)
        status = VKP_ERROR_FAILED;
    if (status == VKP_OK) {
        base_fence_record record = { BASE_FD_NONE, BASE_FD_NONE };
        base_stream_get_fence_fd(&state->fenceRecord.stream_fd, &record);
        status = vkp_queue_export_fence_fd(state, &record, any ? dependencies : nullptr);
        if (status == VKP_OK)
            *fd = base_fence_dup(&record.fence_fd);
        base_fence_close(&record.fence_fd);
    }
    cmar_dependency_list_release(dependencies);
    return status;
}

int vkp_queue_finish_submit(vkp_queue_submit_state *state, vkp_fence *fence)
{
    int status = VKP_OK;
    if (fence && !fence->payload.syncFdMode) {
        cmar_event *event = nullptr;
        if (cmar_enqueue_barrier(state->queue, 0, nullptr, nullptr, &event) != CMAR_OK)
            return VKP_ERROR_HOST_MEMORY;
        __atomic_store_n(&fence->payload.state, 1, __ATOMIC_RELEASE);
        __atomic_add_fetch(&fence->payload.completions, 1, __ATOMIC_ACQ_REL);
        if (cmar_event_add_callback(event, vkpp_fence_completion, &fence->payload, 0) != CMAR_OK) {
            __atomic_sub_fetch(&fence->payload.completions, 1, __ATOMIC_RELEASE);
            status = VKP_ERROR_HOST_MEMORY;
        }
        cmar_event_release(event);
    } else if (fence) {
        cmar_event *event = nullptr;
        status = vkpp_classes_event(state, 0xFFFFFFFFu, &event);
        base_fence_record record = { BASE_FD_NONE, BASE_FD_NONE };
        if (status == VKP_OK)
            status = vkpp_export_after(state, event, &record);
        cmar_event_release(event);
        if (status == VKP_OK) {
            const int32_t fd = base_fence_dup(&record.fence_fd);
            base_fence_close(&record.fence_fd);
            if (fd >= 0)
                vkp_sync_payload_import_temporary(&fence->payload, fd);
        }
    }
    if (status != VKP_OK)
        return status;
    return cmar_queue_flush(state->queue) == CMAR_OK ? VKP_OK : VKP_ERROR_FAILED;
}

/* ---- The entry point ------------------------------------------------------------ */

/* A deferred command buffer replayed into a recorder of its own for this
 * submission: VK_SUCCESS with *out set, or the failure of the replay (its
 * recorder is then gone). */
static VkResult vkpp_replay(vkp_command_buffer *cb, vkp_command_recorder **out)
{
    vkp_command_buffer record;
    vkp_command_buffer_init(&record);
    VkResult result = vkp_command_buffer_prepare_replay(&record, cb);
    if (result == VK_SUCCESS)
        result = record.error;
    if (result == VK_SUCCESS)
        *out = vkp_command_buffer_take_recorder(&record);
    vkp_command_buffer_term(&record);
    return result;
}

static void vkpp_replayed_done(void *, int32_t, void *data)
{
    vkp_replayed_recorder_destroy(static_cast<vkp_command_recorder *>(data));
}

static void vkpp_destroy_after_queue(vkp_queue_submit_state *state, vkp_command_recorder *recorder)
{
    cmar_event *event = nullptr;
    if (cmar_enqueue_barrier(state->queue, 0, nullptr, nullptr, &event) == CMAR_OK &&
        cmar_event_add_callback(event, vkpp_replayed_done, recorder, 0) == CMAR_OK) {
        cmar_event_release(event);
        return;
    }
    /* No completion to hang it on: wait for the queue's work here. */
    cmar_event_release(event);
    (void)cmar_queue_finish(state->queue);
    vkp_replayed_recorder_destroy(recorder);
}

VkResult vkp_queue_submit(vkp_queue *queue, const VkSubmitInfo *batches, uint32_t count,
                          vkp_fence *fence)
{
    vkp_queue_submit_state *state = &queue->submit;
    if (fence)
        fence->lastSubmitState = state;
    const vkp_host_allocator *a = &queue->device->context.objectAllocator;
    for (uint32_t b = 0; b < count; ++b) {
        const VkSubmitInfo *batch = &batches[b];
        /* The device-group submit info keeps the layout and structure type
         * it had as an experimental extension. */
        const VkDeviceGroupSubmitInfoKHR *group = nullptr;
        for (auto *s = static_cast<const VkBaseInStructure *>(batch->pNext); s; s = s->pNext)
            if (s->sType == VK_STRUCTURE_TYPE_DEVICE_GROUP_SUBMIT_INFO_KHR)
                group = reinterpret_cast<const VkDeviceGroupSubmitInfoKHR *>(s);
        for (uint32_t w = 0; w < batch->waitSemaphoreCount; ++w) {
            vkp_semaphore *s = vkp_semaphore_from_handle(batch->pWaitSemaphores[w]);
            int status = vkp_queue_wait_semaphore(state, &s->payload,
                                                  vkp_stage_classes(batch->pWaitDstStageMask[w]));
            if (status != VKP_OK)
                return vkp_result_from_status(status);
        }
        if (batch->commandBufferCount != 0) {
            /* The recorders to submit, then those replayed for this batch. */
            vkp_command_recorder *local[2 * VKPP_STACK_ENTRIES];
            vkp_command_recorder **list = local;
            const uint32_t count = batch->commandBufferCount;
            if (count > VKPP_STACK_ENTRIES) {
                list = static_cast<vkp_command_recorder **>(a->pfnAllocation(
                    a->pUserData, (size_t)count * 2 * sizeof(void *), 8, a->scope));
                if (!list)
                    return VK_ERROR_OUT_OF_HOST_MEMORY;
            }
            vkp_command_recorder **replays = list + count;
            uint32_t n = 0, replayed = 0;
            int status = VKP_OK;
            VkResult result = VK_SUCCESS;
            for (uint32_t c = 0; c < batch->commandBufferCount && result == VK_SUCCESS; ++c) {
                if (group && c < group->commandBufferCount && group->pCommandBufferDeviceMasks[c] == 0)
                    continue;
                vkp_command_buffer *cb = vkp_command_buffer_from_handle(batch->pCommandBuffers[c]);
                if (!cb->deferred_list) {
                    list[n++] = cb->recorder;
                    continue;
                }
                result = vkpp_replay(cb, &list[n]);
                if (result == VK_SUCCESS)
                    replays[replayed++] = list[n++];
            }
            if (result == VK_SUCCESS && n)
                status = vkp_queue_submit_recorders(state, list, n, 0, nullptr, nullptr, 0,
                                                    nullptr);
            /* Each replay's recorder goes once everything submitted so far
             * on the queue is done (also when the submission failed). */
            for (uint32_t r = 0; r < replayed; ++r)
                vkpp_destroy_after_queue(state, replays[r]);
            if (list != local)
                a->pfnFree(a->pUserData, list);
            if (result != VK_SUCCESS)
                return result;
            if (status != VKP_OK)
                return vkp_result_from_status(status);
        }
        for (uint32_t s = 0; s < batch->signalSemaphoreCount; ++s) {
            vkp_semaphore *sem = vkp_semaphore_from_handle(batch->pSignalSemaphores[s]);
            int status = vkp_queue_signal_semaphore(state, 0xFFFFFFFFu, &sem->payload);
            if (status != VKP_OK)
                return vkp_result_from_status(status);
        }
    }
    return vkp_result_from_status(vkp_queue_finish_submit(state, fence));
}

VKP_EXPORT VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t submitCount,
                                             const VkSubmitInfo *pSubmits, VkFence fence)
{
    vkp_queue *q = vkp_queue_from_handle(queue);
    vkp_fence *f = reinterpret_cast<vkp_fence *>(fence);
    /* Work that faulted on the GPU loses the queue as a failed submission
     * does: nothing more is submitted to it. */
    if (vkp_queue_check_lost(q))
        return VK_ERROR_DEVICE_LOST;
    if (submitCount == 0 && !f)
        return VK_SUCCESS;
    /* With no batches the fence still signals only after the queue's earlier
     * work, through the barrier vkp_queue_submit ends with. */
    VkResult result = vkp_queue_submit(q, pSubmits, submitCount, f);
    if (result != VK_SUCCESS) {
        q->lost = 1;
        return VK_ERROR_DEVICE_LOST;
    }
    return VK_SUCCESS;
}
