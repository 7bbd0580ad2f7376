/* Dependency trackers: the read and write lists of a resource, their
 * blocks, purges, the tree of trackers with its descendant counts, walks,
 * CPU waits, resets and detach. */
#include <string.h>

#include "gles/dependency_tracker/src/zuno_cdeps_priv.h"

/* ---- Frame-manager operations ---- */

namespace {

cframe_owner_link *cdepsp_no_link(cframe_manager *)
{
    return nullptr;
}
void cdepsp_no_release(cframe_owner_link *) {}
cframe_manager *cdepsp_no_manager(cframe_owner_link *)
{
    return nullptr;
}
void *cdepsp_no_flush(cframe_manager *, const cdeps_flush_args *)
{
    return nullptr;
}
int cdepsp_no_execute(void *)
{
    return 0;
}
void cdepsp_no_free(void *) {}
void cdepsp_no_mark(cframe_manager *, uint32_t, uint32_t) {}
void cdepsp_no_tracker_mark(cframe_manager *) {}

const cdeps_frame_ops cdepsp_default_ops = {
    cdepsp_no_link,  cdepsp_no_link,    cdepsp_no_release, cdepsp_no_manager,      cdepsp_no_flush,
    cdepsp_no_execute, cdepsp_no_free, cdepsp_no_mark,    cdepsp_no_tracker_mark,
};

const cdeps_frame_ops *cdepsp_ops = &cdepsp_default_ops;

} // namespace

void cdeps_set_frame_ops(const cdeps_frame_ops *ops)
{
    __atomic_store_n(&cdepsp_ops, ops ? ops : &cdepsp_default_ops, __ATOMIC_RELEASE);
}

const cdeps_frame_ops *cdepsp_frame_ops(void)
{
    return __atomic_load_n(&cdepsp_ops, __ATOMIC_ACQUIRE);
}

cframe_manager *cdeps_entry_manager(const cdeps_access_entry *entry)
{
    return entry->link ? cdepsp_frame_ops()->link_manager(entry->link) : nullptr;
}

/* ---- Blocks and entries ---- */

namespace {

enum list_kind { READS = 0, WRITES = 1 };

void cdepsp_block_init(cdeps_access_block *block, uint8_t embedded)
{
    memset(block, 0, sizeof(*block));
    block->free_mask = 0xffff;
    block->embedded = embedded;
    for (uint8_t i = 0; i < CDEPS_BLOCK_ENTRIES; ++i)
        block->entries[i].index = i;
}

inline bool cdepsp_entry_used(const cdeps_access_block *block, unsigned k)
{
    return (block->free_mask & (0x8000u >> k)) == 0;
}

cdeps_access_block **cdepsp_head(cdeps_tracker *t, list_kind which)
{
    return which == READS ? &t->reads : &t->writes;
}

/* Adds signed deltas to the descendant counts of every ancestor. */
void cdepsp_ancestors_add(cdeps_tracker *t, int reads, int writes)
{
    if (!reads && !writes)
        return;
    for (cdeps_tracker *a = t->parent; a; a = a->parent) {
        a->descendant_read_count = (uint16_t)(a->descendant_read_count + reads);
        a->descendant_write_count = (uint16_t)(a->descendant_write_count + writes);
    }
}

/* Drops the entry's references and frees its slot (the block is settled by
 * the caller). */
void cdepsp_entry_remove(cdeps_tracker *t, cdeps_access_block *block, cdeps_access_entry *entry)
{
    cmar_event *event = entry->event;
    cframe_owner_link *link = entry->link;
    entry->event = nullptr;
    entry->link = nullptr;
    block->free_mask = (uint16_t)(block->free_mask | (0x8000u >> entry->index));
    t->settled_write = 0;
    if (t->last_read_event == event)
        t->last_read_event = nullptr;
    cmar_event_release(event);
    if (link)
        cdepsp_frame_ops()->release_owner_link(link);
}

/* After entries of `*pp`'s block were removed: a wholly free pool block goes
 * back to the pool, a wholly free embedded block moves to the front. Returns
 * true when the block left position `pp` (the caller must not advance). */
bool cdepsp_block_settle(cdeps_access_block **head, cdeps_access_block **pp)
{
    cdeps_access_block *block = *pp;
    if (block->free_mask != 0xffff)
        return false;
    if (!block->embedded) {
        *pp = block->next;
        cmem_pool_free(block);
        return true;
    }
    if (pp == head)
        return false;
    *pp = block->next;
    block->next = *head;
    *head = block;
    return true;
}

/* Finds or makes a free entry at the front of the list; null when no block
 * can be had. */
cdeps_access_entry *cdepsp_entry_alloc(cdeps_tracker *t, list_kind which)
{
    cdeps_access_block **head = cdepsp_head(t, which);
    cdeps_access_block *front = *head;
    if (front->free_mask == 0) {
        cdeps_access_block **pp = &front->next;
        while (*pp && (*pp)->free_mask == 0)
            pp = &(*pp)->next;
        if (*pp) {
            cdeps_access_block *found = *pp;
            *pp = found->next;
            found->next = *head;
            *head = found;
        } else {
            cdeps_access_block *block = static_cast<cdeps_access_block *>(cmem_pool_alloc(&t->ctx->cdeps.pool));
            if (!block)
                return nullptr;
            cdepsp_block_init(block, 0);
            block->next = *head;
            *head = block;
        }
        front = *head;
    }
    unsigned k = (unsigned)__builtin_clz((uint32_t)front->free_mask) - 16u;
    front->free_mask = (uint16_t)(front->free_mask & ~(0x8000u >> k));
    return &front->entries[k];
}

int cdepsp_record(cdeps_tracker *t, list_kind which, cmar_event *event, cframe_manager *manager, int32_t kind)
{
    cdeps_access_entry *entry = cdepsp_entry_alloc(t, which);
    if (!entry)
        return CMAR_ERROR_OUT_OF_MEMORY;
    cmar_event_retain(event);
    entry->event = event;
    entry->link = cdepsp_frame_ops()->get_owner_link(manager);
    entry->kind = kind;
    t->settled_write = 0;
    return 0;
}

/* Removes the entries whose event has completed successfully; returns the
 * number removed. Failed and live entries stay. */
uint32_t cdepsp_purge(cdeps_tracker *t, list_kind which)
{
    uint32_t removed = 0;
    cdeps_access_block **head = cdepsp_head(t, which);
    cdeps_access_block **pp = head;
    while (*pp) {
        cdeps_access_block *block = *pp;
        for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES; ++k) {
            if (cdepsp_entry_used(block, k) && cdeps_event_effective_status(block->entries[k].event) == 0) {
                cdepsp_entry_remove(t, block, &block->entries[k]);
                ++removed;
            }
        }
        if (!cdepsp_block_settle(head, pp))
            pp = &(*pp)->next;
    }
    return removed;
}

/* Removes every entry of a list regardless of state. */
void cdepsp_empty(cdeps_tracker *t, list_kind which)
{
    cdeps_access_block **head = cdepsp_head(t, which);
    cdeps_access_block **pp = head;
    while (*pp) {
        cdeps_access_block *block = *pp;
        for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES; ++k)
            if (cdepsp_entry_used(block, k))
                cdepsp_entry_remove(t, block, &block->entries[k]);
        if (!cdepsp_block_settle(head, pp))
            pp = &(*pp)->next;
    }
}

/* Counts 0, threshold 100, both lists emptied; ancestors untouched. */
void cdepsp_clear_self(cdeps_tracker *t)
{
    t->read_count = t->write_count = 0;
    t->descendant_read_count = t->descendant_write_count = 0;
    t->read_purge_threshold = CDEPS_READ_PURGE_STEP;
    cdepsp_empty(t, READS);
    cdepsp_empty(t, WRITES);
}

/* One list walk: dead entries are removed and counted, the function runs on
 * live ones (and, for `failed_too`, on failed dead ones before they go: a
 * wait must hear of a write that failed before it looked, whatever the
 * timing); the counts drop by the number removed at the end. */
int cdepsp_walk_list(cdeps_tracker *t, list_kind which, cdeps_entry_fn fn, void *data, bool failed_too = false)
{
    int result = 0;
    uint32_t removed = 0;
    cdeps_access_block **head = cdepsp_head(t, which);
    cdeps_access_block **pp = head;
    while (*pp && result == 0) {
        cdeps_access_block *block = *pp;
        for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES && result == 0; ++k) {
            if (!cdepsp_entry_used(block, k))
                continue;
            cdeps_access_entry *entry = &block->entries[k];
            if (!cdeps_event_live(entry->event)) {
                if (failed_too && cdeps_event_effective_status(entry->event) < 0)
                    result = fn(entry, data);
                cdepsp_entry_remove(t, block, entry);
                ++removed;
            } else {
                result = fn(entry, data);
            }
        }
        if (!cdepsp_block_settle(head, pp))
            pp = &(*pp)->next;
    }
    if (removed) {
        if (which == READS) {
            t->read_count = (uint16_t)(t->read_count - removed);
            t->read_purge_threshold = (uint16_t)(t->read_count + CDEPS_READ_PURGE_STEP);
            cdepsp_ancestors_add(t, -(int)removed, 0);
        } else {
            t->write_count = (uint16_t)(t->write_count - removed);
            cdepsp_ancestors_add(t, 0, -(int)removed);
        }
    }
    return result;
}

/* Pre-order walk of the descendants of `t`. */
template <typename F> int cdepsp_descendants(cdeps_tracker *t, F visit)
{
    for (cdeps_tracker *c = t->children; c; c = c->sibling) {
        int r = visit(c);
        if (r == 0)
            r = cdepsp_descendants(c, visit);
        if (r != 0)
            return r;
    }
    return 0;
}

/* Reads or writes of ancestors (those with entries), self and descendants. */
int cdepsp_walk_one_kind(cdeps_tracker *t, list_kind which, cdeps_entry_fn fn, void *data, bool failed_too = false)
{
    auto own = [which](cdeps_tracker *x) { return which == READS ? x->read_count : x->write_count; };
    int r = 0;
    for (cdeps_tracker *a = t->parent; a && r == 0; a = a->parent)
        if (own(a))
            r = cdepsp_walk_list(a, which, fn, data, failed_too);
    if (r == 0 && own(t))
        r = cdepsp_walk_list(t, which, fn, data, failed_too);
    uint16_t below = which == READS ? t->descendant_read_count : t->descendant_write_count;
    if (r == 0 && below)
        r = cdepsp_descendants(t, [&](cdeps_tracker *c) {
            return own(c) ? cdepsp_walk_list(c, which, fn, data, failed_too) : 0;
        });
    return r;
}

} // namespace

/* ---- Records ---- */

int cdeps_tracker_init(cdeps_tracker *tracker, cctx_context *ctx)
{
    memset(tracker, 0, sizeof(*tracker));
    tracker->read_purge_threshold = CDEPS_READ_PURGE_STEP;
    cdepsp_block_init(&tracker->read_block, 1);
    cdepsp_block_init(&tracker->write_block, 1);
    tracker->reads = &tracker->read_block;
    tracker->writes = &tracker->write_block;
    tracker->ctx = ctx;
    cdepsp_dicts_init(ctx, &tracker->scratch_kinds, &tracker->scratch_ops);
    return 0;
}

void cdeps_tracker_add_child(cdeps_tracker *parent, cdeps_tracker *child)
{
    child->sibling = parent->children;
    parent->children = child;
    child->parent = parent;
    /* Every ancestor counts the child's subtree, so that later removals in
     * it never take an ancestor's count below zero. */
    int reads = child->read_count + child->descendant_read_count;
    int writes = child->write_count + child->descendant_write_count;
    cdepsp_ancestors_add(child, reads, writes);
}

namespace {

/* A used entry of the list's front block (where entries are made) that
 * records exactly this access. */
bool cdepsp_front_holds(const cdeps_access_block *front, cmar_event *event, cframe_manager *manager, int32_t kind)
{
    const cframe_owner_link *link = cdepsp_frame_ops()->peek_owner_link(manager);
    for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES; ++k) {
        const cdeps_access_entry &e = front->entries[k];
        if (cdepsp_entry_used(front, k) && e.event == event && e.kind == kind && e.link == link)
            return true;
    }
    return false;
}

} // namespace

int cdeps_tracker_add_read(cdeps_tracker *tracker, cmar_event *event, cframe_manager *manager, int32_t kind)
{
    cdeps_tracker_mark_frame_attachments(tracker, manager);
    if (tracker->read_count) {
        if (event == tracker->last_read_event && manager == tracker->last_read_manager &&
            kind == tracker->last_read_kind)
            return 0;
        if (cdepsp_front_holds(tracker->reads, event, manager, kind)) {
            tracker->last_read_event = event;
            tracker->last_read_manager = manager;
            tracker->last_read_kind = kind;
            return 0;
        }
    }
    int status = cdepsp_record(tracker, READS, event, manager, kind);
    if (status == 0) {
        tracker->last_read_event = event;
        tracker->last_read_manager = manager;
        tracker->last_read_kind = kind;
        tracker->read_count++;
        cdepsp_ancestors_add(tracker, 1, 0);
    }
    if (tracker->read_purge_threshold <= tracker->read_count) {
        uint32_t removed = cdepsp_purge(tracker, READS);
        tracker->read_count = (uint16_t)(tracker->read_count - removed);
        cdepsp_ancestors_add(tracker, -(int)removed, 0);
        tracker->read_purge_threshold = (uint16_t)(tracker->read_count + CDEPS_READ_PURGE_STEP);
    }
    return status;
}

int cdeps_tracker_add_write(cdeps_tracker *tracker, cmar_event *event, cframe_manager *manager, int32_t kind)
{
    cdeps_tracker_mark_frame_attachments(tracker, manager);
    uint32_t removed = cdepsp_purge(tracker, WRITES);
    tracker->write_count = (uint16_t)(tracker->write_count - removed);
    /* The same write again (every draw of a frame writing one buffer) is
     * recorded once: a second entry would change no walk, wait or
     * dependency, and each would lengthen every later walk of the list. */
    if (tracker->write_count && cdepsp_front_holds(tracker->writes, event, manager, kind)) {
        cdepsp_ancestors_add(tracker, 0, -(int)removed);
        return 0;
    }
    int status = cdepsp_record(tracker, WRITES, event, manager, kind);
    if (status != 0) {
        /* The purge stays; the ancestors learn of it. */
        cdepsp_ancestors_add(tracker, 0, -(int)removed);
        return status;
    }
    tracker->write_count++;
    cdepsp_ancestors_add(tracker, 0, 1 - (int)removed);
    return 0;
}

/* A write outside frames (no manager) over a tree that holds nothing but
 * one finished write of the tracker itself, in its embedded block: the full
 * path would flush nobody and wait for nothing, remove that entry on its
 * walk and record the new one in the freed block, then find the write
 * settled. This does the same in place; a level that every generation
 * writes again takes it once the last generation has run. Ancestors with
 * entries, descendants, reads, an attachment binding (somebody to tell)
 * and a live or linked entry all take the full path. */
bool cdepsp_write_over_finished(cdeps_tracker *t, cmar_event *event, cframe_manager *manager, int32_t kind)
{
    if (manager || t->write_count != 1 || t->read_count || t->descendant_read_count || t->descendant_write_count ||
        t->attachment.event || t->writes != &t->write_block || t->write_block.next)
        return false;
    for (const cdeps_tracker *a = t->parent; a; a = a->parent)
        if (a->read_count || a->write_count)
            return false;
    const uint32_t used = ~(uint32_t)t->write_block.free_mask & 0xffffu;
    if (__builtin_popcount(used) != 1)
        return false;
    cdeps_access_entry *old = &t->write_block.entries[15 - __builtin_ctz(used)];
    if (old->link || cdeps_event_live(old->event))
        return false;
    cdepsp_entry_remove(t, &t->write_block, old);
    cdeps_access_entry *entry = cdepsp_entry_alloc(t, WRITES); /* the block is free now: never fails */
    cmar_event_retain(event);
    entry->event = event;
    entry->link = nullptr;
    entry->kind = kind;
    t->settled_write = (uint8_t)(entry->index + 1);
    return true;
}

/* ---- Walks ---- */

namespace {

int cdepsp_walk_all(cdeps_tracker *tracker, cdeps_entry_fn fn, void *data, bool failed_too)
{
    auto both = [&](cdeps_tracker *x) {
        int s = cdepsp_walk_list(x, READS, fn, data, failed_too);
        return s ? s : cdepsp_walk_list(x, WRITES, fn, data, failed_too);
    };
    int r = 0;
    for (cdeps_tracker *a = tracker->parent; a && r == 0; a = a->parent)
        r = both(a);
    if (r == 0 && (tracker->read_count || tracker->write_count))
        r = both(tracker);
    if (r == 0 && (tracker->descendant_read_count || tracker->descendant_write_count))
        r = cdepsp_descendants(tracker, both);
    return r;
}

} // namespace

int cdeps_tracker_for_each_access(cdeps_tracker *tracker, cdeps_entry_fn fn, void *data)
{
    return cdepsp_walk_all(tracker, fn, data, false);
}

int cdeps_tracker_for_each_reader(cdeps_tracker *tracker, cdeps_entry_fn fn, void *data)
{
    return cdepsp_walk_one_kind(tracker, READS, fn, data);
}

int cdeps_tracker_for_each_writer(cdeps_tracker *tracker, cdeps_entry_fn fn, void *data)
{
    return cdepsp_walk_one_kind(tracker, WRITES, fn, data);
}

int cdeps_tracker_for_each_descendant(cdeps_tracker *tracker, cdeps_tracker_fn fn, void *argument)
{
    return cdepsp_descendants(tracker, [&](cdeps_tracker *c) { return fn(c, argument); });
}

/* ---- Waits and idle queries ---- */

namespace {

int cdepsp_wait_one(cdeps_access_entry *entry, void *)
{
    cmar_event *event = entry->event;
    return cmar_events_wait(1, &event) != 0 ? 3 : 0;
}

struct wait_writers_data {
    cframe_manager *manager;
};

int cdepsp_wait_writer(cdeps_access_entry *entry, void *data)
{
    cframe_manager *manager = static_cast<wait_writers_data *>(data)->manager;
    /* A write still queued in the caller's own manager cannot complete
     * before the caller flushes it. */
    if (manager && cdeps_entry_manager(entry) == manager && cmar_event_get_status(entry->event) > 2)
        return 0;
    return cdepsp_wait_one(entry, nullptr);
}

int cdepsp_clear_idle(cdeps_access_entry *, void *data)
{
    *static_cast<uint32_t *>(data) = 0;
    return 0;
}

} // namespace

int cdeps_tracker_wait_all(cdeps_tracker *tracker)
{
    return cdepsp_walk_all(tracker, cdepsp_wait_one, nullptr, true);
}

int cdeps_tracker_wait_writers(cdeps_tracker *tracker, cframe_manager *manager)
{
    wait_writers_data data = { manager };
    return cdepsp_walk_one_kind(tracker, WRITES, cdepsp_wait_writer, &data, true);
}

int cdeps_tracker_readers_idle(cdeps_tracker *tracker, uint32_t *idle)
{
    *idle = 1;
    cdeps_tracker_for_each_reader(tracker, cdepsp_clear_idle, idle);
    return 0;
}

int cdeps_tracker_writers_idle(cdeps_tracker *tracker, uint32_t *idle)
{
    *idle = 1;
    cdeps_tracker_for_each_writer(tracker, cdepsp_clear_idle, idle);
    return 0;
}

/* ---- Reset, clear, detach, tag ---- */

int cdeps_tracker_reset(cdeps_tracker *tracker)
{
    cdepsp_ancestors_add(tracker, -(int)(tracker->read_count + tracker->descendant_read_count),
                         -(int)(tracker->write_count + tracker->descendant_write_count));
    cdepsp_clear_self(tracker);
    cdepsp_descendants(tracker, [](cdeps_tracker *c) {
        cdepsp_clear_self(c);
        return 0;
    });
    return 0;
}

namespace {

/* Moves every read of `x` (and first of its ancestors) to each of its
 * children, then removes them from `x`. */
int cdepsp_push_down(cdeps_tracker *x)
{
    if (x->parent) {
        int r = cdepsp_push_down(x->parent);
        if (r != 0)
            return r;
    }
    for (cdeps_tracker *c = x->children; c; c = c->sibling) {
        for (cdeps_access_block *b = x->reads; b; b = b->next)
            for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES; ++k) {
                if (!cdepsp_entry_used(b, k))
                    continue;
                const cdeps_access_entry &e = b->entries[k];
                int r = cdeps_tracker_add_read(c, e.event, cdeps_entry_manager(&e), e.kind);
                if (r != 0)
                    return r;
            }
    }
    int removed = x->read_count;
    cdepsp_empty(x, READS);
    x->read_count = 0;
    x->read_purge_threshold = CDEPS_READ_PURGE_STEP;
    cdepsp_ancestors_add(x, -removed, 0);
    return 0;
}

} // namespace

int cdeps_tracker_reset_tree(cdeps_tracker *tracker)
{
    if (tracker->parent) {
        int r = cdepsp_push_down(tracker->parent);
        if (r != 0)
            return r;
    }
    return cdeps_tracker_reset(tracker);
}

int cdeps_tracker_clear(cdeps_tracker *tracker)
{
    cdepsp_clear_self(tracker);
    return 0;
}

void cdeps_tracker_detach(cdeps_tracker *tracker)
{
    cdeps_tracker_reset(tracker);
    if (cdeps_tracker *p = tracker->parent) {
        for (cdeps_tracker **pp = &p->children; *pp; pp = &(*pp)->sibling)
            if (*pp == tracker) {
                *pp = tracker->sibling;
                break;
            }
    }
    tracker->sibling = nullptr;
    const cdeps_frame_ops *ops = cdepsp_frame_ops();
    cmar_event_release(tracker->attachment.event);
    if (tracker->attachment.link)
        ops->release_owner_link(tracker->attachment.link);
    cmar_event_release(tracker->frame.event);
    if (tracker->frame.link)
        ops->release_owner_link(tracker->frame.link);
    tracker->attachment.event = nullptr;
    tracker->attachment.link = nullptr;
    tracker->frame.event = nullptr;
    tracker->frame.link = nullptr;
    cutils_ptrdict_term(&tracker->scratch_kinds);
    cutils_ptrdict_term(&tracker->scratch_ops);
}

void cdeps_tracker_set_tag(cdeps_tracker *tracker, uint32_t value)
{
    tracker->tag = value;
    for (cdeps_tracker *a = tracker->parent; a; a = a->parent)
        a->tag = value;
    cdepsp_descendants(tracker, [value](cdeps_tracker *c) {
        c->tag = value;
        return 0;
    });
}
