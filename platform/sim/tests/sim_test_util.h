/* Helpers of the simulator's own tests: requests straight through its
 * operations table, without the kernel interface. */
#ifndef ZUNO_SIM_TEST_UTIL_H
#define ZUNO_SIM_TEST_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/sim/zuno_sim.h"

class sim_test : public ::testing::Test {
protected:
    const base_platform_ops *ops = zuno_sim_ops();
    int fd = -1;
    void SetUp() override
    {
        zuno_sim_reset();
        fd = ops->open("/dev/zuno0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (fd >= 0)
            ops->close(fd);
    }
    int submit(const base_jd_atom *atoms, uint32_t count, uint32_t stride = sizeof(base_jd_atom))
    {
        base_kernel_job_submit s = { (uint64_t)(uintptr_t)atoms, count, stride };
        return ops->ioctl(fd, BASE_IOCTL_JOB_SUBMIT, &s);
    }
    uint64_t alloc(uint64_t pages, uint64_t flags = 0xf)
    {
        base_kernel_mem_alloc a = {};
        a.in.va_pages = pages;
        a.in.commit_pages = pages;
        a.in.flags = flags;
        EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a), 0);
        return a.out.gpu_va;
    }
    static base_jd_atom atom(uint8_t number, uint64_t jc = 0, uint32_t req = 0)
    {
        base_jd_atom a = {};
        a.atom_number = number;
        a.jc = jc;
        a.core_req = req;
        a.udata[1] = number;
        return a;
    }
    /* Reads one event; false when none is ready. */
    bool event(base_jd_event *ev) { return ops->read(fd, ev, sizeof(*ev)) == (ssize_t)sizeof(*ev); }
};

#endif
