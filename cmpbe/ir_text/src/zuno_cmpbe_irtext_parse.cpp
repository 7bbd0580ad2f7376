/* The IR text parser: recursive descent over the pull lexer, reading the
 * whole input three times. Pass 0 builds the header, symbols, functions,
 * blocks and nodes in text order; pass 1 sets the branch terminators, whose
 * targets may lie further down; pass 2 adds PHI inputs, ordering and the
 * returns, so every forward reference resolves without fix-up lists.
 *
 * A grammar mismatch is reported and parsing goes on as if the expected
 * token had been read, so one parse reports every such error of the text;
 * a parse that reported anything builds no module. Missing definitions,
 * redefinitions, refused nodes and failed allocations stop at once. */
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_priv.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "compiler/qcf2/zuno_qcf2.h"

// One per function, created in pass 0 and found again by function name in the later passes, so
// that labels and node numbers collected in the first reading resolve references in the next two.
// Both are local to their function; the same %1 may appear in another one.
struct cmpbep_irtext_scope {
    cmpbep_function *function;
    cmpbep_strdict labels; /* label text -> block */
    cutils_ptrdict nodes;  /* node number -> node */
};

typedef cmpbep_irtext_parser parser;

/* ---- Messages and token access ---------------------------------------------------------------------- */

static void cmpbepp_message(parser *ps, const char *format, ...) CUTILS_PRINTF(2, 3);
// The callback gets the parser itself, so a handler can see where the parse stands. Without a
// callback the message is dropped, but the macros below still count the error or stop the parse.
static void cmpbepp_message(parser *ps, const char *format, ...)
{
    if (!ps->error)
        return;
    va_list args;
    va_start(args, format);
    ps->error(ps, format, args);
    va_end(args);
}

// The lexer counts a newline before it reads the token behind it, so this is the line of the
// current token. Once a statement's last token is consumed it may be a later line, which is why
// some messages use statement_line or a saved line.
static uint32_t cmpbepp_line(const parser *ps) { return ps->lexer.line; }

/* A reported error: parsing goes on, the parse fails at the end of pass 0. */
#define cmpbepp_report(ps, ...)                                                                                \
    do {                                                                                                       \
        (ps)->errors++;                                                                                        \
        cmpbepp_message((ps), __VA_ARGS__);                                                                    \
    } while (0)

/* A fatal error: reported (when it has a message) and the parse stops. */
#define cmpbepp_fatal(ps, ...)                                                                                 \
    do {                                                                                                       \
        if (!(ps)->failed)                                                                                     \
            cmpbepp_message((ps), __VA_ARGS__);                                                                \
        (ps)->failed = 1;                                                                                      \
        (ps)->token = CMPBEP_TK_EOF;                                                                           \
    } while (0)

// Stops without a message, as for failed allocations. The token is set to eof too because the
// grammar's loops test the token and would otherwise go on with the old one.
static void cmpbepp_fail(parser *ps)
{
    ps->failed = 1;
    ps->token = CMPBEP_TK_EOF;
}

/* Moves to the next token. A character that starts no token would be met
 * again and again: it ends the parse. After a failure every read gives eof,
 * so every loop of the grammar ends. */
static void cmpbepp_advance(parser *ps)
{
    if (ps->failed) {
        ps->token = CMPBEP_TK_EOF;
        return;
    }
    ps->token = cmpbep_irtext_next_token(&ps->lexer);
    if (ps->token == CMPBEP_TK_UNKNOWN)
        cmpbepp_fatal(ps, "Unexpected token '%s' at line %u\n", cmpbep_irtext_token_name(CMPBEP_TK_UNKNOWN),
                      cmpbepp_line(ps));
}

static const char *cmpbepp_name(uint32_t kind) { return cmpbep_irtext_token_name(kind); }

/* An expected-token check with its number: a mismatch is reported, and the
 * token read counts as consumed either way. 1 when it matched. */
static int cmpbepp_expect(parser *ps, uint32_t kind, int number)
{
    // Compared before the advance, which replaces the token. A wrong token that is consumed can
    // cause further reports: for "size 4)" the 4 is taken in place of '(' and then ')' in place of
    // the number. After a failure nothing is reported, since the eof is then artificial.
    const int ok = ps->token == kind;
    if (!ok && !ps->failed)
        cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", number, cmpbepp_line(ps),
                       cmpbepp_name(ps->token), cmpbepp_name(kind));
    cmpbepp_advance(ps);
    return ok;
}

static uint64_t cmpbepp_expect_int(parser *ps, int number)
{
    // The value is read first, because the check advances and the lexer may overwrite int_value. A
    // mismatch gives 0, which lets the caller go on; the counted error rejects the parse later.
    const uint64_t value = ps->token == CMPBEP_TK_LIT_INT ? ps->lexer.int_value : 0;
    cmpbepp_expect(ps, CMPBEP_TK_LIT_INT, number);
    return value;
}

/* A NUL-terminated arena copy of the current token's text. */
static const char *cmpbepp_copy_text(parser *ps)
{
    // The copy is independent of the input buffer and works with strlen and strcmp. It must be
    // made before the next advance, which may replace the lexer's text. A null result means that
    // the parse has failed.
    const char *copy = cmpbep_str_dup_n(ps->arena, ps->lexer.text, (int32_t)ps->lexer.text_length);
    if (!copy)
        cmpbepp_fail(ps);
    return copy;
}

/* The text of the current token when it is of `kind` (copied), else "" and
 * the check reported. */
static const char *cmpbepp_expect_text(parser *ps, uint32_t kind, int number)
{
    // The result is not null in either case of failure: after a mismatch or a failed copy it is
    // the empty string, so callers can pass it on without a test.
    const char *text = ps->token == kind ? cmpbepp_copy_text(ps) : "";
    cmpbepp_expect(ps, kind, number);
    return text ? text : "";
}

// Reported errors are not part of this test, so the node forms also look at ps->errors before they
// build. A stored result goes stale when a failure follows, which is why callers test ps->failed
// again.
static int cmpbepp_building(const parser *ps) { return ps->pass == 0 && !ps->failed; }

/* ---- Types and constants ------------------------------------------------------------------------------ */

static uint32_t cmpbepp_parse_addrspace(parser *ps, int n_addrspace, int n_open, int n_keyword, int n_close)
{
    // The n_ arguments are check numbers for the messages; they do not change what is parsed.
    cmpbepp_expect(ps, CMPBEP_TK_ADDRSPACE, n_addrspace);
    cmpbepp_expect(ps, CMPBEP_TK_LPAREN, n_open);
    uint32_t space = CMPBEP_AS_GLOBAL;
    // The distance from the first keyword is the address space value, so these keywords must stay
    // in the order of the CMPBEP_AS_ constants.
    if (ps->token >= CMPBEP_TK_ATTRIBUTE_PRIMARY && ps->token <= CMPBEP_TK_SSBO)
        space = ps->token - CMPBEP_TK_ATTRIBUTE_PRIMARY;
    // A token inside the range is expected as itself and so matches. For another token the report
    // names CMPBEP_TK_GLOBAL, in line with the default set above.
    cmpbepp_expect(ps, ps->token >= CMPBEP_TK_ATTRIBUTE_PRIMARY && ps->token <= CMPBEP_TK_SSBO ? ps->token
                                                                                                 : CMPBEP_TK_GLOBAL,
                   n_keyword);
    cmpbepp_expect(ps, CMPBEP_TK_RPAREN, n_close);
    return space;
}

/* The type the scalar keyword names (one lane), or 0 with *ok clear. */
static cmpbe_type cmpbepp_scalar(uint32_t token, int *ok)
{
    *ok = 1;
    // Within a family the keywords run in the order of the size codes, so the distance from the
    // first one is the code.
    if (token >= CMPBEP_TK_I8 && token <= CMPBEP_TK_I64)
        return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, token - CMPBEP_TK_I8, 1);
    if (token >= CMPBEP_TK_F8 && token <= CMPBEP_TK_F64)
        return cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, token - CMPBEP_TK_F8, 1);
    if (token >= CMPBEP_TK_B8 && token <= CMPBEP_TK_B64)
        return cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, token - CMPBEP_TK_B8, 1);
    *ok = 0;
    return CMPBEP_TYPE_VOID;
}

static cmpbe_type cmpbepp_parse_type(parser *ps)
{
    // Reads a type and moves past it, with one exception: where a node number or control_dep
    // stands, the type was left out and the token is kept for the caller. A loop over types has to
    // rule those two out itself, or it would not advance.
    const uint32_t t = ps->token;
    int ok;
    if (t == CMPBEP_TK_VARREF || t == CMPBEP_TK_CONTROL_DEP)
        return CMPBEP_TYPE_VOID; /* no type: the token stays for what follows */
    if (t == CMPBEP_TK_VOID) {
        cmpbepp_advance(ps);
        return CMPBEP_TYPE_VOID;
    }
    if (t == CMPBEP_TK_DOTS) {
        cmpbepp_advance(ps);
        return CMPBEP_TYPE_VARIADIC;
    }
    cmpbe_type scalar = cmpbepp_scalar(t, &ok);
    if (ok) {
        cmpbepp_advance(ps);
        return scalar;
    }
    if (t >= CMPBEP_TK_P8 && t <= CMPBEP_TK_P64) {
        cmpbepp_advance(ps);
        return cmpbep_type_make_pointer(t - CMPBEP_TK_P8, cmpbepp_parse_addrspace(ps, 335, 337, 377, 381));
    }
    if (t == CMPBEP_TK_LESS) {
        cmpbepp_advance(ps);
        // "<4 x f32>" reads as '<', 4, x, the element and '>', and gives the f32 type with four
        // lanes. The count is judged after the closing bracket has been read.
        const uint64_t count = cmpbepp_expect_int(ps, 400);
        cmpbepp_expect(ps, CMPBEP_TK_X, 403);
        const uint32_t element = ps->token;
        scalar = cmpbepp_scalar(element, &ok);
        const int pointer = element >= CMPBEP_TK_P8 && element <= CMPBEP_TK_P64;
        if (!ok && !pointer)
            cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 510, cmpbepp_line(ps),
                           cmpbepp_name(element), cmpbepp_name(CMPBEP_TK_UNKNOWN));
        // Consumes the element whatever it was, so an unknown word costs one report and the '>'
        // can still match.
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_GREATER, 517);
        if (pointer) /* a vector of pointers reads as one pointer */
            return cmpbep_type_make_pointer(element - CMPBEP_TK_P8, cmpbepp_parse_addrspace(ps, 335, 337, 377, 381));
        // Tested on the 64-bit value, before the cast to 32 bits could fold a huge count into a
        // small one.
        if (count > 255) {
            cmpbepp_fatal(ps, "Too many items at line %u\n", cmpbepp_line(ps));
            return CMPBEP_TYPE_VOID;
        }
        return ok ? cmpbep_type_with_vector_size(scalar, (uint32_t)count) : CMPBEP_TYPE_VOID;
    }
    cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 510, cmpbepp_line(ps),
                   cmpbepp_name(t), cmpbepp_name(CMPBEP_TK_UNKNOWN));
    // The unknown token must be consumed, because loops over types and initializer items count on
    // progress.
    cmpbepp_advance(ps);
    return CMPBEP_TYPE_VOID;
}

/* One lane of a constant by the type's kind, as raw bits; 0 with the parse
 * failed for a float lane of 8 bits. */
static uint64_t cmpbepp_parse_lane(parser *ps, cmpbe_type type)
{
    const uint32_t kind = cmpbep_type_kind(type), code = cmpbep_type_element_size_code(type);
    uint64_t bits = 0;
    switch (kind) {
    case CMPBEP_TYPE_KIND_BOOL:
        if (ps->token == CMPBEP_TK_TRUE || ps->token == CMPBEP_TK_FALSE) {
            // All 64 bits are set here and the constant builder keeps the lane's width, so "true"
            // in a 16-bit lane becomes 0xffff.
            bits = ps->token == CMPBEP_TK_TRUE ? UINT64_MAX : 0;
            cmpbepp_advance(ps);
            return bits;
        }
        // A number in a bool lane is taken as raw bits: 1 stays 1 and does not become all ones.
        return cmpbepp_expect_int(ps, 638);
    case CMPBEP_TYPE_KIND_INT:
    case CMPBEP_TYPE_KIND_POINTER:
        return cmpbepp_expect_int(ps, 607);
    case CMPBEP_TYPE_KIND_FLOAT:
        if (code == CMPBEP_SIZE_CODE_8) {
            cmpbepp_fatal(ps, "8-bit float constants have no form at line %u\n", cmpbepp_line(ps));
            return 0;
        }
        if (ps->token == CMPBEP_TK_LIT_FLOAT) {
            const double v = ps->lexer.float_value;
            // The double becomes a bit pattern of the lane's width here, so the caller can treat
            // lanes of all kinds as plain integers.
            bits = code == CMPBEP_SIZE_CODE_16   ? cmpbep_double_to_fp16_bits(v)
                   : code == CMPBEP_SIZE_CODE_32 ? cmpbep_fp32_round(v)
                                                 : cmpbep_double_bits(v);
            cmpbepp_advance(ps);
            return bits;
        }
        // An integer in a float lane is a bit pattern, not a value to convert: 0x3f800000 in an
        // f32 lane is 1.0, while a plain 1 is the smallest denormal.
        if (ps->token == CMPBEP_TK_LIT_INT)
            return cmpbepp_expect_int(ps, 586);
        cmpbepp_expect(ps, CMPBEP_TK_LIT_FLOAT, 586);
        return 0;
    default:
        cmpbepp_advance(ps); /* a lane of no value kind: read and ignored */
        return 0;
    }
}

/* A constant value of `type`; the CONSTANT node when `create` (built in
 * `block`), else null. */
static cmpbep_node *cmpbepp_parse_constant(parser *ps, cmpbep_block *block, cmpbe_type type, int create)
{
    // A pointer constant is a single lane, written as one integer without parentheses.
    const uint32_t lanes = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_POINTER ? 1 : cmpbep_type_vector_size(type);
    // Must come before the loop: the arrays have CMPBEP_IRTEXT_MAX_LANES entries, while
    // cmpbepp_parse_type accepts vectors of up to 255 lanes.
    if (lanes > CMPBEP_IRTEXT_MAX_LANES) {
        cmpbepp_fatal(ps, "Too many items at line %u\n", cmpbepp_line(ps));
        return nullptr;
    }
    uint64_t values[CMPBEP_IRTEXT_MAX_LANES] = {};
    // Parentheses belong to vectors: a scalar is written "1.0", two lanes are written "(1.0,
    // 2.0)".
    if (lanes > 1)
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 557);
    for (uint32_t i = 0; i < lanes && !ps->failed; ++i) {
        if (i)
            cmpbepp_expect(ps, CMPBEP_TK_COMMA, 668);
        values[i] = cmpbepp_parse_lane(ps, type);
    }
    if (lanes > 1)
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 675);
    // The tokens have been read in any case, or a pass that does not build would lose its place in
    // the text; only the node is left out.
    if (!create || ps->failed)
        return nullptr;
    cmpbep_shader *sh = ps->shader;
    // The lanes are cut to the element width and go to the builder in an array of that width, so
    // -1 in an 8-bit lane is stored as 0xff.
    switch (cmpbep_type_element_size_code(type)) {
    case CMPBEP_SIZE_CODE_8: {
        uint8_t d[CMPBEP_IRTEXT_MAX_LANES];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint8_t)values[i];
        return cmpbep_node_new_const_u8(sh, block, type, lanes, d);
    }
    case CMPBEP_SIZE_CODE_16: {
        uint16_t d[CMPBEP_IRTEXT_MAX_LANES];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint16_t)values[i];
        return cmpbep_node_new_const_u16(sh, block, type, lanes, d);
    }
    case CMPBEP_SIZE_CODE_32: {
        uint32_t d[CMPBEP_IRTEXT_MAX_LANES];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint32_t)values[i];
        return cmpbep_node_new_const_u32(sh, block, type, lanes, d);
    }
    default:
        return cmpbep_node_new_const_u64(sh, block, type, lanes, values);
    }
}

/* ---- Metadata blocks ---------------------------------------------------------------------------------- */

/* "attribs = { @key = value ... }"; the dictionary in pass 0 (null later).
 * 0 when a setter failed. */
static int cmpbepp_parse_attribs(parser *ps, cmpbep_meta_dict **out)
{
    cmpbep_meta_dict *dict = nullptr;
    *out = nullptr;
    if (cmpbepp_building(ps) && !(dict = cmpbep_meta_dict_new(ps->arena))) {
        cmpbepp_fail(ps);
        return 0;
    }
    cmpbepp_expect(ps, CMPBEP_TK_ATTRIBS, 222);
    cmpbepp_expect(ps, CMPBEP_TK_EQUAL, 224);
    cmpbepp_expect(ps, CMPBEP_TK_LBRACE, 226);
    while (ps->token != CMPBEP_TK_RBRACE && ps->token != CMPBEP_TK_EOF) {
        // The key is copied while there is a dictionary to put it in. The later passes check the
        // same token under the same number and leave the arena alone.
        const char *key = dict ? cmpbepp_expect_text(ps, CMPBEP_TK_ATSTRING, 231)
                               : (cmpbepp_expect(ps, CMPBEP_TK_ATSTRING, 231), "");
        cmpbepp_expect(ps, CMPBEP_TK_EQUAL, 234);
        int ok = 1;
        // The cases look at the value without consuming it, since its text or number may be gone
        // after an advance. The shared advance after the switch moves on.
        switch (ps->token) {
        case CMPBEP_TK_ATSTRING:
            if (dict) {
                const char *value = cmpbepp_copy_text(ps);
                ok = value && cmpbep_meta_set_string(dict, key, value);
            }
            break;
        case CMPBEP_TK_TRUE:
            ok = !dict || cmpbep_meta_set_int(dict, key, 1);
            break;
        case CMPBEP_TK_LIT_INT:
            ok = !dict || cmpbep_meta_set_int_default(dict, key, (int64_t)ps->lexer.int_value);
            break;
        case CMPBEP_TK_FALSE:
            ok = !dict || cmpbep_meta_set_int(dict, key, 0);
            break;
        // Reports and then stores 0, as for "false", so that the loop can go on to the next key.
        default:
            cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 265, cmpbepp_line(ps),
                           cmpbepp_name(ps->token), cmpbepp_name(CMPBEP_TK_FALSE));
            ok = !dict || cmpbep_meta_set_int(dict, key, 0);
            break;
        }
        if (!ok) {
            cmpbepp_fail(ps);
            return 0;
        }
        cmpbepp_advance(ps);
        // The comma is optional, and one before the closing brace is accepted.
        if (ps->token == CMPBEP_TK_COMMA)
            cmpbepp_advance(ps);
    }
    if (ps->token == CMPBEP_TK_RBRACE)
        cmpbepp_advance(ps);
    *out = dict;
    return !ps->failed;
}

/* ---- Container type descriptions ------------------------------------------------------------------------ */

/* Descriptions nest no deeper than the container reader allows. */
#define CMPBEPP_MAX_TYPE_DEPTH 64u

static void *cmpbepp_alloc(parser *ps, uint64_t size)
{
    // Arena memory, so there is no matching free. A null return means that the parse has already
    // been marked as failed, and callers simply leave.
    void *p = cmpbep_pool_alloc(ps->arena, size);
    if (!p)
        cmpbepp_fail(ps);
    return p;
}

/* "keyword = " of a field. */
static void cmpbepp_field(parser *ps, uint32_t keyword, int n_keyword, int n_equal)
{
    cmpbepp_expect(ps, keyword, n_keyword);
    cmpbepp_expect(ps, CMPBEP_TK_EQUAL, n_equal);
}

static uint32_t cmpbepp_field_int(parser *ps, uint32_t keyword, int n_keyword, int n_equal, int n_value)
{
    cmpbepp_field(ps, keyword, n_keyword, n_equal);
    return (uint32_t)cmpbepp_expect_int(ps, n_value);
}

/* An enumerated value: the keyword's place in [first, first + count) plus
 * `base`; any other token is consumed and reads as 0. */
static uint32_t cmpbepp_field_enum(parser *ps, uint32_t keyword, int n_keyword, int n_equal, uint32_t first,
                                   uint32_t count, uint32_t base)
{
    cmpbepp_field(ps, keyword, n_keyword, n_equal);
    // Saved because the advance replaces it. With base 1 the first keyword reads as 1, which
    // leaves 0 for an unknown word; with base 0 an unknown word reads the same as the first
    // keyword.
    const uint32_t t = ps->token;
    cmpbepp_advance(ps);
    return t >= first && t < first + count ? t - first + base : 0;
}

static void cmpbepp_stri(parser *ps, cmpbe_chunk_STRI *out, int number)
{
    // The bytes belong to the arena, or are an empty literal after a mismatch, so they must not be
    // written through `data`. The size leaves out the terminator.
    const char *text = cmpbepp_expect_text(ps, CMPBEP_TK_ATSTRING, number);
    out->size = (u32)strlen(text);
    out->data = reinterpret_cast<u8 *>(const_cast<char *>(text));
}

static int cmpbepp_parse_qcf2(parser *ps, cmpbe_chunk_TYPE *out, uint32_t depth);

static void cmpbepp_parse_tpge(parser *ps, cmpbe_chunk_TPGE *g)
{
    // Check numbers in reading order, used in messages. The fields come in a fixed order and none
    // of them is optional, so a missing one is reported and the reading goes on with the next.
    static const int n[] = {329, 331, 333, 335, 359, 361, 363, 365, 368, 370, 372, 396, 398, 400,
                            424, 426, 428, 430, 433, 435, 437, 439, 443, 445, 447, 449, 452};
    cmpbepp_expect(ps, CMPBEP_TK_QCF2_TPGE, n[0]);
    cmpbepp_expect(ps, CMPBEP_TK_LPAREN, n[1]);
    g->scalar_type = cmpbepp_field_enum(ps, CMPBEP_TK_QCF2_SCALAR_TYPE, n[2], n[3], CMPBEP_TK_QCF2_FLOAT, 4, 1);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[4]);
    g->vector_size = (u8)cmpbepp_field_int(ps, CMPBEP_TK_QCF2_VECTOR_SIZE, n[5], n[6], n[7]);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[8]);
    g->scalar_size = cmpbepp_field_enum(ps, CMPBEP_TK_QCF2_SCALAR_SIZE, n[9], n[10], CMPBEP_TK_QCF2_8, 4, 0);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[11]);
    g->precision = cmpbepp_field_enum(ps, CMPBEP_TK_QCF2_PRECISION, n[12], n[13], CMPBEP_TK_QCF2_UNKNOWN, 4, 0);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[14]);
    g->stride = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_STRIDE, n[15], n[16], n[17]);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[18]);
    g->aux_qualifier = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_AUX_QUALIFIER, n[19], n[20], n[21]);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[22]);
    g->component = (u8)cmpbepp_field_int(ps, CMPBEP_TK_QCF2_COMPONENT, n[23], n[24], n[25]);
    cmpbepp_expect(ps, CMPBEP_TK_RPAREN, n[26]);
}

// Reads one member, including its nested type, into a slot the caller owns. The nested description
// gets depth + 1, which is what bounds a chain of structures within structures.
static void cmpbepp_parse_member(parser *ps, cmpbe_chunk_TPSE *m, uint32_t depth)
{
    static const int n[] = {1141, 1143, 1145, 1147, 130,  1150, 1152, 1154, 1156, 1159, 1161, 1163,
                            1165, 1169, 1171, 1173, 1175, 1178, 1180, 1182, 1184, 1187, 1190};
    cmpbepp_expect(ps, CMPBEP_TK_QCF2_TPSE, n[0]);
    cmpbepp_expect(ps, CMPBEP_TK_LPAREN, n[1]);
    cmpbepp_field(ps, CMPBEP_TK_QCF2_NAME, n[2], n[3]);
    cmpbepp_stri(ps, &m->name, n[4]);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[5]);
    m->offset = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_OFFSET, n[6], n[7], n[8]);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[9]);
    m->flags = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_FLAGS, n[10], n[11], n[12]);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[13]);
    m->location = (u16)cmpbepp_field_int(ps, CMPBEP_TK_QCF2_LOCATION, n[14], n[15], n[16]);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[17]);
    m->semantics = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_SEMANTICS, n[18], n[19], n[20]);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, n[21]);
    cmpbepp_parse_qcf2(ps, &m->type, depth + 1);
    cmpbepp_expect(ps, CMPBEP_TK_RPAREN, n[22]);
}

/* Up to `declared` members separated by commas (`n_between`); the array
 * holds the members actually read. */
static cmpbe_chunk_TPSE *cmpbepp_parse_members(parser *ps, uint32_t declared, int n_between, uint32_t depth,
                                               u32 *count)
{
    cmpbe_chunk_TPSE *members = nullptr;
    uint32_t n = 0, capacity = 0;
    // `declared` comes from the text, so it limits the loop but does not size an allocation: a
    // count of four billion followed by two members costs one array of four. The eof test ends the
    // loop once the text runs out or the parse fails.
    for (; n < declared && ps->token != CMPBEP_TK_EOF; ++n) {
        if (n)
            cmpbepp_expect(ps, CMPBEP_TK_COMMA, n_between);
        if (n == capacity) {
            // Grows to 4, 8, 16 and so on by copying. The old arrays are not given back one by
            // one; they stay in the arena.
            capacity = capacity ? capacity * 2 : 4;
            cmpbe_chunk_TPSE *grown =
                static_cast<cmpbe_chunk_TPSE *>(cmpbepp_alloc(ps, (uint64_t)capacity * sizeof(cmpbe_chunk_TPSE)));
            // The members read so far remain valid in the old array, and `n` still counts exactly
            // those.
            if (!grown)
                break;
            if (n)
                memcpy(grown, members, n * sizeof(cmpbe_chunk_TPSE));
            members = grown;
        }
        cmpbepp_parse_member(ps, &members[n], depth);
    }
    *count = n;
    return members;
}

/* "qcf2_type(" form ")" into `out` (parts from the arena). */
static int cmpbepp_parse_qcf2(parser *ps, cmpbe_chunk_TYPE *out, uint32_t depth)
{
    // The outermost description has depth 0. Each level is a recursive call, so the limit keeps
    // deeply nested input from using up the stack.
    if (depth > CMPBEPP_MAX_TYPE_DEPTH) {
        cmpbepp_fatal(ps, "Too many items at line %u\n", cmpbepp_line(ps));
        return 0;
    }
    cmpbepp_expect(ps, CMPBEP_TK_QCF2_TYPE, 1362);
    cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 1364);
    // The token selects the form and with it the field of `out` that gets the part. Except for the
    // tpge form, a case allocates its part first and then consumes the keyword itself.
    switch (ps->token) {
    case CMPBEP_TK_QCF2_TPAC:
        if (!(out->tpac = static_cast<cmpbe_chunk_TPAC *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPAC)))))
            return 0;
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 165);
        out->tpac->offset = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_OFFSET, 167, 169, 171);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 174);
        break;
    case CMPBEP_TK_QCF2_TPAR:
        if (!(out->tpar = static_cast<cmpbe_chunk_TPAR *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPAR)))))
            return 0;
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 205);
        out->tpar->array_size = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_ARRAY_SIZE, 207, 209, 211);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 214);
        cmpbepp_parse_qcf2(ps, &out->tpar->element_type, depth + 1);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 217);
        break;
    case CMPBEP_TK_QCF2_TPGE:
        if (!(out->tpge = static_cast<cmpbe_chunk_TPGE *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPGE)))))
            return 0;
        // No advance before this call: cmpbepp_parse_tpge expects the keyword itself, because the
        // tpma form embeds the same description for its columns.
        cmpbepp_parse_tpge(ps, out->tpge);
        break;
    case CMPBEP_TK_QCF2_TPIB: {
        cmpbe_chunk_TPIB *b = static_cast<cmpbe_chunk_TPIB *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPIB)));
        if (!(out->tpib = b))
            return 0;
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 533);
        b->layout = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_LAYOUT, 535, 537, 539);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 543);
        b->kind = cmpbepp_field_enum(ps, CMPBEP_TK_QCF2_KIND, 545, 547, CMPBEP_TK_QCF2_UNIFORM_BUFFER, 4, 0);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 571);
        b->stride = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_STRIDE, 573, 575, 577);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 580);
        const uint32_t declared = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_NOF_MEMBERS, 582, 584, 586);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 589);
        b->tpse = cmpbepp_parse_members(ps, declared, 599, depth, &b->nof_members);
        // This comma is required with or without an instance name behind it.
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 605);
        if (ps->token == CMPBEP_TK_QCF2_INSTANCE_NAME) {
            cmpbepp_advance(ps);
            cmpbepp_expect(ps, CMPBEP_TK_EQUAL, 610);
            if (!(b->instance_name = static_cast<cmpbe_chunk_STRI *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_STRI)))))
                return 0;
            cmpbepp_stri(ps, b->instance_name, 130);
        }
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 615);
        break;
    }
    case CMPBEP_TK_QCF2_TPMA: {
        cmpbe_chunk_TPMA *m = static_cast<cmpbe_chunk_TPMA *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPMA)));
        if (!(out->tpma = m))
            return 0;
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 655);
        m->nof_columns = (u8)cmpbepp_field_int(ps, CMPBEP_TK_QCF2_NOF_COLUMNS, 657, 659, 661);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 664);
        cmpbepp_field(ps, CMPBEP_TK_QCF2_IS_ROW_MAJOR, 666, 668);
        if (ps->token == CMPBEP_TK_TRUE) {
            m->is_row_major = 1;
            cmpbepp_advance(ps);
        } else {
            cmpbepp_expect(ps, CMPBEP_TK_FALSE, 676);
        }
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 680);
        m->major_stride = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_MAJOR_STRIDE, 682, 684, 686);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 689);
        cmpbepp_parse_tpge(ps, &m->column_type);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 692);
        break;
    }
    case CMPBEP_TK_QCF2_TPPO: {
        cmpbe_chunk_TPPO *p = static_cast<cmpbe_chunk_TPPO *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPPO)));
        if (!(out->tppo = p))
            return 0;
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 767);
        p->scalar_size = cmpbepp_field_enum(ps, CMPBEP_TK_QCF2_SCALAR_SIZE, 769, 771, CMPBEP_TK_QCF2_8, 4, 0);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 795);
        p->address_space = cmpbepp_field_enum(ps, CMPBEP_TK_QCF2_ADDRESS_SPACE, 797, 799, CMPBEP_TK_QCF2_PRIVATE, 4, 0);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 823);
        cmpbepp_parse_qcf2(ps, &p->pointed_type, depth + 1);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 826);
        break;
    }
    case CMPBEP_TK_QCF2_TPPR:
    case CMPBEP_TK_QCF2_TPPW:
    case CMPBEP_TK_QCF2_TPQU: {
        static const int n[3][3] = {{875, 877, 879}, {952, 954, 956}, {1029, 1031, 1033}};
        static const int n_close[3] = {903, 980, 1057};
        // One body serves the three forms; `which` picks the row of check numbers and the field
        // that receives the pointer.
        const uint32_t which = ps->token == CMPBEP_TK_QCF2_TPPR ? 0 : ps->token == CMPBEP_TK_QCF2_TPPW ? 1 : 2;
        cmpbe_chunk_TPQU *q = static_cast<cmpbe_chunk_TPQU *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPQU)));
        if (!q)
            return 0;
        static_assert(sizeof(cmpbe_chunk_TPQU) == sizeof(cmpbe_chunk_TPPR) &&
                          sizeof(cmpbe_chunk_TPQU) == sizeof(cmpbe_chunk_TPPW),
                      "the three sized forms share one layout");
        // The part is allocated as one type and stored as another, so the three must keep the same
        // size and layout. The assertion above covers the size; a change to the fields has to be
        // made in all three.
        if (which == 0)
            out->tppr = reinterpret_cast<cmpbe_chunk_TPPR *>(q);
        else if (which == 1)
            out->tppw = reinterpret_cast<cmpbe_chunk_TPPW *>(q);
        else
            out->tpqu = q;
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, n[which][0]);
        q->scalar_size =
            cmpbepp_field_enum(ps, CMPBEP_TK_QCF2_SCALAR_SIZE, n[which][1], n[which][2], CMPBEP_TK_QCF2_8, 4, 0);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, n_close[which]);
        break;
    }
    case CMPBEP_TK_QCF2_TPSA:
        if (!(out->tpsa = static_cast<cmpbe_chunk_TPSA *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPSA)))))
            return 0;
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 1086);
        out->tpsa->kind = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_KIND, 1088, 1090, 1092);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 1095);
        break;
    case CMPBEP_TK_QCF2_TPST: {
        cmpbe_chunk_TPST *s = static_cast<cmpbe_chunk_TPST *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TPST)));
        if (!(out->tpst = s))
            return 0;
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 1239);
        s->stride = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_STRIDE, 1241, 1243, 1245);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 1248);
        const uint32_t declared = cmpbepp_field_int(ps, CMPBEP_TK_QCF2_NOF_MEMBERS, 1250, 1252, 1254);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 1257);
        cmpbepp_field(ps, CMPBEP_TK_QCF2_TYPE_NAME, 1259, 1261);
        cmpbepp_stri(ps, &s->type_name, 130);
        // Without members no comma follows the name. The tpib form differs: it expects its comma
        // before the members even when their number is 0.
        if (declared)
            cmpbepp_expect(ps, CMPBEP_TK_COMMA, 1264);
        s->tpse = cmpbepp_parse_members(ps, declared, 1274, depth, &s->nof_members);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 1280);
        break;
    }
    default:
        // Returns without consuming the token or the closing parenthesis. The caller goes on
        // reading from here, and the counted error is what rejects the parse.
        cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 1426, cmpbepp_line(ps),
                       cmpbepp_name(ps->token), cmpbepp_name(CMPBEP_TK_QCF2_TPGE));
        return 0;
    }
    cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 1426);
    return !ps->failed;
}

/* ---- Global symbols ------------------------------------------------------------------------------------ */

/* The semantics number of the current token (0 outside the keywords). */
static uint32_t cmpbepp_semantics(uint32_t token)
{
    // The number comes from the keyword's table row, not from its position. A token outside this
    // range gives 0 and is not reported.
    if (token >= CMPBEP_TK_ZUNO_SSBO && token < CMPBEP_TK_QCF2_ADDRESS_SPACE)
        return (uint32_t)cmpbep_irtext_keywords[token - CMPBEP_TK_VOID].semantics;
    return 0;
}

// A growing array in the arena, used for initializer items, for PHI inputs and as the stack of the
// cycle search. A zeroed value is an empty list.
struct cmpbepp_node_list {
    cmpbep_node **items;
    uint32_t count;
    uint32_t capacity;
};

static int cmpbepp_list_push(parser *ps, cmpbepp_node_list *list, cmpbep_node *node)
{
    if (list->count == list->capacity) {
        const uint32_t capacity = list->capacity ? list->capacity * 2 : 8;
        cmpbep_node **grown = static_cast<cmpbep_node **>(cmpbepp_alloc(ps, (uint64_t)capacity * sizeof(*grown)));
        if (!grown)
            return 0;
        // Skipped on the first growth, when `items` is still null and there is nothing to copy.
        if (list->count)
            memcpy(grown, list->items, list->count * sizeof(*grown));
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->count++] = node;
    return 1;
}

static void cmpbepp_parse_symbol(parser *ps)
{
    // Taken once: pass 0 builds the symbol, while the later passes read the same tokens and drop
    // the values. A failure after this point does not show in it, hence the further tests of
    // ps->failed.
    const int build = cmpbepp_building(ps);
    const char *name = build ? cmpbepp_copy_text(ps) : "";
    if (!name)
        return;
    cmpbepp_advance(ps);
    cmpbepp_expect(ps, CMPBEP_TK_EQUAL, 2418);
    const uint32_t kind = cmpbepp_parse_addrspace(ps, 335, 337, 377, 381);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, 2422);
    cmpbepp_expect(ps, CMPBEP_TK_SIZE, 2425);
    cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 2427);
    const uint64_t size = cmpbepp_expect_int(ps, 2429);
    cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 2432);
    cmpbepp_expect(ps, CMPBEP_TK_COMMA, 2434);
    cmpbepp_expect(ps, CMPBEP_TK_ALIGN, 2437);
    cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 2439);
    const uint64_t alignment = cmpbepp_expect_int(ps, 2441);
    cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 2444);

    // -1 stands for "no address given".
    int64_t address = -1;
    uint32_t semantics = 0;
    cmpbe_chunk_TYPE *container = nullptr;
    // The optional parts may come in any order, and a repeated one replaces the earlier value. A
    // comma in front of something else, such as the attributes, has already been consumed when the
    // loop ends.
    while (ps->token == CMPBEP_TK_COMMA) {
        cmpbepp_advance(ps);
        if (ps->token == CMPBEP_TK_ADDRESS) {
            cmpbepp_advance(ps);
            cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 293);
            // Cut to 32 bits and then sign-extended, so -1 and 0xffffffff in the text both give
            // -1, the same as leaving the address out.
            address = (int32_t)(uint32_t)cmpbepp_expect_int(ps, 295);
            if (!cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 298))
                cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 2460, cmpbepp_line(ps),
                               cmpbepp_name(ps->token), cmpbepp_name(CMPBEP_TK_RPAREN));
        } else if (ps->token == CMPBEP_TK_SEMANTICS) {
            cmpbepp_advance(ps);
            cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 308);
            semantics = cmpbepp_semantics(ps->token);
            // An empty "semantics()" leaves the parenthesis for the check below and the number at
            // 0.
            if (ps->token != CMPBEP_TK_RPAREN)
                cmpbepp_advance(ps);
            if (!cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 326))
                cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 2454, cmpbepp_line(ps),
                               cmpbepp_name(ps->token), cmpbepp_name(CMPBEP_TK_RPAREN));
        } else if (ps->token == CMPBEP_TK_QCF2_TYPE) {
            // Allocated and filled in each pass, to keep the reading the same; the one from pass 0
            // ends up in the symbol.
            if (!(container = static_cast<cmpbe_chunk_TYPE *>(cmpbepp_alloc(ps, sizeof(cmpbe_chunk_TYPE)))))
                return;
            cmpbepp_parse_qcf2(ps, container, 0);
        } else {
            break;
        }
    }
    cmpbep_meta_dict *metadata = nullptr;
    if (ps->token == CMPBEP_TK_ATTRIBS && !cmpbepp_parse_attribs(ps, &metadata))
        return;

    cmpbepp_node_list items = {};
    // The items are read before the symbol itself is created, so an address item can name a symbol
    // defined above this one but not this one.
    if (ps->token == CMPBEP_TK_EQUAL) {
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LBRACE, 2485);
        cmpbep_block *init = ps->shader->init_block;
        while (ps->token != CMPBEP_TK_RBRACE && ps->token != CMPBEP_TK_EOF) {
            const cmpbe_type type = cmpbepp_parse_type(ps);
            cmpbep_node *item = nullptr;
            if (ps->token == CMPBEP_TK_ATSTRING) {
                const char *target = cmpbepp_copy_text(ps);
                cmpbepp_advance(ps);
                cmpbepp_expect(ps, CMPBEP_TK_PLUS, 2506);
                const uint64_t offset = cmpbepp_expect_int(ps, 2509);
                if (build && target && !ps->failed) {
                    // Symbols are found by name and address space together; the space comes from
                    // the type written in front of the item.
                    cmpbep_symbol *sym = cmpbep_symbol_find(ps->shader, target, cmpbep_type_address_space(type));
                    if (!sym) {
                        cmpbepp_fatal(ps, "Use of undefined variable '%s' at line %u\n", target, cmpbepp_line(ps));
                        return;
                    }
                    /* The address is built in the initializer block like the
                     * other items: every node belongs to a block. */
                    const uint32_t code = cmpbep_type_element_size_code(type) == CMPBEP_SIZE_CODE_32
                                              ? CMPBEP_SIZE_CODE_32
                                              : CMPBEP_SIZE_CODE_64;
                    // "@table + 16" becomes three nodes: the address, the constant 16 and their
                    // sum, which is the item. The constant is 32 bits wide when the pointer type
                    // is, and 64 bits otherwise.
                    cmpbep_node *addr = cmpbep_node_new_addr_of(ps->shader, init, type, sym);
                    cmpbep_node *off = addr ? cmpbep_node_new_const_int(ps->shader, init, (int64_t)offset, 1, code)
                                            : nullptr;
                    item = off ? cmpbep_node_new_op2(ps->shader, init, CMPBE_OP_ADD, type, addr, off) : nullptr;
                    if (!item)
                        cmpbepp_fail(ps);
                }
            } else {
                item = cmpbepp_parse_constant(ps, init, type, build);
                // Null without a failure while building means that the node could not be made.
                // Left alone, it would shorten the initializer without a word.
                if (build && !item && !ps->failed)
                    cmpbepp_fail(ps);
            }
            if (item && !cmpbepp_list_push(ps, &items, item))
                return;
            if (ps->token != CMPBEP_TK_COMMA)
                break;
            cmpbepp_advance(ps);
        }
        cmpbepp_expect(ps, CMPBEP_TK_RBRACE, 2541);
    }
    if (!build || ps->failed)
        return;
    cmpbep_symbol *sym = cmpbep_symbol_create(ps->shader, name, kind, size, (uint32_t)alignment);
    if (!sym) {
        cmpbepp_fatal(ps, "Failed to build '%s' at line %u\n", name, cmpbepp_line(ps));
        return;
    }
    sym->semantics = semantics;
    sym->container_type = container;
    sym->address = address;
    // Semantics 1 to 29 map to slots 0 to 28, and 0 means none. A later uniform with the same
    // semantics takes over the slot.
    if (kind == CMPBEP_AS_UNIFORM && semantics >= 1 && semantics <= 29)
        ps->shader->module->builtin_uniforms[semantics - 1] = sym;
    if (metadata)
        sym->metadata = metadata;
    if (items.count) {
        sym->initializer = static_cast<cmpbep_node **>(cmpbepp_alloc(ps, (items.count + 1ull) * sizeof(cmpbep_node *)));
        if (sym->initializer)
            memcpy(sym->initializer, items.items, items.count * sizeof(cmpbep_node *));
    }
}

/* ---- Node references ------------------------------------------------------------------------------------- */

static cmpbep_node *cmpbepp_lookup_node(parser *ps, uint64_t number)
{
    void *node = nullptr;
    // Tested first because the cast to uintptr_t can drop the upper half where pointers have 32
    // bits, and a huge number could then find the wrong node.
    if (number > UINT32_MAX ||
        cutils_ptrdict_lookup(&ps->scope->nodes, (uintptr_t)number, &node) != 0)
        return nullptr;
    return static_cast<cmpbep_node *>(node);
}

/* A node number that must name a node of the function defined so far. */
static cmpbep_node *cmpbepp_operand(parser *ps, int number)
{
    // Null has two causes: another kind of token is reported and parsing goes on, while an
    // undefined number is fatal. Callers tell them apart by ps->failed. The table fills up in text
    // order, so in pass 0 an operand must be defined above its use; the PHI form has its own
    // lookup for forward references.
    if (ps->token != CMPBEP_TK_VARREF) {
        cmpbepp_expect(ps, CMPBEP_TK_VARREF, number);
        return nullptr;
    }
    const uint64_t n = ps->lexer.int_value;
    cmpbep_node *node = cmpbepp_lookup_node(ps, n);
    if (!node) {
        cmpbepp_fatal(ps, "Use of undefined node %%%d at line %u\n", (int)n, cmpbepp_line(ps));
        return nullptr;
    }
    cmpbepp_advance(ps);
    return node;
}

/* Node numbers separated by commas, at most 32; the first is checked with
 * `number`. 1, or 0 after a fatal error. */
static int cmpbepp_operand_list(parser *ps, int number, cmpbep_node **out, uint32_t *count)
{
    uint32_t n = 0;
    for (;;) {
        // Tested before the store, so `out` must have room for CMPBEP_IRTEXT_MAX_ITEMS nodes.
        if (n == CMPBEP_IRTEXT_MAX_ITEMS) {
            cmpbepp_fatal(ps, "Too many items at line %u\n", cmpbepp_line(ps));
            return 0;
        }
        cmpbep_node *node = cmpbepp_operand(ps, number);
        if (ps->failed)
            return 0;
        // A reported mismatch leaves no gap in `out`; the list just gets shorter, and the counted
        // error keeps it from being used to build a node.
        if (node)
            out[n++] = node;
        if (ps->token != CMPBEP_TK_COMMA)
            break;
        cmpbepp_advance(ps);
    }
    *count = n;
    return 1;
}

static int cmpbepp_wrong_count(parser *ps, cmpbe_op op)
{
    // Uses the statement's line, because the lexer has already moved on to the token after the
    // operands, often on the next line.
    cmpbepp_fatal(ps, "Wrong number of operands for '%s' at line %u\n", cmpbep_op_token(op), ps->statement_line);
    return 0;
}

/* The operand count lies in the op's range and a creator takes it. */
static int cmpbepp_check_count(parser *ps, cmpbe_op op, uint32_t count)
{
    // The creators take operands by fixed position, so this has to pass before the array is handed
    // over. Eight operands are refused even if the op's own range would allow them.
    if (count < cmpbep_op_min_operands(op) || count > cmpbep_op_max_operands(op) || count == 8)
        return cmpbepp_wrong_count(ps, op);
    return 1;
}

/* ---- Node forms ------------------------------------------------------------------------------------------ */

static int cmpbepp_is_conversion(cmpbe_op op) { return op >= CMPBE_OP_FPEXT && op <= CMPBE_OP_ZEXT; }
static int cmpbepp_has_rounding(cmpbe_op op)
{
    // These five have a rounding word in the text between the op and the type; the other
    // conversions go straight to the type.
    return op == CMPBE_OP_FPTOSI || op == CMPBE_OP_FPTOUI || op == CMPBE_OP_FPTRUNC || op == CMPBE_OP_SITOFP ||
           op == CMPBE_OP_UITOFP;
}
static int cmpbepp_is_memory_with_alignment(cmpbe_op op)
{
    return op == CMPBE_OP_LOAD || op == CMPBE_OP_MEMCPY || op == CMPBE_OP_STORE || op == CMPBE_OP_VOLATILE_LOAD ||
           op == CMPBE_OP_VOLATILE_STORE;
}

/* The alignment a memory op without "align" gets. */
static uint32_t cmpbepp_default_alignment(cmpbe_op op, cmpbe_type type, cmpbep_node *const *operands, uint32_t count)
{
    // `count` is tested before operands[0] is read, as an empty list leaves that entry unset.
    // Memcpy and accesses through a uniform pointer get 1 whatever their type is.
    if (op == CMPBE_OP_MEMCPY ||
        (count && cmpbep_type_kind(operands[0]->type) == CMPBEP_TYPE_KIND_POINTER &&
         cmpbep_type_address_space(operands[0]->type) == CMPBEP_AS_UNIFORM))
        return 1;
    if (type == CMPBEP_TYPE_VOID && count > 1)
        type = operands[1]->type; /* a store: the stored value's type */
    uint32_t lanes = cmpbep_type_vector_size(type);
    // Three lanes count as four and six as eight, so a vector of three f32 gets 4 * 4 = 16 bytes,
    // the same as one of four.
    if (lanes == 3 || lanes == 6)
        lanes += lanes / 3;
    return lanes * cmpbep_size_code_bytes(cmpbep_type_element_size_code(type));
}

// Expects a count that cmpbepp_check_count has accepted: the memory forms read operands by
// position, memcpy up to ops[4], without looking at the count. An alignment given in the text is
// passed on as it is; the default is worked out when there was none.
static cmpbep_node *cmpbepp_new_generic(parser *ps, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                        cmpbep_node *const *ops, uint32_t count, int has_alignment, uint32_t alignment)
{
    cmpbep_shader *sh = ps->shader;
    if (cmpbepp_is_memory_with_alignment(op)) {
        if (!has_alignment)
            alignment = cmpbepp_default_alignment(op, type, ops, count);
        if (op == CMPBE_OP_LOAD || op == CMPBE_OP_VOLATILE_LOAD)
            return cmpbep_node_new_op1_int(sh, block, op, type, alignment, ops[0]);
        if (op == CMPBE_OP_STORE || op == CMPBE_OP_VOLATILE_STORE)
            return cmpbep_node_new_op2_int(sh, block, op, type, alignment, ops[0], ops[1]);
        return cmpbep_node_new_memcpy(sh, block, alignment, ops[0], ops[1], ops[2], ops[3], ops[4]);
    }
    if (count == 0)
        return cmpbep_node_new_op0(sh, block, op, type);
    return cmpbep_node_new_opn(sh, block, op, type, count, ops);
}

// In operation and clamp 0 means that no word was given, as their keywords count from 1. The
// members bias and clamp_enable start at 1 and are switched off by a word; the others start at 0.
struct cmpbepp_tex_flags {
    uint32_t barrier, format, operation, dimension, clamp, direction, fine, bias, clamp_enable;
};

static void cmpbepp_parse_tex_flags(parser *ps, cmpbepp_tex_flags *f)
{
    *f = cmpbepp_tex_flags{0, 0, 0, 0, 0, 0, 0, 1, 1};
    // The words may come in any order, and the last one of a group wins. An unknown word is
    // reported and then skipped by the advance in the loop header.
    for (; ps->token != CMPBEP_TK_RBRACE && ps->token != CMPBEP_TK_EOF; cmpbepp_advance(ps)) {
        const uint32_t t = ps->token;
        if (t == CMPBEP_TK_BARRIER)
            f->barrier = 1;
        else if (t == CMPBEP_TK_FLOAT)
            f->format = 0;
        else if (t == CMPBEP_TK_SIGNED)
            f->format = 1;
        else if (t == CMPBEP_TK_UNSIGNED)
            f->format = 2;
        else if (t >= CMPBEP_TK_WEIGHTS && t <= CMPBEP_TK_TEST4)
            f->operation = t - CMPBEP_TK_WEIGHTS + 1;
        else if (t >= CMPBEP_TK_CUBE && t <= CMPBEP_TK_3D)
            f->dimension = t - CMPBEP_TK_CUBE;
        else if (t >= CMPBEP_TK_CLAMP_FMAX_0 && t <= CMPBEP_TK_CLAMP_0_1)
            f->clamp = t - CMPBEP_TK_CLAMP_FMAX_0 + 1;
        else if (t == CMPBEP_TK_DX || t == CMPBEP_TK_DY)
            f->direction = t == CMPBEP_TK_DY;
        else if (t == CMPBEP_TK_FINE || t == CMPBEP_TK_COARSE)
            f->fine = t == CMPBEP_TK_FINE;
        else if (t == CMPBEP_TK_NOBIAS)
            f->bias = 0;
        else if (t == CMPBEP_TK_NOCLAMP)
            f->clamp_enable = 0;
        else
            cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 1155, cmpbepp_line(ps),
                           cmpbepp_name(t), cmpbepp_name(CMPBEP_TK_RBRACE));
    }
    cmpbepp_expect(ps, CMPBEP_TK_RBRACE, 1155);
}

static cmpbep_node *cmpbepp_parse_texture(parser *ps, cmpbep_block *block, cmpbe_op op, int build)
{
    // The braces hold the index and then the flags, with no commas between them. TEX_DELTA has no
    // index, so a flag may follow its brace directly.
    cmpbepp_expect(ps, CMPBEP_TK_LBRACE, 1051);
    uint32_t index = 0;
    if (op != CMPBE_OP_TEX_DELTA)
        index = (uint32_t)cmpbepp_expect_int(ps, 1057);
    cmpbepp_tex_flags f;
    cmpbepp_parse_tex_flags(ps, &f);
    const cmpbe_type type = cmpbepp_parse_type(ps);
    cmpbep_node *o[CMPBEP_IRTEXT_MAX_ITEMS];
    uint32_t count = 0;
    // The list call stands first so that the operands are read in each pass, whatever `build`
    // says.
    if (!cmpbepp_operand_list(ps, 1170, o, &count) || !build || ps->errors)
        return nullptr;
    // The creators below get the array without its length, so the count has to be right by now.
    if (!cmpbepp_check_count(ps, op, count))
        return nullptr;
    cmpbep_shader *sh = ps->shader;
    cmpbep_node *n = nullptr;
    switch (op) {
    case CMPBE_OP_TEX_DELTA:
        return cmpbep_node_new_tex_delta(sh, block, type, f.barrier, f.format, f.dimension, f.clamp, f.direction,
                                         f.fine, o[0]);
    case CMPBE_OP_TEX_GRDESC:
        n = cmpbep_node_new_tex_grdesc(sh, block, type, f.barrier, f.format, f.dimension, f.bias, f.clamp_enable, o);
        break;
    case CMPBE_OP_TEX_GRDESC_DER:
        n = cmpbep_node_new_tex_grdesc_der(sh, block, type, f.barrier, f.format, f.dimension, f.bias,
                                           f.clamp_enable, o);
        break;
    case CMPBE_OP_TEX_TEX:
        n = cmpbep_node_new_tex_tex(sh, block, type, f.barrier, f.format, f.dimension, f.clamp, f.operation, o);
        break;
    case CMPBE_OP_TEX_TEX_GRD:
        n = cmpbep_node_new_tex_tex_grd(sh, block, type, f.barrier, f.format, f.dimension, f.clamp, f.operation,
                                        f.bias, f.clamp_enable, o);
        break;
    case CMPBE_OP_TEX_TEX_INDEX:
        n = cmpbep_node_new_tex_tex_index(sh, block, type, f.barrier, f.format, f.dimension, f.clamp, f.operation, o);
        break;
    // A texture op without a case of its own is built as mov_tex, so a new op needs a case here.
    default:
        n = cmpbep_node_new_tex_mov_tex(sh, block, type, f.barrier, f.format, f.dimension, f.operation, o);
        break;
    }
    // The creators have no parameter for the index, so it is written into the node afterwards.
    // TEX_DELTA has returned by now and keeps this word as its creator left it.
    if (n)
        n->attrs.words[4] = index;
    return n;
}

/* Lane characters of a swizzle or combiner literal into a selector. */
static int cmpbepp_lanes(parser *ps, cmpbe_swizzle *out, uint32_t *length)
{
    *out = cmpbep_swizzle_init_undef();
    *length = ps->lexer.text_length;
    // Keeps the loop below from writing more than CMPBEP_IRTEXT_MAX_LANES lanes into the selector.
    if (*length > CMPBEP_IRTEXT_MAX_LANES) {
        cmpbepp_fatal(ps, "Too many items at line %u\n", cmpbepp_line(ps));
        return 0;
    }
    // "0s10~" has the text "10~": lane 0 takes source 1, lane 1 takes source 0 and lane 2 is
    // marked as unused.
    for (uint32_t i = 0; i < *length; ++i) {
        const int c = ps->lexer.text[i];
        const int v = cmpbep_irtext_hex_value(c);
        if (v < 0 && c != '~') {
            /* The binary form carries the characters as they were written. */
            cmpbepp_fatal(ps, "Unexpected token '%s' at line %u\n", cmpbepp_name(ps->token), cmpbepp_line(ps));
            return 0;
        }
        out->lanes[i] = v < 0 ? CMPBEP_SWIZZLE_UNUSED : (uint8_t)v;
    }
    return 1;
}

/* The node form after "%N = <op>". In pass 0 the node is built and
 * returned; later passes read the form again (pass 2 adds the inputs of the
 * PHI `self`). Null with nothing failed means "not built in this pass". */
static cmpbep_node *cmpbepp_parse_node_form(parser *ps, cmpbep_block *block, cmpbe_op op, cmpbep_node *self)
{
    // Stands for pass 0 without a failure. Where a node is created ps->errors is tested as well,
    // because an operand can be missing after a report.
    const int build = cmpbepp_building(ps);
    cmpbep_shader *sh = ps->shader;
    cmpbep_node *o[CMPBEP_IRTEXT_MAX_ITEMS];
    uint32_t count = 0;

    if (cmpbep_op_has_class(op, CMPBEP_OPC_COMPARE)) {
        // The condition is the distance from CMPBEP_TK_EQ, so the comparison words must stay in
        // the order of the condition codes.
        if (ps->token < CMPBEP_TK_EQ || ps->token > CMPBEP_TK_OLT) {
            cmpbepp_fatal(ps, "Parse error at line %u: expected comparison operator, got %s\n", cmpbepp_line(ps),
                          cmpbepp_name(ps->token));
            return nullptr;
        }
        const uint32_t condition = ps->token - CMPBEP_TK_EQ;
        cmpbepp_advance(ps);
        const cmpbe_type type = cmpbepp_parse_type(ps);
        // The order of the terms matters: the operands must be read in each pass before `build`
        // can end the expression, and the count must be checked before o[0] and o[1] are used.
        if (!cmpbepp_operand_list(ps, 998, o, &count) || !build || ps->errors || !cmpbepp_check_count(ps, op, count))
            return nullptr;
        return cmpbep_node_new_op2_attr(sh, block, op, type, condition, o[0], o[1]);
    }
    if (op == CMPBE_OP_BITCAST || cmpbepp_is_conversion(op)) {
        uint32_t rounding = 0;
        if (cmpbepp_has_rounding(op)) {
            // A word outside the range leaves the rounding at 0, which is also the value of the
            // first word in it.
            if (ps->token >= CMPBEP_TK_RTP && ps->token <= CMPBEP_TK_RTE)
                rounding = ps->token - CMPBEP_TK_RTP;
            cmpbepp_advance(ps); /* any token in this place is consumed */
        }
        const cmpbe_type type = cmpbepp_parse_type(ps);
        cmpbep_node *value = cmpbepp_operand(ps, op == CMPBE_OP_BITCAST ? 1335 : 1300);
        if (!build || !value || ps->errors)
            return nullptr;
        if (cmpbep_op_is_float_int_conversion(op))
            return cmpbep_node_new_op1_attr(sh, block, op, type, rounding, value);
        return cmpbep_node_new_op1(sh, block, op, type, value);
    }
    switch (op) {
    case CMPBE_OP_ADDR_OF:
    case CMPBE_OP_BUFFER_OF:
    case CMPBE_OP_OFFSET_OF:
    case CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER: {
        const cmpbe_type type = cmpbepp_parse_type(ps);
        if (ps->token != CMPBEP_TK_ATSTRING) {
            cmpbepp_expect(ps, CMPBEP_TK_ATSTRING, 1949);
            return nullptr;
        }
        const char *name = cmpbepp_copy_text(ps);
        // For these two ops the symbol is looked for among the uniforms, whatever the type says;
        // for the other two the result type names the address space.
        const uint32_t kind = op == CMPBE_OP_BUFFER_OF || op == CMPBE_OP_OFFSET_OF ? CMPBEP_AS_UNIFORM
                                                                                   : cmpbep_type_address_space(type);
        // Looked up in each pass, not only while building. Pass 0 sees the text in order, so a
        // symbol must be defined above the function that uses it.
        cmpbep_symbol *sym = name ? cmpbep_symbol_find(sh, name, kind) : nullptr;
        if (!sym) {
            cmpbepp_fatal(ps, "Use of undefined variable '%s' at line %u\n", name ? name : "", cmpbepp_line(ps));
            return nullptr;
        }
        cmpbepp_advance(ps);
        if (!build || ps->errors)
            return nullptr;
        if (op == CMPBE_OP_ADDR_OF)
            return cmpbep_node_new_addr_of(sh, block, type, sym);
        if (op == CMPBE_OP_BUFFER_OF)
            return cmpbep_node_new_buffer_of(sh, block, type, sym);
        if (op == CMPBE_OP_OFFSET_OF)
            return cmpbep_node_new_offset_of(sh, block, type, sym);
        cmpbep_node *n = cmpbep_node_new(block, op, type);
        if (n)
            n->attrs.symbol = sym;
        return n;
    }
    case CMPBE_OP_CALL: {
        int no_inline = 0;
        while (ps->token == CMPBEP_TK_NOINLINE) {
            no_inline = 1;
            cmpbepp_advance(ps);
        }
        if (ps->token != CMPBEP_TK_ATSTRING) {
            cmpbepp_fatal(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 1645, cmpbepp_line(ps),
                          cmpbepp_name(ps->token), cmpbepp_name(CMPBEP_TK_ATSTRING));
            return nullptr;
        }
        // The table gets its entry when a function's header is read, so a body can call its own
        // function and those above it. A call to one further down ends the parse in pass 0.
        cmpbep_irtext_scope *callee = static_cast<cmpbep_irtext_scope *>(
            cmpbep_strdict_lookup(&ps->functions, ps->lexer.text, (int32_t)ps->lexer.text_length));
        if (!callee) {
            const char *name = cmpbepp_copy_text(ps);
            cmpbepp_fatal(ps, "Use of undefined function '%s' at line %u\n", name ? name : "", cmpbepp_line(ps));
            return nullptr;
        }
        cmpbepp_advance(ps);
        // A callee without parameters has no list to read, and the next token belongs to the next
        // statement. With parameters, at least one value has to follow.
        if (callee->function->param_count && !cmpbepp_operand_list(ps, 1679, o, &count))
            return nullptr;
        if (!build || ps->errors)
            return nullptr;
        // The callee's own parameter count is the rule here, not the operand range of the op.
        if (count != callee->function->param_count)
            return cmpbepp_wrong_count(ps, op), nullptr;
        cmpbep_node *n = cmpbep_node_new_call(sh, block, callee->function, count, o);
        if (n && no_inline)
            n->flags |= CMPBEP_NODE_NO_INLINE;
        return n;
    }
    case CMPBE_OP_CONSTANT: {
        const cmpbe_type type = cmpbepp_parse_type(ps);
        return cmpbepp_parse_constant(ps, block, type, build && !ps->errors);
    }
    case CMPBE_OP_GETPARAM: {
        const cmpbe_type type = cmpbepp_parse_type(ps);
        const uint64_t index = cmpbepp_expect_int(ps, 2012);
        if (!build || ps->errors)
            return nullptr;
        // An index that does not fit in 32 bits gives null, which cmpbepp_parse_definition turns
        // into a failure to build.
        return index > UINT32_MAX ? nullptr : cmpbep_node_new_getparam(sh, block, type, (uint32_t)index);
    }
    case CMPBE_OP_GETRESULT: {
        const cmpbe_type type = cmpbepp_parse_type(ps);
        cmpbep_node *call = cmpbepp_operand(ps, 2040);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 2043);
        const uint64_t index = cmpbepp_expect_int(ps, 2046);
        if (!build || !call || ps->errors)
            return nullptr;
        return index > UINT32_MAX ? nullptr : cmpbep_node_new_getresult(sh, block, type, call, (uint32_t)index);
    }
    case CMPBE_OP_PHI: {
        const cmpbe_type type = cmpbepp_parse_type(ps);
        cmpbepp_node_list values = {};
        // Filled in step with the values: values.items[i] is the input that arrives from the block
        // preds.items[i].
        cmpbepp_node_list preds = {}; /* the blocks, stored as node pointers */
        for (;;) {
            cmpbepp_expect(ps, CMPBEP_TK_LBRACKET, 1434);
            // The number and the label are saved before the checks that consume their tokens. The
            // label can be kept as a pointer because it refers to the input itself, not to a
            // buffer the lexer reuses.
            const uint64_t number = ps->lexer.int_value;
            const int is_node = ps->token == CMPBEP_TK_VARREF;
            cmpbepp_expect(ps, CMPBEP_TK_VARREF, 1436);
            cmpbepp_expect(ps, CMPBEP_TK_COMMA, 1444);
            const int is_label = ps->token == CMPBEP_TK_LABELREF;
            const char *label = ps->lexer.text;
            const uint32_t label_length = ps->lexer.text_length;
            // Pass 0 makes the PHI without inputs and pass 2 adds them. By then the nodes and
            // labels of the function are known, so an input may name a node further down, as the
            // back edge of a loop does.
            if (ps->pass == 2 && is_node && is_label && !ps->failed) {
                cmpbep_node *value = cmpbepp_lookup_node(ps, number);
                if (!value) {
                    cmpbepp_fatal(ps, "Use of undefined node %%%d at line %u\n", (int)number, cmpbepp_line(ps));
                    return nullptr;
                }
                cmpbep_block *pred = static_cast<cmpbep_block *>(
                    cmpbep_strdict_lookup(&ps->scope->labels, label, (int32_t)label_length));
                if (!pred) {
                    const char *name = cmpbepp_copy_text(ps);
                    cmpbepp_fatal(ps, "Use of undefined label '%s' at line %u\n", name ? name : "", cmpbepp_line(ps));
                    return nullptr;
                }
                if (!cmpbepp_list_push(ps, &values, value) ||
                    !cmpbepp_list_push(ps, &preds, reinterpret_cast<cmpbep_node *>(pred)))
                    return nullptr;
            }
            cmpbepp_expect(ps, CMPBEP_TK_LABELREF, 1446);
            cmpbepp_expect(ps, CMPBEP_TK_RBRACKET, 1454);
            if (ps->token != CMPBEP_TK_COMMA || ps->failed)
                break;
            cmpbepp_advance(ps);
        }
        if (build && !ps->errors)
            return cmpbep_node_new_phi(sh, block, type);
        /* A PHI keeps its inputs newest first: adding them last to first
         * keeps the written order through a print and a parse. */
        if (ps->pass == 2 && self && !ps->failed)
            for (uint32_t i = values.count; i-- > 0;)
                if (!cmpbep_node_add_phi_input(sh, self->block, self, values.items[i],
                                               reinterpret_cast<cmpbep_block *>(preds.items[i]))) {
                    cmpbepp_fail(ps);
                    break;
                }
        return nullptr;
    }
    case CMPBE_OP_SWIZZLE:
    case CMPBE_OP_VECTOR_COMBINE: {
        const int swizzle = op == CMPBE_OP_SWIZZLE;
        const cmpbe_type type = cmpbepp_parse_type(ps);
        cmpbe_swizzle lanes = cmpbep_swizzle_init_undef();
        uint32_t length = 0;
        const uint32_t literal = swizzle ? CMPBEP_TK_LIT_SWZ : CMPBEP_TK_LIT_CMB;
        // Has to run before the check below, which advances and so loses the literal's text.
        if (ps->token == literal && !cmpbepp_lanes(ps, &lanes, &length))
            return nullptr;
        cmpbepp_expect(ps, literal, swizzle ? 738 : 1368);
        // One character per lane: a result of type <4 x f32> needs four. A missing literal counts
        // as length 0.
        if (length != cmpbep_type_vector_size(type)) {
            if (swizzle)
                cmpbepp_fatal(ps, "Swizzle does not match vector length at lineno: %u\n", cmpbepp_line(ps));
            else
                cmpbepp_fatal(ps, "Combiner does not match vector length at lineno: %u\n", cmpbepp_line(ps));
            return nullptr;
        }
        if (swizzle) {
            if (!(o[0] = cmpbepp_operand(ps, 753)))
                return nullptr;
            count = 1;
        } else if (!cmpbepp_operand_list(ps, 1387, o, &count)) {
            return nullptr;
        }
        if (!build || ps->errors)
            return nullptr;
        if (!swizzle) {
            /* Every lane must name one of the values. */
            for (uint32_t i = 0; i < length; ++i)
                if (lanes.lanes[i] != CMPBEP_SWIZZLE_UNUSED && lanes.lanes[i] >= count)
                    return cmpbepp_wrong_count(ps, op), nullptr;
            // Needed besides the loop above: that one compares the lanes with the number of values
            // given, this one compares that number with what the op takes.
            if (!cmpbepp_check_count(ps, op, count))
                return nullptr;
            return cmpbep_node_new_vector_combine(sh, block, type, cmpbep_swizzle_low(lanes),
                                                  cmpbep_swizzle_high(lanes), count, o);
        }
        return cmpbep_node_new_swizzle(sh, block, type, cmpbep_swizzle_low(lanes), cmpbep_swizzle_high(lanes), o[0]);
    }
    case CMPBE_OP_WRITEOUT: {
        int blend = 0;
        if (ps->token == CMPBEP_TK_BLEND) {
            blend = 1;
            cmpbepp_advance(ps);
        }
        const cmpbe_type type = cmpbepp_parse_type(ps);
        if (!cmpbepp_operand_list(ps, 795, o, &count) || !build || ps->errors || !cmpbepp_check_count(ps, op, count))
            return nullptr;
        // The six operands are passed by position, which is why the count check closes the
        // condition above.
        cmpbep_node *n = cmpbep_node_new_op6(sh, block, op, type, o[0], o[1], o[2], o[3], o[4], o[5]);
        if (n && blend)
            n->attrs.value = 1;
        return n;
    }
    case CMPBE_OP_BARRIER:
    case CMPBE_OP_MEMORY_FENCE: {
        int read = 0, write = 0;
        uint32_t spaces = 0;
        // The words come without commas and in any order; the first token that is none of them
        // ends the list and is left for the next statement. Address spaces are collected as a bit
        // set in which CMPBEP_TK_ATTRIBUTE_PRIMARY is bit 0, the next keyword bit 1 and so on.
        for (;; cmpbepp_advance(ps)) {
            if (ps->token == CMPBEP_TK_READ_FENCE)
                read = 1;
            else if (ps->token == CMPBEP_TK_WRITE_FENCE)
                write = 1;
            else if (ps->token >= CMPBEP_TK_ATTRIBUTE_PRIMARY && ps->token <= CMPBEP_TK_UNIFORM)
                spaces |= 1u << (ps->token - CMPBEP_TK_ATTRIBUTE_PRIMARY);
            else
                break;
        }
        if (!build || ps->errors)
            return nullptr;
        return cmpbep_node_new_fence(block, op, spaces, read, write);
    }
    case CMPBE_OP_ALLOCA: {
        const cmpbe_type type = cmpbepp_parse_type(ps);
        const uint64_t size = cmpbepp_expect_int(ps, 1904);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 1907);
        uint64_t alignment = cmpbepp_expect_int(ps, 1909);
        if (!build || ps->errors)
            return nullptr;
        // An alignment of 0 in the text is passed on as 1.
        return cmpbep_node_new_alloca(sh, block, type, size, alignment ? (uint32_t)alignment : 1u);
    }
    default:
        break;
    }
    if (cmpbep_op_has_class(op, CMPBEP_OPC_TEXTURE))
        return cmpbepp_parse_texture(ps, block, op, build);

    /* Every other op: [align (n)] for the memory ops, type, operands. */
    int has_alignment = 0;
    uint32_t alignment = 0;
    // Looked for on the ops that can carry it. On another op the word would reach
    // cmpbepp_parse_type and be reported there as a wrong type.
    if (cmpbepp_is_memory_with_alignment(op) && ps->token == CMPBEP_TK_ALIGN) {
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 1487);
        alignment = (uint32_t)cmpbepp_expect_int(ps, 1489);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 1492);
        has_alignment = 1;
    }
    const cmpbe_type type = cmpbepp_parse_type(ps);
    const int has_operands = cmpbep_op_max_operands(op) > 0 &&
                             (cmpbep_op_min_operands(op) > 0 || ps->token == CMPBEP_TK_VARREF);
    if (has_operands && !cmpbepp_operand_list(ps, 1527, o, &count))
        return nullptr;
    if (!build || ps->errors || !cmpbepp_check_count(ps, op, count))
        return nullptr;
    return cmpbepp_new_generic(ps, block, op, type, o, count, has_alignment, alignment);
}

/* "%N = <form>" */
static void cmpbepp_parse_definition(parser *ps, cmpbep_block *block)
{
    // The number and the line are saved because reading the rest of the statement overwrites both
    // in the lexer.
    const uint64_t number = ps->lexer.int_value;
    const uint32_t line = cmpbepp_line(ps);
    cmpbepp_advance(ps);
    cmpbepp_expect(ps, CMPBEP_TK_EQUAL, 2073);
    if (!cmpbep_irtext_is_op_token(ps->token)) {
        cmpbepp_fatal(ps, "Unexpected token '%s' at line %u\n", cmpbepp_name(ps->token), cmpbepp_line(ps));
        return;
    }
    // Op tokens follow the numbering of the ops, so the distance from CMPBEP_TK_OP_FIRST is the op
    // itself.
    const cmpbe_op op = ps->token - CMPBEP_TK_OP_FIRST;
    cmpbepp_advance(ps);
    /* "memflags(n)": the flags byte of a memory op. */
    uint64_t memory_flags = 0;
    if (ps->token == CMPBEP_TK_MEMFLAGS) {
        cmpbepp_advance(ps);
        cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 2081);
        memory_flags = cmpbepp_expect_int(ps, 2083);
        cmpbepp_expect(ps, CMPBEP_TK_RPAREN, 2085);
        // The class of the op and the range of one byte are both fatal checks, because the flags
        // end up in a field of the node and have no meaning on other ops. Without the word the
        // flags are 0, and pass 0 sets that value too.
        if (!cmpbep_op_has_class(op, CMPBEP_OPC_MEMORY) || memory_flags > 0xff) {
            cmpbepp_fatal(ps, "Bad memory flags for '%s' at line %u\n", cmpbep_op_token(op), line);
            return;
        }
    }
    cmpbep_node *self = nullptr;
    if (ps->pass > 0) {
        // The node made in pass 0 is needed again by a PHI, which gets its inputs added in pass 2,
        // and by the node map below.
        self = cmpbepp_lookup_node(ps, number);
        if (!self) {
            cmpbepp_fatal(ps, "Use of undefined node %%%d at line %u\n", (int)number, line);
            return;
        }
    }
    cmpbep_node *node = cmpbepp_parse_node_form(ps, block, op, self);
    if (ps->failed)
        return;
    if (ps->pass == 0) {
        if (ps->errors)
            return; /* nothing is built once something was reported */
        // With neither an error nor a failure on record, null means that a creator returned no
        // node.
        if (!node) {
            cmpbepp_fatal(ps, "Failed to build '%s' at line %u\n", cmpbep_op_token(op), line);
            return;
        }
        // A repeated number is fatal, since a later reference could not tell the two nodes apart.
        // The numbers serve as keys only, so they may have gaps and need not ascend.
        if (number > UINT32_MAX || cutils_ptrdict_contains(&ps->scope->nodes, (uintptr_t)number)) {
            cmpbepp_fatal(ps, "Re-definition of node %%%d at line %u\n", (int)number, line);
            return;
        }
        if (cutils_ptrdict_insert(&ps->scope->nodes, (uintptr_t)number, node) != 0) {
            cmpbepp_fail(ps);
            return;
        }
        cmpbep_node_set_memory_flags(node, (uint32_t)memory_flags);
        self = node;
    }
    // The caller's map runs the other way round from the scope's table, from node to number. Each
    // pass writes the same pair again, and entries made before a failure stay in the map.
    if (ps->node_map && cutils_ptrdict_insert(ps->node_map, (uintptr_t)self, (void *)(uintptr_t)number) != 0)
        cmpbepp_fail(ps);
}

/* Whether `earlier` (transitively, through operands and dependencies in the
 * same block) already comes after `later`: ordering it first would make a
 * cycle that no placement satisfies. */
static int cmpbepp_would_cycle(parser *ps, cmpbep_function *f, cmpbep_node *earlier, cmpbep_node *later)
{
    if (earlier == later)
        return 1;
    // The search stays within one block; for nodes in different blocks the answer is that no cycle
    // arises.
    if (earlier->block != later->block)
        return 0;
    const uint32_t mark = cmpbep_graph_new_mark(f->nodes);
    // Without a free mark the search cannot run, so the answer falls on the side of refusing the
    // edge.
    if (mark == CMPBEP_GRAPH_MARK_NONE)
        return 1;
    cmpbepp_node_list stack = {};
    cmpbep_graph_set_mark(&earlier->hdr, mark);
    // Walks from `earlier` to the nodes it needs. A node is marked when it enters the stack, so it
    // enters once and the search ends. For "control_dep %4 : %5", where %5 uses %4, the walk
    // starts at %5, meets %4 and finds the cycle.
    int found = 0, ok = cmpbepp_list_push(ps, &stack, earlier);
    while (ok && stack.count && !found) {
        cmpbep_node *n = stack.items[--stack.count];
        for (cmpbep_graph_edge *list : {n->operands, n->dependencies})
            for (cmpbep_graph_edge *e = list; e && ok && !found; e = e->next_to) {
                // Operands and dependencies are both followed, as either kind puts one node before
                // another. A PHI is not followed further: its inputs arrive over the incoming
                // branches, not from earlier in the same block.
                cmpbep_node *v = cmpbep_edge_from(e);
                if (v == later) {
                    found = 1;
                } else if (v->block == later->block && v->op != CMPBE_OP_PHI &&
                           !cmpbep_graph_has_mark(&v->hdr, mark)) {
                    cmpbep_graph_set_mark(&v->hdr, mark);
                    ok = cmpbepp_list_push(ps, &stack, v);
                }
            }
    }
    // Reached whether a cycle was found, none was found or memory ran out, so the mark is given
    // back on each of these paths.
    cmpbep_graph_release_mark(f->nodes, mark);
    // A failed push has already failed the parse. The caller then takes its cycle branch, but the
    // fatal macro stays silent after an earlier failure, so no misleading message appears.
    return found || !ok;
}

/* "control_dep %N [: %A, %B ...]" */
static void cmpbepp_parse_control_dep(parser *ps, cmpbep_block *block)
{
    cmpbepp_advance(ps);
    const uint64_t number = ps->lexer.int_value;
    const int is_node = ps->token == CMPBEP_TK_VARREF;
    cmpbepp_expect(ps, CMPBEP_TK_VARREF, 1851);
    cmpbep_node *node = nullptr;
    // The ordering is applied in pass 2, when the function's nodes exist and the branches are set.
    // Passes 0 and 1 read the same tokens, and through cmpbepp_operand they already insist that
    // the dependencies are defined.
    if (ps->pass == 2 && is_node && !ps->failed) {
        if (!(node = cmpbepp_lookup_node(ps, number))) {
            cmpbepp_fatal(ps, "Use of undefined node %%%d at line %u\n", (int)number, cmpbepp_line(ps));
            return;
        }
        if (node->op == CMPBE_OP_PHI) {
            cmpbepp_fatal(ps, "Unexpected token '%s' at line %u\n", cmpbepp_name(CMPBEP_TK_CONTROL_DEP),
                          cmpbepp_line(ps));
            return;
        }
        /* A node of this block keeps the place the text gives it, so a
         * printed function reads back in its own order; one of another
         * block is scheduled into this one. */
        if (node->block == block)
            cmpbep_node_pin_in_place(node);
        else
            cmpbep_node_schedule_in_block(node, block);
    }
    // The list after the colon is optional; the node has been given its place either way.
    if (ps->token != CMPBEP_TK_COLON)
        return;
    cmpbepp_advance(ps);
    cmpbep_node *deps[CMPBEP_IRTEXT_MAX_ITEMS];
    uint64_t numbers[CMPBEP_IRTEXT_MAX_ITEMS];
    uint32_t count = 0;
    for (;;) {
        if (count == CMPBEP_IRTEXT_MAX_ITEMS) {
            cmpbepp_fatal(ps, "Too many items at line %u\n", cmpbepp_line(ps));
            return;
        }
        // Kept for the cycle message, and read before cmpbepp_operand moves on. If the operand was
        // reported and skipped, the next one uses the same slot again.
        numbers[count] = ps->lexer.int_value;
        if (!(deps[count] = cmpbepp_operand(ps, 1865))) {
            if (ps->failed)
                return;
        } else {
            ++count;
        }
        if (ps->token != CMPBEP_TK_COMMA)
            break;
        cmpbepp_advance(ps);
    }
    // In passes 0 and 1 `node` is still null, and the list has been read for its checks only.
    if (!node)
        return;
    /* The printer lists dependencies newest first: adding them last to
     * first keeps that order through a print and a parse. */
    cmpbep_function *f = ps->scope->function;
    for (uint32_t i = count; i-- > 0;) {
        // An ordering edge that is already there, for instance because the text names a node
        // twice, is not added a second time.
        if (cmpbep_node_has_dependency_edge(deps[i], node))
            continue;
        // Tested edge by edge, so an edge added earlier in this loop takes part in the search for
        // the next one.
        if (cmpbepp_would_cycle(ps, f, deps[i], node)) {
            cmpbepp_fatal(ps, "Ordering dependency of node %%%d on node %%%d makes a cycle at line %u\n",
                          (int)number, (int)numbers[i], ps->statement_line);
            return;
        }
        if (!cmpbep_node_add_dependency(f, deps[i], node)) {
            cmpbepp_fail(ps);
            return;
        }
    }
}

// Targets are looked up in pass 1, after pass 0 has created the blocks, so a branch may point
// forward. The other passes get null with nothing failed, and a label that does not exist is
// reported in pass 1.
static cmpbep_block *cmpbepp_label_target(parser *ps, int number)
{
    cmpbep_block *target = nullptr;
    if (ps->token == CMPBEP_TK_LABELREF && ps->pass == 1 && !ps->failed) {
        target = static_cast<cmpbep_block *>(
            cmpbep_strdict_lookup(&ps->scope->labels, ps->lexer.text, (int32_t)ps->lexer.text_length));
        if (!target) {
            const char *name = cmpbepp_copy_text(ps);
            cmpbepp_fatal(ps, "Use of undefined label '%s' at line %u\n", name ? name : "", cmpbepp_line(ps));
            return nullptr;
        }
    }
    cmpbepp_expect(ps, CMPBEP_TK_LABELREF, number);
    return target;
}

/* "br label %L", "br %c, label %A, label %B" and the same for brd, brnd and
 * (read back from the printer) brndout and brndout_blend. */
static void cmpbepp_parse_branch(parser *ps, cmpbep_block *block, uint32_t kind)
{
    // There are two forms: "label" directly after the keyword is a plain jump, otherwise a
    // condition and two targets follow. "br" is used for both and keeps the same kind; the
    // condition and the second target tell them apart.
    cmpbepp_advance(ps);
    cmpbep_node *condition = nullptr;
    cmpbep_block *first = nullptr, *second = nullptr;
    if (ps->token == CMPBEP_TK_LABEL) {
        if (kind != CMPBE_TERM_KIND_JUMP) {
            /* Those kinds always have two targets. */
            cmpbepp_fatal(ps, "Unexpected token '%s' at line %u\n", cmpbepp_name(ps->token), cmpbepp_line(ps));
            return;
        }
        cmpbepp_advance(ps);
        first = cmpbepp_label_target(ps, 1735);
    } else {
        // With "true" in place of a node, `condition` stays null. For br the word is not accepted:
        // it falls to the operand check, which reports it.
        if (ps->token == CMPBEP_TK_TRUE && kind != CMPBE_TERM_KIND_JUMP)
            cmpbepp_advance(ps); /* no condition value */
        else if (!(condition = cmpbepp_operand(ps, 1747)) && ps->failed)
            return;
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 1752);
        cmpbepp_expect(ps, CMPBEP_TK_LABEL, 1756);
        first = cmpbepp_label_target(ps, 1758);
        cmpbepp_expect(ps, CMPBEP_TK_COMMA, 1766);
        cmpbepp_expect(ps, CMPBEP_TK_LABEL, 1770);
        second = cmpbepp_label_target(ps, 1772);
    }
    // Blocks are joined in pass 1, so the branches between them are in place when pass 2 adds the
    // PHI inputs.
    if (ps->pass != 1 || ps->failed || ps->errors)
        return;
    // A first target is needed in each case, a second one by the kinds other than the jump and by
    // a br with a condition. The call comes last in the expression, so it runs when these rules
    // hold.
    if (!first || (kind != CMPBE_TERM_KIND_JUMP && !second) || (condition && !second) ||
        !cmpbep_block_set_terminator(ps->shader, block, kind, condition, first, second))
        cmpbepp_fatal(ps, "Failed to build '%s' at line %u\n", "br", cmpbepp_line(ps));
}

// The number of values is dictated by the function's header, not by what the statement lists. The
// values are checked in each pass and the node is created in pass 2.
static void cmpbepp_parse_return(parser *ps, cmpbep_block *block)
{
    const uint32_t results = ps->scope->function->result_count;
    cmpbepp_advance(ps);
    cmpbep_node *values[CMPBEP_IRTEXT_MAX_ITEMS];
    // Has to come before the loop, which writes one entry per result into the fixed array.
    if (results > CMPBEP_IRTEXT_MAX_ITEMS) {
        cmpbepp_fatal(ps, "Too many items at line %u\n", cmpbepp_line(ps));
        return;
    }
    /* The values must match the results: a return of another shape has no
     * meaning, so it ends the parse. */
    for (uint32_t i = 0; i < results; ++i) {
        // From the second value on, a comma is required and then consumed in the middle of the
        // condition. The comma expression yields 0, so the evaluation goes on to the node number
        // test, which sees the new token.
        if ((i && ps->token != CMPBEP_TK_COMMA) || (i && (cmpbepp_advance(ps), 0)) ||
            ps->token != CMPBEP_TK_VARREF) {
            cmpbepp_fatal(ps, "Error at line %u, invalid return structure, expected %u arguments\n",
                          cmpbepp_line(ps), results);
            return;
        }
        // The token is known to be a node number here, so null means an undefined node and the
        // parse has already failed.
        if (!(values[i] = cmpbepp_operand(ps, 1747)))
            return;
    }
    // Surplus values are recognised by what follows the last expected one. This also catches a
    // value after a return in a function without results.
    if (ps->token == CMPBEP_TK_VARREF || ps->token == CMPBEP_TK_COMMA) {
        cmpbepp_fatal(ps, "Error at line %u, invalid return structure, expected %u arguments\n", cmpbepp_line(ps),
                      results);
        return;
    }
    if (ps->pass == 2 && !ps->failed && !cmpbep_node_new_return(ps->shader, block, results, values))
        cmpbepp_fatal(ps, "Failed to build '%s' at line %u\n", cmpbep_op_token(CMPBE_OP_RET), cmpbepp_line(ps));
}

/* ---- Functions ------------------------------------------------------------------------------------------ */

static int cmpbepp_parse_type_list(parser *ps, uint32_t close, int n_close, cmpbe_type *types, uint32_t *count)
{
    // The list may be empty, and a comma before the closing token is accepted. On failure `count`
    // is left as it was, so callers start it at 0.
    uint32_t n = 0;
    while (ps->token != close && ps->token != CMPBEP_TK_EOF) {
        // cmpbepp_parse_type would return void for these two without consuming them, and the list
        // would gain a type that the text does not contain.
        if (ps->token == CMPBEP_TK_VARREF || ps->token == CMPBEP_TK_CONTROL_DEP) {
            cmpbepp_fatal(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", n_close, cmpbepp_line(ps),
                          cmpbepp_name(ps->token), cmpbepp_name(close));
            return 0;
        }
        if (n == CMPBEP_IRTEXT_MAX_ITEMS) {
            cmpbepp_fatal(ps, "Too many items at line %u\n", cmpbepp_line(ps));
            return 0;
        }
        types[n++] = cmpbepp_parse_type(ps);
        if (ps->token != CMPBEP_TK_COMMA)
            break;
        cmpbepp_advance(ps);
    }
    cmpbepp_expect(ps, close, n_close);
    *count = n;
    return !ps->failed;
}

// `kind` is written when 1 is returned and left alone otherwise. The two brndout names arrive as
// identifiers, so they are compared by spelling; the length test in front keeps memcmp inside the
// token.
static int cmpbepp_is_terminator(const parser *ps, uint32_t *kind)
{
    switch (ps->token) {
    case CMPBEP_TK_BR: *kind = CMPBE_TERM_KIND_JUMP; return 1;
    case CMPBEP_TK_BRD: *kind = CMPBE_TERM_KIND_BRD; return 1;
    case CMPBEP_TK_BRND: *kind = CMPBE_TERM_KIND_BRND; return 1;
    case CMPBEP_TK_ID:
        if (ps->lexer.text_length == 7 && memcmp(ps->lexer.text, "brndout", 7) == 0) {
            *kind = CMPBE_TERM_KIND_BRNDOUT;
            return 1;
        }
        if (ps->lexer.text_length == 13 && memcmp(ps->lexer.text, "brndout_blend", 13) == 0) {
            *kind = CMPBE_TERM_KIND_BRNDOUT_BLEND;
            return 1;
        }
        return 0;
    default: return 0;
    }
}

// Statements run until a branch or a return, which ends the block. A closing brace or a new label
// before that is an unexpected token, so a block that was read without failure has its terminator
// in the text.
static void cmpbepp_parse_block_body(parser *ps, cmpbep_block *block)
{
    for (;;) {
        uint32_t kind;
        ps->statement_line = cmpbepp_line(ps);
        if (ps->token == CMPBEP_TK_VARREF) {
            cmpbepp_parse_definition(ps, block);
        } else if (ps->token == CMPBEP_TK_CONTROL_DEP) {
            cmpbepp_parse_control_dep(ps, block);
        } else if (cmpbepp_is_terminator(ps, &kind)) {
            cmpbepp_parse_branch(ps, block, kind);
            return;
        } else if (ps->token == cmpbep_irtext_op_token(CMPBE_OP_RET)) {
            cmpbepp_parse_return(ps, block);
            return;
        } else {
            cmpbepp_fatal(ps, "Unexpected token '%s' at line %u\n", cmpbepp_name(ps->token), cmpbepp_line(ps));
            return;
        }
        if (ps->failed)
            return;
    }
}

// Runs in all three passes. Pass 0 creates the function, its scope and its blocks; the later
// passes find them again by name and label. They read the header for its tokens, while the types
// and flags in it take effect in pass 0 alone.
static cmpbep_function *cmpbepp_parse_function(parser *ps)
{
    cmpbepp_expect(ps, CMPBEP_TK_DEFINE, 2264);
    cmpbe_type results[CMPBEP_IRTEXT_MAX_ITEMS], params[CMPBEP_IRTEXT_MAX_ITEMS];
    uint32_t result_count = 0, param_count = 0;
    // Braces allow several results, a single type stands alone, and "define @f" without a type has
    // none. A lone "void" also counts as no result.
    if (ps->token == CMPBEP_TK_LBRACE) {
        cmpbepp_advance(ps);
        if (!cmpbepp_parse_type_list(ps, CMPBEP_TK_RBRACE, 2282, results, &result_count))
            return nullptr;
        /* A result holds a value: "void" among them would read back as no
         * result at all. */
        for (uint32_t i = 0; i < result_count; ++i)
            if (results[i] == CMPBEP_TYPE_VOID) {
                cmpbepp_fatal(ps, "Unexpected token '%s' at line %u\n", cmpbepp_name(CMPBEP_TK_VOID),
                              cmpbepp_line(ps));
                return nullptr;
            }
    } else if (ps->token != CMPBEP_TK_ATSTRING) {
        results[0] = cmpbepp_parse_type(ps);
        result_count = results[0] != CMPBEP_TYPE_VOID;
    }
    // Copied in each pass, because the table lookups further down need the name after the lexer
    // has moved on.
    const char *name = ps->token == CMPBEP_TK_ATSTRING ? cmpbepp_copy_text(ps) : "";
    if (!name)
        return nullptr;
    const uint32_t name_line = cmpbepp_line(ps);
    cmpbepp_expect(ps, CMPBEP_TK_ATSTRING, 2301);
    const int32_t name_length = (int32_t)strlen(name);
    // In passes 1 and 2 the name is already there from pass 0, so the test applies to the first
    // reading.
    if (ps->pass == 0 && cmpbep_strdict_contains(&ps->functions, name, name_length)) {
        cmpbepp_fatal(ps, "Re-definition of function '%s' at line %u\n", name, name_line);
        return nullptr;
    }
    cmpbepp_expect(ps, CMPBEP_TK_LPAREN, 2312);
    if (!cmpbepp_parse_type_list(ps, CMPBEP_TK_RPAREN, 2325, params, &param_count))
        return nullptr;
    uint32_t entry_point = 0, no_inline = 0;
    cmpbep_meta_dict *metadata = nullptr;
    // The words and the attributes may come in any order. A token that is neither goes to
    // cmpbepp_parse_attribs, whose checks consume it, so the loop makes progress.
    while (ps->token != CMPBEP_TK_LBRACE && ps->token != CMPBEP_TK_EOF) {
        if (ps->token == CMPBEP_TK_ENTRYPOINT) {
            entry_point = 1;
            cmpbepp_advance(ps);
        } else if (ps->token == CMPBEP_TK_NOINLINE) {
            no_inline = 1;
            cmpbepp_advance(ps);
        } else if (!cmpbepp_parse_attribs(ps, &metadata)) {
            return nullptr; /* a stray token is reported there (222) */
        }
    }
    cmpbepp_expect(ps, CMPBEP_TK_LBRACE, 2344);
    if (ps->failed)
        return nullptr;

    cmpbep_irtext_scope *scope;
    if (ps->pass == 0) {
        cmpbep_function *f = cmpbep_function_new(ps->shader, result_count, results, name, entry_point, param_count,
                                                 params);
        scope = static_cast<cmpbep_irtext_scope *>(cmpbepp_alloc(ps, sizeof(cmpbep_irtext_scope)));
        // The scope enters the function table before the body is read, which is what lets a body
        // call its own function. Its `function` pointer and node table are set up below, also
        // before the first statement.
        if (!f || !scope || !cmpbep_strdict_init(&scope->labels, ps->arena) ||
            !cmpbep_strdict_insert(&ps->functions, name, name_length, scope)) {
            cmpbepp_fail(ps);
            return nullptr;
        }
        f->no_inline = (uint8_t)no_inline;
        if (metadata)
            f->metadata = metadata;
        scope->function = f;
        cutils_ptrdict_init(&scope->nodes, ps->arena, cmpbep_pool_alloc_cb, nullptr);
    } else {
        scope = static_cast<cmpbep_irtext_scope *>(cmpbep_strdict_lookup(&ps->functions, name, name_length));
        if (!scope) {
            cmpbepp_fail(ps);
            return nullptr;
        }
    }
    // Label and node lookups go through this pointer, so it must be set before the first statement
    // and refers to the function being read.
    ps->scope = scope;

    // A body may have no blocks, in which case the closing brace comes next. Pass 0 creates the
    // blocks in the order of the text.
    while (ps->token == CMPBEP_TK_LABELDEF && !ps->failed) {
        cmpbep_block *block;
        const char *label = cmpbepp_copy_text(ps);
        if (!label)
            return nullptr;
        const int32_t label_length = (int32_t)ps->lexer.text_length;
        if (ps->pass == 0) {
            if (cmpbep_strdict_contains(&scope->labels, label, label_length)) {
                cmpbepp_fatal(ps, "Re-definition of label '%s' at line %u\n", label, cmpbepp_line(ps));
                return nullptr;
            }
            block = cmpbep_block_new(ps->shader, scope->function);
            if (!block || !cmpbep_strdict_insert(&scope->labels, label, label_length, block)) {
                cmpbepp_fail(ps);
                return nullptr;
            }
        } else if (!(block = static_cast<cmpbep_block *>(cmpbep_strdict_lookup(&scope->labels, label, label_length)))) {
            cmpbepp_fatal(ps, "Use of undefined label '%s' at line %u\n", label, cmpbepp_line(ps));
            return nullptr;
        }
        cmpbepp_advance(ps);
        cmpbepp_parse_block_body(ps, block);
    }
    cmpbepp_expect(ps, CMPBEP_TK_RBRACE, 2382);
    ps->scope = nullptr;
    // After errors that were only reported the function is still returned, so the driver goes on
    // to the next definition and can report more.
    return ps->failed ? nullptr : scope->function;
}

/* ---- Header sections ------------------------------------------------------------------------------------- */

/* What a header handler gets: the value token and the attribute's name. */
struct cmpbepp_value {
    uint32_t kind;
    // Meaningful when `kind` is an integer literal; otherwise it is left over from an earlier
    // token. The text has the same limit, so a handler has to look at `kind` first.
    uint64_t integer;
    // Points into the input and has no terminator, so it is printed with %.*s and the length.
    const char *text;
    uint32_t length;
    // Terminated, but it lives in a buffer that exists for one attribute, so a handler must not
    // keep the pointer.
    const char *name;
};

typedef void (*cmpbepp_attr_fn)(parser *ps, cmpbep_shader *shader, const cmpbepp_value *v);

// A table of these ends with a row whose name is null, which is what stops the search in
// cmpbepp_parse_section.
struct cmpbepp_attr_row {
    const char *name;
    cmpbepp_attr_fn handler;
};

// The lengths are compared before the bytes, so "glesx" does not match "gles" and memcmp stays
// inside both texts.
static int cmpbepp_value_is(const cmpbepp_value *v, const char *text)
{
    return v->kind == CMPBEP_TK_ID && v->length == strlen(text) && memcmp(v->text, text, v->length) == 0;
}

/* "true" or "false" into *out; else the report with `number`. */
static int cmpbepp_bool_value(parser *ps, const cmpbepp_value *v, int number, uint32_t *out)
{
    // `out` is not written when 0 is returned, so a caller has to test the result before it uses
    // the value.
    if (v->kind == CMPBEP_TK_TRUE || v->kind == CMPBEP_TK_FALSE) {
        *out = v->kind == CMPBEP_TK_TRUE;
        return 1;
    }
    cmpbepp_report(ps, "Parse error (%d) at line %u, got %s, expected %s or %s\n", number, cmpbepp_line(ps),
                   cmpbepp_name(v->kind), "true", "false");
    return 0;
}

static void cmpbepp_attr_kind(parser *ps, cmpbep_shader *shader, const cmpbepp_value *v)
{
    // The position plus one is the stage number: vertex_shader gives 1 and geometry_shader 7. A
    // new name must stand where its number puts it, and the loop bound below has to follow.
    static const char *const kinds[] = {"vertex_shader",  "fragment_shader",
                                        "blend_shader",   "compute_shader",
                                        "tessellation_control_shader", "tessellation_evaluation_shader",
                                        "geometry_shader"};
    if (v->kind != CMPBEP_TK_ID) {
        cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 2918, cmpbepp_line(ps),
                       cmpbepp_name(v->kind), cmpbepp_name(CMPBEP_TK_ID));
        return;
    }
    for (uint32_t i = 0; i < 7; ++i)
        if (cmpbepp_value_is(v, kinds[i])) {
            shader->desc->kind = i + 1;
            return;
        }
    cmpbepp_report(ps,
                   "Meta attribute error (%d) at line %u, got %.*s, expected vertex_shader, fragment_shader, "
                   "blend_shader, compute_shader, tessellation_evaluation_shader, tessellation_control_shader or "
                   "geometry_shader\n",
                   2913, cmpbepp_line(ps), (int)v->length, v->text);
}

static void cmpbepp_attr_hw_rev(parser *ps, cmpbep_shader *shader, const cmpbepp_value *v)
{
    if (v->kind != CMPBEP_TK_LIT_INT) {
        cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 2936, cmpbepp_line(ps),
                       cmpbepp_name(v->kind), cmpbepp_name(CMPBEP_TK_LIT_INT));
        return;
    }
    // Replaces whatever revision the options held before the parse; a value wider than 32 bits
    // keeps its lower half.
    cmpbep_shader_get_options(shader)->hw_rev = (uint32_t)v->integer;
}

static void cmpbepp_stage_flag(parser *ps, cmpbep_shader *shader, const cmpbepp_value *v, uint32_t bit, int number)
{
    uint32_t set;
    if (cmpbepp_bool_value(ps, v, number, &set)) {
        // "true" sets the bit in any case, while "false" calls the update only if the bit is set,
        // so clearing a clear flag does nothing.
        if (set)
            cmpbep_ir_flags_update(shader, bit, 1);
        else if (shader->ir_stage_flags & bit)
            cmpbep_ir_flags_update(shader, bit, 0);
    }
}

// The three handlers from here on differ in the flag bit and in the number that a report about a
// bad value carries.
static void cmpbepp_attr_after_expand(parser *ps, cmpbep_shader *s, const cmpbepp_value *v)
{
    cmpbepp_stage_flag(ps, s, v, CMPBEP_IR_AFTER_EXPAND, 2652);
}
static void cmpbepp_attr_after_late_expand(parser *ps, cmpbep_shader *s, const cmpbepp_value *v)
{
    cmpbepp_stage_flag(ps, s, v, CMPBEP_IR_AFTER_LATE_EXPAND, 2677);
}
static void cmpbepp_attr_after_legalize_swizzle(parser *ps, cmpbep_shader *s, const cmpbepp_value *v)
{
    cmpbepp_stage_flag(ps, s, v, CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE, 2702);
}
static void cmpbepp_attr_late_expansion(parser *ps, cmpbep_shader *s, const cmpbepp_value *v)
{
    // Stored on the shader itself, while the three math switches below go to its options. After a
    // value that is no boolean the old setting stays.
    uint32_t value;
    if (cmpbepp_bool_value(ps, v, 2742, &value))
        s->late_expansion = value;
}
static void cmpbepp_attr_finite_math(parser *ps, cmpbep_shader *s, const cmpbepp_value *v)
{
    uint32_t value;
    if (cmpbepp_bool_value(ps, v, 2767, &value))
        cmpbep_shader_get_options(s)->finite_math = value;
}
static void cmpbepp_attr_signed_zeros(parser *ps, cmpbep_shader *s, const cmpbepp_value *v)
{
    uint32_t value;
    if (cmpbepp_bool_value(ps, v, 2792, &value))
        cmpbep_shader_get_options(s)->signed_zeros = value;
}
static void cmpbepp_attr_unsafe_math(parser *ps, cmpbep_shader *s, const cmpbepp_value *v)
{
    uint32_t value;
    if (cmpbepp_bool_value(ps, v, 2817, &value))
        cmpbep_shader_get_options(s)->unsafe_math = value;
}

static void cmpbepp_attr_backend(parser *ps, cmpbep_shader *shader, const cmpbepp_value *v)
{
    // The position is stored as the source language, so the order carries meaning: d3d is 0, gles
    // 1, cl 2 and spirv 3.
    static const char *const names[] = {"d3d", "gles", "cl", "spirv"};
    if (v->kind != CMPBEP_TK_ID) {
        cmpbepp_report(ps, "Parse error (%d) at line %u, got '%s', expected '%s'\n", 2866, cmpbepp_line(ps),
                       cmpbepp_name(v->kind), cmpbepp_name(CMPBEP_TK_ID));
        return;
    }
    for (uint32_t i = 0; i < 4; ++i)
        if (cmpbepp_value_is(v, names[i])) {
            shader->source_language = i;
            return;
        }
    cmpbepp_report(ps, "Meta attribute error (%d) at line %u, got %.*s, expected d3d, spirv, gles or cl\n", 2861,
                   cmpbepp_line(ps), (int)v->length, v->text);
}

static void cmpbepp_parse_option(parser *ps, cmpbep_shader *shader, const cmpbepp_value *v)
{
    // Expanded from the same rows as the option entries of the context table. The position plus
    // one is the id handed to cmpbep_options_set, so changing the order of the rows changes the
    // ids.
    static const char *const names[] = {
#define CMPBEP_OPTION(id, field, upper, def) #field,
#include "cmpbe/src/zuno_cmpbe_options.def"
#undef CMPBEP_OPTION
    };
    uint32_t id = 0;
    for (uint32_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
        if (strcmp(names[i], v->name) == 0)
            id = i + 1;
    if (!id)
        cmpbepp_report(ps, "Parse error (%d) at line %u, unknown attribute %s\n", 2966, cmpbepp_line(ps), v->name);
    // "true" and "false" become 1 and 0, and an integer is cut to 32 bits. After a value of
    // another kind the option is still set to 0, and the counted error rejects the parse.
    uint32_t value = 0;
    if (v->kind == CMPBEP_TK_TRUE || v->kind == CMPBEP_TK_FALSE)
        value = v->kind == CMPBEP_TK_TRUE;
    else if (v->kind == CMPBEP_TK_LIT_INT)
        value = (uint32_t)v->integer;
    else
        cmpbepp_report(ps, "Parse error (%d) at line %u, got %s, expected %s or %s or integer value\n", 2984,
                       cmpbepp_line(ps), cmpbepp_name(v->kind), "true", "false");
    // A refused value is an error that is reported with the option's name; it does not stop the
    // reading, so further bad options are reported too.
    if (!cmpbep_options_set(cmpbep_shader_get_options(shader), id, value))
        cmpbepp_report(ps, "Parse error (%d) at line %u, failed to set compiler option %s to value %d\n", 2991,
                       cmpbepp_line(ps), v->name, (int)value);
}

// For attributes that a text may contain but that change nothing in the shader. With a row of
// their own they do not count as unknown.
static void cmpbepp_attr_ignore(parser *, cmpbep_shader *, const cmpbepp_value *) {}

static const cmpbepp_attr_row cmpbepp_target_table[] = {
    {"kind", cmpbepp_attr_kind},
    {"hw_rev", cmpbepp_attr_hw_rev},
    {nullptr, nullptr},
};

// The search takes the first row with a matching name, so the rows written out here come before a
// generated option of the same name.
static const cmpbepp_attr_row cmpbepp_context_table[] = {
    {"ir_cdeps_computed", cmpbepp_attr_ignore},
    {"ir_after_expand", cmpbepp_attr_after_expand},
    {"ir_after_late_expand", cmpbepp_attr_after_late_expand},
    {"ir_after_legalize_swizzle", cmpbepp_attr_after_legalize_swizzle},
    {"ir_after_ir_copy", cmpbepp_attr_ignore},
    {"late_expansion", cmpbepp_attr_late_expansion},
    {"finite_math", cmpbepp_attr_finite_math},
    {"signed_zeros", cmpbepp_attr_signed_zeros},
    {"unsafe_math", cmpbepp_attr_unsafe_math},
    {"backend", cmpbepp_attr_backend},
#define CMPBEP_OPTION(id, field, upper, def) {#field, cmpbepp_parse_option},
#include "cmpbe/src/zuno_cmpbe_options.def"
#undef CMPBEP_OPTION
    {nullptr, nullptr},
};

static void cmpbepp_parse_section(parser *ps)
{
    const uint32_t length = ps->lexer.text_length;
    const char *text = ps->lexer.text;
    const cmpbepp_attr_row *table = nullptr;
    uint8_t *seen = nullptr;
    if (length == 6 && memcmp(text, "target", 6) == 0) {
        table = cmpbepp_target_table;
        // The marks hold for one pass: cmpbepp_run_pass clears them, because each reading meets
        // the same sections again.
        seen = &ps->seen_target;
    } else if (length == 7 && memcmp(text, "context", 7) == 0) {
        table = cmpbepp_context_table;
        seen = &ps->seen_context;
    }
    /* An unknown or repeated section would be met again and again: it ends
     * the parse. */
    if (!table) {
        cmpbepp_fatal(ps, "Parse error (%d) at line %u, unknown meta-data section %.*s\n", 3109, cmpbepp_line(ps),
                      (int)length, text);
        return;
    }
    if (*seen) {
        cmpbepp_fatal(ps, "Parse error (%d) at line %u, duplicate meta-data section %.*s\n", 3118, cmpbepp_line(ps),
                      (int)length, text);
        return;
    }
    *seen = 1;
    cmpbepp_advance(ps);
    cmpbepp_expect(ps, CMPBEP_TK_LBRACE, 3128);
    while (ps->token != CMPBEP_TK_RBRACE && ps->token != CMPBEP_TK_EOF) {
        char name[64] = "";
        if (ps->token == CMPBEP_TK_ID) {
            // A name of more than 63 characters is cut, which leaves room for the terminator. A
            // token that is no identifier leaves the name empty.
            const uint32_t n = ps->lexer.text_length < sizeof(name) - 1 ? ps->lexer.text_length : sizeof(name) - 1;
            memcpy(name, ps->lexer.text, n);
            name[n] = 0;
        }
        cmpbepp_expect(ps, CMPBEP_TK_ID, 3049);
        cmpbepp_expect(ps, CMPBEP_TK_EQUAL, 3056);
        // Takes the value before its token is consumed. The handlers work on this record and do
        // not advance the lexer, so the loop alone controls the position.
        const cmpbepp_value value = {ps->token, ps->lexer.int_value, ps->lexer.text, ps->lexer.text_length, name};
        // Attributes take effect in pass 0; the later passes check the punctuation around them and
        // pass over the values.
        if (ps->pass == 0 && !ps->failed) {
            const cmpbepp_attr_row *row = table;
            while (row->name && strcmp(row->name, name) != 0)
                ++row;
            if (row->name)
                row->handler(ps, ps->shader, &value);
            else
                cmpbepp_report(ps, "Parse error (%d) at line %u, unknown attribute %s\n", 3084, cmpbepp_line(ps),
                               name);
        }
        // A value is one token of whatever kind, so one advance is enough even when the handler
        // has reported it.
        cmpbepp_advance(ps);
        // A comma before the closing brace is accepted, because the loop condition then sees the
        // brace.
        if (ps->token != CMPBEP_TK_COMMA)
            break;
        cmpbepp_advance(ps);
    }
    cmpbepp_expect(ps, CMPBEP_TK_RBRACE, 3130);
}

/* ---- Driver -------------------------------------------------------------------------------------------- */

static int cmpbepp_append_function(parser *ps, cmpbep_function *f)
{
    // The new cell is linked in at the end, so the module lists its functions in the order of the
    // text.
    cmpbep_function_cell *cell =
        static_cast<cmpbep_function_cell *>(cmpbepp_alloc(ps, sizeof(cmpbep_function_cell)));
    if (!cell)
        return 0;
    cell->function = f;
    cmpbep_function_cell **tail = &ps->shader->module->functions;
    while (*tail)
        tail = &(*tail)->next;
    *tail = cell;
    return 1;
}

static int cmpbepp_run_pass(parser *ps)
{
    cmpbep_function_cell **tail = &ps->shader->module->functions;
    // Each pass starts over at the first byte. Without the reset of the position a later pass
    // would find eof at once, and without that of the marks it would stop at a duplicate section.
    ps->lexer.position = 0;
    ps->lexer.line = 1;
    ps->seen_target = ps->seen_context = 0;
    cmpbepp_advance(ps);
    while (ps->token == CMPBEP_TK_META)
        cmpbepp_parse_section(ps);
    if (ps->token == CMPBEP_TK_ATTRIBS) {
        cmpbep_meta_dict *dict = nullptr;
        if (!cmpbepp_parse_attribs(ps, &dict))
            return 0;
        // Pass 0 is the one that yields a dictionary; the test keeps a later pass from replacing
        // it with null.
        if (dict)
            ps->shader->module->metadata = dict;
    }
    while (ps->token != CMPBEP_TK_EOF && !ps->failed) {
        // At this level '@' begins a symbol, and anything else is read as a function, whose first
        // check reports a stray token and consumes it. A round therefore either moves forward or
        // fails, and the loop ends.
        if (ps->token == CMPBEP_TK_ATSTRING) {
            cmpbepp_parse_symbol(ps);
            continue;
        }
        cmpbep_function *f = cmpbepp_parse_function(ps);
        // Null comes with ps->failed set, which the return value below takes into account.
        if (!f)
            break;
        if (ps->pass == 0) {
            /* Appending walks from the last cell appended. */
            while (*tail)
                tail = &(*tail)->next;
            if (!cmpbepp_append_function(ps, f))
                return 0;
        }
    }
    // Errors that were only reported fail the pass as well, so passes 1 and 2 run on a text whose
    // first reading had none. They can rely on its functions, labels and nodes being there.
    return !ps->failed && !ps->errors;
}

// Expects a parser whose shader, arena, lexer input and callback are set. It returns the new
// module, or null when the setup or a pass failed; what was built until then stays in the arena,
// which belongs to the caller.
cmpbep_module *cmpbep_irtext_parse(cmpbep_irtext_parser *ps, cutils_ptrdict *node_map)
{
    cmpbep_shader *shader = ps->shader;
    ps->node_map = node_map;
    // Set for the three passes and cleared again on success and on failure, so it does not carry
    // over into what the caller builds afterwards.
    shader->no_simplify = 1;
    cmpbep_module *module = cmpbep_module_new(shader);
    // This function is not appended to the module's list. Its one block holds the nodes of symbol
    // initializers, which need a block to belong to.
    cmpbep_function *init = module ? cmpbep_function_new(shader, 0, nullptr, "__sym_init_dummy_func", 0, 0, nullptr)
                                   : nullptr;
    shader->init_block = init ? cmpbep_block_new(shader, init) : nullptr;
    int ok = shader->init_block && cmpbep_strdict_init(&ps->functions, ps->arena);
    // The grammar functions look at this number to decide what to do, so the order is fixed: nodes
    // and blocks first, then the branches between the blocks, then PHI inputs, ordering and
    // returns.
    for (ps->pass = 0; ok && ps->pass < 3; ++ps->pass)
        ok = cmpbepp_run_pass(ps);
    shader->no_simplify = 0;
    if (!ok)
        return nullptr;
    module->desc = shader->desc;
    return module;
}
