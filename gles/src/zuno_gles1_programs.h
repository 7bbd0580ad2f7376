/* The program of an ES 1.x draw, selected by the fixed-function keys and
 * kept in the context's program caches. Context thread only. */
#ifndef ZUNO_GLES1_PROGRAMS_H
#define ZUNO_GLES1_PROGRAMS_H

#include "gles/src/zuno_gles1_state.h"
#include "gles/src/zuno_gles_program.h"

/* What the caches did since the context was made. */
struct gles1_program_counters {
    uint32_t vertex_generated;
    uint32_t fragment_generated;
    uint32_t pairs_linked;
    uint32_t grown;
    uint32_t capacity[3]; /* entries of the vertex, fragment and pair tables */
};

/* A stand-in for the fragment generator: the container words from
 * link_malloc_callback and their size, or null. */
typedef void *(*gles1_fragment_generator)(const cmpbe_shadergen_fragment_state *key, uint32_t *size_out);

/* The empty caches of a new state block: 0, or 2 without memory. */
int gles1_programs_init(gles_context *ctx);
/* Releases every cached shader and program. */
void gles1_programs_term(gles_context *ctx);

/* Brings the keys and uniform blocks up to date for a draw of
 * `primitive_class` (1 points; 2, 4 and 6 lines), finds or makes the
 * program of the keys and stores the state's values into its uniforms.
 * The program (borrowed from the cache until the next selection), or null
 * after recording the error. */
gles_program_link_result *gles1_draw_select_program(gles_context *ctx, uint32_t primitive_class);
/* The same for glDrawTex*OES: the fragment stage of the keys with the
 * current colour and the enabled units' crop coordinates; its vertex stage
 * only declares the coordinates (rectangle jobs run no vertex shader). */
gles_program_link_result *gles1_draw_tex_select_program(gles_context *ctx);
/* The primitive class draw-texture rectangles encode the units with. */
#define GLES1_DRAW_TEX_PRIMITIVE_CLASS 10u
/* The fragment stage's varying-table index of each unit's texture
 * coordinates in a fixed-function program, -1 where it reads none. */
void gles1_program_coord_slots(const gles_program_link_result *program, int32_t slots[GLES1_UNITS]);

/* Draw-texture rectangles: the four corners P, P + A, P + B, P + A + B in
 * window coordinates of a surface turned by `rotation` quarter turns and
 * flipped when `flip`; and the size of the coordinate block of `entries`
 * varying entries and `records` units, with the positions' offset. */
void gles1_draw_tex_corners(float x, float y, float width, float height, uint32_t surface_width,
                            uint32_t surface_height, uint32_t rotation, uint32_t flip, float corners[4][2]);
uint32_t gles1_draw_tex_layout(uint32_t entries, uint32_t records, uint32_t *positions);
/* The program of the last selection, or null. */
gles_program_link_result *gles1_program_selected(gles_context *ctx);

/* Test hooks: the fragment generator (null restores the real one) and the
 * counters. */
void gles1_programs_set_generator(gles_context *ctx, gles1_fragment_generator generate);
gles1_program_counters gles1_programs_counters(gles_context *ctx);
/* The program of a key pair as a draw selects it, for keys no state gives
 * (equal hashes). */
gles_program_link_result *gles1_programs_select_keys(gles_context *ctx, const cmpbe_shadergen_vertex_state *vertex_key,
                                                     const cmpbe_shadergen_fragment_state *fragment_key);

#endif
