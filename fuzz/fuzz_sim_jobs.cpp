/* The simulator's vertex, tiler and combined job models never trust the
 * job: the input fills a job page (descriptors, tables, index and vertex
 * data, code), byte 0 choosing the job kind; every pointer the models
 * follow is turned into an address inside that page, so that the models'
 * deeper paths run on random tables. A job must end completed or faulted,
 * and a second allocation beside the page must keep its bytes. */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/zuno_fuzz_util.h"
#include "platform/sim/zuno_sim.h"

namespace {

enum : uint32_t { PAGES = 4, BYTES = PAGES * 4096, GUARD = 0x5A };

struct device {
    const base_platform_ops *ops = zuno_sim_ops();
    int fd = -1;
    uint64_t base = 0, guard = 0;

    uint64_t alloc(uint64_t pages)
    {
        base_kernel_mem_alloc a = {};
        a.in.va_pages = pages;
        a.in.commit_pages = pages;
        a.in.flags = 0xf;
        return ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a) == 0 ? a.out.gpu_va : 0;
    }
    bool open()
    {
        zuno_fuzz_clear_environment();
        fd = ops->open("/dev/zuno0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        base = alloc(PAGES);
        guard = alloc(1);
        return base && guard;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static device dev;
    static bool ready = dev.open();
    if (!ready || size < 1)
        return ready ? 0 : (abort(), 0);
    zuno_sim_set_step_budget(20000);
    zuno_sim_set_chain_check(1);
    std::vector<uint8_t> page(BYTES, 0), guard(4096, GUARD);
    memcpy(page.data(), bytes + 1, size - 1 < BYTES ? size - 1 : BYTES);
    static const uint8_t kinds[] = { 11, 15, 21 };
    page[16] = kinds[bytes[0] % 3];
    /* No chain: one job. */
    memset(page.data() + 24, 0, 8);
    /* Pointers of the job, its draw descriptors and the shader state: into
     * the page, 16-byte aligned. */
    auto inside = [&](uint32_t off) {
        uint64_t v;
        memcpy(&v, page.data() + off, 8);
        v = dev.base + (v % (BYTES - 64)) / 16 * 16;
        memcpy(page.data() + off, &v, 8);
    };
    for (uint32_t dcd : { 64u, 128u, 256u })
        for (uint32_t off : { 16u, 48u, 56u, 64u, 72u, 80u, 88u, 96u })
            inside(dcd + off);
    inside(56);
    inside(72);
    for (uint32_t state : { 1024u, 2048u })
        inside(state);
    if (zuno_sim_gpu_write(dev.base, page.data(), page.size()) != 0 ||
        zuno_sim_gpu_write(dev.guard, guard.data(), guard.size()) != 0)
        abort();
    base_jd_atom a = {};
    a.atom_number = 1;
    a.jc = dev.base;
    a.core_req = 0x10;
    base_kernel_job_submit s = { (uint64_t)(uintptr_t)&a, 1, sizeof(a) };
    if (dev.ops->ioctl(dev.fd, BASE_IOCTL_JOB_SUBMIT, &s) != 0)
        abort();
    base_jd_event ev = {};
    if (dev.ops->read(dev.fd, &ev, sizeof(ev)) != (ssize_t)sizeof(ev))
        abort(); /* the job did not complete */
    if ((ev.event_code & BASE_JD_EVENT_CLASS_MASK) != BASE_JD_EVENT_CLASS_JOB) /* done or a job fault */
        abort();
    std::vector<uint8_t> after(4096);
    if (zuno_sim_gpu_read(dev.guard, after.data(), after.size()) != 0 || after != guard)
        abort(); /* a write outside the job's allocation */
    return 0;
}
