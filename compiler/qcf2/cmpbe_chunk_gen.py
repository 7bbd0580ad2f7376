#!/usr/bin/env python3
"""Generates the QCF2 container code from its format description.

Usage: cmpbe_chunk_gen.py DESCRIPTION OUTPUT_DIR

Reads cmpbe_chunk_blocks.def (see the comment at its top for the rows) and
writes into OUTPUT_DIR:
  cmpbe_chunk.h        the block records, tags, enumerations, limits and the
                       declarations of the generated functions (C and C++)
  cmpbe_chunk_gen.cpp  the inner-size functions, the block table, the reader
                       and the writer
  cmpbe_chunk_cpp.cpp  the printer of a tree as C++ source (constant data)
  cmpbe_chunk_dump.cpp the dotted text dump
  cmpbe_chunk_copy.h   the deep copies of records into a vendor metadata
  cmpbe_chunk_copy.cpp pool (compiled with the pool, by compiler/backend/llvmext)

The description is checked before anything is written: every referenced tag,
count and enumeration must exist, every field must lie at its natural
alignment, and the minimum inner size computed from the items must equal the
minimum the row states.

Standard library only.
"""

import os
import re
import sys

# ---------------------------------------------------------------------------
# The description's model
# ---------------------------------------------------------------------------

SCALAR_WIDTH = {"U8": 1, "U16": 2, "U32": 4, "S32": 4, "B8": 1, "VERSION": 4,
                "ENUM8": 1, "ENUM16": 2, "ENUM32": 4, "RESERVED8": 1, "RESERVED16": 2}
SCALAR_CTYPE = {"U8": "u8", "U16": "u16", "U32": "u32", "S32": "s32", "B8": "b8",
                "VERSION": "u32"}


class DescriptionError(Exception):
    pass


class Enum:
    def __init__(self, name, limit, where):
        self.name = name              # e.g. TPGE_scalar_size
        self.limit = limit
        self.where = where
        self.values = []              # (value, name): named values
        self.flags = []               # (bit, name): named bits of a flag word
        self.subfields = []           # (field, mask, [(value, name)])
        self.dump_names = None        # names by value from 0, or None

    @property
    def ctype(self):
        return "cmpbe_chunk_" + self.name

    @property
    def limit_name(self):
        return self.name + "_MAX_VALUE_ALLOWED"


class Item:
    def __init__(self, kind, name, where, tag=None, count=None, enum=None,
                 value=None, members=None, number=None):
        self.kind = kind
        self.name = name
        self.where = where
        self.tag = tag                # nested block's tag
        self.count = count            # name of the count field of an array
        self.enum = enum              # enumeration name
        self.value = value            # VERSION's required value
        self.members = members or []  # UNION: [(field, tag)]
        self.number = number          # UNION: number of its size function

    @property
    def is_scalar(self):
        return self.kind in SCALAR_WIDTH

    @property
    def is_reserved(self):
        return self.kind in ("RESERVED8", "RESERVED16")


class Block:
    def __init__(self, tag, kind, declared_min, where):
        self.tag = tag
        self.kind = kind              # "BLOCK", "BYTES" or "STRING"
        self.declared_min = declared_min
        self.where = where
        self.items = []
        self.min = None               # computed
        self.fixed_size = None        # inner size when it never varies, else None

    @property
    def ctype(self):
        return "cmpbe_chunk_" + self.tag


class Description:
    def __init__(self):
        self.enums = {}
        self.enum_order = []
        self.blocks = {}
        self.block_order = []
        self.unions = []              # (number, name, holder block, item)

    def enum(self, name, where):
        if name not in self.enums:
            raise DescriptionError("%s: unknown enumeration %s" % (where, name))
        return self.enums[name]

    def block(self, tag, where):
        if tag not in self.blocks:
            raise DescriptionError("%s: unknown block %s" % (where, tag))
        return self.blocks[tag]


# ---------------------------------------------------------------------------
# Parsing
# ---------------------------------------------------------------------------

ROW = re.compile(r"^([A-Z_0-9]+)\((.*)\)$")
IDENT = re.compile(r"^[A-Za-z_][A-Za-z_0-9]*$")
TAG = re.compile(r"^[A-Za-z0-9]{4}$")


def parse_int(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise DescriptionError("%s: not a number: %r" % (where, text))


def parse_pairs(args, where):
    pairs = []
    for a in args:
        if "=" not in a:
            raise DescriptionError("%s: expected value=name, got %r" % (where, a))
        left, right = (x.strip() for x in a.split("=", 1))
        pairs.append((left, right))
    return pairs


def expect_args(args, n, row, where):
    if len(args) != n:
        raise DescriptionError("%s: %s takes %d arguments, got %d" % (where, row, n, len(args)))


def ident(name, where):
    if not IDENT.match(name):
        raise DescriptionError("%s: not an identifier: %r" % (where, name))
    return name


def tag(name, where):
    if not TAG.match(name):
        raise DescriptionError("%s: not a four-character tag: %r" % (where, name))
    return name


def parse(path):
    with open(path, encoding="ascii") as f:
        text = f.read()
    # Comments are replaced by as many newlines, so line numbers stay right.
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    desc = Description()
    current = None
    for lineno, raw in enumerate(text.split("\n"), 1):
        line = raw.strip()
        if not line:
            continue
        where = "%s:%d" % (os.path.basename(path), lineno)
        m = ROW.match(line)
        if not m:
            raise DescriptionError("%s: not a row: %r" % (where, line))
        row = m.group(1)
        args = [a.strip() for a in m.group(2).split(",")] if m.group(2).strip() else []

        if row == "ENUM":
            expect_args(args, 2, row, where)
            name = ident(args[0], where)
            if name in desc.enums:
                raise DescriptionError("%s: enumeration %s defined twice" % (where, name))
            desc.enums[name] = Enum(name, parse_int(args[1], where), where)
            desc.enum_order.append(name)
        elif row in ("VALUES", "FLAGS"):
            e = desc.enum(args[0], where)
            pairs = [(parse_int(v, where), ident(n, where)) for v, n in parse_pairs(args[1:], where)]
            (e.values if row == "VALUES" else e.flags).extend(pairs)
        elif row == "SUBFIELD":
            e = desc.enum(args[0], where)
            pairs = [(parse_int(v, where), ident(n, where)) for v, n in parse_pairs(args[3:], where)]
            e.subfields.append((ident(args[1], where), parse_int(args[2], where), pairs))
        elif row == "DUMP_NAMES":
            e = desc.enum(args[0], where)
            if e.dump_names is not None:
                raise DescriptionError("%s: dump names of %s given twice" % (where, e.name))
            e.dump_names = args[1:]
        elif row in ("BLOCK", "BYTES", "STRING"):
            expect_args(args, 2, row, where)
            if current is not None:
                raise DescriptionError("%s: block %s not closed" % (where, current.tag))
            t = tag(args[0], where)
            if t in desc.blocks:
                raise DescriptionError("%s: block %s defined twice" % (where, t))
            b = Block(t, row, parse_int(args[1], where), where)
            desc.blocks[t] = b
            desc.block_order.append(t)
            if row == "BLOCK":
                current = b
        elif row == "END":
            if current is None:
                raise DescriptionError("%s: END outside a block" % where)
            current = None
        else:
            if current is None:
                raise DescriptionError("%s: item %s outside a block" % (where, row))
            current.items.append(parse_item(row, args, where))
    if current is not None:
        raise DescriptionError("%s: block %s not closed" % (current.where, current.tag))
    return desc


def parse_item(row, args, where):
    if row in ("U8", "U16", "U32", "S32", "B8"):
        expect_args(args, 1, row, where)
        return Item(row, ident(args[0], where), where)
    if row == "VERSION":
        expect_args(args, 2, row, where)
        return Item(row, ident(args[0], where), where, value=parse_int(args[1], where))
    if row in ("ENUM8", "ENUM16", "ENUM32"):
        expect_args(args, 2, row, where)
        return Item(row, ident(args[0], where), where, enum=ident(args[1], where))
    if row in ("RESERVED8", "RESERVED16"):
        expect_args(args, 0, row, where)
        return Item(row, "reserved", where)
    if row in ("MANDATORY", "OPTIONAL"):
        expect_args(args, 2, row, where)
        return Item(row, ident(args[0], where), where, tag=tag(args[1], where))
    if row == "ARRAY":
        expect_args(args, 3, row, where)
        return Item(row, ident(args[0], where), where, tag=tag(args[1], where),
                    count=ident(args[2], where))
    if row in ("U32ARRAY", "U8ARRAY"):
        expect_args(args, 2, row, where)
        return Item(row, ident(args[0], where), where, count=ident(args[1], where))
    if row in ("U32ARRAY_OF", "U8ARRAY_OF"):
        expect_args(args, 3, row, where)
        return Item(row, ident(args[0], where), where, count=ident(args[1], where),
                    enum=ident(args[2], where))
    if row == "UNION":
        if len(args) < 4:
            raise DescriptionError("%s: UNION needs a number, a name and two members" % where)
        members = [(ident(f, where), tag(t, where)) for f, t in parse_pairs(args[2:], where)]
        return Item(row, ident(args[1], where), where, members=members,
                    number=parse_int(args[0], where))
    raise DescriptionError("%s: unknown row %s" % (where, row))


# ---------------------------------------------------------------------------
# Checks and derived facts
# ---------------------------------------------------------------------------

def check(desc):
    if "QCF2" not in desc.blocks:
        raise DescriptionError("no root block QCF2")
    for e in (desc.enums[n] for n in desc.enum_order):
        if not 0 <= e.limit <= 0xFFFFFFFF:
            raise DescriptionError("%s: limit of %s out of range" % (e.where, e.name))
        for v, n in e.values + e.flags:
            if v > e.limit:
                raise DescriptionError("%s: %s_%s above the limit" % (e.where, e.name, n))
        if e.dump_names is not None and len(e.dump_names) != e.limit + 1:
            raise DescriptionError("%s: %s has %d dump names for %d values"
                                   % (e.where, e.name, len(e.dump_names), e.limit + 1))

    numbers = set()
    for t in desc.block_order:
        b = desc.blocks[t]
        names = set()
        earlier_scalars = {}
        for it in b.items:
            if not it.is_reserved:
                if it.name in names:
                    raise DescriptionError("%s: field %s repeated in %s" % (it.where, it.name, t))
                names.add(it.name)
            for member, mtag in it.members:
                if member in names:
                    raise DescriptionError("%s: field %s repeated in %s" % (it.where, member, t))
                names.add(member)
                desc.block(mtag, it.where)
            if it.tag:
                desc.block(it.tag, it.where)
            if it.enum:
                desc.enum(it.enum, it.where)
            if it.count:
                c = earlier_scalars.get(it.count)
                if c is None or c.kind not in ("U8", "U16", "U32"):
                    raise DescriptionError("%s: count %s of %s is not an earlier integer field"
                                           % (it.where, it.count, it.name))
            if it.kind == "UNION":
                if it.number in numbers:
                    raise DescriptionError("%s: union number %d used twice" % (it.where, it.number))
                numbers.add(it.number)
                desc.unions.append((it.number, it.name, b, it))
            if it.is_scalar:
                earlier_scalars[it.name] = it
        check_alignment(b)
        check_optional_run(b)
    desc.unions.sort(key=lambda u: u[0])
    if [u[0] for u in desc.unions] != list(range(1, len(desc.unions) + 1)):
        raise DescriptionError("union numbers must run from 1 without gaps")

    for t in desc.block_order:
        compute_min(desc, desc.blocks[t], [])
    for t in desc.block_order:
        compute_fixed(desc, desc.blocks[t])
    for t in desc.block_order:
        b = desc.blocks[t]
        if b.min != b.declared_min:
            raise DescriptionError("%s: %s states minimum %d, its items give %d"
                                   % (b.where, t, b.declared_min, b.min))
    reached = set()
    reach(desc, "QCF2", reached)
    unreached = [t for t in desc.block_order if t not in reached]
    if unreached:
        raise DescriptionError("blocks not reachable from QCF2: %s" % ", ".join(unreached))


def check_alignment(b):
    """Integers lie at their natural alignment; nested blocks and arrays of
    integers start at multiples of 4; the payload ends at one."""
    offset = 0
    for it in b.items:
        if it.is_scalar:
            w = SCALAR_WIDTH[it.kind]
            if offset % w:
                raise DescriptionError("%s: %s at offset %d is not %d-aligned"
                                       % (it.where, it.name, offset, w))
            offset += w
        elif it.kind == "U8ARRAY" or it.kind == "U8ARRAY_OF":
            if offset % 4:
                raise DescriptionError("%s: %s does not start 4-aligned" % (it.where, it.name))
            # padded to a multiple of 4 after the bytes
        elif offset % 4:
            raise DescriptionError("%s: %s does not start 4-aligned" % (it.where, it.name))
    if offset % 4:
        raise DescriptionError("%s: %s does not end 4-aligned" % (b.where, b.tag))


def check_optional_run(b):
    """The reader keeps one header in hand through a run of optional blocks,
    so once an optional block appears only nested blocks may follow."""
    seen_optional = False
    for it in b.items:
        if it.kind == "OPTIONAL":
            seen_optional = True
        elif seen_optional and it.kind != "MANDATORY":
            raise DescriptionError("%s: %s follows an optional block in %s"
                                   % (it.where, it.name, b.tag))


def depth_block(desc):
    """The block that every nesting cycle passes through: the reader counts
    nesting at it to bound its recursion on forged input."""
    edges = {t: [] for t in desc.block_order}
    for t in desc.block_order:
        for it in desc.blocks[t].items:
            if it.tag:
                edges[t].append(it.tag)
            edges[t].extend(m for _, m in it.members)

    def acyclic(removed):
        state = {}

        def visit(t):
            if t == removed:
                return True
            if state.get(t) == 1:
                return False
            if state.get(t) == 2:
                return True
            state[t] = 1
            ok = all(visit(c) for c in edges[t])
            state[t] = 2
            return ok

        return all(visit(t) for t in desc.block_order)

    if acyclic(None):
        return None
    for t in desc.block_order:
        if acyclic(t):
            return t
    raise DescriptionError("no single block breaks every nesting cycle")


def compute_min(desc, b, stack):
    """Fixed fields, plus 8 and the minimum of each mandatory block; a union
    counts its member's header only; arrays and optional blocks count 0."""
    if b.min is not None:
        return b.min
    if b.tag in stack:
        raise DescriptionError("%s: %s embeds itself" % (b.where, b.tag))
    total = 0
    for it in b.items:
        if it.is_scalar:
            total += SCALAR_WIDTH[it.kind]
        elif it.kind == "MANDATORY":
            total += 8 + compute_min(desc, desc.blocks[it.tag], stack + [b.tag])
        elif it.kind == "UNION":
            total += 8
    b.min = total
    return total


def compute_fixed(desc, b):
    """The inner size when every instance has the same one, else None."""
    if b.kind != "BLOCK":
        return None
    total = 0
    for it in b.items:
        if it.is_scalar:
            total += SCALAR_WIDTH[it.kind]
        elif it.kind == "MANDATORY":
            child = compute_fixed(desc, desc.blocks[it.tag])
            if child is None:
                return None
            total += 8 + child
        else:
            return None
    b.fixed_size = total
    return total


def reach(desc, t, reached):
    if t in reached:
        return
    reached.add(t)
    for it in desc.blocks[t].items:
        if it.tag:
            reach(desc, it.tag, reached)
        for _, mtag in it.members:
            reach(desc, mtag, reached)


def tag_value(t):
    return ord(t[0]) | ord(t[1]) << 8 | ord(t[2]) << 16 | ord(t[3]) << 24


# ---------------------------------------------------------------------------
# Output helpers
# ---------------------------------------------------------------------------

BANNER = ("/* Generated by compiler/qcf2/cmpbe_chunk_gen.py from cmpbe_chunk_blocks.def;\n"
          " * edit those, not this file. */\n")


def hexval(v):
    return "0x%X" % v if v > 9 else str(v)


def record_fields(desc, b):
    """(C type, field name) of a block's record, in payload order."""
    fields = []
    for it in b.items:
        k = it.kind
        if it.is_reserved:
            continue
        if k in SCALAR_CTYPE:
            fields.append((SCALAR_CTYPE[k], it.name))
        elif k in ("ENUM8", "ENUM16", "ENUM32"):
            fields.append((desc.enums[it.enum].ctype, it.name))
        elif k == "MANDATORY":
            fields.append(("cmpbe_chunk_" + it.tag, it.name))
        elif k in ("OPTIONAL", "ARRAY"):
            fields.append(("cmpbe_chunk_" + it.tag + " *", it.name))
        elif k == "U32ARRAY":
            fields.append(("u32 *", it.name))
        elif k == "U8ARRAY":
            fields.append(("u8 *", it.name))
        elif k in ("U32ARRAY_OF", "U8ARRAY_OF"):
            fields.append((desc.enums[it.enum].ctype + " *", it.name))
        elif k == "UNION":
            for member, mtag in it.members:
                fields.append(("cmpbe_chunk_" + mtag + " *", member))
        else:
            raise AssertionError(k)
    return fields


def embed_order(desc):
    """Blocks ordered so that every embedded record is defined before its holder."""
    order, done = [], set()

    def visit(t):
        if t in done:
            return
        done.add(t)
        for it in desc.blocks[t].items:
            if it.kind == "MANDATORY":
                visit(it.tag)
        order.append(t)

    for t in desc.block_order:
        visit(t)
    return order


# ---------------------------------------------------------------------------
# cmpbe_chunk.h
# ---------------------------------------------------------------------------

def gen_header(desc):
    out = [BANNER]
    out.append("""/* The QCF2 container's block records: one record cmpbe_chunk_<TAG> per block
 * kind, rooted in cmpbe_chunk_QCF2. Reserved fields have no record field;
 * enumerations and flag words are 32-bit; b8 is one byte; a mandatory nested
 * block is embedded; an optional block or union member is a pointer, null when
 * absent; an array is its count field and a pointer to its elements, null
 * when the count is 0. A tree read from a stream lives in the stream's
 * allocator and has no free operation of its own.
 *
 * Compiles as C and as C++. */
#ifndef CMPBE_CHUNK_H
#define CMPBE_CHUNK_H

#include <stddef.h>
#include <stdint.h>

/* The container's own integer names, which its printed form uses too. */
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint8_t b8;

typedef struct cmpbe_chunk_stream cmpbe_chunk_stream;
""")

    out.append("/* Block tags: four ASCII characters in reading order, as a little-endian u32. */\n")
    for t in desc.block_order:
        out.append("#define CMPBE_CHUNK_TAG_%s 0x%08Xu /* '%s' */\n" % (t, tag_value(t), t))
    out.append("\n/* Minimum inner sizes. */\n")
    for t in desc.block_order:
        out.append("#define CMPBE_CHUNK_MIN_INNER_SIZE_%s %du\n" % (t, desc.blocks[t].min))
    out.append("\n#define CMPBE_CHUNK_BLOCK_COUNT %d\n" % len(desc.block_order))
    out.append("\n/* X(TAG) for every block kind, in description order. */\n")
    out.append("#define CMPBE_CHUNK_FOR_EACH_BLOCK(X) \\\n")
    for i, t in enumerate(desc.block_order):
        out.append("    X(%s)%s\n" % (t, " \\" if i + 1 < len(desc.block_order) else ""))

    out.append("\n/* Enumerations and flag words: 32-bit in the records; the largest value\n"
               " * each accepts is its MAX_VALUE_ALLOWED (flag words compare as numbers). */\n")
    for n in desc.enum_order:
        e = desc.enums[n]
        out.append("typedef u32 %s;\n" % e.ctype)
        out.append("enum {\n")
        for v, name in e.values:
            out.append("    %s_%s = %s,\n" % (e.ctype, name, hexval(v)))
        for v, name in e.flags:
            out.append("    %s_%s = 0x%X,\n" % (e.ctype, name, v))
        for field, mask, pairs in e.subfields:
            out.append("    %s_%s_mask = %d,\n" % (e.ctype, field, mask))
            for v, name in pairs:
                out.append("    %s_%s_%s = %d,\n" % (e.ctype, field, name, v))
        out.append("    %s_MAX_VALUE_ALLOWED = %s\n" % (e.ctype, hexval(e.limit)))
        out.append("};\n")

    out.append("\n")
    for t in desc.block_order:
        out.append("typedef struct %s %s;\n" % (desc.blocks[t].ctype, desc.blocks[t].ctype))
    out.append("\n")
    for t in embed_order(desc):
        b = desc.blocks[t]
        if b.kind == "STRING":
            out.append("/* A string: `size` is the text's length without its NUL, `data` the\n"
                       " * NUL-terminated text. */\n")
            out.append("struct %s {\n    u32 size;\n    u8 *data;\n};\n\n" % b.ctype)
            continue
        if b.kind == "BYTES":
            out.append("/* A byte payload: `size` bytes at `data` (after reading: the padded size). */\n")
            out.append("struct %s {\n    u32 size;\n    u8 *data;\n};\n\n" % b.ctype)
            continue
        out.append("struct %s {\n" % b.ctype)
        for ctype, name in record_fields(desc, b):
            sep = "" if ctype.endswith("*") else " "
            out.append("    %s%s%s;\n" % (ctype, sep, name))
        out.append("};\n\n")

    out.append("""#ifdef __cplusplus
extern "C" {
#endif

/* The names of an enumeration's values or of a flag word's bits, as the
 * container's views print them. An enumeration names each of its values
 * at most once; a flag set lists its names in printing order, each with
 * the bits it stands for (a value of 0 or of several bits is a name too). */
typedef struct cmpbe_chunk_name {
    u32 value;
    const char *name;
} cmpbe_chunk_name;
typedef struct cmpbe_chunk_name_table {
    const cmpbe_chunk_name *names;
    u32 count;
    u32 is_flag_set;
} cmpbe_chunk_name_table;
@@NAMES_DECL@@
/* One row per block kind, in description order. */
typedef struct cmpbe_chunk_block_info {
    u32 tag;
    u32 min_inner_size;
    const char *name;
} cmpbe_chunk_block_info;
extern const cmpbe_chunk_block_info cmpbe_chunk_blocks[CMPBE_CHUNK_BLOCK_COUNT];

/* Inner sizes computed from records, byte for byte what the writer emits
 * after a block's size field. Each takes a complete record: every array
 * pointer holds its count's elements and each union has a member set (one
 * without any ends the process). */
""")
    for t in desc.block_order:
        b = desc.blocks[t]
        out.append("u32 cmpbe_chunk_get_inner_size_%s(const %s *record);\n" % (t, b.ctype))
    for number, name, holder, _ in desc.unions:
        out.append("/* Union '%s': the inner size of the member that is set. */\n" % name)
        out.append("u32 cmpbe_chunk_get_inner_size_union_%d(const %s *record);\n" % (number, holder.ctype))
    out.append("""
/* Reads a container from an input stream (cmpbe_chunk_read_stream_init) into
 * a tree allocated with the stream's malloc: 0, 2 or 3. On failure the one
 * message has gone to report_error, and *root holds the partial tree when the
 * root was allocated (release it with its allocator; do not use it). */
int cmpbe_chunk_read_QCF2(cmpbe_chunk_stream *stream, cmpbe_chunk_QCF2 **root);

/* Writers: tag, inner size and payload of one block (with everything below
 * it) appended to an output stream; a null record writes nothing. 0, 2 or 3;
 * after a failure the stream holds a partial container to discard.
 * cmpbe_chunk_write_QCF2 writes a whole container. */
""")
    for t in desc.block_order:
        b = desc.blocks[t]
        out.append("int cmpbe_chunk_write_%s(cmpbe_chunk_stream *stream, const %s *record);\n" % (t, b.ctype))
    out.append("""
#ifdef __cplusplus
}
#endif

#endif
""")
    decl = "".join("extern const cmpbe_chunk_name_table cmpbe_chunk_names_%s;\n" % n for n in desc.enum_order)
    return "".join(out).replace("@@NAMES_DECL@@\n", decl)


def enum_names(e):
    """(value, printed name) rows of an enumeration or flag set, and whether
    it is a flag set. The dump names give the printed names where present
    (INVALID marks a value without one), else the named values; flag words
    list their bits, two-field words each field's values and then its mask."""
    if e.flags:
        return [(v, n) for v, n in e.flags], True
    if e.subfields:
        rows = []
        for field, mask, pairs in e.subfields:
            rows.extend((v, "%s_%s" % (field, n)) for v, n in pairs)
            rows.append((mask, "%s_mask" % field))
        return rows, True
    if e.dump_names is not None:
        return [(v, n) for v, n in enumerate(e.dump_names) if n != "INVALID"], False
    return [(v, n) for v, n in e.values], False


def gen_name_tables(desc):
    out = ["/* The printed names of every enumeration and flag word. */\n"]
    for n in desc.enum_order:
        rows, flag_set = enum_names(desc.enums[n])
        if rows:
            out.append("static const cmpbe_chunk_name cmpbe_chunkp_name_rows_%s[%d] = {\n" % (n, len(rows)))
            for v, name in rows:
                out.append("    { 0x%Xu, %s },\n" % (v, c_string(name)))
            out.append("};\n")
        out.append("const cmpbe_chunk_name_table cmpbe_chunk_names_%s = { %s, %du, %du };\n"
                   % (n, "cmpbe_chunkp_name_rows_" + n if rows else "0", len(rows), 1 if flag_set else 0))
    out.append("\n")
    return "".join(out)


# ---------------------------------------------------------------------------
# cmpbe_chunk_gen.cpp
# ---------------------------------------------------------------------------

def size_expr(desc, t, ref):
    """C expression for the inner size of block t held at `ref` (a pointer)."""
    b = desc.blocks[t]
    if b.fixed_size is not None:
        return "%du" % b.fixed_size
    return "cmpbe_chunk_get_inner_size_%s(%s)" % (t, ref)


def gen_size_function(desc, b):
    out = ["u32 cmpbe_chunk_get_inner_size_%s(const %s *record)\n{\n" % (b.tag, b.ctype)]
    if b.kind == "STRING":
        out.append("    /* the text, its NUL and NULs up to a multiple of 4 */\n")
        out.append("    return (record->size + 4u) & ~3u;\n}\n")
        return "".join(out)
    if b.kind == "BYTES":
        out.append("    return (record->size + 3u) & ~3u;\n}\n")
        return "".join(out)
    if b.fixed_size is not None:
        out.append("    (void)record;\n    return %du;\n}\n" % b.fixed_size)
        return "".join(out)
    constant = 0
    body = []
    for it in b.items:
        k = it.kind
        f = "record->" + it.name
        if it.is_scalar:
            constant += SCALAR_WIDTH[k]
        elif k == "MANDATORY":
            child = desc.blocks[it.tag]
            constant += 8
            if child.fixed_size is not None:
                constant += child.fixed_size
            else:
                body.append("    size += %s;\n" % size_expr(desc, it.tag, "&" + f))
        elif k == "OPTIONAL":
            body.append("    if (%s)\n        size += 8u + %s;\n" % (f, size_expr(desc, it.tag, f)))
        elif k == "ARRAY":
            elem = desc.blocks[it.tag]
            count = "record->" + it.count
            if elem.fixed_size is not None:
                body.append("    size += %s * %du;\n" % (count, 8 + elem.fixed_size))
            else:
                body.append("    CMPBE_CHUNK_ASSERT(!%s || %s, \"array '%s' holds its elements\");\n"
                            % (count, f, it.name))
                body.append("    for (u32 i = 0; i < %s; ++i)\n" % count)
                body.append("        size += 8u + cmpbe_chunk_get_inner_size_%s(&%s[i]);\n" % (it.tag, f))
        elif k in ("U32ARRAY", "U32ARRAY_OF"):
            body.append("    size += 4u * record->%s;\n" % it.count)
        elif k in ("U8ARRAY", "U8ARRAY_OF"):
            body.append("    size += (record->%s + 3u) & ~3u;\n" % it.count)
        elif k == "UNION":
            constant += 8
            body.append("    size += cmpbe_chunk_get_inner_size_union_%d(record);\n" % it.number)
        else:
            raise AssertionError(k)
    out.append("    u32 size = %du; /* fixed fields and nested headers */\n" % constant)
    out.extend(body)
    out.append("    return size;\n}\n")
    return "".join(out)


def gen_union_function(desc, number, name, holder, item):
    out = ["u32 cmpbe_chunk_get_inner_size_union_%d(const %s *record)\n{\n" % (number, holder.ctype)]
    out.append("    /* The writer refuses a union with several members after this runs;\n"
               "     * the first one is sized meanwhile. */\n")
    for member, mtag in item.members:
        out.append("    if (record->%s)\n        return %s;\n"
                   % (member, size_expr(desc, mtag, "record->" + member)))
    out.append("    CMPBE_CHUNK_ASSERT(0, \"Union '%s' has no set block\");\n" % name)
    out.append("    return 0;\n}\n")
    return "".join(out)


def gen_source(desc):
    out = [BANNER]
    out.append("""/* The container's block table, inner sizes, reader and writer. */
#include "compiler/qcf2/src/zuno_qcf2_priv.h"

const cmpbe_chunk_block_info cmpbe_chunk_blocks[CMPBE_CHUNK_BLOCK_COUNT] = {
""")
    for t in desc.block_order:
        out.append("    { CMPBE_CHUNK_TAG_%s, CMPBE_CHUNK_MIN_INNER_SIZE_%s, \"%s\" },\n" % (t, t, t))
    out.append("};\n\n")
    out.append(gen_name_tables(desc))
    for t in desc.block_order:
        out.append(gen_size_function(desc, desc.blocks[t]))
        out.append("\n")
    for number, name, holder, item in desc.unions:
        out.append(gen_union_function(desc, number, name, holder, item))
        out.append("\n")
    out.append(gen_reader(desc))
    out.append(gen_writer(desc))
    return "".join(out)



# ---------------------------------------------------------------------------
# The reader
# ---------------------------------------------------------------------------

READ_WIDTH = {1: ("u8", "cmpbe_chunk_read_u8"), 2: ("u16", "cmpbe_chunk_read_u16"),
              4: ("u32", "cmpbe_chunk_read_u32")}
WRITE_FN = {1: ("u8", "cmpbe_chunk_write_u8"), 2: ("u16", "cmpbe_chunk_write_u16"),
            4: ("u32", "cmpbe_chunk_write_u32")}


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def read_child(desc, t, dest, ind):
    """Statements reading block t's payload from `sub` (its inner size in
    `size`) into the record at pointer expression `dest`."""
    b = desc.blocks[t]
    if b.kind == "STRING":
        return ["%sQCF2_TRY(cmpbe_chunk_read_stri_data(&sub, %s, size));\n" % (ind, dest)]
    if b.kind == "BYTES":
        field = dest[1:] + "." if dest.startswith("&") else dest + "->"
        return ["%s%ssize = size;\n" % (ind, field),
                "%sQCF2_TRY(cmpbe_chunk_read_binary(&sub, size, size, (void **)&%sdata));\n" % (ind, field)]
    return ["%sQCF2_TRY(cmpbe_chunkp_read_%s(&sub, %s, depth));\n" % (ind, t, dest)]


def gen_reader_function(desc, b, depth_tag):
    out = ["static int cmpbe_chunkp_read_%s(cmpbe_chunk_stream *s, %s *r, unsigned depth)\n{\n"
           % (b.tag, b.ctype)]
    body = []
    uses = set()
    if b.tag == depth_tag:
        body.append("    if (depth == CMPBE_CHUNKP_MAX_TYPE_DEPTH)\n")
        body.append("        return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, %s);\n"
                    % c_string("Block %s nested deeper than 64 levels" % b.tag))
        body.append("    ++depth;\n")
    in_chain = False
    n = len(b.items)
    for idx, it in enumerate(b.items):
        last = idx == n - 1
        k = it.kind
        f = "r->" + it.name
        body.append("    /* %s */\n" % (it.name if not it.is_reserved else "reserved"))
        if k in ("U8", "U16", "U32", "B8", "ENUM8", "ENUM16", "ENUM32", "S32", "VERSION"):
            w = SCALAR_WIDTH[k]
            ctype, fn = READ_WIDTH[w]
            if k in ("U8", "U16", "U32", "VERSION"):
                body.append("    QCF2_TRY(%s(s, &%s));\n" % (fn, f))
            else:
                body.append("    {\n        %s v;\n        QCF2_TRY(%s(s, &v));\n" % (ctype, fn))
                cast = "(s32)" if k == "S32" else ""
                body.append("        %s = %sv;\n" % (f, cast))
                if k == "B8":
                    body.append("        if (v > 1)\n            return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, %s);\n"
                                % c_string("Value read for '%s' larger than 1" % it.name))
                elif k != "S32":
                    e = desc.enums[it.enum]
                    if e.limit < (1 << (8 * w)) - 1:
                        body.append("        if (v > %s_MAX_VALUE_ALLOWED)\n" % e.ctype)
                        body.append("            return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, %s);\n"
                                    % c_string("Value read for '%s' larger than %s" % (it.name, e.limit_name)))
                body.append("    }\n")
            if k == "VERSION":
                body.append("    QCF2_TRY(cmpbe_chunkp_check_version(s, %s, %du));\n" % (f, it.value))
        elif it.is_reserved:
            body.append("    QCF2_TRY(cmpbe_chunkp_read_reserved%d(s));\n" % (8 * SCALAR_WIDTH[k]))
        elif k == "MANDATORY" and not in_chain:
            uses.update(("sub", "size"))
            child = desc.blocks[it.tag]
            body.append("    QCF2_TRY(cmpbe_chunkp_open_block(s, &sub, CMPBE_CHUNK_TAG_%s, %du, &size));\n"
                        % (it.tag, child.min))
            if b.tag == "CMMN" and it.tag == "SSYM":
                # A reader of the code alone leaves these tables empty; the
                # uniforms only when it knows their addresses otherwise, as
                # relocations name them.
                flag = "skip_uniform_table" if it.name == "suni" else "skip_interface_tables"
                body.append("    if (!s->%s)\n" % flag)
                body.extend(read_child(desc, it.tag, "&" + f, "        "))
            else:
                body.extend(read_child(desc, it.tag, "&" + f, "    "))
        elif k == "MANDATORY":
            # A mandatory block after optional ones takes the header in hand.
            child = desc.blocks[it.tag]
            body.append("    if (tag != CMPBE_CHUNK_TAG_%s)\n" % it.tag)
            body.append("        return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, %s);\n"
                        % c_string("Unexpected block type (was expecting %s)" % it.tag))
            if child.min:
                body.append("    if (size < %du)\n" % child.min)
                body.append("        return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, %s);\n"
                            % c_string("Reported size for block %s is smaller than expected" % it.tag))
            body.append("    QCF2_TRY(cmpbe_chunk_set_substream(s, &sub, size));\n")
            body.extend(read_child(desc, it.tag, "&" + f, "    "))
            if not last:
                body.append("    QCF2_TRY(cmpbe_chunk_read_header(s, &tag, &size));\n")
        elif k == "OPTIONAL":
            uses.update(("sub", "size", "tag"))
            child = desc.blocks[it.tag]
            if not in_chain:
                body.append("    QCF2_TRY(cmpbe_chunk_read_header(s, &tag, &size));\n")
                in_chain = True
            body.append("    if (tag == CMPBE_CHUNK_TAG_%s) {\n" % it.tag)
            body.append("        QCF2_TRY(cmpbe_chunkp_open_optional(s, &sub, (void **)&%s, sizeof(%s), "
                        "CMPBE_CHUNK_TAG_%s, size, %du));\n" % (f, child.ctype, it.tag, child.min))
            body.extend(read_child(desc, it.tag, f, "        "))
            if not last:
                body.append("        QCF2_TRY(cmpbe_chunk_read_header(s, &tag, &size));\n")
            body.append("    }\n")
        elif k == "ARRAY":
            uses.update(("sub", "size"))
            child = desc.blocks[it.tag]
            count = "r->" + it.count
            body.append("    if (%s) {\n" % count)
            body.append("        QCF2_TRY(cmpbe_chunkp_alloc_array(s, (void **)&%s, %s, sizeof(%s), "
                        "CMPBE_CHUNK_TAG_%s, %du));\n" % (f, count, child.ctype, it.tag, 8 + child.min))
            body.append("        for (u32 i = 0; i < %s; ++i) {\n" % count)
            body.append("            QCF2_TRY(cmpbe_chunkp_open_block(s, &sub, CMPBE_CHUNK_TAG_%s, %du, &size));\n"
                        % (it.tag, child.min))
            body.extend(read_child(desc, it.tag, "&%s[i]" % f, "            "))
            body.append("        }\n    }\n")
        elif k in ("U32ARRAY", "U32ARRAY_OF"):
            body.append("    QCF2_TRY(cmpbe_chunk_read_binary(s, 4ull * r->%s, 4ull * r->%s, (void **)&%s));\n"
                        % (it.count, it.count, f))
        elif k in ("U8ARRAY", "U8ARRAY_OF"):
            body.append("    QCF2_TRY(cmpbe_chunkp_read_u8_array(s, (void **)&%s, r->%s, %d, %s));\n"
                        % (f, it.count, 1 if k == "U8ARRAY" else 4,
                           c_string("Padding is not set to zero in field '%s'" % it.name)))
        elif k == "UNION":
            uses.update(("sub", "size", "tag"))
            body.append("    QCF2_TRY(cmpbe_chunk_read_header(s, &tag, &size));\n")
            body.append("    switch (tag) {\n")
            for member, mtag in it.members:
                child = desc.blocks[mtag]
                body.append("    case CMPBE_CHUNK_TAG_%s:\n" % mtag)
                body.append("        QCF2_TRY(cmpbe_chunkp_open_member(s, &sub, (void **)&r->%s, sizeof(%s), "
                            "CMPBE_CHUNK_TAG_%s, size, %du));\n" % (member, child.ctype, mtag, child.min))
                body.extend(read_child(desc, mtag, "r->" + member, "        "))
                body.append("        break;\n")
            body.append("    default:\n")
            body.append("        return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, \"Expected chunk not found\");\n")
            body.append("    }\n")
        else:
            raise AssertionError(k)
    if "sub" in uses:
        out.append("    cmpbe_chunk_stream sub;\n")
    if "tag" in uses:
        out.append("    u32 tag;\n")
    if "size" in uses:
        out.append("    u32 size;\n")
    if b.tag != depth_tag and not any("depth" in line for line in body):
        out.append("    (void)depth;\n")
    out.extend(body)
    out.append("    return CMPBE_CHUNK_OK;\n}\n")
    return "".join(out)


def gen_reader(desc):
    depth_tag = depth_block(desc)
    root = desc.blocks["QCF2"]
    out = ["/* ---- reader ---- */\n\n"]
    for t in desc.block_order:
        b = desc.blocks[t]
        if b.kind == "BLOCK":
            out.append("static int cmpbe_chunkp_read_%s(cmpbe_chunk_stream *s, %s *r, unsigned depth);\n"
                       % (t, b.ctype))
    out.append("\n")
    for t in desc.block_order:
        b = desc.blocks[t]
        if b.kind == "BLOCK":
            out.append(gen_reader_function(desc, b, depth_tag))
            out.append("\n")
    out.append("""int cmpbe_chunk_read_QCF2(cmpbe_chunk_stream *stream, cmpbe_chunk_QCF2 **root)
{
    CMPBE_CHUNK_ASSERT(stream && stream->malloc, "stream->malloc");
    *root = nullptr;
    u32 tag, size;
    QCF2_TRY(cmpbe_chunk_read_header(stream, &tag, &size));
    if (tag != CMPBE_CHUNK_TAG_QCF2)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, "Unexpected block type (was expecting QCF2)");
    if (size < %du)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_INVALID, "Reported size for block QCF2 is smaller than expected");
    /* Stored at once: a failed read leaves the partial tree to the caller. */
    *root = (cmpbe_chunk_QCF2 *)cmpbe_chunkp_alloc(stream, sizeof(cmpbe_chunk_QCF2));
    if (!*root)
        return cmpbe_chunkp_fail(stream, CMPBE_CHUNK_OUT_OF_MEMORY, "Could not allocate memory for root block QCF2");
    cmpbe_chunk_stream sub;
    QCF2_TRY(cmpbe_chunk_set_substream(stream, &sub, size));
    return cmpbe_chunkp_read_QCF2(&sub, *root, 0);
}

""" % root.min)
    return "".join(out)


# ---------------------------------------------------------------------------
# The writer
# ---------------------------------------------------------------------------

def union_checks(b, fail):
    """The writer's rule for each union of block b: exactly one member set.
    `fail` is the start of the failure call, up to its code argument."""
    out = []
    for it in b.items:
        if it.kind == "UNION":
            members = " + ".join("(r->%s != nullptr)" % m for m, _ in it.members)
            out.append("    const int members = %s;\n" % members)
            for test, text in (("== 0", "Union '%s' has no set block"), ("> 1", "Union '%s' has more than one field set")):
                out.append("    if (members %s)\n" % test)
                out.append("        return %sCMPBE_CHUNK_INVALID, %s);\n" % (fail, c_string(text % it.name)))
    return out


def gen_writer_function(desc, b):
    out = ["int cmpbe_chunk_write_%s(cmpbe_chunk_stream *s, const %s *r)\n{\n" % (b.tag, b.ctype)]
    if b.tag == "QCF2":
        out.append("    CMPBE_CHUNK_ASSERT(s, \"stream\");\n")
    out.append("    if (!r)\n        return CMPBE_CHUNK_OK;\n")
    out.append("    QCF2_TRY(cmpbe_chunk_write_u32(s, CMPBE_CHUNK_TAG_%s));\n" % b.tag)
    if b.kind in ("STRING", "BYTES"):
        out.append("    const u32 size = cmpbe_chunk_get_inner_size_%s(r);\n" % b.tag)
        out.append("    QCF2_TRY(cmpbe_chunk_write_u32(s, size));\n")
        out.append("    CMPBE_CHUNK_ASSERT(!r->size || r->data, \"%s data\");\n" % b.tag)
        out.append("    QCF2_TRY(cmpbe_chunkp_write_bytes(s, r->data, r->size));\n")
        out.append("    return cmpbe_chunkp_write_zeros(s, size - r->size);\n}\n")
        return "".join(out)
    out.extend(union_checks(b, "cmpbe_chunkp_fail(s, "))
    out.append("    const u32 size = cmpbe_chunk_get_inner_size_%s(r);\n" % b.tag)
    out.append("    QCF2_TRY(cmpbe_chunk_write_u32(s, size));\n")
    out.append("    const u32 start = s->position;\n")
    for it in b.items:
        k = it.kind
        f = "r->" + it.name
        if it.is_reserved:
            ctype, fn = WRITE_FN[SCALAR_WIDTH[k]]
            out.append("    QCF2_TRY(%s(s, 0));\n" % fn)
        elif k == "VERSION":
            out.append("    QCF2_TRY(cmpbe_chunk_write_u32(s, %du)); /* whatever the record holds */\n" % it.value)
        elif k in ("U8", "U16", "U32", "S32", "B8", "ENUM8", "ENUM16", "ENUM32"):
            ctype, fn = WRITE_FN[SCALAR_WIDTH[k]]
            if k == "B8":
                out.append("    if (%s > 1)\n" % f)
                out.append("        return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, %s);\n"
                           % c_string("Trying to write a value larger than 1 for '%s'" % it.name))
            elif k.startswith("ENUM"):
                e = desc.enums[it.enum]
                out.append("    if (%s > %s_MAX_VALUE_ALLOWED)\n" % (f, e.ctype))
                out.append("        return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, %s);\n"
                           % c_string("Trying to write a value larger than %s for '%s'" % (e.limit_name, it.name)))
            out.append("    QCF2_TRY(%s(s, (%s)%s));\n" % (fn, ctype, f))
        elif k == "MANDATORY":
            out.append("    QCF2_TRY(cmpbe_chunk_write_%s(s, &%s));\n" % (it.tag, f))
        elif k == "OPTIONAL":
            out.append("    QCF2_TRY(cmpbe_chunk_write_%s(s, %s));\n" % (it.tag, f))
        elif k == "ARRAY":
            out.append("    for (u32 i = 0; i < r->%s; ++i)\n" % it.count)
            out.append("        QCF2_TRY(cmpbe_chunk_write_%s(s, &%s[i]));\n" % (it.tag, f))
        elif k in ("U32ARRAY", "U32ARRAY_OF", "U8ARRAY", "U8ARRAY_OF"):
            ctype, fn = WRITE_FN[4 if k.startswith("U32") else 1]
            out.append("    CMPBE_CHUNK_ASSERT(!r->%s || %s, \"array '%s' holds its elements\");\n"
                       % (it.count, f, it.name))
            out.append("    for (u32 i = 0; i < r->%s; ++i) {\n" % it.count)
            if it.enum:
                e = desc.enums[it.enum]
                out.append("        if (%s[i] > %s_MAX_VALUE_ALLOWED)\n" % (f, e.ctype))
                out.append("            return cmpbe_chunkp_fail(s, CMPBE_CHUNK_INVALID, %s);\n"
                           % c_string("Trying to write a value larger than %s for '%s'[]" % (e.limit_name, it.name)))
            out.append("        QCF2_TRY(%s(s, (%s)%s[i]));\n    }\n" % (fn, ctype, f))
            if k.startswith("U8"):
                out.append("    while (s->position % 4 != 0)\n        QCF2_TRY(cmpbe_chunk_write_u8(s, 0));\n")
        elif k == "UNION":
            for member, mtag in it.members:
                out.append("    QCF2_TRY(cmpbe_chunk_write_%s(s, r->%s));\n" % (mtag, member))
        else:
            raise AssertionError(k)
    out.append("    CMPBE_CHUNK_ASSERT(s->position - start == size, \"computed size of %s\");\n" % b.tag)
    out.append("    return CMPBE_CHUNK_OK;\n}\n")
    return "".join(out)


def gen_writer(desc):
    out = ["/* ---- writer ---- */\n\n"]
    for t in desc.block_order:
        out.append(gen_writer_function(desc, desc.blocks[t]))
        out.append("\n")
    return "".join(out)

# ---------------------------------------------------------------------------
# The source-form printer
# ---------------------------------------------------------------------------

PRINT_CAST = {"U8": "u8", "U16": "u16", "U32": "u32", "S32": "s32", "B8": "b8"}


def print_call(desc, t, ptr, ind):
    return "%sQCF2_TRY(cmpbe_chunkp_print_%s(s, %s));\n" % (ind, t, ptr)


def scalar_array_cast(desc, it):
    if it.enum:
        return desc.enums[it.enum].ctype
    return "u8" if it.kind == "U8ARRAY" else "u32"


def gen_print_function(desc, b):
    """Prints everything block b's record refers to, then the record itself."""
    root = b.tag == "QCF2"
    out = []
    if root:
        out.append("static int cmpbe_chunkp_print_root(cmpbe_chunk_stream *s, const %s *r)\n{\n" % b.ctype)
    else:
        out.append("static int cmpbe_chunkp_print_%s(cmpbe_chunk_stream *s, const %s *r)\n{\n" % (b.tag, b.ctype))
    if b.kind in ("STRING", "BYTES"):
        out.append("    QCF2_TRY(stream_printf(s, \"static const u8 b_%zx[] = \\\"\", QCF2P_NUMBER(r)));\n")
        out.append("    QCF2_TRY(cmpbe_chunkp_print_bytes(s, r->data, r->size));\n")
        out.append("    return stream_printf(s, \"\\\";\\nstatic const %s %s_%%zx = { .size = %%u, .data = (u8*)b_%%zx };\\n\",\n"
                   "                         QCF2P_NUMBER(r), r->size, QCF2P_NUMBER(r));\n}\n" % (b.ctype, b.tag))
        return "".join(out)

    # Children first, in record order; a union prints its first present member.
    for it in b.items:
        k = it.kind
        f = "r->" + it.name
        if k == "MANDATORY":
            out.append(print_call(desc, it.tag, "&" + f, "    "))
        elif k == "OPTIONAL":
            out.append("    if (%s)\n" % f)
            out.append(print_call(desc, it.tag, f, "        "))
        elif k == "ARRAY":
            count = "r->" + it.count
            out.append("    if (%s) {\n" % count)
            out.append("        CMPBE_CHUNK_ASSERT(%s, \"array '%s' holds its elements\");\n" % (f, it.name))
            out.append("        for (u32 i = 0; i < %s; ++i)\n" % count)
            out.append(print_call(desc, it.tag, "&%s[i]" % f, "            "))
            out.append("        QCF2_TRY(stream_printf(s, \"static %s a_%%zx[%%u] = { \", QCF2P_NUMBER(%s), %s));\n"
                       % (desc.blocks[it.tag].ctype, f, count))
            out.append("        for (u32 i = 0; i < %s; ++i)\n" % count)
            out.append("            QCF2_TRY(stream_printf(s, \"%s_%%zx, \", QCF2P_NUMBER(&%s[i])));\n" % (it.tag, f))
            out.append("        QCF2_TRY(stream_printf(s, \"};\\n\"));\n    }\n")
        elif k in ("U32ARRAY", "U32ARRAY_OF", "U8ARRAY", "U8ARRAY_OF"):
            count = "r->" + it.count
            elem = "u8" if k == "U8ARRAY" else "u32"  # the _OF arrays are widened in the record
            out.append("    if (%s) {\n" % count)
            out.append("        CMPBE_CHUNK_ASSERT(%s, \"array '%s' holds its elements\");\n" % (f, it.name))
            out.append("        QCF2_TRY(stream_printf(s, \"static %s d_%%zx[%%u] = { \", QCF2P_NUMBER(%s), %s));\n"
                       % (elem, f, count))
            out.append("        for (u32 i = 0; i < %s; ++i)\n" % count)
            out.append("            QCF2_TRY(stream_printf(s, i ? \", 0x%%x\" : \"0x%%x\", (unsigned)%s[i]));\n" % f)
            out.append("        QCF2_TRY(stream_printf(s, \" };\\n\"));\n    }\n")
        elif k == "UNION":
            first = True
            for member, mtag in it.members:
                out.append("    %sif (r->%s)\n" % ("" if first else "else ", member))
                out.append(print_call(desc, mtag, "r->" + member, "        "))
                first = False

    # The record.
    if root:
        out.append("    QCF2_TRY(stream_printf(s, \"%s QCF2 =\\n{\\n\"));\n" % b.ctype)
    else:
        out.append("    QCF2_TRY(stream_printf(s, \"static const %s %s_%%zx =\\n{\\n\", QCF2P_NUMBER(r)));\n"
                   % (b.ctype, b.tag))

    def optional_line(field, t):
        return ("    QCF2_TRY(%s ? stream_printf(s, \"\\t.%s = (cmpbe_chunk_%s*)&%s_%%zx,\\n\", QCF2P_NUMBER(%s))\n"
                "                 : stream_printf(s, \"\\t.%s = NULL,\\n\"));\n"
                % ("r->" + field, field, t, t, "r->" + field, field))

    for it in b.items:
        k = it.kind
        f = "r->" + it.name
        if it.is_reserved:
            continue
        if k == "VERSION":
            out.append("    QCF2_TRY(stream_printf(s, \"\\t.%s = %d,\\n\"));\n" % (it.name, it.value))
        elif k in PRINT_CAST or k.startswith("ENUM"):
            cast = PRINT_CAST.get(k) or desc.enums[it.enum].ctype
            out.append("    QCF2_TRY(stream_printf(s, \"\\t.%s = (%s) 0x%%x,\\n\", (unsigned)(u32)%s));\n"
                       % (it.name, cast, f))
        elif k == "MANDATORY":
            out.append("    QCF2_TRY(stream_printf(s, \"\\t.%s = %s_%%zx,\\n\", QCF2P_NUMBER(&%s)));\n"
                       % (it.name, it.tag, f))
        elif k == "OPTIONAL":
            out.append(optional_line(it.name, it.tag))
        elif k == "ARRAY":
            out.append("    QCF2_TRY(r->%s ? stream_printf(s, \"\\t.%s = a_%%zx,\\n\", QCF2P_NUMBER(%s))\n"
                       "                 : stream_printf(s, \"\\t.%s = NULL,\\n\"));\n"
                       % (it.count, it.name, f, it.name))
        elif k in ("U32ARRAY", "U32ARRAY_OF", "U8ARRAY", "U8ARRAY_OF"):
            out.append("    QCF2_TRY(r->%s ? stream_printf(s, \"\\t.%s = (%s*) d_%%zx,\\n\", QCF2P_NUMBER(%s))\n"
                       "                 : stream_printf(s, \"\\t.%s = NULL,\\n\"));\n"
                       % (it.count, it.name, scalar_array_cast(desc, it), f, it.name))
        elif k == "UNION":
            for member, mtag in it.members:
                out.append(optional_line(member, mtag))
        else:
            raise AssertionError(k)
    out.append("    return stream_printf(s, \"};\\n\");\n}\n")
    return "".join(out)


def gen_printer(desc):
    out = [BANNER]
    out.append("""/* The container printer: a parsed tree as C++ source that declares the same
 * tree as constant data, children before the objects that refer to them and
 * the root last, as the global object QCF2. Objects are named after their
 * record's address. */
#include <stdint.h>

#include "compiler/qcf2/src/zuno_qcf2_priv.h"

/* An object's number: its record's address. All of it: the low 32 bits of
 * distinct records coincide on 64-bit hosts whose allocator spreads sizes
 * over regions 4 GiB apart, which would print one name twice. */
#define QCF2P_NUMBER(ptr) ((size_t)(uintptr_t)(const void *)(ptr))

""")
    for t in desc.block_order:
        if t != "QCF2":
            out.append("static int cmpbe_chunkp_print_%s(cmpbe_chunk_stream *s, const %s *r);\n"
                       % (t, desc.blocks[t].ctype))
    out.append("\n")
    for t in desc.block_order:
        out.append(gen_print_function(desc, desc.blocks[t]))
        out.append("\n")
    out.append("""int cmpbe_chunk_print_QCF2(cmpbe_chunk_stream *stream, const cmpbe_chunk_QCF2 *root)
{
    CMPBE_CHUNK_ASSERT(stream && stream->malloc, "stream->malloc");
    CMPBE_CHUNK_ASSERT(root, "root");
    /* Designated initialisers are an extension before C++20. */
    QCF2_TRY(stream_printf(stream, "#if defined(__GNUC__)\\n"));
    QCF2_TRY(stream_printf(stream, "#pragma GCC diagnostic push\\n"));
    QCF2_TRY(stream_printf(stream, "#pragma GCC diagnostic ignored \\"-Wpedantic\\"\\n"));
    QCF2_TRY(stream_printf(stream, "#endif\\n"));
    QCF2_TRY(cmpbe_chunkp_print_root(stream, root));
    /* The epilogue is 56 characters: padding here makes the whole text a
     * multiple of 4 long. */
    while (stream->position % 4 != 0)
        QCF2_TRY(stream_printf(stream, "\\n"));
    QCF2_TRY(stream_printf(stream, "#if defined(__GNUC__)\\n"));
    QCF2_TRY(stream_printf(stream, "#pragma GCC diagnostic pop\\n"));
    return stream_printf(stream, "#endif\\n");
}
""")
    return "".join(out)


# ---------------------------------------------------------------------------
# The dotted text dump
# ---------------------------------------------------------------------------

def gen_dump_function(desc, b):
    root = b.tag == "QCF2"
    fn = "cmpbe_chunkp_dump_root" if root else "cmpbe_chunkp_dump_%s" % b.tag
    out = ["static int %s(cmpbe_chunk_dumper *d, const %s *r, const char *name)\n{\n" % (fn, b.ctype)]
    if b.kind == "STRING":
        out.append("    return cmpbe_chunkp_dump_string(d, name, r->data, r->size);\n}\n")
        return "".join(out)
    if b.kind == "BYTES":
        out.append("    return cmpbe_chunkp_dump_payload(d, name, r->data, r->size);\n}\n")
        return "".join(out)
    out.append("    QCF2_TRY(cmpbe_chunk_dump_open(d, name));\n")
    out.extend(union_checks(b, "cmpbe_chunkp_dump_fail(d, "))
    for it in b.items:
        k = it.kind
        f = "r->" + it.name
        key = c_string("." + it.name)
        if it.is_reserved:
            continue
        if k in ("U8", "U16", "U32", "S32", "VERSION"):
            out.append("    QCF2_TRY(cmpbe_chunkp_dump_value(d, %s, (u32)%s));\n" % (key, f))
        elif k == "B8":
            out.append("    if (%s > 1)\n" % f)
            out.append("        return cmpbe_chunkp_dump_fail(d, CMPBE_CHUNK_INVALID, %s);\n"
                       % c_string("Trying to write a value larger than 1 for '%s'" % it.name))
            out.append("    QCF2_TRY(cmpbe_chunkp_dump_value(d, %s, %s));\n" % (key, f))
        elif k.startswith("ENUM"):
            e = desc.enums[it.enum]
            out.append("    if (%s > %s_MAX_VALUE_ALLOWED)\n" % (f, e.ctype))
            out.append("        return cmpbe_chunkp_dump_fail(d, CMPBE_CHUNK_INVALID, %s);\n"
                       % c_string("Trying to write a value larger than %s for '%s'" % (e.limit_name, it.name)))
            if e.dump_names is not None:
                out.append("    QCF2_TRY(cmpbe_chunkp_dump_text(d, %s, cmpbe_chunkp_names_%s[%s]));\n"
                           % (key, e.name, f))
            else:
                out.append("    QCF2_TRY(cmpbe_chunkp_dump_value(d, %s, %s));\n" % (key, f))
        elif k == "MANDATORY":
            out.append("    QCF2_TRY(cmpbe_chunkp_dump_%s(d, &%s, %s));\n" % (it.tag, f, key))
        elif k == "OPTIONAL":
            out.append("    if (%s)\n        QCF2_TRY(cmpbe_chunkp_dump_%s(d, %s, %s));\n" % (f, it.tag, f, key))
        elif k == "ARRAY":
            count = "r->" + it.count
            out.append("    CMPBE_CHUNK_ASSERT(!%s || %s, \"array '%s' holds its elements\");\n"
                       % (count, f, it.name))
            out.append("    for (u32 i = 0; i < %s; ++i)\n" % count)
            out.append("        QCF2_TRY(cmpbe_chunkp_dump_%s(d, &%s[i], %s));\n" % (it.tag, f, key))
        elif k in ("U32ARRAY", "U32ARRAY_OF", "U8ARRAY", "U8ARRAY_OF"):
            count = "r->" + it.count
            out.append("    CMPBE_CHUNK_ASSERT(!%s || %s, \"array '%s' holds its elements\");\n"
                       % (count, f, it.name))
            out.append("    for (u32 i = 0; i < %s; ++i) {\n" % count)
            if it.enum:
                e = desc.enums[it.enum]
                out.append("        if (%s[i] > %s_MAX_VALUE_ALLOWED)\n" % (f, e.ctype))
                out.append("            return cmpbe_chunkp_dump_fail(d, CMPBE_CHUNK_INVALID, %s);\n"
                           % c_string("Trying to write a value larger than %s for '%s'[]" % (e.limit_name, it.name)))
            out.append("        QCF2_TRY(cmpbe_chunkp_dump_value(d, %s, %s[i]));\n    }\n" % (key, f))
        elif k == "UNION":
            for member, mtag in it.members:
                out.append("    if (r->%s)\n        QCF2_TRY(cmpbe_chunkp_dump_%s(d, r->%s, %s));\n"
                           % (member, mtag, member, c_string("." + member)))
        else:
            raise AssertionError(k)
    out.append("    return cmpbe_chunk_dump_close(d, name);\n}\n")
    return "".join(out)


def gen_dump(desc):
    out = [BANNER]
    out.append("""/* The container's dotted text dump: one line per item, each behind the
 * full path of the blocks open around it; enumerations with a name table
 * print their names; byte payloads go to a callback with their number. The
 * writer's value checks run before each value is printed. */
#include "compiler/qcf2/src/zuno_qcf2_priv.h"

""")
    for n in desc.enum_order:
        e = desc.enums[n]
        if e.dump_names is None:
            continue
        out.append("static const char *const cmpbe_chunkp_names_%s[%d] = {\n" % (n, len(e.dump_names)))
        line = "   "
        for name in e.dump_names:
            piece = " %s," % c_string(name)
            if len(line) + len(piece) > 100:
                out.append(line + "\n")
                line = "   "
            line += piece
        out.append(line + "\n};\n")
    out.append("\n")
    for t in desc.block_order:
        if t != "QCF2":
            out.append("static int cmpbe_chunkp_dump_%s(cmpbe_chunk_dumper *d, const %s *r, const char *name);\n"
                       % (t, desc.blocks[t].ctype))
    out.append("\n")
    for t in desc.block_order:
        out.append(gen_dump_function(desc, desc.blocks[t]))
        out.append("\n")
    out.append("""int cmpbe_chunk_dump_QCF2(cmpbe_chunk_dumper *context, const cmpbe_chunk_QCF2 *root, const char *root_name)
{
    CMPBE_CHUNK_ASSERT(context && context->emit && context->emit_payload, "dump callbacks");
    CMPBE_CHUNK_ASSERT(root_name, "root name");
    if (!root)
        return CMPBE_CHUNK_OK;
    const u32 entry_length = context->path_length;
    const int rc = cmpbe_chunkp_dump_root(context, root, root_name);
    /* A failure leaves the names of the open blocks behind: drop them, so
     * the caller's path is as it was and nothing leaks. */
    if (rc && context->path_length > entry_length)
        (void)cmpbe_chunk_dump_pop(context, context->path_length - entry_length);
    return rc;
}
""")
    return "".join(out)


# ---------------------------------------------------------------------------
# The deep copies into a vendor metadata pool
# ---------------------------------------------------------------------------

def flat_blocks(desc):
    """Blocks whose records hold no pointer, directly or in an embedded
    record: a plain assignment copies them whole."""
    flat = {}

    def visit(t):
        if t in flat:
            return flat[t]
        b = desc.blocks[t]
        ok = b.kind == "BLOCK"
        for it in b.items:
            if not ok:
                break
            if it.kind == "MANDATORY":
                ok = visit(it.tag)
            elif not it.is_scalar:
                ok = False
        flat[t] = ok
        return ok

    for t in desc.block_order:
        visit(t)
    return {t for t, ok in flat.items() if ok}


def copy_into(desc, flat, t, dest, src, ind):
    """Statements filling the record at pointer `dest` from `src`."""
    if t in flat:
        return ["%s*%s = *%s;\n" % (ind, dest, src)]
    return ["%sCOPYP_TRY(cmpbe_chunk_copy_%s(%s, %s, pool));\n" % (ind, t, dest, src)]


def gen_copy_function(desc, flat, b):
    out = ["int cmpbe_chunk_copy_%s(%s *d, const %s *s, mempool *pool)\n{\n" % (b.tag, b.ctype, b.ctype)]
    if b.kind in ("STRING", "BYTES"):
        out.append("    d->size = s->size;\n")
        if b.kind == "STRING":
            out.append("    /* The text, at least one zero byte, then zeros up to a multiple of 4. */\n")
            out.append("    u8 *data = (u8 *)kestrin_pool_alloc(pool, ((uint64_t)s->size + 4) & ~(uint64_t)3);\n")
        else:
            out.append("    u8 *data = (u8 *)kestrin_pool_alloc(pool, s->size);\n")
        out.append("    if (!data)\n        return 0;\n")
        out.append("    if (s->size)\n        memcpy(data, s->data, s->size);\n")
        out.append("    d->data = data;\n    return 1;\n}\n")
        return "".join(out)
    if b.tag in flat:
        out.append("    (void)pool;\n    *d = *s;\n    return 1;\n}\n")
        return "".join(out)

    def optional(field, t):
        ctype = desc.blocks[t].ctype
        lines = ["    if (s->%s) {\n" % field,
                 "        %s *c = (%s *)kestrin_pool_alloc(pool, sizeof(%s));\n" % (ctype, ctype, ctype),
                 "        if (!c)\n            return 0;\n",
                 "        d->%s = c;\n" % field]
        lines += copy_into(desc, flat, t, "c", "s->" + field, "        ")
        lines.append("    }\n")
        return lines

    for it in b.items:
        k = it.kind
        f = it.name
        if it.is_reserved:
            continue
        if it.is_scalar:
            out.append("    d->%s = s->%s;\n" % (f, f))
        elif k == "MANDATORY":
            if it.tag in flat:
                out.append("    d->%s = s->%s;\n" % (f, f))
            else:
                out.append("    COPYP_TRY(cmpbe_chunk_copy_%s(&d->%s, &s->%s, pool));\n" % (it.tag, f, f))
        elif k == "OPTIONAL":
            out.extend(optional(f, it.tag))
        elif k == "UNION":
            for member, mtag in it.members:
                out.extend(optional(member, mtag))
        elif k == "ARRAY":
            ctype = desc.blocks[it.tag].ctype
            out.append("    {\n")
            out.append("        %s *a = (%s *)cmpbe_chunkp_copy_array(pool, s->%s, sizeof(%s));\n"
                       % (ctype, ctype, it.count, ctype))
            out.append("        if (!a)\n            return 0;\n")
            out.append("        d->%s = a;\n" % f)
            if it.tag in flat:
                out.append("        if (s->%s)\n            memcpy(a, s->%s, (size_t)s->%s * sizeof(%s));\n"
                           % (it.count, f, it.count, ctype))
            else:
                out.append("        for (u32 i = 0; i < s->%s; ++i)\n" % it.count)
                out.append("            COPYP_TRY(cmpbe_chunk_copy_%s(&a[i], &s->%s[i], pool));\n" % (it.tag, f))
            out.append("    }\n")
        elif k in ("U32ARRAY", "U32ARRAY_OF", "U8ARRAY", "U8ARRAY_OF"):
            width = 1 if k == "U8ARRAY" else 4  # the _OF arrays are widened in the record
            out.append("    {\n")
            out.append("        void *a = cmpbe_chunkp_copy_array(pool, s->%s, %d);\n" % (it.count, width))
            out.append("        if (!a)\n            return 0;\n")
            out.append("        if (s->%s)\n            memcpy(a, s->%s, (size_t)s->%s * %d);\n"
                       % (it.count, f, it.count, width))
            out.append("        d->%s = (%s)a;\n" % (f, scalar_array_cast(desc, it) + " *"))
            out.append("    }\n")
        else:
            raise AssertionError(k)
    out.append("    return 1;\n}\n")
    return "".join(out)


def gen_copy_header(desc):
    out = [BANNER]
    out.append("""/* Deep copies of container records into a vendor metadata pool, one per
 * block kind: (destination, source, pool) -> 1 when the whole tree below the
 * source was copied, 0 as soon as the pool returned null (what was copied
 * so far stays in the destination and the pool; the pool's allocator then
 * carries its sticky flag). The destination must be zero-filled, as a fresh
 * pool allocation is. After success the copy shares no memory with the
 * source: every sub-record, array, string and byte block comes from the
 * pool; an absent optional block stays null, an empty array becomes a
 * valid empty allocation, and a string's buffer holds the text, at least
 * one zero byte and zeros up to a multiple of 4.
 *
 * The source must be a complete tree (every array pointer holds its count's
 * elements). C++ only: compiled with the pool, in compiler/backend/llvmext. */
#ifndef CMPBE_CHUNK_COPY_H
#define CMPBE_CHUNK_COPY_H

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/qcf2/cmpbe_chunk.h"

""")
    for t in desc.block_order:
        b = desc.blocks[t]
        out.append("int cmpbe_chunk_copy_%s(%s *d, const %s *s, mempool *pool);\n" % (t, b.ctype, b.ctype))
    out.append("\n#endif\n")
    return "".join(out)


def gen_copy(desc):
    flat = flat_blocks(desc)
    out = [BANNER]
    out.append("""/* The deep copies of container records into a vendor metadata pool, member
 * by member in record order; records without pointers are assigned whole. */
#include <string.h>

#include "compiler/qcf2/cmpbe_chunk_copy.h"

#define COPYP_TRY(expr)     \\
    do {                    \\
        if (!(expr))        \\
            return 0;       \\
    } while (0)

/* `count` elements of `size` bytes; an empty array is a valid allocation
 * too, so a copied list is never null. */
static inline void *cmpbe_chunkp_copy_array(mempool *pool, u32 count, uint64_t size)
{
    return kestrin_pool_alloc(pool, (uint64_t)count * size);
}

""")
    for t in desc.block_order:
        out.append(gen_copy_function(desc, flat, desc.blocks[t]))
        out.append("\n")
    return "".join(out)


# ---------------------------------------------------------------------------

def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: cmpbe_chunk_gen.py DESCRIPTION OUTPUT_DIR\n")
        return 2
    try:
        desc = parse(argv[1])
        check(desc)
    except DescriptionError as e:
        sys.stderr.write("cmpbe_chunk_gen.py: %s\n" % e)
        return 1
    os.makedirs(argv[2], exist_ok=True)
    write(os.path.join(argv[2], "cmpbe_chunk.h"), gen_header(desc))
    write(os.path.join(argv[2], "cmpbe_chunk_gen.cpp"), gen_source(desc))
    write(os.path.join(argv[2], "cmpbe_chunk_cpp.cpp"), gen_printer(desc))
    write(os.path.join(argv[2], "cmpbe_chunk_dump.cpp"), gen_dump(desc))
    write(os.path.join(argv[2], "cmpbe_chunk_copy.h"), gen_copy_header(desc))
    write(os.path.join(argv[2], "cmpbe_chunk_copy.cpp"), gen_copy(desc))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
