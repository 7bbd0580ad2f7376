/* Block splitting and fusing: long blocks become chains of jumps no longer
 * than "max_nodes_in_bb", straight chains fuse while they fit, and the
 * function computes what it computed before (run on the evaluator). */
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// Builds the target, context and global lines that the tests of this file put in front of their
// function text. A `limit` of 0 or less leaves the attribs line out, so the default limit applies,
// while header(8) writes "@max_nodes_in_bb = 8". @g is declared here because the stores in the
// bodies take their address from it.
std::string header(int limit)
{
    std::string h = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";
    if (limit > 0)
        h += "attribs = { @max_nodes_in_bb = " + std::to_string(limit) + " }\n";
    return h + "@g = addrspace(_global), size(64), align(8)\n";
}

/* `count` nodes in block `label`: a constant, then adds each reading the
 * one before, every seventh a store (ordered) of the running value. The
 * last value is %<base + count - 1> unless the last node is a store. */
std::string run_of_nodes(int base, int count, int *last_value)
{
    // The constant is the first of the `count` nodes, so the loop adds count - 1 more. Every add
    // below uses it as its second operand, so the running value grows by 3 each time: with base
    // 100, %100 is 3, %101 is 6 and %106 is 21.
    std::string out = "  %" + std::to_string(base) + " = constant i32 3\n";
    // `store` is the number of the latest store, with 0 standing for none yet. Both start afresh
    // on each call, so two runs in one function make two separate store chains.
    int value = base, store = 0;
    for (int k = 1; k < count; ++k) {
        const int n = base + k;
        if (k % 7 == 0) {
            // The address is always %9, which the caller must define where it dominates this
            // block. A store gives no new running value: with base 100 and count 9, %107 stores
            // %106 and %108 adds to %106 again.
            out += "  %" + std::to_string(n) + " = store i32 %9, %" + std::to_string(value) + "\n";
            // The first store of a run gets a bare control_dep line and each later one names the
            // store before it, as in "control_dep %114: %107".
            out += "  control_dep %" + std::to_string(n) + (store ? ": %" + std::to_string(store) : "") + "\n";
            store = n;
        } else {
            out += "  %" + std::to_string(n) + " = add i32 %" + std::to_string(value) + ", %" +
                   std::to_string(base) + "\n";
            value = n;
        }
    }
    *last_value = value;
    return out;
}

cmpbep_function *main_function(cmpbep_shader *shader) { return cmpbep_function_find(shader, "main"); }

// Gives the result that a test compares before and after a pass. The tests that check for ~0ull
// reject it up front, so that two equal results of that value cannot pass as preserved behaviour.
uint64_t evaluate(cmpbep_shader *shader) { return pass_test_eval_main(shader); }

// Runs one pass through the pass runner on the shader itself, so anything needed from the
// unchanged function has to be taken before this call. The tests expect 1 for success. The zeroed
// context names the shader and module but no function.
int run(cmpbep_shader *shader, const cmpbe_pass_desc *pass)
{
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    return cmpbep_pass_run(&ctx, pass);
}

// Returns one entry for each block the iterator visits, so size() is the number of blocks. Blocks
// emptied by a split stay in the list with size 0 and are counted too.
std::vector<uint32_t> block_sizes(cmpbep_function *f)
{
    std::vector<uint32_t> sizes;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        sizes.push_back(cmpbep_block_node_count(b));
    return sizes;
}

/* Every store after the first of its block depends on the one before it
 * there (chain mode), and on nothing in another block. */
void expect_ordered_chains(cmpbep_function *f)
{
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        // Reset for each block, because the first store of a block has no earlier store there to
        // depend on.
        cmpbep_node *previous = nullptr;
        for (cmpbep_node *n = b->head; n; n = n->next) {
            if (n->op != CMPBE_OP_STORE)
                continue;
            // All incoming edges of the store are checked, not just the one from the previous
            // store, so an ordering edge left over from before a split is found wherever it comes
            // from.
            for (cmpbep_graph_edge *e = n->dependencies; e; e = e->next_to)
                EXPECT_EQ(cmpbep_edge_from(e)->block, b) << "an ordering edge across blocks";
            if (previous) {
                EXPECT_TRUE(cmpbep_node_has_dependency_edge(previous, n));
            }
            previous = n;
        }
    }
}

} // namespace

TEST(split_blocks, long_blocks_become_chains_within_the_limit)
{
    struct split_case {
        int limit;   /* 0: the default 1024 */
        int nodes;   /* in the one block */
        size_t blocks; /* afterwards */
        uint32_t first_chunk; /* nodes of the first new block */
    };
    // In the split rows D equals the node count halved, rounding down, until it fits the limit:
    // 40, 20, 10, 5 for limit 8 and 2500, 1250, 625 for 1024. The first piece has D - 1 nodes and
    // the emptied block adds one to the count: 1 + 1 + 7 + 1 = 10 blocks for 40 nodes, holding 0,
    // 4, 7 * 5 and 1.
    const split_case cases[] = {
        {16, 16, 1, 0},       /* exactly the limit: untouched */
        {16, 17, 4, 7},       /* D = 8: 7, 8, 2 after the emptied block */
        {8, 40, 10, 4},       /* D = 5: 4, then 5 seven times, then 1 */
        {0, 1024, 1, 0},      /* the default */
        {0, 2500, 6, 624},    /* D = 625 */
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.nodes));
        int last = 0;
        /* %9, the store address, and the RET count as nodes of the block. */
        const std::string nodes_text = run_of_nodes(100, c.nodes - 2, &last);
        // For the 17-node row the run has 15 nodes, %100 to %114, with stores at %107 and %114.
        // Its last value is therefore %113, not the last node, and main returns 3 + 12 * 3 = 39.
        const std::string text = header(c.limit) + "define i32 @main() entrypoint {\nentry:\n" +
                                 "  %9 = addr_of p64 addrspace(_global) @g\n" + nodes_text + "  ret %" +
                                 std::to_string(last) + "\n}\n";
        std::string messages;
        cmpbep_shader *shader = kir_load(text, &messages);
        ASSERT_TRUE(shader) << messages;
        // The pass changes this same shader, so the reference result has to be computed first.
        const uint64_t before = evaluate(shader);
        ASSERT_NE(before, ~0ull);
        ASSERT_EQ(run(shader, &cmpbep_pass_split_blocks), 1);
        cmpbep_function *f = main_function(shader);
        EXPECT_EQ(ir_verify(f), "");
        const std::vector<uint32_t> sizes = block_sizes(f);
        EXPECT_EQ(sizes.size(), c.blocks);
        // Turns the 0 of the table into the default, since a block size compared with 0 would fail
        // for any block with nodes.
        const uint32_t limit = c.limit ? (uint32_t)c.limit : 1024u;
        for (uint32_t s : sizes)
            EXPECT_LE(s, limit);
        if (c.blocks > 1) {
            /* The old block keeps its PHIs only and jumps to the first. */
            EXPECT_EQ(cmpbep_block_node_count(f->cfg->entry), 0u);
            EXPECT_EQ(cmpbep_block_node_count(cmpbep_cf_edge_to(f->cfg->entry->succs)), c.first_chunk);
            // A split leaves disable_fbb = 1 on the function, and an untouched function must not
            // have the entry at all. The lookup in the other arm tests for absence, which reading
            // an integer could not tell from a stored value.
            EXPECT_EQ(cmpbep_meta_get_int(f->metadata, "disable_fbb"), 1);
        } else {
            EXPECT_EQ(cmpbep_meta_lookup(f->metadata, "disable_fbb"), nullptr);
        }
        // Splitting can part two stores that were chained. With pieces of 7, 8 and 2 nodes in text
        // order, %107 is in the second and %114 in the third, so the edge between them must be
        // gone, as the jumps now order them.
        expect_ordered_chains(f);
        EXPECT_EQ(evaluate(shader), before);
        cmpbep_shader_destroy(shader);
    }
}

TEST(split_blocks, a_split_block_hands_its_exit_and_phi_inputs_to_the_last_piece)
{
    /* The long block is a branch arm whose value reaches the join's PHI;
     * the join is the exit. */
    int arm_last = 0, join_last = 0;
    // The two runs use the ranges 100 to 129 and 200 to 219, apart from each other and from the
    // single-digit values below. Their last values are %129 = 78 and %219 = 54.
    const std::string arm = run_of_nodes(100, 30, &arm_last);
    const std::string join = run_of_nodes(200, 20, &join_last);
    // As %1 is true, control goes through the long arm and main returns 78 + 54 = 132. That needs
    // the PHI input written for %long to follow the arm's jump to whichever piece ends up last;
    // the input from %entry stays at 5.
    const std::string text = header(8) + "define i32 @main() entrypoint {\nentry:\n" +
                             "  %9 = addr_of p64 addrspace(_global) @g\n  %1 = constant b32 true\n"
                             "  %2 = constant i32 5\n  br %1, label %long, label %join\n"
                             "long:\n" + arm + "  br label %join\n"
                             "join:\n  %3 = phi i32 [%" + std::to_string(arm_last) + ", %long], [%2, %entry]\n" +
                             join + "  %4 = add i32 %3, %" + std::to_string(join_last) + "\n  ret %4\n}\n";
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    ASSERT_TRUE(shader) << messages;
    const uint64_t before = evaluate(shader);
    ASSERT_NE(before, ~0ull);
    ASSERT_EQ(run(shader, &cmpbep_pass_split_blocks), 1);
    cmpbep_function *f = main_function(shader);
    EXPECT_EQ(ir_verify(f), "");
    for (uint32_t s : block_sizes(f))
        EXPECT_LE(s, 8u);
    /* The exit holds the RET and reads the PHI's block through jumps. */
    ASSERT_TRUE(f->cfg->exit);
    // The join has 22 nodes with the final add and the RET, so it is split as well and the
    // function's exit must move on to its last piece. A stale exit would be the emptied block,
    // with a successor and no terminator value.
    EXPECT_TRUE(cmpbep_block_terminator_value(f->cfg->exit));
    EXPECT_EQ(f->cfg->exit->succs, nullptr);
    expect_ordered_chains(f);
    EXPECT_EQ(evaluate(shader), before);
    cmpbep_shader_destroy(shader);
}

TEST(optimize_basic_block_sequences, chains_fuse_while_they_fit)
{
    struct chain_case {
        const char *name;
        int limit;
        std::vector<int> sizes; /* a straight chain of blocks of these sizes */
        size_t blocks;          /* afterwards */
    };
    // The RET adds one node to the last block. Under the limit of 30, 10 + 15 = 25 fits but 25 +
    // 26 does not, leaving 2 blocks; in the last row neither 10 + 25 nor 25 + 11 fits, leaving 3.
    const chain_case cases[] = {
        {"three blocks of 400 under 1024: the first two fuse", 0, {400, 400, 400}, 2},
        {"small blocks all fuse", 0, {10, 10, 10, 10}, 1},
        {"a block that would pass the limit ends the chain", 30, {10, 15, 25}, 2},
        {"no pair fits", 30, {10, 25, 10}, 3},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = "define i32 @main() entrypoint {\nb0:\n  %9 = addr_of p64 addrspace(_global) @g\n"
                           "  %8 = constant i32 0\n";
        // %8 is the zero that the first block adds to its own last value, so the first block needs
        // no special form of the add.
        std::string carried = "%8";
        // Each block passes its sum on to the next, so the returned value depends on all of them.
        // For four blocks of 10 the first gives 21 and the others add 24 each, which makes 93.
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            if (i)
                body += "b" + std::to_string(i) + ":\n";
            int last = 0;
            // Each block numbers its nodes from its own thousand and uses +999 for the final add,
            // so the block sizes must keep the run below that number. The first block subtracts 3
            // for %9, %8 and the add, the others 1 for the add alone.
            const int base = 1000 * (int)(i + 1);
            /* The block's own run, then one add of what came before. */
            const std::string nodes_text = run_of_nodes(base, c.sizes[i] - (i ? 1 : 3), &last);
            body += nodes_text;
            body += "  %" + std::to_string(base + 999) + " = add i32 %" + std::to_string(last) + ", " + carried + "\n";
            carried = "%" + std::to_string(base + 999);
            // Only a block with a successor gets a jump; the last one is closed by the RET after
            // the loop.
            if (i + 1 < c.sizes.size())
                body += "  br label %b" + std::to_string(i + 1) + "\n";
        }
        body += "  ret " + carried + "\n}\n";
        std::string messages;
        cmpbep_shader *shader = kir_load(header(c.limit) + body, &messages);
        ASSERT_TRUE(shader) << messages;
        const uint64_t before = evaluate(shader);
        ASSERT_NE(before, ~0ull);
        ASSERT_EQ(run(shader, &cmpbep_pass_optimize_basic_block_sequences), 1);
        cmpbep_function *f = main_function(shader);
        EXPECT_EQ(ir_verify(f), "");
        EXPECT_EQ(block_sizes(f).size(), c.blocks);
        EXPECT_EQ(evaluate(shader), before);
        cmpbep_shader_destroy(shader);
    }
}

TEST(optimize_basic_block_sequences, branches_and_joins_end_chains)
{
    /* entry branches (two successors: no chain), both arms jump to the
     * join (two predecessors: joins no chain), the join jumps to a tail
     * (one predecessor: fuses), and the PHI of the tail's single input
     * becomes that input. */
    const std::string text = header(0) +
                             "define i32 @main() entrypoint {\nentry:\n  %1 = constant b32 true\n"
                             "  %2 = constant i32 5\n  br %1, label %left, label %right\n"
                             "left:\n  %3 = add i32 %2, %2\n  br label %join\n"
                             "right:\n  %4 = add i32 %2, %2\n  %5 = add i32 %4, %2\n  br label %join\n"
                             "join:\n  %6 = phi i32 [%3, %left], [%5, %right]\n  br label %tail\n"
                             "tail:\n  %7 = phi i32 [%6, %join]\n  %8 = add i32 %7, %2\n  ret %8\n}\n";
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    ASSERT_TRUE(shader) << messages;
    const uint64_t before = evaluate(shader);
    ASSERT_EQ(run(shader, &cmpbep_pass_optimize_basic_block_sequences), 1);
    cmpbep_function *f = main_function(shader);
    EXPECT_EQ(ir_verify(f), "");
    // Of the five blocks only the tail disappears, fused into the join. Entry and both arms have
    // to stay apart.
    EXPECT_EQ(block_sizes(f).size(), 4u);
    // The exit is now the fused block. The check accepts one PHI or none there, but not a second
    // one left over from the tail.
    EXPECT_EQ(f->cfg->exit->phis ? f->cfg->exit->phis->next : nullptr, nullptr) << "one PHI left in the join";
    EXPECT_EQ(evaluate(shader), before);
    cmpbep_shader_destroy(shader);
}

TEST(block_passes, allocation_failures_fail_the_passes)
{
    int last = 0;
    const std::string nodes_text = run_of_nodes(100, 20, &last);
    // The entry block holds 21 nodes before its branch against a limit of 8, so the pass has a
    // block to split and does not finish without work.
    const std::string text = header(8) + "define i32 @main() entrypoint {\nentry:\n" +
                             "  %9 = addr_of p64 addrspace(_global) @g\n" + nodes_text +
                             "  br label %next\nnext:\n  %2 = add i32 %" + std::to_string(last) + ", %" +
                             std::to_string(last) + "\n  ret %2\n}\n";
    expect_allocation_failures_fail_the_pass(text, &cmpbep_pass_split_blocks);
    // Without a limit line both blocks fit together, so this text gives the fusing pass something
    // to do. The second block has a store of its own, so fusing brings stores of two blocks into
    // one.
    const std::string fits = header(0) + "define i32 @main() entrypoint {\nentry:\n" +
                             "  %9 = addr_of p64 addrspace(_global) @g\n" + nodes_text +
                             "  br label %next\nnext:\n  %2 = add i32 %" + std::to_string(last) + ", %" +
                             std::to_string(last) + "\n  %3 = store i32 %9, %2\n  control_dep %3\n  ret %2\n}\n";
    expect_allocation_failures_fail_the_pass(fits, &cmpbep_pass_optimize_basic_block_sequences);
}

namespace {

/* The function with its two conditions %1 (C1) and %11 (C2) set. */
std::string join_function(const std::string &body, bool c1, bool c2)
{
    // The entry block is left open: `body` continues it, must end it with a branch and must close
    // the last block itself. %1, %2, %11 and %12 are taken, and with %2 = 5 and %12 = 7 an add of
    // the two gives 12.
    std::string text = "define i32 @main() entrypoint {\nentry:\n  %1 = constant b32 " +
                       std::string(c1 ? "true" : "false") + "\n  %11 = constant b32 " + (c2 ? "true" : "false") +
                       "\n  %2 = constant i32 5\n  %12 = constant i32 7\n" + body + "}\n";
    return header(0) + text;
}

/* An arm the pass must keep (it stores), so that only the arm under test
 * can go. */
#define JOIN_KEPT_ARM                                                                                                  \
    "right:\n  %19 = addr_of p64 addrspace(_global) @g\n  %20 = store i32 %19, %12\n  control_dep %20\n"          \
    "  br label %join\n"

} // namespace

TEST(optimize_basic_block_joins, forwarding_blocks_go_only_when_nothing_changes)
{
    struct join_case {
        const char *name;
        const char *body;
        size_t blocks; /* afterwards */
    };
    // A row that expects the original number of blocks says that nothing may go. In the fwd row,
    // removing the block would give the join two edges from entry, one needing 12 and the other 7
    // for the same PHI. The spreading row goes from seven blocks to four, and there %5 is 10
    // through p1 but 49 through p2, so mixing up the inputs changes the result.
    const join_case cases[] = {
        {"a pure value reaches the join through the predecessor",
         "  br %1, label %left, label %right\nleft:\n  %3 = add i32 %2, %12\n  br label %join\n"
         JOIN_KEPT_ARM "join:\n  %6 = phi i32 [%3, %left], [%12, %right]\n  ret %6\n",
         3},
        {"a store keeps the block: it would run on every path",
         "  %9 = addr_of p64 addrspace(_global) @g\n  br %1, label %left, label %right\n"
         "left:\n  %3 = add i32 %2, %12\n  %4 = store i32 %9, %3\n  control_dep %4\n  br label %join\n"
         JOIN_KEPT_ARM "join:\n  %6 = phi i32 [%3, %left], [%12, %right]\n  ret %6\n",
         4},
        {"a discard keeps the block",
         "  br %1, label %left, label %right\nleft:\n  %3 = add i32 %2, %12\n"
         "  %4 = discard %11, %2, %2\n  control_dep %4\n  br label %join\n"
         JOIN_KEPT_ARM "join:\n  %6 = phi i32 [%3, %left], [%12, %right]\n  ret %6\n",
         4},
        {"a value reading another of the block keeps it",
         "  br %1, label %left, label %right\nleft:\n  %3 = add i32 %2, %12\n  %4 = mul i32 %3, %3\n"
         "  br label %join\n" JOIN_KEPT_ARM "join:\n  %6 = phi i32 [%4, %left], [%12, %right]\n"
         "  ret %6\n",
         4},
        {"copies costing more than three keep the block",
         "  br %1, label %left, label %right\nleft:\n  %3 = add i32 %2, %12\n  %4 = mul i32 %2, %12\n"
         "  br label %join\n" JOIN_KEPT_ARM "join:\n  %6 = phi i32 [%3, %left], [%12, %right]\n"
         "  %7 = phi i32 [%4, %left], [%2, %right]\n  %8 = sub i32 %6, %7\n  ret %8\n",
         4},
        {"a block whose predecessor also jumps to the join stays",
         "  br %1, label %fwd, label %join\nfwd:\n  %3 = add i32 %2, %12\n  br label %join\n"
         "join:\n  %6 = phi i32 [%3, %fwd], [%12, %entry]\n  ret %6\n",
         3},
        {"a PHI of the block spreads its inputs over its predecessors",
         "  br %1, label %x, label %q\nx:\n  br %11, label %p1, label %p2\n"
         "p1:\n  %3 = add i32 %2, %2\n  br label %p\np2:\n  %4 = mul i32 %12, %12\n  br label %p\n"
         "p:\n  %5 = phi i32 [%3, %p1], [%4, %p2]\n  br label %join\n"
         "q:\n  %13 = sub i32 %12, %2\n  br label %join\n"
         "join:\n  %6 = phi i32 [%5, %p], [%13, %q]\n  %7 = phi i32 [%2, %p], [%12, %q]\n"
         "  %8 = sub i32 %6, %7\n  ret %8\n",
         4},
        {"a PHI of the block read in it keeps the block",
         "  br %1, label %x, label %q\nx:\n  br %11, label %p1, label %p2\n"
         "p1:\n  br label %p\np2:\n  br label %p\n"
         "p:\n  %5 = phi i32 [%2, %p1], [%12, %p2]\n  %9 = add i32 %5, %5\n  br label %join\n"
         "q:\n  br label %join\n"
         "join:\n  %6 = phi i32 [%9, %p], [%12, %q]\n  ret %6\n",
         5},
    };
    for (const join_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Bit 0 of `conds` is C1 and bit 1 is C2, so every branch is taken both ways and a wrong
        // PHI input shows on at least one path. The text is built and loaded anew each time
        // because the conditions are constants in it and the pass changes the shader.
        for (int conds = 0; conds < 4; ++conds) {
            const std::string text = join_function(c.body, conds & 1, conds & 2);
            std::string messages;
            cmpbep_shader *shader = kir_load(text, &messages);
            ASSERT_TRUE(shader) << messages;
            const uint64_t before = evaluate(shader);
            ASSERT_NE(before, ~0ull);
            ASSERT_EQ(run(shader, &cmpbep_pass_optimize_basic_block_joins), 1);
            cmpbep_function *f = main_function(shader);
            EXPECT_EQ(ir_verify(f), "") << conds;
            // The expected count is the same for all four settings: the pass is not expected to
            // drop an arm because its condition is constant.
            EXPECT_EQ(block_sizes(f).size(), c.blocks) << conds;
            EXPECT_EQ(evaluate(shader), before) << conds;
            cmpbep_shader_destroy(shader);
        }
    }
}

TEST(optimize_basic_block_joins, allocation_failures_fail_the_pass)
{
    // Block p has both a PHI whose inputs must spread over p1 and p2 and an add that must move out
    // of it, so both kinds of rewriting come up in one run.
    const std::string text = join_function(
        "  br %1, label %x, label %q\nx:\n  br %11, label %p1, label %p2\n"
        "p1:\n  %3 = add i32 %2, %2\n  br label %p\np2:\n  br label %p\n"
        "p:\n  %5 = phi i32 [%3, %p1], [%12, %p2]\n  %9 = add i32 %2, %12\n  br label %join\n"
        "q:\n  br label %join\njoin:\n  %6 = phi i32 [%5, %p], [%12, %q]\n  %7 = phi i32 [%9, %p], [%2, %q]\n"
        "  %8 = sub i32 %6, %7\n  ret %8\n",
        true, false);
    // The callback adds a check that the function still verifies, beyond the pass reporting the
    // failure.
    expect_allocation_failures_fail_the_pass(text, &cmpbep_pass_optimize_basic_block_joins, [](cmpbep_shader *s) {
        EXPECT_EQ(ir_verify(main_function(s)), "");
    });
}
