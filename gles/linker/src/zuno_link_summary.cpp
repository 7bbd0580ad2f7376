/* The program resource summary: the counts, location tables and atomic
 * counter buffers the resource queries answer from, built once at the end
 * of a link from the program's merged lists. */
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_program.h"

// Kinds count from 1 while the array counts from 0, so kind 1 is tables[0]. A null summary, kind 0
// and a kind above LINK_SUMMARY_TABLES give null.
link_resource_table *link_summary_table(link_resource_summary *summary, uint32_t kind)
{
    if (!summary || kind < 1 || kind > LINK_SUMMARY_TABLES)
        return nullptr;
    return &summary->tables[kind - 1];
}

// Stores each table's kind as its index plus one, the numbering link_summary_table undoes. -1
// marks the two locations as not found, since 0 could be a real location.
static void linkp_summary_reset_kinds(link_resource_summary *summary)
{
    for (uint32_t k = 0; k < LINK_SUMMARY_TABLES; ++k)
        summary->tables[k].kind = k + 1;
    summary->position_matrix_location = -1;
    summary->position_attribute_location = -1;
}

// Sets just the kinds and the two locations. Pointers, counts and owns_lists keep what the memory
// held, and link_resource_summary_free reads them.
void link_resource_summary_init(link_resource_summary *summary)
{
    linkp_summary_reset_kinds(summary);
}

// Counts the leaves below a symbol by recursion: an array multiplies, a structure or block adds.
// An array of 3 structures with two floats each gives 3 * (1 + 1) = 6. A null symbol or an array
// of length 0 gives 0.
uint64_t link_symbol_leaf_count(const link_symbol *symbol)
{
    if (!symbol)
        return 0;
    switch (symbol->kind) {
    case LINK_TYPE_ARRAY:
        return (uint64_t)symbol->array.length * link_symbol_leaf_count(symbol->array.element);
    case LINK_TYPE_STRUCT:
    case LINK_TYPE_BLOCK: {
        uint32_t n;
        link_symbol **members = link_symbol_members(symbol, &n);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < n; ++i)
            sum += link_symbol_leaf_count(members[i]);
        return sum;
    }
    case LINK_TYPE_SAMPLER:
        // A sampler counts only if some stage uses it; the other leaf kinds count 1 whatever their
        // stage mask.
        return symbol->active_stages != 0;
    default:
        return 1;
    }
}

// Releases what the record points to, not the record, which is embedded in the summary. The
// strings go before the array that holds them, and the final clearing leaves no stale pointer or
// count behind.
void link_xfb_record_free(link_xfb_varyings *record)
{
    if (record->names)
        for (uint32_t i = 0; i < record->count; ++i)
            cmem_heap_free(record->names[i]);
    cmem_heap_free(record->names);
    cmem_heap_free(record->first_locations);
    cmem_heap_free(record->last_locations);
    cmem_heap_free(record->symbols);
    memset(record, 0, sizeof(*record));
}

// Releases the summary and what it owns. The symbol arrays go only when owns_lists is set, because
// a summary made by link_resource_summary_build borrows them from the program. The symbols
// themselves and the location entries are left alone in both cases.
void link_resource_summary_free(link_resource_summary *summary)
{
    if (!summary)
        return;
    if (summary->owns_lists)
        for (link_resource_table &table : summary->tables)
            cmem_heap_free(table.symbols);
    for (link_resource_table &table : summary->tables) {
        table.symbols = nullptr;
        table.symbol_count = 0;
        link_name_index_free(&table.names);
    }
    cmem_heap_free(summary->atomic_buffers);
    summary->atomic_buffers = nullptr;
    summary->atomic_buffer_count = 0;
    link_xfb_record_free(&summary->xfb);
    cmem_heap_free(summary->extra_buffer);
    summary->extra_buffer = nullptr;
    cmem_heap_free(summary);
}

static int linkp_is_builtin(const link_symbol *s)
{
    return s->name && cutils_cstr_strncmp(s->name, "gl_", 3) == 0;
}

// Points the table at the caller's list and map without copying, then counts in one pass. The
// table's kind must already be set, since it decides how entries are counted and whether block
// instances are. A null map leaves the table without locations.
static void linkp_fill_table(link_resource_table *table, link_symbol **symbols, uint64_t count,
                             const link_location_map *map)
{
    table->symbols = symbols;
    table->symbol_count = count;
    table->entry_count = table->allocated_entry_count = table->visible_count = table->instance_count = 0;
    table->locations = map ? map->entries : nullptr;
    table->location_count = map ? map->count : 0;
    for (uint64_t i = 0; i < count; ++i) {
        const link_symbol *s = symbols[i];
        if (s->active_stages) {
            table->entry_count += (uint32_t)link_symbols_entry_count(s, table->kind);
            // Built-ins still count as entries above; they are left out of visible_count alone.
            table->visible_count += !linkp_is_builtin(s);
            if (table->kind == LINK_TABLE_UNIFORM_BLOCKS || table->kind == LINK_TABLE_STORAGE_BLOCKS) {
                uint64_t elements;
                link_symbol_element_count(s, &elements);
                // An array of blocks is one symbol but adds each of its elements here.
                table->instance_count += (uint32_t)elements;
            }
        }
        // Tested apart from active_stages, so a symbol that is allocated but not active still adds
        // to the allocated count.
        if (s->allocated_stages)
            table->allocated_entry_count += (uint32_t)link_symbols_allocated_entry_count(s, table->kind);
    }
}

/* The end of a counter's data: its offset, or the innermost element's
 * offset plus the other elements. */
static uint32_t linkp_counter_end(const link_symbol *counter)
{
    uint64_t elements;
    const link_symbol *inner = link_symbol_element_count(counter, &elements);
    if (!inner)
        return 0;
    if (counter->kind != LINK_TYPE_ARRAY)
        return inner->atomic.offset;
    // This is where the last counter starts, not the byte after it: an array of 3 at offset 8
    // gives 8 + 4 * 2 = 16. The test for zero elements keeps the subtraction from wrapping.
    return inner->atomic.offset + 4u * (uint32_t)(elements ? elements - 1 : 0);
}

// Groups the active counters into one record per binding in use. Returns 0 on success and 2 when
// memory runs out. The summary is written only at the end, so a failure leaves its atomic fields
// as they were.
static int linkp_build_atomic_buffers(cctx_context *ctx, link_resource_summary *summary,
                                      const link_program_list &counters)
{
    int32_t largest = -1;
    for (uint32_t i = 0; i < counters.count; ++i)
        if (counters.symbols[i]->active_stages && counters.symbols[i]->binding > largest)
            largest = counters.symbols[i]->binding;
    if (largest < 0) {
        /* Only unbound counters (binding 0) or none at all. */
        int any = 0;
        for (uint32_t i = 0; i < counters.count; ++i)
            any |= counters.symbols[i]->active_stages != 0;
        if (!any)
            return 0;
        largest = 0;
    }
    // One slot per binding from 0 to the largest, each holding the index of its buffer record or
    // -1 when no active counter uses it.
    const size_t slots = (size_t)largest + 1u;
    int32_t *table = static_cast<int32_t *>(linkp_heap_alloc(&ctx->cpom.heap, slots * sizeof(int32_t)));
    if (!table)
        return 2;
    for (size_t i = 0; i < slots; ++i)
        table[i] = -1;
    uint32_t buffers = 0;
    for (uint32_t i = 0; i < counters.count; ++i) {
        const link_symbol *c = counters.symbols[i];
        if (!c->active_stages)
            continue;
        // An unbound counter falls into binding 0. The pass that fills the records must map
        // bindings the same way, or such a counter would find no buffer.
        const uint32_t slot = c->binding < 0 ? 0u : (uint32_t)c->binding;
        // Buffers are numbered in the order their bindings first appear. Bindings 3, 0, 3 give
        // table[3] = 0, table[0] = 1 and two buffers.
        if (table[slot] == -1)
            table[slot] = (int32_t)buffers++;
    }
    link_atomic_buffer *records =
        static_cast<link_atomic_buffer *>(linkp_heap_alloc(&ctx->cpom.heap, buffers * sizeof(link_atomic_buffer)));
    if (!records) {
        cmem_heap_free(table);
        return 2;
    }
    memset(records, 0, buffers * sizeof(link_atomic_buffer));
    // Turns the table round, so that each record knows the binding it stands for.
    for (size_t slot = 0; slot < slots; ++slot)
        if (table[slot] >= 0)
            records[table[slot]].binding = (uint32_t)slot;
    uint32_t max_counters = 0;
    for (uint32_t j = 0; j < buffers; ++j) {
        link_atomic_buffer &buffer = records[j];
        uint32_t end = 0;
        for (uint32_t i = 0; i < counters.count; ++i) {
            const link_symbol *c = counters.symbols[i];
            const uint32_t slot = c->binding < 0 ? 0u : (uint32_t)c->binding;
            if (!c->active_stages || slot != buffer.binding)
                continue;
            buffer.active_counters += (uint32_t)link_symbols_entry_count(c, LINK_TABLE_ATOMIC_COUNTERS);
            buffer.stage_mask |= c->active_stages;
            const uint32_t e = linkp_counter_end(c);
            // Counters may come in any offset order, so the furthest one sets the size.
            end = e > end ? e : end;
        }
        // Adds the 4 bytes of the last counter. Gaps below it count too: a lone counter at offset
        // 12 makes a buffer of 16 bytes.
        buffer.data_size = end + 4u;
        max_counters = buffer.active_counters > max_counters ? buffer.active_counters : max_counters;
    }
    cmem_heap_free(table);
    summary->atomic_buffers = records;
    summary->atomic_buffer_count = buffers;
    summary->max_atomic_counters = max_counters;
    return 0;
}

// Fills the tables first, then the name indices, the uniform totals and the atomic buffers.
// Returns 0, or 2 when an index or the atomic buffers cannot be built; what was built by then
// stays in the summary for link_resource_summary_free. The tables point into the program's lists
// and maps, so those must outlive their use through the summary.
int link_resource_summary_build(cctx_context *ctx, link_resource_summary *summary, link_program *program)
{
    linkp_summary_reset_kinds(summary);
    // The lists stay the program's; with this flag set, freeing the summary would free them too.
    summary->owns_lists = 0;
    link_location_record &loc = program->locations;
    struct {
        uint32_t kind;
        const link_program_list *list;
        const link_location_map *map;
    } tables[] = {
        { LINK_TABLE_UNIFORMS, &program->uniforms, &loc.uniforms },
        { LINK_TABLE_IMAGES, &program->images, &loc.images },
        { LINK_TABLE_SAMPLERS, &program->samplers, &loc.samplers },
        { LINK_TABLE_INPUTS, &program->inputs, &loc.inputs },
        { LINK_TABLE_OUTPUTS, &program->outputs, &loc.outputs },
        { LINK_TABLE_UNIFORM_BLOCKS, &program->uniform_blocks, &loc.uniform_blocks },
        { LINK_TABLE_STORAGE_BLOCKS, &program->storage_blocks, &loc.storage_blocks },
        { LINK_TABLE_ATOMIC_COUNTERS, &program->atomic_counters, nullptr },
    };
    // Needs the kinds set by the reset above, because linkp_fill_table counts by table->kind.
    for (auto &t : tables)
        linkp_fill_table(link_summary_table(summary, t.kind), t.list->symbols, t.list->count, t.map);
    /* Lookups by name the link and the queries make. */
    for (uint32_t kind : { LINK_TABLE_UNIFORMS, LINK_TABLE_SAMPLERS, LINK_TABLE_INPUTS }) {
        link_resource_table *table = link_summary_table(summary, kind);
        if (link_name_index_build(ctx, &table->names, table->symbols, table->symbol_count) != 0)
            return 2;
    }
    summary->uniform_leaf_count = summary->uniform_member_entries = 0;
    // The walk ends at the first uniform with no active stage, so the totals cover the leading run
    // of active ones.
    for (uint32_t i = 0; i < program->uniforms.count && program->uniforms.symbols[i]->active_stages; ++i) {
        const link_symbol *u = program->uniforms.symbols[i];
        summary->uniform_leaf_count += (uint32_t)link_symbol_leaf_count(u);
        summary->uniform_member_entries += (uint32_t)link_symbols_entry_count(u, LINK_TABLE_UNIFORMS);
    }
    link_resource_table *varyings = link_summary_table(summary, LINK_TABLE_VARYINGS);
    // Varyings are listed only when the program's single stage pair is vertex to fragment. With
    // any other pairing this table is not filled here.
    if (program->pair_count == 1 && program->varyings[0].producer == LINK_SLOT_VERTEX &&
        program->varyings[0].consumer == LINK_SLOT_FRAGMENT)
        linkp_fill_table(varyings, program->varyings[0].symbols, program->varyings[0].count, &loc.varyings[0]);
    return linkp_build_atomic_buffers(ctx, summary, program->atomic_counters);
}
