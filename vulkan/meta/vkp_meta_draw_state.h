/* The colour-output and blend state of an internal draw: one render state
 * per colour target of a built-in program, built for the targets' formats
 * and packed into each renderer-state record the draw writes. */
#ifndef VKP_META_DRAW_STATE_H
#define VKP_META_DRAW_STATE_H

#include <stdint.h>

#include "gles/zuno_gles_render_state.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/vkp_program.h"

#define VKP_META_DRAW_TARGETS 8u

struct vkp_meta_draw_state {
    cctx_context *ctx;                     /* the meta state's common context */
    render_state targets[VKP_META_DRAW_TARGETS];
    uint8_t count;
    uint8_t mask;
    uint8_t initialised;                   /* bit i: targets[i] holds references */
    /* Over the targets' blend-shader descriptor pairs (a, b): the largest b
     * and the largest a - b; the users add them to the program's two
     * per-thread storage sizes. */
    uint32_t storage_max[2];
};

struct vkp_meta_draw_desc {
    uint32_t count;                        /* 0 counts as 1 */
    uint32_t mask;                         /* low 8 bits: targets written */
    const vkp_format_id *formats;          /* eight internal format ids */
    uint32_t samples;                      /* 1 is passed on as 0 */
    uint8_t flag;
    const vkp_render_target_entry *outputs; /* the program's per-target output records */
    uint8_t write_mask;                    /* 15: all four channels */
};

/* A zeroed state bound to the meta state's context. */
void vkp_meta_draw_state_bind(vkp_meta_draw_state *state, const vkp_meta_device_state *meta);
/* 0, or the status of the first target whose descriptor cannot be built
 * (the targets after it keep their previous state). */
int vkp_meta_draw_state_build(vkp_meta_draw_state *state, const vkp_meta_draw_desc *desc);
/* The targets' 16-byte blend records at byte 64 + 16 i of a renderer-state
 * record, and the output format into its 64-byte head. */
void vkp_meta_draw_state_pack(vkp_meta_draw_state *state, uint8_t *renderer_state);
/* vkp_meta_draw_state_term (declared with the tile-pass work that owns
 * draw states) drops the references of every initialised target, whatever
 * the count. */

/* The per-target output records of a built-in program (its fragment stage's),
 * or null without a fragment stage. */
const vkp_render_target_entry *vkp_meta_program_outputs(const vkp_program_record *program);

#endif
