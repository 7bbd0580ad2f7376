/* Constant folding of checked expressions.
 *
 * Not built yet: until it exists every node stays as the checker left it,
 * so constant expressions keep their operators (case labels and array
 * sizes must be literals). */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

int cmpbep_essl_folder_init(cmpbep_essl_folder *folder, cmpbep_pool *arena, cmpbe_options *options,
                            cmpbep_essl_lang_context *lang, cmpbep_log *log)
{
    folder->arena = arena;
    folder->options = options;
    folder->lang = lang;
    folder->log = log;
    return 1;
}

cmpbep_essl_node *cmpbep_essl_fold_node(cmpbep_essl_folder *folder, cmpbep_essl_node *node,
                                        cmpbep_essl_node *parent)
{
    (void)folder;
    (void)parent;
    return node;
}
