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

/* The renderer-state record of a built-in program's draw (208 bytes, 64-byte
 * aligned, from reserved space): the fragment stage's 64-byte template, room
 * for the eight targets' blend records, the stage's address at byte 192. */
#define VKP_META_RENDERER_STATE_BYTES 208u
uint8_t *vkp_meta_renderer_state_write(const vkp_program_record *program, vkp_job_builder *builder);
/* A frame-shader draw of a framebuffer's call-descriptor slot that binds no
 * texture and no varying: its viewport record (scissor = the inclusive
 * rectangle, depth 0 to 1, from 48 reserved bytes at 32-byte alignment)
 * and its renderer state. The caller binds the program's own inputs. */
struct vkp_meta_frame_draw {
    uint64_t renderer_state;
    uint32_t rect[4];           /* x0, y0, x1, y1 in pixels, inclusive */
};
void vkp_meta_draw_emit_frame_shader(const vkp_meta_frame_draw *draw, vkp_job_builder *builder,
                                     uint8_t *slot);
/* Makes a renderer state write colour only: depth always passing and not
 * written, no stencil test, each pixel shaded once. */
void vkp_meta_renderer_state_colour_only(uint8_t *renderer_state);
/* Makes a renderer state write the fragment's depth (VK_IMAGE_ASPECT_DEPTH_BIT)
 * or its stencil value (VK_IMAGE_ASPECT_STENCIL_BIT) and nothing else:
 * depth always passing, the stencil test always passing and replacing the
 * stored value with the fragment's own on all eight bits. */
void vkp_meta_renderer_state_aspect_copy(uint8_t *renderer_state, uint32_t aspect);
/* Raises the subpass's per-thread storage to what the program and the
 * draw state's targets need. */
void vkp_meta_draw_require_thread_storage(vkp_draw_state *draw, const vkp_program_record *program,
                                          const vkp_meta_draw_state *state);

/* A draw of a built-in program sampling `textures` textures of up to
 * `samples` samples: what its renderer state, its textures with the tables
 * and register-mapped uniforms, and its one varying of up to three floats
 * per corner write. */
vkp_job_request vkp_meta_textured_draw_request(const vkp_program_record *program, uint32_t samples = 1,
                                               uint32_t textures = 1);
/* Texture resources holding `view` as texture 0 (its payload written into
 * them, one surface record per sample) with the sampler table at
 * `samplers`; vkp_meta_texture_bind hands them to the call descriptor. */
void vkp_meta_texture0_init(vkp_meta_resources *resources, vkp_job_builder *builder,
                            const struct vkp_view_desc *view, uint64_t samplers);
/* The same with views[i] as texture i, for `count` views (at most 16). */
void vkp_meta_textures_init(vkp_meta_resources *resources, vkp_job_builder *builder,
                            const struct vkp_view_desc *const *views, uint32_t count, uint64_t samplers);
/* The draw's one varying: `components` floats for each of the four
 * corners (x0, y0), (x1, y0), (x0, y1), (x1, y1), bound as the call
 * descriptor's varying buffer. */
void vkp_meta_corner_varying_bind(vkp_job_builder *builder, gpu_dcd *dcd, const float *values,
                                  uint32_t components);

/* One rectangle of a built-in program that samples one texture, drawn
 * into the recorder's active subpass: the inclusive `bounds`, the
 * renderer state the caller wrote, `view` as texture 0 through the sampler
 * table at `samplers`, and the one varying of `components` floats at each
 * of the four corners (x0, y0), (x1, y0), (x0, y1), (x1, y1). */
struct vkp_meta_textured_rect {
    vkp_meta_device_state *meta;
    vkp_meta_rect_job_state *rect;
    const vkp_program_record *program;
    uint8_t *renderer_state;
    const struct vkp_view_desc *view;
    uint64_t samplers;
    uint32_t bounds[4];
    const float *corners;
    uint32_t components;
};
void vkp_meta_textured_rect_draw(const vkp_meta_textured_rect *rect, vkp_job_builder *builder,
                                 vkp_draw_state *draw);

/* ---- vkCmdClearAttachments ------------------------------------------------ */

/* One clear rectangle: inclusive pixel bounds and layers. */
struct vkp_clear_rect {
    uint32_t x0, y0, x1, y1;
    uint32_t first_layer, last_layer;
};

/* What the entry point asks for, by colour position of the subpass. */
struct vkp_clear_request {
    VkClearColorValue colors[VKP_META_DRAW_TARGETS];
    float depth;
    uint32_t stencil;
    uint8_t color_write_mask;              /* 15 */
    uint8_t stencil_write_mask;            /* 255 */
    uint8_t color_cleared[VKP_META_DRAW_TARGETS];
    uint8_t depth_cleared;
    uint8_t stencil_cleared;
    uint32_t rect_count;
    const vkp_clear_rect *rects;
};

struct vkp_meta_clear_attachments_state {
    vkp_meta_device_state *meta;
    vkp_program_record *program;           /* chosen by the last prepare */
    uint8_t tiler_template[256];
    vkp_meta_draw_state draw_state;
    uint8_t view_mask;
    uint32_t depth_stencil_word;
};

void vkp_meta_clear_attachments_init(vkp_meta_clear_attachments_state *op,
                                     vkp_meta_device_state *meta);
/* Releases the draw state (recorder teardown). */
void vkp_meta_clear_attachments_term(vkp_meta_clear_attachments_state *op);
/* Chooses the clear program of the cleared colour positions and builds the
 * draw state for the subpass's targets: 0, VKP_ERROR_HOST_MEMORY without a
 * program, or the draw state's status. */
int vkp_meta_clear_attachments_prepare(vkp_meta_clear_attachments_state *op,
                                       vkp_clear_request *request, uint32_t color_count,
                                       uint32_t view_mask, uint32_t samples,
                                       const vkp_format_id *color_formats,
                                       uint32_t depth_stencil_word);
vkp_job_request vkp_meta_clear_attachments_requirements(vkp_meta_clear_attachments_state *op,
                                                        vkp_draw_state *draw,
                                                        const vkp_clear_request *request);
/* One tiler job per covered layer (or view) into the current subpass. */
void vkp_meta_clear_attachments(vkp_meta_clear_attachments_state *op, vkp_job_builder *builder,
                                vkp_command_recorder *recorder, vkp_draw_state *draw,
                                const vkp_clear_request *request);

/* Whether every layer the rectangles cover has a chain to draw into (the
 * recorder keeps VKP_MAX_VIEWS of them). */
bool vkp_meta_clear_layers_reachable(const vkp_draw_state *draw, const vkp_clear_request *request);

/* The pieces of the clear's records, for the recording and its tests. */
/* Layers the clear walks: the views of the mask, else the framebuffer's
 * layers, else (a secondary) the highest last layer + 1. */
uint32_t vkp_meta_clear_layer_count(const vkp_clear_request *request, uint32_t view_mask,
                                    uint32_t fb_layers);
/* Six vertices (x, y, z, 1) per rectangle covering `layer` (all of them
 * under a view mask) into `out` (room for 6 x rect_count); returns the
 * rectangles written. */
uint32_t vkp_meta_clear_vertices(const vkp_clear_request *request, uint32_t layer,
                                 uint32_t all_layers, float *out);
/* The clear's changes to a renderer-state record whose head is the
 * program's template. */
void vkp_meta_clear_renderer_state_patch(const vkp_clear_request *request, uint32_t any_color,
                                         uint8_t renderer_state[64]);

/* ---- vkCmdBlitImage -------------------------------------------------------- */

/* One destination slice of a blit region, as the recorder describes it:
 * the source subresource it samples, the source coordinates across the
 * destination rectangle (texel units, mirrored axes already swapped) and
 * the destination box (inclusive, increasing on every axis). */
struct vkp_blit_request {
    const struct vkp_image *source;
    uint32_t source_level;
    uint32_t source_layer;                 /* of a 2D array; a 3D source is sampled in z */
    vkp_format_id source_format;
    vkp_format_id destination_format;
    uint32_t aspect;                       /* VkImageAspectFlags of the region */
    uint8_t nearest;                       /* VK_FILTER_NEAREST */
    float source_offsets[6];               /* x0, y0, z0, x1, y1, z1 */
    int32_t destination_bounds[6];         /* x0, y0, z0, x1, y1, z1 */
    uint32_t slice;                        /* destination slice, counted from z0 */
};

/* The blit's draw: one textured rectangle per destination slice and
 * aspect, drawn by the built-in blit program (or the depth or stencil copy
 * program) into a one-attachment pass over the slice.
 * The program and draw state stay cached while the formats, the source's
 * dimensionality and the aspect repeat. */
struct vkp_meta_blit_state {
    vkp_meta_device_state *meta;
    vkp_program_record *program;
    vkp_meta_rect_job_state rect;
    vkp_meta_draw_state draw_state;
    vkp_format_id cached_destination;      /* 0: nothing cached */
    vkp_format_id cached_source;
    uint32_t cached_3d;
    uint32_t cached_aspect;
    vkp_job_request request;               /* what one slice writes */
};

void vkp_meta_blit_init(vkp_meta_blit_state *op, vkp_meta_device_state *meta);
/* Chooses the program and builds the draw state for the request's formats:
 * 0, VKP_ERROR_GPU_MEMORY without a program (the cache is cleared), or
 * the draw state's status. */
int vkp_meta_blit_prepare(vkp_meta_blit_state *op, vkp_blit_request *request,
                          vkp_command_recorder *recorder);
/* What vkp_meta_blit_slice writes, for the last prepare. */
vkp_job_request vkp_meta_blit_requirements(vkp_meta_blit_state *op,
                                           vkp_command_recorder *recorder);
/* One tiler job into the recorder's active subpass. */
void vkp_meta_blit_slice(vkp_meta_blit_state *op, vkp_job_builder *builder,
                         vkp_command_recorder *recorder, const vkp_blit_request *request);
/* Releases the draw state and forgets the cached program (recorder reset
 * and teardown). */
void vkp_meta_blit_term(vkp_meta_blit_state *op);
/* The texture coordinates at the rectangle's corners (x0, y0), (x1 + 1,
 * y0), (x0, y1 + 1), (x1 + 1, y1 + 1): `components` (2, or 3 for a 3D
 * source, whose z is the slice's centre) floats each into `out`. */
void vkp_meta_blit_corners(const vkp_blit_request *request, uint32_t components, float *out);

/* ---- vkCmdResolveImage and resolves in passes of their own -------------- */

/* One layer of a resolve region, as the recorder describes it. The draws
 * join the recorder's active subpass: a pass of the source's sample count
 * over the destination rectangle whose colour is not loaded and whose
 * resolve attachment is the destination, so that the write-back averages
 * the samples the draw copies into the tile. */
struct vkp_meta_resolve_request {
    const struct vkp_surface_record *source; /* the source layer, its samples layer_stride apart */
    const struct vkp_surface_record *destination; /* the destination level and layer */
    uint8_t source_layout;                 /* vkp_image_layout_code */
    uint8_t destination_layout;
    uint8_t partial;                       /* the rectangle starts inside a 16 x 16 tile */
    uint8_t padding;
    vkp_format_id format;                  /* of both images */
    uint32_t samples;                      /* of the source */
    int32_t source_rect[4];                /* x0, y0, x1, y1, inclusive */
    int32_t destination_rect[4];
};

/* The resolve's draws: a per-sample copy of every source sample into the
 * same sample of the tile (the colour-target copy over the multisampled
 * source), preceded for a partial request by a copy of the destination's
 * own texels into every sample of the tiles' other pixels, so that the
 * write-back's average gives them back unchanged. Programs and draw states
 * stay cached while the format and the sample count repeat. */
struct vkp_meta_resolve_state {
    vkp_meta_device_state *meta;
    vkp_program_record *program;           /* the per-sample copy */
    vkp_program_record *preload;           /* the destination's copy, or null */
    vkp_program_record *tile_resolve;      /* float formats: the tile's average, or null */
    vkp_meta_rect_job_state rect;
    vkp_meta_draw_state draw_state;
    vkp_meta_draw_state preload_state;
    vkp_meta_draw_state tile_resolve_state;
    vkp_format_id cached_format;           /* 0: nothing cached */
    uint32_t cached_samples;
    vkp_job_request request;               /* what the last prepared request writes */
};

void vkp_meta_resolve_init(vkp_meta_resolve_state *op, vkp_meta_device_state *meta);
/* Chooses the programs and builds their draw states for the request: 0,
 * VKP_ERROR_GPU_MEMORY when a program cannot be had (nothing stays cached),
 * or the draw state's status. */
int vkp_meta_resolve_prepare(vkp_meta_resolve_state *op, vkp_meta_resolve_request *request,
                             vkp_command_recorder *recorder);
/* What vkp_meta_resolve_emit writes, for the last prepare. */
vkp_job_request vkp_meta_resolve_requirements(const vkp_meta_resolve_state *op);
/* The request's tiler jobs into the recorder's active subpass; 0. */
int vkp_meta_resolve_emit(vkp_meta_resolve_state *op, vkp_job_builder *builder,
                          vkp_command_recorder *recorder, const vkp_meta_resolve_request *request);
/* Releases the draw states and forgets the programs (recorder reset and
 * teardown). */
void vkp_meta_resolve_term(vkp_meta_resolve_state *op);

#endif
