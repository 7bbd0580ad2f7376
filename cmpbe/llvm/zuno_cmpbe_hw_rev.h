/* Questions the compiler asks about a hardware revision id,
 * (product << 16) | (major << 8) | minor. All answers come from fixed
 * tables; a revision missing from them answers "no". */
#ifndef ZUNO_CMPBE_HW_REV_H
#define ZUNO_CMPBE_HW_REV_H

#include <stdint.h>

/* Non-zero for the revisions that turn paged_uniforms, aggregated_pilot and
 * gfx_hal on by default. */
int cmpbep_hw_enables_default_options(uint32_t hw_rev);

#endif
