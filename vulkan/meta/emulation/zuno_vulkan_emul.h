/* The draw path's pipeline state: what pipeline creation builds once for a
 * graphics pipeline's draws and what each draw builds from the current
 * viewport, scissor and dynamic state. Plain functions over records the
 * caller owns; none allocates or fails. */
#ifndef ZUNO_VULKAN_EMUL_H
#define ZUNO_VULKAN_EMUL_H

#include <stdint.h>

#include "vulkan/meta/vkp_meta_iface.h"

struct vkp_pipeline_fixed_state;

/* The 64-byte renderer-state descriptor, the 128 bytes of blend records
 * behind it, the fragment stage record's address and the output byte. */
#define VKP_RENDERER_STATE_IMAGE_BYTES 201u
#define VKP_VIEWPORT_RECORD_BYTES 48u
#define VKP_SYSVAL_BLOCK_BYTES 192u

/* Builds a pipeline's renderer-state image from the fragment stage's
 * 64-byte template, its record address and flags, and the fixed state
 * (whose blend records vkp_pipeline_build_render_states made). */
void vkp_pipeline_renderer_state_build(const vkp_pipeline_fixed_state *fixed, const uint8_t fragment_template[64],
                                       uint64_t fragment_record, uint32_t fragment_flags,
                                       uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES]);

/* Pushes a depth range narrower than the depth unit resolves apart: the
 * larger end up, or the smaller down when that would pass 1.0. */
void vkp_draw_depth_nudge(float *min_depth, float *max_depth);

/* The draw rectangle (inclusive corners, (1, 1, 0, 0) when empty) of the
 * viewport's non-negative-height form clipped to the framebuffer (width
 * and height 0x7FFFFFFF while unknown) and the scissor; `flip` mirrors it
 * vertically in the framebuffer. */
void vkp_draw_scissor_rect(const float viewport[4], const uint32_t scissor[4], uint32_t width, uint32_t height,
                           uint32_t discard, uint32_t flip, uint16_t out[4]);

/* The GPU viewport record: unbounded clip box, the ordered depth range and
 * the rectangle. */
void vkp_draw_viewport_record_write(uint8_t record[VKP_VIEWPORT_RECORD_BYTES], float min_depth, float max_depth,
                                    const uint16_t rect[4]);

/* What the graphics system-value block is made from. */
struct vkp_sysval_inputs {
    float viewport[6];              /* x, y, width, height (may be negative), min and max depth */
    uint32_t fb_height;
    uint8_t flip;                   /* the render pass draws upside down */
    uint8_t half_depth_range;       /* device option: depth scale and offset halved */
    uint8_t dynamic_blend_constants;
    uint8_t tessellation;
    uint8_t geometry_count_variant;
    uint8_t sample_shading;
    uint8_t sample_count;
    uint8_t padding;
    uint32_t stages;                /* 1 << VKP_STAGE_* of the pipeline's stages */
    float blend_constants[4];
    uint64_t geometry_count_address;
    uint32_t blend_word;
    uint32_t patch_control_points;
    uint32_t tess_evaluation_word;
};

/* Fills the 192-byte block the shaders read as uniform buffer 9. */
void vkp_draw_sysvals_build(const vkp_sysval_inputs *in, uint8_t block[VKP_SYSVAL_BLOCK_BYTES]);

#endif
