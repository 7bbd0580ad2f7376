/* Build-time tool: turns the descriptions of the internal shader library
 * (vkp_internal_shaders.def, vkp_internal_shader_interfaces.def and
 * vkp_internal_shader_structs.def) into the 66 constant container trees,
 * checks each with the container writer, and prints them with the container
 * printer as C++ source, each in its own namespace vkp_shader_tree_<name>.
 *
 * Usage: vkp_shader_trees OUTPUT.cpp [--digests DIGESTS.cpp] [NAME.qcf2]...
 *
 * Each NAME.qcf2 is the container the driver's compiler made from the
 * program NAME's source (vulkan/meta/shaders/programs). Its symbol tables
 * must equal the ones the descriptions give, and its work group, shared
 * bytes, preload mask and flags the description's; then its code, data
 * offset, registers, thread storage and uniform slots replace the
 * description's placeholder code and figures. Any difference fails the run
 * and names the first differing line of the two tables. A program without
 * a container keeps the placeholder code, which the simulator models.
 * DIGESTS.cpp gets the simulator's table of the compiled programs' code
 * digests (zuno_sim_program_digests), by which it tells their code apart
 * when it is to run their CPU models instead.
 *
 * The printer names every object after its record's address, so the trees
 * are built in a static arena of this (position-dependent) program: the same
 * descriptions always print the same text. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"
#include "platform/sim/zuno_sim.h"
#include "vulkan/meta/vkp_meta_iface.h"

namespace {

/* ---- The descriptions ---------------------------------------------------- */

struct shader_row {
    uint32_t id;
    const char *name;
    uint32_t stage;
    uint32_t workgroup[3];
    uint32_t shared;
    uint32_t code;
    uint32_t data;
    uint32_t tls;
    uint32_t registers;
    uint32_t uniform_slots;
    uint32_t preload;
    uint32_t flags;
    uint32_t shader_wait;
    uint32_t used_set;
};

const shader_row shader_rows[] = {
#define VKP_SHADER(id, name, stage, wg_x, wg_y, wg_z, shared, code, data, tls, registers,       \
                   uniform_slots, preload, flags, shader_wait, used_set)                          \
    { id, #name, VKP_STAGE_##stage, { wg_x, wg_y, wg_z }, shared, code, data, tls, registers, \
      uniform_slots, preload, flags, shader_wait, used_set },
#include "vulkan/meta/shaders/vkp_internal_shaders.def"
};

struct structure_row {
    const char *name;
    uint32_t size;
};
const structure_row structure_rows[] = {
#define VKP_STRUCT(name, size) { #name, size },
#include "vulkan/meta/shaders/vkp_internal_shader_structs.def"
};

struct field_row {
    const char *structure;
    const char *member;
    uint32_t offset;
    const char *type;
    uint32_t count;
    const char *used_by;
};
const field_row field_rows[] = {
#define VKP_FIELD(structure, member, offset, type, count, used_by) \
    { #structure, #member, offset, #type, count, used_by },
#include "vulkan/meta/shaders/vkp_internal_shader_structs.def"
};

enum item_kind {
    ITEM_INPUT,
    ITEM_OUTPUT,
    ITEM_BUILTIN,
    ITEM_ADDRESS_TABLE,
    ITEM_SIZE_TABLE,
    ITEM_UNIFORM_BLOCK,
    ITEM_UNIFORM,
    ITEM_STORAGE_BLOCK,
    ITEM_BLOCK_MEMBER,
    ITEM_IMAGE,
    ITEM_RLOC,
    ITEM_UBUF,
    ITEM_IDLE,
};

/* One row of the interface description; the meaning of a, b and c depends
 * on the kind. */
struct item {
    item_kind kind;
    const char *entry;
    const char *name;
    uint32_t a, b, c;
    const char *type;
    std::vector<uint32_t> sizes;
};

const std::vector<item> &items()
{
    static const std::vector<item> list = {
#define VKP_INPUT(entry, name, location, type) \
    { ITEM_INPUT, #entry, #name, location, 1, 0, #type, {} },
#define VKP_INPUT_ARRAY(entry, name, location, type, count) \
    { ITEM_INPUT, #entry, #name, location, count, 0, #type, {} },
#define VKP_OUTPUT(entry, name, location, type, count) \
    { ITEM_OUTPUT, #entry, #name, location, count, 0, #type, {} },
#define VKP_BUILTIN(entry, name, semantics, type) \
    { ITEM_BUILTIN, #entry, #name, semantics, 0, 0, #type, {} },
#define VKP_ADDRESS_TABLE(entry, count) \
    { ITEM_ADDRESS_TABLE, #entry, "gl_zuno_SSBOCompute", count, 0, 0, "", {} },
#define VKP_SIZE_TABLE(entry, count) \
    { ITEM_SIZE_TABLE, #entry, "gl_zuno_SSBOMaxSize", count, 0, 0, "", {} },
#define VKP_UNIFORM_BLOCK(entry, name, size) \
    { ITEM_UNIFORM_BLOCK, #entry, #name, size, 0, 0, "", {} },
#define VKP_UNIFORM(entry, member, offset, type, count) \
    { ITEM_UNIFORM, #entry, #member, offset, count, 0, #type, {} },
#define VKP_STORAGE_BLOCK(entry, binding, name, size) \
    { ITEM_STORAGE_BLOCK, #entry, #name, binding, size, 0, "", {} },
#define VKP_BLOCK_MEMBER(entry, binding, member, offset, type, count) \
    { ITEM_BLOCK_MEMBER, #entry, #member, binding, offset, count, #type, {} },
#define VKP_IMAGE(entry, name, binding, kind) \
    { ITEM_IMAGE, #entry, #name, binding, kind, 0, "", {} },
#define VKP_RLOC(entry, symbol, register_offset, uniform_offset, size) \
    { ITEM_RLOC, #entry, #symbol, register_offset, uniform_offset, size, "", {} },
#define VKP_UBUF(entry, ...) { ITEM_UBUF, #entry, "", 0, 0, 0, "", { __VA_ARGS__ } },
#define VKP_IDLE(entry, name) { ITEM_IDLE, #entry, #name, 0, 0, 0, "", {} },
#include "vulkan/meta/shaders/vkp_internal_shader_interfaces.def"
    };
    return list;
}

[[noreturn]] void fail(const std::string &message)
{
    fprintf(stderr, "vkp_shader_trees: %s\n", message.c_str());
    exit(1);
}

/* ---- Tree memory --------------------------------------------------------- */

alignas(64) uint8_t arena[2u << 20];
size_t arena_used;

template <class T> T *make(size_t count = 1)
{
    const size_t bytes = sizeof(T) * count;
    arena_used = (arena_used + 15) & ~size_t(15);
    if (bytes > sizeof(arena) - arena_used)
        fail("the arena is too small");
    T *p = reinterpret_cast<T *>(arena + arena_used);
    arena_used += bytes;
    memset(static_cast<void *>(p), 0, bytes);
    return p;
}

cmpbe_chunk_STRI stri(const char *text)
{
    const size_t length = strlen(text);
    char *copy = make<char>(length + 1);
    memcpy(copy, text, length);
    return cmpbe_chunk_STRI{ static_cast<u32>(length), reinterpret_cast<u8 *>(copy) };
}

/* ---- Types --------------------------------------------------------------- */

struct basic_type {
    const char *name;
    uint32_t scalar_type;  /* 1 float, 2 int, 3 uint */
    uint8_t vector_size;
};
const basic_type basic_types[] = {
    { "int", 2, 1 },   { "uint", 3, 1 },  { "ivec2", 2, 2 }, { "uvec2", 3, 2 },
    { "uvec3", 3, 3 }, { "ivec4", 2, 4 }, { "uvec4", 3, 4 }, { "float", 1, 1 },
    { "vec2", 1, 2 },  { "vec4", 1, 4 },
};

const basic_type *find_basic(const char *name)
{
    for (const basic_type &b : basic_types)
        if (!strcmp(b.name, name))
            return &b;
    return nullptr;
}

const structure_row *find_structure(const char *name)
{
    for (const structure_row &s : structure_rows)
        if (!strcmp(s.name, name))
            return &s;
    return nullptr;
}

/* Where a type is declared decides its strides and qualifier. */
enum type_place {
    PLACE_STORAGE,        /* storage block or structure: natural stride */
    PLACE_UNIFORM_BLOCK,  /* default uniform block: stride 16 */
    PLACE_MEMORY_VIEW,    /* memory-view input: stride 1, qualifier 9 */
    PLACE_BUILTIN,        /* built-in input */
};

/* The byte stride of a 32-bit vector of n components as an array element. */
uint32_t natural_stride(uint32_t n)
{
    return n == 1 ? 4 : n == 2 ? 8 : 16;
}

cmpbe_chunk_TPGE *basic(const basic_type *b, type_place place)
{
    cmpbe_chunk_TPGE *t = make<cmpbe_chunk_TPGE>();
    t->scalar_type = b->scalar_type;
    t->vector_size = b->vector_size;
    t->scalar_size = 2;  /* 32-bit */
    t->precision = 1;    /* highp */
    t->stride = place == PLACE_MEMORY_VIEW ? 1
              : place == PLACE_UNIFORM_BLOCK ? 16
              : natural_stride(b->vector_size);
    t->aux_qualifier = place == PLACE_MEMORY_VIEW ? 9 : 8;
    return t;
}

bool listed(const char *used_by, const char *entry)
{
    const size_t n = strlen(entry);
    for (const char *p = used_by; (p = strstr(p, entry)) != nullptr; p += n) {
        const bool starts = p == used_by || p[-1] == ' ';
        const bool ends = p[n] == '\0' || p[n] == ',';
        if (starts && ends)
            return true;
    }
    return false;
}

cmpbe_chunk_TYPE element_type(const char *name, type_place place, const char *entry);

/* A structure as `entry` sees it: its members flagged where `entry` uses them. */
cmpbe_chunk_TPST *structure(const structure_row *s, const char *entry)
{
    std::vector<const field_row *> fields;
    for (const field_row &f : field_rows)
        if (!strcmp(f.structure, s->name))
            fields.push_back(&f);
    cmpbe_chunk_TPST *t = make<cmpbe_chunk_TPST>();
    t->stride = s->size;
    t->nof_members = static_cast<u32>(fields.size());
    t->type_name = stri(s->name);
    t->tpse = make<cmpbe_chunk_TPSE>(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const field_row *f = fields[i];
        cmpbe_chunk_TPSE &m = t->tpse[i];
        m.name = stri(f->member);
        m.offset = f->offset;
        m.flags = listed(f->used_by, entry) ? 4 : 0;
        m.location = 0xFFFF;
        cmpbe_chunk_TYPE element = element_type(f->type, PLACE_STORAGE, entry);
        if (f->count == 1) {
            m.type = element;
        } else {
            cmpbe_chunk_TPAR *array = make<cmpbe_chunk_TPAR>();
            array->array_size = f->count;
            array->element_type = element;
            m.type.tpar = array;
        }
    }
    return t;
}

cmpbe_chunk_TYPE element_type(const char *name, type_place place, const char *entry)
{
    cmpbe_chunk_TYPE t = {};
    if (const basic_type *b = find_basic(name))
        t.tpge = basic(b, place);
    else if (const structure_row *s = find_structure(name))
        t.tpst = structure(s, entry);
    else
        fail(std::string("unknown type ") + name);
    return t;
}

cmpbe_chunk_TYPE member_type(const char *name, uint32_t count, type_place place, const char *entry)
{
    cmpbe_chunk_TYPE element = element_type(name, place, entry);
    if (count == 1)
        return element;
    cmpbe_chunk_TYPE t = {};
    t.tpar = make<cmpbe_chunk_TPAR>();
    t.tpar->array_size = count;
    t.tpar->element_type = element;
    return t;
}

/* ---- Symbols ------------------------------------------------------------- */

constexpr uint32_t FLAG_ACTIVE = 0x4;
constexpr uint32_t FLAG_EXPLICIT_LOCATION = 0x2;
constexpr uint32_t FLAG_SYNTACTICALLY_USED = 0x20;
constexpr uint32_t NO_BINDING = 0xFFFF;
constexpr uint32_t NO_ADDRESS = 0xFFFFFFFF;
constexpr uint32_t DEFAULT_UNIFORM_BUFFER = 10;

cmpbe_chunk_SYMB symbol(const char *name, uint32_t flags, uint32_t semantics, uint32_t address,
                        uint32_t binding, uint32_t location)
{
    cmpbe_chunk_SYMB s = {};
    s.name = stri(name);
    s.flags = flags;
    s.semantics = semantics;
    s.address = address;
    s.binding = static_cast<u16>(binding);
    s.location = static_cast<u16>(location);
    return s;
}

/* Whether `entry` declares `name` (an input, a block or a uniform member)
 * without its code ever reading or writing it. */
bool idle(const char *entry, const char *name)
{
    for (const item &it : items())
        if (it.kind == ITEM_IDLE && !strcmp(it.entry, entry) && !strcmp(it.name, name))
            return true;
    return false;
}

/* A memory view of `count` elements (1: a single view) at `location`; an
 * array takes the consecutive locations from there. */
cmpbe_chunk_SYMB memory_view(const shader_row &row, const item &it)
{
    const basic_type *b = find_basic(it.type);
    if (!b)
        fail(std::string("memory view of a non-basic type in ") + row.name);
    const uint32_t used = idle(row.name, it.name) ? 0u : FLAG_SYNTACTICALLY_USED;
    cmpbe_chunk_SYMB s = symbol(it.name, used | FLAG_ACTIVE | FLAG_EXPLICIT_LOCATION, 0, it.a,
                                NO_BINDING, it.a);
    if (it.b == 1) {
        s.type.tpge = basic(b, PLACE_MEMORY_VIEW);
        /* A fragment program's view is read by its own fragments, not fed
         * as a varying: it carries the fragment-entry qualifier. */
        if (row.stage == VKP_STAGE_FRAGMENT)
            s.type.tpge->aux_qualifier = 10;
    } else {
        s.type.tpar = make<cmpbe_chunk_TPAR>();
        s.type.tpar->array_size = it.b;
        s.type.tpar->element_type.tpge = basic(b, PLACE_MEMORY_VIEW);
    }
    return s;
}

/* A table of one `element` per storage-block binding (the addresses or the
 * sizes), `semantics` 1 or 2, in uniform buffer `buffer`. */
cmpbe_chunk_SYMB binding_table(const item &it, uint32_t semantics, uint32_t buffer,
                               const char *element)
{
    cmpbe_chunk_SYMB s = symbol(it.name, FLAG_ACTIVE, semantics, buffer << 16, NO_BINDING, 0xFFFF);
    s.type.tpar = make<cmpbe_chunk_TPAR>();
    s.type.tpar->array_size = it.a;
    s.type.tpar->element_type.tpge = basic(find_basic(element), PLACE_STORAGE);
    return s;
}

/* An interface block of `kind` (0 uniform buffer, 1 storage block) from the
 * member rows of `entry` that `belongs` selects. */
template <class Pred>
cmpbe_chunk_TPIB *interface_block(const shader_row &row, uint32_t layout, uint32_t kind,
                                  uint32_t size, item_kind member_kind, Pred belongs)
{
    std::vector<const item *> members;
    for (const item &it : items())
        if (it.kind == member_kind && !strcmp(it.entry, row.name) && belongs(it))
            members.push_back(&it);
    cmpbe_chunk_TPIB *block = make<cmpbe_chunk_TPIB>();
    block->layout = layout;
    block->kind = kind;
    block->stride = size;
    block->nof_members = static_cast<u32>(members.size());
    block->tpse = make<cmpbe_chunk_TPSE>(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const item *m = members[i];
        cmpbe_chunk_TPSE &e = block->tpse[i];
        e.name = stri(m->name);
        e.flags = idle(row.name, m->name) ? 0u : FLAG_ACTIVE;
        e.location = 0xFFFF;
        if (member_kind == ITEM_UNIFORM) {
            e.offset = m->a;
            e.type = member_type(m->type, m->b, PLACE_UNIFORM_BLOCK, row.name);
        } else {
            e.offset = m->b;
            e.type = member_type(m->type, m->c, PLACE_STORAGE, row.name);
        }
    }
    return block;
}

struct symbol_tables {
    std::vector<cmpbe_chunk_SYMB> inputs, outputs, uniforms, images, blocks;
};

cmpbe_chunk_SSYM table(const std::vector<cmpbe_chunk_SYMB> &symbols)
{
    cmpbe_chunk_SSYM t = {};
    t.count = static_cast<u32>(symbols.size());
    if (!symbols.empty()) {
        t.symb = make<cmpbe_chunk_SYMB>(symbols.size());
        memcpy(static_cast<void *>(t.symb), symbols.data(), symbols.size() * sizeof(symbols[0]));
    }
    return t;
}

symbol_tables symbols_of(const shader_row &row)
{
    symbol_tables t;
    for (const item &it : items()) {
        if (strcmp(it.entry, row.name))
            continue;
        switch (it.kind) {
        case ITEM_INPUT:
            t.inputs.push_back(memory_view(row, it));
            break;
        case ITEM_OUTPUT:
            t.outputs.push_back(memory_view(row, it));
            break;
        case ITEM_BUILTIN: {
            cmpbe_chunk_SYMB s = symbol(it.name, FLAG_SYNTACTICALLY_USED, it.a, NO_ADDRESS,
                                        NO_BINDING, 0xFFFF);
            s.type = element_type(it.type, PLACE_BUILTIN, row.name);
            /* The integer fragment position is two 16-bit mediump words. */
            constexpr uint32_t FRAG_POSITION = 75;
            if (it.a == FRAG_POSITION && s.type.tpge) {
                s.type.tpge->scalar_size = 1;
                s.type.tpge->precision = 2;
            }
            t.inputs.push_back(s);
            break;
        }
        case ITEM_ADDRESS_TABLE:
            t.uniforms.push_back(binding_table(it, 1, 0, "ivec2"));
            break;
        case ITEM_SIZE_TABLE:
            t.uniforms.push_back(binding_table(it, 2, 1, "uint"));
            break;
        case ITEM_UNIFORM_BLOCK: {
            /* A block the code never reads has no address. */
            const bool unread = idle(row.name, it.name);
            cmpbe_chunk_SYMB s = symbol(it.name, FLAG_SYNTACTICALLY_USED | (unread ? 0u : FLAG_ACTIVE),
                                        0, unread ? NO_ADDRESS : DEFAULT_UNIFORM_BUFFER << 16,
                                        NO_BINDING, 0xFFFF);
            s.type.tpib = interface_block(row, 6, 0, it.a, ITEM_UNIFORM,
                                          [](const item &) { return true; });
            t.uniforms.push_back(s);
            break;
        }
        case ITEM_STORAGE_BLOCK: {
            const uint32_t binding = it.a;
            const uint32_t active = idle(row.name, it.name) ? 0u : FLAG_ACTIVE;
            cmpbe_chunk_SYMB s = symbol(it.name, FLAG_SYNTACTICALLY_USED | active, 0, binding,
                                        binding, 0xFFFF);
            s.type.tpib = interface_block(row, 7, 1, it.b, ITEM_BLOCK_MEMBER,
                                          [binding](const item &m) { return m.a == binding; });
            t.blocks.push_back(s);
            break;
        }
        case ITEM_IMAGE: {
            cmpbe_chunk_SYMB s = symbol(it.name, FLAG_SYNTACTICALLY_USED | FLAG_ACTIVE, 0, it.a,
                                        it.a, 0xFFFF);
            s.type.tpsa = make<cmpbe_chunk_TPSA>();
            s.type.tpsa->kind = it.b;
            t.images.push_back(s);
            break;
        }
        default:
            break;
        }
    }
    return t;
}

/* The compiled containers, by program name. */
std::map<std::string, cmpbe_chunk_QCF2 *> &compiled()
{
    static std::map<std::string, cmpbe_chunk_QCF2 *> containers;
    return containers;
}

const cmpbe_chunk_CMMN *compiled_common(const shader_row &row)
{
    auto it = compiled().find(row.name);
    if (it == compiled().end())
        return nullptr;
    const cmpbe_chunk_QCF2 *root = it->second;
    return root->ccom ? &root->ccom->cmmn : root->cfra ? &root->cfra->cmmn : nullptr;
}

const cmpbe_chunk_EBIN *compiled_binary(const shader_row &row)
{
    const cmpbe_chunk_CMMN *common = compiled_common(row);
    return common && common->nof_ebin == 1 ? &common->ebin[0] : nullptr;
}

/* The ranges a compiled container preloads, as ranges of the described
 * symbols: the default block's uniforms (a loose uniform's ranges count
 * from its offset) go to the default uniform block, the address and size
 * tables to theirs. Where the code reads each byte is the code's choice;
 * which bytes it reads the interface check compares. */
std::vector<cmpbe_chunk_RLOC> compiled_ranges(const shader_row &row, const cmpbe_chunk_CMMN &common,
                                              const std::vector<cmpbe_chunk_SYMB> &uniforms)
{
    auto index_of = [&](const char *name) {
        for (size_t i = 0; i < uniforms.size(); ++i)
            if (!strcmp(reinterpret_cast<const char *>(uniforms[i].name.data), name))
                return static_cast<u16>(i);
        fail(std::string(row.name) + ": the compiled code preloads a uniform it does not describe: " + name);
    };
    const char *block = nullptr;
    for (const item &it : items())
        if (it.kind == ITEM_UNIFORM_BLOCK && !strcmp(it.entry, row.name))
            block = it.name;
    std::vector<cmpbe_chunk_RLOC> ranges;
    for (uint32_t i = 0; i < common.suni.count; ++i) {
        const cmpbe_chunk_SYMB &s = common.suni.symb[i];
        const char *name = reinterpret_cast<const char *>(s.name.data);
        const bool table = !strcmp(name, "gl_zuno_SSBOCompute") || !strcmp(name, "gl_zuno_SSBOMaxSize");
        if (!table && !block && s.nof_rloc)
            fail(std::string(row.name) + ": the compiled code preloads " + name + " of no uniform block");
        const u16 index = s.nof_rloc ? index_of(table ? name : block) : 0;
        const uint32_t base = table ? 0u : s.address & 0xFFFFu;
        for (uint32_t r = 0; r < s.nof_rloc; ++r)
            ranges.push_back(cmpbe_chunk_RLOC{ index, s.rloc[r].reg_offset,
                                               static_cast<u16>(base + s.rloc[r].uni_offset), s.rloc[r].size });
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const cmpbe_chunk_RLOC &a, const cmpbe_chunk_RLOC &b) { return a.reg_offset < b.reg_offset; });
    return ranges;
}



/* The preloaded ranges; each also goes into its uniform symbol's own list. */
std::vector<cmpbe_chunk_RLOC> ranges_of(const shader_row &row, std::vector<cmpbe_chunk_SYMB> &uniforms)
{
    std::vector<cmpbe_chunk_RLOC> ranges;
    if (const cmpbe_chunk_CMMN *common = compiled_common(row))
        ranges = compiled_ranges(row, *common, uniforms);
    for (const item &it : items()) {
        if (it.kind != ITEM_RLOC || strcmp(it.entry, row.name) || compiled_common(row))
            continue;
        size_t index = 0;
        while (index < uniforms.size() &&
               strcmp(reinterpret_cast<const char *>(uniforms[index].name.data), it.name))
            ++index;
        if (index == uniforms.size())
            fail(std::string("no uniform ") + it.name + " in " + row.name);
        ranges.push_back(cmpbe_chunk_RLOC{ static_cast<u16>(index), static_cast<u16>(it.a),
                                           static_cast<u16>(it.b), static_cast<u16>(it.c) });
    }
    for (size_t index = 0; index < uniforms.size(); ++index) {
        std::vector<cmpbe_chunk_RLOC> own;
        for (const cmpbe_chunk_RLOC &r : ranges)
            if (r.sym_idx == index)
                own.push_back(r);
        uniforms[index].nof_rloc = static_cast<u32>(own.size());
        if (!own.empty()) {
            uniforms[index].rloc = make<cmpbe_chunk_RLOC>(own.size());
            memcpy(uniforms[index].rloc, own.data(), own.size() * sizeof(own[0]));
        }
    }
    return ranges;
}

cmpbe_chunk_UBUF ubuf_of(const shader_row &row)
{
    cmpbe_chunk_UBUF u = {};
    for (const item &it : items()) {
        if (it.kind != ITEM_UBUF || strcmp(it.entry, row.name))
            continue;
        u.count = static_cast<u32>(it.sizes.size());
        u.sizes = make<u32>(it.sizes.size());
        memcpy(u.sizes, it.sizes.data(), it.sizes.size() * sizeof(u32));
    }
    return u;
}

/* ---- The tree ------------------------------------------------------------ */

/* The code bytes: the simulator's model clause, then zeros. */
u8 *placeholder_code(const shader_row &row)
{
    if (row.code < ZUNO_SIM_MODEL_CLAUSE_BYTES || row.code % 16)
        fail(std::string("code size of ") + row.name);
    u8 *code = make<u8>(row.code);
    memcpy(code, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES);
    const uint32_t words[2] = { row.id, VKP_INTERNAL_SHADER_REVISION };
    for (uint32_t i = 0; i < 8; ++i)
        code[8 + i] = static_cast<u8>(words[i / 4] >> (8 * (i % 4)));
    return code;
}

cmpbe_chunk_EBIN *binary(const shader_row &row, const std::vector<cmpbe_chunk_RLOC> &ranges)
{
    cmpbe_chunk_EBIN *e = make<cmpbe_chunk_EBIN>();
    e->rt_num = 0;
    e->aux_idx = 0xFFFFFFFF;
    e->nof_rloc = static_cast<u32>(ranges.size());
    if (!ranges.empty()) {
        e->rloc = make<cmpbe_chunk_RLOC>(ranges.size());
        memcpy(e->rloc, ranges.data(), ranges.size() * sizeof(ranges[0]));
    }
    e->data_section_offset = row.data;
    e->fsha.tls_size = row.tls;
    e->fsha.offset = 0;
    e->fsha.nof_reg = row.registers;
    e->fsha.nof_rmu = row.uniform_slots;
    e->fsha.flags = row.flags;
    e->fsha.variant = 0;

    const bool compute = row.stage == VKP_STAGE_COMPUTE;
    cmpbe_chunk_KTNE *k = make<cmpbe_chunk_KTNE>();
    k->allow_merging_workgroups = compute && row.shared == 0;
    k->allow_forward_pixel_kill = !compute;
    if (compute) {
        k->spdc = make<cmpbe_chunk_SPDc>();
        k->spdc->preload_compute = static_cast<u16>(row.preload);
    } else {
        k->spdf = make<cmpbe_chunk_SPDf>();
        k->spdf->preload_fragment = static_cast<u16>(row.preload);
        k->spdf->rt_count = 0;
    }
    if (row.shader_wait) {
        k->pdsc = make<cmpbe_chunk_PDSC>();
        k->pdsc->primary_shader_wait = static_cast<u8>(row.shader_wait);
    }
    e->ktne = k;

    e->vlkn = make<cmpbe_chunk_VLKN>();
    e->vlkn->used_set_bitmask = static_cast<u16>(row.used_set);
    e->vlkn->offset_first_sw_blend = 0;
    e->objc.size = row.code;
    e->objc.data = placeholder_code(row);
    if (const cmpbe_chunk_EBIN *c = compiled_binary(row)) {
        e->data_section_offset = c->data_section_offset;
        e->fsha.tls_size = c->fsha.tls_size;
        e->fsha.nof_reg = c->fsha.nof_reg;
        e->fsha.nof_rmu = c->fsha.nof_rmu;
        e->objc.size = c->objc.size;
        e->objc.data = make<u8>(c->objc.size);
        memcpy(e->objc.data, c->objc.data, c->objc.size);
    }
    return e;
}

cmpbe_chunk_QCF2 *tree(const shader_row &row)
{
    symbol_tables symbols = symbols_of(row);
    const std::vector<cmpbe_chunk_RLOC> ranges = ranges_of(row, symbols.uniforms);

    cmpbe_chunk_CMMN common = {};
    common.vela.lang = 7;
    common.sinp = table(symbols.inputs);
    common.sout = table(symbols.outputs);
    common.suni = table(symbols.uniforms);
    common.simg = table(symbols.images);
    common.s3bo = table(symbols.blocks);
    common.ubuf = ubuf_of(row);
    common.nof_ebin = 1;
    common.ebin = binary(row, ranges);

    cmpbe_chunk_QCF2 *root = make<cmpbe_chunk_QCF2>();
    root->version = 28;
    root->vehw.core = 18;
    if (row.stage == VKP_STAGE_COMPUTE) {
        root->ccom = make<cmpbe_chunk_CCOM>();
        root->ccom->cmmn = common;
        cmpbe_chunk_KERN &kern = root->ccom->kern;
        kern.name = stri("main");
        kern.workgroup_local_size = row.shared;
        kern.workgroup_size = make<cmpbe_chunk_KWGS>();
        kern.workgroup_size->x = row.workgroup[0];
        kern.workgroup_size->y = row.workgroup[1];
        kern.workgroup_size->z = row.workgroup[2];
    } else {
        root->cfra = make<cmpbe_chunk_CFRA>();
        root->cfra->cmmn = common;
    }
    return root;
}

/* ---- Output -------------------------------------------------------------- */

void *stream_malloc(void *, size_t size) { return malloc(size); }
void stream_free(void *, void *p) { free(p); }
void stream_error(cmpbe_chunk_stream *, int code, const char *message)
{
    fprintf(stderr, "vkp_shader_trees: container error %d: %s\n", code, message);
}

/* The description names only what exists. */
void check_description()
{
    for (const field_row &f : field_rows)
        for (const char *p = f.used_by; *p;) {
            const char *end = strchr(p, ',');
            const std::string name(p, end ? size_t(end - p) : strlen(p));
            bool known = false;
            for (const shader_row &row : shader_rows)
                known = known || name == row.name;
            if (!known)
                fail("unknown entry " + name + " using " + f.structure + "." + f.member);
            p = end ? end + 2 : p + strlen(p);
        }
    for (const item &it : items()) {
        bool known = false;
        for (const shader_row &row : shader_rows)
            known = known || !strcmp(it.entry, row.name);
        if (!known)
            fail(std::string("interface of unknown entry ") + it.entry);
    }
}

/* Bytes from the start of `count` elements of `type` to the end of the
 * last one's last component (a run-time array counts one element). */
uint32_t extent(const char *type, uint32_t count, type_place place)
{
    uint32_t element = 0, stride = 0;
    if (const basic_type *b = find_basic(type)) {
        element = 4u * b->vector_size;
        stride = place == PLACE_UNIFORM_BLOCK ? 16 : natural_stride(b->vector_size);
    } else if (const structure_row *st = find_structure(type)) {
        for (const field_row &f : field_rows)
            if (!strcmp(f.structure, st->name))
                element = std::max(element, f.offset + extent(f.type, f.count, PLACE_STORAGE));
        stride = st->size;
    } else {
        fail(std::string("unknown type ") + type);
    }
    return (count > 1 ? count - 1 : 0) * stride + element;
}

/* The widest member's alignment, which rounds a structure's size. */
uint32_t alignment(const char *type)
{
    if (const basic_type *b = find_basic(type))
        return natural_stride(b->vector_size);
    uint32_t widest = 4;
    for (const field_row &f : field_rows)
        if (!strcmp(f.structure, type))
            widest = std::max(widest, alignment(f.type));
    return widest;
}

/* What the containers cannot check: every structure's size is its members'
 * end rounded to its alignment; every block ends at its last member; the
 * address table covers every binding the code touches; the preloaded
 * ranges fill the row's uniform slots; an idle name is declared. */
void check_interface(const shader_row &row)
{
    const std::string entry = row.name;
    uint32_t last_active = 0, table = 0, rloc_end = 0;
    for (const item &it : items()) {
        if (entry != it.entry)
            continue;
        const std::string where = entry + " " + it.name;
        if (it.kind == ITEM_STORAGE_BLOCK || it.kind == ITEM_UNIFORM_BLOCK) {
            const bool storage = it.kind == ITEM_STORAGE_BLOCK;
            uint32_t end = 0;
            for (const item &m : items()) {
                if (entry != m.entry)
                    continue;
                if (storage && m.kind == ITEM_BLOCK_MEMBER && m.a == it.a)
                    end = std::max(end, m.b + extent(m.type, m.c, PLACE_STORAGE));
                if (!storage && m.kind == ITEM_UNIFORM)
                    end = std::max(end, m.a + extent(m.type, m.b, PLACE_UNIFORM_BLOCK));
            }
            const uint32_t size = storage ? it.b : it.a;
            if (end != size)
                fail(where + " ends at " + std::to_string(end) + ", not " + std::to_string(size));
            if (storage && !idle(row.name, it.name))
                last_active = std::max(last_active, it.a + 1);
        } else if (it.kind == ITEM_ADDRESS_TABLE) {
            table = it.a;
        } else if (it.kind == ITEM_RLOC) {
            rloc_end = std::max(rloc_end, it.a + it.c);
        } else if (it.kind == ITEM_IDLE) {
            bool declared = false;
            for (const item &d : items())
                declared = declared || (d.kind != ITEM_IDLE && entry == d.entry && !strcmp(d.name, it.name));
            if (!declared)
                fail(where + " is idle but not declared");
        }
    }
    if (table < last_active)
        fail(entry + ": the address table misses a binding its code uses");
    if ((rloc_end + 7) / 8 != row.uniform_slots)
        fail(entry + ": the preloaded ranges do not fill its uniform slots");
}

void check_structures()
{
    for (const structure_row &st : structure_rows) {
        const uint32_t align = alignment(st.name);
        const uint32_t size = (extent(st.name, 1, PLACE_STORAGE) + align - 1) / align * align;
        if (size != st.size)
            fail(std::string("structure ") + st.name + " is " + std::to_string(size) + " bytes");
    }
}

/* ---- Compiled containers ------------------------------------------------ */

void *read_malloc(void *, size_t size)
{
    /* The trees read live until the tool ends. */
    return calloc(1, size ? size : 1);
}
void read_error(cmpbe_chunk_stream *, int code, const char *message)
{
    fprintf(stderr, "vkp_shader_trees: container error %d: %s\n", code, message);
}

/* ---- The interface as rows ---------------------------------------------- */

/* The interface facts the host relies on, one text row each, in a form
 * both a description and a compiled container give: memory views (name,
 * location, type, count), the default uniform block (its name and
 * bytes, in uniform buffer 10) and its members (name, byte offset, type,
 * count), the preloaded bytes of the storage-block address and size
 * tables (offset in the buffer, bytes; adjoining ranges merged; the
 * default block's preloaded bytes need only lie inside it), storage
 * blocks (binding, name,
 * bytes) with their members (binding, dotted path, offset, type, count;
 * a structure's members follow it), and images (name, binding, kind). The
 * built-in inputs show in the preload mask, which is compared apart. */
struct range {
    uint32_t reg, uni, size;
};

/* The bytes of a buffer some range preloads, adjoining ranges merged;
 * which registers take them is the code's choice. */
void add_ranges(std::vector<std::string> &rows, const char *what, std::vector<range> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const range &a, const range &b) { return a.uni < b.uni; });
    std::vector<range> merged;
    for (const range &r : ranges) {
        if (!merged.empty() && merged.back().uni + merged.back().size >= r.uni)
            merged.back().size = std::max(merged.back().size, r.uni + r.size - merged.back().uni);
        else
            merged.push_back(r);
    }
    for (const range &r : merged)
        rows.push_back(std::string("preload ") + what + " offset " + std::to_string(r.uni) + " bytes " +
                       std::to_string(r.size));
}

std::string row_of(const char *kind, const std::string &name, const char *where, uint32_t at, const std::string &type,
                   uint32_t count)
{
    return std::string(kind) + " " + name + " " + where + " " + std::to_string(at) + " " + type + " x" +
           std::to_string(count);
}

void described_members(std::vector<std::string> &rows, const std::string &prefix, const char *type,
                       uint32_t offset, uint32_t count)
{
    rows.push_back(row_of("member", prefix, "offset", offset, type, count));
    if (find_basic(type))
        return;
    for (const field_row &f : field_rows)
        if (!strcmp(f.structure, type))
            described_members(rows, prefix + "." + f.member, f.type, f.offset, f.count);
}

std::vector<std::string> described_rows(const shader_row &row)
{
    std::vector<std::string> rows;
    std::vector<range> uniforms, addresses, sizes;
    for (const item &it : items()) {
        if (strcmp(it.entry, row.name))
            continue;
        switch (it.kind) {
        case ITEM_INPUT: rows.push_back(row_of("input", it.name, "location", it.a, it.type, it.b)); break;
        case ITEM_OUTPUT: rows.push_back(row_of("output", it.name, "location", it.a, it.type, it.b)); break;
        case ITEM_UNIFORM_BLOCK:
            /* A block the code never reads has no address, in the tree as
             * in the compiled container. */
            rows.push_back(std::string("uniform block ") + it.name + " bytes " + std::to_string(it.a) +
                           (idle(row.name, it.name) ? " in uniform buffer " + std::to_string(NO_ADDRESS >> 16) : ""));
            break;
        case ITEM_UNIFORM: rows.push_back(row_of("uniform", it.name, "offset", it.a, it.type, it.b)); break;
        case ITEM_STORAGE_BLOCK:
            rows.push_back(std::string("block ") + std::to_string(it.a) + " " + it.name + " bytes " +
                           std::to_string(it.b));
            break;
        case ITEM_BLOCK_MEMBER:
            described_members(rows, std::to_string(it.a) + " " + it.name, it.type, it.b, it.c);
            break;
        case ITEM_IMAGE:
            rows.push_back(std::string("image ") + it.name + " binding " + std::to_string(it.a) + " kind " +
                           std::to_string(it.b));
            break;
        case ITEM_RLOC: {
            const range r{ it.a, it.b, it.c };
            if (!strcmp(it.name, "gl_zuno_SSBOCompute"))
                addresses.push_back(r);
            else if (!strcmp(it.name, "gl_zuno_SSBOMaxSize"))
                sizes.push_back(r);
            else
                uniforms.push_back(r);
            break;
        }
        default: break;
        }
    }
    add_ranges(rows, "addresses", addresses);
    add_ranges(rows, "sizes", sizes);
    std::sort(rows.begin(), rows.end());
    return rows;
}

/* A compiled type as the descriptions name it, with its element count. */
std::string compiled_type(const cmpbe_chunk_TYPE &type, uint32_t *count, const cmpbe_chunk_TPST **structure)
{
    *count = 1;
    *structure = nullptr;
    cmpbe_chunk_TYPE t = type;
    if (t.tpar) {
        *count = t.tpar->array_size;
        t = t.tpar->element_type;
    }
    if (t.tpst) {
        *structure = t.tpst;
        return std::string(reinterpret_cast<const char *>(t.tpst->type_name.data), t.tpst->type_name.size);
    }
    if (t.tpge && t.tpge->scalar_size == 2)
        for (const basic_type &b : basic_types)
            if (b.scalar_type == t.tpge->scalar_type && b.vector_size == t.tpge->vector_size)
                return b.name;
    return "(a type the descriptions do not name)";
}

std::string name_of(const cmpbe_chunk_STRI &s)
{
    return std::string(reinterpret_cast<const char *>(s.data), s.size);
}

void compiled_members(std::vector<std::string> &rows, const std::string &prefix, const cmpbe_chunk_TPSE &m)
{
    uint32_t count;
    const cmpbe_chunk_TPST *structure;
    const std::string type = compiled_type(m.type, &count, &structure);
    const std::string path = prefix + name_of(m.name);
    rows.push_back(row_of("member", path, "offset", m.offset, type, count));
    for (uint32_t i = 0; structure && i < structure->nof_members; ++i)
        compiled_members(rows, path + ".", structure->tpse[i]);
}

std::vector<std::string> compiled_rows(const std::string &entry, const cmpbe_chunk_CMMN &common)
{
    std::vector<std::string> rows;
    std::vector<range> uniforms, addresses, sizes;
    uint32_t count;
    const cmpbe_chunk_TPST *structure;
    for (uint32_t i = 0; i < common.sinp.count; ++i) {
        const cmpbe_chunk_SYMB &s = common.sinp.symb[i];
        const std::string type = compiled_type(s.type, &count, &structure);
        if (s.location != 0xFFFF)
            rows.push_back(row_of("input", name_of(s.name), "location", s.location, type, count));
    }
    for (uint32_t i = 0; i < common.sout.count; ++i) {
        const cmpbe_chunk_SYMB &s = common.sout.symb[i];
        /* The compiler gives every fragment program the depth output,
         * written or not; like the built-in inputs it is no row of the
         * host's interface (the trees keep the described tables). */
        if (s.location == 0xFFFF && name_of(s.name) == "gl_FragDepth")
            continue;
        const std::string type = compiled_type(s.type, &count, &structure);
        rows.push_back(row_of("output", name_of(s.name), "location", s.location, type, count));
    }
    for (uint32_t i = 0; i < common.suni.count; ++i) {
        const cmpbe_chunk_SYMB &s = common.suni.symb[i];
        const std::string name = name_of(s.name);
        std::vector<range> *ranges = name == "gl_zuno_SSBOCompute" ? &addresses
                                     : name == "gl_zuno_SSBOMaxSize" ? &sizes
                                                                     : &uniforms;
        /* A loose uniform's ranges count from its own offset. */
        const uint32_t base = ranges == &uniforms ? s.address & 0xFFFFu : 0u;
        for (uint32_t r = 0; r < s.nof_rloc; ++r)
            ranges->push_back(range{ s.rloc[r].reg_offset, base + s.rloc[r].uni_offset, s.rloc[r].size });
        if (s.type.tpib) {
            /* The default uniform block: a block in uniform buffer 10. */
            const uint32_t buffer = s.address >> 16;
            rows.push_back("uniform block " + name + " bytes " + std::to_string(s.type.tpib->stride) +
                           (buffer == DEFAULT_UNIFORM_BUFFER ? "" : " in uniform buffer " + std::to_string(buffer)));
            for (uint32_t m = 0; m < s.type.tpib->nof_members; ++m) {
                const cmpbe_chunk_TPSE &e = s.type.tpib->tpse[m];
                const std::string type = compiled_type(e.type, &count, &structure);
                rows.push_back(row_of("uniform", name_of(e.name), "offset", e.offset, type, count));
            }
            continue;
        }
        const std::string type = compiled_type(s.type, &count, &structure);
        if (ranges == &uniforms)
            rows.push_back(row_of("uniform", name, "offset", s.address & 0xFFFFu, type, count));
    }
    for (uint32_t i = 0; i < common.s3bo.count; ++i) {
        const cmpbe_chunk_SYMB &s = common.s3bo.symb[i];
        if (!s.type.tpib)
            continue;
        rows.push_back(std::string("block ") + std::to_string(s.binding) + " " + name_of(s.name) + " bytes " +
                       std::to_string(s.type.tpib->stride));
        for (uint32_t m = 0; m < s.type.tpib->nof_members; ++m)
            compiled_members(rows, std::to_string(s.binding) + " ", s.type.tpib->tpse[m]);
    }
    for (uint32_t i = 0; i < common.simg.count; ++i) {
        const cmpbe_chunk_SYMB &s = common.simg.symb[i];
        rows.push_back("image " + name_of(s.name) + " binding " + std::to_string(s.binding) + " kind " +
                       std::to_string(s.type.tpsa ? s.type.tpsa->kind : 0));
    }
    /* Which bytes of the default block the code preloads is its own
     * choice (the host writes the whole block to memory and preloads what
     * the code asks for): they need only lie inside the block. */
    uint32_t block = 0;
    for (const item &it : items())
        if (it.kind == ITEM_UNIFORM_BLOCK && it.entry == entry)
            block = it.a;
    for (const range &r : uniforms)
        if (r.uni + r.size > block)
            rows.push_back("preload uniforms offset " + std::to_string(r.uni) + " bytes " + std::to_string(r.size) +
                           " past the default block's " + std::to_string(block));
    add_ranges(rows, "addresses", addresses);
    add_ranges(rows, "sizes", sizes);
    std::sort(rows.begin(), rows.end());
    return rows;
}

cmpbe_chunk_QCF2 *read_container(const char *path)
{
    FILE *in = fopen(path, "rb");
    if (!in)
        fail(std::string("cannot open ") + path);
    std::vector<uint8_t> *bytes = new std::vector<uint8_t>(); /* kept: the tree points into it */
    uint8_t buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), in)) != 0;)
        bytes->insert(bytes->end(), buffer, buffer + n);
    fclose(in);
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, read_malloc, nullptr, read_error, bytes->data(), bytes->size());
    cmpbe_chunk_QCF2 *root = nullptr;
    if (cmpbe_chunk_read_QCF2(&stream, &root) != 0 || !root)
        fail(std::string(path) + " is not a container");
    return root;
}

/* The compiled container of `row` against its description: the same
 * interface, the same interface properties. */
void check_compiled(const shader_row &row, const cmpbe_chunk_QCF2 *container)
{
    const std::string entry = row.name;
    const bool compute = row.stage == VKP_STAGE_COMPUTE;
    if (compute ? !container->ccom : !container->cfra)
        fail(entry + ": the compiled container is of another stage");
    const cmpbe_chunk_EBIN *e = compiled_binary(row);
    if (!e || !e->objc.size)
        fail(entry + ": the compiled container has no code");

    const std::vector<std::string> want = described_rows(row);
    const std::vector<std::string> got =
        compiled_rows(entry, compute ? container->ccom->cmmn : container->cfra->cmmn);
    if (want != got) {
        std::string text = entry + ": the compiled interface differs from its description";
        for (const std::string &w : want)
            if (!std::binary_search(got.begin(), got.end(), w))
                text += "\n  described only: " + w;
        for (const std::string &g : got)
            if (!std::binary_search(want.begin(), want.end(), g))
                text += "\n  compiled only:  " + g;
        fail(text);
    }

    auto differs = [&](const char *what, uint32_t described_value, uint32_t compiled_value) {
        if (described_value != compiled_value)
            fail(entry + ": compiled " + what + " " + std::to_string(compiled_value) + ", described " +
                 std::to_string(described_value));
    };
    /* A row may say a program has side effects that its code lacks: the
     * bit only keeps the GPU from skipping or killing its work early, so
     * claiming it costs speed, never results. Every other bit, and a
     * side effect the row does not admit, must agree. */
    const uint32_t admitted = row.flags & ~e->fsha.flags & cmpbe_chunk_FSHA_flags_HAS_SIDE_EFFECTS;
    if ((e->fsha.flags | admitted) != row.flags)
        differs("flags", row.flags, e->fsha.flags);
    if (compute) {
        const cmpbe_chunk_KERN &k = container->ccom->kern;
        if (!k.workgroup_size)
            fail(entry + ": the compiled container has no work-group size");
        differs("work-group width", row.workgroup[0], k.workgroup_size->x);
        differs("work-group height", row.workgroup[1], k.workgroup_size->y);
        differs("work-group depth", row.workgroup[2], k.workgroup_size->z);
        differs("shared bytes", row.shared, k.workgroup_local_size);
        /* Code that enters other code (a jumpQXR) has the call bit: bit 6
         * of the rows' descriptor layout, bit 15 of the message-preload
         * layout of the compiler's target. Compared as the rows' bit. */
        constexpr uint32_t CALL_ROWS = 0x40, CALL_MESSAGE = 0x8000;
        uint32_t preload = e->ktne && e->ktne->spdc ? e->ktne->spdc->preload_compute : 0;
        if (preload & CALL_MESSAGE)
            preload = (preload & ~CALL_MESSAGE) | CALL_ROWS;
        differs("preload mask", row.preload, preload);
    } else {
        /* The cumulative coverage (bit 7) is the program descriptor's:
         * the driver sets it for every fragment program, as the rows have
         * it, while the compiler's container carries it only for targets
         * without the message preload descriptor. */
        constexpr uint32_t COVERAGE = 0x80;
        const cmpbe_chunk_SPDf *spdf = e->ktne ? e->ktne->spdf : nullptr;
        differs("preload mask (without the coverage bit)", row.preload & ~COVERAGE,
                spdf ? spdf->preload_fragment & ~COVERAGE : 0);
        /* Colour outputs are render targets, not output symbols: the
         * library's fragment programs write none. */
        differs("render targets", 0, spdf ? spdf->rt_count : 0);
    }
}

void write_file(const char *path, const std::string &text)
{
    FILE *out = fopen(path, "wb");
    if (!out || fwrite(text.data(), 1, text.size(), out) != text.size() || fclose(out) != 0)
        fail(std::string("cannot write ") + path);
}

/* The simulator's table: one row per compiled program, in identifier
 * order, and a closing row of no program; each row's comment compares the
 * compiled figures with the description's placeholder figures. */
std::string digest_table()
{
    std::string text =
        "/* Generated at build time by vkp_shader_trees: the code digests of the\n"
        " * internal programs compiled from vulkan/meta/shaders/programs. */\n"
        "#include \"platform/sim/zuno_sim.h\"\n\n"
        "const zuno_sim_program_digest zuno_sim_program_digests[] = {\n";
    std::vector<const shader_row *> rows;
    for (const shader_row &row : shader_rows)
        if (compiled_binary(row))
            rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [](const shader_row *a, const shader_row *b) { return a->id < b->id; });
    for (const shader_row *row : rows) {
        const cmpbe_chunk_EBIN *e = compiled_binary(*row);
        char line[320];
        snprintf(line, sizeof(line),
                 "    /* %s: %u code bytes (placeholder %u), %u registers (%u), %u uniform slots (%u),\n"
                 "     * %u thread-storage bytes (%u) */\n"
                 "    { %uu, %uu, 0x%016llxull },\n",
                 row->name, e->objc.size, row->code, e->fsha.nof_reg, row->registers, e->fsha.nof_rmu,
                 row->uniform_slots, e->fsha.tls_size, row->tls, row->id, e->objc.size,
                 (unsigned long long)zuno_sim_code_digest(e->objc.data, e->objc.size));
        text += line;
    }
    text += "    { ZUNO_SIM_NO_PROGRAM, 0u, 0u },\n};\n";
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("usage: vkp_shader_trees OUTPUT.cpp [--digests DIGESTS.cpp] [NAME.qcf2]...");
    check_description();
    check_structures();
    for (const shader_row &row : shader_rows)
        check_interface(row);
    int first = 2;
    const char *digests = nullptr;
    if (argc > 3 && !strcmp(argv[2], "--digests")) {
        digests = argv[3];
        first = 4;
    }
    for (int i = first; i < argc; ++i) {
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".qcf2"))
            fail(std::string("not a container name: ") + argv[i]);
        name.resize(name.size() - 5);
        const shader_row *row = nullptr;
        for (const shader_row &r : shader_rows)
            row = row ? row : (name == r.name ? &r : nullptr);
        if (!row)
            fail("a container of no program: " + name);
        compiled()[name] = read_container(argv[i]);
        check_compiled(*row, compiled()[name]);
    }

    std::string text =
        "/* Generated at build time by vkp_shader_trees from the descriptions in\n"
        " * vulkan/meta/shaders: the internal shader library's container trees. */\n"
        "#include \"compiler/qcf2/zuno_qcf2.h\"\n";
    for (const shader_row &row : shader_rows) {
        cmpbe_chunk_QCF2 *root = tree(row);

        /* What the writer refuses, no program may be built from. */
        cmpbe_chunk_stream check;
        if (cmpbe_chunk_stream_init(&check, stream_malloc, stream_free, stream_error) ||
            cmpbe_chunk_write_QCF2(&check, root))
            fail(std::string("the tree of ") + row.name + " is not a valid container");
        cmpbe_chunk_stream_destroy(&check);

        cmpbe_chunk_stream printed;
        if (cmpbe_chunk_stream_init(&printed, stream_malloc, stream_free, stream_error) ||
            cmpbe_chunk_print_QCF2(&printed, root))
            fail(std::string("cannot print ") + row.name);
        text += std::string("\nnamespace vkp_shader_tree_") + row.name + " {\n";
        text.append(reinterpret_cast<const char *>(printed.data), printed.available);
        text += "}\n";
        cmpbe_chunk_stream_destroy(&printed);
    }

    write_file(argv[1], text);
    if (digests)
        write_file(digests, digest_table());
    return 0;
}
