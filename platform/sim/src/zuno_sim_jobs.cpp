/* Simulated job dispatch: atom validation, dependency-ordered completion,
 * job events, the termination notice, soft events, fences and streams. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/sim/src/zuno_sim_priv.h"

enum { SIMP_PIPE_STREAM = 1, SIMP_PIPE_TIMELINE = 2, SIMP_PIPE_FENCE = 3 };

static int simp_fail(int err)
{
    errno = err;
    return -1;
}

/* ---- Pipes: streams, the kernel timeline, fences ----------------------- */

static simp_pipe_obj *simp_pipe_new(int kind, int read_fd, int write_fd)
{
    if (simp_grow(reinterpret_cast<void **>(&simp.pipes), &simp.pipe_cap, simp.pipe_count, sizeof(simp_pipe_obj)))
        return nullptr;
    struct stat st;
    if (fstat(read_fd, &st) != 0)
        return nullptr;
    simp_pipe_obj *p = &simp.pipes[simp.pipe_count++];
    p->kind = kind;
    p->dev = st.st_dev;
    p->ino = st.st_ino;
    p->read_fd = read_fd;
    p->write_fd = write_fd;
    return p;
}

static void simp_pipe_remove(simp_pipe_obj *p)
{
    if (p->write_fd >= 0)
        close(p->write_fd);
    if (p->kind == SIMP_PIPE_TIMELINE)
        simp.timeline_held = false;
    *p = simp.pipes[--simp.pipe_count];
    simp_trim(reinterpret_cast<void **>(&simp.pipes), &simp.pipe_cap, simp.pipe_count);
}

/* The object a descriptor (or any duplicate of it) belongs to. */
simp_pipe_obj *simp_pipe_find_fd(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return nullptr;
    for (size_t i = 0; i < simp.pipe_count; ++i)
        if (simp.pipes[i].dev == st.st_dev && simp.pipes[i].ino == st.st_ino)
            return &simp.pipes[i];
    return nullptr;
}

/* A stream or the kernel timeline closed by its holder. */
void simp_pipe_forget_read_fd(int fd)
{
    for (size_t i = 0; i < simp.pipe_count; ++i)
        if (simp.pipes[i].read_fd == fd && simp.pipes[i].kind != SIMP_PIPE_FENCE) {
            simp_pipe_remove(&simp.pipes[i]);
            return;
        }
}

static void simp_fence_signal(int write_fd, bool failed)
{
    uint8_t status = failed ? 1 : 0;
    ssize_t ignored = write(write_fd, &status, 1);
    (void)ignored;
    for (size_t i = 0; i < simp.pipe_count; ++i)
        if (simp.pipes[i].kind == SIMP_PIPE_FENCE && simp.pipes[i].write_fd == write_fd) {
            simp_pipe_remove(&simp.pipes[i]);
            return;
        }
    close(write_fd);
}

static bool simp_fd_readable(int fd)
{
    struct pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

/* ---- Events ----------------------------------------------------------- */

int simp_write_event(simp_file *f, uint32_t code, uint8_t atom, uint64_t u0, uint64_t u1)
{
    base_jd_event ev = {};
    ev.event_code = code;
    ev.atom_number = atom;
    ev.udata[0] = u0;
    ev.udata[1] = u1;
    if (write(f->event_wr, &ev, sizeof(ev)) != (ssize_t)sizeof(ev))
        return -1;
    f->events_delivered++;
    return 0;
}

/* ---- Running atoms ---------------------------------------------------- */

/* A kernel job's code: bit 5 (event coalescing) does not change the job, so
 * 0x205 and 0x225 are both a soft-event wait. */
static uint32_t simp_soft_code(uint32_t req)
{
    return (req & BASE_JD_REQ_SOFT_CODE_MASK) | BASE_JD_REQ_EVENT_COALESCE;
}

static void simp_now(uint64_t *ns, uint64_t *sec, uint32_t *usec)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    *ns = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    *sec = (uint64_t)ts.tv_sec;
    *usec = (uint32_t)(ts.tv_nsec / 1000);
}

uint64_t simp_now_ns(void)
{
    uint64_t ns, sec;
    uint32_t usec;
    simp_now(&ns, &sec, &usec);
    return ns;
}

/* What the chain check remembers of the jobs walked so far: their addresses
 * (a job seen twice is a cycle). */
struct simp_chain_seen {
    uint64_t *addrs;        /* open addressing, 0 = empty */
    size_t cap;
    size_t count;
};

/* Adds `job`; false when it was there already (or without memory). */
static bool simp_chain_visit(simp_chain_seen *seen, uint64_t job)
{
    if ((seen->count + 1) * 2 > seen->cap) {
        size_t ncap = seen->cap ? seen->cap * 2 : 64;
        uint64_t *n = static_cast<uint64_t *>(calloc(ncap, sizeof(uint64_t)));
        if (!n)
            return false;
        for (size_t i = 0; i < seen->cap; ++i) {
            uint64_t a = seen->addrs[i];
            if (!a)
                continue;
            size_t h = (size_t)((a >> 6) * 0x9e3779b97f4a7c15ull) & (ncap - 1);
            while (n[h])
                h = (h + 1) & (ncap - 1);
            n[h] = a;
        }
        free(seen->addrs);
        seen->addrs = n;
        seen->cap = ncap;
    }
    size_t h = (size_t)((job >> 6) * 0x9e3779b97f4a7c15ull) & (seen->cap - 1);
    while (seen->addrs[h]) {
        if (seen->addrs[h] == job)
            return false;
        h = (h + 1) & (seen->cap - 1);
    }
    seen->addrs[h] = job;
    seen->count++;
    return true;
}

/* The checks of one job header: the whole header inside one allocation.
 * Job indices and dependencies are not checked: the job manager keeps a
 * scoreboard of the indices of the jobs in flight, so an index may repeat
 * (a later job takes the slot over; the draw scheduler gives every ordered
 * job index 2 and long chains wrap), and a dependency waits only while an
 * earlier job with that index is still running. One naming no such job, a
 * later job or the job's own index waits for nothing. Jobs here run one
 * after another in chain order, so every dependency is met when a job
 * starts. */
static bool simp_chain_header_ok(uint64_t job)
{
    simp_alloc *a = simp_alloc_containing(job);
    return a && simp_alloc_containing(job + 31) == a;
}

/* The next job a header names (0: the chain ends). */
static uint64_t simp_header_next(const uint8_t *header)
{
    if (header[16] & 1) {
        uint64_t next;
        memcpy(&next, header + 24, 8);
        return next;
    }
    uint32_t next32;
    memcpy(&next32, header + 24, 4);
    return next32;
}

/* The jobs a walk meets from `job` on, each once: up to the end of the
 * chain or a header outside GPU memory, or round a cycle. Brent's cycle
 * search finds the cycle's length, then the jobs before it, with no memory
 * of the jobs walked. */
static uint64_t simp_chain_jobs(uint64_t job)
{
    const auto next = [](uint64_t at, bool *readable) {
        uint8_t header[32];
        *readable = at != 0 && simp_gpu_access(at, header, 32, false) == 0;
        return *readable ? simp_header_next(header) : 0;
    };
    bool readable = false;
    uint64_t power = 1, length = 0, walked = 0;
    uint64_t tortoise = job, hare = job;
    for (;;) {
        hare = next(hare, &readable);
        if (!readable)
            return walked; /* no cycle: each job was met once */
        ++walked;
        ++length;
        if (hare == tortoise)
            break;
        if (length == power) {
            tortoise = hare;
            power *= 2;
            length = 0;
        }
    }
    /* `length` jobs in the cycle; the ones before it are where a walker
     * that many jobs ahead meets one from the start. */
    uint64_t behind = job, ahead = job;
    for (uint64_t i = 0; i < length; ++i)
        ahead = next(ahead, &readable);
    uint64_t before = 0;
    for (; behind != ahead; ++before) {
        behind = next(behind, &readable);
        ahead = next(ahead, &readable);
    }
    return before + length;
}

/* Jobs after the most a chain runs are walked and counted, not run: the
 * atom faults as for any job the simulator did not run. */
static uint32_t simp_pass_over_chain(simp_file *f, uint64_t job)
{
    uint32_t code = ZUNO_SIM_CODE_JOB_FAULT;
    for (uint64_t n = simp_chain_jobs(job); n > 0; --n) {
        uint8_t header[32];
        if (simp_gpu_access(job, header, 32, false) != 0)
            break;
        code = simp_job_not_run(f, header, ZUNO_SIM_REASON_CHAIN_LENGTH);
        job = simp_header_next(header);
    }
    return code;
}

/* Walks a GPU job chain and runs its jobs (simp_job_run). The result code.
 * With chain checking on, a malformed chain faults the atom before any of
 * its jobs runs. */
static uint32_t simp_run_chain(simp_file *f, uint64_t first)
{
    if (simp.cfg.chain_check) {
        simp_chain_seen *seen = static_cast<simp_chain_seen *>(calloc(1, sizeof(simp_chain_seen)));
        if (!seen)
            return ZUNO_SIM_CODE_JOB_FAULT;
        bool ok = true;
        for (uint64_t job = first; job != 0 && ok;) {
            uint8_t header[32];
            ok = (job & 63) == 0 && seen->count < SIMP_CHAIN_JOBS && simp_chain_visit(seen, job) &&
                 simp_gpu_access(job, header, 32, false) == 0 && simp_chain_header_ok(job);
            if (!ok)
                break;
            job = simp_header_next(header);
        }
        free(seen->addrs);
        free(seen);
        if (!ok)
            return ZUNO_SIM_CODE_JOB_FAULT;
    }
    uint64_t job = first;
    for (unsigned n = 0; job != 0; ++n) {
        if (n == SIMP_CHAIN_JOBS)
            return simp_pass_over_chain(f, job);
        uint8_t header[32];
        if (simp_gpu_access(job, header, 32, false) != 0)
            return BASE_JD_EVENT_DONE; /* unchecked: the walk just stops */
        const uint32_t code = simp_job_run(f, job, header);
        if (code != BASE_JD_EVENT_DONE)
            return code;
        job = simp_header_next(header);
    }
    return BASE_JD_EVENT_DONE;
}

/* Can the atom run now (besides its dependencies)? */
static bool simp_atom_ready(simp_atom *a)
{
    if (simp.cfg.mode == ZUNO_SIM_MODE_HELD && !a->released)
        return false;
    uint32_t req = (a->atom.core_req & BASE_JD_REQ_SOFT_JOB) ? simp_soft_code(a->atom.core_req) : 0;
    if (req == BASE_JD_REQ_SOFT_FENCE_WAIT && a->fail_code == 0)
        return a->wait_fence_fd < 0 || simp_fd_readable(a->wait_fence_fd);
    if (req == BASE_JD_REQ_SOFT_EVENT_WAIT && a->fail_code == 0) {
        uint8_t state = 0;
        if (simp_gpu_access(a->atom.jc, &state, 1, false) != 0)
            return true; /* fails when it runs */
        return state != 0;
    }
    return true;
}

/* A growable-memory allocation: the record is read where the submitter
 * keeps it (as a kernel copies it in); the region's address goes to the
 * GPU word the record names. */
static uint32_t simp_jit_alloc_run(simp_file *f, uint64_t record_address)
{
    base_jit_alloc_record r;
    if (!record_address)
        return ZUNO_SIM_CODE_JOB_FAULT;
    memcpy(&r, reinterpret_cast<const void *>((uintptr_t)record_address), sizeof(r));
    if (!f->jit_set_up || r.id == 0 || f->jit_regions[r.id] || r.va_pages == 0 ||
        r.commit_pages > r.va_pages)
        return ZUNO_SIM_CODE_JOB_FAULT;
    uint64_t va = simp_jit_region_alloc(f, r.va_pages, r.commit_pages);
    if (!va)
        return ZUNO_SIM_CODE_JOB_FAULT;
    if (simp_gpu_access(r.region, &va, sizeof(va), true) != 0) {
        simp_jit_region_free(f, va);
        return ZUNO_SIM_CODE_JOB_FAULT;
    }
    f->jit_regions[r.id] = va;
    return BASE_JD_EVENT_DONE;
}

static uint32_t simp_atom_run(simp_file *f, simp_atom *a)
{
    uint32_t req = a->atom.core_req;
    if (!(req & BASE_JD_REQ_SOFT_JOB))
        return a->atom.jc ? simp_run_chain(f, a->atom.jc) : BASE_JD_EVENT_DONE;
    switch (simp_soft_code(req)) {
    case BASE_JD_REQ_SOFT_DUMP_TIMESTAMP: {
        base_jd_timestamp_record r = {};
        simp_now(&r.gpu_timestamp, &r.sec, &r.usec);
        return simp_gpu_access(a->atom.jc, &r, 32, true) == 0 ? BASE_JD_EVENT_DONE : ZUNO_SIM_CODE_JOB_FAULT;
    }
    case BASE_JD_REQ_SOFT_EVENT_WAIT: {
        uint8_t state;
        return simp_gpu_access(a->atom.jc, &state, 1, false) == 0 ? BASE_JD_EVENT_DONE : ZUNO_SIM_CODE_JOB_FAULT;
    }
    case BASE_JD_REQ_SOFT_EVENT_SET:
    case BASE_JD_REQ_SOFT_EVENT_RESET: {
        uint8_t state = simp_soft_code(req) == BASE_JD_REQ_SOFT_EVENT_SET;
        return simp_gpu_access(a->atom.jc, &state, 1, true) == 0 ? BASE_JD_EVENT_DONE : ZUNO_SIM_CODE_JOB_FAULT;
    }
    case BASE_JD_REQ_SOFT_RECORD:
        return simp_jit_alloc_run(f, a->atom.jc);
    case BASE_JD_REQ_SOFT_BYTE: {
        const uint8_t id = (uint8_t)a->atom.jc;
        if (f->jit_regions[id]) {
            simp_jit_region_free(f, f->jit_regions[id]);
            f->jit_regions[id] = 0;
        }
        return BASE_JD_EVENT_DONE;
    }
    default:
        return BASE_JD_EVENT_DONE;
    }
}

/* Completes an atom with its one event. False when the event stream is full:
 * the atom then stays in flight, unchanged, until a read makes room, so no
 * event is ever dropped. */
static bool simp_atom_finish(simp_file *f, uint8_t number, uint32_t code)
{
    simp_atom *a = &f->atoms[number];
    if (simp_write_event(f, code, number, a->atom.udata[0], a->atom.udata[1]) != 0)
        return false;
    if (a->signal_fence_wr >= 0) {
        simp_fence_signal(a->signal_fence_wr, code != BASE_JD_EVENT_DONE);
        a->signal_fence_wr = -1;
    }
    if (a->wait_fence_fd >= 0) {
        close(a->wait_fence_fd);
        a->wait_fence_fd = -1;
    }
    a->in_flight = false;
    /* Dependants: a failed dependency of type 1 fails them with its code. */
    for (simp_atom &d : f->atoms) {
        if (!d.in_flight)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!d.dep_pending[i] || d.atom.pre_dep[i].atom_id != number)
                continue;
            d.dep_pending[i] = false;
            if (code != BASE_JD_EVENT_DONE && d.atom.pre_dep[i].dependency_type == BASE_JD_DEP_TYPE_DATA &&
                d.fail_code == 0)
                d.fail_code = code;
        }
    }
    return true;
}

void simp_jobs_progress(simp_file *f)
{
    for (;;) {
        simp_atom *next = nullptr;
        uint8_t number = 0;
        for (unsigned n = 1; n < SIMP_ATOMS; ++n) {
            simp_atom *a = &f->atoms[n];
            if (!a->in_flight || a->dep_pending[0] || a->dep_pending[1] || !simp_atom_ready(a))
                continue;
            if (!next || a->seq < next->seq) {
                next = a;
                number = (uint8_t)n;
            }
        }
        if (!next)
            break;
        uint32_t code = next->fail_code;
        if (!code) {
            code = simp_atom_run(f, next);
            if (code != BASE_JD_EVENT_DONE) {
                simp.run_faults++;
                simp.last_run_fault_code = code;
            }
        }
        if (!simp_atom_finish(f, number, code)) {
            next->fail_code = code;     /* it has run: only its event is due */
            return;
        }
    }
    if (f->term_requested && !f->term_delivered) {
        for (const simp_atom &a : f->atoms)
            if (a.in_flight)
                return;
        /* A full stream: delivered on a later pass, once read. */
        f->term_delivered = simp_write_event(f, BASE_JD_EVENT_DRV_TERMINATED, 0, 0, 0) == 0;
    }
}

size_t simp_jobs_wait_fds(int *fds, simp_file **owners, size_t max)
{
    size_t n = 0;
    for (simp_file &f : simp.files) {
        if (!f.used)
            continue;
        for (simp_atom &a : f.atoms)
            if (n < max && a.in_flight && a.wait_fence_fd >= 0 && !a.dep_pending[0] && !a.dep_pending[1] &&
                (simp.cfg.mode != ZUNO_SIM_MODE_HELD || a.released)) {
                owners[n] = &f;
                fds[n++] = a.wait_fence_fd;
            }
    }
    return n;
}

/* ---- Submission ------------------------------------------------------- */

/* Makes or takes the fence of a 0x222 atom during the submission. */
static int simp_fence_for_trigger(simp_atom *a)
{
    base_fence_record *rec = reinterpret_cast<base_fence_record *>((uintptr_t)a->atom.jc);
    if (!rec)
        return simp_fail(EINVAL);
    if (rec->fence_fd >= 0) {
        simp_pipe_obj *p = simp_pipe_find_fd(rec->fence_fd);
        if (!p || p->kind != SIMP_PIPE_FENCE || p->write_fd < 0)
            return simp_fail(EINVAL);
        int wr = fcntl(p->write_fd, F_DUPFD_CLOEXEC, 0);
        if (wr < 0)
            return -1;
        a->signal_fence_wr = wr;
        return 0;
    }
    simp_pipe_obj *stream = simp_pipe_find_fd(rec->stream_fd);
    if (!stream || stream->kind != SIMP_PIPE_STREAM)
        return simp_fail(EINVAL);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    if (!simp_pipe_new(SIMP_PIPE_FENCE, fds[0], fds[1])) {
        close(fds[0]);
        close(fds[1]);
        return simp_fail(ENOMEM);
    }
    simp.pipes[simp.pipe_count - 1].read_fd = -1;
    a->signal_fence_wr = fds[1];
    rec->fence_fd = fds[0];
    return 0;
}

static void simp_atom_drop(simp_atom *a)
{
    if (a->signal_fence_wr >= 0) {
        /* Drops our hold; the fence made for it is never signalled. */
        for (size_t i = 0; i < simp.pipe_count; ++i)
            if (simp.pipes[i].write_fd == a->signal_fence_wr) {
                simp.pipes[i].write_fd = -1;
                simp_pipe_remove(&simp.pipes[i]);
                break;
            }
        close(a->signal_fence_wr);
    }
    if (a->wait_fence_fd >= 0)
        close(a->wait_fence_fd);
    a->in_flight = false;
    a->signal_fence_wr = -1;
    a->wait_fence_fd = -1;
}

static int simp_submit(simp_file *f, const base_kernel_job_submit *s)
{
    if (s->stride != sizeof(base_jd_atom) || (s->nr_atoms && !s->addr) || s->nr_atoms > 255)
        return simp_fail(EINVAL);
    const uint8_t *src = reinterpret_cast<const uint8_t *>((uintptr_t)s->addr);
    uint8_t accepted[255];
    uint32_t count = 0;
    for (uint32_t i = 0; i < s->nr_atoms; ++i) {
        base_jd_atom atom;
        memcpy(&atom, src + (size_t)i * s->stride, sizeof(atom));
        uint8_t n = atom.atom_number;
        bool bad = n == 0 || f->atoms[n].in_flight;
        for (const base_jd_dependency &d : atom.pre_dep)
            bad |= d.dependency_type > BASE_JD_DEP_TYPE_ORDER || (d.atom_id != 0 && d.atom_id == n) ||
                   (d.atom_id != 0 && d.dependency_type == BASE_JD_DEP_TYPE_INVALID);
        simp_atom *a = &f->atoms[n];
        if (!bad) {
            memset(a, 0, sizeof(*a));
            a->atom = atom;
            a->wait_fence_fd = -1;
            a->signal_fence_wr = -1;
            uint32_t req = simp_soft_code(atom.core_req);
            if ((atom.core_req & BASE_JD_REQ_SOFT_JOB) && req == BASE_JD_REQ_SOFT_FENCE_TRIGGER) {
                bad = simp_fence_for_trigger(a) != 0;
            } else if ((atom.core_req & BASE_JD_REQ_SOFT_JOB) && req == BASE_JD_REQ_SOFT_FENCE_WAIT) {
                const base_fence_record *rec = reinterpret_cast<const base_fence_record *>((uintptr_t)atom.jc);
                a->wait_fence_fd = rec && rec->fence_fd >= 0 ? fcntl(rec->fence_fd, F_DUPFD_CLOEXEC, 0) : -1;
                bad = a->wait_fence_fd < 0;
                if (!bad)
                    simp_wake_pollers();
            }
        }
        if (bad) {
            /* Nothing of a refused submission is accepted. */
            while (count-- > 0)
                simp_atom_drop(&f->atoms[accepted[count]]);
            return simp_fail(EINVAL);
        }
        a->in_flight = true;
        a->seq = f->next_seq++;
        for (int d = 0; d < 2; ++d)
            a->dep_pending[d] = atom.pre_dep[d].atom_id != 0 && f->atoms[atom.pre_dep[d].atom_id].in_flight;
        if (f->injected_fail[n]) {
            a->fail_code = f->injected_fail[n];
            f->injected_fail[n] = 0;
        }
        accepted[count++] = n;
    }
    f->atoms_submitted += count;
    simp_jobs_progress(f);
    return 0;
}

static int simp_soft_event_update(simp_file *f, const base_kernel_soft_event_update *u)
{
    if (u->new_status > 1 || u->flags != 0)
        return simp_fail(EINVAL);
    uint8_t state = (uint8_t)u->new_status;
    if (simp_gpu_access(u->event, &state, 1, true) != 0)
        return simp_fail(EINVAL);
    simp_jobs_progress(f);
    return 0;
}

int simp_jobs_ioctl(simp_file *f, unsigned nr, void *arg)
{
    switch (nr) {
    case 2:
        return simp_submit(f, static_cast<base_kernel_job_submit *>(arg));
    case 4:
        f->term_requested = true;
        simp_jobs_progress(f);
        return 0;
    case 18: {
        if (simp.cfg.timeline_busy || simp.timeline_held)
            return simp_fail(EBUSY);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return -1;
        if (!simp_pipe_new(SIMP_PIPE_TIMELINE, fds[0], fds[1])) {
            close(fds[0]);
            close(fds[1]);
            return simp_fail(ENOMEM);
        }
        simp.timeline_held = true;
        return fds[0];
    }
    case 19:
        return 0;
    case 24: {
        const base_kernel_stream_create *c = static_cast<base_kernel_stream_create *>(arg);
        if (memchr(c->name, 0, sizeof(c->name)) == nullptr)
            return simp_fail(EINVAL);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        if (!simp_pipe_new(SIMP_PIPE_STREAM, fds[0], fds[1])) {
            close(fds[0]);
            close(fds[1]);
            return simp_fail(ENOMEM);
        }
        return fds[0];
    }
    case 25: {
        struct stat st;
        int fd = static_cast<base_kernel_fence_validate *>(arg)->fd;
        if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
            return simp_fail(EINVAL);
        return 0;
    }
    case 28:
        return simp_soft_event_update(f, static_cast<base_kernel_soft_event_update *>(arg));
    default:
        return simp_fail(EINVAL);
    }
}

void simp_jobs_file_closed(simp_file *f)
{
    for (simp_atom &a : f->atoms)
        if (a.in_flight)
            simp_atom_drop(&a);
    simp_jobs_forget_models(f);
}

/* ---- Kernel timeline test controls ------------------------------------ */

int zuno_sim_timeline_write(const void *data, size_t size)
{
    pthread_mutex_lock(&simp_lock);
    int ret = -1;
    for (size_t i = 0; i < simp.pipe_count; ++i)
        if (simp.pipes[i].kind == SIMP_PIPE_TIMELINE && simp.pipes[i].write_fd >= 0)
            ret = write(simp.pipes[i].write_fd, data, size) == (ssize_t)size ? 0 : -1;
    pthread_mutex_unlock(&simp_lock);
    return ret;
}

int zuno_sim_timeline_pending(void)
{
    pthread_mutex_lock(&simp_lock);
    int pending = -1;
    for (size_t i = 0; i < simp.pipe_count; ++i)
        if (simp.pipes[i].kind == SIMP_PIPE_TIMELINE && simp.pipes[i].write_fd >= 0 &&
            ioctl(simp.pipes[i].write_fd, FIONREAD, &pending) != 0)
            pending = -1;
    pthread_mutex_unlock(&simp_lock);
    return pending;
}

void zuno_sim_timeline_end(void)
{
    pthread_mutex_lock(&simp_lock);
    for (size_t i = 0; i < simp.pipe_count; ++i)
        if (simp.pipes[i].kind == SIMP_PIPE_TIMELINE && simp.pipes[i].write_fd >= 0) {
            close(simp.pipes[i].write_fd);
            simp.pipes[i].write_fd = -1;
        }
    pthread_mutex_unlock(&simp_lock);
}
