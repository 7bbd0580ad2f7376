/* What the GLSL ES front-end and translation benchmarks share: the shaders
 * they time (a few typical ES 3.00 stages and one 2 KB loop-heavy fragment
 * shader) and a warm allocator. */
#ifndef ZUNO_BENCH_ESSL_H
#define ZUNO_BENCH_ESSL_H

#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

namespace {

// One table entry, read by both sides of a comparison, so the two compilers are timed on the same
// text. The source must be NUL-terminated, since its length is taken with strlen or left to
// glslang to find.
struct bench_shader {
    const char *name;
    // The glslang side treats every value other than CMPBEP_STAGE_VERTEX as a fragment shader, so
    // an entry for another stage needs a change there too.
    uint32_t stage;
    const char *source;
};

// An entry's position is its benchmark argument and so part of the row name: skinned_vertex is row
// /2. Each raw string starts with #version right after the parenthesis, because ES 3.00 wants that
// directive on the first line.
const bench_shader bench_shaders[] = {
    {"lit_vertex", CMPBEP_STAGE_VERTEX, R"(#version 300 es
uniform mat4 u_model;
uniform mat4 u_view_projection;
uniform mat3 u_normal_matrix;
uniform vec3 u_light_position;
in vec3 a_position;
in vec3 a_normal;
in vec2 a_uv;
out vec3 v_normal;
out vec3 v_to_light;
out vec2 v_uv;
void main()
{
    vec4 world = u_model * vec4(a_position, 1.0);
    v_normal = normalize(u_normal_matrix * a_normal);
    v_to_light = u_light_position - world.xyz;
    v_uv = a_uv;
    gl_Position = u_view_projection * world;
}
)"},
    {"textured_fragment", CMPBEP_STAGE_FRAGMENT, R"(#version 300 es
precision mediump float;
uniform sampler2D u_albedo;
uniform sampler2D u_normal_map;
uniform vec3 u_light_colour;
uniform float u_ambient;
in vec3 v_normal;
in vec3 v_to_light;
in vec2 v_uv;
layout(location = 0) out vec4 o_colour;
void main()
{
    vec3 n = normalize(v_normal + (texture(u_normal_map, v_uv).xyz * 2.0 - 1.0) * 0.25);
    vec3 l = normalize(v_to_light);
    float diffuse = max(dot(n, l), 0.0);
    vec4 albedo = texture(u_albedo, v_uv);
    vec3 lit = albedo.rgb * (u_ambient + diffuse * u_light_colour);
    o_colour = vec4(lit, albedo.a);
}
)"},
    {"skinned_vertex", CMPBEP_STAGE_VERTEX, R"(#version 300 es
uniform mat4 u_bones[32];
uniform mat4 u_view_projection;
in vec4 a_position;
in vec4 a_weights;
in ivec4 a_joints;
out float v_depth;
void main()
{
    mat4 skin = a_weights.x * u_bones[a_joints.x] + a_weights.y * u_bones[a_joints.y] +
                a_weights.z * u_bones[a_joints.z] + a_weights.w * u_bones[a_joints.w];
    vec4 p = u_view_projection * (skin * a_position);
    v_depth = p.z / p.w;
    gl_Position = p;
}
)"},
    {"loop_heavy_fragment", CMPBEP_STAGE_FRAGMENT, R"(#version 300 es
precision highp float;
precision highp int;
uniform sampler2D u_image;
uniform vec2 u_texel;
uniform float u_weights[9];
uniform int u_iterations;
uniform mat3 u_colour_matrix;
in vec2 v_uv;
layout(location = 0) out vec4 o_colour;

struct Sample {
    vec3 colour;
    float weight;
};

Sample take(vec2 uv, int i)
{
    Sample s;
    s.colour = texture(u_image, uv).rgb;
    s.weight = u_weights[i % 9];
    return s;
}

vec3 blur(vec2 uv)
{
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int y = -4; y <= 4; ++y) {
        for (int x = -4; x <= 4; ++x) {
            Sample s = take(uv + vec2(float(x), float(y)) * u_texel, (x + 4) + (y + 4));
            float falloff = exp(-float(x * x + y * y) / 8.0);
            sum += s.colour * s.weight * falloff;
            total += s.weight * falloff;
        }
    }
    return total > 0.0 ? sum / total : sum;
}

float luminance(vec3 c)
{
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

vec3 tonemap(vec3 c)
{
    vec3 mapped = c / (c + vec3(1.0));
    return pow(mapped, vec3(1.0 / 2.2));
}

void main()
{
    vec3 colour = blur(v_uv);
    float l = luminance(colour);
    int steps = clamp(u_iterations, 0, 16);
    vec2 offset = vec2(0.0);
    for (int i = 0; i < steps; ++i) {
        offset += vec2(cos(float(i) * 0.7), sin(float(i) * 0.7)) * u_texel * l;
        vec3 c = texture(u_image, v_uv + offset).rgb;
        if (luminance(c) > l)
            colour = mix(colour, c, 0.125);
        else if (i > 8)
            break;
    }
    int k = 0;
    while (k < 4 && l > 0.01) {
        colour = u_colour_matrix * colour;
        l *= 0.5;
        k++;
    }
    bvec3 over = greaterThan(colour, vec3(1.0));
    if (any(over))
        colour = tonemap(colour);
    o_colour = vec4(colour, 1.0);
}
)"},
};

/* A warm compiler keeps its memory: freed arena blocks wait for the next
 * compile, as glslang's pool keeps its pages between shaders. Blocks are
 * kept per size; every block the run takes is freed at the end. */
struct bench_block {
    // Meaningful only while the block is spare; bench_alloc leaves it stale in a block it hands
    // out.
    bench_block *next;
    // Payload bytes without this header. The free callback receives only a pointer, so this is how
    // bench_free finds the right list.
    uint32_t size;
};
// Maps a payload size to the head of its spare list. Nothing locks it, so its users must stay on
// one thread.
std::map<uint32_t, bench_block *> bench_spare;

void *bench_alloc(uint32_t size)
{
    // A reference, so that popping a block updates the map itself. A size seen for the first time
    // gets a null head and falls through to malloc.
    bench_block *&spare = bench_spare[size];
    bench_block *b = spare;
    if (b)
        spare = b->next;
    else if (!(b = static_cast<bench_block *>(malloc(sizeof(bench_block) + size))))
        return nullptr;
    b->size = size;
    // The caller's memory starts just past the header. A recycled block still holds its old
    // contents.
    return b + 1;
}

// Parks the block instead of freeing it, last in, first out: after freeing A then B of 4096 bytes,
// the next request for 4096 gets B.
void bench_free(void *p)
{
    if (!p)
        return;
    bench_block *b = static_cast<bench_block *>(p) - 1;
    b->next = bench_spare[b->size];
    bench_spare[b->size] = b;
}

// Reaches only parked blocks, so arenas must be freed first. The emptied lists keep null heads and
// can be used again by the next row.
void bench_release_spare()
{
    for (auto &e : bench_spare)
        while (bench_block *b = e.second) {
            // The head moves on before the free, as the link lives inside the block being freed.
            e.second = b->next;
            free(b);
        }
}

/* One benchmark row per shader. */
void bench_shader_args(benchmark::internal::Benchmark *b)
{
    // The count follows the table: four shaders give rows /0 to /3.
    for (size_t i = 0; i < sizeof(bench_shaders) / sizeof(bench_shaders[0]); ++i)
        b->Arg((int64_t)i);
}

} // namespace

#endif
