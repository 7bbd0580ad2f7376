/* The common context: one reference-counted record that every API instance
 * of the driver stands on. It starts with the kernel-interface context, so a
 * common context can be passed wherever a base_context is expected; each
 * module keeps its state in its own area of the record.
 *
 * One process-wide singleton (OpenCL, GBM devices, the first EGL display)
 * lives until the library is unloaded; private contexts (further EGL
 * displays, Vulkan devices) live until their last release. */
#ifndef ZUNO_CCTX_H
#define ZUNO_CCTX_H

#include <stdint.h>

#include "base/zuno_base.h"
#include "cframe/zuno_cframe.h"
#include "cmar/zuno_cmar.h"
#include "cutils/list/zuno_cutils_list.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "gles/linker/zuno_link.h"
#include "gles/zuno_gles.h"
#include "memory/zuno_cmem.h"
#include "opencl/zuno_opencl.h"
#include "surface/include/zuno_cobj_surface.h"

/* Creation flags: which module rows run. */
enum : uint32_t {
    CCTX_FLAGS_FULL = 0x3,   /* EGL, GLES and OpenCL: every module */
    CCTX_FLAGS_VULKAN = 0x4, /* a Vulkan device: the modules Vulkan needs */
};

struct cctx_context {
    base_context base; /* must stay first */

    /* Module areas. */
    cmem_cctx_state mem;
    cmar_context cmar;
    cobj_module_state cobj;
    cpom_state cpom;
    cframe_cctx_state frame;
    uint32_t cinstr_active; /* this context started instrumentation */
    zcl_module_state cl;
    cdeps_module_state cdeps;
    gles_cctx_state gles;

    /* Memory channels: entries 0..30 point at the histograms, entry 31
     * stays null so channel index 31 charges nothing. */
    cmem_histogram *channels[32];
    cmem_histogram channel_histograms[CMEM_CHANNEL_COUNT];

    cutils_refcount ref;
    cmar_executor *default_executor;
    uint32_t flags;        /* bit 0, 1: full driver; bit 2: Vulkan set */
    uint32_t dump_service; /* 1: complete, holding a dump-service reference */
};
static_assert(offsetof(cctx_context, base) == 0, "the base context leads the common context");

/* A row of a module's own step table, run by cctx_run_init_steps. Inits
 * return non-zero on success and 0 on failure. */
typedef int (*cctx_init_fn)(cctx_context *ctx);
typedef void (*cctx_term_fn)(cctx_context *ctx);
struct cctx_step {
    cctx_init_fn init;
    cctx_term_fn term;
};

/* A new context with every module row whose mask shares a bit with `flags`
 * brought up, reference count 1; null on any failure (nothing left behind). */
cctx_context *cctx_create(uint32_t flags);
/* cctx_create(CCTX_FLAGS_FULL): a private context of the full driver. */
cctx_context *cctx_create_default(void);
/* The process-wide singleton (flags 3) with a reference for the caller,
 * created on first use; null on failure. Thread-safe. */
cctx_context *cctx_get_or_create(void);
void cctx_retain(cctx_context *ctx);
/* Drops a reference; the last one tears the context down on the calling
 * thread. Null does nothing. */
void cctx_release(cctx_context *ctx);
/* The context's default executor (the GPU job executor). */
cmar_executor *cctx_get_executor(cctx_context *ctx);

/* Runs the inits in order. When one returns 0, runs the terms of the rows
 * before it, newest first, and returns 0; else the last init's result (1 for
 * an empty table). */
int cctx_run_init_steps(cctx_context *ctx, const cctx_step *steps, uint32_t count);
/* Runs every term from the last row to the first. */
void cctx_run_term_steps(cctx_context *ctx, const cctx_step *steps, uint32_t count);

/* Queues a memory-usage report of the context for the process-wide dump
 * thread "zuno-hist-dump" (the purge thread asks after each pass). Never
 * fails visibly: a request that cannot be queued is dropped. */
void cctx_request_memory_dump(cctx_context *ctx);

#endif
