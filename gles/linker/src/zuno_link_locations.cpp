/* Location maps and location assignment: every program list gets one map
 * entry per location its resources occupy, explicit locations are checked
 * for overlaps, and the others take the lowest free numbers. */
#include <string.h>

#include "gles/linker/src/zuno_link_program.h"

/* ---- Maps ---- */

static int linkp_used(const link_symbol *s)
{
    // A symbol takes map entries when either stage mask is non-zero, so one that is allocated but
    // inactive still keeps its place. linkp_assign_list then gives such a symbol -1 if its
    // location is implicit.
    return s->active_stages || s->allocated_stages;
}

/* Map bases over one list; the total in *total. A block counts its
 * elements, any other symbol of a block list nothing. */
static void linkp_assign_bases(link_symbol_list *list, int blocks, uint64_t *total)
{
    // Bases are a running sum over the used symbols. Counts 2, 1 (unused) and 4 give bases 0, -1
    // and 2, and a total of 6.
    uint64_t running = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        link_symbol *s = list->entries[i].symbol;
        // The reset comes before the use check so that a base left by an earlier map cannot
        // survive on a skipped symbol; -1 is what linkp_assign_list tests for.
        s->assigned_location = -1;
        if (!linkp_used(s))
            continue;
        uint64_t n = s->location_count;
        if (blocks) {
            uint64_t elements;
            const link_symbol *inner = link_symbol_element_count(s, &elements);
            // In a block list the unit is a whole block element, not a location. A symbol that
            // counts 0 still receives a base, equal to that of the next used symbol.
            n = inner && inner->kind == LINK_TYPE_BLOCK ? elements : 0;
        }
        s->assigned_location = running <= INT32_MAX ? (int32_t)running : -1;
        running += n;
        if (running > LINK_LOCATION_TOTAL_MAX) /* the caller refuses the list */
            break;
    }
    *total = running;
}

static int linkp_map_create(cctx_context *ctx, link_symbol_list *list, int blocks, uint32_t entry_kind,
                            link_location_map *map, link_log *log)
{
    // Emptied before anything can fail, so an empty list or an error leaves null entries and a
    // zero count. An old entries pointer is overwritten, not freed, so the map passed in must own
    // nothing. The result is 0 for success, 2 for failed allocation and 3 for a refused list with
    // a log line.
    map->entries = nullptr;
    map->count = 0;
    uint64_t total;
    linkp_assign_bases(list, blocks, &total);
    if (total > LINK_LOCATION_TOTAL_MAX) {
        link_log_add(log, "L0001", "Invalid shader type loaded");
        return 3;
    }
    if (total == 0)
        return 0;
    link_location_entry *entries = static_cast<link_location_entry *>(
        linkp_heap_alloc(&ctx->cpom.heap, (size_t)total * sizeof(link_location_entry)));
    if (!entries)
        return 2;
    memset(entries, 0, (size_t)total * sizeof(link_location_entry));
    // The memset leaves each location at 0, which is also a real location number, so an entry
    // means nothing until linkp_assign_list has written to it.
    for (uint64_t i = 0; i < total; ++i) {
        entries[i].stage_list = link_stage_sequence(0);
        entries[i].entry_kind = entry_kind;
    }
    map->entries = entries;
    map->count = total;
    return 0;
}

// Building a map rewrites assigned_location in the list's symbols, so a symbol that sits in
// several lists keeps the base from the map built last.
int link_block_map_create(cctx_context *ctx, link_symbol_list *list, link_location_map *map, link_log *log)
{
    return linkp_map_create(ctx, list, 1, LINK_ENTRY_BLOCK, map, log);
}

int link_location_maps_create(cctx_context *ctx, link_state *state, link_location_record *record, link_log *log)
{
    // Pairs each state list with its map in the record. Only the two block lists count elements,
    // and images share the sampler entry kind.
    struct {
        link_symbol_list *list;
        link_location_map *map;
        int blocks;
        uint32_t kind;
    } maps[] = {
        { &state->uniforms, &record->uniforms, 0, LINK_ENTRY_UNIFORM },
        { &state->uniform_blocks, &record->uniform_blocks, 1, LINK_ENTRY_BLOCK },
        { &state->storage_blocks, &record->storage_blocks, 1, LINK_ENTRY_BLOCK },
        { &state->samplers, &record->samplers, 0, LINK_ENTRY_SAMPLER },
        { &state->images, &record->images, 0, LINK_ENTRY_SAMPLER },
        { &state->program_inputs, &record->inputs, 0, LINK_ENTRY_VARYING },
        { &state->program_outputs, &record->outputs, 0, LINK_ENTRY_VARYING },
    };
    for (auto &m : maps) {
        const int status = linkp_map_create(ctx, m.list, m.blocks, m.kind, m.map, log);
        if (status != 0)
            return status;
    }
    // The second bound keeps the index inside the record's varyings array. On failure the maps
    // already built stay in the record, for link_location_record_free to release.
    for (uint32_t p = 0; p < state->pair_count && p < LINK_PAIR_MAX; ++p) {
        const int status =
            linkp_map_create(ctx, &state->varyings[p], 0, LINK_ENTRY_VARYING, &record->varyings[p], log);
        if (status != 0)
            return status;
    }
    return 0;
}

/* ---- Slot lists ---- */

/* A run of recorded slots [start, end) of one owner, in recording order
 * `order`; kept sorted by start for the overlap checks. */
struct linkp_range {
    uint32_t start, end;
    // Holds the slot count at the time of the claim, which is also the index of the run's first
    // slot. It grows with every claim and so tells which of two runs came first.
    uint64_t order;
    const link_symbol *owner;
};

// Collects the explicit locations of one numbering space, then serves the implicit ones from the
// gaps. All claims must be recorded before the first linkp_next_free call, because its cursors
// never go back.
struct link_location_slots {
    // Parallel to owners: slot i is location locations[i], held by owners[i], in recording order.
    // The slots of one symbol are adjacent, which linkp_assign_list relies on.
    uint32_t *locations;
    const link_symbol **owners;
    // One size for all three arrays. It is enough for the ranges because an empty claim is not
    // recorded, so each range covers at least one slot.
    uint64_t capacity;
    uint64_t count;
    linkp_range *ranges; /* sorted, disjoint */
    uint64_t range_count;
    uint64_t next_free; /* the implicit cursor */
    uint64_t range_cursor;
    // Index where the last owner search succeeded. Symbols are looked up in roughly the order they
    // were recorded, so the next one is usually close after it.
    uint64_t owner_cursor;
};

static void linkp_slots_free(link_location_slots *slots)
{
    cmem_heap_free(slots->locations);
    cmem_heap_free(slots->owners);
    cmem_heap_free(slots->ranges);
    memset(slots, 0, sizeof(*slots));
}

static int linkp_slots_alloc(cctx_context *ctx, link_location_slots *slots, uint64_t capacity)
{
    memset(slots, 0, sizeof(*slots));
    // With no capacity the arrays stay null and the call succeeds; linkp_slots_claim then refuses
    // any claim that is not empty.
    if (capacity == 0)
        return 0;
    slots->locations = static_cast<uint32_t *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)capacity * sizeof(uint32_t)));
    slots->owners = static_cast<const link_symbol **>(
        linkp_heap_alloc(&ctx->cpom.heap, (size_t)capacity * sizeof(const link_symbol *)));
    slots->ranges =
        static_cast<linkp_range *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)capacity * sizeof(linkp_range)));
    // One failed allocation releases the other two, so the caller has nothing to free after an
    // error.
    if (!slots->locations || !slots->owners || !slots->ranges) {
        linkp_slots_free(slots);
        return 2;
    }
    slots->capacity = capacity;
    return 0;
}

static const link_symbol *linkp_inner_block(const link_symbol *s)
{
    const link_symbol *inner = link_symbol_strip_arrays(s);
    return inner && inner->kind == LINK_TYPE_BLOCK ? inner : nullptr;
}

static int linkp_block_has_located_member(const link_symbol *s)
{
    const link_symbol *block = linkp_inner_block(s);
    if (!block)
        return 0;
    for (uint32_t i = 0; i < block->block.member_count; ++i)
        if (block->block.members[i] && block->block.members[i]->explicit_location >= 0)
            return 1;
    return 0;
}

/* The location count a list's explicit symbols claim. */
static uint64_t linkp_explicit_count(const link_symbol_list *list)
{
    // The sum becomes the capacity of the slot arrays, so it has to follow the cases of
    // link_location_slots_add_list. A block located only by a later member adds nothing here,
    // since linkp_member_form refuses it at its first unlocated member.
    uint64_t n = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const link_symbol *s = list->entries[i].symbol;
        if (s->explicit_location >= 0)
            n += s->location_count;
        else if (const link_symbol *block = linkp_inner_block(s))
            if (block->block.member_count && block->block.members[0] &&
                block->block.members[0]->explicit_location >= 0)
                n += s->location_count;
    }
    return n;
}

/* The recorded range the earliest overlapping slot of [start, end) is in,
 * or null; *at gets the insertion position of the range. */
static const linkp_range *linkp_overlap(const link_location_slots *slots, uint64_t start, uint64_t end,
                                        uint64_t *at)
{
    // The ranges are disjoint and sorted by start, so their ends are sorted too and can be
    // searched. When nothing overlaps, lo is also where the new range keeps the order.
    uint64_t lo = 0, hi = slots->range_count;
    while (lo < hi) { /* the first range ending after `start` */
        const uint64_t mid = (lo + hi) / 2;
        if (slots->ranges[mid].end <= start)
            lo = mid + 1;
        else
            hi = mid;
    }
    *at = lo;
    const linkp_range *earliest = nullptr;
    // Several ranges may overlap, and the one recorded first is reported, not the lowest. With
    // [4,6) recorded first and [0,2) second, a query for [1,5) meets both and returns [4,6).
    for (uint64_t i = lo; i < slots->range_count && slots->ranges[i].start < end; ++i)
        if (!earliest || slots->ranges[i].order < earliest->order)
            earliest = &slots->ranges[i];
    return earliest;
}

/* Checks and records [start, start + n) for `owner`; `name` is the one the
 * overlap message gives first. */
static int linkp_slots_claim(link_location_slots *slots, uint64_t start, uint64_t n, const link_symbol *owner,
                             const char *name, link_log *log)
{
    if (n == 0)
        return 0;
    uint64_t at;
    if (const linkp_range *other = linkp_overlap(slots, start, start + n, &at)) {
        link_log_addf(log, "L0001", "Explicit location for variables '%s' and '%s' overlap.", name,
                      other->owner->name);
        return 3;
    }
    // The first test keeps the casts to 32 bits exact; the other two keep the writes below inside
    // the arrays. The overlap check has already run, so a clash is reported in preference to this
    // message.
    if (start + n > UINT32_MAX || slots->count + n > slots->capacity || slots->range_count >= slots->capacity) {
        link_log_add(log, "L0001", "Invalid shader type loaded");
        return 3;
    }
    // Opens a gap at the position found by linkp_overlap, which keeps the ranges sorted without a
    // later sort.
    memmove(&slots->ranges[at + 1], &slots->ranges[at], (size_t)(slots->range_count - at) * sizeof(linkp_range));
    slots->ranges[at] = { (uint32_t)start, (uint32_t)(start + n), slots->count, owner };
    ++slots->range_count;
    for (uint64_t i = 0; i < n; ++i) {
        slots->locations[slots->count] = (uint32_t)(start + i);
        slots->owners[slots->count] = owner;
        ++slots->count;
    }
    return 0;
}

static int linkp_member_form(link_location_slots *slots, const link_symbol *s, const link_symbol *block,
                             link_log *log)
{
    // e is the location the next unlocated member takes. For a block at 4 with members a (1
    // location), b (2 locations, explicit 8) and c (1 location), a gets 4, b gets 8 and 9, and c
    // gets 10.
    uint64_t e = s->explicit_location >= 0 ? (uint64_t)s->explicit_location : 0;
    for (uint32_t i = 0; i < block->block.member_count; ++i) {
        const link_symbol *m = block->block.members[i];
        if (!m)
            continue;
        uint64_t k = e;
        if (m->explicit_location >= 0)
            k = (uint64_t)m->explicit_location;
        else if (s->explicit_location < 0) {
            // With no location on the block there is no base to count from, so every member needs
            // its own.
            link_log_addf(log, "L0001",
                          "Interface block member %s is missing explicit location qualifier.\nWhen some members are "
                          "declared with explicit location either the block must be declared with explicit "
                          "location, or all members must be correctly declared with explicit locations.",
                          m->name);
            return 3;
        }
        // The slots belong to the block symbol, because that is what linkp_assign_list looks up;
        // only the message uses the member's name.
        const int status = linkp_slots_claim(slots, k, m->location_count, s, m->name, log);
        if (status != 0)
            return status;
        e = k + m->location_count;
    }
    // The members above placed the first array element. The other elements follow in one run after
    // the last member: for 3 elements of 4 locations, the 8 left over start at e.
    if (s->kind == LINK_TYPE_ARRAY && s->location_count > block->location_count)
        return linkp_slots_claim(slots, e, s->location_count - block->location_count, s, s->name, log);
    return 0;
}

/* 1 when the block's located members follow each other from `c`. */
static int linkp_members_follow(const link_symbol *block, uint64_t c, int first_must_match)
{
    // True means the block can be claimed as a single run. From 3, with members of 2 and 1
    // locations, a second member at 5 follows but one at 6 does not. Unlocated members always fit,
    // since they take the running number.
    uint64_t running = c;
    for (uint32_t i = 0; i < block->block.member_count; ++i) {
        const link_symbol *m = block->block.members[i];
        if (!m)
            continue;
        if (i == 0 && first_must_match && (m->explicit_location < 0 || (uint64_t)m->explicit_location != c))
            return 0;
        if (m->explicit_location >= 0 && (uint64_t)m->explicit_location != running)
            return 0;
        running += m->location_count;
    }
    return 1;
}

int link_location_slots_add_list(link_location_slots *slots, const link_symbol_list *list, link_log *log)
{
    // Symbols without any explicit location claim nothing here and are numbered later. Repeated
    // calls add to the same slots, so overlaps between different lists are caught as well.
    for (uint64_t i = 0; i < list->count; ++i) {
        const link_symbol *s = list->entries[i].symbol;
        const link_symbol *block = linkp_inner_block(s);
        int status = 0;
        if (s->explicit_location >= 0) {
            if (!block || linkp_members_follow(block, (uint64_t)s->explicit_location, 0))
                status = linkp_slots_claim(slots, (uint64_t)s->explicit_location, s->location_count, s, s->name, log);
            else
                status = linkp_member_form(slots, s, block, log);
        } else if (block && block->block.member_count && linkp_block_has_located_member(s)) {
            const link_symbol *first = block->block.members[0];
            if (first && first->explicit_location >= 0 &&
                linkp_members_follow(block, (uint64_t)first->explicit_location, 1))
                status = linkp_slots_claim(slots, (uint64_t)first->explicit_location, s->location_count, s, s->name,
                                           log);
            else
                status = linkp_member_form(slots, s, block, log);
        }
        // Stops at the first clash with the earlier claims still recorded; the caller has to free
        // the slots.
        if (status != 0)
            return status;
    }
    return 0;
}

static int linkp_slots_build(cctx_context *ctx, link_location_slots *slots, const link_symbol_list *list,
                             link_log *log)
{
    const uint64_t count = linkp_explicit_count(list);
    if (count > LINK_LOCATION_TOTAL_MAX) {
        link_log_add(log, "L0001", "Invalid shader type loaded");
        return 3;
    }
    int status = linkp_slots_alloc(ctx, slots, count);
    if (status == 0)
        status = link_location_slots_add_list(slots, list, log);
    // The slots are freed here on any failure, so callers free them only after a success.
    if (status != 0)
        linkp_slots_free(slots);
    return status;
}

/* ---- Writing locations ---- */

static int linkp_is_implicit(const link_symbol *s)
{
    return s->explicit_location < 0 && !linkp_block_has_located_member(s);
}

/* The lowest location at or above the cursor that no recorded slot holds. */
static uint32_t linkp_next_free(link_location_slots *slots)
{
    // Both cursors only move up, which makes a whole series of calls one pass over the ranges.
    // With [0,2), [2,3) and [5,6) recorded, successive calls return 3, 4 and 6.
    for (;;) {
        while (slots->range_cursor < slots->range_count && slots->ranges[slots->range_cursor].end <= slots->next_free)
            ++slots->range_cursor;
        if (slots->range_cursor < slots->range_count && slots->ranges[slots->range_cursor].start <= slots->next_free)
            slots->next_free = slots->ranges[slots->range_cursor].end;
        else
            break;
    }
    return (uint32_t)slots->next_free++;
}

static int64_t linkp_first_slot_of(link_location_slots *slots, const link_symbol *owner)
{
    // Searches from the last hit to the end, then wraps round to the part before it, so every slot
    // is looked at once before -1 is returned.
    for (uint64_t pass = 0; pass < 2; ++pass) {
        const uint64_t from = pass == 0 ? slots->owner_cursor : 0;
        const uint64_t to = pass == 0 ? slots->count : slots->owner_cursor;
        for (uint64_t i = from; i < to; ++i)
            if (slots->owners[i] == owner) {
                slots->owner_cursor = i;
                return (int64_t)i;
            }
    }
    return -1;
}

static void linkp_assign_list(link_location_map *map, link_location_slots *slots, const link_program_list &list,
                              int automatic, int implicit_unset)
{
    for (uint32_t i = 0; i < list.count; ++i) {
        const link_symbol *s = list.symbols[i];
        if (!linkp_used(s) || s->assigned_location < 0)
            continue;
        const uint64_t base = (uint64_t)s->assigned_location;
        const uint64_t n = s->location_count;
        // The base came from the state's list while this walks the program's list, so the span is
        // checked against the map before anything is written.
        if (base + n > map->count)
            continue;
        if (linkp_is_implicit(s)) {
            // Each location draws its own free number, so a symbol's locations need not be
            // consecutive: with 1 taken, a symbol of three gets 0, 2 and 3. Where -1 is written
            // linkp_next_free is not called, so no number is used up.
            for (uint64_t k = 0; k < n; ++k)
                map->entries[base + k].location =
                    (!s->active_stages || !automatic || implicit_unset) ? -1 : (int32_t)linkp_next_free(slots);
            continue;
        }
        const int64_t first = linkp_first_slot_of(slots, s);
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t slot = (uint64_t)first + k;
            // The owner test keeps a symbol with fewer slots than locations from taking over its
            // neighbour's numbers; the surplus entries become -1.
            map->entries[base + k].location =
                first >= 0 && slot < slots->count && slots->owners[slot] == s ? (int32_t)slots->locations[slot] : -1;
        }
    }
}

/* A program list as the state list shape the slot builders read. */
static link_symbol_list linkp_as_list(cctx_context *ctx, const link_program_list &list, int *status)
{
    link_symbol_list out = {};
    *status = 0;
    if (list.count == 0)
        return out;
    // Taken from the context's linear allocator and not released by this code. An empty list
    // returns earlier, with null entries and status 0.
    out.entries =
        static_cast<link_symbol_ref *>(linkp_linear_alloc(ctx, (size_t)list.count * sizeof(link_symbol_ref)));
    if (!out.entries) {
        *status = 2;
        return out;
    }
    for (uint32_t i = 0; i < list.count; ++i) {
        memset(&out.entries[i], 0, sizeof(out.entries[i]));
        out.entries[i].symbol = list.symbols[i];
    }
    out.count = out.capacity = list.count;
    return out;
}

int link_locations_assign(cctx_context *ctx, link_location_record *record, link_program *program, link_log *log)
{
    int status;
    const link_symbol_list samplers = linkp_as_list(ctx, program->samplers, &status);
    if (status != 0)
        return status;
    const link_symbol_list images = linkp_as_list(ctx, program->images, &status);
    if (status != 0)
        return status;
    const link_symbol_list uniforms = linkp_as_list(ctx, program->uniforms, &status);
    if (status != 0)
        return status;
    // Samplers, images and uniforms share one numbering space, so their explicit counts are added
    // up for a single set of slots.
    const uint64_t count = linkp_explicit_count(&samplers) + linkp_explicit_count(&images) +
                           linkp_explicit_count(&uniforms);
    if (count > LINK_LOCATION_TOTAL_MAX) {
        link_log_add(log, "L0001", "Invalid shader type loaded");
        return 3;
    }
    link_location_slots slots;
    status = linkp_slots_alloc(ctx, &slots, count);
    if (status != 0)
        return status;
    if (count != 0) {
        status = link_location_slots_add_list(&slots, &samplers, log);
        if (status == 0)
            status = link_location_slots_add_list(&slots, &images, log);
        if (status == 0)
            status = link_location_slots_add_list(&slots, &uniforms, log);
    }
    // All three lists are recorded by now, so no implicit number can land on an explicit one. The
    // cursor carries over between the calls: with an explicit uniform at 0, a one-location
    // implicit sampler gets 1, an image 2 and a uniform 3.
    if (status == 0) {
        if (record->samplers.count)
            linkp_assign_list(&record->samplers, &slots, program->samplers, 1, 0);
        if (record->images.count)
            linkp_assign_list(&record->images, &slots, program->images, 1, 0);
        if (record->uniforms.count)
            linkp_assign_list(&record->uniforms, &slots, program->uniforms, 1, 0);
    }
    linkp_slots_free(&slots);
    if (status != 0)
        return status;

    // Inputs are handled here only for a program without a vertex stage. Explicit ones get their
    // numbers and implicit ones are set to -1.
    if (!(program->stage_mask & (1u << LINK_SLOT_VERTEX))) {
        const link_symbol_list inputs = linkp_as_list(ctx, program->inputs, &status);
        if (status == 0)
            status = linkp_slots_build(ctx, &slots, &inputs, log);
        if (status != 0)
            return status;
        linkp_assign_list(&record->inputs, &slots, program->inputs, 1, 1);
        linkp_slots_free(&slots);
    }
    const link_symbol_list outputs = linkp_as_list(ctx, program->outputs, &status);
    // Outputs are built in fresh slots, so their numbers are independent of the inputs and
    // uniforms.
    if (status == 0)
        status = linkp_slots_build(ctx, &slots, &outputs, log);
    if (status != 0)
        return status;
    // Implicit outputs are numbered only when there is a fragment stage and become -1 otherwise;
    // explicit outputs keep their numbers in both cases.
    linkp_assign_list(&record->outputs, &slots, program->outputs,
                      (program->stage_mask & (1u << LINK_SLOT_FRAGMENT)) != 0, 0);
    linkp_slots_free(&slots);
    return 0;
}

void link_location_record_free(link_location_record *record)
{
    // Releases what the record points to, not the record itself. The loops cover every stage and
    // pair, filled or not, so the record must have been zeroed before its first use.
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        cmem_heap_free(record->uniform_records[s]);
        cmem_heap_free(record->uniform_block_records[s]);
        cmem_heap_free(record->storage_block_records[s]);
        cmem_heap_free(record->sampler_records[s]);
        cmem_heap_free(record->image_records[s]);
        cmem_heap_free(record->extra_records[s]);
    }
    cmem_heap_free(record->input_values.values);
    cmem_heap_free(record->output_values.values);
    for (uint32_t p = 0; p < LINK_PAIR_MAX; ++p) {
        cmem_heap_free(record->producer_values[p].values);
        cmem_heap_free(record->consumer_values[p].values);
        cmem_heap_free(record->varyings[p].entries);
    }
    cmem_heap_free(record->uniforms.entries);
    cmem_heap_free(record->uniform_blocks.entries);
    cmem_heap_free(record->storage_blocks.entries);
    cmem_heap_free(record->samplers.entries);
    cmem_heap_free(record->images.entries);
    cmem_heap_free(record->inputs.entries);
    cmem_heap_free(record->outputs.entries);
    // Clears the freed pointers, which leaves the record empty and ready to be filled again.
    memset(record, 0, sizeof(*record));
}
