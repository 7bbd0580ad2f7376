/* Register-source forwarding on DAGs built here: a value copied out at the
 * root is built from register re-packaging nodes, the forwarding runs, and
 * the copy reads either the real source of the registers or, where the
 * re-packaging is not an exact copy, what it read before. */
#include <functional>
#include <string>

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
