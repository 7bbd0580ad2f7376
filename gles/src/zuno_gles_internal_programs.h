/* The GLES internal programs: fragment and compute programs the draw and
 * texture paths run by themselves, named by kind (0 to 54). Each kind's
 * program is built once per common context, in the frame manager's store
 * that also holds its own internal programs, and each context keeps its own
 * instance of it (the instance a draw binds) until the context goes. */
#ifndef ZUNO_GLES_INTERNAL_PROGRAMS_H
#define ZUNO_GLES_INTERNAL_PROGRAMS_H

#include <stdint.h>

struct cctx_context;
struct gles_context;
struct link_program_instance;

/* The compute programs of the dispatch, draw and copy paths. */
enum : uint32_t {
    GLES_INTERNAL_KIND_INDEX_REWRITE = 0,     /* indices of a synthesized command */
    GLES_INTERNAL_KIND_COPY_IMAGE = 1,        /* glCopyImageSubData's blocks of one slice */
    GLES_INTERNAL_KIND_DISPATCH_PATCH = 2,    /* an indirect dispatch's counts */
    GLES_INTERNAL_KIND_INDIRECT_DRAW = 3,     /* an indirect draw's command into its jobs */
    GLES_INTERNAL_KIND_GEOMETRY_STARTS = 23,     /* starts of a geometry stage's counted outputs */
    GLES_INTERNAL_KIND_GEOMETRY_PRIMITIVES = 24, /* a geometry stage's input primitives */
    GLES_INTERNAL_KIND_GEOMETRY_FILL = 27,       /* a large per-draw block filled ahead of its readers */
    GLES_INTERNAL_KIND_GEOMETRY_BLOCK_STARTS = 28, /* counted outputs summed, then started, a block at a time */
    GLES_INTERNAL_KIND_COUNT_PRIMITIVES = 29, /* primitives of restarted indices */
    GLES_INTERNAL_KIND_TESS_DOMAIN = 35,      /* a patch's domain points and primitives: counted, then written */
    GLES_INTERNAL_KIND_TESS_FINAL = 37,       /* the evaluation and tiler jobs' counts */
    /* A tessellated draw's counting jobs: sums per 4096 patches, starts of
     * each 64, each patch's first vertex and index. */
    GLES_INTERNAL_KIND_TESS_COUNT_BLOCKS = 38,
    GLES_INTERNAL_KIND_TESS_COUNT_PATCHES = 39,
    GLES_INTERNAL_KIND_TESS_COUNT_GROUPS = 40,
};

/* The sixteen mipmap programs, kinds 6 to 21: a 2D or 3D source (+8),
 * channels of 16 bits or wider ones (+1), an even, odd-height (+2), odd
 * width-and-height (+4) or odd-width (+6) source level. */
enum : uint32_t {
    GLES_INTERNAL_KIND_MIPMAP_FIRST = 6,
    GLES_INTERNAL_KIND_MIPMAP_LAST = 21,
};

/* The context steps: the instance slots start empty; the release drops
 * every instance the context made. */
int gles_internal_programs_init(gles_context *ctx);
void gles_internal_programs_release(gles_context *ctx);

/* The context's instance of `kind` (no reference for the caller), built at
 * the first request; null after recording GL_OUT_OF_MEMORY when it cannot
 * be built (the next request tries again) or the kind has no program yet. */
link_program_instance *gles_internal_program_get(gles_context *ctx, uint32_t kind);

/* A program of one shader of `stage` (LINK_SHADER_*) compiled from `count`
 * GLSL ES strings and linked alone: a new instance with one reference, or
 * null on any failure with nothing left behind. */
link_program_instance *gles_program_build_from_source(cctx_context *cctx, const char *const *source,
                                                      const int32_t *lengths, int32_t count, uint32_t stage);

#endif
