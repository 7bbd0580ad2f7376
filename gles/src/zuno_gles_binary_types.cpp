/* Type trees and symbol tables of compiled kernels: every symbol's type
 * becomes a tree of nodes with its leaf count and size, and the symbols are
 * sorted into the uniform, sampler, read-only image and writable image
 * tables. One measuring pass runs the same builders without writing, so
 * everything lands in a single block. */
#include <assert.h>
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/src/zuno_gles_binary_priv.h"

namespace {

/* Symbol names are compared up to this many bytes. */
const size_t glesp_name_limit = 1024;
/* Symbols flagged so are not roots of their own. */
const uint32_t glesp_symbol_not_root = 0x10;
/* Leaf counts are 32-bit; how many slots a kernel may bind is decided when
 * the bindings of its used symbols are laid out. */
const uint64_t glesp_max_leaves = 0xFFFFFFFFull;

/* The node block: a cursor that only counts while measuring. */
struct glesp_nodes {
    uint8_t *base; /* null while measuring */
    // Bytes taken so far, counted the same way in both passes; glesp_take keeps it a multiple of
    // 8.
    uint64_t used;
    // Checked only when base is set, so the measuring pass can leave it at 0.
    uint64_t capacity;
};

// Advances the cursor in either pass but returns memory only when building. A size of 0 takes
// nothing and, when building, returns the current cursor position.
void *glesp_take(glesp_nodes &nodes, uint64_t size)
{
    const uint64_t at = nodes.used;
    // Rounds up to 8 so that the next piece starts aligned relative to base: 13 bytes move the
    // cursor by 16, 16 bytes by 16.
    nodes.used += (size + 7) & ~7ull;
    if (!nodes.base)
        return nullptr;
    assert(nodes.used <= nodes.capacity);
    return nodes.base + at;
}

const char *glesp_copy_name(glesp_nodes &nodes, const cmpbe_chunk_STRI &text)
{
    // The size is widened before the 1 is added, so the largest 32-bit text size cannot wrap to 0.
    char *out = static_cast<char *>(glesp_take(nodes, (uint64_t)text.size + 1));
    if (out && text.size)
        memcpy(out, text.data, text.size);
    return out;
}

// The count is in elements, which is why callers divide the table's sizeof by 4.
bool glesp_code_in(uint32_t code, const uint32_t *codes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (codes[i] == code)
            return true;
    return false;
}

// Opaque codes that count as two leaves. All of them are writable image codes too, while the
// writable codes 70 and 73 still count as one.
const uint32_t glesp_two_slot_codes[] = { 63, 64, 65, 66, 67, 68, 71, 74 };
// This list and the writable one share no code, so an image symbol lands in at most one of the two
// image tables.
const uint32_t glesp_read_only_codes[] = { 15, 16, 17, 18, 19, 20, 69, 72 };
const uint32_t glesp_writable_codes[] = { 21, 22, 23, 24, 25, 26, 63, 64, 65, 66, 67, 68, 70, 71, 73, 74 };

// Scalar types 3 and 4 swap their numbers as node kinds (3 gives 4, 4 gives 3), and anything other
// than 1, 3 and 4 falls to kind 2.
uint32_t glesp_plain_kind(uint32_t scalar_type)
{
    switch (scalar_type) {
    case 1:
        return 1;
    case 3:
        return 4;
    case 4:
        return 3;
    default:
        return 2;
    }
}

/* Builds the node of `type` (only counts while measuring): *out the node
 * or null while measuring, *leaves and *size its leaf count and bytes. */
uint32_t glesp_build_node(glesp_nodes &nodes, const cmpbe_chunk_TYPE &type, uint8_t used,
                          gles_binary_type_node **out, uint64_t *leaves, uint64_t *size)
{
    // Stands in for the node while measuring, so the code below can write fields without testing
    // for null. It dies with this call, so *out must never point to it.
    gles_binary_type_node scratch = {};
    gles_binary_type_node *node = static_cast<gles_binary_type_node *>(glesp_take(nodes, sizeof(*node)));
    if (!node)
        node = &scratch;
    node->slot = -1;
    node->used = used;
    *leaves = 1;
    *size = 0;
    uint32_t status = GLES_BINARY_OK;
    // The first non-null pointer decides the kind, so the order of these tests matters;
    // glesp_root_code has to agree with it.
    if (type.tpge) {
        node->kind = glesp_plain_kind(type.tpge->scalar_type);
        node->scalar_size = type.tpge->scalar_size;
        node->vector_size = type.tpge->vector_size;
        node->float_like = type.tpge->scalar_type == 3 || type.tpge->scalar_type == 4;
        *size = type.tpge->stride;
    } else if (type.tppo) {
        node->kind = GLES_BINARY_NODE_POINTER;
        node->address_space = type.tppo->address_space;
        node->scalar_size = type.tppo->scalar_size;
        gles_binary_type_node *pointed = nullptr;
        uint64_t pointed_leaves = 0, pointed_size = 0;
        // The pointed-to type's leaves and size go into its own node only. A pointer stays one
        // leaf even when it points to a struct of ten members.
        status = glesp_build_node(nodes, type.tppo->pointed_type, used, &pointed, &pointed_leaves, &pointed_size);
        node->pointed = pointed;
    } else if (type.tpsa) {
        node->kind = GLES_BINARY_NODE_OPAQUE;
        node->opaque_code = type.tpsa->kind;
        // The flag is masked off for the lookup only; the node keeps the code with the flag still
        // on it.
        const uint32_t code = type.tpsa->kind & ~GLES_BINARY_OPAQUE_FLAG;
        *leaves = glesp_code_in(code, glesp_two_slot_codes, sizeof(glesp_two_slot_codes) / 4) ? 2 : 1;
        *size = 1;
    } else if (type.tpst) {
        const cmpbe_chunk_TPST &record = *type.tpst;
        node->kind = GLES_BINARY_NODE_STRUCT;
        node->member_count = record.nof_members;
        *size = record.stride;
        *leaves = 0;
        // The pointer array is taken before the members, so the block holds the array first, then
        // each member's subtree followed by its name. Both passes must keep this order.
        gles_binary_type_node **members = static_cast<gles_binary_type_node **>(
            glesp_take(nodes, (uint64_t)sizeof(gles_binary_type_node *) * record.nof_members));
        for (uint32_t i = 0; i < record.nof_members && status == GLES_BINARY_OK; ++i) {
            const cmpbe_chunk_TPSE &in = record.tpse[i];
            gles_binary_type_node *member = nullptr;
            uint64_t member_leaves = 0, member_size = 0;
            // The used mark of the symbol is handed down unchanged, so every node of a tree
            // carries the same one.
            status = glesp_build_node(nodes, in.type, used, &member, &member_leaves, &member_size);
            const char *name = glesp_copy_name(nodes, in.name);
            *leaves += member_leaves;
            // Checked after each addition: the running sum and the member's count each fit 32
            // bits, so the 64-bit sum cannot wrap before it is seen to be too large.
            if (*leaves > glesp_max_leaves)
                status = GLES_BINARY_NO_KERNEL;
            // Null while measuring, when the members array is null as well, so this one test
            // guards both.
            if (member) {
                member->offset = in.offset;
                member->name = name;
                members[i] = member;
            }
        }
        node->members = members;
    } else if (type.tpar) {
        node->kind = GLES_BINARY_NODE_ARRAY;
        gles_binary_type_node *element = nullptr;
        uint64_t element_leaves = 0, element_size = 0;
        // The element is built once, whatever the array's length, and its counts are multiplied
        // below: an element of 3 leaves in an array of 4 gives 12 leaves.
        status = glesp_build_node(nodes, type.tpar->element_type, used, &element, &element_leaves, &element_size);
        node->element = element;
        node->array_size = type.tpar->array_size;
        // Loses nothing on success, because the element's own call has already refused sizes above
        // 32 bits.
        node->element_size = (uint32_t)element_size;
        *leaves = element_leaves * type.tpar->array_size;
        *size = element_size * type.tpar->array_size;
    } else if (type.tppr || type.tppw || type.tpqu) {
        node->kind = type.tppr ? GLES_BINARY_NODE_SIZED_9 : type.tppw ? GLES_BINARY_NODE_SIZED_10
                                                                       : GLES_BINARY_NODE_SIZED_11;
        node->scalar_size = type.tppr ? type.tppr->scalar_size : type.tppw ? type.tppw->scalar_size
                                                                            : type.tpqu->scalar_size;
    } else {
        status = GLES_BINARY_NO_KERNEL;
    }
    // Pointers and the sized kinds store their size as a power of two, so a scalar_size of 3 means
    // 8 bytes. The >= test needs the sized kinds to be numbered above all the others.
    if (node->kind == GLES_BINARY_NODE_POINTER || node->kind >= GLES_BINARY_NODE_SIZED_9) {
        // An exponent of 31 still gives a size that fits 32 bits; 32 would not. A failure from the
        // pointed-to type is kept, as status is never set back to OK here.
        if (node->scalar_size >= 32)
            status = GLES_BINARY_NO_KERNEL;
        else
            *size = 1ull << node->scalar_size;
    }
    if (*leaves > glesp_max_leaves || *size > 0xFFFFFFFFull)
        status = GLES_BINARY_NO_KERNEL;
    // The narrowing is exact whenever status is OK; on failure the value means nothing.
    node->leaf_count = (uint32_t)*leaves;
    node->size = (uint32_t)*size;
    *out = node == &scratch ? nullptr : node;
    return status;
}

/* The opaque code a symbol's root node gets, when it is of kind 5. */
bool glesp_root_code(const cmpbe_chunk_TYPE &type, uint32_t *code)
{
    // Tests in the same order as glesp_build_node, and looks at the root type only: an array or
    // struct holding images gives false.
    if (type.tpge || type.tppo || !type.tpsa)
        return false;
    *code = type.tpsa->kind & ~GLES_BINARY_OPAQUE_FLAG;
    return true;
}

/* Which symbols of its list a table takes. */
enum glesp_filter { glesp_every_symbol, glesp_read_only_images, glesp_writable_images };

bool glesp_accepts(glesp_filter filter, const cmpbe_chunk_TYPE &type)
{
    uint32_t code = 0;
    switch (filter) {
    case glesp_every_symbol:
        return true;
    case glesp_read_only_images:
        return glesp_root_code(type, &code) && gles_binary_read_only_image(code);
    case glesp_writable_images:
        return glesp_root_code(type, &code) && gles_binary_writable_image(code);
    }
    return false;
}

/* A symbol's root node with its name, address, root flag and, for a
 * struct with an initialiser, the initialiser record. */
uint32_t glesp_build_root(glesp_nodes &nodes, const cmpbe_chunk_SYMB &symbol, gles_binary_type_node **out)
{
    // A symbol counts as used when it has relocations or an assigned address; either is enough.
    const uint8_t used = symbol.nof_rloc != 0 || symbol.address != GLES_BINARY_NO_ADDRESS;
    uint64_t leaves = 0, size = 0;
    uint32_t status = glesp_build_node(nodes, symbol.type, used, out, &leaves, &size);
    const char *name = glesp_copy_name(nodes, symbol.name);
    gles_binary_initialiser *init = nullptr;
    if (symbol.type.tpst && symbol.sini) {
        init = static_cast<gles_binary_initialiser *>(glesp_take(nodes, sizeof(*init)));
        // Values and relocations are taken outside the null test below so that the measuring pass
        // counts them too.
        uint32_t *values = static_cast<uint32_t *>(glesp_take(nodes, (uint64_t)4 * symbol.sini->count));
        gles_binary_init_relocation *relocations = static_cast<gles_binary_init_relocation *>(
            glesp_take(nodes, (uint64_t)sizeof(gles_binary_init_relocation) * symbol.nof_relo));
        if (init) {
            init->value_count = symbol.sini->count;
            init->values = values;
            if (symbol.sini->count)
                memcpy(values, symbol.sini->values, (size_t)4 * symbol.sini->count);
            init->relocation_count = symbol.nof_relo;
            init->relocations = relocations;
            for (uint32_t i = 0; i < symbol.nof_relo; ++i)
                relocations[i] = { symbol.relo[i].offset, symbol.relo[i].section_idx, {} };
        }
    }
    // Null while measuring, when there is no node to name.
    if (*out) {
        (*out)->offset = symbol.address;
        (*out)->root = (symbol.flags & glesp_symbol_not_root) ? 0 : 1;
        (*out)->name = name;
        (*out)->initialiser = init;
    }
    return status;
}

/* One table: its symbol list and filter. */
struct glesp_table_source {
    const cmpbe_chunk_SSYM *symbols;
    glesp_filter filter;
    uint32_t table;
};

// Runs once to measure and once to build. It may branch on the block being there only for writes,
// never for what it takes, or the two passes would disagree on the size.
uint32_t glesp_build_all(glesp_nodes &nodes, const glesp_table_source (&sources)[GLES_BINARY_TABLE_COUNT],
                         gles_binary_shader *shader)
{
    for (const glesp_table_source &source : sources) {
        uint32_t accepted = 0;
        // Counted ahead because the table's pointer array is taken in one piece before the roots.
        for (uint32_t i = 0; i < source.symbols->count; ++i)
            if (glesp_accepts(source.filter, source.symbols->symb[i].type))
                ++accepted;
        const gles_binary_type_node **table = static_cast<const gles_binary_type_node **>(
            accepted ? glesp_take(nodes, (uint64_t)sizeof(gles_binary_type_node *) * accepted) : nullptr);
        uint32_t n = 0;
        for (uint32_t i = 0; i < source.symbols->count; ++i) {
            const cmpbe_chunk_SYMB &symbol = source.symbols->symb[i];
            gles_binary_type_node *root = nullptr;
            // Every symbol of the list is built, even one the filter refuses, so a type that
            // cannot be built fails the whole call.
            const uint32_t status = glesp_build_root(nodes, symbol, &root);
            if (status != GLES_BINARY_OK)
                return status;
            if (glesp_accepts(source.filter, symbol.type) && table)
                table[n++] = root;
        }
        // Skipped while measuring and for a table without accepted symbols; the shader's entry
        // then keeps what it held before.
        if (table) {
            shader->tables[source.table].count = accepted;
            shader->tables[source.table].nodes = table;
        }
    }
    return GLES_BINARY_OK;
}

} // namespace

bool gles_binary_read_only_image(uint32_t code)
{
    return glesp_code_in(code, glesp_read_only_codes, sizeof(glesp_read_only_codes) / 4);
}

bool gles_binary_writable_image(uint32_t code)
{
    return glesp_code_in(code, glesp_writable_codes, sizeof(glesp_writable_codes) / 4);
}

// Measures, allocates once, then builds. A type that cannot be built is found in the first pass,
// before anything is allocated or the shader is written.
uint32_t gles_binary_build_tables(const cmpbe_chunk_CMMN &common, void *(*alloc)(void *, size_t), void *user,
                                  gles_binary_shader *shader)
{
    const glesp_table_source sources[GLES_BINARY_TABLE_COUNT] = {
        { &common.ssmp, glesp_every_symbol, GLES_BINARY_TABLE_SAMPLERS },
        { &common.simg, glesp_read_only_images, GLES_BINARY_TABLE_READ_ONLY_IMAGES },
        { &common.suni, glesp_every_symbol, GLES_BINARY_TABLE_UNIFORMS },
        { &common.simg, glesp_writable_images, GLES_BINARY_TABLE_WRITABLE_IMAGES },
    };
    glesp_nodes measure = { nullptr, 0, 0 };
    uint32_t status = glesp_build_all(measure, sources, shader);
    // With no symbols at all this returns OK without calling alloc.
    if (status != GLES_BINARY_OK || measure.used == 0)
        return status;
    // Matters where size_t is 32 bits, as the cast below would otherwise cut the size short.
    if (measure.used > SIZE_MAX)
        return GLES_BINARY_OUT_OF_MEMORY;
    glesp_nodes build = { static_cast<uint8_t *>(alloc(user, (size_t)measure.used)), 0, measure.used };
    if (!build.base)
        return GLES_BINARY_OUT_OF_MEMORY;
    status = glesp_build_all(build, sources, shader);
    assert(build.used == measure.used);
    return status;
}

// Returns the first node with the name, or null. The slot is the leaf total of the used nodes
// ahead of it: after a used node of 3 leaves and an unused one of 2, a used node gets slot 3. The
// slot pointer may be null.
const gles_binary_type_node *gles_binary_find_node(const gles_binary_node_table *table, const char *name,
                                                   int32_t *slot)
{
    uint64_t before = 0;
    for (uint32_t i = 0; i < table->count; ++i) {
        const gles_binary_type_node *node = table->nodes[i];
        if (cutils_cstr_strncmp(node->name, name, glesp_name_limit) == 0) {
            // An unused node is still returned, but with slot -1, as is one whose slot would not
            // fit int32_t.
            if (slot)
                *slot = node->used && before <= (uint64_t)INT32_MAX ? (int32_t)before : -1;
            return node;
        }
        if (node->used)
            before += node->leaf_count;
    }
    if (slot)
        *slot = -1;
    return nullptr;
}
