/* Function inlining: entry points end up calling nothing inlinable, bodies
 * keep their control flow and values, noinline calls stay (and, for CL,
 * everything below them), unreached functions leave the module, and a call
 * cycle is refused with a message instead of copying until memory runs out. */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../../tests/irtext_test_util.h"
#include "pass_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

const char header_gles[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n"
                           "!context { backend = gles, optimization_level = 2 }\n";
const char header_cl[] = "!target { kind = compute_shader, hw_rev = 0x130000 }\n"
                         "!context { backend = cl, optimization_level = 2 }\n";

/* Loads the text, lets the test edit the shader, runs the pass with a log
 * and verifies every function left. */
struct inline_run {
    cmpbep_shader *shader = nullptr;
    int result = 0;
    uint32_t errors = 0;
    std::string log;
    std::string after;

    explicit inline_run(const std::string &text, const std::function<void(cmpbep_shader *)> &edit = nullptr)
    {
        std::string messages;
        shader = kir_load(text, &messages);
        EXPECT_TRUE(shader) << messages << "\n" << text;
        if (!shader)
            return;
        if (edit)
            edit(shader);
        run();
    }
    int run()
    {
        cmpbep_log log_record;
        EXPECT_TRUE(cmpbep_log_init(&log_record, shader->arena, nullptr, nullptr, 0));
        shader->log = &log_record;
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        result = cmpbep_pass_run(&ctx, &cmpbep_pass_inline_functions);
        log = log_record.text ? log_record.text : "";
        errors = cmpbep_log_error_count(&log_record);
        shader->log = nullptr;
        for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
            EXPECT_EQ(ir_verify(c->function), "") << c->function->name;
        after = kir_print(shader);
        return result;
    }
    ~inline_run() { cmpbep_shader_destroy(shader); }

    std::vector<std::string> functions() const
    {
        std::vector<std::string> names;
        for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
            names.push_back(c->function->name);
        return names;
    }
    cmpbep_function *function(const char *name) const { return cmpbep_function_find(shader, name); }
};

uint32_t count_ops(cmpbep_function *f, cmpbe_op op)
{
    uint32_t n = 0;
    cmpbep_block_iter blocks;
    cmpbep_block_iter_begin(f, &blocks);
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks))
        for (cmpbep_node *q = b->head; q; q = q->next)
            n += q->op == op;
    return n;
}

} // namespace

/* main -> a -> b -> c: parameters, two results, a conditional jump in c,
 * a result nobody reads. */
const char chain[] = "define i32 @c(i32) {\n"
                     "entry:\n"
                     "  %1 = getparam i32 0\n"
                     "  %2 = constant i32 5\n"
                     "  %3 = icmp _slt b32 %1, %2\n"
                     "  br %3, label %small, label %join\n"
                     "small:\n"
                     "  %4 = constant i32 1000\n"
                     "  %5 = add i32 %1, %4\n"
                     "  br label %join\n"
                     "join:\n"
                     "  %6 = phi i32 [%1, %entry], [%5, %small]\n"
                     "  ret %6\n"
                     "}\n"
                     "define {i32, i32} @b(i32) {\n"
                     "entry:\n"
                     "  %1 = getparam i32 0\n"
                     "  %2 = call @c %1\n"
                     "  %3 = getresult i32 %2, 0\n"
                     "  %4 = mul i32 %3, %1\n"
                     "  ret %3, %4\n"
                     "}\n"
                     "define i32 @a(i32, i32) {\n"
                     "entry:\n"
                     "  %1 = getparam i32 1\n"
                     "  %2 = call @b %1\n"
                     "  %3 = getresult i32 %2, 1\n"
                     "  ret %3\n"
                     "}\n"
                     "define i32 @unused() {\n"
                     "entry:\n"
                     "  %1 = constant i32 9\n"
                     "  ret %1\n"
                     "}\n"
                     "define i32 @main(i32) entrypoint {\n"
                     "entry:\n"
                     "  %1 = getparam i32 0\n"
                     "  %2 = constant i32 3\n"
                     "  %3 = call @a %2, %1\n"
                     "  %4 = getresult i32 %3, 0\n"
                     "  %5 = call @unused\n"
                     "  control_dep %5\n"
                     "  %6 = add i32 %4, %1\n"
                     "  ret %6\n"
                     "}\n";

TEST(inline_functions, a_call_chain_ends_in_one_self_contained_entry_point)
{
    inline_run run(std::string(header_gles) + chain);
    ASSERT_EQ(run.result, 1) << run.log;
    cmpbep_function *main = run.function("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(count_ops(main, CMPBE_OP_CALL), 0u) << run.after;
    EXPECT_EQ(count_ops(main, CMPBE_OP_GETRESULT), 0u) << run.after;
    EXPECT_EQ(count_ops(main, CMPBE_OP_GETPARAM), 1u) << run.after; /* main's own */
    EXPECT_EQ(count_ops(main, CMPBE_OP_RET), 1u) << run.after;      /* the callees' RETs are gone */
    /* The unread result's body is gone as well. */
    EXPECT_EQ(run.after.find("constant i32 9"), std::string::npos) << run.after;
    /* Every other function left the module: nothing reaches them. */
    EXPECT_EQ(run.functions(), std::vector<std::string>{"main"});

    /* c's conditional jump still goes to the adding block when the
     * comparison holds; its PHI takes the sum from there. */
    cmpbep_block *brd = nullptr;
    cmpbep_block_iter blocks;
    cmpbep_block_iter_begin(main, &blocks);
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks))
        if (b->term_kind == CMPBE_TERM_KIND_JUMP && cmpbep_block_terminator_value(b))
            brd = b;
    ASSERT_TRUE(brd) << run.after;
    EXPECT_EQ(cmpbep_block_terminator_value(brd)->op, CMPBE_OP_ICMP);
    cmpbep_block *taken = nullptr, *other = nullptr;
    for (cmpbep_graph_edge *e = brd->succs; e; e = e->next_from)
        (reinterpret_cast<cmpbep_cf_edge *>(e)->attribute ? taken : other) = cmpbep_cf_edge_to(e);
    ASSERT_TRUE(taken && other);
    EXPECT_EQ(count_ops(main, CMPBE_OP_ADD), 2u);
    bool taken_adds = false;
    for (cmpbep_node *q = taken->head; q; q = q->next)
        taken_adds |= q->op == CMPBE_OP_ADD;
    EXPECT_TRUE(taken_adds) << run.after;

    /* The GETPARAM placeholders were replaced by the arguments: the callee
     * compares main's parameter (a's second argument), never an UNDEF. */
    EXPECT_EQ(count_ops(main, CMPBE_OP_UNDEF), 0u) << run.after;
    EXPECT_EQ(cmpbep_node_get_operand(cmpbep_block_terminator_value(brd), 0), main->getparams[0]);
}

TEST(inline_functions, noinline_calls_stay_and_cl_propagates_below_them)
{
    /* helper is called from a noinline function and from main directly. */
    const std::string body = "define i32 @helper(i32) {\n"
                             "entry:\n"
                             "  %1 = getparam i32 0\n"
                             "  ret %1\n"
                             "}\n"
                             "define i32 @slow(i32) noinline {\n"
                             "entry:\n"
                             "  %1 = getparam i32 0\n"
                             "  %2 = call @helper %1\n"
                             "  %3 = getresult i32 %2, 0\n"
                             "  ret %3\n"
                             "}\n"
                             "define i32 @kept(i32) {\n"
                             "entry:\n"
                             "  %1 = getparam i32 0\n"
                             "  ret %1\n"
                             "}\n"
                             "define i32 @main(i32) entrypoint {\n"
                             "entry:\n"
                             "  %1 = getparam i32 0\n"
                             "  %2 = call @slow %1\n"
                             "  %3 = getresult i32 %2, 0\n"
                             "  %4 = call noinline @kept %3\n"
                             "  %5 = getresult i32 %4, 0\n"
                             "  ret %5\n"
                             "}\n";
    struct language_case {
        const char *header;
        bool propagated; /* the call inside slow is marked don't-inline */
    };
    for (const language_case &c : {language_case{header_gles, false}, language_case{header_cl, true}}) {
        inline_run run(c.header + body);
        ASSERT_EQ(run.result, 1) << run.log;
        cmpbep_function *main = run.function("main");
        EXPECT_EQ(count_ops(main, CMPBE_OP_CALL), 2u) << run.after;
        /* slow and kept stay reachable and in the module, and so does
         * helper through slow (only entry points are rewritten). */
        std::vector<std::string> names = run.functions();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"helper", "kept", "main", "slow"})) << run.after;
        cmpbep_function *slow = run.function("slow");
        cmpbep_node *inner = nullptr;
        for (cmpbep_node *q = slow->cfg->entry->head; q; q = q->next)
            if (q->op == CMPBE_OP_CALL)
                inner = q;
        ASSERT_TRUE(inner);
        EXPECT_EQ((inner->flags & CMPBEP_NODE_NO_INLINE) != 0, c.propagated) << c.header;
    }
}

TEST(inline_functions, a_call_cycle_is_refused_with_a_message)
{
    /* IR text cannot name a function before its definition, so the cycle
     * (main -> a -> b -> a) is closed after loading. */
    const std::string text = std::string(header_gles) +
                             "define void @b() {\nentry:\n  ret\n}\n"
                             "define void @a() {\nentry:\n  %1 = call @b\n  control_dep %1\n  ret\n}\n"
                             "define void @main() entrypoint {\nentry:\n  %1 = call @a\n  control_dep %1\n  ret\n}\n";
    cmpbep_function *a = nullptr;
    inline_run run(text, [&](cmpbep_shader *shader) {
        a = cmpbep_function_find(shader, "a");
        cmpbep_function *b = cmpbep_function_find(shader, "b");
        cmpbep_node *back = cmpbep_node_new_call(shader, b->cfg->entry, a, 0, nullptr);
        ASSERT_TRUE(back);
        cmpbep_node_schedule_in_block(back, b->cfg->entry);
    });
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.log.find("recursive call to function 'a' cannot be inlined"), std::string::npos) << run.log;
    EXPECT_EQ(run.errors, 1u);
    /* Refused before anything was rewritten. */
    EXPECT_EQ(count_ops(run.function("main"), CMPBE_OP_CALL), 1u);

    /* The same cycle behind a noinline call is no obstacle: that call stays. */
    a->no_inline = 1;
    EXPECT_EQ(run.run(), 1) << run.log;
    EXPECT_EQ(count_ops(run.function("main"), CMPBE_OP_CALL), 1u);
}

TEST(inline_functions, last_call_frees_the_body_and_the_function_stays_without_the_stage_flag)
{
    const std::string text = std::string(header_gles) +
                             "define i32 @f() {\nentry:\n  %1 = constant i32 4\n  ret %1\n}\n"
                             "define i32 @main() entrypoint {\nentry:\n  %1 = call @f\n"
                             "  %2 = getresult i32 %1, 0\n  %3 = call @f\n  %4 = getresult i32 %3, 0\n"
                             "  %5 = add i32 %2, %4\n  ret %5\n}\n";
    for (uint32_t drop : {1u, 0u}) {
        cmpbep_function *f = nullptr, *main = nullptr;
        inline_run run(text, [&](cmpbep_shader *shader) {
            shader->desc->entry_point = drop;
            f = cmpbep_function_find(shader, "f");
            main = cmpbep_function_find(shader, "main");
        });
        ASSERT_EQ(run.result, 1) << run.log;
        EXPECT_EQ(f->call_count, 0u);
        EXPECT_EQ(count_ops(f, CMPBE_OP_CONSTANT), 0u); /* both copies made, then the body freed */
        EXPECT_EQ(count_ops(main, CMPBE_OP_CONSTANT), 2u);
        const std::vector<std::string> names = run.functions();
        EXPECT_EQ(std::count(names.begin(), names.end(), "f"), drop ? 0 : 1);
    }
}

TEST(inline_functions, every_allocation_failure_fails_the_pass)
{
    expect_allocation_failures_fail_the_pass(std::string(header_gles) + chain, &cmpbep_pass_inline_functions);
}
