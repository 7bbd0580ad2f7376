/* The multiview expansion: each shape as a fixture with its golden print,
 * what becomes per-view and what is written once, the refusals,
 * allocation failures, and the looped function against the original per
 * view on the reference interpreter. */
#include <stdio.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "../../tests/cmpbe_random_cfg.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "ir_interpreter.h"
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

namespace {

/* The stage around the function for the reference interpreter: inputs
 * and offsets give patterns of their name, the loop's test a boolean; the
 * output stores are recorded per symbol and per view copy (0 for a plain
 * store). */
struct view_machine {
    std::map<std::string, std::map<uint32_t, std::string>> writes;
    std::string refused;

    static uint32_t full(uint32_t size) { return size >= 16 ? 0xFFFFu : (1u << size) - 1u; }
    static std::string bytes_of(const ir_value &v, uint32_t size)
    {
        std::string s;
        char digits[3];
        for (uint32_t i = 0; i < size && i < 16; ++i) {
            snprintf(digits, sizeof(digits), "%02x", v.bytes[i]);
            s += (v.defined >> i & 1) ? digits : "??";
        }
        return s;
    }
    static const cmpbep_symbol *symbol_of(const cmpbep_node *address)
    {
        for (uint32_t steps = 0; address && address->op == CMPBE_OP_ADD && steps < 64; ++steps)
            address = cmpbep_node_get_operand(address, 0);
        return address && address->op == CMPBE_OP_ADDR_OF ? static_cast<const cmpbep_symbol *>(address->attrs.symbol)
                                                           : nullptr;
    }
    bool op(const cmpbep_node *n, const std::vector<const ir_value *> &in, ir_value *v)
    {
        const uint32_t size = cmpbep_type_size_bytes(n->type);
        switch (n->op) {
        case CMPBE_OP_OFFSET_OF:
            v->defined = full(size);
            return true;
        case CMPBE_OP_ULOAD:
        case CMPBE_OP_FLOAD:
        case CMPBE_OP_SLOAD: {
            const cmpbep_symbol *s = symbol_of(cmpbep_node_get_operand(n, 0));
            const uint8_t seed = s && s->name ? (uint8_t)(strlen(s->name) * 31 + (uint8_t)s->name[0]) : 0;
            for (uint32_t i = 0; i < size; ++i)
                v->bytes[i] = (uint8_t)(seed + i * 13);
            v->defined = full(size);
            return true;
        }
        case CMPBE_OP_ITOB: {
            bool any = false;
            for (uint32_t i = 0; i < cmpbep_type_size_bytes(cmpbep_node_get_operand(n, 0)->type); ++i)
                any |= in[0]->bytes[i] != 0;
            memset(v->bytes, any ? 0xFF : 0, size);
            v->defined = (in[0]->defined & 1) ? full(size) : 0;
            return true;
        }
        case CMPBE_OP_FSTORE:
        case CMPBE_OP_USTORE:
        case CMPBE_OP_SSTORE:
        case CMPBE_OP_KTN_FSTORE_VD:
        case CMPBE_OP_KTN_USTORE_VD:
        case CMPBE_OP_KTN_SSTORE_VD: {
            const bool per_view = n->op >= CMPBE_OP_KTN_FSTORE_VD && n->op <= CMPBE_OP_KTN_SSTORE_VD;
            const cmpbep_symbol *s = symbol_of(cmpbep_node_get_operand(n, 0));
            if (!s) {
                refused = "a store to no symbol";
                return false;
            }
            uint16_t copy = 0;
            if (per_view)
                memcpy(&copy, in[1]->bytes, 2);
            const cmpbep_node *value = cmpbep_node_get_operand(n, per_view ? 2 : 1);
            writes[s->name][copy] = bytes_of(*in[per_view ? 2 : 1], cmpbep_type_size_bytes(value->type));
            return true;
        }
        default:
            return false;
        }
    }
};

/* What the function writes on the interpreter. */
bool run_outputs(cmpbep_function *f, view_machine *m, std::string *why)
{
    ir_interpreter in;
    in.extra_op = [m](const cmpbep_node *n, const std::vector<const ir_value *> &ops, ir_value *v) {
        return m->op(n, ops, v);
    };
    if (!in.compile(f)) {
        *why = "compile: " + in.error_text;
        return false;
    }
    const ir_path_result r = in.run({});
    if (r.abandoned || r.read_undefined) {
        *why = "run: " + in.error_text + " " + m->refused;
        return false;
    }
    return true;
}

/* The view reads of `main` become the view: the original stage as the
 * draw runs it for that view. */
void fix_view(cmpbep_shader *shader, uint32_t view)
{
    cmpbep_function *f = cmpbep_function_find(shader, "main");
    cmpbep_block_iter it;
    ASSERT_EQ(cmpbep_function_blocks_in_order(shader->arena, f, &it), 1);
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            if (n->op != CMPBE_OP_LD_UNIFORM ||
                !cmpbep_pass_names_builtin(cmpbep_node_get_operand(n, 0), CMPBE_OP_BUFFER_OF, 22))
                continue;
            cmpbep_node *k = cmpbep_node_new_const_splat_typed(shader, b, n->type, view);
            ASSERT_TRUE(k);
            cmpbep_node_replace_uses(n, k);
        }
}

/* The looped function against the original run once per rendered view
 * with the view read fixed to that view: each per-view copy holds what
 * the original wrote for its view, every other output what the original
 * wrote for every view. */
void expect_views_match(const std::string &text)
{
    std::string messages;
    cmpbep_shader *looped = kir_load(text, &messages);
    ASSERT_TRUE(looped) << messages;
    ASSERT_EQ(run_multiview(looped), 1);
    const uint32_t views = (uint32_t)cmpbep_meta_get_int(looped->module->metadata, "gles.vert.num_views");
    const uint32_t disabled = (uint32_t)cmpbep_meta_get_int(looped->module->metadata, "gles.vert.disabled_views_mask");
    view_machine after;
    std::string why;
    ASSERT_TRUE(run_outputs(cmpbep_function_find(looped, "main"), &after, &why)) << why;
    uint32_t rendered = 0;
    for (uint32_t v = 0; v < views; ++v) {
        if (disabled >> v & 1)
            continue;
        SCOPED_TRACE(testing::Message() << "view " << v);
        cmpbep_shader *original = kir_load(text, &messages);
        ASSERT_TRUE(original) << messages;
        ASSERT_NO_FATAL_FAILURE(fix_view(original, v));
        view_machine before;
        ASSERT_TRUE(run_outputs(cmpbep_function_find(original, "main"), &before, &why)) << why;
        cmpbep_shader_destroy(original);
        for (const auto &w : before.writes) {
            const cmpbep_symbol *s = cmpbep_symbol_find(looped, w.first.c_str(), CMPBEP_AS_ATTRIBUTE_SECONDARY);
            ASSERT_TRUE(s);
            const bool per_view = cmpbep_meta_get_int(s->metadata, "gles.is_view_dependent") != 0;
            const auto &got = after.writes[w.first];
            const auto copy = got.find(per_view ? rendered : 0u);
            ASSERT_NE(copy, got.end()) << w.first;
            EXPECT_EQ(copy->second, w.second.at(0)) << w.first;
        }
        ++rendered;
    }
    /* Nothing else is written: a per-view output has a copy per rendered
     * view, any other output one. */
    for (const auto &w : after.writes) {
        const cmpbep_symbol *s = cmpbep_symbol_find(looped, w.first.c_str(), CMPBEP_AS_ATTRIBUTE_SECONDARY);
        ASSERT_TRUE(s);
        const bool per_view = cmpbep_meta_get_int(s->metadata, "gles.is_view_dependent") != 0;
        EXPECT_EQ(w.second.size(), per_view ? rendered : 1u) << w.first;
    }
    cmpbep_shader_destroy(looped);
}

} // namespace

TEST(transform_for_multiview, looped_outputs_are_the_original_runs_per_view)
{
    for (const char *name : {"multiview_two_views", "multiview_disabled_view", "multiview_view_branch",
                             "multiview_no_view_reads"}) {
        SCOPED_TRACE(name);
        std::string text;
        ASSERT_TRUE(kir_read_file(kir_source_path(fixture_path(name)), &text));
        ASSERT_NO_FATAL_FAILURE(expect_views_match(text));
    }
    /* Random view counts and disabled views over the shapes with a view
     * test and a branch on the view. */
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    std::mt19937 random(seed);
    for (const char *name : {"multiview_disabled_view", "multiview_view_branch"}) {
        std::string body;
        ASSERT_TRUE(kir_read_file(kir_source_path(fixture_path(name)), &body));
        const size_t from = body.find("attribs = {"), to = body.find('\n', from);
        ASSERT_NE(from, std::string::npos);
        for (int round = 0; round < 12; ++round) {
            const uint32_t views = 1 + random() % 16;
            const uint32_t all = (1u << views) - 1u;
            uint32_t mask = random() & all;
            if (mask == all)
                mask &= ~(1u << (random() % views));
            std::string text = body;
            text.replace(from, to - from,
                         "attribs = { @gles.vert.num_views = " + std::to_string(views) +
                             ", @gles.vert.disabled_views_mask = " + std::to_string(mask) + " }");
            SCOPED_TRACE(testing::Message() << name << ": " << views << " views, mask 0x" << std::hex << mask);
            ASSERT_NO_FATAL_FAILURE(expect_views_match(text));
        }
    }
}
