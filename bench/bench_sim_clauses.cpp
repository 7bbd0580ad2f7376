/* The simulator's clause interpreter: a float vector add of 2^20 elements
 * (work-groups of 256, array addresses in the push area), encoded by the
 * back end's clause encoder and run as one compute job on the simulated
 * GPU, beside the same loop in C++ in the same run. Read the ratio. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/SmallString.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetOptions.h>

#include "bench/bench_ratio.h"
#include "bench/bench_kq1_machine.h"
#include "bench/bench_mc_inst.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/mc/zuno_backend_code_emitter.h"
#include "compiler/backend/mc/zuno_backend_mc_clause.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"
#include "platform/sim/zuno_sim.h"

using namespace llvm;

namespace {

// The simulated row builds its program once, writes it with the job, its descriptors and the
// inputs into simulated GPU memory, then submits one atom per iteration and reads its completion
// event. Reading back and checking the sums happens after the timed loop, so a wrong result
// becomes an error without adding to the time. The C++ row adds the same inputs, and
// bench_baseline pairs the two rows for the ratio. ELEMENTS must stay a multiple of LOCAL, because
// the group count is their quotient: 2^20 / 256 = 4096.
constexpr uint32_t ELEMENTS = 1u << 20, LOCAL = 256;

/* The program: c[i] = a[i] + b[i], a, b, c in push words 0 to 2. Empty
 * when a clause does not encode. */
std::string vector_add_code()
{
    std::string error;
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(error);
    if (!tm)
        return "";
    std::string code;
    auto R = [](unsigned n) { return MCOperand::createReg(Kestrin::R0 + n); };
    auto I = [](int64_t v) { return MCOperand::createImm(v); };
    /* Each clause: tuple 0 the work, tuple 1 empty (its block holds tuple
     * 0's writes). */
    /* Every clause but the last flows on ("ef_nbb"); the last ends the
     * shader (flow value 0, "eos"). */
    const uint64_t flow_on = kestrinSpecialFieldShiftedValue();
    // Encodes one clause and appends its bytes to code. The context owns the symbols that uniform
    // creates, so filling and encoding both happen while it lives. encodeClause returns true on
    // failure, hence the inverted result; the "ok = ok &&" chain then skips every later clause.
    auto clause = [&](uint64_t header, auto fill) {
        MCContext ctx(tm->getTargetTriple(), tm->getMCAsmInfo(), tm->getMCRegisterInfo(), tm->getMCSubtargetInfo());
        KestrinMCCodeEmitter emitter(*tm->getMCInstrInfo(), ctx);
        auto uniform = [&](const char *name) {
            return MCOperand::createExpr(MCSymbolRefExpr::create(ctx.getOrCreateSymbol(name), ctx));
        };
        KestrinMCClause c;
        c.Header = header;
        fill(c, uniform);
        c.addTuple();
        SmallString<256> bytes;
        raw_svector_ostream os(bytes);
        SmallVector<MCFixup, 8> fixups;
        if (emitter.encodeClause(c, *tm->getMCSubtargetInfo(), os, fixups, -1))
            return false;
        code.append(bytes.begin(), bytes.end());
        return true;
    };
    auto alu = [&](unsigned opcode, MCOperand d, MCOperand a, MCOperand b) {
        return bench_inst(opcode, { d, a, I(0), b, I(0), I(0) });
    };
    auto mov = [&](MCOperand d, MCOperand a) { return bench_inst(Kestrin::ADD_MOV_i32, { d, a, I(0), I(0) }); };
    // R60 serves as the element index; shifting it by 2 gives the byte offset of a float, so index
    // 5 gives 20. The three address sums below share R1.
    bool ok = clause(flow_on, [&](KestrinMCClause &c, auto) {
        c.addTuple().Fma.Inst = alu(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(2));
    });
    // Forms the addresses as low and high register pairs: a in R2 and R8, b in R3 and R9, c in R10
    // and R11. The high words are copied without a carry, so an array must not cross a 4 GiB
    // boundary.
    ok = ok && clause(flow_on, [&](KestrinMCClause &c, auto u) {
        KestrinMCTuple &t0 = c.addTuple();
        t0.Fma.Inst = alu(Kestrin::FMA_IADD_i32, R(2), R(1), u("u0"));
        t0.Add.Inst = mov(R(8), u("u0.w1"));
        KestrinMCTuple &t1 = c.addTuple();
        t1.Fma.Inst = alu(Kestrin::FMA_IADD_i32, R(3), R(1), u("u1"));
        t1.Add.Inst = mov(R(9), u("u1.w1"));
        KestrinMCTuple &t2 = c.addTuple();
        t2.Fma.Inst = alu(Kestrin::FMA_IADD_i32, R(10), R(1), u("u2"));
        t2.Add.Inst = mov(R(11), u("u2.w1"));
    });
    ok = ok && clause(flow_on | 0ull << 32, [&](KestrinMCClause &c, auto) {
        c.addTuple().Add.Inst = bench_inst(Kestrin::ADD_LOAD_i32, { R(4), R(2), I(0), R(8), I(0), I(0) });
    });
    ok = ok && clause(flow_on | 1ull << 32 | 3ull << 24, [&](KestrinMCClause &c, auto) {
        c.addTuple().Add.Inst = bench_inst(Kestrin::ADD_LOAD_i32, { R(5), R(3), I(0), R(9), I(0), I(0) });
    });
    // Reads R4 and R5, so it has to follow both loads; the store then takes R6.
    ok = ok && clause(flow_on, [&](KestrinMCClause &c, auto) {
        c.addTuple().Fma.Inst = alu(Kestrin::FMA_FADD_f32, R(6), R(4), R(5));
    });
    ok = ok && clause(2ull << 32, [&](KestrinMCClause &c, auto) {
        c.addTuple().Add.Inst = bench_inst(Kestrin::ADD_STORE_i32, { R(6), I(0), R(10), I(0), R(11), I(0), I(0) });
    });
    // A partly encoded program is dropped, so the caller needs only the test for an empty string.
    return ok ? code : "";
}

struct sim_device {
    const base_platform_ops *ops = zuno_sim_ops();
    int fd = -1;
    // Commits the whole range at once and returns its GPU address, or 0 when the ioctl fails. fd
    // must be set first.
    uint64_t alloc(uint64_t pages)
    {
        base_kernel_mem_alloc a = {};
        a.in.va_pages = pages;
        a.in.commit_pages = pages;
        a.in.flags = 0xf;
        return ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a) == 0 ? a.out.gpu_va : 0;
    }
};

void BM_sim_vector_add(benchmark::State &state)
{
    const std::string code = vector_add_code();
    // The code goes to byte 1024 of a four-page block; at most 11264 bytes keeps its end within
    // the first 12288.
    if (code.empty() || code.size() > 3 * 4096 - 1024) {
        state.SkipWithError("the program did not encode");
        return;
    }
    zuno_sim_reset();
    sim_device dev;
    dev.fd = dev.ops->open("/dev/zuno0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const uint64_t pages = ELEMENTS * 4ull / 4096;
    const uint64_t base = dev.alloc(4), a = dev.alloc(pages), b = dev.alloc(pages), c = dev.alloc(pages);
    if (dev.fd < 0 || !base || !a || !b || !c) {
        state.SkipWithError("no simulated device");
        return;
    }
    std::vector<float> x(ELEMENTS), y(ELEMENTS), z(ELEMENTS);
    // These values make each sum exact in a float: i = 3 gives 1.5 + 1048573 = 1048574.5. That is
    // why the check below can compare without a tolerance.
    for (uint32_t i = 0; i < ELEMENTS; ++i)
        x[i] = float(i) * 0.5f, y[i] = float(ELEMENTS - i);
    zuno_sim_gpu_write(a, x.data(), 4ull * ELEMENTS);
    zuno_sim_gpu_write(b, y.data(), 4ull * ELEMENTS);
    std::vector<uint8_t> page(4 * 4096, 0);
    // The type of v decides how many bytes are written, 4 for a uint32_t and 8 for an address, so
    // the casts matter.
    auto at = [&](uint32_t off, auto v) { memcpy(page.data() + off, &v, sizeof(v)); };
    page[16] = 9;
    // Both sizes are stored less one: 255 fills the low 8 bits and 4095 the 12 bits above them.
    at(32, (LOCAL - 1) | (ELEMENTS / LOCAL - 1) << 8);
    // The 8s and 20s agree with the bit positions where the group count above starts and ends, so
    // changing ELEMENTS or LOCAL means revisiting them.
    at(36, uint32_t(8 | 8 << 5 | 8 << 10 | 20 << 16 | 20 << 22));
    // Points at the push area, whose three 8-byte entries hold a, b and c; "u0" and "u0.w1" are
    // the two halves of the first.
    at(64 + 48, base + 320);
    at(64 + 56, base + 256);
    // Must match the offset the code is copied to below.
    at(256, base + 1024);
    at(256 + 48, uint32_t(0x1000 | 3u << 15));
    at(320, a);
    at(328, b);
    at(336, c);
    memcpy(page.data() + 1024, code.data(), code.size());
    zuno_sim_gpu_write(base, page.data(), page.size());
    for (auto _ : state) {
        base_jd_atom atom = {};
        // The number can be reused because each atom's event is read before the next submit.
        atom.atom_number = 1;
        atom.jc = base;
        atom.core_req = 0x10;
        base_kernel_job_submit s = { (uint64_t)(uintptr_t)&atom, 1, sizeof(atom) };
        base_jd_event ev = {};
        // The descriptor is non-blocking and nothing polls, so the event must be ready once the
        // submit returns; a short read counts as failure.
        if (dev.ops->ioctl(dev.fd, BASE_IOCTL_JOB_SUBMIT, &s) != 0 ||
            dev.ops->read(dev.fd, &ev, sizeof(ev)) != (ssize_t)sizeof(ev) || ev.event_code != BASE_JD_EVENT_DONE) {
            state.SkipWithError("the job did not run");
            break;
        }
    }
    zuno_sim_gpu_read(c, z.data(), 4ull * ELEMENTS);
    // No expected sum is zero, so a z left at its initial zeros fails too.
    for (uint32_t i = 0; i < ELEMENTS; ++i)
        if (z[i] != x[i] + y[i]) {
            state.SkipWithError("wrong result");
            break;
        }
    // Without a modelled job the time would say nothing about the interpreter. The count is looked
    // up by fd, so this precedes the close.
    if (zuno_sim_get_job_counts(dev.fd, ZUNO_SIM_JOB_COMPUTE).modelled == 0)
        state.SkipWithError("the job was not run by the interpreter");
    dev.ops->close(dev.fd);
}

void BM_cpp_vector_add(benchmark::State &state)
{
    std::vector<float> x(ELEMENTS), y(ELEMENTS), z(ELEMENTS);
    for (uint32_t i = 0; i < ELEMENTS; ++i)
        x[i] = float(i) * 0.5f, y[i] = float(ELEMENTS - i);
    for (auto _ : state) {
        for (uint32_t i = 0; i < ELEMENTS; ++i)
            z[i] = x[i] + y[i];
        // Together these make the compiler treat z as observed, so the additions are not removed.
        benchmark::DoNotOptimize(z.data());
        benchmark::ClobberMemory();
    }
}

std::string bench_baseline(const std::string &name)
{
    // A prefix test, because the fixed iteration count extends the row's name to
    // "BM_sim_vector_add/iterations:3". The C++ row has no such suffix.
    return name.rfind("BM_sim_vector_add", 0) == 0 ? "BM_cpp_vector_add" : "";
}

} // namespace

BENCHMARK(BM_sim_vector_add)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_cpp_vector_add)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_baseline, "the C++ loop", 24, 8);
}
