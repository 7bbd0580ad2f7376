/* What the GLES module's files share: the context and share-group records,
 * the per-API operations table, entry-point ids, error recording and the
 * dispatch prologue.
 *
 * Lock order, outermost first: the common context's GLES mutex (one-time
 * creations: default textures, the copy executor); an object kind's
 * namespace mutex; a shared object's mutex (zuno_gles_names.h). The
 * entry-point layer takes no lock. A context is used only by the thread on
 * which it is current or that creates or deletes it; share-group reference
 * counts, the lost byte and the reset counter are the fields read across
 * threads, with atomic accesses. */
#ifndef ZUNO_GLES_PRIV_H
#define ZUNO_GLES_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include "cframe/zuno_cframe.h"
#include "common_context/zuno_cctx.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"
#include "cutils/zuno_cutils_defs.h"
#include "gles/src/zuno_gles_buffer.h"
#include "gles/src/zuno_gles_debug.h"
#include "gles/src/zuno_gles_enums.h"
#include "gles/src/zuno_gles_framebuffer.h"
#include "gles/src/zuno_gles_names.h"
#include "gles/src/zuno_gles_ops_common.h"
#include "gles/src/zuno_gles_ops_program.h"
#include "gles/src/zuno_gles_ops_state.h"
#include "gles/src/zuno_gles_ops_texture.h"
#include "gles/src/zuno_gles_program.h"
#include "gles/src/zuno_gles_query_objects.h"
#include "gles/src/zuno_gles_transform_feedback.h"
#include "gles/src/zuno_gles_renderbuffer.h"
#include "gles/src/zuno_gles_sampler.h"
#include "gles/src/zuno_gles_texture.h"
#include "gles/src/zuno_gles_vertex.h"
#include "gles/zuno_gles.h"
#include "gles/zuno_gles_render_state.h"

struct cctx_context;
struct cdeps_tracker;
struct cmar_dependency_list;
struct cmar_event;
struct cmar_queue;
struct cmar_worker_slot;
struct cmem_heap;

/* Entry-point ids: 1 + the position of the name in the byte-sorted list;
 * 0 means no entry point is recorded. */
enum gles_entrypoint_id : uint32_t {
    GLES_ID_NONE = 0,
#define GLES_ENTRY(name, ...) GLES_ID_##name,
#include "gles/src/zuno_gles_entry_points.def"
#undef GLES_ENTRY
    GLES_ID_END
};
#define GLES_ENTRYPOINT_COUNT ((uint32_t)GLES_ID_END - 1u)
static_assert(GLES_ENTRYPOINT_COUNT == 641, "the GLES entry-point list");

/* The eleven operations whose implementation differs between ES 1.x and
 * ES 2.0+ contexts; context creation installs one of the two instances. */
struct gles_api_ops {
    void (*active_texture)(gles_context *ctx, GLenum texture);
    void (*disable)(gles_context *ctx, GLenum cap);
    void (*enable)(gles_context *ctx, GLenum cap);
    void (*get_booleanv)(gles_context *ctx, GLenum pname, GLboolean *data);
    void (*get_floatv)(gles_context *ctx, GLenum pname, GLfloat *data);
    void (*get_integerv)(gles_context *ctx, GLenum pname, GLint *data);
    void (*get_pointerv)(gles_context *ctx, GLenum pname, void **params);
    void (*get_pointerv_khr)(gles_context *ctx, GLenum pname, void **params);
    const GLubyte *(*get_string)(gles_context *ctx, GLenum name);
    void (*hint)(gles_context *ctx, GLenum target, GLenum mode);
    GLboolean (*is_enabled)(gles_context *ctx, GLenum cap);
};

const gles_api_ops *glesp_get_es1_api_ops(void);
const gles_api_ops *glesp_get_es2_api_ops(void);


/* The six object kinds a share group shares, in the order of its set-up. */
enum gles_share_step : uint32_t {
    GLES_SHARE_TEXTURES,
    GLES_SHARE_BUFFERS,
    GLES_SHARE_RENDERBUFFERS,
    GLES_SHARE_SYNCS,
    GLES_SHARE_PROGRAMS,
    GLES_SHARE_SAMPLERS,
    GLES_SHARE_STEP_COUNT
};

/* What the contexts created with a share context have in common: the name
 * tables and pools of the shared object kinds (each kind adds its own).
 * Lives while one of its contexts does. */
struct gles_share_group {
    cutils_refcount ref;
    uint8_t done[GLES_SHARE_STEP_COUNT]; /* the step's init succeeded */
    uint8_t lost;                        /* set once any context of the group is lost */
    uint8_t padding[1];
    uint32_t reset_counter;              /* incremented (atomically) per lost context */
    gles_buffer_share_state buffers;
    gles_sync_share_state syncs;
    gles_texture_share_state textures;
    gles_sampler_share_state samplers;
    gles_renderbuffer_share_state renderbuffers;
    gles_object_namespace programs; /* program and shader names, one namespace */
};

/* The interface through which the program code stores and loads binaries
 * in the application's blob cache (callbacks in zuno_gles.h). */
struct gles_blob_cache {
    void (*write)(gles_blob_cache *cache, const void *key, khronos_ssize_t key_size, const void *value,
                  khronos_ssize_t value_size);
    khronos_ssize_t (*read)(gles_blob_cache *cache, const void *key, khronos_ssize_t key_size, void *value,
                            khronos_ssize_t value_size);
    gles_context *ctx;
};

#define GLES_DRAW_BUFFERS 4u
struct gles1_state;

/* A rectangle by its corners: x1 = x + width, y1 = y + height. */
struct gles_rect {
    int32_t x0, y0, x1, y1;
};

/* The three clip records of the draw state: scissor, viewport, and their
 * intersection. */
enum gles_clip_record : uint32_t {
    GLES_CLIP_SCISSOR = 0,
    GLES_CLIP_VIEWPORT = 1,
    GLES_CLIP_BOTH = 2,
    GLES_CLIP_RECORDS = 3
};
#define GLES_VIEWPORT_TRANSFORM_SIZE 25u

/* Viewport, scissor and depth range, and the draw surface they were last
 * computed for. */
struct gles_viewport_state {
    gles_rect viewport;
    gles_rect scissor;
    gles_rect intersection;
    uint32_t serial; /* moves on whenever the transform or depth range is recomputed */
    uint32_t surface_width;
    uint32_t surface_height;
    uint32_t rotation;
    uint8_t flip;
    uint8_t empty[GLES_CLIP_RECORDS];
    uint32_t bound; /* the clip record the draw state uses */
    float near_value;
    float far_value;
    float range;    /* far - near */
    float transform[GLES_VIEWPORT_TRANSFORM_SIZE];
    cstate_viewport_block records[GLES_CLIP_RECORDS];
};

/* What the framebuffer code says of the bound draw framebuffer: its size,
 * rotation code (0 to 3) and vertical flip, and its depth and stencil bits
 * and sample count; the framebuffer code fills it and then calls
 * gles_raster_framebuffer_changed. Until then it describes no surface (the
 * capability word's presence bits start set all the same). */
struct gles_draw_surface {
    uint32_t width;
    uint32_t height;
    uint32_t rotation;
    uint32_t flip;
    uint32_t depth_bits;
    uint32_t stencil_bits;
    uint32_t samples;
    uint32_t bound;      /* a draw framebuffer (default or object) is bound */
};

/* One GLES context, allocated zero-filled from the common context's heap.
 * The state of the object and state modules joins as those are built. */
struct gles_context {
    cctx_context *cctx;
    cmem_heap *heap;        /* every allocation of the context */
    uint32_t api_kind;      /* GLES_API_ES1 or GLES_API_ES2 */
    uint32_t minor_version;
    uint8_t debug;
    uint8_t priority;       /* 0 medium, 1 high, 2 low */
    uint8_t robust_access;
    uint8_t lose_context_on_reset;
    uint32_t entrypoint_id; /* the entry point running now (gles_entrypoint_id) */
    uint32_t hw_rev;        /* the GPU revision the context's programs compile for */
    const gles_api_ops *api_ops;
    gles_share_group *share_group;
    gles1_state *ff_state;  /* ES 1.x fixed-function state; null on ES 2.0+ */
    render_state render_states[GLES_DRAW_BUFFERS];
    cmar_queue *copy_queue; /* the context's queue of copy jobs */

    gles_blob_set_fn blob_set;
    gles_blob_get_fn blob_get;
    gles_blob_cache blob_cache;
    gles_blob_cache *blob_cache_interface; /* &blob_cache once both callbacks are set */
    cutils_dict programs; /* values start with a cutils_refcount; released at deletion */

    uint32_t reset_guilty;   /* atomic: 1 once this context caused a reset */
    uint32_t reset_snapshot; /* share group's reset counter at the last query */
    uint32_t lost;           /* non-zero once this context is marked lost */

    uint32_t capabilities;   /* GLES_CAP_* */
    uint32_t error_code;     /* recorded GL error minus 0x4FF; 0: none */
    uint32_t error_message;  /* message id of the recorded error */
    gles_debug_state debug_state;

    /* Attachment-access words, bits 4n to 4n+3 the colour of draw buffer
     * n, 16-23 stencil, 24 depth: what draws write, what they read, and
     * what they use. */
    uint32_t effective_writes;
    uint32_t attachment_reads;
    uint32_t attachment_usage;
    uint32_t stencil_write_masks[2]; /* front, back (set by the stencil setters) */
    gles_transfer_params pack;
    gles_transfer_params unpack;
    uint8_t upload_3d;       /* a 3D upload is in progress */
    float sample_coverage;
    uint32_t sample_mask;
    float line_width;           /* as requested */
    int32_t line_width_fixed;   /* the same in 16.16 fixed point */
    float line_width_effective; /* what lines are drawn with */

    /* Depth, stencil, culling, polygon offset (capability bits hold the
     * switches, the masks and the cull faces). */
    uint32_t depth_func;             /* 0 GL_NEVER to 7 GL_ALWAYS */
    uint32_t stencil_value_masks[2]; /* front, back, as given */
    uint8_t front_face_cw;
    uint8_t polygon_offset_units_set; /* to be applied at the next draw */
    uint16_t coverage_mask;          /* from glSampleCoverage */
    float polygon_offset_units;
    uint32_t draw_flags;             /* GLES_DRAW_FLAG_* */
    float min_sample_shading;
    GLenum hints[2];                 /* GL_GENERATE_MIPMAP_HINT, GL_FRAGMENT_SHADER_DERIVATIVE_HINT */
    uint32_t disjoint_counter;       /* as read at the last GL_GPU_DISJOINT_EXT query */
    gles_viewport_state viewport;
    gles_draw_surface draw_surface;

    /* The context's records of the draw state's fixed-function state. */
    cstate_render_block render_block;
    alignas(8) uint8_t rasterizer[12]; /* byte 0: flag byte */
    alignas(8) uint8_t pipeline[24];   /* byte 0: flag byte */

    cstate_draw_state draw_state;
    uint64_t four_index_address; /* the common context's indices 0, 1, 2, 3 */
    cstate_draw_state internal_draw_state;
    /* The slots the last internal job bound in that state (one bit each). */
    uint64_t internal_slots[(CSTATE_SYSVAL_SLOTS + 63) / 64];
    cframe_program_cache internal_programs; /* instances of the internal programs by kind */
    /* The uniforms the internal programs' jobs set, looked up by name once
     * per context: (kind, name) to the location entry, null for a name the
     * program does not have. The names are the jobs' own constants, told
     * apart by address. */
    struct gles_internal_uniform {
        const char *name;
        const struct link_location_entry *entry;
        uint32_t kind;
        uint32_t padding;
    } internal_uniforms[256];
    struct gles_mipmap_state *mipmap;       /* made by the first mipmap generation */

    gles_buffer_context_state buffers;
    gles_vertex_context_state vertex;
    gles_draw_request draw_request; /* the draw or dispatch being built */
    gles_fb_context_state fb;
    gles_sync_context_state sync;
    gles_texture_context_state textures;
    gles_sampler_context_state samplers;
    gles_program_context_state program;
    gles_renderbuffer_context_state renderbuffers;
    gles_query_context_state query;
    gles_xfb_context_state xfb;
};

/* ---- Context creation ---- */

/* A row of the context's step table: init returns 0 or an internal status;
 * the row runs when its mask has bit (1 << API kind). */
struct glesp_context_step {
    int (*init)(gles_context *ctx);
    void (*term)(gles_context *ctx);
    uint32_t api_mask;
};
#define GLES_CONTEXT_STEP_COUNT 16u
#define GLES_API_MASK_ES1 (1u << GLES_API_ES1)
#define GLES_API_MASK_ES2 (1u << GLES_API_ES2)
extern const glesp_context_step gles_context_steps[GLES_CONTEXT_STEP_COUNT];

struct glesp_share_step {
    int (*init)(gles_context *ctx, gles_share_group *group);
    void (*term)(gles_share_group *group);
};
extern const glesp_share_step gles_share_steps[GLES_SHARE_STEP_COUNT];

/* Test seams: the tables creation runs (default the two above) and the
 * OPENGLES row's steps; a count-down that makes the nth default-texture
 * template or instance creation fail (1 to 4 templates, 5 to 13 instances). */
extern const glesp_context_step *glesp_context_steps;
extern const glesp_share_step *glesp_share_steps;
extern const cctx_step *glesp_cctx_steps;
extern uint32_t glesp_cctx_step_count;
extern int glesp_default_texture_fail_at;

/* Step 0: the draw states, the render-state records and the initial state;
 * returns 0. */
int gles_context_init_state(gles_context *ctx);
void gles_context_term_state(gles_context *ctx);
/* A new share group for the context (reference 1): 0, or 2 or the failing
 * step's status with the group gone. */
int gles_share_group_new(gles_context *ctx);
/* The destroy callback of the group's count: the terms of the steps done,
 * in set-up order, then the record. */
void gles_share_group_destroy(cutils_refcount *ref);
int glesp_empty_step_init(gles_context *ctx);
void glesp_empty_step_term(gles_context *ctx);

/* ---- Copy jobs ----
 * CPU copies ordered with the GPU work on their resources: made with a
 * caller-chosen size (the caller's fields follow the header), given their
 * dependencies, filled, then submitted; run on a utility worker after the
 * dependencies, completing the job's user event with the copy's result. */
struct gles_copy_job;
typedef int (*gles_copy_fn)(gles_copy_job *job);
struct gles_copy_job {
    cmar_worker_slot *worker;
    cmar_dependency_list *dependencies;
    cmar_event *completion_event; /* from the enqueue; null until then */
    cmar_event *user_event;       /* retained by the job */
    gles_copy_fn copy;
    uint32_t value;
};

/* The context's copy queue (and the common context's copy executor on
 * first use): 0 or 2. */
int gles_copy_queue_init(gles_context *ctx);
/* Waits for the context's copy jobs, then releases the queue. */
void gles_copy_queue_term(gles_context *ctx);
/* A zero-filled job of `size` bytes (at least the header), or null. */
gles_copy_job *gles_copy_job_new(gles_context *ctx, size_t size, gles_copy_fn copy, uint32_t value);
/* Orders the job after the source's writers and the destination's readers
 * and writers, and records it on both; 0 or a status (the caller then
 * deletes the job). */
int gles_copy_job_add_dependencies(cdeps_tracker *src, cdeps_tracker *dst, gles_copy_job *job);
/* Enqueues and flushes the job; *submitted says whether it reached the
 * queue (if not, the caller deletes it). 0 or a status. */
int gles_copy_job_submit(gles_context *ctx, gles_copy_job *job, uint32_t *submitted);
/* Frees a job that never reached the queue. */
void gles_copy_job_delete(gles_copy_job *job);

/* Bits of the capability flag word: the common capabilities, and the
 * state bits the state code keeps beside them. */
#define GLES_CAP_CULL_FACE (1u << 0)
#define GLES_CAP_DEBUG_OUTPUT (1u << 1)
#define GLES_CAP_DEBUG_OUTPUT_SYNCHRONOUS (1u << 2)
#define GLES_CAP_DEPTH_TEST (1u << 3)
#define GLES_CAP_DITHER (1u << 4)
#define GLES_CAP_POLYGON_OFFSET_FILL (1u << 5)
#define GLES_CAP_SAMPLE_ALPHA_TO_COVERAGE (1u << 6)
#define GLES_CAP_SAMPLE_COVERAGE (1u << 7)
#define GLES_CAP_SCISSOR_TEST (1u << 8)
#define GLES_CAP_STENCIL_TEST (1u << 9)
#define GLES_CAP_ES1_MULTISAMPLE (1u << 11)  /* GL_MULTISAMPLE of an ES 1.x context */
#define GLES_CAP_ES1_ALPHA_TO_ONE (1u << 12) /* GL_SAMPLE_ALPHA_TO_ONE of an ES 1.x context */
#define GLES_CAP_PRIMITIVE_RESTART (1u << 13)
#define GLES_CAP_RASTERIZER_DISCARD (1u << 14)
#define GLES_CAP_PIXEL_LOCAL_STORAGE (1u << 15)
#define GLES_CAP_FETCH_PER_SAMPLE (1u << 16)
#define GLES_CAP_FETCH_FORCES_SAMPLE (1u << 17) /* per-sample shading forced by per-sample fetch */
#define GLES_CAP_SAMPLE_MASK (1u << 18)
#define GLES_CAP_BLEND_COHERENT (1u << 19)
#define GLES_CAP_PROGRAM_PER_SAMPLE (1u << 20) /* the program requires per-sample shading */
#define GLES_CAP_SAMPLE_SHADING (1u << 21)
#define GLES_CAP_PER_SAMPLE_IN_EFFECT (1u << 22)
#define GLES_CAP_MULTISAMPLED (1u << 23) /* the draw framebuffer is multisampled */
#define GLES_CAP_HAS_DEPTH (1u << 24)    /* the draw framebuffer has depth */
#define GLES_CAP_HAS_STENCIL (1u << 25)  /* the draw framebuffer has stencil */
#define GLES_CAP_DEPTH_WRITE (1u << 26)  /* the depth write mask */
#define GLES_CAP_CULL_FRONT (1u << 27)
#define GLES_CAP_CULL_BACK (1u << 28)
#define GLES_CAP_COVERAGE_INVERT (1u << 29)
#define GLES_CAP_LINES (1u << 30)        /* the raster state is set for lines */
#define GLES_CAP_POLYGONS (1u << 31)     /* ... for polygons */

/* Places in the raster record (the render-state block's descriptor). */
#define GLES_RASTER_UNITS 0x14u         /* float: polygon-offset units as applied */
#define GLES_RASTER_FACTOR 0x18u        /* float: polygon-offset factor */
#define GLES_RASTER_SAMPLE_MASK 0x20u   /* u16 */
#define GLES_RASTER_MULTISAMPLE 0x22u   /* bit 0 multisampled rasterization, bit 2 per-sample shading */
#define GLES_RASTER_DEPTH 0x23u         /* bits 0-2 compare function, bit 3 depth write */
#define GLES_RASTER_STENCIL_WRITE 0x24u /* front, then back write mask */
#define GLES_RASTER_ENABLES 0x26u       /* bit 0 stencil test, bit 1 alpha to coverage */
#define GLES_RASTER_OFFSET 0x27u        /* bits 4-5 polygon offset, bit 6 not multisampled */
#define GLES_RASTER_STENCIL 0x28u       /* u32 front stencil word, back at + 4 */

/* The capability-word bit of a switch both APIs have (0 for another cap;
 * GL_BLEND and GL_FRAMEBUFFER_SRGB_EXT live in the render states), and of
 * an ES 2.0+-only switch. Inline: every glEnable asks. */
static inline uint32_t gles_common_capability_bit(GLenum cap)
{
    switch (cap) {
    case GL_CULL_FACE: return GLES_CAP_CULL_FACE;
    case GL_DEBUG_OUTPUT: return GLES_CAP_DEBUG_OUTPUT;
    case GL_DEBUG_OUTPUT_SYNCHRONOUS: return GLES_CAP_DEBUG_OUTPUT_SYNCHRONOUS;
    case GL_DEPTH_TEST: return GLES_CAP_DEPTH_TEST;
    case GL_DITHER: return GLES_CAP_DITHER;
    case GL_POLYGON_OFFSET_FILL: return GLES_CAP_POLYGON_OFFSET_FILL;
    case GL_SAMPLE_ALPHA_TO_COVERAGE: return GLES_CAP_SAMPLE_ALPHA_TO_COVERAGE;
    case GL_SAMPLE_COVERAGE: return GLES_CAP_SAMPLE_COVERAGE;
    case GL_SCISSOR_TEST: return GLES_CAP_SCISSOR_TEST;
    case GL_STENCIL_TEST: return GLES_CAP_STENCIL_TEST;
    default: return 0;
    }
}

static inline uint32_t gles2_capability_bit(GLenum cap)
{
    switch (cap) {
    case GL_SAMPLE_SHADING: return GLES_CAP_SAMPLE_SHADING;
    case GL_RASTERIZER_DISCARD: return GLES_CAP_RASTERIZER_DISCARD;
    case GL_PRIMITIVE_RESTART_FIXED_INDEX: return GLES_CAP_PRIMITIVE_RESTART;
    case GL_SAMPLE_MASK: return GLES_CAP_SAMPLE_MASK;
    case GL_BLEND_ADVANCED_COHERENT_KHR: return GLES_CAP_BLEND_COHERENT;
    case GL_FETCH_PER_SAMPLE_QXR: return GLES_CAP_FETCH_PER_SAMPLE;
    case GL_SHADER_PIXEL_LOCAL_STORAGE_EXT: return GLES_CAP_PIXEL_LOCAL_STORAGE;
    default: return 0;
    }
}

/* Bits of the context's draw-flags word, read by the draw path. */
#define GLES_DRAW_FLAG_DISCARD (1u << 2)     /* rasterizer discard */
#define GLES_DRAW_FLAG_EMPTY_AREA (1u << 5)  /* the bound clip record is empty: draws end early */
#define GLES_DRAW_FLAG_PER_SAMPLE (1u << 7)  /* per-sample shading to be re-evaluated */

/* Activity bits of the draw flags, kept by the query and transform
 * feedback code. */
#define GLES_DRAW_FLAG_OCCLUSION_QUERY (1u << 0) /* an occlusion query is active */
#define GLES_DRAW_FLAG_XFB_ACTIVE (1u << 1)      /* transform feedback active and not paused */
#define GLES_DRAW_FLAG_WRITTEN_QUERY (1u << 3)   /* a written-primitives query is active */
#define GLES_DRAW_FLAG_GENERATED_QUERY (1u << 4) /* a generated-primitives query is active */
#define GLES_DRAW_FLAG_TIMER_QUERY (1u << 9)     /* frames take time-stamp samples */

/* Attachment bits of the attachment-access words. */
#define GLES_ACCESS_COLOR 0x0000FFFFu
#define GLES_ACCESS_STENCIL 0x00FF0000u
#define GLES_ACCESS_DEPTH 0x01000000u
#define GLES_ACCESS_DITHER 0x02000000u /* usage word: dithering on */

static inline void glesp_set_bits(uint32_t *word, uint32_t mask, uint32_t value)
{
    *word = (*word & ~mask) | (value & mask);
}

static inline void glesp_set_flag(uint32_t *word, uint32_t bit, int on)
{
    glesp_set_bits(word, bit, on ? bit : 0);
}

/* Little-endian fields of a hardware record. */
static inline uint16_t glesp_get16(const uint8_t *p, uint32_t offset)
{
    return (uint16_t)(p[offset] | p[offset + 1] << 8);
}

static inline void glesp_put16(uint8_t *p, uint32_t offset, uint32_t value)
{
    p[offset] = (uint8_t)value;
    p[offset + 1] = (uint8_t)(value >> 8);
}

static inline uint32_t glesp_get32(const uint8_t *p, uint32_t offset)
{
    return glesp_get16(p, offset) | (uint32_t)glesp_get16(p, offset + 2) << 16;
}

static inline void glesp_put32(uint8_t *p, uint32_t offset, uint32_t value)
{
    glesp_put16(p, offset, value);
    glesp_put16(p, offset + 2, value >> 16);
}

/* ---- State queries ----
 * Value types of the typed queries and of the fixed-point entries, the
 * row and column of the converter table. */
enum gles_value_type : uint32_t {
    GLES_VALUE_FLOAT = 0,
    GLES_VALUE_INT = 1,
    GLES_VALUE_INT_SCALED = 2,   /* 1.0 = 2147483647 */
    GLES_VALUE_UINT = 3,         /* also enums and names */
    GLES_VALUE_UINT_SCALED = 4,  /* 1.0 = 4294967295 */
    GLES_VALUE_BOOLEAN = 5,      /* one byte */
    GLES_VALUE_FIXED = 6,        /* 16.16 */
    GLES_VALUE_INT64 = 7,
    GLES_VALUE_INT64_SCALED = 8, /* 1.0 = 2147483647 */
    GLES_VALUE_UINT64 = 9,
    GLES_VALUE_UINT64_SCALED = 10, /* 1.0 = 4294967295 */
    GLES_VALUE_TYPES = 11
};

/* Element size of a value type. */
uint32_t gles_value_type_size(uint32_t type);
/* Converts `count` elements of `src_type` at `src` into `dst_type` at
 * `dst`. */
void gles_convert_values(void *dst, uint32_t dst_type, const void *src, uint32_t src_type, uint32_t count);
/* A 16.16 value as a float, the low bits of large magnitudes cut off. */
float gles_fixed_to_float(GLfixed value);

/* What one query row answers: up to 16 values of a source type. */
#define GLES_QUERY_MAX_VALUES 16u
struct gles_query_values {
    uint32_t type;         /* gles_value_type of the values */
    uint32_t count;
    uint8_t keep_integer;  /* enums and names: a fixed-point request gets the integer */
    uint8_t scaled;        /* integer requests read the floats as scaled integers */
    uint8_t padding[2];
    const void *data;      /* the values: `storage` unless a row answers a list */
    union {
        float f[GLES_QUERY_MAX_VALUES];
        int32_t i[GLES_QUERY_MAX_VALUES];
        uint32_t u[GLES_QUERY_MAX_VALUES];
        uint8_t b[GLES_QUERY_MAX_VALUES];
        uint64_t u64[GLES_QUERY_MAX_VALUES / 2];
    } storage;
};
/* Writes a row's values into `dst` as `type`. */
void gles_query_write(const gles_query_values *values, void *dst, uint32_t type);
/* The rows both APIs answer: 1 with the values written to `dst` as `type`,
 * 0 (nothing written) for a pname it does not know. */
int gles_state_get_common(gles_context *ctx, GLenum pname, void *dst, uint32_t type);
/* GL_VENDOR and GL_RENDERER; null for any other name. */
const char *gles_get_string_common(gles_context *ctx, GLenum name);

/* Error codes as recorded: the GL error minus 0x4FF. */
enum gles_error_code : uint32_t {
    GLES_NO_ERROR = 0,
    GLES_INVALID_ENUM = 1,
    GLES_INVALID_VALUE = 2,
    GLES_INVALID_OPERATION = 3,
    GLES_STACK_OVERFLOW = 4,
    GLES_STACK_UNDERFLOW = 5,
    GLES_OUT_OF_MEMORY = 6,
    GLES_INVALID_FRAMEBUFFER_OPERATION = 7,
    GLES_CONTEXT_LOST = 8,
};
#define GLES_ERROR_BASE 0x4FFu

/* Message ids the entry-point layer raises itself. */
#define GLES_MSG_CPU_MEMORY 1u
#define GLES_MSG_GPU_MEMORY 2u
#define GLES_MSG_EXECUTION_FAILED 3u
#define GLES_MSG_API_MISMATCH 58u
#define GLES_MSG_NOT_SUPPORTED 152u
#define GLES_MSG_CONTEXT_LOST 307u
#define GLES_MESSAGE_COUNT 312u
/* Longest text handed to debug output. */
#define GLES_MESSAGE_MAX_LENGTH 1024u

/* Records `code` with `message_id` unless an error is already recorded (the
 * first error since the last glGetError wins) and reports the message to
 * debug output in both cases. */
void gles_set_error(gles_context *ctx, uint32_t code, uint32_t message_id);

/* The size check of the image and storage commands: 1 when neither size
 * is negative, else 0 with GL_INVALID_VALUE recorded ("<width> is
 * negative" before "<height> is negative"). */
static inline int gles_check_size_args(gles_context *ctx, int32_t width, int32_t height)
{
    if (width < 0 || height < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, width < 0 ? 30u : 31u);
        return 0;
    }
    return 1;
}

/* Records GL_INVALID_OPERATION with "entrypoint is not supported" for an
 * operation that is not built, as gles_set_error does, and reports it to
 * debug output once, under the same id, naming `operation` as not
 * available. */
void gles_set_error_unavailable(gles_context *ctx, const char *operation);

/* The body of glGetError: the recorded GL error (GL_NO_ERROR when none),
 * which it clears. */
GLenum gles_get_error(gles_context *ctx);

/* Records the GL error for a non-zero internal status: 1 (GPU memory) and 2
 * (CPU memory) as GL_OUT_OF_MEMORY; 3 (execution failed) marks the context
 * lost and records GL_CONTEXT_LOST when it or its share group is lost;
 * anything else as GL_OUT_OF_MEMORY with "execution failed". */
void gles_set_error_from_result(gles_context *ctx, int result);

/* Read or overwrite the recorded pair without reporting anything (callers
 * save the pair around internal operations that may record their own). */
void gles_get_error_state(const gles_context *ctx, uint32_t *code, uint32_t *message_id);
void gles_set_error_state(gles_context *ctx, uint32_t code, uint32_t message_id);

/* The text of message `message_id` (0 to 311). */
const char *gles_get_error_message(uint32_t message_id);

/* Looks the message text up, bounds its length and passes it to debug
 * output. */
void glesp_report_error(gles_context *ctx, uint32_t message_id);

/* Records GL_INVALID_OPERATION "OpenGL ES API version mismatch"; a null
 * context does nothing. */
void glesp_wrong_api_error(gles_context *ctx);

/* Records GL_CONTEXT_LOST "The GLES context has been lost". */
void glesp_context_lost_error(gles_context *ctx);

/* The body of glGetGraphicsResetStatus and its aliases: GL_GUILTY_CONTEXT_RESET
 * once after this context caused a reset, GL_UNKNOWN_CONTEXT_RESET once after
 * another context of its share group did, GL_NO_ERROR otherwise. Works on
 * lost contexts. */
GLenum gles_get_graphics_reset_status(gles_context *ctx);

/* The GLES context current on the calling thread, or null. EGL's context
 * code provides it; until that exists, zuno_gles_entry_current.cpp stands
 * in with a pointer that tests set. */
gles_context *eglp_get_current_gles_context(void);

/* One row of the proc table. */
typedef void (*gles_proc)(void);
struct gles_proc_entry {
    const char *name;     /* the same string as the name table's */
    uint64_t name_length; /* without the terminating NUL */
    gles_proc function;
};

/* The proc table: one row per entry point in id order (row i has id i + 1). */
const gles_proc_entry *glesp_get_proc_table(void);
uint32_t glesp_get_proc_table_size(void);

/* Dispatch prologue checks. Each returns 1 when the call may go on and 0
 * after recording why it may not. */

/* A robust context that is lost, itself or through its share group. The
 * group's byte may be set by another thread; a stale read only delays the
 * report to a later call. */
static inline int glesp_is_lost(const gles_context *ctx)
{
    return ctx->robust_access &&
           (ctx->lost != 0 || __atomic_load_n(&ctx->share_group->lost, __ATOMIC_RELAXED) != 0);
}

static inline int glesp_enter_unchecked(gles_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 1;
}

static inline int glesp_enter_common(gles_context *ctx)
{
    if (__builtin_expect(glesp_is_lost(ctx), 0)) {
        glesp_context_lost_error(ctx);
        return 0;
    }
    return 1;
}

static inline int glesp_enter_es1(gles_context *ctx)
{
    if (__builtin_expect(ctx->api_kind == GLES_API_ES2, 0)) {
        glesp_wrong_api_error(ctx);
        return 0;
    }
    return 1;
}

static inline int glesp_enter_es2(gles_context *ctx)
{
    if (!glesp_enter_common(ctx))
        return 0;
    if (__builtin_expect(ctx->api_kind == GLES_API_ES1, 0)) {
        glesp_wrong_api_error(ctx);
        return 0;
    }
    return 1;
}

#endif
