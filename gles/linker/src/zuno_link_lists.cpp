/* Program resource lists: the stages' symbol tables are imported into
 * per-stage lists, merged into one program list per resource kind (every
 * variable once, with the union of its stages), and put into the orders the
 * queries present them in. */
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_program.h"

/* ---- Filters ---- */

int link_filter_block(const link_symbol *symbol)
{
    // Arrays are peeled off first, so an array of blocks is classed by its element, exactly like a
    // single block. A null result is rejected.
    const link_symbol *inner = link_symbol_strip_arrays(symbol);
    return inner && inner->kind == LINK_TYPE_BLOCK;
}

int link_filter_atomic_counter(const link_symbol *symbol)
{
    const link_symbol *inner = link_symbol_strip_arrays(symbol);
    return inner && inner->kind == LINK_TYPE_ATOMIC_COUNTER;
}

/* Neither a block nor an atomic counter, the chain walked once: every
 * merge and record step asks this of every entry. */
int link_filter_uniform(const link_symbol *symbol)
{
    const link_symbol *inner = link_symbol_strip_arrays(symbol);
    // A symbol with no inner type counts as a uniform here, while the other three filters turn it
    // down.
    return !inner || (inner->kind != LINK_TYPE_BLOCK && inner->kind != LINK_TYPE_ATOMIC_COUNTER);
}

int link_filter_image(const link_symbol *symbol)
{
    const link_symbol *inner = link_symbol_strip_arrays(symbol);
    if (!inner || inner->kind != LINK_TYPE_SAMPLER)
        return 0;
    // Bit 30 is cleared before the range tests, so a type value is classed the same with or
    // without it: 80 and 80 | 1 << 30 both pass as 80.
    const uint32_t type = inner->sampler_type & ~(1u << 30);
    return (type >= 80 && type <= 85) || (type >= 49 && type <= 60);
}

/* ---- Iterator ---- */

static link_resource_filter linkp_kind_filter(uint32_t kind)
{
    // Kinds that end in the default have a null filter, which link_resource_iter_accepts reads as
    // "take the entry". Samplers, storage blocks, varyings, inputs and outputs work that way.
    switch (kind) {
    case LINK_RESOURCE_UNIFORMS:
        return link_filter_uniform;
    case LINK_RESOURCE_UNIFORM_BLOCKS:
        return link_filter_block;
    case LINK_RESOURCE_ATOMIC_COUNTERS:
        return link_filter_atomic_counter;
    case LINK_RESOURCE_IMAGES:
        return link_filter_image;
    default:
        return nullptr;
    }
}

static uint32_t linkp_highest_stage(uint32_t mask)
{
    // The test decrements after comparing, so the unsigned index runs from LINK_SLOT_COUNT - 1
    // down to 0 without wrapping. An empty mask falls through to LINK_SLOT_NONE.
    for (uint32_t s = LINK_SLOT_COUNT; s-- > 0;)
        if (mask & (1u << s))
            return s;
    return LINK_SLOT_NONE;
}

uint32_t link_pair_list_index(const link_state *state, uint8_t pair_mask)
{
    const uint32_t first = link_mask_first_stage(pair_mask);
    // Besides covering a mask with no stage, this keeps the shift below within range.
    if (first >= LINK_SLOT_COUNT)
        return 0;
    // The index is the number of the program's stages before the pair's first one. With first = 3
    // and stage_mask 0b11001, the mask 0b00111 leaves 0b00001, so the pair uses list 1.
    return (uint32_t)__builtin_popcount(state->stage_mask & ((1u << first) - 1u));
}

// The pair matters for varyings alone. An unknown kind or a pair past LINK_PAIR_MAX yields null,
// which link_resource_list_merge takes as nothing to merge and answers with 0.
link_symbol_list *link_state_program_list(link_state *state, uint32_t kind, uint32_t pair)
{
    switch (kind) {
    case LINK_RESOURCE_UNIFORMS:
        return &state->uniforms;
    case LINK_RESOURCE_UNIFORM_BLOCKS:
        return &state->uniform_blocks;
    case LINK_RESOURCE_ATOMIC_COUNTERS:
        return &state->atomic_counters;
    case LINK_RESOURCE_IMAGES:
        return &state->images;
    case LINK_RESOURCE_SAMPLERS:
        return &state->samplers;
    case LINK_RESOURCE_STORAGE_BLOCKS:
        return &state->storage_blocks;
    case LINK_RESOURCE_VARYINGS:
        return pair < LINK_PAIR_MAX ? &state->varyings[pair] : nullptr;
    case LINK_RESOURCE_INPUTS:
        return &state->program_inputs;
    case LINK_RESOURCE_OUTPUTS:
        return &state->program_outputs;
    default:
        return nullptr;
    }
}

/* The stage list `kind` reads in `stage`. */
static link_symbol_list *linkp_stage_list(const link_resource_iter *it, uint32_t stage)
{
    // This is how a walk ends: link_resource_iter_next passes LINK_SLOT_NONE here and gets a null
    // list. LINK_SLOT_NONE must therefore not be below LINK_SLOT_COUNT.
    if (stage >= LINK_SLOT_COUNT)
        return nullptr;
    link_stage_lists &lists = it->state->stage_lists[stage];
    // Uniforms, blocks and atomic counters come from one shared stage list, and the iterator's
    // filter tells them apart. A caller that skips link_resource_iter_accepts sees all three
    // mixed.
    switch (it->kind) {
    case LINK_RESOURCE_UNIFORMS:
    case LINK_RESOURCE_UNIFORM_BLOCKS:
    case LINK_RESOURCE_ATOMIC_COUNTERS:
        return &lists.uniforms;
    case LINK_RESOURCE_IMAGES:
        return &lists.images;
    case LINK_RESOURCE_SAMPLERS:
        return &lists.samplers;
    case LINK_RESOURCE_STORAGE_BLOCKS:
        return &lists.storage_blocks;
    case LINK_RESOURCE_VARYINGS:
        // For a varying pair the first stage is the producer and gives its outputs; the later
        // stage is the consumer and gives its inputs.
        return stage == link_mask_first_stage(it->mask) ? &lists.outputs : &lists.inputs;
    case LINK_RESOURCE_INPUTS:
        return &lists.inputs;
    case LINK_RESOURCE_OUTPUTS:
        return &lists.outputs;
    default:
        return nullptr;
    }
}

void link_resource_iter_restart(link_resource_iter *it)
{
    // Outputs start at the last stage of the mask and everything else at the first. As inputs and
    // outputs do not advance, this choice alone decides which stage describes the program's
    // interface.
    it->stage = it->kind == LINK_RESOURCE_OUTPUTS ? linkp_highest_stage(it->mask) : link_mask_first_stage(it->mask);
    it->current = linkp_stage_list(it, it->stage);
}

void link_resource_iter_init(link_resource_iter *it, link_state *state, uint32_t kind, uint8_t mask)
{
    it->state = state;
    it->kind = kind;
    it->mask = mask;
    it->filter = linkp_kind_filter(kind);
    // The iterator keeps pointers into the state, so the state has to outlive it. The kind, mask
    // and state are set before the restart, which reads all three to find the first list.
    it->program_list =
        link_state_program_list(state, kind, kind == LINK_RESOURCE_VARYINGS ? link_pair_list_index(state, mask) : 0);
    link_resource_iter_restart(it);
}

// Returns the current list and moves on to the next stage. For uniforms with mask 0b10001 the
// calls give stage 0, then stage 4, then null.
link_symbol_list *link_resource_iter_next(link_resource_iter *it, uint32_t *stage)
{
    link_symbol_list *list = it->current;
    // The stage is reported before the iterator advances, so it belongs to the list being
    // returned. It is written even when that list is null.
    if (stage)
        *stage = it->stage;
    if (!list)
        return nullptr;
    // Inputs and outputs leave this at LINK_SLOT_NONE and so end after one list. Other kinds look
    // for the next higher stage in the mask.
    uint32_t next = LINK_SLOT_NONE;
    if (it->kind != LINK_RESOURCE_INPUTS && it->kind != LINK_RESOURCE_OUTPUTS)
        for (uint32_t s = it->stage + 1; s < LINK_SLOT_COUNT; ++s)
            if (it->mask & (1u << s)) {
                next = s;
                break;
            }
    it->stage = next;
    it->current = linkp_stage_list(it, next);
    return list;
}

int link_resource_iter_valid(const link_resource_iter *it)
{
    return it->current != nullptr;
}

int link_resource_iter_accepts(const link_resource_iter *it, const link_symbol_ref *entry)
{
    // Without a filter an entry passes even if its symbol is null, so callers test the symbol
    // themselves before using it.
    return !it->filter || (entry->symbol && it->filter(entry->symbol));
}

link_symbol_list *link_resource_iter_program_list(const link_resource_iter *it)
{
    return it->program_list;
}

/* ---- Import of every stage ---- */

static int linkp_import_fragment(cctx_context *ctx, link_arena *arena, link_state *state, link_log *log)
{
    const cmpbe_chunk_CFRA *cfra = state->stage_blocks[LINK_SLOT_FRAGMENT].cfra;
    link_symbol_list *outputs = &state->stage_lists[LINK_SLOT_FRAGMENT].outputs;
    int depth = 0;
    // One binary that writes depth is enough for the whole stage to get the built-in output.
    for (uint32_t i = 0; i < cfra->cmmn.nof_ebin; ++i)
        if (cfra->cmmn.ebin[i].fsha.flags & cmpbe_chunk_FSHA_flags_DEPTH_BUFFER_WRITTEN) {
            depth = 1;
            break;
        }
    // The depth entry is appended further down without a capacity check, so the array filled by
    // this call needs a spare slot whenever depth is 1.
    int status = link_import_fragment_outputs(ctx, arena, cfra->output_vars, outputs, log, (uint32_t)depth);
    if (status != 0 || !depth)
        return status;
    static const char name[] = "gl_FragDepth";
    // The counting pass must ask for the same sizes as the allocations below: one symbol and 13
    // bytes, the 12 characters of the name plus its terminator. It returns before touching the
    // entries.
    if (arena->mode == LINK_ARENA_COUNT) {
        link_arena_count(arena, sizeof(link_symbol));
        link_arena_count(arena, sizeof(name));
        return 0;
    }
    link_symbol *symbol = static_cast<link_symbol *>(link_arena_alloc(arena, sizeof(link_symbol)));
    char *copy = static_cast<char *>(link_arena_alloc(arena, sizeof(name)));
    if (!symbol || !copy)
        return 2;
    link_builtin_symbol_init(LINK_SEM_FRAG_DEPTH, symbol);
    memcpy(copy, name, sizeof(name));
    // The name is stored after the symbol's initialisation, so that call cannot overwrite it.
    symbol->name = copy;
    link_symbol_ref &entry = outputs->entries[outputs->count++];
    memset(&entry, 0, sizeof(entry));
    entry.symbol = symbol;
    outputs->capacity = outputs->count;
    return 0;
}

int link_import_stage_symbols(cctx_context *ctx, link_arena *arena, link_state *state, link_log *log)
{
    // The order of the imports is fixed by the code and independent of the arena's mode. Keep any
    // new table inside this common path, so that counting and filling cover the same data.
    for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage) {
        if (!(state->stage_mask & (1u << stage)))
            continue;
        const cmpbe_chunk_CMMN *common = link_stage_common(state, stage);
        if (!common)
            continue;
        link_stage_lists &lists = state->stage_lists[stage];
        // The stage and flags are handed to the importers through the arena rather than as
        // arguments, so they must be set before the calls they apply to.
        arena->stage = stage;
        const uint8_t base = LINK_IMPORT_MATRIX_LOCATIONS | LINK_IMPORT_BLOCK_LOCATIONS;
        // In GLSL ES the inputs of the tessellation and geometry stages are per-vertex arrays, as
        // are the tessellation control outputs. Those same tables get the user varyings flag here.
        const uint8_t inputs = stage >= LINK_SLOT_TESS_CONTROL && stage <= LINK_SLOT_GEOMETRY
                                   ? (uint8_t)(base | LINK_IMPORT_USER_VARYINGS)
                                   : base;
        const uint8_t outputs = stage == LINK_SLOT_TESS_CONTROL ? (uint8_t)(base | LINK_IMPORT_USER_VARYINGS) : base;
        arena->flags = inputs;
        int status = link_import_symbol_table(ctx, arena, &common->sinp, &lists.inputs, log);
        if (status == 0) {
            arena->flags = outputs;
            status = stage == LINK_SLOT_FRAGMENT
                         ? linkp_import_fragment(ctx, arena, state, log)
                         : link_import_symbol_table(ctx, arena, &common->sout, &lists.outputs, log);
        }
        // Samplers and images are read without flags, so what the outputs used must be cleared
        // first. From here on each import runs only if the status is still 0, which preserves the
        // first failure.
        arena->flags = 0;
        if (status == 0)
            status = link_import_symbol_table(ctx, arena, &common->ssmp, &lists.samplers, log);
        if (status == 0)
            status = link_import_symbol_table(ctx, arena, &common->simg, &lists.images, log);
        arena->flags = LINK_IMPORT_LAYOUT_ACTIVE;
        if (status == 0)
            status = link_import_symbol_table(ctx, arena, &common->suni, &lists.uniforms, log);
        if (status == 0)
            status = link_import_symbol_table(ctx, arena, &common->s3bo, &lists.storage_blocks, log);
        // The flags are reset before the status is checked, so an error return does not leave them
        // set in the arena.
        arena->flags = 0;
        if (status != 0)
            return status;
    }
    // The name pairs are used for programs of exactly a vertex and a fragment stage; one more
    // stage in the mask ends the import here.
    if (state->stage_mask != ((1u << LINK_SLOT_VERTEX) | (1u << LINK_SLOT_FRAGMENT)))
        return 0;
    const cmpbe_chunk_CMMN *vertex = link_stage_common(state, LINK_SLOT_VERTEX);
    for (uint32_t i = 0; vertex && i < vertex->nof_ebin; ++i) {
        const cmpbe_chunk_EBIN &ebin = vertex->ebin[i];
        // The first binary of this variant decides. If it has no table the search stops with
        // success, even if a later binary has one.
        if (!(ebin.fsha.variant & cmpbe_chunk_FSHA_variant_IS_EPTA_VARIANT))
            continue;
        if (ebin.nof_epta == 0 || !ebin.epta)
            return 0;
        // This joins vertex outputs to fragment inputs, so it has to come after the loop that
        // fills both lists.
        return link_import_name_pairs(ebin.nof_epta, ebin.epta, &state->stage_lists[LINK_SLOT_VERTEX].outputs,
                                      &state->stage_lists[LINK_SLOT_FRAGMENT].inputs, log, arena);
    }
    return 0;
}

/* ---- Merge ---- */

static int linkp_names_equal(const link_symbol *a, const link_symbol *b)
{
    // A symbol without a name equals nothing, not even another nameless one.
    return a->name && b->name && link_names_equal(a->name, b->name);
}

int64_t link_symbol_list_find(const link_symbol_list *list, const link_symbol_ref *entry, int by_location)
{
    const link_symbol *symbol = entry->symbol;
    // A name match anywhere in the list beats a location match. The entry and the list must hold
    // no null symbols, as they are read unchecked here.
    for (uint64_t i = 0; i < list->count; ++i)
        if (linkp_names_equal(list->entries[i].symbol, symbol))
            return (int64_t)i;
    // The location search runs backwards and so finds the latest holder: with locations 2, 5, 2
    // and a request for 2 it returns index 2. Negative means no explicit location.
    if (by_location && symbol->explicit_location >= 0)
        for (uint64_t i = list->count; i-- > 0;)
            if (list->entries[i].symbol->explicit_location == symbol->explicit_location)
                return (int64_t)i;
    return -1;
}

static uint32_t linkp_name_hash(const char *name)
{
    // FNV-1a over at most LINK_NAME_COMPARE_MAX characters. Names that link_names_equal treats as
    // equal must hash alike, or the lookup would miss them, so a change to either has to keep them
    // in step.
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < LINK_NAME_COMPARE_MAX && name[i]; ++i)
        h = (h ^ (uint8_t)name[i]) * 16777619u;
    return h;
}

/* The first of equal names is the one found. */
void link_symbol_lookup_add(link_symbol_lookup *lookup, uint64_t index)
{
    const link_symbol_list *list = lookup->list;
    const link_symbol *symbol = list->entries[index].symbol;
    // With mask 0 there is no table to fill. A nameless symbol cannot be found by name, so it is
    // left out, though the location search still reaches it through the list.
    if (!lookup->mask || !symbol || !symbol->name)
        return;
    const uint32_t mask = lookup->mask;
    uint32_t *slots = lookup->table;
    // Slots hold the entry's index plus 1, leaving 0 to mean empty. Collisions step to the next
    // slot and wrap by the mask; the loop ends because the table keeps empty slots.
    uint32_t at = linkp_name_hash(symbol->name) & mask;
    while (slots[at] && !link_names_equal(list->entries[slots[at] - 1u].symbol->name, symbol->name))
        at = (at + 1u) & mask;
    if (!slots[at])
        slots[at] = (uint32_t)index + 1u;
}

/* At most half the slots used, so probes stay short; `mask` 0 (a scan)
 * when the table cannot be had. Past 2^20 entries the list is scanned:
 * the table's size in bytes then fits 32 bits with room to spare. */
static void linkp_lookup_open(cctx_context *ctx, link_symbol_lookup *lookup, const link_symbol_list *list,
                              uint64_t capacity)
{
    lookup->list = list;
    lookup->mask = 0;
    // The table may point at the slots inside the lookup itself, so a copied struct would still
    // refer to the original's storage.
    lookup->table = lookup->slots;
    // Without a context nothing can be allocated, so larger lists than the built-in slots serve at
    // half load are scanned.
    if (!list || capacity > (1u << 20) || (!ctx && capacity > LINK_SYMBOL_LOOKUP_SLOTS / 2))
        return;
    // The size is a power of two so that the mask can replace a modulo. A capacity of 100 needs at
    // least 200 slots, giving 256 and mask 255.
    uint32_t used = 16;
    while (used < 2u * (uint32_t)capacity)
        used *= 2;
    if (used > LINK_SYMBOL_LOOKUP_SLOTS) {
        lookup->table = static_cast<uint32_t *>(linkp_linear_alloc(ctx, used * sizeof(uint32_t)));
        if (!lookup->table) {
            lookup->table = lookup->slots;
            return;
        }
    }
    memset(lookup->table, 0, used * sizeof(uint32_t));
    // The mask is set once the slots are zeroed but before the entries are added, because
    // link_symbol_lookup_add does nothing while it is 0.
    lookup->mask = used - 1u;
    for (uint64_t i = 0; i < list->count; ++i)
        link_symbol_lookup_add(lookup, i);
}

void link_symbol_lookup_init(link_symbol_lookup *lookup, const link_symbol_list *list)
{
    // The table is sized for the entries present now. Lists that will still grow belong with the
    // growing variant.
    linkp_lookup_open(nullptr, lookup, list, list ? list->count : 0);
}

void link_symbol_lookup_init_growing(cctx_context *ctx, link_symbol_lookup *lookup, const link_symbol_list *list,
                                     uint64_t capacity)
{
    // The capacity must be an upper bound on the list's final length, since the table is not
    // resized when entries are added.
    linkp_lookup_open(ctx, lookup, list, capacity);
}

int64_t link_symbol_lookup_find(const link_symbol_lookup *lookup, const link_symbol *symbol, int by_location)
{
    const link_symbol_list *list = lookup->list;
    // In scan mode the symbol is wrapped in a temporary entry for link_symbol_list_find. The const
    // cast only satisfies the field's type, as that search just reads it.
    if (!lookup->mask) {
        link_symbol_ref entry = {};
        entry.symbol = const_cast<link_symbol *>(symbol);
        return link_symbol_list_find(list, &entry, by_location);
    }
    if (symbol->name) {
        const uint32_t mask = lookup->mask;
        const uint32_t *slots = lookup->table;
        for (uint32_t at = linkp_name_hash(symbol->name) & mask; slots[at]; at = (at + 1u) & mask)
            if (link_names_equal(list->entries[slots[at] - 1u].symbol->name, symbol->name))
                return (int64_t)slots[at] - 1;
    }
    // The table indexes names alone, so a location match still scans the list, backwards as in
    // link_symbol_list_find, to give the same answer.
    if (by_location && symbol->explicit_location >= 0)
        for (uint64_t i = list->count; i-- > 0;)
            if (list->entries[i].symbol && list->entries[i].symbol->explicit_location == symbol->explicit_location)
                return (int64_t)i;
    return -1;
}

static void linkp_merge_into(link_symbol *merged, link_symbol *symbol, uint32_t kind, uint32_t stage)
{
    link_symbol_set_stage_locations(symbol, stage);
    /* A first declaration without storage carries no semantics of its own
     * yet: the first stage that gives the variable storage supplies it. */
    const bool unallocated = !merged->allocated_stages || merged->semantics == LINK_SEM_UNALLOCATED;
    // The layout moves over only when the newcomer is the first with storage and its precision
    // differs. Varyings keep their first declaration's layout.
    if (kind != LINK_RESOURCE_VARYINGS && !merged->allocated_stages && symbol->allocated_stages &&
        merged->precision != symbol->precision)
        link_symbol_copy_layout(merged, symbol);
    // The tests above need the old masks: once allocated_stages is combined, the variable would
    // look as if it had storage from the start.
    merged->active_stages |= symbol->active_stages;
    merged->allocated_stages |= symbol->allocated_stages;
    merged->used_stages |= symbol->used_stages;
    merged->declared_stages |= symbol->declared_stages;
    link_symbol_propagate_stage_masks(merged);
    // The first stage with an explicit location or binding wins; a different value in a later
    // stage is dropped here without a message.
    if (merged->explicit_location < 0)
        merged->explicit_location = symbol->explicit_location;
    if (merged->binding < 0)
        merged->binding = symbol->binding;
    link_symbol_merge_stage_locations(merged, symbol);
    // Semantics already backed by storage stay. If neither side has storage the result is marked
    // unallocated, so a later stage can still supply them.
    if (symbol->allocated_stages && unallocated)
        merged->semantics = symbol->semantics;
    else if (!merged->allocated_stages)
        merged->semantics = LINK_SEM_UNALLOCATED;
}

// Limit on program entries times stage entries: 16 by 32 gives 512 and is still scanned, while 20
// by 26 gives 520 and is indexed.
#define LINKP_MERGE_SCAN_MAX 512u

// Builds the program list for one kind in two walks, one to size it and one to fill it. Entries
// are copied but their symbols are shared, so merging also changes the symbols seen through the
// stage lists. Returns 0, or 2 when memory cannot be had.
int link_resource_list_merge(cctx_context *ctx, link_state *state, uint32_t kind, uint8_t mask)
{
    link_resource_iter it;
    link_resource_iter_init(&it, state, kind, mask);
    link_symbol_list *program = link_resource_iter_program_list(&it);
    if (!program)
        return 0;
    // The total counts entries before filtering and merging, so it is an upper bound and the fill
    // loop needs no growth check.
    uint64_t total = 0;
    while (link_resource_iter_valid(&it))
        total += link_resource_iter_next(&it, nullptr)->count;
    memset(program, 0, sizeof(*program));
    if (total == 0)
        return 0;
    // Guards the byte size below against wrapping where size_t is 32 bits wide.
    if (total > SIZE_MAX / sizeof(link_symbol_ref))
        return 2;
    program->entries = static_cast<link_symbol_ref *>(linkp_linear_alloc(ctx, (size_t)total * sizeof(link_symbol_ref)));
    if (!program->entries)
        return 2;
    program->capacity = total;
    // The sizing walk used the iterator up, so it goes back to the first stage.
    link_resource_iter_restart(&it);
    int first = 1;
    /* Scanning the program list for every entry of a later stage costs
     * the product of the two lengths: past a few hundred name compares
     * the names are indexed instead (the same entries are found). */
    link_symbol_lookup lookup;
    bool indexed = false;
    const int by_location = kind == LINK_RESOURCE_VARYINGS;
    while (link_resource_iter_valid(&it)) {
        uint32_t stage;
        const link_symbol_list *list = link_resource_iter_next(&it, &stage);
        program->max_a = list->max_a > program->max_a ? list->max_a : program->max_a;
        program->max_b = list->max_b > program->max_b ? list->max_b : program->max_b;
        // The first stage is not searched, so it needs no index. Once built, the index serves the
        // remaining stages, which is why it is sized for the total.
        if (!first && !indexed && program->count * list->count > LINKP_MERGE_SCAN_MAX) {
            link_symbol_lookup_init_growing(ctx, &lookup, program, total);
            indexed = true;
        }
        for (uint64_t i = 0; i < list->count; ++i) {
            const link_symbol_ref &entry = list->entries[i];
            if (!entry.symbol || !link_resource_iter_accepts(&it, &entry))
                continue;
            // Entries of the first stage are taken over unsearched, so repeated names within it
            // stay separate.
            int64_t found = first      ? -1
                            : indexed ? link_symbol_lookup_find(&lookup, entry.symbol, by_location)
                                      : link_symbol_list_find(program, &entry, by_location);
            // If two symbols named "a" in one stage both match an earlier stage's "a", the first
            // merges and brings its declared bit along; the second then finds that bit set and is
            // appended.
            if (found >= 0 && (program->entries[found].symbol->declared_stages & (1u << stage)))
                found = -1; /* declared twice in one stage: its own entry */
            if (found < 0) {
                link_symbol_set_stage_locations(entry.symbol, stage);
                program->entries[program->count++] = entry;
                // The entry must already be in the list, since the index reads its name from
                // there.
                if (indexed)
                    link_symbol_lookup_add(&lookup, program->count - 1);
                continue;
            }
            linkp_merge_into(program->entries[found].symbol, entry.symbol, kind, stage);
        }
        first = 0;
    }
    return 0;
}

/* ---- Orders ---- */

static int linkp_reorder(cctx_context *ctx, link_symbol_list *list, const uint64_t *order)
{
    // Spare capacity carries over to the new array. The order must name each index below the count
    // once; indices or lookups taken before the reordering no longer fit the list.
    const uint64_t capacity = list->capacity > list->count ? list->capacity : list->count;
    link_symbol_ref *entries =
        static_cast<link_symbol_ref *>(linkp_linear_alloc(ctx, (size_t)capacity * sizeof(link_symbol_ref)));
    if (!entries)
        return 2;
    for (uint64_t i = 0; i < list->count; ++i)
        entries[i] = list->entries[order[i]];
    list->entries = entries;
    list->capacity = capacity;
    return 0;
}

static uint64_t *linkp_order_array(cctx_context *ctx, uint64_t count)
{
    return static_cast<uint64_t *>(linkp_linear_alloc(ctx, (size_t)count * sizeof(uint64_t)));
}

int link_symbol_list_order_by_activity(cctx_context *ctx, link_symbol_list *list)
{
    if (list->count < 2)
        return 0;
    uint64_t *order = linkp_order_array(ctx, list->count);
    if (!order)
        return 2;
    uint64_t n = 0;
    // Three passes put active entries first, then inactive ones, then inactive internal ones, each
    // group in list order. Inactive x, active y, inactive internal z, active w becomes y, w, x, z.
    for (int group = 0; group < 3; ++group)
        for (uint64_t i = 0; i < list->count; ++i) {
            const link_symbol *s = list->entries[i].symbol;
            const int g = s->active_stages ? 0 : (s->name && link_name_is_internal(s->name)) ? 2 : 1;
            if (g == group)
                order[n++] = i;
        }
    return linkp_reorder(ctx, list, order);
}

static int linkp_is_builtin_name(const link_symbol *s)
{
    return s->name && cutils_cstr_strncmp(s->name, "gl_", 3) == 0;
}

// Sorts into located variables by location, then unlocated ones by name, then built-ins in list
// order. For gl_Position, b, c at 1, a, d at 0 the result is d, c, a, b, gl_Position.
int link_symbol_list_order_by_location(cctx_context *ctx, link_symbol_list *list)
{
    if (list->count < 2)
        return 0;
    uint64_t *order = linkp_order_array(ctx, list->count);
    if (!order)
        return 2;
    uint64_t located = 0, unlocated = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const link_symbol *s = list->entries[i].symbol;
        if (!linkp_is_builtin_name(s) && s->explicit_location >= 0)
            ++located;
        else if (!linkp_is_builtin_name(s))
            ++unlocated;
    }
    // The counts above fix where each group starts, so both loops must class a symbol alike. A
    // built-in goes last even if it has an explicit location.
    uint64_t a = 0, b = located, c = located + unlocated;
    for (uint64_t i = 0; i < list->count; ++i) {
        const link_symbol *s = list->entries[i].symbol;
        if (linkp_is_builtin_name(s))
            order[c++] = i;
        else if (s->explicit_location >= 0)
            order[a++] = i;
        else
            order[b++] = i;
    }
    /* Insertion sorts keep equal keys in list order. */
    const link_symbol_ref *e = list->entries;
    // Indices are swapped, not entries, so the list stays unchanged until linkp_reorder builds the
    // new array.
    for (uint64_t i = 1; i < located; ++i)
        for (uint64_t j = i; j > 0 && e[order[j - 1]].symbol->explicit_location > e[order[j]].symbol->explicit_location;
             --j) {
            const uint64_t t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    // The inner loop stops at located, which keeps an unlocated name from moving into the group
    // sorted by location.
    for (uint64_t i = located + 1; i < located + unlocated; ++i)
        for (uint64_t j = i; j > located && cutils_cstr_strncmp(e[order[j - 1]].symbol->name, e[order[j]].symbol->name,
                                                                 LINK_NAME_COMPARE_MAX) > 0;
             --j) {
            const uint64_t t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    return linkp_reorder(ctx, list, order);
}
