/* The generated builtin tables, the declarers and the two matchers, and the
 * process-wide declare-hook slot every declarer calls through. */
#include <string.h>

#include <atomic>

#include "opencl/compiler/src/zuno_clcc_builtins_priv.h"

#include "zuno_clcc_builtin_tables.inc"

/* Written with the same value by every compile that creates a hook, read by
 * every declarer; relaxed is enough since all writers agree. */
static std::atomic<clcc_declare_builtin_hook_fn> clccp_declare_hook_slot{ nullptr };

clcc_declare_builtin_hook_fn clcc_set_declare_builtin_hook(clcc_declare_builtin_hook_fn hook)
{
    clccp_declare_hook_slot.store(hook, std::memory_order_relaxed);
    return hook;
}

static void clccp_make_record(const clccp_row &row, clcc_builtin_overload *out)
{
    const uint16_t *types = &clccp_type_sequences[row.types];
    out->return_type = clccp_type_texts + types[0];
    out->extension = row.extension ? clccp_type_texts + clccp_extension_offsets[row.extension] : nullptr;
    out->flags = row.flags;
    const unsigned count = clcc_builtin_param_count(row.flags);
    for (unsigned i = 0; i < count; ++i)
        out->param_types[i] = clccp_type_texts + types[1 + i];
}

static void clccp_declare_name(unsigned id, const clcc_extension_table *extensions,
                               clang::ASTContext *context, clang::Preprocessor *preprocessor,
                               clang::Scope *scope, clang::IdentifierResolver *resolver)
{
    const clcc_declare_builtin_hook_fn hook = clccp_declare_hook_slot.load(std::memory_order_relaxed);
    if (!hook)
        return;
    const clccp_name_entry &entry = clccp_names[id];
    const char *name = clccp_name_texts + entry.name;
    clcc_builtin_overload record;
    for (unsigned k = 0; k < entry.rows; ++k) {
        clccp_make_record(clccp_rows[entry.first_row + k], &record);
        hook(extensions, context, preprocessor, scope, resolver, name, &record);
    }
}

/* One declarer per name: the function's identity is the name. */
template <unsigned Id>
static void clccp_declare(const clcc_extension_table *extensions, clang::ASTContext *context,
                          clang::Preprocessor *preprocessor, clang::Scope *scope,
                          clang::IdentifierResolver *resolver)
{
    clccp_declare_name(Id, extensions, context, preprocessor, scope, resolver);
}

/* A matcher's leaf: the characters tested on the way here told the listed
 * names apart; the whole name must still match. `s` holds at least `n`
 * characters, since the matcher switched on its length. */
template <unsigned Id>
static inline clcc_builtin_declarer clccp_leaf(const char *s, const char *text, size_t n)
{
    return memcmp(s, text, n) == 0 ? &clccp_declare<Id> : nullptr;
}

#include "zuno_clcc_builtin_match.inc"

clcc_builtin_declarer clcc_match_builtin(const char *name)
{
    return name ? clccp_match_general(name) : nullptr;
}

clcc_builtin_declarer clcc_match_builtin_size_t(const char *name)
{
    return name ? clccp_match_size_t(name) : nullptr;
}

size_t clccp_builtin_name_count(void)
{
    return sizeof(clccp_names) / sizeof(clccp_names[0]);
}

clccp_builtin_name_info clccp_builtin_name_at(size_t index)
{
    const clccp_name_entry &entry = clccp_names[index];
    return { clccp_name_texts + entry.name, (clccp_builtin_list)entry.list,
             clccp_families[entry.family].name, entry.rows };
}

void clccp_builtin_record_at(size_t index, unsigned k, clcc_builtin_overload *out)
{
    clccp_make_record(clccp_rows[clccp_names[index].first_row + k], out);
}

size_t clccp_builtin_family_count(void)
{
    return sizeof(clccp_families) / sizeof(clccp_families[0]);
}

const char *clccp_builtin_family_name(size_t index)
{
    return clccp_families[index].name;
}

unsigned clccp_builtin_family_records(size_t index)
{
    return clccp_families[index].records;
}
