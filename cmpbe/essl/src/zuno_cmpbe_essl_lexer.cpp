/* The scanner: bytes of the concatenated shader sources to raw tokens, with
 * the position every front-end diagnostic is reported at, and the removal
 * of ESSL 3.x line continuations.
 *
 * Shader text is untrusted (web pages pass any bytes): every read is bounded
 * by the text length, reading past it gives a zero byte, which ends the
 * text like an embedded NUL does, and no loop or call depth depends on the
 * input beyond one pass over it.
 *
 * A diagnostic's position is an offset just past the byte it is about: the
 * log reports the line of the byte before a position. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

/* Room kept below the 32-bit offset limit for the line end and NUL that
 * splicing may append. */
#define CMPBEPP_LEXER_MAX_LENGTH (UINT32_MAX - 16u)

enum : uint8_t {
    CMPBEPP_CH_OTHER = 0,
    CMPBEPP_CH_BLANK = 1,  /* space, tab, vertical tab, form feed */
    CMPBEPP_CH_BREAK = 2,  /* \n, \r */
    CMPBEPP_CH_DIGIT = 3,
    CMPBEPP_CH_ALPHA = 4,  /* letters and _ */
    CMPBEPP_CH_LEAD = 5,   /* 11xxxxxx: first byte of a multi-byte sequence */
    CMPBEPP_CH_PUNCT = 6,
};

struct cmpbepp_char_table {
    uint8_t cls[256];
    constexpr cmpbepp_char_table() : cls()
    {
        for (int c = 0; c < 256; ++c) {
            uint8_t k = CMPBEPP_CH_OTHER;
            if (c == ' ' || c == '\t' || c == '\v' || c == '\f')
                k = CMPBEPP_CH_BLANK;
            else if (c == '\n' || c == '\r')
                k = CMPBEPP_CH_BREAK;
            else if (c >= '0' && c <= '9')
                k = CMPBEPP_CH_DIGIT;
            else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
                k = CMPBEPP_CH_ALPHA;
            else if (c >= 0xc0)
                k = CMPBEPP_CH_LEAD;
            else
                for (const char *p = "!#%&()*+,-./:;<=>?[\\]^{|}~"; *p; ++p)
                    if (c == (unsigned char)*p)
                        k = CMPBEPP_CH_PUNCT;
            cls[c] = k;
        }
    }
};
static constexpr cmpbepp_char_table cmpbepp_chars;

static inline uint8_t cmpbepp_class(uint8_t c)
{
    return cmpbepp_chars.cls[c];
}

static inline int cmpbepp_is_word_char(uint8_t c)
{
    uint8_t k = cmpbepp_class(c);
    return k == CMPBEPP_CH_ALPHA || k == CMPBEPP_CH_DIGIT;
}

static inline int cmpbepp_is_hex(uint8_t c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

/* The scanner's view of the text: a byte past the end reads as 0. */
struct cmpbepp_scan {
    const char *text;
    uint32_t length;
    uint8_t at(uint32_t i) const { return i < length ? (uint8_t)text[i] : 0; }
};

/* A scanner error at an offset into the current text; nothing when a
 * rescan meets what an earlier scan already reported. */
static void cmpbepp_lexer_error(cmpbep_essl_lexer *lexer, uint32_t offset, const char *message)
{
    if (offset >= lexer->quiet_until)
        cmpbep_log_report(lexer->log, CMPBEP_ESSL_LOG_L0001, cmpbep_essl_lexer_source_offset(lexer, offset), "%s",
                          message);
}

static int cmpbepp_lexer_oom(cmpbep_essl_lexer *lexer)
{
    cmpbep_log_set_out_of_memory(lexer->log);
    return 0;
}

int cmpbep_essl_lexer_init(cmpbep_essl_lexer *lexer, cmpbep_pool *pool, cmpbep_pool *arena, cmpbep_log *log,
                           cmpbep_essl_lang_context *language, const char *text, const int32_t *lengths,
                           uint32_t count)
{
    memset(lexer, 0, sizeof(*lexer));
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (lengths[i] > 0)
            total += (uint64_t)lengths[i];
    lexer->text = text;
    lexer->length = total > CMPBEPP_LEXER_MAX_LENGTH ? 0 : (uint32_t)total;
    lexer->offset = 0;
    lexer->line = 1;
    lexer->column = 1;
    lexer->language = language;
    lexer->pool = pool;
    lexer->arena = arena;
    lexer->log = log;
    lexer->comment_mode = 1;
    if (total > CMPBEPP_LEXER_MAX_LENGTH || !cmpbep_essl_token_table_init(lexer))
        return cmpbepp_lexer_oom(lexer);
    return 1;
}

uint32_t cmpbep_essl_lexer_offset(const cmpbep_essl_lexer *lexer)
{
    return lexer->offset;
}

uint32_t cmpbep_essl_lexer_line(const cmpbep_essl_lexer *lexer)
{
    return lexer->line;
}

uint32_t cmpbep_essl_lexer_column(const cmpbep_essl_lexer *lexer)
{
    return lexer->column;
}

uint32_t cmpbep_essl_lexer_source_offset(const cmpbep_essl_lexer *lexer, uint32_t offset)
{
    const cmpbep_essl_splice *s = lexer->splices;
    uint32_t lo = 0, hi = lexer->splice_count; /* first entry past `offset` */
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (s[mid].offset <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo ? offset + s[lo - 1].removed : offset;
}

/* A word's or number's text as a NUL-terminated pool copy, without any
 * backslash and the byte after it; null when the pool fails. */
static const char *cmpbepp_copy_text(cmpbep_essl_lexer *lexer, const char *src, uint32_t length, uint32_t *out_length)
{
    char *copy = static_cast<char *>(cmpbep_pool_alloc(lexer->pool, (uint64_t)length + 1));
    if (!copy)
        return nullptr;
    if (!memchr(src, '\\', length)) {
        memcpy(copy, src, length);
        *out_length = length;
        return copy;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (src[i] == '\\') {
            ++i;
            continue;
        }
        copy[n++] = src[i];
    }
    *out_length = n;
    return copy;
}

/* A scanned word or number: its text copied to the pool, an identifier
 * looked up among the keywords. A full pool ends the scan (kind 0). */
static uint32_t cmpbepp_take_text(cmpbep_essl_lexer *lexer, const char *src, uint32_t length, uint32_t kind,
                                  cmpbep_essl_token_value *value)
{
    uint32_t n;
    const char *copy = cmpbepp_copy_text(lexer, src, length, &n);
    if (!copy) {
        cmpbep_log_set_out_of_memory(lexer->log);
        value->length = 0;
        return CMPBEP_ESSL_TOK_EOF;
    }
    value->text = copy;
    value->length = n;
    if (kind == CMPBEP_ESSL_TOK_IDENTIFIER) {
        void *hit = cmpbep_strdict_lookup(&lexer->keywords, copy, (int32_t)n);
        if (hit)
            kind = (uint32_t)(uintptr_t)hit;
    }
    return kind;
}

/* A number from its first byte (a digit, or . before a digit): its kind
 * and the end of the token. */
static uint32_t cmpbepp_scan_number(cmpbep_essl_lexer *lexer, const cmpbepp_scan &s, uint32_t p, uint32_t *end)
{
    uint8_t c = s.at(p);
    int is_float = 0;
    if (c == '.') {
        is_float = 1; /* a number that starts with . */
        ++p;
    } else {
        if (c == '0' && (s.at(p + 1) | 0x20) == 'x') {
            p += 2;
            while (cmpbepp_is_hex(s.at(p)))
                ++p;
        } else {
            while (cmpbepp_class(s.at(p)) == CMPBEPP_CH_DIGIT)
                ++p; /* octal text too: the token keeps what was written */
            c = s.at(p);
            if (c == '.') {
                is_float = 1;
                ++p;
            } else if ((c | 0x20) == 'e') {
                is_float = 1;
            }
        }
    }
    if (is_float) {
        while (cmpbepp_class(s.at(p)) == CMPBEPP_CH_DIGIT)
            ++p;
        if ((s.at(p) | 0x20) == 'e') {
            ++p;
            if (s.at(p) == '+' || s.at(p) == '-')
                ++p;
            while (cmpbepp_class(s.at(p)) == CMPBEPP_CH_DIGIT)
                ++p;
        }
        if (lexer->language->version >= CMPBEP_ESSL_VERSION_300 && (s.at(p) | 0x20) == 'f')
            ++p;
        *end = p;
        return CMPBEP_ESSL_TOK_FLOAT_LITERAL;
    }
    if ((s.at(p) | 0x20) == 'u' && lexer->table[CMPBEP_ESSL_TOK_UINT_LITERAL].state != CMPBEP_ESSL_STATE_IDENTIFIER) {
        ++p;
        if (cmpbepp_is_word_char(s.at(p)))
            cmpbepp_lexer_error(lexer, p, "Invalid suffix on integer constant\n");
        *end = p;
        return CMPBEP_ESSL_TOK_UINT_LITERAL;
    }
    *end = p;
    return CMPBEP_ESSL_TOK_INT_LITERAL;
}

/* The operator starting at `p` (longest match): its kind and length. */
static uint32_t cmpbepp_scan_punct(const cmpbepp_scan &s, uint32_t p, uint32_t *length)
{
    const uint8_t c = s.at(p), c1 = s.at(p + 1);
    *length = 1;
#define CMPBEPP_TWO(second, kind)                                                                                \
    if (c1 == (second)) {                                                                                        \
        *length = 2;                                                                                             \
        return kind;                                                                                             \
    }
    switch (c) {
    case '!': CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_NE) return CMPBEP_ESSL_TOK_BANG;
    case '#': return CMPBEP_ESSL_TOK_HASH;
    case '%': CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_MOD_ASSIGN) return CMPBEP_ESSL_TOK_PERCENT;
    case '&':
        CMPBEPP_TWO('&', CMPBEP_ESSL_TOK_AND_AND)
        CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_AND_ASSIGN)
        return CMPBEP_ESSL_TOK_AMP;
    case '(': return CMPBEP_ESSL_TOK_LPAREN;
    case ')': return CMPBEP_ESSL_TOK_RPAREN;
    case '*': CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_MUL_ASSIGN) return CMPBEP_ESSL_TOK_STAR;
    case '+':
        CMPBEPP_TWO('+', CMPBEP_ESSL_TOK_INC)
        CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_ADD_ASSIGN)
        return CMPBEP_ESSL_TOK_PLUS;
    case ',': return CMPBEP_ESSL_TOK_COMMA;
    case '-':
        CMPBEPP_TWO('-', CMPBEP_ESSL_TOK_DEC)
        CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_SUB_ASSIGN)
        return CMPBEP_ESSL_TOK_MINUS;
    case '.': return CMPBEP_ESSL_TOK_DOT;
    case '/': CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_DIV_ASSIGN) return CMPBEP_ESSL_TOK_SLASH;
    case ':': return CMPBEP_ESSL_TOK_COLON;
    case ';': return CMPBEP_ESSL_TOK_SEMICOLON;
    case '<':
        if (c1 == '<') {
            *length = s.at(p + 2) == '=' ? 3 : 2;
            return *length == 3 ? CMPBEP_ESSL_TOK_SHL_ASSIGN : CMPBEP_ESSL_TOK_SHL;
        }
        CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_LE)
        return CMPBEP_ESSL_TOK_LT;
    case '=': CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_EQ) return CMPBEP_ESSL_TOK_ASSIGN;
    case '>':
        if (c1 == '>') {
            *length = s.at(p + 2) == '=' ? 3 : 2;
            return *length == 3 ? CMPBEP_ESSL_TOK_SHR_ASSIGN : CMPBEP_ESSL_TOK_SHR;
        }
        CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_GE)
        return CMPBEP_ESSL_TOK_GT;
    case '?': return CMPBEP_ESSL_TOK_QUESTION;
    case '[': return CMPBEP_ESSL_TOK_LBRACKET;
    case ']': return CMPBEP_ESSL_TOK_RBRACKET;
    case '\\': return CMPBEP_ESSL_TOK_BACKSLASH;
    case '^':
        CMPBEPP_TWO('^', CMPBEP_ESSL_TOK_XOR_XOR)
        CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_XOR_ASSIGN)
        return CMPBEP_ESSL_TOK_CARET;
    case '{': return CMPBEP_ESSL_TOK_LBRACE;
    case '|':
        CMPBEPP_TWO('|', CMPBEP_ESSL_TOK_OR_OR)
        CMPBEPP_TWO('=', CMPBEP_ESSL_TOK_OR_ASSIGN)
        return CMPBEP_ESSL_TOK_BAR;
    case '}': return CMPBEP_ESSL_TOK_RBRACE;
    default: return CMPBEP_ESSL_TOK_TILDE; /* the last punctuation byte, '~' */
    }
#undef CMPBEPP_TWO
}

static const char cmpbepp_blank[] = " ";

/* One token from `p` on: its kind and value, the offset past it and the
 * number of \n bytes inside it (block comments). */
static uint32_t cmpbepp_scan_token(cmpbep_essl_lexer *lexer, uint32_t p, cmpbep_essl_token_value *value,
                                   uint32_t *end, uint32_t *newlines)
{
    const cmpbepp_scan s = {lexer->text, lexer->length};
    for (;;) {
        const uint8_t c = s.at(p);
        value->text = s.text + (p < s.length ? p : s.length);
        value->length = 1;
        switch (cmpbepp_class(c)) {
        case CMPBEPP_CH_BLANK: {
            uint32_t q = p + 1;
            while (cmpbepp_class(s.at(q)) == CMPBEPP_CH_BLANK)
                ++q;
            value->length = q - p;
            *end = q;
            return CMPBEP_ESSL_TOK_WHITESPACE;
        }
        case CMPBEPP_CH_BREAK: {
            const uint8_t c1 = s.at(p + 1);
            value->length = (c1 == '\n' || c1 == '\r') && c1 != c ? 2 : 1;
            *end = p + value->length;
            return CMPBEP_ESSL_TOK_NEWLINE;
        }
        case CMPBEPP_CH_DIGIT:
        case CMPBEPP_CH_ALPHA:
        case CMPBEPP_CH_LEAD: {
            uint32_t q = p, kind;
            if (cmpbepp_class(c) == CMPBEPP_CH_DIGIT) {
                kind = cmpbepp_scan_number(lexer, s, p, &q);
            } else {
                for (;;) {
                    const uint8_t b = s.at(q);
                    const uint8_t k = cmpbepp_class(b);
                    if (k == CMPBEPP_CH_ALPHA || k == CMPBEPP_CH_DIGIT) {
                        ++q;
                    } else if (k == CMPBEPP_CH_LEAD) {
                        /* The sequence's further bytes are taken unchecked,
                         * but a zero byte still ends the text. */
                        const uint32_t stop = q + (b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4);
                        for (++q; q < stop && s.at(q) != 0; ++q) {
                        }
                    } else {
                        break;
                    }
                }
                kind = CMPBEP_ESSL_TOK_IDENTIFIER;
            }
            *end = q;
            return cmpbepp_take_text(lexer, s.text + p, q - p, kind, value);
        }
        case CMPBEPP_CH_PUNCT: {
            const uint8_t c1 = s.at(p + 1);
            if (c == '.' && cmpbepp_class(c1) == CMPBEPP_CH_DIGIT) {
                const uint32_t kind = cmpbepp_scan_number(lexer, s, p, end);
                return cmpbepp_take_text(lexer, s.text + p, *end - p, kind, value);
            }
            if (c == '/' && c1 == '/') {
                /* A line comment gives no token: the next one is its line end. */
                p += 2;
                while (s.at(p) != 0 && cmpbepp_class(s.at(p)) != CMPBEPP_CH_BREAK)
                    ++p;
                continue;
            }
            if (c == '/' && c1 == '*') {
                uint32_t q = p + 2, lines = 0;
                for (;;) {
                    const uint8_t b = s.at(q);
                    if (b == 0) {
                        cmpbepp_lexer_error(lexer, p + 1, "Unterminated comment\n");
                        value->text = s.text + (q < s.length ? q : s.length);
                        value->length = 0;
                        *end = q;
                        *newlines = lines;
                        return CMPBEP_ESSL_TOK_EOF;
                    }
                    if (b == '*' && s.at(q + 1) == '/')
                        break;
                    lines += b == '\n';
                    ++q;
                }
                *end = q + 2;
                *newlines = lines;
                if (lexer->comment_mode) {
                    value->text = cmpbepp_blank;
                    value->length = 1;
                    return CMPBEP_ESSL_TOK_WHITESPACE;
                }
                value->length = q + 2 - p;
                return CMPBEP_ESSL_TOK_COMMENT;
            }
            uint32_t kind = cmpbepp_scan_punct(s, p, &value->length);
            *end = p + value->length;
            return kind;
        }
        default:
            if (c == 0) {
                value->length = 0;
                *end = p;
                return CMPBEP_ESSL_TOK_EOF;
            }
            if (p >= lexer->quiet_until)
                cmpbep_log_report(lexer->log, CMPBEP_ESSL_LOG_L0001, cmpbep_essl_lexer_source_offset(lexer, p + 1),
                                  "Unknown character '%c'(%d)\n", (char)c, (int)c);
            ++p;
            continue;
        }
    }
}

uint32_t cmpbep_essl_lexer_next(cmpbep_essl_lexer *lexer, cmpbep_essl_token_value *value)
{
    const uint32_t start = lexer->offset;
    uint32_t end = start, newlines = 0;
    const uint32_t kind = cmpbepp_scan_token(lexer, start, value, &end, &newlines);
    if (kind == CMPBEP_ESSL_TOK_NEWLINE) {
        lexer->column = 1;
        lexer->line++;
    } else {
        lexer->line += newlines;
        lexer->column += end - start; /* across a comment's line ends too */
    }
    lexer->offset = end;
    return kind;
}

/* ---- Line continuations ---------------------------------------------------------- */

/* Bytes of the continuation at `i` (backslash and line end), 0 for none. */
static uint32_t cmpbepp_continuation(const cmpbepp_scan &s, uint32_t i)
{
    if (s.text[i] != '\\' || i + 1 >= s.length)
        return 0;
    const char c = s.text[i + 1];
    if (c == '\n')
        return 2;
    if (c == '\r')
        return i + 2 < s.length && s.text[i + 2] == '\n' ? 3 : 2;
    return 0;
}

int cmpbep_essl_lexer_splice_lines(cmpbep_essl_lexer *lexer)
{
    if (lexer->language->version < CMPBEP_ESSL_VERSION_300)
        return 1;
    const cmpbepp_scan s = {lexer->text, lexer->length};
    const uint32_t from = lexer->offset < s.length ? lexer->offset : s.length;

    uint32_t count = 0, removed = 0, last_end = 0;
    for (uint32_t i = from; i < s.length;) {
        uint32_t n = cmpbepp_continuation(s, i);
        if (n) {
            count++;
            removed += n;
            i += n;
            last_end = i;
        } else {
            ++i;
        }
    }
    const int ends_in_break = s.length > 0 && last_end != s.length &&
                              cmpbepp_class((uint8_t)s.text[s.length - 1]) == CMPBEPP_CH_BREAK;
    const uint32_t new_length = s.length - removed + (ends_in_break ? 0 : 1) + 1;

    char *copy = static_cast<char *>(cmpbep_pool_alloc(lexer->pool, new_length));
    cmpbep_essl_splice *splices = nullptr;
    if (count)
        splices = static_cast<cmpbep_essl_splice *>(cmpbep_pool_alloc(lexer->arena, (uint64_t)count * sizeof(*splices)));
    if (!copy || (count && !splices))
        return cmpbepp_lexer_oom(lexer);

    if (from)
        memcpy(copy, s.text, from);
    uint32_t out = from, k = 0;
    removed = 0;
    for (uint32_t i = from; i < s.length;) {
        const char *bs = static_cast<const char *>(memchr(s.text + i, '\\', s.length - i));
        const uint32_t stop = bs ? (uint32_t)(bs - s.text) : s.length;
        memcpy(copy + out, s.text + i, stop - i);
        out += stop - i;
        i = stop;
        if (i >= s.length)
            break;
        uint32_t n = cmpbepp_continuation(s, i);
        if (n) {
            removed += n;
            i += n;
            splices[k].offset = out;
            splices[k].removed = removed;
            ++k;
        } else {
            copy[out++] = '\\';
            ++i;
        }
    }
    if (!ends_in_break)
        copy[out++] = '\n';
    copy[out++] = '\0';
    lexer->text = copy;
    lexer->length = out;
    lexer->splices = splices;
    lexer->splice_count = k;
    return 1;
}
