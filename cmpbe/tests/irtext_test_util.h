/* IR text fixtures for the tests of every compiler stage: load a .kir file
 * (text or binary) into a shader, print a shader, and compare a print with
 * a golden file. Paths are relative to the cmpbe/ source folder. Set
 * ZUNO_UPDATE_GOLDEN=1 to write the prints as the new golden files. */
#ifndef ZUNO_CMPBE_IRTEXT_TEST_UTIL_H
#define ZUNO_CMPBE_IRTEXT_TEST_UTIL_H

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe_test_util.h"

inline std::string kir_source_path(const std::string &relative)
{
    return std::string(ZUNO_CMPBE_SOURCE_DIR) + "/" + relative;
}

inline bool kir_read_file(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f)) > 0;)
        out->append(buffer, n);
    fclose(f);
    return true;
}

/* Every message of a parse, one after another. */
inline void kir_collect(cmpbep_irtext_parser *parser, const char *format, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
    static_cast<std::string *>(parser->error_data)->append(line);
}

/* A shader from IR in either form on the test allocator, or null; the
 * parser's messages go to `messages` when given. Destroy it with
 * cmpbep_shader_destroy. */
inline cmpbep_shader *kir_load(const std::string &bytes, std::string *messages = nullptr)
{
    std::string ignored;
    return cmpbep_irtext_load_buffer_reporting(bytes.data(), (uint32_t)bytes.size(), test_alloc, test_free, nullptr,
                                               kir_collect, messages ? messages : &ignored);
}

inline cmpbep_shader *kir_load_file(const std::string &relative, std::string *messages = nullptr)
{
    std::string bytes;
    if (!kir_read_file(kir_source_path(relative), &bytes)) {
        ADD_FAILURE() << "cannot read " << relative;
        return nullptr;
    }
    return kir_load(bytes, messages);
}

/* The shader printed in `mode`; empty when the print failed. */
inline std::string kir_print(cmpbep_shader *shader, uint32_t mode = CMPBEP_IRTEXT_MODE_TEXT)
{
    uint32_t size = 0;
    void *p = cmpbep_irtext_print_shader(shader, &size, mode, test_alloc, test_free);
    if (!p)
        return std::string();
    std::string out(static_cast<const char *>(p), size);
    test_free(p);
    return out;
}

/* The print of a load of `bytes`, or empty when either failed. */
inline std::string kir_reprint(const std::string &bytes, uint32_t mode = CMPBEP_IRTEXT_MODE_TEXT)
{
    cmpbep_shader *shader = kir_load(bytes);
    std::string out = shader ? kir_print(shader, mode) : std::string();
    cmpbep_shader_destroy(shader);
    return out;
}

/* Whether `printed` equals the golden file (which it rewrites when
 * ZUNO_UPDATE_GOLDEN is set). */
inline ::testing::AssertionResult kir_matches_golden(const std::string &printed, const std::string &relative)
{
    const std::string path = kir_source_path(relative);
    if (getenv("ZUNO_UPDATE_GOLDEN")) {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f || fwrite(printed.data(), 1, printed.size(), f) != printed.size()) {
            if (f)
                fclose(f);
            return ::testing::AssertionFailure() << "cannot write " << relative;
        }
        fclose(f);
        return ::testing::AssertionSuccess();
    }
    std::string golden;
    if (!kir_read_file(path, &golden))
        return ::testing::AssertionFailure() << "cannot read " << relative;
    if (golden == printed)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < golden.size() && at < printed.size() && golden[at] == printed[at])
        ++at;
    const size_t line_start = golden.rfind('\n', at) == std::string::npos ? 0 : golden.rfind('\n', at) + 1;
    return ::testing::AssertionFailure() << relative << " differs at byte " << at << ", line starting \""
                                         << golden.substr(line_start, 80) << "\", printed \""
                                         << printed.substr(line_start, 80) << "\"";
}

#endif
