/* The extension table: the extensions the front end knows, the target's
 * support decisions and the queries on them. */
#include <string.h>

#include <new>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "opencl/compiler/src/zuno_clcc_builtins_priv.h"
#include "opencl/compiler/zuno_clcc_extensions.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_driver.h"

// Keeps a table of OpenCL extensions and answers whether one is supported or core at a language
// version. Init fills it from a static list with nothing supported, the decide step switches on
// what the GPU's features and the version allow, and clcc_extension_set_support can override
// single entries or all of them. Queries weigh the support flag against the version, and the macro
// step turns their answers into #define lines. Init clears the table, so it has to run before the
// other steps.
struct clccp_known_extension {
    const char *name;
    uint32_t available_from;
    uint32_t core_from;
};

static const clccp_known_extension clccp_known_extensions[] = {
#define CLCC_EXTENSION(name, available, core) { name, available, core },
#include "opencl/compiler/src/zuno_clcc_extensions.def"
#undef CLCC_EXTENSION
};

static const char *const clccp_macro_extensions[] = {
#define CLCC_KNOWN_EXTENSION(name) name,
#include "opencl/compiler/src/zuno_clcc_known_extensions.def"
#undef CLCC_KNOWN_EXTENSION
};

void clcc_extension_table_init(clcc_extension_table *table)
{
    table->entries.clear();
    table->entries.reserve(sizeof(clccp_known_extensions) / sizeof(clccp_known_extensions[0]));
    for (const clccp_known_extension &e : clccp_known_extensions)
        table->entries.push_back({ e.name, false, false, e.available_from, e.core_from });
}

// The match is exact and case-sensitive. The pointer leads into the entries vector, so adding an
// entry can leave it dangling.
static clcc_extension_entry *clccp_find(clcc_extension_table *table, const char *name)
{
    for (clcc_extension_entry &e : table->entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

const clcc_extension_entry *clcc_extension_find(const clcc_extension_table *table, const char *name)
{
    if (!table || !name)
        return nullptr;
    return clccp_find(const_cast<clcc_extension_table *>(table), name);
}

bool clcc_extension_supported(const clcc_extension_table *table, const char *name, uint32_t version)
{
    const clcc_extension_entry *e = clcc_extension_find(table, name);
    // The flag alone is not enough: an entry switched on but available from 200 is still
    // unsupported at version 120.
    return e && e->supported && e->available_from <= version;
}

bool clcc_extension_core(const clcc_extension_table *table, const char *name, uint32_t version)
{
    const clcc_extension_entry *e = clcc_extension_find(table, name);
    // CLCC_NEVER_CORE is tested by itself, so it is never compared as if it were a version.
    return e && e->supported && e->available_from <= version && e->core_from != CLCC_NEVER_CORE &&
           version >= e->core_from;
}

// A leading sign overrides value and is stripped from the name: "-cl_khr_fp16" with true switches
// cl_khr_fp16 off, and "+all" switches every entry on.
void clcc_extension_set_support(clcc_extension_table *table, const char *name, bool value)
{
    if (*name == '+' || *name == '-')
        value = *name++ == '+';
    if (strcmp(name, "all") == 0) {
        // Reaches only the entries present now; a name added later carries its own flag.
        for (clcc_extension_entry &e : table->entries)
            e.supported = value;
        return;
    }
    if (clcc_extension_entry *e = clccp_find(table, name)) {
        e->supported = value;
        return;
    }
    // An unknown name is added even when value is false. It counts as available from version 100
    // and is never core.
    table->entries.push_back({ name, value, false, 100, CLCC_NEVER_CORE });
}

// Only switches support on. A flag that was already set stays set, so a table meant to show the
// GPU's own support must come fresh from init.
void clccp_extension_decide_support(clcc_extension_table *table, uint32_t version,
                                    bool (*has_feature)(uint32_t feature, void *data), void *data,
                                    bool has_fp64)
{
    static const char *const always[] = {
        "cl_khr_3d_image_writes", "cl_khr_byte_addressable_store", "cl_khr_fp16",
        "cl_khr_global_int32_base_atomics", "cl_khr_global_int32_extended_atomics",
        "cl_khr_int64_base_atomics", "cl_khr_int64_extended_atomics",
        "cl_khr_local_int32_base_atomics", "cl_khr_local_int32_extended_atomics",
        "cl_qxr_core_id", "cl_qxr_printf", "cl_qxr_thread_limit_hint",
    };
    for (const char *name : always)
        clcc_extension_set_support(table, name, true);
    if (has_fp64)
        clcc_extension_set_support(table, "cl_khr_fp64", true);
    /* Features are asked in this order and only as far as needed. */
    if (version == 200 && has_feature(3, data) && has_feature(9, data) && has_feature(49, data))
        clcc_extension_set_support(table, "cl_khr_subgroups", true);
    if (has_feature(3, data)) {
        /* A revision with feature 22 gets the plain dot product only. */
        const bool f22 = has_feature(22, data);
        const bool f39 = has_feature(39, data);
        if (f22 || f39)
            clcc_extension_set_support(table, "cl_qxr_integer_dot_product_int8", true);
        // With feature 39 alone all three dot product extensions are on; with 22 and 39 together
        // only the int8 one from the step above is.
        if (!f22 && f39) {
            clcc_extension_set_support(table, "cl_qxr_integer_dot_product_accumulate_int8", true);
            clcc_extension_set_support(table, "cl_qxr_integer_dot_product_accumulate_int16", true);
        }
    }
    if (version == 200)
        clcc_extension_set_support(table, "cl_khr_depth_images", true);
}

// Runs the whole support decision on a scratch table for version 200, so the answer agrees with
// cl_khr_subgroups there. A result of 0 means no subgroups, or no memory for the table.
uint32_t clcc_gpu_sub_group_size(uint32_t gpu_id)
{
    const uint32_t gpu = gpu_id ? gpu_id : CLCC_DEFAULT_GPU_ID;
    try {
        clcc_extension_table table;
        clcc_extension_table_init(&table);
        clcc_extension_table_decide_support(&table, 200, gpu, false);
        if (!clcc_extension_supported(&table, "cl_khr_subgroups", 200))
            return 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return cmpbe_hw_warp_width(gpu);
}

// data must point to the uint32_t GPU id; the callback form keeps the decision itself free of
// hardware lookups.
static bool clccp_revision_has_feature(uint32_t feature, void *data)
{
    return cmpbe_hw_has_feature(*static_cast<const uint32_t *>(data), feature) != 0;
}

void clcc_extension_table_decide_support(clcc_extension_table *table, uint32_t version,
                                         uint32_t gpu_id, bool has_fp64)
{
    // The address of the parameter is enough, since the callback is used only during this call.
    clccp_extension_decide_support(table, version, clccp_revision_has_feature, &gpu_id, has_fp64);
}

size_t clcc_extension_macro_count(void)
{
    return sizeof(clccp_macro_extensions) / sizeof(clccp_macro_extensions[0]);
}

// An index past the end gives null, and valid indices are those clcc_extension_macro_index
// returns.
const char *clcc_extension_macro_name(size_t index)
{
    return index < clcc_extension_macro_count() ? clccp_macro_extensions[index] : nullptr;
}

int clcc_extension_macro_index(const char *name)
{
    for (size_t i = 0; i < clcc_extension_macro_count(); ++i)
        if (strcmp(clccp_macro_extensions[i], name) == 0)
            return (int)i;
    return -1;
}

// Appends after whatever out already holds. A macro needs its name in the macro list and a
// supported entry in the table; a name missing from either gets no line.
void clcc_extension_append_macros(const clcc_extension_table *table, uint32_t version, std::string *out)
{
    for (const char *name : clccp_macro_extensions)
        if (clcc_extension_supported(table, name, version)) {
            out->append("#define ");
            out->append(name);
            out->append(" 1\n");
        }
}
