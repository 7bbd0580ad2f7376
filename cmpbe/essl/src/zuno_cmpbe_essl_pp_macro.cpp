/* Macro expansion: the predefined macros' values and the replacement of
 * an object-like macro, with the hide sets that stop a macro from expanding
 * inside its own expansion.
 *
 * Not built yet: `#define` and `#undef` (the directive table routes them to
 * the not-built handler) and the argument collection of function-like
 * macros, which only `#define` can create. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

static cmpbep_essl_pp_token *cmpbepp_pp_new_token(cmpbep_essl_pp *pp, uint32_t kind, const char *text,
                                                  uint32_t length, const cmpbep_essl_pp_token *at)
{
    cmpbep_essl_pp_token *t =
        static_cast<cmpbep_essl_pp_token *>(cmpbep_pool_alloc(pp->pool, sizeof(cmpbep_essl_pp_token)));
    if (!t)
        return nullptr;
    t->kind = kind;
    t->value.text = text;
    t->value.length = length;
    t->position = at->position;
    t->line = at->line;
    t->column = at->column;
    return t;
}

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
        return cmpbep_essl_version_text(pp->language->version);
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

/* The hide set of the tokens of one expansion of `macro`: its name and the
 * names the invoking token already hid. Nothing changes a hide set once
 * made, so the tokens of one expansion share one, and every expansion from
 * source text (nothing inherited) shares the macro's own: a shader that
 * uses a macro many times does not pay a table per use. */
static cmpbep_strdict *cmpbepp_hide_set(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro,
                                        const cmpbep_strdict *inherited)
{
    if (!inherited && macro->own_hide_set)
        return macro->own_hide_set;
    cmpbep_strdict *set = cmpbep_strdict_new(pp->arena);
    if (!set || !cmpbep_strdict_insert(set, macro->name.text, macro->name.length, (void *)macro))
        return nullptr;
    if (inherited) {
        cmpbep_strdict_iter it;
        cmpbep_strdict_iter_init(&it, inherited);
        void *value;
        for (cmpbep_str key = cmpbep_strdict_iter_next(&it, &value); key.text;
             key = cmpbep_strdict_iter_next(&it, &value))
            if (!cmpbep_strdict_insert(set, key.text, key.length, value))
                return nullptr;
    } else {
        macro->own_hide_set = set;
    }
    return set;
}

int cmpbep_essl_pp_expand(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro, const cmpbep_essl_pp_token *name,
                          cmpbep_essl_pp_token **head, cmpbep_essl_pp_token **tail, uint32_t mode)
{
    (void)mode;
    *head = *tail = nullptr;
    if (macro->kind != CMPBEP_ESSL_MACRO_USER) {
        const char *text = cmpbepp_predefined_text(pp, macro, name);
        cmpbep_essl_pp_token *t =
            text ? cmpbepp_pp_new_token(pp, CMPBEP_ESSL_TOK_INT_LITERAL, text, (uint32_t)strlen(text), name) : nullptr;
        if (!t) {
            cmpbep_log_set_out_of_memory(pp->log);
            return 0;
        }
        *head = *tail = t;
        return 1;
    }
    if (macro->parameters) {
        cmpbep_log_report(pp->log, CMPBEP_LOG_KIND_INTERNAL, name->position,
                          "Function-like macro '%s' cannot be expanded by this compiler yet\n", macro->name.text);
        cmpbep_essl_pp_skip_line(pp);
        return 1;
    }

    cmpbep_strdict *hide = cmpbepp_hide_set(pp, macro, name->hide_set);
    if (!hide) {
        cmpbep_log_set_out_of_memory(pp->log);
        return 0;
    }
    for (const cmpbep_essl_macro_token *r = macro->replacement; r; r = r->next) {
        if (r->kind == CMPBEP_ESSL_TOK_WHITESPACE)
            continue;
        cmpbep_essl_pp_token *t = cmpbepp_pp_new_token(pp, r->kind, r->value.text, r->value.length, name);
        if (!t) {
            cmpbep_log_set_out_of_memory(pp->log);
            return 0;
        }
        t->hide_set = hide;
        if (*tail)
            (*tail)->next = t;
        else
            *head = t;
        *tail = t;
    }
    return 1;
}
