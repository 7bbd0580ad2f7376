/* The OpenGL ES module: the exported gl entry points, their proc table, and
 * what EGL needs of GLES contexts. */
#ifndef ZUNO_GLES_H
#define ZUNO_GLES_H

#include <KHR/khrplatform.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "gles/zuno_gles_render_state.h"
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
/* The common context the context was made on (no reference). */
cctx_context *gles_context_get_cctx(const gles_context *ctx);

/* Marks the context lost after one of its GPU jobs failed, when it was created
 * with the lose-context-on-reset strategy (else nothing): the context and its
 * share group stay lost for good, and the group's reset counter moves on. */
void gles_context_mark_lost(gles_context *ctx);

/* ---- What EGL calls ----
 * EGL touches no GLES record: it holds contexts and its surfaces' frame
 * managers (one-pointer cells) as opaque pointers and calls these, on the
 * thread that calls EGL for the context. Results are 0 on success, 2 out of
 * memory, 3 failed or not available, unless said otherwise. */
struct cframe_manager;
struct cdeps_tracker;
struct cobj_surface_template;
struct cmar_event;
struct cmar_dependency_list;
struct cmar_slot_set;
struct eglp_config;

/* A surface's frame manager: the sample count (4, 8 and 16 are
 * multisampled, others single), whether its samples are kept, and the kind
 * (1 window, 2 pbuffer, 3 pixmap, 0 other). */
struct gles_egl_surface_desc {
    uint32_t samples;
    uint8_t multisample;
    uint8_t padding[3];
    uint32_t kind;
};
cframe_manager **gles_egl_surface_frame_manager_new(cctx_context *cctx, const gles_egl_surface_desc *desc);
/* Flushes the last frame with discard, waits for it, deletes the manager
 * and frees the cell (null allowed). */
void gles_egl_surface_frame_manager_delete(cctx_context *cctx, cframe_manager **cell);
void gles_egl_surface_frame_manager_get_size(cframe_manager **cell, uint32_t *width, uint32_t *height);
/* Attachment `code` (0 stencil, 1 depth, 2 colour, 3 depth and stencil),
 * index 0, from one template and tracker; a null template detaches. */
int gles_egl_surface_set_attachment(cframe_manager **cell, uint32_t code, cobj_surface_template *tmpl,
                                    cdeps_tracker *tracker, int flag, int discard_samples);
void gles_egl_surface_set_keep_frame(cframe_manager **cell, int flag);
int gles_egl_surface_query_stub(gles_context *ctx, int value);

/* Binds the surfaces' frame managers (null cells: none) as the context's
 * default read and draw framebuffers, read first, flushing the previous
 * draw surface's frame. */
void gles_egl_make_current(gles_context *ctx, cframe_manager **read_cell, const eglp_config *read_config,
                           int read_srgb, cframe_manager **draw_cell, const eglp_config *draw_config, int draw_srgb);
/* Unbinds the default framebuffers without flushing. */
void gles_egl_release_current(gles_context *ctx);
void gles_egl_init_viewport_scissor(gles_context *ctx, int32_t width, int32_t height);
/* Flushes the context's pending framebuffer work for EGL (the default draw
 * framebuffer's window buffer refreshed first with `draw_first`): 1, or 0
 * with the GL error recorded. */
int gles_egl_flush(gles_context *ctx, int draw_first);
/* The colour buffers of the bound and default framebuffers catch up with
 * what the native window system wrote (no flush, no wait). */
void gles_egl_wait_native(gles_context *ctx);
/* Rotation in degrees (0, 90, 180, 270; others give 3 and change nothing)
 * and y-inversion of the default draw (0) or read (1) framebuffer. */
int gles_egl_set_default_framebuffer_rotation(gles_context *ctx, uint32_t which, int32_t degrees, int y_inverted);
/* The window-buffer callback the default draw (0) or read (1) framebuffer
 * calls, with `surface`, before its first use; and the single-buffer swap
 * callback of the default draw framebuffer (take returns its data and
 * clears both). A callback returns 0 or an internal result. */
typedef int (*gles_egl_callback)(void *data);
void gles_egl_set_acquire_callback(gles_context *ctx, uint32_t which, gles_egl_callback callback, void *surface);
void gles_egl_set_swap_callback(gles_context *ctx, gles_egl_callback callback, void *data);
void *gles_egl_take_swap_callback(gles_context *ctx);
/* Colour 0 of the default draw framebuffer's frame manager. */
int gles_egl_set_window_color_buffer(gles_context *ctx, cobj_surface_template *tmpl, cdeps_tracker *tracker);
/* Ends the default draw framebuffer's frame for a swap; `out_fence` gets
 * the frame's GPU work, `out_done` its completion (each retained; 3 when the
 * completion event cannot be had). */
int gles_egl_flush_draw_surface(gles_context *ctx, cmar_event **out_fence, cmar_event **out_done, int discard);
typedef void (*gles_egl_submit_callback)(void *data, cmar_dependency_list *dependencies, cmar_slot_set *slots,
                                         uint64_t argument);
int gles_egl_flush_draw_surface_with_callback(gles_context *ctx, cmar_event **out_fence, cmar_event **out_done,
                                              int discard, gles_egl_submit_callback callback, uint64_t data);
void gles_egl_invalidate_attachment(gles_context *ctx, uint32_t code);
void gles_egl_clear_damage_region(gles_context *ctx);
/* `count` rectangles as inclusive corners {x0, y0, x1, y1}. */
int gles_egl_set_damage_region(gles_context *ctx, uint32_t count, const int32_t *rects);
/* Draws the source (its {x, y, w, h} with the destination's four corners)
 * into colour 0 of the default draw framebuffer. */
int gles_egl_draw_preserved_buffer(gles_context *ctx, cobj_surface_instance *source, cdeps_tracker *tracker,
                                   const int32_t rect[4], const float corners[8]);
/* A pbuffer's template as the image of the bound 2D texture, and its
 * release: 3 for a mismatch, another code for other failures. */
int gles_egl_bind_tex_image(gles_context *ctx, cobj_surface_template *tmpl, cdeps_tracker *tracker, int32_t level,
                            int32_t mipmap, uint32_t *out_name);
int gles_egl_release_tex_image(gles_context *ctx, uint32_t name, int32_t level);

/* The GL sides of eglCreateImageKHR: level `level` of the 2D texture, or
 * face `face` (0..5, +X first) of the cube map, or the renderbuffer called
 * `name`, readied to be shared and handed out in *out with one reference.
 * 0, 2 out of memory, 4 the image already is an EGL image's, 5 no such
 * object or image, or another internal result; the context's GL error is
 * left as it was unless memory ran out. */
int gles_texture_export_image_2d(gles_context *ctx, uint32_t name, uint32_t level, cobj_surface_template **out);
int gles_texture_export_image_cube(gles_context *ctx, uint32_t name, uint32_t level, uint32_t face,
                                   cobj_surface_template **out);
int gles_renderbuffer_export_egl_image(gles_context *ctx, uint32_t name, cobj_surface_template **out);

gles_share_group *gles_context_get_share_group(gles_context *ctx);
/* 0 medium, 1 high, 2 low. */
uint32_t gles_context_get_priority(const gles_context *ctx);
/* 3 for an ES 2.0+ context, 1 for ES 1.x. */
uint32_t gles_context_get_version_class(const gles_context *ctx);
/* A request for ES 2.0+ takes the share context's class and minor
 * version; an ES 1.x request is left alone. */
void gles_context_adopt_share_version(uint32_t *major, uint32_t *minor, const gles_context *share);
/* The application's blob-cache callbacks; the program code uses them once
 * both are given. Returns the context. */
typedef void (*gles_blob_set_fn)(const void *key, khronos_ssize_t key_size, const void *value,
                                 khronos_ssize_t value_size);
typedef khronos_ssize_t (*gles_blob_get_fn)(const void *key, khronos_ssize_t key_size, void *value,
                                            khronos_ssize_t value_size);
gles_context *gles_set_blob_cache_callbacks(gles_context *ctx, gles_blob_set_fn set, gles_blob_get_fn get);
/* Fence syncs, shared by GL and EGL fences. Create: a fence of the
 * context's work so far (condition 0 prior commands, 1 with the
 * implicit-external user event), one reference for the caller, null on
 * failure; `from_gl` 1 from GL (the swap hook may run in its flush), 0 from
 * EGL. Client wait (context may be null): 0 already signalled, 1 time-out
 * expired, 2 condition satisfied, 3 failed; `forever` ignores the time-out,
 * `flush` flushes the context's framebuffers first. Server wait: the
 * context's later GPU work waits for the fence: 0 or an internal result. */
struct gles_sync;
gles_sync *gles_sync_create(gles_context *ctx, uint32_t condition, uint32_t from_gl);
int gles_sync_client_wait(gles_context *ctx, gles_sync *sync, uint32_t forever, uint64_t timeout_ns,
                          uint32_t flush, uint32_t from_gl);
int gles_sync_server_wait(gles_context *ctx, gles_sync *sync, uint32_t from_gl);
uint8_t gles_sync_is_signalled(const gles_sync *sync);
cmar_event *gles_sync_get_event(const gles_sync *sync);
void gles_sync_release(gles_sync *sync);
/* The context's later GPU work waits for `event` (nothing to do when it
 * has completed): 0 or the failing step's status. */
int gles_context_wait_event(gles_context *ctx, cmar_event *event);

/* The body of glGetGraphicsResetStatus (any thread that holds the context). */
unsigned int gles_get_graphics_reset_status(gles_context *ctx);

/* Test hook: makes `ctx` (or nothing) current on the calling thread through
 * EGL's thread state, as eglMakeCurrent does (no EGL context needed). */
void gles_test_set_current_context(gles_context *ctx);

#define GLES_DEFAULT_TEXTURES 9u
#define GLES_INTERNAL_PROGRAMS 55u

/* The GLES area of the common context: what every GLES context of it
 * shares. The mutex serialises the one-time creations (default textures,
 * the copy executor, the tessellation pattern tables). */
struct gles_cctx_state {
    pthread_mutex_t mutex;
    cmar_executor *copy_executor; /* made by the first context that copies */
    cobj_surface_instance *default_textures[GLES_DEFAULT_TEXTURES]; /* made by the first context */
    void *state_blocks[2];              /* heap blocks of the state code */
    cutils_refcount *state_objects[2];  /* objects of the state code */
    void *texture_slots[6];             /* the texture code's */
    cmem_hmem_heap gpu_heap;
    cmem_hmem_handle four_index;        /* u16 indices 0, 1, 2, 3 */
    cblend_cache blend_cache;           /* the CBLEND step's, also for Vulkan */
    cobj_surface_template *tess_patterns[2]; /* tables A and B, made by the first tessellated draw */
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

/* --- Extension lists (also read by the offline compiler) --- */

/* The target whose extensions the library itself offers. */
enum { GLES_EXTENSION_TARGET_SELF = 15 };

typedef void *(*gles_extension_alloc_fn)(void *user, size_t size);

/* The extension string of a table for `target`: every listed name in table
 * order, each followed by one space, in memory from `alloc` (asked for the
 * exact size, terminating NUL included); null when `alloc` fails. With
 * `offline` set the offline-only names are listed too. gles_ builds the
 * ES 2.0+ table, gles1_ the ES 1.1 table. */
char *gles_extensions_build(gles_extension_alloc_fn alloc, void *user, uint32_t target,
                            int offline);
char *gles1_extensions_build(gles_extension_alloc_fn alloc, void *user, uint32_t target,
                             int offline);

#endif
