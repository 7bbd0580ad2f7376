/* The optimisation passes against the reference interpreter: seeded random
 * functions (diamonds, counted and nested loops, breaks and early returns,
 * conditional discards, allocas, runs of loads and stores of flat memory,
 * bit, shift and compare ops, MUXes, repeated and unread values) go
 * through the passes in pipeline order, the IR verifier after each; after
 * each pass three parameter sets run with every branch following its
 * condition and must give what the generated function gave: the output
 * written in order, the returned value, the final bytes of flat memory and
 * whether the run was discarded. Runs of the original that read an
 * undefined byte are not compared; a byte the original leaves undefined
 * matches anything.
 *
 * A planted wrong rule after each pass (a MUX with its sides swapped, two
 * unequal nodes merged, a needed store dropped, ...) must be caught within
 * the seeds. ZUNO_TEST_SEED starts the seeds elsewhere; ZUNO_PASSES_SWEEP=<factor>
 * multiplies them (ctest -L sweep with the ZUNO_PASSES_SWEEP build option). */
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "ir_interpreter.h"
#include "ir_random_function.h"

namespace {

/* The passes in the order the pipeline segments run them; the first two
 * put the function into the shape the others expect. */
const char *const chain[] = {"legalize_cfg",     "split_blocks",
                             "mem2reg",          "split_vector_combine",
                             "optimize_basic_block_sequences",
                             "optimize_basic_block_joins",
                             "cse_nodes",        "remove_undefs",
                             "conditional_select", "control_dep_calc",
                             "ls_merge",         "remove_dead_code"};
constexpr size_t chain_length = sizeof(chain) / sizeof(chain[0]);

uint32_t env_number(const char *name, uint32_t otherwise)
{
    const char *s = getenv(name);
    return s && *s ? (uint32_t)strtoul(s, nullptr, 0) : otherwise;
}

std::vector<cmpbep_node *> nodes_of(cmpbep_function *f)
{
    std::vector<cmpbep_node *> all;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        for (cmpbep_node *n = b->head; n; n = n->next)
            all.push_back(n);
    return all;
}

/* A wrong rule planted after a pass: edits the function, true when it found
 * something to edit. `fresh` holds the nodes the pass made. */
using planted_rule = std::function<bool(cmpbep_shader *, cmpbep_function *, const std::set<cmpbep_node *> &fresh)>;

struct chain_outcome {
    bool generated = false;
    bool planted = false;      /* the planted rule found something to edit */
    std::string failure;       /* the first pass after which a run differed, with the runs */
    bool differed = false;     /* the failure is a run that differed */
    uint32_t changed = 0;      /* bit p: pass p of the chain changed the function */
    uint64_t compared = 0, skipped = 0;
};

chain_outcome run_chain(cmpbep_allocator *allocator, uint32_t seed, size_t plant_after = chain_length,
                        const planted_rule &plant = nullptr)
{
    chain_outcome out;
    ir_seed_shader ss(allocator);
    if (!ss.ok)
        return out;
    ir_random_options options;
    options.counted_loops = options.pass_shapes = true;
    ir_random_function gen(&ss.shader, seed, options);
    cmpbep_function *f = gen.generate();
    if (!f)
        return out;
    if (!cmpbep_meta_set_int(ss.shader.module->metadata, "max_nodes_in_bb", 12) ||
        cmpbep_function_renumber(&ss.pool, f) != 1)
        return out;
    out.generated = true;
    const std::string original = kir_print(&ss.shader);
    if (const std::string v = ir_verify(f); !v.empty()) {
        out.failure = "generated function: " + v + "\n" + original;
        return out;
    }

    std::mt19937 prng(seed * 7919u);
    std::vector<std::vector<uint32_t>> param_sets;
    for (int i = 0; i < 3; ++i)
        param_sets.push_back({(uint32_t)prng(), (uint32_t)prng() % 16, (uint32_t)prng()});
    std::vector<ir_path_result> expected;
    {
        ir_interpreter in;
        in.max_steps = 4096;
        if (!in.compile(f)) {
            out.failure = "generated function: " + in.error_text + "\n" + original;
            return out;
        }
        for (const auto &params : param_sets) {
            expected.push_back(in.run(params));
            if (!in.error_text.empty()) {
                out.failure = "generated function: " + in.error_text + "\n" + original;
                return out;
            }
        }
    }

    for (size_t p = 0; p < chain_length; ++p) {
        const std::set<cmpbep_node *> before_nodes = [&] {
            const std::vector<cmpbep_node *> v = nodes_of(f);
            return std::set<cmpbep_node *>(v.begin(), v.end());
        }();
        const std::string before_text = kir_print(&ss.shader);
        cmpbep_pass_context ctx{};
        ctx.shader = &ss.shader;
        ctx.module = ss.shader.module;
        ctx.pass_counter = 1;
        const cmpbe_pass_desc *pass = cmpbep_pass_find(chain[p]);
        if (!pass || cmpbep_pass_run(&ctx, pass) != 1) {
            out.failure = std::string(chain[p]) + " failed\n" + before_text;
            return out;
        }
        /* Blocks are split small, then the later passes may grow them
         * again (if-conversion counts the nodes of a whole diamond). */
        if (strcmp(chain[p], "split_blocks") == 0 &&
            !cmpbep_meta_set_int(ss.shader.module->metadata, "max_nodes_in_bb", 96)) {
            out.failure = "no metadata";
            return out;
        }
        if (p == plant_after) {
            std::set<cmpbep_node *> fresh;
            for (cmpbep_node *n : nodes_of(f))
                if (!before_nodes.count(n))
                    fresh.insert(n);
            out.planted = plant(&ss.shader, f, fresh);
            if (!out.planted)
                return out;
        }
        const std::string after_text = kir_print(&ss.shader);
        if (after_text != before_text)
            out.changed |= 1u << p;
        if (const std::string v = ir_verify(f); !v.empty()) {
            out.failure = std::string("after ") + chain[p] + ": " + v + "\nbefore:\n" + before_text + "after:\n" +
                          after_text;
            return out;
        }
        ir_interpreter in;
        in.max_steps = 4096;
        if (!in.compile(f)) {
            out.failure = std::string("after ") + chain[p] + ": " + in.error_text + "\n" + after_text;
            return out;
        }
        for (size_t k = 0; k < param_sets.size(); ++k) {
            const ir_path_result &want = expected[k];
            if (want.abandoned || want.read_undefined) {
                out.skipped++;
                continue;
            }
            const ir_path_result got = in.run(param_sets[k]);
            out.compared++;
            if (!in.error_text.empty() || got.abandoned || !ir_results_match(want.output, got.output) ||
                !ir_results_match(want.memory, got.memory) || want.discarded != got.discarded) {
                out.differed = true;
                out.failure = std::string("after ") + chain[p] + ", parameters " + std::to_string(k) + ": " +
                              in.error_text + "\nwant" + want.output + " |" + want.memory + "\ngot " +
                              got.output + " |" + got.memory + "\noriginal:\n" + original + "before:\n" +
                              before_text + "after:\n" + after_text;
                return out;
            }
        }
    }
    return out;
}

uint32_t first_seed() { return env_number("ZUNO_TEST_SEED", 1); }
uint32_t seed_count() { return 200 * std::max<uint32_t>(1, env_number("ZUNO_PASSES_SWEEP", 1)); }

size_t chain_index(const char *name)
{
    for (size_t i = 0; i < chain_length; ++i)
        if (strcmp(chain[i], name) == 0)
            return i;
    return chain_length;
}

cmpbep_node *first_node(cmpbep_function *f, const std::function<bool(cmpbep_node *)> &which)
{
    for (cmpbep_node *n : nodes_of(f))
        if (which(n))
            return n;
    return nullptr;
}

bool is_global_store(cmpbep_node *n)
{
    if (n->op != CMPBE_OP_STORE)
        return false;
    const cmpbe_type t = cmpbep_node_get_operand(n, 0)->type;
    return cmpbep_type_address_space(t) == CMPBEP_AS_GLOBAL;
}

} // namespace

class passes_differential : public arena_test {};

TEST_F(passes_differential, every_pass_keeps_what_every_run_does)
{
    const uint32_t first = first_seed(), seeds = seed_count();
    uint64_t compared = 0, skipped = 0;
    uint32_t changed[chain_length] = {};
    for (uint32_t seed = first; seed < first + seeds; ++seed) {
        const chain_outcome o = run_chain(&allocator, seed);
        ASSERT_TRUE(o.generated) << "seed " << seed;
        ASSERT_EQ(o.failure, "") << "seed " << seed << " (ZUNO_TEST_SEED=" << seed << ")";
        compared += o.compared;
        skipped += o.skipped;
        for (size_t p = 0; p < chain_length; ++p)
            changed[p] += o.changed >> p & 1;
    }
    /* The runs must test something: most runs compared, not skipped. */
    EXPECT_GT(compared, 4 * skipped);
    printf("passes differential: seeds %u..%u, %llu runs compared, %llu skipped\n", first, first + seeds - 1,
           (unsigned long long)compared, (unsigned long long)skipped);
    /* Every pass must have had work in some seeds; remove_undefs drops
     * only varying and special stores, which these functions do not make
     * (its own tests cover it). */
    for (size_t p = 0; p < chain_length; ++p) {
        printf("  %s changed %u functions\n", chain[p], changed[p]);
        if (strcmp(chain[p], "remove_undefs") != 0) {
            EXPECT_GT(changed[p], 0u) << chain[p];
        }
    }
}

/* Each planted rule is applied after its pass; the later passes still run.
 * It must be caught by a seed where it changed something. */
TEST_F(passes_differential, a_planted_wrong_rule_after_each_pass_is_caught)
{
    struct row {
        const char *after;
        const char *rule;
        planted_rule plant;
    };
    /* The sides of a MUX swapped. */
    const planted_rule swap_mux = [](cmpbep_shader *, cmpbep_function *f, const std::set<cmpbep_node *> &) {
        cmpbep_node *m = first_node(f, [](cmpbep_node *n) { return n->op == CMPBE_OP_MUX; });
        if (!m)
            return false;
        cmpbep_node *a = cmpbep_node_get_operand(m, 0), *b = cmpbep_node_get_operand(m, 1);
        if (a == b)
            return false;
        cmpbep_node_replace_operand(m, 0, b);
        cmpbep_node_replace_operand(m, 1, a);
        return true;
    };
    /* Two nodes of one op and type merged though their operands differ. */
    const planted_rule merge_unequal = [](cmpbep_shader *, cmpbep_function *f, const std::set<cmpbep_node *> &) {
        std::vector<cmpbep_node *> all = nodes_of(f);
        for (size_t i = 0; i < all.size(); ++i)
            for (size_t j = i + 1; j < all.size(); ++j) {
                cmpbep_node *a = all[i], *b = all[j];
                if (a->block != b->block || a->op != b->op || a->type != b->type || !b->users ||
                    (a->op != CMPBE_OP_SUB && a->op != CMPBE_OP_XOR && a->op != CMPBE_OP_ADD))
                    continue;
                if (cmpbep_node_get_operand(a, 0) == cmpbep_node_get_operand(b, 0) &&
                    cmpbep_node_get_operand(a, 1) == cmpbep_node_get_operand(b, 1))
                    continue;
                cmpbep_node_replace_uses(b, a);
                return true;
            }
        return false;
    };
    /* A store to memory dropped as if dead. */
    const planted_rule drop_store = [](cmpbep_shader *, cmpbep_function *f, const std::set<cmpbep_node *> &) {
        cmpbep_node *s = first_node(f, is_global_store);
        if (!s)
            return false;
        cmpbep_node_free(s);
        return true;
    };
    /* A defined operand taken for undefined. */
    const planted_rule undefine = [](cmpbep_shader *, cmpbep_function *f, const std::set<cmpbep_node *> &) {
        cmpbep_node *v = first_node(f, [](cmpbep_node *n) {
            if (!is_global_store(n))
                return false;
            const cmpbep_node *value = cmpbep_node_get_operand(n, 1);
            return value->op == CMPBE_OP_ADD || value->op == CMPBE_OP_XOR || value->op == CMPBE_OP_MUX ||
                   value->op == CMPBE_OP_SUB || value->op == CMPBE_OP_OR || value->op == CMPBE_OP_AND;
        });
        if (!v)
            return false;
        cmpbep_node_make_undef(cmpbep_node_get_operand(v, 1));
        return true;
    };
    /* A lane read from the wrong place: the first lane of a multi-lane
     * SWIZZLE the pass made (any, when it made none) moved by one. */
    const planted_rule shift_lane = [](cmpbep_shader *, cmpbep_function *f, const std::set<cmpbep_node *> &fresh) {
        auto pick = [&](bool only_fresh) {
            return first_node(f, [&](cmpbep_node *n) {
                return n->op == CMPBE_OP_SWIZZLE && (!only_fresh || fresh.count(n)) &&
                       cmpbep_type_vector_size(cmpbep_node_get_operand(n, 0)->type) > 1 && n->users;
            });
        };
        cmpbep_node *s = pick(true);
        if (!s)
            s = pick(false);
        if (!s)
            return false;
        const uint32_t lanes = cmpbep_type_vector_size(cmpbep_node_get_operand(s, 0)->type);
        s->attrs.swizzle.lanes[0] = (uint8_t)((s->attrs.swizzle.lanes[0] + 1) % lanes);
        return true;
    };
    const row rows[] = {
        {"split_blocks", "a store dropped", drop_store},
        {"mem2reg", "two unequal nodes merged", merge_unequal},
        {"split_vector_combine", "a lane read from the wrong place", shift_lane},
        {"optimize_basic_block_sequences", "a store dropped", drop_store},
        {"optimize_basic_block_joins", "a MUX's sides swapped", swap_mux},
        {"cse_nodes", "two unequal nodes merged", merge_unequal},
        {"remove_undefs", "a defined value taken for undefined", undefine},
        {"conditional_select", "a MUX's sides swapped", swap_mux},
        {"ls_merge", "a lane read from the wrong place", shift_lane},
        {"remove_dead_code", "a store dropped", drop_store},
    };
    const uint32_t first = first_seed(), seeds = seed_count();
    for (const row &r : rows) {
        const size_t at = chain_index(r.after);
        ASSERT_LT(at, chain_length) << r.after;
        uint32_t planted = 0, caught_at = 0;
        for (uint32_t seed = first; seed < first + seeds && !caught_at; ++seed) {
            const chain_outcome o = run_chain(&allocator, seed, at, r.plant);
            ASSERT_TRUE(o.generated) << "seed " << seed;
            planted += o.planted;
            if (o.planted && o.differed)
                caught_at = seed;
        }
        EXPECT_GT(planted, 0u) << r.after << ": " << r.rule << " never applied";
        EXPECT_NE(caught_at, 0u) << r.after << ": " << r.rule << " was not caught in " << planted << " seeds";
    }
}
