/* EGL displays: the process-wide display list, eglGetDisplay and its
 * platform form, eglInitialize, eglTerminate and the display checks every
 * display-taking entry point starts with. Records are never freed: a
 * terminated display is emptied and can be initialised again. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "memory/zuno_cmem.h"
#include "osu/zuno_osu.h"

static cutils_dlist eglp_display_list;  /* static mutex 8; newest first */
// Set only after the process-wide setup has succeeded, so a failed first eglInitialize is tried
// again by the next one, while the unload callback is registered a single time.
static int eglp_process_initialized;    /* static mutex 7 */

static pthread_mutex_t *eglp_mutex(unsigned index)
{
    return osup_mutex_static_get(index);
}

// Takes memory from the default heap of the display's common context, so dpy->cctx must be set.
// eglp_display_bring_up therefore stores it first, and everything allocated here has to be freed
// before eglp_display_terminate releases that context.
void *eglp_display_alloc(eglp_display *dpy, size_t size)
{
    return cmem_heap_alloc(cmem_cctx_default_heap(dpy->cctx), size);
}

void eglp_display_free(void *ptr)
{
    cmem_heap_free(ptr);
}

/* The handle may be any value an application passed: each listed display
 * is compared with it, and nothing is computed from the handle itself. */
static int eglp_display_listed(eglp_display *dpy)
{
    for (cutils_dlist_item *it = eglp_display_list.first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, eglp_display, item) == dpy)
            return 1;
    return 0;
}

// Tells only whether the record exists; a listed display may still be uninitialised. The caller
// must not hold the display list mutex, which is taken here.
int eglp_display_is_valid(eglp_display *dpy)
{
    if (!dpy)
        return 0;
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    int listed = eglp_display_listed(dpy);
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    return listed;
}

// Separates three cases: EGL_BAD_DISPLAY for a handle not in the list, EGL_NOT_INITIALIZED for a
// listed display in state 0 or 2, and EGL_SUCCESS. Only EGL_SUCCESS takes a reference, which the
// caller must give back with eglp_display_release.
EGLint eglp_check_display_valid_and_retain(eglp_display *dpy)
{
    if (!dpy)
        return EGL_BAD_DISPLAY;
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    if (!eglp_display_listed(dpy)) {
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
        return EGL_BAD_DISPLAY;
    }
    // The state lock is taken before the list lock is let go. The list lock may be held while
    // taking a state lock, so code holding a state lock must not go on to take the list lock.
    osup_mutex_lock(&dpy->state_mutex);
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    EGLint result = EGL_NOT_INITIALIZED;
    // Test and retain happen under one lock. eglp_display_terminate sets the state to 0 under the
    // same lock before it drops the initialisation reference, so a reference can't be added to a
    // count that has already run out.
    if (dpy->state == 1) {
        cutils_refcount_retain(&dpy->ref);
        result = EGL_SUCCESS;
    }
    osup_mutex_unlock(&dpy->state_mutex);
    return result;
}

// On null the error, if the thread has a state at all, is already recorded and there is nothing to
// release. On success the caller holds a display reference and must reach eglp_display_release on
// every way out.
eglp_thread_state *eglp_entry_begin(eglp_display *dpy)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return nullptr;
    ts->last_error = eglp_check_display_valid_and_retain(dpy);
    return ts->last_error == EGL_SUCCESS ? ts : nullptr;
}

void eglp_display_release(eglp_display *dpy)
{
    cutils_refcount_release(&dpy->ref);
}

// Runs when the last reference goes, which can't happen before a termination has dropped the
// initialisation reference. It only wakes that termination; the record itself stays.
static void eglp_display_idle(cutils_refcount *ref)
{
    eglp_display *dpy = CUTILS_CONTAINER_OF(ref, eglp_display, ref);
    osup_sem_post(&dpy->idle);
}

/* ---- Finding or creating ---------------------------------------------------- */

static uint32_t eglp_attribute_list_words(const EGLint *list)
{
    // Counts the closing EGL_NONE too, so the copy stays terminated. A list with one pair gives 2
    // + 1 = 3 words. The list must not be null.
    uint32_t n = 0;
    while (list[n] != EGL_NONE)
        n += 2;
    return n + 1;
}

static int eglp_display_matches(const eglp_display *dpy, void *native, const EGLint *attributes)
{
    if (dpy->native_display != native)
        return 0;
    // A null list and one that starts with EGL_NONE mean the same. Such a display is stored with
    // platform_attributes null, which is what the comparison relies on.
    int empty = !attributes || attributes[0] == EGL_NONE;
    if (empty)
        return dpy->platform_attributes == nullptr;
    if (!dpy->platform_attributes)
        return 0;
    for (const EGLint *p = dpy->platform_attributes; *p != EGL_NONE; p += 2) {
        EGLint value;
        if (!eglp_attribute_list_find(attributes, p[0], &value) || value != p[1])
            return 0;
    }
    return 1;
}

static EGLDisplay eglp_display_get_or_create(void *native, const egl_winsys_implementation *winsys,
                                             const EGLint *attributes)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_NO_DISPLAY;
    int empty = !attributes || attributes[0] == EGL_NONE;
    // Where the window system has a check of its own, it alone judges the native display and the
    // attributes. Without one, only the default display with no attributes is accepted.
    if (winsys->display_check) {
        EGLBoolean valid = EGL_TRUE;
        ts->last_error = winsys->display_check(native, attributes, &valid);
        if (ts->last_error != EGL_SUCCESS || !valid)
            return EGL_NO_DISPLAY;
    } else {
        if (!empty) {
            ts->last_error = EGL_BAD_ATTRIBUTE;
            return EGL_NO_DISPLAY;
        }
        // An unknown native display gives EGL_NO_DISPLAY but leaves EGL_SUCCESS as the error, in
        // line with eglGetDisplay, which raises no error when no display matches.
        ts->last_error = EGL_SUCCESS;
        if (native != EGL_DEFAULT_DISPLAY)
            return EGL_NO_DISPLAY;
    }

    // The lock covers both the search and the creation. If it were dropped in between, two threads
    // asking for the same display could each miss it and add a record, and the application would
    // see two handles for one native display.
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    for (cutils_dlist_item *it = eglp_display_list.first; it; it = it->next) {
        eglp_display *dpy = CUTILS_CONTAINER_OF(it, eglp_display, item);
        if (eglp_display_matches(dpy, native, attributes)) {
            osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
            return dpy;
        }
    }
    // Zeroed memory puts the record in state 0 with empty lists and no common context. Only the
    // state mutex is made here; the other locks come and go with each initialisation.
    eglp_display *dpy = static_cast<eglp_display *>(calloc(1, sizeof(*dpy)));
    if (dpy && !empty) {
        uint32_t words = eglp_attribute_list_words(attributes);
        dpy->platform_attributes = static_cast<EGLint *>(malloc(words * sizeof(EGLint)));
        if (dpy->platform_attributes)
            memcpy(dpy->platform_attributes, attributes, words * sizeof(EGLint));
    }
    // One exit covers every failed step. free accepts null, so it doesn't matter which of the two
    // allocations succeeded.
    if (!dpy || (!empty && !dpy->platform_attributes) ||
        pthread_mutex_init(&dpy->state_mutex, nullptr) != 0) {
        if (dpy)
            free(dpy->platform_attributes);
        free(dpy);
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
        return EGL_NO_DISPLAY;
    }
    dpy->winsys = winsys;
    dpy->native_display = native;
    // New records go to the front, so the last item stays the oldest display. eglInitialize
    // depends on that to pick the one that shares the process-wide context.
    cutils_dlist_push_front(&eglp_display_list, &dpy->item);
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    return dpy;
}

/* ---- Initialise and terminate ------------------------------------------------ */

static void eglp_unload_callback(void *)
{
    // Current contexts and surfaces are let go first. Otherwise binding_count would be above 0 and
    // eglTerminate would only put the displays into state 2 without emptying them.
    eglp_release_all_threads();
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    cutils_dlist_item *it = eglp_display_list.first;
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    /* Records are never unlinked while the library is loaded, so the walk
     * may go on without the lock. */
    for (; it; it = it->next)
        eglTerminate(CUTILS_CONTAINER_OF(it, eglp_display, item));
    eglp_release_all_threads();
    /* The library goes away with its display list: no handle can be used
     * after this, so the emptied records go too. */
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    while (eglp_display_list.first) {
        eglp_display *dpy = CUTILS_CONTAINER_OF(eglp_display_list.first, eglp_display, item);
        cutils_dlist_remove(&eglp_display_list, &dpy->item);
        pthread_mutex_destroy(&dpy->state_mutex);
        free(dpy->platform_attributes);
        free(dpy);
    }
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
}

/* The display's locks and semaphore, initialised in this order. */
static int eglp_display_sync_init(eglp_display *dpy)
{
    pthread_mutex_t *mutexes[] = { &dpy->image_mutex, &dpy->surface_mutex, &dpy->context_mutex,
                                   &dpy->sync_mutex };
    uint32_t done = 0;
    for (; done < ARRAY_SIZE(mutexes); ++done)
        if (pthread_mutex_init(mutexes[done], nullptr) != 0)
            break;
    if (done == ARRAY_SIZE(mutexes) && osup_sem_init(&dpy->idle, 0) == 0)
        return 1;
    // On failure done is the number of mutexes that exist, and the loop destroys them from the
    // last to the first. If the third init fails, done is 2 and entries 1 and 0 are destroyed; if
    // only the semaphore fails, done is 4 and all of them go.
    while (done-- > 0)
        pthread_mutex_destroy(mutexes[done]);
    return 0;
}

static void eglp_display_sync_term(eglp_display *dpy)
{
    osup_sem_term(&dpy->idle);
    pthread_mutex_destroy(&dpy->sync_mutex);
    pthread_mutex_destroy(&dpy->context_mutex);
    pthread_mutex_destroy(&dpy->surface_mutex);
    pthread_mutex_destroy(&dpy->image_mutex);
}

static EGLint eglp_display_build_extensions(eglp_display *dpy)
{
    size_t length = 0;
    // The first call has no buffer and yields the length, the second fills a buffer of that size.
    // The text is stored in the display only when complete, so a failure here leaves nothing for
    // the caller to free.
    EGLint r = eglp_callbacks_build_extension_string(nullptr, &length, dpy);
    if (r != EGL_SUCCESS)
        return r;
    char *text = static_cast<char *>(eglp_display_alloc(dpy, length));
    if (!text)
        return EGL_BAD_ALLOC;
    r = eglp_callbacks_build_extension_string(text, &length, dpy);
    if (r != EGL_SUCCESS) {
        eglp_display_free(text);
        return r;
    }
    dpy->extensions = text;
    return EGL_SUCCESS;
}

/* Steps 6 to 10 of initialisation on a display in state 0, with its state
 * mutex held; undoes everything on failure. */
static int eglp_display_bring_up(eglp_display *dpy, cctx_context *cctx)
{
    // The context is stored but on failure not released: the reference remains eglInitialize's to
    // drop. On success it passes to the display, and eglp_display_terminate releases it.
    dpy->cctx = cctx;
    cmar_context_set_hook(cctx, 1, 1, eglp_post_semaphore);
    dpy->winsys_display = dpy->winsys->display_new(dpy->native_display, dpy, dpy->platform_attributes);
    if (!dpy->winsys_display)
        goto fail_cctx;
    // The count starts with the initialisation reference, which keeps the idle semaphore from
    // being posted until a termination drops it.
    cutils_refcount_init(&dpy->ref, eglp_display_idle);
    if (!eglp_display_sync_init(dpy))
        goto fail_winsys;
    if (eglp_display_build_extensions(dpy) != EGL_SUCCESS)
        goto fail_sync;
    dpy->extra_attribute_count = 0;
    dpy->extra_attributes = nullptr;
    if (dpy->winsys->display_extra_config_attributes) {
        const void *rows = nullptr;
        // The rows stay the property of the window system; the display borrows the pointer and
        // forgets it at termination without freeing it.
        dpy->winsys->display_extra_config_attributes(dpy->winsys_display, &rows,
                                                     &dpy->extra_attribute_count);
        dpy->extra_attributes = static_cast<const eglp_extra_config_attribute *>(rows);
    }
    if (eglp_display_build_configs(dpy) != EGL_SUCCESS)
        goto fail_extensions;
    return 1;

fail_extensions:
    eglp_display_free(dpy->extensions);
    dpy->extensions = nullptr;
fail_sync:
    eglp_display_sync_term(dpy);
fail_winsys:
    dpy->winsys->display_delete(dpy->winsys_display);
    dpy->winsys_display = nullptr;
fail_cctx:
    dpy->cctx = nullptr;
    return 0;
}

// Returns 1 after a full teardown, having also dropped the reference eglTerminate took when
// from_terminate is set. Returns 0 if there is no thread state, if the termination is put off or
// if the display is already in state 0; then no reference has been dropped and eglTerminate
// releases its own.
int eglp_display_terminate(eglp_display *dpy, int from_terminate)
{
    if (!eglp_get_thread_state())
        return 0;
    // The lock order is current, surface, context, image, sync, then state. Code that needs
    // several of them has to follow the same order, as eglp_context_create does with context and
    // state, or two threads could block each other.
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    osup_mutex_lock(&dpy->surface_mutex);
    osup_mutex_lock(&dpy->context_mutex);
    osup_mutex_lock(&dpy->image_mutex);
    osup_mutex_lock(&dpy->sync_mutex);
    if (dpy->binding_count != 0) {
        /* Something of the display is current: the last release finishes. */
        osup_mutex_lock(&dpy->state_mutex);
        // State 2 means termination is pending. New calls are refused as not initialised, while
        // bound contexts and surfaces stay usable. The eglMakeCurrent that drops the last binding
        // calls this function again, and an eglInitialize before then cancels the termination.
        dpy->state = 2;
        osup_mutex_unlock(&dpy->state_mutex);
        osup_mutex_unlock(&dpy->sync_mutex);
        osup_mutex_unlock(&dpy->image_mutex);
        osup_mutex_unlock(&dpy->context_mutex);
        osup_mutex_unlock(&dpy->surface_mutex);
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
        return 0;
    }
    osup_mutex_lock(&dpy->state_mutex);
    if (dpy->state == 0) {
        osup_mutex_unlock(&dpy->state_mutex);
        osup_mutex_unlock(&dpy->sync_mutex);
        osup_mutex_unlock(&dpy->image_mutex);
        osup_mutex_unlock(&dpy->context_mutex);
        osup_mutex_unlock(&dpy->surface_mutex);
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
        return 0;
    }
    // State 0 stops new references, but it would also let eglInitialize start building the display
    // again. The terminating flag closes that gap: it makes eglInitialize fail until the teardown
    // below is complete.
    dpy->state = 0;
    dpy->terminating = 1;
    osup_mutex_unlock(&dpy->state_mutex);
    osup_mutex_unlock(&dpy->sync_mutex);
    osup_mutex_unlock(&dpy->image_mutex);
    osup_mutex_unlock(&dpy->context_mutex);
    osup_mutex_unlock(&dpy->surface_mutex);
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    /* The initialisation reference, and the one eglTerminate took. */
    eglp_display_release(dpy);
    if (from_terminate)
        eglp_display_release(dpy);

    // Calls that took their reference while the state was still 1 may be using the display's locks
    // and lists. Waiting for the last of them allows everything below to be destroyed.
    while (osup_sem_wait(&dpy->idle) != 0 && errno == EINTR) {
    }
    /* Nothing of the display is current: its contexts and surfaces go
     * before the back end and the common context they use. */
    cutils_dlist contexts, surfaces, images, syncs;
    osup_mutex_lock(&dpy->surface_mutex);
    osup_mutex_lock(&dpy->context_mutex);
    osup_mutex_lock(&dpy->image_mutex);
    osup_mutex_lock(&dpy->sync_mutex);
    // The lists are moved to local copies and the display's own are emptied under the locks. The
    // four terminate functions then run without those locks held, so they may take them
    // themselves.
    contexts = dpy->contexts;
    surfaces = dpy->surfaces;
    images = dpy->images;
    syncs = dpy->syncs;
    dpy->contexts = cutils_dlist{};
    dpy->surfaces = cutils_dlist{};
    dpy->images = cutils_dlist{};
    dpy->syncs = cutils_dlist{};
    osup_mutex_unlock(&dpy->sync_mutex);
    osup_mutex_unlock(&dpy->image_mutex);
    osup_mutex_unlock(&dpy->context_mutex);
    osup_mutex_unlock(&dpy->surface_mutex);
    eglp_sync_list_terminate(&syncs);
    eglp_image_list_terminate(&images);
    eglp_context_list_terminate(&contexts);
    eglp_surface_list_terminate(dpy, &surfaces);
    dpy->winsys->display_delete(dpy->winsys_display);
    dpy->winsys_display = nullptr;
    eglp_display_free_configs(dpy);
    eglp_display_free(dpy->extensions);
    dpy->extensions = nullptr;
    // The locks go after their last use above, and the common context goes last because the
    // extension text came from its heap. The state mutex is left alone, since it belongs to the
    // record and serves the next eglInitialize.
    eglp_display_sync_term(dpy);
    cctx_release(dpy->cctx);
    dpy->cctx = nullptr;
    dpy->extra_attribute_count = 0;
    dpy->extra_attributes = nullptr;
    osup_mutex_lock(&dpy->state_mutex);
    dpy->terminating = 0;
    osup_mutex_unlock(&dpy->state_mutex);
    return 1;
}

/* ---- Pbuffers bound as textures ------------------------------------------------- */

void eglp_release_tex_image_for_texture(uint32_t texture, gles_share_group *group)
{
    /* Display records are never freed, so the walk may let go of the list
     * lock while it looks at one (its check takes that lock itself). */
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    cutils_dlist_item *it = eglp_display_list.first;
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    bool found = false;
    while (it && !found) {
        eglp_display *dpy = CUTILS_CONTAINER_OF(it, eglp_display, item);
        // The display is held while its surfaces are searched, which keeps surface_mutex in
        // existence. Displays that aren't in state 1 are passed over.
        if (eglp_check_display_valid_and_retain(dpy) == EGL_SUCCESS) {
            osup_mutex_lock(&dpy->surface_mutex);
            for (cutils_dlist_item *s = dpy->surfaces.first; s && !found; s = s->next) {
                eglp_surface *surface = CUTILS_CONTAINER_OF(s, eglp_surface, item);
                // The texture name alone isn't enough, because two share groups can use the same
                // number for different textures. The first match is marked unbound and ends both
                // loops, so one call clears at most one pbuffer.
                if (surface->kind == EGL_PBUFFER_BIT && surface->bound && surface->bound_texture == texture &&
                    surface->bound_group == group) {
                    surface->bound = 0;
                    found = true;
                }
            }
            osup_mutex_unlock(&dpy->surface_mutex);
            eglp_display_release(dpy);
        }
        osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
        it = it->next;
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    }
}

/* ---- Exported services --------------------------------------------------------- */

EGLint egl_check_display_valid_and_retain(EGLDisplay dpy)
{
    return eglp_check_display_valid_and_retain(static_cast<eglp_display *>(dpy));
}

void egl_display_release(EGLDisplay dpy)
{
    eglp_display_release(static_cast<eglp_display *>(dpy));
}

// The handle is used without a check, so the caller must already hold a valid, initialised
// display, for instance through egl_check_display_valid_and_retain.
void *egl_get_winsys_display(EGLDisplay dpy)
{
    return static_cast<eglp_display *>(dpy)->winsys_display;
}

// Gives null for an unknown display and for any state but 1, so a display waiting for termination
// has no context to offer. The pointer is borrowed; no reference is added to the context or the
// display.
cctx_context *eglp_display_get_cctx(EGLDisplay display)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    if (!eglp_display_is_valid(dpy))
        return nullptr;
    osup_mutex_lock(&dpy->state_mutex);
    cctx_context *cctx = dpy->state == 1 ? dpy->cctx : nullptr;
    osup_mutex_unlock(&dpy->state_mutex);
    return cctx;
}

// Builds a mask of what a termination has yet to clear, without locks and without checking the
// handle. A display in state 2 with its back end, its common context and one listed context gives
// 1 + 2 + 4 + 0x20 = 0x27; a fully terminated one gives 0.
uint8_t eglp_find_unterminated_state(EGLDisplay display)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    uint8_t left = 0;
    if (dpy->state != 0)
        left |= 1;
    if (dpy->winsys_display)
        left |= 2;
    if (dpy->cctx)
        left |= 4;
    if (dpy->surfaces.first)
        left |= 0x10;
    if (dpy->contexts.first)
        left |= 0x20;
    if (dpy->images.first)
        left |= 0x40;
    if (dpy->syncs.first)
        left |= 0x80;
    return left;
}

EGLBoolean eglp_has_display_terminated(EGLDisplay dpy)
{
    return eglp_find_unterminated_state(dpy) == 0 ? EGL_TRUE : EGL_FALSE;
}

/* ---- Entry points ------------------------------------------------------------- */

extern "C" {

ZUNO_EXPORT EGLDisplay eglGetDisplay(EGLNativeDisplayType display_id)
{
    return eglp_display_get_or_create(reinterpret_cast<void *>(display_id),
                                      egl_winsys_get_implementation(), nullptr);
}

/* Reached through eglGetProcAddress only. */
EGLDisplay eglGetPlatformDisplayEXT(EGLenum platform, void *native_display,
                                    const EGLint *attrib_list)
{
    // GBM is the only platform accepted here. The window system is chosen when the record is
    // created, and it stays with the display for life.
    if (platform != EGL_PLATFORM_GBM_KHR) {
        egl_set_error(EGL_BAD_PARAMETER);
        return EGL_NO_DISPLAY;
    }
    return eglp_display_get_or_create(native_display, egl_winsys_get_implementation_gbm(),
                                      attrib_list);
}

ZUNO_EXPORT EGLBoolean eglInitialize(EGLDisplay display, EGLint *major, EGLint *minor)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    ts->last_error = EGL_SUCCESS;
    eglp_frame_save_reset();

    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_INIT));
    if (!eglp_process_initialized) {
        // The common context is created once up front to find out early whether it can be had at
        // all. On failure the flag stays 0 and the display isn't touched.
        cctx_context *singleton = cctx_get_or_create();
        if (!singleton) {
            osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_INIT));
            ts->last_error = EGL_NOT_INITIALIZED;
            return EGL_FALSE;
        }
        cctx_release(singleton); /* it lives on through its own reference */
        osup_register_unload_callback(eglp_unload_callback, nullptr);
        eglp_process_initialized = 1;
    }
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_INIT));

    eglp_display *dpy = static_cast<eglp_display *>(display);
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    if (!dpy || !eglp_display_listed(dpy)) {
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
        ts->last_error = EGL_BAD_DISPLAY;
        return EGL_FALSE;
    }
    /* The oldest display shares the process-wide context. */
    cctx_context *cctx = eglp_display_list.last == &dpy->item ? cctx_get_or_create()
                                                               : cctx_create_default();
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    if (!cctx) {
        ts->last_error = EGL_NOT_INITIALIZED;
        return EGL_FALSE;
    }

    osup_mutex_lock(&dpy->state_mutex);
    // Another thread has set the state to 0 but is still freeing the display's parts. Building on
    // top of that would mix old and new resources, so the call fails, and it can be repeated once
    // the teardown is done.
    if (dpy->terminating) {
        osup_mutex_unlock(&dpy->state_mutex);
        cctx_release(cctx);
        ts->last_error = EGL_NOT_INITIALIZED;
        return EGL_FALSE;
    }
    // Blob cache functions belong to one initialised period. A display that is already in state 1
    // keeps them; one coming from state 0 or 2 starts without any.
    if (dpy->state != 1) {
        dpy->blob_set = nullptr;
        dpy->blob_get = nullptr;
    }
    // The display still has its common context in both states, so the one fetched above is surplus
    // and is released. Setting 1 over 2 calls off a pending termination, and the contexts and
    // surfaces are still there.
    if (dpy->state == 1 || dpy->state == 2) {
        cctx_release(cctx);
        dpy->state = 1;
    } else {
        if (!eglp_display_bring_up(dpy, cctx)) {
            osup_mutex_unlock(&dpy->state_mutex);
            cctx_release(cctx);
            ts->last_error = EGL_NOT_INITIALIZED;
            return EGL_FALSE;
        }
        dpy->state = 1;
    }
    if (major)
        *major = 1;
    if (minor)
        *minor = 4;
    ts->last_error = EGL_SUCCESS;
    osup_mutex_unlock(&dpy->state_mutex);
    return EGL_TRUE;
}

ZUNO_EXPORT EGLBoolean eglTerminate(EGLDisplay display)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    ts->last_error = EGL_SUCCESS;
    eglp_display *dpy = static_cast<eglp_display *>(display);
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    if (!dpy || !eglp_display_listed(dpy)) {
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
        ts->last_error = EGL_BAD_DISPLAY;
        return EGL_FALSE;
    }
    osup_mutex_lock(&dpy->state_mutex);
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS));
    // Terminating a display that is uninitialised, or whose termination is already pending,
    // succeeds without doing anything.
    if (dpy->state != 1) {
        osup_mutex_unlock(&dpy->state_mutex);
        return EGL_TRUE;
    }
    // This reference keeps the display's locks in existence until eglp_display_terminate has taken
    // them. If two threads terminate at once, the one that does the teardown waits on idle until
    // the other has found state 0 and released its reference here.
    cutils_refcount_retain(&dpy->ref);
    osup_mutex_unlock(&dpy->state_mutex);
    if (!eglp_display_terminate(dpy, 1))
        eglp_display_release(dpy);
    // The error was reset to EGL_SUCCESS at the start, so EGL_BAD_ALLOC at this point was recorded
    // during the termination. Other errors don't change the result.
    return ts->last_error == EGL_BAD_ALLOC ? EGL_FALSE : EGL_TRUE;
}

} /* extern "C" */
