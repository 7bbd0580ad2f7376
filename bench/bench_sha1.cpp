/* The SHA-1 under program-cache keys, binary hashes and the capture
 * programs' names, over a cache line, a typical shader source and a large
 * binary, beside memcpy of the same bytes in the same run; the report ends
 * with each row's time as a multiple of the copy's. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "cutils/sha1/zuno_cutils_sha1.h"

static std::vector<uint8_t> bench_bytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = (uint8_t)(i * 131 + 7);
    return bytes;
}

/* One-shot digests of range(0) bytes, each started by `start`. */
static void bench_sha1_digest(benchmark::State &state, void (*start)(sha1_state *))
{
    std::vector<uint8_t> data = bench_bytes((size_t)state.range(0));
    for (auto _ : state) {
        sha1_state sha;
        start(&sha);
        sha1_update(&sha, data.data(), (uint32_t)data.size());
        sha1_final(&sha);
        benchmark::DoNotOptimize(sha.h0);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

/* What callers get: the SHA instructions where the processor has them. */
static void BM_sha1(benchmark::State &state)
{
    bench_sha1_digest(state, sha1_init);
}
BENCHMARK(BM_sha1)->Arg(64)->Arg(1024)->Arg(65536);

/* The portable core, which every other processor runs. */
static void BM_sha1_portable(benchmark::State &state)
{
    bench_sha1_digest(state, [](sha1_state *sha) { sha1_init_core(sha, SHA1_CORE_PORTABLE); });
}
BENCHMARK(BM_sha1_portable)->Arg(64)->Arg(1024)->Arg(65536);

static void BM_memcpy(benchmark::State &state)
{
    std::vector<uint8_t> data = bench_bytes((size_t)state.range(0));
    std::vector<uint8_t> copy(data.size());
    for (auto _ : state) {
        memcpy(copy.data(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_memcpy)->Arg(64)->Arg(1024)->Arg(65536);

static std::string bench_sha1_baseline(const std::string &name)
{
    const size_t slash = name.find('/');
    if (slash == std::string::npos || name.compare(0, slash, "BM_memcpy") == 0)
        return std::string();
    return "BM_memcpy" + name.substr(slash);
}

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_sha1_baseline, "memcpy", 24, 7);
}
