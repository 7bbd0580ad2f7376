/* The resource dependency tracker: which pending GPU or CPU work reads or
 * writes a resource, so that new work can wait for exactly what it conflicts
 * with, the CPU can wait before touching the memory, or the resource can be
 * given fresh memory instead. Also the copy service that copies surface
 * instances in order with that work.
 *
 * Status results: 0 success, 2 out of memory, 3 a waited event failed (or a
 * flush could not be prepared); other values pass through from command
 * marshalling and from executed flushes. */
#ifndef ZUNO_CDEPS_H
#define ZUNO_CDEPS_H

#include <stddef.h>
#include <stdint.h>

#include "cmar/zuno_cmar.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "memory/zuno_cmem.h"
#include "osu/zuno_osu.h"

struct cctx_context;
struct cframe_manager;
struct cframe_owner_link;
struct cobj_surface_instance;
struct cobj_byte_range;
struct cobj_surface_template;

/* Access kinds: 16, 17 and 18 for work of a frame manager's frame slots,
 * 19 for everything outside frames. */
enum {
    CDEPS_KIND_FRAME_SLOT0 = 16,
    CDEPS_KIND_FRAME_SLOT1 = 17,
    CDEPS_KIND_FRAME_LATE = 18,
    CDEPS_KIND_OUTSIDE = 19,
};

#define CDEPS_BLOCK_ENTRIES 16
#define CDEPS_READ_PURGE_STEP 100

/* One recorded access. The layout is the same on 32- and 64-bit builds so
 * that a block is always one 400-byte pool element. */
struct cdeps_access_entry {
    union {
        cmar_event *event; /* one reference */
        uint64_t event_word;
    };
    union {
        cframe_owner_link *link; /* one reference, or null without a manager */
        uint64_t link_word;
    };
    int32_t kind;
    uint8_t index; /* own position 0..15, fixed when the block is made */
    uint8_t padding[3];
};
static_assert(sizeof(cdeps_access_entry) == 24, "access entry");

struct cdeps_access_block {
    union {
        cdeps_access_block *next;
        uint64_t next_word;
    };
    uint16_t free_mask; /* bit 15 - k set: entry k is free */
    uint8_t embedded;   /* 1: part of the tracker, never freed */
    uint8_t padding[5];
    cdeps_access_entry entries[CDEPS_BLOCK_ENTRIES];
};
static_assert(sizeof(cdeps_access_block) == 400, "access block is one pool element");
static_assert(offsetof(cdeps_access_block, entries) == 16, "access block");

/* The tracker embedded in every GPU-visible resource. Trackers form trees:
 * an access on an ancestor concerns every descendant and the other way
 * round. The caller serialises every operation on one tree. */
struct cdeps_tracker {
    cmar_event *last_read_event;         /* no reference */
    cframe_manager *last_read_manager;   /* no reference */
    int32_t last_read_kind;
    uint32_t tag;
    cdeps_tracker *parent;
    uint16_t read_count;
    uint16_t write_count;
    uint16_t descendant_read_count;
    uint16_t descendant_write_count;
    uint16_t read_purge_threshold;
    uint8_t busy;                        /* re-entrancy guard of the flushes */
    uint8_t frame_write;                 /* frame binding's write flag */
    /* 1 + the position in the front write block of a write the full path
     * recorded when it had nothing to flush or wait for; 0 once any entry
     * is made or removed on the tracker. The same write again, with the
     * entries it met then still queued, returns at once. */
    uint8_t settled_write;
    struct {
        cmar_event *event;               /* reference */
        cframe_owner_link *link;         /* reference */
        uint32_t flags;                  /* bit 0 depth, 1 stencil, 2 colour */
        uint8_t colour_index;
    } attachment;
    struct {
        cmar_event *event;               /* reference */
        cframe_owner_link *link;         /* reference */
    } frame;
    cdeps_access_block *reads;
    cdeps_access_block read_block;
    cdeps_access_block *writes;
    cdeps_access_block write_block;
    cdeps_tracker *sibling;
    cdeps_tracker *children;
    cctx_context *ctx;
    cutils_ptrdict scratch_kinds;        /* manager -> kind, copy-write only */
    cutils_ptrdict scratch_ops;          /* manager -> prepared flush */
    cframe_manager *scratch_manager;
};

/* What the tracker needs of frame managers. The frame module installs its
 * own; the default knows no manager (every access has a null link). */
struct cdeps_flush_args {
    uint8_t end_frame, discard, reload, no_final_pass;
};
struct cdeps_frame_ops {
    cframe_owner_link *(*get_owner_link)(cframe_manager *manager);  /* new reference; null for null */
    cframe_owner_link *(*peek_owner_link)(cframe_manager *manager); /* no reference */
    void (*release_owner_link)(cframe_owner_link *link);
    cframe_manager *(*link_manager)(cframe_owner_link *link);      /* null once the manager is gone */
    /* A prepared flush operation, or null (nothing left behind). */
    void *(*flush_prepare)(cframe_manager *manager, const cdeps_flush_args *args);
    int (*flush_execute)(void *op);
    void (*flush_free)(void *op);
    /* Attachment kind 0 stencil, 1 depth, 2 colour. */
    void (*mark_attachment_changed)(cframe_manager *manager, uint32_t kind, uint32_t index);
    /* The manager's queued access on a resource was replaced by another. */
    void (*set_tracker_mark)(cframe_manager *manager);
};
/* Installs `ops` (null: the default) for every tracker of the process. */
void cdeps_set_frame_ops(const cdeps_frame_ops *ops);

/* The CDEPS area of the common context: block pool, heap, copy service. */
struct cdeps_module_state {
    cmem_pool pool;                      /* 400-byte access blocks */
    cmem_heap heap;                      /* copy records, dictionaries */
    uint32_t in_flight;                  /* atomic: 1 while up + copies in flight */
    osup_sync_object idle;               /* broadcast when in_flight reaches 0 */
    cmar_executor *executor;
    cmar_queue *queue;
};

/* ---- Tracker (records and walks) ---- */

typedef int (*cdeps_entry_fn)(cdeps_access_entry *entry, void *data);
typedef int (*cdeps_tracker_fn)(cdeps_tracker *tracker, void *argument);

/* Zeroes the record, makes each list its embedded block; 0. */
int cdeps_tracker_init(cdeps_tracker *tracker, cctx_context *ctx);
/* Attaches `child` at the head of `parent`'s children. */
void cdeps_tracker_add_child(cdeps_tracker *parent, cdeps_tracker *child);
/* Records a read (repeats of the last read are folded) or a write; 0 or 2. */
int cdeps_tracker_add_read(cdeps_tracker *tracker, cmar_event *event, cframe_manager *manager, int32_t kind);
int cdeps_tracker_add_write(cdeps_tracker *tracker, cmar_event *event, cframe_manager *manager, int32_t kind);
/* Ancestors, the tracker, then its descendants; finished entries met on the
 * way are removed. 0 or the first non-zero result of `fn`. */
int cdeps_tracker_for_each_access(cdeps_tracker *tracker, cdeps_entry_fn fn, void *data);
int cdeps_tracker_for_each_reader(cdeps_tracker *tracker, cdeps_entry_fn fn, void *data);
int cdeps_tracker_for_each_writer(cdeps_tracker *tracker, cdeps_entry_fn fn, void *data);
/* Every descendant, depth first in pre-order (not the tracker itself). */
int cdeps_tracker_for_each_descendant(cdeps_tracker *tracker, cdeps_tracker_fn fn, void *argument);
/* CPU waits: 0, or 3 when a waited event failed. wait_writers does not wait
 * for writes still queued in `manager` itself. */
int cdeps_tracker_wait_all(cdeps_tracker *tracker);
int cdeps_tracker_wait_writers(cdeps_tracker *tracker, cframe_manager *manager);
/* *idle = 1 when no read (write) of the tree is live; 0. */
int cdeps_tracker_readers_idle(cdeps_tracker *tracker, uint32_t *idle);
int cdeps_tracker_writers_idle(cdeps_tracker *tracker, uint32_t *idle);
/* Empties the tracker and its subtree, ancestors' counts adjusted; 0. */
int cdeps_tracker_reset(cdeps_tracker *tracker);
/* Pushes the ancestors' reads down to their other children, then resets;
 * 0 or 2 (nothing reset). */
int cdeps_tracker_reset_tree(cdeps_tracker *tracker);
/* Empties the tracker's own lists; ancestors' counts unchanged; 0. */
int cdeps_tracker_clear(cdeps_tracker *tracker);
/* Terminates: resets, unlinks from the parent, drops the bindings. */
void cdeps_tracker_detach(cdeps_tracker *tracker);
/* Stores `value` in the tracker, its ancestors and its descendants. */
void cdeps_tracker_set_tag(cdeps_tracker *tracker, uint32_t value);

/* Event state as the tracker reads it. */
static inline int32_t cdeps_event_user_status(const cmar_event *event)
{
    return __atomic_load_n(&event->stored_status, __ATOMIC_ACQUIRE);
}
static inline int cdeps_event_live(const cmar_event *event)
{
    return cmar_event_get_status(event) > 0 && cdeps_event_user_status(event) > 0;
}
static inline int32_t cdeps_event_effective_status(const cmar_event *event)
{
    int32_t user = cdeps_event_user_status(event);
    return user <= 0 ? user : cmar_event_get_status(event);
}
/* The manager of an entry's owner link, or null. */
cframe_manager *cdeps_entry_manager(const cdeps_access_entry *entry);

/* ---- Frame-manager work ---- */

/* 1 when another frame manager (not `manager`) has a queued write (access)
 * on the tree, else 0; removes nothing. */
int cdeps_tracker_has_foreign_queued_write(cdeps_tracker *tracker, cframe_manager *manager);
int cdeps_tracker_has_foreign_queued_access(cdeps_tracker *tracker, cframe_manager *manager);
/* Flushes every other frame manager with queued reads or writes (writes). */
int cdeps_tracker_prepare_cpu_access(cdeps_tracker *tracker, cframe_manager *manager);
int cdeps_tracker_flush_for_frame_manager(cdeps_tracker *tracker, cframe_manager *manager);
/* Makes `event` wait for the pending writes (reads and writes) and records
 * it as a reader (writer). */
int cdeps_tracker_record_access(cdeps_tracker *tracker, cmar_dependency_list *deps, cmar_event *event,
                                cframe_manager *manager, int32_t kind);
int cdeps_tracker_record_write(cdeps_tracker *tracker, cmar_dependency_list *deps, cmar_event *event,
                               cframe_manager *manager, int32_t kind);
/* 1 when recording the write of `event` again (with the frame binding
 * first when `frame_slot`) would change nothing but the manager's tracker
 * mark, which it then sets as the binding would: the tracker holds that
 * write as settled and, with `frame_slot`, binds `event` already. 0 with
 * nothing changed otherwise. */
int cdeps_tracker_write_recorded(cdeps_tracker *tracker, cmar_event *event, cframe_manager *manager, int32_t kind,
                                 int frame_slot);
/* Tells the frame manager rendering into the resource (not `manager`) that
 * its attachment changed outside its frame. */
void cdeps_tracker_mark_frame_attachments(cdeps_tracker *tracker, cframe_manager *manager);
/* The frame `event` of `manager` renders into the resource as its attachment
 * (flags: bit 0 depth, 1 stencil, 2 colour `colour_index`); the manager that
 * was bound before learns of the change. */
void cdeps_tracker_set_attachment_binding(cdeps_tracker *tracker, cmar_event *event, cframe_manager *manager,
                                          uint8_t colour_index, uint32_t flags);
/* 1 when the binding above with these arguments would change nothing: the
 * resource is bound to `event` of `manager` already, with `colour_index`
 * and every bit of `flags`, and no descendant has a write to announce. */
int cdeps_tracker_attachment_binding_holds(const cdeps_tracker *tracker, const cmar_event *event,
                                           cframe_manager *manager, uint8_t colour_index, uint32_t flags);
/* The slot-0 work `event` of `manager` accesses the resource (write: 1 for a
 * write); both are non-null. Recorded before the access itself. */
void cdeps_tracker_set_frame_binding(cdeps_tracker *tracker, cframe_manager *manager, cmar_event *event,
                                     uint8_t write);
/* Copy writes: begin before the copy is enqueued, then exactly one of
 * commit (enqueued) or abandon (not). */
int cdeps_tracker_begin_copy_write(cdeps_tracker *tracker, cmar_dependency_list *deps, cmar_event *event);
int cdeps_tracker_commit_copy_write(cdeps_tracker *tracker, cmar_event *event);
void cdeps_tracker_abandon_copy_write(cdeps_tracker *tracker, int execute);

struct cdeps_copy_region;

/* ---- Instance renewal ---- */

/* *flag = 1 when a read of the tree is still queued by anyone but
 * `manager` (reads outside frames included); walks, so removes dead
 * entries. 0 or the walk's status. */
int cdeps_tracker_has_foreign_queued_read(cdeps_tracker *tracker, cframe_manager *manager, uint32_t *flag);
/* The instance to write on the CPU when the whole content is replaced: the
 * current one (with a reference) when nothing is pending, else a new
 * current one, the tracker's subtree then reset. */
int cdeps_tracker_get_write_instance(cdeps_tracker *tracker, cobj_surface_template *tmpl,
                                     cobj_surface_instance **out);
/* The same when only part is replaced: only pending reads renew, and the
 * new instance receives the old content through the copy service. */
int cdeps_tracker_get_write_instance_copy(cdeps_tracker *tracker, cobj_surface_template *tmpl,
                                          cobj_surface_instance **out, const cdeps_copy_region *region);
/* The same for a buffer with no pending write: the old bytes outside
 * `skip` are carried on the calling thread when the new memory can be
 * mapped here, else through the copy service. A failure leaves the buffer's
 * instance and its recorded readers as they were, unless a copy was queued
 * (it then fills the new instance, which stays current). */
int cdeps_tracker_get_write_instance_carry(cdeps_tracker *tracker, cobj_surface_template *tmpl,
                                           cobj_surface_instance **out, const cdeps_copy_region *region,
                                           const cobj_byte_range *skip);
/* The instance a frame manager renders into: renewed (and *renewed = 1)
 * when another user still has a queued read, else the current one. The
 * caller's reference in *instance is traded for the result's. */
int cdeps_tracker_get_instance_for_frame(cdeps_tracker *tracker, cobj_surface_template *tmpl,
                                         cobj_surface_instance **instance, uint32_t *renewed,
                                         cframe_manager *manager);

/* ---- Copy service ---- */

/* The copy region handed to the instances' copy operation. */
struct cdeps_copy_region {
    uint64_t words[3];
};

/* Copies `src` into `dst` (over `region`, or whole) on a utility worker,
 * after the pending writes of `tracker` (which then records the copy as its
 * writer). On `queue`, or the service's own when null. 0 or a status. */
int cdeps_copy_instance(cctx_context *ctx, cobj_surface_instance *src, cobj_surface_instance *dst,
                        cmar_queue *queue, cdeps_tracker *tracker, const cdeps_copy_region *region);
cmar_queue *cdeps_get_copy_queue(cctx_context *ctx);

/* Steps of the CDEPS row: 1 on success; term waits for copies in flight.
 * A null context does nothing. */
int cctxp_copy_queue_init_steps(cctx_context *ctx);
void cctxp_copy_queue_term_steps(cctx_context *ctx);

#endif
