/* The preprocessor's record, token reading, the first-line scan that finds
 * `#version`, the main loop that recognises directives and macro names, the
 * predefined macros and the run that builds the parser's token list.
 *
 * Every loop here reads tokens forward; macro expansions go to the front of
 * the pushback queue and are rescanned from there, so nothing recurses on
 * what the source contains. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

int cmpbep_essl_pp_oom(cmpbep_essl_pp *pp)
{
    cmpbep_log_set_out_of_memory(pp->log);
    return 0;
}

int cmpbep_essl_pp_end(cmpbep_essl_pp *pp)
{
    pp->ended = 1;
    pp->queue = nullptr;
    return 0;
}

/* One token from the lexer, stamped with where it starts: the position
 * just past its first byte (the log reports the line of the byte before a
 * position, so a token split by a line continuation reports the line it
 * starts on), and the lexer's line and column. The end of the input has
 * no byte of its own: it reports on the last line. */
static uint32_t cmpbepp_pp_read(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token, int keep_whitespace)
{
    cmpbep_essl_lexer *lexer = pp->lexer;
    for (;;) {
        const uint32_t start = lexer->offset, line = lexer->line, column = lexer->column;
        const uint32_t kind = cmpbep_essl_lexer_next(lexer, &token->value);
        if (kind == CMPBEP_ESSL_TOK_WHITESPACE && !keep_whitespace)
            continue;
        token->next = nullptr;
        token->kind = kind;
        token->hide_set = nullptr;
        token->position = cmpbep_essl_lexer_source_offset(lexer, start) + (kind != CMPBEP_ESSL_TOK_EOF);
        token->line = line;
        token->column = column;
        return kind;
    }
}

static uint32_t cmpbepp_pp_fetch(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token, int keep_whitespace)
{
    cmpbep_essl_pp_token *front = pp->queue;
    if (!front)
        return cmpbepp_pp_read(pp, token, keep_whitespace);
    pp->queue = front->next;
    *token = *front;
    token->next = nullptr;
    front->next = pp->spare_tokens; /* read: the record serves again */
    pp->spare_tokens = front;
    return token->kind;
}

cmpbep_essl_pp_token *cmpbep_essl_pp_new_token(cmpbep_essl_pp *pp)
{
    cmpbep_essl_pp_token *t = pp->spare_tokens;
    if (t) {
        pp->spare_tokens = t->next;
        t->next = nullptr;
        return t;
    }
    t = static_cast<cmpbep_essl_pp_token *>(cmpbep_pool_alloc(pp->pool, sizeof(cmpbep_essl_pp_token)));
    if (!t)
        cmpbep_essl_pp_oom(pp);
    return t;
}

uint32_t cmpbep_essl_pp_fetch_token(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token)
{
    return cmpbepp_pp_fetch(pp, token, 0);
}

uint32_t cmpbep_essl_pp_fetch_raw(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token)
{
    return cmpbepp_pp_fetch(pp, token, 1);
}

uint32_t cmpbep_essl_pp_skip_token(cmpbep_essl_pp *pp)
{
    cmpbep_essl_pp_token token;
    return cmpbep_essl_pp_fetch_token(pp, &token);
}

static int cmpbepp_ends_line(uint32_t kind)
{
    return kind == CMPBEP_ESSL_TOK_NEWLINE || kind == CMPBEP_ESSL_TOK_EOF;
}

void cmpbep_essl_pp_skip_line(cmpbep_essl_pp *pp)
{
    /* A line end put back by a look-ahead ends the line already. */
    for (; pp->queue; pp->queue = pp->queue->next)
        if (cmpbepp_ends_line(pp->queue->kind)) {
            pp->queue = pp->queue->next;
            return;
        }
    while (!cmpbepp_ends_line(cmpbep_essl_pp_skip_token(pp))) {
    }
}

int cmpbep_essl_pp_skip_to_line_end(cmpbep_essl_pp *pp)
{
    cmpbep_essl_pp_token token;
    while (!cmpbepp_ends_line(cmpbep_essl_pp_fetch_token(pp, &token))) {
    }
    return cmpbep_essl_pp_unread(pp, &token);
}

int cmpbep_essl_pp_unread(cmpbep_essl_pp *pp, const cmpbep_essl_pp_token *token)
{
    cmpbep_essl_pp_token *copy = cmpbep_essl_pp_new_token(pp);
    if (!copy)
        return 0;
    *copy = *token;
    copy->next = pp->queue;
    pp->queue = copy;
    return 1;
}

void cmpbep_essl_pp_stamp_here(const cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token)
{
    token->position = cmpbep_essl_lexer_position(pp->lexer);
    token->line = pp->lexer->line;
    token->column = pp->lexer->column;
}

const char *cmpbep_essl_pp_token_text(cmpbep_essl_pp *pp, const cmpbep_essl_pp_token *token)
{
    if (cmpbepp_ends_line(token->kind))
        return "";
    const char *text = cmpbep_str_dup_n(pp->pool, token->value.text, (int32_t)token->value.length);
    return text ? text : "";
}

/* ---- Macro table ---------------------------------------------------------------- */

int cmpbep_essl_pp_add_macro(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro)
{
    const uint8_t c = macro->name.length > 0 ? (uint8_t)macro->name.text[0] : 0;
    pp->macro_initials[c >> 6] |= 1ull << (c & 63);
    return cmpbep_strdict_insert(&pp->macros, macro->name.text, macro->name.length, macro);
}

static cmpbep_essl_macro *cmpbepp_pp_new_macro(cmpbep_essl_pp *pp, const char *name, uint32_t kind)
{
    cmpbep_essl_macro *m = static_cast<cmpbep_essl_macro *>(cmpbep_pool_alloc(pp->arena, sizeof(*m)));
    if (!m)
        return nullptr;
    m->name.text = name;
    m->name.length = (int32_t)strlen(name);
    m->kind = kind;
    return cmpbep_essl_pp_add_macro(pp, m) ? m : nullptr;
}

int cmpbep_essl_pp_define_one(cmpbep_essl_pp *pp, const char *name)
{
    static const char one[] = "1";
    cmpbep_essl_macro_token *body =
        static_cast<cmpbep_essl_macro_token *>(cmpbep_pool_alloc(pp->arena, sizeof(cmpbep_essl_macro_token)));
    if (!body)
        return 0;
    body->kind = CMPBEP_ESSL_TOK_INT_LITERAL;
    body->value.text = one;
    body->value.length = 1;
    cmpbep_essl_macro *m = cmpbepp_pp_new_macro(pp, name, CMPBEP_ESSL_MACRO_USER);
    if (!m)
        return 0;
    m->replacement = body;
    return 1;
}

/* ---- Main loop ---------------------------------------------------------------- */

int cmpbep_essl_pp_next_token(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token)
{
    for (;;) {
        uint32_t kind = cmpbep_essl_pp_fetch_token(pp, token);
        if (pp->line_state != CMPBEP_ESSL_PP_IN_LINE && kind == CMPBEP_ESSL_TOK_HASH) {
            cmpbep_essl_pp_token name;
            const uint32_t k = cmpbep_essl_pp_fetch_token(pp, &name);
            /* A # alone on its line is the null directive, also on the
             * last line of a text without a final line end. */
            int consumed = 0;
            if (!cmpbepp_ends_line(k) && !cmpbep_essl_pp_directive(pp, &name.value, &consumed))
                return 0;
            pp->line_state = CMPBEP_ESSL_PP_LINE_START;
            continue;
        }

        pp->line_state = CMPBEP_ESSL_PP_IN_LINE;
        for (;;) {
            if (kind == CMPBEP_ESSL_TOK_NEWLINE) {
                pp->line_state = CMPBEP_ESSL_PP_LINE_START;
                break;
            }
            if (kind == CMPBEP_ESSL_TOK_EOF) {
                if (pp->conditionals.depth)
                    cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbep_essl_lexer_position(pp->lexer),
                                      "Unterminated #if/#ifdef/#ifndef\n");
                pp->conditionals.depth = pp->skips.depth = 0; /* reported once */
                return 1;
            }
            if (!cmpbep_essl_token_is_word(kind)) {
                pp->delivered_code = 1;
                return 1;
            }
            cmpbep_essl_macro *macro = cmpbep_essl_pp_macro_of(pp, token);
            if (!macro)
                return 1;
            /* A function-like name not followed by "(" stays a name; line
             * ends passed looking for it leave the scan at a line start, so
             * a "#" after them starts a directive. */
            int invoked, crossed_line;
            if (!cmpbep_essl_pp_invoke(pp, macro, token, CMPBEP_ESSL_EXPAND_TEXT, &invoked, &crossed_line))
                return 0;
            if (!invoked) {
                if (crossed_line)
                    pp->line_state = CMPBEP_ESSL_PP_LINE_START;
                return 1;
            }
            pp->line_state = CMPBEP_ESSL_PP_IN_LINE;
            kind = cmpbep_essl_pp_fetch_token(pp, token);
        }
    }
}

/* ---- First line and run ------------------------------------------------------------ */

/* Starts the scan over: the main loop reads what the version search read.
 * What the scanner reported on that stretch is not reported again. */
static void cmpbepp_pp_rewind(cmpbep_essl_pp *pp)
{
    if (pp->language->version == CMPBEP_ESSL_VERSION_UNKNOWN)
        pp->language->version = CMPBEP_ESSL_VERSION_100;
    pp->lexer->quiet_until = pp->lexer->offset;
    pp->lexer->offset = 0;
    pp->lexer->line = 1;
    pp->lexer->column = 1;
}

/* Finds a `#version` before any other token (comments and blank lines may
 * precede it), fixes the language version, and switches the vocabulary and
 * the extension macros to it. 0 on out of memory or when preprocessing must
 * end. */
static int cmpbepp_pp_first_line(cmpbep_essl_pp *pp)
{
    pp->lexer->comment_mode = 0;
    for (;;) {
        cmpbep_essl_pp_token token;
        const uint32_t kind = cmpbepp_pp_read(pp, &token, 0);
        if (kind == CMPBEP_ESSL_TOK_NEWLINE || kind == CMPBEP_ESSL_TOK_COMMENT) {
            pp->line_state = CMPBEP_ESSL_PP_LINE_START;
            continue;
        }
        if (kind == CMPBEP_ESSL_TOK_HASH) {
            cmpbep_essl_pp_token name;
            const uint32_t k = cmpbepp_pp_read(pp, &name, 0);
            if (k == CMPBEP_ESSL_TOK_NEWLINE) {
                pp->line_state = CMPBEP_ESSL_PP_LINE_START;
                continue;
            }
            if (cmpbep_essl_token_is_word(k)) {
                if (cmpbep_essl_pp_directive_id(name.value.text, name.value.length) == CMPBEP_ESSL_DIRECTIVE_VERSION) {
                    int consumed = 0;
                    if (!cmpbep_essl_pp_directive(pp, &name.value, &consumed))
                        return 0;
                    if (consumed)
                        pp->line_state = CMPBEP_ESSL_PP_LINE_START;
                } else {
                    cmpbepp_pp_rewind(pp); /* the main loop runs that directive */
                }
                break;
            }
        }
        pp->line_state = CMPBEP_ESSL_PP_TEXT_START;
        cmpbepp_pp_rewind(pp);
        break;
    }

    pp->lexer->comment_mode = 1;
    if (pp->language->version >= CMPBEP_ESSL_VERSION_300 && !cmpbep_essl_lexer_enable_es3_keywords(pp->lexer))
        return cmpbep_essl_pp_oom(pp);
    if (!cmpbep_essl_define_extension_macros(pp) || !cmpbep_essl_register_extension_keywords(pp))
        return cmpbep_essl_pp_oom(pp);
    return 1;
}

/* A step that failed: an error that ended preprocessing is in the log
 * already; anything else was memory. */
static int cmpbepp_pp_failed(cmpbep_essl_pp *pp)
{
    return pp->ended ? 0 : cmpbep_essl_pp_oom(pp);
}

int cmpbep_essl_pp_run(cmpbep_essl_pp *pp)
{
    if (!cmpbepp_pp_first_line(pp) || !cmpbep_essl_lexer_splice_lines(pp->lexer))
        return cmpbepp_pp_failed(pp);
    for (;;) {
        cmpbep_essl_pp_token t;
        if (!cmpbep_essl_pp_next_token(pp, &t))
            return cmpbepp_pp_failed(pp);
        cmpbep_essl_token *out =
            static_cast<cmpbep_essl_token *>(cmpbep_pool_alloc(pp->pool, sizeof(cmpbep_essl_token)));
        if (!out)
            return cmpbep_essl_pp_oom(pp);
        out->kind = t.kind;
        out->value = t.value;
        out->offset = t.position;
        out->line = t.line;
        out->column = t.column;
        if (pp->output_tail)
            pp->output_tail->next = out;
        else
            pp->output = out;
        pp->output_tail = out;
        if (t.kind == CMPBEP_ESSL_TOK_EOF)
            break;
    }
    cmpbep_essl_reconcile_extensions(pp);
    /* A token text the pool could not hold ended the scan early. */
    if (cmpbep_pool_get_allocator(pp->pool)->out_of_memory || pp->log->out_of_memory)
        return cmpbep_essl_pp_oom(pp);
    return 1;
}

/* ---- Init ------------------------------------------------------------------------- */

/* Runs the driver's preamble for its macro definitions; its tokens are
 * dropped and it does not decide the language version. */
static int cmpbepp_pp_run_preamble(cmpbep_essl_pp *pp, const char *preamble, uint32_t preamble_length)
{
    cmpbep_essl_lexer *lexer = pp->lexer;
    const char *text = lexer->text;
    const uint32_t length = lexer->length, offset = lexer->offset, line = lexer->line, column = lexer->column;
    lexer->text = preamble;
    lexer->length = preamble_length;
    lexer->offset = 0;
    lexer->line = 1;
    lexer->column = 1;
    int ok = 1;
    for (;;) {
        cmpbep_essl_pp_token t;
        if (!cmpbep_essl_pp_next_token(pp, &t)) {
            ok = 0;
            break;
        }
        if (t.kind == CMPBEP_ESSL_TOK_EOF)
            break;
    }
    lexer->text = text;
    lexer->length = length;
    lexer->offset = offset;
    lexer->line = line;
    lexer->column = column;
    pp->queue = nullptr;
    pp->line_state = CMPBEP_ESSL_PP_TEXT_START;
    pp->delivered_code = 0;
    pp->conditionals.depth = pp->skips.depth = 0;
    pp->language->version = CMPBEP_ESSL_VERSION_UNKNOWN;
    return ok;
}

int cmpbep_essl_pp_init(cmpbep_essl_pp *pp, cmpbep_pool *pool, cmpbep_pool *arena, cmpbep_log *log,
                        cmpbep_essl_lexer *lexer, cmpbep_essl_lang_context *language, const char *preamble,
                        uint32_t preamble_length)
{
    static const struct {
        const char *name;
        uint32_t kind;
    } predefined[] = {
        {"__LINE__", CMPBEP_ESSL_MACRO_LINE},
        {"__FILE__", CMPBEP_ESSL_MACRO_FILE},
        {"__VERSION__", CMPBEP_ESSL_MACRO_VERSION},
        {"GL_ES", CMPBEP_ESSL_MACRO_GL_ES},
        {"__QXR_ZUNO__", CMPBEP_ESSL_MACRO_ZUNO},
        {"__QXR_ZUNO_HW_REV_MAJOR__", CMPBEP_ESSL_MACRO_HW_REV_MAJOR},
        {"__QXR_ZUNO_HW_REV_MINOR__", CMPBEP_ESSL_MACRO_HW_REV_MINOR},
        {"GL_FRAGMENT_PRECISION_HIGH", CMPBEP_ESSL_MACRO_FRAGMENT_PRECISION_HIGH},
    };

    memset(pp, 0, sizeof(*pp));
    pp->line_state = CMPBEP_ESSL_PP_TEXT_START;
    pp->pool = pool;
    pp->arena = arena;
    pp->lexer = lexer;
    pp->log = log;
    pp->language = language;
    if (!cmpbep_strdict_init(&pp->macros, arena))
        return cmpbep_essl_pp_oom(pp);
    if (preamble && !cmpbepp_pp_run_preamble(pp, preamble, preamble_length))
        return cmpbepp_pp_failed(pp);
    for (const auto &p : predefined)
        if (!cmpbepp_pp_new_macro(pp, p.name, p.kind))
            return cmpbep_essl_pp_oom(pp);
    return 1;
}
