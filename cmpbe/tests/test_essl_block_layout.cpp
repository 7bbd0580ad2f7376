/* Block layouts: alignments, sizes, strides and member offsets as a table
 * of types under each layout, the system's own rules (mediump components,
 * interface classes, arrays of blocks, the shared limit's sizes), and
 * random highp blocks against glslangValidator's reflection offsets. */
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "essl_test_util.h"

namespace {

// These are passed as the layout argument of the type queries. The constant packed is a layout,
// distinct from the packed field that a struct type carries and that a later test sets.
constexpr uint32_t shared_layout = CMPBEP_ESSL_PACKING_SHARED, std140 = CMPBEP_ESSL_PACKING_STD140,
                   std430 = CMPBEP_ESSL_PACKING_STD430, packed = CMPBEP_ESSL_PACKING_PACKED;
// The class argument for every row that has a real memory layout. Rows about shared variables or
// stage inputs name their own class, since the same type and layout can then give other sizes.
constexpr uint32_t memory = CMPBEP_ESSL_CLASS_UNIFORM;

} // namespace

// The types are built by hand from one pool, without parsing a shader, so a test controls each
// member, precision and qualifier directly.
class essl_block_layout : public arena_test {
protected:
    cmpbep_essl_type_cache cache;
    void SetUp() override
    {
        arena_test::SetUp();
        // The cache draws on the pool, so the base SetUp has to come first.
        ASSERT_TRUE(cmpbep_essl_type_cache_init(&cache, &pool));
    }
    // Basic types come from the cache and may be shared between calls, so a test that wants to
    // change one copies it first.
    cmpbep_essl_type *f(uint32_t n, uint32_t precision = CMPBEP_ESSL_PRECISION_HIGHP)
    {
        return cmpbep_essl_type_basic(&cache, CMPBEP_ESSL_KIND_FLOAT, n, precision, 0);
    }
    // The arguments follow the order of the GLSL name: mat(2, 3) is mat2x3, two columns that are
    // each a vec3. The column vector is the element and the column count is the length.
    cmpbep_essl_type *mat(uint32_t columns, uint32_t rows)
    {
        return cmpbep_essl_type_matrix(&pool, f(rows), columns);
    }
    cmpbep_essl_type *array(cmpbep_essl_type *element, uint32_t count)
    {
        return cmpbep_essl_type_array(&pool, element, count);
    }
    /* A struct (or a block of that storage) of the member types, in order. */
    cmpbep_essl_type *aggregate(const std::vector<cmpbep_essl_type *> &members, uint32_t kind = CMPBEP_ESSL_KIND_STRUCT,
                                uint32_t storage = CMPBEP_ESSL_BLOCK_UNIFORM)
    {
        cmpbep_essl_type *t = cmpbep_essl_type_alloc(&pool);
        t->kind = kind;
        t->block_storage = storage;
        // tail is the address of the link to fill next: first the type's members field, then the
        // next field of the member just added. The list therefore keeps the order of the vector
        // without a search for its end.
        cmpbep_essl_member **tail = &t->members;
        uint32_t index = 0;
        for (cmpbep_essl_type *m : members) {
            *tail = cmpbep_essl_member_new(&pool, m, nullptr, "m", 1, t, 1);
            (*tail)->index = index++;
            tail = &(*tail)->next;
        }
        return t;
    }
    // Counts from zero and gives null when the index is past the end. For index 1 the loop takes
    // one step and then stops on the zero; callers that use the result directly must pass an index
    // the struct has.
    cmpbep_essl_member *member(const cmpbep_essl_type *t, uint32_t index)
    {
        cmpbep_essl_member *m = t->members;
        while (m && index--)
            m = m->next;
        return m;
    }
};

TEST_F(essl_block_layout, sizes_alignments_and_strides_follow_each_layout)
{
    // last is the size without padding after the final element, padded the size in mode 1, and
    // stride the distance to a next value of the same type. For float[4] under std140 the elements
    // lie 16 apart, so last is 3 * 16 + 4 = 52, while padded and stride are 4 * 16 = 64.
    struct row {
        const char *what;
        cmpbep_essl_type *type;
        uint32_t k, layout, alignment;
        uint64_t last, padded, stride;
    };
    // Rows with the same type under two layouts show the rule that differs: std140 rounds float
    // elements up to 16 bytes and std430 keeps them at 4. Mediump components take 2 bytes in
    // memory, so a mediump vec3 is 6 bytes long but aligned and spaced at 8. A std430 mat3 ends
    // after its third column, 2 * 16 + 12 = 44.
    const row rows[] = {
        {"std140 float", f(1), memory, std140, 4, 4, 4, 16},
        {"std140 vec2", f(2), memory, std140, 8, 8, 8, 16},
        {"std140 vec3", f(3), memory, std140, 16, 12, 12, 16},
        {"std140 vec4", f(4), memory, std140, 16, 16, 16, 16},
        {"std140 float[4]", array(f(1), 4), memory, std140, 16, 52, 64, 64},
        {"std140 mat3", mat(3, 3), memory, std140, 16, 48, 48, 48},
        {"std140 mat2x3", mat(2, 3), memory, std140, 16, 32, 32, 32},
        {"std430 float", f(1), memory, std430, 4, 4, 4, 4},
        {"std430 float[4]", array(f(1), 4), memory, std430, 4, 16, 16, 16},
        {"std430 vec3[2]", array(f(3), 2), memory, std430, 16, 28, 32, 32},
        {"std430 mat3", mat(3, 3), memory, std430, 16, 44, 48, 48},
        {"std430 mat3x2", mat(3, 2), memory, std430, 8, 24, 24, 24},
        {"std430 mediump vec4", f(4, CMPBEP_ESSL_PRECISION_MEDIUMP), memory, std430, 8, 8, 8, 8},
        {"std430 mediump vec3", f(3, CMPBEP_ESSL_PRECISION_MEDIUMP), memory, std430, 8, 6, 6, 8},
        {"std430 struct { vec3; float }", aggregate({f(3), f(1)}), memory, std430, 16, 16, 16, 16},
        {"std140 struct { float }", aggregate({f(1)}), memory, std140, 16, 4, 16, 16},
        {"shared vec3", f(3), CMPBEP_ESSL_CLASS_SHARED, shared_layout, 16, 12, 16, 16},
        {"shared mat3", mat(3, 3), CMPBEP_ESSL_CLASS_SHARED, shared_layout, 16, 48, 48, 48},
        {"packed vec3[2]", array(f(3), 2), memory, packed, 16, 24, 32, 24},
        /* the interface classes have no memory layout */
        {"vertex input mat4", mat(4, 4), CMPBEP_ESSL_CLASS_VERTEX_INPUT, std140, 1, 4, 4, 16},
        {"vertex input vec3[3]", array(f(3), 3), CMPBEP_ESSL_CLASS_VERTEX_INPUT, std430, 1, 3, 3, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The zero before the layout selects column-major order; the next test passes 1 there for
        // row-major.
        EXPECT_EQ(cmpbep_essl_type_alignment(r.type, r.k, 0, r.layout), r.alignment);
        EXPECT_EQ(cmpbep_essl_type_size(r.type, r.k, 0, r.layout), r.last);
        EXPECT_EQ(cmpbep_essl_type_size_mode(r.type, r.k, 0, r.layout, 1), r.padded);
        EXPECT_EQ(cmpbep_essl_type_stride(r.type, r.k, 0, r.layout, nullptr), r.stride);
    }
    // The optional last argument receives the element count of an array. The second call must
    // write 0 for a plain vec3, and since units still holds 4 from the first call, a value left
    // untouched would be noticed.
    uint64_t units = 0;
    EXPECT_EQ(cmpbep_essl_type_stride(array(f(1), 4), memory, 0, std140, &units), 64u);
    EXPECT_EQ(units, 4u);
    EXPECT_EQ(cmpbep_essl_type_stride(f(3), memory, 0, shared_layout, &units), 16u);
    EXPECT_EQ(units, 0u);
}

TEST_F(essl_block_layout, member_offsets_matrix_layouts_and_alignment_exponents)
{
    // The vec3 is aligned to 16 but only 12 bytes long, so a float, aligned to 4, fits right
    // behind it in both layouts.
    const cmpbep_essl_type *s = aggregate({f(3), f(1)});
    EXPECT_EQ(cmpbep_essl_member_offset(member(s, 1), memory, 0, std430), 12);
    EXPECT_EQ(cmpbep_essl_member_offset(member(s, 1), memory, 0, std140), 12);

    /* row-major mat2x3 (two columns of three): vectors of 2 under std430 */
    cmpbep_essl_type *m23 = mat(2, 3);
    // Row-major storage keeps three rows of two floats, 3 * 8 = 24 bytes aligned to 8. By columns
    // it would be two vec3 at 16 bytes each, 32 in all, which is why the float behind the matrix
    // moves from 24 to 32 below.
    EXPECT_EQ(cmpbep_essl_type_alignment(m23, memory, 1, std430), 8u);
    EXPECT_EQ(cmpbep_essl_type_size(m23, memory, 1, std430), 24u);
    const cmpbep_essl_type *after = aggregate({m23, f(1)});
    EXPECT_EQ(cmpbep_essl_member_offset(member(after, 1), memory, 1, std430), 24);
    EXPECT_EQ(cmpbep_essl_member_offset(member(after, 1), memory, 0, std430), 32);

    /* an alignment exponent of 5 raises the alignment to 32 */
    cmpbep_essl_type *aligned = cmpbep_essl_type_copy(&pool, f(1));
    aligned->qualifiers[1] = 5;
    EXPECT_EQ(cmpbep_essl_type_alignment(aligned, memory, 0, std430), 32u);
    const cmpbep_essl_type *with = aggregate({f(1), aligned});
    EXPECT_EQ(cmpbep_essl_member_offset(member(with, 1), memory, 0, std430), 32);

    /* a packed struct puts its members side by side */
    cmpbep_essl_type *tight = aggregate({f(1), f(3)});
    // Without the flag the vec3 would be moved up to 16, its std430 alignment; with it the vec3
    // starts where the float ends.
    tight->packed = 1;
    EXPECT_EQ(cmpbep_essl_member_offset(member(tight, 1), memory, 0, std430), 4);

    /* a member of another struct, or none, has no offset */
    EXPECT_EQ(cmpbep_essl_member_offset(nullptr, memory, 0, std430), -1);
    // The parent given here is a float type whose member list does not hold the new member, so a
    // search of the parent cannot find it. The answer is -1 as for null, since 0 would be a valid
    // offset.
    cmpbep_essl_member *stray = cmpbep_essl_member_new(&pool, f(1), nullptr, "x", 1, f(1), 1);
    EXPECT_EQ(cmpbep_essl_member_offset(stray, memory, 0, std430), -1);
}

TEST_F(essl_block_layout, arrays_of_blocks_and_saturating_sizes)
{
    // An array of uniform blocks has the size of a single block, 16 + 4 = 20, because each element
    // is a binding of its own and not a stretch of one buffer.
    cmpbep_essl_type *uniform_block = aggregate({f(4), f(1)}, CMPBEP_ESSL_KIND_INTERFACE_BLOCK);
    EXPECT_EQ(cmpbep_essl_type_size(array(uniform_block, 4), memory, 0, std140), 20u);
    // Output blocks do lie one after another: three elements are rounded up from 20 to 32 and the
    // last counts unpadded, 96 + 20 = 116.
    cmpbep_essl_type *output_block =
        aggregate({f(4), f(1)}, CMPBEP_ESSL_KIND_INTERFACE_BLOCK, CMPBEP_ESSL_BLOCK_OUTPUT);
    EXPECT_EQ(cmpbep_essl_type_size(array(output_block, 4), memory, 0, std430), 32u * 3 + 20);

    /* vec4[2^31] twice over: far past any limit, never wrapped to a small size */
    cmpbep_essl_type *huge = array(array(f(4), 0x80000000u), 0x80000000u);
    EXPECT_GT(cmpbep_essl_type_size(huge, CMPBEP_ESSL_CLASS_SHARED, 0, shared_layout), (uint64_t)UINT32_MAX);
}

/* ---- Against glslangValidator's reflection ---------------------------------------------- */

class essl_block_layout_peer : public essl_front_test {};

// Each round writes one shader, takes the offsets glslangValidator reports for it, then compiles
// the same text with the front end under test and compares member by member.
TEST_F(essl_block_layout_peer, random_highp_blocks_match_glslang_offsets)
{
    if (system("command -v glslangValidator >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "glslangValidator is not installed";
    // S and T are the structs declared at the top of each generated shader; the other names are
    // built-in types.
    static const char *const pool_types[] = {"float", "vec2", "vec3", "vec4", "int", "ivec3", "uvec2", "mat2",
                                             "mat3", "mat4", "mat2x3", "mat3x2", "mat4x3", "S", "T"};
    // The seed is fixed and the numbers are reduced with % rather than a library distribution, so
    // a failing shader comes back in the next run.
    std::mt19937 rng(1234);
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char dir[] = "/tmp/zuno_essl_layout_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (int shader = 0; shader < 24; ++shader) {
        // The layout alternates with a period of two and row_major with a period of three, so
        // every six shaders cover both layouts with and without it.
        const char *layout = shader % 2 ? "std430" : "std140";
        const char *major = shader % 3 == 2 ? "row_major, " : "";
        const uint32_t members = 2 + rng() % 7;
        // One loop fills both streams: the member declaration goes to src and the statement that
        // reads it to body, which is added once the block is closed.
        std::ostringstream src, body;
        src << "#version 310 es\nprecision highp float;\nprecision highp int;\n"
               "struct S { vec3 a; float b; };\nstruct T { float a; vec2 b; mat3 c; };\n"
            << "layout(" << major << layout << ", binding = 0) buffer B {\n";
        std::vector<std::string> reads;
        for (uint32_t i = 0; i < members; ++i) {
            const std::string type = pool_types[rng() % (sizeof(pool_types) / sizeof(pool_types[0]))];
            const uint32_t count = rng() % 3 == 0 ? 2 + rng() % 3 : 0;
            src << "    " << type << " m" << i;
            if (count)
                src << "[" << count << "]";
            src << ";\n";
            // Every member is read in main because the reflection lists what the shader uses. An
            // array is read at element 1, which exists since counts run from 2 to 4.
            std::string read = "b.m" + std::to_string(i) + (count ? "[1]" : "");
            // The path is narrowed to one scalar that float() accepts. For a struct it goes
            // through a, the first field, whose offset is that of the struct itself. An S array m2
            // is read as b.m2[1].a.x, the last part added below because S::a is a vec3.
            if (type == "S" || type == "T")
                read += ".a";
            else if (type.compare(0, 3, "mat") == 0)
                read += "[0].x";
            else if (type.size() > 3 && type.compare(type.size() - 2, 1, "c") == 0)
                read += ".x";
            body << "    o += float(" << read << (type[0] == 'S' ? ".x" : "") << ");\n";
        }
        src << "} b;\nout vec4 o;\nvoid main() {\n    o = vec4(0.0);\n" << body.str() << "}\n";
        SCOPED_TRACE(src.str());

        const std::string path = std::string(dir) + "/block.frag";
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(src.str().c_str(), file);
        fclose(file);
        std::map<std::string, int64_t> peer;
        // The -q option prints the reflection and needs the linking that -l turns on.
        std::istringstream lines(essl_read_command("glslangValidator -l -q " + path + " 2>&1"));
        for (std::string line; std::getline(lines, line);) {
            // Reflection names members after the block, B, while the shader code and the lookup
            // further down use the instance name, b.
            if (line.compare(0, 3, "B.m") != 0)
                continue;
            // The search for a dot starts at 3 to pass the one in "B.". In "B.m2.a: offset 32" the
            // dot at 4 comes before the colon at 6, so the name is the two characters "m2"; with
            // no second dot the colon ends it.
            const size_t colon = line.find(':'), dot = line.find('.', 3);
            const std::string name = line.substr(2, (dot < colon ? dot : colon) - 2);
            const size_t at = line.find("offset ");
            // Only the first entry for a member is kept. The number begins 7 characters on, after
            // "offset ", and the conversion stops at the first character that is not a digit.
            if (at != std::string::npos && !peer.count(name))
                peer[name] = std::stoll(line.substr(at + 7));
        }
        // The operator[] used below would insert 0 for a missing name, so the count is settled
        // before any offset is compared.
        ASSERT_EQ(peer.size(), members);

        check(src.str());
        ASSERT_EQ(checked, 1) << log_text();
        const cmpbep_essl_type *block = global("b")->type;
        ASSERT_EQ(block->kind, CMPBEP_ESSL_KIND_INTERFACE_BLOCK);
        const uint32_t packing = shader % 2 ? std430 : std140;
        uint32_t i = 0;
        // The row-major argument is 0 for row_major shaders too, so their offsets have to come
        // from what the declaration recorded.
        for (const cmpbep_essl_member *m = block->members; m; m = m->next, ++i)
            EXPECT_EQ(cmpbep_essl_member_offset(m, CMPBEP_ESSL_CLASS_STORAGE_BUFFER, 0, packing),
                      peer["m" + std::to_string(i)])
                << "member m" << i;
        // One bad shader is enough to look at, and leaving by break still reaches the removal of
        // the directory.
        if (HasFailure())
            break;
    }
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

/* Layout descriptors: every level of a block's members with the offsets,
 * strides and precisions of the layout, and the failures. */
TEST_F(essl_block_layout, descriptors_describe_every_member)
{
    cmpbep_essl_type *inner = aggregate({f(3), f(1, CMPBEP_ESSL_PRECISION_MEDIUMP)});
    cmpbep_essl_type *block =
        aggregate({f(1), array(f(2), 3), mat(2, 3), inner}, CMPBEP_ESSL_KIND_INTERFACE_BLOCK, CMPBEP_ESSL_BLOCK_BUFFER);
    // Both qualifiers are set on the member and not on its type, so the descriptor has to take
    // them from there: the matrix is row-major although the call below passes 0 for the whole
    // block.
    cmpbep_essl_layout_set(&member(block, 2)->layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR, 1);
    cmpbep_essl_layout_set(&member(block, 0)->layout, CMPBEP_ESSL_LAYOUT_PRECISION, CMPBEP_ESSL_PRECISION_LOWP);
    cmpbep_essl_layout_desc d;
    ASSERT_TRUE(cmpbep_essl_layout_descriptor(&pool, block, memory, CMPBEP_ESSL_PRECISION_HIGHP, 0, std140, 0, 0, &d));
    // The descriptor has a pointer for each kind of type, and the one that is set tells the reader
    // which record to follow.
    ASSERT_NE(d.block, nullptr);
    EXPECT_EQ(d.scalar, nullptr);
    EXPECT_EQ(d.block->layout_word, 4u | std140);
    EXPECT_EQ(d.block->block_kind, 1u);
    EXPECT_EQ(d.block->size, cmpbep_essl_type_size(block, memory, 0, std140));
    ASSERT_EQ(d.block->member_count, 4u);
    const cmpbep_essl_member_layout *m = d.block->members;
    /* float: its own declared precision (lowp is code 3), stride 16 under std140 */
    ASSERT_NE(m[0].layout.scalar, nullptr);
    EXPECT_EQ(m[0].offset, 0);
    // Descriptors number the precisions their own way: the stored highp of this float is 2 and the
    // mediump of the struct member below is 1. Declared and stored precision are separate, so lowp
    // on the member leaves the highp storage alone.
    EXPECT_EQ(m[0].layout.scalar->declared_precision, 3u);
    EXPECT_EQ(m[0].layout.scalar->stored_precision, 2u);
    EXPECT_EQ(m[0].layout.scalar->stride, 16u);
    EXPECT_EQ(m[0].layout.scalar->flags, 8u);
    /* vec2[3]: the array record around the element's */
    ASSERT_NE(m[1].layout.array, nullptr);
    // The float ends at 4 and the array is aligned to 16. Its three elements take 16 bytes each,
    // so the matrix follows at 16 + 48 = 64.
    EXPECT_EQ(m[1].offset, 16);
    EXPECT_EQ(m[1].layout.array->count, 3u);
    ASSERT_NE(m[1].layout.array->element.scalar, nullptr);
    EXPECT_EQ(m[1].layout.array->element.scalar->vector_size, 2u);
    /* row-major mat2x3: its own flag inside the block; rows of 2 components */
    ASSERT_NE(m[2].layout.matrix, nullptr);
    EXPECT_EQ(m[2].offset, 64);
    EXPECT_EQ(m[2].layout.matrix->row_major, 1u);
    EXPECT_EQ(m[2].layout.matrix->columns, 2u);
    // The column record still describes a vec3 in row-major order; only the flag and the stride
    // tell how the matrix is stored.
    EXPECT_EQ(m[2].layout.matrix->column.vector_size, 3u);
    EXPECT_EQ(m[2].layout.matrix->vector_stride, 16u);
    /* the struct: its members with their own offsets, a mediump member */
    ASSERT_NE(m[3].layout.structure, nullptr);
    EXPECT_EQ(m[3].offset, cmpbep_essl_member_offset(member(block, 3), memory, 0, std140));
    ASSERT_EQ(m[3].layout.structure->member_count, 2u);
    EXPECT_EQ(m[3].layout.structure->members[1].offset, 12);
    EXPECT_EQ(m[3].layout.structure->members[1].layout.scalar->stored_precision, 1u);

    /* std430 packs the same array tighter. */
    ASSERT_TRUE(cmpbep_essl_layout_descriptor(&pool, array(f(1), 4), memory, 0, 0, std430, 0, 0, &d));
    EXPECT_EQ(d.array->element.scalar->stride, 4u);

    /* Interpolation and sampling of an input. */
    ASSERT_TRUE(cmpbep_essl_layout_descriptor(&pool, f(4), CMPBEP_ESSL_CLASS_FRAGMENT_INPUT, 0, 0, shared_layout, 2, 3,
                                              &d));
    EXPECT_EQ(d.scalar->flags, 2u | 32u);

    /* A basic type without mediump or highp has no descriptor. */
    cmpbep_essl_type *low = cmpbep_essl_type_new(&pool, CMPBEP_ESSL_KIND_FLOAT, 1, CMPBEP_ESSL_PRECISION_LOWP, 0);
    // Only the return value is checked here, and d is filled again by the next call before it is
    // read.
    EXPECT_FALSE(cmpbep_essl_layout_descriptor(&pool, low, memory, 0, 0, std140, 0, 0, &d));

    /* Atomic counters keep their offset under arrays; samplers their kind. */
    cmpbep_essl_type *counter = cmpbep_essl_type_new(&pool, CMPBEP_ESSL_KIND_ATOMIC_UINT, 1, 3, 0);
    ASSERT_TRUE(cmpbep_essl_default_layout_descriptor(&pool, array(counter, 2), 12, &d));
    ASSERT_NE(d.array, nullptr);
    ASSERT_NE(d.array->element.atomic, nullptr);
    // The array has one element record for both counters, and it carries the offset as it was
    // passed in.
    EXPECT_EQ(*d.array->element.atomic, 12u);
    cmpbep_essl_type *sampler = cmpbep_essl_type_new(&pool, CMPBEP_ESSL_KIND_SAMPLER2D, 1, 1, 0);
    ASSERT_TRUE(cmpbep_essl_default_layout_descriptor(&pool, sampler, 0, &d));
    ASSERT_NE(d.basic_kind, nullptr);
    EXPECT_EQ(*d.basic_kind, (uint32_t)CMPBEP_ESSL_KIND_SAMPLER2D);
}
