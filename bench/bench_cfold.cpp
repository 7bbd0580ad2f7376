/* The GPU math constant folder's four sequence exports, and the arithmetic
 * library's sine, e^x, logarithm, arc tangent, cube root and power
 * sequences, beside the host's library
 * function of the same value (glibc), over one batch of binary32 arguments
 * of mixed magnitudes. Read the rows as ratios within one run: each GPU row
 * against the glibc row of its function. */
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "compiler/backend/cfold/zuno_cfold.h"

// Times single-argument math functions over a shared batch of 4,096 binary32 bit patterns. Each
// benchmark passes a small lambda to run_bits, which fetches one of two batches from bench_args
// and calls the lambda on every element. The folder and emulation functions take the raw bits,
// while the host functions get them through as_float. Both rows of a pair must ask for the same
// batch, or their ratio means nothing.
static const size_t bench_batch = 4096;

// Builds each batch on its first request and returns the same vector afterwards. run_bits calls it
// before its timed loop, so generation is not measured.
static const std::vector<uint32_t> &bench_args(bool exp_range)
{
    static std::vector<uint32_t> *args[2] = {nullptr, nullptr}; /* never freed: no exit-time destructor */
    // A reference to the slot, so the assignment below also fills the cache.
    std::vector<uint32_t> *&v = args[exp_range];
    if (v)
        return *v;
    v = new std::vector<uint32_t>;
    uint64_t s = 12345;
    for (size_t i = 0; i < bench_batch; ++i) {
        // A linear congruential step that relies on unsigned wrap at 64 bits. The fixed seed gives
        // the same batch in every run, and the draw uses the high bits because the low ones repeat
        // with short periods.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t r = uint32_t(s >> 33);
        if (exp_range) { /* 2^x arguments in [-100, 100) */
            // The cast to signed comes before the subtraction, which would otherwise wrap: r =
            // 250000 gives 50000, then -50000, then -50.0.
            const float x = float(int32_t(r % 200000u) - 100000) / 1000.0f;
            uint32_t b;
            memcpy(&b, &x, 4);
            v->push_back(b);
        } else { /* 2^-40 to 2^40 */
            // The exponent field runs from 87 to 166 and the sign bit stays clear, so values are
            // positive, normal and finite, as the logarithm and square root rows need. r % 80 = 40
            // gives field 127, a value in [1, 2).
            v->push_back((uint32_t(127 - 40 + r % 80) << 23) | (uint32_t(s >> 8) & 0x7fffff));
        }
    }
    return *v;
}

static float as_float(uint32_t b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

template <typename F> static void run_bits(benchmark::State &state, bool exp_range, F fn)
{
    const std::vector<uint32_t> &a = bench_args(exp_range);
    for (auto _ : state)
        for (uint32_t x : a)
            benchmark::DoNotOptimize(fn(x));
    // One iteration covers the whole batch, so the reported time is for 4,096 calls and the item
    // rate is per call.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

static void BM_cfold_recip(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return cfold_kestrin_recip_f32(x); }); }
static void BM_glibc_recip(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return 1.0f / as_float(x); }); }
static void BM_cfold_rsqrt(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return cfold_kestrin_rsqrt_f32(x); }); }
static void BM_glibc_rsqrt(benchmark::State &s)
{
    run_bits(s, false, [](uint32_t x) { return 1.0f / sqrtf(as_float(x)); });
}
static void BM_cfold_log2(benchmark::State &s)
{
    run_bits(s, false, [](uint32_t x) { return cfold_kestrin_log2_fast_f32(x, 0); });
}
static void BM_glibc_log2(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return log2f(as_float(x)); }); }
static void BM_cfold_exp2(benchmark::State &s)
{
    run_bits(s, true, [](uint32_t x) { return cfold_kestrin_exp2_fast_f32(x, 0); });
}
static void BM_glibc_exp2(benchmark::State &s) { run_bits(s, true, [](uint32_t x) { return exp2f(as_float(x)); }); }

static void BM_emul_sin(benchmark::State &s) { run_bits(s, true, [](uint32_t x) { return cmpbep_emu_sin_f32(x, 1); }); }
static void BM_glibc_sin(benchmark::State &s) { run_bits(s, true, [](uint32_t x) { return sinf(as_float(x)); }); }
static void BM_emul_exp(benchmark::State &s) { run_bits(s, true, [](uint32_t x) { return cmpbep_emu_exp_f32(x); }); }
// Arguments reach almost 100 either way, so some results overflow to infinity (above about 88.7)
// and some are subnormal (below about -87.3).
static void BM_glibc_exp(benchmark::State &s) { run_bits(s, true, [](uint32_t x) { return expf(as_float(x)); }); }
static void BM_emul_log(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return cmpbep_emu_log_f32(x); }); }
static void BM_glibc_log(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return logf(as_float(x)); }); }
static void BM_emul_atan(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return cmpbep_emu_atan_f32(x); }); }
static void BM_glibc_atan(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return atanf(as_float(x)); }); }
static void BM_emul_cbrt(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return cmpbep_emu_cbrt_f32(x); }); }
static void BM_glibc_cbrt(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return cbrtf(as_float(x)); }); }
/* x^1.25 over the mixed magnitudes. */
static void BM_emul_pow(benchmark::State &s)
{
    // 0x3fa00000 is the bit pattern of 1.25, the exponent the glibc row passes as a float.
    run_bits(s, false, [](uint32_t x) { return cmpbep_emu_pow_core_f32(x, 0x3fa00000u, 1); });
}
static void BM_glibc_pow(benchmark::State &s) { run_bits(s, false, [](uint32_t x) { return powf(as_float(x), 1.25f); }); }

BENCHMARK(BM_cfold_recip);
BENCHMARK(BM_glibc_recip);
BENCHMARK(BM_cfold_rsqrt);
BENCHMARK(BM_glibc_rsqrt);
BENCHMARK(BM_cfold_log2);
BENCHMARK(BM_glibc_log2);
BENCHMARK(BM_cfold_exp2);
BENCHMARK(BM_glibc_exp2);
BENCHMARK(BM_emul_sin);
BENCHMARK(BM_glibc_sin);
BENCHMARK(BM_emul_exp);
BENCHMARK(BM_glibc_exp);
BENCHMARK(BM_emul_log);
BENCHMARK(BM_glibc_log);
BENCHMARK(BM_emul_atan);
BENCHMARK(BM_glibc_atan);
BENCHMARK(BM_emul_cbrt);
BENCHMARK(BM_glibc_cbrt);
BENCHMARK(BM_emul_pow);
BENCHMARK(BM_glibc_pow);

BENCHMARK_MAIN();
