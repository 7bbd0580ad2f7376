/* Kernel enqueue on the simulated GPU in immediate mode: an NDRange of one
 * job plus the wait for it, beside a marker plus its wait on the same queue
 * in the same run (the cost of any command's round trip); the enqueue
 * should stay within 1.5 times the marker. Also timed: preparing the jobs
 * of a (1 << 20, 1 << 20) NDRange with work-groups of one, whose counts
 * need 40 bits and so are cut into 256 jobs. */
#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "opencl/src/zuno_opencl_dispatch_priv.h"

namespace {

cl_device_id bench_device;
cl_context bench_context;
cl_command_queue bench_queue;
cl_program bench_program;
cl_kernel bench_kernel;
cl_mem bench_buffer;

bool bench_prepare()
{
    cl_int err = clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &bench_device, nullptr);
    bench_context = err == CL_SUCCESS ? clCreateContext(nullptr, 1, &bench_device, nullptr, nullptr, &err) : nullptr;
    if (!bench_context)
        return false;
    bench_queue = clCreateCommandQueue(bench_context, bench_device, 0, &err);
    const char *source = "kernel void k(global int *out, int n) { out[get_global_id(0)] = n; }\n";
    bench_program = clCreateProgramWithSource(bench_context, 1, &source, nullptr, &err);
    if (!bench_queue || !bench_program || clBuildProgram(bench_program, 0, nullptr, "", nullptr, nullptr) != CL_SUCCESS)
        return false;
    bench_kernel = clCreateKernel(bench_program, "k", &err);
    bench_buffer = clCreateBuffer(bench_context, CL_MEM_READ_WRITE, 4096, nullptr, &err);
    const int n = 1;
    return bench_kernel && bench_buffer && clSetKernelArg(bench_kernel, 0, sizeof(cl_mem), &bench_buffer) == 0 &&
           clSetKernelArg(bench_kernel, 1, sizeof(n), &n) == 0;
}

void BM_marker_and_wait(benchmark::State &state)
{
    for (auto _ : state) {
        cl_event event = nullptr;
        if (clEnqueueMarkerWithWaitList(bench_queue, 0, nullptr, &event) != CL_SUCCESS ||
            clWaitForEvents(1, &event) != CL_SUCCESS) {
            state.SkipWithError("the marker failed");
            return;
        }
        clReleaseEvent(event);
    }
}
BENCHMARK(BM_marker_and_wait)->UseRealTime();

void BM_ndrange_and_wait(benchmark::State &state)
{
    const size_t global = 64, local = 64;
    for (auto _ : state) {
        cl_event event = nullptr;
        if (clEnqueueNDRangeKernel(bench_queue, bench_kernel, 1, nullptr, &global, &local, 0, nullptr, &event) !=
                CL_SUCCESS ||
            clWaitForEvents(1, &event) != CL_SUCCESS) {
            state.SkipWithError("the enqueue failed");
            return;
        }
        clReleaseEvent(event);
    }
}
BENCHMARK(BM_ndrange_and_wait)->UseRealTime();

void BM_prepare_jobs_40_bits(benchmark::State &state)
{
    zcl_device_kernel *dk = zcl_kernel_of(bench_kernel)->devices[0];
    const zcl_ndrange range = { 2, 0, { 1u << 20, 1u << 20, 1 }, { 1, 1, 1 }, { 0, 0, 0 } };
    for (auto _ : state) {
        zcl_dispatch_state *dispatch = nullptr;
        if (zcl_dispatch_take(dk, &range, &dispatch) != ZCL_OK) {
            state.SkipWithError("no dispatch");
            return;
        }
        zcl_dispatch_state_release(dispatch);
    }
}
BENCHMARK(BM_prepare_jobs_40_bits)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    return name.rfind("BM_ndrange_and_wait", 0) == 0 ? "BM_marker_and_wait/real_time" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench_prepare()) {
        fprintf(stderr, "no OpenCL device or the kernel did not build\n");
        return 1;
    }
    bench_ratio_reporter reporter(bench_baseline, "a marker", 40, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    clReleaseMemObject(bench_buffer);
    clReleaseKernel(bench_kernel);
    clReleaseProgram(bench_program);
    clReleaseCommandQueue(bench_queue);
    clReleaseContext(bench_context);
    return 0;
}
