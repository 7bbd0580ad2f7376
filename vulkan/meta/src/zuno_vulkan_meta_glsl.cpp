/* The GLSL ES 3.10 fragment shaders of the meta operations that draw,
 * written at run time into a fixed 2,048-byte buffer. The texts are fixed
 * byte for byte (the program cache keys them by type and parameters, and
 * the compiled programs' interfaces follow from them), so each generator
 * appends exactly the texts below and nothing else. */
#include <stdarg.h>
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"

namespace {

const char *const vkpp_output_type[3] = { "vec4", "ivec4", "uvec4" };
const char *const vkpp_sampler_type[3] = { "sampler2D", "isampler2D", "usampler2D" };

struct vkpp_reader {
    const char *function;
    const char *type;
};
const vkpp_reader vkpp_readers[3] = {
    { "tileBufferReadRGBA16QXR", "vec4" },
    { "tileBufferReadRGBA32QXR", "vec4" },
    { "tileBufferReadRG11B10QXR", "vec3" },
};

/* Classes and fetch kinds outside the tables read as the first row. */
const char *vkpp_output(const vkp_meta_target_desc *targets, uint32_t i)
{
    const uint8_t c = targets ? targets->entries[i].format_class : 0;
    return vkpp_output_type[c < 3 ? c : 0];
}

const vkpp_reader &vkpp_reader_of(const vkp_meta_target_desc *targets, uint32_t i)
{
    const uint8_t k = targets->entries[i].fetch_kind;
    return vkpp_readers[k < 3 ? k : 0];
}

bool vkpp_enabled(const vkp_meta_target_desc *targets, uint32_t i)
{
    return targets && targets->entries[i].enabled;
}

} // namespace

void vkp_meta_glsl_clear(uint32_t, const vkp_meta_target_desc *targets, uint32_t, vkp_meta_shader_text *text)
{
    vkp_meta_glsl_append(text, "#version 310 es\n#extension GL_QXR_increased_rt : enable\n"
                               "precision highp int;\nprecision highp float;\n\n");
    bool any = false;
    for (uint32_t i = 0; i < 8; ++i)
        any = any || vkpp_enabled(targets, i);
    if (any) {
        vkp_meta_glsl_append(text, "layout( binding=0, std140 ) uniform clear_colors {\n");
        for (uint32_t i = 0; i < 8; ++i)
            if (vkpp_enabled(targets, i))
                vkp_meta_glsl_append(text, "%s clear_color_%i;\n", vkpp_output(targets, i), (int)i);
        vkp_meta_glsl_append(text, "};\n");
    }
    for (uint32_t i = 0; i < 8; ++i)
        if (vkpp_enabled(targets, i))
            vkp_meta_glsl_append(text, "layout(location = %i) out %s fragColor%i;\n", (int)i,
                                 vkpp_output(targets, i), (int)i);
    vkp_meta_glsl_append(text, "void main()\n{\n");
    for (uint32_t i = 0; i < 8; ++i)
        if (vkpp_enabled(targets, i))
            vkp_meta_glsl_append(text, "\tfragColor%i = clear_color_%i;\n", (int)i, (int)i);
    vkp_meta_glsl_append(text, "}\n");
}

void vkp_meta_glsl_blit(uint32_t type, const vkp_meta_target_desc *targets, uint32_t, vkp_meta_shader_text *text)
{
    static const char *const prefixes[3] = { "sampler", "isampler", "usampler" };
    const uint32_t row = type >= 1 && type <= 6 ? type - 1 : 0;
    const char *prefix = prefixes[row / 2];
    const char *size = row % 2 ? "3" : "2";
    const char *output = vkpp_output(targets, 0);
    vkp_meta_glsl_append(text, "#version 310 es\n#extension GL_OES_sample_variables : enable\n"
                               "#extension GL_OES_shader_multisample_interpolation : enable\n"
                               "precision highp int;\nprecision highp float;\n");
    vkp_meta_glsl_append(text, "sample in vec%s tex_coord;\n", size);
    vkp_meta_glsl_append(text, "layout(location = 0) out %s fragColor0;\n"
                               "layout(binding = 0) uniform highp %s%sD sampler0;\n",
                         output, prefix, size);
    vkp_meta_glsl_append(text, "void main()\n{\n");
    vkp_meta_glsl_append(text, "\tfragColor0 = %s(texture(sampler0, tex_coord));\n", output);
    vkp_meta_glsl_append(text, "}\n");
}

void vkp_meta_glsl_copy_targets(uint32_t type, const vkp_meta_target_desc *targets, uint32_t,
                       vkp_meta_shader_text *text)
{
    const bool per_sample = type == 8;
    vkp_meta_glsl_append(text, "#version 310 es\n#extension GL_QXR_increased_rt : enable\n"
                               "#extension GL_OES_sample_variables : enable\n"
                               "#extension GL_OES_shader_multisample_interpolation : enable\n"
                               "precision highp int;\nprecision highp float;\nsample in vec2 tex_coord;\n");
    int binding = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        if (!vkpp_enabled(targets, i))
            continue;
        const uint8_t c = targets->entries[i].format_class;
        vkp_meta_glsl_append(text, "layout(location = %d) out %s fragColor%d;\n"
                                   "layout(binding = %d) uniform highp %s%s sampler%d;\n",
                             (int)i, vkpp_output(targets, i), (int)i, binding++,
                             vkpp_sampler_type[c < 3 ? c : 0], per_sample ? "MS" : "", (int)i);
    }
    vkp_meta_glsl_append(text, "void main()\n{\n");
    if (per_sample)
        vkp_meta_glsl_append(text, "\tivec2 tex_coord_2dms = ivec2( interpolateAtOffset(tex_coord, vec2(0.0)));\n");
    for (uint32_t i = 0; i < 8; ++i)
        if (vkpp_enabled(targets, i))
            vkp_meta_glsl_append(text,
                                 per_sample ? "\tfragColor%d = texelFetch(sampler%d, tex_coord_2dms, gl_SampleID);\n"
                                            : "\tfragColor%d = texture( sampler%d, tex_coord);\n",
                                 (int)i, (int)i);
    vkp_meta_glsl_append(text, "}\n");
}

namespace {

/* The depth and stencil copies, by type 9 to 18 (10 and 12 unassigned). */
const char *const vkpp_fixed_texts[10] = {
    /* 9 */
    "#version 310 es\n#extension GL_OES_sample_variables : enable\nprecision highp int;\n"
    "precision highp float;\nin vec2 texcoord;\nlayout(binding = 0) uniform highp sampler2D uniform_sampler;\n\n"
    "void main()\n{\n\tgl_FragDepth = texture(uniform_sampler, texcoord).x;\n}",
    nullptr,
    /* 11 */
    "#version 310 es\n#extension GL_OES_sample_variables : enable\nprecision highp int;\n"
    "precision highp float;\nin vec2 texcoord;\nlayout(binding = 0) uniform highp sampler2DMS uniform_sampler;\n\n"
    "void main()\n{\n\tgl_FragDepth = texelFetch(uniform_sampler, ivec2(floor(texcoord)), gl_SampleID).x;\n}",
    nullptr,
    /* 13 */
    "#version 310 es\n#extension GL_QXR_framebuffer_write : enable\nprecision highp int;\n"
    "precision highp float;\nin vec2 texcoord;\nlayout(binding = 0) uniform highp sampler2D depth_sampler;\n"
    "layout(binding = 1) uniform highp isampler2D stencil_sampler;\n\nvoid main()\n{\n"
    "    gl_FragDepth = texture(depth_sampler, texcoord).x;\n"
    "    gl_FragStencil = texture(stencil_sampler, texcoord).x;\n}",
    /* 14 */
    "#version 310 es\n#extension GL_QXR_framebuffer_write : enable\n"
    "#extension GL_OES_sample_variables : enable\nprecision highp int;\nprecision highp float;\n"
    "in vec2 texcoord;\nlayout(binding = 0) uniform highp sampler2DMS depth_sampler;\n"
    "layout(binding = 1) uniform highp isampler2DMS stencil_sampler;\n\nvoid main()\n{\n"
    "    ivec2 itexcoord = ivec2(floor(texcoord));\n"
    "    gl_FragDepth = texelFetch(depth_sampler, itexcoord, gl_SampleID).x;\n"
    "    gl_FragStencil = texelFetch(stencil_sampler, itexcoord, gl_SampleID).x;\n}",
    /* 15 */
    "#version 310 es\n#extension GL_OES_sample_variables : enable\n"
    "#extension GL_QXR_framebuffer_write : enable\nprecision highp int;\nprecision highp float;\n"
    "in vec2 texcoord;\nlayout(binding = 0) uniform highp isampler2D uniform_sampler;\n\n"
    "void main()\n{\n\tgl_FragStencil = texture(uniform_sampler, texcoord).x;\n}",
    /* 16 */
    "#version 310 es\n#extension GL_QXR_framebuffer_write : enable\n"
    "#extension GL_OES_sample_variables : enable\nprecision highp int;\nprecision highp float;\n"
    "in vec2 texcoord;\nlayout(binding = 0) uniform highp isampler2DMS uniform_sampler;\n\n"
    "void main()\n{\n\tgl_FragStencil = texelFetch(uniform_sampler, ivec2(floor(texcoord)), gl_SampleID).x;\n}",
    /* 17 */
    "#version 310 es\n#extension GL_OES_sample_variables : enable\n"
    "#extension GL_QXR_framebuffer_write : enable\nprecision highp int;\nprecision highp float;\n"
    "in vec2 texcoord;\nlayout(binding = 0) uniform highp sampler2D uniform_sampler;\n\n"
    "void main()\n{\n\tvec4 v = texture(uniform_sampler, texcoord).rgba;\n"
    "\tgl_FragDepth = v.r * 255.0 / 16777216.0 + v.g * 255.0 / 65536.0 + v.b * 0.99609381;\n"
    "\tgl_FragStencil = int(v.a * 255.0 + 0.5);\n}",
    /* 18 */
    "#version 310 es\n#extension GL_OES_sample_variables : enable\n"
    "#extension GL_QXR_framebuffer_write : enable\nprecision highp int;\nprecision highp float;\n"
    "in vec2 texcoord;\nlayout(binding = 0) uniform highp sampler2DMS uniform_sampler;\n\n"
    "void main()\n{\n\tvec4 v = texelFetch(uniform_sampler, ivec2(floor(texcoord)), gl_SampleID).rgba;\n"
    "\tgl_FragDepth = v.r * 255.0 / 16777216.0 + v.g * 255.0 / 65536.0 + v.b * 0.99609381;\n"
    "\tgl_FragStencil = int(v.a * 255.0 + 0.5);\n}",
};

} // namespace

void vkp_meta_glsl_fixed(uint32_t type, const vkp_meta_target_desc *, uint32_t, vkp_meta_shader_text *text)
{
    /* Appended as an argument: the texts hold no conversions, but a '%'
     * in one must never be read as one. */
    if (type >= 9 && type <= 18 && vkpp_fixed_texts[type - 9])
        vkp_meta_glsl_append(text, "%s", vkpp_fixed_texts[type - 9]);
}

void vkp_meta_glsl_copy(uint32_t type, const vkp_meta_target_desc *, uint32_t, vkp_meta_shader_text *text)
{
    const bool unsigned_copy = type == 21 || type == 22;
    if (type == 19 || type == 21)
        vkp_meta_glsl_append(text,
                             "#version 310 es\nprecision highp int;\nprecision highp float;\n"
                             "layout(binding = 0) uniform highp %s tex;\nin vec4 texcoord;\n"
                             "layout(location = 0) out highp %s fragColor;\n\nvoid main()\n{\n"
                             "\tfragColor = texture(tex, texcoord.xy);\n}",
                             unsigned_copy ? "usampler2D" : "sampler2D", unsigned_copy ? "uvec4" : "vec4");
    else
        vkp_meta_glsl_append(text,
                             "#version 310 es\nprecision highp int;\nprecision highp float;\n"
                             "layout(%s, location = 0, binding = 0) uniform highp readonly %s src_image;\n"
                             "in vec2 texcoord;\nlayout(location = 0) out %s fragColor;\nvoid main()\n{\n"
                             "   fragColor = imageLoad(src_image, ivec2(texcoord));\n}",
                             unsigned_copy ? "rgba32ui" : "rgba32f", unsigned_copy ? "uimage2D" : "image2D",
                             unsigned_copy ? "uvec4" : "vec4");
}

void vkp_meta_glsl_tile_resolve(uint32_t, const vkp_meta_target_desc *targets, uint32_t sample_code,
                       vkp_meta_shader_text *text)
{
    const uint32_t samples = sample_code == 1 || sample_code == 2 ? 4 : sample_code == 3 ? 8
                           : sample_code == 4                     ? 16
                                                                  : 1;
    vkp_meta_glsl_append(text, "#version 310 es\n#extension GL_QXR_shader_framebuffer_fetch_raw_explicit : enable\n"
                               "#extension GL_QXR_increased_rt : enable\nprecision highp float;\n");
    for (uint32_t i = 0; i < 8; ++i)
        if (vkpp_enabled(targets, i)) {
            const vkpp_reader &r = vkpp_reader_of(targets, i);
            vkp_meta_glsl_append(text, "#define R%i(i) color%i += %s(%i, i)\nlayout(location = %i) out %s color%i;\n",
                                 (int)i, (int)i, r.function, (int)i, (int)i, r.type, (int)i);
        }
    vkp_meta_glsl_append(text, "void main()\n{\n");
    const float scale = 1.0f / (float)samples;
    for (uint32_t i = 0; i < 8; ++i) {
        if (!vkpp_enabled(targets, i))
            continue;
        vkp_meta_glsl_append(text, "color%i = %s(0);\n", (int)i, vkpp_reader_of(targets, i).type);
        for (uint32_t s = 0; s < samples; ++s)
            vkp_meta_glsl_append(text, "R%i(%i);", (int)i, (int)s);
        vkp_meta_glsl_append(text, "\ncolor%i *= %f;\n", (int)i, (double)scale);
    }
    vkp_meta_glsl_append(text, "}\n");
}

uint64_t vkp_meta_glsl_append(vkp_meta_shader_text *text, const char *format, ...)
{
    const uint64_t room = text->length < VKP_META_SHADER_TEXT_BYTES ? VKP_META_SHADER_TEXT_BYTES - text->length : 0;
    char *at = text->text + (room ? text->length : 0);
    va_list ap;
    va_start(ap, format);
    const int n = cutils_cstr_vsnprintf(at, (size_t)room, format, ap);
    va_end(ap);
    text->length = n < 0 ? VKP_META_SHADER_TEXT_BYTES : text->length + (uint64_t)n;
    return text->length;
}

vkp_meta_glsl_generator vkp_meta_glsl_generator_for(uint32_t type)
{
    switch (type) {
    case 0: return vkp_meta_glsl_clear;
    case 1: case 2: case 3: case 4: case 5: case 6: return vkp_meta_glsl_blit;
    case 7: case 8: return vkp_meta_glsl_copy_targets;
    case 9: case 11: case 13: case 14: case 15: case 16: case 17: case 18: return vkp_meta_glsl_fixed;
    case 19: case 20: case 21: case 22: return vkp_meta_glsl_copy;
    case 23: return vkp_meta_glsl_tile_resolve;
    default: return nullptr;
    }
}
