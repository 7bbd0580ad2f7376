/* Hardware revision tables: names, feature lists, issues, warp widths. */
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"

#include <stddef.h>

/* Feature number -> name; numbers without a row stay null. */
struct cmpbepp_feature_name_table {
    const char *name[CMPBE_HW_FEATURE_COUNT];
};

// This runs at compile time, so a row whose number is not below CMPBE_HW_FEATURE_COUNT stops the
// build instead of writing past the array.
static constexpr cmpbepp_feature_name_table cmpbepp_make_feature_names()
{
    cmpbepp_feature_name_table t{};
#define HW_FEATURE(num, str) t.name[num] = str;
#include "cmpbe/llvm/src/zuno_cmpbe_hw_features.def"
#undef HW_FEATURE
    return t;
}

static constexpr cmpbepp_feature_name_table cmpbepp_feature_names = cmpbepp_make_feature_names();

/* A revision's name list (null-terminated) and its feature bit mask, both
 * built at compile time from one list of numbers so they cannot disagree. */
template <size_t K> struct cmpbepp_feature_list {
    const char *names[K + 1];
    uint64_t mask;
};

// The array reference lets the compiler deduce K. For the numbers {0, 3} the result is two names
// and a null, with the mask 1 | 8 = 9.
template <size_t K>
static constexpr cmpbepp_feature_list<K> cmpbepp_make_feature_list(const uint8_t (&nums)[K])
{
    cmpbepp_feature_list<K> l{};
    for (size_t i = 0; i < K; ++i) {
        // Each listed number needs a named row: a null here would end the list early for a reader
        // that stops at the first null, while the mask kept the later bits.
        l.names[i] = cmpbepp_feature_names.name[nums[i]];
        l.mask |= 1ull << nums[i];
    }
    l.names[K] = nullptr;
    return l;
}

// The revisions file is expanded three more times below with other macro bodies. This time only
// the lists produce code, because the table rows refer to them by name.
#define HW_FEATURE_LIST(list, ...)                                                          \
    static constexpr uint8_t cmpbepp_numbers_##list[] = {__VA_ARGS__};                      \
    static constexpr auto cmpbepp_list_##list = cmpbepp_make_feature_list(cmpbepp_numbers_##list);
#define HW_REVISION(id, str, list, issues, warp, defaults)
#include "cmpbe/llvm/src/zuno_cmpbe_hw_revisions.def"
#undef HW_FEATURE_LIST
#undef HW_REVISION

struct cmpbepp_hw_revision {
    const char *name;
    const char *const *features;
    uint64_t feature_mask;
    uint32_t issue_mask;
    uint32_t warp_width;
    uint32_t default_options;
};

static const cmpbepp_hw_revision cmpbepp_revisions[] = {
#define HW_FEATURE_LIST(list, ...)
#define HW_REVISION(id, str, list, issues, warp, defaults) \
    {str, cmpbepp_list_##list.names, cmpbepp_list_##list.mask, issues, warp, defaults},
#include "cmpbe/llvm/src/zuno_cmpbe_hw_revisions.def"
#undef HW_FEATURE_LIST
#undef HW_REVISION
};

// Expands the same rows in the same order as cmpbepp_revisions, which makes each enumerator the
// index of its own row.
enum cmpbepp_revision_index {
#define HW_FEATURE_LIST(list, ...)
#define HW_REVISION(id, str, list, issues, warp, defaults) CMPBEPP_REV_##id,
#include "cmpbe/llvm/src/zuno_cmpbe_hw_revisions.def"
#undef HW_FEATURE_LIST
#undef HW_REVISION
};

// Every query below goes through this lookup and turns a null row into 0, an empty string or a
// null list. Two rows with one id would not compile, being duplicate case labels.
static const cmpbepp_hw_revision *cmpbepp_find(uint32_t hw_rev)
{
    switch (hw_rev) {
#define HW_FEATURE_LIST(list, ...)
#define HW_REVISION(id, str, list, issues, warp, defaults) \
    case id:                                               \
        return &cmpbepp_revisions[CMPBEPP_REV_##id];
#include "cmpbe/llvm/src/zuno_cmpbe_hw_revisions.def"
#undef HW_FEATURE_LIST
#undef HW_REVISION
    default:
        return nullptr;
    }
}

int cmpbe_hw_has_feature(uint32_t hw_rev, uint32_t feature)
{
    const cmpbepp_hw_revision *r = cmpbepp_find(hw_rev);
    // The range test comes before the shift, because shifting a 64-bit mask by 64 or more is
    // undefined.
    return r && feature < CMPBE_HW_FEATURE_COUNT && ((r->feature_mask >> feature) & 1);
}

int cmpbe_hw_has_issue(uint32_t hw_rev, uint32_t issue)
{
    const cmpbepp_hw_revision *r = cmpbepp_find(hw_rev);
    return r && issue < CMPBE_HW_ISSUE_COUNT && ((r->issue_mask >> issue) & 1);
}

uint32_t cmpbe_hw_warp_width(uint32_t hw_rev)
{
    const cmpbepp_hw_revision *r = cmpbepp_find(hw_rev);
    return r ? r->warp_width : 0;
}

const char *cmpbe_hw_revision_name(uint32_t hw_rev)
{
    const cmpbepp_hw_revision *r = cmpbepp_find(hw_rev);
    return r ? r->name : "";
}

const char *const *cmpbep_hw_feature_names(uint32_t hw_rev)
{
    const cmpbepp_hw_revision *r = cmpbepp_find(hw_rev);
    return r ? r->features : nullptr;
}

int cmpbep_hw_enables_default_options(uint32_t hw_rev)
{
    const cmpbepp_hw_revision *r = cmpbepp_find(hw_rev);
    return r && r->default_options;
}

int cmpbep_hw_revision_known(uint32_t hw_rev)
{
    return cmpbepp_find(hw_rev) != nullptr;
}
