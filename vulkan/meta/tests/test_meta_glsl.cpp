/* The built-in fragment shaders' texts: every type for the target sets
 * that shape them, against checked-in golden texts; the sizes the
 * longest texts must have; each text through the driver's own GLSL ES
 * compiler and, for the texts with only Khronos extensions, through
 * glslangValidator. Set ZUNO_UPDATE_GOLDEN=1 to rewrite the golden file
 * after a deliberate change (then review its diff). */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmpbe/zuno_cmpbe.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

std::string generate(uint32_t type, const vkp_meta_target_desc *targets, uint32_t sample_code,
                     uint64_t *length = nullptr)
{
    vkp_meta_shader_text text;
    text.length = 0;
    text.text[0] = '\0';
    vkp_meta_glsl_generator g = vkp_meta_glsl_generator_for(type);
    EXPECT_NE(g, nullptr) << type;
    if (g)
        g(type, targets, sample_code, &text);
    if (length)
        *length = text.length;
    EXPECT_LT(text.length, VKP_META_SHADER_TEXT_BYTES) << type;
    return std::string(text.text);
}

/* Targets from a mask, every enabled one of class `cls` and fetch kind `kind`. */
vkp_meta_target_desc targets_of(uint32_t mask, uint8_t cls, uint8_t kind = 0)
{
    vkp_meta_target_desc d = {};
    for (uint32_t i = 0; i < 8; ++i)
        if (mask & (1u << i))
            d.entries[i] = { kind, cls, 1 };
    return d;
}

struct text_case {
    std::string name;
    uint32_t type;
    bool has_targets;
    vkp_meta_target_desc targets;
    uint32_t sample_code;
};

/* Every type; the target-reading types for none, one, 0 and 2 and all
 * eight targets in every class (the tile resolve in every fetch kind and
 * sample count); a mixed-class clear. */
std::vector<text_case> cases()
{
    std::vector<text_case> out;
    const uint32_t masks[] = { 0x00, 0x01, 0x05, 0xFF };
    for (uint32_t type : { 0u, 7u, 8u })
        for (uint32_t mask : masks)
            for (uint8_t cls = 0; cls < 3; ++cls) {
                if (!mask && cls)
                    continue;
                out.push_back({ "type " + std::to_string(type) + " mask " + std::to_string(mask) + " class " +
                                    std::to_string(cls),
                                type, true, targets_of(mask, cls), type == 8 ? 2u : 0u });
            }
    vkp_meta_target_desc mixed = targets_of(0x0A, 0);
    mixed.entries[3].format_class = 2;
    out.push_back({ "type 0 targets 1 float 3 unsigned", 0, true, mixed, 0 });
    for (uint32_t type = 1; type <= 6; ++type)
        for (uint8_t cls = 0; cls < 3; ++cls)
            out.push_back({ "type " + std::to_string(type) + " destination class " + std::to_string(cls), type,
                            true, targets_of(1, cls), 0 });
    for (uint32_t type : { 9u, 11u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u })
        out.push_back({ "type " + std::to_string(type), type, false, {}, 0 });
    for (uint32_t mask : masks)
        for (uint8_t kind = 0; kind < 3; ++kind)
            for (uint32_t code : { 0u, 1u, 2u, 3u, 4u }) {
                if (!mask && (kind || code))
                    continue;
                out.push_back({ "type 23 mask " + std::to_string(mask) + " fetch " + std::to_string(kind) +
                                    " samples code " + std::to_string(code),
                                23, true, targets_of(mask, 0, kind), code });
            }
    return out;
}

std::string text_of(const text_case &c)
{
    return generate(c.type, c.has_targets ? &c.targets : nullptr, c.sample_code);
}

std::string golden_path()
{
    return std::string(ZUNO_VULKAN_TEST_FIXTURES) + "/meta_glsl_texts.txt";
}

/* One section per case: a header line, the text, and a line of its own
 * ending the section (the texts do not all end in a newline). */
std::string all_texts()
{
    std::string out;
    for (const text_case &c : cases())
        out += "==== " + c.name + "\n" + text_of(c) + "\n==== end\n";
    return out;
}

} // namespace

TEST(vk_meta_glsl, texts_match_the_golden_file)
{
    const std::string texts = all_texts();
    if (getenv("ZUNO_UPDATE_GOLDEN")) {
        std::ofstream(golden_path(), std::ios::binary) << texts;
        GTEST_SKIP() << "golden file rewritten";
    }
    std::ifstream in(golden_path(), std::ios::binary);
    ASSERT_TRUE(in) << golden_path();
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(texts, golden.str());
}

TEST(vk_meta_glsl, the_longest_texts_have_their_sizes)
{
    struct size_case { uint32_t type; vkp_meta_target_desc targets; uint32_t code; uint64_t length; };
    const size_case sizes[] = {
        { 23, targets_of(0xFF, 0, 2), 4, 2032 },  /* 11/11/10 float, sixteen samples */
        { 23, targets_of(0xFF, 0, 1), 4, 2024 },  /* 32-bit float */
        { 0, targets_of(0xFF, 2), 0, 915 },  /* integer targets */
        { 8, targets_of(0xFF, 1), 2, 1641 },
    };
    for (const size_case &c : sizes) {
        uint64_t length = 0;
        const std::string text = generate(c.type, &c.targets, c.code, &length);
        EXPECT_EQ(length, c.length) << c.type;
        EXPECT_EQ(text.size(), c.length) << c.type;
    }
}

TEST(vk_meta_glsl, texts_declare_what_their_targets_ask_for)
{
    struct contains_case { uint32_t type; vkp_meta_target_desc targets; uint32_t code; const char *snippet; };
    vkp_meta_target_desc signed_target = targets_of(1, 1);
    const contains_case snippets[] = {
        /* Members pack in target order without gaps. */
        { 0, targets_of(0x0A, 0), 0, "uniform clear_colors {\nvec4 clear_color_1;\nvec4 clear_color_3;\n};\n"
                                     "layout(location = 1) out vec4 fragColor1;\n" },
        { 0, targets_of(0, 0), 0, "precision highp float;\n\nvoid main()\n{\n}\n" },
        /* Bindings count enabled targets; names keep the target number. */
        { 7, targets_of(0x24, 0), 0, "layout(binding = 0) uniform highp sampler2D sampler2;\n" },
        { 7, targets_of(0x24, 0), 0, "layout(binding = 1) uniform highp sampler2D sampler5;\n" },
        { 8, targets_of(1, 2), 2, "uniform highp usampler2DMS sampler0;\n" },
        { 8, targets_of(1, 2), 2, "texelFetch(sampler0, tex_coord_2dms, gl_SampleID)" },
        { 23, targets_of(1, 0, 2), 0, "out vec3 color0;\n" },
        { 23, targets_of(1, 0, 2), 0, "color0 = vec3(0);\nR0(0);\ncolor0 *= 1.000000;\n" },
        { 23, targets_of(1, 0, 0), 3, "R0(7);\ncolor0 *= 0.125000;\n" },
        { 2, signed_target, 0, "sample in vec3 tex_coord;\nlayout(location = 0) out ivec4 fragColor0;\n"
                               "layout(binding = 0) uniform highp sampler3D sampler0;\n" },
        { 2, signed_target, 0, "fragColor0 = ivec4(texture(sampler0, tex_coord));" },
    };
    for (const contains_case &c : snippets)
        EXPECT_NE(generate(c.type, &c.targets, c.code).find(c.snippet), std::string::npos)
            << c.type << ": " << c.snippet;
    /* The fixed texts end at the closing brace; the constant is exact. */
    EXPECT_EQ(generate(17, nullptr, 0).back(), '}');
    EXPECT_NE(generate(18, nullptr, 0).find("v.b * 0.99609381;"), std::string::npos);
    for (uint32_t type : { 10u, 12u, 24u, 255u })
        EXPECT_EQ(vkp_meta_glsl_generator_for(type), nullptr) << type;
}

TEST(vk_meta_glsl, an_over_long_text_keeps_its_length_and_its_terminator)
{
    vkp_meta_shader_text text;
    text.length = 0;
    text.text[0] = '\0';
    const std::string block(1000, 'a');
    for (int i = 0; i < 3; ++i)
        vkp_meta_glsl_append(&text, "%s", block.c_str());
    EXPECT_EQ(text.length, 3000u);
    EXPECT_EQ(strlen(text.text), 2047u);
    /* No room left: nothing is written, the count still grows. */
    EXPECT_EQ(vkp_meta_glsl_append(&text, "%s", "bc"), 3002u);
    EXPECT_EQ(strlen(text.text), 2047u);
    /* A conversion the formatter refuses marks the text unusable. */
    text.length = 0;
    text.text[0] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_EQ(vkp_meta_glsl_append(&text, "%q"), VKP_META_SHADER_TEXT_BYTES);
#pragma GCC diagnostic pop
}

namespace {

void *VKAPI_PTR host_alloc(void *, size_t size, size_t alignment, VkSystemAllocationScope)
{
    return aligned_alloc(alignment < 8 ? 8 : alignment, (size + 63) & ~size_t(63));
}
void VKAPI_PTR host_free(void *, void *p)
{
    free(p);
}

/* What a command prints, and whether it exited with 0. */
bool run_command(const std::string &command, std::string *output)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        output->append(buf, n);
    return pclose(p) == 0;
}

/* The texts, one file each, checked by a peer program in one run: every
 * text, or those without the driver's own extensions. */
void check_with(const char *tool, const std::string &arguments, bool khronos_only)
{
    if (access(tool, X_OK) != 0 && system(("command -v " + std::string(tool) + " > /dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no " << tool;
    char dir[] = "/tmp/vk_meta_glslXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::string> paths;
    std::string command = std::string(tool) + " " + arguments;
    for (const text_case &c : cases()) {
        const std::string text = text_of(c);
        if (khronos_only && text.find("GL_QXR_") != std::string::npos)
            continue;
        paths.push_back(std::string(dir) + "/t" + std::to_string(paths.size()) + ".frag");
        std::ofstream(paths.back(), std::ios::binary) << text;
        command += " " + paths.back();
    }
    std::string output;
    EXPECT_TRUE(run_command(command, &output)) << output;
    for (const std::string &path : paths)
        unlink(path.c_str());
    rmdir(dir);
}

} // namespace

/* The driver's GLSL ES front end accepts every text (the oracle for the
 * texts with the driver's own extensions). */
TEST(vk_meta_glsl, every_text_passes_the_driver_front_end)
{
    check_with(ZUNO_CMPBETOOL, "essl", false);
}

/* The texts without them are plain GLSL ES 3.10. */
TEST(vk_meta_glsl, khronos_only_texts_pass_glslang)
{
    check_with("glslangValidator", "-S frag", true);
}

/* Whole compiles, through the entry the program cache uses, to
 * containers: every text, the copies with several float targets and the
 * tile resolve's tile-buffer reads included. */
TEST(vk_meta_glsl, texts_compile_to_containers)
{
    const vkp_host_allocator host = { host_alloc, host_free, nullptr, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT };
    for (const text_case &c : cases()) {
        const std::string text = text_of(c);
        vkp_tracking_allocator scratch = {};
        vkp_tracking_allocator_init_host(&scratch, &host, &host);
        vkp_stage_binary binary = {};
        const int status = vkp_compile_internal_stage(text.data(), text.size(), 4, 0, &scratch, &binary);
        EXPECT_EQ(status, 0) << c.name << "\n" << text;
        EXPECT_NE(binary.data, nullptr) << c.name;
        EXPECT_EQ(binary.format, VKP_BINARY_CONTAINER) << c.name;
        vkp_tracking_allocator_term(&scratch);
    }
}
