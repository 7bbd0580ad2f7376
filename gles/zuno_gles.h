/* The OpenGL ES module: the exported gl entry points, their proc table, and
 * what EGL needs of GLES contexts. */
#ifndef ZUNO_GLES_H
#define ZUNO_GLES_H

#include <stdint.h>

struct gles_context;
struct gles_share_group;

/* The address of the exported gl entry point called exactly `name`, or null
 * (also for a null name). Needs no current context; eglGetProcAddress falls
 * back to it. */
void (*gles_get_proc_address(const char *name))(void);

/* The name of entry point `id` (1 to 641) for messages; null for 0. */
const char *gles_get_entrypoint_name(uint32_t id);

/* Marks the context lost after one of its GPU jobs failed, when it was created
 * with the lose-context-on-reset strategy (else nothing): the context and its
 * share group stay lost for good, and the group's reset counter moves on. */
void gles_context_mark_lost(gles_context *ctx);

/* Test hook standing in for EGL's current-context bookkeeping until EGL
 * exists: makes `ctx` (or nothing) current on the calling thread. */
void gles_test_set_current_context(gles_context *ctx);

#endif
