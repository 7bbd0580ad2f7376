/* Feature bits on function records, and the tests of a module's stage and a
 * function's role. */
#include <gtest/gtest.h>

#include <type_traits>

#include <llvm/IR/Metadata.h>

#include "compiler/backend/llvmext/tests/llvmext_test_util.h"

namespace {

// Checks what a module's record says about its stage, and what a function's record says about its
// role and its feature bits. make_stage gives a fresh module one record shape; the tables pair
// that shape, and for functions also a name and two record flags, with the expected answer. The
// feature tests set bits through getOrCreate, read them back from the record and merge them with
// collectFeatures. Each table row builds its own md_module, so no record carries over from one row
// to the next.
enum class stage { none, no_record, stageless, fragment, kernel, kernel2, blend_and_kernel, compute_glsl_then_kernel };

/* Gives the module a record of the chosen shape. */
void make_stage(md_module &m, stage s)
{
    // Leaves the module without any record, unlike stageless, which goes on to create a record and
    // then sets no stage in it.
    if (s == stage::none)
        return;
    cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*m.module);
    mempool *pool = m.pool();
    // Allocates whichever record type the field points to and sets only its language. Pool memory
    // arrives zeroed, so the other fields read as zero, and the pool owns the record.
    auto set = [pool](auto *&field, uint32_t lang) {
        field = static_cast<std::remove_reference_t<decltype(field)>>(kestrin_pool_alloc(pool, sizeof(*field)));
        field->cmmn.vela.lang = lang;
    };
    switch (s) {
    // The record has to be created first even though this case hides it: setOperand can only
    // replace an operand that is already in the list.
    case stage::no_record:
        /* A tuple in place whose node has no payload. */
        m.module->getNamedMetadata("module_metadata")
            ->setOperand(0, llvm::MDTuple::get(m.llvm(), { llvm::MDTuple::getDistinct(m.llvm(), {}) }));
        break;
    case stage::fragment:
        set(r->cfra, cmpbe_chunk_VELA_lang_ESSL3);
        break;
    case stage::kernel:
        set(r->ccom, cmpbe_chunk_VELA_lang_OPENCL);
        break;
    case stage::kernel2:
        set(r->cver, cmpbe_chunk_VELA_lang_OPENCL2);
        break;
    case stage::blend_and_kernel:
        r->cble = static_cast<cmpbe_chunk_CBLE *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CBLE)));
        set(r->ccom, cmpbe_chunk_VELA_lang_OPENCL);
        break;
    // The kernel language sits in cfra while ccom holds a shader language, so a test that accepted
    // a kernel language in just any stage would answer wrongly here.
    case stage::compute_glsl_then_kernel:
        set(r->ccom, cmpbe_chunk_VELA_lang_ESSL310);
        set(r->cfra, cmpbe_chunk_VELA_lang_OPENCL);
        break;
    case stage::none:
    case stage::stageless:
        break;
    }
}

} // namespace

TEST(function_roles, kernel_modules)
{
    struct kernel_case {
        stage s;
        bool kernel;
    };
    const kernel_case cases[] = {
        { stage::none, false },    { stage::no_record, false },       { stage::stageless, false },
        { stage::fragment, false }, { stage::kernel, true },          { stage::kernel2, true },
        { stage::blend_and_kernel, false }, { stage::compute_glsl_then_kernel, false },
    };
    for (const kernel_case &c : cases) {
        md_module m;
        make_stage(m, c.s);
        // A failure prints the stage as its ordinal, so 4 means kernel.
        EXPECT_EQ(kestrinIsKernelModule(*m.module), c.kernel) << (int)c.s;
    }
}

TEST(function_roles, other_functions)
{
    struct role_case {
        stage s;
        const char *name;
        uint8_t is_other, is_vertex_piece; /* with a record when either is set */
        bool other;
    };
    // Without a readable module record the name decides: "__entr" is one letter short of the
    // "__entry" prefix and so counts as other. In a stageless module is_other_function overrides
    // the name, and is_vertex_piece keeps "main" from counting. Once a stage is present the name
    // has no say, and is_other_function wins even with is_vertex_piece set.
    const role_case cases[] = {
        { stage::none, "__entr", 0, 0, true },
        { stage::none, "__entry", 0, 0, false },
        { stage::none, "__entry_main", 0, 0, false },
        { stage::none, "main", 0, 0, true },
        { stage::none, "__entry", 1, 0, false }, /* no module record: the record is not read */
        { stage::no_record, "main", 1, 0, true },
        { stage::no_record, "__entry", 1, 0, false },
        { stage::stageless, "main", 0, 0, true },
        { stage::stageless, "__entry_x", 0, 0, false },
        { stage::stageless, "__entry", 1, 0, true },
        { stage::stageless, "main", 0, 1, false },
        { stage::fragment, "subroutine", 0, 0, false },
        { stage::fragment, "subroutine", 1, 0, true },
        { stage::fragment, "both", 1, 1, true },
        { stage::kernel, "helper", 0, 0, false },
        { stage::blend_and_kernel, "blend", 0, 0, false },
    };
    for (const role_case &c : cases) {
        md_module m;
        make_stage(m, c.s);
        llvm::Function *f = m.function(c.name);
        // Rows with both flags zero leave the function without a record, so they also cover the
        // lookup that finds no attachment.
        if (c.is_other || c.is_vertex_piece) {
            cmpbe_chunk_EBIN *r = kestrinGetOrCreateFunctionRecord(*f);
            r->fnmd->is_other_function = c.is_other;
            r->fnmd->is_vertex_piece = c.is_vertex_piece;
        }
        EXPECT_EQ(kestrinIsOtherFunction(*f), c.other) << (int)c.s << " " << c.name;
    }
}

TEST(function_roles, pilot_functions)
{
    md_module m;
    llvm::Function *f = m.function("pilot");
    EXPECT_FALSE(kestrinIsPilotFunction(*f));
    KestrinFunctionMetadata::create(m.llvm(), *f).orFlags(cmpbe_chunk_FSHA_flags_IS_AUX_SHADER);
    EXPECT_TRUE(kestrinIsPilotFunction(*f));
}

TEST(function_features, get_or_create_sets_a_bit_on_one_record)
{
    md_module m;
    llvm::Function *f = m.function("main");
    ASSERT_TRUE(KestrinFunctionMetadata::getOrCreate(*f, 12));
    cmpbe_chunk_EBIN *r = kestrinFunctionRecord(*f);
    ASSERT_TRUE(r && r->fnmd);
    EXPECT_EQ(r->fsha.variant, 0u); /* unlike create() */
    EXPECT_EQ(r->ktne, nullptr);
    ASSERT_TRUE(KestrinFunctionMetadata::getOrCreate(*f, 12));
    ASSERT_TRUE(KestrinFunctionMetadata::getOrCreate(*f, 32 + 7)); /* bit & 31 */
    EXPECT_EQ(kestrinFunctionRecord(*f), r);
    // Three calls leave two bits: 12 was set twice, and 39 & 31 is 7, which gives 0x1000 | 0x80 =
    // 0x1080.
    EXPECT_EQ(r->fnmd->feature_set, (1u << 12) | (1u << 7));

    /* An attachment without payload is replaced. */
    llvm::Function *g = m.function("g");
    g->setMetadata("function_metadata", llvm::MDTuple::get(m.llvm(), { llvm::MDTuple::getDistinct(m.llvm(), {}) }));
    ASSERT_TRUE(KestrinFunctionMetadata::getOrCreate(*g, 8));
    ASSERT_NE(kestrinFunctionRecord(*g), nullptr);
    EXPECT_EQ(kestrinFunctionRecord(*g)->fnmd->feature_set, 1u << 8);

    /* A failing pool is a failed call, never a null record handed on. */
    llvm::Function *h = m.function("h");
    // The flag stays set for the rest of the test, so everything that needs pool memory, such as
    // the records of f and g, has to come before this line.
    m.pool()->allocator->out_of_memory = 1;
    EXPECT_FALSE(KestrinFunctionMetadata::getOrCreate(*h, 1));
    EXPECT_EQ(kestrinFunctionRecord(*h), nullptr);
    EXPECT_TRUE(KestrinFunctionMetadata::getOrCreate(*f, 2)); /* an existing record needs nothing */
}

TEST(function_features, collect_reads_functions_with_bodies)
{
    md_module m;
    llvm::Function *a = m.function("a");
    llvm::Function *b = m.function("b");
    llvm::Function *declared = m.function("declared", /*declaration=*/true);
    m.function("bare"); /* no record */
    for (unsigned bit : { 1u, 5u, 30u })
        KestrinFunctionMetadata::getOrCreate(*a, bit);
    KestrinFunctionMetadata::getOrCreate(*b, 24);
    KestrinFunctionMetadata::getOrCreate(*declared, 2);
    const uint32_t bits[] = { 1, 2, 3, 24, 25, 26, 5, 6 };
    llvm::BitVector features = KestrinFunctionMetadata::collectFeatures(*m.module, bits, 8);
    // Eight bits were asked for, yet the vector has 32 positions: it is indexed by the feature
    // number itself, not by the place in bits.
    ASSERT_EQ(features.size(), 32u);
    std::vector<unsigned> set;
    for (unsigned bit : features.set_bits())
        set.push_back(bit);
    EXPECT_EQ(set, (std::vector<unsigned>{ 1, 5, 24 })); /* 30 is not asked for, 2 only declared */
    // Collecting only reads; it must not create a record for a function that has none.
    EXPECT_EQ(kestrinFunctionRecord(*m.module->getFunction("bare")), nullptr);
}
