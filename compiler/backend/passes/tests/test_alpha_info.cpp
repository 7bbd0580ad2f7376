/* ZunoAlphaInfo: the alpha block written for small fragment shaders, one
 * table of cases (constants through inserts, samples through swizzles,
 * texture times uniform, same colour as target 0, later writes replacing
 * earlier ones), and the modules that get nothing. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/tests/pass_test_util.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

// Prepended to the text of each module a test builds, since IR text has to declare the functions
// it calls. A module that uses only blend still parses, and a declaration has no instructions for
// the constructor's loop below to visit.
const char *const declarations = R"(
declare void @llvm.kestrin.blend.v4f32(<4 x float>, i32)
declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)
declare i32 @llvm.kestrin.get.imagesampler.index(metadata)
declare <4 x float> @llvm.kestrin.ld.uniform.v4f32(i32, i32, i32)
declare i32 @llvm.kestrin.default.uniform.buffer(metadata)
declare i32 @llvm.kestrin.get.uniform.buffer.offset.i32(metadata, i32)
)";

/* A texture sample through "tex" (%t) and a uniform "tint" (%u). */
const char *const sources = R"(
  %si = call i32 @llvm.kestrin.get.imagesampler.index(metadata !{})
  %sm = and i32 %si, 65535
  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float %s, i32 0, i32 0, i32 %sm)
  %ub = call i32 @llvm.kestrin.default.uniform.buffer(metadata !{})
  %uo = call i32 @llvm.kestrin.get.uniform.buffer.offset.i32(metadata !{}, i32 0)
  %u = call <4 x float> @llvm.kestrin.ld.uniform.v4f32(i32 %ub, i32 %uo, i32 0)
)";

// One expected row of the written table, compared field by field with the achn element at the same
// index. A row that involves no sampler or no uniform holds "" and component 0 there.
struct entry {
    uint8_t rt;
    // As the cases use it: 1 is alpha zero of either sign, 2 alpha one, 3 a sample's component, 4
    // a uniform's component, 5 a sample's component times a uniform's, 6 the same colour as target
    // 0.
    uint32_t kind;
    const char *sampler;
    // The lane of the sample that ends up as alpha, not the lane written. In the swizzle case the
    // mask's last index is 1, which picks lane 1 of %t, so 1 is expected here; indices 4 to 6 pick
    // from %rgb.
    uint8_t sampler_component;
    const char *uniform;
    uint8_t uniform_component;
};

struct alpha_case {
    const char *what;
    const char *body; /* after the sources; %rgb and %s are arguments */
    // Rows in ascending target order, with no row for a target whose alpha is not recognised. An
    // empty list means that the pass must report no change and leave alpha_info null.
    std::vector<entry> expected;
};

// The first case is also used by the two last tests, which need a shader with a recognised alpha,
// so keep such a case in front. In the case of targets outside the eight, 8 and -1 would turn into
// 0 and 7 if only their low three bits were kept; the single expected row for target 6 rules that
// out.
const alpha_case cases[] = {
    { "alpha 1.0 by an insert, alpha -0.0 and 0.0 in constants",
      R"(  %c = insertelement <4 x float> %rgb, float 1.0, i32 3
  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 0)
  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 1.0, float 1.0, float 1.0, float -0.0>, i32 1)
  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 1.0, float 1.0, float 1.0, float 0.0>, i32 7)
)",
      { { 0, 2, "", 0, "", 0 }, { 1, 1, "", 0, "", 0 }, { 7, 1, "", 0, "", 0 } } },
    { "a swizzled sample is followed to its sampler; an undefined lane is not",
      R"(  %w = shufflevector <4 x float> %t, <4 x float> %rgb, <4 x i32> <i32 4, i32 5, i32 6, i32 1>
  call void @llvm.kestrin.blend.v4f32(<4 x float> %w, i32 2)
  %v = shufflevector <4 x float> %t, <4 x float> %rgb, <4 x i32> <i32 4, i32 5, i32 6, i32 undef>
  call void @llvm.kestrin.blend.v4f32(<4 x float> %v, i32 3)
)",
      { { 2, 3, "tex", 1, "", 0 } } },
    { "texture times uniform; texture times constant and texture times texture are not recognised",
      R"(  %ta = extractelement <4 x float> %t, i32 3
  %ua = extractelement <4 x float> %u, i32 1
  %p = fmul float %ta, %ua
  %c = insertelement <4 x float> %rgb, float %p, i32 3
  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 0)
  %q = fmul float %ta, 2.0
  %d = insertelement <4 x float> %rgb, float %q, i32 3
  call void @llvm.kestrin.blend.v4f32(<4 x float> %d, i32 1)
  %r = fmul float %ta, %ta
  %e = insertelement <4 x float> %rgb, float %r, i32 3
  call void @llvm.kestrin.blend.v4f32(<4 x float> %e, i32 2)
)",
      { { 0, 5, "tex", 3, "tint", 1 } } },
    { "a uniform's component through a half conversion",
      R"(  %h = fptrunc <4 x float> %u to <4 x half>
  %x = fpext <4 x half> %h to <4 x float>
  call void @llvm.kestrin.blend.v4f32(<4 x float> %x, i32 4)
)",
      { { 4, 4, "", 0, "tint", 3 } } },
    { "the colour of an unrecognised target 0 written to target 1",
      R"(  call void @llvm.kestrin.blend.v4f32(<4 x float> %rgb, i32 0)
  call void @llvm.kestrin.blend.v4f32(<4 x float> %rgb, i32 1)
  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 1.0, float 1.0, float 1.0, float 1.0>, i32 2)
)",
      { { 1, 6, "", 0, "", 0 }, { 2, 2, "", 0, "", 0 } } },
    { "a recognised target 0 gives target 1 its own kind",
      R"(  %c = insertelement <4 x float> %rgb, float 0.0, i32 3
  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 0)
  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 1)
)",
      { { 0, 1, "", 0, "", 0 }, { 1, 1, "", 0, "", 0 } } },
    { "a later unrecognised write clears what an earlier one found",
      R"(  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 0.0, float 0.0, float 0.0, float 1.0>, i32 3)
  %ta = extractelement <4 x float> %t, i32 3
  %q = fmul float %ta, 2.0
  %d = insertelement <4 x float> %rgb, float %q, i32 3
  call void @llvm.kestrin.blend.v4f32(<4 x float> %d, i32 3)
  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 0.0, float 0.0, float 0.0, float 1.0>, i32 5)
  call void @llvm.kestrin.blend.v4f32(<4 x float> %rgb, i32 5)
)",
      {} },
    { "targets outside the eight are ignored",
      R"(  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 0.0, float 0.0, float 0.0, float 1.0>, i32 8)
  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 0.0, float 0.0, float 0.0, float 1.0>, i32 -1)
  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 0.0, float 0.0, float 0.0, float 1.0>, i32 6)
)",
      { { 6, 2, "", 0, "", 0 } } },
};

/* The module stage: a fragment shader, a vertex shader, or no record. */
enum class stage { fragment, vertex, none };

// A parsed module with the records and symbol metadata the pass reads. Members are destroyed in
// reverse order, so module goes before fx, in whose context it was parsed; keep fx first.
struct alpha_module {
    kestrin_fixture fx;
    std::unique_ptr<Module> module;
    // Stays null for stage::none and after a failed parse.
    cmpbe_chunk_QCF2 *record = nullptr;

    // Parses the text, attaches the record for the stage, then patches the symbols into the calls.
    // When parsing fails it returns early with a null module, so a test has to assert module
    // before it calls run or reads record.
    alpha_module(const std::string &functions, stage kind)
    {
        module = kestrin_parse_ir(fx.ctx, std::string(declarations) + functions, "alpha");
        if (!module)
            return;
        mempool *pool = kestrinContextPool(fx.ctx);
        // Only a fragment module gets cfra, where the pass puts its table. A vertex module gets
        // cver instead, which gives it a record but no place for alpha_info.
        if (kind != stage::none) {
            record = kestrinCreateModuleRecord(*module);
            if (kind == stage::fragment)
                record->cfra = static_cast<cmpbe_chunk_CFRA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CFRA)));
            else
                record->cver = static_cast<cmpbe_chunk_CVER *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CVER)));
        }
        // The shader text carries an empty tuple, !{}, where a symbol belongs. The real tuples are
        // built here and replace it in the calls, so that a sample can be traced to "tex" and a
        // uniform to "tint".
        MDTuple *sampler = symbol("tex", true);
        MDTuple *uniform = symbol("tint", false);
        for (Function &f : *module)
            for (Instruction &i : instructions(f))
                switch (kestrinGetCalledIntrinsic(&i)) {
                case KestrinIntrinsic::kestrin_get_imagesampler_index:
                    // A call argument must be a Value, so the tuple is wrapped. Every sampler
                    // lookup gets the same tuple, hence one sampler name per module; the same goes
                    // for uniforms below.
                    cast<CallInst>(i).setArgOperand(0, MetadataAsValue::get(fx.ctx, sampler));
                    break;
                case KestrinIntrinsic::kestrin_get_uniform_buffer_offset:
                    cast<CallInst>(i).setArgOperand(0, MetadataAsValue::get(fx.ctx, uniform));
                    break;
                default:
                    break;
                }
    }

    MDTuple *symbol(const char *name, bool is_sampler)
    {
        KestrinSymbolMetadataBuilder b(*module);
        b.setName(name, uint32_t(strlen(name)));
        mempool *pool = kestrinContextPool(fx.ctx);
        // Zero-initialised, so just one of tpsa and tpge is non-null, and that tells a sampler
        // from a plain uniform. The struct lives on the stack: the tuple has to be fetched before
        // this method returns.
        cmpbe_chunk_TYPE type = {};
        if (is_sampler)
            type.tpsa = static_cast<cmpbe_chunk_TPSA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_TPSA)));
        else
            type.tpge = static_cast<cmpbe_chunk_TPGE *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_TPGE)));
        b.setType(&type);
        return b.getTuple();
    }

    // Each call makes a new pass object, so nothing carries over between runs; LLVM's verifier
    // checks the module afterwards.
    bool run() { return kestrin_run_registered(*module, "ZunoAlphaInfo"); }
};

// The sources come before the body so that %t and %u are defined when the body uses them. %rgb is
// a plain argument, so its own alpha has no recognised origin.
std::string shader(const char *body)
{
    return std::string("define void @main(<4 x float> %rgb, float %s) {\n") + sources + body + "  ret void\n}\n";
}

TEST(backend_alpha_info, records_where_each_targets_alpha_comes_from)
{
    // kestrin_run_registered looks the pass up without initialising the backend, unlike
    // kestrin_run_built, so the test does it first.
    kestrinInitializeBackend();
    for (const alpha_case &c : cases) {
        SCOPED_TRACE(c.what);
        alpha_module m(shader(c.body), stage::fragment);
        ASSERT_TRUE(m.module);
        // Checked in both directions: a change must be reported exactly when rows are expected.
        EXPECT_EQ(m.run(), !c.expected.empty());
        const cmpbe_chunk_AINF *info = m.record->cfra->alpha_info;
        if (c.expected.empty()) {
            // Finding nothing must leave no table at all, not one with a count of zero.
            EXPECT_FALSE(info);
            continue;
        }
        ASSERT_TRUE(info);
        // Fatal on a mismatch, because the loop below indexes achn by the expected size.
        ASSERT_EQ(info->count, c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const cmpbe_chunk_ACHN &got = info->achn[i];
            const entry &want = c.expected[i];
            EXPECT_EQ(got.rt, want.rt) << i;
            EXPECT_EQ(uint32_t(got.kind), want.kind) << i;
            // An absent name has to read back as empty text to match the "" in the row.
            EXPECT_EQ(kestrin_stri_text(got.sampler_name), want.sampler) << i;
            EXPECT_EQ(got.sampler_component, want.sampler_component) << i;
            EXPECT_EQ(kestrin_stri_text(got.uniform_name), want.uniform) << i;
            EXPECT_EQ(got.uniform_component, want.uniform_component) << i;
        }
        EXPECT_TRUE(m.fx.errors.empty());
    }
}

/* Pilots and variants other than the pilotee are not analysed; the first
 * function that is decides. */
TEST(backend_alpha_info, analyses_the_first_function_that_is_not_a_pilot)
{
    kestrinInitializeBackend();
    // The two functions write different constants to target 0, so the kind found tells which one
    // was analysed: 2 for this one, 1 for the zero below.
    const std::string constant_one = "  call void @llvm.kestrin.blend.v4f32(<4 x float> <float 0.0, float 0.0, float 0.0, "
                                     "float 1.0>, i32 0)\n";
    const std::string constant_zero = "  call void @llvm.kestrin.blend.v4f32(<4 x float> zeroinitializer, i32 0)\n";
    struct role_case {
        const char *what;
        uint32_t flags, variant;
        uint32_t kind; /* of target 0; 0 when nothing is written */
    } roles[] = {
        { "a pilot is skipped", 0x20000000u, 0, 1 },
        { "a position variant is skipped", 0, 0x100, 1 },
        { "the pilotee variant is analysed", 0, 0x80, 2 },
        { "a plain record is analysed", 0, 0, 2 },
    };
    for (const role_case &r : roles) {
        SCOPED_TRACE(r.what);
        alpha_module m("define void @first() {\n" + constant_one + "  ret void\n}\ndefine void @second() {\n" +
                           constant_zero + "  ret void\n}\n",
                       stage::fragment);
        ASSERT_TRUE(m.module);
        // Only the first function is given a record here. When it is skipped, the expected kind 1
        // has to come from the second, which needs no record set up to be analysed.
        cmpbe_chunk_EBIN *first = kestrinGetOrCreateFunctionRecord(*m.module->getFunction("first"));
        first->fsha.flags = cmpbe_chunk_FSHA_flags(r.flags);
        first->fsha.variant = cmpbe_chunk_FSHA_variant(r.variant);
        m.run();
        // One of the two functions qualifies in each case, so a table must exist before its first
        // row is read.
        ASSERT_TRUE(m.record->cfra->alpha_info);
        EXPECT_EQ(uint32_t(m.record->cfra->alpha_info->achn[0].kind), r.kind);
    }
    /* Only pilots: nothing is analysed, nothing written. */
    alpha_module m("define void @pilot() {\n" + constant_one + "  ret void\n}\n", stage::fragment);
    ASSERT_TRUE(m.module);
    kestrinGetOrCreateFunctionRecord(*m.module->getFunction("pilot"))->fsha.flags =
        cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;
    EXPECT_FALSE(m.run());
    EXPECT_FALSE(m.record->cfra->alpha_info);
}

/* A recognised alpha in a module without a fragment record, or without any
 * record, is not written anywhere. */
TEST(backend_alpha_info, a_module_without_a_fragment_record_gets_nothing)
{
    kestrinInitializeBackend();
    for (stage kind : { stage::vertex, stage::none }) {
        // This shader gives three rows in a fragment module, so an empty result here is due to the
        // stage and not to the alpha.
        alpha_module m(shader(cases[0].body), kind);
        ASSERT_TRUE(m.module);
        EXPECT_FALSE(m.run());
        // With a vertex record, the pass must not have created a fragment chunk of its own; with
        // stage::none there is no record to look at.
        if (m.record) {
            EXPECT_FALSE(m.record->cfra);
        }
        EXPECT_TRUE(m.fx.errors.empty());
    }
}

/* The pipelines run one pass object over module after module: a module
 * with nothing to analyse gets nothing, whatever an earlier one had. */
TEST(backend_alpha_info, a_later_module_does_not_inherit_an_earlier_table)
{
    kestrinInitializeBackend();
    alpha_module first(shader(cases[0].body), stage::fragment);
    alpha_module pilots("define void @pilot() {\n  call void @llvm.kestrin.blend.v4f32(<4 x float> zeroinitializer, "
                        "i32 0)\n  ret void\n}\n",
                        stage::fragment);
    ASSERT_TRUE(first.module && pilots.module);
    kestrinGetOrCreateFunctionRecord(*pilots.module->getFunction("pilot"))->fsha.flags =
        cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;
    // Built by hand because run would make a fresh pass for each module, and state left over from
    // the first could then never show.
    legacy::PassManager pm;
    pm.add(zunoLookupPass("ZunoAlphaInfo")->createPass());
    EXPECT_TRUE(pm.run(*first.module));
    // Shows that the first run did produce a table, without which the checks on the second module
    // would prove nothing.
    ASSERT_TRUE(first.record->cfra->alpha_info);
    EXPECT_FALSE(pm.run(*pilots.module));
    EXPECT_FALSE(pilots.record->cfra->alpha_info);
    EXPECT_TRUE(first.fx.errors.empty() && pilots.fx.errors.empty());
}

} // namespace
