/* The size-class heap core and the CPU heap over it: variable-sized, aligned
 * blocks carved out of segments of backing memory, free blocks in size-class
 * bins, neighbours merged on free, empty segments given back. */
#include "memory/src/zuno_cmem_priv.h"

#include <string.h>

#define CMEMP_SLOW CMEMP_COLD

uint32_t cmemp_heap_bin(uint64_t size)
{
    if (size < 16)
        return 0;
    if (size < 512)
        return (uint32_t)(size / 8) - 1;
    if (size <= 0xFFFFFFFFu)
        return 53 + cmemp_bit_length(size);
    return CMEM_HEAP_BINS - 1;
}

static uint64_t cmemp_round_down(uint64_t v, uint64_t a)
{
    return v & ~(a - 1);
}

/* ---- Bins ---- */

static void cmemp_bin_insert(cmem_heap_core *core, cmem_heap_block *rec)
{
    uint32_t index = cmemp_heap_bin(rec->size);
    cutils_dlist *bin = &core->bins[index];
    rec->bin = bin;
    core->bin_mask[index / 64] |= (uint64_t)1 << (index % 64);
    /* Before the first record at least as large, so the newest of equal
     * sizes is found first. */
    for (cutils_dlist_item *it = bin->first; it; it = it->next) {
        if (CUTILS_CONTAINER_OF(it, cmem_heap_block, bin_link)->size >= rec->size) {
            cutils_dlist_insert_before(bin, &rec->bin_link, it);
            return;
        }
    }
    cutils_dlist_push_back(bin, &rec->bin_link);
}

static void cmemp_bin_remove(cmem_heap_core *core, cmem_heap_block *rec)
{
    cutils_dlist *bin = rec->bin;
    cutils_dlist_remove(bin, &rec->bin_link);
    rec->bin = nullptr;
    if (!bin->first) {
        uint32_t index = (uint32_t)(bin - core->bins);
        core->bin_mask[index / 64] &= ~((uint64_t)1 << (index % 64));
    }
}

/* Gives free record `rec` a new size, leaving it where it is when the bin
 * rule (before the first other record at least as large) would put it back
 * at the same place: the common split and merge then touch no list. */
static inline void cmemp_bin_resize(cmem_heap_core *core, cmem_heap_block *rec, uint64_t size)
{
    if (rec->bin == &core->bins[cmemp_heap_bin(size)]) {
        cutils_dlist_item *prev = rec->bin_link.prev;
        cutils_dlist_item *next = rec->bin_link.next;
        if ((!prev || CUTILS_CONTAINER_OF(prev, cmem_heap_block, bin_link)->size < size) &&
            (!next || CUTILS_CONTAINER_OF(next, cmem_heap_block, bin_link)->size >= size)) {
            rec->size = size;
            return;
        }
    }
    cmemp_bin_remove(core, rec);
    rec->size = size;
    cmemp_bin_insert(core, rec);
}

/* The first non-empty bin at or above `index`, or CMEM_HEAP_BINS. */
static uint32_t cmemp_next_bin(const cmem_heap_core *core, uint32_t index)
{
    while (index < CMEM_HEAP_BINS) {
        uint64_t word = core->bin_mask[index / 64] >> (index % 64);
        if (word)
            return index + (uint32_t)__builtin_ctzll(word);
        index = (index / 64 + 1) * 64;
    }
    return CMEM_HEAP_BINS;
}

/* ---- Records ---- */

static inline cmem_heap_block *cmemp_rec_new(cmem_heap_core *core, cmem_heap_segment *seg,
                                             uint64_t start, uint64_t size)
{
    void *mem;
    cmem_slab_desc *desc = cmemp_slab_alloc(&core->block_slab, &mem);
    if (!desc)
        return nullptr;
    cmem_heap_block *rec = static_cast<cmem_heap_block *>(mem);
    rec->seg_link.next = rec->seg_link.prev = nullptr;
    rec->bin_link.next = rec->bin_link.prev = nullptr;
    rec->start = start;
    rec->size = size;
    rec->segment = seg;
    rec->bin = nullptr;
    rec->desc = desc;
    rec->front_pad = 0;
    rec->tail_slack = 0;
    return rec;
}

static void cmemp_rec_free(cmem_heap_core *core, cmem_heap_block *rec)
{
    cmemp_slab_free(&core->block_slab, rec->desc);
}

/* ---- Segments ---- */

CMEMP_SLOW static void cmemp_segment_give_back(cmem_heap_core *core, cmem_heap_segment *seg)
{
    while (seg->blocks.first) {
        cmem_heap_block *rec = CUTILS_CONTAINER_OF(seg->blocks.first, cmem_heap_block, seg_link);
        cutils_dlist_remove(&seg->blocks, &rec->seg_link);
        if (rec->bin)
            cmemp_bin_remove(core, rec);
        cmemp_rec_free(core, rec);
    }
    cutils_dlist_remove(&core->segments, &seg->link);
    cmem_block_release(core->payload, seg->block);
    cmemp_slab_free(&core->segment_slab, seg->desc);
}

static bool cmemp_crosses_window(const cmem_block *block)
{
    return (block->base >> 32) != ((block->base + block->reserve - 1) >> 32);
}

/* A growable segment's reservation, clear of every 4 GiB edge: the segment
 * holds all its heap's memory for the heap's life, and the context's
 * program heap is one, whose code enters other code by the low half of an
 * address. A reservation across an edge is held aside while another is
 * taken (the next lands beside it, off that edge), then given back. */
static cmem_block *cmemp_growable_acquire(cmem_source *payload, uint64_t *committed)
{
    cmem_block *aside[3];
    uint32_t held = 0;
    const uint64_t want = *committed;
    cmem_block *block;
    for (;;) {
        *committed = want;
        block = cmem_block_acquire(payload, committed, CMEM_GROWABLE_RESERVE);
        if (!block || !cmemp_crosses_window(block))
            break;
        if (held == sizeof(aside) / sizeof(aside[0])) {
            cmem_block_release(payload, block);
            block = nullptr;
            break;
        }
        aside[held++] = block;
    }
    while (held)
        cmem_block_release(payload, aside[--held]);
    return block;
}

CMEMP_SLOW static cmem_heap_segment *cmemp_segment_new(cmem_heap_core *core, uint64_t need)
{
    const bool growable = core->flags & CMEM_FLAG_GROWABLE;
    const bool on_demand = core->flags & CMEM_FLAG_COMMIT_ON_DEMAND;
    const uint64_t g = core->granule;
    if (growable && (need > CMEM_GROWABLE_RESERVE || core->segments.first))
        return nullptr;
    if (need < g)
        need = g;
    need = cmemp_align_up(need, g);
    if (!need)
        return nullptr;
    uint64_t size = (uint64_t)1 << core->exponent;
    if (need > size)
        size = need;

    cmem_block *block = nullptr;
    uint64_t committed = 0;
    for (;;) {
        committed = on_demand ? 0 : size;
        block = growable ? cmemp_growable_acquire(core->payload, &committed)
                         : cmem_block_acquire(core->payload, &committed, size);
        if (block || (growable && on_demand))
            break;
        size /= 2;
        if (size < need)
            break;
    }
    if (!block)
        return nullptr;

    void *mem;
    cmem_slab_desc *desc = cmemp_slab_alloc(&core->segment_slab, &mem);
    if (!desc) {
        cmem_block_release(core->payload, block);
        return nullptr;
    }
    cmem_heap_segment *seg = static_cast<cmem_heap_segment *>(mem);
    memset(seg, 0, sizeof(*seg));
    seg->desc = desc;
    seg->core = core;
    seg->block = block;
    seg->start = cmemp_align_up(block->base, g);
    uint64_t shift = seg->start - block->base;
    uint64_t usable = on_demand ? block->reserve : committed;
    seg->size = usable > shift ? cmemp_round_down(usable - shift, g) : 0;
    cmem_heap_block *rec = seg->size ? cmemp_rec_new(core, seg, seg->start, seg->size) : nullptr;
    if (!rec) {
        cmem_block_release(core->payload, block);
        cmemp_slab_free(&core->segment_slab, desc);
        return nullptr;
    }
    cutils_dlist_push_back(&seg->blocks, &rec->seg_link);
    cmemp_bin_insert(core, rec);
    cutils_dlist_push_front(&core->segments, &seg->link);
    return seg;
}

/* ---- Core ---- */

int cmemp_heap_core_init(cmem_heap_core *core, cmem_source *meta, cmem_source *payload,
                         cmem_flags flags, uint32_t exponent)
{
    memset(core, 0, sizeof(*core));
    if (exponent > 40)
        return CMEM_STATUS_FAILURE;
    core->exponent = (uint8_t)exponent;
    core->flags = flags;
    core->payload = payload;
    core->granule = (uint64_t)1 << payload->map_align;
    if (core->granule < 8)
        core->granule = 8;
    if (cmemp_slab_init(&core->block_slab, meta, meta, 0, sizeof(cmem_heap_block), 0) != 0 ||
        cmemp_slab_init(&core->segment_slab, meta, meta, 0, sizeof(cmem_heap_segment), 0) != 0)
        return CMEM_STATUS_FAILURE;
    return 0;
}

void cmemp_heap_core_take_sources(cmem_heap_core *core, cmem_source **meta, cmem_source **payload)
{
    *meta = core->block_slab.meta;
    *payload = core->payload;
}

void cmemp_heap_core_term(cmem_heap_core *core)
{
    while (core->segments.first)
        cmemp_segment_give_back(core, CUTILS_CONTAINER_OF(core->segments.first, cmem_heap_segment, link));
    cmemp_slab_term(&core->block_slab);
    cmemp_slab_term(&core->segment_slab);
}

/* The lowest P >= start with (P + b) a multiple of a, or 0 when there is
 * none without overflow. */
static uint64_t cmemp_fit_address(uint64_t start, uint64_t a, uint64_t b)
{
    if (start > UINT64_MAX - b - (a - 1))
        return 0;
    return cmemp_align_up(start + b, a) - b;
}

static bool cmemp_fits(const cmem_heap_block *rec, uint64_t n, uint64_t a, uint64_t b, uint64_t *p)
{
    uint64_t addr = cmemp_fit_address(rec->start, a, b);
    if (!addr)
        return false;
    uint64_t front = addr - rec->start;
    if (front > rec->size || rec->size - front < n)
        return false;
    *p = addr;
    return true;
}

/* Split with a front piece to cut off (an alignment above the granule):
 * the record keeps the allocation and new records take the pieces. */
CMEMP_SLOW static cmem_heap_block *cmemp_split_front(cmem_heap_core *core, cmem_heap_block *rec,
                                                    uint64_t front, uint64_t front_cut,
                                                    uint64_t back, uint64_t back_cut, bool cut_back)
{
    cmem_heap_segment *seg = rec->segment;
    cmem_heap_block *fr = cmemp_rec_new(core, seg, rec->start, front_cut);
    if (!fr)
        return nullptr;
    cmem_heap_block *br = nullptr;
    if (cut_back) {
        br = cmemp_rec_new(core, seg, rec->start + rec->size - back_cut, back_cut);
        if (!br) {
            cmemp_rec_free(core, fr);
            return nullptr;
        }
    }
    cmemp_bin_remove(core, rec);
    cutils_dlist_insert_before(&seg->blocks, &fr->seg_link, &rec->seg_link);
    cmemp_bin_insert(core, fr);
    rec->start += front_cut;
    rec->size -= front_cut;
    front -= front_cut;
    if (br) {
        cutils_dlist_insert_after(&seg->blocks, &br->seg_link, &rec->seg_link);
        cmemp_bin_insert(core, br);
        rec->size -= back_cut;
        back -= back_cut;
    }
    rec->front_pad = front;
    rec->tail_slack = back;
    seg->allocated++;
    return rec;
}

/* Takes [p, p + n) out of free record `rec`; cut-off ends of at least `m`
 * bytes (rounded down to the granule) become free records. Returns the
 * allocated record, or null (nothing changed) when a record cannot be made.
 *
 * Which record object holds which piece is not visible outside the core, so
 * a cut at the back only (the usual case) keeps `rec` as the free back piece,
 * resized in its bin, and makes the new record for the allocation: the bins
 * end up exactly as the bin rule orders them, mostly without a list walk. */
static cmem_heap_block *cmemp_split(cmem_heap_core *core, cmem_heap_block *rec, uint64_t p,
                                    uint64_t n, uint64_t m)
{
    const uint64_t g = core->granule;
    uint64_t front = p - rec->start;
    uint64_t back = rec->size - n - front;
    uint64_t front_cut = cmemp_round_down(front, g);
    uint64_t back_cut = cmemp_round_down(back, g);
    const bool cut_front = front_cut >= m && front_cut;
    const bool cut_back = back_cut >= m && back_cut;
    if (cut_front)
        return cmemp_split_front(core, rec, front, front_cut, back, back_cut, cut_back);
    cmem_heap_segment *seg = rec->segment;
    if (!cut_back) {
        cmemp_bin_remove(core, rec);
        rec->front_pad = front;
        rec->tail_slack = back;
        seg->allocated++;
        return rec;
    }
    cmem_heap_block *used = cmemp_rec_new(core, seg, rec->start, rec->size - back_cut);
    if (!used)
        return nullptr;
    cutils_dlist_insert_before(&seg->blocks, &used->seg_link, &rec->seg_link);
    rec->start += used->size;
    cmemp_bin_resize(core, rec, back_cut);
    used->front_pad = front;
    used->tail_slack = back - back_cut;
    seg->allocated++;
    return used;
}

CMEMP_SLOW static cmem_heap_block *cmemp_grow(cmem_heap_core *core, uint64_t n, uint64_t a, uint64_t b,
                                   uint64_t *p)
{
    cmem_heap_segment *seg = CMEMP_ITEM(core->segments.first, cmem_heap_segment, link);
    if (!seg || seg->size >= seg->block->reserve)
        return nullptr;
    const uint64_t g = core->granule;
    cmem_block *block = seg->block;
    cmem_heap_block *last = CUTILS_CONTAINER_OF(seg->blocks.last, cmem_heap_block, seg_link);
    uint64_t cand = last->bin ? last->start : seg->start + seg->size;
    uint64_t addr = cmemp_fit_address(cand, a, b);
    if (!addr || addr - block->base > block->reserve || block->reserve - (addr - block->base) < n)
        return nullptr;
    uint64_t need = addr - block->base + n;
    uint64_t size = cmemp_align_up(need > g ? need : g, (uint64_t)1 << core->exponent);
    if (size > block->reserve)
        size = block->reserve;
    if (cmem_block_resize(core->payload, block, &size) != 0)
        return nullptr;
    uint64_t shift = seg->start - block->base;
    uint64_t new_size = size > shift ? cmemp_round_down(size - shift, g) : 0;
    if (new_size <= seg->size)
        return nullptr;
    uint64_t growth = new_size - seg->size;
    cmem_heap_block *rec = last;
    if (last->bin) {
        cmemp_bin_remove(core, last);
        last->size += growth;
        cmemp_bin_insert(core, last);
    } else {
        rec = cmemp_rec_new(core, seg, seg->start + seg->size, growth);
        if (!rec) {
            /* Keep the books true: the committed memory stays in the
             * segment's backing block and is used by the next growth. */
            return nullptr;
        }
        cutils_dlist_push_back(&seg->blocks, &rec->seg_link);
        cmemp_bin_insert(core, rec);
    }
    seg->size = new_size;
    if (!cmemp_fits(rec, n, a, b, p))
        return nullptr;
    return cmemp_split(core, rec, *p, n, 8);
}

cmem_heap_block *cmemp_heap_core_alloc(cmem_heap_core *core, uint64_t n, uint32_t align_exp,
                                       uint64_t offset, uint64_t *out)
{
    const uint64_t g = core->granule;
    uint32_t e = align_exp > core->payload->map_align ? align_exp : core->payload->map_align;
    if (e > 40)
        return nullptr;
    const uint64_t a = (uint64_t)1 << e;
    const uint64_t b = offset & (a - 1);
    if (n > UINT64_MAX / 2)
        return nullptr;

    uint64_t search;
    if (core->flags & CMEM_FLAG_GROWABLE)
        search = n;
    else if (g >= a)
        search = cmemp_align_up(n + b, g);
    else if (n > 511)
        search = cmemp_align_up(n + b, a);
    else
        search = cmemp_align_up(n + b + (a - g), a);

    uint32_t start = cmemp_heap_bin(search);
    const cutils_dlist *first_bin = &core->bins[start];
    if (!first_bin->last || CUTILS_CONTAINER_OF(first_bin->last, cmem_heap_block, bin_link)->size < n)
        start++;

    /* Every record starts on a multiple of G, so when A divides G and the
     * offset is aligned, a record fits exactly when it is large enough. */
    const bool plain = a <= g && b == 0;
    uint64_t p;
    for (uint32_t index = cmemp_next_bin(core, start); index < CMEM_HEAP_BINS;
         index = cmemp_next_bin(core, index + 1)) {
        for (cutils_dlist_item *it = core->bins[index].first; it; it = it->next) {
            cmem_heap_block *rec = CUTILS_CONTAINER_OF(it, cmem_heap_block, bin_link);
            if (plain && rec->start && rec->size >= n)
                p = rec->start;
            else if (plain || !cmemp_fits(rec, n, a, b, &p))
                continue;
            cmem_heap_block *used = cmemp_split(core, rec, p, n, 8);
            if (used)
                *out = p;
            return used;
        }
    }

    if (core->flags & CMEM_FLAG_GROWABLE) {
        if (cmem_heap_block *rec = cmemp_grow(core, n, a, b, &p)) {
            *out = p;
            return rec;
        }
        if (core->segments.first)
            return nullptr;
    }
    cmem_heap_segment *seg = cmemp_segment_new(core, n + a - 1);
    if (!seg)
        return nullptr;
    cmem_heap_block *rec = CUTILS_CONTAINER_OF(seg->blocks.first, cmem_heap_block, seg_link);
    cmem_heap_block *used = cmemp_fits(rec, n, a, b, &p) ? cmemp_split(core, rec, p, n, 8) : nullptr;
    if (!used) {
        cmemp_segment_give_back(core, seg);
        return nullptr;
    }
    *out = p;
    return used;
}

int cmemp_heap_core_alloc_at(cmem_heap_core *core, uint64_t offset, uint64_t size,
                             cmem_heap_block **record, uint64_t *out)
{
    *record = nullptr;
    if (offset > UINT64_MAX / 2 || size > UINT64_MAX / 2)
        return CMEM_STATUS_FAILURE;
    cmem_heap_segment *seg = CMEMP_ITEM(core->segments.last, cmem_heap_segment, link);
    bool created = false;
    if (!seg) {
        seg = cmemp_segment_new(core, offset + size);
        if (!seg)
            return CMEM_STATUS_NO_MEMORY;
        created = true;
    }
    uint64_t rounded = cmemp_round_down(offset, (uint64_t)1 << core->payload->map_align);
    int status = CMEM_STATUS_FAILURE;
    for (cutils_dlist_item *it = seg->blocks.first; it; it = it->next) {
        cmem_heap_block *rec = CUTILS_CONTAINER_OF(it, cmem_heap_block, seg_link);
        uint64_t rec_offset = rec->start - seg->start;
        if (rec_offset > rounded)
            break;
        if (!rec->bin || rec_offset + rec->size < offset + size)
            continue;
        cmem_heap_block *used = cmemp_split(core, rec, seg->start + offset, size, 1);
        if (!used) {
            status = CMEM_STATUS_NO_MEMORY;
            break;
        }
        *record = used;
        *out = seg->start + offset;
        return 0;
    }
    /* A segment made for this call and left unused goes back. */
    if (created)
        cmemp_segment_give_back(core, seg);
    return status;
}

/* The free tail record `rec` of a growable segment: the segment shrinks to
 * what is still used (lazily in the kernel; the purge thread gives the pages
 * back). True when `rec` went away with the tail. */
CMEMP_SLOW static bool cmemp_shrink_tail(cmem_heap_core *core, cmem_heap_segment *seg,
                                         cmem_heap_block *rec)
{
    const uint64_t g = core->granule;
    cmem_block *block = seg->block;
    uint64_t shift = seg->start - block->base;
    uint64_t used = rec->start - seg->start;
    uint64_t want = used + shift;
    uint64_t size = cmemp_align_up(want > g ? want : g, (uint64_t)1 << core->exponent);
    if (size > block->reserve || cmem_block_resize(core->payload, block, &size) != 0)
        return false;
    seg->size = size > shift ? cmemp_round_down(size - shift, g) : 0;
    if (seg->size <= used) {
        seg->size = used;
        cutils_dlist_remove(&seg->blocks, &rec->seg_link);
        cmemp_rec_free(core, rec);
        return true;
    }
    rec->size = seg->size - used;
    return false;
}

void cmemp_heap_core_free(cmem_heap_core *core, cmem_heap_block *rec)
{
    if (!rec)
        return;
    cmem_heap_segment *seg = rec->segment;
    const uint32_t flags = core->flags;
    if (seg->allocated == 1 && !(flags & (CMEM_FLAG_GROWABLE | CMEM_FLAG_KEEP))) {
        cmemp_segment_give_back(core, seg);
        return;
    }
    seg->allocated--;
    rec->front_pad = 0;
    rec->tail_slack = 0;
    cmem_heap_block *prev = CMEMP_ITEM(rec->seg_link.prev, cmem_heap_block, seg_link);
    cmem_heap_block *next = CMEMP_ITEM(rec->seg_link.next, cmem_heap_block, seg_link);
    if (prev && !prev->bin)
        prev = nullptr;
    if (next && !next->bin)
        next = nullptr;
    if (prev || next) {
        /* Merge into a free neighbour, which keeps its place in the bins
         * when the bin rule allows (see cmemp_bin_resize). */
        cmem_heap_block *keep = next ? next : prev;
        uint64_t start = prev ? prev->start : rec->start;
        uint64_t size = rec->size + (prev ? prev->size : 0) + (next ? next->size : 0);
        if (prev && keep != prev) {
            cmemp_bin_remove(core, prev);
            cutils_dlist_remove(&seg->blocks, &prev->seg_link);
            cmemp_rec_free(core, prev);
        }
        cutils_dlist_remove(&seg->blocks, &rec->seg_link);
        cmemp_rec_free(core, rec);
        keep->start = start;
        if (keep->seg_link.next || !(flags & CMEM_FLAG_GROWABLE) || (flags & CMEM_FLAG_KEEP)) {
            cmemp_bin_resize(core, keep, size);
            return;
        }
        cmemp_bin_remove(core, keep);
        keep->size = size;
        rec = keep;
    }
    if (!rec->seg_link.next && (flags & CMEM_FLAG_GROWABLE) && !(flags & CMEM_FLAG_KEEP) &&
        cmemp_shrink_tail(core, seg, rec))
        return;
    cmemp_bin_insert(core, rec);
}

void cmemp_heap_core_reset(cmem_heap_core *core)
{
    if (!(core->flags & CMEM_FLAG_KEEP)) {
        while (core->segments.first)
            cmemp_segment_give_back(core,
                                    CUTILS_CONTAINER_OF(core->segments.first, cmem_heap_segment, link));
        return;
    }
    for (cutils_dlist_item *s = core->segments.first; s; s = s->next) {
        cmem_heap_segment *seg = CUTILS_CONTAINER_OF(s, cmem_heap_segment, link);
        cmem_heap_block *keep = CUTILS_CONTAINER_OF(seg->blocks.first, cmem_heap_block, seg_link);
        while (seg->blocks.last != &keep->seg_link) {
            cmem_heap_block *rec = CUTILS_CONTAINER_OF(seg->blocks.last, cmem_heap_block, seg_link);
            cutils_dlist_remove(&seg->blocks, &rec->seg_link);
            if (rec->bin)
                cmemp_bin_remove(core, rec);
            cmemp_rec_free(core, rec);
        }
        if (keep->bin)
            cmemp_bin_remove(core, keep);
        keep->start = seg->start;
        keep->size = seg->size;
        keep->front_pad = 0;
        keep->tail_slack = 0;
        seg->allocated = 0;
        cmemp_bin_insert(core, keep);
    }
}

/* ---- CPU heap ------------------------------------------------------------- */

static int cmemp_heap_obj_init(void *obj, cmem_source *meta, cmem_source *payload,
                               cmem_flags flags, uint64_t exponent)
{
    return cmemp_heap_core_init(&static_cast<cmem_heap *>(obj)->core, meta, payload, flags,
                                (uint32_t)exponent);
}

static void cmemp_heap_obj_term(void *obj, cmem_source **meta, cmem_source **payload)
{
    cmem_heap_core *core = &static_cast<cmem_heap *>(obj)->core;
    cmemp_heap_core_take_sources(core, meta, payload);
    cmemp_heap_core_term(core);
}

static pthread_mutex_t *cmemp_heap_obj_mutex(void *obj)
{
    return &static_cast<cmem_heap *>(obj)->mutex;
}

static const cmemp_object_kind cmemp_heap_kind = {
    cmemp_heap_obj_init, cmemp_heap_obj_term, cmemp_heap_obj_mutex,
};

int cmem_heap_init(cmem_heap *heap, cctx_context *ctx, uint32_t exponent, cmem_flags flags)
{
    heap->caches = nullptr;
    heap->cache_tag = 0;
    cmemp_object_args args = {};
    args.ctx = ctx;
    args.key.kind = CMEM_KIND_HOST;
    args.flags = flags;
    args.arg = exponent;
    args.ctx_slot = &heap->ctx;
    const int result = cmemp_object_init(&cmemp_heap_kind, heap, &args);
    if (result == 0)
        cmemp_heap_tag_take(heap);
    return result;
}

void cmem_heap_term(cmem_heap *heap)
{
    cmemp_heap_caches_detach(heap, true);
    cmemp_heap_tag_give_back(heap);
    cmemp_object_term(&cmemp_heap_kind, heap);
}

size_t cmem_heap_get_size(void *ptr)
{
    const cmem_heap_block *rec = cmemp_heap_owner(ptr);
    return (size_t)(rec->size - rec->front_pad - rec->tail_slack - 8);
}

void cmem_heap_reset(cmem_heap *heap)
{
    cmemp_heap_caches_detach(heap, false); /* their blocks go with the rest */
    pthread_mutex_lock(&heap->mutex);
    cmemp_heap_core_reset(&heap->core);
    pthread_mutex_unlock(&heap->mutex);
}
