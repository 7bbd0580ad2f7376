/* What the dependency tracker's files share.
 *
 * Lock order: the tracker takes no lock; the caller serialises every
 * operation on the trackers of one tree. The copy service's in-flight
 * counter is atomic, and its sync object's mutex is a leaf. */
#ifndef ZUNO_CDEPS_PRIV_H
#define ZUNO_CDEPS_PRIV_H

#include "common_context/zuno_cctx.h"
#include "gles/dependency_tracker/zuno_cdeps.h"

/* The installed frame-manager operations (never null). */
const cdeps_frame_ops *cdepsp_frame_ops(void);

/* The pair of dictionaries a flushing operation collects into. */
void cdepsp_dicts_init(cctx_context *ctx, cutils_ptrdict *kinds, cutils_ptrdict *ops);
/* The fast path of a write outside frames over a tree whose one entry is a
 * finished write of the tracker itself: see the definition. */
bool cdepsp_write_over_finished(cdeps_tracker *t, cmar_event *event, cframe_manager *manager, int32_t kind);

/* cdeps_copy_instance, telling in *queued whether the copy was enqueued
 * (it then fills `dst` even when a later step reports a failure). */
int cdepsp_copy_instance(cctx_context *ctx, cobj_surface_instance *src, cobj_surface_instance *dst,
                         cmar_queue *queue, cdeps_tracker *tracker, const cdeps_copy_region *region,
                         int *queued);

/* Test seam: a non-zero n makes the n-th allocation step (1..3) of the next
 * copy fail as out of memory. Only tests set it. */
extern int cdepsp_fail_copy_step;
/* Test seam: non-zero makes the next carry on the calling thread fail as
 * if the new memory could not be mapped there. Only tests set it. */
extern int cdepsp_fail_cpu_carry;

#endif
