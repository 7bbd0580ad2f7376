/* A simulated hardware-counter reader: a descriptor that becomes readable when
 * a requested sample is ready, with sample buffers in a shared memory file. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "platform/sim/src/zuno_sim_priv.h"

// Serves simulated counter samples to up to four readers, each a pipe paired with a memory file
// cut into equal sample buffers. A sample is written into a free buffer and announced by one byte,
// the buffer's index, in the pipe; the client takes it by ioctl, reads it through a shared mapping
// and hands it back. The zuno_ entry points take simp_lock around the shared tables, while the
// simp_ functions take no lock themselves.
enum { SIMP_READERS = 4, SIMP_READER_BUFFERS = 64 };

struct simp_reader {
    bool used;
    int fd;                 /* read end: readable while a filled buffer waits */
    int wr;
    int mem_fd;
    uint32_t buffer_count;
    uint32_t buffer_size;
    uint32_t interval_ns;
    // A buffer goes 0 to 1 in simp_hwc_fill, 1 to 2 on GET_BUFFER and 2 to 0 on PUT_BUFFER; it has
    // a byte waiting in the pipe only while it is 1.
    uint8_t state[SIMP_READER_BUFFERS]; /* 0 free, 1 filled, 2 handed out */
    base_kernel_hwcnt_reader_metadata meta[SIMP_READER_BUFFERS];
};

static simp_reader simp_readers[SIMP_READERS];

/* Counter values every sample carries: block × 1000 + index unless a test
 * set a value; blocks are counted in buffer order. */
enum { SIMP_HWC_MAX_BLOCKS = 80 };
static uint32_t simp_hwc_values[SIMP_HWC_MAX_BLOCKS][64];
// Tells a counter set to 0 from one never set, which keeps its default value.
static bool simp_hwc_value_set[SIMP_HWC_MAX_BLOCKS][64];
static base_kernel_hwcnt_reader_setup simp_hwc_last_setup;
static uint32_t simp_hwc_last_interval;

static simp_reader *simp_reader_find(int fd)
{
    // The used test matters because a closed slot keeps its old fd number, which the system may
    // give to another file.
    for (simp_reader &r : simp_readers)
        if (r.used && r.fd == fd)
            return &r;
    return nullptr;
}

bool simp_hwc_is_reader(int fd)
{
    return fd >= 0 && simp_reader_find(fd) != nullptr;
}

static int simp_fail(int err)
{
    errno = err;
    return -1;
}

/* One block of 64 u32 counters each: job manager, tiler, the L2 slices, and
 * one per shader-core position up to the highest core of the first group. */
static uint32_t simp_sample_size(void)
{
    uint8_t list[2048];
    size_t n = simp_props_build(list, sizeof(list));
    uint64_t l2 = 1, cores = 0xf;
    for (size_t pos = 0; pos + 4 <= n && pos + 4 <= sizeof(list);) {
        uint32_t key;
        memcpy(&key, list + pos, 4);
        // The key's low two bits are the log2 of the value's size, so values take 1, 2, 4 or 8
        // bytes; the other bits name the property.
        unsigned w = 1u << (key & 3);
        uint64_t v = 0;
        if (pos + 4 + w > n)
            break;
        memcpy(&v, list + pos + 4, w);
        if ((key >> 2) == 15)
            l2 = v & 0xff;
        if ((key >> 2) == 64)
            cores = v;
        pos += 4 + w;
    }
    // Gaps in the core mask still count: mask 0x5 gives three positions. Zero is handled apart
    // because __builtin_clzll(0) is undefined. With the defaults, one slice and mask 0xf, a sample
    // is (2 + 1 + 4) * 256 = 1792 bytes.
    unsigned positions = cores ? 64 - (unsigned)__builtin_clzll(cores) : 0;
    return (uint32_t)((2 + l2 + positions) * 64 * sizeof(uint32_t));
}

int simp_hwc_setup(simp_file *, const base_kernel_hwcnt_reader_setup *setup)
{
    // The limit keeps every index inside state and meta, and within the single byte sent through
    // the pipe.
    if (setup->buffer_count == 0 || setup->buffer_count > SIMP_READER_BUFFERS)
        return simp_fail(EINVAL);
    simp_reader *r = nullptr;
    for (simp_reader &slot : simp_readers)
        if (!slot.used) {
            r = &slot;
            break;
        }
    if (!r)
        return simp_fail(EBUSY);
    int fds[2];
    // Non-blocking, so GET_BUFFER on an empty pipe fails with EAGAIN instead of hanging.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    // Clears what an earlier reader left in the slot, which also marks all buffers free.
    memset(r, 0, sizeof(*r));
    r->buffer_count = setup->buffer_count;
    r->buffer_size = simp_sample_size();
    r->mem_fd = memfd_create("zuno-sim-hwc", MFD_CLOEXEC);
    if (r->mem_fd < 0 || ftruncate64(r->mem_fd, (off64_t)r->buffer_count * r->buffer_size) != 0) {
        if (r->mem_fd >= 0)
            close(r->mem_fd);
        close(fds[0]);
        close(fds[1]);
        return simp_fail(ENOMEM);
    }
    // Set only once the pipe and memory file exist, so a failed setup leaves the slot available.
    r->used = true;
    simp_hwc_last_setup = *setup;
    r->fd = fds[0];
    r->wr = fds[1];
    return r->fd;
}

/* Fills a free buffer with the counter values and makes it readable. */
static int simp_hwc_fill(simp_reader *r, uint32_t event)
{
    // Takes the lowest free index, so indices need not rise over time; the pipe still delivers
    // samples in the order they were filled.
    for (uint32_t i = 0; i < r->buffer_count; ++i) {
        if (r->state[i] != 0)
            continue;
        uint32_t blocks = r->buffer_size / (64 * sizeof(uint32_t));
        for (uint32_t b = 0; b < blocks; ++b) {
            uint32_t values[64];
            for (uint32_t c = 0; c < 64; ++c)
                values[c] = b < SIMP_HWC_MAX_BLOCKS && simp_hwc_value_set[b][c] ? simp_hwc_values[b][c]
                                                                               : b * 1000 + c;
            // With 1792-byte samples, block 3 of buffer 2 starts at 2 * 1792 + 3 * 256 = 4352.
            off64_t off = (off64_t)i * r->buffer_size + (off64_t)b * sizeof(values);
            if (pwrite64(r->mem_fd, values, sizeof(values), off) != (ssize_t)sizeof(values))
                return -1;
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
        r->state[i] = 1;
        r->meta[i].timestamp = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
        r->meta[i].event_id = event;
        r->meta[i].buffer_idx = i;
        uint8_t token = (uint8_t)i;
        // Sent last, so the contents and metadata are complete before the descriptor turns
        // readable.
        return write(r->wr, &token, 1) == 1 ? 0 : -1;
    }
    return simp_fail(EBUSY);
}

// The fd must belong to an open reader, since the lookup's result is used without a null test.
int simp_hwc_ioctl(int fd, unsigned long request, void *arg)
{
    simp_reader *r = simp_reader_find(fd);
    if (BASE_IOC_TYPE_OF(request) != BASE_HWCNT_READER_TYPE)
        return simp_fail(ENOTTY);
    /* Dump and set-interval carry no record (the interval is the argument). */
    if (!arg && request != BASE_HWCNT_READER_DUMP && request != BASE_HWCNT_READER_SET_INTERVAL)
        return simp_fail(EFAULT);
    if (request == BASE_HWCNT_READER_GET_API_VERSION) {
        *static_cast<uint32_t *>(arg) = 1;
        return 0;
    }
    if (request == BASE_HWCNT_READER_GET_BUFFER_SIZE) {
        *static_cast<uint32_t *>(arg) = r->buffer_size;
        return 0;
    }
    if (request == BASE_HWCNT_READER_GET_HWVER) {
        *static_cast<uint32_t *>(arg) = 5;
        return 0;
    }
    if (request == BASE_HWCNT_READER_SET_INTERVAL) {
        // The interval is only recorded; samples come from DUMP requests or zuno_sim_hwc_sample.
        r->interval_ns = (uint32_t)(uintptr_t)arg;
        simp_hwc_last_interval = r->interval_ns;
        return 0;
    }
    if (request == BASE_HWCNT_READER_DUMP)
        return simp_hwc_fill(r, 0);
    if (request == BASE_HWCNT_READER_GET_BUFFER) {
        uint8_t token;
        if (read(r->fd, &token, 1) != 1)
            return simp_fail(EAGAIN);
        // Keeps simp_hwc_fill from overwriting the buffer while the client reads it.
        r->state[token] = 2;
        *static_cast<base_kernel_hwcnt_reader_metadata *>(arg) = r->meta[token];
        return 0;
    }
    if (request == BASE_HWCNT_READER_PUT_BUFFER) {
        const base_kernel_hwcnt_reader_metadata *m = static_cast<const base_kernel_hwcnt_reader_metadata *>(arg);
        // The range test must come first, as it guards the array index. Returning a buffer twice
        // fails with EINVAL, its state being 0 by then.
        if (m->buffer_idx >= r->buffer_count || r->state[m->buffer_idx] != 2)
            return simp_fail(EINVAL);
        r->state[m->buffer_idx] = 0;
        return 0;
    }
    return simp_fail(EINVAL);
}

void *simp_hwc_mmap(int fd, void *addr, size_t length, int prot, int flags, uint64_t offset)
{
    simp_reader *r = simp_reader_find(fd);
    if (offset != 0 || length > (size_t)r->buffer_count * r->buffer_size || (prot & PROT_WRITE)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // A private mapping is turned into a shared one so that samples written to the file later show
    // up in it.
    return mmap64(addr, length, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, r->mem_fd, 0);
}

// Leaves the read end, r->fd, open.
void simp_hwc_close(int fd)
{
    simp_reader *r = simp_reader_find(fd);
    close(r->wr);
    close(r->mem_fd);
    r->used = false;
}

void zuno_sim_hwc_set_counter(uint32_t block, uint32_t index, uint32_t value)
{
    if (block >= SIMP_HWC_MAX_BLOCKS || index >= 64)
        return;
    pthread_mutex_lock(&simp_lock);
    // Affects later samples only; buffers already filled keep their contents.
    simp_hwc_values[block][index] = value;
    simp_hwc_value_set[block][index] = true;
    pthread_mutex_unlock(&simp_lock);
}

int zuno_sim_hwc_sample(uint32_t event)
{
    int served = 0;
    pthread_mutex_lock(&simp_lock);
    // A reader with no free buffer is skipped and not counted, so the result can be lower than the
    // number of open readers.
    for (simp_reader &r : simp_readers)
        if (r.used && simp_hwc_fill(&r, event) == 0)
            ++served;
    pthread_mutex_unlock(&simp_lock);
    return served;
}

base_kernel_hwcnt_reader_setup zuno_sim_hwc_last_setup(void)
{
    pthread_mutex_lock(&simp_lock);
    base_kernel_hwcnt_reader_setup setup = simp_hwc_last_setup;
    pthread_mutex_unlock(&simp_lock);
    return setup;
}

uint32_t zuno_sim_hwc_last_interval(void)
{
    pthread_mutex_lock(&simp_lock);
    uint32_t interval = simp_hwc_last_interval;
    pthread_mutex_unlock(&simp_lock);
    return interval;
}

uint32_t zuno_sim_hwc_open_readers(void)
{
    uint32_t n = 0;
    pthread_mutex_lock(&simp_lock);
    for (const simp_reader &r : simp_readers)
        n += r.used;
    pthread_mutex_unlock(&simp_lock);
    return n;
}

// Open readers and their buffers are left as they are; only the counter values and the recorded
// setup and interval are cleared.
void simp_hwc_reset(void)
{
    memset(simp_hwc_values, 0, sizeof(simp_hwc_values));
    memset(simp_hwc_value_set, 0, sizeof(simp_hwc_value_set));
    memset(&simp_hwc_last_setup, 0, sizeof(simp_hwc_last_setup));
    simp_hwc_last_interval = 0;
}
