/* Mipmap generation's texture side: what glGenerateMipmap checks and the
 * levels it would generate, and the per-step choices of the level jobs
 * (program variant and the "params" uniform). */
#ifndef ZUNO_GLES_MIPMAP_H
#define ZUNO_GLES_MIPMAP_H

#include <stdint.h>

#include "surface/include/zuno_cobj_format.h"

struct gles_texture_instance;

/* What a generation covers: levels base + 1 to top of `layers` layers,
 * from a base level of width x height x depth. */
struct gles_mipmap_plan {
    uint32_t base, top;
    uint32_t width, height, depth;
    uint32_t layers;
};

/* Checks the texture (storage mutex held, inside the write bracket) and
 * fills the plan: 1 to generate, or 0 after recording 77 (no base image),
 * 134 (cube faces that differ) or 130 (a format without generation), or
 * with nothing recorded for an empty base level. */
int gles_texture_prepare_mipmap_generation(gles_texture_instance *instance, gles_mipmap_plan *plan);

/* The program slot of one step (0 to 15) from the source level: 1 for an
 * odd width, 2 for an odd height (sizes of 1 are not odd), 4 for channels
 * wider than 16 bits (never for external formats), 8 for 3D textures. */
uint32_t gles_mipmap_variant_index(uint32_t width, uint32_t height, int three_d, cobj_pixel_format format,
                                   int external);
/* The two floats of the "params" uniform for a step from width x height
 * to dst_width x dst_height. */
void gles_mipmap_params(uint32_t width, uint32_t height, uint32_t dst_width, uint32_t dst_height, float params[2]);

struct gles_mipmap_state;
/* The context's mipmap state, made at its first generation; waits for the
 * batches still pending. Null does nothing. */
void gles_mipmap_state_delete(gles_mipmap_state *state);
/* Generates the levels above the base level on the GPU (storage mutex held,
 * inside the write bracket); errors are recorded; *changed when a level's
 * storage changed. */
void gles_texture_generate_mipmaps(gles_texture_instance *instance, uint32_t *changed);
/* The write bracket around the generation; errors are recorded. */
void gles_texture_generate_mipmap(gles_texture_instance *instance);
/* ES 1.1's GL_GENERATE_MIPMAP after a write to base image `index`: the
 * levels above it generated again when the texture asks for it and its
 * format allows it; whether a level's storage changed. */
uint32_t gles_texture_auto_mipmap(gles_texture_instance *instance, uint32_t index);

#endif
