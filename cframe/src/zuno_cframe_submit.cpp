/* Event writes and chain submission: timer writes at the front and end of
 * chains, the flush's submit callback, the frame's submission of a chain,
 * and objects kept alive until the batch's fragment work is done. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

namespace {

inline cframe_job_header *hdr(uint8_t *job)
{
    return reinterpret_cast<cframe_job_header *>(job);
}

// CPU and GPU use the same number for a job's address, so links can be followed directly. Address
// 0 becomes a null pointer, which ends the walks over a chain.
inline uint8_t *job_at(uint64_t address)
{
    return reinterpret_cast<uint8_t *>((uintptr_t)address);
}

inline uint64_t address_of(const uint8_t *job)
{
    return (uint64_t)(uintptr_t)job;
}

/* A zeroed write-value job of the time stamp at `target`; 0 or the
 * allocator's status. */
int cframep_write_value_job(cframe_manager *manager, uint64_t target, uint8_t **out)
{
    cmem_hmem_handle h;
    const int status = cmem_transient2_alloc(&manager->frame->memory.gpu_alloc_1, &h,
                                             sizeof(cframe_write_value_job), 6);
    if (status != 0)
        return status;
    cframe_write_value_job *job = reinterpret_cast<cframe_write_value_job *>((uintptr_t)h.gpu_va);
    // Clearing the job leaves its link, index and dependencies at zero; the placing functions set
    // just the ones they need.
    memset(job, 0, sizeof(*job));
    job->header.type = CFRAME_JOB_WRITE_VALUE;
    job->target = target;
    job->value_kind = 2;
    *out = reinterpret_cast<uint8_t *>(job);
    return CFRAME_OK;
}

/* A write into a chain record: in front of its head or after its last job,
 * with an index above every index of the chain. */
int cframep_write_into_record(cframe_chain_record *record, uint8_t *job, int at_front)
{
    // A record without jobs is refused, as there is neither a head to go before nor a tail to go
    // after.
    uint8_t *head = job_at(record->job_chain);
    if (!head)
        return CFRAME_ERROR_INVALID;
    uint8_t *last = head;
    uint32_t highest = hdr(head)->index;
    // A single walk finds both the last job and the highest index. Chain order and index order can
    // differ, so the last job's index may not be the highest.
    for (uint8_t *x = job_at(hdr(head)->next); x; x = job_at(hdr(x)->next)) {
        last = x;
        if (hdr(x)->index > highest)
            highest = hdr(x)->index;
    }
    // A highest index of 7 gives 8. At 65535 the remainder is 0 and numbering restarts at 1, so
    // index 0 is never handed out.
    const uint16_t index = (uint16_t)(highest % 0xFFFFu + 1u);
    hdr(job)->index = index;
    // In front, the old head is made to wait for the new job, and the record must then start at
    // the new job. At the end, the new job waits for the last one.
    if (at_front) {
        hdr(head)->dependency[0] = index;
        hdr(job)->next = record->job_chain;
        record->job_chain = address_of(job);
    } else {
        hdr(job)->dependency[0] = hdr(last)->index;
        hdr(last)->next = address_of(job);
    }
    return CFRAME_OK;
}

/* A write into the manager's main chain (or its window) with the running
 * index. */
void cframep_write_into_chains(cframe_manager *manager, uint8_t *job, int at_front)
{
    cframe_job_chains *chains = &manager->job_chains;
    cframe_chain *main = &chains->chains[CFRAME_CHAIN_MAIN];
    // This is the index the new job will get, so the job queued just before it carries n - 1.
    const uint32_t n = main->next_index;
    bool into_window = false;
    // The window is chosen only if its tail holds the previous index and the main tail does not.
    // With n at 6, a main tail of 3 and a window tail of 5 select the window. Here at_front does
    // not move the job to the head; it only rules out the window.
    if (!at_front && !(main->tail && hdr(main->tail)->index == n - 1) && main->window_tail &&
        hdr(main->window_tail)->index == n - 1)
        into_window = true;
    /* A job placed nowhere would be lost: with neither tail holding the
     * previous index it goes after the main tail, which the GPU runs. */
    hdr(job)->next = 0;
    if (into_window) {
        hdr(main->window_tail)->next = address_of(job);
        main->window_tail = job;
        main->window_count++;
    } else {
        if (main->tail)
            hdr(main->tail)->next = address_of(job);
        else
            main->head = job;
        main->tail = job;
    }
    hdr(job)->index = (uint16_t)n;
    cframe_job_chains_forget_index(chains, n);
    // The job waits for the one numbered just before it. Index 1 has no predecessor, so its
    // dependency stays zero.
    if (n > 1)
        hdr(job)->dependency[0] = (uint16_t)(n - 1);
    // Indices have 16 bits. The job that takes 65535 is marked as a barrier and numbering restarts
    // at 1.
    if (n >= 0xFFFFu) {
        hdr(job)->flags |= CFRAME_JOB_FLAG_BARRIER;
        main->next_index = 1;
    } else {
        main->next_index = n + 1;
    }
    // The prepass chain draws from the same numbering, so its counter must follow or both chains
    // would hand out the same index.
    chains->chains[CFRAME_CHAIN_PREPASS].next_index = main->next_index;
}

/* Timer writes of a chain on `slot`; whether any record took part is
 * added to the requirement word. */
int cframep_add_timer_writes(cframe_manager *manager, uint32_t slot, cframe_chain_record *record)
{
    int status = CFRAME_OK;
    bool took_part = false;
    // Going backwards nests the fragment writes. With two entries the chain becomes start 0, start
    // 1, the work, end 1, end 0, so the first entry encloses the second.
    for (uint32_t i = manager->event_write_count; i-- > 0 && status == CFRAME_OK;) {
        const cframe_event_write &w = manager->event_writes[i];
        if (slot == 1) {
            if (!w.flags)
                continue;
            took_part = true;
            status = cframep_append_event_write(manager, record, w.fragment_start, 0, 1);
            if (status == CFRAME_OK)
                status = cframep_append_event_write(manager, record, w.fragment_end, 0, 0);
        } else if (w.flags & 1u) {
            // An entry with bit 1 set also counts as taking part, although no compute end is
            // written for it.
            took_part = true;
            if (!(w.flags & 2u))
                status = cframep_append_event_write(manager, record, w.compute_end, 0, 0);
        }
    }
    if (took_part)
        record->requirements |= CFRAME_REQ_TIMER;
    // Slot 1 is the last user of the list and empties it even after a failure. Slot 0 leaves it in
    // place, so the compute chain has to be submitted before the fragment chain.
    if (slot == 1 && manager->event_write_count) {
        memset(manager->event_writes, 0, manager->event_write_count * sizeof(cframe_event_write));
        manager->event_write_count = 0;
    }
    return status;
}

int cframep_run_submit_callback(cframe_manager *manager, uint32_t slot)
{
    cmar_dependency_list *deps = cframe_frame_get_dependency_list(manager->frame, slot);
    cmar_slot_set *set = cframe_frame_get_slot_set(manager->frame, slot);
    if (!deps || !set)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    manager->submit_callback(manager->submit_callback_data, deps, set, manager->submit_callback_arg);
    return CFRAME_OK;
}

} // namespace

int cframep_append_event_write(cframe_manager *manager, cframe_chain_record *record, uint64_t target, uint32_t word,
                               int at_front)
{
    ZUNO_UNUSED(word);
    uint8_t *job = nullptr;
    int status = cframep_write_value_job(manager, target, &job);
    if (status != CFRAME_OK)
        return status;
    // A record means a chain that is already closed off for submission; null means the manager's
    // own chain, which is still being recorded and uses the running index.
    if (record)
        status = cframep_write_into_record(record, job, at_front);
    else
        cframep_write_into_chains(manager, job, at_front);
    if (status == CFRAME_OK)
        manager->state = CFRAME_STATE_RECORDED;
    return status;
}

int cframep_append_event_writes(cframe_manager *manager)
{
    for (uint32_t i = 0; i < manager->event_write_count; ++i) {
        const cframe_event_write &w = manager->event_writes[i];
        // Only entries with bit 0 set and bit 1 clear get a write here. They stay in the list
        // because the chain submissions still read them.
        if ((w.flags & 3u) != 1u)
            continue;
        const int status = cframep_append_event_write(manager, nullptr, w.main_write, 0, 1);
        if (status != CFRAME_OK)
            return status;
    }
    return CFRAME_OK;
}

int cframep_submit_chain(cframe_manager *manager, uint32_t slot, cframe_chain_record *record, cmar_event **out,
                         uint32_t submit_flags)
{
    if (out)
        *out = nullptr;
    // Timer writes go in first, since they must be part of the record when it is submitted. The
    // callback still runs if they fail, but then nothing is submitted and the timer status is
    // returned ahead of the callback's.
    const int timers = cframep_add_timer_writes(manager, slot, record);
    int status = CFRAME_OK;
    if (manager->submit_callback && manager->submit_callback_slot == slot && !(submit_flags & 1u))
        status = cframep_run_submit_callback(manager, slot);
    if (timers != CFRAME_OK)
        return timers;
    if (status != CFRAME_OK)
        return status;
    return cframe_frame_submit(manager->frame, slot, record, out, submit_flags);
}

int cframep_submit_fragment_chain(cframe_manager *manager, cframe_chain_record *record, cmar_event **out,
                                  uint32_t submit_flags)
{
    return cframep_submit_chain(manager, 1, record, out, submit_flags);
}

int cframep_submit_compute_chain(cframe_manager *manager, cframe_job_chains *chains)
{
    int status = cframep_collect_slot_dependencies(manager, 0);
    if (status == CFRAME_OK)
        status = cframe_job_chains_finish(chains);
    uint8_t *head = chains->chains[CFRAME_CHAIN_MAIN].head;
    // An empty chain succeeds without a submission, and the submit callback does not run for it.
    if (status == CFRAME_OK && head) {
        cframe_chain_record *record = cframe_job_chains_new_record(chains, head);
        if (!record) {
            status = CFRAME_ERROR_OUT_OF_MEMORY;
        } else {
            // Assigned before the timer writes, which add their own bit to this word; the reverse
            // order would erase it.
            record->requirements = CFRAME_REQ_VERTEX_TILER;
            status = cframep_add_timer_writes(manager, 0, record);
            if (manager->submit_callback && manager->submit_callback_slot == 0) {
                const int s = cframep_run_submit_callback(manager, 0);
                // The callback runs even after a timer failure, and the earlier error is the one
                // kept.
                if (status == CFRAME_OK)
                    status = s;
            }
            if (status == CFRAME_OK)
                status = cframe_frame_submit(manager->frame, 0, record, nullptr, 0);
        }
    }
    // Reached on every path, so jobs of a failed submission are not sent again with the next
    // chain.
    cframe_job_chains_reset_main(chains);
    return status;
}

void cframep_release_callback(void *event, int32_t status, void *object)
{
    ZUNO_UNUSED(event);
    ZUNO_UNUSED(status);
    // The reference is dropped whatever status the event reports, since failed work also no longer
    // needs the object.
    if (object)
        cutils_refcount_release(static_cast<cutils_refcount *>(object));
}

// Takes over the caller's reference and releases it on every path. An error means only that the
// release could not be tied to the done event; the caller must not release the object again.
int cframep_release_after_fragment_work(cframe_manager *manager, cutils_refcount *object)
{
    cmar_event *done = cframe_frame_get_done_event(manager->frame);
    int status = CFRAME_ERROR_OUT_OF_MEMORY;
    if (done) {
        status = cmar_event_add_callback(done, cframep_release_callback, object, CMAR_EVENT_COMPLETE);
        if (status == 0)
            return CFRAME_OK;
    }
    // Without a callback the release happens here, so the queue is flushed and the last event
    // waited for first. The wait is skipped if the flush fails or there is no event.
    cmar_event *last = cframe_frame_get_last_event(manager->frame);
    if (cframe_frame_flush_queue(manager->frame) == 0 && last)
        cmar_events_wait(1, &last);
    cframep_release_callback(nullptr, 0, object);
    return status;
}
