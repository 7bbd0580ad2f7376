/* GLES 1.x link support: fixture stages loaded stand-alone (code read back,
 * descriptor bytes, refused containers, every allocation failing), the
 * varying slot tables of the vertex keys, the texture units' sampler
 * uniforms, and programs assembled from the template. */
#include <string.h>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/src/zuno_link_fixed.h"
#include "gles/linker/tests/link_test_util.h"

namespace {

// Joins two bytes with the lower address as the low half, so bytes 17, 0 read as 17. There is no
// bounds check: the caller must know that at + 1 is inside the block.
uint32_t get16(const uint8_t *d, uint32_t at)
{
    return d[at] | ((uint32_t)d[at + 1] << 8);
}
uint64_t get64(const uint8_t *d, uint32_t at)
{
    uint64_t v = 0;
    // Walks from the highest byte down, so the byte at `at` is shifted in last and ends up lowest,
    // the same byte order as get16.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | d[at + i];
    return v;
}

class link_fixed_test : public link_test {
protected:
    qcf2fx::arena fixtures;
    // Value-initialised, so each byte SetUp doesn't write is zero; the 16-bit reads of 14 and 17
    // in the tests rely on the zero high bytes at 13 and 15.
    link_stage_templates templates = {};

    void SetUp() override
    {
        // Has to come first, because the chunk released next belongs to the base fixture.
        link_test::SetUp();
        /* The load opens its own chunk. */
        cmem_linear_chunk_release(chunk);
        chunk = nullptr;
        for (uint8_t *t : { templates.vertex, templates.fragment }) {
            // Bytes 12 and 14 are the low halves of two 16-bit counts. The load test reads them
            // back as 14 and 17 to show that loading keeps what the template holds.
            t[12] = 14;
            t[14] = 17;
            t[16] = 1;
            t[40] = 0x77; /* a byte the fill leaves alone */
        }
    }
    std::vector<uint8_t> vertex_bytes()
    {
        qcf2fx::vertex_desc d;
        d.varyings.push_back({ "v" });
        return qcf2fx::write(qcf2fx::vertex(fixtures, d));
    }
    // Builds a fragment container with one varying, named like the one in vertex_bytes, and one
    // output. The flags are added to those the fixture already sets, so the default 0 leaves it
    // unchanged.
    std::vector<uint8_t> fragment_bytes(uint32_t flags = 0)
    {
        qcf2fx::fragment_desc d;
        d.varyings.push_back({ "v" });
        d.outputs.push_back({ "colour" });
        cmpbe_chunk_QCF2 *root = qcf2fx::fragment(fixtures, d);
        // The flag must be set between building the tree and writing it, since the returned bytes
        // are what the loader sees.
        root->cfra->cmmn.ebin[0].fsha.flags |= flags;
        return qcf2fx::write(root);
    }
};

// Each row goes through load, read back and free. The rows differ in where the descriptor block is
// expected to live and how big it is: tagged with 64 bytes, untagged with 64, tagged with 128.
TEST_F(link_fixed_test, stand_alone_stages_load_with_their_descriptors)
{
    const std::vector<uint8_t> code = qcf2fx::placeholder_code();
    struct row {
        const char *name;
        std::vector<uint8_t> bytes;
        uint32_t kind;
        // True when block.tagged.record is expected to be set; the plain fragment row expects it
        // null.
        bool tagged;
        uint32_t size;
        uint32_t mode; /* byte 17 bits 0-1 */
    };
    const row rows[] = {
        { "vertex", vertex_bytes(), LINK_SLOT_VERTEX, true, 64, 0 },
        { "fragment in the context heap", fragment_bytes(), LINK_SLOT_FRAGMENT, false, 64, 2 },
        { "auxiliary fragment in a 128-byte tagged block", fragment_bytes(cmpbe_chunk_FSHA_flags_IS_AUX_SHADER),
          LINK_SLOT_FRAGMENT, true, 128, 2 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        link_stage_binary b;
        // An assertion rather than an expectation, because the lines below read through
        // b.block.cpu and the code address.
        ASSERT_EQ(link_stage_binary_load(ctx, &b, &templates, r.kind, r.bytes.data(), r.bytes.size()), 0);
        ASSERT_NE(b.variant.code_address, 0u);
        EXPECT_EQ(b.variant.code_address % 128, 0u);
        EXPECT_EQ(link_test_read_code(b.variant, code.size()), code);
        EXPECT_EQ(b.block.tagged.record != nullptr, r.tagged);
        EXPECT_EQ(b.block.size, r.size);
        const uint8_t *d = b.block.cpu;
        EXPECT_EQ(get64(d, 0), b.variant.code_address);
        // The mask drops bits 2-7, so this check says nothing about the rest of byte 17.
        EXPECT_EQ(d[17] & 3u, r.mode);
        EXPECT_EQ(get16(d, 12), 14u) << "the template's counts stay";
        EXPECT_EQ(get16(d, 14), 17u);
        EXPECT_EQ(d[40], 0x77u);
        // Bit 11 of the 16-bit value at 18 is bit 3 of byte 19.
        EXPECT_TRUE(get16(d, 18) & (1u << 11));
        // Bytes 64 to 127 exist just in the larger block, so the reads at 124 and 68 have to stay
        // behind this size check. They are offsets 60 and 4 of the second half.
        if (r.size == 128) {
            EXPECT_EQ(get16(d, 124), 127u) << "the second half is set up";
            EXPECT_EQ(d[68], 0x22u);
        }
        link_stage_binary_free(&b);
    }
    // Freeing a null binary has to be accepted as a no-op.
    link_stage_binary_free(nullptr);
}

// Each bad container must give status 3, leave the block and code memory pointers null, and keep
// the context's books as they were.
TEST_F(link_fixed_test, containers_without_the_stage_are_refused)
{
    const std::vector<uint8_t> vertex = vertex_bytes();
    std::vector<uint8_t> cut = vertex;
    // Cuts a copy, so the intact vertex bytes stay usable for the rows that ask for the wrong
    // kind.
    cut.resize(cut.size() / 2);
    std::vector<uint8_t> no_binaries;
    {
        qcf2fx::geometry_desc d;
        cmpbe_chunk_QCF2 *root = qcf2fx::geometry(fixtures, d);
        // Zeroed before writing, so the container still has its geometry block but announces no
        // binaries in it.
        root->cgeo->cmmn.nof_ebin = 0;
        no_binaries = qcf2fx::write(root);
    }
    struct row {
        const char *name;
        const std::vector<uint8_t> *bytes;
        uint32_t kind;
    };
    const row rows[] = {
        { "a vertex container loaded as fragment", &vertex, LINK_SLOT_FRAGMENT },
        { "a vertex container loaded as tessellation control", &vertex, LINK_SLOT_TESS_CONTROL },
        { "a cut container", &cut, LINK_SLOT_VERTEX },
        { "a geometry block without binaries", &no_binaries, LINK_SLOT_GEOMETRY },
        { "kind 6", &vertex, 6 },
    };
    // Taken once before the loop and compared once after it: a leak in one row shows up at the
    // end, without the name of that row.
    const link_books before = link_books_of(ctx);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Rules out a fixture that wrote nothing, which could be refused for a reason other than
        // the one the row is about.
        ASSERT_FALSE(r.bytes->empty());
        link_stage_binary b;
        EXPECT_EQ(link_stage_binary_load(ctx, &b, &templates, r.kind, r.bytes->data(), r.bytes->size()), 3);
        EXPECT_EQ(b.block.cpu, nullptr);
        EXPECT_EQ(b.variant.code_memory.record, nullptr);
    }
    EXPECT_TRUE(link_books_of(ctx) == before);
}

// Fails allocation 1, then 2, and so on, until a load gets through without reaching the armed one.
// Every failed load must leave nothing held, so its binary isn't freed here.
TEST_F(link_fixed_test, allocation_failures_while_loading_leave_nothing_behind)
{
    const std::vector<uint8_t> bytes[] = { vertex_bytes(), fragment_bytes(),
                                           fragment_bytes(cmpbe_chunk_FSHA_flags_IS_AUX_SHADER) };
    const uint32_t kinds[] = { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT, LINK_SLOT_FRAGMENT };
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        /* One load first: the heaps keep the chunks they grew by. */
        link_stage_binary warm;
        ASSERT_EQ(link_stage_binary_load(ctx, &warm, &templates, kinds[k], bytes[k].data(), bytes[k].size()), 0);
        link_stage_binary_free(&warm);
        const link_books before = link_books_of(ctx);
        int failures = 0;
        // Has no upper limit: the loop ends when n exceeds the number of allocations a load makes.
        // With three allocations, n = 1, 2 and 3 fail, n = 4 succeeds and failures is 3.
        for (int n = 1;; ++n) {
            linkp_fail_alloc = n;
            link_stage_binary b;
            const int status = link_stage_binary_load(ctx, &b, &templates, kinds[k], bytes[k].data(), bytes[k].size());
            // The counter reads 0 once the failure has fired. It has to be sampled before the next
            // line clears it, or every round would look injected.
            const bool injected = linkp_fail_alloc == 0;
            linkp_fail_alloc = 0;
            if (!injected) {
                ASSERT_EQ(status, 0);
                link_stage_binary_free(&b);
                break;
            }
            ++failures;
            // A failed allocation reports 1 or 2, which keeps it apart from the 3 of a refused
            // container.
            EXPECT_TRUE(status == 1 || status == 2) << "allocation " << n << " status " << status;
            EXPECT_EQ(b.block.cpu, nullptr);
        }
        /* Container records, the upload, the descriptor. */
        EXPECT_GE(failures, 3);
        const link_books after = link_books_of(ctx);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(after.channel_bytes[c], before.channel_bytes[c]) << c;
        EXPECT_EQ(after.blocks, before.blocks);
        EXPECT_EQ(after.providers, before.providers);
    }
}

// Builds the table for several keys and compares all 17 words and the storage entries. In the
// second key value, bit n adds location 5 + n: 0x9 gives locations 5 and 8.
TEST_F(link_fixed_test, varying_slots_of_the_vertex_keys)
{
    struct loc {
        // The last three values are the arguments of link_remap_word. For the listed locations,
        // index is also the storage entry the varying lives in: 1 for the shared one, 2 for point
        // size.
        uint32_t location, index, format, offset;
    };
    struct row {
        const char *name;
        link_fixed_vertex_key key;
        std::vector<loc> present;
        // Stride of storage entry 1, the sum of what is packed there. Two colours of 8 bytes and
        // two units of 16 make 48; one colour, one unit and two 2-byte values make 8 + 16 + 4 =
        // 28. Point size has its own entry and adds nothing.
        uint32_t stride;
        uint32_t storage_count;
    };
    const row rows[] = {
        { "no flags, no units", { 0, 0 }, { { 2, 1, 0xdf000, 0 } }, 8, 2 },
        { "two colours and units 0 and 3",
          { 0x100, 0x9 },
          { { 3, 1, 0xdf000, 0 }, { 4, 1, 0xdf000, 8 }, { 5, 1, 0xbf000, 16 }, { 8, 1, 0xbf000, 32 } },
          48,
          2 },
        { "fog and clip distance with unit 0",
          { 0x6000, 0x1 },
          { { 2, 1, 0xdf000, 0 }, { 5, 1, 0xbf000, 8 }, { 1, 1, 0xc7000, 24 }, { 0, 1, 0xc7000, 26 } },
          28,
          2 },
        { "point size", { 0x1000, 0 }, { { 2, 1, 0xdf000, 0 }, { 14, 2, 0xc7000, 0 } }, 8, 3 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        link_fixed_varying_slots t;
        ASSERT_EQ(link_fixed_varying_slots_build(ctx, &t, r.key), 0);
        ASSERT_EQ(t.count, 17u);
        // Starts with the word for an absent varying everywhere; location 13, the position, and
        // the row's own locations then overwrite it, so the fill must come first.
        std::vector<uint64_t> expected(17, link_remap_word(1, 0x5f0e7, 0));
        expected[13] = link_remap_word(0, 0x5e000, 0);
        for (const loc &l : r.present)
            expected[l.location] = link_remap_word(l.index, l.format, l.offset);
        for (uint32_t i = 0; i < 17; ++i)
            EXPECT_EQ(t.words[i], expected[i]) << "location " << i;
        // Must hold before storage[2] is read below, which is expected just for the point size
        // key.
        ASSERT_EQ(t.storage_count, r.storage_count);
        EXPECT_EQ(t.storage[0].kind, 0u);
        EXPECT_EQ(t.storage[0].stride, 16u);
        EXPECT_EQ(t.storage[1].kind, 2u);
        EXPECT_EQ(t.storage[1].stride, r.stride);
        if (r.storage_count == 3) {
            EXPECT_EQ(t.storage[2].kind, 1u);
            EXPECT_EQ(t.storage[2].stride, 2u);
        }
        // The release takes a void ** and clears what it points to, here the local copy. t.words
        // keeps its old value and must not be used afterwards.
        void *words = t.words;
        link_owned_buffer_release(&words);
        EXPECT_EQ(words, nullptr);
    }
    const link_books before = link_books_of(ctx);
    // With its first allocation failing, the build must return 2, leave words null and change no
    // books.
    linkp_fail_alloc = 1;
    link_fixed_varying_slots t;
    EXPECT_EQ(link_fixed_varying_slots_build(ctx, &t, { 0, 0 }), 2);
    linkp_fail_alloc = 0;
    EXPECT_EQ(t.words, nullptr);
    EXPECT_TRUE(link_books_of(ctx) == before);
}

TEST_F(link_fixed_test, sampler_uniforms_of_the_texture_units)
{
    link_location_entry *records;
    link_sampler_record *entries;
    ASSERT_EQ(link_fixed_sampler_uniforms_create(ctx, &records, &entries), 0);
    // Each of the 8 units has one record pointing at two of the 16 entries: vertex in 0-7,
    // fragment in 8-15. Unit 3 uses entries 3 and 11, both with slot 3.
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(records[i].location, (int32_t)i);
        EXPECT_EQ(records[i].entry_kind, (uint32_t)LINK_ENTRY_SAMPLER);
        // Bit 1 stands for the vertex stage and bit 5 for the fragment stage; a program with just
        // a fragment stage has mask 0x20.
        EXPECT_EQ(records[i].stage_mask, 0x22u);
        EXPECT_EQ(records[i].stage_records[LINK_SLOT_VERTEX], &entries[i]);
        EXPECT_EQ(records[i].stage_records[LINK_SLOT_FRAGMENT], &entries[8 + i]);
        EXPECT_EQ(entries[i].slot, i);
        EXPECT_EQ(entries[8 + i].slot, i);
    }
    link_owned_buffer_release(reinterpret_cast<void **>(&records));
    link_owned_buffer_release(reinterpret_cast<void **>(&entries));
    const link_books before = link_books_of(ctx);
    // There are two buffers to allocate. When the second fails, the first has to be given back,
    // which the comparison of the books catches.
    for (int n = 1; n <= 2; ++n) {
        linkp_fail_alloc = n;
        EXPECT_EQ(link_fixed_sampler_uniforms_create(ctx, &records, &entries), 2);
        linkp_fail_alloc = 0;
        EXPECT_EQ(records, nullptr);
        EXPECT_EQ(entries, nullptr);
        EXPECT_TRUE(link_books_of(ctx) == before);
    }
}

TEST_F(link_fixed_test, programs_assemble_from_the_template)
{
    static link_fixed_template fixed;
    // The object is static, so a repeated run in the same process would otherwise start from the
    // previous run's contents.
    memset(&fixed, 0, sizeof(fixed));
    ASSERT_EQ(link_fixed_template_init(&fixed), &fixed);
    EXPECT_EQ(fixed.program.stage_mask, 0x22u);
    ASSERT_EQ(fixed.program.stages[LINK_SLOT_VERTEX], &fixed.stages[LINK_FIXED_VERTEX]);
    ASSERT_EQ(fixed.program.stages[LINK_SLOT_FRAGMENT], &fixed.stages[LINK_FIXED_FRAGMENT]);
    const link_stage &tv = fixed.stages[LINK_FIXED_VERTEX];
    const link_stage &tf = fixed.stages[LINK_FIXED_FRAGMENT];
    EXPECT_EQ(tv.input_slots.count, 14u);
    ASSERT_EQ(tv.uniform_buffer_count, 1u);
    EXPECT_EQ(tv.uniform_buffer_sizes[0], 3328u);
    ASSERT_EQ(tf.uniform_buffer_count, 2u);
    EXPECT_EQ(tf.uniform_buffer_sizes[1], 320u);
    EXPECT_EQ(tv.variants[0].storage_size, 2u);
    EXPECT_EQ(tf.variants[0].uniform_registers, 64u);
    EXPECT_EQ(fixed.program.fragment_varying_layout.position_location, 13);
    EXPECT_EQ(fixed.program.fragment_varying_layout.point_size_location, 14);
    // Read as 16-bit values from byte 8 on, these are 8, 8, 14 and 17, then byte 16 is 1. The
    // first eight bytes are zero because the load puts the code address there.
    const uint8_t vertex_template[17] = { 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8, 0, 14, 0, 17, 0, 1 };
    EXPECT_EQ(memcmp(fixed.descriptors.vertex, vertex_template, sizeof(vertex_template)), 0);
    EXPECT_EQ(fixed.descriptors.vertex[17], 2u);
    EXPECT_EQ(fixed.descriptors.fragment[16], 2u);
    /* The last outside release runs the empty callback: the template stays. */
    link_program_release(&fixed.program);
    link_program_release(&fixed.program);
    EXPECT_EQ(fixed.program.stages[LINK_SLOT_VERTEX], &fixed.stages[LINK_FIXED_VERTEX]);
    EXPECT_EQ(tv.uniform_buffer_sizes[0], 3328u);

    const std::vector<uint8_t> vb = vertex_bytes(), fb = fragment_bytes();
    link_stage_binary vertex, fragment;
    ASSERT_EQ(link_stage_binary_load(ctx, &vertex, &fixed.descriptors, LINK_SLOT_VERTEX, vb.data(), vb.size()), 0);
    ASSERT_EQ(link_stage_binary_load(ctx, &fragment, &fixed.descriptors, LINK_SLOT_FRAGMENT, fb.data(), fb.size()),
              0);
    link_fixed_varying_slots slots;
    // Point size plus unit 0 gives three storage entries and a stride of 8 + 16 = 24, which the
    // loop below expects to find in the assembled program.
    ASSERT_EQ(link_fixed_varying_slots_build(ctx, &slots, { 0x1000, 0x1 }), 0);

    link_fixed_program out;
    // Fills the target with a non-zero pattern, so a checked field that assembly fails to write
    // doesn't pass by being zero.
    memset(&out, 0xcd, sizeof(out));
    link_fixed_program_assemble(&fixed, &out, &fragment, &vertex, &slots);
    EXPECT_EQ(out.program.stage_mask, 0x22u);
    EXPECT_EQ(out.program.fragment_outputs.write_mask, 0xfu);
    // The order must match LINK_FIXED_VERTEX and LINK_FIXED_FRAGMENT, as the same index also picks
    // out.stages and out.variants.
    const link_stage_binary *records[2] = { &vertex, &fragment };
    for (uint32_t which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        const link_stage *s = out.program.stages[which == LINK_FIXED_VERTEX ? LINK_SLOT_VERTEX : LINK_SLOT_FRAGMENT];
        // The stage pointers must lead into out itself, not into the template. A plain byte copy
        // of an assembled program would therefore still point into the source object.
        ASSERT_EQ(s, &out.stages[which]);
        ASSERT_EQ(s->entry_count, 1u);
        EXPECT_EQ(s->entries[0].variant, &out.variants[which]);
        EXPECT_EQ(s->entries[0].block->cpu, records[which]->block.cpu);
        // The variant is a mix: code address and storage size come from the loaded binary, the
        // uniform registers from the template.
        EXPECT_EQ(s->variants[0].code_address, records[which]->variant.code_address);
        EXPECT_EQ(s->variants[0].storage_size, records[which]->variant.storage_size);
        EXPECT_EQ(s->variants[0].uniform_registers, 64u) << "the template's budget";
        EXPECT_EQ(s->varying_slots.count, 17u);
        // Pointer equality: the program borrows the slot words instead of copying them, so the
        // buffer has to outlive its use.
        EXPECT_EQ(s->varying_slots.words, slots.words);
        ASSERT_EQ(s->varying_slots.storage, &out.storage);
        EXPECT_EQ(out.storage.count, 3u);
        EXPECT_EQ(out.storage.entries[1].stride, 24u);
        EXPECT_EQ(link_stage_select_variant(s, 0, 0), &s->entries[0]);
    }
    EXPECT_EQ(out.program.stages[LINK_SLOT_FRAGMENT]->uniform_buffer_count, 2u);

    /* A fragment stage alone, without a slot table. */
    link_fixed_program alone;
    // A null vertex binary drops that stage from both the mask and the stage table, and a null
    // slot table leaves an empty one with count 0.
    link_fixed_program_assemble(&fixed, &alone, &fragment, nullptr, nullptr);
    EXPECT_EQ(alone.program.stage_mask, 0x20u);
    EXPECT_EQ(alone.program.stages[LINK_SLOT_VERTEX], nullptr);
    EXPECT_EQ(alone.stages[LINK_FIXED_FRAGMENT].varying_slots.words, nullptr);
    EXPECT_EQ(alone.stages[LINK_FIXED_FRAGMENT].varying_slots.count, 0u);

    // Released after the last check, because both stages of out still refer to these words and to
    // the blocks of the two binaries.
    void *words = slots.words;
    link_owned_buffer_release(&words);
    link_stage_binary_free(&vertex);
    link_stage_binary_free(&fragment);
}

} // namespace
