/* Symbol trees written without pointers and read back with every index
 * checked: the part of a program's cache record that holds its nodes.
 *
 * The stored form, 32-bit words in the build's byte order (the build's
 * identifier keys every record):
 *   node count, member-reference count, link count, string bytes;
 *   LINK_SYMBOL_RECORD_WORDS words per node, members before parents;
 *   the member references (node indices), node by node;
 *   the links (node index, value), node by node;
 *   the strings, each with its NUL. */
#include <string.h>

#include "gles/linker/src/zuno_link_record.h"

// Leaf kinds travel as one raw copy of the matrix view, so that view must span exactly the eight
// union words and the other pointer-free kinds must fit inside it. A kind that outgrew 32 bytes
// would lose its tail in the record.
static_assert(sizeof(link_symbol_matrix) == 32, "the union of a node is stored as eight words");
static_assert(sizeof(link_symbol_basic) <= 32 && sizeof(link_symbol_atomic) <= 32,
              "every kind without pointers fits the stored union");

#define LINKP_SYMBOL_HEADER_BYTES 16u
// With the 35 words listed below, a stored node takes 140 bytes.
#define LINKP_SYMBOL_RECORD_BYTES (LINK_SYMBOL_RECORD_WORDS * 4u)
// Marks a key whose node is still on the visit stack. Node capacity stops at 2^30, so no real
// index can equal it.
#define LINKP_IN_PROGRESS 0xfffffffeu

/* Word positions of a stored node. */
enum : uint32_t {
    LINKP_W_LOCATIONS = 0, /* LINK_SLOT_COUNT words */
    // The meaning depends on the kind. Arrays keep element index, length, length copy and stride;
    // structs and blocks keep member count and first member reference, with four more words for
    // blocks; other kinds keep the raw union.
    LINKP_W_UNION = 6,     /* 8 words */
    LINKP_W_ADDRESS = 14,
    // From here on the positions count up from 14 by themselves. Inserting or moving a name shifts
    // every later word, so writer and reader must be rebuilt together and older records no longer
    // match.
    LINKP_W_KIND,
    LINKP_W_SAMPLER_TYPE,
    LINKP_W_SEMANTICS,
    // The next four words must stay adjacent in this order, because the writer reaches them as
    // this position plus 2 * n, and that plus one for the length.
    LINKP_W_TYPE_NAME,
    LINKP_W_TYPE_NAME_LENGTH,
    LINKP_W_NAME,
    LINKP_W_NAME_LENGTH,
    LINKP_W_INVARIANT,
    LINKP_W_EXPLICIT_LOCATION,
    // Count and first position select this node's run in the shared link table, as the first two
    // union words do for members.
    LINKP_W_LINK_COUNT,
    LINKP_W_FIRST_LINK,
    LINKP_W_PRECISION,
    LINKP_W_LOCATION_COUNT,
    LINKP_W_ASSIGNED_LOCATION,
    LINKP_W_BLOCK_INDEX,
    LINKP_W_BYTE_SIZE,
    LINKP_W_STAGES,
    LINKP_W_BINDING,
    LINKP_W_TABLE_INDEX,
    LINKP_W_FLAGS,
    LINKP_W_END
};
static_assert(LINKP_W_END == LINK_SYMBOL_RECORD_WORDS, "the stored node's words");
// Six locations fill words 0 to 5, which is why the union can start at word 6.
static_assert(LINK_SLOT_COUNT == 6, "six stage locations a node");

// Tells which kinds use the member-reference table. An array also has a child, but its index sits
// in the union, so code that counts or writes member references must ask this and not just look at
// the child count.
static int linkp_has_members(uint32_t kind)
{
    return kind == LINK_TYPE_STRUCT || kind == LINK_TYPE_BLOCK;
}

/* The node's members (arrays: its element) and their count. */
static link_symbol *const *linkp_children(const link_symbol *s, uint32_t *count)
{
    if (s->kind == LINK_TYPE_ARRAY) {
        *count = 1;
        // The address of the element field makes an array look like a list of one. The pointer
        // leads into the node itself and is good only as long as the node is.
        return &s->array.element;
    }
    if (s->kind == LINK_TYPE_BLOCK) {
        *count = s->block.member_count;
        return s->block.members;
    }
    if (s->kind == LINK_TYPE_STRUCT) {
        *count = s->structure.member_count;
        return s->structure.members;
    }
    *count = 0;
    // Leaf kinds give a null list with count 0, and callers test for both.
    return nullptr;
}

/* ---- Writer ---- */

void link_symbol_writer_init(link_symbol_writer *writer, cmem_heap *heap)
{
    memset(writer, 0, sizeof(*writer));
    // Nothing is allocated here. The node arrays and the key table appear with the first reserve,
    // and until then null keys mean that no symbol is known.
    writer->heap = heap;
}

// Frees only the writer's own tables; the symbols they point to stay with their owner. The heap
// pointer is cleared as well, so the writer needs another init before it is used again.
void link_symbol_writer_term(link_symbol_writer *writer)
{
    cmem_heap_free(writer->nodes);
    cmem_heap_free(writer->parented);
    cmem_heap_free(writer->keys);
    cmem_heap_free(writer->values);
    memset(writer, 0, sizeof(*writer));
}

static uint32_t linkp_pointer_hash(const void *p)
{
    const uint64_t v = (uint64_t)(uintptr_t)p;
    // The shift drops low bits that are alike in aligned pointers. The upper half of the product
    // is kept because the caller masks off its low bits, and those should depend on many address
    // bits.
    return (uint32_t)((v >> 3) * 0x9e3779b97f4a7c15ull >> 32);
}

/* The slot of `symbol`, or of the free slot it would take. */
static uint32_t linkp_writer_slot(const link_symbol_writer *writer, const link_symbol *symbol)
{
    uint32_t i = linkp_pointer_hash(symbol) & writer->key_mask;
    // Linear probing that wraps at the end: with a mask of 255, slot 255 is followed by 0. It
    // stops only at the key or a free slot, so the table must never fill up. Keys are never
    // removed, so a free slot proves the symbol absent.
    while (writer->keys[i] && writer->keys[i] != (uintptr_t)symbol)
        i = (i + 1) & writer->key_mask;
    return i;
}

/* Room for one more key and one more node: 1, or 0 having failed. */
static int linkp_writer_reserve(link_symbol_writer *writer)
{
    if (writer->node_count >= writer->node_capacity) {
        if (writer->node_capacity >= (1u << 30))
            return 0;
        // Capacity runs 64, 128, 256 and so on, and growth is refused once it has reached 2^30.
        const uint32_t capacity = writer->node_capacity ? writer->node_capacity * 2u : 64u;
        const link_symbol **nodes =
            static_cast<const link_symbol **>(linkp_heap_alloc(writer->heap, sizeof(*nodes) * capacity));
        if (!nodes)
            return 0;
        // Both new arrays must exist before either old one is released, so a failed allocation
        // leaves the writer's arrays as they were.
        uint8_t *parented = static_cast<uint8_t *>(linkp_heap_alloc(writer->heap, capacity));
        if (!parented) {
            cmem_heap_free(nodes);
            return 0;
        }
        if (writer->node_count) {
            memcpy(nodes, writer->nodes, sizeof(*nodes) * writer->node_count);
            memcpy(parented, writer->parented, writer->node_count);
        }
        cmem_heap_free(writer->nodes);
        cmem_heap_free(writer->parented);
        writer->nodes = nodes;
        writer->parented = parented;
        writer->node_capacity = capacity;
    }
    /* Keys: the nodes plus those in progress, at most half the slots. */
    const uint64_t slots = (uint64_t)writer->key_mask + 1u;
    // The full stack depth is charged for the nodes in progress instead of counting them. With the
    // first 256 slots, the table grows once node_count + LINK_SYMBOL_TREE_DEPTH_MAX + 1 exceeds
    // 128.
    if (writer->keys && (uint64_t)writer->node_count + LINK_SYMBOL_TREE_DEPTH_MAX + 1u <= slots / 2u)
        return 1;
    const uint64_t grown = writer->keys ? slots * 2u : 256u;
    // Slot counts stay powers of two, since the mask is the count less one, and the cap keeps that
    // mask within 32 bits.
    if (grown > (1u << 31))
        return 0;
    uintptr_t *keys = static_cast<uintptr_t *>(linkp_heap_alloc(writer->heap, sizeof(uintptr_t) * grown));
    uint32_t *values = static_cast<uint32_t *>(linkp_heap_alloc(writer->heap, sizeof(uint32_t) * grown));
    if (!keys || !values) {
        cmem_heap_free(keys);
        cmem_heap_free(values);
        return 0;
    }
    // Only the keys need clearing: a value is read only after its key was found set.
    memset(keys, 0, sizeof(uintptr_t) * grown);
    uintptr_t *old_keys = writer->keys;
    uint32_t *old_values = writer->values;
    // The new table goes in before the old keys are moved, because linkp_writer_slot probes
    // through writer->keys and writer->key_mask.
    writer->keys = keys;
    writer->values = values;
    writer->key_mask = (uint32_t)(grown - 1u);
    // On the first call there is no old table although slots computes to 1, hence the test of
    // old_keys. Values move unchanged, in-progress marks included.
    for (uint64_t i = 0; old_keys && i < slots; ++i)
        if (old_keys[i]) {
            const uint32_t slot = linkp_writer_slot(writer, reinterpret_cast<const link_symbol *>(old_keys[i]));
            keys[slot] = old_keys[i];
            values[slot] = old_values[i];
        }
    cmem_heap_free(old_keys);
    cmem_heap_free(old_values);
    return 1;
}

// Gives the node number of a finished symbol. A null symbol, an unknown one and one still being
// visited all give LINK_SYMBOL_INDEX_NONE, which lets the write pass store null members and null
// links without a separate case.
uint32_t link_symbol_writer_index(const link_symbol_writer *writer, const link_symbol *symbol)
{
    if (!symbol || !writer->keys)
        return LINK_SYMBOL_INDEX_NONE;
    const uint32_t slot = linkp_writer_slot(writer, symbol);
    if (!writer->keys[slot] || writer->values[slot] == LINKP_IN_PROGRESS)
        return LINK_SYMBOL_INDEX_NONE;
    return writer->values[slot];
}

// Counts the NUL, so "pos" takes 4 bytes and a null name 0. The difference lets a null name be
// told from one without characters.
static uint64_t linkp_name_bytes(const char *name)
{
    return name ? (uint64_t)strlen(name) + 1u : 0u;
}

/* Numbers a finished node and counts what it stores: 0 for a node that
 * cannot be stored. */
static int linkp_writer_finish(link_symbol_writer *writer, const link_symbol *s, uint32_t slot)
{
    // Relies on the kinds from LINK_TYPE_FLOAT to LINK_TYPE_BLOCK being consecutive;
    // linkp_read_node applies the same range.
    if (s->kind < LINK_TYPE_FLOAT || s->kind > LINK_TYPE_BLOCK)
        return 0;
    uint32_t count = 0;
    link_symbol *const *children = linkp_children(s, &count);
    // A count without its array would be followed through a null pointer later, so the node is
    // refused here.
    if ((count && !children) || (s->link_count && !s->links))
        return 0;
    // Null members are counted too, because each still takes a word in the record.
    if (linkp_has_members(s->kind))
        writer->member_count += count;
    writer->link_count += s->link_count;
    writer->string_bytes += linkp_name_bytes(s->name) + linkp_name_bytes(s->type_name);
    // The sums are checked while still 64 bits wide, since the header and the positions in each
    // node hold only 32. Adding 32-bit counts one node at a time cannot wrap them before this
    // test.
    if (writer->member_count > UINT32_MAX || writer->link_count > UINT32_MAX || writer->string_bytes > INT32_MAX)
        return 0;
    writer->values[slot] = writer->node_count;
    writer->nodes[writer->node_count++] = s;
    return 1;
}

/* Post-order over one tree: members numbered before their parent. A node
 * met a second time as a member (shared or its own ancestor) fails. */
static uint32_t linkp_writer_visit(link_symbol_writer *writer, const link_symbol *root)
{
    struct frame {
        const link_symbol *node;
        uint32_t slot;
        uint32_t next;
    } stack[LINK_SYMBOL_TREE_DEPTH_MAX];
    // Comes before the first probe because a writer without keys has nothing to probe, and because
    // growth rehashes and moves slots.
    if (!linkp_writer_reserve(writer))
        return LINK_SYMBOL_INDEX_NONE;
    uint32_t slot = linkp_writer_slot(writer, root);
    // A root that is already numbered is no error: its index is returned and nothing is added.
    if (writer->keys[slot])
        return writer->values[slot] == LINKP_IN_PROGRESS ? LINK_SYMBOL_INDEX_NONE : writer->values[slot];
    writer->keys[slot] = (uintptr_t)root;
    writer->values[slot] = LINKP_IN_PROGRESS;
    uint32_t depth = 0;
    stack[depth++] = { root, slot, 0 };
    while (depth) {
        frame &f = stack[depth - 1];
        uint32_t count = 0;
        link_symbol *const *children = linkp_children(f.node, &count);
        const link_symbol *child = nullptr;
        // Null members are stepped over here; the write pass stores them as
        // LINK_SYMBOL_INDEX_NONE. f.next keeps the place in the list while a child's subtree is
        // handled.
        while (!child && children && f.next < count)
            child = children[f.next++];
        if (!child) {
            if (!linkp_writer_finish(writer, f.node, f.slot))
                return LINK_SYMBOL_INDEX_NONE;
            // The node just numbered is the last one. A depth above 1 means that the frame below
            // holds it as a member; a root is left unparented, so a tree added later may still
            // take it.
            writer->parented[writer->node_count - 1u] = depth > 1;
            --depth;
            continue;
        }
        // Trees deeper than the fixed stack are refused, which also bounds the reader's depth
        // check.
        if (depth == LINK_SYMBOL_TREE_DEPTH_MAX || !linkp_writer_reserve(writer))
            return LINK_SYMBOL_INDEX_NONE;
        slot = linkp_writer_slot(writer, child);
        if (writer->keys[slot]) {
            /* A tree added before (a leaf a record names) takes its parent
             * once; a node in progress is its own ancestor. */
            const uint32_t index = writer->values[slot];
            if (index == LINKP_IN_PROGRESS || writer->parented[index])
                return LINK_SYMBOL_INDEX_NONE;
            writer->parented[index] = 1;
            continue;
        }
        writer->keys[slot] = (uintptr_t)child;
        writer->values[slot] = LINKP_IN_PROGRESS;
        stack[depth++] = { child, slot, 0 };
    }
    // The root finishes last in post-order, so it has the highest number of its tree.
    return writer->node_count - 1u;
}

// Returns 1 with the symbol's index, or with LINK_SYMBOL_INDEX_NONE for a null symbol, and 0 on
// failure. Adding a symbol twice gives the same index.
int link_symbol_writer_add(link_symbol_writer *writer, const link_symbol *symbol, uint32_t *index)
{
    *index = LINK_SYMBOL_INDEX_NONE;
    if (writer->failed)
        return 0;
    if (!symbol)
        return 1;
    const uint32_t known = link_symbol_writer_index(writer, symbol);
    if (known != LINK_SYMBOL_INDEX_NONE) {
        *index = known;
        return 1;
    }
    // Nodes below this number had their links followed by earlier adds, so only newer ones need
    // checking.
    const uint32_t first = writer->node_count;
    const uint32_t root = linkp_writer_visit(writer, symbol);
    /* Forwarding links reach other trees (vertex inputs and varyings link
     * each other): each is added as a tree of its own. */
    int ok = root != LINK_SYMBOL_INDEX_NONE;
    uint32_t checked = first;
    // Each round scans the nodes the previous one appended, until a round adds none. If the first
    // tree makes nodes 0 to 4 and their links bring in 5 to 7, the second round scans just 5 to 7.
    // Cyclic links end here because a known target is not visited again.
    while (ok && checked < writer->node_count) {
        const uint32_t end = writer->node_count;
        for (uint32_t i = checked; ok && i < end; ++i) {
            const link_symbol *s = writer->nodes[i];
            for (uint32_t l = 0; ok && l < s->link_count; ++l)
                if (s->links[l].symbol && link_symbol_writer_index(writer, s->links[l].symbol) == LINK_SYMBOL_INDEX_NONE)
                    ok = linkp_writer_visit(writer, s->links[l].symbol) != LINK_SYMBOL_INDEX_NONE;
        }
        checked = end;
    }
    if (!ok) {
        // A failed visit can leave nodes and marks half entered, so the failure sticks: later adds
        // and the write refuse as well.
        writer->failed = 1;
        return 0;
    }
    *index = root;
    return 1;
}

// Mirrors the sections link_symbol_writer_write puts out. Three nodes, two member references, one
// link and 10 string bytes make 16 + 420 + 8 + 8 + 10 = 462 bytes.
uint64_t link_symbol_writer_size(const link_symbol_writer *writer)
{
    return LINKP_SYMBOL_HEADER_BYTES + (uint64_t)writer->node_count * LINKP_SYMBOL_RECORD_BYTES +
           writer->member_count * 4u + writer->link_count * 8u + writer->string_bytes;
}

static uint32_t linkp_pack_bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The first argument lands in the lowest byte: 1, 2, 0, 0 gives 0x201. linkp_unpack_bytes
    // takes them apart in the same order.
    return (uint32_t)a | (uint32_t)b << 8 | (uint32_t)c << 16 | (uint32_t)d << 24;
}

static int linkp_write_words(link_blob_writer *out, const uint32_t *words, size_t count)
{
    return link_blob_write(out, words, count * 4u) == count * 4u;
}

// Walks the nodes once per section, always in number order. The node pass already stores where
// each node's members, links and names will lie, so the later passes must emit exactly the same
// items in the same order. The symbols must not change between the adds and this call.
int link_symbol_writer_write(const link_symbol_writer *writer, link_blob_writer *out)
{
    if (writer->failed)
        return 0;
    const uint32_t header[4] = { writer->node_count, (uint32_t)writer->member_count, (uint32_t)writer->link_count,
                                 (uint32_t)writer->string_bytes };
    if (!linkp_write_words(out, header, 4))
        return 0;
    // Running positions in the three later tables. A struct of 2 members followed by one of 3 gets
    // first positions 0 and 2.
    uint32_t member = 0, link = 0, string = 0;
    for (uint32_t i = 0; i < writer->node_count; ++i) {
        const link_symbol *s = writer->nodes[i];
        uint32_t w[LINK_SYMBOL_RECORD_WORDS] = {};
        for (uint32_t k = 0; k < LINK_SLOT_COUNT; ++k)
            w[LINKP_W_LOCATIONS + k] = (uint32_t)s->stage_location[k];
        uint32_t *u = &w[LINKP_W_UNION];
        if (s->kind == LINK_TYPE_ARRAY) {
            // The element was numbered before its array, so this index is below i, as the reader
            // demands.
            u[0] = link_symbol_writer_index(writer, s->array.element);
            u[1] = s->array.length;
            u[2] = s->array.length_copy;
            u[3] = s->array.element_stride;
        } else if (linkp_has_members(s->kind)) {
            uint32_t count = 0;
            linkp_children(s, &count);
            u[0] = count;
            u[1] = member;
            member += count;
            if (s->kind == LINK_TYPE_BLOCK) {
                u[2] = s->block.active_variables;
                u[3] = s->block.block_stride;
                u[4] = s->block.has_instance_name;
                u[5] = s->block.layout;
            }
        } else {
            memcpy(u, &s->matrix, sizeof(s->matrix));
        }
        w[LINKP_W_ADDRESS] = s->address;
        w[LINKP_W_KIND] = s->kind;
        w[LINKP_W_SAMPLER_TYPE] = s->sampler_type;
        w[LINKP_W_SEMANTICS] = s->semantics;
        const char *names[2] = { s->type_name, s->name };
        // Offsets count from the start of the string section and lengths leave out the NUL. For
        // type name "vec4" and name "pos" at position 0, the pairs are 0, 4 and 5, 3, and the next
        // node starts at 9.
        for (uint32_t n = 0; n < 2; ++n) {
            const uint64_t bytes = linkp_name_bytes(names[n]);
            w[LINKP_W_TYPE_NAME + 2 * n] = bytes ? string : LINK_SYMBOL_INDEX_NONE;
            w[LINKP_W_TYPE_NAME_LENGTH + 2 * n] = bytes ? (uint32_t)(bytes - 1u) : 0u;
            string += (uint32_t)bytes;
        }
        w[LINKP_W_INVARIANT] = s->is_invariant;
        w[LINKP_W_EXPLICIT_LOCATION] = (uint32_t)s->explicit_location;
        w[LINKP_W_LINK_COUNT] = s->link_count;
        w[LINKP_W_FIRST_LINK] = link;
        link += s->link_count;
        w[LINKP_W_PRECISION] = s->precision;
        w[LINKP_W_LOCATION_COUNT] = s->location_count;
        w[LINKP_W_ASSIGNED_LOCATION] = (uint32_t)s->assigned_location;
        w[LINKP_W_BLOCK_INDEX] = (uint32_t)s->block_index;
        w[LINKP_W_BYTE_SIZE] = s->byte_size;
        w[LINKP_W_STAGES] = linkp_pack_bytes(s->active_stages, s->allocated_stages, s->used_stages, s->declared_stages);
        w[LINKP_W_BINDING] = (uint32_t)s->binding;
        w[LINKP_W_TABLE_INDEX] = s->table_index;
        w[LINKP_W_FLAGS] = linkp_pack_bytes(s->is_user_varying, s->is_view_dependent, s->needs_uniform_buffer_memory,
                                            s->only_in_texelfetch);
        if (!linkp_write_words(out, w, LINK_SYMBOL_RECORD_WORDS))
            return 0;
    }
    for (uint32_t i = 0; i < writer->node_count; ++i) {
        const link_symbol *s = writer->nodes[i];
        uint32_t count = 0;
        link_symbol *const *children = linkp_children(s, &count);
        // Arrays are left out, their element index being in the node already.
        for (uint32_t m = 0; linkp_has_members(s->kind) && m < count; ++m) {
            const uint32_t index = link_symbol_writer_index(writer, children[m]);
            if (!linkp_write_words(out, &index, 1))
                return 0;
        }
    }
    for (uint32_t i = 0; i < writer->node_count; ++i) {
        const link_symbol *s = writer->nodes[i];
        for (uint32_t l = 0; l < s->link_count; ++l) {
            // Unlike a member, a link target may have a higher number than the node that names it.
            const uint32_t pair[2] = { link_symbol_writer_index(writer, s->links[l].symbol), s->links[l].value };
            if (!linkp_write_words(out, pair, 2))
                return 0;
        }
    }
    for (uint32_t i = 0; i < writer->node_count; ++i) {
        const link_symbol *s = writer->nodes[i];
        // Type name before name, the order in which the node pass handed out offsets.
        const char *names[2] = { s->type_name, s->name };
        for (const char *name : names) {
            const size_t bytes = (size_t)linkp_name_bytes(name);
            if (bytes && link_blob_write(out, name, bytes) != bytes)
                return 0;
        }
    }
    return 1;
}

/* ---- Reader ---- */

static uint32_t linkp_word(const uint8_t *p)
{
    uint32_t w;
    // A copy, because the record's bytes need not be aligned for a 32-bit load.
    memcpy(&w, p, 4);
    return w;
}

/* The stored name at `offset` of `length` characters: 1 with *name set
 * (null for none), or 0 when it lies outside the strings or lacks its NUL. */
static int linkp_read_name(char *strings, uint32_t string_bytes, uint32_t offset, uint32_t length, char **name)
{
    *name = nullptr;
    if (offset == LINK_SYMBOL_INDEX_NONE)
        return length == 0;
    // Comparing against string_bytes - offset avoids a sum that could wrap. With 10 string bytes
    // and offset 6, length 3 puts the NUL at 9 and passes, while length 4 is refused.
    if (offset >= string_bytes || length >= string_bytes - offset || strings[offset + length] != '\0')
        return 0;
    *name = strings + offset;
    return 1;
}

/* A member reference of node `parent`: null, or an earlier node not yet
 * the member of another, whose depth raises the parent's. */
static int linkp_read_member(link_symbol *nodes, uint8_t *marks, uint32_t parent, uint32_t index,
                             link_symbol **member)
{
    *member = nullptr;
    if (index == LINK_SYMBOL_INDEX_NONE)
        return 1;
    // Requiring a lower index rules out cycles and self-reference, and the high mark bit, set once
    // a node has a parent, rules out sharing.
    if (index >= parent || (marks[index] & 0x80u))
        return 0;
    marks[index] |= 0x80u;
    // The low seven bits hold the height of the subtree: 0 for a leaf, 1 for a struct of leaves.
    // Nodes are read in ascending order, so a member's height is final by the time its parent
    // asks.
    const uint32_t depth = (marks[index] & 0x7fu) + 1u;
    if (depth >= LINK_SYMBOL_TREE_DEPTH_MAX)
        return 0;
    // Keeps the tallest member's height and leaves the parent's own high bit alone.
    if (depth > (marks[parent] & 0x7fu))
        marks[parent] = (uint8_t)((marks[parent] & 0x80u) | depth);
    *member = &nodes[index];
    return 1;
}

static void linkp_unpack_bytes(uint32_t w, uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *d)
{
    *a = (uint8_t)w;
    *b = (uint8_t)(w >> 8);
    *c = (uint8_t)(w >> 16);
    *d = (uint8_t)(w >> 24);
}

/* One stored node into nodes[i]: 0 for anything out of range. */
static int linkp_read_node(const uint8_t *record, link_symbol *nodes, uint32_t i, uint32_t node_count,
                           link_symbol **members, uint32_t member_count, const uint8_t *member_words,
                           link_symbol_link *links, uint32_t link_count, const uint8_t *link_words, char *strings,
                           uint32_t string_bytes, uint8_t *marks)
{
    uint32_t w[LINK_SYMBOL_RECORD_WORDS];
    memcpy(w, record, sizeof(w));
    link_symbol *s = &nodes[i];
    const uint32_t kind = w[LINKP_W_KIND];
    if (kind < LINK_TYPE_FLOAT || kind > LINK_TYPE_BLOCK)
        return 0;
    s->kind = kind;
    for (uint32_t k = 0; k < LINK_SLOT_COUNT; ++k)
        s->stage_location[k] = (int32_t)w[LINKP_W_LOCATIONS + k];
    const uint32_t *u = &w[LINKP_W_UNION];
    if (kind == LINK_TYPE_ARRAY) {
        // The element passes the same checks as a struct member and marks its node as taken.
        if (!linkp_read_member(nodes, marks, i, u[0], &s->array.element))
            return 0;
        s->array.length = u[1];
        s->array.length_copy = u[2];
        s->array.element_stride = u[3];
    } else if (linkp_has_members(kind)) {
        const uint32_t count = u[0], first = u[1];
        // Written as a subtraction so that first + count cannot wrap past the limit.
        if (first > member_count || count > member_count - first)
            return 0;
        link_symbol **array = count ? members + first : nullptr;
        for (uint32_t m = 0; m < count; ++m)
            if (!linkp_read_member(nodes, marks, i, linkp_word(member_words + 4u * ((uint64_t)first + m)),
                                   &array[m]))
                return 0;
        if (kind == LINK_TYPE_BLOCK) {
            s->block.member_count = count;
            s->block.members = array;
            s->block.active_variables = u[2];
            s->block.block_stride = u[3];
            s->block.has_instance_name = u[4];
            s->block.layout = u[5];
        } else {
            s->structure.member_count = count;
            s->structure.members = array;
        }
    } else {
        // Copies all eight words whatever the leaf kind, matching the raw copy made by the writer.
        memcpy(&s->matrix, u, sizeof(s->matrix));
    }
    s->address = w[LINKP_W_ADDRESS];
    s->sampler_type = w[LINKP_W_SAMPLER_TYPE];
    s->semantics = w[LINKP_W_SEMANTICS];
    if (!linkp_read_name(strings, string_bytes, w[LINKP_W_TYPE_NAME], w[LINKP_W_TYPE_NAME_LENGTH], &s->type_name) ||
        !linkp_read_name(strings, string_bytes, w[LINKP_W_NAME], w[LINKP_W_NAME_LENGTH], &s->name))
        return 0;
    s->is_invariant = w[LINKP_W_INVARIANT];
    s->explicit_location = (int32_t)w[LINKP_W_EXPLICIT_LOCATION];
    const uint32_t count = w[LINKP_W_LINK_COUNT], first = w[LINKP_W_FIRST_LINK];
    if (first > link_count || count > link_count - first)
        return 0;
    s->link_count = count;
    s->links = count ? links + first : nullptr;
    for (uint32_t l = 0; l < count; ++l) {
        const uint8_t *pair = link_words + 8u * ((uint64_t)first + l);
        const uint32_t target = linkp_word(pair);
        // Only the upper bound is checked, as links may point forward, backward or in a circle.
        if (target != LINK_SYMBOL_INDEX_NONE && target >= node_count)
            return 0;
        // The target may not have been read yet, but its address is already final because all
        // nodes share one allocation.
        s->links[l].symbol = target == LINK_SYMBOL_INDEX_NONE ? nullptr : &nodes[target];
        s->links[l].value = linkp_word(pair + 4);
    }
    s->precision = w[LINKP_W_PRECISION];
    s->location_count = w[LINKP_W_LOCATION_COUNT];
    s->assigned_location = (int32_t)w[LINKP_W_ASSIGNED_LOCATION];
    s->block_index = (int32_t)w[LINKP_W_BLOCK_INDEX];
    s->byte_size = w[LINKP_W_BYTE_SIZE];
    linkp_unpack_bytes(w[LINKP_W_STAGES], &s->active_stages, &s->allocated_stages, &s->used_stages,
                       &s->declared_stages);
    s->binding = (int32_t)w[LINKP_W_BINDING];
    s->table_index = w[LINKP_W_TABLE_INDEX];
    linkp_unpack_bytes(w[LINKP_W_FLAGS], &s->is_user_varying, &s->is_view_dependent, &s->needs_uniform_buffer_memory,
                       &s->only_in_texelfetch);
    return 1;
}

// On success the store owns a single block holding nodes, arrays and names, to be released with
// link_symbol_store_free, and the reader has moved past the record. On failure the store is zeroed
// and the cursor has not moved.
int link_symbol_store_read(cmem_heap *heap, link_blob_reader *reader, link_symbol_store *block)
{
    memset(block, 0, sizeof(*block));
    const size_t left = link_blob_reader_remaining(reader);
    if (left < LINKP_SYMBOL_HEADER_BYTES)
        return 0;
    const uint8_t *base = reader->cursor;
    const uint32_t node_count = linkp_word(base), member_count = linkp_word(base + 4),
                   link_count = linkp_word(base + 8), string_bytes = linkp_word(base + 12);
    /* Every count is held to the bytes the record has before anything is
     * sized by it: the block below is a small multiple of the record. */
    const uint64_t stored = LINKP_SYMBOL_HEADER_BYTES + (uint64_t)node_count * LINKP_SYMBOL_RECORD_BYTES +
                            (uint64_t)member_count * 4u + (uint64_t)link_count * 8u + string_bytes;
    // The 64-bit sum cannot wrap with 32-bit counts, and bytes beyond the record are left for
    // whatever is read next.
    if (stored > left || node_count == LINK_SYMBOL_INDEX_NONE)
        return 0;
    if (node_count == 0) {
        /* No node references anything: the other tables must be empty. */
        if (member_count || link_count || string_bytes)
            return 0;
        // An empty record succeeds with null memory and zero nodes.
        reader->cursor += stored;
        return 1;
    }
    /* One block: the nodes, member arrays, links, names, and last the
     * reader's marks (a byte a node), which stay unused once read. */
    const uint64_t bytes = (uint64_t)node_count * sizeof(link_symbol) + (uint64_t)member_count * sizeof(link_symbol *) +
                           (uint64_t)link_count * sizeof(link_symbol_link) + string_bytes + node_count;
    // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the size
    // short.
    if (bytes > SIZE_MAX)
        return 0;
    uint8_t *memory = static_cast<uint8_t *>(linkp_heap_alloc(heap, (size_t)bytes));
    if (!memory)
        return 0;
    // Marks must start at zero, meaning no parent and height 0.
    memset(memory, 0, (size_t)bytes);
    // The parts with pointers come first and the byte arrays last, so each part starts aligned
    // without padding between them.
    link_symbol *nodes = reinterpret_cast<link_symbol *>(memory);
    link_symbol **members = reinterpret_cast<link_symbol **>(nodes + node_count);
    link_symbol_link *links = reinterpret_cast<link_symbol_link *>(members + member_count);
    char *strings = reinterpret_cast<char *>(links + link_count);
    uint8_t *marks = reinterpret_cast<uint8_t *>(strings + string_bytes);
    const uint8_t *records = base + LINKP_SYMBOL_HEADER_BYTES;
    const uint8_t *member_words = records + (uint64_t)node_count * LINKP_SYMBOL_RECORD_BYTES;
    const uint8_t *link_words = member_words + (uint64_t)member_count * 4u;
    // Names are copied into the block before the nodes are read, since linkp_read_name checks and
    // points into this copy and the store must not depend on the reader's buffer.
    if (string_bytes)
        memcpy(strings, link_words + (uint64_t)link_count * 8u, string_bytes);
    int ok = 1;
    // Ascending order is required: the parent and height checks use marks that earlier nodes left
    // behind.
    for (uint32_t i = 0; ok && i < node_count; ++i)
        ok = linkp_read_node(records + (uint64_t)i * LINKP_SYMBOL_RECORD_BYTES, nodes, i, node_count, members,
                             member_count, member_words, links, link_count, link_words, strings, string_bytes, marks);
    if (!ok) {
        // Every pointer set so far leads into this block, so one free undoes a partial read.
        cmem_heap_free(memory);
        return 0;
    }
    reader->cursor += stored;
    block->memory = memory;
    block->size = bytes;
    block->nodes = nodes;
    block->node_count = node_count;
    return 1;
}

// Frees nodes, member arrays, links and names together, so no symbol or name taken from the store
// may be used afterwards.
void link_symbol_store_free(link_symbol_store *block)
{
    cmem_heap_free(block->memory);
    memset(block, 0, sizeof(*block));
}
