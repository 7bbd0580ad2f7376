/* Resource names, indices and locations: how a linked program's symbol
 * trees are enumerated and named for the queries, and the name grammar the
 * lookups accept. Nothing here allocates. */
#include <stdio.h>
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_program.h"

/* ---- Node helpers ---- */

const link_symbol *link_symbol_strip_arrays(const link_symbol *symbol)
{
    // A null symbol, or an array node with no element type, ends the loop with null, so callers
    // test the result before reading it.
    while (symbol && symbol->kind == LINK_TYPE_ARRAY)
        symbol = symbol->array.element;
    return symbol;
}

// Multiplies the lengths of the nested array levels and returns the node beneath them. An array
// [2][3] counts 6, a plain symbol counts 1, and a level of length 0 makes the count 0.
const link_symbol *link_symbol_element_count(const link_symbol *symbol, uint64_t *count)
{
    uint64_t n = 1;
    while (symbol && symbol->kind == LINK_TYPE_ARRAY) {
        n *= symbol->array.length;
        symbol = symbol->array.element;
    }
    if (count)
        *count = n;
    return symbol;
}

const link_symbol *link_symbol_last_array(const link_symbol *symbol)
{
    // A symbol that is not an array comes back as itself, so linkp_walk_symbol can read byte_size
    // from the result without a separate case.
    const link_symbol *last = symbol;
    for (const link_symbol *s = symbol; s && s->kind == LINK_TYPE_ARRAY; s = s->array.element)
        last = s;
    return last;
}

int link_symbol_is_block(const link_symbol *symbol)
{
    const link_symbol *inner = link_symbol_strip_arrays(symbol);
    return inner && inner->kind == LINK_TYPE_BLOCK;
}

int link_symbol_is_atomic_array(const link_symbol *symbol)
{
    const link_symbol *inner = link_symbol_strip_arrays(symbol);
    return symbol && symbol->kind == LINK_TYPE_ARRAY && inner && inner->kind == LINK_TYPE_ATOMIC_COUNTER;
}

static int linkp_starts_with(const char *name, const char *prefix, size_t n)
{
    return name && cutils_cstr_strncmp(name, prefix, n) == 0;
}

/* ---- Entry counts ---- */

static uint8_t linkp_stages(const link_symbol *s, int allocated)
{
    return allocated ? s->allocated_stages : s->active_stages;
}

static uint64_t linkp_entry_count(const link_symbol *symbol, uint32_t kind, int allocated, int outermost);

// Members are counted as LINK_TABLE_MEMBERS whatever table the aggregate is in, so the storage
// block rule for the outermost dimension does not reach into them.
static uint64_t linkp_member_sum(const link_symbol *aggregate, int allocated)
{
    uint32_t count;
    link_symbol **members = link_symbol_members(aggregate, &count);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (members[i])
            sum += linkp_entry_count(members[i], LINK_TABLE_MEMBERS, allocated, 1);
    return sum;
}

// Counts the entries a symbol contributes to a table. Structs multiply their member sum by their
// array size, while the innermost dimension of a basic array folds into one entry. So float
// m[2][3] gives 2 entries, and a struct array s[2] with members a and b[3] gives 2 * (1 + 1) = 4.
static uint64_t linkp_entry_count(const link_symbol *symbol, uint32_t kind, int allocated, int outermost)
{
    uint64_t product = 1, all_but_last = 1;
    const link_symbol *node = symbol;
    int level = 0;
    while (node && node->kind == LINK_TYPE_ARRAY) {
        uint64_t length = node->array.length;
        // An outermost dimension of length 0 counts as one element, since a factor of 0 would make
        // a struct array's entries vanish. For storage blocks the outermost dimension counts as
        // one whatever its length.
        if (level == 0 && outermost && (length == 0 || kind == LINK_TABLE_STORAGE_BLOCKS))
            length = 1;
        // Trails product by one level, so after the loop it lacks the innermost dimension: for
        // [2][3] product is 6 and this is 2.
        all_but_last = product;
        product *= length;
        node = node->array.element;
        ++level;
    }
    // Both the symbol and the node under its arrays need a stage bit. A count of 0 makes
    // linkp_walk_symbol pass over the symbol, so it takes up no index.
    if (!node || !linkp_stages(node, allocated) || !linkp_stages(symbol, allocated))
        return 0;
    if (node->kind == LINK_TYPE_STRUCT)
        return product * linkp_member_sum(node, allocated);
    // The array size of a block is left out: B[4] with two plain members gives 2 entries, not 8.
    if (node->kind == LINK_TYPE_BLOCK)
        return linkp_member_sum(node, allocated);
    return level == 0 ? 1 : all_but_last;
}

uint64_t link_symbols_entry_count(const link_symbol *symbol, uint32_t kind)
{
    return linkp_entry_count(symbol, kind, 0, 1);
}

uint64_t link_symbols_allocated_entry_count(const link_symbol *symbol, uint32_t kind)
{
    return linkp_entry_count(symbol, kind, 1, 1);
}

int link_symbols_is_leaf(const link_symbol *symbol)
{
    // Stricter than testing the innermost node alone: an array level with no active stage on the
    // way down also gives 0.
    const link_symbol *node = symbol;
    while (node && node->kind == LINK_TYPE_ARRAY) {
        if (!node->active_stages)
            return 0;
        node = node->array.element;
    }
    return node && node->active_stages && node->kind != LINK_TYPE_STRUCT && node->kind != LINK_TYPE_BLOCK;
}

/* ---- Lookup by name ---- */

static int linkp_used(const link_symbol *s)
{
    // Allocated stages count too, so a symbol that is no longer active but still has an allocation
    // keeps its place in the location sums.
    return s->active_stages || s->allocated_stages;
}

static int linkp_is_anonymous_block(const link_symbol *s)
{
    const link_symbol *inner = link_symbol_strip_arrays(s);
    return inner && inner->kind == LINK_TYPE_BLOCK && !inner->block.has_instance_name;
}

static int linkp_segment_equals(const link_symbol *s, const char *text, size_t length)
{
    // Equal leading characters are not enough: the terminator test stops "col" from matching
    // "color". The length limit comes first, so overlong segments fail without a compare.
    return s->name && length <= LINK_NAME_COMPARE_MAX && cutils_cstr_strncmp(s->name, text, length) == 0 &&
           s->name[length] == '\0';
}

/* Finds one segment among `nodes`; skipped nodes add their counts. */
static const link_symbol *linkp_find_segment(link_symbol *const *nodes, uint64_t count, const char *text,
                                             size_t length, int exact, int32_t *location, uint32_t *offset)
{
    // On a match, location and offset have grown by the nodes before it. The caller sets their
    // starting values, which lets a nested lookup keep adding to one running sum.
    for (uint64_t i = 0; i < count; ++i) {
        const link_symbol *node = nodes[i];
        if (!node)
            continue;
        // A non-exact lookup sees through a block without an instance name. The block itself is
        // returned, not the member, and the caller searches its members again to get the member's
        // position.
        if (!exact && linkp_is_anonymous_block(node)) {
            const link_symbol *inner = link_symbol_strip_arrays(node);
            uint32_t n;
            link_symbol **members = link_symbol_members(inner, &n);
            // The inner sums are separate so that a failed search inside the block does not
            // disturb the outer ones, which then advance by the block's whole location_count.
            int32_t inner_location = 0;
            uint32_t inner_offset = 0;
            if (linkp_find_segment(members, n, text, length, exact, &inner_location, &inner_offset))
                return node;
        } else if (linkp_segment_equals(node, text, length))
            return node;
        *offset += node->location_count;
        // Offset counts the nodes skipped whether used or not, location only the used ones. With
        // an unused one-location member a before b, finding b adds 1 to offset and 0 to location.
        if (linkp_used(node))
            *location += (int32_t)node->location_count;
    }
    return nullptr;
}

/* Parses "[index]" at *p: the index, or -1 for bad text or a value that
 * does not fit 32 bits. */
static int64_t linkp_parse_index(const char **p)
{
    // Works on a copy of the cursor, so *p moves past the closing bracket only on success.
    const char *c = *p;
    if (*c != '[')
        return -1;
    ++c;
    // Rejects "[]", signs and spaces, and also leading zeros: "[0]" is accepted but "[01]" is not.
    if (*c < '0' || *c > '9' || (*c == '0' && c[1] != ']'))
        return -1;
    uint64_t value = 0;
    while (*c >= '0' && *c <= '9') {
        value = value * 10 + (uint64_t)(*c - '0');
        // Tested after every digit, so value is at most 0xffffffff before the next multiplication
        // and cannot overflow 64 bits.
        if (value > 0xffffffffull)
            return -1;
        ++c;
    }
    if (*c != ']')
        return -1;
    *p = c + 1;
    return (int64_t)value;
}

/* ---- Name index ---- */

static uint32_t linkp_hash(const char *text, size_t length)
{
    // Building and looking up must use the same hash over the same bytes. The cast to uint8_t
    // keeps the result independent of whether char is signed.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i)
        h = (h ^ (uint8_t)text[i]) * 16777619u;
    return h;
}

// Builds an open-addressed table from top-level names to list positions. It returns 0 on success
// or for an empty list, and 2 when the list is too large or memory runs out. In the failing and
// empty cases slots stays null, and linkp_find_first then scans the list instead.
int link_name_index_build(cctx_context *ctx, link_name_index *index, link_symbol *const *symbols, uint64_t count)
{
    // Overwrites the slots pointer without freeing it, so an index already built has to go through
    // link_name_index_free before it is built again.
    memset(index, 0, sizeof(*index));
    index->first_anonymous = UINT32_MAX;
    if (count == 0)
        return 0;
    // At this limit the table has 2^29 slots of four bytes, 2^31 bytes in all, which still fits a
    // 32-bit size_t.
    if (count > (1u << 28))
        return 2;
    // The size is a power of two so that a mask can replace the modulo, and at least twice the
    // count so that empty slots remain to end each probe. Five symbols give 16 slots and a mask of
    // 15.
    uint32_t size = 8;
    while (size < 2 * count)
        size <<= 1;
    index->slots = static_cast<uint32_t *>(linkp_heap_alloc(&ctx->cpom.heap, size * sizeof(uint32_t)));
    if (!index->slots)
        return 2;
    memset(index->slots, 0, size * sizeof(uint32_t));
    index->mask = size - 1;
    for (uint32_t i = 0; i < count; ++i) {
        const link_symbol *s = symbols[i];
        if (!s || !s->name)
            continue;
        // The loop runs upwards, so the first anonymous block found is the lowest.
        // linkp_find_first compares this position with its match.
        if (linkp_is_anonymous_block(s) && index->first_anonymous == UINT32_MAX)
            index->first_anonymous = i;
        // One character past the limit is examined, to tell a name of exactly the limit from a
        // longer one.
        const size_t length = strnlen(s->name, LINK_NAME_COMPARE_MAX + 1);
        if (length > LINK_NAME_COMPARE_MAX)
            continue; /* no segment can name it */
        for (uint32_t h = linkp_hash(s->name, length) & index->mask;; h = (h + 1) & index->mask) {
            const uint32_t slot = index->slots[h];
            if (slot == 0) {
                // Positions are stored plus one because 0 marks an empty slot; readers subtract
                // one again.
                index->slots[h] = i + 1;
                break;
            }
            if (linkp_segment_equals(symbols[slot - 1], s->name, length))
                break; /* the first declaration answers */
        }
    }
    return 0;
}

void link_name_index_free(link_name_index *index)
{
    // Leaves the index in the state of an empty one, with null slots, so lookups that still
    // receive it fall back to the scan.
    cmem_heap_free(index->slots);
    memset(index, 0, sizeof(*index));
    index->first_anonymous = UINT32_MAX;
}

/* The top-level node a first segment names, through the index when it
 * gives the same answer as the scan in list order. */
static const link_symbol *linkp_find_first(const link_name_index *index, link_symbol *const *symbols, uint64_t count,
                                           const char *text, size_t length, int exact)
{
    // These sums are thrown away: a top-level node takes its location from assigned_location, not
    // from the nodes before it.
    int32_t location = 0;
    uint32_t offset = 0;
    if (!index || !index->slots || length > LINK_NAME_COMPARE_MAX)
        return linkp_find_segment(symbols, count, text, length, exact, &location, &offset);
    uint32_t found = UINT32_MAX;
    for (uint32_t h = linkp_hash(text, length) & index->mask;; h = (h + 1) & index->mask) {
        const uint32_t slot = index->slots[h];
        if (slot == 0)
            break;
        if (linkp_segment_equals(symbols[slot - 1], text, length)) {
            found = slot - 1;
            break;
        }
    }
    /* An anonymous block before the match may hold a member of that name. */
    if (!exact && index->first_anonymous != UINT32_MAX && index->first_anonymous < found)
        return linkp_find_segment(symbols, count, text, length, exact, &location, &offset);
    return found == UINT32_MAX ? nullptr : symbols[found];
}

const link_symbol *link_symbols_find(link_symbol *const *symbols, uint64_t count, const char *name, int exact,
                                     int32_t *location, uint32_t *offset, const link_symbol **top)
{
    return link_symbols_find_indexed(nullptr, symbols, count, name, exact, location, offset, top);
}

// Resolves names such as "s[1].b[2]" one segment at a time. If s is assigned location 10, its
// elements take 5 locations and b follows a used one-location member, location becomes 10 + 5 + 1
// + 2 = 18 and offset 5 + 1 + 2 = 8. top is the top-level symbol. After a null return the outputs
// may hold partial sums.
const link_symbol *link_symbols_find_indexed(const link_name_index *index, link_symbol *const *symbols,
                                             uint64_t count, const char *name, int exact, int32_t *location,
                                             uint32_t *offset, const link_symbol **top)
{
    *location = 0;
    *offset = 0;
    *top = nullptr;
    if (!name)
        return nullptr;
    const char *p = name;
    // A segment runs up to the next '.' or '['. An empty first segment, as in "" or "[0]", names
    // nothing.
    size_t length = strcspn(p, ".[");
    if (length == 0)
        return nullptr;
    const link_symbol *node = linkp_find_first(index, symbols, count, p, length, exact);
    if (!node)
        return nullptr;
    *location = node->assigned_location;
    *offset = 0;
    *top = node;
    // The first segment named a member of the block rather than the block, so the member is looked
    // up here and its position added. top keeps pointing at the block.
    if (!exact && linkp_is_anonymous_block(node) && !linkp_segment_equals(node, p, length)) {
        uint32_t n;
        link_symbol **members = link_symbol_members(link_symbol_strip_arrays(node), &n);
        uint32_t member_offset = 0;
        int32_t member_location = 0;
        node = linkp_find_segment(members, n, p, length, exact, &member_location, &member_offset);
        if (!node)
            return nullptr;
        *location += member_location;
        *offset += member_offset;
    }
    p += length;
    for (;;) {
        while (*p == '[') {
            const int64_t index = linkp_parse_index(&p);
            // Each bracket peels one array level, so more brackets than dimensions fail here. A
            // dimension of length 0 accepts no index, not even "[0]".
            if (index < 0 || node->kind != LINK_TYPE_ARRAY || (uint64_t)index >= node->array.length ||
                !node->array.element)
                return nullptr;
            node = node->array.element;
            *location += (int32_t)((uint32_t)index * node->location_count);
            *offset += (uint32_t)index * node->location_count;
        }
        // The name may stop at an array or aggregate; without an index the location is that of its
        // first element.
        if (*p == '\0')
            return node;
        if (*p != '.')
            return nullptr;
        ++p;
        const link_symbol *aggregate = node;
        // A block array may be followed by a member without an index, so "B.a" works for B[3]. A
        // struct array has to be indexed first: "s.a" fails for s[3].
        if (aggregate->kind == LINK_TYPE_ARRAY) {
            aggregate = link_symbol_strip_arrays(aggregate);
            if (!aggregate || aggregate->kind != LINK_TYPE_BLOCK)
                return nullptr;
        }
        if (aggregate->kind != LINK_TYPE_STRUCT && aggregate->kind != LINK_TYPE_BLOCK)
            return nullptr;
        length = strcspn(p, ".[");
        if (length == 0)
            return nullptr;
        uint32_t n;
        link_symbol **members = link_symbol_members(aggregate, &n);
        // The running sums are passed on directly, so the members skipped here add to what the
        // earlier segments gave.
        node = linkp_find_segment(members, n, p, length, exact, location, offset);
        if (!node)
            return nullptr;
        p += length;
    }
}

int32_t link_symbols_map_index(link_symbol *const *symbols, uint64_t count, const char *name)
{
    int32_t location;
    uint32_t offset;
    const link_symbol *top;
    const link_symbol *node = link_symbols_find(symbols, count, name, 0, &location, &offset, &top);
    // The base is tested on the top symbol, not on the final sum: with a base of -1, element 3
    // would come out as 2 and look like a valid location.
    if (!node || !linkp_used(node) || !top || top->assigned_location < 0)
        return -1;
    return location;
}

/* ---- Names of entries ---- */

static uint64_t linkp_decimal_length(uint64_t value)
{
    uint64_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

static uint64_t linkp_name_length(const char *name)
{
    return name ? strnlen(name, LINK_NAME_COMPARE_MAX) : 0;
}

static uint64_t linkp_longest_member(const link_symbol *aggregate)
{
    uint32_t n;
    link_symbol **members = link_symbol_members(aggregate, &n);
    uint64_t longest = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (members[i]) {
            const uint64_t l = linkp_name_length(members[i]->name);
            longest = l > longest ? l : longest;
        }
    return longest;
}

uint64_t link_symbols_max_name_length(link_symbol *const *symbols, uint64_t count)
{
    uint64_t longest = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const link_symbol *s = symbols[i];
        // Symbols without an active stage, and names that begin with "gl_zuno", do not count
        // towards the maximum.
        if (!s || !s->active_stages || linkp_starts_with(s->name, "gl_zuno", 7))
            continue;
        uint64_t length = linkp_name_length(s->name);
        const link_symbol *node = s;
        const link_symbol *inner = link_symbol_strip_arrays(s);
        while (node && node->kind == LINK_TYPE_ARRAY) {
            // Adds two brackets and the digits of the highest index: a dimension of 12 adds 4
            // characters for "[11]", and one of length 0 adds 3 for "[0]". Block arrays add
            // nothing, as their entries are named without an index.
            if (inner && inner->kind != LINK_TYPE_BLOCK)
                length += 2 + linkp_decimal_length(node->array.length ? node->array.length - 1 : 0);
            node = node->array.element;
        }
        // The extra 1 is the '.' before the member. For a block without an instance name the
        // block's own name is dropped, because its members are named bare.
        if (inner && inner->kind == LINK_TYPE_STRUCT)
            length += 1 + linkp_longest_member(inner);
        else if (inner && inner->kind == LINK_TYPE_BLOCK)
            length = inner->block.has_instance_name ? length + 1 + linkp_longest_member(inner)
                                                    : linkp_longest_member(inner);
        longest = length > longest ? length : longest;
    }
    return longest;
}

/* The name being built while the enumeration walks: a path that grows
 * and shrinks with the walk, bounded (longer names are cut). */
struct linkp_name_writer {
    char text[4 * LINK_NAME_COMPARE_MAX];
    size_t length = 0;
    void put(const char *s, size_t n)
    {
        // Stops one short of the buffer's size so that the terminator below fits.
        for (size_t i = 0; i < n && length + 1 < sizeof(text); ++i)
            text[length++] = s[i];
        text[length] = '\0';
    }
    void put(const char *s) { put(s ? s : "", s ? strnlen(s, LINK_NAME_COMPARE_MAX) : 0); }
    void index(uint64_t i)
    {
        // The largest 64-bit value has 20 digits, so with brackets and terminator 23 characters
        // are enough.
        char digits[24];
        const int n = snprintf(digits, sizeof(digits), "[%llu]", (unsigned long long)i);
        put(digits, (size_t)n);
    }
    // Shortens the path, so n must not exceed the current length. text has no initial value, and
    // cut(0) is also how a new writer becomes an empty string.
    void cut(size_t n)
    {
        length = n;
        text[length] = '\0';
    }
};

/* Writes the indices of element `element` of the array levels of `s`
 * (all levels, or all but the innermost). */
static void linkp_put_indices(linkp_name_writer &w, const link_symbol *s, uint64_t element, int all_levels)
{
    // Splits a flat element number into one index per level, outermost first. With all levels of
    // [2][3], element 4 starts from divisor 6 and gives "[1][1]". Without the innermost level,
    // element 1 starts from divisor 2 and gives "[1][0]".
    uint64_t divisor = 1;
    for (const link_symbol *n = s; n && n->kind == LINK_TYPE_ARRAY; n = n->array.element)
        if (all_levels || (n->array.element && n->array.element->kind == LINK_TYPE_ARRAY))
            divisor *= n->array.length ? n->array.length : 1;
    for (const link_symbol *n = s; n && n->kind == LINK_TYPE_ARRAY; n = n->array.element) {
        if (!all_levels && !(n->array.element && n->array.element->kind == LINK_TYPE_ARRAY)) {
            w.put("[0]");
            break;
        }
        divisor /= n->array.length ? n->array.length : 1;
        w.index(divisor ? element / divisor : 0);
        element = divisor ? element % divisor : 0;
    }
}

// State of one search by index: index is the number of entries passed so far, target the entry
// wanted. name holds the path to the current node, and found and offset are filled in when the
// target is reached.
struct linkp_enumerator {
    uint32_t kind;
    uint64_t target;
    uint64_t index = 0;
    linkp_name_writer name;
    uint32_t offset = 0;
    const link_symbol *found = nullptr;
};

static bool linkp_walk_symbol(linkp_enumerator &e, const link_symbol *s, uint32_t base_offset, int outermost);

static bool linkp_walk_members(linkp_enumerator &e, const link_symbol *aggregate, uint32_t base_offset)
{
    uint32_t n;
    link_symbol **members = link_symbol_members(aggregate, &n);
    // The path is cut back to this length after a member that did not hold the target, so sibling
    // names do not run together.
    const size_t mark = e.name.length;
    for (uint32_t i = 0; i < n; ++i) {
        if (!members[i])
            continue;
        if (linkp_walk_symbol(e, members[i], base_offset, 0))
            return true;
        e.name.cut(mark);
    }
    return false;
}

/* Walks symbol `s` (its name appended to the path) until the target. */
static bool linkp_walk_symbol(linkp_enumerator &e, const link_symbol *s, uint32_t base_offset, int outermost)
{
    // Uses the same counting as link_symbols_entry_count, which keeps positions found here in step
    // with the totals reported there.
    const uint64_t count = linkp_entry_count(s, outermost ? e.kind : LINK_TABLE_MEMBERS, 0, 1);
    // Passes a whole symbol without walking into it. Beyond this point the target lies inside the
    // symbol, so local is less than count.
    if (e.index + count <= e.target) {
        e.index += count;
        return false;
    }
    const link_symbol *inner = link_symbol_strip_arrays(s);
    if (!inner)
        return false;
    const uint64_t local = e.target - e.index;
    // Member offsets are taken from the start of the block, so the base restarts at 0. The block's
    // name is a prefix only when it has an instance name.
    if (inner->kind == LINK_TYPE_BLOCK) {
        if (inner->block.has_instance_name) {
            e.name.put(s->name);
            e.name.put(".");
        }
        return linkp_walk_members(e, inner, 0);
    }
    if (inner->kind == LINK_TYPE_STRUCT) {
        // Finds the array element by division instead of walking the earlier ones. With 2 entries
        // per element and local 5, element is 2, index moves on by 4, and the member walk has one
        // more entry to pass.
        const uint64_t per_element = linkp_member_sum(inner, 0);
        const uint64_t element = per_element ? local / per_element : 0;
        e.index += element * per_element;
        e.name.put(s->name);
        linkp_put_indices(e.name, s, element, 1);
        e.name.put(".");
        return linkp_walk_members(e, inner, base_offset + s->address + (uint32_t)element * inner->byte_size);
    }
    e.found = s;
    e.name.put(s->name);
    // The extra "[0]" comes before the symbol's own indices, so a user varying array v[3] is
    // listed as "v[0][0]".
    if (s->is_user_varying)
        e.name.put("[0]");
    if (s->kind == LINK_TYPE_ARRAY)
        linkp_put_indices(e.name, s, local, 0);
    /* A counter has no address: where it lies is its offset in its
     * buffer, which its innermost element holds. */
    const uint32_t start =
        inner->kind == LINK_TYPE_ATOMIC_COUNTER ? inner->atomic.offset : base_offset + s->address;
    // local counts rows of the innermost array, so the step is that array's whole byte_size: entry
    // 1 of m[2][3] lies one three-element row on. For a plain symbol local is 0.
    e.offset = start + (uint32_t)local * link_symbol_last_array(s)->byte_size;
    return true;
}

// Writes the name of entry index and returns its symbol. An index past the last entry gives null,
// an empty string and offset 0.
const link_symbol *link_symbols_name_of_index(link_symbol *const *symbols, uint64_t count, uint32_t kind,
                                              uint64_t index, char *buffer, size_t size, uint32_t *offset)
{
    linkp_enumerator e;
    e.kind = kind;
    e.target = index;
    e.name.cut(0);
    if (offset)
        *offset = 0;
    const link_symbol *found = nullptr;
    for (uint64_t i = 0; i < count && !found; ++i)
        if (symbols[i] && linkp_walk_symbol(e, symbols[i], 0, 1))
            found = e.found;
    if (!found)
        e.name.cut(0);
    if (buffer && size) {
        // A name that does not fit is cut but still terminated: "a[0].b" in a buffer of 4 becomes
        // "a[0".
        const size_t n = e.name.length < size ? e.name.length : size - 1;
        memcpy(buffer, e.name.text, n);
        buffer[n] = '\0';
    }
    if (offset && found)
        *offset = e.offset;
    return found;
}

int64_t link_symbols_index_of_name(link_symbol *const *symbols, uint64_t count, uint32_t kind, const char *name)
{
    /* The enumeration's names are compared with the text; an array of
     * basic type also answers to its name without the final "[0]". */
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (symbols[i])
            total += link_symbols_entry_count(symbols[i], kind);
    char entry[LINK_NAME_COMPARE_MAX + 64];
    // Each turn enumerates again from the first symbol, so the cost grows faster than the number
    // of entries. The first entry that matches wins.
    for (uint64_t n = 0; n < total; ++n) {
        uint32_t offset;
        if (!link_symbols_name_of_index(symbols, count, kind, n, entry, sizeof(entry), &offset))
            continue;
        if (cutils_cstr_strncmp(entry, name, sizeof(entry)) == 0)
            return (int64_t)n;
        // An entry "s[1].b[0]" thus also answers to "s[1].b". The length test keeps shorter
        // prefixes from matching.
        const size_t length = strlen(entry);
        if (length > 3 && strcmp(entry + length - 3, "[0]") == 0 && strlen(name) == length - 3 &&
            strncmp(entry, name, length - 3) == 0)
            return (int64_t)n;
    }
    return -1;
}

/* ---- Blocks ---- */

int64_t link_blocks_index_of_name(link_symbol *const *symbols, uint64_t count, const char *name)
{
    // Counts the elements of the blocks before this one, as every element of a block array has its
    // own index.
    uint64_t running = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const link_symbol *s = symbols[i];
        uint64_t elements;
        if (!s || !link_symbol_element_count(s, &elements))
            continue;
        const size_t length = s->name ? strnlen(s->name, LINK_NAME_COMPARE_MAX) : 0;
        // Only a prefix test; what follows the prefix decides. For a block "Foo" and the text
        // "Foobar" the checks below fail and the scan goes on.
        if (s->name && strncmp(s->name, name, length) == 0) {
            const char *p = name + length;
            // The bare name of a block array stands for its first element.
            if (*p == '\0')
                return (int64_t)running;
            uint64_t e = 0;
            bool ok = true;
            for (const link_symbol *n = s; n && n->kind == LINK_TYPE_ARRAY; n = n->array.element) {
                const int64_t index = linkp_parse_index(&p);
                if (index < 0 || (uint64_t)index >= n->array.length) {
                    ok = false;
                    break;
                }
                // Folds the indices with the outermost first: "B[1][2]" of B[2][3] gives 1 * 3 + 2
                // = 5. A missing or out-of-range index ends the attempt.
                e = e * n->array.length + (uint64_t)index;
            }
            // A block that is no array skips the loop with ok still true, so the kind test is
            // needed to refuse any text after its name.
            if (ok && s->kind == LINK_TYPE_ARRAY && *p == '\0')
                return (int64_t)(running + e);
        }
        running += elements;
    }
    return -1;
}

int64_t link_blocks_table_index(link_symbol *const *symbols, uint64_t count, uint32_t block_index)
{
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t elements;
        const link_symbol *s = symbols[i];
        if (!s || s->block_index < 0 || !link_symbol_element_count(s, &elements))
            continue;
        // Each block covers a run of indices starting at its block_index: start 2 with 3 elements
        // covers 2 to 4. The first comparison keeps the subtraction from wrapping. The result is a
        // position in the list, not a block index.
        if (block_index >= (uint32_t)s->block_index && block_index - (uint64_t)s->block_index < elements)
            return (int64_t)i;
    }
    return -1;
}

int64_t link_blocks_name_of_index(link_symbol *const *symbols, uint64_t count, uint32_t block_index, char *buffer,
                                  size_t size)
{
    const int64_t position = link_blocks_table_index(symbols, count, block_index);
    if (position < 0)
        return -1;
    const link_symbol *s = symbols[position];
    linkp_name_writer name;
    name.cut(0);
    name.put(s->name);
    // The distance from the block's first index is the element number: with start 2, index 4 of
    // B[3] is named "B[2]".
    if (s->kind == LINK_TYPE_ARRAY)
        linkp_put_indices(name, s, block_index - (uint64_t)s->block_index, 1);
    // The return value is the number of characters written, without the terminator, so it is 0
    // when no buffer is given. An unknown index returned -1 above and left the buffer alone.
    size_t n = 0;
    if (buffer && size) {
        n = name.length < size ? name.length : size - 1;
        memcpy(buffer, name.text, n);
        buffer[n] = '\0';
    }
    return (int64_t)n;
}
