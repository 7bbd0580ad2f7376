/* Stage resource tables and shader variants: for one shader stage of a job,
 * the texture and sampler descriptor tables, the push-uniform block, the
 * uniform-buffer table, the built-in words and the attribute tables, each
 * reused from the previous job while the stage's dirty bits and the
 * layout's generations say it is still valid; and the choice of the
 * stage's compiled variant for the draw's key. */
#include "cframe/src/zuno_cframe_jobs.h"

#include <string.h>

namespace {

enum { TABLE_SAMPLERS = 0, TABLE_TEXTURES = 1, TABLE_UNIFORMS = 2, TABLE_PUSH = 3 };
enum { GEN_TEXTURES = 0, GEN_UNIFORMS = 1, GEN_PUSH = 2 };

constexpr uint32_t DESCRIPTOR = 32;
constexpr uint32_t STAGE_KEY_KEEP = 0xFE003FF0u;
constexpr uint32_t VARIANT_MASK = 0x1FFFFFFu;
constexpr uint32_t FRAGMENT_KEY_KEEP = 0x01FFC00Fu;
constexpr uint32_t KEY_ONE_TARGET = 0x4000u;
/* The special forms' compare mask. The one-target bit chooses which bits
 * a candidate keeps but is no variant's own bit (a linked variant's key
 * never holds it), so it takes no part in the compare. */
constexpr uint32_t FRAGMENT_SEARCH_MASK = 0x1DFFFFFu & ~KEY_ONE_TARGET;
constexpr uint32_t KEY_14 = 1u << 14, KEY_16 = 1u << 16, KEY_17 = 1u << 17, KEY_18 = 1u << 18,
                   KEY_24 = 1u << 24;
/* The largest uniform-buffer entry: 12 bits of 16-byte units. */
constexpr uint64_t UNIFORM_UNITS_MAX = 4096;
constexpr uint32_t INSTANCE_PUSH_STRIDE = 512;
constexpr uint64_t STORAGE_UNBOUND = 0x8000000000000000ull;

inline bool stale(const cstate_draw_state *s, uint32_t which, uint32_t stage)
{
    return (s->stage_dirty[which] >> stage) & 1u;
}

inline void clean(cstate_draw_state *s, uint32_t which, uint32_t stage)
{
    s->stage_dirty[which] = (uint8_t)(s->stage_dirty[which] & ~(1u << stage));
}

/* Sampler entry of one slot, adjusted to the texture bound beside it. */
void fill_sampler(const cstate_draw_state *s, const link_stage_record *rec, uint32_t entry, uint32_t slot,
                  uint8_t *sampler)
{
    const cstate_sampler_record *state = static_cast<const cstate_sampler_record *>(s->slots[slot].first);
    if (state)
        memcpy(sampler, state->descriptor, DESCRIPTOR);
    else
        memset(sampler, 0, DESCRIPTOR);
    const cstate_texture_record *texture = static_cast<const cstate_texture_record *>(s->slots[slot].second);
    if (texture) {
        const uint32_t dimension = (texture->descriptor[0] >> 4) & 7u;
        if (dimension == 1) {
            const uint8_t third = sampler[2] & 0xFu;
            sampler[1] = (uint8_t)(third | third << 4);
        } else if (dimension == 2 || dimension == 4 || dimension == 5) {
            sampler[1] = (uint8_t)((sampler[1] & 0xF0u) | sampler[1] >> 4);
        }
    }
    const bool never_compares = !state || state->compare == 0 ||
                                (rec->sampler_words && entry < rec->sampler_word_count && rec->sampler_words[entry]);
    if (never_compares)
        sampler[2] = (uint8_t)(sampler[2] & ~0x40u);
    if (sampler[10] & 0x1Fu)
        sampler[3] = (uint8_t)(sampler[3] & ~0x18u);
}

void fill_texture(const cstate_draw_state *s, const link_resource_layout *layout, uint32_t slot, uint8_t *texture)
{
    const cstate_texture_record *record = static_cast<const cstate_texture_record *>(s->slots[slot].second);
    if (!record) {
        memset(texture, 0, DESCRIPTOR);
        return;
    }
    memcpy(texture, record->descriptor, DESCRIPTOR);
    if (layout->flags & (1u << 24))
        cframep_put16(texture, 8, (cframep_get16(texture, 8) & 0xF000u) | 0x444u);
}

/* Table entry i's resource slot; slots past the draw state read as empty. */
inline uint32_t slot_of(const link_resource_layout *layout, uint32_t i)
{
    return layout->slots[i] < CSTATE_RESOURCE_SLOTS ? layout->slots[i] : CSTATE_RESOURCE_SLOTS;
}

inline uint32_t texture_count(const link_resource_layout *layout)
{
    return layout->slots ? layout->slot_count : 0u;
}

/* Whether the stage's texture table is current (its samplers may not be). */
inline bool textures_valid(const cstate_draw_state *s, uint32_t stage, const link_resource_layout *layout)
{
    return s->stage_generations[GEN_TEXTURES][stage] == layout->generation && !stale(s, CSTATE_DIRTY_TEXTURES, stage) &&
           (texture_count(layout) == 0 || s->stage_tables[TABLE_TEXTURES][stage]);
}

inline bool texture_tables_current(const cstate_draw_state *s, uint32_t stage, const link_stage_record *rec)
{
    return textures_valid(s, stage, &rec->layout) && !stale(s, CSTATE_DIRTY_SAMPLERS, stage) &&
           (texture_count(&rec->layout) == 0 || s->stage_tables[TABLE_SAMPLERS][stage]);
}

/* The sampler table (and the texture table, unless null) of a stage's
 * used slots from the resource slots; a slot past the slots gets zero
 * entries. */
void cstate_fill_texture_tables(const cstate_draw_state *s, const link_stage_record *rec, uint8_t *samplers,
                                uint8_t *textures)
{
    const link_resource_layout *layout = &rec->layout;
    for (uint32_t i = 0, count = texture_count(layout); i < count; ++i) {
        const uint32_t slot = slot_of(layout, i);
        if (slot == CSTATE_RESOURCE_SLOTS) {
            memset(samplers + DESCRIPTOR * i, 0, DESCRIPTOR);
            if (textures)
                memset(textures + DESCRIPTOR * i, 0, DESCRIPTOR);
            continue;
        }
        fill_sampler(s, rec, i, slot, samplers + DESCRIPTOR * i);
        if (textures)
            fill_texture(s, layout, slot, textures + DESCRIPTOR * i);
    }
}

/* The texture and sampler tables of a stage whose tables are not current
 * (kept out of line: unchanged draws only test them). */
__attribute__((noinline)) int texture_tables(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                             link_stage_record *rec)
{
    const link_resource_layout *layout = &rec->layout;
    const uint32_t count = texture_count(layout);
    const bool valid = textures_valid(s, stage, layout);
    bool rebuilt = false;
    if (count) {
        cmem_hmem_handle h;
        if (valid) {
            /* Only samplers changed: the texture table stays; the sampler
             * entries follow the same rules as in a full build. */
            const int status = cstatep_alloc(allocator, &h, (uint64_t)DESCRIPTOR * count, 5);
            if (status != CFRAME_OK)
                return status;
            uint8_t *samplers = cframep_cpu(h.gpu_va);
            cstate_fill_texture_tables(s, rec, samplers, nullptr);
            s->stage_tables[TABLE_SAMPLERS][stage] = samplers;
        } else {
            const int status = cstatep_alloc(allocator, &h, 2ull * DESCRIPTOR * count, 6);
            if (status != CFRAME_OK)
                return status;
            uint8_t *textures = cframep_cpu(h.gpu_va);
            uint8_t *samplers = textures + (size_t)DESCRIPTOR * count;
            cstate_fill_texture_tables(s, rec, samplers, textures);
            s->stage_tables[TABLE_TEXTURES][stage] = textures;
            s->stage_tables[TABLE_SAMPLERS][stage] = samplers;
        }
        rebuilt = true;
    } else {
        s->stage_tables[TABLE_TEXTURES][stage] = s->stage_tables[TABLE_SAMPLERS][stage] = nullptr;
    }
    clean(s, CSTATE_DIRTY_TEXTURES, stage);
    clean(s, CSTATE_DIRTY_SAMPLERS, stage);
    s->stage_generations[GEN_TEXTURES][stage] = layout->generation;
    if (rebuilt) {
        if (rec->flags & (LINK_STAGE_POINT_PREJOB | LINK_STAGE_COMPUTE_PREJOB))
            s->pending_prejobs |= CSTATE_PREJOB_POINT | CSTATE_PREJOB_VERTEX;
        else if (rec->flags & (1u << 3))
            s->pending_prejobs |= CSTATE_PREJOB_COMPUTE;
    }
    return CFRAME_OK;
}

/* Pre-job push blocks: the stage's flag bits and its pending bit. */
struct prejob_push {
    uint32_t stage, flag_bits, pending;
};
const prejob_push prejob_pushes[] = {
    { LINK_SLOT_FRAGMENT, LINK_STAGE_POINT_PREJOB | LINK_STAGE_POINT_PUSH, CSTATE_PREJOB_POINT },
    { LINK_SLOT_VERTEX, LINK_STAGE_VERTEX_PREJOB | LINK_STAGE_VERTEX_PUSH, CSTATE_PREJOB_VERTEX },
    { LINK_SLOT_COMPUTE, LINK_STAGE_COMPUTE_PREJOB | LINK_STAGE_COMPUTE_PUSH, CSTATE_PREJOB_COMPUTE },
};

/* Every flag bit a pre-job push block needs: most stages have none. */
constexpr uint32_t PREJOB_PUSH_BITS = LINK_STAGE_POINT_PREJOB | LINK_STAGE_POINT_PUSH | LINK_STAGE_VERTEX_PREJOB |
                                      LINK_STAGE_VERTEX_PUSH | LINK_STAGE_COMPUTE_PREJOB | LINK_STAGE_COMPUTE_PUSH;

inline const prejob_push *prejob_push_of(const link_stage_record *rec, uint32_t stage)
{
    if (!(rec->flags & PREJOB_PUSH_BITS))
        return nullptr;
    for (const prejob_push &p : prejob_pushes)
        if (p.stage == stage && (rec->flags & p.flag_bits) == p.flag_bits)
            return &p;
    return nullptr;
}

/* The bytes of built-in words a build changed (none while hi is 0), and
 * the push entries that may read them (of those reading built-ins). */
struct builtin_change {
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    uint64_t push_entries = ~0ull;
};

/* True when the word changed. */
inline bool set_builtin(link_resource_layout *layout, int64_t index, uint64_t value, builtin_change *changed)
{
    if (index < 0 || index >= (int64_t)layout->builtin_count || !layout->builtins)
        return false;
    if (layout->builtins[index] != value) {
        layout->builtins[index] = value;
        const uintptr_t at = (uintptr_t)&layout->builtins[index];
        if (at < changed->lo)
            changed->lo = at;
        if (at + sizeof(uint64_t) > changed->hi)
            changed->hi = at + sizeof(uint64_t);
        return true;
    }
    return false;
}

} // namespace

int cstate_fill_push_block(const link_resource_layout *layout, const link_variant *variant, uint8_t *block)
{
    const uint64_t n = variant->push_size;
    memset(block, 0, n);
    for (uint32_t i = 0; i < variant->push_count; ++i) {
        const link_push_entry &e = variant->push_layout[i];
        if (e.length > n || e.destination > n - e.length)
            return CFRAME_ERROR_INVALID;
        const uint8_t *source;
        if (e.source < 0xFFFFFFFEu) {
            if (e.source >= layout->uniform_entry_count || !layout->default_storage)
                return CFRAME_ERROR_INVALID;
            const uint64_t offset = (uint64_t)layout->uniform_entries[e.source].offset + e.source_offset;
            if (offset > layout->default_size || e.length > layout->default_size - offset)
                return CFRAME_ERROR_INVALID;
            source = layout->default_storage + offset;
        } else {
            /* Inline values start at the entry's second word. */
            if (e.length > sizeof(e) - sizeof(e.source))
                return CFRAME_ERROR_INVALID;
            source = reinterpret_cast<const uint8_t *>(&e.source_offset);
        }
        memcpy(block + e.destination, source, (size_t)e.length);
    }
    return CFRAME_OK;
}

namespace {

/* Whether the stage's push block is current, or it has none. */
inline bool push_block_current(const cstate_draw_state *s, uint32_t stage, const link_stage_record *rec,
                               const link_variant *variant)
{
    const link_resource_layout *layout = &rec->layout;
    if (layout->push_in_default || !variant || variant->push_count == 0 || !variant->push_layout)
        return true;
    const prejob_push *prejob = prejob_push_of(rec, stage);
    const bool per_instance = stage == LINK_SLOT_FRAGMENT && (rec->flags2 & LINK_STAGE_PER_INSTANCE);
    bool rebuild = stale(s, CSTATE_DIRTY_PUSH, stage) || s->stage_generations[GEN_PUSH][stage] !=
                   layout->uniform_generation || !s->stage_tables[TABLE_PUSH][stage];
    if (prejob) {
        if (stage == LINK_SLOT_VERTEX || per_instance)
            rebuild = true;
        else if ((s->pending_prejobs & prejob->pending) || stale(s, CSTATE_DIRTY_UNIFORM_BUFFERS, stage) ||
                 s->stage_generations[GEN_UNIFORMS][stage] != layout->uniform_generation)
            rebuild = true;
    }
    return !rebuild;
}

/* The push block of a stage whose block is not current. */
__attribute__((noinline)) int push_block(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                         link_stage_record *rec, const link_variant *variant, uint32_t instances)
{
    link_resource_layout *layout = &rec->layout;
    const prejob_push *prejob = prejob_push_of(rec, stage);
    const uint64_t n = variant->push_size;
    const bool blocks = stage == LINK_SLOT_FRAGMENT && cstatep_push_per_instance(rec, instances);
    const uint64_t size = blocks ? (uint64_t)INSTANCE_PUSH_STRIDE * instances : n;
    if (blocks && n > INSTANCE_PUSH_STRIDE)
        return CFRAME_ERROR_INVALID;
    cmem_hmem_handle h;
    int status = cstatep_alloc(prejob ? &s->frame_memory->gpu_alloc_3 : allocator, &h, size ? size : 8, 3);
    if (status != CFRAME_OK)
        return status;
    uint8_t *block = cframep_cpu(h.gpu_va);
    if (prejob) {
        /* The pre-job shader finds the block through the stage's uniforms,
         * and the block itself may carry that address: publish it before
         * the copy. */
        if (rec->prejob_block_word < 0 || (uint32_t)rec->prejob_block_word >= layout->builtin_count)
            return CFRAME_ERROR_INVALID;
        s->pending_prejobs |= prejob->pending;
        builtin_change changed;
        set_builtin(layout, rec->prejob_block_word, h.gpu_va, &changed);
        if (changed.hi) /* the uniform-buffer copy holds the old address */
            s->stage_dirty[CSTATE_DIRTY_UNIFORM_BUFFERS] |= (uint8_t)(1u << stage);
    }
    status = cstate_fill_push_block(layout, variant, block);
    if (status != CFRAME_OK)
        return status;
    if (blocks)
        for (uint32_t i = 1; i < instances; ++i)
            memcpy(block + (size_t)INSTANCE_PUSH_STRIDE * i, block, (size_t)n);
    s->stage_tables[TABLE_PUSH][stage] = block;
    /* The entries a later patch copies again: those reading built-in words
     * (the fill has checked every entry's bounds). */
    uint64_t entries = 0;
    const uintptr_t from = (uintptr_t)layout->builtins, to = from + 8ull * layout->builtin_count;
    for (uint32_t i = 0; i < variant->push_count && i < 64; ++i) {
        const link_push_entry &e = variant->push_layout[i];
        if (e.source >= 0xFFFFFFFEu)
            continue;
        const uintptr_t at = (uintptr_t)layout->default_storage + layout->uniform_entries[e.source].offset +
                             e.source_offset;
        if (at < to && at + e.length > from)
            entries |= 1ull << i;
    }
    s->push_builtin_entries[stage] = entries;
    s->push_variants[stage] = variant->push_count <= 64 ? variant : nullptr;
    clean(s, CSTATE_DIRTY_PUSH, stage);
    s->stage_generations[GEN_PUSH][stage] = layout->uniform_generation;
    return CFRAME_OK;
}

/* Whether the push block can be the stage's last one with the built-in
 * words patched: it was current before the built-ins changed, the same
 * variant filled it and nothing else fills it per draw (pre-jobs publish
 * their own block's address, per-instance blocks repeat it). */
inline bool push_block_patchable(const cstate_draw_state *s, uint32_t stage, const link_stage_record *rec,
                                 const link_variant *variant, uint32_t instances)
{
    return s->push_variants[stage] == variant && !prejob_push_of(rec, stage) &&
           !(stage == LINK_SLOT_FRAGMENT && cstatep_push_per_instance(rec, instances));
}

/* The last push block copied into `block`, with every entry that reads a
 * changed built-in byte copied again from the default storage: the bytes a
 * full fill writes. */
void patch_push_into(cstate_draw_state *s, uint32_t stage, const link_stage_record *rec, const link_variant *variant,
                     const builtin_change &changed, uint8_t *block)
{
    const link_resource_layout *layout = &rec->layout;
    memcpy(block, s->stage_tables[TABLE_PUSH][stage], (size_t)variant->push_size);
    /* The fill that built the last block checked these entries against the
     * same variant and layout. */
    for (uint64_t m = s->push_builtin_entries[stage] & changed.push_entries; m; m &= m - 1) {
        const link_push_entry &e = variant->push_layout[__builtin_ctzll(m)];
        const uint8_t *source = layout->default_storage + layout->uniform_entries[e.source].offset + e.source_offset;
        if ((uintptr_t)source < changed.hi && (uintptr_t)source + e.length > changed.lo)
            memcpy(block + e.destination, source, (size_t)e.length);
    }
    s->stage_tables[TABLE_PUSH][stage] = block;
    clean(s, CSTATE_DIRTY_PUSH, stage);
}

__attribute__((noinline)) int patch_push_block(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                               link_stage_record *rec, const link_variant *variant,
                                               const builtin_change &changed)
{
    const uint64_t n = variant->push_size;
    cmem_hmem_handle h;
    const int status = cstatep_alloc(allocator, &h, n ? n : 8, 3);
    if (status != CFRAME_OK)
        return status;
    patch_push_into(s, stage, rec, variant, changed, cframep_cpu(h.gpu_va));
    return CFRAME_OK;
}

inline uint64_t uniform_entry(uint64_t address, uint64_t units)
{
    if (units > UNIFORM_UNITS_MAX)
        units = UNIFORM_UNITS_MAX;
    return (address >> 4) << 12 | ((units ? units : 1) - 1);
}

/* Whether the stage's uniform-buffer table is current, or it has none. */
inline bool uniform_table_current(const cstate_draw_state *s, uint32_t stage, const link_stage_record *rec)
{
    const link_resource_layout *layout = &rec->layout;
    return layout->uniform_buffer_count == 0 ||
           (s->stage_generations[GEN_UNIFORMS][stage] == layout->uniform_generation &&
            !stale(s, CSTATE_DIRTY_UNIFORM_BUFFERS, stage) && s->stage_tables[TABLE_UNIFORMS][stage]);
}

/* A stage whose push constants live in its default block reads them from
 * the default storage at `storage` (the vertex side's entry 0, the
 * fragment side's entry 1). */
void point_push_into_default(cstate_draw_state *s, uint32_t stage, const link_resource_layout *layout,
                             uint64_t storage)
{
    if (!layout->push_in_default)
        return;
    const uint32_t which = stage == LINK_SLOT_FRAGMENT ? 1u : 0u;
    if (which < layout->uniform_entry_count)
        s->stage_tables[TABLE_PUSH][stage] = cframep_cpu(storage + layout->uniform_entries[which].offset);
}

/* The uniform-buffer table of a stage whose table is not current. */
__attribute__((noinline)) int uniform_table(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                            link_stage_record *rec)
{
    const link_resource_layout *layout = &rec->layout;
    const uint32_t c = layout->uniform_buffer_count;
    cmem_hmem_handle h;
    int status = cstate_alloc_descriptor(8ull * c, 3, allocator, &h);
    if (status != CFRAME_OK)
        return status;
    uint64_t *table = cstatep_at<uint64_t>(h.gpu_va);
    uint64_t storage = 0, words = 0;
    if (layout->default_size && layout->default_storage) {
        cmem_hmem_handle sh;
        status = cstatep_alloc(allocator, &sh, (uint64_t)layout->default_size + 4, 4);
        if (status != CFRAME_OK)
            return status;
        memcpy(cframep_cpu(sh.gpu_va), layout->default_storage, layout->default_size);
        storage = sh.gpu_va;
        for (uint32_t i = 0; i < layout->uniform_entry_count; ++i) {
            const link_uniform_buffer_entry &e = layout->uniform_entries[i];
            if (e.table_index < c) {
                table[e.table_index] = uniform_entry(storage + e.offset, e.size_units);
                words |= e.table_index < 64 ? 1ull << e.table_index : 0u;
            }
        }
        point_push_into_default(s, stage, layout, storage);
    }
    for (uint32_t i = 0; i < layout->binding_count; ++i) {
        const link_binding_entry &b = layout->bindings[i];
        if (b.table_index < 0 || (uint32_t)b.table_index >= c)
            continue;
        const cstate_uniform_binding *bound =
            b.binding < CSTATE_UNIFORM_BINDINGS ? &s->uniform_buffers[b.binding] : nullptr;
        if (bound && bound->address) {
            table[b.table_index] = uniform_entry(bound->address, ((uint64_t)bound->size + 15) >> 4);
            words &= b.table_index < 64 ? ~(1ull << b.table_index) : ~0ull; /* a buffer's word, kept as it is */
            continue;
        }
        if (!storage) {
            cmem_hmem_handle zh;
            status = cstate_alloc_descriptor(16, 4, allocator, &zh);
            if (status != CFRAME_OK)
                return status;
            storage = zh.gpu_va;
        }
        table[b.table_index] = (storage >> 4) << 12;
        words |= b.table_index < 64 ? 1ull << b.table_index : 0u;
    }
    /* A table past 64 words, or one without a copy of the storage, is
     * never patched. */
    s->uniform_storage[stage] = c <= 64 && layout->default_size && layout->default_storage ? storage : 0;
    s->storage_words[stage] = words;
    s->stage_tables[TABLE_UNIFORMS][stage] = table;
    clean(s, CSTATE_DIRTY_UNIFORM_BUFFERS, stage);
    s->stage_generations[GEN_UNIFORMS][stage] = layout->uniform_generation;
    return CFRAME_OK;
}

/* The last uniform table copied into `table` with a new copy of the default
 * storage at `storage` (16-byte aligned): the words that pointed into the
 * last copy point into the new one, every other word (bound buffers)
 * stays. */
void patch_uniform_into(cstate_draw_state *s, uint32_t stage, const link_stage_record *rec, uint64_t *table,
                        uint64_t storage)
{
    const link_resource_layout *layout = &rec->layout;
    memcpy(cframep_cpu(storage), layout->default_storage, layout->default_size);
    memcpy(table, s->stage_tables[TABLE_UNIFORMS][stage], 8ull * layout->uniform_buffer_count);
    /* Both copies are 16-byte aligned: every word moves by the same units. */
    const uint64_t moved = ((storage >> 4) - (s->uniform_storage[stage] >> 4)) << 12;
    for (uint64_t m = s->storage_words[stage]; m; m &= m - 1)
        table[__builtin_ctzll(m)] += moved;
    point_push_into_default(s, stage, layout, storage);
    s->uniform_storage[stage] = storage;
    s->stage_tables[TABLE_UNIFORMS][stage] = table;
    clean(s, CSTATE_DIRTY_UNIFORM_BUFFERS, stage);
}

__attribute__((noinline)) int patch_uniform_table(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                                  link_stage_record *rec)
{
    const link_resource_layout *layout = &rec->layout;
    cmem_hmem_handle h, sh;
    int status = cstatep_alloc(allocator, &h, 8ull * layout->uniform_buffer_count, 3); /* every word copied below */
    if (status != CFRAME_OK)
        return status;
    status = cstatep_alloc(allocator, &sh, (uint64_t)layout->default_size + 4, 4);
    if (status != CFRAME_OK)
        return status;
    patch_uniform_into(s, stage, rec, cstatep_at<uint64_t>(h.gpu_va), sh.gpu_va);
    return CFRAME_OK;
}

/* Both patches in one block: the storage copy, the uniform table after it
 * and the push block last, each at the alignment its own block takes. */
__attribute__((noinline)) int patch_both(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                         link_stage_record *rec, const link_variant *variant,
                                         const builtin_change &changed)
{
    const link_resource_layout *layout = &rec->layout;
    const uint64_t storage_bytes = ((uint64_t)layout->default_size + 4 + 15) & ~15ull;
    const uint64_t table_bytes = 8ull * layout->uniform_buffer_count;
    const uint64_t push_bytes = variant->push_size ? variant->push_size : 8u;
    cmem_hmem_handle h;
    const int status = cstatep_alloc(allocator, &h, storage_bytes + table_bytes + push_bytes, 4);
    if (status != CFRAME_OK)
        return status;
    patch_uniform_into(s, stage, rec, cstatep_at<uint64_t>(h.gpu_va + storage_bytes), h.gpu_va);
    patch_push_into(s, stage, rec, variant, changed, cframep_cpu(h.gpu_va + storage_bytes + table_bytes));
    return CFRAME_OK;
}

/* One storage entry's built-in words: the address and element count of
 * the system-value slot it reads. True when either changed. */
bool storage_builtin(const cstate_draw_state *s, link_resource_layout *layout, const link_storage_binding_entry &e,
                     builtin_change &changed)
{
    uint64_t address = STORAGE_UNBOUND, size = e.base;
    if (e.slot < CSTATE_SYSVAL_SLOTS && s->sysvals[e.slot].pointer) {
        address = cstatep_address(s->sysvals[e.slot].pointer);
        size = s->sysvals[e.slot].size;
    }
    int32_t count;
    if (e.stride == 0)
        count = -1;
    else if (size >= (uint64_t)e.base + e.stride)
        count = (int32_t)((size - e.base) / e.stride);
    else
        count = 0;
    const int64_t word = (int64_t)layout->storage_builtin_base + 2 * (int64_t)e.builtin_index;
    const bool moved = set_builtin(layout, word, address, &changed);
    return set_builtin(layout, word + 1, (uint32_t)count, &changed) || moved;
}

/* A changed built-in makes the stage's copies of its uniforms stale: the
 * uniform-buffer copy and the push block, whose layout may copy the
 * built-ins too. */
void mark_builtins_changed(cstate_draw_state *s, uint32_t stage, const builtin_change &changed)
{
    if (changed.hi) {
        s->stage_dirty[CSTATE_DIRTY_UNIFORM_BUFFERS] |= (uint8_t)(1u << stage);
        s->stage_dirty[CSTATE_DIRTY_PUSH] |= (uint8_t)(1u << stage);
    }
}

/* Built-in words and storage-binding extents into the stage's built-ins
 * (marked as mark_builtins_changed says); `changed` gets the bytes that
 * changed. With `only` (a bit a system-value slot), the caller knows
 * nothing else changed since the last walk: only the storage extents of
 * those slots are looked at. */
void builtins(cstate_draw_state *s, uint32_t stage, link_stage_record *rec, builtin_change &changed,
              const uint64_t *only = nullptr)
{
    link_resource_layout *layout = &rec->layout;
    if (layout->builtin_base >= 0 && !only)
        for (uint32_t m = s->builtin_word_mask; m; m &= m - 1) {
            const uint32_t n = (uint32_t)__builtin_ctz(m);
            set_builtin(layout, (int64_t)layout->builtin_base + n, s->builtin_words[n], &changed);
        }
    for (uint32_t i = 0; i < layout->storage_count && layout->storage; ++i) {
        const link_storage_binding_entry &e = layout->storage[i];
        if ((only && (e.slot >= CSTATE_SYSVAL_SLOTS || !((only[e.slot / 64] >> (e.slot % 64)) & 1u))) ||
            e.builtin_index < 0)
            continue;
        storage_builtin(s, layout, e, changed);
    }
    /* The counter table: the bound buffer of each binding the stage uses. */
    static_assert(sizeof(layout->counter_sizes) / sizeof(layout->counter_sizes[0]) == CSTATE_ATOMIC_COUNTER_SLOTS,
                  "one size per counter slot");
    uint64_t sizes[2];
    static_assert(sizeof(layout->counter_sizes) == sizeof(sizes), "the counter sizes read as two words");
    memcpy(sizes, layout->counter_sizes, sizeof(sizes));
    if (layout->counter_builtin_base >= 0 && (sizes[0] | sizes[1]) && !only)
        for (uint32_t n = 0; n < CSTATE_ATOMIC_COUNTER_SLOTS; ++n)
            if (layout->counter_sizes[n])
                set_builtin(layout, (int64_t)layout->counter_builtin_base + n, s->atomic_counters[n], &changed);
    mark_builtins_changed(s, stage, changed);
}

/* The push entries of `variant` whose source overlaps the built-in words
 * of storage entry `e` (all: ~0 when they cannot be told). */
uint64_t storage_push_entries(const link_resource_layout &layout, const link_variant *variant,
                              const link_storage_binding_entry &e)
{
    const int64_t word = (int64_t)layout.storage_builtin_base + 2 * (int64_t)e.builtin_index;
    if (e.builtin_index < 0 || !variant || !variant->push_layout || !layout.builtins || word < 0 ||
        word + 2 > (int64_t)layout.builtin_count)
        return ~0ull;
    const uintptr_t from = (uintptr_t)&layout.builtins[word], to = from + 16;
    uint64_t mask = 0;
    for (uint32_t k = 0; k < variant->push_count && k < 64; ++k) {
        const link_push_entry &p = variant->push_layout[k];
        if (p.source >= 0xFFFFFFFEu)
            continue;
        if (p.source >= layout.uniform_entry_count || !layout.default_storage)
            return ~0ull;
        const uintptr_t at = (uintptr_t)layout.default_storage + layout.uniform_entries[p.source].offset +
                             p.source_offset;
        if (at < to && at + p.length > from)
            mask |= 1ull << k;
    }
    return mask;
}

const link_variant *find_cached(link_stage_record *rec, uint32_t key, uint32_t mask)
{
    if (rec->cached_variant && rec->cached_key == key)
        return rec->cached_variant;
    const link_variant *v = link_variant_table_find(&rec->variants, key, mask);
    rec->cached_key = key;
    rec->cached_variant = v;
    return v;
}

/* The fragment state reads variants in its own form. */
void convert_variant(const link_variant *v, cstate_fragment_variant *out)
{
    memcpy(out->shader, v->shader, sizeof(out->shader));
    out->flags = v->flags;
    uint32_t sizes[3];
    cstatep_variant_sizes(v, sizes);
    out->sizes[0] = sizes[0];
    out->sizes[1] = sizes[1];
    memcpy(out->target_kind, v->target_kind, sizeof(out->target_kind));
    memcpy(out->target_word, v->target_word, sizeof(out->target_word));
}

const cstate_fragment_variant *find_early(void *user, uint32_t key, uint32_t mask)
{
    cstate_draw_state *s = static_cast<cstate_draw_state *>(user);
    const link_stage_record *rec = cstatep_stage(s, LINK_SLOT_FRAGMENT);
    const link_variant *v = rec ? link_variant_table_find(&rec->variants, key, mask) : nullptr;
    if (!v || !v->shader)
        return nullptr;
    cstate_fragment_link &link = s->fragment_link;
    link.selected[1] = v;
    convert_variant(v, &link.variants[1]);
    return &link.variants[1];
}

} // namespace

/* ---- Variants ---- */

const link_variant *cstate_stage_variant_for(cstate_draw_state *s, uint32_t stage, uint32_t keep, uint32_t extra)
{
    link_stage_record *rec = cstatep_stage(s, stage);
    if (!rec)
        return nullptr;
    return find_cached(rec, (s->variant_key & STAGE_KEY_KEEP & keep) | extra, VARIANT_MASK);
}

const link_variant *cstate_stage_variant(cstate_draw_state *s, uint32_t stage, uint32_t extra)
{
    return cstate_stage_variant_for(s, stage, ~0u, extra);
}

const link_variant *cstate_compute_variant(cstate_draw_state *s)
{
    return cstate_stage_variant(s, LINK_SLOT_COMPUTE, 0);
}

namespace {

/* The search behind a fragment variant the stage's cache does not hold. */
__attribute__((noinline)) const link_variant *search_fragment_variant(cstate_draw_state *s, link_stage_record *rec,
                                                                      uint32_t key, uint32_t extra)
{
    /* The special forms first, each keeping the key's other bits; then the
     * plain variant of the extra bits alone (a program has no variant of
     * its own for the one-target bit). */
    uint32_t candidates[5];
    uint32_t count = 0;
    const uint32_t base = key & ~(KEY_16 | KEY_17 | KEY_18 | KEY_24);
    if (key & KEY_18)
        candidates[count++] = ((key & KEY_14) ? (key & KEY_16) : 0u) | 0x40000u | (key & 0x01020000u);
    if (key & KEY_17)
        candidates[count++] = 0x20000u;
    if (key & KEY_24)
        candidates[count++] = 0x1000000u;
    if ((key & KEY_14) && (key & KEY_16))
        candidates[count++] = 0x10000u;
    const link_variant *found = nullptr;
    uint32_t found_key = key;
    for (uint32_t i = 0; i < count && !found; ++i) {
        found_key = base | candidates[i];
        found = link_variant_table_find(&rec->variants, found_key, FRAGMENT_SEARCH_MASK);
    }
    if (!found) {
        found_key = extra;
        found = link_variant_table_find(&rec->variants, extra, VARIANT_MASK);
    }
    rec->cached_key = key;
    rec->cached_variant = found;
    if (found_key != s->fragment_key) {
        s->fragment_key = found_key;
        s->dirty |= CSTATE_DIRTY_RENDER;
    }
    return found;
}

} // namespace

const link_variant *cstate_select_fragment_variant(cstate_draw_state *s, uint32_t extra)
{
    link_stage_record *rec = cstatep_stage(s, LINK_SLOT_FRAGMENT);
    if (!rec)
        return nullptr;
    uint32_t key = (s->variant_key & FRAGMENT_KEY_KEEP) | extra;
    if (s->target_count == 1 && s->draw_buffer_mask == 1)
        key |= KEY_ONE_TARGET;
    if (rec->cached_variant && rec->cached_key == key)
        return rec->cached_variant;
    return search_fragment_variant(s, rec, key, extra);
}

const link_variant *cstate_prejob_variant(cstate_draw_state *s, uint32_t stage)
{
    const link_stage_record *rec = cstatep_stage(s, stage);
    return rec ? rec->prejob : nullptr;
}

/* ---- Tables ---- */

namespace {

void cstate_set_dcd_uniforms(gpu_dcd *dcd, uint64_t push_block, uint64_t uniform_table)
{
    cstatep_put(&dcd->uniform_remap_table_address, uniform_table);
    cstatep_put(&dcd->register_mapped_uniform_data_address, push_block);
}

void cstate_set_dcd_textures(gpu_dcd *dcd, uint64_t textures, uint64_t samplers)
{
    cstatep_put(&dcd->image_desc_ptr_table_address, textures);
    cstatep_put(&dcd->sample_array_address, samplers);
}

} // namespace

namespace {
int uniform_tables(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage, link_stage_record *rec,
                   const link_variant *variant, uint32_t instance_count, gpu_dcd *dcd, const uint64_t *only);
} // namespace

bool cstatep_stage_tables_current(const cstate_draw_state *s, uint32_t stage, const link_variant *variant)
{
    const link_stage_record *rec = cstatep_stage(s, stage);
    return rec && texture_tables_current(s, stage, rec) && push_block_current(s, stage, rec, variant) &&
           uniform_table_current(s, stage, rec);
}

int cstate_build_stage_resources(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                 const link_variant *variant, uint32_t instance_count, gpu_dcd *dcd)
{
    s->memo.valid = 0; /* the kept draw names the tables this may rebuild */
    link_stage_record *rec = cstatep_stage(s, stage);
    if (!rec || !s->frame_memory)
        return CFRAME_ERROR_INVALID;
    int status;
    if (!texture_tables_current(s, stage, rec) && (status = texture_tables(s, allocator, stage, rec)) != CFRAME_OK)
        return status;
    status = uniform_tables(s, allocator, stage, rec, variant, instance_count, dcd, nullptr);
    if (status == CFRAME_OK)
        cstate_set_dcd_textures(dcd, cstatep_address(s->stage_tables[TABLE_TEXTURES][stage]),
                                cstatep_address(s->stage_tables[TABLE_SAMPLERS][stage]));
    return status;
}

bool cstatep_storage_form_find(const cstate_draw_state *s, uint32_t stage, const link_variant *variant,
                               cstate_storage_form *form)
{
    memset(form, 0, sizeof(*form));
    memset(form->first, CSTATE_FORM_END, sizeof(form->first));
    const link_stage_record *rec = cstatep_stage(s, stage);
    if (!rec)
        return false;
    const link_resource_layout &layout = rec->layout;
    uint64_t written[4] = {}; /* the built-in indices the entries write, a bit each */
    uint32_t n = 0;
    bool listed = true;
    for (uint32_t i = 0; i < layout.storage_count && layout.storage; ++i) {
        const link_storage_binding_entry &e = layout.storage[i];
        if (e.builtin_index < 0 || e.slot >= CSTATE_SYSVAL_SLOTS)
            continue;
        const uint32_t index = (uint32_t)e.builtin_index;
        if (index >= 64 * 4 || ((written[index / 64] >> (index % 64)) & 1u))
            return false;
        written[index / 64] |= 1ull << (index % 64);
        if (n == CSTATE_COMPUTE_MEMO_ENTRIES || i > UINT8_MAX) {
            listed = false;
            continue;
        }
        form->entries[n] = (uint8_t)i;
        form->push_entries[n] = storage_push_entries(layout, variant, e);
        ++n;
    }
    /* A pre-job's push block follows more than the built-ins: every
     * refresh finds its way as a full build does. */
    if (!listed || prejob_push_of(rec, stage)) {
        form->count = CSTATE_FORM_UNLISTED;
        return true;
    }
    form->count = (uint8_t)n;
    /* Each slot's entries in their order (the words they write are their
     * own: the order of the slots does not matter). */
    for (uint32_t k = n; k-- > 0;) {
        const uint32_t slot = layout.storage[form->entries[k]].slot;
        form->next[k] = form->first[slot];
        form->first[slot] = (uint8_t)k;
    }
    if (layout.push_in_default || !variant || variant->push_count == 0 || !variant->push_layout)
        form->push = CSTATE_FORM_NONE;
    else
        form->push = push_block_patchable(s, stage, rec, variant, 0) ? CSTATE_FORM_PATCH : CSTATE_FORM_BUILD;
    if (layout.uniform_buffer_count == 0)
        form->uniforms = CSTATE_FORM_NONE;
    else
        form->uniforms = s->uniform_storage[stage] ? CSTATE_FORM_PATCH : CSTATE_FORM_BUILD;
    return true;
}

int cstatep_refresh_stage_storage(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                  const link_variant *variant, const cstate_storage_form &form,
                                  const uint64_t set[2], gpu_dcd *dcd)
{
    s->memo.valid = 0;
    link_stage_record *rec = cstatep_stage(s, stage);
    if (!rec || !s->frame_memory)
        return CFRAME_ERROR_INVALID;
    if (form.count == CSTATE_FORM_UNLISTED)
        return uniform_tables(s, allocator, stage, rec, variant, 0, dcd, set);
    /* The listed entries of the set slots, then the tables the way the
     * form says a full build would take. */
    link_resource_layout *layout = &rec->layout;
    builtin_change changed;
    changed.push_entries = 0;
    for (uint32_t w = 0; w < 2; ++w)
        for (uint64_t m = set[w]; m; m &= m - 1) {
            const uint32_t slot = 64 * w + (uint32_t)__builtin_ctzll(m);
            for (uint32_t k = slot < CSTATE_SYSVAL_SLOTS ? form.first[slot] : (uint32_t)CSTATE_FORM_END; k != CSTATE_FORM_END;
                 k = form.next[k])
                if (storage_builtin(s, layout, layout->storage[form.entries[k]], changed))
                    changed.push_entries |= form.push_entries[k];
        }
    int status = CFRAME_OK;
    if (changed.hi) {
        mark_builtins_changed(s, stage, changed);
        if (form.push == CSTATE_FORM_PATCH && form.uniforms == CSTATE_FORM_PATCH) {
            status = patch_both(s, allocator, stage, rec, variant, changed);
        } else {
            if (form.push != CSTATE_FORM_NONE)
                status = form.push == CSTATE_FORM_PATCH ? patch_push_block(s, allocator, stage, rec, variant, changed)
                                                        : push_block(s, allocator, stage, rec, variant, 0);
            if (status == CFRAME_OK && form.uniforms != CSTATE_FORM_NONE)
                status = form.uniforms == CSTATE_FORM_PATCH ? patch_uniform_table(s, allocator, stage, rec)
                                                            : uniform_table(s, allocator, stage, rec);
        }
        if (status != CFRAME_OK)
            return status;
    }
    cstate_set_dcd_uniforms(dcd, cstatep_address(s->stage_tables[TABLE_PUSH][stage]),
                            cstatep_address(s->stage_tables[TABLE_UNIFORMS][stage]));
    return CFRAME_OK;
}

namespace {

/* The stage's built-ins walked (see builtins for `only`), then its push
 * block and uniform table reused, patched or built again, into `dcd`. */
int uniform_tables(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage, link_stage_record *rec,
                   const link_variant *variant, uint32_t instance_count, gpu_dcd *dcd, const uint64_t *only)
{
    int status;
    /* A stage whose tables were current until its built-in words changed
     * (a storage binding's address, most often) copies them and patches
     * those words instead of building them again. */
    builtin_change changed;
    bool push_patch = false, uniform_patch = false;
    if (stage == LINK_SLOT_COMPUTE || stage == LINK_SLOT_FRAGMENT) {
        push_patch = push_block_current(s, stage, rec, variant) &&
                     push_block_patchable(s, stage, rec, variant, instance_count);
        uniform_patch = uniform_table_current(s, stage, rec) && s->uniform_storage[stage];
        builtins(s, stage, rec, changed, only);
    }
    /* The common case of both, a storage built-in read through both
     * tables, takes one block. */
    if (push_patch && uniform_patch && changed.hi && !push_block_current(s, stage, rec, variant) &&
        !uniform_table_current(s, stage, rec) &&
        (status = patch_both(s, allocator, stage, rec, variant, changed)) != CFRAME_OK)
        return status;
    if (!push_block_current(s, stage, rec, variant) &&
        (status = push_patch && changed.hi ? patch_push_block(s, allocator, stage, rec, variant, changed)
                                           : push_block(s, allocator, stage, rec, variant, instance_count)) !=
            CFRAME_OK)
        return status;
    if (!uniform_table_current(s, stage, rec) &&
        (status = uniform_patch ? patch_uniform_table(s, allocator, stage, rec) : uniform_table(s, allocator, stage, rec)) !=
            CFRAME_OK)
        return status;
    cstate_set_dcd_uniforms(dcd, cstatep_address(s->stage_tables[TABLE_PUSH][stage]),
                            cstatep_address(s->stage_tables[TABLE_UNIFORMS][stage]));
    return CFRAME_OK;
}

} // namespace

int cstate_build_attribute_tables(cstate_draw_state *s, cmem_transient2 *allocator, const cstate_vertex_input *record,
                                  uint32_t stage, gpu_dcd *dcd)
{
    const link_stage_record *rec = cstatep_stage(s, stage);
    if (!rec)
        return CFRAME_ERROR_INVALID;
    const uint32_t a = rec->layout.attribute_count;
    if (a == 0)
        return CFRAME_OK;
    if (!record)
        return CFRAME_ERROR_INVALID;
    const uint32_t b = record->buffer_count & 0x0FFFFFFFu;
    cmem_hmem_handle h;
    const int status = cstatep_alloc(allocator, &h, 16ull * b + 8ull * a, 5);
    if (status != CFRAME_OK)
        return status;
    uint8_t *table = cframep_cpu(h.gpu_va);
    if (b)
        memcpy(table, record + 1, 16ull * b);
    /* Locations past the record's (a compute stage reading attributes
     * at explicit vertices, whose tables its caller writes) have no
     * format. */
    const uint32_t held = a < CSTATE_ATTRIBUTES ? a : CSTATE_ATTRIBUTES;
    memcpy(table + 16ull * b, record->attributes, 8ull * held);
    memset(table + 16ull * b + 8ull * held, 0, 8ull * (a - held));
    cstatep_put(&dcd->primary_attr_buffer_array_address, b ? h.gpu_va : 0);
    cstatep_put(&dcd->primary_attr_array_address, h.gpu_va + 16ull * b);
    return CFRAME_OK;
}

/* ---- The fragment side ---- */

int cstatep_build_fragment_side(cstate_draw_state *s, cmem_transient2 *allocator, gpu_dcd *dcd,
                                uint32_t instances)
{
    const link_program_instance *program = cstatep_program(s);
    const link_variant *variant = cstate_select_fragment_variant(s, 0);
    cstate_fragment_link &link = s->fragment_link;
    cstate_fragment_program &fp = link.program;
    if (variant != link.selected[0]) {
        link.selected[0] = variant;
        if (variant && variant->shader)
            convert_variant(variant, &link.variants[0]);
        s->dirty |= CSTATE_DIRTY_RENDER;
    }
    fp.variant = variant && variant->shader ? &link.variants[0] : nullptr;
    fp.variant_key = s->variant_key;
    fp.key_bits = program ? program->key_bits : 0u;
    fp.has_fragment_stage = program && (program->stage_mask >> LINK_SLOT_FRAGMENT) & 1u;
    static_assert(sizeof(fp.write_masks) == sizeof(program->write_masks), "one mask a target");
    if (program)
        memcpy(fp.write_masks, program->write_masks, sizeof(fp.write_masks));
    else
        memset(fp.write_masks, 0, sizeof(fp.write_masks));
    fp.user = s;
    fp.find_variant = find_early;
    cstate_set_fragment_program(s, &fp);
    int status = cstate_build_fragment_state(s, allocator, reinterpret_cast<uint8_t *>(dcd));
    if (status != CFRAME_OK)
        return status;
    /* An early-test variant the fragment state chose brings its own tables. */
    const link_variant *used =
        s->fragment_variant == &link.variants[1] ? link.selected[1] : variant;
    return cstate_build_stage_resources(s, allocator, LINK_SLOT_FRAGMENT, used, instances, dcd);
}
