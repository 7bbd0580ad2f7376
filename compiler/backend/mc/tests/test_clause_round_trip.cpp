/* The encoder against the simulator's clause decoder: seeded random clauses
 * encode, decode to the same instructions, registers and constants, and
 * re-encode from what was decoded to the same bytes. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <llvm/CodeGen/MachineOperand.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/MCInstrInfo.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_asm_backend.h"
#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/tests/decoder_test_util.h"
#include "compiler/backend/sched/zuno_backend_postra.h"
#include "platform/sim/zuno_sim_clause.h"

using namespace llvm;

namespace {

uint64_t test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s ? strtoull(s, nullptr, 0) : std::random_device{}();
}

struct Generator {
    std::mt19937_64 Rng;
    explicit Generator(uint64_t Seed) : Rng(Seed) {}
    unsigned below(unsigned N) { return unsigned(Rng() % N); }
    bool chance(unsigned Percent) { return below(100) < Percent; }
};

} // namespace

class ClauseRoundTrip : public EmitterTest {
protected:
    /* A random legal clause: per tuple at most two distinct source
     * registers and one constant, every destination a fresh register that
     * nothing reads, no destination in the last tuple's ADD unit. */
    KestrinMCClause random_clause(Generator &G)
    {
        KestrinMCClause c;
        const bool is64 = G.chance(50);
        if (is64)
            c.Header |= 15ull << 35;
        c.Header |= uint64_t(G.below(1 << 10)) << 20 & ((1ull << 35) - 1);
        const unsigned n = 1 + G.below(8);
        unsigned nextWrite = 0;
        unsigned constantTuples = 0;
        for (unsigned t = 0; t < n; ++t) {
            KestrinMCTuple &tuple = c.addTuple();
            /* The tuple's source registers and its constant. */
            std::vector<MCOperand> regs;
            std::set<unsigned> taken;
            const unsigned count = G.below(3);
            while (regs.size() < count) {
                if (is64 && G.chance(50)) {
                    const unsigned d = G.below(16);
                    if (taken.count(d))
                        continue;
                    taken.insert(d);
                    regs.push_back(reg(Kestrin::D0 + d));
                } else {
                    const unsigned r = G.below(32);
                    if (taken.count(is64 ? r / 2 + 100 * (r & 1) : r))
                        continue;
                    taken.insert(is64 ? r / 2 + 100 * (r & 1) : r);
                    regs.push_back(reg(Kestrin::R0 + r));
                }
            }
            const bool withConstant = constantTuples < 3 && G.chance(40);
            constantTuples += withConstant;
            const uint64_t value = is64 ? G.Rng() : uint32_t(G.Rng());
            const MCOperand constant = imm(int64_t(G.chance(10) ? 0 : value));
            bool constantUsed = false;
            auto source = [&](bool Wide) {
                /* Registers of the operation's width only. */
                std::vector<MCOperand> fit;
                for (const MCOperand &r : regs)
                    if (!is64 || (r.getReg() >= Kestrin::D0 && r.getReg() <= Kestrin::D31) == Wide)
                        fit.push_back(r);
                if (withConstant && (!constantUsed || G.chance(30) || fit.empty())) {
                    constantUsed = true;
                    return constant;
                }
                if (fit.empty()) {
                    constantUsed = withConstant;
                    return withConstant ? constant : imm(0);
                }
                return fit[G.below(unsigned(fit.size()))];
            };
            auto dest = [&](bool Wide) {
                const unsigned r = 16 + nextWrite++;
                return is64 ? (Wide ? reg(Kestrin::D0 + r) : reg(Kestrin::R0 + 2 * r + G.below(2)))
                            : reg(Kestrin::R0 + 32 + r - 16);
            };
            if (nextWrite < 14 && G.chance(75)) {
                const bool wide = is64 && G.chance(50);
                tuple.Fma.Inst = inst(wide ? Kestrin::FMA_IADD_i64 : Kestrin::FMA_IADD_i32,
                                      { dest(wide), source(wide), imm(0), source(wide), imm(0), imm(0) });
            }
            if (t + 1 < n && nextWrite < 14 && G.chance(60)) {
                const bool wide = is64 && G.chance(50);
                if (G.chance(50))
                    tuple.Add.Inst = inst(wide ? Kestrin::ADD_IADD_i64 : Kestrin::ADD_IADD_i32,
                                          { dest(wide), source(wide), imm(0), source(wide), imm(0), imm(0) });
                else if (wide || !is64)
                    /* A 32-bit move in a 64-bit clause has its 64-bit twin's
                     * bits, and reads back as that. */
                    tuple.Add.Inst = inst(wide ? Kestrin::ADD_MOV_i64 : Kestrin::ADD_MOV_i32,
                                          { dest(wide), source(wide), imm(0), imm(0) });
            }
        }
        return c;
    }

};

TEST_F(ClauseRoundTrip, random_clauses_decode_and_re_encode_to_the_same_bytes)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    Generator g(seed);
    unsigned encoded = 0;
    for (unsigned trial = 0; trial < 3000; ++trial) {
        reset();
        const KestrinMCClause c = random_clause(g);
        const std::string bytes = encode(c);
        if (bytes.empty()) {
            /* Only a clause over the constant limits may be refused. */
            ASSERT_NE(Errors.find("Too many constants"), std::string::npos) << "trial " << trial << ": " << Errors;
            continue;
        }
        ++encoded;
        zuno_sim_clause d;
        std::string error;
        ASSERT_TRUE(zuno_sim_decode_clause(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), d, error))
            << "trial " << trial << ": " << error;
        ASSERT_EQ(d.quadwords * 16, bytes.size()) << "trial " << trial;
        ASSERT_EQ(d.tuple_count, c.Tuples.size()) << "trial " << trial;
        ASSERT_EQ(d.header, c.Header & ((1ull << 45) - 1)) << "trial " << trial;
        for (unsigned t = 0; t < d.tuple_count; ++t) {
            ASSERT_EQ(d.tuples[t].fma_opcode, c.Tuples[t].Fma.Inst.getOpcode()) << "trial " << trial << " T" << t;
            ASSERT_EQ(d.tuples[t].add_opcode, c.Tuples[t].Add.Inst.getOpcode()) << "trial " << trial << " T" << t;
        }
        KestrinMCClause again;
        std::string why;
        ASSERT_TRUE(kestrin_rebuild_clause(*TM->getMCInstrInfo(), d, again, why)) << "trial " << trial << ": " << why << "\n" << zuno_sim_print_clause(d);
        /* The decoded operands are the original ones. */
        for (unsigned t = 0; t < d.tuple_count; ++t)
            for (unsigned u = 0; u < 2; ++u) {
                const MCInst &a = c.Tuples[t].unit(u).Inst, &b = again.Tuples[t].unit(u).Inst;
                ASSERT_EQ(a.getNumOperands(), b.getNumOperands());
                for (unsigned i = 0; i < a.getNumOperands(); ++i) {
                    const MCOperand &x = a.getOperand(i), &y = b.getOperand(i);
                    ASSERT_EQ(x.isReg(), y.isReg()) << "trial " << trial << " T" << t << " unit " << u << " op " << i
                                                    << "\n" << zuno_sim_print_clause(d);
                    if (x.isReg())
                        ASSERT_EQ(x.getReg(), y.getReg()) << "trial " << trial << " T" << t << " unit " << u
                                                          << " op " << i << "\n" << zuno_sim_print_clause(d);
                    else
                        ASSERT_EQ(uint64_t(x.getImm()), uint64_t(y.getImm()))
                            << "trial " << trial << " T" << t << " unit " << u << " op " << i << "\n"
                            << zuno_sim_print_clause(d);
                }
            }
        ASSERT_EQ(encode(again), bytes) << "trial " << trial;
    }
    EXPECT_GT(encoded, 2000u);
}

/* A label `Offset` bytes from the clause, resolved as the streamer
 * resolves labels of its code. */
struct Label {
    const MCSymbol *Symbol;
    int64_t Offset;
};

/* A tuple's FMA MOV reads a literal (Kind 0), the low (2) or high (3)
 * word of a label's address, or (6) a label's offset from the clause, which
 * the link writes unmarked, as it writes branch targets. */
struct Read {
    unsigned Kind;
    unsigned Label;
    uint32_t Literal;
};

class PCRelativeRoundTrip : public ClauseRoundTrip {
protected:
    static constexpr uint64_t Address = 0x00007f30fffff000ull;

    /* A unit's source: a literal, a word of a label's address, or (Kind 4)
     * a uniform, which reads no clause constant. */
    MCOperand source(const std::vector<Label> &Labels, const Read &R)
    {
        if (R.Kind == 0)
            return imm(R.Literal);
        if (R.Kind == 4)
            return MCOperand::createExpr(
                MCSymbolRefExpr::create(Ctx->getOrCreateSymbol("u" + std::to_string(R.Label)), *Ctx));
        if (R.Kind == 6)
            return MCOperand::createExpr(MCSymbolRefExpr::create(Labels[R.Label].Symbol, *Ctx));
        return MCOperand::createExpr(
            KestrinMCExpr::create(MCSymbolRefExpr::create(Labels[R.Label].Symbol, *Ctx), 0, R.Kind, *Ctx));
    }

    /* Encodes C, patches its fixups with the labels' offsets and decodes it;
     * false with nothing decoded when the encoder refuses the clause. */
    bool encode_and_decode(const KestrinMCClause &C, const std::vector<Label> &Labels, zuno_sim_clause &D)
    {
        SmallVector<MCFixup, 8> fixups;
        std::string bytes = encode(C, &fixups);
        if (bytes.empty())
            return false;
        for (const MCFixup &f : fixups) {
            const MCExpr *e = f.getValue();
            if (const auto *k = dyn_cast<KestrinMCExpr>(e))
                e = k->getInner();
            const auto *ref = dyn_cast<MCSymbolRefExpr>(e);
            EXPECT_TRUE(ref);
            const auto label = std::find_if(Labels.begin(), Labels.end(),
                                            [&](const Label &l) { return ref && l.Symbol == &ref->getSymbol(); });
            EXPECT_NE(label, Labels.end());
            if (label == Labels.end())
                return false;
            std::string why;
            EXPECT_TRUE(kestrinPatchFixup(unsigned(f.getKind()), false, f.getOffset(), uint64_t(label->Offset),
                                          reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size(), why))
                << why;
        }
        std::string error;
        EXPECT_TRUE(zuno_sim_decode_clause(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), D, error))
            << error;
        return error.empty();
    }

    /* The value unit U of tuple T reads through its first source. */
    void expect_read(const zuno_sim_clause &D, unsigned T, unsigned U, const std::vector<Label> &Labels,
                     const Read &R)
    {
        const zuno_sim_tuple &tuple = D.tuples[T];
        const zuno_sim_source s = zuno_sim_resolve_source(D, T, U, zuno_sim_selector(U ? tuple.add_word : tuple.fma_word, 0));
        if (R.Kind == 4) {
            EXPECT_NE(s.kind, 1u) << "T" << T << " unit " << U << "\n" << zuno_sim_print_clause(D);
            return;
        }
        ASSERT_EQ(s.kind, 1u) << "T" << T << " unit " << U << "\n" << zuno_sim_print_clause(D);
        uint64_t v = 0;
        ASSERT_TRUE(zuno_sim_constant_value(D, Address, T, s.half, v));
        const uint64_t target = Address + uint64_t(Labels[R.Label].Offset);
        const uint64_t want = R.Kind == 0   ? R.Literal
                              : R.Kind == 6 ? uint32_t(Labels[R.Label].Offset)
                              : R.Kind == 3 ? target >> 32
                                            : uint32_t(target);
        EXPECT_EQ(v, want) << "T" << T << " unit " << U << "\n" << zuno_sim_print_clause(D);
    }

    /* One MOV a tuple, each reading its value back. */
    void check(const std::vector<Label> &Labels, const std::vector<Read> &Reads)
    {
        KestrinMCClause c;
        for (const Read &r : Reads)
            c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R1), source(Labels, r), imm(0), imm(0) });
        zuno_sim_clause d;
        ASSERT_TRUE(encode_and_decode(c, Labels, d)) << Errors;
        for (unsigned t = 0; t < Reads.size(); ++t)
            expect_read(d, t, 0, Labels, Reads[t]);
    }

    std::vector<Label> labels(std::initializer_list<int64_t> Offsets)
    {
        std::vector<Label> out;
        for (const int64_t o : Offsets)
            out.push_back({ Ctx->createTempSymbol(), o });
        return out;
    }
};

/* A PC-relative constant (the low word of an address, or its high word,
 * which takes the low word as its companion) reads as the clause's address
 * plus the offset, carries across the words included; the marks are not
 * part of the value. */
TEST_F(PCRelativeRoundTrip, pc_relative_constants_read_the_clause_address_plus_their_offset)
{
    for (const int64_t offset : { int64_t(0x1230), int64_t(-0x40), int64_t(0x5b9e0), int64_t(0x60) })
        for (const unsigned kind : { 2u, 3u }) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << (kind == 3 ? " high word" : " low word"));
            reset();
            check(labels({ offset }), { { kind, 0, 0 } });
        }
}

/* The two words of one address read by different tuples, beside literals
 * and a second address, in clauses of every tuple count: every tuple reads
 * its own value back. */
TEST_F(PCRelativeRoundTrip, addresses_beside_other_constants_read_back_right)
{
    const Read lo{ 2, 0, 0 }, hi{ 3, 0, 0 }, lo2{ 2, 1, 0 }, hi2{ 3, 1, 0 };
    auto lit = [](uint32_t V) { return Read{ 0, 0, V }; };
    const struct {
        const char *Name;
        std::vector<Read> Reads;
    } cases[] = {
        { "low word, then high word", { lo, hi } },
        { "high word, then low word", { hi, lo } },
        { "low and high word beside literals", { lo, hi, lit(0x12345678), lit(0x9abcdef0) } },
        { "literals around the two words", { lit(0x12345678), lo, lit(0xfedcba98), hi, lit(0x0badf00d) } },
        { "embedded slot of three tuples", { lit(0x12345678), lo, hi } },
        { "embedded slot of six tuples", { lo, lit(0x12345678), lit(0x9abcdef0), hi, lit(0xf0000001), lit(7) } },
        { "a low word alone beside literals", { lit(0xa0000000), lo, lit(0x70000000), lit(0x12345678) } },
        { "two addresses", { lo, hi2, lit(0x12345678), lo2, hi } },
        { "two addresses in eight tuples",
          { lit(0x80000000), lo, lit(0x12345678), hi2, lit(0x9abcdef0), lo2, hi, lit(0x40000000) } },
    };
    for (const auto &c : cases)
        for (const int64_t offset : { int64_t(0x1230), int64_t(-0x40) }) {
            SCOPED_TRACE(testing::Message() << c.Name << ", offset " << offset);
            reset();
            check(labels({ offset, offset + 0x2000 }), c.Reads);
        }
}

/* A whole address and a tuple reading another address's low word beside a
 * literal: the second slot's high half only is PC-relative, which no order
 * of the one quadword marks, so the clause is refused, never encoded to
 * read a raw offset. */
TEST_F(PCRelativeRoundTrip, a_whole_address_beside_a_high_half_address_is_refused)
{
    const std::vector<Label> l = labels({ 0x1230, 0x3230 });
    auto word = [&](unsigned Label, unsigned Kind) {
        return MCOperand::createExpr(
            KestrinMCExpr::create(MCSymbolRefExpr::create(l[Label].Symbol, *Ctx), 0, Kind, *Ctx));
    };
    KestrinMCClause c;
    KestrinMCTuple &t = c.addTuple();
    t.Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R2), word(1, 2), imm(0), imm(0) });
    t.Add.Inst = inst(Kestrin::ADD_MOV_i32, { reg(Kestrin::R3), imm(0x12345678), imm(0), imm(0) });
    c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R1), word(0, 3), imm(0), imm(0) });
    EXPECT_TRUE(encode(c).empty());
    EXPECT_NE(Errors.find("Too many constants requiring PC-relative modification in clause"), std::string::npos)
        << Errors;
}

/* Seeded random 32-bit clauses of MOVs in both units reading literals,
 * words of three addresses, their unmarked offsets and uniforms: every clause the encoder accepts
 * reads back each unit's value. */
TEST_F(PCRelativeRoundTrip, random_mixes_of_addresses_literals_and_uniforms_read_back_right)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    Generator g(seed);
    unsigned encoded = 0;
    static const uint32_t tops[] = { 0x00000000, 0x10000000, 0x70000000, 0x80000000, 0xf0000000 };
    for (unsigned trial = 0; trial < 2000 && !HasFailure(); ++trial) {
        reset();
        const std::vector<Label> l = labels({ int64_t(g.below(1 << 20)) * 16 - (1 << 16), -0x40, 0x7ffff0 });
        auto read = [&]() {
            const unsigned k = g.below(11);
            if (k < 4)
                return Read{ 0, 0, tops[g.below(5)] | (uint32_t(g.Rng()) & 0x0fffffff) };
            if (k < 9)
                return Read{ k < 7 ? 2u : 3u, g.below(3), 0 };
            if (k == 10)
                return Read{ 6, g.below(3), 0 };
            return Read{ 4, g.below(8), 0 };
        };
        KestrinMCClause c;
        const unsigned n = 1 + g.below(8);
        std::vector<std::pair<Read, Read>> reads;
        for (unsigned t = 0; t < n; ++t) {
            Read f = read(), a = g.chance(50) && t + 1 < n ? read() : Read{ 5, 0, 0 };
            /* A uniform tuple reads nothing else. */
            if (f.Kind == 4 && a.Kind != 5)
                a = f;
            if (a.Kind == 4 && f.Kind != 4)
                a = Read{ 5, 0, 0 };
            KestrinMCTuple &tuple = c.addTuple();
            tuple.Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R0 + 2 * t), source(l, f), imm(0), imm(0) });
            if (a.Kind != 5)
                tuple.Add.Inst =
                    inst(Kestrin::ADD_MOV_i32, { reg(Kestrin::R0 + 2 * t + 1), source(l, a), imm(0), imm(0) });
            reads.push_back({ f, a });
        }
        zuno_sim_clause d;
        if (!encode_and_decode(c, l, d)) {
            /* Only limits of the constant slots may refuse a clause. */
            ASSERT_TRUE(Errors.find("Too many constants") != std::string::npos ||
                        Errors.find("Two constants of the tuple") != std::string::npos ||
                        Errors.find("needs the low word") != std::string::npos)
                << "trial " << trial << ": " << Errors;
            continue;
        }
        ++encoded;
        for (unsigned t = 0; t < n; ++t) {
            SCOPED_TRACE(testing::Message() << "trial " << trial);
            expect_read(d, t, 0, l, reads[t].first);
            if (reads[t].second.Kind != 5)
                expect_read(d, t, 1, l, reads[t].second);
        }
    }
    EXPECT_GT(encoded, 500u);
}

/* The clause former's packer counts a clause's constant slots from the
 * operands as the scheduler sees them (a global's words); the encoder lays
 * out the same reads from their lowered expressions. Seeded random 32-bit
 * clauses of MOVs: a clause the encoder holds the packer never counts over
 * its capacity (it would split it), and reads back each value; a clause the
 * packer lets through the encoder refuses only for the pc-relative marks of
 * its quadwords, which the packer does not model. */
TEST_F(PCRelativeRoundTrip, the_packer_counts_the_slots_the_encoder_lays_out)
{
    LLVMContext context;
    Module module("constants", context);
    Type *i32 = Type::getInt32Ty(context);
    std::vector<const GlobalValue *> globals;
    for (unsigned i = 0; i < 3; ++i)
        globals.push_back(new GlobalVariable(module, i32, false, GlobalValue::ExternalLinkage,
                                             ConstantInt::get(i32, 1), "g" + std::to_string(i)));
    /* What the former collects for a read: a high word brings its low
     * word. */
    auto former_values = [&](const Read &R) {
        KestrinConstantSlotList list;
        if (R.Kind == 0)
            list.push_back(KestrinConstantValue::fromOperand(MachineOperand::CreateImm(R.Literal)));
        if (R.Kind == 3)
            list.push_back(KestrinConstantValue::fromOperand(MachineOperand::CreateGA(globals[R.Label], 0, 2)));
        if (R.Kind == 2 || R.Kind == 3)
            list.push_back(KestrinConstantValue::fromOperand(MachineOperand::CreateGA(globals[R.Label], 0, 1)));
        return list;
    };
    const uint64_t seed = test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    Generator g(seed);
    static const uint32_t tops[] = { 0x00000000, 0x10000000, 0x70000000, 0x80000000, 0xf0000000 };
    const Read lo{ 2, 0, 0 }, hi{ 3, 0, 0 }, hi2{ 3, 1, 0 };
    /* Every word of one address in one slot, however many tuples read it. */
    const std::vector<std::vector<Read>> fixed = {
        { lo, hi, lo, hi, lo, hi, lo },
        { hi, { 0, 0, 0x12345678 }, lo, hi2, { 0, 0, 0x9abcdef0 }, lo },
    };
    unsigned encoded = 0;
    for (unsigned trial = 0; trial < 3000 && !HasFailure(); ++trial) {
        reset();
        const std::vector<Label> l = labels({ 0x1230, -0x40, 0x5000 });
        std::vector<Read> reads;
        if (trial < fixed.size()) {
            reads = fixed[trial];
        } else {
            for (unsigned t = 0, n = 1 + g.below(8); t < n; ++t) {
                const unsigned k = g.below(10);
                reads.push_back(k < 4 ? Read{ 0, 0, tops[g.below(5)] | (uint32_t(g.Rng()) & 0x0fffffff) }
                                      : Read{ k < 7 ? 2u : 3u, g.below(3), 0 });
            }
        }
        const unsigned n = unsigned(reads.size());
        KestrinClauseConstants former;
        bool refused = false;
        KestrinMCClause c;
        for (const Read &r : reads) {
            c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R1), source(l, r), imm(0), imm(0) });
            KestrinClauseConstantState::addGroup(former, nullptr, former_values(r), 0);
            refused |= !KestrinClauseConstantState::solvePending(former);
        }
        const uint32_t used = uint32_t(KestrinClauseConstantState::countSlots(former));
        KestrinClauseConstantState::destroy(former);
        const bool fits = !refused && used <= kestrinClauseConstantCapacity(n);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << n << " tuples, the packer counts " << used
                                        << " slots");
        zuno_sim_clause d;
        if (!encode_and_decode(c, l, d)) {
            if (fits) {
                EXPECT_NE(Errors.find("Too many constants requiring PC-relative modification"), std::string::npos)
                    << Errors;
            }
            continue;
        }
        ++encoded;
        EXPECT_TRUE(fits);
        for (unsigned t = 0; t < n; ++t)
            expect_read(d, t, 0, l, reads[t]);
    }
    EXPECT_GT(encoded, 1000u);
}

TEST(sim_clause_decoder, refuses_bytes_that_are_no_clause)
{
    zuno_sim_clause d;
    std::string error;
    const uint8_t empty[16] = {};
    EXPECT_TRUE(zuno_sim_decode_clause(empty, 16, d, error));
    EXPECT_EQ(d.tuple_count, 0u);
    EXPECT_FALSE(zuno_sim_decode_clause(empty, 15, d, error));
    uint8_t bad[32] = { 0x28 };
    EXPECT_FALSE(zuno_sim_decode_clause(bad, 16, d, error)) << "a second quadword past the end";
    EXPECT_FALSE(zuno_sim_decode_clause(bad, 32, d, error)) << "quadword 1's tag";
    EXPECT_NE(error.find("quadword 1"), std::string::npos);
}
