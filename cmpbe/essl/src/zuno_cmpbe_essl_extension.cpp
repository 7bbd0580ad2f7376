/* The extension module's side of preprocessing.
 *
 * Not built yet: the extension table. Until it exists no extension is
 * available at any version, so the first-line scan defines no extension
 * macro and registers no extension keyword, and the end of preprocessing
 * has no behaviours to reconcile; ESSL 1.00 and 3.00 shaders that use no
 * extension compile as they will with the table. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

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

int cmpbep_essl_extension_directive(cmpbep_essl_pp *pp, const char *name, uint32_t length, uint32_t behaviour)
{
    (void)pp;
    (void)name;
    (void)length;
    (void)behaviour;
    return 0;
}

int cmpbep_essl_pragma(cmpbep_essl_language *lang, const char *text, uint32_t length, uint32_t position)
{
    (void)lang;
    (void)text;
    (void)length;
    (void)position;
    return 1;
}
