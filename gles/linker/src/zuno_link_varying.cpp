/* Varying layout: the producer's outputs and the consumer's inputs of a
 * stage pair matched into a map, then every location given its buffer,
 * format and offset. General varyings are packed into shared class
 * buffers; built-ins with buffers of their own get dedicated entries;
 * captured locations are placed in the transform-feedback buffers. */
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/src/zuno_link_varying.h"

/* ---- Formats ---- */

static uint32_t linkp_format_of(uint32_t kind, uint32_t scalar_size, uint32_t is_unsigned, uint32_t n)
{
    // scalar_size is the log2 of the component's bytes, so 2 means 32 bits. A result of 0 stands
    // for no format, which callers also get for kinds that are not scalars or vectors.
    if (n < 1 || n > 4 || scalar_size > 2)
        return 0;
    uint32_t base;
    switch (kind) {
    case LINK_TYPE_FLOAT:
        // Floats have two bases: 32-bit for size 2 and 16-bit for the other sizes.
        base = scalar_size == 2 ? 0xa7000u : 0xc7000u;
        break;
    case LINK_TYPE_INT:
    case LINK_TYPE_UINT:
    case LINK_TYPE_BOOL:
        // Signed integers alone take the first base; bools and unsigned ones share the second.
        // Each size step adds 0x1000, so a 32-bit int is 0xc5000 and a 32-bit uint is 0x85000.
        if (kind == LINK_TYPE_INT && !is_unsigned)
            base = 0xc3000u + 0x1000u * scalar_size;
        else
            base = 0x83000u + 0x1000u * scalar_size;
        break;
    default:
        return 0;
    }
    // Each further component adds 0x8000: a 32-bit float vec4 is 0xa7000 + 3 * 0x8000 = 0xbf000.
    return base + 0x8000u * (n - 1);
}

uint32_t link_varying_format(const link_symbol *symbol)
{
    // A matrix has the format of a single column, a vector of `rows` floats, because the layout
    // writes one word for each column.
    if (symbol->kind == LINK_TYPE_MATRIX)
        return linkp_format_of(LINK_TYPE_FLOAT, symbol->matrix.scalar_size, 0, symbol->matrix.rows);
    // Relies on the basic kinds lying between FLOAT and UINT in the enumeration. Structs, blocks
    // and arrays have no format of their own and give 0.
    if (symbol->kind < LINK_TYPE_FLOAT || symbol->kind > LINK_TYPE_UINT)
        return 0;
    return linkp_format_of(symbol->kind, symbol->basic.scalar_size, symbol->basic.is_unsigned,
                           symbol->basic.vector_size);
}

/* ---- Tables ---- */

link_storage_table *link_storage_table_create(cctx_context *ctx, uint32_t count)
{
    link_storage_table *table =
        static_cast<link_storage_table *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_storage_table)));
    if (!table)
        return nullptr;
    memset(table, 0, sizeof(*table));
    table->heap = &ctx->cpom.heap;
    // The caller holds the first reference. The layout passes it to the producer's table and adds
    // another one for the consumer's.
    table->references = 1;
    // A count of 0 is valid and leaves entries null, so users must check an index against count
    // before reading.
    if (count) {
        table->entries =
            static_cast<link_storage_entry *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(link_storage_entry) * count));
        if (!table->entries) {
            cmem_heap_free(table);
            return nullptr;
        }
        memset(table->entries, 0, sizeof(link_storage_entry) * count);
    }
    table->count = count;
    return table;
}

void link_storage_table_release(link_storage_table *table)
{
    // Just the last holder frees anything. The extra offsets are owned by the storage table and go
    // with it.
    if (!table || --table->references != 0)
        return;
    if (table->extra) {
        cmem_heap_free(table->extra->producer_offsets);
        cmem_heap_free(table->extra->consumer_offsets);
        cmem_heap_free(table->extra);
    }
    cmem_heap_free(table->entries);
    cmem_heap_free(table);
}

int link_remap_table_init(cctx_context *ctx, link_remap_table *table, uint32_t count, uint32_t views)
{
    memset(table, 0, sizeof(*table));
    // A view count of 0 is treated as one view, so the stored views value can be used as a
    // multiplier and loop bound.
    if (views == 0)
        views = 1;
    const uint64_t n = (uint64_t)count * views;
    if (n) {
        // The product is formed in 64 bits and refused above 32, since later loops run over count
        // * views with a 32-bit index.
        if (n > UINT32_MAX)
            return 3;
        table->words = static_cast<uint64_t *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(uint64_t) * n));
        if (!table->words)
            return 2;
        memset(table->words, 0, sizeof(uint64_t) * n);
    }
    // Count and views are set after the allocation has succeeded. After a failure the table is all
    // zero, and link_remap_table_term can be called on it.
    table->count = count;
    table->views = views;
    return 0;
}

void link_remap_table_term(link_remap_table *table)
{
    cmem_heap_free(table->words);
    // Drops one reference only, so the storage lives on while the other table of the pair still
    // uses it.
    link_storage_table_release(table->storage);
    memset(table, 0, sizeof(*table));
}

// Gives the first location after the symbol in the given stage, or 0 when it has no location
// there. A view-dependent symbol takes its locations once for each view: slot 4 with 2 locations
// and 2 views ends at 8.
static uint64_t linkp_symbol_end(const link_symbol *s, uint32_t stage, uint32_t views)
{
    const int32_t slot = s->stage_location[stage];
    if (slot < 0)
        return 0;
    uint64_t end = (uint64_t)slot + (uint64_t)s->location_count * (s->is_view_dependent ? views : 1u);
    // The members of this block are placed by their own addresses, so its end is that of the
    // furthest member and the block's location count is not used. Null members are passed over,
    // and a block with none left ends at 0.
    if (s->name && strcmp(s->name, "gl_PerVertex") == 0) {
        uint32_t count = 0;
        link_symbol **members = link_symbol_members(s, &count);
        end = 0;
        for (uint32_t m = 0; m < count; ++m)
            if (members[m]) {
                const uint64_t e = (uint64_t)slot + members[m]->address + members[m]->location_count;
                if (e > end)
                    end = e;
            }
    }
    return end;
}

// Sets the count the symbols need without allocating any words. A stage outside the slot range
// skips the loop and yields 0 locations with success; reaching the location limit yields count 0
// and 3.
int link_remap_table_size(link_remap_table *table, uint32_t stage, link_symbol *const *symbols, uint64_t count,
                          uint32_t views)
{
    uint64_t largest = 0;
    for (uint64_t i = 0; stage < LINK_SLOT_COUNT && i < count; ++i)
        if (symbols[i]) {
            const uint64_t end = linkp_symbol_end(symbols[i], stage, views);
            if (end > largest)
                largest = end;
        }
    table->count = largest < LINK_REMAP_LOCATION_LIMIT ? (uint32_t)largest : 0u;
    return largest < LINK_REMAP_LOCATION_LIMIT ? 0 : 3;
}

/* ---- Map ---- */

static const char *linkp_entry_name(const link_symbol *s)
{
    return s->name ? s->name : "NULL";
}

// Decides which members of a position block become map entries. Positions are carried in every
// pairing. A point size must be allocated in some stage, and also needs a vertex or tessellation
// evaluation producer or a fragment consumer. Other members are dropped.
static int linkp_block_member_carried(const link_symbol *member, uint32_t producer, uint32_t consumer)
{
    const uint32_t sem = member->semantics;
    if (sem == LINK_SEM_CLIP_POSITION || sem == LINK_SEM_POSITION)
        return 1;
    if (sem == LINK_SEM_CLAMPED_POINTSIZE || sem == LINK_SEM_POINTSIZE)
        return member->allocated_stages &&
               (producer == LINK_SLOT_VERTEX || producer == LINK_SLOT_TESS_EVALUATION || consumer == LINK_SLOT_FRAGMENT);
    return 0;
}

/* Entries an output contributes; counted before the map is allocated. */
static uint32_t linkp_output_entries(const link_symbol *s, uint32_t producer, uint32_t consumer)
{
    // These conditions must stay the same as those in the output loop of link_varying_map_build.
    // That loop appends without checking the capacity, so an output counted too low here would be
    // written past the end of the array.
    if (s->stage_location[producer] < 0)
        return 0;
    if (!link_symbol_position_member(s) || s->is_view_dependent)
        return 1;
    uint32_t count = 0, n = 0;
    link_symbol **members = link_symbol_members(s, &count);
    for (uint32_t m = 0; m < count; ++m)
        if (members[m] && linkp_block_member_carried(members[m], producer, consumer))
            ++n;
    return n;
}

static int linkp_input_matches(const link_varying_entry &e, const link_symbol *input, uint32_t language)
{
    // For this language value the types decide and neither names nor locations are compared.
    if (language == 7)
        return link_symbol_types_match(e.symbol, input);
    // Names count when the output has no explicit location. An output with one must find the same
    // number on the input, and equal names do not help it.
    if (e.symbol->explicit_location < 0 && e.symbol->name && input->name && link_names_equal(e.symbol->name, input->name))
        return 1;
    return e.symbol->explicit_location >= 0 && e.symbol->explicit_location == input->explicit_location;
}

int link_varying_map_build(cctx_context *ctx, link_varying_map *map, uint32_t producer, uint32_t consumer,
                           link_symbol *const *outputs, uint64_t output_count, link_symbol *const *inputs,
                           uint64_t input_count, uint32_t views, uint32_t language)
{
    // Cleared before anything can fail, so link_varying_map_free works on the map after each error
    // return.
    memset(map, 0, sizeof(*map));
    map->producer = producer;
    map->consumer = consumer;
    map->views = views ? views : 1;
    map->heap = &ctx->cpom.heap;
    if (producer >= LINK_SLOT_COUNT)
        return 3;
    // Passing the same list as inputs and outputs means there is no separate consumer, and the map
    // then holds outputs alone.
    const bool with_inputs = inputs && consumer < LINK_SLOT_COUNT && inputs != outputs;
    /* Counted, not estimated: blocks with position members add entries. */
    uint64_t capacity = 0;
    for (uint64_t i = 0; i < output_count; ++i)
        if (outputs[i])
            capacity += linkp_output_entries(outputs[i], producer, consumer);
    // An input adds at most one entry, when no output matches it, so the input count is a
    // sufficient upper bound.
    if (with_inputs)
        capacity += input_count;
    if (capacity >= UINT32_MAX)
        return 3;
    if (capacity) {
        map->entries =
            static_cast<link_varying_entry *>(linkp_heap_alloc(map->heap, sizeof(link_varying_entry) * capacity));
        if (!map->entries)
            return 2;
        memset(map->entries, 0, sizeof(link_varying_entry) * capacity);
    }
    map->capacity = (uint32_t)capacity;
    for (uint64_t i = 0; i < output_count; ++i) {
        link_symbol *s = outputs[i];
        if (!s || s->stage_location[producer] < 0)
            continue;
        const int32_t slot = s->stage_location[producer];
        if (!link_symbol_position_member(s) || s->is_view_dependent) {
            // The consumer location stays -1 until an input matches. A view-dependent block is
            // kept whole here, as it was when counting.
            map->entries[map->count++] = { s, s->semantics, slot, -1, linkp_entry_name(s), "" };
            continue;
        }
        uint32_t count = 0;
        link_symbol **members = link_symbol_members(s, &count);
        for (uint32_t m = 0; m < count; ++m) {
            link_symbol *member = members[m];
            if (!member || !linkp_block_member_carried(member, producer, consumer))
                continue;
            // A member's location is the block's slot plus its address within the block: slot 2
            // and address 1 give location 3.
            map->entries[map->count++] = { member, member->semantics, (int32_t)(slot + member->address), -1,
                                           linkp_entry_name(member), "" };
        }
    }
    if (!with_inputs)
        return 0;
    for (uint64_t i = 0; i < input_count; ++i) {
        link_symbol *input = inputs[i];
        if (!input || input->stage_location[consumer] < 0)
            continue;
        int32_t location = input->stage_location[consumer];
        // An input block with a position member is reduced to that member, so that it can meet the
        // member entries made from the producer's block.
        if (link_symbol *member = link_symbol_position_member(input)) {
            location += (int32_t)member->address;
            input = member;
        }
        const uint32_t sem = input->semantics;
        // A geometry stage's primitive id reaches the consumer through the PRIMITIVE_ID input,
        // which is paired with this output further down. An input that has the output semantics
        // itself gets no entry.
        if (producer == LINK_SLOT_GEOMETRY && sem == LINK_SEM_PRIMITIVE_ID_OUT)
            continue;
        int64_t found = -1;
        for (uint32_t e = 0; e < map->count && found < 0; ++e) {
            const link_varying_entry &entry = map->entries[e];
            if (entry.producer_location < 0)
                continue; /* appended inputs are not matched again */
            // Positions and point sizes are paired by semantics alone. Names and locations are not
            // looked at, since the entry may come from a block member on one side and a plain
            // symbol on the other.
            if (sem == LINK_SEM_CLIP_POSITION || sem == LINK_SEM_CLAMPED_POINTSIZE || sem == LINK_SEM_POSITION ||
                sem == LINK_SEM_POINTSIZE) {
                if (entry.semantics == sem)
                    found = e;
            } else if (producer == LINK_SLOT_GEOMETRY && sem == LINK_SEM_PRIMITIVE_ID) {
                if (entry.semantics == LINK_SEM_PRIMITIVE_ID_OUT)
                    found = e;
            } else if (linkp_input_matches(entry, input, language)) {
                found = e;
            }
        }
        if (found >= 0) {
            // The entry keeps the producer's symbol, so the layout takes type and size from the
            // output, and the input adds its location and name.
            map->entries[found].consumer_location = location;
            map->entries[found].consumer_name = linkp_entry_name(input);
        } else if (map->count < map->capacity) {
            // An input that nothing writes is kept with producer location -1, so the layout still
            // visits its locations.
            map->entries[map->count++] = { input, sem, -1, location, "", linkp_entry_name(input) };
        }
    }
    return 0;
}

void link_varying_map_free(link_varying_map *map)
{
    if (map->entries)
        cmem_heap_free(map->entries);
    memset(map, 0, sizeof(*map));
}

/* ---- Layout ---- */

namespace {

// The class numbers are used as plain indices throughout the layout: 0 general, 1 per patch, 2
// tessellation levels, 3 tessellation coordinate, 4 index buffer, 5 bounding box, 6 per view.
// linkp_class_of and the class_kinds table must keep this order.
enum : uint32_t { CLASS_COUNT = 7 };

// A shared buffer being filled. The cursor is the next free byte, and alignment is the largest one
// met so far, to which the stride is rounded.
struct layout_class {
    int32_t index; /* -1: unused */
    link_storage_entry *entry;
    uint32_t cursor;
    uint32_t alignment; /* log2 */
};

// The working state for one stage pair, passed through all the layout functions. Functions report
// trouble by setting status, which is not reset to 0 during the build; the pass over the entries
// stops once it is set.
struct builder {
    link_remap_table *producer;
    link_remap_table *consumer;
    link_storage_table *storage;
    // Optional: position and point size locations are recorded when the caller gave a record for
    // them.
    link_fragment_varying_layout *fragment;
    const link_varying_map *map;
    const link_xfb_varyings *xfb;
    // Set just for a vertex to fragment layout. Null turns the second packing off.
    link_extra_offsets *extra;
    layout_class classes[CLASS_COUNT];
    // The next storage entry to hand out to a dedicated varying; it starts after the capture and
    // class entries.
    uint32_t next_free;
    // Must be set before a type is walked, because linkp_lay_part takes its buffer from it.
    uint32_t current_class;
    const link_varying_entry *entry;
    uint32_t views;
    uint32_t xfb_first;
    uint32_t xfb_count;
    int status; /* 3 once a value does not fit its field */
};

} // namespace

static bool linkp_is_matrix_or_basic(const link_symbol *s)
{
    return s->kind == LINK_TYPE_MATRIX || (s->kind >= LINK_TYPE_FLOAT && s->kind <= LINK_TYPE_UINT);
}

/* Needs the general buffer between a vertex and a fragment stage. */
static bool linkp_needs_general_vf(const link_symbol *s, uint32_t semantics, int64_t p, const link_xfb_varyings *xfb)
{
    // A basic part that is captured lives in a transform-feedback buffer, so it gives no reason to
    // create the general one.
    if (linkp_is_matrix_or_basic(s))
        return semantics == LINK_SEM_NONE && !link_xfb_location_captured(xfb, p);
    if (s->kind == LINK_TYPE_STRUCT || s->kind == LINK_TYPE_BLOCK) {
        uint32_t count = 0;
        link_symbol **members = link_symbol_members(s, &count);
        // The running location has to follow the members, as the capture test is made on each
        // part's own location. One uncaptured part is enough to need the buffer.
        int64_t at = p;
        for (uint32_t m = 0; m < count; ++m) {
            if (!members[m])
                continue;
            if (linkp_needs_general_vf(members[m], members[m]->semantics, at, xfb))
                return true;
            at += members[m]->location_count;
        }
        return false;
    }
    if (s->kind == LINK_TYPE_ARRAY && s->array.element) {
        const uint32_t step = s->array.element->location_count;
        for (uint32_t i = 0; i < s->array.length; ++i)
            if (linkp_needs_general_vf(s->array.element, s->array.element->semantics, p + (int64_t)i * step, xfb))
                return true;
    }
    return false;
}

static bool linkp_needs_general(const builder &b, const link_varying_entry &e)
{
    const uint32_t sem = e.semantics;
    // View-dependent varyings use the buffers of class 6, one for each view.
    if (sem == LINK_SEM_VIEW_DEPENDENT)
        return false;
    const bool vf = b.map->producer == LINK_SLOT_VERTEX && b.map->consumer == LINK_SLOT_FRAGMENT;
    // Outside the vertex to fragment pair the semantics alone decide; neither the type nor capture
    // is examined.
    if (!vf)
        return sem == LINK_SEM_NONE || sem == LINK_SEM_LAYER || sem == LINK_SEM_POSITION || sem == LINK_SEM_POINTSIZE;
    return linkp_needs_general_vf(e.symbol, sem, e.producer_location, b.xfb);
}

static uint32_t linkp_class_of(uint32_t semantics)
{
    switch (semantics) {
    case LINK_SEM_INDEX_BUFFER:
        return 4;
    case LINK_SEM_TESS_COORD:
        return 3;
    case LINK_SEM_TESS_LEVEL_OUTER:
    case LINK_SEM_TESS_LEVEL_INNER:
        return 2;
    case LINK_SEM_PER_PATCH:
        return 1;
    case LINK_SEM_VIEW_DEPENDENT:
        return 6;
    case LINK_SEM_BOUNDING_BOX:
        return 5;
    default:
        return 0;
    }
}

static void linkp_put(link_remap_table *t, int64_t location, uint64_t word)
{
    // Locations that do not exist are dropped without an error. This lets callers pass -1 for a
    // side that lacks the varying, or a location beyond the table.
    if (!t || location < 0 || !t->words || (uint64_t)location >= (uint64_t)t->count * t->views)
        return;
    t->words[location] = word;
}

/* The word at p and at every view copy of c. */
static void linkp_write(builder &b, int64_t p, int64_t c, uint32_t index, uint32_t format, uint64_t offset)
{
    // Index and format have limited fields in a remap word, and the offset has 32 bits. A value
    // that does not fit stops the layout with status 3 before it can spill into another field.
    if (index >= LINK_REMAP_INDEX_LIMIT || format >= LINK_REMAP_FORMAT_LIMIT || offset > UINT32_MAX) {
        b.status = 3;
        return;
    }
    const uint64_t word = link_remap_word(index, format, (uint32_t)offset);
    linkp_put(b.producer, p, word);
    if (c >= 0 && b.consumer)
        for (uint32_t v = 0; v < b.consumer->views; ++v)
            linkp_put(b.consumer, c + (int64_t)v * b.consumer->count, word);
}

static link_storage_entry *linkp_new_entry(builder &b, uint32_t kind, uint32_t stride, uint8_t per_view,
                                           uint32_t *index)
{
    // Entries were reserved in the first pass and the table does not grow. Running out sets status
    // 3.
    if (b.next_free >= b.storage->count) {
        b.status = 3;
        return nullptr;
    }
    *index = b.next_free++;
    link_storage_entry *e = &b.storage->entries[*index];
    e->kind = kind;
    e->stride = stride;
    e->per_view = per_view;
    return e;
}

/* Whether the part at consumer-side offset `c_offset` forwards a vertex
 * input (and so stays out of the second packing). */
static bool linkp_forwards(const builder &b, int64_t c_offset)
{
    // A symbol without links forwards nothing, whatever its semantics, so the link test has to
    // come first.
    const link_symbol *s = b.entry->symbol;
    if (!s->link_count || !s->links)
        return false;
    if (b.entry->semantics == LINK_SEM_UNALLOCATED)
        return true;
    // The link values are compared with the part's offset from the entry's consumer location, not
    // with an absolute location.
    for (uint32_t i = 0; i < s->link_count; ++i)
        if ((int64_t)s->links[i].value == c_offset)
            return true;
    return false;
}

// Either side may be missing: a negative or too large location leaves that side's array untouched.
static void linkp_store_delta(builder &b, int64_t p, int64_t c, uint32_t delta)
{
    link_extra_offsets *x = b.extra;
    if (p >= 0 && (uint64_t)p < x->producer_count)
        x->producer_offsets[p] = delta;
    if (c >= 0 && (uint64_t)c < x->consumer_count)
        x->consumer_offsets[c] = delta;
}

static uint32_t linkp_round(uint32_t value, uint32_t k)
{
    // k is the log2 of the alignment: 13 with k = 2 rounds up to 16.
    const uint64_t a = 1ull << k;
    return (uint32_t)(((uint64_t)value + a - 1) & ~(a - 1));
}

static void linkp_lay_part(builder &b, int64_t p, int64_t c, uint32_t format, uint32_t size, uint32_t k)
{
    if (b.xfb && b.xfb->count && link_xfb_location_captured(b.xfb, p)) {
        // A captured part gets a placeholder. Its offset holds the consumer location, or
        // UINT32_MAX without one, until linkp_capture runs. linkp_patch reads it there to find the
        // consumer word that needs the same final buffer and offset.
        linkp_write(b, p, c, 0, format, c >= 0 ? (uint64_t)c : UINT32_MAX);
        return;
    }
    layout_class &cls = b.classes[b.current_class];
    if (cls.index < 0 || !cls.entry) {
        /* Sizing gave this class no buffer: the part carries nothing. */
        linkp_write(b, p, c, 0, LINK_REMAP_EMPTY_FORMAT, 0);
        return;
    }
    uint64_t offset;
    // The levels have fixed places: outer at 0, 4, 8 and 12, inner at 16 and 20. The cursor is
    // reset for each entry, so both count from 0 and the inner ones add 16. The stride of 24 was
    // set beforehand and is not touched.
    if (b.current_class == 2) {
        offset = b.entry->semantics == LINK_SEM_TESS_LEVEL_OUTER ? cls.cursor : (uint64_t)cls.cursor + 16;
        cls.cursor += 4;
    } else {
        // Parts are packed in visiting order with padding for alignment. With the cursor at 6, an
        // 8-byte part with k = 2 goes to 8 and moves the cursor to 16.
        offset = linkp_round(cls.cursor, k);
        if (offset + size > UINT32_MAX) {
            b.status = 3;
            return;
        }
        cls.cursor = (uint32_t)(offset + size);
        if (k > cls.alignment)
            cls.alignment = k;
        // Updated after each part, so the stride is right whichever part turns out to be the last.
        // It is rounded to the largest alignment so that the next vertex's data starts aligned
        // too.
        cls.entry->stride = linkp_round(cls.cursor, cls.alignment);
    }
    if (b.extra) {
        // -1 when the consumer does not read the part, which keeps a producer-only part from being
        // measured against a meaningless base.
        const int64_t c_offset = c >= 0 && b.entry->consumer_location >= 0 ? c - b.entry->consumer_location : -1;
        // Forwarded parts are left out of the second packing: they take no room in it and their
        // delta stays 0.
        if (!linkp_forwards(b, c_offset)) {
            uint32_t delta = 0;
            link_extra_offsets *x = b.extra;
            if (b.current_class == 0 || b.current_class == 6) {
                uint32_t &size_field = b.current_class == 0 ? x->general_size : x->per_view_size;
                size_field = linkp_round(size_field, k);
                // The delta is the offset in the second packing minus the one in the first, modulo
                // 2^32. A part at 16 in the first and 8 in the second gets 0xfffffff8, and adding
                // it to 16 gives 8 again.
                delta = size_field - (uint32_t)offset;
                size_field += size;
                // The producer's locations repeat for each view, so the delta is stored at every
                // copy. The consumer's array has one set of locations and is written once by the
                // call below.
                if (b.current_class == 6)
                    for (uint32_t v = 0; v < b.views; ++v)
                        linkp_store_delta(b, p + (int64_t)v * b.entry->symbol->location_count, -1, delta);
            }
            linkp_store_delta(b, p, c, delta);
        }
    }
    linkp_write(b, p, c, (uint32_t)cls.index, format, offset);
}

static int64_t linkp_at(int64_t base, int64_t step)
{
    // Keeps -1 as -1. Adding the step to it would turn a missing side into a real location.
    return base < 0 ? -1 : base + step;
}

/* Every part of a varying's type in location order: records and arrays step
 * their members' or elements' locations on from the producer's and the
 * consumer's (-1 staying -1); `part` handles a basic type or a matrix. */
template <void (*part)(builder &, const link_symbol *, int64_t, int64_t)>
static void linkp_each_part(builder &b, const link_symbol *s, int64_t p, int64_t c)
{
    switch (s->kind) {
    case LINK_TYPE_STRUCT:
    case LINK_TYPE_BLOCK: {
        uint32_t count = 0;
        link_symbol **members = link_symbol_members(s, &count);
        // Members follow each other by their location counts; null members take no locations. The
        // same step is applied to both sides, so producer and consumer stay in line through nested
        // types.
        int64_t step = 0;
        for (uint32_t m = 0; m < count; ++m)
            if (members[m]) {
                linkp_each_part<part>(b, members[m], linkp_at(p, step), linkp_at(c, step));
                step += members[m]->location_count;
            }
        return;
    }
    case LINK_TYPE_ARRAY:
        if (s->array.element)
            for (uint32_t i = 0; i < s->array.length; ++i) {
                const int64_t step = (int64_t)i * s->array.element->location_count;
                linkp_each_part<part>(b, s->array.element, linkp_at(p, step), linkp_at(c, step));
            }
        return;
    default:
        part(b, s, p, c);
        return;
    }
}

/* A part that this pair lays out. */
static void linkp_active_part(builder &b, const link_symbol *s, int64_t p, int64_t c)
{
    switch (s->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
        // The size is components times component bytes: a 32-bit vec3 is 3 << 2 = 12 bytes,
        // aligned to 4 as a single component and not as a whole vector.
        linkp_lay_part(b, p, c, link_varying_format(s), s->basic.vector_size << s->basic.scalar_size,
                       s->basic.scalar_size);
        return;
    case LINK_TYPE_MATRIX: {
        const uint32_t format = link_varying_format(s);
        // Each column is a location of its own, so captured and uncaptured columns of one matrix
        // can end up in different buffers.
        for (uint32_t i = 0; i < s->matrix.columns; ++i) {
            if (link_xfb_location_captured(b.xfb, linkp_at(p, i)))
                linkp_write(b, linkp_at(p, i), linkp_at(c, i), 0, format, c >= 0 ? (uint64_t)(c + i) : UINT32_MAX);
            else
                linkp_lay_part(b, linkp_at(p, i), linkp_at(c, i), format, s->matrix.rows << s->matrix.scalar_size,
                               s->matrix.scalar_size);
        }
        return;
    }
    default:
        return;
    }
}

/* A part that this pair gives no storage. */
static void linkp_inactive_part(builder &b, const link_symbol *s, int64_t p, int64_t c)
{
    switch (s->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
        // A captured part still needs its placeholder although the consumer gets no storage for
        // it, as linkp_capture later puts the real buffer and offset there. Other parts are marked
        // with the empty format.
        if (link_xfb_location_captured(b.xfb, p))
            linkp_lay_part(b, p, c, link_varying_format(s), s->basic.vector_size << s->basic.scalar_size,
                           s->basic.scalar_size);
        else
            linkp_write(b, p, c, 0, LINK_REMAP_EMPTY_FORMAT, 0);
        return;
    case LINK_TYPE_MATRIX:
        // Capture is tested for each column, as in the active case.
        for (uint32_t i = 0; i < s->matrix.columns; ++i)
            if (link_xfb_location_captured(b.xfb, linkp_at(p, i)))
                linkp_lay_part(b, linkp_at(p, i), linkp_at(c, i), link_varying_format(s),
                               s->matrix.rows << s->matrix.scalar_size, s->matrix.scalar_size);
            else
                linkp_write(b, linkp_at(p, i), linkp_at(c, i), 0, LINK_REMAP_EMPTY_FORMAT, 0);
        return;
    default:
        return;
    }
}

static void linkp_walk(builder &b, const link_symbol *s, int64_t p, int64_t c)
{
    linkp_each_part<linkp_active_part>(b, s, p, c);
}

static void linkp_inactive(builder &b, const link_symbol *s, int64_t p, int64_t c)
{
    linkp_each_part<linkp_inactive_part>(b, s, p, c);
}

// Gives a varying a storage entry of its own, so its offset is 0 and its stride is just its size:
// a 32-bit vec4 has 16. Types that are not scalar or vector get 4. When no entry is left, no word
// is written and status is already 3.
static void linkp_dedicated(builder &b, const link_symbol *s, int64_t p, int64_t c, uint32_t kind, uint32_t format)
{
    uint32_t index = 0;
    const uint32_t stride = s->kind >= LINK_TYPE_FLOAT && s->kind <= LINK_TYPE_UINT
                                ? s->basic.vector_size << s->basic.scalar_size
                                : 4u;
    if (linkp_new_entry(b, kind, stride, s->is_view_dependent ? 1 : 0, &index))
        linkp_write(b, p, c, index, format, 0);
}

static void linkp_position(builder &b, const link_symbol *s, uint32_t semantics, int64_t p, int64_t c)
{
    if (semantics == LINK_SEM_CLIP_POSITION && b.map->consumer == LINK_SLOT_FRAGMENT) {
        // Bits 12-19 of the format are replaced by 0x5e and the rest is kept. A 32-bit float vec4
        // goes from 0xbf000 to 0x5e000.
        const uint32_t format = (link_varying_format(s) & ~0xff000u) | (0x5eu << 12);
        linkp_dedicated(b, s, p, c, LINK_STORAGE_POSITION, format);
        if (b.fragment)
            b.fragment->position_location = (int32_t)p;
    } else if (semantics == LINK_SEM_POSITION && b.map->consumer != LINK_SLOT_FRAGMENT) {
        // Between stages before the fragment stage, a position is packed like an ordinary varying
        // in the class of its semantics.
        b.current_class = linkp_class_of(s->semantics);
        linkp_walk(b, s, p, c);
    } else {
        // The remaining pairings, such as a clip position with a consumer that is not the fragment
        // stage, get no storage unless captured.
        linkp_inactive(b, s, p, c);
    }
}

static void linkp_point_size(builder &b, const link_symbol *s, int64_t p, int64_t c)
{
    if (s->semantics == LINK_SEM_CLAMPED_POINTSIZE && b.map->consumer == LINK_SLOT_FRAGMENT) {
        if (b.fragment) {
            b.fragment->point_size_location = (int32_t)p;
            b.fragment->point_size_flag = 2;
        }
        uint32_t index = 0;
        // The point size is stored as one 16-bit float whatever its declared type: stride 2 and
        // the one-component 16-bit float format 0xc7000.
        if (linkp_new_entry(b, LINK_STORAGE_POINT_SIZE, 2, s->is_view_dependent ? 1 : 0, &index))
            linkp_write(b, p, c, index, 0xc7000u, 0);
    } else {
        // Point sizes are given storage on the way to the fragment stage in their clamped form. In
        // the other cases they are inactive, though a capture still works.
        linkp_inactive(b, s, p, c);
    }
}

static uint32_t linkp_integer_kind(uint32_t semantics)
{
    switch (semantics) {
    case LINK_SEM_ZUNO_VIEW_ID:
        return LINK_STORAGE_VIEW_ID;
    case LINK_SEM_VERTEX_INDEX:
    case LINK_SEM_VERTEX_ID:
        return LINK_STORAGE_VERTEX_ID;
    case LINK_SEM_INSTANCE_INDEX:
    case LINK_SEM_INSTANCE_ID:
        return LINK_STORAGE_INSTANCE_ID;
    case LINK_SEM_PRIMITIVE_ID:
    case LINK_SEM_PRIMITIVE_ID_OUT:
        return LINK_STORAGE_PRIMITIVE_ID;
    case LINK_SEM_IS_FRONT_FACING:
        return LINK_STORAGE_FRONT_FACING;
    default:
        // UINT32_MAX means that no storage kind belongs to the semantics. The caller then lays
        // nothing out and the locations keep their empty words.
        return UINT32_MAX;
    }
}

static void linkp_entry_layout(builder &b, const link_varying_entry &e)
{
    const link_symbol *s = e.symbol;
    const int64_t p = e.producer_location, c = e.consumer_location;
    switch (e.semantics) {
    case LINK_SEM_NONE:
    case LINK_SEM_TESS_COORD:
    case LINK_SEM_LAYER:
    case LINK_SEM_TESS_LEVEL_OUTER:
    case LINK_SEM_TESS_LEVEL_INNER:
    case LINK_SEM_INDEX_BUFFER:
    case LINK_SEM_BOUNDING_BOX:
    case LINK_SEM_PER_PATCH:
    case LINK_SEM_VIEW_DEPENDENT:
        b.current_class = linkp_class_of(s->semantics);
        // Outer and inner levels are separate entries sharing one buffer. Each must start counting
        // at 0, as linkp_lay_part adds the base of the inner levels itself.
        if (b.current_class == 2)
            b.classes[2].cursor = 0;
        linkp_walk(b, s, p, c);
        return;
    case LINK_SEM_CLIP_POSITION:
    case LINK_SEM_POSITION:
        linkp_position(b, s, e.semantics, p, c);
        return;
    case LINK_SEM_CLAMPED_POINTSIZE:
    case LINK_SEM_POINTSIZE:
        linkp_point_size(b, s, p, c);
        return;
    case LINK_SEM_POINT_COORD:
    case LINK_SEM_FRAG_COORD:
        linkp_dedicated(b, s, p, c, e.semantics == LINK_SEM_POINT_COORD ? LINK_STORAGE_POINT_COORD : LINK_STORAGE_FRAG_COORD,
                        link_varying_format(s));
        return;
    // A whole block is laid out for the producer alone: members are passed with consumer location
    // -1. Position and point size members are handled and others keep their empty words.
    case LINK_SEM_PER_VERTEX: {
        uint32_t count = 0;
        link_symbol **members = link_symbol_members(s, &count);
        for (uint32_t m = 0; m < count && m < s->location_count; ++m) {
            const link_symbol *member = members[m];
            if (!member || p < 0)
                continue;
            const int64_t at = p + member->address;
            if (member->semantics == LINK_SEM_CLAMPED_POINTSIZE || member->semantics == LINK_SEM_POINTSIZE)
                linkp_point_size(b, member, at, -1);
            else if (member->semantics == LINK_SEM_CLIP_POSITION || member->semantics == LINK_SEM_POSITION)
                linkp_position(b, member, member->semantics, at, -1);
        }
        return;
    }
    case LINK_SEM_UNALLOCATED:
        linkp_inactive(b, s, p, c);
        return;
    default: {
        const uint32_t kind = linkp_integer_kind(e.semantics);
        if (kind == UINT32_MAX)
            return;
        const uint32_t n = s->kind >= LINK_TYPE_FLOAT && s->kind <= LINK_TYPE_UINT ? s->basic.vector_size : 1u;
        // The primitive id is a signed 32-bit value and the other kinds are unsigned, whatever the
        // symbol declares: 0xc5000 against 0x85000 for a single component.
        const uint32_t format = kind == LINK_STORAGE_PRIMITIVE_ID ? linkp_format_of(LINK_TYPE_INT, 2, 0, n)
                                                                  : linkp_format_of(LINK_TYPE_UINT, 2, 1, n);
        linkp_dedicated(b, s, p, c, kind, format);
        return;
    }
    }
}

/* Copies an entry's words for the further views. */
static void linkp_view_copies(builder &b, const link_varying_entry &e)
{
    const link_symbol *s = e.symbol;
    const uint32_t n = b.views, k = s->location_count;
    // The words of view 0 must already have been written by linkp_entry_layout, as they are the
    // source of the copies.
    if (!s->is_view_dependent || n <= 1 || e.producer_location < 0 || !b.producer->words)
        return;
    const int64_t p = e.producer_location, c = e.consumer_location;
    const uint32_t sem = e.semantics;
    // Semantics in this list keep all their locations in one buffer for each view, so the index
    // moves by the view alone. The others have an entry for each location and view.
    const bool class_semantics = sem == 0 || sem == 55 || sem == 58 || (sem >= 60 && sem <= 63) || sem == 70 ||
                                 sem == 71 || (sem >= 201 && sem <= 203);
    if ((uint64_t)p >= b.producer->count)
        return;
    const uint32_t s_index = link_remap_word_index(b.producer->words[p]);
    const bool consumer_known = c >= 0 && b.consumer && b.consumer->words && (uint64_t)c < b.consumer->count;
    const uint32_t c_index = consumer_known ? link_remap_word_index(b.consumer->words[c]) : 0;
    for (uint32_t v = 1; v < n; ++v)
        for (uint32_t j = 0; j < k; ++j) {
            // The producer's views follow each other in blocks of k locations: with p = 4 and k =
            // 2, location 5 of view 0 is copied to 7 for view 1.
            const int64_t from = p + j, to = p + (int64_t)v * k + j;
            if ((uint64_t)from >= b.producer->count || (uint64_t)to >= b.producer->count)
                continue;
            const uint64_t word = b.producer->words[from];
            const uint32_t index = class_semantics ? s_index + v : s_index + v * k + j;
            if (index >= LINK_REMAP_INDEX_LIMIT) {
                b.status = 3;
                return;
            }
            // The buffer index is the low 10 bits of a word. Replacing just those keeps the format
            // and offset, which are the same in each view.
            b.producer->words[to] = (word & ~0x3ffull) | index;
            if (consumer_known) {
                // The consumer's views are count words apart, not k. Its word for this view was
                // already written by linkp_write with view 0's index, so the index alone is
                // changed.
                const uint64_t at = (uint64_t)(c + j) + (uint64_t)v * b.consumer->count;
                if (c_index + v >= LINK_REMAP_INDEX_LIMIT) {
                    b.status = 3;
                    return;
                }
                if (at < (uint64_t)b.consumer->count * b.consumer->views)
                    b.consumer->words[at] = (b.consumer->words[at] & ~0x3ffull) | (c_index + v);
            }
        }
    if (s_index >= b.storage->count || !b.storage->entries[s_index].per_view)
        return;
    // Repeated after each entry that uses such a buffer, since the stride of the first view's
    // entry grows as parts are added and the other views have to follow.
    if (class_semantics) {
        for (uint32_t v = 1; v < n; ++v)
            if (s_index + v < b.storage->count)
                b.storage->entries[s_index + v] = b.storage->entries[s_index];
        return;
    }
    for (uint32_t v = 1; v < n; ++v)
        for (uint32_t j = 0; j < k; ++j)
            if (s_index + v * k + j < b.storage->count && s_index + j < b.storage->count)
                b.storage->entries[s_index + v * k + j] = b.storage->entries[s_index + j];
    // linkp_new_entry handed out the first view's entry; this steps past those of the other views
    // so that the next dedicated varying does not reuse them. The per-view class buffers need no
    // such step, as all their views were numbered in advance.
    b.next_free += (n - 1) * k;
}

/* The producer word at L takes (index, offset); the consumer word linked
 * to it through its placeholder offset takes the same. */
static void linkp_patch(builder &b, uint32_t location, uint32_t index, uint64_t offset)
{
    if (location == UINT32_MAX || location >= b.producer->count || !b.producer->words)
        return;
    if (index >= LINK_REMAP_INDEX_LIMIT || offset > UINT32_MAX) {
        b.status = 3;
        return;
    }
    const uint64_t old = b.producer->words[location];
    const uint32_t format = link_remap_word_format(old);
    // The placeholder has to be read before the word is overwritten: its offset is still the
    // consumer location stored by linkp_lay_part, with UINT32_MAX for no consumer.
    const uint32_t previous = link_remap_word_offset(old);
    const uint64_t word = link_remap_word(index, format, (uint32_t)offset);
    b.producer->words[location] = word;
    if (previous != UINT32_MAX && b.consumer && b.consumer->words) {
        for (uint32_t v = 0; v < b.consumer->views; ++v) {
            const uint64_t at = (uint64_t)previous + (uint64_t)v * b.consumer->count;
            // Bits 10-31, which hold the format, are kept. The index goes into the low 10 bits and
            // the offset into the upper 32, in the consumer word of each view.
            if (at < (uint64_t)b.consumer->count * b.consumer->views)
                b.consumer->words[at] = (b.consumer->words[at] & (0x3fffffull << 10)) | index |
                                        ((uint64_t)(uint32_t)offset << 32);
        }
    }
}

static void linkp_place(builder &b, const link_symbol *s, uint32_t location, uint32_t index, uint64_t *o)
{
    // UINT32_MAX stands for a varying without a location. It stays that value through the steps,
    // and a sum that would reach it becomes it too, so linkp_patch ignores the part.
    const auto at = [](uint32_t base, uint64_t step) {
        return base == UINT32_MAX || base + step >= UINT32_MAX ? UINT32_MAX : (uint32_t)(base + step);
    };
    switch (s->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
        // The offset moves on even if the location does not exist and nothing is patched. The
        // capture buffer thus keeps a gap of the right size and later varyings stay where they
        // belong.
        linkp_patch(b, location, index, *o);
        *o += s->basic.vector_size << s->basic.scalar_size;
        return;
    case LINK_TYPE_MATRIX: {
        // d is the size of one stored vector and n the number of them. Three columns of four
        // 32-bit rows give d = 16 and n = 3, or 48 bytes; a row-major matrix swaps the roles of
        // rows and columns.
        const uint32_t d = (s->matrix.is_row_major ? s->matrix.columns : s->matrix.rows) << s->matrix.scalar_size;
        const uint32_t n = s->matrix.is_row_major ? s->matrix.rows : s->matrix.columns;
        for (uint32_t i = 0; i < n; ++i)
            linkp_patch(b, at(location, i), index, *o + (uint64_t)i * d);
        *o += (uint64_t)n * d;
        return;
    }
    case LINK_TYPE_ARRAY:
        if (s->array.element)
            for (uint32_t i = 0; i < s->array.length; ++i)
                linkp_place(b, s->array.element, at(location, (uint64_t)i * s->array.element->location_count), index,
                            o);
        return;
    default:
        return;
    }
}

// Runs after all entries are laid out, as it replaces the placeholders they left. Buffer mode 0
// puts the varyings one after another in a single buffer; otherwise each has its own buffer
// starting at 0. A vec4 and a float, both 32-bit, get offsets 0 and 16 with stride 20 in the first
// case, and strides 16 and 4 in the second.
static void linkp_capture(builder &b)
{
    const link_xfb_varyings *x = b.xfb;
    const bool interleaved = x->buffer_mode == 0;
    uint64_t offset = 0;
    for (uint32_t j = 0; j < x->count; ++j) {
        const uint32_t index = b.xfb_first + (interleaved ? 0 : j);
        if (index >= b.storage->count)
            break;
        link_storage_entry &entry = b.storage->entries[index];
        if (!interleaved)
            offset = 0;
        // A shared entry is reset for the first varying alone; doing so again would lose the kind
        // and stride gathered so far.
        if (!interleaved || j == 0)
            entry = { LINK_STORAGE_XFB_EMPTY, 0, 0, {} };
        // A location of -1 becomes UINT32_MAX, the value that linkp_place and linkp_patch take as
        // absent.
        const uint32_t first = (uint32_t)x->first_locations[j];
        const link_symbol *s = x->symbols ? x->symbols[j] : nullptr;
        if (s)
            linkp_place(b, s, first, index, &offset);
        // One varying with a location and an allocated symbol is enough to make the buffer live. A
        // buffer without one keeps the empty kind, though its stride is still counted.
        if (first != UINT32_MAX && s && s->semantics != LINK_SEM_UNALLOCATED)
            entry.kind = LINK_STORAGE_XFB;
        if (offset > UINT32_MAX) {
            b.status = 3;
            return;
        }
        if (!interleaved)
            entry.stride = (uint32_t)offset;
        else
            b.storage->entries[b.xfb_first].stride = (uint32_t)offset;
    }
}

// Gives each view its own place in the view id buffer by setting the word's offset to v * stride:
// with stride 4, view 1 reads at 4. Index and format, the low 32 bits, are kept. Needs the final
// index of each view's word, so it follows linkp_view_copies.
static void linkp_view_id_offsets(builder &b, const link_varying_entry &e)
{
    if (e.semantics != LINK_SEM_ZUNO_VIEW_ID || e.consumer_location < 0 || !b.consumer || !b.consumer->words)
        return;
    for (uint32_t v = 0; v < b.consumer->views; ++v) {
        const uint64_t at = (uint64_t)e.consumer_location + (uint64_t)v * b.consumer->count;
        if (at >= (uint64_t)b.consumer->count * b.consumer->views)
            continue;
        const uint64_t word = b.consumer->words[at];
        const uint32_t index = link_remap_word_index(word);
        const uint64_t stride = index < b.storage->count ? b.storage->entries[index].stride : 0;
        b.consumer->words[at] = (word & 0xffffffffull) | ((uint64_t)(uint32_t)(v * stride) << 32);
    }
}

// Works in two passes over the map: the first sizes the tables and reserves storage, the second
// writes the words. Returns 0, 2 when memory runs out, or 3 when something exceeds a limit. On
// success each table holds a reference to the shared storage.
int link_varying_layout_build(cctx_context *ctx, link_remap_table *producer, link_remap_table *consumer,
                              link_fragment_varying_layout *fragment, const link_varying_map *map,
                              const link_xfb_varyings *xfb, int vertex_to_fragment)
{
    builder b;
    memset(&b, 0, sizeof(b));
    b.map = map;
    b.views = map->views ? map->views : 1;
    // An empty capture list is treated as none, so later code needs to test just the pointer.
    b.xfb = xfb && xfb->count ? xfb : nullptr;
    b.producer = producer;
    b.consumer = consumer;
    b.fragment = fragment;
    for (layout_class &c : b.classes)
        c.index = -1;

    /* Pass 1: table sizes, classes used, reserved entries. */
    uint64_t producer_size = 0, consumer_size = 0, reserved = 0;
    bool used[CLASS_COUNT] = {};
    for (uint32_t i = 0; i < map->count; ++i) {
        const link_varying_entry &e = map->entries[i];
        if (e.producer_location < 0 && e.consumer_location < 0)
            continue;
        const uint64_t k = e.symbol->location_count;
        if (e.producer_location >= 0) {
            // The producer's size covers the copies of all views, as they lie in one run of
            // locations. The consumer's below does not, because its table is created with a
            // separate view count.
            const uint64_t end = (uint64_t)e.producer_location + k * (e.symbol->is_view_dependent ? b.views : 1u);
            if (end > producer_size)
                producer_size = end;
        }
        if (e.consumer_location >= 0 && (uint64_t)e.consumer_location + k > consumer_size)
            consumer_size = (uint64_t)e.consumer_location + k;
        switch (e.semantics) {
        case LINK_SEM_NONE:
        case LINK_SEM_LAYER:
        case LINK_SEM_POSITION:
        case LINK_SEM_POINTSIZE:
        case LINK_SEM_UNALLOCATED:
        case LINK_SEM_VIEW_DEPENDENT:
            // The general buffer is created when some part really goes there. If all parts of a
            // vertex to fragment varying are captured, it adds no buffer.
            if (linkp_needs_general(b, e))
                used[0] = true;
            else if (e.semantics == LINK_SEM_VIEW_DEPENDENT)
                used[6] = true;
            break;
        case LINK_SEM_PER_PATCH:
            used[1] = true;
            break;
        case LINK_SEM_TESS_LEVEL_OUTER:
        case LINK_SEM_TESS_LEVEL_INNER:
            used[2] = true;
            break;
        case LINK_SEM_TESS_COORD:
            used[3] = true;
            break;
        case LINK_SEM_INDEX_BUFFER:
            used[4] = true;
            break;
        case LINK_SEM_BOUNDING_BOX:
            used[5] = true;
            break;
        default:
            // One entry for each location and view is an upper bound for a dedicated varying. What
            // is not handed out is cut off at the end.
            reserved += k * (e.symbol->is_view_dependent ? b.views : 1u);
            break;
        }
    }
    const uint32_t xfb_entries = b.xfb ? (b.xfb->buffer_mode == 0 ? 1u : b.xfb->count) : 0u;
    uint64_t total = xfb_entries;
    for (uint32_t c = 0; c < 6; ++c)
        total += used[c] ? 1 : 0;
    if (used[6])
        total += b.views;
    total += reserved;
    // These checks come before the sizes are narrowed to 32 bits and before any allocation, so
    // this error leaves nothing to release.
    if (producer_size >= LINK_REMAP_LOCATION_LIMIT || consumer_size >= LINK_REMAP_LOCATION_LIMIT ||
        consumer_size * b.views > LINK_REMAP_WORD_LIMIT)
        return 3;
    // A word can name a limited number of buffers, so the storage table must not be larger than
    // that.
    if (total > LINK_REMAP_INDEX_LIMIT)
        return 3;

    // The producer has one view in its table since its locations were already multiplied by the
    // views above.
    int status = link_remap_table_init(ctx, producer, (uint32_t)producer_size, 1);
    if (status == 0 && consumer)
        status = link_remap_table_init(ctx, consumer, (uint32_t)consumer_size, b.views);
    if (status == 0) {
        b.storage = link_storage_table_create(ctx, (uint32_t)total);
        if (!b.storage)
            status = 2;
    }
    if (status == 0 && vertex_to_fragment) {
        link_extra_offsets *x = static_cast<link_extra_offsets *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(*x)));
        if (x) {
            memset(x, 0, sizeof(*x));
            // Attached to the storage before its arrays are allocated, so that releasing the
            // storage also frees it if one of them fails.
            b.storage->extra = x;
            x->producer_count = (uint32_t)producer_size;
            x->consumer_count = (uint32_t)consumer_size;
            if (producer_size)
                x->producer_offsets =
                    static_cast<uint32_t *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(uint32_t) * producer_size));
            if (consumer_size)
                x->consumer_offsets =
                    static_cast<uint32_t *>(linkp_heap_alloc(&ctx->cpom.heap, sizeof(uint32_t) * consumer_size));
        }
        if (!x || (producer_size && !x->producer_offsets) || (consumer_size && !x->consumer_offsets))
            status = 2;
        else {
            if (producer_size)
                memset(x->producer_offsets, 0, sizeof(uint32_t) * producer_size);
            if (consumer_size)
                memset(x->consumer_offsets, 0, sizeof(uint32_t) * consumer_size);
            b.extra = x;
        }
    }
    if (status != 0) {
        // Neither table holds the storage yet, so it has to be released here on its own.
        if (b.storage)
            link_storage_table_release(b.storage);
        link_remap_table_term(producer);
        if (consumer)
            link_remap_table_term(consumer);
        return status;
    }
    // The producer takes over the reference from the creation and the consumer adds its own. From
    // here on, terminating the tables is enough to free the storage.
    producer->storage = b.storage;
    if (consumer) {
        consumer->storage = b.storage;
        ++b.storage->references;
    }
    // Locations that the second pass does not reach, such as gaps between varyings, read as empty
    // because of this.
    for (uint32_t i = 0; i < producer->count * producer->views; ++i)
        producer->words[i] = LINK_REMAP_EMPTY_WORD;
    for (uint32_t i = 0; consumer && i < consumer->count * consumer->views; ++i)
        consumer->words[i] = LINK_REMAP_EMPTY_WORD;

    /* Storage numbering: capture buffers, the classes in order, the views
     * of class 6, then the dedicated entries. */
    static const uint32_t class_kinds[CLASS_COUNT] = { LINK_STORAGE_GENERAL,      LINK_STORAGE_PER_PATCH,
                                                        LINK_STORAGE_TESS_LEVELS,  LINK_STORAGE_TESS_COORD,
                                                        LINK_STORAGE_INDEX_BUFFER, LINK_STORAGE_BOUNDING_BOX,
                                                        LINK_STORAGE_PER_VIEW };
    // With one interleaved capture buffer, the general class and two views of class 6, the numbers
    // are 0 for capture, 1 for general and 2-3 for the views, and dedicated entries start at 4.
    // The capture buffers come first, so xfb_first is 0.
    uint32_t next = 0;
    b.xfb_first = 0;
    b.xfb_count = xfb_entries;
    for (uint32_t j = 0; j < xfb_entries; ++j)
        b.storage->entries[next++] = { LINK_STORAGE_XFB_EMPTY, 0, 0, {} };
    for (uint32_t c = 0; c < CLASS_COUNT; ++c) {
        if (!used[c])
            continue;
        b.classes[c].index = (int32_t)next;
        b.classes[c].entry = &b.storage->entries[next];
        const uint32_t copies = c == 6 ? b.views : 1u;
        // The tessellation level stride is fixed from the start: 16 bytes for the outer and 8 for
        // the inner levels. The other classes start at 0 and grow as parts are laid.
        for (uint32_t v = 0; v < copies; ++v)
            b.storage->entries[next++] = { class_kinds[c], c == 2 ? 24u : 0u, (uint8_t)(c == 6 ? 1 : 0), {} };
    }
    b.next_free = next;
    if (fragment)
        *fragment = { -1, 0, -1 };

    /* Pass 2. */
    for (uint32_t i = 0; i < map->count && b.status == 0; ++i) {
        const link_varying_entry &e = map->entries[i];
        if (e.producer_location < 0 && e.consumer_location < 0)
            continue;
        b.entry = &e;
        // The order matters: the layout writes the words of the first view, the copies read them
        // and change the index for further views, and the view id offsets look up the stride
        // through that index.
        linkp_entry_layout(b, e);
        linkp_view_copies(b, e);
        linkp_view_id_offsets(b, e);
    }
    if (b.status == 0 && b.xfb)
        linkp_capture(b);
    // Rounds the totals of the second packing to the largest alignment of the class, as was done
    // for the strides. A class that received no parts keeps 0.
    if (b.extra) {
        if (b.classes[0].cursor)
            b.extra->general_size = linkp_round(b.extra->general_size, b.classes[0].alignment);
        if (b.classes[6].cursor)
            b.extra->per_view_size = linkp_round(b.extra->per_view_size, b.classes[6].alignment);
    }
    if (b.status != 0) {
        // The tables hold the references to the storage, so ending both frees it with its extra
        // offsets and leaves the caller with cleared tables.
        link_remap_table_term(producer);
        if (consumer)
            link_remap_table_term(consumer);
        return b.status;
    }
    /* Entries reserved but not handed out would read as position buffers. */
    if (b.next_free < b.storage->count)
        b.storage->count = b.next_free;
    return 0;
}
