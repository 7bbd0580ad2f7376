/* The directive handler: the directive table and its dispatch, and
 * `#version`.
 *
 * Not built yet: the other directives. Their rows in the table route to
 * cmpbepp_directive_not_built, which fails the compile with an internal
 * error and drops the line, so a shader that needs them is refused instead
 * of being compiled without them. Whoever builds one points its row at the
 * real handler. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

typedef int (*cmpbepp_directive_fn)(cmpbep_essl_pp *pp, const cmpbep_essl_token_value *name, int *consumed);

static int cmpbepp_directive_not_built(cmpbep_essl_pp *pp, const cmpbep_essl_token_value *name, int *consumed);
static int cmpbepp_directive_version(cmpbep_essl_pp *pp, const cmpbep_essl_token_value *name, int *consumed);

/* Searched in this order; the index + 1 is the directive's id. */
static const struct {
    const char *name;
    cmpbepp_directive_fn handler;
} cmpbepp_directives[] = {
    {"define", cmpbepp_directive_not_built},    {"undef", cmpbepp_directive_not_built},
    {"if", cmpbepp_directive_not_built},        {"ifdef", cmpbepp_directive_not_built},
    {"ifndef", cmpbepp_directive_not_built},    {"elif", cmpbepp_directive_not_built},
    {"else", cmpbepp_directive_not_built},      {"endif", cmpbepp_directive_not_built},
    {"error", cmpbepp_directive_not_built},     {"pragma", cmpbepp_directive_not_built},
    {"extension", cmpbepp_directive_not_built}, {"version", cmpbepp_directive_version},
    {"line", cmpbepp_directive_not_built},
};
static_assert(sizeof(cmpbepp_directives) / sizeof(cmpbepp_directives[0]) == CMPBEP_ESSL_DIRECTIVE_LINE,
              "one row per directive id");

uint32_t cmpbep_essl_pp_directive_id(const char *name, uint32_t length)
{
    for (uint32_t i = 0; i < sizeof(cmpbepp_directives) / sizeof(cmpbepp_directives[0]); ++i)
        if (strlen(cmpbepp_directives[i].name) == length && memcmp(cmpbepp_directives[i].name, name, length) == 0)
            return i + 1;
    return CMPBEP_ESSL_DIRECTIVE_NONE;
}

static uint32_t cmpbepp_here(const cmpbep_essl_pp *pp)
{
    return cmpbep_essl_lexer_position(pp->lexer);
}

/* Drops the rest of the line after an error. */
static int cmpbepp_abandon_line(cmpbep_essl_pp *pp, int *consumed)
{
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
        return cmpbepp_abandon_line(pp, consumed);
    }
    return cmpbepp_directives[id - 1].handler(pp, name, consumed);
}

static int cmpbepp_directive_not_built(cmpbep_essl_pp *pp, const cmpbep_essl_token_value *name, int *consumed)
{
    cmpbep_log_report(pp->log, CMPBEP_LOG_KIND_INTERNAL, cmpbepp_here(pp),
                      "Preprocessing directive '#%.*s' is not supported by this compiler yet\n", (int)name->length,
                      name->text);
    return cmpbepp_abandon_line(pp, consumed);
}

static int cmpbepp_ends_line(uint32_t kind)
{
    return kind == CMPBEP_ESSL_TOK_NEWLINE || kind == CMPBEP_ESSL_TOK_EOF;
}

static int cmpbepp_directive_version(cmpbep_essl_pp *pp, const cmpbep_essl_token_value *name, int *consumed)
{
    (void)name;
    cmpbep_essl_lang_context *language = pp->language;
    if (language->version != CMPBEP_ESSL_VERSION_UNKNOWN)
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0005, cmpbepp_here(pp),
                          "#version must be the first directive/statement in a program\n");

    cmpbep_essl_pp_token number, t;
    uint32_t comments = 0, kind;
    while ((kind = cmpbep_essl_pp_fetch_token(pp, &number)) == CMPBEP_ESSL_TOK_COMMENT)
        comments++;
    if (cmpbepp_ends_line(kind)) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0001, cmpbepp_here(pp),
                          "Missing version after #version directive\n");
        *consumed = 1;
        return 1;
    }

    language->version = CMPBEP_ESSL_VERSION_UNKNOWN;
    const char *suffix = nullptr;
    const uint32_t mask = cmpbep_essl_version_lookup(number.value.text, number.value.length, &suffix);
    kind = cmpbep_essl_pp_fetch_token(pp, &t);
    if (mask && !suffix) {
        language->version = mask;
    } else if (mask && kind == CMPBEP_ESSL_TOK_IDENTIFIER && t.value.length == strlen(suffix) &&
               memcmp(t.value.text, suffix, t.value.length) == 0) {
        language->version = mask;
        kind = cmpbep_essl_pp_fetch_token(pp, &t);
    }

    if (language->version == CMPBEP_ESSL_VERSION_UNKNOWN)
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0007, cmpbepp_here(pp),
                          "Language version '%.*s' unknown, this compiler only supports up to version '%s %s'\n",
                          (int)number.value.length, number.value.text,
                          cmpbep_essl_version_text(CMPBEP_ESSL_VERSION_HIGHEST),
                          cmpbep_essl_version_suffix(CMPBEP_ESSL_VERSION_HIGHEST));
    if (language->version >= CMPBEP_ESSL_VERSION_300 && (comments || pp->line_state != CMPBEP_ESSL_PP_TEXT_START))
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0005, cmpbepp_here(pp),
                          "#version must be on the first line in a program and only whitespace are allowed in the "
                          "declaration\n");
    if (!cmpbepp_ends_line(kind)) {
        cmpbep_log_report(pp->log, CMPBEP_ESSL_LOG_P0007, cmpbepp_here(pp),
                          "Unexpected text found after #version directive\n");
        return cmpbepp_abandon_line(pp, consumed);
    }
    *consumed = kind == CMPBEP_ESSL_TOK_NEWLINE;
    return 1;
}
