/* What the compile-entry tests share: a thread-safe counting allocator
 * that can fail the n-th request, a stand-in back end (the IR's late
 * lowering passes are not all written) that writes what it was asked to
 * compile as words, and IR text stages. */
#ifndef ZUNO_CMPBE_COMPILE_TEST_UTIL_H
#define ZUNO_CMPBE_COMPILE_TEST_UTIL_H

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/src/zuno_cmpbe_compile_priv.h"
#include "osu/zuno_osu.h"

struct compile_alloc_state {
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> requests{0};
    std::atomic<int64_t> fail_at{-1}; /* the request number that fails, or -1 */
};
inline compile_alloc_state g_compile_alloc;

inline void *compile_alloc(uint32_t size)
{
    const int64_t n = g_compile_alloc.requests.fetch_add(1);
    if (n == g_compile_alloc.fail_at.load())
        return nullptr;
    void *p = malloc(size ? size : 1);
    if (p) {
        memset(p, 0x5a, size);
        g_compile_alloc.live.fetch_add(1);
    }
    return p;
}

inline void compile_free(void *p)
{
    if (p)
        g_compile_alloc.live.fetch_sub(1);
    free(p);
}

inline cmpbe_compile_context compile_context()
{
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.alloc = compile_alloc;
    ctx.free = compile_free;
    return ctx;
}

/* What the stand-in back end saw of one stage. */
struct stub_stage_record {
    uint32_t kind;
    pthread_t thread;
    std::string thread_name;
};
inline std::mutex g_stub_lock;
inline std::vector<stub_stage_record> g_stub_records;
/* Set: the stand-in writes the module as plain IR text after its first
 * word instead of the entry points' targets. */
inline std::atomic<int> g_stub_print_ir{0};

/* The stand-in back end: 0xb0de0000 | stage kind, then per entry point of
 * the module its target count and targets; a statistics record for the
 * first target. The early segment is the real one. */
inline cmpbep_module_output *stub_module_step(cmpbep_shader *shader, const cmpbep_module_compile_request *request)
{
    if (request->mode != CMPBEP_COMPILE_RESUME_LATE)
        return cmpbep_compile_module(shader, request);
    cmpbep_module_output *out = cmpbep_module_output_new(shader, request->workgroup_size);
    if (!out)
        return nullptr;
    {
        char name[32];
        osup_thread_getname(name, sizeof(name));
        std::lock_guard<std::mutex> hold(g_stub_lock);
        g_stub_records.push_back({cmpbep_shader_kind(shader), pthread_self(), name});
    }
    int ok = cmpbep_bitstream_push_u32(request->output, 0xb0de0000u | cmpbep_shader_kind(shader));
    if (g_stub_print_ir.load()) {
        uint32_t size = 0;
        char *text = static_cast<char *>(
            cmpbep_irtext_print_shader(shader, &size, CMPBEP_IRTEXT_MODE_TEXT, shader->alloc, shader->free));
        ok = ok && text;
        for (uint32_t i = 0; ok && i < size; i += 4) {
            uint32_t word = 0;
            memcpy(&word, text + i, size - i < 4 ? size - i : 4);
            ok = cmpbep_bitstream_push_u32(request->output, word);
        }
        if (text)
            shader->free(text);
        out->status = ok ? 0 : 1;
        return out;
    }
    for (cmpbep_function_cell *c = shader->module->functions; c && ok; c = c->next) {
        if (!c->function->entry_point)
            continue;
        uint32_t targets[CMPBEP_VARIANT_MAX_TARGETS];
        const uint32_t n = cmpbep_function_target_variants(c->function, targets);
        ok = cmpbep_bitstream_push_u32(request->output, n);
        for (uint32_t i = 0; i < n && ok; ++i)
            ok = cmpbep_bitstream_push_u32(request->output, targets[i]);
    }
    if (request->collect_statistics) {
        out->statistics[0].work_registers = 4;
        out->statistics[0].arith_cycles = 1.5f;
    }
    out->status = ok ? 0 : 1;
    return out;
}

/* Installs the stand-in for one test and clears what it saw. */
struct stub_backend {
    stub_backend()
    {
        cmpbep_compile_set_module_step(stub_module_step);
        std::lock_guard<std::mutex> hold(g_stub_lock);
        g_stub_records.clear();
    }
    ~stub_backend()
    {
        cmpbep_compile_set_module_step(nullptr);
        g_stub_print_ir = 0;
    }
};

/* The smallest stage of a compiler stage name ("vertex_shader", ...). */
inline std::string kir_stage(const char *kind, const char *context = "")
{
    return std::string("!target { kind = ") + kind + ", hw_rev = 0x130000 }\n!context { backend = gles" + context +
           " }\n\ndefine void @main() entrypoint {\nentry:\n  ret\n}\n";
}

inline std::string result_log(const cmpbe_compile_result *r) { return r && r->info_log ? r->info_log : ""; }

/* The IR text the printing stand-in wrote. */
inline std::string result_ir(const cmpbe_compile_result *r)
{
    if (!r->binary || r->binary_size < 4)
        return "";
    std::string text(static_cast<const char *>(r->binary) + 4, r->binary_size - 4);
    return text.substr(0, text.find('\0'));
}

inline std::vector<uint32_t> result_words(const cmpbe_compile_result *r)
{
    std::vector<uint32_t> words(r->binary_size / 4);
    if (!words.empty())
        memcpy(words.data(), r->binary, words.size() * 4);
    return words;
}

#endif
