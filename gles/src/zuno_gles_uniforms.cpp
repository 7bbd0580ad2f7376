/* Uniform values: the value map a link builds, glUniform* through the
 * current program or a program name, validated against the uniform's type
 * and stored into every stage that keeps the value, and glGetUniform*. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"

// Message ids that go with the GL error code in gles_set_error. glesp_type_check returns some of
// them as its verdict, with 0 for a call that fits, so an id used there must not be 0.
constexpr uint32_t GLESP_MSG_INVALID_LOCATION = 16;
constexpr uint32_t GLESP_MSG_COUNT_NEGATIVE = 17;
constexpr uint32_t GLESP_MSG_NO_PROGRAM = 19;
constexpr uint32_t GLESP_MSG_NOT_ARRAY = 20;
constexpr uint32_t GLESP_MSG_NOT_MATRIX = 21;
constexpr uint32_t GLESP_MSG_SIZE = 23;
constexpr uint32_t GLESP_MSG_SAMPLER_CALL = 24;
constexpr uint32_t GLESP_MSG_IMAGE_CALL = 25;
constexpr uint32_t GLESP_MSG_INT_ON_FLOAT = 26;
constexpr uint32_t GLESP_MSG_FLOAT_ON_INT = 27;
constexpr uint32_t GLESP_MSG_OUTPUT_NULL = 61;
constexpr uint32_t GLESP_MSG_UNIT_RANGE = 62;
constexpr uint32_t GLESP_MSG_SIGNED_ON_UINT = 166;
constexpr uint32_t GLESP_MSG_UNSIGNED_ON_INT = 167;
constexpr uint32_t GLESP_MSG_BUFFER_SMALL = 170;

/* Texture units a sampler may be given. */
#define GLESP_TEXTURE_UNITS 96u

// The base type of the call, not of the uniform. The value also fills eight bits of the shape word
// in glesp_cache_key, so the three must stay distinct and below 256.
constexpr uint32_t GLESP_FLOAT = 0, GLESP_INT = 1, GLESP_UINT = 2;

/* ---- Types ---- */

struct glesp_opaque_type {
    // Compared after glesp_opaque has cleared bit 30 of the code it looks for, so an entry stored
    // with that bit set would not be found.
    uint32_t code;
    GLenum type;
    // Picks the class's mask in unit_masks and its range of descriptor slots.
    uint32_t sampler_class;
};

static const glesp_opaque_type glesp_opaque_types[] = {
#define GLES_OPAQUE_TYPE(code, type, sampler_class) { code, type, sampler_class },
#include "gles/src/zuno_gles_opaque_types.def"
#undef GLES_OPAQUE_TYPE
};

// Linear search in which the first entry with a matching code wins; null when the table has none.
static const glesp_opaque_type *glesp_opaque(uint32_t code)
{
    code &= ~(1u << 30); /* a flag, not part of the kind */
    for (const glesp_opaque_type &t : glesp_opaque_types)
        if (t.code == code)
            return &t;
    return nullptr;
}

// 255 stands for a code the table lacks. gles_uniform_value_map_build refuses any class at or
// above GLES_SAMPLER_CLASSES, so an unknown sampler type fails there instead of indexing past the
// masks.
uint32_t gles_sampler_type_class(uint32_t code)
{
    const glesp_opaque_type *t = glesp_opaque(code);
    return t ? t->sampler_class : 255u;
}

// Returns 1 with both outputs written, or 0 with both left as they were: for a null symbol, an
// unlisted sampler type, a size out of range or a kind with no GL type. The result is gathered in
// locals to keep that promise.
int gles_uniform_type_to_gl(const link_symbol *symbol, GLenum *type, GLint *size)
{
    GLint length = 1;
    const link_symbol *leaf = symbol;
    // The size comes from the outermost array, the type from what is left once the arrays are
    // stripped: vec3 a[5] gives GL_FLOAT_VEC3 and 5, a plain vec3 gives 1.
    if (leaf && leaf->kind == LINK_TYPE_ARRAY) {
        // A length beyond what a GLint holds is reported as INT32_MAX, since the plain cast could
        // turn it negative.
        length = leaf->array.length > INT32_MAX ? INT32_MAX : (GLint)leaf->array.length;
        leaf = link_symbol_strip_arrays(leaf);
    }
    if (!leaf)
        return 0;
    // Indexed by kind minus LINK_TYPE_FLOAT, so the rows must follow the order of the link kinds:
    // float, int, bool, uint. Reordering either side alone would report wrong types.
    static const GLenum vectors[4][4] = {
        { GL_FLOAT, GL_FLOAT_VEC2, GL_FLOAT_VEC3, GL_FLOAT_VEC4 },
        { GL_INT, GL_INT_VEC2, GL_INT_VEC3, GL_INT_VEC4 },
        { GL_BOOL, GL_BOOL_VEC2, GL_BOOL_VEC3, GL_BOOL_VEC4 },
        { GL_UNSIGNED_INT, GL_UNSIGNED_INT_VEC2, GL_UNSIGNED_INT_VEC3, GL_UNSIGNED_INT_VEC4 },
    };
    // Columns come first, then rows, both less 2: three columns of two rows is matrices[1][0],
    // GL_FLOAT_MAT3x2.
    static const GLenum matrices[3][3] = {
        { GL_FLOAT_MAT2, GL_FLOAT_MAT2x3, GL_FLOAT_MAT2x4 },
        { GL_FLOAT_MAT3x2, GL_FLOAT_MAT3, GL_FLOAT_MAT3x4 },
        { GL_FLOAT_MAT4x2, GL_FLOAT_MAT4x3, GL_FLOAT_MAT4 },
    };
    GLenum t = 0;
    switch (leaf->kind) {
    case LINK_TYPE_FLOAT:
    case LINK_TYPE_INT:
    case LINK_TYPE_BOOL:
    case LINK_TYPE_UINT:
        // Sizes outside 1 to 4 would index past the table; they leave t at 0 and end in the
        // failure return.
        if (leaf->basic.vector_size >= 1 && leaf->basic.vector_size <= 4)
            t = vectors[leaf->kind - LINK_TYPE_FLOAT][leaf->basic.vector_size - 1];
        break;
    case LINK_TYPE_MATRIX: {
        uint32_t columns, rows;
        link_symbol_matrix_size(leaf, &columns, &rows);
        if (columns >= 2 && columns <= 4 && rows >= 2 && rows <= 4)
            t = matrices[columns - 2][rows - 2];
        break;
    }
    case LINK_TYPE_ATOMIC_COUNTER: t = GL_UNSIGNED_INT_ATOMIC_COUNTER; break;
    case LINK_TYPE_SAMPLER: {
        const glesp_opaque_type *o = glesp_opaque(leaf->sampler_type);
        t = o ? o->type : 0;
        break;
    }
    default: break;
    }
    // 0 serves as "no GL type found" for each of the cases above, so a new case that finds nothing
    // has to leave t at 0.
    if (!t)
        return 0;
    *type = t;
    *size = length;
    return 1;
}

/* ---- The value map ---- */

/* Columns and rows of a plain uniform's element (a vector has 1 column). */
static void glesp_shape(const link_symbol *leaf, uint32_t *columns, uint32_t *rows)
{
    if (leaf->kind == LINK_TYPE_MATRIX) {
        link_symbol_matrix_size(leaf, columns, rows);
    } else {
        *columns = 1;
        *rows = leaf->basic.vector_size;
    }
}

// The 32-bit words one element takes in its shadow: 3 for a vec3, 12 for a mat3x4. The largest
// shape, a mat4, gives 16, which is what the word arrays in glesp_store_plain and glesp_get are
// sized for.
static uint32_t glesp_components(const link_symbol *leaf)
{
    uint32_t columns, rows;
    glesp_shape(leaf, &columns, &rows);
    return columns * rows;
}

// Also used by the build on a half-allocated map. Clearing the struct leaves location_count at 0,
// so a later glesp_value_at finds nothing instead of reading released memory.
void gles_uniform_value_map_free(gles_uniform_value_map *map)
{
    cmem_heap_free(map->locations);
    cmem_heap_free(map->values);
    cmem_heap_free(map->shadows);
    memset(map, 0, sizeof(*map));
}

/* The unit a sampler location starts with: its declaration's binding,
 * counted on over an array's elements. */
static uint32_t glesp_initial_unit(const link_resource_table *t, uint64_t map_index)
{
    // A symbol covers location_count table positions from assigned_location on. With
    // assigned_location 4 and a count of 3 it covers 4 to 6, and map_index 5 asks for the binding
    // of element 1.
    for (uint64_t i = 0; i < t->symbol_count; ++i) {
        const link_symbol *s = t->symbols[i];
        if (!s || s->assigned_location < 0 || map_index < (uint64_t)s->assigned_location ||
            map_index >= (uint64_t)s->assigned_location + s->location_count)
            continue;
        return (uint32_t)link_symbol_element_binding(s, map_index - (uint64_t)s->assigned_location);
    }
    // No symbol covers the position: the sampler starts on unit 0.
    return 0;
}

/* Bit u of a class's mask: a sampler of the class reads unit u. */
static void glesp_sampler_masks(gles_program_link_result *result)
{
    // Rebuilt from nothing on each call. Two samplers of a class may share a unit, so when one
    // moves away its old bit cannot simply be cleared.
    memset(result->unit_masks, 0, sizeof(result->unit_masks));
    const gles_uniform_value_map *map = &result->values;
    for (uint32_t i = 0; i < map->value_count; ++i) {
        const gles_uniform_value &v = map->values[i];
        if (v.kind == GLES_UNIFORM_SAMPLER && v.sampler_class < GLES_SAMPLER_CLASSES)
            result->unit_masks[v.sampler_class] |= 1u << (v.unit % 32u);
    }
    result->sampler_classes = 0;
    // Bit c is set when class c has at least one sampler, judged by its mask being non-zero.
    for (uint32_t c = 0; c < GLES_SAMPLER_CLASSES; ++c)
        result->sampler_classes |= (result->unit_masks[c] != 0) << c;
    result->samplers_overlap = !gles_program_validate_samplers(result);
}

// Each class owns a run of 96 slots, so unit 5 of class 2 is slot 5 + 2 * 96 = 197. Units below 96
// keep the runs apart. The caller must have set both unit and sampler_class, and result->instance
// must exist.
static void glesp_sampler_to_instance(gles_program_link_result *result, const gles_uniform_value &v)
{
    /* The texture descriptor slot the stages read. */
    link_program_instance_set_uniform_int(result->instance, v.entry, v.unit + v.sampler_class * GLESP_TEXTURE_UNITS);
}

// Works in two passes over the same tables: the first sizes the three arrays, the second fills
// them. Returns 0 on success, also for a program without locations, 2 when an allocation fails and
// 3 for an unknown sampler class; both failures free the map. result->values must arrive zeroed,
// because value_count is counted up from what it holds.
int gles_uniform_value_map_build(gles_context *ctx, gles_program_link_result *result)
{
    link_resource_summary *summary = result->instance->program->summary;
    // The order matters when two tables name the same location: the fill pass keeps the first
    // claim, so plain uniforms win over samplers and samplers over images.
    const struct {
        uint32_t table;
        uint32_t kind;
    } sources[] = {
        { LINK_TABLE_UNIFORMS, GLES_UNIFORM_SHADOWED },
        { LINK_TABLE_SAMPLERS, GLES_UNIFORM_SAMPLER },
        { LINK_TABLE_IMAGES, GLES_UNIFORM_IMAGE },
    };
    // Entries that repeat a location are counted here but skipped by the fill, so count and
    // shadow_bytes are upper bounds, while value_count ends as the true number.
    uint32_t count = 0, highest = 0;
    uint64_t shadow_bytes = 0;
    for (const auto &source : sources) {
        const link_resource_table *t = link_summary_table(summary, source.table);
        for (uint64_t i = 0; i < t->location_count; ++i) {
            const link_location_entry &e = t->locations[i];
            // Bounds the size of the locations array. The fill pass must apply the same range
            // test, or it would write outside the arrays sized here.
            if (e.location < 0 || (uint32_t)e.location >= GLES_PROGRAM_MAX_LOCATIONS)
                continue;
            ++count;
            // One past the largest location, the length of the lookup array: locations 0 and 7
            // give 8 entries, of which six stay unused.
            highest = (uint32_t)e.location + 1u > highest ? (uint32_t)e.location + 1u : highest;
            const link_symbol *leaf = link_location_entry_symbol(&e);
            // An entry stands for one element, so a vec3 array of two elements adds 12 bytes
            // twice. Entries without a symbol add nothing and get no shadow later.
            if (source.kind == GLES_UNIFORM_SHADOWED && leaf)
                shadow_bytes += 4u * glesp_components(leaf);
        }
    }
    gles_uniform_value_map *map = &result->values;
    // With no locations the map keeps location_count 0, and each lookup in it gives null.
    if (count == 0)
        return 0;
    map->locations = static_cast<int32_t *>(cmem_heap_alloc(ctx->heap, highest * sizeof(int32_t)));
    map->values = static_cast<gles_uniform_value *>(cmem_heap_alloc(ctx->heap, count * sizeof(gles_uniform_value)));
    // A program with just samplers or images needs no shadows. The null pointer is then no
    // failure, which is why the check below tests shadow_bytes as well.
    map->shadows = shadow_bytes ? static_cast<uint8_t *>(cmem_heap_alloc(ctx->heap, (size_t)shadow_bytes)) : nullptr;
    if (!map->locations || !map->values || (shadow_bytes && !map->shadows)) {
        gles_uniform_value_map_free(map);
        return 2;
    }
    // Zeroed values start with cache_elements 0, so the first upload to a location goes through
    // the full checks. Zeroed shadows make a query before any upload return 0.
    memset(map->values, 0, count * sizeof(gles_uniform_value));
    if (map->shadows)
        memset(map->shadows, 0, (size_t)shadow_bytes);
    // -1 marks a location without a value. This has to come before the fill, which takes an entry
    // of 0 or more as already claimed.
    for (uint32_t l = 0; l < highest; ++l)
        map->locations[l] = -1;
    map->location_count = highest;
    uint64_t shadow_at = 0;
    for (const auto &source : sources) {
        const link_resource_table *t = link_summary_table(summary, source.table);
        for (uint64_t i = 0; i < t->location_count; ++i) {
            const link_location_entry &e = t->locations[i];
            if (e.location < 0 || (uint32_t)e.location >= GLES_PROGRAM_MAX_LOCATIONS ||
                map->locations[e.location] >= 0)
                continue;
            gles_uniform_value &v = map->values[map->value_count];
            // Values are numbered in the order the entries are met, not by location. Array
            // elements listed one after another therefore get adjacent values, which the cached
            // path of glesp_store_plain builds on.
            map->locations[e.location] = (int32_t)map->value_count++;
            // Borrowed from the link summary's table, not copied, so the map may be used only as
            // long as that summary lives.
            v.entry = &e;
            v.kind = source.kind;
            if (source.kind == GLES_UNIFORM_SAMPLER) {
                v.sampler_class = gles_sampler_type_class(link_location_entry_sampler_type(&e));
                // The class will index the masks and choose a slot range, so an unknown one ends
                // the build before anything is written to the instance for it.
                if (v.sampler_class >= GLES_SAMPLER_CLASSES) {
                    gles_uniform_value_map_free(map);
                    return 3;
                }
                // Takes the entry's position in the table, not its location, as that is what
                // glesp_initial_unit matches against the symbols' ranges.
                v.unit = glesp_initial_unit(t, i);
                // Hands the starting unit to the instance now, so that a program whose samplers
                // are never set by a uniform call still reads from its declared bindings.
                glesp_sampler_to_instance(result, v);
            }
            if (source.kind == GLES_UNIFORM_SHADOWED) {
                const link_symbol *leaf = link_location_entry_symbol(&e);
                // A location without a symbol stays known but inert: uploads to it are ignored
                // without an error and queries write nothing. It must not reach the code that asks
                // for a leaf or a shadow.
                if (!leaf) {
                    v.kind = GLES_UNIFORM_RESERVED;
                    continue;
                }
                v.shadow = map->shadows + shadow_at;
                // Advances by the same formula the first pass summed, which keeps each shadow
                // inside the block.
                shadow_at += 4u * glesp_components(leaf);
            }
        }
    }
    // Needs the unit of each sampler, so it follows the whole fill.
    glesp_sampler_masks(result);
    return 0;
}

// The one way from a GL location to its value; null for a negative location, one past the map and
// an unused one. The sign is tested first because the cast would turn -1 into a large number.
static gles_uniform_value *glesp_value_at(gles_program_link_result *result, GLint location)
{
    const gles_uniform_value_map *map = &result->values;
    if (location < 0 || (uint32_t)location >= map->location_count || map->locations[location] < 0)
        return nullptr;
    return &map->values[map->locations[location]];
}

/* ---- Uploads ---- */

static const link_uniform_record *glesp_record(const link_location_entry *entry)
{
    // Takes the record of the first stage in the entry's mask; null when the mask names no stage.
    const uint32_t s = link_mask_first_stage(entry->stage_mask);
    return s < LINK_SLOT_COUNT ? static_cast<const link_uniform_record *>(entry->stage_records[s]) : nullptr;
}

/* The message id of a call of `base`, `columns` x `rows` on the uniform
 * `leaf`, or 0 when the call fits. */
static uint32_t glesp_type_check(const link_symbol *leaf, uint32_t base, uint32_t columns, uint32_t rows)
{
    // The shape is checked before the base type, so a call wrong in both reports the shape.
    uint32_t ucolumns, urows;
    glesp_shape(leaf, &ucolumns, &urows);
    const bool matrix = leaf->kind == LINK_TYPE_MATRIX;
    // One column means a glUniform1 to glUniform4 call. It must not fill a matrix even where the
    // rows agree: four floats on a mat4 give GLESP_MSG_SIZE.
    if (columns == 1) {
        if (matrix || rows != urows)
            return GLESP_MSG_SIZE;
    } else if (!matrix) {
        return GLESP_MSG_NOT_MATRIX;
    } else if (columns != ucolumns || rows != urows) {
        return GLESP_MSG_SIZE;
    }
    // A matrix that gets this far was reached by a matrix call, and its kind has no case below;
    // treating it as float applies the float rule to it.
    uint32_t kind = leaf->kind;
    if (matrix)
        kind = LINK_TYPE_FLOAT;
    switch (kind) {
    case LINK_TYPE_FLOAT: return base == GLESP_FLOAT ? 0 : GLESP_MSG_INT_ON_FLOAT;
    case LINK_TYPE_INT:
        return base == GLESP_FLOAT ? GLESP_MSG_FLOAT_ON_INT : base == GLESP_UINT ? GLESP_MSG_UNSIGNED_ON_INT : 0;
    case LINK_TYPE_UINT:
        return base == GLESP_FLOAT ? GLESP_MSG_FLOAT_ON_INT : base == GLESP_INT ? GLESP_MSG_SIGNED_ON_UINT : 0;
    default: return 0; /* booleans take every base type */
    }
}

// Chooses how the instance turns the 32-bit words of a call into the form the stages store.
// glesp_store_plain keeps the result with the cached request so that a repeat need not work it out
// again.
static uint32_t glesp_conversion(const link_symbol *leaf, uint32_t base)
{
    const uint32_t scalar = leaf->kind == LINK_TYPE_MATRIX ? leaf->matrix.scalar_size : leaf->basic.scalar_size;
    // A scalar size of 1 selects the 16-bit conversions. Words of other sizes go through raw,
    // apart from booleans.
    const bool half = scalar == 1;
    switch (leaf->kind) {
    case LINK_TYPE_BOOL:
        if (half)
            return base == GLESP_FLOAT ? LINK_CONVERT_FLOAT_BOOL_16 : LINK_CONVERT_INT_BOOL_16;
        return LINK_CONVERT_INT_BOOL_32;
    case LINK_TYPE_INT: return half ? LINK_CONVERT_INT_16 : LINK_CONVERT_RAW;
    case LINK_TYPE_UINT: return half ? LINK_CONVERT_UINT_16 : LINK_CONVERT_RAW;
    default: return half ? LINK_CONVERT_HALF_FLOAT : LINK_CONVERT_RAW;
    }
}

/* One element as the uniform keeps it: booleans as 0/1 words (a float call
 * gives 1 for any non-zero value), matrices column-major. */
static void glesp_element(const link_symbol *leaf, uint32_t base, uint32_t columns, uint32_t rows, GLboolean transpose,
                          const uint8_t *source, uint32_t *out)
{
    const uint32_t n = columns * rows;
    for (uint32_t k = 0; k < n; ++k) {
        // out[k] is row k % rows of column k / rows, and a transposed source holds its rows one
        // after another, columns values each. For two columns of three rows, out[4] is row 1 of
        // column 1, taken from source word 1 * 2 + 1 = 3; the whole order is 0, 2, 4, 1, 3, 5.
        const uint32_t from = transpose ? (k % rows) * columns + k / rows : k;
        uint32_t word;
        // Copied as bytes because the source may hold floats or integers and the word is kept bit
        // for bit.
        memcpy(&word, source + 4u * from, 4);
        if (leaf->kind == LINK_TYPE_BOOL) {
            float f;
            memcpy(&f, &word, 4);
            // A float is compared as a float: -0.0 has a non-zero bit pattern yet must give 0,
            // which the integer comparison would miss.
            word = base == GLESP_FLOAT ? (f != 0.0f) : (word != 0);
        }
        out[k] = word;
    }
}

/* The uploader cache's key: the request's count and shape word. */
static uint64_t glesp_cache_key(uint32_t base, GLsizei count, uint32_t columns, uint32_t rows, GLboolean transpose)
{
    // Two calls of glUniform3fv with count 2 share columns 1, rows 3 and base 0, so shape is 0x301
    // and the key 0x0000030100000002. The location is not part of it, since the key is kept in the
    // value of the location it was made for. Any non-zero transpose counts as 1.
    const uint32_t shape = columns | rows << 8 | base << 16 | (uint32_t)(transpose ? 1 : 0) << 24;
    return (uint64_t)(uint32_t)count | (uint64_t)shape << 32;
}

// Writes each element twice: to the shadow, which queries read, and to the instance, which feeds
// the stages. Both must stay in step. glesp_store has made sure that the location has a value with
// a shadow, so first is not null.
static void glesp_store_plain(gles_context *ctx, gles_program_link_result *result, GLint location, uint32_t base,
                              GLsizei count, uint32_t columns, uint32_t rows, const void *values, GLboolean transpose)
{
    gles_uniform_value *first = glesp_value_at(result, location);
    const uint32_t components = columns * rows;
    const uint8_t *source = static_cast<const uint8_t *>(values);
    const uint64_t key = glesp_cache_key(base, count, columns, rows, transpose);
    // The base type is in the key, so an int call cannot pass on the strength of an earlier float
    // call of the same shape. cache_elements holds the clipped number, so a repeated request for
    // too many elements stops at the array's end as before.
    if (first->cache_elements && first->cache_key == key) {
        /* The same request passed every check before: copy the words. */
        for (uint32_t i = 0; i < first->cache_elements; ++i) {
            // Plain pointer steps are valid because a request is cached only after its values were
            // found side by side.
            gles_uniform_value *v = first + i;
            memcpy(v->shadow, source + 4u * components * i, 4u * components);
            link_program_instance_set_uniform(result->instance, v->entry, first->cache_mode, 4u * components,
                                              source + 4u * components * i);
        }
        return;
    }
    // Dropped before the checks, so a request that fails below leaves no cache behind, and the
    // next one is checked in full.
    first->cache_elements = 0;
    const link_symbol *leaf = link_location_entry_symbol(first->entry);
    const link_uniform_record *record = glesp_record(first->entry);
    // Tested before elements_left is read from the record.
    if (!record || record->buffer >= 0x10000u) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INVALID_LOCATION);
        return;
    }
    /* elements_left: this element and the ones after it, 0 outside arrays. */
    const uint32_t left = record->elements_left;
    // Counts of 0 and 1 pass for a uniform that is no array; a larger one is an error instead of
    // being clipped.
    if (count > 1 && left == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_ARRAY);
        return;
    }
    const uint32_t message = glesp_type_check(leaf, base, columns, rows);
    if (message) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, message);
        return;
    }
    /* From element k of an N-element array at most N - k elements fit. */
    const uint32_t n = left && (uint32_t)count > left ? left : (uint32_t)count;
    const uint32_t mode = glesp_conversion(leaf, base);
    uint32_t stored = 0;
    bool contiguous = true;
    for (uint32_t i = 0; i < n; ++i) {
        gles_uniform_value *v = glesp_value_at(result, location + (GLint)i);
        // A gap, or a location of another kind, ends the upload quietly; what was stored before it
        // stays.
        if (!v || v->kind != GLES_UNIFORM_SHADOWED)
            break;
        // Adjacent locations may have values that are not adjacent. One such element is enough to
        // keep the request out of the cache.
        contiguous = contiguous && v == first + i;
        // Large enough because glesp_type_check has matched the call's shape to the uniform's, at
        // most four by four.
        uint32_t element[16];
        glesp_element(leaf, base, columns, rows, transpose, source + 4u * components * i, element);
        // The shadow takes the converted element, not the caller's words, so queries see booleans
        // as 0 or 1 and matrices column-major whatever the transpose argument was.
        memcpy(v->shadow, element, 4u * components);
        link_program_instance_set_uniform(result->instance, v->entry, mode, 4u * components, element);
        ++stored;
    }
    /* Booleans and transposed matrices are converted word by word, so they
     * always take this path. */
    if (leaf->kind != LINK_TYPE_BOOL && !transpose && contiguous && stored) {
        // Records what was really stored rather than n, so a repeat stops where this request
        // stopped. A count of 0 stores nothing and is not cached.
        first->cache_key = key;
        first->cache_elements = stored;
        first->cache_mode = mode;
    }
}

/* Sampler units: every element is checked before any is stored. */
static void glesp_store_samplers(gles_context *ctx, gles_program_link_result *result, GLint location, uint32_t base,
                                 GLsizei count, uint32_t rows, const void *values)
{
    // Matrix calls need no test of their own here: they arrive with a float base and are refused
    // by it.
    if (base != GLESP_INT || rows != 1) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_SAMPLER_CALL);
        return;
    }
    const GLint *units = static_cast<const GLint *>(values);
    // The cast folds both limits into one comparison: -1 becomes a huge number and is refused just
    // like 96.
    for (GLsizei i = 0; i < count; ++i)
        if ((uint32_t)units[i] >= GLESP_TEXTURE_UNITS) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_UNIT_RANGE);
            return;
        }
    for (GLsizei i = 0; i < count; ++i) {
        gles_uniform_value *v = glesp_value_at(result, location + i);
        if (!v || v->kind != GLES_UNIFORM_SAMPLER)
            break;
        // An unchanged unit needs no write, as the instance holds its slot since the build or an
        // earlier call.
        if (v->unit != (uint32_t)units[i]) {
            v->unit = (uint32_t)units[i];
            glesp_sampler_to_instance(result, *v);
        }
    }
    // Once after the loop is enough, as the masks and the overlap flag are derived from all the
    // units together.
    glesp_sampler_masks(result);
}

// Enters below glesp_store and so past its checks: a negative count does nothing, and a location
// that holds no sampler is passed over without an error. The range of the units is still checked.
void gles_uniform_set_sampler_units(gles_context *ctx, gles_program_link_result *result, GLint location,
                                    GLsizei count, const GLint *units)
{
    glesp_store_samplers(ctx, result, location, GLESP_INT, count, 1, units);
}

// Where the current-program and named-program paths meet. The caller has settled that the program
// is linked; this part judges count and location and then picks the store by the value's kind.
static void glesp_store(gles_context *ctx, gles_program_link_result *result, GLint location, uint32_t base,
                        GLsizei count, uint32_t columns, uint32_t rows, const void *values, GLboolean transpose)
{
    // glesp_upload relies on this test; glesp_program_upload has made it already, ahead of its
    // name lookup.
    if (count < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_COUNT_NEGATIVE);
        return;
    }
    // Must precede the lookup, which gives null for -1 and would turn a call GL ignores into an
    // error.
    if (location == -1)
        return;
    gles_uniform_value *v = glesp_value_at(result, location);
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INVALID_LOCATION);
        return;
    }
    switch (v->kind) {
    case GLES_UNIFORM_RESERVED: return;
    // Refused whatever the base type or shape of the call.
    case GLES_UNIFORM_IMAGE: gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_IMAGE_CALL); return;
    case GLES_UNIFORM_SAMPLER: glesp_store_samplers(ctx, result, location, base, count, rows, values); return;
    default: glesp_store_plain(ctx, result, location, base, count, columns, rows, values, transpose); return;
    }
}

static void glesp_upload(gles_context *ctx, GLint location, uint32_t base, GLsizei count, uint32_t columns,
                         uint32_t rows, const void *values, GLboolean transpose)
{
    gles_program_link_result *result = ctx->program.current_result;
    /* Without a current program the bound pipeline's active program takes
     * the values. */
    const gles_pipeline *pipeline = ctx->program.bound_pipeline;
    // Counts only while no program is current: a current program that is not linked gives an error
    // and does not fall back to the pipeline.
    const gles_program_instance *active = pipeline ? pipeline->programs[GLES_PIPELINE_ACTIVE] : nullptr;
    if (!ctx->program.current && active)
        result = active->link_result;
    // Two cases share this exit: a program was found but has no link result, or there is neither a
    // current nor an active one. The message id tells them apart.
    if (!result) {
        gles_set_error(ctx, GLES_INVALID_OPERATION,
                       ctx->program.current || active ? (uint32_t)GLES_PROGRAM_MSG_NOT_LINKED : GLESP_MSG_NO_PROGRAM);
        return;
    }
    // -1 passes on purpose, to be ignored in glesp_store. Lower values are refused here, ahead of
    // the instance check, so -2 reports the location even when the instance is absent.
    if (location < -1) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INVALID_LOCATION);
        return;
    }
    // Storing writes straight into the instance, so a result without one must stop here.
    if (!result->instance) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_LINKED);
        return;
    }
    glesp_store(ctx, result, location, base, count, columns, rows, values, transpose);
}

// The named-program form. Negative counts are refused before the name is looked up, so with a bad
// count and a bad name the count is reported.
static void glesp_program_upload(gles_context *ctx, GLuint program, GLint location, uint32_t base, GLsizei count,
                                 uint32_t columns, uint32_t rows, const void *values, GLboolean transpose)
{
    if (count < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_COUNT_NEGATIVE);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    // Without an instance there is nothing to release, and no error is raised at this point.
    if (!instance)
        return;
    // From here on each branch runs down to the release; an early return in this chain would leak
    // the reference.
    if (!result)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_LINKED);
    else if (location < -1)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INVALID_LOCATION);
    else
        glesp_store(ctx, result, location, base, count, columns, rows, values, transpose);
    gles_object_release(&instance->base);
}

/* The scalar and vector forms. */
#define GLESP_SCALAR_FORMS(N, suffix, type, base, ...)                                                                 \
    void gles_uniform##N##suffix(gles_context *ctx, GLint location, __VA_ARGS__)                                       \
    {                                                                                                                  \
        const type values[] = { GLESP_ARGS##N };                                                                       \
        glesp_upload(ctx, location, base, 1, 1, N, values, GL_FALSE);                                                  \
    }                                                                                                                  \
    void gles_program_uniform##N##suffix(gles_context *ctx, GLuint program, GLint location, __VA_ARGS__)               \
    {                                                                                                                  \
        const type values[] = { GLESP_ARGS##N };                                                                       \
        glesp_program_upload(ctx, program, location, base, 1, 1, N, values, GL_FALSE);                                 \
    }                                                                                                                  \
    void gles_uniform##N##suffix##v(gles_context *ctx, GLint location, GLsizei count, const type *value)               \
    {                                                                                                                  \
        if (!value) {                                                                                                  \
            gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);                                      \
            return;                                                                                                    \
        }                                                                                                              \
        glesp_upload(ctx, location, base, count, 1, N, value, GL_FALSE);                                               \
    }                                                                                                                  \
    void gles_program_uniform##N##suffix##v(gles_context *ctx, GLuint program, GLint location, GLsizei count,          \
                                            const type *value)                                                         \
    {                                                                                                                  \
        if (!value) {                                                                                                  \
            gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);                                      \
            return;                                                                                                    \
        }                                                                                                              \
        glesp_program_upload(ctx, program, location, base, count, 1, N, value, GL_FALSE);                              \
    }

// These lists hold the bare parameter names. The form macros get the parameters with their types,
// which cannot be used as initialisers, so N selects the matching list by token pasting.
#define GLESP_ARGS1 v0
#define GLESP_ARGS2 v0, v1
#define GLESP_ARGS3 v0, v1, v2
#define GLESP_ARGS4 v0, v1, v2, v3

// The typed parameters are written out for each size and must use the names v0 to v3 that the
// lists above expect.
#define GLESP_ALL_SIZES(suffix, type, base)                                                                            \
    GLESP_SCALAR_FORMS(1, suffix, type, base, type v0)                                                                 \
    GLESP_SCALAR_FORMS(2, suffix, type, base, type v0, type v1)                                                        \
    GLESP_SCALAR_FORMS(3, suffix, type, base, type v0, type v1, type v2)                                               \
    GLESP_SCALAR_FORMS(4, suffix, type, base, type v0, type v1, type v2, type v3)

// Each of these lines defines 16 functions, four for each size; size 3 here gives gles_uniform3f,
// gles_program_uniform3f, gles_uniform3fv and gles_program_uniform3fv.
GLESP_ALL_SIZES(f, GLfloat, GLESP_FLOAT)
GLESP_ALL_SIZES(i, GLint, GLESP_INT)
GLESP_ALL_SIZES(ui, GLuint, GLESP_UINT)

#define GLESP_MATRIX_FORMS(name, columns, rows)                                                                        \
    void gles_uniform_matrix##name##fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,          \
                                       const GLfloat *value)                                                           \
    {                                                                                                                  \
        if (!value) {                                                                                                  \
            gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);                                      \
            return;                                                                                                    \
        }                                                                                                              \
        glesp_upload(ctx, location, GLESP_FLOAT, count, columns, rows, value, transpose);                              \
    }                                                                                                                  \
    void gles_program_uniform_matrix##name##fv(gles_context *ctx, GLuint program, GLint location, GLsizei count,       \
                                               GLboolean transpose, const GLfloat *value)                              \
    {                                                                                                                  \
        if (!value) {                                                                                                  \
            gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);                                      \
            return;                                                                                                    \
        }                                                                                                              \
        glesp_program_upload(ctx, program, location, GLESP_FLOAT, count, columns, rows, value, transpose);             \
    }

GLESP_MATRIX_FORMS(2, 2, 2)
GLESP_MATRIX_FORMS(3, 3, 3)
GLESP_MATRIX_FORMS(4, 4, 4)
GLESP_MATRIX_FORMS(2x3, 2, 3)
GLESP_MATRIX_FORMS(2x4, 2, 4)
GLESP_MATRIX_FORMS(3x2, 3, 2)
GLESP_MATRIX_FORMS(3x4, 3, 4)
GLESP_MATRIX_FORMS(4x2, 4, 2)
GLESP_MATRIX_FORMS(4x3, 4, 3)

/* ---- Queries ---- */

/* Writes the location's values converted to `base` (float, int or uint);
 * `buf_size` bytes when given. */
static void glesp_get(gles_context *ctx, GLuint program, GLint location, const GLsizei *buf_size, uint32_t base,
                      void *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    // Tested before the program is looked up. It also guarantees a positive size for the unsigned
    // comparison further down.
    if (buf_size && *buf_size < 1) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_BUFFER_SMALL);
        return;
    }
    gles_program_instance *instance;
    gles_program_link_result *result = gles_program_linked_result(ctx, program, &instance);
    if (!instance)
        return;
    // Errors are collected and raised after the release at the end, so all paths past the lookup
    // share one exit.
    uint32_t message = 0, code = GLES_INVALID_OPERATION;
    gles_uniform_value *v = nullptr;
    if (!result)
        message = GLES_PROGRAM_MSG_NOT_LINKED;
    else if (!(v = glesp_value_at(result, location)))
        message = GLESP_MSG_INVALID_LOCATION;
    // A reserved location ends without an error and leaves params untouched; it has no symbol or
    // shadow to read.
    if (v && v->kind != GLES_UNIFORM_RESERVED) {
        uint32_t words[16];
        // The defaults describe a value kept as a unit: a single int.
        uint32_t n = 1, kind = LINK_TYPE_INT;
        if (v->kind == GLES_UNIFORM_SHADOWED) {
            const link_symbol *leaf = link_location_entry_symbol(v->entry);
            n = glesp_components(leaf);
            // A matrix is read as floats, in the column-major order of its shadow.
            kind = leaf->kind == LINK_TYPE_MATRIX ? (uint32_t)LINK_TYPE_FLOAT : leaf->kind;
            memcpy(words, v->shadow, 4u * n);
        } else {
            words[0] = v->unit;
        }
        /* Computed in 64 bits: a count times 4 may not fit a GLsizei. */
        if (buf_size && (uint64_t)n * 4u > (uint64_t)(uint32_t)*buf_size) {
            // Nothing is written in this case, not even the part that would fit: a vec3 needs 12
            // bytes, so a buffer of 8 gets the error alone.
            message = GLESP_MSG_BUFFER_SMALL;
        } else if (base != GLESP_FLOAT && kind != LINK_TYPE_FLOAT) {
            // The bits are kept between signed and unsigned: an int of -1 read through the
            // unsigned query comes out as 4294967295.
            memcpy(params, words, 4u * n); /* integers and booleans (0 or 1) as they are */
        } else {
            /* The state-query rules: floats round to nearest and saturate
             * (NaN gives 0); integers become floats. */
            const uint32_t from = kind == LINK_TYPE_FLOAT ? GLES_VALUE_FLOAT
                                  : kind == LINK_TYPE_INT ? GLES_VALUE_INT
                                                          : GLES_VALUE_UINT;
            const uint32_t to = base == GLESP_FLOAT ? GLES_VALUE_FLOAT
                                : base == GLESP_INT ? GLES_VALUE_INT
                                                    : GLES_VALUE_UINT;
            // Booleans go in as unsigned words, so a true value read as float gives 1.0.
            gles_convert_values(params, to, words, from, n);
        }
    }
    gles_object_release(&instance->base);
    if (message)
        gles_set_error(ctx, code, message);
}

// The null size skips both size checks, so the caller must provide room for the whole uniform, up
// to 16 values for a mat4.
void gles_get_uniformfv(gles_context *ctx, GLuint program, GLint location, GLfloat *params)
{
    glesp_get(ctx, program, location, nullptr, GLESP_FLOAT, params);
}
void gles_get_uniformiv(gles_context *ctx, GLuint program, GLint location, GLint *params)
{
    glesp_get(ctx, program, location, nullptr, GLESP_INT, params);
}
void gles_get_uniformuiv(gles_context *ctx, GLuint program, GLint location, GLuint *params)
{
    glesp_get(ctx, program, location, nullptr, GLESP_UINT, params);
}
// Passing the address of the parameter is what turns the size checks on; the size is in bytes, not
// in values.
void gles_getn_uniformfv(gles_context *ctx, GLuint program, GLint location, GLsizei bufSize, GLfloat *params)
{
    glesp_get(ctx, program, location, &bufSize, GLESP_FLOAT, params);
}
void gles_getn_uniformiv(gles_context *ctx, GLuint program, GLint location, GLsizei bufSize, GLint *params)
{
    glesp_get(ctx, program, location, &bufSize, GLESP_INT, params);
}
void gles_getn_uniformuiv(gles_context *ctx, GLuint program, GLint location, GLsizei bufSize, GLuint *params)
{
    glesp_get(ctx, program, location, &bufSize, GLESP_UINT, params);
}
