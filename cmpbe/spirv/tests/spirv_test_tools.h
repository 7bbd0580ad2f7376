/* The SPIR-V tools the front end's tests use as input makers and oracles:
 * spirv-as, spirv-val, spirv-opt and glslangValidator, run as processes. */
#ifndef ZUNO_CMPBE_SPIRV_TEST_TOOLS_H
#define ZUNO_CMPBE_SPIRV_TEST_TOOLS_H

#include <stdint.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmpbe/zuno_cmpbe_support.h"

/* The log's text without the position prefix, which means nothing for
 * binary input. */
inline std::string spirv_log_text(const cmpbep_log *log)
{
    std::string s(cmpbep_log_get_length(log), '\0');
    cmpbep_log_copy_text(log, &s[0], s.size());
    s.resize(strlen(s.c_str()));
    size_t at;
    while ((at = s.find("0:1: ")) != std::string::npos)
        s.erase(at, 5);
    return s;
}

inline bool spirv_have_tool(const char *name)
{
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<uint32_t> spirv_read_words(const std::string &path)
{
    std::vector<uint32_t> words;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return words;
    uint32_t w;
    while (fread(&w, 4, 1, f) == 1)
        words.push_back(w);
    fclose(f);
    return words;
}

/* A scratch directory removed with what it holds when the object goes. */
struct spirv_scratch_dir {
    std::string path;
    spirv_scratch_dir()
    {
        char dir[] = "/tmp/spirv_test_XXXXXX";
        if (mkdtemp(dir))
            path = dir;
    }
    ~spirv_scratch_dir()
    {
        if (!path.empty())
            (void)system(("rm -rf " + path).c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

/* Assembles the text with spirv-as, numeric ids kept (checked by spirv-val when `validate`);
 * empty when a tool refuses it. */
inline std::vector<uint32_t> spirv_assemble(const std::string &text, bool validate = true,
                                            const char *env = "vulkan1.0")
{
    spirv_scratch_dir dir;
    if (dir.path.empty())
        return {};
    const std::string src = dir.file("module.spvasm"), out = dir.file("module.spv");
    FILE *f = fopen(src.c_str(), "w");
    if (!f)
        return {};
    fputs(text.c_str(), f);
    fclose(f);
    const std::string target = std::string(" --target-env ") + env + " ";
    if (system(("spirv-as --preserve-numeric-ids" + target + "-o " + out + " " + src).c_str()) != 0)
        return {};
    if (validate && system(("spirv-val" + target + out).c_str()) != 0)
        return {};
    return spirv_read_words(out);
}

/* A fixture file (GLSL through glslangValidator, or .spvasm through
 * spirv-as) checked by spirv-val for the target environment `env`; empty
 * when a tool refuses it. An HLSL fixture, named <name>.<stage>.hlsl, is
 * compiled as glslangValidator emits it without legalization (entry point
 * main). */
inline std::vector<uint32_t> spirv_compile_fixture(const std::string &src, const std::string &env = "vulkan1.0")
{
    spirv_scratch_dir dir;
    if (dir.path.empty())
        return {};
    const std::string out = dir.file("fixture.spv");
    auto ends_with = [&](const char *suffix) {
        const size_t n = strlen(suffix);
        return src.size() > n && src.compare(src.size() - n, n, suffix) == 0;
    };
    std::string make = "glslangValidator -V --auto-map-bindings --auto-map-locations -o " + out + " " + src +
                       " >/dev/null 2>&1";
    if (ends_with(".spvasm")) {
        make = "spirv-as --target-env vulkan1.0 -o " + out + " " + src;
    } else if (ends_with(".hlsl")) {
        const std::string stem = src.substr(0, src.size() - 5);
        const size_t dot = stem.rfind('.');
        if (dot == std::string::npos)
            return {};
        make = "glslangValidator -V -D -Od -e main -S " + stem.substr(dot + 1) + " -o " + out + " " + src +
               " >/dev/null 2>&1";
    }
    if (system(make.c_str()) != 0 || system(("spirv-val --target-env " + env + " " + out).c_str()) != 0)
        return {};
    return spirv_read_words(out);
}

/* The arena callbacks the translator tests hand the compiler. */
inline void *spirv_test_alloc(uint32_t size) { return malloc(size); }
inline void spirv_test_free(void *p) { free(p); }

/* Whether the assembler and validator the module-building tests need are
 * installed. */
inline bool spirv_have_assembler()
{
    return spirv_have_tool("spirv-as") && spirv_have_tool("spirv-val");
}

#define SPIRV_REQUIRE_TOOLS()                                                                                          \
    do {                                                                                                               \
        if (!spirv_have_assembler())                                                                                   \
            GTEST_SKIP() << "spirv-as or spirv-val is not installed";                                                  \
    } while (0)

/* Skips the test unless glslangValidator, which makes its fixtures'
 * SPIR-V from GLSL, is installed. */
#define SPIRV_REQUIRE_GLSLANG()                                                                                        \
    do {                                                                                                               \
        if (!spirv_have_tool("glslangValidator"))                                                                      \
            GTEST_SKIP() << "glslangValidator is not installed";                                                       \
    } while (0)

#endif
