/* Fixture programs linked through the driver: the merged lists and their
 * orders, the program values taken from the stage blocks, the summary,
 * locations, per-stage records and names, the driver's own checks with
 * their messages, refused containers, and links that run out of memory. */
#include <string.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "cutils/dict/zuno_cutils_dict.h"
#include "gles/linker/tests/link_program_fixture.h"

namespace {

const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;
const uint32_t INT = cmpbe_chunk_TPGE_scalar_type_SINT;
const uint32_t KQ4 = cmpbe_chunk_VEHW_core_kq4;

// Describes a vertex stage with one block, loose uniforms and two varyings. The names v_color,
// v_uv and u_tint recur in fragment_shape, so a pair built from both has varyings to match and a
// uniform to merge. Many expected counts below are worked out from these exact lists, so a new
// entry here changes them, above all in the limit test.
qcf2fx::vertex_desc vertex_shape(uint32_t core = KQ4)
{
    qcf2fx::vertex_desc d;
    d.attributes = { { "a_position", FLOAT, 4 }, { "a_uv", FLOAT, 2 } };
    d.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
    // After the name and scalar type come the components, the columns and the array length. So 4,
    // 4 is a mat4, a lone 3 is a vec3, and 1, 0, 3 is a float[3].
    d.uniforms = { { "u_mvp", FLOAT, 4, 4 }, { "u_tint", FLOAT, 3 }, { "u_offsets", FLOAT, 1, 0, 3 } };
    d.uniform_blocks = { { "Lights", "lights", 2, { { "count", INT, 1 }, { "colors", FLOAT, 4, 0, 3 } } } };
    // This flag is what brings gl_zuno_viewport and gl_zuno_point_size into the merged uniform
    // list of the programs below.
    d.builtin_uniforms = true;
    d.core = core;
    return d;
}

// Takes in exactly what vertex_shape puts out. u_tint is declared the same way in both stages and
// must merge into one symbol, while u_gain exists only here and shows a uniform with a single
// stage.
qcf2fx::fragment_desc fragment_shape(uint32_t core = KQ4)
{
    qcf2fx::fragment_desc d;
    d.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
    d.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 } };
    d.uniforms = { { "u_tint", FLOAT, 3 }, { "u_gain", FLOAT, 1 } };
    d.samplers = { { "s_albedo", 3, 1 }, { "s_shadow", 2, 2 } };
    d.core = core;
    return d;
}

} // namespace

TEST_F(link_program_test, vertex_and_fragment_program)
{
    cmpbe_chunk_QCF2 *v = qcf2fx::vertex(fixtures, vertex_shape());
    cmpbe_chunk_QCF2 *f = qcf2fx::fragment(fixtures, fragment_shape());
    /* vec3 u_tint at buffer 2, byte 16 in both stages. */
    symb(v->cver->cmmn.suni, "u_tint")->address = 131088;
    // The address holds the buffer above the low 16 bits and the byte offset in them: 2 * 65536 +
    // 16 = 131088. The record checks further down read it back as buffer 2 and offset 16.
    symb(f->cfra->cmmn.suni, "u_tint")->address = 131088;
    put(LINK_SLOT_VERTEX, v);
    put(LINK_SLOT_FRAGMENT, f);
    ASSERT_EQ(link(true), 0) << text();
    EXPECT_EQ(text(), "");

    // The mask has one bit per stage slot, 0x02 for vertex and 0x20 for fragment, so a program of
    // both gives 0x22.
    EXPECT_EQ(program->stage_mask, 0x22);
    EXPECT_NE(program->stages[LINK_SLOT_VERTEX], nullptr);
    EXPECT_EQ(program->stages[LINK_SLOT_COMPUTE], nullptr);
    EXPECT_EQ(program->language, (uint32_t)cmpbe_chunk_VELA_lang_ESSL3);
    EXPECT_EQ(program->num_views, 1u);
    ASSERT_EQ(program->pair_count, 1u);
    EXPECT_EQ(program->varyings[0].producer, (uint32_t)LINK_SLOT_VERTEX);
    EXPECT_EQ(program->varyings[0].consumer, (uint32_t)LINK_SLOT_FRAGMENT);
    EXPECT_EQ(program->varyings[0].count, 2u);

    /* Active uniforms first, the driver's own last; one entry per name. */
    EXPECT_EQ(names(program->uniforms), (std::vector<std::string>{ "u_mvp", "u_tint", "u_offsets", "u_gain",
                                                                   "gl_zuno_viewport", "gl_zuno_point_size" }));
    // Only the first four names in the list are active: u_mvp, u_tint, u_offsets and u_gain. The
    // two gl_zuno names behind them are present in the list but not counted here.
    EXPECT_EQ(program->uniforms.active_count, 4u);
    const link_symbol *tint = find(program->uniforms, "u_tint");
    ASSERT_NE(tint, nullptr);
    EXPECT_EQ(tint->declared_stages, 0x22);
    EXPECT_EQ(tint->stage_location[LINK_SLOT_VERTEX], 131088);
    EXPECT_EQ(tint->stage_location[LINK_SLOT_FRAGMENT], 131088);

    /* Program inputs are the vertex inputs, outputs the fragment outputs. */
    EXPECT_EQ(names(program->inputs), (std::vector<std::string>{ "a_position", "a_uv" }));
    EXPECT_EQ(names(program->outputs), (std::vector<std::string>{ "o_color" }));
    EXPECT_EQ(program->uniform_blocks.count, 1u);
    EXPECT_EQ(program->uniform_blocks.symbols[0]->block_index, 0);
    EXPECT_EQ(program->samplers.count, 2u);

    /* Samplers take the first numbers, then the uniforms in list order. */
    const link_location_record &loc = program->locations;
    EXPECT_EQ(locations(loc.samplers, find(program->samplers, "s_albedo")), (std::vector<int32_t>{ 0 }));
    EXPECT_EQ(locations(loc.samplers, find(program->samplers, "s_shadow")), (std::vector<int32_t>{ 1 }));
    EXPECT_EQ(locations(loc.uniforms, find(program->uniforms, "u_mvp")), (std::vector<int32_t>{ 2 }));
    EXPECT_EQ(locations(loc.uniforms, tint), (std::vector<int32_t>{ 3 }));
    // An array takes one location per element and a matrix takes one in all. Samplers hold 0 and
    // 1, u_mvp 2 and u_tint 3, so the three elements get 4 to 6 and u_gain follows at 7.
    EXPECT_EQ(locations(loc.uniforms, find(program->uniforms, "u_offsets")), (std::vector<int32_t>{ 4, 5, 6 }));
    EXPECT_EQ(locations(loc.uniforms, find(program->uniforms, "u_gain")), (std::vector<int32_t>{ 7 }));
    /* Given storage but inactive: entries without a location. */
    EXPECT_EQ(locations(loc.uniforms, find(program->uniforms, "gl_zuno_viewport")), (std::vector<int32_t>{ -1, -1 }));

    /* The vec3's record in each stage, both tied to one tight entry. */
    const link_location_entry &entry = loc.uniforms.entries[tint->assigned_location];
    EXPECT_EQ(entry.stage_mask, 0x22);
    EXPECT_EQ(entry.tight, 1);
    // The stage list is compared with the shared sequence for the same mask by its pointer or
    // value, so an entry must carry the sequence that belongs to exactly its own stages.
    EXPECT_EQ(entry.stage_list, link_stage_sequence(0x22));
    for (uint32_t stage : { (uint32_t)LINK_SLOT_VERTEX, (uint32_t)LINK_SLOT_FRAGMENT }) {
        const link_uniform_record *r = static_cast<const link_uniform_record *>(entry.stage_records[stage]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, 6u);
        // Three floats of 4 bytes give 12. The vec3 is not rounded up to 16 in its record, and the
        // entry's own size must agree.
        EXPECT_EQ(r->size, 12u);
        EXPECT_EQ(r->buffer, 2u);
        EXPECT_EQ(r->offset, 16u);
        EXPECT_EQ(link_location_entry_offset(&entry, stage), 16u);
    }
    EXPECT_EQ(link_location_entry_buffer(&entry), 2u);
    EXPECT_EQ(link_location_entry_size(&entry), 12u);
    /* The array's elements count down to its end. */
    const link_symbol *offsets = find(program->uniforms, "u_offsets");
    // Entry i of the array reports the elements from itself to the end, so the three entries give
    // 3, 2 and 1.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(link_location_entry_elements_left(&loc.uniforms.entries[offsets->assigned_location + i]), 3 - i);
    /* The padded-free mat4 and the uniform only the fragment stage has. */
    const link_location_entry &gain = loc.uniforms.entries[find(program->uniforms, "u_gain")->assigned_location];
    EXPECT_EQ(gain.stage_mask, 0x20);

    /* Sampler slots and the block's one record. */
    const link_location_entry &albedo = loc.samplers.entries[find(program->samplers, "s_albedo")->assigned_location];
    EXPECT_EQ(albedo.stage_mask, 0x20);
    EXPECT_EQ(link_location_entry_sampler_type(&albedo), find(program->samplers, "s_albedo")->sampler_type);
    ASSERT_EQ(loc.uniform_blocks.count, 1u);
    // Only the vertex stage declares Lights, so the fragment bit must stay clear in the block's
    // entry.
    EXPECT_EQ(loc.uniform_blocks.entries[0].stage_mask, 0x02);

    /* The summary over the lists. */
    const link_resource_summary *summary = program->summary;
    // The summary refers to the program's own merged lists, so it must not claim to own them.
    EXPECT_EQ(summary->owns_lists, 0);
    // Symbols count the whole list, the driver's two uniforms included, which makes 6. Entries and
    // visible symbols count just the 4 active ones.
    EXPECT_EQ(summary->tables[LINK_TABLE_UNIFORMS - 1].symbol_count, 6u);
    EXPECT_EQ(summary->tables[LINK_TABLE_UNIFORMS - 1].entry_count, 4u);
    EXPECT_EQ(summary->tables[LINK_TABLE_UNIFORMS - 1].visible_count, 4u);
    EXPECT_EQ(summary->tables[LINK_TABLE_UNIFORM_BLOCKS - 1].instance_count, 1u);
    EXPECT_EQ(summary->tables[LINK_TABLE_VARYINGS - 1].symbol_count, 2u);
    // One leaf per basic element: u_mvp, u_tint, three elements of u_offsets and u_gain, 6
    // together.
    EXPECT_EQ(summary->uniform_leaf_count, 1u + 1u + 3u + 1u);
    EXPECT_EQ(summary->atomic_buffer_count, 0u);

    /* Names resolve to locations. */
    link_symbol *const *u = program->uniforms.symbols;
    // The lookup yields an index into the location entries. Element 2 of an array that starts at
    // location 4 must resolve to location 6; element 3 lies past the end of the float[3] and gives
    // -1, just as an unknown name does.
    const int32_t element = link_symbols_map_index(u, program->uniforms.count, "u_offsets[2]");
    ASSERT_GE(element, 0);
    EXPECT_EQ(loc.uniforms.entries[element].location, 6);
    EXPECT_EQ(link_symbols_map_index(u, program->uniforms.count, "u_offsets[3]"), -1);
    EXPECT_EQ(link_symbols_map_index(u, program->uniforms.count, "u_nothing"), -1);
    // The longest name includes the subscript of the last array element, 12 characters without a
    // terminator. gl_zuno_viewport is longer with 16 but inactive, so the result also shows that
    // inactive symbols are left out.
    EXPECT_EQ(link_symbols_max_name_length(u, program->uniforms.count), strlen("u_offsets[2]"));

    /* Uniform buffers rounded to 16 bytes, the sampler table size. */
    const link_stage *vs = program->stages[LINK_SLOT_VERTEX];
    ASSERT_EQ(vs->uniform_buffer_count, 2u);
    EXPECT_EQ(vs->uniform_buffer_sizes[1] % 16, 0u);
    EXPECT_EQ(vs->uniform_block_count, 1u);
}

/* A link's scratch window: every allocation 8-byte aligned and apart from
 * every other across refills and requests the allocator takes itself,
 * nested windows apart from each other, and the failure hook still
 * counting every allocation. */
TEST_F(link_program_test, scratch_windows_hand_out_separate_aligned_memory)
{
    linkp_scratch outer, inner;
    linkp_scratch_open(ctx, &outer);
    struct piece {
        uint8_t *at;
        size_t size;
    };
    std::vector<piece> pieces;
    const size_t quarter = LINKP_SCRATCH_WINDOW / 4;
    // The sizes sit around the 8-byte alignment (7, 8, 9) and around a quarter of the window, one
    // byte apart. The run of 3000s keeps using up window space, and a request for 0 bytes must
    // still return a pointer.
    const size_t sizes[] = { 1, 7, 8, 9, 100, quarter, quarter + 1, 3000, 3000, 3000, 3000, 3000, 3000, 5, 0 };
    for (int round = 0; round < 2; ++round) {
        // The inner window opens on the same context while the outer one is still open, so the
        // whole second round is allocated under the nested window.
        if (round == 1)
            linkp_scratch_open(ctx, &inner); /* its allocations interleave with the outer's below */
        for (size_t size : sizes) {
            uint8_t *p = static_cast<uint8_t *>(linkp_linear_alloc(ctx, size));
            ASSERT_NE(p, nullptr) << size;
            EXPECT_EQ((uintptr_t)p % 8, 0u) << size;
            // Each piece is filled with its index plus one, taken before it is pushed. Two rounds
            // of 15 sizes and the two pieces after the inner window closes make 32, so every value
            // fits in a byte and no two pieces share one.
            memset(p, (int)pieces.size() + 1, size);
            pieces.push_back({ p, size });
        }
        if (round == 1) {
            linkp_scratch_close(&inner);
            // Remembered after the close, so that any later movement of the inner window's
            // position would show that it still serves requests.
            const uintptr_t inner_next = inner.next;
            for (size_t size : { (size_t)24, (size_t)2000 }) {
                const uintptr_t before = outer.next;
                uint8_t *p = static_cast<uint8_t *>(linkp_linear_alloc(ctx, size));
                ASSERT_NE(p, nullptr);
                memset(p, (int)pieces.size() + 1, size);
                pieces.push_back({ p, size });
                // A changed position proves that the request came out of the outer window. A valid
                // pointer alone would not, since the allocator may also take a request itself.
                EXPECT_NE(outer.next, before) << "the outer window serves again";
            }
            EXPECT_EQ(inner.next, inner_next) << "a closed window serves nothing";
        }
    }
    // The contents are checked only after the last allocation. A check right after each one would
    // miss a later piece that overlaps an earlier one.
    for (size_t i = 0; i < pieces.size(); ++i)
        for (size_t k = 0; k < pieces[i].size; ++k)
            ASSERT_EQ(pieces[i].at[k], (uint8_t)(i + 1)) << "piece " << i << " overwritten at " << k;
    // The counter starts from this assignment: two allocations pass, the third fails and the
    // fourth passes again, so the hook fires once. The outer window is still open here, so
    // requests made under a window are counted too.
    linkp_fail_alloc = 3;
    EXPECT_NE(linkp_linear_alloc(ctx, 16), nullptr);
    EXPECT_NE(linkp_linear_alloc(ctx, 16), nullptr);
    EXPECT_EQ(linkp_linear_alloc(ctx, 16), nullptr) << "the hook fails the third allocation";
    EXPECT_NE(linkp_linear_alloc(ctx, 16), nullptr);
    linkp_scratch_close(&outer);
}

// With no stage before it, the fragment stage's inputs become the program's inputs. v_a is
// switched off in the container but the link must activate it, because nothing in this program can
// tell whether a producer will supply it. It still gets no location, since only v_b was given one.
TEST_F(link_program_test, fragment_only_program_activates_its_inputs)
{
    qcf2fx::fragment_desc d = fragment_shape();
    d.varyings = { { "v_a", FLOAT, 4 }, { "v_b", FLOAT, 2 }, { "gl_FragCoord", FLOAT, 4 } };
    cmpbe_chunk_QCF2 *f = qcf2fx::fragment(fixtures, d);
    locate(f->cfra->cmmn.sinp, "v_b", 3);
    deactivate(f->cfra->cmmn.sinp, "v_a");
    put(LINK_SLOT_FRAGMENT, f);
    ASSERT_EQ(link(true), 0) << text();
    EXPECT_EQ(program->pair_count, 0u);
    /* Located first, then by name, then the built-ins. */
    EXPECT_EQ(names(program->inputs), (std::vector<std::string>{ "v_b", "v_a", "gl_FragCoord" }));
    EXPECT_TRUE(find(program->inputs, "v_a")->active_stages & 0x20);
    EXPECT_EQ(locations(program->locations.inputs, find(program->inputs, "v_b")), (std::vector<int32_t>{ 3 }));
    EXPECT_EQ(locations(program->locations.inputs, find(program->inputs, "v_a")), (std::vector<int32_t>{ -1 }));
}

// The counterpart on the output side: the vertex outputs are the program's outputs, both active.
// v_uv comes first because it has an explicit location, and v_color keeps -1 instead of being
// handed a free number.
TEST_F(link_program_test, vertex_only_program_leaves_implicit_outputs_without_locations)
{
    cmpbe_chunk_QCF2 *v = qcf2fx::vertex(fixtures, vertex_shape());
    locate(v->cver->cmmn.sout, "v_uv", 4);
    put(LINK_SLOT_VERTEX, v);
    ASSERT_EQ(link(true), 0) << text();
    EXPECT_EQ(program->pair_count, 0u);
    EXPECT_EQ(names(program->outputs), (std::vector<std::string>{ "v_uv", "v_color" }));
    EXPECT_TRUE(find(program->outputs, "v_color")->active_stages & 0x02);
    EXPECT_EQ(locations(program->locations.outputs, find(program->outputs, "v_uv")), (std::vector<int32_t>{ 4 }));
    EXPECT_EQ(locations(program->locations.outputs, find(program->outputs, "v_color")), (std::vector<int32_t>{ -1 }));
}

// A missing local size is refused with status 3 when the language is ESSL 3.10, while an OpenCL
// kernel without one links. The same container shape is used for each row, so only the declaration
// and the language decide the result.
TEST_F(link_program_test, compute_programs_need_a_local_size)
{
    struct row {
        bool declared;
        uint32_t language;
        int status;
        const char *log;
    } rows[] = {
        { true, cmpbe_chunk_VELA_lang_ESSL310, 0, "" },
        { false, cmpbe_chunk_VELA_lang_ESSL310, 3,
          " Program object contains compute shader without an input layout qualifier specifying  a fixed local "
          "size.\n" },
        { false, cmpbe_chunk_VELA_lang_OPENCL, 0, "" },
    };
    for (const row &r : rows) {
        qcf2fx::compute_desc d;
        d.x = 8;
        d.y = 4;
        d.core = KQ4;
        cmpbe_chunk_QCF2 *c = qcf2fx::compute(fixtures, d);
        // A null workgroup_size is how the container says that no local size was declared; the 8
        // and 4 set above are then gone.
        if (!r.declared)
            c->ccom->kern.workgroup_size = nullptr;
        c->ccom->cmmn.vela.lang = r.language;
        put(LINK_SLOT_COMPUTE, c);
        // The log gathers lines across links, so it is cleared for each row; otherwise the third
        // row would still see the message of the second.
        link_log_clear(&log);
        EXPECT_EQ(link(true), r.status) << r.language;
        EXPECT_EQ(text(), r.log);
        if (r.status == 0 && r.declared) {
            EXPECT_EQ(program->local_size_declared, 1);
            EXPECT_EQ(program->local_size[0], 8u);
            EXPECT_EQ(program->local_size[1], 4u);
            EXPECT_EQ(program->shared_memory_size, 32u);
        }
    }
}

// Both stages are built for kq1 here, while the programs that pass a validating link use kq4. The
// mismatch is reported only by link(true) with a log: the plain link accepts it silently, and so
// does a validating link that is given no log.
TEST_F(link_program_test, hardware_target_is_checked_only_by_validating_links)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape(cmpbe_chunk_VEHW_core_kq1)));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape(cmpbe_chunk_VEHW_core_kq1)));
    EXPECT_EQ(link(false), 0) << text();
    EXPECT_EQ(text(), "");
    EXPECT_EQ(link(true), 3);
    EXPECT_EQ(text(), " Shader is compiled for incompatible hardware version.\n");
    /* Without a log of its own a link is internal. */
    link_log_clear(&log);
    EXPECT_EQ(link(true, false), 0);
    EXPECT_EQ(text(), "");
}

// A validating link refuses an evaluation stage without a primitive mode, while a plain link takes
// it. The second half sets the mode and links the same four stages successfully.
TEST_F(link_program_test, tessellation_program_values_and_primitive_mode)
{
    qcf2fx::tess_desc tc;
    tc.inputs = { { "v_color", FLOAT, 4 } };
    tc.outputs = { { "tc_color", FLOAT, 4 }, { "tc_patch", FLOAT, 3 } };
    // tc_patch is a per-patch output that the evaluation stage does not declare as an input. The
    // link must accept it unread.
    tc.outputs[1].per_patch = true;
    tc.uniforms = { { "u_inner", FLOAT, 2 } };
    tc.vertices = 4;
    tc.core = KQ4;
    qcf2fx::tess_desc te;
    te.inputs = { { "tc_color", FLOAT, 4 } };
    te.outputs = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
    te.core = KQ4;
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_TESS_CONTROL, qcf2fx::tess_control(fixtures, tc));
    put(LINK_SLOT_TESS_EVALUATION, qcf2fx::tess_evaluation(fixtures, te));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    EXPECT_EQ(link(true), 3);
    EXPECT_EQ(text(), "L0002 No primitive mode specified in tessellation evaluation shader\n");
    link_log_clear(&log);
    ASSERT_EQ(link(false), 0) << text();
    // Four stages in a row make three producer and consumer pairs: vertex to control, control to
    // evaluation, evaluation to fragment. Pair 1 is therefore the one between the two tessellation
    // stages.
    EXPECT_EQ(program->pair_count, 3u);
    EXPECT_EQ(program->tcs_vertices, 4u);
    EXPECT_EQ(program->varyings[1].producer, (uint32_t)LINK_SLOT_TESS_CONTROL);
    EXPECT_EQ(program->varyings[1].consumer, (uint32_t)LINK_SLOT_TESS_EVALUATION);

    te.primitive_mode = cmpbe_chunk_MTES_primitive_mode_TRIANGLES;
    // The container is put again after the description changes, because the slot holds the bytes
    // of the one built before.
    put(LINK_SLOT_TESS_EVALUATION, qcf2fx::tess_evaluation(fixtures, te));
    ASSERT_EQ(link(true), 0) << text();
    EXPECT_EQ(program->tes_primitive_mode, (uint32_t)cmpbe_chunk_MTES_primitive_mode_TRIANGLES);
    /* Three pairs: the vertex-to-fragment varying table stays empty. */
    EXPECT_EQ(program->summary->tables[LINK_TABLE_VARYINGS - 1].symbol_count, 0u);
}

TEST_F(link_program_test, separable_tessellation_control_program_vertex_counts)
{
    qcf2fx::tess_desc tc;
    tc.inputs = { { "v_color", FLOAT, 4 } };
    tc.outputs = { { "tc_color", FLOAT, 4 } };
    tc.vertices = 5;
    tc.core = KQ4;
    put(LINK_SLOT_TESS_CONTROL, qcf2fx::tess_control(fixtures, tc));
    ASSERT_EQ(link(true), 0) << text();
    // The declared 5 is the control stage's output patch size and applies to the outputs alone.
    // The inputs have no such declaration and report 32.
    EXPECT_EQ(program->summary->tables[LINK_TABLE_INPUTS - 1].vertex_count, 32u);
    EXPECT_EQ(program->summary->tables[LINK_TABLE_OUTPUTS - 1].vertex_count, 5u);
    /* The open outputs are active in the last stage. */
    EXPECT_TRUE(find(program->outputs, "tc_color")->active_stages & (1u << LINK_SLOT_TESS_CONTROL));
}

// The geometry description carries vertex, primitive and index counts, which the link must write
// into a buffer the GPU can read. The test maps that buffer and reads it back word by word.
TEST_F(link_program_test, geometry_stream_table_is_written_to_gpu_memory)
{
    qcf2fx::geometry_desc g;
    g.inputs = { { "v_color", FLOAT, 4 } };
    g.outputs = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
    g.max_vertices = 6;
    g.stream_counts = true;
    g.index_counts = { 4, 5, 6 };
    g.vertices = 9;
    g.primitives = 2;
    g.core = KQ4;
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_GEOMETRY, qcf2fx::geometry(fixtures, g));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    ASSERT_EQ(link(true), 0) << text();
    EXPECT_EQ(program->gs_max_vertices, 6u);
    ASSERT_NE(program->gs_stream_table.record, nullptr);
    // The table must start on a 64-byte boundary and hold at least 7 words of 4 bytes, which is
    // the 28 below: four header words and one word per index count.
    EXPECT_EQ(program->gs_stream_table.gpu_va % 64, 0u);
    EXPECT_GE(cmem_hmem_get_size(&program->gs_stream_table), 28u);
    cmem_mapping mapping;
    ASSERT_EQ(cmem_hmem_map(&program->gs_stream_table, &mapping), 0);
    const uint32_t *words = static_cast<const uint32_t *>(mapping.cpu);
    // The header holds the vertex count 9, the number of index counts 3, their sum 4 + 5 + 6 = 15
    // and the primitive count 2. The index counts themselves follow from word 4, so word 6 is the
    // last of them.
    EXPECT_EQ(words[0], 9u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 15u);
    EXPECT_EQ(words[3], 2u);
    EXPECT_EQ(words[4], 4u);
    EXPECT_EQ(words[6], 6u);
    cmem_mapping_unmap(&mapping);
}

TEST_F(link_program_test, depth_writes_add_a_depth_output)
{
    cmpbe_chunk_QCF2 *f = qcf2fx::fragment(fixtures, fragment_shape());
    // The flag alone makes the link add the output: the container declares only o_color, and
    // gl_FragDepth is appended behind it. Without it the program would have one output, as in the
    // first test.
    f->cfra->cmmn.ebin[0].fsha.flags |= cmpbe_chunk_FSHA_flags_DEPTH_BUFFER_WRITTEN;
    put(LINK_SLOT_FRAGMENT, f);
    ASSERT_EQ(link(true), 0) << text();
    ASSERT_EQ(program->outputs.count, 2u);
    EXPECT_STREQ(program->outputs.symbols[1]->name, "gl_FragDepth");
    EXPECT_EQ(program->outputs.symbols[1]->semantics, (uint32_t)LINK_SEM_FRAG_DEPTH);
}

// In the first row nothing is fixed and the uniforms fill 0 to 4 in order. In the second, a holds
// 2, so b takes the free numbers around it, 0, 1 and 3. Array elements therefore need not be
// adjacent, and code must not compute an element's location by adding to the first one.
TEST_F(link_program_test, explicit_uniform_locations)
{
    struct row {
        int a_location;
        std::vector<int32_t> a, b, c;
    } rows[] = {
        { -1, { 0 }, { 1, 2, 3 }, { 4 } },
        { 2, { 2 }, { 0, 1, 3 }, { 4 } },
    };
    for (const row &r : rows) {
        qcf2fx::fragment_desc d = fragment_shape();
        d.samplers.clear();
        d.uniforms = { { "a", FLOAT, 1 }, { "b", FLOAT, 4, 0, 3 }, { "c", FLOAT, 4, 4 }, { "unused", FLOAT, 1 } };
        cmpbe_chunk_QCF2 *f = qcf2fx::fragment(fixtures, d);
        if (r.a_location >= 0)
            locate(f->cfra->cmmn.suni, "a", (uint16_t)r.a_location);
        // An inactive uniform stays in the merged list but must neither get a location nor use one
        // up.
        deactivate(f->cfra->cmmn.suni, "unused");
        put(LINK_SLOT_FRAGMENT, f);
        ASSERT_EQ(link(true), 0) << text();
        const link_location_map &map = program->locations.uniforms;
        EXPECT_EQ(locations(map, find(program->uniforms, "a")), r.a);
        EXPECT_EQ(locations(map, find(program->uniforms, "b")), r.b);
        EXPECT_EQ(locations(map, find(program->uniforms, "c")), r.c);
        EXPECT_EQ(find(program->uniforms, "unused")->assigned_location, -1);
    }
}

// Samplers and uniforms share one number space, and an array occupies one location per element.
// arr at 10 with four elements covers 10 to 13, so u at 12 collides and u at 14 does not.
TEST_F(link_program_test, overlapping_explicit_locations_are_refused)
{
    struct row {
        const char *what;
        std::vector<std::pair<const char *, uint16_t>> uniforms;
        int sampler_location;
        const char *log;
    } rows[] = {
        { "sampler and uniform at 0", { { "u", 0 } }, 0,
          "L0001 Explicit location for variables 'u' and 's_albedo' overlap.\n" },
        { "array at 10 and a uniform at 12", { { "arr", 10 }, { "u", 12 } }, -1,
          "L0001 Explicit location for variables 'u' and 'arr' overlap.\n" },
        { "apart", { { "arr", 10 }, { "u", 14 } }, 3, "" },
    };
    for (const row &r : rows) {
        qcf2fx::fragment_desc d = fragment_shape();
        d.samplers = { { "s_albedo", 3, 1 } };
        d.uniforms = { { "arr", FLOAT, 1, 0, 4 }, { "u", FLOAT, 4 } };
        cmpbe_chunk_QCF2 *f = qcf2fx::fragment(fixtures, d);
        for (auto &u : r.uniforms)
            locate(f->cfra->cmmn.suni, u.first, u.second);
        if (r.sampler_location >= 0)
            locate(f->cfra->cmmn.ssmp, "s_albedo", (uint16_t)r.sampler_location);
        put(LINK_SLOT_FRAGMENT, f);
        link_log_clear(&log);
        // An empty expected log stands for a link that must succeed; any expected line goes with
        // status 3.
        EXPECT_EQ(link(true), r.log[0] ? 3 : 0) << r.what;
        EXPECT_EQ(text(), r.log) << r.what;
    }
}

// Each alpha source is stored in the program under its render target, not under its position in
// the container. So the first record, with rt 1, fills alpha_sources[1] and the second, with rt 3,
// fills alpha_sources[3]. A target of 8 has no place there and the container must be refused.
TEST_F(link_program_test, forged_alpha_source_render_target_is_refused)
{
    cmpbe_chunk_QCF2 *f = qcf2fx::fragment(fixtures, fragment_shape());
    cmpbe_chunk_AINF *info = f->cfra->alpha_info = fixtures.make<cmpbe_chunk_AINF>();
    info->count = 2;
    info->achn = fixtures.make<cmpbe_chunk_ACHN>(2);
    info->achn[0].kind = cmpbe_chunk_ACHN_kind_UNIFORM;
    // The name refers to a uniform the fragment stage really declares, which lets the link resolve
    // it to a symbol; the check on first below relies on that.
    info->achn[0].uniform_name = fixtures.stri("u_tint");
    info->achn[0].sampler_name = fixtures.stri("");
    info->achn[0].rt = 1;
    info->achn[0].uniform_component = 2;
    info->achn[1].kind = cmpbe_chunk_ACHN_kind_RT0;
    info->achn[1].uniform_name = fixtures.stri("");
    info->achn[1].sampler_name = fixtures.stri("");
    info->achn[1].rt = 3;
    put(LINK_SLOT_FRAGMENT, f);
    ASSERT_EQ(link(true), 0) << text();
    EXPECT_EQ(program->alpha_sources[1].source_kind, 4u);
    EXPECT_EQ(program->alpha_sources[1].first_component, 2);
    EXPECT_NE(program->alpha_sources[1].first, nullptr);
    EXPECT_EQ(program->alpha_sources[3].source_kind, 32u);

    // Only the target changes from the container that linked just before, so the refusal can have
    // no other cause.
    info->achn[1].rt = 8;
    put(LINK_SLOT_FRAGMENT, f);
    link_log_clear(&log);
    EXPECT_EQ(link(true), 3);
    EXPECT_EQ(text(), "L0001 Invalid shader type loaded\n");
}

/* Container data a step refuses without a line of its own still leaves
 * the import's line: an input slot past what descriptors hold, a render
 * target of 8. */
TEST_F(link_program_test, refused_container_data_leaves_the_invalid_container_line)
{
    qcf2fx::fragment_desc d = fragment_shape();
    d.varyings = { { "v_a", FLOAT, 4 }, { "v_b", FLOAT, 2 } };
    cmpbe_chunk_QCF2 *f = qcf2fx::fragment(fixtures, d);
    // 65535 is the first value refused and 65534 the last accepted, as the second half shows. The
    // refusal does not depend on validation, so both kinds of link are tried.
    symb(f->cfra->cmmn.sinp, "v_b")->address = 65535; /* the stage's slot */
    put(LINK_SLOT_FRAGMENT, f);
    for (bool validating : { false, true }) {
        link_log_clear(&log);
        EXPECT_EQ(link(validating), 3) << validating;
        EXPECT_EQ(text(), "L0001 Invalid shader type loaded\n") << validating;
    }
    symb(f->cfra->cmmn.sinp, "v_b")->address = 65534;
    put(LINK_SLOT_FRAGMENT, f);
    link_log_clear(&log);
    ASSERT_EQ(link(false), 0) << text();

    /* A render target of 8 or more. */
    cmpbe_chunk_QCF2 *g = qcf2fx::fragment(fixtures, fragment_shape());
    // Valid targets are 0 to 7. The value is read while the container is imported, so even a link
    // without validation must refuse it.
    g->cfra->cmmn.ebin[0].ktne->spdf->rt_index[0] = 8;
    put(LINK_SLOT_FRAGMENT, g);
    link_log_clear(&log);
    EXPECT_EQ(link(false), 3);
    EXPECT_EQ(text(), "L0001 Invalid shader type loaded\n");
}

// Runs the same link again and again, failing its first allocation, then its second, and so on.
// After each try the memory books must equal the baseline. The loop ends at the first link that
// succeeds, which means that n has gone past the last allocation, so new allocations in the linker
// are covered without changing this test.
TEST_F(link_program_test, a_failed_allocation_at_any_step_leaves_nothing_behind)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    /* One link first: the allocators keep what they grew for the next. */
    ASSERT_EQ(link(true), 0) << text();
    link_program_release(program);
    program = nullptr;
    // Freed blocks can sit in the thread cache, where the books would still show them as in use.
    // The cache is flushed before the baseline and again before each comparison, so that both are
    // taken in the same state.
    cmem_heap_flush_thread_cache(&ctx->cpom.heap);
    baseline = link_books_of(ctx);
    int failures = 0;
    for (int n = 1; n < 10000; ++n) {
        linkp_fail_alloc = n;
        const int status = link(true);
        // Disarmed at once, because a link with fewer than n allocations leaves the counter
        // pending, and it would then strike in the cleanup or in the next round.
        linkp_fail_alloc = 0;
        link_program_release(program);
        program = nullptr;
        link_log_clear(&log);
        cmem_heap_flush_thread_cache(&ctx->cpom.heap);
        const link_books books = link_books_of(ctx);
        EXPECT_TRUE(books == baseline) << "allocation " << n << ": " << books.channel_bytes[0] << " "
                                       << books.channel_bytes[1] << " " << books.channel_bytes[2] << " "
                                       << books.blocks << " " << books.providers << " against "
                                       << baseline.channel_bytes[0] << " " << baseline.channel_bytes[1] << " "
                                       << baseline.channel_bytes[2] << " " << baseline.blocks << " "
                                       << baseline.providers;
        // The books are compared before this exit, so the successful link has to release
        // everything as well.
        if (status == 0)
            break;
        ++failures;
        /* Host memory (2), or GPU memory for code and descriptors (1). */
        EXPECT_TRUE(status == 2 || status == 1) << "allocation " << n << ": " << status;
    }
    // Guards against an empty run: if the hook were never reached, the first link would succeed
    // and the loop would end with nothing tested.
    EXPECT_GT(failures, 10);
}

// The failure must come from turning the container's types into the linker's own, so a link
// without validation is enough to meet it, and it has to leave a line in the log instead of a bare
// status.
TEST_F(link_program_test, a_type_without_a_linker_form_fails_with_a_log_line)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    cmpbe_chunk_QCF2 *f = qcf2fx::every_block(fixtures); /* holds a pointer type */
    f->vehw.core = KQ4;
    put(LINK_SLOT_FRAGMENT, f);
    EXPECT_EQ(link(false), 3);
    EXPECT_EQ(text(), "L0001 Invalid shader type loaded\n");
}

/* All 89 limits the GLES layer passes, over fixture programs that between
 * them use every kind of resource: each limit a program uses links at its
 * usage n and fails at n - 1 with one line; each it does not use links even
 * at 0. */
TEST_F(link_program_test, every_limit_at_its_boundary)
{
    const link_limits gles = link_gles_limits();
    // Takes the GLES limits afresh each time and replaces one row, so a failure can come from that
    // row only. The log is cleared first, which leaves text() with the lines of this one link.
    const auto link_with = [&](uint32_t row, uint32_t value) {
        limits_storage = gles;
        limits_storage.words[row] = value;
        link_log_clear(&log);
        return link(true);
    };
    // Returns the usage of each limit that the current program touches. A row that links at 0 is
    // unused and left out, so comparing the whole map also catches a limit that is applied where
    // it should not be.
    const auto boundaries = [&]() {
        std::map<uint32_t, uint32_t> used; /* row: the program's usage */
        EXPECT_EQ(link_with(0, gles.words[0]), 0) << text();
        for (uint32_t row = 0; row < LINK_LIMIT_COUNT; ++row) {
            if (link_with(row, 0) == 0)
                continue;
            uint32_t fails = 0, links = gles.words[row];
            EXPECT_EQ(link_with(row, links), 0) << row << ": " << text();
            // Binary search: a limit of `fails` is known to fail and one of `links` to link, and
            // the loop stops when they are neighbours. With a limit of 64 and a usage of 22 it
            // tries 32, 16, 24, 20, 22 and 21, and ends with links at 22.
            while (links - fails > 1) {
                // Halving the distance instead of the sum keeps mid from overflowing when a limit
                // is close to the top of uint32_t.
                const uint32_t mid = fails + (links - fails) / 2;
                (link_with(row, mid) == 0 ? links : fails) = mid;
            }
            used[row] = links;
            // Linked once more at one below the usage, because the log belongs to the last link
            // made, and the last probe of the search may have been a successful one.
            EXPECT_EQ(link_with(row, links - 1), 3) << row;
            const std::string line = text();
            EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << row << ": " << line;
        }
        return used;
    };

    /* Vertex: uniforms mat4, vec3, float[3] (22 components, 8 vectors),
     * one block {int; vec4[3]} of 64 bytes (35 combined components),
     * outputs vec4 + vec2, 2 attributes. Fragment: vec3 + float (4
     * components, 2 vectors), 2 samplers, inputs vec4 + vec2, one output.
     * Uniform locations: 6 of the uniforms and 2 of the samplers. */
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    // Each entry is a row of the limit table and the usage found for it. Row 1 is 16 + 3 + 3 = 22
    // and row 7 is 4 + 1 + 3 = 8 vectors. Row 19 adds the block's 1 + 12 components to the 22 and
    // gives 35. Row 76 is the block in bytes: the int is padded to 16, then three vec4 of 16 make
    // 64. Row 75 is 6 + 2 = 8 locations.
    const std::map<uint32_t, uint32_t> pair = {
        { 1, 22 },  { 5, 4 },  { 7, 8 },  { 11, 2 }, { 13, 1 }, { 19, 35 }, { 23, 4 },  { 29, 2 }, { 55, 6 },
        { 65, 6 },  { 66, 1 }, { 67, 2 }, { 72, 1 }, { 73, 6 }, { 74, 2 },  { 75, 8 },  { 76, 64 },
    };
    EXPECT_EQ(boundaries(), pair);

    /* The pair capturing both varyings, interleaved (6 components) and
     * separate (2 attributes, at most 4 components in one). */
    const char *const captured[] = { "v_color", "v_uv" };
    link_xfb_request request = { 2, captured, 0 };
    xfb = &request;
    // Capturing adds its own rows and must leave all others as they were, so the expectation
    // starts from the plain pair. Row 86 counts the components written to the one buffer, 4 + 2 =
    // 6.
    std::map<uint32_t, uint32_t> interleaved = pair;
    interleaved[86] = 6;
    EXPECT_EQ(boundaries(), interleaved);
    // xfb points at this request, so changing the mode here reaches the next links without setting
    // it again. Rows 87 and 88 then replace row 86: two varyings, the widest of 4 components.
    request.buffer_mode = 1;
    std::map<uint32_t, uint32_t> separate = pair;
    separate[87] = 2;
    separate[88] = 4;
    EXPECT_EQ(boundaries(), separate);
    // Must be reset before the next programs: they capture nothing, and their expected maps have
    // none of the capture rows.
    xfb = nullptr;

    /* A fragment stage with images and atomic counters: 2 images, counters
     * at bindings 0 and 3 (a counter and an array of 2 at binding 0, one at
     * 3: 4 counters in 2 buffers). Images also take uniform locations (10)
     * and count as output resources with the colour output (3); counters
     * take neither. */
    qcf2fx::fragment_desc opaque = fragment_shape();
    opaque.images = { { "i_out", 4, 80 }, { "i_in", 5, 81 } };
    opaque.counters = { { "c_hits", 0, 0 }, { "c_pair", 0, 4, 2 }, { "c_misses", 3, 0 } };
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, opaque));
    // Again built on the plain pair. Rows 53 and 71 count the counters, 1 + 2 + 1 = 4. Row 72
    // grows from 1 to 3 and row 75 from 8 to 10, both by the two images.
    std::map<uint32_t, uint32_t> with_opaque = pair;
    with_opaque[35] = 2;
    with_opaque[47] = 2;
    with_opaque[53] = 4;
    with_opaque[68] = 2;
    with_opaque[70] = 2;
    with_opaque[71] = 4;
    with_opaque[72] = 3;
    with_opaque[75] = 10;
    EXPECT_EQ(boundaries(), with_opaque);
    // The plain fragment stage is put back, so that the geometry and tessellation maps below need
    // not include the images and counters.
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));

    /* A geometry stage between them: 6 output vertices, inputs vec4 and
     * outputs vec4 + vec2 (36 components over all vertices), a vec3
     * uniform. */
    qcf2fx::geometry_desc g;
    g.inputs = { { "v_color", FLOAT, 4 } };
    g.outputs = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
    g.uniforms = { { "u_spread", FLOAT, 3 } };
    g.max_vertices = 6;
    g.core = KQ4;
    put(LINK_SLOT_GEOMETRY, qcf2fx::geometry(fixtures, g));
    // Row 85 multiplies the vertices by the components of each: 6 * (4 + 2) = 36. The vec3 uniform
    // appears as 3 components in rows 4 and 22 and as one vector in row 10, and lifts row 75 from
    // 8 to 9. Row 73, used by the plain pair, is absent now that a stage stands between vertex and
    // fragment.
    const std::map<uint32_t, uint32_t> with_geometry = {
        { 1, 22 },  { 5, 4 },  { 7, 8 },  { 11, 2 }, { 13, 1 }, { 19, 35 }, { 23, 4 },  { 29, 2 },  { 55, 6 },
        { 58, 6 },  { 64, 4 }, { 65, 6 }, { 66, 1 }, { 67, 2 }, { 72, 1 },  { 74, 2 },  { 75, 9 },  { 76, 64 },
        { 84, 6 },  { 85, 36 }, { 4, 3 },  { 10, 1 }, { 22, 3 },
    };
    EXPECT_EQ(boundaries(), with_geometry);

    /* Tessellation instead of geometry: control vec4 in and out over 4
     * vertices (16 components) and a per-patch vec3 out (19 in all) that
     * evaluation leaves unread, evaluation vec4 in and vec4 + vec2 out; a
     * vec2 uniform in control, a float[4] in evaluation. */
    bytes[LINK_SLOT_GEOMETRY].clear();
    qcf2fx::tess_desc tc;
    tc.inputs = { { "v_color", FLOAT, 4 } };
    tc.outputs = { { "tc_color", FLOAT, 4 }, { "tc_patch", FLOAT, 3 } };
    tc.outputs[1].per_patch = true;
    tc.uniforms = { { "u_inner", FLOAT, 2 } };
    tc.vertices = 4;
    tc.core = KQ4;
    qcf2fx::tess_desc te;
    te.inputs = { { "tc_color", FLOAT, 4 } };
    te.outputs = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2 } };
    te.uniforms = { { "u_height", FLOAT, 1, 0, 4 } };
    te.primitive_mode = cmpbe_chunk_MTES_primitive_mode_TRIANGLES;
    te.core = KQ4;
    put(LINK_SLOT_TESS_CONTROL, qcf2fx::tess_control(fixtures, tc));
    put(LINK_SLOT_TESS_EVALUATION, qcf2fx::tess_evaluation(fixtures, te));
    // Row 83 is the control stage's total output, 4 vertices * 4 components + 3 per patch = 19,
    // and it counts the patch output although nobody reads it. The float[4] needs 4 components in
    // row 3 and also 4 vectors in row 9, one per element. Row 75 is the pair's 8 plus 1 for
    // u_inner and 4 for u_height, 13.
    const std::map<uint32_t, uint32_t> with_tessellation = {
        { 1, 22 },  { 5, 4 },  { 7, 8 },  { 11, 2 }, { 13, 1 }, { 19, 35 }, { 23, 4 },  { 29, 2 },  { 55, 6 },
        { 56, 4 },  { 57, 6 }, { 62, 4 }, { 63, 4 }, { 65, 6 }, { 66, 1 },  { 67, 2 },  { 72, 1 },  { 74, 2 },
        { 75, 13 }, { 76, 64 }, { 82, 3 },  { 83, 19 }, { 2, 2 },  { 3, 4 },   { 8, 1 },   { 9, 4 },
        { 20, 2 },  { 21, 4 },
    };
    EXPECT_EQ(boundaries(), with_tessellation);

    /* Compute: 8 x 4 x 2 invocations, a storage block and a uniform. */
    for (std::vector<uint8_t> &b : bytes)
        b.clear();
    qcf2fx::compute_desc d;
    d.x = 8;
    d.y = 4;
    d.z = 2;
    d.storage_buffers = { { "Data", "data", 0, { { "values", FLOAT, 4, 0, 16 } } } };
    d.uniforms = { { "u_scale", FLOAT, 2 } };
    d.core = KQ4;
    put(LINK_SLOT_COMPUTE, qcf2fx::compute(fixtures, d));
    // Rows 78 to 80 hold the local size by axis and row 81 its product, 8 * 4 * 2 = 64. Row 77 is
    // the storage block in bytes, 16 vec4 of 16 bytes = 256. The vec2 uniform gives 2 components,
    // one vector and one location.
    const std::map<uint32_t, uint32_t> compute = {
        { 0, 2 },  { 6, 1 },  { 18, 2 },  { 36, 1 },  { 69, 1 }, { 72, 1 },
        { 75, 1 }, { 77, 256 }, { 78, 8 }, { 79, 4 }, { 80, 2 }, { 81, 64 },
    };
    EXPECT_EQ(boundaries(), compute);
}

/* The link entry over the same fixtures: what it refuses before linking,
 * the driver's failures in the input's log, and the linked program handed
 * out when every step passes. */
class link_entry_test : public link_program_test {
protected:
    // Indexed by stage slot, not by shader kind. Each entry is a reference this class holds and
    // gives back in TearDown or when shader() replaces it; empty slots are null and are skipped
    // when attaching.
    link_shader *shaders[LINK_SLOT_COUNT] = {};
    // The limits handed to each link input. A test may change a row between links, but has to
    // change it back if it later compares with results made under the old values.
    link_limits table = link_gles_limits();

    // The shaders were created on the base class's context, so they are released before the base
    // class tears down.
    void TearDown() override
    {
        for (link_shader *&s : shaders) {
            link_shader_release(s);
            s = nullptr;
        }
        link_program_test::TearDown();
    }
    /* A GLES shader of `kind` holding the container put at its slot. */
    void shader(uint32_t kind, uint32_t compile_status = 1)
    {
        const uint32_t slot = link_shader_kind_slot(kind);
        link_shader *s = link_shader_create(ctx, kind, 1, 1);
        ASSERT_NE(s, nullptr);
        // Without bytes in the slot the shader is created with no binary at all, so a test must
        // call put() before shader().
        if (!bytes[slot].empty())
            link_shader_set_binary(s, bytes[slot].data(), bytes[slot].size(), 0, 0);
        s->compile_status = compile_status;
        // Releases what the slot held before, possibly null, so a test can call this again to swap
        // a shader.
        link_shader_release(shaders[slot]);
        shaders[slot] = s;
    }
    // Does a whole link through the public entry, from creating the input to destroying it, and
    // keeps the log in entry_log. Because everything happens inside, the allocation test can make
    // any of these steps fail.
    int link_input(link_program **out, size_t *log_length = nullptr)
    {
        link_program_input *input = link_program_input_create(ctx);
        // The same status a link gives when host memory runs out, so the allocation loop can treat
        // a failed creation like any other failed step.
        if (!input)
            return 2;
        for (link_shader *s : shaders)
            if (s)
                link_program_input_attach_shader(input, s);
        link_program_input_set_limits(input, &table);
        input->keep_binaries = 1;
        const int status = link_program_link(ctx, input, out, nullptr);
        size_t n = 0;
        const char *t = link_program_input_get_log(input, &n);
        // The text belongs to the input, so it is copied before the input is destroyed. A missing
        // log is taken as empty.
        entry_log.assign(t ? t : "", t ? n : 0);
        if (log_length)
            *log_length = n;
        // Status 0 alone does not mean linked: with no stages, or with a shader that did not
        // compile, the call returns 0 and a null program. The input's link status is 1 only when a
        // program came out as well.
        EXPECT_EQ(link_program_input_get_status(input), status == 0 && *out ? 1 : 0);
        link_program_input_destroy(input);
        return status;
    }
    std::string entry_log;
};

TEST_F(link_entry_test, links_reach_the_driver_and_hand_out_the_linked_program)
{
    // Starts from a pointer that is not null, to show that the call itself writes null when there
    // is nothing to link. It is never followed.
    link_program *out = reinterpret_cast<link_program *>(1);
    EXPECT_EQ(link_input(&out), 0) << "no stage: nothing to link";
    EXPECT_EQ(out, nullptr);

    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    shader(0);
    // Compile status 0 for the fragment shader. The container is valid, so only that status keeps
    // the program from being linked, and it does so without a log line.
    shader(1, 0);
    EXPECT_EQ(link_input(&out), 0) << "a shader that did not compile";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(entry_log, "");

    shader(1);
    ASSERT_EQ(link_input(&out), 0) << entry_log;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(entry_log, "");
    /* Every stage's code is in GPU memory behind its descriptors. */
    for (uint32_t s : { (uint32_t)LINK_SLOT_VERTEX, (uint32_t)LINK_SLOT_FRAGMENT }) {
        const link_stage *stage = out->stages[s];
        ASSERT_NE(stage, nullptr);
        EXPECT_GT(stage->variant_count, 0u) << s;
        // Each variant needs an entry of its own, so the two counts must agree, and there must be
        // at least one GPU memory block to hold the code.
        EXPECT_EQ(stage->entry_count, stage->variant_count) << s;
        EXPECT_GT(stage->block_count, 0u) << s;
    }
    link_program_release(out);
    out = nullptr;

    /* The driver's own refusal comes first: containers for another GPU. */
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape(cmpbe_chunk_VEHW_core_kq1)));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape(cmpbe_chunk_VEHW_core_kq1)));
    shader(0);
    shader(1);
    EXPECT_EQ(link_input(&out), 3);
    EXPECT_EQ(entry_log, " Shader is compiled for incompatible hardware version.\n");
}

// The same method as the driver's allocation test, but through the entry, so it also covers
// creating the input, attaching the shaders, reading the log and destroying the input. The shaders
// are made once outside the loop and belong to the baseline.
TEST_F(link_entry_test, a_failed_allocation_at_any_step_leaves_nothing_behind)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    shader(0);
    shader(1);
    link_program *out = nullptr;
    ASSERT_EQ(link_input(&out), 0) << entry_log;
    link_program_release(out);
    out = nullptr;
    cmem_heap_flush_thread_cache(&ctx->cpom.heap);
    baseline = link_books_of(ctx);
    int failures = 0;
    for (int n = 1; n < 10000; ++n) {
        linkp_fail_alloc = n;
        const int status = link_input(&out);
        linkp_fail_alloc = 0;
        // A link is finished only with status 0 and a program. Status 0 with no program counts as
        // a failure here, and the status check below then rejects it, so a lost allocation error
        // cannot end the loop quietly.
        const bool linked = status == 0 && out;
        link_program_release(out);
        out = nullptr;
        cmem_heap_flush_thread_cache(&ctx->cpom.heap);
        EXPECT_TRUE(link_books_of(ctx) == baseline) << "allocation " << n;
        if (linked)
            break;
        ++failures;
        /* GPU memory (1) or host memory (2); a log that cannot grow says
         * so instead of the line. */
        EXPECT_TRUE(status == 1 || status == 2 || (status == 3 && entry_log == LINK_LOG_OUT_OF_MEMORY_TEXT))
            << "allocation " << n << ": " << status << " " << entry_log;
    }
    EXPECT_GT(failures, 10);
}

/* The program cache over the entry. The shaders are deferred with IR, so
 * the program is compiled as a whole; a stand-in compiler answers with
 * the fixture containers and counts its calls. */
namespace {

// Points at the test's array of container bytes, indexed by stage slot, and does not own it. SetUp
// sets it before the containers are put, which works because the pointer sees later changes to the
// array.
const std::vector<uint8_t> *whole_outputs;
// Counts whole-program compiles since a test last set it to zero. This is how the tests tell a
// cache hit, with 0, from a miss, with 1.
int whole_compiles;

// Answers with one array of results, one per stage, whose first element carries the count. All
// memory comes from the context's allocator and each result names the matching free function,
// because the caller releases the results with cmpbe_free_compile_results.
int whole_stand_in(const cmpbe_compile_context *context, uint32_t stage_count, const void *const *,
                   const uint64_t *, const cmpbe_stage_input *, const uint32_t *kinds, uint32_t, uint32_t,
                   const cmpbe_variant_request *, cmpbe_compile_result **results)
{
    ++whole_compiles;
    cmpbe_compile_result *r =
        static_cast<cmpbe_compile_result *>(context->alloc(stage_count * (uint32_t)sizeof(cmpbe_compile_result)));
    memset(r, 0, stage_count * sizeof(*r));
    r[0].count = stage_count;
    for (uint32_t i = 0; i < stage_count; ++i) {
        // The kinds passed here are the compiler's, in which 1 is vertex. That differs from the
        // GLES kinds used by shader(), in which vertex is 0. Anything else is taken as fragment,
        // so this serves vertex and fragment programs only.
        const std::vector<uint8_t> &out = whole_outputs[kinds[i] == 1 ? LINK_SLOT_VERTEX : LINK_SLOT_FRAGMENT];
        r[i].free = context->free;
        // An empty log still needs its terminator, hence one byte.
        r[i].info_log = static_cast<char *>(context->alloc(1));
        r[i].info_log[0] = 0;
        r[i].binary = context->alloc((uint32_t)out.size());
        memcpy(r[i].binary, out.data(), out.size());
        r[i].binary_size = out.size();
    }
    *results = r;
    return 0;
}

// Takes the place of the single-shader compile. The tests expect deferred shaders to be compiled
// together, so reaching this function is itself a test failure.
int refuse_shader(const cmpbe_compile_context *, const void *, uint64_t, const cmpbe_stage_input *, uint32_t,
                  uint32_t, uint32_t, const cmpbe_variant_request *, cmpbe_compile_result **results)
{
    *results = nullptr;
    ADD_FAILURE() << "a whole program compiles no single shader";
    return 2;
}

const link_compiler_ops whole_ops = { refuse_shader, whole_stand_in, cmpbe_free_compile_results };

} // namespace

// Links shaders that carry source and IR but no binary, so the containers must come from the
// compiler above or from the cache. link_cached performs one complete link and the tests look at
// the compile count, the cache's calls and its entries.
class link_cache_test : public link_entry_test {
protected:
    // The cache key of the program that link_cached linked last; the tests use it to find the
    // program's blob among the container blobs.
    std::string program_key;
    // The program of the last link. It is released before the next one and in TearDown, so a test
    // may look at it but must not release it without setting it to null.
    link_program *out = nullptr;

    void SetUp() override
    {
        link_entry_test::SetUp();
        whole_outputs = bytes;
        whole_compiles = 0;
        // Replaces the compiler for the whole process, not just for this context, so TearDown has
        // to undo it or later tests would get these fixed containers.
        link_compiler_set_ops(&whole_ops);
        put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
        put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    }
    void TearDown() override
    {
        link_program_release(out);
        link_compiler_set_ops(nullptr);
        link_entry_test::TearDown();
    }
    /* Fresh deferred shaders with sources and IR, as glCompileShader
     * leaves them. */
    void fresh_shaders()
    {
        // Indexed by shader kind, vertex 0 and fragment 1. The texts feed the key but are never
        // compiled, since the compiler above ignores its input.
        const char *sources[2] = { "void main() { gl_Position = vec4(0.0); }", "void main() {}" };
        for (uint32_t kind : { (uint32_t)LINK_SHADER_VERTEX, (uint32_t)LINK_SHADER_FRAGMENT }) {
            link_shader *s = link_shader_create(ctx, kind, 1, 1);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(link_shader_set_source(s, ctx, 1, &sources[kind], nullptr), 0);
            link_shader_set_ir(s, cmem_heap_alloc(&ctx->cpom.heap, 4), 4);
            s->compile_status = 1;
            const uint32_t slot = link_shader_kind_slot(kind);
            link_shader_release(shaders[slot]);
            shaders[slot] = s;
        }
    }
    /* One link of fresh shaders: its status, and the input's hit and link
     * status in *hit / *linked. */
    int link_cached(link_memory_cache &cache, uint8_t *hit, uint8_t *linked, uint8_t separable = 0)
    {
        // New shaders for every call: an earlier link leaves binaries in the shaders it used, and
        // a second link of the same ones would prove nothing about the cache.
        fresh_shaders();
        link_program_input *input = link_program_input_create(ctx);
        if (!input)
            return 2;
        for (link_shader *s : shaders)
            if (s)
                link_program_input_attach_shader(input, s);
        link_program_input_set_limits(input, &table);
        link_program_input_set_separable(input, separable);
        // The key is taken after the shaders and the separable flag are set, because both go into
        // it, and before the link, so it is the key the link itself will look up.
        uint8_t key[LINK_CACHE_KEY_SIZE];
        link_program_cache_key(input, key);
        program_key.assign(reinterpret_cast<const char *>(key), sizeof(key));
        link_program_release(out);
        out = nullptr;
        // Hit flag and link status are read from the input afterwards, so it may only be destroyed
        // once both are copied out.
        const int status = link_program_link(ctx, input, &out, &cache.callbacks);
        *hit = input->cache_hit;
        *linked = input->link_status;
        link_program_input_destroy(input);
        return status;
    }
};

TEST_F(link_cache_test, a_second_link_takes_the_program_from_the_cache)
{
    link_memory_cache cache;
    // Starts at neither 0 nor 1, so the check for 0 shows that the link really wrote the flag.
    uint8_t hit = 9, linked = 0;
    ASSERT_EQ(link_cached(cache, &hit, &linked), 0);
    EXPECT_EQ(hit, 0);
    EXPECT_EQ(linked, 1);
    EXPECT_EQ(whole_compiles, 1);
    EXPECT_EQ(cache.sets, 3) << "two containers and the program";
    ASSERT_EQ(cache.entries.count(program_key), 1u);
    const std::string &blob = cache.entries[program_key];
    // The size of everything before the record's bytes: 2 + 8 + 8 + 8 + 2 * 48 + 16 = 138. The
    // last 16 hold the record's size and then its digest, so the size is read at 122 and must
    // equal what is left after 138.
    const size_t fixed = 2u + 8u + 8u + 8u + 2u * 48u + 16u;
    ASSERT_GT(blob.size(), fixed) << "two bytes, an empty log, the count, the limits, two entries, the record";
    uint64_t record_size = 0;
    memcpy(&record_size, &blob[fixed - 16u], 8);
    EXPECT_EQ(record_size, blob.size() - fixed);

    cache.gets.clear();
    whole_compiles = 0;
    ASSERT_EQ(link_cached(cache, &hit, &linked), 0);
    EXPECT_EQ(hit, 1);
    EXPECT_EQ(linked, 1);
    EXPECT_EQ(whole_compiles, 0) << "a hit compiles nothing";
    // Three blobs with two calls each. The flag kept with each call is true when only the size was
    // asked for, so it must be true at the even positions. The program comes first, because its
    // blob names the containers.
    ASSERT_EQ(cache.gets.size(), 6u) << "each blob: its size, then its bytes";
    for (size_t i = 0; i < cache.gets.size(); ++i)
        EXPECT_EQ(cache.gets[i].second, i % 2 == 0) << i;
    EXPECT_EQ(cache.gets[0].first, program_key);
    EXPECT_EQ(cache.gets[1].first, program_key);
    EXPECT_EQ(cache.sets, 3) << "a hit stores nothing";
    ASSERT_NE(out, nullptr);
    for (uint32_t s : { (uint32_t)LINK_SLOT_VERTEX, (uint32_t)LINK_SLOT_FRAGMENT }) {
        ASSERT_NE(out->stages[s], nullptr);
        EXPECT_GT(out->stages[s]->variant_count, 0u);
        // On a hit the shaders too must end up with their containers, marked as coming from the
        // cache and equal byte for byte to what the compiler had returned.
        EXPECT_EQ(shaders[s]->binary_from_cache, 1u);
        EXPECT_EQ(std::string(static_cast<const char *>(shaders[s]->binary), (size_t)shaders[s]->binary_size),
                  std::string(bytes[s].begin(), bytes[s].end()));
    }

    /* The same shaders linked separable are another program. */
    whole_compiles = 0;
    // Only the separable flag differs. A compile shows that the flag takes part in the key and
    // that the earlier entry was not used.
    ASSERT_EQ(link_cached(cache, &hit, &linked, 1), 0);
    EXPECT_EQ(hit, 0);
    EXPECT_EQ(whole_compiles, 1);
}

/* Every damage to a stored blob is a miss: the program is compiled and
 * linked as without a cache and its blobs are stored again. */
TEST_F(link_cache_test, damaged_blobs_are_misses_and_are_stored_again)
{
    link_memory_cache cache;
    uint8_t hit = 0, linked = 0;
    ASSERT_EQ(link_cached(cache, &hit, &linked), 0);
    const std::map<std::string, std::string> stored = cache.entries;
    // A copy, not a reference: cache.entries is replaced for each case below.
    const std::string blob = stored.at(program_key);
    /* Where the record's bytes begin, after its size and digest. */
    const size_t record = 2u + 8u + 8u + 8u + 2u * 48u + 16u;
    ASSERT_GT(blob.size(), record);

    struct damage {
        std::string key;
        size_t at;   /* byte flipped, or the length kept when `cut` */
        bool cut;
    };
    std::vector<damage> cases;
    // Every byte of the first 138 is tried, then every 61st of the record, which keeps the number
    // of links down. Each position is tried both as a length to cut to and as a byte to flip.
    for (size_t i = 0; i < blob.size(); i += i < record ? 1 : 61) {
        cases.push_back({ program_key, i, true });
        cases.push_back({ program_key, i, false });
    }
    // The stride of 61 may step over the last byte, so it is added by itself.
    cases.push_back({ program_key, blob.size() - 1, false });
    for (const auto &entry : stored) {
        if (entry.first == program_key)
            continue;
        /* Every byte of a container flipped: its digest must see each one. */
        const size_t n = entry.second.size();
        for (size_t at = 0; at < n; ++at)
            cases.push_back({ entry.first, at, false });
        // Cut lengths for a container: nothing left, a single byte, a third, a half, and just one
        // byte short.
        for (size_t at : { (size_t)0, (size_t)1, n / 3, n / 2, n - 1 })
            cases.push_back({ entry.first, at, true });
    }
    for (const damage &d : cases) {
        // Each case starts from the complete stored set, so damages do not add up and the final
        // comparison is against a known state.
        cache.entries = stored;
        std::string &victim = cache.entries[d.key];
        if (d.cut)
            victim.resize(d.at);
        else
            victim[d.at] = (char)(victim[d.at] ^ 0x5A);
        whole_compiles = 0;
        ASSERT_EQ(link_cached(cache, &hit, &linked), 0) << d.at << (d.cut ? " cut" : " flipped");
        EXPECT_EQ(hit, 0) << d.at << (d.cut ? " cut" : " flipped") << (d.key == program_key ? " program" : "");
        EXPECT_EQ(linked, 1);
        EXPECT_EQ(whole_compiles, 1);
        // Comparing the whole map shows that the damaged blob was replaced with identical bytes,
        // and that nothing was added under another key. This also requires that linking the same
        // program twice stores the same blobs.
        EXPECT_EQ(cache.entries, stored) << d.at << ": every blob stored again";
    }

    /* A forged container size is a miss that allocates nothing of that
     * size: the container is read only at the size the cache holds. */
    for (uint64_t forged : { (uint64_t)0x7FFFFFF0u, (uint64_t)1u }) {
        cache.entries = stored;
        std::string &victim = cache.entries[program_key];
        // The first stage entry begins at 2 + 8 + 8 + 8 = 26. Both of its leading 8-byte fields
        // get the same forged value, so they still agree with each other and only the size the
        // cache reports can expose them.
        const size_t first_entry = 2u + 8u + 8u + 8u;
        memcpy(&victim[first_entry], &forged, 8);
        memcpy(&victim[first_entry + 8], &forged, 8);
        cache.gets.clear();
        ASSERT_EQ(link_cached(cache, &hit, &linked), 0);
        EXPECT_EQ(hit, 0);
        EXPECT_EQ(linked, 1);
        // The program's size, the program's bytes and the container's size. A fourth call would
        // mean that the container's bytes were asked for in spite of the mismatch.
        ASSERT_EQ(cache.gets.size(), 3u) << forged << ": the program, then only the container's size";
        EXPECT_TRUE(cache.gets[2].second) << forged;
    }

    /* A cache that never has anything behaves like none, but stores. */
    link_memory_cache forgetful;
    link_cache_callbacks never = forgetful.callbacks;
    // Only the lookup is replaced and always reports nothing found; storing still works and is
    // counted. Two links that store three blobs each give the 6 checked at the end.
    never.get = [](const void *, int32_t, void *, int32_t, void *) -> int32_t { return 0; };
    forgetful.callbacks = never;
    for (int i = 0; i < 2; ++i) {
        whole_compiles = 0;
        ASSERT_EQ(link_cached(forgetful, &hit, &linked), 0);
        EXPECT_EQ(hit, 0);
        EXPECT_EQ(whole_compiles, 1);
    }
    EXPECT_EQ(forgetful.sets, 6);
}

/* A hit skips the checks its link made when it was stored, so whatever
 * those checks read must match: other limits are a miss, and stored
 * containers that do not link together after all are a miss that compiles
 * and stores the program again. A hit's log is the stored one. */
TEST_F(link_cache_test, hits_need_the_stored_limits_and_stored_code_that_links)
{
    link_memory_cache cache;
    uint8_t hit = 0, linked = 0;
    ASSERT_EQ(link_cached(cache, &hit, &linked), 0);
    const std::map<std::string, std::string> stored = cache.entries;

    /* Other limits: a miss, then the program under each is stored apart
     * in the same blob, so the last one stored hits. */
    table.words[0] += 1;
    whole_compiles = 0;
    ASSERT_EQ(link_cached(cache, &hit, &linked), 0);
    EXPECT_EQ(hit, 0) << "other limits";
    EXPECT_EQ(whole_compiles, 1);
    ASSERT_EQ(link_cached(cache, &hit, &linked), 0);
    EXPECT_EQ(hit, 1);
    // Taken back so that the blobs in `stored`, made under the original limits, are valid again
    // for the cases below.
    table.words[0] -= 1;

    /* The vertex and fragment entries swap slots: each container still
     * matches its digest, but not its slot. */
    cache.entries = stored;
    std::string &blob = cache.entries[program_key];
    const size_t first = 2u + 8u + 8u + 8u;
    // Each stage entry is 48 bytes long and its slot sits at byte 36, so the two slots are at 62
    // and 110. XOR with the difference of the two slot values turns either into the other, which
    // swaps them without a temporary.
    for (size_t at : { first + 36, first + 48 + 36 })
        blob[at] = (char)(blob[at] ^ (LINK_SLOT_VERTEX ^ LINK_SLOT_FRAGMENT));
    whole_compiles = 0;
    ASSERT_EQ(link_cached(cache, &hit, &linked), 0);
    EXPECT_EQ(hit, 0);
    EXPECT_EQ(linked, 1);
    EXPECT_EQ(whole_compiles, 1);
    EXPECT_EQ(cache.entries, stored) << "stored again";
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out->stages[LINK_SLOT_VERTEX], nullptr);

    /* A stored log line is the hit's log. */
    cache.entries = stored;
    {
        link_log lines;
        link_log_init(&lines, ctx);
        link_log_add(&lines, "W0001", "kept from the stored link");
        const size_t size = link_log_serialized_size(&lines);
        link_blob_writer *writer = link_blob_writer_create(&ctx->cpom.heap, size);
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(link_log_write(&lines, writer));
        size_t length = 0;
        const char *data = static_cast<const char *>(link_blob_writer_data(writer, &length));
        std::string &program = cache.entries[program_key];
        // The stored log was empty and took the 8 bytes after the first two. The new blob keeps
        // those two bytes, inserts the written log and continues from byte 10, so everything
        // behind the log moves but stays the same.
        program = program.substr(0, 2) + std::string(data, length) + program.substr(2 + 8);
        // The writer owns the bytes that data points to; they were copied into the blob above, so
        // it can go now.
        link_blob_writer_destroy(writer);
        link_log_clear(&lines);
    }
    // The steps of link_cached are spelled out here because that method destroys the input, and
    // this test still has to read the input's log after the link.
    fresh_shaders();
    link_program_input *input = link_program_input_create(ctx);
    ASSERT_NE(input, nullptr);
    for (link_shader *sh : shaders)
        if (sh)
            link_program_input_attach_shader(input, sh);
    link_program_input_set_limits(input, &table);
    link_program_release(out);
    out = nullptr;
    ASSERT_EQ(link_program_link(ctx, input, &out, &cache.callbacks), 0);
    EXPECT_EQ(input->cache_hit, 1);
    // The stored code and text come back as one line, joined by a space and ended by a newline. A
    // fresh compile would have left the log empty, so the line can only come from the blob.
    EXPECT_EQ(std::string(link_log_get_text(&input->log)), "W0001 kept from the stored link\n");
    link_program_input_destroy(input);
}

/* What the program key holds, and that a compute program never asks. */
TEST_F(link_cache_test, program_keys_change_with_every_link_setting)
{
    fresh_shaders();
    link_program_input *input = link_program_input_create(ctx);
    ASSERT_NE(input, nullptr);
    for (link_shader *s : shaders)
        if (s)
            link_program_input_attach_shader(input, s);
    // Computes the key anew from the input's current state. The input keeps pointers to the
    // capture request and the bindings, so changing those objects in place is enough to change the
    // next key.
    auto key_of = [&]() {
        uint8_t key[LINK_CACHE_KEY_SIZE];
        link_program_cache_key(input, key);
        return std::string(reinterpret_cast<const char *>(key), sizeof(key));
    };
    const char *one[] = { "v_color" };
    const char *with_null[] = { "v_color", nullptr };
    const char *other[] = { "v_uv" };
    link_xfb_request varyings = { 1, one, 0x8C8C };
    link_program_input_set_xfb_varyings(input, &varyings);
    const std::string base = key_of();
    varyings.buffer_mode = 0x8C8D;
    EXPECT_NE(key_of(), base) << "buffer mode";
    varyings.buffer_mode = 0x8C8C;
    varyings.names = other;
    EXPECT_NE(key_of(), base) << "a name";
    // The count is 2 and the second name is null. The key must equal the one made from the single
    // real name, so null entries are skipped along with their place in the count.
    varyings = { 2, with_null, 0x8C8C };
    EXPECT_EQ(key_of(), base) << "a null name changes nothing";
    /* Two long names that differ only past their 1024th character. */
    std::string long_a(1500, 'x'), long_b(1500, 'x');
    // The difference is at index 1400, so a key that read only the first 1024 characters of a name
    // would treat both programs as one.
    long_b[1400] = 'y';
    const char *late_a[] = { long_a.c_str() };
    const char *late_b[] = { long_b.c_str() };
    varyings = { 1, late_a, 0x8C8C };
    const std::string late_key = key_of();
    varyings.names = late_b;
    EXPECT_NE(key_of(), late_key) << "names differing late";
    varyings = { 1, one, 0x8C8C };

    cutils_dict split, joined;
    cutils_dict_init(&split, nullptr, nullptr, nullptr);
    cutils_dict_init(&joined, nullptr, nullptr, nullptr);
    // Location 0 is stored as a null value in the dictionary. The key must still see the entry by
    // its name and not mistake it for no binding.
    ASSERT_EQ(cutils_dict_insert(&split, "a", (void *)(uintptr_t)0, 0), 0);
    link_program_input_set_attrib_bindings(input, &split);
    const std::string bound_at_zero = key_of();
    EXPECT_NE(bound_at_zero, base) << "a binding at location 0";
    ASSERT_EQ(cutils_dict_insert(&split, "b", (void *)(uintptr_t)1, 0), 0);
    const std::string split_key = key_of();
    EXPECT_NE(split_key, bound_at_zero) << "an added binding";
    // The names a and b run together read the same as ab. The key has to keep entries apart, or
    // these two sets of bindings could be confused.
    ASSERT_EQ(cutils_dict_insert(&joined, "ab", (void *)(uintptr_t)1, 0), 0);
    link_program_input_set_attrib_bindings(input, &joined);
    EXPECT_NE(key_of(), split_key) << "{a 0, b 1} against {ab 1}";
    link_program_input_set_separable(input, 1);
    const std::string separable = key_of();
    link_program_input_set_separable(input, 0);
    EXPECT_NE(separable, key_of()) << "separable";
    // The input still refers to the bindings, so it is destroyed before the dictionaries are.
    link_program_input_destroy(input);
    cutils_dict_term(&split);
    cutils_dict_term(&joined);

    /* A compute program is linked stage by stage: the cache is not asked. */
    for (link_shader *&s : shaders) {
        link_shader_release(s);
        s = nullptr;
    }
    bytes[LINK_SLOT_VERTEX].clear();
    bytes[LINK_SLOT_FRAGMENT].clear();
    qcf2fx::compute_desc d;
    d.x = 8;
    d.core = KQ4;
    put(LINK_SLOT_COMPUTE, qcf2fx::compute(fixtures, d));
    // Made with a finished container instead of IR. With a cache passed to the link, the empty
    // list of lookups and the zero stores below show that neither side of the cache was used.
    shader(LINK_SHADER_COMPUTE);
    link_memory_cache cache;
    input = link_program_input_create(ctx);
    ASSERT_NE(input, nullptr);
    link_program_input_attach_shader(input, shaders[LINK_SLOT_COMPUTE]);
    link_program_input_set_limits(input, &table);
    ASSERT_EQ(link_program_link(ctx, input, &out, &cache.callbacks), 0);
    EXPECT_NE(out, nullptr);
    EXPECT_TRUE(cache.gets.empty());
    EXPECT_EQ(cache.sets, 0);
    link_program_input_destroy(input);
}
