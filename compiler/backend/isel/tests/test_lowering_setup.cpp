/* The lowering's type legality: register classes, the operation actions
 * of every (operation, type) row, extending loads and truncating stores,
 * and the switches that shape selection. */
#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/isel/tests/isel_test_util.h"

using namespace llvm;

namespace {

// Checks the tables that the lowering fills in when it is set up and that LLVM's legalizer and
// combiner consult later. The first test replays the shared action rows against the finished
// lowering; the others pin single entries, among them results that come from rules applied across
// many types. Each test builds its own fixture and only reads from the lowering, so their order
// does not matter. A mismatch in the loops over types prints the type concerned.
TEST(kestrin_lowering, every_action_row_holds)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    unsigned pairs = 0;
    for (const KestrinActionRow &row : kestrinActionRows())
        for (MVT::SimpleValueType vt : row.Types) {
            /* A float rounded to an integral value is computed by the
             * lowering: no instruction rounds so. */
            const bool rounding = (vt == MVT::f32 || vt == MVT::f16 || vt == MVT::v2f16) &&
                                  (row.Opcode == ISD::FCEIL || row.Opcode == ISD::FTRUNC ||
                                                     row.Opcode == ISD::FROUND || row.Opcode == ISD::FFLOOR);
            // Each row is compared with the final action, not with the one set at that moment. Two
            // rows naming the same operation and type must therefore agree, or the overwritten one
            // fails here.
            EXPECT_EQ(tl.getOperationAction(row.Opcode, vt), rounding ? TargetLowering::Custom : row.Action)
                << row.Name << " " << EVT(vt).getEVTString();
            ++pairs;
        }
    // A lower bound, so that an empty or badly cut table cannot pass by running no checks.
    EXPECT_GT(pairs, 600u);
}

TEST(kestrin_lowering, legal_types_and_their_classes)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    // A type goes to the smallest of these classes that can hold it: v3i16 needs 48 bits and lands
    // in GP64Regs, and i8 still takes a full GPRegs register.
    struct { MVT::SimpleValueType vt; unsigned class_id; } cases[] = {
        { MVT::i8, Kestrin::GPRegsRegClassID },      { MVT::v2i8, Kestrin::GPRegsRegClassID },
        { MVT::v4i8, Kestrin::GPRegsRegClassID },    { MVT::f16, Kestrin::GPRegsRegClassID },
        { MVT::v2f16, Kestrin::GPRegsRegClassID },   { MVT::i32, Kestrin::GPRegsRegClassID },
        { MVT::v8i8, Kestrin::GP64RegsRegClassID },  { MVT::v3i16, Kestrin::GP64RegsRegClassID },
        { MVT::v3f16, Kestrin::GP64RegsRegClassID }, { MVT::f64, Kestrin::GP64RegsRegClassID },
        { MVT::v3i32, Kestrin::GP96RegsRegClassID }, { MVT::v3f32, Kestrin::GP96RegsRegClassID },
        { MVT::v16i8, Kestrin::GP128RegsRegClassID }, { MVT::v8f16, Kestrin::GP128RegsRegClassID },
        { MVT::v2i64, Kestrin::GP128RegsRegClassID }, { MVT::v4f32, Kestrin::GP128RegsRegClassID },
    };
    for (const auto &c : cases) {
        // Legality is asserted first because LLVM expects a register class to be requested only
        // for a type that has one.
        ASSERT_TRUE(tl.isTypeLegal(c.vt)) << EVT(c.vt).getEVTString();
        EXPECT_EQ(tl.getRegClassFor(c.vt)->getID(), c.class_id) << EVT(c.vt).getEVTString();
    }
    /* Every legal type: a class whose registers hold it, of its size. */
    for (MVT::SimpleValueType vt : kestrin_types::Legal) {
        const TargetRegisterClass *rc = tl.getRegClassFor(vt);
        EXPECT_TRUE(fx.regs().isTypeLegalForClass(*rc, vt)) << EVT(vt).getEVTString();
        // At least, not equal: i8 and v3i16 are narrower than the registers that hold them.
        EXPECT_GE(fx.regs().getRegSizeInBits(*rc), MVT(vt).getSizeInBits()) << EVT(vt).getEVTString();
    }
    // Width alone does not decide: i128 is refused although v2i64, with the same 128 bits, is
    // legal.
    for (MVT::SimpleValueType vt : { MVT::i1, MVT::v4i1, MVT::i128, MVT::v8i32, MVT::v3i64, MVT::v4f64 })
        EXPECT_FALSE(tl.isTypeLegal(vt)) << EVT(vt).getEVTString();
    /* <3 x i8> is not a machine type: LLVM widens it to the legal v4i8. */
    LLVMContext &ctx = fx.ctx;
    EVT v3i8 = EVT::getVectorVT(ctx, MVT::i8, 3);
    EXPECT_FALSE(v3i8.isSimple());
    // Widening adds a lane and keeps the element type, so three i8 lanes become four. An extended
    // type has no slot in LLVM's fixed tables, which is why the context is passed.
    EXPECT_EQ(tl.getTypeToTransformTo(ctx, v3i8), EVT(MVT::v4i8));
}

TEST(kestrin_lowering, actions_the_rules_imply)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    // The same operation changes action with width: v2i16 fits one 32-bit register and is legal,
    // while v8i16 fills 128 bits and goes through the lowering's own code.
    EXPECT_EQ(tl.getOperationAction(ISD::ADD, MVT::v8i16), TargetLowering::Custom);
    EXPECT_EQ(tl.getOperationAction(ISD::ADD, MVT::v2i16), TargetLowering::Legal);
    // SUB does not follow ADD on v4i32: LLVM's generic expansion handles SUB, the custom hook
    // handles ADD.
    EXPECT_EQ(tl.getOperationAction(ISD::SUB, MVT::v4i32), TargetLowering::Expand);
    EXPECT_EQ(tl.getOperationAction(ISD::ADD, MVT::v4i32), TargetLowering::Custom);
    /* Never set on the scalars: LLVM's default stays; the vectors count
     * lane by lane (no instruction counts a vector's lanes). */
    for (MVT::SimpleValueType vt : { MVT::i8, MVT::i32, MVT::i64 })
        EXPECT_EQ(tl.getOperationAction(ISD::CTLZ, vt), TargetLowering::Legal);
    for (MVT::SimpleValueType vt : { MVT::v4i16, MVT::v2i16, MVT::v4i32, MVT::v2i64 })
        EXPECT_EQ(tl.getOperationAction(ISD::CTLZ, vt), TargetLowering::Expand);
    EXPECT_EQ(tl.getOperationAction(ISD::CTTZ, MVT::i8), TargetLowering::Promote);
    // Promote says only that a wider type is used; the target type is a separate entry, so both
    // are checked.
    EXPECT_EQ(tl.getTypeToPromoteTo(ISD::CTTZ, MVT::i8), MVT(MVT::i32));
    /* FSUB and FNEG on legal types above 64 bits are expanded, integer
     * vectors included; narrower integer types are left alone. */
    EXPECT_EQ(tl.getOperationAction(ISD::FNEG, MVT::v8i16), TargetLowering::Expand);
    // v2f32 is exactly 64 bits, not above, so the expansion rule leaves it custom.
    EXPECT_EQ(tl.getOperationAction(ISD::FNEG, MVT::v2f32), TargetLowering::Custom);
    EXPECT_EQ(tl.getOperationAction(ISD::TRAP, MVT::Other), TargetLowering::Legal);
}

TEST(kestrin_lowering, dynamic_stack_allocation_on_the_pointer_type_only)
{
    // The custom entry follows the pointer width of the triple, so each row checks one integer
    // type as custom and the other as not.
    struct { const char *triple; MVT custom, other; } cases[] = {
        { "kestrin---qcf2", MVT::i64, MVT::i32 },
        { "kestrin32---qcf2", MVT::i32, MVT::i64 },
    };
    for (const auto &c : cases) {
        kestrin_fixture fx(c.triple);
        const KestrinTargetLowering &tl = kestrin_lowering(fx);
        EXPECT_EQ(tl.getPointerMVT(), c.custom) << c.triple;
        EXPECT_EQ(tl.getOperationAction(ISD::DYNAMIC_STACKALLOC, c.custom), TargetLowering::Custom) << c.triple;
        // Any action but Custom will do for the other width, so a change in LLVM's default does
        // not break this.
        EXPECT_NE(tl.getOperationAction(ISD::DYNAMIC_STACKALLOC, c.other), TargetLowering::Custom) << c.triple;
    }
}

TEST(kestrin_lowering, extending_loads_and_truncating_stores)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    // The wide result type comes first and the type in memory second. Widening a float while
    // loading it is expanded for these scalars, but custom for the vectors.
    EXPECT_EQ(tl.getLoadExtAction(ISD::EXTLOAD, MVT::f32, MVT::f16), TargetLowering::Expand);
    EXPECT_EQ(tl.getLoadExtAction(ISD::EXTLOAD, MVT::f64, MVT::f32), TargetLowering::Expand);
    EXPECT_EQ(tl.getLoadExtAction(ISD::EXTLOAD, MVT::v4f32, MVT::v4f16), TargetLowering::Custom);
    EXPECT_EQ(tl.getLoadExtAction(ISD::EXTLOAD, MVT::v2f64, MVT::v2f32), TargetLowering::Custom);
    // For stores the register type comes first and the narrower memory type second.
    EXPECT_EQ(tl.getTruncStoreAction(MVT::f32, MVT::f16), TargetLowering::Expand);
    EXPECT_EQ(tl.getTruncStoreAction(MVT::i64, MVT::i32), TargetLowering::Expand);
    EXPECT_EQ(tl.getTruncStoreAction(MVT::v4i32, MVT::v4i8), TargetLowering::Expand);
    EXPECT_EQ(tl.getTruncStoreAction(MVT::v16f64, MVT::v16f32), TargetLowering::Expand);
    // Only the narrow integer stores are legal directly: i32 to i8 is, while i64 to i32 above is
    // split into a truncation and a plain store.
    for (auto pair : { std::make_pair(MVT::i32, MVT::i8), std::make_pair(MVT::i32, MVT::i16),
                       std::make_pair(MVT::i16, MVT::i8) })
        EXPECT_EQ(tl.getTruncStoreAction(pair.first, pair.second), TargetLowering::Legal);
}

TEST(kestrin_lowering, booleans_combines_jumps_and_stack)
{
    kestrin_fixture fx;
    const KestrinTargetLowering &tl = kestrin_lowering(fx);
    // The arguments are vector, then float. A true scalar is 1 whether integers or floats were
    // compared, but a true vector lane is all ones, so code that mixes the two must convert.
    EXPECT_EQ(tl.getBooleanContents(false, false), TargetLowering::ZeroOrOneBooleanContent);
    EXPECT_EQ(tl.getBooleanContents(false, true), TargetLowering::ZeroOrOneBooleanContent);
    EXPECT_EQ(tl.getBooleanContents(true, false), TargetLowering::ZeroOrNegativeOneBooleanContent);
    // LLVM calls the target's combine hook only for registered opcodes. A new combine has to be
    // registered too, or it is never reached.
    for (ISD::NodeType node : { ISD::ConstantFP, ISD::ADD, ISD::BUILD_VECTOR, ISD::TRUNCATE, ISD::BITCAST,
                                ISD::SIGN_EXTEND_INREG, ISD::FP_EXTEND })
        EXPECT_TRUE(tl.hasTargetDAGCombine(node)) << node;
    // These four must stay unregistered.
    for (ISD::NodeType node : { ISD::MUL, ISD::SHL, ISD::LOAD, ISD::SETCC })
        EXPECT_FALSE(tl.hasTargetDAGCombine(node)) << node;
    /* No jump tables, whatever the switch. */
    Function *f = fx.function("f");
    EXPECT_FALSE(tl.areJTsAllowed(f));
    EXPECT_EQ(tl.getOperationAction(ISD::BR_JT, MVT::Other), TargetLowering::Expand);
    EXPECT_TRUE(tl.isJumpExpensive());
    EXPECT_EQ(tl.getStackPointerRegisterToSaveRestore(), fx.regs().getStackReg());
    // Untyped values stand for the widest tuples here, and the class and cost feed the scheduler's
    // register pressure estimate.
    EXPECT_EQ(tl.getRepRegClassFor(MVT::Untyped), &Kestrin::GP256RegsRegClass);
    EXPECT_EQ(tl.getRepRegClassCostFor(MVT::Untyped), 0);
}

// The lookup compares addresses, not text: a pointer taken from the table gives back its index,
// and anything else gives -1.
TEST(kestrin_lowering, blend_descriptor_names_by_identity)
{
    const char *const *names = KestrinTargetLowering::getBlendDescriptorNames();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(KestrinTargetLowering::getBlendDescriptorIndex(names[i]), i);
    EXPECT_STREQ(names[3], "blend_descriptor_3");
    // The array has the same characters as entry 3 but its own address, so it must not match. A
    // caller has to pass on the table's pointer and never a rebuilt string.
    char copy[] = "blend_descriptor_3";
    EXPECT_EQ(KestrinTargetLowering::getBlendDescriptorIndex(copy), -1);
    EXPECT_EQ(KestrinTargetLowering::getBlendDescriptorIndex(nullptr), -1);
}

} // namespace
