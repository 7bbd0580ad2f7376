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
    VU_COUNT = 6 + GLES1_UNITS,
};
const char *const VERTEX_UNIFORM_NAMES[VU_COUNT] = {
    "ModelViewProj",  "ModelView",      "FogFactor",      "ClipPlaneCoefficients", "PointSizeParameters",
    "PointSizeAttenuationCoefs",        "TextureMatrix0", "TextureMatrix1",        "TextureMatrix2",
    "TextureMatrix3", "TextureMatrix4", "TextureMatrix5", "TextureMatrix6",        "TextureMatrix7",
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

} // namespace

/* One cache entry: the key words it was made from, its hash, when it was
 * last used and what it holds (a link_shader or a link result). */
struct gles1p_entry {
    uint32_t hash;
    uint32_t used; /* 0: free */
    uint64_t stamp;
    uint32_t key[KEY_WORDS];
    void *object;
    /* Pairs: the uniform indices found after linking (-1 absent), and the
     * values last stored into them (a uniform set again is stored again,
     * and its stage's resources rebuilt, so unchanged values are not). */
    int32_t vertex_uniforms[VU_COUNT];
    int32_t fragment_uniforms[FU_COUNT];
    uint32_t uploaded; /* 0: nothing stored yet */
    uint8_t values[VU_COUNT * 64 + GLES1_FRAGMENT_UNIFORM_BYTES];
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

/* Features of a vertex key the vertex programs carry out: the transform,
 * the primary colour, fog distance, the clip plane's signed distance,
 * per-vertex point sizes with their attenuation and texture coordinates
 * through their matrices. Lighting, skinning and coordinate generation are
 * not built. */
bool vertex_key_supported(const cmpbe_shadergen_vertex_state &key)
{
    const uint32_t v0 = key.words[CMPBE_SG_V0], v1 = key.words[CMPBE_SG_V1];
    const uint32_t unbuilt_v0 = 1u << 1 | 1u << 3 | 0x7F0u;
    return !(v0 & unbuilt_v0) && !(v1 & 0xFFFF0000u);
}

/* The vertex program of a key, "" when the buffer is too small. */
void vertex_source(const cmpbe_shadergen_vertex_state &key, char *out, size_t size)
{
    const uint32_t v0 = key.words[CMPBE_SG_V0], v1 = key.words[CMPBE_SG_V1];
    const bool fog = (v0 >> 13) & 1u, clip = (v0 >> 14) & 1u;
    const bool sized = (v0 >> 12) & 1u, attenuated = sized && ((v0 >> 11) & 1u);
    const bool eye = fog || clip || attenuated;
    size_t at = 0;
    const auto put = [&](const char *format, auto... args) {
        if (at < size) {
            const int n = snprintf(out + at, size - at, format, args...);
            at = n < 0 ? size : at + (size_t)n;
        }
    };
    put("#version 100\n"
        "attribute highp vec4 attr_Position;\n"
        "attribute mediump vec4 attr_PrimaryColor;\n"
        "uniform highp mat4 ModelViewProj;\n"
        "varying mediump vec4 var_PrimaryColor;\n");
    if (eye)
        put("uniform highp mat4 ModelView;\n");
    if (sized)
        put("attribute highp float attr_PointSize;\n"
            "uniform highp vec4 PointSizeParameters;\n");
    if (attenuated)
        put("uniform highp vec3 PointSizeAttenuationCoefs;\n");
    if (fog)
        put("uniform mediump float FogFactor;\n"
            "varying mediump float var_FogDist;\n");
    if (clip)
        put("uniform highp vec4 ClipPlaneCoefficients;\n"
            "varying mediump float var_ClipPlaneSignedDist;\n");
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        if (!(v1 >> u & 1u))
            continue;
        put("attribute highp vec4 attr_TexCoord%u;\n"
            "varying highp vec4 var_TexCoord%u;\n",
            u, u);
        if (v1 >> (8 + u) & 1u)
            put("uniform highp mat4 TextureMatrix%u;\n", u);
    }
    put("void main()\n{\n"
        "    gl_Position = ModelViewProj * attr_Position;\n"
        "    var_PrimaryColor = attr_PrimaryColor;\n");
    if (eye)
        put("    highp vec4 eye = ModelView * attr_Position;\n");
    if (attenuated)
        put("    highp float d = length(eye.xyz);\n"
            "    highp vec3 k = PointSizeAttenuationCoefs;\n"
            "    gl_PointSize = clamp(attr_PointSize * inversesqrt(k.x + k.y * d + k.z * d * d),\n"
            "                         PointSizeParameters.x, PointSizeParameters.y);\n");
    else if (sized)
        put("    gl_PointSize = clamp(attr_PointSize, PointSizeParameters.x, PointSizeParameters.y);\n");
    if (fog)
        put("    var_FogDist = FogFactor * abs(eye.z);\n");
    if (clip)
        put("    var_ClipPlaneSignedDist = dot(ClipPlaneCoefficients, eye);\n");
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        if (!(v1 >> u & 1u))
            continue;
        if (v1 >> (8 + u) & 1u)
            put("    var_TexCoord%u = TextureMatrix%u * attr_TexCoord%u;\n", u, u, u);
        else
            put("    var_TexCoord%u = attr_TexCoord%u;\n", u, u);
    }
    put("}\n");
    if (at >= size && size)
        out[0] = '\0';
}

/* The compiled vertex shader of a key (one reference), or null. */
link_shader *make_vertex(gles_context *ctx, const cmpbe_shadergen_vertex_state &key)
{
    char source[4096];
    vertex_source(key, source, sizeof(source));
    link_shader *shader = link_shader_create(ctx->cctx, LINK_SHADER_VERTEX, 1, 1);
    if (!shader)
        return nullptr;
    const char *strings[1] = { source };
    if (!source[0] || link_shader_set_source(shader, ctx->cctx, 1, strings, nullptr) != 0 ||
        link_shader_compile(ctx->cctx, shader, nullptr) != 0 || !link_shader_get_compile_status(shader)) {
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
    { "attr_Position", GLES1_SLOT_VERTEX },
    { "attr_PrimaryColor", GLES1_SLOT_COLOR },
    { "attr_PointSize", GLES1_SLOT_POINT_SIZE },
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
                                    gles1p_entry *entry)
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
        entry->vertex_uniforms[i] = gles_program_uniform_index(instance->program, VERTEX_UNIFORM_NAMES[i]);
    for (uint32_t i = 0; i < FU_COUNT; ++i)
        entry->fragment_uniforms[i] = gles_program_uniform_index(instance->program, FRAGMENT_UNIFORMS[i].name);
    return result;
}

/* The state's values into the pair's uniforms. */
/* Stores `bytes` of `source` into the uniform unless the entry's copy at
 * `at` already holds them. */
void store_uniform(link_program_instance *instance, gles1p_entry &entry, const link_location_entry *e,
                   uint32_t convert, uint32_t bytes, const void *source, uint32_t at)
{
    if (entry.uploaded && memcmp(entry.values + at, source, bytes) == 0)
        return;
    memcpy(entry.values + at, source, bytes);
    link_program_instance_set_uniform(instance, e, convert, bytes, source);
}

/* The state's values into the pair's uniforms. */
void upload(gles_context *ctx, gles1p_entry &entry)
{
    gles1_state *s = ctx->ff_state;
    gles_program_link_result *result = static_cast<gles_program_link_result *>(entry.object);
    link_program_instance *instance = result->instance;
    const gles1_matrix_state &m = s->matrices;
    gles_matrix mvp;
    gles_matrix_multiply(&mvp, &m.projection[m.projection_depth - 1], gles1_modelview_top(ctx));
    const gles_matrix *matrices[VU_COUNT] = { &mvp, gles1_modelview_top(ctx), nullptr };
    for (uint32_t u = 0; u < GLES1_UNITS; ++u)
        matrices[VU_TEXTURE_MATRIX + u] = &m.texture[u][m.texture_depth[u] - 1];
    for (uint32_t i = 0; i < VU_COUNT; ++i) {
        const link_location_entry *e = gles_program_uniform_entry(instance, entry.vertex_uniforms[i]);
        if (!e)
            continue;
        if (i == VU_FOG_FACTOR) {
            const uint16_t half = glesp_get16(s->vertex_uniforms, GLES1_VU_FogFactor);
            const uint32_t bits = cmath_half_to_float(&half);
            store_uniform(instance, entry, e, LINK_CONVERT_HALF_FLOAT, 4, &bits, 64 * i);
        } else if (i == VU_CLIP_PLANE) {
            /* The plane as the fragment stage's tie-break expects it: in eye
             * space, scaled by the sign of its largest coefficient. */
            uint32_t plane[4];
            for (uint32_t c = 0; c < 4; ++c) {
                const uint16_t half = glesp_get16(s->vertex_uniforms, GLES1_VU_ClipPlaneCoefficients + 2u * c);
                plane[c] = cmath_half_to_float(&half);
            }
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, sizeof(plane), plane, 64 * i);
        } else if (i == VU_POINT_SIZE || i == VU_POINT_ATTENUATION) {
            /* Stored as f32 in the state's block already. */
            const uint32_t offset = i == VU_POINT_SIZE ? GLES1_VU_PointSizeParameters : GLES1_VU_PointSizeAttenuationCoefs;
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, i == VU_POINT_SIZE ? 16u : 12u,
                          s->vertex_uniforms + offset, 64 * i);
        } else {
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, 64, matrices[i]->m, 64 * i);
        }
    }
    for (uint32_t i = 0; i < FU_COUNT; ++i)
        if (const link_location_entry *e = gles_program_uniform_entry(instance, entry.fragment_uniforms[i]))
            store_uniform(instance, entry, e, LINK_CONVERT_RAW, FRAGMENT_UNIFORMS[i].size,
                          s->fragment_uniforms + FRAGMENT_UNIFORMS[i].offset,
                          VU_COUNT * 64 + FRAGMENT_UNIFORMS[i].offset);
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
        gles1p_entry scratch = {};
        ++p->counters.pairs_linked;
        gles_program_link_result *result = make_pair(ctx, vertex, fragment, &scratch);
        link_shader_release(vertex);
        pair = result ? take(ctx, CACHE_PAIR, &p->caches[CACHE_PAIR], &p->counters.grown) : nullptr;
        if (!pair) {
            if (result)
                gles_object_release(result);
            record_failure(ctx);
            return nullptr;
        }
        memcpy(pair->vertex_uniforms, scratch.vertex_uniforms, sizeof(scratch.vertex_uniforms));
        memcpy(pair->fragment_uniforms, scratch.fragment_uniforms, sizeof(scratch.fragment_uniforms));
        store(&p->caches[CACHE_PAIR], pair, pair_hash, key, KEY_WORDS, result);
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
            if (cache.entries[i].used)
                release_object(c, cache.entries[i].object);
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
    if (!vertex_key_supported(s->vertex_key)) {
        /* Not built: the draw is dropped, never made without it. */
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return nullptr;
    }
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
    return ctx->ff_state->programs->counters;
}
