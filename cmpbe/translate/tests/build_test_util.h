/* What the tests of the built-in builders share: the seed of their
 * seeded runs and a fixture whose node creators fold as they build. */
#ifndef ZUNO_CMPBE_BUILD_TEST_UTIL_H
#define ZUNO_CMPBE_BUILD_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"

/* ZUNO_TEST_SEED when set, else the test's own default. */
inline uint32_t build_test_seed(uint32_t fallback)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? (uint32_t)strtoul(env, nullptr, 0) : fallback;
}

/* A block whose creators simplify every new node, so builders run on
 * CONSTANT operands come out folded. */
class folding_ir_test : public ir_test {
protected:
    cmpbep_block *b = nullptr;
    void SetUp() override
    {
        ir_test::SetUp();
        shader.ir_stage_flags = CMPBEP_IR_AFTER_EXPAND;
        b = block();
    }
};

/* A loaded module of one empty entry function of stage `kind`
 * ("compute_shader", "fragment_shader", ...) on revision `rev`, with the
 * IR text `globals` before it; `block` is the entry's block. */
struct entry_stage {
    cmpbep_shader *shader = nullptr;
    cmpbep_block *block = nullptr;

    entry_stage(const char *kind, uint32_t rev, const std::string &globals = "")
    {
        std::string messages;
        char head[128];
        snprintf(head, sizeof(head), "!target { kind = %s, hw_rev = 0x%x }\n!context { backend = gles }\n", kind, rev);
        shader = kir_load(head + globals + "define void @main() entrypoint {\nentry:\n  ret\n}\n", &messages);
        EXPECT_TRUE(shader) << messages;
        if (shader)
            block = shader->module->functions->function->cfg->entry;
    }
    entry_stage(const entry_stage &) = delete;
    entry_stage &operator=(const entry_stage &) = delete;
    ~entry_stage() { cmpbep_shader_destroy(shader); }
};

/* The nodes `root` reaches through its operands (itself included) that
 * `wanted` picks, each once, in the order a depth-first walk meets them. */
inline std::vector<const cmpbep_node *> reached_nodes(const cmpbep_node *root,
                                                      const std::function<bool(const cmpbep_node *)> &wanted)
{
    std::vector<const cmpbep_node *> found;
    std::set<const cmpbep_node *> seen;
    std::vector<const cmpbep_node *> todo = {root};
    while (!todo.empty()) {
        const cmpbep_node *n = todo.back();
        todo.pop_back();
        if (!seen.insert(n).second)
            continue;
        if (wanted(n))
            found.push_back(n);
        for (uint32_t i = 0; i < cmpbep_node_operand_count(n); ++i)
            todo.push_back(cmpbep_node_get_operand(n, i));
    }
    return found;
}

#endif
