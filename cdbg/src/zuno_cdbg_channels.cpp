/* Debug output channels and their destinations, and the bounded file opener.
 *
 * Each message is built in its own slot of the channel's ring, so messages
 * from different threads never share a buffer; shared destinations hold
 * their mutex for a whole message so lines do not interleave. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdbg/src/zuno_cdbg_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/zuno_cutils_defs.h"

// The argument is turned into text as written, so a report shows the number given at the call, for
// example "line: 571", wherever the call stands.
#define CDBGP_CHANNELS_LOCATION(line) "In file: cdbg/src/zuno_cdbg_channels  line: " #line

/* Destination words, in bit order: standard output, standard error, named
 * file, test file. */
const uint32_t cdbgp_dest_words[CDBGP_DEST_COUNT] = { 0xc, 0xc, 0x4, 0xd };

// Indexed by channel number, so the row order is part of the interface. The ring takes its slot
// size and slot count from the row. A wide size of 0 means the channel gets no wide buffer and no
// wide mutex.
const cdbgp_channel_row cdbgp_channel_rows[CDBG_CHANNEL_COUNT] = {
    { 4, 512, 0, CDBGP_DEST_STDOUT, "zuno.out" },
    { 4, 512, 0, CDBGP_DEST_STDERR, "zuno.warn" },
    { 4, 512, 0, CDBGP_DEST_STDERR, "zuno.err" },
    { 0, 2048, 2252, CDBGP_DEST_STDOUT, "zuno.spew" },
};

static const char cdbgp_test_file_name[] = "zuno_this_file_is_for_testing_purposes_only.out";

// Bounds converted text on channels without a wide buffer. One byte goes to the terminator,
// leaving 562 characters: a full 512-byte slot holds 511, so up to 51 newlines can grow to two
// characters before text is cut.
enum { CDBGP_CRLF_STACK_SIZE = 563 };

/* Only modes 0 and 1 exist; the other two words stay empty. */
uint32_t cdbgp_mode_mask[4];
// One set serves all channels. It has to be opened by cdbgp_channel_init before any
// cdbgp_channel_open, which subtracts its requested bits and keeps a pointer to it.
static cdbgp_dest_set cdbgp_shared;
static cdbg_channel cdbgp_channels[CDBG_CHANNEL_COUNT];
static FILE *cdbgp_stdout_stream;
static FILE *cdbgp_stderr_stream;

// The index is not checked; callers must pass 0 to CDBG_CHANNEL_COUNT - 1. The result points into
// static storage and must not be freed.
cdbg_channel *cdbgp_channel_get(int channel)
{
    return &cdbgp_channels[channel];
}

/* ---- destination sets ---- */

static void cdbgp_dest_set_open(cdbgp_dest_set *set, uint32_t requested)
{
    set->requested = requested;
    set->opened = 0;
    for (int d = CDBGP_DEST_COUNT; d-- > 0;) {
        uint32_t bit = 1u << d;
        if ((requested & bit) == 0)
            continue;
        FILE *stream = NULL;
        switch (bit) {
        case CDBGP_DEST_TEST_FILE:
            stream = fopen(cdbgp_test_file_name, "w");
            break;
        case CDBGP_DEST_FILE:
            if (set->file_name == NULL ||
                cdbg_file_open(&stream, CDBG_FILE_KIND_OUTPUT, set->file_name,
                               CDBG_FILE_MODE_WRITE) != 0)
                stream = NULL;
            break;
        case CDBGP_DEST_STDERR:
            // Standard streams are borrowed: the pointer is fetched on first use and kept, and
            // cdbgp_dest_set_close flushes it without closing it.
            if (cdbgp_stderr_stream == NULL)
                cdbgp_stderr_stream = stderr;
            stream = cdbgp_stderr_stream;
            break;
        default:
            if (cdbgp_stdout_stream == NULL)
                cdbgp_stdout_stream = stdout;
            stream = cdbgp_stdout_stream;
            break;
        }
        if (stream == NULL)
            continue;
        // A destination whose mutex cannot be created counts as not opened. Only streams opened
        // above are closed here, because stdout and stderr belong to the whole process.
        if ((cdbgp_dest_words[d] & CDBGP_DEST_HAS_MUTEX) != 0 &&
            pthread_mutex_init(&set->mutex[d], NULL) != 0) {
            if (bit == CDBGP_DEST_TEST_FILE || bit == CDBGP_DEST_FILE)
                fclose(stream);
            continue;
        }
        set->stream[d] = stream;
        set->opened |= bit;
    }
}

// Undoes only what `opened` records, so a partly opened set is handled too. Clearing `opened` at
// the end makes a second call do nothing. No thread may still be writing, as the mutexes are
// destroyed.
static void cdbgp_dest_set_close(cdbgp_dest_set *set)
{
    for (int d = CDBGP_DEST_COUNT; d-- > 0;) {
        uint32_t bit = 1u << d;
        if ((set->opened & bit) == 0)
            continue;
        if ((cdbgp_dest_words[d] & CDBGP_DEST_HAS_MUTEX) != 0)
            pthread_mutex_destroy(&set->mutex[d]);
        if (bit == CDBGP_DEST_TEST_FILE || bit == CDBGP_DEST_FILE)
            fclose(set->stream[d]);
        else
            fflush(set->stream[d]);
        set->stream[d] = NULL;
    }
    set->opened = 0;
}

/* Writes `length` - 1 characters of `text` to the destinations of `mask`
 * that the set opened: 0, or 3 after the first failed write (the others are
 * still written). */
static int cdbgp_dest_set_write(cdbgp_dest_set *set, uint32_t mask, const char *text,
                                size_t length)
{
    // `length` counts the terminator, so it must be at least 1; 0 would wrap around in the
    // subtraction below.
    int status = 0;
    for (int d = CDBGP_DEST_COUNT; d-- > 0;) {
        uint32_t bit = 1u << d;
        if ((mask & set->opened & bit) == 0)
            continue;
        // Locking follows the shared flag while creation follows the has-mutex flag, so a
        // destination word that sets the first must set the second as well.
        int locked = (cdbgp_dest_words[d] & CDBGP_DEST_SHARED) != 0;
        if (locked)
            pthread_mutex_lock(&set->mutex[d]);
        FILE *stream = set->stream[d];
        int ok;
        // fputs stops at the terminator instead of using `length`, so the text must have its NUL
        // at length - 1 for both branches to write the same characters.
        if (bit == CDBGP_DEST_TEST_FILE)
            ok = fputs(text, stream) >= 0;
        else
            ok = fwrite(text, 1, length - 1, stream) == length - 1;
        // Flushing inside the lock pushes the whole message out before another thread's begins,
        // and turns a failure that buffering would hide into a status.
        if (fflush(stream) != 0)
            ok = 0;
        if (locked)
            pthread_mutex_unlock(&set->mutex[d]);
        if (!ok && status == 0)
            status = 3;
    }
    return status;
}

/* ---- channels ---- */

int cdbgp_channel_init(void)
{
    memset(cdbgp_mode_mask, 0, sizeof(cdbgp_mode_mask));
    uint32_t eligible = 0;
    for (int d = 0; d < CDBGP_DEST_COUNT; ++d) {
        cdbgp_mode_mask[cdbgp_dest_words[d] & CDBGP_DEST_MODE_MASK] |= 1u << d;
        if ((cdbgp_dest_words[d] & CDBGP_DEST_SHARED) != 0)
            eligible |= 1u << d;
    }
    memset(&cdbgp_shared, 0, sizeof(cdbgp_shared));
    uint32_t all = 0;
    // Counting down lets the lowest-numbered row win when several rows use the same file
    // destination, since later passes overwrite the earlier choice.
    for (int c = CDBG_CHANNEL_COUNT; c-- > 0;) {
        const cdbgp_channel_row &row = cdbgp_channel_rows[c];
        if ((row.dests & CDBGP_DEST_FILE) != 0)
            cdbgp_shared.file_name = row.file_name;
        if ((row.dests & CDBGP_DEST_TEST_FILE) != 0)
            cdbgp_shared.channel = c;
        all |= row.dests;
    }
    // A destination is opened here only if its word allows sharing and at least one channel row
    // uses it.
    uint32_t requested = eligible & all;
    cdbgp_dest_set_open(&cdbgp_shared, requested);
    // A destination that fails is reported but does not fail the bring-up; channels simply leave
    // it out of their shared_mask.
    if (cdbgp_shared.opened != requested)
        cdbgp_print_direct("INIT", "CDBG", CDBGP_CHANNELS_LOCATION(571), "cdbgp_channel_init",
                           "Initing shared dests 0x%x: failed to init 0x%x. Some debug output "
                           "may not appear due to this",
                           requested, requested & ~cdbgp_shared.opened);
    return 0;
}

// Call this after the channels are done: each keeps a pointer to this set and its own copy of the
// opened bits.
void cdbgp_channel_shared_close(void)
{
    cdbgp_dest_set_close(&cdbgp_shared);
}

// Returns 0, or 3 with everything this call opened undone, so cdbgp_channel_close must not follow
// a failure.
int cdbgp_channel_open(int index)
{
    const cdbgp_channel_row &row = cdbgp_channel_rows[index];
    cdbg_channel *channel = &cdbgp_channels[index];
    memset(&channel->own, 0, sizeof(channel->own));
    channel->wide = NULL;

    // Subtracts what was requested, not what was opened. A shared destination that failed is
    // therefore not opened a second time as a private one, and no destination is in both sets.
    uint32_t own = row.dests & ~cdbgp_shared.requested;
    channel->own.file_name = row.file_name;
    channel->own.channel = index;
    cdbgp_dest_set_open(&channel->own, own);
    if (channel->own.opened != own)
        cdbgp_print_direct("INIT", "CDBG", CDBGP_CHANNELS_LOCATION(648), "cdbgp_channel_open",
                           "Initing dest bitpattern 0x%x for channel %d: failed dests bitpattern "
                           "is 0x%x. Some debug output may not appear from this channel.",
                           own, index, own & ~channel->own.opened);
    channel->shared = &cdbgp_shared;
    channel->shared_mask = row.dests & cdbgp_shared.opened;
    channel->slot_size = row.slot_size;
    channel->wide_size = row.wide_size;

    if (cmar_ring_init(&channel->ring, row.slot_size, row.log2_slots) != 0) {
        cdbgp_dest_set_close(&channel->own);
        return 3;
    }
    // A non-NULL `wide` is the sign, for the write and close paths, that wide_mutex exists. It is
    // reset to NULL if the mutex cannot be created.
    if (row.wide_size != 0) {
        channel->wide = (char *)malloc((size_t)row.wide_size);
        if (channel->wide == NULL || pthread_mutex_init(&channel->wide_mutex, NULL) != 0) {
            free(channel->wide);
            channel->wide = NULL;
            cmar_ring_term(&channel->ring);
            cdbgp_dest_set_close(&channel->own);
            return 3;
        }
    }
    return 0;
}

// Needs a channel that opened successfully and has no writer left, because the ring, the wide
// buffer and the mutexes go away here.
void cdbgp_channel_close(int index)
{
    cdbg_channel *channel = &cdbgp_channels[index];
    cmar_ring_term(&channel->ring);
    if (channel->wide != NULL) {
        pthread_mutex_destroy(&channel->wide_mutex);
        free(channel->wide);
        channel->wide = NULL;
    }
    cdbgp_dest_set_close(&channel->own);
}

// Does not return until it has a slot. The caller fills it and hands it to cdbgp_channel_write,
// which commits it; a slot never committed stays out of use for the other writers.
cmar_ring_slot *cdbgp_channel_acquire_slot(cdbg_channel *channel, uint64_t *slot_size)
{
    *slot_size = channel->slot_size;
    for (;;) {
        cmar_ring_slot *slot = cmar_ring_acquire_write(&channel->ring);
        if (slot != NULL)
            return slot;
        /* Full: drop the oldest message kept in memory. When every slot is
         * still being written, wait for one of the writers to commit. */
        cmar_ring_slot *oldest = cmar_ring_acquire_read(&channel->ring);
        // Releasing the slot unread loses only the copy in memory: cdbgp_channel_write sends a
        // message to its destinations before committing it.
        if (oldest != NULL)
            cmar_ring_release_read(&channel->ring, oldest);
        else
            sched_yield();
    }
}

/* Makes the `length` characters in `text` (a buffer of `size` bytes) end
 * with a newline: appended when there is room, else over the last one. */
static size_t cdbgp_end_with_newline(char *text, size_t size, size_t length)
{
    // With size 512, length 510 gets its newline at index 510 and returns 511, while length 511
    // has no room, so the character at index 510 is replaced and 511 is returned. Empty text
    // becomes a lone newline if the buffer has at least two bytes.
    if (length != 0 && text[length - 1] == '\n')
        return length;
    if (length + 1 < size) {
        text[length++] = '\n';
        text[length] = '\0';
    } else if (length != 0) {
        text[length - 1] = '\n';
    }
    return length;
}

// Returns the number of characters written without the terminator. A buffer below 3 bytes cannot
// hold "\r\n" and the NUL, so it is left untouched and 0 is returned.
size_t cdbgp_crlf_convert(char *out, size_t size, const char *text, size_t length)
{
    if (size < 3)
        return 0;
    size_t j = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            // Room is checked for both characters plus the terminator, so a pair is never split at
            // the end of the buffer.
            if (j + 2 >= size)
                break;
            out[j++] = '\r';
            out[j++] = '\n';
        } else {
            if (j + 1 >= size)
                break;
            out[j++] = text[i];
        }
    }
    // Cut text still has to end its line. With size 5 and "abcdef", the loop stops at j = 4; j
    // then goes back to 2 and the result is "ab\r\n" with length 4.
    if (j < 2 || out[j - 2] != '\r' || out[j - 1] != '\n') {
        if (j + 2 >= size)
            j = size - 3;
        out[j++] = '\r';
        out[j++] = '\n';
    }
    out[j] = '\0';
    return j;
}

// Takes over the slot, finishes its text, writes it to every open destination and commits it.
// Returns 0 or the first failure; later destinations are still tried.
int cdbgp_channel_write(cdbg_channel *channel, cmar_ring_slot *slot, int64_t length)
{
    char *text = (char *)slot->data;
    size_t size = (size_t)channel->slot_size;
    size_t n;
    // `length` is the formatter's result including the terminator. In a 512-byte slot, 512 means
    // 511 characters that fit, 513 means the text was cut, a negative value means formatting
    // failed, and 0 means empty text.
    if (length < 0)
        n = cdbgp_place_marker(text, size, cutils_cstr_strnlen(text, size - 1),
                               CDBGP_MARKER_FORMAT_ERROR);
    else if ((uint64_t)length > size)
        n = cdbgp_place_marker(text, size, size - 1, CDBGP_MARKER_TRUNCATED);
    else
        n = cutils_cstr_strnlen(text, length != 0 ? (size_t)length - 1 : 0);
    text[n] = '\0';
    n = cdbgp_end_with_newline(text, size, n);

    int status = 0;
    // The shared and own bits do not overlap, so each destination is reached by exactly one of the
    // two write calls below.
    uint32_t reachable = channel->shared_mask | channel->own.opened;
    uint32_t plain = cdbgp_mode_mask[0] & reachable;
    uint32_t crlf = cdbgp_mode_mask[1] & reachable;
    int result;

    if (plain != 0) {
        const char *out = text;
        size_t out_length = n;
        if (channel->wide != NULL) {
            // The wide buffer is one per channel, while slots are one per message, so it stays
            // locked until both writes have finished with it. The order is wide_mutex first, then
            // a destination's mutex.
            pthread_mutex_lock(&channel->wide_mutex);
            size_t wide_size = (size_t)channel->wide_size;
            // The copy may be shorter than the message if the wide buffer is smaller, which is why
            // the newline is enforced again on the copy.
            out_length = n < wide_size - 1 ? n : wide_size - 1;
            memcpy(channel->wide, text, out_length);
            channel->wide[out_length] = '\0';
            out_length = cdbgp_end_with_newline(channel->wide, wide_size, out_length);
            out = channel->wide;
        }
        // The extra 1 accounts for the terminator, which cdbgp_dest_set_write takes off again.
        result = cdbgp_dest_set_write(channel->shared, plain & channel->shared_mask, out,
                                      out_length + 1);
        if (status == 0)
            status = result;
        result = cdbgp_dest_set_write(&channel->own, plain & channel->own.opened, out,
                                      out_length + 1);
        if (status == 0)
            status = result;
        if (channel->wide != NULL)
            pthread_mutex_unlock(&channel->wide_mutex);
    }

    if (crlf != 0) {
        // A stack buffer is private to this thread and needs no lock; the wide buffer replaces it
        // when the channel has one.
        char stack[CDBGP_CRLF_STACK_SIZE];
        char *out = stack;
        size_t out_size = sizeof(stack);
        if (channel->wide != NULL) {
            pthread_mutex_lock(&channel->wide_mutex);
            out = channel->wide;
            out_size = (size_t)channel->wide_size;
        }
        size_t out_length = cdbgp_crlf_convert(out, out_size, text, n);
        result = cdbgp_dest_set_write(channel->shared, crlf & channel->shared_mask, out,
                                      out_length + 1);
        if (status == 0)
            status = result;
        result = cdbgp_dest_set_write(&channel->own, crlf & channel->own.opened, out,
                                      out_length + 1);
        if (status == 0)
            status = result;
        if (channel->wide != NULL)
            pthread_mutex_unlock(&channel->wide_mutex);
    }

    // The commit comes last because another thread may drop or reuse the slot afterwards, and
    // `text` points into it. It also happens after a failed write, so the slot returns to the
    // ring.
    cmar_ring_commit_write(&channel->ring, slot);
    return status;
}

/* ---- file opener ---- */

/* A plain name stays inside the directory it is opened in. */
static int cdbgp_file_name_is_plain(const char *name)
{
    size_t length = strlen(name);
    if (length == 0 || name[length - 1] == '.' || name[length - 1] == '/')
        return 0;
    if (strpbrk(name, "\\:*?\"<>|") != NULL)
        return 0;
    if (strstr(name, "./") != NULL || strstr(name, "..") != NULL || strstr(name, "//") != NULL)
        return 0;
    return 1;
}

// Returns 0 with an open stream that the caller must fclose, or 1 with *stream left as it was.
// `mode` indexes the table below, so its order must match the CDBG_FILE_MODE values.
int cdbg_file_open(FILE **stream, int kind, const char *name, int mode)
{
    static const char *const modes[] = { "rb", "wb", "ab" };
    if (stream == NULL || name == NULL || mode < 0 || mode >= (int)ARRAY_SIZE(modes))
        return 1;

    const char *directory = NULL;
    switch (kind) {
    case CDBG_FILE_KIND_CURRENT_DIR:
    case CDBG_FILE_KIND_OUTPUT:
        if (!cdbgp_file_name_is_plain(name))
            return 1;
        directory = ".";
        break;
    case CDBG_FILE_KIND_CONFIG: {
        const char *config = cdbgp_env_config_path();
        size_t config_length = strlen(config);
        // The name must begin with the configured path. An empty path is refused first, because
        // comparing zero characters would match any name.
        if (config_length == 0 || strncmp(name, config, config_length) != 0)
            return 1;
        break;
    }
    case CDBG_FILE_KIND_ANY:
        break;
    default:
        return 1;
    }

    // With the "./" prefix, 509 characters of name still fit beside the terminator.
    char path[512];
    int length = directory != NULL
                     ? cutils_cstr_snprintf(path, sizeof(path), "%s/%s", directory, name)
                     : cutils_cstr_snprintf(path, sizeof(path), "%s", name);
    if (length < 0 || (size_t)length >= sizeof(path))
        return 1; /* never open a cut path */

    if (mode == CDBG_FILE_MODE_READ) {
        /* Only a regular file is read: a FIFO, a terminal or a device such as
         * /dev/zero could block the open or never end, hanging the host
         * process on its settings. Opening without blocking lets the type be
         * checked before anything is read. */
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 1;
        struct stat st;
        int flags = fcntl(fd, F_GETFL);
        FILE *file = NULL;
        // The type is read from the descriptor, so the file checked is the file opened. O_NONBLOCK
        // was needed only for the open and is removed before the stream is handed out.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            file = fdopen(fd, modes[mode]);
        // Until fdopen succeeds the descriptor is still owned here and must be closed by hand;
        // afterwards fclose on the stream does it.
        if (file == NULL) {
            close(fd);
            return 1;
        }
        *stream = file;
        return 0;
    }

    FILE *file = fopen(path, modes[mode]);
    if (file == NULL)
        return 1;
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(file);
        return 1;
    }
    *stream = file;
    return 0;
}

// With 100 bytes in the file and the position at 30, the result is 70. A result of 0 can mean the
// end of the file or a failure, such as a stream that cannot report its position.
uint64_t cdbg_file_remaining_size(FILE *stream)
{
    struct stat st;
    if (stream == NULL || fstat(fileno(stream), &st) != 0)
        return 0;
    long position = ftell(stream);
    // A position past the end, possible after a seek or when the file shrinks, would wrap the
    // unsigned subtraction into a huge size.
    if (position < 0 || (uint64_t)position > (uint64_t)st.st_size)
        return 0;
    return (uint64_t)st.st_size - (uint64_t)position;
}
