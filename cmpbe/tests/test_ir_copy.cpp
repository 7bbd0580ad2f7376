/* Function copies: the shapes a copy must keep (returns, joins, branches,
 * the branch kinds without a plain form, pinned chains, calls, allocas,
 * parameters), the failures that leave nothing behind, and seeded random
 * functions whose clone must be sound and the same function. */
#include <map>
#include <random>

#include "ir_test_util.h"

#include "cmpbe/ir/zuno_cmpbe_build.h"

namespace {

/* Walks two functions side by side from their entries (successors in
 * attribute order, nodes in list order) and reports the first difference:
 * empty when the copy is the same function. */
class same_function {
public:
    // Works in two passes: the first walks the blocks and pairs each block and node of a with its
    // counterpart in b, the second compares terminator values and operands through those pairs.
    // Both functions need an entry block, since the walk reads it without a null test. The maps
    // are not cleared between calls, so use a fresh object for each comparison.
    std::string check(cmpbep_function *a, cmpbep_function *b)
    {
        if (a->param_count != b->param_count || a->result_count != b->result_count ||
            a->entry_point != b->entry_point)
            return "signature";
        for (uint32_t i = 0; i < a->param_count; ++i)
            if (a->param_types[i] != b->param_types[i])
                return "parameter types";
        for (uint32_t i = 0; i < a->result_count; ++i)
            if (a->result_types[i] != b->result_types[i])
                return "result types";
        std::vector<std::pair<cmpbep_block *, cmpbep_block *>> work{{a->cfg->entry, b->cfg->entry}};
        // The entry is paired by hand because the loop pairs only successors. Without this, a PHI
        // input arriving from the entry would find no counterpart for its predecessor and be
        // reported as different.
        if (!pair(a->cfg->entry, b->cfg->entry))
            return "entry";
        /* Blocks and nodes first, so operands of later blocks are paired. */
        std::vector<std::pair<cmpbep_block *, cmpbep_block *>> order;
        while (!work.empty()) {
            auto [x, y] = work.back();
            work.pop_back();
            order.push_back({x, y});
            const cmpbep_node *nx = x->head, *ny = y->head;
            // Both lists advance in lockstep and the loop stops when either ends, so a pointer
            // still set afterwards means unequal lengths. With 3 nodes against 4, nx is null and
            // ny points at the fourth.
            for (; nx && ny; nx = nx->next, ny = ny->next)
                if (!pair(nx, ny))
                    return "node pairing in block " + std::to_string(x->hdr.id);
            if (nx || ny)
                return "node count in block " + std::to_string(x->hdr.id);
            if (x->term_kind != y->term_kind)
                return "terminator kind";
            std::vector<cmpbep_cf_edge *> sx = succs(x), sy = succs(y);
            if (sx.size() != sy.size())
                return "successor count";
            for (size_t i = 0; i < sx.size(); ++i) {
                if (sx[i]->attribute != sy[i]->attribute)
                    return "edge attribute";
                cmpbep_block *tx = cmpbep_cf_edge_to(&sx[i]->hdr), *ty = cmpbep_cf_edge_to(&sy[i]->hdr);
                // Must be read before pair(), which inserts tx: afterwards no block would look new
                // and the walk would end at the entry. A block reached again, such as a loop
                // header, is only checked against its earlier partner and not queued twice, so the
                // walk ends on cyclic control flow.
                const bool fresh = !blocks.count(tx);
                if (!pair(tx, ty))
                    return "successor pairing";
                if (fresh)
                    work.push_back({tx, ty});
            }
        }
        for (auto [x, y] : order) {
            if (!same(cmpbep_block_terminator_value(x), cmpbep_block_terminator_value(y)))
                return "terminator value";
            // Testing nx alone is enough, because the first pass has already rejected blocks whose
            // node counts differ.
            for (const cmpbep_node *nx = x->head, *ny = y->head; nx; nx = nx->next, ny = ny->next) {
                const std::string d = node_difference(nx, ny);
                if (!d.empty())
                    return d + " at node " + std::to_string(nx->hdr.id);
            }
        }
        return "";
    }

private:
    // Keys are objects of the first function, values their partners in the second.
    std::map<const void *, const void *> nodes, blocks;

    // The first meeting of x records y as its partner and succeeds; each later meeting succeeds
    // only with that same y.
    template <typename T> bool pair_in(std::map<const void *, const void *> &m, const T *x, const T *y)
    {
        auto it = m.find(x);
        if (it != m.end())
            return it->second == y;
        m[x] = y;
        return true;
    }
    bool pair(const cmpbep_block *x, const cmpbep_block *y) { return pair_in(blocks, x, y); }
    bool pair(const cmpbep_node *x, const cmpbep_node *y) { return pair_in(nodes, x, y); }
    // Unlike pair(), this records nothing: an operand whose source was not met in the block walk
    // counts as a difference. Null matches only null, which covers terminators without a value.
    bool same(const cmpbep_node *x, const cmpbep_node *y)
    {
        if (!x || !y)
            return x == y;
        auto it = nodes.find(x);
        return it != nodes.end() && it->second == y;
    }
    // Follows next_from, the chain of edges leaving one block. The cast relies on the graph edge
    // header being the first member of cmpbep_cf_edge.
    static std::vector<cmpbep_cf_edge *> succs(const cmpbep_block *b)
    {
        std::vector<cmpbep_cf_edge *> v;
        for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
            v.push_back(reinterpret_cast<cmpbep_cf_edge *>(e));
        return v;
    }
    // Compares one pair of nodes and returns the first difference, or an empty string. It needs
    // the finished node and block maps, because operands may be defined in blocks visited later,
    // as with a value carried round a loop.
    std::string node_difference(const cmpbep_node *x, const cmpbep_node *y)
    {
        if (x->op != y->op || x->type != y->type || x->flags != y->flags)
            return "op, type or flags";
        // The comparison is bytewise, so a copy has to carry over the whole attribute storage.
        // PHIs are exempt and are judged by their operands and predecessor edges instead.
        if (x->op != CMPBE_OP_PHI && memcmp(&x->attrs, &y->attrs, sizeof(x->attrs)) != 0)
            return "attributes";
        // Only zero against nonzero matters, as the numbers themselves may differ in a copy: 4
        // against 9 passes, 0 against 9 fails.
        if (x->position == 0 ? y->position != 0 : y->position == 0)
            return "position";
        const cmpbep_graph_edge *ex = x->operands, *ey = y->operands;
        for (; ex && ey; ex = ex->next_to, ey = ey->next_to) {
            const cmpbep_node_edge *ox = cmpbep_node_edge_of(const_cast<cmpbep_graph_edge *>(ex));
            const cmpbep_node_edge *oy = cmpbep_node_edge_of(const_cast<cmpbep_graph_edge *>(ey));
            if (ox->form != oy->form || ox->index != oy->index || !same(cmpbep_edge_from(ex), cmpbep_edge_from(ey)))
                return "operand";
            // Both inputs must name a predecessor edge or neither may. Edges are not paired
            // themselves, so they are compared through the blocks they leave. An unpaired block
            // looks up as null, which cannot equal a real block, and so is reported.
            if ((ox->pred == nullptr) != (oy->pred == nullptr) ||
                (ox->pred && blocks[cmpbep_cf_edge_from(&ox->pred->hdr)] != cmpbep_cf_edge_from(&oy->pred->hdr)))
                return "PHI input predecessor";
        }
        if (ex || ey)
            return "operand count";
        // Dependencies carry no form or index to compare here, only their source nodes, in list
        // order.
        ex = x->dependencies, ey = y->dependencies;
        for (; ex && ey; ex = ex->next_to, ey = ey->next_to)
            if (!same(cmpbep_edge_from(ex), cmpbep_edge_from(ey)))
                return "dependency";
        if (ex || ey)
            return "dependency count";
        // Only being unused has to agree; nodes in two other, different states still count as
        // equal.
        if ((x->state == CMPBEP_NODE_UNUSED) != (y->state == CMPBEP_NODE_UNUSED))
            return "unused state";
        return "";
    }
};

} // namespace

class ir_copy_test : public ir_test {
protected:
    const cmpbe_type gptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);

    // The counts come from the vectors, so they cannot disagree with the type arrays. A failed
    // build is reported with EXPECT because gtest's ASSERT macros need a function returning void;
    // the same holds for clone().
    cmpbep_function *function(const char *name, std::vector<cmpbe_type> results = {},
                              std::vector<cmpbe_type> params = {})
    {
        cmpbep_function *f = cmpbe_build_function(&shader, (uint32_t)results.size(), results.data(), name, 1,
                                                  (uint32_t)params.size(), params.data());
        EXPECT_TRUE(f);
        return f;
    }
    cmpbep_node *k(cmpbep_block *b, int64_t v) { return cmpbep_node_new_const_int(&shader, b, v, 1, 2); }
    // Clones f and puts the result through both checks, soundness and sameness, so tests calling
    // this need only look at details of their own. It can return null, which callers have to
    // assert against before using the copy.
    cmpbep_function *clone(cmpbep_function *f, const char *name = "copy")
    {
        cmpbep_function *g = cmpbep_function_clone(&shader, name, f);
        EXPECT_TRUE(g);
        if (g) {
            EXPECT_EQ(ir_verify(g), "");
            EXPECT_EQ(same_function().check(f, g), "");
        }
        return g;
    }
    // Names in the order of the module's function list. Comparing them before and after a copy
    // shows whether the copy was linked in.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> names;
        for (cmpbep_function_cell *c = module->functions; c; c = c->next)
            names.push_back(c->function->name);
        return names;
    }
    // Value and predecessor block of each PHI input, in list order. Each operand must have its
    // predecessor edge set, since it is followed without a test.
    static std::vector<std::pair<cmpbep_node *, cmpbep_block *>> inputs(const cmpbep_node *phi)
    {
        std::vector<std::pair<cmpbep_node *, cmpbep_block *>> v;
        for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to)
            v.push_back({cmpbep_edge_from(e), cmpbep_cf_edge_from(&cmpbep_node_edge_of(e)->pred->hdr)});
        return v;
    }
    // The first PHI of the block, or null when it has none.
    static cmpbep_node *phi_of(const cmpbep_block *b) { return b->phis ? b->phis->node : nullptr; }
};

TEST_F(ir_copy_test, one_block_returning_two_values)
{
    cmpbep_function *f = function("two", {i32, i32});
    cmpbep_block *b = cmpbe_build_block(&shader, f);
    // The initialisers run left to right, but the order in which the constants 4 and 5 are built
    // is up to the compiler, so the checks below rely on the ADD and not on its operands.
    cmpbep_node *values[] = {k(b, 3), cmpbe_build_op2(&shader, b, CMPBE_OP_ADD, i32, k(b, 4), k(b, 5))};
    ASSERT_TRUE(cmpbe_build_return(&shader, b, 2, values));
    ASSERT_TRUE(cmpbep_meta_set_int(f->metadata, "mrt_index", 3));

    cmpbep_function *g = clone(f, "two_copy");
    ASSERT_TRUE(g);
    EXPECT_STREQ(g->name, "two_copy");
    EXPECT_EQ(g->cfg->entry, g->cfg->exit);
    cmpbep_node *ret = cmpbep_block_terminator_value(g->cfg->entry);
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->op, CMPBE_OP_RET);
    // Guards against a copied node that still points back at the source's block.
    EXPECT_EQ(ret->block, g->cfg->entry);
    EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(ret, 0), 0), 3u);
    EXPECT_EQ(cmpbep_node_get_operand(ret, 1)->op, CMPBE_OP_ADD);
    /* The metadata is a copy of its own; the clone is in no list. */
    EXPECT_EQ(cmpbep_meta_get_int(g->metadata, "mrt_index"), 3);
    ASSERT_TRUE(cmpbep_meta_set_int(g->metadata, "mrt_index", 5));
    EXPECT_EQ(cmpbep_meta_get_int(f->metadata, "mrt_index"), 3);
    EXPECT_EQ(listed(), (std::vector<std::string>{"two"}));
}

TEST_F(ir_copy_test, diamond_keeps_its_branch_and_join)
{
    cmpbep_function *f = function("diamond", {i32}, {i32});
    cmpbep_block *entry = cmpbe_build_block(&shader, f), *t = cmpbe_build_block(&shader, f);
    cmpbep_block *e = cmpbe_build_block(&shader, f), *join = cmpbe_build_block(&shader, f);
    cmpbep_node *p = cmpbe_build_getparam(&shader, entry, i32, 0);
    cmpbep_node *cond = cmpbe_build_op2_int(&shader, entry, CMPBE_OP_ICMP, b32, 2, p, k(entry, 0));
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, entry, CMPBE_TERM_KIND_JUMP, cond, t, e));
    cmpbep_node *x = cmpbe_build_op2(&shader, t, CMPBE_OP_ADD, i32, p, k(t, 1));
    cmpbep_node *y = cmpbe_build_op2(&shader, e, CMPBE_OP_SUB, i32, p, k(e, 1));
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, t, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr));
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, e, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr));
    cmpbep_node *phi = cmpbe_build_phi(&shader, join, i32);
    ASSERT_TRUE(cmpbe_build_phi_input(&shader, join, phi, x, t));
    ASSERT_TRUE(cmpbe_build_phi_input(&shader, join, phi, y, e));
    ASSERT_TRUE(cmpbe_build_return(&shader, join, 1, &phi));
    ASSERT_EQ(ir_verify(f), "");

    cmpbep_function *g = clone(f);
    ASSERT_TRUE(g);
    /* The two-way jump: the copied condition, T' taken on nonzero. */
    cmpbep_block *entry2 = g->cfg->entry;
    cmpbep_node *cond2 = cmpbep_block_terminator_value(entry2);
    ASSERT_TRUE(cond2);
    EXPECT_EQ(cond2->op, CMPBE_OP_ICMP);
    EXPECT_EQ(cond2->attrs.words[0], 2u);
    EXPECT_EQ(cond2->block, entry2);
    // The edge list gives attribute 0 first, then 1. The block passed first to the builder, t,
    // hangs on attribute 1, so e1 leads to the ADD and e0 to the SUB.
    cmpbep_cf_edge *e0 = reinterpret_cast<cmpbep_cf_edge *>(entry2->succs);
    cmpbep_cf_edge *e1 = reinterpret_cast<cmpbep_cf_edge *>(entry2->succs->next_from);
    EXPECT_EQ(e0->attribute, 0u);
    EXPECT_EQ(e1->attribute, 1u);
    cmpbep_block *t2 = cmpbep_cf_edge_to(&e1->hdr), *e2 = cmpbep_cf_edge_to(&e0->hdr);
    // The constant is built as an argument of the ADD and so comes before it. The plain jump adds
    // no node, which leaves the ADD as the tail.
    EXPECT_EQ(t2->head->op, CMPBE_OP_CONSTANT);
    EXPECT_EQ(t2->tail->op, CMPBE_OP_ADD);
    EXPECT_EQ(e2->tail->op, CMPBE_OP_SUB);
    /* The join's PHI takes the same pairs, in the source's order. */
    cmpbep_block *join2 = g->cfg->exit;
    cmpbep_node *phi2 = phi_of(join2);
    ASSERT_TRUE(phi2);
    using pairs = std::vector<std::pair<cmpbep_node *, cmpbep_block *>>;
    // The list reads newest input first: {x, t} was added before {y, e} and comes out after it. A
    // copy that simply appended inputs while walking this list could reverse them.
    EXPECT_EQ(inputs(phi), (pairs{{y, e}, {x, t}}));
    EXPECT_EQ(inputs(phi2), (pairs{{e2->tail, e2}, {t2->tail, t2}}));
    EXPECT_EQ(cmpbep_block_terminator_value(join2)->op, CMPBE_OP_RET);
    EXPECT_EQ(g->getparams[0], entry2->head);
    // Renumbering fails on malformed control flow, such as an unreachable block, so success shows
    // that the copied edges are complete.
    EXPECT_TRUE(cmpbep_function_renumber(&pool, g));
}

/* Blocks ending in the branch kinds that have no plain form copy like every
 * other branch; pinned chains, calls, allocas and markers come along. */
TEST_F(ir_copy_test, branch_kinds_effects_and_block_lists)
{
    for (uint32_t kind : {CMPBE_TERM_KIND_BRD, CMPBE_TERM_KIND_BRND, CMPBE_TERM_KIND_BRNDOUT,
                          CMPBE_TERM_KIND_BRNDOUT_BLEND}) {
        SCOPED_TRACE(kind);
        // Each round builds a new callee, so the call counts below start again for each branch
        // kind.
        cmpbep_function *callee = function("callee");
        cmpbep_block *cb = cmpbe_build_block(&shader, callee);
        ASSERT_TRUE(cmpbe_build_return(&shader, cb, 0, nullptr));
        cmpbep_function *f = function("f");
        cmpbep_block *a = cmpbe_build_block(&shader, f), *b = cmpbe_build_block(&shader, f);
        cmpbep_block *c = cmpbe_build_block(&shader, f);
        cmpbep_node *slot = cmpbe_build_alloca(&shader, a, gptr, 16, 4);
        cmpbep_node *st = cmpbe_build_access_op(&shader, a, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, slot, k(a, 7));
        cmpbep_node *call = cmpbe_build_call(&shader, a, callee, 0, nullptr);
        cmpbep_node *ld = cmpbe_build_memory_op(&shader, a, CMPBE_OP_LOAD, i32, 4, slot);
        ASSERT_TRUE(st && call && ld);
        // Markers are plain pointers to nodes of this block. The clone has to redirect them to its
        // own nodes, which the checks on a2 confirm by opcode and owning block.
        a->markers[0] = st;
        a->markers[1] = ld;
        cmpbep_node *cond = cmpbe_build_op2_int(&shader, a, CMPBE_OP_ICMP, b32, 1, ld, k(a, 7));
        ASSERT_TRUE(cmpbe_build_set_terminator(&shader, a, kind, cond, b, c));
        ASSERT_TRUE(cmpbe_build_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, nullptr, c, nullptr));
        ASSERT_TRUE(cmpbe_build_return(&shader, c, 0, nullptr));
        ASSERT_EQ(ir_verify(f), "");
        EXPECT_EQ(callee->call_count, 1u);

        cmpbep_function *g = clone(f);
        ASSERT_TRUE(g);
        cmpbep_block *a2 = g->cfg->entry;
        EXPECT_EQ(a2->term_kind, kind);
        EXPECT_EQ(callee->call_count, 2u);
        EXPECT_EQ(cmpbep_ptrset_count(&g->allocas), 1u);
        ASSERT_TRUE(a2->markers[0] && a2->markers[1]);
        EXPECT_EQ(a2->markers[0]->op, CMPBE_OP_STORE);
        EXPECT_EQ(a2->markers[1]->op, CMPBE_OP_LOAD);
        EXPECT_EQ(a2->markers[0]->block, a2);
        // Store, call and load were built in that order, so the load ends the chain; the constant
        // and ICMP built after it do not move the pointer.
        EXPECT_EQ(a2->last_side_effect->op, CMPBE_OP_LOAD);
        /* Freeing the copy gives the call back. */
        cmpbep_function_free_nodes(g);
        EXPECT_EQ(callee->call_count, 1u);
    }
}

TEST_F(ir_copy_test, dropped_parameters_become_undefined_values)
{
    cmpbep_function *f = function("callee", {i32}, {i32, f32});
    cmpbep_block *b = cmpbe_build_block(&shader, f);
    cmpbep_node *p0 = cmpbe_build_getparam(&shader, b, i32, 0);
    cmpbep_node *p1 = cmpbe_build_getparam(&shader, b, f32, 1);
    cmpbep_node *sum = cmpbe_build_op2(&shader, b, CMPBE_OP_ADD, i32, p0, cmpbe_build_op1(&shader, b, CMPBE_OP_BITCAST, i32, p1));
    ASSERT_TRUE(cmpbe_build_return(&shader, b, 1, &sum));
    // The dominator children are indexed by post-order number, so the numbering has to exist
    // before they are asked for.
    ASSERT_EQ(cmpbep_function_renumber(&pool, f), 1);

    /* Copy the callee's blocks into a caller without parameters, as the
     * inliner does. */
    cmpbep_function *caller = function("caller", {}, {i32, f32});
    // Maps source pointers to their copies, for nodes and blocks alike, so the lookups below can
    // go from p0, p1 and b to what they became. A lookup returns 0 when the key is found.
    cutils_ptrdict map;
    cutils_ptrdict_init(&map, &pool, cmpbep_pool_alloc_cb, nullptr);
    cmpbep_ptrset *children = cmpbep_cfg_dominator_children(&pool, f->cfg);
    ASSERT_TRUE(children);
    ASSERT_EQ(cmpbep_function_copy_blocks(&shader, &map, children, caller, b, 1), 1);
    void *copy = nullptr;
    ASSERT_EQ(cutils_ptrdict_lookup(&map, (uintptr_t)p0, &copy), 0);
    EXPECT_EQ(static_cast<cmpbep_node *>(copy)->op, CMPBE_OP_UNDEF);
    EXPECT_EQ(static_cast<cmpbep_node *>(copy)->type, i32);
    ASSERT_EQ(cutils_ptrdict_lookup(&map, (uintptr_t)p1, &copy), 0);
    EXPECT_EQ(static_cast<cmpbep_node *>(copy)->type, f32);
    // The caller declares the same two parameter types, yet its table stays empty: the undefined
    // values replace the parameters and are not registered as such.
    EXPECT_EQ(caller->getparams[0], nullptr);
    EXPECT_EQ(caller->getparams[1], nullptr);
    ASSERT_EQ(cutils_ptrdict_lookup(&map, (uintptr_t)b, &copy), 0);
    cmpbep_block *b2 = static_cast<cmpbep_block *>(copy);
    EXPECT_EQ(b2->function, caller);
    /* Terminators are the caller's business. */
    EXPECT_EQ(b2->term_kind, CMPBE_TERM_KIND_UNKNOWN);
    // The caller has no results, so its return takes no values although the callee's returned the
    // sum. The block needs this terminator before the function can be verified.
    ASSERT_TRUE(cmpbe_build_return(&shader, b2, 0, nullptr));
    EXPECT_EQ(ir_verify(caller), "");

    /* Kept, the parameters land in the copy's table. */
    cmpbep_function *g = clone(f);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getparams[0]->op, CMPBE_OP_GETPARAM);
    EXPECT_EQ(g->getparams[1]->attrs.value, 1);
}

TEST_F(ir_copy_test, failures_leave_nothing_linked)
{
    cmpbep_function *callee = function("callee");
    ASSERT_TRUE(cmpbe_build_return(&shader, cmpbe_build_block(&shader, callee), 0, nullptr));
    cmpbep_function *f = function("f");
    cmpbep_block *a = cmpbe_build_block(&shader, f), *dead = cmpbe_build_block(&shader, f);
    ASSERT_TRUE(cmpbe_build_call(&shader, a, callee, 0, nullptr));
    ASSERT_TRUE(cmpbe_build_return(&shader, a, 0, nullptr));
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, dead, CMPBE_TERM_KIND_JUMP, nullptr, a, nullptr));
    const std::vector<std::string> before = listed();
    /* An unreachable block: no dominator tree, no copy. */
    EXPECT_EQ(cmpbep_function_clone(&shader, "copy", f), nullptr);
    EXPECT_EQ(listed(), before);
    EXPECT_EQ(callee->call_count, 1u);

    /* An arena exhausted at any point fails the copy and gives back the
     * calls counted so far. */
    ASSERT_TRUE(cmpbep_block_delete(f->cfg, dead));
    // With the dead block gone the function can be cloned, so failures in the loop below come from
    // the allocator alone.
    ASSERT_EQ(ir_verify(f), "");
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        // Each round lets the allocator get one step further before it fails, starting with
        // failure at once. The loop ends at the first n that suffices for a whole copy, and the
        // limit of 50 stops it if none does.
        fail_after(n);
        cmpbep_function *g = cmpbep_function_clone(&shader, "copy", f);
        fail_after(-1);
        // The flag has to be cleared as well as the countdown: left set, it would fail the next
        // attempt whatever n is.
        allocator.out_of_memory = 0;
        EXPECT_EQ(listed(), before);
        if (g) {
            EXPECT_EQ(callee->call_count, 2u);
            break;
        }
        EXPECT_EQ(callee->call_count, 1u);
        ASSERT_LT(n, 50);
    }

    /* A function without blocks copies as one. */
    cmpbep_function *decl = function("decl", {i32});
    // Calls the library directly, not the fixture's clone(), because same_function reads the entry
    // block and there is none here.
    cmpbep_function *g = cmpbep_function_clone(&shader, "decl_copy", decl);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->cfg->entry, nullptr);
    EXPECT_EQ(g->result_types[0], i32);
}

/* Random functions (forward and backward branches, PHIs at every join,
 * pinned chains, calls, allocas, parameters): the clone is sound and the
 * same function, and so is a clone of the clone. */
TEST_F(ir_copy_test, random_functions_clone_to_themselves)
{
    const cmpbe_type gp = gptr;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The standard fixes the generator's sequence, and plain remainders avoid the library
        // distributions, whose results may vary. A failing seed can thus be replayed.
        std::mt19937 rng(seed);
        cmpbep_function *callee = function("callee");
        ASSERT_TRUE(cmpbe_build_return(&shader, cmpbe_build_block(&shader, callee), 0, nullptr));
        cmpbep_function *f = function("random", {i32}, {i32});
        const uint32_t n = 2 + rng() % 8;
        std::vector<cmpbep_block *> blocks;
        for (uint32_t i = 0; i < n; ++i)
            blocks.push_back(cmpbe_build_block(&shader, f));
        cmpbep_block *entry = blocks[0];
        // These values sit in the entry, which dominates all other blocks, so they may be used
        // anywhere. Values in local are used only inside their own block, which spares the
        // generator any dominance test.
        std::vector<cmpbep_node *> common{cmpbe_build_getparam(&shader, entry, i32, 0), k(entry, 1)};
        cmpbep_node *slot = cmpbe_build_alloca(&shader, entry, gp, 64, 4);
        std::vector<std::vector<cmpbep_node *>> local(n);
        for (uint32_t i = 0; i < n; ++i) {
            cmpbep_block *b = blocks[i];
            std::vector<cmpbep_node *> &vals = local[i];
            // Draws from common and the block's own values as if they were one list: with 2 common
            // and 3 local values, j = 3 gives vals[1].
            auto pick = [&]() {
                const size_t m = common.size() + vals.size();
                const size_t j = rng() % m;
                return j < common.size() ? common[j] : vals[j - common.size()];
            };
            for (uint32_t s = 0, steps = rng() % 12; s < steps; ++s) {
                cmpbep_node *v = nullptr;
                switch (rng() % 6) {
                case 0: v = k(b, rng() % 5); break;
                case 1: v = cmpbe_build_op2(&shader, b, CMPBE_OP_ADD, i32, pick(), pick()); break;
                case 2: v = cmpbe_build_op2(&shader, b, CMPBE_OP_MUL, i32, pick(), pick()); break;
                case 3: v = cmpbe_build_memory_op(&shader, b, CMPBE_OP_LOAD, i32, 4, slot); break;
                case 4:
                    EXPECT_TRUE(cmpbe_build_access_op(&shader, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, slot, pick()));
                    break;
                default: EXPECT_TRUE(cmpbe_build_call(&shader, b, callee, 0, nullptr)); break;
                }
                // Stores and calls leave v null, so they never become operands.
                if (v)
                    vals.push_back(v);
            }
        }
        /* Block i falls through to i + 1, sometimes branching elsewhere
         * too (backwards makes a loop); the last returns. */
        for (uint32_t i = 0; i + 1 < n; ++i) {
            // The edge to i + 1 is present in both cases below, which keeps each block reachable
            // from the entry and able to reach the last one.
            cmpbep_block *b = blocks[i];
            if (rng() % 2) {
                ASSERT_TRUE(cmpbe_build_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, nullptr, blocks[i + 1], nullptr));
                continue;
            }
            // The entry must have no predecessors, and a target of i + 1 would double the
            // fall-through edge, so both draws are moved to the last block. Drawing i itself is
            // allowed and makes a one-block loop.
            uint32_t other = rng() % n;
            if (other == i + 1 || other == 0)
                other = n - 1;
            // Still true when the next block is the last. With n = 5 and i = 3, a draw of 0
            // becomes 4, which is i + 1, so a plain jump is built.
            if (other == i + 1) {
                ASSERT_TRUE(cmpbe_build_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, nullptr, blocks[i + 1], nullptr));
                continue;
            }
            cmpbep_node *cond = cmpbe_build_op2_int(&shader, b, CMPBE_OP_ICMP, b32, 1, common[0], k(b, (int64_t)i));
            const uint32_t kind = rng() % 4 ? CMPBE_TERM_KIND_JUMP : CMPBE_TERM_KIND_BRNDOUT;
            ASSERT_TRUE(cmpbe_build_set_terminator(&shader, b, kind, cond, blocks[other], blocks[i + 1]));
        }
        cmpbep_node *result = common[0];
        ASSERT_TRUE(cmpbe_build_return(&shader, blocks[n - 1], 1, &result));
        /* A PHI at every join, one input per predecessor edge. */
        for (uint32_t i = 1; i < n; ++i) {
            cmpbep_block *b = blocks[i];
            // One predecessor or none is no join. This loop has to follow the branch building,
            // since a PHI needs an input for each incoming edge and edges added later would have
            // none.
            if (!b->preds || !b->preds->next_to)
                continue;
            cmpbep_node *phi = cmpbe_build_phi(&shader, b, i32);
            for (cmpbep_graph_edge *e = b->preds; e; e = e->next_to) {
                cmpbep_block *pred = cmpbep_cf_edge_from(e);
                // An input must be available at the end of its predecessor. Values from common
                // always are; on a self-loop the block's own last value is too, which gives a
                // loop-carried input. For other predecessors the reference to local[0] goes
                // unused.
                const std::vector<cmpbep_node *> &from = local[pred == b ? i : 0];
                cmpbep_node *v = pred == b && !from.empty() ? from.back() : common[rng() % common.size()];
                ASSERT_TRUE(cmpbep_node_add_phi_input_by_edge(f, v, phi, reinterpret_cast<cmpbep_cf_edge *>(e)));
            }
        }
        ASSERT_EQ(ir_verify(f), "");
        // The callee is called only from f, so this is the number of calls in f, possibly zero,
        // and one clone must double it.
        const uint32_t calls = callee->call_count;

        /* With every traversal slot of the source taken, the copies are
         * recorded in a dictionary instead. */
        std::vector<uint32_t> held;
        // Only odd seeds take the three marks, so both ways of recording copies are exercised over
        // the run.
        for (int i = 0; seed % 2 && i < 3; ++i)
            held.push_back(cmpbep_graph_new_mark(f->nodes));
        cmpbep_function *g = clone(f);
        ASSERT_TRUE(g);
        for (uint32_t mark : held)
            cmpbep_graph_release_mark(f->nodes, mark);
        // Zero once the held marks are returned means that the clone also released any it took
        // itself.
        EXPECT_EQ(f->nodes->slots_in_use, 0u);
        EXPECT_EQ(callee->call_count, 2 * calls);
        EXPECT_EQ(cmpbep_ptrset_count(&g->allocas), 1u);
        cmpbep_function *h = clone(g, "copy_of_copy");
        ASSERT_TRUE(h);
        // Comparing the second copy directly with the source also catches a change that builds up
        // over two copies.
        EXPECT_EQ(same_function().check(f, h), "");
    }
}
