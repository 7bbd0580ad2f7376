/* KestrinPilotOffset on MIR fixtures: the stores a pilot shader's result
 * gains for each other place the uniform layout gives its bytes, the
 * addresses it reads, and what it leaves alone. */
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_fau_layout.h"
#include "compiler/backend/sched/tests/mir_fixture.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

/* The data area a load gives (the pilot's base) and one store of `type`
 * (a value from `reg` of class `cls`) at byte `at` of it, or through
 * `pointer` when that is given (IR instructions computing %p from %a and
 * %w). */
std::string pilot_mir(const std::string &type, unsigned at, const char *cls, const char *reg, const char *store,
                      unsigned bytes, const std::string &pointer = "")
{
    // Without a given pointer the address is %a plus `at` constant bytes. Either form has to
    // define %p, because the store's memory operand below names %ir.p: that is the link from the
    // machine store back to an IR address.
    const std::string p = pointer.empty() ? "    %g = getelementptr inbounds [512 x i8], [512 x i8] addrspace(1)* %a, "
                                            "i32 0, i32 " +
                                                std::to_string(at) + "\n    %p = bitcast i8 addrspace(1)* %g to " +
                                                type + " addrspace(1)*\n"
                                          : pointer;
    // added() depends on this shape. The three COPYs come first and define virtual registers 0
    // (the value), 1 and 2 (the address words), and the store under test is the last instruction
    // before the return. The store kills both address registers, so an instruction placed ahead of
    // it may read them but not kill them. The argument %i is there for pointers that need a
    // run-time index. The memory operand's size is in bits, so 16 bytes give s128.
    return "--- |\n  @area = external addrspace(1) global i64\n  define void @f(i32 %i) {\n"
           "    %w = load i64, i64 addrspace(1)* @area\n"
           "    %a = inttoptr i64 %w to [512 x i8] addrspace(1)*\n" +
           p + "    ret void\n  }\n...\n---\nname: f\ntracksRegLiveness: true\nbody: |\n  bb.0:\n    liveins: " + reg +
           ", $r8, $r9\n    %0:" + cls + " = COPY " + reg + "\n    %1:gpregs = COPY $r8\n    %2:gpregs = COPY $r9\n    " +
           store + " %0, 0, killed %1, 0, killed %2, 0, 0 :: (store (s" + std::to_string(8 * bytes) +
           ") into %ir.p, addrspace 1)\n    PSEUDO_RET\n...\n";
}

// Builds the module in stages: the IR is parsed first, the pilot ranges and the shader flag are
// recorded on it, and the machine functions are parsed last. A test then runs the pass on `mf` and
// reads the result back with added().
struct pilot_fixture : kestrin_staged_mir_fixture {
    /* `plocs`: the module's pilot ranges {FAU offset, size, data offset};
     * `pilot`: the function is the pilot shader. */
    pilot_fixture(const std::string &mir, std::initializer_list<cmpbe_chunk_PLOC> plocs, bool pilot = true)
        : kestrin_staged_mir_fixture("kq7")
    {
        // A failed parse leaves the constructor before any machine function is parsed, which is
        // why each test asserts `mf` before using it.
        if (!parse_ir(mir))
            return;
        mempool *pool = kestrinContextPool(ctx);
        cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*parsed);
        // The record comes from the context's pool and is cleared as a whole before the two range
        // fields are set, so its remaining fields read as zero.
        record->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_MOMD)));
        *record->momd = {};
        record->momd->nof_ploc = uint32_t(plocs.size());
        record->momd->ploc = static_cast<cmpbe_chunk_PLOC *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_PLOC) * plocs.size()));
        std::copy(plocs.begin(), plocs.end(), record->momd->ploc);
        // This flag is what makes the pass act on the function: with the same kind of store and
        // ranges but no flag, the pass is expected to report no change.
        if (pilot)
            kestrinGetOrCreateFunctionRecord(*parsed->getFunction("f"))->fsha.flags |= cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;
        parse_functions();
    }

    /* What the pass added before the store, one item each: "copy.SUBREG"
     * or "join.SUBREG.SUBREG" (of the stored value's words), "b1111" / "b2222" / "b3333" / "h11" (a
     * swizzle of the item before; "(v)": of the value), "i8@T" ... "v4i32@T" (a copy store of
     * the item before, or "(v)" of the value itself, to data-area byte T,
     * through the store's address). Empty when the fixture's store is not
     * found. */
    std::string added(unsigned at) const
    {
        const TargetInstrInfo &tii = *mf->getSubtarget().getInstrInfo();
        const TargetRegisterInfo &tri = *mf->getSubtarget().getRegisterInfo();
        const MachineBasicBlock &mbb = mf->front();
        auto it = mbb.begin();
        // Skips the three COPYs of the fixture, so only what stands between them and the original
        // store is described.
        std::advance(it, 3);
        std::string text;
        // The last register defined by an added instruction. A swizzle or a copy store has to read
        // either this or the stored value itself; another source is printed as "(?)" and fails the
        // comparison.
        Register previous;
        for (; it != mbb.end() && !it->isReturn(); ++it) {
            const MachineInstr &mi = *it;
            const std::string name = tii.getName(mi.getOpcode()).str();
            std::string item;
            if (mi.getOpcode() == TargetOpcode::COPY) {
                item = std::string("copy.") + tri.getSubRegIndexName(mi.getOperand(1).getSubReg());
            } else if (mi.getOpcode() == TargetOpcode::REG_SEQUENCE) {
                item = "join";
                // A REG_SEQUENCE holds its result, then pairs of source register and target index.
                // Stepping by two from operand 1 visits the sources, so the text names the words
                // taken from the value and not the places they take in the result.
                for (unsigned i = 1; i + 1 < mi.getNumOperands(); i += 2)
                    item += std::string(".") + tri.getSubRegIndexName(mi.getOperand(i).getSubReg());
            } else if (mi.getOpcode() == Kestrin::FMA_SWZ_v4i8 || mi.getOpcode() == Kestrin::FMA_SWZ_v2i16) {
                const int64_t list = mi.getOperand(2).getImm();
                // The operand is compared with a complete list of one modifier, so a swizzle
                // carrying a second modifier matches no entry and is reported as unexpected.
                for (const auto &m : { std::make_pair(40u, "b1111"), std::make_pair(47u, "b2222"),
                                       std::make_pair(57u, "b3333"), std::make_pair(96u, "h11") })
                    if (list == int64_t(kestrinModifierListOf({ m.first })))
                        item = m.second;
                // The half swizzle belongs to the v2i16 opcode and the byte swizzles to v4i8; a
                // known list on the other opcode is refused as well.
                if (item.empty() || (mi.getOpcode() == Kestrin::FMA_SWZ_v2i16) != (item == "h11"))
                    item = "unexpected " + name;
                const Register source = mi.getOperand(1).getReg();
                item += source == Register::index2VirtReg(0) ? "(v)" : source == previous ? "" : "(?)";
            } else if (StringRef(name).consume_front("FMA_and_ADD_STORE_uBI_")) {
                const Register data = mi.getOperand(0).getReg();
                // A copy store must use the original store's two address registers unchanged. It
                // must not kill them either, since the original store still reads both after it.
                const bool address = mi.getOperand(2).getReg() == Register::index2VirtReg(1) &&
                                     mi.getOperand(4).getReg() == Register::index2VirtReg(2) &&
                                     !mi.getOperand(2).isKill() && !mi.getOperand(4).isKill();
                // The prefix tested above is 22 characters long, so the rest is the stored type.
                // The immediate is relative to the original store's address, so adding `at` gives
                // the data-area byte: with `at` 8 and an immediate of 33 the item reads "i8@41".
                item = name.substr(22) + "@" + std::to_string(int64_t(at) + mi.getOperand(6).getImm()) +
                       (data == Register::index2VirtReg(0) ? "(v)" : data == previous ? "" : "(?)") +
                       (address ? "" : "(address?)");
                // LLVM has to assume that an access without a memory operand may touch any memory,
                // so the copies are required to describe theirs.
                if (mi.memoperands_empty() || !(*mi.memoperands_begin())->isStore())
                    item += "(no memory operand)";
            } else if (mi.getOpcode() == Kestrin::ADD_STORE_i32 || mi.getOpcode() == Kestrin::ADD_STORE_i64 ||
                       mi.getOpcode() == Kestrin::ADD_STORE_v4i32) {
                // This is the original store. Stepping past it must reach the return at once: the
                // copies belong ahead of it, where the registers it kills are still live.
                if (++it == mbb.end() || !it->isReturn())
                    text += " (the store is not last)";
                return text;
            } else {
                item = "unexpected " + name;
            }
            // Stores define nothing, so the register of the last copy, join or swizzle stays
            // current across them.
            if (mi.getNumDefs())
                previous = mi.getOperand(0).getReg();
            text += (text.empty() ? "" : " ") + item;
        }
        // The block ended without the original store. The mark makes the text differ from every
        // expected string, including the empty one that stands for "nothing added".
        return text + " (no store)";
    }
};

} // namespace

TEST(backend_pilot_offset, each_piece_placed_elsewhere_is_stored_there_too)
{
    // In each case the first range is the store's own place and the later ones are candidates for
    // copies. A piece goes to the range's FAU offset plus its distance from the range's data
    // offset. For { 203, 7, 3 } the data bytes are 3 to 9: byte 3 goes to 203, the word at byte 4
    // to 204 and the half at byte 8 to 208. A range that shares no byte with the store adds
    // nothing: { 64, 4, 12 } starts at byte 12, while a 4-byte store at 8 ends at byte 11.
    static const struct {
        const char *name;
        const char *type, *cls, *reg, *store;
        unsigned bytes, at;
        std::vector<cmpbe_chunk_PLOC> plocs; /* {FAU offset, size, data offset} */
        const char *added;
    } cases[] = {
        { "words 1 and 2 of a 16-byte result", "<4 x i32>", "gp128regs", "$q1", "ADD_STORE_v4i32", 16, 0,
          { { 0, 16, 0 }, { 64, 8, 4 } }, "join.subreg_1.subreg_2 v2i32@64" },
        { "every word of it, twice", "<4 x i32>", "gp128regs", "$q1", "ADD_STORE_v4i32", 16, 32,
          { { 32, 16, 32 }, { 96, 16, 32 }, { 128, 16, 32 } }, "v4i32@96(v) v4i32@128(v)" },
        { "byte 1 of a word", "i32", "gpregs", "$r4", "ADD_STORE_i32", 4, 8, { { 8, 4, 8 }, { 41, 1, 9 } },
          "b1111(v) i8@41" },
        { "byte 1 of a pair's low word", "i64", "gp64regs", "$d2", "ADD_STORE_i64", 8, 8, { { 8, 8, 8 }, { 41, 1, 9 } },
          "copy.subreg_0 b1111 i8@41" },
        { "bytes 2 and 3 of a word", "i32", "gpregs", "$r4", "ADD_STORE_i32", 4, 8, { { 8, 4, 8 }, { 42, 2, 10 } },
          "h11(v) i16@42" },
        { "byte 2 alone and byte 3 alone", "i64", "gp64regs", "$d2", "ADD_STORE_i64", 8, 0,
          { { 0, 8, 0 }, { 50, 1, 2 }, { 61, 1, 3 } }, "copy.subreg_0 b2222 i8@50 copy.subreg_0 b3333 i8@61" },
        /* An odd start takes the piece a byte at a time: no half reaches
         * past it. */
        { "bytes 1 and 2 of a word", "i32", "gpregs", "$r4", "ADD_STORE_i32", 4, 8, { { 8, 4, 8 }, { 41, 2, 9 } },
          "b1111(v) i8@41 b2222(v) i8@42" },
        { "three bytes from a word start", "i64", "gp64regs", "$d2", "ADD_STORE_i64", 8, 16,
          { { 16, 8, 16 }, { 44, 3, 20 } }, "copy.subreg_1 v3i8@44" },
        { "bytes 3 to 9: a byte, a word, a half", "<4 x i32>", "gp128regs", "$q1", "ADD_STORE_v4i32", 16, 0,
          { { 0, 16, 0 }, { 203, 7, 3 } }, "copy.subreg_0 b3333 i8@203 copy.subreg_1 i32@204 copy.subreg_2 i16@208" },
        { "the result only at its own place", "<4 x i32>", "gp128regs", "$q1", "ADD_STORE_v4i32", 16, 0,
          { { 0, 16, 0 } }, "" },
        { "another result's copy", "i32", "gpregs", "$r4", "ADD_STORE_i32", 4, 8, { { 8, 4, 8 }, { 64, 4, 12 } }, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor takes an initializer list and the case holds a vector, so the fixture
        // starts with no ranges. The case's own are put into the module record below, before the
        // pass runs.
        pilot_fixture f(pilot_mir(c.type, c.at, c.cls, c.reg, c.store, c.bytes), {});
        ASSERT_TRUE(f.mf);
        cmpbe_chunk_MOMD *momd = kestrinModuleRecord(*f.parsed)->momd;
        momd->nof_ploc = uint32_t(c.plocs.size());
        momd->ploc = static_cast<cmpbe_chunk_PLOC *>(
            kestrin_pool_alloc(kestrinContextPool(f.ctx), sizeof(cmpbe_chunk_PLOC) * c.plocs.size()));
        std::copy(c.plocs.begin(), c.plocs.end(), momd->ploc);
        KestrinPilotOffset pass;
        // The pass has to report a change exactly when the case expects added instructions.
        EXPECT_EQ(pass.runOnMachineFunction(*f.mf), *c.added != 0);
        EXPECT_EQ(f.added(c.at), c.added);
        // The machine verifier catches what the text does not show, such as a register read after
        // its kill or one of the wrong class. The last argument keeps it from aborting, so a
        // failure is reported under the case's name.
        EXPECT_TRUE(f.mf->verify(nullptr, "after the pilot offsets", false));
    }
}

TEST(backend_pilot_offset, stores_it_cannot_place_are_left_alone)
{
    // Data bytes 0 to 15 also have a place at 64, so a store wrongly taken to be at byte 0 would
    // gain a visible copy. The range at 128 holds data bytes 16 to 31, which a 16-byte store at
    // byte 0 does not reach.
    const std::initializer_list<cmpbe_chunk_PLOC> copied = { { 0, 16, 0 }, { 64, 16, 0 }, { 128, 16, 16 } };
    static const struct {
        const char *name;
        std::string pointer;
        bool pilot;
    } cases[] = {
        /* A run-time index: the evaluator must not read it as 0 and send
         * the value to byte 0's copies. */
        { "an offset from a run-time index",
          "    %g = getelementptr inbounds [512 x i8], [512 x i8] addrspace(1)* %a, i32 0, i32 %i\n"
          "    %p = bitcast i8 addrspace(1)* %g to <4 x i32> addrspace(1)*\n",
          true },
        { "an address made of two bases",
          "    %x = load i64, i64 addrspace(1)* @area\n    %s = add i64 %w, %x\n"
          "    %p = inttoptr i64 %s to <4 x i32> addrspace(1)*\n",
          true },
        { "not a pilot shader",
          "    %p = bitcast [512 x i8] addrspace(1)* %a to <4 x i32> addrspace(1)*\n", false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pilot_fixture f(pilot_mir("<4 x i32>", 0, "gp128regs", "$q1", "ADD_STORE_v4i32", 16, c.pointer), copied,
                        c.pilot);
        ASSERT_TRUE(f.mf);
        KestrinPilotOffset pass;
        EXPECT_FALSE(pass.runOnMachineFunction(*f.mf));
        // The empty text also shows that the original store is still there and still last.
        EXPECT_EQ(f.added(0), "");
    }
    /* The same store at byte 0 of the area is copied. */
    pilot_fixture f(pilot_mir("<4 x i32>", 0, "gp128regs", "$q1", "ADD_STORE_v4i32", 16,
                              "    %p = bitcast [512 x i8] addrspace(1)* %a to <4 x i32> addrspace(1)*\n"),
                    copied);
    // The counterpart to the cases above: with the same ranges, a readable address and the pilot
    // flag, the copy does appear, so the refusals are not caused by the ranges.
    ASSERT_TRUE(f.mf);
    KestrinPilotOffset pass;
    EXPECT_TRUE(pass.runOnMachineFunction(*f.mf));
    EXPECT_EQ(f.added(0), "v4i32@64(v)");
    /* The copy store is the stack stores' pair: the ADD part stores at the
     * address plus its offset. */
    const auto &tii = *static_cast<const KestrinInstrInfo *>(f.mf->getSubtarget().getInstrInfo());
    // The first instruction after the three COPYs. The opcode is asserted before the expansion,
    // which replaces this pair by its two parts.
    MachineInstr &copy = *std::next(f.mf->front().begin(), 3);
    ASSERT_EQ(copy.getOpcode(), unsigned(Kestrin::FMA_and_ADD_STORE_uBI_v4i32));
    MachineBasicBlock &mbb = f.mf->front();
    tii.expandToClauseInstrs(copy);
    std::vector<std::string> parts;
    // The walk uses instrs(), which also visits instructions inside a bundle; plain block
    // iteration would step over the second part of a bundled pair.
    for (const MachineInstr &mi : mbb.instrs())
        parts.push_back(tii.getName(mi.getOpcode()).str());
    EXPECT_EQ(parts, (std::vector<std::string>{ "COPY", "COPY", "COPY", "FMA_NOP_i32", "ADD_STORE_BI_v4i32",
                                                "ADD_STORE_v4i32", "PSEUDO_RET" }));
    // Position 4 follows the three COPYs and the FMA_NOP_i32, so this is the ADD half. It has to
    // carry the offset 64 itself and keep the original address register.
    const MachineInstr &store = *std::next(mbb.instr_begin(), 4);
    EXPECT_EQ(store.getOperand(6).getImm(), 64);
    EXPECT_EQ(store.getOperand(2).getReg(), Register::index2VirtReg(1));
}

// Builds address expressions over one unknown base, the i64 argument, and checks the constant
// distance from it. None is a separate answer from 0, so a caller can tell an unreadable address
// from the base itself.
TEST(backend_pilot_offset, addresses_evaluate_to_their_offset_from_one_base)
{
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    Module m("addresses", ctx);
    m.setDataLayout("e-p:64:64-p1:64:64-i64:64");
    Type *i64 = Type::getInt64Ty(ctx), *i32 = Type::getInt32Ty(ctx);
    Function *f = Function::Create(FunctionType::get(Type::getVoidTy(ctx), { i64, i32 }, false),
                                   GlobalValue::ExternalLinkage, "f", m);
    BasicBlock *bb = BasicBlock::Create(ctx, "entry", f);
    IRBuilder<> b(bb);
    Value *base = f->getArg(0), *index = f->getArg(1);
    Type *area = ArrayType::get(b.getInt8Ty(), 512);
    Value *p = b.CreateIntToPtr(base, area->getPointerTo(1));
    const DataLayout &dl = m.getDataLayout();
    const auto at = [&](Value *v) { return kestrinEvaluateConstantAddress(v, dl); };
    Value *gep = b.CreateInBoundsGEP(area, p, { b.getInt32(0), b.getInt32(24) });
    EXPECT_EQ(at(gep), Optional<uint64_t>(24));
    // Offsets add up through nested address computations: 24 + 8 = 32.
    EXPECT_EQ(at(b.CreateInBoundsGEP(b.getInt8Ty(), gep, b.getInt32(8))), Optional<uint64_t>(32));
    EXPECT_EQ(at(b.CreateIntToPtr(b.CreateAdd(base, b.getInt64(40)), area->getPointerTo(1))), Optional<uint64_t>(40));
    // The constant stands on the left here. 16 and 4 share no set bit, so the or and a sum give
    // the same 20.
    EXPECT_EQ(at(b.CreateOr(b.getInt64(16), b.CreateAdd(base, b.getInt64(4)))), Optional<uint64_t>(20));
    // Both operands are constants, so the builder folds them and the evaluator is handed the plain
    // constant 12.
    EXPECT_EQ(at(b.CreateAdd(b.getInt64(-8), b.getInt64(20))), Optional<uint64_t>(12));
    // A 32-bit constant is sign-extended: zero extension would give 4294967292 instead of the
    // 64-bit -4.
    EXPECT_EQ(at(b.getInt32(-4)), Optional<uint64_t>(uint64_t(-4)));
    Function *combine = kestrinGetIntrinsicDeclaration(&m, KestrinIntrinsic::kestrin_private_addV3combine, { i64 });
    // The intrinsic's two operands count as a sum: (base + 8) + 4 is 12 from the base.
    EXPECT_EQ(at(b.CreateCall(combine, { b.CreateAdd(base, b.getInt64(8)), b.getInt64(4) })), Optional<uint64_t>(12));
    /* Unreadable: an index from the shader's inputs, an operation other
     * than add and or, two bases. */
    EXPECT_EQ(at(b.CreateInBoundsGEP(area, p, { b.getInt32(0), index })), None);
    // Multiplying scales the unknown base as well, so no constant distance from it exists.
    EXPECT_EQ(at(b.CreateMul(base, b.getInt64(4))), None);
    // The widened index is a second unknown beside the base; reading either as 0 would give a
    // wrong offset.
    EXPECT_EQ(at(b.CreateAdd(base, b.CreateZExt(index, i64))), None);
    EXPECT_EQ(at(nullptr), None);
}
