/* Transform feedback objects: the buffer bindings that receive captured
 * vertex outputs and the state of a capture (active, paused, primitive
 * mode, the program whose outputs are captured). Objects live in the
 * context's own namespace; name 0 is the context's default object, which
 * exists for the context's whole life. The bound object is never null on
 * an ES 2.0+ context; it holds the generic and the four indexed
 * GL_TRANSFORM_FEEDBACK_BUFFER bindings that the buffer code works on.
 * Everything here runs on the context's thread. */
#ifndef ZUNO_GLES_TRANSFORM_FEEDBACK_H
#define ZUNO_GLES_TRANSFORM_FEEDBACK_H

#include <stdint.h>

#include "cframe/zuno_cframe.h"
#include "gles/src/zuno_gles_buffer.h"
#include "gles/src/zuno_gles_names.h"

struct cobj_surface_instance;
struct gles_context;
struct gles_program_instance;
struct gles_program_link_result;

struct link_program_instance;
struct gles_xfb_capture_plan;
struct gles_xfb_varying;

/* What the capture jobs of an object carry from one draw to the next. */
struct gles_xfb_capture_state {
    link_program_instance *program; /* the selected capture program (one reference) */
    /* What the program's source was generated from besides its key: the
     * captured varyings of the capture stage (one block of the context's
     * heap; null for none) and the vertices of a captured primitive. A
     * begin keeps the program; the first selection after it compares
     * these with the new capture's before it serves again. */
    gles_xfb_varying *source_varyings;
    uint32_t source_varying_count;
    uint32_t source_vertices;
    uint64_t index_attribute;       /* GPU addresses of the last draw's records, 0: none */
    uint64_t index_buffer;
    uint64_t vertex_data;
    uint64_t layered_indices;
    /* Blocks of the context's pool the GPU carries across draws: the
     * xfbvar entries and the primitives the records still hold (taken at
     * the first draw after a begin; gpu_va 0: none yet). */
    cmem_hmem_handle varyings;
    cmem_hmem_handle max_primitives;
    /* The capture job's layout while its draws look alike (one block of
     * the context's heap; null: none). */
    gles_xfb_capture_plan *plan;
    uint8_t key;                    /* of the selected program */
    uint8_t confirmed;              /* the program fits the capture since its begin */
};

struct gles_transform_feedback {
    cutils_refcount ref;            /* 1 at creation (the name's); the binding holds one more */
    uint32_t name;                  /* 0 for the default object */
    gles_buffer_instance *generic;  /* the generic binding point (one reference) */
    gles_indexed_binding bindings[GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS];
    gles_program_instance *program; /* retained while a capture is active */
    uint32_t program_generation;    /* the program's change counter at begin */
    uint32_t pipeline_counter;
    char *label;
    uint8_t paused;
    uint8_t active;
    uint8_t padding[2];
    uint32_t primitive_mode;        /* GL_POINTS, GL_LINES or GL_TRIANGLES while active */
    cobj_surface_instance *storages[GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS]; /* retained at begin */
    gles_xfb_capture_state capture;
    cstate_xfb records;             /* what the draw state reads */
    cmem_heap *heap;                /* where the record lives */
};

/* The per-object blocks of the capture emulation, shared by the context's
 * objects: 256-byte blocks of GPU memory, and blocks for the varying
 * entries of a capture naming more varyings than a block holds (16 bytes
 * each; a capture names at most one a component of
 * GL_MAX_TRANSFORM_FEEDBACK_INTERLEAVED_COMPONENTS). */
#define GLES_XFB_POOL_BLOCK 256u
#define GLES_XFB_POOL_WIDE_BLOCK 1024u
struct gles_xfb_pool {
    cutils_refcount ref;
    cmem_tagged_heap blocks;
    cmem_tagged_heap wide_blocks;
};

struct gles_xfb_context_state {
    gles_object_namespace names; /* values are gles_transform_feedback records */
    uint8_t names_ready;
    uint8_t padding[7];
    gles_transform_feedback *default_object; /* one reference */
    gles_transform_feedback *bound;          /* one reference; null only outside an ES 2.0+ context's life */
    gles_xfb_pool *pool;                     /* one reference */
    cutils_dict capture_programs;            /* SHA-1 text of a source -> its link_program_instance */
    uint8_t capture_programs_ready;
    uint8_t padding2[7];
};

/* ---- Buffer bindings (the buffer code's side) ---- */

/* The bound object's generic buffer, or null. */
gles_buffer_instance *gles_xfb_get_generic_buffer(gles_context *ctx);
/* Puts `buffer` (already retained by the caller, or null) into the bound
 * object's generic binding, releasing the old one. */
void gles_xfb_set_generic_buffer(gles_context *ctx, gles_buffer_instance *buffer);
/* The bound object's indexed bindings (four), or null with no object. */
gles_indexed_binding *gles_xfb_get_bindings(gles_context *ctx);
/* 1 while the bound object's capture is active (paused or not). */
int gles_xfb_bound_is_active(gles_context *ctx);
/* What binding `index` of `object` captures into: a whole-buffer binding
 * follows the buffer's storage size. */
uint64_t gles_xfb_binding_capture_size(const gles_transform_feedback *object, uint32_t index);

/* ---- Draw time ---- */

/* The bound object and its state bytes. */
gles_transform_feedback *gles_xfb_get_bound(gles_context *ctx);
uint32_t gles_xfb_is_active(gles_context *ctx);
uint32_t gles_xfb_is_paused(gles_context *ctx);
/* A draw of `mode` (GL_POINTS .. GL_TRIANGLE_FAN) with `count` vertices
 * while capture is active: 1 to go on, 0 with GL_INVALID_OPERATION 226
 * (mode does not fit the capture's primitive mode) or 227 (an output has
 * no buffer to go to). A count of 0 checks the mode only. A draw that does
 * not fit the buffers raises the draw state's overflow flag (never cleared
 * here: begin clears it). */
int gles_xfb_check_draw(gles_context *ctx, GLenum mode, uint64_t count);
/* The active capture's storages into the draw's write list (and, unless
 * `no_read`, its read list). 1, or 0 when a list is full. */
int gles_xfb_add_resources(gles_context *ctx, gles_draw_request *request, uint32_t no_read);

/* ---- Program services transform feedback uses ---- */

/* Buffers the linked program writes: 1 for interleaved capture of any
 * varying, the varying count for separate capture; 0 for null. */
uint32_t gles_program_xfb_buffer_count(const gles_program_link_result *result);
/* Fills the result's capture buffer count and per-buffer strides (bytes
 * per vertex) from the varyings its link captured. */
void gles_program_xfb_layout(gles_program_link_result *result);
/* A capture uses the program (linking it is refused meanwhile). */
void gles_program_xfb_use_add(gles_program_instance *instance);
void gles_program_xfb_use_remove(gles_program_instance *instance);

#endif
