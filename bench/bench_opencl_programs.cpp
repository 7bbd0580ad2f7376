/* Programs through the OpenCL API over piglit's OpenCL C build programs:
 * clCreateProgramWithBinary + clBuildProgram from the binaries the programs
 * saved, beside clCreateProgramWithSource + clBuildProgram of the same
 * sources in the same run. Loading a binary skips the front end, so it
 * should cost at most a fifth of a source build. The report ends with the
 * ratio. */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_clcc_programs.h"
#include "bench_ratio.h"
#include "opencl/src/zuno_opencl_priv.h"

namespace {

// Compares building a set of OpenCL C programs from source with building the same set from saved
// binaries. bench_prepare must run first: it builds each program once, keeps those that succeed,
// and stores their binaries in a second vector in the same order. Both benchmarks then walk their
// own vector in full on each iteration, so their times cover the same programs and can be divided
// by each other.
std::vector<bench_program> bench_programs;
std::vector<std::vector<unsigned char>> bench_binaries;
cl_device_id bench_device;
cl_context bench_context;

// Returns a built program that the caller must release, or null. A program that was created but
// failed to build is released here, so callers have nothing to clean up after a null.
cl_program bench_from_source(const bench_program &p)
{
    const char *text = p.source.c_str();
    cl_int err = CL_SUCCESS;
    cl_program program = clCreateProgramWithSource(bench_context, 1, &text, nullptr, &err);
    if (program && clBuildProgram(program, 0, nullptr, p.options.c_str(), nullptr, nullptr) != CL_SUCCESS) {
        clReleaseProgram(program);
        return nullptr;
    }
    return program;
}

void BM_source_build(benchmark::State &state)
{
    // One iteration is a pass over the whole set, including the releases. The item count is
    // therefore iterations times programs: 3 passes over 50 programs give 150 items.
    for (auto _ : state)
        for (const bench_program &p : bench_programs) {
            cl_program program = bench_from_source(p);
            if (!program) {
                state.SkipWithError(("did not build: " + p.name).c_str());
                return;
            }
            clReleaseProgram(program);
        }
    state.SetItemsProcessed(state.iterations() * (int64_t)bench_programs.size());
}
BENCHMARK(BM_source_build)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_binary_build(benchmark::State &state)
{
    for (auto _ : state)
        for (const std::vector<unsigned char> &binary : bench_binaries) {
            const unsigned char *bytes = binary.data();
            const size_t length = binary.size();
            cl_int err = CL_SUCCESS;
            cl_program program =
                clCreateProgramWithBinary(bench_context, 1, &bench_device, &length, &bytes, nullptr, &err);
            // A program made from a binary still has to go through clBuildProgram before it can be
            // used, so the build belongs to the measured cost.
            if (!program || clBuildProgram(program, 0, nullptr, nullptr, nullptr, nullptr) != CL_SUCCESS) {
                state.SkipWithError("a binary did not load");
                return;
            }
            clReleaseProgram(program);
        }
    state.SetItemsProcessed(state.iterations() * (int64_t)bench_binaries.size());
}
BENCHMARK(BM_binary_build)->Unit(benchmark::kMillisecond)->UseRealTime();

// Matches by prefix because the reported name ends in "/real_time", and the peer is named with the
// same suffix.
std::string bench_baseline(const std::string &name)
{
    return name.rfind("BM_binary_build", 0) == 0 ? "BM_source_build/real_time" : std::string();
}

/* The programs that build, each with its saved binary. */
bool bench_prepare()
{
    cl_int err = clGetDeviceIDs(nullptr, CL_DEVICE_TYPE_GPU, 1, &bench_device, nullptr);
    bench_context = err == CL_SUCCESS ? clCreateContext(nullptr, 1, &bench_device, nullptr, nullptr, &err) : nullptr;
    if (!bench_context)
        return false;
    std::vector<bench_program> building;
    for (const bench_program &p : bench_load_programs(CLCC_BENCH_PIGLIT_BUILD_DIR)) {
        cl_program program = bench_from_source(p);
        if (!program)
            continue; /* piglit's failure tests */
        // The context has a single device, so one size and one pointer stand for the arrays these
        // queries fill.
        size_t size = 0;
        clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr);
        std::vector<unsigned char> binary(size);
        unsigned char *at = binary.data();
        // The query writes the binary into memory the caller supplies, and its size argument is
        // that of the pointer array, not of the binary. Pushing to both vectors together keeps
        // them in step: a program whose binary cannot be fetched enters neither.
        if (clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(at), &at, nullptr) == CL_SUCCESS) {
            building.push_back(p);
            bench_binaries.push_back(std::move(binary));
        }
        clReleaseProgram(program);
    }
    bench_programs = std::move(building);
    return !bench_programs.empty();
}

} // namespace

// An empty set of programs counts as failure, so a wrong directory ends in exit code 1 instead of
// a ratio of two empty loops.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench_prepare()) {
        fprintf(stderr, "no OpenCL device or no piglit programs\n");
        return 1;
    }
    bench_ratio_reporter reporter(bench_baseline, "a source build", 40, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    clReleaseContext(bench_context);
    return 0;
}
