/* Trackers and frame managers: finding the other managers whose queued
 * work touches a resource, flushing them (all prepared before any runs),
 * then making new work depend on the pending events; and the copy-write
 * operations whose flushes are prepared in one call and run in another. */
#include "gles/dependency_tracker/src/zuno_cdeps_priv.h"

namespace {

// Allocation callback of the dictionaries: `user` is the heap cdepsp_dicts_init gave them, so
// their storage comes from the common context's CDEPS heap.
void *cdepsp_dict_alloc(void *user, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(user), size);
}

/* Another frame manager's work that has not been handed to the back end. */
bool cdepsp_foreign_queued(const cdeps_access_entry *e, cframe_manager *manager)
{
    // Only a live event still in the QUEUED state counts, as later states have left the frame
    // already. Entries of kind OUTSIDE, such as the CPU copies, are recorded without a frame
    // manager and have nothing to flush.
    if (!cdeps_event_live(e->event) || cmar_event_get_status(e->event) != CMAR_EVENT_QUEUED ||
        e->kind == CDEPS_KIND_OUTSIDE)
        return false;
    cframe_manager *owner = cdeps_entry_manager(e);
    // An entry without an owner is not foreign. With a null `manager`, every entry that has an
    // owner is.
    return owner && owner != manager;
}

/* Looks without removing anything. */
bool cdepsp_list_has_foreign(const cdeps_access_block *block, cframe_manager *manager)
{
    // A set bit in free_mask means a free slot, counted from the top: entry 0 is bit 15. With a
    // mask of 0x3fff only entries 0 and 1 are looked at; the rest may hold stale data.
    for (; block; block = block->next)
        for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES; ++k)
            if ((block->free_mask & (0x8000u >> k)) == 0 && cdepsp_foreign_queued(&block->entries[k], manager))
                return true;
    return false;
}

// Covers the descendants but not `t` itself, whose own lists the callers test first. With `reads`
// false only the write lists are searched.
bool cdepsp_subtree_has_foreign(const cdeps_tracker *t, cframe_manager *manager, bool reads)
{
    for (const cdeps_tracker *c = t->children; c; c = c->sibling) {
        if (c->write_count && cdepsp_list_has_foreign(c->writes, manager))
            return true;
        if (reads && c->read_count && cdepsp_list_has_foreign(c->reads, manager))
            return true;
        // Descends whatever the child's own counts are, since these say nothing about entries
        // further down.
        if (cdepsp_subtree_has_foreign(c, manager, reads))
            return true;
    }
    return false;
}

/* The flush a manager's combined access kind asks for. */
cdeps_flush_args cdepsp_flush_args(int32_t kind)
{
    // The kind comes from cdepsp_combine_kind, so one flush has to satisfy all of a manager's
    // entries. The default covers FRAME_LATE and any other kind.
    switch (kind) {
    case CDEPS_KIND_FRAME_SLOT0:
        return { 0, 0, 0, 1 };
    case CDEPS_KIND_FRAME_SLOT1:
        return { 1, 0, 0, 0 };
    default:
        return { 1, 0, 1, 0 };
    }
}

// Keeps the more demanding of two kinds: SLOT0 gives way to anything, SLOT1 only to LATE, and LATE
// stays. The order of the entries therefore does not matter: SLOT0, LATE, SLOT1 and SLOT1, SLOT0,
// LATE both end as LATE.
int32_t cdepsp_combine_kind(int32_t stored, int32_t seen)
{
    if (stored == CDEPS_KIND_FRAME_SLOT0)
        return seen;
    if (stored == CDEPS_KIND_FRAME_SLOT1 && seen == CDEPS_KIND_FRAME_LATE)
        return CDEPS_KIND_FRAME_LATE;
    return stored;
}

// Argument of cdepsp_collect: `kinds` maps each owning manager to its combined kind, and `manager`
// is the one to leave out, or null to leave out none.
struct collect_data {
    cutils_ptrdict *kinds;
    cframe_manager *manager;
};

// Walk callback that gathers the managers to flush. It only fills the dictionary and flushes
// nothing, so the tracker's lists do not change under the walk.
int cdepsp_collect(cdeps_access_entry *e, void *data)
{
    collect_data *d = static_cast<collect_data *>(data);
    cframe_manager *owner = cdeps_entry_manager(e);
    if (!owner || (d->manager && owner == d->manager) || cdeps_event_user_status(e->event) <= 0 ||
        cmar_event_get_status(e->event) != CMAR_EVENT_QUEUED || e->kind == CDEPS_KIND_OUTSIDE)
        return 0;
    void *stored = nullptr;
    int32_t kind = e->kind;
    // The kind itself is stored in the value pointer, so no block is needed per entry. A lookup
    // result of 0 means the manager was met before; merging the kinds then leaves it with one
    // flush, however many entries it has.
    if (cutils_ptrdict_lookup(d->kinds, (uintptr_t)owner, &stored) == 0)
        kind = cdepsp_combine_kind((int32_t)(intptr_t)stored, kind);
    return cutils_ptrdict_insert(d->kinds, (uintptr_t)owner, (void *)(intptr_t)kind);
}

// Argument of cdepsp_depend: `event` is the access being recorded and `manager` the frame manager
// it belongs to, null for a copy.
struct depend_data {
    cmar_dependency_list *deps;
    cmar_event *event;
    cframe_manager *manager;
    uint32_t added; /* dependencies added */
};

int cdepsp_depend(cdeps_access_entry *e, void *data)
{
    depend_data *d = static_cast<depend_data *>(data);
    // A job that touches the resource twice meets its own event here; depending on it would make
    // the job wait for itself.
    if (e->event == d->event)
        return 0;
    /* The caller's own job, still queued, is ordered by its own frame. */
    if (d->manager && cdeps_entry_manager(e) == d->manager && cdeps_event_effective_status(e->event) > 2)
        return 0;
    // cdepsp_core reads this count to learn whether the access had to wait for anything.
    d->added++;
    return cmar_dependency_list_add(d->deps, e->event, CMAR_DEP_ORDER);
}

/* Frees every prepared operation, running each first with `execute`;
 * returns the last failed execution's status or 0. */
int cdepsp_ops_finish(cutils_ptrdict *ops, bool execute)
{
    const cdeps_frame_ops *fo = cdepsp_frame_ops();
    int result = 0;
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, ops);
    uintptr_t key;
    void *op;
    while (cutils_ptrdict_iter_next(&it, &key, &op) == 0) {
        if (execute) {
            // A failed flush does not stop the loop: the others still run and each operation is
            // freed. Results of 0, 5, 0 give 5.
            int r = fo->flush_execute(op);
            if (r != 0)
                result = r;
        }
        fo->flush_free(op);
    }
    // The values now point to freed operations, so the entries must go before the dictionary is
    // used again.
    cutils_ptrdict_clear(ops);
    return result;
}

/* Prepares one flush per collected manager into `ops`; on a failure frees
 * what was prepared and returns false. */
bool cdepsp_ops_prepare(cutils_ptrdict *kinds, cutils_ptrdict *ops)
{
    // Works through all managers before any flush is executed; cdepsp_ops_finish does the
    // executing afterwards.
    const cdeps_frame_ops *fo = cdepsp_frame_ops();
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, kinds);
    uintptr_t key;
    void *value;
    while (cutils_ptrdict_iter_next(&it, &key, &value) == 0) {
        const cdeps_flush_args args = cdepsp_flush_args((int32_t)(intptr_t)value);
        void *op = fo->flush_prepare(reinterpret_cast<cframe_manager *>(key), &args);
        // An operation that could not be inserted is not in `ops`, so it is freed here, while
        // cdepsp_ops_finish frees the earlier ones without running them.
        if (!op || cutils_ptrdict_insert(ops, key, op) != 0) {
            if (op)
                fo->flush_free(op);
            cdepsp_ops_finish(ops, false);
            return false;
        }
    }
    return true;
}

// The common signature of cdeps_tracker_add_read and cdeps_tracker_add_write, which lets
// cdepsp_core record either kind of access.
typedef int (*add_fn)(cdeps_tracker *, cmar_event *, cframe_manager *, int32_t);

/* Collect the other managers, flush them, then record. */
int cdepsp_core(cdeps_tracker *t, cmar_dependency_list *deps, cmar_event *event, cframe_manager *manager,
                int32_t kind, bool include_readers, bool flush, bool record, add_fn add)
{
    // These belong to this call alone, unlike the tracker's scratch dictionaries, which carry a
    // copy write from its begin to its commit.
    cutils_ptrdict kinds, ops;
    cdepsp_dicts_init(t->ctx, &kinds, &ops);
    // Put back before returning, so that a nested call on the same tracker does not lose the outer
    // call's manager.
    cframe_manager *saved = t->scratch_manager;
    t->scratch_manager = manager;

    collect_data cd = { &kinds, manager };
    int status = cdeps_tracker_for_each_writer(t, cdepsp_collect, &cd);
    if (status == 0 && include_readers)
        status = cdeps_tracker_for_each_reader(t, cdepsp_collect, &cd);
    // Nested calls come with `flush` false: they still collect and record, but leave the flushing
    // to the outermost call.
    if (status == 0 && flush && kinds.live) {
        if (!cdepsp_ops_prepare(&kinds, &ops))
            status = 3;
        else
            status = cdepsp_ops_finish(&ops, true);
    }
    bool settled = false;
    if (status == 0 && record) {
        // Dependencies are gathered after the flushes and before `add` changes the lists, so the
        // walk sees the earlier accesses and not a list already updated for this one.
        depend_data dd = { deps, event, manager, 0 };
        status = cdeps_tracker_for_each_writer(t, cdepsp_depend, &dd);
        if (status == 0 && include_readers)
            status = cdeps_tracker_for_each_reader(t, cdepsp_depend, &dd);
        if (status == 0)
            status = add(t, event, manager, kind);
        // Only a write can settle, as only writes include the readers. One foreign manager or one
        // added dependency is enough to prevent it.
        settled = status == 0 && include_readers && !kinds.live && dd.added == 0;
    }
    cutils_ptrdict_term(&kinds);
    cutils_ptrdict_term(&ops);
    t->scratch_manager = saved;
    // Reached on failure and for plain flushes too, so the bound managers are told in those cases
    // as well.
    cdeps_tracker_mark_frame_attachments(t, manager);
    if (settled) {
        /* Nothing to flush or wait for: every entry of the tree is the
         * write's own event or another queued job of its manager. The same
         * write again finds the same entries, and while they are all still
         * queued it would collect, flush and depend on nothing. */
        const cframe_owner_link *link = cdepsp_frame_ops()->peek_owner_link(manager);
        // The slot is stored plus one because 0 means that no write is settled: entry 2 becomes 3.
        // Only the first block of the write list is searched, and without a match the mark stays
        // as it was.
        for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES; ++k) {
            const cdeps_access_entry &e = t->writes->entries[k];
            if ((t->writes->free_mask & (0x8000u >> k)) == 0 && e.event == event && e.kind == kind && e.link == link)
                t->settled_write = (uint8_t)(k + 1);
        }
    }
    return status;
}

// Both tests are needed: the user status must be above zero, so neither complete (0) nor failed
// (negative), and the event must not have left the QUEUED state.
bool cdepsp_queued(const cmar_event *event)
{
    return cdeps_event_user_status(event) > 0 && cmar_event_get_status(event) == CMAR_EVENT_QUEUED;
}

/* The fast path of cdepsp_core for a repeated write: see settled_write.
 * Ancestors' and descendants' entries leave this tracker's mark alone, so
 * the tree must be this tracker alone; with no attachment binding the
 * marks at the end have nobody to tell. The manager's other jobs met then
 * must all still be queued: one submitted since would be waited for. */
bool cdepsp_write_settled(const cdeps_tracker *t, cmar_event *event, cframe_manager *manager, int32_t kind)
{
    if (!t->settled_write || t->parent || t->descendant_read_count || t->descendant_write_count ||
        t->attachment.event)
        return false;
    // The remembered slot is only a hint: its event, kind and owner link are compared again before
    // it is believed.
    const cdeps_access_entry &e = t->writes->entries[t->settled_write - 1];
    if (e.event != event || e.kind != kind || e.link != cdepsp_frame_ops()->peek_owner_link(manager) ||
        !cdepsp_queued(event))
        return false;
    for (const cdeps_access_block *block : { t->reads, t->writes })
        for (; block; block = block->next)
            for (uint32_t used = ~(uint32_t)block->free_mask & 0xffffu; used; used &= used - 1) {
                // Bit 15 is entry 0, hence the subtraction. A free_mask of 0x3fff gives `used`
                // 0xc000, whose lowest set bit, 14, is entry 1; the next, 15, is entry 0.
                const cmar_event *other = block->entries[15 - __builtin_ctz(used)].event;
                if (other != event && !cdepsp_queued(other))
                    return false;
            }
    return true;
}

// Tells the manager bound in the attachment binding that another party has touched the resource.
// Without an event, a link or valid flags there is nobody to tell.
void cdepsp_mark_one(const cdeps_tracker *t, cframe_manager *manager)
{
    if (!t->attachment.event || t->attachment.flags > 7 || !t->attachment.link)
        return;
    const cdeps_frame_ops *fo = cdepsp_frame_ops();
    cframe_manager *bound = fo->link_manager(t->attachment.link);
    // The link may no longer lead to a manager. The manager making the access needs no notice
    // about itself, and a completed event ends the binding's interest.
    if (!bound || bound == manager || cdeps_event_effective_status(t->attachment.event) == 0)
        return;
    // Each flag bit causes its own call, so flags of 5 make two: one for bit 1 and one for bit 4,
    // the only one to pass the colour index.
    if (t->attachment.flags & 1)
        fo->mark_attachment_changed(bound, 1, 0);
    if (t->attachment.flags & 2)
        fo->mark_attachment_changed(bound, 0, 0);
    if (t->attachment.flags & 4)
        fo->mark_attachment_changed(bound, 2, t->attachment.colour_index);
}

// Leaves out `t` itself, which cdeps_tracker_mark_frame_attachments handles before it comes here.
void cdepsp_mark_subtree(const cdeps_tracker *t, cframe_manager *manager)
{
    for (const cdeps_tracker *c = t->children; c; c = c->sibling) {
        cdepsp_mark_one(c, manager);
        cdepsp_mark_subtree(c, manager);
    }
}

} // namespace

void cdepsp_dicts_init(cctx_context *ctx, cutils_ptrdict *kinds, cutils_ptrdict *ops)
{
    // Without a context both dictionaries are set up with a null heap.
    cmem_heap *heap = ctx ? &ctx->cdeps.heap : nullptr;
    cutils_ptrdict_init(kinds, heap, cdepsp_dict_alloc, cmem_heap_free);
    cutils_ptrdict_init(ops, heap, cdepsp_dict_alloc, cmem_heap_free);
}

// Changes nothing, so it can decide cheaply whether the collecting and flushing path is needed.
// Ancestors count as well as descendants, because a write to either overlaps this resource.
int cdeps_tracker_has_foreign_queued_write(cdeps_tracker *tracker, cframe_manager *manager)
{
    for (cdeps_tracker *a = tracker->parent; a; a = a->parent)
        if (a->write_count && cdepsp_list_has_foreign(a->writes, manager))
            return 1;
    if (tracker->write_count && cdepsp_list_has_foreign(tracker->writes, manager))
        return 1;
    return tracker->descendant_write_count && cdepsp_subtree_has_foreign(tracker, manager, false) ? 1 : 0;
}

// The same search with reads included, for an access that will overwrite the resource and so must
// also wait for its readers.
int cdeps_tracker_has_foreign_queued_access(cdeps_tracker *tracker, cframe_manager *manager)
{
    for (cdeps_tracker *a = tracker->parent; a; a = a->parent) {
        if (a->write_count && cdepsp_list_has_foreign(a->writes, manager))
            return 1;
        if (a->read_count && cdepsp_list_has_foreign(a->reads, manager))
            return 1;
    }
    if (tracker->write_count && cdepsp_list_has_foreign(tracker->writes, manager))
        return 1;
    if (tracker->read_count && cdepsp_list_has_foreign(tracker->reads, manager))
        return 1;
    if (tracker->descendant_read_count || tracker->descendant_write_count)
        return cdepsp_subtree_has_foreign(tracker, manager, true) ? 1 : 0;
    return 0;
}

int cdeps_tracker_record_access(cdeps_tracker *tracker, cmar_dependency_list *deps, cmar_event *event,
                                cframe_manager *manager, int32_t kind)
{
    // Only the outermost call sets and clears `busy`. A call that finds it set came from within
    // another and must neither flush again nor clear the flag too early.
    const bool outer = !tracker->busy;
    tracker->busy = 1;
    int status;
    // With no foreign queued write there is nothing to flush, so the read just depends on the
    // writers and is added. Other readers are ignored, as reads need no order among themselves.
    if (!cdeps_tracker_has_foreign_queued_write(tracker, manager)) {
        depend_data dd = { deps, event, manager, 0 };
        status = cdeps_tracker_for_each_writer(tracker, cdepsp_depend, &dd);
        if (status == 0)
            status = cdeps_tracker_add_read(tracker, event, manager, kind);
    } else {
        status = cdepsp_core(tracker, deps, event, manager, kind, false, outer, true, cdeps_tracker_add_read);
    }
    if (outer)
        tracker->busy = 0;
    return status;
}

int cdeps_tracker_record_write(cdeps_tracker *tracker, cmar_dependency_list *deps, cmar_event *event,
                               cframe_manager *manager, int32_t kind)
{
    // Neither shortcut is given `deps`, so when one of them applies the dependency list stays as
    // it was.
    if (cdepsp_write_settled(tracker, event, manager, kind) ||
        cdepsp_write_over_finished(tracker, event, manager, kind))
        return 0;
    const bool outer = !tracker->busy;
    tracker->busy = 1;
    // A write must follow earlier reads as well as writes, hence include_readers is true.
    int status = cdepsp_core(tracker, deps, event, manager, kind, true, outer, true, cdeps_tracker_add_write);
    if (outer)
        tracker->busy = 0;
    return status;
}

int cdeps_tracker_write_recorded(cdeps_tracker *tracker, cmar_event *event, cframe_manager *manager, int32_t kind,
                                 int frame_slot)
{
    // For the frame slot the stored binding must already hold this event; otherwise the caller has
    // to go through the full recording and binding.
    if (frame_slot && tracker->frame.event != event)
        return 0;
    if (!cdepsp_write_settled(tracker, event, manager, kind))
        return 0;
    /* What the binding would do while it holds the event, which is
     * queued: the mark of the manager it was bound for, the write flag. */
    if (frame_slot) {
        const cdeps_frame_ops *fo = cdepsp_frame_ops();
        if (tracker->frame.link && fo->link_manager(tracker->frame.link) == manager)
            fo->set_tracker_mark(manager);
        tracker->frame_write = 1;
    }
    return 1;
}

// Prepares for the CPU overwriting the resource: foreign queued readers and writers are both
// flushed. Nothing is recorded, so the dependency list, event and add function may be null.
int cdeps_tracker_prepare_cpu_access(cdeps_tracker *tracker, cframe_manager *manager)
{
    // A flush in progress on this tracker already holds `busy`; returning 0 ends the recursion.
    if (tracker->busy)
        return 0;
    tracker->busy = 1;
    int status = 0;
    if (cdeps_tracker_has_foreign_queued_access(tracker, manager))
        status = cdepsp_core(tracker, nullptr, nullptr, manager, CDEPS_KIND_OUTSIDE, true, true, false, nullptr);
    tracker->busy = 0;
    return status;
}

// The counterpart for reading: only foreign queued writes are flushed, since pending reads do not
// conflict.
int cdeps_tracker_flush_for_frame_manager(cdeps_tracker *tracker, cframe_manager *manager)
{
    if (tracker->busy)
        return 0;
    tracker->busy = 1;
    int status = 0;
    if (cdeps_tracker_has_foreign_queued_write(tracker, manager))
        status = cdepsp_core(tracker, nullptr, nullptr, manager, CDEPS_KIND_OUTSIDE, false, true, false, nullptr);
    tracker->busy = 0;
    return status;
}

void cdeps_tracker_mark_frame_attachments(cdeps_tracker *tracker, cframe_manager *manager)
{
    cdepsp_mark_one(tracker, manager);
    // Skips the walk over the children when no descendant holds a write.
    if (tracker->descendant_write_count)
        cdepsp_mark_subtree(tracker, manager);
}

/* ---- Bindings to the frames that use the resource ---- */

namespace {

/* Replaces a stored reference to `manager`'s owner link. */
void cdepsp_rebind_link(cframe_owner_link **slot, cframe_manager *manager)
{
    // The slot owns the reference from get_owner_link; the one it held before is given back here.
    const cdeps_frame_ops *fo = cdepsp_frame_ops();
    if (*slot)
        fo->release_owner_link(*slot);
    *slot = fo->get_owner_link(manager);
}

void cdepsp_rebind_event(cmar_event **slot, cmar_event *event)
{
    // Retained first, so storing the event the slot already holds cannot drop its last reference.
    cmar_event_retain(event);
    if (*slot)
        cmar_event_release(*slot);
    *slot = event;
}

} // namespace

void cdeps_tracker_set_attachment_binding(cdeps_tracker *tracker, cmar_event *event, cframe_manager *manager,
                                          uint8_t colour_index, uint32_t flags)
{
    const cdeps_frame_ops *fo = cdepsp_frame_ops();
    // The same event from the same manager adds to the flags: 1 and then 2 leaves 3. From another
    // manager the link is replaced and the flags start afresh.
    if (event && event == tracker->attachment.event) {
        if (tracker->descendant_write_count)
            cdeps_tracker_mark_frame_attachments(tracker, manager);
        if (tracker->attachment.link == fo->peek_owner_link(manager)) {
            tracker->attachment.flags |= flags;
        } else {
            cdepsp_rebind_link(&tracker->attachment.link, manager);
            tracker->attachment.flags = flags;
        }
    } else {
        // Must come before the slots change, because marking reads the old event, link and flags
        // to find whom to tell.
        cdeps_tracker_mark_frame_attachments(tracker, manager);
        if (event)
            cdepsp_rebind_event(&tracker->attachment.event, event);
        else if (tracker->attachment.event) {
            cmar_event_release(tracker->attachment.event);
            tracker->attachment.event = nullptr;
        }
        cdepsp_rebind_link(&tracker->attachment.link, manager);
        tracker->attachment.flags = flags;
    }
    tracker->attachment.colour_index = colour_index;
}

// True when cdeps_tracker_set_attachment_binding would change nothing and mark nobody. The stored
// flags may hold more than was asked: 3 satisfies 2, but not 4.
int cdeps_tracker_attachment_binding_holds(const cdeps_tracker *tracker, const cmar_event *event,
                                           cframe_manager *manager, uint8_t colour_index, uint32_t flags)
{
    return event && event == tracker->attachment.event && tracker->descendant_write_count == 0 &&
           tracker->attachment.link == cdepsp_frame_ops()->peek_owner_link(manager) &&
           (tracker->attachment.flags & flags) == flags && tracker->attachment.colour_index == colour_index;
}

void cdeps_tracker_set_frame_binding(cdeps_tracker *tracker, cframe_manager *manager, cmar_event *event,
                                     uint8_t write)
{
    const cdeps_frame_ops *fo = cdepsp_frame_ops();
    cmar_event *stored = tracker->frame.event;
    // The mark needs a queued event bound for the same manager and a write on at least one side;
    // two reads in a row set none. It is tested before the binding is replaced below.
    if (stored && (write || tracker->frame_write) && cdeps_event_user_status(stored) > 0 &&
        cmar_event_get_status(stored) == CMAR_EVENT_QUEUED && tracker->frame.link &&
        fo->link_manager(tracker->frame.link) == manager)
        fo->set_tracker_mark(manager);
    // With an unchanged event both references stay as they are and only the write flag is updated.
    if (stored != event) {
        cdepsp_rebind_event(&tracker->frame.event, event);
        cdepsp_rebind_link(&tracker->frame.link, manager);
    }
    tracker->frame_write = write;
}

/* ---- Copy writes ---- */

int cdeps_tracker_begin_copy_write(cdeps_tracker *tracker, cmar_dependency_list *deps, cmar_event *event)
{
    // Starts from empty scratch dictionaries. After a return of 0 the prepared flushes wait in
    // scratch_ops, and the caller must end with either commit or abandon; after an error it calls
    // neither.
    cutils_ptrdict_clear(&tracker->scratch_kinds);
    cutils_ptrdict_clear(&tracker->scratch_ops);
    tracker->scratch_manager = nullptr;
    collect_data cd = { &tracker->scratch_kinds, nullptr };
    int status = cdeps_tracker_for_each_writer(tracker, cdepsp_collect, &cd);
    if (status == 0 && tracker->scratch_kinds.live &&
        !cdepsp_ops_prepare(&tracker->scratch_kinds, &tracker->scratch_ops))
        status = CMAR_ERROR_OUT_OF_MEMORY;
    // The kinds are used up once the operations exist; only scratch_ops has to last until the
    // second call.
    cutils_ptrdict_term(&tracker->scratch_kinds);
    if (status != 0)
        return status;
    depend_data dd = { deps, event, nullptr, 0 };
    status = cdeps_tracker_for_each_writer(tracker, cdepsp_depend, &dd);
    if (status != 0) {
        /* The prepared flushes still run: their frames were already ended
         * in preparation. */
        cdepsp_ops_finish(&tracker->scratch_ops, true);
        cutils_ptrdict_term(&tracker->scratch_ops);
    }
    return status;
}

int cdeps_tracker_commit_copy_write(cdeps_tracker *tracker, cmar_event *event)
{
    /* The copy replaces every access of the subtree; the ancestors' counts
     * follow so that they never disagree with their descendants. */
    cdeps_tracker_reset(tracker);
    // The copy's own write is in the tracker before the flushes run, so whatever looks at the
    // tracker during them finds it.
    int status = cdeps_tracker_add_write(tracker, event, nullptr, CDEPS_KIND_OUTSIDE);
    // Runs even if adding the write failed, since the frames were ended in preparation.
    int flushed = cdepsp_ops_finish(&tracker->scratch_ops, true);
    cutils_ptrdict_term(&tracker->scratch_ops);
    // A null manager matches no bound one, so none is left out as the access's own.
    cdeps_tracker_mark_frame_attachments(tracker, nullptr);
    // A flush failure hides a failed add: 5 from the flush and 2 from the add return 5.
    return flushed != 0 ? flushed : status;
}

void cdeps_tracker_abandon_copy_write(cdeps_tracker *tracker, int execute)
{
    // With `execute` zero the flushes are only freed. cdepsp_copy_instance passes 1 when its
    // enqueue fails, so the prepared work still reaches execution.
    cdepsp_ops_finish(&tracker->scratch_ops, execute != 0);
    cutils_ptrdict_term(&tracker->scratch_ops);
}
