/* Stored symbol trees: a linked program's nodes written and read back
 * equal, field by field and link by link; truncated and forged records
 * refused whole (cycles, shared members, indices, names and counts out of
 * range, trees too deep) without sizing anything by their counts; trees
 * the writer cannot store refused at writing. */
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "gles/linker/src/zuno_link_record.h"
#include "gles/linker/tests/link_program_fixture.h"

namespace {

const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;
const uint32_t INT = cmpbe_chunk_TPGE_scalar_type_SINT;
const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;
// Marks an absent symbol where an index is stored and an absent name where a string offset is
// stored. Zero can't do this, as it is a valid index and a valid offset.
const uint32_t NONE = LINK_SYMBOL_INDEX_NONE;

/* Word positions of a stored node the forgeries write. */
enum : uint32_t {
    // First of the words whose meaning depends on the kind. An array keeps its element's node
    // index here; a structure or block keeps its member count here and, in the next word, the
    // position of its first member reference.
    W_UNION = 6,
    W_KIND = 15,
    W_TYPE_NAME = 18,
    W_NAME = 20,
    // Length without the NUL. The reader also wants a NUL directly after the name, so a name at
    // offset 1 with length 1 needs byte 2 to be zero.
    W_NAME_LENGTH = 21,
    // Together with the next word this gives a node's range in the links table. Positions count
    // links, not words, although a link takes two words.
    W_LINK_COUNT = 24,
    W_FIRST_LINK = 25,
};

// Copies the words in the machine's own byte order, with no swapping. The forged records rely on
// the reader taking words the same way.
std::vector<uint8_t> bytes_of(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> out(words.size() * 4);
    memcpy(out.data(), words.data(), out.size());
    return out;
}

/* A hand-made record: float nodes without names, then the member
 * references, links and strings given. */
struct forged {
    std::vector<std::vector<uint32_t>> nodes;
    // One flat table of node indices shared by all structures and blocks. Each of them names a
    // range in it, so a forgery can make two ranges meet, overlap or run past the end.
    std::vector<uint32_t> members;
    // Two words for each link, the target's node index and then the value, which is why the header
    // stores half of this size.
    std::vector<uint32_t> links; /* pairs */
    std::string strings;

    // Returns a reference into the nodes vector, which the next add may move. A case that needs
    // several nodes must finish writing one before it adds another.
    std::vector<uint32_t> &add(uint32_t kind = LINK_TYPE_FLOAT)
    {
        std::vector<uint32_t> n(LINK_SYMBOL_RECORD_WORDS, 0);
        n[W_KIND] = kind;
        // The name offsets need the marker by hand. Left at 0 they would claim a name at the start
        // of the strings, and a record with no strings would be refused for that instead of for
        // the fault its case is about.
        n[W_TYPE_NAME] = NONE;
        n[W_NAME] = NONE;
        nodes.push_back(n);
        return nodes.back();
    }
    // Lays the record out as the reader expects it: four counts (nodes, member references, links,
    // string bytes), then the node words, the references, the link pairs and the raw string bytes,
    // with no padding between them. Counts come from the vectors, so a forgery built this way
    // always has a truthful header.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint32_t> w = { (uint32_t)nodes.size(), (uint32_t)members.size(), (uint32_t)links.size() / 2,
                                    (uint32_t)strings.size() };
        for (const auto &n : nodes)
            w.insert(w.end(), n.begin(), n.end());
        w.insert(w.end(), members.begin(), members.end());
        w.insert(w.end(), links.begin(), links.end());
        std::vector<uint8_t> out = bytes_of(w);
        out.insert(out.end(), strings.begin(), strings.end());
        return out;
    }
};

class link_record_test : public link_program_test {
protected:
    // Filled by read() and freed both there and in TearDown. It starts zeroed, so freeing it works
    // for a test that never read anything. Symbols obtained from it are valid until the next read.
    link_symbol_store block = {};

    void TearDown() override
    {
        // The store's memory came from the context's heap, so it goes back before the base fixture
        // is torn down.
        link_symbol_store_free(&block);
        link_program_test::TearDown();
    }

    /* A program with arrays, matrices, a block of members, samplers,
     * an image, counters and varyings. */
    void link_rich_program()
    {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 }, { "a_uv", FLOAT, 2 } };
        v.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
        v.uniforms = { { "u_mvp", FLOAT, 4, 4 }, { "u_tint", FLOAT, 3 }, { "u_offsets", FLOAT, 1, 0, 3 } };
        v.uniform_blocks = { { "Lights", "lights", 2, { { "count", INT, 1 }, { "colors", FLOAT, 4, 0, 3 } } } };
        v.builtin_uniforms = true;
        v.core = KQ4;
        qcf2fx::fragment_desc f;
        f.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        f.uniforms = { { "u_tint", FLOAT, 3 }, { "u_gain", FLOAT, 1 } };
        f.samplers = { { "s_albedo", 3, 1 }, { "s_shadow", 2, 2 } };
        f.counters = { { "c_hits", 0, 0, 0 }, { "c_rows", 0, 4, 2 } };
        f.core = KQ4;
        cmpbe_chunk_QCF2 *vertex = qcf2fx::vertex(fixtures, v);
        /* Relocations against two uniforms and the driver's buffer: a
         * link from a record resolves them without the uniform table. */
        cmpbe_chunk_EBIN &binary = vertex->cver->cmmn.ebin[0];
        // Three entries for the one vertex binary. A later test expects this same count in the
        // variant of a program made from a record, which shows that relocations survive that path
        // too.
        binary.nof_rloc = 3;
        binary.rloc = fixtures.make<cmpbe_chunk_RLOC>(3);
        binary.rloc[0] = { 1, 4, 8, 12 };
        binary.rloc[1] = { 2, 8, 0, 4 };
        binary.rloc[2] = { 0xffff, 12, 4, 1 };
        put(LINK_SLOT_VERTEX, vertex);
        put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, f));
        // Set before the link, which then records the captured varyings. The record tests need
        // them to have names, symbols and location ranges to compare.
        xfb = &capture;
        ASSERT_EQ(link(true), 0) << text();
    }
    // The opposite order to the shaders' varyings, so a record that stored the captures in
    // declaration order would be caught. The request below points at this array, and both live as
    // long as the fixture.
    const char *captured[2] = { "v_uv", "v_color" };
    const link_xfb_request capture = { 2, captured, 0x8C8C };

    /* Every symbol the program's lists hold, in list order. */
    std::vector<const link_symbol *> roots() const
    {
        std::vector<const link_symbol *> out;
        const link_program_list *lists[] = { &program->inputs,   &program->outputs,        &program->uniforms,
                                             &program->uniform_blocks, &program->storage_blocks, &program->samplers,
                                             &program->images,   &program->atomic_counters };
        for (const link_program_list *list : lists)
            for (uint32_t i = 0; i < list->count; ++i)
                out.push_back(list->symbols[i]);
        // Only the pairs in use are walked. A symbol found in more than one list is not filtered
        // out: adding it again must give its first index back, and expect_same_tree then checks
        // that both uses reach one copy.
        for (uint64_t p = 0; p < program->pair_count; ++p)
            for (uint32_t i = 0; i < program->varyings[p].count; ++i)
                out.push_back(program->varyings[p].symbols[i]);
        return out;
    }

    /* The roots' trees written; their indices into *indices. */
    std::vector<uint8_t> write(const std::vector<const link_symbol *> &trees, std::vector<uint32_t> *indices)
    {
        // Works in three steps that can't be swapped: all trees are added, the total size is asked
        // for, and one blob of that size is filled. A failure gives an empty vector, which callers
        // test for. The indices are appended, in the order of the trees.
        link_symbol_writer writer;
        link_symbol_writer_init(&writer, &ctx->cpom.heap);
        for (const link_symbol *s : trees) {
            uint32_t index = NONE;
            EXPECT_EQ(link_symbol_writer_add(&writer, s, &index), 1);
            indices->push_back(index);
        }
        std::vector<uint8_t> out;
        const uint64_t size = link_symbol_writer_size(&writer);
        link_blob_writer *blob = link_blob_writer_create(&ctx->cpom.heap, (size_t)size);
        if (blob && link_symbol_writer_write(&writer, blob)) {
            size_t length = 0;
            const uint8_t *data = static_cast<const uint8_t *>(link_blob_writer_data(blob, &length));
            // The announced size has to be exact, not just large enough, because callers use it to
            // place whatever follows the store.
            EXPECT_EQ(length, size);
            out.assign(data, data + length);
        }
        link_blob_writer_destroy(blob);
        link_symbol_writer_term(&writer);
        return out;
    }

    /* Reads a record from a buffer of exactly its size: 1 or 0. */
    int read(const std::vector<uint8_t> &bytes, size_t *left = nullptr)
    {
        // Drops what an earlier read left, so that tests can call this in a loop without leaking a
        // store on each accepted record.
        link_symbol_store_free(&block);
        // This buffer dies when the method returns, yet tests go on using the block. Names and
        // nodes must therefore have been copied out of the record; a pointer left into it would
        // dangle.
        std::vector<uint8_t> exact(bytes);
        link_blob_reader *reader = link_blob_reader_create(&ctx->cpom.heap, exact.data(), exact.size());
        const int ok = link_symbol_store_read(&ctx->cpom.heap, reader, &block);
        if (left)
            *left = link_blob_reader_remaining(reader);
        link_blob_reader_destroy(reader);
        return ok;
    }

    /* What any accepted record must give: members earlier nodes of one
     * parent each, names inside the block and terminated, links to nodes. */
    void expect_sound_block() const
    {
        // The ASSERT macros below leave only this method. A caller that wants to stop, or to say
        // which forged word was at fault, has to test HasFatalFailure() afterwards.
        const link_symbol *first = block.nodes, *end = block.nodes + block.node_count;
        const char *memory = static_cast<const char *>(block.memory);
        std::vector<int> parents(block.node_count, 0);
        for (uint32_t i = 0; i < block.node_count; ++i) {
            const link_symbol &s = block.nodes[i];
            std::vector<const link_symbol *> children;
            if (s.kind == LINK_TYPE_ARRAY)
                children.push_back(s.array.element);
            if (s.kind == LINK_TYPE_STRUCT || s.kind == LINK_TYPE_BLOCK)
                for (uint32_t m = 0; m < s.structure.member_count; ++m)
                    children.push_back(s.structure.members[m]);
            for (const link_symbol *c : children) {
                if (!c)
                    continue;
                // Children must come strictly before their parent, which is what rules out cycles:
                // node 2 may hold nodes 0 and 1, but neither itself nor node 3. A reader can then
                // resolve nodes in one pass.
                ASSERT_TRUE(c >= first && c < block.nodes + i) << i;
                // The count is raised and tested in one step, so a second parent for the same
                // child fails at once. With the order rule this makes the nodes a set of separate
                // trees.
                ASSERT_EQ(++parents[c - first], 1);
            }
            // Links are freer than members. They may be null or point forwards, backwards or into
            // another tree, but only to a node of this block.
            for (uint32_t l = 0; l < s.link_count; ++l)
                ASSERT_TRUE(!s.links[l].symbol || (s.links[l].symbol >= first && s.links[l].symbol < end));
            for (const char *name : { s.name, s.type_name })
                if (name) {
                    ASSERT_TRUE(name >= memory && name < memory + block.size) << i;
                    // The search stops at the end of the block, so a name without a NUL fails the
                    // check instead of sending a string function past the memory.
                    ASSERT_NE(memchr(name, 0, (size_t)(memory + block.size - name)), nullptr) << i;
                }
        }
    }
};

/* Field by field, members in order; `seen` maps the originals to their
 * copies (one copy each) for the links compared afterwards. */
void expect_same_tree(const link_symbol *a, const link_symbol *b, std::map<const link_symbol *, const link_symbol *> &seen)
{
    // Null must match null. Once that is checked there is nothing more to compare, and going on
    // would read through the null pointer.
    if (!a || !b) {
        EXPECT_EQ(a == nullptr, b == nullptr);
        return;
    }
    auto known = seen.find(a);
    // A symbol met before must lead to the same copy as the first time. This keeps one copy for
    // each original and saves walking shared symbols again.
    if (known != seen.end()) {
        EXPECT_EQ(known->second, b) << a->name;
        return;
    }
    // Entered before the descent. Links are not followed here, only counted, so two nodes that
    // link each other can't make the recursion run for ever; their targets are compared later
    // through this map.
    seen[a] = b;
    const char *name = a->name ? a->name : "(member)";
    EXPECT_EQ(memcmp(a->stage_location, b->stage_location, sizeof(a->stage_location)), 0) << name;
    EXPECT_EQ(a->kind, b->kind) << name;
    // Takes the address of each string field of the original and picks the matching field of the
    // copy by it. A missing string must stay missing and not turn into an empty one.
    for (const char *const *pair : { &a->name, &a->type_name }) {
        const char *x = *pair;
        const char *y = pair == &a->name ? b->name : b->type_name;
        EXPECT_EQ(x == nullptr, y == nullptr) << name;
        if (x && y) {
            EXPECT_STREQ(x, y);
        }
    }
    EXPECT_EQ(a->address, b->address) << name;
    EXPECT_EQ(a->sampler_type, b->sampler_type) << name;
    EXPECT_EQ(a->semantics, b->semantics) << name;
    EXPECT_EQ(a->is_invariant, b->is_invariant) << name;
    EXPECT_EQ(a->explicit_location, b->explicit_location) << name;
    EXPECT_EQ(a->precision, b->precision) << name;
    EXPECT_EQ(a->location_count, b->location_count) << name;
    EXPECT_EQ(a->assigned_location, b->assigned_location) << name;
    EXPECT_EQ(a->block_index, b->block_index) << name;
    EXPECT_EQ(a->byte_size, b->byte_size) << name;
    EXPECT_EQ(a->active_stages, b->active_stages) << name;
    EXPECT_EQ(a->allocated_stages, b->allocated_stages) << name;
    EXPECT_EQ(a->used_stages, b->used_stages) << name;
    EXPECT_EQ(a->declared_stages, b->declared_stages) << name;
    EXPECT_EQ(a->binding, b->binding) << name;
    EXPECT_EQ(a->table_index, b->table_index) << name;
    EXPECT_EQ(a->is_user_varying, b->is_user_varying) << name;
    EXPECT_EQ(a->is_view_dependent, b->is_view_dependent) << name;
    EXPECT_EQ(a->needs_uniform_buffer_memory, b->needs_uniform_buffer_memory) << name;
    EXPECT_EQ(a->only_in_texelfetch, b->only_in_texelfetch) << name;
    EXPECT_EQ(a->link_count, b->link_count) << name;
    // The kind decides which part of the union holds data, so only that part is read. Both kinds
    // were compared above, but by EXPECT, which goes on after a mismatch.
    switch (a->kind) {
    case LINK_TYPE_ARRAY:
        EXPECT_EQ(a->array.length, b->array.length) << name;
        EXPECT_EQ(a->array.length_copy, b->array.length_copy) << name;
        EXPECT_EQ(a->array.element_stride, b->array.element_stride) << name;
        expect_same_tree(a->array.element, b->array.element, seen);
        break;
    case LINK_TYPE_BLOCK:
        // These fields exist only for a block. Its members are then compared by the structure
        // case, which works because the two union views place the member count and pointer alike.
        EXPECT_EQ(a->block.active_variables, b->block.active_variables) << name;
        EXPECT_EQ(a->block.block_stride, b->block.block_stride) << name;
        EXPECT_EQ(a->block.has_instance_name, b->block.has_instance_name) << name;
        EXPECT_EQ(a->block.layout, b->block.layout) << name;
        [[fallthrough]];
    case LINK_TYPE_STRUCT:
        // An ASSERT, since the loop indexes both member arrays with the original's count and a
        // smaller copy would be read past its end.
        ASSERT_EQ(a->structure.member_count, b->structure.member_count) << name;
        for (uint32_t m = 0; m < a->structure.member_count; ++m)
            expect_same_tree(a->structure.members[m], b->structure.members[m], seen);
        break;
    default:
        // All remaining kinds are compared through the matrix view as raw bytes, so anything the
        // record failed to restore in that part of the union shows up, even in a kind that is not
        // a matrix.
        EXPECT_EQ(memcmp(&a->matrix, &b->matrix, sizeof(a->matrix)), 0) << name;
    }
}

} // namespace

TEST_F(link_record_test, a_linked_programs_trees_read_back_equal)
{
    link_rich_program();
    const std::vector<const link_symbol *> trees = roots();
    // Guards against a fixture that links to almost nothing, for which the loops below would pass
    // without comparing much.
    ASSERT_GT(trees.size(), 10u);
    std::vector<uint32_t> indices;
    const std::vector<uint8_t> bytes = write(trees, &indices);
    ASSERT_FALSE(bytes.empty());
    /* Anything after the record is left for the next reader. */
    std::vector<uint8_t> followed(bytes);
    // Three stray bytes follow the record. The reader must stop at the end its own counts give and
    // leave exactly those three, because another record is stored behind this one in real use.
    followed.insert(followed.end(), { 1, 2, 3 });
    size_t left = 0;
    ASSERT_EQ(read(followed, &left), 1);
    EXPECT_EQ(left, 3u);
    std::map<const link_symbol *, const link_symbol *> seen;
    bool kinds[LINK_TYPE_BLOCK + 1] = {};
    for (size_t i = 0; i < trees.size(); ++i) {
        link_symbol *copy = nullptr;
        ASSERT_EQ(link_symbol_store_resolve(&block, indices[i], &copy), 1);
        expect_same_tree(trees[i], copy, seen);
    }
    // Both counts agreeing means that each original got one node and that the store holds none
    // which can't be reached from a root. A symbol stored twice would make node_count the larger
    // one.
    EXPECT_EQ(seen.size(), block.node_count);
    size_t links = 0;
    // Links wait until all trees have been walked, because a link may point into a tree that comes
    // later in the list. Only now does the map know each target's copy.
    for (const auto &pair : seen) {
        kinds[pair.first->kind] = true;
        for (uint32_t l = 0; l < pair.first->link_count; ++l) {
            ++links;
            EXPECT_EQ(pair.first->links[l].value, pair.second->links[l].value);
            auto target = seen.find(pair.first->links[l].symbol);
            ASSERT_NE(target, seen.end());
            EXPECT_EQ(target->second, pair.second->links[l].symbol);
        }
    }
    /* The fixture reaches what the stored form distinguishes. */
    for (uint32_t kind : { LINK_TYPE_FLOAT, LINK_TYPE_INT, LINK_TYPE_SAMPLER, LINK_TYPE_MATRIX, LINK_TYPE_ARRAY,
                           LINK_TYPE_ATOMIC_COUNTER, LINK_TYPE_BLOCK })
        EXPECT_TRUE(kinds[kind]) << kind;
    (void)links;
    expect_sound_block();
    link_symbol *none = nullptr;
    // The marker resolves with success to null, for optional symbols. The next check uses
    // node_count, the first index out of range, which must fail: with 4 nodes, 3 is the last valid
    // index.
    EXPECT_EQ(link_symbol_store_resolve(&block, NONE, &none), 1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(link_symbol_store_resolve(&block, block.node_count, &none), 0);
}

TEST_F(link_record_test, a_leaf_stored_before_its_tree_keeps_one_node)
{
    link_rich_program();
    const link_symbol *lights = find(program->uniform_blocks, "Lights");
    ASSERT_NE(lights, nullptr);
    ASSERT_EQ(lights->kind, LINK_TYPE_BLOCK);
    // The block's first member is used on its own as a root, then again inside its parent, then on
    // its own once more.
    const link_symbol *member = lights->block.members[0];
    std::vector<uint32_t> indices;
    // Index 1 is the whole tree and index 3 a null root. The null root counts as stored, since
    // write() expects success for it, but it gets the marker instead of a node.
    const std::vector<uint8_t> bytes = write({ member, lights, member, nullptr }, &indices);
    ASSERT_EQ(read(bytes), 1);
    EXPECT_EQ(indices[0], indices[2]);
    EXPECT_EQ(indices[3], NONE);
    link_symbol *leaf = nullptr, *copy = nullptr;
    ASSERT_EQ(link_symbol_store_resolve(&block, indices[0], &leaf), 1);
    ASSERT_EQ(link_symbol_store_resolve(&block, indices[1], &copy), 1);
    // The parent must take up the leaf written earlier, not a second copy. Children still come
    // before parents, so an early leaf fits the order the reader demands.
    EXPECT_EQ(copy->block.members[0], leaf);
}

TEST_F(link_record_test, forwarding_links_bring_their_trees_and_may_close_a_loop)
{
    /* A varying and the input it forwards link each other; the input's
     * array element links a third node no list holds. */
    link_symbol n[4];
    // The nodes are built without a link step, so zeroing gives null names, pointers and counts to
    // every field the test does not set.
    memset(n, 0, sizeof(n));
    for (link_symbol &s : n)
        s.kind = LINK_TYPE_FLOAT;
    char names[4][2] = { "v", "a", "e", "x" };
    for (int i = 0; i < 4; ++i)
        n[i].name = names[i];
    // All values differ (16, 4, 8 and 2), so links that were swapped or attached to the wrong node
    // would be seen. The pair with a null target checks that its value 8 is kept although it
    // points nowhere.
    link_symbol_link to_input = { &n[1], 16 }, to_varying[2] = { { &n[0], 4 }, { nullptr, 8 } }, to_x = { &n[3], 2 };
    n[0].links = &to_input;
    n[0].link_count = 1;
    n[1].kind = LINK_TYPE_ARRAY;
    n[1].array.element = &n[2];
    // Both length fields get the same value; expect_same_tree compares each of them by itself.
    n[1].array.length = n[1].array.length_copy = 3;
    n[1].links = to_varying;
    n[1].link_count = 2;
    n[2].links = &to_x;
    n[2].link_count = 1;
    std::vector<uint32_t> indices;
    // Only the first node is handed over, yet four come back. The writer reaches the array through
    // a link, the element through the array, and the last node through the element's link.
    const std::vector<uint8_t> bytes = write({ &n[0] }, &indices);
    ASSERT_EQ(read(bytes), 1);
    ASSERT_EQ(block.node_count, 4u);
    link_symbol *v = nullptr;
    ASSERT_EQ(link_symbol_store_resolve(&block, indices[0], &v), 1);
    std::map<const link_symbol *, const link_symbol *> seen;
    expect_same_tree(&n[0], v, seen);
    ASSERT_EQ(v->link_count, 1u);
    const link_symbol *a = v->links[0].symbol;
    EXPECT_EQ(v->links[0].value, 16u);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "a");
    ASSERT_EQ(a->link_count, 2u);
    // The loop is closed: the array's first link leads back to the very node the walk started
    // from, not to another copy of it.
    EXPECT_EQ(a->links[0].symbol, v);
    EXPECT_EQ(a->links[1].symbol, nullptr);
    EXPECT_EQ(a->links[1].value, 8u);
    ASSERT_EQ(a->array.element->link_count, 1u);
    EXPECT_STREQ(a->array.element->links[0].symbol->name, "x");
    expect_sound_block();
}

TEST_F(link_record_test, every_truncation_and_word_forgery_is_refused_or_sound)
{
    link_rich_program();
    std::vector<uint32_t> indices;
    const std::vector<uint8_t> bytes = write(roots(), &indices);
    ASSERT_FALSE(bytes.empty());
    // Cuts at every byte, from an empty buffer to one byte short, so ends inside a count, a node,
    // a link and a name are all tried.
    for (size_t n = 0; n < bytes.size(); ++n) {
        ASSERT_EQ(read(std::vector<uint8_t>(bytes.begin(), bytes.begin() + (ptrdiff_t)n)), 0) << n;
        // A refusal must leave no half-built store behind, since callers look at this pointer to
        // see whether there is one.
        ASSERT_EQ(block.memory, nullptr);
    }
    size_t accepted = 0;
    // Small values that may be valid indices or kinds, the largest signed value, and values at the
    // top of the range where adding a count would wrap.
    const uint32_t hostile[] = { 0, 1, 7, 0x7fffffffu, 0xfffffffeu, NONE };
    // Goes word by word through header, nodes and tables, and on into the strings. The bound keeps
    // the four-byte copy inside the buffer when the string bytes end between words.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
        for (uint32_t value : hostile) {
            std::vector<uint8_t> forged(bytes);
            memcpy(&forged[at], &value, 4);
            if (read(forged)) {
                ++accepted;
                expect_sound_block();
                // The helper's ASSERT has returned only from the helper. This stops the test at
                // the first bad record and names the word and the value that made it.
                if (HasFatalFailure())
                    FAIL() << "word " << at / 4 << " = " << value;
            }
        }
    /* Plain values (locations, sizes) may take any word; indices not. */
    EXPECT_GT(accepted, 0u);
}

TEST_F(link_record_test, forged_structures_are_refused)
{
    // A case gets an empty record and builds one fault into it. The rest of the record stays
    // valid, so the refusal comes from the rule named in the text.
    struct forgery {
        const char *what;
        void (*make)(forged &);
    };
    const forgery cases[] = {
        { "an array its own element",
          [](forged &f) {
              auto &n = f.add(LINK_TYPE_ARRAY);
              // Node 0 names node 0. An element index has to be smaller than its array's own, and
              // 0 is not smaller than 0.
              n[W_UNION] = 0;
          } },
        { "an element after its array",
          [](forged &f) {
              f.add(LINK_TYPE_ARRAY)[W_UNION] = 1;
              f.add();
          } },
        { "a member of two structures",
          [](forged &f) {
              f.add();
              // Two references to the same node 0, of which each structure takes one. Both ranges
              // are in bounds and don't overlap, so only a count of parents per node can find
              // this.
              f.members = { 0, 0 };
              auto &a = f.add(LINK_TYPE_STRUCT);
              a[W_UNION] = 1;
              a[W_UNION + 1] = 0;
              auto &b = f.add(LINK_TYPE_STRUCT);
              b[W_UNION] = 1;
              b[W_UNION + 1] = 1;
          } },
        { "a member range past the references",
          [](forged &f) {
              f.add();
              f.members = { 0 };
              auto &s = f.add(LINK_TYPE_BLOCK);
              // Asks for two members from position 0 while the table holds one reference: 0 + 2 is
              // more than 1.
              s[W_UNION] = 2;
              s[W_UNION + 1] = 0;
          } },
        { "a member range wrapping",
          [](forged &f) {
              f.add();
              f.members = { 0 };
              auto &s = f.add(LINK_TYPE_STRUCT);
              // In 32 bits, 0xffffffff + 2 wraps to 1, which would pass as the end of a table of
              // one entry. The range test has to be done so that the sum can't wrap.
              s[W_UNION] = 2;
              s[W_UNION + 1] = 0xffffffffu;
          } },
        { "a link past the nodes",
          [](forged &f) {
              auto &n = f.add();
              n[W_LINK_COUNT] = 1;
              // The link itself lies inside the table, but its target is node 1 and the only node
              // is 0.
              f.links = { 1, 0 };
          } },
        { "links past the table",
          [](forged &f) {
              auto &n = f.add();
              n[W_LINK_COUNT] = 1;
              // One link is present, at position 0. A range that starts at 1 and holds one link
              // ends at 2, past the table.
              n[W_FIRST_LINK] = 1;
              f.links = { 0, 0 };
          } },
        { "a name past the strings",
          [](forged &f) {
              auto &n = f.add();
              // The strings are two bytes long, so offset 2 is the first position outside them.
              n[W_NAME] = 2;
              n[W_NAME_LENGTH] = 1;
              f.strings = std::string("a\0", 2);
          } },
        { "a name without its end",
          [](forged &f) {
              auto &n = f.add();
              n[W_NAME] = 0;
              // The name would be "a", but the byte after it is 'b' and not the NUL, so a reader
              // that trusted the length would give out an unterminated string.
              n[W_NAME_LENGTH] = 1;
              f.strings = "ab";
          } },
        { "a length without a name",
          [](forged &f) { f.add()[W_NAME_LENGTH] = 1; } },
        { "kind 0", [](forged &f) { f.add(0); } },
        { "kind 11", [](forged &f) { f.add(LINK_TYPE_BLOCK + 1); } },
        { "a tree too deep",
          [](forged &f) {
              // Node 0 is a float and each array holds the node before it. With arrays 1 to
              // LINK_SYMBOL_TREE_DEPTH_MAX the chain has one node more than that constant,
              // although each single index is valid.
              f.add();
              for (uint32_t i = 1; i <= LINK_SYMBOL_TREE_DEPTH_MAX; ++i)
                  f.add(LINK_TYPE_ARRAY)[W_UNION] = i - 1;
          } },
        { "tables without nodes", [](forged &f) { f.strings = "x"; } },
    };
    for (const forgery &c : cases) {
        // Built anew for each case, so no nodes or strings carry over from the one before.
        forged f;
        c.make(f);
        EXPECT_EQ(read(f.bytes()), 0) << c.what;
        EXPECT_EQ(block.memory, nullptr) << c.what;
    }
    /* The deepest tree allowed and a named node still read. */
    forged deep;
    deep.add();
    for (uint32_t i = 1; i < LINK_SYMBOL_TREE_DEPTH_MAX - 1; ++i)
        deep.add(LINK_TYPE_ARRAY)[W_UNION] = i - 1;
    EXPECT_EQ(read(deep.bytes()), 1);
    forged named;
    auto &n = named.add();
    n[W_NAME] = 1;
    n[W_NAME_LENGTH] = 1;
    // Built with an explicit length of 3, since the first byte is a NUL and a plain literal would
    // give an empty string. Offset 1 then finds "a" with its NUL at byte 2.
    named.strings = std::string("\0a\0", 3);
    ASSERT_EQ(read(named.bytes()), 1);
    EXPECT_STREQ(block.nodes[0].name, "a");
}

TEST_F(link_record_test, counts_past_the_record_allocate_nothing)
{
    // Headers with no body behind them, 16 bytes in all. The counts in turn are the largest
    // possible, large enough that the byte size of the nodes no longer fits 32 bits, and finally
    // just one node that is absent.
    const std::vector<uint32_t> headers[] = {
        { 0xffffffffu, 0, 0, 0 }, { 0x10000000u, 0, 0, 0 }, { 1, 0xffffffffu, 0, 0 },
        { 1, 0, 0xffffffffu, 0 }, { 1, 0, 0, 0xffffffffu }, { 1, 0, 0, 0 },
    };
    for (const auto &header : headers) {
        // High enough that no allocation fails; the counter is used here only to count. One
        // allocation takes it from 1000 to 999, so any table sized from the forged counts would
        // bring it lower.
        linkp_fail_alloc = 1000;
        EXPECT_EQ(read(bytes_of(header)), 0) << header[0] << " " << header[1];
        /* Only the reader object itself was allocated. */
        EXPECT_EQ(linkp_fail_alloc, 999);
        linkp_fail_alloc = 0;
    }
    /* An empty record reads as no nodes. */
    EXPECT_EQ(read(bytes_of({ 0, 0, 0, 0 })), 1);
    EXPECT_EQ(block.node_count, 0u);
}

TEST_F(link_record_test, trees_the_record_cannot_hold_fail_the_writer)
{
    // Two more than the depth constant, so that the last shape can stack arrays on node 0 up to
    // index LINK_SYMBOL_TREE_DEPTH_MAX + 1.
    link_symbol nodes[LINK_SYMBOL_TREE_DEPTH_MAX + 2];
    memset(nodes, 0, sizeof(nodes));
    for (link_symbol &s : nodes)
        s.kind = LINK_TYPE_FLOAT;
    // A shape turns zeroed float nodes into a tree the record can't hold. Its second argument is a
    // ready member array whose two entries both point at node 0; shapes that don't need it leave
    // it alone.
    struct shape {
        const char *what;
        void (*make)(link_symbol *, link_symbol **);
    };
    const shape shapes[] = {
        { "a member shared by two members",
          [](link_symbol *n, link_symbol **p) {
              n[1].kind = LINK_TYPE_STRUCT;
              n[1].structure.member_count = 2;
              // Both member pointers lead to node 0, so one node would need two places under a
              // parent. The reader refuses such a record, hence the writer must refuse to make it.
              n[1].structure.members = p;
          } },
        { "an array its own element",
          [](link_symbol *n, link_symbol **) {
              n[1].kind = LINK_TYPE_ARRAY;
              n[1].array.element = &n[1];
          } },
        { "members missing",
          [](link_symbol *n, link_symbol **) {
              n[1].kind = LINK_TYPE_BLOCK;
              // Claims one member while the pointer is still null from the zeroing. The writer has
              // to notice this before it walks the members.
              n[1].block.member_count = 1;
          } },
        { "links missing", [](link_symbol *n, link_symbol **) { n[1].link_count = 1; } },
        { "an unknown kind", [](link_symbol *n, link_symbol **) { n[1].kind = 0; } },
        { "a chain too deep",
          [](link_symbol *n, link_symbol **) {
              for (uint32_t i = 1; i <= LINK_SYMBOL_TREE_DEPTH_MAX + 1; ++i) {
                  n[i].kind = LINK_TYPE_ARRAY;
                  n[i].array.element = &n[i - 1];
              }
          } },
    };
    // Runs parallel to the shapes and gives the index of the node handed to the writer. Only the
    // chain starts elsewhere, at its outermost array. A shape added above needs an entry here too.
    const uint32_t top[] = { 1, 1, 1, 1, 1, LINK_SYMBOL_TREE_DEPTH_MAX + 1 };
    for (size_t c = 0; c < sizeof(shapes) / sizeof(shapes[0]); ++c) {
        // Each shape works on its own copy, and the member array points into that copy, so what
        // one shape changed can't spoil the next.
        link_symbol copy[LINK_SYMBOL_TREE_DEPTH_MAX + 2];
        memcpy(copy, nodes, sizeof(copy));
        link_symbol *members[2] = { &copy[0], &copy[0] };
        shapes[c].make(copy, members);
        link_symbol_writer writer;
        link_symbol_writer_init(&writer, &ctx->cpom.heap);
        // Starts as 0, a valid index, so the check after the failed add proves that the writer
        // stored the marker and did not just leave the variable as it was.
        uint32_t index = 0;
        EXPECT_EQ(link_symbol_writer_add(&writer, &copy[top[c]], &index), 0) << shapes[c].what;
        EXPECT_EQ(index, NONE);
        /* Once failed, the writer stays failed. */
        EXPECT_EQ(link_symbol_writer_add(&writer, &copy[0], &index), 0) << shapes[c].what;
        link_blob_writer *blob = link_blob_writer_create(&ctx->cpom.heap, 4096);
        // The blob has room to spare. Writing must fail because an add failed, or a caller that
        // overlooked that result would store an incomplete tree.
        EXPECT_EQ(link_symbol_writer_write(&writer, blob), 0);
        link_blob_writer_destroy(blob);
        link_symbol_writer_term(&writer);
    }
}

/* ---- The program's lists and location record ---- */

namespace {

/* Which array of a location record holds `at` (per stage: uniform,
 * uniform-block, storage-block, sampler, image records; then the input,
 * output, producer and consumer values) and its index; {-1, -1} for none. */
std::pair<int, int64_t> record_place(const link_location_record &r, const void *at)
{
    // One array of the location record: its start, the size of an entry and how many there are. An
    // unused array has a null start and is passed over in the search.
    struct span {
        const void *first;
        size_t size;
        uint64_t count;
    };
    std::vector<span> spans;
    // The order matters: five spans for each stage make the span number s * 5 + kind, and with six
    // stages the value arrays start at 30. expect_sound_program() computes with both facts.
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        spans.push_back({ r.uniform_records[s], sizeof(link_uniform_record), r.uniform_record_counts[s] });
        spans.push_back({ r.uniform_block_records[s], sizeof(link_block_record), r.uniform_block_record_counts[s] });
        spans.push_back({ r.storage_block_records[s], sizeof(link_block_record), r.storage_block_record_counts[s] });
        spans.push_back({ r.sampler_records[s], sizeof(link_sampler_record), r.sampler_record_counts[s] });
        spans.push_back({ r.image_records[s], sizeof(link_sampler_record), r.image_record_counts[s] });
    }
    spans.push_back({ r.input_values.values, 4, r.input_values.count });
    spans.push_back({ r.output_values.values, 4, r.output_values.count });
    for (uint32_t p = 0; p < LINK_PAIR_MAX; ++p)
        spans.push_back({ r.producer_values[p].values, 4, r.producer_values[p].count });
    for (uint32_t p = 0; p < LINK_PAIR_MAX; ++p)
        spans.push_back({ r.consumer_values[p].values, 4, r.consumer_values[p].count });
    const uint8_t *p = static_cast<const uint8_t *>(at);
    for (size_t i = 0; i < spans.size(); ++i) {
        const uint8_t *first = static_cast<const uint8_t *>(spans[i].first);
        // The pointer must lie inside the array and at the start of an entry; one into the middle
        // of a record counts as no place. The answer holds positions instead of addresses, so the
        // places of two programs can be compared.
        if (first && p >= first && p < first + spans[i].size * spans[i].count && (p - first) % spans[i].size == 0)
            return { (int)i, (int64_t)((p - first) / spans[i].size) };
    }
    return { -1, -1 };
}

std::vector<link_location_map> maps_of(const link_location_record &r)
{
    // Seven fixed maps, then the varying maps of the stage pairs. expect_sound_program() has
    // tables in this same order, so a change here must be made there too. The maps still point at
    // the record's entries and are valid only while it lives.
    std::vector<link_location_map> out = { r.uniforms, r.uniform_blocks, r.storage_blocks, r.samplers,
                                           r.images,   r.inputs,         r.outputs };
    for (const link_location_map &m : r.varyings)
        out.push_back(m);
    return out;
}

} // namespace

class link_program_record_test : public link_record_test {
protected:
    // Kept after the bytes are written, because node_of() asks it which index an original symbol
    // was given.
    link_symbol_writer writer = {};
    link_program *copy = nullptr;
    // Length of the symbol store at the front of the written bytes. The program's own part starts
    // here, and the truncation and forgery test begins at this offset.
    size_t symbol_bytes = 0;

    void TearDown() override
    {
        // The copy's lists point at nodes in the block, so it goes first; the base TearDown then
        // frees that block.
        link_program_release(copy);
        link_symbol_writer_term(&writer);
        link_record_test::TearDown();
    }

    /* The linked program's store and record, one after the other. */
    std::vector<uint8_t> write_program()
    {
        // Starts the writer, which TearDown ends. A test that calls this again has to end the
        // writer itself in between.
        link_symbol_writer_init(&writer, &ctx->cpom.heap);
        // All symbols have to be added before either size is asked for, as the program's part
        // refers to symbols by the index they get here.
        EXPECT_EQ(link_program_record_add_symbols(&writer, program), 1);
        const uint64_t symbols = link_symbol_writer_size(&writer);
        const uint64_t rest = link_program_record_size(&writer, program);
        EXPECT_GT(rest, 0u);
        std::vector<uint8_t> out;
        link_blob_writer *blob = link_blob_writer_create(&ctx->cpom.heap, (size_t)(symbols + rest));
        // The store goes before the program's part. read_program() reads in that order, because
        // the second part's indices can only be resolved once the nodes exist.
        if (blob && link_symbol_writer_write(&writer, blob) && link_program_record_write(&writer, program, blob)) {
            size_t length = 0;
            const uint8_t *data = static_cast<const uint8_t *>(link_blob_writer_data(blob, &length));
            EXPECT_EQ(length, symbols + rest);
            out.assign(data, data + length);
        }
        link_blob_writer_destroy(blob);
        symbol_bytes = (size_t)symbols;
        return out;
    }

    /* Reads both into a fresh program: 1 or 0. */
    int read_program(const std::vector<uint8_t> &bytes)
    {
        // Releases the earlier copy before its nodes are freed a few lines down. Both are members
        // and not locals, so a test can look at them after the call.
        link_program_release(copy);
        copy = link_program_create(ctx, program->stage_mask);
        std::vector<uint8_t> exact(bytes);
        link_blob_reader *reader = link_blob_reader_create(&ctx->cpom.heap, exact.data(), exact.size());
        link_symbol_store_free(&block);
        int ok = link_symbol_store_read(&ctx->cpom.heap, reader, &block);
        ok = ok && link_program_record_read(&ctx->cpom.heap, reader, &block, copy);
        // Stricter than read(): nothing may be left over. Each step runs only if the one before
        // succeeded, so the program's part is never read against a store that was refused.
        ok = ok && link_blob_reader_remaining(reader) == 0;
        link_blob_reader_destroy(reader);
        return ok;
    }

    /* The stored nodes the copy's symbols are: the store read, or the
     * copy's own symbol memory after a link from the record. */
    const link_symbol *nodes = nullptr;
    // Set together with nodes by link_copy_from_record(). While nodes is null, node_of() looks in
    // the block instead, so a test that goes back to reading stores must reset that pointer.
    uint32_t node_count = 0;

    // Turns an original symbol into the address its copy should have: the index the writer gave
    // it, counted from the start of the stored nodes. An index out of range gives null, which then
    // fails to match a real copy.
    const link_symbol *node_of(const link_symbol *original) const
    {
        const uint32_t index = link_symbol_writer_index(&writer, original);
        const link_symbol *base = nodes ? nodes : block.nodes;
        return index < (nodes ? node_count : block.node_count) ? &base[index] : nullptr;
    }

    void expect_same_list(link_symbol *const *a, uint32_t a_count, link_symbol *const *b, uint32_t b_count) const
    {
        // ASSERT returns from this helper when the counts differ, so the loop can't run past the
        // shorter list.
        ASSERT_EQ(a_count, b_count);
        for (uint32_t i = 0; i < a_count; ++i)
            EXPECT_EQ(node_of(a[i]), b[i]) << i;
    }

    /* The copy holds what the program holds, symbols mapped to their
     * stored nodes and records to the same places. */
    void expect_same_program() const
    {
        for (uint32_t l = 0; l < 8; ++l) {
            const link_program_list *lists[2];
            for (int k = 0; k < 2; ++k) {
                const link_program *p = k ? copy : program;
                // The eight lists are gathered in the same order for both programs and compared
                // one position at a time, the original in lists[0] and the copy in lists[1].
                const link_program_list *all[] = { &p->inputs,         &p->outputs,  &p->uniforms,
                                                   &p->uniform_blocks, &p->storage_blocks, &p->samplers,
                                                   &p->images,         &p->atomic_counters };
                lists[k] = all[l];
            }
            EXPECT_EQ(lists[0]->active_count, lists[1]->active_count) << l;
            expect_same_list(lists[0]->symbols, lists[0]->count, lists[1]->symbols, lists[1]->count);
        }
        EXPECT_EQ(program->pair_count, copy->pair_count);
        // Goes through all pairs, not only those in use, so an unused pair must read back with the
        // same producer, consumer and counts as well.
        for (uint32_t p = 0; p < LINK_PAIR_MAX; ++p) {
            const link_program_pair &a = program->varyings[p], &b = copy->varyings[p];
            EXPECT_EQ(a.producer, b.producer);
            EXPECT_EQ(a.consumer, b.consumer);
            EXPECT_EQ(a.active_count, b.active_count);
            expect_same_list(a.symbols, a.count, b.symbols, b.count);
        }
        const link_location_record &a = program->locations, &b = copy->locations;
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            ASSERT_EQ(a.uniform_record_counts[s], b.uniform_record_counts[s]);
            for (uint64_t i = 0; i < a.uniform_record_counts[s]; ++i) {
                const link_uniform_record &x = a.uniform_records[s][i], &y = b.uniform_records[s][i];
                EXPECT_EQ(x.type, y.type);
                EXPECT_EQ(x.elements_left, y.elements_left);
                EXPECT_EQ(x.size, y.size);
                EXPECT_EQ(x.buffer, y.buffer);
                EXPECT_EQ(x.offset, y.offset);
                EXPECT_EQ(x.relative_offset, y.relative_offset);
                // Pointers can't be equal across the two programs. The symbol is first mapped to
                // its stored node, and the copy must point at precisely that one.
                EXPECT_EQ(node_of(x.symbol), y.symbol);
                EXPECT_EQ(x.first_stage, y.first_stage);
                EXPECT_EQ(x.padded, y.padded);
                EXPECT_EQ(x.register_mapped, y.register_mapped);
            }
            const std::pair<const link_block_record *, const link_block_record *> blocks[] = {
                { a.uniform_block_records[s], b.uniform_block_records[s] },
                { a.storage_block_records[s], b.storage_block_records[s] }
            };
            const uint64_t block_counts[2][2] = { { a.uniform_block_record_counts[s], b.uniform_block_record_counts[s] },
                                                  { a.storage_block_record_counts[s], b.storage_block_record_counts[s] } };
            for (int k = 0; k < 2; ++k) {
                ASSERT_EQ(block_counts[k][0], block_counts[k][1]);
                for (uint64_t i = 0; i < block_counts[k][0]; ++i) {
                    const link_block_record &x = blocks[k].first[i], &y = blocks[k].second[i];
                    EXPECT_EQ(x.index, y.index);
                    EXPECT_EQ(x.slot, y.slot);
                    EXPECT_EQ(x.element, y.element);
                    // A block record may have no block. Null is passed through by itself, so a
                    // copy that holds some symbol there fails.
                    EXPECT_EQ(x.block ? node_of(x.block) : nullptr, y.block);
                }
            }
            const std::pair<const link_sampler_record *, const link_sampler_record *> samplers[] = {
                { a.sampler_records[s], b.sampler_records[s] }, { a.image_records[s], b.image_records[s] }
            };
            const uint64_t sampler_counts[2][2] = { { a.sampler_record_counts[s], b.sampler_record_counts[s] },
                                                    { a.image_record_counts[s], b.image_record_counts[s] } };
            for (int k = 0; k < 2; ++k) {
                ASSERT_EQ(sampler_counts[k][0], sampler_counts[k][1]);
                for (uint64_t i = 0; i < sampler_counts[k][0]; ++i) {
                    EXPECT_EQ(samplers[k].first[i].slot, samplers[k].second[i].slot);
                    EXPECT_EQ(samplers[k].first[i].sampler_type, samplers[k].second[i].sampler_type);
                    EXPECT_EQ(samplers[k].first[i].only_in_texelfetch, samplers[k].second[i].only_in_texelfetch);
                }
            }
        }
        std::vector<std::pair<const link_stage_values *, const link_stage_values *>> values = {
            { &a.input_values, &b.input_values }, { &a.output_values, &b.output_values }
        };
        for (uint32_t p = 0; p < LINK_PAIR_MAX; ++p) {
            values.push_back({ &a.producer_values[p], &b.producer_values[p] });
            values.push_back({ &a.consumer_values[p], &b.consumer_values[p] });
        }
        for (const auto &v : values) {
            ASSERT_EQ(v.first->count, v.second->count);
            for (uint64_t i = 0; i < v.first->count; ++i)
                EXPECT_EQ(v.first->values[i], v.second->values[i]);
        }
        const link_xfb_varyings &xa = program->summary->xfb, &xb = copy->summary->xfb;
        ASSERT_EQ(xa.count, xb.count);
        EXPECT_EQ(xa.buffer_mode, xb.buffer_mode);
        EXPECT_EQ(xa.stage, xb.stage);
        for (uint32_t i = 0; i < xa.count; ++i) {
            EXPECT_STREQ(xa.names[i], xb.names[i]);
            EXPECT_EQ(xa.first_locations[i], xb.first_locations[i]);
            EXPECT_EQ(xa.last_locations[i], xb.last_locations[i]);
            EXPECT_EQ(xa.symbols[i] ? node_of(xa.symbols[i]) : nullptr, xb.symbols[i]);
        }
        // Maps each slot storage table of the program to its counterpart in the copy, over all
        // stages, to find out whether sharing was kept.
        std::map<const link_storage_table *, const link_storage_table *> storage;
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            ASSERT_EQ(program->stages[s] == nullptr, copy->stages[s] == nullptr);
            if (!program->stages[s])
                continue;
            const link_stage &sa = *program->stages[s], &sb = *copy->stages[s];
            EXPECT_EQ(sa.input_locations, sb.input_locations);
            EXPECT_EQ(sa.varying_locations, sb.varying_locations);
            for (int k = 0; k < 2; ++k) {
                const link_remap_table &ta = k ? sa.varying_slots : sa.input_slots;
                const link_remap_table &tb = k ? sb.varying_slots : sb.input_slots;
                EXPECT_EQ(ta.count, tb.count) << s << k;
                EXPECT_EQ(ta.views, tb.views) << s << k;
                ASSERT_EQ(ta.words == nullptr, tb.words == nullptr) << s << k;
                // A table holds count words for each view, so the product gives the number of
                // words. It is taken in 64 bits so that it can't wrap.
                for (uint64_t i = 0; ta.words && i < (uint64_t)ta.count * ta.views; ++i)
                    EXPECT_EQ(ta.words[i], tb.words[i]) << s << k << i;
                ASSERT_EQ(ta.storage == nullptr, tb.storage == nullptr) << s << k;
                if (!ta.storage)
                    continue;
                /* Shared where the program shares it. */
                auto known = storage.find(ta.storage);
                if (known != storage.end()) {
                    // Two stages that share a table in the program must share one in the copy.
                    // Equal contents in two separate tables would not do, because the reference
                    // count compared below covers all users of the table.
                    EXPECT_EQ(known->second, tb.storage);
                }
                storage[ta.storage] = tb.storage;
                EXPECT_EQ(ta.storage->references, tb.storage->references);
                ASSERT_EQ(ta.storage->count, tb.storage->count);
                for (uint32_t i = 0; i < ta.storage->count; ++i) {
                    EXPECT_EQ(ta.storage->entries[i].kind, tb.storage->entries[i].kind);
                    EXPECT_EQ(ta.storage->entries[i].stride, tb.storage->entries[i].stride);
                    EXPECT_EQ(ta.storage->entries[i].per_view, tb.storage->entries[i].per_view);
                }
                // The extra offsets are optional, so they must be present in both or in neither
                // before the original's are followed.
                ASSERT_EQ(ta.storage->extra == nullptr, tb.storage->extra == nullptr);
                if (const link_extra_offsets *ea = ta.storage->extra) {
                    const link_extra_offsets *eb = tb.storage->extra;
                    EXPECT_EQ(ea->general_size, eb->general_size);
                    EXPECT_EQ(ea->per_view_size, eb->per_view_size);
                    ASSERT_EQ(ea->producer_count, eb->producer_count);
                    ASSERT_EQ(ea->consumer_count, eb->consumer_count);
                    for (uint32_t i = 0; i < ea->producer_count; ++i)
                        EXPECT_EQ(ea->producer_offsets[i], eb->producer_offsets[i]);
                    for (uint32_t i = 0; i < ea->consumer_count; ++i)
                        EXPECT_EQ(ea->consumer_offsets[i], eb->consumer_offsets[i]);
                }
            }
        }
        EXPECT_EQ(program->fragment_varying_layout.point_size_location, copy->fragment_varying_layout.point_size_location);
        EXPECT_EQ(program->fragment_varying_layout.point_size_flag, copy->fragment_varying_layout.point_size_flag);
        EXPECT_EQ(program->fragment_varying_layout.position_location, copy->fragment_varying_layout.position_location);
        EXPECT_EQ(program->attribute_mask, copy->attribute_mask);
        EXPECT_EQ(program->forwarded_attribute_mask, copy->forwarded_attribute_mask);
        EXPECT_EQ(program->forwarded_highp_attribute_mask, copy->forwarded_highp_attribute_mask);
        EXPECT_EQ(program->highp_forwarding_mask, copy->highp_forwarding_mask);
        EXPECT_EQ(program->forwarding_link_count, copy->forwarding_link_count);
        const std::vector<link_location_map> ma = maps_of(a), mb = maps_of(b);
        for (size_t m = 0; m < ma.size(); ++m) {
            ASSERT_EQ(ma[m].count, mb[m].count) << m;
            for (uint64_t i = 0; i < ma[m].count; ++i) {
                const link_location_entry &x = ma[m].entries[i], &y = mb[m].entries[i];
                EXPECT_EQ(x.location, y.location);
                EXPECT_EQ(x.stage_mask, y.stage_mask);
                EXPECT_EQ(x.stage_list, y.stage_list);
                EXPECT_EQ(x.entry_kind, y.entry_kind);
                EXPECT_EQ(x.tight, y.tight);
                for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
                    // Presence is compared first, then the place. The pointers lead into each
                    // program's own tables, so record_place() reduces them to a table and an
                    // index, such as the third sampler record of one stage.
                    EXPECT_EQ(x.stage_records[s] == nullptr, y.stage_records[s] == nullptr);
                    if (x.stage_records[s]) {
                        EXPECT_EQ(record_place(a, x.stage_records[s]), record_place(b, y.stage_records[s]))
                            << m << " " << i << " " << s;
                    }
                }
            }
        }
    }

    /* What a link derives from its lists, records and the stages' code
     * holds the same in both programs; `same` tells two symbols alike. */
    template <typename Same> static void expect_same_code_steps(const link_program &a, const link_program &b, Same same)
    {
        // These values are not looked up in a record but worked out while linking, so they must
        // agree whether the second program was linked from its containers or from a record.
        EXPECT_EQ(b.language, a.language);
        EXPECT_EQ(b.num_views, a.num_views);
        EXPECT_EQ(b.image_unit_mask, a.image_unit_mask);
        EXPECT_EQ(b.blend_flags, a.blend_flags);
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            if (!a.stages[s])
                continue;
            const link_stage &x = *a.stages[s], &y = *b.stages[s];
            EXPECT_EQ(x.variant_count, y.variant_count);
            EXPECT_EQ(x.entry_count, y.entry_count);
            EXPECT_EQ(x.block_count, y.block_count);
            EXPECT_EQ(x.table_size_a, y.table_size_a);
            EXPECT_EQ(x.table_size_b, y.table_size_b);
            EXPECT_EQ(x.uniform_block_count, y.uniform_block_count);
            EXPECT_EQ(x.storage_block_count, y.storage_block_count);
            // The counts that bound a loop are ASSERTs and the others EXPECTs: a mismatch here
            // would send the loop past the copy's sizes.
            ASSERT_EQ(x.uniform_buffer_count, y.uniform_buffer_count);
            for (uint32_t i = 0; i < x.uniform_buffer_count; ++i)
                EXPECT_EQ(x.uniform_buffer_sizes[i], y.uniform_buffer_sizes[i]);
            for (uint64_t i = 0; i < x.entry_count; ++i)
                EXPECT_EQ(x.entries[i].variant_flags, y.entries[i].variant_flags);
            for (uint64_t i = 0; i < x.variant_count; ++i) {
                // Relocations are compared as raw bytes, so each field counts, for each variant of
                // the stage.
                ASSERT_EQ(x.variants[i].relocation_count, y.variants[i].relocation_count);
                for (uint32_t r = 0; r < x.variants[i].relocation_count; ++r)
                    EXPECT_EQ(
                        memcmp(&x.variants[i].relocations[r], &y.variants[i].relocations[r], sizeof(link_relocation)), 0)
                        << s << " " << i << " " << r;
            }
        }
        const link_resource_summary &x = *a.summary, &y = *b.summary;
        for (uint32_t t = 0; t < LINK_SUMMARY_TABLES; ++t) {
            const link_resource_table &ta = x.tables[t], &tb = y.tables[t];
            EXPECT_EQ(ta.kind, tb.kind);
            ASSERT_EQ(ta.symbol_count, tb.symbol_count) << t;
            // The symbols belong to two programs, so the caller decides what alike means: by
            // stored node when a writer knows the originals, by name when the programs have
            // nothing else in common.
            for (uint64_t i = 0; i < ta.symbol_count; ++i)
                EXPECT_TRUE(same(ta.symbols[i], tb.symbols[i])) << t << " " << i;
            EXPECT_EQ(ta.entry_count, tb.entry_count) << t;
            EXPECT_EQ(ta.allocated_entry_count, tb.allocated_entry_count) << t;
            EXPECT_EQ(ta.visible_count, tb.visible_count) << t;
            EXPECT_EQ(ta.instance_count, tb.instance_count) << t;
            EXPECT_EQ(ta.location_count, tb.location_count) << t;
            EXPECT_EQ(ta.vertex_count, tb.vertex_count) << t;
        }
        ASSERT_EQ(x.atomic_buffer_count, y.atomic_buffer_count);
        for (uint32_t i = 0; i < x.atomic_buffer_count; ++i) {
            EXPECT_EQ(x.atomic_buffers[i].binding, y.atomic_buffers[i].binding);
            EXPECT_EQ(x.atomic_buffers[i].data_size, y.atomic_buffers[i].data_size);
            EXPECT_EQ(x.atomic_buffers[i].active_counters, y.atomic_buffers[i].active_counters);
            EXPECT_EQ(x.atomic_buffers[i].stage_mask, y.atomic_buffers[i].stage_mask);
        }
        EXPECT_EQ(x.max_atomic_counters, y.max_atomic_counters);
        EXPECT_EQ(x.uniform_leaf_count, y.uniform_leaf_count);
        EXPECT_EQ(x.uniform_member_entries, y.uniform_member_entries);
        EXPECT_EQ(x.position_row_major, y.position_row_major);
        EXPECT_EQ(x.position_matrix_location, y.position_matrix_location);
        EXPECT_EQ(x.position_attribute_location, y.position_attribute_location);
        for (uint32_t i = 0; i < LINK_ALPHA_SOURCES; ++i)
            EXPECT_EQ(a.alpha_sources[i].source_kind, b.alpha_sources[i].source_kind);
    }

    /* Links the copy from a record of the program written by
     * write_program() and checks it holds what the program holds. */
    void link_copy_from_record(const void *record, size_t size, const void *const *containers, const uint64_t *sizes)
    {
        // Needs write_program() to have run for the same program, since the expected node
        // positions and their count come from its writer. The containers must be those the record
        // was made with.
        const link_program_record_bytes whole = { record, size };
        link_program_release(copy);
        copy = link_program_create(ctx, program->stage_mask);
        ASSERT_EQ(link_program_link_record(ctx, copy, program->stage_mask, containers, sizes, &whole, 0), 0);
        // A link from a record keeps its symbols in memory of its own and not in the block.
        // node_of() is pointed there before anything is compared.
        nodes = static_cast<const link_symbol *>(copy->symbol_memory);
        node_count = writer.node_count;
        expect_same_program();
        expect_same_code_steps(*program, *copy,
                               [this](const link_symbol *x, const link_symbol *y) { return node_of(x) == y; });
    }

    /* An accepted forgery still gives records the accessors may read:
     * every listed stage's record inside the map's own kind of table. */
    void expect_sound_program() const
    {
        const link_location_record &r = copy->locations;
        const std::vector<link_location_map> maps = maps_of(r);
        // Runs parallel to maps_of() and gives each map's place among a stage's five tables. The
        // -1 entries are the inputs, outputs and varyings, whose records are plain values outside
        // those tables.
        const int kinds[] = { 0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1 };
        const uint32_t entry_kinds[] = { LINK_ENTRY_UNIFORM, LINK_ENTRY_BLOCK,   LINK_ENTRY_BLOCK,   LINK_ENTRY_SAMPLER,
                                         LINK_ENTRY_SAMPLER, LINK_ENTRY_VARYING, LINK_ENTRY_VARYING, LINK_ENTRY_VARYING,
                                         LINK_ENTRY_VARYING, LINK_ENTRY_VARYING, LINK_ENTRY_VARYING };
        for (size_t m = 0; m < maps.size(); ++m)
            for (uint64_t i = 0; i < maps[m].count; ++i) {
                const link_location_entry &e = maps[m].entries[i];
                ASSERT_EQ(e.entry_kind, entry_kinds[m]);
                for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
                    // The mask bit and the pointer must agree in both directions: a bit without a
                    // record would be followed to null, and a record without its bit would be
                    // overlooked.
                    ASSERT_EQ(e.stage_records[s] != nullptr, ((e.stage_mask >> s) & 1u) != 0);
                    if (!e.stage_records[s])
                        continue;
                    const auto place = record_place(r, e.stage_records[s]);
                    ASSERT_GE(place.first, 0);
                    if (kinds[m] >= 0) {
                        // Ties an entry to the stage and the kind it claims. A sampler entry (kind
                        // 3) for stage 5 must lie in span 5 * 5 + 3 = 28; a record of another
                        // stage fails even if it lies in a valid table.
                        ASSERT_EQ(place.first, (int)(s * 5 + kinds[m]));
                    } else {
                        ASSERT_GE(place.first, 30);
                    }
                }
            }
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
            for (uint64_t i = 0; i < r.uniform_record_counts[s]; ++i)
                ASSERT_NE(r.uniform_records[s][i].symbol, nullptr);
        for (const link_stage *stage : copy->stages)
            for (const link_remap_table *t : { stage ? &stage->input_slots : nullptr, stage ? &stage->varying_slots : nullptr })
                for (uint64_t i = 0; t && t->words && i < (uint64_t)t->count * t->views; ++i)
                    if (t->words[i] != LINK_REMAP_EMPTY_WORD) {
                        ASSERT_NE(t->storage, nullptr);
                        // A word that is not empty carries an index into the slot storage. It has
                        // to be below the entry count, as whoever uses the table follows it
                        // without a further look.
                        ASSERT_LT(link_remap_word_index(t->words[i]), t->storage->count);
                    }
        const link_xfb_varyings &x = copy->summary->xfb;
        for (uint32_t i = 0; i < x.count; ++i)
            ASSERT_NE(x.names[i], nullptr);
    }
};

TEST_F(link_program_record_test, lists_records_and_maps_read_back_equal)
{
    link_rich_program();
    const std::vector<uint8_t> bytes = write_program();
    ASSERT_FALSE(bytes.empty());
    // This succeeds only if the reader consumed all bytes, so the sizes the two writers announced
    // are also confirmed from the reading side.
    ASSERT_EQ(read_program(bytes), 1);
    expect_same_program();
    /* The fixture fills what the record distinguishes. */
    const link_location_record &r = program->locations;
    EXPECT_GT(r.uniforms.count, 0u);
    EXPECT_GT(r.uniform_blocks.count, 0u);
    EXPECT_GT(r.samplers.count, 0u);
    EXPECT_GT(r.inputs.count, 0u);
    EXPECT_GT(r.varyings[0].count, 0u);
    EXPECT_GT(program->atomic_counters.count, 0u);
    // The two names of the fixture's capture request. Without them the comparison of captured
    // varyings would pass over empty lists.
    EXPECT_EQ(program->summary->xfb.count, 2u);
    ASSERT_NE(program->stages[LINK_SLOT_VERTEX]->varying_slots.storage, nullptr);
    EXPECT_EQ(program->stages[LINK_SLOT_VERTEX]->varying_slots.storage,
              program->stages[LINK_SLOT_FRAGMENT]->varying_slots.storage);
    /* The copy is whole: releasing it frees everything it took. */
    link_program_release(copy);
    // Cleared so that TearDown does not release the same program a second time.
    copy = nullptr;
}

TEST_F(link_program_record_test, every_truncation_and_word_forgery_is_refused_or_sound)
{
    link_rich_program();
    const std::vector<uint8_t> bytes = write_program();
    ASSERT_FALSE(bytes.empty());
    /* A first refusal warms the heap's slabs; the others leave nothing. */
    ASSERT_EQ(read_program(std::vector<uint8_t>(bytes.begin(), bytes.end() - 4)), 0);
    // The copy and the block left by the warming read have to go before the books are taken, or
    // their memory would count as part of the starting state.
    link_program_release(copy);
    copy = nullptr;
    link_symbol_store_free(&block);
    const link_books before = link_books_of(ctx);
    // Begins where the program's part begins, since the store before it has a truncation test of
    // its own, and cuts at word steps from there.
    for (size_t n = symbol_bytes; n < bytes.size(); n += 4)
        ASSERT_EQ(read_program(std::vector<uint8_t>(bytes.begin(), bytes.begin() + (ptrdiff_t)n)), 0) << n;
    link_program_release(copy);
    copy = nullptr;
    link_symbol_store_free(&block);
    // Equal books after all the refusals show that each failed read gave back what it had taken,
    // including lists and tables finished before the cut was noticed.
    EXPECT_EQ(link_books_of(ctx), before);
    size_t accepted = 0;
    // Among these, 0x3f has the bits of all six slots set and 0x40 is the first bit past them, so
    // a forged stage mask is tried both at its limit and just over it.
    const uint32_t hostile[] = { 0, 1, 2, 0x3f, 0x40, 0x7fffffffu, NONE };
    for (size_t at = symbol_bytes; at + 4 <= bytes.size(); at += 4)
        for (uint32_t value : hostile) {
            std::vector<uint8_t> forged(bytes);
            memcpy(&forged[at], &value, 4);
            if (read_program(forged)) {
                ++accepted;
                // Checked while the copy still exists. An accepted word need not match the program
                // that was written, but whatever it gives must be usable without reading out of
                // bounds.
                expect_sound_program();
                if (HasFatalFailure())
                    FAIL() << "word " << (at - symbol_bytes) / 4 << " = " << value;
            }
        }
    EXPECT_GT(accepted, 0u);
}

TEST_F(link_program_record_test, a_link_from_the_record_equals_the_link_that_wrote_it)
{
    link_rich_program();
    const std::vector<uint8_t> bytes = write_program();
    ASSERT_FALSE(bytes.empty());
    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        // Written with this-> because the local vector of record bytes hides the fixture's
        // containers of the same name. A slot without a container is passed as null with size 0.
        containers[s] = this->bytes[s].empty() ? nullptr : this->bytes[s].data();
        sizes[s] = this->bytes[s].size();
    }
    size_t size = 0;
    void *record = link_program_record_make(ctx, program, containers, sizes, &size);
    ASSERT_NE(record, nullptr);
    /* The store and the program's part, then each slot's uniform count
     * and addresses: the vertex and fragment stages' only. */
    const std::vector<uint8_t> made(static_cast<uint8_t *>(record), static_cast<uint8_t *>(record) + size);
    ASSERT_GT(made.size(), bytes.size());
    // The stored record opens with the same bytes write_program() makes, so the tests on that part
    // hold for stored records too, and bytes.size() is where the addresses begin.
    EXPECT_EQ(std::vector<uint8_t>(made.begin(), made.begin() + (ptrdiff_t)bytes.size()), bytes);
    std::vector<uint32_t> counts;
    // Walks the tail one slot at a time: a count word, then that many addresses. A count of 3
    // moves on by 4 + 12 = 16 bytes. After the sixth slot the position must be the exact end of
    // the record.
    for (size_t at = bytes.size(); at + 4 <= made.size() && counts.size() < LINK_SLOT_COUNT;) {
        uint32_t n;
        memcpy(&n, &made[at], 4);
        counts.push_back(n);
        at += 4u + 4u * (size_t)n;
        if (counts.size() == LINK_SLOT_COUNT) {
            EXPECT_EQ(at, made.size());
        }
    }
    ASSERT_EQ(counts.size(), LINK_SLOT_COUNT);
    EXPECT_GT(counts[LINK_SLOT_VERTEX], 2u);
    EXPECT_GT(counts[LINK_SLOT_FRAGMENT], 0u);
    EXPECT_EQ(counts[LINK_SLOT_TESS_CONTROL], 0u);
    link_copy_from_record(record, size, containers, sizes);
    // The helper's ASSERT leaves only the helper, so the test stops here itself before it uses a
    // copy that may be incomplete.
    if (HasFatalFailure())
        return;
    /* A program made from a record can be stored again: the same bytes. */
    size_t again_size = 0;
    // Made from the copy and not from the program. Equal bytes mean that nothing was lost on the
    // way through, so a record can be made again from a program that never had a full link.
    void *again = link_program_record_make(ctx, copy, containers, sizes, &again_size);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(again), static_cast<uint8_t *>(again) + again_size), made);
    EXPECT_EQ(program->stages[LINK_SLOT_VERTEX]->variants[0].relocation_count, 3u);
    cmem_heap_free(again);

    /* A refused record fails the link, which the caller then makes in
     * full: a cut anywhere, an address count past the record, addresses
     * for a stage the program lacks. */
    const size_t addresses = bytes.size();
    std::vector<std::vector<uint8_t>> refused;
    // Cuts the last word, the whole address part and a single byte. The second leaves a complete
    // store and program part, so the missing addresses alone must cause the refusal.
    for (size_t cut : { (size_t)4, made.size() - addresses, (size_t)1 })
        refused.emplace_back(made.begin(), made.end() - (ptrdiff_t)cut);
    std::vector<uint8_t> past(made);
    const uint32_t huge = 0x10001u, one = 1u;
    /* Counts of slots 0 to 5: the vertex stage's at word 1, the
     * tessellation control stage's (absent) after its addresses. */
    memcpy(&past[addresses + 4u], &huge, 4);
    refused.push_back(past);
    std::vector<uint8_t> absent(made);
    // Word 0 is the compute count, which has no addresses, word 1 the vertex count, and its
    // addresses follow. With 3 of them the next count is word 5, byte 20. Setting it to 1 claims
    // an address for a stage that does not exist.
    memcpy(&absent[addresses + 4u * (2u + counts[LINK_SLOT_VERTEX])], &one, 4);
    refused.push_back(absent);
    for (const std::vector<uint8_t> &r : refused) {
        const link_program_record_bytes forged = { r.data(), r.size() };
        link_program *other = link_program_create(ctx, program->stage_mask);
        // A refusal has its own result, 3, apart from 0 for success. Each forged record gets a
        // fresh program, so what a failed link left in one can't affect the next.
        EXPECT_EQ(link_program_link_record(ctx, other, program->stage_mask, containers, sizes, &forged, 0), 3)
            << r.size();
        link_program_release(other);
    }
    cmem_heap_free(record);
}

namespace {

/* The bytes a program stores as its record. */
std::vector<uint8_t> record_of(cctx_context *ctx, const link_program *program, const void *const *containers,
                               const uint64_t *sizes)
{
    size_t size = 0;
    void *record = link_program_record_make(ctx, program, containers, sizes, &size);
    std::vector<uint8_t> out;
    // Copied into a vector so that the heap block can be freed here. If no record could be made
    // the result is empty, which the caller checks on the fresh link.
    if (record)
        out.assign(static_cast<uint8_t *>(record), static_cast<uint8_t *>(record) + size);
    cmem_heap_free(record);
    return out;
}

/* The first differing 32-bit word of two records, or -1. */
int64_t first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    // Compares bytes but reports words, because the record is laid out in words: a difference at
    // byte 10 is reported as word 2.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return (int64_t)(i / 4);
    // When one record is the start of the other, the difference is where the shorter one ends, so
    // a missing tail is not taken for equality.
    return a.size() == b.size() ? -1 : (int64_t)(std::min(a.size(), b.size()) / 4);
}

} // namespace

class link_cache_hit_test : public link_program_record_test {
protected:
    /* struct { vec4 x; float y; } named Pair, y at byte 16. */
    cmpbe_chunk_TYPE pair_type()
    {
        cmpbe_chunk_TPST *st = fixtures.make<cmpbe_chunk_TPST>();
        // The members end at byte 20, 16 for x and 4 for y, and the stride rounds this up to 32,
        // so that x in the next array element starts on a 16-byte boundary again.
        st->stride = 32;
        st->nof_members = 2;
        st->type_name = fixtures.stri("Pair");
        st->tpse = fixtures.make<cmpbe_chunk_TPSE>(2);
        for (uint32_t m = 0; m < 2; ++m) {
            st->tpse[m].name = fixtures.stri(m ? "y" : "x");
            st->tpse[m].offset = m ? 16 : 0;
            cmpbe_chunk_TPGE *g = fixtures.make<cmpbe_chunk_TPGE>();
            g->scalar_type = FLOAT;
            g->vector_size = m ? 1 : 4;
            g->scalar_size = 2;
            g->precision = cmpbe_chunk_TPGE_precision_HIGHP;
            g->stride = 16;
            st->tpse[m].type.tpge = g;
        }
        cmpbe_chunk_TYPE t = {};
        t.tpst = st;
        return t;
    }

    /* The pairs a hit must give back as a fresh link makes them. */
    void put_pair(int which)
    {
        // Empties all slots and drops the capture request, so a stage or request of the pair
        // before can't slip into this link.
        for (std::vector<uint8_t> &b : bytes)
            b.clear();
        xfb = nullptr;
        if (which == 0) {
            /* The cache tests' pair: matrix, vector, block and sampler. */
            qcf2fx::vertex_desc v;
            v.attributes = { { "a_position", FLOAT, 4 } };
            v.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
            v.uniforms = { { "u_mvp", FLOAT, 4, 4 }, { "u_tint", FLOAT, 4 } };
            v.uniform_blocks = { { "Lights", "lights", 1, { { "count", FLOAT, 1 } } } };
            v.core = KQ4;
            qcf2fx::fragment_desc f;
            f.varyings = v.varyings;
            f.outputs = { { "o_color", FLOAT, 4 } };
            f.uniforms = { { "u_tint", FLOAT, 4 } };
            f.samplers = { { "s_albedo", 0, 1 } };
            f.core = KQ4;
            put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, v));
            put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, f));
            return;
        }
        /* Arrays of structures in both stages, a sampler array, varyings
         * at declared locations the stages place apart. */
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 }, { "a_normal", FLOAT, 3 } };
        v.varyings = { { "v_color", FLOAT, 4 }, { "v_depth", FLOAT, 1 } };
        // Gives v_color location 2 and v_depth location 0, the reverse of their order in the list.
        // The fragment shader copies the varyings afterwards and so has the same locations.
        for (qcf2fx::variable &x : v.varyings) {
            x.explicit_location = true;
            x.location = x.name == "v_color" ? 2 : 0;
        }
        v.uniforms = { { "u_normal", FLOAT, 3, 3 }, { "u_pairs", FLOAT, 4 } };
        v.core = KQ4;
        qcf2fx::fragment_desc f;
        f.varyings = v.varyings;
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        f.uniforms = { { "u_gain", FLOAT, 1 }, { "u_pairs", FLOAT, 4 } };
        f.samplers = { { "s_layers", 3, 0 } };
        f.core = KQ4;
        cmpbe_chunk_QCF2 *vertex = qcf2fx::vertex(fixtures, v), *fragment = qcf2fx::fragment(fixtures, f);
        // The array of Pair is put on u_pairs in both stages, each with a type built for it, so
        // the link has to match the two by content. The name must be in the uniforms of both.
        for (cmpbe_chunk_QCF2 *root : { vertex, fragment }) {
            const cmpbe_chunk_TYPE pair = pair_type();
            arrayed(symb(root == vertex ? root->cver->cmmn.suni : root->cfra->cmmn.suni, "u_pairs"), 3, 256, &pair);
        }
        arrayed(symb(fragment->cfra->cmmn.ssmp, "s_layers"), 2, 5);
        // The vertex stage puts v_color at address 3 and the fragment stage at 1, although they
        // agree on its location. The remap tables that bridge the two are thus not trivial.
        symb(vertex->cver->cmmn.sout, "v_color")->address = 3;
        symb(fragment->cfra->cmmn.sinp, "v_color")->address = 1;
        put(LINK_SLOT_VERTEX, vertex);
        put(LINK_SLOT_FRAGMENT, fragment);
        // Pairs 1 and 2 have the same shaders and differ only in this request, so a fault seen in
        // just one of them points at the captured varyings.
        xfb = which == 2 ? &located_capture : nullptr;
    }
    const char *located[2] = { "v_depth", "v_color" };
    const link_xfb_request located_capture = { 2, located, 0x8C8D };
};

/* A hit links the stored containers again without the checks (a program
 * stored without a record) or restores the record: either way the program
 * is the one a fresh link made, list by list, map by map, table by table,
 * down to the record it would store. */
TEST_F(link_cache_hit_test, a_hit_by_either_path_equals_a_fresh_link)
{
    // Rounds 0 to 2 use the pairs above and round 3 the rich program. The trace adds the round to
    // each failure message.
    for (int which = 0; which < 4; ++which) {
        SCOPED_TRACE(which);
        if (which == 3)
            link_rich_program();
        else {
            put_pair(which);
            ASSERT_EQ(link(true), 0) << text();
        }
        const void *containers[LINK_SLOT_COUNT] = {};
        uint64_t sizes[LINK_SLOT_COUNT] = {};
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            containers[s] = bytes[s].empty() ? nullptr : bytes[s].data();
            sizes[s] = bytes[s].size();
        }
        // The record of the fresh link is the yardstick: both paths below must lead to a program
        // that would store these same bytes.
        const std::vector<uint8_t> fresh = record_of(ctx, program, containers, sizes);
        ASSERT_FALSE(fresh.empty());

        // The first path: the containers are linked again with the same request and limits, but no
        // record is passed.
        link_program *relinked = link_program_create(ctx, program->stage_mask);
        ASSERT_EQ(link_program_link_driver(ctx, relinked, program->stage_mask, containers, sizes, nullptr, xfb,
                                           limits(), nullptr, 0),
                  0);
        const std::vector<uint8_t> again = record_of(ctx, relinked, containers, sizes);
        EXPECT_EQ(first_difference(fresh, again), -1) << "record words " << fresh.size() / 4;
        expect_same_code_steps(*program, *relinked, [](const link_symbol *x, const link_symbol *y) {
            // No writer links these two programs' symbols, so names decide. Where a symbol or a
            // name is missing, only the same pointer counts, which lets null match null and makes
            // an unnamed symbol fail.
            return x && y && x->name && y->name ? strcmp(x->name, y->name) == 0 : x == y;
        });
        link_program_release(relinked);

        /* The record path, compared node by node with the fresh link. */
        ASSERT_FALSE(write_program().empty());
        link_copy_from_record(fresh.data(), fresh.size(), containers, sizes);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(first_difference(fresh, record_of(ctx, copy, containers, sizes)), -1);
        // Ended here because the next round starts the writer again. The pointer cleared below
        // belongs to this round's copy, which the next round releases.
        link_symbol_writer_term(&writer);
        nodes = nullptr;
    }
}
