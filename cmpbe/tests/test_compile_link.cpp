/* Cross-stage optimisations through the compile entry: a vertex and a
 * fragment stage compiled to binaries with a stand-in back end that hands
 * back the IR each stage reached it with. */
#include "compile_test_util.h"
#include "irtext_test_util.h"

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct linked {
    std::string vertex, fragment;
    int status = -1;
};

linked link(const std::string &vertex, const std::string &fragment, uint32_t keep_outputs, uint32_t flags = 4)
{
    stub_backend stub;
    g_stub_print_ir = 1;
    cmpbe_compile_context ctx = compile_context();
    const void *sources[2] = {vertex.data(), fragment.data()};
    const uint64_t lengths[2] = {vertex.size(), fragment.size()};
    cmpbe_stage_input inputs[2] = {};
    const uint32_t kinds[2] = {CMPBE_API_STAGE_VERTEX, CMPBE_API_STAGE_FRAGMENT};
    const cmpbe_variant_request request = {0, nullptr, keep_outputs};
    cmpbe_compile_result *results = nullptr;
    linked out;
    out.status = cmpbe_compile_program(&ctx, 2, sources, lengths, inputs, kinds, flags, 1, &request, &results);
    if (results && out.status == 0) {
        out.vertex = result_ir(&results[0]);
        out.fragment = result_ir(&results[1]);
    } else if (results) {
        out.vertex = result_log(&results[0]);
        out.fragment = result_log(&results[1]);
    }
    cmpbe_free_compile_results(results);
    return out;
}

std::string fixture(const char *name)
{
    std::string text;
    EXPECT_TRUE(kir_read_file(kir_source_path(std::string("tests/compile_fixtures/") + name), &text)) << name;
    return text;
}

} // namespace

TEST(compile_link, constant_colour_dead_output_and_previous_stage)
{
    const linked l = link(fixture("link_vertex.kir"), fixture("link_fragment.kir"), 0);
    ASSERT_EQ(l.status, 0) << l.vertex << l.fragment;
    /* The fragment stage reads the colour as the constant; the tint, which
     * is not known, still through its varying. */
    EXPECT_EQ(count_of(l.fragment, "fld_var"), 1u) << l.fragment;
    EXPECT_NE(l.fragment.find("@v_tint"), std::string::npos);
    EXPECT_NE(l.fragment.find("constant <4 x f32> (0x3f800000, 0x3f000000, 0x3e800000, 0x3f800000)"),
              std::string::npos)
        << l.fragment;
    /* gl_zuno_VertexIsPreviousFragment is all ones in a vertex-fragment
     * program. */
    EXPECT_EQ(count_of(l.fragment, "ld_uniform"), 0u) << l.fragment;
    EXPECT_NE(l.fragment.find("0xffffffff"), std::string::npos) << l.fragment;
    /* The colour and the unread output lose their stores; the tint keeps
     * its own. */
    EXPECT_EQ(count_of(l.vertex, "fstore"), 1u) << l.vertex;
    EXPECT_NE(l.vertex.find("addr_of p32 addrspace(_attribute_secondary) @v_tint"), std::string::npos) << l.vertex;
}

/* A fragment stage that reads the colour at half precision gets the
 * constant converted to its type. */
TEST(compile_link, a_constant_varying_read_at_another_precision_is_converted)
{
    std::string fragment = fixture("link_fragment.kir");
    const std::string full = "%3 = fld_var <4 x f32> %1, %2\n";
    fragment.replace(fragment.find(full), full.size(),
                     "%30 = fld_var <4 x f16> %1, %2\n  %3 = fpext <4 x f32> %30\n");
    const linked l = link(fixture("link_vertex.kir"), fragment, 0);
    ASSERT_EQ(l.status, 0) << l.vertex << l.fragment;
    EXPECT_EQ(count_of(l.fragment, "fld_var"), 1u) << l.fragment;
    EXPECT_EQ(count_of(l.fragment, "constant <4 x f16>") + count_of(l.fragment, "fptrunc _rte <4 x f16>"), 1u)
        << l.fragment;
    EXPECT_EQ(count_of(l.vertex, "fstore"), 1u) << l.vertex;
}

TEST(compile_link, keep_outputs_keeps_every_vertex_store)
{
    const linked l = link(fixture("link_vertex.kir"), fixture("link_fragment.kir"), 1);
    ASSERT_EQ(l.status, 0) << l.vertex << l.fragment;
    EXPECT_EQ(count_of(l.vertex, "fstore"), 3u) << l.vertex;
    EXPECT_EQ(count_of(l.fragment, "fld_var"), 1u) << l.fragment;
}

/* `v = c > 0.0 ? vec4(1.0) : tint`: one store of a constant and one of
 * another value. The fragment stage must keep reading the varying, and the
 * vertex stage must keep both stores. */
TEST(compile_link, a_varying_also_written_with_another_value_is_not_constant)
{
    std::string vertex = fixture("link_vertex.kir");
    const std::string ret = "  ret\n";
    vertex.insert(vertex.rfind(ret), "  %10 = fstore <4 x f32> %1, %7\n  control_dep %10\n");
    const linked l = link(vertex, fixture("link_fragment.kir"), 0);
    ASSERT_EQ(l.status, 0) << l.vertex << l.fragment;
    EXPECT_EQ(count_of(l.fragment, "fld_var"), 2u) << l.fragment;
    EXPECT_EQ(count_of(l.vertex, "fstore"), 3u) << l.vertex;
}

/* Which vertex output the fragment stage's input is: the tint varying
 * declared as interface blocks or variables with and without locations.
 * A block instance matches by its block's name (also a block without an
 * instance name, which is a variable of the block's name), whatever the
 * locations; variables match by location when they have one. */
TEST(compile_link, interface_blocks_match_by_block_name)
{
    struct match_case {
        const char *what, *vertex_attribs, *fragment_name, *fragment_attribs;
        bool kept;
    };
    static const match_case cases[] = {
        { "block with a location, block without", "@gles.is_named_name=@Tint, @gles.location=0x2", "in_tint",
          "@gles.is_named_name=@Tint", true },
        { "block without, block with a location", "@gles.is_named_name=@Tint", "in_tint",
          "@gles.is_named_name=@Tint, @gles.location=0x3", true },
        { "block, block without an instance name", "@gles.is_named_name=@Tint, @gles.location=0x2", "Tint", "",
          true },
        { "blocks of other names", "@gles.is_named_name=@Tint, @gles.location=0x2", "in_tint",
          "@gles.is_named_name=@Shade, @gles.location=0x2", false },
        { "variables at one location", "@gles.location=0x2", "in_tint", "@gles.location=0x2", true },
        { "variables at two locations", "@gles.location=0x2", "v_tint", "@gles.location=0x3", false },
    };
    const std::string declaration = "@v_tint = addrspace(_attribute_secondary), size(16), align(16)";
    for (const match_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string vertex = fixture("link_vertex.kir");
        std::string fragment = fixture("link_fragment.kir");
        vertex.replace(vertex.find(declaration), declaration.size(),
                       declaration + " attribs = {" + c.vertex_attribs + "}");
        fragment.replace(fragment.find(declaration), declaration.size(),
                         "@" + std::string(c.fragment_name) + " = addrspace(_attribute_secondary), size(16), align(16)" +
                             (*c.fragment_attribs ? std::string(" attribs = {") + c.fragment_attribs + "}" : ""));
        const std::string use = "@v_tint\n";
        fragment.replace(fragment.rfind("@v_tint\n"), use.size() - 1, "@" + std::string(c.fragment_name) + "\n");
        const linked l = link(vertex, fragment, 0);
        ASSERT_EQ(l.status, 0) << l.vertex << l.fragment;
        EXPECT_EQ(count_of(l.vertex, "@v_tint\n"), c.kept ? 1u : 0u) << l.vertex;
        EXPECT_EQ(count_of(l.fragment, "fld_var"), 1u) << l.fragment;
    }
}

/* Vertex, geometry and fragment: three stages, so no thread; the vertex
 * position write goes, and the geometry stage's capture write unless the
 * outputs are kept. */
TEST(compile_link, position_and_capture_writes_with_a_geometry_stage)
{
    stub_backend stub;
    g_stub_print_ir = 1;
    const std::string texts[3] = {fixture("stages_vertex.kir"), fixture("stages_geometry.kir"),
                                  kir_stage("fragment_shader")};
    for (uint32_t keep = 0; keep <= 1; ++keep) {
        cmpbe_compile_context ctx = compile_context();
        const void *sources[3] = {texts[0].data(), texts[1].data(), texts[2].data()};
        const uint64_t lengths[3] = {texts[0].size(), texts[1].size(), texts[2].size()};
        cmpbe_stage_input inputs[3] = {};
        const uint32_t kinds[3] = {CMPBE_API_STAGE_VERTEX, CMPBE_API_STAGE_GEOMETRY, CMPBE_API_STAGE_FRAGMENT};
        const cmpbe_variant_request request = {0, nullptr, keep};
        cmpbe_compile_result *results = nullptr;
        ASSERT_EQ(cmpbe_compile_program(&ctx, 3, sources, lengths, inputs, kinds, 4, 1, &request, &results), 0)
            << (results ? result_log(results) : "");
        const std::string vertex = result_ir(&results[0]), geometry = result_ir(&results[1]);
        EXPECT_EQ(count_of(vertex, "fstore"), 0u) << vertex;
        EXPECT_EQ(count_of(geometry, "fstore"), keep ? 2u : 1u) << geometry;
        EXPECT_NE(geometry.find("addr_of p32 addrspace(_attribute_secondary) @pos"), std::string::npos) << geometry;
        cmpbe_free_compile_results(results);
    }
}

/* GLSL ES: the position no later stage reads is still stored (in window
 * space), while its capture copy goes unless the outputs are kept. */
TEST(compile_link, a_glsl_position_stays_and_its_unused_capture_goes)
{
    const std::string vertex = "#version 300 es\nin vec4 a_position;\nout vec2 v_coord;\n"
                               "void main() { v_coord = a_position.xy; gl_Position = a_position * 2.0; }\n";
    const std::string fragment = "#version 300 es\nprecision mediump float;\nin vec2 v_coord;\nout vec4 o;\n"
                                 "void main() { o = vec4(v_coord, 0.0, 1.0); }\n";
    for (uint32_t keep = 0; keep <= 1; ++keep) {
        SCOPED_TRACE(keep ? "outputs kept" : "outputs not kept");
        const linked l = link(vertex, fragment, keep, 7);
        ASSERT_EQ(l.status, 0) << l.vertex << l.fragment;
        EXPECT_NE(l.vertex.find("viewport_transform <4 x f32>"), std::string::npos) << l.vertex;
        EXPECT_NE(l.vertex.find("addr_of p32 addrspace(_attribute_secondary) @gl_Position"), std::string::npos)
            << l.vertex;
        EXPECT_EQ(l.vertex.find("addr_of p32 addrspace(_attribute_secondary) @gl_zuno_XFB_Position") !=
                      std::string::npos,
                  keep == 1)
            << l.vertex;
        EXPECT_EQ(count_of(l.vertex, "fstore"), keep ? 3u : 2u) << l.vertex;
    }
}

TEST(compile_link, pipeline_copy_holds_both_segments_and_a_terminator)
{
    const uint32_t early = cmpbep_pipeline_length(cmpbep_gles_pipeline_early());
    const uint32_t late = cmpbep_pipeline_length(cmpbep_gles_pipeline_late());
    std::vector<cmpbe_pipeline_entry> rows(early + late + 1);
    memset(rows.data(), 0xff, rows.size() * sizeof(rows[0]));
    cmpbep_pipeline_copy(rows.data());
    EXPECT_EQ(rows[0].pass, cmpbep_gles_pipeline_early()[0].pass);
    EXPECT_EQ(rows[early].pass, cmpbep_gles_pipeline_late()[0].pass);
    EXPECT_EQ(rows[early + late].pass, nullptr);
    EXPECT_EQ(cmpbep_pipeline_length(rows.data()), early + late);
}
