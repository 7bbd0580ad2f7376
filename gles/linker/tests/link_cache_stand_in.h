/* Stand-ins for a program link through the entry without a compiler or
 * an application: a map serving as the binary cache, and a whole-program
 * compiler answering each stage with the container set for its slot. */
#pragma once

#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "gles/linker/src/zuno_link_program.h"

namespace link_stand_in {

inline std::unordered_map<std::string, std::string> &cache_entries()
{
    static std::unordered_map<std::string, std::string> entries;
    return entries;
}

inline void cache_set(const void *key, int32_t key_size, const void *data, int32_t size, void *)
{
    cache_entries()[std::string(static_cast<const char *>(key), (size_t)key_size)] =
        std::string(static_cast<const char *>(data), (size_t)size);
}

inline int32_t cache_get(const void *key, int32_t key_size, void *buffer, int32_t size, void *)
{
    auto it = cache_entries().find(std::string(static_cast<const char *>(key), (size_t)key_size));
    if (it == cache_entries().end())
        return 0;
    if (!buffer)
        return (int32_t)it->second.size();
    const size_t n = std::min((size_t)size, it->second.size());
    memcpy(buffer, it->second.data(), n);
    return (int32_t)n;
}

/* What the compiler answers for the vertex and fragment slots. */
inline std::vector<uint8_t> *containers()
{
    static std::vector<uint8_t> by_slot[LINK_SLOT_COUNT];
    return by_slot;
}

inline int compile_program(const cmpbe_compile_context *context, uint32_t stage_count, const void *const *,
                           const uint64_t *, const cmpbe_stage_input *, const uint32_t *kinds, uint32_t, uint32_t,
                           const cmpbe_variant_request *, cmpbe_compile_result **results)
{
    auto *r = static_cast<cmpbe_compile_result *>(context->alloc(stage_count * (uint32_t)sizeof(cmpbe_compile_result)));
    if (!r)
        return 2;
    memset(r, 0, stage_count * sizeof(*r));
    r[0].count = stage_count;
    for (uint32_t i = 0; i < stage_count; ++i) {
        const std::vector<uint8_t> &out = containers()[kinds[i] == 1 ? LINK_SLOT_VERTEX : LINK_SLOT_FRAGMENT];
        r[i].free = context->free;
        r[i].binary = context->alloc((uint32_t)out.size());
        if (r[i].binary)
            memcpy(r[i].binary, out.data(), out.size());
        r[i].binary_size = r[i].binary ? out.size() : 0;
    }
    *results = r;
    return 0;
}

/* A single-shader compile answering with the container set for the
 * stage's slot. */
inline int compile_shader(const cmpbe_compile_context *context, const void *, uint64_t, const cmpbe_stage_input *,
                          uint32_t kind, uint32_t, uint32_t, const cmpbe_variant_request *,
                          cmpbe_compile_result **results)
{
    auto *r = static_cast<cmpbe_compile_result *>(context->alloc((uint32_t)sizeof(cmpbe_compile_result)));
    if (!r)
        return 2;
    memset(r, 0, sizeof(*r));
    r->count = 1;
    r->free = context->free;
    const std::vector<uint8_t> &out = containers()[kind == 1 ? LINK_SLOT_VERTEX : LINK_SLOT_FRAGMENT];
    r->binary = context->alloc((uint32_t)out.size());
    if (r->binary)
        memcpy(r->binary, out.data(), out.size());
    r->binary_size = r->binary ? out.size() : 0;
    *results = r;
    return 0;
}

/* A deferred vertex and fragment shader pair attached to `input`, ready
 * for a whole-program compile at link time. */
inline void attach_pair(cctx_context *ctx, link_program_input *input)
{
    const char *sources[2] = { "void main() { gl_Position = vec4(0.0); }", "void main() {}" };
    for (uint32_t kind : { (uint32_t)LINK_SHADER_VERTEX, (uint32_t)LINK_SHADER_FRAGMENT }) {
        link_shader *shader = link_shader_create(ctx, kind, 1, 1);
        link_shader_set_source(shader, ctx, 1, &sources[kind], nullptr);
        link_shader_set_ir(shader, cmem_heap_alloc(&ctx->cpom.heap, 4), 4);
        shader->compile_status = 1;
        link_program_input_attach_shader(input, shader);
        link_shader_release(shader);
    }
}

/* A vertex and fragment shader pair compiled one by one through `cache`
 * and attached to `input`, linked stage by stage. */
inline int compile_and_attach_pair(cctx_context *ctx, link_program_input *input, link_shader *shaders[2],
                                   const link_cache_callbacks *cache)
{
    const char *sources[2] = { "void main() { gl_Position = vec4(1.0); }", "void main() { }" };
    for (uint32_t kind : { (uint32_t)LINK_SHADER_VERTEX, (uint32_t)LINK_SHADER_FRAGMENT }) {
        link_shader *shader = link_shader_create(ctx, kind, 0, 1);
        if (!shader)
            return 2;
        link_shader_set_source(shader, ctx, 1, &sources[kind], nullptr);
        shaders[kind] = shader;
        const int status = link_shader_compile(ctx, shader, cache);
        if (status != 0)
            return status;
        link_program_input_attach_shader(input, shader);
    }
    return 0;
}

} // namespace link_stand_in
