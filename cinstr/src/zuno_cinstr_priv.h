/* What the instrumentation files share.
 *
 * Lock order: a stream's mutex, then the queue manager's pool mutex or its
 * queue mutex (never both); the timer core, the registry and the counter
 * sampler take no lock while holding a stream's mutex except through the
 * stream itself. The timer core thread runs stream callbacks, which take the
 * stream's mutex; so nothing may wait for the timer core while holding one. */
#ifndef ZUNO_CINSTR_PRIV_H
#define ZUNO_CINSTR_PRIV_H

#include <stdint.h>
#include <string.h>
#include <time.h>

#include "base/zuno_base.h"
#include "cdbg/zuno_cdbg.h"
#include "cinstr/zuno_cinstr.h"

#define CINSTRP_MODULE "CINSTR"

/* The settings (loaded on first use). */
cinstr_settings *cinstrp_settings(void);

/* The context through whose device the kernel timeline and the counter
 * reader were opened, or null. */
extern base_context *cinstrp_context;

/* Nanoseconds of the monotonic raw clock (timeline timestamps). */
static inline uint64_t cinstrp_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Milliseconds of the monotonic raw clock. */
static inline uint64_t cinstrp_now_ms(void)
{
    return cinstrp_now_ns() / 1000000ull;
}

/* The low 32 bits of the calling thread's handle. */
static inline uint32_t cinstrp_thread_id(void)
{
    return (uint32_t)(uintptr_t)pthread_self();
}

/* Little-endian, unaligned field writers over a cursor. */
static inline uint8_t *cinstrp_put_u8(uint8_t *p, uint8_t v)
{
    *p = v;
    return p + 1;
}
static inline uint8_t *cinstrp_put_u16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
    return p + 2;
}
static inline uint8_t *cinstrp_put_u32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
    return p + 4;
}
static inline uint8_t *cinstrp_put_u64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
    return p + 8;
}
/* A text: u32 length with its zero, the characters and the zero. */
static inline uint8_t *cinstrp_put_text(uint8_t *p, const char *s, uint32_t len)
{
    p = cinstrp_put_u32(p, len + 1);
    memcpy(p, s, len);
    p[len] = 0;
    return p + len + 1;
}

/* The process name: the first argument of /proc/<pid>/cmdline after its last
 * '/', at most 511 characters ("" when unreadable). */
void cinstrp_process_name(char name[512]);

/* The pool's buffer size (for the streams). */
uint64_t cinstrp_qmanager_buffer_size(void);

/* A stream's private buffer has been sent or freed (for the queue manager). */
void cinstrp_stream_private_release(void *stream);

/* The counter-period variable's handler. */
int cinstrp_hwc_period_handler(uint32_t index, const void *payload, uint64_t size);
/* Whether the sampler runs with a reader set up (frames are taken). */
bool cinstrp_hwc_is_ready(void);

#endif
