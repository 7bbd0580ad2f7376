/* Surface templates: the long-lived handle of a surface that owns a current
 * instance and can replace it by a fresh one, optionally under a lock. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "surface/include/zuno_cobj_layout.h"
#include "surface/src/zuno_surface_priv.h"

namespace {

// Creates templates over newly allocated, caller-supplied or already existing instances, and hands
// out counted references to whichever instance is current. A template owns one reference to its
// current instance; renewal and restore move that reference, while readers take their own under
// the template lock. The lock does nothing until locking is enabled, so until then calls on one
// template must not overlap. Only templates made over newly allocated memory get a renewal
// callback, which copies size, strides and format from the current instance. When the last
// template reference goes, the destroy callback drops the instances it holds.
const uint32_t cobjp_protected_key_bit = 1u << 16;
const uint32_t cobjp_usage_page_align = 1u << 6;
/* What the renewal stamps after clearing the header plane: no values, all
 * attributes marked. */
const cobj_access_attributes cobjp_clear_access = { 0, 15, 15, 0, 0, { 0, 0, 0, 0 } };

// Runs when the last template reference is dropped. It frees the pointer obtained from the
// embedded counter, so a larger object allocated through cobjp_template_alloc must have the
// template as its first member.
void cobjp_template_destroy(cutils_refcount *ref)
{
    cobj_surface_template *t = CUTILS_CONTAINER_OF(ref, cobj_surface_template, ref);
    cobj_surface_instance_release(t->current);
    // The img part is read only when the image mark is set; each slot there owns a reference of
    // its own, separate from the current one.
    if (t->image)
        for (uint64_t i = 0; i < t->img.slot_count; ++i)
            cobj_surface_instance_release(t->img.slots[i].instance);
    // The mutex exists only after locking was enabled; destroying it otherwise would act on zeroed
    // memory that was never initialised.
    if (t->locking)
        pthread_mutex_destroy(&t->mutex);
    cmem_heap_free(t);
}

/* Only the header plane of a compressed-framebuffer word must start zeroed. */
int cobjp_needs_clear(cobj_pixel_format format)
{
    return cobj_format_layout(format) == COBJ_LAYOUT_CFB;
}

/* Maps plane 0 whole and zeroes it. With a record the access is stamped
 * with it, else as a plain CPU write. */
int cobjp_clear_plane0(cobj_surface_instance *inst, const cobj_access_attributes *record)
{
    cobj_surface_mapping *m = nullptr;
    int status = cobj_surface_instance_map_whole_plane(inst, 0, nullptr, &m);
    if (status != 0)
        return status;
    // Both branches stamp the access before the bytes change. The first one bypasses
    // cobj_surface_mapping_fill, because that would stamp a plain CPU write instead of the given
    // record.
    if (record) {
        cobj_surface_instance_begin_access(inst, record, nullptr, nullptr);
        // cobj_surface_unmap flushes the CPU cache only for mappings marked written. The fill in
        // the other branch sets this mark itself; here it has to be set by hand or the zeroes
        // might not reach the GPU.
        m->written = 1;
        memset(m->mapping.cpu, 0, m->mapping.length);
    } else {
        cobj_surface_mapping_fill(m, 0);
    }
    cobj_surface_unmap(m);
    return 0;
}

/* Allocates and fills a plain instance over a new block of `size` bytes. */
int cobjp_plain_instance_create(cobj_surface_instance **out, cctx_context *ctx, cmem_hmem_heap *heap,
                                uint32_t generation, uint64_t size, uint32_t align_log2)
{
    *out = nullptr;
    cobj_surface_instance *inst =
        static_cast<cobj_surface_instance *>(cmem_heap_alloc(cobjp_cpu_heap(ctx), sizeof(*inst)));
    if (!inst)
        return CMEM_STATUS_NO_MEMORY;
    // Fields not filled below, such as strides and offsets, stay zero until the caller sets them.
    memset(inst, 0, sizeof(*inst));
    cmem_hmem_handle block = {};
    int status = cmem_hmem_alloc(heap, &block, size, align_log2);
    if (status != 0) {
        cmem_heap_free(inst);
        return status;
    }
    status = cobjp_instance_init(inst, ctx, generation, heap, &cobjp_plain_ops,
                                 cobjp_gpu_mapped(&block) ? 1 : 0, nullptr);
    // Until initialisation succeeds the block has no owner, so it is freed here by hand together
    // with the bare record.
    if (status != 0) {
        cmem_hmem_free(&block);
        cmem_heap_free(inst);
        return status;
    }
    inst->align_log2 = (uint8_t)align_log2;
    // Every plane entry refers to the same block and carries the whole block's size; only the
    // offsets, set by the callers, tell the planes apart. cobjp_plain_next_instance relies on this
    // when it takes planes[0].size as the size of the new block.
    for (cobj_surface_plane &p : inst->planes) {
        p.memory = block;
        p.size = size;
    }
    cobjp_charge(ctx, COBJP_CHANNEL_TEXTURE, size);
    *out = inst;
    return 0;
}

/* The next-instance callback of plain templates: a new block shaped like
 * the current instance's. */
int cobjp_plain_next_instance(cobj_surface_template *t, uint32_t counter, cobj_surface_instance **out)
{
    // Runs with the template lock held by cobj_surface_template_next_instance, so it reads the
    // current instance directly. Calling a function that takes the lock again would deadlock on
    // the default mutex.
    const cobj_surface_instance *cur = t->current;
    cobj_surface_instance *inst = nullptr;
    int status = cobjp_plain_instance_create(&inst, t->ctx, cur->heap, counter, cur->planes[0].size,
                                             cur->align_log2);
    if (status != 0) {
        *out = nullptr;
        return status;
    }
    inst->mapped_planes = cur->mapped_planes;
    inst->format = cur->format;
    inst->width = cur->width;
    inst->height = cur->height;
    inst->depth = cur->depth;
    inst->usage = cur->usage;
    const uint32_t planes = cobj_format_get_plane_count(cur->format);
    // The second bound keeps the index inside the four-entry plane array whatever count the format
    // reports.
    for (uint32_t p = 0; p < planes && p < 4; ++p) {
        inst->planes[p].row_stride = cur->planes[p].row_stride;
        inst->planes[p].layer_stride = cur->planes[p].layer_stride;
        inst->planes[p].offset = cur->planes[p].offset;
    }
    /* Renewals clear the header plane whatever the memory, protected
     * memory included. */
    if (cobjp_needs_clear(inst->format)) {
        status = cobjp_clear_plane0(inst, &cobjp_clear_access);
        if (status != 0) {
            // From here the instance is complete and counted, so it is released rather than freed
            // by hand as in cobjp_plain_instance_create.
            cobj_surface_instance_release(inst);
            *out = nullptr;
            return status;
        }
    }
    *out = inst;
    return 0;
}

} // namespace

// Allocates `size` bytes, which must be at least the size of a template, and zeroes them all.
// Locking, the renewal callback, the flag and the current instance thus start out off or null, and
// the caller gets the single reference.
cobj_surface_template *cobjp_template_alloc(cctx_context *ctx, size_t size)
{
    cobj_surface_template *t = static_cast<cobj_surface_template *>(cmem_heap_alloc(cobjp_cpu_heap(ctx), size));
    if (!t)
        return nullptr;
    memset(t, 0, size);
    cutils_refcount_init(&t->ref, cobjp_template_destroy);
    t->ctx = ctx;
    // Matches generation 1 of the first instance, so the first renewal produces generation 2.
    t->counter = 1;
    return t;
}

void cobjp_template_lock(cobj_surface_template *t)
{
    if (t->locking)
        pthread_mutex_lock(&t->mutex);
}

void cobjp_template_unlock(cobj_surface_template *t)
{
    if (t->locking)
        pthread_mutex_unlock(&t->mutex);
}

// Lays the planes out one after another in a single block, allocates it and hands the instance to
// a new template. Returns null on any failure, with whatever was built so far given back.
cobj_surface_template *cobj_surface_template_create(cctx_context *ctx, uint32_t heap_key, uint32_t width,
                                                    uint32_t height, uint32_t depth, cobj_pixel_format format,
                                                    uint32_t usage)
{
    // Works on the by-value parameter, so the layout below and the stored format both use the
    // canonical word.
    if (cobj_format_canonicalize(&format) != 0)
        return nullptr;
    const uint32_t plane_count = cobj_format_get_plane_count(format);
    if (plane_count < 1 || plane_count > 4)
        return nullptr;

    cobj_surface_plane planes[4] = {};
    const uint32_t dims[3] = { width, height, depth };
    uint64_t total = 0;
    uint32_t align_log2 = 0;
    for (uint32_t i = 0; i < plane_count; ++i) {
        cobj_surface_layout layout;
        cobj_surface_layout_init(&layout, format, usage, i);
        int32_t row = 0, slice = 0;
        uint64_t size = 0, first = 0;
        cobj_surface_layout_compute_size(&layout, dims, 1, &row, &slice, &size, &first);
        // Each plane starts at a multiple of its own alignment. With 64-byte alignment, a first
        // plane of 100 bytes leaves total at 100; the second plane rounds it to (100 + 63) & ~63 =
        // 128 and starts there, and if it has 50 bytes the block needs 178.
        const uint64_t a = 1ull << layout.align_log2_raised[0];
        // Checked before rounding, because total + a - 1 must not wrap; a wrapped total would give
        // a block far smaller than the planes it has to hold.
        if (size == UINT64_MAX || total > UINT64_MAX - a || first > UINT64_MAX / 2)
            return nullptr;
        total = (total + a - 1) & ~(a - 1);
        planes[i].row_stride = row;
        planes[i].layer_stride = slice;
        planes[i].offset = first + total;
        if (total > UINT64_MAX - size)
            return nullptr;
        total += size;
        if (i == 0)
            align_log2 = layout.align_log2_raised[0];
    }
    // A block of 4096 bytes or more, or one whose usage has the page bit, gets at least 4 KiB
    // alignment. With align_log2 of 9, a total of 4095 keeps 9 while 4096 raises it to 12; larger
    // alignments stay as they are.
    if ((total > 4095 || (usage & cobjp_usage_page_align)) && align_log2 < 12)
        align_log2 = 12;

    cmem_hmem_heap *heap = nullptr;
    if (cobj_get_heap(&heap, ctx, heap_key) != 0)
        return nullptr;
    cobj_surface_template *t = cobjp_template_alloc(ctx, sizeof(cobj_surface_template));
    if (!t)
        return nullptr;
    cobj_surface_instance *inst = nullptr;
    // On failure the template is freed directly: it holds no instance, image or mutex yet, so the
    // destroy callback would have nothing else to give back.
    if (cobjp_plain_instance_create(&inst, ctx, heap, 1, total, align_log2) != 0) {
        cmem_heap_free(t);
        return nullptr;
    }
    for (uint32_t i = 0; i < plane_count; ++i) {
        inst->planes[i].row_stride = planes[i].row_stride;
        inst->planes[i].layer_stride = planes[i].layer_stride;
        inst->planes[i].offset = planes[i].offset;
    }
    inst->format = format;
    inst->width = width;
    inst->height = height;
    inst->depth = depth;
    inst->usage = usage;
    // The reference made by the create call passes to the template, with no extra retain. After
    // this line a failure must release the template, which drops the instance too.
    t->current = inst;
    t->next_instance = cobjp_plain_next_instance;

    /* Protected memory cannot be written by the CPU. */
    if (!(heap_key & cobjp_protected_key_bit) && cobjp_needs_clear(format) &&
        cobjp_clear_plane0(inst, nullptr) != 0) {
        cobj_surface_template_release(t);
        return nullptr;
    }
    return t;
}

// Builds a template over memory the caller supplies, with plane records copied as they are. The
// release callback is stored only once nothing can fail any more, so on a null return it has not
// been called and the memory stays with the caller.
cobj_surface_template *cobj_surface_template_create_external(
    cctx_context *ctx, uint32_t width, uint32_t height, uint32_t depth, cobj_pixel_format format,
    uint32_t usage, int unversioned, const cobj_surface_plane *planes, const cobj_crc_buffer *crc,
    cobj_external_release_fn release, void *user_data)
{
    if (cobj_format_canonicalize(&format) != 0)
        return nullptr;
    const uint32_t plane_count = cobj_format_get_plane_count(format);
    if (plane_count < 1 || plane_count > 4)
        return nullptr;
    cobj_surface_template *t = cobjp_template_alloc(ctx, sizeof(cobj_surface_template));
    if (!t)
        return nullptr;
    cobj_surface_instance *inst =
        static_cast<cobj_surface_instance *>(cmem_heap_alloc(cobjp_cpu_heap(ctx), sizeof(*inst)));
    if (!inst) {
        cmem_heap_free(t);
        return nullptr;
    }
    memset(inst, 0, sizeof(*inst));
    // Counts the GPU-mapped pieces one by one, since every plane and the CRC buffer may have
    // memory of its own. Two mapped planes plus a mapped CRC buffer give 3, whereas a plain
    // instance counts its shared block once.
    uint32_t mapped = 0;
    for (uint32_t i = 0; i < plane_count; ++i) {
        inst->planes[i] = planes[i];
        mapped += cobjp_gpu_mapped(&planes[i].memory) ? 1 : 0;
    }
    if (crc) {
        inst->crc = *crc;
        mapped += cobjp_gpu_mapped(&crc->memory) ? 1 : 0;
    }
    // Generation 0 marks an unversioned instance, which is why the renewal counter skips 0 when it
    // wraps.
    if (cobjp_instance_init(inst, ctx, unversioned ? 0 : 1, nullptr, &cobjp_plain_ops, mapped, nullptr) != 0) {
        cmem_heap_free(inst);
        cmem_heap_free(t);
        return nullptr;
    }
    inst->external = 1;
    inst->release = release;
    inst->release_data = user_data;
    inst->format = format;
    inst->width = width;
    inst->height = height;
    inst->depth = depth;
    inst->usage = usage;
    if (unversioned)
        inst->attr_flags = COBJ_ATTR_ALL_MARKED;
    // next_instance stays null here, so cobj_surface_template_next_instance fails on such a
    // template.
    t->current = inst;
    return t;
}

// Takes its own reference to the instance; the caller keeps the one it had and still has to
// release it. The template gets no renewal callback.
cobj_surface_template *cobj_surface_template_wrap_instance(cctx_context *ctx, cobj_surface_instance *instance)
{
    cobj_surface_template *t = cobjp_template_alloc(ctx, sizeof(cobj_surface_template));
    if (!t)
        return nullptr;
    cobj_surface_instance_retain(instance);
    t->current = instance;
    return t;
}

void cobj_surface_template_release(cobj_surface_template *t)
{
    if (t)
        cutils_refcount_release(&t->ref);
}

// Tests and sets the locking mark without any lock. It must therefore finish before other threads
// use the template; otherwise one thread could skip the lock and then unlock a mutex it never
// took. A repeated call succeeds without a second initialisation.
int cobj_surface_template_enable_locking(cobj_surface_template *t)
{
    if (t->locking)
        return 0;
    if (pthread_mutex_init(&t->mutex, nullptr) != 0)
        return CMEM_STATUS_FAILURE;
    t->locking = 1;
    return 0;
}

// Returns a reference the caller must release, or null if there is no current instance. The retain
// has to happen inside the lock, as a renewal in between could drop the last reference to the
// instance just read.
cobj_surface_instance *cobj_surface_template_get_instance(cobj_surface_template *t)
{
    cobjp_template_lock(t);
    cobj_surface_instance *inst = t->current;
    if (inst)
        cobj_surface_instance_retain(inst);
    cobjp_template_unlock(t);
    return inst;
}

// Replaces the current instance by a fresh one. If `out` is given it receives a separate reference
// for the caller; on failure `out` is left untouched and the old instance stays current.
int cobj_surface_template_next_instance(cobj_surface_template *t, cobj_surface_instance **out)
{
    if (!t->next_instance)
        return CMEM_STATUS_FAILURE;
    cobjp_template_lock(t);
    // UINT32_MAX is followed by 1, not 0. The counter moves on even if the callback then fails, so
    // a failed renewal leaves a gap in the generations.
    t->counter = t->counter == UINT32_MAX ? 1 : t->counter + 1;
    cobj_surface_instance *inst = nullptr;
    int status = t->next_instance(t, t->counter, &inst);
    if (status == 0) {
        cobj_surface_instance *old = t->current;
        t->current = inst;
        if (out) {
            cobj_surface_instance_retain(inst);
            *out = inst;
        }
        // The old instance is unmarked before its reference is dropped, because that release may
        // be the last one and end its lifetime.
        if (old) {
            __atomic_store_n(&old->current, 0, __ATOMIC_RELEASE);
            cobj_surface_instance_release(old);
        }
    }
    cobjp_template_unlock(t);
    return status;
}

// Undoes a renewal, but only while `fresh` is still current: if another renewal came in between,
// it changes nothing and returns 0. The caller needs its own reference to `prev`, since the
// renewal dropped the template's.
int cobj_surface_template_restore_instance(cobj_surface_template *t, cobj_surface_instance *prev,
                                           cobj_surface_instance *fresh)
{
    cobjp_template_lock(t);
    const bool restore = t->current == fresh && prev && prev != fresh;
    if (restore) {
        cobj_surface_instance_retain(prev);
        __atomic_store_n(&prev->current, 1, __ATOMIC_RELEASE);
        t->current = prev;
        __atomic_store_n(&fresh->current, 0, __ATOMIC_RELEASE);
    }
    cobjp_template_unlock(t);
    // Drops the template's reference to `fresh` after unlocking, so a teardown it may trigger does
    // not run under the template lock.
    if (restore)
        cobj_surface_instance_release(fresh);
    return restore ? 1 : 0;
}

// Brings a caller's held reference up to date. If `held` is still current, the same reference is
// simply kept; otherwise it is released and the caller gets a new one on the current instance.
// Either way `held` must not be used afterwards except through the returned pointer.
cobj_surface_instance *cobj_surface_template_swap_instance(cobj_surface_template *t, cobj_surface_instance *held)
{
    cobjp_template_lock(t);
    cobj_surface_instance *cur = t->current;
    if (held != cur) {
        if (cur)
            cobj_surface_instance_retain(cur);
        cobj_surface_instance_release(held);
    }
    cobjp_template_unlock(t);
    return cur;
}

// Reads all three sizes under one lock, so they belong to the same instance. Null outputs are
// skipped, and a template without an instance reports 0.
void cobj_surface_template_get_dimensions(cobj_surface_template *t, uint32_t *width, uint32_t *height,
                                          uint32_t *depth)
{
    cobjp_template_lock(t);
    const cobj_surface_instance *inst = t->current;
    if (width)
        *width = inst ? inst->width : 0;
    if (height)
        *height = inst ? inst->height : 0;
    if (depth)
        *depth = inst ? inst->depth : 0;
    cobjp_template_unlock(t);
}

// Each single-size getter locks separately, so a width and a height fetched by two calls can come
// from different instances; use cobj_surface_template_get_dimensions for a matching set.
uint32_t cobj_surface_template_get_width(cobj_surface_template *t)
{
    uint32_t w;
    cobj_surface_template_get_dimensions(t, &w, nullptr, nullptr);
    return w;
}

uint32_t cobj_surface_template_get_height(cobj_surface_template *t)
{
    uint32_t h;
    cobj_surface_template_get_dimensions(t, nullptr, &h, nullptr);
    return h;
}

uint32_t cobj_surface_template_get_depth(cobj_surface_template *t)
{
    uint32_t d;
    cobj_surface_template_get_dimensions(t, nullptr, nullptr, &d);
    return d;
}

cobj_pixel_format cobj_surface_template_get_format(cobj_surface_template *t)
{
    cobjp_template_lock(t);
    cobj_pixel_format f = t->current ? t->current->format : 0;
    cobjp_template_unlock(t);
    return f;
}

// The flag lives in the template, not in the instance, so it survives renewals and restores.
void cobj_surface_template_set_flag(cobj_surface_template *t)
{
    cobjp_template_lock(t);
    t->flag = 1;
    cobjp_template_unlock(t);
}

int cobj_surface_template_get_flag(cobj_surface_template *t)
{
    cobjp_template_lock(t);
    int f = t->flag;
    cobjp_template_unlock(t);
    return f;
}
