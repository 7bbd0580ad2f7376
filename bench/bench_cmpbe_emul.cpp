/* The GPU arithmetic models beside their two obvious peers: the host's
 * floating-point unit (the floor: one instruction per operation) and MPFR
 * at the format's precision (the usual software alternative). Each
 * iteration runs one operation over a batch of operand triples of mixed
 * magnitudes; read the rows as ratios within one run. */
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <mpfr.h>

#include <vector>

#include "cmpbe/emul/zuno_cmpbe_emul.h"

// Every row works on one batch of 4096 operand sets built before its timed loop, so the emulated,
// host and MPFR rows of an operation see the same bits. Operands are kept as raw bit patterns: the
// models take them as they are, and the peers copy them into floats, doubles or MPFR numbers.
// Templates on the operation give each row its own function, and the table-function rows follow
// the same plan with operand sets of their own. Each result goes through DoNotOptimize, and each
// row reports iterations times 4096 items, so the rates compare per operation.
static const size_t bench_batch = 4096;

struct operands {
    std::vector<uint32_t> a32, b32, c32;
    std::vector<uint64_t> a64, b64, c64;
};

// The first caller builds the set and later callers get the same object. The null check takes no
// lock, which relies on the rows being registered without Threads().
static const operands &bench_operands()
{
    static operands *ops = nullptr; /* built once, never freed: no exit-time destructor */
    if (ops)
        return *ops;
    ops = new operands;
    uint64_t s = 12345;
    // A 64-bit linear congruential generator with a fixed seed, so runs of one build use the same
    // operands. The shift drops the low 11 bits, whose periods are short when the modulus is a
    // power of two, and leaves 53 bits.
    auto next = [&s]() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return s >> 11;
    };
    for (size_t i = 0; i < bench_batch; ++i) {
        /* Normal values within a few hundred binades of 1, random signs. */
        uint64_t e32 = 127 - 40 + next() % 80, e64 = 1023 - 300 + next() % 600;
        // Biased exponents run from 87 to 166, so magnitudes lie between 2^-40 and 2^40 and a
        // product stays between 2^-80 and 2^80, clear of binary32 overflow and subnormals. The
        // order of the next() calls inside one expression is unspecified, so another compiler may
        // build other bits.
        ops->a32.push_back((uint32_t)((next() & 1) << 31 | e32 << 23 | (next() & 0x7fffff)));
        ops->b32.push_back((uint32_t)((next() & 1) << 31 | (127 - 40 + next() % 80) << 23 | (next() & 0x7fffff)));
        ops->c32.push_back((uint32_t)((next() & 1) << 31 | (127 - 40 + next() % 80) << 23 | (next() & 0x7fffff)));
        // The binary64 exponents run from 723 to 1322, which keeps products between 2^-600 and
        // 2^600, again inside the normal range.
        ops->a64.push_back((next() & 1) << 63 | e64 << 52 | (next() & 0xfffffffffffffull));
        ops->b64.push_back((next() & 1) << 63 | (1023 - 300 + next() % 600) << 52 | (next() & 0xfffffffffffffull));
        ops->c64.push_back((next() & 1) << 63 | (1023 - 300 + next() % 600) << 52 | (next() & 0xfffffffffffffull));
    }
    return *ops;
}

// Used as a template argument, so the tests on OP have constant conditions and need not cost a
// branch per operation.
enum bench_op { OP_ADD, OP_MUL, OP_FMA };

/* ---- Emulated ------------------------------------------------------------ */

template <bench_op OP> static void BM_emul_f32(benchmark::State &state)
{
    const operands &o = bench_operands();
    for (auto _ : state) {
        for (size_t i = 0; i < bench_batch; ++i) {
            uint32_t r;
            // The multiply takes two calls, a wide product and then a narrowing. The product of
            // two 24-bit significands needs at most 48 bits and fits binary64's 53, so only the
            // narrowing has to round.
            if (OP == OP_ADD)
                r = cmpbep_emu_fadd_f32(o.a32[i], o.b32[i], 3, 0);
            else if (OP == OP_MUL)
                r = cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(o.a32[i], o.b32[i], 0), 3);
            else
                r = cmpbep_emu_fma_f32(o.a32[i], o.b32[i], o.c32[i], 3, 0, 0);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

template <bench_op OP> static void BM_emul_f64(benchmark::State &state)
{
    const operands &o = bench_operands();
    for (auto _ : state) {
        for (size_t i = 0; i < bench_batch; ++i) {
            uint64_t r;
            if (OP == OP_ADD)
                r = cmpbep_emu_fadd_f64(o.a64[i], o.b64[i], 3, 0);
            else if (OP == OP_MUL)
                r = cmpbep_emu_fmul_f64(o.a64[i], o.b64[i], 3, 0);
            else
                r = cmpbep_emu_fma_f64(o.a64[i], o.b64[i], o.c64[i], 3, 0, 0);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

/* ---- Host FPU: one scalar instruction per operation (FMA where the host
 * has it), each result kept so the loop is not vectorised. --------------------- */

template <bench_op OP> __attribute__((target("fma"))) static void BM_host_f32(benchmark::State &state)
{
    const operands &o = bench_operands();
    for (auto _ : state) {
        for (size_t i = 0; i < bench_batch; ++i) {
            float a, b, c, r;
            // memcpy reinterprets the stored bits without breaking the aliasing rules, and
            // compiles to a plain load.
            memcpy(&a, &o.a32[i], 4);
            memcpy(&b, &o.b32[i], 4);
            memcpy(&c, &o.c32[i], 4);
            // The fma target attribute on this function lets the builtin become one instruction
            // instead of a call to fmaf.
            r = OP == OP_ADD ? a + b : OP == OP_MUL ? a * b : __builtin_fmaf(a, b, c);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

template <bench_op OP> __attribute__((target("fma"))) static void BM_host_f64(benchmark::State &state)
{
    const operands &o = bench_operands();
    for (auto _ : state) {
        for (size_t i = 0; i < bench_batch; ++i) {
            double a, b, c, r;
            memcpy(&a, &o.a64[i], 8);
            memcpy(&b, &o.b64[i], 8);
            memcpy(&c, &o.c64[i], 8);
            r = OP == OP_ADD ? a + b : OP == OP_MUL ? a * b : __builtin_fma(a, b, c);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

/* ---- MPFR at the format's precision (operands converted beforehand) ------------ */

template <bench_op OP> static void BM_mpfr(benchmark::State &state)
{
    const bool wide = state.range(0) == 64;
    // Both precisions count the implicit leading bit: 52 stored bits plus one for binary64, 23
    // plus one for binary32.
    const mpfr_prec_t prec = wide ? 53 : 24;
    const operands &o = bench_operands();
    std::vector<mpfr_t> a(bench_batch), b(bench_batch), c(bench_batch);
    for (size_t i = 0; i < bench_batch; ++i) {
        // The null mpfr_ptr ends the variadic list. The cast matters, since a bare 0 would be
        // passed as an int.
        mpfr_inits2(prec, a[i], b[i], c[i], (mpfr_ptr)0);
        double x, y, z;
        if (wide) {
            memcpy(&x, &o.a64[i], 8);
            memcpy(&y, &o.b64[i], 8);
            memcpy(&z, &o.c64[i], 8);
        } else {
            float fx, fy, fz;
            memcpy(&fx, &o.a32[i], 4);
            memcpy(&fy, &o.b32[i], 4);
            memcpy(&fz, &o.c32[i], 4);
            // Widening a float to double is exact, so the 24-bit MPFR values set below equal the
            // binary32 operands with no rounding.
            x = fx, y = fy, z = fz;
        }
        mpfr_set_d(a[i], x, MPFR_RNDN);
        mpfr_set_d(b[i], y, MPFR_RNDN);
        mpfr_set_d(c[i], z, MPFR_RNDN);
    }
    // The result has the operands' precision, so each operation rounds once to the format's width.
    // It is initialised once, which keeps allocation out of the timed loop.
    mpfr_t r;
    mpfr_init2(r, prec);
    for (auto _ : state) {
        for (size_t i = 0; i < bench_batch; ++i) {
            if (OP == OP_ADD)
                mpfr_add(r, a[i], b[i], MPFR_RNDN);
            else if (OP == OP_MUL)
                mpfr_mul(r, a[i], b[i], MPFR_RNDN);
            else
                mpfr_fma(r, a[i], b[i], c[i], MPFR_RNDN);
            benchmark::DoNotOptimize(r);
        }
        benchmark::DoNotOptimize(r);
    }
    mpfr_clear(r);
    for (size_t i = 0; i < bench_batch; ++i)
        mpfr_clears(a[i], b[i], c[i], (mpfr_ptr)0);
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

/* ---- The table-function unit per lane against glibc ------------------------------
 * LOG2, EXP2, SQRT_FAST and FRCP_C (the codes the folder evaluates) on
 * positive operands (EXP2: |x| < 100), one lane per call as the folder
 * makes them; glibc's log2f, exp2f, sqrtf and 1.0f / x on the same values. */

enum lut_op { LUT_LOG2 = 16, LUT_EXP2 = 21, LUT_SQRT = 30, LUT_RCP_CLAMP = 26 };

// Set 1 serves EXP2 and set 0 the other three functions, so a function's model row and glibc row
// read the same values.
static const std::vector<uint32_t> &lut_operands(lut_op op)
{
    static std::vector<uint32_t> *sets[2] = {nullptr, nullptr}; /* built once, never freed */
    int k = op == LUT_EXP2;
    if (sets[k])
        return *sets[k];
    sets[k] = new std::vector<uint32_t>;
    uint64_t s = 777;
    for (size_t i = 0; i < bench_batch; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // For EXP2 the top 53 bits scale to [0, 1) and then to -100..100: a fraction of 0.5 gives
        // 0. The results stay near 2^-100 to 2^100, normal in binary32. The other functions get a
        // significand from the top 24 bits and an exponent from -60 to 59, so their operands are
        // positive and never zero.
        float f = k ? (float)((double)(s >> 11) * 0x1p-53 * 200.0 - 100.0)
                    : ldexpf(1.0f + (float)((s >> 40) & 0xffffff) * 0x1p-24f, (int)((s >> 20) % 120) - 60);
        uint32_t v;
        memcpy(&v, &f, 4);
        sets[k]->push_back(v);
    }
    return *sets[k];
}

template <lut_op OP> static void BM_lut_eval(benchmark::State &state)
{
    const std::vector<uint32_t> &x = lut_operands(OP);
    uint32_t a[4] = {0, 0, 0, 0}, b[4] = {0x7f7fffff, 0, 0, 0}, out[4];
    for (auto _ : state) {
        for (size_t i = 0; i < bench_batch; ++i) {
            // Only lane 0 changes between calls; the other lanes of a and all of b stay fixed.
            a[0] = x[i];
            cmpbep_emu_lut_eval(OP, a, b, out, 3);
            benchmark::DoNotOptimize(out[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

template <lut_op OP> static void BM_libm(benchmark::State &state)
{
    const std::vector<uint32_t> &x = lut_operands(OP);
    for (auto _ : state) {
        for (size_t i = 0; i < bench_batch; ++i) {
            float f, r;
            memcpy(&f, &x[i], 4);
            r = OP == LUT_LOG2 ? log2f(f) : OP == LUT_EXP2 ? exp2f(f) : OP == LUT_SQRT ? sqrtf(f) : 1.0f / f;
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

BENCHMARK(BM_lut_eval<LUT_LOG2>);
BENCHMARK(BM_libm<LUT_LOG2>);
BENCHMARK(BM_lut_eval<LUT_EXP2>);
BENCHMARK(BM_libm<LUT_EXP2>);
BENCHMARK(BM_lut_eval<LUT_SQRT>);
BENCHMARK(BM_libm<LUT_SQRT>);
BENCHMARK(BM_lut_eval<LUT_RCP_CLAMP>);
BENCHMARK(BM_libm<LUT_RCP_CLAMP>);

BENCHMARK(BM_emul_f32<OP_ADD>);
BENCHMARK(BM_host_f32<OP_ADD>);
// BM_mpfr reads its format from range(0), so it needs an Arg: 64 selects binary64 and any other
// value binary32.
BENCHMARK(BM_mpfr<OP_ADD>)->Arg(32);
BENCHMARK(BM_emul_f32<OP_MUL>);
BENCHMARK(BM_host_f32<OP_MUL>);
BENCHMARK(BM_mpfr<OP_MUL>)->Arg(32);
BENCHMARK(BM_emul_f32<OP_FMA>);
BENCHMARK(BM_host_f32<OP_FMA>);
BENCHMARK(BM_mpfr<OP_FMA>)->Arg(32);
BENCHMARK(BM_emul_f64<OP_ADD>);
BENCHMARK(BM_host_f64<OP_ADD>);
BENCHMARK(BM_mpfr<OP_ADD>)->Arg(64);
BENCHMARK(BM_emul_f64<OP_MUL>);
BENCHMARK(BM_host_f64<OP_MUL>);
BENCHMARK(BM_mpfr<OP_MUL>)->Arg(64);
BENCHMARK(BM_emul_f64<OP_FMA>);
BENCHMARK(BM_host_f64<OP_FMA>);
BENCHMARK(BM_mpfr<OP_FMA>)->Arg(64);

BENCHMARK_MAIN();
