/* What the EGL module's files share.
 *
 * Lock order: static mutex 9 (current bindings), then a display's surface,
 * context, image and sync mutexes in that order, then the display's state
 * mutex. Static mutex 8 (the display list) is taken before a display's state
 * mutex and released before any of the others. Static mutex 6 (thread
 * states and the callback list) is never held together with mutex 9. */
#ifndef ZUNO_EGL_PRIV_H
#define ZUNO_EGL_PRIV_H

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "egl/zuno_egl.h"

struct cctx_context;
struct gles_context;
struct eglp_display;
struct eglp_surface;

/* The internal config attribute: 1 bars a config from window support. */
#define EGLP_CONFIG_NO_WINDOW 0x328D

/* ---- Thread state ------------------------------------------------------- */

struct cmar_queue;

/* A kernel fence stream: a context's, shared by the native fences made on
 * it (each holds a reference); the last release closes it. */
struct eglp_fence_stream {
    cutils_refcount ref;
    int32_t fd;
    uint8_t padding[4];
};
/* Null when the kernel gives no stream or memory runs out. */
eglp_fence_stream *eglp_fence_stream_new(eglp_display *dpy);
void eglp_fence_stream_retain(eglp_fence_stream *stream);
/* Null does nothing. */
void eglp_fence_stream_release(eglp_fence_stream *stream);

/* An EGL context: one GLES context and its command-marshalling queue. It
 * dies when it is out of its display's list, not current and unreferenced
 * (the list holds one reference, each binding one, each EGL call in
 * progress one; the last release posts `idle`). */
struct eglp_context {
    cutils_dlist_item item; /* in the display's list, under its context mutex */
    eglp_display *display;
    gles_context *gles;
    uint32_t current; /* 1 while bound in some thread (static mutex 9) */
    uint32_t config_id;
    uint32_t major, minor;
    sem_t idle;
    cutils_refcount ref;
    cmar_queue *queue;
    eglp_fence_stream *fence_stream; /* or null: no native fences on this context */
    uint8_t robust_access;
    uint8_t lose_on_reset;
    uint8_t needs_initial_viewport;
    uint8_t listed;
};

struct eglp_thread_state {
    eglp_context *context;
    eglp_surface *read_surface;
    eglp_surface *draw_surface;
    EGLint last_error;
    cutils_dlist_item item;
    uint8_t registered;
};

/* The calling thread's state, created on first use; null when memory or
 * thread-local storage fails. */
eglp_thread_state *eglp_get_thread_state(void);
/* Unbinds every thread's context without freeing the records (unload). */
void eglp_release_all_threads(void);
/* Stores the thread's binding and keeps the single-context fast path up to
 * date (caller holds static mutex 9; the records' current flags and
 * references are the caller's). */
void eglp_thread_set_binding(eglp_thread_state *ts, eglp_context *ctx, eglp_surface *read, eglp_surface *draw);
/* Test hook: binds `ctx` (or nothing) without surfaces, flags included. */
void eglp_thread_bind_context(eglp_thread_state *ts, eglp_context *ctx);

/* ---- Contexts ----------------------------------------------------------- */

/* EGL_BAD_CONTEXT for none or an unlisted context, else EGL_SUCCESS with a
 * reference taken. */
EGLint eglp_check_context_valid_and_retain(eglp_display *dpy, eglp_context *ctx);
void eglp_context_retain(eglp_context *ctx);
void eglp_context_release(eglp_context *ctx);
/* Drops a binding of `ctx` (caller holds static mutex 9): the GLES side
 * loses its default framebuffers (`teardown`: without any flush), and a
 * context destroyed while current is finished. */
void eglp_context_release_current(eglp_context *ctx, int teardown);
/* Display termination: finishes every context of the detached list that is
 * not current (current ones die at their release). */
void eglp_context_list_terminate(cutils_dlist *contexts);

/* ---- Surfaces ----------------------------------------------------------- */

struct cframe_manager;
struct cdeps_tracker;
struct gles_share_group;

/* The reserved dummy surface handle: accepted only where it is named. */
#define EGLP_DUMMY_SURFACE ((eglp_surface *)(uintptr_t)0x1234)

/* An EGL surface: its frame manager, its colour buffers and, for windows,
 * the back end's record. Freed when destroyed, not current and
 * unreferenced (the list holds one reference, each binding one, each call
 * in progress one; the last release posts `destruction`). */
struct eglp_surface {
    eglp_config *config;
    pthread_mutex_t lock;       /* window buffer acquisition */
    eglp_display *display;
    uint32_t kind;              /* EGL_PBUFFER_BIT, EGL_PIXMAP_BIT or EGL_WINDOW_BIT */
    void *native_record;        /* the back end's window record */
    egl_color_buffer *current_buffer;
    egl_color_buffer *acquired_buffer;
    egl_color_buffer *intermediate_buffer;
    cframe_manager **cell;
    EGLint swap_behaviour;
    EGLint swap_interval;
    EGLint largest_pbuffer;
    EGLint render_buffer;
    EGLint requested_render_buffer;
    EGLint multisample_resolve;
    EGLint texture_format, texture_target, mipmap_texture, mipmap_level;
    uint32_t bound_texture;
    gles_share_group *bound_group;
    sem_t swap_drain;
    int32_t swaps_in_flight;    /* under swap_mutex */
    pthread_mutex_t swap_mutex;
    sem_t destruction;
    cutils_refcount ref;
    void *native_handle;
    cutils_dlist_item item;     /* in the display's list, under its surface mutex */
    sem_t in_flight;            /* at most two swaps between flush and completion */
    cdeps_tracker *tracker;
    eglp_fence_stream *fence_stream; /* or null: no early display */
    EGLint discard_samples;
    sem_t post;                 /* the back end has taken a posted buffer */
    EGLint acquire_result;
    EGLint age;
    uint32_t swap_serial;       /* back-buffered swaps so far */
    uint8_t acquired, current, destroyed, window_valid, bound, ever_bound, width_clamped, height_clamped;
    uint8_t swap_waiter, srgb, age_queried, damage_set;
};

/* The handle check of every surface entry point (caller does not hold the
 * surface mutex): EGL_BAD_SURFACE for none, an unlisted or destroyed
 * surface, EGL_BAD_NATIVE_WINDOW for a window whose native window was lost,
 * else EGL_SUCCESS with a reference taken. The dummy handle is refused. */
EGLint eglp_surface_check_and_retain(eglp_display *dpy, eglp_surface *surface);
void eglp_surface_retain(eglp_surface *surface);
void eglp_surface_release(eglp_surface *surface);
/* Drops a binding of the surface (caller holds static mutex 9); a surface
 * destroyed while current is destroyed now. */
void eglp_surface_release_current(eglp_surface *surface);
int eglp_surface_is_protected(eglp_surface *surface);
/* The size rendering sees: the current buffer's, else the back end's. */
void eglp_surface_get_size(eglp_surface *surface, uint32_t *width, uint32_t *height);
/* Display termination: destroys every surface of the detached list. */
void eglp_surface_list_terminate(eglp_display *dpy, cutils_dlist *surfaces);

/* Window buffers and swaps. The acquire step is also GLES's window-buffer
 * callback (argument: the surface): 0 or an internal failure. */
int eglp_window_surface_acquire(void *surface);
void eglp_window_surface_enter_single_buffer(eglp_context *ctx, eglp_surface *surface);
void eglp_window_surface_leave_single_buffer(eglp_context *ctx, eglp_surface *surface);
/* Waits until no swap of the surface is between its flush and its
 * completion callback. */
void eglp_window_surface_drain(eglp_surface *surface);

/* ---- Images --------------------------------------------------------------- */

/* Display termination: frees every image of the detached list (textures
 * that took an image's surface keep it). */
void eglp_image_list_terminate(cutils_dlist *images);

/* ---- Syncs --------------------------------------------------------------- */

/* Display termination: releases every sync of the detached list. */
/* The job executor's hook: posts the semaphore a fence command carries once
 * the kernel has the command (its fence exists). */
void eglp_post_semaphore(void *semaphore);
/* Window-buffer fences. A swap's fence: made by the kernel once `work` and
 * the queue's earlier work are done, `ready` posted when it exists; null on
 * failure. Taking its fd gives a close-on-exec copy (or -1) and lets go of
 * the record. */
struct eglp_sync;
struct cdeps_tracker;
eglp_sync *eglp_swap_fence_export(eglp_display *dpy, cmar_queue *queue, struct cmar_event *work, sem_t *ready,
                                  eglp_fence_stream *stream);
int32_t eglp_swap_fence_take_fd(eglp_sync *fence);
/* Null does nothing. */
void eglp_swap_fence_release(eglp_sync *fence);
/* Later GPU users of the buffer behind `tracker` wait for the fence `fd`,
 * which this takes over (closed on failure too). 0 or 2. */
int eglp_buffer_fence_import(eglp_display *dpy, eglp_context *current, cdeps_tracker *tracker, int32_t fd);
void eglp_sync_list_terminate(cutils_dlist *syncs);

/* ---- Configs ------------------------------------------------------------ */

enum { EGLP_CONFIG_FIELD_COUNT = 34 };

struct eglp_config {
    EGLint values[EGLP_CONFIG_FIELD_COUNT]; /* in the order of eglp_config_attributes */
    EGLint *extra;                          /* extra {attribute, value} pairs or null */
    int32_t matches_any_format;
};

/* The attribute kept in field i. */
extern const EGLint eglp_config_attributes[EGLP_CONFIG_FIELD_COUNT];

/* A back end's extra config attribute. */
struct eglp_extra_config_attribute {
    EGLint attribute;
    EGLint default_value;
    EGLint match_rule; /* 0 exact, 1 at least, 2 mask */
    EGLBoolean (*validate)(EGLint value);
};

EGLint *eglp_config_find_attribute(eglp_config *config, EGLint attribute);
void eglp_config_set_attribute(eglp_config *config, EGLint attribute, EGLint value);
/* Builds the display's configs (the built-in table adjusted by the back
 * end); EGL_SUCCESS or EGL_BAD_ALLOC. */
EGLint eglp_display_build_configs(eglp_display *dpy);
void eglp_display_free_configs(eglp_display *dpy);
EGLint eglp_display_check_config(eglp_display *dpy, const eglp_config *config);

/* Attribute lists: EGL_NONE-terminated {attribute, value} pairs. */
int eglp_attribute_list_find(const EGLint *list, EGLint attribute, EGLint *value);
EGLint eglp_attribute_list_merge(const EGLint *user, EGLint *criteria);

/* ---- Displays ----------------------------------------------------------- */

struct egl_winsys_implementation;

struct eglp_display {
    cutils_dlist_item item;
    uint32_t state; /* 0 not initialised, 1 initialised, 2 termination pending */
    pthread_mutex_t state_mutex;
    char *extensions;
    void *winsys_display;
    const egl_winsys_implementation *winsys;
    cutils_dlist surfaces;
    cutils_dlist contexts;
    cutils_dlist images;
    cutils_dlist syncs;
    cctx_context *cctx;
    eglp_config *configs;
    uint32_t config_count;
    void *native_display;
    uint32_t binding_count;
    cutils_refcount ref;
    sem_t idle;
    pthread_mutex_t image_mutex;
    pthread_mutex_t surface_mutex;
    pthread_mutex_t context_mutex;
    pthread_mutex_t sync_mutex;
    uint32_t extra_attribute_count;
    const eglp_extra_config_attribute *extra_attributes;
    void *blob_set;
    void *blob_get;
    EGLint *platform_attributes;
    uint8_t terminating;
};

EGLint eglp_check_display_valid_and_retain(eglp_display *dpy);
/* An entry point's start: the calling thread's state with `dpy` checked
 * and retained, or null (the check's error recorded when there is a
 * state). */
eglp_thread_state *eglp_entry_begin(eglp_display *dpy);
void eglp_display_release(eglp_display *dpy);
int eglp_display_is_valid(eglp_display *dpy);
int eglp_display_terminate(eglp_display *dpy, int from_terminate);
/* Allocation from the display's common-context heap. */
void *eglp_display_alloc(eglp_display *dpy, size_t size);
void eglp_display_free(void *ptr);

/* ---- Callback list, strings, proc table --------------------------------- */

typedef EGLint (*eglp_callback_fn)(void *frame);

struct eglp_callback_entry {
    uint32_t kind; /* 0 buffer allocator, 1 image source, 2 extension string,
                      3 proc table, 4 image-attribute check */
    uint32_t value;
    uint32_t mask;
    eglp_callback_fn callback;
    void *user_data;
    void (*user_data_destroy)(void *user_data);
    cutils_dlist_item item;
};

struct eglp_proc_row {
    const char *name;
    size_t length; /* including the NUL */
    void (*function)(void);
};

EGLint eglp_callback_entry_new(eglp_callback_fn callback, uint32_t kind, uint32_t value,
                               uint32_t mask, eglp_callback_entry **entry);
void eglp_callback_entry_delete(eglp_callback_entry *entry);
void eglp_callback_entry_set_user_data(eglp_callback_entry *entry, void *user_data,
                                       void (*destroy)(void *));
/* Caller holds static mutex 6. */
EGLint eglp_callback_list_retain(void);
void eglp_callback_list_release(void);
EGLint eglp_callbacks_build_extension_string(char *buffer, size_t *length, eglp_display *dpy);
EGLint eglp_callbacks_build_proc_table(eglp_proc_row *rows, uint32_t *count);
EGLint eglp_callbacks_call_kind0(uint32_t mask, uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                                 uint64_t e);
/* The image hooks of the list: the first kind-1 answer other than
 * EGL_BAD_PARAMETER (a colour buffer for a client buffer), the first
 * kind-4 one (an image attribute's check); else EGL_BAD_PARAMETER. */
EGLint eglp_callbacks_create_image_source(uint32_t mask, eglp_display *dpy, EGLClientBuffer buffer, EGLenum target,
                                          const EGLint *attributes, egl_color_buffer **out);
EGLint eglp_callbacks_check_image_attribute(uint32_t mask, EGLenum target, EGLint attribute);
struct eglp_image_source_frame {
    void *user_data;
    eglp_display *display;
    EGLClientBuffer buffer;
    EGLenum target;
    const EGLint *attributes;
    egl_color_buffer **out;
};
struct eglp_image_attribute_frame {
    void *user_data;
    EGLenum target;
    EGLint attribute;
};
/* The built-in kind-4 check of the GL targets' attributes. */
EGLint eglp_image_check_gl_attribute(void *frame);
const char *eglp_get_extension_string(eglp_display *dpy);
void eglp_get_proc_table_rows(uint32_t *count, const eglp_proc_row **rows);

/* ---- Frame saving ------------------------------------------------------ */

/* Whether "ZUNO_SAVE_FRAMES_TO_FILE" is on (read again after a reset). */
int eglp_frame_save_enabled(void);
/* Makes the next question read the setting again (eglInitialize). */
void eglp_frame_save_reset(void);
/* Counts a posted frame: its number, and in *save whether the range and
 * frequency settings choose it. */
uint32_t eglp_frame_save_next(int *save);
/* Counts a posted frame and writes it to "frame_N.tga" (RGB) or
 * "frame_N.klb" (compressed layout) in the current directory when chosen;
 * a failure writes nothing. Runs on the swap completion's thread. */
void eglp_frame_save(egl_color_buffer *buffer, cctx_context *cctx);
/* Writes the buffer as frame `n` whatever the schedule says. */
void eglp_frame_save_write(egl_color_buffer *buffer, cctx_context *cctx, uint32_t n);
/* The 32-byte header of a ".klb" dump of a buffer of `format`: 0, or 1
 * for a vertically-only subsampled YUV format (no file is written). */
int eglp_frame_save_header(uint64_t format, uint32_t width, uint32_t height, uint32_t body_size, uint8_t out[32]);

#endif
