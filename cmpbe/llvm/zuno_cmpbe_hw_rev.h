/* Questions the compiler asks about a hardware revision id,
 * (product << 16) | (major << 8) | minor. All answers come from fixed
 * tables; a revision missing from them answers "no", 0, null or "". */
#ifndef ZUNO_CMPBE_HW_REV_H
#define ZUNO_CMPBE_HW_REV_H

#include <stdint.h>

/* Hardware feature numbers run from 0 to 60, issue numbers from 0 to 12. */
#define CMPBE_HW_FEATURE_COUNT 61u
#define CMPBE_HW_ISSUE_COUNT 13u

/* Non-zero when the revision has the feature (0 for any number the
 * revision's feature list does not name). */
int cmpbe_hw_has_feature(uint32_t hw_rev, uint32_t feature);

/* Non-zero when the revision has the hardware issue. */
int cmpbe_hw_has_issue(uint32_t hw_rev, uint32_t issue);

/* Threads per warp: 4, 8 or 16, the width the revision's feature list names;
 * 0 only for a revision outside the table. */
uint32_t cmpbe_hw_warp_width(uint32_t hw_rev);

/* The processor name, "kq4.r0p0" style; "" for an unknown revision. The
 * string is static. */
const char *cmpbe_hw_revision_name(uint32_t hw_rev);

/* The revision's LLVM subtarget feature names, a static null-terminated
 * list; null for an unknown revision. */
const char *const *cmpbep_hw_feature_names(uint32_t hw_rev);

/* Non-zero for the revisions that turn paged_uniforms, aggregated_pilot and
 * gfx_hal on by default. */
int cmpbep_hw_enables_default_options(uint32_t hw_rev);

/* Non-zero exactly for the revisions in the table. */
int cmpbep_hw_revision_known(uint32_t hw_rev);

#endif
