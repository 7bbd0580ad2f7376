/* Program lists, orders, location assignment of blocks and the name
 * grammar, on symbol trees built by hand. */
#include <deque>
#include <string>
#include <vector>

#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/tests/link_test_util.h"

namespace {

using trees = link_trees;

// Keeps the list's order, so comparing the result with a literal vector checks order and count at
// once. A symbol whose name is null must not be passed in, since a std::string can't be made from
// it.
std::vector<std::string> names_of(const link_symbol_list &l)
{
    std::vector<std::string> out;
    for (uint64_t i = 0; i < l.count; ++i)
        out.push_back(l.entries[i].symbol->name);
    return out;
}

} // namespace

class link_lists_test : public link_log_test {
protected:
    // GoogleTest builds a new fixture object for each test, so no symbols carry over from one test
    // to the next.
    trees t;
};

TEST_F(link_lists_test, orders)
{
    // "a" is entered last and expected first: it takes the default third argument while the other
    // two pass 0. Of those two, the gl_zuno_ name goes behind "b" although it was entered before
    // it.
    link_symbol_list activity = t.list({ t.node(LINK_TYPE_FLOAT, "gl_zuno_x", 0), t.node(LINK_TYPE_FLOAT, "b", 0),
                                         t.node(LINK_TYPE_FLOAT, "a") });
    ASSERT_EQ(link_symbol_list_order_by_activity(ctx, &activity), 0);
    EXPECT_EQ(names_of(activity), (std::vector<std::string>{ "a", "b", "gl_zuno_x" }));

    // The locations run against the entry order: a has 2, b has 0, and b must come out first. c
    // and d have no explicit location, so they follow the located ones in entry order, and
    // gl_Position moves from first to last.
    link_symbol *a = t.node(LINK_TYPE_FLOAT, "a"), *b = t.node(LINK_TYPE_FLOAT, "b");
    a->explicit_location = 2;
    b->explicit_location = 0;
    link_symbol_list location = t.list({ t.node(LINK_TYPE_FLOAT, "gl_Position"), t.node(LINK_TYPE_FLOAT, "c"), a, b,
                                         t.node(LINK_TYPE_FLOAT, "d") });
    ASSERT_EQ(link_symbol_list_order_by_location(ctx, &location), 0);
    EXPECT_EQ(names_of(location), (std::vector<std::string>{ "b", "a", "c", "d", "gl_Position" }));

    /* Without memory the list stays as it was. */
    link_symbol_list again = t.list({ t.node(LINK_TYPE_FLOAT, "z"), t.node(LINK_TYPE_FLOAT, "y") });
    // Set only after the list is built, so the ordering call is the one that meets the failure. It
    // reports 2.
    linkp_fail_alloc = 1;
    EXPECT_EQ(link_symbol_list_order_by_location(ctx, &again), 2);
    EXPECT_EQ(names_of(again), (std::vector<std::string>{ "z", "y" }));
}

// Merging changes the symbols in place, so the checks read the vertex symbols directly instead of
// looking for copies in the merged list.
TEST_F(link_lists_test, merge_across_stages)
{
    link_state state = {};
    // Bits 1 and 5, matching stage_lists[1] (vertex) and stage_lists[5] (fragment) below.
    state.stage_mask = 0x22;
    link_symbol *vu = t.node(LINK_TYPE_FLOAT, "u", 0x02), *fu = t.node(LINK_TYPE_FLOAT, "u", 0x20);
    // The two addresses differ so that the checks can tell them apart: the merged u must keep 16
    // under stage 1 and 32 under stage 5.
    vu->address = 16;
    fu->address = 32;
    /* Declared by both, given storage by neither, then by the fragment. */
    link_symbol *vn = t.node(LINK_TYPE_FLOAT, "n", 0), *fn = t.node(LINK_TYPE_FLOAT, "n", 0);
    vn->declared_stages = 0x02;
    fn->declared_stages = 0x20;
    link_symbol *vs = t.node(LINK_TYPE_FLOAT, "s", 0), *fs = t.node(LINK_TYPE_FLOAT, "s", 0x20);
    vs->declared_stages = 0x02;
    // The value sits only on the fragment's symbol. As vs is the one that stays in the merged
    // list, 7 has to be carried over to it.
    fs->semantics = 7;
    state.stage_lists[1].uniforms = t.list({ vu, vn, vs });
    state.stage_lists[5].uniforms = t.list({ fu, fn, fs });
    ASSERT_EQ(link_resource_list_merge(ctx, &state, LINK_RESOURCE_UNIFORMS, state.stage_mask), 0);
    EXPECT_EQ(names_of(state.uniforms), (std::vector<std::string>{ "u", "n", "s" }));
    // The entry is the earlier stage's own symbol, not the fragment's and not a new one.
    EXPECT_EQ(state.uniforms.entries[0].symbol, vu);
    // 0x02 from the vertex symbol joined with 0x20 from the fragment symbol.
    EXPECT_EQ(vu->declared_stages, 0x22);
    EXPECT_EQ(vu->stage_location[1], 16);
    EXPECT_EQ(vu->stage_location[5], 32);
    // Both stages declare n but neither gives it storage, so the merged symbol is marked as
    // unallocated instead of being dropped from the list.
    EXPECT_EQ(vn->semantics, (uint32_t)LINK_SEM_UNALLOCATED);
    EXPECT_EQ(vs->semantics, 7u);

    /* Varyings match by explicit location when the names differ. */
    link_symbol *va = t.node(LINK_TYPE_FLOAT, "a", 0x02), *fb = t.node(LINK_TYPE_FLOAT, "b", 0x20);
    va->explicit_location = fb->explicit_location = 3;
    state.stage_lists[1].outputs = t.list({ va });
    state.stage_lists[5].inputs = t.list({ fb });
    ASSERT_EQ(link_resource_list_merge(ctx, &state, LINK_RESOURCE_VARYINGS, 0x22), 0);
    // One entry, not two: the output a and the input b were joined through location 3, and va now
    // carries both stage bits.
    ASSERT_EQ(state.varyings[0].count, 1u);
    EXPECT_EQ(va->declared_stages, 0x22);

    /* Program inputs come from the first stage, outputs from the last. */
    state.stage_lists[1].inputs = t.list({ t.node(LINK_TYPE_FLOAT, "attr", 0x02) });
    state.stage_lists[5].outputs = t.list({ t.node(LINK_TYPE_FLOAT, "frag", 0x20) });
    ASSERT_EQ(link_resource_list_merge(ctx, &state, LINK_RESOURCE_INPUTS, state.stage_mask), 0);
    ASSERT_EQ(link_resource_list_merge(ctx, &state, LINK_RESOURCE_OUTPUTS, state.stage_mask), 0);
    EXPECT_EQ(names_of(state.program_inputs), (std::vector<std::string>{ "attr" }));
    EXPECT_EQ(names_of(state.program_outputs), (std::vector<std::string>{ "frag" }));

    /* One name declared twice in one stage stays two entries. */
    link_state twice = {};
    twice.stage_mask = 0x20;
    twice.stage_lists[5].uniforms = t.list({ t.node(LINK_TYPE_FLOAT, "x"), t.node(LINK_TYPE_FLOAT, "x") });
    ASSERT_EQ(link_resource_list_merge(ctx, &twice, LINK_RESOURCE_UNIFORMS, 0x20), 0);
    EXPECT_EQ(twice.uniforms.count, 2u);
}

/* Long lists merge through a name index, short ones by scanning: the
 * same program list either way. Sizes on both sides of the switch and
 * past the index's fixed table: half the names shared, a name declared
 * twice in the later stage, varyings matched by location unless a name
 * matches first. */
TEST_F(link_lists_test, merge_finds_the_same_entries_at_every_size)
{
    // With n = 4 the vertex list has 5 uniforms and the fragment list 10 (4 u, 2 x, 4 g). With n =
    // 300 they have 301 and 602.
    for (const uint32_t n : { 4u, 40u, 300u }) {
        SCOPED_TRACE(n);
        std::vector<link_symbol_ref> vertex, fragment, outputs, inputs;
        auto add = [&](std::vector<link_symbol_ref> &to, link_symbol *s) {
            link_symbol_ref r = {};
            r.symbol = s;
            to.push_back(r);
        };
        auto name = [](const char *prefix, uint32_t i) { return std::string(prefix) + std::to_string(i); };
        for (uint32_t i = 0; i < n; ++i)
            add(vertex, t.node(LINK_TYPE_FLOAT, name("u", i).c_str(), 0x02));
        add(vertex, t.node(LINK_TYPE_FLOAT, "x", 0x02));
        // Starts halfway through the vertex names. For n = 4 the fragment has u2 to u5: u2 and u3
        // are shared, u4 and u5 are new.
        for (uint32_t i = n / 2; i < n / 2 + n; ++i)
            add(fragment, t.node(LINK_TYPE_FLOAT, name("u", i).c_str(), 0x20));
        // The vertex stage has one x and the fragment two. x1 joins the vertex's x; x2 finds it
        // already declared in its own stage and becomes a separate entry.
        link_symbol *x1 = t.node(LINK_TYPE_FLOAT, "x", 0x20), *x2 = t.node(LINK_TYPE_FLOAT, "x", 0x20);
        add(fragment, x1);
        add(fragment, x2);
        /* Names a middle stage adds are found by the last. */
        std::vector<link_symbol_ref> geometry;
        for (uint32_t i = 0; i < n; ++i) {
            add(geometry, t.node(LINK_TYPE_FLOAT, name("g", i).c_str(), 0x10));
            add(fragment, t.node(LINK_TYPE_FLOAT, name("g", i).c_str(), 0x20));
        }
        for (uint32_t i = 0; i < n; ++i) {
            link_symbol *o = t.node(LINK_TYPE_FLOAT, name("a", i).c_str(), 0x02);
            o->explicit_location = (int32_t)i;
            add(outputs, o);
        }
        for (uint32_t i = 0; i < n; ++i) {
            /* b_i at location i, except that input 1 is named a0 at location 1. */
            link_symbol *in = t.node(LINK_TYPE_FLOAT, i == 1 ? "a0" : name("b", i).c_str(), 0x20);
            in->explicit_location = (int32_t)i;
            add(inputs, in);
        }
        // The list borrows the vector's buffer and owns nothing. It must be made after the last
        // push_back, which could move the buffer, and the vector has to outlive the state.
        // Capacity equals count, so there is no spare room.
        auto as_list = [](std::vector<link_symbol_ref> &v) {
            link_symbol_list l = {};
            l.entries = v.data();
            l.count = l.capacity = v.size();
            return l;
        };
        link_state state = {};
        state.stage_mask = 0x22;
        state.stage_lists[1].uniforms = as_list(vertex);
        state.stage_lists[4].uniforms = as_list(geometry);
        state.stage_lists[5].uniforms = as_list(fragment);
        state.stage_lists[1].outputs = as_list(outputs);
        state.stage_lists[5].inputs = as_list(inputs);
        // The mask passed here is 0x32, bits 1, 4 and 5, which brings in the geometry list
        // although state.stage_mask is 0x22.
        ASSERT_EQ(link_resource_list_merge(ctx, &state, LINK_RESOURCE_UNIFORMS, 0x32), 0);
        // Entries stand in the order in which the stages first bring them. For n = 4: u0 to u3 and
        // x from the vertex, g0 to g3 from the geometry stage, then what only the fragment adds,
        // u4, u5 and the second x, 12 in all.
        std::vector<std::string> expected;
        for (uint32_t i = 0; i < n; ++i)
            expected.push_back(name("u", i));
        expected.push_back("x");
        for (uint32_t i = 0; i < n; ++i)
            expected.push_back(name("g", i));
        for (uint32_t i = n; i < n / 2 + n; ++i)
            expected.push_back(name("u", i));
        expected.push_back("x");
        EXPECT_EQ(names_of(state.uniforms), expected);
        // The lower half of the names is the vertex's alone and keeps 0x02. For n = 4, u0 and u1
        // stay at 0x02 while u2 and u3 reach 0x22.
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(vertex[i].symbol->declared_stages, i < n / 2 ? 0x02 : 0x22) << i;
        // Index n is x, which was pushed right after the n numbered names. It took its fragment
        // bit from x1.
        EXPECT_EQ(vertex[n].symbol->declared_stages, 0x22);
        // Compares the pointer, because the name alone couldn't tell x2 from the x that was merged
        // earlier.
        EXPECT_EQ(state.uniforms.entries[state.uniforms.count - 1].symbol, x2);
        // 0x10 from the geometry stage and 0x20 from the fragment, which must have found the names
        // added by the stage in the middle.
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(geometry[i].symbol->declared_stages, 0x30) << i;

        ASSERT_EQ(link_resource_list_merge(ctx, &state, LINK_RESOURCE_VARYINGS, 0x22), 0);
        /* Input 0 joins output 0 by location; input 1, named a0, finds
         * output 0 by name, already declared there, and takes an entry of
         * its own: output 1 is left alone. */
        EXPECT_EQ(state.varyings[0].count, (uint64_t)n + 1);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(outputs[i].symbol->declared_stages, i == 1 ? 0x02 : 0x22) << i;
    }
}

TEST_F(link_lists_test, name_grammar)
{
    // The five entries take locations 0 to 8 without a gap: a has 0 and 1, b 2, the members of
    // Anon 3 and 4, the two blk elements 5 and 6, the two s elements 7 and 8. A wrong step into an
    // array or block therefore gives a different location.
    link_symbol *a = t.array("a", t.node(LINK_TYPE_FLOAT, "a"), 2);
    a->assigned_location = 0;
    link_symbol *b = t.node(LINK_TYPE_FLOAT, "b");
    b->assigned_location = 2;
    link_symbol *anon = t.aggregate(LINK_TYPE_BLOCK, "Anon", { t.node(LINK_TYPE_FLOAT, "m0"), t.node(LINK_TYPE_FLOAT, "m1") });
    anon->assigned_location = 3;
    link_symbol *blk = t.aggregate(LINK_TYPE_BLOCK, "blk", { t.node(LINK_TYPE_FLOAT, "m") });
    // With an instance name the member is looked up as "blk.m". Anon has none, so its members
    // answer to "m0" and "m1" without a prefix.
    blk->block.has_instance_name = 1;
    link_symbol *blks = t.array("blk", blk, 2);
    blks->assigned_location = 5;
    link_symbol *st = t.aggregate(LINK_TYPE_STRUCT, "S", { t.node(LINK_TYPE_FLOAT, "m") });
    // Names start from the variable s, not from the struct type S.
    link_symbol *s = t.array("s", st, 2);
    s->assigned_location = 7;
    link_symbol *const list[] = { a, b, anon, blks, s };

    // Location is compared only for rows that are found. Array elements and members add to the
    // base: "a[1]" is 0 + 1, "m1" is 3 + 1, "s[1].m" is 7 + 1. "blk.m" without an index means the
    // first element, 5, but "s.m" is refused. Indices with a leading zero, no digits or a missing
    // bracket fail, as does 4294967296, which is 2^32 and would wrap to 0 in 32 bits.
    struct row {
        const char *name;
        // The only row that sets it is the second "m1": a block member that is found with 0 is not
        // found with 1.
        int exact;
        bool found;
        int32_t location;
    } rows[] = {
        { "a", 0, true, 0 },        { "a[0]", 0, true, 0 },    { "a[1]", 0, true, 1 },
        { "a[2]", 0, false, 0 },    { "a[01]", 0, false, 0 },  { "a[]", 0, false, 0 },
        { "a[1", 0, false, 0 },     { "a[0]b", 0, false, 0 },  { "a[4294967296]", 0, false, 0 },
        { "a[99999999999999999999]", 0, false, 0 },            { "b", 0, true, 2 },
        { "m0", 0, true, 3 },       { "m1", 0, true, 4 },      { "m1", 1, false, 0 },
        { "blk.m", 0, true, 5 },    { "s.m", 0, false, 0 },    { "s[1].m", 0, true, 8 },
        { "b.", 0, false, 0 },      { "", 0, false, 0 },       { "c", 0, false, 0 },
    };
    /* The scan and the hash index answer alike. */
    link_name_index index;
    ASSERT_EQ(link_name_index_build(ctx, &index, list, 5), 0);
    // A null index selects the plain scan, so each row runs once through either path against the
    // same expectation.
    for (const link_name_index *through : { (const link_name_index *)nullptr, (const link_name_index *)&index })
        for (const row &r : rows) {
            // Left unset on purpose of the call, which fills it on a hit; the check below reads it
            // only when a node came back.
            int32_t location;
            uint32_t offset;
            const link_symbol *top;
            const link_symbol *node =
                link_symbols_find_indexed(through, list, 5, r.name, r.exact, &location, &offset, &top);
            EXPECT_EQ(node != nullptr, r.found) << r.name;
            if (node && r.found) {
                EXPECT_EQ(location, r.location) << r.name;
            }
        }
    link_name_index_free(&index);

    /* The index lookup: an array of basic type is one entry. */
    EXPECT_EQ(link_symbols_index_of_name(list, 2, LINK_TABLE_UNIFORMS, "a"), 0);
    EXPECT_EQ(link_symbols_index_of_name(list, 2, LINK_TABLE_UNIFORMS, "a[0]"), 0);
    EXPECT_EQ(link_symbols_index_of_name(list, 2, LINK_TABLE_UNIFORMS, "a[1]"), -1);
    EXPECT_EQ(link_symbols_index_of_name(list, 2, LINK_TABLE_UNIFORMS, "b"), 1);
    char name[32];
    // Over all five symbols the entries are 0 "a[0]", 1 "b", 2 "m0", 3 "m1", 4 "blk.m", 5 "s[0].m"
    // and 6 "s[1].m". The block array counts once, while the struct array counts per element, so 7
    // is past the end and gives null.
    EXPECT_EQ(link_symbols_name_of_index(list, 5, LINK_TABLE_UNIFORMS, 0, name, sizeof(name), nullptr), a);
    EXPECT_STREQ(name, "a[0]");
    EXPECT_NE(link_symbols_name_of_index(list, 5, LINK_TABLE_UNIFORMS, 2, name, sizeof(name), nullptr), nullptr);
    EXPECT_STREQ(name, "m0");
    EXPECT_NE(link_symbols_name_of_index(list, 5, LINK_TABLE_UNIFORMS, 4, name, sizeof(name), nullptr), nullptr);
    EXPECT_STREQ(name, "blk.m");
    EXPECT_NE(link_symbols_name_of_index(list, 5, LINK_TABLE_UNIFORMS, 6, name, sizeof(name), nullptr), nullptr);
    EXPECT_STREQ(name, "s[1].m");
    EXPECT_EQ(link_symbols_name_of_index(list, 5, LINK_TABLE_UNIFORMS, 7, name, sizeof(name), nullptr), nullptr);
    /* Names are cut to the buffer and terminated. */
    EXPECT_NE(link_symbols_name_of_index(list, 5, LINK_TABLE_UNIFORMS, 6, name, 3, nullptr), nullptr);
    // A size of 3 leaves two characters and the terminator.
    EXPECT_STREQ(name, "s[");

    /* A user varying of basic type is reported with an index. */
    link_symbol *v = t.node(LINK_TYPE_FLOAT, "v");
    // v is no array, yet the name returned from the varyings table ends in "[0]"; b, also a plain
    // float, came back without one above.
    v->is_user_varying = 1;
    link_symbol *const varyings[] = { v };
    EXPECT_NE(link_symbols_name_of_index(varyings, 1, LINK_TABLE_VARYINGS, 0, name, sizeof(name), nullptr), nullptr);
    EXPECT_STREQ(name, "v[0]");

    /* The longest name skips driver-internal ones. */
    link_symbol *const longest[] = { a, t.node(LINK_TYPE_FLOAT, "gl_zuno_a_long_internal_name"), st };
    // The result is 4, without a terminator. The gl_zuno_ name is far longer and must not raise
    // it.
    EXPECT_EQ(link_symbols_max_name_length(longest, 3), strlen("a[1]"));

    /* Storage blocks: an unsized outermost array yields one entry. */
    link_symbol *unsized = t.array("data", t.node(LINK_TYPE_FLOAT, "data"), 0);
    EXPECT_EQ(link_symbols_entry_count(unsized, LINK_TABLE_STORAGE_BLOCKS), 1u);
}

TEST_F(link_lists_test, block_names_and_numbering)
{
    // B's two elements take block numbers 0 and 1 from its block_index, so C begins at 2.
    link_symbol *b = t.array("B", t.aggregate(LINK_TYPE_BLOCK, "B", { t.node(LINK_TYPE_FLOAT, "m") }), 2);
    b->block_index = 0;
    link_symbol *c = t.aggregate(LINK_TYPE_BLOCK, "C", { t.node(LINK_TYPE_FLOAT, "n") });
    c->block_index = 2;
    link_symbol *const list[] = { b, c };
    // "B" means the same as "B[0]". "B[2]" is past the array and gives -1, not 2, which belongs to
    // C. "Bx" shows that a matching prefix isn't enough, and "C[0]" fails because C is no array.
    struct row {
        const char *name;
        int64_t index;
    } rows[] = { { "B", 0 }, { "B[0]", 0 }, { "B[1]", 1 }, { "B[2]", -1 }, { "Bx", -1 }, { "C", 2 }, { "C[0]", -1 } };
    for (const row &r : rows)
        EXPECT_EQ(link_blocks_index_of_name(list, 2, r.name), r.index) << r.name;
    char name[16];
    // Returns the length of the name written, 4 for "B[1]", without its terminator.
    EXPECT_EQ(link_blocks_name_of_index(list, 2, 1, name, sizeof(name)), 4);
    EXPECT_STREQ(name, "B[1]");
    // Goes from a block number to the position in the list: number 2 is C, at position 1. Number 3
    // belongs to no block.
    EXPECT_EQ(link_blocks_table_index(list, 2, 2), 1);
    EXPECT_EQ(link_blocks_table_index(list, 2, 3), -1);
}

TEST_F(link_lists_test, output_block_locations)
{
    // The explicit locations of the block's two members, where -1 means none. The row with both
    // set keeps 0 and 1; the row with only the second set fails with 3, and the message names o0,
    // the member that lacks one.
    struct row {
        int32_t first, second;
        int status;
        std::vector<int32_t> locations;
        const char *log;
    } rows[] = {
        { 0, 1, 0, { 0, 1 }, "" },
        { -1, 3, 3, {},
          "L0001 Interface block member o0 is missing explicit location qualifier.\nWhen some members are declared "
          "with explicit location either the block must be declared with explicit location, or all members must be "
          "correctly declared with explicit locations.\n" },
    };
    for (const row &r : rows) {
        link_symbol *m0 = t.node(LINK_TYPE_FLOAT, "o0"), *m1 = t.node(LINK_TYPE_FLOAT, "o1");
        m0->explicit_location = r.first;
        m1->explicit_location = r.second;
        link_symbol *block = t.aggregate(LINK_TYPE_BLOCK, "Out", { m0, m1 });
        link_state state = {};
        state.stage_mask = 0x02;
        state.program_outputs = t.list({ block });
        link_location_record record = {};
        // The record made here from the state is what link_locations_assign works on, so this has
        // to come first. Both the state and the program refer to the same block symbol.
        ASSERT_EQ(link_location_maps_create(ctx, &state, &record, &log), 0);
        link_program program = {};
        program.stage_mask = 0x22;
        link_symbol *symbols[] = { block };
        program.outputs = { 1, 1, symbols };
        // Cleared after the maps are made, so the text compared below comes from the assignment
        // alone and not from this step or the previous row.
        link_log_clear(&log);
        EXPECT_EQ(link_locations_assign(ctx, &record, &program, &log), r.status);
        EXPECT_EQ(text(), r.log);
        // Entries are read only after a successful assignment; the failing row has no expected
        // locations.
        for (size_t k = 0; r.status == 0 && k < r.locations.size(); ++k) {
            EXPECT_EQ(record.outputs.entries[k].location, r.locations[k]);
        }
        link_location_record_free(&record);
    }
}

TEST_F(link_lists_test, atomic_counter_buffers)
{
    // A binding of -1 means none was given, and an array of 0 means a single counter.
    struct counter {
        int32_t binding;
        uint32_t offset;
        uint32_t array;
    };
    // A counter takes 4 bytes and a buffer reaches to the end of its last one. Without a binding a
    // counter goes to buffer 0, so the second row shares one buffer of 4 + 4 = 8 bytes. Bindings 3
    // and 1 stay in the order they are met, unsorted. Four counters from offset 8 end at 8 + 4 * 4
    // = 24.
    struct row {
        std::vector<counter> counters;
        std::vector<std::pair<uint32_t, uint32_t>> buffers; /* binding, data size */
    } rows[] = {
        { {}, {} },
        { { { -1, 0, 0 }, { 0, 4, 0 } }, { { 0, 8 } } },
        { { { 3, 0, 0 }, { 1, 0, 0 } }, { { 3, 4 }, { 1, 4 } } },
        { { { 0, 8, 4 } }, { { 0, 24 } } },
    };
    for (const row &r : rows) {
        std::vector<link_symbol *> symbols;
        for (const counter &c : r.counters) {
            link_symbol *n = t.node(LINK_TYPE_ATOMIC_COUNTER, "c");
            n->atomic.offset = c.offset;
            // The offset belongs to the counter node, but the binding goes on the outermost
            // symbol, which is the array when there is one.
            link_symbol *s = c.array ? t.array("c", n, c.array) : n;
            s->binding = c.binding;
            symbols.push_back(s);
        }
        link_program program = {};
        link_resource_summary *summary =
            static_cast<link_resource_summary *>(cmem_heap_alloc(&ctx->cpom.heap, sizeof(link_resource_summary)));
        ASSERT_NE(summary, nullptr);
        memset(summary, 0, sizeof(*summary));
        link_resource_summary_init(summary);
        program.summary = summary;
        // The data() of an empty vector may or may not be null, so the empty row passes null
        // explicitly.
        program.atomic_counters = { (uint32_t)symbols.size(), (uint32_t)symbols.size(),
                                    symbols.empty() ? nullptr : symbols.data() };
        ASSERT_EQ(link_resource_summary_build(ctx, summary, &program), 0);
        // Must stop the test on a mismatch, since the loop below indexes atomic_buffers by the
        // expected count.
        ASSERT_EQ(summary->atomic_buffer_count, r.buffers.size());
        for (size_t j = 0; j < r.buffers.size(); ++j) {
            EXPECT_EQ(summary->atomic_buffers[j].binding, r.buffers[j].first);
            EXPECT_EQ(summary->atomic_buffers[j].data_size, r.buffers[j].second);
        }
        link_resource_summary_free(summary);
    }
}

/* The name index finds what the list scan finds: the first of equal names,
 * names equal over the compared length, the last explicit location of a
 * varying without a name match, nothing for a null name; a list too long
 * for the index falls back to the scan. */
TEST_F(link_lists_test, name_index_finds_what_the_scan_finds)
{
    // The two names differ only past the compared length, so they count as equal: the list holds
    // long_a and the query is long_b.
    const std::string long_a = std::string(LINK_NAME_COMPARE_MAX, 'n') + "a";
    const std::string long_b = std::string(LINK_NAME_COMPARE_MAX, 'n') + "b";
    // The list has 6 entries without filler and 306 with it, the second being the one that is too
    // long for the index.
    for (uint32_t filler : { 0u, 300u }) {
        std::vector<link_symbol *> entries;
        // The filler goes in front, so it shifts every expected position by its count, and no
        // query uses its names.
        for (uint32_t i = 0; i < filler; ++i)
            entries.push_back(t.node(LINK_TYPE_FLOAT, ("f" + std::to_string(i)).c_str()));
        link_symbol *first = t.node(LINK_TYPE_FLOAT, "dup"), *second = t.node(LINK_TYPE_FLOAT, "dup");
        link_symbol *located = t.node(LINK_TYPE_FLOAT, "at3"), *later = t.node(LINK_TYPE_FLOAT, "at3b");
        // Two entries share location 3. A search by location must give the later one, at offset 3
        // and not 2.
        located->explicit_location = later->explicit_location = 3;
        link_symbol *unnamed = t.node(LINK_TYPE_FLOAT, "x");
        unnamed->name = nullptr;
        for (link_symbol *s : { first, second, located, later, t.node(LINK_TYPE_FLOAT, long_a.c_str()), unnamed })
            entries.push_back(s);
        std::vector<link_symbol_ref> refs(entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            refs[i].symbol = entries[i];
        link_symbol_list list = {};
        list.entries = refs.data();
        list.count = list.capacity = refs.size();
        link_symbol_lookup lookup;
        // Set up once the list is complete. The list borrows the buffer of refs, so both stay
        // unchanged while the lookup is used.
        link_symbol_lookup_init(&lookup, &list);

        // No entry is called "other", so only its location can match, and only when varyings is 1.
        link_symbol *by_location = t.node(LINK_TYPE_FLOAT, "other");
        by_location->explicit_location = 3;
        link_symbol *no_name = t.node(LINK_TYPE_FLOAT, "x");
        // The list holds an entry with a null name too, but the two must not be matched with each
        // other.
        no_name->name = nullptr;
        const struct {
            link_symbol *query;
            int64_t expected; /* -1, or the offset after the filler */
        } cases[] = {
            { t.node(LINK_TYPE_FLOAT, "dup"), 0 },           { t.node(LINK_TYPE_FLOAT, "at3b"), 3 },
            { t.node(LINK_TYPE_FLOAT, long_b.c_str()), 4 }, { t.node(LINK_TYPE_FLOAT, "missing"), -1 },
            { by_location, 3 },                              { no_name, -1 },
        };
        for (const auto &c : cases)
            for (int varyings : { 0, 1 }) {
                link_symbol_ref ref = {};
                ref.symbol = c.query;
                const int64_t scan = link_symbol_list_find(&list, &ref, varyings);
                // A negative expectation stays -1, as does the location query outside varyings.
                // Otherwise the offset follows the filler: 300 + 3 = 303 for "at3b".
                const int64_t expected = c.expected < 0 || (c.query == by_location && !varyings)
                                             ? -1
                                             : (int64_t)filler + c.expected;
                // The null name is replaced first, since adding a null pointer to a std::string is
                // undefined.
                SCOPED_TRACE((c.query->name ? c.query->name : "(null)") + std::string(" filler ") +
                             std::to_string(filler) + " varyings " + std::to_string(varyings));
                EXPECT_EQ(scan, expected);
                // Held against the expected value as well as the scan, so an error that both share
                // still shows.
                EXPECT_EQ(link_symbol_lookup_find(&lookup, c.query, varyings), expected);
            }
    }
}
