/* The multiview expansion: each shape as a fixture with its golden print,
 * what becomes per-view and what is written once, the refusals, and
 * allocation failures. */
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

std::string fixture_path(const std::string &name, const char *suffix = ".kir")
{
    return "passes/tests/fixtures/" + name + suffix;
}

/* The pass through the runner (which sweeps what it left); 1 or 0, the
 * shader kept for the caller. */
int run_multiview(cmpbep_shader *shader)
{
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    return cmpbep_pass_run(&ctx, &cmpbep_pass_transform_for_multiview);
}

} // namespace

TEST(transform_for_multiview, fixtures_match_their_golden_prints)
{
    struct output {
        const char *name;
        uint64_t size;       /* after the pass: the rendered views for a per-view output */
        bool view_dependent; /* "gles.is_view_dependent" */
    };
    struct fixture_case {
        const char *name;
        std::vector<output> outputs;
        size_t view_stores;  /* ktn_*store_vd */
        size_t exit_stores;  /* stores in the block that ends the function */
        bool test_block;     /* a disabled view: the loop tests each view */
    };
    const fixture_case cases[] = {
        {"multiview_two_views", {{"gl_Position", 2, true}, {"c", 1, false}}, 1, 1, false},
        {"multiview_disabled_view", {{"gl_Position", 3, true}, {"c", 1, false}}, 1, 0, true},
        {"multiview_view_branch", {{"d", 2, true}, {"e", 1, false}}, 1, 0, false},
        {"multiview_storage_buffer", {{"c", 2, true}, {"f", 1, false}}, 1, 1, false},
        {"multiview_no_view_reads", {{"gl_Position", 1, false}}, 0, 1, false},
    };
    for (const fixture_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string messages;
        cmpbep_shader *shader = kir_load_file(fixture_path(c.name), &messages);
        ASSERT_TRUE(shader) << messages;
        ASSERT_EQ(run_multiview(shader), 1);
        cmpbep_function *f = cmpbep_function_find(shader, "main");
        ASSERT_TRUE(f);
        EXPECT_EQ(ir_verify(f), "");
        const std::string printed = kir_print(shader);
        EXPECT_TRUE(kir_matches_golden(printed, fixture_path(c.name, ".golden.kir")));
        /* The key is set whatever depends on the view. */
        EXPECT_EQ(cmpbep_meta_get_int(shader->module->metadata, "gles.vert.multiview_disables_IDVS"), 1);
        for (const output &o : c.outputs) {
            const cmpbep_symbol *s = cmpbep_symbol_find(shader, o.name, CMPBEP_AS_ATTRIBUTE_SECONDARY);
            ASSERT_TRUE(s) << o.name;
            EXPECT_EQ(s->size, o.size) << o.name;
            EXPECT_EQ(cmpbep_meta_get_int(s->metadata, "gles.is_view_dependent"), o.view_dependent ? 1 : 0) << o.name;
        }
        EXPECT_EQ(count_of(printed, "store_vd <"), c.view_stores) << printed;
        size_t exit_stores = 0;
        for (cmpbep_node *n = f->cfg->exit->head; n; n = n->next)
            exit_stores += n->op == CMPBE_OP_FSTORE || n->op == CMPBE_OP_USTORE || n->op == CMPBE_OP_SSTORE;
        EXPECT_EQ(exit_stores, c.exit_stores) << printed;
        EXPECT_EQ(count_of(printed, "itob <1 x b16>"), c.test_block ? 1u : 0u) << printed;
        /* No view read is left: the counter stands for it. */
        EXPECT_EQ(count_of(printed, "ld_uniform <1 x i16>"), 0u) << printed;
        cmpbep_shader *again = kir_load(printed, &messages);
        EXPECT_TRUE(again) << messages;
        cmpbep_shader_destroy(again);
        cmpbep_shader_destroy(shader);
    }
}

/* The counters are 16 bits wide: a view count above 16 fails the compile
 * with a message (it would shift past them), as does a draw that renders
 * no view at all; 16 views loop. */
TEST(transform_for_multiview, view_counts_the_counters_cannot_hold_are_refused)
{
    std::string body;
    ASSERT_TRUE(kir_read_file(kir_source_path(fixture_path("multiview_two_views")), &body));
    struct count_case {
        const char *attribs;
        const char *message; /* null: the pass succeeds */
    };
    const count_case cases[] = {
        {"attribs = { @gles.vert.num_views = 16 }", nullptr},
        {"attribs = { @gles.vert.num_views = 16, @gles.vert.disabled_views_mask = 0x7fff }", nullptr},
        {"attribs = { @gles.vert.num_views = 17 }", "renders 17 views, more than the 16 supported"},
        {"attribs = { @gles.vert.num_views = 0xffffffff }", "more than the 16 supported"},
        {"attribs = { @gles.vert.num_views = 3, @gles.vert.disabled_views_mask = 7 }", "every view"},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.attribs);
        std::string text = body;
        const size_t at = text.find("attribs = { @gles.vert.num_views = 2 }");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, strlen("attribs = { @gles.vert.num_views = 2 }"), c.attribs);
        std::string messages;
        cmpbep_shader *shader = kir_load(text, &messages);
        ASSERT_TRUE(shader) << messages;
        cmpbep_log log;
        ASSERT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
        shader->log = &log;
        EXPECT_EQ(run_multiview(shader), c.message ? 0 : 1);
        std::string logged(cmpbep_log_get_length(&log) + 1, '\0');
        logged.resize(cmpbep_log_copy_text(&log, logged.data(), logged.size()));
        if (c.message) {
            EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
        } else {
            EXPECT_EQ(ir_verify(cmpbep_function_find(shader, "main")), "");
        }
        cmpbep_shader_destroy(shader);
    }
}

TEST(transform_for_multiview, allocation_failures_fail_the_pass)
{
    for (const char *name : {"multiview_disabled_view", "multiview_storage_buffer", "multiview_view_branch"}) {
        SCOPED_TRACE(name);
        std::string text;
        ASSERT_TRUE(kir_read_file(kir_source_path(fixture_path(name)), &text));
        expect_allocation_failures_fail_the_pass(text, &cmpbep_pass_transform_for_multiview, [](cmpbep_shader *s) {
            EXPECT_EQ(ir_verify(cmpbep_function_find(s, "main")), "");
        });
    }
}
