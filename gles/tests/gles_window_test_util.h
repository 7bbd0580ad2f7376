/* Window surfaces of the copy and blit tests: an RGBA8 surface of any
 * layout holding given texels, with the frame manager rendering into it,
 * as an EGL window surface has, and the config such a window is made
 * with. */
#ifndef ZUNO_GLES_WINDOW_TEST_UTIL_H
#define ZUNO_GLES_WINDOW_TEST_UTIL_H

#include <string.h>

#include <vector>

#include "egl/src/zuno_egl_priv.h"
#include "gles/src/zuno_gles_format.h"
#include "gles_test_util.h"
#include "surface/include/zuno_cobj_surface.h"

struct gles_test_window {
    cframe_manager *manager = nullptr;
    cobj_surface_template *colour = nullptr;
};

/* A window `width` x `height` surface pixels in `layout` whose pixels are
 * `texels` (RGBA8, `width` a row); null members after a failed check. */
static inline gles_test_window gles_test_window_create(cctx_context *cctx, uint64_t layout, uint32_t width,
                                                       uint32_t height, const std::vector<uint8_t> &texels)
{
    gles_test_window out;
    out.colour = cobj_surface_template_create(cctx, 0xf, width, height, 1, layout, 0);
    EXPECT_NE(out.colour, nullptr);
    if (!out.colour)
        return out;
    cobj_image_desc desc = {};
    desc.address = (uint64_t)(uintptr_t)texels.data();
    desc.element_step_bits = 32;
    desc.row_pitch_bits = (int32_t)(width * 32);
    desc.slice_pitch = (int32_t)texels.size();
    desc.format = 0x200010BB000ull; /* RGBA8, linear */
    cobj_surface_view whole;
    cobj_surface_view_init(&whole, cobj_surface_template_get_instance(out.colour));
    cobj_surface_instance_release(whole.instance); /* the view holds its own */
    EXPECT_EQ(cobj_surface_view_read_linear(&whole, &desc), 0);
    cobj_surface_view_term(&whole);
    out.manager = cframe_manager_new(cctx, 0, 1);
    EXPECT_NE(out.manager, nullptr);
    if (out.manager) {
        EXPECT_EQ(cframe_manager_set_attachment(out.manager, CFRAME_KIND_COLOUR, 0, &out.colour, nullptr, nullptr,
                                                1, 0),
                  0);
    }
    return out;
}

static inline void gles_test_window_delete(gles_test_window *w)
{
    if (w->manager)
        cframe_manager_delete(w->manager);
    if (w->colour)
        cobj_surface_template_release(w->colour);
    *w = gles_test_window();
}

/* The config of an RGBA8 window; its format row is the result. */
static inline uint32_t gles_test_rgba8_window_config(eglp_config *config)
{
    *config = gles_test_colour8_config();
    cobj_pixel_format word;
    return gles_format_from_channel_sizes(8, 8, 8, 8, 0, &word);
}

#endif
