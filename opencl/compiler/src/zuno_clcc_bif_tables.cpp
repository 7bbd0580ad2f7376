/* The builtin-to-intrinsic map and the middle end's name sets: constant
 * rows, and a sorted index over the map made once at first lookup (no
 * object with a destructor; the rows never change). */
#include <string.h>

#include <algorithm>
#include <mutex>

#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

const clcc_bif_intrinsic_row clccp_bif_rows[] = {
#define CLCC_BIF_ROW1(name, intrinsic, kind, overloaded, mask, splat)                                            \
    { name, intrinsic, intrinsic, intrinsic, kind, overloaded, mask, splat },
#define CLCC_BIF_ROW3(name, first, second, third, kind, overloaded, mask, splat)                                 \
    { name, first, second, third, kind, overloaded, mask, splat },
#include "zuno_clcc_bif_intrinsics.def"
#undef CLCC_BIF_ROW1
#undef CLCC_BIF_ROW3
};
constexpr size_t clccp_bif_row_count = sizeof(clccp_bif_rows) / sizeof(clccp_bif_rows[0]);

/* Row numbers in byte order of their names. */
uint8_t clccp_bif_order[clccp_bif_row_count];
std::once_flag clccp_bif_order_once;
static_assert(clccp_bif_row_count <= 256, "row numbers fit a byte");

void clccp_sort_bif_rows()
{
    for (size_t i = 0; i < clccp_bif_row_count; ++i)
        clccp_bif_order[i] = (uint8_t)i;
    std::sort(clccp_bif_order, clccp_bif_order + clccp_bif_row_count, [](uint8_t a, uint8_t b) {
        return strcmp(clccp_bif_rows[a].name, clccp_bif_rows[b].name) < 0;
    });
}

/* Every member of every set, grouped by set in enumeration order. */
const char *const clccp_set_names[] = {
#define CLCC_NAME_SET_MEMBER(set, name) name,
#include "zuno_clcc_name_sets.def"
};
const clcc_name_set clccp_set_of_name[] = {
#define CLCC_NAME_SET_MEMBER(set, name) set,
#include "zuno_clcc_name_sets.def"
};
constexpr size_t clccp_set_name_count = sizeof(clccp_set_names) / sizeof(clccp_set_names[0]);

} // namespace

const clcc_bif_intrinsic_row *clcc_bif_intrinsic_lookup(llvm::StringRef name)
{
    std::call_once(clccp_bif_order_once, clccp_sort_bif_rows);
    const uint8_t *begin = clccp_bif_order;
    const uint8_t *end = begin + clccp_bif_row_count;
    const uint8_t *found = std::lower_bound(begin, end, name, [](uint8_t row, llvm::StringRef key) {
        return llvm::StringRef(clccp_bif_rows[row].name) < key;
    });
    if (found == end || name != clccp_bif_rows[*found].name)
        return nullptr;
    return &clccp_bif_rows[*found];
}

llvm::ArrayRef<clcc_bif_intrinsic_row> clcc_bif_intrinsic_rows()
{
    return clccp_bif_rows;
}

llvm::ArrayRef<const char *> clcc_name_set_members(clcc_name_set set)
{
    size_t first = 0;
    while (first < clccp_set_name_count && clccp_set_of_name[first] != set)
        ++first;
    size_t last = first;
    while (last < clccp_set_name_count && clccp_set_of_name[last] == set)
        ++last;
    return llvm::ArrayRef<const char *>(clccp_set_names + first, last - first);
}

bool clcc_name_in_set(clcc_name_set set, llvm::StringRef name)
{
    for (const char *member : clcc_name_set_members(set))
        if (name == member)
            return true;
    return false;
}
