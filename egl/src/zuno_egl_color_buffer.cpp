/* Colour buffers: the image memory that back ends and client APIs hand to
 * each other, with its planes, surface template, dependency tracker, lock
 * and properties.
 *
 * Lock order: lock_mutex is held while the lock's event is recorded in the
 * tracker (the tracker takes no lock of its own). */
#include <EGL/egl.h>
#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/zuno_base.h"
#include "common_context/zuno_cctx.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "memory/zuno_cmem.h"
#include "osu/zuno_osu.h"
#include "surface/include/zuno_cobj_format.h"
#include "surface/include/zuno_cobj_layout.h"
#include "surface/include/zuno_cobj_surface.h"

// The largest accepted width or height, itself included. It also keeps the aux arithmetic inside
// 32 bits: at 65536 wide with a sample factor of 4, the aux stride is 4 * 8 * 4096 = 131072.
#define EGLP_BUFFER_MAX_SIZE 65536u
#define EGLP_LAYOUT_COMPRESSED 0xcu

/* One plane's memory: an allocation from a heap of its own, over imported
 * or kernel memory when the plane has some. */
struct eglp_plane_memory {
    // The one CPU mapping of this memory. Planes that share the memory share the mapping as well.
    cmem_mapping mapping;
    cmem_hmem_handle allocation;
    cmem_hmem_heap heap;
    base_mem_handle kernel;  /* imported or kernel-allocated memory, 0 for none */
    uint64_t kernel_pages;
    int32_t import_type;
    // The dma-buf descriptor as the caller gave it, or -1 for other memory. It is borrowed:
    // nothing here closes it. A record that was cleared or never filled holds 0, so import_type
    // must be checked before this is used.
    int32_t fd;
    // Set as soon as the heap exists, so that eglp_plane_memory_free ends the heap even when the
    // allocation from it failed.
    uint8_t heap_ready;
    uint8_t padding[7];
};

// Where one plane lies inside its memory record. The offset counts from the start of that memory,
// and `mapped` is the record's CPU address plus the offset, or null while the plane is unmapped.
struct eglp_color_buffer_plane {
    void *mapped;
    uint64_t offset;
    uint32_t stride;
    uint32_t padding;
};

// The creator gets the first reference. While the buffer is in use the template holds none,
// although it keeps a pointer to the buffer; that reference is taken when it is about to be
// needed, in eglp_color_buffer_destroy or eglp_color_buffer_set_srgb, and
// eglp_color_buffer_template_gone drops it.
struct egl_color_buffer {
    cutils_refcount ref;
    uint32_t width, height;
    uint64_t format;
    cdeps_tracker tracker; /* the GPU and CPU work pending on the buffer */
    uint32_t plane_count;
    // 2 for a config with 8 samples, 4 for 16 and 1 otherwise. It scales the aux stride.
    int32_t sample_factor;
    uint32_t aux_stride;
    uint32_t template_flags;
    uint32_t y_inversion;
    uint32_t secure;
    // x, y, width and height, starting as the whole buffer.
    int32_t crop[4];
    eglp_display *display;
    uint32_t age;
    // Runs at the end of teardown, after the plane memory is gone but while the record and its
    // properties still exist. Creation clears it before it releases a buffer it could not finish,
    // so a caller that got null from there sees no hook call.
    egl_color_buffer_teardown_fn teardown_hook;
    eglp_color_buffer_plane planes[4];
    eglp_plane_memory aux;
    uint8_t has_aux;
    uint64_t aux_size;
    // Indexed by plane, except in a compressed layout, where memory[0] holds both planes and the
    // other records stay empty.
    eglp_plane_memory memory[4];
    // The bytes of the plane alone, without its offset.
    uint64_t plane_sizes[4];
    uint32_t align_log2;
    // Not null exactly while the buffer is locked. Read and changed under lock_mutex; the buffer
    // owns one reference to the event.
    cmar_event *lock_event;
    pthread_mutex_t lock_mutex;
    cutils_ptrdict properties;
    // The buffer's own reference to its template. It is null once teardown has begun, which is how
    // eglp_color_buffer_destroy tells its first pass from later ones.
    cobj_surface_template *tmpl;
};

static cctx_context *eglp_buffer_cctx(const egl_color_buffer *b)
{
    return b->display->cctx;
}

// The layout is the four bits 23 to 26 of the format word: 0xc there is 0x6000000 in the word.
static int eglp_is_compressed(uint64_t format)
{
    return ((format >> 23) & 0xf) == EGLP_LAYOUT_COMPRESSED;
}

// Works for any `to` above zero, not just powers of two: 5000 rounded to 4096 is 9095 / 4096 = 2
// units, so 8192. v + to - 1 must fit in 64 bits.
static uint64_t eglp_round_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

/* Formats a colour buffer can hold. */
static int eglp_format_acceptable(uint64_t format)
{
    // A YUV format with bit 31 set is refused. For the others the same bit makes the aux tile
    // count even.
    return cobj_format_is_supported(format) && !(cobj_format_is_yuv(format) && (format & (1ull << 31)));
}

/* ---- Plane memory ------------------------------------------------------------ */

static void eglp_plane_memory_free(egl_color_buffer *b, eglp_plane_memory *m)
{
    // Undone in the reverse order of eglp_plane_memory_provide, because each layer rests on the
    // next: mapping, allocation, heap, kernel memory. Every step checks its own field, so a record
    // that was filled halfway can be passed, and the final clearing makes a second call do
    // nothing.
    if (m->mapping.cpu)
        cmem_mapping_unmap(&m->mapping);
    if (m->allocation.record)
        cmem_hmem_free(&m->allocation);
    if (m->heap_ready)
        cmem_hmem_heap_term(&m->heap);
    if (m->kernel)
        base_mem_free(&eglp_buffer_cctx(b)->base, m->kernel, m->kernel_pages);
    memset(m, 0, sizeof(*m));
}

/* Provides `size` bytes for one plane: imported (type != 0), kernel memory
 * or a heap of the common context. */
static int eglp_plane_memory_provide(egl_color_buffer *b, eglp_plane_memory *m, uint64_t size,
                                     int32_t import_type, int32_t fd, int kernel_memory)
{
    // Returns 1, or 0 with whatever was already acquired left in the record; the caller then has
    // to pass it to eglp_plane_memory_free.
    cctx_context *ctx = eglp_buffer_cctx(b);
    memset(m, 0, sizeof(*m));
    m->fd = -1;
    if (import_type != 0) {
        uint32_t extra = 0;
        if (import_type == BASE_MEM_IMPORT_TYPE_DMA_BUF) {
            // Seeking to the end is how a dma-buf tells its size. A descriptor that cannot do it
            // fails the plane.
            off_t end = lseek(fd, 0, SEEK_END);
            if (end < 0)
                return 0;
            uint64_t have = eglp_round_up((uint64_t)end, 4096);
            if (have < size) {
                // The shortage is passed to the import in whole pages: for 10000 bytes over a
                // 4096-byte dma-buf, 5904 are missing, which makes 2 pages. From 2^44 bytes on,
                // the page count would not fit in 32 bits and 0 is passed. Linear planes have no
                // shortage, as eglp_wrap_plane has already checked that they end inside the
                // dma-buf.
                uint64_t missing = size - have;
                extra = missing >= (1ull << 44) ? 0 : (uint32_t)((missing + 4095) / 4096);
            }
            m->fd = fd;
        }
        // The import takes an address, so it gets that of a copy, and m->fd stays as the caller
        // gave it.
        int32_t source = fd;
        m->kernel = base_mem_import(&ctx->base, (uint32_t)import_type, &source,
                                    b->secure ? 0x1000cu : 0xfu, extra, &m->kernel_pages);
        if (!m->kernel)
            return 0;
        // Set once the import has succeeded, so a non-zero type means that the record really has
        // imported memory.
        m->import_type = import_type;
    } else if (kernel_memory) {
        m->kernel_pages = (size + 4095) / 4096;
        m->kernel = base_mem_alloc(&ctx->base, m->kernel_pages, m->kernel_pages, 0,
                                   b->secure ? 0x501020cu : 0x500020fu);
        if (!m->kernel)
            return 0;
    }
    // Imported and kernel memory go the same way from here: a heap over the whole of it and one
    // allocation from byte 0. Plane offsets therefore count from the start of the dma-buf.
    if (m->kernel) {
        if (cmem_hmem_heap_init_import(&m->heap, ctx, m->kernel, m->kernel_pages) != 0)
            return 0;
        m->heap_ready = 1;
        return cmem_hmem_alloc_at(&m->heap, &m->allocation, 0, size) == 0;
    }
    if (cmem_hmem_heap_init(&m->heap, ctx, 10, b->secure ? 0x1d01000cu : 0x1d00000fu) != 0)
        return 0;
    m->heap_ready = 1;
    // The one place that uses align_log2, so creators must have set it before
    // eglp_color_buffer_finish.
    return cmem_hmem_alloc(&m->heap, &m->allocation, size, b->align_log2) == 0;
}

/* ---- Teardown ------------------------------------------------------------------ */

static void eglp_color_buffer_pending_access_done(void *, int32_t, void *data)
{
    // Drops the hold taken in eglp_color_buffer_hold_for_access, whatever the status. When it is
    // the last one, eglp_color_buffer_destroy runs again from here.
    egl_color_buffer_release(static_cast<egl_color_buffer *>(data));
}

// Lives on the stack of eglp_color_buffer_destroy for one walk over the tracker. A count of 0
// afterwards means that teardown can go on at once.
struct eglp_color_buffer_holds {
    egl_color_buffer *buffer;
    uint32_t count; /* holds given out: to completion callbacks, or kept for good */
};

/* A live access holds the buffer until it completes. Without a callback
 * record (no memory) the access is waited for here instead, except on the
 * back-end thread: it completes that access itself, so waiting would never
 * return. There the hold is kept and the buffer stays alive. */
static int eglp_color_buffer_hold_for_access(cdeps_access_entry *entry, void *data)
{
    eglp_color_buffer_holds *holds = static_cast<eglp_color_buffer_holds *>(data);
    egl_color_buffer *b = holds->buffer;
    // Taken before the callback is added, because the access may complete straight away and its
    // callback must find a hold to drop.
    cutils_refcount_retain(&b->ref);
    if (cmar_event_add_callback(entry->event, eglp_color_buffer_pending_access_done, b, 0) == 0) {
        ++holds->count;
        return 0;
    }
    cmar_event *event = entry->event;
    if (cmar_event_on_backend_thread(event)) {
        ++holds->count;
        return 0;
    }
    cmar_events_wait(1, &event);
    cutils_refcount_release(&b->ref); /* never the last: the walk holds one */
    return 0;
}

// Runs each time the count reaches zero, which can be several times, since it may raise the count
// again. For a buffer with two live accesses: the first pass gives the template a reference and
// returns; when the template dies the second pass finds two accesses, takes 1 + 2 references and
// drops the walk's own; the second completion brings the third pass, which finds nothing pending
// and frees the buffer.
static void eglp_color_buffer_destroy(cutils_refcount *ref)
{
    egl_color_buffer *b = CUTILS_CONTAINER_OF(ref, egl_color_buffer, ref);
    if (b->tmpl) {
        /* The template holds the buffer until its last holder lets go. */
        cutils_refcount_retain(&b->ref);
        // b->tmpl is cleared first because the release may end the template at once, and its
        // callback then enters this function again, which must find no template. That nested pass
        // may free the buffer, so nothing touches b after the release.
        cobj_surface_template *tmpl = b->tmpl;
        b->tmpl = nullptr;
        cobj_surface_template_release(tmpl);
        return;
    }
    // The lock is itself a pending read in the tracker. If it were not completed here, the walk
    // below would find it live and hold the buffer for an unlock that nobody is left to make.
    egl_color_buffer_unlock(b);
    /* Work still reading or writing the memory finishes before it goes. The
     * last reference is often dropped by a completion callback on the
     * back-end thread, which must not wait for work only it completes: each
     * live access holds the buffer instead, and the completion of the last
     * one comes back here. Finished accesses, failed ones too, are only
     * dropped: nobody is left to hear of a failure. The walk itself holds a
     * reference so that an access completing meanwhile cannot end the
     * buffer under it. */
    cutils_refcount_retain(&b->ref);
    eglp_color_buffer_holds holds = { b, 0 };
    cdeps_tracker_for_each_access(&b->tracker, eglp_color_buffer_hold_for_access, &holds);
    if (holds.count != 0) {
        // If every access has completed by now, this is the last reference and a nested pass frees
        // the buffer, hence the return without another look at b.
        cutils_refcount_release(&b->ref);
        return;
    }
    /* Nothing pending and no hold given out: the walk's reference is the
     * only one left. */
    uint32_t planes = eglp_is_compressed(b->format) ? 1 : b->plane_count;
    // The record goes last, since freeing plane memory still reaches the common context through
    // b->display.
    for (uint32_t i = 0; i < planes; ++i)
        eglp_plane_memory_free(b, &b->memory[i]);
    cdeps_tracker_detach(&b->tracker);
    if (b->has_aux)
        eglp_plane_memory_free(b, &b->aux);
    if (b->teardown_hook)
        b->teardown_hook(b);
    cutils_ptrdict_term(&b->properties);
    pthread_mutex_destroy(&b->lock_mutex);
    eglp_display_free(b);
}

/* The instance over the buffer's planes died: drop its reference. */
static void eglp_color_buffer_template_gone(uint32_t, const cobj_surface_plane *, const cobj_crc_buffer *,
                                            void *user_data)
{
    // Pays back the reference that was taken for the template. It can run inside
    // cobj_surface_template_release.
    egl_color_buffer_release(static_cast<egl_color_buffer *>(user_data));
}

// Describes the buffer as its fields stand now, so format, strides, offsets and memory must be set
// before. It takes no reference for the pointer it hands over; the callers account for that.
// Returns null on failure.
static cobj_surface_template *eglp_color_buffer_build_template(egl_color_buffer *b)
{
    cobj_surface_plane planes[4];
    memset(planes, 0, sizeof(planes));
    for (uint32_t i = 0; i < b->plane_count && i < 4; ++i) {
        // Both planes of a compressed buffer name the same allocation, and their offsets tell them
        // apart.
        uint32_t m = eglp_is_compressed(b->format) ? 0 : i;
        planes[i].memory = b->memory[m].allocation;
        planes[i].size = b->plane_sizes[i];
        planes[i].row_stride = (int32_t)b->planes[i].stride;
        planes[i].offset = b->planes[i].offset;
    }
    cobj_crc_buffer crc;
    memset(&crc, 0, sizeof(crc));
    if (b->has_aux) {
        crc.memory = b->aux.allocation;
        crc.size = b->aux_size;
        crc.row_bytes = b->aux_stride;
    }
    cobj_surface_template *tmpl = cobj_surface_template_create_external(
        eglp_buffer_cctx(b), b->width, b->height, 1, b->format, b->template_flags, 0, planes,
        b->has_aux ? &crc : nullptr, eglp_color_buffer_template_gone, b);
    if (tmpl)
        cobj_surface_template_set_flag(tmpl);
    return tmpl;
}

/* ---- Creation ------------------------------------------------------------------- */

static void *eglp_dict_alloc(void *user, size_t size)
{
    return cmem_heap_alloc(cmem_cctx_default_heap(static_cast<cctx_context *>(user)), size);
}

/* The record common to every creator (steps 1 to 8 of creation); null on
 * failure with nothing left. */
static egl_color_buffer *eglp_color_buffer_record_new(eglp_display *dpy, uint64_t format, uint32_t width,
                                                      uint32_t height, void *config, uint32_t y_inversion,
                                                      uint32_t secure, uint32_t aux,
                                                      egl_color_buffer_teardown_fn hook)
{
    // On success the buffer has one reference, its format, size and aux memory, but no plane
    // memory or template yet. The creator sets strides, sizes and alignment and then calls
    // eglp_color_buffer_finish.
    egl_color_buffer *b = static_cast<egl_color_buffer *>(eglp_display_alloc(dpy, sizeof(*b)));
    if (!b)
        return nullptr;
    memset(b, 0, sizeof(*b));
    b->display = dpy;
    b->sample_factor = 1;
    // Without a config there is nothing to match, and the sample factor stays 1.
    if (config) {
        if (!config_compatible_with_format(dpy, config, format)) {
            eglp_display_free(b);
            return nullptr;
        }
        const eglp_config *c = static_cast<const eglp_config *>(config);
        if (eglp_config_get_attribute(c, EGL_SAMPLE_BUFFERS)) {
            // Secure buffers cannot be multisampled.
            if (secure) {
                eglp_display_free(b);
                return nullptr;
            }
            EGLint samples = eglp_config_get_attribute(c, EGL_SAMPLES);
            // 8 samples give 2 and 16 give 4; fewer, such as 4, give 1.
            b->sample_factor = samples == 8 ? 2 : samples == 16 ? 4 : 1;
        }
    }
    if (pthread_mutex_init(&b->lock_mutex, nullptr) != 0) {
        eglp_display_free(b);
        return nullptr;
    }
    cdeps_tracker_init(&b->tracker, dpy->cctx);
    cdeps_tracker_set_tag(&b->tracker, 2);
    b->width = width;
    b->height = height;
    b->format = format;
    b->plane_count = cobj_format_get_plane_count(format);
    b->y_inversion = y_inversion;
    b->secure = secure;
    b->template_flags = 9;
    b->teardown_hook = hook;
    cutils_ptrdict_init(&b->properties, dpy->cctx, eglp_dict_alloc, cmem_heap_free);
    // Key 7 is the fence: it starts as -1 so that 0 stays usable as a descriptor. Properties that
    // were not set read as 0.
    if (cutils_ptrdict_insert(&b->properties, 7, reinterpret_cast<void *>((intptr_t)-1)) != 0)
        goto fail;
    b->crop[2] = (int32_t)width;
    b->crop[3] = (int32_t)height;
    if (aux) {
        // One tile covers 16 by 16 pixels and takes 8 bytes per unit of sample factor. A 1920x1080
        // buffer with factor 1 has 120 tiles across, so a stride of 960, and 68 rows of them:
        // 65280 bytes.
        uint32_t tiles_x = (width + 15) / 16;
        if (format & (1ull << 31))
            tiles_x = (tiles_x + 1) & ~1u;
        b->aux_stride = (uint32_t)b->sample_factor * 8 * tiles_x;
        b->aux_size = (uint64_t)b->aux_stride * ((height + 15) / 16);
        if (cmem_hmem_heap_init(&b->aux.heap, dpy->cctx, 10, secure ? 0x1b01000eu : 0x1b00000fu) != 0)
            goto fail;
        b->aux.heap_ready = 1;
        // Set before the allocation, because the failure path looks at it to decide whether there
        // is an aux heap to end.
        b->has_aux = 1;
        if (cmem_hmem_alloc(&b->aux.heap, &b->aux.allocation, b->aux_size, 3) != 0)
            goto fail;
    }
    // Done last: until here a failure is undone by hand below, and from here on by releasing the
    // reference.
    cutils_refcount_init(&b->ref, eglp_color_buffer_destroy);
    return b;

fail:
    // Reached with the properties, tracker and mutex set up, so these are ended unconditionally.
    // The teardown hook is not called.
    if (b->has_aux)
        eglp_plane_memory_free(b, &b->aux);
    cutils_ptrdict_term(&b->properties);
    cdeps_tracker_detach(&b->tracker);
    pthread_mutex_destroy(&b->lock_mutex);
    eglp_display_free(b);
    return nullptr;
}

/* Provides the planes' memory and builds the template; on failure releases
 * the buffer without its teardown hook. */
static egl_color_buffer *eglp_color_buffer_finish(egl_color_buffer *b, const egl_color_buffer_planes *ext,
                                                  int kernel_memory)
{
    // Takes over the caller's reference: on failure b is gone and must not be used. `ext` is null
    // for memory that is to be allocated here.
    uint32_t count = eglp_is_compressed(b->format) ? 1 : b->plane_count;
    uint32_t done = 0;
    for (; done < count; ++done) {
        // A linear plane needs its memory from byte 0 to the plane's end, so the offset is added.
        // Planes that lie in one dma-buf each import it on their own. A compressed buffer needs
        // one piece for both planes, with the gap already counted in plane 0's rounded size.
        uint64_t size = eglp_is_compressed(b->format) ? b->plane_sizes[0] + b->plane_sizes[1]
                                                      : b->plane_sizes[done] + b->planes[done].offset;
        int32_t type = ext ? ext->import_types[done] : 0;
        int32_t fd = ext ? ext->fds[done] : -1;
        if (!eglp_plane_memory_provide(b, &b->memory[done], size, type, fd, kernel_memory)) {
            // The failed record is cleared here. The planes before it are freed by the release
            // below, which finds this one empty.
            eglp_plane_memory_free(b, &b->memory[done]);
            break;
        }
    }
    if (done == count)
        b->tmpl = eglp_color_buffer_build_template(b);
    if (done != count || !b->tmpl) {
        // With no template set, the release goes straight to the real teardown, and the hook must
        // be gone by then.
        b->teardown_hook = nullptr;
        egl_color_buffer_release(b);
        return nullptr;
    }
    return b;
}

/* Fills every plane allocation with zeros and hands it to the GPU: 1, or 0
 * when one cannot be mapped. */
static int eglp_color_buffer_clear_memory(egl_color_buffer *b)
{
    // Covers all four records and skips those without an allocation. The zeros are written through
    // a mapping of its own, so the planes' mapped addresses are not affected.
    for (eglp_plane_memory &m : b->memory) {
        if (!m.allocation.record)
            continue;
        cmem_mapping mapping = {};
        if (cmem_hmem_map(&m.allocation, &mapping) != 0)
            return 0;
        memset(mapping.cpu, 0, (size_t)cmem_hmem_get_size(&m.allocation));
        // Must come between the writes and the unmap, while the mapping is still there to sync.
        cmem_mapping_sync_to_gpu(&mapping);
        cmem_mapping_unmap(&mapping);
    }
    return 1;
}

/* Plane strides and sizes from the surface layout; `strides` may give the
 * caller's strides (0 asks for a choice). Returns the largest alignment. */
static uint32_t eglp_compute_planes(egl_color_buffer *b, uint32_t planes, uint32_t flags, const int32_t *strides)
{
    // The result is the log2 of the alignment, taken as the maximum over the planes because one
    // align_log2 serves them all.
    uint32_t align = 0;
    const uint32_t dims[3] = { b->width, b->height, 1 };
    for (uint32_t i = 0; i < planes; ++i) {
        uint8_t a[2], raised[2];
        cobj_format_get_alignment_log2(b->format, i, 9, a, raised);
        if (raised[0] > align)
            align = raised[0];
        cobj_surface_layout layout;
        cobj_surface_layout_init(&layout, b->format, flags, i);
        // Goes in as the wanted stride and comes back as the one the layout uses; 0 leaves the
        // choice to the layout.
        int32_t row = strides ? strides[i] : 0;
        int32_t slice = 0;
        uint64_t size = 0, first = 0;
        cobj_surface_layout_compute_size(&layout, dims, 0, &row, &slice, &size, &first);
        b->planes[i].stride = (uint32_t)row;
        b->plane_sizes[i] = size;
    }
    return align;
}

/* Compressed layout: plane 1 follows plane 0 rounded up to the alignment. */
static void eglp_compressed_planes(egl_color_buffer *b, uint32_t *align)
{
    // At least 1024 bytes. With an alignment of 9 and a plane 0 of 5000 bytes, a becomes 10, plane
    // 0 grows to 5120 and plane 1 starts there. The raised value goes back to the caller so that
    // the allocation itself is aligned as strictly.
    uint32_t a = *align > 10 ? *align : 10;
    b->plane_sizes[0] = eglp_round_up(b->plane_sizes[0], 1ull << a);
    b->planes[1].offset = b->plane_sizes[0];
    *align = a;
}

// Returns a buffer with one reference, or null for a missing display, a size outside 1 to 65536, a
// format that cannot be held, or a failed allocation. These buffers always get aux memory.
egl_color_buffer *egl_color_buffer_new(eglp_display *dpy, uint64_t format, uint32_t width, uint32_t height,
                                       void *config, uint32_t y_inversion, uint32_t secure,
                                       uint32_t kernel_memory, egl_color_buffer_teardown_fn hook)
{
    if (!dpy || width < 1 || height < 1 || width > EGLP_BUFFER_MAX_SIZE || height > EGLP_BUFFER_MAX_SIZE ||
        !eglp_format_acceptable(format))
        return nullptr;
    egl_color_buffer *b = eglp_color_buffer_record_new(dpy, format, width, height, config, y_inversion,
                                                       secure, 1, hook);
    if (!b)
        return nullptr;
    uint32_t align = eglp_compute_planes(b, b->plane_count, 9, nullptr);
    if (eglp_is_compressed(format))
        eglp_compressed_planes(b, &align);
    b->align_log2 = align;
    /* Frames being saved are written whole: a new buffer starts as zeros,
     * so that what the first frames leave undrawn is saved the same way
     * every run. */
    const bool saving = eglp_frame_save_enabled() != 0;
    // While frames are saved the memory comes from a heap of the common context, even if kernel
    // memory was asked for.
    b = eglp_color_buffer_finish(b, nullptr, saving ? 0 : kernel_memory);
    if (b && saving && !eglp_color_buffer_clear_memory(b)) {
        egl_color_buffer_release(b);
        return nullptr;
    }
    return b;
}

/* One plane of a wrapped linear buffer, as the caller laid it out: any row
 * stride that holds a row and keeps the format's block alignment (the GPU
 * needs no more of memory it did not allocate), at an offset from which the
 * plane's rows, the last one unpadded, lie inside a dma-buf. 1 when usable,
 * with the plane's stride, offset and size set. */
static int eglp_wrap_plane(egl_color_buffer *b, uint32_t i, const egl_color_buffer_planes *ext)
{
    cobj_surface_layout layout;
    cobj_surface_layout_init(&layout, b->format, COBJ_USAGE_BLOCK_ALIGN, i);
    const uint32_t dims[3] = { b->width, b->height, 1 };
    int32_t row = ext->strides[i], slice = 0;
    uint64_t size = 0, first = 0;
    uint32_t changed = cobj_surface_layout_compute_size(&layout, dims, 0, &row, &slice, &size, &first);
    // The caller's stride has to be kept as it is, so a layout that had to change it means the
    // plane is unusable. So is a size too large to express, or an offset that leaves less than the
    // lead the layout needs before the plane.
    if ((changed & COBJ_LAYOUT_ROW_STRIDE_CHANGED) || size == UINT64_MAX || (uint64_t)ext->offsets[i] < first)
        return 0;
    if (ext->import_types[i] == BASE_MEM_IMPORT_TYPE_DMA_BUF) {
        off_t end = lseek(ext->fds[i], 0, SEEK_END);
        // Compared with the exact end, not rounded to pages. With rows of 7680 bytes at a stride
        // of 8192 and 1080 rows, 1079 * 8192 + 7680 = 8846848 bytes are enough, although 1080 full
        // strides would be 8847360.
        if (end < 0 || (uint64_t)ext->offsets[i] + size > (uint64_t)end)
            return 0;
    }
    b->planes[i].stride = (uint32_t)row;
    b->planes[i].offset = (uint64_t)ext->offsets[i];
    b->plane_sizes[i] = size;
    return 1;
}

// The descriptors are borrowed. In a linear buffer every plane brings its own import type,
// descriptor, offset and stride. For a compressed one the layout decides strides and offsets, and
// just plane 0's descriptor and import type are taken.
egl_color_buffer *egl_color_buffer_wrap_external_planar(eglp_display *dpy, const egl_color_buffer_planes *ext,
                                                        uint32_t width, uint32_t height, void *config,
                                                        uint64_t format, uint32_t y_inversion, uint32_t secure,
                                                        uint32_t external_layout, uint32_t aux,
                                                        egl_color_buffer_teardown_fn hook)
{
    if (!dpy || !ext || width < 1 || height < 1 || width > EGLP_BUFFER_MAX_SIZE ||
        height > EGLP_BUFFER_MAX_SIZE || !eglp_format_acceptable(format))
        return nullptr;
    uint32_t planes = cobj_format_get_plane_count(format);
    int compressed = eglp_is_compressed(format);
    if (compressed) {
        if (ext->import_types[0] == 0)
            return nullptr;
    } else {
        // A negative stride is refused together with y inversion and is left to the layout check
        // otherwise. Offsets must not be negative, since eglp_wrap_plane converts them to
        // unsigned.
        for (uint32_t i = 0; i < planes; ++i)
            if (ext->import_types[i] == 0 || (y_inversion && ext->strides[i] < 0) || ext->offsets[i] < 0)
                return nullptr;
    }
    egl_color_buffer *b = eglp_color_buffer_record_new(dpy, format, width, height, config, y_inversion,
                                                       secure, aux, hook);
    if (!b)
        return nullptr;
    // Set before the planes are computed, because the compressed layout depends on these flags.
    b->template_flags = external_layout ? 137 : 9;
    egl_color_buffer_planes used;
    memset(&used, 0, sizeof(used));
    if (compressed) {
        uint32_t align = eglp_compute_planes(b, planes, b->template_flags, nullptr);
        eglp_compressed_planes(b, &align);
        b->align_log2 = align;
        used.fds[0] = ext->fds[0];
        used.import_types[0] = ext->import_types[0];
    } else {
        // Called for the alignment: the strides and sizes it leaves are replaced by the caller's
        // layout in eglp_wrap_plane.
        b->align_log2 = eglp_compute_planes(b, planes, 9, nullptr);
        for (uint32_t i = 0; i < planes; ++i) {
            if (!eglp_wrap_plane(b, i, ext)) {
                // Same rule as in eglp_color_buffer_finish: a creation that fails here must not
                // call the hook.
                b->teardown_hook = nullptr;
                egl_color_buffer_release(b);
                return nullptr;
            }
            used.fds[i] = ext->fds[i];
            used.import_types[i] = ext->import_types[i];
        }
    }
    return eglp_color_buffer_finish(b, &used, 0);
}

// Describes plane 0 alone. A linear format with more planes is therefore refused, because plane 1
// has import type 0, while a compressed one needs nothing more. A null `fd` is passed on as -1.
egl_color_buffer *egl_color_buffer_wrap_external(eglp_display *dpy, int32_t import_type, const int32_t *fd,
                                                 int32_t offset, int32_t stride, uint32_t width, uint32_t height,
                                                 void *config, uint64_t format, uint32_t y_inversion,
                                                 uint32_t secure, uint32_t aux, egl_color_buffer_teardown_fn hook)
{
    egl_color_buffer_planes planes;
    memset(&planes, 0, sizeof(planes));
    planes.offsets[0] = offset;
    planes.strides[0] = stride;
    planes.fds[0] = fd ? *fd : -1;
    planes.import_types[0] = import_type;
    return egl_color_buffer_wrap_external_planar(dpy, &planes, width, height, config, format, y_inversion,
                                                 secure, 0, aux, hook);
}

egl_color_buffer *egl_color_buffer_retain(egl_color_buffer *b)
{
    cutils_refcount_retain(&b->ref);
    return b;
}

// Accepts null, unlike egl_color_buffer_retain. The last release may return before the buffer is
// gone, as pending work and template holders keep it alive.
void egl_color_buffer_release(egl_color_buffer *b)
{
    if (b)
        cutils_refcount_release(&b->ref);
}

/* ---- Queries ------------------------------------------------------------------------ */

uint32_t egl_color_buffer_get_width(egl_color_buffer *b) { return b->width; }
uint32_t egl_color_buffer_get_height(egl_color_buffer *b) { return b->height; }
uint64_t egl_color_buffer_get_format(egl_color_buffer *b) { return b->format; }
uint32_t egl_color_buffer_get_num_planes(egl_color_buffer *b) { return b->plane_count; }
uint32_t egl_color_buffer_get_line_stride(egl_color_buffer *b, uint32_t plane) { return plane < 4 ? b->planes[plane].stride : 0; }
// Null unless the plane is mapped, and for a plane index of 4 or more.
void *egl_color_buffer_get_mapped_address(egl_color_buffer *b, uint32_t plane) { return plane < 4 ? b->planes[plane].mapped : nullptr; }
uint32_t egl_color_buffer_get_y_inversion(egl_color_buffer *b) { return b->y_inversion; }
uint32_t egl_color_buffer_is_secure(egl_color_buffer *b) { return b->secure; }
uint32_t egl_color_buffer_get_age(egl_color_buffer *b) { return b->age; }
void egl_color_buffer_set_age(egl_color_buffer *b, uint32_t age) { b->age = age; }
uint32_t egl_color_buffer_increment_age(egl_color_buffer *b) { return ++b->age; }

void egl_color_buffer_get_plane_dims(egl_color_buffer *b, uint32_t plane, uint32_t *width, uint32_t *height)
{
    // The block size acts as the divisor of the plane: 1920x1080 with 2x2 gives 960x540. A format
    // that reports 0 for the plane gets the full size, which also avoids dividing by zero.
    cobj_extent3 sub = cobj_format_get_block_size(b->format, plane);
    if (sub.width == 0 || sub.height == 0) {
        *width = b->width;
        *height = b->height;
        return;
    }
    *width = b->width / sub.width;
    *height = b->height / sub.height;
}

void egl_color_buffer_get_crop_rectangle(egl_color_buffer *b, egl_color_buffer_rect *rect)
{
    rect->x = b->crop[0];
    rect->y = b->crop[1];
    rect->width = b->crop[2];
    rect->height = b->crop[3];
}

void egl_color_buffer_set_crop_rectangle(egl_color_buffer *b, const egl_color_buffer_rect *rect)
{
    b->crop[0] = rect->x;
    b->crop[1] = rect->y;
    b->crop[2] = rect->width;
    b->crop[3] = rect->height;
}

/* ---- Properties --------------------------------------------------------------------- */

int egl_color_buffer_user_property_enabled(uint32_t key)
{
    // Tells which keys are known, 1 to 8. The set and get functions below do not consult it.
    return key >= 1 && key <= 8;
}

// Returns 1 on success, the reverse of the dictionary's 0.
int egl_color_buffer_user_property_set(egl_color_buffer *b, uint32_t key, uintptr_t value)
{
    return cutils_ptrdict_insert(&b->properties, key, reinterpret_cast<void *>(value)) == 0;
}

void egl_color_buffer_user_property_get(egl_color_buffer *b, uint32_t key, uintptr_t *value)
{
    // A key that was not set reads as 0, so the getter alone cannot tell it from a stored 0.
    void *v = nullptr;
    cutils_ptrdict_lookup(&b->properties, key, &v);
    if (value)
        *value = reinterpret_cast<uintptr_t>(v);
}

static int32_t eglp_property32(egl_color_buffer *b, uint32_t key)
{
    uintptr_t v = 0;
    egl_color_buffer_user_property_get(b, key, &v);
    return (int32_t)(uint32_t)v;
}

static int eglp_set_property32(egl_color_buffer *b, uint32_t key, int32_t value)
{
    // Sign-extended to pointer width, and eglp_property32 takes the low 32 bits back: -1 is stored
    // as all ones and reads as -1 again.
    return egl_color_buffer_user_property_set(b, key, (uintptr_t)(intptr_t)value);
}

int32_t egl_color_buffer_get_early_display(egl_color_buffer *b) { return eglp_property32(b, 5); }
int egl_color_buffer_set_early_display(egl_color_buffer *b, int32_t v) { return eglp_set_property32(b, 5, v); }
int32_t egl_color_buffer_get_rotation(egl_color_buffer *b) { return eglp_property32(b, 6); }
int egl_color_buffer_set_rotation(egl_color_buffer *b, int32_t v) { return eglp_set_property32(b, 6, v); }
int32_t egl_color_buffer_get_fence(egl_color_buffer *b) { return eglp_property32(b, 7); }
int egl_color_buffer_set_fence(egl_color_buffer *b, int32_t v) { return eglp_set_property32(b, 7, v); }
int32_t egl_color_buffer_get_non_thread_safe(egl_color_buffer *b) { return eglp_property32(b, 8); }
int egl_color_buffer_set_non_thread_safe(egl_color_buffer *b, int32_t v) { return eglp_set_property32(b, 8, v); }

/* ---- Mapping ------------------------------------------------------------------------- */

/* Plane i's memory record (compressed layouts share plane 0's). */
static eglp_plane_memory *eglp_plane_memory_of(egl_color_buffer *b, uint32_t plane)
{
    return &b->memory[eglp_is_compressed(b->format) ? 0 : plane];
}

// May be called again: mapped planes are skipped. Maps are not counted, so a single unmap ends
// them all, and a failure here also removes mappings from earlier calls. The error is returned,
// not set as the EGL error.
int32_t egl_color_buffer_map(egl_color_buffer *b)
{
    if (b->plane_count == 0)
        return EGL_BAD_ALLOC;
    for (uint32_t i = 0; i < b->plane_count; ++i) {
        if (b->planes[i].mapped)
            continue;
        eglp_plane_memory *m = eglp_plane_memory_of(b, i);
        // For a compressed buffer plane 0 makes the mapping, and plane 1 finds it there and just
        // adds its offset.
        if (!m->mapping.cpu && cmem_hmem_map(&m->allocation, &m->mapping) != 0) {
            egl_color_buffer_unmap(b);
            return EGL_BAD_ALLOC;
        }
        b->planes[i].mapped = static_cast<uint8_t *>(m->mapping.cpu) + b->planes[i].offset;
    }
    return EGL_SUCCESS;
}

void egl_color_buffer_unmap(egl_color_buffer *b)
{
    for (uint32_t i = 0; i < b->plane_count; ++i) {
        eglp_plane_memory *m = eglp_plane_memory_of(b, i);
        if (m->mapping.cpu)
            cmem_mapping_unmap(&m->mapping);
        b->planes[i].mapped = nullptr;
    }
}

void egl_color_buffer_flush_mapping_to_cpu(egl_color_buffer *b)
{
    // Planes that are not mapped are skipped. A compressed buffer is synced once, at plane 0,
    // since that mapping covers both planes.
    for (uint32_t i = 0; i < b->plane_count; ++i)
        if (b->planes[i].mapped && (i == 0 || !eglp_is_compressed(b->format)))
            cmem_mapping_sync_to_cpu(&eglp_plane_memory_of(b, i)->mapping);
}

void egl_color_buffer_flush_mapping_to_gpu(egl_color_buffer *b)
{
    for (uint32_t i = 0; i < b->plane_count; ++i)
        if (b->planes[i].mapped && (i == 0 || !eglp_is_compressed(b->format)))
            cmem_mapping_sync_to_gpu(&eglp_plane_memory_of(b, i)->mapping);
}

void egl_color_buffer_force_cpu_sync(egl_color_buffer *)
{
}

/* ---- Locking --------------------------------------------------------------------------- */

int32_t egl_color_buffer_lock(egl_color_buffer *b)
{
    // Held until lock_event is set, so that two threads cannot both lock and the tracker is not
    // changed by two lockers at once.
    osup_mutex_lock(&b->lock_mutex);
    if (b->lock_event) {
        osup_mutex_unlock(&b->lock_mutex);
        return EGL_BAD_ACCESS; /* the first lock stays */
    }
    /* A pending CPU read: GPU writes recorded later wait for the unlock. */
    cmar_event *event = cmar_user_event_create(eglp_buffer_cctx(b));
    // On either failure the buffer stays unlocked: lock_event has not been set, and the event, if
    // there is one, is released.
    if (!event || cdeps_tracker_add_read(&b->tracker, event, nullptr, CDEPS_KIND_OUTSIDE) != 0) {
        osup_mutex_unlock(&b->lock_mutex);
        if (event)
            cmar_event_release(event);
        return EGL_BAD_ALLOC;
    }
    b->lock_event = event;
    osup_mutex_unlock(&b->lock_mutex);
    return EGL_SUCCESS;
}

// Does nothing on a buffer that is not locked, so teardown can call it unconditionally. Any thread
// may unlock, as no owner is recorded.
void egl_color_buffer_unlock(egl_color_buffer *b)
{
    osup_mutex_lock(&b->lock_mutex);
    cmar_event *event = b->lock_event;
    b->lock_event = nullptr;
    osup_mutex_unlock(&b->lock_mutex);
    if (!event)
        return;
    // Done after the mutex is dropped, so that callbacks run by the completion do not run under
    // it. The pointer was taken out under the mutex, so of two unlocking threads just one
    // completes the event.
    cmar_event_set_status(event, 0);
    cmar_event_release(event);
}

// Lives on the waiting thread's stack, so the waiter must not return between adding the callback
// and the post.
struct eglp_unlock_wait {
    sem_t sem;
    int32_t status;
};

static void eglp_unlock_wait_done(void *, int32_t status, void *data)
{
    eglp_unlock_wait *w = static_cast<eglp_unlock_wait *>(data);
    // A positive status is not final. 0 means done and a negative one an error, and both wake the
    // waiter.
    if (status > 0)
        return;
    // Stored before the post, because the waiter reads it as soon as it wakes.
    w->status = status;
    osup_sem_post(&w->sem);
}

// Returns 1 when the buffer is not locked or once it has been unlocked normally, and 0 when the
// wait could not be set up or the event ended in an error. It waits for the lock it found; another
// may have been taken by the time it returns.
int eglp_color_buffer_wait_unlock(egl_color_buffer *b)
{
    osup_mutex_lock(&b->lock_mutex);
    cmar_event *event = b->lock_event;
    if (!event) {
        osup_mutex_unlock(&b->lock_mutex);
        return 1;
    }
    eglp_unlock_wait w;
    w.status = 1;
    if (osup_sem_init(&w.sem, 0) != 0) {
        osup_mutex_unlock(&b->lock_mutex);
        return 0;
    }
    // egl_color_buffer_unlock drops the buffer's reference while this thread may still be using
    // the event, so the wait needs one of its own. It is taken under the mutex, where lock_event
    // cannot be taken away.
    cmar_event_retain(event);
    if (cmar_event_add_callback(event, eglp_unlock_wait_done, &w, 0) != 0) {
        cmar_event_release(event);
        osup_mutex_unlock(&b->lock_mutex);
        osup_sem_term(&w.sem);
        return 0;
    }
    // Must come before the wait: the unlocking thread needs this mutex to reach the event.
    osup_mutex_unlock(&b->lock_mutex);
    osup_sem_wait(&w.sem);
    osup_sem_term(&w.sem);
    cmar_event_release(event);
    return w.status == 0;
}

int eglp_call_color_buffer_wait_unlock(egl_color_buffer *b)
{
    return eglp_color_buffer_wait_unlock(b);
}

/* ---- Inside EGL ------------------------------------------------------------------------- */

cdeps_tracker *eglp_color_buffer_get_tracker(egl_color_buffer *b)
{
    return &b->tracker;
}

// The caller gets a reference and must release it. While it is held, the buffer and its memory
// stay alive even after the last buffer reference is dropped.
cobj_surface_template *eglp_color_buffer_get_template(egl_color_buffer *b)
{
    if (b->tmpl)
        cobj_surface_template_retain(b->tmpl);
    return b->tmpl;
}

// Returns 1 also when the format has no sRGB switch or is already as asked, and 0 just when the
// new template cannot be built, with format and template left as they were.
int eglp_color_buffer_set_srgb(egl_color_buffer *b, int srgb)
{
    if (cobj_format_is_yuv(b->format))
        return 1;
    cobj_component_info info;
    cobj_format_get_component_info(b->format, &info);
    // Channels with no bits are ignored. RGB565 stops at its 5-bit channel and keeps its format,
    // while four 8-bit channels of one type go on.
    for (const cobj_channel_info &c : info.channel)
        if (c.bits != 0 && (c.bits != 8 || c.type != info.channel[0].type))
            return 1; /* only 8-bit UNORM formats switch */
    // Bit 20 of the format word is the sRGB switch.
    uint64_t word = srgb ? (b->format | (1ull << 20)) : (b->format & ~(1ull << 20));
    if (word == b->format)
        return 1;
    uint64_t old_format = b->format;
    cobj_surface_template *old_tmpl = b->tmpl;
    // Changed before the build, which reads the format from the buffer.
    b->format = word;
    cobj_surface_template *tmpl = eglp_color_buffer_build_template(b);
    if (!tmpl) {
        b->format = old_format;
        return 0;
    }
    // In the count this balances the old template, whose end drops one reference through
    // eglp_color_buffer_template_gone. It has to come before the release below, which may end that
    // template at once. Others who still hold the old template can go on using it.
    egl_color_buffer_retain(b); /* held by the new template */
    b->tmpl = tmpl;
    cobj_surface_template_release(old_tmpl);
    return 1;
}

// The kind is plane 0's import type, 0 for memory allocated here. The descriptor is given just for
// a single-plane dma-buf and is -1 otherwise; it is not a duplicate, so the caller must not close
// it.
int32_t eglp_color_buffer_get_memory_kind(egl_color_buffer *b, int32_t *fd)
{
    if (fd)
        *fd = b->plane_count == 1 && b->memory[0].import_type == BASE_MEM_IMPORT_TYPE_DMA_BUF ? b->memory[0].fd : -1;
    return b->memory[0].import_type;
}

// Counts plane memory without the aux memory. A compressed buffer's planes count once, as one
// allocation, while linear planes in a shared dma-buf each count from its start.
uint64_t eglp_color_buffer_get_total_size(egl_color_buffer *b)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (b->memory[i].allocation.record)
            total += cmem_hmem_get_size(&b->memory[i].allocation);
    return total;
}
