/* Varying layout on hand-built stage interfaces: general buffers and
 * their packing, built-ins with buffers of their own, storage-less
 * varyings, transform-feedback capture, views, per-patch outputs, words
 * whose fields cannot hold their values and allocation failures. */
#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/tests/link_test_util.h"

// Drives the two steps that turn a producer's outputs and a consumer's inputs into remap words,
// and checks the resulting numbers. Tests build symbols with var, which lives in the tree t, and
// hand them to lay_out, which matches the two sides into a map and then lays that map out. The
// results stay in the producer and consumer tables until the next lay_out or TearDown, so a test
// must read them before laying out again. Both tables point at one shared, reference-counted
// storage list, and the buffer index in a word is a position in that list.
class link_varying_test : public link_test {
protected:
    link_trees t;
    link_remap_table producer = {}, consumer = {};
    // Passed on only when the consumer is the fragment stage, and not reset between calls, so it
    // is meaningful only after such a layout.
    link_fragment_varying_layout fragment = {};

    void TearDown() override
    {
        // Each table holds its own reference to the shared storage, so both are terminated, and
        // before the base class tears down.
        link_remap_table_term(&producer);
        link_remap_table_term(&consumer);
        link_test::TearDown();
    }
    // scalar_size is the base-two logarithm of the component's bytes: a vector of 4 with
    // scalar_size 2 takes 4 * 4 = 16 bytes, a vector of 3 with scalar_size 1 takes 6.
    link_symbol *var(const char *name, uint32_t kind, uint32_t vector_size, uint32_t scalar_size, uint32_t stage,
                     int32_t slot, uint32_t semantics = 0)
    {
        link_symbol *s = t.node(kind, name, (uint8_t)(1u << stage));
        s->basic.vector_size = vector_size;
        s->basic.scalar_size = scalar_size;
        s->stage_location[stage] = slot;
        s->semantics = semantics;
        return s;
    }
    int lay_out(uint32_t p, uint32_t c, std::vector<link_symbol *> outputs, std::vector<link_symbol *> inputs,
                const link_xfb_varyings *xfb = nullptr, uint32_t views = 1)
    {
        // Drops the previous result so that one test can lay out several interfaces. This also
        // runs on zeroed and already terminated tables.
        link_remap_table_term(&producer);
        link_remap_table_term(&consumer);
        link_varying_map map;
        int status = link_varying_map_build(ctx, &map, p, c, outputs.data(), outputs.size(), inputs.data(),
                                            inputs.size(), views, 2);
        // When matching fails the tables stay terminated, so a failure from either step can be
        // checked by the same null pointers.
        if (status == 0)
            status = link_varying_layout_build(ctx, &producer, &consumer, c == LINK_SLOT_FRAGMENT ? &fragment : nullptr,
                                               &map, xfb, p == LINK_SLOT_VERTEX && c == LINK_SLOT_FRAGMENT);
        // Runs after a failed build too, so link_varying_map_build must leave the map fit to free
        // whatever it returns.
        link_varying_map_free(&map);
        return status;
    }
    static uint64_t word(uint32_t index, uint32_t format, uint32_t offset)
    {
        return link_remap_word(index, format, offset);
    }
    std::vector<uint32_t> kinds() const
    {
        std::vector<uint32_t> out;
        // A producer without storage gives an empty list, the same as storage with no entries.
        for (uint32_t i = 0; producer.storage && i < producer.storage->count; ++i)
            out.push_back(producer.storage->entries[i].kind);
        return out;
    }
};

TEST_F(link_varying_test, general_varyings_share_one_packed_buffer)
{
    const uint32_t V = LINK_SLOT_VERTEX, F = LINK_SLOT_FRAGMENT;
    /* vec4 a and vec2 b, 32-bit. */
    ASSERT_EQ(lay_out(V, F, { var("a", LINK_TYPE_FLOAT, 4, 2, V, 0), var("b", LINK_TYPE_FLOAT, 2, 2, V, 1) },
                      { var("a", LINK_TYPE_FLOAT, 4, 2, F, 0), var("b", LINK_TYPE_FLOAT, 2, 2, F, 1) }),
              0);
    ASSERT_EQ(producer.count, 2u);
    EXPECT_EQ(producer.words[0], word(0, 0xbf000, 0));
    // Offset 16 is the size of the vec4 before it; the vec2 adds 8 bytes, hence the stride of 24
    // below.
    EXPECT_EQ(producer.words[1], word(0, 0xaf000, 16));
    ASSERT_EQ(consumer.count, 2u);
    EXPECT_EQ(consumer.words[0], producer.words[0]);
    EXPECT_EQ(consumer.words[1], producer.words[1]);
    ASSERT_EQ(kinds(), (std::vector<uint32_t>{ LINK_STORAGE_GENERAL }));
    EXPECT_EQ(producer.storage->entries[0].stride, 24u);
    EXPECT_EQ(producer.storage, consumer.storage);
    // One reference for each table.
    EXPECT_EQ(producer.storage->references, 2u);
    /* Both sides have vertex and fragment stages: the second packing. */
    ASSERT_NE(producer.storage->extra, nullptr);
    EXPECT_EQ(producer.storage->extra->general_size, 24u);

    /* A mediump vec3 then a highp float: offsets 0 and 8, stride 12. */
    ASSERT_EQ(lay_out(V, F, { var("m", LINK_TYPE_FLOAT, 3, 1, V, 0), var("h", LINK_TYPE_FLOAT, 1, 2, V, 1) },
                      { var("m", LINK_TYPE_FLOAT, 3, 1, F, 0), var("h", LINK_TYPE_FLOAT, 1, 2, F, 1) }),
              0);
    EXPECT_EQ(link_remap_word_offset(producer.words[0]), 0u);
    // The one-component 16-bit format plus two steps of 0x8000 for two more components. The 32-bit
    // formats step alike, from 0xa7000 for a float to 0xbf000 for a vec4.
    EXPECT_EQ(link_remap_word_format(producer.words[0]), 0xc7000u + 0x10000u);
    // The vec3 ends at byte 6, and the 32-bit float is aligned up to the next multiple of 4.
    EXPECT_EQ(link_remap_word_offset(producer.words[1]), 8u);
    EXPECT_EQ(producer.storage->entries[0].stride, 12u);
}

TEST_F(link_varying_test, built_ins_with_buffers_of_their_own)
{
    const uint32_t V = LINK_SLOT_VERTEX, F = LINK_SLOT_FRAGMENT;
    ASSERT_EQ(lay_out(V, F,
                      { var("gl_Position", LINK_TYPE_FLOAT, 4, 2, V, 0, LINK_SEM_CLIP_POSITION),
                        var("gl_PointSize", LINK_TYPE_FLOAT, 1, 2, V, 1, LINK_SEM_CLAMPED_POINTSIZE) },
                      { var("gl_PointCoord", LINK_TYPE_FLOAT, 2, 2, F, 0, LINK_SEM_POINT_COORD) }),
              0);
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{ LINK_STORAGE_POSITION, LINK_STORAGE_POINT_SIZE,
                                               LINK_STORAGE_POINT_COORD }));
    EXPECT_EQ(fragment.point_size_location, 1);
    EXPECT_EQ(fragment.point_size_flag, 2);
    EXPECT_EQ(fragment.position_location, 0);
    EXPECT_EQ(producer.words[0], word(0, 0x5e000, 0));
    EXPECT_EQ(producer.words[1], word(1, 0xc7000, 0));
    // The size is declared as a 32-bit float but stored in 16 bits, so a vertex takes 2 bytes.
    EXPECT_EQ(producer.storage->entries[1].stride, 2u);
    // Index 2 follows the producer's two buffers because the list is shared, although no producer
    // word refers to this one.
    EXPECT_EQ(consumer.words[0], word(2, 0xaf000, 0));

    /* Declared but given storage by no stage: the empty word both sides. */
    ASSERT_EQ(lay_out(V, F, { var("v", LINK_TYPE_FLOAT, 4, 2, V, 0, LINK_SEM_UNALLOCATED) },
                      { var("v", LINK_TYPE_FLOAT, 4, 2, F, 0) }),
              0);
    EXPECT_EQ((uint32_t)producer.words[0], 0x17c39c00u);
    // Only the output carries LINK_SEM_UNALLOCATED; the input must still get the same word.
    EXPECT_EQ(consumer.words[0], producer.words[0]);
    EXPECT_EQ(kinds(), std::vector<uint32_t>{});
}

TEST_F(link_varying_test, captured_locations_go_to_the_feedback_buffers)
{
    const uint32_t V = LINK_SLOT_VERTEX, F = LINK_SLOT_FRAGMENT;
    link_symbol *a = var("a", LINK_TYPE_FLOAT, 4, 2, V, 0), *b = var("b", LINK_TYPE_FLOAT, 1, 2, V, 1);
    char na[] = "a", nb[] = "b";
    char *names[] = { na, nb };
    // The location range of each captured name, by its index in names; here each covers one
    // location.
    int32_t first[] = { 0, 1 }, last[] = { 0, 1 };
    const link_symbol *symbols[] = { a, b };
    link_xfb_varyings xfb = { 2, names, first, last, symbols, 0, V };
    ASSERT_EQ(lay_out(V, F, { a, b }, { var("a", LINK_TYPE_FLOAT, 4, 2, F, 0), var("b", LINK_TYPE_FLOAT, 1, 2, F, 1) },
                      &xfb),
              0);
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{ LINK_STORAGE_XFB }));
    // Buffer mode 0 puts both captures in one buffer: 16 bytes for a, then 4 for b.
    EXPECT_EQ(producer.storage->entries[0].stride, 20u);
    EXPECT_EQ(producer.words[0], word(0, 0xbf000, 0));
    EXPECT_EQ(producer.words[1], word(0, 0xa7000, 16));
    EXPECT_EQ(consumer.words[0], producer.words[0]);
    EXPECT_EQ(consumer.words[1], producer.words[1]);

    /* Separate buffers; the second name has no location the producer
     * writes, so its buffer captures nothing. */
    first[1] = last[1] = -1;
    // xfb points at the arrays changed above, so the next layout sees the -1 as well as one buffer
    // per name.
    xfb.buffer_mode = 1;
    ASSERT_EQ(lay_out(V, F, { a, b }, {}, &xfb), 0);
    // The empty buffer keeps its place in the list. The output b is still written, so it moves to
    // a general buffer.
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{ LINK_STORAGE_XFB, LINK_STORAGE_XFB_EMPTY, LINK_STORAGE_GENERAL }));
    EXPECT_EQ(producer.storage->entries[0].stride, 16u);
}

TEST_F(link_varying_test, views_and_per_patch_outputs)
{
    const uint32_t V = LINK_SLOT_VERTEX, F = LINK_SLOT_FRAGMENT;
    link_symbol *out = var("v", LINK_TYPE_FLOAT, 4, 2, V, 0, LINK_SEM_VIEW_DEPENDENT);
    link_symbol *in = var("v", LINK_TYPE_FLOAT, 4, 2, F, 0, LINK_SEM_VIEW_DEPENDENT);
    out->is_view_dependent = in->is_view_dependent = 1;
    ASSERT_EQ(lay_out(V, F, { out }, { in }, nullptr, 2), 0);
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{ LINK_STORAGE_PER_VIEW, LINK_STORAGE_PER_VIEW }));
    EXPECT_EQ(producer.storage->entries[1].per_view, 1u);
    // One location times two views: word 0 belongs to view 0 and word 1 to view 1, each with a
    // buffer of its own.
    ASSERT_EQ(producer.count, 2u);
    EXPECT_EQ(link_remap_word_index(producer.words[0]), 0u);
    EXPECT_EQ(link_remap_word_index(producer.words[1]), 1u);
    ASSERT_EQ(consumer.views, 2u);
    EXPECT_EQ(link_remap_word_index(consumer.words[1]), 1u);

    const uint32_t TC = LINK_SLOT_TESS_CONTROL, TE = LINK_SLOT_TESS_EVALUATION;
    ASSERT_EQ(lay_out(TC, TE, { var("p", LINK_TYPE_FLOAT, 4, 2, TC, 0, LINK_SEM_PER_PATCH) },
                      { var("p", LINK_TYPE_FLOAT, 4, 2, TE, 0, LINK_SEM_PER_PATCH) }),
              0);
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{ LINK_STORAGE_PER_PATCH }));
    EXPECT_EQ(producer.storage->entries[0].stride, 16u);
    // The second packing exists for a vertex and fragment pair, not for this one.
    EXPECT_EQ(producer.storage->extra, nullptr);
}

TEST_F(link_varying_test, words_whose_fields_cannot_hold_their_values_fail)
{
    /* 1,025 integer built-ins would need storage indices beyond 10 bits. */
    const uint32_t G = LINK_SLOT_GEOMETRY, F = LINK_SLOT_FRAGMENT;
    std::vector<link_symbol *> outputs;
    // Each of these outputs takes a storage entry of its own, so the last would have index 1024,
    // one more than 10 bits hold.
    for (int32_t i = 0; i < 1025; ++i)
        outputs.push_back(var("gl_PrimitiveID", LINK_TYPE_INT, 1, 2, G, i, LINK_SEM_PRIMITIVE_ID));
    EXPECT_EQ(lay_out(G, F, outputs, {}), 3);
    EXPECT_EQ(producer.words, nullptr);
    EXPECT_EQ(producer.storage, nullptr);
    // Dropping one symbol makes 1023 the highest index, which just fits.
    outputs.resize(1024);
    EXPECT_EQ(lay_out(G, F, outputs, {}), 0);
    EXPECT_EQ(link_remap_word_index(producer.words[1023]), 1023u);

    /* A table is as long as its highest location: a container's location
     * far out must not size it (a flipped byte once asked for 12 GB). */
    const uint32_t V = LINK_SLOT_VERTEX;
    // Location n needs n + 1 words, so this one asks for LINK_REMAP_LOCATION_LIMIT words and is
    // refused; one location lower is accepted.
    const int32_t far = (int32_t)LINK_REMAP_LOCATION_LIMIT - 1;
    EXPECT_EQ(lay_out(V, F, { var("v", LINK_TYPE_FLOAT, 4, 2, V, far) }, {}), 3);
    EXPECT_EQ(producer.words, nullptr);
    EXPECT_EQ(lay_out(V, F, {}, { var("v", LINK_TYPE_FLOAT, 4, 2, F, far) }), 3);
    EXPECT_EQ(lay_out(V, F, {}, { var("v", LINK_TYPE_FLOAT, 4, 2, F, far - 1) }), 0) << "the last location";
    // Location 1000 is accepted with a single view below, so the refusal here comes from
    // multiplying by the views.
    EXPECT_EQ(lay_out(V, F, {}, { var("v", LINK_TYPE_FLOAT, 4, 2, F, 1000) }, nullptr,
                      LINK_REMAP_WORD_LIMIT / 1000), 3)
              << "locations times views";
    EXPECT_EQ(lay_out(V, F, { var("v", LINK_TYPE_FLOAT, 4, 2, V, 1000) }, { var("v", LINK_TYPE_FLOAT, 4, 2, F, 1000) }),
              0);
    // Locations 0 to 999 have no symbol but still take words, as the table is indexed by location.
    EXPECT_EQ(producer.count, 1001u);
}

TEST_F(link_varying_test, allocation_failures_leave_nothing_behind)
{
    const uint32_t V = LINK_SLOT_VERTEX, F = LINK_SLOT_FRAGMENT;
    std::vector<link_symbol *> outputs = { var("a", LINK_TYPE_FLOAT, 4, 2, V, 0), var("b", LINK_TYPE_FLOAT, 2, 2, V, 1) };
    std::vector<link_symbol *> inputs = { var("a", LINK_TYPE_FLOAT, 4, 2, F, 0) };
    // A full run first, so that anything the first layout leaves allocated for good is already in
    // the baseline.
    ASSERT_EQ(lay_out(V, F, outputs, inputs), 0);
    link_remap_table_term(&producer);
    link_remap_table_term(&consumer);
    // Blocks parked in the thread cache would otherwise disturb the comparison of the books, here
    // and after each round.
    cmem_heap_flush_thread_cache(&ctx->cpom.heap);
    const link_books baseline = link_books_of(ctx);
    int failures = 0;
    for (int n = 1; n < 100; ++n) {
        // Makes the n-th allocation fail. It is cleared right after the call because a run with
        // fewer allocations leaves it armed.
        linkp_fail_alloc = n;
        const int status = lay_out(V, F, outputs, inputs);
        linkp_fail_alloc = 0;
        if (status == 0) {
            link_remap_table_term(&producer);
            link_remap_table_term(&consumer);
        } else {
            ++failures;
            EXPECT_EQ(status, 2) << n;
            EXPECT_EQ(producer.words, nullptr) << n;
            EXPECT_EQ(consumer.storage, nullptr) << n;
        }
        cmem_heap_flush_thread_cache(&ctx->cpom.heap);
        EXPECT_TRUE(link_books_of(ctx) == baseline) << "allocation " << n;
        // Success means n has passed the last allocation, so every earlier one has been failed
        // once.
        if (status == 0)
            break;
    }
    // Guards against a hook that never fires: the first round would then succeed and the loop
    // would end having tested nothing.
    EXPECT_GE(failures, 5);
}

TEST_F(link_varying_test, boundary_tables_are_sized_from_their_symbols)
{
    const uint32_t V = LINK_SLOT_VERTEX;
    link_symbol *a = var("a", LINK_TYPE_FLOAT, 4, 2, V, 3);
    link_symbol *m = t.node(LINK_TYPE_MATRIX, "m", 1u << V);
    m->stage_location[V] = 5;
    m->location_count = 4;
    // Location -1 means the stage does not use the symbol, so it must add nothing to the size.
    link_symbol *none = var("n", LINK_TYPE_FLOAT, 4, 2, V, -1);
    link_symbol *const symbols[] = { a, m, none };
    link_remap_table table = {};
    link_remap_table_size(&table, V, symbols, 3, 1);
    // The matrix ends furthest out, 5 + 4 = 9, against 3 + 1 = 4 for the vector. Sizing sets the
    // count but allocates no words.
    EXPECT_EQ(table.count, 9u);
    EXPECT_EQ(table.words, nullptr);
    m->is_view_dependent = 1;
    EXPECT_EQ(link_remap_table_size(&table, V, symbols, 3, 2), 0);
    // Only the view-dependent matrix is repeated for the second view: 9 + 4 = 13, not 18.
    EXPECT_EQ(table.count, 13u);
    /* Descriptors hold the count in 16 bits. */
    m->stage_location[V] = (int32_t)LINK_REMAP_LOCATION_LIMIT - 8;
    // The matrix ends at the limit less 4, and its 4 words for the second view reach the limit
    // itself, which is refused.
    EXPECT_EQ(link_remap_table_size(&table, V, symbols, 3, 2), 3);
    EXPECT_EQ(table.count, 0u);
    m->stage_location[V] = (int32_t)LINK_REMAP_LOCATION_LIMIT - 9;
    EXPECT_EQ(link_remap_table_size(&table, V, symbols, 3, 2), 0);
    // One location lower gives limit - 9 + 4 + 4, the largest count accepted.
    EXPECT_EQ(table.count, LINK_REMAP_LOCATION_LIMIT - 1);
}
