/* The frame manager's internal fragment programs: their keys, their GLSL ES
 * sources written from fixed texts into a 2048-character buffer, the
 * common context's store of linked programs (one compile per key and
 * process context) and each owner's cache of instances. */
#include "cframe/src/zuno_cframe_priv.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"

namespace {

/* ---- Fixed texts ---- */

const char *const TYPE_DEFINES[3] = {
    "#define OUTPUT_TYPE  vec4\n#define SAMPLER_TYPE  sampler2D\n",
    "#define OUTPUT_TYPE ivec4\n#define SAMPLER_TYPE isampler2D\n",
    "#define OUTPUT_TYPE uvec4\n#define SAMPLER_TYPE usampler2D\n",
};
// Indexed by the first enabled target; the sources that take this text place their output with
// layout(location = RT_INDEX).
const char *const TARGET_DEFINES[4] = {
    "#define RT_INDEX 0\n",
    "#define RT_INDEX 1\n",
    "#define RT_INDEX 2\n",
    "#define RT_INDEX 3\n",
};
// Indexed by output class in the order of TYPE_DEFINES: 0 float, 1 signed, 2 unsigned.
// cframe_program_output_class returns these numbers, so all these tables must keep one order.
const char *const OUTPUT_TYPES[3] = { "vec4", "ivec4", "uvec4" };
const char *const SAMPLER_TYPES[3] = { "sampler2D", "isampler2D", "usampler2D" };
// Written into the source as the second argument of yuv_2_rgb, so each entry must be spelt exactly
// as GLSL knows it.
const char *const COLOUR_SPACES[3] = { "itu_601", "itu_601_full_range", "itu_709" };

const char PRECISION[] = "precision highp int;\nprecision highp float;\n";
// Holds an #extension line, which GLSL accepts only before ordinary tokens; the header therefore
// writes it ahead of the layout and precision statements.
const char INTEGER_POSITION[] = "#extension GL_QXR_integer_fragment_position : enable\n#pragma disable_alpha_to_coverage\n";
const char FRAG_POSITION[] = "gl_FragPositionQXR";
// In a per-sample shader tex_coord differs between the samples of one pixel. Interpolating at
// offset 0 gives the value at the pixel centre, so all samples address the same texel and only the
// sample number differs.
const char TEX_COORD_2DMS[] = "\tivec2 tex_coord_2dms = ivec2( interpolateAtOffset( tex_coord, vec2( 0.0 ) ) );\n";
// Rebuilds a 24-bit depth from three normalised bytes, red lowest and blue highest: (r + 256 g +
// 65536 b) / 2^24. Bytes (0, 0, 128) give 128/255 * 0.99609381, about 0.5. The text names a
// variable v, which the including main() has to declare.
const char PACKED_DEPTH[] = "dot(v.rgb, vec3(255.0/16777216.0, 255.0 / 65536.0, 0.99609381))";

/* ---- Coordinate lookups ---- */

#define CFRAMEP_OFFSETS(T)                                                                                        \
    "\tconst " T " offsets[16] = " T "[16](\n"                                                                    \
    "\t\t" T "(0, 0),\n\t\t" T "(1, 0),\n\t\t" T "(0, 1),\n\t\t" T "(1, 1),\n"                                    \
    "\t\t" T "(2, 0),\n\t\t" T "(3, 0),\n\t\t" T "(2, 1),\n\t\t" T "(3, 1),\n"                                    \
    "\t\t" T "(0, 2),\n\t\t" T "(1, 2),\n\t\t" T "(0, 3),\n\t\t" T "(1, 3),\n"                                    \
    "\t\t" T "(2, 2),\n\t\t" T "(3, 2),\n\t\t" T "(2, 3),\n\t\t" T "(3, 3)\n\t);\n"
// Finds a sample stored in a block of M texels per pixel. One offset table serves all the block
// sizes: its first 4 entries fill 2x2, the first 8 fill 4x2 and all 16 fill 4x4. With M = 4x2,
// pixel (10, 3) and sample 5 give (40, 6) + (3, 0) = (43, 6).
#define CFRAMEP_BLOCK_VEC2(M)                                                                                     \
    CFRAMEP_OFFSETS("vec2") "\tvec2 base = floor(tex_coord) * vec2(" M ");\n\tvec2 offset = offsets[gl_SampleID];\n" \
                            "\treturn (base + offset);\n"
// The same block arithmetic for texelFetch; the coordinate is already a whole pixel, so no floor
// is needed.
#define CFRAMEP_BLOCK_IVEC2(M)                                                                                    \
    CFRAMEP_OFFSETS("ivec2") "\tivec2 base = tex_coord * ivec2(" M ");\n\tivec2 offset = offsets[gl_SampleID];\n"  \
                             "\treturn (base + offset);\n"
// Samples of one pixel lie side by side in a row, so only x is scaled and advanced. The halves aim
// at the texel centre: with M = 4x1, pixel (10, 3) and sample 2 give (42.5, 3.5).
#define CFRAMEP_LINEAR_VEC2(M)                                                                                    \
    "\tvec2 base = floor(tex_coord) * vec2(" M ");\n\tvec2 offset = vec2(float(gl_SampleID) + 0.5, 0.5);\n"      \
    "\treturn (base + offset);\n"
// The integer form feeds texelFetch, which takes texel indices, so the half-texel shift is
// dropped: the same pixel and sample give (42, 3).
#define CFRAMEP_LINEAR_IVEC2(M)                                                                                   \
    "\tivec2 base = tex_coord * ivec2(" M ");\n\tivec2 offset = ivec2(gl_SampleID, 0);\n\treturn (base + offset);\n"

// One GLSL function that turns a pixel coordinate into the coordinate of the current sample in a
// single-sampled texture.
struct lookup {
    // Used twice in the source: as the function name and, after "tex_coord_", as the name of the
    // local that holds its result.
    const char *name;
    // Indexed directly by the writer's ip flag, so the plain body has to stay first.
    const char *body[2]; /* vec2 (plain), ivec2 (integer position) */
};

// The positions are referred to by number in the two tables below and serve as bit numbers in
// colour_preload, so a new row belongs at the end. The plain body of lookup_4x_row needs no sample
// number: tex_coord is interpolated per sample there, so (10.75, 3.25) doubles to (21.5, 6.5),
// which lies in texel (21, 6).
const lookup LOOKUPS[7] = {
    { "lookup_1x", { "return tex_coord;\n", "return tex_coord;\n" } },
    { "lookup_4x_linear", { CFRAMEP_LINEAR_VEC2("4.0, 1.0"), CFRAMEP_LINEAR_IVEC2("4, 1") } },
    { "lookup_4x_row", { "return tex_coord * 2.0;\n", CFRAMEP_BLOCK_IVEC2("2, 2") } },
    { "lookup_8x_linear", { CFRAMEP_LINEAR_VEC2("8.0, 1.0"), CFRAMEP_LINEAR_IVEC2("8, 1") } },
    { "lookup_8x_row", { CFRAMEP_BLOCK_VEC2("4.0, 2.0"), CFRAMEP_BLOCK_IVEC2("4, 2") } },
    { "lookup_16x_linear", { CFRAMEP_LINEAR_VEC2("16.0, 1.0"), CFRAMEP_LINEAR_IVEC2("16, 1") } },
    { "lookup_16x_row", { CFRAMEP_BLOCK_VEC2("4.0, 4.0"), CFRAMEP_BLOCK_IVEC2("4, 4") } },
};

/* By sample code 0..4: lookups of block and of linear layouts. */
const uint8_t BLOCK_LOOKUP[5] = { 0, 2, 2, 4, 6 };
// Codes 1 and 2 share the 4x lookups. Code 0 gives lookup_1x in both tables, since the layout
// makes no difference with one sample.
const uint8_t LINEAR_LOOKUP[5] = { 0, 1, 1, 3, 5 };

// Maps a sample code and a layout to an index into LOOKUPS.
uint32_t lookup_of(uint32_t sample_code, uint32_t linear)
{
    // Codes past the tables count as single-sampled, which keeps the index in range.
    const uint32_t code = sample_code < 5 ? sample_code : 0;
    return linear ? LINEAR_LOOKUP[code] : BLOCK_LOOKUP[code];
}

/* The text every source writer works with. */
struct writer {
    // Not owned; the text grows here through cframe_shader_append, which also records overflow.
    cframe_shader_source *s;
    // Four entries and never null: cframe_shader_build puts NO_TARGETS in place of a null
    // argument.
    const cframe_shader_target *targets;
    // A code from the lookup tables, not a number of samples; 0 means one sample.
    uint32_t sample_code;
    // True when coordinates come from gl_FragPositionQXR, so the shared header declares no
    // tex_coord input.
    bool ip; /* integer-position variant */

    const char *type() const { return ip ? "ivec2" : "vec2"; }
    // A complete expression for the whole pixel, for sources that fetch without declaring
    // tex_coord_2dms first.
    const char *position() const { return ip ? FRAG_POSITION : "ivec2( floor( tex_coord ) )"; }
    // In the plain variant this names the local made by TEX_COORD_2DMS, so that text has to be
    // written earlier in the same main().
    const char *ms_position() const { return ip ? FRAG_POSITION : "tex_coord_2dms"; }
    // The sample argument of a multisampled texelFetch; a constant 0 avoids gl_SampleID when there
    // is one sample.
    const char *sample() const { return sample_code ? "gl_SampleID" : "0"; }
    bool on(uint32_t t) const { return targets[t].enabled != 0; }
    // Out-of-range classes fall back to float, so the three-entry text tables are not overrun.
    uint32_t output_class(uint32_t t) const { return targets[t].output_class < 3 ? targets[t].output_class : 0; }
    // The target that single-output programs write to.
    uint32_t first() const
    {
        for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t)
            if (on(t))
                return t;
        // With no target enabled the program is written for location 0, which also keeps the index
        // into TARGET_DEFINES valid.
        return 0;
    }

    // Writes the function at global scope, so it has to come before main(). The parameter is
    // called tex_coord in both variants because the bodies refer to it by that name.
    void define_lookup(uint32_t index) const
    {
        cframe_shader_append(s, "%s %s(%s tex_coord)\n{\n%s}\n", type(), LOOKUPS[index].name, type(),
                             LOOKUPS[index].body[ip]);
    }
    // Declares the local tex_coord_<name> inside main(). Calling it twice for one index in the
    // same main() would declare that local twice, which does not compile.
    void call_lookup(uint32_t index) const
    {
        const char *name = LOOKUPS[index].name;
        cframe_shader_append(s, "\t%s tex_coord_%s = %s(%s);\n", type(), name, name, ip ? FRAG_POSITION : "tex_coord");
    }
    /* The preload header; kinds 2 and 3 also test early. */
    void header(bool early) const
    {
        // GLSL wants #version first and #extension lines before other code, so this block opens
        // the source and the rest of the header keeps that order.
        cframe_shader_append(s, "#version 310 es\n#extension GL_QXR_framebuffer_write : enable\n"
                                "#extension GL_OES_sample_variables : enable\n"
                                "#extension GL_OES_shader_multisample_interpolation : enable\n");
        // Early tests are requested just in the integer-position variant. Sources that write
        // gl_FragDepth pass false, because with early tests forced a depth write has no effect.
        if (ip)
            cframe_shader_append(s, "%s%s", INTEGER_POSITION, early ? "layout(early_fragment_tests) in;\n" : "");
        cframe_shader_append(s, "%s", PRECISION);
        // "sample in" makes the input interpolate per sample, which lookup_4x_row and the
        // per-sample reads depend on. A single-sampled program keeps the ordinary input.
        if (!ip)
            cframe_shader_append(s, "%s", sample_code ? "sample in vec2 tex_coord;\n" : "in vec2 tex_coord;\n");
    }
    /* One value read through a lookup: "texture(...)" or "texelFetch(..., 0)". */
    void lookup_read(const char *target, const char *cast, const char *sampler, uint32_t index,
                     const char *component) const
    {
        // Both formats take the same five arguments in the same order, so the variant changes only
        // the text. An empty cast leaves a plain parenthesised value, as in "gl_FragDepth =
        // (texture( ... ).x);".
        cframe_shader_append(s, ip ? "\t%s = %s(texelFetch( %s, tex_coord_%s, 0).%s);\n"
                                   : "\t%s = %s(texture( %s, tex_coord_%s).%s);\n",
                             target, cast, sampler, LOOKUPS[index].name, component);
    }
};

// Writes a program that copies one texture per enabled target into that target. The multisampled
// form fetches the sample directly; the other goes through a lookup chosen from each target's
// layout.
void colour_preload(const writer &w, bool ms)
{
    w.header(true);
    if (!ms) {
        // A bit per LOOKUPS row, so targets sharing a layout share one function. With sample code
        // 3 and targets block, block, linear the rows are 4, 4 and 3: two functions are written
        // and the mask ends as 0x18.
        uint32_t defined = 0;
        for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t) {
            const uint32_t l = lookup_of(w.sample_code, w.targets[t].linear);
            if (w.on(t) && !(defined & 1u << l)) {
                w.define_lookup(l);
                defined |= 1u << l;
            }
        }
    }
    // An output and its sampler both take the target's number as location; outputs and uniforms
    // are numbered separately, so they do not clash.
    for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t)
        if (w.on(t))
            cframe_shader_append(w.s, "layout(location = %d) out highp %s fragColor%d;\n"
                                      "layout(location = %d) uniform highp %s%s sampler%d;\n",
                                 (int)t, OUTPUT_TYPES[w.output_class(t)], (int)t, (int)t,
                                 SAMPLER_TYPES[w.output_class(t)], ms ? "MS" : "", (int)t);
    cframe_shader_append(w.s, "void main()\n{\n");
    if (ms && !w.ip)
        cframe_shader_append(w.s, "%s", TEX_COORD_2DMS);
    // The same kind of mask for the locals in main(): the first target with a given layout
    // computes the coordinate and later ones reuse it.
    uint32_t called = 0;
    for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t) {
        if (!w.on(t))
            continue;
        // A multisampled fetch takes a sample number where the ordinary texelFetch takes a mip
        // level, so it needs no lookup.
        if (ms) {
            cframe_shader_append(w.s, "\tfragColor%d = texelFetch( sampler%d, %s, %s );\n", (int)t, (int)t,
                                 w.ms_position(), w.sample());
            continue;
        }
        const uint32_t l = lookup_of(w.sample_code, w.targets[t].linear);
        if (!(called & 1u << l)) {
            w.call_lookup(l);
            called |= 1u << l;
        }
        cframe_shader_append(w.s, w.ip ? "\tfragColor%d = texelFetch( sampler%d, tex_coord_%s, 0);\n"
                                       : "\tfragColor%d = texture( sampler%d, tex_coord_%s);\n",
                             (int)t, (int)t, LOOKUPS[l].name);
    }
    cframe_shader_append(w.s, "}\n");
}

/* Kinds 4 and 8: one value through the block lookup of the sample code. */
void single_preload(const writer &w, const char *sampler, const char *target, const char *cast, const char *component)
{
    // No early tests, since this program writes depth or stencil itself.
    w.header(false);
    cframe_shader_append(w.s, "uniform highp %s uniform_sampler;\n", sampler);
    // Linear is passed as 0, so these two kinds use the block layout whatever the targets say.
    const uint32_t l = lookup_of(w.sample_code, 0);
    w.define_lookup(l);
    cframe_shader_append(w.s, "void main()\n{\n");
    w.call_lookup(l);
    if (cast[0]) /* the stencil line keeps its own spacing */
        cframe_shader_append(w.s, w.ip ? "\t%s = %s( texelFetch( uniform_sampler, tex_coord_%s, 0).%s );\n"
                                       : "\t%s = %s( texture( uniform_sampler, tex_coord_%s).%s );\n",
                             target, cast, LOOKUPS[l].name, component);
    else
        cframe_shader_append(w.s, w.ip ? "\t%s = texelFetch( uniform_sampler, tex_coord_%s, 0).%s;\n"
                                       : "\t%s = texture( uniform_sampler, tex_coord_%s).%s;\n",
                             target, LOOKUPS[l].name, component);
    cframe_shader_append(w.s, "}\n");
}

// Here the target array only carries switches: entry 0 turns depth on and entry 1 stencil. They
// are read from two separate textures at locations 0 and 1.
void depth_stencil_preload(const writer &w, bool ms)
{
    w.header(false);
    const char *suffix = ms ? "MS" : "";
    if (w.on(0))
        cframe_shader_append(w.s, "layout(location = %u) uniform highp %s%s %s;\n", 0u, "sampler2D", suffix,
                             "depth_sampler");
    if (w.on(1))
        cframe_shader_append(w.s, "layout(location = %u) uniform highp %s%s %s;\n", 1u, "usampler2D", suffix,
                             "stencil_sampler");
    const uint32_t l = lookup_of(w.sample_code, 0);
    // With neither part enabled the lookup is left out along with its call, which leaves an empty
    // main().
    const bool any = w.on(0) || w.on(1);
    if (!ms && any)
        w.define_lookup(l);
    cframe_shader_append(w.s, "void main()\n{\n");
    if (ms) {
        if (!w.ip)
            cframe_shader_append(w.s, "%s", TEX_COORD_2DMS);
        if (w.on(0))
            cframe_shader_append(w.s, "\t%s = %s(texelFetch( %s, %s, %s ).%s);\n", "gl_FragDepth", "",
                                 "depth_sampler", w.ms_position(), w.sample(), "x");
        // The stencil sampler returns unsigned values and GLSL ES does not convert them
        // implicitly, so the int cast is required.
        if (w.on(1))
            cframe_shader_append(w.s, "\t%s = %s(texelFetch( %s, %s, %s ).%s);\n", "gl_FragStencil", "int",
                                 "stencil_sampler", w.ms_position(), w.sample(), "y");
    } else {
        if (any)
            w.call_lookup(l);
        if (w.on(0))
            w.lookup_read("gl_FragDepth", "", "depth_sampler", l, "x");
        // Stencil is taken from the second component, as in the multisampled branch above.
        if (w.on(1))
            w.lookup_read("gl_FragStencil", "int", "stencil_sampler", l, "y");
    }
    cframe_shader_append(w.s, "}\n");
}

// Like depth_stencil_preload, but both values come from one texture. It is read once into v, and
// each enabled part is decoded from that value.
void packed_depth_stencil_preload(const writer &w, bool ms)
{
    w.header(false);
    cframe_shader_append(w.s, "layout(location = 0) uniform highp sampler2D%s depth_sampler;\n", ms ? "MS" : "");
    if (ms) {
        cframe_shader_append(w.s, "void main()\n{\n");
        if (!w.ip)
            cframe_shader_append(w.s, "%s", TEX_COORD_2DMS);
        cframe_shader_append(w.s, "\tvec4 v = texelFetch( depth_sampler, %s, %s );\n", w.ms_position(), w.sample());
    } else {
        const uint32_t l = lookup_of(w.sample_code, 0);
        w.define_lookup(l);
        cframe_shader_append(w.s, "void main()\n{\n");
        w.call_lookup(l);
        cframe_shader_append(w.s, w.ip ? "\tvec4 v = texelFetch( depth_sampler, tex_coord_%s, 0);\n"
                                       : "\tvec4 v = texture( depth_sampler, tex_coord_%s);\n",
                             LOOKUPS[l].name);
    }
    // PACKED_DEPTH reads v.rgb, so both branches above have to name their result v.
    if (w.on(0))
        cframe_shader_append(w.s, "\t%s = %s(%s);\n", "gl_FragDepth", "", PACKED_DEPTH);
    // Alpha holds the stencil byte as 0 to 1; multiplying by 255 brings it back to the 0 to 255
    // range before the cast.
    if (w.on(1))
        cframe_shader_append(w.s, "\t%s = %s(%s);\n", "gl_FragStencil", "int", "( v.a * 255.0 )");
    cframe_shader_append(w.s, "}\n");
}

// Writes a program that averages samples 0 to 3 of each enabled target straight from the tile
// buffer. The count of four and the weight 0.25 are fixed in the text and do not follow the sample
// code.
void resolve(const writer &w)
{
    static const char *const reads[3] = { "tileBufferReadRGBA16QXR", "tileBufferReadRGBA32QXR",
                                          "tileBufferReadRG11B10QXR" };
    // Parallel to reads: the output type has to match what the read function returns, and the
    // third one yields vec3.
    static const char *const types[3] = { "vec4", "vec4", "vec3" };
    cframe_shader_append(w.s, "#version 300 es\n#extension GL_QXR_shader_framebuffer_fetch_raw_explicit : enable\n"
                              "precision highp float;\n");
    for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t) {
        // Unknown classes use the last row, so both tables stay in bounds.
        const uint32_t c = w.targets[t].tile_class < 3 ? w.targets[t].tile_class : 2;
        if (w.on(t))
            cframe_shader_append(w.s, "#define TILE_BUFFER_READ_%i %s\nlayout(location = %i) out %s fragColor%i;\n",
                                 (int)t, reads[c], (int)t, types[c], (int)t);
    }
    cframe_shader_append(w.s, "void main()\n{\n");
    // The first argument of each read is the target, the second the sample.
    for (int t = 0; t < (int)CFRAME_COLOUR_TARGETS; ++t)
        if (w.on((uint32_t)t))
            cframe_shader_append(w.s, "\tfragColor%i =\n\t\tTILE_BUFFER_READ_%i(%i, 0) * 0.25 +\n"
                                      "\t\tTILE_BUFFER_READ_%i(%i, 1) * 0.25 +\n"
                                      "\t\tTILE_BUFFER_READ_%i(%i, 2) * 0.25 +\n"
                                      "\t\tTILE_BUFFER_READ_%i(%i, 3) * 0.25;\n",
                                 t, t, t, t, t, t, t, t, t);
    cframe_shader_append(w.s, "}\n");
}

// Writes a program that samples one external YUV texture per enabled target, converts it to RGB
// and writes it with alpha 1.
void yuv_read(const writer &w)
{
    cframe_shader_append(w.s, "#version 310 es\n#extension GL_EXT_YUV_target : enable\n"
                              "#extension GL_OES_sample_variables : enable\n"
                              "#extension GL_OES_shader_multisample_interpolation : enable\n\n"
                              "precision highp int;\nprecision highp float;\n\nsample in vec2 tex_coord;\n");
    /* Each output at its target's location: one without a location would
     * land in target 0, and several of them do not compile. */
    for (int t = 0; t < (int)CFRAME_COLOUR_TARGETS; ++t)
        if (w.on((uint32_t)t))
            cframe_shader_append(w.s,
                                 "uniform __samplerExternal2DY2YEXT yuv_sampler%d;\n"
                                 "layout(location = %d) out vec4 color%d;\n",
                                 t, t, t);
    cframe_shader_append(w.s, "void main()\n{\n\tvec3 yuv, rgb;\n");
    for (int t = 0; t < (int)CFRAME_COLOUR_TARGETS; ++t) {
        // An unlisted colour space is written as itu_601.
        const uint32_t space = w.targets[t].colour_space < 3 ? w.targets[t].colour_space : 0;
        if (w.on((uint32_t)t))
            cframe_shader_append(w.s, "\tyuv = texture( yuv_sampler%d, tex_coord ).rgb;\n"
                                      "\trgb = yuv_2_rgb( yuv, %s );\n\tcolor%d = vec4( rgb, 1.f );\n",
                                 t, COLOUR_SPACES[space], t);
    }
    cframe_shader_append(w.s, "}\n");
}

// Picks the source for a kind. Kinds with a single colour output use only the first enabled
// target; the larger ones go to their own writers.
void write_kind(const writer &w, uint32_t kind)
{
    cframe_shader_source *s = w.s;
    const uint32_t f = w.first();
    switch (kind) {
    // The uniform has to stay named "color": colour_uniform finds it by that name after linking.
    case CFRAME_PROGRAM_CLEAR:
        cframe_shader_append(s, "#version 300 es\n%s%s%s", TYPE_DEFINES[w.output_class(f)], TARGET_DEFINES[f],
                             "precision highp int;\nprecision highp float;\nuniform OUTPUT_TYPE color;\n"
                             "layout(location = RT_INDEX) out OUTPUT_TYPE fragColor;\n\n"
                             "void main() {\n   fragColor = color;\n}\n");
        break;
    // The output carries layout(yuv) instead of a location, so TARGET_DEFINES is not needed.
    case CFRAME_PROGRAM_CLEAR_YUV:
        cframe_shader_append(s, "#version 310 es\n#extension GL_EXT_YUV_target : enable\n%s%s",
                             TYPE_DEFINES[w.output_class(f)],
                             "precision highp int;\nprecision highp float;\nuniform OUTPUT_TYPE color;\n"
                             "layout(yuv) out OUTPUT_TYPE fragColor;\n\n"
                             "void main() {\n   fragColor = color;\n}\n");
        break;
    case CFRAME_PROGRAM_COLOUR: colour_preload(w, false); break;
    case CFRAME_PROGRAM_COLOUR_MS: colour_preload(w, true); break;
    case CFRAME_PROGRAM_DEPTH: single_preload(w, "sampler2D", "gl_FragDepth", "", "x"); break;
    case CFRAME_PROGRAM_STENCIL: single_preload(w, "usampler2D", "gl_FragStencil", "int", "y"); break;
    // This source declares its own input as texcoord and takes the plain lookup body, so its text
    // is the same whether or not integer position is on.
    case CFRAME_PROGRAM_DEPTH_PACKED: {
        const lookup &l = LOOKUPS[lookup_of(w.sample_code, 0)];
        cframe_shader_append(s,
                             "#version 310 es\n#extension GL_OES_sample_variables : enable\n"
                             "precision highp int;\nprecision highp float;\nin vec2 texcoord;\n"
                             "uniform highp sampler2D uniform_sampler;\n\nvec2 %s(vec2 tex_coord)\n{\n%s}\n"
                             "void main()\n{\n    vec3 v = texture( uniform_sampler, %s( texcoord) ).rgb;\n"
                             "\t gl_FragDepth = dot(v, vec3(255.0/16777216.0, 255.0 / 65536.0, 0.99609381));\n}\n",
                             l.name, l.body[0], l.name);
        break;
    }
    // The position is written inline as a full expression, so no tex_coord_2dms local is needed.
    case CFRAME_PROGRAM_DEPTH_MS:
        w.header(false);
        cframe_shader_append(s, "uniform highp sampler2DMS uniform_sampler;\n\nvoid main()\n{\n"
                                "   gl_FragDepth = texelFetch( uniform_sampler, %s, %s ).x;\n}\n",
                             w.position(), w.sample());
        break;
    // Fetches at the floored input in both variants; only the sample argument depends on the
    // sample code.
    case CFRAME_PROGRAM_DEPTH_PACKED_MS:
        cframe_shader_append(s,
                             "#version 310 es\n#extension GL_OES_sample_variables : enable\n"
                             "precision highp int;\nprecision highp float;\nin vec2 texcoord;\n"
                             "uniform highp sampler2DMS uniform_sampler;\n\nvoid main()\n{\n"
                             "   vec3 v = texelFetch( uniform_sampler, ivec2( floor( texcoord ) ), %s ).rgb;\n"
                             "\tgl_FragDepth = dot(v, vec3(255.0/16777216.0, 255.0 / 65536.0, 0.99609381));\n}\n",
                             w.sample());
        break;
    case CFRAME_PROGRAM_STENCIL_MS:
        w.header(false);
        cframe_shader_append(s, "uniform highp usampler2DMS uniform_sampler;\n\nvoid main() {\n"
                                "   gl_FragStencil = int( texelFetch( uniform_sampler, %s, %s ).y );\n}\n",
                             w.position(), w.sample());
        break;
    case CFRAME_PROGRAM_DEPTH_STENCIL: depth_stencil_preload(w, false); break;
    case CFRAME_PROGRAM_DEPTH_STENCIL_MS: depth_stencil_preload(w, true); break;
    case CFRAME_PROGRAM_PACKED_DEPTH_STENCIL: packed_depth_stencil_preload(w, false); break;
    case CFRAME_PROGRAM_PACKED_DEPTH_STENCIL_MS: packed_depth_stencil_preload(w, true); break;
    // The #define may stand before the #extension line because both are preprocessor lines;
    // ordinary code there would not be allowed.
    case CFRAME_PROGRAM_FETCH_COPY:
        cframe_shader_append(s, "#version 300 es\n%s%s", TARGET_DEFINES[f],
                             "#extension GL_QXR_shader_framebuffer_fetch : enable\n"
                             "highp vec4 gl_LastFragColorQXR;\n"
                             "layout(location=RT_INDEX) out highp vec4 fragColor;\n"
                             "void main()\n{\n   fragColor = gl_LastFragColorQXR;\n}\n");
        break;
    case CFRAME_PROGRAM_RESOLVE: resolve(w); break;
    case CFRAME_PROGRAM_YUV_READ: yuv_read(w); break;
    // Multiplies the colour already in the target by yuvmat, then splits the result: x goes to the
    // image bound at 1, y and z to the red and green of the output.
    case CFRAME_PROGRAM_YUV_WRITE:
        cframe_shader_append(s, "#version 310 es\n%s%s%s", TYPE_DEFINES[w.output_class(f)], TARGET_DEFINES[f],
                             "#extension GL_QXR_shader_framebuffer_fetch : enable\n"
                             "#extension GL_QXR_internal_r8_layout : enable\n"
                             "precision highp int;\nprecision highp float;\nuniform mat4 yuvmat;\n"
                             "layout(r8, binding = 1) uniform writeonly mediump image2D img;\n"
                             "layout(location = RT_INDEX) out vec4 fragColor;\n"
                             "layout(location = 0) in vec2 fragCoord;\n\nvoid main()\n{\n"
                             "\tvec4 yuvcolor = yuvmat * gl_LastFragColorQXR;\n\tfragColor.rg = yuvcolor.yz;\n"
                             "\tivec2 coord = ivec2(floor(fragCoord.xy));\n\timageStore(img, coord, yuvcolor.x);\n}\n");
        break;
    default: /* CFRAME_PROGRAM_EMPTY */
        cframe_shader_append(s, "#version 300 es\n%s", "void main()\n{\n}\n");
        break;
    }
}

// Stands in for a null target array. All entries are disabled, and cframe_program_key codes a null
// array the same way, as 27 for each target.
const cframe_shader_target NO_TARGETS[CFRAME_COLOUR_TARGETS] = {};

// Packs one target into five bits of the key. Valid targets take 9 to 17 in block layout and 18 to
// 26 in linear layout.
uint32_t target_code(uint32_t kind, const cframe_shader_target &t)
{
    // Colour space and tile class can share this place because the kind is in the key too, so a
    // YUV read is not confused with a resolve.
    const uint32_t v = kind == CFRAME_PROGRAM_YUV_READ ? t.colour_space : t.tile_class;
    // 27 lies just above the highest valid code and still fits in five bits.
    if (!t.enabled || v > 2 || t.output_class > 2)
        return 27;
    // For example, output class 2 with v = 0 and linear layout gives 9 + 0 + 6 + 9 = 24.
    return 9 + v + 3 * t.output_class + (t.linear ? 9 : 0);
}

// Adapts the heap to the allocator signature of the pointer dictionaries; user is the heap passed
// to cutils_ptrdict_init.
void *store_alloc(void *user, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(user), size);
}

/* The "color" uniform of a linked program, or null. */
const link_location_entry *colour_uniform(const link_program *program)
{
    const link_location_entry *entry = nullptr;
    return link_program_get_uniform_location(program, "color", &entry) ? entry : nullptr;
}

// Decides between the _MS and the ordinary kind in the preload getters.
bool multisampled(uint32_t storage_mode)
{
    return storage_mode == 1 || storage_mode == 3;
}

} // namespace

/* ---- Building ---- */

link_program *cframe_program_build(cctx_context *ctx, uint32_t stage, int32_t count, const char *const *strings,
                                   const int32_t *lengths)
{
    if (!(ctx->flags & 1u))
        return nullptr; /* the compiler's rows come with the GL bit only */
    // Owned by this function and destroyed at the end on each path that gets past this point,
    // after the link has used it.
    link_program_input *input = link_program_input_create(ctx);
    if (!input)
        return nullptr;
    link_program_input_set_option(input, 1);
    link_program *program = nullptr;
    link_shader *shader = link_shader_create(ctx, stage, 0, 0);
    if (shader) {
        link_shader_set_option(shader, 1);
        // A compile call can return 0 and still leave the shader in error, so the status is
        // checked as well as the result.
        if (link_shader_set_source(shader, ctx, count, strings, lengths) == 0 &&
            link_shader_compile(ctx, shader, nullptr) == 0 && link_shader_get_compile_status(shader)) {
            link_program_input_attach_shader(input, shader);
            link_shader_release(shader);
            // The reference has just been dropped; clearing the pointer keeps the release below
            // from dropping it a second time.
            shader = nullptr;
            // Linking is checked twice in the same way. A program left over from a failed link is
            // released here, so the caller gets a linked program or null.
            if (link_program_link(ctx, input, &program, nullptr) != 0 || !link_program_input_get_status(input)) {
                link_program_release(program);
                program = nullptr;
            }
        }
        link_shader_release(shader);
    }
    link_program_input_destroy(input);
    return program;
}

/* ---- Keys and sources ---- */

uint32_t cframe_program_key(uint32_t kind, const cframe_shader_target *targets, uint32_t sample_code,
                            int integer_position)
{
    // Bits 24 to 28 hold the kind, 21 to 23 the sample code, 20 the integer-position flag and 0 to
    // 19 the four targets. With null targets, sample code 3 and integer position the part below
    // the kind is 0x7DEF7B.
    uint32_t key = (kind & 0x1Fu) << 24 | (sample_code & 7u) << 21 | (integer_position ? 1u << 20 : 0u);
    // Target 0 lands at bit 15 and target 3 at bit 0, five bits each; a target code above 31 would
    // spill into its neighbour.
    for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t)
        key |= (targets ? target_code(kind, targets[t]) : 27u) << (15 - 5 * t);
    return key;
}

// Adds formatted text at the end of the source. Overflow is not reported here: the length stays at
// or above the buffer size and the builder checks it once at the end.
void cframe_shader_append(cframe_shader_source *source, const char *format, ...)
{
    // After an overflow further calls do nothing, which also keeps the size passed to vsnprintf
    // from wrapping.
    if (source->length >= CFRAME_SHADER_SOURCE_SIZE)
        return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(source->text + source->length, CFRAME_SHADER_SOURCE_SIZE - source->length, format, args);
    va_end(args);
    // vsnprintf returns the full length wanted, not what fitted. At length 2000, adding 100
    // characters stores 47 and a terminator but sets the length to 2100, which marks the text as
    // cut. A format error sets the same mark.
    source->length = n < 0 ? CFRAME_SHADER_SOURCE_SIZE : source->length + (uint64_t)n;
}

bool cframe_shader_build(cframe_shader_source *source, uint32_t kind, const cframe_shader_target targets[4],
                         uint32_t sample_code)
{
    // The text is made an empty string before the kind is checked, so it is terminated even when
    // the call fails. integer_position is an input and has to be set by the caller beforehand.
    source->length = 0;
    source->text[0] = '\0';
    if (kind >= CFRAME_PROGRAM_KINDS)
        return false;
    const writer w = { source, targets ? targets : NO_TARGETS, sample_code, source->integer_position != 0 };
    write_kind(w, kind);
    // A length equal to the size already means the last character was lost to the terminator, so
    // the comparison is strict.
    return source->length < CFRAME_SHADER_SOURCE_SIZE;
}

// Sorts a format id into the class its shader output needs: 0 float, 1 signed, 2 unsigned. Ids not
// listed are float.
uint32_t cframe_program_output_class(uint32_t id)
{
    // In the runs below, 133 gives (133 - 131) % 8 = 2 and is unsigned, while 134 gives 3 and is
    // float. The lower bound is tested first, so the subtraction cannot wrap.
    if (id == 71 || id == 72)
        return 2;
    if (id == 73)
        return 1;
    /* Runs of three ids every eight: unsigned from 131 to 157, signed from
     * 195 to 221. */
    if (id >= 131 && id <= 157 && (id - 131) % 8 < 3)
        return 2;
    if (id >= 195 && id <= 221 && (id - 195) % 8 < 3)
        return 1;
    return 0;
}

/* ---- The common context's store ---- */

int cframe_program_store_init(cctx_context *ctx)
{
    cframe_cctx_state *st = &ctx->frame;
    // Integer position starts on; cframe_program_get_for_targets reads it whenever a request is
    // not plain.
    st->integer_position = 1;
    st->program_cache.builds = 0;
    // On failure the dictionary has not been set up, so cframe_program_store_term must not be
    // called after a 0.
    if (pthread_mutex_init(&st->program_cache.mutex, nullptr) != 0)
        return 0;
    // Table memory comes from the context's frame heap, so that heap has to outlive the store.
    cutils_ptrdict_init(&st->program_cache.programs, &st->heap, store_alloc, cmem_heap_free);
    return 1;
}

void cframe_program_store_term(cctx_context *ctx)
{
    cframe_cctx_state *st = &ctx->frame;
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, &st->program_cache.programs);
    uintptr_t key;
    void *program;
    // The dictionary holds bare pointers, so the store's reference to each program is dropped
    // before the table goes. No lock is taken: no other thread may still be using the store.
    while (cutils_ptrdict_iter_next(&it, &key, &program) == 0)
        link_program_release(static_cast<link_program *>(program));
    cutils_ptrdict_term(&st->program_cache.programs);
    pthread_mutex_destroy(&st->program_cache.mutex);
}

// Returns the program for a key, or null if it cannot be built. The store keeps the reference, so
// callers must not release the result. The source is read only when the key is missing.
link_program *cframe_program_compile_cached(cctx_context *ctx, uint32_t key, uint32_t stage, const char *source)
{
    cframe_cctx_state *st = &ctx->frame;
    void *found = nullptr;
    /* Lookup and build under one lock: a key is built once however many
     * owners ask at the same time; a failed build stores nothing and the
     * next request builds again. */
    pthread_mutex_lock(&st->program_cache.mutex);
    if (cutils_ptrdict_lookup(&st->program_cache.programs, key, &found) != 0) {
        const char *const strings[1] = { source };
        // Counts attempts, failed builds included; lookups that hit leave it alone.
        __atomic_add_fetch(&st->program_cache.builds, 1u, __ATOMIC_RELAXED);
        link_program *program = cframe_program_build(ctx, stage, 1, strings, nullptr);
        // A program that cannot be stored would have no owner, so it is released and the request
        // fails.
        if (program && cutils_ptrdict_insert(&st->program_cache.programs, key, program) != 0) {
            link_program_release(program);
            program = nullptr;
        }
        found = program;
    }
    // The lock has been held through compiling and linking, so requests for other keys on this
    // context waited as well.
    pthread_mutex_unlock(&st->program_cache.mutex);
    return static_cast<link_program *>(found);
}

/* ---- Per-owner caches ---- */

int cframe_program_cache_init(cctx_context *ctx, cframe_program_cache *cache)
{
    // Zeroing also clears the remembered colour request; a real request has bit 31 set, so the
    // first one cannot match it.
    memset(cache, 0, sizeof(*cache));
    cache->ctx = ctx;
    // The instance table takes memory from the context's heap, so the cache holds a reference to
    // the context until its own teardown.
    cframe_cctx_retain(ctx);
    cutils_ptrdict_init(&cache->instances, &ctx->frame.heap, store_alloc, cmem_heap_free);
    return CFRAME_OK;
}

void cframe_program_cache_term(cframe_program_cache *cache)
{
    // A null context marks a zeroed or already ended cache, which makes a second call harmless.
    if (!cache->ctx)
        return;
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, &cache->instances);
    uintptr_t key;
    void *instance;
    while (cutils_ptrdict_iter_next(&it, &key, &instance) == 0)
        link_program_instance_release(static_cast<link_program_instance *>(instance));
    cutils_ptrdict_term(&cache->instances);
    // Comes after the table is freed, because that memory belongs to the context's heap and this
    // may be the last reference.
    cframe_cctx_release(cache->ctx);
    memset(cache, 0, sizeof(*cache));
}

// Returns this owner's instance for a key, making it from the shared program on first use. The
// cache keeps the reference. Its table is used without a lock, so threads sharing one cache need
// their own locking.
link_program_instance *cframe_program_cache_get(cframe_program_cache *cache, uint32_t key, uint32_t stage,
                                                const char *source)
{
    void *found = nullptr;
    if (cutils_ptrdict_lookup(&cache->instances, key, &found) == 0)
        return static_cast<link_program_instance *>(found);
    link_program *program = cframe_program_compile_cached(cache->ctx, key, stage, source);
    if (!program)
        return nullptr;
    link_program_instance *instance = nullptr;
    // If this fails the program stays in the common store, so a later request can try again
    // without compiling.
    if (link_program_instance_create(cache->ctx, program, &instance) != 0 || !instance)
        return nullptr;
    // Without a table entry nothing would release the instance at teardown, so it is released now.
    if (cutils_ptrdict_insert(&cache->instances, key, instance) != 0) {
        link_program_instance_release(instance);
        return nullptr;
    }
    return instance;
}

link_program_instance *cframe_program_get_for_targets(cframe_program_cache *cache, uint32_t kind,
                                                      const cframe_shader_target targets[4], uint32_t sample_code,
                                                      int plain)
{
    // Plain requests use the tex_coord input even where the context allows integer position. The
    // choice is part of the key, so both variants can live in one cache.
    const bool ip = !plain && cache->ctx->frame.integer_position;
    const uint32_t key = cframe_program_key(kind, targets, sample_code, ip);
    void *found = nullptr;
    // Looking up first saves writing the source text on a hit.
    if (cutils_ptrdict_lookup(&cache->instances, key, &found) == 0)
        return static_cast<link_program_instance *>(found);
    cframe_shader_source source;
    // Set before the build, which reads this field to choose the variant.
    source.integer_position = ip;
    if (!cframe_shader_build(&source, kind, targets, sample_code))
        return nullptr;
    link_program_instance *instance = cframe_program_cache_get(cache, key, LINK_SHADER_FRAGMENT, source.text);
    if (!instance)
        return nullptr;
    // Reached only when the key was not in this cache yet, since a hit returns above. The entries
    // recorded here therefore have to stay valid for later clears, which just read the table.
    if ((kind == CFRAME_PROGRAM_CLEAR || kind == CFRAME_PROGRAM_CLEAR_YUV) && targets) {
        for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t) {
            if (!targets[t].enabled || targets[t].output_class > 2)
                continue;
            if (const link_location_entry *entry = colour_uniform(instance->program))
                cache->colour[kind][targets[t].output_class][t] = entry;
        }
    }
    return instance;
}

// For kinds that need no target data; the null array is treated as four disabled targets.
link_program_instance *cframe_program_get(cframe_program_cache *cache, uint32_t kind, uint32_t sample_code,
                                          int plain)
{
    return cframe_program_get_for_targets(cache, kind, nullptr, sample_code, plain);
}

// Returns the clear program for one target and, if asked, the location entry of its colour
// uniform.
link_program_instance *cframe_program_get_clear(cframe_program_cache *cache, uint64_t format, uint32_t target,
                                                const link_location_entry **colour)
{
    // Checked before target is used as an index into the local array and the colour table.
    if (target >= CFRAME_COLOUR_TARGETS)
        return nullptr;
    const uint32_t kind = cobj_format_is_yuv(format) ? CFRAME_PROGRAM_CLEAR_YUV : CFRAME_PROGRAM_CLEAR;
    cframe_shader_target targets[CFRAME_COLOUR_TARGETS] = {};
    targets[target].enabled = 1;
    targets[target].output_class = cframe_program_output_class(cobj_format_id(format));
    link_program_instance *instance = cframe_program_get_for_targets(cache, kind, targets, 0, 0);
    // The entry is stored under the same kind, class and target as when the program was made. It
    // is null when there is no program or no "color" uniform was found.
    if (colour)
        *colour = instance ? cache->colour[kind][targets[target].output_class][target] : nullptr;
    return instance;
}

namespace {

/* A colour preload request the last one does not answer: built and, when
 * `request` is not 0, remembered. Out of line, so the answered request
 * takes no frame of its own. */
__attribute__((noinline)) link_program_instance *colour_preload_built(cframe_program_cache *cache,
                                                                      const uint64_t formats[4], uint32_t sample_code,
                                                                      uint32_t storage_mode, uint32_t target_mask,
                                                                      int plain, uint32_t request)
{
    cframe_shader_target targets[CFRAME_COLOUR_TARGETS] = {};
    // Unselected targets stay zeroed, and their formats are not looked at.
    for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t) {
        if (!(target_mask & 1u << t))
            continue;
        targets[t].enabled = 1;
        targets[t].output_class = cframe_program_output_class(cobj_format_id(formats[t]));
        targets[t].linear = cframe_target_format_is_sample_linear(formats[t]);
        if (cobj_format_is_yuv(formats[t]))
            plain = 1; /* external samplers have no texel fetch */
    }
    const uint32_t kind = multisampled(storage_mode) ? CFRAME_PROGRAM_COLOUR_MS : CFRAME_PROGRAM_COLOUR;
    link_program_instance *instance = cframe_program_get_for_targets(cache, kind, targets, sample_code, plain);
    // Failures are not remembered, so the next identical request tries again.
    if (instance && request) {
        cframe_colour_request &last = cache->last_colour;
        memcpy(last.formats, formats, sizeof(last.formats));
        // The request carries the caller's plain flag from before a YUV format may have forced it
        // on, so repeating the same call matches. The instance is borrowed from the cache's table,
        // which holds it until teardown.
        last.request = request;
        last.instance = instance;
    }
    return instance;
}

} // namespace

link_program_instance *cframe_program_get_color_preload(cframe_program_cache *cache, const uint64_t formats[4],
                                                        uint32_t sample_code, uint32_t storage_mode,
                                                        uint32_t target_mask, int plain)
{
    /* The last request's answer. The integer-position byte is not part of
     * it: it is set before the first program can compile and stays. */
    const cframe_colour_request &last = cache->last_colour;
    // Bit 31 marks a usable request, bit 24 is plain, bits 16 to 23 the storage mode, 8 to 15 the
    // sample code and 0 to 3 the target mask. Storage mode 1, sample code 3 and mask 3 give
    // 0x80010303. Values too wide for their byte give 0 and skip the shortcut.
    const uint32_t request = sample_code <= 0xFFu && storage_mode <= 0xFFu
                                 ? 1u << 31 | (plain ? 1u : 0u) << 24 | storage_mode << 16 | sample_code << 8 |
                                       (target_mask & 0xFu)
                                 : 0u;
    // All four formats are compared, even those outside the mask; a difference there costs only
    // the longer path, not a wrong answer.
    if (request && last.request == request && memcmp(last.formats, formats, sizeof(last.formats)) == 0)
        return last.instance;
    return colour_preload_built(cache, formats, sample_code, storage_mode, target_mask, plain, request);
}

link_program_instance *cframe_program_get_depth_preload(cframe_program_cache *cache, uint32_t sample_code,
                                                        uint32_t storage_mode, int plain)
{
    // The sample code goes along in both cases: the ordinary kind chooses its lookup by it, the
    // multisampled one its sample argument.
    return cframe_program_get(cache, multisampled(storage_mode) ? CFRAME_PROGRAM_DEPTH_MS : CFRAME_PROGRAM_DEPTH,
                              sample_code, plain);
}

link_program_instance *cframe_program_get_stencil_preload(cframe_program_cache *cache, uint32_t sample_code,
                                                          uint32_t storage_mode, int plain)
{
    return cframe_program_get(cache, multisampled(storage_mode) ? CFRAME_PROGRAM_STENCIL_MS : CFRAME_PROGRAM_STENCIL,
                              sample_code, plain);
}

link_program_instance *cframe_program_get_depth_stencil_preload(cframe_program_cache *cache, int depth, int stencil,
                                                                uint32_t sample_code, uint32_t storage_mode,
                                                                int plain)
{
    cframe_shader_target targets[CFRAME_COLOUR_TARGETS] = {};
    // Entries 0 and 1 are depth and stencil switches for depth_stencil_preload, not colour
    // targets; their other fields stay 0.
    targets[0].enabled = depth != 0;
    targets[1].enabled = stencil != 0;
    const uint32_t kind = multisampled(storage_mode) ? CFRAME_PROGRAM_DEPTH_STENCIL_MS : CFRAME_PROGRAM_DEPTH_STENCIL;
    return cframe_program_get_for_targets(cache, kind, targets, sample_code, plain);
}

// One program per target, since the output location is fixed in the text.
link_program_instance *cframe_program_get_fetch_copy(cframe_program_cache *cache, uint32_t target)
{
    if (target >= CFRAME_COLOUR_TARGETS)
        return nullptr;
    cframe_shader_target targets[CFRAME_COLOUR_TARGETS] = {};
    targets[target].enabled = 1;
    return cframe_program_get_for_targets(cache, CFRAME_PROGRAM_FETCH_COPY, targets, 0, 0);
}

link_program_instance *cframe_program_get_resolve(cframe_program_cache *cache, const uint64_t formats[4],
                                                  uint32_t target_mask)
{
    cframe_shader_target targets[CFRAME_COLOUR_TARGETS] = {};
    for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t) {
        if (!(target_mask & 1u << t))
            continue;
        const uint32_t id = cobj_format_id(formats[t]);
        targets[t].enabled = 1;
        // Chooses the tile buffer read function and output type in resolve; ids not listed take
        // class 2, the vec3 read.
        targets[t].tile_class = id == 167 || id == 175 || id == 191                ? 1u
                                : id == 199 || id == 207 || id == 215 || id == 223 ? 0u
                                                                                   : 2u;
    }
    return cframe_program_get_for_targets(cache, CFRAME_PROGRAM_RESOLVE, targets, 0, 0);
}

// Each selected target gets its own external sampler and its own conversion.
link_program_instance *cframe_program_get_yuv_read(cframe_program_cache *cache, const uint32_t conversions[4],
                                                   uint32_t target_mask)
{
    cframe_shader_target targets[CFRAME_COLOUR_TARGETS] = {};
    for (uint32_t t = 0; t < CFRAME_COLOUR_TARGETS; ++t) {
        if (!(target_mask & 1u << t))
            continue;
        targets[t].enabled = 1;
        // Bits 2 and 3 of the conversion word: a value of 4 gives 1, which selects
        // itu_601_full_range.
        targets[t].colour_space = conversions[t] >> 2 & 3u;
    }
    return cframe_program_get_for_targets(cache, CFRAME_PROGRAM_YUV_READ, targets, 0, 0);
}

link_program_instance *cframe_program_get_yuv_write(cframe_program_cache *cache, uint64_t format, uint32_t target)
{
    // The target number becomes RT_INDEX in the text, so it has to be one of the four.
    if (target >= CFRAME_COLOUR_TARGETS)
        return nullptr;
    cframe_shader_target targets[CFRAME_COLOUR_TARGETS] = {};
    targets[target].enabled = 1;
    targets[target].output_class = cframe_program_output_class(cobj_format_id(format));
    return cframe_program_get_for_targets(cache, CFRAME_PROGRAM_YUV_WRITE, targets, 0, 0);
}

// The text does not depend on the variant, but the key still carries the context's
// integer-position flag.
link_program_instance *cframe_program_get_empty(cframe_program_cache *cache)
{
    return cframe_program_get(cache, CFRAME_PROGRAM_EMPTY, 0, 0);
}
