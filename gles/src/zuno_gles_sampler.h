/* Sampler objects: the shared sampler of a share group with the
 * authoritative sampling state and its 32-byte hardware sampler
 * descriptor, each context's instance with its copy in a draw-state
 * sampler record, the per-unit bindings, and the descriptor packers that
 * texture parameters use as well.
 *
 * Lock order: the sampler namespace's mutex, then a sampler's mutex (its
 * base mutex), which guards everything below the shared base and the
 * version. Instances, unit masks and bindings belong to the context's
 * thread. */
#ifndef ZUNO_GLES_SAMPLER_H
#define ZUNO_GLES_SAMPLER_H
#include <stdint.h>
#include "cframe/zuno_cframe.h"
#include "gles/src/zuno_gles_names.h"
#include "gles/src/zuno_gles_texture.h"
#include "memory/zuno_cmem.h"

struct gles_context;
struct gles_share_group;

/* Sampling-state flags of a sampler (shared word and the instance's bits
 * 0..2). */
enum : uint32_t {
    GLES_SAMPLER_LINEAR = 0x1u,     /* some filter is linear */
    GLES_SAMPLER_COMPARE = 0x2u,    /* GL_COMPARE_REF_TO_TEXTURE */
    GLES_SAMPLER_MIPMAP = 0x4u,     /* the minification filter uses mipmaps */
    GLES_SAMPLER_SKIP_DECODE = 0x8u, /* sRGB decoding skipped (shared word only) */
    GLES_SAMPLER_DEFAULT_FLAGS = GLES_SAMPLER_LINEAR | GLES_SAMPLER_MIPMAP,
};

/* The LOD code of an empty or mipmap-less upper range. */
#define GLES_SAMPLER_LOD_NONE 8191u

/* The shared sampler (from the share group's pool). */
struct gles_sampler {
    gles_shared_object base;
    uint32_t flags;
    uint32_t border_color[4]; /* as the last setter gave them */
    float min_lod;
    float max_lod;
    uint8_t descriptor[32];
};

/* One context's instance of a sampler (from the context's pool). */
struct gles_sampler_instance {
    gles_object_instance base;
    uint32_t bound_units[3]; /* one bit per unit holding it */
    uint32_t flags;          /* bits 0..2 of the shared flags */
    uint32_t border_color[4];
    float min_lod;
    float max_lod;
    cstate_sampler_record record; /* the descriptor the draw state reads; `compare` is the sRGB skip */
};

#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(gles_sampler) <= 176, "sampler pool element");
#endif

/* The sampler state of a context: the binding of each texture unit (one
 * instance reference or none), the name cache and the instance pool. */
struct gles_sampler_context_state {
    gles_sampler_instance *bindings[GLES_TEXTURE_UNITS];
    gles_object_cache cache;
    cmem_pool instance_pool;
    uint8_t pool_ready;
    uint8_t padding[7];
};

/* The sampler state of a share group. */
struct gles_sampler_share_state {
    gles_object_namespace names;
    cmem_pool pool;
};

/* ---- Descriptor packers (the records being changed and the one kept in
 * step; each returns 1 when anything changed) ---- */
void gles_sampler_default_descriptor(uint8_t *descriptor);
/* GL_NEAREST / GL_LINEAR; 0 without change, -1 for a value not accepted
 * (nothing written). */
int gles_sampler_set_mag_filter(uint8_t *descriptor, uint8_t *other, GLenum value);
/* The six minification filters; *mipmap tells whether the filter uses
 * mipmaps. -1 for a value not accepted. */
int gles_sampler_set_min_filter(uint8_t *descriptor, uint8_t *other, GLenum value, int *mipmap);
/* Wrap of coordinate 0 (S), 1 (T) or 2 (R); -1 for a value not accepted. */
int gles_sampler_set_wrap(uint8_t *descriptor, uint8_t *other, uint32_t coordinate, GLenum value);
int gles_sampler_set_compare_func(uint8_t *descriptor, uint8_t *other, GLenum value);
int gles_sampler_set_lod_range(uint8_t *descriptor, uint8_t *other, int mipmap, float min_lod, float max_lod);
int gles_sampler_set_max_anisotropy(uint8_t *descriptor, uint8_t *other, float value);
float gles_sampler_max_anisotropy_limit(void);
/* The GL values the descriptor holds. */
GLenum gles_sampler_wrap_enum(const uint8_t *descriptor, uint32_t coordinate);
GLenum gles_sampler_compare_func_enum(const uint8_t *descriptor);
GLenum gles_sampler_mag_filter_enum(const uint8_t *descriptor);
GLenum gles_sampler_min_filter_enum(const uint8_t *descriptor, int mipmap);
/* Whether some filter of the descriptor is linear (flags bit 0). */
int gles_sampler_is_linear(const uint8_t *descriptor);
/* 1 for GL_NONE or GL_COMPARE_REF_TO_TEXTURE with *compare; else records
 * GL_INVALID_ENUM, message 65, and returns 0. */
int gles_parse_compare_mode(gles_context *ctx, GLint value, int *compare);

/* The instance bound at `unit` (no new reference), or null. */
gles_sampler_instance *gles_sampler_bound(gles_context *ctx, uint32_t unit);

/* Test seam: counts the units whose texture descriptors a sampler change
 * or a sampler binding chose again. */
extern uint32_t glesp_sampler_reselections;

#endif
