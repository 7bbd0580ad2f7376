/* The simulator's clause interpreter never trusts the code it runs: the
 * input is the program code of a well-formed compute job (two work-groups
 * of four invocations, every preloaded id, two push words naming a data
 * allocation), run on the simulated device with a small step budget. Any
 * bytes must end in a completed or faulted job, never a crash or a hang. */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/zuno_fuzz_util.h"
#include "platform/sim/zuno_sim.h"

namespace {

enum : uint32_t { JOB = 0, STATE = 256, PUSH = 320, CODE = 1024, PAGES = 4, CODE_LIMIT = PAGES * 4096 - CODE };

struct device {
    const base_platform_ops *ops = zuno_sim_ops();
    int fd = -1;
    uint64_t base = 0, data = 0;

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
        data = alloc(1);
        return base && data;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static device dev;
    static bool ready = dev.open();
    if (!ready)
        abort();
    zuno_sim_set_step_budget(20000);
    std::vector<uint8_t> page(PAGES * 4096, 0);
    auto at = [&](uint32_t off, auto v) { memcpy(page.data() + off, &v, sizeof(v)); };
    page[JOB + 16] = 9;
    at(JOB + 32, uint32_t(3 | 1 << 2));                     /* local size 4, two work-groups */
    at(JOB + 36, uint32_t(2 | 2 << 5 | 2 << 10 | 3 << 16 | 3 << 22));
    at(JOB + 64 + 48, dev.base + PUSH);
    at(JOB + 64 + 56, dev.base + STATE);
    at(STATE, dev.base + CODE);
    at(STATE + 48, uint32_t(0x7F80 | 2u << 15));            /* every modelled preload bit */
    at(PUSH, dev.data);
    at(PUSH + 8, dev.data + 64);
    memcpy(page.data() + CODE, bytes, size < CODE_LIMIT ? size : CODE_LIMIT);
    if (zuno_sim_gpu_write(dev.base, page.data(), page.size()) != 0)
        abort();
    base_jd_atom a = {};
    a.atom_number = 1;
    a.jc = dev.base + JOB;
    a.core_req = 0x10;
    base_kernel_job_submit s = { (uint64_t)(uintptr_t)&a, 1, sizeof(a) };
    if (dev.ops->ioctl(dev.fd, BASE_IOCTL_JOB_SUBMIT, &s) != 0)
        abort();
    base_jd_event ev = {};
    if (dev.ops->read(dev.fd, &ev, sizeof(ev)) != (ssize_t)sizeof(ev))
        abort(); /* the job did not complete */
    if ((ev.event_code & BASE_JD_EVENT_CLASS_MASK) != BASE_JD_EVENT_CLASS_JOB) /* done or a job fault */
        abort();
    return 0;
}
