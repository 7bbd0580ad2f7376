/* Hardware-counter sampling: the counter-name message, the sampling thread
 * that reads the kernel's counter reader periodically and/or once per
 * frame, the compact sample encoding, and the tool's period variable. */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "cinstr/src/zuno_cinstr_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "osu/zuno_osu.h"

// Samples GPU hardware counters on a background thread and writes the selected ones to a periodic
// or a per-frame stream. Start sends the counter names, derives the block layout from the GPU
// properties and reads periods and masks from the environment; the thread then creates the kernel
// reader, waits for samples, encodes them and hands them back. A shared state word drives that
// loop: the period handler turns SAMPLE back into CONFIGURE to have the reader rebuilt, and
// stopping sets STOP and joins. Each frame puts a tag into a small ring and asks for a dump, whose
// sample the encoder pairs with that tag.
enum {
    CINSTRP_HWC_CONFIGURE = 0,
    CINSTRP_HWC_SAMPLE = 1,
    CINSTRP_HWC_STOP = 2,
    CINSTRP_HWC_NOT_RUNNING = 3,
};

/* Block kinds of the sample layout. */
enum {
    CINSTRP_BLOCK_ABSENT_CORE = 1,
    CINSTRP_BLOCK_JM = 2,
    CINSTRP_BLOCK_TILER = 3,
    CINSTRP_BLOCK_MMU_L2 = 4,
    CINSTRP_BLOCK_CORE = 5,
};

/* Selection masks in the order the tool's start index names them. */
enum { CINSTRP_SEL_JM = 0, CINSTRP_SEL_TILER = 1, CINSTRP_SEL_MMU_L2 = 2, CINSTRP_SEL_CORE = 3 };

// The longest period is bounded by the 32-bit nanosecond interval: 4294967 us * 1000 = 4294967000
// still fits in a uint32_t, one microsecond more would wrap.
enum { CINSTRP_RING = 16, CINSTRP_READER_BUFFERS = 16, CINSTRP_MAX_PERIOD_US = 4294967 };

// One raw table row; the text holds a decimal counter index, a blank and the counter's name, and
// is checked only when it is parsed.
struct cinstrp_hwc_name_row {
    uint32_t block;
    const char *text;
};

static const cinstrp_hwc_name_row cinstrp_hwc_names[] = {
#define CINSTRP_HWC_NAME(block, text) { block, text },
#include "cinstr/src/zuno_cinstr_hwc_names.def"
#undef CINSTRP_HWC_NAME
};

/* Serialises start, stop and the period handler. */
static pthread_mutex_t cinstrp_hwc_control = PTHREAD_MUTEX_INITIALIZER;
/* Guards the reader against replacement while a frame asks for a dump. */
static pthread_mutex_t cinstrp_hwc_reader_mutex = PTHREAD_MUTEX_INITIALIZER;

// The one sampler instance. Start, stop and the period handler change it under the control mutex;
// the sampling thread never takes that mutex, which is why it can be joined while the mutex is
// held.
static struct {
    bool started;
    base_context *ctx;
    // Owned heap array; entry b gives the kind of the 256 bytes (64 counters of 4 bytes) at offset
    // b * 256 of a sample.
    uint8_t *blocks;
    uint32_t block_count;
    // STOP means either that an end was requested or that the thread left by itself; in both cases
    // it still has to be joined. Only NOT_RUNNING means that there is no thread to join.
    uint32_t state; /* atomic */
    uint32_t ready; /* atomic: a reader is set up and the thread samples */
    uint32_t ring[CINSTRP_RING];
    // The slot the next frame fills. When it equals the read index the ring is full, so at most 15
    // of the 16 slots hold waiting tags.
    uint32_t ring_write; /* atomic */
    uint32_t ring_read;  /* atomic: the last tag taken */
    cinstr_stream *periodic_stream;
    cinstr_stream *frame_stream;
    int32_t period_us;
    uint32_t periodic_on;
    uint32_t frame_on;
    // Indexed by the CINSTRP_SEL_ values, not by block kind; bit j selects counter j of that
    // block.
    uint64_t masks[4];
    int32_t timeout_ms;
    // Entries one message carries under the current masks; the encoder sizes its reservation from
    // it.
    uint32_t entry_count;
    base_hwc_reader *reader;
    osup_sync_object reader_ready;
    pthread_t thread;
} cinstrp_hwc;

/* ---- Counter names ------------------------------------------------------ */

struct cinstrp_hwc_name {
    char name[49];
    uint16_t code;
    bool valid;
};

/* An entry is a counter when its index parses completely and its name has
 * at least two characters and is not reserved. */
static cinstrp_hwc_name cinstrp_hwc_parse_name(const cinstrp_hwc_name_row &row)
{
    // Starts out with valid false, so each early return below rejects the row.
    cinstrp_hwc_name n = {};
    const char *blank = strchr(row.text, ' ');
    size_t index_len = blank ? (size_t)(blank - row.text) : strlen(row.text);
    // Three digits and the terminating zero; a longer index is refused before the copy.
    char index_text[4] = {};
    uint32_t index;
    char *end = nullptr;
    if (!blank || index_len == 0 || index_len > 3)
        return n;
    memcpy(index_text, row.text, index_len);
    // The end check refuses trailing characters such as "1x", and the limit keeps the index within
    // its block's 64 codes.
    if (cutils_cstr_strtou32(&index, index_text, &end, 10) != 0 || *end != 0 || index >= 64)
        return n;
    const char *name = blank + 1;
    if (strlen(name) < 2 || strcmp(name, "<RESERVED>") == 0)
        return n;
    cutils_cstr_strncpy(n.name, sizeof(n.name), name, sizeof(n.name) - 1);
    // Each block owns 64 consecutive codes: index 5 of block 2 becomes 2 * 64 + 5 = 133.
    n.code = (uint16_t)(row.block * 64 + index);
    n.valid = true;
    return n;
}

// Works in two passes over the same table, first adding up the size and then writing. Both passes
// must accept the same rows, or the message would not fill its reservation exactly. When no buffer
// can be reserved the names are left out and the result is still 0.
static int cinstrp_hwc_send_names(void)
{
    uint64_t size = 0;
    for (const cinstrp_hwc_name_row &row : cinstrp_hwc_names) {
        cinstrp_hwc_name n = cinstrp_hwc_parse_name(row);
        // A u16 code, a u32 text length, the characters and their zero: a six-character name takes
        // 2 + 4 + 6 + 1 = 13 bytes.
        if (n.valid)
            size += 2 + 4 + strlen(n.name) + 1;
    }
    cinstr_stream *stream;
    int status = cinstr_stream_create(&stream, CINSTR_STREAM_HWC_NAMES, 0);
    if (status != 0)
        return status;
    if (uint8_t *p = static_cast<uint8_t *>(cinstr_stream_reserve(stream, size))) {
        for (const cinstrp_hwc_name_row &row : cinstrp_hwc_names) {
            cinstrp_hwc_name n = cinstrp_hwc_parse_name(row);
            if (!n.valid)
                continue;
            p = cinstrp_put_u16(p, n.code);
            p = cinstrp_put_text(p, n.name, (uint32_t)strlen(n.name));
        }
        cinstr_stream_commit(stream);
    }
    cinstr_stream_destroy(stream);
    return 0;
}

/* ---- Layout and encoding ------------------------------------------------ */

/* Job manager, tiler, one MMU/L2 block per L2 slice, then one shader-core
 * block per position up to the highest core of the first core group. */
static int cinstrp_hwc_build_blocks(base_context *ctx)
{
    const base_gpu_props *props = base_get_gpu_props(ctx);
    uint64_t cores = props->core_groups[0].core_mask;
    // The count runs up to the highest set bit, not over the set bits: mask 0b1011 gives 64 - 60 =
    // 4 positions. The zero case is split off because __builtin_clzll is undefined for 0.
    uint32_t positions = cores ? 64u - (uint32_t)__builtin_clzll(cores) : 0u;
    uint32_t count = 2 + props->prop_15 + positions;
    uint8_t *blocks = static_cast<uint8_t *>(malloc(count));
    if (!blocks)
        return 2;
    uint32_t n = 0;
    blocks[n++] = CINSTRP_BLOCK_JM;
    blocks[n++] = CINSTRP_BLOCK_TILER;
    for (uint32_t i = 0; i < props->prop_15; ++i)
        blocks[n++] = CINSTRP_BLOCK_MMU_L2;
    // Gaps in the core mask keep a slot, since block offsets are computed from the position. With
    // one L2 slice and mask 0b1011 the seven blocks are JM, tiler, L2, core, core, absent, core.
    for (uint32_t i = 0; i < positions; ++i)
        blocks[n++] = (cores >> i) & 1 ? CINSTRP_BLOCK_CORE : CINSTRP_BLOCK_ABSENT_CORE;
    cinstrp_hwc.blocks = blocks;
    cinstrp_hwc.block_count = count;
    return 0;
}

// Tells whether the layout has at least one block of this kind, which decides whether the encoder
// emits that kind's merged entries.
static bool cinstrp_hwc_has_block(uint8_t kind)
{
    for (uint32_t i = 0; i < cinstrp_hwc.block_count; ++i)
        if (cinstrp_hwc.blocks[i] == kind)
            return true;
    return false;
}

/* Bit k when any of counters 4k .. 4k + 3 is selected. */
static uint32_t cinstrp_kernel_bitmask(uint64_t mask)
{
    // The reader is given one enable bit per four counters, so it may deliver more than was
    // selected; the encoder filters by the full mask again. Mask 0x21 selects counters 0 and 5 and
    // yields bits 0 and 1, that is 0x3.
    uint32_t bm = 0;
    for (uint32_t k = 0; k < 16; ++k)
        if ((mask >> (4 * k)) & 0xf)
            bm |= 1u << k;
    return bm;
}

// Follows the encoder's output: L2 slices and shader cores are merged, so a selected counter
// counts once however many such blocks exist, and not at all when there are none. Two JM, one
// tiler, one L2 and four core counters give 8 entries.
static uint32_t cinstrp_hwc_entry_count(void)
{
    const uint64_t *m = cinstrp_hwc.masks;
    uint32_t n = (uint32_t)__builtin_popcountll(m[CINSTRP_SEL_JM]) +
                 (uint32_t)__builtin_popcountll(m[CINSTRP_SEL_TILER]);
    if (cinstrp_hwc_has_block(CINSTRP_BLOCK_MMU_L2))
        n += (uint32_t)__builtin_popcountll(m[CINSTRP_SEL_MMU_L2]);
    if (cinstrp_hwc_has_block(CINSTRP_BLOCK_CORE))
        n += (uint32_t)__builtin_popcountll(m[CINSTRP_SEL_CORE]);
    return n;
}

// Writes the six bytes of one entry, a u16 code and a u32 value, and returns the advanced cursor.
static uint8_t *cinstrp_put_entry(uint8_t *p, uint32_t code, uint32_t value)
{
    p = cinstrp_put_u16(p, (uint16_t)code);
    return cinstrp_put_u32(p, value);
}

/* Writes one sample message; false when the buffer does not hold the layout. */
static bool cinstrp_hwc_encode(const base_hwc_sample *sample, cinstr_stream *stream, bool per_frame)
{
    const uint64_t *m = cinstrp_hwc.masks;
    // With nothing selected there is no message to write, which is not a failure: returning false
    // here would end sampling.
    if (!(m[0] | m[1] | m[2] | m[3]))
        return true;
    // Checked before any block is read, since the copies below trust the layout: seven blocks need
    // 7 * 256 = 1792 bytes.
    if ((uint64_t)cinstrp_hwc.block_count * 64 * sizeof(uint32_t) > sample->size)
        return false;
    // The header is a u64 timestamp, plus a u32 frame tag for per-frame samples. Eight entries
    // make 8 + 48 = 56 bytes, or 60 with the tag.
    uint64_t size = (per_frame ? 12 : 8) + 6ull * cinstrp_hwc.entry_count;
    uint8_t *p = static_cast<uint8_t *>(cinstr_stream_reserve(stream, size));
    if (!p)
        return true; /* no buffer: the sample is dropped like any output */
    p = cinstrp_put_u64(p, sample->timestamp);
    if (per_frame) {
        // The index names the last tag taken, so it moves on before the slot is read: from the
        // initial 15 it goes to 0, the first slot a frame fills. The slot cannot be overwritten
        // meanwhile, because a frame refuses to write where the write index equals this one.
        uint32_t read = (__atomic_load_n(&cinstrp_hwc.ring_read, __ATOMIC_ACQUIRE) + 1) % CINSTRP_RING;
        __atomic_store_n(&cinstrp_hwc.ring_read, read, __ATOMIC_RELEASE);
        p = cinstrp_put_u32(p, cinstrp_hwc.ring[read]);
    }
    // Sums are 64 bits wide so that adding several 32-bit counters cannot wrap before the average
    // is taken.
    uint64_t l2_sum[64] = {};
    uint64_t core_sum[64] = {};
    uint32_t cores = 0;
    bool has_l2 = false;
    for (uint32_t b = 0; b < cinstrp_hwc.block_count; ++b) {
        uint32_t values[64];
        memcpy(values, static_cast<const uint8_t *>(sample->data) + (size_t)b * sizeof(values), sizeof(values));
        switch (cinstrp_hwc.blocks[b]) {
        case CINSTRP_BLOCK_JM:
        case CINSTRP_BLOCK_TILER: {
            uint32_t sel = cinstrp_hwc.blocks[b] == CINSTRP_BLOCK_JM ? CINSTRP_SEL_JM : CINSTRP_SEL_TILER;
            for (uint32_t j = 0; j < 64; ++j)
                if ((m[sel] >> j) & 1)
                    p = cinstrp_put_entry(p, sel * 64 + j, values[j]);
            break;
        }
        case CINSTRP_BLOCK_MMU_L2:
            has_l2 = true;
            for (uint32_t j = 0; j < 64; ++j)
                l2_sum[j] += values[j];
            break;
        case CINSTRP_BLOCK_CORE:
            ++cores;
            for (uint32_t j = 0; j < 64; ++j)
                core_sum[j] += values[j];
            break;
        // Absent cores are skipped and not counted, so they do not lower the core average.
        default:
            break;
        }
    }
    // Slices are reported as their sum, cut to 32 bits, under codes 128 to 191.
    if (has_l2)
        for (uint32_t j = 0; j < 64; ++j)
            if ((m[CINSTRP_SEL_MMU_L2] >> j) & 1)
                p = cinstrp_put_entry(p, 128 + j, (uint32_t)l2_sum[j]);
    // Cores are reported as an average under codes 192 to 255, rounded down: 10 and 11 from two
    // cores give 10. The test also prevents a division by zero.
    if (cores)
        for (uint32_t j = 0; j < 64; ++j)
            if ((m[CINSTRP_SEL_CORE] >> j) & 1)
                p = cinstrp_put_entry(p, 192 + j, (uint32_t)(core_sum[j] / cores));
    cinstr_stream_commit(stream);
    cinstr_stream_flush(stream); /* every sample goes out at once */
    return true;
}

/* ---- Sampling thread ---------------------------------------------------- */

static bool cinstrp_hwc_configure(void)
{
    // Runs on the sampling thread after the state has moved to SAMPLE, and rebuilds the reader
    // from the current period and masks. False makes the thread end.
    int32_t period = cinstrp_hwc.period_us;
    uint32_t interval_ns = 0;
    if (period > 0) {
        if (period > CINSTRP_MAX_PERIOD_US)
            period = CINSTRP_MAX_PERIOD_US;
        interval_ns = (uint32_t)period * 1000u;
        /* At least 1 ms: a zero timeout would report every short period as
         * a missed sample. */
        int32_t timeout = (int32_t)((int64_t)period * 16 / 1000);
        // The wait allows sixteen periods: 1000 us gives 16 ms, while 50 us would give 0 and is
        // raised to 1.
        cinstrp_hwc.timeout_ms = timeout > 0 ? timeout : 1;
    } else {
        // Without a period samples come only when frames ask for them, so the wait is very long,
        // about 71 minutes.
        cinstrp_hwc.timeout_ms = CINSTRP_MAX_PERIOD_US;
    }
    // Frames use the reader under this mutex, so none can ask for a dump on the old reader while
    // it is destroyed and replaced.
    pthread_mutex_lock(&cinstrp_hwc_reader_mutex);
    __atomic_store_n(&cinstrp_hwc.ready, 0, __ATOMIC_RELEASE);
    base_hwc_reader_destroy(cinstrp_hwc.reader);
    cinstrp_hwc.reader = nullptr;
    const uint64_t *m = cinstrp_hwc.masks;
    int status = base_hwc_reader_create(&cinstrp_hwc.reader, cinstrp_hwc.ctx, CINSTRP_READER_BUFFERS,
                                        cinstrp_kernel_bitmask(m[CINSTRP_SEL_JM]),
                                        cinstrp_kernel_bitmask(m[CINSTRP_SEL_CORE]),
                                        cinstrp_kernel_bitmask(m[CINSTRP_SEL_TILER]),
                                        cinstrp_kernel_bitmask(m[CINSTRP_SEL_MMU_L2]));
    if (status != 0) {
        cinstrp_hwc.reader = nullptr;
        pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
        cdbg_print_info_message("[HWCF] HWC reader setup in poll thread failed.\n");
        return false;
    }
    osup_sync_object_set_and_broadcast(&cinstrp_hwc.reader_ready);
    // Set only once the reader exists, since frames take this flag as permission to use it.
    __atomic_store_n(&cinstrp_hwc.ready, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
    // Skipped when only frames are sampled; the reader then gets no interval.
    if (interval_ns && base_hwc_reader_set_interval(cinstrp_hwc.reader, interval_ns) != 0) {
        cdbg_print_info_message("[HWCF] Setting sampling period in poll thread failed.\n");
        return false;
    }
    cinstrp_hwc.entry_count = cinstrp_hwc_entry_count();
    return true;
}

/* One sample; false ends sampling. */
static bool cinstrp_hwc_take_sample(void)
{
    base_hwc_sample sample;
    if (base_hwc_reader_wait(cinstrp_hwc.reader, &sample, cinstrp_hwc.timeout_ms) != 0) {
        // Stopping the reader is how other threads wake this wait, so the state tells a requested
        // wake-up from a real failure.
        uint32_t state = __atomic_load_n(&cinstrp_hwc.state, __ATOMIC_ACQUIRE);
        if (state == CINSTRP_HWC_CONFIGURE)
            return true; /* woken to apply a new configuration */
        if (state != CINSTRP_HWC_STOP)
            cdbg_print_info_message("[HWCF] Failed to acquire sample buffer.\n");
        return false;
    }
    if (sample.data && sample.event != 0 && sample.event != 1) {
        cdbg_print_info_message("[HWCF] Unknown HWC event.\n");
        /* The buffer goes back so that the reader can be stopped and reused. */
        base_hwc_reader_release(cinstrp_hwc.reader);
        sample.data = nullptr;
    }
    // Also reached after an unknown event, whose data pointer was cleared above; both cases end
    // sampling.
    if (!sample.data) {
        cdbg_print_info_message("[HWCF] Timeout while waiting for sample buffer.\n");
        return false;
    }
    // Event 0 is a dump a frame asked for and carries a tag, event 1 a periodic sample. One reader
    // delivers both, so the stream is chosen for each sample.
    bool per_frame = sample.event == 0;
    cinstr_stream *stream = per_frame ? cinstrp_hwc.frame_stream : cinstrp_hwc.periodic_stream;
    bool encoded = !stream || cinstrp_hwc_encode(&sample, stream, per_frame);
    if (!encoded)
        cdbg_print_info_message("[HWCF] Failed to read sample buffer.\n");
    // Done even when encoding failed or there was no stream, so the buffer always goes back to the
    // reader.
    if (base_hwc_reader_release(cinstrp_hwc.reader) != 0) {
        cdbg_print_info_message("[HWCF] Failed to release sample buffer.\n");
        return false;
    }
    return encoded;
}

// Loops on the state word until it reads STOP or a step fails. Apart from the joiner nobody is
// told of a failure; the STOP stored on the way out lets the period handler notice it and start a
// new thread.
static void *cinstrp_hwc_thread(void *)
{
    osup_thread_setname("zuno-cinstr-hwcf");
    for (;;) {
        uint32_t state = __atomic_load_n(&cinstrp_hwc.state, __ATOMIC_ACQUIRE);
        if (state == CINSTRP_HWC_STOP)
            break;
        bool ok = true;
        if (state == CINSTRP_HWC_CONFIGURE) {
            // Gathers updates: while the state is still CONFIGURE, further period changes only
            // alter the settings, and the one configuration after these 200 ms picks them up
            // together.
            if (usleep(200000) != 0) {
                cdbg_print_info_message("[HWCF] usleep in poll thread failed\n");
                ok = false;
            } else if (!cinstrp_hwc.periodic_on && !cinstrp_hwc.frame_on) {
                ok = false;
            } else {
                uint32_t expected = CINSTRP_HWC_CONFIGURE;
                // The state moves to SAMPLE before the setup, so an update that comes during the
                // setup can set CONFIGURE again and get its own pass. If STOP was stored meanwhile
                // the exchange fails and the next round leaves the loop.
                if (__atomic_compare_exchange_n(&cinstrp_hwc.state, &expected, CINSTRP_HWC_SAMPLE, false,
                                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                    ok = cinstrp_hwc_configure();
            }
        } else if (state == CINSTRP_HWC_SAMPLE) {
            ok = cinstrp_hwc_take_sample();
        }
        if (!ok)
            break;
    }
    __atomic_store_n(&cinstrp_hwc.ready, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&cinstrp_hwc.state, CINSTRP_HWC_STOP, __ATOMIC_RELEASE);
    return nullptr;
}

// The previous thread must have been joined, since its handle is overwritten. The state is set
// before the creation because the new thread reads it at once.
static bool cinstrp_hwc_start_thread(void)
{
    __atomic_store_n(&cinstrp_hwc.state, CINSTRP_HWC_CONFIGURE, __ATOMIC_RELEASE);
    if (osup_thread_create(&cinstrp_hwc.thread, cinstrp_hwc_thread, nullptr) != 0) {
        __atomic_store_n(&cinstrp_hwc.state, CINSTRP_HWC_NOT_RUNNING, __ATOMIC_RELEASE);
        return false;
    }
    return true;
}

/* Ends the thread (if any) and leaves the state at "not running". */
static void cinstrp_hwc_end_thread(void)
{
    // The exchange publishes the request and fetches the old state in one step. A thread that has
    // already left by itself shows STOP and is still joined below.
    uint32_t state = __atomic_exchange_n(&cinstrp_hwc.state, CINSTRP_HWC_STOP, __ATOMIC_ACQ_REL);
    if (state == CINSTRP_HWC_NOT_RUNNING) {
        __atomic_store_n(&cinstrp_hwc.state, CINSTRP_HWC_NOT_RUNNING, __ATOMIC_RELEASE);
        return;
    }
    pthread_mutex_lock(&cinstrp_hwc_reader_mutex);
    if (cinstrp_hwc.reader)
        base_hwc_reader_stop(cinstrp_hwc.reader);
    // Released before the join: the thread takes this mutex while configuring, and holding it here
    // could deadlock both.
    pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
    pthread_join(cinstrp_hwc.thread, nullptr);
    __atomic_store_n(&cinstrp_hwc.state, CINSTRP_HWC_NOT_RUNNING, __ATOMIC_RELEASE);
}

/* ---- Start, stop, frames and the period variable ------------------------ */

static bool cinstrp_env_s32(const char *name, int32_t *value)
{
    char text[32];
    int len = cdbg_env_get_string(name, text, sizeof(text));
    char *end = nullptr;
    // A length that reaches the buffer size means the text did not fit, so a cut-off number is
    // refused.
    return len > 0 && len < (int)sizeof(text) && cutils_cstr_strtos32(value, text, &end, 10) == 0 && end != text;
}

// Parses with base 0, so "0x21" gives 33 and "010" gives 8. The target is written only on success,
// which leaves an unset mask at zero.
static bool cinstrp_env_u64(const char *name, uint64_t *value)
{
    char text[32];
    int len = cdbg_env_get_string(name, text, sizeof(text));
    // strtoull accepts a minus sign and wraps the value, so "-1" would otherwise select every
    // counter.
    if (len <= 0 || len >= (int)sizeof(text) || text[0] == '-')
        return false;
    char *end = nullptr;
    // Overflow is reported through errno, which strtoull does not clear on success.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (end == text || errno != 0)
        return false;
    *value = v;
    return true;
}

// Frees what the sampling thread encodes with, so the thread must have ended, or never started,
// before this is called.
static void cinstrp_hwc_release_streams(void)
{
    cinstr_stream_destroy(cinstrp_hwc.periodic_stream);
    cinstr_stream_destroy(cinstrp_hwc.frame_stream);
    cinstrp_hwc.periodic_stream = cinstrp_hwc.frame_stream = nullptr;
    free(cinstrp_hwc.blocks);
    cinstrp_hwc.blocks = nullptr;
    cinstrp_hwc.block_count = 0;
}

// Applies a new period to a running sampler, or starts a thread when none is left. The payload is
// an int32 period at offset 0, a uint32 start index at 4 and a uint64 map at 8. A period of 0 or
// less turns periodic sampling off and ignores the other two; 3 is returned for a refused request.
int cinstrp_hwc_period_handler(uint32_t, const void *payload, uint64_t size)
{
    if (size < 16)
        return 3;
    int32_t period;
    uint32_t start_index;
    uint64_t map;
    memcpy(&period, payload, 4);
    memcpy(&start_index, static_cast<const uint8_t *>(payload) + 4, 4);
    memcpy(&map, static_cast<const uint8_t *>(payload) + 8, 8);
    pthread_mutex_lock(&cinstrp_hwc_control);
    if (!cinstrp_hwc.started) {
        /* Sampling was stopped with its context; nothing to restart on. */
        pthread_mutex_unlock(&cinstrp_hwc_control);
        return 3;
    }
    int status = 0;
    cinstrp_hwc.period_us = period;
    if (period <= 0) {
        cinstrp_hwc.periodic_on = 0;
    } else {
        // The start index is the first code of a block: 128 replaces the L2 mask in slot 2, while
        // 100 is refused.
        if (start_index % 64 != 0 || start_index > 192) {
            pthread_mutex_unlock(&cinstrp_hwc_control);
            return 3;
        }
        cinstrp_hwc.masks[start_index / 64] = map;
        // Created on first use and kept when the period is switched off, so a later request reuses
        // it.
        if (!cinstrp_hwc.periodic_stream &&
            cinstr_stream_create(&cinstrp_hwc.periodic_stream, CINSTR_STREAM_HWC_PERIODIC, 0) != 0) {
            cinstrp_hwc.periodic_stream = nullptr;
            pthread_mutex_unlock(&cinstrp_hwc_control);
            return 3;
        }
        cinstrp_hwc.periodic_on = 1;
    }
    uint32_t expected = CINSTRP_HWC_SAMPLE;
    if (!__atomic_compare_exchange_n(&cinstrp_hwc.state, &expected, CINSTRP_HWC_CONFIGURE, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // A failed exchange leaves the actual state in expected. CONFIGURE needs no action,
        // because the thread has yet to read the settings.
        if (expected == CINSTRP_HWC_STOP || expected == CINSTRP_HWC_NOT_RUNNING) {
            if (period > 0 || cinstrp_hwc.frame_stream) {
                // The thread ended by itself; it is joined before its handle is reused.
                if (expected == CINSTRP_HWC_STOP)
                    pthread_join(cinstrp_hwc.thread, nullptr);
                if (!cinstrp_hwc_start_thread())
                    status = 3;
            }
        }
    } else {
        /* Wake a wait so that the new configuration applies at once. */
        pthread_mutex_lock(&cinstrp_hwc_reader_mutex);
        if (cinstrp_hwc.reader)
            base_hwc_reader_stop(cinstrp_hwc.reader);
        pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
    }
    pthread_mutex_unlock(&cinstrp_hwc_control);
    return status;
}

// Returns 0 without setting anything up when counters are disabled. Otherwise a failure undoes the
// setup and returns its status, and success leaves the period variable registered even if no
// sampling was asked for yet.
int cinstr_hwc_start(base_context *ctx)
{
    if (!cinstrp_settings()->hwc_enabled)
        return 0;
    pthread_mutex_lock(&cinstrp_hwc_control);
    int status = cinstrp_hwc_send_names();
    if (status == 0) {
        cinstrp_hwc.ctx = ctx;
        status = cinstrp_hwc_build_blocks(ctx);
    }
    if (status != 0) {
        pthread_mutex_unlock(&cinstrp_hwc_control);
        return status;
    }
    osup_sync_object_init(&cinstrp_hwc.reader_ready);
    // The static zero would read as CONFIGURE, and ending the sampler would then join a thread
    // that was never created.
    cinstrp_hwc.state = CINSTRP_HWC_NOT_RUNNING;
    cinstrp_hwc.ready = 0;
    cinstrp_hwc.ring_write = 0;
    // One slot behind the write index, which marks the ring as empty; 0 would make it look full.
    cinstrp_hwc.ring_read = CINSTRP_RING - 1;
    cinstrp_hwc.period_us = 0;
    cinstrp_hwc.periodic_on = cinstrp_hwc.frame_on = 0;
    memset(cinstrp_hwc.masks, 0, sizeof(cinstrp_hwc.masks));
    cinstrp_hwc.started = true;

    int32_t value = 0;
    if (cinstrp_env_s32("ZUNO_HWC_DUMP_SAMPLING_INTERVAL", &value) && value > 0) {
        status = cinstr_stream_create(&cinstrp_hwc.periodic_stream, CINSTR_STREAM_HWC_PERIODIC, 0);
        if (status != 0)
            goto fail;
        cinstrp_hwc.period_us = value;
        cinstrp_hwc.periodic_on = 1;
    }
    if (cinstrp_env_s32("ZUNO_HWC_DUMP_PER_FRAME", &value) && value > 0) {
        status = cinstr_stream_create(&cinstrp_hwc.frame_stream, CINSTR_STREAM_HWC_FRAME, 0);
        if (status != 0)
            goto fail;
        cinstrp_hwc.frame_on = 1;
    }
    if (cinstrp_hwc.periodic_on || cinstrp_hwc.frame_on) {
        static const char *const map_names[4] = { "ZUNO_HWC_DUMP_JM_MAP", "ZUNO_HWC_DUMP_TILER_MAP",
                                                  "ZUNO_HWC_DUMP_MMU_L2C_MAP", "ZUNO_HWC_DUMP_SC_MAP" };
        bool any = false;
        // The |= does not short-circuit, so all four variables are read even after one was found.
        for (int i = 0; i < 4; ++i)
            any |= cinstrp_env_u64(map_names[i], &cinstrp_hwc.masks[i]);
        if (!any)
            cdbg_print_info_message("HWC stream enabling was attempted, however no counter mask was set.\n");
        cinstrp_hwc_start_thread();
    }
    // Released before registering, so that a handler call arriving as soon as the variable exists
    // can take the mutex.
    pthread_mutex_unlock(&cinstrp_hwc_control);
    status = cinstr_rpc_register("ZUNO_GPUPERF_PERIOD", "iIL", "microseconds, start_index, enable_map",
                                 cinstrp_hwc_period_handler, nullptr);
    if (status == 0)
        return 0;
    // Taken again because the cleanup below expects it held; the jumps to it come from before the
    // thread is started and therefore skip ending it.
    pthread_mutex_lock(&cinstrp_hwc_control);
    cinstrp_hwc_end_thread();
fail:
    cinstrp_hwc_release_streams();
    base_hwc_reader_destroy(cinstrp_hwc.reader);
    cinstrp_hwc.reader = nullptr;
    osup_sync_object_term(&cinstrp_hwc.reader_ready);
    cinstrp_hwc.started = false;
    pthread_mutex_unlock(&cinstrp_hwc_control);
    return status;
}

// Does nothing when not started, so a repeated call is harmless. Clearing the started flag makes
// later period requests fail instead of restarting on a context that is gone.
void cinstr_hwc_stop(void)
{
    pthread_mutex_lock(&cinstrp_hwc_control);
    if (!cinstrp_hwc.started) {
        pthread_mutex_unlock(&cinstrp_hwc_control);
        return;
    }
    // Comes before the reader mutex is taken, since ending the thread locks that mutex itself, and
    // before the reader is destroyed, since the thread may be waiting on it.
    cinstrp_hwc_end_thread();
    pthread_mutex_lock(&cinstrp_hwc_reader_mutex);
    __atomic_store_n(&cinstrp_hwc.ready, 0, __ATOMIC_RELEASE);
    base_hwc_reader_destroy(cinstrp_hwc.reader);
    cinstrp_hwc.reader = nullptr;
    pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
    cinstrp_hwc_release_streams();
    osup_sync_object_term(&cinstrp_hwc.reader_ready);
    cinstrp_hwc.started = false;
    pthread_mutex_unlock(&cinstrp_hwc_control);
}

// Queues the frame number and asks the reader for a dump; the sampling thread later writes both as
// one message. A frame that finds no reader, no frame stream or a full ring is left out.
void cinstr_hwc_frame(uint32_t frame)
{
    /* A frame boundary never waits: without a running sampler and a reader
     * there is nobody to take the sample. */
    if (!__atomic_load_n(&cinstrp_hwc.ready, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&cinstrp_hwc_reader_mutex);
    // Checked again under the mutex, because the reader may have been replaced or destroyed since
    // the first look.
    if (!cinstrp_hwc.reader || !cinstrp_hwc.frame_stream || !__atomic_load_n(&cinstrp_hwc.ready, __ATOMIC_ACQUIRE)) {
        pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
        return;
    }
    uint32_t w = __atomic_load_n(&cinstrp_hwc.ring_write, __ATOMIC_ACQUIRE);
    if (w == __atomic_load_n(&cinstrp_hwc.ring_read, __ATOMIC_ACQUIRE)) {
        pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
        cdbg_print_info_message("[HWCF] Frame data buffer full - recording is too slow.\n");
        return;
    }
    /* The tag is in place before the sample can arrive; it only counts once
     * the write index moves past it. */
    cinstrp_hwc.ring[w] = frame;
    // On failure the write index stays put, so the next frame reuses the slot and no tag is left
    // without a sample.
    if (base_hwc_reader_dump(cinstrp_hwc.reader) != 0) {
        pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
        cdbg_print_info_message("[HWCF] HWC sampling failed - base reader returned error.\n");
        return;
    }
    __atomic_store_n(&cinstrp_hwc.ring_write, (w + 1) % CINSTRP_RING, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&cinstrp_hwc_reader_mutex);
}

// A snapshot taken without a lock; the sampler can stop right after it, so it grants no right to
// use the reader.
bool cinstrp_hwc_is_ready(void)
{
    return __atomic_load_n(&cinstrp_hwc.ready, __ATOMIC_ACQUIRE) != 0;
}
