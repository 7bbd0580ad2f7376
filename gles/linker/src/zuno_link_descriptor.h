/* GPU program descriptors: the 64-byte block (128 bytes for auxiliary
 * fragment shaders) through which the GPU starts a group of variants. */
#ifndef ZUNO_LINK_DESCRIPTOR_H
#define ZUNO_LINK_DESCRIPTOR_H

#include "gles/linker/src/zuno_link_variant.h"

#define LINK_DESCRIPTOR_SIZE 64u
#define LINK_AUX_DESCRIPTOR_SIZE 128u

struct link_descriptor_block {
    uint8_t *cpu;            /* the descriptor bytes */
    cmem_hmem_handle tagged; /* empty: the block lives in the context heap */
    cctx_context *ctx;
    uint32_t size;           /* bytes the block holds */
};

/* What the descriptor reads of the linked stage. */
struct link_descriptor_stage {
    uint32_t table_size_a;
    uint32_t table_size_b;
    uint32_t input_locations;   /* location count of the input slot table */
    uint32_t varying_locations; /* location count of the varying slot table */
    uint32_t uniform_buffer_count;
};

/* Kinds 0-4 take a 64-byte tagged block; the fragment kind 64 bytes of the
 * context heap, or with `tagged` a 128-byte tagged block; kinds above 5 do
 * nothing. 0; 1 when the tagged heap fails; 2 when the heap does. */
int link_descriptor_block_alloc(link_descriptor_block *block, cctx_context *ctx, uint32_t kind, int tagged);
/* Makes a tagged block's bytes visible to the GPU: all of a 128-byte
 * block, whose second half the GPU reads too. */
void link_descriptor_block_flush(link_descriptor_block *block);
void link_descriptor_block_free(link_descriptor_block *block);

uint32_t link_variant_preload_word(uint32_t word, const cmpbe_chunk_KTNE *ktne, const link_stage_variant *variant,
                                   uint32_t kind);
/* Clearing and table sizes (with a stage) and the per-kind bits. */
void link_program_descriptor_header(uint8_t *descriptor, uint32_t kind, const link_descriptor_stage *stage,
                                    const cmpbe_chunk_EBIN *binaries, const uint32_t *indices, uint32_t count);
/* The descriptor (`size` bytes) of the group of variants at `indices`. An
 * auxiliary fragment variant's set-up needs 128 bytes and is left out of a
 * smaller descriptor. */
void link_program_descriptor_fill(uint8_t *descriptor, uint32_t size, uint32_t kind,
                                  const link_descriptor_stage *stage, const link_stage_variant *variants,
                                  const cmpbe_chunk_EBIN *binaries, const uint32_t *indices, uint32_t count);

#endif
