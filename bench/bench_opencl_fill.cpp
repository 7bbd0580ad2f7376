/* clEnqueueFillBuffer of 64 MiB with a 4-byte pattern and its wait: the
 * kernel path (the fill kernel run by the simulated GPU, which interprets
 * every work-item, so this reads the simulator's speed, not the GPU's)
 * and the host path (the kernel path's reference, a host command on the
 * queue), each as a multiple of memset over 64 MiB in the same run. */
#include <string.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_ratio.h"
#include "opencl/src/zuno_opencl_priv.h"

namespace {

const size_t bench_fill_bytes = 64u << 20;

cl_device_id bench_device;
cl_context bench_context;
cl_command_queue bench_queue;
cl_mem bench_buffer;

bool bench_prepare()
{
    cl_int err = clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &bench_device, nullptr);
    bench_context = err == CL_SUCCESS ? clCreateContext(nullptr, 1, &bench_device, nullptr, nullptr, &err) : nullptr;
    if (!bench_context)
        return false;
    bench_queue = clCreateCommandQueue(bench_context, bench_device, 0, &err);
    bench_buffer = clCreateBuffer(bench_context, CL_MEM_READ_WRITE, bench_fill_bytes, nullptr, &err);
    return bench_queue && bench_buffer;
}

void BM_memset_64MiB(benchmark::State &state)
{
    std::vector<uint8_t> bytes(bench_fill_bytes, 1);
    for (auto _ : state) {
        memset(bytes.data(), 0x5a, bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench_fill_bytes);
}
BENCHMARK(BM_memset_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void fill(benchmark::State &state, bool on_host)
{
    zcl_fill_on_host = on_host;
    const uint32_t pattern = 0x5a5a5a5a;
    for (auto _ : state) {
        if (clEnqueueFillBuffer(bench_queue, bench_buffer, &pattern, sizeof pattern, 0, bench_fill_bytes, 0, nullptr,
                                nullptr) != CL_SUCCESS ||
            clFinish(bench_queue) != CL_SUCCESS) {
            state.SkipWithError("the fill failed");
            break;
        }
    }
    zcl_fill_on_host = false;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench_fill_bytes);
}

void BM_fill_buffer_64MiB_kernel(benchmark::State &state)
{
    fill(state, false);
}
BENCHMARK(BM_fill_buffer_64MiB_kernel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_fill_buffer_64MiB_host(benchmark::State &state)
{
    fill(state, true);
}
BENCHMARK(BM_fill_buffer_64MiB_host)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    return name.rfind("BM_fill_buffer", 0) == 0 ? "BM_memset_64MiB/real_time" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench_prepare()) {
        fprintf(stderr, "no OpenCL device, queue or buffer\n");
        return 1;
    }
    bench_ratio_reporter reporter(bench_baseline, "memset", 40, 8);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    clReleaseMemObject(bench_buffer);
    clReleaseCommandQueue(bench_queue);
    clReleaseContext(bench_context);
    return 0;
}
