/* Extensions and pragmas: the extension table's invariants, what
 * #extension directives do to behaviours, keywords and macros (twins,
 * the Android pack, "all", the end-of-input rules), and the pragmas that
 * set the language context's flags and the stage's optimisation level. */
#include <string>

#include "essl_test_util.h"

namespace {

class essl_extensions : public essl_test {
protected:
    cmpbe_options options;
    cmpbep_shader_desc *stage = nullptr;

    /* Preprocesses one source as a shader of the stage; 1 when it ran. */
    int preprocess(const std::string &text, uint32_t stage_kind = CMPBEP_STAGE_FRAGMENT)
    {
        // The pool goes first because the stage is allocated from it next; pointers into the pool
        // from the previous source are dead from here on.
        cmpbep_pool_free_all(&pool);
        EXPECT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        cmpbe_options_init(&options);
        stage = cmpbep_shader_desc_new(&pool, stage_kind, &options);
        language = {};
        // The clearing above also switched off the row for no extension, so it is switched on
        // again. Stage and log were cleared as well and have to be set before the run.
        language.behaviours[CMPBEP_ESSL_EXT_NONE] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
        language.stage = stage;
        language.log = &log;
        // The preprocessor runs only if the start worked. An error in the log does not make the
        // result 0: a required extension that is not supported still returns 1, so tests must look
        // at the log as well.
        return start({text}) && cmpbep_essl_pp_run(&pp);
    }
    // As the tests below show, 0 is disabled, 1 is warn and 2 is enable; a required extension pack
    // also gives its members 2.
    uint32_t behaviour(uint32_t id) const { return language.behaviours[id]; }
    bool defined(const char *name) { return cmpbep_essl_pp_find_macro(&pp, name, (uint32_t)strlen(name)) != nullptr; }
    uint32_t kind_of(const char *word)
    {
        // The dictionary stores the token kind in the pointer itself, so a word that is not in it
        // reads as 0.
        return (uint32_t)(uintptr_t)cmpbep_strdict_lookup(&lexer.keywords, word, (int32_t)strlen(word));
    }
};

} // namespace

/* The tables as copied: names, the two rows that share a name in disjoint
 * versions, twins and keyword rows that name real extensions and words. */
TEST(essl_extension_table, invariants)
{
    EXPECT_STREQ(cmpbep_essl_extension_display_name(CMPBEP_ESSL_EXT_OES_standard_derivatives, 0),
                 "GL_OES_standard_derivatives");
    EXPECT_STREQ(cmpbep_essl_extension_display_name(47, 0), "GL_OVR_multiview2");
    // 47 is the last row; an id past the end gives an empty name, and further down an empty
    // version mask, instead of reading beyond the table.
    EXPECT_STREQ(cmpbep_essl_extension_display_name(48, 0), "");
    // The second argument asks for both twins in one string. The quotes appear only in the middle
    // because the message puts the outer pair around the whole name, as in Extension '...' not
    // supported.
    EXPECT_STREQ(cmpbep_essl_extension_display_name(CMPBEP_ESSL_EXT_EXT_tessellation_shader, 1),
                 "GL_OES_tessellation_shader' or 'GL_EXT_tessellation_shader");
    EXPECT_STREQ(cmpbep_essl_extension_display_name(CMPBEP_ESSL_EXT_EXT_tessellation_shader, 0),
                 "GL_EXT_tessellation_shader");
    // This extension has no twin, so asking for both still gives the single name.
    EXPECT_STREQ(cmpbep_essl_extension_display_name(CMPBEP_ESSL_EXT_EXT_primitive_bounding_box, 1),
                 "GL_EXT_primitive_bounding_box");
    EXPECT_STREQ(cmpbep_essl_extension_display_name(9, 0), cmpbep_essl_extension_display_name(10, 0));
    // Rows 9 and 10 share a name, so their version masks must not overlap; otherwise a lookup by
    // name and version could match two rows.
    EXPECT_EQ(cmpbep_essl_extension_allowed_in(9, 15) & cmpbep_essl_extension_allowed_in(10, 15), 0u);
    struct mask_row {
        uint32_t id, allowed;
    } masks[] = {{0, 1}, {2, 12}, {5, 0}, {8, 0}, {13, 0}, {15, 15}, {25, 1}, {38, 1}, {40, 1}, {43, 15}, {44, 14}};
    // Asking with 15, all four version bits, returns the row's whole mask. Row 2 gives 12, the
    // bits 8 and 4; a row with 0 is allowed in no version.
    for (const mask_row &m : masks)
        EXPECT_EQ(cmpbep_essl_extension_allowed_in(m.id, 15), m.allowed) << m.id;
    EXPECT_EQ(cmpbep_essl_extension_allowed_in(48, 15), 0u);
    /* Every keyword an extension brings is a word of the token table. */
#define CMPBEP_ESSL_EXTENSION_KEYWORD(word, extension, kind)                                                         \
    EXPECT_STREQ(cmpbep_essl_token_name(kind), strcmp(word, "samplerExternalOES") ? word : "samplerOESExternal");  \
    EXPECT_LT(extension, 48);
#include "cmpbe/essl/src/zuno_cmpbe_essl_extension_keywords.def"
#undef CMPBEP_ESSL_EXTENSION_KEYWORD
}

TEST_F(essl_extensions, twins_share_behaviour_and_imply_io_blocks)
{
    ASSERT_TRUE(preprocess("#version 310 es\n#extension GL_EXT_geometry_shader : enable\n", CMPBEP_STAGE_GEOMETRY));
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_EXT_geometry_shader), 2u);
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OES_geometry_shader), 2u);
    // Enabling one geometry extension thus changes three entries: the named one, its twin and the
    // io_blocks extension that both bring along.
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OES_shader_io_blocks), 2u);
    EXPECT_TRUE(cmpbep_essl_extension_usable(&language, CMPBEP_ESSL_EXT_OES_geometry_shader));

    /* Warn wins over enable. */
    ASSERT_TRUE(preprocess("#version 310 es\n#extension GL_OES_tessellation_shader : warn\n"
                           "#extension GL_EXT_tessellation_shader : enable\n"));
    // The later enable does not lift either twin above 1, yet io_blocks ends up at 2, so the warn
    // is not passed on to it.
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OES_tessellation_shader), 1u);
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_EXT_tessellation_shader), 1u);
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OES_shader_io_blocks), 2u);

    /* A twin's keywords stay while the other one is on. */
    ASSERT_TRUE(preprocess("#version 310 es\n#extension GL_OES_texture_buffer : enable\n"
                           "#extension GL_EXT_texture_buffer : disable\nsamplerBuffer"));
    // Directives leave no tokens, so the first token of the output is the word being tested.
    EXPECT_EQ(pp.output->kind, (uint32_t)CMPBEP_ESSL_TOK_SAMPLERBUFFER);
    EXPECT_EQ(lexer.table[CMPBEP_ESSL_TOK_SAMPLERBUFFER].state, (uint32_t)CMPBEP_ESSL_STATE_EXTENSION);
}

TEST_F(essl_extensions, all_and_the_vendor_extensions)
{
    /* The end-of-input rules then give io_blocks 2 for geometry and
     * tessellation, and drop the old image_external for essl3. */
    ASSERT_TRUE(preprocess("#version 310 es\n#extension all : warn\n"));
    EXPECT_EQ(log.warnings, 3u);
    for (uint32_t id = 1; id < 48; ++id) {
        const bool vendor = (id >= 3 && id <= 14) || id == 17 || id == 18;
        // An extension is touched by "all" only where this version allows it.
        const bool named = cmpbep_essl_extension_allowed_in(id, CMPBEP_ESSL_VERSION_310) != 0;
        // The two ids that the end-of-input rules change are picked out first, because the general
        // rule would expect 1 for them. After that, an id that is not a vendor's and is allowed in
        // 3.10 must be 1 and the rest 0; id 10, for example, is a vendor's and stays 0.
        const uint32_t want = id == CMPBEP_ESSL_EXT_OES_shader_io_blocks    ? 2u
                              : id == CMPBEP_ESSL_EXT_OES_EGL_image_external ? 0u
                              : !vendor && named                            ? 1u
                                                                            : 0u;
        EXPECT_EQ(behaviour(id), want) << cmpbep_essl_extension_display_name(id, 0);
    }
    ASSERT_TRUE(preprocess("#version 310 es\n#extension GL_QXR_jump : enable\n#extension GL_OES_gpu_shader5 : enable\n"
                           "#extension all : disable\n"));
    // "all" passes over vendor extensions when disabling too, so this one keeps the 2 from its own
    // directive.
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_QXR_jump), 2u);
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OES_gpu_shader5), 0u);
    EXPECT_FALSE(cmpbep_essl_extension_usable(&language, CMPBEP_ESSL_EXT_OES_gpu_shader5));
    /* Disabled, but part of 3.20. */
    ASSERT_TRUE(preprocess("#version 320 es\n#extension all : disable\n"));
    // Being usable is more than a behaviour that is on: an extension whose features belong to the
    // version counts even at 0. Multiview is not part of 3.20, so for it the 0 decides.
    EXPECT_TRUE(cmpbep_essl_extension_usable(&language, CMPBEP_ESSL_EXT_OES_gpu_shader5));
    EXPECT_FALSE(cmpbep_essl_extension_usable(&language, CMPBEP_ESSL_EXT_OVR_multiview));
}

TEST_F(essl_extensions, names_are_looked_up_at_the_shaders_version)
{
    ASSERT_TRUE(preprocess("#extension GL_QXR_framebuffer_write : enable\n"));
    // Without a version line the name leads to row 9; with version 3.00 below, the same name leads
    // to row 10 and row 9 stays off.
    EXPECT_EQ(behaviour(9), 2u);
    EXPECT_EQ(behaviour(10), 0u);
    ASSERT_TRUE(preprocess("#version 300 es\n#extension GL_QXR_framebuffer_write : enable\n"));
    EXPECT_EQ(behaviour(9), 0u);
    EXPECT_EQ(behaviour(10), 2u);
    /* A name the version does not allow is not supported there. */
    ASSERT_TRUE(preprocess("#version 300 es\n#extension GL_OES_standard_derivatives : require\n"));
    // For an unsupported name, require gives an error and enable, in the next case, only a
    // warning. Both point at the line of the directive.
    EXPECT_EQ(log_text(), "0:2: P0003: Extension 'GL_OES_standard_derivatives' not supported\n");
    ASSERT_TRUE(preprocess("#extension GL_QXR_color_space_conversion : enable\n"));
    EXPECT_EQ(log_text(), "0:1: P0003: Warning: Extension 'GL_QXR_color_space_conversion' not supported\n");
}

TEST_F(essl_extensions, the_android_pack_stands_for_its_extensions)
{
    ASSERT_TRUE(preprocess("#version 310 es\n#extension GL_ANDROID_extension_pack_es31a : require\n"));
    EXPECT_EQ(log_text(), "");
    // The ids the pack must switch on. The behaviours are read one by one, so a member left out is
    // named in the failure.
    const uint32_t members[] = {30, 34, 35, 37, 45, 19, 20, 21, 22, 26, 27, 28, 31, 32, 36, 39, 41, 42};
    for (uint32_t id : members)
        EXPECT_EQ(behaviour(id), 2u) << cmpbep_essl_extension_display_name(id, 0);
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OES_primitive_bounding_box), 0u); /* not a twin of 21 */
}

TEST_F(essl_extensions, end_of_input_rules)
{
    ASSERT_TRUE(preprocess("#version 300 es\n#extension GL_OES_EGL_image_external : enable\n"));
    EXPECT_EQ(log_text(), "0:1: Warning: GL_OES_EGL_image_external is deprecated in ESSL 3 and later versions. Use "
                          "GL_OES_EGL_image_external_essl3 instead\n");
    // The old extension is deprecated but still works: its sampler type remains a keyword.
    EXPECT_EQ(kind_of("samplerExternalOES"), (uint32_t)CMPBEP_ESSL_TOK_SAMPLEROESEXTERNAL);

    ASSERT_TRUE(preprocess("#version 300 es\n#extension GL_OES_EGL_image_external : enable\n"
                           "#extension GL_OES_EGL_image_external_essl3 : warn\n"));
    EXPECT_EQ(log_text(), "0:1: Warning: GL_OES_EGL_image_external is deprecated in ESSL 3 and later versions. Use "
                          "GL_OES_EGL_image_external_essl3 instead\n"
                          "0:1: Warning: Behavior of GL_OES_EGL_image_external ignored, "
                          "GL_OES_EGL_image_external_essl3 will be used with the specified behavior.\n");
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OES_EGL_image_external), 0u);
    // The newer extension keeps its own warn; the enable of the one that was dropped is not
    // carried over to it.
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OES_EGL_image_external_essl3), 1u);

    ASSERT_TRUE(preprocess("#extension GL_OES_EGL_image_external : enable\n"));
    // Without a version line the old extension is the regular one, so nothing is reported.
    EXPECT_EQ(log_text(), "");

    ASSERT_TRUE(preprocess("#version 310 es\n#extension GL_EXT_primitive_bounding_box : enable\n"
                           "#extension GL_OES_primitive_bounding_box : warn\n"));
    // One is at enable and the other at warn, so any behaviour other than off counts as enabled
    // for this rule.
    EXPECT_EQ(log_text(), "0:1: Warning: Both GL_EXT_primitive_bounding_box and GL_OES_primitive_bounding_box are "
                          "enabled, writing to both gl_BoundingBoxEXT and gl_BoundingBoxOES is not supported\n");

    ASSERT_TRUE(preprocess("#version 300 es\n#extension GL_OVR_multiview : enable\n"));
    // The request is moved to the second multiview extension: the first goes back to 0 and the
    // second takes its 2.
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OVR_multiview), 0u);
    EXPECT_EQ(behaviour(CMPBEP_ESSL_EXT_OVR_multiview2), 2u);
}

/* Macros and keywords follow the version, whatever the behaviours. */
TEST_F(essl_extensions, macros_and_keywords_by_version)
{
    ASSERT_TRUE(preprocess("GL_OES_standard_derivatives GL_OES_texture_3D samplerCubeArray sampler3D"));
    EXPECT_TRUE(defined("GL_OES_standard_derivatives"));
    EXPECT_FALSE(defined("GL_OES_texture_cube_map_array"));
    // Rows of the table that are not extensions a shader could name must not turn into macros.
    EXPECT_FALSE(defined("none"));
    EXPECT_FALSE(defined("debug_preprocessing_directives"));
    std::vector<essl_tok> t = tokens();
    ASSERT_EQ(t.size(), 4u);
    // The macros are replaced by 1 with no #extension directive in the source.
    EXPECT_EQ(t[0].text, "1");
    EXPECT_EQ(t[1].text, "1");
    // The word is an identifier in this version, while sampler3D next to it is a keyword that
    // records the extension it came from, although that was never enabled.
    EXPECT_EQ(t[2].kind, (uint32_t)CMPBEP_ESSL_TOK_IDENTIFIER);
    EXPECT_EQ(t[3].kind, (uint32_t)CMPBEP_ESSL_TOK_SAMPLER3D);
    EXPECT_EQ(lexer.table[CMPBEP_ESSL_TOK_SAMPLER3D].extension, (uint32_t)CMPBEP_ESSL_EXT_OES_texture_3D);

    ASSERT_TRUE(preprocess("#version 310 es\n#extension GL_OES_tessellation_shader : disable\n"
                           "samplerCubeArray patch"));
    EXPECT_EQ(log_text(), "");
    // Disabling one extension does not remove the macro of another, and this one is defined
    // without having been enabled.
    EXPECT_TRUE(defined("GL_EXT_geometry_shader"));
    EXPECT_FALSE(defined("GL_OES_standard_derivatives"));
    t = tokens();
    ASSERT_EQ(t.size(), 2u);
    // Both words are keywords through extensions in 3.10, but only patch belongs to the one that
    // was disabled, so only patch turns back into an identifier.
    EXPECT_EQ(t[0].kind, (uint32_t)CMPBEP_ESSL_TOK_SAMPLERCUBEARRAY);
    EXPECT_EQ(t[1].kind, (uint32_t)CMPBEP_ESSL_TOK_IDENTIFIER);
    /* Withdrawn: back to what the word was, out of the dictionary when that
     * was an identifier. */
    EXPECT_EQ(kind_of("patch"), 0u);
    EXPECT_EQ(lexer.table[CMPBEP_ESSL_TOK_PATCH].extension, 0u);
    EXPECT_EQ(lexer.table[CMPBEP_ESSL_TOK_PATCH].state, lexer.table[CMPBEP_ESSL_TOK_PATCH].base_state);

    ASSERT_TRUE(preprocess("#version 300 es\nsamplerCubeArray"));
    EXPECT_EQ(tokens()[0].kind, (uint32_t)CMPBEP_ESSL_TOK_IDENTIFIER);
}

struct pragma_case {
    const char *source;
    uint32_t stage;
    uint32_t optimization_level;
    uint32_t invariant_all, no_output_rewrites, no_alpha_to_coverage;
    const char *log;
};

static const pragma_case pragma_cases[] = {
    {"#pragma optimize(off)\n", CMPBEP_STAGE_VERTEX, 0, 0, 0, 0, ""},
    {"#pragma optimize (on)\n", CMPBEP_STAGE_VERTEX, 2, 0, 0, 0, ""},
    {"#pragma optimize ( off ) \n", CMPBEP_STAGE_VERTEX, 0, 0, 0, 0, ""},
    {"#pragma optimize(maybe)\n", CMPBEP_STAGE_VERTEX, 2, 0, 0, 0,
     "0:1: P0001: Warning: '#pragma optimize (on/off)' is specified incorrectly\n"},
    {"#pragma optimize(off) x\n", CMPBEP_STAGE_VERTEX, 2, 0, 0, 0,
     "0:1: P0001: Warning: '#pragma optimize (on/off)' is specified incorrectly\n"},
    {"#pragma debug(on)\n", CMPBEP_STAGE_VERTEX, 2, 0, 0, 0, ""},
    {"#pragma debug\n", CMPBEP_STAGE_VERTEX, 2, 0, 0, 0,
     "0:1: P0001: Warning: '#pragma debug (on/off)' is specified incorrectly\n"},
    {"#pragma STDGL invariant(all)\n", CMPBEP_STAGE_FRAGMENT, 2, 1, 0, 0, ""},
    {"#version 300 es\n#pragma STDGL  invariant ( all )\n", CMPBEP_STAGE_FRAGMENT, 2, 1, 0, 0,
     "0:2: P0001: '#pragma STDGL invariant (all)' declaration can't be used in fragment shaders\n"},
    {"#version 300 es\n#pragma STDGL invariant(all)\n", CMPBEP_STAGE_VERTEX, 2, 1, 0, 0, ""},
    {"#pragma STDGL invariant(some)\n", CMPBEP_STAGE_VERTEX, 2, 0, 0, 0, ""},
    {"#pragma disable_vertex_shader_output_rewrites\n", CMPBEP_STAGE_VERTEX, 2, 0, 1, 0, ""},
    {"#pragma disable_alpha_to_coverage   \n", CMPBEP_STAGE_FRAGMENT, 2, 0, 0, 1, ""},
    {"#pragma disable_alpha_to_coverage x\n#pragma whatever (1)\n#pragma\n", CMPBEP_STAGE_FRAGMENT, 2, 0, 0, 0, ""},
};

TEST_F(essl_extensions, pragmas)
{
    for (const pragma_case &c : pragma_cases) {
        SCOPED_TRACE(c.source);
        ASSERT_TRUE(preprocess(c.source, c.stage));
        EXPECT_EQ(options.optimization_level, c.optimization_level);
        EXPECT_EQ(language.invariant_all, c.invariant_all);
        EXPECT_EQ(language.disable_output_rewrites, c.no_output_rewrites);
        EXPECT_EQ(language.disable_alpha_to_coverage, c.no_alpha_to_coverage);
        EXPECT_EQ(log_text(), c.log);
    }
}
