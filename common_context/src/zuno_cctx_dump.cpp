/* The memory-usage dump service: one process-wide thread, "zuno-hist-dump",
 * turns a common context's memory-channel histograms into a text profile
 * and hands it to the kernel with the memory-profile request.
 *
 * Every common context that asks for dumps holds a reference on the service
 * from its creation to its teardown, so the service outlives every context
 * that can queue a request, and the pointer below is stable for them. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "common_context/src/zuno_cctx_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "osu/zuno_osu.h"

extern "C" char *__progname;

namespace {
struct cctxp_dump_node {
    cutils_dlist_item link; /* first: the node is found from its link */
    cctx_context *ctx;
};

struct cctxp_dump_service {
    cutils_refcount ref;
    pthread_mutex_t mutex;
    pthread_cond_t drained; /* broadcast when every request is done */
    pthread_t thread;
    uint32_t stopping;
    uint32_t posted;
    uint32_t self_stopped; /* the last reference went on the thread itself */
    sem_t wake;
    cutils_ptrdict pending_set;
    uint64_t requested;
    uint64_t done;
    cutils_dlist pending;
    uint64_t written;
    uint64_t capacity;
    char *buffer;
};
}

/* Guarded by static mutex 13; read without it by contexts that hold a
 * reference (the service cannot go while they do). */
static cctxp_dump_service *cctxp_dump;
/* A dump thread that stopped itself and still has to be joined. */
static pthread_t cctxp_dump_zombie;
static int cctxp_dump_has_zombie;
static int cctxp_dump_unload_registered;

#define CCTXP_DUMP_MAX_OUTSTANDING 10
#define CCTXP_DUMP_BYTES_PER_CHANNEL 3664
#define CCTXP_DUMP_BYTES_EXTRA 120

static pthread_mutex_t *cctxp_dump_static_mutex(void)
{
    return osup_mutex_static_get(OSU_STATIC_MUTEX_MEM_DUMP);
}

uint64_t cctxp_dump_capacity(void)
{
    uint64_t channels = 0;
    for (uint32_t i = 0; i < CMEM_CHANNEL_COUNT; ++i)
        channels += cmem_channel_table[i].reported == 1;
    return channels * CCTXP_DUMP_BYTES_PER_CHANNEL + CCTXP_DUMP_BYTES_EXTRA;
}

/* ---- Formatting ---- */

namespace {
struct cctxp_text {
    char *buffer;
    uint64_t capacity;
    uint64_t written;
    bool full; /* an append did not fit: no further appends */
};
}

static void cctxp_append(cctxp_text *text, const char *format, ...) CUTILS_PRINTF(2, 3);
static void cctxp_append(cctxp_text *text, const char *format, ...)
{
    if (text->full)
        return;
    uint64_t room = text->capacity - text->written;
    va_list ap;
    va_start(ap, format);
    int n = cutils_cstr_vsnprintf(text->buffer + text->written, (size_t)room, format, ap);
    va_end(ap);
    /* The text fits when its terminating NUL does too. */
    if (n < 0 || (uint64_t)n >= room) {
        text->full = true;
        return;
    }
    text->written += (uint64_t)n;
}

uint64_t cctxp_dump_format(cctx_context *ctx, char *buffer, uint64_t capacity)
{
    cctxp_text text = { buffer, capacity, 0, capacity == 0 };
    uint64_t total = 0;
    cctxp_append(&text, "%s:\n", __progname);
    for (uint32_t i = 0; i < CMEM_CHANNEL_COUNT; ++i) {
        if (cmem_channel_table[i].reported != 1)
            continue;
        const cmem_histogram *h = ctx->channels[i];
        /* Only the non-empty buckets, read once so the lines agree with the
         * channel's total. */
        uint32_t index[CMEM_HISTOGRAM_BUCKETS];
        uint64_t count[CMEM_HISTOGRAM_BUCKETS];
        uint64_t bytes[CMEM_HISTOGRAM_BUCKETS];
        uint32_t used = 0;
        uint64_t channel_total = 0;
        for (uint32_t b = 0; b < h->bucket_count; ++b) {
            uint64_t c = (uint64_t)__atomic_load_n(&h->buckets[b].count, __ATOMIC_RELAXED);
            uint64_t s = (uint64_t)__atomic_load_n(&h->buckets[b].bytes, __ATOMIC_RELAXED);
            channel_total += s;
            if (c == 0)
                continue;
            index[used] = b;
            count[used] = c;
            bytes[used] = s;
            ++used;
        }
        total += channel_total;
        cctxp_append(&text, "%s (Total memory: %llu)\n", static_cast<const char *>(h->user_data),
                     (unsigned long long)channel_total);
        if (used == 0)
            cctxp_append(&text, " (empty)\n");
        for (uint32_t k = 0; k < used; ++k)
            cctxp_append(&text, " %2u: %20llu / %llu\n", index[k], (unsigned long long)count[k],
                         (unsigned long long)bytes[k]);
        cctxp_append(&text, "\n");
    }
    cctxp_append(&text, "Total allocated memory: %llu\n", (unsigned long long)total);
    return text.full ? 0 : text.written;
}

/* ---- The thread ---- */

static void cctxp_dump_produce(cctxp_dump_service *s, cutils_dlist *list)
{
    uint64_t taken = 0;
    for (cutils_dlist_item *it = list->first; it; it = it->next) {
        cctxp_dump_node *node = CUTILS_CONTAINER_OF(it, cctxp_dump_node, link);
        ++taken;
        /* Only the dump's own reference left: nobody wants its profile. */
        if (__atomic_load_n(&node->ctx->ref.count, __ATOMIC_ACQUIRE) < 2)
            continue;
        s->written = cctxp_dump_format(node->ctx, s->buffer, s->capacity);
        if (s->written != 0)
            base_mem_profile_add(&node->ctx->base, s->buffer, (uint32_t)s->written);
    }

    osup_mutex_lock(&s->mutex);
    for (cutils_dlist_item *it = list->first; it; it = it->next)
        cutils_ptrdict_remove(&s->pending_set, (uintptr_t)CUTILS_CONTAINER_OF(it, cctxp_dump_node, link)->ctx,
                              nullptr);
    osup_mutex_unlock(&s->mutex);

    /* A release may tear a context down here, on this thread; its term may
     * drop the service's last reference (see cctxp_dump_destroy). */
    while (list->first) {
        cctxp_dump_node *node = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(list), cctxp_dump_node, link);
        cctx_release(node->ctx);
        free(node);
    }

    /* Counted only now, so that a drained service has no context left to
     * release. */
    osup_mutex_lock(&s->mutex);
    s->done += taken;
    if (s->done == s->requested)
        pthread_cond_broadcast(&s->drained);
    osup_mutex_unlock(&s->mutex);
}

static void cctxp_dump_free(cctxp_dump_service *s)
{
    free(s->buffer);
    osup_sem_term(&s->wake);
    cutils_ptrdict_term(&s->pending_set);
    pthread_cond_destroy(&s->drained);
    pthread_mutex_destroy(&s->mutex);
    free(s);
}

static void *cctxp_dump_main(void *arg)
{
    cctxp_dump_service *s = static_cast<cctxp_dump_service *>(arg);
    osup_thread_setname("zuno-hist-dump");
    for (;;) {
        while (osup_sem_wait(&s->wake) != 0) {
            /* interrupted by a signal: wait again */
        }
        osup_mutex_lock(&s->mutex);
        cutils_dlist list = s->pending;
        s->pending.first = s->pending.last = nullptr;
        uint32_t stopping = s->stopping;
        s->posted = 0;
        osup_mutex_unlock(&s->mutex);

        cctxp_dump_produce(s, &list);

        /* Read without the mutex: only this thread sets it, in
         * cctxp_dump_produce. */
        if (s->self_stopped) {
            cctxp_dump_free(s);
            return nullptr;
        }
        if (stopping)
            return nullptr;
    }
}

/* ---- Start and stop ---- */

static void *cctxp_dict_alloc(void *user, size_t size)
{
    ZUNO_UNUSED(user);
    return malloc(size);
}

static void cctxp_dump_destroy(cutils_refcount *ref)
{
    cctxp_dump_service *s = CUTILS_CONTAINER_OF(ref, cctxp_dump_service, ref);
    osup_mutex_lock(&s->mutex);
    s->stopping = 1;
    if (!s->posted) {
        s->posted = 1;
        osup_sem_post(&s->wake);
    }
    osup_mutex_unlock(&s->mutex);
    __atomic_store_n(&cctxp_dump, nullptr, __ATOMIC_RELEASE);
    if (pthread_equal(pthread_self(), s->thread)) {
        /* The thread released the last context itself: it cannot join
         * itself, so it frees the service when it leaves its loop and is
         * joined later (next start, or library unload). */
        s->self_stopped = 1;
        cctxp_dump_zombie = s->thread;
        cctxp_dump_has_zombie = 1;
        return;
    }
    pthread_join(s->thread, nullptr);
    cctxp_dump_free(s);
}

static void cctxp_dump_reap_locked(void)
{
    if (!cctxp_dump_has_zombie)
        return;
    pthread_join(cctxp_dump_zombie, nullptr);
    cctxp_dump_has_zombie = 0;
}

void cctxp_dump_reap(void)
{
    osup_mutex_lock(cctxp_dump_static_mutex());
    cctxp_dump_reap_locked();
    osup_mutex_unlock(cctxp_dump_static_mutex());
}

/* Library unload, on every path (with or without the singleton): no dump
 * may still be queued, no context still be torn down on the dump thread,
 * and no dump thread left unjoined once the library's code goes. */
static void cctxp_dump_unload(void *user_data)
{
    ZUNO_UNUSED(user_data);
    cctxp_dump_drain();
    cctxp_dump_reap();
}

void cctxp_dump_register_unload(void)
{
    osup_mutex_lock(cctxp_dump_static_mutex());
    if (!cctxp_dump_unload_registered &&
        osup_register_unload_callback(cctxp_dump_unload, nullptr) == 0)
        cctxp_dump_unload_registered = 1;
    osup_mutex_unlock(cctxp_dump_static_mutex());
}

static cctxp_dump_service *cctxp_dump_start(void)
{
    cctxp_dump_service *s = static_cast<cctxp_dump_service *>(calloc(1, sizeof(*s)));
    if (!s)
        return nullptr;
    cutils_refcount_init(&s->ref, cctxp_dump_destroy);
    cutils_ptrdict_init(&s->pending_set, nullptr, cctxp_dict_alloc, free);
    if (osup_sem_init(&s->wake, 0) != 0)
        goto fail_dict;
    s->capacity = cctxp_dump_capacity();
    s->buffer = static_cast<char *>(malloc((size_t)s->capacity));
    if (!s->buffer)
        goto fail_sem;
    if (pthread_mutex_init(&s->mutex, nullptr) != 0)
        goto fail_buffer;
    if (pthread_cond_init(&s->drained, nullptr) != 0)
        goto fail_mutex;
    if (osup_thread_create(&s->thread, cctxp_dump_main, s) != 0)
        goto fail_cond;
    return s;

fail_cond:
    pthread_cond_destroy(&s->drained);
fail_mutex:
    pthread_mutex_destroy(&s->mutex);
fail_buffer:
    free(s->buffer);
fail_sem:
    osup_sem_term(&s->wake);
fail_dict:
    cutils_ptrdict_term(&s->pending_set);
    free(s);
    return nullptr;
}

int cctx_dump_service_retain(void)
{
    osup_mutex_lock(cctxp_dump_static_mutex());
    int running = 1;
    if (cctxp_dump) {
        cutils_refcount_retain(&cctxp_dump->ref);
    } else {
        cctxp_dump_reap_locked();
        cctxp_dump_service *s = cctxp_dump_start();
        __atomic_store_n(&cctxp_dump, s, __ATOMIC_RELEASE);
        running = s != nullptr;
    }
    osup_mutex_unlock(cctxp_dump_static_mutex());
    return running;
}

void cctx_dump_service_release(void)
{
    osup_mutex_lock(cctxp_dump_static_mutex());
    if (cctxp_dump)
        cutils_refcount_release(&cctxp_dump->ref);
    osup_mutex_unlock(cctxp_dump_static_mutex());
}

int cctxp_dump_service_running(void)
{
    osup_mutex_lock(cctxp_dump_static_mutex());
    int running = cctxp_dump != nullptr;
    osup_mutex_unlock(cctxp_dump_static_mutex());
    return running;
}

/* ---- Requests ---- */

/* Takes a reference unless the count is already 0 (a context being torn
 * down: its purge thread may still be finishing a pass). */
static bool cctxp_try_retain(cctx_context *ctx)
{
    uint32_t count = __atomic_load_n(&ctx->ref.count, __ATOMIC_ACQUIRE);
    while (count != 0)
        if (__atomic_compare_exchange_n(&ctx->ref.count, &count, count + 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return true;
    return false;
}

void cctx_request_memory_dump(cctx_context *ctx)
{
    /* A context without a reference on the service has no service to ask
     * (and none it could keep alive). */
    if (!__atomic_load_n(&ctx->dump_service, __ATOMIC_ACQUIRE))
        return;
    cctxp_dump_service *s = __atomic_load_n(&cctxp_dump, __ATOMIC_ACQUIRE);
    if (!s)
        return;
    osup_mutex_lock(&s->mutex);
    if (s->stopping || s->requested - s->done > CCTXP_DUMP_MAX_OUTSTANDING ||
        cutils_ptrdict_contains(&s->pending_set, (uintptr_t)ctx) ||
        cutils_ptrdict_insert(&s->pending_set, (uintptr_t)ctx, ctx) != 0) {
        osup_mutex_unlock(&s->mutex);
        return;
    }
    cctxp_dump_node *node = static_cast<cctxp_dump_node *>(malloc(sizeof(*node)));
    if (!node || !cctxp_try_retain(ctx)) {
        free(node);
        cutils_ptrdict_remove(&s->pending_set, (uintptr_t)ctx, nullptr);
        osup_mutex_unlock(&s->mutex);
        return;
    }
    node->ctx = ctx;
    cutils_dlist_push_back(&s->pending, &node->link);
    ++s->requested;
    if (!s->posted) {
        s->posted = 1;
        osup_sem_post(&s->wake);
    }
    osup_mutex_unlock(&s->mutex);
}

void cctxp_dump_cancel_for_last_release(cctx_context *ctx)
{
    if (!__atomic_load_n(&ctx->dump_service, __ATOMIC_ACQUIRE))
        return;
    /* Stable: the caller's reference keeps the context's service reference. */
    cctxp_dump_service *s = __atomic_load_n(&cctxp_dump, __ATOMIC_ACQUIRE);
    if (!s)
        return;
    cctxp_dump_node *cancelled = nullptr;
    osup_mutex_lock(&s->mutex);
    /* With two references, the caller's and the queue's, nobody else can
     * take one (a new request finds the context pending, under this mutex),
     * so the count cannot change under us. A request the thread has taken
     * is no longer on the list: it finishes and releases as usual. */
    if (__atomic_load_n(&ctx->ref.count, __ATOMIC_ACQUIRE) == 2 &&
        cutils_ptrdict_contains(&s->pending_set, (uintptr_t)ctx)) {
        for (cutils_dlist_item *it = s->pending.first; it; it = it->next) {
            cctxp_dump_node *node = CUTILS_CONTAINER_OF(it, cctxp_dump_node, link);
            if (node->ctx != ctx)
                continue;
            cutils_dlist_remove(&s->pending, it);
            cutils_ptrdict_remove(&s->pending_set, (uintptr_t)ctx, nullptr);
            /* The queue's reference, never the last: the caller's remains. */
            __atomic_sub_fetch(&ctx->ref.count, 1, __ATOMIC_ACQ_REL);
            if (++s->done == s->requested)
                pthread_cond_broadcast(&s->drained);
            cancelled = node;
            break;
        }
    }
    osup_mutex_unlock(&s->mutex);
    free(cancelled);
}

void cctxp_dump_drain(void)
{
    /* Held across the wait: the last context released by the thread could
     * otherwise stop the service and free it under the waiter. */
    osup_mutex_lock(cctxp_dump_static_mutex());
    cctxp_dump_service *s = cctxp_dump;
    if (s)
        cutils_refcount_retain(&s->ref);
    osup_mutex_unlock(cctxp_dump_static_mutex());
    if (!s)
        return;
    osup_mutex_lock(&s->mutex);
    while (s->done != s->requested)
        pthread_cond_wait(&s->drained, &s->mutex);
    osup_mutex_unlock(&s->mutex);
    /* The last reference (every context is gone) stops and joins the
     * thread here. */
    cctx_dump_service_release();
}

int cctxp_dump_counts(uint64_t *requested, uint64_t *done)
{
    osup_mutex_lock(cctxp_dump_static_mutex());
    cctxp_dump_service *s = cctxp_dump;
    if (s) {
        osup_mutex_lock(&s->mutex);
        *requested = s->requested;
        *done = s->done;
        osup_mutex_unlock(&s->mutex);
    }
    osup_mutex_unlock(cctxp_dump_static_mutex());
    return s != nullptr;
}
