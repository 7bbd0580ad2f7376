/* The OpenCL extensions the OpenCL C front end knows: each with the OpenCL C
 * version from which it is available, the version from which it is core, and
 * whether the compile's target supports it. One table is made per compile;
 * the predefined extension macros, clang's extension state and the builtin
 * declarations are all decided from it. Versions are written 100, 110, 120,
 * 200. */
#ifndef ZUNO_CLCC_EXTENSIONS_H
#define ZUNO_CLCC_EXTENSIONS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* The core-from version of an extension that never becomes core. */
#define CLCC_NEVER_CORE 0xffffffffu

struct clcc_extension_entry {
    std::string name;
    bool supported;         /* the target supports it */
    bool enabled;           /* enabled by the program at the current point */
    uint32_t available_from;
    uint32_t core_from;     /* CLCC_NEVER_CORE: never */
};

/* The entries in the order the table was built; names set later that the
 * front end does not know are appended. */
struct clcc_extension_table {
    std::vector<clcc_extension_entry> entries;
};

/* Fills the table with the 40 extensions the front end knows, in order, none
 * supported or enabled. Throws std::bad_alloc when memory runs out. */
void clcc_extension_table_init(clcc_extension_table *table);

/* Marks supported what the target supports for OpenCL C `version` on the
 * hardware revision `gpu_id`; `has_fp64` is the driver's double-precision
 * answer for the target. Support already set stays set. */
void clcc_extension_table_decide_support(clcc_extension_table *table, uint32_t version,
                                         uint32_t gpu_id, bool has_fp64);

/* The entry of `name`, or null when the table does not hold it. */
const clcc_extension_entry *clcc_extension_find(const clcc_extension_table *table,
                                                const char *name);

/* True when the entry is marked supported and available at `version`; an
 * extension the table (or a null table) does not hold is not supported. */
bool clcc_extension_supported(const clcc_extension_table *table, const char *name,
                              uint32_t version);

/* True when supported at `version` and core there. */
bool clcc_extension_core(const clcc_extension_table *table, const char *name,
                         uint32_t version);

/* Sets the supported mark: a leading '+' or '-' on the name stands for true
 * or false whatever `value` says; "all" marks every entry already present;
 * any other name marks its entry, which is added when missing. */
void clcc_extension_set_support(clcc_extension_table *table, const char *name, bool value);

/* The 21 extensions that get a predefined macro and that gate builtin
 * overloads, in macro order: their count, the name at `index`, and the index
 * of `name` among them (-1 for any other text, "invalid" included). */
size_t clcc_extension_macro_count(void);
const char *clcc_extension_macro_name(size_t index);
int clcc_extension_macro_index(const char *name);

/* Appends "#define <name> 1\n" for every macro extension supported at
 * `version`, in macro order. */
void clcc_extension_append_macros(const clcc_extension_table *table, uint32_t version,
                                  std::string *out);

#endif
