/* The common context: one reference-counted record that every API instance
 * of the driver stands on. It starts with the kernel-interface context, so a
 * common context can be passed wherever a base_context is expected; each
 * module keeps its state in its own area of the record. */
#ifndef ZUNO_CCTX_H
#define ZUNO_CCTX_H

#include <stdint.h>

#include "base/zuno_base.h"
#include "cmar/zuno_cmar.h"
#include "cutils/list/zuno_cutils_list.h"
#include "memory/zuno_cmem.h"

struct cctx_context {
    base_context base; /* must stay first */

    /* Module areas. */
    cmem_cctx_state mem;
    cmar_context cmar;
    uint32_t cinstr_active; /* this context started instrumentation */

    /* Memory channels: entries 0..30 point at the histograms, entry 31
     * stays null so channel index 31 charges nothing. */
    cmem_histogram *channels[32];
    cmem_histogram channel_histograms[CMEM_CHANNEL_COUNT];

    cutils_refcount ref;
    uint32_t flags; /* bit 0, 1: full driver; bit 2: Vulkan set */
};
static_assert(offsetof(cctx_context, base) == 0, "the base context leads the common context");

/* Queues a memory-usage report of the context (the purge thread asks after
 * each pass). Never fails visibly: a request that cannot be queued is
 * dropped. */
void cctx_request_memory_dump(cctx_context *ctx);

#endif
