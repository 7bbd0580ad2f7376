/* Vertex arrays, vertex attributes and bindings, and the generic current
 * values: what feeds vertices to a draw. Vertex arrays belong to one
 * context (its own name table and default array, name 0) and are touched
 * only by the thread on which it is current; their counts are atomic
 * because the buffer instances they hold follow the shared-object rules. */
#ifndef ZUNO_GLES_VERTEX_H
#define ZUNO_GLES_VERTEX_H

#include <stdint.h>

#include "cframe/zuno_cframe.h"
#include "gles/src/zuno_gles_gl.h"
#include "gles/src/zuno_gles_names.h"

struct gles_buffer_instance;
struct gles_context;
struct gles_draw_request;

#define GLES_VERTEX_ATTRIBS 16u
#define GLES_VERTEX_BINDINGS 16u
#define GLES_MAX_VERTEX_ATTRIB_STRIDE 2048u
#define GLES_MAX_VERTEX_ATTRIB_RELATIVE_OFFSET 2047u
/* Buffer entries a vertex-input record has room for: one per attribute and
 * its continuation entry. */
#define GLES_VERTEX_INPUT_BUFFERS (2u * CSTATE_ATTRIBUTES)

/* The format word of an attribute that has four float components. */
#define GLES_FORMAT_WORD_FLOAT4 0xBF000u

struct gles_vertex_binding {
    gles_buffer_instance *buffer; /* one reference; null: client memory at `offset` */
    uint32_t version_seen;        /* the buffer's version when the draw cache used it */
    uint32_t stride;
    uint64_t offset;              /* bytes into the buffer, or the client pointer */
    uint32_t divisor;
    uint32_t attribute_mask;      /* the attributes reading this binding */
};

struct gles_vertex_attrib {
    uint32_t type;
    uint8_t width_class;   /* 0: 8-bit, 1: 16-bit, 3: 32-bit and packed components */
    uint8_t size;          /* components, 1 to 4 */
    uint8_t element_bytes;
    uint8_t integer;
    uint8_t unit_scaled;
    uint8_t binding;
    uint8_t padding[2];
    uint32_t relative_offset;
    uint32_t effective_offset; /* differs while client arrays are repacked */
    uint32_t given_stride;     /* as the pointer entry got it (0: packed) */
    uint32_t format;           /* the hardware format word; 0: never set */
    uint64_t given_pointer;
};

/* Client-memory attributes copied into transient memory at every draw:
 * a block stream copies a span of application memory that holds several
 * attributes as they lie; a packed stream interleaves attributes that
 * could not be copied as a block. */
struct gles_client_stream {
    uint32_t entry;   /* the buffer entry of the record */
    uint32_t stride;
    int32_t extra;    /* bytes beyond count x stride one copy needs */
    uint32_t divisor;
    uint64_t base;    /* block streams: the span's start; 0 for packed streams */
    uint32_t members; /* packed streams: the attributes; 0 for block streams */
    uint32_t padding;
};

/* What the draw path built the vertex-input record for; valid until a
 * change that alters what a draw reads. */
struct gles_vertex_draw_cache {
    uint8_t valid;
    uint8_t instanced;
    uint8_t padding_code;
    uint8_t buffer_entries;
    int8_t current_entry;          /* buffer entry of the current values, -1: none */
    int8_t binding_entries[GLES_VERTEX_BINDINGS]; /* -1: none */
    uint8_t padding[3];
    uint32_t program_attributes;
    uint32_t first_vertex;
    uint32_t padded_count;
    uint32_t generation_seen;
    uint32_t upload_seen;
    uint32_t client_mask;
    uint32_t buffer_bindings;      /* bindings with a buffer entry: read by the draw */
    uint32_t client_stream_count;
    gles_client_stream client_streams[GLES_VERTEX_ATTRIBS];
};

struct gles_vertex_array {
    cutils_refcount ref; /* the name table's (or the context's), plus one while bound */
    uint32_t name;       /* 0: the context's default array */
    uint32_t enabled_mask;
    uint32_t four_component_mask; /* 18 attribute slots */
    uint32_t instanced_mask;      /* bindings with a divisor */
    char *label;
    gles_buffer_instance *element_buffer; /* one reference, or null */
    gles_vertex_binding bindings[GLES_VERTEX_BINDINGS];
    gles_vertex_attrib attribs[GLES_VERTEX_ATTRIBS];
    gles_vertex_draw_cache cache;
    /* The record the draw state reads, its buffer entries right behind. */
    cstate_vertex_input input;
    uint8_t input_buffers[GLES_VERTEX_INPUT_BUFFERS][16];
};

/* A context's vertex state: its vertex arrays and the generic current
 * values. */
struct gles_vertex_context_state {
    gles_vertex_array *bound;         /* one reference */
    gles_vertex_array *default_array; /* its creation reference */
    gles_object_namespace names;      /* values: gles_vertex_array */
    cstate_vertex_input *last_input;  /* the record last given to the draw state */
    uint32_t current[GLES_VERTEX_ATTRIBS][4]; /* float or integer words by format */
    uint32_t current_format[GLES_VERTEX_ATTRIBS];
    uint32_t generation;              /* moves when a current-value format changes */
    uint32_t upload_counter;
    uint32_t frame_identity[2];       /* the frame the current values went to; 0: none */
    uint64_t current_upload;          /* their GPU address in that frame */
    uint32_t patch_vertices;
    float bounding_box[8];            /* minimum, then maximum */
    uint32_t program_attributes[4];   /* [0]: the vertex program's attribute mask */
};

/* ---- Vertex arrays ---- */

/* A new array with the defaults (count 1), or null without memory. */
gles_vertex_array *gles_vertex_array_create(gles_context *ctx, uint32_t name);
/* The name bound (GL_VERTEX_ARRAY_BINDING). */
GLuint gles_vertex_array_get_bound_name(gles_context *ctx);
/* GL_ELEMENT_ARRAY_BUFFER of the bound array: takes over the caller's
 * reference (null unbinds). */
void gles_vertex_array_set_element_buffer(gles_context *ctx, gles_buffer_instance *instance);
gles_buffer_instance *gles_vertex_array_get_element_buffer(gles_context *ctx);
/* A buffer instance took over new shared state: the bound array's draw
 * cache is stale when one of its bindings holds it. */
void gles_vertex_array_note_buffer_changed(gles_context *ctx, gles_buffer_instance *instance);
/* A buffer name is deleted: the bound array's bindings of it are cleared. */
void gles_vertex_array_detach_buffer(gles_context *ctx, gles_buffer_instance *instance);
/* Binding `index` (0 to 15) of the bound array; a client pointer of the
 * default array reads as offset 0. */
gles_buffer_instance *gles_vertex_array_get_binding_buffer(gles_context *ctx, uint32_t index);
uint64_t gles_vertex_array_get_binding_offset(gles_context *ctx, uint32_t index);
uint32_t gles_vertex_array_get_binding_stride(gles_context *ctx, uint32_t index);
uint32_t gles_vertex_array_get_binding_divisor(gles_context *ctx, uint32_t index);
/* 1 when every enabled attribute reads a binding with a buffer. */
int gles_vertex_array_attributes_backed(gles_context *ctx);
/* Clears the bound array's draw cache. */
void gles_vertex_array_invalidate(gles_context *ctx);

/* ---- Vertex input of draws ---- */

/* Makes the bound array's vertex-input record describe the attributes the
 * program reads for vertices [first, first + count) and `instance_count`
 * instances, tracks the buffers it reads, uploads client arrays and the
 * current values, and hands the record to the draw state. 1 with
 * *padding_code written when the draw is padded for instancing; 0 after an
 * error was recorded. */
int gles_vertex_array_prepare_draw(gles_context *ctx, gles_draw_request *request, uint32_t first, uint32_t count,
                                   uint32_t instance_count, uint32_t *padding_code, int indirect);
/* `indirect` of a draw whose varyings the patch job pads for the command
 * read on the GPU: the record must be padded to a power of two (the patch
 * job grows the divisor shifts with the padded count, keeping the magic
 * words), never one a direct draw left. */
constexpr int GLES_VERTEX_INDIRECT_PADDED = 2;
/* The same for a non-indexed draw. */
int gles_vertex_array_prepare_draw_arrays(gles_context *ctx, gles_draw_request *request, uint32_t first,
                                          uint32_t count, uint32_t instance_count, uint32_t *padding_code,
                                          int indirect);
/* The per-instance stride an instanced draw of `count` vertices is padded
 * to (indirect draws skip the rounding up to a multiple of 4), its code in
 * *code. */
uint64_t gles_vertex_padded_count(uint32_t count, int indirect, uint8_t *code);
/* The vertices a draw of the bound array can read without leaving a
 * buffer: the fewest whole elements any per-vertex attribute the program
 * reads finds from its offset (an attribute of stride 0, or reading no
 * buffer, bounds nothing); *instances the fewest instances an attribute
 * stepping per instance finds (its divisor x its elements), or UINT32_MAX.
 * 0 when nothing bounds the vertices or a buffer holds no element;
 * *bounded tells the two apart (false: no attribute bounds them). */
uint32_t gles_vertex_array_indirect_bounds(gles_context *ctx, uint32_t *instances, bool *bounded);
/* 1 when the program reads an attribute from client memory. */
int gles_vertex_array_reads_client_memory(gles_context *ctx);

/* ---- Attributes and current values ---- */

/* The format word and element size of `size` components of `type`: 1, or
 * 0 with *error_code and *message set (29 unknown type, 157 a packed type
 * with a size other than 4). */
int gles_vertex_format_encode(GLenum type, uint32_t size, int unit_scaled, uint32_t *format,
                              uint32_t *element_bytes, uint32_t *width_class, uint32_t *error_code,
                              uint32_t *message);
/* Sets an attribute's format: 1, or 0 after recording 55, 258, 29 or 157
 * with nothing changed. */
int gles_vertex_attrib_set_format(gles_context *ctx, uint32_t attribute, GLint size, GLenum type,
                                  int unit_scaled, int integer, GLuint relative_offset);
/* The pointer entries' core (ES2+ and ES 1.x arrays). */
void gles_vertex_attrib_pointer_core(gles_context *ctx, GLuint attribute, GLint size, GLenum type,
                                     int unit_scaled, int integer, GLsizei stride, const void *pointer);
/* Stores a current value (floats or integers) and moves the generation
 * when its kind changes. */
void gles_vertex_attrib_set_current(gles_context *ctx, GLuint index, float x, float y, float z, float w);
void gles_vertex_attrib_set_current_integer(gles_context *ctx, GLuint index, int is_signed,
                                            const uint32_t values[4]);
/* The ES 2.0+ defaults of the vertex state: current values (0, 0, 0, 1),
 * four-float formats, 3 patch vertices, the bounding box. */
void gles_vertex_state_init_defaults(gles_context *ctx);
/* The vertex program's attribute masks (the first is the one draws read). */
void gles_vertex_state_set_program_attributes(gles_context *ctx, const uint32_t words[4]);
uint32_t gles_state_get_patch_vertices(gles_context *ctx);
void gles_state_get_bounding_box(gles_context *ctx, float out[8]);

#endif
