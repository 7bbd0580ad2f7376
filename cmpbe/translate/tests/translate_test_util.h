/* GLSL ES stages through the compile entry to printed IR: the status, the
 * log and the IR text, and the IR reloaded and verified function by
 * function. */
#ifndef ZUNO_CMPBE_TRANSLATE_TEST_UTIL_H
#define ZUNO_CMPBE_TRANSLATE_TEST_UTIL_H

#include <map>
#include <string>
#include <vector>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cmpbe/tests/compile_test_util.h"
#include "cmpbe/tests/essl_test_util.h"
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

/* glslangValidator's verdict on each of `sources`, each judged as the
 * stage its file extension names (`extensions[i]`, ".comp" when there is
 * none). One run judges the whole batch (a process per program cost more
 * than the translations): it compiles every file on its own and prints
 * the file's name before that file's messages, so an ERROR line belongs
 * to the last name seen. A file whose name never appears counts as
 * refused. */
inline std::vector<bool> glslang_accepts(const std::vector<std::string> &sources,
                                         const std::vector<std::string> &extensions = {})
{
    std::vector<bool> accepted(sources.size(), false);
    char dir[] = "/tmp/zuno_translate_XXXXXX";
    if (!mkdtemp(dir))
        return accepted;
    std::map<std::string, size_t> index;
    std::string command = std::string("cd ") + dir + " && glslangValidator";
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string name = std::to_string(i) + (i < extensions.size() ? extensions[i] : std::string(".comp"));
        FILE *f = fopen((std::string(dir) + "/" + name).c_str(), "w");
        if (!f)
            continue;
        const bool written = fwrite(sources[i].data(), 1, sources[i].size(), f) == sources[i].size();
        if (fclose(f) == 0 && written) {
            index[name] = i;
            command += " " + name;
        }
    }
    const std::string out = index.empty() ? "" : essl_read_command(command + " 2>&1");
    size_t current = SIZE_MAX;
    bool failed = false;
    auto settle = [&] {
        if (current != SIZE_MAX)
            accepted[current] = !failed;
    };
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos)
            eol = out.size();
        const std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        const auto named = index.find(line);
        if (named != index.end()) {
            settle();
            current = named->second;
            failed = false;
        } else if (line.compare(0, 5, "ERROR") == 0) {
            failed = true;
        }
    }
    settle();
    for (const auto &entry : index)
        unlink((std::string(dir) + "/" + entry.first).c_str());
    rmdir(dir);
    return accepted;
}

#endif
