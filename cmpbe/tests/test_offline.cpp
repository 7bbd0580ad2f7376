/* The offline interface's own steps that a client cannot see apart: the
 * split of a compile log into messages and the statistics entries. */
#include <gtest/gtest.h>

#include "cmpbe/src/zuno_cmpbe_compile_priv.h"
#include "cmpbe/zuno_cmpbe_offline.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"

namespace {

std::vector<std::string> strings(char **list, uint32_t count)
{
    return std::vector<std::string>(list, list + count);
}

} // namespace

TEST(offline, log_split_into_messages)
{
    struct split_case {
        const char *log;
        std::vector<std::string> errors, warnings;
    };
    const split_case cases[] = {
        {"0:4: S0001: wrong type\n", {"0:4: S0001: wrong type"}, {}},
        {"0:1: P0001: a\n\n0:2: Warning: b\n   1:3: L0001: c\n",
         {"0:1: P0001: a", "   1:3: L0001: c"},
         {"0:2: Warning: b"}},
        /* Continuation lines join the message before them. */
        {"0:0: F0002: broke\n            Please contact x\n            the problem\n",
         {"0:0: F0002: broke\n            Please contact x\n            the problem"},
         {}},
        /* A line before any numbered one is an error of its own, not out
         * of memory; and there may be more messages than counted. */
        {"no number here\nstill none\n0:1: S0001: x\n0:2: S0001: y\n",
         {"no number here\nstill none", "0:1: S0001: x", "0:2: S0001: y"},
         {}},
        {"", {}, {}},
    };
    for (const split_case &c : cases) {
        zunooc_outputs out;
        memset(&out, 0, sizeof(out));
        ASSERT_EQ(cmpbep_offline_split_log(c.log, &out), 1);
        EXPECT_EQ(strings(out.errors, out.error_count), c.errors) << c.log;
        EXPECT_EQ(strings(out.warnings, out.warning_count), c.warnings) << c.log;
        zunooc_release_outputs(&out);
    }
}

/* Two variants give 16 records; records without cycles make no entry, and
 * every entry names its record's own index in decimal. */
TEST(offline, statistics_entries_name_their_record)
{
    cmpbe_stage_statistics records[16];
    memset(records, 0, sizeof(records));
    records[1].arith_cycles = 2.5f;
    records[1].work_registers = 32;
    records[1].spilling = 1;
    records[11].texture_cycles = 1.0f;
    zunooc_outputs out;
    memset(&out, 0, sizeof(out));
    ASSERT_EQ(cmpbep_offline_statistics(&out, records, 16), 1);
    ASSERT_EQ(out.stat_count, 2u);
    const std::vector<std::string> first = strings(out.stats[0].strings, out.stats[0].string_count);
    ASSERT_EQ(first.size(), 30u);
    const std::vector<std::string> expected_first = {
        "architecture", "kestrin", "result_type", "openglessl", "render_target", "1", "spilling_used", "true",
        "work_registers_used", "32", "uniform_registers_used", "0", "arithmetic_cycles", "2.5",
        "arithmetic_shortest_path", "0", "arithmetic_longest_path", "0", "load_store_cycles", "0",
        "load_store_shortest_path", "0", "load_store_longest_path", "0", "texture_cycles", "0",
        "texture_shortest_path", "0", "texture_longest_path", "0"};
    EXPECT_EQ(first, expected_first);
    EXPECT_STREQ(out.stats[1].strings[5], "11");
    EXPECT_STREQ(out.stats[1].strings[7], "false");
    zunooc_release_outputs(&out);
}

TEST(offline, variant_table)
{
    const char *const *names = nullptr;
    const uint32_t *bits = nullptr;
    ASSERT_EQ(cmpbep_variant_names(&names, &bits), 14u);
    EXPECT_STREQ(names[0], "normal");
    EXPECT_EQ(bits[0], 0u);
    /* Every bit but normal's is one bit, each used once. */
    uint32_t all = 0;
    for (uint32_t i = 1; i < 14; ++i) {
        EXPECT_EQ(__builtin_popcount(bits[i]), 1) << names[i];
        EXPECT_EQ(all & bits[i], 0u) << names[i];
        all |= bits[i];
    }
    EXPECT_EQ(all, 0x3ff7u);
}

/* Random requests from a vocabulary of keys and values, odd counts and
 * unknown models included: every call answers with one of the interface's
 * codes, hands back only strings, and its outputs release cleanly. The seed
 * comes from ZUNO_TEST_SEED when set. */
TEST(offline, random_requests_answer_with_an_interface_code)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : 20261218u;
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    srand(seed);
    static const char *const keys[] = {"compiler_type", "shader_type", "spirv", "spirv_binary_length", "define",
                                       "undefine", "llvm_option", "option", "variants", "deserialized_outfile",
                                       "context_json", "print_cycle_counts", "spirv_entrypoint_name", "bogus"};
    static const char *const values[] = {"openglessl", "fragment", "vertex", "compute", "true", "false", "0", "4",
                                         "-1", "X=2", "", "=", ",", "OPTIMIZATION_LEVEL=1,GFX_HAL,",
                                         "0x80:pilot,spmrt:each-once", "each-once:0x", "nolod,,epta", "{}",
                                         "GFX_HAL=7x,PAGED_UNIFORMS"};
    static const char *const models[][2] = {{nullptr, nullptr}, {"Zuno-K9", "r0p0"}, {"Zuno-K9", "r9p9"},
                                            {nullptr, "r0p0"}};
    static const char source[] = "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(X); }\n";
    for (int run = 0; run < 300; ++run) {
        std::vector<const char *> pairs;
        const int count = rand() % 12;
        for (int i = 0; i < count; ++i)
            pairs.push_back(i % 2 ? values[rand() % (sizeof(values) / sizeof(values[0]))]
                                  : keys[rand() % (sizeof(keys) / sizeof(keys[0]))]);
        if (rand() % 2) {
            pairs.insert(pairs.begin(), {"compiler_type", "openglessl", "shader_type", "fragment"});
        }
        zunooc_request request;
        memset(&request, 0, sizeof(request));
        request.source = source;
        request.pair_count = (uint32_t)pairs.size();
        request.pairs = pairs.data();
        const int m = rand() % 4;
        request.model = models[m][0];
        request.revision = models[m][1];
        request.want_binary = (uint32_t)(rand() % 2);
        zunooc_outputs out;
        const int status = zunooc_compile(&request, &out);
        EXPECT_TRUE(status == 0 || status == 1 || status == 2 || status == 4) << "run " << run << ": " << status;
        for (uint32_t i = 0; i < out.error_count; ++i)
            ASSERT_TRUE(out.errors[i]) << "run " << run;
        for (uint32_t i = 0; i < out.warning_count; ++i)
            ASSERT_TRUE(out.warnings[i]) << "run " << run;
        EXPECT_EQ(zunooc_release_outputs(&out), 0);
    }
}

/* The printed-container output ("deserialized_outfile"): a container reads
 * back and prints as source text; bytes that are no container give 2 and
 * nothing. */
TEST(offline, container_printed_as_source_text)
{
    qcf2fx::arena a;
    std::vector<uint8_t> bytes = qcf2fx::write(qcf2fx::smallest_vertex(a));
    ASSERT_FALSE(bytes.empty());
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.alloc = [](uint32_t size) { return malloc(size ? size : 1); };
    ctx.free = free;
    cmpbe_compile_result result;
    memset(&result, 0, sizeof(result));
    result.binary = bytes.data();
    result.binary_size = bytes.size();
    result.count = 1;
    char *text = nullptr;
    ASSERT_EQ(cmpbep_offline_write_container(&ctx, &result, &text), 0);
    ASSERT_TRUE(text);
    EXPECT_NE(strstr(text, "QCF2"), nullptr) << text;
    free(text);
    const uint8_t junk[16] = {'n', 'o', 'p', 'e'};
    result.binary = const_cast<uint8_t *>(junk);
    result.binary_size = sizeof(junk);
    text = reinterpret_cast<char *>(1);
    EXPECT_EQ(cmpbep_offline_write_container(&ctx, &result, &text), 2);
    EXPECT_EQ(text, nullptr);
}
