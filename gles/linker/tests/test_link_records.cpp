/* Per-stage location records of linked fixture programs: matrices with
 * padding, structure members, sampler arrays, a varying's two stage
 * locations and register-mapped ranges. */
#include <vector>

#include "gles/linker/tests/link_program_fixture.h"

namespace {

// Builds small vertex and fragment programs in memory, links them and compares the resulting
// location maps with hand-computed values. Two tests start from a shared pair of roots, while the
// uniform block test describes its own; all of them edit the generated symbols or relocations in
// place before linking, because the link reads them from there. After that, lookups go from a
// symbol's name to its assigned location, then to the map entry and its per-stage record.
const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;
const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;

// The type is returned by value, but its description lives in the arena, so the result is usable
// for as long as the arena is. The 16-byte stride is the same for every size, so a float made here
// has the stride of a vec4.
cmpbe_chunk_TYPE vec_type(qcf2fx::arena &a, uint8_t size)
{
    cmpbe_chunk_TYPE t = {};
    t.tpge = a.make<cmpbe_chunk_TPGE>();
    t.tpge->scalar_type = FLOAT;
    t.tpge->vector_size = size;
    t.tpge->scalar_size = 2;
    t.tpge->precision = cmpbe_chunk_TPGE_precision_HIGHP;
    t.tpge->stride = 16;
    return t;
}

} // namespace

class link_records_test : public link_program_test {
protected:
    // Both roots are set by build() or by the test itself and must be in place before link_built()
    // hands them to the linker.
    cmpbe_chunk_QCF2 *vertex = nullptr;
    cmpbe_chunk_QCF2 *fragment = nullptr;

    void build()
    {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 } };
        v.varyings = { { "v_color", FLOAT, 4 } };
        // u_pair is declared as a plain vec4 in both stages so that each symbol table has an entry
        // for it; the loop below then swaps in the structure type.
        v.uniforms = { { "u_normal", FLOAT, 3, 3 }, { "u_pair", FLOAT, 4 } };
        v.core = KQ4;
        qcf2fx::fragment_desc f;
        f.varyings = { { "v_color", FLOAT, 4 } };
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        f.uniforms = { { "u_gain", FLOAT, 1 }, { "u_pair", FLOAT, 4 } };
        f.samplers = { { "s_layers", 3, 0 } };
        f.core = KQ4;
        vertex = qcf2fx::vertex(fixtures, v);
        fragment = qcf2fx::fragment(fixtures, f);

        /* struct { vec4 x; float y; } u_pair, y at byte 16. */
        for (cmpbe_chunk_QCF2 *root : { vertex, fragment }) {
            // The vertex root keeps its common tables under cver and the fragment root under cfra,
            // so the right branch has to be picked before any symbol is looked up.
            cmpbe_chunk_CMMN &c = root == vertex ? root->cver->cmmn : root->cfra->cmmn;
            cmpbe_chunk_SYMB *pair = symb(c.suni, "u_pair");
            // Each stage gets its own copy of the structure description with the same members and
            // offsets, so the two declarations of u_pair agree.
            cmpbe_chunk_TPST *st = fixtures.make<cmpbe_chunk_TPST>();
            st->stride = 32;
            st->nof_members = 2;
            st->type_name = fixtures.stri("Pair");
            st->tpse = fixtures.make<cmpbe_chunk_TPSE>(2);
            st->tpse[0].name = fixtures.stri("x");
            st->tpse[0].offset = 0;
            st->tpse[0].type = vec_type(fixtures, 4);
            st->tpse[1].name = fixtures.stri("y");
            st->tpse[1].offset = 16;
            st->tpse[1].type = vec_type(fixtures, 1);
            // Clearing the whole type first drops the vec4 description, so that the structure is
            // the one description left in it.
            pair->type = cmpbe_chunk_TYPE{};
            pair->type.tpst = st;
            // A non-zero base lets the test tell absolute from relative offsets: y lies at 256 +
            // 16 = 272 in the stage and at 16 within the structure.
            pair->address = 256;
        }
        /* sampler2D s_layers[2] at slot 5. */
        arrayed(symb(fragment->cfra->cmmn.ssmp, "s_layers"), 2, 5);
        /* v_color is stage location 3 in the vertex, 1 in the fragment stage. */
        symb(vertex->cver->cmmn.sout, "v_color")->address = 3;
        symb(fragment->cfra->cmmn.sinp, "v_color")->address = 1;
    }
    void link_built()
    {
        put(LINK_SLOT_VERTEX, vertex);
        put(LINK_SLOT_FRAGMENT, fragment);
        // ASSERT_EQ can be used here because the helper returns void; the linker's text is printed
        // when the link fails.
        ASSERT_EQ(link(true), 0) << text();
    }
    // Consecutive locations are consecutive entries, so k steps through a uniform's leaves: for
    // u_pair, 0 is x and 1 is y.
    const link_location_entry &uniform_entry(const char *name, uint32_t k = 0)
    {
        const link_symbol *s = find(program->uniforms, name);
        EXPECT_NE(s, nullptr) << name;
        return program->locations.uniforms.entries[s->assigned_location + k];
    }
    // The cast fits entries of the uniform map; sampler, varying and block entries are read
    // through the accessor functions instead.
    static const link_uniform_record *record(const link_location_entry &e, uint32_t stage)
    {
        return static_cast<const link_uniform_record *>(e.stage_records[stage]);
    }
};

TEST_F(link_records_test, matrices_structures_samplers_and_varyings)
{
    build();
    link_built();

    /* mat3 of 32-bit floats, 16 bytes between columns. */
    const link_location_entry &normal = uniform_entry("u_normal");
    const link_uniform_record *m = record(normal, LINK_SLOT_VERTEX);
    ASSERT_NE(m, nullptr);
    // The last column carries no trailing padding: two strides of 16 bytes plus 12 bytes of data
    // make 44, not 48.
    EXPECT_EQ(m->size, 44u);
    EXPECT_EQ(m->type, 35u);
    // A column holds 12 bytes of data in a 16-byte stride, which is why the record counts as
    // padded and the entry as not tight.
    EXPECT_EQ(m->padded, 1);
    EXPECT_EQ(normal.tight, 0);

    /* The structure's members: two records in each stage. */
    for (uint32_t k = 0; k < 2; ++k) {
        const link_location_entry &member = uniform_entry("u_pair", k);
        // Both stages declare u_pair, so both bits are set; a fragment-only entry has 0x20, as the
        // uniform block test shows, which leaves 0x02 for the vertex stage.
        EXPECT_EQ(member.stage_mask, 0x22);
        const link_uniform_record *r = record(member, LINK_SLOT_FRAGMENT);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->offset, 256u + 16u * k);
        EXPECT_EQ(r->relative_offset, 16u * k);
        // Neither member is an array, so no elements follow the one at this location.
        EXPECT_EQ(r->elements_left, 0u);
        EXPECT_EQ(r->type, k == 0 ? 7u : 4u);
    }

    /* The sampler array's slots. */
    const link_symbol *layers = find(program->samplers, "s_layers");
    ASSERT_NE(layers, nullptr);
    const link_location_map &samplers = program->locations.samplers;
    ASSERT_GE(samplers.count, 2u);
    for (uint32_t k = 0; k < 2; ++k) {
        const link_location_entry &e = samplers.entries[layers->assigned_location + k];
        // The stage value is the slot and the location is the element's index: element 1 has
        // location 1 and slot 6. The vertex stage does not declare the sampler and gives -1.
        EXPECT_EQ(link_location_entry_value(&e, LINK_SLOT_FRAGMENT), 5 + k);
        EXPECT_EQ(link_location_entry_value(&e, LINK_SLOT_VERTEX), -1);
        EXPECT_EQ(e.location, (int32_t)k);
    }
    // The size is the highest slot used plus one, so slots 5 and 6 give 7 even though 0 to 4 are
    // unused.
    EXPECT_EQ(program->stages[LINK_SLOT_FRAGMENT]->table_size_a, 7u);

    /* The varying's entry keeps the consumer's stage location. */
    const link_location_map &varyings = program->locations.varyings[0];
    const link_symbol *color = program->varyings[0].symbols[0];
    const link_location_entry &v = varyings.entries[color->assigned_location];
    EXPECT_EQ(v.stage_mask, 0x22);
    EXPECT_EQ(link_location_entry_value(&v, LINK_SLOT_VERTEX), 3);
    EXPECT_EQ(link_location_entry_value(&v, LINK_SLOT_FRAGMENT), 1);
    EXPECT_EQ(v.location, 1);
}

TEST_F(link_records_test, register_mapped_ranges)
{
    /* u_gain is the fragment stage's first uniform (symbol 0, bytes 0-3),
     * u_pair symbol 1; a relocation of size 0 names nothing. */
    struct reloc {
        // A relocation covers the bytes from uni_offset up to, but not including, uni_offset +
        // size of symbol sym_idx. Offset 2 with size 2 therefore touches bytes 2 and 3 of u_gain,
        // while offset 4 touches none of them.
        uint16_t sym_idx, uni_offset, size;
    };
    // The rows place the matching relocation first, in the middle or last, so a search that stops
    // at the first entry or at another symbol's entry fails at least one of them.
    struct row {
        std::vector<reloc> relocs;
        uint8_t mapped;
    } rows[] = {
        { { { 0, 0, 4 } }, 1 },                        /* covers u_gain */
        { { { 0, 4, 4 } }, 0 },                        /* just past it */
        { { { 1, 0, 4 } }, 0 },                        /* another symbol's range */
        { { { 1, 0, 4 }, { 0, 4, 4 }, { 0, 0, 4 } }, 1 }, /* u_gain's second relocation */
        { { { 1, 0, 4 }, { 0, 2, 2 }, { 1, 8, 4 } }, 1 }, /* between the other symbol's, partly */
        { { { 0, 0, 0 }, { 1, 0, 4 } }, 0 },           /* empty, and the other symbol's */
    };
    for (const row &r : rows) {
        // Fresh roots for each row keep one row's relocations from reaching the next; the list
        // must be written after build() and before the link.
        build();
        cmpbe_chunk_EBIN &ebin = fragment->cfra->cmmn.ebin[0];
        ebin.nof_rloc = (uint32_t)r.relocs.size();
        ebin.rloc = fixtures.make<cmpbe_chunk_RLOC>(r.relocs.size());
        for (size_t i = 0; i < r.relocs.size(); ++i) {
            ebin.rloc[i].sym_idx = r.relocs[i].sym_idx;
            ebin.rloc[i].uni_offset = r.relocs[i].uni_offset;
            ebin.rloc[i].size = r.relocs[i].size;
        }
        link_built();
        const link_uniform_record *gain = record(uniform_entry("u_gain"), LINK_SLOT_FRAGMENT);
        ASSERT_NE(gain, nullptr);
        // The row number comes from the address of r, which works because r is a reference into
        // rows and not a copy.
        EXPECT_EQ(gain->register_mapped, r.mapped) << "row " << (&r - rows);
    }
}

TEST_F(link_records_test, a_uniform_block_stored_by_one_stage)
{
    qcf2fx::vertex_desc v;
    v.attributes = { { "a_position", FLOAT, 4 } };
    v.uniform_blocks = { { "Lights", "lights", 2, { { "count", FLOAT, 1 }, { "colors", FLOAT, 4, 0, 3 } } } };
    v.core = KQ4;
    qcf2fx::fragment_desc f;
    f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
    f.core = KQ4;
    vertex = qcf2fx::vertex(fixtures, v);
    fragment = qcf2fx::fragment(fixtures, f);
    /* The fragment stage declares the same block at buffer 3 and stores
     * it; the vertex stage declares it without storage. */
    cmpbe_chunk_SSYM &vertex_uniforms = vertex->cver->cmmn.suni;
    cmpbe_chunk_SYMB *block = symb(vertex_uniforms, "Lights");
    ASSERT_NE(block, nullptr);
    cmpbe_chunk_SSYM &fragment_uniforms = fragment->cfra->cmmn.suni;
    // The fragment's symbol table cannot grow in place, so a table one entry larger is filled with
    // the old symbols and the block is added at the end.
    cmpbe_chunk_SYMB *table = fixtures.make<cmpbe_chunk_SYMB>(fragment_uniforms.count + 1);
    for (uint32_t i = 0; i < fragment_uniforms.count; ++i)
        table[i] = fragment_uniforms.symb[i];
    // The copy is shallow: both stages' symbols share the same type description, so the block's
    // layout is bound to match between them.
    table[fragment_uniforms.count] = *block;
    // The buffer number sits in the upper 16 bits, so 3 << 16 is buffer 3 at offset 0, and the
    // slot read back below is 3.
    table[fragment_uniforms.count].address = 3u << 16;
    fragment_uniforms.symb = table;
    ++fragment_uniforms.count;
    block->address = 0xffffffffu;
    link_built();

    // The two declarations of the block merge into a single program symbol.
    ASSERT_EQ(program->uniform_blocks.count, 1u);
    const link_location_record &loc = program->locations;
    ASSERT_EQ(loc.uniform_blocks.count, 1u);
    const link_location_entry &entry = loc.uniform_blocks.entries[0];
    // The mask follows storage, not declaration: the vertex stage declares the block too but gets
    // no bit, no slot and no record.
    EXPECT_EQ(entry.stage_mask, 0x20);
    EXPECT_EQ(link_location_entry_block_slot(&entry, LINK_SLOT_FRAGMENT), 3);
    EXPECT_EQ(link_location_entry_block_slot(&entry, LINK_SLOT_VERTEX), -1);
    EXPECT_EQ(loc.uniform_block_record_counts[LINK_SLOT_VERTEX], 0u);
    EXPECT_EQ(loc.uniform_block_record_counts[LINK_SLOT_FRAGMENT], 1u);
    EXPECT_EQ(program->stages[LINK_SLOT_FRAGMENT]->uniform_block_count, 1u);
}
