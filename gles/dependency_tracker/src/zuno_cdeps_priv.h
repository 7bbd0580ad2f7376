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

#endif
