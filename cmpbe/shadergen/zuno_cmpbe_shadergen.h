/* The driver's own shader generators: blend shaders for render targets
 * whose blend state the blend unit cannot carry out (advanced equations,
 * logic operations, formats the unit does not blend), as a standalone
 * compiled shader or as a function folded into a fragment shader. */
#ifndef ZUNO_CMPBE_SHADERGEN_H
#define ZUNO_CMPBE_SHADERGEN_H

#include <stdint.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_shadergen_state.h"

/* One render target's blend state, as the render-state module keeps it at
 * the head of its blend key (the layouts must stay equal).
 * bits[0]: 0-5 format id, 6 blending on, 8-12 colour equation, 13 colour
 *   source invert, 14-16 colour source factor, 17 colour destination
 *   invert, 18-20 colour destination factor, 21-23 alpha equation, 24
 *   alpha source invert, 25-27 alpha source factor, 28 alpha destination
 *   invert, 29-31 alpha destination factor.
 * bits[1]: 0 logic operation on, 1-4 logic operation, 7 alpha to one, 8-10
 *   sample mode, 11 dithering off, 13-16 write mask (R, G, B, A), 17 one
 *   invocation per sample, 22 16-bit source, 23 constant colour from the
 *   gl_zuno_BlendColor uniform.
 * bits[2] bit 0 and bits[1] bits 5 and 6 are accepted and build nothing. */
struct blend_shader_state {
    uint32_t bits[4];
    float blend_color[4];
    uint16_t target_index; /* 0..7; larger indices serve as 7 */
    uint16_t multi_target; /* the draw writes more than one target */
};
static_assert(sizeof(blend_shader_state) == 36, "blend state layout");

/* Render-target format ids. */
#define CMPBE_BLEND_FORMATS 54u

/* The standalone blend shader of `state`: a module whose entry "__start"
 * takes the fragment colour, compiled through the whole pipeline and the
 * back end. The container words come from the arena allocator's alloc
 * callback (the caller frees them with its free callback); they are also
 * stored through `binary_out` and their size in bytes through `size_out`.
 * Null, with size 0, when the state is refused (sample mode 6, one
 * invocation per sample with an averaging mode, blending on for a raw
 * format), a node cannot be made or the compile fails. `hw_rev` 0 is the
 * default revision. */
void *cmpbep_blend_generate(cmpbep_pool *arena, const blend_shader_state *state, void **binary_out,
                            uint32_t *size_out, uint32_t hw_rev);

/* The shader cmpbep_blend_generate compiles, built and not yet compiled:
 * "__start" with the whole body, its block data renumbered, on the given
 * callbacks with `log` as its log. Null on refusal or failure (nothing
 * kept); the caller destroys it. */
cmpbep_shader *cmpbep_blend_build_shader(const blend_shader_state *state, uint32_t hw_rev, cmpbep_alloc_fn alloc,
                                         cmpbep_free_fn free_fn, cmpbep_log *log);

/* Builds the blend function of the state's target ("__blend0" ..
 * "__blend7", one four-lane 32-bit parameter) into `shader`'s module and
 * sets the stage descriptor's sample-mode flag. `dictionary_arena` is kept
 * for callers that share one arena between builds. The new function, or
 * null on refusal or failure (a half-built function stays in the module
 * and no entry point reaches it). */
cmpbep_function *cmpbep_blend_build_inline(cmpbep_shader *shader, const blend_shader_state *state,
                                           cmpbep_pool *dictionary_arena);

/* Format classes. *unsigned_out (when not null) gets 1 for the unsigned
 * integer ids and 0 for every other id. */
int cmpbep_blend_format_is_integer(uint32_t format, uint32_t *unsigned_out);
int cmpbep_blend_format_is_snorm(uint32_t format);
int cmpbep_blend_format_is_unorm(uint32_t format);
int cmpbep_blend_format_is_wide(uint32_t format);
/* Channels of the layout rule for ids 6..43, 4 for every other id. */
uint32_t cmpbep_blend_format_channels(uint32_t format);

/* Tile-access descriptors: from a layout (channels, kind 3 snorm, 4
 * unsigned, 5 unorm or 32-bit float, 6 signed or 16-bit float; size 3 8-bit,
 * 4 16-bit, 5 32-bit, 7 float; shader register type) or from a format code.
 * `feature` is whether the hardware has the selection-free encoding. */
uint32_t cmpbep_blend_desc_from_layout(uint32_t channels, uint32_t kind, uint32_t size, uint32_t register_type,
                                       int feature);
uint32_t cmpbep_blend_desc_from_code(uint32_t code, uint32_t register_type, uint32_t flag, int feature);
/* The load (or, with `store` and `dither_off`, the store) descriptor of a
 * format id on the shader's hardware; 0 for an id past the table. */
uint32_t cmpbep_blend_format_descriptor(const cmpbep_shader *shader, uint32_t format, int store, int dither_off);

/* A tile load of format `format` from render target `target` (an i32
 * node) at `sample` (an i32 node) into any shader's block: the same
 * descriptor, type and channel fill as a blend shader's destination load.
 * Null on failure or for an id past the table. */
cmpbep_node *cmpbep_blend_load_tile_format(cmpbep_shader *shader, cmpbep_block *block, uint32_t format,
                                           cmpbep_node *sample, cmpbep_node *target);

/* ---- GLES 1.x fixed-function fragment shaders ---- */

/* The fragment shader of a fixed-function key as container words from
 * `alloc` (the caller frees them with `free`), their size in *size_out;
 * null (size 0) for a malformed key (a source cycle, a source code above
 * 28, operand codes 6 and 7, lookup kind 7), on failure, or when the
 * compile fails. The program cache compares keys with
 * fragment_shadergen_equal. */
void *cmpbe_fixed_function_shader_generate(const cmpbe_shadergen_fragment_state *key, uint32_t *size_out,
                                           uint32_t hw_rev, cmpbe_alloc_fn alloc, cmpbe_free_fn free);
/* The same on the caller's arena: the words from its allocator. */
void *cmpbep_ff_generate_ir(cmpbep_pool *arena, const cmpbe_shadergen_fragment_state *key, uint32_t *size_out,
                            uint32_t hw_rev);
/* The fragment shader built and not yet compiled ("__start" in four
 * blocks), on the given callbacks with `log` as its log; null for a
 * malformed key or on failure (nothing kept). */
cmpbep_shader *cmpbep_ff_build_shader(const cmpbe_shadergen_fragment_state *key, uint32_t hw_rev,
                                      cmpbep_alloc_fn alloc, cmpbep_free_fn free_fn, cmpbep_log *log);

/* ---- GLES 1.x fixed-function vertex shaders ---- */

/* One prebuilt vertex piece of the selection table: where it sits (row
 * 0 transform, 1 lighting, 2 point size, 3 fog, 4 clip plane, 5-28 units
 * with a texture matrix, 29-31 units without), whether it has code, the
 * vertex attributes it reads (bit 0 normal, 1 point size, 2 position, 3
 * primary colour, 4-5 skinning indices and weights, 6+i texture
 * coordinate i) and the registers it needs. */
struct cmpbep_ff_piece_info {
    uint32_t row, column;
    uint32_t empty;
    uint32_t attribute_mask;
    uint32_t registers;
};

#define CMPBEP_FF_MAX_PIECES 13u

/* The pieces a vertex key selects, in stitching order (transform, point
 * size, fog, clip plane, texture units 0-7, lighting), empty ones left
 * out, with the OR of their attribute masks and the largest register
 * count. */
struct cmpbep_ff_vertex_selection {
    uint32_t count;
    cmpbep_ff_piece_info pieces[CMPBEP_FF_MAX_PIECES];
    uint32_t attribute_mask;
    uint32_t registers;
};

/* The piece of a table cell; 0 for a row past 31 or a column past the
 * row's width (16, 128, 4, 2, 2, then 8). */
int cmpbep_ff_piece_info_get(uint32_t row, uint32_t column, cmpbep_ff_piece_info *out);
/* The selection of a vertex key; 0 when a cell is missing. */
int cmpbep_ff_vertex_select(const cmpbe_shadergen_vertex_state *key, cmpbep_ff_vertex_selection *out);

/* Joins compiled pieces of code (16-byte units, clauses opening with a
 * header unit) into one body: each cut after its last non-zero unit,
 * each previous last clause header chained into the next piece, 112 zero
 * bytes at the end. The body from the arena and its size; null when a
 * piece is no compiled code or the arena fails. */
uint8_t *cmpbep_ff_stitch_code(cmpbep_pool *arena, const uint8_t *const *codes, const uint32_t *sizes,
                               uint32_t count, uint32_t *size_out);

#endif
