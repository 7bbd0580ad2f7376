/* What GLES 1.x rendering needs of the linker: stand-alone stage binaries
 * (one compiled stage loaded outside any program link), the template
 * program the fixed-function shaders are assembled into, the varying slot
 * table joining a generated vertex and fragment shader, and the sampler
 * uniforms of the eight texture units. */
#ifndef ZUNO_LINK_FIXED_H
#define ZUNO_LINK_FIXED_H

#include <stddef.h>

#include "gles/linker/src/zuno_link_descriptor.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/src/zuno_link_varying.h"

/* ---- Stand-alone stage binaries ---------------------------------------- */

struct link_stage_binary {
    link_stage_variant variant;
    link_descriptor_block block;
};

/* The 64-byte descriptor templates of stand-alone vertex and fragment
 * stages, in that order. */
struct link_stage_templates {
    uint8_t vertex[LINK_DESCRIPTOR_SIZE];
    uint8_t fragment[LINK_DESCRIPTOR_SIZE];
};

/* Loads the first binary of the container's `kind` stage (0-5) into a
 * cleared record: code uploaded, descriptor written from the kind's
 * template (vertex and fragment) and flushed. 0; 1 GPU memory, 2 host
 * memory, 3 a container that does not hold such a binary. A failure leaves
 * nothing allocated. */
int link_stage_binary_load(cctx_context *ctx, link_stage_binary *record, const link_stage_templates *templates,
                           uint32_t kind, const void *container, uint64_t size);
/* Null does nothing. */
void link_stage_binary_free(link_stage_binary *record);

/* Frees the context-heap buffer *holder points to and clears *holder. */
void link_owned_buffer_release(void **holder);

/* ---- The fixed-function template --------------------------------------- */

#define LINK_FIXED_SLOTS 17u
#define LINK_FIXED_INPUTS 14u
#define LINK_FIXED_UNITS 8u

enum : uint32_t {
    LINK_FIXED_VERTEX = 0,
    LINK_FIXED_FRAGMENT = 1,
};

/* The fixed-function vertex key's flag bits this table maps. */
enum : uint32_t {
    LINK_FIXED_KEY_TWO_SIDED = 0x100,  /* front and back colours at 3 and 4 */
    LINK_FIXED_KEY_POINT_SIZE = 0x1000,
    LINK_FIXED_KEY_FOG = 0x2000,       /* one half float at location 1 */
    LINK_FIXED_KEY_CLIP = 0x4000,      /* one half float at location 0 */
};

struct link_fixed_vertex_key {
    uint32_t flags;
    uint32_t unit_mask; /* bit i: texture unit i passes coordinates */
};

/* The varying slot table of a vertex key: the words of the 17 locations
 * (context heap) and the storage entries they name. */
struct link_fixed_varying_slots {
    uint32_t count;
    uint64_t *words;
    uint32_t storage_count;
    link_storage_entry storage[3];
};

/* One allocation: the program, the descriptor templates right behind it,
 * then the two stages and what their single variant needs. The GLES layer
 * embeds it in its fixed-function state; no release ever frees it. */
struct link_fixed_template {
    link_program program;
    link_stage_templates descriptors;
    link_stage stages[2];
    link_variant_entry entries[2];
    link_stage_variant variants[2];
    link_descriptor_block blocks[2];
    uint64_t vertex_buffer_sizes[1];
    uint64_t fragment_buffer_sizes[2];
};
static_assert(offsetof(link_fixed_template, descriptors) == sizeof(link_program),
              "the descriptor templates follow the program record");
static_assert(sizeof(link_stage_templates) == 2 * LINK_DESCRIPTOR_SIZE, "two 64-byte templates");

/* A program assembled from the template and two stand-alone stages: the
 * stages and their single variant live in the record itself. */
struct link_fixed_program {
    link_program program;
    link_stage stages[2];
    link_variant_entry entries[2];
    link_stage_variant variants[2];
    link_descriptor_block blocks[2];
    link_storage_table storage;
};

/* Fills zeroed storage with the template; returns it. */
link_fixed_template *link_fixed_template_init(link_fixed_template *fixed);
/* The template's destroy callback: does nothing. */
void link_noop_destroy(cutils_refcount *ref);
/* The 17 words (context heap) and storage entries of `key`; 0, or 2 when
 * memory runs out. Released with link_owned_buffer_release on the words. */
int link_fixed_varying_slots_build(cctx_context *ctx, link_fixed_varying_slots *table, link_fixed_vertex_key key);
/* Eight sampler location records and sixteen per-stage sampler entries
 * (vertex units 0-7, then fragment units 0-7), unit i at location i. 0, or
 * 2 with nothing kept. Both arrays are released with
 * link_owned_buffer_release. */
int link_fixed_sampler_uniforms_create(cctx_context *ctx, link_location_entry **records,
                                       link_sampler_record **entries);
/* A program of the template's stages whose code and descriptors are the
 * records' (either may be null); `slots` (may be null) gives the present
 * stages their varying slot table. The output points into `slots`, which
 * must live as long as it. */
void link_fixed_program_assemble(const link_fixed_template *fixed, link_fixed_program *out,
                                 const link_stage_binary *fragment, const link_stage_binary *vertex,
                                 const link_fixed_varying_slots *slots);

#endif
