/* What the shader generators' tests share: a generated shader on the test
 * allocator with its log, the early segment's verdict on it and the nodes
 * its blocks reach. */
#ifndef ZUNO_CMPBE_SHADERGEN_TEST_UTIL_H
#define ZUNO_CMPBE_SHADERGEN_TEST_UTIL_H

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/zuno_cmpbe_shader.h"

/* ZUNO_TEST_SEED when set, else the test's own default. */
inline uint32_t shadergen_test_seed(uint32_t fallback)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? (uint32_t)strtoul(env, nullptr, 0) : fallback;
}

/* The shader `build` makes (given the log), with its entry "__start";
 * destroyed with the record. */
struct generated_shader {
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbep_log log;
    cmpbep_shader *shader = nullptr;
    cmpbep_function *entry = nullptr;

    template <class Build> explicit generated_shader(Build build)
    {
        cmpbep_allocator_init(&allocator, test_alloc, test_free);
        EXPECT_TRUE(cmpbep_pool_init(&pool, 0, &allocator));
        EXPECT_TRUE(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0));
        shader = build(&log);
        for (cmpbep_function_cell *c = shader ? shader->module->functions : nullptr; c; c = c->next)
            if (!strcmp(c->function->name, "__start"))
                entry = c->function;
    }
    generated_shader(const generated_shader &) = delete;
    generated_shader &operator=(const generated_shader &) = delete;
    ~generated_shader()
    {
        cmpbep_shader_destroy(shader);
        cmpbep_pool_free_all(&pool);
    }

    /* Empty when the early segment ran and left every function verifying. */
    std::string early_segment()
    {
        cmpbep_module_compile_request request{};
        request.mode = CMPBEP_COMPILE_EARLY_ONLY;
        cmpbep_module_output *out = cmpbep_compile_module(shader, &request);
        std::string verdict = !out ? "no outcome" : out->status ? "early segment failed" : "";
        cmpbep_module_output_free(out);
        for (cmpbep_function_cell *c = shader->module->functions; verdict.empty() && c; c = c->next)
            verdict = ir_verify(c->function);
        return verdict;
    }

    /* The nodes of one op that the ordered nodes of the entry's blocks reach. */
    std::vector<cmpbep_node *> nodes(cmpbe_op op) const
    {
        std::vector<cmpbep_node *> found, todo;
        std::set<cmpbep_node *> seen;
        if (!entry)
            return found;
        cmpbep_block_iter bi;
        cmpbep_block_iter_begin(entry, &bi);
        while (cmpbep_block *b = cmpbep_block_iter_next(&bi)) {
            cmpbep_node_iter it;
            cmpbep_block_nodes_iter_init_live(b, &it);
            while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&it))
                todo.push_back(n);
        }
        while (!todo.empty()) {
            cmpbep_node *n = todo.back();
            todo.pop_back();
            if (!n || !seen.insert(n).second)
                continue;
            if (n->op == op)
                found.push_back(n);
            for (uint32_t i = 0; i < cmpbep_node_operand_count(n); ++i)
                todo.push_back(cmpbep_node_get_operand(n, i));
        }
        return found;
    }
};

#endif
