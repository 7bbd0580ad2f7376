/* Image transfers through the OpenCL API: writing a whole 2048x2048 RGBA8
 * 2D image and reading it back (blocking), beside memcpy of the same 16 MiB
 * in and out of a host buffer, and in and out of a mapped buffer of the
 * driver (what the memory itself costs). The image is linear, so its
 * throughput should stay within a fifth of memcpy's. The report ends with
 * the ratios. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "opencl/src/zuno_opencl_priv.h"

namespace {

constexpr size_t SIDE = 2048;
constexpr size_t BYTES = SIDE * SIDE * 4;

template <typename F> void timed(benchmark::State &state, F body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_memcpy_in_and_out(benchmark::State &state)
{
    std::vector<uint8_t> host(BYTES, 1), storage(BYTES), back(BYTES);
    for (auto _ : state) {
        timed(state, [&] {
            memcpy(storage.data(), host.data(), BYTES);
            memcpy(back.data(), storage.data(), BYTES);
            benchmark::DoNotOptimize(back.data());
            benchmark::ClobberMemory();
        });
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * BYTES * 2));
}
BENCHMARK(BM_memcpy_in_and_out)->UseManualTime();

/* The same two copies into and out of GPU memory the driver mapped (a
 * mapped buffer): what the memory itself costs, without any image work. */
void BM_memcpy_mapped_storage(benchmark::State &state)
{
    cl_device_id device = nullptr;
    cl_int err = clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr);
    cl_context context = err == CL_SUCCESS ? clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err) : nullptr;
    cl_command_queue queue = context ? clCreateCommandQueue(context, device, 0, &err) : nullptr;
    cl_mem buffer = queue ? clCreateBuffer(context, 0, BYTES, nullptr, &err) : nullptr;
    void *mapped = buffer ? clEnqueueMapBuffer(queue, buffer, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0, BYTES, 0,
                                               nullptr, nullptr, &err)
                          : nullptr;
    if (!mapped) {
        state.SkipWithError("no mapped buffer");
        return;
    }
    std::vector<uint8_t> host(BYTES, 1), back(BYTES);
    for (auto _ : state) {
        timed(state, [&] {
            memcpy(mapped, host.data(), BYTES);
            memcpy(back.data(), mapped, BYTES);
            benchmark::DoNotOptimize(back.data());
            benchmark::ClobberMemory();
        });
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * BYTES * 2));
    clEnqueueUnmapMemObject(queue, buffer, mapped, 0, nullptr, nullptr);
    clFinish(queue);
    clReleaseMemObject(buffer);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
}
BENCHMARK(BM_memcpy_mapped_storage)->UseManualTime();

void BM_cl_image_write_read(benchmark::State &state)
{
    cl_device_id device = nullptr;
    cl_int err = clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr);
    cl_context context = err == CL_SUCCESS ? clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err) : nullptr;
    cl_command_queue queue = context ? clCreateCommandQueue(context, device, 0, &err) : nullptr;
    const cl_image_format format = { CL_RGBA, CL_UNORM_INT8 };
    cl_mem image = queue ? clCreateImage2D(context, 0, &format, SIDE, SIDE, 0, nullptr, &err) : nullptr;
    if (!image) {
        state.SkipWithError("no image");
        return;
    }
    std::vector<uint8_t> host(BYTES, 1), back(BYTES);
    const size_t origin[3] = { 0, 0, 0 }, region[3] = { SIDE, SIDE, 1 };
    for (auto _ : state) {
        timed(state, [&] {
            if (clEnqueueWriteImage(queue, image, CL_TRUE, origin, region, 0, 0, host.data(), 0, nullptr,
                                    nullptr) != CL_SUCCESS ||
                clEnqueueReadImage(queue, image, CL_TRUE, origin, region, 0, 0, back.data(), 0, nullptr,
                                   nullptr) != CL_SUCCESS)
                state.SkipWithError("a transfer failed");
            benchmark::DoNotOptimize(back.data());
            benchmark::ClobberMemory();
        });
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * BYTES * 2));
    clReleaseMemObject(image);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
}
BENCHMARK(BM_cl_image_write_read)->UseManualTime();

std::string baseline_of(const std::string &name)
{
    if (name.rfind("BM_cl_image_write_read", 0) == 0 || name.rfind("BM_memcpy_mapped_storage", 0) == 0)
        return "BM_memcpy_in_and_out/manual_time";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "memcpy", 40, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
