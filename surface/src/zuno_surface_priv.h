/* What the files of the surface module share.
 *
 * Lock order: a surface template's mutex, then the surface module's mutex
 * (cobj_module_state.mutex, guarding the heap dictionary), then the memory
 * module's heap, pool and histogram locks. An instance mutex may be held
 * under a template's; instance mutexes are taken one at a time, and memory
 * locks may be taken under one.
 *
 * The format, layout and copy-engine code keeps no state and takes no
 * locks: pure computations on their arguments and the constant tables. */
#ifndef ZUNO_SURFACE_PRIV_H
#define ZUNO_SURFACE_PRIV_H

#include "surface/include/zuno_cobj_format.h"
#include "surface/include/zuno_cobj_surface.h"

/* A format of the encoded range (ids 96-223 of kinds 0 and 1), decoded. */
struct cobjp_encoded {
    uint32_t size_code;  /* id bits 0-2 */
    uint32_t count;      /* components, 1-4 */
    uint32_t type_field; /* id bits 5-7: 3 snorm, 4 uint, 5 unorm, 6 sint */
    uint32_t bits;       /* bits per component */
    uint32_t type;       /* component type code */
    uint32_t log2_bits;  /* log2 of bits per component */
};

constexpr cobjp_encoded cobjp_decode_encoded(uint32_t id)
{
    cobjp_encoded e{};
    e.size_code = id & 7u;
    e.count = ((id >> 3) & 3u) + 1;
    e.type_field = (id >> 5) & 7u;
    if (e.size_code == 7) {
        e.bits = e.type_field == 6 ? 16 : 32;
        e.log2_bits = e.type_field == 6 ? 4 : 5;
        e.type = COBJ_TYPE_FLOAT;
    } else {
        e.bits = 1u << e.size_code;
        e.log2_bits = e.size_code;
        e.type = e.type_field >= 3 ? e.type_field - 3 : (uint32_t)COBJ_TYPE_NONE;
    }
    return e;
}

constexpr cobj_extent3 cobjp_encoded_footprint(const cobjp_encoded &e)
{
    if ((e.type == COBJ_TYPE_UNORM || e.type == COBJ_TYPE_SNORM) && e.bits >= 32)
        return cobj_extent3{1, 1, 1};
    uint32_t texel = e.bits * e.count;
    uint32_t p = 1;
    while (p < texel)
        p <<= 1;
    return cobj_extent3{512 / p, 1, 1};
}

/* True for kinds 0 and 1 (and the unsupported kinds above 2) in the encoded
 * range, where no table row exists. */
static inline int cobjp_is_encoded(cobj_pixel_format w)
{
    uint32_t id = cobj_format_id(w);
    return cobj_format_kind(w) != COBJ_KIND_NATIVE && id >= 96 && id <= 223;
}

/* Replaces bits [shift, shift + width) of the word. */
static inline cobj_pixel_format cobjp_set_bits(cobj_pixel_format w, uint32_t shift, uint32_t width,
                                               uint64_t value)
{
    uint64_t mask = ((1ull << width) - 1) << shift;
    return (w & ~mask) | ((value << shift) & mask);
}

/* Layout shifts of a plane as (width, height); invalid entries give 0 so
 * that a word which skipped validation cannot shift by 255. */
void cobjp_layout_shifts(cobj_pixel_format w, uint32_t plane, uint32_t *ws, uint32_t *hs);

/* A plane's block as the format tables give it, whatever the layout (the
 * compressed-framebuffer layout's own blocks are not consulted). */
cobj_extent3 cobjp_table_block_size(cobj_pixel_format w, uint32_t plane);

/* ---- Objects over the common context ---------------------------------- */

struct cctx_context;
struct cobj_module_state;
struct cobj_surface_instance;
struct cobj_surface_instance_ops;
struct cmem_hmem_handle;
struct cmem_heap;

/* Memory channels the surface layer charges. */
enum {
    COBJP_CHANNEL_IMAGE_DESCRIPTOR = 7,
    COBJP_CHANNEL_TEXTURE = 8,
    COBJP_CHANNEL_BUFFER = 9,
    COBJP_CHANNEL_CRC = 10,
};

cobj_module_state *cobjp_module(cctx_context *ctx);
cmem_heap *cobjp_cpu_heap(cctx_context *ctx);
void cobjp_charge(cctx_context *ctx, uint32_t channel, uint64_t size);
void cobjp_uncharge(cctx_context *ctx, uint32_t channel, uint64_t size);
/* 1 when the allocation has a GPU address (not host memory). */
int cobjp_gpu_mapped(const cmem_hmem_handle *memory);

/* Initialises the common part of an instance record (count 1, version 0,
 * current mark 1): 0, or 3 when its mutex cannot be made. */
int cobjp_instance_init(cobj_surface_instance *instance, cctx_context *ctx, uint32_t generation,
                        cmem_hmem_heap *heap, const cobj_surface_instance_ops *ops,
                        uint32_t mapped_planes, void (*destroy)(cutils_refcount *));
/* Destroys an instance's mutex and frees its record (nothing else). */
void cobjp_instance_free(cobj_surface_instance *instance);

extern const cobj_surface_instance_ops cobjp_plain_ops;
extern const cobj_surface_instance_ops cobjp_composite_ops;
extern const cobj_surface_instance_ops cobjp_buffer_ops;

/* Test hook: the COBJ step's init step (1 pool, 2 CPU heap, 3 heap
 * dictionary) that fails next; 0 for none. */
extern int cobjp_fail_module_step;

/* Template lock helpers: a no-op while locking is off. */
void cobjp_template_lock(cobj_surface_template *tmpl);
void cobjp_template_unlock(cobj_surface_template *tmpl);
/* A zeroed template record (count 1) of `size` bytes: null without memory. */
cobj_surface_template *cobjp_template_alloc(cctx_context *ctx, size_t size);

#endif
