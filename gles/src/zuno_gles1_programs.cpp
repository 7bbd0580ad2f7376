/* ES 1.x draws: the program of the fixed-function keys. The fragment stage
 * is the fixed-function generator's container; the vertex stage is a
 * vertex program of the key's features compiled through the shader
 * compiler; the pair is linked through the linker like any program. Three
 * caches keep what was made (vertex shaders by the vertex key, fragment
 * shaders by the fragment key, linked pairs by both), each a table grown
 * by doubling whose least recently used entry is reused once nothing but
 * the cache holds it. Everything runs on the context's thread. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_priv.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/src/zuno_gles1_programs.h"
#include "gles/src/zuno_gles1_texenv.h"
#include "gles/src/zuno_gles_draw.h"

namespace {

constexpr uint32_t KEY_WORDS = CMPBE_SHADERGEN_VERTEX_WORDS + CMPBE_SHADERGEN_FRAGMENT_WORDS;
constexpr uint32_t FIRST_CAPACITY = 16;

/* Uniforms of the vertex programs, set from the state before each draw. */
enum vertex_uniform : uint32_t {
    VU_MODEL_VIEW_PROJ = 0,
    VU_MODEL_VIEW = 1,
    VU_FOG_FACTOR = 2,
    VU_CLIP_PLANE = 3,
    VU_POINT_SIZE = 4,        /* minimum, maximum */
    VU_POINT_ATTENUATION = 5, /* constant, linear, quadratic */
    VU_TEXTURE_MATRIX = 6,    /* 6..13 */
    VU_NORMAL_MATRIX = 6 + GLES1_UNITS,
    VU_PROJECTION,
    VU_BONE_MASK, /* 1 for each weight the vertex units use, else 0 */
    VU_COUNT,
};
const char *const VERTEX_UNIFORM_NAMES[VU_COUNT] = {
    "ModelViewProj",  "ModelView",      "FogFactor",      "ClipPlaneCoefficients", "PointSizeParameters",
    "PointSizeAttenuationCoefs",        "TextureMatrix0", "TextureMatrix1",        "TextureMatrix2",
    "TextureMatrix3", "TextureMatrix4", "TextureMatrix5", "TextureMatrix6",        "TextureMatrix7",
    "NormalMatrix",   "Projection",     "BoneWeightMask",
};

/* The fragment generator's uniforms: name, offset in the fragment block,
 * bytes (half-precision values, stored as they are). */
struct fragment_uniform_row {
    const char *name;
    uint32_t offset;
    uint32_t size;
};
const fragment_uniform_row FRAGMENT_UNIFORMS[] = {
    { "StageConstant0", GLES1_FU_StageConstant + 0, 8 },  { "StageConstant1", GLES1_FU_StageConstant + 8, 8 },
    { "StageConstant2", GLES1_FU_StageConstant + 16, 8 }, { "StageConstant3", GLES1_FU_StageConstant + 24, 8 },
    { "StageConstant4", GLES1_FU_StageConstant + 32, 8 }, { "StageConstant5", GLES1_FU_StageConstant + 40, 8 },
    { "StageConstant6", GLES1_FU_StageConstant + 48, 8 }, { "StageConstant7", GLES1_FU_StageConstant + 56, 8 },
    { "ConstantColor", GLES1_FU_ConstantColor, 8 },       { "Rotate", GLES1_FU_Rotate, 8 },
    { "FogColor", GLES1_FU_FogColor, 6 },                 { "ClipPlaneTie", GLES1_FU_ClipPlaneTie, 2 },
    { "FogAdd", GLES1_FU_FogAdd, 2 },                     { "AlphaReference", GLES1_FU_AlphaReference, 2 },
    { "gl_zuno_ColorSpaceCoeffFragment", GLES1_FU_ColorSpaceCoeff, 192 },
};
constexpr uint32_t FU_COUNT = sizeof(FRAGMENT_UNIFORMS) / sizeof(FRAGMENT_UNIFORMS[0]);

/* Uniforms of the lit programs, converted from the halves of the vertex
 * block: name, offset of slot 0, bytes between slots, halves. First the
 * light slots', in the slot order of the lighting update, */
struct light_uniform_row {
    const char *name;
    uint32_t offset, stride, halves;
};
const light_uniform_row LIGHT_SLOT_UNIFORMS[] = {
    { "LightAmbient", GLES1_VU_LightAmbient, 8, 3 },
    { "LightDiffuse", GLES1_VU_LightDiffuse, 8, 3 },
    { "LightSpecular", GLES1_VU_LightSpecular, 8, 3 },
    { "LightPosition", GLES1_VU_LightPosition, 8, 4 },
    { "LightAttenuation", GLES1_VU_LightAttenuation, 8, 3 },
    { "LightSpotDirection", GLES1_VU_LightSpotDirection, 8, 3 },
    { "LightSpotCosCutoffAngle", GLES1_VU_LightSpotCosCutoffAngle, 2, 1 },
    { "LightSpotExponent", GLES1_VU_LightSpotExponent, 2, 1 },
};
constexpr uint32_t LIGHT_SLOT_ROWS = sizeof(LIGHT_SLOT_UNIFORMS) / sizeof(LIGHT_SLOT_UNIFORMS[0]);
/* and the material and light model's. */
const light_uniform_row MATERIAL_UNIFORMS[] = {
    { "SceneColor", GLES1_VU_SceneColor, 0, 3 },
    { "SceneAmbient", GLES1_VU_SceneAmbient, 0, 3 },
    { "MaterialEmissive", GLES1_VU_MaterialEmissive, 0, 3 },
    { "MaterialDiffuseAlpha", GLES1_VU_MaterialDiffuseAlpha, 0, 1 },
    { "MaterialSpecularExponent", GLES1_VU_MaterialSpecularExponent, 0, 1 },
};
constexpr uint32_t MATERIAL_ROWS = sizeof(MATERIAL_UNIFORMS) / sizeof(MATERIAL_UNIFORMS[0]);
/* Every half-valued uniform: the material rows, then slot by slot. */
constexpr uint32_t HALF_UNIFORMS = MATERIAL_ROWS + GLES1_LIGHTS * LIGHT_SLOT_ROWS;

/* Block offset and halves of half-valued uniform i, and its name written
 * into `name` when that is given. */
light_uniform_row half_uniform(uint32_t i, char *name, size_t size)
{
    if (i < MATERIAL_ROWS)
        return MATERIAL_UNIFORMS[i];
    const uint32_t slot = (i - MATERIAL_ROWS) / LIGHT_SLOT_ROWS;
    light_uniform_row row = LIGHT_SLOT_UNIFORMS[(i - MATERIAL_ROWS) % LIGHT_SLOT_ROWS];
    if (name)
        snprintf(name, size, "%s%u", row.name, slot);
    row.name = name;
    row.offset += row.stride * slot;
    return row;
}

/* Bytes an entry keeps of the values it last stored. */
constexpr uint32_t VALUES_HALVES = VU_COUNT * 64;
constexpr uint32_t VALUES_SKINNING = VALUES_HALVES + HALF_UNIFORMS * 16;
constexpr uint32_t VALUES_FRAGMENT = VALUES_SKINNING + GLES1_PALETTE_MATRICES * 64;

} // namespace

/* What a linked pair keeps of its uniforms: the indices found after
 * linking (-1 absent), and the values last stored into them (a uniform set
 * again is stored again, and its stage's resources rebuilt, so unchanged
 * values are not). */
struct gles1p_pair_uniforms {
    int32_t vertex_uniforms[VU_COUNT];
    int32_t half_uniforms[HALF_UNIFORMS];
    int32_t skinning_uniforms[GLES1_PALETTE_MATRICES];
    uint32_t lit, skinned; /* whether any half-valued or palette uniform was found */
    int32_t fragment_uniforms[FU_COUNT];
    uint32_t uploaded; /* 0: nothing stored yet */
    uint8_t values[VALUES_FRAGMENT + GLES1_FRAGMENT_UNIFORM_BYTES];
};

/* One cache entry: the key words it was made from, its hash, when it was
 * last used and what it holds (a link_shader or a link result, and for a
 * link result its uniforms). */
struct gles1p_entry {
    uint32_t hash;
    uint32_t used; /* 0: free */
    uint64_t stamp;
    uint32_t key[KEY_WORDS];
    void *object;
    gles1p_pair_uniforms *uniforms; /* pairs only */
};

struct gles1p_cache {
    gles1p_entry *entries;
    uint32_t count;
    uint64_t clock;
};

struct gles1_programs {
    gles1p_cache caches[3]; /* vertex, fragment, pairs */
    gles1_program_counters counters;
    gles_program_link_result *bound; /* the pair of the last selection, borrowed */
    gles1_fragment_generator generate; /* null: the fixed-function generator */
};

namespace {

enum : uint32_t { CACHE_VERTEX = 0, CACHE_FRAGMENT = 1, CACHE_PAIR = 2 };

void release_object(uint32_t cache, void *object)
{
    if (!object)
        return;
    if (cache == CACHE_PAIR)
        gles_object_release(static_cast<gles_program_link_result *>(object));
    else
        link_shader_release(static_cast<link_shader *>(object));
}

/* Only the cache holds it: it can be dropped without touching a draw. */
bool only_cached(uint32_t cache, void *object)
{
    if (cache == CACHE_PAIR) {
        const gles_program_link_result *r = static_cast<gles_program_link_result *>(object);
        return __atomic_load_n(&r->ref.count, __ATOMIC_ACQUIRE) < 2 &&
               __atomic_load_n(&r->instance->ref.count, __ATOMIC_ACQUIRE) < 2;
    }
    return __atomic_load_n(&static_cast<link_shader *>(object)->ref.count, __ATOMIC_ACQUIRE) < 2;
}

/* The entry of an equal key, marked used now; null when none. */
gles1p_entry *find(gles1p_cache *c, uint32_t hash, const uint32_t *key,
                   int (*equal)(const uint32_t *, const uint32_t *))
{
    for (uint32_t i = 0; i < c->count; ++i) {
        gles1p_entry *e = &c->entries[i];
        if (e->used && e->hash == hash && equal(e->key, key)) {
            e->stamp = ++c->clock;
            return e;
        }
    }
    return nullptr;
}

/* The entry a new object goes into: a free one, else the least recently
 * used that only the cache holds (its object dropped), else one of the
 * table grown to twice its size. Null without memory. */
gles1p_entry *take(gles_context *ctx, uint32_t cache, gles1p_cache *c, uint32_t *grown)
{
    gles1p_entry *oldest = nullptr;
    for (uint32_t i = 0; i < c->count; ++i) {
        gles1p_entry *e = &c->entries[i];
        if (!e->used)
            return e;
        if (only_cached(cache, e->object) && (!oldest || e->stamp < oldest->stamp))
            oldest = e;
    }
    if (oldest) {
        release_object(cache, oldest->object);
        cmem_heap_free(oldest->uniforms);
        memset(oldest, 0, sizeof(*oldest));
        return oldest;
    }
    const uint32_t n = c->count ? c->count * 2u : FIRST_CAPACITY;
    if (n < c->count || n > UINT32_MAX / sizeof(gles1p_entry))
        return nullptr;
    gles1p_entry *table = static_cast<gles1p_entry *>(cmem_heap_alloc(ctx->heap, n * sizeof(gles1p_entry)));
    if (!table)
        return nullptr;
    memset(table, 0, n * sizeof(gles1p_entry));
    if (c->count)
        memcpy(table, c->entries, c->count * sizeof(gles1p_entry));
    cmem_heap_free(c->entries);
    gles1p_entry *e = &table[c->count];
    c->entries = table;
    c->count = n;
    ++*grown;
    return e;
}

void store(gles1p_cache *c, gles1p_entry *e, uint32_t hash, const uint32_t *key, uint32_t words, void *object)
{
    e->hash = hash;
    e->used = 1;
    e->stamp = ++c->clock;
    memcpy(e->key, key, words * 4u);
    e->object = object;
}

int vertex_equal(const uint32_t *a, const uint32_t *b)
{
    return vertex_shadergen_equal(reinterpret_cast<const cmpbe_shadergen_vertex_state *>(a),
                                  reinterpret_cast<const cmpbe_shadergen_vertex_state *>(b));
}

int fragment_equal(const uint32_t *a, const uint32_t *b)
{
    return fragment_shadergen_equal(reinterpret_cast<const cmpbe_shadergen_fragment_state *>(a),
                                    reinterpret_cast<const cmpbe_shadergen_fragment_state *>(b));
}

int pair_equal(const uint32_t *a, const uint32_t *b)
{
    return vertex_equal(a, b) && fragment_equal(a + CMPBE_SHADERGEN_VERTEX_WORDS, b + CMPBE_SHADERGEN_VERTEX_WORDS);
}

/* ---- Vertex programs ---- */

/* The fields of a vertex key a vertex program is written from. */
struct vertex_features {
    bool normalize, lighting, skinning, colour_material, attenuation, specular, spot, two_side;
    uint32_t light_class; /* 0 off, 1 no light, 2 one light, 3 more */
    bool sized, attenuated, fog, clip;
    bool eye, normal; /* eye-space position and normal needed */
    uint32_t lights;  /* light slots the program reads */
};

vertex_features vertex_features_of(const cmpbe_shadergen_vertex_state &key)
{
    const uint32_t *w = key.words;
    vertex_features f{};
    f.normalize = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_NORMALIZE);
    f.lighting = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_LIGHTING);
    f.skinning = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_MATRIX_PALETTE);
    f.light_class = f.lighting ? shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_LIGHT_CLASS) : 0u;
    f.colour_material = f.light_class && shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_COLOR_MATERIAL);
    f.attenuation = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_ATTENUATION);
    f.specular = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_SPECULAR);
    f.spot = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_SPOT);
    f.two_side = f.light_class && shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_TWO_SIDE);
    f.sized = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_POINT_SIZE_COMPUTED);
    f.attenuated = f.sized && shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_POINT_ATTENUATION);
    f.fog = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_FOG);
    f.clip = shadergen_field(w, CMPBE_SG_V0, CMPBE_SG_V0_CLIP_PLANE);
    const bool texgen = (w[CMPBE_SG_V1] >> 16 & w[CMPBE_SG_V1] & 0xFFu) != 0;
    f.lights = f.light_class == 2 ? 1u : f.light_class == 3 ? GLES1_LIGHTS : 0u;
    f.normal = f.lights || texgen;
    f.eye = f.fog || f.clip || f.attenuated || f.normal || f.skinning;
    return f;
}

const char *const HALF_TYPES[5] = { "", "float", "vec2", "vec3", "vec4" };

/* The vertex program of a key, "" when the buffer is too small. Lighting
 * runs in highp: eye-space positions and distances need it, and the
 * colours are clamped before they become mediump varyings. */
void vertex_source(const cmpbe_shadergen_vertex_state &key, char *out, size_t size)
{
    const uint32_t v1 = key.words[CMPBE_SG_V1];
    const vertex_features f = vertex_features_of(key);
    size_t at = 0;
    const auto put = [&](const char *format, auto... args) {
        if (at < size) {
            const int n = snprintf(out + at, size - at, format, args...);
            at = n < 0 ? size : at + (size_t)n;
        }
    };
    put("#version 100\n"
        "attribute highp vec4 attr_Position;\n"
        "attribute mediump vec4 attr_PrimaryColor;\n");
    put(f.two_side ? "varying mediump vec4 var_PrimaryColorTwosided[2];\n" : "varying mediump vec4 var_PrimaryColor;\n");
    if (f.skinning)
        put("attribute highp vec4 attr_SkinningIndices;\n"
            "attribute highp vec4 attr_SkinningWeights;\n"
            "uniform highp mat4 SkinningMatrices[%u];\n"
            "uniform highp vec4 BoneWeightMask;\n"
            "uniform highp mat4 Projection;\n",
            GLES1_PALETTE_MATRICES);
    else
        put("uniform highp mat4 ModelViewProj;\n");
    if (f.eye && !f.skinning)
        put("uniform highp mat4 ModelView;\n");
    if (f.normal)
        put(f.skinning ? "attribute highp vec3 attr_Normal;\n"
                       : "attribute highp vec3 attr_Normal;\n"
                         "uniform highp mat3 NormalMatrix;\n");
    if (f.light_class) {
        char name[32];
        for (uint32_t i = 0; i < MATERIAL_ROWS + f.lights * LIGHT_SLOT_ROWS; ++i) {
            const light_uniform_row row = half_uniform(i, name, sizeof(name));
            put("uniform highp %s %s;\n", HALF_TYPES[row.halves], row.name);
        }
        /* x^e for x >= 0 with 0^0 = 1: a zero base is taken as the
         * smallest normal float. */
        put("highp float ff_pow(highp float x, highp float e)\n"
            "{\n"
            "    return exp2(e * log2(max(x, 1.17549435e-38)));\n"
            "}\n");
    }
    if (f.sized)
        put("attribute highp float attr_PointSize;\n"
            "uniform highp vec4 PointSizeParameters;\n");
    if (f.attenuated)
        put("uniform highp vec3 PointSizeAttenuationCoefs;\n");
    if (f.fog)
        put("uniform mediump float FogFactor;\n"
            "varying mediump float var_FogDist;\n");
    if (f.clip)
        put("uniform highp vec4 ClipPlaneCoefficients;\n"
            "varying mediump float var_ClipPlaneSignedDist;\n");
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        if (!(v1 >> u & 1u))
            continue;
        if (!(v1 >> (16 + u) & 1u))
            put("attribute highp vec4 attr_TexCoord%u;\n", u);
        put("varying highp vec4 var_TexCoord%u;\n", u);
        if (v1 >> (8 + u) & 1u)
            put("uniform highp mat4 TextureMatrix%u;\n", u);
    }
    put("void main()\n{\n");
    if (f.skinning) {
        /* The palette matrices map to eye space; normals take their upper
         * 3x3 (exact for rotations and uniform scales). */
        put("    highp vec4 eye = vec4(0.0);\n"
            "    highp vec4 weights = attr_SkinningWeights * BoneWeightMask;\n");
        if (f.normal)
            put("    highp vec3 normal = vec3(0.0);\n");
        for (uint32_t k = 0; k < 4; ++k) {
            put("    {\n"
                "        highp mat4 m = SkinningMatrices[int(attr_SkinningIndices[%u])];\n"
                "        eye += weights[%u] * (m * attr_Position);\n",
                k, k);
            if (f.normal)
                put("        normal += weights[%u] * (mat3(m[0].xyz, m[1].xyz, m[2].xyz) * attr_Normal);\n", k);
            put("    }\n");
        }
        put("    gl_Position = Projection * eye;\n");
    } else {
        put("    gl_Position = ModelViewProj * attr_Position;\n");
        if (f.eye)
            put("    highp vec4 eye = ModelView * attr_Position;\n");
        if (f.normal)
            put("    highp vec3 normal = NormalMatrix * attr_Normal;\n");
    }
    if (f.normal && f.normalize)
        put("    normal = normalize(normal);\n");
    if (f.light_class) {
        const char *c = f.colour_material ? " * attr_PrimaryColor.rgb" : "";
        put(f.colour_material ? "    highp vec3 front = MaterialEmissive + attr_PrimaryColor.rgb * SceneAmbient;\n"
                              : "    highp vec3 front = SceneColor;\n");
        if (f.two_side)
            put("    highp vec3 back = front;\n");
        for (uint32_t j = 0; j < f.lights; ++j) {
            /* Towards the light: from the vertex to a positional light (its
             * position divided by w, w 1), the light's own direction for a
             * directional one (w 0). Directional lights are attenuated by
             * (1, 0, 0), unused slots are black: no branch on uniforms. */
            put("    {\n"
                "        highp vec4 p = LightPosition%u;\n"
                "        highp vec3 d = p.xyz - eye.xyz * p.w;\n"
                "        highp vec3 l = normalize(d);\n"
                "        highp float k = 1.0;\n",
                j);
            if (f.attenuation)
                put("        highp float r = length(d);\n"
                    "        highp vec3 a = LightAttenuation%u;\n"
                    "        k = 1.0 / (a.x + a.y * r + a.z * r * r);\n",
                    j);
            if (f.spot)
                put("        highp float s = dot(-l, LightSpotDirection%u);\n"
                    "        k *= s >= LightSpotCosCutoffAngle%u ? ff_pow(s, LightSpotExponent%u) : 0.0;\n",
                    j, j, j);
            put("        highp float nl = dot(normal, l);\n");
            if (f.specular)
                put("        highp vec3 h = normalize(l + vec3(0.0, 0.0, 1.0));\n");
            /* One side: the sign of the normal it faces with. */
            for (uint32_t side = 0; side < (f.two_side ? 2u : 1u); ++side) {
                const char *sign = side ? "-" : "";
                put("        %s += k * (LightAmbient%u%s + max(%snl, 0.0) * LightDiffuse%u%s", side ? "back" : "front",
                    j, c, sign, j, c);
                if (f.specular)
                    put(" +\n                   (%snl > 0.0 ? ff_pow(dot(%snormal, h), MaterialSpecularExponent) : 0.0) *"
                        " LightSpecular%u",
                        sign, sign, j);
                put(");\n");
            }
            put("    }\n");
        }
        put("    highp float alpha = %s;\n", f.colour_material ? "clamp(attr_PrimaryColor.a, 0.0, 1.0)" : "MaterialDiffuseAlpha");
        if (f.two_side)
            put("    var_PrimaryColorTwosided[0] = vec4(clamp(back, 0.0, 1.0), alpha);\n"
                "    var_PrimaryColorTwosided[1] = vec4(clamp(front, 0.0, 1.0), alpha);\n");
        else
            put("    var_PrimaryColor = vec4(clamp(front, 0.0, 1.0), alpha);\n");
    } else {
        put("    var_PrimaryColor = attr_PrimaryColor;\n");
    }
    if (f.attenuated)
        put("    highp float d = length(eye.xyz);\n"
            "    highp vec3 q = PointSizeAttenuationCoefs;\n"
            "    gl_PointSize = clamp(attr_PointSize * inversesqrt(q.x + q.y * d + q.z * d * d),\n"
            "                         PointSizeParameters.x, PointSizeParameters.y);\n");
    else if (f.sized)
        put("    gl_PointSize = clamp(attr_PointSize, PointSizeParameters.x, PointSizeParameters.y);\n");
    if (f.fog)
        put("    var_FogDist = FogFactor * abs(eye.z);\n");
    if (f.clip)
        put("    var_ClipPlaneSignedDist = dot(ClipPlaneCoefficients, eye);\n");
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        if (!(v1 >> u & 1u))
            continue;
        /* Generated coordinates: the eye-space normal, or the view
         * direction reflected about it (cube-map lookups). */
        const char *coord = !(v1 >> (16 + u) & 1u) ? nullptr
                            : v1 >> (24 + u) & 1u  ? "vec4(normal, 1.0)"
                                                   : "vec4(reflect(normalize(eye.xyz), normal), 1.0)";
        char given[32];
        snprintf(given, sizeof(given), "attr_TexCoord%u", u);
        if (v1 >> (8 + u) & 1u)
            put("    var_TexCoord%u = TextureMatrix%u * %s;\n", u, u, coord ? coord : given);
        else
            put("    var_TexCoord%u = %s;\n", u, coord ? coord : given);
    }
    put("}\n");
    if (at >= size && size)
        out[0] = '\0';
}

/* The compiled vertex shader of a key (one reference), or null. */
link_shader *make_vertex(gles_context *ctx, const cmpbe_shadergen_vertex_state &key)
{
    constexpr size_t SOURCE_BYTES = 32768; /* eight lit slots on both sides fit */
    char *source = static_cast<char *>(cmem_heap_alloc(ctx->heap, SOURCE_BYTES));
    link_shader *shader = source ? link_shader_create(ctx->cctx, LINK_SHADER_VERTEX, 1, 1) : nullptr;
    if (!shader) {
        cmem_heap_free(source);
        return nullptr;
    }
    vertex_source(key, source, SOURCE_BYTES);
    const char *strings[1] = { source };
    const bool compiled = source[0] && link_shader_set_source(shader, ctx->cctx, 1, strings, nullptr) == 0 &&
                          link_shader_compile(ctx->cctx, shader, nullptr) == 0 &&
                          link_shader_get_compile_status(shader);
    cmem_heap_free(source);
    if (!compiled) {
        link_shader_release(shader);
        return nullptr;
    }
    return shader;
}

/* ---- Fragment shaders ---- */

/* The generated fragment shader of a key (one reference), or null. The
 * container moves into a heap block the shader owns. */
link_shader *make_fragment(gles_context *ctx, const cmpbe_shadergen_fragment_state &key)
{
    gles1_programs *p = ctx->ff_state->programs;
    ++p->counters.fragment_generated;
    uint32_t size = 0;
    void *words = p->generate ? p->generate(&key, &size) :
                  cmpbe_fixed_function_shader_generate(&key, &size, 0, link_malloc_callback, link_free_callback);
    if (!words)
        return nullptr;
    void *container = cmem_heap_alloc(ctx->heap, size);
    link_shader *shader = container ? link_shader_create(ctx->cctx, LINK_SHADER_FRAGMENT, 0, 0) : nullptr;
    if (!shader) {
        cmem_heap_free(container);
        link_free_callback(words);
        return nullptr;
    }
    memcpy(container, words, size);
    link_free_callback(words);
    link_shader_set_binary(shader, container, size, 1, 0);
    shader->compile_status = 1;
    return shader;
}

/* ---- Pairs ---- */

/* Sampler i reads unit i. */
void bind_samplers(gles_context *ctx, gles_program_link_result *result)
{
    link_resource_table *t = link_summary_table(result->instance->program->summary, LINK_TABLE_SAMPLERS);
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        char name[32];
        snprintf(name, sizeof(name), "StageSampler%u", u);
        const int32_t at = link_symbols_map_index(t->symbols, t->symbol_count, name);
        if (at < 0 || (uint64_t)at >= t->location_count || t->locations[at].location < 0)
            continue;
        const GLint unit = (GLint)u;
        gles_uniform_set_sampler_units(ctx, result, t->locations[at].location, 1, &unit);
    }
}

void *dict_alloc(void *heap, size_t size) { return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size); }

struct attribute_binding {
    const char *name;
    uint32_t location;
};
const attribute_binding ATTRIBUTE_BINDINGS[] = {
    { "gl_VertexID", GLES_PROGRAM_VERTEX_ID_LOCATION },
    { "gl_InstanceID", GLES_PROGRAM_INSTANCE_ID_LOCATION },
    { "attr_Normal", GLES1_SLOT_NORMAL },
    { "attr_Position", GLES1_SLOT_VERTEX },
    { "attr_PrimaryColor", GLES1_SLOT_COLOR },
    { "attr_PointSize", GLES1_SLOT_POINT_SIZE },
    { "attr_SkinningIndices", GLES1_SLOT_MATRIX_INDEX },
    { "attr_SkinningWeights", GLES1_SLOT_WEIGHT },
    { "attr_TexCoord0", GLES1_SLOT_TEXCOORD(0) },
    { "attr_TexCoord1", GLES1_SLOT_TEXCOORD(1) },
    { "attr_TexCoord2", GLES1_SLOT_TEXCOORD(2) },
    { "attr_TexCoord3", GLES1_SLOT_TEXCOORD(3) },
    { "attr_TexCoord4", GLES1_SLOT_TEXCOORD(4) },
    { "attr_TexCoord5", GLES1_SLOT_TEXCOORD(5) },
    { "attr_TexCoord6", GLES1_SLOT_TEXCOORD(6) },
    { "attr_TexCoord7", GLES1_SLOT_TEXCOORD(7) },
};

/* The linked pair (one reference) with its uniforms found, or null. */
gles_program_link_result *make_pair(gles_context *ctx, link_shader *vertex, link_shader *fragment,
                                    gles1p_pair_uniforms *uniforms)
{
    link_program_input *input = gles_linker_program_input_create(ctx);
    if (!input)
        return nullptr;
    link_program_input_set_limits(input, gles_program_link_limits());
    link_program_input_attach_shader(input, vertex);
    link_program_input_attach_shader(input, fragment);
    /* The attributes read the client arrays' slots. */
    cutils_dict bindings;
    cutils_dict_init(&bindings, ctx->heap, dict_alloc, cmem_heap_free);
    bool bound = true;
    for (const attribute_binding &b : ATTRIBUTE_BINDINGS)
        bound = bound && cutils_dict_insert(&bindings, b.name, (void *)(uintptr_t)b.location, 1) == 0;
    link_program_input_set_attrib_bindings(input, &bindings);
    link_program *linked = nullptr;
    const int status = bound ? link_program_link(ctx->cctx, input, &linked, nullptr) : 2;
    input->attrib_bindings = nullptr;
    cutils_dict_term(&bindings);
    if (status != 0 || !linked) {
        link_program_input_destroy(input);
        return nullptr;
    }
    link_program_instance *instance = nullptr;
    const int made = link_program_instance_create(ctx->cctx, linked, &instance);
    link_program_release(linked);
    if (made != 0) {
        link_program_input_destroy(input);
        return nullptr;
    }
    gles_program_link_result *result = gles_program_link_result_create(ctx, instance, input);
    if (!result) {
        link_program_instance_release(instance);
        link_program_input_destroy(input);
        return nullptr;
    }
    if (gles_uniform_value_map_build(ctx, result) != 0) {
        gles_object_release(result);
        return nullptr;
    }
    bind_samplers(ctx, result);
    for (uint32_t i = 0; i < VU_COUNT; ++i)
        uniforms->vertex_uniforms[i] = gles_program_uniform_index(instance->program, VERTEX_UNIFORM_NAMES[i]);
    for (uint32_t i = 0; i < HALF_UNIFORMS; ++i) {
        char name[32];
        const char *half_name = half_uniform(i, name, sizeof(name)).name;
        uniforms->half_uniforms[i] = gles_program_uniform_index(instance->program, half_name);
        uniforms->lit |= uniforms->half_uniforms[i] >= 0;
    }
    for (uint32_t i = 0; i < GLES1_PALETTE_MATRICES; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "SkinningMatrices[%u]", i);
        uniforms->skinning_uniforms[i] = gles_program_uniform_index(instance->program, name);
        uniforms->skinned |= uniforms->skinning_uniforms[i] >= 0;
    }
    for (uint32_t i = 0; i < FU_COUNT; ++i)
        uniforms->fragment_uniforms[i] = gles_program_uniform_index(instance->program, FRAGMENT_UNIFORMS[i].name);
    return result;
}

/* Stores `bytes` of `source` into the uniform unless the entry's copy at
 * `at` already holds them. */
void store_uniform(link_program_instance *instance, gles1p_pair_uniforms &entry, const link_location_entry *e,
                   uint32_t convert, uint32_t bytes, const void *source, uint32_t at)
{
    if (entry.uploaded && memcmp(entry.values + at, source, bytes) == 0)
        return;
    memcpy(entry.values + at, source, bytes);
    link_program_instance_set_uniform(instance, e, convert, bytes, source);
}

/* `n` halves of the vertex block at `offset` as floats. */
void block_halves(const uint8_t *block, uint32_t offset, uint32_t n, uint32_t *out)
{
    for (uint32_t c = 0; c < n; ++c) {
        const uint16_t half = glesp_get16(block, offset + 2u * c);
        out[c] = cmath_half_to_float(&half);
    }
}

/* The value of half-valued uniform i as the lit programs read it. What
 * depends on uniforms alone is done here, so that the programs hold no
 * work the compiler would move into a pilot shader: a positional light's
 * position comes divided by its w (w then 1), a light without a cone gets
 * a cutoff cosine of -2 and exponent 0 (its spot factor is 1), the alpha
 * comes clamped, and the slots past the enabled lights contribute nothing. */
void light_uniform_value(const uint8_t *vu, uint32_t i, const light_uniform_row &row, uint32_t lights,
                         float out[4])
{
    uint32_t bits[4];
    block_halves(vu, row.offset, row.halves, bits);
    memcpy(out, bits, 4u * row.halves);
    if (i < MATERIAL_ROWS) {
        if (row.offset == GLES1_VU_MaterialDiffuseAlpha)
            out[0] = gles1_clamp01(out[0]);
        return;
    }
    const uint32_t slot = (i - MATERIAL_ROWS) / LIGHT_SLOT_ROWS;
    const uint32_t base = row.offset - row.stride * slot; /* the row's slot-0 offset */
    if (slot >= lights) {
        static const float unused[4] = { 0.0f, 0.0f, 1.0f, 0.0f }; /* a black light from +z */
        memcpy(out, unused, sizeof(unused));
        if (base == GLES1_VU_LightAttenuation)
            out[0] = 1.0f, out[2] = 0.0f;
        else if (base == GLES1_VU_LightSpotCosCutoffAngle)
            out[0] = -2.0f;
        else if (base != GLES1_VU_LightPosition)
            out[2] = 0.0f;
        return;
    }
    if (base == GLES1_VU_LightPosition && out[3] != 0.0f) {
        for (uint32_t c = 0; c < 3; ++c)
            out[c] /= out[3];
        out[3] = 1.0f;
    } else if (base == GLES1_VU_LightSpotCosCutoffAngle || base == GLES1_VU_LightSpotExponent) {
        uint32_t cosine;
        block_halves(vu, GLES1_VU_LightSpotCosCutoffAngle + 2u * slot, 1, &cosine);
        float c;
        memcpy(&c, &cosine, 4);
        if (c < -0.5f) /* cutoff 180: every other cutoff's cosine is near 0 or above */
            out[0] = base == GLES1_VU_LightSpotCosCutoffAngle ? -2.0f : 0.0f;
    }
}

/* The state's values into the pair's uniforms. The uniforms are highp:
 * the vertex block's halves are stored as the floats they stand for. */
void upload(gles_context *ctx, gles1p_entry &pair)
{
    gles1_state *s = ctx->ff_state;
    gles_program_link_result *result = static_cast<gles_program_link_result *>(pair.object);
    gles1p_pair_uniforms &entry = *pair.uniforms;
    link_program_instance *instance = result->instance;
    const gles1_matrix_state &m = s->matrices;
    const uint8_t *vu = s->vertex_uniforms;
    gles_matrix mvp;
    gles_matrix_multiply(&mvp, &m.projection[m.projection_depth - 1], gles1_modelview_top(ctx));
    const gles_matrix *matrices[VU_COUNT] = { &mvp, gles1_modelview_top(ctx), nullptr };
    for (uint32_t u = 0; u < GLES1_UNITS; ++u)
        matrices[VU_TEXTURE_MATRIX + u] = &m.texture[u][m.texture_depth[u] - 1];
    matrices[VU_PROJECTION] = &m.projection[m.projection_depth - 1];
    for (uint32_t i = 0; i < VU_COUNT; ++i) {
        const link_location_entry *e = gles_program_uniform_entry(instance, entry.vertex_uniforms[i]);
        if (!e)
            continue;
        if (i == VU_FOG_FACTOR) {
            uint32_t bits;
            block_halves(vu, GLES1_VU_FogFactor, 1, &bits); /* a mediump uniform: kept as a half */
            store_uniform(instance, entry, e, LINK_CONVERT_HALF_FLOAT, 4, &bits, 64 * i);
        } else if (i == VU_CLIP_PLANE) {
            /* The plane as the fragment stage's tie-break expects it: in eye
             * space, scaled by the sign of its largest coefficient. */
            uint32_t plane[4];
            block_halves(vu, GLES1_VU_ClipPlaneCoefficients, 4, plane);
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, sizeof(plane), plane, 64 * i);
        } else if (i == VU_POINT_SIZE || i == VU_POINT_ATTENUATION) {
            /* Stored as f32 in the state's block already. */
            const uint32_t offset = i == VU_POINT_SIZE ? GLES1_VU_PointSizeParameters : GLES1_VU_PointSizeAttenuationCoefs;
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, i == VU_POINT_SIZE ? 16u : 12u, vu + offset, 64 * i);
        } else if (i == VU_NORMAL_MATRIX) {
            /* The block's three columns of four, as a mat3. */
            float normal[9];
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t r = 0; r < 3; ++r)
                    normal[3 * c + r] = gles1_get_float(vu, GLES1_VU_NormalMatrix + 16u * c + 4u * r);
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, sizeof(normal), normal, 64 * i);
        } else if (i == VU_BONE_MASK) {
            const uint32_t units = glesp_get32(vu, GLES1_VU_NumBones);
            float mask[4];
            for (uint32_t k = 0; k < 4; ++k)
                mask[k] = k < units ? 1.0f : 0.0f;
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, sizeof(mask), mask, 64 * i);
        } else {
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, 64, matrices[i]->m, 64 * i);
        }
    }
    const uint32_t lights = glesp_get16(vu, GLES1_VU_NumLights);
    for (uint32_t i = 0; entry.lit && i < HALF_UNIFORMS; ++i) {
        const link_location_entry *e = gles_program_uniform_entry(instance, entry.half_uniforms[i]);
        if (!e)
            continue;
        const light_uniform_row row = half_uniform(i, nullptr, 0);
        float value[4];
        light_uniform_value(vu, i, row, lights, value);
        store_uniform(instance, entry, e, LINK_CONVERT_RAW, 4u * row.halves, value, VALUES_HALVES + 16u * i);
    }
    for (uint32_t i = 0; entry.skinned && i < GLES1_PALETTE_MATRICES; ++i)
        if (const link_location_entry *e = gles_program_uniform_entry(instance, entry.skinning_uniforms[i]))
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, 64, vu + GLES1_VU_SkinningMatrices + 64u * i,
                          VALUES_SKINNING + 64u * i);
    for (uint32_t i = 0; i < FU_COUNT; ++i)
        if (const link_location_entry *e = gles_program_uniform_entry(instance, entry.fragment_uniforms[i]))
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, FRAGMENT_UNIFORMS[i].size,
                          s->fragment_uniforms + FRAGMENT_UNIFORMS[i].offset,
                          VALUES_FRAGMENT + FRAGMENT_UNIFORMS[i].offset);
    entry.uploaded = 1;
}

void record_failure(gles_context *ctx)
{
    gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

/* The program of a key pair from the caches, made on a miss, with the
 * state's values in its uniforms; null after recording the error. */
gles_program_link_result *select_pair(gles_context *ctx, const cmpbe_shadergen_vertex_state &vertex_key,
                                      const cmpbe_shadergen_fragment_state &fragment_key)
{
    gles1_programs *p = ctx->ff_state->programs;
    uint32_t key[KEY_WORDS];
    memcpy(key, vertex_key.words, sizeof(vertex_key.words));
    memcpy(key + CMPBE_SHADERGEN_VERTEX_WORDS, fragment_key.words, sizeof(fragment_key.words));
    const uint32_t vertex_hash = vertex_shadergen_hash(&vertex_key);
    const uint32_t fragment_hash = fragment_shadergen_hash(&fragment_key);
    const uint32_t pair_hash = vertex_hash == fragment_hash ? 1u : vertex_hash ^ fragment_hash;

    gles1p_entry *pair = find(&p->caches[CACHE_PAIR], pair_hash, key, pair_equal);
    if (!pair) {
        /* The shaders, each from its cache or made now. */
        gles1p_entry *v = find(&p->caches[CACHE_VERTEX], vertex_hash, key, vertex_equal);
        if (!v) {
            link_shader *shader = make_vertex(ctx, vertex_key);
            ++p->counters.vertex_generated;
            gles1p_entry *e = shader ? take(ctx, CACHE_VERTEX, &p->caches[CACHE_VERTEX], &p->counters.grown)
                                     : nullptr;
            if (!e) {
                link_shader_release(shader);
                record_failure(ctx);
                return nullptr;
            }
            store(&p->caches[CACHE_VERTEX], e, vertex_hash, key, CMPBE_SHADERGEN_VERTEX_WORDS, shader);
            v = e;
        }
        link_shader *vertex = static_cast<link_shader *>(v->object);
        link_shader_retain(vertex); /* the fragment's entry may reuse v's place */
        gles1p_entry *f = find(&p->caches[CACHE_FRAGMENT], fragment_hash, key + CMPBE_SHADERGEN_VERTEX_WORDS,
                               fragment_equal);
        if (!f) {
            link_shader *shader = make_fragment(ctx, fragment_key);
            gles1p_entry *e = shader ? take(ctx, CACHE_FRAGMENT, &p->caches[CACHE_FRAGMENT], &p->counters.grown)
                                     : nullptr;
            if (!e) {
                link_shader_release(shader);
                link_shader_release(vertex);
                record_failure(ctx);
                return nullptr;
            }
            store(&p->caches[CACHE_FRAGMENT], e, fragment_hash, key + CMPBE_SHADERGEN_VERTEX_WORDS,
                  CMPBE_SHADERGEN_FRAGMENT_WORDS, shader);
            f = e;
        }
        link_shader *fragment = static_cast<link_shader *>(f->object);
        gles1p_pair_uniforms *uniforms =
            static_cast<gles1p_pair_uniforms *>(cmem_heap_alloc(ctx->heap, sizeof(gles1p_pair_uniforms)));
        gles_program_link_result *result = nullptr;
        if (uniforms) {
            memset(uniforms, 0, sizeof(*uniforms));
            ++p->counters.pairs_linked;
            result = make_pair(ctx, vertex, fragment, uniforms);
        }
        link_shader_release(vertex);
        pair = result ? take(ctx, CACHE_PAIR, &p->caches[CACHE_PAIR], &p->counters.grown) : nullptr;
        if (!pair) {
            if (result)
                gles_object_release(result);
            cmem_heap_free(uniforms);
            record_failure(ctx);
            return nullptr;
        }
        store(&p->caches[CACHE_PAIR], pair, pair_hash, key, KEY_WORDS, result);
        pair->uniforms = uniforms;
    }
    upload(ctx, *pair);
    p->bound = static_cast<gles_program_link_result *>(pair->object);
    return p->bound;
}

} // namespace

int gles1_programs_init(gles_context *ctx)
{
    gles1_programs *p = static_cast<gles1_programs *>(cmem_heap_alloc(ctx->heap, sizeof(gles1_programs)));
    if (!p)
        return 2;
    memset(p, 0, sizeof(*p));
    ctx->ff_state->programs = p;
    return 0;
}

void gles1_programs_term(gles_context *ctx)
{
    gles1_programs *p = ctx->ff_state ? ctx->ff_state->programs : nullptr;
    if (!p)
        return;
    /* Pairs first: they hold references on the shaders. */
    for (uint32_t c = 3; c-- > 0;) {
        gles1p_cache &cache = p->caches[c];
        for (uint32_t i = 0; i < cache.count; ++i)
            if (cache.entries[i].used) {
                release_object(c, cache.entries[i].object);
                cmem_heap_free(cache.entries[i].uniforms);
            }
        cmem_heap_free(cache.entries);
    }
    cmem_heap_free(p);
    ctx->ff_state->programs = nullptr;
}

gles_program_link_result *gles1_draw_select_program(gles_context *ctx, uint32_t primitive_class)
{
    gles1_state *s = ctx->ff_state;
    s->programs->bound = nullptr; /* a miss may drop the last selection's pair */
    /* The per-draw updates bring both keys and the blocks up to date. */
    gles1_encode_texture_units(ctx, primitive_class, 0);
    if (s->flags & GLES1_FLAG_LIGHTING_STALE)
        gles1_lighting_update(ctx);
    gles1_points_lines_update(ctx, primitive_class);
    gles1_matrix_upload(ctx);
    vertex_shadergen_encode(&s->vertex_key, CMPBE_SG_V0, CMPBE_SG_V0_EYE_POSITION,
                            (s->flags & (GLES1_FLAG_FOG | GLES1_FLAG_LIGHTING)) ? 1u : 0u);
    return select_pair(ctx, s->vertex_key, s->fragment_key);
}

gles_program_link_result *gles1_draw_tex_select_program(gles_context *ctx)
{
    gles1_state *s = ctx->ff_state;
    s->programs->bound = nullptr;
    /* No cube maps and no projective lookups: the rectangle's coordinates
     * are the crop rectangles'. */
    gles1_encode_texture_units(ctx, GLES1_DRAW_TEX_PRIMITIVE_CLASS, 1);
    /* The current colour as the primary colour; no two-sided colour, clip
     * plane or smooth-point discard (their varyings are not given). */
    cmpbe_shadergen_fragment_state fragment_key = s->fragment_key;
    uint32_t &f0 = fragment_key.words[CMPBE_SG_F0];
    f0 = (f0 & ~(31u << 16 | 7u << 29)) | 9u << 16;
    /* The vertex stage never runs: it only declares the coordinates the
     * fragment stage reads. */
    cmpbe_shadergen_vertex_state vertex_key = {};
    vertex_key.words[CMPBE_SG_V1] = s->vertex_key.words[CMPBE_SG_V1] & 0xFFu;
    return select_pair(ctx, vertex_key, fragment_key);
}

void gles1_program_coord_slots(const gles_program_link_result *program, int32_t slots[GLES1_UNITS])
{
    for (uint32_t u = 0; u < GLES1_UNITS; ++u)
        slots[u] = -1;
    const link_program *linked = program->instance->program;
    for (uint64_t p = 0; p < linked->pair_count && p < LINK_PAIR_MAX; ++p) {
        const link_program_pair &pair = linked->varyings[p];
        if (pair.consumer != LINK_SLOT_FRAGMENT)
            continue;
        for (uint32_t i = 0; i < pair.count; ++i) {
            const link_symbol *symbol = pair.symbols[i];
            unsigned u = 0;
            char end = 0;
            if (symbol && symbol->name && sscanf(symbol->name, "var_TexCoord%u%c", &u, &end) == 1 && u < GLES1_UNITS)
                slots[u] = symbol->stage_location[LINK_SLOT_FRAGMENT];
        }
    }
}

gles_program_link_result *gles1_program_selected(gles_context *ctx)
{
    return ctx->ff_state && ctx->ff_state->programs ? ctx->ff_state->programs->bound : nullptr;
}

void gles1_programs_set_generator(gles_context *ctx, gles1_fragment_generator generate)
{
    ctx->ff_state->programs->generate = generate;
}

gles1_program_counters gles1_programs_counters(gles_context *ctx)
{
    const gles1_programs *p = ctx->ff_state->programs;
    gles1_program_counters c = p->counters;
    for (uint32_t i = 0; i < 3; ++i)
        c.capacity[i] = p->caches[i].count;
    return c;
}

gles_program_link_result *gles1_programs_select_keys(gles_context *ctx, const cmpbe_shadergen_vertex_state *vertex_key,
                                                     const cmpbe_shadergen_fragment_state *fragment_key)
{
    ctx->ff_state->programs->bound = nullptr;
    return select_pair(ctx, *vertex_key, *fragment_key);
}
