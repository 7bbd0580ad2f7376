/* Texture lookups: the builders' arithmetic on constant operands (fixed-
 * point levels, offset clamping, sizes per level, the gather orders),
 * evaluated on the host, and compute shaders calling the texture built-ins
 * translated and verified with the ops and records each call must make. */
#include <map>
#include <set>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "translate_test_util.h"

namespace {

// Checks texture building at three depths. Fixture tests call the builders on constant operands
// and read the resulting nodes directly, through a small host evaluator where the result is not a
// plain constant. Compute shaders are then translated from source and their IR text is searched
// for required and forbidden words. The last two tests expand the front end's built-in tables
// through macros, one comparing ids and transforms with the translation's tables, the other
// generating one shader per selected row, translating it and comparing the IR with golden files.
// glslangValidator, when installed, serves as an outside judge of those generated shaders.
const cmpbe_type F32X2 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 2);
const cmpbe_type F32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
const cmpbe_type I32X2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
const cmpbe_type I32X3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 3);
const cmpbe_type I32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);

/* Integer lanes of a value on the host; LD_UNIFORM reads `table`. */
struct host {
    // Lanes handed out for an LD_UNIFORM node. The node's own operands are not evaluated, so this
    // one table answers whatever address is loaded, and a lane past its end reads 0.
    std::vector<int64_t> table;

    // Walks the operand tree recursively for one lane and returns it as a signed 64-bit number. An
    // op without a case records a test failure and yields 0, so a builder that starts to emit a
    // new op needs a case here before its sizes can be checked.
    int64_t eval(const cmpbep_node *n, uint32_t at) const
    {
        EXPECT_TRUE(n);
        if (!n)
            return 0;
        const uint32_t bits = 8u << cmpbep_type_element_size_code(n->type);
        // Cuts a result to the node's element width and sign-extends it, so intermediate values
        // behave like the narrow integers they stand for. With 32 bits, 0xffffffff has bit 31 set
        // and becomes -1, while 100 is unchanged. 64-bit values return early because shifting by
        // the full width would be undefined.
        auto wrap = [&](int64_t v) {
            if (bits >= 64)
                return v;
            const uint64_t m = (1ull << bits) - 1;
            const uint64_t u = (uint64_t)v & m;
            return (int64_t)(u & (1ull << (bits - 1)) ? u | ~m : u);
        };
        auto in = [&](uint32_t i, uint32_t l) { return eval(cmpbep_node_get_operand(n, i), l); };
        switch (n->op) {
        case CMPBE_OP_CONSTANT: return cmpbep_node_const_lane_int(n, at);
        case CMPBE_OP_LD_UNIFORM: return at < table.size() ? table[at] : 0;
        // A swizzle changes which lane is read and stays on operand 0. A vector combine, below,
        // does the opposite: it picks the operand by lane and keeps the lane number.
        case CMPBE_OP_SWIZZLE: return in(0, n->attrs.swizzle.lanes[at]);
        case CMPBE_OP_VECTOR_COMBINE: return in((uint32_t)n->attrs.combine[at], at);
        case CMPBE_OP_ADD: return wrap(in(0, at) + in(1, at));
        case CMPBE_OP_MUL: return wrap(in(0, at) * in(1, at));
        case CMPBE_OP_ASHR: return wrap(in(0, at) >> in(1, at));
        case CMPBE_OP_SMAX: return std::max(in(0, at), in(1, at));
        case CMPBE_OP_ZEXT:
        case CMPBE_OP_SEXT:
        case CMPBE_OP_ITRUNC: return wrap(in(0, at));
        default: ADD_FAILURE() << "op " << n->op; return 0;
        }
    }
};

// The operands made here are constants, and the tests count on the builders folding them: several
// results are asserted to be CONSTANT nodes and are then compared bit by bit.
class build_texture : public folding_ir_test {
protected:
    cmpbep_node *f(double v) { return cmpbep_node_new_const_float(&shader, b, 1, CMPBEP_SIZE_CODE_32, v); }
    cmpbep_node *i(int64_t v, uint32_t lanes = 1)
    {
        return cmpbep_node_new_const_int(&shader, b, v, lanes, CMPBEP_SIZE_CODE_32);
    }
    // Lanes are passed as raw 32-bit patterns, so a negative lane is written as a cast:
    // (uint32_t)-9 is 0xfffffff7, which reads back as -9 when taken as signed.
    cmpbep_node *ivec(std::vector<uint32_t> lanes)
    {
        return cmpbep_node_new_const_u32(&shader, b, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32,
                                                                      (uint32_t)lanes.size()),
                                         (uint32_t)lanes.size(), lanes.data());
    }
    cmpbep_node *sampler() { return i(0); }
    // Starts from an all-zero record, so explicit levels, gathers and offset arrays are off until
    // a test switches them on. The sampler kind 5 set here is the number later looked for in the
    // lookup's parameter words.
    cmpbep_texture_params plain_2d()
    {
        cmpbep_texture_params p = {};
        p.coordinate_size = 2;
        p.transform = CMPBEP_TEX_TRANSFORM_NONE;
        p.coordinate_class = CMPBEP_TEX_CLASS_2D;
        p.sampler_kind = 5;
        return p;
    }
};

/* Levels and biases become signed 8.8 fixed point in the low 16 bits. */
TEST_F(build_texture, levels_in_fixed_point)
{
    // The level is scaled by 256 and saturated to 16 signed bits. 1.5 gives 384, or 0x0180, and
    // -0.5 gives -128, or 0xff80. -200 would be -51200 and stops at -32768, or 0x8000; 200 would
    // be 51200 and stops at 0x7fff.
    const struct {
        double level;
        uint64_t bits;
    } cases[] = {{1.5, 0x0180}, {-200.0, 0x8000}, {200.0, 0x7fff}, {-0.5, 0xff80}, {0.25, 0x0040}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        cmpbep_node *r = cmpbep_build_lod_fixed(&shader, b, f(c.level));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->op, CMPBE_OP_CONSTANT) << "folded";
        // The fixed-point bits travel in a value typed as a 32-bit float, so they are compared as
        // bits and not as a number. The upper half must be zero even for negative levels: 0xff80,
        // not 0xffffff80.
        EXPECT_EQ(r->type, f32);
        EXPECT_EQ(cmpbep_node_const_lane_bits(r, 0), c.bits);
    }
    /* Integer levels stay integers; a zero level is passed on as it is. */
    cmpbep_node *three = cmpbep_build_lod_fixed(&shader, b, i(3));
    ASSERT_TRUE(three && three->op == CMPBE_OP_CONSTANT);
    EXPECT_EQ(three->type, i32);
    // 3 * 256 is 768, or 0x300: the same scale as for float levels, but in an integer-typed
    // result.
    EXPECT_EQ(cmpbep_node_const_lane_bits(three, 0), 0x300u);
    cmpbep_node *zero = f(0.0);
    // Compares pointers: the builder must hand back the very node it was given, not an equal
    // constant.
    EXPECT_EQ(cmpbep_build_lod_fixed(&shader, b, zero), zero);
}

/* Fetch offsets are clamped to -8..7 and their missing lanes are zero. */
TEST_F(build_texture, fetch_offsets_are_clamped)
{
    cmpbep_texture_params p = plain_2d();
    p.explicit_level = 1;
    cmpbep_texture_operands o = {};
    o.sampler_address = o.sampler = sampler();
    o.coordinate = ivec({3, 4});
    o.level = i(0);
    // Each lane lies one step outside the range, so both ends of the clamp are exercised: -9 must
    // become -8 and 8 must become 7.
    o.offset = ivec({(uint32_t)-9, 8});
    cmpbep_node *t = cmpbep_build_texel_fetch(&shader, b, I32X4, &o, &p);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->op, CMPBE_OP_TEX_TEX_INDEX);
    EXPECT_EQ(t->attrs.words[4], 5u) << "the sampler kind";
    // Operand 4 of the lookup carries the offset as 16-bit lanes. Two lanes were given, so lane 2
    // shows the zero fill.
    const cmpbep_node *off = cmpbep_node_get_operand(t, 4);
    ASSERT_EQ(off->op, CMPBE_OP_CONSTANT);
    EXPECT_EQ(cmpbep_type_element_size_code(off->type), CMPBEP_SIZE_CODE_16);
    EXPECT_EQ(cmpbep_node_const_lane_int(off, 0), -8);
    EXPECT_EQ(cmpbep_node_const_lane_int(off, 1), 7);
    EXPECT_EQ(cmpbep_node_const_lane_int(off, 2), 0);
}

/* textureSize: the table's sizes minus one, shifted per level, at least 1;
 * the layer count of an array is not shifted. */
TEST_F(build_texture, sizes_per_level)
{
    // Width and height are 99 + 1 and 29 + 1. Level 3 gives 100 >> 3 = 12 and 30 >> 3 = 3; level 9
    // shifts both to 0, which the lower bound raises to 1; level -2 must act as level 0. In the
    // array case at level 2 the sizes become 25 and 7, while the layer count stays 5 + 1 = 6.
    const struct {
        int64_t level;
        int array;
        cmpbe_type type;
        std::vector<int64_t> want;
    } cases[] = {
        {3, 0, I32X2, {12, 3}},  {0, 0, I32X2, {100, 30}}, {9, 0, I32X2, {1, 1}},
        {-2, 0, I32X2, {100, 30}}, {2, 1, I32X3, {25, 7, 6}}, {0, 1, I32X3, {100, 30, 6}},
    };
    // The size builder emits a table load that cannot fold to a constant, so the result is
    // evaluated with these lanes in place of the loaded words.
    host h;
    h.table = {99, 29, 5};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        cmpbep_node *r = cmpbep_build_texture_size(&shader, b, c.type, sampler(), nullptr, i(c.level), 2, c.array);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, c.type);
        for (uint32_t lane = 0; lane < c.want.size(); ++lane)
            EXPECT_EQ(h.eval(r, lane), c.want[lane]) << lane;
    }
}

/* A gather comes back reordered (2, 3, 1, 0) and reads an explicit level;
 * four gather offsets make four lookups, lane 0 of each. */
TEST_F(build_texture, gather_orders)
{
    cmpbep_texture_params p = plain_2d();
    p.explicit_level = 1;
    p.gather = 1;
    // The gathered component is added to the base gather mode. The sum must arrive unchanged in
    // word 5 of the lookup's parameters, which is checked below.
    p.mode = CMPBEP_TEX_MODE_GATHER + 2;
    cmpbep_texture_operands o = {};
    o.sampler_address = o.sampler = sampler();
    o.coordinate = cmpbep_node_new_const_float(&shader, b, 2, CMPBEP_SIZE_CODE_32, 0.5);
    o.level = f(0.0);
    cmpbep_node *g = cmpbep_build_texture(&shader, b, F32X4, &o, &p);
    ASSERT_TRUE(g);
    // The reordering swizzle is the outermost node, and the lookup itself is its operand 0.
    ASSERT_EQ(g->op, CMPBE_OP_SWIZZLE);
    const uint8_t order[4] = {2, 3, 1, 0};
    for (uint32_t lane = 0; lane < 4; ++lane)
        EXPECT_EQ(g->attrs.swizzle.lanes[lane], order[lane]);
    const cmpbep_node *lookup = cmpbep_node_get_operand(g, 0);
    ASSERT_EQ(lookup->op, CMPBE_OP_TEX_TEX_GRD);
    EXPECT_EQ(lookup->attrs.words[5], p.mode);

    // Reuses the record and operands of the single gather, so only the offsets differ between the
    // two builds.
    p.offsets_array = 1;
    // The first components are 1, 3, 5 and 7, which is 2 * lane + 1. They differ per lookup, so
    // the check at the end of the loop proves that result lane n comes from the lookup made with
    // offset n.
    cmpbep_node *offsets[4] = {ivec({1, 2}), ivec({3, 4}), ivec({5, 6}), ivec({7, (uint32_t)-8})};
    o.offset = cmpbep_node_new_builtin_constructor(&shader, b, 4, offsets);
    ASSERT_TRUE(o.offset);
    cmpbep_node *four = cmpbep_build_texture(&shader, b, F32X4, &o, &p);
    ASSERT_TRUE(four);
    for (uint32_t lane = 0; lane < 4; ++lane) {
        SCOPED_TRACE(lane);
        /* Follow the lane through the lane moves to the lookup it reads. */
        const cmpbep_node *at = four;
        // The lane being followed, kept apart from the result lane because a swizzle may renumber
        // it on the way down. A vector combine only selects an operand and leaves it as it is.
        uint32_t from = lane;
        while (at->op == CMPBE_OP_SWIZZLE || at->op == CMPBE_OP_VECTOR_COMBINE) {
            if (at->op == CMPBE_OP_SWIZZLE) {
                from = at->attrs.swizzle.lanes[from];
                at = cmpbep_node_get_operand(at, 0);
            } else {
                at = cmpbep_node_get_operand(at, (uint32_t)at->attrs.combine[from]);
            }
        }
        ASSERT_EQ(at->op, CMPBE_OP_TEX_TEX_GRD);
        // Each of the four lookups must contribute its own lane 0, whichever result lane it ends
        // up in.
        EXPECT_EQ(from, 0u);
        const cmpbep_node *off = cmpbep_node_get_operand(at, 4);
        ASSERT_EQ(off->op, CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_node_const_lane_int(off, 0), (int64_t)(2 * lane + 1));
    }
}

/* Compute shaders calling the texture built-ins translate, verify, and
 * make the lookups each call stands for. */
TEST(texture_calls, compute_shaders_translate)
{
    const std::string head = "#version 310 es\n#extension GL_OES_gpu_shader5 : enable\n"
                             "layout(local_size_x = 1) in;\nprecision highp float;\n"
                             "uniform highp sampler2D s2; uniform highp sampler3D s3; uniform highp samplerCube sc;\n"
                             "uniform highp sampler2DShadow ss; uniform highp sampler2DArray sa;\n"
                             "uniform highp isampler2D si; uniform highp usampler2DArray sua;\n"
                             "uniform highp sampler2DMS sms; uniform highp samplerCubeShadow scs;\n"
                             "uniform highp sampler2DArrayShadow sas;\n"
                             "shared vec4 v; shared ivec4 iv; shared uvec4 uv; shared float f; shared ivec3 sz;\n";
    // Words in `holds` must occur in the translated IR and words in `lacks` must not. The matching
    // is textual, so the trailing space in "tex_tex " matters: it keeps tex_tex_grd and
    // tex_tex_index from satisfying it.
    struct shader_case {
        const char *body;
        std::vector<const char *> holds;
        std::vector<const char *> lacks;
    };
    // The forbidden words pin the path taken. A projective lookup divides by z for a vec3
    // coordinate and by w for a vec4, never both. Cube gradients go through log2 to a level
    // instead of tex_grdesc. A multisample size has no level and so no shift. "0s2310" is the
    // gather order 2, 3, 1, 0; with four offsets it must be absent, since each lookup supplies a
    // single lane.
    const shader_case cases[] = {
        {"v = texture(s2, v.xy);", {"tex_tex "}, {"movd", "cubemap"}},
        {"v = textureProj(s2, v.xyz);", {"movdz", "tex_tex "}, {"movdw"}},
        {"v = textureProj(s2, v);", {"movdw", "tex_tex "}, {"movdz"}},
        {"v = textureLod(s3, v.xyz, 2.5);", {"tex_tex_grd"}, {}},
        {"v = textureLod(sc, v.xyz, 1.0);", {"cubemap", "tex_tex_grd"}, {}},
        {"v = textureOffset(s2, v.xy, ivec2(-9, 8));", {"tex_tex "}, {}},
        {"f = texture(ss, v.xyz);", {"tex_tex "}, {}},
        {"f = texture(scs, v);", {"cubemap", "vector_combine <4 x f32> 0c0010", "tex_tex { 38 _float _cube _compare }"}, {}},
        {"f = textureProj(ss, v);", {"movdw", "0s012~", "tex_tex { 8 _float _2d _compare }"}, {}},
        {"f = texture(sas, v);", {"tex_tex "}, {}},
        {"v = texture(sa, v.xyz);", {"tex_tex "}, {}},
        {"iv = texelFetch(si, iv.xy, 2);", {"tex_tex_index { 35 _signed _2d }"}, {}},
        {"iv = texelFetchOffset(si, iv.xy, 0, ivec2(1, -1));", {"tex_tex_index"}, {}},
        {"v = texelFetch(sms, iv.xy, 3);", {"constant <1 x i32> 0x3", "0s~~0~", "tex_tex_index { 37 _float _2d }"}, {}},
        {"uv = texture(sua, v.xyz);", {"tex_tex { 44 _unsigned _2d }"}, {}},
        {"v = textureGrad(s2, v.xy, v.zw, v.wz);", {"tex_grdesc_der", "tex_tex_grd"}, {}},
        {"v = textureGrad(sc, v.xyz, v.xyz, v.zyx);", {"ktn_cubemap_face_index", "log2", "tex_tex_grd { 7 "}, {"tex_grdesc"}},
        {"f = textureGrad(scs, v, v.xyz, v.zyx);", {"ktn_cubemap_face_index", "tex_tex_grd { 38 "}, {"tex_grdesc"}},
        {"v = textureGather(s2, v.xy, 2);", {"tex_tex_grd { 5 _float _2d _gather4b }", "0s2310"}, {}},
        {"v = textureGather(ss, v.xy, 0.5);", {"tex_tex_grd { 8 _float _2d _gather4r_compare }", "0s2310"}, {}},
        {"v = textureGatherOffset(s2, v.xy, ivec2(1, 2), 1);", {"tex_tex_grd"}, {}},
        {"v = textureGatherOffsets(s2, v.xy, ivec2[4](ivec2(0), ivec2(1), ivec2(2), ivec2(-9)), 3);",
         {"tex_tex_grd { 5 _float _2d _gather4a }", "0s~~~0"}, {"0s2310"}},
        {"f = dFdx(v.x) + dFdy(v.y);", {"tex_delta", "gl_zuno_rotate"}, {}},
        {"sz = textureSize(sa, 1);", {"ld_uniform", "ashr"}, {"tex_"}},
        {"sz.xy = textureSize(sms);", {"ld_uniform"}, {"ashr", "tex_"}},
    };
    for (const shader_case &c : cases)
        translate_compute_with_words(head, c.body, c.holds, c.lacks);
}

/* The front end's texture rows and the translation's tables agree on one
 * numbering: every texture row's id is one the translation knows, one name
 * has one id except the two projective 1.00 lookups, whose id follows the
 * coordinate size, and the 1.00 rows' transforms fit their coordinates. */
TEST(texture_calls, front_end_rows_match_the_translation_tables)
{
    // One built-in row cut down to what this test compares. The macro turns the parameter types
    // into text, so the codes in the tables need no definitions here.
    struct front_row {
        uint32_t kind, id;
        const char *name, *sampler, *coordinate;
    };
    static const front_row rows[] = {
#define CMPBEP_ESSL_BUILTIN_ROW(kind, op, name, ret, a, c, ...) {kind, op, name, #a, #c},
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_common.def"
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es100.def"
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es300.def"
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es310.def"
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_extension.def"
#undef CMPBEP_ESSL_BUILTIN_ROW
    };
    struct es100 {
        uint32_t id, transform;
    };
    static const es100 table[] = {
#define CMPBEP_TEX_ES100_ROW(id, transform, ...) {id, transform},
#include "cmpbe/translate/src/zuno_cmpbe_translate_texture_calls.def"
#undef CMPBEP_TEX_ES100_ROW
    };
    // The table is indexed by id - 130 further down, for ids up to 143. Fourteen entries cover
    // exactly 130 to 143, so stopping here on another count keeps that index in bounds.
    ASSERT_EQ(sizeof(table) / sizeof(table[0]), 14u);
    std::map<std::string, std::set<uint32_t>> ids;
    uint32_t texture_rows = 0;
    for (const front_row &r : rows) {
        if (r.kind != 48)
            continue;
        ++texture_rows;
        SCOPED_TRACE(std::string(r.name) + " " + r.sampler + " " + r.coordinate);
        EXPECT_TRUE((r.id >= 130 && r.id <= 158) || r.id == 226 || r.id == 227 || r.id == 251) << r.id;
        ids[r.name].insert(r.id);
        // Ids above 143 have no entry in the 1.00 table, so there is no transform to compare.
        if (r.id > 143)
            continue;
        const es100 &row = table[r.id - 130];
        // Confirms that the entries stand in id order without gaps. An inserted or swapped row
        // would otherwise have its transform judged against another built-in's coordinate.
        ASSERT_EQ(row.id, r.id);
        const std::string coordinate = r.coordinate;
        switch (row.transform) {
        case CMPBEP_TEX_TRANSFORM_DIVIDE_Z: EXPECT_EQ(coordinate, "VEC3"); break;
        case CMPBEP_TEX_TRANSFORM_DIVIDE_W: EXPECT_EQ(coordinate, "VEC4"); break;
        case CMPBEP_TEX_TRANSFORM_CUBE: EXPECT_EQ(coordinate, "VEC3"); break;
        default: EXPECT_TRUE(coordinate == "VEC2" || coordinate == "VEC3") << coordinate; break;
        }
    }
    // Guards against an empty pass: if the kind number or an include changed and no row matched,
    // the loop above would check nothing.
    EXPECT_GT(texture_rows, 300u);
    const std::map<std::string, std::set<uint32_t>> fixed = {
        {"texture2D", {130}},      {"texture2DProj", {131, 132}}, {"texture2DProjLod", {134, 135}},
        {"textureCube", {140}},    {"shadow2DEXT", {142}},        {"shadow2DProjEXT", {143}},
        {"textureSize", {144}},    {"texture", {145}},            {"textureProj", {146}},
        {"textureOffset", {148}},  {"texelFetch", {149}},         {"textureProjOffset", {151}},
        {"textureProjLod", {153}}, {"textureProjLodOffset", {154}}, {"textureGatherOffsets", {251}},
    };
    // Looking up a missing name inserts an empty set, so a built-in that has vanished from the
    // tables fails here instead of being skipped.
    for (const auto &name : fixed)
        EXPECT_EQ(ids[name.first], name.second) << name.first;
    for (const auto &name : ids) {
        if (name.first != "texture2DProj" && name.first != "texture2DProjLod") {
            EXPECT_EQ(name.second.size(), 1u) << name.first;
        }
    }
}

/* The nodes of `main` that take the opaque handle of `s` (a texture or
 * image lookup, a size's table index), one line each: the op with its
 * parameter record and type, then each operand as its type, a constant
 * with its value, or "handle". */
std::string texture_records(const std::string &ir)
{
    // Works on the printed IR text, so the search strings must match the printer exactly,
    // including the two spaces after "define". The body ends at the first closing brace alone on
    // its line.
    const size_t from = ir.find("define  @main(");
    const size_t to = from == std::string::npos ? std::string::npos : ir.find("\n}\n", from);
    if (to == std::string::npos)
        return "  (no main)\n";
    // Value numbers are replaced by what they stand for, so the records do not change when
    // unrelated instructions shift the numbering.
    std::map<std::string, std::string> defined; /* %N -> how it reads as an operand */
    std::set<std::string> handles;
    std::string out;
    size_t pos = from;
    while (pos < to) {
        size_t eol = ir.find('\n', pos);
        if (eol == std::string::npos || eol > to)
            eol = to;
        std::string line = ir.substr(pos, eol - pos);
        pos = eol + 1;
        const size_t eq = line.find(" = ");
        // Only lines that define a value are considered. The opening line of the function and
        // instructions without a result are passed over.
        if (line.compare(0, 3, "  %") != 0 || eq == std::string::npos)
            continue;
        const std::string id = line.substr(2, eq - 2);
        std::string rest = line.substr(eq + 3);
        // The text before the first " %" is the op with its record and type. Without operands the
        // position is npos, so the head is the whole text and the operand loop does not run.
        const size_t operands = rest.find(" %");
        const std::string head = rest.substr(0, operands);
        if (rest.compare(0, 9, "constant ") == 0) {
            defined[id] = "const " + rest.substr(9);
            continue;
        }
        // The address is only labelled here and not added to `handles`: an instruction reading it
        // directly gets no record. The bitcast made from it is what counts as the opaque handle.
        if (rest.compare(0, 8, "addr_of ") == 0 && (rest.find(" @s") != std::string::npos)) {
            defined[id] = "handle";
            continue;
        }
        bool takes_handle = false;
        std::string shown = head;
        for (size_t at = operands; at != std::string::npos;) {
            const size_t start = at + 1;
            // An operand ends at a comma or a space, or at the end of the line. The search for the
            // next one resumes from there.
            size_t end = rest.find_first_of(", ", start);
            const std::string operand = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const auto d = defined.find(operand);
            // An operand with no definition seen so far in this function prints as "?".
            const std::string as = d == defined.end() ? "?" : d->second;
            takes_handle |= handles.count(operand) != 0;
            shown += (at == operands ? " " : ", ") + as;
            at = end == std::string::npos ? std::string::npos : rest.find(" %", end);
        }
        if (rest.compare(0, 8, "bitcast ") == 0 && shown.find("handle") != std::string::npos) {
            handles.insert(id);
            defined[id] = "handle";
            continue;
        }
        /* Anything else reads as its type. */
        const size_t lt = head.find('<');
        // Takes the first bracketed part of the head: "vector_combine <4 x f32> 0c0010" is
        // remembered as "<4 x f32>". A head without one is kept whole.
        defined[id] = lt == std::string::npos ? head : head.substr(lt, head.find('>', lt) + 1 - lt);
        if (takes_handle)
            out += "  " + shown + "\n";
    }
    return out;
}

/* Every texture, image and YUV row of the front end's built-in table as
 * a small shader of its own (arguments the zero of their type, the
 * result kept), judged by glslangValidator: each one the front end
 * accepts translates with the verifier clean, and the front end accepts
 * every one glslangValidator does. */
TEST(texture_calls, every_row_of_the_table_translates)
{
    struct row {
        uint32_t kind, id;
        const char *name, *ret, *params[5];
        int fragment, compute;
        const char *extension, *file;
    };
    // ROW_FILE is expanded where each row is used, not where the row macro is defined, so
    // redefining it between the includes stamps every row with its table's version. Extension rows
    // get an empty string and have their version chosen later.
    static const row rows[] = {
#define CMPBEP_ESSL_BUILTIN_ROW(kind, op, name, ret, p1, p2, p3, p4, p5, vs, fs, cs, tcs, tes, gs, ext)           \
    {kind, op, name, #ret, {#p1, #p2, #p3, #p4, #p5}, fs, cs, #ext, ROW_FILE},
#define ROW_FILE "100"
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es100.def"
#undef ROW_FILE
#define ROW_FILE "300 es"
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es300.def"
#undef ROW_FILE
#define ROW_FILE "310 es"
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es310.def"
#undef ROW_FILE
#define ROW_FILE ""
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_extension.def"
#undef ROW_FILE
#undef CMPBEP_ESSL_BUILTIN_ROW
    };
    static const std::map<std::string, std::string> kind_names = {
#define CMPBEP_ESSL_KIND(kind, id, name, image, sampler, precision, default_precision) {#id, name},
#include "cmpbe/essl/zuno_cmpbe_essl_kinds.def"
#undef CMPBEP_ESSL_KIND
    };
    /* The version an extension's rows are written at. */
    static const std::map<std::string, std::string> extension_versions = {
        {"OES_texture_3D", "100"},     {"EXT_shadow_samplers", "100"},     {"OES_EGL_image_external", "100"},
        {"EXT_YUV_target", "300 es"},  {"OES_EGL_image_external_essl3", "300 es"},
    };
    // Opaque kinds take their shader name from the kinds table. Other codes are lowered letter by
    // letter, so VEC4 becomes vec4.
    auto type_name = [](const std::string &code) {
        const auto k = kind_names.find(code);
        if (k != kind_names.end())
            return k->second;
        std::string lower;
        for (char c : code)
            lower += (char)tolower((unsigned char)c);
        return lower;
    };
    // Most types can be built from a zero. The offset array needs a full constructor, and the
    // colour standard is written as one of its named constants.
    auto argument = [&](const std::string &code) -> std::string {
        if (code == "IVEC2_ARRAY4")
            return "ivec2[4](ivec2(0), ivec2(1), ivec2(-1), ivec2(0))";
        if (code == "YUVCSCSTANDARDEXT")
            return "itu_601";
        return type_name(code) + "(0)";
    };
    std::vector<std::string> sources, extensions;
    std::vector<const row *> of;
    for (const row &r : rows) {
        const bool image = r.id >= 239 && r.id <= 249;
        // Rows of kind 48 are all taken; of kind 41 only the image ids and 209 and 210. Those last
        // two have no opaque first parameter, so below they get no uniform and their first
        // argument is an ordinary value.
        if (r.kind != 48 && !(r.kind == 41 && (image || r.id == 209 || r.id == 210)))
            continue;
        const std::string ext = r.extension;
        std::string version = r.file;
        if (version.empty()) {
            const auto v = extension_versions.find(ext);
            version = v != extension_versions.end() ? v->second : "310 es";
        }
        const bool es100 = version == "100";
        // Compute is chosen for image rows and for rows the fragment stage lacks, provided the row
        // allows it and the version is not 100, which has no compute shaders. Otherwise fragment
        // is preferred, and vertex is the fallback.
        const char *stage = r.compute && (image || !r.fragment) && !es100 ? "comp" : r.fragment ? "frag" : "vert";
        const std::string precision = es100 ? "mediump" : "highp";
        std::string src = "#version " + version + "\n";
        if (ext != "NONE")
            src += "#extension GL_" + ext + " : require\n";
        src += "precision " + precision + " float;\nprecision " + precision + " int;\n";
        if (std::string(stage) == "comp")
            src += "layout(local_size_x = 1) in;\nlayout(std430, binding = 0) buffer S { highp float f; } sink;\n";
        else if (std::string(stage) == "frag" && !es100)
            src += "out highp vec4 o;\n";
        const std::string opaque = type_name(r.params[0]);
        if (image) {
            // The format must agree with the image's component type. In ESSL 3.10 these three
            // 32-bit single-channel formats are also the ones an image may have without being
            // declared readonly or writeonly, so one declaration serves loads, stores and atomics.
            const char *format = opaque.compare(0, 6, "iimage") == 0   ? "r32i"
                                 : opaque.compare(0, 6, "uimage") == 0 ? "r32ui"
                                                                       : "r32f";
            src += std::string("layout(") + format + ", binding = 0) uniform highp " + opaque + " s;\n";
        } else if (r.id != 209 && r.id != 210) {
            src += "uniform " + precision + " " + opaque + " s;\n";
        }
        std::string call = std::string(r.name) + "(";
        for (int i = 0; i < 5 && std::string(r.params[i]) != "NONE"; ++i) {
            const bool opaque_arg = i == 0 && r.id != 209 && r.id != 210;
            call += (i ? ", " : "") + (opaque_arg ? std::string("s") : argument(r.params[i]));
        }
        call += ")";
        const std::string ret = r.ret;
        std::string kept;
        if (ret == "NONE" || ret == "VOID") {
            kept = call + ";";
        } else {
            // ESSL does not allow .x on a scalar, so scalar results are converted directly and
            // vectors through their first component. The value goes to an output of the stage, so
            // the call is not dead code.
            const bool scalar = ret == "FLOAT" || ret == "INT" || ret == "UINT";
            kept = "highp " + type_name(ret) + " r = " + call + "; ";
            const std::string value = "float(" + std::string(scalar ? "r" : "r.x") + ")";
            kept += std::string(stage) == "comp"   ? "sink.f = " + value + ";"
                    : std::string(stage) == "vert" ? "gl_Position = vec4(" + value + ");"
                    : es100                        ? "gl_FragColor = vec4(" + value + ");"
                                                   : "o = vec4(" + value + ");";
        }
        src += "void main() { " + kept + " }\n";
        // The three vectors run in parallel: index i names the same shader in each. The extension
        // tells glslangValidator the stage and is mapped back to the API stage below. The row
        // pointers stay valid because the table is static.
        sources.push_back(src);
        extensions.push_back(std::string(".") + stage);
        of.push_back(&r);
    }
    ASSERT_GT(sources.size(), 350u);
    const bool judge = !essl_read_command("command -v glslangValidator").empty();
    // Without the validator every entry is false. The shaders are still translated and compared
    // with the golden files, but no refusal can be charged to the front end.
    const std::vector<bool> accepted = judge ? glslang_accepts(sources, extensions) : std::vector<bool>(sources.size());
    size_t judged = 0;
    std::string front_end_refusals, records, representative;
    std::set<std::string> kinds_seen;
    for (size_t i = 0; i < sources.size(); ++i) {
        judged += accepted[i];
        const uint32_t stage = extensions[i] == ".comp"   ? CMPBE_API_STAGE_COMPUTE
                               : extensions[i] == ".frag" ? CMPBE_API_STAGE_FRAGMENT
                                                          : CMPBE_API_STAGE_VERTEX;
        const translated t = translate_stage(stage, sources[i]);
        /* A shader glslangValidator refuses may still be one the front
         * end takes (its own extensions): then it translates as well. */
        if (t.status != 0 && t.log.find("F0002") == std::string::npos) {
            // Reached when translation failed and the log lacks F0002, which counts as a front-end
            // refusal. It matters only if glslangValidator took the same source. A failure that
            // does carry F0002 falls through to the assertion below and ends the test.
            if (accepted[i])
                front_end_refusals += sources[i] + t.log;
            continue;
        }
        ASSERT_EQ(t.status, 0) << sources[i] << t.log;
        EXPECT_EQ(t.verifier, "") << sources[i];
        const row &r = *of[i];
        // Each record opens with the signature, id and extension, so a difference in the golden
        // file names the row it belongs to.
        records += std::string(r.name) + "(" + r.params[0];
        for (int k = 1; k < 5 && std::string(r.params[k]) != "NONE"; ++k)
            records += std::string(", ") + r.params[k];
        records += ") " + std::to_string(r.id) + " " + r.extension + "\n" + texture_records(t.ir);
        /* The whole of main for the first row of each opaque kind. */
        if (kinds_seen.insert(r.params[0]).second) {
            // Keeps the function from its opening line through the closing brace; the + 2 takes in
            // the newline and the brace.
            const size_t from = t.ir.find("define  @main(");
            const size_t to = from == std::string::npos ? from : t.ir.find("\n}\n", from);
            representative += "; " + std::string(r.name) + "(" + r.params[0] + ")\n" +
                              (to == std::string::npos ? std::string("(no main)") : t.ir.substr(from, to + 2 - from)) +
                              "\n";
        }
    }
    /* The operands and parameters every row's lookup takes, and the IR of
     * one row per opaque kind, against their golden files
     * (ZUNO_UPDATE_GOLDEN=1 rewrites them). */
    EXPECT_TRUE(kir_matches_golden(records, "translate/tests/fixtures/texture_rows.golden.txt"));
    EXPECT_TRUE(kir_matches_golden(representative, "translate/tests/fixtures/texture_kinds.golden.txt"));
    // Skipping returns from the test, so it comes after the golden comparisons, which need no
    // validator. Only the two checks on its verdicts are left out.
    if (!judge)
        GTEST_SKIP() << "glslangValidator is not installed: the rows are not judged";
    /* glslangValidator takes nearly every row: the generated shaders are
     * well formed. */
    EXPECT_GT(judged, sources.size() * 9 / 10) << judged << " of " << sources.size();
    // Refusals are gathered over the whole run and compared once, so a failure shows every refused
    // source with its log and not just the first.
    EXPECT_EQ(front_end_refusals, "");
}

} // namespace
