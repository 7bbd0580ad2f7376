/* ZunoPassthroughAttr: which output stores of a vertex shader's returning
 * blocks are recorded as copies of an input attribute (one table of
 * shaders), and the functions and modules that are left alone. */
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

/* Index calls named %in... read attribute "a_pos", %other... attribute
 * "a_col", %out... write varying "v_pos" (whose record name is
 * "v_pos_named"), %plain... varying "v_plain", %special... varying
 * "v_point" of semantics 70. */
const char *const declarations = R"(
declare i32 @llvm.kestrin.get.attribute.index(metadata)
declare <4 x float> @llvm.kestrin.ld.attr.v4f32(i32, i32, i32, i32)
declare <3 x i32> @llvm.kestrin.lea.attr.f32(i32, i32, i32, i32)
declare void @llvm.kestrin.st.cvt.v4f32(<4 x float>, <3 x i32>)
declare void @llvm.kestrin.st.cvt.v2f32(<2 x float>, <3 x i32>)
declare void @llvm.kestrin.st.cvt.f32(float, <3 x i32>)
)";

// This prefix precedes each case's body, so a body can use %a and %b as loaded attribute values
// and %v, %p and %w as output addresses without defining them. The index calls carry the
// placeholder !{}; passthrough_module later finds these calls by value name and swaps in real
// symbol metadata, so renaming %in, %other, %out, %plain or %special here means renaming it in the
// symbols table too.
const char *const loads = R"(
  %in = call i32 @llvm.kestrin.get.attribute.index(metadata !{})
  %a = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 0, i32 0, i32 %in, i32 0)
  %other = call i32 @llvm.kestrin.get.attribute.index(metadata !{})
  %b = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 0, i32 0, i32 %other, i32 0)
  %out = call i32 @llvm.kestrin.get.attribute.index(metadata !{})
  %v = call <3 x i32> @llvm.kestrin.lea.attr.f32(i32 0, i32 0, i32 %out, i32 0)
  %plain = call i32 @llvm.kestrin.get.attribute.index(metadata !{})
  %p = call <3 x i32> @llvm.kestrin.lea.attr.f32(i32 0, i32 0, i32 %plain, i32 0)
  %special = call i32 @llvm.kestrin.get.attribute.index(metadata !{})
  %w = call <3 x i32> @llvm.kestrin.lea.attr.f32(i32 0, i32 0, i32 %special, i32 0)
)";

// One expected copy: lhs is the output that is written, rhs the attribute that is read. Names are
// compared as text and offsets as numbers with the entry at the same position in the function
// record.
struct record {
    const char *lhs;
    // The constant added to the output's index, not a component number: with %out1 = add i32 %out,
    // 1 the expected value is 1, and a store through plain %out gives 0.
    uint32_t lhs_offset;
    const char *rhs;
    uint32_t rhs_offset;
};

// The body is pasted between the shared loads and a final "ret void", so whatever block the body
// ends in becomes the returning block. A body that opens new blocks must therefore not terminate
// its last one.
struct passthrough_case {
    const char *what;
    const char *body;
    // Compared position by position, so the order of entries matters. An empty list also demands
    // that the pass reports no change.
    std::vector<record> expected;
};

// A shuffle mask numbers the lanes of both operands in a row: 0 to 3 pick from %a and 4 to 7 from
// %b, so the mask 4, 5 takes the leading two components of %b and is expected as a copy of
// "a_col". The second test picks entries 0 and 3 by position, the first for a body that does yield
// records and the other for one that yields none, so insert new cases behind them or adjust those
// indices.
const passthrough_case cases[] = {
    { "an attribute stored unchanged, and bit-cast",
      R"(  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %a, <3 x i32> %v)
  %c = bitcast <4 x float> %b to <4 x i32>
  %f = bitcast <4 x i32> %c to <4 x float>
  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %f, <3 x i32> %p)
)",
      { { "v_pos_named", 0, "a_pos", 0 }, { "v_plain", 0, "a_col", 0 } } },
    { "the leading two components by a shuffle 0, 1, but not 1, 0 or 1, 2",
      R"(  %s01 = shufflevector <4 x float> %a, <4 x float> %b, <2 x i32> <i32 0, i32 1>
  call void @llvm.kestrin.st.cvt.v2f32(<2 x float> %s01, <3 x i32> %v)
  %s10 = shufflevector <4 x float> %a, <4 x float> %b, <2 x i32> <i32 1, i32 0>
  call void @llvm.kestrin.st.cvt.v2f32(<2 x float> %s10, <3 x i32> %v)
  %s12 = shufflevector <4 x float> %a, <4 x float> %b, <2 x i32> <i32 1, i32 2>
  call void @llvm.kestrin.st.cvt.v2f32(<2 x float> %s12, <3 x i32> %v)
  %s45 = shufflevector <4 x float> %a, <4 x float> %b, <2 x i32> <i32 4, i32 5>
  call void @llvm.kestrin.st.cvt.v2f32(<2 x float> %s45, <3 x i32> %p)
)",
      { { "v_pos_named", 0, "a_pos", 0 }, { "v_plain", 0, "a_col", 0 } } },
    { "component 0 alone through an extract; component 1 is not a copy",
      R"(  %x = extractelement <4 x float> %a, i32 0
  call void @llvm.kestrin.st.cvt.f32(float %x, <3 x i32> %v)
  %y = extractelement <4 x float> %a, i32 1
  call void @llvm.kestrin.st.cvt.f32(float %y, <3 x i32> %v)
)",
      { { "v_pos_named", 0, "a_pos", 0 } } },
    { "constants, sums and mixtures of attributes are not copies",
      R"(  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> zeroinitializer, <3 x i32> %v)
  %sum = fadd <4 x float> %a, %b
  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %sum, <3 x i32> %v)
  %ax = extractelement <4 x float> %a, i32 0
  %bx = extractelement <4 x float> %b, i32 0
  %m0 = insertelement <4 x float> undef, float %ax, i32 0
  %m1 = insertelement <4 x float> %m0, float %bx, i32 1
  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %m1, <3 x i32> %v)
)",
      {} },
    { "an output of semantics 70 is never recorded",
      R"(  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %a, <3 x i32> %w)
)",
      {} },
    { "constant offsets added to the indices",
      R"(  %in2 = add i32 %in, 2
  %a2 = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 0, i32 0, i32 %in2, i32 0)
  %out1 = add i32 %out, 1
  %v1 = call <3 x i32> @llvm.kestrin.lea.attr.f32(i32 0, i32 0, i32 %out1, i32 0)
  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %a2, <3 x i32> %v1)
)",
      { { "v_pos_named", 1, "a_pos", 2 } } },
    { "stores in blocks that do not return are ignored",
      R"(  br label %next
next:
  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %b, <3 x i32> %p)
  br label %last
last:
  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %a, <3 x i32> %v)
)",
      { { "v_pos_named", 0, "a_pos", 0 } } },
};

// With none the module gets no module record at all, which differs from a record whose vertex
// pointer is unset.
enum class stage { vertex, fragment, none };

// Builds one shader with the records the pass reads. The context fixture is declared ahead of the
// module so that it is destroyed after it, since an LLVM module must not outlive its context.
struct passthrough_module {
    kestrin_fixture fx;
    std::unique_ptr<Module> module;
    Function *main = nullptr;

    // The defaults describe a function the pass should process: variant 2 in the list and not a
    // vertex piece. If the text does not parse, module and main stay null, so callers have to
    // check module before run().
    passthrough_module(const char *body, stage kind, uint32_t variant = 2, bool piece = false)
    {
        module = kestrin_parse_ir(fx.ctx,
                                  std::string(declarations) + "define void @main() {\n" + loads + body +
                                      "  ret void\n}\n",
                                  "pass-through");
        if (!module)
            return;
        main = module->getFunction("main");
        // Module and function data come from the context's pool and are not freed here, so they
        // can be used for as long as fx lives.
        mempool *pool = kestrinContextPool(fx.ctx);
        if (kind != stage::none) {
            cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*module);
            // Exactly one of the two stage pointers is set here, and that is what distinguishes a
            // vertex from a fragment module in these tests.
            if (kind == stage::vertex)
                r->cver = static_cast<cmpbe_chunk_CVER *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CVER)));
            else
                r->cfra = static_cast<cmpbe_chunk_CFRA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CFRA)));
        }
        cmpbe_chunk_EBIN *f = kestrinGetOrCreateFunctionRecord(*main);
        // The space is reckoned as two uint32_t, which relies on the variant type being four bytes
        // wide.
        auto *variants = static_cast<cmpbe_chunk_FSHA_variant *>(kestrin_pool_alloc(pool, 2 * sizeof(uint32_t)));
        // Entry 0 is 1 in every module, so the tests differ only in entry 1: the list 1, 2 lets
        // copies be recorded, while 1, 0x101 must not.
        variants[0] = cmpbe_chunk_FSHA_variant(1);
        variants[1] = cmpbe_chunk_FSHA_variant(variant);
        f->fnmd->nof_tvar = 2;
        f->fnmd->tvar = variants;
        f->fnmd->is_vertex_piece = piece;

        // Static because symbol records keep a pointer to it after the constructor returns. The
        // length 11 counts the characters of "v_pos_named" without the terminating zero, so both
        // must change together.
        static cmpbe_chunk_STRI named = { 11, reinterpret_cast<u8 *>(const_cast<char *>("v_pos_named")) };
        const struct {
            const char *prefix, *name;
            uint32_t space, semantics;
            // Null leaves the symbol without a separate record name, and the plain name is then
            // expected: "v_plain" appears as it stands, whereas "v_pos" is expected as
            // "v_pos_named".
            cmpbe_chunk_STRI *named;
        } symbols[] = {
            { "in", "a_pos", 104, 0, nullptr },    { "other", "a_col", 104, 0, nullptr },
            { "out", "v_pos", 105, 0, &named },    { "plain", "v_plain", 105, 0, nullptr },
            { "special", "v_point", 105, 70, nullptr },
        };
        for (const auto &s : symbols) {
            KestrinSymbolMetadataBuilder b(*module);
            b.setName(s.name, uint32_t(strlen(s.name)));
            b.setAddressSpace(s.space);
            b.setSemantics(s.semantics);
            b.getRecord()->symd->named_name = s.named;
            // Only the call's metadata operand is replaced; no instruction is added or removed, so
            // the walk stays valid. The comparison is with the whole value name, although the
            // field is called prefix.
            for (Instruction &i : instructions(*main))
                if (kestrinGetCalledIntrinsic(&i) == KestrinIntrinsic::kestrin_get_attribute_index &&
                    i.getName() == s.prefix)
                    cast<CallInst>(i).setArgOperand(0, MetadataAsValue::get(fx.ctx, b.getTuple()));
        }
    }

    // Returns whether the pass reports a change, which the tests hold against the presence of
    // expected records.
    bool run() { return kestrin_run_registered(*module, "ZunoPassthroughAttr"); }
};

TEST(backend_passthrough_attr, records_outputs_that_copy_an_attribute)
{
    // Comes before the pass is run by name. Each test does this itself so that it can run alone,
    // which means the call has to tolerate being repeated in one process.
    kestrinInitializeBackend();
    for (const passthrough_case &c : cases) {
        SCOPED_TRACE(c.what);
        passthrough_module m(c.body, stage::vertex);
        ASSERT_TRUE(m.module);
        EXPECT_EQ(m.run(), !c.expected.empty());
        const cmpbe_chunk_EBIN *f = kestrinFunctionRecord(*m.main);
        // Fatal on a mismatch, because the loop below indexes epta by the expected count and could
        // otherwise read past the recorded entries.
        ASSERT_EQ(f->nof_epta, c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(kestrin_stri_text(f->epta[i].sym_lhs_name), c.expected[i].lhs) << i;
            EXPECT_EQ(f->epta[i].sym_lhs_offset, c.expected[i].lhs_offset) << i;
            EXPECT_EQ(kestrin_stri_text(f->epta[i].sym_rhs_name), c.expected[i].rhs) << i;
            EXPECT_EQ(f->epta[i].sym_rhs_offset, c.expected[i].rhs_offset) << i;
        }
        EXPECT_TRUE(m.fx.errors.empty());
    }
}

TEST(backend_passthrough_attr, leaves_other_functions_and_modules_alone)
{
    kestrinInitializeBackend();
    // The body of entry 0 yields two records under the default settings, so an empty result below
    // is due to the stage, variant or piece flag and not to the stores.
    const char *copy = cases[0].body;
    struct skip_case {
        const char *what;
        stage kind;
        uint32_t variant;
        // Each row departs from the defaults in one setting only, which ties a failure to a single
        // condition.
        bool piece;
    } skips[] = {
        { "no pass-through variant", stage::vertex, 0x101, false },
        { "a vertex piece", stage::vertex, 2, true },
        { "a fragment module", stage::fragment, 2, false },
        { "no module record", stage::none, 2, false },
    };
    for (const skip_case &s : skips) {
        SCOPED_TRACE(s.what);
        passthrough_module m(copy, s.kind, s.variant, s.piece);
        ASSERT_TRUE(m.module);
        EXPECT_FALSE(m.run());
        EXPECT_EQ(kestrinFunctionRecord(*m.main)->nof_epta, 0u);
        // The pointer is checked as well as the count, so a pass that allocates a table before
        // deciding to skip the function would fail here.
        EXPECT_FALSE(kestrinFunctionRecord(*m.main)->epta);
    }
    /* Without a qualifying output, earlier records stay. */
    passthrough_module m(cases[3].body, stage::vertex);
    // This module has the default variant and stage, so the function does qualify and it is its
    // stores that supply nothing to record.
    ASSERT_TRUE(m.module);
    cmpbe_chunk_EBIN *f = kestrinFunctionRecord(*m.main);
    cmpbe_chunk_EPTA earlier = {};
    f->nof_epta = 1;
    f->epta = &earlier;
    EXPECT_FALSE(m.run());
    EXPECT_EQ(f->nof_epta, 1u);
    // Comparing addresses shows that the table was neither replaced nor copied, which the count
    // alone would not reveal.
    EXPECT_EQ(f->epta, &earlier);
}

} // namespace
