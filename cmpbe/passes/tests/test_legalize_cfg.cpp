/* CFG legalisation on small IR text functions: unreached blocks and their
 * PHI inputs go, latches that can only jump back get an exit edge (with an
 * UNDEF for each PHI of the exit block), forward jumps stay, and a second
 * run changes nothing. */
#include <string>

#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

/* Loads the text, runs the pass twice and keeps the prints. */
pass_run_twice legalize(const char *text) { return run_pass_twice(text, &cmpbep_pass_legalize_cfg); }

const char header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";

} // namespace

TEST(legalize_cfg, shapes)
{
    struct shape_case {
        const char *name;
        const char *body;
        const char *present_after; /* text the print holds afterwards ("" for none) */
        const char *gone_after;    /* text it no longer holds */
        int exit_edges;            /* latches that got an exit edge */
    };
    const shape_case cases[] = {
        {"self loop gets an exit edge",
         "define void @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = icmp _eq b32 %1, %1\n"
         "  br %2, label %loop, label %out\n"
         "loop:\n  br label %loop\n"
         "out:\n  ret\n}\n",
         "", "", 1},
        {"conditional latch goes through a new block",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %9 = icmp _eq b32 %1, %1\n"
         "  br %9, label %head, label %out\n"
         "head:\n  %2 = phi i32 [%1, %entry], [%3, %body]\n  br label %body\n"
         "body:\n  %3 = add i32 %2, %2\n  %4 = icmp _eq b32 %3, %1\n  br %4, label %body, label %head\n"
         "out:\n  ret %1\n}\n",
         "", "", 1},
        {"a loop with a way out is left alone",
         "define void @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  br label %head\n"
         "head:\n  %2 = icmp _eq b32 %1, %1\n  br %2, label %head, label %out\n"
         "out:\n  ret\n}\n",
         "", "", 0},
    };
    for (const shape_case &c : cases) {
        pass_run_twice r = legalize((std::string(header) + c.body).c_str());
        ASSERT_TRUE(r.shader) << c.name;
        if (*c.present_after) {
            EXPECT_NE(r.after.find(c.present_after), std::string::npos) << c.name << "\n" << r.after;
        }
        if (*c.gone_after) {
            EXPECT_EQ(r.after.find(c.gone_after), std::string::npos) << c.name << "\n" << r.after;
        }
        /* every exit edge is a branch on a constant true */
        EXPECT_EQ(count_of(r.after, "b32> true") - count_of(r.before, "b32> true"), (size_t)c.exit_edges)
            << c.name << "\n" << r.after;
        EXPECT_EQ(r.again, r.after) << c.name;
        cmpbep_shader_destroy(r.shader);
    }
}

TEST(legalize_cfg, an_unreached_block_and_its_phi_inputs_go)
{
    /* The pass, and the same removal after a caller's own reachability walk. */
    for (bool by_mark : {false, true}) {
        std::string messages;
        cmpbep_shader *shader = kir_load(std::string(header) +
                                             "define i32 @main() entrypoint {\nentry:\n  %1 = constant i32 1\n"
                                             "  br label %join\njoin:\n  %3 = phi i32 [%1, %entry]\n  ret %3\n}\n",
                                         &messages);
        ASSERT_TRUE(shader) << messages;
        cmpbep_function *f = shader->module->functions->function;
        cmpbep_block *join = f->cfg->exit;
        cmpbep_node *phi = join->phis->node;
        cmpbep_block *dead = cmpbep_block_new(shader, f);
        ASSERT_TRUE(dead);
        const uint32_t two = 2;
        cmpbep_node *value = cmpbep_node_new_const_u32(shader, dead, phi->type, 1, &two);
        ASSERT_TRUE(value);
        ASSERT_TRUE(cmpbep_block_set_terminator(shader, dead, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr));
        ASSERT_TRUE(cmpbep_node_add_phi_input(shader, join, phi, value, dead));
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.function = f;
        if (by_mark) {
            cmpbep_pool scratch;
            ASSERT_TRUE(cmpbep_pool_init(&scratch, 0, cmpbep_pool_get_allocator(shader->arena)));
            const uint32_t mark = cmpbep_graph_new_mark(f->cfg->graph);
            uint32_t reached = 8;
            ASSERT_TRUE(cmpbep_graph_order(&scratch, f->cfg->graph, 0, &f->cfg->entry->hdr, CMPBEP_GRAPH_OUT, mark,
                                           &reached));
            EXPECT_EQ(reached, 2u);
            EXPECT_EQ(cmpbep_function_remove_unmarked_blocks(&scratch, f->cfg, mark), 1);
            cmpbep_graph_release_mark(f->cfg->graph, mark);
            cmpbep_pool_free_all(&scratch);
            ASSERT_EQ(cmpbep_function_renumber(shader->arena, f), 1);
        } else {
            ASSERT_EQ(cmpbep_run_legalize_cfg(&ctx), 1);
        }
        EXPECT_EQ(ir_verify(f), "");
        uint32_t blocks = 0;
        cmpbep_block_iter it;
        cmpbep_block_iter_begin(f, &it);
        while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
            EXPECT_GE(b->postorder_number, 0);
            ++blocks;
        }
        EXPECT_EQ(blocks, 2u);
        EXPECT_EQ(kir_print(shader).find("i32> 2"), std::string::npos); /* the dead constant went too */
        cmpbep_shader_destroy(shader);
    }
}

/* The shapes of control-flow preparation as fixtures with golden prints:
 * a plain latch, the exit routing of a value defined after the loop, and a
 * conditional latch. The print loads back and verifies. */
TEST(legalize_cfg, fixtures_match_their_golden_prints)
{
    for (const char *name : {"legalize_latch_jump", "legalize_exit_routing", "legalize_conditional_latch"}) {
        std::string messages;
        cmpbep_shader *shader = kir_load_file(std::string("passes/tests/fixtures/") + name + ".kir", &messages);
        ASSERT_TRUE(shader) << name << ": " << messages;
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_legalize_cfg), 1) << name;
        cmpbep_function *f = shader->module->functions->function;
        EXPECT_EQ(ir_verify(f), "") << name;
        const std::string printed = kir_print(shader);
        EXPECT_TRUE(kir_matches_golden(printed, std::string("passes/tests/fixtures/") + name + ".golden.kir"));
        cmpbep_shader *again = kir_load(printed, &messages);
        EXPECT_TRUE(again) << name << ": " << messages << "\n" << printed;
        cmpbep_shader_destroy(again);
        cmpbep_shader_destroy(shader);
    }
}

namespace {

/* The exit block's predecessors, by their blocks' first node ids. */
uint32_t exit_preds(cmpbep_function *f)
{
    uint32_t n = 0;
    for (cmpbep_graph_edge *e = f->cfg->exit->preds; e; e = e->next_to)
        ++n;
    return n;
}

} // namespace

/* The never-taken edges go again, unless the exit would be left with no
 * way in; a second removal finds nothing. */
TEST(legalize_cfg, never_taken_exit_edges_are_removed_again)
{
    struct removal_case {
        const char *name;
        bool entry_jumps_into_the_loop; /* after legalising: the exit keeps only the never-taken edge */
        uint32_t preds_after_legalize, preds_after_removal;
    };
    const removal_case cases[] = {
        {"exit reached otherwise", false, 2, 1},
        {"exit reached only by the never-taken edge", true, 1, 1},
    };
    for (const removal_case &c : cases) {
        std::string messages;
        cmpbep_shader *shader =
            kir_load(std::string(header) +
                         "define void @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = icmp _eq b32 %1, %1\n"
                         "  br %2, label %loop, label %out\nloop:\n  br label %loop\nout:\n  ret\n}\n",
                     &messages);
        ASSERT_TRUE(shader) << c.name << ": " << messages;
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_legalize_cfg), 1) << c.name;
        cmpbep_function *f = shader->module->functions->function;
        if (c.entry_jumps_into_the_loop) {
            cmpbep_block *entry = f->cfg->entry;
            cmpbep_block *loop = nullptr;
            for (cmpbep_graph_edge *e = entry->succs; e; e = e->next_from)
                if (cmpbep_cf_edge_to(e) != f->cfg->exit)
                    loop = cmpbep_cf_edge_to(e);
            ASSERT_TRUE(cmpbep_block_set_terminator(shader, entry, CMPBE_TERM_KIND_JUMP, nullptr, loop, nullptr));
        }
        EXPECT_EQ(exit_preds(f), c.preds_after_legalize) << c.name;
        ASSERT_EQ(cmpbep_function_remove_fake_exit_edges(shader->arena, f), 1) << c.name;
        EXPECT_EQ(exit_preds(f), c.preds_after_removal) << c.name;
        EXPECT_EQ(ir_verify(f), "") << c.name;
        const std::string once = kir_print(shader);
        ASSERT_EQ(cmpbep_function_remove_fake_exit_edges(shader->arena, f), 1) << c.name;
        EXPECT_EQ(kir_print(shader), once) << c.name;
        cmpbep_shader_destroy(shader);
    }
}

/* Layout: blocks numbered from the list's head; a conditional block whose
 * not-taken successor does not follow it gets one jump block, one that is
 * followed by it gets none. */
TEST(legalize_cfg, fall_through_layout)
{
    std::string messages;
    cmpbep_shader *shader = kir_load(std::string(header) +
                                         "define void @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                                         "  %2 = icmp _eq b32 %1, %1\n  br %2, label %a, label %b\n"
                                         "a:\n  br label %b\nb:\n  br %2, label %out, label %a2\n"
                                         "a2:\n  br label %out\nout:\n  ret\n}\n",
                                     &messages);
    ASSERT_TRUE(shader) << messages;
    cmpbep_function *f = shader->module->functions->function;
    ASSERT_EQ(cmpbep_function_index_blocks(shader->arena, f->cfg), 1);
    uint32_t blocks = 0;
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next, ++blocks)
        EXPECT_EQ(f->cfg->layout[blocks], reinterpret_cast<cmpbep_block *>(g));
    EXPECT_EQ(f->cfg->layout_blocks, blocks);
    /* Which conditional blocks lack their fall-through now. */
    uint32_t needed = 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        cmpbep_block *q = f->cfg->layout[i];
        if (q->term_kind == CMPBE_TERM_KIND_JUMP && cmpbep_block_terminator_value(q)) {
            const uint32_t next = q->layout_index + 1;
            needed += cmpbep_cf_edge_to(q->succs)->layout_index != next &&
                      cmpbep_cf_edge_to(q->succs->next_from)->layout_index != next;
        }
    }
    ASSERT_EQ(cmpbep_function_fix_fallthrough(shader->arena, f), 1);
    EXPECT_EQ(ir_verify(f), "");
    EXPECT_EQ(f->cfg->layout_blocks, blocks + needed);
    for (uint32_t i = 0; i < f->cfg->layout_blocks; ++i) {
        cmpbep_block *q = f->cfg->layout[i];
        EXPECT_EQ(q->layout_index, i);
        if (q->term_kind == CMPBE_TERM_KIND_JUMP && cmpbep_block_terminator_value(q)) {
            const uint32_t next = i + 1;
            EXPECT_TRUE(cmpbep_cf_edge_to(q->succs)->layout_index == next ||
                        cmpbep_cf_edge_to(q->succs->next_from)->layout_index == next);
        }
    }
    const std::string once = kir_print(shader);
    ASSERT_EQ(cmpbep_function_fix_fallthrough(shader->arena, f), 1); /* nothing more to insert */
    EXPECT_EQ(f->cfg->layout_blocks, blocks + needed);
    EXPECT_EQ(kir_print(shader), once);
    cmpbep_shader_destroy(shader);
}
