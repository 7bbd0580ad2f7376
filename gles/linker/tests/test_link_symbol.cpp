/* Linker symbols and their helpers on small hand-built trees: names in
 * messages, per-stage locations of per-vertex blocks, block indices, layout
 * copies, precision merges, type matching, propagation, built-in inputs and
 * stage sequences. */
#include <string.h>

#include <deque>

#include "gles/linker/tests/link_test_util.h"

namespace {

/* Nodes for one test, with the defaults the import gives. */
class trees {
public:
    // Hands out a pointer into nodes_. A deque that grows at its end leaves its existing elements
    // where they are, so earlier nodes stay valid while a test adds more. They live as long as the
    // trees object.
    link_symbol *node(uint32_t kind, const char *name = "")
    {
        nodes_.emplace_back();
        link_symbol *s = &nodes_.back();
        // The zero fill has to come first: it would wipe out the -1 defaults and the kind, name
        // and count set below.
        memset(s, 0, sizeof(*s));
        // 0 is a usable location, so an absent one needs its own value, -1. The merge test below
        // relies on it.
        for (int32_t &l : s->stage_location)
            l = -1;
        s->assigned_location = s->block_index = s->explicit_location = s->binding = -1;
        s->kind = kind;
        // The name field is not const although the tests pass string literals, so code run on
        // these nodes must not write through it.
        s->name = const_cast<char *>(name);
        s->location_count = 1;
        return s;
    }
    // A four-component scalar or vector type. scalar_size is a power of two: 2 gives 4 << 2 = 16
    // bytes, 1 gives 4 << 1 = 8. A test that changes vector_size afterwards does not change
    // byte_size with it.
    link_symbol *basic(uint32_t kind, uint32_t scalar_size, uint32_t precision, uint32_t semantics = 0)
    {
        link_symbol *s = node(kind);
        s->basic.scalar_size = scalar_size;
        s->basic.vector_size = 4;
        s->precision = precision;
        s->semantics = semantics;
        s->byte_size = 4u << scalar_size;
        return s;
    }
    // The stride is the element's byte_size at the time of the call, 16 for a basic node of scalar
    // size 2. Nodes from array(), aggregate() and matrix() keep a byte_size of 0, so an array of
    // one of those gets stride 0 unless the test sets it. A length of 0 stands for an unsized
    // array.
    link_symbol *array(link_symbol *element, uint32_t length)
    {
        link_symbol *s = node(LINK_TYPE_ARRAY);
        s->array.element = element;
        s->array.length = s->array.length_copy = length;
        s->array.element_stride = element->byte_size;
        return s;
    }
    // The node keeps a bare pointer to the member list, so the list is copied into lists_ first
    // and lives as long as the nodes. An empty list is allowed and gives a count of 0.
    link_symbol *aggregate(uint32_t kind, std::initializer_list<link_symbol *> members)
    {
        link_symbol *s = node(kind);
        lists_.emplace_back(members);
        link_symbol **m = lists_.back().data();
        // Structures and blocks keep their members in different fields. Any kind but
        // LINK_TYPE_STRUCT is filled in as a block.
        if (kind == LINK_TYPE_STRUCT) {
            s->structure.member_count = (uint32_t)members.size();
            s->structure.members = m;
        } else {
            s->block.member_count = (uint32_t)members.size();
            s->block.members = m;
        }
        return s;
    }
    // Columns come before rows. The scalar size and major_stride stay 0, so tests that look at
    // them set them on the returned node.
    link_symbol *matrix(uint32_t columns, uint32_t rows, uint32_t row_major)
    {
        link_symbol *s = node(LINK_TYPE_MATRIX);
        s->matrix.column_kind = LINK_TYPE_FLOAT;
        s->matrix.columns = columns;
        s->matrix.rows = rows;
        s->matrix.is_row_major = row_major;
        return s;
    }

private:
    // Deques rather than vectors, because nodes point at one another and at the lists' storage. A
    // growing vector would move its elements and leave those pointers dangling.
    std::deque<link_symbol> nodes_;
    std::deque<std::vector<link_symbol *>> lists_;
};

} // namespace

TEST(link_symbol, names_in_messages)
{
    // The position in the table is the kind value. Kinds 2 and 4 share the word "integer", so a
    // message does not tell them apart; 0 and 11 both give "unknown".
    const char *const kinds[] = { "unknown",   "floating-point", "integer", "boolean",        "integer",         "sampler",
                                  "structure", "matrix",         "array",   "atomic counter", "interface block", "unknown" };
    trees t;
    for (uint32_t kind = 0; kind < 12; ++kind)
        EXPECT_STREQ(link_type_kind_name(t.node(kind)), kinds[kind]) << kind;
    // Slots run from 0 for compute to 5 for fragment. Slot 6, which ends a stage sequence, has an
    // empty name, not a null one.
    const char *const stages[] = { "compute",  "vertex",   "tessellation control", "tessellation evaluation",
                                   "geometry", "fragment", "" };
    for (uint32_t stage = 0; stage < 7; ++stage)
        EXPECT_STREQ(link_stage_name(stage), stages[stage]) << stage;

    // A type with bit 30 set on top of a small number is still recognised. The rows below also
    // show that image types are not one unbroken range: 60 and 85 count, 61 between them does not.
    EXPECT_TRUE(link_sampler_type_is_image(49 | (1u << 30)));
    EXPECT_TRUE(link_sampler_type_is_image(60));
    EXPECT_TRUE(link_sampler_type_is_image(85));
    EXPECT_FALSE(link_sampler_type_is_image(61));
    EXPECT_FALSE(link_sampler_type_is_image(48));
    EXPECT_TRUE(link_name_is_internal("gl_zuno_x"));
    // One letter short of the internal prefix. A compare that stopped at the end of the shorter
    // string would wrongly accept it.
    EXPECT_FALSE(link_name_is_internal("gl_zun"));
    EXPECT_FALSE(link_name_is_internal("gl_Position"));
}

TEST(link_symbol, stage_locations_of_per_vertex_blocks)
{
    trees t;
    link_symbol *position = t.basic(LINK_TYPE_FLOAT, 2, 0, LINK_SEM_CLIP_POSITION);
    link_symbol *point_size = t.basic(LINK_TYPE_FLOAT, 2, 0, LINK_SEM_CLAMPED_POINTSIZE);
    position->address = 3;
    point_size->address = 4;
    link_symbol *per_vertex = t.aggregate(LINK_TYPE_BLOCK, { position, point_size });
    per_vertex->address = 9;
    // Copies address into the entry of the given stage. As the block holds a clip position, its
    // members get their own addresses too: 9 for the block, 3 and 4 for the members.
    link_symbol_set_stage_locations(per_vertex, LINK_SLOT_VERTEX);
    EXPECT_EQ(per_vertex->stage_location[1], 9);
    EXPECT_EQ(position->stage_location[1], 3);
    EXPECT_EQ(point_size->stage_location[1], 4);

    /* A block without a position member: only its own slot. */
    link_symbol *member = t.basic(LINK_TYPE_FLOAT, 2, 0);
    member->address = 5;
    link_symbol *plain = t.aggregate(LINK_TYPE_BLOCK, { member });
    plain->address = 1;
    link_symbol_set_stage_locations(plain, LINK_SLOT_FRAGMENT);
    EXPECT_EQ(plain->stage_location[5], 1);
    // The member's address of 5 is not copied, so the entry keeps the -1 it got from node().
    EXPECT_EQ(member->stage_location[5], -1);

    /* Merging: -1 keeps the destination's slot; members pair by semantics. */
    link_symbol *dst_point_size = t.basic(LINK_TYPE_FLOAT, 2, 0, LINK_SEM_CLAMPED_POINTSIZE);
    link_symbol *dst_position = t.basic(LINK_TYPE_FLOAT, 2, 0, LINK_SEM_CLIP_POSITION);
    // The members stand in the opposite order to those of per_vertex. Pairing them by index would
    // give the position 4 and the point size 3, which the checks below would catch.
    link_symbol *dst = t.aggregate(LINK_TYPE_BLOCK, { dst_point_size, dst_position });
    dst->stage_location[4] = 7;
    dst_position->stage_location[4] = 8;
    link_symbol_merge_stage_locations(dst, per_vertex);
    // per_vertex has had its locations set for the vertex stage alone, so its entry 4 is still -1
    // and must not overwrite the 7.
    EXPECT_EQ(dst->stage_location[4], 7);
    EXPECT_EQ(dst->stage_location[1], 9);
    EXPECT_EQ(dst_position->stage_location[1], 3);
    EXPECT_EQ(dst_position->stage_location[4], 8);
    EXPECT_EQ(dst_point_size->stage_location[1], 4);
}

TEST(link_symbol, block_index_reaches_every_member)
{
    trees t;
    link_symbol *leaf = t.basic(LINK_TYPE_FLOAT, 2, 0);
    // The path from the root is array, block, structure, array, float. The leaf is reached only if
    // the walk goes through both arrays and both kinds of member list.
    link_symbol *inner = t.aggregate(LINK_TYPE_STRUCT, { t.array(leaf, 2) });
    link_symbol *block = t.aggregate(LINK_TYPE_BLOCK, { inner });
    link_symbol *blocks = t.array(block, 3);
    // One call on the outermost array is enough; the index is not offset per element, so the block
    // gets 4 itself.
    link_symbol_set_block_index(blocks, 4);
    EXPECT_EQ(blocks->block_index, 4);
    EXPECT_EQ(block->block_index, 4);
    EXPECT_EQ(inner->block_index, 4);
    EXPECT_EQ(leaf->block_index, 4);
}

TEST(link_symbol, precision_merge_keeps_the_lower_precision)
{
    trees t;
    // Runs the merge both ways round. With order 0 the destination already has the lower precision
    // and must stay as it is; with order 1 it must come down to it.
    for (int order = 0; order < 2; ++order) {
        link_symbol *high = t.basic(LINK_TYPE_FLOAT, 2, 1);
        link_symbol *medium = t.basic(LINK_TYPE_FLOAT, 1, 2);
        link_symbol *dst = order ? high : medium;
        link_symbol_merge_precision(dst, order ? medium : high);
        // A larger precision code means a lower precision here: of 1 and 2 the merge keeps 2,
        // along with its scalar size 1. The byte size follows, so a destination of 16 bytes
        // shrinks to 8.
        EXPECT_EQ(dst->basic.scalar_size, 1u) << order;
        EXPECT_EQ(dst->precision, 2u) << order;
        EXPECT_EQ(dst->byte_size, 8u) << order;
    }

    /* Arrays merge their element; integers take only size and code. */
    link_symbol *a = t.array(t.basic(LINK_TYPE_FLOAT, 2, 1), 3);
    link_symbol *b = t.array(t.basic(LINK_TYPE_FLOAT, 1, 2), 3);
    link_symbol_merge_precision(a, b);
    // The stride has to shrink with the element, from 16 to 8. If it stayed, elements would be
    // laid out for a size they no longer have.
    EXPECT_EQ(a->array.element_stride, 8u);
    EXPECT_EQ(a->array.element->basic.scalar_size, 1u);
    link_symbol *i32 = t.basic(LINK_TYPE_INT, 2, 1);
    link_symbol_merge_precision(i32, t.basic(LINK_TYPE_INT, 1, 2));
    // Unlike a float, the integer keeps its scalar size of 2 when it takes the lower precision
    // code.
    EXPECT_EQ(i32->basic.scalar_size, 2u);
    EXPECT_EQ(i32->precision, 2u);

    /* (gl_Position, gl_PointSize) with only a gl_Position: the positions
     * pair and the point size is skipped. */
    link_symbol *dst_position = t.basic(LINK_TYPE_FLOAT, 2, 1, LINK_SEM_CLIP_POSITION);
    link_symbol *dst_point_size = t.basic(LINK_TYPE_FLOAT, 2, 1, LINK_SEM_CLAMPED_POINTSIZE);
    link_symbol *dst = t.aggregate(LINK_TYPE_BLOCK, { dst_position, dst_point_size });
    // One member against two: a walk that used the destination's count for both lists would read
    // past the end of this one.
    link_symbol *src = t.aggregate(LINK_TYPE_BLOCK, { t.basic(LINK_TYPE_FLOAT, 1, 2, LINK_SEM_CLIP_POSITION) });
    link_symbol_merge_precision(dst, src);
    EXPECT_EQ(dst_position->basic.scalar_size, 1u);
    EXPECT_EQ(dst_position->precision, 2u);
    EXPECT_EQ(dst_point_size->basic.scalar_size, 2u);
    EXPECT_EQ(dst_point_size->precision, 1u);
}

TEST(link_symbol, layout_copy_follows_the_tree)
{
    trees t;
    link_symbol *src_leaf = t.basic(LINK_TYPE_FLOAT, 1, 3);
    link_symbol *src_matrix = t.matrix(2, 2, 0);
    src_matrix->matrix.scalar_size = 1;
    src_matrix->matrix.major_stride = 8;
    // The source array takes stride 8 from its leaf (4 << 1), while the destination array below
    // starts with 16, so a copied stride can be told from an untouched one.
    link_symbol *src = t.aggregate(LINK_TYPE_STRUCT, { t.array(src_leaf, 2), src_matrix });
    src->byte_size = 40;
    link_symbol *dst_leaf = t.basic(LINK_TYPE_FLOAT, 2, 1);
    link_symbol *dst_matrix = t.matrix(2, 2, 0);
    link_symbol *dst_array = t.array(dst_leaf, 2);
    link_symbol *dst = t.aggregate(LINK_TYPE_STRUCT, { dst_array, dst_matrix });
    link_symbol_copy_layout(dst, src);
    // An aggregate starts with byte_size 0, so the 40 can only have come from the source's root.
    EXPECT_EQ(dst->byte_size, 40u);
    EXPECT_EQ(dst_array->array.element_stride, 8u);
    EXPECT_EQ(dst_leaf->basic.scalar_size, 1u);
    EXPECT_EQ(dst_leaf->precision, 3u);
    EXPECT_EQ(dst_matrix->matrix.major_stride, 8u);
    EXPECT_EQ(dst_matrix->matrix.scalar_size, 1u);

    /* A declaration of another kind keeps its own kind-dependent words:
     * a float's size would become a structure's member count, a matrix's
     * stride half of an array's element pointer. */
    struct mismatch {
        // The source and destination of each pair differ in kind, so the kind-dependent part of
        // dst must come through unchanged.
        link_symbol *src, *dst;
    } mismatches[] = {
        { t.basic(LINK_TYPE_FLOAT, 2, 1), t.aggregate(LINK_TYPE_STRUCT, { t.basic(LINK_TYPE_FLOAT, 2, 1) }) },
        { src_matrix, t.array(t.basic(LINK_TYPE_FLOAT, 2, 1), 2) },
        { t.array(src_leaf, 2), t.basic(LINK_TYPE_FLOAT, 2, 1) },
    };
    for (const mismatch &m : mismatches) {
        // The snapshot is taken before the call, as the copy works on the node in place.
        const link_symbol before = *m.dst;
        link_symbol_copy_layout(m.dst, m.src);
        // Compares sizeof(matrix) bytes from the start of the kind-dependent part, whichever kind
        // dst has. Fields outside that range are not checked.
        EXPECT_EQ(memcmp(&m.dst->structure, &before.structure, sizeof(before.matrix)), 0)
            << "kind " << m.src->kind << " onto kind " << m.dst->kind;
    }
}

TEST(link_symbol, types_match)
{
    trees t;
    struct match_case {
        const char *name;
        link_symbol *a, *b;
        int match;
    };
    // Two nodes of the same type, so in the first case below nothing but the explicit location can
    // cause the mismatch. Location 0 counts as given; -1 means none.
    link_symbol *loc0 = t.basic(LINK_TYPE_FLOAT, 2, 0), *loc1 = t.basic(LINK_TYPE_FLOAT, 2, 0);
    loc0->explicit_location = 0;
    loc1->explicit_location = 1;
    link_symbol *sampler_a = t.node(LINK_TYPE_SAMPLER), *sampler_b = t.node(LINK_TYPE_SAMPLER);
    sampler_a->sampler_type = 1;
    sampler_b->sampler_type = 2;
    // Most rows change one property of an otherwise equal pair. 2x3 against 3x2 has the same six
    // components and still fails. Semantics 70 against 0 fails, yet LINK_SEM_UNALLOCATED against 0
    // passes. Two alike nodes of kind 11 fail, so equal contents are not enough when the kind is
    // unknown, whereas two empty blocks do match.
    const match_case cases[] = {
        { "explicit_locations_differ", loc0, loc1, 0 },
        { "declared_on_one_side", t.basic(LINK_TYPE_FLOAT, 2, 0, LINK_SEM_UNALLOCATED), t.basic(LINK_TYPE_FLOAT, 2, 0),
          1 },
        { "semantics_differ", t.basic(LINK_TYPE_FLOAT, 2, 0, 70), t.basic(LINK_TYPE_FLOAT, 2, 0), 0 },
        { "kinds_differ", t.basic(LINK_TYPE_INT, 2, 0), t.basic(LINK_TYPE_UINT, 2, 0), 0 },
        { "2x3_and_3x2", t.matrix(2, 3, 0), t.matrix(3, 2, 0), 0 },
        { "row_major_2x2", t.matrix(2, 2, 1), t.matrix(2, 2, 1), 1 },
        { "row_and_column_major", t.matrix(2, 2, 1), t.matrix(2, 2, 0), 0 },
        { "float_arrays_3_and_4", t.array(t.basic(1, 2, 0), 3), t.array(t.basic(1, 2, 0), 4), 0 },
        { "samplers_differ", sampler_a, sampler_b, 0 },
        { "structs_match", t.aggregate(LINK_TYPE_STRUCT, { t.basic(1, 2, 0), t.matrix(2, 2, 0) }),
          t.aggregate(LINK_TYPE_STRUCT, { t.basic(1, 2, 0), t.matrix(2, 2, 0) }), 1 },
        { "struct_member_differs", t.aggregate(LINK_TYPE_STRUCT, { t.basic(1, 2, 0) }),
          t.aggregate(LINK_TYPE_STRUCT, { t.basic(2, 2, 0) }), 0 },
        { "member_counts_differ", t.aggregate(LINK_TYPE_BLOCK, { t.basic(1, 2, 0) }),
          t.aggregate(LINK_TYPE_BLOCK, { t.basic(1, 2, 0), t.basic(1, 2, 0) }), 0 },
        { "empty_blocks", t.aggregate(LINK_TYPE_BLOCK, {}), t.aggregate(LINK_TYPE_BLOCK, {}), 1 },
        { "unknown_kind", t.node(11), t.node(11), 0 },
    };
    for (const match_case &c : cases) {
        EXPECT_EQ(link_symbol_types_match(c.a, c.b), c.match) << c.name;
        // The answer must not depend on which symbol comes first, so each pair is also tried the
        // other way round.
        EXPECT_EQ(link_symbol_types_match(c.b, c.a), c.match) << c.name;
    }
}

TEST(link_symbol, propagation_down_the_tree)
{
    trees t;
    link_symbol *leaf = t.basic(LINK_TYPE_FLOAT, 2, 0);
    link_symbol *member = t.aggregate(LINK_TYPE_STRUCT, { leaf });
    link_symbol *structure = t.aggregate(LINK_TYPE_STRUCT, { member, t.basic(LINK_TYPE_INT, 2, 0) });
    link_symbol *element = t.array(structure, 2);
    link_symbol *root = t.array(element, 3);
    // Each mask is set at a different depth: active on the root, used on the inner array, declared
    // on the leaf. The checks can then tell how far down each one travels.
    root->active_stages = 0x02;
    element->used_stages = 0x20;
    leaf->declared_stages = 0x01;
    root->semantics = LINK_SEM_PER_PATCH;
    root->table_index = 6;
    root->needs_uniform_buffer_memory = 1;
    link_symbol_propagate_stage_masks(root);
    link_symbol_propagate_semantics(root);
    link_symbol_propagate_table_index(root);
    EXPECT_EQ(leaf->active_stages, 0x02);
    EXPECT_EQ(leaf->used_stages, 0x20);
    // The leaf's own bit survives although its ancestors declare nothing, so a parent's mask is
    // merged in and does not replace the child's.
    EXPECT_EQ(leaf->declared_stages, 0x01);
    EXPECT_EQ(root->used_stages, 0); /* nothing goes up */
    // The second member is a sibling of the nested structure. Checking it shows that the walk does
    // not stop after the first branch.
    EXPECT_EQ(structure->structure.members[1]->active_stages, 0x02);
    EXPECT_EQ(leaf->semantics, (uint32_t)LINK_SEM_PER_PATCH);
    EXPECT_EQ(leaf->table_index, 6u);
    EXPECT_EQ(leaf->needs_uniform_buffer_memory, 1);
    // Asked about a structure in the middle of the tree, the reader gives the same semantics as
    // the leaf field holds.
    EXPECT_EQ(link_symbol_semantics(member), (uint32_t)LINK_SEM_PER_PATCH);
}

TEST(link_symbol, builtin_fragment_inputs)
{
    struct builtin_case {
        uint32_t semantics, scalar_size, vector_size, is_unsigned, aux;
    };
    const builtin_case cases[] = {
        { 39, 1, 1, 1, 10 }, { 41, 1, 2, 0, 10 }, { 42, 2, 4, 0, 9 }, { 52, 1, 1, 1, 10 }, { 68, 1, 1, 0, 0 },
    };
    // One symbol is reused throughout, so what an earlier call left in it must not show through in
    // a later one.
    link_symbol s;
    for (const builtin_case &c : cases) {
        // A non-zero fill makes any checked field that the init leaves alone show up as 0x5a bytes
        // instead of passing as a lucky zero.
        memset(&s, 0x5a, sizeof(s));
        link_builtin_symbol_init(c.semantics, &s);
        EXPECT_EQ(s.kind, (uint32_t)LINK_TYPE_FLOAT) << c.semantics;
        EXPECT_EQ(s.semantics, c.semantics);
        EXPECT_EQ(s.basic.scalar_size, c.scalar_size) << c.semantics;
        EXPECT_EQ(s.basic.vector_size, c.vector_size) << c.semantics;
        EXPECT_EQ(s.basic.is_unsigned, c.is_unsigned) << c.semantics;
        EXPECT_EQ(s.basic.aux_qualifier, c.aux) << c.semantics;
        // 0x20 is 1 << 5, the fragment stage. The input counts as active, allocated and declared
        // there, but not yet as used.
        EXPECT_EQ(s.active_stages, 0x20);
        EXPECT_EQ(s.allocated_stages, 0x20);
        EXPECT_EQ(s.declared_stages, 0x20);
        EXPECT_EQ(s.used_stages, 0);
        EXPECT_EQ(s.assigned_location, -1);
        EXPECT_EQ(s.explicit_location, -1);
        EXPECT_EQ(s.block_index, -1);
        EXPECT_EQ(s.binding, -1);
        EXPECT_EQ(s.location_count, 1u);
        // byte_size is 1 even for the row with four components, so it must not be taken for the
        // size of the data.
        EXPECT_EQ(s.byte_size, 1u);
        EXPECT_EQ(s.name, nullptr);
    }
    // Semantics 70 is not one of these inputs. The symbol still holds the values of the last row,
    // so the zeros below show that it is cleared and not left as it was.
    link_builtin_symbol_init(70, &s);
    EXPECT_EQ(s.kind, 0u);
    EXPECT_EQ(s.semantics, 0u);
    EXPECT_EQ(s.active_stages, 0);
}

TEST(link_symbol, field_readers)
{
    trees t;
    // Different column and row counts, so that swapped outputs would fail.
    link_symbol *m = t.matrix(2, 3, 1);
    uint32_t columns, rows;
    link_symbol_matrix_size(m, &columns, &rows);
    EXPECT_EQ(columns, 2u);
    EXPECT_EQ(rows, 3u);
    link_symbol *unsized = t.array(t.basic(LINK_TYPE_FLOAT, 2, 0), 0);
    unsized->array.element_stride = 16;
    EXPECT_EQ(link_block_unsized_array_stride(t.aggregate(LINK_TYPE_BLOCK, { m, unsized })), 16u);
    // The unsized array now comes first and the result is 0: the stride is reported for an unsized
    // array in last place.
    EXPECT_EQ(link_block_unsized_array_stride(t.aggregate(LINK_TYPE_BLOCK, { unsized, m })), 0u);
    // With no members there is no last one to look at, and the reader must not index the list with
    // count - 1.
    EXPECT_EQ(link_block_unsized_array_stride(t.aggregate(LINK_TYPE_BLOCK, {})), 0u);
}

TEST(link_symbol, stage_sequences)
{
    // An empty mask gives the terminator alone.
    EXPECT_EQ(link_stage_sequence(0), 6u);
    // Each stage takes three bits, lowest stage first, and 6 ends the list. Mask 0x22 holds stages
    // 1 and 5: 1 + (5 << 3) + (6 << 6) = 1 + 40 + 384 = 425.
    EXPECT_EQ(link_stage_sequence(0x22), 425u);
    EXPECT_EQ(link_stage_sequence(0x21), 424u);
    uint32_t all = 0;
    // Builds the longest sequence by hand, stages 0 to 5 and then the 6. Seven groups of three
    // bits take 21 bits, so the word does not overflow.
    for (uint32_t stage = 0; stage <= 6; ++stage)
        all |= stage << (3 * stage);
    EXPECT_EQ(link_stage_sequence(63), all);
    /* Walking any mask's sequence visits its bits in order, then 6. */
    for (uint32_t mask = 0; mask < 64; ++mask) {
        uint32_t word = link_stage_sequence(mask), seen = 0, last = 0;
        for (;; word >>= 3) {
            const uint32_t stage = word & 7;
            if (stage == 6)
                break;
            // Three bits can also hold 7, which is neither a stage nor the end marker.
            ASSERT_LT(stage, 6u);
            // last starts at 0, so the first stage is let through by seen == 0; stage 0 would
            // otherwise fail the comparison.
            EXPECT_TRUE(seen == 0 || stage > last) << mask;
            seen |= 1u << stage;
            last = stage;
        }
        EXPECT_EQ(seen, mask);
        // __builtin_ctz is undefined for 0, so the empty mask is handled apart and expects 6, the
        // same value that ends a sequence.
        EXPECT_EQ(link_mask_first_stage(mask), mask ? (uint32_t)__builtin_ctz(mask) : 6u);
    }
}

/* ---- Interface matching: comparisons and their detail lines ---- */

#include "gles/linker/src/zuno_link_interface.h"

// Adds nothing to its base, from which the tests take log and text(). It gives the comparison
// tests a suite name of their own.
class link_compare_test : public link_log_test {};

TEST_F(link_compare_test, detail_lines_of_mismatches)
{
    trees t;
    link_compare_mode mode;
    link_compare_mode_for_kind(&mode, LINK_RESOURCE_UNIFORMS, 2);
    link_symbol *f1 = t.basic(LINK_TYPE_FLOAT, 2, 1);
    link_symbol *f2 = t.basic(LINK_TYPE_FLOAT, 2, 1);
    link_symbol *i1 = t.basic(LINK_TYPE_INT, 2, 1);
    link_symbol *v3 = t.basic(LINK_TYPE_FLOAT, 2, 1);
    // Set after basic(), so this node differs from f1 in its component count and in nothing else,
    // byte_size included.
    v3->basic.vector_size = 3;
    link_symbol *a = t.node(LINK_TYPE_FLOAT, "a"), *b = t.node(LINK_TYPE_FLOAT, "b"), *c = t.node(LINK_TYPE_FLOAT, "c");
    // node() leaves vector_size at 0. The three members are made alike here so that just their
    // names differ.
    for (link_symbol *m : { a, b, c })
        m->basic.vector_size = 1;
    link_symbol *s_ab = t.aggregate(LINK_TYPE_STRUCT, { a, b });
    link_symbol *s_ac = t.aggregate(LINK_TYPE_STRUCT, { a, c });
    link_symbol *s_a = t.aggregate(LINK_TYPE_STRUCT, { a });
    link_symbol *m3 = t.matrix(3, 3, 0), *m3r = t.matrix(3, 3, 1), *m3rs = t.matrix(3, 3, 1);
    // This matrix differs from m3 in two ways, row-major layout and stride 12 against 0, so that
    // two detail lines are expected.
    m3rs->matrix.major_stride = 12;
    link_symbol *arr4 = t.array(f1, 4), *arr5 = t.array(f2, 5), *arr4i = t.array(i1, 4);
    link_symbol *loc1 = t.basic(LINK_TYPE_FLOAT, 2, 1), *loc2 = t.basic(LINK_TYPE_FLOAT, 2, 1);
    loc1->explicit_location = 1;
    loc2->explicit_location = 2;
    link_symbol *q1 = t.basic(LINK_TYPE_FLOAT, 2, 1);
    q1->basic.aux_qualifier = 9; /* low three bits 1 */
    link_symbol *q2 = t.basic(LINK_TYPE_FLOAT, 2, 1);
    q2->basic.aux_qualifier = 8; /* low three bits 0: only bit 3 differs from f1 */
    link_symbol *atomic1 = t.node(LINK_TYPE_ATOMIC_COUNTER), *atomic2 = t.node(LINK_TYPE_ATOMIC_COUNTER);
    // The offsets differ on purpose, yet the pair is expected to match: a counter's offset is not
    // compared in this mode.
    atomic1->atomic.offset = 0;
    atomic2->atomic.offset = 4;
    const struct {
        const link_symbol *x, *y;
        int match;
        // The exact log text, order included. A comparison does not always stop at the first
        // difference: m3 against m3rs logs the stride and then the layout. For arrays, the line
        // about the element comes before the one about the array.
        const char *lines;
    } cases[] = {
        { f1, f2, 1, "" },
        { f1, i1, 0, "\tThe data type does not match.\n" },
        { f1, v3, 0, "\tThe vector size does not match.\n" },
        { s_ab, s_ac, 0, "\tThe symbol name does not match.\n" },
        { s_ab, s_a, 0, "\tThe table members count does not match.\n" },
        { m3, m3r, 0, "\tThe matrix memory layout does not match.\n" },
        { m3, m3rs, 0, "\tThe matrix stride does not match.\n\tThe matrix memory layout does not match.\n" },
        { arr4, arr5, 0, "\tThe array size does not match.\n" },
        { arr4, arr4i, 0, "\tThe data type does not match.\n\tArrays do not match.\n" },
        { loc1, loc2, 0, "\tThe location does not match.\n" },
        { q1, f1, 0, "\tThe qualifier does not match.\n" },
        { q2, f1, 1, "" },
        { atomic1, atomic2, 1, "" },
    };
    for (const auto &k : cases) {
        // The log accumulates, so without this the lines of the previous row would still be in
        // text().
        link_log_clear(&log);
        // A null log is allowed and must give the same verdict; it is passed by callers that want
        // no text.
        EXPECT_EQ(link_symbol_compare(k.x, k.y, &mode, nullptr), k.match) << k.lines;
        EXPECT_EQ(link_symbol_compare(k.x, k.y, &mode, &log), k.match) << k.lines;
        EXPECT_EQ(text(), k.lines);
    }
}

TEST_F(link_compare_test, precision_counts_where_both_stages_use_it)
{
    trees t;
    link_compare_mode mode;
    link_compare_mode_for_kind(&mode, LINK_RESOURCE_UNIFORMS, 2);
    link_symbol *merged = t.basic(LINK_TYPE_FLOAT, 2, 1);
    link_symbol *declaration = t.basic(LINK_TYPE_FLOAT, 2, 2);
    merged->name = declaration->name = const_cast<char *>("u");
    // 0x22 is the vertex bit 1 and the fragment bit 5. The message below takes the name of the
    // earlier stage from the merged symbol's masks, hence "vertex".
    merged->active_stages = merged->used_stages = 0x22;
    declaration->used_stages = 0x20;
    // A mismatch is reported as status 3, a match as 0. The two symbols differ in their precision
    // code alone, 1 against 2.
    EXPECT_EQ(link_symbol_check_declaration(merged, declaration, &mode, LINK_SLOT_FRAGMENT, &log), 3);
    EXPECT_EQ(text(), "L0001 The fragment floating-point variable u does not match the vertex variable u.\n"
                      "\tThe precision does not match.\n");
    link_log_clear(&log);
    declaration->used_stages = 0; /* declared, used by the vertex stage only */
    EXPECT_EQ(link_symbol_check_declaration(merged, declaration, &mode, LINK_SLOT_FRAGMENT, &log), 0);
    EXPECT_EQ(text(), "");
    /* Names beginning with gl_ and the node itself always pass. */
    declaration->used_stages = 0x20;
    // Comparing the node with itself would find nothing anyway; the gl_ case below is the telling
    // one, as its precision still differs.
    EXPECT_EQ(link_symbol_check_declaration(merged, merged, &mode, LINK_SLOT_FRAGMENT, &log), 0);
    declaration->name = const_cast<char *>("gl_DepthRange");
    EXPECT_EQ(link_symbol_check_declaration(merged, declaration, &mode, LINK_SLOT_FRAGMENT, &log), 0);
    /* No earlier stage in either mask. */
    declaration->name = const_cast<char *>("u");
    // used_stages keeps its 0x22, so the precision still counts, but there is no stage left to
    // name and the message falls back to its general wording.
    merged->active_stages = merged->allocated_stages = 0;
    EXPECT_EQ(link_symbol_check_declaration(merged, declaration, &mode, LINK_SLOT_FRAGMENT, &log), 3);
    // The calls that passed logged nothing after the last clear, so the text holds this one
    // message.
    EXPECT_EQ(text(), "L0001 The fragment floating-point variable u does not match the u variable declared in "
                      "earlier shader stages.\n\tThe precision does not match.\n");
}

TEST_F(link_compare_test, invariance_and_separable_interfaces)
{
    trees t;
    link_compare_mode mode;
    link_compare_mode_for_kind(&mode, LINK_RESOURCE_VARYINGS, 1);
    EXPECT_STREQ(mode.code, "L0008");
    EXPECT_TRUE(mode.check_invariance && mode.all_declared && mode.check_unmatched_inputs);
    link_symbol *out = t.basic(LINK_TYPE_FLOAT, 2, 1), *in = t.basic(LINK_TYPE_FLOAT, 2, 2);
    out->name = in->name = const_cast<char *>("v");
    out->is_invariant = 1;
    EXPECT_EQ(link_symbol_check_declaration(out, in, &mode, LINK_SLOT_FRAGMENT, &log), 3);
    // The precision codes differ as well, 1 against 2, but for varyings that adds no detail line.
    // The invariance message ends with an empty line of its own.
    EXPECT_EQ(text(), "L0008 The variable floating-point v is declared with inconsistent invariant qualifiers.\n\n");
    /* Across separable programs invariance counts only in the 1.00 language;
     * varying precision never does. */
    EXPECT_EQ(link_symbol_interfaces_match(out, in, 1), 0);
    EXPECT_EQ(link_symbol_interfaces_match(out, in, 2), 1);
    in->basic.vector_size = 3;
    EXPECT_EQ(link_symbol_interfaces_match(out, in, 2), 0);
    in->name = const_cast<char *>("gl_Position");
    // The vector sizes still differ, 4 against 3; the gl_ name on one side is enough to let the
    // pair through.
    EXPECT_EQ(link_symbol_interfaces_match(out, in, 2), 1);
}
