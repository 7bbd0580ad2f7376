/* A GLSL ES fragment shader compiled by the project's compiler into the
 * code and preload word a renderer state names: shared by the
 * simulator's shading tests and its frame benchmark. */
#ifndef ZUNO_SIM_COMPILE_FRAGMENT_H
#define ZUNO_SIM_COMPILE_FRAGMENT_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/zuno_cmpbe.h"
#include "compiler/qcf2/cmpbe_chunk.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace sim_fragment {

/* A compiled fragment shader: its code and preload word, and where it
 * goes on after a blend shader has blended render target 0 (a byte
 * offset in the code; ~0u when it records none). */
struct compiled {
    std::vector<uint8_t> code;
    uint32_t preload = 0;
    uint32_t return_offset = ~0u;
    uint32_t tls_size = 0;  /* the thread storage each thread needs */
    uint32_t push_words = 0; /* the 64-bit push words its uniforms take */
    /* Its two message preload descriptors, which the renderer state holds
     * at bytes 60 and 62 (0: none). */
    uint16_t messages[2] = { 0, 0 };
    uint32_t variant = 0; /* the executable's variant word */
    std::string error;
};

inline void *chunk_alloc(void *user, size_t size)
{
    void *p = malloc(size ? size : 1);
    static_cast<std::vector<void *> *>(user)->push_back(p);
    return p;
}
inline void chunk_free(void *, void *) {}

/* `hw_rev`: the GPU compiled for (0: the default). `variant`: the variant
 * asked for beside the whole shader (0x1000 without the alpha test, 0x2
 * the pass-through one); its executable is the one returned, the whole
 * shader's when it is 0. */
inline compiled compile_fragment(const char *source, uint32_t hw_rev = 0, uint32_t variant = 0)
{
    compiled out;
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.hw_rev = hw_rev;
    ctx.alloc = [](uint32_t size) { return malloc(size ? size : 1); };
    ctx.free = free;
    const void *sources[1] = { source };
    const uint64_t lengths[1] = { strlen(source) };
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    const uint32_t kinds[1] = { CMPBE_API_STAGE_FRAGMENT };
    cmpbe_compile_result *results = nullptr;
    const cmpbe_variant_request requests[2] = { { 0, nullptr, 0 }, { variant, nullptr, 0 } };
    if (cmpbe_compile_program(&ctx, 1, sources, lengths, &input, kinds, 7, variant ? 2 : 0, variant ? requests : nullptr,
                              &results) != 0 ||
        !results[0].binary) {
        out.error = results && results[0].info_log ? results[0].info_log : "compile failed";
        cmpbe_free_compile_results(results);
        return out;
    }
    std::vector<void *> blocks;
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, chunk_alloc, chunk_free, nullptr, results[0].binary,
                                 results[0].binary_size);
    stream.user_data = &blocks;
    cmpbe_chunk_QCF2 *root = nullptr;
    if (cmpbe_chunk_read_QCF2(&stream, &root) != 0 || !root->cfra || !root->cfra->cmmn.nof_ebin) {
        out.error = "no fragment executable in the container";
    } else {
        const cmpbe_chunk_CMMN &c = root->cfra->cmmn;
        uint32_t index = 0;
        while (variant && index < c.nof_ebin && (c.ebin[index].fsha.variant & 0x3FFFu) != variant)
            ++index;
        if (index == c.nof_ebin) {
            out.error = "no executable of the variant in the container";
            index = 0;
        }
        const cmpbe_chunk_EBIN &e = c.ebin[index];
        out.variant = e.fsha.variant;
        if (e.ktne && e.ktne->pdsc) {
            out.messages[0] = e.ktne->pdsc->varying0;
            out.messages[1] = e.ktne->pdsc->varying1;
        }
        out.code.assign(e.objc.data, e.objc.data + e.objc.size);
        /* As the linker writes it: the fragment bit 7 always; the push
         * words go beside it in the renderer state. */
        const cmpbe_chunk_SPDf *spdf = e.ktne ? e.ktne->spdf : nullptr;
        out.preload = (spdf ? spdf->preload_fragment : 0) | 0x80u;
        out.push_words = e.fsha.nof_rmu;
        for (uint32_t i = 0; spdf && spdf->return_addr && i < spdf->rt_count; ++i)
            if (spdf->rt_index[i] == 0)
                out.return_offset = spdf->return_addr[i];
    }
    for (void *p : blocks)
        free(p);
    cmpbe_free_compile_results(results);
    return out;
}

/* The code of the blend shader the compiler generates for `state`, or
 * nothing with `error` set. */
inline compiled generate_blend(const blend_shader_state &state)
{
    compiled out;
    uint32_t size = 0;
    void *words = cmpbe_blend_shader_generate(&state, &size, 0, [](uint32_t n) { return malloc(n ? n : 1); }, free);
    if (!words) {
        out.error = "no blend shader generated";
        return out;
    }
    std::vector<void *> blocks;
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, chunk_alloc, chunk_free, nullptr, words, size);
    stream.user_data = &blocks;
    cmpbe_chunk_QCF2 *root = nullptr;
    if (cmpbe_chunk_read_QCF2(&stream, &root) != 0 || !root->cble || !root->cble->ebin.objc.size)
        out.error = "no blend executable in the container";
    else {
        const cmpbe_chunk_EBIN &e = root->cble->ebin;
        out.code.assign(e.objc.data, e.objc.data + e.objc.size);
        out.tls_size = e.fsha.tls_size;
    }
    for (void *p : blocks)
        free(p);
    free(words);
    return out;
}

} // namespace sim_fragment

#endif
