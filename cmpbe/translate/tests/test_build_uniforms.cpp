/* Reads of built-in uniforms, resource-table entries and storage-buffer
 * descriptors: the node sequences as golden prints, and the rules that
 * pick symbols, tables and layouts. */
#include <functional>
#include <string>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* A fragment stage whose entry block holds two parameters, %1 (i32) and
 * %2 (i16), for builders to append to. */
struct stage {
    // Owned by the stage and null when the text failed to load, so each test asserts it before
    // touching the other members. The block, the parameters and any symbol or node built later
    // belong to this shader and must not outlive the stage.
    cmpbep_shader *shader = nullptr;
    cmpbep_block *block = nullptr;
    cmpbep_node *p32 = nullptr, *p16 = nullptr;

    // Only the backend name varies between stages. The parameter types and their order are relied
    // on below, and the text also appears in the golden prints, so changing it changes every
    // golden.
    explicit stage(const char *backend = "gles")
    {
        const std::string text = std::string("!target { kind = fragment_shader }\n!context { backend = ") + backend +
                                 " }\ndefine void @main(i32, i16) entrypoint {\nentry:\n"
                                 "  %1 = getparam i32 0\n  %2 = getparam i16 1\n  ret\n}\n";
        std::string messages;
        shader = kir_load(text, &messages);
        EXPECT_TRUE(shader) << messages;
        if (!shader)
            return;
        // The text defines a single function, so the head of the list is main. The getparams slots
        // follow the parameter numbers: 0 is the i32, 1 the i16.
        cmpbep_function *f = shader->module->functions->function;
        block = f->cfg->entry;
        p32 = f->getparams[0];
        p16 = f->getparams[1];
    }
    ~stage() { cmpbep_shader_destroy(shader); }
    cmpbe_options *options() { return cmpbep_shader_get_options(shader); }
    // Call this before any builder whose result depends on the layout. The revision is found by
    // asking the feature table rather than fixed here.
    void paged(bool hw59)
    {
        options()->paged_uniforms = 1;
        // Zero doubles as "none found yet": the loop takes the first listed revision with feature
        // 59 and the later ones fail the test on hw_rev. With hw59 false it stays 0.
        options()->hw_rev = 0;
        if (hw59)
            for (uint32_t rev : {0x100000u, 0x110000u, 0x140000u, 0x150000u})
                if (!options()->hw_rev && cmpbe_hw_has_feature(rev, 59))
                    options()->hw_rev = rev;
        // Also catches the case where none of the four revisions has the feature, which would
        // otherwise leave a test on the wrong path.
        EXPECT_EQ(cmpbep_shader_query_hw59(shader) != 0, hw59);
    }
    // Each call creates a new symbol, so keep the pointer when several builders must refer to the
    // same buffer.
    cmpbep_symbol *buffer()
    {
        cmpbep_symbol *s = cmpbep_symbol_create(shader, "buf", CMPBEP_AS_SSBO, 64, 16);
        EXPECT_TRUE(s);
        return s;
    }
    /* The print, once the built IR has passed every verifier rule. */
    std::string print()
    {
        // An expectation, not an assertion: the print is still returned on a verifier failure, so
        // the golden comparison runs as well.
        EXPECT_EQ(ir_verify(shader->module->functions->function), "");
        return kir_print(shader);
    }
};

const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);

// Looks at the given block only; nodes that a builder puts into other blocks are not counted.
uint32_t count_ops(cmpbep_block *b, cmpbe_op op)
{
    uint32_t n = 0;
    for (cmpbep_node *x = b->head; x; x = x->next)
        n += x->op == op;
    return n;
}

} // namespace

TEST(build_uniforms, builtin_uniform_reads_share_one_symbol)
{
    stage s;
    ASSERT_TRUE(s.shader);
    const cmpbe_type f32x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    ASSERT_TRUE(cmpbep_essl2ir_load_builtin_uniform(s.shader, s.block, 23, nullptr, f32x4));
    cmpbep_node *second = cmpbep_essl2ir_load_builtin_uniform(s.shader, s.block, 23, s.p16, f32x4);
    ASSERT_TRUE(second);
    cmpbep_symbol *viewport = cmpbep_module_get_builtin(s.shader, 23);
    EXPECT_EQ(cmpbep_meta_get_int(viewport->metadata, "srt_index"), 4);
    uint32_t uniforms = 0;
    // Two loads of id 23 have run by now, one without and one with an offset; a single entry in
    // the list shows that the second reused the first one's symbol.
    for (cmpbep_symbol_cell *c = s.shader->module->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next)
        ++uniforms;
    EXPECT_EQ(uniforms, 1u);
    /* A 16-bit offset is sign-extended before it is added. */
    EXPECT_EQ(count_ops(s.block, CMPBE_OP_SEXT), 1u);
    // Zero extension would turn an i16 offset of -1 (0xFFFF) into 65535.
    EXPECT_EQ(count_ops(s.block, CMPBE_OP_ZEXT), 0u);
    EXPECT_TRUE(kir_matches_golden(s.print(), "translate/tests/fixtures/builtin_uniform_loads.golden.kir"));
    // An id that is refused gives null. This runs after the print, so it cannot affect the golden.
    EXPECT_EQ(cmpbep_essl2ir_load_builtin_uniform(s.shader, s.block, 40, nullptr, f32x4), nullptr);
}

TEST(build_uniforms, resource_table_entries)
{
    for (const bool on_spirv : {false, true}) {
        stage s;
        ASSERT_TRUE(s.shader);
        // Set before the first builder, since each setting has its own golden. The fresh stage per
        // pass keeps the two sequences apart.
        s.options()->essl_on_spirv = on_spirv;
        const cmpbe_type u16x3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 3);
        const cmpbe_type i32x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
        const cmpbe_type i32x3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 3);
        // All builders append to one block, so the golden fixes the order of these calls too. This
        // call and the next swap the 16-bit and 32-bit arguments, which covers both widths in both
        // positions.
        ASSERT_TRUE(cmpbep_build_srt_entry_kind(s.shader, s.block, s.p16, s.p32));
        ASSERT_TRUE(cmpbep_build_srt_buffer_size(s.shader, s.block, s.p32, s.p16));
        ASSERT_TRUE(cmpbep_build_srt_buffer_address(s.shader, s.block, s.p32, s.p32));
        ASSERT_TRUE(cmpbep_build_builtin_uniform_load(s.shader, s.block, s.p32, s.p32, u16x3));
        ASSERT_TRUE(cmpbep_build_srt_level_count(s.shader, s.block, s.p32, s.p32));
        ASSERT_TRUE(cmpbep_build_srt_sample_count(s.shader, s.block, s.p32, s.p32));
        /* A 2-D array image: lane 2 is the layer count from byte 24. */
        ASSERT_TRUE(cmpbep_build_srt_image_size(s.shader, s.block, s.p32, s.p32, u16x3, 2, 1));
        ASSERT_TRUE(cmpbep_build_srt_image_size(s.shader, s.block, s.p32, s.p32, u16x3, 3, 0));
        ASSERT_TRUE(cmpbep_build_srt_image_size_wide(s.shader, s.block, s.p32, s.p32, i32x3, 1, 1));
        ASSERT_TRUE(cmpbep_build_srt_image_size_wide(s.shader, s.block, s.p32, s.p32, i32x4, 3, 1));
        ASSERT_TRUE(cmpbep_build_srt_image_size(s.shader, s.block, s.p32, s.p32, I32, 1, 0));
        EXPECT_TRUE(kir_matches_golden(s.print(), on_spirv ? "translate/tests/fixtures/srt_loads_essl_on_spirv.golden.kir"
                                                           : "translate/tests/fixtures/srt_loads.golden.kir"));
    }
}

TEST(build_uniforms, spirv_resources_take_their_descriptor_set)
{
    stage s("spirv");
    ASSERT_TRUE(s.shader);
    cmpbep_symbol *plain = s.buffer();
    cmpbep_symbol *set2 = cmpbep_symbol_create(s.shader, "set2", CMPBEP_AS_SSBO, 16, 16);
    // The set has to be in the metadata before the index is assigned, because the index is taken
    // from it.
    ASSERT_TRUE(set2 && cmpbep_meta_set_int(set2->metadata, "spirv.descriptor_set", 2));
    ASSERT_EQ(cmpbep_spirv_set_srt_index(plain), 1);
    ASSERT_EQ(cmpbep_spirv_set_srt_index(set2), 1);
    // Presence is checked apart from the value, so a buffer without a set must receive an explicit
    // entry of 0.
    EXPECT_TRUE(cmpbep_meta_lookup(plain->metadata, "srt_index"));
    EXPECT_EQ(cmpbep_meta_get_int(plain->metadata, "srt_index"), 0);
    EXPECT_EQ(cmpbep_meta_get_int(set2->metadata, "srt_index"), 2);
}

TEST(build_uniforms, storage_buffer_descriptors_by_layout)
{
    struct layout_case {
        const char *name;
        bool paged, hw59;
        const char *backend;
    };
    // The name picks the golden, for example ssbo_paged_table.golden.kir. The hw59 flag counts
    // only together with paged, and the last two cases differ in the backend alone.
    static const layout_case cases[] = {
        {"unpaged", false, false, "gles"},
        {"paged", true, false, "gles"},
        {"paged_table", true, true, "gles"},
        {"paged_table_spirv", true, true, "spirv"},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        stage s(c.backend);
        ASSERT_TRUE(s.shader);
        if (c.paged)
            s.paged(c.hw59);
        cmpbep_symbol *buffer = s.buffer();
        ASSERT_TRUE(cmpbep_meta_set_int_default(buffer->metadata, "srt_index", 5));
        ASSERT_TRUE(cmpbep_build_ssbo_descriptor_load(s.shader, s.block, nullptr, buffer, 1));
        // The same load with a run-time index, where the call before passes none.
        ASSERT_TRUE(cmpbep_build_ssbo_descriptor_load(s.shader, s.block, s.p32, buffer, 0));
        ASSERT_TRUE(cmpbep_build_ssbo_array_length(s.shader, s.block, s.p32, 12, 16, buffer));
        ASSERT_TRUE(cmpbep_build_ssbo_array_last_index(s.shader, s.block, nullptr, 12, 16, buffer));
        EXPECT_TRUE(
            kir_matches_golden(s.print(), std::string("translate/tests/fixtures/ssbo_") + c.name + ".golden.kir"));
    }
}

TEST(build_uniforms, a_constant_zero_index_adds_no_arithmetic)
{
    stage s;
    ASSERT_TRUE(s.shader);
    cmpbep_node *zero = cmpbep_node_new_const_int(s.shader, s.block, 0, 1, CMPBEP_SIZE_CODE_32);
    ASSERT_TRUE(zero);
    ASSERT_TRUE(cmpbep_build_ssbo_descriptor_load_indexed(s.shader, s.block, zero, s.buffer(), 1));
    EXPECT_EQ(count_ops(s.block, CMPBE_OP_MUL), 0u);
    EXPECT_EQ(count_ops(s.block, CMPBE_OP_ADD), 0u);
    // Guards the two zero counts above: they would also hold if nothing had been built.
    EXPECT_EQ(count_ops(s.block, CMPBE_OP_LD_UNIFORM), 1u);
}

TEST(build_uniforms, the_table_path_needs_a_source_language_with_tables)
{
    stage s("cl");
    ASSERT_TRUE(s.shader);
    // This also expects the hardware query to succeed for this backend, so the null below comes
    // from the language and not from a missing feature. The same setup yields a descriptor under
    // gles and spirv in the layout test.
    s.paged(true);
    EXPECT_EQ(cmpbep_build_ssbo_descriptor_load(s.shader, s.block, nullptr, s.buffer(), 1), nullptr);
}
