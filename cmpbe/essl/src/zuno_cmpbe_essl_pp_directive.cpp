/* The directive handler: the directive table and its dispatch, and the
 * directives that are not macros or conditionals: #error, #pragma,
 * #extension, #version and #line. What a pragma or an extension behaviour
 * means belongs to the extension module; this file reads the lines. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

// Turns the name after a "#" into a table id, then runs that row's handler, which reads the rest
// of the line from the shared preprocessor state. Handlers return 1 to go on, even after reporting
// a malformed line, and 0 when preprocessing has to stop, as on out of memory. Separately,
// `*consumed` tells the caller whether the newline was read: 1 when it was, 0 when the line ended
// at the end of input. Early exits go through the abandon function, which needs the kind of the
// last token read to know how much of the line is left.
typedef int (*cmpbepp_directive_fn)(cmpbep_essl_pp *pp, uint32_t id, int *consumed);

// Declared ahead because the table below takes the handlers' addresses before their definitions.
// All share one signature, so those that ignore the id still accept it.
static int cmpbepp_directive_define(cmpbep_essl_pp *pp, uint32_t id, int *consumed);
static int cmpbepp_directive_undef(cmpbep_essl_pp *pp, uint32_t id, int *consumed);
static int cmpbepp_directive_error(cmpbep_essl_pp *pp, uint32_t id, int *consumed);
static int cmpbepp_directive_pragma(cmpbep_essl_pp *pp, uint32_t id, int *consumed);
static int cmpbepp_directive_extension(cmpbep_essl_pp *pp, uint32_t id, int *consumed);
static int cmpbepp_directive_version(cmpbep_essl_pp *pp, uint32_t id, int *consumed);
static int cmpbepp_directive_line(cmpbep_essl_pp *pp, uint32_t id, int *consumed);

/* Searched in this order; the index + 1 is the directive's id. */
static const struct {
    const char *name;
    // The id is passed on so that one function can serve several rows: the six conditional
    // directives share a handler and are told apart by it alone.
    cmpbepp_directive_fn handler;
} cmpbepp_directives[] = {
    {"define", cmpbepp_directive_define},
    {"undef", cmpbepp_directive_undef},
    {"if", cmpbep_essl_pp_conditional},
    {"ifdef", cmpbep_essl_pp_conditional},
    {"ifndef", cmpbep_essl_pp_conditional},
    {"elif", cmpbep_essl_pp_conditional},
    {"else", cmpbep_essl_pp_conditional},
    {"endif", cmpbep_essl_pp_conditional},
    {"error", cmpbepp_directive_error},
    {"pragma", cmpbepp_directive_pragma},
    {"extension", cmpbepp_directive_extension},
    {"version", cmpbepp_directive_version},
    {"line", cmpbepp_directive_line},
};
// Ids are positions in the table, so adding, removing or moving a row shifts the ids after it, and
// the id constants have to change with it. This catches a wrong row count, but not two rows that
// were swapped.
static_assert(sizeof(cmpbepp_directives) / sizeof(cmpbepp_directives[0]) == CMPBEP_ESSL_DIRECTIVE_LINE,
              "one row per directive id");

// The name is given by length and need not be terminated. Lengths are compared first, which keeps
// memcmp inside both strings and stops "if" from matching the start of "ifdef". For example,
// "ifdef" is found at index 3 and gives id 4.
uint32_t cmpbep_essl_pp_directive_id(const char *name, uint32_t length)
{
    for (uint32_t i = 0; i < sizeof(cmpbepp_directives) / sizeof(cmpbepp_directives[0]); ++i)
        if (strlen(cmpbepp_directives[i].name) == length && memcmp(cmpbepp_directives[i].name, name, length) == 0)
            return i + 1;
    return CMPBEP_ESSL_DIRECTIVE_NONE;
}

const char *cmpbep_essl_pp_directive_name(uint32_t id)
{
    // The range test keeps `id - 1` inside the table; an id of 0 would otherwise wrap to a huge
    // index. Ids outside it give an empty string rather than null, so the result can be printed
    // directly.
    return id >= 1 && id <= CMPBEP_ESSL_DIRECTIVE_LINE ? cmpbepp_directives[id - 1].name : "";
}

static uint32_t cmpbepp_here(const cmpbep_essl_pp *pp)
{
    return cmpbep_essl_lexer_position(pp->lexer);
}

static int cmpbepp_ends_line(uint32_t kind)
{
    return kind == CMPBEP_ESSL_TOK_NEWLINE || kind == CMPBEP_ESSL_TOK_EOF;
}

// Drops what is left of a line after an error and returns 1, so that a handler can return its
// result directly. `last_kind` must be the kind of the last token read, or a kind that ends no
// line when only the directive name has been read.
int cmpbep_essl_pp_abandon_line(cmpbep_essl_pp *pp, uint32_t last_kind, int *consumed)
{
    // Nothing is left to skip at the end of input, and no newline was read, so the caller is told
    // 0.
    if (last_kind == CMPBEP_ESSL_TOK_EOF) {
        *consumed = 0;
        return 1;
    }
    // When the newline has already been read, skipping again would swallow the following line.
    if (last_kind != CMPBEP_ESSL_TOK_NEWLINE)
        cmpbep_essl_pp_skip_line(pp);
    *consumed = 1;
    return 1;
}

int cmpbep_essl_pp_directive(cmpbep_essl_pp *pp, const cmpbep_essl_token_value *name, int *consumed)
{
    *consumed = 0;
    const uint32_t id = cmpbep_essl_pp_directive_id(name->text, name->length);
    if (id == CMPBEP_ESSL_DIRECTIVE_NONE) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Unknown preprocessing directive '%.*s'\n",
                          (int)name->length, name->text);
        // Only the name has been read here, so the kind passed must not be one that ends a line:
        // the rest still has to be skipped.
        return cmpbep_essl_pp_abandon_line(pp, CMPBEP_ESSL_TOK_NONE, consumed);
    }
    return cmpbepp_directives[id - 1].handler(pp, id, consumed);
}

static int cmpbepp_directive_define(cmpbep_essl_pp *pp, uint32_t id, int *consumed)
{
    (void)id;
    return cmpbep_essl_pp_define(pp, consumed);
}

static int cmpbepp_directive_undef(cmpbep_essl_pp *pp, uint32_t id, int *consumed)
{
    (void)id;
    return cmpbep_essl_pp_undef(pp, consumed);
}

/* ---- #error and #pragma ------------------------------------------------------------------- */

/* The rest of the line as text, unexpanded, each blank run one blank, in a
 * compile-pool buffer that starts at `initial` bytes and doubles. The line
 * end is read. Null on out of memory. */
static const char *cmpbepp_line_text(cmpbep_essl_pp *pp, uint32_t initial, uint32_t *length, int *consumed)
{
    uint32_t capacity = initial, used = 0;
    char *text = static_cast<char *>(cmpbep_pool_alloc(pp->pool, capacity));
    int blank = 0;
    cmpbep_essl_pp_token t;
    uint32_t kind;
    // A failed first allocation ends the loop before any token is read; `kind` is then unset, and
    // the null check after the loop returns before it is used.
    while (text && !cmpbepp_ends_line(kind = cmpbep_essl_pp_fetch_raw(pp, &t))) {
        const char *piece = kind == CMPBEP_ESSL_TOK_WHITESPACE ? " " : t.value.text;
        const uint32_t n = kind == CMPBEP_ESSL_TOK_WHITESPACE ? 1 : t.value.length;
        // `blank` remembers that the last piece copied was a blank, so further whitespace tokens
        // in the same run add nothing.
        if (kind == CMPBEP_ESSL_TOK_WHITESPACE && blank)
            continue;
        blank = kind == CMPBEP_ESSL_TOK_WHITESPACE;
        // The extra 1 keeps room for the terminator at all times. The sum is made in 64 bits so
        // that it cannot wrap. With capacity 16, used 10 and a piece of 8, 19 bytes are needed and
        // the buffer doubles to 32.
        if ((uint64_t)used + n + 1 > capacity) {
            uint64_t grown = capacity;
            while ((uint64_t)used + n + 1 > grown)
                grown *= 2;
            // Lengths are 32-bit, so a size past UINT32_MAX is treated like a failed allocation.
            // The old contents are copied only once the new buffer exists.
            char *bigger = grown <= UINT32_MAX ? static_cast<char *>(cmpbep_pool_alloc(pp->pool, grown)) : nullptr;
            if (bigger)
                memcpy(bigger, text, used);
            text = bigger;
            capacity = (uint32_t)grown;
            if (!text)
                break;
        }
        memcpy(text + used, piece, n);
        used += n;
    }
    if (!text) {
        cmpbep_essl_pp_oom(pp);
        return nullptr;
    }
    *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;
    text[used] = '\0';
    *length = used;
    return text;
}

static int cmpbepp_directive_error(cmpbep_essl_pp *pp, uint32_t id, int *consumed)
{
    (void)id;
    uint32_t length;
    const char *text = cmpbepp_line_text(pp, 256, &length, consumed);
    if (!text)
        return 0;
    // The format has no space after the colon because the text keeps its leading blank: a blank
    // run followed by "bad" prints as "#error: bad".
    cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0002, cmpbepp_here(pp), "#error:%s\n", text);
    return 1;
}

static int cmpbepp_directive_pragma(cmpbep_essl_pp *pp, uint32_t id, int *consumed)
{
    (void)id;
    uint32_t length;
    const char *text = cmpbepp_line_text(pp, 16, &length, consumed);
    if (!text)
        return 0;
    /* Without the blanks at either end: a pragma is read from its first
     * word. */
    if (length && text[0] == ' ') {
        text++;
        length--;
    }
    // The length is tested again because a line holding just one blank is already empty after the
    // first trim. The trailing blank is cut from the length only and stays in the buffer before
    // the terminator, so `length` has to be used as the end of the text.
    if (length && text[length - 1] == ' ')
        length--;
    cmpbep_essl_pragma(pp->language, text, length, cmpbepp_here(pp));
    return 1;
}

/* ---- #extension ---------------------------------------------------------------------------- */

static int cmpbepp_is(const cmpbep_essl_pp_token *t, const char *word)
{
    const size_t n = strlen(word);
    return t->value.length == n && memcmp(t->value.text, word, n) == 0;
}

static int cmpbepp_directive_extension(cmpbep_essl_pp *pp, uint32_t id, int *consumed)
{
    (void)id;
    if (pp->delivered_code) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Extension directive must occur before any non-preprocessor tokens\n");
        return cmpbep_essl_pp_abandon_line(pp, CMPBEP_ESSL_TOK_NONE, consumed);
    }
    cmpbep_essl_pp_token name, t;
    uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &name);
    if (kind != CMPBEP_ESSL_TOK_IDENTIFIER) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Expected extension name after #extension directive, found '%s'\n",
                          cmpbep_essl_pp_token_text(pp, &name));
        return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
    }
    // A byte of the form 11xxxxxx starts a multi-byte UTF-8 sequence, so finding one is enough to
    // reject the name.
    for (uint32_t i = 0; i < name.value.length; ++i)
        if (((uint8_t)name.value.text[i] & 0xc0) == 0xc0) {
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Invalid extension '%s'\n",
                              name.value.text);
            return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
        }
    if ((kind = cmpbep_essl_pp_fetch_token(pp, &t)) != CMPBEP_ESSL_TOK_COLON) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Expected ':' in #extension directive, found '%s'\n", cmpbep_essl_pp_token_text(pp, &t));
        return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
    }

    // A missing behaviour needs no test of its own: a line-end token matches none of the words
    // below, is reported as an unknown behaviour, and its kind keeps the abandon call from
    // skipping the next line.
    kind = cmpbep_essl_pp_fetch_token(pp, &t);
    const int all = cmpbepp_is(&name, "all");
    uint32_t behaviour;
    int required = 0;
    if (cmpbepp_is(&t, "require") || cmpbepp_is(&t, "enable")) {
        // "require" and "enable" both ask for the same behaviour. The flag keeps them apart for
        // the messages and for the case where the extension is not supported.
        required = cmpbepp_is(&t, "require");
        // "all" is refused for these two words only; with "warn" or "disable" it is passed on like
        // any other name.
        if (all) {
            if (required)
                cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0003, cmpbepp_here(pp),
                                  "Required extensions need to be listed explicitly, '%s' is not allowed\n",
                                  name.value.text);
            else
                cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0003, cmpbepp_here(pp),
                                  "Enabled extensions need to be listed explicitly, '%s' is not allowed\n",
                                  name.value.text);
            return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
        }
        behaviour = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
    } else if (cmpbepp_is(&t, "warn")) {
        behaviour = CMPBEP_ESSL_BEHAVIOUR_WARN;
    } else if (cmpbepp_is(&t, "disable")) {
        behaviour = CMPBEP_ESSL_BEHAVIOUR_DISABLE;
    } else {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Unknown extension behavior '%s', expected one of: require, enable, warn, disable\n",
                          cmpbep_essl_pp_token_text(pp, &t));
        return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
    }

    if (!cmpbep_essl_extension_directive(pp, name.value.text, name.value.length, behaviour)) {
        // A zero result can mean an unsupported extension or exhausted memory, and the log's flag
        // tells which. It has to be tested first, or running out of memory would be reported as a
        // missing extension.
        if (pp->log->out_of_memory)
            return 0;
        if (required) {
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0003, cmpbepp_here(pp), "Extension '%s' not supported\n",
                              name.value.text);
            return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
        }
        // Without "require", an unsupported extension is only a warning, and control goes on to
        // check the end of the line as it does after success.
        cmpbep_log_report_warning(pp->log, CMPBEP_ESSL_LOG_P0003, cmpbepp_here(pp), "Extension '%s' not supported\n",
                                  name.value.text);
    }
    if (!cmpbepp_ends_line(kind = cmpbep_essl_pp_fetch_token(pp, &t))) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Unexpected text found after #extension directive\n");
        return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
    }
    *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;
    return 1;
}

/* ---- #version ------------------------------------------------------------------------------ */

static int cmpbepp_directive_version(cmpbep_essl_pp *pp, uint32_t id, int *consumed)
{
    (void)id;
    cmpbep_essl_lang_context *language = pp->language;
    // Tested before the version is reset below, since the old value is the evidence that one was
    // already set. The line is still read and its version still takes effect.
    if (language->version != CMPBEP_ESSL_VERSION_UNKNOWN)
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0005, cmpbepp_here(pp),
                          "#version must be the first directive/statement in a program\n");

    cmpbep_essl_pp_token number, t;
    uint32_t comments = 0, kind;
    // Comments before the number are stepped over but counted, because they are an error only for
    // versions from 300 on, and the version is not known yet.
    while ((kind = cmpbep_essl_pp_fetch_token(pp, &number)) == CMPBEP_ESSL_TOK_COMMENT)
        comments++;
    if (cmpbepp_ends_line(kind)) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Missing version after #version directive\n");
        *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;
        return 1;
    }

    // Cleared so that a number or suffix that is not accepted leaves the unknown value, which the
    // check below reports. A directive without any number has returned earlier and leaves the
    // previous version in place.
    language->version = CMPBEP_ESSL_VERSION_UNKNOWN;
    const char *suffix = nullptr;
    const uint32_t mask = cmpbep_essl_version_from_text(number.value.text, number.value.length, &suffix);
    // Read before the number is judged, so that `kind` is the last token read on both paths: it is
    // either the suffix or what should be the line end.
    kind = cmpbep_essl_pp_fetch_token(pp, &t);
    if (mask && !suffix) {
        // No suffix is needed, so the token just read is left for the line-end check.
        language->version = mask;
    } else if (mask && kind == CMPBEP_ESSL_TOK_IDENTIFIER && t.value.length == strlen(suffix) &&
               memcmp(t.value.text, suffix, t.value.length) == 0) {
        language->version = mask;
        // The suffix matched and is used up, so one more token is read to stand for the line end.
        // With "300 es", where "es" is the suffix asked for, this reads what follows "es". A wrong
        // suffix is not used up, so it is reported both as an unknown version and as unexpected
        // text.
        kind = cmpbep_essl_pp_fetch_token(pp, &t);
    }

    if (language->version == CMPBEP_ESSL_VERSION_UNKNOWN)
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0007, cmpbepp_here(pp),
                          "Language version '%.*s' unknown, this compiler only supports up to version '%s %s'\n",
                          (int)number.value.length, number.value.text,
                          cmpbep_essl_version_name(CMPBEP_ESSL_VERSION_HIGHEST),
                          cmpbep_essl_version_profile(CMPBEP_ESSL_VERSION_HIGHEST));
    // Placement and comments are checked only now that the version is known. The error does not
    // undo the version that was set.
    if (language->version >= CMPBEP_ESSL_VERSION_300 && (comments || pp->line_state != CMPBEP_ESSL_PP_TEXT_START))
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0005, cmpbepp_here(pp),
                          "#version must be on the first line in a program and only whitespace are allowed in the "
                          "declaration\n");
    if (!cmpbepp_ends_line(kind)) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0007, cmpbepp_here(pp),
                          "Unexpected text found after #version directive\n");
        return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
    }
    *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;
    return 1;
}

/* ---- #line -------------------------------------------------------------------------------- */

static int cmpbepp_directive_line(cmpbep_essl_pp *pp, uint32_t id, int *consumed)
{
    (void)id;
    // Taken before the expression is read, since reading moves the lexer and the record has to
    // belong to the directive's own place.
    const uint32_t position = cmpbepp_here(pp);
    int valid;
    uint32_t values[2], count;
    // Zero here stops preprocessing; a malformed expression comes back through `valid` instead, so
    // that the line end is still read before it is reported.
    if (!cmpbep_essl_pp_eval_expression(pp, CMPBEP_ESSL_EXPR_LINE, &valid, values, 2, &count))
        return 0;
    cmpbep_essl_pp_token t;
    const uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &t); /* the line end left */
    *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;
    // One value is the line and an optional second is the source string number. The count is
    // checked before `values` is used, so no unset entry is read.
    if (!valid || count < 1 || count > 2) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0006, cmpbepp_here(pp), "Wrong #line parameters\n");
        return 1;
    }
    /* The record stands for the directive's own line, so the next line is
     * numbered as written. */
    const uint32_t line = values[0] - 1;
    if (!cmpbep_log_add_line_directive(pp->log, position, count == 2 ? &values[1] : nullptr, &line))
        return cmpbep_essl_pp_oom(pp);
    return 1;
}
