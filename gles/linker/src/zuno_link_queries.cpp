/* What the resource queries of a linked program compute beyond name
 * resolution: the not-found values and the small sums the API, the link's
 * varying layout and the draw path would otherwise each work out. All are
 * total and read-only on an immutable program. */
#include "gles/linker/src/zuno_link_program.h"

int link_xfb_location_captured(const link_xfb_varyings *record, int64_t location)
{
    if (!record || record->count == 0 || location < 0 || !record->first_locations || !record->last_locations)
        return 0;
    for (uint32_t i = 0; i < record->count; ++i) {
        /* A name the link found no output for captures nothing. */
        const uint32_t first = (uint32_t)record->first_locations[i];
        if (first != UINT32_MAX && (int64_t)first <= location && location <= (int64_t)(uint32_t)record->last_locations[i])
            return 1;
    }
    return 0;
}

int link_table_get_binding(const link_resource_table *table, uint64_t n, int32_t *binding)
{
    if (!table)
        return 0;
    uint64_t first = 0;
    for (uint64_t i = 0; i < table->symbol_count; ++i) {
        const link_symbol *s = table->symbols[i];
        uint64_t elements = 1;
        link_symbol_element_count(s, &elements);
        if (n == first || n - first < elements) {
            *binding = link_symbol_element_binding(s, n - first);
            return 1;
        }
        first += elements;
    }
    return 0;
}

int32_t link_symbols_get_location(const link_resource_table *table, uint64_t location)
{
    if (!table)
        return -1;
    if (!table->locations)
        return location <= INT32_MAX ? (int32_t)location : -1;
    if (location >= table->location_count)
        return -1;
    return table->locations[location].location;
}

int32_t link_atomic_buffer_binding(const link_resource_summary *summary, uint64_t i)
{
    return summary && i < summary->atomic_buffer_count ? (int32_t)summary->atomic_buffers[i].binding : -1;
}

int32_t link_atomic_buffer_counter_count(const link_resource_summary *summary, uint64_t i)
{
    return summary && i < summary->atomic_buffer_count ? (int32_t)summary->atomic_buffers[i].active_counters : -1;
}

uint32_t link_atomic_buffer_data_size(const link_resource_summary *summary, uint64_t i)
{
    return summary && i < summary->atomic_buffer_count ? summary->atomic_buffers[i].data_size : 0;
}

int link_atomic_buffer_referenced_by(const link_resource_summary *summary, uint64_t i, uint32_t stage)
{
    return summary && i < summary->atomic_buffer_count && stage < 8 &&
           (summary->atomic_buffers[i].stage_mask >> stage & 1u);
}

uint32_t link_atomic_buffer_max_counters(const link_resource_summary *summary)
{
    return summary ? summary->max_atomic_counters : 0;
}

int32_t link_atomic_buffer_index_of_binding(const link_resource_summary *summary, uint32_t binding)
{
    for (uint32_t i = 0; summary && i < summary->atomic_buffer_count; ++i)
        if (summary->atomic_buffers[i].binding == binding)
            return (int32_t)i;
    return -1;
}
