/* Interface location checks.
 *
 * Not built yet: the checks accept every shader until they exist. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

int cmpbep_essl_check_interface_locations(cmpbep_essl_checker *checker)
{
    (void)checker;
    return 1;
}
