/* The GPU passes' shared IR helpers: alias metadata copies, index
 * intrinsics behind arithmetic, texture unit checks, lane counts, and the
 * serialisation of an instruction over the lanes of a warp. */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/SourceMgr.h>

#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

const char *const index_declarations =
    "declare i32 @llvm.kestrin.get.sampler.index(metadata)\n"
    "declare i32 @llvm.kestrin.get.imagesampler.index(metadata)\n"
    "declare i32 @llvm.kestrin.get.image.index(metadata)\n"
    "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
    "!0 = !{}\n";

std::unique_ptr<Module> parse(LLVMContext &ctx, const std::string &body)
{
    return kestrin_parse_ir(ctx, body + index_declarations, "helpers");
}

/* The value named `name` in function @f. */
Value *named(Module &module, const char *name)
{
    for (Instruction &i : module.getFunction("f")->getEntryBlock())
        if (i.getName() == name)
            return &i;
    ADD_FAILURE() << "no %" << name;
    return nullptr;
}

} // namespace

TEST(backend_ir_helpers, alias_metadata_is_copied_and_replaced)
{
    LLVMContext ctx;
    std::unique_ptr<Module> module = parse(ctx, "define void @f(i32* %p) {\n"
                                                "  %src = load i32, i32* %p, !tbaa !1, !noalias !3\n"
                                                "  %dst = load i32, i32* %p, !alias.scope !3, !range !5\n"
                                                "  ret void\n}\n"
                                                "!1 = !{!2, !2, i64 0}\n!2 = !{!\"int\"}\n"
                                                "!3 = !{!4}\n!4 = distinct !{!4}\n!5 = !{i32 0, i32 4}\n");
    ASSERT_TRUE(module);
    auto *src = cast<Instruction>(named(*module, "src"));
    auto *dst = cast<Instruction>(named(*module, "dst"));
    kestrinCopyAAMetadata(dst, src);
    EXPECT_EQ(dst->getMetadata(LLVMContext::MD_tbaa), src->getMetadata(LLVMContext::MD_tbaa));
    EXPECT_EQ(dst->getMetadata(LLVMContext::MD_noalias), src->getMetadata(LLVMContext::MD_noalias));
    EXPECT_EQ(dst->getMetadata(LLVMContext::MD_alias_scope), nullptr) << "the source has none";
    EXPECT_NE(dst->getMetadata(LLVMContext::MD_range), nullptr) << "other kinds stay";
}

TEST(backend_ir_helpers, index_intrinsics_are_found_behind_the_index_shapes)
{
    static const struct {
        const char *body; /* defines %v from %call = get.sampler.index */
        bool found;
        uint32_t offset;
    } shapes[] = {
        { "  %v = add i32 %call, 0\n", true, 0 },
        { "  %v = add i32 %call, 5\n", true, 5 },
        { "  %v = add i32 %call, -1\n", true, 0xFFFFFFFF },
        { "  %v = and i32 %call, 65535\n", true, 0 },
        { "  %a = add i32 %call, 7\n  %v = and i32 %a, 65535\n", true, 7 },
        { "  %t = trunc i32 %call to i16\n  %v = zext i16 %t to i32\n", true, 0 },
        { "  %t = trunc i32 %call to i16\n  %a = add i16 %t, 3\n  %v = zext i16 %a to i32\n", true, 3 },
        { "  %v = and i32 %call, 255\n", false, 0 },
        { "  %v = add i32 5, %call\n", false, 0 },
        { "  %v = mul i32 %call, 1\n", false, 0 },
        { "  %o = call i32 @llvm.kestrin.get.image.index(metadata !0)\n  %v = add i32 %o, 1\n", false, 0 },
        { "  %t = trunc i32 %call to i16\n  %v = sext i16 %t to i32\n", false, 0 },
    };
    for (const auto &shape : shapes) {
        LLVMContext ctx;
        std::unique_ptr<Module> module =
            parse(ctx, std::string("define i32 @f() {\n  %call = call i32 @llvm.kestrin.get.sampler.index(metadata !0)\n") +
                           shape.body + "  ret i32 %v\n}\n");
        ASSERT_TRUE(module);
        uint32_t offset = 1234;
        CallInst *call =
            kestrinMatchIndexIntrinsic(named(*module, "v"), KestrinIntrinsic::kestrin_get_sampler_index, &offset);
        EXPECT_EQ(call, shape.found ? named(*module, "call") : nullptr) << shape.body;
        EXPECT_EQ(offset, shape.offset) << shape.body;
    }
    /* The call itself. */
    LLVMContext ctx;
    std::unique_ptr<Module> module =
        parse(ctx, "define i32 @f() {\n  %v = call i32 @llvm.kestrin.get.sampler.index(metadata !0)\n  ret i32 %v\n}\n");
    uint32_t offset = 9;
    EXPECT_EQ(kestrinMatchIndexIntrinsic(named(*module, "v"), KestrinIntrinsic::kestrin_get_sampler_index, &offset),
              named(*module, "v"));
    EXPECT_EQ(offset, 0u);
}

TEST(backend_ir_helpers, texture_units_are_checked_against_their_limits)
{
    /* Descriptor 0x687000: operation kind 7, dimension 2, LOD mode 6,
     * result format 0: a simple sample. */
    static const struct {
        const char *what;
        const char *units; /* the sampler and texture operands */
        uint32_t sampler_limit, texture_limit;
        bool within, within_same;
    } cases[] = {
        { "constants 3 and 5", "i32 3, i32 5", 7, 7, true, false },
        { "equal constants", "i32 4, i32 4", 7, 7, true, true },
        { "sampler constant above its limit", "i32 8, i32 1", 7, 7, false, false },
        { "texture constant above its limit", "i32 1, i32 8", 7, 7, false, false },
        { "sampler constant above the texture limit", "i32 5, i32 2", 7, 3, true, false },
        { "sampler index plus 2", "i32 %s2, i32 5", 7, 7, true, true },
        { "sampler index plus 9", "i32 %s9, i32 5", 7, 7, false, false },
        { "sampler index offset above the texture limit", "i32 %s5, i32 1", 7, 3, false, false },
        { "image index for the texture", "i32 1, i32 %img", 7, 7, true, true },
        { "image-sampler index for both", "i32 %is, i32 %is", 7, 7, true, true },
        { "image index as the sampler", "i32 %img, i32 1", 7, 7, false, false },
        { "an argument as the texture", "i32 1, i32 %arg", 7, 7, false, false },
    };
    for (const auto &c : cases) {
        LLVMContext ctx;
        std::unique_ptr<Module> module = parse(
            ctx, std::string("define <4 x float> @f(i32 %arg) {\n"
                             "  %s = call i32 @llvm.kestrin.get.sampler.index(metadata !0)\n"
                             "  %s2 = add i32 %s, 2\n  %s5 = add i32 %s, 5\n  %s9 = add i32 %s, 9\n"
                             "  %img = call i32 @llvm.kestrin.get.image.index(metadata !0)\n"
                             "  %is = call i32 @llvm.kestrin.get.imagesampler.index(metadata !0)\n"
                             "  %v = call <4 x float> (float, float, i32, i32, i32, ...) "
                             "@llvm.kestrin.texture.v4f32(float 0.0, float 0.0, i32 6844416, ") +
                     c.units + ")\n  ret <4 x float> %v\n}\n");
        ASSERT_TRUE(module) << c.what;
        auto *call = cast<CallInst>(named(*module, "v"));
        EXPECT_EQ(kestrinTextureUnitsWithin(call, c.sampler_limit, c.texture_limit, false), c.within) << c.what;
        EXPECT_EQ(kestrinTextureUnitsWithin(call, c.sampler_limit, c.texture_limit, true), c.within_same) << c.what;
        if (c.sampler_limit == 7 && c.texture_limit == 7) {
            EXPECT_EQ(kestrinIsSimpleTextureCall(call), c.within) << c.what;
        }
    }
}

TEST(backend_ir_helpers, simple_texture_calls_have_a_plain_descriptor_and_five_operands)
{
    static const struct {
        const char *call;
        bool simple;
    } cases[] = {
        { "i32 6844416, i32 1, i32 1", true },                 /* LOD mode 6 */
        { "i32 7892992, i32 1, i32 1", true },                 /* LOD mode 7 */
        { "i32 73953280, i32 1, i32 1", true },                /* result format 4 */
        { "i32 6909952, i32 1, i32 1", false },                /* shadow compare */
        { "i32 6840320, i32 1, i32 1", false },                /* operation kind 6 */
        { "i32 6582272, i32 1, i32 1", false },                /* dimension 1 */
        { "i32 6844416, i32 1, i32 1, float 0.0", false },     /* six operands */
        { "i32 %arg, i32 1, i32 1", false },                   /* no constant descriptor */
    };
    for (const auto &c : cases) {
        LLVMContext ctx;
        std::unique_ptr<Module> module =
            parse(ctx, std::string("define <4 x float> @f(i32 %arg) {\n"
                                   "  %v = call <4 x float> (float, float, i32, i32, i32, ...) "
                                   "@llvm.kestrin.texture.v4f32(float 0.0, float 0.0, ") +
                           c.call + ")\n  ret <4 x float> %v\n}\n");
        ASSERT_TRUE(module) << c.call;
        EXPECT_EQ(kestrinIsSimpleTextureCall(cast<CallInst>(named(*module, "v"))), c.simple) << c.call;
    }
}

TEST(backend_ir_helpers, lane_count_follows_the_warp_width_features)
{
    KestrinFeatureFlags flags;
    EXPECT_EQ(kestrinLaneCount(flags), 0u);
    flags.HasArchWarpwidth4 = true;
    EXPECT_EQ(kestrinLaneCount(flags), 4u);
    flags.HasArchWarpwidth8 = true;
    EXPECT_EQ(kestrinLaneCount(flags), 12u);
    flags.HasArchWarpwidth4 = false;
    EXPECT_EQ(kestrinLaneCount(flags), 8u);
}

TEST(backend_ir_helpers, serialised_instructions_run_once_per_lane)
{
    struct serial_case {
        const char *what;
        const char *body; /* the instruction %i, then what uses it */
        uint32_t lanes;
        bool masked;
        const char *expected; /* the function afterwards */
    };
    static const serial_case cases[] = {
        { "store: four guarded copies and no merge", "  store i32 1, i32 addrspace(1)* %p\n  ret i32 0\n", 4, false,
          "define i32 @f(i32 addrspace(1)* %p) {\n"
          "  %1 = call i32 @llvm.kestrin.get.lane.id()\n"
          "  %2 = icmp eq i32 %1, 0\n  br i1 %2, label %3, label %4\n\n"
          "3:                                                ; preds = %0\n"
          "  store i32 1, i32 addrspace(1)* %p, align 4\n  br label %4\n\n"
          "4:                                                ; preds = %0, %3\n"
          "  %5 = icmp eq i32 %1, 1\n  br i1 %5, label %6, label %7\n\n"
          "6:                                                ; preds = %4\n"
          "  store i32 1, i32 addrspace(1)* %p, align 4\n  br label %7\n\n"
          "7:                                                ; preds = %4, %6\n"
          "  %8 = icmp eq i32 %1, 2\n  br i1 %8, label %9, label %10\n\n"
          "9:                                                ; preds = %7\n"
          "  store i32 1, i32 addrspace(1)* %p, align 4\n  br label %10\n\n"
          "10:                                               ; preds = %7, %9\n"
          "  %11 = icmp eq i32 %1, 3\n  br i1 %11, label %12, label %13\n\n"
          "12:                                               ; preds = %10\n"
          "  store i32 1, i32 addrspace(1)* %p, align 4\n  br label %13\n\n"
          "13:                                               ; preds = %10, %12\n"
          "  ret i32 0\n}\n" },
        { "used atomic: a chain of merges from zero, masked lanes",
          "  %i = atomicrmw add i32 addrspace(1)* %p, i32 1 seq_cst\n  ret i32 %i\n", 2, true,
          "define i32 @f(i32 addrspace(1)* %p) {\n"
          "  %1 = call i32 @llvm.kestrin.get.lane.id()\n"
          "  %2 = and i32 %1, 81923\n  %3 = icmp eq i32 %2, 0\n  br i1 %3, label %4, label %6\n\n"
          "4:                                                ; preds = %0\n"
          "  %5 = atomicrmw add i32 addrspace(1)* %p, i32 1 seq_cst, align 4\n  br label %6\n\n"
          "6:                                                ; preds = %0, %4\n"
          "  %7 = phi i32 [ %5, %4 ], [ 0, %0 ]\n"
          "  %8 = and i32 %1, 82179\n  %9 = icmp eq i32 %8, 1\n  br i1 %9, label %10, label %12\n\n"
          "10:                                               ; preds = %6\n"
          "  %11 = atomicrmw add i32 addrspace(1)* %p, i32 1 seq_cst, align 4\n  br label %12\n\n"
          "12:                                               ; preds = %6, %10\n"
          "  %13 = phi i32 [ %11, %10 ], [ %7, %6 ]\n"
          "  ret i32 %13\n}\n" },
        { "compare-exchange read at field 0",
          "  %i = cmpxchg i32 addrspace(1)* %p, i32 0, i32 1 seq_cst seq_cst\n"
          "  %v = extractvalue { i32, i1 } %i, 0\n  ret i32 %v\n",
          1, false,
          "define i32 @f(i32 addrspace(1)* %p) {\n"
          "  %1 = call i32 @llvm.kestrin.get.lane.id()\n"
          "  %2 = icmp eq i32 %1, 0\n  br i1 %2, label %3, label %6\n\n"
          "3:                                                ; preds = %0\n"
          "  %4 = cmpxchg i32 addrspace(1)* %p, i32 0, i32 1 seq_cst seq_cst, align 4\n"
          "  %5 = extractvalue { i32, i1 } %4, 0\n  br label %6\n\n"
          "6:                                                ; preds = %0, %3\n"
          "  %7 = phi i32 [ %5, %3 ], [ 0, %0 ]\n"
          "  ret i32 %7\n}\n" },
        { "compare-exchange read at field 1: the pair is merged",
          "  %i = cmpxchg i32 addrspace(1)* %p, i32 0, i32 1 seq_cst seq_cst\n"
          "  %v = extractvalue { i32, i1 } %i, 1\n  %z = zext i1 %v to i32\n  ret i32 %z\n",
          1, false,
          "define i32 @f(i32 addrspace(1)* %p) {\n"
          "  %1 = call i32 @llvm.kestrin.get.lane.id()\n"
          "  %2 = icmp eq i32 %1, 0\n  br i1 %2, label %3, label %5\n\n"
          "3:                                                ; preds = %0\n"
          "  %4 = cmpxchg i32 addrspace(1)* %p, i32 0, i32 1 seq_cst seq_cst, align 4\n  br label %5\n\n"
          "5:                                                ; preds = %0, %3\n"
          "  %6 = phi { i32, i1 } [ %4, %3 ], [ zeroinitializer, %0 ]\n"
          "  %v = extractvalue { i32, i1 } %6, 1\n  %z = zext i1 %v to i32\n"
          "  ret i32 %z\n}\n" },
        { "no lane-width feature: left in place", "  store i32 1, i32 addrspace(1)* %p\n  ret i32 0\n", 0, false,
          "define i32 @f(i32 addrspace(1)* %p) {\n  store i32 1, i32 addrspace(1)* %p, align 4\n  ret i32 0\n}\n" },
    };
    for (const serial_case &c : cases) {
        LLVMContext ctx;
        std::unique_ptr<Module> module =
            parse(ctx, std::string("define i32 @f(i32 addrspace(1)* %p) {\n") + c.body + "}\n");
        ASSERT_TRUE(module) << c.what;
        Instruction *target = &module->getFunction("f")->getEntryBlock().front();
        kestrinSerializeOverLanes(target, c.lanes, c.masked);
        kestrin_expect_verified(*module);
        EXPECT_EQ(kestrin_printed(*module->getFunction("f")), c.expected) << c.what;
    }
}

/* ---- creators of texture and varying-load calls ------------------------------------------------------------ */

namespace {

/* A module with @f(float %x, float %y, i32 %u) whose entry block ends in
 * `ret void`, and a builder before that return. */
struct creator_fixture {
    LLVMContext ctx;
    std::unique_ptr<Module> module;
    std::unique_ptr<IRBuilder<>> builder;
    Value *x = nullptr, *y = nullptr, *u = nullptr;

    creator_fixture()
    {
        module = kestrin_parse_ir(ctx, "define void @f(float %x, float %y, i32 %u) {\n  ret void\n}\n", "creators");
        Function *f = module->getFunction("f");
        x = f->getArg(0);
        y = f->getArg(1);
        u = f->getArg(2);
        builder = std::make_unique<IRBuilder<>>(&f->getEntryBlock().back());
    }
    CallInst *texture(uint32_t mode, uint32_t selector_b, int32_t index0, int32_t index1, uint32_t selector_c = 4,
                      unsigned count = 4)
    {
        Value *values[] = {x, y, u, u};
        return kestrinCreateTextureCall(*builder, *module, values, count, "", FixedVectorType::get(builder->getFloatTy(), 4),
                                        mode, 1, 0, 1, 2, selector_b, selector_c, 1, index0, index1);
    }
};

} // namespace

TEST(backend_ir_helpers, texture_creator_packs_and_masks_the_descriptor)
{
    creator_fixture c;
    CallInst *call = c.texture(7, 6, -1, 3);
    ASSERT_TRUE(call);
    EXPECT_EQ(kestrinGetCalledIntrinsic(call), unsigned(KestrinIntrinsic::kestrin_texture));
    /* 16 | 3 << 6 | 7 << 12 | bit 15 | bit 17 | 2 << 18 | 6 << 20 | 4 << 24 | bit 28 */
    EXPECT_EQ(kestrinTextureDescriptor(call), 0x146AF0D0u);
    ASSERT_EQ(call->arg_size(), 5u);
    EXPECT_EQ(call->getArgOperand(0), c.x);
    EXPECT_EQ(call->getArgOperand(3), c.u);
    EXPECT_EQ(call->getArgOperand(4), c.u);
    /* The .conv form: mode 5, or mode 7 with selector B 5 or 7. */
    EXPECT_EQ(kestrinGetCalledIntrinsic(c.texture(5, 0, 0, 0)), unsigned(KestrinIntrinsic::kestrin_texture_conv));
    EXPECT_EQ(kestrinGetCalledIntrinsic(c.texture(7, 5, 0, 0)), unsigned(KestrinIntrinsic::kestrin_texture_conv));
    EXPECT_EQ(kestrinGetCalledIntrinsic(c.texture(7, 7, 0, 0)), unsigned(KestrinIntrinsic::kestrin_texture_conv));
    /* A wide field value stays in its field. */
    EXPECT_EQ(kestrinTextureDescriptor(c.texture(7, 6, 0, 0, 0x3f)) & 0x30000000u, 0x10000000u);
    /* The intrinsic takes both coordinates, the descriptor and two units:
     * fewer values than that cannot be a call of it. An index past six bits
     * is refused. */
    EXPECT_FALSE(c.texture(7, 6, 0, 0, 4, 2));
    EXPECT_FALSE(c.texture(7, 6, 64, 0));
    EXPECT_FALSE(c.texture(7, 6, 0, -2));
    kestrin_expect_verified(*c.module);
}

TEST(backend_ir_helpers, texture_calls_carry_no_fast_math_flags_and_varying_loads_do)
{
    creator_fixture c;
    FastMathFlags fast;
    fast.setFast();
    c.builder->setFastMathFlags(fast);
    CallInst *texture = c.texture(7, 6, 0, 0);
    ASSERT_TRUE(texture);
    EXPECT_FALSE(texture->getFastMathFlags().any());
    EXPECT_TRUE(c.builder->getFastMathFlags().isFast());
    CallInst *load = kestrinCreateLdVarCenterT(*c.builder, *c.module, c.builder->getFloatTy(), 1, c.u, "");
    ASSERT_TRUE(load);
    EXPECT_TRUE(load->getFastMathFlags().isFast());
}

TEST(backend_ir_helpers, varying_load_creators_pack_their_descriptors)
{
    creator_fixture c;
    Type *f32 = c.builder->getFloatTy();
    auto descriptor = [](CallInst *call) { return cast<ConstantInt>(call->getArgOperand(0))->getZExtValue(); };
    EXPECT_EQ(descriptor(kestrinCreateLdVarCenterT(*c.builder, *c.module, f32, 0x1234, c.u, "")), 0x12340000u);
    /* y is 16 bits: 0x12345 keeps 0x2345. */
    CallInst *pair = kestrinCreateLdVarT(*c.builder, *c.module, f32, 2, uint16_t(0x12345), c.u, c.u, "");
    EXPECT_EQ(descriptor(pair), 0x23450002u);
    EXPECT_EQ(kestrinGetCalledIntrinsic(pair), unsigned(KestrinIntrinsic::kestrin_ld_var_t));
    EXPECT_EQ(descriptor(kestrinCreateLdVarSysCenter(*c.builder, *c.module, f32, 1, "")), 0x10000u);
    EXPECT_EQ(descriptor(kestrinCreateLdVarFlat(*c.builder, *c.module, f32, 0xdeadbeef, c.u, "")), 0xdeadbeefu);
    /* An integer load has no float form. */
    EXPECT_FALSE(kestrinCreateLdVarCenterT(*c.builder, *c.module, c.builder->getInt32Ty(), 0, c.u, ""));
    EXPECT_TRUE(c.module->getFunction("llvm.kestrin.ld.var.flat.f32"));
    kestrin_expect_verified(*c.module);
}

TEST(backend_ir_helpers, var_tex_sets_bit_29_only_when_clear)
{
    creator_fixture c;
    Type *v4 = FixedVectorType::get(c.builder->getFloatTy(), 4);
    CallInst *set = kestrinCreateVarTexCall(*c.builder, *c.module, v4, 1, 2, c.builder->getInt64(0x7007000), true, "");
    ASSERT_TRUE(set);
    EXPECT_EQ(cast<ConstantInt>(set->getArgOperand(2))->getZExtValue(), 0x27007000u);
    EXPECT_EQ(kestrinGetCalledIntrinsic(set), unsigned(KestrinIntrinsic::kestrin_var_tex));
    ConstantInt *already = c.builder->getInt64(0x20705000);
    CallInst *kept = kestrinCreateVarTexCall(*c.builder, *c.module, v4, 1, 2, already, true, "");
    EXPECT_EQ(kept->getArgOperand(2), already);
    EXPECT_EQ(kestrinGetCalledIntrinsic(kept), unsigned(KestrinIntrinsic::kestrin_var_tex_conv));
}

TEST(backend_ir_helpers, texture_calls_combine_by_units_and_mode)
{
    creator_fixture c;
    Type *v4 = FixedVectorType::get(c.builder->getFloatTy(), 4);
    auto call = [&](Value *first, uint32_t mode, int32_t unit, uint32_t a3, uint32_t a4) {
        Value *values[] = {first, c.y, c.builder->getInt32(a3), c.builder->getInt32(a4)};
        return kestrinCreateTextureCall(*c.builder, *c.module, values, 4, "", v4, 7, 0, 0, 0, 2, mode, 4, 0, unit, unit);
    };
    /* No module record: not a fragment shader, so mode 6 combines and 7 not. */
    EXPECT_TRUE(kestrinTextureCallsCombinable(call(c.x, 6, 1, 0, 0), call(c.x, 6, 1, 5, 9)));
    EXPECT_FALSE(kestrinTextureCallsCombinable(call(c.x, 7, 1, 0, 0), call(c.x, 7, 1, 0, 0)));
    EXPECT_FALSE(kestrinTextureCallsCombinable(call(c.x, 6, 1, 0, 0), call(c.y, 6, 1, 0, 0)));
    EXPECT_FALSE(kestrinTextureCallsCombinable(call(c.x, 6, 1, 0, 0), call(c.x, 6, 2, 0, 0)));
    /* Units 1, 2 and 3, 0 with two 32-bit results. */
    EXPECT_EQ(kestrinCombinedTextureDescriptor(call(c.x, 6, 1, 1, 2), call(c.x, 6, 1, 3, 0)), 0xF9F000E5u);
}
