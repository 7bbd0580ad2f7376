/* Extension lists: the two tables, the string builder, the indexed list and
 * the GL_EXTENSIONS strings of contexts, which are built at compile time so
 * that no context ever allocates, locks or fails to answer them. A context
 * lists only the extensions whose entry points all reach built operations;
 * the tables for other targets and the offline compiler, which compiles
 * shaders but calls no entry point, list every row. */
#include <array>

#include "gles/src/zuno_gles_limits.h"

namespace {

#define GLES_EXTENSION(name, mask, offline) {name, mask, offline},
constexpr gles_extension glesp_extensions_es1[] = {
#include "gles/src/zuno_gles_extensions_es1.def"
};
constexpr gles_extension glesp_extensions_es2[] = {
#include "gles/src/zuno_gles_extensions_es2.def"
};
#undef GLES_EXTENSION

constexpr bool glesp_same(const char *a, const char *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

/* The operation each entry point calls (a per-API slot reads
 * "GLESP_API_OP(slot)" and is never a stand-in of an extension). */
struct glesp_entry_operation {
    const char *entry;
    const char *operation;
};
constexpr glesp_entry_operation glesp_entry_operations[] = {
#define GLES_ENTRY(name, cls, result, early, params, operation, args) {#name, #operation},
#include "gles/src/zuno_gles_entry_points.def"
#undef GLES_ENTRY
};

/* The operations whose entry points answer "not available". */
constexpr const char *glesp_unbuilt_operations[] = {
#define GLES_PLACEHOLDER(result, name, params) #name,
#define GLES_PLACEHOLDER_SERVICE(result, name, params)
#include "gles/src/zuno_gles_placeholders.def"
#undef GLES_PLACEHOLDER_SERVICE
#undef GLES_PLACEHOLDER
    nullptr, /* keeps the array whole when every operation is built */
};

/* One row of zuno_gles_extension_entries.def: an entry point of the
 * extension, or an extension it needs. */
struct glesp_extension_rule {
    const char *extension;
    const char *entry;  /* null for a need */
    const char *needed; /* null for an entry point */
};
constexpr glesp_extension_rule glesp_extension_rules[] = {
#define GLES_EXTENSION_ENTRY(extension, entry) {extension, #entry, nullptr},
#define GLES_EXTENSION_NEEDS(extension, needed) {extension, nullptr, needed},
#include "gles/src/zuno_gles_extension_entries.def"
#undef GLES_EXTENSION_NEEDS
#undef GLES_EXTENSION_ENTRY
};
constexpr size_t glesp_extension_rule_count = sizeof(glesp_extension_rules) / sizeof(glesp_extension_rules[0]);

constexpr const char *glesp_operation_of(const char *entry)
{
    for (const glesp_entry_operation &e : glesp_entry_operations)
        if (glesp_same(e.entry, entry))
            return e.operation;
    return nullptr;
}

constexpr bool glesp_operation_built(const char *operation)
{
    for (const char *unbuilt : glesp_unbuilt_operations)
        if (unbuilt && glesp_same(unbuilt, operation))
            return false;
    return true;
}

/* Per entry-point rule: the entry point reaches a built operation (needs
 * are true here). Every entry-point rule names an exported entry point. */
constexpr std::array<bool, glesp_extension_rule_count> glesp_entry_built = [] {
    std::array<bool, glesp_extension_rule_count> built{};
    for (size_t i = 0; i < built.size(); ++i) {
        const char *entry = glesp_extension_rules[i].entry;
        const char *operation = entry ? glesp_operation_of(entry) : nullptr;
        built[i] = !entry || (operation != nullptr && glesp_operation_built(operation));
    }
    return built;
}();
static_assert([] {
    for (const glesp_extension_rule &row : glesp_extension_rules)
        if (row.entry && !glesp_operation_of(row.entry))
            return false;
    return true;
}(), "every extension entry point is exported");

/* Every entry point of the extension, and of every extension it needs,
 * reaches a built operation. Needs nest at most `depth` deep; deeper ones
 * count as not working. */
constexpr bool glesp_works(const char *name, int depth = 3)
{
    for (size_t i = 0; i < glesp_extension_rule_count; ++i) {
        const glesp_extension_rule &row = glesp_extension_rules[i];
        if (!glesp_same(row.extension, name))
            continue;
        if (!glesp_entry_built[i])
            return false;
        if (row.needed && (depth == 0 || !glesp_works(row.needed, depth - 1)))
            return false;
    }
    return true;
}

constexpr bool glesp_listed(const gles_extension &e, uint32_t target, int offline)
{
    uint32_t bit = target < 32 ? 1u << target : 0u;
    if ((e.exclusion_mask & bit) != 0 || (!offline && e.offline_only != 0))
        return false;
    return offline || target != GLES_EXTENSION_TARGET_SELF || glesp_works(e.name);
}

constexpr size_t glesp_strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

/* Names a table lists for a target, and the bytes of its string with the
 * terminating NUL. */
struct glesp_list_size {
    uint32_t count;
    size_t bytes;
};

template <size_t N>
constexpr glesp_list_size glesp_measure(const gles_extension (&t)[N], uint32_t target, int offline)
{
    glesp_list_size m = {0, 1};
    for (const gles_extension &e : t) {
        if (glesp_listed(e, target, offline)) {
            ++m.count;
            m.bytes += glesp_strlen(e.name) + 1;
        }
    }
    return m;
}

/* Writes the string of a table into `out` (glesp_measure().bytes long). */
template <size_t N>
constexpr void glesp_write_string(const gles_extension (&t)[N], uint32_t target, int offline,
                                  char *out)
{
    size_t at = 0;
    for (const gles_extension &e : t) {
        if (!glesp_listed(e, target, offline))
            continue;
        for (const char *c = e.name; *c; ++c)
            out[at++] = *c;
        out[at++] = ' ';
    }
    out[at] = '\0';
}

template <size_t S, size_t N>
constexpr std::array<char, S> glesp_context_string(const gles_extension (&t)[N])
{
    std::array<char, S> s{};
    glesp_write_string(t, GLES_EXTENSION_TARGET_SELF, 0, s.data());
    return s;
}

constexpr size_t glesp_es1_size = glesp_measure(glesp_extensions_es1, GLES_EXTENSION_TARGET_SELF, 0).bytes;
constexpr size_t glesp_es2_size = glesp_measure(glesp_extensions_es2, GLES_EXTENSION_TARGET_SELF, 0).bytes;
constexpr std::array<char, glesp_es1_size> glesp_es1_string = glesp_context_string<glesp_es1_size>(glesp_extensions_es1);
constexpr std::array<char, glesp_es2_size> glesp_es2_string = glesp_context_string<glesp_es2_size>(glesp_extensions_es2);

constexpr uint32_t glesp_es2_count = glesp_measure(glesp_extensions_es2, GLES_EXTENSION_TARGET_SELF, 0).count;
/* Of the 51 and 93 rows a context may list, the ones whose entry points
 * are all built. */
static_assert(glesp_measure(glesp_extensions_es1, GLES_EXTENSION_TARGET_SELF, 0).count == 51,
              "ES 1.1 contexts list 51 extensions");
static_assert(glesp_es2_count == 93, "ES 2.0+ contexts list 93 extensions");

/* The names listed to ES 2.0+ contexts, for glGetStringi. */
constexpr std::array<const char *, glesp_es2_count> glesp_es2_names = [] {
    std::array<const char *, glesp_es2_count> names{};
    size_t at = 0;
    for (const gles_extension &e : glesp_extensions_es2)
        if (glesp_listed(e, GLES_EXTENSION_TARGET_SELF, 0))
            names[at++] = e.name;
    return names;
}();

template <size_t N>
char *glesp_build(const gles_extension (&t)[N], gles_extension_alloc_fn alloc, void *user,
                  uint32_t target, int offline)
{
    char *s = (char *)alloc(user, glesp_measure(t, target, offline).bytes);
    if (s)
        glesp_write_string(t, target, offline, s);
    return s;
}

} // namespace

char *gles_extensions_build(gles_extension_alloc_fn alloc, void *user, uint32_t target, int offline)
{
    return glesp_build(glesp_extensions_es2, alloc, user, target, offline);
}

char *gles1_extensions_build(gles_extension_alloc_fn alloc, void *user, uint32_t target, int offline)
{
    return glesp_build(glesp_extensions_es1, alloc, user, target, offline);
}

uint32_t gles_extensions_count(uint32_t target, int offline)
{
    return glesp_measure(glesp_extensions_es2, target, offline).count;
}

uint32_t gles1_extensions_count(uint32_t target, int offline)
{
    return glesp_measure(glesp_extensions_es1, target, offline).count;
}

const char *gles_extensions_get(uint32_t target, int offline, uint32_t index)
{
    if (target == GLES_EXTENSION_TARGET_SELF && !offline)
        return index < glesp_es2_count ? glesp_es2_names[index] : nullptr;
    uint32_t n = 0;
    for (const gles_extension &e : glesp_extensions_es2)
        if (glesp_listed(e, target, offline) && n++ == index)
            return e.name;
    return nullptr;
}

const char *gles_get_extensions_string(void)
{
    return glesp_es1_string.data();
}

const char *gles_get_extensions_list(void)
{
    return glesp_es2_string.data();
}

uint32_t gles_get_num_extensions(void)
{
    return glesp_es2_count;
}

const char *gles_get_extension_i(uint32_t index, gles_error_report *err)
{
    const char *name = gles_extensions_get(GLES_EXTENSION_TARGET_SELF, 0, index);
    if (!name)
        gles_error_report_set(err, GL_INVALID_VALUE, 12);
    return name;
}
