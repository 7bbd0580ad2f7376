/* Precision resolution over the checked tree.
 *
 * Not built yet: until it exists types keep the precisions the parser and
 * the checker gave them. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

int cmpbep_essl_resolve_precision(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *root, int mark)
{
    (void)pass;
    (void)root;
    (void)mark;
    return 1;
}
