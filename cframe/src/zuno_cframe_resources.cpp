/* Frame resource tracking: what the GPU work of a frame reads and writes is
 * kept alive with the frame slot that submits the work, its access is
 * recorded on the resource's dependency tracker (so that the work waits for
 * pending writers and later users wait for it), and its external memory is
 * collected per chain into the external-resource array the kernel receives
 * with the chain. */
#include "cframe/src/zuno_cframe_priv.h"

#include "gles/dependency_tracker/zuno_cdeps.h"

namespace {

inline cframe_resource_list *list_of(cframe_manager *m, uint32_t slot)
{
    return &m->resources[slot == 1 ? 1 : 0];
}

/* External handles of an instance asked with room for this many first. */
constexpr uint32_t INLINE_HANDLES = 4;

} // namespace

int32_t cframe_slot_tracker_kind(uint32_t slot)
{
    return slot == 0 ? CDEPS_KIND_FRAME_SLOT0 : slot == 1 ? CDEPS_KIND_FRAME_SLOT1 : CDEPS_KIND_FRAME_LATE;
}

/* ---- Resource lists ---- */

int cframep_resource_list_add(cframe_manager *m, const uint64_t *handles, uint32_t count, uint32_t slot,
                              uint32_t write)
{
    cframe_resource_list *list = list_of(m, slot);
    if (list->count + count > list->capacity) {
        const uint64_t capacity = 2 * (list->capacity > count ? list->capacity : (uint64_t)count);
        cframe_resource_entry *entries = static_cast<cframe_resource_entry *>(
            cframep_alloc_fails() || capacity > SIZE_MAX / sizeof(cframe_resource_entry)
                ? nullptr
                : cmem_heap_alloc(cmem_cctx_default_heap(m->ctx), (size_t)capacity * sizeof(cframe_resource_entry)));
        if (!entries)
            return CFRAME_ERROR_OUT_OF_MEMORY;
        if (list->count)
            memcpy(entries, list->entries, (size_t)list->count * sizeof(cframe_resource_entry));
        cmem_heap_free(list->entries);
        list->entries = entries;
        list->capacity = capacity;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t e = 0;
        while (e < list->count && list->entries[e].handle != handles[i])
            ++e;
        if (e < list->count) {
            if (write)
                list->entries[e].write = 1; /* a read never clears it */
        } else {
            list->entries[list->count++] = { handles[i], write ? 1u : 0u, 0 };
        }
    }
    return CFRAME_OK;
}

int cframep_resource_list_add_instance(cframe_manager *m, cobj_surface_instance *instance, uint32_t slot,
                                       uint32_t write)
{
    uint64_t inline_handles[INLINE_HANDLES];
    uint32_t count = cobj_surface_instance_get_external_handles(instance, inline_handles, INLINE_HANDLES);
    if (count <= INLINE_HANDLES)
        return count ? cframep_resource_list_add(m, inline_handles, count, slot, write) : CFRAME_OK;
    uint64_t *handles = static_cast<uint64_t *>(
        cframep_alloc_fails() ? nullptr : cmem_heap_alloc(cmem_cctx_default_heap(m->ctx), count * sizeof(uint64_t)));
    if (!handles)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    const uint32_t again = cobj_surface_instance_get_external_handles(instance, handles, count);
    const int status = cframep_resource_list_add(m, handles, again < count ? again : count, slot, write);
    cmem_heap_free(handles);
    return status;
}

int cframep_collect_slot_dependencies(cframe_manager *m, uint32_t slot)
{
    const cframe_resource_list *list = list_of(m, slot);
    if (list->count == 0)
        return CFRAME_OK;
    cmar_slot_set *set = cframe_frame_get_slot_set(m->frame, slot);
    uint64_t *words = nullptr;
    if (set && !cframep_alloc_fails())
        words = static_cast<uint64_t *>(
            cmar_queue_alloc_command_memory(m->frame->queue, (size_t)(list->count + 2) * sizeof(uint64_t)));
    if (!words)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    /* {count, handles}: bit 0 of a handle says the chain writes the memory. */
    words[0] = list->count;
    for (uint64_t i = 0; i < list->count; ++i)
        words[1 + i] = list->entries[i].handle | (list->entries[i].write ? 1u : 0u);
    return cmar_slot_set_put(set, 0, words);
}

/* ---- Resources of the frame's work ---- */

int cframe_manager_use_resource(cframe_manager *m, uint32_t slot, uint32_t write, cobj_surface_instance *instance,
                                cdeps_tracker *tracker, uint32_t track)
{
    if (!instance)
        return CFRAME_ERROR_INVALID;
    bool tagged = false;
    /* The frame's own attachments are read by its pass tile by tile before
     * it writes them: that read is no other work the write must avoid (a
     * tag would renew the attachment under the frame at its flush). */
    const bool own = slot == 1 && cframe_manager_is_attachment_tracker(m, tracker);
    if (tracker && track && !(own && !write)) {
        /* A resource no one is using gets a tag instead of a record: a
         * later CPU write renews it rather than waiting for this frame. */
        const bool idle = tracker->read_count == 0 && tracker->write_count == 0;
        if (write) {
            if (tracker->tag == 0 || (tracker->tag == 1 && idle))
                cdeps_tracker_set_tag(tracker, 2);
        } else if (idle && tracker->tag <= 1) {
            if (tracker->tag == 0)
                cdeps_tracker_set_tag(tracker, 1);
            tagged = true;
        }
    }
    /* Fragment reads live until the fragment work has finished. */
    const uint32_t chosen = !write && slot == 1 ? 3 : slot;
    int status = cframe_frame_keep(m->frame, &instance->ref, chosen);
    if (status != CFRAME_OK)
        return status;
    if (!write && tracker && m->frame->batch && tracker->last_read_event &&
        tracker->last_read_event == m->frame->batch->slot_events[chosen])
        return CFRAME_OK; /* already recorded */
    status = cframep_resource_list_add_instance(m, instance, slot, write);
    if (status != CFRAME_OK || tagged || !tracker)
        return status;
    /* The pass records its own attachments itself. */
    if (own)
        return CFRAME_OK;
    cmar_event *event = cframe_frame_get_event(m->frame, chosen);
    if (!event)
        return CFRAME_ERROR_INVALID;
    return cframe_frame_track_access(m->frame, tracker, m, write, slot, event, cframe_slot_tracker_kind(chosen));
}

namespace {

inline bool idle(const cdeps_tracker *tracker)
{
    return tracker->read_count == 0 && tracker->write_count == 0;
}

inline bool idle_at_read_tag(const cdeps_tracker *tracker)
{
    return tracker->tag == 1 && idle(tracker);
}

constexpr uint32_t KEPT_USES = sizeof(cframe_manager::kept_reads) / sizeof(cframe_manager::kept_reads[0]);

/* `use` is the one kept in its place of the list, in this batch. */
inline bool kept_again(const cframe_manager::cframe_kept_use &kept, const cframe_resource_use &use,
                       const cframe_frame_batch *batch)
{
    return batch && use.tracker && use.instance && kept.serial == batch->serial && kept.instance == use.instance &&
           kept.tracker == use.tracker && kept.slot == use.slot;
}

/* Recording a read again would only keep the instance once more (the
 * batch keeps it already): the tracker is idle at the tag of a read, or
 * it holds the read of the batch's event and would not be tagged. */
inline bool read_again_changes_nothing(const cdeps_tracker *tracker, const cframe_frame_batch *batch, uint32_t slot)
{
    if (idle_at_read_tag(tracker))
        return true;
    const cmar_event *event = batch->slot_events[slot == 1 ? 3 : slot];
    return event && tracker->last_read_event == event && !(idle(tracker) && tracker->tag <= 1);
}

} // namespace

int cframe_manager_use_resources_read(cframe_manager *m, const cframe_resource_use *uses, uint32_t count)
{
    /* A read kept with the batch already whose tracker needs nothing new
     * (no external memory to list, the tag set or the read recorded): the
     * same read again in that batch is done. */
    for (uint32_t i = 0; i < count; ++i) {
        const cframe_resource_use &use = uses[i];
        const cframe_frame_batch *batch = m->frame->batch;
        if (i < KEPT_USES && kept_again(m->kept_reads[i], use, batch) &&
            read_again_changes_nothing(use.tracker, batch, use.slot))
            continue;
        const int status = cframe_manager_use_resource(m, use.slot, 0, use.instance, use.tracker, 1);
        if (status != CFRAME_OK)
            return status;
        if (i < KEPT_USES) {
            const bool kept = use.tracker && !use.instance->external &&
                              read_again_changes_nothing(use.tracker, m->frame->batch, use.slot);
            m->kept_reads[i] = { use.instance, use.tracker, kept ? m->frame->batch->serial : 0, use.slot };
        }
    }
    return CFRAME_OK;
}

int cframe_manager_use_resources_write(cframe_manager *m, const cframe_resource_use *uses, uint32_t count)
{
    /* The same write again in the batch that kept it, into internal memory
     * of another slot than the fragment work's (whose attachments the pass
     * records): with the tag a write's and the tracker holding the write
     * settled, recording it again would find nothing to flush or wait
     * for. */
    for (uint32_t i = 0; i < count; ++i) {
        const cframe_resource_use &use = uses[i];
        const cframe_frame_batch *batch = m->frame->batch;
        if (i < KEPT_USES && kept_again(m->kept_writes[i], use, batch) && batch->slot_events[use.slot] &&
            use.tracker->tag != 0 && !(use.tracker->tag == 1 && idle(use.tracker)) &&
            cdeps_tracker_write_recorded(use.tracker, batch->slot_events[use.slot], m,
                                         cframe_slot_tracker_kind(use.slot), use.slot == 0))
            continue;
        const int status = cframe_manager_use_resource(m, use.slot, 1, use.instance, use.tracker, 1);
        if (status != CFRAME_OK)
            return status;
        if (i < KEPT_USES) {
            const bool kept = use.tracker && !use.instance->external && use.slot != 1 && use.slot < CFRAME_SLOTS;
            m->kept_writes[i] = { use.instance, use.tracker, kept ? m->frame->batch->serial : 0, use.slot };
        }
    }
    return CFRAME_OK;
}

int cframe_manager_keep(cframe_manager *m, cutils_refcount *object)
{
    return cframe_frame_keep(m->frame, object, 3);
}

int cframe_manager_keep_list(cframe_manager *m, cutils_refcount *const *objects, uint32_t count)
{
    /* Equal draws keep the same program and blend descriptors draw after
     * draw: once a batch is enough. */
    constexpr uint32_t KEPT = sizeof(m->kept_list.objects) / sizeof(m->kept_list.objects[0]);
    const cframe_frame_batch *batch = m->frame->batch;
    bool kept = batch && m->kept_list.serial == batch->serial && m->kept_list.count == count;
    for (uint32_t i = 0; kept && i < count; ++i)
        kept = m->kept_list.objects[i] == objects[i];
    if (kept || count == 0)
        return CFRAME_OK;
    m->kept_list.serial = 0;
    /* A keep-alive block holds at most this many of one list. */
    for (uint32_t done = 0; done < count; done += CFRAME_KEEPALIVE_ENTRIES) {
        const uint32_t n = count - done < CFRAME_KEEPALIVE_ENTRIES ? count - done : CFRAME_KEEPALIVE_ENTRIES;
        const int status = cframe_frame_keep_list(m->frame, objects + done, n, 3);
        if (status != CFRAME_OK)
            return status;
    }
    if (count <= KEPT) {
        m->kept_list.serial = m->frame->batch->serial;
        m->kept_list.count = count;
        memcpy(m->kept_list.objects, objects, count * sizeof(*objects));
    }
    return CFRAME_OK;
}

int cframe_manager_track_fragment_access(cframe_manager *m, cdeps_tracker *tracker, cmar_event *event,
                                         uint32_t write)
{
    return cframe_frame_track_access(m->frame, tracker, m, write, 1, event, CDEPS_KIND_FRAME_SLOT1);
}

int cframe_manager_get_frame_event(cframe_manager *m, uint32_t slot, cmar_event **out)
{
    cmar_event *event = cframe_frame_get_event(m->frame, slot);
    if (event)
        cmar_event_retain(event);
    *out = event;
    return event ? CFRAME_OK : CFRAME_ERROR_OUT_OF_MEMORY;
}
