/* The token table of the IR text format and the pull lexer over its two
 * encodings. Keyword lookup goes through a hash table built at compile time
 * from the keyword and op rows, so a word costs one hash and usually one
 * comparison whatever the vocabulary's size. */
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_priv.h"

/* ---- Token table ------------------------------------------------------------------------------------ */

static const char *const cmpbepp_fixed_names[] = {
#define CMPBEP_IRTEXT_TOKEN(kind, name, text) text,
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_tokens.def"
#undef CMPBEP_IRTEXT_TOKEN
};

/* Rows by position: kind = 26 + index. */
const cmpbep_irtext_keyword_row cmpbep_irtext_keywords[CMPBEP_IRTEXT_KEYWORD_COUNT] = {
#define CMPBEP_IRTEXT_KEYWORD(kind, name, text, semantics) {text, (uint16_t)(sizeof(text) - 1), semantics},
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_keywords.def"
#undef CMPBEP_IRTEXT_KEYWORD
};

// The kinds are listed again as constants because the check below has to read them at compile
// time. Both lists expand the same rows, so position i here describes spelling i.
static constexpr uint32_t cmpbepp_fixed_kinds[] = {
#define CMPBEP_IRTEXT_TOKEN(kind, name, text) kind,
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_tokens.def"
#undef CMPBEP_IRTEXT_TOKEN
};
static constexpr uint32_t cmpbepp_keyword_kinds[] = {
#define CMPBEP_IRTEXT_KEYWORD(kind, name, text, semantics) kind,
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_keywords.def"
#undef CMPBEP_IRTEXT_KEYWORD
};
// Lookups turn a kind into an array index by subtraction, without a search, so a row's position
// must equal its kind, keywords being counted from CMPBEP_TK_VOID. A row inserted out of order
// makes this false and stops the build.
static constexpr bool cmpbepp_rows_in_order()
{
    for (uint32_t i = 0; i < sizeof(cmpbepp_fixed_kinds) / sizeof(cmpbepp_fixed_kinds[0]); ++i)
        if (cmpbepp_fixed_kinds[i] != i)
            return false;
    for (uint32_t i = 0; i < sizeof(cmpbepp_keyword_kinds) / sizeof(cmpbepp_keyword_kinds[0]); ++i)
        if (cmpbepp_keyword_kinds[i] != CMPBEP_TK_VOID + i)
            return false;
    // The ranges must meet: the fixed rows end where the keywords begin at 26, the 225 keywords
    // end at the marker 251, and 343 ops from 252 on end at 594.
    return sizeof(cmpbepp_fixed_kinds) / sizeof(cmpbepp_fixed_kinds[0]) == CMPBEP_TK_VOID &&
           sizeof(cmpbepp_keyword_kinds) / sizeof(cmpbepp_keyword_kinds[0]) == CMPBEP_IRTEXT_KEYWORD_COUNT &&
           CMPBEP_TK_VOID + CMPBEP_IRTEXT_KEYWORD_COUNT == CMPBEP_TK_OP_MARKER &&
           CMPBEP_TK_OP_FIRST + CMPBE_OP_COUNT - 1 == CMPBEP_TK_OP_LAST;
}
static_assert(cmpbepp_rows_in_order(), "token rows 0..250 in kind order, ops from 252");

/* The late keywords by kind from CMPBEP_TK_LATE_FIRST. */
static const char *const cmpbepp_late_words[CMPBEP_TK_LATE_END - CMPBEP_TK_LATE_FIRST] = {"memflags"};

// Tests the ranges in ascending order, so each subtraction starts from a kind known to be at or
// above its range's first value. Kinds between the last op and the first late keyword, or past the
// late ones, fall through to "unknown".
const char *cmpbep_irtext_token_name(uint32_t kind)
{
    if (kind < CMPBEP_TK_VOID)
        return cmpbepp_fixed_names[kind];
    if (kind < CMPBEP_TK_OP_MARKER)
        return cmpbep_irtext_keywords[kind - CMPBEP_TK_VOID].text;
    if (kind == CMPBEP_TK_OP_MARKER)
        return "__marker_begin_of_cmpbe_op_tokens";
    if (kind <= CMPBEP_TK_OP_LAST)
        return cmpbep_op_token(kind - CMPBEP_TK_OP_FIRST);
    if (kind >= CMPBEP_TK_LATE_FIRST && kind < CMPBEP_TK_LATE_END)
        return cmpbepp_late_words[kind - CMPBEP_TK_LATE_FIRST];
    return "unknown";
}

/* ---- Keyword lookup --------------------------------------------------------------------------------- */

/* The spellings of every keyword and op token (ops in their catalogue's
 * upper case; a word matches the lower-case form). */
struct cmpbepp_word {
    const char *text;
    uint32_t length;
};
// The order of the three groups is what turns a word's index back into a kind: 0 to 224 are
// keywords, 225 to 567 ops, and 568 is the late keyword. New late words go at the end, in the
// order of their kinds.
static constexpr cmpbepp_word cmpbepp_words[] = {
#define CMPBEP_IRTEXT_KEYWORD(kind, name, text, semantics) {text, sizeof(text) - 1},
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_keywords.def"
#undef CMPBEP_IRTEXT_KEYWORD
#define CMPBEP_OP_ROW(number, token, ...) {#token, sizeof(#token) - 1},
#include "cmpbe/ir/zuno_cmpbe_ir_ops.def"
#undef CMPBEP_OP_ROW
    {"memflags", 8},
};
#define CMPBEPP_WORD_COUNT (sizeof(cmpbepp_words) / sizeof(cmpbepp_words[0]))
#define CMPBEPP_LATE_WORD_FIRST (CMPBEP_IRTEXT_KEYWORD_COUNT + CMPBE_OP_COUNT)
static_assert(CMPBEPP_WORD_COUNT == 569, "225 keywords, 343 op tokens and the late keywords");
static_assert(CMPBEPP_WORD_COUNT - CMPBEPP_LATE_WORD_FIRST == CMPBEP_TK_LATE_END - CMPBEP_TK_LATE_FIRST,
              "one word per late keyword");
static_assert(CMPBEP_TK_OP_LAST < CMPBEP_TK_LATE_FIRST, "op tokens end before the late keywords");

static constexpr char cmpbepp_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// 32-bit FNV-1a, with the product wrapping at 32 bits. `lower` is set for the table's words and
// clear for input, so a lower-case input word lands on the same slot as its upper-case op row.
static constexpr uint32_t cmpbepp_word_hash(const char *text, uint32_t length, bool lower)
{
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < length; ++i)
        h = (h ^ (uint8_t)(lower ? cmpbepp_lower(text[i]) : text[i])) * 16777619u;
    return h;
}

// A power of two, so a mask can wrap the slot number. With 569 words about 28 percent of the slots
// are taken; the empty ones end both probe loops, so the table must stay larger than the word
// count.
#define CMPBEPP_HASH_SLOTS 2048u

/* Slot -> word index + 1 (0 empty), linear probing. */
struct cmpbepp_hash_table {
    uint16_t slots[CMPBEPP_HASH_SLOTS];
};
static constexpr cmpbepp_hash_table cmpbepp_build_table()
{
    cmpbepp_hash_table t{};
    for (uint32_t w = 0; w < CMPBEPP_WORD_COUNT; ++w) {
        uint32_t s = cmpbepp_word_hash(cmpbepp_words[w].text, cmpbepp_words[w].length, true) & (CMPBEPP_HASH_SLOTS - 1);
        // A taken slot pushes the word to the next one, wrapping from 2047 to 0. Words go in by
        // index, so of two rows with the same spelling the lower index would be found first.
        while (t.slots[s])
            s = (s + 1) & (CMPBEPP_HASH_SLOTS - 1);
        t.slots[s] = (uint16_t)(w + 1);
    }
    return t;
}
static constexpr cmpbepp_hash_table cmpbepp_table = cmpbepp_build_table();

// Follows the probe order the table was built with until it meets the word or an empty slot. The
// input is hashed and compared as it stands, so a word with a capital letter matches no row and
// comes back as a plain identifier.
uint32_t cmpbep_irtext_keyword_kind(const char *text, uint32_t length)
{
    uint32_t s = cmpbepp_word_hash(text, length, false) & (CMPBEPP_HASH_SLOTS - 1);
    for (; cmpbepp_table.slots[s]; s = (s + 1) & (CMPBEPP_HASH_SLOTS - 1)) {
        const uint32_t w = cmpbepp_table.slots[s] - 1u;
        const cmpbepp_word &word = cmpbepp_words[w];
        if (word.length != length)
            continue;
        uint32_t i = 0;
        while (i < length && cmpbepp_lower(word.text[i]) == text[i])
            ++i;
        if (i == length) {
            if (w < CMPBEP_IRTEXT_KEYWORD_COUNT)
                return CMPBEP_TK_VOID + w;
            if (w < CMPBEPP_LATE_WORD_FIRST)
                return CMPBEP_TK_OP_FIRST + (w - CMPBEP_IRTEXT_KEYWORD_COUNT);
            return CMPBEP_TK_LATE_FIRST + (w - CMPBEPP_LATE_WORD_FIRST);
        }
    }
    return CMPBEP_TK_ID;
}

/* ---- Numbers ---------------------------------------------------------------------------------------- */

uint64_t cmpbep_irtext_parse_integer(const char *text, uint32_t length)
{
    if (length > 31)
        length = 31;
    uint32_t i = 0;
    int negative = 0;
    if (i < length && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    uint32_t base = 10;
    // The prefix counts only with a hex digit behind it. A bare "0x" falls to the octal case,
    // where the x ends the digits and the value is 0.
    if (i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < length &&
        cmpbep_irtext_hex_value(text[i + 2]) >= 0) {
        base = 16;
        i += 2;
    } else if (i < length && text[i] == '0') {
        // A leading zero means octal: "010" gives 8, and "09" gives 0 because 9 ends the digits.
        base = 8;
    }
    uint64_t value = 0;
    int overflow = 0;
    for (; i < length; ++i) {
        const int d = cmpbep_irtext_hex_value(text[i]);
        if (d < 0 || (uint32_t)d >= base)
            break;
        // Tested before multiplying, since the product itself would wrap. The flag stays set for
        // the rest of the digits, so 18446744073709551616 gives UINT64_MAX.
        if (value > (UINT64_MAX - (uint64_t)d) / base)
            overflow = 1;
        value = value * base + (uint64_t)d;
    }
    if (overflow)
        value = UINT64_MAX;
    return negative ? (uint64_t)0 - value : value;
}

/* ---- Lexer ---------------------------------------------------------------------------------------- */

static inline int cmpbepp_is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static inline int cmpbepp_is_digit(int c) { return c >= '0' && c <= '9'; }
static inline int cmpbepp_is_word(int c) { return cmpbepp_is_alpha(c) || cmpbepp_is_digit(c); }
static inline int cmpbepp_is_at(int c) { return cmpbepp_is_word(c) || c == '.' || c == '$'; }

/* The byte at `i` of the text form, 0 past its end (the form also ends at
 * its first NUL). */
static inline int cmpbepp_at(const cmpbep_irtext_lexer *lx, uint32_t i)
{
    // The bounds check lets the shape tests look ahead without the input needing a terminator. The
    // 0 returned past the end belongs to none of the character classes above, so scans built on
    // them stop there.
    return i < lx->length ? lx->input[i] : 0;
}

/* Reads one unsigned LEB128 number of at most 64 bits; 0 when it runs past
 * the buffer or the bound. */
static int cmpbepp_read_leb(cmpbep_irtext_lexer *lx, uint64_t *out)
{
    // The low seven bits come first: the bytes 0xac 0x02 give 0x2c + (2 << 7) = 300. The position
    // has moved even when 0 is returned, so callers jump to the end of the input afterwards.
    uint64_t value = 0;
    for (uint32_t shift = 0; shift < 64; shift += 7) {
        if (lx->position >= lx->length)
            return 0;
        const uint8_t byte = lx->input[lx->position++];
        const uint64_t group = byte & 0x7fu;
        // The tenth byte is shifted by 63 and has room for one bit; a larger group would lose
        // bits.
        if (shift == 63 && group > 1)
            return 0;
        value |= group << shift;
        if (!(byte & 0x80u)) {
            *out = value;
            return 1;
        }
    }
    return 0;
}

// A token is its kind as a LEB128 number, then a payload that depends on the kind. After malformed
// input the position goes to the end, so the next read gives eof and does not decode from the
// middle of a token. The line counter is not touched here.
static uint32_t cmpbepp_binary_token(cmpbep_irtext_lexer *lx)
{
    if (lx->position >= lx->length)
        return CMPBEP_TK_EOF;
    uint64_t kind;
    if (!cmpbepp_read_leb(lx, &kind) ||
        (kind > CMPBEP_TK_OP_LAST && !(kind >= CMPBEP_TK_LATE_FIRST && kind < CMPBEP_TK_LATE_END))) {
        lx->position = lx->length;
        return CMPBEP_TK_UNKNOWN;
    }
    switch (kind) {
    case CMPBEP_TK_EOF:
        lx->position = lx->length; /* the stream ends here */
        return CMPBEP_TK_EOF;
    case CMPBEP_TK_LIT_FLOAT:
        lx->float_value = 0.0; /* the binary form carries no float payload */
        return CMPBEP_TK_LIT_FLOAT;
    case CMPBEP_TK_LIT_INT:
    case CMPBEP_TK_VARREF:
        if (!cmpbepp_read_leb(lx, &lx->int_value)) {
            lx->position = lx->length;
            return CMPBEP_TK_UNKNOWN;
        }
        return (uint32_t)kind;
    case CMPBEP_TK_LIT_SWZ:
    case CMPBEP_TK_LIT_CMB:
    case CMPBEP_TK_ID:
    case CMPBEP_TK_ATSTRING:
    case CMPBEP_TK_META:
    case CMPBEP_TK_LABELDEF:
    case CMPBEP_TK_LABELREF: {
        const uint8_t *start = lx->input + lx->position;
        // The search is limited to the rest of the buffer, so a string without its terminator is
        // refused. The text is not copied: it points into the input and is valid as long as that
        // buffer is.
        const uint8_t *nul = static_cast<const uint8_t *>(memchr(start, 0, lx->length - lx->position));
        if (!nul) {
            lx->position = lx->length;
            return CMPBEP_TK_UNKNOWN;
        }
        lx->text = reinterpret_cast<const char *>(start);
        lx->text_length = (uint32_t)(nul - start);
        lx->position += lx->text_length + 1;
        return (uint32_t)kind;
    }
    default:
        return (uint32_t)kind;
    }
}

/* Shape lengths of the text form at `p`, 0 when the shape does not match. */
static uint32_t cmpbepp_float_length(const cmpbep_irtext_lexer *lx, uint32_t p)
{
    // Needs a '.', which keeps "12" out of this shape and leaves it to the integer one. Digits may
    // be missing on either side, so "1." and ".5" both match.
    uint32_t i = p;
    if (cmpbepp_at(lx, i) == '-')
        ++i;
    while (cmpbepp_is_digit(cmpbepp_at(lx, i)))
        ++i;
    if (cmpbepp_at(lx, i) != '.')
        return 0;
    ++i;
    while (cmpbepp_is_digit(cmpbepp_at(lx, i)))
        ++i;
    const int e = cmpbepp_at(lx, i);
    if (e == 'e' || e == 'E') {
        uint32_t j = i + 1;
        if (cmpbepp_at(lx, j) == '+' || cmpbepp_at(lx, j) == '-')
            ++j;
        // An exponent needs a digit: for "1.5e+" the length is 3, and the "e" starts the next
        // token.
        if (cmpbepp_is_digit(cmpbepp_at(lx, j))) {
            while (cmpbepp_is_digit(cmpbepp_at(lx, j)))
                ++j;
            i = j;
        }
    }
    return i - p;
}

static uint32_t cmpbepp_ident_length(const cmpbep_irtext_lexer *lx, uint32_t p)
{
    if (!cmpbepp_is_alpha(cmpbepp_at(lx, p)))
        return 0;
    uint32_t i = p + 1;
    while (cmpbepp_is_word(cmpbepp_at(lx, i)))
        ++i;
    return i - p;
}

static void cmpbepp_set_text(cmpbep_irtext_lexer *lx, uint32_t start, uint32_t length)
{
    // Points into the input, without a terminator. The next token that has a text replaces it, so
    // a caller that keeps it must copy it.
    lx->text = reinterpret_cast<const char *>(lx->input) + start;
    lx->text_length = length;
}

/* Recognises the token at `p`: every shape proposes a length, a longer one
 * wins and on a tie the shape tried first. */
static uint32_t cmpbepp_text_token(cmpbep_irtext_lexer *lx, uint32_t p)
{
    const int c = cmpbepp_at(lx, p);
    uint32_t best = 0, kind = CMPBEP_TK_UNKNOWN;
    enum { S_NONE, S_FLOAT, S_PREFIXED, S_INT, S_VARREF, S_LABELREF, S_LABELDEF, S_WORD, S_AT, S_META } shape = S_NONE;

    // The order of these characters must match the kinds from CMPBEP_TK_EQUAL on: '=' is offset 0,
    // ',' is 1 and 'x' is 12. `c` is tested first because strchr would find the terminator for 0.
    static const char punct[] = "=,:+<>(){}[]x";
    if (const char *q = c ? strchr(punct, c) : nullptr) {
        best = 1;
        kind = CMPBEP_TK_EQUAL + (uint32_t)(q - punct);
    }
    if (c == '.' && cmpbepp_at(lx, p + 1) == '.' && cmpbepp_at(lx, p + 2) == '.') {
        best = 3;
        kind = CMPBEP_TK_DOTS;
    }
    if (c == '-' || c == '.' || cmpbepp_is_digit(c)) {
        uint32_t n = cmpbepp_float_length(lx, p);
        if (n > best) {
            best = n;
            shape = S_FLOAT;
        }
        // "0s01~" and "0c10" take hex digits and '~' as lane characters, "0x1f" takes hex digits.
        // With nothing after the prefix the shape fails and the "0" is read as an integer.
        if (c == '0') {
            const int k = cmpbepp_at(lx, p + 1);
            uint32_t i = p + 2;
            if (k == 's' || k == 'c') {
                for (int d; (d = cmpbepp_at(lx, i)) != 0 && (cmpbep_irtext_hex_value(d) >= 0 || d == '~');)
                    ++i;
            } else if (k == 'x') {
                while (cmpbep_irtext_hex_value(cmpbepp_at(lx, i)) >= 0)
                    ++i;
            }
            if (i > p + 2 && i - p > best) {
                best = i - p;
                shape = S_PREFIXED;
                kind = k == 's' ? CMPBEP_TK_LIT_SWZ : k == 'c' ? CMPBEP_TK_LIT_CMB : CMPBEP_TK_LIT_INT;
            }
        }
        uint32_t i = p + (c == '-');
        while (cmpbepp_is_digit(cmpbepp_at(lx, i)))
            ++i;
        if (i > p + (c == '-') && i - p > best) {
            best = i - p;
            shape = S_INT;
        }
    }
    if (c == '%') {
        uint32_t i = p + 1;
        while (cmpbepp_is_digit(cmpbepp_at(lx, i)))
            ++i;
        if (i > p + 1 && i - p > best) {
            best = i - p;
            shape = S_VARREF;
        }
        const uint32_t n = cmpbepp_ident_length(lx, p + 1);
        if (n && n + 1 > best) {
            best = n + 1;
            shape = S_LABELREF;
        }
    }
    if (const uint32_t n = cmpbepp_ident_length(lx, p)) {
        // The colon must touch the word: "loop:" is a label definition of length 5, "loop :" a
        // word and then a colon. Being one longer than the word, a label also beats a keyword.
        if (cmpbepp_at(lx, p + n) == ':' && n + 1 > best) {
            best = n + 1;
            shape = S_LABELDEF;
        }
        // Strictly longer, so a lone "x" keeps the punctuation kind used in vector types, while
        // "xor" becomes a word.
        if (n > best) {
            best = n;
            shape = S_WORD;
        }
    }
    if (c == '@' && best == 0) {
        uint32_t i = p + 1;
        if (cmpbepp_is_alpha(cmpbepp_at(lx, i)) || cmpbepp_at(lx, i) == '.' || cmpbepp_at(lx, i) == '$')
            while (cmpbepp_is_at(cmpbepp_at(lx, i)))
                ++i;
        best = i - p;
        shape = S_AT;
    }
    if (c == '!' && best == 0) {
        if (const uint32_t n = cmpbepp_ident_length(lx, p + 1)) {
            best = n + 1;
            shape = S_META;
        }
    }
    if (best == 0)
        return CMPBEP_TK_UNKNOWN;

    // strtod needs a terminated string, so up to 31 characters are copied out; the token keeps its
    // full length either way.
    char buffer[32];
    const uint32_t copy = best < 31 ? best : 31;
    switch (shape) {
    case S_NONE:
        break;
    case S_FLOAT:
        memcpy(buffer, lx->input + p, copy);
        buffer[copy] = 0;
        lx->float_value = strtod(buffer, nullptr);
        kind = CMPBEP_TK_LIT_FLOAT;
        break;
    case S_PREFIXED:
        if (kind == CMPBEP_TK_LIT_INT)
            lx->int_value = cmpbep_irtext_parse_integer(reinterpret_cast<const char *>(lx->input) + p, best);
        else
            cmpbepp_set_text(lx, p + 2, best - 2);
        break;
    case S_INT:
        lx->int_value = cmpbep_irtext_parse_integer(reinterpret_cast<const char *>(lx->input) + p, best);
        kind = CMPBEP_TK_LIT_INT;
        break;
    case S_VARREF:
        lx->int_value = cmpbep_irtext_parse_integer(reinterpret_cast<const char *>(lx->input) + p + 1, best - 1);
        kind = CMPBEP_TK_VARREF;
        break;
    case S_LABELREF:
        cmpbepp_set_text(lx, p + 1, best - 1);
        kind = CMPBEP_TK_LABELREF;
        break;
    case S_LABELDEF:
        cmpbepp_set_text(lx, p, best - 1);
        kind = CMPBEP_TK_LABELDEF;
        break;
    case S_WORD:
        // The text is set for keywords too. A word outside the table is known by its text alone,
        // and the parser compares some of those by spelling.
        cmpbepp_set_text(lx, p, best);
        kind = cmpbep_irtext_keyword_kind(lx->text, best);
        break;
    case S_AT:
        cmpbepp_set_text(lx, p + 1, best - 1);
        kind = CMPBEP_TK_ATSTRING;
        break;
    case S_META:
        cmpbepp_set_text(lx, p + 1, best - 1);
        kind = CMPBEP_TK_META;
        break;
    }
    lx->position = p + best;
    return kind;
}

// Skips blanks and comments, then hands over to the shape tests. A comment stops before its
// newline so that the line is still counted. At the end of the text the position stays put, and
// repeated calls keep returning eof.
uint32_t cmpbep_irtext_next_token(cmpbep_irtext_lexer *lx)
{
    if (lx->binary)
        return cmpbepp_binary_token(lx);
    for (;;) {
        const int c = cmpbepp_at(lx, lx->position);
        if (c == 0)
            return CMPBEP_TK_EOF;
        if (c == ' ' || c == '\t' || c == '\r') {
            lx->position++;
        } else if (c == '\n') {
            lx->line++;
            lx->position++;
        } else if (c == ';') {
            while (cmpbepp_at(lx, lx->position) != 0 && cmpbepp_at(lx, lx->position) != '\n')
                lx->position++;
        } else {
            return cmpbepp_text_token(lx, lx->position);
        }
    }
}
