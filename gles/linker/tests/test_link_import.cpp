/* Binary symbol import from fixture containers: reading and checking the
 * stages, the trees made of their symbol tables and fragment outputs, name
 * pairs, and the arena that never runs past its block. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/tests/link_test_util.h"

namespace {

using qcf2fx::variable;

const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;
const uint32_t INT = cmpbe_chunk_TPGE_scalar_type_SINT;

/* The import flags the tables get (inputs and outputs count matrix
 * columns and are varyings; uniforms make laid-out blocks active). */
const uint8_t INPUT_FLAGS = LINK_IMPORT_MATRIX_LOCATIONS | LINK_IMPORT_USER_VARYINGS | LINK_IMPORT_BLOCK_LOCATIONS;
// None of the three INPUT_FLAGS bits is set here, and the expected location counts depend on that:
// the same mat3 shape counts three locations as an input and one as a uniform, and the Lights
// block counts none.
const uint8_t UNIFORM_FLAGS = LINK_IMPORT_LAYOUT_ACTIVE;

// A variable row reads name, scalar type, components, matrix columns, array length. So { 3, 2 } is
// a matrix of 2 columns of 3, and { 2, 0, 4 } is a vec2[4], the 0 meaning that it is no matrix.
// Other tests extend this shape, and the counts and table indices they expect follow from the
// order and number of rows.
qcf2fx::vertex_desc vertex_shape()
{
    qcf2fx::vertex_desc d;
    d.attributes = { { "a_position", FLOAT, 4 }, { "a_normal_matrix", FLOAT, 3, 3 }, { "a_mat23", FLOAT, 3, 2 } };
    d.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2, 0, 4 } };
    d.uniforms = { { "u_mvp", FLOAT, 4, 4 }, { "u_normal", FLOAT, 3, 3 }, { "u_offsets", FLOAT, 2, 0, 4 } };
    // Binding 2 and two members. Under std140 the int sits at 0, the vec4 array starts at the next
    // multiple of 16 and takes 3 * 16 bytes, which gives the block stride of 64 checked below.
    d.uniform_blocks = { { "Lights", "lights", 2, { { "count", INT, 1 }, { "colors", FLOAT, 4, 0, 3 } } } };
    // Adds two driver uniforms to the table, so it holds six entries although four are described
    // here.
    d.builtin_uniforms = true;
    return d;
}

// The varyings repeat the vertex shape's rows, so the two stages match by name and type. The
// outputs use locations 0 and 2: with the gap, the second output has index 1 but location 2, and a
// mix-up of index and location shows.
qcf2fx::fragment_desc fragment_shape()
{
    qcf2fx::fragment_desc d;
    d.varyings = { { "v_color", FLOAT, 4 }, { "v_uv", FLOAT, 2, 0, 4 } };
    d.outputs = { { "o_color", FLOAT, 4, 0, 0, 0 }, { "o_extra", FLOAT, 4, 0, 0, 2 } };
    d.samplers = { { "s_albedo", 3, 1 }, { "s_shadow", 0xffff, 2 } };
    return d;
}

// Scans the counted entries and gives the first symbol of that name, or null. Entries without a
// symbol are stepped over, because the name is read through the symbol. Callers that use the
// result without a check rely on the fixture having declared the name.
const link_symbol *find(const link_symbol_list &list, const char *name)
{
    for (uint64_t i = 0; i < list.count; ++i)
        if (list.entries[i].symbol && strcmp(list.entries[i].symbol->name, name) == 0)
            return list.entries[i].symbol;
    return nullptr;
}

// Works on the container's own table before it is serialised and gives a pointer that can be
// written through. An edit made this way reaches the importer only if it happens before put()
// turns the container into bytes.
cmpbe_chunk_SYMB *find_symb(cmpbe_chunk_SSYM &table, const char *name)
{
    for (uint32_t i = 0; i < table.count; ++i)
        if (strcmp((const char *)table.symb[i].name.data, name) == 0)
            return &table.symb[i];
    return nullptr;
}

} // namespace

// Data moves one way: put() serialises a built container into bytes, load() reads the bytes into
// roots and checks them into state, and common() then hands out the symbol tables to import. A
// test that edits bytes directly must do so between put() and load().
class link_import_test : public link_log_test {
protected:
    qcf2fx::arena fixtures;
    // An empty vector means that the slot has no stage; load() goes by this and has no separate
    // flag. During load() the reader gets pointers straight into these vectors.
    std::vector<uint8_t> bytes[LINK_SLOT_COUNT];
    cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT] = {};
    link_state state = {};

    // Replaces whatever the slot held. The ASSERT leaves only this helper and not the calling
    // test, so a failed write shows up as a failure here while the test itself goes on.
    void put(uint32_t slot, const cmpbe_chunk_QCF2 *root)
    {
        bytes[slot] = qcf2fx::write(root);
        ASSERT_FALSE(bytes[slot].empty());
    }
    /* Reads and checks the stages put so far. */
    int load()
    {
        const void *containers[LINK_SLOT_COUNT] = {};
        uint64_t sizes[LINK_SLOT_COUNT] = {};
        uint32_t mask = 0;
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            if (bytes[s].empty())
                continue;
            containers[s] = bytes[s].data();
            sizes[s] = bytes[s].size();
            // One bit per slot that has bytes. The vertex slot gives 0x02 and the fragment slot
            // 0x20, so a pair of both is 0x22.
            mask |= 1u << s;
        }
        // Set before the containers are read, so the check further down already finds the mask in
        // state.
        state.stage_mask = (uint8_t)mask;
        // A failing read returns at once and the check is skipped, so callers see the reader's own
        // status: 3 for a container it refuses, 2 when memory runs out.
        const int status = link_stage_containers_read(ctx, mask, containers, sizes, roots, &log);
        if (status != 0)
            return status;
        return link_stage_containers_check(roots, &state, &log);
    }
    // Gives null for a slot without a stage, so tests may dereference the result only for slots
    // they have put and loaded.
    const cmpbe_chunk_CMMN *common(uint32_t slot) { return link_stage_common(&state, slot); }
};

// Imports four tables of a matching pair and checks the trees node by node. The numbers all follow
// from vertex_shape() and fragment_shape(), so a change to either shape has to be carried into the
// expectations here.
TEST_F(link_import_test, vertex_and_fragment_trees)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    ASSERT_EQ(load(), 0) << text();
    EXPECT_EQ(state.language, (uint32_t)cmpbe_chunk_VELA_lang_ESSL3);
    EXPECT_EQ(state.hw_core, (uint32_t)cmpbe_chunk_VEHW_core_kq1);
    EXPECT_EQ(state.hw_minor, 1);
    // The checked state points at the very blocks inside the roots and holds no copies; the
    // comparison is of addresses.
    EXPECT_EQ(state.stage_blocks[LINK_SLOT_VERTEX].cver, roots[LINK_SLOT_VERTEX]->cver);
    EXPECT_EQ(state.stage_containers[LINK_SLOT_FRAGMENT], roots[LINK_SLOT_FRAGMENT]);
    EXPECT_EQ(common(LINK_SLOT_COMPUTE), nullptr);

    link_symbol_list inputs = {}, uniforms = {}, varyings = {}, samplers = {};
    ASSERT_EQ(import_table(&common(LINK_SLOT_VERTEX)->sinp, &inputs, LINK_SLOT_VERTEX, INPUT_FLAGS, &log), 0);
    ASSERT_EQ(import_table(&common(LINK_SLOT_VERTEX)->suni, &uniforms, LINK_SLOT_VERTEX, UNIFORM_FLAGS, &log), 0);
    ASSERT_EQ(import_table(&common(LINK_SLOT_VERTEX)->sout, &varyings, LINK_SLOT_VERTEX, INPUT_FLAGS, &log), 0);
    ASSERT_EQ(import_table(&common(LINK_SLOT_FRAGMENT)->ssmp, &samplers, LINK_SLOT_FRAGMENT, UNIFORM_FLAGS, &log), 0);
    EXPECT_EQ(inputs.count, 3u);
    EXPECT_EQ(uniforms.count, 6u); /* three, a block and two driver uniforms */

    const link_symbol *position = find(inputs, "a_position");
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->kind, (uint32_t)LINK_TYPE_FLOAT);
    EXPECT_EQ(position->basic.vector_size, 4u);
    // A vec4 of 32-bit floats is 16 bytes, 4 for each component, so the scalar_size of 2 is not a
    // byte count.
    EXPECT_EQ(position->basic.scalar_size, 2u);
    EXPECT_EQ(position->byte_size, 16u);
    // All four masks use the slot as bit number: the vertex slot is 1, so the bit is 1 << 1 =
    // 0x02. A fragment symbol has 1 << 5 = 0x20 instead.
    EXPECT_EQ(position->active_stages, 0x02);
    EXPECT_EQ(position->allocated_stages, 0x02);
    EXPECT_EQ(position->used_stages, 0x02);
    EXPECT_EQ(position->declared_stages, 0x02);
    EXPECT_EQ(position->is_user_varying, 1);
    EXPECT_EQ(position->table_index, 0u);
    // The import does not give the attribute a location; the entry for the vertex slot still reads
    // -1 afterwards.
    EXPECT_EQ(position->stage_location[1], -1);

    /* A mat3 takes a location per column as an input, one as a uniform. */
    const link_symbol *normal_matrix = find(inputs, "a_normal_matrix");
    ASSERT_NE(normal_matrix, nullptr);
    EXPECT_EQ(normal_matrix->kind, (uint32_t)LINK_TYPE_MATRIX);
    EXPECT_EQ(normal_matrix->location_count, 3u);
    // Three columns of three floats would be 36 bytes packed, but a column takes 16 here, so 3 *
    // 16 = 48.
    EXPECT_EQ(normal_matrix->byte_size, 48u);
    EXPECT_EQ(normal_matrix->table_index, 1u);
    const link_symbol *u_normal = find(uniforms, "u_normal");
    ASSERT_NE(u_normal, nullptr);
    EXPECT_EQ(u_normal->location_count, 1u);
    EXPECT_EQ(u_normal->matrix.columns, 3u);
    EXPECT_EQ(u_normal->matrix.rows, 3u);
    EXPECT_EQ(u_normal->precision, (uint32_t)cmpbe_chunk_TPGE_precision_HIGHP);

    /* vec2[4] of stride 8. */
    const link_symbol *offsets = find(uniforms, "u_offsets");
    ASSERT_NE(offsets, nullptr);
    EXPECT_EQ(offsets->kind, (uint32_t)LINK_TYPE_ARRAY);
    EXPECT_EQ(offsets->array.length, 4u);
    EXPECT_EQ(offsets->array.length_copy, 4u);
    EXPECT_EQ(offsets->array.element_stride, 8u);
    EXPECT_EQ(offsets->byte_size, 32u);
    EXPECT_EQ(offsets->location_count, 4u);
    EXPECT_EQ(offsets->binding, 0);
    // An array is two nodes, the array and its element. Binding and table index have to be on
    // both, so that code holding just the element still finds them.
    EXPECT_EQ(offsets->array.element->binding, 0);
    EXPECT_EQ(offsets->array.element->table_index, offsets->table_index);

    /* The uniform block: members with their offsets, the block's data. */
    const link_symbol *lights = find(uniforms, "Lights");
    ASSERT_NE(lights, nullptr);
    EXPECT_EQ(lights->kind, (uint32_t)LINK_TYPE_BLOCK);
    // The byte size of a block is not the sum of its members: it reads 65536, while the 64 bytes
    // that count and colors take are in block_stride.
    EXPECT_EQ(lights->byte_size, 65536u);
    EXPECT_EQ(lights->binding, 2);
    EXPECT_EQ(lights->block.has_instance_name, 1u);
    EXPECT_EQ(lights->block.block_stride, 64u);
    // Just the low two bits are compared with the memory layout, so other bits of the field do not
    // disturb this check.
    EXPECT_EQ(lights->block.layout & 3u, (uint32_t)cmpbe_chunk_TPIB_layout_memory_STD140);
    EXPECT_EQ(lights->needs_uniform_buffer_memory, 1);
    EXPECT_EQ(lights->location_count, 0u); /* uniforms do not sum a block's members */
    ASSERT_EQ(lights->block.member_count, 2u);
    // Members keep their order of declaration, so index 1 is colors. A member carries the table
    // index of its block, since it has no table entry of its own.
    const link_symbol *colors = lights->block.members[1];
    EXPECT_STREQ(colors->name, "colors");
    EXPECT_EQ(colors->address, 16u);
    EXPECT_EQ(colors->allocated_stages, 0x02);
    EXPECT_EQ(colors->explicit_location, -1);
    EXPECT_EQ(colors->needs_uniform_buffer_memory, 1);
    EXPECT_EQ(colors->array.element->needs_uniform_buffer_memory, 1);
    EXPECT_EQ(colors->table_index, lights->table_index);

    /* Driver-internal uniforms are never active. */
    const link_symbol *viewport = find(uniforms, "gl_zuno_viewport");
    ASSERT_NE(viewport, nullptr);
    EXPECT_EQ(viewport->active_stages, 0);
    // The inactive state has to reach the element node as well, or code that walks down to the
    // element would take the uniform for an active one.
    EXPECT_EQ(viewport->array.element->active_stages, 0);
    EXPECT_EQ(viewport->semantics, (uint32_t)cmpbe_chunk_SYMB_semantics_ZUNO_VIEWPORT_TRANSFORM);
    EXPECT_EQ(viewport->is_user_varying, 0);

    const link_symbol *v_uv = find(varyings, "v_uv");
    ASSERT_NE(v_uv, nullptr);
    // A varying array of four vec2 takes one location per element, not one per pair that would fit
    // a vec4.
    EXPECT_EQ(v_uv->location_count, 4u);
    EXPECT_EQ(v_uv->is_user_varying, 1);

    const link_symbol *albedo = find(samplers, "s_albedo");
    ASSERT_NE(albedo, nullptr);
    EXPECT_EQ(albedo->kind, (uint32_t)LINK_TYPE_SAMPLER);
    EXPECT_EQ(albedo->sampler_type, 1u);
    EXPECT_EQ(albedo->binding, 3);
    EXPECT_EQ(albedo->active_stages, 0x20);
    EXPECT_EQ(find(samplers, "s_shadow")->binding, -1); /* 0xffff: none */
}

// Runs the same import twice over one arena. The first call adds up the room needed, the commit
// allocates it, and the second call writes the nodes. Both calls must see the same input, because
// the block is sized by the first.
TEST_F(link_import_test, fragment_outputs)
{
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    ASSERT_EQ(load(), 0);
    const cmpbe_chunk_FOTV *fotv = state.stage_blocks[LINK_SLOT_FRAGMENT].cfra->output_vars;
    link_symbol_list outputs = {};
    link_arena arena;
    link_arena_reset(&arena, ctx);
    // The stage masks of the imported symbols come from this field: slot 5 gives the 0x20 expected
    // below.
    arena.stage = LINK_SLOT_FRAGMENT;
    ASSERT_EQ(link_import_fragment_outputs(ctx, &arena, fotv, &outputs, &log, 1), 0);
    EXPECT_EQ(outputs.capacity, 0u); /* the count pass leaves it */
    void *block;
    ASSERT_EQ(link_arena_commit(ctx, &arena, &block), 0);
    // Handed to the fixture's list right after the commit, so that a later ASSERT that leaves the
    // test does not lose the pointer.
    blocks.push_back(block);
    ASSERT_EQ(link_import_fragment_outputs(ctx, &arena, fotv, &outputs, &log, 1), 0);
    EXPECT_EQ(outputs.capacity, 2u);
    ASSERT_EQ(outputs.count, 2u);
    const link_symbol_ref &extra = outputs.entries[1];
    EXPECT_STREQ(extra.symbol->name, "o_extra");
    EXPECT_EQ(extra.symbol->explicit_location, 2);
    EXPECT_EQ(link_symbol_ref_output_location(&extra), 2u);
    EXPECT_EQ(link_symbol_ref_output_locations_used(&extra), 1u);
    EXPECT_EQ(extra.symbol->active_stages, 0x20);
    EXPECT_EQ(extra.symbol->allocated_stages, 0x20);
    EXPECT_EQ(extra.symbol->declared_stages, 0x20);
    // Index 2 equals the count, so this looks at the entry behind the two declared outputs. It
    // exists but has no symbol, which is why code walking such entries has to test the symbol
    // before it reads a name.
    EXPECT_EQ(outputs.entries[2].symbol, nullptr); /* the driver's depth entry */
    EXPECT_EQ(arena.cursor, arena.end);            /* the count was exact */
}

// Edits the container between building and writing it, to reach flag combinations that the
// descriptions do not offer, and then checks what the importer makes of them.
TEST_F(link_import_test, flags_and_semantics_from_the_container)
{
    qcf2fx::vertex_desc d = vertex_shape();
    // The seventh value of a row is its semantics. The rows pushed above leave it out, which makes
    // them ordinary user variables.
    d.attributes.push_back({ "gl_VertexID", INT, 1, 0, 0, 0, cmpbe_chunk_SYMB_semantics_VERTEX_ID });
    d.varyings.push_back({ "v_patch", FLOAT, 4, 0, 2 });
    d.varyings.push_back({ "v_view_patch", FLOAT, 4, 0, 2 });
    d.uniform_blocks.push_back({ "Packed", "", 0, { { "p", FLOAT, 4 } } });
    d.uniform_blocks.push_back({ "Std140", "", 0, { { "q", FLOAT, 4 } } });
    cmpbe_chunk_QCF2 *root = qcf2fx::vertex(fixtures, d);
    // A reference into the root, not a copy: the changes below must land in the container that
    // put() writes.
    cmpbe_chunk_CMMN &c = root->cver->cmmn;
    /* Only syntactically used: the vertex ID is active all the same. */
    find_symb(c.sinp, "gl_VertexID")->flags = cmpbe_chunk_symbol_flags_IS_SYNTACTICALLY_USED;
    /* A row-major mat2x3 (2 columns of 3). */
    find_symb(c.sinp, "a_mat23")->type.tpma->is_row_major = 1;
    cmpbe_chunk_SYMB *patch = find_symb(c.sout, "v_patch");
    patch->flags |= cmpbe_chunk_symbol_flags_IS_PER_PATCH;
    cmpbe_chunk_SYMB *view_patch = find_symb(c.sout, "v_view_patch");
    // Both bits are set to see which one wins. Further down the array reads as view dependent,
    // while v_patch, with the per-patch bit alone, reads as per patch.
    view_patch->flags |= cmpbe_chunk_symbol_flags_IS_PER_PATCH | cmpbe_chunk_symbol_flags_IS_VIEW_DEPENDENT;
    view_patch->flags |= cmpbe_chunk_symbol_flags_EXPLICIT_LOCATION | cmpbe_chunk_symbol_flags_IS_INVARIANT;
    // The location counts because EXPLICIT_LOCATION is set with it. v_color, which has no such
    // flag, comes out with -1.
    view_patch->location = 5;
    /* Blocks the container marks inactive: a packed one stays so, an std140
     * one is active under the uniform flags. */
    for (const char *name : { "Packed", "Std140" })
        find_symb(c.suni, name)->flags = 0;
    find_symb(c.suni, "Packed")->type.tpib->layout = cmpbe_chunk_TPIB_layout_memory_PACKED;
    find_symb(c.suni, "u_offsets")->binding = 0xffff;
    // An address of all ones marks a uniform without storage. It stays active but has no allocated
    // stage, so the two masks must not be taken for one another.
    find_symb(c.suni, "u_mvp")->address = 0xffffffffu;
    // The container is serialised here; edits to root after this point would have no effect on the
    // import.
    put(LINK_SLOT_VERTEX, root);
    ASSERT_EQ(load(), 0);

    link_symbol_list inputs = {}, outputs = {}, uniforms = {};
    ASSERT_EQ(import_table(&common(LINK_SLOT_VERTEX)->sinp, &inputs, LINK_SLOT_VERTEX, INPUT_FLAGS, &log), 0);
    ASSERT_EQ(import_table(&common(LINK_SLOT_VERTEX)->sout, &outputs, LINK_SLOT_VERTEX, INPUT_FLAGS, &log), 0);
    ASSERT_EQ(import_table(&common(LINK_SLOT_VERTEX)->suni, &uniforms, LINK_SLOT_VERTEX, UNIFORM_FLAGS, &log), 0);

    const link_symbol *vertex_id = find(inputs, "gl_VertexID");
    EXPECT_EQ(vertex_id->active_stages, 0x02);
    EXPECT_EQ(vertex_id->semantics, (uint32_t)LINK_SEM_VERTEX_ID);
    EXPECT_EQ(vertex_id->is_user_varying, 0);

    const link_symbol *mat23 = find(inputs, "a_mat23");
    EXPECT_EQ(mat23->matrix.is_row_major, 1u);
    EXPECT_EQ(mat23->matrix.columns, 2u);
    EXPECT_EQ(mat23->matrix.rows, 3u);
    // With row-major order the count follows the rows: 3 locations and 3 * 16 = 48 bytes, where
    // column-major order would go by the 2 columns. The columns and rows fields themselves stay 2
    // and 3.
    EXPECT_EQ(mat23->location_count, 3u);
    EXPECT_EQ(mat23->byte_size, 3u * 16u);

    const link_symbol *per_patch = find(outputs, "v_patch");
    EXPECT_EQ(per_patch->semantics, (uint32_t)LINK_SEM_PER_PATCH);
    // The per-patch semantics is passed on to the element, in contrast to the view-dependent one
    // below.
    EXPECT_EQ(per_patch->array.element->semantics, (uint32_t)LINK_SEM_PER_PATCH);
    EXPECT_EQ(per_patch->is_user_varying, 0);
    const link_symbol *view = find(outputs, "v_view_patch");
    EXPECT_EQ(view->semantics, (uint32_t)LINK_SEM_VIEW_DEPENDENT);
    EXPECT_EQ(view->array.element->semantics, 0u); /* its element keeps its own */
    EXPECT_EQ(view->is_view_dependent, 1);
    EXPECT_EQ(view->explicit_location, 5);
    EXPECT_EQ(view->is_invariant, 1u);
    EXPECT_EQ(find(outputs, "v_color")->explicit_location, -1);

    EXPECT_EQ(find(uniforms, "Packed")->active_stages, 0);
    EXPECT_EQ(find(uniforms, "Std140")->active_stages, 0x02);
    const link_symbol *offsets = find(uniforms, "u_offsets");
    EXPECT_EQ(offsets->binding, -1);
    EXPECT_EQ(offsets->array.element->binding, -1);
    const link_symbol *mvp = find(uniforms, "u_mvp");
    EXPECT_EQ(mvp->allocated_stages, 0);
    EXPECT_EQ(mvp->active_stages, 0x02);
    EXPECT_EQ(mvp->address, 0xffffffffu);
}

// Changes one thing at a time in a good fragment container and expects status 3 with the exact
// log. The unchanged pair is ESSL3, core kq1 and minor version 1, so each case differs from that
// in the fields it names.
TEST_F(link_import_test, stages_that_do_not_belong_together)
{
    struct mismatch_case {
        const char *name;
        // A plain function pointer is enough, since the lambdas capture nothing and get the
        // container as their argument.
        void (*spoil)(cmpbe_chunk_QCF2 *fragment);
        const char *log;
    };
    const mismatch_case cases[] = {
        { "languages", [](cmpbe_chunk_QCF2 *f) { f->cfra->cmmn.vela.lang = cmpbe_chunk_VELA_lang_ESSL1; },
          "L0001 Shader languages do not match.\n" },
        { "minor_version", [](cmpbe_chunk_QCF2 *f) { f->vehw.minor = 2; },
          "L0001 Shader binaries are not compatible\n" },
        { "core", [](cmpbe_chunk_QCF2 *f) { f->vehw.core = cmpbe_chunk_VEHW_core_kq4; },
          "L0001 Shader binaries are not compatible\n" },
        { "both", [](cmpbe_chunk_QCF2 *f) { f->cfra->cmmn.vela.lang = 1; f->vehw.major = 1; },
          "L0001 Shader languages do not match.\nL0001 Shader binaries are not compatible\n" },
    };
    for (const mismatch_case &c : cases) {
        link_log_clear(&log);
        // The log and the state start afresh in each round. Otherwise lines of the previous case
        // would add up, and the null check at the end could see leftovers.
        state = link_state{};
        put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
        cmpbe_chunk_QCF2 *fragment = qcf2fx::fragment(fixtures, fragment_shape());
        c.spoil(fragment);
        put(LINK_SLOT_FRAGMENT, fragment);
        EXPECT_EQ(load(), 3) << c.name;
        // The last case expects two lines, so the check does not stop at the language mismatch but
        // goes on to compare the hardware as well, in this order.
        EXPECT_EQ(text(), c.log) << c.name;
        // A refused pair leaves no block behind in state, not even that of the vertex stage, which
        // was readable by itself.
        EXPECT_EQ(state.stage_blocks[LINK_SLOT_VERTEX].any, nullptr) << c.name;
    }
}

TEST_F(link_import_test, unreadable_or_misplaced_containers)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    // Kept as a copy, because the slot's own bytes are cut in half next and the whole container is
    // needed again afterwards.
    const std::vector<uint8_t> good_fragment = bytes[LINK_SLOT_FRAGMENT];

    bytes[LINK_SLOT_FRAGMENT].resize(good_fragment.size() / 2); /* truncated */
    EXPECT_EQ(load(), 3);
    EXPECT_EQ(text(), "L0001 Invalid shader type loaded\n");
    // One unreadable container empties all the slots, including the vertex slot whose container
    // was good.
    for (cmpbe_chunk_QCF2 *root : roots)
        EXPECT_EQ(root, nullptr);

    /* A fragment container in the vertex slot does not fit it. */
    link_log_clear(&log);
    bytes[LINK_SLOT_FRAGMENT] = good_fragment;
    bytes[LINK_SLOT_VERTEX] = good_fragment;
    EXPECT_EQ(load(), 3);
    EXPECT_EQ(text(), "L0001 Invalid shader type loaded\n");

    /* Out of memory while reading: the reader's status, and no line
     * calling the container invalid. */
    link_log_clear(&log);
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    // Makes the second allocation from here fail; counting starts at 1 and 0 turns it off. It is
    // turned off right after the call so that no later allocation is hit.
    linkp_fail_alloc = 2;
    EXPECT_EQ(load(), 2);
    linkp_fail_alloc = 0;
    EXPECT_EQ(text(), "");
}

TEST_F(link_import_test, exhausted_memory_during_import_is_status_2)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    ASSERT_EQ(load(), 0);
    // The list is new in each round, so the second failure does not start from what the first one
    // left.
    for (int failing = 1; failing <= 2; ++failing) { /* the block, then the entries */
        link_symbol_list uniforms = {};
        linkp_fail_alloc = failing;
        EXPECT_EQ(import_table(&common(LINK_SLOT_VERTEX)->suni, &uniforms, LINK_SLOT_VERTEX, UNIFORM_FLAGS, &log), 2)
            << failing;
        linkp_fail_alloc = 0;
    }
}

// Hands the fill pass blocks that are too short and looks at the bytes behind them. The arena is
// set up by hand instead of through the commit, because the commit would give it a block of the
// right size.
TEST_F(link_import_test, fill_pass_never_runs_past_its_block)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    ASSERT_EQ(load(), 0);
    const cmpbe_chunk_SSYM *uniforms = &common(LINK_SLOT_VERTEX)->suni;
    link_arena arena;
    link_arena_reset(&arena, ctx);
    link_symbol_list counted = {};
    ASSERT_EQ(link_import_symbol_table(ctx, &arena, uniforms, &counted, &log), 0);
    const size_t needed = (size_t)arena.size;

    /* Every block shorter than the count: the fill stops inside it. */
    for (size_t cut : { (size_t)8, needed / 2, needed - 8 }) {
        // The buffer is 64 bytes longer than the count and painted, so an overrun lands in memory
        // the test owns and changes a visible byte.
        std::vector<uint8_t> memory(needed + 64, 0xc5);
        // A copy of the arena after counting, switched to filling. The original stays as it was,
        // so the next cut starts from the same counts.
        link_arena fill = arena;
        fill.mode = LINK_ARENA_FILL;
        fill.block = fill.cursor = memory.data();
        // The end is pulled in by cut bytes. For a cut of 8 the loop below then checks 8 + 64 = 72
        // bytes that must still be painted.
        fill.end = memory.data() + needed - cut;
        link_symbol_list list = counted;
        EXPECT_EQ(link_import_symbol_table(ctx, &fill, uniforms, &list, &log), 2) << cut;
        for (size_t i = needed - cut; i < memory.size(); ++i)
            ASSERT_EQ(memory[i], 0xc5) << "cut " << cut << " byte " << i;
    }

    /* A type the linker has no form for: 3 and no line. */
    cmpbe_chunk_TPPO pointer = {};
    // The pointed-to type is borrowed from the first uniform, u_mvp, a matrix, so its column type
    // serves.
    pointer.pointed_type.tpge = const_cast<cmpbe_chunk_TPGE *>(uniforms->symb[0].type.tpma
                                                                   ? &uniforms->symb[0].type.tpma->column_type
                                                                   : uniforms->symb[0].type.tpge);
    cmpbe_chunk_TYPE type = {};
    type.tppo = &pointer;
    link_arena_reset(&arena, ctx);
    link_symbol *node = nullptr;
    // The count pass accepts the pointer type and returns 0; the refusal comes from the second
    // call, when the node is to be filled in.
    ASSERT_EQ(link_import_type(&arena, &node, &type, 1, 1, 0, 0, &log), 0);
    void *block;
    ASSERT_EQ(link_arena_commit(ctx, &arena, &block), 0);
    blocks.push_back(block);
    EXPECT_EQ(link_import_type(&arena, &node, &type, 1, 1, 0, 0, &log), 3);
    EXPECT_EQ(text(), "");
}

// Attaches pairs of names to the varyings they mention, on the vertex outputs and on the fragment
// inputs. The pairs are imported after both tables in each pass, as they are looked up among the
// symbols of those tables.
TEST_F(link_import_test, name_pairs_onto_varyings)
{
    put(LINK_SLOT_VERTEX, qcf2fx::vertex(fixtures, vertex_shape()));
    put(LINK_SLOT_FRAGMENT, qcf2fx::fragment(fixtures, fragment_shape()));
    ASSERT_EQ(load(), 0);
    struct pair_text {
        const char *lhs, *rhs;
        uint32_t offset;
    };
    const pair_text texts[] = {
        { "v_color", "a_color", 0 }, { "v_uv", "a_uv", 1 }, { "v_color", "a_alpha", 3 },
        { "missing", "a_x", 0 },     { "v_uv", "a_late", 2 }, /* after the missing name: not reached */
    };
    std::vector<cmpbe_chunk_EPTA> pairs;
    for (const pair_text &p : texts)
        pairs.push_back({ fixtures.stri(p.lhs), p.offset, fixtures.stri(p.rhs), 0 });

    link_symbol_list vertex_outputs = {}, fragment_inputs = {};
    link_arena arena;
    link_arena_reset(&arena, ctx);
    // Pass 0 counts and pass 1 fills. Both passes make the same calls in the same order, so that
    // the room taken matches the room counted.
    for (int pass = 0; pass < 2; ++pass) {
        // The arena carries the stage for the symbols imported next, so it has to be switched
        // before each table.
        arena.stage = LINK_SLOT_VERTEX;
        ASSERT_EQ(link_import_symbol_table(ctx, &arena, &common(LINK_SLOT_VERTEX)->sout, &vertex_outputs, &log), 0);
        arena.stage = LINK_SLOT_FRAGMENT;
        ASSERT_EQ(link_import_symbol_table(ctx, &arena, &common(LINK_SLOT_FRAGMENT)->sinp, &fragment_inputs, &log), 0);
        ASSERT_EQ(link_import_name_pairs((uint32_t)pairs.size(), pairs.data(), &vertex_outputs, &fragment_inputs,
                                         &log, &arena),
                  0);
        if (pass == 0) {
            // The maxima are taken over all five pairs, including the one that is not reached:
            // v_color and v_uv each stand on the left twice, which gives 2, and no right-hand name
            // repeats, which gives 1.
            EXPECT_EQ(vertex_outputs.max_a, 2u);
            EXPECT_EQ(fragment_inputs.max_b, 1u);
            void *block;
            ASSERT_EQ(link_arena_commit(ctx, &arena, &block), 0);
            blocks.push_back(block);
        }
    }
    for (const link_symbol_list *list : { &vertex_outputs, &fragment_inputs }) {
        uint32_t count;
        const link_name_pair *color = link_symbol_ref_pairs(&list->entries[0], &count);
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(color[0].name, "a_color");
        EXPECT_EQ(color[0].offset, 0u);
        EXPECT_STREQ(color[1].name, "a_alpha");
        EXPECT_EQ(color[1].offset, 3u);
        const link_name_pair *uv = link_symbol_ref_pairs(&list->entries[1], &count);
        // v_uv has two pairs in the texts, but a_late comes after the missing name, so one is
        // attached. The call still returned 0.
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(uv[0].name, "a_uv");
    }
}

TEST_F(link_import_test, name_pair_maxima_are_the_largest_name_counts)
{
    /* Seeded: names drawn from a small pool, counted against a map. */
    const char *env = getenv("ZUNO_TEST_SEED");
    // Unset, the seed is fixed and the runs repeat. A failure prints the seed, which can be put
    // into the variable to get the same sequence again.
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 10) : 20261220u;
    // Hides the fixture's state member inside this test; nothing here needs the loaded stages.
    uint32_t state = seed;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // The low bits of a generator modulo 2^32 repeat after short periods, and the results are
        // reduced by small numbers such as 3 and 4, so the lowest eight are dropped.
        return state >> 8;
    };
    const char *const pool[] = { "v_a", "v_b", "v_c", "a_x", "a_y", "a_z", "a_w" };
    for (int round = 0; round < 20; ++round) {
        // From 1 to 400 pairs; an empty set is not drawn.
        const uint32_t n = 1 + next() % 400;
        std::vector<cmpbe_chunk_EPTA> pairs;
        std::map<std::string, uint32_t> lhs, rhs;
        for (uint32_t i = 0; i < n; ++i) {
            // The first three names of the pool serve as left sides and the last four as right
            // sides, so the two sets of counts stay apart.
            const char *l = pool[next() % 3], *r = pool[3 + next() % 4];
            pairs.push_back({ fixtures.stri(l), i, fixtures.stri(r), 0 });
            ++lhs[l];
            ++rhs[r];
        }
        uint32_t want_a = 0, want_b = 0;
        for (const auto &e : lhs)
            want_a = std::max(want_a, e.second);
        for (const auto &e : rhs)
            want_b = std::max(want_b, e.second);
        // The lists stay empty: counting needs the pairs alone, and since nothing is committed
        // there is no block to keep.
        link_symbol_list outputs = {}, inputs = {};
        link_arena arena;
        link_arena_reset(&arena, ctx);
        ASSERT_EQ(link_import_name_pairs(n, pairs.data(), &outputs, &inputs, &log, &arena), 0);
        EXPECT_EQ(outputs.max_a, want_a) << "seed " << seed;
        EXPECT_EQ(inputs.max_b, want_b) << "seed " << seed;
        // Worked through for 10 pairs with maxima 5 and 4: 16 * 10 * (3 * 5 + 4) = 3040 bytes. The
        // product is formed in 64 bits.
        EXPECT_EQ(arena.size, 16ull * n * (3ull * want_a + want_b)) << "seed " << seed;
    }
}
