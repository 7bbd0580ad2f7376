/* CFG legalisation on small IR text functions: unreached blocks and their
 * PHI inputs go, latches that can only jump back get an exit edge (with an
 * UNDEF for each PHI of the exit block), forward jumps stay, and a second
 * run changes nothing. */
#include <string>

#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

struct legalized {
    cmpbep_shader *shader = nullptr;
    std::string before, after, again;
};

/* Loads the text, runs the pass twice and keeps the prints. */
legalized legalize(const char *text)
{
    legalized r;
    std::string messages;
    r.shader = kir_load(text, &messages);
    EXPECT_TRUE(r.shader) << messages;
    if (!r.shader)
        return r;
    r.before = kir_print(r.shader);
    cmpbep_pass_context ctx{};
    ctx.shader = r.shader;
    ctx.module = r.shader->module;
    ctx.pass_counter = 1;
    EXPECT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_legalize_cfg), 1);
    for (cmpbep_function_cell *c = ctx.module->functions; c; c = c->next)
        EXPECT_EQ(ir_verify(c->function), "");
    r.after = kir_print(r.shader);
    EXPECT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_legalize_cfg), 1);
    r.again = kir_print(r.shader);
    return r;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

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
        legalized r = legalize((std::string(header) + c.body).c_str());
        ASSERT_TRUE(r.shader) << c.name;
        if (*c.present_after) {
            EXPECT_NE(r.after.find(c.present_after), std::string::npos) << c.name << "\n" << r.after;
        }
        if (*c.gone_after) {
            EXPECT_EQ(r.after.find(c.gone_after), std::string::npos) << c.name << "\n" << r.after;
        }
        /* every exit edge is a branch on a constant true */
        EXPECT_EQ(count(r.after, "b32> true") - count(r.before, "b32> true"), (size_t)c.exit_edges)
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
