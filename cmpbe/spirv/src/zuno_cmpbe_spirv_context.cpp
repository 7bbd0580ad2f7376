/* The SPIR-V compile context: the members of a JSON "cmpbe_spirv_state"
 * object applied to the state record, in text order. Member names are the
 * record's field names; an array member may also be written one element
 * at a time as "name[index]". Every element lands inside its record: an
 * index or an array past a record's capacity is refused with the array's
 * element message, and values that later index eight-entry tables are
 * checked here. */
#include <string.h>

#include <initializer_list>

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/spirv/zuno_cmpbe_json.h"

namespace {

/* Most bindings a descriptor set may declare. */
constexpr int64_t SPIRVX_MAX_BINDINGS = 65536;

// State shared by one whole read. The rows of `capacity` go by set number and the columns by
// array: 0 bindings, 1 samplers, 2 yuv_data. Because it lasts for the whole call, a set named
// twice in the text finds the room its first mention allocated.
struct spirvx_reader {
    cmpbep_log *log;
    cmpbep_pool *arena;
    /* Elements each set's bindings, samplers and yuv_data arrays hold when
     * the reader made them; 0 for an array it did not make. */
    uint32_t capacity[CMPBE_SPIRV_DESCRIPTOR_SETS][3];
};

// Logs the message and returns 3, the result for refused input, so a caller can report and leave
// in one return statement. The other results used here are 0 for success and 2 for a failed
// allocation. `format` needs exactly one %s, which `field` fills.
int spirvx_fail(spirvx_reader &r, const char *format, const char *field)
{
    cmpbep_log_report(r.log, CMPBE_JSON_LOG_KIND, 0, format, field);
    return 3;
}

/* The member's name is exactly `name`. */
bool spirvx_is(const cmpbe_json_value *m, const char *name)
{
    // The lengths are compared first, so memcmp never reads past the member's name, and "bits"
    // does not match the longer "bits[1]".
    const size_t n = strlen(name);
    return m->name_length == n && memcmp(m->name, name, n) == 0;
}

/* The member is the indexed form "name[<decimal>...": the index (the rest
 * of the name is not examined); a number too large to be an index is
 * taken as UINT32_MAX. */
bool spirvx_indexed(const cmpbe_json_value *m, const char *name, uint32_t *index)
{
    const size_t n = strlen(name);
    // The name must be longer than the prefix plus its bracket, which keeps both the memcmp and
    // the read of name[n] inside it. For "bits[2]" n is 4, the length is 7 and name[4] is the
    // bracket.
    if (m->name_length <= n + 1 || memcmp(m->name, name, n) != 0 || m->name[n] != '[')
        return false;
    uint64_t v = 0;
    // Once v passes UINT32_MAX it stops growing, so a long run of digits cannot wrap round to a
    // small, valid-looking index. The largest value still multiplied is 4294967295, and ten times
    // that plus 9 fits easily in 64 bits.
    for (uint64_t i = n + 1; i < m->name_length && m->name[i] >= '0' && m->name[i] <= '9'; ++i)
        v = v > UINT32_MAX ? v : v * 10 + (uint64_t)(m->name[i] - '0');
    *index = v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    return true;
}

/* Which form a member takes of an array field. */
enum spirvx_form { SPIRVX_OTHER, SPIRVX_WHOLE, SPIRVX_ONE };

// `index` is written only when the result is SPIRVX_ONE. Callers start it at 0, and
// spirvx_elements does not use it for the whole form.
spirvx_form spirvx_array_form(const cmpbe_json_value *m, const char *name, uint32_t *index)
{
    if (spirvx_is(m, name))
        return SPIRVX_WHOLE;
    return spirvx_indexed(m, name, index) ? SPIRVX_ONE : SPIRVX_OTHER;
}

/* Calls `store(index, element)` for each element of an array member (or
 * the one element of its indexed form) after checking its kind and that
 * the index is below `capacity`; `prepare()` runs before the first
 * element is stored (0 to go on). 0, 2 or 3. */
template <typename Prepare, typename Store>
int spirvx_elements(spirvx_reader &r, const cmpbe_json_value *m, spirvx_form form, uint32_t index, const char *field,
                    uint32_t kind, const char *element_message, uint32_t capacity, Prepare prepare, Store store)
{
    // Only the whole form has to be an array. In the indexed form the member is itself the
    // element, and the loop checks its kind.
    if (form == SPIRVX_WHOLE && m->kind != CMPBE_JSON_ARRAY)
        return spirvx_fail(r, "Field '%s' requires an array value.\n", field);
    const cmpbe_json_value *e = form == SPIRVX_WHOLE ? m->value.children : m;
    // The whole form counts from 0 along the element list. The indexed form makes one pass and
    // then sets e to null, because m->next there is the next member of the enclosing object and
    // not another element. A null list stores nothing and never calls prepare().
    for (uint32_t i = form == SPIRVX_WHOLE ? 0 : index; e; ++i, e = form == SPIRVX_WHOLE ? e->next : nullptr) {
        // The test comes before prepare() and store(), so a refused element neither allocates nor
        // writes. Elements before it stay stored: with a capacity of 4, a five-element array fills
        // indexes 0 to 3 and is refused at i = 4.
        if (e->kind != kind || i >= capacity)
            return spirvx_fail(r, element_message, field);
        // This runs ahead of every store, not just the first, so a prepare() that allocates must
        // do nothing once its array exists.
        if (const int p = prepare())
            return p;
        if (const int s = store(i, e))
            return s;
    }
    return 0;
}

// For arrays that are part of their record and need no allocation before a store.
int spirvx_no_prepare() { return 0; }

// The memory belongs to the parser's arena, so nothing here frees it, and an array that is
// replaced simply stays behind. A null return is passed up as result 2.
template <typename T> T *spirvx_alloc(spirvx_reader &r, uint64_t count = 1)
{
    return static_cast<T *>(cmpbep_pool_alloc(r.arena, count * sizeof(T)));
}

// `*out` is written only on success, so after a refusal the caller still has its earlier value.
int spirvx_integer(spirvx_reader &r, const cmpbe_json_value *m, const char *field, int64_t *out)
{
    if (m->kind != CMPBE_JSON_INTEGER)
        return spirvx_fail(r, "Field '%s' requires an integer value.\n", field);
    *out = m->value.integer;
    return 0;
}

const char *const int_elements = "Field '%s' array elements require an integer value.\n";
const char *const object_elements = "Field '%s' array elements require an object value.\n";

// Updates the record in place: fields the object does not name keep their values, a name given
// twice takes the later value, and unknown names are skipped.
int spirvx_ycbcr(spirvx_reader &r, const cmpbe_json_value *object, cmpbe_ycbcr *y)
{
    for (const cmpbe_json_value *m = object->value.children; m; m = m->next) {
        int64_t v = 0;
        if (spirvx_is(m, "color_conversion") || spirvx_is(m, "range_expansion") || spirvx_is(m, "bit_depth")) {
            const char *field = spirvx_is(m, "color_conversion")  ? "color_conversion"
                                : spirvx_is(m, "range_expansion") ? "range_expansion"
                                                                  : "bit_depth";
            if (const int e = spirvx_integer(r, m, field, &v))
                return e;
            // The three names begin with different letters, so the first one is enough to pick the
            // destination.
            if (field[0] == 'c')
                y->color_conversion = (int32_t)v;
            else if (field[0] == 'r')
                y->range_expansion = (int32_t)v;
            else
                y->bit_depth = (uint8_t)v;
        } else if (spirvx_is(m, "swizzle")) {
            if (m->kind != CMPBE_JSON_OBJECT)
                return spirvx_fail(r, "Field '%s' requires an object value.\n", "swizzle");
            static const char *const names[4] = {"r", "g", "b", "a"};
            // Components are matched by name and may come in any order or be left out. An object
            // holding just "b" writes swizzle[2] and leaves the other three alone.
            for (const cmpbe_json_value *c = m->value.children; c; c = c->next)
                for (uint32_t k = 0; k < 4; ++k)
                    if (spirvx_is(c, names[k])) {
                        if (const int e = spirvx_integer(r, c, names[k], &v))
                            return e;
                        y->swizzle[k] = (int32_t)v;
                    }
        }
    }
    return 0;
}

/* A set's three per-binding arrays are sized by its max_bindings; when
 * that changes after they exist they are resized, keeping their entries,
 * so no array is ever shorter than the count that indexes it. An array the
 * reader made keeps its storage when it shrinks (the dropped entries are
 * cleared) and at least doubles when it grows: a text that keeps changing
 * the count costs the arena no more than twice the largest array. */
struct spirvx_set_arrays {
    // Writable copies of the set's three pointers, which the record keeps as pointers to const.
    // spirvx_set_layout works on these and writes them back once at its end.
    int32_t *bindings;
    int32_t *samplers;
    cmpbe_ycbcr *yuv_data;
};

template <typename T>
bool spirvx_resize(spirvx_reader &r, T **array, uint32_t *capacity, uint32_t from, uint32_t to)
{
    // An array that does not exist yet needs no resizing: its first element allocates it at
    // whatever max_bindings is by then.
    if (!*array || from == to)
        return true;
    // Clearing the dropped entries is what lets a later growth within capacity return without
    // touching memory. With capacity 8, going from 8 to 3 clears entries 3 to 7, and going on to 6
    // then exposes zeros in 3 to 5. An array with capacity 0 was supplied from outside and is not
    // cleared.
    if (*capacity != 0 && to < from) {
        memset(*array + to, 0, (size_t)(from - to) * sizeof(T));
        return true;
    }
    if (to <= *capacity)
        return true; /* the entries from `from` on are clear */
    // Doubling stops at SPIRVX_MAX_BINDINGS, which `to` cannot exceed because the caller has
    // checked it. From capacity 4, a count of 5 gives 8 entries and a count of 20 gives 20.
    const uint32_t doubled = *capacity > SPIRVX_MAX_BINDINGS / 2 ? (uint32_t)SPIRVX_MAX_BINDINGS : 2 * *capacity;
    const uint32_t size = *capacity == 0 ? to : doubled > to ? doubled : to;
    T *grown = spirvx_alloc<T>(r, size);
    if (!grown)
        return false;
    // The smaller count limits the copy. `to` is below `from` here only for an array the reader
    // did not make, which is replaced by a shorter copy.
    memcpy(grown, *array, (size_t)(from < to ? from : to) * sizeof(T));
    *array = grown;
    *capacity = size;
    return true;
}

// Applies one set's members in text order. Order matters: unless the set already has a count,
// max_bindings must come before the arrays it sizes. After an error the loop ends, but control
// still reaches the write-back below.
int spirvx_set_layout(spirvx_reader &r, const cmpbe_json_value *object, cmpbe_set_layout *set, uint32_t (&capacity)[3])
{
    spirvx_set_arrays a = {const_cast<int32_t *>(set->bindings), const_cast<int32_t *>(set->samplers),
                           const_cast<cmpbe_ycbcr *>(set->yuv_data)};
    int result = 0;
    for (const cmpbe_json_value *m = object->value.children; m && !result; m = m->next) {
        uint32_t index = 0;
        spirvx_form form;
        if (spirvx_is(m, "max_bindings")) {
            int64_t v = 0;
            if ((result = spirvx_integer(r, m, "max_bindings", &v)))
                break;
            if (v < 0 || v > SPIRVX_MAX_BINDINGS) {
                result = spirvx_fail(r, "Field '%s' is out of range.\n", "max_bindings");
                break;
            }
            // `from` is the old count, so all three arrays are resized before max_bindings is
            // changed. Storing the new count first would hide the change from spirvx_resize and
            // leave short arrays behind.
            if (!spirvx_resize(r, &a.bindings, &capacity[0], set->max_bindings, (uint32_t)v) ||
                !spirvx_resize(r, &a.samplers, &capacity[1], set->max_bindings, (uint32_t)v) ||
                !spirvx_resize(r, &a.yuv_data, &capacity[2], set->max_bindings, (uint32_t)v)) {
                result = 2;
                break;
            }
            set->max_bindings = (uint32_t)v;
            continue;
        }
        // At most one of the three names can match, and the loop is left after it. Their first
        // letters differ, so field[0] selects the array and its capacity column.
        for (const char *field : {"bindings", "samplers", "yuv_data"}) {
            if ((form = spirvx_array_form(m, field, &index)) == SPIRVX_OTHER)
                continue;
            const bool yuv = field[0] == 'y';
            int32_t **ints = field[0] == 'b' ? &a.bindings : &a.samplers;
            uint32_t &held = capacity[yuv ? 2 : field[0] == 'b' ? 0 : 1];
            auto prepare = [&]() -> int {
                // With a count of zero the capacity passed to spirvx_elements is UINT32_MAX, so
                // that an ordinary first element gets as far as this test and the log names
                // max_bindings instead of the element.
                if (set->max_bindings == 0)
                    return spirvx_fail(r, "Array size '%s' cannot be zero.\n", "max_bindings");
                // An existing array is kept, whether an earlier member made it or it was in the
                // record from the start. Indexed members therefore add to one array.
                if (yuv ? a.yuv_data != nullptr : *ints != nullptr)
                    return 0;
                held = set->max_bindings;
                if (yuv)
                    return (a.yuv_data = spirvx_alloc<cmpbe_ycbcr>(r, set->max_bindings)) ? 0 : 2;
                return (*ints = spirvx_alloc<int32_t>(r, set->max_bindings)) ? 0 : 2;
            };
            /* The array's size is checked once it exists: max_bindings. */
            result = spirvx_elements(
                r, m, form, index, field, yuv ? CMPBE_JSON_OBJECT : CMPBE_JSON_INTEGER,
                yuv ? object_elements : int_elements, set->max_bindings ? set->max_bindings : UINT32_MAX, prepare,
                [&](uint32_t i, const cmpbe_json_value *e) {
                    if (yuv)
                        return spirvx_ycbcr(r, e, &a.yuv_data[i]);
                    (*ints)[i] = (int32_t)e->value.integer;
                    return 0;
                });
            break;
        }
    }
    // The pointers are stored even after an error. An earlier max_bindings may already have raised
    // the count, and returning without this would leave the record with that count beside the old,
    // shorter arrays.
    set->bindings = a.bindings;
    set->samplers = a.samplers;
    set->yuv_data = a.yuv_data;
    return result;
}

int spirvx_resource_layout(spirvx_reader &r, const cmpbe_json_value *object, cmpbe_layout *layout)
{
    for (const cmpbe_json_value *m = object->value.children; m; m = m->next) {
        uint32_t index = 0;
        const spirvx_form form = spirvx_array_form(m, "cmpbe_layout", &index);
        if (form == SPIRVX_OTHER)
            continue;
        // The same index selects the set's record and its row of capacities, and the limit of
        // CMPBE_SPIRV_DESCRIPTOR_SETS covers both.
        if (const int e = spirvx_elements(r, m, form, index, "cmpbe_layout", CMPBE_JSON_OBJECT, object_elements,
                                          CMPBE_SPIRV_DESCRIPTOR_SETS, spirvx_no_prepare,
                                          [&](uint32_t i, const cmpbe_json_value *v) {
                                              return spirvx_set_layout(r, v, &layout->cmpbe_layout[i], r.capacity[i]);
                                          }))
            return e;
    }
    return 0;
}

int spirvx_subpass(spirvx_reader &r, const cmpbe_json_value *object, cmpbe_subpass_info *s)
{
    for (const cmpbe_json_value *m = object->value.children; m; m = m->next) {
        uint32_t index = 0;
        spirvx_form form;
        int e = 0;
        if ((form = spirvx_array_form(m, "physical_format", &index)) != SPIRVX_OTHER) {
            e = spirvx_elements(r, m, form, index, "physical_format", CMPBE_JSON_INTEGER, int_elements,
                                CMPBE_SPIRV_RENDER_TARGETS, spirvx_no_prepare,
                                [&](uint32_t i, const cmpbe_json_value *v) {
                                    s->physical_format[i] = (int32_t)v->value.integer;
                                    return 0;
                                });
        } else if ((form = spirvx_array_form(m, "output_to_physical", &index)) != SPIRVX_OTHER) {
            /* A render target 0-7, or 255 for none. */
            e = spirvx_elements(r, m, form, index, "output_to_physical", CMPBE_JSON_INTEGER, int_elements,
                                CMPBE_SPIRV_RENDER_TARGETS, spirvx_no_prepare,
                                [&](uint32_t i, const cmpbe_json_value *v) {
                                    const int64_t t = v->value.integer;
                                    // The test is made on the 64-bit value before it is narrowed.
                                    // Cast first, 256 would turn into 0 and pass as a render
                                    // target.
                                    if (!(t >= 0 && t < CMPBE_SPIRV_RENDER_TARGETS) && t != 255)
                                        return spirvx_fail(r, "Field '%s' is out of range.\n", "output_to_physical");
                                    s->output_to_physical[i] = (uint8_t)t;
                                    return 0;
                                });
        } else if ((form = spirvx_array_form(m, "input_physical_render_target", &index)) != SPIRVX_OTHER) {
            /* A render target 0-7, or one of the negative codes -3..-1. */
            e = spirvx_elements(r, m, form, index, "input_physical_render_target", CMPBE_JSON_INTEGER, int_elements,
                                CMPBE_SPIRV_RENDER_TARGETS, spirvx_no_prepare,
                                [&](uint32_t i, const cmpbe_json_value *v) {
                                    const int64_t t = v->value.integer;
                                    // The signed comparison admits -3 to 7, all of which int16_t
                                    // holds exactly.
                                    if (t < -3 || t >= CMPBE_SPIRV_RENDER_TARGETS)
                                        return spirvx_fail(r, "Field '%s' is out of range.\n",
                                                           "input_physical_render_target");
                                    s->input_physical_render_target[i] = (int16_t)t;
                                    return 0;
                                });
        }
        if (e)
            return e;
    }
    return 0;
}

int spirvx_blend(spirvx_reader &r, const cmpbe_json_value *object, blend_shader_state *b)
{
    for (const cmpbe_json_value *m = object->value.children; m; m = m->next) {
        uint32_t index = 0;
        spirvx_form form;
        int e = 0;
        if ((form = spirvx_array_form(m, "bits", &index)) != SPIRVX_OTHER) {
            e = spirvx_elements(r, m, form, index, "bits", CMPBE_JSON_INTEGER,
                                "Field '%s' array elements have an integer value.\n", 4, spirvx_no_prepare,
                                [&](uint32_t i, const cmpbe_json_value *v) {
                                    // The low 32 bits are kept, so -1 in the text stores
                                    // 0xFFFFFFFF.
                                    b->bits[i] = (uint32_t)v->value.integer;
                                    return 0;
                                });
        } else if ((form = spirvx_array_form(m, "blend_color", &index)) != SPIRVX_OTHER) {
            // Elements must have the floating point kind; one that the parser has classed as an
            // integer is refused, not converted.
            e = spirvx_elements(r, m, form, index, "blend_color", CMPBE_JSON_FLOAT,
                                "Field '%s' array elements have a floating point value.\n", 4, spirvx_no_prepare,
                                [&](uint32_t i, const cmpbe_json_value *v) {
                                    b->blend_color[i] = (float)v->value.number;
                                    return 0;
                                });
        } else if (spirvx_is(m, "mrt")) {
            int64_t v = 0;
            if (!(e = spirvx_integer(r, m, "mrt", &v))) {
                // One integer carries two fields: the upper half of its low 32 bits is
                // target_index and the lower half is multi_target. For example 131073, which is
                // 0x20001, gives target_index 2 and multi_target 1.
                b->target_index = (uint16_t)((uint64_t)v >> 16);
                b->multi_target = (uint16_t)v;
            }
        }
        if (e)
            return e;
    }
    return 0;
}

// Applies the top-level members, passing nested objects to the readers above. Nothing is rolled
// back: when a member is refused, those before it have already changed `state`.
int spirvx_state(spirvx_reader &r, const cmpbe_json_value *object, cmpbe_spirv_state *state)
{
    for (const cmpbe_json_value *m = object->value.children; m; m = m->next) {
        uint32_t index = 0;
        spirvx_form form;
        int e = 0;
        if (spirvx_is(m, "resource_layout") || spirvx_is(m, "subpass_info")) {
            const bool layout = m->name[0] == 'r';
            if (m->kind != CMPBE_JSON_OBJECT)
                return spirvx_fail(r, "Field '%s' requires an object value.\n",
                                   layout ? "resource_layout" : "subpass_info");
            if (layout) {
                // A layout already in the state is updated in place, so it must be writable
                // although the state points to it as const. A second "resource_layout" member
                // likewise adds to the first one.
                cmpbe_layout *l = const_cast<cmpbe_layout *>(state->resource_layout);
                if (!l && !(l = spirvx_alloc<cmpbe_layout>(r)))
                    return 2;
                state->resource_layout = l;
                e = spirvx_resource_layout(r, m, l);
            } else {
                cmpbe_subpass_info *s = const_cast<cmpbe_subpass_info *>(state->subpass_info);
                if (!s && !(s = spirvx_alloc<cmpbe_subpass_info>(r)))
                    return 2;
                state->subpass_info = s;
                e = spirvx_subpass(r, m, s);
            }
        } else if ((form = spirvx_array_form(m, "blend_state", &index)) != SPIRVX_OTHER) {
            e = spirvx_elements(r, m, form, index, "blend_state", CMPBE_JSON_OBJECT, object_elements,
                                CMPBE_SPIRV_RENDER_TARGETS, spirvx_no_prepare,
                                [&](uint32_t i, const cmpbe_json_value *v) {
                                    // A blend record is allocated only for a target the text
                                    // names, and later mentions of that target update the same
                                    // record. The pointers of other targets are left as they were.
                                    blend_shader_state *b = const_cast<blend_shader_state *>(state->blend_state[i]);
                                    if (!b && !(b = spirvx_alloc<blend_shader_state>(r)))
                                        return 2;
                                    state->blend_state[i] = b;
                                    return spirvx_blend(r, v, b);
                                });
        } else if ((form = spirvx_array_form(m, "need_blend_shader", &index)) != SPIRVX_OTHER) {
            e = spirvx_elements(r, m, form, index, "need_blend_shader", CMPBE_JSON_BOOLEAN,
                                "Field '%s' array elements require a boolean value.\n", CMPBE_SPIRV_RENDER_TARGETS,
                                spirvx_no_prepare, [&](uint32_t i, const cmpbe_json_value *v) {
                                    state->need_blend_shader[i] = (uint8_t)v->value.boolean;
                                    return 0;
                                });
        } else if (spirvx_is(m, "viewport_count")) {
            int64_t v = 0;
            if (!(e = spirvx_integer(r, m, "viewport_count", &v)))
                state->viewport_count = (int32_t)v;
        } else if (spirvx_is(m, "is_alpha_to_coverage_enabled")) {
            if (m->kind != CMPBE_JSON_BOOLEAN)
                return spirvx_fail(r, "Field '%s' requires a boolean value.\n", "is_alpha_to_coverage_enabled");
            state->is_alpha_to_coverage_enabled = (uint8_t)m->value.boolean;
        }
        if (e)
            return e;
    }
    return 0;
}

} // namespace

// Returns 0 when the text was applied, 2 when memory ran out and 3 when the text was refused.
// `parser` must already hold the parsed tree in `root`.
int cmpbep_json_read_spirv_state(cmpbe_json_parser *parser, cmpbe_spirv_state *state)
{
    // The empty braces set every capacity to 0, so arrays already in `state`, including those of
    // an earlier call, count as not made by this reader and are replaced when they have to change
    // size.
    spirvx_reader r = {parser->log, parser->arena, {}};
    if (!parser->root || parser->root->kind != CMPBE_JSON_OBJECT) {
        cmpbep_log_report(parser->log, CMPBE_JSON_LOG_KIND, (uint32_t)parser->position,
                          "Top-level object is missing.\n");
        return 3;
    }
    for (const cmpbe_json_value *m = parser->root->value.children; m; m = m->next) {
        // Other top-level members are skipped. If the name occurs more than once, each object is
        // applied over the last, and if it does not occur, the result is 0 and `state` is
        // unchanged.
        if (!spirvx_is(m, "cmpbe_spirv_state"))
            continue;
        if (m->kind != CMPBE_JSON_OBJECT) {
            cmpbep_log_report(r.log, CMPBE_JSON_LOG_KIND, 0, "Type 'cmpbe_spirv_state' requires an object value.\n");
            return 3;
        }
        if (const int e = spirvx_state(r, m, state))
            return e;
    }
    return 0;
}
