/* The EGL callback list (extension-string providers, proc-table providers,
 * buffer allocators), eglQueryString and eglGetProcAddress. */
#include <stdlib.h>
#include <string.h>

#include "egl/src/zuno_egl_priv.h"
#include "gles/zuno_gles.h"
#include "wsialloc/zuno_wsialloc.h"

/* Changed with static mutex 6 held by the caller; read without a lock. */
static cutils_dlist eglp_callback_list;
static int eglp_callback_list_built;
static uint32_t eglp_callback_list_refs;
static eglp_proc_row *eglp_proc_table;
static uint32_t eglp_proc_table_count;
static char *eglp_client_extensions;
static size_t eglp_client_extensions_length; /* including the NUL */

static const char eglp_client_extension_string[] =
    "EGL_EXT_client_extensions EGL_EXT_platform_base EGL_KHR_client_get_all_proc_addresses "
    "EGL_KHR_platform_gbm";
static const char eglp_display_extension_string[] =
    "EGL_KHR_config_attribs EGL_KHR_image EGL_KHR_image_base EGL_KHR_fence_sync "
    "EGL_KHR_wait_sync EGL_KHR_gl_colorspace EGL_KHR_get_all_proc_addresses "
    "EGL_IMG_context_priority EGL_KHR_no_config_context EGL_EXT_pixel_format_float "
    "EGL_QXR_pixmap_multisample_discard EGL_QXR_implicit_external_sync "
    "EGL_KHR_gl_texture_2D_image EGL_KHR_gl_renderbuffer_image EGL_KHR_create_context "
    "EGL_KHR_surfaceless_context EGL_KHR_gl_texture_cubemap_image "
    "EGL_EXT_create_context_robustness";
static const char eglp_vendor[] = "QXR";
static const char eglp_client_apis[] = "OpenGL_ES";
static const char eglp_version[] = "1.4 Kestrin-\"v13a0-01rel0\"";
static_assert(sizeof(eglp_version) == 27, "version string is 26 characters");

extern "C" {
EGLDisplay eglGetPlatformDisplayEXT(EGLenum platform, void *native_display, const EGLint *attrib_list);
EGLSurface eglCreatePlatformWindowSurfaceEXT(EGLDisplay dpy, EGLConfig config, void *native_window,
                                             const EGLint *attrib_list);
EGLSurface eglCreatePlatformPixmapSurfaceEXT(EGLDisplay dpy, EGLConfig config, void *native_pixmap,
                                             const EGLint *attrib_list);
EGLBoolean eglSwapBuffersWithDamageEXT(EGLDisplay dpy, EGLSurface surface, const EGLint *rects, EGLint n_rects);
EGLBoolean eglSwapBuffersWithDamageKHR(EGLDisplay dpy, EGLSurface surface, const EGLint *rects, EGLint n_rects);
EGLBoolean eglSetDamageRegionKHR(EGLDisplay dpy, EGLSurface surface, EGLint *rects, EGLint n_rects);
EGLSyncKHR eglCreateSyncKHR(EGLDisplay dpy, EGLenum type, const EGLint *attrib_list);
EGLBoolean eglDestroySyncKHR(EGLDisplay dpy, EGLSyncKHR sync);
EGLint eglClientWaitSyncKHR(EGLDisplay dpy, EGLSyncKHR sync, EGLint flags, EGLTimeKHR timeout);
EGLint eglWaitSyncKHR(EGLDisplay dpy, EGLSyncKHR sync, EGLint flags);
EGLBoolean eglGetSyncAttribKHR(EGLDisplay dpy, EGLSyncKHR sync, EGLint attribute, EGLint *value);
EGLImageKHR eglCreateImageKHR(EGLDisplay dpy, EGLContext ctx, EGLenum target, EGLClientBuffer buffer,
                              const EGLint *attrib_list);
EGLBoolean eglDestroyImageKHR(EGLDisplay dpy, EGLImageKHR image);
}

/* The EGL entry points reachable through eglGetProcAddress. Only the entry
 * points that exist are listed, so no name resolves to a missing function;
 * each row is a built entry point. */
#define EGLP_PROC(name) { #name, sizeof(#name), reinterpret_cast<void (*)(void)>(name) }
static const eglp_proc_row eglp_builtin_procs[] = {
    EGLP_PROC(eglCreateImageKHR),
    EGLP_PROC(eglDestroyImageKHR),
    EGLP_PROC(eglChooseConfig),
    EGLP_PROC(eglGetConfigAttrib),
    EGLP_PROC(eglGetConfigs),
    EGLP_PROC(eglGetCurrentDisplay),
    EGLP_PROC(eglGetCurrentSurface),
    EGLP_PROC(eglGetDisplay),
    EGLP_PROC(eglGetError),
    EGLP_PROC(eglGetProcAddress),
    EGLP_PROC(eglInitialize),
    EGLP_PROC(eglQueryString),
    EGLP_PROC(eglTerminate),
    EGLP_PROC(eglBindAPI),
    EGLP_PROC(eglQueryAPI),
    EGLP_PROC(eglReleaseThread),
    EGLP_PROC(eglGetCurrentContext),
    EGLP_PROC(eglGetPlatformDisplayEXT),
    EGLP_PROC(eglCreateContext),
    EGLP_PROC(eglDestroyContext),
    EGLP_PROC(eglQueryContext),
    EGLP_PROC(eglMakeCurrent),
    EGLP_PROC(eglSwapInterval),
    EGLP_PROC(eglCreateWindowSurface),
    EGLP_PROC(eglCreatePbufferSurface),
    EGLP_PROC(eglCreatePixmapSurface),
    EGLP_PROC(eglCreatePbufferFromClientBuffer),
    EGLP_PROC(eglCreatePlatformWindowSurfaceEXT),
    EGLP_PROC(eglCreatePlatformPixmapSurfaceEXT),
    EGLP_PROC(eglQuerySurface),
    EGLP_PROC(eglSurfaceAttrib),
    EGLP_PROC(eglDestroySurface),
    EGLP_PROC(eglBindTexImage),
    EGLP_PROC(eglReleaseTexImage),
    EGLP_PROC(eglSwapBuffers),
    EGLP_PROC(eglSwapBuffersWithDamageEXT),
    EGLP_PROC(eglSwapBuffersWithDamageKHR),
    EGLP_PROC(eglSetDamageRegionKHR),
    EGLP_PROC(eglCreateSyncKHR),
    EGLP_PROC(eglDestroySyncKHR),
    EGLP_PROC(eglClientWaitSyncKHR),
    EGLP_PROC(eglWaitSyncKHR),
    EGLP_PROC(eglGetSyncAttribKHR),
    EGLP_PROC(eglWaitClient),
    EGLP_PROC(eglWaitGL),
    EGLP_PROC(eglWaitNative),
    EGLP_PROC(eglCopyBuffers),
};
#undef EGLP_PROC

/* ---- Entries -------------------------------------------------------------- */

EGLint eglp_callback_entry_new(eglp_callback_fn callback, uint32_t kind, uint32_t value,
                               uint32_t mask, eglp_callback_entry **entry)
{
    /* The proc table is collected once, when the list is built. */
    if (kind == 3 && eglp_callback_list_built)
        return EGL_BAD_ALLOC;
    eglp_callback_entry *e = static_cast<eglp_callback_entry *>(calloc(1, sizeof(*e)));
    if (!e)
        return EGL_BAD_ALLOC;
    e->kind = kind;
    e->value = value;
    e->mask = mask;
    e->callback = callback;
    cutils_dlist_push_front(&eglp_callback_list, &e->item);
    if (entry)
        *entry = e;
    return EGL_SUCCESS;
}

void eglp_callback_entry_delete(eglp_callback_entry *entry)
{
    cutils_dlist_remove(&eglp_callback_list, &entry->item);
    if (entry->user_data_destroy)
        entry->user_data_destroy(entry->user_data);
    free(entry);
}

void eglp_callback_entry_set_user_data(eglp_callback_entry *entry, void *user_data,
                                       void (*destroy)(void *))
{
    if (entry->user_data_destroy)
        entry->user_data_destroy(entry->user_data);
    entry->user_data = user_data;
    entry->user_data_destroy = destroy;
}

/* ---- Built-in providers ----------------------------------------------------- */

struct eglp_extension_frame {
    void *user_data;
    char *buffer;
    size_t *length;
    size_t capacity;
    eglp_display *display;
};

/* The entry points each extension brings (for the image targets, the one
 * they are used through). A string names an extension only when all of its
 * entry points are in the proc table, so that a client that finds the name
 * also finds every function; the rest join the strings as they are built. */
static const struct {
    const char *extension;
    const char *entry_points; /* separated by single spaces */
} eglp_extension_entry_points[] = {
    { "EGL_EXT_platform_base",
      "eglGetPlatformDisplayEXT eglCreatePlatformWindowSurfaceEXT eglCreatePlatformPixmapSurfaceEXT" },
    { "EGL_KHR_platform_gbm",
      "eglGetPlatformDisplayEXT eglCreatePlatformWindowSurfaceEXT eglCreatePlatformPixmapSurfaceEXT" },
    { "EGL_KHR_image", "eglCreateImageKHR eglDestroyImageKHR" },
    { "EGL_KHR_image_base", "eglCreateImageKHR eglDestroyImageKHR" },
    { "EGL_KHR_fence_sync", "eglCreateSyncKHR eglDestroySyncKHR eglClientWaitSyncKHR eglGetSyncAttribKHR" },
    { "EGL_KHR_wait_sync", "eglWaitSyncKHR" },
    { "EGL_KHR_gl_texture_2D_image", "eglCreateImageKHR" },
    { "EGL_KHR_gl_renderbuffer_image", "eglCreateImageKHR" },
    { "EGL_KHR_gl_texture_cubemap_image", "eglCreateImageKHR" },
    { "EGL_KHR_partial_update", "eglSetDamageRegionKHR" },
    { "EGL_EXT_image_dma_buf_import", "eglCreateImageKHR" },
};

/* The proc-table row of exactly the `length` characters at `name`. */
static void (*eglp_proc_lookup(const char *name, size_t length))(void)
{
    for (uint32_t i = 0; i < eglp_proc_table_count; ++i)
        if (eglp_proc_table[i].length == length + 1 && memcmp(name, eglp_proc_table[i].name, length) == 0)
            return eglp_proc_table[i].function;
    return nullptr;
}

/* 1 when every entry point of the extension named by the `length`
 * characters at `name` is in the proc table (or it brings none). */
static int eglp_extension_entry_points_built(const char *name, size_t length)
{
    for (const auto &row : eglp_extension_entry_points) {
        if (strlen(row.extension) != length || memcmp(row.extension, name, length) != 0)
            continue;
        for (const char *p = row.entry_points; *p;) {
            size_t n = strcspn(p, " ");
            if (!eglp_proc_lookup(p, n))
                return 0;
            p += n + (p[n] == ' ');
        }
    }
    return 1;
}

/* Appends the names of `text` (separated by single spaces) whose entry
 * points are built after what is there, one space between; counts only
 * without a buffer. */
static EGLint eglp_extension_append(eglp_extension_frame *f, const char *text)
{
    for (const char *name = text; *name;) {
        size_t n = strcspn(name, " ");
        if (n && eglp_extension_entry_points_built(name, n)) {
            size_t add = n + (*f->length ? 1 : 0);
            if (f->buffer) {
                if (f->capacity < *f->length + add)
                    return EGL_BAD_ALLOC;
                char *at = f->buffer + *f->length;
                if (*f->length)
                    *at++ = ' ';
                memcpy(at, name, n);
            }
            *f->length += add;
        }
        name += n + (name[n] == ' ');
    }
    return EGL_SUCCESS;
}

static EGLint eglp_display_get_extension_string(void *frame)
{
    eglp_extension_frame *f = static_cast<eglp_extension_frame *>(frame);
    return eglp_extension_append(f, f->display ? eglp_display_extension_string
                                               : eglp_client_extension_string);
}

static EGLint eglp_winsys_extension_string_callback(void *frame)
{
    eglp_extension_frame *f = static_cast<eglp_extension_frame *>(frame);
    if (!f->display || !f->display->winsys || !f->display->winsys->extension_names)
        return EGL_BAD_PARAMETER;
    const char *names = f->display->winsys->extension_names();
    if (!names)
        return EGL_BAD_PARAMETER;
    return eglp_extension_append(f, names);
}

struct eglp_proc_frame {
    void *user_data;
    eglp_proc_row *rows;
    uint32_t *count;
    uint32_t capacity;
};

static EGLint eglp_get_proc_table(void *frame)
{
    eglp_proc_frame *f = static_cast<eglp_proc_frame *>(frame);
    uint32_t n = ARRAY_SIZE(eglp_builtin_procs);
    if (f->rows) {
        if (*f->count + n > f->capacity)
            return EGL_BAD_ALLOC;
        memcpy(f->rows + *f->count, eglp_builtin_procs, sizeof(eglp_builtin_procs));
    }
    *f->count += n;
    return EGL_SUCCESS;
}

/* ---- Dispatchers ------------------------------------------------------------ */

EGLint eglp_callbacks_build_extension_string(char *buffer, size_t *length, eglp_display *dpy)
{
    eglp_extension_frame f = { nullptr, buffer, length, *length, dpy };
    *length = 0;
    EGLint last = EGL_BAD_PARAMETER;
    for (cutils_dlist_item *it = eglp_callback_list.first; it; it = it->next) {
        eglp_callback_entry *e = CUTILS_CONTAINER_OF(it, eglp_callback_entry, item);
        if (e->kind != 2 || !(e->mask & 1))
            continue;
        f.user_data = e->user_data;
        last = e->callback(&f);
        if (last != EGL_SUCCESS && last != EGL_BAD_PARAMETER)
            return last;
    }
    if (last != EGL_SUCCESS)
        return last;
    if (buffer) {
        if (f.capacity < *length + 1)
            return EGL_BAD_ALLOC;
        buffer[*length] = '\0';
    }
    *length += 1;
    return EGL_SUCCESS;
}

EGLint eglp_callbacks_build_proc_table(eglp_proc_row *rows, uint32_t *count)
{
    eglp_proc_frame f = { nullptr, rows, count, *count };
    *count = 0;
    for (cutils_dlist_item *it = eglp_callback_list.first; it; it = it->next) {
        eglp_callback_entry *e = CUTILS_CONTAINER_OF(it, eglp_callback_entry, item);
        if (e->kind != 3 || !(e->mask & 1))
            continue;
        f.user_data = e->user_data;
        EGLint r = e->callback(&f);
        if (r != EGL_SUCCESS && r != EGL_BAD_PARAMETER)
            return r;
    }
    return EGL_SUCCESS;
}

struct eglp_kind0_frame {
    void *user_data;
    uint64_t args[5];
};

EGLint eglp_callbacks_call_kind0(uint32_t mask, uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                                 uint64_t e)
{
    for (cutils_dlist_item *it = eglp_callback_list.first; it; it = it->next) {
        eglp_callback_entry *entry = CUTILS_CONTAINER_OF(it, eglp_callback_entry, item);
        if (entry->kind != 0 || !(entry->mask & mask))
            continue;
        eglp_kind0_frame f = { entry->user_data, { a, b, c, d, e } };
        EGLint r = entry->callback(&f);
        if (r != EGL_BAD_PARAMETER)
            return r;
    }
    return EGL_BAD_PARAMETER;
}

EGLint eglp_callbacks_create_image_source(uint32_t mask, eglp_display *dpy, EGLClientBuffer buffer, EGLenum target,
                                          const EGLint *attributes, egl_color_buffer **out)
{
    *out = nullptr;
    for (cutils_dlist_item *it = eglp_callback_list.first; it; it = it->next) {
        eglp_callback_entry *entry = CUTILS_CONTAINER_OF(it, eglp_callback_entry, item);
        if (entry->kind != 1 || !(entry->mask & mask))
            continue;
        eglp_image_source_frame f = { entry->user_data, dpy, buffer, target, attributes, out };
        EGLint r = entry->callback(&f);
        if (r != EGL_BAD_PARAMETER)
            return r;
    }
    return EGL_BAD_PARAMETER;
}

EGLint eglp_callbacks_check_image_attribute(uint32_t mask, EGLenum target, EGLint attribute)
{
    for (cutils_dlist_item *it = eglp_callback_list.first; it; it = it->next) {
        eglp_callback_entry *entry = CUTILS_CONTAINER_OF(it, eglp_callback_entry, item);
        if (entry->kind != 4 || !(entry->mask & mask))
            continue;
        eglp_image_attribute_frame f = { entry->user_data, target, attribute };
        EGLint r = entry->callback(&f);
        if (r != EGL_BAD_PARAMETER)
            return r;
    }
    return EGL_BAD_PARAMETER;
}

/* ---- The list --------------------------------------------------------------- */

static void eglp_callback_list_destroy(void)
{
    while (eglp_callback_list.first)
        eglp_callback_entry_delete(
            CUTILS_CONTAINER_OF(eglp_callback_list.first, eglp_callback_entry, item));
    free(eglp_proc_table);
    free(eglp_client_extensions);
    eglp_proc_table = nullptr;
    eglp_client_extensions = nullptr;
    eglp_proc_table_count = 0;
    eglp_client_extensions_length = 0;
    eglp_callback_list_built = 0;
}

static EGLint eglp_callback_list_build(void)
{
    static const struct {
        eglp_callback_fn fn;
        uint32_t kind;
    } builtins[] = {
        { eglp_display_get_extension_string, 2 },
        { eglp_winsys_extension_string_callback, 2 },
        { eglp_get_proc_table, 3 },
        { eglp_image_check_gl_attribute, 4 },
    };
    for (const auto &b : builtins)
        if (eglp_callback_entry_new(b.fn, b.kind, 1, 1, nullptr) != EGL_SUCCESS)
            return EGL_BAD_ALLOC;
    eglp_callback_entry *alloc_entry;
    if (eglp_callback_entry_new(wsialloc_egl_allocate_callback, 0, 64, 0xA0, &alloc_entry) !=
        EGL_SUCCESS)
        return EGL_BAD_ALLOC;

    /* The proc table first: which extensions are listed depends on the
     * entry points it holds, so the string is measured after it. */
    uint32_t rows = 0;
    EGLint r = eglp_callbacks_build_proc_table(nullptr, &rows);
    if (r != EGL_SUCCESS)
        return r;
    eglp_proc_table = static_cast<eglp_proc_row *>(malloc(rows * sizeof(eglp_proc_row)));
    if (!eglp_proc_table)
        return EGL_BAD_ALLOC;
    eglp_proc_table_count = rows;
    r = eglp_callbacks_build_proc_table(eglp_proc_table, &eglp_proc_table_count);
    size_t length = 0;
    if (r == EGL_SUCCESS)
        r = eglp_callbacks_build_extension_string(nullptr, &length, nullptr);
    if (r != EGL_SUCCESS)
        return r;
    eglp_client_extensions = static_cast<char *>(malloc(length));
    if (!eglp_client_extensions)
        return EGL_BAD_ALLOC;
    eglp_client_extensions_length = length;
    return eglp_callbacks_build_extension_string(eglp_client_extensions, &eglp_client_extensions_length,
                                                 nullptr);
}

EGLint eglp_callback_list_retain(void)
{
    if (eglp_callback_list_built) {
        __atomic_fetch_add(&eglp_callback_list_refs, 1u, __ATOMIC_ACQ_REL);
        return EGL_SUCCESS;
    }
    EGLint r = eglp_callback_list_build();
    if (r != EGL_SUCCESS) {
        eglp_callback_list_destroy();
        return r;
    }
    eglp_callback_list_built = 1;
    __atomic_store_n(&eglp_callback_list_refs, 1u, __ATOMIC_RELEASE);
    return EGL_SUCCESS;
}

void eglp_callback_list_release(void)
{
    if (__atomic_sub_fetch(&eglp_callback_list_refs, 1u, __ATOMIC_ACQ_REL) == 0)
        eglp_callback_list_destroy();
}

const char *eglp_get_extension_string(eglp_display *dpy)
{
    return dpy ? dpy->extensions : eglp_client_extensions;
}

void eglp_get_proc_table_rows(uint32_t *count, const eglp_proc_row **rows)
{
    *count = eglp_proc_table_count;
    *rows = eglp_proc_table;
}

/* ---- Entry points ----------------------------------------------------------- */

extern "C" {

ZUNO_EXPORT const char *eglQueryString(EGLDisplay display, EGLint name)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return nullptr;
    if (display == EGL_NO_DISPLAY && name == EGL_EXTENSIONS) {
        ts->last_error = EGL_SUCCESS;
        return eglp_client_extensions;
    }
    eglp_display *dpy = static_cast<eglp_display *>(display);
    ts->last_error = eglp_check_display_valid_and_retain(dpy);
    if (ts->last_error != EGL_SUCCESS)
        return nullptr;
    const char *result = nullptr;
    switch (name) {
    case EGL_VENDOR: result = eglp_vendor; break;
    case EGL_VERSION: result = eglp_version; break;
    case EGL_EXTENSIONS: result = dpy->extensions; break;
    case EGL_CLIENT_APIS: result = eglp_client_apis; break;
    default: ts->last_error = EGL_BAD_PARAMETER; break;
    }
    eglp_display_release(dpy);
    return result;
}

ZUNO_EXPORT __eglMustCastToProperFunctionPointerType eglGetProcAddress(const char *procname)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    void (*result)(void) = nullptr;
    if (procname) {
        result = eglp_proc_lookup(procname, strlen(procname));
        if (!result)
            result = gles_get_proc_address(procname);
    }
    if (ts)
        ts->last_error = EGL_SUCCESS;
    return result;
}

} /* extern "C" */
