/* GLSL ES stages through the compile entry to printed IR: the status, the
 * log and the IR text, and the IR reloaded and verified function by
 * function. */
#ifndef ZUNO_CMPBE_TRANSLATE_TEST_UTIL_H
#define ZUNO_CMPBE_TRANSLATE_TEST_UTIL_H

#include <string>
#include <vector>

#include "cmpbe/tests/compile_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"

struct translated {
    int status = -1;
    std::string log;
    std::string ir;
    std::string verifier; /* empty when every function verifies */
};

inline uint32_t translate_api_stage(uint32_t kind)
{
    switch (kind) {
    case CMPBEP_STAGE_VERTEX: return CMPBE_API_STAGE_VERTEX;
    case CMPBEP_STAGE_FRAGMENT: return CMPBE_API_STAGE_FRAGMENT;
    default: return CMPBE_API_STAGE_COMPUTE;
    }
}

/* Compiles one stage with `flags` (1: translation only, 3: and the early
 * segment) and reads the printed IR back. */
inline translated translate_stage(uint32_t api_stage, const std::string &source, uint32_t flags = 1)
{
    translated t;
    cmpbe_compile_context ctx = compile_context();
    ctx.plain_ir_text = 1;
    const void *ptr = source.data();
    const uint64_t length = source.size();
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    cmpbe_compile_result *results = nullptr;
    t.status = cmpbe_compile_program(&ctx, 1, &ptr, &length, &input, &api_stage, flags, 0, nullptr, &results);
    if (results) {
        t.log = result_log(results);
        if (results->binary)
            t.ir.assign(static_cast<const char *>(results->binary), results->binary_size);
        cmpbe_free_compile_results(results);
    }
    if (t.status == 0) {
        std::string messages;
        cmpbep_shader *back = kir_load(t.ir, &messages);
        if (!back) {
            t.verifier = "reload: " + messages;
        } else {
            for (cmpbep_function_cell *c = back->module->functions; c; c = c->next) {
                char message[512] = "";
                if (!cmpbep_ir_verify_function(c->function, message, sizeof(message)))
                    t.verifier += std::string(c->function->name) + ": " + message + "\n";
            }
            cmpbep_shader_destroy(back);
        }
    }
    return t;
}

/* A compute stage of `head` and a main of `body` that translates, verifies
 * and prints every word of `holds` and none of `lacks`. */
inline translated translate_compute_with_words(const std::string &head, const std::string &body,
                                               const std::vector<const char *> &holds,
                                               const std::vector<const char *> &lacks)
{
    SCOPED_TRACE(body);
    const translated t = translate_stage(CMPBE_API_STAGE_COMPUTE, head + "void main() { " + body + " }\n");
    EXPECT_EQ(t.status, 0) << t.log;
    EXPECT_EQ(t.verifier, "") << t.ir;
    for (const char *word : holds)
        EXPECT_NE(t.ir.find(word), std::string::npos) << word << "\n" << t.ir;
    for (const char *word : lacks)
        EXPECT_EQ(t.ir.find(word), std::string::npos) << word << "\n" << t.ir;
    return t;
}

#endif
