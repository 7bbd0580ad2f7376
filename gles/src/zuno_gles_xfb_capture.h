/* Transform-feedback capture by a compute job. The vertex work of a draw
 * writes its outputs to varying buffers only; while capture is active a
 * draw that the job builder cannot capture itself is followed by one
 * compute job whose shader, generated here for the draw's shape, walks the
 * draw's primitives and copies every captured output into the feedback
 * buffers. Programs are named by the SHA-1 of their source and kept per
 * context (at most eight); the bound object remembers the last one with
 * the one-byte key of its shape, so a repeated shape costs no digest, and
 * keeps it across begins while it captures the same varyings. */
#ifndef ZUNO_GLES_XFB_CAPTURE_H
#define ZUNO_GLES_XFB_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include <GLES3/gl32.h>

#include "cframe/zuno_cframe.h"
#include "gles/src/zuno_gles_stage_emulation.h"

struct gles_context;
struct gles_xfb_capture_state;
struct link_xfb_varyings;
struct link_program_instance;

/* The per-draw record the capture shader reads as vertex_data. */
struct gles_xfb_vertex_data {
    uint32_t instance_count;
    uint32_t vertex_count;
    uint32_t padded_vertex_count;
    int32_t base_vertex;
    uint32_t prim_restart;
    uint32_t base_index;
};
static_assert(sizeof(gles_xfb_vertex_data) == 24, "vertex_data as the shader reads it");

/* One captured varying as the shader reads it: where its outputs start,
 * how many descriptors it spans, its buffer stride and the bytes written
 * into its buffer so far (advanced by the shader). */
struct gles_xfb_var {
    uint32_t explicit_loc;
    uint32_t ad_count;
    uint32_t stride;
    int32_t buffer_pos;
};
static_assert(sizeof(gles_xfb_var) == 16, "xfbvar entry as the shader reads it");

/* What the capture of one draw looks like. */
struct gles_xfb_varying {
    int32_t location; /* first output location; -1: not captured */
    GLenum type;      /* GL type enum */
    int32_t size;     /* array size */
};

struct gles_xfb_shape {
    uint8_t indexed;
    uint8_t restart; /* indices equal to the restart value end a primitive */
    uint8_t layered; /* indices come from the layered index buffers */
    uint8_t padding;
    GLenum mode;       /* draw mode, GL_POINTS .. GL_TRIANGLE_FAN */
    uint32_t vertices; /* per captured primitive: 1, 2 or 3 */
    uint32_t count;    /* varyings */
    const gles_xfb_varying *varyings;
};

/* The cache key of a shape: layered | restart << 1 | indexed << 2 | mode << 3. */
uint8_t gles_xfb_capture_key(int indexed, int restart, int layered, GLenum mode);

/* The GLSL name of a captured type with its byte size per vector in *bytes
 * and, for a matrix only, its vector count in *vectors (left alone
 * otherwise, as *bytes is for a type without a name); "error" for a type
 * that cannot be captured. */
const char *gles_xfb_glsl_type(GLenum type, uint32_t *bytes, int32_t *vectors);

/* The elements one varying takes: its array size, or a matrix's vector
 * count in its place. */
uint32_t gles_xfb_varying_elements(const gles_xfb_varying &varying);

/* Generates the capture shader of `shape` into a new block of the
 * context's heap (*source, freed by the caller with cmem_heap_free): 0, 1
 * when the source would not fit its buffer (nothing is returned), 2 out of
 * memory. */
int gles_xfb_capture_source(gles_context *ctx, const gles_xfb_shape &shape, char **source);

/* The capture source of a draw of `mode` from the captured varyings of a
 * link (their first output locations and GL types) and the bound object's
 * primitive mode; results as gles_xfb_capture_source. */
int gles_xfb_capture_draw_source(gles_context *ctx, const link_xfb_varyings &xfb, int indexed, int restart,
                                 int layered, GLenum mode, char **source);

/* Selects the capture program of the draw into the bound transform
 * feedback object: 1 when the object holds it, 0 after recording the error
 * (231 without a vertex stage; GL_OUT_OF_MEMORY 1 when the source
 * overflows, which is never compiled; a failed build) or, without an
 * error, when the capture stage has no interface tables. `stages`: the
 * draw's stage table when the caller has it (null: built here). */
int gles_xfb_capture_program_get(gles_context *ctx, int indexed, int force_restart, int layered, GLenum mode,
                                 const gles_stage_record *stages = nullptr);

/* The dictionary key of a source: the SHA-1 of its text as 40 lowercase
 * hexadecimal digits. */
void gles_xfb_capture_digest(const char *source, char key[41]);

/* The program of `source` from the context's dictionary, built and
 * inserted under the source's SHA-1 text when absent (the oldest of more
 * than eight is dropped): 0 with the dictionary's program in *out (no
 * reference for the caller), 2 when it cannot be built or kept. */
int gles_xfb_capture_program_for_source(gles_context *ctx, const char *source, link_program_instance **out);

/* The context's dictionary of built capture programs. */
int gles_xfb_capture_programs_init(gles_context *ctx);
void gles_xfb_capture_programs_term(gles_context *ctx);
/* The built programs the context keeps (for tests and statistics). */
uint32_t gles_xfb_capture_program_count(const gles_context *ctx);

/* The vertex_data record of a draw: `instances` instances of `vertices`
 * vertices from `vertex_offset`, the padded instance stride byte
 * `padded` (bits 0..4 shift, 5..7 odd factor) and the index size code
 * (0 none; 1, 2, 3 for 8-, 16-, 32-bit indices; others count as 32-bit). */
void gles_xfb_vertex_data_fill(gles_xfb_vertex_data *record, uint32_t instances, uint32_t vertices,
                               uint32_t vertex_offset, uint8_t padded, uint32_t index_code);

/* What the draw path hands the capture job of one draw: its state (with
 * the frame memory the job's records come from), its job list and the
 * vertex job the capture reads, its instances, vertices (an indexed
 * draw's indices, at `index_address`) whose slots in the vertex job's
 * output start at vertex `vertex_offset` (an indexed draw's first vertex
 * less its base vertex), the padded instance stride byte, the index size
 * code and the layered flag. */
struct gles_xfb_draw {
    gles_context *ctx;
    cstate_draw_state *state;
    cstate_job_list *list;
    uint32_t vertex_job;
    uint32_t instance_count;
    uint32_t vertex_count;
    uint32_t vertex_offset;
    uint32_t index_code;
    uint8_t padded;
    uint8_t layered;
    /* The outputs are the geometry stage's: `vertex_job` is the geometry
     * output job, whose 32-bit indices with restart name its vertices. */
    uint8_t geometry;
    /* The outputs are the tessellation evaluation stage's: `vertex_job`
     * is its vertex job over the domain points, which the 32-bit indices
     * of the domain name. */
    uint8_t tessellation;
    uint64_t index_address; /* GPU address of the first index */
    /* Layered geometry draws: the list records {first index, indices, 0}
     * of the lists at `index_address`, one per list. */
    uint64_t layer_lists;
    uint32_t layer_list_count;
    uint32_t padding_2;
    const gles_stage_record *stages; /* the draw's stage table; null: built here */
    /* Set when not null: the GPU address of the index input's offset
     * word, which a job reading the draw's first index moves. */
    uint64_t *index_offset_word;
    /* Set when not 0: the output buffer table the draw took before its
     * jobs, `output_table_bytes` of it (the captured varyings' records and
     * the index input's, gles_xfb_capture_table_bytes), whose last record
     * a job of the draw writes on the GPU: the indices' address and size
     * are known only there. The index input starts as an empty one. */
    uint64_t output_table;
    uint32_t output_table_bytes;
    uint32_t padding_3;
};

/* The bytes of an indexed draw's capture output buffer table for the
 * capture stage of `stages`: 16 a captured varying, then 16 for the
 * index input (at the end); 0 when nothing is captured. */
uint32_t gles_xfb_capture_table_bytes(const gles_stage_record &stages);

/* The draw's vertex_data record (slot 55): the one the draw state holds,
 * else a new one from the draw's frame memory, filled and installed;
 * null after recording the error. */
gles_xfb_vertex_data *gles_xfb_vertex_data_get(const gles_xfb_draw &draw);

/* Builds the capture job of the draw after its vertex job (or, for a
 * geometry stage, its output job): the bound object's selected program
 * (gles_xfb_capture_program_get) reads that job's varyings through its
 * attribute tables and writes them through output descriptors into the
 * capture records, appending after the object's earlier draws; an indexed
 * draw's indices are read through one more output descriptor, after the
 * captured ones, and a layered geometry draw's from its lists (slot 2)
 * with their records (slot 57). 1, or 0 (after recording the error, or
 * without one when the capture stage has no interface tables). Layered
 * draws without a geometry stage are refused as unbuilt. */
int gles_xfb_capture_dispatch(const gles_xfb_draw &draw);

/* Where one captured varying goes: its output locations, its elements
 * (a matrix's vectors, else its array size) of `element_bytes` each, the
 * capture record it writes, its first element's attribute offset (the
 * record's misalignment plus, interleaved, the varyings before it), its
 * buffer descriptor (the record's 64-byte aligned address, size and
 * stride), its xfbvar entry and the primitives its record still holds. */
struct gles_xfb_output {
    uint32_t first_location;
    uint32_t elements;
    uint32_t element_bytes;
    uint32_t record;
    uint64_t offset;
    uint64_t buffer_address;
    uint64_t buffer_size;
    gles_xfb_var var;
    uint64_t budget;
};

/* Lays out the `count` varyings of a capture into the object's capture
 * records (`xfb`, with the program's per-buffer strides), writing one entry
 * per varying (uncaptured ones with zero elements and budget ~0) and
 * returning the smallest budget of the captured ones (~0 for none). The
 * location after the last varying, the index attribute's, goes to
 * *index_location. */
uint64_t gles_xfb_capture_layout(const gles_xfb_varying *varyings, uint32_t count, int separate,
                                 const cstate_xfb &xfb, const uint32_t strides[4], uint32_t vertices,
                                 gles_xfb_output *outputs, uint32_t *index_location);

/* Frees what the object's capture jobs kept of their layout (at a new
 * begin and with the object). */
void gles_xfb_capture_plan_free(gles_xfb_capture_state *capture);

/* A new capture of the object: its jobs take fresh blocks and lay their
 * records out again (the old blocks go back to the pool once the frames
 * of the draws before are done with them), while the capture program
 * stays selected until a draw finds it made for other varyings,
 * primitives or a shape of another key. */
void gles_xfb_capture_restart(gles_xfb_capture_state *capture);

/* Everything the object's capture state holds, released (with the
 * object). */
void gles_xfb_capture_state_free(gles_xfb_capture_state *capture);

/* Installs the bound object's index attribute, index buffer and
 * vertex_data records as slots 50, 51 and 55 when all three are set, and,
 * for a layered draw, its layered index-buffer array as slot 57. */
void gles_xfb_capture_sysvals(gles_context *ctx, cstate_draw_state *s, int layered);

#endif
