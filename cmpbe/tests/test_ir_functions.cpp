/* Functions, calls and the callee-first module order. */
#include "ir_test_util.h"

#include "cmpbe/ir/zuno_cmpbe_build.h"

// Builds small call graphs out of functions with a single block. Tests compare the module's
// function list by name before and after the callee-first ordering.
class ir_function_test : public ir_test {
protected:
    /* A function in the module's list with one block that calls `callees`
     * in order and returns. */
    cmpbep_function *define(const char *name, uint32_t entry, std::vector<cmpbep_function *> callees = {})
    {
        cmpbep_function *f = cmpbe_build_function(&shader, 0, nullptr, name, entry, 0, nullptr);
        EXPECT_TRUE(f);
        cmpbep_block *b = cmpbe_build_block(&shader, f);
        // A callee that is listed twice gets two separate calls, so call counts can differ from
        // the number of distinct callees.
        for (cmpbep_function *c : callees)
            EXPECT_TRUE(cmpbe_build_call(&shader, b, c, 0, nullptr));
        EXPECT_TRUE(cmpbe_build_return(&shader, b, 0, nullptr));
        return f;
    }
    // Adds a call after both functions exist, which is what a cycle needs: define() can only call
    // functions built earlier. The block already has its return by then, and the new call joins it
    // all the same.
    void call(cmpbep_function *from, cmpbep_function *to)
    {
        EXPECT_TRUE(cmpbe_build_call(&shader, from->cfg->entry, to, 0, nullptr));
    }
    std::vector<std::string> listed() const
    {
        std::vector<std::string> names;
        for (cmpbep_function_cell *c = module->functions; c; c = c->next)
            names.push_back(c->function->name);
        return names;
    }
};

TEST_F(ir_function_test, callees_come_first_and_unreached_functions_leave)
{
    /* The fixture's "main" is in no list; these are. */
    cmpbep_function *b = define("B", 0);
    cmpbep_function *f = define("F", 0, {b});
    // A calls B twice on purpose: this adds two to the call count of B but only one edge to the
    // call graph.
    cmpbep_function *a = define("A", 0, {b, b});
    // E is the only function with a nonzero entry argument, so it is where reachability starts. It
    // reaches A and B, while nothing calls F.
    cmpbep_function *e = define("E", 1, {a, b});
    ASSERT_TRUE(b && f && a && e);
    // One call from F, two from A and one from E. The call from F counts here because F has not
    // been removed yet.
    EXPECT_EQ(b->call_count, 4u);
    // A value that is neither 0 nor 1, so the check below also shows that the flag was written.
    int recursion = -1;
    ASSERT_EQ(cmpbep_module_remove_unreachable(&shader, &recursion), 1);
    EXPECT_EQ(recursion, 0); /* B is called from two places: no cycle */
    EXPECT_EQ(listed(), (std::vector<std::string>{"B", "A", "E"}));
    /* One call-graph edge per distinct callee. */
    EXPECT_EQ(cmpbep_graph_edge_next(a->callees, CMPBEP_GRAPH_OUT), nullptr);
    /* Running it again keeps the order. */
    ASSERT_EQ(cmpbep_module_remove_unreachable(&shader, nullptr), 1);
    EXPECT_EQ(listed(), (std::vector<std::string>{"B", "A", "E"}));
    // The walk has to release its mark slots on success, too.
    EXPECT_EQ(module->call_graph->slots_in_use, 0u);
}

// Three shapes below the entry function E: "self" is E to A to A, "pair" is E to A to B to A, and
// "chain" is E to A to B with no way back.
TEST_F(ir_function_test, call_cycles_set_the_recursion_flag)
{
    struct cycle_case {
        const char *shape;
        bool recursive;
    };
    for (const cycle_case &c : {cycle_case{"self", true}, cycle_case{"pair", true}, cycle_case{"chain", false}}) {
        SCOPED_TRACE(c.shape);
        // The functions of the previous shape would stay in the module's list, so each shape
        // starts from a fresh fixture.
        TearDown();
        SetUp();
        cmpbep_function *a = define("A", 0), *b = define("B", 0), *e = define("E", 1);
        // Makes A reachable from E; a cycle among functions that nothing reaches would not be
        // walked.
        call(e, a);
        if (std::string(c.shape) == "self")
            call(a, a);
        else
            call(a, b);
        if (std::string(c.shape) == "pair")
            call(b, a);
        int recursion = -1;
        ASSERT_EQ(cmpbep_module_remove_unreachable(&shader, &recursion), 1);
        EXPECT_EQ(recursion, c.recursive ? 1 : 0);
        // In a cycle no order puts every callee before its caller, so only E is checked. E calls A
        // and nothing calls E, so it is last in each shape.
        EXPECT_EQ(listed().back(), "E");
    }
}

TEST_F(ir_function_test, optimisation_level_zero_keeps_the_list)
{
    define("unused", 0);
    define("E", 1);
    // At level 0 the call succeeds without doing the walk. The uncalled function stays, the list
    // keeps its definition order, and the recursion flag is left alone, so a caller must set it
    // beforehand.
    options.optimization_level = 0;
    int recursion = -1;
    ASSERT_EQ(cmpbep_module_remove_unreachable(&shader, &recursion), 1);
    EXPECT_EQ(recursion, -1); /* not written */
    EXPECT_EQ(listed(), (std::vector<std::string>{"unused", "E"}));
}

TEST_F(ir_function_test, a_failed_order_keeps_every_function)
{
    cmpbep_function *b = define("B", 0);
    define("E", 1, {b});
    define("unused", 0);
    /* Both spare traversal slots are taken: the walk cannot run. */
    const uint32_t m1 = cmpbep_graph_new_mark(module->call_graph), m2 = cmpbep_graph_new_mark(module->call_graph);
    // The walk needs more slots than the two held marks leave free. A partial order would make
    // reachable functions look unreachable, so the list may change only after the whole walk has
    // succeeded.
    EXPECT_EQ(cmpbep_module_remove_unreachable(&shader, nullptr), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"B", "E", "unused"}));
    // Both marks go back first, so that the second failure can come only from the lack of memory.
    cmpbep_graph_release_mark(module->call_graph, m2);
    cmpbep_graph_release_mark(module->call_graph, m1);
    /* An exhausted arena: the same. */
    allocator.out_of_memory = 1;
    EXPECT_EQ(cmpbep_module_remove_unreachable(&shader, nullptr), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"B", "E", "unused"}));
}

TEST_F(ir_function_test, lookup_parameters_results_and_returns)
{
    const cmpbe_type params[] = {i32, f32};
    const cmpbe_type results[] = {f32};
    cmpbep_function *g = cmpbe_build_function(&shader, 1, results, "getter", 0, 2, params);
    cmpbep_function *gg = cmpbe_build_function(&shader, 0, nullptr, "getter2", 0, 0, nullptr);
    ASSERT_TRUE(g && gg);
    EXPECT_EQ(cmpbep_function_find(&shader, "getter"), g);
    EXPECT_EQ(cmpbep_function_find(&shader, "getter2"), gg);
    EXPECT_EQ(cmpbep_function_find(&shader, "get"), nullptr); /* a prefix is not a name */
    EXPECT_EQ(cmpbep_function_find(&shader, "getter22"), nullptr);
    EXPECT_EQ(g->param_types[1], f32);
    EXPECT_EQ(g->result_types[0], f32);
    EXPECT_EQ(gg->result_types, nullptr);
    EXPECT_TRUE(g->metadata);

    cmpbep_block *gb = cmpbe_build_block(&shader, g);
    // The node is also recorded in the function's getparams table under its index, besides storing
    // that index in its own attributes.
    cmpbep_node *p1 = cmpbe_build_getparam(&shader, gb, f32, 1);
    ASSERT_TRUE(p1);
    EXPECT_EQ(g->getparams[1], p1);
    EXPECT_EQ(p1->attrs.value, 1);
    // A refused index must fail before a node is created; the unchanged count shows that nothing
    // was left in the block.
    const uint32_t nodes_before = gb->node_count;
    EXPECT_EQ(cmpbe_build_getparam(&shader, gb, f32, 2), nullptr); /* past the parameters */
    EXPECT_EQ(gb->node_count, nodes_before);
    // On success the return builder gives back the function itself. It also makes the block the
    // exit of the function's graph.
    ASSERT_EQ(cmpbe_build_return(&shader, gb, 1, &p1), g);
    EXPECT_EQ(g->cfg->exit, gb);
    // A return with values puts a RET node in the block's terminator value, with the returned
    // values as its operands. Its type is a fixed integer type and not the f32 being returned.
    cmpbep_node *ret = cmpbep_block_terminator_value(gb);
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->op, (cmpbe_op)CMPBE_OP_RET);
    EXPECT_EQ(ret->type, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4));
    EXPECT_EQ(cmpbep_node_get_operand(ret, 0), p1);

    /* In main: call the getter and read its result. */
    cmpbep_block *mb = block();
    cmpbep_node *args[] = {cmpbep_node_new_const_int(&shader, mb, 3, 1, 2),
                           cmpbep_node_new_const_float(&shader, mb, 1, 2, 1.5)};
    cmpbep_node *c = cmpbe_build_call(&shader, mb, g, 2, args);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->attrs.callee, g);
    // The call itself has no value type. Results are read through separate nodes that take the
    // call as operand 0 and pick a result by index.
    EXPECT_EQ(c->type, 0u);
    EXPECT_EQ(g->call_count, 1u);
    EXPECT_TRUE(cmpbep_node_is_pinned(c));
    cmpbep_node *r = cmpbe_build_getresult(&shader, mb, f32, c, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(cmpbep_node_get_operand(r, 0), c);
    EXPECT_EQ(cmpbe_build_getresult(&shader, mb, f32, c, 1), nullptr);         /* past the results */
    EXPECT_EQ(cmpbe_build_getresult(&shader, mb, f32, args[0], 0), nullptr);   /* not a CALL */
    EXPECT_EQ(cmpbe_build_call(&shader, mb, nullptr, 0, nullptr), nullptr);
    ASSERT_EQ(cmpbe_build_return(&shader, mb, 0, nullptr), fn);
    // Without values there is nothing to hold, so no RET node is made and the block just ends with
    // the exit kind.
    EXPECT_EQ(cmpbep_block_terminator_value(mb), nullptr);
    EXPECT_EQ(mb->term_kind, (uint32_t)CMPBE_TERM_KIND_EXIT);
    EXPECT_IR_SOUND();
    EXPECT_EQ(ir_verify(g), "");

    /* Freeing main's nodes gives the call back and recycles every record. */
    const uint64_t free_before = module->nodes_free;
    cmpbep_function_free_nodes(fn);
    EXPECT_EQ(g->call_count, 0u);
    EXPECT_EQ(mb->head, nullptr);
    EXPECT_EQ(mb->node_count, 0u);
    // The four records are the two constants, the call and the result read. The return of main
    // added none, since it carries no value.
    EXPECT_EQ(module->nodes_free, free_before + 4);
    // r never had a user. The list of unused nodes must be emptied too, or it would point at
    // recycled records.
    EXPECT_EQ(fn->unused_head, nullptr);
}
