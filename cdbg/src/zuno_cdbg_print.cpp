/* The print operations: reports, plain messages, bulk messages, start-up
 * messages, and the bounded text writer they all build their text with. */
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include "cdbg/src/zuno_cdbg_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/zuno_cutils_defs.h"

#define CDBGP_PRINT_LOCATION(line) "In file: cdbg/src/zuno_cdbg_print  line: " #line
#define CDBGP_HEADER "==>[%s] (%s) %s: %s %s\n"

/* ---- bounded text writer ---- */

void cdbgp_text_init(cdbgp_text *text, char *buffer, size_t size)
{
    text->buffer = buffer;
    text->used = 0;
    text->remaining = size;
    text->size = size;
    text->total = 0;
    if (size != 0)
        buffer[0] = '\0';
}

void cdbgp_text_vprintf(cdbgp_text *text, const char *format, va_list args)
{
    if (text->total < 0)
        return;
    int result = cutils_cstr_vsnprintf(text->buffer + text->used, text->remaining, format, args);
    if (result < 0) {
        /* The failed call's partial output is dropped: the marker goes right
         * after the text of the calls that succeeded. */
        if (text->remaining != 0)
            text->buffer[text->used] = '\0';
        text->total = -1;
        return;
    }
    size_t fitted = 0;
    if (text->remaining != 0)
        fitted = (size_t)result < text->remaining - 1 ? (size_t)result : text->remaining - 1;
    text->used += fitted;
    text->remaining -= fitted;
    text->total = (int64_t)text->total + result > INT32_MAX ? INT32_MAX : text->total + result;
}

void cdbgp_text_printf(cdbgp_text *text, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    cdbgp_text_vprintf(text, format, args);
    va_end(args);
}

size_t cdbgp_place_marker(char *buffer, size_t size, size_t length, const char *marker)
{
    size_t mlen = strlen(marker);
    size_t at = length;                /* after the text */
    if (length + mlen + 1 > size) {
        if (mlen + 1 <= size) {
            at = size - mlen - 1;      /* over the end of the text */
        } else {
            at = 0;                    /* as much of the marker as fits */
            mlen = size - 1;
        }
    }
    memcpy(buffer + at, marker, mlen);
    buffer[at + mlen] = '\0';
    return at + mlen;
}

size_t cdbgp_text_finish(cdbgp_text *text)
{
    const char *marker = NULL;
    if (text->total < 0)
        marker = CDBGP_MARKER_FORMAT_ERROR;
    else if ((uint64_t)text->total >= text->size)
        marker = CDBGP_MARKER_TRUNCATED;
    if (marker == NULL || text->size == 0)
        return text->used;
    text->used = cdbgp_place_marker(text->buffer, text->size, text->used, marker);
    text->remaining = text->size - text->used;
    return text->used;
}

/* ---- messages ---- */

void cdbgp_thread_name(char name[16])
{
    name[0] = '\0';
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        name[0] = '\0';
    name[15] = '\0';
}

static const char *cdbgp_text_or_empty(const char *text)
{
    return text != NULL ? text : "";
}

void cdbgp_print_direct(const char *severity, const char *module, const char *location,
                        const char *function, const char *format, ...)
{
    char buffer[1024];
    char thread[16];
    cdbgp_text text;
    cdbgp_thread_name(thread);
    cdbgp_text_init(&text, buffer, sizeof(buffer));
    cdbgp_text_printf(&text, CDBGP_HEADER, cdbgp_text_or_empty(severity), thread,
                      cdbgp_text_or_empty(module), cdbgp_text_or_empty(location),
                      cdbgp_text_or_empty(function));
    va_list args;
    va_start(args, format);
    cdbgp_text_vprintf(&text, format, args);
    va_end(args);
    cdbgp_text_printf(&text, "\n");
    size_t length = cdbgp_text_finish(&text);
    fwrite(buffer, 1, length, stderr);
    fflush(stderr);
}

/* Builds one message in a slot of the channel and sends it. `prefix` runs
 * before the message (a header), with its own arguments already applied. */
struct cdbgp_message {
    cdbg_channel *channel;
    cmar_ring_slot *slot;
    cdbgp_text text;
};

static int cdbgp_message_begin(cdbgp_message *msg, int channel)
{
    int status = cdbg_init();
    if (status != 0)
        return status;
    if (channel < 0 || channel >= CDBG_CHANNEL_COUNT)
        return 3;
    uint64_t size;
    msg->channel = cdbgp_channel_get(channel);
    msg->slot = cdbgp_channel_acquire_slot(msg->channel, &size);
    cdbgp_text_init(&msg->text, (char *)msg->slot->data, (size_t)size);
    return 0;
}

static int cdbgp_message_send(cdbgp_message *msg)
{
    size_t length = cdbgp_text_finish(&msg->text);
    return cdbgp_channel_write(msg->channel, msg->slot, (int64_t)length + 1);
}

int cdbg_print_error(int channel, const char *severity, const char *module, const char *location,
                     const char *function, const char *format, ...)
{
    cdbgp_message msg;
    int status = cdbgp_message_begin(&msg, channel);
    if (status != 0)
        return status;
    char thread[16];
    cdbgp_thread_name(thread);
    cdbgp_text_printf(&msg.text, CDBGP_HEADER, cdbgp_text_or_empty(severity), thread,
                      cdbgp_text_or_empty(module), cdbgp_text_or_empty(location),
                      cdbgp_text_or_empty(function));
    va_list args;
    va_start(args, format);
    cdbgp_text_vprintf(&msg.text, format, args);
    va_end(args);
    cdbgp_text_printf(&msg.text, "\n");
    return cdbgp_message_send(&msg);
}

/* A message alone (no header) on one channel. */
static int cdbgp_print_plain(int channel, const char *format, va_list args)
{
    cdbgp_message msg;
    int status = cdbgp_message_begin(&msg, channel);
    if (status != 0)
        return status;
    cdbgp_text_vprintf(&msg.text, format, args);
    return cdbgp_message_send(&msg);
}

int cdbg_print_error_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int status = cdbgp_print_plain(CDBG_CHANNEL_ERROR, format, args);
    va_end(args);
    return status;
}

int cdbg_print_info_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int status = cdbgp_print_plain(CDBG_CHANNEL_INFO, format, args);
    va_end(args);
    return status;
}

int cdbg_print_module_info(const char *module, const char *format, ...)
{
    cdbgp_message msg;
    int status = cdbgp_message_begin(&msg, CDBG_CHANNEL_INFO);
    if (status != 0)
        return status;
    char thread[16];
    cdbgp_thread_name(thread);
    cdbgp_text_printf(&msg.text, "(%s) %s:", thread, cdbgp_text_or_empty(module));
    va_list args;
    va_start(args, format);
    cdbgp_text_vprintf(&msg.text, format, args);
    va_end(args);
    return cdbgp_message_send(&msg);
}

/* ---- bulk messages ---- */

/* The one open bulk message and the thread that opened it; guarded by the
 * bulk-message mutex. Other threads' begins wait on `cdbgp_spew_free` until
 * it is sent, so a message is only ever written by the thread that opened it
 * and nobody spins on channel 3's single slot. */
static pthread_mutex_t cdbgp_spew_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cdbgp_spew_free = PTHREAD_COND_INITIALIZER;
static int cdbgp_spew_open;
static pthread_t cdbgp_spew_owner;
static uint32_t cdbgp_spew_waiting;
static cdbgp_message cdbgp_spew;

/* Under the bulk-message mutex: whether the calling thread has the open
 * bulk message. */
static int cdbgp_spew_is_mine(void)
{
    return cdbgp_spew_open && pthread_equal(cdbgp_spew_owner, pthread_self());
}

void cdbgp_spew_reset(void)
{
    pthread_mutex_lock(&cdbgp_spew_mutex);
    cdbgp_spew_open = 0;
    pthread_cond_broadcast(&cdbgp_spew_free);
    pthread_mutex_unlock(&cdbgp_spew_mutex);
}

uint32_t cdbgp_spew_waiters(void)
{
    pthread_mutex_lock(&cdbgp_spew_mutex);
    uint32_t waiting = cdbgp_spew_waiting;
    pthread_mutex_unlock(&cdbgp_spew_mutex);
    return waiting;
}

int cdbg_spew_begin(void)
{
    int status = cdbg_init();
    if (status != 0)
        return status;
    pthread_mutex_lock(&cdbgp_spew_mutex);
    if (cdbgp_spew_is_mine()) {
        /* Waiting would never end: only this thread's end frees the slot. */
        pthread_mutex_unlock(&cdbgp_spew_mutex);
        return 3;
    }
    cdbgp_spew_waiting++;
    while (cdbgp_spew_open)
        pthread_cond_wait(&cdbgp_spew_free, &cdbgp_spew_mutex);
    cdbgp_spew_waiting--;
    status = cdbgp_message_begin(&cdbgp_spew, CDBG_CHANNEL_SPEW);
    if (status == 0) {
        cdbgp_spew_open = 1;
        cdbgp_spew_owner = pthread_self();
    }
    pthread_mutex_unlock(&cdbgp_spew_mutex);
    return status;
}

int cdbg_spew_printf(const char *format, ...)
{
    int status = 0;
    pthread_mutex_lock(&cdbgp_spew_mutex);
    if (!cdbgp_spew_is_mine()) {
        status = 3;
    } else {
        va_list args;
        va_start(args, format);
        cdbgp_text_vprintf(&cdbgp_spew.text, format, args);
        va_end(args);
    }
    pthread_mutex_unlock(&cdbgp_spew_mutex);
    return status;
}

int cdbg_spew_end(void)
{
    int status = 3;
    pthread_mutex_lock(&cdbgp_spew_mutex);
    if (cdbgp_spew_is_mine()) {
        status = cdbgp_message_send(&cdbgp_spew);
        cdbgp_spew_open = 0;
        pthread_cond_signal(&cdbgp_spew_free);
    }
    pthread_mutex_unlock(&cdbgp_spew_mutex);
    return status;
}

/* ---- module step ---- */

int cdbgp_print_init(void)
{
    int status = cdbgp_channel_init();
    if (status != 0) {
        cdbgp_print_direct("INIT", "CDBG", CDBGP_PRINT_LOCATION(266), "cdbgp_print_init",
                           "Initialization of CDBG channels failed (%d)", status);
        return status;
    }
    for (int channel = 0; channel < CDBG_CHANNEL_COUNT; ++channel) {
        status = cdbgp_channel_open(channel);
        if (status != 0) {
            cdbgp_print_direct("INIT", "CDBG", CDBGP_PRINT_LOCATION(256), "cdbgp_print_init",
                               "Initialization of CDBG channel %d failed (%d)", channel, status);
            while (channel-- > 0)
                cdbgp_channel_close(channel);
            cdbgp_channel_shared_close();
            return status;
        }
    }
    cdbgp_spew_reset();
    return 0;
}

void cdbgp_print_term(void)
{
    for (int channel = CDBG_CHANNEL_COUNT; channel-- > 0;)
        cdbgp_channel_close(channel);
    cdbgp_channel_shared_close();
}
