/* The clause interpreter: compute jobs built by the test in the runtime's
 * layout, whose code is clauses encoded by the back end's clause encoder,
 * run on the simulated device; results checked against a C++ reference,
 * and the faults and refusals that keep bad code from writing anything. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <llvm/ADT/bit.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "platform/sim/tests/sim_argument_clause.h"
#include "platform/sim/tests/sim_test_util.h"
#include "platform/sim/zuno_sim_clause.h"

using namespace llvm;

namespace {

uint64_t test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s ? strtoull(s, nullptr, 0) : std::random_device{}();
}

/* Marks the clause that ends the shader: `clause` writes flow value 0
 * ("eos") for it and, for every other without flow bits (11-13), the
 * default flow ("ef_nbb"). */
constexpr uint64_t EOS = 1ull << 63;
uint64_t wait_on(uint32_t slots) { return uint64_t(slots) << 24; }
uint64_t slot(uint32_t s) { return uint64_t(s) << 32; }

MCOperand R(unsigned n) { return EmitterHarness::reg(Kestrin::R0 + n); }

/* Half-precision values in C: the exact value of a half, and a value
 * rounded to the nearest half (ties to even; past the largest, infinity). */
double half_value(uint16_t h)
{
    const int e = (h >> 10) & 31, m = h & 1023;
    const double sign = h & 0x8000 ? -1 : 1;
    if (e == 31)
        return m ? double(NAN) : sign * double(INFINITY);
    return sign * (e ? std::ldexp(1024 + m, e - 25) : std::ldexp(m, -24));
}

uint16_t to_half(double v)
{
    if (std::isnan(v))
        return 0x7E00;
    const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    v = std::fabs(v);
    if (v == 0)
        return sign;
    int e;
    (void)std::frexp(v, &e);
    const int q = e - 11 < -24 ? -24 : e - 11; /* the value of the last kept bit */
    const double r = std::nearbyint(std::ldexp(v, -q));
    const double rounded = std::ldexp(r, q);
    if (rounded > 65504)
        return sign | 0x7C00;
    if (rounded < std::ldexp(1, -14))
        return uint16_t(sign | uint16_t(r)); /* subnormal (1024: the smallest normal) */
    (void)std::frexp(rounded, &e);
    return uint16_t(sign | (e + 14) << 10 | (uint32_t(std::ldexp(rounded, 11 - e)) - 1024));
}

/* A 32-bit word's two halves through `f`, lane by lane. */
template <typename F> uint32_t lanes(uint32_t x, uint32_t y, F f)
{
    return uint32_t(f(uint16_t(x), uint16_t(y))) | uint32_t(f(uint16_t(x >> 16), uint16_t(y >> 16))) << 16;
}
MCOperand I(int64_t v) { return EmitterHarness::imm(v); }

/* Rounding modifiers of conversions (none: to nearest, ties to even). */
enum : unsigned { ROUND_DOWN = 144, ROUND_NA = 145, ROUND_UP = 147, ROUND_ZERO = 148 };
const unsigned roundings[] = { 0, ROUND_ZERO, ROUND_DOWN, ROUND_UP, ROUND_NA };

/* A value rounded to an integral value as the modifier says. */
double round_integral(double v, unsigned rounding)
{
    return rounding == ROUND_ZERO   ? std::trunc(v)
           : rounding == ROUND_DOWN ? std::floor(v)
           : rounding == ROUND_UP   ? std::ceil(v)
           : rounding == ROUND_NA   ? std::round(v)
                                    : std::nearbyint(v);
}

/* The GPU's conversion to an integer of `bits` bits: NaN gives 0,
 * out-of-range values saturate (unsigned: negative values give 0). */
uint64_t to_integer(double v, unsigned rounding, bool is_signed, unsigned bits)
{
    if (std::isnan(v))
        return 0;
    const double r = round_integral(v, rounding), top = std::ldexp(1.0, int(bits) - 1);
    const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    if (is_signed)
        return r < -top ? uint64_t(1) << (bits - 1) : r >= top ? mask >> 1 : uint64_t(int64_t(r)) & mask;
    return r <= 0 ? 0 : r >= 2 * top ? mask : uint64_t(r);
}

/* The neighbour of `near` (the nearest value, ties to even) on the other
 * side of the exact value `v`, and the one of the two the modifier picks. */
template <typename F> F pick_rounded(long double v, F near, unsigned rounding)
{
    const long double n = near;
    if (n == v || std::isnan(v))
        return near;
    const F other = std::nextafter(near, n < v ? F(INFINITY) : F(-INFINITY));
    const F lo = n < v ? near : other, hi = n < v ? other : near;
    switch (rounding) {
    case ROUND_DOWN: return lo;
    case ROUND_UP: return hi;
    case ROUND_ZERO: return v > 0 ? lo : hi;
    case ROUND_NA:
        if (v - (long double)lo == (long double)hi - v)
            return v > 0 ? hi : lo;
        return near;
    default: return near;
    }
}

uint32_t f32_bits(float f) { return llvm::bit_cast<uint32_t>(f); }
uint64_t f64_bits(double f) { return llvm::bit_cast<uint64_t>(f); }
float bits_f32(uint32_t u) { return llvm::bit_cast<float>(u); }
double bits_f64(uint64_t u) { return llvm::bit_cast<double>(u); }

} // namespace

class sim_clauses : public sim_test {
protected:
    EmitterHarness enc;
    uint64_t base = 0, data = 0;
    std::string code;                       /* the program's bytes so far */
    uint32_t preload = 0x1000;              /* global id x */

    void SetUp() override
    {
        sim_test::SetUp();
        base = alloc(4);
        data = alloc(4);
    }

    /* One clause of up to 8 tuples {FMA, ADD}; empty units are no-ops. */
    struct unit_pair {
        MCInst fma, add;
    };
    static MCInst op(unsigned opcode, std::initializer_list<MCOperand> ops)
    {
        return EmitterHarness::inst(opcode, ops);
    }
    /* Appends a clause; its address offset in the code. */
    uint32_t clause(uint64_t header, const std::vector<unit_pair> &tuples)
    {
        std::vector<std::pair<MCInst, MCInst>> units;
        for (const unit_pair &p : tuples)
            units.push_back({ p.fma, p.add });
        std::string errors;
        const std::string bytes = sim_clause(enc, header & ~EOS, (header & EOS) != 0, units, &errors);
        EXPECT_FALSE(bytes.empty()) << errors;
        const uint32_t at = uint32_t(code.size());
        code += bytes;
        return at;
    }
    /* A FAU uniform (".w1": its high word) of the clause being built. */
    MCOperand uniform(const std::string &name)
    {
        return MCOperand::createExpr(MCSymbolRefExpr::create(enc.Ctx->getOrCreateSymbol(name), *enc.Ctx));
    }
    /* Two-operand ALU ops take (dst, src, mods, src, mods, mods). */
    static MCInst alu2(unsigned opcode, MCOperand d, MCOperand a, MCOperand b)
    {
        return op(opcode, { d, a, I(0), b, I(0), I(0) });
    }
    /* `count` seeded random words, each odd (never 0, so a read that
     * takes nothing shows). */
    static std::vector<uint32_t> odd_random_words(uint64_t seed, size_t count)
    {
        std::mt19937 rng{ uint32_t(seed) };
        std::vector<uint32_t> x(count);
        for (uint32_t &v : x)
            v = rng() | 1;
        return x;
    }
    /* With each thread's byte offset in R3: its word of `a` loaded into R4
     * (slot 0) and the address of its word of `c` in R8 (both in the
     * same 4 GiB). */
    /* Runs the program as `groups` work-groups of `n` threads, which
     * must be modelled, and checks each thread's word of `c` against
     * want(thread, work-group). */
    void run_and_expect_thread_words(uint64_t c, uint32_t n, uint32_t groups,
                                     const std::function<uint32_t(uint32_t, uint32_t)> &want)
    {
        write_job(n, groups);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
        const std::vector<uint32_t> out = words(c, n * groups);
        for (uint32_t g = 0; g < groups; ++g)
            for (uint32_t t = 0; t < n; ++t)
                EXPECT_EQ(out[g * n + t], want(t, g)) << "group " << g << " thread " << t;
    }
    void load_thread_word(uint64_t a, uint64_t c)
    {
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(3), I(uint32_t(a))),
                      alu2(Kestrin::ADD_IADD_i32, R(8), R(3), I(uint32_t(c))) },
                    { {}, {} } });
        clause(slot(0) | wait_on(1), { { {}, load(4, 7, uint32_t(a >> 32)) }, { {}, {} } });
    }
    /* Accesses of 32 bits; `segment`: a modifier list naming the segment. */
    static MCInst load(unsigned dst, unsigned lo_reg, uint32_t hi, uint64_t segment = 0)
    {
        return op(Kestrin::ADD_LOAD_i32, { R(dst), R(lo_reg), I(0), I(hi), I(0), I(int64_t(segment)) });
    }
    static MCInst load_at(unsigned opcode, MCOperand dst, unsigned lo_reg, unsigned hi_reg)
    {
        return op(opcode, { dst, R(lo_reg), I(0), R(hi_reg), I(0), I(0) });
    }
    static MCInst store_at(unsigned opcode, MCOperand value, unsigned lo_reg, unsigned hi_reg)
    {
        return op(opcode, { value, I(0), R(lo_reg), I(0), R(hi_reg), I(0), I(0) });
    }
    static MCInst store(unsigned value, unsigned lo_reg, uint32_t hi, uint64_t segment = 0)
    {
        return op(Kestrin::ADD_STORE_i32, { R(value), I(0), R(lo_reg), I(0), I(hi), I(0), I(int64_t(segment)) });
    }
    static uint64_t segment(unsigned modifier) { return kestrinModifierListOf({ modifier }); }
    enum : unsigned { TL = 170, WGL = 192, PKA = 132, PRESERVE_NULL = 138 };

    /* The local-storage descriptor write_job points the job at (none when
     * not set): work-group storage of (2b + 1) x 2^(c - 1) bytes an
     * instance, 2^e instances; thread storage of 2^code bytes a thread. */
    struct storage {
        uint64_t wls = 0;
        uint32_t b = 0, c = 0, e = 31;
        uint64_t tls = 0;
        uint32_t code = 0;
    };
    bool with_storage = false;
    storage lsd;
    uint64_t textures = 0, samplers = 0; /* the descriptor tables write_job names */

    /* Where write_job puts the code in the job's pages. */
    enum : uint32_t { CODE = 1024 };
    uint64_t code_address(uint32_t offset) const { return base + CODE + offset; }

    /* Encodes a program whose constants name its own clauses: `build`
     * appends the clauses from the label addresses of the last pass and
     * sets `labels[k]` to the code offset of each label it places; passes
     * repeat until the addresses hold. */
    void self_addressed(size_t count, const std::function<void(const std::vector<uint64_t> &, std::vector<uint32_t> &)> &build)
    {
        std::vector<uint64_t> at(count, code_address(0x770));
        for (int pass = 0; pass < 4; ++pass) {
            code.clear();
            std::vector<uint32_t> labels(count, 0);
            build(at, labels);
            std::vector<uint64_t> now(count);
            for (size_t k = 0; k < count; ++k)
                now[k] = code_address(labels[k]);
            if (now == at)
                return;
            at = now;
        }
        ADD_FAILURE() << "the program's addresses do not settle";
    }

    /* Writes the job (local size sx, cx work-groups) and the code. */
    void write_job(uint32_t sx, uint32_t cx, const std::vector<uint64_t> &push = {})
    {
        enum : uint32_t { JOB = 0, STATE = 256, PUSH = 320, LSD = 512 };
        std::vector<uint8_t> page(4 * 4096, 0);
        ASSERT_LE(CODE + code.size(), page.size());
        auto at = [&](uint32_t off, auto v) { memcpy(page.data() + off, &v, sizeof(v)); };
        auto log2 = [](uint32_t v) {
            uint32_t n = 0;
            while ((1u << n) < v)
                ++n;
            return n;
        };
        page[JOB + 16] = 9;
        const uint32_t s1 = log2(sx), s4 = s1 + log2(cx);
        at(JOB + 32, (sx - 1) | (cx - 1) << s1);
        at(JOB + 36, s1 | s1 << 5 | s1 << 10 | s4 << 16 | s4 << 22);
        at(JOB + 64 + 32, textures);
        at(JOB + 64 + 40, samplers);
        at(JOB + 64 + 48, base + PUSH);
        at(JOB + 64 + 56, base + STATE);
        at(STATE, base + CODE);
        at(STATE + 48, preload | uint32_t(push.size()) << 15);
        for (size_t i = 0; i < push.size(); ++i)
            at(PUSH + 8 * uint32_t(i), push[i]);
        if (with_storage) {
            at(JOB + 64 + 112, base + LSD);
            at(LSD, lsd.code);
            at(LSD + 4, lsd.e | lsd.b << 5 | lsd.c << 8);
            at(LSD + 8, lsd.tls);
            at(LSD + 16, lsd.wls);
        }
        memcpy(page.data() + CODE, code.data(), code.size());
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    }
    uint32_t run()
    {
        base_jd_atom a = atom(1, base, 0x10);
        EXPECT_EQ(submit(&a, 1), 0);
        base_jd_event ev = {};
        EXPECT_TRUE(event(&ev));
        return ev.event_code;
    }
    std::string message()
    {
        char text[256];
        zuno_sim_last_clause_message(text, sizeof(text));
        return text;
    }
    std::vector<uint32_t> words(uint64_t at, size_t n)
    {
        std::vector<uint32_t> w(n);
        EXPECT_EQ(zuno_sim_gpu_read(at, w.data(), 4 * n), 0);
        return w;
    }
    void put_words(uint64_t at, const std::vector<uint32_t> &w)
    {
        ASSERT_EQ(zuno_sim_gpu_write(at, w.data(), 4 * w.size()), 0);
    }

    /* c[i] = op(a[i]) for i the global id, `inst` reading R4 into R6. */
    void unary_op(const MCInst &inst, uint64_t a, uint64_t c, uint64_t header = 0)
    {
        const uint32_t hi = uint32_t(a >> 32);
        ASSERT_EQ(hi, uint32_t(c >> 32));
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(2)), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(2), I(uint32_t(a))),
                      alu2(Kestrin::ADD_IADD_i32, R(8), R(2), I(uint32_t(c))) },
                    { {}, {} } });
        clause(slot(0) | wait_on(1), { { {}, load(4, 7, hi) }, { {}, {} } });
        if (kestrinUnitClass(inst.getOpcode()) == 1)
            clause(header, { { inst, {} }, { {}, {} } });
        else
            clause(header, { { {}, inst }, { {}, {} } });
        clause(EOS | slot(1), { { {}, store(6, 8, hi) }, { {}, {} } });
    }

    /* c[i] = op(a[i]) on 64-bit elements in a 64-bit clause, `inst`
     * reading D2 into D6; the two array addresses in push words 0 and 1. */
    void unary64_op(const MCInst &inst)
    {
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(3)), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(1), uniform("u0")),
                      op(Kestrin::ADD_MOV_i32, { R(8), uniform("u0.w1"), I(0), I(0) }) },
                    { alu2(Kestrin::FMA_IADD_i32, R(10), R(1), uniform("u1")),
                      op(Kestrin::ADD_MOV_i32, { R(11), uniform("u1.w1"), I(0), I(0) }) },
                    { {}, {} } });
        clause(slot(0) | wait_on(1),
               { { {}, load_at(Kestrin::ADD_LOAD_i64, EmitterHarness::reg(Kestrin::D2), 2, 8) }, { {}, {} } });
        clause(15ull << 35, { { inst, {} }, { {}, {} } });
        clause(EOS | slot(2),
               { { {}, store_at(Kestrin::ADD_STORE_i64, EmitterHarness::reg(Kestrin::D6), 10, 11) }, { {}, {} } });
    }

    /* c[i] = a[i] op b[i] for i the global id: the addresses are clause
     * constants (the arrays lie below one 4 GiB boundary). `waits`: the
     * wait bitmap of the second load's clause, which holds back the clause
     * that uses both loads (`late`: of that clause itself, too late). */
    void vector_op(unsigned opcode, uint64_t a, uint64_t b, uint64_t c, uint32_t waits = 3, bool late = false,
                   bool one_tuple_loads = false)
    {
        vector_op(alu2(opcode, R(6), R(4), R(5)), a, b, c, waits, late, one_tuple_loads);
    }
    /* `one_tuple_loads`: each load the only tuple of its clause (sent from
     * the clause's last tuple), else the first of two. */
    void vector_op(const MCInst &alu, uint64_t a, uint64_t b, uint64_t c, uint32_t waits = 3, bool late = false,
                   bool one_tuple_loads = false)
    {
        if (kestrinUnitClass(alu.getOpcode()) == 1)
            vector_op(std::vector<unit_pair>{ { alu, {} } }, a, b, c, waits, late, one_tuple_loads);
        else
            vector_op(std::vector<unit_pair>{ { {}, alu } }, a, b, c, waits, late, one_tuple_loads);
    }
    /* The same with several ALU tuples, each in a clause of its own (a
     * tuple cannot read a register the tuple before it wrote). */
    void vector_op(const std::vector<unit_pair> &alu, uint64_t a, uint64_t b, uint64_t c, uint32_t waits = 3,
                   bool late = false, bool one_tuple_loads = false)
    {
        const uint32_t hi = uint32_t(a >> 32);
        ASSERT_EQ(hi, uint32_t(b >> 32));
        ASSERT_EQ(hi, uint32_t(c >> 32));
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(2)), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(1), I(uint32_t(a))),
                      alu2(Kestrin::ADD_IADD_i32, R(3), R(1), I(uint32_t(b))) },
                    { alu2(Kestrin::FMA_IADD_i32, R(7), R(1), I(uint32_t(c))), {} } });
        if (one_tuple_loads) {
            clause(slot(0), { { {}, load(4, 2, hi) } });
            clause(slot(1) | (late ? 0 : wait_on(waits)), { { {}, load(5, 3, hi) } });
        } else {
            clause(slot(0), { { {}, load(4, 2, hi) }, { {}, {} } });
            clause(slot(1) | (late ? 0 : wait_on(waits)), { { {}, load(5, 3, hi) }, { {}, {} } });
        }
        for (size_t k = 0; k < alu.size(); ++k)
            clause(late && k == 0 ? wait_on(waits) : 0, { alu[k], { {}, {} } });
        clause(EOS | slot(2), { { {}, store(6, 7, hi) }, { {}, {} } });
    }
};

TEST_F(sim_clauses, preloaded_registers_are_the_compilers_role_registers)
{
    /* Preload bit, the role the compiler gives the value, and the value. */
    const struct {
        uint32_t bit;
        unsigned role;
        uint32_t value;
    } rows[] = {
        { 0x1000, KestrinRoleGlobalIdX, 0 },    { 0x2000, KestrinRoleGlobalIdY, 1 },
        { 0x4000, KestrinRoleGlobalIdZ, 2 },    { 0x200, KestrinRoleWorkGroupIdX, 3 },
        { 0x400, KestrinRoleWorkGroupIdY, 4 },  { 0x800, KestrinRoleWorkGroupIdZ, 5 },
        { 0x80, KestrinRoleLocalIdXY, 6 },      { 0x100, KestrinRoleLocalIdZ, 7 },
    };
    const KestrinRegisterInfo *regs = enc.TM->getRegisterInfo();
    for (const auto &r : rows) {
        uint32_t value = ~0u;
        const int reg = zuno_sim_preload_register(r.bit, &value);
        EXPECT_EQ(unsigned(Kestrin::R0 + reg), unsigned(regs->getSpecialReg(r.role))) << r.bit;
        EXPECT_EQ(value, r.value) << r.bit;
    }
    EXPECT_EQ(zuno_sim_preload_register(0x40, nullptr), -1);
}

TEST_F(sim_clauses, vertex_preloads_are_the_compilers_index_registers)
{
    /* Vertex index and instance index: the registers the attribute
     * unit's messages name the vertex by, at the bits of the product's
     * layout; and on GPUs without preload descriptors the two a position
     * variant names it by (neither kind of GPU here has malloced
     * indices). A bit of the other layout is none. */
    const struct {
        uint32_t product;
        uint32_t bit;
        int role; /* -1: no register */
        uint32_t value;
    } rows[] = {
        { 0x7003, 0x1000, KestrinRoleVertexIndex, 0 }, { 0x7003, 0x2000, KestrinRoleInstanceIndex, 1 },
        { 0x7003, 0x4000, -1, 0 },                     { 0x7003, 0x800, -1, 0 },
        { 0x6001, 0x2000, KestrinRoleVertexIndex, 0 }, { 0x6001, 0x4000, KestrinRoleInstanceIndex, 1 },
        { 0x6001, 0x800, KestrinRole11, 0 },           { 0x6001, 0x400, KestrinRole10, 1 },
        { 0x6000, 0x2000, KestrinRoleVertexIndex, 0 }, { 0x6001, 0x1000, -1, 0 },
        /* Allocated vertex ids: registers the simulator does not fill. */
        { 0x9000, 0x1000, -1, 0 },                     { 0x9000, 0x2000, -1, 0 },
    };
    const KestrinRegisterInfo *regs = enc.TM->getRegisterInfo();
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "product 0x" << r.product << " bit 0x" << r.bit);
        zuno_sim_set_property(1, r.product);
        uint32_t value = ~0u;
        const int reg = zuno_sim_vertex_preload_register(r.bit, &value);
        if (r.role < 0) {
            EXPECT_EQ(reg, -1);
            continue;
        }
        EXPECT_EQ(unsigned(Kestrin::R0 + reg), unsigned(regs->getSpecialReg(unsigned(r.role))));
        EXPECT_EQ(value, r.value);
    }
}

TEST_F(sim_clauses, fragment_preloads_are_the_compilers_coverage_and_position_registers)
{
    /* Cumulative coverage (GLSL ES's bit and the extended-fragment bit),
     * the rasterizer's coverage, the pixel position, the facing, the
     * primitive id. */
    const struct {
        uint32_t bit;
        unsigned role;
        uint32_t value;
    } rows[] = { { 0x80, KestrinRoleCumulativeCoverage, 0 }, { 0x1000, KestrinRoleCumulativeCoverage, 0 },
                 { 0x2000, KestrinRoleRasterizerCoverage, 1 }, { 0x800, KestrinRoleFragmentPosition, 2 },
                 { 0x400, KestrinRolePrimitiveFacing, 3 },     { 0x200, KestrinRolePrimitiveId, 4 } };
    const KestrinRegisterInfo *regs = enc.TM->getRegisterInfo();
    for (const auto &r : rows) {
        uint32_t value = ~0u;
        const int reg = zuno_sim_fragment_preload_register(r.bit, &value);
        EXPECT_EQ(unsigned(Kestrin::R0 + reg), unsigned(regs->getSpecialReg(r.role))) << r.bit;
        EXPECT_EQ(value, r.value) << r.bit;
    }
    /* A bit the fragment preloads do not have. */
    EXPECT_EQ(zuno_sim_fragment_preload_register(0x4000, nullptr), -1);
}

TEST_F(sim_clauses, ids_in_three_dimensions_are_preloaded)
{
    /* Each invocation stores its eight preloaded words at c + 32 * (its
     * linear global index). Work-group 2 x 2 x 2, groups 2 x 1 x 2. */
    preload = 0x7F80;
    const uint64_t c = data;
    const uint32_t hi = uint32_t(c >> 32);
    /* linear = x + 4 * (y + 2 * z), global size 4 x 2 x 4; address c + 32 * linear. */
    clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(61), I(2)), alu2(Kestrin::ADD_IADD_i32, R(2), R(62), R(62)) },
                { {}, {} } });
    clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(2), I(2)), {} }, { {}, {} } });
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(1), R(1), R(2)), {} }, { {}, {} } });
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(1), R(1), R(60)), {} }, { {}, {} } });
    clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(1), I(5)), {} }, { {}, {} } });
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(1), R(1), I(uint32_t(c))), {} }, { {}, {} } });
    const unsigned order[8] = { 60, 61, 62, 57, 58, 59, 55, 56 };
    for (unsigned k = 0; k < 8; ++k) {
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(3), R(1), I(4 * k)), {} }, { {}, {} } });
        clause((k == 7 ? EOS : 0) | slot(k % 8), { { {}, store(order[k], 3, hi) }, { {}, {} } });
    }
    /* local 2 x 2 x 2 (fields of one bit), groups 2 x 1 x 2. */
    write_job(1, 1);
    uint8_t job[64];
    ASSERT_EQ(zuno_sim_gpu_read(base, job, sizeof(job)), 0);
    const uint32_t word = 1 | 1 << 1 | 1 << 2 | 1 << 3 | 0 << 4 | 1 << 4;
    const uint32_t split = 1 | 2 << 5 | 3 << 10 | 4 << 16 | 4 << 22;
    memcpy(job + 32, &word, 4);
    memcpy(job + 36, &split, 4);
    ASSERT_EQ(zuno_sim_gpu_write(base, job, sizeof(job)), 0);
    ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
    const std::vector<uint32_t> out = words(c, 8 * 32);
    for (uint32_t z = 0; z < 4; ++z)
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                const uint32_t *w = &out[8 * (x + 4 * (y + 2 * z))];
                const uint32_t expect[8] = { x, y, z, x / 2, y / 2, z / 2, (x % 2) | (y % 2) << 16, z % 2 };
                for (unsigned k = 0; k < 8; ++k)
                    EXPECT_EQ(w[k], expect[k]) << "invocation " << x << "," << y << "," << z << " word " << k;
            }
}

TEST_F(sim_clauses, integer_vector_add_and_arithmetic_match_a_reference)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng{ uint32_t(seed) };
    struct row {
        unsigned opcode;
        uint32_t (*ref)(uint32_t, uint32_t);
        bool floats = false;
        bool halves = false; /* two halves a word, no NaN */
    };
    const row rows[] = {
        { Kestrin::FMA_FADD_f32,
          [](uint32_t x, uint32_t y) {
              float a, b;
              memcpy(&a, &x, 4);
              memcpy(&b, &y, 4);
              const float r = a + b;
              uint32_t v;
              memcpy(&v, &r, 4);
              return v;
          },
          true },
        { Kestrin::FMA_IADD_i32, [](uint32_t x, uint32_t y) { return x + y; } },
        { Kestrin::FMA_ISUB_s32, [](uint32_t x, uint32_t y) { return x - y; } },
        { Kestrin::FMA_AND_i32, [](uint32_t x, uint32_t y) { return x & y; } },
        { Kestrin::FMA_OR_i32, [](uint32_t x, uint32_t y) { return x | y; } },
        { Kestrin::FMA_XOR_i32, [](uint32_t x, uint32_t y) { return x ^ y; } },
        { Kestrin::FMA_LSHIFT_i32, [](uint32_t x, uint32_t y) { return x << (y & 31); } },
        { Kestrin::FMA_MKVEC_v2i16, [](uint32_t x, uint32_t y) { return (x & 0xFFFF) | y << 16; } },
        { Kestrin::ADD_MKVEC_v2i16, [](uint32_t x, uint32_t y) { return (x & 0xFFFF) | y << 16; } },
        { Kestrin::FMA_FADD_v2f16,
          [](uint32_t x, uint32_t y) {
              return lanes(x, y, [](uint16_t p, uint16_t q) { return to_half(half_value(p) + half_value(q)); });
          },
          false, true },
        { Kestrin::ADD_FADD_v2f16,
          [](uint32_t x, uint32_t y) {
              return lanes(x, y, [](uint16_t p, uint16_t q) { return to_half(half_value(p) + half_value(q)); });
          },
          false, true },
        { Kestrin::FMA_FMUL_v2f16,
          [](uint32_t x, uint32_t y) {
              return lanes(x, y, [](uint16_t p, uint16_t q) { return to_half(half_value(p) * half_value(q)); });
          },
          false, true },
        { Kestrin::FMA_FMIN_v2f16,
          [](uint32_t x, uint32_t y) {
              return lanes(x, y, [](uint16_t p, uint16_t q) {
                  const double u = half_value(p), v = half_value(q);
                  return u < v || (u == v && (p & 0x8000)) ? p : q;
              });
          },
          false, true },
        { Kestrin::ADD_FMAX_v2f16,
          [](uint32_t x, uint32_t y) {
              return lanes(x, y, [](uint16_t p, uint16_t q) {
                  const double u = half_value(p), v = half_value(q);
                  return u > v || (u == v && !(p & 0x8000)) ? p : q;
              });
          },
          false, true },
        { Kestrin::FMA_FCMP_v2f16,
          [](uint32_t x, uint32_t y) {
              return lanes(x, y, [](uint16_t p, uint16_t q) { return uint16_t(half_value(p) == half_value(q)); });
          },
          false, true },
    };
    const uint32_t n = 64;
    const uint64_t a = data, b = data + 4096, c = data + 8192;
    for (const row &r : rows) {
        SCOPED_TRACE(zuno_sim_opcode_name(r.opcode));
        code.clear();
        std::vector<uint32_t> x(n), y(n);
        std::uniform_real_distribution<float> real(-1e6f, 1e6f);
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = rng(), y[i] = rng();
            if (r.floats) {
                const float fx = real(rng), fy = real(rng);
                memcpy(&x[i], &fx, 4);
                memcpy(&y[i], &fy, 4);
            }
            if (r.halves) {
                /* No NaN or infinity (exponent 31 becomes 30); equal
                 * lanes, negated lanes and zeros of both signs among them. */
                if (i % 8 == 2)
                    x[i] = 0x00008000u, y[i] = 0x80000000u;
                else if (i % 4 == 0)
                    y[i] = x[i];
                else if (i % 4 == 1)
                    y[i] = x[i] ^ 0x80008000u;
                for (uint32_t shift : { 0u, 16u })
                    for (uint32_t *w : { &x[i], &y[i] })
                        if (((*w >> shift) & 0x7C00) == 0x7C00)
                            *w &= ~(0x0400u << shift);
            }
        }
        put_words(a, x);
        put_words(b, y);
        put_words(c, std::vector<uint32_t>(n + 4, 0xDEADBEEF));
        vector_op(r.opcode, a, b, c);
        write_job(16, n / 16);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        const std::vector<uint32_t> out = words(c, n + 4);
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], r.ref(x[i], y[i])) << "element " << i;
        for (uint32_t i = n; i < n + 4; ++i)
            EXPECT_EQ(out[i], 0xDEADBEEFu) << "written past the last invocation";
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
        zuno_sim_reset();
    }
}

/* Half-precision lanes converted to integers: the lane the source's
 * modifiers pick and the rounding the word carries, against C. */
TEST_F(sim_clauses, half_lanes_convert_to_integers_in_the_words_rounding)
{
    enum : unsigned { h0 = 91, h1 = 94, round_down = ROUND_DOWN, round_na = ROUND_NA, round_up = ROUND_UP,
                      round_zero = ROUND_ZERO };
    struct row {
        unsigned opcode;
        unsigned lane;     /* 0: the default (the low lane) */
        unsigned rounding; /* 0: nearest even */
    };
    const row rows[] = {
        { Kestrin::FMA_F16_TO_S32, h0, 0 },         { Kestrin::FMA_F16_TO_S32, h1, round_zero },
        { Kestrin::FMA_F16_TO_S32, h0, round_down }, { Kestrin::FMA_F16_TO_S32, h1, round_up },
        { Kestrin::FMA_F16_TO_S32, h1, round_na },   { Kestrin::ADD_F16_TO_S32, 0, 0 },
        { Kestrin::ADD_F16_TO_S32, 0, round_zero },  { Kestrin::ADD_F16_TO_S32, 0, round_down },
        { Kestrin::FMA_F16_TO_U32, 0, 0 },           { Kestrin::ADD_F16_TO_U32, 0, 0 },
        { Kestrin::FMA_F16_TO_U32, 0, round_zero },  { Kestrin::ADD_F16_TO_U32, 0, round_up },
    };
    /* 1.5, -2.5, 2.5, 1 + 2^-10, 65504, -inf, inf, NaN, -0, 2^-24, -0.5, -3.75, 0.5, 1023.5, -65504, 3. */
    const std::vector<uint16_t> halves = { 0x3E00, 0xC100, 0x4100, 0x3C01, 0x7BFF, 0xFC00, 0x7C00, 0x7E00,
                                           0x8000, 0x0001, 0xB800, 0xC380, 0x3800, 0x63FF, 0xFBFF, 0x4200 };
    const uint32_t n = uint32_t(halves.size());
    const uint64_t a = data, c = data + 4096;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << zuno_sim_opcode_name(r.opcode) << " lane " << r.lane << " rounding "
                                        << r.rounding);
        code.clear();
        /* The value in the lane converted, 10.0 in the other. */
        std::vector<uint32_t> x(n);
        for (uint32_t i = 0; i < n; ++i)
            x[i] = r.lane == h1 ? uint32_t(halves[i]) << 16 | 0x4900u : 0x49000000u | halves[i];
        put_words(a, x);
        put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
        const bool is_signed = r.opcode == Kestrin::FMA_F16_TO_S32 || r.opcode == Kestrin::ADD_F16_TO_S32;
        const uint64_t lane = r.lane ? kestrinModifierListOf({ r.lane }) : 0;
        const uint64_t rounding = r.rounding ? kestrinModifierListOf({ r.rounding }) : 0;
        unary_op(op(r.opcode, { R(6), R(4), I(int64_t(lane)), I(int64_t(rounding)) }), a, c);
        write_job(n, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
        const std::vector<uint32_t> out = words(c, n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], to_integer(half_value(halves[i]), r.rounding, is_signed, 32))
                << "half 0x" << std::hex << halves[i];
        zuno_sim_reset();
    }
}

/* Floats converted to integers and back, 32-bit and 64-bit, each rounding
 * mode carried by the word, against C: truncation (-1.5 gives -1),
 * saturation (NaN gives 0), integers beyond the float's precision. */
TEST_F(sim_clauses, conversions_round_as_their_word_says)
{
    const std::vector<float> floats = { -1.5f, 2.7f, 2.5f, -2.5f, 0.5f, -0.5f, -0.0f, 1e-40f, 3e9f, -3e9f,
                                        2147483648.0f, -2147483648.0f, 2147483520.0f, 5e9f, INFINITY, -INFINITY,
                                        NAN, 1.0f + 0x1p-23f, -7.75f, 8388607.5f };
    const std::vector<uint32_t> ints = { 16777217u, 0xFFFFFFFFu, 0x80000001u, 0x7FFFFFC1u, 3u, 0u, 16777219u,
                                         0xFEFFFFFFu, 33554435u, 0x80000000u };
    const std::vector<double> doubles = { -1.5, 2.7, 2.5, -2.5, -0.5, 0x1p63, -0x1p63, 3e19, -1e19, 2e19,
                                          INFINITY, NAN, 2251799813685249.5, -4503599627370495.5 };
    const std::vector<uint64_t> longs = { (1ull << 53) + 1, ~0ull, 0x8000000000000001ull, (1ull << 62) + 513, 7,
                                          (1ull << 54) + 6, 0x8000000000000000ull, (1ull << 53) + 3 };
    struct row {
        unsigned opcode;
        bool from_float, is_signed;
        unsigned bits;
    };
    const row rows[] = {
        { Kestrin::FMA_F32_TO_S32, true, true, 32 },   { Kestrin::ADD_F32_TO_S32, true, true, 32 },
        { Kestrin::FMA_F32_TO_U32, true, false, 32 },  { Kestrin::ADD_F32_TO_U32, true, false, 32 },
        { Kestrin::FMA_S32_TO_F32, false, true, 32 },  { Kestrin::ADD_S32_TO_F32, false, true, 32 },
        { Kestrin::FMA_U32_TO_F32, false, false, 32 }, { Kestrin::ADD_U32_TO_F32, false, false, 32 },
        { Kestrin::FMA_F64_TO_S64, true, true, 64 },   { Kestrin::FMA_F64_TO_U64, true, false, 64 },
        { Kestrin::FMA_S64_TO_F64, false, true, 64 },  { Kestrin::FMA_U64_TO_F64, false, false, 64 },
    };
    const uint64_t a = data, c = data + 4096;
    for (const row &r : rows)
        for (const unsigned rounding : roundings) {
            SCOPED_TRACE(testing::Message() << zuno_sim_opcode_name(r.opcode) << " rounding " << rounding);
            code.clear();
            const bool wide = r.bits == 64;
            std::vector<uint64_t> x;
            if (r.from_float && wide)
                for (double f : doubles)
                    x.push_back(f64_bits(f));
            else if (r.from_float)
                for (float f : floats)
                    x.push_back(f32_bits(f));
            else
                x = wide ? longs : std::vector<uint64_t>(ints.begin(), ints.end());
            const uint32_t n = uint32_t(x.size()), w = wide ? 2 : 1;
            std::vector<uint32_t> in;
            for (uint64_t v : x) {
                in.push_back(uint32_t(v));
                if (wide)
                    in.push_back(uint32_t(v >> 32));
            }
            put_words(a, in);
            put_words(c, std::vector<uint32_t>(w * n, 0xDEADBEEF));
            const uint64_t list = rounding ? kestrinModifierListOf({ rounding }) : 0;
            if (wide)
                unary64_op(op(r.opcode, { EmitterHarness::reg(Kestrin::D6), EmitterHarness::reg(Kestrin::D2), I(0),
                                          I(int64_t(list)) }));
            else
                unary_op(op(r.opcode, { R(6), R(4), I(0), I(int64_t(list)) }), a, c);
            write_job(n, 1, wide ? std::vector<uint64_t>{ a, c } : std::vector<uint64_t>{});
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
            const std::vector<uint32_t> out = words(c, w * n);
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t got = wide ? out[2 * i] | uint64_t(out[2 * i + 1]) << 32 : out[i];
                uint64_t expect;
                if (r.from_float) {
                    expect = to_integer(wide ? bits_f64(x[i]) : bits_f32(uint32_t(x[i])), rounding, r.is_signed, r.bits);
                } else if (wide) {
                    const long double v = r.is_signed ? (long double)int64_t(x[i]) : (long double)x[i];
                    expect = f64_bits(pick_rounded(v, r.is_signed ? double(int64_t(x[i])) : double(x[i]), rounding));
                } else {
                    const uint32_t u = uint32_t(x[i]);
                    const long double v = r.is_signed ? (long double)int32_t(u) : (long double)u;
                    expect = f32_bits(pick_rounded(v, r.is_signed ? float(int32_t(u)) : float(u), rounding));
                }
                EXPECT_EQ(got, expect) << "input 0x" << std::hex << x[i];
            }
            zuno_sim_reset();
        }
}

/* Sums, products and fused multiply-adds in each rounding mode the word
 * carries, on seeded operands whose exact results a long double holds. */
TEST_F(sim_clauses, arithmetic_rounds_as_its_word_says)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    std::mt19937_64 rng(seed);
    const uint32_t n = 32;
    std::vector<uint32_t> x(n), y(n), z(n);
    for (uint32_t i = 0; i < n; ++i) {
        /* [1, 2) with random low bits, and an addend within a few binades. */
        x[i] = 0x3F800000u | uint32_t(rng() & 0x7FFFFF);
        y[i] = 0x3F800000u | uint32_t(rng() & 0x7FFFFF);
        z[i] = (uint32_t(rng() & 1) << 31) | uint32_t(0x3E000000u + (rng() % 0x1800000)) | uint32_t(rng() & 0x7FFFFF);
    }
    /* Ties of the sum: 1 + 2^-24 and -(1 + 2^-24). */
    x[0] = 0x3F800000u, y[0] = 0x33800000u;
    x[1] = 0xBF800000u, y[1] = 0xB3800000u;
    struct row {
        unsigned opcode, sources;
    };
    const row rows[] = { { Kestrin::FMA_FADD_f32, 2 }, { Kestrin::ADD_FADD_f32, 2 }, { Kestrin::FMA_FMUL_f32, 2 },
                         { Kestrin::FMA_FMA_f32, 3 } };
    const uint64_t a = data, b = data + 4096, c3 = data + 8192, out_at = data + 12288;
    const uint32_t hi = uint32_t(a >> 32);
    for (const row &r : rows)
        for (const unsigned rounding : roundings) {
            if (rounding == ROUND_NA)
                continue; /* ties away: the conversions' mode */
            SCOPED_TRACE(testing::Message() << zuno_sim_opcode_name(r.opcode) << " rounding " << rounding);
            code.clear();
            put_words(a, x);
            put_words(b, y);
            put_words(c3, z);
            put_words(out_at, std::vector<uint32_t>(n, 0xDEADBEEF));
            const uint64_t list = rounding ? kestrinModifierListOf({ rounding }) : 0;
            clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(2)), {} }, { {}, {} } });
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(1), I(uint32_t(a))),
                          alu2(Kestrin::ADD_IADD_i32, R(3), R(1), I(uint32_t(b))) },
                        { alu2(Kestrin::FMA_IADD_i32, R(7), R(1), I(uint32_t(out_at))),
                          alu2(Kestrin::ADD_IADD_i32, R(9), R(1), I(uint32_t(c3))) },
                        { {}, {} } });
            clause(slot(0), { { {}, load(4, 2, hi) }, { {}, {} } });
            clause(slot(1), { { {}, load(5, 3, hi) }, { {}, {} } });
            clause(slot(2) | wait_on(7), { { {}, load(8, 9, hi) }, { {}, {} } });
            MCInst alu = r.sources == 3 ? op(r.opcode, { R(6), R(4), I(0), R(5), I(0), R(8), I(0), I(int64_t(list)) })
                                        : op(r.opcode, { R(6), R(4), I(0), R(5), I(0), I(int64_t(list)) });
            if (kestrinUnitClass(r.opcode) == 1)
                clause(0, { { alu, {} }, { {}, {} } });
            else
                clause(0, { { {}, alu }, { {}, {} } });
            clause(EOS | slot(3), { { {}, store(6, 7, hi) }, { {}, {} } });
            write_job(n, 1);
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
            const std::vector<uint32_t> out = words(out_at, n);
            for (uint32_t i = 0; i < n; ++i) {
                const long double p = (long double)bits_f32(x[i]), q = (long double)bits_f32(y[i]);
                const long double exact = r.opcode == Kestrin::FMA_FMUL_f32 ? p * q
                                          : r.sources == 3                 ? p * q + (long double)bits_f32(z[i])
                                                                           : p + q;
                EXPECT_EQ(out[i], f32_bits(pick_rounded(exact, float(exact), rounding)))
                    << std::hex << x[i] << " " << y[i] << " " << z[i];
            }
            zuno_sim_reset();
        }
}

/* Two floats narrowed into the half lanes in each rounding mode: ties,
 * overflow (infinity only where the mode rounds away), NaN. */
TEST_F(sim_clauses, narrowing_to_halves_rounds_as_the_word_says)
{
    /* Float, then the half for none, "round_zero", "round_down", "round_up", "round_na". */
    struct value {
        float f;
        uint16_t h[5];
    };
    const value values[] = {
        { 1.0f + 0x1p-11f, { 0x3C00, 0x3C00, 0x3C00, 0x3C01, 0x3C01 } },
        { -(1.0f + 0x1p-11f), { 0xBC00, 0xBC00, 0xBC01, 0xBC00, 0xBC01 } },
        { 1.0f + 3 * 0x1p-11f, { 0x3C02, 0x3C01, 0x3C01, 0x3C02, 0x3C02 } },
        { 65520.0f, { 0x7C00, 0x7BFF, 0x7BFF, 0x7C00, 0x7C00 } },
        { -65520.0f, { 0xFC00, 0xFBFF, 0xFC00, 0xFBFF, 0xFC00 } },
        { 1e-8f, { 0x0000, 0x0000, 0x0000, 0x0001, 0x0000 } },
        { 2.0f, { 0x4000, 0x4000, 0x4000, 0x4000, 0x4000 } },
    };
    const uint64_t a = data, b = data + 4096, c = data + 8192;
    const uint32_t n = uint32_t(sizeof(values) / sizeof(values[0]));
    auto narrow = [](unsigned rounding) {
        const uint64_t list = rounding ? kestrinModifierListOf({ rounding }) : 0;
        return op(Kestrin::FMA_V2F32_TO_V2F16, { R(6), R(4), I(0), R(5), I(0), I(int64_t(list)) });
    };
    std::vector<uint32_t> x(n), y(n);
    for (uint32_t i = 0; i < n; ++i) {
        x[i] = f32_bits(values[i].f);
        y[i] = f32_bits(values[(i + 1) % n].f);
    }
    for (unsigned m = 0; m < 5; ++m) {
        SCOPED_TRACE(testing::Message() << "rounding " << roundings[m]);
        code.clear();
        put_words(a, x);
        put_words(b, y);
        put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
        vector_op(narrow(roundings[m]), a, b, c);
        write_job(n, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
        const std::vector<uint32_t> out = words(c, n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], uint32_t(values[i].h[m]) | uint32_t(values[(i + 1) % n].h[m]) << 16)
                << "floats " << values[i].f << ", " << values[(i + 1) % n].f;
        zuno_sim_reset();
    }
    /* A NaN narrows to a NaN in every mode. */
    code.clear();
    put_words(a, { f32_bits(NAN) });
    put_words(b, { f32_bits(-NAN) });
    put_words(c, { 0 });
    vector_op(narrow(ROUND_ZERO), a, b, c);
    write_job(1, 1);
    ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
    const uint32_t h = words(c, 1)[0];
    EXPECT_TRUE((h & 0x7C00) == 0x7C00 && (h & 0x3FF) && (h & 0x7C000000) == 0x7C000000 && (h & 0x3FF0000))
        << std::hex << h;
}

/* Bytes 0 and 1 widened into two 16-bit lanes: sign- or zero-extended,
 * or converted to halves, against C on every byte value. */
TEST_F(sim_clauses, byte_pairs_widen_into_16_bit_lanes)
{
    struct row {
        unsigned opcode;
        bool is_signed, to_half;
    };
    const row rows[] = {
        { Kestrin::FMA_V2S8_TO_V2S16, true, false }, { Kestrin::ADD_V2U8_TO_V2U16, false, false },
        { Kestrin::ADD_V2S8_TO_V2F16, true, true },  { Kestrin::FMA_V2U8_TO_V2F16, false, true },
    };
    const uint32_t n = 128; /* bytes 2i and 2i + 1, bytes 2 and 3 set to catch a wrong pick */
    const uint64_t a = data, c = data + 4096;
    std::vector<uint32_t> x(n);
    for (uint32_t i = 0; i < n; ++i)
        x[i] = (2 * i) | (2 * i + 1) << 8 | 0x5AA50000u;
    for (const row &r : rows) {
        SCOPED_TRACE(zuno_sim_opcode_name(r.opcode));
        code.clear();
        put_words(a, x);
        put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
        unary_op(op(r.opcode, { R(6), R(4), I(0), I(0) }), a, c);
        write_job(16, n / 16);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        const std::vector<uint32_t> out = words(c, n);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t expect = 0;
            for (uint32_t lane = 0; lane < 2; ++lane) {
                const uint32_t byte = (x[i] >> (8 * lane)) & 0xFF;
                const int v = r.is_signed ? int(int8_t(uint8_t(byte))) : int(byte);
                expect |= uint32_t(r.to_half ? to_half(v) : uint16_t(v)) << (16 * lane);
            }
            EXPECT_EQ(out[i], expect) << "word 0x" << std::hex << x[i];
        }
        zuno_sim_reset();
    }
}

/* A byte of a word broadcast to all four ("b1111" ... "b3333"; none keeps
 * the word), stored whole at byte 0 of each thread's eight bytes, and the
 * loaded word's low three bytes stored at byte 4 by the three-byte store
 * (byte 7 keeps what was there). */
TEST_F(sim_clauses, byte_broadcasts_and_three_byte_stores)
{
    const struct {
        unsigned modifier, byte;
    } rows[] = { { 0, 0 }, { 40, 1 }, { 47, 2 }, { 57, 3 } };
    const uint32_t n = 32;
    const uint64_t a = data, c = data + 4096;
    const uint32_t hi = uint32_t(a >> 32);
    ASSERT_EQ(hi, uint32_t(c >> 32));
    std::vector<uint32_t> x(n);
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng{ uint32_t(seed) };
    for (uint32_t &v : x)
        v = uint32_t(rng());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.byte);
        code.clear();
        put_words(a, x);
        put_words(c, std::vector<uint32_t>(2 * n, 0xDEADBEEF));
        const uint64_t list = r.modifier ? kestrinModifierListOf({ r.modifier }) : 0;
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(2)), {} },
                    { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(3)), {} },
                    { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(1), I(uint32_t(a))),
                      alu2(Kestrin::ADD_IADD_i32, R(8), R(2), I(uint32_t(c))) },
                    { {}, {} } });
        clause(slot(0) | wait_on(1), { { {}, load(4, 7, hi) }, { {}, {} } });
        clause(0, { { op(Kestrin::FMA_SWZ_v4i8, { R(6), R(4), I(int64_t(list)), I(0) }), {} }, { {}, {} } });
        clause(slot(1), { { {}, op(Kestrin::ADD_STORE_BI_i32, { R(6), I(0), R(8), I(0), I(hi), I(0), I(0), I(0), I(0) }) },
                          { {}, {} } });
        clause(EOS | slot(2),
               { { {}, op(Kestrin::ADD_STORE_BI_v3i8, { R(4), I(0), R(8), I(0), I(hi), I(0), I(4), I(0), I(0) }) },
                 { {}, {} } });
        write_job(8, n / 8);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        const std::vector<uint32_t> out = words(c, 2 * n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t want = r.byte ? (x[i] >> 8 * r.byte & 0xFF) * 0x01010101u : x[i];
            EXPECT_EQ(out[2 * i], want) << "word 0x" << std::hex << x[i];
            EXPECT_EQ(out[2 * i + 1], (x[i] & 0xFFFFFFu) | 0xDE000000u) << "word 0x" << std::hex << x[i];
        }
        zuno_sim_reset();
    }
}

TEST_F(sim_clauses, addresses_from_the_push_area_and_64_bit_arithmetic)
{
    /* c[i] = a[i] + b[i] on 64-bit elements, the three array addresses
     * in push words 0 to 2, the sum in a 64-bit clause. */
    const uint32_t n = 32;
    const uint64_t a = data, b = data + 4096, c = data + 8192;
    std::vector<uint32_t> x(2 * n), y(2 * n);
    std::mt19937_64 rng{ test_seed() };
    for (uint32_t i = 0; i < 2 * n; ++i)
        x[i] = uint32_t(rng()), y[i] = uint32_t(rng());
    put_words(a, x);
    put_words(b, y);
    put_words(c, std::vector<uint32_t>(2 * n + 2, 0xDEADBEEF));
    clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(3)), {} }, { {}, {} } });
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(1), uniform("u0")), op(Kestrin::ADD_MOV_i32, { R(8), uniform("u0.w1"), I(0), I(0) }) },
                { alu2(Kestrin::FMA_IADD_i32, R(3), R(1), uniform("u1")), op(Kestrin::ADD_MOV_i32, { R(9), uniform("u1.w1"), I(0), I(0) }) },
                { alu2(Kestrin::FMA_IADD_i32, R(10), R(1), uniform("u2")), op(Kestrin::ADD_MOV_i32, { R(11), uniform("u2.w1"), I(0), I(0) }) },
                { {}, {} } });
    clause(slot(0), { { {}, load_at(Kestrin::ADD_LOAD_i64, EmitterHarness::reg(Kestrin::D2), 2, 8) }, { {}, {} } });
    clause(slot(1) | wait_on(3), { { {}, load_at(Kestrin::ADD_LOAD_i64, EmitterHarness::reg(Kestrin::D3), 3, 9) }, { {}, {} } });
    clause(15ull << 35,
           { { alu2(Kestrin::FMA_IADD_i64, EmitterHarness::reg(Kestrin::D6), EmitterHarness::reg(Kestrin::D2),
                    EmitterHarness::reg(Kestrin::D3)),
               {} },
             { {}, {} } });
    clause(EOS | slot(2), { { {}, store_at(Kestrin::ADD_STORE_i64, EmitterHarness::reg(Kestrin::D6), 10, 11) }, { {}, {} } });
    write_job(8, n / 8, { a, b, c });
    ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
    const std::vector<uint32_t> out = words(c, 2 * n + 2);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t va = x[2 * i] | uint64_t(x[2 * i + 1]) << 32, vb = y[2 * i] | uint64_t(y[2 * i + 1]) << 32;
        ASSERT_EQ(out[2 * i] | uint64_t(out[2 * i + 1]) << 32, va + vb) << "element " << i;
    }
    EXPECT_EQ(out[2 * n], 0xDEADBEEFu);
}

TEST_F(sim_clauses, strict_timing_makes_a_missing_wait_visible)
{
    const uint64_t a = data, b = data + 4096, c = data + 8192;
    put_words(a, { 1, 2, 3, 4 });
    put_words(b, { 10, 20, 30, 40 });
    struct row {
        uint32_t waits;
        bool late;
        int strict;
        uint32_t expect0;
    };
    /* Without the wait on slot 1 the second load's value is still the
     * register's old value (0) in strict mode; a wait in the header of
     * the clause that reads the loads comes too late for both. The same
     * whether a load is sent from its clause's last tuple or not. */
    const row rows[] = { { 3, false, 1, 11 }, { 3, false, 0, 11 }, { 1, false, 1, 1 },
                         { 1, false, 0, 11 }, { 3, true, 1, 0 },   { 3, true, 0, 11 } };
    for (const bool one_tuple : { false, true })
        for (const row &r : rows) {
            SCOPED_TRACE("waits " + std::to_string(r.waits) + (r.late ? " late" : "") + " strict " +
                         std::to_string(r.strict) + (one_tuple ? " one-tuple loads" : ""));
            code.clear();
            zuno_sim_set_strict_timing(r.strict);
            vector_op(Kestrin::FMA_IADD_i32, a, b, c, r.waits, r.late, one_tuple);
            write_job(4, 1);
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            EXPECT_EQ(words(c, 1)[0], r.expect0);
        }
}

/* A memory fence is a message on its own slot that completes once every
 * message sent before it has: waiting on the fence's slot alone lands two
 * earlier loads, but not a load sent after the fence. */
TEST_F(sim_clauses, a_fence_completes_the_messages_sent_before_it)
{
    const uint64_t a = data, b = data + 4096, c = data + 8192;
    const uint32_t hi = uint32_t(a >> 32);
    put_words(a, { 1, 2, 3, 4 });
    put_words(b, { 10, 20, 30, 40 });
    struct row {
        bool fence_between; /* the fence between the loads, not after both */
        uint32_t waits;     /* after the clause of the fence (slot 2) */
        int strict;
        uint32_t expect0;
    };
    const row rows[] = { { false, 4, 1, 11 }, { false, 0, 1, 0 }, { false, 4, 0, 11 },
                         { true, 4, 1, 1 },   { true, 6, 1, 11 }, { true, 4, 0, 11 } };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.fence_between ? "between" : "after") + " waits " + std::to_string(r.waits) +
                     " strict " + std::to_string(r.strict));
        code.clear();
        zuno_sim_set_strict_timing(r.strict);
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(2)), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(1), I(uint32_t(a))),
                      alu2(Kestrin::ADD_IADD_i32, R(3), R(1), I(uint32_t(b))) },
                    { alu2(Kestrin::FMA_IADD_i32, R(7), R(1), I(uint32_t(c))), {} } });
        const auto fence = [&] { clause(slot(2) | wait_on(r.fence_between ? 0 : r.waits),
                                        { { op(Kestrin::FMA_FENCE, { I(0) }), {} }, { {}, {} } }); };
        clause(slot(0), { { {}, load(4, 2, hi) }, { {}, {} } });
        if (r.fence_between)
            fence();
        clause(slot(1) | (r.fence_between ? wait_on(r.waits) : 0), { { {}, load(5, 3, hi) }, { {}, {} } });
        if (!r.fence_between)
            fence();
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(6), R(4), R(5)), {} }, { {}, {} } });
        clause(EOS | slot(3), { { {}, store(6, 7, hi) }, { {}, {} } });
        write_job(4, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(words(c, 1)[0], r.expect0);
    }
}

/* A message's data register within its clause: a store reads it once the
 * tuple before has written it (its own tuple's FMA result is still to
 * come), a load's words arrive at the clause's end (a later tuple of the
 * clause reads the old value), and a tuple after the message that writes
 * the data register faults the job, in both timing modes. R6 holds
 * 100 + gid before the clause, R4 (the load's) 200 + gid; the load reads
 * a[gid] = 1..4. */
TEST_F(sim_clauses, a_message_reads_and_writes_its_data_register_at_its_own_times)
{
    const uint64_t a = data, c = data + 4096;
    const uint32_t hi = uint32_t(a >> 32);
    const MCInst five = alu2(Kestrin::FMA_IADD_i32, R(6), R(60), I(5));
    const MCInst copy_load = alu2(Kestrin::FMA_IADD_i32, R(6), R(4), I(0));
    const MCInst store6 = store(6, 7, hi), load4 = load(4, 2, hi);
    const unit_pair none{ {}, {} };
    struct row {
        const char *name;
        std::vector<unit_pair> tuples; /* the message's clause (slot 0, waiting on it) */
        std::vector<unit_pair> next;   /* a clause after it, if any, before R6 is stored */
        uint32_t expect0;              /* c[0] (c[gid] = expect0 + gid); 0: the job faults */
    };
    const row rows[] = {
        { "store data from the tuple before", { { five, {} }, { {}, store6 } }, {}, 5 },
        { "store data from two tuples before", { { five, {} }, none, { {}, store6 } }, {}, 5 },
        { "store data from its own tuple's FMA part", { { five, store6 } }, {}, 100 },
        { "load read in the next tuple", { { {}, load4 }, { copy_load, {} } }, {}, 200 },
        { "load read two tuples on", { { {}, load4 }, none, { copy_load, {} } }, {}, 200 },
        { "load read in the next clause", { { {}, load4 }, none }, { { copy_load, {} }, none }, 1 },
        { "store data written after the store", { { {}, store6 }, { five, {} } }, {}, 0 },
        { "load data written after the load",
          { { {}, load4 }, { alu2(Kestrin::FMA_IADD_i32, R(4), R(60), I(5)), {} } }, {}, 0 },
    };
    put_words(a, { 1, 2, 3, 4 });
    for (const int strict : { 1, 0 })
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (strict ? " strict" : " relaxed"));
            code.clear();
            zuno_sim_set_strict_timing(strict);
            put_words(c, { 7, 7, 7, 7 });
            clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(2)), {} }, none });
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(1), I(uint32_t(a))),
                          alu2(Kestrin::ADD_IADD_i32, R(7), R(1), I(uint32_t(c))) },
                        { alu2(Kestrin::FMA_IADD_i32, R(6), R(60), I(100)),
                          alu2(Kestrin::ADD_IADD_i32, R(4), R(60), I(200)) },
                        none });
            clause(slot(0) | wait_on(1), r.tuples);
            if (!r.next.empty())
                clause(0, r.next);
            /* A load's clause is followed by the store of R6. */
            if (r.tuples[0].add.getOpcode() == Kestrin::ADD_LOAD_i32)
                clause(EOS | slot(1), { { {}, store6 }, none });
            else
                clause(EOS, { none });
            write_job(4, 1);
            if (!r.expect0) {
                EXPECT_EQ(run(), (uint32_t)ZUNO_SIM_CODE_JOB_FAULT);
                EXPECT_NE(message().find("after it is sent"), std::string::npos) << message();
                EXPECT_EQ(words(c, 4), std::vector<uint32_t>(4, 7));
                continue;
            }
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            const uint32_t b = r.expect0;
            EXPECT_EQ(words(c, 4), (std::vector<uint32_t>{ b, b + 1, b + 2, b + 3 }));
        }
}

/* Only flow value 0 ("eos:br_uncond") ends the thread; with every other
 * value the next clause runs. */
TEST_F(sim_clauses, only_the_end_of_shader_flow_ends_the_thread)
{
    const uint64_t c = data;
    const uint32_t hi = uint32_t(c >> 32);
    for (uint32_t flow = 0; flow < 8; ++flow) {
        SCOPED_TRACE("flow " + std::to_string(flow));
        code.clear();
        put_words(c, { 0, 0 });
        clause(0, { { op(Kestrin::FMA_MOV_i32, { R(7), I(uint32_t(c)), I(0), I(0) }),
                      op(Kestrin::ADD_MOV_i32, { R(2), I(5), I(0), I(0) }) },
                    { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(8), R(7), I(4)), {} }, { {}, {} } });
        clause((flow ? uint64_t(flow) << 11 : EOS) | slot(0), { { {}, store(2, 7, hi) }, { {}, {} } });
        clause(EOS | slot(1), { { {}, store(2, 8, hi) }, { {}, {} } });
        write_job(1, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(words(c, 2), (std::vector<uint32_t>{ 5, flow ? 5u : 0u }));
    }
}

TEST_F(sim_clauses, a_loop_with_branches_counts_to_its_bound)
{
    /* r1 = 0; do r1 += 3 while r1 - 30 != 0; store r1 at c + 4 * gid. */
    const uint64_t c = data;
    const uint32_t hi = uint32_t(c >> 32);
    clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(2)), {} }, { {}, {} } });
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(2), I(uint32_t(c))), {} }, { {}, {} } });
    const uint32_t loop = clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(1), R(1), I(3)), {} }, { {}, {} } });
    clause(0, { { alu2(Kestrin::FMA_ISUB_s32, R(3), R(1), I(30)), {} }, { {}, {} } });
    /* Exit when r3 == 0 (two clauses ahead), else jump back. */
    const uint32_t here = uint32_t(code.size());
    const std::string probe = code;
    clause(0, { { {}, op(Kestrin::ADD_BRANCHZ_i32, { R(3), I(0), I(0x100), I(0), I(0) }) }, { {}, {} } });
    const uint32_t branch_bytes = uint32_t(code.size()) - here;
    const uint32_t jump_at = uint32_t(code.size());
    clause(0, { { {}, op(Kestrin::ADD_JUMP, { I(int64_t(loop) - int64_t(jump_at)), I(0), I(0) }) }, { {}, {} } });
    const uint32_t jump_bytes = uint32_t(code.size()) - jump_at;
    code = probe;
    clause(0, { { {}, op(Kestrin::ADD_BRANCHZ_i32, { R(3), I(0), I(int64_t(branch_bytes + jump_bytes)), I(0), I(0) }) },
                { {}, {} } });
    ASSERT_EQ(uint32_t(code.size()) - here, branch_bytes);
    clause(0, { { {}, op(Kestrin::ADD_JUMP, { I(int64_t(loop) - int64_t(jump_at)), I(0), I(0) }) }, { {}, {} } });
    clause(EOS, { { {}, store(1, 7, hi) }, { {}, {} } });
    write_job(8, 1);
    ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
    EXPECT_EQ(words(c, 8), std::vector<uint32_t>(8, 30));
}

/* Calls through the link register in each form: the kernel adds 100 to
 * its global id twice through a function and stores the sum and what the
 * second call left in the link register (the return address). */
TEST_F(sim_clauses, calls_return_to_the_address_they_were_given)
{
    const uint64_t c = data;
    const uint32_t hi = uint32_t(c >> 32);
    enum return_form { RETURN_i32, RETURN_i64, JUMP_IND };
    struct row {
        const char *name;
        unsigned call;
        bool indirect;
        return_form back;
    };
    const row rows[] = {
        { "direct 32-bit call", Kestrin::ADD_CALL_i32, false, RETURN_i32 },
        { "indirect 32-bit call", Kestrin::ADD_CALL_i32, true, RETURN_i32 },
        { "direct 64-bit call", Kestrin::ADD_CALL_i64, false, RETURN_i64 },
        { "indirect 64-bit call", Kestrin::ADD_CALL_i64, true, RETURN_i64 },
        { "indirect return", Kestrin::ADD_CALL_i32, false, JUMP_IND },
    };
    enum { FUNCTION, BACK1, BACK2, LABELS };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        put_words(c, std::vector<uint32_t>(32, 7));
        std::vector<uint64_t> final_at;
        self_addressed(LABELS, [&](const std::vector<uint64_t> &at, std::vector<uint32_t> &labels) {
            final_at = at;
            const uint64_t f = at[FUNCTION];
            auto call = [&](unsigned back) {
                clause(0, { { op(Kestrin::FMA_MOV_i32, { R(48), I(uint32_t(at[back])), I(0), I(0) }),
                              op(Kestrin::ADD_MOV_i32, { R(49), I(uint32_t(at[back] >> 32)), I(0), I(0) }) },
                            { {}, {} } });
                MCInst jump;
                if (r.call == Kestrin::ADD_CALL_i32)
                    jump = op(r.call, { R(63), R(63), I(0), r.indirect ? R(20) : I(uint32_t(f)), I(0), I(0) });
                else if (r.indirect)
                    jump = op(r.call, { R(63), R(63), I(0), R(21), I(0), R(20), I(0), I(0) });
                else
                    jump = op(r.call, { R(63), R(63), I(0), I(uint32_t(f >> 32)), I(0), I(uint32_t(f)), I(0), I(0) });
                clause(0, { { {}, jump }, { {}, {} } });
                labels[back] = uint32_t(code.size());
            };
            clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(2)), op(Kestrin::ADD_MOV_i32, { R(1), R(60), I(0), I(0) }) },
                        { op(Kestrin::FMA_MOV_i32, { R(20), I(uint32_t(f)), I(0), I(0) }), {} } });
            clause(0, { { op(Kestrin::FMA_MOV_i32, { R(21), I(uint32_t(f >> 32)), I(0), I(0) }), {} }, { {}, {} } });
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(2), I(uint32_t(c))), {} }, { {}, {} } });
            call(BACK1);
            call(BACK2);
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(8), R(7), I(64)), {} }, { {}, {} } });
            clause(slot(0), { { {}, store(1, 7, hi) }, { {}, {} } });
            clause(EOS | slot(1), { { {}, store(63, 8, hi) }, { {}, {} } });
            labels[FUNCTION] = uint32_t(code.size());
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(1), R(1), I(100)), {} }, { {}, {} } });
            MCInst back;
            if (r.back == RETURN_i32)
                back = op(Kestrin::ADD_RETURN_i32, { R(63), R(63), I(0), R(48), I(0), I(0) });
            else if (r.back == RETURN_i64)
                back = op(Kestrin::ADD_RETURN_i64, { R(63), R(63), I(0), R(49), I(0), R(48), I(0), I(0) });
            else
                back = op(Kestrin::ADD_JUMP_IND, { R(48), I(0), I(0) });
            clause(0, { { {}, back }, { {}, {} } });
        });
        write_job(4, 2);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        const std::vector<uint32_t> out = words(c, 32);
        for (uint32_t gid = 0; gid < 8; ++gid) {
            EXPECT_EQ(out[gid], gid + 200) << "invocation " << gid;
            EXPECT_EQ(out[16 + gid], uint32_t(final_at[BACK2])) << "the link register after the second call";
        }
        EXPECT_EQ(out[8], 7u);
        zuno_sim_reset();
    }
}

/* A return to an address that holds no code faults the job; a callee
 * the interpreter does not model, reached only through a register, leaves
 * the job unmodelled with its opcode counted. Nothing is written. */
TEST_F(sim_clauses, computed_targets_are_checked_when_reached)
{
    const uint64_t c = data;
    const uint32_t hi = uint32_t(c >> 32);
    struct row {
        const char *name;
        uint32_t back;    /* the return address: an offset past the code, or ~0 for the callee */
        bool unmodelled;
    };
    const row rows[] = {
        { "a return into the middle of a clause", 8, false },
        { "a return outside GPU memory", 0x40000000, false },
        { "a callee of an unmodelled instruction", ~0u, true },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zuno_sim_reset();
        put_words(c, std::vector<uint32_t>(4, 7));
        self_addressed(1, [&](const std::vector<uint64_t> &at, std::vector<uint32_t> &labels) {
            const uint32_t back = r.back == ~0u ? uint32_t(at[0]) : uint32_t(code_address(r.back));
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(60), I(uint32_t(c))),
                          op(Kestrin::ADD_MOV_i32, { R(48), I(back), I(0), I(0) }) },
                        { op(Kestrin::FMA_MOV_i32, { R(20), I(uint32_t(at[0])), I(0), I(0) }), {} } });
            clause(slot(0), { { {}, store(60, 7, hi) }, { {}, {} } });
            clause(0, { { {}, op(Kestrin::ADD_JUMP_IND, { R(r.unmodelled ? 20 : 48), I(0), I(0) }) }, { {}, {} } });
            labels[0] = uint32_t(code.size());
            clause(0, { { op(Kestrin::FMA_ILOGB_f32, { R(1), R(60), I(0), I(0) }), {} }, { {}, {} } });
            clause(EOS, { { {}, store(1, 7, hi) }, { {}, {} } });
        });
        write_job(4, 1);
        if (r.unmodelled) {
            EXPECT_EQ(run(), ZUNO_SIM_CODE_INVALID_ENC);
            EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 1u);
            uint32_t opcodes[4];
            uint64_t counts[4];
            ASSERT_EQ(zuno_sim_get_unmodelled_opcodes(opcodes, counts, 4), 1u);
            EXPECT_EQ(opcodes[0], unsigned(Kestrin::FMA_ILOGB_f32));
            EXPECT_EQ(counts[0], 1u);
        } else {
            EXPECT_EQ(run(), ZUNO_SIM_CODE_INVALID_PC);
            EXPECT_NE(message().find("no code"), std::string::npos) << message();
        }
        EXPECT_EQ(words(c, 4), std::vector<uint32_t>(4, 7));
    }
}

/* Every invocation runs one atomic on one word (global memory, or its
 * work-group's local word) with its own operand; the old values the
 * returning forms give and the word's last value match a replay in
 * invocation order, the order the work-groups' threads run in. */
TEST_F(sim_clauses, atomics_match_a_replay_in_invocation_order)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng{ uint32_t(seed) };
    enum : unsigned { aadd = 1, aand = 5, aor = 17, asmax = 19, asmin = 21, aumax = 22, aumin = 24, axor = 26 };
    struct row {
        unsigned operation;
        bool one;       /* the operand is 1 */
        bool returns;
        bool local;
        uint32_t (*ref)(uint32_t, uint32_t);
    };
    const auto add = [](uint32_t a, uint32_t b) { return a + b; };
    const auto umax = [](uint32_t a, uint32_t b) { return a > b ? a : b; };
    const row rows[] = {
        { aadd, false, true, false, add },
        { aand, false, true, false, [](uint32_t a, uint32_t b) { return a & b; } },
        { aor, false, true, false, [](uint32_t a, uint32_t b) { return a | b; } },
        { axor, false, true, false, [](uint32_t a, uint32_t b) { return a ^ b; } },
        { asmin, false, true, false, [](uint32_t a, uint32_t b) { return int32_t(a) < int32_t(b) ? a : b; } },
        { asmax, false, true, false, [](uint32_t a, uint32_t b) { return int32_t(a) > int32_t(b) ? a : b; } },
        { aumin, false, true, false, [](uint32_t a, uint32_t b) { return a < b ? a : b; } },
        { aumax, false, true, false, umax },
        { aadd, true, true, false, add },
        { aadd, false, false, false, add },
        { aumax, false, true, true, umax },
        { aadd, true, false, true, add },
    };
    const uint32_t n = 8, groups = 2;
    const uint64_t a = data, out = data + 4096, word = data + 8192, local = alloc(1);
    const uint32_t hi = uint32_t(a >> 32);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "operation " << r.operation << (r.one ? " of 1" : "")
                                        << (r.returns ? " returning" : "") << (r.local ? " on local memory" : ""));
        std::vector<uint32_t> x(n * groups);
        for (uint32_t &v : x)
            v = rng();
        const uint32_t first = rng();
        /* Correct code gives the same in both timing modes. */
        for (int strict : { 1, 0 }) {
            SCOPED_TRACE(strict ? "strict timing" : "relaxed timing");
            code.clear();
            zuno_sim_set_strict_timing(strict);
            put_words(a, x);
            put_words(out, std::vector<uint32_t>(n * groups, 0xDEADBEEF));
            put_words(word, { first, 0x5A5A5A5A });
            put_words(local, std::vector<uint32_t>(64, first));
            with_storage = r.local;
            lsd = {};
            lsd.wls = local, lsd.b = 0, lsd.c = 7, lsd.e = 1; /* two 64-byte instances */
            const uint32_t at = r.local ? 0 : uint32_t(word), at_hi = r.local ? 0 : hi;
            unsigned opcode;
            if (r.one)
                opcode = r.returns ? Kestrin::FMA_ATOM_C1_RETURN_i32 : Kestrin::FMA_ATOM_C1_i32;
            else
                opcode = r.returns ? Kestrin::FMA_ATOM_C_RETURN_i32 : Kestrin::FMA_ATOM_C_i32;
            std::vector<unsigned> mods{ r.operation };
            if (r.local)
                mods.push_back(WGL);
            std::vector<MCOperand> ops;
            if (r.returns)
                ops.push_back(R(5));
            for (unsigned reg : { 10u, 11u })
                ops.insert(ops.end(), { R(reg), I(0) });
            if (!r.one)
                ops.insert(ops.end(), { R(4), I(0) });
            ops.push_back(I(int64_t(kestrinModifierListOf(mods))));
            MCInst atomic;
            atomic.setOpcode(opcode);
            for (const MCOperand &o : ops)
                atomic.addOperand(o);
            clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(2)), op(Kestrin::ADD_MOV_i32, { R(10), I(at), I(0), I(0) }) },
                        { op(Kestrin::FMA_MOV_i32, { R(11), I(at_hi), I(0), I(0) }), {} } });
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(2), I(uint32_t(a))),
                          alu2(Kestrin::ADD_IADD_i32, R(8), R(2), I(uint32_t(out))) },
                        { {}, {} } });
            clause(slot(0) | wait_on(1), { { {}, load(4, 7, hi) }, { {}, {} } });
            clause(wait_on(2) | slot(1), { { atomic, op(Kestrin::ADD_ATOM_CX, { I(0) }) }, { {}, {} } });
            clause(EOS | slot(2), { { {}, store(5, 8, hi) }, { {}, {} } });
            write_job(n, groups);
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
            const std::vector<uint32_t> got = words(out, n * groups);
            uint32_t value = first;
            for (uint32_t gid = 0; gid < n * groups; ++gid) {
                if (r.local && gid % n == 0)
                    value = first;
                const uint32_t kept = r.returns ? value : 0; /* a non-returning atomic leaves its register */
                EXPECT_EQ(got[gid], kept) << "the register of invocation " << gid;
                value = r.ref(value, r.one ? 1 : x[gid]);
                if (r.local && gid % n == n - 1) {
                    EXPECT_EQ(words(local + 64 * (gid / n), 1)[0], value) << "local instance " << gid / n;
                }
            }
            EXPECT_EQ(words(word, 2), (std::vector<uint32_t>{ r.local ? first : value, 0x5A5A5A5A }));
            zuno_sim_reset();
        }
    }
}

/* An atomic's address and value may come through the temporaries of the
 * tuple before, as any instruction's sources may, in both timing modes:
 * every invocation adds x[gid] to one word and stores the old value it
 * got back. */
TEST_F(sim_clauses, an_atomic_reads_its_sources_through_the_temporaries_of_the_tuple_before)
{
    struct row {
        const char *name;
        bool lo, hi, value; /* each through a temporary */
    };
    const row rows[] = {
        { "address low word through the FMA temporary", true, false, false },
        { "address high word through the ADD temporary", false, true, false },
        { "value through the FMA temporary", false, false, true },
        { "address through the FMA temporary, value through the ADD one", true, false, true },
    };
    const uint32_t n = 8;
    const uint64_t a = data, out = data + 4096, word = data + 8192;
    const uint32_t hi = uint32_t(a >> 32);
    std::mt19937 rng{ uint32_t(test_seed()) };
    std::vector<uint32_t> x(n);
    for (uint32_t &v : x)
        v = rng() & 0xFFFF;
    const unit_pair none{ {}, {} };
    const auto pass = [](unsigned opcode, unsigned dst, unsigned src, unsigned temporary) {
        return op(opcode, { R(dst), R(src), I(0), I(0), I(0), I(temporary + 1) });
    };
    for (const int strict : { 1, 0 })
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (strict ? " strict" : " relaxed"));
            code.clear();
            zuno_sim_set_strict_timing(strict);
            put_words(a, x);
            put_words(out, std::vector<uint32_t>(n, 0xDEADBEEF));
            put_words(word, { 3, 0x5A5A5A5A });
            clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(2)),
                          op(Kestrin::ADD_MOV_i32, { R(10), I(uint32_t(word)), I(0), I(0) }) },
                        { op(Kestrin::FMA_MOV_i32, { R(11), I(hi), I(0), I(0) }), {} } });
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(2), I(uint32_t(a))),
                          alu2(Kestrin::ADD_IADD_i32, R(8), R(2), I(uint32_t(out))) },
                        none });
            clause(slot(0) | wait_on(1), { { {}, load(4, 7, hi) }, none });
            /* The tuple before the atomic copies what it forwards: the FMA
             * part to T0, the ADD part to T1. */
            unit_pair before{ {}, {} };
            if (r.lo)
                before.fma = pass(Kestrin::FMA_IADD_i32, 20, 10, 0);
            else if (r.value)
                before.fma = pass(Kestrin::FMA_IADD_i32, 20, 4, 0);
            if (r.hi)
                before.add = pass(Kestrin::ADD_IADD_i32, 21, 11, 1);
            else if (r.value && r.lo)
                before.add = pass(Kestrin::ADD_IADD_i32, 21, 4, 1);
            const MCOperand T0 = EmitterHarness::reg(Kestrin::T0), T1 = EmitterHarness::reg(Kestrin::T1);
            const MCInst atomic =
                op(Kestrin::FMA_ATOM_C_RETURN_i32, { R(5), r.lo ? T0 : R(10), I(0), r.hi ? T1 : R(11), I(0),
                                                     r.value ? (r.lo ? T1 : T0) : R(4), I(0), I(int64_t(kestrinModifierListOf({ 1 }))) });
            clause(wait_on(2) | slot(1), { before, { atomic, op(Kestrin::ADD_ATOM_CX, { I(0) }) } });
            clause(EOS | slot(2), { { {}, store(5, 8, hi) }, none });
            write_job(n, 1);
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            const std::vector<uint32_t> got = words(out, n);
            uint32_t value = 3;
            for (uint32_t gid = 0; gid < n; ++gid) {
                EXPECT_EQ(got[gid], value) << "invocation " << gid;
                value += x[gid];
            }
            EXPECT_EQ(words(word, 2), (std::vector<uint32_t>{ value, 0x5A5A5A5A }));
            zuno_sim_reset();
        }
}

/* Exchanges, compare-exchanges and 64-bit atomics: every invocation runs
 * one on one word or pair (global memory, or its work-group's local one)
 * with its own operands, loaded as pairs (a compare-exchange's into its
 * data register); the old values the returning
 * forms give and the memory's last value match a replay in invocation
 * order. Half of the compare-exchanges compare with the value they meet. */
TEST_F(sim_clauses, exchanges_and_pairs_match_a_replay_in_invocation_order)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng{ seed };
    enum : unsigned { aadd = 1, asmin = 21, aumax = 22 };
    enum kind { xchg, cmpxchg, rmw };
    struct row {
        unsigned opcode;
        kind what;
        unsigned operation; /* a read-modify-write's modifier */
        bool wide;
        bool local;
    };
    const row rows[] = {
        { Kestrin::FMA_ATOM_XCHG_RETURN_i32, xchg, 0, false, false },
        { Kestrin::FMA_ATOM_XCHG_i32, xchg, 0, false, true },
        { Kestrin::FMA_ATOM_CMPXCHG_RETURN_i32, cmpxchg, 0, false, false },
        { Kestrin::FMA_ATOM_CMPXCHG_RETURN_i32, cmpxchg, 0, false, true },
        { Kestrin::FMA_ATOM_XCHG_RETURN_i64, xchg, 0, true, false },
        { Kestrin::FMA_ATOM_CMPXCHG_RETURN_i64, cmpxchg, 0, true, false },
        { Kestrin::FMA_ATOM_CMPXCHG_RETURN_i64, cmpxchg, 0, true, true },
        { Kestrin::FMA_ATOM_C_RETURN_i64, rmw, aadd, true, false },
        { Kestrin::FMA_ATOM_C_RETURN_i64, rmw, asmin, true, true },
        { Kestrin::FMA_ATOM_C_i64, rmw, aumax, true, false },
    };
    const uint32_t n = 8, groups = 2, count = n * groups;
    const uint64_t a = data, b = data + 1024, out = data + 2048, word = data + 8192, local = alloc(1);
    const uint32_t hi = uint32_t(a >> 32);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "opcode " << r.opcode << " operation "
                                        << r.operation << (r.local ? " on local memory" : ""));
        const bool returns = r.opcode != Kestrin::FMA_ATOM_XCHG_i32 && r.opcode != Kestrin::FMA_ATOM_C_i64;
        const uint64_t mask = r.wide ? ~0ull : 0xFFFFFFFFull;
        const uint64_t first = rng() & mask;
        /* The replay, choosing the compared values as it goes. */
        std::vector<uint64_t> x(count), y(count), old(count);
        std::vector<uint64_t> last(groups);
        uint64_t value = first;
        for (uint32_t gid = 0; gid < count; ++gid) {
            if (r.local && gid % n == 0)
                value = first;
            x[gid] = rng() & mask;
            y[gid] = rng() & mask;
            if (r.what == cmpxchg && rng() % 2)
                x[gid] = value;
            old[gid] = value;
            switch (r.what) {
            case xchg: value = x[gid]; break;
            case cmpxchg: value = value == x[gid] ? y[gid] : value; break;
            default:
                value = r.operation == aadd    ? value + x[gid]
                        : r.operation == asmin ? (int64_t(value) < int64_t(x[gid]) ? value : x[gid])
                                               : std::max(value, x[gid]);
                break;
            }
            last[gid / n] = value;
        }
        auto pairs = [](const std::vector<uint64_t> &v) {
            std::vector<uint32_t> w;
            for (uint64_t e : v)
                w.insert(w.end(), { uint32_t(e), uint32_t(e >> 32) });
            return w;
        };
        for (int strict : { 1, 0 }) {
            SCOPED_TRACE(strict ? "strict timing" : "relaxed timing");
            code.clear();
            zuno_sim_set_strict_timing(strict);
            /* A compare-exchange's data register holds the compared then
             * the new value: a word's pair from one load, a pair's run
             * from two. */
            std::vector<uint64_t> xs(x);
            if (r.what == cmpxchg && !r.wide)
                for (uint32_t gid = 0; gid < count; ++gid)
                    xs[gid] = x[gid] | y[gid] << 32;
            put_words(a, pairs(xs));
            put_words(b, pairs(y));
            put_words(out, std::vector<uint32_t>(2 * count, 0xDEADBEEF));
            put_words(word, { uint32_t(first), uint32_t(first >> 32), 0x5A5A5A5A, 0x5A5A5A5A });
            put_words(local, pairs(std::vector<uint64_t>(32, first)));
            with_storage = r.local;
            lsd = {};
            lsd.wls = local, lsd.b = 0, lsd.c = 7, lsd.e = 1; /* two 64-byte instances */
            const uint32_t at = r.local ? 0 : uint32_t(word), at_hi = r.local ? 0 : hi;
            std::vector<unsigned> mods;
            if (r.operation)
                mods.push_back(r.operation);
            if (r.local)
                mods.push_back(WGL);
            std::vector<MCOperand> ops;
            if (returns)
                ops.push_back(R(8));
            for (unsigned reg : { 12u, 13u })
                ops.insert(ops.end(), { R(reg), I(0) });
            if (r.what == cmpxchg)
                ops.push_back(EmitterHarness::reg(r.wide ? Kestrin::Q1 : Kestrin::D2));
            else
                ops.push_back(R(4));
            ops.insert(ops.end(), { I(0), I(int64_t(kestrinModifierListOf(mods))) });
            MCInst atomic;
            atomic.setOpcode(r.opcode);
            for (const MCOperand &o : ops)
                atomic.addOperand(o);
            const MCOperand d2 = EmitterHarness::reg(Kestrin::D2), d3 = EmitterHarness::reg(Kestrin::D3),
                             d4 = EmitterHarness::reg(Kestrin::D4);
            clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(3)), op(Kestrin::ADD_MOV_i32, { R(12), I(at), I(0), I(0) }) },
                        { op(Kestrin::FMA_MOV_i32, { R(13), I(at_hi), I(0), I(0) }), {} } });
            clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(14), R(2), I(uint32_t(a))),
                          alu2(Kestrin::ADD_IADD_i32, R(15), R(2), I(uint32_t(b))) },
                        { alu2(Kestrin::FMA_IADD_i32, R(16), R(2), I(uint32_t(out))), {} } });
            clause(slot(0) | wait_on(1), { { {}, op(Kestrin::ADD_LOAD_i64, { d2, R(14), I(0), I(hi), I(0), I(0) }) }, { {}, {} } });
            clause(slot(1) | wait_on(2), { { {}, op(Kestrin::ADD_LOAD_i64, { d3, R(15), I(0), I(hi), I(0), I(0) }) }, { {}, {} } });
            const unsigned send = r.what == cmpxchg ? Kestrin::ADD_ATOM_CXS : Kestrin::ADD_ATOM_CX;
            clause(wait_on(4) | slot(2), { { atomic, op(send, { I(0) }) }, { {}, {} } });
            clause(EOS | slot(3),
                   { { {}, op(Kestrin::ADD_STORE_i64, { d4, I(0), R(16), I(0), I(hi), I(0), I(0) }) }, { {}, {} } });
            write_job(n, groups);
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
            const std::vector<uint32_t> got = words(out, 2 * count);
            for (uint32_t gid = 0; gid < count; ++gid) {
                /* A non-returning atomic leaves its registers; a 32-bit one
                 * gives its old value's word only. */
                const uint64_t kept = returns ? old[gid] : 0;
                EXPECT_EQ(got[2 * gid] | uint64_t(got[2 * gid + 1]) << 32, kept) << "invocation " << gid;
            }
            const std::vector<uint32_t> mem = words(word, 4);
            const uint64_t global_last = r.local ? first : last[groups - 1];
            EXPECT_EQ(mem[0] | uint64_t(mem[1]) << 32, global_last);
            EXPECT_EQ(mem[2], 0x5A5A5A5Au);
            if (r.local)
                for (uint32_t g = 0; g < groups; ++g) {
                    const std::vector<uint32_t> l = words(local + 64 * g, 2);
                    EXPECT_EQ(l[0] | (r.wide ? uint64_t(l[1]) << 32 : 0), last[g]) << "local instance " << g;
                }
            zuno_sim_reset();
        }
    }

    /* A pair outside its window or misaligned faults with nothing written. */
    struct fault_row {
        uint32_t address;
        bool local;
        const char *message;
        uint32_t code;
    };
    const fault_row faults[] = { { uint32_t(word) + 4, false, "misaligned", ZUNO_SIM_CODE_ALIGN_FAULT },
                                 { 124, true, "work-group-local", ZUNO_SIM_CODE_TRANSLATION_FAULT } };
    for (const fault_row &f : faults) {
        SCOPED_TRACE(f.message);
        zuno_sim_reset();
        code.clear();
        put_words(word, { 7, 7, 7, 7 });
        put_words(local, std::vector<uint32_t>(32, 7));
        with_storage = true;
        lsd = {};
        lsd.wls = local, lsd.b = 0, lsd.c = 8, lsd.e = 0; /* 128 bytes */
        const uint64_t list = f.local ? kestrinModifierListOf({ WGL }) : 0;
        clause(0, { { op(Kestrin::FMA_MOV_i32, { R(4), I(9), I(0), I(0) }), op(Kestrin::ADD_MOV_i32, { R(12), I(f.address), I(0), I(0) }) },
                    { op(Kestrin::FMA_MOV_i32, { R(13), I(f.local ? 0 : hi), I(0), I(0) }), {} } });
        clause(EOS | slot(0), { { op(Kestrin::FMA_ATOM_XCHG_i64, { R(12), I(0), R(13), I(0), R(4), I(0), I(int64_t(list)) }),
                                  op(Kestrin::ADD_ATOM_CX, { I(0) }) },
                                { {}, {} } });
        write_job(1, 1);
        EXPECT_EQ(run(), f.code);
        EXPECT_NE(message().find(f.message), std::string::npos) << message();
        EXPECT_EQ(words(word, 4), std::vector<uint32_t>(4, 7));
        EXPECT_EQ(words(local, 32), std::vector<uint32_t>(32, 7));
    }
}

/* Atomics outside their window or memory, or misaligned, fault with
 * nothing written; an atomic part without its message (and the message
 * alone) is not run but counted. */
TEST_F(sim_clauses, atomics_that_cannot_run_write_nothing)
{
    const uint64_t c = data;
    const uint32_t hi = uint32_t(c >> 32);
    struct row {
        const char *name;
        uint32_t address;
        unsigned segment;   /* a segment modifier, or 0 */
        int pairing;        /* 0 both parts, 1 the part alone, 2 the message alone */
        const char *message;
        uint32_t code;      /* the job's event */
    };
    const row rows[] = {
        { "past the work-group's storage", 128, WGL, 0, "work-group-local", ZUNO_SIM_CODE_TRANSLATION_FAULT },
        { "misaligned", uint32_t(c) + 2, 0, 0, "misaligned", ZUNO_SIM_CODE_ALIGN_FAULT },
        { "private without thread storage", 0, TL, 0, "private", ZUNO_SIM_CODE_TRANSLATION_FAULT },
        { "outside GPU memory", uint32_t(c) + 0x10000000, 0, 0, "outside GPU memory", ZUNO_SIM_CODE_TRANSLATION_FAULT },
        { "the part without its message", uint32_t(c), 0, 1, nullptr, ZUNO_SIM_CODE_INVALID_ENC },
        { "the message alone", uint32_t(c), 0, 2, nullptr, ZUNO_SIM_CODE_INVALID_ENC },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zuno_sim_reset();
        code.clear();
        const uint64_t local = alloc(1);
        put_words(c, std::vector<uint32_t>(4, 7));
        put_words(local, std::vector<uint32_t>(64, 7));
        with_storage = true;
        lsd = {};
        lsd.wls = local, lsd.b = 0, lsd.c = 8, lsd.e = 0; /* 128 bytes */
        std::vector<unsigned> mods{ 1u };
        if (r.segment)
            mods.push_back(r.segment);
        const MCInst part = op(Kestrin::FMA_ATOM_C1_i32, { R(10), I(0), R(11), I(0), I(int64_t(kestrinModifierListOf(mods))) });
        const MCInst send = op(Kestrin::ADD_ATOM_CX, { I(0) });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(60), I(uint32_t(c))),
                      op(Kestrin::ADD_MOV_i32, { R(10), I(r.address), I(0), I(0) }) },
                    { op(Kestrin::FMA_MOV_i32, { R(11), I(r.segment ? 0 : hi), I(0), I(0) }), {} } });
        clause(slot(0), { { {}, store(60, 7, hi) }, { {}, {} } });
        clause(EOS | slot(1), { { r.pairing == 2 ? MCInst() : part, r.pairing == 1 ? MCInst() : send }, { {}, {} } });
        write_job(1, 1, { 1, 2 });
        EXPECT_EQ(run(), r.code);
        if (r.message) {
            EXPECT_NE(message().find(r.message), std::string::npos) << message();
        } else {
            EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 1u);
            uint32_t opcodes[4];
            uint64_t counts[4];
            ASSERT_EQ(zuno_sim_get_unmodelled_opcodes(opcodes, counts, 4), 1u);
            EXPECT_EQ(opcodes[0], unsigned(r.pairing == 1 ? Kestrin::FMA_ATOM_C1_i32 : Kestrin::ADD_ATOM_CX));
        }
        EXPECT_EQ(words(c, 4), std::vector<uint32_t>(4, 7));
        EXPECT_EQ(words(local, 64), std::vector<uint32_t>(64, 7));
    }
}

/* The condition and result form a compare or branch carries in its word
 * decide what it does: each thread stores the compare's result, or which
 * way the branch went (7 taken, 9 not). */
TEST_F(sim_clauses, conditions_in_the_word_decide_compares_and_branches)
{
    const uint64_t c = data;
    const uint32_t hi = uint32_t(c >> 32);
    enum : unsigned { eq = 78, ge = 88, gt = 89, le = 109, lt = 113, m1 = 114, ne = 120 };
    struct row {
        unsigned opcode;
        std::vector<unsigned> mods;
        uint32_t a, b, expect;
    };
    const uint32_t minus1 = 0xFFFFFFFFu, one_f = 0x3F800000u, two_f = 0x40000000u;
    const row rows[] = {
        { Kestrin::FMA_ICMP_s32, { lt }, minus1, 2, 1 },
        { Kestrin::FMA_ICMP_s32, { le }, minus1, 2, 1 },
        { Kestrin::FMA_ICMP_s32, { gt }, minus1, 2, 0 },
        { Kestrin::FMA_ICMP_s32, { ge }, minus1, 2, 0 },
        { Kestrin::FMA_ICMP_s32, { eq }, minus1, 2, 0 },
        { Kestrin::FMA_ICMP_s32, { ne }, minus1, 2, 1 },
        { Kestrin::FMA_ICMP_s32, { lt, m1 }, minus1, 2, minus1 },
        { Kestrin::ADD_ICMP_u32, { lt }, minus1, 2, 0 },
        { Kestrin::ADD_ICMP_u32, { gt, m1 }, minus1, 2, minus1 },
        { Kestrin::FMA_FCMP_f32, { lt }, one_f, two_f, 1 },
        { Kestrin::ADD_FCMP_f32, { ge }, one_f, two_f, 0 },
        { Kestrin::ADD_BRANCHZ_i32, { lt }, minus1, 0, 7 },
        { Kestrin::ADD_BRANCHZ_i32, { ge }, minus1, 0, 9 },
        { Kestrin::ADD_BRANCHZ_i32, {}, 0, 0, 7 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "opcode " << r.opcode << ", first modifier "
                                        << (r.mods.empty() ? 0 : r.mods[0]));
        code.clear();
        put_words(c, std::vector<uint32_t>(4, 5));
        const uint64_t list = kestrinModifierListOf(r.mods);
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(2)), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(2), I(uint32_t(c))), {} }, { {}, {} } });
        clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(3), I(r.a), I(0), I(0) }) }, { {}, {} } });
        if (r.opcode == Kestrin::ADD_BRANCHZ_i32) {
            clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(6), I(7), I(0), I(0) }) }, { {}, {} } });
            const uint32_t here = uint32_t(code.size());
            const std::string probe = code;
            clause(0, { { {}, op(r.opcode, { R(3), I(0), I(0x100), I(0), I(int64_t(list)) }) }, { {}, {} } });
            const uint32_t branch = uint32_t(code.size()) - here;
            clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(6), I(9), I(0), I(0) }) }, { {}, {} } });
            const uint32_t skip = uint32_t(code.size()) - here;
            code = probe;
            clause(0, { { {}, op(r.opcode, { R(3), I(0), I(int64_t(skip)), I(0), I(int64_t(list)) }) }, { {}, {} } });
            ASSERT_EQ(uint32_t(code.size()) - here, branch);
            clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(6), I(9), I(0), I(0) }) }, { {}, {} } });
        } else {
            clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(4), I(r.b), I(0), I(0) }) }, { {}, {} } });
            const MCInst cmp = op(r.opcode, { R(6), R(3), I(0), R(4), I(0), I(int64_t(list)) });
            if (kestrinUnitClass(r.opcode) == 1)
                clause(0, { { cmp, {} }, { {}, {} } });
            else
                clause(0, { { {}, cmp }, { {}, {} } });
        }
        clause(EOS, { { {}, store(6, 7, hi) }, { {}, {} } });
        write_job(4, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(words(c, 4), std::vector<uint32_t>(4, r.expect));
    }
}

TEST_F(sim_clauses, faults_write_nothing)
{
    const uint64_t c = data;
    const uint32_t hi = uint32_t(c >> 32);
    struct row {
        const char *name;
        uint32_t store_offset; /* of the second store, past the first */
        bool runaway;
        bool skip_barrier;
        const char *message;
        uint32_t code;         /* the GPU's fault code */
    };
    const row rows[] = {
        { "out-of-bounds store", 4 * 4096, false, false, "outside", ZUNO_SIM_CODE_TRANSLATION_FAULT },
        { "runaway loop", 0, true, false, "step budget", ZUNO_SIM_CODE_TIMED_OUT },
        { "a thread skips the barrier", 0, false, true, "deadlock", ZUNO_SIM_CODE_BARRIER_FAULT },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        code.clear();
        zuno_sim_set_step_budget(r.runaway ? 10000 : 0);
        put_words(c, std::vector<uint32_t>(8, 7));
        /* Every thread first stores 1 at c + 4 * gid: kept back by the fault. */
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(60), I(2)), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(2), I(uint32_t(c))), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(8), R(2), I(uint32_t(c) + r.store_offset)),
                      op(Kestrin::ADD_MOV_i32, { R(1), I(1), I(0), I(0) }) },
                    { {}, {} } });
        clause(slot(0), { { {}, store(1, 7, hi) }, { {}, {} } });
        if (r.runaway) {
            clause(0, { { {}, op(Kestrin::ADD_JUMP, { I(0), I(0), I(0) }) }, { {}, {} } });
        } else if (r.skip_barrier) {
            const uint32_t here = uint32_t(code.size());
            const std::string probe = code;
            clause(0, { { {}, op(Kestrin::ADD_BRANCHZ_i32, { R(60), I(0), I(0x100), I(0), I(0) }) }, { {}, {} } });
            const uint32_t skip = uint32_t(code.size()) - here;
            clause(0, { { {}, op(Kestrin::ADD_BARRIER, { I(0) }) }, { {}, {} } });
            const uint32_t barrier = uint32_t(code.size()) - here - skip;
            code = probe;
            clause(0, { { {}, op(Kestrin::ADD_BRANCHZ_i32, { R(60), I(0), I(int64_t(skip + barrier)), I(0), I(0) }) },
                        { {}, {} } });
            clause(0, { { {}, op(Kestrin::ADD_BARRIER, { I(0) }) }, { {}, {} } });
        }
        clause(EOS | wait_on(1), { { {}, store(1, 8, hi) }, { {}, {} } });
        write_job(4, 1);
        EXPECT_EQ(run(), r.code);
        EXPECT_NE(message().find(r.message), std::string::npos) << message();
        EXPECT_EQ(words(c, 8), std::vector<uint32_t>(8, 7));
    }
}

/* Loads through the resource-table directory the job's descriptor names
 * (its word at byte 32, the low six bits ignored; the low 56 bits of an
 * entry are a table's address): table 62 reads the bytes of the table its
 * buffer index names, any other table the buffer of its entry, inside the
 * entry's size. A load past the buffer, or without a directory, faults
 * and writes nothing. */
TEST_F(sim_clauses, resource_table_loads_read_through_the_directory)
{
    enum : uint32_t { A = 0, C = 64, DIR = 1024, T1 = 2048, T4 = 2304, BUF = 3072 };
    const uint64_t top_byte = 0xAB00000000000000ull;
    auto put64 = [&](uint32_t off, uint64_t v) { put_words(data + off, { uint32_t(v), uint32_t(v >> 32) }); };
    put64(DIR + 16 * 1, (data + T1) | top_byte);
    put64(DIR + 16 * 4, (data + T4) | top_byte);
    put_words(data + T4 + 32 * 2 + 4, { 20 }); /* the buffer's size in bytes */
    put64(T4 + 32 * 2 + 8, data + BUF);
    for (uint32_t k = 0; k < 8; ++k) {
        put_words(data + T1 + 4 * k, { 0x100 + k });
        put_words(data + BUF + 4 * k, { 0x200 + k });
    }
    const struct {
        const char *name;
        uint32_t table, index, first_offset;
        uint64_t directory;
        uint32_t first_word; /* of thread 0's result; 0: a fault */
        const char *message;
    } rows[] = {
        { "a table's own bytes", 62, 1, 0, data + DIR + 5, 0x100, nullptr },
        { "a buffer of a table", 4, 2, 4, data + DIR + 63, 0x201, nullptr },
        { "past the buffer", 4, 2, 8, data + DIR, 0, "a resource-table load outside its buffer" },
        { "no directory", 4, 2, 0, 0, 0, "a resource-table load without a resource-table directory" },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        code.clear();
        put_words(data + A, { r.first_offset, r.first_offset + 4, r.first_offset + 8, r.first_offset + 12 });
        put_words(data + C, std::vector<uint32_t>(4, 7));
        unary_op(op(Kestrin::ADD_LOAD_SRT_i32, { R(6), R(4), I(0), I(r.index), I(0), I(r.table), I(0), I(0) }),
                 data + A, data + C, slot(2) | wait_on(4));
        textures = r.directory;
        write_job(4, 1);
        const uint32_t status = run();
        if (!r.message) {
            EXPECT_EQ(status, BASE_JD_EVENT_DONE) << message();
            const uint32_t w = r.first_word;
            EXPECT_EQ(words(data + C, 4), (std::vector<uint32_t>{ w, w + 1, w + 2, w + 3 }));
        } else {
            EXPECT_EQ(status, ZUNO_SIM_CODE_JOB_FAULT);
            EXPECT_NE(message().find(r.message), std::string::npos) << message();
            EXPECT_EQ(words(data + C, 4), std::vector<uint32_t>(4, 7));
        }
    }
}

TEST_F(sim_clauses, unmodelled_code_runs_nothing_and_is_counted)
{
    const uint64_t c = data;
    put_words(c, { 7 });
    clause(0, { { op(Kestrin::FMA_ILOGB_f32, { R(1), R(60), I(0), I(0) }), {} }, { {}, {} } });
    clause(EOS, { { {}, store(1, 2, uint32_t(c >> 32)) }, { {}, {} } });
    write_job(1, 1);
    EXPECT_EQ(run(), ZUNO_SIM_CODE_INVALID_ENC);
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 1u);
    uint32_t opcodes[8];
    uint64_t counts[8];
    ASSERT_EQ(zuno_sim_get_unmodelled_opcodes(opcodes, counts, 8), 1u);
    EXPECT_EQ(opcodes[0], unsigned(Kestrin::FMA_ILOGB_f32));
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(words(c, 1)[0], 7u);

    /* Nor is a half conversion into one 16-bit lane of its result. */
    zuno_sim_reset();
    code.clear();
    clause(0, { { op(Kestrin::FMA_F16_TO_S32, { R(1), R(60), I(0), I(int64_t(kestrinModifierListOf({ 94u }))) }), {} },
                { {}, {} } });
    clause(EOS, { { {}, store(1, 2, uint32_t(c >> 32)) }, { {}, {} } });
    write_job(1, 1);
    EXPECT_EQ(run(), ZUNO_SIM_CODE_INVALID_ENC);
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 1u);
    ASSERT_EQ(zuno_sim_get_unmodelled_opcodes(opcodes, counts, 8), 1u);
    EXPECT_EQ(opcodes[0], unsigned(Kestrin::FMA_F16_TO_S32));
    EXPECT_EQ(words(c, 1)[0], 7u);

    /* A 64-bit atomic add whose operand is no register pair is not run:
     * the memory word keeps its value and its part is counted. */
    zuno_sim_reset();
    code.clear();
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(60), I(uint32_t(c))),
                  op(Kestrin::ADD_MOV_i32, { R(3), I(uint32_t(c >> 32)), I(0), I(0) }) },
                { {}, {} } });
    clause(EOS | slot(0), { { op(Kestrin::FMA_ATOM_C_i64, { R(2), I(0), R(3), I(0), I(5), I(0),
                                                           I(int64_t(kestrinModifierListOf({ 1u }))) }),
                              op(Kestrin::ADD_ATOM_CX, { I(0) }) },
                            { {}, {} } });
    write_job(1, 1);
    EXPECT_EQ(run(), ZUNO_SIM_CODE_INVALID_ENC);
    EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 1u);
    ASSERT_EQ(zuno_sim_get_unmodelled_opcodes(opcodes, counts, 8), 1u);
    EXPECT_EQ(opcodes[0], unsigned(Kestrin::FMA_ATOM_C_i64));
    EXPECT_EQ(words(c, 1)[0], 7u);

    /* Nor is a sampled read that names the resource tables of its image
     * and sampler (the tuple's FMA part, a register or a constant): table
     * selection is not modelled. Only the FMA part is counted. */
    for (const unsigned fma : { unsigned(Kestrin::FMA_TEXC_DTSEL), unsigned(Kestrin::FMA_TEXC_DTSEL_IMM) }) {
        SCOPED_TRACE(zuno_sim_opcode_name(fma));
        zuno_sim_reset();
        code.clear();
        const MCOperand selector = fma == Kestrin::FMA_TEXC_DTSEL ? R(5) : I(0x30002);
        clause(slot(0), { { op(fma, { selector, I(0), I(0) }),
                            op(Kestrin::ADD_TEXC_ARG_NOCONV_i160,
                               { EmitterHarness::reg(Kestrin::QUI4), R(60), I(0), R(60), I(0), I(0x800), I(0),
                                 EmitterHarness::reg(Kestrin::QUI4), I(0), I(0) }) },
                          { {}, {} } });
        clause(EOS | wait_on(1), { { {}, store(1, 2, uint32_t(c >> 32)) }, { {}, {} } });
        write_job(1, 1);
        EXPECT_EQ(run(), ZUNO_SIM_CODE_INVALID_ENC);
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 1u);
        ASSERT_EQ(zuno_sim_get_unmodelled_opcodes(opcodes, counts, 8), 1u);
        EXPECT_EQ(opcodes[0], fma);
        EXPECT_NE(message().find(std::string("instruction not modelled: ") + zuno_sim_opcode_name(fma)),
                  std::string::npos)
            << message();
        EXPECT_EQ(words(c, 1)[0], 7u);
    }

    /* A clause in a flush-to-zero mode other than "ftz_hsa" (header bits
     * 5 and 6) is not run: its float results would differ from the GPU's. */
    for (uint64_t mode : { 1u, 3u }) {
        SCOPED_TRACE(mode);
        zuno_sim_reset();
        code.clear();
        clause(mode << 5, { { alu2(Kestrin::FMA_FMUL_f32, R(1), R(60), R(60)), {} }, { {}, {} } });
        clause(EOS, { { {}, store(1, 2, uint32_t(c >> 32)) }, { {}, {} } });
        write_job(1, 1);
        EXPECT_EQ(run(), ZUNO_SIM_CODE_INVALID_ENC);
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).unmodelled, 1u);
        EXPECT_NE(message().find("flush-to-zero mode " + std::to_string(mode) + " not modelled"), std::string::npos)
            << message();
        EXPECT_EQ(words(c, 1)[0], 7u);
    }

    /* No preload word: unmodelled too, with its reason. */
    code.clear();
    preload = 0;
    clause(EOS, { { {}, {} } });
    write_job(1, 1);
    EXPECT_EQ(run(), ZUNO_SIM_CODE_INVALID_ENC);
    EXPECT_NE(message().find("preload"), std::string::npos);
}

/* In the "ftz_hsa" mode (header bits 5-6 = 2) binary32 arithmetic sees
 * denormal sources as zeros and gives denormal results as zeros, each of
 * its sign; the same clause in IEEE mode keeps them. A binary64 class
 * leaves such a job unmodelled. */
TEST_F(sim_clauses, the_flush_to_zero_mode_flushes_binary32_denormals)
{
    const uint64_t a = data, c = data + 4096;
    const struct {
        uint32_t x, ieee, flushed; /* x * 0.5 */
    } rows[] = {
        { 0x00800000u, 0x00400000u, 0 },                   /* a denormal result */
        { 0x80800000u, 0x80400000u, 0x80000000u },         /* its negative */
        { 0x00400000u, 0x00200000u, 0 },                   /* a denormal source */
        { 0x80000001u, 0x80000000u, 0x80000000u },         /* rounds to -0 either way */
        { 0x01000000u, 0x00800000u, 0x00800000u },         /* the smallest normal result */
        { 0x3f800000u, 0x3f000000u, 0x3f000000u },
        { 0x7fc00001u, 0x7fc00001u, 0x7fc00001u },
        { 0x7f800000u, 0x7f800000u, 0x7f800000u },
    };
    const uint32_t n = uint32_t(sizeof(rows) / sizeof(rows[0]));
    std::vector<uint32_t> x;
    for (const auto &r : rows)
        x.push_back(r.x);
    for (uint64_t mode : { 0u, 2u }) {
        SCOPED_TRACE(mode);
        zuno_sim_reset();
        code.clear();
        put_words(a, x);
        put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
        unary_op(alu2(Kestrin::FMA_FMUL_f32, R(6), R(4), I(0x3f000000)), a, c, mode << 5);
        write_job(n, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        const std::vector<uint32_t> out = words(c, n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], mode ? rows[i].flushed : rows[i].ieee) << std::hex << rows[i].x;
    }
    /* Sums, fused multiply-adds and compares flush too. */
    const struct {
        MCInst inst;
        uint32_t x, want;
    } more[] = {
        { alu2(Kestrin::FMA_FADD_f32, R(6), R(4), I(0x80800000u)), 0x00c00000u, 0 },
        { op(Kestrin::FMA_FMA_f32, { R(6), R(4), I(0), I(0x3f800000u), I(0), I(0x00400000u), I(0), I(0) }), 0x80000000u, 0 },
        { op(Kestrin::FMA_FMA_f32, { R(6), R(4), I(0), I(0x3f800000u), I(0), I(0x80800000u), I(0), I(0) }), 0x00c00000u, 0 },
    };
    for (const auto &m : more) {
        SCOPED_TRACE(zuno_sim_opcode_name(m.inst.getOpcode()));
        zuno_sim_reset();
        code.clear();
        put_words(a, { m.x });
        put_words(c, { 0xDEADBEEF });
        unary_op(m.inst, a, c, 2u << 5);
        write_job(1, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(words(c, 1)[0], m.want);
    }
    zuno_sim_reset();
    code.clear();
    put_words(a, { 0x00400000u });
    put_words(c, { 7 });
    unary_op(op(Kestrin::FMA_FREXPM_f32, { R(6), R(4), I(0), I(0) }), a, c, 2u << 5);
    write_job(1, 1);
    ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
    EXPECT_EQ(words(c, 1)[0], 0u) << "the mantissa of a flushed denormal";
}

TEST_F(sim_clauses, a_work_group_reduction_through_local_memory)
{
    /* Work-groups of 16: each thread puts a[gid] into local word lid,
     * then four halving steps (read both words, barrier, write the sum,
     * barrier) leave the group's sum in local word 0, which every thread
     * stores at c[gid]. A thread at or past the step's half adds a
     * wrapped word whose sum nobody reads. Six groups over four local
     * storage instances. */
    const uint32_t n = 16, groups = 6;
    const uint64_t a = data, c = data + 4096, local = alloc(1);
    const uint32_t hi = uint32_t(a >> 32);
    ASSERT_EQ(hi, uint32_t(c >> 32));
    const uint64_t wgl = segment(WGL);
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng{ uint32_t(seed) };
    std::vector<uint32_t> x(n * groups);
    for (uint32_t &v : x)
        v = rng();
    put_words(a, x);
    put_words(c, std::vector<uint32_t>(n * groups + 4, 0xDEADBEEF));
    const std::vector<uint32_t> poison(1024, 0x5A5A5A5A);
    put_words(local, poison);
    preload = 0x1000 | 0x80;
    with_storage = true;
    lsd.wls = local;
    lsd.b = 0, lsd.c = 7, lsd.e = 2; /* 64 bytes an instance */
    auto barrier = [&](uint64_t header) { clause(header, { { {}, op(Kestrin::ADD_BARRIER, { I(0) }) }, { {}, {} } }); };
    clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(55), I(2)), {} },
                { alu2(Kestrin::FMA_LSHIFT_i32, R(3), R(60), I(2)), {} } });
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(3), I(uint32_t(a))),
                  alu2(Kestrin::ADD_IADD_i32, R(8), R(3), I(uint32_t(c))) },
                { {}, {} } });
    clause(slot(0) | wait_on(1), { { {}, load(4, 7, hi) }, { {}, {} } });
    clause(slot(1), { { {}, store(4, 1, 0, wgl) }, { {}, {} } });
    barrier(0);
    for (uint32_t half = n / 2; half; half /= 2) {
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(55), I(half)), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_AND_i32, R(2), R(2), I(n - 1)), {} }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(2), R(2), I(2)), {} }, { {}, {} } });
        clause(slot(0), { { {}, load(4, 1, 0, wgl) }, { {}, {} } });
        clause(slot(1) | wait_on(3), { { {}, load(5, 2, 0, wgl) }, { {}, {} } });
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(6), R(4), R(5)), op(Kestrin::ADD_BARRIER, { I(0) }) },
                    { {}, {} } });
        clause(slot(2), { { {}, store(6, 1, 0, wgl) }, { {}, {} } });
        barrier(0);
    }
    clause(slot(0) | wait_on(1), { { {}, load(4, 9, 0, wgl) }, { {}, {} } });
    clause(EOS | slot(1), { { {}, store(4, 8, hi) }, { {}, {} } });
    write_job(n, groups);
    ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
    const std::vector<uint32_t> out = words(c, n * groups + 4);
    for (uint32_t g = 0; g < groups; ++g) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < n; ++i)
            sum += x[g * n + i];
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(out[g * n + i], sum) << "group " << g << " thread " << i;
    }
    EXPECT_EQ(out[n * groups], 0xDEADBEEFu);
    /* Local memory is the storage's: instance k at k x 64 bytes, word 0
     * the sum of the last group that used it; nothing past 4 instances. */
    const std::vector<uint32_t> storage = words(local, 1024);
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t sum = 0;
        const uint32_t g = k + 4 < groups ? k + 4 : k;
        for (uint32_t i = 0; i < n; ++i)
            sum += x[g * n + i];
        EXPECT_EQ(storage[16 * k], sum) << "instance " << k;
    }
    EXPECT_EQ(std::vector<uint32_t>(storage.begin() + 64, storage.end()), std::vector<uint32_t>(poison.begin() + 64, poison.end()));
}

/* A compute thread's cross-lane read takes the value the named lane of its
 * warp (four threads on the default GPU) holds there: each thread reads
 * the next lane's loaded word, and a lane past a partial warp's end gives
 * the fill pattern (0). The work-group runs again until the reads settle;
 * an atomic of every thread still counts once. */
TEST_F(sim_clauses, cross_lane_reads_take_the_named_lane_of_the_warp)
{
    zuno_sim_set_property(1, 0x7003); /* kq4's warps, whatever ZUNO_SIM_GPU_ID names */
    const uint32_t n = 6, groups = 2;
    const uint64_t a = data, c = data + 4096, word = data + 8192;
    const uint32_t hi = uint32_t(a >> 32);
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    const std::vector<uint32_t> x = odd_random_words(seed, n * groups);
    put_words(a, x);
    put_words(c, std::vector<uint32_t>(n * groups, 0xDEADBEEF));
    put_words(word, { 40 });
    preload = 0x1000 | 0x80;
    MCInst count;
    count.setOpcode(Kestrin::FMA_ATOM_C1_i32);
    for (const MCOperand &o : { R(10), I(0), R(11), I(0), I(int64_t(kestrinModifierListOf({ 1u }))) })
        count.addOperand(o);
    clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(3), R(60), I(2)),
                  op(Kestrin::ADD_MOV_i32, { R(10), I(uint32_t(word)), I(0), I(0) }) },
                { op(Kestrin::FMA_MOV_i32, { R(11), I(hi), I(0), I(0) }), {} } });
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(2), R(55), I(1)), {} }, { {}, {} } });
    load_thread_word(a, c);
    clause(0, { { {}, alu2(Kestrin::ADD_CLPER_i32, R(6), R(4), R(2)) }, { {}, {} } });
    clause(wait_on(2) | slot(1), { { count, op(Kestrin::ADD_ATOM_CX, { I(0) }) }, { {}, {} } });
    clause(EOS | slot(2), { { {}, store(6, 8, hi) }, { {}, {} } });
    run_and_expect_thread_words(c, n, groups, [&](uint32_t t, uint32_t g) {
        const uint32_t from = t - t % 4 + (t + 1) % 4;
        return from < n ? x[g * n + from] : 0u;
    });
    EXPECT_EQ(words(word, 1)[0], 40 + n * groups);
}

/* On a GPU with warp lane masks (eight threads) a cross-lane read names
 * its lane within its group of 2, 4 or 8 threads, as a number or (with
 * "xor") as the bits it flips in the reader's own; a lane past the
 * partial warp's end gives the list's fill pattern. */
TEST_F(sim_clauses, lane_mask_reads_name_a_lane_of_their_group)
{
    enum : unsigned { SUBGROUP2 = 165, SUBGROUP4 = 166, SUBGROUP8 = 167, F1 = 81, XOR = 194, ZERO = 198 };
    enc = EmitterHarness("kq6"); /* the row exists where lane masks do */
    const uint32_t n = 6, groups = 2;
    const uint64_t a = data, c = data + 4096;
    const uint32_t hi = uint32_t(a >> 32);
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    const std::vector<uint32_t> x = odd_random_words(seed, n * groups);
    const struct {
        std::vector<unsigned> list;
        uint32_t lane, group, fill;
        bool flips;
    } cases[] = {
        { { SUBGROUP2, ZERO }, 1, 2, 0, false },
        { { SUBGROUP4, ZERO, XOR }, 3, 4, 0, true },
        { { SUBGROUP8, F1, XOR }, 5, 8, 0x3F800000u, true },
        { { SUBGROUP8, F1 }, 7, 8, 0x3F800000u, false },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "group " << k.group << ", lane " << k.lane << (k.flips ? ", xor" : ""));
        zuno_sim_reset();
        zuno_sim_set_property(1, 0x7002);
        code.clear();
        put_words(a, x);
        put_words(c, std::vector<uint32_t>(n * groups, 0xDEADBEEF));
        preload = 0x1000 | 0x80;
        clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(3), R(60), I(2)),
                      op(Kestrin::ADD_MOV_i32, { R(2), I(k.lane), I(0), I(0) }) },
                    { {}, {} } });
        load_thread_word(a, c);
        clause(0, { { {}, op(Kestrin::ADD_CLPER_SUBGROUP_i32, { R(6), R(4), I(0), R(2), I(0),
                                                                 I(int64_t(kestrinModifierListOf(k.list))) }) },
                    { {}, {} } });
        clause(EOS | slot(1), { { {}, store(6, 8, hi) }, { {}, {} } });
        run_and_expect_thread_words(c, n, groups, [&](uint32_t t, uint32_t g) {
            const uint32_t own = t % k.group, from = t - own + (k.flips ? own ^ k.lane : k.lane % k.group);
            return from < n ? x[g * n + from] : k.fill;
        });
    }
}

TEST_F(sim_clauses, private_and_preload_segments_and_segment_addresses)
{
    /* Each thread (work-group of 4, two groups): stores gid into its
     * private word 1, reads it back, and reads push word 1 through the
     * preload segment; turns local offset 8 and offset 0 with
     * "preserve_null" into GPU addresses. c[4 gid ...] gets the four. */
    const uint64_t c = data, tls = alloc(1), local = alloc(1);
    const uint32_t hi = uint32_t(c >> 32);
    put_words(tls, std::vector<uint32_t>(64, 0));
    with_storage = true;
    lsd.tls = tls, lsd.code = 1; /* 16 << 1: 32 bytes a thread */
    lsd.wls = local, lsd.b = 0, lsd.c = 8, lsd.e = 0; /* one 128-byte instance */
    const uint64_t seg_add_null = kestrinModifierListOf({ WGL, PRESERVE_NULL });
    clause(0, { { alu2(Kestrin::FMA_LSHIFT_i32, R(1), R(60), I(4)), op(Kestrin::ADD_MOV_i32, { R(2), I(4), I(0), I(0) }) },
                { op(Kestrin::FMA_MOV_i32, { R(3), I(8), I(0), I(0) }), {} } });
    clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(1), I(uint32_t(c))), {} }, { {}, {} } });
    clause(slot(0) | wait_on(1), { { {}, store(60, 2, 0, segment(TL)) }, { {}, {} } });
    clause(slot(1), { { {}, load(10, 2, 0, segment(TL)) }, { {}, {} } });
    clause(slot(2) | wait_on(6), { { {}, load(11, 3, 0, segment(PKA)) }, { {}, {} } });
    clause(0, { { {}, op(Kestrin::ADD_SEG_ADD_i32, { R(12), R(3), I(0), I(0), I(0), I(int64_t(segment(WGL))) }) },
                { {}, op(Kestrin::ADD_SEG_ADD_i32, { R(13), R(9), I(0), I(0), I(0), I(int64_t(seg_add_null)) }) } });
    for (unsigned k = 0; k < 4; ++k) {
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(8), R(7), I(4 * k)), {} }, { {}, {} } });
        clause((k == 3 ? EOS : 0) | slot(k), { { {}, store(10 + k, 8, hi) }, { {}, {} } });
    }
    write_job(4, 2, { 0x1111, 0x2222 });
    ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
    const std::vector<uint32_t> out = words(c, 32);
    for (uint32_t gid = 0; gid < 8; ++gid) {
        EXPECT_EQ(out[4 * gid], gid);
        EXPECT_EQ(out[4 * gid + 1], 0x2222u) << "push word 1";
        EXPECT_EQ(out[4 * gid + 2], uint32_t(local + 8));
        EXPECT_EQ(out[4 * gid + 3], 0u) << "a null address stays null";
    }
    /* Thread n of a work-group writes word 1 of slice n (32 bytes): the
     * second group's writes are the last. */
    const std::vector<uint32_t> slices = words(tls, 64);
    for (uint32_t w = 0; w < 64; ++w)
        EXPECT_EQ(slices[w], w < 32 && w % 8 == 1 ? 4 + w / 8 : 0u) << "word " << w;
}

TEST_F(sim_clauses, segment_accesses_outside_their_window_fault)
{
    /* A global store, then a segment access: the fault keeps both back. */
    const uint64_t c = data, tls = alloc(1), local = alloc(1);
    const uint32_t hi = uint32_t(c >> 32);
    struct row {
        const char *name;
        unsigned modifier;
        bool store;
        uint32_t offset;
        bool storage;
        const char *message;
    };
    const row rows[] = {
        { "local store past the instance", WGL, true, 128, true, "work-group-local" },
        { "local load straddling the end", WGL, false, 126, true, "work-group-local" },
        { "local store without a descriptor", WGL, true, 0, false, "work-group-local" },
        { "private store past the slice", TL, true, 16, true, "private" },
        { "private load without a descriptor", TL, false, 0, false, "private" },
        { "preload load past the push words", PKA, false, 16, true, "preload" },
        { "preload store", PKA, true, 0, true, "preload" },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        code.clear();
        put_words(c, std::vector<uint32_t>(4, 7));
        put_words(local, std::vector<uint32_t>(64, 7));
        put_words(tls, std::vector<uint32_t>(64, 7));
        with_storage = r.storage;
        lsd = {};
        lsd.tls = tls, lsd.code = 0;                     /* 16 bytes a thread */
        lsd.wls = local, lsd.b = 0, lsd.c = 8, lsd.e = 0; /* 128 bytes */
        clause(0, { { alu2(Kestrin::FMA_IADD_i32, R(7), R(60), I(uint32_t(c))),
                      op(Kestrin::ADD_MOV_i32, { R(2), I(r.offset), I(0), I(0) }) },
                    { {}, {} } });
        clause(slot(0), { { {}, store(60, 7, hi) }, { {}, {} } });
        if (r.store)
            clause(EOS | slot(1), { { {}, store(60, 2, 0, segment(r.modifier)) }, { {}, {} } });
        else
            clause(EOS | slot(1), { { {}, load(3, 2, 0, segment(r.modifier)) }, { {}, {} } });
        write_job(1, 1, { 1, 2 });
        EXPECT_EQ(run(), uint32_t(ZUNO_SIM_CODE_TRANSLATION_FAULT));
        EXPECT_NE(message().find(r.message), std::string::npos) << message();
        EXPECT_EQ(words(c, 4), std::vector<uint32_t>(4, 7));
        EXPECT_EQ(words(local, 64), std::vector<uint32_t>(64, 7));
        EXPECT_EQ(words(tls, 64), std::vector<uint32_t>(64, 7));
    }
}

TEST_F(sim_clauses, random_code_never_crashes_or_hangs)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    zuno_sim_set_step_budget(100000);
    for (int trial = 0; trial < 200; ++trial) {
        code.assign(512, '\0');
        for (char &ch : code)
            ch = char(rng());
        write_job(4, 2, { data, data + 64 });
        const uint32_t ev = run();
        EXPECT_TRUE(ev == (uint32_t)BASE_JD_EVENT_DONE || ev == ZUNO_SIM_CODE_JOB_FAULT ||
                    ev == ZUNO_SIM_CODE_INVALID_PC || ev == ZUNO_SIM_CODE_INVALID_ENC ||
                    ev == ZUNO_SIM_CODE_BARRIER_FAULT || ev == ZUNO_SIM_CODE_ALIGN_FAULT ||
                    ev == ZUNO_SIM_CODE_TRANSLATION_FAULT || ev == ZUNO_SIM_CODE_TIMED_OUT)
            << ev;
    }
}

/* The split of a float into exponent and mantissa in each form its word
 * carries: plain (m in [0.5, 1)), "log" (m in [0.75, 1.5)), "sqrt" (m in
 * [0.25, 1), x = m * 4^k with k the exponent) and, for the exponent,
 * "neg". */
TEST_F(sim_clauses, float_splits_take_the_form_their_word_says)
{
    const std::vector<float> floats = { 3.0f, 0.3f, -10.0f, 1e-3f, 65536.0f, 0.75f, -5e-20f };
    struct row {
        unsigned opcode;
        const char *form; /* null: plain */
        bool exponent;
    };
    const row rows[] = {
        { Kestrin::FMA_FREXPE_f32, nullptr, true },  { Kestrin::ADD_FREXPE_f32, "neg", true },
        { Kestrin::FMA_FREXPE_f32, "neg", true },    { Kestrin::FMA_FREXPE_f32, "log", true },
        { Kestrin::ADD_FREXPM_f32, "log", false },   { Kestrin::FMA_FREXPM_f32, nullptr, false },
        { Kestrin::FMA_FREXPE_f32, "sqrt", true },   { Kestrin::FMA_FREXPM_f32, "sqrt", false },
    };
    const uint64_t a = data, c = data + 4096;
    const uint32_t n = uint32_t(floats.size());
    std::vector<uint32_t> in;
    for (float f : floats)
        in.push_back(f32_bits(f));
    std::vector<uint32_t> exps[2], mants[2]; /* the sqrt form's halves */
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << zuno_sim_opcode_name(r.opcode) << " " << (r.form ? r.form : "plain"));
        code.clear();
        put_words(a, in);
        put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
        /* Modifier ids: 111 "log", 121 "neg", 161 "sqrt". */
        const unsigned id = !r.form ? 0 : !strcmp(r.form, "log") ? 111 : !strcmp(r.form, "neg") ? 121 : 161;
        const uint64_t list = id ? kestrinModifierListOf({ id }) : 0;
        unary_op(op(r.opcode, { R(6), R(4), I(0), I(int64_t(list)) }), a, c);
        write_job(n, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        const std::vector<uint32_t> out = words(c, n);
        for (uint32_t i = 0; i < n; ++i) {
            int e = 0;
            const float m = frexpf(floats[i], &e);
            const bool log = r.form && !strcmp(r.form, "log"), neg = r.form && !strcmp(r.form, "neg");
            if (r.form && !strcmp(r.form, "sqrt")) {
                (r.exponent ? exps : mants)[0].push_back(out[i]);
                continue;
            }
            const bool up = log && std::fabs(m) < 0.75f;
            const uint32_t expect = r.exponent ? uint32_t(neg ? -e : up ? e - 1 : e) : f32_bits(up ? 2 * m : m);
            EXPECT_EQ(out[i], expect) << "input " << floats[i];
        }
        zuno_sim_reset();
    }
    ASSERT_EQ(exps[0].size(), size_t(n));
    ASSERT_EQ(mants[0].size(), size_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        const int e = int(int32_t(exps[0][i]));
        const float m = bits_f32(mants[0][i]);
        EXPECT_TRUE(std::fabs(m) >= 0.25f && std::fabs(m) < 1.0f) << floats[i] << " mantissa " << m;
        EXPECT_EQ(ldexpf(m, 2 * e), floats[i]);
    }
}

/* Result clamps, a compare's and a split's source "abs", a saturating sum,
 * a 16-bit lane pick, an exponent's rounding and the scaled fused
 * multiply-add's code, from the bytes, against C. */
TEST_F(sim_clauses, set_modifiers_compute_from_their_fields)
{
    const std::vector<float> fa = { 0.25f, -0.75f, 3.0f, -5.0f, 0.0f, 1e30f, NAN, 0.5f, -1e-3f, 2.0f };
    const std::vector<float> fb = { 0.5f, 0.5f, -2.5f, 3.0f, INFINITY, 1e10f, 1.0f, -0.125f, 4.0f, -7.0f };
    const uint32_t n = uint32_t(fa.size());
    auto clamp = [](float f, unsigned id) -> float {
        if (std::isnan(f))
            return id == 71 ? -1.0f : 0.0f;
        if (id == 71)
            return f < -1.0f ? -1.0f : f > 1.0f ? 1.0f : f;
        return std::signbit(f) ? 0.0f : f > 1.0f ? 1.0f : f;
    };
    auto zero_clamp = [](float f) { return std::signbit(f) || std::isnan(f) ? 0.0f : f; };
    const uint64_t none = 0;
    /* Modifier ids: 6 "abs", 69 "clamp_0_1", 70 "clamp_0_inf", 71
     * "clamp_m1_1", 88 "ge", 94 "h1", 116 "n", 148 "round_zero", 152
     * "sat". */
    auto l = [](std::initializer_list<unsigned> ids) { return int64_t(kestrinModifierListOf(ids)); };
    struct row {
        const char *what;
        MCInst inst;
        std::function<uint32_t(float, float, uint32_t, uint32_t)> ref;
    };
    const row rows[] = {
        { "FADD clamp_0_1", op(Kestrin::FMA_FADD_f32, { R(6), R(4), I(0), R(5), I(0), I(l({ 69 })) }),
          [&](float x, float y, uint32_t, uint32_t) { return f32_bits(clamp(x + y, 69)); } },
        { "FADD clamp_m1_1", op(Kestrin::ADD_FADD_f32, { R(6), R(4), I(0), R(5), I(0), I(l({ 71 })) }),
          [&](float x, float y, uint32_t, uint32_t) { return f32_bits(clamp(x + y, 71)); } },
        { "FMUL clamp_0_inf", op(Kestrin::FMA_FMUL_f32, { R(6), R(4), I(0), R(5), I(0), I(l({ 70 })) }),
          [&](float x, float y, uint32_t, uint32_t) { return f32_bits(zero_clamp(x * y)); } },
        { "FMA clamp_0_inf",
          op(Kestrin::FMA_FMA_f32, { R(6), R(4), I(0), R(5), I(0), R(4), I(0), I(l({ 70 })) }),
          [&](float x, float y, uint32_t, uint32_t) { return f32_bits(zero_clamp(std::fma(x, y, x))); } },
        { "FMA_RSCALE n clamp_0_inf",
          op(Kestrin::FMA_FMA_RSCALE_f32,
             { R(6), R(4), I(0), R(5), I(0), I(0), I(0), I(1), I(0), I(l({ 116, 70 })) }),
          [&](float x, float y, uint32_t, uint32_t) {
              /* The zero-product form: 0 * inf is a zero. */
              const double p = (x == 0.0f || y == 0.0f) ? 0.0 : double(x) * double(y);
              return f32_bits(zero_clamp(float(p * 2.0)));
          } },
        { "FCMP abs ge",
          op(Kestrin::FMA_FCMP_f32, { R(6), R(4), I(l({ 6 })), R(5), I(0), I(l({ 88 })) }),
          [&](float x, float y, uint32_t, uint32_t) { return std::fabs(x) >= y ? 1u : 0u; } },
        { "IADD_s32 sat", op(Kestrin::ADD_IADD_s32, { R(6), R(4), I(0), R(5), I(0), I(l({ 152 })) }),
          [&](float, float, uint32_t x, uint32_t y) {
              const int64_t s = int64_t(int32_t(x)) + int64_t(int32_t(y));
              return uint32_t(int32_t(s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : s));
          } },
        { "LDEXP round_zero", op(Kestrin::FMA_LDEXP_f32, { R(6), R(4), I(0), R(5), I(0), I(l({ 148 })) }),
          [&](float x, float, uint32_t, uint32_t e) {
              /* The exact value toward zero: binary64 holds it exactly. */
              const double v = std::ldexp(double(x), int32_t(e));
              float f = float(v);
              if (std::fabs(double(f)) > std::fabs(v))
                  f = std::nextafter(f, 0.0f);
              return f32_bits(f);
          } },
    };
    const uint64_t a = data, b = data + 4096, c = data + 8192;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint32_t> x(n), y(n);
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = f32_bits(fa[i]);
            y[i] = f32_bits(fb[i]);
            if (!strcmp(r.what, "IADD_s32 sat"))
                x[i] = i % 2 ? 0x7FFFFFF0u + i : 0x80000010u - i, y[i] = i % 2 ? 0x20u * i : 0u - 0x20u * i;
            if (!strcmp(r.what, "LDEXP round_zero"))
                x[i] = f32_bits(1.0f + float(i) / 7.0f) ^ (i % 2 ? 0x80000000u : 0u), y[i] = uint32_t(-120 - 3 * int32_t(i));
        }
        code.clear();
        put_words(a, x);
        put_words(b, y);
        put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
        vector_op(r.inst, a, b, c);
        write_job(n, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
        const std::vector<uint32_t> out = words(c, n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], r.ref(bits_f32(x[i]), bits_f32(y[i]), x[i], y[i])) << "element " << i;
        zuno_sim_reset();
    }
    /* One-source rows: the mantissa of |a|, and the high 16-bit lane as a
     * float. */
    const struct {
        const char *what;
        MCInst inst;
        std::function<uint32_t(uint32_t)> ref;
    } unary[] = {
        { "FREXPM abs", op(Kestrin::ADD_FREXPM_f32, { R(6), R(4), I(l({ 6 })), I(int64_t(none)) }),
          [](uint32_t v) {
              int e;
              const float f = bits_f32(v);
              return std::isnan(f) || std::isinf(f) || f == 0.0f ? f32_bits(std::fabs(f)) : f32_bits(frexpf(std::fabs(f), &e));
          } },
        { "U16_TO_F32 h1", op(Kestrin::ADD_U16_TO_F32, { R(6), R(4), I(l({ 94 })), I(0) }),
          [](uint32_t v) { return f32_bits(float(v >> 16)); } },
    };
    for (const auto &r : unary) {
        SCOPED_TRACE(r.what);
        std::vector<uint32_t> x(n);
        for (uint32_t i = 0; i < n; ++i)
            x[i] = f32_bits(fa[i]);
        code.clear();
        put_words(a, x);
        put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
        unary_op(r.inst, a, c);
        write_job(n, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        const std::vector<uint32_t> out = words(c, n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], r.ref(x[i])) << "element " << i << " " << fa[i];
        zuno_sim_reset();
    }
}

/* The half sums, minima, maxima and compares with "abs" on either, both
 * or neither source, and the half magnitude: what the word computes
 * against C, lane by lane. "abs" on both sources of one register has no
 * encoding (equal ports): the encoder refuses it and writes nothing, and
 * the patched form (the magnitude copied first) computes the same. */
TEST_F(sim_clauses, half_sources_take_abs_as_their_word_says)
{
    /* Both signs, a subnormal and the largest half; no NaN and no zero
     * (the sign of a zero from min and max is the library's choice). */
    const std::vector<uint32_t> xs = { 0xC000BC00u, 0x3C00C400u, 0x80017BFFu, 0xFBFF3800u, 0x4200C200u, 0xB4003555u };
    const std::vector<uint32_t> ys = { 0x3C00C400u, 0xC000BC00u, 0x00010001u, 0x7BFFB800u, 0xC2004200u, 0x3555B400u };
    const uint32_t n = uint32_t(xs.size());
    const uint64_t a = data, b = data + 4096, c = data + 8192;
    auto magnitude = [](uint16_t h) { return uint16_t(h & 0x7FFF); };
    struct row {
        const char *name;
        unsigned opcode;
        std::function<uint16_t(uint16_t, uint16_t)> ref;
    };
    const row rows[] = {
        { "FMA max", Kestrin::FMA_FMAX_v2f16,
          [](uint16_t x, uint16_t y) { return half_value(x) >= half_value(y) ? x : y; } },
        { "ADD max", Kestrin::ADD_FMAX_v2f16,
          [](uint16_t x, uint16_t y) { return half_value(x) >= half_value(y) ? x : y; } },
        { "FMA min", Kestrin::FMA_FMIN_v2f16,
          [](uint16_t x, uint16_t y) { return half_value(x) <= half_value(y) ? x : y; } },
        { "ADD min", Kestrin::ADD_FMIN_v2f16,
          [](uint16_t x, uint16_t y) { return half_value(x) <= half_value(y) ? x : y; } },
        { "FMA sum", Kestrin::FMA_FADD_v2f16, [](uint16_t x, uint16_t y) { return to_half(half_value(x) + half_value(y)); } },
        { "ADD sum", Kestrin::ADD_FADD_v2f16, [](uint16_t x, uint16_t y) { return to_half(half_value(x) + half_value(y)); } },
        { "FMA lt", Kestrin::FMA_FCMP_v2f16, [](uint16_t x, uint16_t y) { return uint16_t(half_value(x) < half_value(y)); } },
        { "ADD lt", Kestrin::ADD_FCMP_v2f16, [](uint16_t x, uint16_t y) { return uint16_t(half_value(x) < half_value(y)); } },
    };
    const uint64_t abs = kestrinModifierListOf({ 6 });
    for (const row &r : rows)
        for (unsigned which = 0; which < 4; ++which) {
            SCOPED_TRACE(testing::Message() << r.name << " abs on " << (which & 1 ? "s0 " : "") << (which & 2 ? "s1" : ""));
            const bool compare = r.opcode == Kestrin::FMA_FCMP_v2f16 || r.opcode == Kestrin::ADD_FCMP_v2f16;
            const uint64_t own = compare ? kestrinModifierListOf({ 113 }) : 0; /* "lt" */
            const uint64_t l0 = which & 1 ? abs : 0, l1 = which & 2 ? abs : 0;
            code.clear();
            put_words(a, xs);
            put_words(b, ys);
            put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
            vector_op(op(r.opcode, { R(6), R(4), I(int64_t(l0)), R(5), I(int64_t(l1)), I(int64_t(own)) }), a, b, c);
            write_job(n, 1);
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
            const std::vector<uint32_t> out = words(c, n);
            for (uint32_t i = 0; i < n; ++i)
                EXPECT_EQ(out[i], lanes(xs[i], ys[i], [&](uint16_t x, uint16_t y) {
                              return r.ref(which & 1 ? magnitude(x) : x, which & 2 ? magnitude(y) : y);
                          }))
                    << "element " << i << std::hex << " " << xs[i] << " " << ys[i];
            zuno_sim_reset();

            /* One register twice: "abs" on one source runs, on both it
             * does not encode. */
            KestrinMCClause one;
            one.Header = kestrinSpecialFieldShiftedValue();
            KestrinMCTuple &t = one.addTuple();
            const MCInst same = op(r.opcode, { R(6), R(4), I(int64_t(l0)), R(4), I(int64_t(l1)), I(int64_t(own)) });
            (kestrinUnitClass(r.opcode) == 1 ? t.Fma.Inst : t.Add.Inst) = same;
            const bool encodes = !enc.encode(one).empty();
            enc.reset();
            EXPECT_EQ(encodes, which != 3) << enc.Errors;
            code.clear();
            put_words(a, xs);
            put_words(b, ys);
            put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
            if (which != 3) {
                vector_op(same, a, b, c);
            } else {
                /* What the instruction patcher makes of it: the magnitude
                 * first, then the operation reading it without "abs". */
                const MCInst copy = op(Kestrin::FMA_FABS_v2f16, { R(6), R(4), I(0), I(0) });
                const MCInst rest = op(r.opcode, { R(6), R(4), I(int64_t(l0)), R(6), I(0), I(int64_t(own)) });
                if (kestrinUnitClass(r.opcode) == 1)
                    vector_op(std::vector<unit_pair>{ { copy, {} }, { rest, {} } }, a, b, c);
                else
                    vector_op(std::vector<unit_pair>{ { copy, {} }, { {}, rest } }, a, b, c);
            }
            write_job(n, 1);
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            const std::vector<uint32_t> twice = words(c, n);
            for (uint32_t i = 0; i < n; ++i)
                EXPECT_EQ(twice[i], lanes(xs[i], xs[i], [&](uint16_t x, uint16_t y) {
                              return r.ref(which & 1 ? magnitude(x) : x, which & 2 ? magnitude(y) : y);
                          }))
                    << "element " << i << " of one register";
            zuno_sim_reset();
        }

    code.clear();
    put_words(a, xs);
    put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
    unary_op(op(Kestrin::FMA_FABS_v2f16, { R(6), R(4), I(0), I(0) }), a, c);
    write_job(n, 1);
    ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
    const std::vector<uint32_t> out = words(c, n);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(out[i], xs[i] & 0x7FFF7FFFu) << "element " << i;
}

/* The two tuples of the full 32-bit product: the low word is the 32-bit
 * product's, the high word its own row's, both of the unsigned product
 * (on a GPU that has the high-word row). */
TEST_F(sim_clauses, the_wide_multiply_words_are_the_two_halves_of_the_product)
{
    enc = EmitterHarness("kq5");
    const std::vector<uint32_t> xs = { 0xFFFFFFFFu, 0x80000000u, 0x12345678u, 0u, 1u, 0x7FFFFFFFu };
    const std::vector<uint32_t> ys = { 0xFFFFFFFFu, 2u, 0x9ABCDEF0u, 7u, 0xFFFFFFFFu, 0x80000001u };
    const uint32_t n = uint32_t(xs.size());
    const uint64_t a = data, b = data + 4096, c = data + 8192;
    for (bool high : { false, true }) {
        SCOPED_TRACE(high ? "high word" : "low word");
        code.clear();
        put_words(a, xs);
        put_words(b, ys);
        put_words(c, std::vector<uint32_t>(n, 0xDEADBEEF));
        vector_op(op(high ? Kestrin::FMA_IMULD_HI_i32 : Kestrin::FMA_IMUL_i32, { R(6), R(4), I(0), R(5), I(0), I(0) }),
                  a, b, c);
        write_job(n, 1);
        ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
        const std::vector<uint32_t> out = words(c, n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t product = uint64_t(xs[i]) * ys[i];
            EXPECT_EQ(out[i], uint32_t(high ? product >> 32 : product)) << "element " << i;
        }
        zuno_sim_reset();
    }
}

/* A dual read: one message samples two images at one coordinate, the
 * first texel (image 1, sampler 1) at the tuple's first register, the
 * second (image 0, sampler 0) at the register the word names, each in its
 * own format; a word whose second texel does not follow the first in the
 * row's tuple leaves the job unmodelled, nothing written. */
TEST_F(sim_clauses, a_dual_read_samples_two_images_into_one_tuple)
{
    const uint64_t out = data + 2048, table = data, sampler = data + 64, entries = data + 128, texels = data + 256;
    const uint32_t hi = uint32_t(out >> 32);
    /* Two 2x2 RGBA float textures of texel values 1000 * image + 10 *
     * texel + component. */
    for (uint32_t k = 0; k < 2; ++k) {
        std::vector<uint32_t> t(16);
        for (uint32_t i = 0; i < 16; ++i)
            t[i] = f32_bits(float(1000 * k + 10 * (i / 4) + i % 4));
        put_words(texels + 64 * k, t);
        uint8_t d[32] = {};
        const uint32_t word0 = 34 | 0xBF000u << 10, size = 1u | 1u << 16, mapping = 0x688 | 2u << 12;
        const uint64_t entry_at = entries + 32 * k, entry[4] = { texels + 64 * k, 32u, texels + 64 * k + 64, 32u };
        memcpy(d, &word0, 4);
        memcpy(d + 4, &size, 4);
        memcpy(d + 8, &mapping, 2);
        memcpy(d + 16, &entry_at, 8);
        ASSERT_EQ(zuno_sim_gpu_write(table + 32 * k, d, sizeof(d)), 0);
        ASSERT_EQ(zuno_sim_gpu_write(entry_at, entry, sizeof(entry)), 0);
        const uint8_t sm[32] = { 1, 0x99, 9, 0x1B }; /* clamp to edge, normalized, nearest */
        ASSERT_EQ(zuno_sim_gpu_write(sampler + 32 * k, sm, sizeof(sm)), 0);
    }
    /* Texel (1, 0) of image k, four floats or four halves (two a word). */
    auto texel = [](uint32_t k, bool halves) {
        std::vector<uint32_t> w;
        for (uint32_t c = 0; c < 4; ++c) {
            const float v = float(1000 * k + 10 + c);
            if (!halves) {
                w.push_back(f32_bits(v));
                continue;
            }
            const _Float16 h = _Float16(v);
            uint16_t bits;
            memcpy(&bits, &h, 2);
            if (c % 2)
                w.back() |= uint32_t(bits) << 16;
            else
                w.push_back(bits);
        }
        return w;
    };
    struct row {
        const char *name;
        unsigned opcode, dst; /* the row and its tuple, starting at R4 */
        bool halves[2];
        uint32_t second;      /* the register bits 12-17 name */
        bool runs;
    };
    const row rows[] = {
        { "floats and floats", Kestrin::ADD_TEXC_NOCONV_i256, Kestrin::O4, { false, false }, 8, true },
        { "halves and floats", Kestrin::ADD_TEXC_NOCONV_i192, Kestrin::S4, { true, false }, 6, true },
        { "floats and halves", Kestrin::ADD_TEXC_NOCONV_i192, Kestrin::S4, { false, true }, 8, true },
        { "halves and halves", Kestrin::ADD_TEXC_NOCONV_i128, Kestrin::Q1, { true, true }, 6, true },
        { "a gap between the texels", Kestrin::ADD_TEXC_NOCONV_i256, Kestrin::O4, { false, false }, 9, false },
        { "a tuple wider than the texels", Kestrin::ADD_TEXC_NOCONV_i256, Kestrin::O4, { true, false }, 6, false },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        code.clear();
        put_words(out, std::vector<uint32_t>(8, 7));
        textures = table;
        samplers = sampler;
        const uint32_t word = 1u | 4u | 1u << 4 | r.second << 12 | (r.halves[1] ? 0u : 4u) << 18 | 0xFu << 21 |
                              (r.halves[0] ? 0u : 4u) << 25 | 0xFu << 28;
        clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(1), I(f32_bits(0.75f)), I(0), I(0) }) },
                    { {}, op(Kestrin::ADD_MOV_i32, { R(2), I(f32_bits(0.25f)), I(0), I(0) }) },
                    { {}, op(Kestrin::ADD_MOV_i32, { R(12), I(uint32_t(out)), I(0), I(0) }) },
                    { {}, op(Kestrin::ADD_MOV_i32, { R(13), I(hi), I(0), I(0) }) },
                    { {}, op(Kestrin::ADD_MOV_i32, { R(14), I(uint32_t(out) + 16), I(0), I(0) }) } });
        clause(slot(0) | wait_on(1),
               { { {}, op(r.opcode, { EmitterHarness::reg(r.dst), R(1), I(0), R(2), I(0), I(word), I(0), I(0) }) },
                 { {}, {} } });
        clause(slot(1), { { {}, store_at(Kestrin::ADD_STORE_v4i32, EmitterHarness::reg(Kestrin::Q1), 12, 13) },
                          { {}, {} } });
        clause(EOS | wait_on(2),
               { { {}, store_at(Kestrin::ADD_STORE_v4i32, EmitterHarness::reg(Kestrin::Q2), 14, 13) }, { {}, {} } });
        write_job(1, 1);
        EXPECT_EQ(run(), r.runs ? (uint32_t)BASE_JD_EVENT_DONE : (uint32_t)ZUNO_SIM_CODE_INVALID_ENC);
        if (!r.runs) {
            EXPECT_NE(message().find("does not follow the first"), std::string::npos) << message();
            EXPECT_EQ(words(out, 8), std::vector<uint32_t>(8, 7));
            continue;
        }
        std::vector<uint32_t> want = texel(1, r.halves[0]);
        const std::vector<uint32_t> second = texel(0, r.halves[1]);
        want.insert(want.end(), second.begin(), second.end());
        want.resize(8, 0); /* registers past the tuple keep their zeros */
        EXPECT_EQ(words(out, 8), want);
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u);
        zuno_sim_reset();
    }
    textures = samplers = 0;
}

/* A varying-texture read needs a fragment's varyings: in a compute job it
 * is left unmodelled, nothing written. */
TEST_F(sim_clauses, a_varying_texture_read_outside_a_fragment_is_unmodelled)
{
    const uint64_t out = data + 2048;
    put_words(out, std::vector<uint32_t>(4, 7));
    clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(12), I(uint32_t(out)), I(0), I(0) }) },
                { {}, op(Kestrin::ADD_MOV_i32, { R(13), I(uint32_t(out >> 32)), I(0), I(0) }) } });
    clause(slot(0) | wait_on(1),
           { { {}, op(Kestrin::ADD_VAR_TEX_W_NOCONV_v4f32, { EmitterHarness::reg(Kestrin::Q1), I(0), I(0), I(1), I(0),
                                                           I(0) }) },
             { {}, {} } });
    clause(EOS | wait_on(1),
           { { {}, store_at(Kestrin::ADD_STORE_v4i32, EmitterHarness::reg(Kestrin::Q1), 12, 13) }, { {}, {} } });
    write_job(1, 1);
    EXPECT_EQ(run(), (uint32_t)ZUNO_SIM_CODE_INVALID_ENC);
    EXPECT_NE(message().find("a varying-texture read outside a fragment shader"), std::string::npos) << message();
    EXPECT_EQ(words(out, 4), std::vector<uint32_t>(4, 7));
}

/* A 2D sampled read through descriptors the test wrote: the texel the
 * sampler picks lands in the data registers; a descriptor or texel outside
 * GPU memory faults the job and one the texture unit does not model leaves
 * it unmodelled, nothing written either way. */
TEST_F(sim_clauses, sampled_reads_follow_their_descriptors)
{
    const uint64_t out = data + 2048, table = data, sampler = data + 64, entries = data + 128, texels = data + 256;
    const uint32_t hi = uint32_t(out >> 32);
    struct row {
        const char *name;
        uint64_t textures;
        uint32_t kind;
        uint64_t texel_address;
        uint32_t code; /* the job's outcome */
        const char *message;
        bool array;    /* layer 1 of a two-layer array, read through the general form */
        uint32_t layout = 2; /* linear */
        uint32_t packed = 0; /* 3: the layer, sampler and image packed in one tuple; 4: a level first;
                              * 5: a fetch's level, layer and offsets first, in the tuple the row writes */
    };
    const uint32_t DONE = BASE_JD_EVENT_DONE;
    const row rows[] = {
        { "a texel", table, 34, texels, DONE, "", false },
        { "a texel of a layer", table, 34, texels, DONE, "", true },
        { "a texture table outside memory", uint64_t(1) << 44, 34, texels, ZUNO_SIM_CODE_JOB_FAULT, "outside", false },
        { "texels outside memory", table, 34, uint64_t(1) << 44, ZUNO_SIM_CODE_JOB_FAULT, "outside", false },
        { "a cube map", table, 35, texels, ZUNO_SIM_CODE_INVALID_ENC, "kind", false },
        { "a layout of no rows or tiles", table, 34, texels, ZUNO_SIM_CODE_INVALID_ENC, "layout", false, 0 },
        /* The field has four bits: code 10 is no linear layout, though its
         * low three bits are. */
        { "a layout code above seven", table, 34, texels, ZUNO_SIM_CODE_INVALID_ENC, "layout", false, 10 },
        { "a layer, its sampler and its image in one tuple", table, 34, texels, DONE, "", true, 2, 3 },
        { "a level, a layer, a sampler and an image in one tuple", table, 34, texels, DONE, "", true, 2, 4 },
        { "a fetch's five operands in the tuple it writes", table, 34, texels, DONE, "", true, 2, 5 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        code.clear();
        /* A 2x2 RGBA float texture of texel values 10 * texel + component,
         * layer 1 100 more. */
        std::vector<uint32_t> t(32);
        for (uint32_t i = 0; i < 32; ++i)
            t[i] = f32_bits(float(100 * (i / 16) + 10 * (i / 4 % 4) + i % 4));
        put_words(texels, t);
        uint8_t d[32] = {};
        const uint32_t word0 = r.kind | 0xBF000u << 10, size = 1u | 1u << 16, mapping = 0x688 | r.layout << 12;
        memcpy(d, &word0, 4);
        memcpy(d + 4, &size, 4);
        memcpy(d + 8, &mapping, 2);
        memcpy(d + 16, &entries, 8);
        d[24] = r.array ? 1 : 0;
        ASSERT_EQ(zuno_sim_gpu_write(table, d, sizeof(d)), 0);
        const uint64_t entry[4] = { r.texel_address, 32u, r.texel_address + 64, 32u };
        ASSERT_EQ(zuno_sim_gpu_write(entries, entry, sizeof(entry)), 0);
        const uint8_t s[32] = { 1, 0x99, 9, 0x1B };  /* clamp to edge, normalized, nearest */
        ASSERT_EQ(zuno_sim_gpu_write(sampler, s, sizeof(s)), 0);
        put_words(out, std::vector<uint32_t>(2, 7));
        textures = r.textures;
        samplers = sampler;
        /* (0.75, 0.25): texel (1, 0); a fetch names it. */
        const bool fetch = r.packed == 5;
        clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(1), I(fetch ? 1 : f32_bits(0.75f)), I(0), I(0) }) },
                    { {}, op(Kestrin::ADD_MOV_i32, { R(2), I(fetch ? 0 : f32_bits(0.25f)), I(0), I(0) }) } });
        /* The fetch's level 0, layer 1, offsets 0, sampler 0 and image 0
         * in R4..R8, where its texel comes back. */
        if (fetch)
            clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(4), I(0), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(5), I(1), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(6), I(0), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(7), I(0), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(8), I(0), I(0), I(0) }) } });
        /* The packed operands from R12 on: the level 0 (8.8 fixed point)
         * when there is one, the layer 1, sampler 0 and image 0. */
        if (r.packed && !fetch) {
            const uint32_t layer = r.packed == 4 ? 13 : 12;
            clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(12), I(0), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(13), I(0), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(14), I(0), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(15), I(0), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(layer), I(1), I(0), I(0) }) } });
        }
        /* The general form's word: image and sampler 0 (in the word, or
         * both operands: mode 0xF), a level-0 or explicit-level sample of a
         * 2D array to four floats. */
        const uint32_t lod = r.packed == 4 ? 4u : fetch ? 1u : 6u, mode = r.packed ? 0xFu : 0xCu;
        const uint32_t word = mode | (fetch ? 6u : 7u) << 12 | uint32_t(fetch) << 15 | 1u << 17 | 2u << 18 |
                              lod << 20 | 4u << 24 | 0xFu << 28;
        const MCInst texs =
            fetch ? op(Kestrin::ADD_TEXC_ARG_NOCONV_i160, { EmitterHarness::reg(Kestrin::QUI4), R(1), I(0), R(2), I(0),
                                                            I(word), I(0), EmitterHarness::reg(Kestrin::QUI4), I(0),
                                                            I(0) })
            : r.packed == 3 ? op(Kestrin::ADD_TEXC_ARG_NOCONV_i96, { EmitterHarness::reg(Kestrin::P2), R(1), I(0), R(2),
                                                                   I(0), I(word), I(0),
                                                                   EmitterHarness::reg(Kestrin::P6), I(0), I(0) })
            : r.packed == 4 ? op(Kestrin::ADD_TEXC_ARG_NOCONV_i128, { EmitterHarness::reg(Kestrin::Q1), R(1), I(0), R(2),
                                                                      I(0), I(word), I(0),
                                                                      EmitterHarness::reg(Kestrin::Q3), I(0), I(0) })
            : r.array ? op(Kestrin::ADD_TEXC_ARG_NOCONV_i128, { EmitterHarness::reg(Kestrin::Q1), R(1), I(0), R(2), I(0),
                                                                I(word), I(0), I(1), I(0), I(0) })
                      : op(Kestrin::ADD_TEXS_2D_NOLOD_v4f32, { EmitterHarness::reg(Kestrin::Q1), R(1), I(0), R(2), I(0),
                                                               I(0), I(0), I(0), I(0), I(0) });
        clause(slot(0) | wait_on(1),
               { { {}, texs }, { {}, op(Kestrin::ADD_MOV_i32, { R(8), I(uint32_t(out)), I(0), I(0) }) } });
        clause(slot(1), { { {}, store(4, 8, hi) },
                                       { {}, op(Kestrin::ADD_MOV_i32, { R(9), I(uint32_t(out) + 4), I(0), I(0) }) } });
        /* The three-word row gives the first three components. */
        const unsigned last = r.packed == 3 ? 6 : 7;
        clause(EOS | wait_on(2), { { {}, store(last, 9, hi) }, { {}, {} } });
        write_job(1, 1);
        EXPECT_EQ(run(), r.code);
        EXPECT_NE(message().find(r.message), std::string::npos) << message();
        const bool ran = r.code == (uint32_t)BASE_JD_EVENT_DONE;
        const float layer = r.array ? 100.0f : 0.0f;
        const std::vector<uint32_t> texel = { f32_bits(layer + 10.0f), f32_bits(layer + 10.0f + float(last - 4)) },
                                    none(2, 7);
        EXPECT_EQ(words(out, 2), ran ? texel : none);
    }
    textures = samplers = 0;
}

/* A sampled read takes its coordinates and its layer through the
 * temporaries of the tuple before, as a load takes its address: each row
 * reads texel (1, 0) at (0.75, 0.25), and layer 1 of an array, only when
 * the temporaries carry what the tuple before copied into them, in both
 * timing modes. */
TEST_F(sim_clauses, a_sampled_read_reads_its_sources_through_the_temporaries_of_the_tuple_before)
{
    const uint64_t out = data + 2048, table = data, sampler = data + 64, entries = data + 128, texels = data + 256;
    const uint32_t hi = uint32_t(out >> 32);
    struct row {
        const char *name;
        bool s, t, layer; /* each through a temporary: s the FMA one, t and the layer the ADD one */
        bool general;     /* the general form, sampling layer 1 of a two-layer array */
    };
    const row rows[] = {
        { "a short read's s through the FMA temporary", true, false, false, false },
        { "a short read's t through the ADD temporary", false, true, false, false },
        { "a short read's s and t through one each", true, true, false, false },
        { "a general read's s and t through one each", true, true, false, true },
        { "a general read's s and its layer through one each", true, false, true, true },
    };
    /* A 2x2 RGBA float texture of texel values 10 * texel + component,
     * layer 1 100 more. */
    std::vector<uint32_t> t(32);
    for (uint32_t i = 0; i < 32; ++i)
        t[i] = f32_bits(float(100 * (i / 16) + 10 * (i / 4 % 4) + i % 4));
    const uint32_t word0 = 34 | 0xBF000u << 10, size = 1u | 1u << 16, mapping = 0x688 | 2u << 12;
    const uint64_t entry[4] = { texels, 32u, texels + 64, 32u };
    const uint8_t s[32] = { 1, 0x99, 9, 0x1B }; /* clamp to edge, normalized, nearest */
    const uint32_t word = 0xCu | 7u << 12 | 1u << 17 | 2u << 18 | 6u << 20 | 4u << 24 | 0xFu << 28;
    const MCOperand T0 = EmitterHarness::reg(Kestrin::T0), T1 = EmitterHarness::reg(Kestrin::T1);
    for (const int strict : { 1, 0 })
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (strict ? " strict" : " relaxed"));
            code.clear();
            zuno_sim_set_strict_timing(strict);
            put_words(texels, t);
            uint8_t d[32] = {};
            memcpy(d, &word0, 4);
            memcpy(d + 4, &size, 4);
            memcpy(d + 8, &mapping, 2);
            memcpy(d + 16, &entries, 8);
            d[24] = r.general ? 1 : 0;
            ASSERT_EQ(zuno_sim_gpu_write(table, d, sizeof(d)), 0);
            ASSERT_EQ(zuno_sim_gpu_write(entries, entry, sizeof(entry)), 0);
            ASSERT_EQ(zuno_sim_gpu_write(sampler, s, sizeof(s)), 0);
            put_words(out, std::vector<uint32_t>(2, 7));
            textures = table;
            samplers = sampler;
            /* The coordinates and the layer in R10..R12: a read through
             * no temporary names them there. */
            clause(0, { { {}, op(Kestrin::ADD_MOV_i32, { R(10), I(f32_bits(0.75f)), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(11), I(f32_bits(0.25f)), I(0), I(0) }) },
                        { {}, op(Kestrin::ADD_MOV_i32, { R(12), I(1), I(0), I(0) }) } });
            unit_pair before{ {}, {} };
            if (r.s)
                before.fma = op(Kestrin::FMA_MOV_i32, { R(20), R(10), I(0), I(1) });
            if (r.t || r.layer)
                before.add = op(Kestrin::ADD_MOV_i32, { R(21), R(r.t ? 11 : 12), I(0), I(2) });
            const MCOperand sc = r.s ? T0 : R(10), tc = r.t ? T1 : R(11);
            const MCInst texs =
                r.general ? op(Kestrin::ADD_TEXC_ARG_NOCONV_i128, { EmitterHarness::reg(Kestrin::Q1), sc, I(0), tc, I(0),
                                                                    I(word), I(0), r.layer ? T1 : I(1), I(0), I(0) })
                          : op(Kestrin::ADD_TEXS_2D_NOLOD_v4f32, { EmitterHarness::reg(Kestrin::Q1), sc, I(0), tc, I(0),
                                                                   I(0), I(0), I(0), I(0), I(0) });
            clause(slot(0) | wait_on(1),
                   { before, { {}, texs }, { {}, op(Kestrin::ADD_MOV_i32, { R(8), I(uint32_t(out)), I(0), I(0) }) } });
            clause(slot(1), { { {}, store(4, 8, hi) },
                              { {}, op(Kestrin::ADD_MOV_i32, { R(9), I(uint32_t(out) + 4), I(0), I(0) }) } });
            clause(EOS | wait_on(2), { { {}, store(7, 9, hi) }, { {}, {} } });
            write_job(1, 1);
            ASSERT_EQ(run(), (uint32_t)BASE_JD_EVENT_DONE) << message();
            const float layer = r.general ? 100.0f : 0.0f;
            EXPECT_EQ(words(out, 2), (std::vector<uint32_t>{ f32_bits(layer + 10.0f), f32_bits(layer + 13.0f) }));
            zuno_sim_reset();
        }
    textures = samplers = 0;
}
