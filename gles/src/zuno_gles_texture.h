/* Texture objects: the shared texture of a share group with its array of
 * images, each context's instance of it with the storage template the GPU
 * samples from, the per-context binding table and units, the image records
 * with their dependency trackers, image definition and the upload and copy
 * engine.
 *
 * Lock order: the texture namespace's mutex, then a texture's storage mutex
 * (its base mutex), then the copy-engine tracker table's mutex. The storage
 * mutex guards the shared record, its gles_image records and its version;
 * every specification command holds it from make-writable to end-write, so
 * one command is atomic for the other contexts of the share group. An
 * instance, its image instances and trackers belong to the context's thread.
 * The surface template of an image is shared by every context: taking the
 * shared state over copies references only. */
#ifndef ZUNO_GLES_TEXTURE_H
#define ZUNO_GLES_TEXTURE_H

#include <stddef.h>
#include <stdint.h>

#include "cframe/zuno_cframe.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "gles/src/zuno_gles_buffer.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_framebuffer.h"
#include "gles/src/zuno_gles_gl.h"
#include "gles/src/zuno_gles_names.h"
#include "gles/src/zuno_gles_ops_common.h"
#include "gles/src/zuno_gles_transfer.h"
#include "memory/zuno_cmem.h"
#include "surface/include/zuno_cobj_surface.h"

struct cframe_manager;
struct cmar_event;
struct gles_context;
struct gles_share_group;

/* Internal target indices: the row of the binding table, fixed per texture. */
enum gles_texture_target : uint32_t {
    GLES_TEXTURE_2D = 0,
    GLES_TEXTURE_CUBE = 1,
    GLES_TEXTURE_EXTERNAL = 2,
    GLES_TEXTURE_3D = 3,
    GLES_TEXTURE_2D_ARRAY = 4,
    GLES_TEXTURE_2D_MS = 5,
    GLES_TEXTURE_2D_MS_ARRAY = 6,
    GLES_TEXTURE_CUBE_ARRAY = 7,
    GLES_TEXTURE_BUFFER = 8,
    GLES_TEXTURE_TARGETS = 9,
};

#define GLES_TEXTURE_UNITS 96u
#define GLES_TEXTURE_UNITS_ES1 8u
#define GLES_TEXTURE_DEFAULT_ENTRY GLES_TEXTURE_UNITS /* entry 96 of a binding row */
#define GLES_IMAGE_UNITS 8u

/* Target classes of gles_texture_target_lookup's mask. */
enum : uint32_t {
    GLES_TEXTURE_CLASS_SPECIFY = 0x01,
    GLES_TEXTURE_CLASS_2D = 0x02,
    GLES_TEXTURE_CLASS_LAYERED = 0x04,
    GLES_TEXTURE_CLASS_EXTERNAL = 0x08,
    GLES_TEXTURE_CLASS_SINGLE = 0x10,
    GLES_TEXTURE_CLASS_MULTISAMPLE = 0x20,
    GLES_TEXTURE_CLASS_BUFFER = 0x40,
    GLES_TEXTURE_MASK_BIND = 0xFE,
    GLES_TEXTURE_MASK_IMAGE_2D = 0x13,
    GLES_TEXTURE_MASK_IMAGE_3D = 0x14,
};

/* Flag bits of a texture (shared flags word and the instance's copy). Bits
 * 0..2 of an instance's word are its own. */
enum : uint32_t {
    GLES_TEXTURE_COMPLETENESS = 0x3u, /* 0 unknown, 1 incomplete, 2 base only, 3 mipmap complete */
    GLES_TEXTURE_FILTERABLE = 0x4u,
    GLES_TEXTURE_LINEAR = 0x8u,
    GLES_TEXTURE_COMPARE = 0x10u,
    GLES_TEXTURE_MIPMAP_FILTER = 0x20u,
    GLES_TEXTURE_AUTO_MIPMAP = 0x40u,
    GLES_TEXTURE_EGL_IMAGE = 0x80u,
    GLES_TEXTURE_EGL_SURFACE = 0x100u,
    GLES_TEXTURE_IMMUTABLE = 0x200u,
    GLES_TEXTURE_PLAIN = 0x400u,
    GLES_TEXTURE_EGL_CROP = 0x800u,
    GLES_TEXTURE_STENCIL_MODE = 0x1000u,
    GLES_TEXTURE_FIXED_LOCATIONS = 0x2000u,
    GLES_TEXTURE_PROTECTED = 0x4000u,
    GLES_TEXTURE_EGL_SUPPLIED = 0x20000u,
    GLES_TEXTURE_SHADER_WRITABLE = 0x40000u,
};

enum : uint32_t {
    GLES_COMPLETENESS_UNKNOWN = 0,
    GLES_INCOMPLETE = 1,
    GLES_COMPLETE_BASE = 2,
    GLES_COMPLETE_MIPMAP = 3,
};

/* Surface creation flags of image templates: plain, and plain made for
 * shader writes. */
#define GLES_IMAGE_TEMPLATE_FLAGS 0x100Fu
#define GLES_IMAGE_TEMPLATE_FLAGS_WRITABLE 0x180Fu
#define GLES_IMAGE_USAGE 93u
#define GLES_IMAGE_USAGE_STENCIL 29u

/* Upload source kinds. */
enum gles_source_kind : uint32_t {
    GLES_SOURCE_SURFACE = 0, /* a gles_copy_source */
    GLES_SOURCE_BUFFER = 1,  /* a gles_unpack_source: the bound pixel-unpack buffer */
    GLES_SOURCE_CLIENT = 2,  /* the application's pointer */
    /* No contents: the caller writes the image on the GPU and updates its
     * storage slot once the write has chosen the instance it writes (a
     * generated level), so the definition leaves the slot alone. */
    GLES_SOURCE_GENERATED = 3,
};

/* A range of the bound pixel-unpack buffer as an upload source. */
struct gles_unpack_source {
    cobj_surface_instance *storage; /* the buffer's storage (no reference) */
    uint64_t offset;                /* given by the application */
};

/* A region of another surface as a copy source (a view's shape). */
struct gles_copy_source {
    cobj_surface_instance *instance; /* the caller holds a reference */
    int32_t x, y;
    uint32_t layer; /* slice of a 3D instance */
    uint32_t width, height, depth;
};

/* One image of a texture as the share group knows it: one level of one face
 * of one layer. Guarded by the texture's storage mutex. */
struct gles_image {
    cobj_surface_template *tmpl;     /* one reference; null without storage */
    cobj_surface_template *alt_tmpl; /* the stencil half of a two-surface depth/stencil */
    uint32_t format;                 /* gles_format_index */
    uint32_t type_word;              /* external rows: the type word given with the format */
    cobj_pixel_format pixel_format;
    uint32_t width;
    uint16_t height;
    uint16_t depth;
    int16_t samples;
    uint8_t padding[6];
    cmar_event *last_job; /* the deferred GPU or CPU job that last wrote it, one reference */
};

/* A context's record of one image. `fb` is what the framebuffer code reads
 * of it (template, tracker, sizes, format, the list of attachments). */
struct gles_image_instance {
    gles_fb_image fb;
    cdeps_tracker *stencil_tracker_record; /* the second tracker, from the context heap on demand */
    gles_context *ctx;
    /* The last mipmap generation's view of this level as a one-level
     * texture (one reference; its slot holds the level's instance then).
     * Kept while that instance stays current, so that repeated generations
     * build no template or descriptors for it. */
    cobj_surface_template *mipmap_view;
    uint32_t write_stamp;   /* the context's frame serial at the last write */
    uint8_t shared_tracker; /* fb.tracker is the exported template's shared one */
    uint8_t padding[3];
    cdeps_tracker own_tracker;
};

/* The shared texture (from the share group's texture pool). Everything below
 * the base is guarded by base.mutex; base.flags carries the texture flags. */
struct gles_texture {
    gles_shared_object base;
    uint32_t external_layout;
    uint8_t levels;
    uint8_t faces;
    uint16_t layers;
    gles_image **images; /* layers x levels x faces */
    uint32_t swizzle[4];
    int32_t base_level;
    int32_t max_level;
    uint32_t target;
    int32_t crop[4];
    uint32_t egl_crop[4];
    uint32_t constant_one;
    uint32_t crop_extras[2];
    gles_share_group *share_group;
    uint32_t border_color[4];
    uint32_t astc_precision;
    float min_lod;
    float max_lod;
    float max_anisotropy;
    uint8_t sampler[32]; /* the sampling state: filters, wraps, LOD clamp, compare function, anisotropy */
    uint8_t srgb_skip;   /* GL_SKIP_DECODE_EXT */
    uint8_t immutable_levels; /* the level count of immutable storage; the image array may hold more */
    uint8_t buffer_range;     /* buffer textures: the range form set offset and size */
    uint8_t padding;
    /* Buffer textures: the buffer (one reference), the range asked for, the
     * bytes the image shows, and the storage and offset image 0's window
     * was made over (identity only; the window keeps the storage alive). */
    gles_buffer *buffer;
    uint64_t buffer_offset;
    uint64_t buffer_size;
    uint64_t buffer_used;
    cobj_surface_instance *buffer_storage;
    uint64_t buffer_window_offset;
};

/* One context's instance of a texture (from the context's pool). */
struct gles_texture_instance {
    gles_object_instance base;
    uint32_t target;
    uint32_t flags;
    cobj_surface_template *storage;       /* mipmapped template over the images from the base level */
    cobj_surface_instance *descriptor;    /* plain sampling, one reference */
    cobj_surface_instance *descriptor_mip; /* mipmapped sampling, one reference */
    int32_t parameters_changed;
    uint8_t levels;
    uint8_t faces;
    uint16_t layers;
    int32_t base_level;
    int32_t max_level;
    gles_image_instance **images;
    cdeps_tracker **level_trackers; /* layered targets: one per level, parents of the images' trackers */
    /* Layered image units: per level, the view over the level's layers as
     * one GPU range (one reference each), made on first use; the array
     * has `layered_view_levels` entries. */
    cobj_surface_layered_view **layered_views;
    uint32_t layered_view_levels;
    uint32_t bound_units[3];
    uint32_t swizzle[4];
    uint32_t border_color[4];
    int32_t crop[4];
    uint32_t astc_precision;
    float min_lod;
    float max_lod;
    float max_anisotropy;
    cstate_sampler_record sampler;      /* this context's copy of the sampling state; `compare` is the sRGB skip */
    cstate_texture_record *records[2];  /* descriptor and descriptor_mip as the draw state takes them */
    cdeps_tracker tracker; /* root of this context's tracker tree of the texture */
};

static inline gles_texture *gles_texture_of(const gles_texture_instance *instance)
{
    return reinterpret_cast<gles_texture *>(instance->base.object);
}

/* Pool element sizes the records must stay within. */
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(gles_texture_instance) <= 1344, "texture instance pool element");
static_assert(sizeof(gles_image_instance) <= 1176, "image instance pool element");
#endif

/* An image unit's binding (defaults: none, level 0, not layered, layer 0,
 * GL_READ_ONLY, GL_R32UI). */
struct gles_image_unit {
    gles_texture_instance *texture;
    int32_t level;
    uint8_t layered;
    uint8_t padding[3];
    int32_t layer;
    uint32_t access;
    uint32_t format;
};

/* The context's image-descriptor block: the attribute record and the two
 * 16-byte buffer entries of every unit a draw uses, in one allocation as
 * the draw state reads it. */
struct gles_image_block {
    cstate_vertex_input input;
    uint8_t entries[2 * GLES_IMAGE_UNITS][16];
};

/* A unit resolved for its descriptor: the surface (no reference taken),
 * the level's layered view when the unit sees layers that live in
 * separate surfaces (null otherwise), the layer argument (COBJ_ALL_LAYERS
 * for a whole level), the view format, the attribute entry and the first
 * buffer entry. */
struct gles_image_unit_resolved {
    cobj_surface_instance *surface;
    const cobj_layered_view *layers;
    uint32_t layer;
    cobj_pixel_format format;
    uint32_t attribute;
    uint32_t entry;
};

/* What a draw learns of a buffer texture behind an image unit (entry u
 * for unit u). */
struct gles_image_buffer_entry {
    gles_texture_instance *texture;
    cobj_surface_instance *storage;
};

/* The context's copy engine: a private frame manager for surface copies on
 * the GPU. Reference counted. */
struct gles_copy_engine {
    cutils_refcount ref;
    gles_context *ctx;
    cctx_context *cctx;
    pthread_mutex_t mutex;
    cframe_manager *manager;
};

/* A tracker shared by the images of one context that use an exported
 * template. */
struct gles_shared_tracker {
    cdeps_tracker tracker;
    uint32_t uses;
};

/* One sampler of a draw's program: the unit it reads, the target index and
 * the jobs that read it (bit 0 the fragment job, bit 1 the vertex job). */
struct gles_texture_sampler_entry {
    uint16_t unit;
    uint8_t target;
    uint8_t stages;
};
static_assert(sizeof(gles_texture_sampler_entry) == 4, "sampler entry");

/* What a draw's program samples, and which tessellation stages it has. */
struct gles_texture_samplers {
    const gles_texture_sampler_entry *entries;
    uint32_t count;
    uint8_t tess_control;
    uint8_t tess_evaluation;
    uint8_t padding[2];
};

/* The last draw's preparation, replayed by the next draw with the same
 * samplers while the generation has not moved. */
#define GLES_TEXTURE_DRAW_CACHE_ENTRIES 32u
#define GLES_TEXTURE_DRAW_CACHE_READS 64u
struct gles_texture_draw_cache {
    uint32_t valid;
    uint32_t generation;
    uint32_t count;
    uint32_t read_count;
    uint32_t flags; /* the draw request flags it set */
    uint32_t padding;
    gles_texture_sampler_entry entries[GLES_TEXTURE_DRAW_CACHE_ENTRIES];
    gles_resource_entry reads[GLES_TEXTURE_DRAW_CACHE_READS];
};

/* The texture state of a context. */
struct gles_texture_context_state {
    uint8_t unit_count;
    uint8_t active_unit;
    uint8_t egl_release_pending; /* EGL learns at end-write that pending_egl_release's binding ended */
    uint8_t padding;
    uint32_t pending_egl_release; /* a texture name whose EGL surface binding ends at end-write */
    uint32_t binding_target;      /* of the bind that may create a texture */
    gles_texture_instance *bindings[GLES_TEXTURE_TARGETS][GLES_TEXTURE_UNITS + 1];
    gles_image_unit image_units[GLES_IMAGE_UNITS];
    gles_image_block image_block;
    gles_object_cache cache;
    cmem_pool instance_pool;
    cmem_pool image_pool;
    uint8_t pools_ready;
    uint8_t engine_ready;
    uint8_t padding2[2];
    cframe_manager *frame_manager;
    cstate_texture_record *dummy_records[GLES_TEXTURE_TARGETS]; /* the targets' dummies, made on first use */
    /* Moves on with every change a unit's descriptor choice or a draw's
     * reads depend on: bindings, hand-overs, descriptors, selector flags. */
    uint32_t generation;
    uint32_t padding3;
    gles_texture_draw_cache draw_cache;
    /* The copy engine and the table of shared trackers. */
    gles_copy_engine *engine;
    cmem_pool engine_pool;
    pthread_mutex_t tracker_mutex;
    cutils_ptrdict trackers; /* template -> gles_shared_tracker */
};

/* The texture state of a share group. */
struct gles_texture_share_state {
    gles_object_namespace names;
    cmem_pool texture_pool;
    cmem_pool image_pool;
    cmem_heap heap; /* image arrays */
};

/* ---- Targets and lookup ---- */

/* 1 with *index (and *face, 0..5 for a face enum) when `target` is
 * accepted under `mask`; 0 otherwise (the caller records 53). */
int gles_texture_target_lookup(gles_context *ctx, uint32_t mask, GLenum target, int32_t *index, uint32_t *face);
/* The instance bound to the target at the active unit (no new reference). */
gles_texture_instance *gles_texture_bound(gles_context *ctx, uint32_t target);
/* Stores `instance` (its reference taken over) at a unit. */
void gles_texture_bind_unit(gles_context *ctx, uint32_t target, uint32_t unit, gles_texture_instance *instance);
/* glActiveTexture's core: 1 when the active unit changed. */
int gles_texture_select_unit(gles_context *ctx, GLenum unit);
GLuint gles_texture_get_binding_name(gles_context *ctx, uint32_t target);

/* ---- Records ---- */

gles_texture *gles_texture_create(gles_context *ctx, uint32_t target, uint32_t name);
int gles_texture_grow(gles_texture *texture, uint32_t level, uint32_t layer);
gles_image *gles_texture_image_create(gles_texture *texture, uint32_t index);
void gles_texture_set_image_job(gles_texture *texture, uint32_t index, cmar_event *job);
gles_texture_instance *gles_texture_instance_create(gles_context *ctx, gles_texture *texture);
gles_image_instance *gles_texture_instance_image_create(gles_texture_instance *instance, uint32_t index);
/* Takes the shared state over (storage mutex held): 1, or 0 (version kept). */
int gles_texture_instance_sync(gles_texture_instance *instance);
/* 1 when current or brought up to date; two loads when nothing changed. */
int gles_texture_instance_validate(gles_texture_instance *instance);
uint32_t gles_texture_image_refresh(gles_image_instance *image, gles_image *shared);
/* (level, face, layer) of an image index. */
void gles_texture_index_split(const gles_texture_instance *instance, uint32_t index, uint32_t *level, uint32_t *face,
                              uint32_t *layer);
uint32_t gles_texture_image_index(const gles_texture_instance *instance, uint32_t level, uint32_t face,
                                  uint32_t layer);
uint32_t gles_texture_count_layers(gles_texture_instance *instance, uint32_t first, uint32_t last);

/* ---- Write protocol (0 returns with the storage mutex held) ---- */

int gles_texture_make_writable(gles_texture_instance *instance, uint32_t level, uint32_t layer);
int gles_texture_make_writable_base(gles_texture_instance *instance);
void gles_texture_end_write(gles_texture_instance *instance, uint32_t changed);
void gles_texture_result_to_error(gles_context *ctx, int result);

/* ---- Storage and descriptors ---- */

int gles_texture_storage_update_slot(gles_texture_instance *instance, uint32_t index);
void gles_texture_storage_publish_slot(gles_texture_instance *instance, uint32_t index);
uint32_t gles_texture_check_completeness(gles_texture_instance *instance);
/* Builds both descriptors (the target's dummy while incomplete). 0 or 2. */
int gles_texture_build_descriptors(gles_texture_instance *instance);
/* Releases both descriptors and every layered view; with reset the
 * completeness is to be found again. */
void gles_texture_drop_descriptors(gles_texture_instance *instance, int reset);
void gles_texture_release_layered_views(gles_texture_instance *instance);
/* A surface's descriptor words as a draw-state texture record (one
 * reference, which keeps the surface), or null without memory. */
cstate_texture_record *gles_texture_record_new(gles_context *ctx, cobj_surface_instance *surface);
void gles_texture_record_release(cstate_texture_record *record);
/* The surface a texture record describes (no new reference). */
cobj_surface_instance *gles_texture_record_surface(const cstate_texture_record *record);
void gles_texture_mark_small(gles_texture_instance *instance, uint32_t index, uint32_t width, uint32_t height,
                             uint32_t depth);
/* Moves a texture whose stored images are all in the compressed
 * framebuffer layout into plain `layout` with template `flags`: 0 when
 * there is nothing to move (every texture while that layout is off), 3
 * otherwise. */
int gles_texture_convert_layout(gles_texture_instance *instance, uint32_t layout, uint32_t flags);
int gles_texture_prepare_level_rewrite(gles_texture_instance *instance, uint32_t index);
void gles_texture_unbind_everywhere(gles_object_instance *instance, gles_context *ctx);

/* The image instance a framebuffer attachment of (level, face, layer)
 * shows, made as an empty image when missing: 0 with *out (null for an
 * immutable texture without it), or an internal result. */
int gles_texture_get_image_for_attachment(gles_image_instance **out, gles_texture_instance *instance,
                                          uint32_t level, uint32_t face, uint32_t layer);
/* Whether the current draw framebuffer shows the instance at `level` (the
 * clamped base level when negative) or, with `any_level`, at any level in
 * its sampled range: the feedback test of draws. 0 for incomplete textures. */
int gles_texture_is_attached_to_draw_fb(gles_context *ctx, gles_texture_instance *instance, int any_level,
                                        int32_t level);
/* What framebuffer attachments of a texture of `target` call (the object
 * is the context's gles_texture_instance). */
const gles_fb_object_ops *gles_texture_fb_ops(uint32_t target);

/* The switch of the compressed framebuffer layout for new images: off until
 * the copy engine can convert on the GPU (the CPU can neither read nor
 * write that layout, so uploads into it would be lost). */
extern int glesp_texture_cfb_layout_enabled;
/* Test seam: a count-down that makes the nth step of a context's texture
 * set-up fail (1, 2 the pools, 3 to 11 the default textures, 12 the
 * texture frame manager). */
extern uint32_t glesp_texture_init_fail_at;
/* Test seam: the layout of every new image (0 chooses by the rules). */
extern uint32_t glesp_texture_layout_override;

/* ---- Parameters and descriptor selection ---- */

/* The target check of glTexParameter*: 1 with the target index, or 0
 * after recording the error of a target, pname or value it refuses. */
int gles_tex_parameter_target(gles_context *ctx, GLenum target, GLenum pname, GLint value, uint32_t *out);
/* glGetTexParameteriv's core: 1 with the values (four for the border
 * colour and the crop rectangle), or 0 after recording the error. */
int gles_texture_get_parameter_int(gles_context *ctx, GLenum target, GLenum pname, GLint out[4]);
/* The four forms a border colour is given in: floats (fv), scaled
 * integers (iv: 2147483647 is 1.0), and the raw words of the pure-integer
 * forms (Iiv, Iuiv). */
enum gles_border_form : uint32_t {
    GLES_BORDER_FLOAT = 0,
    GLES_BORDER_INT = 1,
    GLES_BORDER_INT_RAW = 2,
    GLES_BORDER_UINT = 3,
};
/* Where the hardware sampler descriptor keeps the border colour: four
 * words, float bits or raw integers, red first. */
#define GLES_SAMPLER_BORDER_OFFSET 16u
/* Border-colour stores shared by textures and sampler objects: each
 * component that differs from the shared copy is stored in the instance
 * copy, the shared copy, the mapped sampler-state record and the shared
 * sampler-state record (descriptor bytes). The copies keep the words as
 * given; the records get what the hardware samples with (floats for the
 * float and scaled-integer forms, raw words otherwise). 1 when any
 * component changed; float components compare as floats (a NaN always
 * changes). */
int gles_border_color_set_float(uint32_t instance_copy[4], uint32_t shared_copy[4], uint8_t *mapped_record,
                                uint8_t *shared_record, const float values[4]);
int gles_border_color_set_int(uint32_t instance_copy[4], uint32_t shared_copy[4], uint8_t *mapped_record,
                              uint8_t *shared_record, const int32_t values[4]);
int gles_border_color_set_uint(uint32_t instance_copy[4], uint32_t shared_copy[4], uint8_t *mapped_record,
                               uint8_t *shared_record, const uint32_t values[4]);
int gles_border_color_set_int_raw(uint32_t instance_copy[4], uint32_t shared_copy[4], uint8_t *mapped_record,
                                  uint8_t *shared_record, const int32_t values[4]);
/* The store of `form` over four values of that form. */
int gles_border_color_set(gles_border_form form, uint32_t instance_copy[4], uint32_t shared_copy[4],
                          uint8_t *mapped_record, uint8_t *shared_record, const void *values);
/* What internal shaders read of a texture's size: width, height and depth
 * or layers, each minus one, a zero, then the LOD range the sampling
 * state clamps to (0 and 1/256 without mipmap filtering). */
struct gles_texture_size_info {
    uint16_t size[4];
    float min_lod;
    float max_lod;
};
static_assert(sizeof(gles_texture_size_info) == 16, "size information internal shaders read");
void gles_texture_get_size_info(gles_texture_instance *instance, gles_texture_size_info *out);
/* The sampler-state record of the texture bound to `target` (an index) at
 * `unit`, or null when the unit holds none. */
cstate_sampler_record *gles_texture_get_sampler_state(gles_context *ctx, uint32_t target, uint32_t unit);
/* glTexParameter*v's border colour of the texture bound to `target` in
 * the given form; refusals are recorded. */
void gles_texture_set_border(gles_context *ctx, GLenum target, gles_border_form form, const void *values);
/* Per-pname setters (storage mutex held): 1 when something changed, 0
 * otherwise (a refused value records its error). */
int gles_texture_set_generate_mipmap(gles_context *ctx, gles_texture_instance *instance, GLint value);
int gles_texture_set_base_level(gles_context *ctx, gles_texture_instance *instance, GLint value);
int gles_texture_set_max_level(gles_context *ctx, gles_texture_instance *instance, GLint value);
int gles_texture_set_astc_decode_precision(gles_context *ctx, gles_texture_instance *instance, GLint value);
int gles_texture_set_swizzle(gles_context *ctx, gles_texture_instance *instance, uint32_t component, GLint value);
int gles_texture_set_depth_stencil_mode(gles_context *ctx, gles_texture_instance *instance, GLint value);
GLenum gles_texture_get_swizzle(const gles_texture_instance *instance, uint32_t component);
GLenum gles_texture_get_depth_stencil_mode(const gles_texture_instance *instance);
uint32_t gles_texture_swizzle_index(GLenum pname);
/* Whether the base image's format has depth bits. */
int gles_texture_base_has_depth(const gles_texture_instance *instance);
/* The format flags (GLES_FORMAT_FLAG_*) of the base image; 0 without one. */
uint32_t gles_texture_base_format_flags(const gles_texture_instance *instance);
/* The descriptor `unit` samples the instance through: plain, mipmapped
 * (*mipmapped) or the target's dummy; *own_state says whether the
 * texture's sampling state applies (no sampler object bound). Null without
 * descriptors (built first with `build`, null then only without memory). */
cstate_texture_record *gles_texture_select_descriptor(gles_texture_instance *instance, int build, uint32_t unit,
                                                      int *mipmapped, int *own_state);
/* Something a unit's descriptor choice or a draw's reads depend on
 * changed: the next draw prepares its textures in full. */
void gles_texture_selection_changed(gles_context *ctx);
/* Hands the draw state's slot of (target, unit) what the unit samples. */
void gles_texture_hand_over_unit(gles_context *ctx, uint32_t target, uint32_t unit);
/* Chooses again at every unit holding the instance (nothing while it has
 * no descriptors). */
void gles_texture_reselect_units(gles_texture_instance *instance);
/* Chooses again for all nine targets at one unit. */
void gles_texture_reselect_unit(gles_context *ctx, uint32_t unit);

/* ---- Image units ---- */

/* Stores a unit, releasing the previous texture; `texture` (its reference
 * taken over) null resets the unit to its unbound values. */
void gles_image_unit_set(gles_context *ctx, uint32_t unit, int32_t level, uint8_t layered, int32_t layer,
                         uint32_t access, uint32_t format, gles_texture_instance *texture);
/* Writes a unit's image descriptor and attribute entry into the block. */
void glesp_texture_descriptor_write(gles_context *ctx, const gles_image_unit_resolved *unit);
/* Marks an attribute entry of the block unused. */
void glesp_texture_descriptor_write_null(gles_context *ctx, uint32_t attribute_index);
/* Whether the compute frame holds work not yet flushed. */
int glesp_compute_has_work(gles_context *ctx);
/* 1 when a unit that writes the image may write its current instance
 * (flushing the draw framebuffer for a large image an earlier frame still
 * reads), 0 when the caller must take a write instance. */
int glesp_image_unit_write_in_place(gles_context *ctx, gles_image_instance *image, cdeps_tracker *tracker,
                                    int must_copy);
/* The image-size record of a unit as shaders read it: width, height and,
 * for a layered binding, the layer count (a 3D level's depth) each minus
 * one, then 0; all 0 without a texture or its bound level. */
void gles_image_unit_size(const gles_context *ctx, uint32_t unit, int32_t size[4]);
/* The draw-time set-up of the units in `mask` (bit u: the program uses
 * unit u): descriptors in the block, written images made safe to write,
 * reads and writes in the request, the block handed to the draw state. 1,
 * or 0 after recording the error (nothing handed over). */
int gles_image_units_prepare(gles_context *ctx, gles_draw_request *request, int compute, uint32_t mask,
                             gles_image_buffer_entry *buffers);
/* Every image of the texture in the shader-writable form (0 when it
 * already is), the contents kept: 0 or an internal result. */
int gles_texture_make_shader_writable(gles_texture_instance *instance, int keep);

/* ---- Buffer textures ---- */

/* Makes image 0 the window of `buffer` (the texture's buffer) for the
 * range, capped at the texel limit; storage mutex held. 1, or 0 after
 * recording GL_OUT_OF_MEMORY. *changed is set when anything changed. */
int gles_texture_set_buffer(gles_texture_instance *instance, gles_texture *texture, gles_buffer_instance *buffer,
                            gles_format_index row, uint64_t offset, uint64_t size, uint32_t *changed);
/* Re-derives image 0 for `shared` (whose instance is `buffer`): 0 when the
 * texture's buffer is no longer `shared`; else 1 with *status (0 after a
 * recorded error) and the offset. */
int gles_texture_refresh_buffer(gles_context *ctx, gles_texture_instance *instance, gles_buffer_instance *buffer,
                                gles_buffer *shared, uint64_t *offset, int *status);
/* Brings a buffer texture's image up to date with its buffer's current
 * storage: 1 (with the buffer instance, one reference, in *out when
 * asked and the texture has a buffer), or 0 after recording the error. */
int gles_texture_resolve_buffer(gles_context *ctx, gles_texture_instance *instance, gles_buffer_instance **out);
/* The same for a draw that writes the buffer through an image unit: the
 * write is tracked in `writer` (with the stage `selector`) before the
 * image follows the storage, which the write may renew. */
int gles_texture_resolve_buffer_for_write(gles_context *ctx, gles_texture_instance *instance,
                                          gles_draw_request *writer, uint32_t selector, gles_buffer_instance **out);
/* GL_TEXTURE_BUFFER_DATA_STORE_BINDING, _OFFSET and _SIZE of a level query. */
int gles_texture_buffer_query(gles_context *ctx, gles_texture_instance *instance, GLenum pname, GLint *out);

/* ---- Draw-time preparation and unit queries ---- */

/* Chooses the descriptor of every texture the draw samples, hands it to
 * the draw state and adds the texture to the draw's read list: 1, or 0
 * after recording the error (the draw is then dropped). */
int gles_textures_prepare_draw(gles_context *ctx, gles_draw_request *request, int compute);
int gles_textures_prepare_samplers(gles_context *ctx, gles_draw_request *request, int compute,
                                   const gles_texture_samplers *samplers);
/* 1, or 0 after recording 284 (control without evaluation) or 283. */
int gles_textures_check_tessellation(gles_context *ctx, int has_control, int has_evaluation);
/* The units of `mask` whose texture of `target` is complete for its
 * minification filter. */
void gles_texture_units_collect_mask(gles_context *ctx, uint32_t target, const uint32_t mask[3], uint32_t out[3]);
/* The eight texture coordinates of the crop rectangle of the texture at
 * (target, unit) over its first image (all 0 without one); the crop x. */
int32_t gles_texture_get_crop_coords(gles_context *ctx, uint32_t target, uint32_t unit, float out[8]);
/* The YUV sampling kind of the external texture at a unit: 0 none, 1
 * BT.601 narrow, 2 BT.601 full, 3 BT.709 narrow, 4 BT.709 full range. */
uint32_t gles_texture_unit_yuv_kind(gles_context *ctx, uint32_t target, uint32_t unit);
/* Four half floats converting YUV of sampling kind `kind` (0: none) to
 * output channel `channel`: the coefficients of (Y, Cb, Cr, 1) for R, G
 * and B (alpha: 0, 0, 0, 1; kind 0: the unit row of the channel); with
 * `packed`, channel 0 gives the luma scale and the factors of R from Cr
 * and G from Cb and Cr, channel 1 the factor of B from Cb and the R, G, B
 * offsets. Returns the last value. */
uint16_t gles_yuv_conversion_row(uint32_t kind, uint32_t channel, int packed, uint16_t out[4]);
/* The context's instance of a named texture (created when missing) with a
 * new reference, or null. */
gles_texture_instance *gles_texture_get_instance(gles_context *ctx, GLuint name);

/* ---- Images supplied by EGL ---- */

/* Makes `count` layers of `level` the given surfaces (kind 0: a pbuffer
 * bound with eglBindTexImage, kind 1: an EGLImage); the other images lose
 * their storage. 0 or an internal result (2 without memory). */
int gles_texture_set_external_images(gles_texture_instance *instance, uint32_t level, uint32_t count,
                                     cobj_surface_template *const *templates, gles_format_index row,
                                     cobj_pixel_format pixel_format, uint32_t kind, const int32_t *crop,
                                     uint32_t extra1, uint32_t extra2);
/* Gives the images an EGLImage supplies (or that one was made from) private
 * copies (storage mutex held): mode 0 all, 1 all but image `index`, 2 only
 * that one; an image left out loses its storage. *changed when anything
 * changed; 0, 3 for targets other than 2D and cube maps, or the first
 * wait's or copy's result. */
int gles_texture_detach_external_images(gles_texture_instance *instance, uint32_t *changed, uint32_t mode,
                                        uint32_t index);
/* The width and height of the storage's crop rectangle (an EGL image's,
 * taken over at the instance's sync); 0 x 0 without one. */
void gles_texture_get_crop_size(gles_texture_instance *instance, uint32_t *width, uint32_t *height);
/* Ends the surface binding of one image (storage mutex held). */
void gles_texture_end_surface_binding(gles_texture_instance *instance, uint32_t index);
/* Ends the binding of the first EGL-supplied image and leaves the
 * texture's name for EGL, which learns of it at the end of the write. */
void gles_texture_release_egl_binding(gles_texture_instance *instance);
/* eglBindTexImage's GLES side: 0 with the texture's name, 3 for a level,
 * size or format that does not fit (nothing changed), 2 without memory. */
int gles_egl_bind_tex_image_gles(gles_context *ctx, cobj_surface_template *tmpl, cdeps_tracker *tracker,
                                 int32_t level, int32_t mipmap, uint32_t *name);
/* eglReleaseTexImage's: 0, 3 when the texture no longer holds the image,
 * or the wait's result. */
int gles_egl_release_tex_image_gles(gles_context *ctx, uint32_t name, uint32_t index);

/* ---- Image records and trackers ---- */

int gles_image_set_template(gles_image *image, cobj_surface_template *tmpl);
int gles_image_set_alt_template(gles_image *image, cobj_surface_template *tmpl);
void gles_image_set_last_job(gles_image *image, cmar_event *job);
void gles_image_release(gles_image *image);
int gles_image_instance_init(gles_context *ctx, gles_image_instance *image);
void gles_image_instance_term(gles_image_instance *image);
int gles_image_instance_create_stencil_tracker(gles_image_instance *image);
uint32_t gles_image_set_backing(gles_image_instance *image, const gles_image *shared);
/* Readies a slot's main surface to be an EGL image: its GPU work done, its
 * template locked, marked exported and ordered through the context's
 * shared tracker. 0 with *out holding one template reference; 5 without a
 * single-sample single-surface template, 4 when it is already exported,
 * else the wait's or an allocation's result (nothing marked). */
int gles_image_instance_prepare_export(gles_image_instance *image, cobj_surface_template **out);
/* The instance to write: the current one when idle, else a fresh one (filled
 * with the old contents for a partial write). 0 or a status. */
int gles_tracker_get_write_instance(cdeps_tracker *tracker, cobj_surface_template *tmpl, int whole,
                                    cobj_surface_instance **out);

/* ---- Image definition ---- */

int gles_texture_define_image(gles_texture_instance *instance, uint32_t index, uint32_t x, uint32_t y, uint32_t z,
                              uint32_t width, uint32_t height, uint32_t depth, uint32_t samples,
                              gles_format_index source_format, gles_format_index format, uint32_t type_word,
                              const void *source, uint32_t kind, cdeps_tracker *source_tracker, uint32_t *changed);

/* ---- Immutable storage ---- */

/* Every image loses its storage; an EGL-supplied image set ends (storage
 * mutex held). The one path by which a texture drops all its images. */
void gles_texture_release_images(gles_texture_instance *instance);
/* Defines every image of levels x layers x faces without contents, sizes
 * halving per level: 1, or 0 after recording the error. */
int gles_texture_define_levels(gles_texture_instance *instance, uint32_t width, uint32_t height, uint32_t depth,
                               uint32_t samples, uint32_t levels, uint32_t layers, gles_format_index row,
                               uint32_t *changed);
/* Gives the texture bound to `target` immutable storage; errors are
 * recorded. `depth` is the layer count of array targets (six per cube). */
void gles_texture_storage(gles_context *ctx, uint32_t width, uint32_t height, uint32_t depth, uint32_t samples,
                          uint32_t levels, uint32_t target, gles_format_index row, uint32_t fixed_locations);
/* glTexStorage2D's size, level and target checks: 1 with the target
 * index, or 0 after recording the first failing check. */
int gles_tex_storage_2d_validate(gles_context *ctx, GLenum target, GLsizei width, GLsizei height, GLsizei levels,
                                 uint32_t *target_index);
/* Test seam: a count-down that makes the nth image definition of an
 * allocation fail as without memory. */
extern uint32_t glesp_texture_storage_fail_at;

/* ---- The 2D image commands' shared steps ---- */

/* Pixel local storage forbids changing an attachment of the draw
 * framebuffer: 1 after recording that refusal, else 0. */
int gles_texture_pls_blocks(gles_context *ctx, gles_texture_instance *instance);

/* The 2D size and target checks: 1 with the target and image index, or 0
 * after recording the first failing check. */
int gles_tex_image_2d_validate(gles_context *ctx, GLenum target, GLint level, GLsizei width, GLsizei height,
                               GLint border, uint32_t *target_index, uint32_t *index);
/* The row of glTexImage's formats, or 0 after recording the error. */
gles_format_index gles_tex_image_resolve_format(gles_context *ctx, GLenum internalformat, GLenum format, GLenum type);
void gles_tex_image_format_error(gles_context *ctx, uint32_t kind);
int gles_tex_image_check_depth_target(gles_context *ctx, uint32_t target, GLenum format);
void gles_tex_image_2d_define(gles_context *ctx, uint32_t width, uint32_t height, uint32_t target, uint32_t index,
                              gles_format_index source_row, gles_format_index row, const void *pixels);
void gles_compressed_tex_image_2d_paletted(gles_context *ctx, GLenum target, GLint level, GLsizei width,
                                           GLsizei height, GLsizei depth, GLint border, gles_format_index row,
                                           const void *data, GLsizei image_size);

/* Where the data of an upload comes from: 1 with the kind and source (the
 * bound pixel-unpack buffer's range in `unpack`, or the client pointer),
 * or 0 after the unpack checks recorded an error. */
int gles_texture_resolve_source(gles_context *ctx, gles_format_index source_row, uint32_t width, uint32_t height,
                                uint32_t depth, const void *pixels, gles_unpack_source *unpack, const void **source,
                                uint32_t *kind, cdeps_tracker **tracker);

/* ---- 3D and array images ---- */

/* A read framebuffer with more than one view is no copy source: 1, or 0
 * after recording that. */
int gles_texture_read_views_ok(gles_context *ctx);

/* Defines `layers` layers (layer-faces of a cube map array) of one level
 * from one upload, stepping through the source layer by layer; the level's
 * layers past them lose their storage. 1, or 0 after recording the error. */
int gles_texture_define_array_image(gles_texture_instance *instance, uint32_t level, uint32_t width, uint32_t height,
                                    uint32_t layers, uint32_t samples, gles_format_index source_format,
                                    gles_format_index row, uint32_t type_word, const void *source, uint32_t kind,
                                    cdeps_tracker *source_tracker, uint32_t *changed);
/* gles_texture_write_image_2d for a box with a z offset (3D images). */
cobj_surface_instance *gles_texture_write_image_3d(gles_context *ctx, gles_texture_instance *instance,
                                                   uint32_t index, cobj_surface_template *tmpl, uint32_t x, uint32_t y,
                                                   uint32_t z, uint32_t width, uint32_t height, uint32_t depth,
                                                   cdeps_tracker *tracker, gles_format_index source_format,
                                                   const void *source, uint32_t kind, cdeps_tracker *source_tracker);
/* Writes layers first .. first + count - 1 of one level of an array
 * texture: 1 when a storage slot changed, else 0 (0 also after a failed
 * layer write, whose error is recorded). */
uint32_t gles_texture_write_array_layers(gles_context *ctx, gles_texture_instance *instance, uint32_t level,
                                         uint32_t x, uint32_t y, uint32_t first, uint32_t width, uint32_t height,
                                         uint32_t count, gles_format_index source_format, const void *source,
                                         uint32_t kind, cdeps_tracker *source_tracker);

/* ---- Upload and copy engine ---- */

/* Writes a box of `tmpl`: the instance holding the data (one reference), or
 * null after recording the error. *event receives the completion event of a
 * deferred write (one reference) or null. For a copy from a surface,
 * `source_format` is the destination's own format row (GLES_FORMAT_NONE:
 * found from its storage word). */
cobj_surface_instance *gles_texture_write_region(gles_context *ctx, cobj_surface_template *tmpl, uint32_t x,
                                                 uint32_t y, uint32_t z, uint32_t width, uint32_t height,
                                                 uint32_t depth, cdeps_tracker *tracker,
                                                 gles_format_index source_format, const void *source, uint32_t kind,
                                                 cdeps_tracker *source_tracker, cmar_event **event);
/* The same for one image of an instance; the event becomes the image's last
 * job and the image is stamped. */
cobj_surface_instance *gles_texture_write_image_2d(gles_context *ctx, gles_texture_instance *instance,
                                                   uint32_t index, cobj_surface_template *tmpl, uint32_t x, uint32_t y,
                                                   uint32_t width, uint32_t height, cdeps_tracker *tracker,
                                                   gles_format_index source_format, const void *source,
                                                   uint32_t kind, cdeps_tracker *source_tracker);
/* The read framebuffer's read colour buffer over `rect` (x, y, width,
 * height in surface coordinates) as the source of a glCopyTex* copy into
 * a surface of word `dst` (`sizes_free`: channel sizes need not match),
 * once the framebuffer's frame is flushed: 1 with the source and its
 * tracker, or, for a source without one (a window surface), the flushed
 * frame's event (one reference, or null when no frame was flushed); 0
 * after recording the error (no read attachment 244, a multisampled named
 * framebuffer 163, a YUV source 95, or the format check's). The caller
 * releases source->instance. */
int gles_fb_get_read_source(gles_context *ctx, cobj_pixel_format dst, int sizes_free, const int32_t rect[4],
                            gles_copy_source *source, cdeps_tracker **tracker, cmar_event **event);
/* Initialises `tracker` with `event` (its reference taken over) as the
 * write of a copy pass, or of the frame a copy orders after: 0, or the
 * failure with the tracker detached. */
int gles_tracker_init_written_by(cdeps_tracker *tracker, gles_context *ctx, cmar_event *event);
/* The region `from` of attachment `index` of `kind` read back by a pass of
 * the framebuffer's frame manager into a linear single-sampled surface (a
 * multisampled attachment's samples averaged), whose texel (0, 0) is the
 * attachment pixel at the region's 32-aligned corner. `tracker` is
 * initialised with the pass as its writer, so that work reading the
 * surface waits for the pass on the GPU; the caller detaches it once that
 * work is recorded. Null with *result set (1: nothing read) on failure. */
cobj_surface_instance *gles_fb_read_back_region(gles_context *ctx, gles_framebuffer *fb, uint32_t kind, uint32_t index,
                                                const cframe_rect *from, cdeps_tracker *tracker, int *result);
/* What a copy from the read framebuffer orders its reads after: the
 * source's own tracker, or a temporary one on which the event of the
 * frame that wrote a source without a tracker is recorded as a write, so
 * that the copy waits for that frame on the GPU rather than on the CPU. */
struct gles_copy_order {
    cdeps_tracker temporary;
    cdeps_tracker *tracker; /* null: nothing to wait for */
};
/* Takes over the reference of `event`. 1, or 0 when the event could not
 * be recorded (nothing left to end; the caller reports it). */
int gles_copy_order_begin(gles_copy_order *order, gles_context *ctx, cdeps_tracker *own, cmar_event *event);
void gles_copy_order_end(gles_copy_order *order);
/* Clips a source rectangle to [0, width) x [0, height) in place. */
void gles_copy_clip_rect(int32_t *x, int32_t *y, int32_t *width, int32_t *height, int32_t source_width,
                         int32_t source_height);
uint32_t gles_texture_copy_from_read_framebuffer(gles_context *ctx, gles_texture_instance *instance, uint32_t index,
                                                 int32_t xoffset, int32_t yoffset, uint32_t zoffset, int32_t x,
                                                 int32_t y, int32_t width, int32_t height);
/* Packs width x height x depth texels of three floats (96 bits) or three
 * halves (48 bits) into GL_RGB9_E5. */
struct gles_pack_image {
    void *pointer;
    uint32_t bits;
    uint32_t row_pitch;
    uint32_t slice_pitch;
};
void gles_pack_rgb9e5(uint32_t width, uint32_t height, uint32_t depth, const gles_pack_image *dst,
                      const gles_pack_image *src);
uint32_t gles_rgb9e5_encode(float red, float green, float blue);

/* Expands paletted data into a destination view (the body of the deferred
 * paletted upload): 0 or a status. */
int gles_palette_expand(gles_context *ctx, const cobj_surface_view *dst, gles_format_index format,
                        const uint8_t *data, size_t size, size_t offset);

/* The reference-counted copy of a paletted upload that every level reads. */
struct gles_palette_block {
    cutils_refcount ref;
    uint32_t padding;
    uint8_t *data;
    uint64_t size;
    uint64_t offset; /* of the next level's indices after the palette */
};

/* Bytes between two layers of client data of `format` (0 after recording 3). */
uint32_t gles_transfer_layer_stride(gles_context *ctx, gles_format_index format, const gles_transfer_params *params);

/* ---- Copy engine (context step) ---- */

gles_copy_engine *gles_copy_engine_new(gles_context *ctx, uint8_t realtime);
gles_copy_engine *gles_copy_engine_get(gles_context *ctx);
/* Binds `destination` (with its tracker) as colour 0 of the engine's frame
 * manager: 0 or the frame manager's status. */
int gles_copy_engine_bind_target(cframe_manager *manager, cobj_surface_template *destination,
                                 cdeps_tracker *tracker);
/* Ends a copy drawn into colour 0 of the engine's frame manager `manager`
 * (`result` the drawing's status): flushes it, keeping what it wrote, or
 * drops what a failed copy left; then unbinds the target. 0 with *out_event
 * (retained) completing when the copy is written, or a status with no
 * event. */
int gles_copy_engine_end_copy(cframe_manager *manager, int result, cmar_event **out_event);
/* Draws the width x height texels of `source` at (sx, sy) into
 * `destination` at (dx, dy) on the GPU, one nearest sample per texel, as a
 * frame of the engine's own frame manager; both trackers list the access.
 * 0 with *out_event (retained) completing when the copy is written, or a
 * status with no event. Exact between templates of one colour format. */
int gles_copy_engine_copy_region(gles_copy_engine *engine, cobj_surface_template *source,
                                 cdeps_tracker *source_tracker, uint32_t sx, uint32_t sy,
                                 cobj_surface_template *destination, cdeps_tracker *destination_tracker,
                                 uint32_t dx, uint32_t dy, uint32_t width, uint32_t height, cmar_event **out_event);
cdeps_tracker *glesp_shared_tracker_acquire(gles_context *ctx, cobj_surface_template *tmpl);
void glesp_shared_tracker_release(gles_context *ctx, cobj_surface_template *tmpl);

/* Rows the upload paths treat apart: a packed depth/stencil kept as two
 * surfaces, and the source row of its stencil half. */
enum : uint32_t {
    GLESP_TEX_ROW_DEPTH32F_STENCIL8 = 21,
    GLESP_TEX_ROW_STENCIL_PART = 22,
};

/* Message ids of the texture commands. */
enum : uint32_t {
    GLESP_TEX_MSG_TYPE = 29,
    GLESP_TEX_MSG_WIDTH = 30,
    GLESP_TEX_MSG_HEIGHT = 31,
    GLESP_TEX_MSG_DEPTH = 32,
    GLESP_TEX_MSG_FORMAT = 34,
    GLESP_TEX_MSG_COMBINATION = 35,
    GLESP_TEX_MSG_SIZE = 43,
    GLESP_TEX_MSG_TARGET = 53,
    GLESP_TEX_MSG_UNIT = 66,
    GLESP_TEX_MSG_TARGET_MISMATCH = 67,
    GLESP_TEX_MSG_BORDER = 76,
    GLESP_TEX_MSG_LEVEL = 77,
    GLESP_TEX_MSG_LEVELS = 79,
    GLESP_TEX_MSG_DIMENSIONS = 80,
    GLESP_TEX_MSG_FORMAT_MISMATCH = 81,
    GLESP_TEX_MSG_BAD_READ_FB = 95,
    GLESP_TEX_MSG_IMAGE_SIZE = 117,
    GLESP_TEX_MSG_WIDTH_NOT_POSITIVE = 125,
    GLESP_TEX_MSG_HEIGHT_NOT_POSITIVE = 126,
    GLESP_TEX_MSG_DEPTH_NOT_POSITIVE = 127,
    GLESP_TEX_MSG_NO_IMAGE = 137,
    GLESP_TEX_MSG_DEFAULT_TEXTURE = 138,
    GLESP_TEX_MSG_COMPRESSED_INTERNAL = 139,
    GLESP_TEX_MSG_INTERNAL_FORMAT = 140,
    GLESP_TEX_MSG_IMMUTABLE = 154,
    GLESP_TEX_MSG_ADDRESS_RANGE = 162,
    GLESP_TEX_MSG_SAMPLES = 163,
    GLESP_TEX_MSG_PLS = 179,
    GLESP_TEX_MSG_VIEWS = 305,
};

#endif
