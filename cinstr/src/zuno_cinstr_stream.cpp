/* Instrumentation streams (packets over the queue manager's buffers) and the
 * timer core that flushes idle streams. */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "cinstr/src/zuno_cinstr_priv.h"
#include "cutils/list/zuno_cutils_list.h"
#include "osu/zuno_osu.h"

/* ---- Timer core -------------------------------------------------------- */

enum {
    CINSTRP_TIMER_FREE = 0,
    CINSTRP_TIMER_IDLE = 1,
    CINSTRP_TIMER_START = 2,
    CINSTRP_TIMER_SCHEDULED = 3,
    CINSTRP_TIMER_SLOTS = 32,
};

struct cinstrp_timer {
    uint32_t state; /* atomic */
    cutils_dlist_item link;
    bool listed;    /* core thread only */
    uint64_t deadline;
    osup_sync_object ack;
    uint32_t periodic;
    uint32_t period;
    cinstr_timer_callback callback;
    void *user_data;
    uint64_t start_ms; /* atomic */
};

static struct {
    cinstrp_timer slots[CINSTRP_TIMER_SLOTS];
    cutils_dlist deadlines; /* core thread only */
    sem_t free_slots;
    uint32_t pending;       /* atomic: one bit per slot */
    osup_sync_object wake;
    uint32_t stop;          /* atomic */
    pthread_t thread;
} cinstrp_timers;

static uint64_t cinstrp_timer_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static cinstrp_timer *cinstrp_timer_of(cutils_dlist_item *item)
{
    return CUTILS_CONTAINER_OF(item, cinstrp_timer, link);
}

static void cinstrp_timer_unlist(cinstrp_timer *t)
{
    if (t->listed) {
        cutils_dlist_unlink(&cinstrp_timers.deadlines, &t->link);
        t->listed = false;
    }
}

/* Inserted before the first entry with a later deadline. */
static void cinstrp_timer_insert(cinstrp_timer *t)
{
    cutils_dlist_item *it = cinstrp_timers.deadlines.first;
    while (it && cinstrp_timer_of(it)->deadline <= t->deadline)
        it = it->next;
    if (it)
        cutils_dlist_insert_before(&cinstrp_timers.deadlines, &t->link, it);
    else
        cutils_dlist_push_back(&cinstrp_timers.deadlines, &t->link);
    t->listed = true;
}

static void cinstrp_timer_handle_pending(void)
{
    for (int i = CINSTRP_TIMER_SLOTS - 1; i >= 0; --i) {
        uint32_t bit = 1u << i;
        if (!(__atomic_fetch_and(&cinstrp_timers.pending, ~bit, __ATOMIC_ACQ_REL) & bit))
            continue;
        cinstrp_timer *t = &cinstrp_timers.slots[i];
        uint32_t expected = CINSTRP_TIMER_START;
        if (__atomic_compare_exchange_n(&t->state, &expected, CINSTRP_TIMER_SCHEDULED, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            cinstrp_timer_unlist(t);
            t->deadline = __atomic_load_n(&t->start_ms, __ATOMIC_ACQUIRE) + t->period;
            cinstrp_timer_insert(t);
            continue;
        }
        cinstrp_timer_unlist(t);
        if (expected == CINSTRP_TIMER_FREE)
            osup_sync_object_set_and_broadcast(&t->ack);
    }
}

static void cinstrp_timer_run_due(void)
{
    uint64_t now = cinstrp_timer_now_ms();
    cutils_dlist run = {};
    cutils_dlist_item *it = cinstrp_timers.deadlines.first;
    while (it) {
        cutils_dlist_item *next = it->next;
        cinstrp_timer *t = cinstrp_timer_of(it);
        if (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != CINSTRP_TIMER_SCHEDULED) {
            cinstrp_timer_unlist(t);
        } else if (t->deadline <= now) {
            cinstrp_timer_unlist(t);
            cutils_dlist_push_back(&run, &t->link);
        }
        it = next;
    }
    while (run.first) {
        cinstrp_timer *t = cinstrp_timer_of(cutils_dlist_pop_front(&run));
        if (!t->periodic) {
            uint32_t expected = CINSTRP_TIMER_SCHEDULED;
            __atomic_compare_exchange_n(&t->state, &expected, CINSTRP_TIMER_IDLE, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE);
        }
        t->callback(t->user_data);
        if (t->periodic) {
            t->deadline += t->period;
            cinstrp_timer_insert(t);
        }
    }
}

static void *cinstrp_timer_thread(void *)
{
    osup_thread_setname("zuno-cinstr-timer-core");
    bool handled_starts = false;
    while (!__atomic_load_n(&cinstrp_timers.stop, __ATOMIC_ACQUIRE)) {
        bool signalled;
        if (!cinstrp_timers.deadlines.first) {
            osup_sync_object_wait(&cinstrp_timers.wake);
            signalled = true;
        } else {
            uint64_t now = cinstrp_timer_now_ms();
            uint64_t deadline = cinstrp_timer_of(cinstrp_timers.deadlines.first)->deadline;
            uint64_t wait_ms = deadline > now ? deadline - now : 1;
            /* Starts tend to come in bursts: let the next ones gather. */
            if (handled_starts && wait_ms > 1) {
                struct timespec ms = { 0, 1000000 };
                nanosleep(&ms, nullptr);
                --wait_ms;
            }
            signalled = osup_sync_object_timedwait(&cinstrp_timers.wake, wait_ms * 1000000ull) == 0;
        }
        handled_starts = false;
        if (__atomic_load_n(&cinstrp_timers.stop, __ATOMIC_ACQUIRE))
            break;
        if (signalled) {
            osup_sync_object_clear(&cinstrp_timers.wake);
            handled_starts = __atomic_load_n(&cinstrp_timers.pending, __ATOMIC_ACQUIRE) != 0;
            cinstrp_timer_handle_pending();
        } else {
            cinstrp_timer_run_due();
        }
    }
    return nullptr;
}

int cinstr_timer_core_init(void)
{
    int i = 0;
    for (; i < CINSTRP_TIMER_SLOTS; ++i) {
        cinstrp_timer *t = &cinstrp_timers.slots[i];
        t->state = CINSTRP_TIMER_FREE;
        t->listed = false;
        if (osup_sync_object_init(&t->ack) != 0)
            goto fail_slots;
    }
    cinstrp_timers.deadlines = {};
    if (osup_sem_init(&cinstrp_timers.free_slots, CINSTRP_TIMER_SLOTS) != 0)
        goto fail_slots;
    if (osup_sync_object_init(&cinstrp_timers.wake) != 0)
        goto fail_sem;
    cinstrp_timers.pending = 0;
    cinstrp_timers.stop = 0;
    if (osup_thread_create(&cinstrp_timers.thread, cinstrp_timer_thread, nullptr) != 0)
        goto fail_wake;
    return 0;

fail_wake:
    osup_sync_object_term(&cinstrp_timers.wake);
fail_sem:
    osup_sem_term(&cinstrp_timers.free_slots);
fail_slots:
    while (i-- > 0)
        osup_sync_object_term(&cinstrp_timers.slots[i].ack);
    return 3;
}

void cinstr_timer_core_term(void)
{
    __atomic_store_n(&cinstrp_timers.stop, 1, __ATOMIC_RELEASE);
    osup_sync_object_set_and_broadcast(&cinstrp_timers.wake);
    pthread_join(cinstrp_timers.thread, nullptr);
    for (cinstrp_timer &t : cinstrp_timers.slots)
        osup_sync_object_term(&t.ack);
    osup_sync_object_term(&cinstrp_timers.wake);
    osup_sem_term(&cinstrp_timers.free_slots);
}

uint32_t cinstr_timer_register(uint32_t period_ms, uint32_t periodic, cinstr_timer_callback callback,
                               void *user_data)
{
    while (osup_sem_wait(&cinstrp_timers.free_slots) != 0) {
    }
    for (uint32_t i = 0;; i = (i + 1) % CINSTRP_TIMER_SLOTS) {
        cinstrp_timer *t = &cinstrp_timers.slots[i];
        uint32_t expected = CINSTRP_TIMER_FREE;
        if (!__atomic_compare_exchange_n(&t->state, &expected, CINSTRP_TIMER_IDLE, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        t->periodic = periodic;
        t->period = period_ms;
        t->callback = callback;
        t->user_data = user_data;
        return i;
    }
}

void cinstr_timer_start(uint32_t slot)
{
    cinstrp_timer *t = &cinstrp_timers.slots[slot];
    __atomic_store_n(&t->start_ms, cinstrp_timer_now_ms(), __ATOMIC_RELEASE);
    uint32_t expected = CINSTRP_TIMER_IDLE;
    if (!__atomic_compare_exchange_n(&t->state, &expected, CINSTRP_TIMER_START, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    __atomic_fetch_or(&cinstrp_timers.pending, 1u << slot, __ATOMIC_ACQ_REL);
    osup_sync_object_set_and_broadcast(&cinstrp_timers.wake);
}

void cinstr_timer_stop(uint32_t slot)
{
    cinstrp_timer *t = &cinstrp_timers.slots[slot];
    uint32_t expected = CINSTRP_TIMER_START;
    if (__atomic_compare_exchange_n(&t->state, &expected, CINSTRP_TIMER_IDLE, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return;
    expected = CINSTRP_TIMER_SCHEDULED;
    __atomic_compare_exchange_n(&t->state, &expected, CINSTRP_TIMER_IDLE, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
}

void cinstr_timer_unregister(uint32_t slot)
{
    cinstrp_timer *t = &cinstrp_timers.slots[slot];
    osup_sync_object_clear(&t->ack);
    __atomic_store_n(&t->state, CINSTRP_TIMER_FREE, __ATOMIC_RELEASE);
    __atomic_fetch_or(&cinstrp_timers.pending, 1u << slot, __ATOMIC_ACQ_REL);
    osup_sync_object_set_and_broadcast(&cinstrp_timers.wake);
    osup_sync_object_wait(&t->ack);
    osup_sem_post(&cinstrp_timers.free_slots);
}

/* ---- Streams ----------------------------------------------------------- */

struct cinstr_stream {
    pthread_mutex_t mutex;
    cinstr_buffer *current;
    uint32_t slot;
    int32_t flush_counter; /* -1 while the timer is not started */
    uint32_t type;
    uint32_t flags;
    cinstr_buffer priv;    /* the private buffer for oversized messages */
    sem_t priv_sem;        /* 1: the private buffer is free */
};

static const uint32_t cinstrp_stream_words[CINSTR_STREAM_TYPE_COUNT] = {
    0x00000000u, 0x00010000u, 0x00020000u, 0x0c000000u, 0x0c100000u,
    0x08000000u, 0xfc000000u, 0x04000000u, 0x04010000u,
};

uint32_t cinstr_stream_word(uint32_t type)
{
    return type < CINSTR_STREAM_TYPE_COUNT ? cinstrp_stream_words[type] : 0;
}

/* Writes the packet header of the current buffer and hands it over. */
static void cinstrp_stream_send_current(cinstr_stream *s)
{
    cinstr_buffer *b = s->current;
    if (!b)
        return;
    s->current = nullptr;
    uint8_t *p = cinstrp_put_u32(b->data, cinstr_stream_word(s->type));
    cinstrp_put_u32(p, (uint32_t)(b->used - 8));
    cinstr_qmanager_submit(b);
}

static void cinstrp_stream_autoflush(void *user_data)
{
    cinstr_stream *s = static_cast<cinstr_stream *>(user_data);
    int32_t old = __atomic_load_n(&s->flush_counter, __ATOMIC_ACQUIRE);
    /* A counter of -1 means flushed meanwhile: it stays -1 so that the next
     * commit starts the timer again. */
    while (old >= 0 && !__atomic_compare_exchange_n(&s->flush_counter, &old, old + 1, true, __ATOMIC_ACQ_REL,
                                                    __ATOMIC_ACQUIRE)) {
    }
    if (old != 1)
        return;
    pthread_mutex_lock(&s->mutex);
    __atomic_store_n(&s->flush_counter, -1, __ATOMIC_RELEASE);
    cinstr_timer_stop(s->slot);
    cinstrp_stream_send_current(s);
    pthread_mutex_unlock(&s->mutex);
}

int cinstr_stream_create(cinstr_stream **stream, uint32_t type, uint32_t flags)
{
    if (type >= CINSTR_STREAM_TYPE_COUNT)
        return 3;
    cinstr_stream *s = static_cast<cinstr_stream *>(calloc(1, sizeof(cinstr_stream)));
    if (!s)
        return 3;
    if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
        free(s);
        return 3;
    }
    int32_t period = cinstrp_settings()->autoflush_ms;
    s->slot = cinstr_timer_register(period > 0 ? (uint32_t)period : 1u, 1, cinstrp_stream_autoflush, s);
    if (osup_sem_init(&s->priv_sem, 1) != 0) {
        cinstr_timer_unregister(s->slot);
        pthread_mutex_destroy(&s->mutex);
        free(s);
        return 3;
    }
    s->type = type;
    s->flags = flags;
    s->current = nullptr;
    s->flush_counter = -1;
    s->priv.owner = s;
    *stream = s;
    return 0;
}

void *cinstr_stream_reserve(cinstr_stream *s, uint64_t bytes)
{
    uint64_t size = cinstrp_qmanager_buffer_size();
    pthread_mutex_lock(&s->mutex);
    if (s->current && s->current->used + bytes <= size) {
        uint8_t *p = s->current->data + s->current->used;
        s->current->used += bytes;
        return p;
    }
    cinstrp_stream_send_current(s);
    bool blocking = cinstrp_settings()->lossless || cinstr_qmanager_is_connected();
    if (bytes + 8 > size) {
        if (!(s->flags & CINSTR_STREAM_FLAG_LARGE) || bytes > UINT32_MAX)
            goto fail;
        if (blocking) {
            while (osup_sem_wait(&s->priv_sem) != 0) {
            }
        } else if (osup_sem_trywait(&s->priv_sem) != 0) {
            goto fail;
        }
        s->priv.data = static_cast<uint8_t *>(malloc((size_t)bytes + 8));
        if (!s->priv.data) {
            osup_sem_post(&s->priv_sem);
            goto fail;
        }
        s->priv.next = nullptr;
        s->current = &s->priv;
    } else {
        s->current = cinstr_qmanager_acquire(blocking);
        if (!s->current)
            goto fail;
    }
    s->current->used = 8 + bytes;
    return s->current->data + 8;

fail:
    pthread_mutex_unlock(&s->mutex);
    return nullptr;
}

void cinstr_stream_commit(cinstr_stream *s)
{
    if (__atomic_load_n(&s->flush_counter, __ATOMIC_ACQUIRE) == -1)
        cinstr_timer_start(s->slot);
    __atomic_store_n(&s->flush_counter, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&s->mutex);
}

void cinstr_stream_flush(cinstr_stream *s)
{
    pthread_mutex_lock(&s->mutex);
    cinstr_timer_stop(s->slot);
    __atomic_store_n(&s->flush_counter, -1, __ATOMIC_RELEASE);
    cinstrp_stream_send_current(s);
    pthread_mutex_unlock(&s->mutex);
}

void cinstr_stream_destroy(cinstr_stream *s)
{
    if (!s)
        return;
    cinstr_stream_flush(s);
    /* A private buffer in flight comes back through the queue manager. */
    while (osup_sem_wait(&s->priv_sem) != 0) {
    }
    osup_sem_term(&s->priv_sem);
    cinstr_timer_unregister(s->slot);
    pthread_mutex_destroy(&s->mutex);
    free(s);
}

void cinstrp_stream_private_release(void *stream)
{
    cinstr_stream *s = static_cast<cinstr_stream *>(stream);
    osup_sem_post(&s->priv_sem);
}
