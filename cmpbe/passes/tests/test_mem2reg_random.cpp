/* mem2reg against a reference interpreter: seeded random functions with
 * diamonds, loops, nested loops and early exits keep small allocas in
 * memory, read and written whole and in pieces at constant offsets, and
 * copied with MEMCPY between each other, to a global output and from a
 * global input. Every path (each conditional branch followed both ways, up
 * to a bound) runs on a few parameter sets before and after the pass; the
 * bytes written to the output and the returned value must be the same on
 * every path whose original run reads no undefined byte. ZUNO_MEM2REG_SWEEP=<factor>
 * multiplies the seeds (ctest -L sweep with the ZUNO_MEM2REG_SWEEP build
 * option). */
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "ir_interpreter.h"
#include "ir_random_function.h"

namespace {

uint32_t sweep_factor()
{
    const char *s = getenv("ZUNO_MEM2REG_SWEEP");
    const int f = s ? atoi(s) : 1;
    return f > 1 ? (uint32_t)f : 1u;
}

uint32_t count_allocas(cmpbep_function *f) { return cmpbep_ptrset_count(&f->allocas); }

} // namespace

class mem2reg_random : public arena_test {};

TEST_F(mem2reg_random, every_path_keeps_its_values)
{
    const uint32_t seeds = 200 * sweep_factor();
    uint64_t compared = 0, undefined = 0, abandoned = 0, allocas_before = 0, allocas_after = 0;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        ir_seed_shader ss(&allocator);
        ASSERT_TRUE(ss.ok);
        ir_random_function gen(&ss.shader, seed);
        cmpbep_function *f = gen.generate();
        ASSERT_TRUE(f) << "seed " << seed;
        ASSERT_EQ(ir_verify(f), "") << "seed " << seed;
        ASSERT_EQ(cmpbep_function_renumber(&ss.pool, f), 1);
        const std::string before_text = kir_print(&ss.shader);

        std::mt19937 prng(seed * 7919u);
        std::vector<std::vector<uint32_t>> param_sets;
        for (int i = 0; i < 3; ++i)
            param_sets.push_back({(uint32_t)prng(), (uint32_t)prng() % 16, (uint32_t)prng()});
        ir_interpreter before;
        ASSERT_TRUE(before.compile(f)) << "seed " << seed << ": " << before.error_text << "\n" << before_text;
        std::vector<std::map<std::string, ir_path_result>> expected;
        for (const auto &params : param_sets) {
            expected.push_back(ir_run_paths(&before, params));
            ASSERT_EQ(before.error_text, "") << "seed " << seed << "\n" << before_text;
        }
        allocas_before += count_allocas(f);

        cmpbep_pass_context ctx{};
        ctx.shader = &ss.shader;
        ctx.module = ss.shader.module;
        ctx.pass_counter = 1;
        ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_mem2reg), 1) << "seed " << seed;
        ASSERT_EQ(ir_verify(f), "") << "seed " << seed << "\n" << before_text;
        allocas_after += count_allocas(f);
        const std::string after_text = kir_print(&ss.shader);

        ir_interpreter after;
        ASSERT_TRUE(after.compile(f)) << "seed " << seed << ": " << after.error_text << "\n" << after_text;
        for (size_t p = 0; p < param_sets.size(); ++p) {
            const std::map<std::string, ir_path_result> got = ir_run_paths(&after, param_sets[p]);
            ASSERT_EQ(after.error_text, "") << "seed " << seed << "\n" << after_text;
            ASSERT_EQ(got.size(), expected[p].size()) << "seed " << seed;
            for (const auto &path : expected[p]) {
                const ir_path_result &want = path.second;
                if (want.abandoned || want.read_undefined) {
                    (want.abandoned ? abandoned : undefined)++;
                    continue;
                }
                auto it = got.find(path.first);
                ASSERT_TRUE(it != got.end()) << "seed " << seed << " path " << path.first;
                compared++;
                ASSERT_EQ(it->second.output, want.output)
                    << "seed " << seed << ", parameters " << p << ", branches " << path.first << "\nbefore:\n"
                    << before_text << "after:\n"
                    << after_text;
            }
        }
    }
    /* The run must test something: more paths compared than skipped for an
     * undefined read, and allocas promoted. */
    EXPECT_GT(compared, undefined);
    EXPECT_LT(allocas_after, allocas_before);
    printf("mem2reg random: %u seeds, %llu paths compared, %llu read undefined bytes, %llu too long, "
           "allocas %llu -> %llu\n",
           seeds, (unsigned long long)compared, (unsigned long long)undefined, (unsigned long long)abandoned,
           (unsigned long long)allocas_before, (unsigned long long)allocas_after);
}
