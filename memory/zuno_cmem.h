/* The memory module: every byte the runtime uses, host or GPU, comes from
 * the allocator objects declared here. Each object belongs to one common
 * context, draws its backing memory from that context's base allocator and
 * charges what it holds to one of the context's memory channels.
 *
 * Status codes: 0 success, 1 allocation failed (handle-returning calls),
 * 2 no memory (mappings, pools, provider operations), 3 failure (init, an
 * unusable range, a refused kernel request). Nothing here prints. */
#ifndef ZUNO_CMEM_H
#define ZUNO_CMEM_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "cutils/zuno_cutils_defs.h"

struct cctx_context;

/* ---- Allocation flags word ------------------------------------------- */

typedef uint32_t cmem_flags;

enum : uint32_t {
    CMEM_FLAG_CPU_READ = 1u << 0,
    CMEM_FLAG_CPU_WRITE = 1u << 1,
    CMEM_FLAG_GPU_READ = 1u << 2,
    CMEM_FLAG_GPU_WRITE = 1u << 3,
    CMEM_FLAG_GROWABLE = 1u << 4,         /* heaps: one segment grown in place */
    CMEM_FLAG_COMMIT_ON_DEMAND = 1u << 9, /* whole reservation usable at once */
    CMEM_FLAG_CPU_CACHED = 1u << 12,      /* syncs act only with this bit */
    CMEM_FLAG_ALIGNED = 0x1008u,          /* either bit: mapping alignment */
    CMEM_FLAG_SAME_VA = 1u << 13,         /* GPU address == CPU address */
    CMEM_FLAG_NO_SAME_VA = 1u << 16,      /* GPU heaps: map on demand */
    CMEM_FLAG_PROVIDER_KEY = 1u << 21,    /* provider key only, never sent */
    CMEM_FLAG_KEEP = 1u << 22,            /* keep backing memory for reuse */
    CMEM_FLAGS_PROVIDER_MASK = 0x3FFFFFu, /* bits that identify a provider */
    CMEM_FLAGS_KERNEL_MASK = 0x1FFFFFu,   /* bits sent with a kernel allocation */
    CMEM_CHANNEL_SHIFT = 24,
    CMEM_CHANNEL_MASK = 0x1Fu << 24,
    CMEM_CHANNEL_NONE = 31,
};

/* The flags bits selecting memory channel `index` (31 = none). */
#define CMEM_CHANNEL(index) ((uint32_t)(index) << CMEM_CHANNEL_SHIFT)

static inline uint32_t cmem_flags_channel(cmem_flags flags)
{
    return (flags & CMEM_CHANNEL_MASK) >> CMEM_CHANNEL_SHIFT;
}

enum {
    CMEM_KIND_HOST = 0,
    CMEM_KIND_DEVICE_DIRECT = 1,
    CMEM_KIND_DEVICE_MAPPED = 2,
    CMEM_KIND_IMPORT = 4,
};

enum {
    CMEM_STATUS_OK = 0,
    CMEM_STATUS_ALLOC_FAILED = 1,
    CMEM_STATUS_NO_MEMORY = 2,
    CMEM_STATUS_FAILURE = 3,
};

/* ---- Memory channels and usage histograms ------------------------------ */

#define CMEM_CHANNEL_COUNT 31
#define CMEM_HISTOGRAM_BUCKETS 64

struct cmem_channel_row {
    uint64_t reported; /* 1: printed by the memory-usage report */
    const char *name;
};
extern const cmem_channel_row cmem_channel_table[CMEM_CHANNEL_COUNT];

struct cmem_histogram;
typedef uint32_t (*cmem_histogram_bucket_fn)(const cmem_histogram *histogram, uint64_t size);

/* 8-aligned so the 64-bit atomics stay lock-free on i386 too. */
struct cmem_histogram_bucket {
    alignas(8) int64_t count;
    alignas(8) int64_t bytes;
};

/* Counts live entries and their bytes per size class; updated lock-free.
 * Holds at most CMEM_HISTOGRAM_BUCKETS buckets. */
struct cmem_histogram {
    cmem_histogram_bucket_fn bucket_fn;
    void (*destroy)(cmem_histogram *histogram); /* null when embedded */
    void *user_data;                            /* a channel's name */
    uint16_t bucket_count;
    cmem_histogram_bucket buckets[CMEM_HISTOGRAM_BUCKETS];
};

/* Bucket = min(bit length of size, bucket count - 1). */
uint32_t cmem_histogram_bucket_default(const cmem_histogram *histogram, uint64_t size);
/* Clears every bucket; bucket_count is capped at CMEM_HISTOGRAM_BUCKETS. */
void cmem_histogram_init(cmem_histogram *histogram, void *user_data, uint16_t bucket_count,
                         cmem_histogram_bucket_fn bucket_fn);
void cmem_histogram_add(cmem_histogram *histogram, uint64_t size);
void cmem_histogram_sub(cmem_histogram *histogram, uint64_t size);

/* ---- Base allocator records -------------------------------------------- */

struct cmem_base_allocator;
struct cmem_provider;

/* An allocator core's handle on a provider: where backing blocks come from
 * and which channel they are charged to. */
struct cmem_source {
    uint32_t kind;
    uint32_t flags;
    uint8_t map_align; /* mapping alignment exponent */
    cmem_histogram *channel;
    cutils_dlist_item link;
    cmem_provider *provider;
    cctx_context *ctx;
};

/* A piece of backing memory: owned by one source, or idle in its provider's
 * bins. Cores read base, reserve and committed. */
struct cmem_block {
    cmem_source *owner;
    cutils_dlist_item all_link;
    cutils_dlist maps; /* descending end offset */
    uint32_t kind;
    uint64_t base; /* GPU address, or the CPU pointer of host memory */
    uint64_t reserve;
    uint64_t handle; /* base_mem_handle */
    uint64_t committed;
    cutils_dlist_item bin_link;
    uint8_t order;
    cmem_provider *provider;
    cutils_dlist_item reclaim_link;
    uint32_t alias_count;
    uint64_t in_use;
    uint64_t reclaimable;
    /* Give-back work on this block running outside the mutex: its unmaps
     * (counted), and a decommit down to in_use (trimming), which the owner's
     * operations wait for. */
    uint32_t in_flight;
    uint8_t trimming;
    uint8_t recount; /* its use or aliases changed while it was trimmed */
    uint64_t trimmed_to; /* the decommit's result, UINT64_MAX if refused */
};

/* A CPU mapping of a range of a block, shared by every user of the range and
 * kept (idle) when its last user goes. */
struct cmem_block_map {
    cutils_dlist_item link;
    cmem_block *block;
    uint32_t refs;
    cutils_dlist_item idle_link;
    uint8_t *cpu;
    uint64_t offset;
    uint64_t size;
};

#define CMEM_PROVIDER_BINS 20

struct cmem_provider {
    cmem_base_allocator *ba;
    cutils_dlist_item link;
    cmem_provider *hash_next;
    uint32_t kind;
    uint32_t flags;
    uint32_t source_count;
    cutils_dlist sources;
    cutils_dlist bins[CMEM_PROVIDER_BINS];
};

struct cmem_provider_key {
    uint32_t kind;
    uint32_t flags;
    uint64_t size;   /* imported memory only */
    uint64_t handle; /* imported memory only */
};

/* One per common context; the mutex guards every provider, source, block
 * and block mapping of the context. Lock order: an allocator object's mutex,
 * then this one. */
struct cmem_base_allocator {
    cctx_context *ctx;
    cutils_dlist aliases;
    pthread_mutex_t mutex;
    cutils_dlist blocks;
    cutils_dlist reclaimable; /* oldest first */
    cutils_dlist idle_maps;   /* oldest first */
    /* Give-back work taken out of the books, whose system calls run once
     * the mutex is released: mappings to unmap, owned blocks to decommit,
     * idle blocks to free. */
    cutils_dlist gone_maps;
    cutils_dlist trims;
    cutils_dlist gone_blocks;
    pthread_cond_t settled; /* broadcast when give-back work finishes */
    cmem_provider *buckets[32];
    cutils_dlist providers;
    cmem_provider default_provider;
    pthread_t thread;
    sem_t sem;
    int stop;
    uint64_t reclaimable_bytes;
    uint64_t idle_mapped_bytes;
    uint64_t committed_bytes; /* kinds 0 to 2 */
    uint64_t mapped_bytes;
    uint8_t pass;
    uint8_t wake_posted;
    uint8_t running;
};

struct cmem_alias_item {
    cmem_block *block;
    uint64_t offset;
};

struct cmem_alias {
    cmem_base_allocator *ba;
    cmem_alias_item *items;
    uint32_t count;
    cutils_dlist_item link;
    uint64_t handle;
    uint64_t pages;
};

/* Base allocator interface, for the memory module's cores; every call takes
 * the base allocator's mutex (after any allocator object's mutex). */
/* 1 on success, 0 on failure (nothing left behind). */
int cmem_base_init(cctx_context *ctx, cmem_base_allocator *ba);
/* Gives back every block, mapping, alias and provider. */
void cmem_base_term(cctx_context *ctx, cmem_base_allocator *ba);
/* The embedded host provider (malloc). */
cmem_provider *cmem_base_default_provider(cmem_base_allocator *ba);
/* The provider of a key: shared for kinds 1 and 2, made per import (kind
 * 4); null without memory or for an unusable kind. */
cmem_provider *cmem_base_provider_get(cmem_base_allocator *ba, const cmem_provider_key *key);
/* A source charging `channel` (may be null); null without memory. */
cmem_source *cmem_source_create(cmem_provider *provider, cmem_histogram *channel);
/* Null does nothing; an import provider goes with its last source. */
void cmem_source_destroy(cmem_source *source);
/* A block of at least `reserve` bytes (at least a page) with at least
 * *committed bytes committed, reused from the bins within twice the size;
 * *committed becomes its committed size. Null on failure. */
cmem_block *cmem_block_acquire(cmem_source *source, uint64_t *committed, uint64_t reserve);
/* Commits up to *size when that is more than committed; a smaller size is
 * given back lazily. 0, or the commit's status with *size the old size. */
int cmem_block_resize(cmem_source *source, cmem_block *block, uint64_t *size);
/* Reads the committed size from the kernel and corrects the books. */
int cmem_block_refresh(cmem_source *source, cmem_block *block, uint64_t *committed);
/* The block becomes idle (reusable, reclaimable) or, with nothing
 * committed, is destroyed. */
void cmem_block_release(cmem_source *source, cmem_block *block);
/* A shared CPU mapping covering [offset, offset + length) of the block (at
 * least 32 KiB); null on failure. */
cmem_block_map *cmem_block_map_range(cmem_source *source, cmem_block *block, uint64_t offset,
                                     uint64_t length);
/* Drops a reference; the last one leaves the mapping idle (cached). */
void cmem_block_unmap(cmem_block_map *map);
/* Cache maintenance; nothing unless the memory is CPU-cached (bit 12). */
void cmem_block_sync_to_gpu(cmem_source *source, cmem_block_map *map, void *cpu, uint64_t length);
void cmem_block_sync_to_cpu(cmem_source *source, cmem_block_map *map, void *cpu, uint64_t length);
/* Budgets are byte counts; UINT64_MAX means everything. */
void cmem_base_give_back(cmem_base_allocator *ba, uint64_t budget);
void cmem_base_drop_idle_maps(cmem_base_allocator *ba, uint64_t budget);
/* One GPU range over several allocations of one kind of GPU memory: 0 with
 * the alias and its GPU address, 1 (refused by the kernel), 2 (no memory)
 * or 3 (unusable items). */
int cmem_base_alias_create(cmem_base_allocator *ba, cmem_flags flags, uint64_t size,
                           const cmem_alias_item *items, uint32_t count, uint64_t *gpu_va,
                           cmem_alias **alias);
void cmem_base_alias_release(cmem_alias *alias);

/* The purge thread "zuno-mem-purge": 1 when it runs. */
int cmem_purge_start(cmem_base_allocator *ba);
void cmem_purge_stop(cmem_base_allocator *ba);

/* ---- Slab core and pools ----------------------------------------------- */

struct cmem_slab_core;
struct cmem_slab_header;

/* One per object; the i-th belongs to the object at base + i << shift. */
struct cmem_slab_desc {
    cmem_slab_desc *next_free;
    cmem_slab_header *slab;
};

struct cmem_slab_core {
    cutils_dlist slabs; /* slabs with a free object first, full ones last */
    cmem_source *meta;
    cmem_source *payload;
    uint64_t slack;
    uint64_t offset;
    uint32_t flags;
    uint8_t shift;
    uint8_t slab_shift;
};

struct cmemp_pcache;

struct cmem_pool {
    cctx_context *ctx;
    pthread_mutex_t mutex;
    cmem_slab_core core;
    cmemp_pcache *caches; /* threads' caches of this pool; under the cache registry lock */
};

/* An allocation of GPU memory: {GPU address, the allocator's record}. */
struct cmem_hmem_handle {
    uint64_t gpu_va;
    void *record;
};

struct cmem_tagged_heap {
    cctx_context *ctx;
    pthread_mutex_t mutex;
    cmem_slab_core core;
};

/* Objects of `object_size` bytes in host memory; 0 or 3. */
int cmem_pool_init(cmem_pool *pool, cctx_context *ctx, size_t object_size, cmem_flags flags);
/* Gives back every slab, whatever is still allocated. */
void cmem_pool_term(cmem_pool *pool);
/* An object of the pool's size, aligned to its power-of-two stride; null
 * without memory. */
void *cmem_pool_alloc(cmem_pool *pool);
/* Null does nothing; the pool is found from the owner word. */
void cmem_pool_free(void *ptr);
/* Every object becomes free at once. */
void cmem_pool_reset(cmem_pool *pool);
/* Each thread keeps a bounded cache of freed objects in front of every pool
 * it uses (objects of at least 8 bytes); cached objects count as in use.
 * This gives the calling thread's cached objects of `pool` back to it.
 * Caches also flush at thread exit and after each purge-thread pass, and
 * are dropped on pool term and reset. */
void cmem_pool_flush_thread_cache(cmem_pool *pool);

/* The GPU object pool: objects of GPU memory at the same address for CPU
 * and GPU, handed out as handles. Init 0 or 3; alloc 0, or 1 with the handle
 * emptied; free clears the handle's record; syncs act only on CPU-cached,
 * non-coherent memory. */
int cmem_tagged_heap_init(cmem_tagged_heap *pool, cctx_context *ctx, size_t object_size,
                          cmem_flags flags);
void cmem_tagged_heap_term(cmem_tagged_heap *pool);
int cmem_tagged_alloc(cmem_tagged_heap *pool, cmem_hmem_handle *handle);
void cmem_tagged_free(cmem_hmem_handle *handle);
void cmem_tagged_heap_reset(cmem_tagged_heap *pool);
/* Objects of the pool allocated and not yet freed. */
uint64_t cmem_tagged_heap_in_use(cmem_tagged_heap *pool);
void cmem_tagged_sync_range_to_gpu(cmem_hmem_handle *handle, void *cpu, uint64_t length);
void cmem_tagged_sync_range_to_cpu(cmem_hmem_handle *handle, void *cpu, uint64_t length);

/* ---- Size-class heap core, CPU heap, GPU-memory heaps -------------------- */

#define CMEM_HEAP_BINS 86

/* The address range a growable heap's one segment reserves (and so the
 * most it can ever hold); it never crosses a 4 GiB edge. */
#define CMEM_GROWABLE_RESERVE (16ull << 20)

struct cmem_heap_core;
struct cmem_heap_segment;

/* A block of a segment; the segment's records tile it in address order. */
struct cmem_heap_block {
    cutils_dlist_item seg_link;
    cutils_dlist_item bin_link;
    uint64_t start;
    uint64_t size;
    cmem_heap_segment *segment;
    cutils_dlist *bin; /* null while allocated */
    cmem_slab_desc *desc;
    uint64_t front_pad;
    uint64_t tail_slack;
};

struct cmem_heap_segment {
    cutils_dlist_item link;
    cutils_dlist blocks;
    uint64_t start;
    uint64_t size;
    cmem_heap_core *core;
    cmem_block *block;
    cmem_slab_desc *desc;
    uint32_t allocated;
};

struct cmem_heap_core {
    cutils_dlist segments; /* newest first */
    uint8_t exponent;
    uint32_t flags;
    cmem_slab_core block_slab;
    cmem_slab_core segment_slab;
    cmem_source *payload;
    uint64_t granule;
    cutils_dlist bins[CMEM_HEAP_BINS]; /* each ascending by size */
    uint64_t bin_mask[2];              /* non-empty bins, to start searches fast */
};

struct cmemp_tcache;

/* The padding keeps neighbouring heaps (arrays of them, heaps embedded one
 * after another) off each other's cache lines. */
struct cmem_heap {
    cctx_context *ctx;
    pthread_mutex_t mutex;
    cmem_heap_core core;
    cmemp_tcache *caches; /* threads' caches of this heap; under the cache registry lock */
    uint32_t cache_tag;   /* names the heap in its blocks' owner words; 0: none */
    uint8_t padding[64];
};

/* Segments of 2^exponent bytes (8 to 12 in practice); 0 or 3. */
int cmem_heap_init(cmem_heap *heap, cctx_context *ctx, uint32_t exponent, cmem_flags flags);
void cmem_heap_term(cmem_heap *heap);
/* Allocates `size` bytes (8-byte aligned) from `heap`; 0 bytes give a
 * distinct pointer. Null without memory. */
void *cmem_heap_alloc(cmem_heap *heap, size_t size);
/* Frees memory from cmem_heap_alloc; null does nothing. The heap is found
 * from the owner word before the pointer; any thread may free. */
void cmem_heap_free(void *ptr);
/* Usable bytes of a live allocation, at least the size asked for (a block
 * of up to 1 KiB reports the whole room of its cache class); takes no lock. */
size_t cmem_heap_get_size(void *ptr);
/* Frees every allocation at once. */
void cmem_heap_reset(cmem_heap *heap);
/* Each thread keeps a small cache of freed blocks of up to 1 KiB in
 * front of every heap it uses; cached blocks count as in use. This gives
 * the calling thread's cached blocks of `heap` back to it. Caches also
 * flush at thread exit, on heap term and after each purge-thread pass. */
void cmem_heap_flush_thread_cache(cmem_heap *heap);
/* Gives every heap and pool cache of the calling thread back at once, for
 * threads that free on behalf of others (completion work) and are about to
 * wait, so the memory does not stay pinned in an idle thread. */
void cmem_flush_thread_caches(void);

struct cmem_hmem_heap {
    cctx_context *ctx;
    pthread_mutex_t mutex;
    cmem_heap_core core;
    cmem_source *payload;
};

/* A CPU mapping of GPU memory; all zero when empty. */
struct cmem_mapping {
    void *cpu;
    uint64_t length;
    uint64_t gpu_va;
    cmem_block_map *map;
};

struct cmem_hmem_alias_out {
    uint64_t gpu_va;
    uint64_t size;
    cmem_alias *alias;
};

/* GPU-memory heaps: allocations are handles {GPU address, record}. Init
 * and alloc return 0 or 3 and 0 or 1 (handle emptied); maps return 0 or 2
 * (record zeroed); a map length of all ones maps to the end of the
 * allocation, and a range outside it is refused. Free clears the handle's
 * record. An imported heap serves allocations inside the import only. */
int cmem_hmem_heap_init(cmem_hmem_heap *heap, cctx_context *ctx, uint32_t exponent,
                        cmem_flags flags);
int cmem_hmem_heap_init_import(cmem_hmem_heap *heap, cctx_context *ctx, uint64_t kernel_handle,
                               uint64_t pages);
void cmem_hmem_heap_term(cmem_hmem_heap *heap);
int cmem_hmem_alloc(cmem_hmem_heap *heap, cmem_hmem_handle *handle, uint64_t size,
                    uint32_t align_exponent);
int cmem_hmem_alloc_at(cmem_hmem_heap *heap, cmem_hmem_handle *handle, uint64_t offset,
                       uint64_t size);
uint64_t cmem_hmem_get_size(const cmem_hmem_handle *handle);
void cmem_hmem_free(cmem_hmem_handle *handle);
void cmem_hmem_heap_reset(cmem_hmem_heap *heap);
int cmem_hmem_map(cmem_hmem_handle *handle, cmem_mapping *mapping);
int cmem_hmem_map_range(cmem_hmem_handle *handle, cmem_mapping *mapping, uint64_t offset,
                        uint64_t length);
bool cmem_hmem_get_import_info(const cmem_hmem_handle *handle, uint64_t *address);
int cmem_hmem_set_region_flags(cmem_hmem_handle *handle, uint32_t flags);
int cmem_hmem_alias(cmem_hmem_alias_out *out, const cmem_hmem_handle *handles, uint32_t count);
void cmem_hmem_alias_release(cmem_hmem_alias_out *out);

/* CPU mappings: unmap releases the shared block mapping (it stays cached
 * while idle) and zeroes the record; syncs act only on CPU-cached,
 * non-coherent memory, and a length of 0 does nothing. */
void cmem_mapping_unmap(cmem_mapping *mapping);
void cmem_mapping_sync_to_gpu(cmem_mapping *mapping);
void cmem_mapping_sync_to_cpu(cmem_mapping *mapping);
void cmem_mapping_sync_range_to_gpu(cmem_mapping *mapping, void *cpu, uint64_t length);
void cmem_mapping_sync_range_to_cpu(cmem_mapping *mapping, void *cpu, uint64_t length);

/* ---- Region heaps ------------------------------------------------------ */

struct cmem_region_core;

struct cmem_region {
    cutils_dlist_item link;
    cmem_region_core *core;
    cmem_block *block;
    cmem_slab_desc *desc;
    uint64_t slack;
};

struct cmem_region_core {
    cutils_dlist regions; /* newest first */
    uint32_t flags;
    cmem_slab_core slab;
    cmem_source *payload;
};

struct cmem_region_heap {
    cctx_context *ctx;
    pthread_mutex_t mutex;
    cmem_region_core core;
};

/* Region heaps: one growable backing block per allocation (commit on
 * demand). Alloc 0 or 1; get_committed never reports more than the reserve
 * asked for; map 0 or 2. */
int cmem_region_heap_init(cmem_region_heap *heap, cctx_context *ctx, cmem_flags flags);
void cmem_region_heap_term(cmem_region_heap *heap);
int cmem_region_alloc(cmem_region_heap *heap, cmem_hmem_handle *handle, uint64_t reserve,
                      uint64_t committed);
void cmem_region_free(cmem_hmem_handle *handle);
void cmem_region_heap_reset(cmem_region_heap *heap);
int cmem_region_get_committed(cmem_hmem_handle *handle, uint64_t *size);
int cmem_region_map(cmem_hmem_handle *handle, cmem_mapping *mapping, uint64_t offset,
                    uint64_t length);

/* ---- Linear allocators ------------------------------------------------- */

struct cmem_bump_core;

struct cmem_linear_block {
    cmem_slab_desc *desc;
    cutils_dlist_item link;
    cmem_bump_core *core;
    cmem_block *block;
    uint64_t used;
};

struct cmem_linear_chunk {
    cmem_slab_desc *desc;
    cmem_linear_block *block;
    uint64_t offset;
    cutils_dlist_item link;
};

struct cmem_bump_core {
    uint32_t flags;
    uint8_t exponent;
    uint8_t chunk_start;
    cmem_slab_core chunk_slab;
    cmem_slab_core block_slab;
    cutils_dlist chunks; /* newest first */
    cutils_dlist blocks; /* in use, newest (current) first */
    cutils_dlist spares;
    cmem_source *payload;
};

struct cmem_linear {
    cctx_context *ctx;
    pthread_mutex_t mutex;
    cmem_bump_core core;
};
typedef cmem_linear cmem_linear_gpu;

/* Linear allocators: bump allocation in blocks of 2^exponent bytes (raised
 * for good by a larger request); memory comes back when the oldest chunk is
 * released, up to where the next chunk began, or on reset (kept as spares
 * with bit 22). Allocations return null (1 for the GPU variant) without
 * memory; chunk releases of null do nothing and may come from any thread,
 * oldest first. */
int cmem_linear_init(cmem_linear *linear, cctx_context *ctx, uint32_t exponent, cmem_flags flags);
void cmem_linear_term(cmem_linear *linear);
void *cmem_linear_alloc(cmem_linear *linear, size_t size);
cmem_linear_chunk *cmem_linear_chunk_begin(cmem_linear *linear);
void cmem_linear_chunk_release(cmem_linear_chunk *chunk);
void cmem_linear_reset(cmem_linear *linear);
void cmem_linear_chunk_sync_to_gpu(cmem_linear_chunk *from, cmem_linear_chunk *to);
void cmem_linear_chunk_sync_to_cpu(cmem_linear_chunk *from, cmem_linear_chunk *to);

int cmem_linear_gpu_init(cmem_linear_gpu *linear, cctx_context *ctx, uint32_t exponent,
                         cmem_flags flags);
void cmem_linear_gpu_term(cmem_linear_gpu *linear);
int cmem_linear_gpu_alloc(cmem_linear_gpu *linear, cmem_hmem_handle *handle, uint64_t size,
                          uint32_t align_exponent);
cmem_linear_chunk *cmem_linear_gpu_chunk_begin(cmem_linear_gpu *linear);
void cmem_linear_gpu_chunk_release(cmem_linear_chunk *chunk);
void cmem_linear_gpu_reset(cmem_linear_gpu *linear);

/* ---- Transient allocators ---------------------------------------------- */

struct cmem_transient_core;

struct cmem_transient_block {
    cutils_dlist buffers; /* newest first */
    uint64_t total;
    cutils_dlist_item retired_link;
    cmem_transient_core *core;
    cmem_slab_desc *desc; /* null for the embedded block */
};

struct cmem_transient_buffer {
    cutils_dlist_item link;
    uint64_t used;
    uint32_t stamp;
    cmem_slab_desc *desc;
    cmem_block *block;
    cmem_transient_core *core;
};

struct cmem_transient_core {
    cmem_transient_block *current;
    cmem_transient_buffer *sync_buffer;
    uint64_t sync_offset;
    cmem_transient_block embedded;
    pthread_mutex_t mutex_a; /* idle and retired lists */
    uint32_t generation;
    cutils_dlist idle;
    cmem_source *payload;
    uint32_t flags;
    uint32_t exponent;
    pthread_mutex_t mutex_b; /* the record slab; taken inside mutex_a */
    cmem_slab_core slab;
    cutils_dlist retired;
    uint8_t kind_gpu;
};

struct cmem_transient {
    cctx_context *ctx;
    cmem_transient_core core;
};
typedef cmem_transient cmem_transient2;

/* Transient allocators: bump allocation into the current block's buffers
 * (at least 2^exponent bytes each); a retired block's buffers come back on
 * its release (kept idle with bit 22, given back after 181 block begins).
 * Allocations and block begins from one thread at a time; releases from any
 * thread. Releasing the current block is not supported (ignored). */
int cmem_transient_init(cmem_transient *transient, cctx_context *ctx, uint32_t exponent,
                        cmem_flags flags, cmem_transient_block **block);
void cmem_transient_term(cmem_transient *transient);
void *cmem_transient_alloc(cmem_transient *transient, size_t size);
cmem_transient_block *cmem_transient_block_begin(cmem_transient *transient);
void cmem_transient_block_release(cmem_transient_block *block);
uint64_t cmem_transient_block_get_size(const cmem_transient_block *block);
void cmem_transient_reset(cmem_transient *transient, cmem_transient_block **block);
/* Gives back every idle buffer (those a reset or release kept under
 * CMEM_FLAG_KEEP); the buffers of unreleased blocks stay. */
void cmem_transient_trim(cmem_transient *transient);
void cmem_transient_sync_range_to_gpu(cmem_transient_block *block, void *cpu, uint64_t length);

int cmem_transient2_init(cmem_transient2 *transient, cctx_context *ctx, uint32_t exponent,
                         cmem_flags flags, cmem_transient_block **block);
void cmem_transient2_term(cmem_transient2 *transient);
int cmem_transient2_alloc(cmem_transient2 *transient, cmem_hmem_handle *handle, uint64_t size,
                          uint32_t align_exponent);
cmem_transient_block *cmem_transient2_block_begin(cmem_transient2 *transient);
void cmem_transient2_block_release(cmem_transient_block *block);
uint64_t cmem_transient2_block_get_size(const cmem_transient_block *block);
void cmem_transient2_reset(cmem_transient2 *transient, cmem_transient_block **block);
void cmem_transient2_trim(cmem_transient2 *transient);
void cmem_transient2_sync_to_gpu(cmem_transient_block *block);

/* ---- The memory module's step of the common context --------------------- */

/* The memory module's area of the common context. */
struct cmem_cctx_state {
    cmem_base_allocator base_alloc;
    cmem_heap default_heap;
    cmem_hmem_heap gpu_heaps[2];
    uint32_t ready; /* all six steps succeeded */
};

/* Points the context's 32 channel pointers at its 31 histograms (entry 31
 * stays null) and initialises each with its channel name and 64 buckets. */
void cmem_cctx_channels_init(cctx_context *ctx);
/* 1 on success, 0 on failure (nothing left behind). */
int cmem_cctx_init(cctx_context *ctx);
void cmem_cctx_term(cctx_context *ctx);
/* The context's default CPU heap. */
cmem_heap *cmem_cctx_default_heap(cctx_context *ctx);
/* The context's heap of GPU programs: one growable segment, so that all the
 * code it holds lies in one reservation of CMEM_GROWABLE_RESERVE bytes, in
 * one 4 GiB window. */
cmem_hmem_heap *cmem_cctx_program_heap(cctx_context *ctx);

#endif
