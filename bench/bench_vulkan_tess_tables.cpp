/* Generating the tessellation connectivity tables (what a device's first
 * tessellation pipeline pays) beside a memcpy of the same 2.4 MB, in the
 * same run. The program ends with the generation's time as a multiple of
 * the copy's. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "vulkan/meta/vkp_meta_iface.h"

static void BM_copy_tables(benchmark::State &state)
{
    std::vector<uint8_t> from(VKP_TESS_CONNECTIVITY_BYTES + VKP_TESS_LENGTH_BYTES, 1);
    std::vector<uint8_t> to(from.size());
    for (auto _ : state) {
        memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

static void BM_generate_tables(benchmark::State &state)
{
    std::vector<uint8_t> connectivity(VKP_TESS_CONNECTIVITY_BYTES), lengths(VKP_TESS_LENGTH_BYTES);
    for (auto _ : state) {
        if (vkp_tess_tables_generate(connectivity.data(), lengths.data()) != 0) {
            state.SkipWithError("generation failed");
            break;
        }
        benchmark::DoNotOptimize(connectivity.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_copy_tables)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_generate_tables)->Unit(benchmark::kMicrosecond);

static std::string bench_baseline(const std::string &name)
{
    return name == "BM_generate_tables" ? "BM_copy_tables" : "";
}

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_baseline, "the memcpy of both tables", 20, 8);
}
