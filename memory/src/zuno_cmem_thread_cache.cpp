/* The CPU heap's and the CPU object pool's allocate and free, with
 * per-thread caches in front.
 *
 * Every thread keeps, for each of a few heaps it uses, lists of freed blocks
 * of up to 1 KiB by size class. Allocations and frees of those sizes touch
 * only the thread's own lists and never a block's record; the heap's mutex
 * is taken once per batch when a list runs dry or the cache grows past its
 * bound. A block in a cache is still allocated in the heap core, so
 * statistics and channel charges count it as in use until the cache gives
 * it back.
 *
 * A free goes to the freeing thread's cache whichever thread allocated the
 * block, so frees from other threads never contend for the heap's mutex.
 *
 * A thread's caches live in one block of its own, made when it first binds
 * a cache; thread-local storage holds only the pointers the cached paths
 * start from. The registry lock guards each heap's list of caches, the
 * binding of a cache to a heap and the list of every thread's block; the
 * owner thread reads the binding without it (an atomic pointer), and only
 * the owner touches the lists, except when the owner has exited, the heap is
 * terminated or reset, or the library is unloaded, when the caller
 * guarantees no concurrent use. A block goes back when its thread exits;
 * the blocks of the threads still alive, the unloading thread's among them,
 * go back when the library is unloaded.
 *
 * Pools get the same treatment with one list per pool: a thread keeps up to
 * a bound of freed objects of each of a few pools it uses, taken from and
 * given back to the pool's slab core in batches under the pool's mutex.
 * Cached objects count as in use in their slab, so a slab whose objects all
 * wait in caches stays until the caches give them back. A purge pass halves
 * a pool cache rather than emptying it, when its thread next uses any of
 * its pool caches: a cache in use keeps a stock to serve the pass's first
 * calls, and one left unused is empty after a bounded number of passes
 * (eight). */
#include "memory/src/zuno_cmem_priv.h"

#include <stdlib.h>
#include <string.h>

#include "osu/zuno_osu.h"

/* Class c (1 to 64) holds blocks with room for 16c bytes, so a size's class
 * is one shift. Class 0 stays empty: 0-byte requests take the slow path. */
#define CMEMP_TCACHE_CLASSES 65
#define CMEMP_TCACHE_MAX_SIZE 1024
#define CMEMP_TCACHE_SLOTS 4            /* heaps cached per thread */
/* Cache tags of live heaps are 1 to 254; 0 in an owner word: no tag. */
#define CMEMP_TAG_NONE 255u

struct cmemp_tcache_bin {
    void *head; /* blocks linked through their first word */
    uint32_t count;
};

/* One bound for the whole cache, kept as what is left below it so that a
 * free tests it with the sign of one subtraction. */
struct cmemp_tcache {
    cmem_heap *heap; /* null while unbound */
    uint32_t epoch;
    int32_t space; /* block bytes the cache takes before its bound */
    uint32_t key;  /* the heap's cache tag; CMEMP_TAG_NONE matches no block */
    cmemp_tcache *next, *prev;
    cmemp_tcache_bin bins[CMEMP_TCACHE_CLASSES];
};

#define CMEMP_PCACHE_SLOTS 8              /* pools cached per thread */
#define CMEMP_PCACHE_BYTES (128 * 1024)   /* bound of one pool cache... */
#define CMEMP_PCACHE_MIN 4                /* ...unless the objects are larger */
#define CMEMP_PCACHE_MAX 128

/* A thread's freed objects of one pool: caller addresses, linked through
 * their first word (the owner word before it stays intact). */
struct cmemp_pcache {
    cmem_pool *pool; /* null while unbound */
    cmemp_pcache *next, *prev;
    void *head;
    uint32_t count;
    uint32_t limit;
    uint32_t epoch;
};

struct cmemp_thread_caches {
    cmemp_thread_caches *next, *prev; /* every thread's block, for unload */
    uint32_t pool_epoch; /* the last purge pass every pool cache has seen */
    cmemp_tcache slots[CMEMP_TCACHE_SLOTS];
    cmemp_pcache pools[CMEMP_PCACHE_SLOTS];
};

int cmemp_heap_cache_off;

namespace {

/* Bound to nothing, so never matching a heap or pool: where the pointers
 * below start and return to, which spares the cached paths a null test. */
cmemp_tcache cmemp_unbound_cache = { nullptr, 0, 0, CMEMP_TAG_NONE, nullptr, nullptr, {} };
cmemp_pcache cmemp_unbound_pool_cache;

/* What a thread keeps in thread-local storage: the heap and pool caches used
 * last, where every cached call starts, and its block of caches. It takes
 * the initial-exec model, so every cached call reads it with one load from
 * the thread pointer instead of a __tls_get_addr call. One such variable
 * puts the library's whole thread-local block into the static TLS surplus
 * when the library is loaded, and dlopen fails when the surplus is too
 * small: so the caches themselves stay out of thread-local storage, and the
 * library's thread-local block must stay within the part of the surplus
 * glibc keeps for libraries like this one (512 bytes). */
struct cmemp_thread_hot {
    cmemp_tcache *last;
    cmemp_pcache *pool_last;
    cmemp_thread_caches *caches; /* null until the thread binds a cache */
    uint32_t closed;             /* caches nothing more: exiting, or the library unloaded */
};
/* Constant-initialised and trivially destructible, so no TLS wrapper. */
__attribute__((tls_model("initial-exec"))) thread_local cmemp_thread_hot cmemp_tls = {
    &cmemp_unbound_cache, &cmemp_unbound_pool_cache, nullptr, 0
};

pthread_mutex_t cmemp_registry = PTHREAD_MUTEX_INITIALIZER;
/* Every thread's block of caches; the registry lock guards the list and the
 * flag, which unload sets once it has given every block back. */
cmemp_thread_caches *cmemp_blocks;
int cmemp_blocks_closed;
/* The cache tags live heaps hold, under a lock of their own that nothing is
 * taken under. */
pthread_mutex_t cmemp_tag_lock = PTHREAD_MUTEX_INITIALIZER;
uint8_t cmemp_tags_used[CMEMP_TAG_NONE];

/* Advanced by each purge pass of any context; on its own line, since every
 * cached allocation reads it. */
struct alignas(64) cmemp_epoch_line {
    uint32_t value;
    uint8_t padding[60];
};
cmemp_epoch_line cmemp_epoch;

/* Bytes of one block of class c (its owner word included). */
inline uint32_t cmemp_class_block(size_t c)
{
    return 16 * c + 8;
}

/* The smallest class with room for `size` bytes (size <= 1024), for the
 * paths that also take 0 bytes. */
inline uint32_t cmemp_class_of_size(size_t size)
{
    return size ? (uint32_t)((size + 15) >> 4) : 1;
}

/* The largest class a block with `room` bytes can serve, or 0 (less than
 * 16 bytes, or so much more than the largest class that it goes back). */
inline uint32_t cmemp_class_of_room(uint64_t room)
{
    return room - 16 < CMEMP_TCACHE_MAX_SIZE ? (uint32_t)(room >> 4) : 0;
}

inline uint32_t cmemp_clamp(uint32_t v, uint32_t lo, uint32_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

inline void *cmemp_bin_pop(cmemp_tcache *c, size_t cls)
{
    cmemp_tcache_bin *bin = &c->bins[cls];
    void *p = bin->head;
    bin->head = *static_cast<void **>(p);
    bin->count--;
    c->space += (int32_t)cmemp_class_block(cls);
    return p;
}

/* True when the cache is then past its bound. */
inline bool cmemp_bin_push(cmemp_tcache *c, size_t cls, void *p)
{
    cmemp_tcache_bin *bin = &c->bins[cls];
    *static_cast<void **>(p) = bin->head;
    bin->head = p;
    bin->count++;
    return (c->space -= (int32_t)cmemp_class_block(cls)) < 0;
}

/* Gives class `cls`'s blocks back to the core until `keep` remain. The
 * heap's mutex is held. */
void cmemp_bin_flush_locked(cmem_heap *heap, cmemp_tcache *c, uint32_t cls, uint32_t keep)
{
    while (c->bins[cls].count > keep)
        cmemp_heap_core_free(&heap->core, cmemp_heap_owner(cmemp_bin_pop(c, cls)));
}

void cmemp_cache_flush_locked(cmem_heap *heap, cmemp_tcache *c)
{
    for (uint32_t cls = 1; cls < CMEMP_TCACHE_CLASSES; ++cls)
        cmemp_bin_flush_locked(heap, c, cls, 0);
}

void cmemp_cache_flush(cmem_heap *heap, cmemp_tcache *c)
{
    pthread_mutex_lock(&heap->mutex);
    cmemp_cache_flush_locked(heap, c);
    pthread_mutex_unlock(&heap->mutex);
}

/* Takes cache `c` off its heap's list; the registry lock is held. */
void cmemp_cache_unlink(cmem_heap *heap, cmemp_tcache *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        heap->caches = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->next = c->prev = nullptr;
    /* The owner thread may be looking up another heap right now. */
    __atomic_store_n(&c->key, CMEMP_TAG_NONE, __ATOMIC_RELAXED);
    __atomic_store_n(&c->heap, nullptr, __ATOMIC_RELAXED);
}

/* ---- Pool caches: the pool's mutex is held by the _locked functions ---- */

inline void *cmemp_pcache_pop(cmemp_pcache *c)
{
    void *p = c->head;
    c->head = *static_cast<void **>(p);
    c->count--;
    return p;
}

/* The descriptor of a pool object, from its owner word. */
inline cmem_slab_desc *cmemp_pool_owner(void *ptr)
{
    return reinterpret_cast<cmem_slab_desc *>((uintptr_t) * (static_cast<uint64_t *>(ptr) - 1));
}

/* Gives objects back to the slab core until `keep` remain: the ones at the
 * end of the list, freed longest ago, so the objects used last stay. */
void cmemp_pcache_flush_locked(cmem_pool *pool, cmemp_pcache *c, uint32_t keep)
{
    if (c->count <= keep)
        return;
    void **link = &c->head;
    for (uint32_t i = 0; i < keep; ++i)
        link = static_cast<void **>(*link);
    void *p = *link;
    *link = nullptr;
    c->count = keep;
    while (p) {
        void *next = *static_cast<void **>(p); /* the slab may go with it */
        cmemp_slab_free(&pool->core, cmemp_pool_owner(p));
        p = next;
    }
}

/* How many of a cache's objects stay once the purge passes up to `epoch`
 * have been seen: half of them for each pass, and never more than half the
 * bound. A cache that is not drawn on (trimmed every second pass, by two
 * halvings) is empty after at most eight passes, as it holds at most
 * CMEMP_PCACHE_MAX objects, while one in use keeps a stock and does not
 * have to refill (and remake slabs) right after each pass. */
inline uint32_t cmemp_pcache_keep(const cmemp_pcache *c, uint32_t epoch)
{
    const uint32_t passes = epoch - c->epoch;
    const uint32_t halved = passes < 32 ? c->count >> passes : 0;
    return halved < c->limit / 2 ? halved : c->limit / 2;
}

void cmemp_pcache_flush(cmem_pool *pool, cmemp_pcache *c)
{
    pthread_mutex_lock(&pool->mutex);
    cmemp_pcache_flush_locked(pool, c, 0);
    pthread_mutex_unlock(&pool->mutex);
}

/* Takes pool cache `c` off its pool's list, emptied; the registry lock is
 * held. */
void cmemp_pcache_unlink(cmem_pool *pool, cmemp_pcache *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        pool->caches = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->next = c->prev = nullptr;
    c->head = nullptr;
    c->count = 0;
    __atomic_store_n(&c->pool, nullptr, __ATOMIC_RELAXED);
}

/* Gives back and unbinds every cache of block `t` and takes the block off
 * the list; the registry lock is held. */
void cmemp_block_give_back(cmemp_thread_caches *t)
{
    for (cmemp_tcache &c : t->slots) {
        if (cmem_heap *heap = c.heap) {
            cmemp_cache_flush(heap, &c);
            cmemp_cache_unlink(heap, &c);
        }
    }
    for (cmemp_pcache &c : t->pools) {
        if (cmem_pool *pool = c.pool) {
            cmemp_pcache_flush(pool, &c);
            cmemp_pcache_unlink(pool, &c);
        }
    }
    if (t->prev)
        t->prev->next = t->next;
    else
        cmemp_blocks = t->next;
    if (t->next)
        t->next->prev = t->prev;
}

/* The calling thread caches nothing from now on. */
void cmemp_thread_close(void)
{
    cmemp_tls.last = &cmemp_unbound_cache;
    cmemp_tls.pool_last = &cmemp_unbound_pool_cache;
    cmemp_tls.caches = nullptr;
    cmemp_tls.closed = 1;
}

/* Gives the exiting thread's caches back and frees its block (the destructor
 * of the module's thread key). Later thread-exit destructors of the thread
 * use the heaps and pools directly. Once unload has given every block back,
 * `data` is gone and there is nothing left to do. */
void cmemp_thread_exit(void *data)
{
    cmemp_thread_caches *t = static_cast<cmemp_thread_caches *>(data);
    pthread_mutex_lock(&cmemp_registry);
    if (!cmemp_blocks_closed) {
        cmemp_block_give_back(t);
        free(t);
    }
    cmemp_thread_close();
    pthread_mutex_unlock(&cmemp_registry);
}

/* The caches' thread-exit hook uses a key of the memory module's own: the
 * OS layer's one thread-data slot and exit callback belong to the API layers
 * (EGL keeps its thread state there). The key goes at unload, so a thread
 * that exits after the library is gone never calls into unmapped code. */
static pthread_key_t cmemp_exit_key;
static pthread_once_t cmemp_exit_once = PTHREAD_ONCE_INIT;
static int cmemp_exit_key_ok;

/* At unload no other thread runs the library's code: every thread's block,
 * the caller's and those of threads still alive, goes back (their exit will
 * not run the key's destructor any more), and the caller caches nothing
 * from then on. */
static void cmemp_caches_unload(void *)
{
    pthread_mutex_lock(&cmemp_registry);
    while (cmemp_thread_caches *t = cmemp_blocks) {
        cmemp_block_give_back(t);
        free(t);
    }
    cmemp_blocks_closed = 1;
    cmemp_thread_close();
    pthread_mutex_unlock(&cmemp_registry);
    pthread_setspecific(cmemp_exit_key, nullptr); /* its block is gone */
    pthread_key_delete(cmemp_exit_key);
}

static void cmemp_exit_key_create(void)
{
    if (pthread_key_create(&cmemp_exit_key, cmemp_thread_exit) != 0)
        return;
    if (osup_register_unload_callback(cmemp_caches_unload, nullptr) != 0) {
        pthread_key_delete(cmemp_exit_key);
        return;
    }
    cmemp_exit_key_ok = 1;
}

/* The calling thread's block of caches, made on first use; the registry lock
 * is held. Null when the thread may not cache (it has exited, the library is
 * unloading, or its exit could not give the block back). */
cmemp_thread_caches *cmemp_thread_block(void)
{
    if (cmemp_thread_caches *t = cmemp_tls.caches)
        return t;
    if (cmemp_tls.closed || cmemp_blocks_closed)
        return nullptr;
    pthread_once(&cmemp_exit_once, cmemp_exit_key_create);
    if (!cmemp_exit_key_ok)
        return nullptr;
    cmemp_thread_caches *t = static_cast<cmemp_thread_caches *>(calloc(1, sizeof(cmemp_thread_caches)));
    if (!t)
        return nullptr;
    if (pthread_setspecific(cmemp_exit_key, t) != 0) {
        free(t);
        return nullptr;
    }
    t->next = cmemp_blocks;
    if (t->next)
        t->next->prev = t;
    cmemp_blocks = t;
    cmemp_tls.caches = t;
    return t;
}

/* The calling thread's cache of `heap`, binding one if a slot is free;
 * null: use the heap directly. */
CMEMP_COLD cmemp_tcache *cmemp_cache_bind(cmem_heap *heap)
{
    if (cmemp_thread_caches *t = cmemp_tls.caches) {
        for (cmemp_tcache &c : t->slots) {
            if (__atomic_load_n(&c.heap, __ATOMIC_RELAXED) == heap) {
                cmemp_tls.last = &c;
                return &c;
            }
        }
    }
    if (cmemp_heap_cache_off || cmemp_tls.closed)
        return nullptr;
    /* A new binding. Never wait for the registry here: callers may hold
     * other locks, and an uncached call is always correct. */
    if (pthread_mutex_trylock(&cmemp_registry) != 0)
        return nullptr;
    cmemp_tcache *c = nullptr;
    if (cmemp_thread_caches *t = cmemp_thread_block()) {
        for (cmemp_tcache &s : t->slots)
            if (!s.heap) {
                c = &s;
                break;
            }
    }
    if (c) {
        memset(c, 0, sizeof(*c));
        c->space = CMEMP_TCACHE_BYTES;
        c->epoch = __atomic_load_n(&cmemp_epoch.value, __ATOMIC_RELAXED);
        c->next = heap->caches;
        if (c->next)
            c->next->prev = c;
        heap->caches = c;
        __atomic_store_n(&c->key, heap->cache_tag ? heap->cache_tag : CMEMP_TAG_NONE, __ATOMIC_RELAXED);
        __atomic_store_n(&c->heap, heap, __ATOMIC_RELAXED);
        cmemp_tls.last = c;
    }
    pthread_mutex_unlock(&cmemp_registry);
    return c;
}

/* A block that may wait in a cache serves any size of its class from
 * there, so its usable size is its whole room: handing it out then never
 * writes its record, which other threads' blocks may share a line with. */
inline void cmemp_usable_whole(cmem_heap_block *rec)
{
    rec->tail_slack = 0;
}

/* The owner word of block `rec` of `heap`: a block a cache may hold carries
 * the class its room serves and the heap's tag. */
inline uint64_t cmemp_owner_word(const cmem_heap *heap, const cmem_heap_block *rec)
{
    const uint64_t word = (uint64_t)(uintptr_t)rec;
    const uint32_t cls = cmemp_class_of_room(rec->size - rec->front_pad - 8);
    if (!cls || !heap->cache_tag)
        return word;
    return word | (uint64_t)cls << 48 | (uint64_t)heap->cache_tag << 56;
}

/* Refills class `cls` with a batch under the heap's mutex (after a purge
 * pass, the cache is first given back whole) and hands out one block. */
CMEMP_COLD void *cmemp_cache_refill(cmem_heap *heap, cmemp_tcache *c, uint32_t cls)
{
    const uint32_t epoch = __atomic_load_n(&cmemp_epoch.value, __ATOMIC_RELAXED);
    const uint32_t batch = cmemp_clamp(4096 / cmemp_class_block(cls), 2, 16);
    pthread_mutex_lock(&heap->mutex);
    if (epoch != c->epoch) {
        cmemp_cache_flush_locked(heap, c);
        c->epoch = epoch;
    }
    for (uint32_t i = 0; i < batch && (i == 0 || c->space > 0); ++i) {
        uint64_t p;
        cmem_heap_block *rec = cmemp_heap_core_alloc(&heap->core, cmemp_class_block(cls), 3, 8, &p);
        if (!rec)
            break;
        cmemp_usable_whole(rec);
        uint64_t *owner = reinterpret_cast<uint64_t *>((uintptr_t)p);
        *owner = cmemp_owner_word(heap, rec);
        cmemp_bin_push(c, cls, owner + 1);
    }
    pthread_mutex_unlock(&heap->mutex);
    if (!c->bins[cls].head)
        return nullptr;
    return cmemp_bin_pop(c, cls);
}

/* Brings a cache past its bound back under half of it: every class gives
 * back half its blocks, so no class keeps more than its share and the next
 * trim is at least half a bound of frees away. After a purge pass the cache
 * is given back whole instead. */
CMEMP_COLD void cmemp_cache_trim(cmem_heap *heap, cmemp_tcache *c)
{
    const uint32_t epoch = __atomic_load_n(&cmemp_epoch.value, __ATOMIC_RELAXED);
    pthread_mutex_lock(&heap->mutex);
    const uint32_t keep_half = epoch == c->epoch;
    for (uint32_t cls = 1; cls < CMEMP_TCACHE_CLASSES; ++cls)
        cmemp_bin_flush_locked(heap, c, cls, keep_half ? c->bins[cls].count / 2 : 0);
    c->epoch = epoch;
    pthread_mutex_unlock(&heap->mutex);
}

/* The calling thread's cache of `pool`, binding one if a slot is free; null:
 * use the pool directly (also for objects without room for the link). */
CMEMP_COLD cmemp_pcache *cmemp_pcache_bind(cmem_pool *pool)
{
    if (cmemp_thread_caches *t = cmemp_tls.caches) {
        for (cmemp_pcache &c : t->pools) {
            if (__atomic_load_n(&c.pool, __ATOMIC_RELAXED) == pool) {
                cmemp_tls.pool_last = &c;
                return &c;
            }
        }
    }
    if (cmemp_heap_cache_off || cmemp_tls.closed || pool->core.shift < 4)
        return nullptr;
    if (pthread_mutex_trylock(&cmemp_registry) != 0)
        return nullptr;
    cmemp_pcache *c = nullptr;
    if (cmemp_thread_caches *t = cmemp_thread_block()) {
        for (cmemp_pcache &s : t->pools)
            if (!s.pool) {
                c = &s;
                break;
            }
    }
    if (c) {
        memset(c, 0, sizeof(*c));
        const uint32_t fits = pool->core.shift < 32 ? CMEMP_PCACHE_BYTES >> pool->core.shift : 0;
        c->limit = cmemp_clamp(fits, CMEMP_PCACHE_MIN, CMEMP_PCACHE_MAX);
        c->epoch = __atomic_load_n(&cmemp_epoch.value, __ATOMIC_RELAXED);
        c->next = pool->caches;
        if (c->next)
            c->next->prev = c;
        pool->caches = c;
        __atomic_store_n(&c->pool, pool, __ATOMIC_RELAXED);
        cmemp_tls.pool_last = c;
    }
    pthread_mutex_unlock(&cmemp_registry);
    return c;
}

/* After a purge pass the first cache of a thread to see it also trims the
 * thread's other pool caches that no allocation has drawn on since the pass
 * before (a cache in use sees the pass at its own next allocation, which
 * spreads the work), so a cache its thread no longer uses goes back over
 * the passes too. Only locks that are free are taken (the caller may hold
 * others); a cache skipped now is trimmed at a later pass or on its own
 * next use. The registry lock keeps the bindings: a pool being terminated
 * unbinds its caches under it. */
CMEMP_COLD void cmemp_pcache_trim_others(cmemp_pcache *own, uint32_t epoch)
{
    cmemp_thread_caches *t = cmemp_tls.caches;
    if (!t || t->pool_epoch == epoch || pthread_mutex_trylock(&cmemp_registry) != 0)
        return;
    uint32_t all = 1;
    for (cmemp_pcache &c : t->pools) {
        if (&c == own || !c.pool || !c.count || epoch - c.epoch < 2)
            continue;
        if (pthread_mutex_trylock(&c.pool->mutex) != 0) {
            all = 0;
            continue;
        }
        cmemp_pcache_flush_locked(c.pool, &c, cmemp_pcache_keep(&c, epoch));
        c.epoch = epoch;
        pthread_mutex_unlock(&c.pool->mutex);
    }
    if (all)
        t->pool_epoch = epoch;
    pthread_mutex_unlock(&cmemp_registry);
}

/* Hands out one object under the pool's mutex, refilling an empty cache
 * with up to half its bound. After a purge pass the cache first gives back
 * what `cmemp_pcache_keep` does not keep, and what stays serves the call.
 * The batch keeps the core's order: its first object comes out first. */
CMEMP_COLD void *cmemp_pcache_refill(cmem_pool *pool, cmemp_pcache *c)
{
    const uint32_t epoch = __atomic_load_n(&cmemp_epoch.value, __ATOMIC_RELAXED);
    const bool passed = epoch != c->epoch;
    pthread_mutex_lock(&pool->mutex);
    if (passed) {
        cmemp_pcache_flush_locked(pool, c, cmemp_pcache_keep(c, epoch));
        c->epoch = epoch;
    }
    if (!c->head) {
        /* Only the first object may make a slab: the rest come from free
         * objects already there. */
        void **tail = &c->head;
        for (uint32_t i = 0; i < c->limit / 2; ++i) {
            if (i > 0 && !cmemp_slab_has_free(&pool->core))
                break;
            void *object;
            cmem_slab_desc *desc = cmemp_slab_alloc(&pool->core, &object);
            if (!desc)
                break;
            *static_cast<uint64_t *>(object) = (uint64_t)(uintptr_t)desc;
            void **p = reinterpret_cast<void **>(static_cast<uint8_t *>(object) + 8);
            *tail = p;
            tail = p;
            c->count++;
        }
        *tail = nullptr;
    }
    pthread_mutex_unlock(&pool->mutex);
    if (passed)
        cmemp_pcache_trim_others(c, epoch);
    return c->head ? cmemp_pcache_pop(c) : nullptr;
}

/* Brings a cache past its bound back to half of it, or below after a purge
 * pass. */
CMEMP_COLD void cmemp_pcache_trim(cmem_pool *pool, cmemp_pcache *c)
{
    const uint32_t epoch = __atomic_load_n(&cmemp_epoch.value, __ATOMIC_RELAXED);
    const bool passed = epoch != c->epoch;
    pthread_mutex_lock(&pool->mutex);
    cmemp_pcache_flush_locked(pool, c, passed ? cmemp_pcache_keep(c, epoch) : c->limit / 2);
    c->epoch = epoch;
    pthread_mutex_unlock(&pool->mutex);
    if (passed)
        cmemp_pcache_trim_others(c, epoch);
}

} // namespace

void cmemp_heap_cache_key_init(void)
{
    pthread_once(&cmemp_exit_once, cmemp_exit_key_create);
}

/* The calls that miss the cache used last: bind one (or find another bound
 * one) or go to the heap under its mutex. Apart, so that the cached paths
 * stay leaf functions that save no registers. */
CMEMP_COLD static void *cmemp_heap_alloc_slow(cmem_heap *heap, size_t size)
{
    if (size <= CMEMP_TCACHE_MAX_SIZE) {
        if (cmemp_tcache *c = cmemp_cache_bind(heap)) {
            const uint32_t cls = cmemp_class_of_size(size);
            if (!c->bins[cls].head)
                return cmemp_cache_refill(heap, c, cls);
            return cmemp_bin_pop(c, cls);
        }
    }
    if (size > SIZE_MAX - 8)
        return nullptr;
    uint64_t p;
    pthread_mutex_lock(&heap->mutex);
    cmem_heap_block *rec = cmemp_heap_core_alloc(&heap->core, (uint64_t)size + 8, 3, 8, &p);
    pthread_mutex_unlock(&heap->mutex);
    if (!rec)
        return nullptr;
    if (cmemp_class_of_room(rec->size - rec->front_pad - 8))
        cmemp_usable_whole(rec);
    uint64_t *owner = reinterpret_cast<uint64_t *>((uintptr_t)p);
    *owner = cmemp_owner_word(heap, rec);
    return owner + 1;
}

/* A free whose block the cache used last does not take: a block of another
 * heap, of a heap without a tag, or one no cache holds. */
CMEMP_COLD static void cmemp_heap_free_slow(void *ptr)
{
    cmem_heap_block *rec = cmemp_heap_owner(ptr);
    cmem_heap *heap = CUTILS_CONTAINER_OF(rec->segment->core, cmem_heap, core);
    if (const uint32_t cls = cmemp_class_of_room(rec->size - rec->front_pad - 8)) {
        if (cmemp_tcache *c = cmemp_cache_bind(heap)) {
            if (cmemp_bin_push(c, cls, ptr))
                cmemp_cache_trim(heap, c);
            return;
        }
    }
    pthread_mutex_lock(&heap->mutex);
    cmemp_heap_core_free(&heap->core, rec);
    pthread_mutex_unlock(&heap->mutex);
}

void *cmem_heap_alloc(cmem_heap *heap, size_t size)
{
    cmemp_tcache *c = cmemp_tls.last;
    /* 0 bytes (class 0) and sizes near SIZE_MAX (the sum wraps) fall out
     * with the large ones. */
    const size_t cls = (size + 15) >> 4;
    if (cls - 1 >= CMEMP_TCACHE_CLASSES - 1 || __atomic_load_n(&c->heap, __ATOMIC_RELAXED) != heap)
        return cmemp_heap_alloc_slow(heap, size);
    if (!c->bins[cls].head)
        return cmemp_cache_refill(heap, c, (uint32_t)cls);
    return cmemp_bin_pop(c, cls);
}

/* The owner word alone says whether the cache used last takes the block:
 * its tag matches that cache's heap only, and then its class is the one its
 * room serves. */
void cmem_heap_free(void *ptr)
{
    if (!ptr)
        return;
    const uint64_t owner = *(static_cast<uint64_t *>(ptr) - 1);
    cmemp_tcache *c = cmemp_tls.last;
    if ((uint32_t)(owner >> 56) != __atomic_load_n(&c->key, __ATOMIC_RELAXED))
        return cmemp_heap_free_slow(ptr);
    if (cmemp_bin_push(c, (size_t)(owner >> 48) & 0xff, ptr))
        cmemp_cache_trim(c->heap, c);
}

/* The calling thread's cache bound to `heap` (`pool`), or null. */
static cmemp_tcache *cmemp_own_cache(cmem_heap *heap)
{
    if (cmemp_thread_caches *t = cmemp_tls.caches)
        for (cmemp_tcache &c : t->slots)
            if (__atomic_load_n(&c.heap, __ATOMIC_RELAXED) == heap)
                return &c;
    return nullptr;
}

static cmemp_pcache *cmemp_own_pool_cache(cmem_pool *pool)
{
    if (cmemp_thread_caches *t = cmemp_tls.caches)
        for (cmemp_pcache &c : t->pools)
            if (__atomic_load_n(&c.pool, __ATOMIC_RELAXED) == pool)
                return &c;
    return nullptr;
}

void cmem_heap_flush_thread_cache(cmem_heap *heap)
{
    if (cmemp_tcache *c = cmemp_own_cache(heap))
        cmemp_cache_flush(heap, c);
}

void cmem_flush_thread_caches(void)
{
    cmemp_thread_caches *t = cmemp_tls.caches;
    if (!t)
        return;
    for (cmemp_tcache &c : t->slots)
        if (cmem_heap *heap = __atomic_load_n(&c.heap, __ATOMIC_RELAXED))
            cmemp_cache_flush(heap, &c);
    for (cmemp_pcache &c : t->pools)
        if (cmem_pool *pool = __atomic_load_n(&c.pool, __ATOMIC_RELAXED))
            cmemp_pcache_flush(pool, &c);
}

void cmemp_heap_caches_detach(cmem_heap *heap, bool give_back)
{
    pthread_mutex_lock(&cmemp_registry);
    while (cmemp_tcache *c = heap->caches) {
        if (give_back) {
            cmemp_cache_flush(heap, c);
        } else {
            for (cmemp_tcache_bin &bin : c->bins) {
                bin.head = nullptr;
                bin.count = 0;
            }
            c->space = CMEMP_TCACHE_BYTES;
        }
        cmemp_cache_unlink(heap, c);
    }
    pthread_mutex_unlock(&cmemp_registry);
}

void cmemp_heap_tag_take(cmem_heap *heap)
{
    pthread_mutex_lock(&cmemp_tag_lock);
    for (uint32_t tag = 1; tag < CMEMP_TAG_NONE; ++tag) {
        if (!cmemp_tags_used[tag]) {
            cmemp_tags_used[tag] = 1;
            heap->cache_tag = tag;
            break;
        }
    }
    pthread_mutex_unlock(&cmemp_tag_lock);
}

void cmemp_heap_tag_give_back(cmem_heap *heap)
{
    pthread_mutex_lock(&cmemp_tag_lock);
    cmemp_tags_used[heap->cache_tag] = 0;
    heap->cache_tag = 0;
    pthread_mutex_unlock(&cmemp_tag_lock);
}

void cmemp_heap_cache_purge_pass(void)
{
    __atomic_add_fetch(&cmemp_epoch.value, 1, __ATOMIC_RELAXED);
}

uint32_t cmemp_heap_cache_bytes(cmem_heap *heap)
{
    cmemp_tcache *c = cmemp_own_cache(heap);
    return c ? (uint32_t)(CMEMP_TCACHE_BYTES - c->space) : 0;
}

/* ---- CPU object pool ---- */

CMEMP_COLD static void *cmemp_pool_alloc_slow(cmem_pool *pool)
{
    if (cmemp_pcache *c = cmemp_pcache_bind(pool)) {
        if (!c->head || __atomic_load_n(&cmemp_epoch.value, __ATOMIC_RELAXED) != c->epoch)
            return cmemp_pcache_refill(pool, c);
        return cmemp_pcache_pop(c);
    }
    void *object;
    pthread_mutex_lock(&pool->mutex);
    cmem_slab_desc *desc = cmemp_slab_alloc(&pool->core, &object);
    pthread_mutex_unlock(&pool->mutex);
    if (!desc)
        return nullptr;
    *static_cast<uint64_t *>(object) = (uint64_t)(uintptr_t)desc;
    return static_cast<uint8_t *>(object) + 8;
}

CMEMP_COLD static void cmemp_pool_free_slow(cmem_pool *pool, cmem_slab_desc *desc, void *ptr)
{
    if (cmemp_pcache *c = cmemp_pcache_bind(pool)) {
        *static_cast<void **>(ptr) = c->head;
        c->head = ptr;
        if (++c->count > c->limit)
            cmemp_pcache_trim(pool, c);
        return;
    }
    pthread_mutex_lock(&pool->mutex);
    cmemp_slab_free(&pool->core, desc);
    pthread_mutex_unlock(&pool->mutex);
}

void *cmem_pool_alloc(cmem_pool *pool)
{
    cmemp_pcache *c = cmemp_tls.pool_last;
    if (__atomic_load_n(&c->pool, __ATOMIC_RELAXED) != pool)
        return cmemp_pool_alloc_slow(pool);
    if (!c->head || __atomic_load_n(&cmemp_epoch.value, __ATOMIC_RELAXED) != c->epoch)
        return cmemp_pcache_refill(pool, c);
    return cmemp_pcache_pop(c);
}

void cmem_pool_free(void *ptr)
{
    if (!ptr)
        return;
    cmem_slab_desc *desc = cmemp_pool_owner(ptr);
    cmem_pool *pool = CUTILS_CONTAINER_OF(desc->slab->core, cmem_pool, core);
    cmemp_pcache *c = cmemp_tls.pool_last;
    if (__atomic_load_n(&c->pool, __ATOMIC_RELAXED) != pool)
        return cmemp_pool_free_slow(pool, desc, ptr);
    *static_cast<void **>(ptr) = c->head;
    c->head = ptr;
    if (++c->count > c->limit)
        cmemp_pcache_trim(pool, c);
}

void cmem_pool_flush_thread_cache(cmem_pool *pool)
{
    if (cmemp_pcache *c = cmemp_own_pool_cache(pool))
        cmemp_pcache_flush(pool, c);
}

void cmemp_pool_caches_detach(cmem_pool *pool)
{
    pthread_mutex_lock(&cmemp_registry);
    while (cmemp_pcache *c = pool->caches)
        cmemp_pcache_unlink(pool, c);
    pthread_mutex_unlock(&cmemp_registry);
}

uint32_t cmemp_pool_cache_count(cmem_pool *pool)
{
    cmemp_pcache *c = cmemp_own_pool_cache(pool);
    return c ? c->count : 0;
}
