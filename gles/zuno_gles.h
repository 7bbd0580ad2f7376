/* The OpenGL ES module: the exported gl entry points, their proc table, and
 * what EGL needs of GLES contexts. */
#ifndef ZUNO_GLES_H
#define ZUNO_GLES_H

#include <pthread.h>
#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "memory/zuno_cmem.h"

struct cctx_context;
struct cmar_executor;
struct cobj_surface_instance;
struct link_program;
struct gles_context;
struct gles_share_group;

/* The address of the exported gl entry point called exactly `name`, or null
 * (also for a null name). Needs no current context; eglGetProcAddress falls
 * back to it. */
void (*gles_get_proc_address(const char *name))(void);

/* The name of entry point `id` (1 to 641) for messages; null for 0. */
const char *gles_get_entrypoint_name(uint32_t id);

/* A new context on the common context: ES 1.x for major version 1, ES 2.0+
 * for 2 and 3 (EGL has checked the version, the share context's API and
 * the attributes); in the share group of `share` when given, else in a new
 * one. Priority 0 medium, 1 high, 2 low. Null on failure with nothing left
 * behind. Any thread. */
gles_context *gles_context_new(cctx_context *cctx, gles_context *share, uint32_t major, uint32_t minor,
                               int debug, int robust_access, int lose_context_on_reset, uint32_t priority);
/* Tears every step down and frees the context; the share group goes with
 * its last context. */
void gles_context_delete(gles_context *ctx);

/* Marks the context lost after one of its GPU jobs failed, when it was created
 * with the lose-context-on-reset strategy (else nothing): the context and its
 * share group stay lost for good, and the group's reset counter moves on. */
void gles_context_mark_lost(gles_context *ctx);

/* Test hook: makes `ctx` (or nothing) current on the calling thread through
 * EGL's thread state, as eglMakeCurrent does (no EGL context needed). */
void gles_test_set_current_context(gles_context *ctx);

#define GLES_DEFAULT_TEXTURES 9u
#define GLES_INTERNAL_PROGRAMS 55u

/* The GLES area of the common context: what every GLES context of it
 * shares. The mutex serialises the one-time creations (default textures,
 * the copy executor). */
struct gles_cctx_state {
    pthread_mutex_t mutex;
    cmar_executor *copy_executor; /* made by the first context that copies */
    cobj_surface_instance *default_textures[GLES_DEFAULT_TEXTURES]; /* made by the first context */
    link_program *internal_programs[GLES_INTERNAL_PROGRAMS];       /* filled on first use */
    void *state_blocks[2];              /* heap blocks of the state code */
    cutils_refcount *state_objects[2];  /* objects of the state code */
    void *texture_slots[6];             /* the texture code's */
    cmem_hmem_heap gpu_heap;
    cmem_hmem_handle four_index;        /* u16 indices 0, 1, 2, 3 */
};

/* Rows of the common context's module steps: 1 on success, 0 on failure
 * with nothing left behind. OPENGLES (the GLES module's shared objects),
 * CBLEND (blend records) and CDEPS (the dependency tracker's copy service);
 * the program linker's CPOM row is cpom_init / cpom_term. */
int glesp_cctx_init(cctx_context *ctx);
void glesp_cctx_term(cctx_context *ctx);
int cblend_cctx_init(cctx_context *ctx);
void cblend_cctx_term(cctx_context *ctx);
int cdeps_cctx_init(cctx_context *ctx);
void cdeps_cctx_term(cctx_context *ctx);

#endif
