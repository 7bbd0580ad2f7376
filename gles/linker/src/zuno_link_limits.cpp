/* Resource limits: the linked program's lists counted per stage and in
 * total against the limits the GLES layer passes. Every exceeded limit
 * gets its own line; the checks go on after a failure. Counts are summed
 * in 64 bits, so array sizes from a container cannot wrap a sum below its
 * limit. */
#include <string.h>

#include <algorithm>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_limits.h"

namespace {

/* A count over a type: `leaf` counts a basic type or a matrix, an array
 * multiplies its element's count and a record adds up its members'
 * (both saturating). */
template <uint64_t (*leaf)(const link_symbol *)>
uint64_t type_count(const link_symbol *s)
{
    // A null type counts as 0, so a missing array element or member adds nothing to its parent.
    if (!s)
        return 0;
    switch (s->kind) {
    case LINK_TYPE_ARRAY: {
        // The element is counted first and may itself be an array or a record. An array of 4
        // matrices with 3 columns and 3 rows gives 4 * 9 = 36 components, or 4 * 3 = 12 vectors.
        const uint64_t element = type_count<leaf>(s->array.element);
        // The division tests for overflow before the product is formed. A length of 0 is replaced
        // by 1 only in the divisor, so the test stays defined and the product is then 0.
        return element > UINT64_MAX / (s->array.length ? s->array.length : 1) ? UINT64_MAX
                                                                              : element * s->array.length;
    }
    case LINK_TYPE_STRUCT:
    case LINK_TYPE_BLOCK: {
        // Starts at 0 so that the loop has a defined bound even if the call leaves it unset.
        uint32_t count = 0;
        link_symbol **members = link_symbol_members(s, &count);
        uint64_t sum = 0;
        for (uint32_t m = 0; m < count; ++m) {
            const uint64_t n = type_count<leaf>(members[m]);
            // The sum is pinned at the maximum instead of wrapping, because a wrapped sum would be
            // small and pass a limit check.
            sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
        }
        return sum;
    }
    default:
        return leaf(s);
    }
}

// Scalars and vectors give their vector size and matrices columns times rows, so a 4 by 3 matrix
// gives 12. Kinds outside these cases give 0, which is why such symbols can sit in a counted list
// without changing the component sum.
uint64_t leaf_components(const link_symbol *s)
{
    switch (s->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
        return s->basic.vector_size;
    case LINK_TYPE_MATRIX:
        return (uint64_t)s->matrix.columns * s->matrix.rows;
    default:
        return 0;
    }
}

// A scalar takes a whole vector, the same as a four-component one, and a matrix takes one per
// column. Nothing is packed together: a record of a float and a two-component vector counts as 2
// vectors but 3 components.
uint64_t leaf_vectors(const link_symbol *s)
{
    switch (s->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
        return 1;
    case LINK_TYPE_MATRIX:
        return s->matrix.columns;
    default:
        return 0;
    }
}

} // namespace

uint64_t link_type_component_count(const link_symbol *s)
{
    return type_count<leaf_components>(s);
}

uint64_t link_type_vector_count(const link_symbol *s)
{
    return type_count<leaf_vectors>(s);
}

namespace {

/* Saturating 64-bit sums; messages print them as unsigned values. */
void add(uint64_t &sum, uint64_t n)
{
    // Once the sum reaches the maximum it stays there, so later additions cannot bring it back
    // under a limit.
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
}

// A symbol counts for a stage only if the program has that stage and the symbol is active in it.
// Both masks use the stage slot as bit number.
bool counts(const link_program *program, const link_symbol *s, uint32_t stage)
{
    return (program->stage_mask & (1u << stage)) && (s->active_stages & (1u << stage));
}

// The number of array elements of a symbol. The result of the call is ignored; n starts at 1, so a
// symbol for which the call writes nothing counts as a single instance.
uint64_t instances(const link_symbol *s)
{
    uint64_t n = 1;
    link_symbol_element_count(s, &n);
    return n;
}

// Compares the first 7 characters, the full length of the prefix, so whatever follows it is
// accepted. A symbol without a name is not a driver symbol.
bool is_driver_symbol(const link_symbol *s)
{
    return s->name && cutils_cstr_strncmp(s->name, "gl_zuno", 7) == 0;
}

bool named(const link_symbol *s, const char *name)
{
    return s->name && strcmp(s->name, name) == 0;
}

const char *stage_name(uint32_t stage)
{
    return link_stage_name(stage);
}

// Carries the limits, the log and the running result through a series of checks. The status only
// moves from 0 to 3 in fail(), and callers may reset it to 0 to see whether one section failed,
// provided they merge the earlier value back afterwards.
struct checker {
    const link_program *program;
    const link_limits *limits;
    link_log *log;
    int status = 0;

    // An index past the table reads as all ones, which over() treats as unlimited, so indices
    // computed as base plus stage cannot read outside the array.
    uint32_t limit(uint32_t index) const { return index < LINK_LIMIT_COUNT ? limits->words[index] : UINT32_MAX; }
    /* "count > limit", where an all-ones limit never fails. */
    bool over(uint64_t count, uint32_t index) const
    {
        // The comparison uses the full 64-bit count and is strict: a count equal to the limit
        // passes.
        const uint32_t l = limit(index);
        return l != UINT32_MAX && count > l;
    }
    // The arguments must match the format's conversions in order and type; counts therefore go
    // through shown() first, since the messages print them with %u.
    template <typename... A> void fail(const char *code, const char *format, A... args)
    {
        link_log_addf(log, code, format, args...);
        status = 3;
    }
    // Chosen over the template when there are no arguments, so a fixed message is logged as plain
    // text and not read as a format.
    void fail(const char *code, const char *message)
    {
        link_log_add(log, code, message);
        status = 3;
    }
};

/* 32-bit printing of a 64-bit count: counts beyond 32 bits print as the
 * largest 32-bit value. */
unsigned shown(uint64_t n)
{
    // Only the printed number is clamped. A count of 4294967296 prints as 4294967295 rather than
    // as 0, while the check itself has already used the real value.
    return n > UINT32_MAX ? UINT32_MAX : (unsigned)n;
}

} // namespace

// Returns 0, or 3 after logging. Symbols with an explicit location are checked by that location
// and get a line each; the others are checked through the location map and share a single line for
// the whole list.
int link_check_uniform_locations(const link_program *program, const link_program_list *list,
                                 const link_location_map *map, const link_limits *limits, link_log *log)
{
    // Read directly rather than through checker, so the all-ones test for "no limit" is repeated
    // at both comparisons below.
    const uint32_t l = limits->words[75];
    int status = 0;
    bool too_many = false;
    for (uint32_t i = 0; i < list->count; ++i) {
        const link_symbol *s = list->symbols[i];
        if (!s)
            continue;
        // Driver symbols are left out of the explicit check and fall through to the map check
        // below.
        if (s->explicit_location >= 0 && !is_driver_symbol(s)) {
            // The last location used, computed in 64 bits so that a large location plus a large
            // count cannot overflow. With a limit of 1024, location 1020 and count 8 end at 1027
            // and fail; count 4 ends at 1023 and passes, as locations start at 0.
            const int64_t last = (int64_t)s->explicit_location + (int64_t)s->location_count - 1;
            if (l != UINT32_MAX && last >= (int64_t)l) {
                link_log_addf(log, "L0005", "Explicit location %d for uniform '%s' exceeds limit.",
                              last > INT32_MAX ? INT32_MAX : (int)last, s->name ? s->name : "");
                status = 3;
            }
            continue;
        }
        // Unassigned symbols and those without locations are skipped; a count of 0 would also make
        // the index below point one before the symbol's first entry. After the first "too many"
        // line, the loop goes on only for explicit locations.
        if (too_many || s->assigned_location < 0 || s->location_count == 0)
            continue;
        // Index of the symbol's last map entry. An index beyond the map is skipped, which keeps
        // the read below inside the array.
        const uint64_t at = (uint64_t)s->assigned_location + s->location_count - 1;
        if (at >= map->count)
            continue;
        for (uint32_t stage = 0; stage < LINK_SLOT_COUNT && !too_many; ++stage) {
            if (!counts(program, s, stage))
                continue;
            // The entry does not depend on the stage; the stage loop only establishes that the
            // symbol counts in at least one. A negative location is not compared, because the cast
            // to unsigned would turn it into a huge value.
            const int32_t location = map->entries[at].location;
            if (l != UINT32_MAX && location >= 0 && (uint32_t)location >= l) {
                link_log_add(log, "L0005", "Too many uniform locations.");
                too_many = true;
                status = 3;
            }
        }
    }
    return status;
}

// Sums the components crossing from producer slot sp to consumer slot sc, then checks the sums. A
// symbol is added to the output side if active in sp and to the input side if active in sc, so one
// symbol can count on both. Returns 0 or 3, and later checks still run after a failure.
int link_check_interface_limits(const link_program *program, const link_program_pair *pair, uint32_t sp,
                                uint32_t sc, const link_limits *limits, link_log *log, uint32_t language)
{
    checker k{ program, limits, log };
    uint64_t patch_out = 0, patch_in = 0, out = 0, in = 0, varyings = 0;
    const uint8_t pbit = (uint8_t)(1u << sp), cbit = (uint8_t)(1u << sc);
    for (uint32_t i = 0; i < pair->count; ++i) {
        const link_symbol *s = pair->symbols[i];
        if (!s)
            continue;
        const uint64_t n = link_type_component_count(s);
        const uint32_t sem = s->semantics;
        // Tessellation levels enter neither the per-patch nor the per-vertex sums. Of the rest,
        // bounding box and per-patch symbols go to the patch sums, and what remains goes to the
        // plain sums except for the two built-in names tested below.
        if (sem != LINK_SEM_TESS_LEVEL_OUTER && sem != LINK_SEM_TESS_LEVEL_INNER) {
            if (sem == LINK_SEM_BOUNDING_BOX || sem == LINK_SEM_PER_PATCH) {
                if (s->active_stages & pbit)
                    add(patch_out, n);
                if (s->active_stages & cbit)
                    add(patch_in, n);
            } else if (!named(s, "gl_InvocationID") && !named(s, "gl_PerVertex")) {
                if (s->active_stages & pbit)
                    add(out, n);
                if (s->active_stages & cbit)
                    add(in, n);
            }
        }
        // Kept apart from the split above: it applies only when vertex feeds fragment directly,
        // and adds a symbol once even if both stages use it. For other pairs the sum stays 0 and
        // its check cannot fail.
        if (sp == LINK_SLOT_VERTEX && sc == LINK_SLOT_FRAGMENT && (s->active_stages & (pbit | cbit)) &&
            !named(s, "gl_Position") && !named(s, "gl_PerVertex"))
            add(varyings, n);
    }
    const char *code = language == 1 ? "L0006" : "L0004";
    // With an empty pair the sums are 0 and could not exceed a limit, so the whole group is
    // skipped.
    if (pair->count) {
        if (sp == LINK_SLOT_GEOMETRY) {
            uint64_t total = 0;
            // Outputs are written once per emitted vertex, so the total is the per-vertex count
            // times the maximum vertex count: 12 components and 4 vertices give 48. The product
            // saturates, and a vertex count of 0 gives 0.
            add(total, out > UINT64_MAX / (program->gs_max_vertices ? program->gs_max_vertices : 1)
                           ? UINT64_MAX
                           : out * program->gs_max_vertices);
            if (k.over(total, 85))
                k.fail(code,
                       "The number of geometry shader total output components (%u) is greater than the maximum "
                       "number allowed (%u).",
                       shown(total), k.limit(85));
        } else if (sp == LINK_SLOT_TESS_CONTROL) {
            // Per-patch outputs count once and per-vertex outputs once per output vertex: 8 patch
            // components plus 16 for each of 3 vertices give 8 + 48 = 56.
            uint64_t total = patch_out;
            add(total, out > UINT64_MAX / (program->tcs_vertices ? program->tcs_vertices : 1)
                           ? UINT64_MAX
                           : out * program->tcs_vertices);
            if (k.over(total, 83))
                k.fail(code,
                       "The number of tessellation control shader total output components (%u) is greater than "
                       "the maximum number allowed (%u).",
                       shown(total), k.limit(83));
        }
        if (k.over(patch_out, 82))
            k.fail(code,
                   "The number of %s shader per-patch output components (%u) is greater than the maximum number "
                   "allowed (%u).",
                   stage_name(sp), shown(patch_out), k.limit(82));
        if (k.over(patch_in, 82))
            k.fail(code,
                   "The number of %s shader per-patch input components (%u) is greater than the maximum number "
                   "allowed (%u).",
                   stage_name(sc), shown(patch_in), k.limit(82));
    }
    // The limit words of a kind lie one after another in slot order, so the base plus the slot
    // selects the stage's own limit. Outputs use the producer's slot and inputs the consumer's.
    if (k.over(out, 54 + sp))
        k.fail(code, "The number of %s shader output components (%u) is greater than the maximum number allowed (%u).",
               stage_name(sp), shown(out), k.limit(54 + sp));
    if (k.over(in, 60 + sc))
        k.fail(code, "The number of %s shader input components (%u) is greater than the maximum number allowed (%u).",
               stage_name(sc), shown(in), k.limit(60 + sc));
    if (k.over(varyings, 73))
        k.fail(code,
               "The number of %s and %s shader varying components (%u) is greater than the maximum number allowed "
               "(%u).",
               stage_name(sp), stage_name(sc), shown(varyings), k.limit(73));
    return k.status;
}

/* Counts of a list per stage and in total; `amount` gives a symbol's share. */
template <typename F>
static void linkp_count_list(const link_program *program, const link_program_list &list, uint64_t per_stage[],
                             uint64_t *total, F amount)
{
    // The sums are added to, not cleared, so callers must zero them first or may accumulate
    // several lists on purpose. The total grows once per stage: a share of 3 in a symbol active in
    // two stages adds 3 to each stage and 6 to the total.
    for (uint32_t i = 0; i < list.count; ++i) {
        const link_symbol *s = list.symbols[i];
        if (!s)
            continue;
        for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage)
            if (counts(program, s, stage)) {
                const uint64_t n = amount(s);
                add(per_stage[stage], n);
                if (total)
                    add(*total, n);
            }
    }
}

// Looks at the stages recorded on the block under the arrays, not those on the symbol itself.
static bool linkp_block_active(const link_symbol *s)
{
    const link_symbol *block = link_symbol_strip_arrays(s);
    return block && block->active_stages;
}

// Anything that is not a block gives 0, which cannot exceed a limit.
static uint32_t linkp_block_stride(const link_symbol *s)
{
    const link_symbol *block = link_symbol_strip_arrays(s);
    return block && block->kind == LINK_TYPE_BLOCK ? block->block.block_stride : 0;
}

// Runs the numbered sections in order on one checker and returns 0, 3 if a limit was exceeded, or
// 2 if memory for the atomic counter pairs runs out. In the last case the remaining sections do
// not run, though lines logged before stay in the log.
int link_check_resource_limits(const link_program *program, const link_limits *limits, link_log *log,
                               uint32_t language)
{
    checker k{ program, limits, log };
    // Restricts a check to the stages the program has, so limits of absent stages are not
    // consulted.
    const auto each_stage = [&](auto f) {
        for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage)
            if (program->stage_mask & (1u << stage))
                f(stage);
    };

    /* 1. Default-block uniforms and uniform blocks. */
    {
        // The result so far is set aside so that the status describes this section alone; the
        // location check at its end depends on that.
        const int before = k.status;
        k.status = 0;
        uint64_t components[LINK_SLOT_COUNT] = {}, vectors[LINK_SLOT_COUNT] = {}, blocks[LINK_SLOT_COUNT] = {};
        uint64_t total = 0;
        linkp_count_list(program, program->uniforms, components, nullptr, link_type_component_count);
        linkp_count_list(program, program->uniforms, vectors, nullptr, link_type_vector_count);
        each_stage([&](uint32_t s) {
            if (k.over(components[s], s))
                k.fail("L0005", "The number of %s uniform components (%u) is greater than the maximum number allowed (%u).",
                       stage_name(s), shown(components[s]), k.limit(s));
            if (k.over(vectors[s], 6 + s))
                k.fail("L0005", "The number of %s uniform vectors (%u) is greater than the maximum number allowed (%u).",
                       stage_name(s), shown(vectors[s]), k.limit(6 + s));
        });
        // Adds to the components already counted for the default block, so this must come after
        // the plain component check above. A stage with 100 default components and an array of 2
        // blocks of 16 then has 132 for the combined check.
        linkp_count_list(program, program->uniform_blocks, components, nullptr,
                         [](const link_symbol *s) { return link_type_component_count(s); });
        linkp_count_list(program, program->uniform_blocks, blocks, &total, instances);
        // The size is compared per list entry, not summed, and each oversized active block logs
        // its own line.
        for (uint32_t i = 0; i < program->uniform_blocks.count; ++i) {
            const link_symbol *s = program->uniform_blocks.symbols[i];
            if (s && linkp_block_active(s) && k.over(linkp_block_stride(s), 76))
                k.fail("L0005", "Max uniform block size exceeded.");
        }
        each_stage([&](uint32_t s) {
            if (k.over(components[s], 18 + s))
                k.fail("L0005",
                       "The number of combined %s uniform components (%u) is greater than the maximum number allowed "
                       "(%u).",
                       stage_name(s), shown(components[s]), k.limit(18 + s));
            if (k.over(blocks[s], 12 + s))
                k.fail("L0005", "The number of %s uniform blocks (%u) is greater than the maximum number allowed (%u).",
                       stage_name(s), shown(blocks[s]), k.limit(12 + s));
        });
        if (k.over(total, 66))
            k.fail("", "The number of combined uniform blocks (%u) is greater than the maximum number allowed (%u).",
                   shown(total), k.limit(66));
        // Locations are checked only when the counts of this section passed, so a program with too
        // many uniforms does not also get location messages. An earlier section's failure does not
        // matter here.
        if (k.status == 0 &&
            link_check_uniform_locations(program, &program->uniforms, &program->locations.uniforms, limits, log) != 0)
            k.status = 3;
        // Both values are 0 or 3, so the OR keeps a failure from either side.
        k.status |= before;
    }

    /* 2. Samplers; 3. images. */
    const auto location_count = [](const link_symbol *s) { return (uint64_t)s->location_count; };
    // Samplers and images share one procedure and differ only in this data. The per-stage text
    // must take a stage name and two unsigned values, the combined text two unsigned values,
    // because the loop below passes them in that order.
    struct {
        const link_program_list *list;
        const link_location_map *map;
        uint32_t stage_limit, total_limit;
        const char *code, *per_stage, *combined;
    } opaque[] = {
        { &program->samplers, &program->locations.samplers, 24, 67, "",
          "The number of %s samplers (%u) is greater than the maximum number allowed (%u).",
          "The number of combined samplers (%u) is greater than the maximum number allowed (%u)." },
        { &program->images, &program->locations.images, 30, 68, "L0005",
          "The number of %s image uniforms (%u) is greater than the maximum number allowed (%u).",
          "The number of combined image uniforms (%u) is greater than the maximum number allowed (%u)." },
    };
    for (const auto &o : opaque) {
        const int before = k.status;
        k.status = 0;
        uint64_t per_stage[LINK_SLOT_COUNT] = {}, total = 0;
        linkp_count_list(program, *o.list, per_stage, &total, location_count);
        each_stage([&](uint32_t s) {
            if (k.over(per_stage[s], o.stage_limit + s))
                k.fail(o.code, o.per_stage, stage_name(s), shown(per_stage[s]), k.limit(o.stage_limit + s));
        });
        if (k.over(total, o.total_limit))
            k.fail(o.code, o.combined, shown(total), k.limit(o.total_limit));
        if (k.status == 0 && link_check_uniform_locations(program, o.list, o.map, limits, log) != 0)
            k.status = 3;
        k.status |= before;
    }

    /* 4. Shader storage blocks. */
    {
        // Unlike the uniform section, nothing here depends on whether this section passed, so the
        // status is not set aside.
        uint64_t storage[LINK_SLOT_COUNT] = {}, total = 0;
        linkp_count_list(program, program->storage_blocks, storage, &total, instances);
        for (uint32_t i = 0; i < program->storage_blocks.count; ++i) {
            const link_symbol *s = program->storage_blocks.symbols[i];
            if (s && linkp_block_active(s) && k.over(linkp_block_stride(s), 77))
                k.fail("", "Max shader storage block size exceeded.");
        }
        each_stage([&](uint32_t s) {
            if (k.over(storage[s], 36 + s))
                k.fail("",
                       "The number of %s shader storage blocks (%u) is greater than the maximum number allowed (%u).",
                       stage_name(s), shown(storage[s]), k.limit(36 + s));
        });
        if (k.over(total, 69))
            k.fail("", "The number of combined shader storage blocks (%u) is greater than the maximum number allowed (%u).",
                   shown(total), k.limit(69));
    }

    /* 5. Atomic counters: distinct binding points per stage, whatever the
     * binding's value (it comes from the container): points below 64 in a
     * bit set, the others sorted once. */
    {
        // Counters are summed by instances, buffers by distinct binding point. Two single counters
        // at binding 2 in one stage make 2 counters and 1 buffer; using them in a second stage as
        // well makes the totals 4 and 2.
        uint64_t counters[LINK_SLOT_COUNT] = {}, buffers[LINK_SLOT_COUNT] = {}, counter_total = 0, buffer_total = 0;
        uint64_t low_points[LINK_SLOT_COUNT] = {};
        const link_program_list &list = program->atomic_counters;
        uint64_t high = 0;
        for (uint32_t i = 0; i < list.count; ++i) {
            const link_symbol *s = list.symbols[i];
            if (!s)
                continue;
            // A negative binding is counted as point 0 and so shares a buffer with counters bound
            // there.
            const uint32_t point = s->binding < 0 ? 0u : (uint32_t)s->binding;
            for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage) {
                if (!counts(program, s, stage))
                    continue;
                add(counters[stage], instances(s));
                add(counter_total, instances(s));
                // Counts (symbol, stage) pairs including duplicates, which gives the exact number
                // of entries the second pass writes.
                if (point >= 64) {
                    ++high;
                } else if (!((low_points[stage] >> point) & 1u)) {
                    // The constant must be 64 bits wide, since the shift reaches 63.
                    low_points[stage] |= 1ull << point;
                    ++buffers[stage];
                    ++buffer_total;
                }
            }
        }
        if (high) {
            /* (stage, point) pairs: each distinct one is a buffer. */
            if (high > SIZE_MAX / sizeof(uint64_t))
                return 2;
            // Taken from the context's heap and freed at the end of this block; no return lies
            // between the null check and that call.
            uint64_t *pairs =
                static_cast<uint64_t *>(linkp_heap_alloc(&program->context->cpom.heap, (size_t)high * sizeof(uint64_t)));
            if (!pairs)
                return 2;
            uint64_t n = 0;
            for (uint32_t i = 0; i < list.count; ++i) {
                const link_symbol *s = list.symbols[i];
                // Must select the same symbols as the first pass, or more entries could be written
                // than were allocated. Negative bindings became point 0 there and are skipped here
                // too.
                if (!s || s->binding < 64)
                    continue;
                // The stage goes in the upper 32 bits and the binding in the lower, so sorting
                // puts equal pairs side by side while the same binding in two stages stays
                // distinct.
                for (uint32_t stage = 0; stage < LINK_SLOT_COUNT; ++stage)
                    if (counts(program, s, stage))
                        pairs[n++] = ((uint64_t)stage << 32) | (uint32_t)s->binding;
            }
            std::sort(pairs, pairs + n);
            // After the sort, an entry differing from its predecessor starts a new pair: bindings
            // 70, 70, 90 in one stage add 2 buffers.
            for (uint64_t j = 0; j < n; ++j)
                if (j == 0 || pairs[j] != pairs[j - 1]) {
                    // The shift recovers the stage slot. The additions continue the counts from
                    // the bit sets, so low and high points end up in the same totals.
                    ++buffers[pairs[j] >> 32];
                    ++buffer_total;
                }
            cmem_heap_free(pairs);
        }
        each_stage([&](uint32_t s) {
            if (k.over(counters[s], 48 + s))
                k.fail("", "The number of %s atomic counters (%u) is greater than the maximum number allowed (%u).",
                       stage_name(s), shown(counters[s]), k.limit(48 + s));
            if (k.over(buffers[s], 42 + s))
                k.fail("", "The number of %s atomic counter buffers (%u) is greater than the maximum number allowed (%u).",
                       stage_name(s), shown(buffers[s]), k.limit(42 + s));
        });
        if (k.over(counter_total, 71))
            k.fail("", "The number of combined atomic counters (%u) is greater than the maximum number allowed (%u).",
                   shown(counter_total), k.limit(71));
        if (k.over(buffer_total, 70))
            k.fail("",
                   "The number of combined atomic counter buffers (%u) is greater than the maximum number allowed (%u).",
                   shown(buffer_total), k.limit(70));
    }

    /* 6. Stage interfaces. */
    for (uint64_t p = 0; p < program->pair_count && p < LINK_PAIR_MAX; ++p) {
        // The pair names its own producer and consumer. A failing pair sets the status but does
        // not keep the following pairs from being checked.
        const link_program_pair &pair = program->varyings[p];
        if (link_check_interface_limits(program, &pair, pair.producer, pair.consumer, limits, log, language) != 0)
            k.status = 3;
    }

    /* 7. Combined shader output resources. */
    {
        // The per-stage array is only there because the counting helper requires one; just the sum
        // is checked. Storage blocks and images enter it once per stage that uses them.
        uint64_t per_stage[LINK_SLOT_COUNT] = {}, sum = 0;
        linkp_count_list(program, program->storage_blocks, per_stage, &sum, instances);
        linkp_count_list(program, program->images, per_stage, &sum, location_count);
        if (program->stage_mask & (1u << LINK_SLOT_FRAGMENT))
            for (uint32_t i = 0; i < program->outputs.count; ++i) {
                // Fragment outputs add their locations, so an output array of 4 with one location
                // per element adds 4. The depth output is left out.
                const link_symbol *s = program->outputs.symbols[i];
                if (s && (s->active_stages & (1u << LINK_SLOT_FRAGMENT)) && !named(s, "gl_FragDepth"))
                    add(sum, s->location_count);
            }
        if (k.over(sum, 72))
            k.fail("", "Too many combined shader output resources.");
    }

    /* 8. Compute work groups. */
    if (program->stage_mask & (1u << LINK_SLOT_COMPUTE)) {
        static const char *const dimension[3] = { "Work group size for dimension X is too big.",
                                                  "Work group size for dimension Y is too big.",
                                                  "Work group size for dimension Z is too big." };
        // The three dimension limits are consecutive words, and each dimension that is too big
        // logs its own line.
        for (uint32_t d = 0; d < 3; ++d)
            if (k.over(program->local_size[d], 78 + d))
                k.fail("", dimension[d]);
        // The cast makes the multiplication 64-bit: 2048 * 2048 * 1024 is 4294967296, which would
        // wrap to 0 in 32 bits and pass the check.
        const uint64_t invocations = (uint64_t)program->local_size[0] * program->local_size[1] * program->local_size[2];
        if (k.over(invocations, 81))
            k.fail("", "Max number of total work group invocations exceeded.");
    }

    /* 9. Geometry output vertices. */
    if ((program->stage_mask & (1u << LINK_SLOT_GEOMETRY)) && k.over(program->gs_max_vertices, 84))
        k.fail("", "The number of geometry shader output vertices (%u) is greater than the maximum number allowed (%u).",
               (unsigned)program->gs_max_vertices, k.limit(84));
    return k.status;
}
