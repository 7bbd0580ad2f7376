/* The shader-variant passes on MIR fixtures: a clone carries every block,
 * instruction, operand, memory operand, frame object and side record of
 * its source and differs only where its variant drops instructions; the
 * requests split between source and clone, in place or declined. */
#include <string.h>

#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineMemOperand.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/late/zuno_backend_variants.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/sched/tests/mir_fixture.h"

using namespace llvm;

namespace {

/* bb.0 branches to bb.2 or falls into bb.1, which jumps to bb.2; bb.2
 * joins the two values; bb.3 is never reached. */
const char branchy_mir[] = R"(--- |
  define void @f(i32 addrspace(1)* %p) {
  entry:
    br label %next
  next:
    br label %join
  join:
    ret void
  dead:
    ret void
  }
...
---
name: f
tracksRegLiveness: true
fixedStack:
  - { id: 0, offset: 16, size: 4, alignment: 4, isImmutable: true }
stack:
  - { id: 0, size: 8, alignment: 8 }
body: |
  bb.0.entry:
    successors: %bb.1, %bb.2
    liveins: $r0, $r1
    %0:gpregs = COPY $r0
    %1:gpregs = COPY $r1
    %2:gpregs = FMA_FADD_f32 %0, 0, %1, 0, 0
    ADD_STORE_i32 %2, 0, %0, 0, %1, 0, 0 :: (store (s32) into %ir.p)
    ADD_BRANCHZ_i32 %0, 0, %bb.2, 0, 0

  bb.1.next:
    successors: %bb.2
    %3:gpregs = ADD_LOAD_i32 %0, 0, %1, 0, 0 :: (load (s32) from %stack.0)
    %4:gpregs = FMA_FADD_f32 killed %3, 0, %2, 0, 0
    %5:gpregs = ADD_LOAD_i32 %0, 0, %1, 0, 0 :: (load (s32) from %fixed-stack.0)
    ADD_STORE_i32 %5, 0, %0, 0, %1, 0, 0 :: (store (s32))
    ADD_JUMP %bb.2, 0, 0

  bb.2.join:
    %6:gpregs = PHI %2, %bb.0, %4, %bb.1
    %7:gpregs = FMA_FADD_f32 %6, 0, %6, 0, 0
    ADD_STORE_i32 %7, 0, %0, 0, %1, 0, 0 :: (volatile store (s32) into %ir.p, align 8)
    PSEUDO_RET

  bb.3.dead:
    PSEUDO_RET
...
)";

/* A variant of bit 0x4 whose instructions of tag 3 are left out. */
struct test_variant final : KestrinVariantPass {
    // LLVM identifies a legacy pass by the address of this member, so its value carries no
    // meaning; it only has to exist once, which the definition below the class provides.
    static char ID;
    bool create = true;
    test_variant() : KestrinVariantPass(ID, 0x4) {}
    bool shouldCreateVariant(MachineFunction &) override { return create; }
    // set_tag() puts the tag in the variant byte from bit 4 up, so an instruction tagged 3 holds
    // 0x30 there. An instruction the test leaves untagged must not read as 3, or the clones below
    // would lose more than the tests allow.
    bool shouldDropInstr(const MachineInstr &MI) const override { return kestrinVariantTag(MI) == 3; }
    const char *getVariantSuffix() const override { return "__test"; }
};
char test_variant::ID = 0;

// Loading is staged so that a test can put a record on the IR function before the machine
// functions are parsed. The static helpers read the outcome back from any function's record,
// source or clone alike.
struct variant_fixture : kestrin_staged_mir_fixture {
    explicit variant_fixture(const char *gpu = "kq7", const char *features = "") : kestrin_staged_mir_fixture(gpu, features) {}

    /* Parses `mir` with a record on @f holding `tvar` (and `variant`). */
    bool load(const std::string &mir, std::vector<uint32_t> tvar, uint32_t variant = 0)
    {
        // The order is fixed: the IR must exist before a record can be attached to @f, and the
        // record is filled in before parse_functions() builds the machine function from the same
        // text.
        if (!parse_ir(mir))
            return false;
        KestrinFunctionMetadata md = KestrinFunctionMetadata::create(ctx, *parsed->getFunction("f"));
        cmpbe_chunk_EBIN *r = md.getRecord();
        r->fsha.variant = variant;
        r->fnmd->nof_tvar = uint32_t(tvar.size());
        // The array has room for eight requests and the loop below does not check the length, so
        // `tvar` may hold at most eight entries.
        r->fnmd->tvar = reinterpret_cast<cmpbe_chunk_FSHA_variant *>(record<uint32_t[8]>());
        for (size_t i = 0; i < tvar.size(); ++i)
            r->fnmd->tvar[i] = tvar[i];
        parse_functions();
        // False means no machine function came out of the text. Callers assert on the result
        // because everything after it dereferences `mf`.
        return mf != nullptr;
    }
    static cmpbe_chunk_EBIN *record_of(const Function &f) { return kestrinFunctionRecord(f); }
    // Copies the request list out in order, so a test can compare it as a vector. A function
    // without a record or without its `fnmd` part gives an empty vector, the same as an empty
    // list.
    static std::vector<uint32_t> tvar(const Function &f)
    {
        const cmpbe_chunk_EBIN *r = record_of(f);
        std::vector<uint32_t> v;
        for (uint32_t i = 0; r && r->fnmd && i < r->fnmd->nof_tvar; ++i)
            v.push_back(r->fnmd->tvar[i]);
        return v;
    }
    // The name is stored as bytes plus a length, so the string is built from both and needs no
    // terminator. A record with no name gives "", which is what a source function is expected to
    // return.
    static std::string late_codegen(const Function &f)
    {
        const cmpbe_chunk_EBIN *r = record_of(f);
        return r && r->fnmd && r->fnmd->late_codegen.data
                   ? std::string(reinterpret_cast<const char *>(r->fnmd->late_codegen.data), r->fnmd->late_codegen.size)
                   : std::string();
    }
    /* The function after the fixture's (@f, or its in-place variant), or
     * null. */
    Function *next() const
    {
        // Relies on a clone being inserted directly behind its source in the module's function
        // list. With the one-function fixtures, null therefore means that no clone was made.
        auto it = std::next(mf->getFunction().getIterator());
        return it == parsed->end() ? nullptr : &*it;
    }
    // Counts over all blocks, since the comparison yields 0 or 1 for each instruction and is
    // summed.
    static unsigned count(const MachineFunction &m, unsigned opcode)
    {
        unsigned n = 0;
        for (const MachineBasicBlock &b : m)
            for (const MachineInstr &i : b)
                n += i.getOpcode() == opcode;
        return n;
    }
};

// Takes a non-const function, which is why the comparison code below casts constness away before
// it calls the read-only lookups.
KestrinMachineFunctionInfo &info(MachineFunction &m) { return *m.getInfo<KestrinMachineFunctionInfo>(); }

// Replaces both fields of the instruction's side record, so a second call without `pending` resets
// the opcode to -1. The tag fills the upper half of the byte: 7 gives 0x70, while 9 gives 0x90 and
// so sets bit 7.
void set_tag(MachineInstr &mi, unsigned tag, int16_t pending = -1)
{
    KestrinInstrExtra &x = info(*mi.getMF()).instrExtra(mi);
    x.VariantFlags = uint8_t(tag << 4);
    x.PendingOpcode = pending;
}

/* Compares two instructions operand by operand, mapping the source's
 * virtual registers to the clone's one to one. */
void expect_same(const MachineInstr &s, const MachineInstr &c, DenseMap<unsigned, unsigned> &to,
                 DenseMap<unsigned, unsigned> &from, const std::string &what)
{
    // The asserts on opcode and operand count come first because the loop indexes both
    // instructions with one counter. A failed ASSERT leaves only this helper; the calling test
    // goes on to its next instruction.
    ASSERT_EQ(s.getOpcode(), c.getOpcode()) << what;
    ASSERT_EQ(s.getNumOperands(), c.getNumOperands()) << what;
    for (unsigned i = 0; i < s.getNumOperands(); ++i) {
        const MachineOperand &a = s.getOperand(i), &b = c.getOperand(i);
        const std::string at = what + " operand " + std::to_string(i);
        // The operand kinds must agree before anything else is read, because the accessors used
        // below are valid only for their own kind.
        ASSERT_EQ(a.getType(), b.getType()) << at;
        if (a.isReg()) {
            EXPECT_EQ(a.isDef(), b.isDef()) << at;
            EXPECT_EQ(a.isImplicit(), b.isImplicit()) << at;
            EXPECT_EQ(a.isKill(), b.isKill()) << at;
            EXPECT_EQ(a.isDead(), b.isDead()) << at;
            EXPECT_EQ(a.isUndef(), b.isUndef()) << at;
            EXPECT_EQ(a.isTied(), b.isTied()) << at;
            EXPECT_EQ(a.getSubReg(), b.getSubReg()) << at;
            if (a.getReg().isVirtual()) {
                ASSERT_TRUE(b.getReg().isVirtual()) << at;
                // insert() keeps an existing entry, so `first->second` is the partner seen first.
                // If %2 was paired at its definition in bb.0, a use in bb.1 that names another
                // clone register fails here. The reverse map catches two source registers folded
                // into one clone register.
                auto m = to.insert({ unsigned(a.getReg()), unsigned(b.getReg()) });
                auto n = from.insert({ unsigned(b.getReg()), unsigned(a.getReg()) });
                EXPECT_EQ(m.first->second, unsigned(b.getReg())) << at;
                EXPECT_EQ(n.first->second, unsigned(a.getReg())) << at;
                // Register classes live in each function's own register info, so each register is
                // looked up in the function that owns it.
                EXPECT_EQ(s.getMF()->getRegInfo().getRegClass(a.getReg()),
                          c.getMF()->getRegInfo().getRegClass(b.getReg()))
                    << at;
            } else {
                // Physical registers are not renumbered by cloning: $r0 in the source has to be
                // $r0 in the clone.
                EXPECT_EQ(a.getReg(), b.getReg()) << at;
            }
        } else if (a.isMBB()) {
            // The two functions have distinct block objects, so targets are matched by number. The
            // parent check then catches a branch or PHI operand that still points into the source
            // function.
            EXPECT_EQ(a.getMBB()->getNumber(), b.getMBB()->getNumber()) << at;
            EXPECT_EQ(b.getMBB()->getParent(), c.getMF()) << at;
        } else {
            EXPECT_TRUE(a.isIdenticalTo(b)) << at;
        }
    }
    // Checked before the loop because both memory operand lists are indexed together.
    ASSERT_EQ(s.getNumMemOperands(), c.getNumMemOperands()) << what;
    for (unsigned i = 0; i < s.getNumMemOperands(); ++i) {
        const MachineMemOperand &a = *s.memoperands()[i], &b = *c.memoperands()[i];
        EXPECT_EQ(a.getFlags(), b.getFlags()) << what;
        EXPECT_EQ(a.getSize(), b.getSize()) << what;
        EXPECT_EQ(a.getBaseAlign(), b.getBaseAlign()) << what;
        EXPECT_EQ(a.getOffset(), b.getOffset()) << what;
        EXPECT_EQ(a.getAAInfo(), b.getAAInfo()) << what;
        // A bare `(store (s32))` names no IR value, so presence is compared before the value
        // itself is looked at.
        EXPECT_EQ(bool(a.getValue()), bool(b.getValue())) << what;
        if (a.getValue()) {
            /* The clone's own IR value of the same name. */
            EXPECT_NE(a.getValue(), b.getValue()) << what;
            EXPECT_EQ(a.getValue()->getName(), b.getValue()->getName()) << what;
            // The cast holds because the only IR value named by these memory operands is the
            // argument %p. A new fixture that refers to another kind of value would need a
            // different check here.
            EXPECT_EQ(cast<Argument>(b.getValue())->getParent(), &c.getMF()->getFunction()) << what;
        }
        // An assert, since the block below dereferences the clone's pseudo value whenever the
        // source has one.
        ASSERT_EQ(bool(a.getPseudoValue()), bool(b.getPseudoValue())) << what;
        if (a.getPseudoValue()) {
            EXPECT_EQ(a.getPseudoValue()->kind(), b.getPseudoValue()->kind()) << what;
            if (auto *fs = dyn_cast<FixedStackPseudoSourceValue>(a.getPseudoValue())) {
                // Both stack kinds use this class and differ in the sign of the index: %stack.0 is
                // 0 and %fixed-stack.0 is -1. Equal indices are enough because the test compares
                // the frame objects themselves separately.
                EXPECT_EQ(fs->getFrameIndex(), cast<FixedStackPseudoSourceValue>(b.getPseudoValue())->getFrameIndex())
                    << what;
            }
            // Target-defined pseudo values belong to one function's info. The pointer comparison
            // proves that the clone refers to its own tagged-memory value and not to the source's.
            if (a.getPseudoValue()->kind() >= PseudoSourceValue::TargetCustom) {
                EXPECT_EQ(b.getPseudoValue(), info(*const_cast<MachineFunction *>(c.getMF()))
                                                  .getTaggedMemoryValue(true))
                    << what;
            }
        }
    }
    // Side records are found through the instruction, not stored in its operands, so a clone could
    // look identical and still have lost them. A record must be present on both sides or on
    // neither.
    const KestrinInstrExtra *x = info(*const_cast<MachineFunction *>(s.getMF())).findInstrExtra(s);
    const KestrinInstrExtra *y = info(*const_cast<MachineFunction *>(c.getMF())).findInstrExtra(c);
    ASSERT_EQ(bool(x), bool(y)) << what;
    if (x) {
        EXPECT_EQ(x->VariantFlags, y->VariantFlags) << what;
        EXPECT_EQ(x->PendingOpcode, y->PendingOpcode) << what;
    }
}

} // namespace

// Runs the pass on a function with no instruction of tag 3, so source and clone must match
// throughout, then checks that the requests were divided and that the clone is recognised as
// already converted.
TEST(backend_variants, a_clone_carries_every_instruction_operand_memory_operand_and_record)
{
    variant_fixture f;
    // The variant's bit is 0x4, so 0x4 and 0x5 are due to move to the clone while 0 stays with the
    // source.
    ASSERT_TRUE(f.load(branchy_mir, { 0, 0x4, 0x5 }));
    MachineFunction &src = *f.mf;
    /* Side records of every kind, bit 7 of the variant byte included, and a
     * tagged-memory operand that MIR text cannot name. */
    MachineInstr &add = *src.front().getFirstNonPHI()->getNextNode()->getNextNode();
    // Confirms that stepping over the two COPYs reached the addition; an edit to the fixture's
    // first lines would otherwise tag the wrong instruction unnoticed.
    ASSERT_EQ(add.getOpcode(), unsigned(Kestrin::FMA_FADD_f32));
    set_tag(add, 7, int16_t(Kestrin::FMA_FADD_f32));
    set_tag(*add.getNextNode(), 9);
    // The second block's last instruction is the jump, so two steps back from its end lie on the
    // store with the bare memory operand, which is then given the tagged one.
    MachineInstr &tagged = *std::prev(std::prev(std::next(src.begin())->end()));
    ASSERT_EQ(tagged.getOpcode(), unsigned(Kestrin::ADD_STORE_i32));
    tagged.setMemRefs(src, { src.getMachineMemOperand(MachinePointerInfo(info(src).getTaggedMemoryValue(true)),
                                                      MachineMemOperand::MOStore, 4, Align(4)) });

    test_variant pass;
    ASSERT_TRUE(pass.runWith(*f.parsed->getFunction("f"), *f.mmi));
    Function *clone = f.next();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->getName(), "f__test");
    MachineFunction *copy = f.mmi->getMachineFunction(*clone);
    ASSERT_TRUE(copy);
    // The final argument tells the verifier not to abort on errors but to return false, so a
    // broken function fails this one check and the test goes on.
    EXPECT_TRUE(copy->verify(nullptr, "the clone", false));
    EXPECT_TRUE(src.verify(nullptr, "the source", false));

    /* Blocks in layout order; the unreachable one empty, without
     * successors. */
    ASSERT_EQ(copy->size(), src.size());
    // The maps are shared by all blocks, because a register is often defined in one block and used
    // in another: %2 comes from bb.0 and is read in bb.1 and by the PHI in bb.2.
    DenseMap<unsigned, unsigned> to, from;
    for (unsigned n = 0; n < src.size(); ++n) {
        const MachineBasicBlock &s = *src.getBlockNumbered(n), &c = *copy->getBlockNumbered(n);
        const std::string what = "bb." + std::to_string(n);
        if (n == 3) {
            EXPECT_TRUE(c.empty()) << what;
            EXPECT_TRUE(c.succ_empty()) << what;
            continue;
        }
        ASSERT_EQ(s.size(), c.size()) << what;
        // Only the source iterator is tested against its end; the size assert just above keeps the
        // clone's iterator in range.
        for (auto i = s.begin(), j = c.begin(); i != s.end(); ++i, ++j)
            expect_same(*i, *j, to, from, what + " instruction " + std::to_string(std::distance(s.begin(), i)));
        ASSERT_EQ(s.succ_size(), c.succ_size()) << what;
        // Successors are compared in order, not as a set.
        for (auto i = s.succ_begin(), j = c.succ_begin(); i != s.succ_end(); ++i, ++j)
            EXPECT_EQ((*i)->getNumber(), (*j)->getNumber()) << what;
        // Compares the number of live-in registers only, not which registers they are.
        EXPECT_EQ(std::vector<MachineBasicBlock::RegisterMaskPair>(s.livein_begin(), s.livein_end()).size(),
                  std::vector<MachineBasicBlock::RegisterMaskPair>(c.livein_begin(), c.livein_end()).size())
            << what;
        // A cloned block without an IR block yields null here and fails, so each reachable block
        // must be tied to a block of the cloned function.
        EXPECT_EQ(c.getBasicBlock() ? c.getBasicBlock()->getParent() : nullptr, clone) << what;
    }
    // The reachable blocks define %0 to %7, eight registers, and each must have been met in the
    // comparison.
    EXPECT_EQ(to.size(), 8u);
    /* The frame: the same objects under the same indices. */
    const MachineFrameInfo &a = src.getFrameInfo(), &b = copy->getFrameInfo();
    EXPECT_EQ(a.getNumFixedObjects(), b.getNumFixedObjects());
    EXPECT_EQ(a.getObjectIndexEnd(), b.getObjectIndexEnd());
    // Fixed objects have negative indices and the others count up from 0. With one of each in this
    // fixture the loop visits -1 and 0.
    for (int fi = -int(a.getNumFixedObjects()); fi < a.getObjectIndexEnd(); ++fi) {
        EXPECT_EQ(a.getObjectSize(fi), b.getObjectSize(fi)) << fi;
        EXPECT_EQ(a.getObjectOffset(fi), b.getObjectOffset(fi)) << fi;
        EXPECT_EQ(a.getObjectAlign(fi), b.getObjectAlign(fi)) << fi;
    }
    EXPECT_EQ(info(*copy).getShaderKind(), info(src).getShaderKind());

    /* The records: the requests split, the variant bit, the resume name;
     * the clone's record is its own. */
    EXPECT_NE(f.record_of(*clone), f.record_of(*f.parsed->getFunction("f")));
    EXPECT_EQ(f.tvar(*f.parsed->getFunction("f")), (std::vector<uint32_t>{ 0 }));
    EXPECT_EQ(f.tvar(*clone), (std::vector<uint32_t>{ 0x4, 0x5 }));
    EXPECT_EQ(f.record_of(*clone)->fsha.variant, 0x4u);
    EXPECT_EQ(f.record_of(*f.parsed->getFunction("f"))->fsha.variant, 0u);
    EXPECT_EQ(f.late_codegen(*clone), "__test");
    EXPECT_EQ(f.late_codegen(*f.parsed->getFunction("f")), "");
    EXPECT_EQ(pass.getPassName(), "__test");

    /* A second run on the clone: it already is the variant. */
    EXPECT_FALSE(pass.runWith(*clone, *f.mmi));
}

// Tags a load and its dependent store for removal, then walks both functions side by side,
// skipping the tagged instructions in the source.
TEST(backend_variants, a_clone_differs_only_where_its_variant_drops_instructions)
{
    variant_fixture f;
    ASSERT_TRUE(f.load(branchy_mir, { 0, 0x4 }));
    MachineFunction &src = *f.mf;
    /* bb.1's fixed-stack load and the store it feeds carry tag 3. */
    MachineBasicBlock &b1 = *src.getBlockNumbered(1);
    std::vector<MachineInstr *> dropped;
    for (MachineInstr &mi : b1)
        if (mi.getOpcode() == Kestrin::ADD_STORE_i32 ||
            (mi.getOpcode() == Kestrin::ADD_LOAD_i32 && mi.memoperands()[0]->getPseudoValue() &&
             cast<FixedStackPseudoSourceValue>(mi.memoperands()[0]->getPseudoValue())->getFrameIndex() < 0))
            dropped.push_back(&mi);
    // bb.1 has two loads, and the one from %stack.0 has index 0, so only the fixed-stack load and
    // the store qualify. They have to go together: without the load, the clone's store would read
    // a register that nothing defines.
    ASSERT_EQ(dropped.size(), 2u);
    for (MachineInstr *mi : dropped)
        set_tag(*mi, 3);

    test_variant pass;
    ASSERT_TRUE(pass.runWith(*f.parsed->getFunction("f"), *f.mmi));
    MachineFunction *copy = f.mmi->getMachineFunction(*f.next());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->verify(nullptr, "the clone", false));
    DenseMap<unsigned, unsigned> to, from;
    // Stops before bb.3, which is unreachable and therefore empty in the clone.
    for (unsigned n = 0; n < 3; ++n) {
        const MachineBasicBlock &s = *src.getBlockNumbered(n), &c = *copy->getBlockNumbered(n);
        // Advances only past instructions that were kept. For bb.1 the source has five and the
        // clone three, so `j` must reach the end exactly when the source does: the assert catches
        // a clone that is too short, the check after the loop one that is too long.
        auto j = c.begin();
        for (const MachineInstr &i : s) {
            if (std::find(dropped.begin(), dropped.end(), &i) != dropped.end())
                continue;
            ASSERT_TRUE(j != c.end()) << n;
            expect_same(i, *j++, to, from, "bb." + std::to_string(n));
        }
        EXPECT_TRUE(j == c.end()) << n;
    }
    /* The source keeps everything. */
    EXPECT_EQ(b1.size(), 5u);
}

namespace {

/* A fragment function: an alpha test, `extra` more additions, and, when
 * asked, a discard or a second blend. */
std::string atest_mir(unsigned extra, const char *also = "")
{
    // Nothing reads %1, so the alpha test can be removed without leaving a use behind. The
    // additions are numbered from %2, so `extra` = 3 gives %2 to %4; text in `also` that defines a
    // register must choose a number beyond them. The body has `extra` + 3 instructions plus those
    // in `also`.
    std::string body = "    %0:gpregs = COPY $r0\n    %1:gpregs = ADD_ATEST_CO %0, 0, %0, 0, %0, 0, 0\n";
    for (unsigned i = 0; i < extra; ++i)
        body += "    %" + std::to_string(i + 2) + ":gpregs = FMA_FADD_f32 %0, 0, %0, 0, 0\n";
    return std::string("--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\nbody: |\n"
                       "  bb.0:\n    liveins: $r0\n") +
           body + also + "    PSEUDO_RET\n...\n";
}

} // namespace

// The requests with bit 0x1000 decide the outcome: if all have it the function is converted in
// place, if some have it they move to a clone, and if none has it nothing changes. In { 0x100,
// 0x1100, 0x1000 } the last two move, in their original order.
TEST(backend_variants, the_no_atest_variant_splits_the_requests_or_converts_in_place)
{
    static const struct {
        std::vector<uint32_t> tvar;
        uint32_t variant;
        bool changed, clone;
        std::vector<uint32_t> source_tvar, clone_tvar;
    } cases[] = {
        /* Every request wants it: the function itself becomes it. */
        { { 0x1000 }, 0, true, false, { 0x1000 }, {} },
        { { 0, 0x1000 }, 0, true, true, { 0 }, { 0x1000 } },
        { { 0x100, 0x1100, 0x1000 }, 0, true, true, { 0x100 }, { 0x1100, 0x1000 } },
        /* Already the variant, or not asked for. */
        { { 0, 0x1000 }, 0x1000, false, false, { 0, 0x1000 }, {} },
        { { 0, 0x100 }, 0, false, false, { 0, 0x100 }, {} },
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.tvar.size()) + " requests, variant " + std::to_string(c.variant);
        variant_fixture f("kq5");
        ASSERT_TRUE(f.load(atest_mir(3), c.tvar, c.variant)) << what;
        KestrinNoATestVariant pass;
        EXPECT_EQ(pass.runWith(*f.parsed->getFunction("f"), *f.mmi), c.changed) << what;
        // Fetched by position, not by name: after an in-place conversion the function is called
        // f__noatest and a lookup of "f" would find nothing.
        Function &source = *f.mf->getFunction().getParent()->begin();
        EXPECT_EQ(f.tvar(source), c.source_tvar) << what;
        Function *clone = f.next();
        ASSERT_EQ(clone != nullptr, c.clone) << what;
        // Changed without a clone means converted in place, so the new name, the variant bit and
        // the missing alpha test must all show on the original function.
        if (c.changed && !c.clone) {
            EXPECT_EQ(source.getName(), "f__noatest") << what;
            EXPECT_EQ(f.record_of(source)->fsha.variant, 0x1000u) << what;
            EXPECT_EQ(f.count(*f.mf, Kestrin::ADD_ATEST_CO), 0u) << what;
            EXPECT_TRUE(f.mf->verify(nullptr, "in place", false)) << what;
        } else {
            // Covers both the cloned and the untouched cases. The row that starts with variant
            // 0x1000 still holds its alpha test afterwards, which shows that the pass goes by the
            // record and not by the instructions.
            EXPECT_EQ(source.getName(), "f") << what;
            EXPECT_EQ(f.count(*f.mf, Kestrin::ADD_ATEST_CO), 1u) << what;
        }
        if (clone) {
            MachineFunction &copy = *f.mmi->getMachineFunction(*clone);
            EXPECT_EQ(clone->getName(), "f__noatest") << what;
            EXPECT_EQ(f.tvar(*clone), c.clone_tvar) << what;
            EXPECT_EQ(f.record_of(*clone)->fsha.variant, 0x1000u) << what;
            EXPECT_EQ(f.late_codegen(*clone), "__noatest") << what;
            EXPECT_EQ(f.count(copy, Kestrin::ADD_ATEST_CO), 0u) << what;
            // The three additions must survive, so the clone lost the alpha test and not its other
            // work.
            EXPECT_EQ(f.count(copy, Kestrin::FMA_FADD_f32), 3u) << what;
            EXPECT_TRUE(copy.verify(nullptr, "the clone", false)) << what;
        }
    }
}

// Checks the limits at which the variant is refused and what happens to requests that can then no
// longer be met.
TEST(backend_variants, a_declined_variant_clears_its_bit_from_the_requests)
{
    // The limit lies between the first two rows: 29 + 3 = 32 instructions are accepted, 30 + 3 =
    // 33 are not. The last two rows have only five instructions, so it is the added discard or
    // blend that causes the refusal.
    static const struct {
        unsigned extra;
        const char *also;
        bool declined;
    } cases[] = {
        { 29, "", false }, /* 32 instructions with the copy, the test and the return */
        { 30, "", true },
        { 1, "    ADD_DISCARD_f32 %0, 0, 0\n", true },
        { 1, "    %9:gpregs = FMA_AND_SMASK %0, 0, %0, 0, 0\n", true },
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.extra) + c.also;
        variant_fixture f("kq5");
        ASSERT_TRUE(f.load(atest_mir(c.extra, c.also), { 0, 0x1000, 0x1100 })) << what;
        KestrinNoATestVariant pass;
        // A refusal returns false even though the pass has edited the request list, so the result
        // cannot be used to tell whether the record changed.
        EXPECT_EQ(pass.runWith(*f.parsed->getFunction("f"), *f.mmi), !c.declined) << what;
        EXPECT_EQ(f.next() == nullptr, c.declined) << what;
        if (c.declined) {
            // With 0x1000 cleared, { 0, 0x1000, 0x1100 } becomes 0, 0 and 0x100; the repeated 0 is
            // merged, which leaves two entries.
            EXPECT_EQ(f.tvar(*f.parsed->getFunction("f")), (std::vector<uint32_t>{ 0, 0x100 })) << what;
        }
    }
    /* A pass of two bits that declines leaves the list alone (no
     * pass-through outputs: the attribute and pass-through variant is not
     * made). */
    variant_fixture f("kq7");
    ASSERT_TRUE(f.load(atest_mir(1), { 0, 0x3, 0x1 }));
    KestrinLatePassThroughAttrAndAttribShader both;
    EXPECT_FALSE(both.runWith(*f.parsed->getFunction("f"), *f.mmi));
    EXPECT_EQ(f.tvar(*f.parsed->getFunction("f")), (std::vector<uint32_t>{ 0, 0x3, 0x1 }));
    // The pass name is the variant's suffix, as it was for the test variant above.
    EXPECT_EQ(both.getPassName(), "__epta__attribute_shader");
}

namespace {

/* A position store through a handle (tag 3: the position variant keeps
 * it) and the three viewport transforms (tag 7), the vertex named by the
 * index registers. */
const char position_mir[] = R"(--- |
  define void @f() { ret void }
...
---
name: f
tracksRegLiveness: true
body: |
  bb.0:
    liveins: $q1, $r61, $r62
    %0:gp128regs = COPY $q1
    %1:gp96regs = IMPLICIT_DEF
    ADD_ST_CVT_CO_i128 %0, 0, %1, 0, 0 :: (store (s128))
    $q0 = COPY %0
    FMA_VIEWPORT_TRANSFORM_STCVT $q0, 0, 0, implicit $r61, implicit $r62
    FMA_VIEWPORT_TRANSFORM_STCVT_W1 $q0, 0, 0, implicit $r61, implicit $r62
    FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1 $q0, 0, 0, implicit $r61, implicit $r62
    PSEUDO_RET
...
)";

/* An instruction as "NAME op op ...": registers by name ("%0" for the
 * value), immediates in hex, implicit uses marked. */
std::string describe(const MachineInstr &mi)
{
    // Produces text so that a mismatch prints readable instructions. Register names come from the
    // target's tables, so $q0 in the fixture appears as Q0 in the expected strings.
    const TargetRegisterInfo &tri = *mi.getMF()->getSubtarget().getRegisterInfo();
    std::string s = mi.getMF()->getSubtarget().getInstrInfo()->getName(mi.getOpcode()).str();
    for (const MachineOperand &mo : mi.operands()) {
        s += " ";
        if (mo.isReg())
            s += std::string(mo.isImplicit() ? "implicit " : "") +
                 (mo.getReg().isVirtual() ? "%" + std::to_string(Register::virtReg2Index(mo.getReg()))
                                          : std::string(tri.getName(mo.getReg())));
        else if (mo.isImm()) {
            // "0x", at most 16 digits and the terminator take 19 bytes, so 24 are enough. A
            // negative immediate is printed as its 64-bit two's complement.
            char hex[24];
            snprintf(hex, sizeof(hex), "0x%llx", (unsigned long long)mo.getImm());
            s += hex;
        } else
            s += "?";
    }
    return s;
}

} // namespace

// Converts the same fixture for several GPUs and feature strings and compares the storing
// instructions as text. The rows show that the position store and the viewport transforms are
// rewritten independently of each other.
TEST(backend_variants, a_position_variant_names_its_vertex_in_r58_and_r59_where_the_gpu_preloads_them)
{
    // The unrewritten forms: entry 0 is the store and entries 1 to 3 are the transforms, so entry
    // i of the rewritten transforms below corresponds to entry i + 1 here.
    const char *const plain[] = {
        "ADD_ST_CVT_CO_i128 %0 0x0 %1 0x0 0x0",
        "FMA_VIEWPORT_TRANSFORM_STCVT Q0 0x0 0x0 implicit R61 implicit R62",
        "FMA_VIEWPORT_TRANSFORM_STCVT_W1 Q0 0x0 0x0 implicit R61 implicit R62",
        "FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1 Q0 0x0 0x0 implicit R61 implicit R62",
    };
    const char *const named[] = {
        "FMA_VIEWPORT_TRANSFORM_R58R59 Q0 0x0 0x0 implicit R58 implicit R59",
        "FMA_VIEWPORT_TRANSFORM_R58R59_W1 Q0 0x0 0x0 implicit R58 implicit R59",
        "FMA_VIEWPORT_TRANSFORM_R58R59_Z0W1 Q0 0x0 0x0 implicit R58 implicit R59",
    };
    // The kq1 row rewrites the store but keeps the transforms, and the last row shows that turning
    // on the epilogue feature is not enough on a GPU without the preload. The two kq2 rows differ
    // in a single immediate of the store.
    static const struct {
        const char *gpu, *features;
        const char *store; /* the position store's rewrite; null: kept */
        bool transforms;   /* the viewport transforms rewritten */
    } cases[] = {
        { "kq2", "", "ADD_ST_CVT_CO_R58R59_i128 %0 0x0 R58 0x0 R59 0x0 0x105e688 0x0 0x0", true },
        { "kq2", "+pixelformatdescriptor_v7", "ADD_ST_CVT_CO_R58R59_i128 %0 0x0 R58 0x0 R59 0x0 0x105e000 0x0 0x0", true },
        { "kq1", "-positionvariantepilogue", "ADD_ST_CVT_CO_R58R59_i128 %0 0x0 R58 0x0 R59 0x0 0x105e688 0x0 0x0", false },
        /* No preload of R58 and R59: message preload descriptors, malloced
         * indices. */
        { "kq4", "", nullptr, false },
        { "kq7", "", nullptr, false },
        { "kq7", "+positionvariantepilogue", nullptr, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.gpu) + c.features);
        variant_fixture f(c.gpu, c.features);
        // The single request asks for this variant, so the function is converted in place and
        // `f.mf` is the variant from then on; the name check after the run confirms it.
        ASSERT_TRUE(f.load(position_mir, { 0x100 }));
        // Tags each instruction in the block, the copies and the return included, so none is left
        // without a variant tag.
        for (MachineInstr &mi : f.mf->front())
            set_tag(mi, mi.getOpcode() == Kestrin::ADD_ST_CVT_CO_i128 ? 3 : 7);
        KestrinLatePosShader pass;
        ASSERT_TRUE(pass.runWith(*f.parsed->getFunction("f"), *f.mmi));
        ASSERT_EQ(f.mf->getFunction().getName(), "f__position_shader");
        std::vector<std::string> got;
        // Keeps only instructions that may write memory, which leaves the position store and the
        // three transforms and skips the copies, the undefined value and the return.
        for (const MachineInstr &mi : f.mf->front())
            if (mi.mayStore())
                got.push_back(describe(mi));
        std::vector<std::string> want{ c.store ? c.store : plain[0] };
        for (int i = 0; i < 3; ++i)
            want.push_back(c.transforms ? named[i] : plain[i + 1]);
        EXPECT_EQ(got, want);
        // The rewritten store reads R58 although nothing in the block defines it, so it has to be
        // a live-in; when the store is kept, the live-in must not be added.
        EXPECT_EQ(f.mf->front().isLiveIn(Kestrin::R58), c.store != nullptr);
        EXPECT_TRUE(f.mf->verify(nullptr, "after the position variant", false));
        /* The bits that ask for R58 and R59 go with the rewrite. */
        const cmpbe_chunk_EBIN *r = variant_fixture::record_of(f.mf->getFunction());
        ASSERT_TRUE(r && r->fnmd);
        // The shift binds tighter than the mask, so this reads bits 7 and 8 together: 0x180 gives
        // 3. They are expected to be both set or both clear, following the store and not the
        // transforms.
        EXPECT_EQ(r->fnmd->feature_set >> 7 & 3u, c.store ? 3u : 0u);
        /* The rewritten store is still a converting store: the position
         * rule refuses a variant whose converting store serves the other
         * outputs too (tag 4). */
        for (MachineInstr &mi : f.mf->front())
            if (mi.getOpcode() == Kestrin::ADD_ST_CVT_CO_i128 || mi.getOpcode() == Kestrin::ADD_ST_CVT_CO_R58R59_i128) {
                EXPECT_TRUE(kestrinIsStoreConvertCO(mi));
                set_tag(mi, 4);
            }
        // Asks for the decision alone, without running the pass again. Since the loop above
        // accepts either opcode, the refusal is checked for the kept and for the rewritten store.
        EXPECT_FALSE(pass.shouldCreateVariant(*f.mf));
    }
}
