/* The extension module's side of preprocessing, and the queries every
 * phase asks about extensions.
 *
 * Not built yet: the extension table with its versions and keywords. Until
 * it exists no extension is available at any version: the first-line scan
 * defines no extension macro and registers no extension keyword, no
 * directive can set a behaviour, and an extension is usable only when its
 * behaviour was set by other means (tests set it). ESSL 1.00 and 3.00
 * shaders that use no extension compile as they will with the table. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

static const char *const cmpbepp_extension_names[CMPBEP_ESSL_EXTENSION_COUNT] = {
#define CMPBEP_ESSL_EXTENSION(id, ident, name) name,
#include "cmpbe/essl/src/zuno_cmpbe_essl_extensions.def"
#undef CMPBEP_ESSL_EXTENSION
};
#define CMPBEP_ESSL_EXTENSION(id, ident, name) static_assert(CMPBEP_ESSL_EXT_##ident == id, "extension row order");
#include "cmpbe/essl/src/zuno_cmpbe_essl_extensions.def"
#undef CMPBEP_ESSL_EXTENSION

int cmpbep_essl_pp_define_extension_macros(cmpbep_essl_pp *pp)
{
    (void)pp;
    return 1;
}

int cmpbep_essl_lexer_add_extension_keywords(cmpbep_essl_pp *pp)
{
    (void)pp;
    return 1;
}

int cmpbep_essl_extension_finish(cmpbep_essl_pp *pp)
{
    (void)pp;
    return 1;
}

uint32_t cmpbep_essl_extension_behaviour(const uint32_t *behaviours, uint32_t id)
{
    return id < CMPBEP_ESSL_EXTENSION_COUNT ? behaviours[id] : 0;
}

int cmpbep_essl_extension_usable(const cmpbep_essl_lang_context *lang, uint32_t id)
{
    return cmpbep_essl_extension_behaviour(lang->behaviours, id) != CMPBEP_ESSL_BEHAVIOUR_DISABLE;
}

uint32_t cmpbep_essl_extension_allowed_in(uint32_t id, uint32_t version_mask)
{
    (void)id;
    (void)version_mask;
    return 0;
}

const char *cmpbep_essl_extension_display_name(uint32_t id, int use_pair_text)
{
    (void)use_pair_text;
    return id < CMPBEP_ESSL_EXTENSION_COUNT ? cmpbepp_extension_names[id] : "";
}

int cmpbep_essl_extension_notice(const cmpbep_essl_lang_context *lang, const char *format, uint32_t id,
                                 const char *first, const char *second, uint32_t position)
{
    if (id == 0 || cmpbep_essl_extension_behaviour(lang->behaviours, id) != CMPBEP_ESSL_BEHAVIOUR_WARN)
        return 0;
    const char *name = cmpbep_essl_extension_display_name(id, 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (second)
        cmpbep_log_report_warning(lang->log, CMPBEP_LOG_KIND_WARNING, position, format, name, first, second);
    else if (first)
        cmpbep_log_report_warning(lang->log, CMPBEP_LOG_KIND_WARNING, position, format, name, first);
    else
        cmpbep_log_report_warning(lang->log, CMPBEP_LOG_KIND_WARNING, position, format, name);
#pragma GCC diagnostic pop
    return 1;
}

int cmpbep_essl_extension_directive(cmpbep_essl_pp *pp, const char *name, uint32_t length, uint32_t behaviour)
{
    (void)pp;
    (void)name;
    (void)length;
    (void)behaviour;
    return 0;
}

int cmpbep_essl_pragma(cmpbep_essl_lang_context *lang, const char *text, uint32_t length, uint32_t position)
{
    (void)lang;
    (void)text;
    (void)length;
    (void)position;
    return 1;
}
