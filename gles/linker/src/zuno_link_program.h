/* A link's program-level work: the resource lists merged from the stages,
 * the linked program record that owns the result, its resource summary,
 * the location maps with their per-stage records, the resource names the
 * queries resolve, and the driver that runs the steps in order.
 *
 * Everything here runs on the linking thread; a finished program is read
 * only, and its reference count is atomic. */
#ifndef ZUNO_LINK_PROGRAM_H
#define ZUNO_LINK_PROGRAM_H

#include "gles/linker/src/zuno_link_priv.h"
#include "gles/linker/src/zuno_link_descriptor.h"
#include "gles/linker/src/zuno_link_varying.h"

/* ---- Resource lists ---------------------------------------------------- */

enum link_resource_kind : uint32_t {
    LINK_RESOURCE_UNIFORMS = 0,
    LINK_RESOURCE_UNIFORM_BLOCKS = 1,
    LINK_RESOURCE_ATOMIC_COUNTERS = 2,
    LINK_RESOURCE_IMAGES = 3,
    LINK_RESOURCE_SAMPLERS = 4,
    LINK_RESOURCE_STORAGE_BLOCKS = 5,
    LINK_RESOURCE_VARYINGS = 6,
    LINK_RESOURCE_INPUTS = 7,
    LINK_RESOURCE_OUTPUTS = 8,
};

typedef int (*link_resource_filter)(const link_symbol *symbol);

int link_filter_block(const link_symbol *symbol);
int link_filter_atomic_counter(const link_symbol *symbol);
int link_filter_uniform(const link_symbol *symbol);
int link_filter_image(const link_symbol *symbol);

/* Walks the per-stage lists one resource kind is read from. */
struct link_resource_iter {
    link_symbol_list *current; /* null when exhausted */
    link_symbol_list *program_list;
    link_state *state;
    link_resource_filter filter;
    uint32_t kind;
    uint8_t mask;
    uint32_t stage;
};

void link_resource_iter_init(link_resource_iter *it, link_state *state, uint32_t kind, uint8_t mask);
void link_resource_iter_restart(link_resource_iter *it);
link_symbol_list *link_resource_iter_next(link_resource_iter *it, uint32_t *stage);
int link_resource_iter_valid(const link_resource_iter *it);
int link_resource_iter_accepts(const link_resource_iter *it, const link_symbol_ref *entry);
link_symbol_list *link_resource_iter_program_list(const link_resource_iter *it);

/* The program list of `kind` (`pair` selects the varying list). */
link_symbol_list *link_state_program_list(link_state *state, uint32_t kind, uint32_t pair);
/* The index of a pair's varying list: the program stages below its first. */
uint32_t link_pair_list_index(const link_state *state, uint8_t pair_mask);

/* Fills every attached stage's six lists, in the arena's current pass. */
int link_import_stage_symbols(cctx_context *ctx, link_arena *arena, link_state *state, link_log *log);
/* Builds the program list of `kind` from the stages of `mask`: 0 or 2. */
int link_resource_list_merge(cctx_context *ctx, link_state *state, uint32_t kind, uint8_t mask);
/* The index of the entry matching `entry` by name (or explicit location),
 * or -1. */
int64_t link_symbol_list_find(const link_symbol_list *list, const link_symbol_ref *entry, int by_location);
/* A name index over a program list for the steps that look every stage
 * entry up in it; finds what `link_symbol_list_find` finds. Lists too long
 * for its fixed table are scanned. */
#define LINK_SYMBOL_LOOKUP_SLOTS 512u
struct link_symbol_lookup {
    const link_symbol_list *list;
    uint32_t mask;                            /* slots in use - 1; 0: scan the list */
    uint32_t *table;                          /* `slots` or a larger table in the link's scratch */
    uint32_t slots[LINK_SYMBOL_LOOKUP_SLOTS]; /* entry index + 1, 0 empty */
};
void link_symbol_lookup_init(link_symbol_lookup *lookup, const link_symbol_list *list);
/* An index over a list that grows to `capacity` entries while it is used
 * (the merge's program list): past the fixed table, the table comes from
 * the link's scratch (a scan when that fails). Entries appended later
 * are indexed by link_symbol_lookup_add, in order. */
void link_symbol_lookup_init_growing(cctx_context *ctx, link_symbol_lookup *lookup, const link_symbol_list *list,
                                     uint64_t capacity);
void link_symbol_lookup_add(link_symbol_lookup *lookup, uint64_t index);
int64_t link_symbol_lookup_find(const link_symbol_lookup *lookup, const link_symbol *symbol, int by_location);
int link_symbol_list_order_by_activity(cctx_context *ctx, link_symbol_list *list);
int link_symbol_list_order_by_location(cctx_context *ctx, link_symbol_list *list);

/* ---- Resource names ---------------------------------------------------- */

/* The innermost element through arrays (null for a broken chain). */
const link_symbol *link_symbol_strip_arrays(const link_symbol *symbol);
/* The innermost element and the product of the array lengths in *count;
 * null when the chain ends in null. */
const link_symbol *link_symbol_element_count(const link_symbol *symbol, uint64_t *count);
const link_symbol *link_symbol_last_array(const link_symbol *symbol);
int link_symbol_is_block(const link_symbol *symbol);
int link_symbol_is_atomic_array(const link_symbol *symbol);

/* Resource kinds of the summary's tables and the name operations. */
enum : uint32_t {
    LINK_TABLE_UNIFORMS = 1,
    LINK_TABLE_IMAGES = 2,
    LINK_TABLE_SAMPLERS = 3,
    LINK_TABLE_UNIFORM_BLOCKS = 4,
    LINK_TABLE_STORAGE_BLOCKS = 5,
    LINK_TABLE_ATOMIC_COUNTERS = 6,
    LINK_TABLE_INPUTS = 7,
    LINK_TABLE_OUTPUTS = 8,
    LINK_TABLE_VARYINGS = 9,
    LINK_TABLE_MEMBERS = 10,
};

uint64_t link_symbols_entry_count(const link_symbol *symbol, uint32_t kind);
uint64_t link_symbols_allocated_entry_count(const link_symbol *symbol, uint32_t kind);
int link_symbols_is_leaf(const link_symbol *symbol);
/* Resolves a name (grammar: segment {[index]} {. segment {[index]}}):
 * the node, its location, its byte offset and its top-level symbol; null
 * when nothing matches. With `exact` 0 the members of an anonymous block
 * are found by their own names. */
const link_symbol *link_symbols_find(link_symbol *const *symbols, uint64_t count, const char *name, int exact,
                                     int32_t *location, uint32_t *offset, const link_symbol **top);
/* A hash index over a list's top-level names: lookups through it answer
 * as the scan in list order does. */
struct link_name_index {
    uint32_t *slots; /* symbol index + 1, 0 for an empty slot */
    uint32_t mask;
    uint32_t first_anonymous; /* the first block without instance name */
};
int link_name_index_build(cctx_context *ctx, link_name_index *index, link_symbol *const *symbols, uint64_t count);
void link_name_index_free(link_name_index *index);
const link_symbol *link_symbols_find_indexed(const link_name_index *index, link_symbol *const *symbols,
                                             uint64_t count, const char *name, int exact, int32_t *location,
                                             uint32_t *offset, const link_symbol **top);
/* The location-map index a name resolves to: -1 when nothing matches or
 * the node is used by no stage. */
int32_t link_symbols_map_index(link_symbol *const *symbols, uint64_t count, const char *name);
/* The longest entry name's length (without terminator). */
uint64_t link_symbols_max_name_length(link_symbol *const *symbols, uint64_t count);
/* The entry index of a name, or -1. */
int64_t link_symbols_index_of_name(link_symbol *const *symbols, uint64_t count, uint32_t kind, const char *name);
/* Writes entry `index`'s name (cut to `size`, terminated when size > 0);
 * returns its node or null, the byte offset in *offset. */
const link_symbol *link_symbols_name_of_index(link_symbol *const *symbols, uint64_t count, uint32_t kind,
                                              uint64_t index, char *buffer, size_t size, uint32_t *offset);
/* The block index of a block name, or -1. */
int64_t link_blocks_index_of_name(link_symbol *const *symbols, uint64_t count, const char *name);
/* The list position of the block that owns `block_index`, or -1. */
int64_t link_blocks_table_index(link_symbol *const *symbols, uint64_t count, uint32_t block_index);
/* Writes a block index's name; the characters written, or -1. */
int64_t link_blocks_name_of_index(link_symbol *const *symbols, uint64_t count, uint32_t block_index, char *buffer,
                                  size_t size);

/* ---- Location maps and records ----------------------------------------- */

enum : uint32_t {
    LINK_ENTRY_UNIFORM = 0,
    LINK_ENTRY_SAMPLER = 1,
    LINK_ENTRY_BLOCK = 2,
    LINK_ENTRY_VARYING = 3,
};

/* One location of a program list. */
struct link_location_entry {
    const void *stage_records[LINK_SLOT_COUNT];
    int32_t location; /* user-visible, -1 for none */
    uint8_t stage_mask;
    uint32_t stage_list; /* link_stage_sequence(stage_mask) */
    uint32_t entry_kind;
    int32_t tight; /* uniforms: no stage stores the location padded */
};

struct link_uniform_record {
    uint32_t type;
    uint32_t elements_left;
    uint32_t size;
    uint32_t buffer;
    uint32_t offset;
    uint32_t relative_offset;
    const link_symbol *symbol;
    uint32_t first_stage;
    uint8_t padded;
    uint8_t register_mapped;
};

struct link_sampler_record {
    uint32_t slot;
    uint32_t sampler_type;
    uint32_t only_in_texelfetch;
};

struct link_block_record {
    int32_t index;
    int32_t slot;
    const link_symbol *block;
    uint32_t element; /* of an array of blocks, whose elements take consecutive bindings; else 0 */
};

struct link_location_map {
    link_location_entry *entries;
    uint64_t count;
};

struct link_stage_values {
    uint32_t *values;
    uint64_t count;
};

struct link_location_record {
    link_uniform_record *uniform_records[LINK_SLOT_COUNT];
    uint64_t uniform_record_counts[LINK_SLOT_COUNT];
    link_block_record *uniform_block_records[LINK_SLOT_COUNT];
    uint64_t uniform_block_record_counts[LINK_SLOT_COUNT];
    link_block_record *storage_block_records[LINK_SLOT_COUNT];
    uint64_t storage_block_record_counts[LINK_SLOT_COUNT];
    link_sampler_record *sampler_records[LINK_SLOT_COUNT];
    uint64_t sampler_record_counts[LINK_SLOT_COUNT];
    link_sampler_record *image_records[LINK_SLOT_COUNT];
    uint64_t image_record_counts[LINK_SLOT_COUNT];
    void *extra_records[LINK_SLOT_COUNT]; /* not filled by the link */
    uint64_t extra_record_counts[LINK_SLOT_COUNT];
    link_stage_values input_values;
    link_stage_values output_values;
    link_stage_values producer_values[LINK_PAIR_MAX];
    link_stage_values consumer_values[LINK_PAIR_MAX];
    link_location_map uniforms;
    link_location_map uniform_blocks;
    link_location_map storage_blocks;
    link_location_map samplers;
    link_location_map images;
    link_location_map inputs;
    link_location_map outputs;
    link_location_map varyings[LINK_PAIR_MAX];
};

/* Totals of locations a list may claim: sums of container counts, refused
 * beyond this. */
#define LINK_LOCATION_TOTAL_MAX (1ull << 20)

struct link_program;

/* The explicit locations recorded while locations are assigned. */
struct link_location_slots;

int link_block_map_create(cctx_context *ctx, link_symbol_list *list, link_location_map *map, link_log *log);
/* Records the explicit locations of a list's symbols: 0 or 3 (overlaps,
 * block members without location). */
int link_location_slots_add_list(link_location_slots *slots, const link_symbol_list *list, link_log *log);
int link_location_maps_create(cctx_context *ctx, link_state *state, link_location_record *record, link_log *log);
int link_locations_assign(cctx_context *ctx, link_location_record *record, link_program *program, link_log *log);
int link_stage_records_build(cctx_context *ctx, link_state *state, link_location_record *record);
void link_location_record_free(link_location_record *record);

void link_location_entry_set_stage(link_location_entry *entry, uint32_t stage, const void *record);
uint32_t link_uniform_type_code(const link_symbol *leaf);
/* Accessors: the lowest stage of the entry's mask answers, or the default. */
const link_symbol *link_location_entry_symbol(const link_location_entry *entry);
/* The binding a block entry starts at: its declaration's plus its element
 * of an array of blocks, or 0 when it declares none. */
uint32_t link_location_entry_block_binding(const link_location_entry *entry);
uint32_t link_location_entry_elements_left(const link_location_entry *entry);
uint32_t link_location_entry_buffer(const link_location_entry *entry);
uint32_t link_location_entry_offset(const link_location_entry *entry, uint32_t stage);
uint32_t link_location_entry_size(const link_location_entry *entry);
uint32_t link_location_entry_byte_size(const link_location_entry *entry);
int64_t link_location_entry_value(const link_location_entry *entry, uint32_t stage);
int32_t link_location_entry_block_slot(const link_location_entry *entry, uint32_t stage);
uint32_t link_location_entry_sampler_type(const link_location_entry *entry);
uint32_t link_location_entry_texel_fetch_only(const link_location_entry *entry);

/* ---- Resource summary -------------------------------------------------- */

/* The transform-feedback varyings a link captured (filled by the
 * transform-feedback step once it exists). */
struct link_xfb_varyings {
    uint32_t count;
    char **names;
    int32_t *first_locations;
    int32_t *last_locations;
    const link_symbol **symbols;
    uint32_t buffer_mode;
    uint32_t stage; /* the capturing stage */
};

struct link_resource_table {
    uint32_t kind;
    uint64_t symbol_count;
    link_symbol **symbols;
    uint32_t entry_count;
    uint32_t allocated_entry_count;
    uint32_t visible_count;
    uint32_t instance_count; /* block tables */
    link_location_entry *locations;
    uint64_t location_count;
    uint32_t vertex_count; /* program inputs and outputs */
    link_name_index names;
};

struct link_atomic_buffer {
    uint32_t active_counters;
    uint32_t data_size;
    uint32_t binding;
    uint8_t stage_mask;
};

#define LINK_SUMMARY_TABLES 9u

struct link_resource_summary {
    link_resource_table tables[LINK_SUMMARY_TABLES]; /* kinds 1-9 at 0-8 */
    uint32_t atomic_buffer_count;
    link_atomic_buffer *atomic_buffers;
    uint32_t max_atomic_counters;
    link_xfb_varyings xfb;
    uint32_t position_row_major;
    int32_t position_matrix_location;
    int32_t position_attribute_location;
    void *extra_buffer;
    uint32_t uniform_leaf_count;
    uint32_t uniform_member_entries;
    uint8_t owns_lists;
};

link_resource_table *link_summary_table(link_resource_summary *summary, uint32_t kind);
void link_resource_summary_init(link_resource_summary *summary);
int link_resource_summary_build(cctx_context *ctx, link_resource_summary *summary, link_program *program);
void link_resource_summary_free(link_resource_summary *summary);
uint64_t link_symbol_leaf_count(const link_symbol *symbol);
void link_xfb_record_free(link_xfb_varyings *record);

/* ---- Resource queries ----
 *
 * Total and read-only: a null table or summary, an index past the end or
 * an unknown resource gives the not-found value, never a failure. */

/* The binding of element k of a resource: an unbound one (binding -1)
 * reads 0, its elements too. */
static inline int32_t link_symbol_element_binding(const link_symbol *symbol, uint64_t k)
{
    return symbol->binding < 0 ? 0 : (int32_t)((uint64_t)symbol->binding + k);
}

/* 1 when a captured name's first to last location holds `location`. */
int link_xfb_location_captured(const link_xfb_varyings *record, int64_t location);
/* The binding of the table's n-th entry (array elements one by one; an
 * unbound resource reads 0): 1, or 0 with *binding untouched when n is
 * past the end. */
int link_table_get_binding(const link_resource_table *table, uint64_t n, int32_t *binding);
/* The user-visible location at map index `location`: -1 past the map,
 * the index itself for a table without a map. */
int32_t link_symbols_get_location(const link_resource_table *table, uint64_t location);
/* Atomic counter buffer i of the summary: binding and counter count -1,
 * data size and stage bits 0 when i is out of range. */
int32_t link_atomic_buffer_binding(const link_resource_summary *summary, uint64_t i);
int32_t link_atomic_buffer_counter_count(const link_resource_summary *summary, uint64_t i);
uint32_t link_atomic_buffer_data_size(const link_resource_summary *summary, uint64_t i);
int link_atomic_buffer_referenced_by(const link_resource_summary *summary, uint64_t i, uint32_t stage);
uint32_t link_atomic_buffer_max_counters(const link_resource_summary *summary);
/* The first buffer bound at `binding`, or -1. */
int32_t link_atomic_buffer_index_of_binding(const link_resource_summary *summary, uint32_t binding);

/* ---- Linked program ---------------------------------------------------- */

/* A linked program's per-stage record: what the link core writes; the
 * code steps add the variants and slot tables. */
/* A variant in a stage's sorted table: the variant, its group's
 * descriptor block, its index in the stage's variants. */
struct link_variant_entry {
    link_stage_variant *variant;
    link_descriptor_block *block;
    uint64_t index;
    /* Copies of what selection reads, so a scan stays in the table. */
    uint32_t variant_flags;
    uint32_t aux;        /* non-zero: an auxiliary variant */
};

/* The variant-flag bits of the stages' pilotees (vertex, compute,
 * fragment, instanced fragment): the stage's code once its pilot ran. */
#define LINK_PILOTEE_BITS 0x602080u

/* Draw-time selection answered at link time: a selection depends only on
 * `required` (a match needs it within the union of the table's flags) and
 * on the state's bits that some entry tests, so every such pair is worked
 * out once into an open-addressed table. A pair it lacks (no table: too
 * many flag bits) is answered by the scan. */
struct link_variant_answer {
    uint32_t required;
    uint32_t state;
    uint32_t entry; /* LINK_ANSWER_NONE: no variant; LINK_ANSWER_EMPTY: a free slot */
};

#define LINK_ANSWER_NONE 0xfffffffeu
#define LINK_ANSWER_EMPTY 0xffffffffu

struct link_variant_answers {
    link_variant_answer *slots; /* a power of two of them; null: scan */
    uint32_t slot_mask;
    uint32_t shift; /* 32 - log2 of the slot count */
    uint32_t required_bits;
    uint32_t state_bits;
};

struct link_stage {
    uint32_t kind;
    uint64_t *uniform_buffer_sizes;
    uint32_t uniform_buffer_count;
    uint32_t uniform_block_count;
    uint32_t storage_block_count;
    uint32_t table_size_a;
    uint32_t table_size_b;
    uint8_t local_storage_size;
    /* Variants in the container's binary order and the table draws scan. */
    link_variant_entry *entries;
    link_stage_variant *variants;
    uint64_t entry_count;
    uint64_t variant_count;
    uint32_t variant_flags_union;
    link_variant_answers answers;
    const link_variant_entry *first_aux_entry;
    const link_variant_entry *aux_entry;
    uint32_t aux_bit;
    uint32_t aux_texture_bit;
    link_descriptor_block *blocks; /* one per variant group */
    uint64_t block_count;
    /* Location counts of the input and varying slot tables. */
    uint32_t input_locations;
    uint32_t varying_locations;
    /* Where each input and each varying location lives (the varying
     * layout; a table may hold a count only). */
    link_remap_table input_slots;
    link_remap_table varying_slots;
};

void link_stage_init(link_stage *stage, uint32_t kind);
void link_stage_free(link_stage *stage);

/* ---- Stage variant tables ---------------------------------------------- */

/* Every binary of the stage block loaded as a variant, in binary order,
 * with the group of each (groups numbered as they open) into `groups`
 * (n entries, the stage block's binary count). 0, the first load's code,
 * or 2. *group_count gets the number of groups. */
int link_stage_load_variants(cctx_context *ctx, link_stage *stage, const link_stage_code_list *codes,
                             const cmpbe_chunk_QCF2 *root, const cmpbe_chunk_CMMN *block, uint32_t *groups,
                             uint32_t *group_count);
/* The group of variant j among the first j + 1 (groups[0..j-1] known). */
uint32_t link_stage_variant_group(const link_stage_variant *variants, const uint32_t *groups, uint32_t j,
                                  uint32_t *group_count);
/* Position and varying halves of a vertex or evaluation stage get one
 * thread-storage layout; 3 when a binary's storage offset lies beyond its
 * storage size (the per-thread size would wrap). */
int link_stage_share_storage(link_stage *stage);
/* The sorted entry table (`blocks` by group, or null), first_aux_entry
 * and the table's selection answers. */
int link_stage_build_entries(cctx_context *ctx, link_stage *stage, const uint32_t *groups,
                             link_descriptor_block *blocks);
/* The stage's variants, groups, descriptors and sorted table from the
 * stage block of `root` and the stage's code records. 0, or the first
 * failure (1 GPU memory, 2 host memory, 3 container data); what was built
 * stays for link_stage_free. */
int link_stage_build(cctx_context *ctx, link_stage *stage, const link_stage_code_list *codes,
                     const cmpbe_chunk_QCF2 *root, const cmpbe_chunk_CMMN *block);
int link_variant_entry_compare(const link_variant_entry *a, const link_variant_entry *b);
/* The pilot variant's flag bit: its code runs before the pilotee's. */
#define LINK_PILOT_BIT 0x80u

/* Works out the stage's selection answers from its sorted entries: 0, or
 * 2 with no table left. A stage whose entries test too many bits gets none
 * and is scanned. */
int link_stage_build_answers(cctx_context *ctx, link_stage *stage);
void link_stage_free_answers(link_stage *stage);

/* The first entry of the sorted table whose flags under the state's mask
 * are `required`, passing over pilots unless the state runs them and
 * auxiliary variants unless bits are required; a plain first entry yields
 * to a pilotee behind it. Null when none fits. */
static inline const link_variant_entry *link_stage_scan_variant(const link_stage *stage, uint32_t required,
                                                                uint32_t state)
{
    const uint32_t mask = (required & LINK_PILOTEE_BITS) ? required : (state & ~LINK_PILOTEE_BITS);
    const bool piloted = (state & LINK_PILOT_BIT) != 0;
    const link_variant_entry *entries = stage->entries;
    const uint64_t count = stage->entry_count;
    for (uint64_t i = 0; i < count; ++i) {
        const link_variant_entry &e = entries[i];
        const uint32_t w = e.variant_flags;
        if ((mask & w) != required)
            continue;
        if (!piloted && (w & LINK_PILOT_BIT))
            continue;
        if (required == 0 && e.aux)
            continue;
        if (i == 0 && w == 0 && count >= 2 && (entries[1].variant_flags & LINK_PILOTEE_BITS))
            return &entries[1];
        return &e;
    }
    return nullptr;
}

/* The scan's answer, from the link-time table where the stage has one.
 * Inline: draws call it for every stage. */
static inline const link_variant_entry *link_stage_select_variant(const link_stage *stage, uint32_t required,
                                                                  uint32_t state)
{
    const link_variant_answers &a = stage->answers;
    if (a.slots) {
        if (required & ~a.required_bits)
            return nullptr; /* no entry's flags hold it */
        const uint32_t masked = state & a.state_bits;
        uint32_t i = ((required * 0x9e3779b1u) ^ (masked * 0x85ebca77u)) >> a.shift;
        for (;; i = (i + 1) & a.slot_mask) {
            const link_variant_answer &s = a.slots[i];
            if (s.entry == LINK_ANSWER_EMPTY)
                break;
            if (s.required == required && s.state == masked)
                return s.entry < stage->entry_count ? &stage->entries[s.entry] : nullptr;
        }
    }
    return link_stage_scan_variant(stage, required, state);
}

struct link_program_list {
    uint32_t count;
    uint32_t active_count;
    link_symbol **symbols;
};

struct link_program_pair {
    uint32_t count;
    uint32_t active_count;
    link_symbol **symbols;
    uint32_t producer;
    uint32_t consumer;
};

struct link_alpha_source {
    const link_location_entry *first;
    const link_location_entry *second;
    uint32_t source_kind;
    uint8_t first_component;
    uint8_t second_component;
};

#define LINK_ALPHA_SOURCES 8u

struct link_program {
    cutils_refcount ref;
    cctx_context *context;
    uint32_t language;
    uint8_t stage_mask;
    link_stage *stages[LINK_SLOT_COUNT];
    link_program_list inputs;
    link_program_list outputs;
    link_program_list uniforms;
    link_program_list uniform_blocks;
    link_program_list storage_blocks;
    link_program_list samplers;
    link_program_list images;
    link_program_list atomic_counters;
    link_program_pair varyings[LINK_PAIR_MAX];
    uint64_t pair_count;
    void *symbol_memory;
    link_location_record locations;
    link_resource_summary *summary;
    uint32_t num_views;
    uint32_t image_unit_mask;
    uint8_t force_one_view;
    uint32_t shared_memory_size;
    uint8_t local_size_declared;
    uint32_t local_size[3];
    uint32_t tcs_vertices;
    uint32_t tcs_shared_memory_size;
    uint32_t tes_primitive_mode;
    uint32_t tes_vertex_spacing;
    uint32_t tes_ordering;
    uint8_t tes_point_mode;
    uint16_t gs_invocations;
    uint16_t gs_max_vertices;
    uint32_t gs_input_primitive;
    uint32_t gs_output_primitive;
    uint8_t gs_layered;
    cmem_hmem_handle gs_stream_table;
    link_alpha_source alpha_sources[LINK_ALPHA_SOURCES];
    uint32_t blend_flags;
    link_fragment_outputs fragment_outputs; /* of the fragment stage's main binary */
    link_fragment_varying_layout fragment_varying_layout;
    /* Attribute locations (bit location mod 32) of all allocated inputs and
     * of those a vertex-to-fragment varying passes on. */
    uint32_t attribute_mask;
    uint32_t forwarded_attribute_mask;
    uint32_t forwarded_highp_attribute_mask;
    uint32_t highp_forwarding_mask;
    uint32_t forwarding_link_count;
};

/* Auxiliary-shader bits of the compute, vertex and fragment stages. */
void link_program_set_aux_info(link_program *program);

link_program *link_program_create(cctx_context *ctx, uint8_t stage_mask);

void link_program_take_stage_values(link_program *program, link_state *state, uint8_t force_one_view);
int link_program_copy_lists(cctx_context *ctx, link_program *program, const link_state *state);
void link_program_set_image_units(link_program *program);
void link_program_size_stage_tables(link_program *program);
int link_program_build_uniform_buffer_tables(cctx_context *ctx, link_program *program, const link_state *state);
/* Refuses stage-block values that would index past the program's tables
 * (an alpha source for a render target of 8 or more, layer counts without
 * their array): 0, or 3 with the invalid-container line. */
int link_stage_blocks_check(const link_state *state, link_log *log);
void link_program_fill_alpha_sources(link_program *program, const link_state *state);
int link_program_build_stream_table(cctx_context *ctx, link_program *program, const link_state *state);
void link_program_set_boundary_values(link_program *program, const link_state *state);

/* ---- Link driver ------------------------------------------------------- */

/* The hardware target a validating link accepts. */
#define LINK_TARGET_CORE 18u
#define LINK_TARGET_MAJOR 0
#define LINK_TARGET_MINOR 0

int link_program_link_driver(cctx_context *ctx, link_program *program, uint8_t stage_mask,
                             const void *const containers[LINK_SLOT_COUNT], const uint64_t sizes[LINK_SLOT_COUNT],
                             const cutils_dict *attrib_bindings, const link_xfb_request *varyings,
                             const link_limits *limits, link_log *log, uint8_t force_one_view);
int link_program_link_core(cctx_context *ctx, link_program *program, link_state *state,
                           const cutils_dict *attrib_bindings, const link_xfb_request *varyings,
                           const link_limits *limits, link_log *log, uint8_t force_one_view, int validating);


#endif
