/* Transform-feedback varyings: each requested name is resolved to an
 * output of the capturing stage and a range of its locations; captured
 * outputs are prepared for full-precision capture; the list is checked
 * against the rules and the capture limits. Duplicate and containment
 * checks look entries up by first location, so a long request costs
 * n log n, not n squared. */
#include <stdlib.h>
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_limits.h"
#include "gles/linker/src/zuno_link_xfb.h"

// Resolves a transform-feedback request into a record of parallel arrays, where index j holds one
// entry's name, symbol and first and last location. link_xfb_varyings_build fills the arrays,
// widens the captured symbols in place, and then, if limits are given, runs linkp_validate
// followed by linkp_check_limits. That order matters: validation turns away null symbols before
// the limit check counts their components. Status is 0, 2 for failed memory or 3 for a logged
// violation, and either failure releases the record. The constant below is the unsigned view of
// the -1 stored for an unknown location.
#define LINKP_XFB_NONE 0xffffffffu

// Edits the linked symbol itself, not a copy, walking from an array through its elements to the
// innermost type. A null symbol is a no-op, and a second run on the same symbol changes nothing
// more, so a symbol requested twice does no harm here.
static void linkp_prepare_capture(link_symbol *s)
{
    for (; s; s = s->kind == LINK_TYPE_ARRAY ? s->array.element : nullptr) {
        s->precision = 1;
        // Rounds up to a multiple of four at every level: 6 becomes 8, and 8 stays 8.
        s->byte_size = (uint32_t)(((uint64_t)s->byte_size + 3) & ~3ull);
        // The scalar size sits in a different member for basic and for matrix types, so the kind
        // decides which one is written; other kinds have none to set here.
        if (s->kind == LINK_TYPE_FLOAT || s->kind == LINK_TYPE_INT || s->kind == LINK_TYPE_UINT)
            s->basic.scalar_size = 2;
        else if (s->kind == LINK_TYPE_MATRIX)
            s->matrix.scalar_size = 2;
        if (s->kind != LINK_TYPE_ARRAY)
            break;
    }
}

// A plain struct yields false, because the caller reports it with its own message. Nested arrays
// are stripped down to the innermost type before the test.
static bool linkp_array_of_struct(const link_symbol *s)
{
    if (s->kind != LINK_TYPE_ARRAY)
        return false;
    const link_symbol *inner = link_symbol_strip_arrays(s);
    return inner && inner->kind == LINK_TYPE_STRUCT;
}

namespace {
// One row of the lookup table: a first location and the request index it came from.
struct by_first {
    uint32_t first;
    uint32_t index;
};
} // namespace

// Ties on location are broken by request index, which keeps the order defined although qsort is
// not stable, and makes duplicates come out in request order. Values are compared rather than
// subtracted, since a difference of two uint32_t values may not fit an int.
static int linkp_by_first_compare(const void *a, const void *b)
{
    const by_first &x = *static_cast<const by_first *>(a);
    const by_first &y = *static_cast<const by_first *>(b);
    if (x.first != y.first)
        return x.first < y.first ? -1 : 1;
    return x.index < y.index ? -1 : (x.index > y.index ? 1 : 0);
}

static int linkp_index_compare(const void *a, const void *b)
{
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* The first position in the sorted table whose first location is >= f. */
static uint32_t linkp_lower_bound(const by_first *table, uint32_t n, uint32_t f)
{
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        // With first locations 2, 4, 4, 7 and f = 4, mid goes 2, 1, 0 and the result is 1, the
        // first of the equal rows. When no row reaches f the result is n, so callers test the
        // position before reading.
        const uint32_t mid = lo + (hi - lo) / 2;
        if (table[mid].first < f)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Logs each violation it meets and carries on, so one link reports them all; only failed scratch
// memory ends it early, with 2.
static int linkp_validate(cctx_context *ctx, const link_xfb_varyings *r, uint32_t stage, link_log *log)
{
    int status = 0;
    for (uint32_t j = 0; j < r->count; ++j) {
        const link_symbol *s = r->symbols[j];
        // A name that resolved to nothing has a null symbol and gets the same message as an output
        // that this stage does not declare.
        if (s && (s->declared_stages & (1u << stage))) {
            if (s->kind == LINK_TYPE_STRUCT) {
                link_log_addf(log, "",
                              "Variable %s specified in the transform feedback varying array is of type struct.\n"
                              "Struct members must be specified individually.",
                              r->names[j]);
                status = 3;
            } else if (linkp_array_of_struct(s)) {
                link_log_addf(log, "",
                              "Variable %s specified in the transform feedback varying array is of type array of "
                              "struct.\nStruct members of array elements must be specified individually.",
                              r->names[j]);
                status = 3;
            }
        } else {
            link_log_addf(log, "",
                          "Variable specified in the transform feedback varyings array is not declared as an output "
                          "in the %s shader.",
                          link_stage_name(stage));
            status = 3;
        }
    }
    /* Entries with a known first location, ordered by it. */
    by_first *table = static_cast<by_first *>(linkp_linear_alloc(ctx, sizeof(by_first) * (r->count + 1u)));
    uint32_t *scratch = static_cast<uint32_t *>(linkp_linear_alloc(ctx, sizeof(uint32_t) * (r->count + 1u)));
    if (!table || !scratch)
        return 2;
    // Entries without a location stay out of the table; otherwise they would all share the value
    // of LINKP_XFB_NONE and be reported as duplicates of one another.
    uint32_t n = 0;
    for (uint32_t j = 0; j < r->count; ++j)
        if ((uint32_t)r->first_locations[j] != LINKP_XFB_NONE)
            table[n++] = { (uint32_t)r->first_locations[j], j };
    qsort(table, n, sizeof(by_first), linkp_by_first_compare);
    for (uint32_t j = 0; j < r->count; ++j) {
        const uint32_t first = (uint32_t)r->first_locations[j];
        if (first == LINKP_XFB_NONE)
            continue;
        /* Later entries with the same first location, in request order. */
        for (uint32_t at = linkp_lower_bound(table, n, first); at < n && table[at].first == first; ++at)
            if (table[at].index > j) {
                link_log_addf(log, "",
                              "More than one entry in the transform feedback varying array refers to the same output "
                              "variable %s.",
                              r->names[j]);
                status = 3;
            }
        const link_symbol *s = r->symbols[j];
        // Only arrays are searched for contained entries; a matrix also records a range but is
        // skipped.
        if (!s || s->kind != LINK_TYPE_ARRAY)
            continue;
        const uint32_t last = (uint32_t)r->last_locations[j];
        uint32_t found = 0;
        // An array at locations 4 to 7 catches an entry whose first location is 6. An entry
        // starting at 4 is caught too, so a repeated array is logged both as a duplicate and as
        // contained.
        for (uint32_t at = linkp_lower_bound(table, n, first); at < n && table[at].first <= last; ++at)
            if (table[at].index != j)
                scratch[found++] = table[at].index;
        // The table yields hits by location; sorting the indices puts the messages in request
        // order. At most n - 1 hits are stored, so scratch cannot overflow.
        qsort(scratch, found, sizeof(uint32_t), linkp_index_compare);
        for (uint32_t k = 0; k < found; ++k) {
            link_log_addf(log, "",
                          "An entry of the transform feedback varying array is an element of an array which is "
                          "already captured: %s iscontained in %s.",
                          r->names[scratch[k]], r->names[j]);
            status = 3;
        }
    }
    return status;
}

// Expects every symbol to be non-null, as linkp_validate has established. Mode 0 limits the sum
// over all entries, mode 1 limits the entry count and each entry alone; other modes are not
// checked.
static int linkp_check_limits(const link_xfb_varyings *r, const link_limits *limits, link_log *log)
{
    int status = 0;
    if (r->buffer_mode == 0) {
        uint64_t sum = 0;
        for (uint32_t j = 0; j < r->count; ++j) {
            const uint64_t n = link_type_component_count(r->symbols[j]);
            // The sum sticks at the maximum instead of wrapping, so a huge request cannot come out
            // below the limit.
            sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
        }
        const uint32_t limit = limits->words[86];
        // UINT32_MAX means no limit. Counts of 4, 4 and 1 sum to 9, which fails a limit of 8 and
        // passes a limit of 9.
        if (limit != UINT32_MAX && sum > limit) {
            link_log_addf(log, "",
                          "The total number of components to capture is %u and is greater than theconstant "
                          "GL_MAX_TRANSFORM_FEEDBACK_INTERLEAVED_COMPONENTS = %u.",
                          sum > UINT32_MAX ? UINT32_MAX : (unsigned)sum, limit);
            status = 3;
        }
    } else if (r->buffer_mode == 1) {
        const uint32_t attribs = limits->words[87], components = limits->words[88];
        if (attribs != UINT32_MAX && r->count > attribs) {
            link_log_addf(log, "",
                          "The number of variables specified in varyings is %u and is greater than the constant "
                          "GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_ATTRIBS = %u.",
                          r->count, attribs);
            status = 3;
        }
        for (uint32_t j = 0; j < r->count; ++j) {
            const uint64_t n = link_type_component_count(r->symbols[j]);
            if (components != UINT32_MAX && n > components) {
                link_log_addf(log, "",
                              "The number of components to capture in any output in varyings is %u and is greater "
                              "than the constant GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_COMPONENTS = %u.",
                              n > UINT32_MAX ? UINT32_MAX : (unsigned)n, components);
                status = 3;
            }
        }
    }
    return status;
}

int link_xfb_varyings_build(cctx_context *ctx, link_xfb_varyings *r, link_symbol *const *outputs,
                            uint64_t output_count, uint32_t stage, const link_xfb_request *request,
                            const link_limits *limits, link_log *log)
{
    // The record must be initialized on entry, because its previous contents are released first.
    // An empty request therefore still clears an old record.
    link_xfb_record_free(r);
    if (!request || request->count == 0)
        return 0;
    r->buffer_mode = request->buffer_mode;
    r->stage = stage;
    const uint32_t count = request->count;
    cmem_heap *heap = &ctx->cpom.heap;
    r->names = static_cast<char **>(linkp_heap_alloc(heap, sizeof(char *) * count));
    r->first_locations = static_cast<int32_t *>(linkp_heap_alloc(heap, sizeof(int32_t) * count));
    r->last_locations = static_cast<int32_t *>(linkp_heap_alloc(heap, sizeof(int32_t) * count));
    r->symbols = static_cast<const link_symbol **>(linkp_heap_alloc(heap, sizeof(link_symbol *) * count));
    // Names are allocated one by one below, so the array is nulled before the first failure exit;
    // a release then finds null, not garbage, in the slots not yet filled.
    if (r->names)
        memset(r->names, 0, sizeof(char *) * count);
    r->count = count;
    if (!r->names || !r->first_locations || !r->last_locations || !r->symbols) {
        link_xfb_record_free(r);
        return 2;
    }
    // A null symbol marks an unresolved name for the rest of the build.
    memset(r->symbols, 0, sizeof(link_symbol *) * count);
    for (uint32_t j = 0; j < count; ++j) {
        const char *name = request->names ? request->names[j] : nullptr;
        // A null name becomes an empty string, and a longer one is cut at LINK_NAME_COMPARE_MAX
        // characters; the copy adds its own terminator.
        const size_t length = name ? cutils_cstr_strnlen(name, LINK_NAME_COMPARE_MAX) : 0;
        r->names[j] = static_cast<char *>(linkp_heap_alloc(heap, length + 1));
        if (!r->names[j]) {
            link_xfb_record_free(r);
            return 2;
        }
        if (length)
            memcpy(r->names[j], name, length);
        r->names[j][length] = '\0';
    }
    bool complete = true;
    for (uint32_t j = 0; j < count; ++j) {
        // Only this local pointer is redirected for the two built-ins. The record keeps the
        // requested spelling, which the log messages then show.
        const char *name = r->names[j];
        uint32_t semantics = 0;
        if (strcmp(name, "gl_Position") == 0) {
            name = "gl_zuno_XFB_Position";
            semantics = LINK_SEM_POSITION;
        } else if (strcmp(name, "gl_PointSize") == 0) {
            name = "gl_zuno_XFB_PointSize";
            semantics = LINK_SEM_POINTSIZE;
        }
        int32_t location = 0;
        uint32_t offset = 0;
        const link_symbol *top = nullptr;
        const link_symbol *node = link_symbols_find(outputs, output_count, name, 1, &location, &offset, &top);
        // Set before any exit from this iteration, so an entry that cannot be placed keeps -1 and
        // takes no part in the overlap checks.
        r->first_locations[j] = r->last_locations[j] = -1;
        if (!node || !top) {
            complete = false;
            continue;
        }
        // Marks the caller's own output symbol, and the mark stays even if the build fails later.
        if (semantics)
            const_cast<link_symbol *>(top)->semantics = semantics;
        r->symbols[j] = node;
        const int32_t slot = stage < LINK_SLOT_COUNT ? top->stage_location[stage] : -1;
        // Distance of the found node from the start of its top-level output. With the output
        // assigned at 10, the node at 12 and the stage slot at 4, first is 6; a location count of
        // 3 makes last 8.
        const int64_t within = (int64_t)location - top->assigned_location;
        if (slot >= 0 && within >= 0 && (int64_t)slot + within < INT32_MAX) {
            int64_t first = slot + within, last = first;
            if ((node->kind == LINK_TYPE_MATRIX || node->kind == LINK_TYPE_ARRAY) && node->location_count)
                last = first + node->location_count - 1;
            r->first_locations[j] = (int32_t)first;
            r->last_locations[j] = last < INT32_MAX ? (int32_t)last : INT32_MAX;
        }
    }
    // One unresolved name leaves every symbol unwidened, and it also keeps null symbols out of
    // this step.
    if (complete)
        for (uint32_t j = 0; j < count; ++j)
            linkp_prepare_capture(const_cast<link_symbol *>(r->symbols[j]));
    // Here unresolved names are not an error: the record is kept, with null symbols and locations
    // of -1.
    if (!limits)
        return 0;
    int status = linkp_validate(ctx, r, stage, log);
    if (status == 0)
        status = linkp_check_limits(r, limits, log);
    if (status != 0)
        link_xfb_record_free(r);
    return status;
}
