/* Layout records of declarations. */
#include <string.h>

#include "cmpbe/essl/zuno_cmpbe_essl.h"

void cmpbep_essl_layout_init(cmpbep_essl_layout *layout)
{
    memset(layout, 0, sizeof(*layout));
    layout->local_size_x = CMPBEP_ESSL_LAYOUT_UNSET_SIZE;
    layout->local_size_y = CMPBEP_ESSL_LAYOUT_UNSET_SIZE;
    layout->local_size_z = CMPBEP_ESSL_LAYOUT_UNSET_SIZE;
    layout->location = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    layout->binding = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    layout->offset = -1;
    layout->vertices = 0;
    layout->invocations = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    layout->max_vertices = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    layout->num_views = 0;
}
