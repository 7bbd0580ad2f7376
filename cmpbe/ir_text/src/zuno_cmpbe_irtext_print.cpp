/* The IR text printer: a module as text or as a binary IR buffer, written
 * token by token into 1 KiB chunks from the caller's allocation callback and
 * handed back as one buffer. Text-form spacing is carried by each token's
 * prefix and suffix, which the binary form leaves out. Printing never
 * changes the IR. */
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_priv.h"
#include "compiler/qcf2/zuno_qcf2.h"

/* ---- Output stream ---------------------------------------------------------------------------------- */

#define CMPBEPP_CHUNK_DATA 1012u

// One link of the output list. Bytes are filled from index 0 up to used, which never exceeds
// CMPBEPP_CHUNK_DATA; what lies past used is whatever the allocator returned, so a reader has to
// stop there.
struct cmpbepp_chunk {
    union {
        cmpbepp_chunk *next;
        // Gives the link 8 bytes even where a pointer takes 4, so the header is 8 + 4 = 12 bytes
        // and 12 + 1012 = 1024 on both kinds of target. Without it the static_assert below would
        // not hold for 32-bit builds.
        uint64_t next_slot;
    };
    uint32_t used;
    uint8_t data[CMPBEPP_CHUNK_DATA];
};
static_assert(sizeof(cmpbepp_chunk) == 1024, "one chunk is 1 KiB on every target");

// The growing output. It holds at least one chunk before the first write, because both write paths
// read tail without a null check. Its chunks belong to it until cmpbepp_release_chunks returns
// them.
struct cmpbepp_stream {
    cmpbep_alloc_fn allocate;
    cmpbep_free_fn release;
    cmpbepp_chunk *head;
    cmpbepp_chunk *tail;
    // Sum of used over the chunks. Both write paths have to add the same amount here and to used,
    // since the final buffer is allocated from this number and filled by the chunk sizes.
    uint32_t count;
    uint32_t failed; /* sticky */
};

// The state handed to every emitter. The emitters test binary themselves, so the code that walks
// the module is mostly the same for both forms.
struct cmpbepp_printer {
    uint32_t binary;
    cmpbep_pool *arena; /* temporary arrays of the walk */
    cmpbepp_stream *stream;
};

// Stands in for a missing release callback, so the cleanup code can call release without testing
// it.
static void cmpbepp_release_nothing(void *) {}

// Returns an empty chunk that is not linked yet, or null when the callback fails. The caller links
// it, and the data bytes are left unset because used says how many count.
static cmpbepp_chunk *cmpbepp_chunk_new(cmpbepp_stream *s)
{
    cmpbepp_chunk *c = static_cast<cmpbepp_chunk *>(s->allocate(sizeof(cmpbepp_chunk)));
    if (!c)
        return nullptr;
    c->next = nullptr;
    c->used = 0;
    return c;
}

/* Appends bytes, opening chunks as needed; a failed chunk allocation drops
 * the bytes and makes the print fail at its end. */
static void cmpbepp_write_slow(cmpbepp_printer *p, const void *bytes, size_t length)
{
    cmpbepp_stream *s = p->stream;
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    // Each round fills what is left of the tail chunk. With used at 1000 and 30 bytes to write,
    // the first round copies 12, then a new chunk takes the other 18, so a token may straddle two
    // chunks. Once failed is set nothing more is written.
    while (length && !s->failed) {
        cmpbepp_chunk *t = s->tail;
        if (t->used == CMPBEPP_CHUNK_DATA) {
            cmpbepp_chunk *c = cmpbepp_chunk_new(s);
            if (!c) {
                s->failed = 1;
                return;
            }
            // The new chunk is linked behind the old tail before tail moves on; the other way
            // round, the chunks already filled would lose their successor.
            t->next = c;
            s->tail = t = c;
        }
        size_t n = CMPBEPP_CHUNK_DATA - t->used;
        if (n > length)
            n = length;
        memcpy(t->data + t->used, src, n);
        t->used += (uint32_t)n;
        s->count += (uint32_t)n;
        src += n;
        length -= n;
    }
}

/* Most writes are a token of a few bytes that fits the chunk being
 * filled: copied in place, without the chunk walk or a call to memcpy. */
static inline void cmpbepp_write(cmpbepp_printer *p, const void *bytes, size_t length)
{
    cmpbepp_stream *s = p->stream;
    cmpbepp_chunk *t = s->tail;
    // The subtraction cannot wrap because used is at most CMPBEPP_CHUNK_DATA. A write that just
    // fills the chunk still goes this way, and the slow path opens the next chunk when more bytes
    // come. A failed stream also goes to the slow path, which then drops the bytes.
    if (length <= 16 && length <= CMPBEPP_CHUNK_DATA - t->used && !s->failed) {
        const uint8_t *src = static_cast<const uint8_t *>(bytes);
        uint8_t *dst = t->data + t->used;
        for (size_t i = 0; i < length; ++i)
            dst[i] = src[i];
        t->used += (uint32_t)length;
        s->count += (uint32_t)length;
        return;
    }
    cmpbepp_write_slow(p, bytes, length);
}

// A null or empty string writes nothing, which lets callers pass "" for a prefix or suffix they do
// not need.
static void cmpbepp_write_cstr(cmpbepp_printer *p, const char *text)
{
    if (text && *text)
        cmpbepp_write(p, text, strlen(text));
}

/* ---- Emitters ----------------------------------------------------------------------------------------- */

/* Spacing, line ends and fixed words of the text form only. */
static void cmpbepp_text(cmpbepp_printer *p, const char *text)
{
    if (!p->binary)
        cmpbepp_write_cstr(p, text);
}

// Writes an unsigned LEB128 number: seven bits a byte, lowest first, with the top bit set while
// more follow. 300 becomes 0xac 0x02. A 64-bit value needs at most ten bytes, which is the size of
// the array.
static void cmpbepp_leb(cmpbepp_printer *p, uint64_t value)
{
    uint8_t bytes[10];
    uint32_t n = 0;
    // A do loop, so that zero still gives one byte; a while loop would write nothing and the
    // number would vanish from the stream.
    do {
        uint8_t b = value & 0x7fu;
        value >>= 7;
        bytes[n++] = (uint8_t)(b | (value ? 0x80u : 0u));
    } while (value);
    cmpbepp_write(p, bytes, n);
}

/* The token of `kind` (a keyword, punctuation or op: ops in lower case). */
static void cmpbepp_token(cmpbepp_printer *p, uint32_t kind, const char *prefix = "", const char *suffix = "")
{
    // In the binary form a keyword or mark is just its token number. The spacing arguments are
    // dropped here, so they must never carry anything a reader needs.
    if (p->binary) {
        cmpbepp_leb(p, kind);
        return;
    }
    cmpbepp_write_cstr(p, prefix);
    const char *name = cmpbep_irtext_token_name(kind);
    if (cmpbep_irtext_is_op_token(kind)) {
        char lower[40];
        size_t n = 0;
        // Lowered with ASCII arithmetic rather than tolower, so the output does not depend on the
        // C locale. The loop is bounded by the array as well as by the end of the name.
        for (; name[n] && n < sizeof(lower); ++n)
            lower[n] = (char)(name[n] >= 'A' && name[n] <= 'Z' ? name[n] - 'A' + 'a' : name[n]);
        cmpbepp_write(p, lower, n);
    } else {
        cmpbepp_write_cstr(p, name);
    }
    cmpbepp_write_cstr(p, suffix);
}

// Formats without a terminating zero and returns the length, which the caller must use. The
// longest results are 20 decimal digits or "0x" and 16 hex digits, so a 32-byte buffer has room,
// also behind a short prefix such as "%" or "bb".
static size_t cmpbepp_format_u64(char *out, uint64_t value, int hex)
{
    char digits[24];
    size_t n = 0;
    const uint32_t base = hex ? 16u : 10u;
    // Digits come out lowest first and are copied backwards below: 26 in hex gives 'a' then '1',
    // which ends as 0x1a. Zero passes once through the loop and gives one digit.
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value);
    size_t k = 0;
    if (hex) {
        out[k++] = '0';
        out[k++] = 'x';
    }
    while (n)
        out[k++] = digits[--n];
    return k;
}

// The base only matters for reading by eye. In the binary form the value follows its token as
// LEB128, and hex or decimal is not recorded.
static void cmpbepp_number(cmpbepp_printer *p, uint64_t value, int hex, const char *prefix = "",
                           const char *suffix = "")
{
    if (p->binary) {
        cmpbepp_leb(p, CMPBEP_TK_LIT_INT);
        cmpbepp_leb(p, value);
        return;
    }
    char text[32];
    cmpbepp_write_cstr(p, prefix);
    cmpbepp_write(p, text, cmpbepp_format_u64(text, value, hex));
    cmpbepp_write_cstr(p, suffix);
}

// Refers to a node by its id, as %12 in text. The same call writes the left side of a definition
// and each later use, so the two agree as long as both take the id from cmpbep_node_id.
static void cmpbepp_noderef(cmpbepp_printer *p, const cmpbep_node *node)
{
    if (p->binary) {
        cmpbepp_leb(p, CMPBEP_TK_VARREF);
        cmpbepp_leb(p, cmpbep_node_id(node));
        return;
    }
    char text[32];
    text[0] = '%';
    cmpbepp_write(p, text, 1 + cmpbepp_format_u64(text + 1, cmpbep_node_id(node), 0));
}

/* A token with text: identifier, at-name, !-name, label, lane literal. */
static void cmpbepp_name(cmpbepp_printer *p, uint32_t kind, const char *text, size_t length, const char *prefix = "",
                         const char *suffix = "")
{
    // The binary form stores the token, the bytes and one zero byte from the literal "". The
    // sigils added below are not stored, as the token kind already tells an at-name from a label.
    if (p->binary) {
        cmpbepp_leb(p, kind);
        cmpbepp_write(p, text, length);
        cmpbepp_write(p, "", 1);
        return;
    }
    cmpbepp_write_cstr(p, prefix);
    // The text form gets the sigil that the kind stands for, so callers pass the bare name. A
    // label is bb3: where it is defined and %bb3 where it is used; the colon comes after the name,
    // hence the separate test below.
    switch (kind) {
    case CMPBEP_TK_ATSTRING: cmpbepp_write(p, "@", 1); break;
    case CMPBEP_TK_META: cmpbepp_write(p, "!", 1); break;
    case CMPBEP_TK_LABELREF: cmpbepp_write(p, "%", 1); break;
    case CMPBEP_TK_LIT_SWZ: cmpbepp_write(p, "0s", 2); break;
    case CMPBEP_TK_LIT_CMB: cmpbepp_write(p, "0c", 2); break;
    default: break;
    }
    cmpbepp_write(p, text, length);
    if (kind == CMPBEP_TK_LABELDEF)
        cmpbepp_write(p, ":", 1);
    cmpbepp_write_cstr(p, suffix);
}

// The form for zero-terminated names. A null name is written as an empty one, so the token is
// still there and the items after it keep their places.
static void cmpbepp_cname(cmpbepp_printer *p, uint32_t kind, const char *text, const char *prefix = "",
                          const char *suffix = "")
{
    cmpbepp_name(p, kind, text ? text : "", text ? strlen(text) : 0, prefix, suffix);
}

// Anything but zero is true, so callers may pass a masked flag word without reducing it to 0 or 1
// first.
static void cmpbepp_bool(cmpbepp_printer *p, uint64_t value, const char *prefix = "", const char *suffix = "")
{
    cmpbepp_token(p, value ? CMPBEP_TK_TRUE : CMPBEP_TK_FALSE, prefix, suffix);
}

static void cmpbepp_comma(cmpbepp_printer *p) { cmpbepp_token(p, CMPBEP_TK_COMMA, "", " "); }

// Builds the name from the block id: id 7 gives bb7. Definition and reference both come through
// here with a different kind, which keeps them spelled alike.
static void cmpbepp_label(cmpbepp_printer *p, uint32_t kind, const cmpbep_block *block)
{
    char text[32] = "bb";
    const size_t n = 2 + cmpbepp_format_u64(text + 2, block->hdr.id, 0);
    cmpbepp_name(p, kind, text, n);
}

/* ---- Types, constants, metadata ------------------------------------------------------------------------ */

static void cmpbepp_type(cmpbepp_printer *p, cmpbe_type type)
{
    // The element size code is used as an index: 0 to 3 stand for the first to fourth width of a
    // scalar family. The clamp keeps a larger code from running past the fourth token into an
    // unrelated keyword.
    const uint32_t kind = cmpbep_type_kind(type), code = cmpbep_type_element_size_code(type);
    const uint32_t clamped = code > 3 ? 3 : code;
    switch (kind) {
    case CMPBEP_TYPE_KIND_VOID:
        cmpbepp_token(p, CMPBEP_TK_VOID);
        return;
    case CMPBEP_TYPE_KIND_BOOL:
    case CMPBEP_TYPE_KIND_INT:
    case CMPBEP_TYPE_KIND_FLOAT: {
        // BOOL and INT add the code to the first token of their family, so the four tokens of each
        // must stay consecutive and in size order. FLOAT is chosen case by case: code 1 is F16, 2
        // is F32 and the rest F64.
        uint32_t scalar;
        if (kind == CMPBEP_TYPE_KIND_BOOL)
            scalar = CMPBEP_TK_B8 + clamped;
        else if (kind == CMPBEP_TYPE_KIND_INT)
            scalar = CMPBEP_TK_I8 + clamped;
        else
            scalar = code == 1 ? CMPBEP_TK_F16 : code == 2 ? CMPBEP_TK_F32 : CMPBEP_TK_F64;
        cmpbepp_token(p, CMPBEP_TK_LESS);
        // The lane count is written for scalars too, as 1, so scalar and vector types have one
        // shape.
        cmpbepp_number(p, cmpbep_type_vector_size(type), 0);
        cmpbepp_token(p, CMPBEP_TK_X, " ", " ");
        cmpbepp_token(p, scalar);
        cmpbepp_token(p, CMPBEP_TK_GREATER);
        return;
    }
    // A pointer is its width followed by its address space in parentheses. The lane count is not
    // written for this kind.
    case CMPBEP_TYPE_KIND_POINTER:
        cmpbepp_token(p, code == 1 ? CMPBEP_TK_P16 : code == 2 ? CMPBEP_TK_P32 : CMPBEP_TK_P64);
        cmpbepp_token(p, CMPBEP_TK_ADDRSPACE, " ");
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_token(p, cmpbep_irtext_space_token(cmpbep_type_address_space(type)));
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
        return;
    default:
        cmpbepp_token(p, CMPBEP_TK_DOTS);
        return;
    }
}

// Writes the value without its type, which callers write first. One lane stands bare; two or more
// are set in parentheses with commas. Lanes other than booleans go out as the hex of their bits,
// so a float loses nothing to decimal rounding.
static void cmpbepp_const_value(cmpbepp_printer *p, const cmpbep_node *node)
{
    const uint32_t lanes = cmpbep_type_vector_size(node->type);
    const int boolean = cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_BOOL;
    if (lanes > 1)
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
    for (uint32_t i = 0; i < lanes; ++i) {
        if (i)
            cmpbepp_comma(p);
        const uint64_t bits = cmpbep_node_const_lane_bits(node, i);
        if (boolean)
            cmpbepp_bool(p, bits);
        else
            cmpbepp_number(p, bits, 1);
    }
    if (lanes > 1)
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
}

// qsort passes the addresses of the array elements, which are themselves pointers, hence the extra
// level of indirection in the casts.
static int cmpbepp_entry_before(const void *a, const void *b)
{
    const cmpbep_meta_entry *x = *static_cast<const cmpbep_meta_entry *const *>(a);
    const cmpbep_meta_entry *y = *static_cast<const cmpbep_meta_entry *const *>(b);
    return strcmp(x->key, y->key);
}

/* "attribs = {@key=value, ...} " for a dictionary with entries. Entries go
 * out sorted by key, so a printed dictionary does not depend on the order
 * its keys were inserted in. */
static int cmpbepp_attribs(cmpbepp_printer *p, const cmpbep_meta_dict *dict)
{
    // A null dictionary and an empty one are alike: nothing is written and the call succeeds. Zero
    // is returned only when the array for sorting cannot be allocated.
    const uint32_t count = dict ? cmpbep_strdict_count(&dict->table) : 0;
    if (!count)
        return 1;
    const cmpbep_meta_entry **entries =
        static_cast<const cmpbep_meta_entry **>(cmpbep_pool_alloc(p->arena, count * sizeof(*entries)));
    if (!entries)
        return 0;
    cmpbep_meta_iter it;
    cmpbep_meta_iter_init(&it, dict);
    uint32_t n = 0;
    // Collects the entries first, because the sort needs them together. The test of n against
    // count comes before the iterator call, so the array cannot be overrun.
    for (const cmpbep_meta_entry *e; n < count && (e = cmpbep_meta_iter_next(&it)) != nullptr;)
        entries[n++] = e;
    qsort(entries, n, sizeof(*entries), cmpbepp_entry_before);
    cmpbepp_token(p, CMPBEP_TK_ATTRIBS, "", " ");
    cmpbepp_token(p, CMPBEP_TK_EQUAL, "", " ");
    cmpbepp_token(p, CMPBEP_TK_LBRACE);
    for (uint32_t i = 0; i < n; ++i) {
        const cmpbep_meta_entry *e = entries[i];
        if (i)
            cmpbepp_comma(p);
        cmpbepp_cname(p, CMPBEP_TK_ATSTRING, e->key);
        cmpbepp_token(p, CMPBEP_TK_EQUAL);
        // The kind of the entry picks the token: a 32-bit integer goes out as true or false, a
        // 64-bit one as a hex number, and the rest as an at-name. The reader has only the token to
        // tell them apart.
        if (e->kind == CMPBEP_META_INT32)
            cmpbepp_bool(p, (uint32_t)e->value.integer);
        else if (e->kind == CMPBEP_META_INT64)
            cmpbepp_number(p, e->value.integer, 1);
        else
            cmpbepp_cname(p, CMPBEP_TK_ATSTRING, e->value.string);
    }
    // The closing brace carries a trailing space, so what follows the attributes needs no leading
    // one. The space before them is up to the caller.
    cmpbepp_token(p, CMPBEP_TK_RBRACE, "", " ");
    return 1;
}

/* ---- Container type descriptions ----------------------------------------------------------------------- */

/* "keyword = " before a field's value. */
static void cmpbepp_field(cmpbepp_printer *p, uint32_t keyword, int first)
{
    if (!first)
        cmpbepp_comma(p);
    cmpbepp_token(p, keyword, "", " ");
    cmpbepp_token(p, CMPBEP_TK_EQUAL, "", " ");
}

// Passing first as 1 leaves out the comma. It has to be set on the opening field of each
// parenthesis and nowhere else.
static void cmpbepp_field_number(cmpbepp_printer *p, uint32_t keyword, uint64_t value, int hex, int first = 0)
{
    cmpbepp_field(p, keyword, first);
    cmpbepp_number(p, value, hex);
}

/* An enumerated field: its keyword, or qcf2_unknown for a value no keyword
 * names (read back as 0). */
static void cmpbepp_field_enum(cmpbepp_printer *p, uint32_t keyword, uint32_t value, uint32_t first_value,
                               uint32_t first_token, uint32_t count, int first = 0)
{
    cmpbepp_field(p, keyword, first);
    cmpbepp_token(p, value >= first_value && value - first_value < count ? first_token + value - first_value
                                                                           : (uint32_t)CMPBEP_TK_QCF2_UNKNOWN);
}

// Takes the length from the chunk instead of searching for a zero byte. A missing string or one
// without data becomes an empty at-name.
static void cmpbepp_stri(cmpbepp_printer *p, const cmpbe_chunk_STRI *s)
{
    const char *text = s && s->data ? reinterpret_cast<const char *>(s->data) : "";
    cmpbepp_name(p, CMPBEP_TK_ATSTRING, text, s && s->data ? s->size : 0);
}

// Declared ahead because descriptions are recursive: a type prints its members, and a member
// prints its type.
static void cmpbepp_qcf2_type(cmpbepp_printer *p, const cmpbe_chunk_TYPE *t, uint32_t depth);

// Writes the scalar or vector description. It is shared by the plain case and by the column type
// of a matrix, so a change here shows in both.
static void cmpbepp_qcf2_tpge(cmpbepp_printer *p, const cmpbe_chunk_TPGE *g)
{
    cmpbepp_token(p, CMPBEP_TK_QCF2_TPGE);
    cmpbepp_token(p, CMPBEP_TK_LPAREN);
    // The scalar type counts from 1, unlike the enumerated fields below that count from 0. A value
    // of 1 gives CMPBEP_TK_QCF2_FLOAT, 4 gives the third token after it, and 0 or 5 fall outside
    // and give the unknown keyword.
    cmpbepp_field_enum(p, CMPBEP_TK_QCF2_SCALAR_TYPE, g->scalar_type, 1, CMPBEP_TK_QCF2_FLOAT, 4, 1);
    cmpbepp_field_number(p, CMPBEP_TK_QCF2_VECTOR_SIZE, g->vector_size, 0);
    cmpbepp_field_enum(p, CMPBEP_TK_QCF2_SCALAR_SIZE, g->scalar_size, 0, CMPBEP_TK_QCF2_8, 4);
    // The unknown keyword is itself the first of the four precision tokens, so precision 0 and a
    // value out of range print alike.
    cmpbepp_field_enum(p, CMPBEP_TK_QCF2_PRECISION, g->precision, 0, CMPBEP_TK_QCF2_UNKNOWN, 4);
    cmpbepp_field_number(p, CMPBEP_TK_QCF2_STRIDE, g->stride, 0);
    cmpbepp_field_number(p, CMPBEP_TK_QCF2_AUX_QUALIFIER, g->aux_qualifier, 1);
    cmpbepp_field_number(p, CMPBEP_TK_QCF2_COMPONENT, g->component, 0);
    cmpbepp_token(p, CMPBEP_TK_RPAREN);
}

static void cmpbepp_qcf2_member(cmpbepp_printer *p, const cmpbe_chunk_TPSE *m, uint32_t depth)
{
    cmpbepp_token(p, CMPBEP_TK_QCF2_TPSE);
    cmpbepp_token(p, CMPBEP_TK_LPAREN);
    cmpbepp_field(p, CMPBEP_TK_QCF2_NAME, 1);
    cmpbepp_stri(p, &m->name);
    cmpbepp_field_number(p, CMPBEP_TK_QCF2_OFFSET, m->offset, 0);
    cmpbepp_field_number(p, CMPBEP_TK_QCF2_FLAGS, m->flags, 1);
    cmpbepp_field_number(p, CMPBEP_TK_QCF2_LOCATION, m->location, 0);
    cmpbepp_field_number(p, CMPBEP_TK_QCF2_SEMANTICS, m->semantics, 0);
    cmpbepp_comma(p);
    // The nested type is one level deeper. Depth must be passed on increased here, or a chain of
    // structures inside structures would never reach the limit in cmpbepp_qcf2_type.
    cmpbepp_qcf2_type(p, &m->type, depth + 1);
    cmpbepp_token(p, CMPBEP_TK_RPAREN);
}

// Writes no comma before the first member or after the last one; the callers place those. A count
// of 0 leaves the pointer unread, and callers pass 0 when there is no member array.
static void cmpbepp_qcf2_members(cmpbepp_printer *p, const cmpbe_chunk_TPSE *members, uint32_t count,
                                 uint32_t depth)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (i)
            cmpbepp_comma(p);
        cmpbepp_qcf2_member(p, &members[i], depth);
    }
}

/* "qcf2_type(" the first part present ")". Descriptions nest no deeper
 * than the container reader allows. */
static void cmpbepp_qcf2_type(cmpbepp_printer *p, const cmpbe_chunk_TYPE *t, uint32_t depth)
{
    // The function returns nothing, so it reports the overflow through the sticky flag of the
    // stream: later writes are dropped and the print ends with null. A symbol starts at depth 0,
    // so 65 levels are accepted and the next one fails.
    if (depth > 64) {
        p->stream->failed = 1;
        return;
    }
    cmpbepp_token(p, CMPBEP_TK_QCF2_TYPE);
    cmpbepp_token(p, CMPBEP_TK_LPAREN);
    // The order of these tests decides which part is written if more than one pointer is set. With
    // none set the result is an empty pair of parentheses.
    if (t->tpac) {
        cmpbepp_token(p, CMPBEP_TK_QCF2_TPAC);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_OFFSET, t->tpac->offset, 0, 1);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    } else if (t->tpar) {
        cmpbepp_token(p, CMPBEP_TK_QCF2_TPAR);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_ARRAY_SIZE, t->tpar->array_size, 0, 1);
        cmpbepp_comma(p);
        // An array carries its element type inside it, so an array of arrays nests one qcf2_type
        // per dimension.
        cmpbepp_qcf2_type(p, &t->tpar->element_type, depth + 1);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    } else if (t->tpge) {
        cmpbepp_qcf2_tpge(p, t->tpge);
    } else if (t->tpib) {
        const cmpbe_chunk_TPIB *b = t->tpib;
        cmpbepp_token(p, CMPBEP_TK_QCF2_TPIB);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_LAYOUT, b->layout, 1, 1);
        cmpbepp_field_enum(p, CMPBEP_TK_QCF2_KIND, b->kind, 0, CMPBEP_TK_QCF2_UNIFORM_BUFFER, 4);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_STRIDE, b->stride, 0);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_NOF_MEMBERS, b->nof_members, 0);
        cmpbepp_comma(p);
        cmpbepp_qcf2_members(p, b->tpse, b->tpse ? b->nof_members : 0, depth);
        cmpbepp_comma(p);
        if (b->instance_name) {
            cmpbepp_token(p, CMPBEP_TK_QCF2_INSTANCE_NAME, "", " ");
            cmpbepp_token(p, CMPBEP_TK_EQUAL, "", " ");
            cmpbepp_stri(p, b->instance_name);
        }
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    } else if (t->tpma) {
        const cmpbe_chunk_TPMA *m = t->tpma;
        cmpbepp_token(p, CMPBEP_TK_QCF2_TPMA);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_NOF_COLUMNS, m->nof_columns, 0, 1);
        cmpbepp_field(p, CMPBEP_TK_QCF2_IS_ROW_MAJOR, 0);
        cmpbepp_bool(p, m->is_row_major);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_MAJOR_STRIDE, m->major_stride, 0);
        cmpbepp_comma(p);
        // The column description is stored in place and cannot contain further types, so it takes
        // no depth.
        cmpbepp_qcf2_tpge(p, &m->column_type);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    } else if (t->tppo) {
        cmpbepp_token(p, CMPBEP_TK_QCF2_TPPO);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_field_enum(p, CMPBEP_TK_QCF2_SCALAR_SIZE, t->tppo->scalar_size, 0, CMPBEP_TK_QCF2_8, 4, 1);
        cmpbepp_field_enum(p, CMPBEP_TK_QCF2_ADDRESS_SPACE, t->tppo->address_space, 0, CMPBEP_TK_QCF2_PRIVATE, 4);
        cmpbepp_comma(p);
        cmpbepp_qcf2_type(p, &t->tppo->pointed_type, depth + 1);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    } else if (t->tpqu || t->tppr || t->tppw) {
        // These three kinds have the same single field and share one form. The keyword and the
        // size are picked in the same order, so they come from the same part.
        const uint32_t keyword = t->tpqu ? CMPBEP_TK_QCF2_TPQU : t->tppr ? CMPBEP_TK_QCF2_TPPR : CMPBEP_TK_QCF2_TPPW;
        const uint32_t size = t->tpqu ? t->tpqu->scalar_size : t->tppr ? t->tppr->scalar_size : t->tppw->scalar_size;
        cmpbepp_token(p, keyword);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_field_enum(p, CMPBEP_TK_QCF2_SCALAR_SIZE, size, 0, CMPBEP_TK_QCF2_8, 4, 1);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    } else if (t->tpsa) {
        cmpbepp_token(p, CMPBEP_TK_QCF2_TPSA);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        // Written as a plain number, not a keyword, although the buffer case above uses the same
        // field name with an enumerated value.
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_KIND, t->tpsa->kind, 0, 1);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    } else if (t->tpst) {
        const cmpbe_chunk_TPST *s = t->tpst;
        cmpbepp_token(p, CMPBEP_TK_QCF2_TPST);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_STRIDE, s->stride, 0, 1);
        cmpbepp_field_number(p, CMPBEP_TK_QCF2_NOF_MEMBERS, s->nof_members, 0);
        cmpbepp_field(p, CMPBEP_TK_QCF2_TYPE_NAME, 0);
        cmpbepp_stri(p, &s->type_name);
        // The stored member count is written above as it is, while the loop and its comma depend
        // on the array being there. An empty structure therefore ends after its name, without a
        // dangling comma.
        const uint32_t count = s->tpse ? s->nof_members : 0;
        if (count)
            cmpbepp_comma(p);
        cmpbepp_qcf2_members(p, s->tpse, count, depth);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    }
    cmpbepp_token(p, CMPBEP_TK_RPAREN);
}

/* ---- Symbols ---------------------------------------------------------------------------------------------- */

/* The keyword of a semantics number, or 0 when none stands for it. */
static uint32_t cmpbepp_semantics_token(uint32_t semantics)
{
    // Searches the semantics keywords in token order and returns the first match. The table starts
    // at CMPBEP_TK_VOID, hence the subtraction. New semantics keywords have to go between these
    // two bounds to be found.
    for (uint32_t k = CMPBEP_TK_ZUNO_SSBO; k < CMPBEP_TK_QCF2_ADDRESS_SPACE; ++k)
        if (cmpbep_irtext_keywords[k - CMPBEP_TK_VOID].semantics == (int32_t)semantics)
            return k;
    return 0;
}

// Writes one item of a constant symbol: its type, then either a value or the address of another
// symbol plus an offset. Returns 0 for other shapes, which makes the whole print fail.
static int cmpbepp_initializer_item(cmpbepp_printer *p, const cmpbep_node *item)
{
    cmpbepp_type(p, item->type);
    cmpbepp_text(p, " ");
    if (item->op == CMPBE_OP_CONSTANT) {
        cmpbepp_const_value(p, item);
        return 1;
    }
    const cmpbep_node *address = item;
    // A plain address keeps this zero and is written with "+ 0x0", so the text has one form for
    // addresses with and without an offset.
    uint64_t offset = 0;
    if (item->op == CMPBE_OP_ADD) {
        // The address has to be operand 0 and the constant operand 1; a sum with the two swapped
        // is refused.
        const cmpbep_node *a = cmpbep_node_get_operand(item, 0), *b = cmpbep_node_get_operand(item, 1);
        if (!a || !b || a->op != CMPBE_OP_ADDR_OF || b->op != CMPBE_OP_CONSTANT)
            return 0;
        address = a;
        offset = cmpbep_node_const_lane_bits(b, 0);
    }
    /* Any other item has no form in the text: refuse it rather than read
     * a symbol out of an unrelated node. */
    if (address->op != CMPBE_OP_ADDR_OF || !address->attrs.symbol)
        return 0;
    cmpbepp_cname(p, CMPBEP_TK_ATSTRING, static_cast<const cmpbep_symbol *>(address->attrs.symbol)->name, "", " ");
    cmpbepp_token(p, CMPBEP_TK_PLUS, "", " ");
    cmpbepp_number(p, offset, 1);
    return 1;
}

// Writes one symbol line: the name, then address space, size and alignment, then the optional
// parts in a fixed order. The symbol kind doubles as the address space number. Returns 0 if the
// attributes or an initializer item cannot be written.
static int cmpbepp_symbol(cmpbepp_printer *p, const cmpbep_symbol *sym)
{
    cmpbepp_cname(p, CMPBEP_TK_ATSTRING, sym->name, "", " ");
    cmpbepp_token(p, CMPBEP_TK_EQUAL, "", " ");
    cmpbepp_token(p, CMPBEP_TK_ADDRSPACE);
    cmpbepp_token(p, CMPBEP_TK_LPAREN);
    cmpbepp_token(p, cmpbep_irtext_space_token(sym->kind));
    cmpbepp_token(p, CMPBEP_TK_RPAREN);
    cmpbepp_comma(p);
    cmpbepp_token(p, CMPBEP_TK_SIZE);
    cmpbepp_token(p, CMPBEP_TK_LPAREN);
    cmpbepp_number(p, sym->size, 0);
    cmpbepp_token(p, CMPBEP_TK_RPAREN);
    cmpbepp_comma(p);
    cmpbepp_token(p, CMPBEP_TK_ALIGN);
    cmpbepp_token(p, CMPBEP_TK_LPAREN);
    cmpbepp_number(p, sym->alignment, 0);
    cmpbepp_token(p, CMPBEP_TK_RPAREN);
    // Zero means the symbol has no semantics, and the item is left out.
    if (sym->semantics) {
        cmpbepp_comma(p);
        cmpbepp_token(p, CMPBEP_TK_SEMANTICS);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        if (const uint32_t k = cmpbepp_semantics_token(sym->semantics))
            cmpbepp_token(p, k);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    }
    // An address of -1 marks a symbol without a fixed one. Address 0 is a real address and is
    // written.
    if (sym->address != -1) {
        cmpbepp_comma(p);
        cmpbepp_token(p, CMPBEP_TK_ADDRESS);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_number(p, (uint64_t)sym->address, 0);
        cmpbepp_token(p, CMPBEP_TK_RPAREN);
    }
    /* One space before what follows the items. */
    if (sym->container_type) {
        cmpbepp_comma(p);
        cmpbepp_qcf2_type(p, static_cast<const cmpbe_chunk_TYPE *>(sym->container_type), 0);
        cmpbepp_text(p, " ");
    } else if (sym->metadata && cmpbep_strdict_count(&sym->metadata->table)) {
        cmpbepp_text(p, " ");
    }
    if (!cmpbepp_attribs(p, sym->metadata))
        return 0;
    // Only a constant symbol gets a value list. The braces are written even with no initializer,
    // and the items run up to the null pointer that ends the array.
    if (sym->kind == CMPBEP_AS_CONSTANT) {
        cmpbepp_token(p, CMPBEP_TK_EQUAL, " ", " ");
        cmpbepp_token(p, CMPBEP_TK_LBRACE, "", " ");
        for (uint32_t i = 0; sym->initializer && sym->initializer[i]; ++i) {
            if (i)
                cmpbepp_comma(p);
            if (!cmpbepp_initializer_item(p, sym->initializer[i]))
                return 0;
        }
        cmpbepp_token(p, CMPBEP_TK_RBRACE, " ", " ");
    }
    cmpbepp_text(p, "\n");
    return 1;
}

/* ---- Nodes ------------------------------------------------------------------------------------------------ */

/* The operands by index (at most 32; a PHI has none here). */
static int cmpbepp_operands_of(const cmpbep_node *node, cmpbep_node **out, uint32_t *count)
{
    uint32_t n = 0;
    // Edges may come in any order, so each one is stored by its own index and the count is the
    // highest index plus one. Edges at index 2 and 0 alone give a count of 3 with slot 1 empty,
    // which is then refused.
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to) {
        const cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
        if (ne->form != CMPBEP_EDGE_OPERAND)
            continue;
        // Checked before the store, as the caller's array has exactly CMPBEP_IRTEXT_MAX_ITEMS
        // slots.
        if (ne->index >= CMPBEP_IRTEXT_MAX_ITEMS)
            return 0;
        out[ne->index] = cmpbep_edge_from(e);
        if (ne->index + 1 > n)
            n = ne->index + 1;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!out[i])
            return 0; /* a hole in the operand list has no text */
    *count = n;
    return 1;
}

static char cmpbepp_lane_char(uint8_t lane, int unused)
{
    return unused ? '~' : "0123456789abcdef"[lane & 15u];
}

static int cmpbepp_operands(cmpbepp_printer *p, const cmpbep_node *node)
{
    // These two ops carry a lane pattern as well as operands, one character per result lane. A
    // swizzle with the bytes 1, 0, 0x80, 0x80 is written as 0s10~~, ahead of the operands.
    if (node->op == CMPBE_OP_SWIZZLE || node->op == CMPBE_OP_VECTOR_COMBINE) {
        char lanes[CMPBEP_IRTEXT_MAX_LANES];
        uint32_t n = cmpbep_type_vector_size(node->type);
        if (n > CMPBEP_IRTEXT_MAX_LANES)
            n = CMPBEP_IRTEXT_MAX_LANES;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t b = node->attrs.bytes[i];
            // The two ops mark an unused lane differently: a swizzle by the top bit of the byte, a
            // combine by the whole byte being 0xff.
            lanes[i] = cmpbepp_lane_char(b, node->op == CMPBE_OP_SWIZZLE ? (b & 0x80u) != 0 : b == 0xffu);
        }
        cmpbepp_name(p, node->op == CMPBE_OP_SWIZZLE ? CMPBEP_TK_LIT_SWZ : CMPBEP_TK_LIT_CMB, lanes, n, "", " ");
    }
    // Must start out as null pointers, since cmpbepp_operands_of finds a hole by looking for a
    // null slot.
    cmpbep_node *ops[CMPBEP_IRTEXT_MAX_ITEMS] = {};
    uint32_t count = 0;
    if (!cmpbepp_operands_of(node, ops, &count))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i)
            cmpbepp_comma(p);
        cmpbepp_noderef(p, ops[i]);
    }
    return 1;
}

/* The op word, then "memflags(n)" for a node with memory flags. */
static void cmpbepp_op(cmpbepp_printer *p, const cmpbep_node *node)
{
    cmpbepp_token(p, cmpbep_irtext_op_token(node->op), "", " ");
    if (const uint32_t memory_flags = cmpbep_node_memory_flags(node)) {
        cmpbepp_token(p, CMPBEP_TK_MEMFLAGS);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_number(p, memory_flags, 1);
        cmpbepp_token(p, CMPBEP_TK_RPAREN, "", " ");
    }
}

static void cmpbepp_typed(cmpbepp_printer *p, const cmpbep_node *node)
{
    cmpbepp_type(p, node->type);
    cmpbepp_text(p, " ");
}

// Indexed by the operation word of a texture op. Entry 0 stands for no operation and is not looked
// up, because the caller tests for zero first. Values above 9 use the last entry, so a longer
// table needs that bound changed too.
static const uint32_t cmpbepp_tex_operations[] = {
    0, CMPBEP_TK_WEIGHTS, CMPBEP_TK_COMPARE, CMPBEP_TK_GATHER4R_COMPARE, CMPBEP_TK_GATHER4R,
    CMPBEP_TK_GATHER4G, CMPBEP_TK_GATHER4B, CMPBEP_TK_GATHER4A, CMPBEP_TK_GATHER4, CMPBEP_TK_TEST4,
};

static void cmpbepp_texture_flags(cmpbepp_printer *p, const cmpbep_node *node)
{
    // The meaning of the words from 4 on depends on the op. For TEX_DELTA word 4 chooses the
    // direction and word 5 the precision; for the GRDESC ops words 5 and 6 are the bias and clamp
    // switches; otherwise word 5 is the operation, and TEX_TEX_GRD has its switches in words 6 and
    // 7.
    const uint32_t *a = node->attrs.words;
    const cmpbe_op op = node->op;
    if (op != CMPBE_OP_TEX_DELTA)
        cmpbepp_number(p, a[4], 0, " ", " ");
    if (a[0] == 1)
        cmpbepp_token(p, CMPBEP_TK_BARRIER, "", " ");
    cmpbepp_token(p, a[1] == 0 ? CMPBEP_TK_FLOAT : a[1] == 2 ? CMPBEP_TK_UNSIGNED : CMPBEP_TK_SIGNED, "", " ");
    cmpbepp_token(p, a[2] == 0 ? CMPBEP_TK_CUBE : a[2] == 1 ? CMPBEP_TK_1D : a[2] == 2 ? CMPBEP_TK_2D : CMPBEP_TK_3D,
                  "", " ");
    const int has_clamp = op == CMPBE_OP_TEX_DELTA || op == CMPBE_OP_TEX_TEX_GRD || op == CMPBE_OP_TEX_TEX ||
                          op == CMPBE_OP_TEX_TEX_INDEX || op == CMPBE_OP_TEX_MOV_TEX;
    // Values 1 to 3 map to consecutive clamp tokens, 1 being CMPBEP_TK_CLAMP_FMAX_0. Zero and
    // larger values write nothing.
    if (has_clamp && a[3] >= 1 && a[3] <= 3)
        cmpbepp_token(p, CMPBEP_TK_CLAMP_FMAX_0 + a[3] - 1, "", " ");
    if (op == CMPBE_OP_TEX_DELTA) {
        cmpbepp_token(p, a[4] ? CMPBEP_TK_DY : CMPBEP_TK_DX, "", " ");
        cmpbepp_token(p, a[5] ? CMPBEP_TK_FINE : CMPBEP_TK_COARSE, "", " ");
        return;
    }
    if (op == CMPBE_OP_TEX_GRDESC || op == CMPBE_OP_TEX_GRDESC_DER) {
        // The switches are written when they are off: the keyword appears for 0, and its absence
        // means the feature is on.
        if (a[5] == 0)
            cmpbepp_token(p, CMPBEP_TK_NOBIAS, "", " ");
        if (a[6] == 0)
            cmpbepp_token(p, CMPBEP_TK_NOCLAMP, "", " ");
        return;
    }
    if (a[5])
        cmpbepp_token(p, cmpbepp_tex_operations[a[5] > 9 ? 9 : a[5]], "", " ");
    if (op == CMPBE_OP_TEX_TEX_GRD) {
        if (a[6] == 0)
            cmpbepp_token(p, CMPBEP_TK_NOBIAS, "", " ");
        if (a[7] == 0)
            cmpbepp_token(p, CMPBEP_TK_NOCLAMP, "", " ");
    }
}

/* Whether the op's first attribute word is the memory alignment. MEMCPY is
 * among them: the reader takes its alignment too, and leaving it out would
 * lose it. */
static int cmpbepp_has_alignment(cmpbe_op op)
{
    return op == CMPBE_OP_LOAD || op == CMPBE_OP_STORE || op == CMPBE_OP_VOLATILE_LOAD ||
           op == CMPBE_OP_VOLATILE_STORE || op == CMPBE_OP_MEMCPY;
}

static int cmpbepp_has_rounding(cmpbe_op op)
{
    return op == CMPBE_OP_FPTOSI || op == CMPBE_OP_FPTOUI || op == CMPBE_OP_FPTRUNC || op == CMPBE_OP_SITOFP ||
           op == CMPBE_OP_UITOFP;
}

// Writes the right side of a definition. Ops with a form of their own return from the switch; the
// others fall out of it to the common form: attribute keywords, type, operands. Returns 0 when the
// operands have no text.
static int cmpbepp_node_body(cmpbepp_printer *p, const cmpbep_node *node)
{
    const cmpbe_op op = node->op;
    cmpbepp_op(p, node);
    switch (op) {
    case CMPBE_OP_CONSTANT:
        cmpbepp_typed(p, node);
        cmpbepp_const_value(p, node);
        return 1;
    case CMPBE_OP_WRITEOUT:
        if (node->attrs.value == 1)
            cmpbepp_token(p, CMPBEP_TK_BLEND, "", " ");
        return cmpbepp_operands(p, node);
    case CMPBE_OP_ABORT:
    case CMPBE_OP_DISCARD:
    case CMPBE_OP_KILL:
    case CMPBE_OP_WRITEOUT_D3D:
        return cmpbepp_operands(p, node);
    // A call is written without a type, even if it has results. Their types appear on the
    // GETRESULT nodes, which name the call as operand and pick a result by index.
    case CMPBE_OP_CALL:
        if (node->flags & CMPBEP_NODE_NO_INLINE)
            cmpbepp_token(p, CMPBEP_TK_NOINLINE, "", " ");
        cmpbepp_cname(p, CMPBEP_TK_ATSTRING, node->attrs.callee ? node->attrs.callee->name : "", "", " ");
        return cmpbepp_operands(p, node);
    case CMPBE_OP_GETPARAM:
        cmpbepp_typed(p, node);
        cmpbepp_number(p, (uint32_t)node->attrs.value, 0);
        return 1;
    case CMPBE_OP_GETRESULT:
        cmpbepp_typed(p, node);
        if (!cmpbepp_operands(p, node))
            return 0;
        cmpbepp_comma(p);
        cmpbepp_number(p, (uint32_t)node->attrs.value, 0);
        return 1;
    case CMPBE_OP_PHI: {
        cmpbepp_typed(p, node);
        uint32_t n = 0;
        for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to) {
            const cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
            if (ne->form != CMPBEP_EDGE_PHI_INPUT || !ne->pred)
                continue; /* an input without an edge has no text */
            // Counts the inputs written, not the edges seen, so a skipped first input does not
            // leave a comma in front of the second.
            if (n++)
                cmpbepp_comma(p);
            cmpbepp_token(p, CMPBEP_TK_LBRACKET);
            cmpbepp_noderef(p, cmpbep_edge_from(e));
            cmpbepp_comma(p);
            // Names the block the control edge comes from, so each pair reads as the value and the
            // predecessor that supplies it.
            cmpbepp_label(p, CMPBEP_TK_LABELREF, cmpbep_cf_edge_from(&ne->pred->hdr));
            cmpbepp_token(p, CMPBEP_TK_RBRACKET);
        }
        return 1;
    }
    case CMPBE_OP_VECTOR_COMBINE:
        cmpbepp_typed(p, node);
        return cmpbepp_operands(p, node);
    case CMPBE_OP_ALLOCA:
        cmpbepp_typed(p, node);
        cmpbepp_number(p, node->attrs.alloca_.size, 0);
        cmpbepp_comma(p);
        cmpbepp_number(p, node->attrs.alloca_.alignment, 0);
        return 1;
    case CMPBE_OP_ADDR_OF:
    case CMPBE_OP_BUFFER_OF:
    case CMPBE_OP_OFFSET_OF:
    case CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER:
        cmpbepp_typed(p, node);
        cmpbepp_cname(p, CMPBEP_TK_ATSTRING,
                      node->attrs.symbol ? static_cast<const cmpbep_symbol *>(node->attrs.symbol)->name : "");
        return 1;
    case CMPBE_OP_BARRIER:
    case CMPBE_OP_MEMORY_FENCE:
        // Bit 0 of the access word is the read fence and bit 1 the write fence; with both set,
        // both keywords appear, read first.
        if (node->attrs.fence.access & 1u)
            cmpbepp_token(p, CMPBEP_TK_READ_FENCE, "", " ");
        if (node->attrs.fence.access & 2u)
            cmpbepp_token(p, CMPBEP_TK_WRITE_FENCE, "", " ");
        // The spaces word is a bit set indexed by address space number: 0x5 lists spaces 0 and 2,
        // in that order.
        for (uint32_t i = 0; i < 32; ++i)
            if (node->attrs.fence.spaces & (1u << i))
                cmpbepp_token(p, cmpbep_irtext_space_token(i), "", " ");
        return 1;
    default:
        break;
    }
    if (cmpbep_node_is_texture_op(node)) {
        cmpbepp_token(p, CMPBEP_TK_LBRACE);
        cmpbepp_texture_flags(p, node);
        cmpbepp_token(p, CMPBEP_TK_RBRACE, "", " ");
        cmpbepp_typed(p, node);
        return cmpbepp_operands(p, node);
    }
    // The first attribute word has a different meaning for each group of ops below, so it is
    // looked at only after the group has been tested.
    const uint32_t attribute = node->attrs.words[0];
    if (cmpbep_node_is_compare(node))
        cmpbepp_token(p, attribute > 14 ? (uint32_t)CMPBEP_TK_OLT : CMPBEP_TK_EQ + attribute, "", " ");
    // An alignment of zero means none was given and is left out, unlike the rounding mode below,
    // where 0 is a mode of its own and is written.
    if (cmpbepp_has_alignment(op) && attribute) {
        cmpbepp_token(p, CMPBEP_TK_ALIGN);
        cmpbepp_token(p, CMPBEP_TK_LPAREN);
        cmpbepp_number(p, attribute, 0);
        cmpbepp_token(p, CMPBEP_TK_RPAREN, "", " ");
    }
    if (cmpbepp_has_rounding(op))
        cmpbepp_token(p, attribute > 3 ? (uint32_t)CMPBEP_TK_RTE : CMPBEP_TK_RTP + attribute, "", " ");
    cmpbepp_typed(p, node);
    return cmpbepp_operands(p, node);
}

/* ---- Blocks and functions ------------------------------------------------------------------------------- */

static void cmpbepp_successors(cmpbepp_printer *p, const cmpbep_block *block)
{
    /* The target taken when the value holds (the first one the terminator
     * was given) comes first. */
    const cmpbep_graph_edge *taken = nullptr, *other = nullptr;
    for (const cmpbep_graph_edge *e = block->succs; e; e = e->next_from) {
        // A nonzero attribute marks the edge followed when the condition holds. The order of the
        // succs list does not matter, since the loop below writes taken before other.
        if (reinterpret_cast<const cmpbep_cf_edge *>(e)->attribute)
            taken = e;
        else
            other = e;
    }
    for (const cmpbep_graph_edge *e : {taken, other}) {
        if (!e)
            continue;
        // Every target is preceded by a comma, so the caller must have written a value first. A
        // plain jump has none and writes its label itself.
        cmpbepp_comma(p);
        cmpbepp_token(p, CMPBEP_TK_LABEL, "", " ");
        cmpbepp_label(p, CMPBEP_TK_LABELREF, cmpbep_cf_edge_to(e));
    }
}

// Writes the last line of a block. The condition or returned value comes from the block, not from
// a node in the walk. Returns 0 for a kind not listed here or for a return whose operands have no
// text.
static int cmpbepp_terminator(cmpbepp_printer *p, const cmpbep_block *block)
{
    const cmpbep_node *value = cmpbep_block_terminator_value(block);
    switch (block->term_kind) {
    case CMPBE_TERM_KIND_BRD:
    case CMPBE_TERM_KIND_BRND:
        /* The binary form keeps these keywords too: without them the
         * terminator could not be read back. */
        cmpbepp_token(p, block->term_kind == CMPBE_TERM_KIND_BRD ? CMPBEP_TK_BRD : CMPBEP_TK_BRND, " ", " ");
        goto conditional;
    case CMPBE_TERM_KIND_BRNDOUT:
    case CMPBE_TERM_KIND_BRNDOUT_BLEND:
        // These two are written as plain identifiers and not as keyword tokens, so in the binary
        // form the word itself is stored.
        cmpbepp_cname(p, CMPBEP_TK_ID, block->term_kind == CMPBE_TERM_KIND_BRNDOUT ? "brndout" : "brndout_blend", " ",
                      " ");
    conditional:
        // A conditional branch with no value gets the true keyword, which keeps a condition in
        // front of the comma that opens the target list.
        if (value)
            cmpbepp_noderef(p, value);
        else
            cmpbepp_token(p, CMPBEP_TK_TRUE);
        cmpbepp_successors(p, block);
        break;
    case CMPBE_TERM_KIND_JUMP:
        cmpbepp_token(p, CMPBEP_TK_BR, "  ", " ");
        if (value) {
            cmpbepp_noderef(p, value);
            cmpbepp_successors(p, block);
        } else if (block->succs) {
            cmpbepp_token(p, CMPBEP_TK_LABEL, "", " ");
            cmpbepp_label(p, CMPBEP_TK_LABELREF, cmpbep_cf_edge_to(block->succs));
        }
        break;
    case CMPBE_TERM_KIND_EXIT:
        cmpbepp_token(p, cmpbep_irtext_op_token(CMPBE_OP_RET), "  ");
        // A RET node is spelled out here through its operands, because cmpbepp_block leaves it out
        // of the body. Another kind of value is referred to by its id.
        if (value && value->op == CMPBE_OP_RET) {
            cmpbepp_text(p, " ");
            if (!cmpbepp_operands(p, value))
                return 0;
        } else if (value) {
            cmpbepp_text(p, " ");
            cmpbepp_noderef(p, value);
        }
        break;
    case CMPBE_TERM_KIND_UNKNOWN:
    case CMPBE_TERM_KIND_CALL:
    case CMPBE_TERM_KIND_RETURN:
        cmpbepp_text(p, block->term_kind == CMPBE_TERM_KIND_UNKNOWN ? "  CMPBE_TERM_KIND_UNKNOWN"
                        : block->term_kind == CMPBE_TERM_KIND_CALL  ? "  CMPBE_TERM_KIND_CALL"
                                                                    : "  CMPBE_TERM_KIND_RETURN");
        if (value)
            cmpbepp_noderef(p, value);
        break;
    default:
        return 0;
    }
    cmpbepp_text(p, "\n");
    return 1;
}

// Writes the label, the nodes in the order of the block iterator, and the terminator. The iterator
// works from the arena, and failing to set it up fails the print.
static int cmpbepp_block(cmpbepp_printer *p, cmpbep_block *block)
{
    cmpbepp_text(p, "\n");
    cmpbepp_label(p, CMPBEP_TK_LABELDEF, block);
    cmpbepp_text(p, "\n");
    cmpbep_node_iter it;
    if (!cmpbep_block_nodes_iter_init(p->arena, block, &it))
        return 0;
    for (cmpbep_node *n; (n = cmpbep_block_nodes_iter_next(&it)) != nullptr;) {
        // The return is written by the terminator; printing it here as well would give it twice.
        // Only an empty line of text is left in its place.
        if (n->op == CMPBE_OP_RET) {
            cmpbepp_text(p, "\n");
            continue;
        }
        cmpbepp_text(p, "  ");
        cmpbepp_noderef(p, n);
        cmpbepp_token(p, CMPBEP_TK_EQUAL, " ", " ");
        if (!cmpbepp_node_body(p, n))
            return 0;
        cmpbepp_text(p, "\n");
        // A pinned node gets a second line that names it again and lists the nodes it depends on.
        // The colon goes before the first of them, so a pinned node without dependencies has just
        // its own name there.
        if (cmpbep_node_is_pinned(n)) {
            cmpbepp_token(p, CMPBEP_TK_CONTROL_DEP, "    ", " ");
            cmpbepp_noderef(p, n);
            for (cmpbep_graph_edge *e = n->dependencies; e; e = e->next_to) {
                if (e == n->dependencies)
                    cmpbepp_token(p, CMPBEP_TK_COLON, "", " ");
                else
                    cmpbepp_comma(p);
                cmpbepp_noderef(p, cmpbep_edge_from(e));
            }
            cmpbepp_text(p, "\n");
        }
    }
    return cmpbepp_terminator(p, block);
}

static void cmpbepp_type_list(cmpbepp_printer *p, const cmpbe_type *types, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (i)
            cmpbepp_comma(p);
        cmpbepp_type(p, types[i]);
    }
}

// Writes the signature, the attributes and the blocks of one function. Returns 0 as soon as a part
// fails; the partial output is then thrown away by cmpbep_irtext_print_module, so nothing is
// undone here.
static int cmpbepp_function(cmpbepp_printer *p, cmpbep_function *f)
{
    cmpbepp_token(p, CMPBEP_TK_DEFINE, "", " ");
    // No result writes nothing, a single one its bare type, and several a list in braces. The name
    // has its own leading space, so it stays apart from the type in each case.
    if (f->result_count == 1) {
        cmpbepp_type(p, f->result_types[0]);
    } else if (f->result_count > 1) {
        cmpbepp_token(p, CMPBEP_TK_LBRACE);
        cmpbepp_type_list(p, f->result_types, f->result_count);
        cmpbepp_token(p, CMPBEP_TK_RBRACE, "", " ");
    }
    cmpbepp_cname(p, CMPBEP_TK_ATSTRING, f->name, " ");
    cmpbepp_token(p, CMPBEP_TK_LPAREN);
    cmpbepp_type_list(p, f->param_types, f->param_count);
    cmpbepp_token(p, CMPBEP_TK_RPAREN, "", " ");
    if (f->entry_point)
        cmpbepp_token(p, CMPBEP_TK_ENTRYPOINT, "", " ");
    if (f->no_inline)
        cmpbepp_token(p, CMPBEP_TK_NOINLINE, "", " ");
    if (!cmpbepp_attribs(p, f->metadata))
        return 0;
    cmpbepp_token(p, CMPBEP_TK_LBRACE);
    cmpbepp_text(p, "\n");

    /* Blocks the entry reaches in block order, then the others in the
     * order they were made. */
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(p->arena, f, &it))
        return 0;
    // Remembers the blocks already written, so that the second pass finds the unreachable ones. It
    // lives in the arena and needs no cleanup of its own.
    cmpbep_ptrset printed;
    cmpbep_ptrset_init(&printed, p->arena);
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it)) != nullptr;) {
        if (!cmpbep_ptrset_insert(&printed, b) || !cmpbepp_block(p, b))
            return 0;
    }
    uint32_t rest = 0;
    // Walks the graph of blocks. The set holds block pointers and is asked with graph node
    // pointers, which works only while the graph node sits at the very start of a block; the cast
    // below relies on the same layout.
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
        rest += !cmpbep_ptrset_contains(&printed, g);
    if (rest) {
        cmpbep_block **blocks = static_cast<cmpbep_block **>(cmpbep_pool_alloc(p->arena, rest * sizeof(*blocks)));
        if (!blocks)
            return 0;
        // The array is filled from the end, which turns the node list around: with three blocks
        // left, the first one met goes to slot 2 and is printed last.
        uint32_t n = rest;
        for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
            if (!cmpbep_ptrset_contains(&printed, g))
                blocks[--n] = reinterpret_cast<cmpbep_block *>(g);
        for (uint32_t i = 0; i < rest; ++i)
            if (!cmpbepp_block(p, blocks[i]))
                return 0;
    }
    cmpbepp_token(p, CMPBEP_TK_RBRACE);
    cmpbepp_text(p, "\n\n\n");
    return 1;
}

/* ---- Module ------------------------------------------------------------------------------------------------- */

static const char *const cmpbepp_stage_names[] = {
    "unknown_shader", "vertex_shader", "fragment_shader", "blend_shader", "compute_shader",
    "tessellation_control_shader", "tessellation_evaluation_shader", "geometry_shader",
};

// Starts a name = value pair of a header record. The value is written by the caller straight after
// it.
static void cmpbepp_entry(cmpbepp_printer *p, const char *name, int first)
{
    if (!first)
        cmpbepp_comma(p);
    cmpbepp_cname(p, CMPBEP_TK_ID, name);
    cmpbepp_token(p, CMPBEP_TK_EQUAL);
}

// Writes the two header records, context and target. The flags up to signed_zeros are written
// whatever their value; the options that follow appear only when they differ from their default.
static void cmpbepp_header(cmpbepp_printer *p, cmpbep_shader *shader)
{
    const cmpbe_options *o = cmpbep_shader_get_options(shader);
    cmpbepp_cname(p, CMPBEP_TK_META, "context", "", " ");
    cmpbepp_token(p, CMPBEP_TK_LBRACE);
    cmpbepp_entry(p, "ir_after_expand", 1);
    cmpbepp_bool(p, shader->ir_stage_flags & CMPBEP_IR_AFTER_EXPAND);
    cmpbepp_entry(p, "ir_after_late_expand", 0);
    cmpbepp_bool(p, shader->ir_stage_flags & CMPBEP_IR_AFTER_LATE_EXPAND);
    cmpbepp_entry(p, "ir_after_legalize_swizzle", 0);
    cmpbepp_bool(p, shader->ir_stage_flags & CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE);
    cmpbepp_entry(p, "late_expansion", 0);
    cmpbepp_bool(p, shader->late_expansion);
    cmpbepp_entry(p, "finite_math", 0);
    cmpbepp_bool(p, o->finite_math);
    cmpbepp_entry(p, "unsafe_math", 0);
    cmpbepp_bool(p, o->unsafe_math);
    cmpbepp_entry(p, "signed_zeros", 0);
    cmpbepp_bool(p, o->signed_zeros);
#define CMPBEP_OPTION(id, field, upper, def)                                                                   \
    if (o->field != (def)) {                                                                                    \
        cmpbepp_entry(p, #field, 0);                                                                            \
        if ((id) == CMPBE_OPTION_OPTIMIZATION_LEVEL)                                                            \
            cmpbepp_number(p, o->field, 0);                                                                     \
        else                                                                                                    \
            cmpbepp_bool(p, o->field);                                                                          \
    }
#include "cmpbe/src/zuno_cmpbe_options.def"
#undef CMPBEP_OPTION
    static const char *const backends[] = {"d3d", "gles", "cl", "spirv"};
    cmpbepp_entry(p, "backend", 0);
    // The source language indexes the four names above; a value beyond 3 falls back to the first
    // one.
    cmpbepp_cname(p, CMPBEP_TK_ID, backends[shader->source_language <= 3 ? shader->source_language : 0]);
    cmpbepp_token(p, CMPBEP_TK_RBRACE);
    cmpbepp_text(p, "\n");

    const uint32_t kind = cmpbep_shader_kind(shader);
    cmpbepp_cname(p, CMPBEP_TK_META, "target", "", " ");
    cmpbepp_token(p, CMPBEP_TK_LBRACE);
    cmpbepp_entry(p, "kind", 1);
    // Kinds 0 to 7 index cmpbepp_stage_names, and larger ones are reported as unknown_shader.
    cmpbepp_cname(p, CMPBEP_TK_ID, cmpbepp_stage_names[kind <= 7 ? kind : 0]);
    cmpbepp_entry(p, "hw_rev", 0);
    cmpbepp_number(p, o->hw_rev, 1);
    cmpbepp_token(p, CMPBEP_TK_RBRACE);
    cmpbepp_text(p, "\n");
}

static int cmpbepp_module(cmpbepp_printer *p, cmpbep_shader *shader, const cmpbep_function_cell *functions,
                          const char *symbol_key)
{
    // The binary form opens with four bytes, the letters KIR and a byte of value 1. The zero that
    // ends the literal is not counted.
    if (p->binary)
        cmpbepp_write(p, "KIR\1", 4);
    // The order is fixed: header, module attributes, symbols, functions. Symbols come before the
    // functions whose nodes name them.
    cmpbepp_header(p, shader);
    cmpbep_module *m = shader->module;
    if (!cmpbepp_attribs(p, m->metadata))
        return 0;
    cmpbepp_text(p, "\n\n");
    for (uint32_t kind = 0; kind < CMPBEP_SYMBOL_LISTS; ++kind)
        for (const cmpbep_symbol_cell *c = m->symbols[kind]; c; c = c->next) {
            // With a key given, only symbols whose metadata holds a nonzero integer under it are
            // kept. A null key keeps them all.
            if (symbol_key && cmpbep_meta_get_int32(c->symbol->metadata, symbol_key) == 0)
                continue;
            if (!cmpbepp_symbol(p, c->symbol))
                return 0;
        }
    cmpbepp_text(p, "\n\n");
    for (const cmpbep_function_cell *c = functions; c; c = c->next)
        if (!cmpbepp_function(p, c->function))
            return 0;
    return 1;
}

static void cmpbepp_release_chunks(cmpbepp_stream *s)
{
    for (cmpbepp_chunk *c = s->head; c;) {
        // The link has to be read before the chunk is released, as it lives inside that chunk.
        cmpbepp_chunk *next = c->next;
        s->release(c);
        c = next;
    }
}

// Returns a buffer from alloc that the caller then owns, or null on failure. The size is stored
// only on success, so it must not be read after a null result. The text has no terminating zero.
void *cmpbep_irtext_print_module(cmpbep_shader *shader, const cmpbep_function_cell *functions,
                                 const char *symbol_key, uint32_t *size, uint32_t mode, cmpbep_alloc_fn alloc,
                                 cmpbep_free_fn release)
{
    if (!release)
        release = cmpbepp_release_nothing;
    // Wraps the callbacks for the arena and records a failed allocation. The stream and its chunks
    // call alloc directly and are tracked by their own failed flag.
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, alloc, release);
    cmpbep_pool arena;
    if (!cmpbep_pool_init(&arena, 0, &allocator))
        return nullptr;
    cmpbepp_stream *s = static_cast<cmpbepp_stream *>(alloc(sizeof(cmpbepp_stream)));
    if (!s) {
        cmpbep_pool_free_all(&arena);
        return nullptr;
    }
    *s = cmpbepp_stream{alloc, release, nullptr, nullptr, 0, 0};
    // The first chunk is made up front, because the writers expect a tail to exist.
    s->head = s->tail = cmpbepp_chunk_new(s);
    if (!s->head) {
        release(s);
        cmpbep_pool_free_all(&arena);
        return nullptr;
    }
    // Any mode other than CMPBEP_IRTEXT_MODE_TEXT gives the binary form.
    cmpbepp_printer p = {mode != CMPBEP_IRTEXT_MODE_TEXT, &arena, s};
    // Joins the ways a print can fail: a walk that returned 0, an arena allocation that failed,
    // and a chunk failure or nesting overflow that has already set the flag.
    if (!cmpbepp_module(&p, shader, functions, symbol_key) || allocator.out_of_memory)
        s->failed = 1;
    // The arena held only working arrays of the walk, so it can go before the output is put
    // together; the chunks are separate allocations.
    cmpbep_pool_free_all(&arena);

    // Asks for at least one byte, so a null result always means failure and not empty output.
    uint8_t *out = s->failed ? nullptr : static_cast<uint8_t *>(alloc(s->count ? s->count : 1));
    if (out) {
        uint32_t at = 0;
        for (const cmpbepp_chunk *c = s->head; c; c = c->next) {
            memcpy(out + at, c->data, c->used);
            at += c->used;
        }
        *size = s->count;
    }
    // Done on success and on failure alike. The chunks go first, since the list and the release
    // callback are read from the stream that is released next.
    cmpbepp_release_chunks(s);
    release(s);
    return out;
}

// Prints the whole module: its full function list, and a null key so that no symbol is left out.
void *cmpbep_irtext_print_shader(cmpbep_shader *shader, uint32_t *size, uint32_t mode, cmpbep_alloc_fn alloc,
                                 cmpbep_free_fn release)
{
    return cmpbep_irtext_print_module(shader, shader->module->functions, nullptr, size, mode, alloc, release);
}

void *cmpbep_irtext_print_module_filtered(cmpbep_shader *shader, cmpbep_function *function, uint32_t *size,
                                          uint32_t mode, const char *symbol_key, cmpbep_alloc_fn alloc,
                                          cmpbep_free_fn release)
{
    // A list of one on the stack. Its null link ends the loop in cmpbepp_module after this
    // function, and the cell has to last only for the call below.
    const cmpbep_function_cell one = {nullptr, function};
    return cmpbep_irtext_print_module(shader, &one, symbol_key, size, mode, alloc, release);
}
