/* Surfaces: templates and their instances, views, CPU mappings, buffers,
 * image templates with their texture descriptors, the surface module's step
 * of the common context, and the copy-and-convert engine's entry points.
 *
 * Status codes: 0 success, 2 out of memory, 3 failure or mismatch, 7 a
 * compressed format where a plain one is needed, 63 a row stride too large
 * to describe in bits; memory-layer errors pass through. The copy entry
 * points return the engine's codes 0 to 10 (zuno_cobj_copy.h).
 *
 * Lock order: a template's mutex, then the surface module's mutex, then the
 * memory module's locks. Instance mutexes are taken one at a time, after a
 * template's; memory locks may be taken under an instance mutex. */
#ifndef ZUNO_COBJ_SURFACE_H
#define ZUNO_COBJ_SURFACE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"
#include "memory/zuno_cmem.h"
#include "surface/include/zuno_cobj_copy.h"
#include "surface/include/zuno_cobj_format.h"

struct cctx_context;
struct cobj_surface_instance;
struct cobj_surface_template;

/* ---- Module state and heaps ---------------------------------------------- */

/* The surface module's area of the common context. */
struct cobj_module_state {
    cmem_heap heap;          /* templates, instances, views, heap records */
    cutils_ptrdict heaps;    /* heap key -> cmem_hmem_heap */
    pthread_mutex_t mutex;   /* guards `heaps` */
    cmem_pool mapping_pool;  /* cobj_surface_mapping records */
};

/* The COBJ step: non-zero on success, 0 with nothing left behind. */
int cobj_module_init(cctx_context *ctx);
/* Terminates and frees every GPU-memory heap made for a key, then the rest. */
void cobj_module_term(cctx_context *ctx);
/* The GPU-memory heap serving `heap_key` (its memory-flag bits), made on
 * first use: 0, or 2/3 with *heap null. Heaps live until the module ends. */
int cobj_get_heap(cmem_hmem_heap **heap, cctx_context *ctx, uint32_t heap_key);

/* ---- Instances -------------------------------------------------------------- */

/* {generation, counter}; equal stamps name the same contents. */
struct cobj_surface_stamp {
    uint32_t generation;
    uint32_t counter;
};

/* One plane's memory. Planes of a template-made instance share one block. */
struct cobj_surface_plane {
    cmem_hmem_handle memory;
    uint64_t size;
    int32_t row_stride;   /* bytes; negative: rows go down in memory */
    int32_t layer_stride; /* bytes */
    uint64_t offset;      /* of texel (0, 0, 0) in the block */
};

struct cobj_crc_buffer {
    cmem_hmem_handle memory;
    uint64_t size;
    uint32_t row_bytes;
    uint32_t layer_bytes;
};

/* An access's attribute record: values of the attributes in (mark & change
 * & store) are kept; mode 1 sets the needs-sync flag, mode 2 clears it. */
struct cobj_access_attributes {
    uint32_t mode;
    uint8_t change_mask;
    uint8_t mark_mask;
    uint8_t store_mask;
    uint8_t padding;
    uint32_t values[4];
};

struct cobj_surface_instance_ops {
    uint32_t (*write_addresses)(cobj_surface_instance *instance, uint64_t *out, uint32_t count);
    int (*copy)(cobj_surface_instance *src, cobj_surface_instance *dst, const void *extra);
    void (*stamp)(cobj_surface_instance *instance, cobj_surface_stamp *old_stamp,
                  cobj_surface_stamp *new_stamp); /* null: a plain version bump */
};

/* Called when an external instance dies, with its plane records. */
typedef void (*cobj_external_release_fn)(uint32_t plane_count, const cobj_surface_plane *planes,
                                         const cobj_crc_buffer *crc, void *user_data);
/* Called when an external buffer dies, with its memory record. */
typedef void (*cobj_buffer_release_fn)(const cobj_surface_plane *memory, void *argument);

enum {
    COBJ_INSTANCE_PLAIN = 0,
    COBJ_INSTANCE_COMPOSITE = 1,
    COBJ_INSTANCE_BUFFER = 2,
};

/* Attribute flags after an access that records no values. */
#define COBJ_ATTR_ALL_MARKED 240u

struct cobj_surface_instance {
    cutils_refcount ref;
    cctx_context *ctx;
    const cobj_surface_instance_ops *ops;
    cmem_hmem_heap *heap;  /* of internal memory; null for external */
    uint32_t generation;   /* 0: versioning off */
    uint32_t version;      /* atomic */
    uint32_t mapped_planes;
    uint8_t current;       /* atomic: a template holds it as current */
    uint8_t needs_sync;
    uint8_t external;
    uint8_t align_log2;
    uint8_t kind;
    uint8_t padding[3];
    cobj_pixel_format format;
    uint32_t width, height, depth;
    uint32_t usage;
    pthread_mutex_t mutex; /* attributes, flags and the CRC buffer */
    cobj_surface_plane planes[4];
    cobj_crc_buffer crc;
    cobj_external_release_fn release;
    cobj_buffer_release_fn buffer_release;
    void *release_data;
    uint32_t attributes[4];
    uint32_t attr_flags; /* bits 0-3 known, 4-7 marked */
};

static inline void cobj_surface_instance_retain(cobj_surface_instance *instance)
{
    cutils_refcount_retain(&instance->ref);
}
/* Null does nothing; the last release frees the memory (or calls the
 * external release callback) and the record. */
void cobj_surface_instance_release(cobj_surface_instance *instance);

void cobj_surface_instance_bump_version(cobj_surface_instance *instance, cobj_surface_stamp *old_stamp,
                                        cobj_surface_stamp *new_stamp);
int cobj_surface_stamp_equal(const cobj_surface_stamp *a, const cobj_surface_stamp *b);
void cobj_surface_instance_get_version(cobj_surface_instance *instance, cobj_surface_stamp *stamp);
/* Bumps the version and applies the record (null: {2, 15, 15, 0}). */
void cobj_surface_instance_begin_access(cobj_surface_instance *instance,
                                        const cobj_access_attributes *record,
                                        cobj_surface_stamp *old_stamp, cobj_surface_stamp *new_stamp);
void cobj_surface_instance_stamp_reset(cobj_surface_instance *instance, cobj_surface_stamp *old_stamp,
                                       cobj_surface_stamp *new_stamp);
int cobj_surface_instance_match_attributes(cobj_surface_instance *instance, uint32_t mask,
                                           const uint32_t values[4]);
/* GPU addresses of the planes (and the CRC buffer when room is left):
 * returns the mapped-plane count, 0 without writing when none is mapped. */
uint32_t cobj_surface_instance_get_plane_addresses(cobj_surface_instance *instance, uint64_t *out,
                                                   uint32_t count);
uint32_t cobj_surface_instance_write_addresses(cobj_surface_instance *instance, uint64_t *out,
                                               uint32_t count);
/* The memory of an external instance that GPU work must declare to the
 * kernel: the GPU addresses of its distinct plane allocations (at most
 * `capacity` written); returns how many there are, 0 for internal memory. */
uint32_t cobj_surface_instance_get_external_handles(cobj_surface_instance *instance, uint64_t *out,
                                                   uint32_t capacity);
/* The CRC buffer, made on first use: 0, 3 (external without one) or the
 * allocation error. */
int cobj_surface_instance_get_crc_buffer(cobj_surface_instance *instance, cobj_crc_buffer *out);
/* Plane-by-plane contents then attributes: 0, 3 (plane counts differ) or a
 * mapping error (the attributes are copied all the same). */
int cobj_surface_instance_copy(cobj_surface_instance *src, cobj_surface_instance *dst);
int cobj_surface_instance_copy_via_ops(cobj_surface_instance *src, cobj_surface_instance *dst,
                                       const void *extra);

/* A set of instances behind one GPU range. */
struct cobj_surface_alias_set {
    cutils_refcount ref;
    uint32_t count;
    cmem_hmem_alias_out alias;
    cobj_surface_instance *instances[1]; /* `count` entries */
};
int cobj_surface_alias_set_create(cobj_surface_alias_set **out, cobj_surface_instance *const *instances,
                                  uint32_t count);
cobj_surface_instance *cobj_surface_alias_set_get(cobj_surface_alias_set *set, uint32_t index);
void cobj_surface_alias_set_release(cobj_surface_alias_set *set);

/* ---- Templates ---------------------------------------------------------------- */

typedef int (*cobj_next_instance_fn)(cobj_surface_template *tmpl, uint32_t counter,
                                     cobj_surface_instance **out);

/* A crop rectangle; the third and sixth words are kept but not compared. */
struct cobj_crop {
    uint32_t x, y, z, width, height, depth;
};

/* Dimension flags of image templates. */
enum {
    COBJ_DIM_COUNT_MASK = 3u,
    COBJ_DIM_CUBE = 1u << 2,
    COBJ_DIM_MULTISAMPLED = 1u << 3,
};

struct cobj_surface_view {
    cobj_surface_instance *instance; /* one reference, or null */
    uint32_t x, y, z;
    uint32_t width, height, depth;
};

/* The fields of an image template (valid when `image` is set). */
struct cobj_image_fields {
    uint64_t slot_count;
    cobj_pixel_format image_format;
    uint32_t component_mapping[4];
    cobj_extent3 extent;
    cobj_crop crop;
    uint32_t crop_enabled;
    uint32_t layer_count;
    uint16_t min_level_256;
    uint16_t max_level_256;
    uint32_t level_count;
    uint32_t allocated_layers;
    uint8_t dim_flags;
    cobj_surface_view *slots;
};

struct cobj_surface_template {
    cutils_refcount ref;
    cobj_surface_instance *current;
    cctx_context *ctx;
    pthread_mutex_t mutex; /* exists once locking is on */
    uint8_t locking;
    uint8_t flag;
    uint8_t image; /* an image template: `img` is valid */
    uint32_t counter;
    cobj_next_instance_fn next_instance;
    cobj_image_fields img;
};

/* A template over a new GPU allocation (heap key = the heap's memory flags):
 * null on failure with nothing left behind. */
cobj_surface_template *cobj_surface_template_create(cctx_context *ctx, uint32_t heap_key, uint32_t width,
                                                    uint32_t height, uint32_t depth,
                                                    cobj_pixel_format format, uint32_t usage);
/* A template over memory the caller owns; `release` runs when the instance
 * dies. Null on failure (the caller keeps its memory). */
cobj_surface_template *cobj_surface_template_create_external(
    cctx_context *ctx, uint32_t width, uint32_t height, uint32_t depth, cobj_pixel_format format,
    uint32_t usage, int unversioned, const cobj_surface_plane *planes, const cobj_crc_buffer *crc,
    cobj_external_release_fn release, void *user_data);
cobj_surface_template *cobj_surface_template_wrap_instance(cctx_context *ctx, cobj_surface_instance *instance);
static inline void cobj_surface_template_retain(cobj_surface_template *tmpl)
{
    cutils_refcount_retain(&tmpl->ref);
}
void cobj_surface_template_release(cobj_surface_template *tmpl);
int cobj_surface_template_enable_locking(cobj_surface_template *tmpl);
cobj_surface_instance *cobj_surface_template_get_instance(cobj_surface_template *tmpl);
/* Replaces the current instance through the next-instance callback: 0, 3
 * without one, or the callback's error (nothing changed). */
int cobj_surface_template_next_instance(cobj_surface_template *tmpl, cobj_surface_instance **out);
/* Undoes a renewal whose new instance never received its content: when
 * `fresh` is still current, `prev` (which the caller still holds) becomes
 * current again and the template lets `fresh` go. 1 when restored, else 0
 * (the template has moved on; nothing changed). */
int cobj_surface_template_restore_instance(cobj_surface_template *tmpl, cobj_surface_instance *prev,
                                           cobj_surface_instance *fresh);
/* Trades the caller's reference on `held` (may be null) for one on the
 * current instance, which is returned. */
cobj_surface_instance *cobj_surface_template_swap_instance(cobj_surface_template *tmpl,
                                                           cobj_surface_instance *held);
uint32_t cobj_surface_template_get_width(cobj_surface_template *tmpl);
uint32_t cobj_surface_template_get_height(cobj_surface_template *tmpl);
uint32_t cobj_surface_template_get_depth(cobj_surface_template *tmpl);
void cobj_surface_template_get_dimensions(cobj_surface_template *tmpl, uint32_t *width, uint32_t *height,
                                          uint32_t *depth);
cobj_pixel_format cobj_surface_template_get_format(cobj_surface_template *tmpl);
void cobj_surface_template_set_flag(cobj_surface_template *tmpl);
int cobj_surface_template_get_flag(cobj_surface_template *tmpl);

/* ---- Views, extents, mappings ---------------------------------------------- */

/* A whole-instance view (1 x 1 x 1 without an instance); takes a reference. */
void cobj_surface_view_init(cobj_surface_view *view, cobj_surface_instance *instance);
/* Drops the view's reference and empties it. */
void cobj_surface_view_term(cobj_surface_view *view);

void cobj_extent3_divmod(const cobj_extent3 *a, const cobj_extent3 *b, cobj_extent3 *quotient,
                         cobj_extent3 *remainder);
cobj_extent3 cobj_extent3_div_up(const cobj_extent3 *a, const cobj_extent3 *b);
cobj_extent3 cobj_extent3_add(const cobj_extent3 *a, const cobj_extent3 *b);
cobj_extent3 cobj_extent3_sub(const cobj_extent3 *a, const cobj_extent3 *b);
int cobj_extent3_equal(const cobj_extent3 *a, const cobj_extent3 *b);
uint32_t cobj_extent3_level_count(const cobj_extent3 *e);
void cobj_region_byte_span(int64_t row_stride, int64_t layer_stride, uint32_t bits,
                           const cobj_extent3 *blocks, uint64_t *start, uint64_t *length);

/* A CPU mapping of instance memory. */
struct cobj_surface_mapping {
    cobj_surface_instance *instance; /* not retained */
    cmem_mapping mapping;
    uint32_t written;
    uint32_t padding;
};

/* Offset and length both UINT64_MAX map the whole block. 0, 2 or the
 * memory layer's error with *out null. */
int cobj_surface_map(cobj_surface_mapping **out, cobj_surface_instance *instance,
                     cmem_hmem_handle *memory, uint64_t offset, uint64_t length);
/* A written mapping is cleaned for the GPU first; null does nothing. */
void cobj_surface_unmap(cobj_surface_mapping *mapping);
void cobj_surface_mapping_mark_written(cobj_surface_mapping *mapping);
int cobj_surface_mapping_copy(cobj_surface_mapping *src, cobj_surface_mapping *dst);
void cobj_surface_mapping_fill(cobj_surface_mapping *mapping, uint8_t byte);
/* Maps what a box of one plane covers. The box's offsets become the
 * position inside the first block; `desc` (may be null) describes the
 * mapped memory. 0, 63 (row stride beyond bits, nothing mapped) or a
 * mapping error. */
int cobj_surface_instance_map_region(cobj_surface_instance *instance, uint32_t plane, cobj_region *box,
                                     cobj_image_desc *desc, cobj_surface_mapping **out);
int cobj_surface_instance_map_whole_plane(cobj_surface_instance *instance, uint32_t plane,
                                          cobj_image_desc *desc, cobj_surface_mapping **out);
int cobj_surface_instance_map_plane(cobj_surface_instance *instance, uint32_t plane,
                                    const cobj_region *box, cobj_surface_mapping **out);

/* ---- Buffers ---------------------------------------------------------------------- */

cobj_surface_template *cobj_buffer_template_create(cctx_context *ctx, uint32_t heap_key, uint64_t length,
                                                   uint32_t align_log2);
int cobj_buffer_template_wrap(cobj_surface_template **out, cctx_context *ctx, int unversioned,
                              const cobj_surface_plane *memory, cobj_buffer_release_fn release,
                              void *argument);
/* A skipped range {offset, length} (may be null) is left untouched. */
struct cobj_byte_range {
    uint64_t offset;
    uint64_t length;
};
int cobj_buffer_copy(cobj_surface_instance *src, cobj_surface_instance *dst, const cobj_byte_range *skip);
void cobj_buffer_plane_record(cobj_surface_instance *buffer, uint32_t index, int32_t row_stride,
                              int32_t layer_stride, uint64_t offset, cobj_surface_plane *records);

/* ---- Plane descriptors -------------------------------------------------------- */

struct cobj_layered_view {
    uint32_t layer_count;
    uint32_t padding;
    uint64_t base_address;
    int64_t layer_stride;
    cobj_surface_instance *instance; /* referenced */
};

#define COBJ_ALL_LAYERS 0xffffffffu

/* The per-layer instances of one image level seen as one GPU range: layer i
 * at view.base_address + i * view.layer_stride, through an alias over the
 * instances' memory. Reference-counted; it keeps every instance (and the
 * alias) alive, and view.instance is layer 0. */
struct cobj_surface_layered_view {
    cutils_refcount ref;
    cobj_surface_alias_set *set;
    cobj_layered_view view;
};
/* 0; 2 when memory runs out; 3 when the instances cannot share one range
 * (a missing layer, a different shape or format, memory that does not start
 * on a page, or a range too long for a descriptor); or the alias request's
 * error. Nothing is left behind on failure. */
int cobj_surface_view_init_layered(cobj_surface_layered_view **out, cobj_surface_instance *const *instances,
                                   uint32_t count);
/* The instance of a layer with one reference, or null past the end. */
cobj_surface_instance *cobj_surface_view_get_layer_surface(cobj_surface_layered_view *view, uint32_t layer);
void cobj_surface_layered_view_release(cobj_surface_layered_view *view);

/* 32-byte GPU image-buffer descriptors. */
void cobj_surface_instance_fill_plane_descriptor(cobj_surface_instance *instance, uint8_t descriptor[32],
                                                 uint32_t layer);
void cobj_layered_view_fill_plane_descriptor(const cobj_layered_view *view, uint8_t descriptor[32],
                                             uint32_t layer);

/* ---- Image templates -------------------------------------------------------- */

/* The 32-byte texture descriptor header (GPU format, little-endian). */
struct cobj_texture_header {
    uint32_t word0;      /* kind 0-9, hardware format 10-31 */
    uint16_t size[2];    /* width - 1, height - 1 (or one 32-bit width - 1) */
    uint16_t mapping;    /* component codes 0-11, layout code 12-15 */
    uint8_t max_level;   /* highest level */
    uint8_t zero;
    uint16_t min_level;  /* min level 1/256 in 0-12, samples code 13-15 */
    uint16_t max_level_256;
    uint64_t entries;    /* GPU address of the descriptor entries */
    uint16_t extra[4];   /* crop / origin / layers; 3D: depth - 1 in 28 */
};
static_assert(sizeof(cobj_texture_header) == 32, "texture descriptor header");
static_assert(offsetof(cobj_texture_header, mapping) == 8, "texture descriptor header");
static_assert(offsetof(cobj_texture_header, max_level) == 10, "texture descriptor header");
static_assert(offsetof(cobj_texture_header, min_level) == 12, "texture descriptor header");
static_assert(offsetof(cobj_texture_header, max_level_256) == 14, "texture descriptor header");
static_assert(offsetof(cobj_texture_header, entries) == 16, "texture descriptor header");
static_assert(offsetof(cobj_texture_header, extra) == 24, "texture descriptor header");

struct cobj_texture_entry {
    uint64_t address;
    uint32_t row_stride;
    uint32_t third;
};
static_assert(sizeof(cobj_texture_entry) == 16, "texture descriptor entry");

struct cobj_texture_yuv_entry {
    uint64_t plane0;
    uint32_t row_stride0;
    uint32_t row_stride1;
    uint64_t plane1;
    uint64_t plane2;
};
static_assert(sizeof(cobj_texture_yuv_entry) == 32, "YUV texture descriptor entry");
static_assert(offsetof(cobj_texture_yuv_entry, plane1) == 16, "YUV texture descriptor entry");

/* The composite instance of an image template. */
struct cobj_composite_instance {
    cobj_surface_instance base; /* must stay first */
    uint64_t slot_count;
    cobj_pixel_format image_format;
    uint32_t component_mapping[4];
    uint8_t dim_flags;
    uint8_t padding[7];
    cobj_texture_header header;
    cmem_hmem_handle entries;
    uint64_t entries_size;
    cobj_surface_instance *slots[1]; /* `slot_count` references, in slot order */
};

/* Completeness flags. */
enum {
    COBJ_INCOMPLETE_NO_INSTANCE = 1,
    COBJ_INCOMPLETE_EXTENT = 2,
    COBJ_INCOMPLETE_OFFSET = 4,
    COBJ_INCOMPLETE_LAYOUT = 8,
    COBJ_INCOMPLETE_FORMAT = 16,
    COBJ_INCOMPLETE_TOO_SMALL = 32,
    COBJ_INCOMPLETE_LEVELS = 64,
    COBJ_INCOMPLETE_SRGB = 128,
    COBJ_INCOMPLETE_CROP = 256,
    COBJ_INCOMPLETE_CROP_LAYERS = 1024,
};

int cobj_surface_template_create_mipmapped(cobj_surface_template **out, cctx_context *ctx, uint32_t dim_flags,
                                           const cobj_extent3 *extent, cobj_pixel_format format,
                                           uint32_t levels, uint32_t layers);
void cobj_surface_template_set_slot(cobj_surface_template *tmpl, uint64_t slot, cobj_surface_instance *instance);
void cobj_surface_template_set_slot_view(cobj_surface_template *tmpl, uint64_t slot,
                                         const cobj_surface_view *view);
void cobj_surface_template_get_slot_view(cobj_surface_template *tmpl, uint64_t slot, cobj_surface_view *out);
int cobj_surface_template_update_slot(cobj_surface_template *tmpl, uint64_t slot,
                                      cobj_surface_template *source);
int cobj_surface_template_set_format(cobj_surface_template *tmpl, cobj_pixel_format format);
int cobj_surface_template_set_component_mapping(cobj_surface_template *tmpl, const uint32_t mapping[4]);
int cobj_surface_template_set_dimensions(cobj_surface_template *tmpl, const cobj_extent3 *extent);
int cobj_surface_template_set_level_range(cobj_surface_template *tmpl, uint16_t min_level_256,
                                          uint16_t max_level_256);
int cobj_surface_template_set_layer_count(cobj_surface_template *tmpl, uint32_t count);
int cobj_surface_template_set_crop(cobj_surface_template *tmpl, uint32_t enabled, const cobj_crop *crop);
uint32_t cobj_surface_template_get_crop(cobj_surface_template *tmpl, cobj_crop *out);
uint32_t cobj_surface_template_check_complete(cobj_surface_template *tmpl);
int cobj_surface_template_level0_origin(cobj_surface_template *tmpl, cobj_extent3 *extent,
                                        cobj_extent3 *origin, int fold);
cobj_surface_instance *cobj_surface_template_get_or_create_instance(cobj_surface_template *tmpl);
int cobj_surface_template_build_descriptors(cobj_surface_template *tmpl, cmem_hmem_heap *heap,
                                            cobj_composite_instance *composite);

/* ---- Copy-engine entry points (results 0-10, zuno_cobj_copy.h) ------------------ */

int cobj_surface_view_write_linear(const cobj_image_desc *dst, const cobj_surface_view *src);
int cobj_surface_view_read_linear(const cobj_surface_view *dst, const cobj_image_desc *src);
int cobj_surface_view_copy(const cobj_surface_view *dst, const cobj_surface_view *src);

#endif
