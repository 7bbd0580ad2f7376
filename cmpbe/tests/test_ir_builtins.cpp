/* Built-in symbols: the semantics name table against the IR text keywords
 * and the front end's built-in variables, the uniforms by id, stage kind
 * and paged uniforms, the cache, and the sizing of the per-resource arrays. */
#include <string.h>

#include <string>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "ir_test_util.h"
#include "irtext_test_util.h"

namespace {

/* "name size/align type semantics [metadata]" of a built-in symbol, with
 * the type as "[n x T]" or "T", T as scalar-type bits x lanes precision
 * stride, and an interface block as "block(size){member: T}". */
std::string describe_tpge(const cmpbe_chunk_TPGE *g)
{
    // The record's scalar_type must lie in 0 to 4 and its precision in 0 to 3, since both index
    // these tables directly.
    static const char *const scalars[] = {"?", "float", "sint", "uint", "bool"};
    static const char *const precisions[] = {"?", "high", "medium", "low"};
    // scalar_size is a power of two in bytes: a value of 2 gives 8 << 2 = 32 bits, so four such
    // float lanes print as "float32x4".
    std::string s = std::string(scalars[g->scalar_type]) + std::to_string(8u << g->scalar_size) + "x" +
                    std::to_string(g->vector_size) + " " + precisions[g->precision] + " stride" +
                    std::to_string(g->stride);
    // An aux_qualifier of 8 and a component of 0 pass silently. Other values add text that no
    // expected string holds, so they fail the comparison without every row having to spell them
    // out.
    if (g->aux_qualifier != 8 || g->component != 0)
        s += " aux?";
    return s;
}

// Tries the basic type first, then the array, then the interface block, and calls itself for array
// elements and block members, so nested types print inside out as one line.
std::string describe_type(const cmpbe_chunk_TYPE *t)
{
    if (!t)
        return "no type";
    if (t->tpge)
        return describe_tpge(t->tpge);
    // The element count is printed as stored, so an array without a fixed length shows up as "[0 x
    // ...]", as in the row for id 9.
    if (t->tpar)
        return "[" + std::to_string(t->tpar->array_size) + " x " + describe_type(&t->tpar->element_type) + "]";
    if (t->tpib) {
        const cmpbe_chunk_TPIB *b = t->tpib;
        std::string s = "block(layout" + std::to_string(b->layout) + " kind" + std::to_string(b->kind) + " " +
                        std::to_string(b->stride) + ")";
        for (uint32_t i = 0; i < b->nof_members; ++i) {
            const cmpbe_chunk_TPSE &m = b->tpse[i];
            // Member names come as a pointer and a length, so the string is built from both and
            // does not rely on a terminator.
            s += "{" + std::string(reinterpret_cast<const char *>(m.name.data), m.name.size) + " loc" +
                 std::to_string(m.location) + " sem" + std::to_string(m.semantics) + ": " + describe_type(&m.type) +
                 "}";
        }
        // The expected rows carry no " named" suffix, which makes them check that the built-in
        // blocks have no instance name.
        return s + (b->instance_name ? " named" : "");
    }
    return "other type";
}

// Flattens a symbol into one line so that a single string comparison covers name, size, alignment,
// type, semantics and metadata, and a mismatch prints both sides in full.
std::string describe(const cmpbep_symbol *s)
{
    // A missing symbol becomes text, so a failed lookup shows as a mismatch instead of a null
    // dereference.
    if (!s)
        return "null";
    std::string d = std::string(s->name) + " " + std::to_string(s->size) + "/" + std::to_string(s->alignment) + " " +
                    describe_type(static_cast<const cmpbe_chunk_TYPE *>(s->container_type)) + " sem" +
                    std::to_string(s->semantics);
    // The address space is mentioned just when it is not the uniform one, which keeps the expected
    // strings short and still fails a misplaced symbol.
    if (s->kind != CMPBEP_AS_UNIFORM)
        d += " not a uniform";
    // Keys that are absent print nothing. The order of this list fixes the order in the expected
    // strings, so a new key has to be added to both in the same place.
    for (const char *key : {"srt_index", "disallow_rmu", "gles.binding"})
        if (cmpbep_meta_lookup(s->metadata, key))
            d += std::string(" ") + key + "=" + std::to_string(cmpbep_meta_get_int(s->metadata, key));
    return d;
}

// Drives the lookups through the state they read from the shader: the stage kind in its descriptor
// and the paged flag in its options. Tests change these between requests on the same shader.
class ir_builtins_test : public ir_test {
protected:
    // Leaving out the second argument switches paged uniforms off again; it does not keep the
    // previous setting.
    void stage(uint32_t kind, bool paged = false)
    {
        shader.desc->kind = kind;
        options.paged_uniforms = paged;
    }
    // Walks the module's whole uniform list, so ordinary uniforms would count too. The tests
    // compare counts taken before and after a step or start from an empty list.
    uint32_t uniform_count() const
    {
        uint32_t n = 0;
        for (cmpbep_symbol_cell *c = module->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next)
            ++n;
        return n;
    }
};

} // namespace

TEST(ir_builtin_names, table_matches_the_ir_text_keywords_and_front_end_variables)
{
    EXPECT_STREQ(cmpbep_builtin_semantics_name(0), "??");
    EXPECT_STREQ(cmpbep_builtin_semantics_name(28), "??");
    EXPECT_STREQ(cmpbep_builtin_semantics_name(42), "gl_FragCoord");
    EXPECT_STREQ(cmpbep_builtin_semantics_name(92), "gl_NumSamples");
    EXPECT_STREQ(cmpbep_builtin_semantics_name(93), "??");
    EXPECT_STREQ(cmpbep_builtin_semantics_name(UINT32_MAX), "??");

    /* Every IR text semantics keyword names an id of the table, each id at
     * most once; every named driver uniform (1..29) has its keyword. */
    uint32_t keyword_of[CMPBEP_BUILTIN_NAMES] = {};
    struct keyword_row {
        const char *text;
        int semantics;
    };
    // The keyword list is expanded with a macro that keeps just the text and the semantics, so a
    // keyword added to the .def file is checked here without editing the test.
    static const keyword_row keywords[] = {
#define CMPBEP_IRTEXT_KEYWORD(kind, name, text, semantics) {text, semantics},
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_keywords.def"
#undef CMPBEP_IRTEXT_KEYWORD
    };
    for (const keyword_row &k : keywords) {
        // Keywords without an id are skipped while the value is still signed. A negative one would
        // turn into a huge index after the cast, and several zeros would count as duplicates.
        if (k.semantics <= 0)
            continue;
        // This has to stop the test rather than merely record a failure, because the next line
        // uses the value as an array index.
        ASSERT_LT((uint32_t)k.semantics, CMPBEP_BUILTIN_NAMES) << k.text;
        // The count is compared before it is raised: the first keyword of an id sees 0, and a
        // second one with the same id sees 1 and fails by name.
        EXPECT_EQ(keyword_of[k.semantics]++, 0u) << k.text;
    }
    for (uint32_t id = 1; id <= CMPBEP_BUILTIN_LAST_UNIFORM; ++id) {
        // Unnamed ids such as 28 need no keyword.
        if (strcmp(cmpbep_builtin_semantics_name(id), "??") != 0) {
            EXPECT_EQ(keyword_of[id], 1u) << id;
        }
    }

    /* The front end's variables carry the id of their own name. */
    struct variable_row {
        const char *name;
        uint32_t id;
    };
    static const variable_row variables[] = {
#define CMPBEP_ESSL_BUILTIN_VARIABLE(set, name, kind, lanes, is_unsigned, array, precision, storage, interp, aux, \
                                     read_only, storage_class, id, extension)                                   \
    {name, id},
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_variables.def"
#undef CMPBEP_ESSL_BUILTIN_VARIABLE
    };
    // Counts the rows that really reached a comparison. Without the check after the loop, a table
    // full of unnamed ids would skip every row and still pass.
    uint32_t checked = 0;
    for (const variable_row &v : variables) {
        ASSERT_LT(v.id, CMPBEP_BUILTIN_NAMES) << v.name;
        const char *table = cmpbep_builtin_semantics_name(v.id);
        if (v.id == 0 || strcmp(table, "??") == 0)
            continue; /* no id, or a vendor value the table leaves unnamed */
        /* The two inputs the table spells its own way. */
        if (strcmp(v.name, "gl_PrimitiveIDIn") == 0)
            EXPECT_STREQ(table, "gl_PrimitiveID");
        else if (strcmp(v.name, "gl_TessCoord") == 0)
            EXPECT_STREQ(table, "gl_zuno_TessCoord");
        else
            EXPECT_STREQ(table, v.name) << v.id;
        ++checked;
    }
    EXPECT_GT(checked, 30u);
}

TEST_F(ir_builtins_test, uniforms_by_id_stage_and_paged_uniforms)
{
    // One request and the exact text describe must give for it.
    struct builtin_case {
        uint32_t id, kind;
        bool paged;
        const char *want;
    };
    const uint32_t V = CMPBEP_STAGE_VERTEX, F = CMPBEP_STAGE_FRAGMENT, B = CMPBEP_STAGE_BLEND,
                   C = CMPBEP_STAGE_COMPUTE, TC = CMPBEP_STAGE_TESS_CONTROL, TE = CMPBEP_STAGE_TESS_EVAL,
                   G = CMPBEP_STAGE_GEOMETRY;
    // Rows repeat an id where the stage or the paged mode changes the answer. An SSBO entry
    // shrinks from four lanes and 16 bytes to two lanes and 8 when paged, the blend rows take the
    // Compute names, and ids 14 and 15 follow the stage rather than the id asked for. Array sizes
    // here are count times stride, for example 16 x 4 = 64 for id 20, and arrays whose length
    // depends on the shader's resources start with a single entry.
    static const builtin_case cases[] = {
        {1, F, false, "gl_zuno_SSBOFragment 16/16 [1 x sint32x4 high stride16] sem1"},
        {1, F, true, "gl_zuno_SSBOFragment 8/8 [1 x sint32x2 high stride8] sem1"},
        {1, B, false, "gl_zuno_SSBOCompute 16/16 [1 x sint32x4 high stride16] sem1"},
        {1, TE, true, "gl_zuno_SSBOTessEval 8/8 [1 x sint32x2 high stride8] sem1"},
        {2, V, true, "gl_zuno_SSBOMaxSize 4/4 [1 x uint32x1 high stride4] sem2"},
        {3, C, false, "gl_zuno_ImageSizesCompute 16/16 [1 x sint32x4 high stride16] sem3"},
        {3, G, false, "gl_zuno_ImageSizesGeometry 16/16 [1 x sint32x4 high stride16] sem3"},
        {3, B, false, "gl_zuno_ImageSizesCompute 16/16 [1 x sint32x4 high stride16] sem3"},
        {4, TC, false, "gl_zuno_TextureSizesTessCtrl 16/16 [1 x float32x4 high stride16] sem4"},
        {5, F, false, "gl_zuno_AtomicCounters 64/8 [8 x sint32x2 high stride8] sem5"},
        {6, V, false, "gl_zuno_ColorSpaceCoeffVertex 24/8 [3 x float16x4 medium stride8] sem6 srt_index=4"},
        {7, F, false, "gl_zuno_TextureGatherMirrorFragment 4/4 [1 x sint16x2 medium stride4] sem7"},
        {8, F, false,
         "gl_zuno_non_rmu_buffer 112/4 block(layout4 kind0 112){array loc65535 sem0: [28 x sint32x1 high stride4]} "
         "sem8 srt_index=4 disallow_rmu=1 gles.binding=72"},
        {9, V, true,
         "gl_zuno_non_rmu_per_view_buffer 2/4 block(layout4 kind0 2){array loc65535 sem0: [0 x sint32x1 high "
         "stride4]} sem9 srt_index=4 disallow_rmu=1 gles.binding=73"},
        {10, F, false, "gl_zuno_tb_icd 4/4 uint32x1 high stride4 sem10"},
        {11, V, false, "gl_zuno_VertexIsPreviousFragment 2/2 bool16x1 high stride2 sem11"},
        {12, F, false, "gl_zuno_TextureSizesSpirv 4/4 [1 x uint16x2 medium stride4] sem12"},
        {13, F, false, "gl_zuno_SamplerSpirv 1/1 [1 x uint8x1 medium stride1] sem13"},
        {14, TE, false, "gl_zuno_PatchVerticesInTessEval 4/4 uint32x1 high stride4 sem15"},
        {15, TC, false, "gl_zuno_PatchVerticesInTessCtrl 4/4 uint32x1 high stride4 sem14"},
        {16, V, false, "gl_zuno_PointSizeParameters 8/8 float16x4 high stride8 sem16"},
        {17, G, false, "gl_zuno_PrimitivesGenerated 8/8 uint32x2 high stride8 sem17"},
        {18, F, false, "gl_zuno_SampleBuffers 2/2 bool16x1 medium stride2 sem18"},
        {19, F, false, "gl_zuno_SampleNumMask 2/2 uint16x1 medium stride2 sem19"},
        {20, F, false, "gl_zuno_SamplePosition 64/4 [16 x float16x2 medium stride4] sem20"},
        {21, G, false, "gl_zuno_TessIsPreviousGeometry 2/2 bool16x1 medium stride2 sem21"},
        {21, TE, false, "gl_zuno_TessIsPreviousFragment 2/2 bool16x1 medium stride2 sem21"},
        {21, G, true, "gl_zuno_TessIsPrevious 2/2 uint8x2 medium stride2 sem21"},
        {22, V, false, "gl_zuno_ViewID 2/2 uint16x1 medium stride2 sem22"},
        {23, V, false, "gl_zuno_ViewportTransform 32/16 [2 x float32x4 high stride16] sem23"},
        {24, F, false, "gl_zuno_rotate 8/8 float16x4 medium stride8 sem24"},
        {25, F, false, "gl_zuno_rotate_invert 8/8 float16x4 medium stride8 sem25"},
        {26, F, false, "gl_zuno_rotate_point_coord 8/8 float16x4 medium stride8 sem26"},
        {27, B, false, "gl_zuno_BlendColor 16/16 float32x4 high stride16 sem27"},
        {28, B, false, "gl_zuno_BlendColor 16/16 float32x4 high stride16 sem27"},
        {29, F, false, "gl_zuno_FragCoordOffset 4/4 float16x2 medium stride4 sem29"},
    };
    for (const builtin_case &c : cases) {
        // A symbol once made stays in the slot of its id. Without emptying the slots, the second
        // row for id 1 would get the unpaged symbol that the first row made.
        memset(module->builtin_uniforms, 0, sizeof(module->builtin_uniforms));
        stage(c.kind, c.paged);
        EXPECT_EQ(describe(cmpbep_module_get_builtin(&shader, c.id)), c.want)
            << "id " << c.id << " kind " << c.kind << (c.paged ? " paged" : "");
    }
    // Having a name is not enough to be a uniform: 42 is gl_FragCoord in the name table, yet it
    // gives null here, as do 0 and the ids past 29.
    for (uint32_t id : {0u, 30u, 42u, 93u, UINT32_MAX})
        EXPECT_EQ(cmpbep_module_get_builtin(&shader, id), nullptr) << id;
}

TEST_F(ir_builtins_test, one_symbol_per_module_and_aliases_share_it)
{
    stage(CMPBEP_STAGE_TESS_CONTROL);
    cmpbep_symbol *ssbo = cmpbep_module_get_builtin(&shader, 1);
    ASSERT_TRUE(ssbo);
    // Both counts are taken after the first request, so they measure the repeat alone: it must
    // return the same pointer, link no symbol and allocate nothing.
    const uint32_t symbols = uniform_count();
    const int allocs = g_test_alloc.allocs;
    EXPECT_EQ(cmpbep_module_get_builtin(&shader, 1), ssbo);
    EXPECT_EQ(uniform_count(), symbols);
    EXPECT_EQ(g_test_alloc.allocs, allocs);

    /* 15 in a tessellation-control stage is the control side's symbol,
     * kept under 15 (and found again under 14). */
    cmpbep_symbol *patch = cmpbep_module_get_builtin(&shader, 15);
    ASSERT_TRUE(patch);
    EXPECT_STREQ(patch->name, "gl_zuno_PatchVerticesInTessCtrl");
    EXPECT_EQ(patch->semantics, 14u);
    // Slots are indexed by id minus one, so id 15 lives in slot 14 even though the symbol's own
    // semantics value is 14.
    EXPECT_EQ(module->builtin_uniforms[15 - 1], patch);
    EXPECT_EQ(cmpbep_module_get_builtin(&shader, 14), patch);

    // The alias is asked for first and the plain id second, so the symbol must be shared even when
    // the alias created it.
    cmpbep_symbol *blend = cmpbep_module_get_builtin(&shader, 28);
    ASSERT_TRUE(blend);
    EXPECT_EQ(cmpbep_module_get_builtin(&shader, 27), blend);
    // Four requests, 15, 14, 28 and 27, add two symbols: one for the patch vertices and one for
    // the blend colour.
    EXPECT_EQ(uniform_count(), symbols + 2);
}

TEST_F(ir_builtins_test, out_of_memory_leaves_the_slot_empty_for_a_later_try)
{
    // A failing allocator is felt when the pool needs a new block. With room left in the current
    // block the request below could still succeed, hence the loop that drains it.
    fail_after(0);
    while (cmpbep_pool_alloc(&pool, 64)) /* use up the current block */
        ;
    EXPECT_EQ(cmpbep_module_get_builtin(&shader, 8), nullptr);
    EXPECT_EQ(module->builtin_uniforms[8 - 1], nullptr);
    // Both the injected failure and the allocator's out_of_memory flag must be reset before the
    // retry, since a flag left set can make later creation fail on its own.
    fail_after(-1);
    allocator.out_of_memory = 0;
    cmpbep_symbol *s = cmpbep_module_get_builtin(&shader, 8);
    ASSERT_TRUE(s);
    // The lookup by name proves that the retried symbol is linked into the module and not merely
    // returned.
    EXPECT_EQ(cmpbep_symbol_find(&shader, "gl_zuno_non_rmu_buffer", CMPBEP_AS_UNIFORM), s);
    EXPECT_EQ(uniform_count(), 1u); /* the failed try linked nothing */
}

// Checks how an IR type becomes a basic type record, above all the stride: three lanes take the
// room of four, so 16-bit x 3 gives 8 bytes and 8-bit x 3 gives 4.
TEST(ir_builtin_types, basic_type_records)
{
    struct basic_case {
        cmpbe_type t;
        // Chooses signed (2) or unsigned (3) for integer types. Float and bool types ignore it, as
        // the bool row shows by passing 3.
        uint32_t int_scalar;
        const char *want;
    };
    static const basic_case cases[] = {
        {cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 3), 2, "float16x3 high stride8"},
        {cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 2), 3, "uint64x2 high stride16"},
        {cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 3), 2, "sint8x3 high stride4"},
        {cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1), 3, "bool32x1 high stride4"},
        {cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 5, 1), 2, "sint64x1 high stride8"}, /* codes above 3 are 64-bit */
    };
    for (const basic_case &c : cases) {
        cmpbe_chunk_TPGE g;
        // The record starts as junk, so a field that the function forgets to write, such as
        // component, shows up in the text instead of passing as a lucky zero.
        memset(&g, 0x5a, sizeof(g));
        cmpbep_builtin_fill_basic_type(&g, c.t, c.int_scalar, cmpbe_chunk_TPGE_precision_HIGHP);
        EXPECT_EQ(describe_tpge(&g), c.want) << std::hex << c.t;
    }
}

TEST_F(ir_builtins_test, per_resource_arrays_take_their_counts)
{
    // One setup for the sizing call and the text of the whole uniform list after it, with the
    // symbols joined by semicolons in list order.
    struct size_case {
        bool paged;
        bool hw59;       /* a revision with paged uniform addresses */
        bool gather;     /* the gather-mirror words exist */
        const char *want;
    };
    // Because the texts follow list order, they also pin the order in which the symbols are made.
    // SSBOMaxSize appears in the paged rows alone, and the gather-mirror words come first where
    // they were requested before the call.
    static const size_case cases[] = {
        {false, false, false,
         "gl_zuno_SSBOFragment 32/16 [2 x sint32x4 high stride16] sem1;"
         "gl_zuno_TextureSizesFragment 48/16 [3 x float32x4 high stride16] sem4;"
         "gl_zuno_ImageSizesFragment 80/16 [5 x sint32x4 high stride16] sem3;"
         "gl_zuno_ColorSpaceCoeffFragment 504/8 [21 x float16x4 medium stride8] sem6 srt_index=4;"},
        {true, false, true,
         "gl_zuno_TextureGatherMirrorFragment 12/4 [3 x sint16x2 medium stride4] sem7;"
         "gl_zuno_SSBOFragment 16/8 [2 x sint32x2 high stride8] sem1;"
         "gl_zuno_TextureSizesFragment 48/16 [3 x float32x4 high stride16] sem4;"
         "gl_zuno_ImageSizesFragment 80/16 [5 x sint32x4 high stride16] sem3;"
         "gl_zuno_ColorSpaceCoeffFragment 504/8 [21 x float16x4 medium stride8] sem6 srt_index=4;"
         "gl_zuno_SSBOMaxSize 8/4 [2 x uint32x1 high stride4] sem2;"},
        /* Paged uniform addresses size neither the SSBOs nor the texture
         * and image sizes. */
        {true, true, false,
         "gl_zuno_ColorSpaceCoeffFragment 504/8 [21 x float16x4 medium stride8] sem6 srt_index=4;"
         "gl_zuno_SSBOMaxSize 8/4 [2 x uint32x1 high stride4] sem2;"},
    };
    // Takes the first of these revisions that reports the feature, so the test does not depend on
    // which one introduced it.
    uint32_t hw59_rev = 0;
    for (uint32_t rev : {0x100000u, 0x110000u, 0x140000u, 0x150000u})
        if (!hw59_rev && cmpbe_hw_has_feature(rev, 59))
            hw59_rev = rev;
    ASSERT_NE(hw59_rev, 0u);
    // Saved because the loop overwrites the option. The default revision must lack the feature,
    // which the query inside the loop confirms for the first two rows.
    const uint32_t default_rev = options.hw_rev;
    for (const size_case &c : cases) {
        // A new module per row gives an empty uniform list and empty slots, so symbols and sizes
        // from the previous row cannot leak into this text.
        module = cmpbep_module_new(&shader);
        ASSERT_TRUE(module);
        stage(CMPBEP_STAGE_FRAGMENT, c.paged);
        options.hw_rev = c.hw59 ? hw59_rev : default_rev;
        ASSERT_EQ(cmpbep_shader_query_hw59(&shader), c.hw59);
        if (c.gather) {
            // The sizing call resizes the gather-mirror words but does not create them: the rows
            // without this request pass the same texture count and list no such symbol.
            ASSERT_TRUE(cmpbep_module_get_builtin(&shader, 7));
        }
        // With two SSBOs, three textures and five images, the unpaged row gives 2 x 16 = 32, 3 x
        // 16 = 48 and 5 x 16 = 80 bytes. The gather-mirror words follow the texture count, 3 x 4 =
        // 12. A return of 1 is success.
        ASSERT_EQ(cmpbep_builtin_uniforms_size(&shader, 2, 3, 7, 5), 1);
        std::string got;
        for (cmpbep_symbol_cell *cell = module->symbols[CMPBEP_AS_UNIFORM]; cell; cell = cell->next)
            got += describe(cell->symbol) + ";";
        EXPECT_EQ(got, c.want);
    }
    /* No counts: nothing is made. */
    module = cmpbep_module_new(&shader);
    ASSERT_TRUE(module);
    ASSERT_EQ(cmpbep_builtin_uniforms_size(&shader, 0, 0, 0, 0), 1);
    EXPECT_EQ(uniform_count(), 0u);
}

// Prints a shader holding all the built-in uniforms, loads that text and prints it again. Equal
// texts mean that names, types and metadata survive the trip, in both the paged and the unpaged
// form.
TEST(ir_builtin_text, every_builtin_prints_and_loads_back_equal)
{
    for (const bool paged : {false, true}) {
        cmpbep_shader *shader = kir_load("!target { kind = geometry_shader }\n"
                                         "define void @main() entrypoint {\nbb0:\n  ret\n}\n");
        ASSERT_TRUE(shader);
        // The option has to be set before the first request, since it decides the names and types.
        // In this geometry stage id 21 gives gl_zuno_TessIsPreviousGeometry unpaged and
        // gl_zuno_TessIsPrevious paged.
        cmpbep_shader_get_options(shader)->paged_uniforms = paged;
        for (uint32_t id = 1; id <= CMPBEP_BUILTIN_LAST_UNIFORM; ++id)
            ASSERT_TRUE(cmpbep_module_get_builtin(shader, id)) << id;
        const std::string printed = kir_print(shader);
        cmpbep_shader_destroy(shader);
        ASSERT_FALSE(printed.empty());

        std::string messages;
        cmpbep_shader *again = kir_load(printed, &messages);
        // On failure the loader's messages are shown together with the text it rejected.
        ASSERT_TRUE(again) << messages << printed;
        EXPECT_EQ(kir_print(again), printed);
        /* The loaded module's built-ins are found, not made again. */
        uint32_t before = 0, after = 0;
        for (cmpbep_symbol_cell *c = again->module->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next)
            ++before;
        for (uint32_t id = 1; id <= CMPBEP_BUILTIN_LAST_UNIFORM; ++id)
            EXPECT_TRUE(cmpbep_module_get_builtin(again, id)) << id;
        for (cmpbep_symbol_cell *c = again->module->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next)
            ++after;
        EXPECT_EQ(after, before);
        // The 29 ids make 29 - 2 = 27 symbols. This also guards the comparison above, which would
        // hold for an empty list as well.
        EXPECT_EQ(before, CMPBEP_BUILTIN_LAST_UNIFORM - 2); /* 14/15 are one, 28 is 27 */
        cmpbep_shader_destroy(again);
    }
}
