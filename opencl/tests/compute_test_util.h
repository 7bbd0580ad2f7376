/* What the tests of kernels run on the simulated GPU share: the seed of
 * their random inputs and a fixture with a context, a queue, a kernel and
 * its buffers, whose runs check that the simulator interpreted each job. */
#ifndef ZUNO_OPENCL_COMPUTE_TEST_UTIL_H
#define ZUNO_OPENCL_COMPUTE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "opencl/tests/context_test_util.h"
#include "platform/sim/zuno_sim.h"
#include "platform/sim/zuno_sim_clause.h"

/* ZUNO_TEST_SEED when set, else a fixed seed. */
inline uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 135u;
}

class opencl_compute : public opencl_context_test {
protected:
    void SetUp() override
    {
        clcc_set_interface_only(0);
        opencl_context_test::SetUp();
        if (HasFatalFailure())
            return;
        cl_int err = 1;
        queue = clCreateCommandQueue(context, device, 0, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        fd = zcl_context_from(context)->cctx->base.fd;
    }
    void TearDown() override
    {
        for (cl_mem m : buffers) {
            EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
        }
        if (kernel) {
            EXPECT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
        }
        if (queue) {
            EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
        }
        opencl_context_test::TearDown();
        clcc_set_interface_only(-1);
    }
    std::string build_log(cl_program p)
    {
        size_t size = 0;
        clGetProgramBuildInfo(p, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
        std::string text(size, '\0');
        clGetProgramBuildInfo(p, device, CL_PROGRAM_BUILD_LOG, size, &text[0], nullptr);
        return text;
    }
    /* Builds `source` and makes kernel `name`; false (with the build log
     * in `log`) when either step fails. */
    bool make_kernel(const char *source, const char *name, const char *options, std::string &log)
    {
        cl_int err = 1;
        program = clCreateProgramWithSource(context, 1, &source, nullptr, &err);
        if (err != CL_SUCCESS)
            return false;
        err = clBuildProgram(program, 1, &device, options, nullptr, nullptr);
        if (err != CL_SUCCESS) {
            log = "clBuildProgram: " + std::to_string(err) + "\n" + build_log(program);
            return false;
        }
        kernel = clCreateKernel(program, name, &err);
        log = "clCreateKernel: " + std::to_string(err) + "\n" + build_log(program);
        return err == CL_SUCCESS;
    }
    /* Releases the kernel and program of an earlier make_kernel. */
    void release_program()
    {
        if (kernel) {
            EXPECT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
        }
        kernel = nullptr;
        if (program) {
            EXPECT_EQ(clReleaseProgram(program), CL_SUCCESS);
        }
        program = nullptr;
    }
    cl_mem buffer_of(const void *data, size_t size)
    {
        cl_int err = 1;
        cl_mem m = clCreateBuffer(context, CL_MEM_READ_WRITE | (data ? CL_MEM_COPY_HOST_PTR : 0), size,
                                  const_cast<void *>(data), &err);
        EXPECT_EQ(err, CL_SUCCESS);
        buffers.push_back(m);
        return m;
    }
    /* Runs the kernel over `global` items in work-groups of `local` (0: the
     * runtime's choice) and checks the simulator ran every job. */
    void run(size_t global, size_t local)
    {
        const size_t g[1] = { global }, l[1] = { local };
        run_nd(1, g, local ? l : nullptr);
    }
    void run_nd(cl_uint dims, const size_t *global, const size_t *local)
    {
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        ASSERT_EQ(clEnqueueNDRangeKernel(queue, kernel, dims, nullptr, global, local, 0, nullptr, nullptr),
                  CL_SUCCESS);
        ASSERT_EQ(clFinish(queue), CL_SUCCESS);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE);
        char message[256] = "";
        zuno_sim_last_clause_message(message, sizeof(message));
        EXPECT_EQ(after.unmodelled, before.unmodelled) << message;
        EXPECT_GT(after.modelled, before.modelled) << message;
        EXPECT_EQ(message[0], '\0') << message;
    }
    void read(cl_mem m, void *out, size_t size)
    {
        ASSERT_EQ(clEnqueueReadBuffer(queue, m, CL_TRUE, 0, size, out, 0, nullptr, nullptr), CL_SUCCESS);
    }
    /* A pipe of `max` packets of `packet` bytes, released at the end. */
    cl_mem pipe_of(cl_uint packet, cl_uint max)
    {
        cl_int err = 1;
        cl_mem m = clCreatePipe(context, 0, packet, max, nullptr, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        buffers.push_back(m);
        return m;
    }
    /* Runs kernel k of the program over its memory arguments. */
    void run_kernel(cl_kernel k, std::initializer_list<cl_mem> args, size_t global, size_t local)
    {
        cl_uint i = 0;
        for (cl_mem m : args)
            ASSERT_EQ(clSetKernelArg(k, i++, sizeof(cl_mem), &m), CL_SUCCESS);
        std::swap(kernel, k);
        run(global, local);
        std::swap(kernel, k);
    }
    /* Runs the kernel (a, b, c) of 32-bit elements over n items in
     * work-groups of 64 and reads c back (and b into b_back, if given). */
    void run_elementwise(const void *a, const void *b, void *c, size_t n, void *b_back = nullptr)
    {
        cl_mem ma = buffer_of(a, n * 4), mb = buffer_of(b, n * 4), mc = buffer_of(c, n * 4);
        ASSERT_EQ(clSetKernelArg(kernel, 0, sizeof(cl_mem), &ma), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mb), CL_SUCCESS);
        ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mc), CL_SUCCESS);
        run(n, 64);
        read(mc, c, n * 4);
        if (b_back)
            read(mb, b_back, n * 4);
    }
    cl_command_queue queue = nullptr;
    cl_kernel kernel = nullptr;
    int fd = -1;
    std::vector<cl_mem> buffers;
};

#endif
