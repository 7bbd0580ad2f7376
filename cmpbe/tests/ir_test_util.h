/* A shader, module and function on a test arena, for IR tests. */
#ifndef ZUNO_CMPBE_IR_TEST_UTIL_H
#define ZUNO_CMPBE_IR_TEST_UTIL_H

#include <string>
#include <vector>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe_test_util.h"

/* The verifier's verdict with every rule group: empty when the function is
 * sound, else the first broken rule. Tests of exhausted arenas verify too: the allocator's flag
 * is lifted while the verifier takes its scratch memory. */
inline std::string ir_verify(cmpbep_function *f, uint32_t rules = CMPBEP_VERIFY_ALL)
{
    cmpbep_allocator *allocator = cmpbep_pool_get_allocator(f->nodes->arena);
    const uint32_t out_of_memory = allocator->out_of_memory;
    allocator->out_of_memory = 0;
    char rule[256];
    std::string verdict = cmpbep_ir_verify_function_rules(f, rules, rule, sizeof(rule)) ? std::string()
                                                                                         : std::string(rule);
    allocator->out_of_memory = out_of_memory;
    return verdict;
}

/* A GETPARAM of a new parameter of `type` appended to the block's
 * function: an opaque value the strict verifier accepts as a parameter. */
inline cmpbep_node *ir_test_param(cmpbep_block *b, cmpbe_type type)
{
    cmpbep_function *f = b->function;
    const uint32_t count = f->param_count + 1;
    cmpbep_pool *arena = f->nodes->arena;
    cmpbe_type *types = static_cast<cmpbe_type *>(cmpbep_pool_alloc(arena, sizeof(cmpbe_type) * count));
    cmpbep_node **getparams = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, sizeof(cmpbep_node *) * count));
    cmpbep_node *n = cmpbep_node_new(b, CMPBE_OP_GETPARAM, type);
    if (!types || !getparams || !n)
        return nullptr;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        types[i] = f->param_types[i];
        getparams[i] = f->getparams[i];
    }
    types[count - 1] = type;
    getparams[count - 1] = n;
    n->attrs.value = (int32_t)(count - 1);
    f->param_types = types;
    f->getparams = getparams;
    f->param_count = count;
    return n;
}

/* Ends the block with a RET of the values and makes them the function's
 * results, for tests that keep values alive through the exit. */
inline cmpbep_function *ir_test_return(cmpbep_shader *shader, cmpbep_block *b, uint32_t count,
                                       cmpbep_node *const *values)
{
    cmpbep_function *f = b->function;
    cmpbe_type *types =
        static_cast<cmpbe_type *>(cmpbep_pool_alloc(f->nodes->arena, sizeof(cmpbe_type) * (count ? count : 1)));
    if (!types)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        types[i] = values[i]->type;
    f->result_types = count ? types : nullptr;
    f->result_count = count;
    return cmpbep_node_new_return(shader, b, count, values);
}

class ir_test : public arena_test {
protected:
    cmpbe_options options;
    cmpbep_shader shader{};
    cmpbep_module *module = nullptr;
    cmpbep_function *fn = nullptr;
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    /* A pointer to global memory, the address memory ops take. */
    const cmpbe_type p32 = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_GLOBAL);

    void SetUp() override
    {
        arena_test::SetUp();
        shader.arena = &pool;
        shader.source_language = CMPBEP_BACKEND_GLES;
        cmpbe_options_init(&options);
        shader.desc = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_FRAGMENT, &options);
        ASSERT_TRUE(shader.desc);
        module = cmpbep_module_new(&shader);
        ASSERT_TRUE(module);
        fn = cmpbep_function_new(&shader, 0, nullptr, "main", 1, 0, nullptr);
        ASSERT_TRUE(fn);
    }
    cmpbep_block *block()
    {
        cmpbep_block *b = cmpbep_block_new(&shader, fn);
        EXPECT_TRUE(b);
        return b;
    }
    cmpbep_node *node(cmpbep_block *b, cmpbe_op op = CMPBE_OP_UNDEF, cmpbe_type type = 0)
    {
        cmpbep_node *n = cmpbep_node_new(b, op, type ? type : i32);
        EXPECT_TRUE(n);
        return n;
    }
    /* A node of `op` (of `type`, i32 when 0) whose operands 0, 1, ... are `ops`. */
    cmpbep_node *op(cmpbep_block *b, cmpbe_op o, std::vector<cmpbep_node *> ops, cmpbe_type type = 0)
    {
        cmpbep_node *n = node(b, o, type);
        for (uint32_t i = 0; i < ops.size(); ++i)
            EXPECT_EQ(cmpbep_node_set_operand(n, i, ops[i]), 1);
        return n;
    }
    /* A pinned node built as the builders do: operands, then scheduled. */
    cmpbep_node *pinned(cmpbep_block *b, cmpbe_op o, std::vector<cmpbep_node *> ops)
    {
        cmpbep_node *n = op(b, o, ops);
        cmpbep_node_schedule_in_block(n, b);
        return n;
    }
    /* The block's nodes, head to tail. */
    static std::vector<cmpbep_node *> nodes_of(const cmpbep_block *b)
    {
        std::vector<cmpbep_node *> v;
        for (cmpbep_node *n = b->head; n; n = n->next)
            v.push_back(n);
        return v;
    }
    std::vector<cmpbep_node *> unused_list() const
    {
        std::vector<cmpbep_node *> v;
        for (cmpbep_node *n = fn->unused_head; n; n = n->unused_next)
            v.push_back(n);
        return v;
    }
    static std::vector<cmpbep_node *> users_of(const cmpbep_node *n)
    {
        std::vector<cmpbep_node *> v;
        for (cmpbep_graph_edge *e = n->users; e; e = e->next_from)
            v.push_back(cmpbep_edge_to(e));
        return v;
    }
    /* Ends every block without a terminator with an exit, so the verifier
     * looks at the nodes only. */
    void close_blocks()
    {
        for (cmpbep_graph_node *g = fn->cfg->graph->node_list; g; g = g->next) {
            cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
            if (b->term_kind == CMPBE_TERM_KIND_UNKNOWN)
                cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_EXIT, nullptr, nullptr, nullptr);
        }
    }
};

#define EXPECT_IR_SOUND() EXPECT_EQ(ir_verify(fn), "")
#define ASSERT_IR_SOUND() ASSERT_EQ(ir_verify(fn), "")

#endif
