/* Configs: building with the GBM back end, eglGetConfigs,
 * eglGetConfigAttrib, eglChooseConfig and the format checks. */
#include <vector>

#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl_color_buffer.h"

// The fixture turns attribute lists into config ids and ids back into handles, so the tests can
// state what they expect as plain EGL_CONFIG_ID numbers. Its helpers use non-fatal checks and
// return a value even after a failed call.
class egl_config_test : public egl_display_test {
protected:
    // The ids keep the order in which eglChooseConfig ranked the configs, so comparing the vector
    // checks the sorting as well as the membership. The list must end with EGL_NONE, and size may
    // not exceed the 64 slots of configs.
    std::vector<EGLint> choose(const std::vector<EGLint> &attributes, EGLint size = 64)
    {
        std::vector<EGLConfig> configs(64);
        EGLint n = -1;
        EXPECT_EQ(eglChooseConfig(dpy, attributes.data(), configs.data(), size, &n), EGL_TRUE);
        std::vector<EGLint> ids;
        for (EGLint i = 0; i < n; ++i)
            ids.push_back(attribute(configs[i], EGL_CONFIG_ID));
        return ids;
    }
    EGLint attribute(EGLConfig config, EGLint name)
    {
        // A call that succeeds without writing shows up as -12345, which no test here expects,
        // unlike 0 or -1.
        EGLint value = -12345;
        EXPECT_EQ(eglGetConfigAttrib(dpy, config, name, &value), EGL_TRUE);
        return value;
    }
    EGLConfig by_id(EGLint id)
    {
        EGLConfig config = nullptr;
        EGLint n = 0;
        // An id makes the selection ignore the other criteria, so pbuffer-only configs such as 24
        // are found although the default surface type asks for windows.
        const EGLint attributes[] = { EGL_CONFIG_ID, id, EGL_NONE };
        EXPECT_EQ(eglChooseConfig(dpy, attributes, &config, 1, &n), EGL_TRUE);
        EXPECT_EQ(n, 1);
        return config;
    }
};

TEST_F(egl_config_test, all_25_configs_with_gbm_visuals)
{
    EGLint n = 0;
    // A null array asks for the count alone.
    ASSERT_EQ(eglGetConfigs(dpy, nullptr, 0, &n), EGL_TRUE);
    EXPECT_EQ(n, 25);
    EXPECT_EQ(eglGetConfigs(dpy, nullptr, 0, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    std::vector<EGLConfig> configs(25);
    // A negative size counts as room for nothing: the call succeeds and reports 0.
    EXPECT_EQ(eglGetConfigs(dpy, configs.data(), -3, &n), EGL_TRUE);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(eglGetConfigs(dpy, configs.data(), 25, &n), EGL_TRUE);
    struct visual_case { EGLint id; const char *visual; };
    static const visual_case cases[] = {
        { 1, "AR24" }, { 5, "RG16" }, { 9, "XR24" }, { 13, "AR15" }, { 15, "AR12" },
        { 23, nullptr }, /* barred from windows */
        { 24, nullptr }, /* 16-bit components fit no class */
        { 25, nullptr },
    };
    for (const visual_case &c : cases) {
        // Ids start at 1 and follow the array order, so id 5 is configs[4]; the next check proves
        // it.
        EGLConfig config = configs[c.id - 1];
        EXPECT_EQ(attribute(config, EGL_CONFIG_ID), c.id);
        EGLint visual = attribute(config, EGL_NATIVE_VISUAL_ID);
        EGLint type = attribute(config, EGL_SURFACE_TYPE);
        if (c.visual) {
            // A GBM fourcc is four characters packed with the first in the low byte, so on a
            // little-endian host the string read as an integer is the code: "AR24" gives
            // 0x34325241.
            EXPECT_EQ(visual, *reinterpret_cast<const EGLint *>(c.visual)) << c.id;
            EXPECT_EQ(type, EGL_PBUFFER_BIT | EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT) << c.id;
        } else {
            EXPECT_EQ(visual, -1) << c.id;
            EXPECT_EQ(type, EGL_PBUFFER_BIT) << c.id;
        }
        EXPECT_EQ(attribute(config, EGL_NATIVE_VISUAL_TYPE), -1);
    }
}

TEST_F(egl_config_test, get_config_attrib_errors)
{
    EGLConfig config = by_id(1);
    EGLint value = 0;
    // The library's internal attribute must not show through the public query; it gets the same
    // error as the unknown 0x1234.
    EXPECT_EQ(eglGetConfigAttrib(dpy, config, EGLP_CONFIG_NO_WINDOW, &value), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(eglGetConfigAttrib(dpy, config, 0x1234, &value), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(eglGetConfigAttrib(dpy, config, EGL_RED_SIZE, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    // The address of a local variable is no config of this display and has to be refused as a
    // handle.
    EXPECT_EQ(eglGetConfigAttrib(dpy, &value, EGL_RED_SIZE, &value), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
    // 67108864 is 8192 x 8192.
    EXPECT_EQ(attribute(config, EGL_MAX_PBUFFER_PIXELS), 67108864);
}

TEST_F(egl_config_test, choose_sorts_by_colour_bits_then_smaller_buffers)
{
    // Sizes are minimums. Among configs with equal red bits the smaller buffer leads, so the XR24
    // config 9 comes before the AR24 config 1. Id 24 is missing because the default component type
    // is fixed point.
    EXPECT_EQ(choose({ EGL_RED_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE }),
              (std::vector<EGLint>{ 25, 9, 23, 10, 11, 12, 19, 22, 1, 2, 3, 4, 17, 20 }));
    EXPECT_EQ(choose({ EGL_COLOR_COMPONENT_TYPE_EXT, EGL_COLOR_COMPONENT_TYPE_FLOAT_EXT,
                       EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE }),
              (std::vector<EGLint>{ 24 }));
    /* An id overrides every other criterion. */
    EXPECT_EQ(choose({ EGL_CONFIG_ID, 5, EGL_RED_SIZE, 8, EGL_NONE }), (std::vector<EGLint>{ 5 }));
    /* The default surface type asks for windows: 23, 24 and 25 have none. */
    std::vector<EGLint> windows = choose({ EGL_NONE });
    // 25 configs less the three without a window visual.
    EXPECT_EQ(windows.size(), 22u);
    for (EGLint id : windows)
        EXPECT_LT(id, 23);
    // The pbuffer width is accepted in the list but selects nothing, so both counts agree.
    EXPECT_EQ(choose({ EGL_RED_SIZE, 8, EGL_MAX_PBUFFER_WIDTH, 1, EGL_NONE }).size(),
              choose({ EGL_RED_SIZE, 8, EGL_NONE }).size());
}

TEST_F(egl_config_test, choose_sizes_and_counts)
{
    std::vector<EGLConfig> configs(4);
    EGLint n = -1;
    const EGLint attributes[] = { EGL_NONE };
    // With an array, the count is what was written, so sizes 0 and -1 give 0. Without an array it
    // is the number of matches, 22, whatever the size.
    EXPECT_EQ(eglChooseConfig(dpy, attributes, configs.data(), 0, &n), EGL_TRUE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(eglChooseConfig(dpy, attributes, configs.data(), -1, &n), EGL_TRUE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(eglChooseConfig(dpy, attributes, nullptr, 0, &n), EGL_TRUE);
    EXPECT_EQ(n, 22);
    EXPECT_EQ(eglChooseConfig(dpy, attributes, configs.data(), 4, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
}

TEST_F(egl_config_test, choose_refuses_bad_values)
{
    static const EGLint bad[][3] = {
        { EGL_LEVEL, -1, EGL_NONE },
        { EGL_BIND_TO_TEXTURE_RGB, 2, EGL_NONE },
        { EGL_SURFACE_TYPE, 0x8, EGL_NONE },
        { EGL_CONFORMANT, 0x100, EGL_NONE },
        { EGL_TRANSPARENT_TYPE, 7, EGL_NONE },
        { 0x1234, 1, EGL_NONE }, /* not a criterion */
    };
    for (const auto &list : bad) {
        EGLint n = -1;
        // Without an array this call otherwise succeeds, so the failure can come from the bad
        // value alone.
        EXPECT_EQ(eglChooseConfig(dpy, list, nullptr, 0, &n), EGL_FALSE) << std::hex << list[0];
        EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE) << std::hex << list[0];
    }
}

TEST_F(egl_config_test, config_formats)
{
    EXPECT_EQ(eglp_call_config_get_color_buffer_format(by_id(1)),
              eglp_string_to_color_buffer_format("EGL_COLOR_BUFFER_FORMAT_ABGR8888"));
    EXPECT_EQ(eglp_call_config_get_color_buffer_format(by_id(5)),
              eglp_string_to_color_buffer_format("EGL_COLOR_BUFFER_FORMAT_RGB565"));
    EXPECT_EQ(eglp_call_config_get_color_buffer_format(by_id(24)),
              eglp_string_to_color_buffer_format("EGL_COLOR_BUFFER_FORMAT_ABGR16161616_FLOAT"));
    // Two failed lookups that both gave 0 would satisfy the comparison above; this rules that out.
    EXPECT_NE(eglp_call_config_get_color_buffer_format(by_id(24)), 0u);

    EGLConfig rgba8 = by_id(1), rgb8 = by_id(9), rgb565 = by_id(5);
    const uint64_t xbgr = 0x10bba88, abgr = 0x10bb688, abgr_kleb = 0x360bb688, rgb565_word = 0x1040a0a;
    // The colour sizes must agree, while the buffer may have alpha that the config lacks. The
    // reverse fails: config 1 has alpha and refuses the xbgr word.
    EXPECT_TRUE(config_compatible_with_format(dpy, rgb8, xbgr));
    EXPECT_TRUE(config_compatible_with_format(dpy, rgb8, abgr)); /* alpha may be larger */
    EXPECT_TRUE(config_compatible_with_format(dpy, rgba8, abgr));
    EXPECT_TRUE(config_compatible_with_format(dpy, rgba8, abgr_kleb));
    EXPECT_FALSE(config_compatible_with_format(dpy, rgba8, xbgr));
    EXPECT_TRUE(config_compatible_with_format(dpy, rgb565, rgb565_word));
    EXPECT_FALSE(config_compatible_with_format(dpy, rgb8, rgb565_word));
}

TEST_F(egl_config_test, surface_attribute_checks)
{
    EGLConfig config = by_id(1);
    // An EGLConfig handle points at the library's own eglp_config, so the check can be called
    // without creating a surface.
    const eglp_config *c = static_cast<const eglp_config *>(config);
    struct check_case { EGLint attribute, value, result; };
    // A bad value of a known attribute gives EGL_BAD_ATTRIBUTE, a valid value the config cannot
    // serve gives EGL_BAD_MATCH, and a negative width gives EGL_BAD_PARAMETER.
    static const check_case cases[] = {
        { EGL_MIPMAP_TEXTURE, 1, EGL_SUCCESS },       { EGL_MIPMAP_TEXTURE, 2, EGL_BAD_ATTRIBUTE },
        { EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_SUCCESS },
        { EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_SUCCESS },
        { EGL_RENDER_BUFFER, 0, EGL_BAD_ATTRIBUTE },  { EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_LINEAR, EGL_BAD_MATCH },
        { EGL_VG_ALPHA_FORMAT, EGL_VG_ALPHA_FORMAT_PRE, EGL_BAD_MATCH },
        { EGL_GL_COLORSPACE, 5, EGL_BAD_ATTRIBUTE },  { EGL_WIDTH, -1, EGL_BAD_PARAMETER },
        { 0x3286, 1, EGL_BAD_MATCH },                 { EGL_LARGEST_PBUFFER, 1, EGL_SUCCESS },
    };
    for (const check_case &k : cases) {
        const EGLint list[] = { k.attribute, k.value, EGL_NONE };
        EXPECT_EQ(eglp_config_check_surface_attributes(c, list), k.result) << std::hex << k.attribute;
    }
}

TEST(egl_attribute_lists, helpers)
{
    const EGLint list[] = { EGL_RED_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_NONE };
    EXPECT_EQ(eglp_get_attribute_value(list, EGL_GREEN_SIZE), 6);
    // A missing attribute is reported through the return value itself, as EGL_BAD_ATTRIBUTE.
    EXPECT_EQ(eglp_get_attribute_value(list, EGL_BLUE_SIZE), EGL_BAD_ATTRIBUTE);
    EXPECT_TRUE(eglp_check_attribute_present(list, EGL_RED_SIZE));
    EXPECT_FALSE(eglp_check_attribute_present(nullptr, EGL_RED_SIZE));
    EGLint criteria[] = { EGL_RED_SIZE, 0, EGL_NONE };
    // The second list holds both the defaults and the accepted names: red goes from 0 to 4. The
    // pbuffer width is skipped without error although the list lacks it, whereas green below is
    // refused.
    const EGLint user[] = { EGL_MAX_PBUFFER_WIDTH, 3, EGL_RED_SIZE, 4, EGL_NONE };
    EXPECT_EQ(eglp_attribute_list_merge(user, criteria), EGL_SUCCESS);
    EXPECT_EQ(criteria[1], 4);
    const EGLint unknown[] = { EGL_GREEN_SIZE, 1, EGL_NONE };
    EXPECT_EQ(eglp_attribute_list_merge(unknown, criteria), EGL_BAD_ATTRIBUTE);
}
