/* Uniform splitting by opaque class.
 *
 * Not built yet: until it exists every uniform stays whole on the uniform
 * list. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

int cmpbep_essl_split_uniforms(cmpbep_pool *pool, cmpbep_essl_program *program)
{
    (void)pool;
    (void)program;
    return 1;
}
