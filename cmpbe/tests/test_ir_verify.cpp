/* The IR verifier: a sound diamond-shaped function passes; each way of
 * breaking one rule is reported by that rule; and the step check stops a
 * verifying build at the step that broke the IR. */
#include <functional>
#include <string>

#include "ir_test_util.h"

namespace {

// Builds one small sound function and checks that the IR verifier accepts it, names the rule that
// each kind of damage breaks, and copes with short buffers and failed allocations. build() fills
// the fixture's pointers, so each test calls it before touching them. The damage functions in
// break_cases() are not members and reach nodes and blocks through these pointers, which is why
// they are public. Damage is not undone; the table test therefore makes a new function for each
// case. The last tests cover the callers: a broken step ends the process, and a sweep verifies its
// result where ZUNO_IR_VERIFY is defined.
class ir_verify_test : public ir_test {
public:
    using ir_test::fn;
    using ir_test::i32;
    using ir_test::b32;
    /* entry: x, y, c = ICMP(x, y), branch on c to left or right;
     * left: a = NEG(x), jump; right: b = NOT(y), jump;
     * join: p = PHI(a from left, b from right), an address q, STORE(q, p)
     * pinned after a pinned LOAD(q) it depends on, exit. */
    cmpbep_block *entry = nullptr, *left = nullptr, *right = nullptr, *join = nullptr;
    cmpbep_node *x = nullptr, *y = nullptr, *c = nullptr, *a = nullptr, *b = nullptr, *p = nullptr;
    cmpbep_node *q = nullptr, *load = nullptr, *store = nullptr, *spare = nullptr;

    // Returns void because the ASSERT macros need that; a failed one leaves build() only, and the
    // calling test goes on. Keep the creation order: the expected messages spell out numbers, with
    // c as node 4, a as 7, b as 8, p as 9 and store as 12, and left and right as blocks 3 and 4.
    void build()
    {
        entry = block();
        left = block();
        right = block();
        join = block();
        x = node(entry);
        y = node(entry);
        c = op(entry, CMPBE_OP_ICMP, {x, y}, b32);
        spare = node(entry); /* unused: on the unused list */
        // The kind is JUMP for branches too: a condition with two targets makes a branch, a null
        // condition with one target a plain jump.
        ASSERT_TRUE(cmpbep_block_set_terminator(&shader, entry, CMPBE_TERM_KIND_JUMP, c, left, right));
        a = op(left, CMPBE_OP_NEG, {x});
        ASSERT_TRUE(cmpbep_block_set_terminator(&shader, left, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr));
        b = op(right, CMPBE_OP_NOT, {y});
        ASSERT_TRUE(cmpbep_block_set_terminator(&shader, right, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr));
        p = cmpbep_node_new_phi(&shader, join, i32);
        ASSERT_TRUE(p);
        // The jumps into join are set before this, because each PHI input belongs to the edge from
        // its predecessor. Two such edges mean two inputs; removing one gives "1 inputs for 2".
        ASSERT_TRUE(cmpbep_node_add_phi_input(&shader, join, p, a, left));
        ASSERT_TRUE(cmpbep_node_add_phi_input(&shader, join, p, b, right));
        q = node(join, CMPBE_OP_UNDEF, p32);
        load = pinned(join, CMPBE_OP_LOAD, {q});
        // Nothing uses the store's result. Being pinned keeps it off the unused list, and a case
        // below breaks exactly that.
        store = pinned(join, CMPBE_OP_STORE, {q, p});
        ASSERT_TRUE(cmpbep_node_add_dependency(fn, load, store));
        ASSERT_TRUE(cmpbep_block_set_terminator(&shader, join, CMPBE_TERM_KIND_EXIT, nullptr, nullptr, nullptr));
    }
};

struct break_case {
    const char *what;
    // Gets the fixture as an argument, so the table can be made without one and each function
    // works on whatever build() made last.
    std::function<void(ir_verify_test &)> damage;
    const char *rule; /* a part of the message */
};

// Each entry should trip its own rule before another one reports, so some of them repair the
// neighbouring fields as well.
std::vector<break_case> break_cases()
{
    using T = ir_verify_test;
    return {
        {"a block's tail", [](T &t) { t.left->tail = t.left->tail->prev; }, "bad tail"},
        {"a block's count", [](T &t) { t.entry->node_count++; }, "count 5 for 4 nodes"},
        {"a prev link", [](T &t) { t.c->prev = t.x; }, "bad prev link"},
        {"a node list that loops", [](T &t) { t.entry->tail->next = t.entry->head; }, "listed twice"},
        {"a node's block", [](T &t) { t.a->block = t.right; }, "names another"},
        {"positions that do not increase", [](T &t) { t.y->position = t.x->position; },
         "position does not increase"},
        {"a non-PHI at position 0", [](T &t) { t.x->position = 0; }, "non-PHI at position 0"},
        {"a user before its operand",
         [](T &t) {
             /* c's operand y moves behind c in the list order. */
             std::swap(t.y->position, t.c->position);
             // The list x, y, c, spare becomes x, c, y, spare. With the positions swapped too they
             // still increase along the list, so the operand order is what is left to report and
             // not "position does not increase".
             t.x->next = t.c;
             t.c->prev = t.x;
             t.c->next = t.y;
             t.y->prev = t.c;
             t.y->next = t.spare;
             t.spare->prev = t.y;
         },
         "stands before its operand"},
        {"an operand edge missing at its user", [](T &t) { t.a->operands = nullptr; },
         "edge missing at its other end"},
        {"an ordering edge between blocks", [](T &t) { cmpbep_node_add_dependency(t.fn, t.a, t.store); },
         "leaves its block"},
        {"a PHI input lost", [](T &t) { cmpbep_node_remove_use_edge(t.p->operands); }, "1 inputs for 2"},
        {"a PHI input over no edge", [](T &t) { cmpbep_node_edge_of(t.p->operands)->pred = nullptr; },
         "without its own predecessor edge"},
        {"a PHI in no block list", [](T &t) { t.join->phis->node = t.a; }, "PHI list names a non-PHI"},
        {"a block without terminator", [](T &t) { t.right->term_kind = CMPBE_TERM_KIND_UNKNOWN; },
         "no terminator (kind 0)"},
        {"a branch with one successor",
         [](T &t) { cmpbep_block_remove_edge(reinterpret_cast<cmpbep_cf_edge *>(t.entry->succs)); },
         "branch without successors [0, 1]"},
        {"an exit that is not one", [](T &t) { t.join->term_kind = CMPBE_TERM_KIND_JUMP; }, "exit block"},
        {"an entry outside the list", [](T &t) { t.fn->cfg->entry = cmpbep_block_new_detached(t.fn); },
         "entry block not in the list"},
        {"an unused node off the list",
         [](T &t) {
             // Unlinks spare by hand: its neighbours, or the function's head and tail where it has
             // none, take over its links.
             cmpbep_node *n = t.spare;
             (n->unused_prev ? n->unused_prev->unused_next : t.fn->unused_head) = n->unused_next;
             (n->unused_next ? n->unused_next->unused_prev : t.fn->unused_tail) = n->unused_prev;
             // The state has to follow the list, or the mismatch between the two would be the
             // finding, as in the next case.
             n->state = CMPBEP_NODE_USED;
         },
         "(UNDEF): unused but not listed"},
        {"a state that disagrees", [](T &t) { t.spare->state = CMPBEP_NODE_USED; },
         "disagrees with the unused list"},
        {"a pinned store listed as unused",
         [](T &t) {
             t.store->state = CMPBEP_NODE_UNUSED;
             t.store->unused_next = t.fn->unused_head;
             // The list is not empty here, since spare is on it, so the head can be followed
             // without a null check.
             t.fn->unused_head->unused_prev = t.store;
             t.fn->unused_head = t.store;
         },
         "(STORE): listed but not unused"},
        {"an operand from a block that does not dominate", [](T &t) { cmpbep_node_replace_operand(t.b, 0, t.a); },
         "node 8: operand 7 from block 3 does not dominate block 4"},
        {"a PHI input that does not dominate its predecessor",
         [](T &t) { cmpbep_node_retarget_use(cmpbep_node_edge_of(t.p->operands), t.a); },
         "PHI 9: input 7 from block 3 does not dominate the end of block 4"},
        {"an operand of another type", [](T &t) { cmpbep_node_replace_operand(t.a, 0, t.c); },
         "node 7 (NEG): operand 0 is <1 x b32>, not <1 x i32>"},
        {"a comparison giving ints", [](T &t) { t.c->type = t.i32; },
         "node 4 (ICMP): result is <1 x i32>, not <1 x b32>"},
        {"an address that is no pointer", [](T &t) { cmpbep_node_replace_operand(t.store, 0, t.p); },
         "node 12 (STORE): address is <1 x i32>, not a pointer"},
        {"a PHI input of another type", [](T &t) { t.b->type = t.b32; }, "node 9 (PHI): input 8 is <1 x b32>, not <1 x i32>"},
        {"memory flags on an op without memory access",
         [](T &t) { cmpbep_node_set_memory_flags(t.a, CMPBEP_MEMORY_ORDERED); },
         "node 7 (NEG): memory flags 0x1 on an op without memory access"},
    };
}

} // namespace

TEST_F(ir_verify_test, a_sound_function_passes)
{
    build();
    // Filled beforehand so that the empty string expected below shows that the verifier clears the
    // buffer on success.
    char rule[64] = "untouched";
    EXPECT_EQ(cmpbep_ir_verify_function(fn, rule, sizeof(rule)), 1);
    EXPECT_STREQ(rule, "");
    /* The verifier's scratch memory goes back to the allocator. */
    size_t live = g_test_alloc.live.size();
    EXPECT_EQ(ir_verify(fn), "");
    EXPECT_EQ(g_test_alloc.live.size(), live);
}

TEST_F(ir_verify_test, each_broken_rule_is_reported)
{
    for (const break_case &k : break_cases()) {
        SCOPED_TRACE(k.what);
        // The framework runs SetUp once before the body and TearDown once after it. Tearing down
        // first and setting up again keeps the calls paired: the first round drops the framework's
        // set-up, and the framework drops the last round's.
        ir_test::TearDown();
        ir_test::SetUp();
        build();
        // Sound before the damage, so whatever is reported next comes from the damage.
        ASSERT_IR_SOUND();
        k.damage(*this);
        std::string rule = ir_verify(fn);
        EXPECT_NE(rule.find(k.rule), std::string::npos) << rule;
    }
}

/* The flags byte of a memory op travels with the node and keeps apart
 * accesses that differ in it. */
TEST_F(ir_verify_test, memory_flags_stay_with_their_node)
{
    build();
    // CMPBEP_MEMORY_ORDERED is 1, so with 0x80 the byte reads back as 0x81.
    cmpbep_node_set_memory_flags(load, CMPBEP_MEMORY_ORDERED | 0x80);
    EXPECT_EQ(cmpbep_node_memory_flags(load), 0x81u);
    EXPECT_TRUE(cmpbep_node_is_pinned(load)); /* the other flag bits are kept */
    EXPECT_EQ(ir_verify(fn), "");
    cmpbep_node *copy = cmpbep_node_clone(load);
    ASSERT_TRUE(copy);
    EXPECT_EQ(cmpbep_node_memory_flags(copy), 0x81u);
    // Same op, address and type, and no flags yet: the two loads are compatible until one of them
    // is given a flag.
    cmpbep_node *one = op(join, CMPBE_OP_LOAD, {q}), *other = op(join, CMPBE_OP_LOAD, {q});
    EXPECT_TRUE(cmpbep_node_compat(one, other));
    cmpbep_node_set_memory_flags(other, CMPBEP_MEMORY_ORDERED);
    EXPECT_FALSE(cmpbep_node_compat(one, other));
    cmpbep_node_set_memory_flags(load, 0);
    EXPECT_EQ(cmpbep_node_memory_flags(load), 0u);
    EXPECT_TRUE(cmpbep_node_is_pinned(load));
}

TEST_F(ir_verify_test, messages_are_cut_to_the_buffer)
{
    build();
    right->term_kind = CMPBE_TERM_KIND_UNKNOWN;
    char rule[8];
    EXPECT_EQ(cmpbep_ir_verify_function(fn, rule, sizeof(rule)), 0);
    // Eight bytes hold seven characters and the terminator, so "block 4: no terminator" ends
    // before the colon.
    EXPECT_STREQ(rule, "block 4");
    // Without a buffer the result alone tells that the function is broken.
    EXPECT_EQ(cmpbep_ir_verify_function(fn, nullptr, 0), 0);
}

TEST_F(ir_verify_test, an_exhausted_arena_is_not_a_broken_rule)
{
    build();
    allocator.out_of_memory = 1;
    char rule[64];
    // Running out of memory returns 0 just like a broken rule; the message is what tells them
    // apart.
    EXPECT_EQ(cmpbep_ir_verify_function(fn, rule, sizeof(rule)), 0);
    EXPECT_STREQ(rule, "out of memory while verifying");
    right->term_kind = CMPBE_TERM_KIND_UNKNOWN;
    cmpbep_ir_verify_or_die(fn, "a step cut short"); /* returns: the compile fails anyway */
}

TEST_F(ir_verify_test, broken_steps_stop_the_process)
{
    build();
    cmpbep_ir_verify_or_die(fn, "a sound step");
    right->term_kind = CMPBE_TERM_KIND_UNKNOWN;
    // The call runs in a child process, so the test itself survives. The pattern is a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(cmpbep_ir_verify_or_die(fn, "test step"),
                 "IR broken after test step in function main: block 4: no terminator \\(kind 0\\)");
}

TEST_F(ir_verify_test, sweeps_are_verified_in_verifying_builds)
{
    build();
    // Broken before the sweep starts: the check names the step it runs after, whichever step did
    // the damage.
    right->term_kind = CMPBE_TERM_KIND_UNKNOWN;
#if defined(ZUNO_IR_VERIFY)
    EXPECT_DEATH(cmpbep_function_sweep_unused_nodes(fn),
                 "IR broken after sweep of unused nodes in function main: block 4: no terminator \\(kind 0\\)");
#else
    EXPECT_EQ(cmpbep_function_sweep_unused_nodes(fn), 1); /* release builds do not verify */
#endif
}
