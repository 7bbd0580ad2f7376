/* Program instances over fixture programs linked through the driver: the
 * host-block layout, uniform stores in every stage that keeps the value
 * with the conversions, matrices, sampler units and block bindings with
 * their serials, and creation running out of memory. */
#include <string.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/tests/link_program_fixture.h"

namespace {

const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;
const uint32_t INT = cmpbe_chunk_TPGE_scalar_type_SINT;
// Used for both stages of a pair, because stages built for different cores are refused when they
// are linked together.
const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;

// Adds one instance to the program fixture. The usual path is put() for the containers, link() to
// make the program, and then the creation of an instance, whose storage the tests read directly.
class link_instance_test : public link_program_test {
protected:
    // Held by the fixture and released in TearDown(). A test that releases it earlier has to set
    // it back to null, or it would be released twice.
    link_program_instance *instance = nullptr;

    // The instance goes before the base class takes down what it was made from. A test that made
    // no instance passes null here.
    void TearDown() override
    {
        link_program_instance_release(instance);
        instance = nullptr;
        link_program_test::TearDown();
    }
    // u_tint is in both stages and so has two places to be stored, while u_mvp and u_count are in
    // the vertex stage alone. The ASSERTs leave just this helper, so a failure here does not stop
    // the calling test by itself.
    void link_pair()
    {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 } };
        v.varyings = { { "v_color", FLOAT, 4 } };
        v.uniforms = { { "u_mvp", FLOAT, 4, 4 }, { "u_tint", FLOAT, 3 }, { "u_count", INT, 1 } };
        v.uniform_blocks = { { "Lights", "lights", 2, { { "count", INT, 1 } } } };
        v.core = KQ4;
        qcf2fx::fragment_desc f;
        f.varyings = { { "v_color", FLOAT, 4 } };
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        f.uniforms = { { "u_tint", FLOAT, 3 } };
        f.samplers = { { "s_albedo", 3, 1 } };
        f.core = KQ4;
        cmpbe_chunk_QCF2 *vs = qcf2fx::vertex(fixtures, v);
        cmpbe_chunk_QCF2 *fs = qcf2fx::fragment(fixtures, f);
        put(LINK_SLOT_VERTEX, vs);
        put(LINK_SLOT_FRAGMENT, fs);
        ASSERT_EQ(link(true), 0) << text();
        ASSERT_EQ(link_program_instance_create(ctx, program, &instance), 0);
    }
    const link_location_entry *entry(uint32_t table_kind, const char *name)
    {
        link_resource_table *t = link_summary_table(program->summary, table_kind);
        // The position in the sorted-out symbol map is also the position in the location array, so
        // one index serves both. A name that is not found gives a negative index.
        const int32_t at = link_symbols_map_index(t->symbols, t->symbol_count, name);
        EXPECT_GE(at, 0) << name;
        // The sign is tested before the cast: -1 as an unsigned 64-bit number would be huge. A
        // missing name is reported by the EXPECT above and gives null, so callers check the
        // pointer before they use it.
        return at >= 0 && (uint64_t)at < t->location_count ? &t->locations[at] : nullptr;
    }
    /* Where stage `s` keeps the entry's value. */
    const uint8_t *stored(const link_location_entry *e, uint32_t s)
    {
        // The stage must keep the uniform: a stage that does not has no record to read here.
        // Callers pick a stage whose shader declares the name.
        const link_uniform_record *r = static_cast<const link_uniform_record *>(e->stage_records[s]);
        const link_stage_storage *g = instance->stage_storage[s];
        // The address is the sum of three parts. With a buffer that starts at byte 48 of the host
        // block, a record at offset 16 is found at byte 64.
        return g->host_block + g->host_buffers[r->buffer].offset + r->offset;
    }
};

// Fills in a stage by hand instead of linking one, so that the buffer sizes can be chosen freely,
// and checks how they are placed one after the other in the host block.
TEST_F(link_instance_test, host_buffers_are_laid_out_in_16_byte_units)
{
    program = link_program_create(ctx, 1u << LINK_SLOT_VERTEX);
    ASSERT_NE(program, nullptr);
    link_stage *stage = program->stages[LINK_SLOT_VERTEX];
    stage->uniform_buffer_sizes = static_cast<uint64_t *>(cmem_heap_alloc(&ctx->cpom.heap, 4 * sizeof(uint64_t)));
    ASSERT_NE(stage->uniform_buffer_sizes, nullptr);
    const uint64_t sizes[] = { 0, 32, 64, 48 };
    memcpy(stage->uniform_buffer_sizes, sizes, sizeof(sizes));
    stage->uniform_buffer_count = 4;
    // Of the four sizes the last, 48, is backed by a uniform block and not by the host, so 4 - 1 =
    // 3 host buffers remain.
    stage->uniform_block_count = 1; /* the last buffer belongs to a block */
    stage->table_size_a = 3;
    ASSERT_EQ(link_program_instance_create(ctx, program, &instance), 0);
    const link_stage_storage *g = instance->stage_storage[LINK_SLOT_VERTEX];
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(instance->stage_storage[LINK_SLOT_FRAGMENT], nullptr);
    ASSERT_EQ(g->host_buffer_count, 3u);
    const struct {
        // Units of 16 bytes: 32 and 64 bytes make 2 and 4 units, and the empty buffer still gets
        // 1. The offsets add up the units before them, 0, 16 and 16 + 32 = 48, and the end is 48 +
        // 64 = 112.
        uint32_t units, offset;
    } expected[] = { { 1, 0 }, { 2, 16 }, { 4, 48 } };
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g->host_buffers[i].index, i);
        EXPECT_EQ(g->host_buffers[i].units, expected[i].units) << i;
        EXPECT_EQ(g->host_buffers[i].offset, expected[i].offset) << i;
    }
    EXPECT_EQ(g->host_block_size, 112u);
    // The whole block has to start as zero, since a uniform that was not set yet reads as zero.
    for (uint32_t i = 0; i < g->host_block_size; ++i)
        ASSERT_EQ(g->host_block[i], 0) << i;
    EXPECT_EQ(g->sampler_count, 3u);
    ASSERT_EQ(g->block_binding_count, 1u);
    // No symbol describes the block of this handmade stage, so its buffer stays -1. In a linked
    // program the buffer is known from creation.
    EXPECT_EQ(g->block_bindings[0].buffer, -1);
    // The serial starts from a value made of the storage's own address, cut to 32 bits, so two
    // storages do not both start at zero. Tests therefore compare serials with a value read
    // earlier and not with fixed numbers.
    EXPECT_EQ(g->uniform_serial, (uint32_t)(uintptr_t)g - 0x97531u);
    EXPECT_EQ(g->storage_builtin_location, -1);

    /* A fragment stage with storage blocks but no address-table uniform. */
    link_program_instance_release(instance);
    instance = nullptr;
    link_program_release(program);
    // The old instance and program were released first, because the variable is reused for a
    // program with a single fragment stage.
    program = link_program_create(ctx, 1u << LINK_SLOT_FRAGMENT);
    ASSERT_NE(program, nullptr);
    program->stages[LINK_SLOT_FRAGMENT]->storage_block_count = 1;
    // Starts as a value that is not null, so the check for null proves that the failing call wrote
    // the pointer.
    link_program_instance *none = reinterpret_cast<link_program_instance *>(1);
    EXPECT_EQ(link_program_instance_create(ctx, program, &none), 3);
    EXPECT_EQ(none, nullptr);
}

// Converts two equal elements per row within one buffer. Source elements are 4 bytes wide; results
// are 4 or 2, so narrow results end up packed at the front.
TEST_F(link_instance_test, conversions_of_each_type)
{
    // stored_size is the width of one result and so also the distance to the second one. In the
    // rows, 0x3F801000 lies exactly halfway between the half floats 0x3C00 and 0x3C01 and goes to
    // the even one, and 0x80000000 is false as a float although its bits are not all zero.
    struct row {
        uint32_t type;
        uint32_t source;
        uint32_t stored;
        uint32_t stored_size;
    } rows[] = {
        { LINK_CONVERT_RAW, 0xDEADBEEFu, 0xDEADBEEFu, 4 },
        { LINK_CONVERT_HALF_FLOAT, 0x3F800000u, 0x3C00u, 2 },      /* 1.0 */
        { LINK_CONVERT_HALF_FLOAT, 0x3F801000u, 0x3C00u, 2 },      /* rounds to nearest even */
        { LINK_CONVERT_INT_16, 0xFFFFFFFEu, 0xFFFEu, 2 },           /* -2 */
        { LINK_CONVERT_UINT_16, 0x00012345u, 0x2345u, 2 },
        { LINK_CONVERT_INT_BOOL_16, 5, 0xFFFFu, 2 },
        { LINK_CONVERT_INT_BOOL_16, 0, 0, 2 },
        { LINK_CONVERT_FLOAT_BOOL_16, 0x3F000000u, 0xFFFFu, 2 },    /* 0.5 */
        { LINK_CONVERT_FLOAT_BOOL_16, 0x80000000u, 0, 2 },          /* -0.0 */
        { LINK_CONVERT_INT_BOOL_32, 2, 0xFFFFFFFFu, 4 },
        { LINK_CONVERT_INT_BOOL_32, 0, 0, 4 },
    };
    for (const row &r : rows) {
        /* Two elements converted in place: the second must not read the
         * first's result. */
        uint32_t buffer[2] = { r.source, r.source };
        // The 8 is the size of the source, two elements of 4 bytes. For a 16-bit type the results
        // take just the first 4 bytes.
        link_convert_elements(r.type, buffer, buffer, 8);
        // Cleared first, since a 2-byte result fills just the low half and the comparison is over
        // all 32 bits.
        uint32_t first = 0, second = 0;
        memcpy(&first, buffer, r.stored_size);
        memcpy(&second, reinterpret_cast<uint8_t *>(buffer) + r.stored_size, r.stored_size);
        EXPECT_EQ(first, r.stored) << r.type << " " << std::hex << r.source;
        EXPECT_EQ(second, r.stored) << r.type << " " << std::hex << r.source;
    }
}

// Stores through the location entry and reads the host block of each stage directly, so a value
// that reached one stage but not the other is noticed.
TEST_F(link_instance_test, uniform_values_reach_every_stage_that_keeps_them)
{
    link_pair();
    /* The fragment stage's one binary writes all of target 0. */
    EXPECT_EQ(program->fragment_outputs.rt_count, 1u);
    EXPECT_EQ(program->fragment_outputs.write_mask, 0xfu);
    // One mask per render target. Target 0 has all four channels, and the targets that no output
    // writes stay 0.
    const uint8_t masks[4] = { 0xf, 0, 0, 0 };
    EXPECT_EQ(memcmp(instance->write_masks, masks, 4), 0);
    const link_location_entry *tint = entry(LINK_TABLE_UNIFORMS, "u_tint");
    ASSERT_NE(tint, nullptr);
    EXPECT_EQ(link_program_instance_active_stage_count(tint), 2u);
    // Read before the store, because the starting value of a serial differs from run to run.
    const uint32_t before_v = instance->stage_storage[LINK_SLOT_VERTEX]->uniform_serial;
    const uint32_t before_f = instance->stage_storage[LINK_SLOT_FRAGMENT]->uniform_serial;
    const float value[3] = { 0.25f, 0.5f, 0.75f };
    // Twelve bytes are the three floats of the vec3. The store goes through the stages and returns
    // the serial of the last one that took the value, here the fragment stage.
    const uint32_t serial = link_program_instance_set_uniform(instance, tint, LINK_CONVERT_RAW, 12, value);
    EXPECT_EQ(instance->stage_storage[LINK_SLOT_VERTEX]->uniform_serial, before_v + 1);
    EXPECT_EQ(instance->stage_storage[LINK_SLOT_FRAGMENT]->uniform_serial, before_f + 1);
    EXPECT_EQ(serial, before_f + 1) << "the last stage's serial";
    EXPECT_EQ(memcmp(stored(tint, LINK_SLOT_VERTEX), value, 12), 0);
    EXPECT_EQ(memcmp(stored(tint, LINK_SLOT_FRAGMENT), value, 12), 0);
    float got = 0;
    uint32_t kind = 0, size = 0;
    // Asks for component 2, the third of the vec3, so 0.75 comes back together with the kind and a
    // size of 4 bytes.
    ASSERT_EQ(link_program_instance_get_uniform(instance, tint, 2, &got, &kind, &size), 1);
    EXPECT_EQ(got, 0.75f);
    EXPECT_EQ(kind, (uint32_t)LINK_TYPE_FLOAT);
    EXPECT_EQ(size, 4u);

    /* A half-precision store writes 2 bytes per element. */
    const uint32_t stamp = instance->stage_storage[LINK_SLOT_VERTEX]->uniform_serial;
    link_program_instance_set_uniform(instance, tint, LINK_CONVERT_HALF_FLOAT, 12, value);
    // 0.25, 0.5 and 0.75 as half floats. The store is still given 12, the size of the source, and
    // leaves 6 bytes behind.
    const uint16_t halves[3] = { 0x3400, 0x3800, 0x3A00 };
    EXPECT_EQ(memcmp(stored(tint, LINK_SLOT_FRAGMENT), halves, 6), 0);
    EXPECT_EQ(instance->stage_storage[LINK_SLOT_VERTEX]->uniform_serial, stamp + 1)
        << "every store counts, changed or not";

    /* A column-major mat4: four columns at the major stride. */
    const link_location_entry *mvp = entry(LINK_TABLE_UNIFORMS, "u_mvp");
    // Stored in one stage, as the fragment shader does not declare it, so the count is 1 where
    // u_tint has 2.
    ASSERT_NE(mvp, nullptr);
    EXPECT_EQ(link_program_instance_active_stage_count(mvp), 1u);
    const link_symbol *leaf = static_cast<const link_uniform_record *>(mvp->stage_records[LINK_SLOT_VERTEX])->symbol;
    ASSERT_EQ(leaf->kind, (uint32_t)LINK_TYPE_MATRIX);
    float m[16];
    // Sixteen different values, so that a swapped row and column or a column in the wrong place
    // cannot go unnoticed.
    for (int i = 0; i < 16; ++i)
        m[i] = (float)i;
    // The size is given as 0 and still all four columns arrive: for a matrix the extent comes from
    // its symbol and not from this argument.
    link_program_instance_set_uniform(instance, mvp, LINK_CONVERT_RAW, 0, m);
    const uint8_t *at = stored(mvp, LINK_SLOT_VERTEX);
    // Column c starts at c * major_stride in the host block and at element 4 * c of the source,
    // and is 16 bytes long.
    for (uint32_t c = 0; c < 4; ++c)
        EXPECT_EQ(memcmp(at + c * leaf->matrix.major_stride, m + 4 * c, 16), 0) << c;
}

// Units and block bindings are compared with what is there before they are stored, unlike uniform
// values, where a store raises the serial in any case.
TEST_F(link_instance_test, sampler_units_and_block_bindings_count_only_changes)
{
    link_pair();
    const link_location_entry *albedo = entry(LINK_TABLE_SAMPLERS, "s_albedo");
    ASSERT_NE(albedo, nullptr);
    const link_stage_storage *fragment = instance->stage_storage[LINK_SLOT_FRAGMENT];
    const uint32_t samplers = fragment->sampler_serial;
    // The unit starts at 0 and not at the 3 given in the sampler's description, which is why
    // setting 0 next is no change.
    EXPECT_EQ(link_program_instance_get_sampler_unit(instance, albedo), 0u);
    link_program_instance_set_uniform_int(instance, albedo, 0);
    EXPECT_EQ(fragment->sampler_serial, samplers) << "the same unit changes nothing";
    link_program_instance_set_uniform_int(instance, albedo, 5);
    EXPECT_EQ(fragment->sampler_serial, samplers + 1);
    EXPECT_EQ(link_program_instance_get_sampler_unit(instance, albedo), 5u);

    const link_location_entry *lights = entry(LINK_TABLE_UNIFORM_BLOCKS, "Lights");
    ASSERT_NE(lights, nullptr);
    const link_stage_storage *vertex = instance->stage_storage[LINK_SLOT_VERTEX];
    ASSERT_EQ(vertex->block_binding_count, 1u);
    // The slot in the record names the buffer that the block reads; the binding that the
    // application changes is kept apart from it.
    const link_block_record *r = static_cast<const link_block_record *>(lights->stage_records[LINK_SLOT_VERTEX]);
    EXPECT_EQ(vertex->block_bindings[0].buffer, r->slot) << "the block's buffer is known from creation";
    const uint32_t uniforms = vertex->uniform_serial;
    // Bindings start at 0 as well, although Lights is described with 2, so this call leaves the
    // serial alone.
    link_program_instance_set_block_binding(instance, lights, 0);
    EXPECT_EQ(vertex->uniform_serial, uniforms);
    link_program_instance_set_block_binding(instance, lights, 3);
    EXPECT_EQ(vertex->block_bindings[0].binding, 3u);
    // A new block binding counts as a change of the uniforms; there is no serial for bindings
    // alone.
    EXPECT_EQ(vertex->uniform_serial, uniforms + 1);

    /* The vertex and fragment records read the same storage; a refresh
     * brings them the new binding and generations. */
    EXPECT_EQ(instance->stage_mask, 1u << LINK_SLOT_VERTEX | 1u << LINK_SLOT_FRAGMENT);
    const link_stage_record *v = instance->stages[LINK_SLOT_VERTEX];
    const link_stage_record *f = instance->stages[LINK_SLOT_FRAGMENT];
    ASSERT_NE(v, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(v->layout.binding_count, 1u);
    // The storage already has binding 3, but the record still shows 0: it is brought up to date by
    // the refresh and not by the setter. Code that reads records has to refresh them first.
    EXPECT_EQ(v->layout.bindings[0].binding, 0u);
    link_program_instance_refresh_stages(instance);
    EXPECT_EQ(v->layout.bindings[0].table_index, r->slot);
    EXPECT_EQ(v->layout.bindings[0].binding, 3u);
    EXPECT_EQ(v->layout.uniform_generation, vertex->uniform_serial);
    // Two counters with similar names: generation follows the sampler serial, uniform_generation
    // the uniform serial.
    EXPECT_EQ(f->layout.generation, fragment->sampler_serial);
    EXPECT_EQ(f->layout.slot_count, fragment->sampler_count);
    EXPECT_EQ(f->layout.default_storage, fragment->host_block);
}

/* A compute stage with storage blocks: the binding table, the address
 * table's map entry (an internal uniform without location) and the stage
 * record over the instance's own storage. */
class link_instance_storage_test : public link_instance_test {
protected:
    // Links a compute program with two storage blocks, with or without the uniform that holds
    // their addresses. Linking succeeds in both cases; the difference shows when an instance is
    // created.
    void link_compute(bool with_address_table)
    {
        qcf2fx::compute_desc d;
        d.x = 8;
        d.core = KQ4;
        // The bindings are 3 and 1, neither sorted nor starting at 0, so a mix-up of a block's
        // index and its binding shows. The zeros after the 4 in v make it a plain vec4.
        d.storage_buffers = { { "Weights", "weights", 3, { { "scale", FLOAT, 4 } } },
                              { "Values", "values", 1, { { "count", INT, 1 }, { "v", FLOAT, 4, 0, 0 } } } };
        // A two-element array of four ints, matching the two storage blocks. It has to be declared
        // in the shader, since creation looks it up by name and fails without it.
        if (with_address_table)
            d.uniforms.push_back({ "gl_zuno_SSBOCompute", INT, 4, 0, 2, 0, 1 });
        d.uniforms.push_back({ "u_bias", FLOAT, 1 });
        put(LINK_SLOT_COMPUTE, qcf2fx::compute(fixtures, d));
        ASSERT_EQ(link(true), 0) << text();
    }
};

// Follows the storage blocks from the stage storage into the stage record, and then checks that
// the record follows later stores after a refresh.
TEST_F(link_instance_storage_test, storage_blocks_get_their_table_and_the_stage_its_record)
{
    link_compute(true);
    ASSERT_EQ(link_program_instance_create(ctx, program, &instance), 0);
    const link_stage_storage *g = instance->stage_storage[LINK_SLOT_COMPUTE];
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->storage_binding_count, 2u);
    uint32_t bindings = 0;
    for (uint32_t i = 0; i < 2; ++i) {
        const link_storage_binding &b = g->storage_bindings[i];
        // Collects the bindings in a bit mask, so the test does not depend on the order in which
        // the blocks are listed. Bindings 1 and 3 give 0x0A.
        bindings |= 1u << b.binding;
        EXPECT_LT(b.index, 2u);
        // Weights is one vec4 and so 16 bytes. In Values the int takes the start and the vec4
        // follows at 16, which makes 32.
        EXPECT_EQ(b.size, b.binding == 3 ? 16u : 32u) << b.binding; /* std430: the vec4 at 16 */
        EXPECT_EQ(b.stride, 0u) << "no unsized array";
    }
    EXPECT_EQ(bindings, 1u << 1 | 1u << 3);
    ASSERT_GE(g->storage_builtin_location, 0);
    const link_location_entry *table = entry(LINK_TABLE_UNIFORMS, "gl_zuno_SSBOCompute");
    // The builtin location is an index into the location array of the uniform table, so it must
    // lead to the same entry as the search by name.
    EXPECT_EQ(table, &link_summary_table(program->summary, LINK_TABLE_UNIFORMS)->locations[g->storage_builtin_location]);
    EXPECT_EQ(g->atomic_builtin_location, -1);

    EXPECT_EQ(instance->stage_mask, 1u << LINK_SLOT_COMPUTE);
    const link_stage_record *rec = instance->stages[LINK_SLOT_COMPUTE];
    ASSERT_NE(rec, nullptr);
    // Starts at 1 because the compute stage is slot 0; the other slots have no record.
    for (uint32_t s = 1; s < LINK_SLOT_COUNT; ++s)
        EXPECT_EQ(instance->stages[s], nullptr) << s;
    const link_resource_layout &l = rec->layout;
    // The record points at the instance's host block and does not copy it, so stored values are
    // visible through the record at once; it is the counters that wait for a refresh.
    EXPECT_EQ(l.default_storage, g->host_block);
    EXPECT_EQ(l.default_size, g->host_block_size);
    EXPECT_EQ(l.uniform_entry_count, g->host_buffer_count);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(l.builtins), g->host_block);
    ASSERT_EQ(l.storage_count, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(l.storage[i].slot, g->storage_bindings[i].binding);
        // The block's index selects its element in the address table, while the slot is the
        // binding the application uses.
        EXPECT_EQ(l.storage[i].builtin_index, (int32_t)g->storage_bindings[i].index);
    }
    /* The address table's words are those of its uniform in the host block. */
    const link_uniform_record *r = static_cast<const link_uniform_record *>(table->stage_records[LINK_SLOT_COMPUTE]);
    // The base counts 8-byte words, so it is multiplied by 8 to compare it with the byte offset of
    // the uniform in the host block.
    EXPECT_EQ((uint32_t)l.storage_builtin_base * 8u, g->host_buffers[r->buffer].offset + r->offset);
    ASSERT_EQ(rec->variants.count, 1u);
    const link_variant &v = rec->variants.variants[0];
    EXPECT_EQ(v.shader, program->stages[LINK_SLOT_COMPUTE]->entries[0].block->cpu);
    // The local size is 8 in x, and the other two directions are left at their defaults, so the
    // product stays 8.
    EXPECT_EQ(v.sizes[2], 8u) << "the work-group's invocations";
    EXPECT_EQ(link_variant_table_find(&rec->variants, 0, 0x1FFFFFFu), &v);

    /* Values stored through the instance move the record's generations on
     * the next refresh. */
    link_program_instance_refresh_stages(instance);
    // l is a reference into the record, so reading it again after a refresh gives the new value;
    // this copy keeps the old one.
    const uint32_t generation = l.uniform_generation;
    const float bias = 0.5f;
    link_program_instance_set_uniform(instance, entry(LINK_TABLE_UNIFORMS, "u_bias"), LINK_CONVERT_RAW, 4, &bias);
    EXPECT_EQ(l.uniform_generation, generation);
    link_program_instance_refresh_stages(instance);
    EXPECT_EQ(l.uniform_generation, g->uniform_serial);
    // Makes sure that the store moved the serial at all; without it the equality above would also
    // hold if nothing had happened.
    EXPECT_NE(l.uniform_generation, generation);
}

// The counterpart of the test before: the program links, but creation refuses it with status 3 and
// writes null.
TEST_F(link_instance_storage_test, storage_blocks_without_their_address_table_fail)
{
    link_compute(false);
    link_program_instance *none = reinterpret_cast<link_program_instance *>(1);
    EXPECT_EQ(link_program_instance_create(ctx, program, &none), 3);
    EXPECT_EQ(none, nullptr);
}

// Creates the instance over and over while failing the first allocation, then the second and so
// on, until one attempt gets through. After each failure the context must own exactly what it
// owned before.
TEST_F(link_instance_test, a_failed_allocation_at_any_step_leaves_nothing_behind)
{
    link_pair();
    link_program_instance_release(instance);
    instance = nullptr;
    // Freed blocks may wait in this thread's cache. They are flushed before each look at the
    // books, or they would show as a difference that is no leak.
    cmem_heap_flush_thread_cache(&ctx->cpom.heap);
    const link_books books = link_books_of(ctx);
    int failures = 0;
    // Step n lets n - 1 allocations pass and fails the next. The loop ends by itself once n is
    // larger than the number of allocations creation makes; the 1000 is a bound in case that does
    // not happen.
    for (int n = 1; n < 1000; ++n) {
        linkp_fail_alloc = n;
        const int status = link_program_instance_create(ctx, program, &instance);
        // Turned off before anything is checked, so that neither the checks nor the cleanup run
        // into the failure.
        linkp_fail_alloc = 0;
        // The instance that was created here stays in the fixture and is released by TearDown().
        if (status == 0)
            break;
        ++failures;
        EXPECT_EQ(status, 2);
        EXPECT_EQ(instance, nullptr);
        cmem_heap_flush_thread_cache(&ctx->cpom.heap);
        EXPECT_TRUE(link_books_of(ctx) == books) << "allocation " << n;
    }
    // Proves that the loop did fail several allocations; if the counter had no effect, the first
    // attempt would succeed and nothing would have been tested.
    EXPECT_GT(failures, 4);
}

} // namespace

/* Instances of one program released on threads other than their
 * creator's, while those threads create and release instances of their
 * own: every reference and every byte comes back, and the program lives
 * on until its last holder lets go. */
TEST_F(link_instance_test, instances_released_on_other_threads_give_everything_back)
{
    link_pair();
    link_program_instance_release(instance);
    instance = nullptr;
    cmem_heap_flush_thread_cache(&ctx->cpom.heap);
    // Taken with no instance alive and the cache flushed, so it is the level that the bytes have
    // to return to.
    const link_books books = link_books_of(ctx);
    constexpr int threads = 4, per_thread = 25;
    // 100 instances made on this thread. Worker t releases those from t * 25 up to t * 25 + 24, so
    // no two threads touch the same element.
    std::vector<link_program_instance *> made(threads * per_thread);
    for (link_program_instance *&i : made)
        ASSERT_EQ(link_program_instance_create(ctx, program, &i), 0);
    /* A second reference held by the creator and dropped first. */
    link_program_instance_retain(made[0]);
    // Drops the extra reference and not the instance: the reference from creation remains, and the
    // first worker releases it.
    link_program_instance_release(made[0]);
    // Counted in an atomic because the workers share it; the check itself is made on the main
    // thread after the join.
    std::atomic<int> failures{ 0 };
    std::vector<std::thread> workers;
    // t is captured by value, because the loop variable goes on changing while the worker runs.
    // The rest is taken by reference and outlives the threads, which are joined below.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int k = 0; k < per_thread; ++k) {
                link_program_instance_release(made[t * per_thread + k]);
                link_program_instance *own = nullptr;
                if (link_program_instance_create(ctx, program, &own) != 0)
                    ++failures;
                // Also reached when creation failed, with own still null.
                link_program_instance_release(own);
            }
            // A thread can flush just its own cache, so each worker does this before it ends;
            // otherwise the blocks it freed would still count as in use.
            cmem_heap_flush_thread_cache(&ctx->cpom.heap);
        });
    // The counter and the books are read after all the workers have ended.
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    cmem_heap_flush_thread_cache(&ctx->cpom.heap);
    /* The heap keeps the blocks it grew by; the bytes in use come back. */
    const link_books after = link_books_of(ctx);
    // Compares the bytes per channel and not the whole books, in contrast to the allocation test,
    // because the heap may have grown here.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(after.channel_bytes[c], books.channel_bytes[c]) << "channel " << c;
    /* The program is still whole: a new instance stores into it. */
    ASSERT_EQ(link_program_instance_create(ctx, program, &instance), 0);
    const float tint[3] = { 1, 2, 3 };
    const link_location_entry *e = entry(LINK_TABLE_UNIFORMS, "u_tint");
    ASSERT_NE(e, nullptr);
    link_program_instance_set_uniform(instance, e, LINK_CONVERT_RAW, sizeof(tint), tint);
    EXPECT_EQ(memcmp(stored(e, LINK_SLOT_FRAGMENT), tint, sizeof(tint)), 0);
}

/* A store with more elements than the array has left ends at the array's
 * end: the uniform after it keeps its value. */
TEST_F(link_instance_test, stores_past_the_end_of_an_array_are_cut_there)
{
    qcf2fx::vertex_desc v;
    v.attributes = { { "a_position", FLOAT, 4 } };
    // u_after is the witness for writes that run past the three elements of u_weights.
    v.uniforms = { { "u_weights", FLOAT, 1, 0, 3 }, { "u_after", FLOAT, 4 } };
    v.core = KQ4;
    qcf2fx::fragment_desc f;
    f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
    f.core = KQ4;
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, v));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, f));
    ASSERT_EQ(link(true), 0) << text();
    ASSERT_EQ(link_program_instance_create(ctx, program, &instance), 0);
    const link_location_entry *weights = entry(LINK_TABLE_UNIFORMS, "u_weights");
    const link_location_entry *after = entry(LINK_TABLE_UNIFORMS, "u_after");
    ASSERT_TRUE(weights && after);
    const uint32_t canary[4] = { 0xC0DEC0DEu, 0xC0DEC0DEu, 0xC0DEC0DEu, 0xC0DEC0DEu };
    // Stored before the long writes, so that any change to these 16 bytes comes from them.
    link_program_instance_set_uniform(instance, after, LINK_CONVERT_RAW, 16, canary);

    const float many[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    for (uint32_t type : { (uint32_t)LINK_CONVERT_RAW, (uint32_t)LINK_CONVERT_INT_BOOL_32 }) {
        // The elements of an array have consecutive entries, so weights + 1 is element 1. Two
        // elements are left there and eight are offered. It is tried with plain and with converted
        // values, since both have to stop at the same place.
        link_program_instance_set_uniform(instance, weights + 1, type, sizeof(many), many);
        EXPECT_EQ(memcmp(stored(after, LINK_SLOT_VERTEX), canary, 16), 0) << type;
    }
    link_program_instance_set_uniform(instance, weights, LINK_CONVERT_RAW, sizeof(many), many);
    EXPECT_EQ(memcmp(stored(after, LINK_SLOT_VERTEX), canary, 16), 0);
    // From element 0 the first three of the eight values fit, so 1, 2 and 3 are read back through
    // the entries of the single elements.
    for (uint32_t k = 0; k < 3; ++k) {
        float got = 0;
        uint32_t kind = 0, size = 0;
        ASSERT_EQ(link_program_instance_get_uniform(instance, weights + k, 0, &got, &kind, &size), 1);
        EXPECT_EQ(got, many[k]) << "element " << k << " of a store from element 0";
    }
}

/* Stage pipelines join only where stages of different programs meet: one
 * non-separable program keeps its own tables, separable vertex and
 * fragment programs get tables built for slots 1 and 5, a compute program
 * joins nothing. */
TEST_F(link_instance_test, pipelines_lay_out_only_the_boundaries_between_programs)
{
    // Builds the array with one source per slot; slots that are not listed stay null and have no
    // stage in the pipeline.
    const auto join = [&](std::initializer_list<std::pair<uint32_t, link_program_instance *>> slots,
                          link_program_instance **out) {
        link_program_instance *sources[LINK_SLOT_COUNT] = {};
        for (const auto &s : slots)
            sources[s.first] = s.second;
        return link_pipeline_create(ctx, sources, out);
    };
    const uint32_t V = LINK_SLOT_VERTEX, F = LINK_SLOT_FRAGMENT;
    link_pair();
    link_program_instance *whole = nullptr;
    ASSERT_EQ(join({ { V, instance }, { F, instance } }, &whole), 0);
    EXPECT_EQ(whole->stage_mask, (1u << V) | (1u << F));
    // Equal addresses, not equal contents: both slots come from the same instance, so the pipeline
    // takes over its tables.
    EXPECT_EQ(whole->stages[V]->output_buffers, instance->stages[V]->output_buffers) << "no table built";
    EXPECT_EQ(whole->stages[F]->consumer_varyings, instance->stages[F]->consumer_varyings);
    link_program_instance_release(whole);

    /* The same stages as two programs. */
    qcf2fx::vertex_desc v;
    v.attributes = { { "a_position", FLOAT, 4 } };
    v.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
    v.core = KQ4;
    qcf2fx::fragment_desc f;
    f.varyings = v.varyings;
    f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
    f.core = KQ4;
    /* What one program of both stages lays out is what the join gives. */
    link_program_instance *together = nullptr;
    // A single program of both stages is made first as the reference that the joined pipeline is
    // compared with.
    put(V, qcf2fx::vertex(fixtures, v));
    put(F, qcf2fx::fragment(fixtures, f));
    ASSERT_EQ(link(true), 0) << text();
    ASSERT_EQ(link_program_instance_create(ctx, program, &together), 0);
    link_program_instance *halves[2] = {};
    // Clearing the bytes takes the stage out of the next link, so this program has a vertex stage
    // alone.
    bytes[F].clear();
    // Linking again replaces the fixture's program while the instance made above is still in use,
    // so the instance has to hold its own program alive.
    ASSERT_EQ(link(true), 0) << text();
    ASSERT_EQ(link_program_instance_create(ctx, program, &halves[0]), 0);
    // Now the other way round: the vertex slot is emptied and the fragment container is written
    // again, because it was cleared for the first half.
    bytes[V].clear();
    put(F, qcf2fx::fragment(fixtures, f));
    ASSERT_EQ(link(true), 0) << text();
    ASSERT_EQ(link_program_instance_create(ctx, program, &halves[1]), 0);
    link_program_instance *joined = nullptr;
    ASSERT_EQ(join({ { V, halves[0] }, { F, halves[1] } }, &joined), 0);
    EXPECT_EQ(joined->stage_mask, (1u << V) | (1u << F));
    // The addresses must differ here: a program without the other stage cannot know how the
    // varyings meet, so the join has to build the tables.
    EXPECT_NE(joined->stages[V]->output_buffers, halves[0]->stages[V]->output_buffers) << "built for slot 1";
    EXPECT_NE(joined->stages[F]->consumer_varyings, halves[1]->stages[F]->consumer_varyings) << "built for slot 5";
    const link_stage_record &a = *joined->stages[V], &b = *together->stages[V];
    const link_stage_record &c = *joined->stages[F], &d = *together->stages[F];
    // The counts are asserted before the contents, because they give the lengths for the memcmp
    // calls below.
    ASSERT_EQ(a.producer_varying_count, b.producer_varying_count);
    ASSERT_EQ(a.output_buffer_count, b.output_buffer_count);
    ASSERT_EQ(c.consumer_varying_count, d.consumer_varying_count);
    // Two empty tables would compare equal and prove nothing.
    ASSERT_GT(c.consumer_varying_count, 0u);
    // An entry of the varying tables is 8 bytes, so the length is 8 times the count.
    EXPECT_EQ(memcmp(a.producer_varyings, b.producer_varyings, 8u * a.producer_varying_count), 0);
    EXPECT_EQ(memcmp(a.output_buffers, b.output_buffers, sizeof(*a.output_buffers) * a.output_buffer_count), 0);
    EXPECT_EQ(memcmp(c.consumer_varyings, d.consumer_varyings, 8u * c.consumer_varying_count), 0);
    EXPECT_TRUE(joined->flags & LINK_PROGRAM_RASTERISES);
    link_program_instance_release(joined);

    /* A vertex stage alone (transform feedback without rasterising). */
    ASSERT_EQ(join({ { V, halves[0] } }, &joined), 0);
    EXPECT_EQ(joined->stage_mask, 1u << V);
    // With no fragment stage there is no boundary between programs, and the vertex half's own
    // table is used as it is.
    EXPECT_EQ(joined->stages[V]->output_buffers, halves[0]->stages[V]->output_buffers);
    EXPECT_FALSE(joined->flags & LINK_PROGRAM_RASTERISES);
    link_program_instance_release(joined);
    // The halves are released after the pipelines that were made from them.
    for (link_program_instance *h : halves)
        link_program_instance_release(h);
    link_program_instance_release(together);
}

/* What a pipeline tells the draw path about its stages: the stages'
 * variant flags ORed, the fragment layout (a position placed for the
 * fragment stage), and the feature bits, which need that layout and a
 * variant for the required bits in the stage that ends the geometry. */
TEST_F(link_instance_test, pipelines_derive_their_features_from_layout_and_variants)
{
    const uint32_t V = LINK_SLOT_VERTEX, F = LINK_SLOT_FRAGMENT;
    const uint32_t TC = LINK_SLOT_TESS_CONTROL, TE = LINK_SLOT_TESS_EVALUATION, G = LINK_SLOT_GEOMETRY;
    const uint32_t CLIP = cmpbe_chunk_SYMB_semantics_CLIP_POSITION;
    /* Binary variant bits: the position program (0x100 in a vertex stage,
     * 0x400 in an evaluation stage), the attribute and varying halves (0x40
     * and 0x20 in a vertex stage). */
    const uint32_t POS = cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT;
    const uint32_t ATTR = cmpbe_chunk_FSHA_variant_IS_ATTRIBUTE_VARIANT, EPTA = cmpbe_chunk_FSHA_variant_IS_EPTA_VARIANT;
    // Each item of variants asks for one binary with those bits, 0 being the ordinary one. The
    // position output is optional, because the feature bits depend on whether there is a position
    // for the fragment stage.
    const auto vertex = [&](std::vector<uint32_t> variants, bool position) {
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 } };
        v.varyings = { { "v_color", FLOAT, 4 } };
        if (position)
            v.varyings.push_back({ "gl_Position", FLOAT, 4, 0, 0, 0, CLIP });
        v.variants = std::move(variants);
        v.core = KQ4;
        put(V, qcf2fx::vertex(fixtures, v));
    };
    const auto fragment = [&] {
        qcf2fx::fragment_desc f;
        f.varyings = { { "v_color", FLOAT, 4 } };
        f.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
        f.core = KQ4;
        put(F, qcf2fx::fragment(fixtures, f));
    };
    // The evaluation stage writes v_color again and also a position, so the fragment stage finds
    // its input whichever stage comes before it. The variants go to the evaluation stage; the
    // control stage gets none.
    const auto tessellation = [&](std::vector<uint32_t> variants) {
        qcf2fx::tess_desc tc;
        tc.inputs = { { "v_color", FLOAT, 4 } };
        tc.outputs = { { "tc_color", FLOAT, 4 } };
        tc.core = KQ4;
        qcf2fx::tess_desc te;
        te.inputs = { { "tc_color", FLOAT, 4 } };
        te.outputs = { { "v_color", FLOAT, 4 }, { "gl_Position", FLOAT, 4, 0, 0, 0, CLIP } };
        te.primitive_mode = cmpbe_chunk_MTES_primitive_mode_TRIANGLES;
        te.variants = std::move(variants);
        te.core = KQ4;
        put(TC, qcf2fx::tess_control(fixtures, tc));
        put(TE, qcf2fx::tess_evaluation(fixtures, te));
    };
    // Passes v_color through under the same name, so it can be put between the other stages and
    // the fragment stage without changing them.
    const auto geometry = [&] {
        qcf2fx::geometry_desc g;
        g.inputs = { { "v_color", FLOAT, 4 } };
        g.outputs = { { "v_color", FLOAT, 4 }, { "gl_Position", FLOAT, 4, 0, 0, 0, CLIP } };
        g.core = KQ4;
        put(G, qcf2fx::geometry(fixtures, g));
    };
    // Links what is in the slots and leaves the new instance in the fixture, where later checks
    // read it; the previous one is released first. If no instance can be made it returns 0xdead,
    // which equals none of the expected values.
    const auto features_of = [&](uint32_t *variant_flags) {
        link_program_instance_release(instance);
        instance = nullptr;
        EXPECT_EQ(link(true), 0) << text();
        if (!program || link_program_instance_create(ctx, program, &instance) != 0)
            return 0xdeadu;
        *variant_flags = instance->variant_flags_union;
        EXPECT_EQ(instance->has_fragment_layout, 1u);
        /* The position half allows the combined job, the varying
         * programs with it for requests of bit 5 (without it the job
         * would have no position to run); the evaluation stage's
         * position half (never with a geometry stage) the combined
         * tessellation job. */
        const uint32_t combined = LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT | LINK_PROGRAM_COMBINED_TESS;
        // For features 2 | 4 the combined flag alone is expected, for 2 | 4 | 8 the alternative
        // one as well, and for 2 | 8 neither, since the position half is missing.
        const bool position = instance->features & LINK_FEATURE_VERTEX_POSITION;
        EXPECT_EQ(instance->flags & combined,
                  (position ? LINK_PROGRAM_COMBINED : 0u) |
                      (position && (instance->features & LINK_FEATURE_VERTEX_VARYINGS) ? LINK_PROGRAM_COMBINED_ALT
                                                                                        : 0u) |
                      (instance->features & LINK_FEATURE_EVALUATION_POSITION ? LINK_PROGRAM_COMBINED_TESS : 0u));
        return instance->features;
    };
    // In the features column 2 stands for a position in the fragment layout, 4 for the vertex
    // position program, 8 for the varying programs and 0x10 for the evaluation position program.
    // The last column ORs the variant bits of the stages: 0x100 from the vertex stage and 0x400
    // from the evaluation stage make 0x500, and they stay in even where a later stage hides the
    // feature.
    const struct {
        const char *name;
        // The builders capture local variables, so a plain function pointer would not do. The
        // comma operator runs them one after the other within a row.
        std::function<void()> build;
        uint32_t features;
        uint32_t variant_flags;
    } rows[] = {
        { "no position for the fragment stage", [&] { vertex({ 0, POS }, false), fragment(); }, 0, 0x100 },
        { "a position only", [&] { vertex({ 0 }, true), fragment(); }, 2, 0 },
        { "the position program", [&] { vertex({ 0, POS }, true), fragment(); }, 2 | 4, 0x100 },
        { "one half of the varying programs", [&] { vertex({ 0, ATTR }, true), fragment(); }, 2, 0x40 },
        { "the varying programs", [&] { vertex({ 0, ATTR | EPTA }, true), fragment(); }, 2 | 8, 0x60 },
        { "the varying programs and the position program",
          [&] { vertex({ 0, POS, ATTR | EPTA }, true), fragment(); }, 2 | 4 | 8, 0x160 },
        { "tessellation hides the vertex stage's variants",
          [&] { vertex({ 0, POS }, true), tessellation({ 0, POS }), fragment(); }, 2 | 0x10, 0x500 },
        { "geometry hides both", [&] { vertex({ 0, POS }, true), tessellation({ 0, POS }), geometry(), fragment(); },
          2, 0x500 },
    };
    for (const auto &row : rows) {
        // A row fills just the slots it needs, so the stages of the row before must be removed, or
        // a tessellation or geometry stage would be linked in again.
        for (std::vector<uint8_t> &b : bytes)
            b.clear();
        row.build();
        uint32_t flags = 0;
        EXPECT_EQ(features_of(&flags), row.features) << row.name;
        EXPECT_EQ(flags, row.variant_flags) << row.name;
    }

    /* The same stages as separable programs: the join lays the fragment
     * inputs out itself and gets the one program's layout and bits. */
    for (std::vector<uint8_t> &b : bytes)
        b.clear();
    vertex({ 0, POS }, true);
    fragment();
    uint32_t flags = 0;
    ASSERT_EQ(features_of(&flags), 2u | 4u);
    // A copy of the layout and not a pointer, so it stays valid whatever happens to the instance
    // it came from.
    const link_fragment_varying_layout together = instance->fragment_layout;
    link_program_instance *halves[2] = {};
    bytes[F].clear();
    ASSERT_EQ(link(true), 0) << text();
    ASSERT_EQ(link_program_instance_create(ctx, program, &halves[0]), 0);
    // The binary with the position program is in this half, but the features need a position in
    // the fragment stage's layout, so none is set until the join.
    EXPECT_EQ(halves[0]->features, 0u) << "a vertex program alone places no position for a fragment stage";
    EXPECT_EQ(halves[0]->has_fragment_layout, 1u);
    bytes[V].clear();
    fragment();
    ASSERT_EQ(link(true), 0) << text();
    ASSERT_EQ(link_program_instance_create(ctx, program, &halves[1]), 0);
    EXPECT_EQ(halves[1]->has_fragment_layout, 0u) << "a fragment program alone";
    // Filled by hand, with null in the slots that have no stage.
    link_program_instance *sources[LINK_SLOT_COUNT] = {};
    sources[V] = halves[0];
    sources[F] = halves[1];
    link_program_instance *joined = nullptr;
    ASSERT_EQ(link_pipeline_create(ctx, sources, &joined), 0);
    // The same bits that the single program had: the vertex half brings the position program, and
    // the join brings the layout.
    EXPECT_EQ(joined->features, 2u | 4u);
    EXPECT_EQ(joined->flags & (LINK_PROGRAM_COMBINED | LINK_PROGRAM_COMBINED_ALT), LINK_PROGRAM_COMBINED);
    EXPECT_EQ(halves[0]->flags & LINK_PROGRAM_COMBINED, 0u) << "no fragment stage to combine with";
    EXPECT_EQ(joined->variant_flags_union, 0x100u);
    EXPECT_EQ(joined->has_fragment_layout, 1u);
    // The locations must match the single program's, although here they were worked out by the
    // join and not by the linker.
    EXPECT_EQ(joined->fragment_layout.position_location, together.position_location);
    EXPECT_EQ(joined->fragment_layout.point_size_location, together.point_size_location);
    link_program_instance_release(joined);
    for (link_program_instance *h : halves)
        link_program_instance_release(h);

    /* A compute program: no layout, no bits. */
    link_program_instance_release(instance);
    instance = nullptr;
    // The fragment container is still in its slot and must go, since the compute program is linked
    // alone.
    for (std::vector<uint8_t> &b : bytes)
        b.clear();
    qcf2fx::compute_desc c;
    c.x = 8;
    c.core = KQ4;
    put(LINK_SLOT_COMPUTE, qcf2fx::compute(fixtures, c));
    ASSERT_EQ(link(true), 0) << text();
    ASSERT_EQ(link_program_instance_create(ctx, program, &instance), 0);
    EXPECT_EQ(instance->features, 0u);
    EXPECT_EQ(instance->has_fragment_layout, 0u);
    // Without a layout the location reads -1, so a reader that looks at this field does not take
    // location 0 for a real one.
    EXPECT_EQ(instance->fragment_layout.position_location, -1);
}
