/* What the debug module's files share.
 *
 * Lock order: static mutex 1 (bring-up and teardown), then static mutex 2
 * (owner test, held briefly), then a sub-module's own mutex. Sub-module
 * mutexes are never nested, except on the print path: the bulk-message
 * mutex, then a channel's wide-buffer mutex, then a destination mutex, then
 * the ring's publication or release mutex. */
#ifndef ZUNO_CDBG_PRIV_H
#define ZUNO_CDBG_PRIV_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "cdbg/zuno_cdbg.h"
#include "cmar/zuno_cmar_ring.h"

/* Sub-module steps, in bring-up order; each returns 0 or a status. */
int cdbgp_env_init(void);
void cdbgp_env_term(void);
int cdbgp_control_init(void);
void cdbgp_control_term(void);
int cdbgp_print_init(void);
void cdbgp_print_term(void);
int cdbgp_failure_init(void);
void cdbgp_failure_term(void);

/* Settings without the bring-up (used while the module comes up). */
int cdbgp_env_get_string(const char *name, char *buffer, size_t size);
/* The configuration file path of the last fill ("" before the first). */
const char *cdbgp_env_config_path(void);

/* Bounded text writer: formats piece by piece into a fixed buffer and marks
 * a cut or failed text when finished. */
struct cdbgp_text {
    char *buffer;
    size_t used;      /* characters stored, excluding the NUL */
    size_t remaining; /* bytes left after `used`, including the NUL's */
    size_t size;
    int32_t total;    /* full formatted length; negative after a format error */
};

#define CDBGP_MARKER_TRUNCATED "\n***MESSAGE TRUNCATED***\n"
#define CDBGP_MARKER_FORMAT_ERROR "\n***FORMATTING ERROR***\n"

void cdbgp_text_init(cdbgp_text *text, char *buffer, size_t size);
void cdbgp_text_printf(cdbgp_text *text, const char *format, ...) CDBG_PRINTF(2, 3);
void cdbgp_text_vprintf(cdbgp_text *text, const char *format, va_list args)
    CDBG_PRINTF(2, 0);
/* Appends the marker the text needs (if any); returns the text length. */
size_t cdbgp_text_finish(cdbgp_text *text);
/* Puts `marker` and a NUL after the first `length` characters in `buffer`
 * (`size` bytes, not 0), or over the end of the buffer when they do not fit
 * there, keeping as much of the marker's beginning as a buffer shorter than
 * it holds; returns the new text length. */
size_t cdbgp_place_marker(char *buffer, size_t size, size_t length, const char *marker);

/* A start-up message straight to the standard error stream, with the report
 * layout, bypassing the channels. */
void cdbgp_print_direct(const char *severity, const char *module, const char *location,
                        const char *function, const char *format, ...) CDBG_PRINTF(5, 6);

/* Destinations: one bit each. */
enum {
    CDBGP_DEST_STDOUT = 1,
    CDBGP_DEST_STDERR = 2,
    CDBGP_DEST_FILE = 4,
    CDBGP_DEST_TEST_FILE = 8,
    CDBGP_DEST_COUNT = 4,
};

/* Destination word bits. */
enum {
    CDBGP_DEST_MODE_MASK = 3,   /* 0 text as written, 1 lines end with CR LF */
    CDBGP_DEST_HAS_MUTEX = 4,
    CDBGP_DEST_SHARED = 8,      /* one for all channels; writes hold its mutex */
};

struct cdbgp_channel_row {
    uint32_t log2_slots;
    uint64_t slot_size;
    uint64_t wide_size;
    uint32_t dests;
    const char *file_name;
};

extern const uint32_t cdbgp_dest_words[CDBGP_DEST_COUNT];
/* Destination bits by line-ending mode (index = mode), derived from the
 * destination words when the channels come up. */
extern uint32_t cdbgp_mode_mask[4];
extern const cdbgp_channel_row cdbgp_channel_rows[CDBG_CHANNEL_COUNT];

struct cdbgp_dest_set {
    uint32_t requested;
    uint32_t opened;
    FILE *stream[CDBGP_DEST_COUNT];
    pthread_mutex_t mutex[CDBGP_DEST_COUNT];
    const char *file_name;
    int channel;
};

struct cdbg_channel {
    cdbgp_dest_set own;
    cdbgp_dest_set *shared;
    uint32_t shared_mask;
    cmar_ring ring;
    uint64_t slot_size;
    uint64_t wide_size;
    pthread_mutex_t wide_mutex;
    char *wide;
};

/* Channel bring-up: the shared destination set, then each channel (its own
 * destinations, ring and wide buffer); close undoes one channel, shared
 * close the shared set. Statuses 0, 2 or 3. */
int cdbgp_channel_init(void);
int cdbgp_channel_open(int channel);
void cdbgp_channel_close(int channel);
void cdbgp_channel_shared_close(void);
/* The channel's record (channel below CDBG_CHANNEL_COUNT). */
cdbg_channel *cdbgp_channel_get(int channel);
/* Claims a slot for a message, dropping the oldest published one if the
 * ring is full; never fails. */
cmar_ring_slot *cdbgp_channel_acquire_slot(cdbg_channel *channel, uint64_t *slot_size);
/* Sends the slot's text (length including the NUL, negative after a format
 * error) to the channel's destinations and commits the slot: 0 or 3. */
int cdbgp_channel_write(cdbg_channel *channel, cmar_ring_slot *slot, int64_t length);
/* Copies `text` into `out` with every newline turned into CR LF, as far as
 * `size` allows, ending in CR LF; returns the output length. */
size_t cdbgp_crlf_convert(char *out, size_t size, const char *text, size_t length);
/* Forgets the open bulk message. */
void cdbgp_spew_reset(void);
/* Threads waiting in cdbg_spew_begin for the open bulk message to be sent. */
uint32_t cdbgp_spew_waiters(void);

/* The calling thread's name (empty if it cannot be read); 16 bytes. */
void cdbgp_thread_name(char name[16]);

#endif
