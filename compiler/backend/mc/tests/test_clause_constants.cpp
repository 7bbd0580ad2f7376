/* The code emitter's clause constants: the objects' rules, which halves a
 * value may take, and the layout of a 32-bit clause's constants against
 * the clause former's packer over the same values (seeded). */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include <llvm/MC/MCExpr.h>

#include "compiler/backend/mc/src/zuno_backend_clause_encoder.h"
#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "platform/sim/zuno_sim_clause.h"

using namespace llvm;

namespace {

using EV = KestrinEncodedValue;
using Tuples = SmallVector<SmallVector<std::unique_ptr<KestrinClauseConstant>, 2>, 8>;

/* A single constant read by one operand of tuple T. */
std::unique_ptr<KestrinClauseConstant> single(const EV &V, unsigned T, unsigned Operand = 3)
{
    auto c = std::make_unique<KestrinClauseConstant>();
    c->Lo = V;
    c->LoUses.push_back({ { uint8_t(T), 0, uint8_t(Operand) }, V });
    return c;
}

struct Harness : EmitterHarness {
    EV expr(const char *Symbol, unsigned WordSelect, unsigned RelocKind)
    {
        EV v;
        v.Kind = EV::Expression;
        v.Expr = KestrinMCExpr::create(MCSymbolRefExpr::create(Ctx->getOrCreateSymbol(Symbol), *Ctx), WordSelect,
                                       RelocKind, *Ctx);
        return v;
    }
};

} // namespace

TEST(backend_clause_constants, constant_objects_follow_their_rules)
{
    Harness h;
    EXPECT_EQ(EV::literal(0x1F).withoutLowBits().Bits, 0x10u);
    const EV sym = h.expr("a", 0, 1);
    EXPECT_TRUE(EV::equals(sym.withoutLowBits(), sym));
    EXPECT_EQ(EV::literal(0x1F).lowBits(), 0xFu);

    /* One operand reading both halves is found in the high half. */
    KestrinClauseConstant pair;
    pair.IsPair = 1;
    pair.Lo = EV::literal(1);
    pair.Hi = EV::literal(2);
    const KestrinOperandRef ref{ 2, 1, 5 };
    pair.LoUses.push_back({ ref, pair.Lo });
    pair.HiUses.push_back({ ref, pair.Hi });
    EXPECT_EQ(pair.findUse(ref), 1);
    EXPECT_EQ(pair.findUse({ 2, 0, 5 }), -1);

    /* A low pc-relative half moves up once. */
    KestrinClauseConstant moved;
    moved.IsPair = 1;
    moved.Lo = h.expr("b", 0, 2);
    moved.Hi = EV::literal(7);
    moved.LoUses.push_back({ ref, moved.Lo });
    EXPECT_TRUE(moved.pcRelToHigh());
    EXPECT_TRUE(moved.Hi.isPCRel());
    EXPECT_EQ(moved.HiUses.size(), 1u);
    EXPECT_TRUE(moved.LoUses.empty());
    EXPECT_FALSE(moved.pcRelToHigh());

    struct Mode {
        EV hi, lo;
        unsigned mode;
    };
    const Mode modes[] = {
        { h.expr("c", 2, 3), h.expr("c", 1, 2), 1 }, /* both words of one address */
        { h.expr("c", 0, 2), h.expr("d", 0, 2), 3 }, /* two pc-relative values */
        { h.expr("c", 0, 2), EV::literal(4), 2 },
        { EV::literal(4), EV::literal(5), 0 },
    };
    for (const Mode &m : modes) {
        KestrinClauseConstant k;
        k.IsPair = 1;
        k.Hi = m.hi;
        k.Lo = m.lo;
        EXPECT_EQ(k.pcRelMode(), m.mode);
    }

    KestrinClauseConstant top;
    top.IsPair = 1;
    top.Hi = EV::literal(0xA0000000u);
    top.Lo = EV::literal(5);
    EXPECT_EQ(top.topBits(), 0xAu);

    /* A pair {x, y} merged into {y, x} meets it crosswise. */
    KestrinClauseConstant xy, yx;
    xy.IsPair = yx.IsPair = 1;
    xy.Lo = yx.Hi = EV::literal(0x100);
    xy.Hi = yx.Lo = EV::literal(0x200);
    yx.HiUses.push_back({ { 1, 0, 3 }, yx.Hi });
    yx.LoUses.push_back({ { 1, 0, 4 }, yx.Lo });
    xy.merge(yx);
    ASSERT_EQ(xy.LoUses.size(), 1u);
    EXPECT_EQ(xy.LoUses[0].Ref.Operand, 3u);
    ASSERT_EQ(xy.HiUses.size(), 1u);
    EXPECT_EQ(xy.HiUses[0].Ref.Operand, 4u);
}

TEST(backend_clause_constants, halves_each_value_may_take)
{
    Harness h;
    struct Case {
        EV value;
        unsigned wide, narrow; /* 64-bit-pointer target, "kestrin32" */
    };
    const Case cases[] = {
        { h.expr("a", 2, 3), 2, 2 }, /* a pc-relative high word stays above its low word */
        { h.expr("a", 1, 1), 1, 1 },
        { h.expr("a", 2, 1), 3, 1 },
        { h.expr("a", 0, 1), 3, 1 },
        { h.expr("a", 0, 2), 3, 3 },
        { EV::literal(9), 3, 3 },
    };
    const KestrinClauseConstantLayout wide(false), narrow(true);
    for (const Case &c : cases) {
        EXPECT_EQ(wide.allowedHalves(c.value), c.wide);
        EXPECT_EQ(narrow.allowedHalves(c.value), c.narrow);
    }

    /* Three single constants in three tuples share two slots: {a, b} and
     * {c, 0}, each half with its readers. */
    Tuples t;
    t.resize(3);
    for (unsigned i = 0; i < 3; ++i)
        t[i].push_back(single(EV::literal(0x100 * (i + 1)), i));
    SmallVector<std::unique_ptr<KestrinClauseConstant>, 8> out;
    ASSERT_TRUE(kestrinLayoutClauseConstants(t, false, out));
    ASSERT_EQ(out.size(), 2u);
    const uint64_t want[2][2] = { { 0x100, 0x200 }, { 0x300, 0 } };
    for (unsigned s = 0; s < 2; ++s) {
        EXPECT_TRUE(out[s]->IsPair);
        EXPECT_EQ(out[s]->Lo.Bits, want[s][0]);
        EXPECT_EQ(out[s]->Hi.Bits, want[s][1]);
    }
    EXPECT_EQ(out[0]->LoUses.size(), 1u);
    EXPECT_EQ(out[0]->HiUses.size(), 1u);
    EXPECT_EQ(out[1]->LoUses.size(), 1u);
    EXPECT_TRUE(out[1]->HiUses.empty());
    for (const auto &list : t)
        EXPECT_TRUE(list.empty());

    /* Two values that both need the low half have no slot to share. */
    Tuples bad;
    bad.resize(1);
    bad[0].push_back(single(h.expr("p", 1, 1), 0, 3));
    bad[0].push_back(single(h.expr("q", 1, 1), 0, 5));
    out.clear();
    EXPECT_FALSE(kestrinLayoutClauseConstants(bad, false, out));
    EXPECT_TRUE(out.empty());
}

/* The emitter's layout and the clause former's packer see the same values:
 * both give the same slots, and every reader finds its value in the half
 * it was given (a low half up to the lowest 4 bits, a high half exactly). */
TEST(backend_clause_constants, the_layout_places_the_values_the_packer_counted)
{
    const char *env = std::getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? uint32_t(std::strtoul(env, nullptr, 0)) : 0xC0175u;
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const uint64_t pool[] = { 0x100, 0x10F, 0x103, 0x200, 0x300, 0x30A, 0x400, 0x500, 0x600, 0x700 };
    auto former = [](uint64_t v) {
        KestrinConstantValue c;
        c.Kind = KestrinConstantValue::Literal;
        c.Value = v;
        return c;
    };
    for (unsigned trial = 0; trial < 2000; ++trial) {
        const unsigned tuples = 1 + rng() % 8;
        KestrinConstantPacker packer(false);
        Tuples t;
        t.resize(tuples);
        std::map<std::pair<unsigned, unsigned>, uint64_t> reads; /* (tuple, operand) -> value */
        for (unsigned i = 0; i < tuples; ++i) {
            const unsigned n = rng() % 3;
            const uint64_t x = pool[rng() % 10], y = pool[rng() % 10];
            if (n == 1 || (n == 2 && x == y)) {
                packer.addConstant(former(x));
                t[i].push_back(single(EV::literal(x), i, 3));
                reads[{ i, 3 }] = x;
            } else if (n == 2) {
                packer.addPair(former(x), former(y));
                t[i].push_back(single(EV::literal(x), i, 3));
                t[i].push_back(single(EV::literal(y), i, 5));
                reads[{ i, 3 }] = x;
                reads[{ i, 5 }] = y;
            }
        }
        packer.solve();
        SmallVector<std::unique_ptr<KestrinClauseConstant>, 8> out;
        ASSERT_TRUE(kestrinLayoutClauseConstants(t, false, out));
        ASSERT_EQ(out.size(), reads.empty() ? 0u : size_t(packer.numSlots())) << "trial " << trial;
        for (size_t s = 0; s < out.size(); ++s) {
            const KestrinHalfPacker::Slot &p = packer.Slots[s];
            const uint64_t lo = p.Low.Entry == KestrinHalfPacker::None ? 0 : packer.Entries[p.Low.Entry].Constant.Value;
            const uint64_t hi = p.High.Entry == KestrinHalfPacker::None ? 0 : packer.Entries[p.High.Entry].Constant.Value;
            EXPECT_EQ(out[s]->Lo.Bits, lo) << "trial " << trial << " slot " << s;
            EXPECT_EQ(out[s]->Hi.Bits, hi) << "trial " << trial << " slot " << s;
        }
        /* Every reader once, beside its own value; a tuple's two values in
         * one slot. */
        std::map<std::pair<unsigned, unsigned>, size_t> found;
        for (size_t s = 0; s < out.size(); ++s)
            for (unsigned half = 0; half < 2; ++half)
                for (const KestrinConstantUse &u : half ? out[s]->HiUses : out[s]->LoUses) {
                    const std::pair<unsigned, unsigned> key{ u.Ref.Tuple, u.Ref.Operand };
                    ASSERT_TRUE(reads.count(key)) << "trial " << trial;
                    EXPECT_EQ(u.Value.Bits, reads[key]);
                    const uint64_t held = half ? out[s]->Hi.Bits : out[s]->Lo.Bits;
                    if (half)
                        EXPECT_EQ(held, reads[key]) << "trial " << trial;
                    else
                        EXPECT_EQ(held & ~0xFull, reads[key] & ~0xFull) << "trial " << trial;
                    EXPECT_TRUE(found.emplace(key, s).second) << "trial " << trial << ": read twice";
                }
        EXPECT_EQ(found.size(), reads.size()) << "trial " << trial;
        for (const auto &f : found) {
            const auto second = found.find({ f.first.first, 5 });
            if (second != found.end()) {
                EXPECT_EQ(f.second, second->second) << "trial " << trial;
            }
        }
    }
}

/* Tuple by tuple, "a" and "b" would share the first slot and the later
 * pairs {a, c} and {b, d} would need two more; laid out as the former
 * counts, the clause has the two slots {a, c} and {b, d}, and every tuple
 * still reads its own values. */
TEST(backend_clause_constants, a_clause_gets_the_slots_its_former_counted)
{
    Harness h;
    const int64_t a = 0x1001, b = 0x2002, c = 0x3003, d = 0x4004;
    const int64_t reads[4][2] = { { a, -1 }, { b, -1 }, { a, c }, { b, d } };
    KestrinMCClause clause;
    for (unsigned t = 0; t < 4; ++t) {
        auto src1 = reads[t][1] < 0 ? h.reg(Kestrin::R8 + t) : h.imm(reads[t][1]);
        clause.addTuple().Fma.Inst = h.inst(Kestrin::FMA_IADD_i32, { h.reg(Kestrin::R0 + t), h.imm(reads[t][0]),
                                                                    h.imm(0), src1, h.imm(0), h.imm(0) });
    }
    const std::string bytes = h.encode(clause);
    ASSERT_FALSE(bytes.empty()) << h.Errors;
    zuno_sim_clause decoded;
    std::string error;
    ASSERT_TRUE(zuno_sim_decode_clause(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), decoded, error))
        << error;
    unsigned used = 0;
    for (const zuno_sim_constant &k : decoded.constants)
        used += k.value != 0;
    EXPECT_EQ(used, 2u);
    for (unsigned t = 0; t < 4; ++t)
        for (unsigned k = 0; k < 2; ++k) {
            if (reads[t][k] < 0)
                continue;
            const uint32_t word = decoded.tuples[t].fma_word;
            const zuno_sim_source s = zuno_sim_resolve_source(decoded, t, 0, zuno_sim_selector(word, k));
            ASSERT_EQ(s.kind, 1u) << "tuple " << t << " source " << k;
            uint64_t v = 0;
            ASSERT_TRUE(zuno_sim_constant_value(decoded, 0, t, s.half, v));
            EXPECT_EQ(v, uint64_t(reads[t][k])) << "tuple " << t << " source " << k;
        }
}
