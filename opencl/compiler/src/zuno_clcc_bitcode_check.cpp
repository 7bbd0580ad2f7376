/* A structural check of LLVM bitcode before LLVM's reader sees it.
 *
 * LLVM's bitstream reader ends the process on some malformed streams (an
 * abbreviation id that no abbreviation defines, an unknown operand
 * encoding, an array element that is not a scalar encoding), and the
 * bitcode reader follows offsets the stream gives (the module's value
 * symbol table, each function body) without checking where they land.
 * Program binaries come from the application, and a digest only catches
 * accidents: anyone can write a matching one. So the stream is decoded
 * here the way the reader will decode it, and only streams whose every
 * abbreviation, record and block is well formed, and whose offsets land on
 * the blocks they name, go on.
 *
 * The walk accepts everything LLVM's own writer produces and is stricter
 * than the reader elsewhere: no wrapper header, no records or abbreviations
 * at the top level, one module, the block-info block first among the
 * module's sub-blocks, block lengths that match their contents, nothing
 * after the last block. */
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "opencl/compiler/zuno_clcc_binary.h"

namespace {

/* Fixed abbreviation ids, block ids and record codes of the format. */
enum : uint32_t {
    BC_END_BLOCK = 0,
    BC_ENTER_SUBBLOCK = 1,
    BC_DEFINE_ABBREV = 2,
    BC_UNABBREV_RECORD = 3,
    BC_FIRST_APPLICATION_ABBREV = 4,
};

enum : uint32_t {
    BC_BLOCKINFO_BLOCK = 0,
    BC_MODULE_BLOCK = 8,
    BC_FUNCTION_BLOCK = 12,
    BC_IDENTIFICATION_BLOCK = 13,
    BC_VALUE_SYMTAB_BLOCK = 14,
    BC_STRTAB_BLOCK = 23,
    BC_SYMTAB_BLOCK = 25,
};

enum : uint32_t {
    BC_BLOCKINFO_SETBID = 1,
    BC_MODULE_VSTOFFSET = 13,
    BC_VST_FNENTRY = 3,
};

/* Operand encodings as the stream numbers them; a literal is kept apart. */
enum : uint8_t {
    BC_FIXED = 1,
    BC_VBR = 2,
    BC_ARRAY = 3,
    BC_CHAR6 = 4,
    BC_BLOB = 5,
    BC_LITERAL = 0xFF,
};

constexpr uint32_t BC_BLOCK_ID_WIDTH = 8;
/* The reader reads at most a machine word at a time; the writer never
 * needs more than 32 bits for a field or an abbreviation id. */
constexpr uint64_t BC_MAX_WIDTH = 32;
/* Real modules nest five deep at most (module, function, constants...). */
constexpr size_t BC_MAX_DEPTH = 16;

struct bc_op {
    uint8_t encoding;
    uint64_t value; /* the literal, or the width of a fixed or VBR field */
};

using bc_abbrev = std::vector<bc_op>;
using bc_abbrev_list = std::vector<std::shared_ptr<const bc_abbrev>>;

/* A block entered and not yet ended. */
struct bc_scope {
    uint32_t block_id;
    uint32_t width;   /* of abbreviation ids inside the block */
    uint64_t end;     /* bit position right after the block */
    bc_abbrev_list abbrevs;
    size_t sub_blocks;
};

/* A sub-block of the module that an offset may name: its bit position
 * (where its ENTER_SUBBLOCK id begins) and whether the reader's fixed
 * skip past its header would land right after its block id. */
struct bc_block_start {
    uint64_t at;
    uint32_t block_id;
    bool plain_header;
};

class bc_walk {
public:
    bc_walk(const uint8_t *bytes, size_t size) : bytes(bytes), bits((uint64_t)size * 8) {}

    bool run();

private:
    bool read(uint64_t width, uint64_t &value);
    bool read_vbr(uint64_t width, uint64_t limit, uint64_t &value);
    bool align32();
    bool enter_block(uint64_t at, uint32_t block_id, bool plain_header);
    bool walk_block();
    bool define_abbrev(bc_abbrev &abbrev);
    bool read_record(uint32_t id, std::vector<uint64_t> &values);
    bool read_scalar(const bc_op &op, uint64_t &value);
    bool offsets_land() const;

    const uint8_t *bytes;
    uint64_t bits;
    uint64_t pos = 0;
    std::vector<bc_scope> scopes;
    /* Abbreviations the block-info block gives each block id; they apply
     * to the blocks entered after it. */
    std::vector<std::pair<uint32_t, bc_abbrev_list>> block_info;
    bool seen_block_info = false;
    /* Where the module begins: offsets in the module count from there. */
    uint64_t module_base = 0;
    std::vector<bc_block_start> module_children;
    std::vector<uint64_t> vst_offsets;
    std::vector<uint64_t> function_offsets;
};

bool bc_walk::read(uint64_t width, uint64_t &value)
{
    if (width > 64 || bits - pos < width)
        return false;
    value = 0;
    for (uint64_t got = 0; got < width;) {
        const uint64_t byte = pos / 8, shift = pos % 8;
        uint64_t take = 8 - shift;
        if (take > width - got)
            take = width - got;
        const uint64_t chunk = ((uint64_t)bytes[byte] >> shift) & ((1u << take) - 1);
        value |= chunk << got;
        got += take;
        pos += take;
    }
    return true;
}

/* A VBR field of `width`-bit chunks whose value must fit in `limit` bits. */
bool bc_walk::read_vbr(uint64_t width, uint64_t limit, uint64_t &value)
{
    if (width < 2 || width > BC_MAX_WIDTH)
        return false;
    const uint64_t payload = width - 1, more = 1ull << payload;
    value = 0;
    for (uint64_t shift = 0;; shift += payload) {
        uint64_t chunk;
        if (shift >= limit || !read(width, chunk))
            return false;
        const uint64_t data = chunk & (more - 1);
        if (shift + payload > limit && (data >> (limit - shift)) != 0)
            return false;
        value |= data << shift;
        if (!(chunk & more))
            return true;
    }
}

bool bc_walk::align32()
{
    const uint64_t next = (pos + 31) & ~(uint64_t)31;
    if (next > bits)
        return false;
    pos = next;
    return true;
}

/* After an ENTER_SUBBLOCK id at `at` and the block id: the header, then a
 * new scope with the block-info abbreviations of that block id. */
bool bc_walk::enter_block(uint64_t at, uint32_t block_id, bool plain_header)
{
    if (scopes.size() >= BC_MAX_DEPTH)
        return false;
    uint64_t width, words;
    if (!read_vbr(4, 32, width) || width == 0 || width > BC_MAX_WIDTH || !align32() || !read(32, words))
        return false;
    const uint64_t end = pos + words * 32;
    if (end > bits || (!scopes.empty() && end > scopes.back().end))
        return false;
    bc_scope scope{ block_id, (uint32_t)width, end, {}, 0 };
    /* The reader gives nested blocks of the module the block-info
     * abbreviations; blocks it reads with the top-level cursor (the
     * identification block, the string and symbol tables) get none. */
    if (seen_block_info)
        for (const auto &entry : block_info)
            if (entry.first == block_id)
                scope.abbrevs = entry.second;
    if (!scopes.empty()) {
        bc_scope &parent = scopes.back();
        ++parent.sub_blocks;
        if (parent.block_id == BC_MODULE_BLOCK)
            module_children.push_back({ at, block_id, plain_header });
    }
    scopes.push_back(std::move(scope));
    return true;
}

bool bc_walk::define_abbrev(bc_abbrev &abbrev)
{
    uint64_t count;
    if (!read_vbr(5, 32, count) || count == 0 || count > bits - pos)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t literal, encoding, width;
        if (!read(1, literal))
            return false;
        if (literal) {
            if (!read_vbr(8, 64, width))
                return false;
            abbrev.push_back({ BC_LITERAL, width });
            continue;
        }
        if (!read(3, encoding) || encoding < BC_FIXED || encoding > BC_BLOB)
            return false;
        if (encoding == BC_FIXED || encoding == BC_VBR) {
            if (!read_vbr(5, 32, width) || width > BC_MAX_WIDTH || (encoding == BC_VBR && width == 1))
                return false;
            /* A field of no bits is the literal 0, as the reader takes it. */
            abbrev.push_back(width == 0 ? bc_op{ BC_LITERAL, 0 } : bc_op{ (uint8_t)encoding, width });
        } else {
            abbrev.push_back({ (uint8_t)encoding, 0 });
        }
    }
    /* The shapes the reader assumes without checking: a scalar first, an
     * array only second to last and followed by a scalar encoding, a blob
     * only last. */
    const size_t n = abbrev.size();
    if (abbrev[0].encoding == BC_ARRAY || abbrev[0].encoding == BC_BLOB)
        return false;
    for (size_t i = 1; i < n; ++i) {
        if (abbrev[i].encoding == BC_ARRAY) {
            if (i + 2 != n)
                return false;
            const uint8_t element = abbrev[i + 1].encoding;
            if (element != BC_FIXED && element != BC_VBR && element != BC_CHAR6)
                return false;
        } else if (abbrev[i].encoding == BC_BLOB && i + 1 != n) {
            return false;
        }
    }
    return true;
}

bool bc_walk::read_scalar(const bc_op &op, uint64_t &value)
{
    switch (op.encoding) {
    case BC_LITERAL:
        value = op.value;
        return true;
    case BC_FIXED:
        return read(op.value, value);
    case BC_VBR:
        return read_vbr(op.value, 64, value);
    case BC_CHAR6:
        return read(6, value);
    default:
        return false;
    }
}

/* One record, its code first in `values`; only the first few operands are
 * kept, which is all the offsets need. */
bool bc_walk::read_record(uint32_t id, std::vector<uint64_t> &values)
{
    constexpr size_t KEEP = 3;
    const uint64_t end = scopes.back().end;
    values.clear();
    auto keep = [&](uint64_t value) {
        if (values.size() < KEEP)
            values.push_back(value);
    };
    if (id == BC_UNABBREV_RECORD) {
        uint64_t code, count, value;
        if (!read_vbr(6, 32, code) || !read_vbr(6, 32, count) || count > end - pos)
            return false;
        keep(code);
        for (uint64_t i = 0; i < count; ++i) {
            if (!read_vbr(6, 64, value))
                return false;
            keep(value);
        }
        return pos <= end;
    }
    const bc_abbrev_list &abbrevs = scopes.back().abbrevs;
    if (id - BC_FIRST_APPLICATION_ABBREV >= abbrevs.size())
        return false;
    const bc_abbrev &abbrev = *abbrevs[id - BC_FIRST_APPLICATION_ABBREV];
    for (size_t i = 0; i < abbrev.size(); ++i) {
        const bc_op &op = abbrev[i];
        uint64_t value, count;
        if (op.encoding == BC_ARRAY) {
            if (!read_vbr(6, 32, count) || count > end - pos)
                return false;
            for (uint64_t e = 0; e < count; ++e) {
                if (!read_scalar(abbrev[i + 1], value))
                    return false;
                keep(value);
            }
            break;
        }
        if (op.encoding == BC_BLOB) {
            if (!read_vbr(6, 32, count) || !align32() || count > (end - pos) / 8)
                return false;
            pos += count * 8;
            if (!align32())
                return false;
            break;
        }
        if (!read_scalar(op, value))
            return false;
        keep(value);
    }
    return pos <= end;
}

/* The blocks of the current scope until its END_BLOCK, nested blocks
 * included. The block-info block's abbreviations go to the blocks they
 * name; its records are never abbreviated. */
bool bc_walk::walk_block()
{
    const size_t depth = scopes.size();
    std::vector<uint64_t> record;
    uint32_t info_target = UINT32_MAX;
    while (scopes.size() >= depth) {
        bc_scope &scope = scopes.back();
        const uint64_t at = pos;
        uint64_t id;
        if (!read(scope.width, id))
            return false;
        if (id == BC_END_BLOCK) {
            if (!align32() || pos != scope.end)
                return false;
            scopes.pop_back();
            continue;
        }
        if (id == BC_ENTER_SUBBLOCK) {
            uint64_t block_id;
            if (!read_vbr(BC_BLOCK_ID_WIDTH, 32, block_id))
                return false;
            const bool plain = pos - at == scope.width + BC_BLOCK_ID_WIDTH;
            if (block_id == BC_BLOCKINFO_BLOCK) {
                /* One block-info block, the module's first sub-block: the
                 * reader then gives every later block the same list. */
                if (scope.block_id != BC_MODULE_BLOCK || seen_block_info || scope.sub_blocks != 0)
                    return false;
                if (!enter_block(at, (uint32_t)block_id, plain))
                    return false;
                seen_block_info = true;
                info_target = UINT32_MAX;
                continue;
            }
            if (scope.block_id == BC_BLOCKINFO_BLOCK || !enter_block(at, (uint32_t)block_id, plain))
                return false;
            continue;
        }
        if (id == BC_DEFINE_ABBREV) {
            auto abbrev = std::make_shared<bc_abbrev>();
            if (!define_abbrev(*abbrev))
                return false;
            if (scope.block_id != BC_BLOCKINFO_BLOCK) {
                scope.abbrevs.push_back(std::move(abbrev));
                continue;
            }
            if (info_target == UINT32_MAX)
                return false;
            for (auto &entry : block_info)
                if (entry.first == info_target) {
                    entry.second.push_back(std::move(abbrev));
                    break;
                }
            continue;
        }
        if (scope.block_id == BC_BLOCKINFO_BLOCK && id != BC_UNABBREV_RECORD)
            return false;
        if (!read_record((uint32_t)id, record))
            return false;
        if (scope.block_id == BC_BLOCKINFO_BLOCK && record[0] == BC_BLOCKINFO_SETBID) {
            if (record.size() < 2 || record[1] > UINT32_MAX)
                return false;
            info_target = (uint32_t)record[1];
            bool known = false;
            for (const auto &entry : block_info)
                known = known || entry.first == info_target;
            if (!known)
                block_info.push_back({ info_target, {} });
        } else if (scope.block_id == BC_MODULE_BLOCK && record[0] == BC_MODULE_VSTOFFSET) {
            if (record.size() < 2)
                return false;
            vst_offsets.push_back(record[1]);
        } else if (scope.block_id == BC_VALUE_SYMTAB_BLOCK && record[0] == BC_VST_FNENTRY) {
            /* Only the module's own symbol table may place function
             * bodies; the reader would take one anywhere. */
            if (record.size() < 3 || scopes.size() < 2 || scopes[scopes.size() - 2].block_id != BC_MODULE_BLOCK)
                return false;
            function_offsets.push_back(record[2]);
        }
    }
    return true;
}

/* Offsets count 32-bit words from one word before the module's start. The
 * symbol table's must name a symbol table of the module; a function's must
 * name a function block of the module, whose header the reader skips by a
 * fixed amount, and no two functions may share one. A library module has
 * thousands of functions: the children are in stream order, so each offset
 * is a binary search, and shared bodies are found by sorting. */
bool bc_walk::offsets_land() const
{
    auto find = [&](uint64_t offset, uint32_t block_id) -> const bc_block_start * {
        if (offset == 0 || offset - 1 > (bits - module_base) / 32)
            return nullptr;
        const uint64_t at = module_base + (offset - 1) * 32;
        auto found = std::lower_bound(module_children.begin(), module_children.end(), at,
                                      [](const bc_block_start &start, uint64_t bit) { return start.at < bit; });
        return found != module_children.end() && found->at == at && found->block_id == block_id ? &*found
                                                                                                 : nullptr;
    };
    for (uint64_t offset : vst_offsets)
        if (!find(offset, BC_VALUE_SYMTAB_BLOCK))
            return false;
    for (uint64_t offset : function_offsets) {
        const bc_block_start *start = find(offset, BC_FUNCTION_BLOCK);
        if (!start || !start->plain_header)
            return false;
    }
    std::vector<uint64_t> sorted = function_offsets;
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

bool bc_walk::run()
{
    uint64_t magic;
    if (bits < 64 || bits % 32 != 0 || !read(32, magic) || magic != 0xDEC04342u)
        return false;
    /* The reader ignores a few bytes left at the end; the writer leaves
     * none, so the blocks must end with the stream. */
    bool seen_identification = false, seen_module = false;
    while (pos < bits) {
        const uint64_t at = pos;
        uint64_t id, block_id;
        if (!read(2, id) || id != BC_ENTER_SUBBLOCK || !read_vbr(BC_BLOCK_ID_WIDTH, 32, block_id))
            return false;
        const bool plain = pos - at == 2 + BC_BLOCK_ID_WIDTH;
        switch (block_id) {
        case BC_IDENTIFICATION_BLOCK:
            if (seen_identification || seen_module)
                return false;
            seen_identification = true;
            module_base = at;
            break;
        case BC_MODULE_BLOCK:
            if (seen_module)
                return false;
            if (!seen_identification)
                module_base = at;
            seen_module = true;
            break;
        case BC_STRTAB_BLOCK:
        case BC_SYMTAB_BLOCK:
            if (!seen_module)
                return false;
            break;
        default:
            return false;
        }
        if (!enter_block(at, (uint32_t)block_id, plain) || !walk_block())
            return false;
    }
    return seen_module && offsets_land();
}

} // namespace

bool clcc_bitcode_is_sound(const uint8_t *bytes, size_t size)
{
    if (!bytes)
        return false;
    bc_walk walk(bytes, size);
    return walk.run();
}
