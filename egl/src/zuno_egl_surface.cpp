/* EGL surfaces: the common creator behind the window, pbuffer and pixmap
 * creators, queries, attributes, destruction (deferred while current), the
 * handle check every surface entry point starts with, and pbuffers bound
 * as textures. Window buffers and swaps are zuno_egl_window_surface.cpp. */
#include <errno.h>
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "gles/zuno_gles.h"
#include "osu/zuno_osu.h"
#include "surface/include/zuno_cobj_surface.h"

/* The combined depth and stencil buffer of a surface. */
#define EGLP_DEPTH_STENCIL_FORMAT 0x884d908ull
// Highest level eglSurfaceAttrib stores for EGL_MIPMAP_LEVEL. The bound is inclusive, so a request
// for 20 is kept as 13.
#define EGLP_MAX_MIPMAP_LEVEL 13
// Accepted in the creation list and readable through eglQuerySurface, but eglSurfaceAttrib refuses
// it, so the value is fixed once the surface exists.
#define EGLP_ATTRIB_DISCARD_SAMPLES 0x3286

// Looks up a process-wide lock by index. The entry points below use the one for current bindings
// to guard a surface's `current` and `bound` state.
static pthread_mutex_t *eglp_mutex(unsigned index)
{
    return osup_mutex_static_get(index);
}

// Waits again when a signal interrupts the wait. Returning early would let eglp_surface_destroy
// free a surface that another thread still holds.
static void eglp_sem_wait(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

/* ---- References ---- */

static void eglp_surface_idle(cutils_refcount *ref)
{
    // Runs when the last reference goes. It frees nothing: it only wakes the thread waiting in
    // eglp_surface_destroy, so dropping a reference never tears a surface down on the releasing
    // thread.
    sem_post(&CUTILS_CONTAINER_OF(ref, eglp_surface, ref)->destruction);
}

// The caller must already be sure the record is alive, either through a reference of its own or,
// as in eglp_surface_check_and_retain, by finding it listed under the surface mutex.
void eglp_surface_retain(eglp_surface *surface)
{
    cutils_refcount_retain(&surface->ref);
}

// After this the record may be freed at once by a thread waiting in eglp_surface_destroy. The
// caller must not touch it again unless another reference, or its own duty to destroy it, keeps it
// alive.
void eglp_surface_release(eglp_surface *surface)
{
    cutils_refcount_release(&surface->ref);
}

// The caller holds the surface mutex while the list is walked.
static bool eglp_surface_listed(eglp_display *dpy, const eglp_surface *surface)
{
    /* Compares records, not members: a handle may point at nothing. */
    for (cutils_dlist_item *it = dpy->surfaces.first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, eglp_surface, item) == surface)
            return true;
    return false;
}

// Turns an untrusted handle into a held reference. The lookup and the retain share one hold of the
// surface mutex, and eglDestroySurface marks a surface under the same mutex before dropping the
// list's reference, so the count cannot drain in between. Only EGL_SUCCESS leaves a reference for
// the caller to release.
EGLint eglp_surface_check_and_retain(eglp_display *dpy, eglp_surface *surface)
{
    if (!surface || surface == EGLP_DUMMY_SURFACE)
        return EGL_BAD_SURFACE;
    EGLint result = EGL_BAD_SURFACE;
    osup_mutex_lock(&dpy->surface_mutex);
    // The order matters: `destroyed` may be read only once the list has shown that the handle is a
    // live record. The flag is needed as well, because a surface destroyed while current stays
    // linked until it is unbound.
    if (eglp_surface_listed(dpy, surface) && !surface->destroyed) {
        if (surface->kind == EGL_WINDOW_BIT && !surface->window_valid) {
            result = EGL_BAD_NATIVE_WINDOW;
        } else {
            eglp_surface_retain(surface);
            result = EGL_SUCCESS;
        }
    }
    osup_mutex_unlock(&dpy->surface_mutex);
    return result;
}

// The buffer in use decides. A window that has none yet asks the back end about the native window,
// and every other case counts as unprotected.
int eglp_surface_is_protected(eglp_surface *surface)
{
    if (surface->current_buffer)
        return egl_color_buffer_is_secure(surface->current_buffer) != 0;
    const egl_winsys_implementation *ws = surface->display->winsys;
    if (surface->kind == EGL_WINDOW_BIT && ws->window_query && surface->native_record)
        return ws->window_query(surface->native_record, EGL_PROTECTED_CONTENT_EXT) == 1;
    return 0;
}

// Reports the size of the real buffer, with neither the rotation swap nor the zero-size handling
// of eglQuerySurface: a pbuffer asked for as 0x0 gives 1x1 here. Both outputs are always written,
// as 0 when nothing is known.
void eglp_surface_get_size(eglp_surface *surface, uint32_t *width, uint32_t *height)
{
    egl_color_buffer *b = surface->current_buffer;
    if (b) {
        *width = egl_color_buffer_get_width(b);
        *height = egl_color_buffer_get_height(b);
        return;
    }
    const egl_winsys_implementation *ws = surface->display->winsys;
    *width = *height = 0;
    if (surface->kind == EGL_WINDOW_BIT && ws->window_query && surface->native_record) {
        // The answers stay signed until they are checked. A failure value of -1 cast straight to
        // uint32_t would read as a width of 4294967295.
        const EGLint w = ws->window_query(surface->native_record, EGL_WIDTH);
        const EGLint h = ws->window_query(surface->native_record, EGL_HEIGHT);
        *width = w > 0 ? (uint32_t)w : 0u;
        *height = h > 0 ? (uint32_t)h : 0u;
    }
}

/* ---- Destruction ---- */

/* Destroys an unreferenced-once-drained surface, unlinking it from `list`
 * (the display's, or a list detached by termination) when linked. */
static void eglp_surface_destroy(eglp_surface *surface, cutils_dlist *list, bool locked_list)
{
    // Callers drop the reference they are responsible for before coming here. `list` is null for a
    // surface that was never linked, and `locked_list` true means the unlinking takes no lock.
    eglp_display *dpy = surface->display;
    // Everything below frees state that a reference holder may be using, so it has to wait until
    // the count has drained.
    eglp_sem_wait(&surface->destruction);
    // The texture uses this surface's colour buffer, so the binding is undone before the buffer is
    // released. That takes a context, hence the check on the calling thread.
    if (surface->bound) {
        eglp_thread_state *ts = eglp_get_thread_state();
        if (ts && ts->context)
            gles_egl_release_tex_image(ts->context->gles, surface->bound_texture, surface->mipmap_level);
    }
    // A window's buffers are released through acquired_buffer and intermediate_buffer, and
    // current_buffer is merely cleared. For other kinds current_buffer is the owning pointer. The
    // drain comes first, while the buffers, the fence stream and the window's semaphores still
    // exist.
    if (surface->kind == EGL_WINDOW_BIT) {
        eglp_window_surface_drain(surface);
        egl_color_buffer_release(surface->acquired_buffer);
        egl_color_buffer_release(surface->intermediate_buffer);
    } else {
        egl_color_buffer_release(surface->current_buffer);
    }
    surface->current_buffer = surface->acquired_buffer = surface->intermediate_buffer = nullptr;
    eglp_fence_stream_release(surface->fence_stream);
    surface->fence_stream = nullptr;
    gles_egl_surface_frame_manager_delete(dpy->cctx, surface->cell);
    // Null when creation failed for want of a tracker. Otherwise the surface owns the memory,
    // which is freed only after the tracker is detached.
    if (surface->tracker) {
        cdeps_tracker_detach(surface->tracker);
        eglp_display_free(surface->tracker);
    }
    // Mirrors eglp_surface_sync_init. Only windows have these objects, and destroying ones that
    // were never initialised is undefined.
    if (surface->kind == EGL_WINDOW_BIT) {
        sem_destroy(&surface->swap_drain);
        sem_destroy(&surface->post);
        pthread_mutex_destroy(&surface->swap_mutex);
        pthread_mutex_destroy(&surface->lock);
    }
    if (surface->native_record)
        dpy->winsys->window_delete(dpy->winsys_display, surface->native_record);
    // The surface stays linked up to this point, so eglp_window_step goes on refusing its native
    // window until the back end's record has been deleted.
    if (list) {
        if (!locked_list)
            osup_mutex_lock(&dpy->surface_mutex);
        cutils_dlist_remove(list, &surface->item);
        if (!locked_list)
            osup_mutex_unlock(&dpy->surface_mutex);
    }
    // Last of all, once no list walk can reach the record any more.
    sem_destroy(&surface->in_flight);
    sem_destroy(&surface->destruction);
    eglp_display_free(surface);
}

// Ends a current binding and completes a destruction that eglDestroySurface had to put off because
// the surface was in use.
void eglp_surface_release_current(eglp_surface *surface)
{
    eglp_display *dpy = surface->display;
    surface->current = 0;
    --dpy->binding_count;
    // Copied while the binding's reference still keeps the record alive. The list's reference is
    // already gone if the flag is set, so the release below may be the last one.
    const bool destroyed = surface->destroyed != 0;
    eglp_surface_release(surface);
    if (destroyed)
        eglp_surface_destroy(surface, &dpy->surfaces, false);
}

void eglp_surface_list_terminate(eglp_display *dpy, cutils_dlist *surfaces)
{
    (void)dpy;
    // Each pass takes the head, and eglp_surface_destroy unlinks it, which is what moves the loop
    // on and ends it.
    while (surfaces->first) {
        eglp_surface *s = CUTILS_CONTAINER_OF(surfaces->first, eglp_surface, item);
        // Set before the list's reference is dropped, in the same order as eglDestroySurface.
        s->destroyed = 1;
        eglp_surface_release(s); /* the list's reference */
        eglp_surface_destroy(s, surfaces, true);
    }
}

/* ---- Creation ---- */

/* Depth and stencil attachments of a w x h surface, one combined buffer
 * for both when the config has either. */
static EGLint eglp_surface_attach_depth_stencil(eglp_surface *surface, uint32_t width, uint32_t height, bool secure)
{
    const EGLint depth = eglp_config_get_attribute(surface->config, EGL_DEPTH_SIZE);
    const EGLint stencil = eglp_config_get_attribute(surface->config, EGL_STENCIL_SIZE);
    // Stays null when the config has neither depth nor stencil, or when a side is 0. The calls
    // below then set empty attachments.
    cobj_surface_template *t = nullptr;
    if ((depth > 0 || stencil > 0) && width != 0 && height != 0) {
        t = cobj_surface_template_create(surface->display->cctx, secure ? 0x1000eu : 0x20fu, width, height, 1,
                                         EGLP_DEPTH_STENCIL_FORMAT, 29);
        if (!t)
            return EGL_BAD_ALLOC;
    }
    // Slot 1 is depth and slot 0 stencil. Each is set explicitly, even to null, so nothing from an
    // earlier attach lingers. A config with 24 depth bits and no stencil puts the buffer in slot 1
    // and null in slot 0.
    int failed = gles_egl_surface_set_attachment(surface->cell, 1, depth > 0 ? t : nullptr, nullptr, 1,
                                                 surface->discard_samples);
    if (!failed)
        failed = gles_egl_surface_set_attachment(surface->cell, 0, stencil > 0 ? t : nullptr, nullptr, 1,
                                                 surface->discard_samples);
    // Our creation reference is dropped whether or not the attachments succeeded.
    if (t)
        cobj_surface_template_release(t);
    return failed ? EGL_BAD_ALLOC : EGL_SUCCESS;
}

// Makes `buffer` the colour target of the surface's cell, then builds depth and stencil to match
// it. A failure part way leaves the earlier attachments in place and is reported as EGL_BAD_ALLOC.
EGLint eglp_surface_attach_buffer(eglp_surface *surface, egl_color_buffer *buffer, int flag, int discard)
{
    // Comes before the template is fetched, so that the template attached below is taken from a
    // buffer already switched to the surface's colour space.
    if (!eglp_color_buffer_set_srgb(buffer, surface->srgb))
        return EGL_BAD_ALLOC;
    cobj_surface_template *t = eglp_color_buffer_get_template(buffer); /* a reference of ours */
    const int failed =
        gles_egl_surface_set_attachment(surface->cell, 2, t, eglp_color_buffer_get_tracker(buffer), flag, discard);
    if (t)
        cobj_surface_template_release(t);
    if (failed)
        return EGL_BAD_ALLOC;
    // Size and secure state come from the buffer and not from the surface, so the depth and
    // stencil buffer always agrees with the colour buffer it is used with.
    return eglp_surface_attach_depth_stencil(surface, egl_color_buffer_get_width(buffer),
                                             egl_color_buffer_get_height(buffer),
                                             egl_color_buffer_is_secure(buffer) != 0);
}

/* The pbuffer colour-buffer format of a config's sizes (layout 1), or 0. */
static uint64_t eglp_pbuffer_format(const eglp_config *config, EGLint component_type)
{
    const EGLint r = eglp_config_get_attribute(config, EGL_RED_SIZE),
                 g = eglp_config_get_attribute(config, EGL_GREEN_SIZE),
                 b = eglp_config_get_attribute(config, EGL_BLUE_SIZE),
                 a = eglp_config_get_attribute(config, EGL_ALPHA_SIZE);
    // A row must match all four sizes and the component type exactly. Fixed-point 8,8,8,0 finds
    // its own row, while 16,16,16,16 matches only when the config is asked for as floating point.
    static const struct {
        EGLint r, g, b, a;
        bool floating;
        uint64_t word;
    } rows[] = {
        { 4, 4, 4, 4, false, 0x10ba053 }, { 5, 5, 5, 1, false, 0x1042688 },    { 5, 6, 5, 0, false, 0x1040a0a },
        { 8, 8, 8, 8, false, 0x10bb688 }, { 8, 8, 8, 0, false, 0x10b3a88 },    { 10, 10, 10, 2, false, 0x1043688 },
        { 16, 16, 16, 16, true, 0x10df688 },
    };
    const bool floating = component_type == EGL_COLOR_COMPONENT_TYPE_FLOAT_EXT;
    // The four bits from bit 23 up are replaced by 1 whatever the row holds. For 8,8,8,8 the word
    // 0x10bb688 has 2 in that field and becomes 0x8bb688.
    for (const auto &row : rows)
        if (row.r == r && row.g == g && row.b == b && row.a == a && row.floating == floating)
            return (row.word & ~(0xFull << 23)) | (1ull << 23);
    return 0;
}

/* A pbuffer's size, texture binding and colour buffer from the merged list. */
static EGLint eglp_pbuffer_step(eglp_surface *surface, const EGLint *list, bool texture_given)
{
    const eglp_config *config = surface->config;
    const EGLint es = eglp_config_get_attribute(config, EGL_RENDERABLE_TYPE) & 0x45;
    // Tests what the caller wrote, not the merged list: that list contains the texture attributes
    // by default, so looking there would refuse every pbuffer on such a config.
    if (!es && texture_given)
        return EGL_BAD_ATTRIBUTE;
    EGLint w = 0, h = 0, largest = 0, format = EGL_NO_TEXTURE, target = EGL_NO_TEXTURE, mipmap = 0, type = 0;
    eglp_attribute_list_find(list, EGL_WIDTH, &w);
    eglp_attribute_list_find(list, EGL_HEIGHT, &h);
    eglp_attribute_list_find(list, EGL_LARGEST_PBUFFER, &largest);
    eglp_attribute_list_find(list, EGL_TEXTURE_FORMAT, &format);
    eglp_attribute_list_find(list, EGL_TEXTURE_TARGET, &target);
    eglp_attribute_list_find(list, EGL_MIPMAP_TEXTURE, &mipmap);
    eglp_attribute_list_find(list, EGL_COLOR_COMPONENT_TYPE_EXT, &type);
    // Fixed starting state of a pbuffer. The swap behaviour and mipmap level can be changed later
    // through eglSurfaceAttrib.
    surface->swap_behaviour = EGL_BUFFER_DESTROYED;
    surface->render_buffer = EGL_BACK_BUFFER;
    surface->mipmap_level = 0;
    surface->largest_pbuffer = largest;
    surface->texture_format = format;
    surface->texture_target = target;
    surface->mipmap_texture = mipmap;

    const EGLint mw = eglp_config_get_attribute(config, EGL_MAX_PBUFFER_WIDTH);
    const EGLint mh = eglp_config_get_attribute(config, EGL_MAX_PBUFFER_HEIGHT);
    const EGLint mp = eglp_config_get_attribute(config, EGL_MAX_PBUFFER_PIXELS);
    // Only a pbuffer meant as a 2D texture is shrunk in proportion. Any other has each oversized
    // side cut on its own.
    const bool keep_aspect =
        target == EGL_TEXTURE_2D && (format == EGL_TEXTURE_RGB || format == EGL_TEXTURE_RGBA);
    // A side over the limit is an error unless EGL_LARGEST_PBUFFER asked for the best that fits.
    if (w > mw) {
        if (!largest)
            return EGL_BAD_ATTRIBUTE;
        if (keep_aspect) {
            // With both limits at 4096, a textured 8192x16384 request first becomes 4096x8192. The
            // height is still too large, so the second step halves both again, to 2048x4096.
            h = (EGLint)((float)h * ((float)mw / (float)w));
            w = mw;
            if (h > mh) {
                w = (EGLint)((float)w * ((float)mh / (float)h));
                h = mh;
            }
        } else {
            // With a width limit of 4096, 8192x100 becomes 4096x100: the height changes only if it
            // is over its own limit.
            w = mw;
            h = h > mh ? mh : h;
        }
    } else if (h > mh) {
        if (!largest)
            return EGL_BAD_ATTRIBUTE;
        // The width is scaled before the height is overwritten, because the ratio needs the
        // requested height.
        if (keep_aspect)
            w = (EGLint)((float)w * ((float)mh / (float)h));
        h = mh;
    }
    // A buffer needs at least one pixel each way. The flag remembers the adjustment so that
    // eglQuerySurface can still answer 0 for this side.
    if (w == 0) {
        w = 1;
        surface->width_clamped = 1;
    }
    if (h == 0) {
        h = 1;
        surface->height_clamped = 1;
    }
    // Format and target go together: a texture format needs a target and a config able to bind
    // that format, and a target without a format is refused too.
    if ((format == EGL_TEXTURE_RGB &&
         (eglp_config_get_attribute(config, EGL_BIND_TO_TEXTURE_RGB) != 1 || target == EGL_NO_TEXTURE)) ||
        (format == EGL_TEXTURE_RGBA &&
         (eglp_config_get_attribute(config, EGL_BIND_TO_TEXTURE_RGBA) != 1 || target == EGL_NO_TEXTURE)) ||
        (format == EGL_NO_TEXTURE && target != EGL_NO_TEXTURE))
        return EGL_BAD_MATCH;
    // Checked on the final size, and multiplied in 64 bits since 65536x65536 would overflow an
    // EGLint. EGL_LARGEST_PBUFFER does not shrink for this limit, so too large an area is still an
    // error.
    if ((int64_t)w * h > mp)
        return EGL_BAD_ATTRIBUTE;
    // A config whose sizes have no row in the format table ends here as EGL_BAD_ALLOC.
    const uint64_t word = eglp_pbuffer_format(config, type);
    if (!word)
        return EGL_BAD_ALLOC;
    egl_color_buffer *buffer = egl_color_buffer_new(surface->display, word, (uint32_t)w, (uint32_t)h,
                                                    const_cast<eglp_config *>(config), 0, 0, 0, nullptr);
    if (!buffer)
        return EGL_BAD_ALLOC;
    // Stored before the attach, so that if the attach fails the creator's error path finds the
    // buffer and releases it.
    surface->current_buffer = buffer;
    return eglp_surface_attach_buffer(surface, buffer, 1, 0);
}

/* A window's record from the back end; a native window held by another
 * surface of the display is refused. Caller holds the surface mutex. */
static EGLint eglp_window_step(eglp_surface *surface, const EGLint *list, void *native)
{
    eglp_display *dpy = surface->display;
    const eglp_config *config = surface->config;
    surface->window_valid = 1;
    surface->swap_behaviour = EGL_BUFFER_DESTROYED;
    // Starts at 1, is raised to a minimum of 2 or more, then cut to the maximum. A range of 2 to 4
    // gives 2, and a range of 0 to 0 gives 0.
    EGLint interval = 1;
    const EGLint lowest = eglp_config_get_attribute(config, EGL_MIN_SWAP_INTERVAL);
    const EGLint highest = eglp_config_get_attribute(config, EGL_MAX_SWAP_INTERVAL);
    if (lowest >= 2)
        interval = lowest;
    if (highest < interval)
        interval = highest;
    surface->swap_interval = interval;
    surface->render_buffer = EGL_BACK_BUFFER;
    // Kept apart from render_buffer: this holds what the application asked for, and it is what
    // eglQuerySurface reports for a window.
    surface->requested_render_buffer = EGL_BACK_BUFFER;
    eglp_attribute_list_find(list, EGL_RENDER_BUFFER, &surface->requested_render_buffer);
    // The walk includes surfaces marked destroyed but still linked, so a native window becomes
    // free only when its old surface is really gone. The new surface is not linked yet and cannot
    // match itself.
    for (cutils_dlist_item *it = dpy->surfaces.first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, eglp_surface, item)->native_handle == native)
            return EGL_BAD_ALLOC;
    surface->native_handle = native;
    void *record = nullptr;
    const EGLint error = dpy->winsys->window_new(dpy->winsys_display, native, surface,
                                                 static_cast<EGLConfig>(surface->config), &record, 0);
    // The back end may fail and still hand back a record. It is deleted here and native_record
    // stays null, so eglp_surface_destroy does not delete it a second time.
    if (error != EGL_SUCCESS) {
        if (record)
            dpy->winsys->window_delete(dpy->winsys_display, record);
        return error;
    }
    surface->native_record = record;
    return EGL_SUCCESS;
}

// Both semaphores start at 0, so a waiter blocks until someone posts. eglp_surface_destroy tears
// all four objects down for every window, so this must run before any failure path that reaches
// it.
static void eglp_surface_sync_init(eglp_surface *surface)
{
    sem_init(&surface->swap_drain, 0, 0);
    sem_init(&surface->post, 0, 0);
    pthread_mutex_init(&surface->swap_mutex, nullptr);
    pthread_mutex_init(&surface->lock, nullptr);
}

/* The common creator: kind, native handle, the caller's list. */
static eglp_surface *eglp_surface_create(EGLDisplay display, EGLConfig config_handle, uint32_t kind, void *native,
                                         const EGLint *attributes)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    // Success also retains the display, so every return from here on has to release it. On null
    // there is nothing to give back.
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return nullptr;
    eglp_config *config = static_cast<eglp_config *>(config_handle);
    EGLint error = EGL_SUCCESS;
    eglp_surface *surface = nullptr;
    EGLint list[64];
    // The config handle is checked before its attributes are read. The first failing test decides
    // the error, so a pixmap request on a config without pixmap support gives EGL_BAD_MATCH.
    if (!config || eglp_display_check_config(dpy, config) != EGL_SUCCESS)
        error = EGL_BAD_CONFIG;
    else if (!(eglp_config_get_attribute(config, EGL_SURFACE_TYPE) & (EGLint)kind))
        error = EGL_BAD_MATCH;
    else if (kind == EGL_PIXMAP_BIT)
        error = EGL_BAD_NATIVE_PIXMAP; /* no back end here has pixmaps; their slots are not called */
    if (error == EGL_SUCCESS) {
        static const EGLint window_defaults[] = { EGL_RENDER_BUFFER,
                                                  EGL_BACK_BUFFER,
                                                  EGL_GL_COLORSPACE,
                                                  EGL_GL_COLORSPACE_LINEAR,
                                                  EGL_COLOR_COMPONENT_TYPE_EXT,
                                                  EGL_COLOR_COMPONENT_TYPE_FIXED_EXT,
                                                  EGL_NONE };
        static const EGLint pbuffer_defaults[] = { EGL_WIDTH,
                                                   0,
                                                   EGL_HEIGHT,
                                                   0,
                                                   EGL_LARGEST_PBUFFER,
                                                   0,
                                                   EGL_TEXTURE_FORMAT,
                                                   EGL_NO_TEXTURE,
                                                   EGL_TEXTURE_TARGET,
                                                   EGL_NO_TEXTURE,
                                                   EGL_MIPMAP_TEXTURE,
                                                   0,
                                                   EGL_VG_COLORSPACE,
                                                   EGL_VG_COLORSPACE_sRGB,
                                                   EGL_VG_ALPHA_FORMAT,
                                                   EGL_VG_ALPHA_FORMAT_NONPRE,
                                                   EGL_GL_COLORSPACE,
                                                   EGL_GL_COLORSPACE_LINEAR,
                                                   EGL_COLOR_COMPONENT_TYPE_EXT,
                                                   EGL_COLOR_COMPONENT_TYPE_FIXED_EXT,
                                                   EGL_NONE };
        // Pixmaps were turned away above, so whatever is not a window here is a pbuffer.
        const EGLint *defaults = kind == EGL_WINDOW_BIT ? window_defaults : pbuffer_defaults;
        // Counts up to the terminator, and the copy takes one more value to include EGL_NONE. The
        // window defaults give n = 6 and copy 7 values. The caller's attributes are then merged
        // over them.
        size_t n = 0;
        while (defaults[n] != EGL_NONE)
            n += 2;
        memcpy(list, defaults, (n + 1) * sizeof(EGLint));
        error = eglp_attribute_list_merge(attributes, list);
        if (error == EGL_SUCCESS)
            error = eglp_config_check_surface_attributes(config, list);
    }
    if (error == EGL_SUCCESS) {
        surface = static_cast<eglp_surface *>(eglp_display_alloc(dpy, sizeof(eglp_surface)));
        if (!surface)
            error = EGL_BAD_ALLOC;
    }
    // No surface exists yet on this path, so the display reference is all there is to undo.
    if (error != EGL_SUCCESS) {
        ts->last_error = error;
        eglp_display_release(dpy);
        return nullptr;
    }
    // The error path relies on this: eglp_surface_destroy decides what to tear down from pointers
    // and flags that are zero until their step has run.
    memset(surface, 0, sizeof(*surface));
    surface->display = dpy;
    surface->config = config;
    surface->kind = kind;
    surface->multisample_resolve = EGL_MULTISAMPLE_RESOLVE_DEFAULT;
    sem_init(&surface->destruction, 0, 0);
    // Linking the surface further down takes no reference of its own. The count set up here is the
    // one that eglDestroySurface and eglp_surface_list_terminate later drop as the list's.
    cutils_refcount_init(&surface->ref, eglp_surface_idle);
    sem_init(&surface->in_flight, 0, 2);
    surface->fence_stream = eglp_fence_stream_new(dpy); /* none: its buffers are posted after the GPU */
    surface->tracker = static_cast<cdeps_tracker *>(eglp_display_alloc(dpy, sizeof(cdeps_tracker)));
    // A tracker that failed to initialise is freed without a detach and cleared, so
    // eglp_surface_destroy skips it.
    if (surface->tracker && cdeps_tracker_init(surface->tracker, dpy->cctx) != 0) {
        eglp_display_free(surface->tracker);
        surface->tracker = nullptr;
    }
    const bool tracker_ready = surface->tracker != nullptr;
    if (tracker_ready)
        cdeps_tracker_set_tag(surface->tracker, 2);
    EGLint colourspace = EGL_GL_COLORSPACE_LINEAR;
    eglp_attribute_list_find(list, EGL_GL_COLORSPACE, &colourspace);
    surface->srgb = colourspace == EGL_GL_COLORSPACE_SRGB;
    eglp_attribute_list_find(list, EGLP_ATTRIB_DISCARD_SAMPLES, &surface->discard_samples);
    if (kind == EGL_WINDOW_BIT)
        eglp_surface_sync_init(surface);

    // A missing tracker is reported only now, after the semaphores and locks are set up, because
    // the cleanup below goes through eglp_surface_destroy, which destroys them.
    error = tracker_ready ? EGL_SUCCESS : EGL_BAD_ALLOC;
    if (error == EGL_SUCCESS) {
        const EGLint samples = eglp_config_get_attribute(config, EGL_SAMPLES);
        // Multisampling needs EGL_SAMPLE_BUFFERS of 1 and a count of 4, 8 or 16. A config with 2
        // samples is set up as single-sampled.
        const bool multi = eglp_config_get_attribute(config, EGL_SAMPLE_BUFFERS) == 1 &&
                           (samples == 4 || samples == 8 || samples == 16);
        gles_egl_surface_desc desc = {};
        desc.samples = multi ? (uint32_t)samples : 1u;
        desc.multisample = multi ? 1 : 0;
        desc.kind = kind == EGL_WINDOW_BIT ? 1u : kind == EGL_PBUFFER_BIT ? 2u : 3u;
        surface->cell = gles_egl_surface_frame_manager_new(dpy->cctx, &desc);
        if (!surface->cell)
            error = EGL_BAD_ALLOC;
    }
    if (error == EGL_SUCCESS) {
        // One hold covers the state check, the search for the native window and the linking. Two
        // threads therefore cannot both claim one window, and nothing is linked to a display whose
        // state is no longer 1.
        osup_mutex_lock(&dpy->surface_mutex);
        if (__atomic_load_n(&dpy->state, __ATOMIC_ACQUIRE) != 1) {
            error = EGL_NOT_INITIALIZED;
        } else {
            if (kind == EGL_WINDOW_BIT) {
                error = eglp_window_step(surface, list, native);
            } else {
                bool texture_given = false;
                // Looks at the caller's own list, which may be null, since the merged one always
                // names these attributes.
                for (const EGLint *p = attributes; p && *p != EGL_NONE; p += 2)
                    texture_given |= p[0] == EGL_TEXTURE_FORMAT || p[0] == EGL_TEXTURE_TARGET ||
                                     p[0] == EGL_MIPMAP_TEXTURE;
                error = eglp_pbuffer_step(surface, list, texture_given);
            }
            // Linked last, so that a handle other threads can find through the list always belongs
            // to a finished surface.
            if (error == EGL_SUCCESS)
                cutils_dlist_push_front(&dpy->surfaces, &surface->item);
        }
        osup_mutex_unlock(&dpy->surface_mutex);
    }
    // The surface was never linked, hence the null list, and the surface mutex is no longer held.
    if (error != EGL_SUCCESS) {
        egl_color_buffer_release(surface->current_buffer);
        surface->current_buffer = nullptr;
        // eglp_surface_destroy waits on this semaphore, and with no release to post it the wait
        // would never end.
        sem_post(&surface->destruction); /* no reference is held */
        eglp_surface_destroy(surface, nullptr, false);
        surface = nullptr;
    }
    ts->last_error = error;
    eglp_display_release(dpy);
    return surface;
}

extern "C" {

ZUNO_EXPORT EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window,
                                              const EGLint *attrib_list)
{
    eglp_surface *s =
        eglp_surface_create(display, config, EGL_WINDOW_BIT, reinterpret_cast<void *>(window), attrib_list);
    return s ? static_cast<EGLSurface>(s) : EGL_NO_SURFACE;
}

// Lets the back end translate the platform's window handle first. The display is validated before
// its winsys is read, and a bad display is left for eglp_surface_create to report.
ZUNO_EXPORT EGLSurface eglCreatePlatformWindowSurfaceEXT(EGLDisplay display, EGLConfig config, void *window,
                                                         const EGLint *attrib_list)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    if (eglp_display_is_valid(dpy) && dpy->winsys && dpy->winsys->platform_window)
        window = dpy->winsys->platform_window(window, config, nullptr, attrib_list);
    eglp_surface *s = eglp_surface_create(display, config, EGL_WINDOW_BIT, window, attrib_list);
    return s ? static_cast<EGLSurface>(s) : EGL_NO_SURFACE;
}

// Without a width or height the defaults are 0, which gives a 1x1 buffer whose size still queries
// as 0.
ZUNO_EXPORT EGLSurface eglCreatePbufferSurface(EGLDisplay display, EGLConfig config, const EGLint *attrib_list)
{
    eglp_surface *s = eglp_surface_create(display, config, EGL_PBUFFER_BIT, nullptr, attrib_list);
    return s ? static_cast<EGLSurface>(s) : EGL_NO_SURFACE;
}

// Never yields a surface: with a good config that allows pixmaps, the common creator answers
// EGL_BAD_NATIVE_PIXMAP.
ZUNO_EXPORT EGLSurface eglCreatePixmapSurface(EGLDisplay display, EGLConfig config, EGLNativePixmapType pixmap,
                                              const EGLint *attrib_list)
{
    eglp_surface *s =
        eglp_surface_create(display, config, EGL_PIXMAP_BIT, reinterpret_cast<void *>(pixmap), attrib_list);
    return s ? static_cast<EGLSurface>(s) : EGL_NO_SURFACE;
}

// Ends the same way as eglCreatePixmapSurface. The handle is passed along but not looked at.
ZUNO_EXPORT EGLSurface eglCreatePlatformPixmapSurfaceEXT(EGLDisplay display, EGLConfig config, void *pixmap,
                                                         const EGLint *attrib_list)
{
    eglp_surface *s = eglp_surface_create(display, config, EGL_PIXMAP_BIT, pixmap, attrib_list);
    return s ? static_cast<EGLSurface>(s) : EGL_NO_SURFACE;
}

// Checks the display and ignores the other arguments. No surface is ever made from a client
// buffer.
ZUNO_EXPORT EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay display, EGLenum, EGLClientBuffer, EGLConfig,
                                                        const EGLint *)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_NO_SURFACE;
    eglp_display *dpy = static_cast<eglp_display *>(display);
    ts->last_error = eglp_check_display_valid_and_retain(dpy);
    if (ts->last_error == EGL_SUCCESS)
        eglp_display_release(dpy);
    return EGL_NO_SURFACE;
}

ZUNO_EXPORT EGLBoolean eglQuerySurface(EGLDisplay display, EGLSurface handle, EGLint attribute, EGLint *value)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_surface *s = static_cast<eglp_surface *>(handle);
    // A refused handle leaves no surface reference, so only the display is released on this path.
    ts->last_error = eglp_surface_check_and_retain(dpy, s);
    if (ts->last_error != EGL_SUCCESS) {
        eglp_display_release(dpy);
        return EGL_FALSE;
    }
    EGLint error = EGL_SUCCESS;
    EGLint v = 0;
    // Cleared for attributes that exist only on pbuffers. Asking a window for one succeeds but
    // leaves *value untouched.
    bool write = true;
    const bool pbuffer = s->kind == EGL_PBUFFER_BIT;
    const egl_winsys_implementation *ws = dpy->winsys;
    switch (attribute) {
    case EGL_CONFIG_ID: v = eglp_config_get_attribute(s->config, EGL_CONFIG_ID); break;
    case EGL_WIDTH:
    case EGL_HEIGHT: {
        if (s->current_buffer) {
            uint32_t w = egl_color_buffer_get_width(s->current_buffer);
            uint32_t h = egl_color_buffer_get_height(s->current_buffer);
            const int32_t r = egl_color_buffer_get_rotation(s->current_buffer);
            // Sizes are reported as the application sees them: a 1080x1920 buffer rotated by 90 or
            // 270 degrees answers 1920x1080.
            if (r == 90 || r == 270) {
                const uint32_t t = w;
                w = h;
                h = t;
            }
            v = (EGLint)(attribute == EGL_WIDTH ? w : h);
            // Gives back the 0 the application asked for, although the buffer has one pixel on
            // that side.
            if (pbuffer && (attribute == EGL_WIDTH ? s->width_clamped : s->height_clamped))
                v = 0;
        } else if (s->kind == EGL_WINDOW_BIT && ws->window_query && s->native_record) {
            // A window without a current buffer has its size read from the native window. Without
            // a back-end record the answer stays 0.
            v = ws->window_query(s->native_record, attribute);
        }
        break;
    }
    case EGL_LARGEST_PBUFFER: write = pbuffer; v = s->largest_pbuffer; break;
    case EGL_TEXTURE_FORMAT: write = pbuffer; v = s->texture_format; break;
    case EGL_MIPMAP_TEXTURE: write = pbuffer; v = s->mipmap_texture; break;
    case EGL_MIPMAP_LEVEL: write = pbuffer; v = s->mipmap_level; break;
    case EGL_TEXTURE_TARGET:
        write = pbuffer;
        v = s->texture_format == EGL_NO_TEXTURE ? EGL_NO_TEXTURE : EGL_TEXTURE_2D;
        break;
    case EGL_RENDER_BUFFER:
        v = s->kind == EGL_WINDOW_BIT ? s->requested_render_buffer : s->render_buffer;
        break;
    case EGL_VG_COLORSPACE: v = EGL_VG_COLORSPACE_sRGB; break;
    case EGL_VG_ALPHA_FORMAT: v = EGL_VG_ALPHA_FORMAT_NONPRE; break;
    case EGL_HORIZONTAL_RESOLUTION:
    case EGL_VERTICAL_RESOLUTION:
    case EGL_PIXEL_ASPECT_RATIO:
        // Back ends may know the physical display. Everything else answers -1, which EGL defines
        // as EGL_UNKNOWN.
        v = s->kind == EGL_WINDOW_BIT && ws->window_query && s->native_record
                ? ws->window_query(s->native_record, attribute)
                : -1;
        break;
    case EGL_SWAP_BEHAVIOR: v = s->swap_behaviour; break;
    case EGL_MULTISAMPLE_RESOLVE: v = s->multisample_resolve; break;
    case EGL_BUFFER_AGE_EXT:
        // Age is answered only for the calling thread's own draw surface. It describes the buffer
        // about to be drawn, so a window without one must acquire it first, and a failure there
        // becomes EGL_BAD_ALLOC.
        if (ts->draw_surface != s) {
            error = EGL_BAD_SURFACE;
        } else if (s->kind == EGL_WINDOW_BIT && !s->current_buffer && eglp_window_surface_acquire(s) != 0) {
            error = EGL_BAD_ALLOC;
        } else {
            v = s->age;
            s->age_queried = 1;
        }
        break;
    case EGLP_ATTRIB_DISCARD_SAMPLES: v = s->discard_samples; break;
    default: error = EGL_BAD_ATTRIBUTE; break;
    }
    // On an error, for a pbuffer attribute on another kind, or with a null pointer, nothing is
    // stored.
    if (error == EGL_SUCCESS && write && value)
        *value = v;
    ts->last_error = error;
    eglp_surface_release(s);
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

ZUNO_EXPORT EGLBoolean eglSurfaceAttrib(EGLDisplay display, EGLSurface handle, EGLint attribute, EGLint value)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_surface *s = static_cast<eglp_surface *>(handle);
    ts->last_error = eglp_surface_check_and_retain(dpy, s);
    if (ts->last_error != EGL_SUCCESS) {
        eglp_display_release(dpy);
        return EGL_FALSE;
    }
    // Holds the optional behaviours the config supports. Preserved swaps and box resolve each need
    // their bit, while going back to the default needs none.
    const EGLint type = eglp_config_get_attribute(s->config, EGL_SURFACE_TYPE);
    EGLint error = EGL_SUCCESS;
    switch (attribute) {
    case EGL_SWAP_BEHAVIOR:
        // A known value the config cannot do is EGL_BAD_MATCH. A value that is no swap behaviour
        // at all is EGL_BAD_ATTRIBUTE.
        if (value == EGL_BUFFER_PRESERVED && !(type & EGL_SWAP_BEHAVIOR_PRESERVED_BIT))
            error = EGL_BAD_MATCH;
        else if (value == EGL_BUFFER_PRESERVED || value == EGL_BUFFER_DESTROYED)
            s->swap_behaviour = value;
        else
            error = EGL_BAD_ATTRIBUTE;
        break;
    case EGL_MULTISAMPLE_RESOLVE:
        if (value == EGL_MULTISAMPLE_RESOLVE_BOX && !(type & EGL_MULTISAMPLE_RESOLVE_BOX_BIT))
            error = EGL_BAD_MATCH;
        else if (value == EGL_MULTISAMPLE_RESOLVE_BOX || value == EGL_MULTISAMPLE_RESOLVE_DEFAULT)
            s->multisample_resolve = value;
        else
            error = EGL_BAD_ATTRIBUTE;
        break;
    // Clamped to 0 through 13, so -3 is stored as 0. While the surface is bound the call succeeds
    // without changing anything, because the level is passed again when the texture image is
    // released and must match the one it was bound with.
    case EGL_MIPMAP_LEVEL:
        if (!(eglp_config_get_attribute(s->config, EGL_RENDERABLE_TYPE) & 0x45))
            error = EGL_BAD_PARAMETER;
        else if (!s->bound)
            s->mipmap_level = value < 0 ? 0 : value > EGLP_MAX_MIPMAP_LEVEL ? EGLP_MAX_MIPMAP_LEVEL : value;
        break;
    default: error = EGL_BAD_ATTRIBUTE; break;
    }
    ts->last_error = error;
    eglp_surface_release(s);
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

ZUNO_EXPORT EGLBoolean eglDestroySurface(EGLDisplay display, EGLSurface handle)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_surface *s = static_cast<eglp_surface *>(handle);
    EGLint error = EGL_SUCCESS;
    { /* the dummy handle is no surface here either */
        // The lock for current bindings is taken outside the surface mutex. Code that needs both
        // must keep this order or risk a deadlock.
        osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
        osup_mutex_lock(&dpy->surface_mutex);
        // The list search comes first, since a stale handle must not be dereferenced to read its
        // flag.
        const bool alive = s && eglp_surface_listed(dpy, s) && !s->destroyed;
        // From here on eglp_surface_check_and_retain refuses the handle, so no new references can
        // appear and the count can only fall.
        if (alive)
            s->destroyed = 1;
        // Released before the destruction below, which takes this mutex itself to unlink the
        // surface.
        osup_mutex_unlock(&dpy->surface_mutex);
        if (!alive) {
            error = EGL_BAD_SURFACE;
        } else {
            eglp_surface_release(s); /* the list's reference */
            // A surface still current stays linked with its binding's reference, and
            // eglp_surface_release_current finishes the job when it is unbound.
            if (!s->current)
                eglp_surface_destroy(s, &dpy->surfaces, false);
        }
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    }
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

/* Checks shared by both texture-image calls. */
static EGLint eglp_tex_image_checks(const eglp_surface *s, EGLint buffer)
{
    // Tested in this order, so a wrong buffer name is reported ahead of any problem with the
    // surface.
    if (buffer != EGL_BACK_BUFFER)
        return EGL_BAD_PARAMETER;
    if (s->kind != EGL_PBUFFER_BIT || !(eglp_config_get_attribute(s->config, EGL_RENDERABLE_TYPE) & 0x45))
        return EGL_BAD_SURFACE;
    // A pbuffer created without a texture format can never be bound, as the format is fixed at
    // creation.
    return s->texture_format == EGL_NO_TEXTURE ? EGL_BAD_MATCH : EGL_SUCCESS;
}

ZUNO_EXPORT EGLBoolean eglBindTexImage(EGLDisplay display, EGLSurface handle, EGLint buffer)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_surface *s = static_cast<eglp_surface *>(handle);
    EGLint error = eglp_surface_check_and_retain(dpy, s);
    if (error == EGL_SUCCESS) {
        // Held across the checks and the bind, so two threads cannot both find the surface unbound
        // and bind it.
        osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
        error = eglp_tex_image_checks(s, buffer);
        // Being able to bind either RGB or RGBA is enough here. Whether the chosen format suited
        // the config was settled when the pbuffer was created.
        if (error == EGL_SUCCESS && s->kind == EGL_PBUFFER_BIT &&
            eglp_config_get_attribute(s->config, EGL_BIND_TO_TEXTURE_RGB) != 1 &&
            eglp_config_get_attribute(s->config, EGL_BIND_TO_TEXTURE_RGBA) != 1)
            error = EGL_BAD_SURFACE;
        // One binding at a time, and no sampling from a surface that is also being rendered to.
        if (error == EGL_SUCCESS && (s->bound || s->current))
            error = EGL_BAD_ACCESS;
        // Without a current context there is no texture to attach to, so the call succeeds and
        // `bound` stays 0.
        if (error == EGL_SUCCESS && ts->context) {
            uint32_t name = 0;
            cobj_surface_template *t = eglp_color_buffer_get_template(s->current_buffer);
            const int result = gles_egl_bind_tex_image(ts->context->gles, t,
                                                       eglp_color_buffer_get_tracker(s->current_buffer),
                                                       s->mipmap_level, s->mipmap_texture, &name);
            if (t)
                cobj_surface_template_release(t);
            // The GL side reports a mismatch as 3, and any other nonzero result is treated as an
            // allocation failure.
            if (result == 3) {
                error = EGL_BAD_MATCH;
            } else if (result != 0) {
                error = EGL_BAD_ALLOC;
            } else {
                // `ever_bound` is not cleared on release, which lets eglReleaseTexImage tell a
                // surface that was never bound from one already released.
                s->bound = s->ever_bound = 1;
                s->bound_texture = name;
                // Texture names mean something only within a share group, so the group is kept
                // with the name for eglReleaseTexImage to compare.
                s->bound_group = gles_context_get_share_group(ts->context->gles);
            }
        }
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
        eglp_surface_release(s);
    }
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

ZUNO_EXPORT EGLBoolean eglReleaseTexImage(EGLDisplay display, EGLSurface handle, EGLint buffer)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_surface *s = static_cast<eglp_surface *>(handle);
    EGLint error = eglp_surface_check_and_retain(dpy, s);
    if (error == EGL_SUCCESS) {
        osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
        error = eglp_tex_image_checks(s, buffer);
        // Releasing a surface that was never bound is an error. Releasing one that was bound and
        // has since been released succeeds and does nothing.
        if (error == EGL_SUCCESS && !s->ever_bound)
            error = EGL_BAD_SURFACE;
        if (error == EGL_SUCCESS && s->bound && ts->context) {
            // bound_texture could name a different texture in another share group, so a context
            // from outside the group is turned away.
            if (gles_context_get_share_group(ts->context->gles) != s->bound_group) {
                error = EGL_BAD_SURFACE;
            } else {
                const int result = gles_egl_release_tex_image(ts->context->gles, s->bound_texture, s->mipmap_level);
                // `bound` is cleared only on success, so after a failure the surface still counts
                // as bound and the release can be tried again. A result of 3 is EGL_BAD_SURFACE
                // here, not EGL_BAD_MATCH as in eglBindTexImage.
                if (result == 3)
                    error = EGL_BAD_SURFACE;
                else if (result != 0)
                    error = EGL_BAD_ALLOC;
                else
                    s->bound = 0;
            }
        }
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
        eglp_surface_release(s);
    }
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

} // extern "C"
