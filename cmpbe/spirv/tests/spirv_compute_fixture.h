/* The fixture of the tests that run the real SPIR-V translator: a pool,
 * a log and the shader of the last translation, with readers of its IR. */
#ifndef ZUNO_CMPBE_SPIRV_COMPUTE_FIXTURE_H
#define ZUNO_CMPBE_SPIRV_COMPUTE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "cmpbe/spirv/zuno_cmpbe_json.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"
#include "cmpbe/zuno_cmpbe_shader.h"

/* A pool, a log and the shader of the last translation. */
struct spirv_shader_fixture : ::testing::Test {
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbep_log log;
    cmpbep_shader *shader = nullptr;

    void SetUp() override
    {
        cmpbep_allocator_init(&allocator, spirv_test_alloc, spirv_test_free);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
    }
    void TearDown() override
    {
        if (shader)
            cmpbep_shader_destroy(shader);
        cmpbep_pool_free_all(&pool);
    }
    /* A new shader of the stage for the target `hw_rev` (0: the default),
     * logging into a fresh log; the previous one goes. */
    cmpbep_shader *new_shader(uint32_t stage, cmpbe_options *options = nullptr, uint32_t hw_rev = 0)
    {
        if (shader)
            cmpbep_shader_destroy(shader);
        EXPECT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
        cmpbep_shader_request r = {};
        r.alloc = spirv_test_alloc;
        r.free = spirv_test_free;
        r.options = options;
        r.stage_kind = stage;
        r.hw_rev = hw_rev;
        r.log = &log;
        shader = cmpbep_spirv_new_shader(&r);
        EXPECT_NE(shader, nullptr);
        return shader;
    }
    std::string text() const { return spirv_log_text(&log); }
    /* How many refusals (SPV01 and F0002 reports) the log holds. */
    size_t refusals() const
    {
        const std::string t = text();
        size_t n = 0;
        for (const char *code : {"SPV01", "F0002"})
            for (size_t at = t.find(code); at != std::string::npos; at = t.find(code, at + 1))
                ++n;
        return n;
    }
};

struct spirv_compute_test : spirv_shader_fixture {
    /* The default options with robust buffer access on. */
    static cmpbe_options robust_options()
    {
        cmpbe_options options;
        cmpbe_options_init(&options);
        options.enable_robustness = 1;
        return options;
    }
    /* The real translator on the words for the target `hw_rev` (0: the
     * default): its status (0 or 3). */
    uint32_t translate(const std::vector<uint32_t> &words, uint32_t stage = CMPBEP_STAGE_COMPUTE,
                       cmpbe_options *options = nullptr, const cmpbe_spirv_state *state = nullptr,
                       uint32_t hw_rev = 0)
    {
        EXPECT_FALSE(words.empty()) << "the module did not assemble or validate";
        if (!new_shader(stage, options, hw_rev) || words.empty())
            return 3;
        shader->spirv_state = state;
        return cmpbep_spirv_translate(shader, words.data(), (uint32_t)words.size(), "main", nullptr);
    }
    /* The address pass on the last translation, placed by the compile
     * state `state`: the pass's result (0 when it fails). */
    int run_addr_pass(const cmpbe_spirv_state *state)
    {
        shader->spirv_state = state;
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        return cmpbep_pass_run(&ctx, &cmpbep_pass_spirv_addr_alloc);
    }
    /* The compile state a JSON compile context describes (its records in
     * the fixture's pool); false when the text is refused. */
    bool read_state(const std::string &json, cmpbe_spirv_state *state)
    {
        cmpbep_log json_log;
        if (cmpbep_log_init(&json_log, &pool, nullptr, nullptr, 0) != 1)
            return false;
        cmpbe_json_parser parser;
        cmpbep_json_parser_init(&parser, &pool, &json_log);
        *state = cmpbe_spirv_state{};
        return cmpbep_json_parse(&parser, json.data(), (int32_t)json.size()) == 0 &&
               cmpbep_json_read_spirv_state(&parser, state) == 0;
    }
    /* Every function passes the verifier: the problems, or "". */
    std::string verify() const
    {
        std::string problems;
        for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next) {
            const std::string p = ir_verify(f->function);
            if (!p.empty())
                problems += std::string(f->function->name) + ": " + p + "\n";
        }
        return problems;
    }
    /* The nodes of every function with that op. */
    std::vector<cmpbep_node *> nodes(cmpbe_op op) const
    {
        std::vector<cmpbep_node *> out;
        for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next) {
            cmpbep_block_iter blocks;
            if (!cmpbep_function_blocks_in_order(&const_cast<spirv_compute_test *>(this)->pool, f->function, &blocks))
                return out;
            while (cmpbep_block *b = cmpbep_block_iter_next(&blocks)) {
                cmpbep_node_iter it;
                if (!cmpbep_block_nodes_iter_init(&const_cast<spirv_compute_test *>(this)->pool, b, &it))
                    return out;
                while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&it))
                    if (n->op == op)
                        out.push_back(n);
            }
        }
        return out;
    }
};

#endif
