/* The encoder against the simulator's clause decoder: seeded random clauses
 * encode, decode to the same instructions, registers and constants, and
 * re-encode from what was decoded to the same bytes. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <llvm/MC/MCInstrInfo.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_asm_backend.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/tests/decoder_test_util.h"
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

/* A PC-relative constant (the low word of an address, or its high word,
 * which takes the low word as its companion) reads as the clause's address
 * plus the offset, carries across the words included; the marks are not
 * part of the value. */
TEST_F(ClauseRoundTrip, pc_relative_constants_read_the_clause_address_plus_their_offset)
{
    const uint64_t address = 0x00007f30fffff000ull;
    const int64_t offsets[] = { 0x1230, -0x40, 0x5b9e0, 0x60 };
    for (const int64_t offset : offsets)
        for (const unsigned kind : { 2u, 3u }) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << (kind == 3 ? " high word" : " low word"));
            reset();
            KestrinMCClause c;
            KestrinMCTuple &tuple = c.addTuple();
            /* A label `offset` bytes from the clause, resolved as the
             * streamer resolves labels of its code. */
            const MCExpr *label = MCSymbolRefExpr::create(Ctx->createTempSymbol(), *Ctx);
            const MCExpr *e = KestrinMCExpr::create(label, 0, kind, *Ctx);
            tuple.Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R1), MCOperand::createExpr(e), imm(0), imm(0) });
            SmallVector<MCFixup, 8> fixups;
            std::string bytes = encode(c, &fixups);
            ASSERT_FALSE(bytes.empty()) << Errors;
            ASSERT_FALSE(fixups.empty());
            for (const MCFixup &f : fixups) {
                std::string why;
                ASSERT_TRUE(kestrinPatchFixup(unsigned(f.getKind()), false, f.getOffset(), uint64_t(offset),
                                              reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size(), why))
                    << why;
            }
            zuno_sim_clause d;
            std::string error;
            ASSERT_TRUE(zuno_sim_decode_clause(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), d, error))
                << error;
            const zuno_sim_source s = zuno_sim_resolve_source(d, 0, 0, zuno_sim_selector(d.tuples[0].fma_word, 0));
            ASSERT_EQ(s.kind, 1u) << zuno_sim_print_clause(d);
            uint64_t v = 0;
            ASSERT_TRUE(zuno_sim_constant_value(d, address, 0, s.half, v));
            const uint64_t target = address + uint64_t(offset);
            EXPECT_EQ(v, kind == 3 ? target >> 32 : uint32_t(target)) << zuno_sim_print_clause(d);
        }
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
