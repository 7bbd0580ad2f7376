/* The single-precision function sequences of the custom inserter, three
 * ways on the same batch of binary32 arguments in one run: "sequence" runs
 * the expanded machine instructions on the simulated GPU's semantics
 * library (the evaluator the back end's tests use), "folder" the GPU math
 * folder's compile-time twin where it has one, "libm" glibc's function of
 * the same value (the baseline). Each row's ratio to its libm row is
 * printed at the end; "instructions" is the sequence's length as executed
 * for one argument (branches and PHIs included). A record, no target for
 * the sequences (they are fixed); the twins are held to 30x libm. */
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "compiler/backend/cfold/zuno_cfold.h"
#include "compiler/backend/isel/tests/inserter_test_util.h"

using namespace llvm;

namespace {

// Registers up to three benchmarks per row of a table of functions and compares the first two with
// the libm one. main walks the table and passes each row's address to the runners; run_sequence
// expands the row's pseudo-instruction once and evaluates the result, while run_folder and
// run_libm call through the row's function pointers. The runners take their arguments from the
// same cached batches, so their rates are for equal work. Arguments travel as binary32 bit
// patterns and become floats just for libm. libm_baseline ties the rows together by name.
typedef uint32_t (*fold_fn1)(uint32_t);
typedef uint32_t (*fold_fn2)(uint32_t, uint32_t);
typedef float (*libm_fn1)(float);
typedef float (*libm_fn2)(float, float);

// The enumerators index the cache in args, two slots each: RANGE_TRIG is 3, so its second batch
// sits in slot 3 * 2 + 1 = 7, the last of 8. A fifth range needs a larger array there.
enum arg_range { RANGE_WIDE, RANGE_EXP, RANGE_UNIT, RANGE_TRIG };

// The wrappers fix the second argument so that the twin fits the one-argument pointer type of the
// table.
uint32_t fold_sin(uint32_t x) { return cfold_sin_f32(x, 1); }
uint32_t fold_cos(uint32_t x) { return cfold_cos_f32(x, 1); }
uint32_t fold_exp2_fast(uint32_t x) { return cfold_kestrin_exp2_fast_f32(x, 0); }
uint32_t fold_log2_fast(uint32_t x) { return cfold_kestrin_log2_fast_f32(x, 0); }
float libm_recip(float x) { return 1.0f / x; }
float libm_rsqrt(float x) { return 1.0f / sqrtf(x); }
// The product is rounded to binary32 before the call, so this is not an exact sinpi: for x = 1 it
// gives about -8.7e-8 instead of 0. That does not matter here, as results are timed and not
// compared.
float libm_sinpi(float x) { return sinf(float(M_PI) * x); }
float libm_cospi(float x) { return cosf(float(M_PI) * x); }
float libm_exp10(float x) { return exp10f(x); }

// A row sets at most one of fold1 and fold2, and at most one of libm1 and libm2. With no fold
// pointer it gets no folder benchmark; with no libm pointer, as for divide, run_libm divides the
// two arguments itself.
struct seq_row {
    const char *name;
    unsigned opcode;
    fold_fn1 fold1;
    fold_fn2 fold2;
    libm_fn1 libm1;
    libm_fn2 libm2;
    arg_range range;
};

/* On kq1 (no table2 steps): the full sequences. */
const seq_row seq_rows[] = {
    { "recip", Kestrin::PSEUDO_FRECIP_f32, cfold_kestrin_recip_f32, nullptr, libm_recip, nullptr, RANGE_WIDE },
    { "rsqrt", Kestrin::PSEUDO_FRSQRT_f32, cfold_kestrin_rsqrt_f32, nullptr, libm_rsqrt, nullptr, RANGE_WIDE },
    { "sqrt", Kestrin::PSEUDO_FSQRT_f32, cfold_sqrt_f32, nullptr, sqrtf, nullptr, RANGE_WIDE },
    { "divide", Kestrin::PSEUDO_FDIV_f32, nullptr, nullptr, nullptr, nullptr, RANGE_WIDE },
    { "exp2", Kestrin::PSEUDO_FEXP2, cfold_exp2_f32, nullptr, exp2f, nullptr, RANGE_EXP },
    { "exp2_fast", Kestrin::PSEUDO_FEXP2_FAST, fold_exp2_fast, nullptr, exp2f, nullptr, RANGE_EXP },
    { "exp", Kestrin::PSEUDO_FEXP, nullptr, nullptr, expf, nullptr, RANGE_EXP },
    { "exp_fast", Kestrin::PSEUDO_FEXP_FAST, cfold_exp_fast_f32, nullptr, expf, nullptr, RANGE_EXP },
    { "exp10", Kestrin::PSEUDO_FEXP10, nullptr, nullptr, libm_exp10, nullptr, RANGE_EXP },
    { "expm1", Kestrin::PSEUDO_FEXPM1, nullptr, nullptr, expm1f, nullptr, RANGE_EXP },
    { "log2", Kestrin::PSEUDO_FLOG2, nullptr, nullptr, log2f, nullptr, RANGE_WIDE },
    { "log2_fast", Kestrin::PSEUDO_FLOG2_FAST, fold_log2_fast, nullptr, log2f, nullptr, RANGE_WIDE },
    { "log", Kestrin::PSEUDO_FLOG, nullptr, nullptr, logf, nullptr, RANGE_WIDE },
    { "log_fast", Kestrin::PSEUDO_FLOG_FAST, cfold_log_fast_f32, nullptr, logf, nullptr, RANGE_WIDE },
    { "log10", Kestrin::PSEUDO_FLOG10, nullptr, nullptr, log10f, nullptr, RANGE_WIDE },
    { "log1p", Kestrin::PSEUDO_FLOG1P, nullptr, nullptr, log1pf, nullptr, RANGE_WIDE },
    { "pow", Kestrin::PSEUDO_POW, nullptr, cfold_pow_f32, nullptr, powf, RANGE_WIDE },
    { "sin", Kestrin::PSEUDO_FSIN_GLES, fold_sin, nullptr, sinf, nullptr, RANGE_TRIG },
    { "cos", Kestrin::PSEUDO_FCOS_GLES, fold_cos, nullptr, cosf, nullptr, RANGE_TRIG },
    { "sinpi", Kestrin::PSEUDO_FSINPI, cfold_sinpi_f32, nullptr, libm_sinpi, nullptr, RANGE_TRIG },
    { "cospi", Kestrin::PSEUDO_FCOSPI, cfold_cospi_f32, nullptr, libm_cospi, nullptr, RANGE_TRIG },
    { "atan", Kestrin::PSEUDO_FATAN, cfold_atan_f32, nullptr, atanf, nullptr, RANGE_WIDE },
    { "asin", Kestrin::PSEUDO_ASIN, cfold_asin_f32, nullptr, asinf, nullptr, RANGE_UNIT },
    { "acos", Kestrin::PSEUDO_ACOS, cfold_acos_f32, nullptr, acosf, nullptr, RANGE_UNIT },
    { "atan2", Kestrin::PSEUDO_ATAN2, nullptr, cfold_atan2_f32, nullptr, atan2f, RANGE_WIDE },
    { "sinh", Kestrin::PSEUDO_FSINH, nullptr, nullptr, sinhf, nullptr, RANGE_EXP },
    { "cosh", Kestrin::PSEUDO_FCOSH, nullptr, nullptr, coshf, nullptr, RANGE_EXP },
    { "tanh", Kestrin::PSEUDO_FTANH, nullptr, nullptr, tanhf, nullptr, RANGE_EXP },
    { "asinh", Kestrin::PSEUDO_FASINH, nullptr, nullptr, asinhf, nullptr, RANGE_WIDE },
    { "acosh", Kestrin::PSEUDO_FACOSH, nullptr, nullptr, acoshf, nullptr, RANGE_WIDE },
    { "atanh", Kestrin::PSEUDO_FATANH, nullptr, nullptr, atanhf, nullptr, RANGE_UNIT },
    { "cbrt", Kestrin::PSEUDO_FCBRT, cfold_cbrt_f32, nullptr, cbrtf, nullptr, RANGE_WIDE },
};

// Copies the bits and does not convert the value: 0x3f800000 becomes 1.0f. memcpy avoids the
// undefined behaviour of reading through a cast pointer.
float as_float(uint32_t b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

uint32_t as_bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// Items processed are iterations times this size, so the reported rate is per argument and not per
// batch.
const size_t batch = 256;

/* One batch of arguments per range (a fixed generator: every run and every
 * row of one range sees the same values). */
const std::vector<uint32_t> &args(arg_range range, bool second)
{
    static std::vector<uint32_t> *made[8] = {}; /* never freed: no exit-time destructor */
    // A reference to the slot, so the assignment below fills the cache itself and later calls
    // return the same vector.
    std::vector<uint32_t> *&v = made[range * 2 + second];
    if (v)
        return *v;
    v = new std::vector<uint32_t>;
    // The seed differs for each slot, so x and y of a two-argument row are different streams: for
    // RANGE_UNIT they start from 12359 and 12360.
    uint64_t s = 12345 + range * 7 + second;
    for (size_t i = 0; i < batch; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the top 31 bits, since the low bits of a generator modulo a power of two have
        // short periods.
        const uint32_t r = uint32_t(s >> 33);
        const float u = float(r % 2000001u) / 1000000.0f - 1.0f; /* [-1, 1] */
        switch (range) {
        case RANGE_EXP: v->push_back(as_bits(u * 80.0f)); break;
        // Scaling by 0.999 keeps the magnitude below 1, inside the domain of asin and acos and off
        // the poles of atanh at -1 and 1.
        case RANGE_UNIT: v->push_back(as_bits(u * 0.999f)); break;
        case RANGE_TRIG: v->push_back(as_bits(u * 1000.0f)); break;
        // Builds the bits directly: the biased exponent runs from 87 to 166, so values spread
        // evenly over the binades from 2^-40 to just under 2^40. The sign bit stays 0, which keeps
        // sqrt and log away from negative input. The mantissa comes from bits 8 to 30 of s, which
        // do not overlap those of r.
        default: v->push_back((uint32_t(127 - 40 + r % 80) << 23) | (uint32_t(s >> 8) & 0x7fffff)); break;
        }
    }
    return *v;
}

/* The expanded sequence of one row, kept for the program's life. */
struct expanded {
    kestrin_inserter_fixture fx{ "kq1" };
    Register d;
    bool binary = false;
};

expanded *expand(const seq_row &row)
{
    expanded *e = new expanded; /* never freed: the rows live as long as the program */
    // Null tells run_sequence that the fixture has no machine function to build into.
    if (!e->fx.mf)
        return nullptr;
    // divide has neither a two-argument twin nor a libm function to show that it takes two
    // arguments, so it is recognised by its opcode.
    e->binary = row.fold2 || row.libm2 || row.opcode == Kestrin::PSEUDO_FDIV_f32;
    // The first input must be created before the second: the evaluator is later given x for
    // inputs[0] and y for inputs[1].
    const Register a = e->fx.input(false), b = e->binary ? e->fx.input(false) : Register();
    // The register the pseudo-instruction defines. It is kept in the record because run_sequence
    // reads the result from it after evaluation.
    e->d = e->fx.mf->getRegInfo().createVirtualRegister(&Kestrin::GPRegsRegClass);
    if (e->binary)
        e->fx.build(row.opcode, e->d).addReg(a).addImm(0).addReg(b).addImm(0).addImm(0);
    else
        e->fx.build(row.opcode, e->d).addReg(a).addImm(0).addImm(0);
    e->fx.expand();
    return e;
}

/* The instructions the evaluator steps through for x (copies, PHIs and the
 * return not counted). */
unsigned executed(expanded &e, uint32_t x, uint32_t y)
{
    unsigned n = 0;
    // No block precedes the entry, so from starts null; afterwards it names the block just left,
    // which selects the incoming values of PHIs.
    const MachineBasicBlock *block = &e.fx.mf->front(), *from = nullptr;
    kestrin_mi_eval ev(*e.fx.mf);
    ev.set(e.fx.inputs[0], x);
    if (e.binary)
        ev.set(e.fx.inputs[1], y);
    while (block) {
        // The block in layout order is the fall-through successor, used unless a taken branch
        // replaces it below. PHI operands after the result come in pairs of value and predecessor
        // block, hence the steps of two.
        const MachineBasicBlock *next = block->getNextNode();
        for (const MachineInstr &mi : block->phis())
            for (unsigned i = 1; i + 1 < mi.getNumOperands(); i += 2)
                if (mi.getOperand(i + 1).getMBB() == from)
                    ev.write(mi.getOperand(0), ev.read(mi.getOperand(i)));
        for (const MachineInstr &mi : block->instrs()) {
            // PHIs were already resolved on entry to the block, where the predecessor was known.
            if (mi.isPHI())
                continue;
            if (mi.isReturn())
                return n;
            const MachineBasicBlock *target = nullptr;
            // When a step fails, the count so far is returned without an error; run_sequence
            // reports failures from its own timed evaluation.
            if (!ev.step(mi, target))
                return n;
            // Branches count like other instructions, while a copy adds 0.
            n += !mi.isCopy();
            // A taken branch ends the block, so the instructions after it are neither run nor
            // counted.
            if (target) {
                next = target;
                break;
            }
        }
        from = block;
        block = next;
    }
    return n;
}

void run_sequence(benchmark::State &state, const seq_row *row)
{
    // Expansion and the counting pass below stay outside the timed loop.
    expanded *e = expand(*row);
    if (!e) {
        state.SkipWithError("no target machine");
        return;
    }
    const std::vector<uint32_t> &a = args(row->range, false), &b = args(row->range, true);
    // Sequences with branches can run a different number of instructions for each argument, so the
    // lengths are summed over the batch and reported as a mean: 5120 steps over 256 arguments give
    // 20.
    uint64_t steps = 0;
    for (size_t i = 0; i < batch; ++i)
        steps += executed(*e, a[i], b[i]);
    for (auto _ : state)
        for (size_t i = 0; i < batch; ++i) {
            // Each argument gets a fresh evaluator, so no register value carries over from the
            // previous one. Its construction is part of the measured time.
            kestrin_mi_eval ev(*e->fx.mf);
            ev.set(e->fx.inputs[0], a[i]);
            if (e->binary)
                ev.set(e->fx.inputs[1], b[i]);
            // After SkipWithError the loop over state has to be left at once, hence the return.
            if (!ev.run()) {
                state.SkipWithError(ev.error.c_str());
                return;
            }
            benchmark::DoNotOptimize(ev.slot(e->d)->w[0]);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
    state.counters["instructions"] = double(steps) / double(batch);
}

// Needs a row with fold1 or fold2 set, which main checks before it registers this runner.
void run_folder(benchmark::State &state, const seq_row *row)
{
    const std::vector<uint32_t> &a = args(row->range, false), &b = args(row->range, true);
    for (auto _ : state)
        for (size_t i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(row->fold2 ? row->fold2(a[i], b[i]) : row->fold1(a[i]));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
}

void run_libm(benchmark::State &state, const seq_row *row)
{
    const std::vector<uint32_t> &a = args(row->range, false), &b = args(row->range, true);
    for (auto _ : state)
        for (size_t i = 0; i < batch; ++i) {
            // The bits are turned into floats inside the timed loop; y is converted for
            // one-argument rows too, though they do not use it.
            const float x = as_float(a[i]), y = as_float(b[i]);
            benchmark::DoNotOptimize(row->libm2 ? row->libm2(x, y) : row->libm1 ? row->libm1(x) : x / y);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
}

std::string libm_baseline(const std::string &name)
{
    // Replaces what follows the last slash: "BM_float_sin/sequence" maps to "BM_float_sin/libm". A
    // libm row gets an empty name, because it is itself the baseline.
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || name.compare(slash, std::string::npos, "/libm") == 0)
        return std::string();
    return name.substr(0, slash) + "/libm";
}

} // namespace

int main(int argc, char **argv)
{
    // The benchmarks keep the address of the row and run later, inside bench_ratio_run. Binding by
    // reference to the static table keeps that address valid; a copy local to the loop would
    // dangle.
    for (const seq_row &row : seq_rows) {
        const std::string base = std::string("BM_float_") + row.name;
        benchmark::RegisterBenchmark((base + "/sequence").c_str(), run_sequence, &row);
        if (row.fold1 || row.fold2)
            benchmark::RegisterBenchmark((base + "/folder").c_str(), run_folder, &row);
        benchmark::RegisterBenchmark((base + "/libm").c_str(), run_libm, &row);
    }
    return bench_ratio_run(argc, argv, libm_baseline, "libm", 32, 7);
}
