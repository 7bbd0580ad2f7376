/* Lowering of aggregate operations before translation.
 *
 * Not built yet: until it exists the program reaches translation as the
 * checker left it. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

int cmpbep_essl_lower_program(cmpbep_pool *arena, cmpbep_essl_type_cache *types, cmpbep_essl_program *program,
                              cmpbep_log *log)
{
    (void)arena;
    (void)types;
    (void)program;
    (void)log;
    return 1;
}
