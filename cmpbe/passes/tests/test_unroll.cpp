/* Loop unrolling: the decision's size model against a table, the uniform
 * test of the size model, the shapes of the unroller as fixtures with
 * golden prints (run with constant_fold_blocks after it, as the pipeline
 * does) and a seeded differential over random counted loops with memory
 * accesses, run on the evaluator with a memory model before and after the
 * pipeline's constant-evaluation passes. */
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>
#include <string>

#include "../../tests/cmpbe_random_cfg.h"
#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "eval_memory.h"
#include "pass_test_util.h"

namespace {

/* What `main` returns and leaves in memory for the parameter. */
std::string eval_main(cmpbep_shader *shader, int32_t param) { return eval_with_memory(shader, param); }

/* Runs the passes in order; 1 when each succeeded and left every function
 * sound. */
int run_passes(cmpbep_shader *shader, std::initializer_list<const cmpbe_pass_desc *> passes)
{
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    for (const cmpbe_pass_desc *p : passes) {
        if (cmpbep_pass_run(&ctx, p) != 1)
            return 0;
        for (cmpbep_function_cell *c = ctx.module->functions; c; c = c->next)
            if (!ir_verify(c->function).empty()) {
                ADD_FAILURE() << p->name << ": " << ir_verify(c->function);
                return 0;
            }
    }
    return 1;
}

} // namespace

TEST(loop_unroll, decisions)
{
    struct decision_case {
        uint32_t j, ak, o, t;
        int has_exiting, exiting_is_latch, latch_counted;
        uint32_t shape;
    };
    const decision_case cases[] = {
        {500, 0, 0, 2, 0, 0, 0, CMPBEP_UNROLL_FULL}, /* two back edges or fewer: always whole */
        {10, 0, 0, 7, 1, 1, 1, CMPBEP_UNROLL_FULL},  /* L = 1: 8 rounds of 10 nodes */
        {10, 0, 0, 8, 1, 1, 1, CMPBEP_UNROLL_BY_TWO_PEELED},
        {10, 0, 0, 9, 1, 1, 1, CMPBEP_UNROLL_BY_TWO},
        {2, 1, 0, 15, 1, 1, 1, CMPBEP_UNROLL_FULL}, /* L = 0.5: L * 16 = 8 exactly */
        {2, 1, 0, 16, 1, 1, 1, CMPBEP_UNROLL_BY_TWO_PEELED},
        {3, 1, 1, 13, 1, 1, 1, CMPBEP_UNROLL_FULL}, /* L = 1 - 1/3 - 1/9 = 0.5555556f: 7.78 */
        {3, 1, 1, 14, 1, 1, 1, CMPBEP_UNROLL_BY_TWO_PEELED},
        {136, 68, 0, 3, 1, 1, 1, CMPBEP_UNROLL_FULL}, /* j * L = 68 exactly */
        {138, 69, 0, 3, 1, 1, 1, CMPBEP_UNROLL_SKIP}, /* 69: too large, and t = 3 */
        {100, 0, 0, 9, 0, 0, 0, CMPBEP_UNROLL_SKIP},   /* no single exiting block */
        {341, 0, 0, 9, 1, 1, 1, CMPBEP_UNROLL_SKIP},   /* past the counted latch's 340 and 68 */
        {60, 0, 0, 9, 1, 1, 0, CMPBEP_UNROLL_BY_TWO},  /* latch test, ten rounds: the second copy leaves */
        {60, 0, 0, 8, 1, 1, 0, CMPBEP_UNROLL_SKIP},    /* latch test, nine rounds: would need a peel */
        {60, 0, 0, 8, 1, 0, 0, CMPBEP_UNROLL_BY_TWO},  /* header test, nine header runs: the first copy leaves */
        {60, 0, 0, 9, 1, 0, 0, CMPBEP_UNROLL_SKIP},
        {60, 0, 0, 8, 1, 0, 1, CMPBEP_UNROLL_BY_TWO},  /* counted latch but another exiting block */
        {70, 0, 0, 8, 1, 0, 0, CMPBEP_UNROLL_SKIP},    /* j * L = 70 */
        {70, 0, 35, 12, 1, 0, 0, CMPBEP_UNROLL_BY_TWO}, /* L = 0.75: 52.5 */
        {10, 0, 10, 6552, 1, 0, 0, CMPBEP_UNROLL_FULL}, /* L = 0: 65,530 nodes... */
        {10, 0, 10, 6553, 0, 0, 0, CMPBEP_UNROLL_SKIP}, /* ...and no more */
        {1000, 0, 1000, 2, 0, 0, 0, CMPBEP_UNROLL_FULL},
    };
    for (const decision_case &c : cases)
        EXPECT_EQ(cmpbep_unroll_decide(c.j, c.ak, c.o, c.t, c.has_exiting, c.exiting_is_latch, c.latch_counted),
                  c.shape)
            << c.j << " " << c.ak << " " << c.o << " " << c.t;
}

/* Uniform values of the size model: loads from a symbol that allows
 * reading memory through uniforms, at uniform offsets, arithmetic on them
 * and on the marked PHI; a symbol with "disallow_rmu" set, another PHI and
 * a plain load vary. */
TEST(loop_unroll, uniform_values)
{
    const std::string text =
        "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
        "@a = addrspace(_uniform), size(16), align(16), attribs = { @disallow_rmu = 0 }\n"
        "@b = addrspace(_uniform), size(16), align(16), attribs = { @disallow_rmu = 1 }\n"
        "@c = addrspace(_uniform), size(16), align(16)\n"
        "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant i32 1\n"
        "  %3 = buffer_of p32 addrspace(_uniform) @a\n  %4 = buffer_of p32 addrspace(_uniform) @b\n"
        "  %5 = buffer_of p32 addrspace(_uniform) @c\n  br label %head\n"
        "head:\n  %6 = phi i32 [%2, %entry], [%7, %head]\n  %8 = phi i32 [%1, %entry], [%9, %head]\n"
        "  %10 = ld_uniform i32 %3\n  %11 = ld_uniform i32 %4\n  %12 = ld_uniform i32 %5\n"
        "  %13 = add i32 %10, %6\n  %14 = add i32 %11, %6\n  %9 = add i32 %8, %2\n  %15 = add i32 %13, %12\n"
        "  %7 = add i32 %6, %2\n  %16 = icmp _slt b32 %7, %2\n  br %16, label %head, label %out\n"
        "out:\n  ret %15\n}\n";
    std::string messages;
    cmpbep_shader *s = kir_load(text, &messages);
    ASSERT_TRUE(s) << messages;
    cmpbep_function *f = s->module->functions->function;
    cmpbep_block_iter it;
    const std::string printed = kir_print(s);
    const uint32_t mark = cmpbep_graph_new_mark(f->nodes), varying = cmpbep_graph_new_mark(f->nodes);
    ASSERT_NE(varying, CMPBEP_GRAPH_MARK_NONE);
    std::vector<cmpbep_node *> loads, phis;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it)) {
        if (!b->phis)
            continue;
        for (cmpbep_node *n = b->head; n; n = n->next)
            if (n->op == CMPBE_OP_LD_UNIFORM)
                loads.push_back(n);
            else if (n->op == CMPBE_OP_PHI)
                phis.push_back(n);
    }
    ASSERT_EQ(loads.size(), 3u) << printed;
    /* The counter PHI is the one that starts at a constant. */
    cmpbep_node *counter = nullptr;
    for (cmpbep_node *p : phis)
        for (cmpbep_graph_edge *e = p->operands; e; e = e->next_to)
            if (cmpbep_edge_from(e)->op == CMPBE_OP_CONSTANT)
                counter = p;
    ASSERT_TRUE(counter) << printed;
    cmpbep_graph_set_mark(&counter->hdr, mark);
    int uniform_loads = 0;
    for (cmpbep_node *l : loads)
        uniform_loads += cmpbep_node_uniform_in_loop(l, mark, varying);
    EXPECT_EQ(uniform_loads, 2); /* @a and @c; @b disallows */
    for (cmpbep_node *p : phis)
        EXPECT_EQ(cmpbep_node_uniform_in_loop(p, mark, varying), p == counter);
    cmpbep_graph_release_mark(f->nodes, varying);
    cmpbep_graph_release_mark(f->nodes, mark);
    cmpbep_shader_destroy(s);
}

/* Each shape of the unroller as a fixture: the print after loop_unroll and
 * constant_fold_blocks is the golden one, loads back, and the function
 * returns what it did before for a few parameters. */
TEST(loop_unroll, fixtures_match_their_golden_prints)
{
    struct fixture_case {
        const char *name;
        bool unrolled;        /* the print changed */
        size_t branches_left; /* "br %" after folding */
    };
    const fixture_case cases[] = {
        {"unroll_header_t4", true, 0},
        {"unroll_latch_t3", true, 0},
        {"unroll_header_step2", true, 0},
        {"unroll_latch_other_add", false, 1},
        {"unroll_uniform_exit", false, 1},
        {"unroll_simulation_budget", false, 1},
        {"unroll_by_two_peeled", true, 1},
        {"unroll_by_two", true, 1},
        {"unroll_large_t3", false, 1},
        {"unroll_third_predecessor", false, 2},
        {"unroll_nested", true, 1},
        {"unroll_huge_count", true, 1},
        {"unroll_two_exits", true, 4},
        {"unroll_two_exits_simulated", false, 2},
    };
    for (const fixture_case &c : cases) {
        std::string messages;
        const std::string path = std::string("passes/tests/fixtures/") + c.name + ".kir";
        cmpbep_shader *shader = kir_load_file(path, &messages);
        ASSERT_TRUE(shader) << c.name << ": " << messages;
        std::string want[3];
        const int32_t params[3] = {3, -5, 0};
        for (int i = 0; i < 3; ++i)
            want[i] = eval_main(shader, params[i]);
        cmpbep_shader *folded_only = kir_load_file(path, &messages);
        ASSERT_TRUE(folded_only);
        ASSERT_TRUE(run_passes(folded_only, {&cmpbep_pass_constant_fold_blocks}));
        ASSERT_TRUE(run_passes(shader, {&cmpbep_pass_loop_unroll, &cmpbep_pass_constant_fold_blocks})) << c.name;
        const std::string printed = kir_print(shader);
        EXPECT_EQ(printed != kir_print(folded_only), c.unrolled) << c.name << "\n" << printed;
        EXPECT_EQ(count_of(printed, "br %"), c.branches_left) << c.name << "\n" << printed;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(eval_main(shader, params[i]), want[i]) << c.name << " " << params[i];
        EXPECT_TRUE(kir_matches_golden(printed, std::string("passes/tests/fixtures/") + c.name + ".golden.kir"));
        cmpbep_shader *again = kir_load(printed, &messages);
        EXPECT_TRUE(again) << c.name << ": " << messages << "\n" << printed;
        cmpbep_shader_destroy(again);
        cmpbep_shader_destroy(folded_only);
        cmpbep_shader_destroy(shader);
    }
}

TEST(loop_unroll, allocation_failures_fail_the_pass)
{
    std::string text;
    ASSERT_TRUE(kir_read_file(kir_source_path("passes/tests/fixtures/unroll_by_two_peeled.kir"), &text));
    expect_allocation_failures_fail_the_pass(text, &cmpbep_pass_loop_unroll);
}

namespace {

/* The memory a random loop uses: a local array of four words the entry
 * fills (with constants, or one word from the parameter) and the loop
 * reads at counter & 3, a store to the array in the loop, and the words of
 * a global buffer "out" the loop writes. */
struct loop_memory {
    bool used = false;
    bool constant_fill = false;
    enum { NO_STORE, VALUE_AFTER_LOAD, CONSTANT_BEFORE_LOAD, CONSTANT_AFTER_LOAD } store = NO_STORE;
    bool out = false;
    bool header_store = false; /* header tests: a store before the test */
    bool arm_store = false;    /* a store in the body's branch arm */
};

/* The memory accesses of one block, each pinned after the one before. */
struct access_chain {
    std::string text;
    int last = -1;
    void add(int id, const std::string &line)
    {
        text += "  %" + std::to_string(id) + " = " + line + "\n    control_dep %" + std::to_string(id);
        if (last >= 0)
            text += ": %" + std::to_string(last);
        text += "\n";
        last = id;
    }
};

/* The address of word `index` (an i32 node) of the local array. */
std::string local_word(int first, const std::string &index)
{
    const std::string a = std::to_string(first), b = std::to_string(first + 1);
    return "  %" + a + " = and i32 " + index + ", %33\n  %" + b + " = mul i32 %" + a + ", %34\n  %" +
           std::to_string(first + 2) + " = add p32 addrspace(_thread_local) %30, %" + b + "\n";
}

/* The block that computes %9 from %8: with memory, a load of word
 * counter & 3 added in (%46) and the stores after. */
std::string loop_work(const loop_memory &m, const std::string &op2)
{
    if (!m.used)
        return "  %9 = " + op2 + " i32 %8, %11\n";
    access_chain c;
    std::string t = local_word(40, "%5");
    if (m.store == loop_memory::CONSTANT_BEFORE_LOAD)
        c.add(49, "store align(4) void %37, %36");
    c.add(45, "load align(4) i32 %42");
    t += c.text + "  %46 = add i32 %8, %45\n  %9 = " + op2 + " i32 %46, %11\n";
    c.text.clear(); /* the chain goes on after the load */
    if (m.store == loop_memory::VALUE_AFTER_LOAD) {
        t += "  %47 = add i32 %5, %19\n" + local_word(50, "%47");
        c.add(53, "store align(4) void %52, %9");
    } else if (m.store == loop_memory::CONSTANT_AFTER_LOAD) {
        c.add(53, "store align(4) void %37, %36");
    }
    if (m.out) {
        t += "  %54 = zext <1 x i64> %41\n  %55 = add p64 addrspace(_global) %31, %54\n";
        c.add(56, "store align(4) void %55, %9");
    }
    return t + c.text;
}

/* A random counted loop: a counter from `init` by `step` against `limit`,
 * tested in the header (leaving when sge/uge, or staying while slt/ult)
 * or at the latch on counter + 1 (going back while slt/ult, or leaving on
 * eq; the + 1 the counter's own step or a separate ADD), with two more
 * PHIs the body updates from the parameter, a branch or a second exit in
 * the body for some seeds, memory accesses for most, and the result read
 * after the loop. */
std::string random_loop(std::mt19937 &rng)
{
    const int init = (int)(rng() % 29) - 8, limit = (int)(rng() % 29) - 8, step = 1 + (int)(rng() % 4);
    const bool latch = rng() % 2;
    const bool branch = !latch && rng() % 3 == 0;
    /* A second exit at the end of the body, on the value it computed. */
    const bool two_exits = !latch && !branch && rng() % 3 == 0;
    /* The latch tests counter + 1 while the counter steps by another ADD. */
    const bool other_add = latch && rng() % 3 == 0;
    static const char *const header_codes[] = {"_sge", "_uge", "_slt", "_ult"};
    static const char *const latch_codes[] = {"_slt", "_ult", "_eq"};
    const char *code = latch ? latch_codes[rng() % 3] : header_codes[rng() % 4];
    const bool leave_on_true = latch ? strcmp(code, "_eq") == 0 : code[2] == 'g';
    static const char *const ops[] = {"add", "mul", "sub", "xor"};
    const char *op1 = ops[rng() % 4], *op2 = ops[rng() % 3];
    loop_memory m;
    m.used = rng() % 4 != 0;
    m.constant_fill = rng() % 2;
    m.store = static_cast<decltype(m.store)>(rng() % 4);
    m.out = rng() % 2;
    m.header_store = m.used && !latch && rng() % 2;
    m.arm_store = m.used && branch && rng() % 2;
    std::string t = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";
    if (m.used)
        t += "@out = addrspace(_global), size(16), align(16)\n";
    t += "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
         "  %2 = constant i32 " + std::to_string(init) + "\n"
         "  %3 = constant i32 " + std::to_string(latch && rng() % 2 ? 1 : step) + "\n"
         "  %4 = constant i32 " + std::to_string(limit) + "\n"
         "  %20 = constant i32 3\n  %19 = constant i32 1\n";
    if (m.used) {
        t += "  %30 = alloca p32 addrspace(_thread_local) 16, 4\n  %31 = addr_of p64 addrspace(_global) @out\n"
             "  %33 = constant i32 3\n  %34 = constant i32 4\n  %35 = constant i32 8\n"
             "  %36 = constant i32 " + std::to_string((int)(rng() % 200) - 100) + "\n"
             "  %37 = add p32 addrspace(_thread_local) %30, %35\n";
        access_chain c;
        for (int k = 0; k < 4; ++k) {
            const int id = 100 + 3 * k;
            std::string address = "%30";
            if (k) {
                t += "  %" + std::to_string(id) + " = constant i32 " + std::to_string(4 * k) + "\n  %" +
                     std::to_string(id + 1) + " = add p32 addrspace(_thread_local) %30, %" + std::to_string(id) + "\n";
                address = "%" + std::to_string(id + 1);
            }
            std::string value = "%1";
            if (m.constant_fill || k != 1) {
                t += "  %" + std::to_string(id + 2) + "0 = constant i32 " + std::to_string((int)(rng() % 50)) + "\n";
                value = "%" + std::to_string(id + 2) + "0";
            }
            c.add(200 + k, "store align(4) void " + address + ", " + value);
        }
        t += c.text;
    }
    t += "  br label %head\n";
    const std::string back = latch ? "head" : branch ? "join" : "body";
    t += "head:\n  %5 = phi i32 [%2, %entry], [%7, %" + back + "]\n"
         "  %6 = phi i32 [%1, %entry], [%9, %" + back + "]\n"
         "  %11 = phi i32 [%20, %entry], [%12, %" + back + "]\n";
    const std::string work = std::string("  %8 = ") + op1 + " i32 %6, %5\n" + loop_work(m, op2);
    const std::string body = work + "  %12 = add i32 %11, %1\n  %7 = add i32 %5, %3\n";
    if (m.header_store) {
        access_chain c;
        c.add(74, "store align(4) void %73, %6");
        t += "  %70 = and i32 %5, %33\n  %71 = mul i32 %70, %34\n  %72 = zext <1 x i64> %71\n"
             "  %73 = add p64 addrspace(_global) %31, %72\n" + c.text;
    }
    if (latch) {
        t += body + (other_add ? "  %18 = add i32 %5, %19\n  %10 = icmp " : "  %10 = icmp ") + code +
             (other_add ? " b32 %18, %4\n" : " b32 %7, %4\n");
        t += leave_on_true ? "  br %10, label %out, label %head\n" : "  br %10, label %head, label %out\n";
    } else {
        t += std::string("  %10 = icmp ") + code + " b32 %5, %4\n";
        t += leave_on_true ? "  br %10, label %out, label %body\n" : "  br %10, label %body, label %out\n";
        if (branch) {
            std::string joined = body;
            joined.replace(joined.find("%8 = ") + 5 + strlen(op1) + 5, 2, "%15");
            t += "body:\n  %13 = icmp _eq b32 %5, %20\n  br %13, label %arm, label %join\n" +
                 std::string("arm:\n  %14 = mul i32 %6, %20\n") +
                 (m.arm_store ? "  %75 = store align(4) void %30, %14\n    control_dep %75\n" : "") +
                 "  br label %join\n"
                 "join:\n  %15 = phi i32 [%6, %body], [%14, %arm]\n" + joined + "  br label %head\n";
        } else if (two_exits) {
            t += "body:\n" + body + "  %76 = and i32 %9, %20\n  %77 = icmp _eq b32 %76, %19\n"
                 "  br %77, label %out, label %head\n";
        } else {
            t += "body:\n" + body + "  br label %head\n";
        }
    }
    t += std::string("out:\n  %16 = phi i32 [%6, %head]") + (two_exits ? ", [%9, %body]" : "") +
         "\n  %17 = add i32 %16, %11\n";
    if (m.used) {
        access_chain c;
        c.add(63, "load align(4) i32 %62");
        t += local_word(60, "%1") + c.text + "  %64 = add i32 %17, %63\n  ret %64\n}\n";
    } else {
        t += "  ret %17\n}\n";
    }
    return t;
}

} // namespace

/* Random counted loops give the same results, and leave the same bytes in
 * memory, before and after the pipeline's constant-evaluation passes:
 * alloca2const, constant_fold_blocks, loop_unroll, constant_fold_blocks. */
TEST(loop_unroll, differential_on_counted_loops)
{
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    const char *sweep = getenv("ZUNO_UNROLL_SWEEP");
    const uint32_t rounds = 200u * (sweep && atoi(sweep) > 0 ? (uint32_t)atoi(sweep) : 1u);
    uint32_t unrolled = 0, unrolled_with_memory = 0, writes_out = 0;
    for (uint32_t round = 0; round < rounds; ++round) {
        const std::string text = random_loop(rng);
        std::string messages;
        cmpbep_shader *shader = kir_load(text, &messages);
        ASSERT_TRUE(shader) << messages << "\n" << text;
        const int32_t params[2] = {(int32_t)(rng() % 9) - 4, 5};
        std::string want[2];
        for (int i = 0; i < 2; ++i) {
            want[i] = eval_main(shader, params[i]);
            ASSERT_EQ(want[i].find("fault"), std::string::npos) << "seed " << seed << " round " << round << "\n"
                                                                << text;
        }
        /* Unrolled: the print differs from that of the passes without
         * loop_unroll. */
        cmpbep_shader *not_unrolled = kir_load(text, &messages);
        ASSERT_TRUE(not_unrolled);
        ASSERT_TRUE(run_passes(not_unrolled, {&cmpbep_pass_alloca2const, &cmpbep_pass_constant_fold_blocks,
                                              &cmpbep_pass_constant_fold_blocks}));
        const std::string folded = kir_print(not_unrolled);
        cmpbep_shader_destroy(not_unrolled);
        ASSERT_TRUE(run_passes(shader, {&cmpbep_pass_alloca2const, &cmpbep_pass_constant_fold_blocks,
                                        &cmpbep_pass_loop_unroll, &cmpbep_pass_constant_fold_blocks}))
            << "seed " << seed << " round " << round << "\n" << text;
        const std::string after = kir_print(shader);
        const bool changed = after != folded;
        unrolled += changed;
        unrolled_with_memory += changed && text.find("store") != std::string::npos;
        writes_out += want[0].find(" out ") != std::string::npos;
        for (int i = 0; i < 2; ++i) {
            if (want[i] == "unfinished")
                continue; /* a loop that does not end within the budget */
            ASSERT_EQ(eval_main(shader, params[i]), want[i])
                << "seed " << seed << " round " << round << " param " << params[i] << "\n" << text << "\n" << after;
        }
        cmpbep_shader_destroy(shader);
    }
    EXPECT_GT(unrolled, rounds / 5);
    EXPECT_GT(unrolled_with_memory, rounds / 10);
    EXPECT_GT(writes_out, rounds / 8);
}
