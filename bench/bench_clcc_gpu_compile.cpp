/* Compiling a kernel to GPU code whose one block is large: lgamma_r on
 * float16 (the library's body once per lane, sixteen lanes in one
 * straight-line block), against the same sixteen lanes compiled as sixteen
 * float kernels of one program in the same run. Both rows build their
 * program afresh and compile sixteen lanes of lgamma_r; a compiler whose
 * passes grow linearly with a block's size keeps the ratio near one (the
 * wide kernel shares its argument handling and epilogue). A third row
 * compiles remquo on float16 (sixteen lanes of a body with loops and
 * branches, its quotient through a private pointer) against the same
 * peer. */
#include <benchmark/benchmark.h>

#include <string>

#include "bench_ratio.h"
#include "opencl/compiler/zuno_clcc.h"

namespace {

constexpr int lanes = 16;

const char wide_source[] = R"(
kernel void lgamma_r_wide(global float16 *out, global int16 *sign, global const float16 *in)
{
    const size_t i = get_global_id(0);
    int16 s;
    out[i] = lgamma_r(in[i], &s);
    sign[i] = s;
}
)";

const char remquo_source[] = R"(
kernel void remquo_wide(global float16 *out, global int16 *quo, global const float16 *x, global const float16 *y)
{
    const size_t i = get_global_id(0);
    int16 q;
    out[i] = remquo(x[i], y[i], &q);
    quo[i] = q;
}
)";

std::string narrow_source()
{
    std::string source;
    for (int k = 0; k < lanes; ++k)
        source += "kernel void lgamma_r_narrow" + std::to_string(k) +
                  "(global float *out, global int *sign, global const float *in)\n"
                  "{\n"
                  "    const size_t i = get_global_id(0);\n"
                  "    int s;\n"
                  "    out[i] = lgamma_r(in[i], &s);\n"
                  "    sign[i] = s;\n"
                  "}\n";
    return source;
}

/* One iteration: a fresh compiler object builds `source` and compiles each
 * of its kernels. */
void bench_compile(benchmark::State &state, const std::string &source)
{
    clcc_context *context = nullptr;
    if (clcc_context_create(nullptr, &context) != 0) {
        state.SkipWithError("no compiler context");
        return;
    }
    for (auto _ : state) {
        clcc_compiler *compiler = nullptr;
        bool ok = clcc_compiler_create(2, 64, 0, context, &compiler) == 0 &&
                  clcc_build(compiler, source.c_str(), "") == 0;
        uint32_t count = 0;
        const char *const *names = nullptr;
        ok = ok && clcc_get_kernel_names(compiler, &count, &names) == 0 && count > 0;
        for (uint32_t k = 0; ok && k < count; ++k) {
            clcc_binary_result *result = nullptr;
            ok = clcc_get_kernel(compiler, names[k], &result) == 0 && result;
        }
        clcc_compiler_destroy(compiler);
        if (!ok) {
            state.SkipWithError("the program did not compile to GPU code");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * lanes);
    clcc_context_destroy(context);
}

void BM_lgamma_r_float16_kernel(benchmark::State &state)
{
    bench_compile(state, wide_source);
}

void BM_lgamma_r_sixteen_float_kernels(benchmark::State &state)
{
    bench_compile(state, narrow_source());
}

void BM_remquo_float16_kernel(benchmark::State &state)
{
    bench_compile(state, remquo_source);
}

/* The front end parses on a thread of its own: only real time sees it. */
BENCHMARK(BM_lgamma_r_float16_kernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_lgamma_r_sixteen_float_kernels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_remquo_float16_kernel)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    return name == "BM_lgamma_r_float16_kernel/real_time" || name == "BM_remquo_float16_kernel/real_time"
               ? "BM_lgamma_r_sixteen_float_kernels/real_time"
               : "";
}

} // namespace

int main(int argc, char **argv)
{
    clcc_set_interface_only(0);
    return bench_ratio_run(argc, argv, bench_baseline, "sixteen float kernels", 40, 6);
}
