/* A program's lists and location record written without pointers and read
 * back checked: symbols by their index in the node store, a location
 * entry's per-stage records by table and index.
 *
 * The stored form, 32-bit words: the eight program lists (count, node
 * indices); the pair count and four pairs (count, producer, consumer,
 * node indices); per stage its uniform, uniform-block, storage-block,
 * sampler and image records (count, the records' words); the input,
 * output, four producer and four consumer value arrays (count, values);
 * the twelve location maps (count, entries: location, stage mask, kind,
 * tight, then the table and index of each stage's record); the captured varyings (count,
 * buffer mode, stage, per name: first and last location, node, length,
 * the name padded to words); the storage tables the stages' remap tables
 * share (count, entries, the optional second packing); per stage its
 * input and varying remap tables (count, views, storage table, words or
 * none) and location counts; the fragment varying layout and the
 * attribute masks. */
#include <string.h>

#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/src/zuno_link_record.h"

/* Words of a stored record, by table. */
#define LINKP_UNIFORM_RECORD_WORDS 10u
// Index, slot, the block's node index and element, in that order. linkp_put_block_records writes
// these words and linkp_get_block_records steps by this count, so a new field needs both functions
// and this number changed together.
#define LINKP_BLOCK_RECORD_WORDS 4u
// Slot, sampler type and the texelfetch word. Image records use the same three words.
#define LINKP_SAMPLER_RECORD_WORDS 3u
// An entry whose mask names two stages takes 4 + 2 * 2 = 8 words. The reader can hold an entry
// count only to the fixed four, because the mask is not known until the entry is read.
#define LINKP_ENTRY_WORDS 4u /* then two for each stage of its mask */

/* The tables an entry's stage record lies in: five per stage, then the
 * value arrays. */
enum : uint32_t {
    // The first five values double as offsets within a stage's group of tables: stage s has its
    // own at s * 5 + offset, so stage 2's sampler records are table 2 * 5 + 3 = 13.
    LINKP_TABLE_UNIFORM = 0,
    LINKP_TABLE_UNIFORM_BLOCK = 1,
    LINKP_TABLE_STORAGE_BLOCK = 2,
    LINKP_TABLE_SAMPLER = 3,
    LINKP_TABLE_IMAGE = 4,
    LINKP_STAGE_TABLES = 5,
    // The value arrays start where the last stage's group ends, so one comparison with this number
    // tells a value array from a stage table.
    LINKP_TABLE_INPUT_VALUES = LINKP_STAGE_TABLES * LINK_SLOT_COUNT,
    LINKP_TABLE_OUTPUT_VALUES,
    LINKP_TABLE_PRODUCER_VALUES,
    LINKP_TABLE_CONSUMER_VALUES = LINKP_TABLE_PRODUCER_VALUES + LINK_PAIR_MAX,
    LINKP_TABLE_COUNT = LINKP_TABLE_CONSUMER_VALUES + LINK_PAIR_MAX,
};

// The seven fixed maps, then one varying map for each pair. linkp_map_kinds and linkp_map_of both
// follow this order.
#define LINKP_MAP_COUNT (7u + LINK_PAIR_MAX)

namespace {

/* A table's first byte, record size and count, to find a stage record. */
struct linkp_table_span {
    // Null when the table has no array; linkp_span_of then also gives a count of 0, so no index
    // falls inside it.
    const uint8_t *first;
    // Bytes of one record as it lies in memory, not the words it takes in the stored form.
    uint64_t size;
    uint64_t count;
};

/* The writer's output, or a count of the bytes it would write. */
struct linkp_sink {
    // Null for the sizing pass: the same emitting code then only adds up bytes.
    link_blob_writer *out;
    // Grows even after a failure, so it means something only while ok is still 1.
    uint64_t bytes;
    // Starts at 1 and is only ever cleared. The emitting functions go on after a failure, and the
    // result is judged once at the end.
    int ok;
};

} // namespace

// Every word of the record goes through here, which keeps the sizing pass and the writing pass in
// step: the byte count grows the same way whether or not there is a writer. A short write clears
// ok and stops further writes.
static void linkp_put(linkp_sink *sink, const uint32_t *words, uint64_t count)
{
    sink->bytes += count * 4u;
    if (sink->out && sink->ok && link_blob_write(sink->out, words, (size_t)(count * 4u)) != count * 4u)
        sink->ok = 0;
}

// Takes 64 bits so that counts kept as uint64_t can be checked rather than cut. Signed values must
// be cast to uint32_t by the caller first: -1 widened straight to 64 bits would exceed UINT32_MAX
// and fail the record, while (uint32_t)-1 passes as 0xffffffff.
static void linkp_put_word(linkp_sink *sink, uint64_t word)
{
    if (word > UINT32_MAX)
        sink->ok = 0;
    const uint32_t w = (uint32_t)word;
    linkp_put(sink, &w, 1);
}

// The order of this array is the order of the lists in the stored form, shared by the writer and
// the reader. Moving an entry changes the format. The index is not checked and must be below 8.
static const link_program_list *linkp_lists_of(const link_program *program, uint32_t i)
{
    const link_program_list *lists[] = { &program->inputs,         &program->outputs,  &program->uniforms,
                                         &program->uniform_blocks, &program->storage_blocks, &program->samplers,
                                         &program->images,         &program->atomic_counters };
    return lists[i];
}

static link_program_list *linkp_lists_of(link_program *program, uint32_t i)
{
    // The inner cast picks the const overload; without it this function would call itself without
    // end. Dropping const from the result is allowed because the caller handed in a program it may
    // change.
    return const_cast<link_program_list *>(linkp_lists_of(const_cast<const link_program *>(program), i));
}

/* The maps in stored order with the entry kind and the tables (stage
 * tables: the kind at every stage; else any value array) their entries'
 * records lie in. */
struct linkp_map_kind {
    // The reader refuses an entry whose stored kind differs from this one.
    uint32_t entry_kind;
    // Below LINKP_STAGE_TABLES it is an offset in the stage's own group of tables.
    uint32_t stage_table; /* LINKP_STAGE_TABLES: a value array */
};
// Indexed by the same number as linkp_map_of, so the two must keep one order: index 3 is the
// samplers map here and there. The five stage-table maps come first, then the inputs, the outputs
// and each pair's varyings, whose records are words in the value arrays.
static const linkp_map_kind linkp_map_kinds[LINKP_MAP_COUNT] = {
    { LINK_ENTRY_UNIFORM, LINKP_TABLE_UNIFORM },       { LINK_ENTRY_BLOCK, LINKP_TABLE_UNIFORM_BLOCK },
    { LINK_ENTRY_BLOCK, LINKP_TABLE_STORAGE_BLOCK },   { LINK_ENTRY_SAMPLER, LINKP_TABLE_SAMPLER },
    { LINK_ENTRY_SAMPLER, LINKP_TABLE_IMAGE },         { LINK_ENTRY_VARYING, LINKP_STAGE_TABLES },
    { LINK_ENTRY_VARYING, LINKP_STAGE_TABLES },        { LINK_ENTRY_VARYING, LINKP_STAGE_TABLES },
    { LINK_ENTRY_VARYING, LINKP_STAGE_TABLES },        { LINK_ENTRY_VARYING, LINKP_STAGE_TABLES },
    { LINK_ENTRY_VARYING, LINKP_STAGE_TABLES },
};

// Indices 0 to 6 are the fixed maps and 7 onward the pairs, so 7 is varyings[0]. The index must be
// below LINKP_MAP_COUNT.
static link_location_map *linkp_map_of(link_location_record *record, uint32_t i)
{
    link_location_map *maps[7] = { &record->uniforms, &record->uniform_blocks, &record->storage_blocks,
                                   &record->samplers, &record->images,         &record->inputs,
                                   &record->outputs };
    return i < 7 ? maps[i] : &record->varyings[i - 7];
}

// Only for table numbers from LINKP_TABLE_INPUT_VALUES up to LINKP_TABLE_COUNT - 1. The tests run
// in rising order, so each one relies on those before it having ruled out the smaller numbers.
static link_stage_values *linkp_values_of(link_location_record *record, uint32_t table)
{
    if (table == LINKP_TABLE_INPUT_VALUES)
        return &record->input_values;
    if (table == LINKP_TABLE_OUTPUT_VALUES)
        return &record->output_values;
    if (table < LINKP_TABLE_CONSUMER_VALUES)
        return &record->producer_values[table - LINKP_TABLE_PRODUCER_VALUES];
    return &record->consumer_values[table - LINKP_TABLE_CONSUMER_VALUES];
}

// Turns a table number into the array behind it. The writer uses it to turn a pointer into a table
// and index, and the reader to go back, so both sides share one numbering.
static linkp_table_span linkp_span_of(const link_location_record *record, uint32_t table)
{
    // The cast only lets linkp_values_of serve const callers too; nothing is changed through it.
    link_location_record *r = const_cast<link_location_record *>(record);
    if (table >= LINKP_TABLE_INPUT_VALUES) {
        const link_stage_values *v = linkp_values_of(r, table);
        return { reinterpret_cast<const uint8_t *>(v->values), sizeof(uint32_t), v->values ? v->count : 0 };
    }
    // Undoes the numbering of the enum: table 13 gives stage 13 / 5 = 2 and offset 13 % 5 = 3, the
    // sampler records of stage 2.
    const uint32_t s = table / LINKP_STAGE_TABLES;
    switch (table % LINKP_STAGE_TABLES) {
    case LINKP_TABLE_UNIFORM:
        return { reinterpret_cast<const uint8_t *>(r->uniform_records[s]), sizeof(link_uniform_record),
                 r->uniform_records[s] ? r->uniform_record_counts[s] : 0 };
    case LINKP_TABLE_UNIFORM_BLOCK:
        return { reinterpret_cast<const uint8_t *>(r->uniform_block_records[s]), sizeof(link_block_record),
                 r->uniform_block_records[s] ? r->uniform_block_record_counts[s] : 0 };
    case LINKP_TABLE_STORAGE_BLOCK:
        return { reinterpret_cast<const uint8_t *>(r->storage_block_records[s]), sizeof(link_block_record),
                 r->storage_block_records[s] ? r->storage_block_record_counts[s] : 0 };
    case LINKP_TABLE_SAMPLER:
        return { reinterpret_cast<const uint8_t *>(r->sampler_records[s]), sizeof(link_sampler_record),
                 r->sampler_records[s] ? r->sampler_record_counts[s] : 0 };
    // Only the image offset is left here, as the remainder is below five. Image records share the
    // sampler record's type and size.
    default:
        return { reinterpret_cast<const uint8_t *>(r->image_records[s]), sizeof(link_sampler_record),
                 r->image_records[s] ? r->image_record_counts[s] : 0 };
    }
}

/* The table and index of an entry's stage record: 1, or 0 when it lies
 * in none of the tables the map allows. */
static int linkp_locate(const link_location_record *record, const linkp_map_kind &kind, uint32_t stage,
                        const void *at, uint32_t *table, uint32_t *index)
{
    // A stage-table map has exactly one table for a given stage, so the search below covers that
    // table alone.
    uint32_t first = kind.stage_table * 1u + stage * LINKP_STAGE_TABLES, last = first;
    // A varying entry may point into any value array, so the search covers all of them, whichever
    // stage is asked for.
    if (kind.stage_table == LINKP_STAGE_TABLES) {
        first = LINKP_TABLE_INPUT_VALUES;
        last = LINKP_TABLE_COUNT - 1u;
    }
    const uint8_t *p = static_cast<const uint8_t *>(at);
    for (uint32_t t = first; t <= last; ++t) {
        const linkp_table_span span = linkp_span_of(record, t);
        // The end is exclusive, so a pointer just past the last record does not match. An empty
        // table has equal start and end and matches nothing.
        if (!span.first || p < span.first || p >= span.first + span.size * span.count)
            continue;
        const uint64_t offset = (uint64_t)(p - span.first);
        // A pointer into the middle of a record has no index. With 12-byte records, offset 24 is
        // index 2, while offset 26 fails.
        if (offset % span.size)
            return 0;
        *table = t;
        *index = (uint32_t)(offset / span.size);
        return 1;
    }
    // The outputs are left untouched on failure; the caller sets them beforehand to
    // LINK_SYMBOL_INDEX_NONE.
    return 0;
}

/* ---- Writing ---- */

int link_program_record_add_symbols(link_symbol_writer *symbols, const link_program *program)
{
    // Gathers every symbol that linkp_emit will name, so it has to run before the size or write
    // functions: linkp_put_symbol fails the record for a symbol that was not added. The index each
    // add returns is not needed here. A symbol reference added to the stored form must be added
    // here as well.
    uint32_t index;
    for (uint32_t l = 0; l < 8; ++l) {
        const link_program_list *list = linkp_lists_of(program, l);
        for (uint32_t i = 0; i < list->count; ++i)
            if (!link_symbol_writer_add(symbols, list->symbols[i], &index))
                return 0;
    }
    // All pairs are walked, not just the first pair_count, because linkp_emit writes the symbols
    // of all of them.
    for (const link_program_pair &pair : program->varyings)
        for (uint32_t i = 0; i < pair.count; ++i)
            if (!link_symbol_writer_add(symbols, pair.symbols[i], &index))
                return 0;
    // The captured varyings hang off the program's summary, so the summary must exist by now.
    const link_xfb_varyings &xfb = program->summary->xfb;
    for (uint32_t i = 0; xfb.symbols && i < xfb.count; ++i)
        if (!link_symbol_writer_add(symbols, xfb.symbols[i], &index))
            return 0;
    const link_location_record &r = program->locations;
    // Uniform and block records are the stage records that carry a symbol. Sampler and image
    // records hold plain words and need no pass here.
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        for (uint64_t i = 0; r.uniform_records[s] && i < r.uniform_record_counts[s]; ++i)
            if (!link_symbol_writer_add(symbols, r.uniform_records[s][i].symbol, &index))
                return 0;
        for (uint64_t i = 0; r.uniform_block_records[s] && i < r.uniform_block_record_counts[s]; ++i)
            if (!link_symbol_writer_add(symbols, r.uniform_block_records[s][i].block, &index))
                return 0;
        for (uint64_t i = 0; r.storage_block_records[s] && i < r.storage_block_record_counts[s]; ++i)
            if (!link_symbol_writer_add(symbols, r.storage_block_records[s][i].block, &index))
                return 0;
    }
    return 1;
}

static void linkp_put_symbol(linkp_sink *sink, const link_symbol_writer *symbols, const link_symbol *s)
{
    // The symbol must already be in the writer. A null symbol is allowed and stored as the index
    // the writer gives for it; a real symbol without an index fails the record instead of being
    // stored as none.
    const uint32_t index = link_symbol_writer_index(symbols, s);
    if (s && index == LINK_SYMBOL_INDEX_NONE)
        sink->ok = 0;
    linkp_put_word(sink, index);
}

static void linkp_put_block_records(linkp_sink *sink, const link_symbol_writer *symbols,
                                    const link_block_record *records, uint64_t count)
{
    // A null array is stored as empty whatever its count says, which is also how linkp_span_of
    // counts it.
    count = records ? count : 0;
    linkp_put_word(sink, count);
    for (uint64_t i = 0; i < count; ++i) {
        const link_block_record &b = records[i];
        // The casts keep negative values from being widened to 64 bits, which linkp_put_word would
        // refuse.
        linkp_put_word(sink, (uint32_t)b.index);
        linkp_put_word(sink, (uint32_t)b.slot);
        linkp_put_symbol(sink, symbols, b.block);
        linkp_put_word(sink, b.element);
    }
}

static void linkp_put_sampler_records(linkp_sink *sink, const link_sampler_record *records, uint64_t count)
{
    // The same rule as for blocks: without an array the stored count is 0.
    count = records ? count : 0;
    linkp_put_word(sink, count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t w[LINKP_SAMPLER_RECORD_WORDS] = { records[i].slot, records[i].sampler_type,
                                                         records[i].only_in_texelfetch };
        linkp_put(sink, w, LINKP_SAMPLER_RECORD_WORDS);
    }
}

/* The storage tables the stages' remap tables share, each once, in stage
 * order: their count. */
static uint32_t linkp_storage_tables(const link_program *program, const link_storage_table **tables)
{
    // Finds repeats by comparing pointers. The caller's array must hold two tables per stage, the
    // most this can return. The position of a table here is the number the remap tables store, so
    // the order must not change between listing the tables and writing the remap tables.
    uint32_t count = 0;
    for (const link_stage *stage : program->stages) {
        if (!stage)
            continue;
        for (const link_storage_table *t : { stage->input_slots.storage, stage->varying_slots.storage }) {
            // A null table counts as known from the start and so is never listed.
            bool known = !t;
            for (uint32_t i = 0; !known && i < count; ++i)
                known = tables[i] == t;
            if (!known)
                tables[count++] = t;
        }
    }
    return count;
}

static void linkp_put_remap(linkp_sink *sink, const link_remap_table &table, const link_storage_table *const *tables,
                            uint32_t table_count)
{
    // Stays at the none value when the remap table has no storage table; otherwise it becomes the
    // storage table's position in the list.
    uint32_t storage = LINK_SYMBOL_INDEX_NONE;
    for (uint32_t i = 0; i < table_count; ++i)
        if (table.storage && tables[i] == table.storage)
            storage = i;
    // Widened before the multiplication, so large counts and views cannot wrap below the limit
    // tested next.
    const uint64_t words = table.words ? (uint64_t)table.count * table.views : 0;
    // The fourth word tells the reader whether words follow, since count and views are stored even
    // when there are none.
    const uint32_t head[4] = { table.count, table.views, storage, table.words != nullptr };
    linkp_put(sink, head, 4);
    // The limit is part of the loop condition so that an oversized table writes no words at all;
    // the test after the loop then fails the record.
    for (uint64_t i = 0; i < words && words <= LINK_REMAP_WORD_LIMIT; ++i) {
        // Low half first: 0x0000000200000001 is stored as 1, then 2. linkp_read_remap joins the
        // halves in the same order.
        const uint32_t w[2] = { (uint32_t)table.words[i], (uint32_t)(table.words[i] >> 32) };
        linkp_put(sink, w, 2);
    }
    if (words > LINK_REMAP_WORD_LIMIT)
        sink->ok = 0;
}

// Writes the last part of the record: captured varyings, storage tables, remap tables, then the
// tail. The storage tables come before the remap tables because the reader turns a stored table
// number into a pointer at once.
static void linkp_emit_varyings(linkp_sink *sink, const link_symbol_writer *symbols, const link_program *program)
{
    const link_xfb_varyings &xfb = program->summary->xfb;
    // A name is usable only with its locations and symbol, so all four arrays must be there. If
    // one is missing while the count is not 0, the record fails rather than losing the captured
    // varyings.
    const uint32_t captured = xfb.names && xfb.first_locations && xfb.last_locations && xfb.symbols ? xfb.count : 0;
    if (xfb.count && !captured)
        sink->ok = 0;
    const uint32_t head[3] = { captured, xfb.buffer_mode, xfb.stage };
    linkp_put(sink, head, 3);
    for (uint32_t i = 0; i < captured; ++i) {
        const uint64_t length = xfb.names[i] ? strlen(xfb.names[i]) : 0;
        // The reader refuses longer names too, so an overlong one is stopped here, before it is
        // stored.
        if (!xfb.names[i] || length > LINK_NAME_COMPARE_MAX)
            sink->ok = 0;
        linkp_put_word(sink, (uint32_t)xfb.first_locations[i]);
        linkp_put_word(sink, (uint32_t)xfb.last_locations[i]);
        linkp_put_symbol(sink, symbols, xfb.symbols[i]);
        linkp_put_word(sink, length);
        // Zeroed for each name, so the padding bytes are always 0 and the same program gives the
        // same bytes. A name of 5 bytes takes (5 + 3) / 4 = 2 words, the last three bytes being 0.
        uint32_t padded[(LINK_NAME_COMPARE_MAX + 3u) / 4u + 1u] = {};
        // The buffer is sized for the longest allowed name, so a longer one must not be copied;
        // the record has already failed at this point.
        if (length <= LINK_NAME_COMPARE_MAX) {
            memcpy(padded, xfb.names[i], (size_t)length);
            linkp_put(sink, padded, (length + 3u) / 4u);
        }
    }
    // Each stage brings at most an input and a varying storage table, hence two per stage.
    const link_storage_table *tables[2 * LINK_SLOT_COUNT];
    const uint32_t table_count = linkp_storage_tables(program, tables);
    linkp_put_word(sink, table_count);
    for (uint32_t t = 0; t < table_count; ++t) {
        const link_storage_table *table = tables[t];
        const uint32_t count = table->entries ? table->count : 0;
        // A count without its entries cannot be written truthfully, so it fails the record instead
        // of being stored as empty.
        if (table->count && !table->entries)
            sink->ok = 0;
        linkp_put_word(sink, count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t w[3] = { table->entries[i].kind, table->entries[i].stride, table->entries[i].per_view };
            linkp_put(sink, w, 3);
        }
        const link_extra_offsets *extra = table->extra;
        // A word of 0 or 1 says whether the second packing follows; the reader accepts no other
        // value.
        linkp_put_word(sink, extra != nullptr);
        if (!extra)
            continue;
        // Both counts and both sizes come before the two arrays, so the reader can hold the counts
        // together to what is left before it allocates.
        const uint32_t sizes[4] = { extra->producer_offsets ? extra->producer_count : 0,
                                    extra->consumer_offsets ? extra->consumer_count : 0, extra->general_size,
                                    extra->per_view_size };
        if ((extra->producer_count && !extra->producer_offsets) || (extra->consumer_count && !extra->consumer_offsets))
            sink->ok = 0;
        linkp_put(sink, sizes, 4);
        linkp_put(sink, extra->producer_offsets, sizes[0]);
        linkp_put(sink, extra->consumer_offsets, sizes[1]);
    }
    // All stage slots are written, present or not, so the reader needs no stage list.
    for (const link_stage *stage : program->stages) {
        // A missing stage stores count 0, views 0, no storage table and no words, which is the
        // only form linkp_read_remap accepts for a stage the program lacks.
        const link_remap_table none = {};
        linkp_put_remap(sink, stage ? stage->input_slots : none, tables, table_count);
        linkp_put_remap(sink, stage ? stage->varying_slots : none, tables, table_count);
        // On reading, each of these must equal the count of the remap table stored just before it.
        const uint32_t counts[2] = { stage ? stage->input_locations : 0, stage ? stage->varying_locations : 0 };
        linkp_put(sink, counts, 2);
    }
    const link_fragment_varying_layout &layout = program->fragment_varying_layout;
    // link_program_record_read picks these up by position, 0 to 2 for the layout and 3 to 7 for
    // the masks and the link count, so the order here and there must match.
    const uint32_t tail[8] = { (uint32_t)layout.point_size_location,
                               (uint32_t)layout.point_size_flag,
                               (uint32_t)layout.position_location,
                               program->attribute_mask,
                               program->forwarded_attribute_mask,
                               program->forwarded_highp_attribute_mask,
                               program->highp_forwarding_mask,
                               program->forwarding_link_count };
    linkp_put(sink, tail, 8);
}

// The one description of the stored layout on the writing side. Both the size and the write
// function run it, so the two cannot disagree on length. Its order must match the order in which
// link_program_record_read takes things back.
static void linkp_emit(linkp_sink *sink, const link_symbol_writer *symbols, const link_program *program)
{
    for (uint32_t l = 0; l < 8; ++l) {
        const link_program_list *list = linkp_lists_of(program, l);
        const uint32_t count = list->symbols ? list->count : 0;
        linkp_put_word(sink, count);
        for (uint32_t i = 0; i < count; ++i)
            linkp_put_symbol(sink, symbols, list->symbols[i]);
    }
    // The pairs are stored at a fixed number, used or not; the count only tells the reader which
    // of them must be empty.
    linkp_put_word(sink, program->pair_count);
    for (const link_program_pair &pair : program->varyings) {
        const uint32_t count = pair.symbols ? pair.count : 0;
        linkp_put_word(sink, count);
        linkp_put_word(sink, pair.producer);
        linkp_put_word(sink, pair.consumer);
        for (uint32_t i = 0; i < count; ++i)
            linkp_put_symbol(sink, symbols, pair.symbols[i]);
    }
    const link_location_record &r = program->locations;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        /* Nothing the link makes goes there: a record holding some is
         * not one the cache can keep. */
        if (r.extra_records[s] || r.extra_record_counts[s])
            sink->ok = 0;
        // Stage records and value arrays go before the location maps. The reader resolves a map
        // entry's table and index as it meets them, which works only if those tables are already
        // filled.
        const uint64_t count = r.uniform_records[s] ? r.uniform_record_counts[s] : 0;
        linkp_put_word(sink, count);
        for (uint64_t i = 0; i < count; ++i) {
            const link_uniform_record &u = r.uniform_records[s][i];
            // Nine plain words without the symbol, which needs a lookup and goes between them:
            // words 0 to 5, then the symbol as word 6, then the last three as words 7 to 9. That
            // makes the ten words the reader expects.
            const uint32_t w[LINKP_UNIFORM_RECORD_WORDS - 1] = {
                u.type, u.elements_left, u.size, u.buffer, u.offset, u.relative_offset, u.first_stage,
                u.padded,
                u.register_mapped
            };
            linkp_put(sink, w, 6);
            linkp_put_symbol(sink, symbols, u.symbol);
            linkp_put(sink, w + 6, 3);
        }
        linkp_put_block_records(sink, symbols, r.uniform_block_records[s], r.uniform_block_record_counts[s]);
        linkp_put_block_records(sink, symbols, r.storage_block_records[s], r.storage_block_record_counts[s]);
        linkp_put_sampler_records(sink, r.sampler_records[s], r.sampler_record_counts[s]);
        linkp_put_sampler_records(sink, r.image_records[s], r.image_record_counts[s]);
    }
    // The cast is for linkp_map_of and linkp_values_of, which return pointers that can be written
    // through; this function only reads through them.
    link_location_record *record = const_cast<link_location_record *>(&r);
    for (uint32_t t = LINKP_TABLE_INPUT_VALUES; t < LINKP_TABLE_COUNT; ++t) {
        const link_stage_values *v = linkp_values_of(record, t);
        const uint64_t count = v->values ? v->count : 0;
        linkp_put_word(sink, count);
        // A larger count has already failed in linkp_put_word, so its values are left out.
        if (count <= UINT32_MAX)
            linkp_put(sink, v->values, count);
    }
    for (uint32_t m = 0; m < LINKP_MAP_COUNT; ++m) {
        const link_location_map *map = linkp_map_of(record, m);
        const uint64_t count = map->entries ? map->count : 0;
        linkp_put_word(sink, count);
        for (uint64_t i = 0; i < count; ++i) {
            const link_location_entry &e = map->entries[i];
            const uint32_t head[LINKP_ENTRY_WORDS] = { (uint32_t)e.location, e.stage_mask, e.entry_kind,
                                                       (uint32_t)e.tight };
            linkp_put(sink, head, LINKP_ENTRY_WORDS);
            /* The record of each stage of the mask, and of no other. */
            for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
                // Mask and pointers must agree in both directions. With mask 5, stages 0 and 2
                // must have a record and no other stage may. The reader takes two words per mask
                // bit, so a mismatch would shift everything after this entry.
                if (((e.stage_mask >> s) & 1u) != (e.stage_records[s] != nullptr))
                    sink->ok = 0;
                if (!e.stage_records[s])
                    continue;
                uint32_t at[2] = { LINK_SYMBOL_INDEX_NONE, LINK_SYMBOL_INDEX_NONE };
                // linkp_map_kinds[m] limits the search to the tables this map may use; a record
                // lying anywhere else cannot be stored.
                if (!linkp_locate(&r, linkp_map_kinds[m], s, e.stage_records[s], &at[0], &at[1]))
                    sink->ok = 0;
                linkp_put(sink, at, 2);
            }
        }
    }
    linkp_emit_varyings(sink, symbols, program);
}

// Returns the exact bytes link_program_record_write will produce, or 0 when the program cannot be
// stored. A real record is never 0 bytes long, since the counts are written even for an empty
// program. The symbols must have been added first.
uint64_t link_program_record_size(const link_symbol_writer *symbols, const link_program *program)
{
    linkp_sink sink = { nullptr, 0, 1 };
    linkp_emit(&sink, symbols, program);
    return sink.ok && !symbols->failed && sink.bytes <= INT32_MAX ? sink.bytes : 0;
}

// The writer must have room for link_program_record_size bytes more. On a 0 return, part of the
// record may already be in it.
int link_program_record_write(const link_symbol_writer *symbols, const link_program *program,
                              link_blob_writer *out)
{
    linkp_sink sink = { out, 0, 1 };
    linkp_emit(&sink, symbols, program);
    return sink.ok && !symbols->failed;
}

/* ---- Reading ---- */

namespace {

/* The stored words still unread. */
struct linkp_source {
    // Moves together with left: each word taken adds 4 bytes here and takes one off there.
    const uint8_t *cursor;
    uint64_t left; /* words */
    // Once cleared it stays cleared, and later reads give 0 or null. Callers can therefore take
    // several words in a row and test once.
    int ok;
};

/* What a failed read frees: the arrays taken so far. */
struct linkp_taken {
    // Zeroed before reading starts, and each array is hung in here as soon as it is allocated, so
    // a failure at any point leaves nothing unreachable.
    link_program_list lists[8];
    link_program_pair pairs[LINK_PAIR_MAX];
    link_location_record record;
};

} // namespace

static uint32_t linkp_get(linkp_source *src)
{
    // The 0 returned on failure looks like a stored 0; only ok tells them apart.
    if (!src->ok || src->left == 0) {
        src->ok = 0;
        return 0;
    }
    uint32_t w;
    // Copied rather than read through a uint32_t pointer, because the cursor need not be aligned.
    memcpy(&w, src->cursor, 4);
    src->cursor += 4;
    --src->left;
    return w;
}

/* `count` words taken at once, with one check for a whole record or
 * array: their first byte, or null (and the read failed) when fewer are
 * left. */
static const uint8_t *linkp_get_words(linkp_source *src, uint64_t count)
{
    // Compares words with words, so no multiplication can wrap before the check has passed.
    if (!src->ok || count > src->left) {
        src->ok = 0;
        return nullptr;
    }
    const uint8_t *words = src->cursor;
    src->cursor += count * 4u;
    src->left -= count;
    return words;
}

/* Word `i` of words taken. */
static uint32_t linkp_word_at(const uint8_t *words, uint64_t i)
{
    // The caller must have taken at least i + 1 words; nothing is checked here. The copy serves
    // unaligned data.
    uint32_t w;
    memcpy(&w, words + 4u * i, 4);
    return w;
}

/* A count of records of `words` words each, held to the words left so
 * that no forged count sizes an allocation. */
static uint32_t linkp_get_count(linkp_source *src, uint32_t words)
{
    const uint32_t count = linkp_get(src);
    // Multiplied in 64 bits: 0x40000000 records of 4 words would wrap to 0 in 32 bits and pass.
    // The product is a lower bound where records vary in size, as for map entries and captured
    // names.
    if (src->ok && (uint64_t)count * words > src->left)
        src->ok = 0;
    // A failed count comes back as 0, so a caller's loop or allocation on it does nothing.
    return src->ok ? count : 0;
}

static void *linkp_take(cmem_heap *heap, linkp_source *src, uint64_t count, size_t size)
{
    // Null has two meanings: nothing was asked for, or the read has failed. Callers that must know
    // test ok.
    if (!src->ok || count == 0)
        return nullptr;
    void *p = linkp_heap_alloc(heap, (size_t)count * size);
    if (!p)
        src->ok = 0;
    else
        memset(p, 0, (size_t)count * size);
    // The memory is zeroed, so pointers inside a half-filled array are null when it is freed after
    // a failure.
    return p;
}

/* The node a stored index names (null for none; a required one must
 * exist). */
static link_symbol *linkp_symbol_of(linkp_source *src, const link_symbol_store *store, uint32_t index, int required)
{
    link_symbol *s = nullptr;
    // An index the store does not accept fails the whole read. A none index fails it only where
    // the caller requires a symbol.
    if (!link_symbol_store_resolve(store, index, &s) || (required && !s))
        src->ok = 0;
    return src->ok ? s : nullptr;
}

static link_symbol *linkp_get_symbol(linkp_source *src, const link_symbol_store *store, int required)
{
    // When no word is left, linkp_get gives 0, which might name a real node; linkp_symbol_of then
    // still returns null, because it tests ok last.
    return linkp_symbol_of(src, store, linkp_get(src), required);
}

static link_symbol **linkp_get_symbols(cmem_heap *heap, linkp_source *src, const link_symbol_store *store,
                                       uint32_t count, uint32_t *active)
{
    // The array is returned even if a later step fails, so that the caller can hang it in its
    // structure and free it from there.
    link_symbol **symbols = static_cast<link_symbol **>(linkp_take(heap, src, count, sizeof(link_symbol *)));
    *active = 0;
    const uint8_t *words = symbols ? linkp_get_words(src, count) : nullptr;
    for (uint32_t i = 0; words && i < count; ++i) {
        // Null is not allowed in the lists and pairs, so the symbol is required. The active count
        // is not stored; it is counted again from the nodes, whose active_stages must therefore
        // already be filled in.
        symbols[i] = linkp_symbol_of(src, store, linkp_word_at(words, i), 1);
        *active += symbols[i] && symbols[i]->active_stages != 0;
    }
    return symbols;
}

/* A stored word that holds a byte. */
static uint8_t linkp_byte_of(linkp_source *src, uint32_t w)
{
    // Refused rather than cut: 0x101 would otherwise come back as 1.
    if (w > 0xffu)
        src->ok = 0;
    return (uint8_t)w;
}

static link_block_record *linkp_get_block_records(cmem_heap *heap, linkp_source *src, const link_symbol_store *store,
                                                  uint64_t *count)
{
    *count = linkp_get_count(src, LINKP_BLOCK_RECORD_WORDS);
    // May be null while the count is not 0, when the allocation fails. The caller then sets its
    // own count to 0, so that count and array always agree.
    link_block_record *records = static_cast<link_block_record *>(linkp_take(heap, src, *count, sizeof(*records)));
    const uint8_t *w = records ? linkp_get_words(src, *count * LINKP_BLOCK_RECORD_WORDS) : nullptr;
    // The pointer steps one record, 4 words or 16 bytes, at a time; linkp_get_words has checked
    // the whole array at once.
    for (uint64_t i = 0; w && i < *count; ++i, w += 4u * LINKP_BLOCK_RECORD_WORDS) {
        records[i].index = (int32_t)linkp_word_at(w, 0);
        records[i].slot = (int32_t)linkp_word_at(w, 1);
        // A block record may have no symbol, unlike a uniform record.
        records[i].block = linkp_symbol_of(src, store, linkp_word_at(w, 2), 0);
        records[i].element = linkp_word_at(w, 3);
    }
    return records;
}

static link_sampler_record *linkp_get_sampler_records(cmem_heap *heap, linkp_source *src, uint64_t *count)
{
    *count = linkp_get_count(src, LINKP_SAMPLER_RECORD_WORDS);
    // As with the block records, the caller drops the count when this is null.
    link_sampler_record *records = static_cast<link_sampler_record *>(linkp_take(heap, src, *count, sizeof(*records)));
    const uint8_t *w = records ? linkp_get_words(src, *count * LINKP_SAMPLER_RECORD_WORDS) : nullptr;
    for (uint64_t i = 0; w && i < *count; ++i, w += 4u * LINKP_SAMPLER_RECORD_WORDS) {
        records[i].slot = linkp_word_at(w, 0);
        records[i].sampler_type = linkp_word_at(w, 1);
        records[i].only_in_texelfetch = linkp_word_at(w, 2);
        /* Slots size the stage's sampler tables, which descriptors count
         * in 16 bits: a larger one is no record a link wrote. */
        if (records[i].slot >= 0xffffu)
            src->ok = 0;
    }
    return records;
}

static void linkp_read_records(cmem_heap *heap, linkp_source *src, const link_symbol_store *store,
                               link_location_record *r)
{
    // Fills r directly, each array with its count, so that linkp_free_taken can release whatever
    // was read before a failure. The order of the five tables must match linkp_emit.
    for (uint32_t s = 0; src->ok && s < LINK_SLOT_COUNT; ++s) {
        uint64_t count = linkp_get_count(src, LINKP_UNIFORM_RECORD_WORDS);
        link_uniform_record *u = static_cast<link_uniform_record *>(linkp_take(heap, src, count, sizeof(*u)));
        r->uniform_records[s] = u;
        r->uniform_record_counts[s] = u ? count : 0;
        const uint8_t *w = u ? linkp_get_words(src, count * LINKP_UNIFORM_RECORD_WORDS) : nullptr;
        for (uint64_t i = 0; w && i < count; ++i, w += 4u * LINKP_UNIFORM_RECORD_WORDS) {
            u[i].type = linkp_word_at(w, 0);
            u[i].elements_left = linkp_word_at(w, 1);
            u[i].size = linkp_word_at(w, 2);
            u[i].buffer = linkp_word_at(w, 3);
            u[i].offset = linkp_word_at(w, 4);
            u[i].relative_offset = linkp_word_at(w, 5);
            // Required: a uniform record without a symbol fails the read. It is word 6, between
            // the plain words, as linkp_emit places it.
            u[i].symbol = linkp_symbol_of(src, store, linkp_word_at(w, 6), 1);
            u[i].first_stage = linkp_word_at(w, 7);
            u[i].padded = linkp_byte_of(src, linkp_word_at(w, 8));
            u[i].register_mapped = linkp_byte_of(src, linkp_word_at(w, 9));
            // LINK_SLOT_COUNT itself is accepted; only larger values fail.
            if (u[i].first_stage > LINK_SLOT_COUNT)
                src->ok = 0;
        }
        // The count variable is used again for each table, so every record count must be set
        // before the next call overwrites it.
        r->uniform_block_records[s] = linkp_get_block_records(heap, src, store, &count);
        r->uniform_block_record_counts[s] = r->uniform_block_records[s] ? count : 0;
        r->storage_block_records[s] = linkp_get_block_records(heap, src, store, &count);
        r->storage_block_record_counts[s] = r->storage_block_records[s] ? count : 0;
        r->sampler_records[s] = linkp_get_sampler_records(heap, src, &count);
        r->sampler_record_counts[s] = r->sampler_records[s] ? count : 0;
        r->image_records[s] = linkp_get_sampler_records(heap, src, &count);
        r->image_record_counts[s] = r->image_records[s] ? count : 0;
    }
    // Runs over the same table numbers as the writer: inputs, outputs, producers, consumers.
    for (uint32_t t = LINKP_TABLE_INPUT_VALUES; src->ok && t < LINKP_TABLE_COUNT; ++t) {
        link_stage_values *v = linkp_values_of(r, t);
        const uint32_t count = linkp_get_count(src, 1);
        v->values = static_cast<uint32_t *>(linkp_take(heap, src, count, sizeof(uint32_t)));
        v->count = v->values ? count : 0;
        const uint8_t *words = v->values ? linkp_get_words(src, count) : nullptr;
        if (words)
            memcpy(v->values, words, (size_t)count * 4u);
    }
}

/* An entry's record of stage `stage` at (table, index): the map's table
 * for the stage, within its count. */
static const void *linkp_resolve_record(const link_location_record *r, const linkp_map_kind &kind, uint32_t stage,
                                        uint32_t table, uint32_t index)
{
    // For a stage-table map exactly one table is right: with stage 1 and the sampler offset 3,
    // only table 1 * 5 + 3 = 8. For a varying map any value array will do, as the writer also
    // searches all of them.
    const int allowed = kind.stage_table == LINKP_STAGE_TABLES
                            ? table >= LINKP_TABLE_INPUT_VALUES && table < LINKP_TABLE_COUNT
                            : table == stage * LINKP_STAGE_TABLES + kind.stage_table;
    if (!allowed)
        return nullptr;
    const linkp_table_span span = linkp_span_of(r, table);
    // The index is checked against the count actually read, so the pointer always lies on a whole
    // record.
    return span.first && index < span.count ? span.first + (uint64_t)index * span.size : nullptr;
}

// Needs the stage records and value arrays complete and in their final memory, since the entries
// keep pointers into them. Those arrays must not be reallocated afterwards; moving the record
// structure itself is fine.
static void linkp_read_maps(cmem_heap *heap, linkp_source *src, link_location_record *r)
{
    for (uint32_t m = 0; src->ok && m < LINKP_MAP_COUNT; ++m) {
        link_location_map *map = linkp_map_of(r, m);
        const uint32_t count = linkp_get_count(src, LINKP_ENTRY_WORDS);
        // A second bound beside the words left, on how many locations one map may hold.
        if (count > LINK_LOCATION_TOTAL_MAX)
            src->ok = 0;
        map->entries = static_cast<link_location_entry *>(linkp_take(heap, src, count, sizeof(link_location_entry)));
        map->count = map->entries ? count : 0;
        for (uint32_t i = 0; src->ok && map->entries && i < count; ++i) {
            link_location_entry &e = map->entries[i];
            const uint8_t *head = linkp_get_words(src, LINKP_ENTRY_WORDS);
            if (!head)
                break;
            e.location = (int32_t)linkp_word_at(head, 0);
            const uint32_t mask = linkp_word_at(head, 1);
            e.entry_kind = linkp_word_at(head, 2);
            e.tight = (int32_t)linkp_word_at(head, 3);
            // The mask is checked before it is narrowed to a byte below, so that stray high bits
            // are refused, not dropped. It also keeps the stage index within stage_records.
            if (mask >> LINK_SLOT_COUNT || e.entry_kind != linkp_map_kinds[m].entry_kind) {
                src->ok = 0;
                break;
            }
            e.stage_mask = (uint8_t)mask;
            // Not stored but derived from the mask again.
            e.stage_list = link_stage_sequence(mask);
            /* A stage is in the mask exactly when it has a record: the
             * accessors read the record of the mask's first stage. */
            for (uint32_t bits = mask; bits && src->ok; bits &= bits - 1u) {
                // Takes the lowest set bit, and the loop clears it: mask 20 (binary 10100) gives
                // stage 2, then stage 4. This is the rising order in which the writer stores the
                // records.
                const uint32_t s = (uint32_t)__builtin_ctz(bits);
                const uint8_t *at = linkp_get_words(src, 2);
                if (!at || !(e.stage_records[s] = linkp_resolve_record(r, linkp_map_kinds[m], s, linkp_word_at(at, 0),
                                                                        linkp_word_at(at, 1))))
                    src->ok = 0;
            }
        }
    }
}

/* Words of `count` bytes padded to words: the bytes, terminated. */
static char *linkp_get_name(cmem_heap *heap, linkp_source *src, uint32_t length)
{
    const uint32_t words = (length + 3u) / 4u;
    // The length is tested first of the two sizes: one close to the 32-bit limit would wrap in the
    // rounding above to a small word count, but is refused here as too long.
    if (!src->ok || length > LINK_NAME_COMPARE_MAX || words > src->left) {
        src->ok = 0;
        return nullptr;
    }
    // One byte more than the stored words, for the terminator when the length is a multiple of 4.
    // The size is thus never 0, so even an empty name gets memory and null can only mean failure.
    char *name = static_cast<char *>(linkp_take(heap, src, (uint64_t)words * 4u + 1u, 1));
    if (!name)
        return nullptr;
    memcpy(name, src->cursor, (size_t)words * 4u);
    src->cursor += (size_t)words * 4u;
    src->left -= words;
    // For length 5 this overwrites the first padding byte; for length 8 it lands in the extra
    // ninth byte.
    name[length] = '\0';
    /* A name ends at its length: a NUL inside would make another name. */
    if (strlen(name) != length)
        src->ok = 0;
    // Returned even when the length test failed, so that the caller stores it and it can be freed
    // with the others.
    return name;
}

static void linkp_read_xfb(cmem_heap *heap, linkp_source *src, const link_symbol_store *store, link_xfb_varyings *x)
{
    // Each name takes at least four words: two locations, node and length. The bytes of the name
    // come on top and are checked in linkp_get_name.
    const uint32_t count = linkp_get_count(src, 4);
    x->buffer_mode = linkp_get(src);
    x->stage = linkp_get(src);
    // The stage only matters when something is captured, so it is not checked for an empty list.
    if (count && x->stage >= LINK_SLOT_COUNT)
        src->ok = 0;
    if (!src->ok || count == 0)
        return;
    x->names = static_cast<char **>(linkp_take(heap, src, count, sizeof(char *)));
    x->first_locations = static_cast<int32_t *>(linkp_take(heap, src, count, sizeof(int32_t)));
    x->last_locations = static_cast<int32_t *>(linkp_take(heap, src, count, sizeof(int32_t)));
    x->symbols = static_cast<const link_symbol **>(linkp_take(heap, src, count, sizeof(link_symbol *)));
    if (!src->ok)
        return;
    // Set only when all four arrays exist, so nobody walks an array that is missing. Names not
    // read yet are null from the zeroed allocation.
    x->count = count;
    for (uint32_t i = 0; src->ok && i < count; ++i) {
        x->first_locations[i] = (int32_t)linkp_get(src);
        x->last_locations[i] = (int32_t)linkp_get(src);
        // A captured varying may have no node, so null is accepted.
        x->symbols[i] = linkp_get_symbol(src, store, 0);
        x->names[i] = linkp_get_name(heap, src, linkp_get(src));
    }
}

static void linkp_read_storage(cmem_heap *heap, linkp_source *src, link_storage_table *table)
{
    // Records the heap that the table's arrays are allocated from.
    table->heap = heap;
    const uint32_t count = linkp_get_count(src, 3);
    table->entries = static_cast<link_storage_entry *>(linkp_take(heap, src, count, sizeof(link_storage_entry)));
    table->count = table->entries ? count : 0;
    const uint8_t *w = table->entries ? linkp_get_words(src, (uint64_t)count * 3u) : nullptr;
    // Three words per entry, so 12 bytes a step.
    for (uint32_t i = 0; w && i < count; ++i, w += 12) {
        table->entries[i].kind = linkp_word_at(w, 0);
        table->entries[i].stride = linkp_word_at(w, 1);
        table->entries[i].per_view = linkp_byte_of(src, linkp_word_at(w, 2));
    }
    const uint32_t has_extra = linkp_get(src);
    if (has_extra > 1)
        src->ok = 0;
    if (!src->ok || !has_extra)
        return;
    table->extra = static_cast<link_extra_offsets *>(linkp_take(heap, src, 1, sizeof(link_extra_offsets)));
    if (!table->extra)
        return;
    link_extra_offsets *e = table->extra;
    // Read in the order written: the two counts, then the two sizes, then the arrays.
    const uint32_t producers = linkp_get(src), consumers = linkp_get(src);
    e->general_size = linkp_get(src);
    e->per_view_size = linkp_get(src);
    // Added in 64 bits so the sum cannot wrap; both arrays together must fit in the words left.
    if (!src->ok || (uint64_t)producers + consumers > src->left) {
        src->ok = 0;
        return;
    }
    e->producer_offsets = static_cast<uint32_t *>(linkp_take(heap, src, producers, sizeof(uint32_t)));
    // Set only with its array, so that a failed allocation leaves a count of 0.
    e->producer_count = e->producer_offsets ? producers : 0;
    const uint8_t *words = e->producer_offsets ? linkp_get_words(src, producers) : nullptr;
    if (words)
        memcpy(e->producer_offsets, words, (size_t)producers * 4u);
    e->consumer_offsets = static_cast<uint32_t *>(linkp_take(heap, src, consumers, sizeof(uint32_t)));
    e->consumer_count = e->consumer_offsets ? consumers : 0;
    words = e->consumer_offsets ? linkp_get_words(src, consumers) : nullptr;
    if (words)
        memcpy(e->consumer_offsets, words, (size_t)consumers * 4u);
}

/* A remap table into `table`; a stage the program lacks must store none.
 * Every word names an entry of its storage table (or is the empty word). */
static void linkp_read_remap(cmem_heap *heap, linkp_source *src, link_remap_table *table, bool present,
                             link_storage_table *const *storage, uint32_t storage_count)
{
    // Four words in stored order: each declarator is complete before the next begins, so the reads
    // cannot be reordered.
    const uint32_t count = linkp_get(src), views = linkp_get(src), which = linkp_get(src), has_words = linkp_get(src);
    if (!src->ok)
        return;
    // In 64-bit remap words, each taking two stored words: count 3 and views 2 give 6 here and
    // need 12 words left.
    const uint64_t words = has_words ? (uint64_t)count * views : 0;
    if (has_words > 1 || count >= LINK_REMAP_LOCATION_LIMIT || (uint64_t)count * views > LINK_REMAP_WORD_LIMIT ||
        words * 2u > src->left || (which != LINK_SYMBOL_INDEX_NONE && which >= storage_count) ||
        (!present && (count || views || has_words || which != LINK_SYMBOL_INDEX_NONE)) || (has_words && !views)) {
        src->ok = 0;
        return;
    }
    table->count = count;
    table->views = views;
    // The number was checked against storage_count above, or is the none value.
    table->storage = which == LINK_SYMBOL_INDEX_NONE ? nullptr : storage[which];
    // Each remap table holds one reference to its storage table. linkp_read_varyings later uses
    // the count to see whether a stored table is used at all.
    if (table->storage)
        ++table->storage->references;
    table->words = static_cast<uint64_t *>(linkp_take(heap, src, words, sizeof(uint64_t)));
    const uint8_t *w = table->words ? linkp_get_words(src, words * 2u) : nullptr;
    // Without a storage table this is 0, so then only empty words pass.
    const uint64_t entries = table->storage ? table->storage->count : 0;
    for (uint64_t i = 0; w && i < words; ++i, w += 8) {
        const uint64_t word = (uint64_t)linkp_word_at(w, 0) | (uint64_t)linkp_word_at(w, 1) << 32;
        table->words[i] = word;
        // Checking each word once here lets later users index the storage entries without looking
        // at the count again.
        if (word != LINK_REMAP_EMPTY_WORD && link_remap_word_index(word) >= entries)
            src->ok = 0;
    }
}

/* What the third part restores, taken whole or not at all. */
struct linkp_varying_parts {
    link_xfb_varyings xfb;
    // Each holds the reader's own reference until the end, whether the read succeeds or fails.
    link_storage_table *storage[2 * LINK_SLOT_COUNT];
    uint32_t storage_count;
    link_remap_table inputs[LINK_SLOT_COUNT];
    link_remap_table varyings[LINK_SLOT_COUNT];
    // Input locations at [0], varying locations at [1].
    uint32_t locations[LINK_SLOT_COUNT][2];
    // The eight closing words in the order linkp_emit_varyings writes them.
    uint32_t tail[8];
};

// Works at any stage of the read, since the structure starts zeroed and storage_count covers only
// the tables already entered.
static void linkp_free_varyings(linkp_varying_parts *v)
{
    link_xfb_record_free(&v->xfb);
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        // Ending a remap table that was never read is normal here: a failure may come before its
        // stage is reached.
        link_remap_table_term(&v->inputs[s]);
        link_remap_table_term(&v->varyings[s]);
    }
    /* The tables' own reference, taken when they were read. */
    for (uint32_t t = 0; t < v->storage_count; ++t)
        link_storage_table_release(v->storage[t]);
    memset(v, 0, sizeof(*v));
}

static void linkp_read_varyings(cmem_heap *heap, linkp_source *src, const link_symbol_store *store,
                                const link_program *program, linkp_varying_parts *v)
{
    linkp_read_xfb(heap, src, store, &v->xfb);
    const uint32_t tables = linkp_get(src);
    // The bound is the size of v->storage, so the loop below cannot run past it.
    if (tables > 2 * LINK_SLOT_COUNT)
        src->ok = 0;
    for (uint32_t t = 0; src->ok && t < tables; ++t) {
        link_storage_table *table =
            static_cast<link_storage_table *>(linkp_take(heap, src, 1, sizeof(link_storage_table)));
        if (!table)
            break;
        // The reader's own reference, which keeps the table alive until the remap tables have
        // taken theirs.
        table->references = 1;
        // Entered before its contents are read, so a failure inside linkp_read_storage still
        // leaves it where linkp_free_varyings finds it.
        v->storage[v->storage_count++] = table;
        linkp_read_storage(heap, src, table);
    }
    for (uint32_t s = 0; src->ok && s < LINK_SLOT_COUNT; ++s) {
        // The program must already have its stages: a record that stores slots for a stage not
        // there is refused.
        const bool present = program->stages[s] != nullptr;
        linkp_read_remap(heap, src, &v->inputs[s], present, v->storage, v->storage_count);
        linkp_read_remap(heap, src, &v->varyings[s], present, v->storage, v->storage_count);
        v->locations[s][0] = linkp_get(src);
        v->locations[s][1] = linkp_get(src);
        // The location counts are stored apart from the remap tables but must agree with them.
        if (v->locations[s][0] != v->inputs[s].count || v->locations[s][1] != v->varyings[s].count)
            src->ok = 0;
    }
    for (uint32_t &w : v->tail)
        w = linkp_get(src);
    /* Every table stored is one a stage uses. */
    for (uint32_t t = 0; src->ok && t < v->storage_count; ++t)
        if (v->storage[t]->references < 2)
            src->ok = 0;
}

// Frees the arrays, not the symbols they point to, which belong to the node store.
static void linkp_free_taken(linkp_taken *taken)
{
    for (link_program_list &list : taken->lists)
        cmem_heap_free(list.symbols);
    for (link_program_pair &pair : taken->pairs)
        cmem_heap_free(pair.symbols);
    link_location_record_free(&taken->record);
    memset(taken, 0, sizeof(*taken));
}

// Reads everything into local structures first and touches the program and the reader's cursor
// only after the last check. On a 0 return both are as they were. The stages and the summary must
// exist beforehand, and the store must hold the nodes the record names.
int link_program_record_read(cmem_heap *heap, link_blob_reader *reader, const link_symbol_store *store,
                             link_program *program)
{
    // Whole words only: the division drops a remainder of up to three bytes.
    linkp_source src = { reader->cursor, link_blob_reader_remaining(reader) / 4u, 1 };
    linkp_taken taken;
    memset(&taken, 0, sizeof(taken));
    for (uint32_t l = 0; src.ok && l < 8; ++l) {
        const uint32_t count = linkp_get_count(&src, 1);
        taken.lists[l].symbols = linkp_get_symbols(heap, &src, store, count, &taken.lists[l].active_count);
        taken.lists[l].count = taken.lists[l].symbols ? count : 0;
    }
    const uint32_t pair_count = linkp_get(&src);
    if (pair_count > LINK_PAIR_MAX)
        src.ok = 0;
    // All pairs are read, as all are written; pair_count only separates those that must have valid
    // stages from those that must be empty.
    for (uint32_t p = 0; src.ok && p < LINK_PAIR_MAX; ++p) {
        link_program_pair &pair = taken.pairs[p];
        const uint32_t count = linkp_get_count(&src, 1);
        pair.producer = linkp_get(&src);
        pair.consumer = linkp_get(&src);
        /* Pairs past the count are empty, as the link leaves them. */
        if (p < pair_count ? pair.producer >= LINK_SLOT_COUNT || pair.consumer >= LINK_SLOT_COUNT
                           : count || pair.producer || pair.consumer)
            src.ok = 0;
        pair.symbols = linkp_get_symbols(heap, &src, store, count, &pair.active_count);
        pair.count = pair.symbols ? count : 0;
    }
    linkp_read_records(heap, &src, store, &taken.record);
    linkp_read_maps(heap, &src, &taken.record);
    linkp_varying_parts varyings;
    // Zeroed even if its read is then skipped, because the failure path below frees it in either
    // case.
    memset(&varyings, 0, sizeof(varyings));
    if (src.ok)
        linkp_read_varyings(heap, &src, store, program, &varyings);
    if (!src.ok) {
        linkp_free_varyings(&varyings);
        linkp_free_taken(&taken);
        return 0;
    }
    // From here on nothing can fail, so old contents are freed and replaced one by one without a
    // way back.
    for (uint32_t l = 0; l < 8; ++l) {
        link_program_list *list = linkp_lists_of(program, l);
        cmem_heap_free(list->symbols);
        *list = taken.lists[l];
    }
    for (uint32_t p = 0; p < LINK_PAIR_MAX; ++p) {
        cmem_heap_free(program->varyings[p].symbols);
        // Plain structure copies move the arrays to the program. The local copies must not be
        // freed after this.
        program->varyings[p] = taken.pairs[p];
    }
    program->pair_count = pair_count;
    link_location_record_free(&program->locations);
    // The map entries point into the record arrays, not into the record structure, so they stay
    // valid after this copy.
    program->locations = taken.record;
    link_xfb_record_free(&program->summary->xfb);
    program->summary->xfb = varyings.xfb;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        link_stage *stage = program->stages[s];
        // Nothing is lost by skipping: linkp_read_remap has made sure that a missing stage stores
        // neither words nor a storage table.
        if (!stage)
            continue;
        // The stage's old tables are ended before the new ones are copied over them, as the copy
        // would lose their pointers.
        link_remap_table_term(&stage->input_slots);
        link_remap_table_term(&stage->varying_slots);
        stage->input_slots = varyings.inputs[s];
        stage->varying_slots = varyings.varyings[s];
        stage->input_locations = varyings.locations[s][0];
        stage->varying_locations = varyings.locations[s][1];
    }
    // Gives up the reader's own references. Each table had at least two, so the stages' remap
    // tables still hold it: a table shared by two goes from 3 to 2.
    for (uint32_t t = 0; t < varyings.storage_count; ++t)
        link_storage_table_release(varyings.storage[t]);
    program->fragment_varying_layout = { (int32_t)varyings.tail[0], (int32_t)varyings.tail[1],
                                         (int32_t)varyings.tail[2] };
    program->attribute_mask = varyings.tail[3];
    program->forwarded_attribute_mask = varyings.tail[4];
    program->forwarded_highp_attribute_mask = varyings.tail[5];
    program->highp_forwarding_mask = varyings.tail[6];
    program->forwarding_link_count = varyings.tail[7];
    // Moved last, to the first word after this record, where link_program_record_read_addresses
    // goes on.
    reader->cursor = src.cursor;
    return 1;
}

// Builds one block on the context's heap: the symbols, the program record, then the uniforms'
// addresses. The caller owns it. On any failure the result is null and the size 0, so the program
// simply has no record.
void *link_program_record_make(cctx_context *ctx, const link_program *program,
                               const void *const containers[LINK_SLOT_COUNT], const uint64_t sizes[LINK_SLOT_COUNT],
                               size_t *size)
{
    *size = 0;
    /* The uniforms' addresses relocations name, read from the containers
     * the program was linked from: a hit reads them without that table. */
    cmem_linear_chunk *chunk = cmem_linear_chunk_begin(&ctx->cpom.linear);
    if (!chunk)
        return nullptr;
    linkp_scratch scratch;
    linkp_scratch_open(ctx, &scratch);
    // A log of its own, cleared right after the read, so messages from reading the containers
    // again do not end up in the program's log.
    link_log log;
    link_log_init(&log, ctx);
    cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT];
    // The result 0 means the containers were read; the roots are used only in that case.
    const int read = link_stage_containers_read_code(ctx, program->stage_mask, containers, sizes, roots, &log, 1);
    link_log_clear(&log);
    // Per stage one count word and one word per uniform. A stage without uniforms still stores its
    // count of 0, so stages with 3 and 5 uniforms add LINK_SLOT_COUNT + 8 words in all.
    uint64_t address_words = 0;
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        const cmpbe_chunk_CMMN *common = read == 0 && roots[s] ? link_root_common(roots[s], s) : nullptr;
        address_words += 1u + (common && common->suni.symb ? common->suni.count : 0u);
    }
    link_symbol_writer symbols;
    link_symbol_writer_init(&symbols, &ctx->cpom.heap);
    void *bytes = nullptr;
    // The symbols are added before any size is asked for, because the size functions depend on the
    // finished set of indices.
    if (read == 0 && link_program_record_add_symbols(&symbols, program)) {
        // 0 means the program cannot be stored; no writer is created then.
        const uint64_t rest = link_program_record_size(&symbols, program);
        const uint64_t total = link_symbol_writer_size(&symbols) + rest + address_words * 4u;
        link_blob_writer *writer =
            rest && total <= INT32_MAX ? link_blob_writer_create(&ctx->cpom.heap, (size_t)total) : nullptr;
        // The order matters twice: the indices must be final before they are written, and a reader
        // must have the nodes before the lists that name them.
        int ok = writer && link_symbol_writer_write(&symbols, writer) && link_program_record_write(&symbols, program, writer);
        for (uint32_t s = 0; ok && s < LINK_SLOT_COUNT; ++s) {
            const cmpbe_chunk_CMMN *common = roots[s] ? link_root_common(roots[s], s) : nullptr;
            // The same test as in the sizing loop above. If the two differed, the length would no
            // longer equal total and the block would be dropped.
            const uint32_t count = common && common->suni.symb ? common->suni.count : 0u;
            ok = link_blob_write(writer, &count, 4) == 4;
            for (uint32_t i = 0; ok && i < count; ++i)
                ok = link_blob_write(writer, &common->suni.symb[i].address, 4) == 4;
        }
        size_t length = 0;
        // Only a block of exactly the computed size is handed out.
        if (ok && link_blob_writer_data(writer, &length) && length == total) {
            // Copied to memory of its own because the writer, with its buffer, is destroyed below.
            bytes = linkp_heap_alloc(&ctx->cpom.heap, length);
            if (bytes) {
                memcpy(bytes, link_blob_writer_data(writer, &length), length);
                *size = length;
            }
        }
        link_blob_writer_destroy(writer);
    }
    // Reached on success and failure alike. The scratch is closed before the chunk that was begun
    // ahead of it is released.
    link_symbol_writer_term(&symbols);
    linkp_scratch_close(&scratch);
    cmem_linear_chunk_release(chunk);
    return bytes;
}

// Takes the address part that link_program_record_make puts last, so the reader's cursor must
// stand behind the program record. Stages are handled in order; a failure leaves the earlier ones
// already set.
int link_program_record_read_addresses(cctx_context *ctx, link_blob_reader *reader, link_state *state)
{
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
        uint32_t count = 0;
        // The remaining bytes are divided rather than the count multiplied, so a large count
        // cannot wrap. The fixed upper bound also limits the allocation below.
        if (link_blob_read(reader, &count, 4) != 4 || count > link_blob_reader_remaining(reader) / 4u ||
            count > 0x10000u)
            return 0;
        // The cast is needed because the table is filled in here.
        cmpbe_chunk_CMMN *common = const_cast<cmpbe_chunk_CMMN *>(link_stage_common(state, s));
        // Addresses for a stage without a common block have nowhere to go, so the record does not
        // fit this state. A count of 0 is fine and is skipped.
        if (count && !common)
            return 0;
        if (!common)
            continue;
        /* The stage's uniform table was not read: relocations find each
         * uniform's address here, as in the table, and nothing else. The
         * stage block lives in the link's chunk. */
        cmpbe_chunk_SYMB *symbols = nullptr;
        if (count) {
            // From the linear allocator, so nothing here frees it singly.
            symbols = static_cast<cmpbe_chunk_SYMB *>(linkp_linear_alloc(ctx, sizeof(cmpbe_chunk_SYMB) * count));
            if (!symbols)
                return 0;
            // Every field but the address stays zero.
            memset(symbols, 0, sizeof(cmpbe_chunk_SYMB) * count);
            /* Held to the bytes left above. */
            for (uint32_t i = 0; i < count; ++i)
                memcpy(&symbols[i].address, reader->cursor + 4u * i, 4);
            reader->cursor += 4u * count;
        }
        // Count and table are set together; with no uniforms the count is 0 and the pointer null.
        common->suni.count = count;
        common->suni.symb = symbols;
    }
    return 1;
}
