/* Ordering dependencies: the edges left between a block's side-effect
 * nodes join exactly the pairs that may conflict (an edge that goes
 * missing lets a store and a load of the same bytes swap), and none is
 * implied by the others. */
#include <stdlib.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// Two symbols each in the global and image spaces let a case use different symbols without
// changing the space, while @w and @a give spaces of other kinds. The bodies of all tests here
// name these globals, so renaming one breaks their texts.
const char header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                      "@g = addrspace(_global), size(64), align(8)\n"
                      "@h = addrspace(_global), size(64), align(8)\n"
                      "@w = addrspace(_workgroup_local), size(64), align(8)\n"
                      "@a = addrspace(_attribute_secondary), size(64), align(8)\n"
                      "@i = addrspace(_image), size(64), align(8)\n"
                      "@j = addrspace(_image), size(64), align(8)\n";

/* The pinned nodes of the entry function's first block, in block order. */
std::vector<cmpbep_node *> ordered_nodes(cmpbep_function *f)
{
    // The position in this list is the node number used in the edge strings, so %50 is 0 and %51
    // is 1. Loads without a control_dep line are not expected here: the unknown-base case loads
    // its pointer %2 as well, yet counts two ordered nodes. Nodes that have lost all their edges
    // are still listed.
    std::vector<cmpbep_node *> out;
    for (cmpbep_node *n = f->cfg->entry->head; n; n = n->next)
        if (cmpbep_node_is_pinned(n))
            out.push_back(n);
    return out;
}

/* "i>j" for each ordering edge between the ordered nodes i and j. */
std::set<std::string> edges_of(const std::vector<cmpbep_node *> &nodes)
{
    // Edges are stored on the later node and lead back to their source, so those found on node j
    // give the part after the ">". The set drops repeats and makes the order of the dependency
    // lists irrelevant.
    std::set<std::string> out;
    for (size_t j = 0; j < nodes.size(); ++j)
        for (cmpbep_graph_edge *e = nodes[j]->dependencies; e; e = e->next_to)
            for (size_t i = 0; i < nodes.size(); ++i)
                if (cmpbep_edge_from(e) == nodes[i])
                    out.insert(std::to_string(i) + ">" + std::to_string(j));
    return out;
}

std::set<std::string> parse_edges(const char *text)
{
    // Splits at spaces, so "0>1 1>2" gives two entries and an empty string gives an empty set,
    // which stands for no edges expected.
    std::set<std::string> out;
    std::string all = text;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(' ', at);
        // The last entry has no space after it and runs to the end of the text. Then `at` becomes
        // size + 1, which ends the loop.
        if (end == std::string::npos)
            end = all.size();
        if (end > at)
            out.insert(all.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string join(const std::set<std::string> &edges)
{
    // Entries come out in the sorted order of the set, so equal sets always give equal strings and
    // a failed comparison prints both edge lists in readable form.
    std::string out;
    for (const std::string &e : edges)
        out += (out.empty() ? "" : " ") + e;
    return out;
}

cmpbep_function *entry_function(cmpbep_shader *shader)
{
    // Returns the first function marked as an entry point, or null when there is none.
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        if (c->function->entry_point)
            return c->function;
    return nullptr;
}

/* The pass over every function without the runner's sweep, which would
 * take the unused loads the cases order. */
int run_pass(cmpbep_shader *shader)
{
    cmpbep_pool scratch;
    // The scratch pool takes the shader arena's allocator. If it cannot be set up, this returns 0
    // like a failed pass, before there is anything to free.
    if (!cmpbep_pool_init(&scratch, 0, shader->arena->allocator))
        return 0;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.scratch_arena = &scratch;
    int ok = 1;
    // The pass works on one function at a time through ctx.function, and the loop stops at the
    // first failure. The scratch pool is shared by all the functions and freed once afterwards,
    // whether or not the pass succeeded.
    for (cmpbep_function_cell *c = shader->module->functions; ok && c; c = c->next) {
        ctx.function = c->function;
        ok = cmpbep_run_control_dep_calc(&ctx);
    }
    cmpbep_pool_free_all(&scratch);
    return ok;
}

/* A block whose side-effect nodes form a chain in text order. */
std::string chained(const std::string &body, int first, int last)
{
    // Appends one control_dep line for each node from `first` to `last`: for 50 to 52 these are
    // "%50", "%51: %50" and "%52: %51". The ordered nodes must therefore be numbered without gaps,
    // in the order they stand in the body.
    std::string text = std::string(header) + "define void @main() entrypoint {\nentry:\n" + body;
    for (int n = first; n <= last; ++n) {
        text += "  control_dep %" + std::to_string(n);
        if (n > first)
            text += ": %" + std::to_string(n - 1);
        text += "\n";
    }
    return text + "  ret\n}\n";
}

} // namespace

TEST(control_dep, conflict_table_cases)
{
    /* Every body names its ordered nodes %50, %51, ... in order; the chain
     * the builders made is replaced by the edges listed. */
    struct dep_case {
        const char *name;
        const char *body;
        int ordered; /* how many: %50 .. %50+ordered-1 */
        const char *edges;
    };
    // An edge is expected only for a conflict that no other path already orders. In s1, s2, c the
    // load conflicts with both stores, but 0>1 and 1>2 already imply 0>2. In the four-node case
    // the load conflicts with store 0 only, and no path through the barrier or the store to @h
    // reaches it, so 0>3 has to be an edge of its own.
    const dep_case cases[] = {
        {"32-bit stores 4 bytes apart in byte-sized space: disjoint",
         "  %1 = addr_of p32 addrspace(_workgroup_local) @w\n  %2 = constant i32 0\n  %3 = constant i32 4\n"
         "  %4 = add p32 addrspace(_workgroup_local) %1, %2\n  %5 = add p32 addrspace(_workgroup_local) %1, %3\n"
         "  %6 = constant i32 7\n  %50 = store i32 %4, %6\n  %51 = store i32 %5, %6\n",
         2, ""},
        {"32-bit stores 2 bytes apart in byte-sized space: overlap",
         "  %1 = addr_of p32 addrspace(_workgroup_local) @w\n  %2 = constant i32 0\n  %3 = constant i32 2\n"
         "  %4 = add p32 addrspace(_workgroup_local) %1, %2\n  %5 = add p32 addrspace(_workgroup_local) %1, %3\n"
         "  %6 = constant i32 7\n  %50 = store i32 %4, %6\n  %51 = store i32 %5, %6\n",
         2, "0>1"},
        {"slot-sized space: offsets 0 and 2 are different slots",
         "  %1 = addr_of p32 addrspace(_attribute_secondary) @a\n  %2 = constant i32 0\n  %3 = constant i32 2\n"
         "  %4 = add p32 addrspace(_attribute_secondary) %1, %2\n"
         "  %5 = add p32 addrspace(_attribute_secondary) %1, %3\n"
         "  %6 = constant i32 7\n  %50 = store i32 %4, %6\n  %51 = store i32 %5, %6\n",
         2, ""},
        {"store then load of the same bytes stay in order",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %6 = constant i32 7\n"
         "  %50 = store i32 %1, %6\n  %51 = load i32 %1\n",
         2, "0>1"},
        {"different symbols never overlap",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = addr_of p64 addrspace(_global) @h\n  %6 = constant i32 7\n"
         "  %50 = store i32 %1, %6\n  %51 = load i32 %2\n",
         2, ""},
        {"an unknown base may overlap anything",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = load p64 addrspace(_global) %1\n  %6 = constant i32 7\n"
         "  %50 = store i32 %1, %6\n  %51 = load i32 %2\n",
         2, "0>1"},
        {"two loads need no order",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %50 = load i32 %1\n  %51 = load i32 %1\n", 2, ""},
        {"a volatile load is ordered after a load",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %50 = load i32 %1\n  %51 = volatile_load i32 %1\n", 2,
         "0>1"},
        {"image store and global load are always ordered",
         "  %1 = addr_of p64 addrspace(_image) @i\n  %2 = addr_of p64 addrspace(_global) @h\n  %6 = constant i32 7\n"
         "  %50 = store i32 %1, %6\n  %51 = load i32 %2\n",
         2, "0>1"},
        {"different spaces do not conflict",
         "  %1 = addr_of p32 addrspace(_workgroup_local) @w\n  %2 = addr_of p64 addrspace(_global) @h\n"
         "  %6 = constant i32 7\n  %50 = store i32 %1, %6\n  %51 = store i32 %2, %6\n",
         2, ""},
        {"a texture fetch before a discard: no edge",
         "  %1 = constant <4 x f32> (0., 0., 0., 0.)\n  %2 = constant b32 true\n"
         "  %50 = tex_tex { 3 _2d } <4 x f32> %1, %1, %1, %1, %1\n  %51 = discard %2, %2, %2\n",
         2, ""},
        {"a texture fetch before a kill: ordered",
         "  %1 = constant <4 x f32> (0., 0., 0., 0.)\n  %2 = constant b32 true\n"
         "  %50 = tex_tex { 3 _2d } <4 x f32> %1, %1, %1, %1, %1\n  %51 = kill %2, %2, %2\n",
         2, "0>1"},
        {"a global store stays after a discard",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = constant b32 true\n  %6 = constant i32 7\n"
         "  %50 = discard %2, %2, %2\n  %51 = store i32 %1, %6\n",
         2, "0>1"},
        {"the chain s1, s2, c: only s2 -> c",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %6 = constant i32 7\n"
         "  %50 = store i32 %1, %6\n  %51 = store i32 %1, %6\n  %52 = load i32 %1\n",
         3, "0>1 1>2"},
        {"a conflict under non-conflicting nodes gets its own edge",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = addr_of p64 addrspace(_global) @h\n"
         "  %6 = constant i32 7\n  %50 = store i32 %1, %6\n  %51 = barrier write_fence _global\n"
         "  %52 = store i32 %2, %6\n  %53 = load i32 %1\n",
         4, "0>1 0>3 1>2"},
        {"a barrier orders the accesses of its spaces only",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = addr_of p32 addrspace(_workgroup_local) @w\n"
         "  %6 = constant i32 7\n  %50 = store i32 %1, %6\n  %51 = barrier write_fence _workgroup_local\n"
         "  %52 = store i32 %2, %6\n",
         3, "1>2"},
        {"a copy orders after a store into the space it reads",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = addr_of p32 addrspace(_workgroup_local) @w\n"
         "  %3 = constant i32 4\n  %6 = constant i32 7\n  %50 = store i32 %1, %6\n"
         "  %51 = memcpy align(4) void %2, %1, %3, %3, %3\n",
         2, "0>1"},
        {"a fence orders a copy through the space it writes",
         "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = addr_of p32 addrspace(_workgroup_local) @w\n"
         "  %3 = constant i32 4\n  %50 = memcpy align(4) void %2, %1, %3, %3, %3\n"
         "  %51 = memory_fence write_fence _workgroup_local\n",
         2, "0>1"},
        {"texel accesses of two images are unordered",
         "  %1 = addr_of p64 addrspace(_image) @i\n  %2 = addr_of p64 addrspace(_image) @j\n"
         "  %3 = constant <4 x f32> (0., 0., 0., 0.)\n  %4 = constant <2 x i32> (0, 0)\n"
         "  %50 = fst_tex %1, %4, %3\n  %51 = fst_tex %2, %4, %3\n",
         2, ""},
        {"texel accesses of one image are ordered",
         "  %1 = addr_of p64 addrspace(_image) @i\n"
         "  %3 = constant <4 x f32> (0., 0., 0., 0.)\n  %4 = constant <2 x i32> (0, 0)\n"
         "  %50 = fst_tex %1, %4, %3\n  %51 = fst_tex %1, %4, %3\n",
         2, "0>1"},
    };
    for (const dep_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string messages;
        // The ordered nodes start at %50, so for two of them the last number is 50 + 2 - 1 = 51.
        // Passing a wrong count would leave a node without its control_dep line or name one that
        // is not there.
        cmpbep_shader *shader = kir_load(chained(c.body, 50, 50 + c.ordered - 1), &messages);
        ASSERT_TRUE(shader) << messages;
        ASSERT_EQ(run_pass(shader), 1);
        cmpbep_function *f = entry_function(shader);
        ASSERT_TRUE(f);
        // Verification comes before the edges are compared, as they mean little on a function that
        // is no longer well formed.
        EXPECT_EQ(ir_verify(f, CMPBEP_VERIFY_DOMINANCE), "");
        const std::vector<cmpbep_node *> nodes = ordered_nodes(f);
        // Checks that the pass has removed or unpinned no node. Otherwise the indices in the edge
        // strings would refer to other nodes than the case means.
        EXPECT_EQ(nodes.size(), (size_t)c.ordered);
        EXPECT_EQ(join(edges_of(nodes)), join(parse_edges(c.edges)));
        cmpbep_shader_destroy(shader);
    }
}

TEST(control_dep, accesses_at_one_place_overlap_whatever_their_space)
{
    /* Without a known size an access at the same base, index and offset
     * still overlaps another: sizes unknown are no proof of disjointness. */
    std::string messages;
    // The pass is not run here. The shader only supplies a 4-byte store and a 4-byte load through
    // the same address, on which the overlap test is then called directly.
    cmpbep_shader *shader = kir_load(
        chained("  %1 = addr_of p64 addrspace(_global) @g\n  %6 = constant i32 7\n"
                "  %50 = store i32 %1, %6\n  %51 = load i32 %1\n",
                50, 51),
        &messages);
    ASSERT_TRUE(shader) << messages;
    cmpbep_function *f = entry_function(shader);
    std::vector<cmpbep_node *> nodes = ordered_nodes(f);
    ASSERT_EQ(nodes.size(), 2u);
    // Both descriptions share one base and have no index, so only the offsets set in the loop and
    // the space can make a difference. The store serves as the base merely because both sides need
    // the same node there.
    cmpbep_address_parts a{nodes[0], nullptr, 8}, b{nodes[0], nullptr, 8};
    struct size_case {
        uint32_t space;
        uint64_t o1, o2;
        int overlap;
    };
    // For space 7 the 4-byte accesses at 8 and 12 only touch, so they are disjoint, while 8 and 10
    // share two bytes. For space 1 the offsets 8 and 9 are already apart, so the byte width plays
    // no part there. With the sizes unknown, even 8 and 12 have to count as overlapping.
    const size_case cases[] = {
        {12, 8, 8, 1}, {11, 8, 8, 1}, {12, 8, 12, 1}, /* no sizes: unknown */
        {7, 8, 8, 1},  {7, 8, 12, 0}, {7, 8, 10, 1}, {1, 8, 9, 0}, {1, 8, 8, 1}, {10, 8, 10, 1},
    };
    // Operand 0 of the store is %1, which the load uses as well, so changing the type of this one
    // node moves both accesses to the space under test.
    cmpbep_node *address = cmpbep_node_get_operand(nodes[0], 0);
    const cmpbe_type saved = address->type;
    for (const size_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.space) + ": " + std::to_string(c.o1) + "/" + std::to_string(c.o2));
        address->type = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, c.space);
        a.offset = c.o1;
        b.offset = c.o2;
        EXPECT_EQ(cmpbep_addresses_may_overlap(&a, nodes[0], &b, nodes[1]), c.overlap);
    }
    // The type was changed in place in the loaded shader, so it is put back before the shader is
    // destroyed.
    address->type = saved;
    cmpbep_shader_destroy(shader);
}

namespace {

/* One random ordered node over a few shared addresses. */
std::string random_node(std::mt19937 &rng, int number)
{
    // The forms mix pairs that must conflict, such as two stores to %1, with pairs that need not,
    // such as %1 and %3, which lie 4 bytes apart. %4 is a loaded pointer and may point anywhere in
    // its space. Adding or moving a form changes the blocks that a given seed produces.
    static const char *const forms[] = {
        "store i32 %1, %9",  "store i32 %2, %9",  "store i32 %3, %9",  "store i32 %4, %9",
        "load i32 %1",       "load i32 %2",       "load i32 %3",       "load i32 %4",
        "volatile_load i32 %1", "store i32 %5, %9", "load i32 %5",     "load i32 %6",
        "barrier write_fence _global", "memory_fence read_fence _workgroup_local",
        "discard %8, %8, %8", "tex_tex { 3 _2d } <4 x f32> %7, %7, %7, %7, %7",
        "store i32 %6, %9",  "atomic_add i32 %1, %9",
    };
    // One draw from the generator per node. The divisor is taken from the table, so it follows
    // when forms are added.
    const size_t pick = rng() % (sizeof(forms) / sizeof(forms[0]));
    return "  %" + std::to_string(number) + " = " + forms[pick] + "\n";
}

// Defines every operand that the random forms name, with numbers below 50 to stay clear of the
// ordered nodes. The load that yields %4 gets no control_dep line and so does not count among
// them.
const char random_prelude[] = "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = addr_of p64 addrspace(_global) @h\n"
                              "  %10 = constant i32 4\n  %3 = add p64 addrspace(_global) %1, %10\n"
                              "  %4 = load p64 addrspace(_global) %2\n"
                              "  %5 = addr_of p32 addrspace(_workgroup_local) @w\n"
                              "  %6 = addr_of p64 addrspace(_image) @i\n"
                              "  %7 = constant <4 x f32> (0., 0., 0., 0.)\n  %8 = constant b32 true\n"
                              "  %9 = constant i32 7\n";

} // namespace

TEST(control_dep, random_blocks_match_the_conflict_closure)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    // The fixed default makes a plain run repeatable. A failure prints the seed, which can be
    // given back through the environment; base 0 lets strtoul take decimal or 0x notation.
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : 20261220u;
    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
        // Between 2 and 15 nodes, so there is always at least one pair and the cubic closure below
        // stays cheap.
        const int count = 2 + (int)(rng() % 14);
        std::string body = random_prelude;
        for (int k = 0; k < count; ++k)
            body += random_node(rng, 50 + k);
        std::string messages;
        cmpbep_shader *shader = kir_load(chained(body, 50, 50 + count - 1), &messages);
        ASSERT_TRUE(shader) << messages << " seed " << seed;
        ASSERT_EQ(run_pass(shader), 1) << "seed " << seed;
        cmpbep_function *f = entry_function(shader);
        ASSERT_EQ(ir_verify(f, CMPBEP_VERIFY_DOMINANCE), "") << "seed " << seed;
        const std::vector<cmpbep_node *> nodes = ordered_nodes(f);
        ASSERT_EQ(nodes.size(), (size_t)count) << "seed " << seed;
        const size_t n = nodes.size();
        std::vector<std::vector<int>> edge(n, std::vector<int>(n, 0));
        for (size_t j = 0; j < n; ++j)
            for (cmpbep_graph_edge *e = nodes[j]->dependencies; e; e = e->next_to)
                for (size_t i = 0; i < n; ++i)
                    if (cmpbep_edge_from(e) == nodes[i]) {
                        // Every edge must lead forward in the block. This rules out cycles, and
                        // the checks below depend on it: a path from i to j can only pass through
                        // nodes between them.
                        ASSERT_LT(i, j) << "an edge against block order, seed " << seed;
                        edge[i][j] = 1;
                    }
        /* reach[i][j]: a path i -> j; also over paths that skip edge (i, j). */
        std::vector<std::vector<int>> reach = edge;
        // Closes the relation over ever more intermediate nodes. k has to be the outermost loop:
        // with i or j outside it, paths that join up later would be missed.
        for (size_t k = 0; k < n; ++k)
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j)
                    if (reach[i][k] && reach[k][j])
                        reach[i][j] = 1;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                // The conflict question is put to the same function for each pair, earlier node
                // first, so this test checks how the edges cover the conflicts and not the
                // conflict rules themselves, which the table test pins down.
                const int conflict = cmpbep_control_dep_must_order(nullptr, nodes[i], nodes[j]);
                // Any path will do, since a conflicting pair is kept in order just as well through
                // other nodes as by a direct edge.
                EXPECT_TRUE(!conflict || reach[i][j])
                    << "unordered conflict " << i << " " << j << " seed " << seed << " round " << round;
                if (!edge[i][j])
                    continue;
                EXPECT_TRUE(conflict) << "edge without conflict " << i << " " << j << " seed " << seed;
                // If some k between the two is reached from i and reaches j, the direct edge adds
                // nothing. With edges 0>1 and 1>2, for example, an edge 0>2 fails here.
                for (size_t k = i + 1; k < j; ++k)
                    EXPECT_FALSE(reach[i][k] && reach[k][j])
                        << "implied edge " << i << " " << j << " seed " << seed << " round " << round;
            }
        cmpbep_shader_destroy(shader);
        // Stops after the first round that fails, so that one fault does not fill the output with
        // up to 200 rounds of messages. The shader has already been destroyed at this point.
        if (HasFailure())
            return;
    }
}

TEST(control_dep, long_blocks_are_walked_without_recursion)
{
    /* Thousands of stores to disjoint places and one load of the first:
     * the walk runs down the whole chain of non-conflicting nodes. */
    std::string body = "  %1 = addr_of p32 addrspace(_workgroup_local) @w\n  %2 = constant i32 7\n";
    // The stores are %10000 to %13999 and the load is %14000, so nodes[3999] is the last store and
    // nodes[4000] the load.
    const int count = 4000;
    for (int k = 0; k < count; ++k)
        body += "  %" + std::to_string(10000 + k) + " = store i32 %1, %2\n";
    body += "  %" + std::to_string(10000 + count) + " = load i32 %1\n";
    cmpbep_shader *shader = kir_load(chained(body, 10000, 10000 + count));
    ASSERT_TRUE(shader);
    ASSERT_EQ(run_pass(shader), 1);
    const std::vector<cmpbep_node *> nodes = ordered_nodes(entry_function(shader));
    ASSERT_EQ(nodes.size(), (size_t)count + 1);
    /* Stores to one place stay a chain; the load hangs off the last. */
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(nodes[count - 1], nodes[count]));
    // The first store writes the bytes that the load reads, but the chain of stores already puts
    // it before the load, so a direct edge would be redundant.
    EXPECT_FALSE(cmpbep_node_has_dependency_edge(nodes[0], nodes[count]));
    cmpbep_shader_destroy(shader);
}

TEST(control_dep, allocation_failures_fail_the_pass)
{
    // These are the four nodes of the case that needs an edge of its own: the chain 0>1, 1>2, 2>3
    // has to lose 2>3 and gain 0>3. The result thus holds an edge that the text did not have.
    expect_allocation_failures_fail_the_pass(
        chained("  %1 = addr_of p64 addrspace(_global) @g\n  %2 = addr_of p64 addrspace(_global) @h\n"
                "  %6 = constant i32 7\n  %50 = store i32 %1, %6\n  %51 = barrier write_fence _global\n"
                "  %52 = store i32 %2, %6\n  %53 = load i32 %1\n",
                50, 53),
        &cmpbep_pass_control_dep_calc);
}
