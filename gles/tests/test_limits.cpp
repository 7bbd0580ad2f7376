/* Implementation limits and extension lists. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <set>
#include <string>

#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_limits.h"

namespace {

// The expected ES 1 string, compared byte for byte, so order counts as well as content. Adjacent
// literals are joined without a separator: each piece must end with a space, or the last name of
// one line runs into the first name of the next.
const char es1_extensions[] =
    "GL_OES_byte_coordinates GL_OES_fixed_point GL_OES_single_precision GL_OES_matrix_get "
    "GL_OES_compressed_paletted_texture GL_OES_point_size_array GL_OES_point_sprite "
    "GL_OES_read_format GL_OES_compressed_ETC1_RGB8_texture GL_OES_depth24 GL_OES_stencil8 "
    "GL_OES_framebuffer_object GL_OES_packed_depth_stencil GL_OES_rgb8_rgba8 "
    "GL_EXT_read_format_bgra GL_OES_matrix_palette GL_OES_extended_matrix_palette "
    "GL_OES_draw_texture GL_OES_blend_equation_separate GL_OES_blend_func_separate "
    "GL_OES_blend_subtract GL_OES_stencil_wrap GL_OES_texture_mirrored_repeat "
    "GL_EXT_texture_format_BGRA8888 GL_OES_query_matrix GL_OES_EGL_image "
    "GL_OES_EGL_image_external GL_OES_EGL_sync GL_OES_texture_npot GL_OES_vertex_half_float "
    "GL_OES_required_internalformat GL_OES_vertex_array_object GL_OES_mapbuffer "
    "GL_OES_fbo_render_mipmap GL_OES_element_index_uint GL_QXR_rgba8 GL_EXT_blend_minmax "
    "GL_EXT_discard_framebuffer GL_EXT_texture_storage GL_OES_texture_compression_astc "
    "GL_KHR_texture_compression_astc_ldr GL_KHR_texture_compression_astc_hdr "
    "GL_KHR_texture_compression_astc_sliced_3d GL_EXT_texture_compression_astc_decode_mode "
    "GL_EXT_texture_compression_astc_decode_mode_rgb9e5 GL_OES_surfaceless_context "
    "GL_EXT_multisampled_render_to_texture GL_OES_texture_cube_map GL_KHR_debug GL_EXT_sRGB "
    "GL_EXT_robustness ";

// The expected ES 2 and later string, 93 names in the order in which the indexed query returns
// them. It is an array and not a pointer because the builder test takes its length with sizeof. A
// new extension changes this text, the counts of 93 and 94, and the indices 92 to 94 used below.
const char es2_extensions[] =
    "GL_QXR_rgba8 GL_QXR_zuno_shader_binary GL_OES_depth24 GL_OES_depth_texture "
    "GL_OES_depth_texture_cube_map GL_OES_packed_depth_stencil GL_OES_rgb8_rgba8 "
    "GL_EXT_read_format_bgra GL_OES_compressed_paletted_texture "
    "GL_OES_compressed_ETC1_RGB8_texture GL_OES_standard_derivatives GL_OES_EGL_image "
    "GL_OES_EGL_image_external GL_OES_EGL_image_external_essl3 GL_OES_EGL_sync "
    "GL_OES_texture_npot GL_OES_vertex_half_float GL_OES_required_internalformat "
    "GL_OES_vertex_array_object GL_OES_mapbuffer GL_EXT_texture_format_BGRA8888 "
    "GL_EXT_texture_rg GL_EXT_texture_type_2_10_10_10_REV GL_OES_fbo_render_mipmap "
    "GL_OES_element_index_uint GL_EXT_shadow_samplers GL_OES_texture_compression_astc "
    "GL_KHR_texture_compression_astc_ldr GL_KHR_texture_compression_astc_hdr "
    "GL_KHR_texture_compression_astc_sliced_3d GL_EXT_texture_compression_astc_decode_mode "
    "GL_EXT_texture_compression_astc_decode_mode_rgb9e5 GL_KHR_debug "
    "GL_EXT_occlusion_query_boolean GL_EXT_disjoint_timer_query GL_EXT_blend_minmax "
    "GL_EXT_discard_framebuffer GL_OES_get_program_binary GL_OES_texture_3D "
    "GL_EXT_texture_storage GL_EXT_multisampled_render_to_texture GL_OES_surfaceless_context "
    "GL_OES_texture_stencil8 GL_EXT_shader_pixel_local_storage GL_QXR_shader_framebuffer_fetch "
    "GL_QXR_shader_framebuffer_fetch_depth_stencil GL_QXR_zuno_program_binary GL_EXT_sRGB "
    "GL_EXT_sRGB_write_control GL_EXT_texture_sRGB_decode GL_EXT_texture_sRGB_R8 "
    "GL_EXT_texture_sRGB_RG8 GL_KHR_blend_equation_advanced "
    "GL_KHR_blend_equation_advanced_coherent GL_OES_texture_storage_multisample_2d_array "
    "GL_OES_shader_image_atomic GL_EXT_robustness GL_EXT_draw_buffers_indexed "
    "GL_OES_draw_buffers_indexed GL_EXT_texture_border_clamp GL_OES_texture_border_clamp "
    "GL_EXT_texture_cube_map_array GL_OES_texture_cube_map_array GL_OES_sample_variables "
    "GL_OES_sample_shading GL_OES_shader_multisample_interpolation GL_EXT_shader_io_blocks "
    "GL_OES_shader_io_blocks GL_EXT_tessellation_shader GL_OES_tessellation_shader "
    "GL_EXT_primitive_bounding_box GL_OES_primitive_bounding_box GL_EXT_geometry_shader "
    "GL_OES_geometry_shader GL_ANDROID_extension_pack_es31a GL_EXT_gpu_shader5 "
    "GL_OES_gpu_shader5 GL_EXT_texture_buffer GL_OES_texture_buffer GL_EXT_copy_image "
    "GL_OES_copy_image GL_EXT_shader_non_constant_global_initializers "
    "GL_EXT_color_buffer_half_float GL_EXT_color_buffer_float GL_EXT_YUV_target "
    "GL_OVR_multiview GL_OVR_multiview2 GL_OVR_multiview_multisampled_render_to_texture "
    "GL_KHR_robustness GL_KHR_robust_buffer_access_behavior GL_EXT_draw_elements_base_vertex "
    "GL_OES_draw_elements_base_vertex GL_EXT_buffer_storage ";

// State behind the allocation callback. asked holds the size of the latest request only, not a
// sum, so it must be checked before the next build. A nonzero fail makes requests return null.
struct counting_heap {
    size_t asked = 0;
    int fail = 0;
};

void *heap_alloc(void *user, size_t size)
{
    // The size is noted before the failure check, so a refused request is recorded too. Memory
    // comes from malloc, which is why the tests give the strings back with free.
    counting_heap *h = (counting_heap *)user;
    h->asked = size;
    return h->fail ? nullptr : malloc(size);
}

} // namespace

TEST(gles_limits, shared_limits)
{
    // An ASSERT, since the checks below index the array up to 68.
    ASSERT_EQ(gles_limit_num_compressed_formats(), 69u);
    const GLenum *f = gles_limit_compressed_formats();
    // The expected layout is a run of 10 formats, then ETC1 at 10, the ETC2 and EAC formats from
    // 11 to 20, two runs of 14 from 21 and 35, and two runs of 10 from 49 and 59, which ends at
    // 69.
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(f[i], 0x8B90u + i);
    EXPECT_EQ(f[10], (GLenum)GL_ETC1_RGB8_OES);
    EXPECT_EQ(f[11], (GLenum)GL_COMPRESSED_RGB8_ETC2);
    EXPECT_EQ(f[17], (GLenum)GL_COMPRESSED_R11_EAC);
    EXPECT_EQ(f[18], (GLenum)GL_COMPRESSED_SIGNED_R11_EAC);
    EXPECT_EQ(f[19], (GLenum)GL_COMPRESSED_RG11_EAC);
    EXPECT_EQ(f[20], (GLenum)GL_COMPRESSED_SIGNED_RG11_EAC);
    // One loop checks two parallel runs: entry 21 + i and entry 35 + i, whose values lie 0x20
    // apart. The next loop does the same for the two runs of 10.
    for (uint32_t i = 0; i < 14; ++i) {
        EXPECT_EQ(f[21 + i], 0x93B0u + i);
        EXPECT_EQ(f[35 + i], 0x93D0u + i);
    }
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(f[49 + i], 0x93C0u + i);
        EXPECT_EQ(f[59 + i], 0x93E0u + i);
    }
    /* Every advertised format is one the texture code accepts. */
    std::set<GLenum> seen;
    // insert() reports false for a value already in the set, so a format listed twice fails here.
    // The lookup returns 0 for a format it does not know.
    for (uint32_t i = 0; i < 69; ++i) {
        EXPECT_TRUE(seen.insert(f[i]).second) << std::hex << f[i];
        EXPECT_NE(gles_format_find_compressed(GLES_API_ES2, f[i]), 0u) << std::hex << f[i];
    }

    ASSERT_EQ(gles_limit_num_sample_counts(), 4u);
    const int32_t *s = gles_limit_sample_counts();
    // The counts run from high to low and end with 1; there is no entry for 2. The general maximum
    // equals the first entry, while the limit for textures is lower, at 4.
    EXPECT_EQ(s[0], 16);
    EXPECT_EQ(s[1], 8);
    EXPECT_EQ(s[2], 4);
    EXPECT_EQ(s[3], 1);
    EXPECT_EQ(gles_limit_max_samples(), 16);
    EXPECT_EQ(gles_limit_max_texture_samples(), 4);

    ASSERT_EQ(gles_limit_num_shader_binary_formats(), 1u);
    EXPECT_EQ(gles_limit_shader_binary_formats()[0], 0x8F60u);
    ASSERT_EQ(gles_limit_num_program_binary_formats(), 1u);
    EXPECT_EQ(gles_limit_program_binary_formats()[0], 0x8F61u);
}

// One expected row of a limit table. Float limits are compared through f0 and f1 and the other
// types through value, so the fields a row does not use are left at 0.
struct limit_case {
    uint32_t api;
    GLenum pname;
    uint32_t type;
    uint32_t count;
    int64_t value;
    float f0, f1;
};

// The floats are exact in binary, which lets the test compare them with ==: 255.99609375 is 256 -
// 1/256 and 4095.9375 is 4096 - 1/16. A float limit with a count of 1 must have 0 as its second
// value. The compute work group limits have a count of 3 but one value, which stands for all three
// axes.
const limit_case limit_cases[] = {
    {GLES_API_ES2, GL_MAJOR_VERSION, GLES_LIMIT_TYPE_INT, 1, 3, 0, 0},
    {GLES_API_ES2, GL_MINOR_VERSION, GLES_LIMIT_TYPE_INT, 1, 2, 0, 0},
    {GLES_API_ES2, GL_SHADER_COMPILER, GLES_LIMIT_TYPE_BOOL, 1, GL_TRUE, 0, 0},
    {GLES_API_ES2, GL_PRIMITIVE_RESTART_FOR_PATCHES_SUPPORTED, GLES_LIMIT_TYPE_BOOL, 1, GL_FALSE, 0, 0},
    {GLES_API_ES2, GL_LAYER_PROVOKING_VERTEX, GLES_LIMIT_TYPE_ENUM, 1, GL_FIRST_VERTEX_CONVENTION, 0, 0},
    {GLES_API_ES2, GL_MAX_VERTEX_ATTRIB_RELATIVE_OFFSET, GLES_LIMIT_TYPE_INT, 1, 2047, 0, 0},
    {GLES_API_ES2, GL_MAX_ELEMENTS_INDICES, GLES_LIMIT_TYPE_INT, 1, 16777216, 0, 0},
    {GLES_API_ES2, GL_MAX_ELEMENT_INDEX, GLES_LIMIT_TYPE_UINT64, 1, 2147483647, 0, 0},
    {GLES_API_ES2, GL_MAX_TEXTURE_LOD_BIAS, GLES_LIMIT_TYPE_FLOAT, 1, 0, 255.99609375f, 0},
    {GLES_API_ES2, GL_MIN_PROGRAM_TEXEL_OFFSET, GLES_LIMIT_TYPE_INT, 1, -8, 0, 0},
    {GLES_API_ES2, GL_MIN_PROGRAM_TEXTURE_GATHER_OFFSET, GLES_LIMIT_TYPE_INT, 1, -8, 0, 0},
    {GLES_API_ES2, GL_MAX_PROGRAM_TEXTURE_GATHER_OFFSET, GLES_LIMIT_TYPE_INT, 1, 7, 0, 0},
    {GLES_API_ES2, GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, GLES_LIMIT_TYPE_INT, 1, 96, 0, 0},
    {GLES_API_ES2, GL_MAX_COMBINED_FRAGMENT_UNIFORM_COMPONENTS, GLES_LIMIT_TYPE_INT, 1, 53248, 0, 0},
    {GLES_API_ES2, GL_MAX_COMBINED_COMPUTE_UNIFORM_COMPONENTS, GLES_LIMIT_TYPE_INT, 1, 50176, 0, 0},
    {GLES_API_ES2, GL_MAX_UNIFORM_BUFFER_BINDINGS, GLES_LIMIT_TYPE_INT, 1, 72, 0, 0},
    {GLES_API_ES2, GL_MAX_SHADER_STORAGE_BLOCK_SIZE, GLES_LIMIT_TYPE_INT, 1, 268435456, 0, 0},
    {GLES_API_ES2, GL_MAX_VERTEX_SHADER_STORAGE_BLOCKS, GLES_LIMIT_TYPE_INT, 1, 0, 0, 0},
    {GLES_API_ES2, GL_MAX_ATOMIC_COUNTER_BUFFER_SIZE, GLES_LIMIT_TYPE_INT, 1, 32, 0, 0},
    {GLES_API_ES2, GL_MAX_TESS_EVALUATION_ATOMIC_COUNTER_BUFFERS, GLES_LIMIT_TYPE_INT, 1, 0, 0, 0},
    {GLES_API_ES2, GL_MAX_COMBINED_SHADER_OUTPUT_RESOURCES, GLES_LIMIT_TYPE_INT, 1, 47, 0, 0},
    {GLES_API_ES2, GL_MAX_TESS_PATCH_COMPONENTS, GLES_LIMIT_TYPE_INT, 1, 120, 0, 0},
    {GLES_API_ES2, GL_MAX_TRANSFORM_FEEDBACK_INTERLEAVED_COMPONENTS, GLES_LIMIT_TYPE_INT, 1, 64, 0, 0},
    {GLES_API_ES2, GL_MAX_COMPUTE_WORK_GROUP_COUNT, GLES_LIMIT_TYPE_INT_INDEXED, 3, 65535, 0, 0},
    {GLES_API_ES2, GL_MAX_COMPUTE_WORK_GROUP_SIZE, GLES_LIMIT_TYPE_INT_INDEXED, 3, 128, 0, 0},
    {GLES_API_ES2, GL_MAX_FRAMEBUFFER_SAMPLES, GLES_LIMIT_TYPE_INT, 1, 16, 0, 0},
    {GLES_API_ES2, GL_MAX_INTEGER_SAMPLES, GLES_LIMIT_TYPE_INT, 1, 1, 0, 0},
    {GLES_API_ES2, GL_MAX_VIEWS_OVR, GLES_LIMIT_TYPE_INT, 1, 4, 0, 0},
    {GLES_API_ES2, GL_FRAGMENT_SHADER_FRAMEBUFFER_FETCH_MRT_QXR, GLES_LIMIT_TYPE_BOOL, 1, GL_TRUE, 0, 0},
    {GLES_API_ES2, GL_MIN_FRAGMENT_INTERPOLATION_OFFSET, GLES_LIMIT_TYPE_FLOAT, 1, 0, -0.5f, 0},
    {GLES_API_ES2, GL_MULTISAMPLE_LINE_WIDTH_RANGE, GLES_LIMIT_TYPE_FLOAT, 2, 0, 1.0f, 4095.9375f},
    {GLES_API_ES2, GL_MULTISAMPLE_LINE_WIDTH_GRANULARITY, GLES_LIMIT_TYPE_FLOAT, 1, 0, 0.0625f, 0},
    {GLES_API_ES2, GL_PROGRAM_BINARY_FORMATS, GLES_LIMIT_TYPE_ENUM, 1, 0x8F61, 0, 0},
    {GLES_API_ES2, GL_MAX_SERVER_WAIT_TIMEOUT, GLES_LIMIT_TYPE_UINT64, 1, -1, 0, 0},
    {GLES_API_ES1, GL_MAX_LIGHTS, GLES_LIMIT_TYPE_INT, 1, 8, 0, 0},
    {GLES_API_ES1, GL_MAX_CLIP_PLANES, GLES_LIMIT_TYPE_INT, 1, 1, 0, 0},
    {GLES_API_ES1, GL_MAX_PALETTE_MATRICES_OES, GLES_LIMIT_TYPE_INT, 1, 32, 0, 0},
    {GLES_API_ES1, GL_MAX_VERTEX_UNITS_OES, GLES_LIMIT_TYPE_INT, 1, 4, 0, 0},
    {GLES_API_ES1, GL_SMOOTH_POINT_SIZE_RANGE, GLES_LIMIT_TYPE_FLOAT, 2, 0, 1.0f, 1024.0f},
    {GLES_API_ES1, GL_SMOOTH_LINE_WIDTH_RANGE, GLES_LIMIT_TYPE_FLOAT, 2, 0, 1.0f, 4095.9375f},
};

TEST(gles_limits, constant_limits)
{
    for (const limit_case &c : limit_cases) {
        const gles_limit *l = gles_limit_find(c.api, c.pname);
        // Must stop the test on a miss, because the next lines read through the pointer.
        ASSERT_NE(l, nullptr) << std::hex << c.pname;
        EXPECT_EQ(l->pname, c.pname);
        EXPECT_EQ(l->type, c.type) << std::hex << c.pname;
        EXPECT_EQ(l->count, c.count) << std::hex << c.pname;
        if (c.type == GLES_LIMIT_TYPE_FLOAT) {
            EXPECT_EQ(l->fvalue[0], c.f0) << std::hex << c.pname;
            EXPECT_EQ(l->fvalue[1], c.f1) << std::hex << c.pname;
        } else {
            EXPECT_EQ(l->value, c.value) << std::hex << c.pname;
        }
    }
    /* Each API answers only its own constants. */
    EXPECT_EQ(gles_limit_find(GLES_API_ES2, GL_MAX_LIGHTS), nullptr);
    EXPECT_EQ(gles_limit_find(GLES_API_ES1, GL_MAJOR_VERSION), nullptr);
    // The maximum texture size is no constant in this table, so the lookup answers null for it,
    // just as it does for a name of the other API, for 0 and for an API number past the two known
    // ones.
    EXPECT_EQ(gles_limit_find(GLES_API_ES2, GL_MAX_TEXTURE_SIZE), nullptr);
    EXPECT_EQ(gles_limit_find(GLES_API_ES2, 0), nullptr);
    EXPECT_EQ(gles_limit_find(2, GL_MAJOR_VERSION), nullptr);
    // The field is a signed 64-bit integer, so the largest unsigned value is stored as -1 and must
    // become all ones again when a caller converts it.
    EXPECT_EQ((uint64_t)gles_limit_find(GLES_API_ES2, GL_MAX_SERVER_WAIT_TIMEOUT)->value,
              0xFFFFFFFFFFFFFFFFull);

    /* Every row is reachable through the lookup. */
    for (uint32_t api = 0; api < 2; ++api) {
        uint32_t n;
        const gles_limit *t = gles_limit_table(api, &n);
        ASSERT_GT(n, 0u);
        // Compares addresses and not contents. If a name occurred twice in a table, the lookup
        // could return only one of the rows and the other would fail here.
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(gles_limit_find(api, t[i].pname), &t[i]) << std::hex << t[i].pname;
    }
}

TEST(gles_limits, shader_precision_formats)
{
    // lo and hi are base-2 logarithms of the range's ends. A 16-bit integer reaches from -2^15 to
    // just below 2^15, hence 15 and 14, and a 32-bit one gives 31 and 30; the precision of
    // integers is 0. Low and medium precision share their values, with 10 fraction bits for floats
    // against 23 for high.
    struct {
        GLenum type;
        int32_t lo, hi, precision;
    } cases[] = {
        {GL_LOW_FLOAT, 15, 15, 10}, {GL_MEDIUM_FLOAT, 15, 15, 10}, {GL_HIGH_FLOAT, 127, 127, 23},
        {GL_LOW_INT, 15, 14, 0},    {GL_MEDIUM_INT, 15, 14, 0},    {GL_HIGH_INT, 31, 30, 0},
    };
    for (const auto &c : cases) {
        // Starts from -1, which no case expects, so an output that was not written shows up.
        int32_t range[2] = {-1, -1}, precision = -1;
        ASSERT_EQ(gles_limit_shader_precision_format(c.type, range, &precision), 1);
        EXPECT_EQ(range[0], c.lo);
        EXPECT_EQ(range[1], c.hi);
        EXPECT_EQ(precision, c.precision);
    }
    // GL_FLOAT is no precision type. The call must return 0 and leave the outputs as they were,
    // which the 7s show.
    int32_t range[2] = {7, 7}, precision = 7;
    EXPECT_EQ(gles_limit_shader_precision_format(GL_FLOAT, range, &precision), 0);
    EXPECT_EQ(range[0], 7);
    EXPECT_EQ(precision, 7);
}

TEST(gles_extensions, context_strings_exact)
{
    // The names do not tell the APIs apart: gles_get_extensions_string returns the ES 1 text and
    // gles_get_extensions_list the ES 2 one. The std::string on the right makes this a comparison
    // of text and not of addresses.
    EXPECT_EQ(gles_get_extensions_string(), std::string(es1_extensions));
    EXPECT_EQ(gles_get_extensions_list(), std::string(es2_extensions));
    for (const char *s : {gles_get_extensions_string(), gles_get_extensions_list()}) {
        // These two names exist in the tables but not for this target in a context: the builder
        // test finds the first under target 11 and the second in the offline list.
        EXPECT_EQ(strstr(s, "GL_EXT_texture_filter_anisotropic"), nullptr);
        EXPECT_EQ(strstr(s, "GL_EXT_protected_textures"), nullptr);
        EXPECT_EQ(s[strlen(s) - 1], ' ');
        // With one space after every name and no double space, the number of spaces equals the
        // number of names.
        EXPECT_EQ(strstr(s, "  "), nullptr);
    }
    EXPECT_EQ(gles1_extensions_count(GLES_EXTENSION_TARGET_SELF, 0), 51u);
    EXPECT_EQ(gles_extensions_count(GLES_EXTENSION_TARGET_SELF, 0), 93u);
}

TEST(gles_extensions, indexed_list)
{
    const uint32_t count = 93u;
    // The count must be right before the loop, which asks for every index below it.
    ASSERT_EQ(gles_get_num_extensions(), count);
    std::string joined;
    for (uint32_t i = 0; i < count; ++i) {
        gles_error_report err = {0, 0};
        const char *name = gles_get_extension_i(i, &err);
        ASSERT_NE(name, nullptr) << i;
        EXPECT_EQ(err.code, 0u);
        // Adding a space after each name rebuilds the full string, so this one comparison covers
        // the order, the spelling and the completeness of the indexed query.
        joined += name;
        joined += ' ';
    }
    EXPECT_EQ(joined, std::string(es2_extensions));
    // The error report is optional: a valid index works with a null one.
    EXPECT_STREQ(gles_get_extension_i(0, nullptr), "GL_QXR_rgba8");
    EXPECT_STREQ(gles_get_extension_i(count - 1, nullptr), "GL_EXT_buffer_storage");

    // The first index past the end, the one after it, and the largest unsigned value, which would
    // slip through a check made on signed numbers.
    for (uint32_t bad : {count, count + 1, 0xFFFFFFFFu /* -1 from the application */}) {
        gles_error_report err = {0, 0};
        EXPECT_EQ(gles_get_extension_i(bad, &err), nullptr) << bad;
        // Reports hold the GL error less 0x4FF: GL_INVALID_VALUE is 0x501, which gives 2. Code 0
        // is left to mean no error, as the loop above expects.
        EXPECT_EQ(err.code, (uint32_t)(GL_INVALID_VALUE - 0x4FF));
        EXPECT_EQ(err.message, 12u);
    }
}

TEST(gles_extensions, builder)
{
    counting_heap heap;
    char *s = gles_extensions_build(heap_alloc, &heap, GLES_EXTENSION_TARGET_SELF, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, std::string(es2_extensions));
    // The builder asks for the text and its terminator and not a byte more. A count that disagreed
    // with what is then written would show up here.
    EXPECT_EQ(heap.asked, strlen(s) + 1);
    free(s);

    s = gles1_extensions_build(heap_alloc, &heap, GLES_EXTENSION_TARGET_SELF, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, std::string(es1_extensions));
    EXPECT_EQ(heap.asked, strlen(s) + 1);
    free(s);

    /* The offline compiler, which calls no entry point, sees every row and
     * the offline-only names. */
    s = gles_extensions_build(heap_alloc, &heap, GLES_EXTENSION_TARGET_SELF, 1);
    ASSERT_NE(s, nullptr);
    // The offline-only name sits between the last two names of the context's list and not at the
    // end, so the indices after it shift by one.
    EXPECT_NE(strstr(s, "GL_OES_draw_elements_base_vertex GL_EXT_protected_textures GL_EXT_buffer_storage "),
              nullptr);
    // sizeof counts the terminator, hence the -1. The added length includes the space that follows
    // the name.
    EXPECT_EQ(strlen(s), sizeof(es2_extensions) - 1 + strlen("GL_EXT_protected_textures "));
    free(s);
    EXPECT_EQ(gles_extensions_count(GLES_EXTENSION_TARGET_SELF, 1), 94u);
    // The offline list has 94 names. The extra one takes index 92 and moves GL_EXT_buffer_storage
    // from 92 to 93, and index 94 is the first to return null.
    EXPECT_STREQ(gles_extensions_get(GLES_EXTENSION_TARGET_SELF, 1, 92), "GL_EXT_protected_textures");
    EXPECT_STREQ(gles_extensions_get(GLES_EXTENSION_TARGET_SELF, 1, 93), "GL_EXT_buffer_storage");
    EXPECT_EQ(gles_extensions_get(GLES_EXTENSION_TARGET_SELF, 1, 94), nullptr);

    /* Another target drops the names its bit excludes; the walk and the
     * string agree. */
    s = gles_extensions_build(heap_alloc, &heap, 0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strstr(s, "GL_KHR_texture_compression_astc_ldr"), nullptr);
    EXPECT_EQ(strstr(s, "GL_EXT_draw_buffers_indexed"), nullptr);
    EXPECT_NE(strstr(s, "GL_EXT_buffer_storage"), nullptr);
    std::string joined;
    // The count, the walk by index and the built string must all leave out the same names for a
    // target. Joining the n names and comparing the result with s checks the three against each
    // other.
    const uint32_t n = gles_extensions_count(0, 0);
    for (uint32_t i = 0; i < n; ++i)
        joined += std::string(gles_extensions_get(0, 0, i)) + " ";
    EXPECT_EQ(joined, s);
    // Null right after the last name lets a caller walk the list without asking for its length.
    EXPECT_EQ(gles_extensions_get(0, 0, n), nullptr);
    free(s);
    // For target 11 the list ends with the name that the context strings above must not have. The
    // index is worked out from the count, so the check does not depend on how many names that
    // target drops.
    EXPECT_STREQ(gles_extensions_get(11, 0, gles_extensions_count(11, 0) - 1),
                 "GL_EXT_texture_filter_anisotropic");

    // When the allocation fails, both builders must pass the null on without writing to it, and
    // there is nothing to free afterwards.
    heap.fail = 1;
    EXPECT_EQ(gles_extensions_build(heap_alloc, &heap, GLES_EXTENSION_TARGET_SELF, 0), nullptr);
    EXPECT_EQ(gles1_extensions_build(heap_alloc, &heap, GLES_EXTENSION_TARGET_SELF, 0), nullptr);
}
