/* Register-source forwarding on DAGs built here: a value copied out at the
 * root is built from register re-packaging nodes, the forwarding runs, and
 * the copy reads either the real source of the registers or, where the
 * re-packaging is not an exact copy, what it read before. */
#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "compiler/backend/isel/tests/inserter_test_util.h"
#include "compiler/backend/isel/tests/isel_test_util.h"

using namespace llvm;

namespace {

struct forwarding_fixture : kestrin_dag_fixture {
    forwarding_fixture() : kestrin_dag_fixture("__entry_main", "kestrin---qcf2", "kq5") {}

    SDValue op(unsigned opcode, EVT vt, std::initializer_list<SDValue> ops) { return node(opcode, vt, ops); }
    SDValue index(unsigned k, unsigned width = 32)
    {
        return dag->getTargetConstant(kestrinPartSubRegIndex(width, k), dl, MVT::i32);
    }
    SDValue word(SDValue v, unsigned k, EVT vt = MVT::i32)
    {
        return op(KestrinISD::EXTRACT_REGISTER, vt, { v, index(k) });
    }
    SDValue insert(SDValue base, SDValue part, unsigned k)
    {
        return op(KestrinISD::INSERT_REGISTER, base.getValueType(), { base, part, index(k) });
    }
    SDValue retype(EVT vt, SDValue v) { return op(KestrinISD::PROPAGATE_REGISTER, vt, { v }); }
    /* Byte k of register x (the retype for byte 0, the lane selects). */
    SDValue byte(SDValue x, unsigned k)
    {
        return k ? op(KestrinISD::IN_LANE1 + (k - 1), MVT::i8, { x }) : retype(MVT::i8, x);
    }
    SDValue bytes(std::initializer_list<SDValue> lanes) { return dag->getBuildVector(MVT::v4i8, dl, lanes); }
    /* An undefined tuple of type vt with `parts` in positions 0, 1, ... */
    SDValue tuple(EVT vt, std::initializer_list<SDValue> parts)
    {
        SDValue r = dag->getUNDEF(vt);
        unsigned k = 0;
        for (SDValue p : parts)
            r = insert(r, p, k++);
        return r;
    }

    /* Copies `v` out at the root, forwards, and gives what the copy reads
     * then. */
    SDValue forwarded(SDValue v)
    {
        const TargetRegisterClass *rc = tl().getRegClassFor(v.getSimpleValueType());
        dag->setRoot(dag->getCopyToReg(dag->getEntryNode(), dl, mf->getRegInfo().createVirtualRegister(rc), v));
        kestrinForwardRegisterSources(*dag);
        return dag->getRoot().getOperand(2);
    }
};

std::string describe(SDValue v, const SelectionDAG &dag)
{
    std::string text;
    raw_string_ostream out(text);
    v->print(out, &dag);
    return out.str();
}

} // namespace

/* Each row builds the copied value from opaque inputs and says what the
 * copy must read after the forwarding: the source (retyped to the copy's
 * type where the types differ), or the value as built (`stays`). */
TEST(kestrin_register_forwarding, users_read_the_real_source_of_exact_copies)
{
    struct row {
        const char *what;
        std::function<SDValue(forwarding_fixture &, SDValue &want)> build;
    };
    const row rows[] = {
        { "a tuple rebuilt word by word from one value, retyped, is that value",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue s = fx.value(MVT::v4i32);
              SDValue w[4];
              for (unsigned k = 0; k < 4; ++k)
                  w[k] = fx.retype(MVT::f32, fx.word(s, k));
              want = fx.retype(MVT::v4f32, s);
              return fx.tuple(MVT::v4f32, { w[0], w[1], w[2], w[3] });
          } },
        { "a word of one value in another's place",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue s = fx.value(MVT::v4i32), other = fx.value(MVT::v4i32);
              return want = fx.tuple(MVT::v4i32, { fx.word(s, 0), fx.word(s, 1), fx.word(other, 2), fx.word(s, 3) });
          } },
        { "two words swapped",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue s = fx.value(MVT::v4i32);
              return want = fx.tuple(MVT::v4i32, { fx.word(s, 1), fx.word(s, 0), fx.word(s, 2), fx.word(s, 3) });
          } },
        { "a word never put back",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue s = fx.value(MVT::v4i32);
              return want = fx.tuple(MVT::v4i32, { fx.word(s, 0), fx.word(s, 1), fx.word(s, 2) });
          } },
        { "a word read back from the insert that wrote it is the inserted value",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue a = fx.value(MVT::i32), b = fx.value(MVT::i32);
              want = b;
              return fx.word(fx.tuple(MVT::v2i32, { a, b }), 1);
          } },
        { "a word under an insert of another word is read from the base",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue s = fx.value(MVT::v2i32), b = fx.value(MVT::i32);
              want = fx.word(s, 0, MVT::f32);
              return fx.retype(MVT::f32, fx.word(fx.insert(s, b, 1), 0));
          } },
        { "the four bytes of one register through the lane selects are the register",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue x = fx.value(MVT::i32);
              want = fx.retype(MVT::v4i8, x);
              return fx.bytes({ fx.byte(x, 0), fx.byte(x, 1), fx.byte(x, 2), fx.byte(x, 3) });
          } },
        { "one byte from another lane",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue x = fx.value(MVT::i32);
              return want = fx.bytes({ fx.byte(x, 0), fx.byte(x, 2), fx.byte(x, 2), fx.byte(x, 3) });
          } },
        { "bytes of two registers",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue x = fx.value(MVT::i32), y = fx.value(MVT::i32);
              return want = fx.bytes({ fx.byte(x, 0), fx.byte(y, 1), fx.byte(x, 2), fx.byte(x, 3) });
          } },
        /* Four halves of two registers are two registers, not one. */
        { "a wider vector of the halves of one register",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue x = fx.value(MVT::i32);
              return want = fx.dag->getBuildVector(MVT::v4i16, fx.dl,
                                                   { fx.retype(MVT::i16, x), fx.dag->getUNDEF(MVT::i16),
                                                     fx.dag->getUNDEF(MVT::i16), fx.dag->getUNDEF(MVT::i16) });
          } },
        { "a word of a tuple that holds a word of a wider value is read from that value",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue y = fx.value(MVT::v4i32);
              want = fx.word(y, 2, MVT::f32);
              return fx.retype(MVT::f32, fx.word(fx.tuple(MVT::v2i32, { fx.word(y, 2) }), 0));
          } },
        { "the extract itself reads the wider value's word",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue y = fx.value(MVT::v4i32);
              want = fx.word(y, 3);
              return fx.word(fx.tuple(MVT::v2i32, { fx.word(y, 3) }), 0);
          } },
        /* A low part of a tuple of another class has no view. */
        { "a retype across register classes blocks the forwarding",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue y = fx.value(MVT::v2i32);
              return want = fx.tuple(MVT::v2i32, { fx.retype(MVT::i32, y), fx.word(y, 1) });
          } },
        { "a pair read with a 64-bit index is not described",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue y = fx.value(MVT::v2i32);
              SDValue q = fx.tuple(MVT::v4i32, { fx.word(y, 0), fx.word(y, 1) });
              return want = fx.op(KestrinISD::EXTRACT_REGISTER, MVT::v2i32, { q, fx.index(0, 64) });
          } },
        { "words of an untyped tuple have no view",
          [](forwarding_fixture &fx, SDValue &want) {
              SDValue u = fx.value(MVT::Untyped);
              return want = fx.tuple(MVT::v2i32, { fx.word(u, 0), fx.word(u, 1) });
          } },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        forwarding_fixture fx;
        SDValue want;
        SDValue v = r.build(fx, want);
        ASSERT_TRUE(want);
        const SDValue got = fx.forwarded(v);
        EXPECT_EQ(got, want) << describe(got, *fx.dag) << " instead of " << describe(want, *fx.dag);
    }
}

namespace {

/* A random DAG of register re-packaging over opaque inputs, every bit of
 * every value defined (no undefined base, no widening retype), so that the
 * values copied out must be the same bits before and after forwarding. */
struct random_repackaging {
    forwarding_fixture &fx;
    std::mt19937_64 &rng;
    std::vector<SDValue> words, pairs, quads, halves;

    unsigned pick(size_t n) { return unsigned(rng() % n); }
    SDValue any(const std::vector<SDValue> &pool) { return pool[pick(pool.size())]; }
    /* A word typed as one of the 32-bit types. */
    SDValue retyped_word(SDValue w)
    {
        static const MVT types[] = { MVT::i32, MVT::f32, MVT::v2i16, MVT::v4i8 };
        const MVT t = types[pick(4)];
        return t == w.getSimpleValueType() ? w : fx.retype(t, w);
    }
    SDValue tuple_of(unsigned regs) { return any(regs == 2 ? pairs : quads); }

    /* Word k of t put back in its place, as it was or through its bytes,
     * lanes in order or not: exact copies and near misses. */
    SDValue near_rebuild(SDValue t, unsigned k)
    {
        SDValue w = fx.word(t, k);
        if (pick(2)) {
            SDValue other = any(words);
            SDValue b[4];
            for (unsigned i = 0; i < 4; ++i)
                b[i] = fx.byte(pick(8) ? w : other, pick(4) ? i : pick(4));
            w = fx.bytes({ b[0], b[1], b[2], b[3] });
        }
        return fx.insert(t, retyped_word(w), k);
    }

    void step()
    {
        switch (pick(10)) {
        case 8:
        case 9: { /* a tuple rebuilt word by word, nearly or exactly */
            const unsigned regs = pick(2) ? 2 : 4;
            SDValue t = tuple_of(regs);
            for (unsigned k = 0; k < regs; ++k)
                if (pick(4))
                    t = near_rebuild(t, k);
            (regs == 2 ? pairs : quads).push_back(t);
            break;
        }
        case 0:
        case 1: { /* a word of a tuple */
            const unsigned regs = pick(2) ? 2 : 4;
            words.push_back(retyped_word(fx.word(tuple_of(regs), pick(regs))));
            break;
        }
        case 2:
        case 3: { /* a word put into a tuple */
            const unsigned regs = pick(2) ? 2 : 4;
            SDValue t = fx.insert(tuple_of(regs), retyped_word(any(words)), pick(regs));
            if (pick(2))
                t = fx.retype(regs == 2 ? (pick(2) ? MVT::v2f32 : MVT::i64) : MVT::v4f32, t);
            (regs == 2 ? pairs : quads).push_back(t);
            break;
        }
        case 4: { /* bytes of one or two words */
            SDValue x = any(words), y = pick(2) ? x : any(words);
            SDValue b[4];
            for (unsigned i = 0; i < 4; ++i)
                b[i] = fx.byte(pick(4) ? x : y, pick(4) ? i : pick(4));
            words.push_back(fx.bytes({ b[0], b[1], b[2], b[3] }));
            break;
        }
        case 5: { /* halves of one or two words, low or high (the swizzle) */
            SDValue x = any(words), y = pick(2) ? x : any(words);
            halves.push_back(fx.retype(MVT::i16, x));
            halves.push_back(fx.op(KestrinISD::IN_SWIZZLE_YY, MVT::i16, { x }));
            SDValue lo = any(halves);
            SDValue hi = pick(2) ? fx.op(KestrinISD::IN_SWIZZLE_YY, MVT::i16, { y }) : any(halves);
            words.push_back(fx.dag->getBuildVector(MVT::v2i16, fx.dl, { lo, hi }));
            break;
        }
        case 6: /* the low word of a tuple, across classes */
            words.push_back(fx.retype(MVT::i32, tuple_of(pick(2) ? 2 : 4)));
            break;
        default: /* a value computed from re-packaged ones */
            words.push_back(fx.op(ISD::ADD, MVT::i32, { fx.retype(MVT::i32, any(words)), fx.retype(MVT::i32, any(words)) }));
            break;
        }
    }
};

} // namespace

/* Forwarding keeps the bits every user reads: random DAGs of extracts,
 * inserts, retypes, byte lanes and half pairs, evaluated before and after
 * on random inputs. */
TEST(kestrin_register_forwarding, random_repackaging_keeps_every_value)
{
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    unsigned forwarded = 0;
    for (unsigned round = 0; round < 300; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        forwarding_fixture fx;
        random_repackaging g{ fx, rng, {}, {}, {}, {} };
        g.words = { fx.value(MVT::i32), fx.value(MVT::i32) };
        g.pairs = { fx.value(MVT::v2i32) };
        g.quads = { fx.value(MVT::v4i32), fx.value(MVT::v4f32) };
        for (unsigned s = 0; s < 12; ++s)
            g.step();
        /* Two values copied out: the last word and a tuple. */
        SDValue outs[2] = { g.words.back(), g.pick(2) ? g.pairs.back() : g.quads.back() };
        SmallVector<SDValue, 2> copies;
        for (SDValue o : outs) {
            const TargetRegisterClass *rc = fx.tl().getRegClassFor(o.getSimpleValueType());
            copies.push_back(fx.dag->getCopyToReg(fx.dag->getEntryNode(), fx.dl,
                                                  fx.mf->getRegInfo().createVirtualRegister(rc), o));
        }
        fx.dag->setRoot(fx.dag->getNode(ISD::TokenFactor, fx.dl, MVT::Other, copies));
        kestrin_dag_eval e;
        for (SDNode &n : fx.dag->allnodes())
            if (n.getOpcode() == ISD::CopyFromReg) {
                const unsigned bits = unsigned(n.getValueType(0).getSizeInBits());
                APInt v(bits, 0);
                for (unsigned k = 0; k < bits; k += 64)
                    v.insertBits(APInt(std::min(64u, bits - k), rng()), k);
                e.inputs[&n] = v;
            }
        auto copied = [&](unsigned i) { return fx.dag->getRoot().getOperand(i).getOperand(2); };
        const APInt before[2] = { e.eval(copied(0)), e.eval(copied(1)) };
        const SDValue were[2] = { copied(0), copied(1) };
        kestrinForwardRegisterSources(*fx.dag);
        for (unsigned i = 0; i < 2; ++i) {
            EXPECT_EQ(e.eval(copied(i)), before[i]) << i << ": " << describe(copied(i), *fx.dag);
            forwarded += copied(i) != were[i];
        }
    }
    /* The DAGs are not all left alone. */
    EXPECT_GT(forwarded, 20u);
}
