/* The semantic checker: its state and the check of a translation unit.
 *
 * Not built yet: the checks. Until they exist the state holds what the
 * driver reads and the check accepts the tree as the parser built it. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

int cmpbep_essl_checker_init(cmpbep_essl_checker *checker, cmpbep_pool *arena, cmpbep_pool *temp_arena,
                             cmpbep_log *log, cmpbep_essl_type_cache *types, cmpbep_shader_desc *stage,
                             cmpbep_essl_lang_context *lang, cmpbep_essl_lexer *lexer,
                             cmpbep_essl_shader_layout *layout)
{
    memset(checker, 0, sizeof(*checker));
    checker->arena = arena;
    checker->temp_arena = temp_arena;
    checker->log = log;
    checker->types = types;
    checker->stage = stage;
    checker->lang = lang;
    checker->lexer = lexer;
    checker->layout = layout;
    return 1;
}

cmpbep_essl_node *cmpbep_essl_check(cmpbep_essl_checker *checker, cmpbep_essl_node *root)
{
    (void)checker;
    return root;
}
