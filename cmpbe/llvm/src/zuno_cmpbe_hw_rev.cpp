/* Hardware revision tables. */
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"

/* kq7.r0p0, kq8.r0p0 and kq9.r0p0. */
static const uint32_t cmpbepp_default_options_revisions[] = {0x100000, 0x110000, 0x140000};

int cmpbep_hw_enables_default_options(uint32_t hw_rev)
{
    for (uint32_t rev : cmpbepp_default_options_revisions)
        if (rev == hw_rev)
            return 1;
    return 0;
}
