/* Program descriptors of a stage's variant groups and the memory that
 * holds them; stand-alone stage binaries and the programs made of two. */
#include <string.h>

#include "gles/linker/src/zuno_link_descriptor.h"
#include "gles/linker/src/zuno_link_fixed.h"

// Builds the descriptor bytes for a stage's program variants, in blocks taken from the context's
// CPOM heaps. A stand-alone binary goes through link_stage_binary_load, which parses the
// container, loads one variant, allocates a block, fills it and syncs it to the GPU.
// link_fixed_program_assemble then joins up to two such records with a prepared template into one
// program that borrows their memory. Status 0 means success, 2 a failed allocation and 3 unusable
// input; codes from helper calls pass through.
int link_descriptor_block_alloc(link_descriptor_block *block, cctx_context *ctx, uint32_t kind, int tagged)
{
    memset(block, 0, sizeof(*block));
    block->ctx = ctx;
    // Other kinds have no block of their own: they succeed with cpu null and size 0, so a caller
    // has to look at cpu and not just at the status.
    if (kind > LINK_SLOT_FRAGMENT)
        return 0;
    // An untagged fragment block comes from the plain heap and leaves tagged.record zero. Flush
    // and free rely on that to tell the two sorts of block apart.
    if (kind == LINK_SLOT_FRAGMENT && !tagged) {
        block->cpu = static_cast<uint8_t *>(linkp_heap_alloc(&ctx->cpom.heap, LINK_DESCRIPTOR_SIZE));
        if (!block->cpu)
            return 2;
        memset(block->cpu, 0, LINK_DESCRIPTOR_SIZE);
        block->size = LINK_DESCRIPTOR_SIZE;
        return 0;
    }
    cmem_tagged_heap *heap = kind == LINK_SLOT_FRAGMENT ? &ctx->cpom.fragment_descriptors : &ctx->cpom.descriptors;
    const int status = linkp_tagged_alloc(heap, &block->tagged);
    if (status != 0)
        return status;
    // The CPU writes through the GPU address itself, so this depends on the tagged heap being
    // mapped at the same address on both sides.
    block->cpu = reinterpret_cast<uint8_t *>((uintptr_t)block->tagged.gpu_va);
    block->size = kind == LINK_SLOT_FRAGMENT ? LINK_AUX_DESCRIPTOR_SIZE : LINK_DESCRIPTOR_SIZE;
    memset(block->cpu, 0, block->size);
    return 0;
}

void link_descriptor_block_flush(link_descriptor_block *block)
{
    // Plain heap blocks have no record and need no sync here.
    if (block->tagged.record)
        cmem_tagged_sync_range_to_gpu(&block->tagged, block->cpu, block->size);
}

void link_descriptor_block_free(link_descriptor_block *block)
{
    if (!block)
        return;
    if (!block->tagged.record)
        cmem_heap_free(block->cpu);
    else
        cmem_tagged_free(&block->tagged);
    // Clearing the handle, pointer and size lets callers that test cpu see that the block is gone;
    // ctx stays set.
    memset(&block->tagged, 0, sizeof(block->tagged));
    block->cpu = nullptr;
    block->size = 0;
}

uint32_t link_variant_preload_word(uint32_t word, const cmpbe_chunk_KTNE *ktne, const link_stage_variant *variant,
                                   uint32_t kind)
{
    /* The uniform-register budget has seven bits at 15..21. */
    const uint32_t budget = (variant->uniform_registers & 0x7fu) << 15;
    // For kinds past the fragment slot the caller's word is kept and just the budget field is
    // replaced. The other kinds ignore the word and start from the preload in KTNE, or from 0 if
    // that chunk is absent.
    if (kind > LINK_SLOT_FRAGMENT)
        return (word & ~(0x7fu << 15)) | budget;
    uint32_t preload = 0;
    if (ktne) {
        if (kind == LINK_SLOT_VERTEX || kind == LINK_SLOT_TESS_EVALUATION)
            preload = ktne->spdv ? ktne->spdv->preload_vertex : 0;
        else if (kind == LINK_SLOT_FRAGMENT)
            preload = ktne->spdf ? ktne->spdf->preload_fragment : 0;
        else
            preload = ktne->spdc ? ktne->spdc->preload_compute : 0;
    }
    // Bit 7 is set for fragments even without KTNE. With 5 uniform registers and no KTNE the
    // result is 0x80 | (5 << 15) = 0x28080.
    if (kind == LINK_SLOT_FRAGMENT)
        preload |= 0x80;
    return (preload & ~(0x7fu << 15)) | budget;
}

static void linkp_put16(uint8_t *d, uint32_t at, uint32_t v)
{
    // Bytes are stored low first, whatever the host's byte order or the alignment of the offset.
    // Bits above 15 are dropped: 0x12345 is stored as 0x45, 0x23.
    d[at] = (uint8_t)v;
    d[at + 1] = (uint8_t)(v >> 8);
}

static uint32_t linkp_get16(const uint8_t *d, uint32_t at)
{
    return d[at] | ((uint32_t)d[at + 1] << 8);
}

static void linkp_put32(uint8_t *d, uint32_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        d[at + i] = (uint8_t)(v >> (8 * i));
}

static void linkp_put64(uint8_t *d, uint32_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        d[at + i] = (uint8_t)(v >> (8 * i));
}

static void linkp_putf(uint8_t *d, uint32_t at, float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    linkp_put32(d, at, bits);
}

void link_program_descriptor_header(uint8_t *descriptor, uint32_t kind, const link_descriptor_stage *stage,
                                    const cmpbe_chunk_EBIN *binaries, const uint32_t *indices, uint32_t count)
{
    // The flags of the whole group are merged, so one binary with a barrier or a depth write sets
    // the mode for the shared descriptor.
    uint32_t f = 0;
    for (uint32_t i = 0; i < count; ++i)
        f |= binaries[indices[i]].fsha.flags;
    // With a stage the block is wiped and rebuilt. Without one, its present contents, such as a
    // copied template, survive apart from the fields changed below.
    if (stage) {
        memset(descriptor, 0, LINK_DESCRIPTOR_SIZE);
        linkp_put16(descriptor, 8, stage->table_size_a);
        linkp_put16(descriptor, 10, stage->table_size_b);
        if (!(f & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER)) {
            linkp_put16(descriptor, 12, stage->input_locations);
            linkp_put16(descriptor, 14, stage->varying_locations);
        }
        descriptor[16] = (uint8_t)stage->uniform_buffer_count;
    }
    uint8_t mode = (uint8_t)(descriptor[17] & ~0x3u);
    uint32_t word = linkp_get16(descriptor, 18);
    const bool barrier = (f & cmpbe_chunk_FSHA_flags_HAS_BARRIER) != 0;
    // The low two bits of byte 17 end as 2, or 3 when depth is written. Bit 12 of the word is
    // cleared first so that a value left by a template cannot outlive a shader that writes no
    // stencil.
    if (kind == LINK_SLOT_FRAGMENT) {
        word &= ~(1u << 12);
        mode |= 2;
        if (f & cmpbe_chunk_FSHA_flags_STENCIL_BUFFER_WRITTEN)
            word |= 1u << 12;
        if (f & cmpbe_chunk_FSHA_flags_DEPTH_BUFFER_WRITTEN)
            mode |= 3;
        // The barrier bit is not cleared beforehand, so one already present in a template stays.
        if (barrier)
            mode |= 1u << 3;
    } else if (kind != LINK_SLOT_VERTEX && barrier) {
        mode |= 1u << 3;
    }
    descriptor[17] = mode;
    linkp_put16(descriptor, 18, word);
}

static void linkp_aux_fragment_setup(uint8_t *d)
{
    uint32_t word = linkp_get16(d, 18);
    // Sets bits 5 and 6 and clears 7 and 8, leaving the rest: 0x0980 becomes 0x0860.
    word = (word | (1u << 5) | (1u << 6)) & ~((1u << 7) | (1u << 8));
    linkp_put16(d, 18, word);
    linkp_putf(d, 20, 0.0f);
    linkp_put16(d, 32, 0xffff);
    // Clear bytes 64 to 95 before writing offset 68, or that value would be lost. The writes below
    // run up to byte 127, so the block must hold 128 bytes.
    memset(d + 64, 0, 32);
    linkp_put32(d, 68, 0x122122);
    static const float floats[6] = { 0.0f, 0.0f, 127.0f, 127.0f, 0.0f, 1.0f };
    for (int i = 0; i < 6; ++i)
        linkp_putf(d, 96 + 4 * i, floats[i]);
    linkp_put16(d, 120, 0);
    linkp_put16(d, 122, 0);
    linkp_put16(d, 124, 127);
    linkp_put16(d, 126, 127);
}

void link_program_descriptor_fill(uint8_t *descriptor, uint32_t size, uint32_t kind,
                                  const link_descriptor_stage *stage, const link_stage_variant *variants,
                                  const cmpbe_chunk_EBIN *binaries, const uint32_t *indices, uint32_t count)
{
    // The header has to come first: given a stage it wipes the block, which would erase the
    // addresses and preload words written by the loop.
    link_program_descriptor_header(descriptor, kind, stage, binaries, indices, count);
    linkp_put16(descriptor, 18, linkp_get16(descriptor, 18) | (1u << 11));
    for (uint32_t i = 0; i < count; ++i) {
        // One index selects from both arrays, so variants and binaries must be in the same order.
        const link_stage_variant &v = variants[indices[i]];
        const cmpbe_chunk_EBIN &b = binaries[indices[i]];
        const uint32_t preload = link_variant_preload_word(0, b.ktne, &v, kind);
        // The low byte of nof_reg decides: 32 registers still count as few, 33 do not.
        const bool few_registers = (b.fsha.nof_reg & 0xffu) <= 32;
        // A descriptor has two places for code. Variants with either of these flag bits use the
        // address at 56, the preload at 52 and bits 6 and 7 of byte 17; others use 0, 48 and bits
        // 4 and 5. If two variants of a group choose the same place, the later index wins.
        if (v.variant_flags & 0x240) {
            linkp_put64(descriptor, 56, v.code_address);
            linkp_put32(descriptor, 52, preload);
            descriptor[17] = (uint8_t)((descriptor[17] & ~0xc0u) | (few_registers ? 0x80u : 0));
        } else {
            linkp_put64(descriptor, 0, v.code_address);
            linkp_put32(descriptor, 48, preload);
            descriptor[17] = (uint8_t)((descriptor[17] & ~0x30u) | (few_registers ? 0x20u : 0));
        }
        if (kind != LINK_SLOT_FRAGMENT)
            continue;
        if (v.binary_flags & cmpbe_chunk_FSHA_flags_MODIFIES_COVERAGE)
            linkp_put16(descriptor, 18, linkp_get16(descriptor, 18) | 1u);
        /* The set-up spans both halves: a 64-byte block cannot take it. */
        if ((v.binary_flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER) && size >= LINK_AUX_DESCRIPTOR_SIZE)
            linkp_aux_fragment_setup(descriptor);
        if (b.ktne && b.ktne->pdsc) {
            const cmpbe_chunk_PDSC &p = *b.ktne->pdsc;
            linkp_put16(descriptor, 60, p.varying0);
            linkp_put16(descriptor, 62, p.varying1);
            uint32_t word = linkp_get16(descriptor, 18) & ~0xc000u;
            // Bits 6 and 7 of the wait value move to bits 14 and 15 of the word: 0x40 gives 1,
            // stored as 0x4000.
            word |= ((uint32_t)(p.primary_shader_wait >> 6) & 3u) << 14;
            linkp_put16(descriptor, 18, word);
        }
    }
}

/* ---- Stand-alone stage binaries ---- */

static int linkp_stage_binary_load(cctx_context *ctx, link_stage_binary *record, const link_stage_templates *templates,
                                   uint32_t kind, const void *container, uint64_t size)
{
    cmpbe_chunk_stream stream;
    // The size is clamped, not cut, where size_t is narrower: with 32 bits, 0x100000010 would
    // otherwise turn into 0x10.
    cmpbe_chunk_read_stream_init(&stream, link_container_alloc, link_container_free, link_container_error, container,
                                 size > SIZE_MAX ? SIZE_MAX : (size_t)size);
    stream.user_data = ctx;
    cmpbe_chunk_QCF2 *root = nullptr;
    int status = cmpbe_chunk_read_QCF2(&stream, &root);
    if (status != 0)
        return status == CMPBE_CHUNK_OUT_OF_MEMORY ? 2 : 3;
    const cmpbe_chunk_CMMN *block = link_root_common(root, kind);
    if (!block || block->nof_ebin == 0 || !block->ebin)
        return 3;
    link_stage_code code;
    // Just the first binary of the block is loaded. Errors from here on may leave the record
    // partly filled; link_stage_binary_load does the cleanup.
    status = link_stage_code_ref(ctx, &code, &block->ebin[0], 0);
    if (status == 0)
        status = link_variant_load(ctx, &record->variant, &code, kind, nullptr, nullptr);
    if (status != 0)
        return status;
    /* An auxiliary fragment binary's set-up spans 128 bytes, which only
     * the tagged fragment blocks hold. */
    const int aux = kind == LINK_SLOT_FRAGMENT && (record->variant.binary_flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER);
    // The variant must be loaded by now, since its flags decide which heap the block comes from.
    status = link_descriptor_block_alloc(&record->block, ctx, kind, aux);
    if (status != 0)
        return status;
    if (templates && kind == LINK_SLOT_VERTEX)
        memcpy(record->block.cpu, templates->vertex, LINK_DESCRIPTOR_SIZE);
    else if (templates && kind == LINK_SLOT_FRAGMENT)
        memcpy(record->block.cpu, templates->fragment, LINK_DESCRIPTOR_SIZE);
    const uint32_t index = 0;
    // The null stage keeps the header from wiping the template copied above. The single variant
    // and binary form a group of one, at index 0.
    link_program_descriptor_fill(record->block.cpu, record->block.size, kind, nullptr, &record->variant, code.binary,
                                 &index, 1);
    // Sync after the last CPU write, or the GPU copy could miss part of the descriptor.
    link_descriptor_block_flush(&record->block);
    return 0;
}

int link_stage_binary_load(cctx_context *ctx, link_stage_binary *record, const link_stage_templates *templates,
                           uint32_t kind, const void *container, uint64_t size)
{
    // Zeroing first lets the failure path clean up from whatever point the load reached.
    memset(record, 0, sizeof(*record));
    if (kind > LINK_SLOT_FRAGMENT || !container)
        return 3;
    // The chunk brackets the whole load and is released on success and failure alike, so nothing
    // kept in the record may live in it.
    cmem_linear_chunk *chunk = cmem_linear_chunk_begin(&ctx->cpom.linear);
    if (!chunk)
        return 2;
    const int status = linkp_stage_binary_load(ctx, record, templates, kind, container, size);
    if (status != 0) {
        link_variant_free(&record->variant);
        // A null cpu means the load failed before it had a block to give back.
        if (record->block.cpu)
            link_descriptor_block_free(&record->block);
        memset(record, 0, sizeof(*record));
    }
    cmem_linear_chunk_release(chunk);
    return status;
}

void link_stage_binary_free(link_stage_binary *record)
{
    if (!record)
        return;
    link_variant_free(&record->variant);
    if (record->block.cpu)
        link_descriptor_block_free(&record->block);
}

// Takes the address of the holder so that it can be cleared along with the free, leaving no
// dangling pointer.
void link_owned_buffer_release(void **holder)
{
    cmem_heap_free(*holder);
    *holder = nullptr;
}

/* ---- Programs of two stand-alone stages ---- */

static void linkp_fixed_stage_take(const link_fixed_template *fixed, link_fixed_program *out, uint32_t which,
                                   const link_stage_binary *record)
{
    const uint32_t slot = which == LINK_FIXED_VERTEX ? LINK_SLOT_VERTEX : LINK_SLOT_FRAGMENT;
    link_stage *stage = &out->stages[which];
    link_stage_variant *variant = &out->variants[which];
    *stage = fixed->stages[which];
    *variant = fixed->variants[which];
    /* The variant keeps its GPU address beside the code handle. */
    variant->code_memory = record->variant.code_memory;
    // Template values for code and storage give way to those of the loaded binary; the other
    // variant fields stay as the template has them.
    variant->code_address = record->variant.code_address;
    variant->storage_offset = record->variant.storage_offset;
    variant->storage_size = record->variant.storage_size;
    if (slot == LINK_SLOT_FRAGMENT) {
        memcpy(variant->rt_formats, record->variant.rt_formats, sizeof(variant->rt_formats));
        memcpy(variant->rt_returns, record->variant.rt_returns, sizeof(variant->rt_returns));
    }
    // This is a shallow copy: the record still owns the block and the code memory. It must outlive
    // the program, and the block must not be freed through both.
    out->blocks[which] = record->block;
    out->entries[which] = fixed->entries[which];
    out->entries[which].variant = variant;
    out->entries[which].block = &out->blocks[which];
    // The copied stage still holds the template's pointers, so they are redirected to members of
    // out. As they point into out itself, copying or moving the structure would leave the copy
    // referring to the old one.
    stage->entries = &out->entries[which];
    stage->variants = variant;
    stage->blocks = &out->blocks[which];
    stage->entry_count = stage->variant_count = stage->block_count = 1;
    out->program.stages[slot] = stage;
    out->program.stage_mask |= (uint8_t)(1u << slot);
}

void link_fixed_program_assemble(const link_fixed_template *fixed, link_fixed_program *out,
                                 const link_stage_binary *fragment, const link_stage_binary *vertex,
                                 const link_fixed_varying_slots *slots)
{
    out->program = fixed->program;
    // The template's stages are dropped first, so a stage passed as null is absent from both the
    // pointers and the mask.
    out->program.stages[LINK_SLOT_VERTEX] = nullptr;
    out->program.stages[LINK_SLOT_FRAGMENT] = nullptr;
    out->program.stage_mask = 0;
    memset(&out->storage, 0, sizeof(out->storage));
    if (fragment) {
        linkp_fixed_stage_take(fixed, out, LINK_FIXED_FRAGMENT, fragment);
        out->program.fragment_outputs.write_mask = 0xf;
    }
    if (vertex)
        linkp_fixed_stage_take(fixed, out, LINK_FIXED_VERTEX, vertex);
    if (slots) {
        out->storage.count = slots->storage_count;
        // The entries are borrowed, not copied, so the slots' storage array must stay alive as
        // long as the program uses it.
        out->storage.entries = const_cast<link_storage_entry *>(slots->storage);
    }
    for (uint32_t which = 0; which < 2; ++which) {
        // A stage that was not taken is skipped, since this call has not filled its entry in
        // out->stages.
        if (!(out->program.stage_mask & (1u << (which == LINK_FIXED_VERTEX ? LINK_SLOT_VERTEX : LINK_SLOT_FRAGMENT))))
            continue;
        link_remap_table &table = out->stages[which].varying_slots;
        // The table inherited from the template is discarded even when no slots are given, leaving
        // it empty. With slots, both stages share the same words and the one storage list in out.
        memset(&table, 0, sizeof(table));
        if (slots) {
            table.count = slots->count;
            table.views = 1;
            table.words = slots->words;
            table.storage = &out->storage;
        }
    }
}
