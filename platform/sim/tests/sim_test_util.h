/* Helpers of the simulator's own tests: requests straight through its
 * operations table, without the kernel interface. */
#ifndef ZUNO_SIM_TEST_UTIL_H
#define ZUNO_SIM_TEST_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/sim/zuno_sim.h"
#include "platform/sim/zuno_sim_clause.h"

/* Whether the code holds an ADD-unit `name` that reads one of its first
 * `sources` sources through a temporary (its tuple's FMA result or the
 * tuple before's). */
inline bool sim_reads_a_temporary(const std::vector<uint8_t> &code, const char *name, uint32_t sources)
{
    for (size_t at = 0; at + 16 <= code.size();) {
        zuno_sim_clause c;
        std::string error;
        if (!zuno_sim_decode_clause(code.data() + at, code.size() - at, c, error) || !c.quadwords)
            return false;
        for (uint32_t t = 0; t < c.tuple_count; ++t) {
            if (strcmp(zuno_sim_opcode_name(c.tuples[t].add_opcode), name) != 0)
                continue;
            for (uint32_t k = 0; k < sources; ++k)
                if (zuno_sim_resolve_source(c, t, 1, zuno_sim_selector(c.tuples[t].add_word, k)).kind == 2)
                    return true;
        }
        at += 16 * size_t(c.quadwords);
    }
    return false;
}

/* Whether the code holds an instruction whose name starts with `prefix`
 * in either unit of any tuple; false when it does not decode. */
inline bool sim_holds_opcode(const std::vector<uint8_t> &code, const char *prefix)
{
    for (size_t at = 0; at + 16 <= code.size();) {
        zuno_sim_clause c;
        std::string error;
        if (!zuno_sim_decode_clause(code.data() + at, code.size() - at, c, error) || !c.quadwords)
            return false;
        for (uint32_t t = 0; t < c.tuple_count; ++t)
            for (const uint32_t op : { c.tuples[t].fma_opcode, c.tuples[t].add_opcode })
                if (strncmp(zuno_sim_opcode_name(op), prefix, strlen(prefix)) == 0)
                    return true;
        at += 16 * size_t(c.quadwords);
    }
    return false;
}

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
