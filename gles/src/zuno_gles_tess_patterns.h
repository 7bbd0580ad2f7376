/* The tessellation pattern tables of a common context: the connectivity of
 * every band of a tessellated domain, as byte-index triangle strips the
 * tessellation jobs look up instead of triangulating patches. Table A holds
 * per position the strip length (first half) and the triangle count
 * (second half); table B one 256-byte record per position, a 32-bit strip
 * length then the strip bytes. */
#ifndef ZUNO_GLES_TESS_PATTERNS_H
#define ZUNO_GLES_TESS_PATTERNS_H

#include <stdint.h>

struct cobj_surface_template;
struct gles_context;

#define GLES_TESS_PATTERN_POSITIONS 9480u
#define GLES_TESS_TABLE_A_BYTES (2u * GLES_TESS_PATTERN_POSITIONS)
#define GLES_TESS_TABLE_B_BYTES (256u * GLES_TESS_PATTERN_POSITIONS)

/* Tables A and B of the context's common context, built under its GLES
 * mutex by the first caller: 1 with both set (no new reference: the common
 * context keeps them until it ends), or 0 after recording GL_OUT_OF_MEMORY,
 * message 2, with nothing kept, so that the next call tries again. */
int gles_tess_patterns_get(gles_context *ctx, cobj_surface_template **a, cobj_surface_template **b);

/* Test hooks: the number of builds so far, and a step (1 the first table,
 * 2 the second, 3 a mapping, 4 the contents) that fails the next build. */
extern uint32_t glesp_tess_pattern_builds;
extern uint32_t glesp_tess_pattern_fail_step;

#endif
