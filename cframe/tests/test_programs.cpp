/* Internal programs: keys, source texts, the common context's store and
 * the per-owner caches. */
#include "cframe/tests/cframe_test_util.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "platform/sim/zuno_sim.h"

namespace {

// The argument v goes into both tile_class and colour_space, so one helper serves kind 15, whose
// key uses the tile class, and kind 16, whose key uses the colour space. A target left as {} has
// enabled 0 and counts as switched off.
cframe_shader_target on(uint32_t output_class = 0, uint32_t linear = 0, uint32_t v = 0)
{
    cframe_shader_target t = {};
    t.enabled = 1;
    t.output_class = output_class;
    t.linear = linear;
    t.tile_class = v;
    t.colour_space = v;
    return t;
}

// The flag integer_position must be set before the build, because it changes the text: with it the
// preloads read gl_FragPositionQXR, without it a tex_coord input. Apart from that flag the struct
// is uninitialised here, so text and length hold something only once the build has filled them.
std::string source_of(uint32_t kind, const cframe_shader_target *targets, uint32_t sample_code, bool ip)
{
    cframe_shader_source s;
    s.integer_position = ip;
    EXPECT_TRUE(cframe_shader_build(&s, kind, targets, sample_code)) << kind;
    return std::string(s.text, s.length);
}

/* A whole common context: the programs are compiled and linked. */
class cframe_programs_test : public ::testing::Test {
protected:
    // Each test gets its own context from SetUp. Its program store therefore starts without the
    // keys that other tests planted.
    cctx_context *ctx = nullptr;
    void SetUp() override
    {
        // The simulator's operations must be in place before the context is created, since
        // creating it already uses the platform. The reset clears what an earlier test left in the
        // simulator.
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
        ctx = cctx_create_default();
        ASSERT_NE(ctx, nullptr);
        // The tests reach into ctx->frame directly, so they stop here when the frame part did not
        // come up.
        ASSERT_TRUE(ctx->frame.ready);
    }
    void TearDown() override
    {
        // The context goes first, while the simulator's operations are still installed for its
        // teardown, and the operations are removed after it.
        cctx_release(ctx);
        base_platform_set_ops(nullptr);
    }
};

/* The sixteen sample offsets of the block lookups, as the texts list them. */
std::string offsets(const char *type)
{
    // The order interleaves the bits of the index: x is bit 0 plus twice bit 2, y is bit 1 plus
    // twice bit 3. Index 6 (0110) gives x = 0 + 2 and y = 1 + 0, so { 2, 1 }. The first four
    // entries fill a 2x2 block and the first eight a 4x2 block, which is why one table serves both
    // sample counts.
    static const int xy[16][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 }, { 2, 0 }, { 3, 0 }, { 2, 1 }, { 3, 1 },
                                   { 0, 2 }, { 1, 2 }, { 0, 3 }, { 1, 3 }, { 2, 2 }, { 3, 2 }, { 2, 3 }, { 3, 3 } };
    // The type is a parameter because the integer position lookups use ivec2 and the varying ones
    // vec2. GLSL ES allows no trailing comma in the constructor, so the sixteenth entry ends
    // without one.
    std::string text = std::string("\tconst ") + type + " offsets[16] = " + type + "[16](\n";
    for (int i = 0; i < 16; ++i)
        text += "\t\t" + std::string(type) + "(" + std::to_string(xy[i][0]) + ", " + std::to_string(xy[i][1]) + ")" +
                (i < 15 ? ",\n" : "\n");
    return text + "\t);\n";
}

// These pieces are joined in a fixed order, since GLSL ES wants every #extension line before the
// first line that is not a preprocessor directive.
const char PRELOAD_HEAD[] = "#version 310 es\n#extension GL_QXR_framebuffer_write : enable\n"
                            "#extension GL_OES_sample_variables : enable\n"
                            "#extension GL_OES_shader_multisample_interpolation : enable\n";
// Expected only in texts built with the integer position. They sit between the head and the first
// declaration, so the #extension rule still holds.
const char IP_LINES[] = "#extension GL_QXR_integer_fragment_position : enable\n#pragma disable_alpha_to_coverage\n";
const char PRECISIONS[] = "precision highp int;\nprecision highp float;\n";

} // namespace

// From the top a key holds the kind from bit 24, the sample code from bit 21, the variant in bit
// 20 and four target codes of five bits each. Target 0 has the highest five bits and target 3 the
// lowest.
TEST(cframe_program_keys, codes_pack_kind_sample_variant_and_targets)
{
    // A null target list counts as four disabled targets. Each has the code 27, binary 11011, and
    // four of them side by side make 0xDEF7B.
    EXPECT_EQ(cframe_program_key(18, nullptr, 0, 0), 0x12000000u | 0xDEF7Bu);
    // Sample code 3 adds 0x600000 and the variant adds 0x100000, so the target part reads 0x1DEF7B
    // with the variant bit included.
    EXPECT_EQ(cframe_program_key(4, nullptr, 3, 1), 0x04000000u | 3u << 21 | 0x1DEF7Bu);
    struct row {
        cframe_shader_target target;
        uint32_t kind, code;
    };
    // An enabled target starts at 9; the output class adds three times its value, linear adds 9,
    // and the tile class or colour space adds its own value. Thus on(1, 1) gives 9 + 3 + 9 = 21
    // for kind 2, and on(2, 0, 2) gives 9 + 2 + 6 = 17 for kind 15. A class outside 0 to 2 yields
    // 27, the same code as a disabled target.
    const row rows[] = {
        { {}, 0, 27 },
        { on(0), 0, 9 },
        { on(1, 1), 2, 9 + 3 + 9 },
        { on(2, 0, 2), 15, 9 + 2 + 6 },
        { on(0, 0, 3), 15, 27 }, /* no tile class 3 */
        { on(3), 0, 27 },        /* no output class 3 */
        { on(0, 0, 1), 16, 10 }, /* the colour space */
    };
    // Each row is placed at each of the four targets in turn, which shows that a code depends on
    // the target's settings and not on its position.
    for (const row &r : rows)
        for (uint32_t t = 0; t < 4; ++t) {
            cframe_shader_target targets[4] = {};
            targets[t] = r.target;
            const uint32_t key = cframe_program_key(r.kind, targets, 1, 0);
            // With sample code 1 and variant 0 the upper part is the kind times 16 plus 2; kind 15
            // gives 0xF2.
            EXPECT_EQ(key >> 20, r.kind << 4 | 1u << 1) << t;
            // Target 0 is shifted down by 15 and target 3 by 0 before the five bits are taken.
            EXPECT_EQ(key >> (15 - 5 * t) & 31u, r.code) << r.kind << " target " << t;
            // Masking out the tested target leaves the other three, which must still hold 27 each.
            // A code that spilled over its five bits would show up here.
            EXPECT_EQ(key & ~(31u << (15 - 5 * t)) & 0xFFFFFu, 0xDEF7Bu & ~(31u << (15 - 5 * t))) << t;
        }
}

// Class 2 makes a program write uvec4, class 1 ivec4 and class 0 vec4. A wrong class would pair a
// sampler or output type with a format of another numeric type, which GLSL leaves undefined.
TEST(cframe_program_keys, output_classes_follow_the_format_ids)
{
    // The loop covers all values of the eight-bit id, so an id in neither list is checked to fall
    // back to class 0. The signed groups of three lie 64 above the unsigned ones: 131 to 133
    // become 195 to 197.
    for (uint32_t id = 0; id < 256; ++id) {
        const bool u = id == 71 || id == 72 || (id >= 131 && id <= 133) || (id >= 139 && id <= 141) ||
                       (id >= 147 && id <= 149) || (id >= 155 && id <= 157);
        const bool i = id == 73 || (id >= 195 && id <= 197) || (id >= 203 && id <= 205) || (id >= 211 && id <= 213) ||
                       (id >= 219 && id <= 221);
        EXPECT_EQ(cframe_program_output_class(id), u ? 2u : i ? 1u : 0u) << id;
    }
}

/* Sources written out by hand from the fixed texts, compared byte for byte. */
TEST(cframe_program_sources, kinds_read_as_their_texts_say)
{
    const cframe_shader_target none[4] = {};
    const cframe_shader_target t2_signed[4] = { {}, {}, on(1), {} };
    // Targets 0 and 2 are on with a gap between them. Outputs and samplers keep the target's own
    // number instead of being counted up, and both targets share a single coordinate lookup
    // because they have the same layout.
    const cframe_shader_target pair[4] = { on(0), {}, on(2), {} };
    // One linear and one block target in the same program need two lookup functions. For tex_coord
    // (3.5, 2.5) and sample 5 the linear one gives (24 + 5.5, 2 + 0.5) = (29.5, 2.5), and the
    // block one (12 + 3, 4 + 0) = (15, 4).
    const cframe_shader_target linear_pair[4] = { on(0, 1), on(0, 0), {}, {} };
    const cframe_shader_target t1_rgb[4] = { {}, on(0, 0, 2), {}, {} };
    // The value 2 means the itu_709 conversion to kind 16, while the same value in t1_rgb selects
    // the RG11B10 tile read for kind 15.
    const cframe_shader_target t3_709[4] = { {}, {}, {}, on(0, 0, 2) };
    const cframe_shader_target depth_stencil[4] = { on(), on(), {}, {} };
    // Each pixel owns a 2x2 block of texels, one per sample. Pixel (5, 3) with sample 2 reads (10,
    // 6) + (0, 1) = (10, 7). Kind 2 reaches this lookup with sample code 2 and kind 8 with sample
    // code 1, so a code has to be read together with its kind.
    const std::string block_2x2 = "ivec2 lookup_4x_row(ivec2 tex_coord)\n{\n" + offsets("ivec2") +
                                  "\tivec2 base = tex_coord * ivec2(2, 2);\n\tivec2 offset = offsets[gl_SampleID];\n"
                                  "\treturn (base + offset);\n}\n";
    struct row {
        uint32_t kind;
        const cframe_shader_target *targets;
        uint32_t sample_code;
        bool ip;
        std::string text;
    };
    // In kinds 7 and 13 the depth is rebuilt from three 8-bit channels, the lowest byte in red: a
    // channel of 1.0 stands for byte 255, so the weights are 255 / 2^24, 255 / 2^16 and about 255
    // / 2^8. Three full channels add up to about 1.0. Kind 15 averages samples 0 to 3 with a
    // weight of 0.25 each.
    const row rows[] = {
        { 18, none, 0, true, "#version 300 es\nvoid main()\n{\n}\n" },
        { 0, t2_signed, 0, true,
          "#version 300 es\n#define OUTPUT_TYPE ivec4\n#define SAMPLER_TYPE isampler2D\n#define RT_INDEX 2\n"
          "precision highp int;\nprecision highp float;\nuniform OUTPUT_TYPE color;\n"
          "layout(location = RT_INDEX) out OUTPUT_TYPE fragColor;\n\nvoid main() {\n   fragColor = color;\n}\n" },
        { 2, pair, 2, true,
          std::string(PRELOAD_HEAD) + IP_LINES + "layout(early_fragment_tests) in;\n" + PRECISIONS + block_2x2 +
              "layout(location = 0) out highp vec4 fragColor0;\nlayout(location = 0) uniform highp sampler2D sampler0;\n"
              "layout(location = 2) out highp uvec4 fragColor2;\nlayout(location = 2) uniform highp usampler2D sampler2;\n"
              "void main()\n{\n\tivec2 tex_coord_lookup_4x_row = lookup_4x_row(gl_FragPositionQXR);\n"
              "\tfragColor0 = texelFetch( sampler0, tex_coord_lookup_4x_row, 0);\n"
              "\tfragColor2 = texelFetch( sampler2, tex_coord_lookup_4x_row, 0);\n}\n" },
        { 2, linear_pair, 3, false,
          std::string(PRELOAD_HEAD) + PRECISIONS + "sample in vec2 tex_coord;\n" +
              "vec2 lookup_8x_linear(vec2 tex_coord)\n{\n\tvec2 base = floor(tex_coord) * vec2(8.0, 1.0);\n"
              "\tvec2 offset = vec2(float(gl_SampleID) + 0.5, 0.5);\n\treturn (base + offset);\n}\n"
              "vec2 lookup_8x_row(vec2 tex_coord)\n{\n" + offsets("vec2") +
              "\tvec2 base = floor(tex_coord) * vec2(4.0, 2.0);\n\tvec2 offset = offsets[gl_SampleID];\n"
              "\treturn (base + offset);\n}\n"
              "layout(location = 0) out highp vec4 fragColor0;\nlayout(location = 0) uniform highp sampler2D sampler0;\n"
              "layout(location = 1) out highp vec4 fragColor1;\nlayout(location = 1) uniform highp sampler2D sampler1;\n"
              "void main()\n{\n\tvec2 tex_coord_lookup_8x_linear = lookup_8x_linear(tex_coord);\n"
              "\tfragColor0 = texture( sampler0, tex_coord_lookup_8x_linear);\n"
              "\tvec2 tex_coord_lookup_8x_row = lookup_8x_row(tex_coord);\n"
              "\tfragColor1 = texture( sampler1, tex_coord_lookup_8x_row);\n}\n" },
        { 3, pair, 4, false,
          std::string(PRELOAD_HEAD) + PRECISIONS + "sample in vec2 tex_coord;\n" +
              "layout(location = 0) out highp vec4 fragColor0;\nlayout(location = 0) uniform highp sampler2DMS sampler0;\n"
              "layout(location = 2) out highp uvec4 fragColor2;\nlayout(location = 2) uniform highp usampler2DMS sampler2;\n"
              "void main()\n{\n\tivec2 tex_coord_2dms = ivec2( interpolateAtOffset( tex_coord, vec2( 0.0 ) ) );\n"
              "\tfragColor0 = texelFetch( sampler0, tex_coord_2dms, gl_SampleID );\n"
              "\tfragColor2 = texelFetch( sampler2, tex_coord_2dms, gl_SampleID );\n}\n" },
        { 4, none, 0, false,
          std::string(PRELOAD_HEAD) + PRECISIONS + "in vec2 tex_coord;\n" +
              "uniform highp sampler2D uniform_sampler;\nvec2 lookup_1x(vec2 tex_coord)\n{\nreturn tex_coord;\n}\n"
              "void main()\n{\n\tvec2 tex_coord_lookup_1x = lookup_1x(tex_coord);\n"
              "\tgl_FragDepth = texture( uniform_sampler, tex_coord_lookup_1x).x;\n}\n" },
        { 8, none, 1, true,
          std::string(PRELOAD_HEAD) + IP_LINES + PRECISIONS + "uniform highp usampler2D uniform_sampler;\n" +
              block_2x2 + "void main()\n{\n\tivec2 tex_coord_lookup_4x_row = lookup_4x_row(gl_FragPositionQXR);\n"
              "\tgl_FragStencil = int( texelFetch( uniform_sampler, tex_coord_lookup_4x_row, 0).y );\n}\n" },
        { 9, none, 0, false,
          std::string(PRELOAD_HEAD) + PRECISIONS + "in vec2 tex_coord;\n" +
              "uniform highp usampler2DMS uniform_sampler;\n\nvoid main() {\n"
              "   gl_FragStencil = int( texelFetch( uniform_sampler, ivec2( floor( tex_coord ) ), 0 ).y );\n}\n" },
        { 10, depth_stencil, 0, true,
          std::string(PRELOAD_HEAD) + IP_LINES + PRECISIONS +
              "layout(location = 0) uniform highp sampler2D depth_sampler;\n"
              "layout(location = 1) uniform highp usampler2D stencil_sampler;\n"
              "ivec2 lookup_1x(ivec2 tex_coord)\n{\nreturn tex_coord;\n}\n"
              "void main()\n{\n\tivec2 tex_coord_lookup_1x = lookup_1x(gl_FragPositionQXR);\n"
              "\tgl_FragDepth = (texelFetch( depth_sampler, tex_coord_lookup_1x, 0).x);\n"
              "\tgl_FragStencil = int(texelFetch( stencil_sampler, tex_coord_lookup_1x, 0).y);\n}\n" },
        { 13, depth_stencil, 2, true,
          std::string(PRELOAD_HEAD) + IP_LINES + PRECISIONS +
              "layout(location = 0) uniform highp sampler2DMS depth_sampler;\nvoid main()\n{\n"
              "\tvec4 v = texelFetch( depth_sampler, gl_FragPositionQXR, gl_SampleID );\n"
              "\tgl_FragDepth = (dot(v.rgb, vec3(255.0/16777216.0, 255.0 / 65536.0, 0.99609381)));\n"
              "\tgl_FragStencil = int(( v.a * 255.0 ));\n}\n" },
        { 14, t2_signed, 0, true,
          "#version 300 es\n#define RT_INDEX 2\n#extension GL_QXR_shader_framebuffer_fetch : enable\n"
          "highp vec4 gl_LastFragColorQXR;\nlayout(location=RT_INDEX) out highp vec4 fragColor;\n"
          "void main()\n{\n   fragColor = gl_LastFragColorQXR;\n}\n" },
        { 15, t1_rgb, 0, true,
          "#version 300 es\n#extension GL_QXR_shader_framebuffer_fetch_raw_explicit : enable\nprecision highp float;\n"
          "#define TILE_BUFFER_READ_1 tileBufferReadRG11B10QXR\nlayout(location = 1) out vec3 fragColor1;\n"
          "void main()\n{\n\tfragColor1 =\n\t\tTILE_BUFFER_READ_1(1, 0) * 0.25 +\n\t\tTILE_BUFFER_READ_1(1, 1) * 0.25 +\n"
          "\t\tTILE_BUFFER_READ_1(1, 2) * 0.25 +\n\t\tTILE_BUFFER_READ_1(1, 3) * 0.25;\n}\n" },
        { 16, t3_709, 0, true,
          "#version 310 es\n#extension GL_EXT_YUV_target : enable\n#extension GL_OES_sample_variables : enable\n"
          "#extension GL_OES_shader_multisample_interpolation : enable\n\nprecision highp int;\nprecision highp float;\n"
          "\nsample in vec2 tex_coord;\nuniform __samplerExternal2DY2YEXT yuv_sampler3;\n"
          "layout(location = 3) out vec4 color3;\n"
          "void main()\n{\n\tvec3 yuv, rgb;\n\tyuv = texture( yuv_sampler3, tex_coord ).rgb;\n"
          "\trgb = yuv_2_rgb( yuv, itu_709 );\n\tcolor3 = vec4( rgb, 1.f );\n}\n" },
        { 7, none, 0, true,
          "#version 310 es\n#extension GL_OES_sample_variables : enable\nprecision highp int;\nprecision highp float;\n"
          "in vec2 texcoord;\nuniform highp sampler2DMS uniform_sampler;\n\nvoid main()\n{\n"
          "   vec3 v = texelFetch( uniform_sampler, ivec2( floor( texcoord ) ), 0 ).rgb;\n"
          "\tgl_FragDepth = dot(v, vec3(255.0/16777216.0, 255.0 / 65536.0, 0.99609381));\n}\n" },
    };
    // The comparison is exact, tabs and blank lines included, so a change to a generator's spacing
    // must be made in these rows as well.
    for (const row &r : rows)
        EXPECT_EQ(source_of(r.kind, r.targets, r.sample_code, r.ip), r.text) << "kind " << r.kind;
}

// The buffer holds 2047 characters and the terminating zero at index 2047. A length of 2048 is not
// a real length but the mark of a text that did not fit, and once it is set later appends change
// nothing.
TEST(cframe_program_sources, a_text_fits_in_2047_characters)
{
    cframe_shader_source s;
    // Append continues at the current length, so the length must be set before the first call.
    s.length = 0;
    const std::string line(2046, 'x');
    // Append takes a printf format, so the long line goes in as an argument.
    cframe_shader_append(&s, "%s", line.c_str());
    cframe_shader_append(&s, "y");
    EXPECT_EQ(s.length, 2047u);
    EXPECT_EQ(s.text[2047], '\0');
    cframe_shader_append(&s, "z");
    EXPECT_EQ(s.length, 2048u); /* too long: nothing more is written */
    EXPECT_EQ(s.text[2047], '\0');
    cframe_shader_append(&s, "more");
    EXPECT_EQ(s.length, 2048u);
    // The number of kinds is itself the first value that is no kind, and the build refuses it.
    EXPECT_FALSE(cframe_shader_build(&s, CFRAME_PROGRAM_KINDS, nullptr, 0));
}

/* The texts of kinds 0 and 18 are plain GLSL ES for another compiler too. */
TEST(cframe_program_sources, clear_and_empty_programs_pass_glslang)
{
    // The external compiler is optional: without it the test is skipped and not failed.
    if (system("command -v glslangValidator >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "glslangValidator is not installed";
    // The second set puts a signed output at location 3, so both a float and an integer clear are
    // compiled, at the first and the last target.
    const cframe_shader_target t0[4] = { on(0), {}, {}, {} }, t3[4] = { {}, {}, {}, on(1) };
    for (const std::string &text : { source_of(0, t0, 0, true), source_of(0, t3, 0, true), source_of(18, t0, 0, true) }) {
        // The path must be a writable array because mkstemps replaces the six X characters in
        // place. Its second argument, 5, is the length of the suffix .frag that has to stay.
        char path[] = "/tmp/zuno_cframe_programXXXXXX.frag";
        const int fd = mkstemps(path, 5);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        const int status = system(("glslangValidator -S frag " + std::string(path) + " >/dev/null 2>&1").c_str());
        // The file is removed before the check, so it does not stay behind when the compiler
        // rejects the text.
        unlink(path);
        EXPECT_EQ(status, 0) << text;
    }
}

// The context stores compiled programs by key, and each cache keeps its own instances of them.
// Separate instances let two owners hold different uniform values for one program.
TEST_F(cframe_programs_test, two_owners_share_one_compile_and_get_their_own_instances)
{
    cframe_program_cache a, b;
    ASSERT_EQ(cframe_program_cache_init(ctx, &a), 0);
    ASSERT_EQ(cframe_program_cache_init(ctx, &b), 0);
    link_program_instance *first = cframe_program_get_empty(&a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cframe_program_get_empty(&a), first); /* the cache's own */
    link_program_instance *second = cframe_program_get_empty(&b);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->program, first->program);
    // The variant is 1 because this context has the integer position, and the caches put that flag
    // into their keys. With 0 the lookup would miss the stored program.
    const uint32_t key = cframe_program_key(CFRAME_PROGRAM_EMPTY, nullptr, 0, 1);
    // The source is not valid GLSL, so a miss in the store would give null. Getting the first
    // program back shows that the key alone decided.
    EXPECT_EQ(cframe_program_compile_cached(ctx, key, LINK_SHADER_FRAGMENT, "not compiled again"), first->program);
    // The caches hold instances of programs that the context stores, so they end before the
    // fixture releases the context.
    cframe_program_cache_term(&a);
    cframe_program_cache_term(&b);
}

TEST_F(cframe_programs_test, clear_programs_record_their_colour_uniform)
{
    cframe_program_cache cache;
    ASSERT_EQ(cframe_program_cache_init(ctx, &cache), 0);
    const uint64_t rgba8 = 0;           /* id 0: floating point */
    // The format id sits in bits 12 to 19 of the format word; 131 belongs to output class 2.
    const uint64_t r32ui = 131ull << 12; /* unsigned integer */
    const link_location_entry *colour = nullptr;
    link_program_instance *clear = cframe_program_get_clear(&cache, r32ui, 3, &colour);
    ASSERT_NE(clear, nullptr);
    ASSERT_NE(colour, nullptr);
    // The last two indexes are the output class and the target, here class 2 and target 3. The
    // entry for class 0 of the same target stays null, so classes do not overwrite each other.
    EXPECT_EQ(cache.colour[0][2][3], colour);
    EXPECT_EQ(cache.colour[0][0][3], nullptr);
    const link_location_entry *again = nullptr;
    // The second request finds the instance in the cache and must still hand out the uniform,
    // which now comes from the recorded entry.
    EXPECT_EQ(cframe_program_get_clear(&cache, r32ui, 3, &again), clear);
    EXPECT_EQ(again, colour);
    /* A program of a clear key without the uniform leaves the entry. */
    cframe_shader_target targets[4] = {};
    // Target 1 with class 0 matches the later request for rgba8 and target 1, so both lead to the
    // same key.
    targets[1] = on(0);
    const uint32_t key = cframe_program_key(CFRAME_PROGRAM_CLEAR, targets, 0, 1);
    ASSERT_NE(cframe_program_compile_cached(ctx, key, LINK_SHADER_FRAGMENT, "#version 300 es\nvoid main()\n{\n}\n"), nullptr);
    const link_location_entry *marker = colour;
    // A value other than null is planted, since an entry that was null before could not show
    // whether the request had overwritten it with null. The planted program has no colour uniform,
    // so the lookup in get_clear finds none.
    cache.colour[0][0][1] = marker;
    EXPECT_NE(cframe_program_get_clear(&cache, rgba8, 1, &again), nullptr);
    EXPECT_EQ(cache.colour[0][0][1], marker);
    cframe_program_cache_term(&cache);
}

TEST_F(cframe_programs_test, sources_up_to_2047_characters_compile_and_failures_cache_nothing)
{
    // The text ends in an open line comment, so the padding can be of any length without changing
    // the program.
    std::string text = "#version 300 es\nvoid main()\n{\n}\n//";
    text.append(2047 - text.size(), 'c');
    ASSERT_EQ(text.size(), 2047u);
    EXPECT_NE(cframe_program_compile_cached(ctx, 0x1F000000u, LINK_SHADER_FRAGMENT, text.c_str()), nullptr);
    /* A program that does not compile is not stored: a later request
     * compiles again. */
    EXPECT_EQ(cframe_program_compile_cached(ctx, 0x1E000000u, LINK_SHADER_FRAGMENT, "#version 300 es\nvoid main() { x; }\n"), nullptr);
    // The key is the one that just failed. Had the failure been stored, this correct source would
    // not have been compiled and the result would again be null.
    EXPECT_NE(cframe_program_compile_cached(ctx, 0x1E000000u, LINK_SHADER_FRAGMENT, "#version 300 es\nvoid main() {}\n"), nullptr);
    cframe_program_cache cache;
    ASSERT_EQ(cframe_program_cache_init(ctx, &cache), 0);
    /* Without the integer position every request gets the plain variant. */
    ctx->frame.integer_position = 0;
    EXPECT_NE(cframe_program_get_empty(&cache), nullptr);
    void *found = nullptr;
    // The entry must be under the key with variant 0, although the empty program has the same text
    // in both variants.
    EXPECT_EQ(cutils_ptrdict_lookup(&cache.instances, cframe_program_key(18, nullptr, 0, 0), &found), 0);
    // The flag belongs to the shared context and not to the cache, so it is put back once the
    // check is done.
    ctx->frame.integer_position = 1;
    cframe_program_cache_term(&cache);
}

/* The colour preload remembers its last request: a repeat gets the same
 * instance, and a change of any part of the request (a format, the mask,
 * the sample code, the plain flag) gets the program of the new request,
 * as a cache without the memory would give it. */
TEST_F(cframe_programs_test, the_remembered_colour_preload_follows_every_part_of_the_request)
{
    cframe_program_cache cache, fresh;
    ASSERT_EQ(cframe_program_cache_init(ctx, &cache), 0);
    ASSERT_EQ(cframe_program_cache_init(ctx, &fresh), 0);
    // Both words differ only in the id bits. Clearing 0xFF000 and inserting 71 turns a class 0
    // format into one of class 2, which changes the target's code and so the key.
    const uint64_t rgba8 = 0x200010BB000ull, uint8 = (rgba8 & ~0xFF000ull) | 71ull << 12;
    struct request {
        uint64_t formats[4];
        uint32_t sample_code, mask;
        int plain;
    };
    // The second request repeats the first. The third to sixth each differ from the first in one
    // part: the plain flag, the mask, the format of target 1, the sample code. The last returns to
    // the first request, so a memory that failed to notice a change in the sample code would
    // answer with the program of the sixth.
    const request requests[] = {
        { { rgba8, rgba8, 0, 0 }, 0, 0b11, 0 }, { { rgba8, rgba8, 0, 0 }, 0, 0b11, 0 },
        { { rgba8, rgba8, 0, 0 }, 0, 0b11, 1 }, { { rgba8, rgba8, 0, 0 }, 0, 0b01, 0 },
        { { rgba8, uint8, 0, 0 }, 0, 0b11, 0 }, { { rgba8, rgba8, 0, 0 }, 2, 0b11, 0 },
        { { rgba8, rgba8, 0, 0 }, 0, 0b11, 0 },
    };
    for (const request &r : requests) {
        SCOPED_TRACE(testing::Message() << "mask " << r.mask << " sample code " << r.sample_code << " plain "
                                        << r.plain << " format 1 " << std::hex << r.formats[1]);
        link_program_instance *got = cframe_program_get_color_preload(&cache, r.formats, r.sample_code, 0, r.mask, r.plain);
        ASSERT_NE(got, nullptr);
        /* The same program as a cache that remembers nothing else. */
        cframe_program_cache_term(&fresh);
        // A new cache for each request has nothing remembered, so its answer comes from the
        // request alone.
        ASSERT_EQ(cframe_program_cache_init(ctx, &fresh), 0);
        link_program_instance *want = cframe_program_get_color_preload(&fresh, r.formats, r.sample_code, 0, r.mask, r.plain);
        ASSERT_NE(want, nullptr);
        // Programs are compared and not instances, because each cache makes its own instance while
        // equal keys lead to one program in the context's store.
        EXPECT_EQ(got->program, want->program);
    }
    cframe_program_cache_term(&fresh);
    cframe_program_cache_term(&cache);
}

/* What the compiler takes of the kinds: the clear, the preloads, the
 * empty program, the fetch copy, the resolve (their tile-buffer reads),
 * the YUV read of one target and of several (each output at its target's
 * location) and the YUV write (its r8 image, a layout only internal
 * programs may name) build; a fetch copy of a target past the fourth
 * returns null and leaves nothing behind. */
TEST_F(cframe_programs_test, kinds_build_or_fail_cleanly)
{
    cframe_program_cache cache;
    ASSERT_EQ(cframe_program_cache_init(ctx, &cache), 0);
    const uint64_t formats[4] = {};
    // The caller may pass null for the uniform's entry when it needs only the instance.
    EXPECT_NE(cframe_program_get_clear(&cache, 0, 0, nullptr), nullptr);
    EXPECT_NE(cframe_program_get_color_preload(&cache, formats, 2, 0, 0b0101, 0), nullptr);
    EXPECT_NE(cframe_program_get_stencil_preload(&cache, 0, 0, 0), nullptr);
    EXPECT_NE(cframe_program_get_depth_stencil_preload(&cache, 1, 1, 2, 0, 0), nullptr);
    EXPECT_NE(cframe_program_get_empty(&cache), nullptr);
    // Valid targets are 0 to 3. The successful request for target 0 below shows that the refused
    // one left the cache usable.
    EXPECT_EQ(cframe_program_get_fetch_copy(&cache, 4), nullptr);
    const uint32_t conversions[4] = { 0, 1u << 2, 2u << 2, 0 };
    EXPECT_NE(cframe_program_get_fetch_copy(&cache, 0), nullptr);
    EXPECT_NE(cframe_program_get_resolve(&cache, formats, 1), nullptr);
    EXPECT_NE(cframe_program_get_yuv_read(&cache, conversions, 0b1), nullptr);
    EXPECT_NE(cframe_program_get_yuv_read(&cache, conversions, 0b11), nullptr);
    // Target 0 is off here, so the outputs have to be declared at locations 1 to 3; numbering them
    // from 0 would write to the wrong targets.
    EXPECT_NE(cframe_program_get_yuv_read(&cache, conversions, 0b1110), nullptr);
    EXPECT_NE(cframe_program_get_yuv_write(&cache, 0, 0), nullptr);
    cframe_program_cache_term(&cache);
}
