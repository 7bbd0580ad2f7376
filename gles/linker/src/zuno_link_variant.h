/* One compiled binary of a stage as the linker keeps it: its code records
 * (the code the link reads, in the link's own chunk), the variant record
 * with the code uploaded to GPU memory and its relocations resolved, and
 * the output summary of a fragment stage. */
#ifndef ZUNO_LINK_VARIANT_H
#define ZUNO_LINK_VARIANT_H

#include "gles/linker/src/zuno_link_priv.h"

/* The code of one binary: the container's record and its bytes. */
struct link_stage_code {
    const cmpbe_chunk_EBIN *binary;
    const uint8_t *code;
    uint32_t length;
};

/* The code records of one stage, in the container's binary order. */
struct link_stage_code_list {
    link_stage_code *codes;
    uint32_t count;
};

struct link_relocation {
    int32_t buffer;   /* -2, -1: the driver's own buffers; else a uniform buffer */
    uint32_t offset;
    uint32_t register_offset;
    uint32_t padding;
    uint64_t size;
};
static_assert(sizeof(link_relocation) == 24, "relocation record");

#define LINK_RENDER_TARGETS 8u

/* A binary loaded for draws. The draw path's selection record carries the
 * name link_variant; this one is the stage's own copy of the binary. */
struct link_stage_variant {
    cmem_hmem_handle code_memory;
    uint64_t code_address;      /* 0: the binary has no code */
    uint32_t storage_offset;    /* 16-byte units */
    uint32_t storage_size;      /* 16-byte units */
    uint32_t stage_parameter;
    uint32_t uniform_registers;
    uint32_t registers;
    uint32_t binary_flags;
    uint32_t variant_flags;
    uint32_t aux_index;
    uint8_t rt_num;
    uint64_t uniform_register_bytes;
    uint32_t relocation_count;
    link_relocation *relocations;
    uint32_t rt_formats[LINK_RENDER_TARGETS];
    uint32_t rt_returns[LINK_RENDER_TARGETS];
};

/* The fragment output summary. */
struct link_fragment_outputs {
    uint32_t rt_count;
    uint32_t read_word;
    uint32_t write_mask;
    uint32_t rt_value;
    uint32_t local_storage_use; /* bit 0: reads pixel local storage, bit 1: writes it */
};

/* {binary, code, size}: copy 0 refers to the container's bytes, copy 1 to a
 * copy in the context's linear chunk. 0, or 2 when the copy fails. */
int link_stage_code_ref(cctx_context *ctx, link_stage_code *out, const cmpbe_chunk_EBIN *binary, int copy);
/* One record per binary, each with its own copy of the code in the linear
 * chunk. 0, or 2 at the first failed allocation (records so far stay). */
int link_stage_code_copy_all(cctx_context *ctx, link_stage_code_list *out, const cmpbe_chunk_EBIN *binaries,
                             uint32_t count);
/* The code into `heap` at 128-byte alignment; its GPU address to *address.
 * 0; 1 when the allocation fails, 2 when the mapping does (nothing kept). */
int link_variant_upload_code(const link_stage_code *code, cmem_hmem_heap *heap, link_stage_variant *variant,
                             uint64_t *address);
uint32_t link_variant_flags_from_binary(uint32_t variant_bits, uint32_t binary_flags, uint32_t kind);
/* Both return 3 when an index names no render target (nothing written). */
int link_variant_rt_formats(uint32_t table[LINK_RENDER_TARGETS], const uint32_t *sizes, const uint32_t *types,
                            const uint8_t *rt_index, uint32_t count);
int link_variant_rt_returns(uint32_t table[LINK_RENDER_TARGETS], const cmpbe_chunk_SPDf *spdf,
                            uint64_t code_address);
/* The common part of the container's `kind` stage; null without one. */
const cmpbe_chunk_CMMN *link_root_common(const cmpbe_chunk_QCF2 *root, uint32_t kind);
/* Fills a zeroed variant from the code record's binary. `root` and
 * `stage_block` (the common part of the binary's stage) may be null. 0;
 * the upload's code; 2 out of memory; 3 for container data that names a
 * render target or uniform that does not exist. The caller frees the
 * variant in every case. */
int link_variant_load(cctx_context *ctx, link_stage_variant *variant, const link_stage_code *code, uint32_t kind,
                      const cmpbe_chunk_QCF2 *root, const cmpbe_chunk_CMMN *stage_block);
/* Frees code and relocations and clears them; null does nothing. */
void link_variant_free(link_stage_variant *variant);
/* From the fragment stage's common part (null: no fragment binary). */
link_fragment_outputs link_fragment_output_info(const cmpbe_chunk_CMMN *stage_block);

#endif
