/* A linked stage's variants: loaded from the stage's binaries, paired
 * halves grouped and given one thread-storage layout, sorted into the table
 * draws scan, and the draw-time selection from that table. */
#include <stdlib.h>
#include <string.h>

#include "gles/linker/src/zuno_link_program.h"

// A position half and its varying half carry the same flags except for which bit of their pair is
// set. The 0x20 bit belongs to both, so 0x120 pairs with 0x60 and not with 0x40.
// linkp_group_indices tests these same bits as literals (0x160, 0x120), so the values must change
// together.
enum : uint32_t {
    LINKP_POSITION = 0x100,       /* vertex position half */
    LINKP_VARYING = 0x40,         /* vertex varying half */
    LINKP_EVAL_POSITION = 0x400,  /* evaluation position half */
    LINKP_EVAL_VARYING = 0x200,   /* evaluation varying half */
    LINKP_EPTA = 0x20,
    LINKP_PILOT = LINK_PILOT_BIT,
    LINKP_PILOT_BITS = LINK_PILOTEE_BITS,
    LINKP_FLAG_BITS = 0x1ffffff,
};

// Builds the flags the other half would have by swapping the half bit and keeping the rest, then
// takes the group of the first earlier variant that matches. Without a match, or for a variant
// that is not a half, it opens a new group. groups[0..j) must already be filled, so calls go in
// ascending j. Flags 0x100, 0x40, 0x120, 0x60 give groups 0, 0, 1, 1.
uint32_t link_stage_variant_group(const link_stage_variant *variants, const uint32_t *groups, uint32_t j,
                                  uint32_t *group_count)
{
    const uint32_t v = variants[j].variant_flags;
    uint32_t partner;
    if (v & LINKP_POSITION)
        partner = (v & ~(LINKP_POSITION | LINKP_VARYING)) | LINKP_VARYING;
    else if (v & LINKP_VARYING)
        partner = (v & ~(LINKP_POSITION | LINKP_VARYING)) | LINKP_POSITION;
    else if (v & LINKP_EVAL_POSITION)
        partner = (v & ~(LINKP_EVAL_POSITION | LINKP_EVAL_VARYING)) | LINKP_EVAL_VARYING;
    else if (v & LINKP_EVAL_VARYING)
        partner = (v & ~(LINKP_EVAL_POSITION | LINKP_EVAL_VARYING)) | LINKP_EVAL_POSITION;
    else
        return (*group_count)++;
    for (uint32_t i = 0; i < j; ++i)
        if ((variants[i].variant_flags & LINKP_FLAG_BITS) == partner)
            return groups[i];
    return (*group_count)++;
}

// Returns 0 on success or when there are no binaries, 2 when allocation fails, 3 when the code
// list does not match the binary count, or else the status of the failing variant load. The
// caller's groups array needs room for one number per binary.
int link_stage_load_variants(cctx_context *ctx, link_stage *stage, const link_stage_code_list *codes,
                             const cmpbe_chunk_QCF2 *root, const cmpbe_chunk_CMMN *block, uint32_t *groups,
                             uint32_t *group_count)
{
    *group_count = 0;
    const uint32_t n = block ? block->nof_ebin : 0;
    if (n == 0)
        return 0;
    if (!codes || codes->count != n)
        return 3;
    stage->variants =
        static_cast<link_stage_variant *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_stage_variant) * n));
    if (!stage->variants)
        return 2;
    // Zeroed and counted before the first load, so a failure midway leaves the entries after the
    // failing one all zero rather than uninitialised.
    memset(stage->variants, 0, sizeof(link_stage_variant) * n);
    stage->variant_count = n;
    for (uint32_t j = 0; j < n; ++j) {
        const int status = link_variant_load(ctx, &stage->variants[j], &codes->codes[j], stage->kind, root, block);
        stage->variant_flags_union |= stage->variants[j].variant_flags;
        if (status != 0)
            return status;
        groups[j] = link_stage_variant_group(stage->variants, groups, j, group_count);
    }
    return 0;
}

// Gives both halves of a pair the larger offset, and a size that still fits the longer tail beyond
// it. With offset 16, size 48 and offset 32, size 40, the tails are 32 and 8, so both halves end
// up with offset 32 and size 64.
int link_stage_share_storage(link_stage *stage)
{
    const uint64_t n = stage->variant_count;
    // Checked for every stage kind before anything is changed; the unsigned tail subtractions
    // below would wrap if an offset exceeded its size.
    for (uint64_t i = 0; i < n; ++i)
        if (stage->variants[i].storage_offset > stage->variants[i].storage_size)
            return 3;
    if (stage->kind != LINK_SLOT_VERTEX && stage->kind != LINK_SLOT_TESS_EVALUATION)
        return 0;
    /* The last position and varying halves, without and with the EPTA bit. */
    link_stage_variant *position[2] = { nullptr, nullptr };
    link_stage_variant *varying[2] = { nullptr, nullptr };
    for (uint64_t i = 0; i < n; ++i) {
        link_stage_variant *v = &stage->variants[i];
        const uint32_t epta = (v->variant_flags & LINKP_EPTA) ? 1 : 0;
        if (v->variant_flags & (LINKP_POSITION | LINKP_EVAL_POSITION))
            position[epta] = v;
        else if (v->variant_flags & (LINKP_VARYING | LINKP_EVAL_VARYING))
            varying[epta] = v;
    }
    for (int k = 0; k < 2; ++k) {
        link_stage_variant *a = position[k], *b = varying[k];
        if (!a || !b)
            continue;
        const uint32_t offset = a->storage_offset > b->storage_offset ? a->storage_offset : b->storage_offset;
        const uint32_t da = a->storage_size - a->storage_offset, db = b->storage_size - b->storage_offset;
        const uint32_t size = offset + (da > db ? da : db);
        a->storage_offset = b->storage_offset = offset;
        a->storage_size = b->storage_size = size;
    }
    return 0;
}

static bool linkp_is_aux(const link_stage_variant *v)
{
    return (v->binary_flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER) != 0;
}

static bool linkp_is_special(const link_stage_variant *v)
{
    return linkp_is_aux(v) || (v->variant_flags & ~0xfu) != 0;
}

// These are whole-value comparisons, so a variant with one of these bits plus another flag does
// not count. All three values lie above the low four bits, which makes every such variant special
// as well.
static bool linkp_is_pilot(const link_stage_variant *v)
{
    return v->variant_flags == 0x80 || v->variant_flags == 0x2000 || v->variant_flags == 0x200000;
}

// Orders non-special variants first, then pilots, then the other special ones, each set by rising
// rt_num. Flags 0x40, 0x80 and 0 therefore sort as 0, 0x80, 0x40, whatever their rt_num.
int link_variant_entry_compare(const link_variant_entry *a, const link_variant_entry *b)
{
    const bool sa = linkp_is_special(a->variant), sb = linkp_is_special(b->variant);
    if (!sa && sb)
        return -1;
    if (sa && !sb)
        return 1;
    const bool pa = linkp_is_pilot(a->variant), pb = linkp_is_pilot(b->variant);
    if (pa != pb)
        return pa ? -1 : 1;
    if (a->variant->rt_num != b->variant->rt_num)
        return a->variant->rt_num < b->variant->rt_num ? -1 : 1;
    // The original index breaks the remaining ties. qsort is not stable, so without this the order
    // of equal variants would be unspecified.
    if (a->index != b->index)
        return a->index < b->index ? -1 : 1;
    return 0;
}

static int linkp_entry_compare(const void *a, const void *b)
{
    return link_variant_entry_compare(static_cast<const link_variant_entry *>(a),
                                      static_cast<const link_variant_entry *>(b));
}

// Entries hold pointers into stage->variants and blocks, so neither array may move or be freed
// while the entries are in use. Sorting moves only the entries, and each keeps its own variant,
// block and original index. groups is read only during this call.
int link_stage_build_entries(cctx_context *ctx, link_stage *stage, const uint32_t *groups,
                             link_descriptor_block *blocks)
{
    const uint64_t n = stage->variant_count;
    stage->first_aux_entry = nullptr;
    if (n == 0)
        return 0;
    stage->entries =
        static_cast<link_variant_entry *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_variant_entry) * n));
    if (!stage->entries)
        return 2;
    for (uint64_t j = 0; j < n; ++j)
        stage->entries[j] = { &stage->variants[j], blocks ? &blocks[groups[j]] : nullptr, j,
                              stage->variants[j].variant_flags, linkp_is_aux(&stage->variants[j]) ? 1u : 0u };
    stage->entry_count = n;
    // A single entry needs no sorting; first_aux_entry stays null and no answers table is built.
    if (n == 1)
        return 0;
    qsort(stage->entries, n, sizeof(link_variant_entry), linkp_entry_compare);
    // Done after the sort, because qsort moves entries by value and an earlier pointer would then
    // refer to a different variant.
    for (uint64_t j = 0; j < n; ++j)
        if (linkp_is_aux(stage->entries[j].variant)) {
            stage->first_aux_entry = &stage->entries[j];
            break;
        }
    return link_stage_build_answers(ctx, stage);
}

/* ---- Selection answers ---- */

/* At most this many flag bits between `required` and the state: 256
 * answers in 512 slots (6 KB). */
#define LINKP_ANSWER_BITS 8

// Hashes the pair to the top bits of a 32-bit product mix, then probes linearly to the first empty
// slot. It does not compare keys, so it suits only the insertion of distinct pairs. The probe ends
// because the table is at most half full.
static uint32_t linkp_answer_slot(const link_variant_answers *a, uint32_t required, uint32_t masked)
{
    uint32_t i = ((required * 0x9e3779b1u) ^ (masked * 0x85ebca77u)) >> a->shift;
    while (a->slots[i].entry != LINK_ANSWER_EMPTY)
        i = (i + 1) & a->slot_mask;
    return i;
}

// Runs link_stage_scan_variant ahead of time for each flag combination and stores the resulting
// entry index. The entries must already be in final order, since a later sort would make the
// indices stale. Returning 0 does not imply a table: with too few or too many entries, or too many
// bits, answers stays zeroed.
int link_stage_build_answers(cctx_context *ctx, link_stage *stage)
{
    link_stage_free_answers(stage);
    if (stage->entry_count < 2 || stage->entry_count >= LINK_ANSWER_NONE)
        return 0;
    uint32_t flags = 0;
    for (uint64_t i = 0; i < stage->entry_count; ++i)
        flags |= stage->entries[i].variant_flags;
    /* What the scan reads of the state: the masked bits of the flags when
     * no pilotee is required, and whether pilots run. */
    const uint32_t state_bits = (flags & ~LINK_PILOTEE_BITS) | LINK_PILOT_BIT;
    // Three flag bits, none of them pilot or pilotee bits, give 3 + 4 = 7 bits: 128 answers in 256
    // slots. A fourth such flag gives 4 + 5 = 9, which is over the limit.
    const uint32_t bits = (uint32_t)__builtin_popcount(flags) + (uint32_t)__builtin_popcount(state_bits);
    if (bits > LINKP_ANSWER_BITS)
        return 0;
    // The extra bit doubles the slots relative to the answers, and also keeps the shift of 32 -
    // log2 below 32.
    const uint32_t log2 = bits + 1;
    const uint32_t count = 1u << log2;
    link_variant_answer *slots =
        static_cast<link_variant_answer *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_variant_answer) * count));
    if (!slots)
        return 2;
    for (uint32_t i = 0; i < count; ++i)
        slots[i] = { 0, 0, LINK_ANSWER_EMPTY };
    link_variant_answers a = { slots, count - 1, 32u - log2, flags, state_bits };
    /* Every subset of the flags as `required`, with every subset of the
     * read state bits. */
    uint32_t required = 0;
    // Zero is both the first subset and the sign that the walk has wrapped, so both loops test at
    // the end. If flags is 0, the outer body still runs once.
    do {
        uint32_t masked = 0;
        do {
            const link_variant_entry *e = link_stage_scan_variant(stage, required, masked);
            slots[linkp_answer_slot(&a, required, masked)] = {
                required, masked, e ? (uint32_t)(e - stage->entries) : LINK_ANSWER_NONE
            };
            // Steps to the next larger subset of state_bits, and from the full set back to 0. For
            // bits 101 the values run 0, 1, 4, 5, 0.
            masked = (masked - state_bits) & state_bits;
        } while (masked);
        required = (required - flags) & flags;
    } while (required);
    stage->answers = a;
    return 0;
}

// Clearing the whole struct drops the freed pointer, so a rebuild or a second call does not free
// the same slots again.
void link_stage_free_answers(link_stage *stage)
{
    cmem_heap_free(stage->answers.slots);
    memset(&stage->answers, 0, sizeof(stage->answers));
}

// The three arrays run in parallel by k. This has to follow link_stage_build_entries, which sets
// first_aux_entry; a stage without an aux entry has both bits cleared so that no earlier values
// remain.
void link_program_set_aux_info(link_program *program)
{
    static const uint32_t kinds[3] = { LINK_SLOT_COMPUTE, LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT };
    static const uint32_t bits[3] = { LINK_AUX_COMPUTE, LINK_AUX_VERTEX, LINK_AUX_FRAGMENT };
    static const uint32_t texture_bits[3] = { 8, 4, 1 };
    for (int k = 0; k < 3; ++k) {
        link_stage *stage = program->stages[kinds[k]];
        if (!stage)
            continue;
        stage->aux_entry = stage->first_aux_entry;
        if (!stage->aux_entry) {
            stage->aux_bit = stage->aux_texture_bit = 0;
            continue;
        }
        stage->aux_bit = bits[k];
        stage->aux_texture_bit =
            (stage->aux_entry->variant->binary_flags & cmpbe_chunk_FSHA_flags_HAS_TEXTURE) ? texture_bits[k] : 0;
    }
}

/* The variants of group k, in variant order; a varying half whose flags
 * are exactly the EPTA varying form also runs the stage's first plain
 * position half. */
static uint32_t linkp_group_indices(const link_stage *stage, const uint32_t *groups, uint32_t k, uint32_t *out)
{
    uint32_t count = 0;
    const uint32_t n = (uint32_t)stage->variant_count;
    for (uint32_t j = 0; j < n; ++j) {
        if (groups[j] != k)
            continue;
        out[count++] = j;
        // True when 0x40 and 0x20 are set and 0x100 is clear; other bits are ignored. With flags
        // 0x100, 0x40, 0x120, 0x60, group 1 yields indices 2, 3 and then 0, borrowed from group 0.
        // Each member adds at most one extra index, hence the limit of twice n.
        if ((stage->variants[j].variant_flags & 0x160) != 0x60)
            continue;
        for (uint32_t p = 0; p < n; ++p)
            if ((stage->variants[p].variant_flags & 0x120) == 0x100) {
                out[count++] = p;
                break;
            }
    }
    return count;
}

// Storage is shared before the descriptors are filled from the variants, and entries come last
// because they point at the finished blocks. On failure only the scratch memory is freed here;
// whatever was already attached to the stage stays there.
int link_stage_build(cctx_context *ctx, link_stage *stage, const link_stage_code_list *codes,
                     const cmpbe_chunk_QCF2 *root, const cmpbe_chunk_CMMN *block)
{
    const uint32_t n = block && block->ebin ? block->nof_ebin : 0;
    if (n == 0)
        return 0;
    /* Group numbers and one group's index list (at most twice n). */
    uint32_t *scratch = static_cast<uint32_t *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(uint32_t) * 3u * n));
    if (!scratch)
        return 2;
    uint32_t *groups = scratch, *indices = scratch + n;
    uint32_t group_count = 0;
    int status = link_stage_load_variants(ctx, stage, codes, root, block, groups, &group_count);
    if (status == 0)
        status = link_stage_share_storage(stage);
    if (status == 0) {
        stage->blocks = static_cast<link_descriptor_block *>(
            linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_descriptor_block) * group_count));
        if (!stage->blocks)
            status = 2;
        else
            memset(stage->blocks, 0, sizeof(link_descriptor_block) * group_count);
    }
    const link_descriptor_stage tables = { stage->table_size_a, stage->table_size_b, stage->input_locations,
                                           stage->varying_locations, stage->uniform_buffer_count };
    for (uint32_t k = 0; status == 0 && k < group_count; ++k) {
        const uint32_t count = linkp_group_indices(stage, groups, k, indices);
        const bool aux = count && (stage->variants[indices[0]].binary_flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER);
        link_descriptor_block *b = &stage->blocks[k];
        status = link_descriptor_block_alloc(b, ctx, stage->kind, aux ? 1 : 0);
        if (status != 0)
            break;
        // Raised only after the block's allocation succeeds, so block_count covers exactly the
        // allocated blocks if a later one fails.
        stage->block_count = k + 1;
        link_program_descriptor_fill(b->cpu, b->size, stage->kind, &tables, stage->variants, block->ebin, indices,
                                     count);
        link_descriptor_block_flush(b);
    }
    if (status == 0)
        status = link_stage_build_entries(ctx, stage, groups, stage->blocks);
    cmem_heap_free(scratch);
    return status;
}
