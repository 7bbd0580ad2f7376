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

/* The shape of an EGL context as far as thread bindings need it; the rest
 * of the record comes with context creation. */
struct eglp_context {
    cutils_dlist_item item;
    eglp_display *display;
    gles_context *gles;
    uint32_t current; /* 1 while bound in some thread */
    uint32_t padding;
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
/* Binds `ctx` (or nothing) on the calling thread as make-current does,
 * keeping the single-context fast path up to date. */
void eglp_thread_bind_context(eglp_thread_state *ts, eglp_context *ctx);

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
const char *eglp_get_extension_string(eglp_display *dpy);
void eglp_get_proc_table_rows(uint32_t *count, const eglp_proc_row **rows);

#endif
