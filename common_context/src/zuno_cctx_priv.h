/* What the common context's files share.
 *
 * Lock order, outermost first: static mutex 0 (the singleton: its pointer,
 * its creation, every release of it, and so its module inits and terms);
 * static mutex 13 (the dump service's pointer and the reference changes
 * that start or stop it); the dump service's own mutex (pending list,
 * dictionary, counters, flags). The purge thread asks for dumps with its
 * base allocator's mutex held, so that mutex comes before the service's. */
#ifndef ZUNO_CCTX_PRIV_H
#define ZUNO_CCTX_PRIV_H

#include "common_context/zuno_cctx.h"

/* One row of the module step table: it runs when its mask and the
 * context's flags share a bit. */
struct cctx_module_step {
    cctx_init_fn init;
    cctx_term_fn term;
    const char *name;
    uint32_t mask;
};

#define CCTX_MODULE_STEP_COUNT 13
extern const cctx_module_step cctx_module_steps[CCTX_MODULE_STEP_COUNT];

/* Test seams: the step table creation runs (default cctx_module_steps) and
 * the default executor's constructor (default: the GPU job executor). Set
 * them before any context exists. */
extern const cctx_module_step *cctxp_steps;
extern cmar_executor *(*cctxp_executor_create)(cctx_context *ctx);

/* The BASE and TL rows. */
int cctx_base_init(cctx_context *ctx);

/* The destroy callback of every context, and the unload callback that
 * drops the singleton's creation reference. */
void cctx_term(cutils_refcount *ref);
void cctx_unload_callback(void *user_data);

/* The process-wide dump service. Retain takes a reference, starting the
 * service when there is none, and returns 1 when it runs; release drops one,
 * the last stopping the thread. */
int cctx_dump_service_retain(void);
void cctx_dump_service_release(void);
/* Waits until every queued dump is done and its context released; stops
 * and joins the thread when no context holds the service any more. */
void cctxp_dump_drain(void);
/* Registers (once) the unload callback that drains the service and joins
 * its thread. Called when a context is complete, so that the callback is
 * newer than those of the modules the context brought up (the memory
 * module's thread keys among them) and runs before them. */
void cctxp_dump_register_unload(void);
/* Before the caller drops its reference: when only it and a dump request
 * still queued hold the context, cancels the request and drops the queue's
 * reference, so that the caller's release tears the context down at once
 * rather than later on the dump thread. */
void cctxp_dump_cancel_for_last_release(cctx_context *ctx);
/* For tests: 1 while the service exists, and its request counters. */
int cctxp_dump_service_running(void);
int cctxp_dump_counts(uint64_t *requested, uint64_t *done);
/* Joins a dump thread that stopped itself (its last reference went on the
 * thread itself); done by the next start and at library unload. */
void cctxp_dump_reap(void);
/* The profile buffer's capacity for the channel table's rows in use. */
uint64_t cctxp_dump_capacity(void);
/* Formats the context's profile into buffer: its length, or 0 when it
 * does not fit. Used by the thread; callable from tests. */
uint64_t cctxp_dump_format(cctx_context *ctx, char *buffer, uint64_t capacity);

#endif
