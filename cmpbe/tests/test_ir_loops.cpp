/* Loop analysis: the loop nest against LLVM's DominatorTree and LoopInfo
 * on the same seeded random reducible CFGs, irreducible shapes against a
 * table, counted loops and trip counts on IR text, and loop-closed SSA. */
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <llvm/Analysis/LoopInfo.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "cmpbe_random_cfg.h"
#include "ir_test_util.h"
#include "irtext_test_util.h"

namespace {

class ir_loops_test : public ir_test {
protected:
    cmpbep_pool temp;
    void SetUp() override
    {
        ir_test::SetUp();
        ASSERT_TRUE(cmpbep_pool_init(&temp, 0, cmpbep_pool_get_allocator(&pool)));
    }
    void TearDown() override
    {
        cmpbep_pool_free_all(&temp);
        ir_test::TearDown();
    }
};

/* The innermost loop header of a block (null outside every loop) and the
 * block's loop depth, as LLVM reports them. */
struct nest_entry {
    int header; /* block index, -1 none */
    unsigned depth;
};

std::vector<nest_entry> llvm_nest(const random_cfg &g)
{
    llvm::LLVMContext context;
    llvm::Module module("loops", context);
    llvm::Function *f = random_cfg_to_llvm(g, module);
    llvm::DominatorTree dt(*f);
    llvm::LoopInfo li(dt);
    std::map<const llvm::BasicBlock *, int> index;
    std::vector<llvm::BasicBlock *> blocks;
    for (llvm::BasicBlock &bb : *f) {
        index[&bb] = (int)blocks.size();
        blocks.push_back(&bb);
    }
    std::vector<nest_entry> out;
    for (llvm::BasicBlock *bb : blocks) {
        const llvm::Loop *l = li.getLoopFor(bb);
        out.push_back({l ? index[l->getHeader()] : -1, li.getLoopDepth(bb)});
    }
    return out;
}

} // namespace

/* Headers, membership and depth agree with LLVM's natural loops on random
 * reducible CFGs, up to 2,000 blocks. */
TEST_F(ir_loops_test, nest_agrees_with_llvm_loop_info)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    for (uint32_t round = 0; round < 40; ++round) {
        const uint32_t n = round < 36 ? 2 + rng() % 60 : 2000;
        random_cfg g = random_cfg_make(rng, n);
        TearDown();
        SetUp();
        std::vector<cmpbep_block *> blocks = random_cfg_to_ir(g, &shader, fn);
        ASSERT_EQ(blocks.size(), n);
        ASSERT_EQ(ir_verify(fn), "") << "seed " << seed << " round " << round;
        cmpbep_loop *root = cmpbep_function_find_loops(&pool, &temp, fn);
        ASSERT_TRUE(root);
        EXPECT_EQ(fn->loop_tree, root);
        const std::vector<nest_entry> want = llvm_nest(g);
        for (uint32_t i = 0; i < n; ++i) {
            const cmpbep_loop *l = static_cast<const cmpbep_loop *>(blocks[i]->loop);
            ASSERT_TRUE(l) << i;
            int header = -1;
            if (l->kind != CMPBEP_LOOP_ROOT)
                for (uint32_t j = 0; j < n; ++j)
                    if (blocks[j] == l->header)
                        header = (int)j;
            EXPECT_EQ(l->kind == CMPBEP_LOOP_IRREDUCIBLE, false) << "seed " << seed << " round " << round;
            ASSERT_EQ(header, want[i].header) << "seed " << seed << " round " << round << " block " << i;
            ASSERT_EQ((unsigned)l->depth, want[i].depth) << "seed " << seed << " round " << round << " block " << i;
            EXPECT_EQ(cmpbep_block_in_loop(blocks[i]), header >= 0);
        }
    }
}

namespace {

/* A CFG by successor lists (block 0 the entry, the last block the exit). */
struct shape_case {
    const char *name;
    std::vector<std::vector<uint32_t>> succs;
    /* Per block: its loop's kind, its loop header (-1: the root) and depth. */
    std::vector<int> kind, header, depth;
};

} // namespace

TEST_F(ir_loops_test, shapes_against_a_table)
{
    const shape_case cases[] = {
        {"no loop: the root holds every block but the entry", {{1, 2}, {3}, {3}, {}},
         {0, 0, 0, 0}, {-1, -1, -1, -1}, {0, 0, 0, 0}},
        {"a self loop", {{1}, {1, 2}, {}}, {0, 1, 0}, {-1, 1, -1}, {0, 1, 0}},
        {"two nested loops", {{1}, {2}, {2, 3}, {1, 4}, {}}, {0, 1, 1, 1, 0}, {-1, 1, 2, 1, -1}, {0, 1, 2, 1, 0}},
        /* The walk takes the attribute-0 successor first and so enters at
         * block 2, which becomes the header. */
        {"a loop entered at two blocks", {{1, 2}, {2}, {1, 3}, {}}, {0, 2, 2, 0}, {-1, 2, 2, -1}, {0, 1, 1, 0}},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        random_cfg g;
        g.succs = c.succs;
        std::vector<cmpbep_block *> blocks = random_cfg_to_ir(g, &shader, fn);
        cmpbep_loop *root = cmpbep_function_find_loops(&pool, &temp, fn);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->kind, CMPBEP_LOOP_ROOT);
        EXPECT_EQ(root->header, blocks[0]);
        for (uint32_t i = 0; i < blocks.size(); ++i) {
            const cmpbep_loop *l = static_cast<const cmpbep_loop *>(blocks[i]->loop);
            EXPECT_EQ((int)l->kind, c.kind[i]) << i;
            EXPECT_EQ(l->header, c.header[i] < 0 ? blocks[0] : blocks[c.header[i]]) << i;
            EXPECT_EQ(l->depth, c.depth[i]) << i;
        }
        if (c.kind == std::vector<int>{0, 0, 0, 0}) { /* no loop: every block but the entry in the root */
            EXPECT_EQ(cmpbep_ptrset_count(&root->blocks), 3u);
        }
    }
}

/* A predecessor nothing reaches, listed before the back edge, leaves the
 * loop as it is. */
TEST_F(ir_loops_test, an_unreached_predecessor_does_not_hide_the_back_edge)
{
    random_cfg g;
    g.succs = {{1}, {2}, {1, 3}, {}};
    std::vector<cmpbep_block *> blocks = random_cfg_to_ir(g, &shader, fn);
    cmpbep_block *stray = block();
    ASSERT_TRUE(cmpbep_block_set_terminator(&shader, stray, CMPBE_TERM_KIND_JUMP, nullptr, blocks[1], nullptr));
    ASSERT_EQ(blocks[1]->preds->from, &stray->hdr); /* newest first: it is scanned first */
    cmpbep_loop *root = cmpbep_function_find_loops(&pool, &temp, fn);
    ASSERT_TRUE(root);
    const cmpbep_loop *l = static_cast<const cmpbep_loop *>(blocks[2]->loop);
    EXPECT_EQ(l->kind, CMPBEP_LOOP_REDUCIBLE);
    EXPECT_EQ(l->header, blocks[1]);
    EXPECT_EQ(l->depth, 1);
}

/* ---- Counted loops on IR text ---------------------------------------------------------------------- */

namespace {

const char kir_header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";

/* A loop whose header leaves when the counter, from `start` by `step`, is
 * sge `bound`. */
std::string header_exit_loop(int start, int step, int bound)
{
    return std::string(kir_header) +
           "define void @main() entrypoint {\nentry:\n"
           "  %1 = constant i32 " + std::to_string(start) + "\n"
           "  %2 = constant i32 " + std::to_string(step) + "\n"
           "  %3 = constant i32 " + std::to_string(bound) + "\n"
           "  br label %head\n"
           "head:\n  %4 = phi i32 [%1, %entry], [%5, %body]\n"
           "  %6 = icmp _sge b32 %4, %3\n  br %6, label %out, label %body\n"
           "body:\n  %5 = add i32 %4, %2\n  br label %head\n"
           "out:\n  ret\n}\n";
}

/* A loop whose latch goes back while counter + step is slt `bound`. */
std::string latch_loop(int start, int step, int bound)
{
    return std::string(kir_header) +
           "define void @main() entrypoint {\nentry:\n"
           "  %1 = constant i32 " + std::to_string(start) + "\n"
           "  %2 = constant i32 " + std::to_string(step) + "\n"
           "  %3 = constant i32 " + std::to_string(bound) + "\n"
           "  br label %head\n"
           "head:\n  %4 = phi i32 [%1, %entry], [%5, %head]\n"
           "  %5 = add i32 %4, %2\n  %6 = icmp _slt b32 %5, %3\n  br %6, label %head, label %out\n"
           "out:\n  ret\n}\n";
}

/* The loop headed by the block that holds the first PHI. */
cmpbep_loop *first_loop(cmpbep_shader *shader, cmpbep_pool *temp)
{
    cmpbep_function *f = shader->module->functions->function;
    if (!cmpbep_function_find_loops(shader->arena, temp, f))
        return nullptr;
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        cmpbep_loop *l = static_cast<cmpbep_loop *>(b->loop);
        if (l && l->kind != CMPBEP_LOOP_ROOT && l->header == b)
            return l;
    }
    return nullptr;
}

} // namespace

TEST_F(ir_loops_test, header_trip_counts)
{
    struct trip_case {
        int start, step, bound;
        int32_t count; /* header runs; 0: no closed form */
    };
    const trip_case cases[] = {
        {0, 1, 10, 11},
        {0, 3, 9, 4},  /* 0, 3, 6, 9 */
        {0, 2, 4, 3},  /* 0, 2, 4: a count of (bound + 1 - start) / step skipped the last round */
        {0, 4, 13, 5}, /* 0, 4, 8, 12, 16 */
        {5, 0, 9, 0},  /* never moves */
        {0, -1, 3, 0}, /* moves away */
        {5, 1, 3, 0},  /* no round: the simulation's */
        {5, 1, 5, 0},
        {0, 4, 0x7ffffffd, 0}, /* the counter would wrap before it reaches the bound */
        {-8, 3, 20, 11},
    };
    for (const trip_case &c : cases) {
        std::string messages;
        cmpbep_shader *s = kir_load(header_exit_loop(c.start, c.step, c.bound), &messages);
        ASSERT_TRUE(s) << messages;
        cmpbep_loop *l = first_loop(s, &temp);
        ASSERT_TRUE(l);
        cmpbep_node *phi = nullptr;
        int32_t count = -99;
        ASSERT_EQ(cmpbep_loop_header_trip_count(l, &phi, &count), c.count != 0) << c.step << " " << c.bound;
        if (!c.count) {
            cmpbep_shader_destroy(s);
            continue;
        }
        EXPECT_EQ(count, c.count) << c.step << " " << c.bound;
        EXPECT_EQ(phi->op, CMPBE_OP_PHI);
        cmpbep_block *exiting = nullptr;
        EXPECT_EQ(cmpbep_loop_single_exiting_block(l, &exiting), 1);
        EXPECT_EQ(exiting, l->header);
        cmpbep_shader_destroy(s);
    }
}

TEST_F(ir_loops_test, counted_latches)
{
    struct latch_case {
        int start, step, bound;
        bool counted, any;
    };
    const latch_case cases[] = {
        {0, 1, 8, true, true},
        {0, 1, 128, false, true}, /* too many iterations to copy */
        {0, 2, 8, false, true},   /* not a step of 1 */
        {3, 1, 2, false, true},   /* the bound below the start */
    };
    for (const latch_case &c : cases) {
        std::string messages;
        cmpbep_shader *s = kir_load(latch_loop(c.start, c.step, c.bound), &messages);
        ASSERT_TRUE(s) << messages;
        cmpbep_loop *l = first_loop(s, &temp);
        ASSERT_TRUE(l);
        cmpbep_node *phi = nullptr;
        int64_t start = -1, bound = -1, step = -1;
        EXPECT_EQ(cmpbep_loop_match_counted_latch(l, l->header, &phi, &start, &bound), (int)c.counted) << c.bound;
        if (c.counted) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(bound, c.bound);
        }
        EXPECT_EQ(cmpbep_loop_match_counted_latch_any(l, l->header, &phi, &start, &bound, &step), (int)c.any);
        EXPECT_EQ(step, c.step);
        cmpbep_shader_destroy(s);
    }
}

/* The latch tests i + 1 but the PHI steps by another ADD (i + 2): the
 * compare's count is not the loop's. */
TEST_F(ir_loops_test, a_latch_whose_phi_steps_by_another_add_is_not_counted)
{
    const std::string text = std::string(kir_header) +
                             "define void @main() entrypoint {\nentry:\n"
                             "  %1 = constant i32 0\n  %2 = constant i32 1\n  %3 = constant i32 8\n"
                             "  %7 = constant i32 2\n  br label %head\n"
                             "head:\n  %4 = phi i32 [%1, %entry], [%8, %head]\n"
                             "  %5 = add i32 %4, %2\n  %8 = add i32 %4, %7\n  %6 = icmp _slt b32 %5, %3\n"
                             "  br %6, label %head, label %out\n"
                             "out:\n  ret\n}\n";
    std::string messages;
    cmpbep_shader *s = kir_load(text, &messages);
    ASSERT_TRUE(s) << messages;
    cmpbep_loop *l = first_loop(s, &temp);
    ASSERT_TRUE(l);
    cmpbep_node *phi = nullptr;
    int64_t start = -1, bound = -1, step = -1;
    EXPECT_EQ(cmpbep_loop_match_counted_latch(l, l->header, &phi, &start, &bound), 0);
    EXPECT_EQ(cmpbep_loop_match_counted_latch_any(l, l->header, &phi, &start, &bound, &step), 0);
    cmpbep_shader_destroy(s);
}

/* A value of the loop used after it: afterwards the use reads a PHI of the
 * exit target, and the function passes every verifier rule. */
TEST_F(ir_loops_test, loop_closed_ssa)
{
    std::string messages;
    cmpbep_shader *s = kir_load(std::string(kir_header) +
                                    "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                                    "  br label %head\n"
                                    "head:\n  %2 = phi i32 [%1, %entry], [%3, %body]\n"
                                    "  %4 = icmp _eq b32 %2, %1\n  br %4, label %out, label %body\n"
                                    "body:\n  %3 = add i32 %2, %1\n  %5 = icmp _eq b32 %3, %1\n"
                                    "  br %5, label %out, label %head\n"
                                    "out:\n  %6 = add i32 %2, %2\n  ret %6\n}\n",
                                &messages);
    ASSERT_TRUE(s) << messages;
    cmpbep_function *f = s->module->functions->function;
    cmpbep_loop *l = first_loop(s, &temp);
    ASSERT_TRUE(l);
    ASSERT_EQ(cmpbep_loop_close_ssa(s, l, s->arena), 1);
    EXPECT_EQ(ir_verify(f), "");
    cmpbep_ptrset inside;
    cmpbep_ptrset_init(&inside, &temp);
    ASSERT_TRUE(cmpbep_loop_collect_all_blocks(&inside, l));
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        if (cmpbep_ptrset_contains(&inside, b))
            continue;
        for (cmpbep_node *n = b->head; n; n = n->next)
            for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to) {
                const cmpbep_node *v = cmpbep_edge_from(e);
                if (n->op == CMPBE_OP_PHI || !cmpbep_ptrset_contains(&inside, v->block))
                    continue;
                ADD_FAILURE() << "node " << n->hdr.id << " reads " << v->hdr.id << " of the loop directly";
            }
    }
    /* out's add now reads a PHI of out, whose inputs come from the loop. */
    const std::string printed = kir_print(s);
    EXPECT_NE(printed.find("phi"), printed.rfind("phi")) << printed;
    cmpbep_shader_destroy(s);
}

/* Trip counts by simulation: the exit condition copied round a counting
 * loop and run on the evaluator. */
TEST_F(ir_loops_test, simulated_trip_counts)
{
    /* A loop with two header PHIs i (from 0) and j (from 5): `test`
     * decides, `exit_on_true` whether its true edge leaves. */
    auto loop = [](const std::string &test, bool exit_on_true, int bound) {
        return std::string(kir_header) +
               "define void @main() entrypoint {\nentry:\n"
               "  %1 = constant i32 0\n  %2 = constant i32 1\n  %3 = constant i32 " + std::to_string(bound) + "\n"
               "  %9 = constant i32 5\n"
               "  br label %head\n"
               "head:\n  %4 = phi i32 [%1, %entry], [%5, %body]\n  %8 = phi i32 [%9, %entry], [%10, %body]\n"
               "  %6 = " + test + "\n" +
               (exit_on_true ? "  br %6, label %out, label %body\n" : "  br %6, label %body, label %out\n") +
               "body:\n  %5 = add i32 %4, %2\n  %10 = add i32 %8, %2\n  br label %head\n"
               "out:\n  ret\n}\n";
    };
    struct sim_case {
        const char *name;
        std::string text;
        bool counted;
        uint32_t count;
    };
    const sim_case cases[] = {
        {"while i < 10", loop("icmp _slt b32 %4, %3", false, 10), true, 10},
        {"until i >= 9", loop("icmp _sge b32 %4, %3", true, 9), true, 9},
        {"no rounds", loop("icmp _slt b32 %4, %3", false, 0), true, 0},
        {"two PHIs in the test", loop("icmp _slt b32 %4, %8", false, 0), false, 0},
        {"more rounds than the budget", loop("icmp _slt b32 %4, %3", false, 1000), false, 0},
        {"a latch that tests i + 1", latch_loop(0, 1, 8), true, 7},
    };
    for (const sim_case &c : cases) {
        std::string messages;
        cmpbep_shader *s = kir_load(c.text, &messages);
        ASSERT_TRUE(s) << messages;
        cmpbep_loop *l = first_loop(s, &temp);
        ASSERT_TRUE(l) << c.name;
        uint32_t count = 0;
        cmpbep_node *phi = nullptr;
        ASSERT_EQ(cmpbep_loop_simulate_trip_count(s, &temp, l, &count, &phi), 1) << c.name;
        EXPECT_EQ(phi != nullptr, c.counted) << c.name;
        if (c.counted) {
            EXPECT_EQ(count, c.count) << c.name;
            EXPECT_EQ(phi->block, l->header) << c.name;
        }
        /* The loop function is left as it was: no slot kept. */
        EXPECT_EQ(s->module->functions->function->nodes->slots_in_use, 0) << c.name;
        cmpbep_shader_destroy(s);
    }
}

/* An exit inside a branch of the loop does not run once per round. */
TEST_F(ir_loops_test, simulation_refuses_an_exit_in_a_branch)
{
    const std::string text = std::string(kir_header) +
                             "define void @main() entrypoint {\nentry:\n"
                             "  %1 = constant i32 0\n  %2 = constant i32 1\n  %3 = constant i32 10\n"
                             "  br label %head\n"
                             "head:\n  %4 = phi i32 [%1, %entry], [%5, %join]\n"
                             "  %6 = icmp _slt b32 %4, %3\n  br %6, label %arm, label %join\n"
                             "arm:\n  %7 = icmp _eq b32 %4, %2\n  br %7, label %out, label %join\n"
                             "join:\n  %5 = add i32 %4, %2\n  br label %head\n"
                             "out:\n  ret\n}\n";
    std::string messages;
    cmpbep_shader *s = kir_load(text, &messages);
    ASSERT_TRUE(s) << messages;
    cmpbep_loop *l = first_loop(s, &temp);
    ASSERT_TRUE(l);
    uint32_t count = 0;
    cmpbep_node *phi = reinterpret_cast<cmpbep_node *>(1);
    ASSERT_EQ(cmpbep_loop_simulate_trip_count(s, &temp, l, &count, &phi), 1);
    EXPECT_EQ(phi, nullptr);
    cmpbep_shader_destroy(s);
}
