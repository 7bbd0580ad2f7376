/* Stage binaries as variants: their code copied into the link's chunk,
 * uploaded into GPU code memory, their relocations resolved against the
 * stage's uniforms, and a fragment stage's output summary. */
#include <string.h>

#include "gles/linker/src/zuno_link_variant.h"

// Turns the compiled binaries of a stage into what the link and the draws need. Code records are
// made first, pointing at the container's bytes or at a copy in the context's linear chunk.
// link_variant_load then takes one record, uploads its code, fills the variant's fields and, given
// the stage's common part, resolves relocations into heap memory. The upload comes first because a
// fragment variant's return addresses are built from the code's GPU address. Code memory and
// relocations belong to the variant until link_variant_free, also after a failed load. The
// fragment output summary is separate and reads just the container.
int link_stage_code_ref(cctx_context *ctx, link_stage_code *out, const cmpbe_chunk_EBIN *binary, int copy)
{
    out->binary = binary;
    out->length = binary->objc.size;
    out->code = binary->objc.data;
    // An empty binary succeeds even when a copy is asked for: nothing is allocated and the record
    // keeps the container's pointer.
    if (!copy || out->length == 0)
        return 0;
    uint8_t *bytes = static_cast<uint8_t *>(linkp_linear_alloc(ctx, out->length));
    if (!bytes) {
        // The record still has its binary and length here, so a null code pointer beside a nonzero
        // length marks the failed copy.
        out->code = nullptr;
        return 2;
    }
    if (binary->objc.data)
        memcpy(bytes, binary->objc.data, out->length);
    out->code = bytes;
    return 0;
}

int link_stage_code_copy_all(cctx_context *ctx, link_stage_code_list *out, const cmpbe_chunk_EBIN *binaries,
                             uint32_t count)
{
    out->codes = nullptr;
    out->count = 0;
    if (count == 0)
        return 0;
    link_stage_code *codes =
        static_cast<link_stage_code *>(linkp_linear_alloc(ctx, sizeof(link_stage_code) * (size_t)count));
    if (!codes)
        return 2;
    // The list is published with its full count before the copies are made. Zeroing first means
    // that when a copy fails, the records after it read as null and length 0 and not as leftover
    // memory.
    memset(codes, 0, sizeof(link_stage_code) * (size_t)count);
    out->codes = codes;
    out->count = count;
    for (uint32_t i = 0; i < count; ++i) {
        const int status = link_stage_code_ref(ctx, &codes[i], &binaries[i], 1);
        if (status != 0)
            return status;
    }
    return 0;
}

int link_variant_upload_code(const link_stage_code *code, cmem_hmem_heap *heap, link_stage_variant *variant,
                             uint64_t *address)
{
    // The 7 is the log2 of the alignment, 1 << 7 = 128. The length passed here is nonzero when
    // called from link_variant_load, which skips the upload for empty code.
    int status = linkp_hmem_alloc(heap, &variant->code_memory, code->length, 7);
    if (status != 0)
        return status;
    cmem_mapping mapping;
    status = cmem_hmem_map(&variant->code_memory, &mapping);
    if (status != 0) {
        cmem_hmem_free(&variant->code_memory);
        // link_variant_free decides by code_memory.record whether there is memory to give back.
        // Clearing the handle keeps it from freeing this block a second time.
        memset(&variant->code_memory, 0, sizeof(variant->code_memory));
        return status;
    }
    // A binary may state a length without having bytes; its GPU memory is then filled with zeros,
    // so no stale contents are left there.
    if (code->code)
        memcpy(mapping.cpu, code->code, code->length);
    else
        memset(mapping.cpu, 0, code->length);
    // The CPU writes must be made visible to the GPU while the mapping still exists, so the sync
    // comes before the unmap. The GPU address read from the mapping stays in use after it.
    cmem_mapping_sync_range_to_gpu(&mapping, mapping.cpu, code->length);
    *address = mapping.gpu_va;
    cmem_mapping_unmap(&mapping);
    return 0;
}

// Translates container variant bits into the linker's own flags. The same bit can mean a different
// flag in another stage: the pilotee bit gives 0x2000 for compute, 0x80 for vertex and 0x200000
// for fragment, which is why rows are matched on kind as well as bit. Bits without a row for the
// kind are dropped.
uint32_t link_variant_flags_from_binary(uint32_t variant_bits, uint32_t binary_flags, uint32_t kind)
{
    struct row {
        uint32_t kind, bit, flag;
    };
    static const row rows[] = {
        { LINK_SLOT_COMPUTE, cmpbe_chunk_FSHA_variant_IS_PILOTEE_VARIANT, 0x2000 },
        { LINK_SLOT_VERTEX, cmpbe_chunk_FSHA_variant_IS_ATTRIBUTE_VARIANT, 0x40 },
        { LINK_SLOT_VERTEX, cmpbe_chunk_FSHA_variant_IS_EPTA_VARIANT, 0x20 },
        { LINK_SLOT_VERTEX, cmpbe_chunk_FSHA_variant_IS_PILOTEE_VARIANT, 0x80 },
        { LINK_SLOT_VERTEX, cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT, 0x100 },
        { LINK_SLOT_TESS_CONTROL, cmpbe_chunk_FSHA_variant_IS_NO_INDEX_BUFFER_VARIANT, 0x800 },
        { LINK_SLOT_TESS_EVALUATION, cmpbe_chunk_FSHA_variant_IS_ATTRIBUTE_VARIANT, 0x200 },
        { LINK_SLOT_TESS_EVALUATION, cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT, 0x400 },
        { LINK_SLOT_GEOMETRY, cmpbe_chunk_FSHA_variant_IS_GEOMETRY_COUNT_VARIANT, 0x1000 },
        { LINK_SLOT_FRAGMENT, cmpbe_chunk_FSHA_variant_IS_NOLOD_VARIANT, 0x10000 },
        { LINK_SLOT_FRAGMENT, cmpbe_chunk_FSHA_variant_IS_NO_SAMPLER_TRANSFORM_VARIANT, 0x20000 },
        { LINK_SLOT_FRAGMENT, cmpbe_chunk_FSHA_variant_IS_PER_FRAGMENT_VARIANT, 0x40000 },
        { LINK_SLOT_FRAGMENT, cmpbe_chunk_FSHA_variant_IS_NOBLEND_VARIANT, 0x80000 },
        { LINK_SLOT_FRAGMENT, cmpbe_chunk_FSHA_variant_IS_NO_ATEST_VARIANT, 0x100000 },
        { LINK_SLOT_FRAGMENT, cmpbe_chunk_FSHA_variant_IS_PILOTEE_VARIANT, 0x200000 },
        { LINK_SLOT_FRAGMENT, cmpbe_chunk_FSHA_variant_IS_INSTANCED_PILOTEE_VARIANT, 0x400000 },
        { LINK_SLOT_FRAGMENT, cmpbe_chunk_FSHA_variant_IS_FAST_EXTERNAL_SAMPLER_TRANSFORM_VARIANT, 0x1000000 },
    };
    uint32_t flags = 0;
    for (const row &r : rows)
        if (r.kind == kind && (variant_bits & r.bit))
            flags |= r.flag;
    // This flag comes from the binary's general flags and not from its variant bits, so it cannot
    // be a row of the table.
    if (kind == LINK_SLOT_FRAGMENT && (binary_flags & cmpbe_chunk_FSHA_flags_HAS_RAW_FORMAT))
        flags |= 0x800000;
    return flags;
}

/* Output format codes by scalar type (float, signed, unsigned) and size
 * (16, 32, 64 bits); -1 leaves the entry as it is. */
static int32_t linkp_rt_format(uint32_t type, uint32_t size)
{
    // Rows are type - 1 and columns size - 1. Type 2 (signed) with size 3 (64 bits) reads
    // codes[1][2] = 7; unsigned 64 bits has no code.
    static const int32_t codes[3][3] = { { 0, 1, 6 }, { 4, 2, 7 }, { 5, 3, -1 } };
    if (type < 1 || type > 3 || size < 1 || size > 3)
        return -1;
    return codes[type - 1][size - 1];
}

// Checks the whole index list before the callers write anything, so a bad index at the end cannot
// leave a half-updated table. A null list is accepted when the count is 0.
static int linkp_rt_indices_valid(const uint8_t *rt_index, uint32_t count)
{
    if (count > LINK_RENDER_TARGETS || (count && !rt_index))
        return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (rt_index[i] >= LINK_RENDER_TARGETS)
            return 0;
    return 1;
}

int link_variant_rt_formats(uint32_t table[LINK_RENDER_TARGETS], const uint32_t *sizes, const uint32_t *types,
                            const uint8_t *rt_index, uint32_t count)
{
    if (!linkp_rt_indices_valid(rt_index, count) || (count && (!sizes || !types)))
        return 3;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t code = linkp_rt_format(types[i], sizes[i]);
        // Outputs with an unknown type or size are skipped without an error and keep the table's
        // earlier value. If two outputs name the same target, the later one wins.
        if (code >= 0)
            table[rt_index[i]] = (uint32_t)code;
    }
    return 0;
}

int link_variant_rt_returns(uint32_t table[LINK_RENDER_TARGETS], const cmpbe_chunk_SPDf *spdf,
                            uint64_t code_address)
{
    if (!linkp_rt_indices_valid(spdf->rt_index, spdf->rt_count) || (spdf->rt_count && !spdf->return_addr))
        return 3;
    for (uint32_t i = 0; i < spdf->rt_count; ++i) {
        const uint32_t r = spdf->return_addr[i];
        // An offset of 0xffffffff means there is no return address and is stored as 0. Otherwise
        // the low 32 bits of the code address are added: code at 0x100002000 with offset 0x40
        // gives 0x2040.
        table[spdf->rt_index[i]] = r == 0xffffffffu ? 0 : (uint32_t)code_address + r;
    }
    return 0;
}

// The returned pointer points into the stage's own chunk, so it lives as long as the container
// does. An absent stage and an unknown kind both give null.
const cmpbe_chunk_CMMN *link_root_common(const cmpbe_chunk_QCF2 *root, uint32_t kind)
{
    switch (kind) {
    case LINK_SLOT_COMPUTE:
        return root->ccom ? &root->ccom->cmmn : nullptr;
    case LINK_SLOT_VERTEX:
        return root->cver ? &root->cver->cmmn : nullptr;
    case LINK_SLOT_TESS_CONTROL:
        return root->ctsc ? &root->ctsc->cmmn : nullptr;
    case LINK_SLOT_TESS_EVALUATION:
        return root->ctse ? &root->ctse->cmmn : nullptr;
    case LINK_SLOT_GEOMETRY:
        return root->cgeo ? &root->cgeo->cmmn : nullptr;
    case LINK_SLOT_FRAGMENT:
        return root->cfra ? &root->cfra->cmmn : nullptr;
    default:
        return nullptr;
    }
}

static int linkp_convert_relocations(cctx_context *ctx, link_stage_variant *variant, const cmpbe_chunk_EBIN *ebin,
                                     const cmpbe_chunk_CMMN *stage_block)
{
    variant->relocation_count = 0;
    if (ebin->nof_rloc == 0)
        return 0;
    if (!ebin->rloc)
        return 3;
    link_relocation *relocations =
        static_cast<link_relocation *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_relocation) * ebin->nof_rloc));
    if (!relocations)
        return 2;
    memset(relocations, 0, sizeof(link_relocation) * ebin->nof_rloc);
    // The array is handed to the variant before it is filled. If a record below is rejected with
    // 3, link_variant_free still finds the memory and releases it.
    variant->relocations = relocations;
    variant->relocation_count = ebin->nof_rloc;
    const cmpbe_chunk_SSYM &uniforms = stage_block->suni;
    for (uint32_t i = 0; i < ebin->nof_rloc; ++i) {
        const cmpbe_chunk_RLOC &r = ebin->rloc[i];
        link_relocation &out = relocations[i];
        out.register_offset = r.reg_offset;
        // The two highest symbol indices are markers and not uniforms, so they must be tested
        // before the index is used to look up the symbol table.
        if (r.sym_idx == 0xfffe) {
            out.buffer = -2;
            out.offset = r.uni_offset;
            out.size = 2;
        } else if (r.sym_idx == 0xffff) {
            out.buffer = -1;
            // For this buffer the container's size goes into the upper half of the offset, and the
            // record's own size is fixed at 4. An offset of 8 with size 3 becomes 0x30008.
            out.offset = r.uni_offset + ((uint32_t)r.size << 16);
            out.size = 4;
        } else {
            /* A relocation against a uniform the stage does not have is
             * container data the linker cannot trust. */
            if (r.sym_idx >= uniforms.count || !uniforms.symb)
                return 3;
            // A uniform's address packs its buffer in the upper 16 bits and its offset in the
            // lower 16. Address 0x20010 with a relocation offset of 4 gives buffer 2, offset 0x14.
            const uint32_t address = uniforms.symb[r.sym_idx].address;
            out.buffer = (int32_t)(address >> 16);
            out.offset = r.uni_offset + (address & 0xffffu);
            out.size = r.size;
        }
    }
    return 0;
}

int link_variant_load(cctx_context *ctx, link_stage_variant *variant, const link_stage_code *code, uint32_t kind,
                      const cmpbe_chunk_QCF2 *root, const cmpbe_chunk_CMMN *stage_block)
{
    const cmpbe_chunk_EBIN &ebin = *code->binary;
    // An upload failure does not return at once: the plain fields below are still filled and the
    // status is handed back later. Bad render target data found in between returns 3 in its place.
    int status = 0;
    if (code->length != 0)
        status = link_variant_upload_code(code, &ctx->cpom.code_heap, variant, &variant->code_address);

    const cmpbe_chunk_FSHA &fsha = ebin.fsha;
    // Bytes are rounded up to 16-byte units, so 17 bytes take 2 units. The sum is done in 64 bits
    // so that a value near the 32-bit limit does not wrap to a small one.
    variant->storage_offset = (uint32_t)(((uint64_t)fsha.offset + 15u) >> 4);
    variant->storage_size = (uint32_t)(((uint64_t)fsha.tls_size + 15u) >> 4);
    variant->stage_parameter = 0;
    if (root && kind == LINK_SLOT_COMPUTE && root->ccom)
        variant->stage_parameter = root->ccom->kern.workgroup_local_size;
    else if (root && kind == LINK_SLOT_TESS_CONTROL && root->ctsc)
        variant->stage_parameter = root->ctsc->mtes.n_vertices;
    variant->rt_num = (uint8_t)ebin.rt_num;
    variant->uniform_registers = fsha.nof_rmu;
    variant->registers = fsha.nof_reg;
    variant->binary_flags = fsha.flags;
    variant->aux_index = ebin.aux_idx;
    variant->variant_flags = link_variant_flags_from_binary(fsha.variant, fsha.flags, kind);

    if (kind == LINK_SLOT_FRAGMENT && ebin.ktne && ebin.ktne->spdf && ebin.ktne->spdf->rt_count != 0) {
        const cmpbe_chunk_SPDf &spdf = *ebin.ktne->spdf;
        int checked = link_variant_rt_formats(variant->rt_formats, spdf.size, spdf.type, spdf.rt_index, spdf.rt_count);
        // The return addresses need code_address, so this has to follow the upload.
        if (checked == 0)
            checked = link_variant_rt_returns(variant->rt_returns, &spdf, variant->code_address);
        if (checked != 0)
            return 3;
    }
    // Without the stage's common part there is no uniform table to resolve against, so relocations
    // and uniform_register_bytes are left as the caller zeroed them.
    if (status != 0 || !stage_block)
        return status;

    variant->uniform_register_bytes = 0;
    status = linkp_convert_relocations(ctx, variant, &ebin, stage_block);
    if (status != 0)
        return status;
    const cmpbe_chunk_CMMN *common = root ? link_root_common(root, kind) : nullptr;
    if (common && common->nof_ebin && common->ebin) {
        // The size is taken from the largest register count among all binaries of the stage, not
        // just this one, at 8 bytes a register. Counts of 5 and 12 give 96 bytes for either
        // variant.
        uint32_t most = 0;
        for (uint32_t i = 0; i < common->nof_ebin; ++i)
            most = common->ebin[i].fsha.nof_rmu > most ? common->ebin[i].fsha.nof_rmu : most;
        variant->uniform_register_bytes = 8ull * most;
    }
    return 0;
}

// Also serves variants whose load failed part of the way. Clearing the handle, the pointer and the
// count means a repeated call finds no code memory left to free.
void link_variant_free(link_stage_variant *variant)
{
    if (!variant)
        return;
    if (variant->code_memory.record)
        cmem_hmem_free(&variant->code_memory);
    memset(&variant->code_memory, 0, sizeof(variant->code_memory));
    cmem_heap_free(variant->relocations);
    variant->relocations = nullptr;
    variant->relocation_count = 0;
}

link_fragment_outputs link_fragment_output_info(const cmpbe_chunk_CMMN *stage_block)
{
    link_fragment_outputs out = { 1, 0, 0, 0, 0 };
    if (!stage_block || stage_block->nof_ebin == 0 || !stage_block->ebin)
        return out;
    /* The main binary: auxiliary ones are passed over while others follow. */
    uint32_t chosen = 0;
    // The search stops at the last binary even if that one is auxiliary too, so chosen is a valid
    // index: with two auxiliary binaries it ends at 1.
    while (chosen + 1 < stage_block->nof_ebin &&
           (stage_block->ebin[chosen].fsha.flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER))
        ++chosen;
    const uint32_t flags = stage_block->ebin[chosen].fsha.flags;
    const uint32_t r = stage_block->ebin[chosen].rt_num;
    // With this flag rt_num is a bit mask. The target count is the highest set bit plus one, gaps
    // included, and each of the first four targets adds four write bits. A mask of 0b101 gives
    // rt_count 3 and write_mask 0xf0f; an empty mask gives 1 and 0.
    if (flags & cmpbe_chunk_FSHA_flags_HAS_MRT_MASK) {
        out.rt_count = 1;
        for (uint32_t bit = 32; bit-- > 0;)
            if (r & (1u << bit)) {
                out.rt_count = bit + 1;
                break;
            }
        for (uint32_t n = 0; n < 4; ++n)
            if (r & (1u << n))
                out.write_mask |= 0xfu << (4 * n);
    } else if (flags & cmpbe_chunk_FSHA_flags_LOCAL_STORAGE_WRITE) {
        out.rt_count = 2;
        out.write_mask = 0xff;
    } else {
        out.write_mask = 0xf;
    }
    // The three reads use separate bits of the word: 0-3 for colour, 24 for depth and 16-23 for
    // stencil. As they do not overlap, adding equals setting, and all three together give
    // 0x1ff000f.
    if (flags & cmpbe_chunk_FSHA_flags_COLOR_BUFFER_READ)
        out.read_word |= 0xf;
    if (flags & cmpbe_chunk_FSHA_flags_DEPTH_BUFFER_READ)
        out.read_word += 0x1000000;
    if (flags & cmpbe_chunk_FSHA_flags_STENCIL_BUFFER_READ)
        out.read_word += 0xff0000;
    out.rt_value = r;
    out.local_storage_use = ((flags & cmpbe_chunk_FSHA_flags_LOCAL_STORAGE_READ) ? 1u : 0u) |
                            ((flags & cmpbe_chunk_FSHA_flags_LOCAL_STORAGE_WRITE) ? 2u : 0u);
    return out;
}
