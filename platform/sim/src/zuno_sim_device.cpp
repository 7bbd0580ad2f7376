/* The simulated device node: its operations table, the request dispatch, the
 * version handshake, the property list and the test controls. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "cutils/zuno_cutils_defs.h"
#include "osu/zuno_osu.h"
#include "platform/sim/src/zuno_sim_priv.h"

// Answers device calls inside the process from the shared state in simp, which simp_lock guards.
// Opening the device makes a pipe whose read end serves as the device descriptor, so real poll and
// read calls work on it while the simulator writes events into the other end. The functions in the
// operations table look the descriptor up under the lock; the simulator's own go to its memory,
// job, counter or DRM handlers, and foreign ones go to the system call after the lock is dropped.
// The control functions change or read the same state under the same lock, so their settings take
// effect on later requests.
pthread_mutex_t simp_lock = PTHREAD_MUTEX_INITIALIZER;
simp_state simp;

static pthread_once_t simp_fork_once = PTHREAD_ONCE_INIT;

static void simp_fork_prepare(void) { pthread_mutex_lock(&simp_lock); }
static void simp_fork_parent(void) { pthread_mutex_unlock(&simp_lock); }
/* A forked child holds copies of the parent's descriptors, but what they
 * name (GPU memory in the shared store, atoms, fences to signal) is still the
 * parent's. The child forgets its devices without releasing any of it, as a
 * kernel does when only a duplicate of a descriptor goes away; its own later
 * allocations go to a store of its own. */
static void simp_fork_child(void)
{
    // The prepare handler locked simp_lock before the fork, so the child's copy is held. It is
    // replaced by a new mutex rather than unlocked.
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    simp_lock = fresh;
    if (!simp.initialised)
        return;
    for (simp_file &f : simp.files) {
        if (!f.used)
            continue;
        simp_jobs_file_closed(&f);
        // Only the write end is closed here. The read end stays open in the child as a plain
        // descriptor; when the child closes it, simp_op_close finds no device for it and just
        // closes the number.
        close(f.event_wr);
        free(f.mem_profile);
        f.used = false;
    }
    // Until the child opens a device itself, controls called with a negative descriptor find
    // nothing.
    simp.last_file_fd = -1;
    simp_mem_forget_all();
}

static void simp_register_fork(void)
{
    /* Keeps the state consistent across fork: the child starts with the lock
     * free even when another thread was inside a request. */
    osup_atfork_register(simp_fork_prepare, simp_fork_parent, simp_fork_child);
}

static void simp_config_defaults(simp_config *cfg)
{
    // Must come before the memset, which would lose the pointer. On the first call simp is still
    // zeroed static storage, so this frees null.
    free(cfg->prop_list);
    memset(cfg, 0, sizeof(*cfg));
    cfg->node_kind = ZUNO_SIM_NODE_CHAR;
    cfg->version_major = 11;
    cfg->version_minor = 7;
    cfg->budget_pages = UINT64_MAX;
    cfg->budget_set = false; /* as much as the device reports */
    cfg->va_base = 0x100000000ull;
    cfg->mode = ZUNO_SIM_MODE_IMMEDIATE;
    cfg->step_budget = ZUNO_SIM_DEFAULT_STEP_BUDGET;
    strcpy(cfg->version_text, "zuno-sim 1.0");
}

// The caller holds simp_lock: the initialised flag is a plain field, and two unlocked first calls
// could both run the setup.
void simp_ensure_init(void)
{
    if (simp.initialised)
        return;
    simp_config_defaults(&simp.cfg);
    simp.store_fd = -1;
    simp.store_next = 0;
    simp.next_va = simp.cfg.va_base;
    simp.next_cookie = 0x100;
    simp.last_file_fd = -1;
    simp.next_context_id = 1;
    int wake[2];
    // Both ends are non-blocking: the drain loop in simp_op_poll ends when the pipe is empty, and
    // simp_wake_pollers cannot stall on a full one. If the pipe cannot be made, the -1 values turn
    // waking off and polls go straight to the system.
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) == 0) {
        simp.wake_rd = wake[0];
        simp.wake_wr = wake[1];
    } else {
        simp.wake_rd = simp.wake_wr = -1;
    }
    simp.initialised = true;
}

// Makes room for one more element after count used ones. Capacity goes 0, 16, 32, 64 and so on;
// with count 16 and cap 16 it becomes 32. On failure it returns -1 and leaves the array and cap as
// they were, so the old contents stay valid. New space is not cleared.
int simp_grow(void **array, size_t *cap, size_t count, size_t elem)
{
    if (count < *cap)
        return 0;
    size_t ncap = *cap ? *cap * 2 : 16;
    void *p = realloc(*array, ncap * elem);
    if (!p)
        return -1;
    *array = p;
    *cap = ncap;
    return 0;
}

// Releases the storage once the last element is gone. Null with capacity 0 is the state simp_grow
// starts from, so the array can be filled again.
void simp_trim(void **array, size_t *cap, size_t count)
{
    if (count != 0)
        return;
    free(*array);
    *array = nullptr;
    *cap = 0;
}

// The used flag must be tested along with the number, because a closed slot keeps its old fd value
// and the system may have given that number to something else. The caller holds simp_lock.
simp_file *simp_file_by_fd(int fd)
{
    if (fd < 0)
        return nullptr;
    for (simp_file &f : simp.files)
        if (f.used && f.fd == fd)
            return &f;
    return nullptr;
}

// A negative fd means the device opened last. Once that one is closed the result is null, even if
// older devices are still open.
simp_file *simp_file_for_control(int fd)
{
    return simp_file_by_fd(fd >= 0 ? fd : simp.last_file_fd);
}

/* ---- Property list ---------------------------------------------------- */

struct simp_prop_default {
    uint16_t id;
    uint8_t width_code;     /* 0: 1 byte, 1: 2, 2: 4, 3: 8 */
    uint64_t value;
};

/* The memory size the device reports, in bytes. */
#define SIMP_PROP_MEMORY_SIZE 12u

// The row order is the order of the entries in the built list. An override changes a row's value
// but keeps its width.
static const simp_prop_default simp_prop_defaults[] = {
    { 1, 2, 0x7003 }, { 2, 1, 0 }, { 3, 1, 0 }, { 4, 1, 0 }, { 6, 2, 12 },
    { 8, 2, 0x10000 }, { 9, 2, 0x1000 }, { 10, 2, 0 }, { 11, 2, 0 }, { 12, 3, 1ull << 32 },
    { 13, 0, 0 }, { 14, 0, 0 }, { 15, 0, 1 }, { 16, 2, 0x1000 }, { 17, 2, 0 },
    { 18, 2, 0 }, { 19, 2, 384 }, { 20, 2, 0 }, { 21, 1, 0 }, { 22, 0, 0 }, { 23, 0, 0 },
    { 24, 0, 0 }, { 25, 3, 0xf }, { 26, 3, 0x1 }, { 27, 3, 0x1 }, { 28, 3, 0 },
    { 29, 2, 0 }, { 30, 2, 0 }, { 31, 2, 0 }, { 32, 2, 0x2830 }, { 33, 2, 0 }, { 34, 2, 0 },
    { 35, 2, 0 }, { 36, 2, 0 }, { 37, 2, 0 }, { 38, 2, 0 }, { 39, 2, 0 }, { 40, 2, 0 },
    { 41, 2, 0 }, { 42, 2, 0 }, { 43, 2, 0 }, { 44, 2, 0 }, { 45, 2, 0 }, { 46, 2, 0 },
    { 47, 2, 0 }, { 48, 2, 0 }, { 49, 2, 0 }, { 50, 2, 0 }, { 51, 2, 0 }, { 52, 2, 0 },
    { 53, 2, 0 }, { 54, 2, 0 }, { 55, 2, 0x70030000 }, { 56, 2, 0 }, { 57, 2, 0 }, { 58, 2, 0 },
    { 59, 2, 0 }, { 60, 2, 0 }, { 61, 2, 1 }, { 62, 2, 1 }, { 63, 2, 0 },
    { 64, 3, 0xf }, { 80, 2, 0 }, { 81, 2, 0 }, { 82, 0, 0 }, { 83, 2, 0 }, { 84, 2, 0 },
    { 85, 2, 8 },
};

/* The product id ZUNO_SIM_GPU_ID names (read once), for the programs that
 * cannot call zuno_sim_set_property (the clients of the ICD loader): it
 * replaces the default GPU's id and raw id. 0 when unset or not an id. */
static uint32_t simp_env_gpu_id(void)
{
    // Static initialisation runs the lambda once, even with several threads, so later changes to
    // the environment have no effect.
    static const uint32_t id = []() -> uint32_t {
        const char *text = getenv("ZUNO_SIM_GPU_ID");
        char *end = nullptr;
        // Base 0 takes hexadecimal and decimal alike: "0x7003" and "28675" give the same id. Empty
        // text, trailing characters and values outside 0x1000 to 0xFFFF are refused below.
        const unsigned long value = text ? strtoul(text, &end, 0) : 0;
        return text && *text && end && !*end && value >= 0x1000 && value <= 0xFFFF ? uint32_t(value) : 0u;
    }();
    return id;
}

static uint64_t simp_prop_default_value(const simp_prop_default &d)
{
    const uint32_t id = simp_env_gpu_id();
    if (id && d.id == 1)
        return id;
    // The raw id carries the product id in its upper 16 bits: 0x7003 becomes 0x70030000, which is
    // the default row's value.
    if (id && d.id == 55)
        return uint64_t(id) << 16;
    return d.value;
}

// Returns the position after the entry whether or not it was written, so a pass with a null buffer
// measures the list. An entry that does not fit is left out whole, and since the position then
// lies beyond size, no later entry is written either.
static size_t simp_prop_put(uint8_t *buffer, size_t size, size_t pos, uint32_t id,
                            unsigned width_code, uint64_t value)
{
    unsigned width = 1u << width_code;
    if (buffer && pos + 4 + width <= size) {
        // The key is the id shifted by two with the width code in the low bits, stored low byte
        // first. Id 1 with code 2 gives key 6, so the value 0x7003 is written as 06 00 00 00 03 70
        // 00 00.
        uint32_t key = (id << 2) | width_code;
        for (unsigned i = 0; i < 4; ++i)
            buffer[pos + i] = (uint8_t)(key >> (8 * i));
        // Bytes of the value above the width are dropped: 0x1FF in a one-byte property is written
        // as FF.
        for (unsigned i = 0; i < width; ++i)
            buffer[pos + 4 + i] = (uint8_t)(value >> (8 * i));
    }
    return pos + 4 + width;
}

// Leaves *value alone when there is no override, so a caller can load the default first and ignore
// the result.
static bool simp_prop_override(uint32_t id, uint64_t *value)
{
    for (size_t i = 0; i < simp.prop_override_count; ++i)
        if (simp.prop_overrides[i].id == id) {
            *value = simp.prop_overrides[i].value;
            return true;
        }
    return false;
}

/* Writes the list into buffer (as far as it fits) and returns its full size. */
size_t simp_props_build(uint8_t *buffer, size_t size)
{
    // An installed list replaces the defaults and overrides as they are reported, but it is not
    // parsed: the product lookup and the memory budget still go by overrides and defaults.
    if (simp.cfg.prop_list) {
        if (buffer)
            memcpy(buffer, simp.cfg.prop_list, size < simp.cfg.prop_list_size ? size : simp.cfg.prop_list_size);
        return simp.cfg.prop_list_size;
    }
    size_t pos = 0;
    for (const simp_prop_default &d : simp_prop_defaults) {
        uint64_t value = simp_prop_default_value(d);
        simp_prop_override(d.id, &value);
        pos = simp_prop_put(buffer, size, pos, d.id, d.width_code, value);
    }
    // Overrides of ids outside the table go at the end with a width of 4 bytes, so only the low 32
    // bits of their value are reported.
    for (size_t i = 0; i < simp.prop_override_count; ++i) {
        bool listed = false;
        for (const simp_prop_default &d : simp_prop_defaults)
            listed |= d.id == simp.prop_overrides[i].id;
        if (!listed)
            pos = simp_prop_put(buffer, size, pos, simp.prop_overrides[i].id, 2, simp.prop_overrides[i].value);
    }
    return pos;
}

/* The products the simulated device can name (by product key: the id's
 * bits 0xF00F), with the warp of their GPU, the layout of their compiled
 * programs' vertex preload words and whether their varying unit's home
 * position is per sample. */
struct simp_product {
    uint32_t key;
    uint32_t warp;
    simp_preload_layout vertex_preloads;
    bool home_per_sample;
};
static const simp_product simp_products[] = {
    { 0x6000, 4, SIMP_PRELOAD_INDICES, false },     /* Zuno-K1 (kq1) */
    { 0x6001, 4, SIMP_PRELOAD_INDICES, false },     /* Zuno-K2 (kq2) */
    { 0x7000, 4, SIMP_PRELOAD_DESCRIPTORS, false }, /* Zuno-K3 (kq3) */
    { 0x7001, 8, SIMP_PRELOAD_DESCRIPTORS, true },  /* Zuno-K6 (kq5) */
    { 0x7002, 8, SIMP_PRELOAD_DESCRIPTORS, true },  /* Zuno-K4 (kq6) */
    { 0x7003, 4, SIMP_PRELOAD_DESCRIPTORS, false }, /* Zuno-K5 (kq4), the default */
    { 0x8000, 8, SIMP_PRELOAD_DESCRIPTORS, true },  /* Zuno-K7 (kq7) */
    { 0x8002, 8, SIMP_PRELOAD_DESCRIPTORS, true },  /* Zuno-K9 (kq9) */
    /* Allocated vertex ids: its index registers are not the ones the
     * simulator fills. */
    { 0x9000, 16, SIMP_PRELOAD_UNMODELLED, false }, /* Zuno-K8 (kq8) */
};

/* The row of the product the device names now; null for an id of no
 * listed product. */
static const simp_product *simp_current_product(void)
{
    uint64_t id = 0;
    // An override of property 1 wins over both the environment's id and the table's.
    if (!simp_prop_override(1, &id))
        for (const simp_prop_default &d : simp_prop_defaults)
            if (d.id == 1)
                id = simp_prop_default_value(d);
    // The mask ignores the two middle hexadecimal digits: 0x7213 and 0x7003 both give key 0x7003
    // and share a row.
    for (const simp_product &p : simp_products)
        if (p.key == (id & 0xF00Fu))
            return &p;
    return nullptr;
}

// An unlisted product gets 16, the widest value in the table.
uint32_t simp_warp_width(void)
{
    const simp_product *p = simp_current_product();
    return p ? p->warp : 16;
}

/* An unlisted id compiles as the default GPU does. */
simp_preload_layout simp_vertex_preload_layout(void)
{
    const simp_product *p = simp_current_product();
    return p ? p->vertex_preloads : SIMP_PRELOAD_DESCRIPTORS;
}

bool simp_varyings_home_per_sample(void)
{
    const simp_product *p = simp_current_product();
    return p && p->home_per_sample;
}

// An explicit budget wins. Otherwise the reported memory size is divided into pages, rounding
// down, so overriding that property moves the budget too.
uint64_t simp_budget_pages(void)
{
    if (simp.cfg.budget_set)
        return simp.cfg.budget_pages;
    uint64_t bytes = 0;
    if (!simp_prop_override(SIMP_PROP_MEMORY_SIZE, &bytes))
        for (const simp_prop_default &d : simp_prop_defaults)
            if (d.id == SIMP_PROP_MEMORY_SIZE)
                bytes = d.value;
    return bytes / SIMP_PAGE;
}

/* ---- Requests on the device ------------------------------------------- */

static bool simp_request_should_fail(unsigned nr, int *err)
{
    // Counted before the request is checked or served, so requests that fail, by a rule or
    // otherwise, are part of the ordinals the rules are matched against.
    uint64_t ordinal = ++simp.request_counts[nr];
    // The range includes both ends, and the first matching rule gives the error. A rule whose
    // range has passed keeps its slot until zuno_sim_reset clears the table.
    for (simp_fail_rule &r : simp.fail_rules)
        if (r.active && r.nr == nr && ordinal >= r.first && ordinal <= r.last) {
            *err = r.err;
            return true;
        }
    return false;
}

static int simp_device_ioctl(simp_file *f, unsigned long request, void *arg)
{
    unsigned nr = BASE_IOC_NR(request);
    // A request of another type is turned away before it is counted, since its number would mean
    // something else.
    if (BASE_IOC_TYPE_OF(request) != BASE_IOC_TYPE) {
        errno = ENOTTY;
        return -1;
    }
    int err = 0;
    // Runs ahead of the handlers, so an injected failure leaves nothing half done: apart from the
    // counter, no state has changed.
    if (simp_request_should_fail(nr, &err)) {
        errno = err;
        return -1;
    }
    /* The request number alone does not identify a request: the encoded size
     * and direction must match what the kernel serves. */
    static const unsigned long known[] = {
        BASE_IOCTL_VERSION_CHECK, BASE_IOCTL_SET_FLAGS, BASE_IOCTL_JOB_SUBMIT,
        BASE_IOCTL_GET_GPUPROPS, BASE_IOCTL_POST_TERM, BASE_IOCTL_MEM_ALLOC, BASE_IOCTL_MEM_QUERY,
        BASE_IOCTL_MEM_FREE, BASE_IOCTL_HWCNT_READER_SETUP, BASE_IOCTL_HWCNT_ENABLE,
        BASE_IOCTL_HWCNT_DUMP, BASE_IOCTL_HWCNT_CLEAR, BASE_IOCTL_DISJOINT_QUERY,
        BASE_IOCTL_GET_DDK_VERSION, BASE_IOCTL_MEM_JIT_INIT, BASE_IOCTL_MEM_SYNC,
        BASE_IOCTL_MEM_FIND_CPU_OFFSET, BASE_IOCTL_GET_CONTEXT_ID, BASE_IOCTL_TLSTREAM_ACQUIRE,
        BASE_IOCTL_TLSTREAM_FLUSH, BASE_IOCTL_MEM_COMMIT, BASE_IOCTL_MEM_ALIAS, BASE_IOCTL_MEM_IMPORT,
        BASE_IOCTL_MEM_FLAGS_CHANGE, BASE_IOCTL_STREAM_CREATE, BASE_IOCTL_FENCE_VALIDATE,
        BASE_IOCTL_MEM_PROFILE_ADD, BASE_IOCTL_SOFT_EVENT_UPDATE, BASE_IOCTL_STICKY_RESOURCE_MAP,
        BASE_IOCTL_STICKY_RESOURCE_UNMAP, BASE_IOCTL_MEM_FIND_GPU_START_AND_OFFSET,
    };
    bool ok = false;
    for (unsigned long k : known)
        ok |= k == request;
    // A request with an encoded size has its argument dereferenced below, so null is refused here.
    // A request of size 0 carries no data and may pass null.
    if (!ok || (BASE_IOC_SIZE(request) != 0 && !arg)) {
        errno = EINVAL;
        return -1;
    }

    // The number alone is enough from here on, because the exact match above has already settled
    // size and direction.
    switch (nr) {
    case 0: {
        base_kernel_version *v = static_cast<base_kernel_version *>(arg);
        v->major = simp.cfg.version_major;
        v->minor = simp.cfg.version_minor;
        return 0;
    }
    case 1:
        f->create_flags = static_cast<base_kernel_set_flags *>(arg)->create_flags;
        return 0;
    case 3: {
        base_kernel_gpu_props *p = static_cast<base_kernel_gpu_props *>(arg);
        // A caller first asks with size 0 to learn the full length, then calls again with a
        // buffer. A smaller buffer limits what is written.
        size_t full = simp_props_build(nullptr, 0);
        if (p->size == 0)
            return (int)full;
        if (!p->buffer) {
            errno = EFAULT;
            return -1;
        }
        size_t n = p->size < full ? p->size : full;
        uint8_t *buffer = reinterpret_cast<uint8_t *>((uintptr_t)p->buffer);
        simp_props_build(buffer, n);
        return (int)n;
    }
    case 8:
        return simp_hwc_setup(f, static_cast<base_kernel_hwcnt_reader_setup *>(arg));
    // Accepted without changing any state.
    case 9: case 10: case 11:
        return 0;
    case 12:
        static_cast<base_kernel_disjoint_query *>(arg)->counter = simp.cfg.disjoint;
        return 0;
    case 13: {
        base_kernel_get_ddk_version *v = static_cast<base_kernel_get_ddk_version *>(arg);
        size_t len = strlen(simp.cfg.version_text);
        // Copies no terminator and returns the full text length, even when less was copied. A null
        // buffer or a size of 0 just asks for that length.
        if (v->version_buffer && v->size) {
            size_t n = v->size < len ? v->size : len;
            memcpy(reinterpret_cast<void *>((uintptr_t)v->version_buffer), simp.cfg.version_text, n);
        }
        return (int)len;
    }
    case 14:
        f->jit_set_up = true;
        return 0;
    case 17:
        static_cast<base_kernel_get_context_id *>(arg)->id = f->context_id;
        return 0;
    case 27: {
        base_kernel_mem_profile_add *p = static_cast<base_kernel_mem_profile_add *>(arg);
        // One extra byte holds the terminator. The old profile is freed only after the copy
        // exists, so running out of memory keeps the previous one.
        char *copy = static_cast<char *>(malloc((size_t)p->len + 1));
        if (!copy) {
            errno = ENOMEM;
            return -1;
        }
        memcpy(copy, reinterpret_cast<const void *>((uintptr_t)p->buffer), p->len);
        copy[p->len] = 0;
        free(f->mem_profile);
        f->mem_profile = copy;
        f->mem_profile_len = p->len;
        return 0;
    }
    case 5: case 6: case 7: case 15: case 16: case 20: case 21: case 22: case 23: case 29:
    case 30: case 31:
        return simp_mem_ioctl(f, nr, arg);
    // The numbers left from the known table are handled on the job side.
    default:
        return simp_jobs_ioctl(f, nr, arg);
    }
}

/* ---- Operations ------------------------------------------------------- */

static int simp_open_device(void)
{
    if (simp.cfg.node_kind == ZUNO_SIM_NODE_MISSING) {
        errno = ENOENT;
        return -1;
    }
    simp_file *f = nullptr;
    for (simp_file &slot : simp.files)
        if (!slot.used) {
            // The first free slot is taken. The slot array has a fixed size, so running out of
            // slots is reported as running out of descriptors.
            f = &slot;
            break;
        }
    if (!f) {
        errno = EMFILE;
        return -1;
    }
    int fds[2];
    // The program gets the read end and the simulator keeps the write end for events. Being
    // non-blocking, a read with no event waiting fails with EAGAIN instead of hanging.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    // Clears what the slot's last user left, such as counters and injected failures. Its
    // mem_profile was already freed at close, so no pointer is lost.
    memset(f, 0, sizeof(*f));
    f->used = true;
    f->fd = fds[0];
    f->event_wr = fds[1];
    f->context_id = simp.next_context_id++;
    f->next_seq = 1;
    // The memset left 0 here, which is a valid descriptor number, so "no fence" has to be set as
    // -1.
    for (simp_atom &a : f->atoms) {
        a.wait_fence_fd = -1;
        a.signal_fence_wr = -1;
    }
    simp.last_file_fd = f->fd;
    return f->fd;
}

static int simp_op_open(const char *path, int flags)
{
    pthread_once(&simp_fork_once, simp_register_fork);
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    int fd;
    if (strcmp(path, "/dev/zuno0") == 0) {
        fd = simp_open_device();
    } else if (strncmp(path, "/dev/zuno", 9) == 0) {
        errno = ENOENT;
        fd = -1;
    } else if (strncmp(path, "/dev/dri/", 9) == 0) {
        fd = simp_drm_open_locked();
    } else {
        // The lock is dropped before the real open, which may block and would hold up the other
        // simulator calls.
        pthread_mutex_unlock(&simp_lock);
        return open(path, flags);
    }
    pthread_mutex_unlock(&simp_lock);
    return fd;
}

static int simp_op_close(int fd)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    simp_file *f = simp_file_by_fd(fd);
    if (f) {
        simp_jobs_file_closed(f);
        simp_mem_file_closed(f);
        close(f->event_wr);
        free(f->mem_profile);
        f->used = false;
        if (simp.last_file_fd == fd)
            simp.last_file_fd = -1;
    } else if (simp_drm_is_file(fd)) {
        simp_drm_close(fd);
    } else if (simp_hwc_is_reader(fd)) {
        simp_hwc_close(fd);
    } else {
        simp_pipe_forget_read_fd(fd);
    }
    pthread_mutex_unlock(&simp_lock);
    // The number is closed after its record is gone. Otherwise another thread could be given the
    // same number by the system while the lookup still took it for a device.
    return close(fd);
}

static int simp_op_fstat(int fd, struct stat *st)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    bool device = simp_file_by_fd(fd) != nullptr;
    int kind = simp.cfg.node_kind;
    pthread_mutex_unlock(&simp_lock);
    int ret = fstat(fd, st);
    if (ret == 0 && device) {
        // The descriptor is really a pipe, so the type is replaced by the configured kind of node.
        // The kind was read under the lock above, and the real fstat ran outside it.
        st->st_mode = (mode_t)((kind == ZUNO_SIM_NODE_REGULAR ? S_IFREG : S_IFCHR) | 0666);
        st->st_rdev = makedev(10, 60);
    }
    return ret;
}

static int simp_op_ioctl(int fd, unsigned long request, void *arg)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    int ret;
    simp_file *f = simp_file_by_fd(fd);
    if (f) {
        ret = simp_device_ioctl(f, request, arg);
    } else if (simp_hwc_is_reader(fd)) {
        ret = simp_hwc_ioctl(fd, request, arg);
    } else {
        pthread_mutex_unlock(&simp_lock);
        return ioctl(fd, request, arg);
    }
    // The handler's errno is kept across the unlock, so the caller sees the error that belongs to
    // ret.
    int err = errno;
    pthread_mutex_unlock(&simp_lock);
    errno = err;
    return ret;
}

static void *simp_op_mmap(void *addr, size_t length, int prot, int flags, int fd, uint64_t offset)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    void *ret;
    simp_file *f = simp_file_by_fd(fd);
    if (f) {
        ret = simp_mem_mmap(f, addr, length, prot, flags, offset);
    } else if (simp_hwc_is_reader(fd)) {
        ret = simp_hwc_mmap(fd, addr, length, prot, flags, offset);
    } else {
        pthread_mutex_unlock(&simp_lock);
        return mmap64(addr, length, prot, flags, fd, (off64_t)offset);
    }
    int err = errno;
    pthread_mutex_unlock(&simp_lock);
    errno = err;
    return ret;
}

static int simp_op_munmap(void *addr, size_t length)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    // There is no descriptor to tell whose mapping this is, so the call goes to simp_mem_munmap
    // whatever the address.
    int ret = simp_mem_munmap(addr, length);
    int err = errno;
    pthread_mutex_unlock(&simp_lock);
    errno = err;
    return ret;
}

static ssize_t simp_op_read(int fd, void *buffer, size_t count)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    simp_file *f = simp_file_by_fd(fd);
    if (f) {
        /* Fences that were signalled elsewhere may let atoms complete. */
        simp_jobs_progress(f);
        // Reading part of a record would leave the rest in the pipe and shift the ones behind it.
        // A count smaller than one record becomes 0.
        count -= count % sizeof(base_jd_event); /* whole records only */
    }
    pthread_mutex_unlock(&simp_lock);
    return read(fd, buffer, count);
}

// The monotonic clock keeps a change of the wall clock from moving a poll's deadline.
static int64_t simp_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int simp_op_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    /* Atoms waiting for fences complete when the fence is signalled: their
     * fences are polled together with the caller's descriptors, and the wake
     * pipe brings in fences of atoms submitted while this poll waits. */
    enum { MAX_WAIT = 64, MAX_FDS = 256 };
    // A negative timeout waits without limit, marked by a deadline of -1.
    int64_t deadline = timeout >= 0 ? simp_now_ms() + timeout : -1;
    for (;;) {
        int wait_fds[MAX_WAIT];
        simp_file *owners[MAX_WAIT];
        pthread_mutex_lock(&simp_lock);
        simp_ensure_init();
        bool watches_device = false;
        for (nfds_t i = 0; i < nfds; ++i)
            if (simp_file *f = simp_file_by_fd(fds[i].fd)) {
                simp_jobs_progress(f);
                watches_device = true;
            }
        // Gathered anew on each turn, because progress may have finished atoms and other threads
        // may have submitted new ones. The lock is dropped before waiting so that they can.
        size_t nwait = watches_device ? simp_jobs_wait_fds(wait_fds, owners, MAX_WAIT) : 0;
        int wake = simp.wake_rd;
        pthread_mutex_unlock(&simp_lock);
        // Without a device among the descriptors, without a wake pipe, or with more than 256
        // entries, fences are not watched and the caller's poll runs unchanged.
        if (!watches_device || wake < 0 || nfds > MAX_FDS)
            return poll(fds, nfds, timeout);

        // The caller's entries come first, then the wake pipe, then the fences. With 2 descriptors
        // and 3 fences, the wake pipe is entry 2, the fences are 3 to 5, and 6 entries are polled.
        struct pollfd all[MAX_FDS + 1 + MAX_WAIT];
        memcpy(all, fds, nfds * sizeof(*fds));
        all[nfds] = { wake, POLLIN, 0 };
        for (size_t i = 0; i < nwait; ++i)
            all[nfds + 1 + i] = { wait_fds[i], POLLIN, 0 };
        int left = -1;
        if (deadline >= 0) {
            // The remaining time is worked out from the deadline on each turn, so being woken for
            // fences does not stretch the caller's timeout.
            int64_t d = deadline - simp_now_ms();
            left = d > 0 ? (int)d : 0;
        }
        int ret = poll(all, nfds + 1 + nwait, left);
        if (ret < 0)
            return ret;
        // Emptied so that old wake bytes do not end the next wait at once. The loop relies on the
        // pipe being non-blocking.
        if (all[nfds].revents & POLLIN) {
            char drain[64];
            while (read(wake, drain, sizeof(drain)) > 0) {
            }
        }
        // Only the caller's own descriptors count towards the result; the added entries stay
        // hidden from it.
        int mine = 0;
        for (nfds_t i = 0; i < nfds; ++i) {
            fds[i].revents = all[i].revents;
            mine += all[i].revents != 0;
        }
        if (mine > 0)
            return mine;
        if (ret == 0)
            return 0; /* timed out */
        /* Only fences or the wake pipe moved: let atoms complete, poll again. */
    }
}

void simp_wake_pollers(void)
{
    if (simp.wake_wr >= 0) {
        char one = 1;
        // A failed write may be ignored: if the pipe is full, the bytes already in it wake the
        // pollers.
        ssize_t ignored = write(simp.wake_wr, &one, 1);
        (void)ignored;
    }
}

static int simp_op_drm_ioctl(int fd, unsigned long request, void *arg)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    if (!simp_drm_is_file(fd)) {
        pthread_mutex_unlock(&simp_lock);
        return base_platform_system_ops()->drm_ioctl(fd, request, arg);
    }
    int ret = simp_drm_ioctl(fd, request, arg);
    int err = errno;
    pthread_mutex_unlock(&simp_lock);
    errno = err;
    return ret;
}

static int simp_op_drm_set_interface_version(int fd, base_drm_set_version *version)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    bool mine = simp_drm_is_file(fd);
    pthread_mutex_unlock(&simp_lock);
    if (!mine)
        return base_platform_system_ops()->drm_set_interface_version(fd, version);
    // A major of -1 means that part is not being requested and stays as it is. A refusal is
    // returned as a negative error number, before anything is written.
    if (version->di_major != -1 && version->di_major != 1)
        return -EINVAL;
    // The version served replaces the one asked for: a request for 1.1 comes back as 1.4.
    if (version->di_major != -1) {
        version->di_major = 1;
        version->di_minor = 4;
    }
    version->dd_major = 1;
    version->dd_minor = 0;
    return 0;
}

/* Bus ids the simulator handed out, so that drm_free knows whose they are. */
static char *simp_busids[16];

static char *simp_op_drm_get_busid(int fd)
{
    pthread_mutex_lock(&simp_lock);
    simp_ensure_init();
    if (!simp_drm_is_file(fd)) {
        pthread_mutex_unlock(&simp_lock);
        return base_platform_system_ops()->drm_get_busid(fd);
    }
    char *id = nullptr;
    // The string belongs to the caller until simp_op_drm_free gets it back. Null is returned when
    // all 16 slots are taken or strdup fails.
    for (char *&slot : simp_busids)
        if (!slot) {
            id = slot = strdup("platform:zuno-sim");
            break;
        }
    pthread_mutex_unlock(&simp_lock);
    return id;
}

static void simp_op_drm_free(void *ptr)
{
    if (!ptr)
        return;
    pthread_mutex_lock(&simp_lock);
    // The pointer itself shows who allocated it. The slot is cleared before the memory is freed,
    // so a later allocation at the same address is not mistaken for a bus id.
    for (char *&slot : simp_busids)
        if (slot == ptr) {
            slot = nullptr;
            pthread_mutex_unlock(&simp_lock);
            free(ptr);
            return;
        }
    pthread_mutex_unlock(&simp_lock);
    base_platform_system_ops()->drm_free(ptr);
}

// The entries are matched by position, so their order must follow the members of
// base_platform_ops.
static const base_platform_ops simp_ops = {
    simp_op_open,
    simp_op_close,
    simp_op_fstat,
    simp_op_ioctl,
    simp_op_mmap,
    simp_op_munmap,
    simp_op_read,
    simp_op_poll,
    simp_op_drm_ioctl,
    simp_op_drm_set_interface_version,
    simp_op_drm_get_busid,
    simp_op_drm_free,
};

const base_platform_ops *zuno_sim_ops(void)
{
    return &simp_ops;
}

/* ---- Test controls ---------------------------------------------------- */

struct simp_locked {
    // Holds the lock for the whole scope, early returns and return expressions included. The mutex
    // is not recursive, so a control must not call another control while it has one of these.
    simp_locked() { pthread_mutex_lock(&simp_lock); simp_ensure_init(); }
    ~simp_locked() { pthread_mutex_unlock(&simp_lock); }
};

// Restores settings, request counters, failure rules and overrides. Open devices, their atoms and
// live allocations stay as they are.
void zuno_sim_reset(void)
{
    simp_locked l;
    simp_config_defaults(&simp.cfg);
    memset(simp.request_counts, 0, sizeof(simp.request_counts));
    memset(simp.fail_rules, 0, sizeof(simp.fail_rules));
    simp.prop_override_count = 0;
    // The next address never moves down here, so addresses already given to live allocations are
    // not handed out again.
    simp.next_va = simp.next_va > simp.cfg.va_base ? simp.next_va : simp.cfg.va_base;
    for (simp_file &f : simp.files) {
        memset(f.injected_fail, 0, sizeof(f.injected_fail));
        simp_jobs_reset_counts(&f);
    }
    simp_hwc_reset();
    simp_clauses_reset();
}

// A missing node affects later opens; devices already open keep working.
void zuno_sim_set_node(int kind) { simp_locked l; simp.cfg.node_kind = kind; }

void zuno_sim_set_version(uint16_t major, uint16_t minor)
{
    simp_locked l;
    simp.cfg.version_major = major;
    simp.cfg.version_minor = minor;
}

// Besides the reported list, overriding id 1 changes the product row used for warp and preload
// layout, and overriding id 12 changes the default memory budget.
void zuno_sim_set_property(uint32_t id, uint64_t value)
{
    simp_locked l;
    for (size_t i = 0; i < simp.prop_override_count; ++i)
        if (simp.prop_overrides[i].id == id) {
            simp.prop_overrides[i].value = value;
            return;
        }
    // A new id is dropped without notice once the table is full; ids already in it can still be
    // changed.
    if (simp.prop_override_count < ARRAY_SIZE(simp.prop_overrides)) {
        simp.prop_overrides[simp.prop_override_count].id = id;
        simp.prop_overrides[simp.prop_override_count].value = value;
        simp.prop_override_count++;
    }
}

void zuno_sim_set_property_list(const uint8_t *list, size_t size)
{
    simp_locked l;
    free(simp.cfg.prop_list);
    simp.cfg.prop_list = nullptr;
    simp.cfg.prop_list_size = 0;
    if (!list)
        return;
    // The list is copied, so the caller keeps its own. At least one byte is allocated so that an
    // empty list has a non-null pointer and stays distinct from no list, which brings the defaults
    // back.
    simp.cfg.prop_list = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (simp.cfg.prop_list) {
        memcpy(simp.cfg.prop_list, list, size);
        simp.cfg.prop_list_size = size;
    }
}

void zuno_sim_set_memory_budget(uint64_t pages)
{
    simp_locked l;
    simp.cfg.budget_pages = pages;
    // A separate flag marks the budget as set, so every page count, UINT64_MAX included, can be
    // chosen explicitly.
    simp.cfg.budget_set = true;
}

void zuno_sim_default_memory_budget(void)
{
    simp_locked l;
    simp.cfg.budget_pages = UINT64_MAX;
    simp.cfg.budget_set = false;
}

void zuno_sim_set_va_base(uint64_t va)
{
    simp_locked l;
    // Rounded down to a page boundary. Unlike zuno_sim_reset, this can move the next address down.
    simp.cfg.va_base = va & ~(SIMP_PAGE - 1);
    simp.next_va = simp.cfg.va_base;
}

zuno_sim_mem_stats zuno_sim_get_mem_stats(void)
{
    simp_locked l;
    zuno_sim_mem_stats s = {};
    s.live_allocations = simp.alloc_count;
    s.committed_pages = simp.committed_pages;
    for (size_t i = 0; i < simp.map_count; ++i)
        s.cpu_mappings += simp.maps[i].alloc != nullptr;
    s.syncs_to_gpu = simp.syncs_to_gpu;
    s.syncs_to_cpu = simp.syncs_to_cpu;
    return s;
}

int zuno_sim_gpu_read(uint64_t gpu_addr, void *buffer, size_t size)
{
    simp_locked l;
    return simp_gpu_access(gpu_addr, buffer, size, false);
}

int zuno_sim_gpu_write(uint64_t gpu_addr, const void *buffer, size_t size)
{
    simp_locked l;
    // The cast is there because reads and writes share one function; the last argument gives the
    // direction.
    return simp_gpu_access(gpu_addr, const_cast<void *>(buffer), size, true);
}

uint64_t zuno_sim_request_count(unsigned nr)
{
    simp_locked l;
    return nr < 256 ? simp.request_counts[nr] : 0;
}

void zuno_sim_fail_request(unsigned nr, uint32_t nth, uint32_t count, int err)
{
    simp_locked l;
    if (nr >= 256 || nth == 0 || count == 0)
        return;
    for (simp_fail_rule &r : simp.fail_rules)
        if (!r.active) {
            r.active = true;
            r.nr = nr;
            // Counted from now: with 5 requests seen, nth 2 and count 3 give first 7 and last 9,
            // so one request goes through and the next three fail. With no free slot the call has
            // no effect.
            r.first = simp.request_counts[nr] + nth;
            r.last = r.first + count - 1;
            r.err = err;
            return;
        }
}

void zuno_sim_set_mode(int mode) { simp_locked l; simp.cfg.mode = mode; }
void zuno_sim_set_chain_check(int on) { simp_locked l; simp.cfg.chain_check = on; }
void zuno_sim_set_step_budget(uint64_t instructions)
{
    simp_locked l;
    // 0 brings the default budget back rather than allowing no instructions.
    simp.cfg.step_budget = instructions ? instructions : ZUNO_SIM_DEFAULT_STEP_BUDGET;
}
// Stored inverted, so the zeroed default configuration means strict timing.
void zuno_sim_set_strict_timing(int on) { simp_locked l; simp.cfg.relaxed_timing = !on; }

void zuno_sim_fail_atom(int fd, uint8_t atom_number, uint32_t code)
{
    simp_locked l;
    // Code 0 is replaced by the job fault code, because 0 is the cleared state of this array.
    if (simp_file *f = simp_file_for_control(fd))
        f->injected_fail[atom_number] = code ? code : ZUNO_SIM_CODE_JOB_FAULT;
}

zuno_sim_job_counts zuno_sim_get_job_counts(int fd, uint32_t type)
{
    simp_locked l;
    zuno_sim_job_counts counts = {};
    simp_file *f = simp_file_for_control(fd);
    if (f && type < SIMP_JOB_TYPES) {
        counts.modelled = f->jobs_modelled[type];
        counts.unmodelled = f->jobs_unmodelled[type];
    }
    return counts;
}

size_t zuno_sim_get_unmodelled_reasons(int fd, uint64_t *counts, size_t max)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    // At most max entries are written, with zeros when there is no device. The return value is the
    // full number of reasons, so a caller can pass 0 to learn the size it needs.
    for (size_t r = 0; r < max && r < ZUNO_SIM_REASON_COUNT; ++r)
        counts[r] = f ? f->unmodelled_reasons[r] : 0;
    return ZUNO_SIM_REASON_COUNT;
}

int zuno_sim_release_atom(int fd, uint8_t atom_number)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    if (!f || !f->atoms[atom_number].in_flight)
        return -1;
    // Marking the atom changes nothing by itself; simp_jobs_progress acts on it, within the same
    // hold of the lock.
    f->atoms[atom_number].released = true;
    simp_jobs_progress(f);
    return 0;
}

/* Calls `change` on every atom in flight not yet released: how many. */
template <typename F> static uint32_t simp_held_atoms(simp_file *f, F change)
{
    uint32_t n = 0;
    for (simp_atom &a : f->atoms)
        if (a.in_flight && !a.released) {
            change(a);
            ++n;
        }
    return n;
}

uint32_t zuno_sim_release_all(int fd)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    if (!f)
        return 0;
    // All the flags are set before the single progress call, so it sees the whole group released
    // at once.
    const uint32_t n = simp_held_atoms(f, [](simp_atom &a) { a.released = true; });
    simp_jobs_progress(f);
    return n;
}

uint32_t zuno_sim_fail_held(int fd, uint32_t code)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    const uint32_t fail = code ? code : ZUNO_SIM_CODE_JOB_FAULT;
    // Sets the failure code but does not release the atoms: they stay held until a release call
    // lets them go.
    return f ? simp_held_atoms(f, [fail](simp_atom &a) { a.fail_code = fail; }) : 0;
}

uint32_t zuno_sim_atoms_in_flight(int fd)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    uint32_t n = 0;
    if (f)
        for (const simp_atom &a : f->atoms)
            n += a.in_flight;
    return n;
}

int zuno_sim_post_event(int fd, const base_jd_event *event)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    if (!f)
        return -1;
    // Writes the event with the caller's values as given, without looking up the atom it names.
    return simp_write_event(f, event->event_code, event->atom_number, event->udata[0], event->udata[1]);
}

uint64_t zuno_sim_atoms_submitted(int fd)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    return f ? f->atoms_submitted : 0;
}

uint64_t zuno_sim_events_delivered(int fd)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    return f ? f->events_delivered : 0;
}

uint64_t zuno_sim_run_faults(uint32_t *last_code)
{
    simp_locked l;
    if (last_code)
        *last_code = simp.last_run_fault_code;
    // The fault count and last code belong to the simulator as a whole, not to one device.
    return simp.run_faults;
}

void zuno_sim_set_driver_version_text(const char *text)
{
    simp_locked l;
    // strncpy leaves no terminator when the text is too long, so the last byte is set separately
    // and longer text is cut.
    strncpy(simp.cfg.version_text, text, sizeof(simp.cfg.version_text) - 1);
    simp.cfg.version_text[sizeof(simp.cfg.version_text) - 1] = 0;
}

void zuno_sim_set_disjoint_counter(uint32_t value) { simp_locked l; simp.cfg.disjoint = value; }
void zuno_sim_set_timeline_busy(int busy) { simp_locked l; simp.cfg.timeline_busy = busy; }

int zuno_sim_last_mem_profile(int fd, char *buffer, size_t size)
{
    simp_locked l;
    simp_file *f = simp_file_for_control(fd);
    if (!f || !f->mem_profile)
        return -1;
    if (size) {
        // Room is kept for the terminator, and the full length is returned: a 10-byte profile read
        // into 4 bytes gives 3 bytes and a zero, and returns 10. With size 0 the buffer is not
        // touched.
        size_t n = f->mem_profile_len < size - 1 ? f->mem_profile_len : size - 1;
        memcpy(buffer, f->mem_profile, n);
        buffer[n] = 0;
    }
    return (int)f->mem_profile_len;
}

int zuno_sim_drm_open(void)
{
    simp_locked l;
    // Opens the same kind of descriptor as a /dev/dri/ path given to simp_op_open, with the lock
    // held as on that path.
    return simp_drm_open_locked();
}
