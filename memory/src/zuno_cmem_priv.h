/* What the memory module's files share.
 *
 * Lock order: the thread-cache registry lock (CPU heaps and pools), then an
 * allocator object's mutex (or a transient core's mutex A, then its mutex
 * B), then the base allocator's mutex, then the memory-usage dump request's
 * own lock. Cores have no lock of their own: their callers hold the owning
 * object's mutex. A thread binding a heap or a pool to its cache only tries
 * the registry lock, so it may hold any other. */
#ifndef ZUNO_CMEM_PRIV_H
#define ZUNO_CMEM_PRIV_H

#include "common_context/zuno_cctx.h"
#include "memory/zuno_cmem.h"

/* Tag bits of a kernel memory handle the memory module reads. */
#define CMEMP_HANDLE_IMPORTED ((uint64_t)1 << 0)
#define CMEMP_HANDLE_COHERENT ((uint64_t)1 << 6)

#define CMEMP_KIB ((uint64_t)1024)
#define CMEMP_MIB ((uint64_t)1024 * 1024)

/* The record holding list item `item` at `member`, or null for a null item. */
#define CMEMP_ITEM(item, type, member) \
    ((item) ? CUTILS_CONTAINER_OF((item), type, member) : (type *)nullptr)

static inline uint32_t cmemp_bit_length(uint64_t v)
{
    return v ? 64u - (uint32_t)__builtin_clzll(v) : 0u;
}

/* ceil(log2(v)); 0 for v <= 1. */
static inline uint32_t cmemp_ceil_log2(uint64_t v)
{
    return v <= 1 ? 0u : cmemp_bit_length(v - 1);
}

/* Rounds v up to a multiple of the power of two a; 0 when that overflows. */
static inline uint64_t cmemp_align_up(uint64_t v, uint64_t a)
{
    return (v + (a - 1)) & ~(a - 1);
}

static inline cmem_base_allocator *cmemp_ctx_base(cctx_context *ctx)
{
    return &ctx->mem.base_alloc;
}

/* The channel that flags select; null for index 31 (and without channels). */
cmem_histogram *cmemp_ctx_channel(cctx_context *ctx, cmem_flags flags);

/* ---- Test seams: a non-zero value makes that step of the next machine
 * walk fail (allocator objects: steps 2 to 5; the common-context step: 1 to
 * 6). Only tests set them. */
extern int cmemp_fail_object_step;
extern int cmemp_fail_cctx_step;
/* Non-zero n: the n-th transient allocation from now fails (counted down). */
extern int cmemp_fail_transient_alloc;
/* Non-zero: CPU heaps and pools bypass the thread caches (tests of the
 * cores' own placement). */
extern int cmemp_heap_cache_off;
/* Bound of the block bytes one thread's cache of one heap holds. */
#define CMEMP_TCACHE_BYTES (256 * 1024)
/* Bytes in the calling thread's cache of `heap`. */
uint32_t cmemp_heap_cache_bytes(cmem_heap *heap);
/* Objects in the calling thread's cache of `pool`. */
uint32_t cmemp_pool_cache_count(cmem_pool *pool);

/* Called just before the system call that gives a block's memory back
 * (decommit or free) with the block; tests hold it there to show what the
 * call blocks. */
extern void (*cmemp_give_back_hook)(const cmem_block *block);

/* Initialises an allocator mutex; 0 on success. */
int cmemp_mutex_init(pthread_mutex_t *mutex);

/* ---- The six-step init/term machine of allocator objects ---- */

struct cmemp_object_kind {
    /* Step 4: initialise the core of `obj` with both sources. 0 or 3. */
    int (*core_init)(void *obj, cmem_source *meta, cmem_source *payload, cmem_flags flags,
                     uint64_t arg);
    /* Step 4 backwards: give back the sources and terminate the core. */
    void (*core_term)(void *obj, cmem_source **meta, cmem_source **payload);
    /* Step 5 (null for the kinds without an object mutex). */
    pthread_mutex_t *(*mutex)(void *obj);
};

struct cmemp_object_args {
    cctx_context *ctx;
    cmem_provider_key key; /* payload provider */
    cmem_flags flags;      /* handed to the core */
    uint64_t arg;          /* the kind's size argument */
    cctx_context **ctx_slot;
    cmem_source **payload_slot; /* objects that keep the payload source too */
};

int cmemp_object_init(const cmemp_object_kind *kind, void *obj, const cmemp_object_args *args);
void cmemp_object_term(const cmemp_object_kind *kind, void *obj);

/* ---- Base allocator internals shared with the cores ---- */

/* Mapping alignment exponent of a provider kind. */
uint8_t cmemp_kind_map_align(uint32_t kind);
base_context *cmemp_base_ctx(cctx_context *ctx);
/* Destroys an import provider that no source uses (one made for an object
 * whose init then failed). */
void cmemp_provider_put(cmem_provider *provider);

/* ---- Slab core ---- */

int cmemp_slab_init(cmem_slab_core *core, cmem_source *meta, cmem_source *payload,
                    cmem_flags flags, uint64_t object_size, uint64_t offset);
cmem_slab_desc *cmemp_slab_alloc_slow(cmem_slab_core *core, void **object);
void cmemp_slab_reset(cmem_slab_core *core);
void cmemp_slab_term(cmem_slab_core *core);
cmem_slab_core *cmemp_slab_owner(const cmem_slab_desc *desc);

/* Slab header, at the start of the slab's metadata block, followed by one
 * descriptor per object. */
struct cmem_slab_header {
    cutils_dlist_item link;
    cmem_slab_desc *free;
    uint64_t base;
    uint32_t used;
    uint32_t count;
    cmem_slab_core *core;
    cmem_block *payload;
    cmem_block *meta;
};

static inline cmem_slab_desc *cmemp_slab_descs(cmem_slab_header *slab)
{
    return reinterpret_cast<cmem_slab_desc *>(slab + 1);
}

static inline void *cmemp_slab_object(const cmem_slab_desc *desc)
{
    cmem_slab_header *slab = desc->slab;
    uint64_t index = (uint64_t)(desc - cmemp_slab_descs(slab));
    return reinterpret_cast<void *>((uintptr_t)(slab->base + (index << slab->core->shift)));
}

/* An object of the core; null without memory. Inline: pools and every
 * core's bookkeeping records come through here. */
static inline cmem_slab_desc *cmemp_slab_alloc(cmem_slab_core *core, void **object)
{
    cutils_dlist_item *first = core->slabs.first;
    cmem_slab_header *slab = first ? CUTILS_CONTAINER_OF(first, cmem_slab_header, link) : nullptr;
    if (!slab || !slab->free)
        return cmemp_slab_alloc_slow(core, object);
    cmem_slab_desc *desc = slab->free;
    slab->free = desc->next_free;
    desc->next_free = nullptr;
    slab->used++;
    if (!slab->free && core->slabs.first != core->slabs.last) {
        cutils_dlist_remove(&core->slabs, &slab->link);
        cutils_dlist_push_back(&core->slabs, &slab->link);
    }
    *object = cmemp_slab_object(desc);
    return desc;
}

/* Whether an allocation would find a free object without making a slab. */
static inline bool cmemp_slab_has_free(cmem_slab_core *core)
{
    cutils_dlist_item *first = core->slabs.first;
    return first && CUTILS_CONTAINER_OF(first, cmem_slab_header, link)->free;
}

void cmemp_slab_free_last(cmem_slab_core *core, cmem_slab_header *slab);

/* Null does nothing; a slab whose last object goes is given back unless the
 * core keeps empty slabs. */
static inline void cmemp_slab_free(cmem_slab_core *core, cmem_slab_desc *desc)
{
    if (!desc)
        return;
    cmem_slab_header *slab = desc->slab;
    if (--slab->used > 0 || (core->flags & CMEM_FLAG_KEEP)) {
        desc->next_free = slab->free;
        slab->free = desc;
        if (core->slabs.first != &slab->link) {
            cutils_dlist_remove(&core->slabs, &slab->link);
            cutils_dlist_push_front(&core->slabs, &slab->link);
        }
        return;
    }
    cmemp_slab_free_last(core, slab);
}
cmem_block *cmemp_slab_payload_block(const cmem_slab_desc *desc);

/* ---- Size-class heap core ---- */

int cmemp_heap_core_init(cmem_heap_core *core, cmem_source *meta, cmem_source *payload,
                         cmem_flags flags, uint32_t exponent);
void cmemp_heap_core_take_sources(cmem_heap_core *core, cmem_source **meta, cmem_source **payload);
void cmemp_heap_core_term(cmem_heap_core *core);
cmem_heap_block *cmemp_heap_core_alloc(cmem_heap_core *core, uint64_t size, uint32_t align_exp,
                                       uint64_t offset, uint64_t *out);
int cmemp_heap_core_alloc_at(cmem_heap_core *core, uint64_t offset, uint64_t size,
                             cmem_heap_block **record, uint64_t *out);
void cmemp_heap_core_free(cmem_heap_core *core, cmem_heap_block *record);
void cmemp_heap_core_reset(cmem_heap_core *core);
/* Bin of a free block of `size` bytes. */
uint32_t cmemp_heap_bin(uint64_t size);

/* Kept out of line so that the allocate and free paths stay small. */
#define CMEMP_COLD __attribute__((noinline, cold))

/* ---- CPU heap ---- */

/* The owner word before a CPU-heap allocation holds its block record in the
 * low 48 bits (the records come from malloc, and user-space addresses stay
 * below 2^47). A block a thread cache may hold also carries its class in
 * bits 48-55 and its heap's cache tag in bits 56-63, so that a free finds
 * its cache without reading the record. */
#define CMEMP_OWNER_RECORD_MASK (((uint64_t)1 << 48) - 1)

/* The block record of a CPU-heap allocation, from its owner word. */
static inline cmem_heap_block *cmemp_heap_owner(void *ptr)
{
    return reinterpret_cast<cmem_heap_block *>(
        (uintptr_t)(*(static_cast<uint64_t *>(ptr) - 1) & CMEMP_OWNER_RECORD_MASK));
}

/* Gives `heap` a cache tag no other live heap has (none when all are taken)
 * and takes it back at term. */
void cmemp_heap_tag_take(cmem_heap *heap);
void cmemp_heap_tag_give_back(cmem_heap *heap);

/* Creates the caches' thread-exit key (once), which registers its unload
 * callback: done by every context's memory step, so that the key's callback
 * is older than the unload callbacks of what stands on the context, which
 * run first (newest first) and may still free into cached heaps. */
void cmemp_heap_cache_key_init(void);
/* Unbinds every thread's cache of `heap`, giving the blocks back to the core
 * first or (before a reset) dropping them. No thread may be using `heap`. */
void cmemp_heap_caches_detach(cmem_heap *heap, bool give_back);
/* Unbinds every thread's cache of `pool`, dropping the objects (term and
 * reset free them with everything else). No thread may be using `pool`. */
void cmemp_pool_caches_detach(cmem_pool *pool);
/* Called by each purge pass: every heap cache gives its blocks back on its
 * next refill or trim, every pool cache on its next refill or allocation. */
void cmemp_heap_cache_purge_pass(void);

#endif
