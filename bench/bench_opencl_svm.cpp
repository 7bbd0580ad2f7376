/* clSetKernelExecInfo naming 10,000 pointers into 1,000 SVM blocks, beside
 * a std::map lookup of the same pointers' blocks (the ordered-map peer) in
 * the same run; the settings should stay within 2 times the map. */
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "opencl/src/zuno_opencl_priv.h"

namespace {

// Times one clSetKernelExecInfo call over many SVM pointers against looking the same pointers up
// in an ordered map. bench_prepare fills the block list, the map and the pointer list from the
// same allocations, so both benchmarks resolve identical input. The kernel is built only to
// receive the setting and is never enqueued.
cl_context bench_context;
cl_program bench_program;
cl_kernel bench_kernel;
std::vector<void *> bench_blocks;
std::vector<void *> bench_pointers;
std::map<uintptr_t, uintptr_t> bench_map; /* start -> end */

enum { BLOCKS = 1000, POINTERS = 10000, BLOCK_BYTES = 4096 };

bool bench_prepare()
{
    cl_device_id device = nullptr;
    cl_int err = clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &device, nullptr);
    bench_context = err == CL_SUCCESS ? clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err) : nullptr;
    if (!bench_context)
        return false;
    const char *source = "kernel void k(global int *p) { *p = 1; }\n";
    bench_program = clCreateProgramWithSource(bench_context, 1, &source, nullptr, &err);
    if (!bench_program || clBuildProgram(bench_program, 0, nullptr, "", nullptr, nullptr) != CL_SUCCESS)
        return false;
    bench_kernel = clCreateKernel(bench_program, "k", &err);
    for (int i = 0; i < BLOCKS; ++i) {
        void *p = clSVMAlloc(bench_context, CL_MEM_READ_WRITE, BLOCK_BYTES, 0);
        if (!p)
            return false;
        bench_blocks.push_back(p);
        // The end is exclusive: the first byte past the block.
        bench_map[reinterpret_cast<uintptr_t>(p)] = reinterpret_cast<uintptr_t>(p) + BLOCK_BYTES;
    }
    // The fixed seed makes runs of the same build use the same choices. With 10,000 pointers over
    // 1,000 blocks, about ten land in each block, so the input is full of repeats. Offsets run
    // from 0 to 4095 and stay inside the block.
    std::mt19937 rng(1);
    for (int i = 0; i < POINTERS; ++i)
        bench_pointers.push_back(static_cast<uint8_t *>(bench_blocks[rng() % BLOCKS]) + rng() % BLOCK_BYTES);
    return bench_kernel != nullptr;
}

void BM_map_lookup(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<uintptr_t> found;
        found.reserve(bench_pointers.size());
        for (void *p : bench_pointers) {
            const uintptr_t key = reinterpret_cast<uintptr_t>(p);
            // upper_bound finds the first block starting above the key, so the candidate is the
            // one before it. With a block from 0x1000 to 0x2000, key 0x1800 steps back to 0x1000
            // and passes the end test. The begin() test prevents stepping back from the first
            // entry.
            auto it = bench_map.upper_bound(key);
            if (it != bench_map.begin() && key < (--it)->second)
                found.push_back(it->first);
        }
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(BM_map_lookup)->UseRealTime();

void BM_set_kernel_exec_info(benchmark::State &state)
{
    for (auto _ : state) {
        // The size is in bytes, 10,000 times the size of a pointer, not the number of pointers.
        if (clSetKernelExecInfo(bench_kernel, CL_KERNEL_EXEC_INFO_SVM_PTRS, bench_pointers.size() * sizeof(void *),
                                bench_pointers.data()) != CL_SUCCESS) {
            state.SkipWithError("clSetKernelExecInfo failed");
            return;
        }
    }
}
BENCHMARK(BM_set_kernel_exec_info)->UseRealTime();

// Only the exec-info benchmark has a peer; the map lookup gets an empty name.
std::string bench_baseline(const std::string &name)
{
    return name.rfind("BM_set_kernel_exec_info", 0) == 0 ? "BM_map_lookup/real_time" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench_prepare()) {
        fprintf(stderr, "no OpenCL device, SVM block or kernel\n");
        return 1;
    }
    bench_ratio_reporter reporter(bench_baseline, "a std::map lookup", 40, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // SVM blocks are raw pointers that clSVMFree takes together with their context, so they go
    // before the context is released. No command uses them, so there is nothing to wait for.
    for (void *p : bench_blocks)
        clSVMFree(bench_context, p);
    clReleaseKernel(bench_kernel);
    clReleaseProgram(bench_program);
    clReleaseContext(bench_context);
    return 0;
}
