/* Macros: `#define` and `#undef` with the name rules and the redefinition
 * check, and the expansion of one invocation, in running text and in
 * directive expressions, with the hide sets that stop a macro from
 * expanding inside its own expansion.
 *
 * What a shader can make expansion do is bounded: arguments are expanded
 * by recursion, one level per nested invocation, and chains of macros grow
 * hide sets, both up to CMPBEP_ESSL_MAX_EXPANSION_DEPTH; every token an
 * expansion makes counts toward CMPBEP_ESSL_MAX_EXPANDED_TOKENS, which also
 * stops definitions like `#define A B B` from growing without end. Past
 * either the compile ends with F0003. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

/* Parameters of one definition past which they are found through a
 * dictionary rather than by comparing names one by one. */
#define CMPBEPP_LINEAR_PARAMETERS 8u

static uint32_t cmpbepp_here(const cmpbep_essl_pp *pp)
{
    return cmpbep_essl_lexer_position(pp->lexer);
}

static int cmpbepp_ends_line(uint32_t kind)
{
    return kind == CMPBEP_ESSL_TOK_NEWLINE || kind == CMPBEP_ESSL_TOK_EOF;
}

/* A name with a multi-byte sequence (a byte 11xxxxxx) is no identifier. */
static int cmpbepp_is_identifier(const cmpbep_essl_pp_token *t)
{
    if (!cmpbep_essl_token_is_word(t->kind))
        return 0;
    for (uint32_t i = 0; i < t->value.length; ++i)
        if (((uint8_t)t->value.text[i] & 0xc0) == 0xc0)
            return 0;
    return 1;
}

static int cmpbepp_same_text(const cmpbep_essl_token_value *a, const cmpbep_essl_token_value *b)
{
    return a->length == b->length && memcmp(a->text, b->text, a->length) == 0;
}

/* ---- Definitions ---------------------------------------------------------------- */

int cmpbep_essl_pp_check_macro_name(cmpbep_essl_pp *pp, const char *name, uint32_t length)
{
    if (pp->language->version >= CMPBEP_ESSL_VERSION_300 && length > 1024) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0009, cmpbepp_here(pp),
                          "Macro name '%.*s' is too long (%d characters, allowed %d) \n", (int)length, name,
                          (int)length, 1024);
        return 0;
    }
    if (length >= 3 && memcmp(name, "GL_", 3) == 0) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Macro name '%.*s' reserved\n",
                          (int)length, name);
        return 0;
    }
    return 1;
}

/* Reports a malformed line, with the text of the token where it went
 * wrong, and drops the rest of it. */
#define CMPBEPP_BAD_LINE(pp, format, t, consumed)                                                                  \
    (cmpbep_log_report((pp)->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), format,                                 \
                       cmpbep_essl_pp_token_text((pp), (t))),                                                      \
     cmpbep_essl_pp_abandon_line((pp), (t)->kind, (consumed)))

/* A list being built: head and the link to fill next. */
struct cmpbepp_macro_list {
    cmpbep_essl_macro_token *head;
    cmpbep_essl_macro_token **link;
    uint32_t count;
};

static cmpbep_essl_macro_token *cmpbepp_append(cmpbep_essl_pp *pp, cmpbepp_macro_list *list, uint32_t kind,
                                               const cmpbep_essl_token_value *value)
{
    cmpbep_essl_macro_token *t =
        static_cast<cmpbep_essl_macro_token *>(cmpbep_pool_alloc(pp->arena, sizeof(cmpbep_essl_macro_token)));
    if (!t)
        return nullptr;
    t->kind = kind;
    t->value = *value;
    *list->link = t;
    list->link = &t->next;
    list->count++;
    return t;
}

/* The parameters of one definition, with a dictionary once there are many
 * (the index + 1 of each name). */
struct cmpbepp_parameters {
    cmpbepp_macro_list list;
    cmpbep_strdict *names;
};

static uint32_t cmpbepp_parameter_index(const cmpbepp_parameters *p, const cmpbep_essl_token_value *name)
{
    if (p->names)
        return (uint32_t)(uintptr_t)cmpbep_strdict_lookup(p->names, name->text, (int32_t)name->length);
    uint32_t i = 1;
    for (const cmpbep_essl_macro_token *t = p->list.head; t; t = t->next, ++i)
        if (t->kind != CMPBEP_ESSL_TOK_NONE && cmpbepp_same_text(&t->value, name))
            return i;
    return 0;
}

static int cmpbepp_add_parameter(cmpbep_essl_pp *pp, cmpbepp_parameters *p, const cmpbep_essl_pp_token *t)
{
    if (!cmpbepp_append(pp, &p->list, t->kind, &t->value))
        return 0;
    if (!p->names && p->list.count > CMPBEPP_LINEAR_PARAMETERS) {
        if (!(p->names = cmpbep_strdict_new(pp->pool)))
            return 0;
        uint32_t i = 1;
        for (const cmpbep_essl_macro_token *q = p->list.head; q; q = q->next, ++i)
            if (!cmpbep_strdict_insert(p->names, q->value.text, (int32_t)q->value.length, (void *)(uintptr_t)i))
                return 0;
    } else if (p->names &&
               !cmpbep_strdict_insert(p->names, t->value.text, (int32_t)t->value.length,
                                      (void *)(uintptr_t)p->list.count)) {
        return 0;
    }
    return 1;
}

/* The parameter list after "(": 1 with the list, 1 with *bad set after
 * reporting a malformed list (the line is dropped), 0 on out of memory. */
static int cmpbepp_read_parameters(cmpbep_essl_pp *pp, cmpbepp_parameters *p, int *bad, int *consumed)
{
    static const cmpbep_essl_token_value empty = {CMPBEP_ESSL_EMPTY_PARAMETER, 7};
    cmpbep_essl_pp_token t;
    uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &t);
    *bad = 1;
    if (kind == CMPBEP_ESSL_TOK_RPAREN) {
        *bad = 0;
        return cmpbepp_append(pp, &p->list, CMPBEP_ESSL_TOK_NONE, &empty) ? 1 : cmpbep_essl_pp_oom(pp);
    }
    for (;;) {
        if (cmpbepp_ends_line(kind))
            return CMPBEPP_BAD_LINE(pp, "Unexpected token '%s' at the end of argument list\n", &t, consumed);
        if (!cmpbep_essl_token_is_word(kind))
            return CMPBEPP_BAD_LINE(pp, "Expected identifier, found '%s'\n", &t, consumed);
        if (cmpbepp_parameter_index(p, &t.value))
            return CMPBEPP_BAD_LINE(pp, "Token '%s' repeated in argument list\n", &t, consumed);
        if (!cmpbepp_add_parameter(pp, p, &t))
            return cmpbep_essl_pp_oom(pp);
        kind = cmpbep_essl_pp_fetch_token(pp, &t);
        if (kind == CMPBEP_ESSL_TOK_RPAREN)
            break;
        if (cmpbepp_ends_line(kind))
            return CMPBEPP_BAD_LINE(pp, "Unexpected token '%s' at the end of argument list\n", &t, consumed);
        if (kind != CMPBEP_ESSL_TOK_COMMA)
            return CMPBEPP_BAD_LINE(pp, "Unexpected token '%s' in argument list\n", &t, consumed);
        kind = cmpbep_essl_pp_fetch_token(pp, &t);
        if (kind == CMPBEP_ESSL_TOK_RPAREN)
            return CMPBEPP_BAD_LINE(pp, "Unexpected token '%s' at the end of argument list\n", &t, consumed);
    }
    *bad = 0;
    return 1;
}

static int cmpbepp_lists_equal(const cmpbep_essl_macro_token *a, const cmpbep_essl_macro_token *b)
{
    for (; a && b; a = a->next, b = b->next)
        if (a->kind != b->kind || !cmpbepp_same_text(&a->value, &b->value))
            return 0;
    return !a && !b;
}

int cmpbep_essl_pp_define(cmpbep_essl_pp *pp, int *consumed)
{
    static const cmpbep_essl_token_value blank = {" ", 1};
    cmpbep_essl_pp_token name;
    cmpbep_essl_pp_fetch_token(pp, &name);
    if (!cmpbepp_is_identifier(&name))
        return CMPBEPP_BAD_LINE(pp, "Invalid identifier '%s'\n", &name, consumed);

    /* Only a "(" right after the name makes the macro function-like. */
    cmpbepp_parameters params = {{nullptr, nullptr, 0}, nullptr};
    params.list.link = &params.list.head;
    cmpbep_essl_pp_token t;
    uint32_t kind = cmpbep_essl_pp_fetch_raw(pp, &t);
    const int function_like = kind == CMPBEP_ESSL_TOK_LPAREN;
    if (function_like) {
        int bad;
        if (!cmpbepp_read_parameters(pp, &params, &bad, consumed))
            return 0;
        if (bad)
            return 1;
        kind = cmpbep_essl_pp_fetch_raw(pp, &t);
    }

    /* The replacement: a blank run is one blank token, none at the start,
     * one kept at the end (it tells two definitions apart). */
    cmpbepp_macro_list body = {nullptr, nullptr, 0};
    body.link = &body.head;
    int blank_pending = 0;
    for (; !cmpbepp_ends_line(kind); kind = cmpbep_essl_pp_fetch_raw(pp, &t)) {
        if (kind == CMPBEP_ESSL_TOK_WHITESPACE) {
            blank_pending = body.count > 0;
            continue;
        }
        if (blank_pending && !cmpbepp_append(pp, &body, CMPBEP_ESSL_TOK_WHITESPACE, &blank))
            return cmpbep_essl_pp_oom(pp);
        blank_pending = 0;
        cmpbep_essl_macro_token *r = cmpbepp_append(pp, &body, kind, &t.value);
        if (!r)
            return cmpbep_essl_pp_oom(pp);
        if (function_like && cmpbep_essl_token_is_word(kind))
            r->parameter = cmpbepp_parameter_index(&params, &t.value);
    }
    if (blank_pending && !cmpbepp_append(pp, &body, CMPBEP_ESSL_TOK_WHITESPACE, &blank))
        return cmpbep_essl_pp_oom(pp);
    *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;

    if (!cmpbep_essl_pp_check_macro_name(pp, name.value.text, name.value.length))
        return cmpbep_essl_pp_end(pp);
    const cmpbep_essl_macro *old = cmpbep_essl_pp_find_macro(pp, name.value.text, name.value.length);
    if (old) {
        /* A predefined macro has no lists to compare: every definition of
         * it differs. */
        if (old->kind != CMPBEP_ESSL_MACRO_USER || !cmpbepp_lists_equal(old->parameters, params.list.head) ||
            !cmpbepp_lists_equal(old->replacement, body.head))
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Macro '%.*s' redefined\n",
                              (int)name.value.length, name.value.text);
        return 1;
    }
    cmpbep_essl_macro *m = static_cast<cmpbep_essl_macro *>(cmpbep_pool_alloc(pp->arena, sizeof(*m)));
    if (!m)
        return cmpbep_essl_pp_oom(pp);
    m->name.text = name.value.text;
    m->name.length = (int32_t)name.value.length;
    m->kind = CMPBEP_ESSL_MACRO_USER;
    m->replacement = body.head;
    m->parameters = params.list.head;
    m->parameter_count = params.list.head && params.list.head->kind == CMPBEP_ESSL_TOK_NONE ? 0 : params.list.count;
    return cmpbep_essl_pp_add_macro(pp, m) ? 1 : cmpbep_essl_pp_oom(pp);
}

int cmpbep_essl_pp_undef(cmpbep_essl_pp *pp, int *consumed)
{
    cmpbep_essl_pp_token name;
    cmpbep_essl_pp_fetch_token(pp, &name);
    if (!cmpbepp_is_identifier(&name))
        return CMPBEPP_BAD_LINE(pp, "Invalid identifier '%s'\n", &name, consumed);
    const cmpbep_essl_macro *m = cmpbep_essl_pp_find_macro(pp, name.value.text, name.value.length);
    if (!m || m->kind == CMPBEP_ESSL_MACRO_USER) {
        cmpbep_strdict_remove(&pp->macros, name.value.text, (int32_t)name.value.length);
        cmpbep_essl_pp_check_macro_name(pp, name.value.text, name.value.length); /* reported only */
    } else {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Cannot undefine a predefined macro '%.*s'\n",
                          (int)name.value.length, name.value.text);
    }
    cmpbep_essl_pp_token t;
    const uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &t);
    if (!cmpbepp_ends_line(kind)) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Unexpected text found after #undef directive\n");
        return cmpbep_essl_pp_abandon_line(pp, kind, consumed);
    }
    *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;
    return 1;
}

/* ---- Expansion ---------------------------------------------------------------- */

/* The decimal text of a predefined macro's value at the name token. */
static const char *cmpbepp_predefined_text(cmpbep_essl_pp *pp, const cmpbep_essl_macro *macro,
                                           const cmpbep_essl_pp_token *name)
{
    uint32_t number;
    switch (macro->kind) {
    case CMPBEP_ESSL_MACRO_LINE:
    case CMPBEP_ESSL_MACRO_FILE: {
        uint32_t string, line;
        cmpbep_log_map_position(pp->log, name->position, &string, &line);
        number = macro->kind == CMPBEP_ESSL_MACRO_LINE ? line : string;
        break;
    }
    case CMPBEP_ESSL_MACRO_VERSION:
        return cmpbep_essl_version_name(pp->language->version);
    case CMPBEP_ESSL_MACRO_GL_ES:
    case CMPBEP_ESSL_MACRO_FRAGMENT_PRECISION_HIGH:
        return "1";
    case CMPBEP_ESSL_MACRO_ZUNO:
        return "2";
    case CMPBEP_ESSL_MACRO_HW_REV_MAJOR:
        number = cmpbep_essl_hw_rev_major(pp->language);
        break;
    default:
        number = cmpbep_essl_hw_rev_minor(pp->language);
        break;
    }
    char buffer[16];
    int n = cutils_cstr_snprintf(buffer, sizeof(buffer), "%u", number);
    return cmpbep_str_dup_n(pp->pool, buffer, n);
}

/* A list of made tokens. */
struct cmpbepp_token_list {
    cmpbep_essl_pp_token *head;
    cmpbep_essl_pp_token *tail;
};

/* Appends a copy of a token to a list; 0 on out of memory. */
static int cmpbepp_append_token(cmpbep_essl_pp *pp, cmpbepp_token_list *list, const cmpbep_essl_pp_token *t)
{
    cmpbep_essl_pp_token *copy = cmpbep_essl_pp_new_token(pp);
    if (!copy)
        return 0;
    *copy = *t;
    copy->next = nullptr;
    if (list->tail)
        list->tail->next = copy;
    else
        list->head = copy;
    list->tail = copy;
    return 1;
}

/* Appends a copy of kind and text with the given hide set and stamp; every
 * token an expansion makes passes here and is counted. 1, or 0 (reported)
 * past the bound or out of memory. */
static int cmpbepp_emit(cmpbep_essl_pp *pp, cmpbepp_token_list *list, uint32_t kind,
                        const cmpbep_essl_token_value *value, const cmpbep_essl_hide_set *hide,
                        const cmpbep_essl_pp_token *stamp)
{
    if (++pp->expanded_tokens > CMPBEP_ESSL_MAX_EXPANDED_TOKENS) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_F0003, stamp->position,
                          "Macro expansion too large. Maximum allowed number of tokens is %u\n",
                          CMPBEP_ESSL_MAX_EXPANDED_TOKENS);
        return cmpbep_essl_pp_end(pp);
    }
    cmpbep_essl_pp_token t = *stamp;
    t.kind = kind;
    t.value = *value;
    t.hide_set = hide;
    return cmpbepp_append_token(pp, list, &t);
}

static int cmpbepp_too_deep(cmpbep_essl_pp *pp, uint32_t position)
{
    cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_F0003, position, "Macro expansion too deep. Maximum allowed depth is %u\n",
                      CMPBEP_ESSL_MAX_EXPANSION_DEPTH);
    return cmpbep_essl_pp_end(pp);
}

/* The hide set of the tokens of one expansion of `macro`: the macro and
 * those the invoking token came through. Expansions from source text share
 * the macro's own set. */
static const cmpbep_essl_hide_set *cmpbepp_hide_set(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro,
                                                    const cmpbep_essl_hide_set *inherited)
{
    if (!inherited && macro->own_hide_set)
        return macro->own_hide_set;
    cmpbep_essl_hide_set *set =
        static_cast<cmpbep_essl_hide_set *>(cmpbep_pool_alloc(pp->arena, sizeof(cmpbep_essl_hide_set)));
    if (!set)
        return nullptr;
    set->next = inherited;
    set->macro = macro;
    set->depth = inherited ? inherited->depth + 1 : 1;
    if (!inherited)
        macro->own_hide_set = set;
    return set;
}

/* After an invocation error: the rest of the line goes (when the error
 * token did not end it) and so does preprocessing. */
static int cmpbepp_invocation_failed(cmpbep_essl_pp *pp, uint32_t last_kind)
{
    if (!cmpbepp_ends_line(last_kind))
        cmpbep_essl_pp_skip_line(pp);
    return cmpbep_essl_pp_end(pp);
}

/* Reads the arguments of a function-like invocation after its "(", fully
 * expanded, one list per parameter. */
static int cmpbepp_collect_arguments(cmpbep_essl_pp *pp, const cmpbep_essl_macro *macro, uint32_t mode,
                                     cmpbepp_token_list *args)
{
    const uint32_t count = macro->parameter_count;
    uint32_t index = 0, nesting = 0;
    for (;;) {
        cmpbep_essl_pp_token t;
        const uint32_t kind = cmpbep_essl_pp_fetch_token(pp, &t);
        if (kind == CMPBEP_ESSL_TOK_EOF) {
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                              "Unexpected token '%s' at the end of file found\n", "");
            return cmpbepp_invocation_failed(pp, kind);
        }
        if (kind == CMPBEP_ESSL_TOK_NEWLINE) {
            if (mode == CMPBEP_ESSL_EXPAND_TEXT)
                continue;
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Unterminated argument list\n");
            return cmpbepp_invocation_failed(pp, kind);
        }
        if (nesting == 0 && kind == CMPBEP_ESSL_TOK_RPAREN) {
            if (index + 1 >= count)
                return 1;
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp), "Unexpected end of macro invocation\n");
            return cmpbepp_invocation_failed(pp, kind);
        }
        if (nesting == 0 && kind == CMPBEP_ESSL_TOK_COMMA) {
            index++;
            continue;
        }
        if (index >= count) {
            cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                              "Too many arguments for '%.*s' macro invocation\n", (int)macro->name.length,
                              macro->name.text);
            return cmpbepp_invocation_failed(pp, kind);
        }
        nesting += kind == CMPBEP_ESSL_TOK_LPAREN;
        nesting -= kind == CMPBEP_ESSL_TOK_RPAREN;

        /* Arguments are expanded before they are substituted: an invocation
         * inside one is expanded at once and read again from the queue. */
        int expanded;
        if (!cmpbep_essl_pp_expand_token(pp, &t, mode, mode == CMPBEP_ESSL_EXPAND_DIRECTIVE, &expanded))
            return 0;
        if (!expanded && !cmpbepp_append_token(pp, &args[index], &t))
            return 0;
    }
}

int cmpbep_essl_pp_expand(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro, const cmpbep_essl_pp_token *name,
                          cmpbep_essl_pp_token **head, cmpbep_essl_pp_token **tail, uint32_t mode)
{
    cmpbepp_token_list out = {nullptr, nullptr};
    *head = *tail = nullptr;
    if (macro->kind != CMPBEP_ESSL_MACRO_USER) {
        const char *text = cmpbepp_predefined_text(pp, macro, name);
        if (!text)
            return cmpbep_essl_pp_oom(pp);
        const cmpbep_essl_token_value value = {text, (uint32_t)strlen(text)};
        if (!cmpbepp_emit(pp, &out, CMPBEP_ESSL_TOK_INT_LITERAL, &value, nullptr, name))
            return 0;
        *head = out.head;
        *tail = out.tail;
        return 1;
    }
    if (name->hide_set && name->hide_set->depth >= CMPBEP_ESSL_MAX_EXPANSION_DEPTH)
        return cmpbepp_too_deep(pp, name->position);

    cmpbepp_token_list *args = nullptr;
    if (macro->parameters) {
        if (pp->expansion_depth >= CMPBEP_ESSL_MAX_EXPANSION_DEPTH)
            return cmpbepp_too_deep(pp, name->position);
        if (macro->parameter_count &&
            !(args = static_cast<cmpbepp_token_list *>(
                  cmpbep_pool_alloc(pp->pool, (uint64_t)macro->parameter_count * sizeof(cmpbepp_token_list)))))
            return cmpbep_essl_pp_oom(pp);
        pp->expansion_depth++;
        const int collected = cmpbepp_collect_arguments(pp, macro, mode, args);
        pp->expansion_depth--;
        if (!collected)
            return 0;
    }

    const cmpbep_essl_hide_set *hide = cmpbepp_hide_set(pp, macro, name->hide_set);
    if (!hide)
        return cmpbep_essl_pp_oom(pp);
    cmpbep_essl_pp_token stamp;
    cmpbep_essl_pp_stamp_here(pp, &stamp);
    for (const cmpbep_essl_macro_token *r = macro->replacement; r; r = r->next) {
        if (r->kind == CMPBEP_ESSL_TOK_WHITESPACE)
            continue;
        if (!r->parameter) {
            if (!cmpbepp_emit(pp, &out, r->kind, &r->value, hide, &stamp))
                return 0;
            continue;
        }
        for (const cmpbep_essl_pp_token *a = args[r->parameter - 1].head; a; a = a->next)
            if (!cmpbepp_emit(pp, &out, a->kind, &a->value, hide, &stamp))
                return 0;
    }
    /* The arguments' tokens are copied out: their records serve again. */
    for (uint32_t i = 0; args && i < macro->parameter_count; ++i)
        if (args[i].head) {
            args[i].tail->next = pp->spare_tokens;
            pp->spare_tokens = args[i].head;
        }
    *head = out.head;
    *tail = out.tail;
    return 1;
}

int cmpbep_essl_pp_expand_directive(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro, const cmpbep_essl_pp_token *name,
                                    cmpbep_essl_pp_token **head, cmpbep_essl_pp_token **tail)
{
    return cmpbep_essl_pp_expand(pp, macro, name, head, tail, CMPBEP_ESSL_EXPAND_DIRECTIVE);
}

int cmpbep_essl_pp_expand_token(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *t, uint32_t mode, int evaluate_defined,
                                int *expanded)
{
    *expanded = 0;
    if (evaluate_defined && t->kind == CMPBEP_ESSL_TOK_IDENTIFIER && t->value.length == 7 &&
        memcmp(t->value.text, "defined", 7) == 0)
        return cmpbep_essl_pp_defined(pp, t);
    cmpbep_essl_macro *macro = cmpbep_essl_pp_macro_of(pp, t);
    return !macro || cmpbep_essl_pp_invoke(pp, macro, t, mode, expanded, nullptr);
}

int cmpbep_essl_pp_invoke(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro, const cmpbep_essl_pp_token *name,
                          uint32_t mode, int *invoked, int *crossed_line)
{
    *invoked = 0;
    if (crossed_line)
        *crossed_line = 0;
    if (macro->parameters) {
        /* Invoked only when "(" follows, in running text possibly on a
         * later line. */
        cmpbep_essl_pp_token next;
        uint32_t kind;
        while ((kind = cmpbep_essl_pp_fetch_token(pp, &next)) == CMPBEP_ESSL_TOK_NEWLINE &&
               mode == CMPBEP_ESSL_EXPAND_TEXT)
            if (crossed_line)
                *crossed_line = 1;
        if (kind != CMPBEP_ESSL_TOK_LPAREN)
            return cmpbep_essl_pp_unread(pp, &next);
    }
    cmpbep_essl_pp_token *head, *tail;
    if (!cmpbep_essl_pp_expand(pp, macro, name, &head, &tail, mode))
        return 0;
    if (head) {
        tail->next = pp->queue;
        pp->queue = head;
    }
    *invoked = 1;
    return 1;
}
