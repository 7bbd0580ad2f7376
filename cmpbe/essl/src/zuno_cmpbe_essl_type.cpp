/* Front-end types: the kinds table every type query consults, the cache of
 * the shared scalar and vector types, the makers, queries, counting and
 * comparison, and the rule that decides which precision a declared type is
 * stored with.
 *
 * Types are shared between nodes and symbols: nothing here changes a type
 * it was given, except the member list of a struct, which
 * cmpbep_essl_type_with_precision changes in place on purpose. The walks
 * over element types and members recurse once per level of type nesting,
 * which the declaration parser bounds. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

/* ---- Kinds table ------------------------------------------------------------ */

struct cmpbepp_kind_row {
    const char *name;
    // The queries below use these as truth values: precision says whether the kind takes a
    // precision at all, default_precision whether a precision statement may name it.
    uint8_t image, sampler, precision, default_precision;
};

/* One row per kind number; the unused numbers read as "unknown". */
struct cmpbepp_kind_table {
    cmpbepp_kind_row rows[CMPBEP_ESSL_KIND_COUNT];
    // A constexpr constructor has to initialise its members before C++20, hence the empty rows()
    // ahead of the loop.
    constexpr cmpbepp_kind_table() : rows()
    {
        // Must run before the rows from the definition list are stored, or it would wipe them out.
        for (cmpbepp_kind_row &r : rows)
            r = {"unknown", 0, 0, 0, 0};
// Each row is stored at its own kind number, so the list may have gaps and needs no particular
// order. A number past the end would fail to compile, since the table is a constant expression.
#define CMPBEP_ESSL_KIND(kind, id, name, image, sampler, precision, default_precision)                         \
    rows[kind] = {name, image, sampler, precision, default_precision};
#include "cmpbe/essl/zuno_cmpbe_essl_kinds.def"
#undef CMPBEP_ESSL_KIND
    }
};
static constexpr cmpbepp_kind_table cmpbepp_kinds;

static const cmpbepp_kind_row &cmpbepp_kind(uint32_t kind)
{
    // A number outside the table reads row 0, so the queries built on this accept any value.
    return cmpbepp_kinds.rows[kind < CMPBEP_ESSL_KIND_COUNT ? kind : 0];
}

const char *cmpbep_essl_kind_name(uint32_t kind)
{
    return cmpbepp_kind(kind).name;
}

int cmpbep_essl_kind_is_sampler(uint32_t kind)
{
    return cmpbepp_kind(kind).sampler;
}

int cmpbep_essl_kind_is_image(uint32_t kind)
{
    return cmpbepp_kind(kind).image;
}

int cmpbep_essl_kind_in_precision_statement(uint32_t kind)
{
    return cmpbepp_kind(kind).default_precision;
}

int cmpbep_essl_kind_is_layered_set(uint32_t kind)
{
    // Both this set and the next are tested by numeric range, so they depend on the order of the
    // kind numbers. A kind inserted inside a range joins the set without any change here.
    return (kind >= CMPBEP_ESSL_KIND_IMAGE2DARRAY && kind <= CMPBEP_ESSL_KIND_UIMAGE2DARRAY) ||
           kind == CMPBEP_ESSL_KIND_ISAMPLER2DMSARRAY || kind == CMPBEP_ESSL_KIND_USAMPLER2DMSARRAY ||
           (kind >= CMPBEP_ESSL_KIND_ISAMPLERCUBEARRAY && kind <= CMPBEP_ESSL_KIND_UIMAGECUBEARRAY);
}

int cmpbep_essl_kind_is_layered_or_cube_set(uint32_t kind)
{
    // Differs from the set above in its middle range, which starts at the cube images and runs up
    // to USAMPLER2DMSARRAY.
    return (kind >= CMPBEP_ESSL_KIND_IMAGE2DARRAY && kind <= CMPBEP_ESSL_KIND_UIMAGE2DARRAY) ||
           (kind >= CMPBEP_ESSL_KIND_IMAGECUBE && kind <= CMPBEP_ESSL_KIND_USAMPLER2DMSARRAY) ||
           (kind >= CMPBEP_ESSL_KIND_ISAMPLERCUBEARRAY && kind <= CMPBEP_ESSL_KIND_UIMAGECUBEARRAY);
}

static int cmpbepp_is_aggregate(uint32_t kind)
{
    // These kinds keep their contents in a member list, so walks over types must visit members
    // instead of the element link.
    return kind == CMPBEP_ESSL_KIND_STRUCT || kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
}

static int cmpbepp_has_element(uint32_t kind)
{
    // These kinds hold exactly one inner type through element. A vector is not among them: it is a
    // leaf with a vector_size.
    return kind == CMPBEP_ESSL_KIND_MATRIX || kind == CMPBEP_ESSL_KIND_ARRAY ||
           kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY;
}

/* ---- Makers ------------------------------------------------------------------- */

cmpbep_essl_type *cmpbep_essl_type_alloc(cmpbep_pool *arena)
{
    // The makers fill in only the fields they know, while later queries also read others such as
    // element and qualifiers, so they rely on the pool handing out zeroed memory.
    return static_cast<cmpbep_essl_type *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_essl_type)));
}

cmpbep_essl_type *cmpbep_essl_type_new(cmpbep_pool *arena, uint32_t kind, uint32_t vector_size, uint32_t precision,
                                       uint32_t is_unsigned)
{
    cmpbep_essl_type *t = cmpbep_essl_type_alloc(arena);
    if (!t)
        return nullptr;
    t->kind = kind;
    t->vector_size = vector_size;
    t->precision = precision;
    t->is_unsigned = is_unsigned;
    return t;
}

/* The cache slot of a shared type, or -1: per vector size, int, uint, bool
 * and float in mediump, then the same four in highp. */
static int cmpbepp_cache_slot(uint32_t kind, uint32_t vector_size, uint32_t precision, uint32_t is_unsigned)
{
    if (vector_size < 1 || vector_size > 4)
        return -1;
    // Other precisions, such as none, have no slot, and their types are made afresh on each
    // request.
    if (precision != CMPBEP_ESSL_PRECISION_MEDIUMP && precision != CMPBEP_ESSL_PRECISION_HIGHP)
        return -1;
    int slot;
    // Signed and unsigned integers share one kind and differ only in the flag, so they need two
    // slots. An unsigned bool or float has no slot.
    if (kind == CMPBEP_ESSL_KIND_INT)
        slot = is_unsigned ? 1 : 0;
    else if (kind == CMPBEP_ESSL_KIND_BOOL && !is_unsigned)
        slot = 2;
    else if (kind == CMPBEP_ESSL_KIND_FLOAT && !is_unsigned)
        slot = 3;
    else
        return -1;
    // A highp uint vector of size 3 gives (3 - 1) * 8 + 4 + 1 = 21. The largest slot is 3 * 8 + 4
    // + 3 = 31, which makes 32 slots in all.
    return (int)(vector_size - 1) * 8 + (precision == CMPBEP_ESSL_PRECISION_HIGHP ? 4 : 0) + slot;
}

int cmpbep_essl_type_cache_init(cmpbep_essl_type_cache *cache, cmpbep_pool *arena)
{
    // This order and the nesting of the loops below must match cmpbepp_cache_slot. If they drift
    // apart, a lookup returns a type of the wrong kind or precision.
    static const struct {
        uint32_t kind, is_unsigned;
    } order[4] = {
        {CMPBEP_ESSL_KIND_INT, 0}, {CMPBEP_ESSL_KIND_INT, 1}, {CMPBEP_ESSL_KIND_BOOL, 0}, {CMPBEP_ESSL_KIND_FLOAT, 0}};
    cache->arena = arena;
    uint32_t i = 0;
    for (uint32_t size = 1; size <= 4; ++size)
        for (uint32_t precision : {CMPBEP_ESSL_PRECISION_MEDIUMP, CMPBEP_ESSL_PRECISION_HIGHP})
            for (const auto &o : order) {
                cache->types[i] = cmpbep_essl_type_new(arena, o.kind, size, precision, o.is_unsigned);
                // The index moves on inside the test, after the slot is checked. On failure the
                // remaining slots are not filled, so the cache must not be used.
                if (!cache->types[i++])
                    return 0;
            }
    return 1;
}

cmpbep_essl_type *cmpbep_essl_type_basic(cmpbep_essl_type_cache *cache, uint32_t kind, uint32_t vector_size,
                                         uint32_t precision, uint32_t is_unsigned)
{
    const int slot = cmpbepp_cache_slot(kind, vector_size, precision, is_unsigned);
    // The returned object is shared by everyone who asks for this combination, so callers must not
    // write to it. The slot is not checked for null, which makes a successful cache set-up a
    // precondition.
    if (slot >= 0)
        return cache->types[slot];
    // Two requests for the same uncached type yield two objects, so types have to be compared with
    // cmpbep_essl_type_equal and not by pointer. Null here means the allocation failed.
    return cmpbep_essl_type_new(cache->arena, kind, vector_size, precision, is_unsigned);
}

cmpbep_essl_type *cmpbep_essl_type_basic_signed(cmpbep_essl_type_cache *cache, uint32_t kind, uint32_t vector_size,
                                                uint32_t precision)
{
    return cmpbep_essl_type_basic(cache, kind, vector_size, precision, 0);
}

cmpbep_essl_type *cmpbep_essl_type_basic_highp(cmpbep_essl_type_cache *cache, uint32_t kind, uint32_t vector_size)
{
    // Takes highp as given for any kind; cmpbep_essl_type_highp_storage applies the storage rule
    // instead.
    return cmpbep_essl_type_basic(cache, kind, vector_size, CMPBEP_ESSL_PRECISION_HIGHP, 0);
}

cmpbep_essl_type *cmpbep_essl_type_opaque(cmpbep_essl_type_cache *cache, uint32_t kind, uint8_t qualifiers)
{
    // Always makes a new object, because the qualifiers are written into it next and would
    // otherwise show up in every user of a shared type.
    cmpbep_essl_type *t = cmpbep_essl_type_new(cache->arena, kind, 1, CMPBEP_ESSL_PRECISION_NONE, 0);
    if (t)
        t->qualifiers[0] = qualifiers;
    return t;
}

static cmpbep_essl_type *cmpbepp_type_over(cmpbep_pool *arena, uint32_t kind, cmpbep_essl_type *element)
{
    cmpbep_essl_type *t = cmpbep_essl_type_alloc(arena);
    if (!t)
        return nullptr;
    t->kind = kind;
    t->element = element;
    // The first qualifier byte is lifted from the element, so it can be read on the outer type
    // without walking inwards. A null element gives 0.
    t->qualifiers[0] = element ? element->qualifiers[0] : 0;
    return t;
}

// The column is a vector type and count is the number of columns, so a matrix with three columns
// of four rows has count 3 over a size 4 vector.
cmpbep_essl_type *cmpbep_essl_type_matrix(cmpbep_pool *arena, cmpbep_essl_type *column, uint32_t columns)
{
    cmpbep_essl_type *t = cmpbepp_type_over(arena, CMPBEP_ESSL_KIND_MATRIX, column);
    if (t)
        t->count = columns;
    return t;
}

cmpbep_essl_type *cmpbep_essl_type_array(cmpbep_pool *arena, cmpbep_essl_type *element, uint32_t count)
{
    cmpbep_essl_type *t = cmpbepp_type_over(arena, CMPBEP_ESSL_KIND_ARRAY, element);
    if (t)
        t->count = count;
    return t;
}

cmpbep_essl_type *cmpbep_essl_type_unresolved_array(cmpbep_pool *arena, cmpbep_essl_type *element,
                                                    cmpbep_essl_node *size_expr)
{
    cmpbep_essl_type *t = cmpbepp_type_over(arena, CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY, element);
    // Only the size expression is recorded. The count is not set, so comparison and counting both
    // avoid using it for this kind.
    if (t)
        t->size_expr = size_expr;
    return t;
}

cmpbep_essl_type *cmpbep_essl_type_copy(cmpbep_pool *arena, const cmpbep_essl_type *type)
{
    cmpbep_essl_type *t = cmpbep_essl_type_alloc(arena);
    // The copy is shallow: element and the member list still point to the same objects as in the
    // original.
    if (t)
        *t = *type;
    return t;
}

cmpbep_essl_type *cmpbep_essl_type_unqualified(cmpbep_pool *arena, cmpbep_essl_type *type)
{
    // Returns the given pointer when there is nothing to strip. Images keep their qualifiers.
    // Callers must therefore treat the result as possibly shared.
    if ((!type->qualifiers[0] && !type->qualifiers[1]) || cmpbep_essl_kind_is_image(type->kind))
        return type;
    cmpbep_essl_type *t = cmpbep_essl_type_copy(arena, type);
    if (t)
        t->qualifiers[0] = t->qualifiers[1] = 0;
    return t;
}

cmpbep_essl_type *cmpbep_essl_type_with_precision(cmpbep_essl_type_cache *cache, cmpbep_essl_type *type,
                                                  uint32_t precision)
{
    if (cmpbepp_is_aggregate(type->kind)) {
        cmpbep_essl_type *t = cmpbep_essl_type_copy(cache->arena, type);
        if (!t)
            return nullptr;
        // The copy shares its member list with the original, so storing m->type is seen through
        // both. If a later member fails, the earlier ones keep their new types.
        for (cmpbep_essl_member *m = t->members; m; m = m->next) {
            cmpbep_essl_type *mt = cmpbep_essl_type_with_precision(cache, m->type, precision);
            if (!mt)
                return nullptr;
            m->type = mt;
        }
        return t;
    }
    if (cmpbepp_has_element(type->kind)) {
        cmpbep_essl_type *element = type->element;
        // The element is converted before the outer type is copied, so a failure leaves no
        // half-built array. A missing element is passed over, not treated as an error.
        if (element && !(element = cmpbep_essl_type_with_precision(cache, element, precision)))
            return nullptr;
        // The outer type is copied even when the element comes back unchanged, so the result is a
        // new pointer for arrays and matrices.
        cmpbep_essl_type *t = cmpbep_essl_type_copy(cache->arena, type);
        if (t)
            t->element = element;
        return t;
    }
    if (type->precision == precision)
        return type;
    // Cached types carry no qualifiers, so only an unqualified type may be swapped for one. A
    // qualified type gets its own copy below, which keeps its qualifiers.
    if (!type->qualifiers[0] && !type->qualifiers[1])
        return cmpbep_essl_type_basic(cache, type->kind, type->vector_size, precision, type->is_unsigned);
    cmpbep_essl_type *t = cmpbep_essl_type_copy(cache->arena, type);
    if (t)
        t->precision = precision;
    return t;
}

/* The storage precision of a declared precision for a kind. */
static uint32_t cmpbepp_storage_precision(uint32_t kind, uint32_t declared)
{
    switch (kind) {
    case CMPBEP_ESSL_KIND_FLOAT:
    case CMPBEP_ESSL_KIND_INT:
    case CMPBEP_ESSL_KIND_BOOL:
    case CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT:
        // Two storage precisions remain for these kinds: lowp, mediump and no precision at all are
        // stored as mediump, and only highp stays highp.
        return declared == CMPBEP_ESSL_PRECISION_HIGHP ? CMPBEP_ESSL_PRECISION_HIGHP : CMPBEP_ESSL_PRECISION_MEDIUMP;
    case CMPBEP_ESSL_KIND_ATOMIC_UINT:
        // The declared precision is ignored here: an atomic counter declared lowp is still stored
        // as highp.
        return CMPBEP_ESSL_PRECISION_HIGHP;
    default:
        return CMPBEP_ESSL_PRECISION_MEDIUMP;
    }
}

uint32_t cmpbep_essl_storage_precision(const cmpbep_essl_type *type, uint32_t declared)
{
    // The choice follows the innermost kind: an array of highp floats gives highp, while an array
    // of highp samplers falls to the default case and gives mediump.
    return cmpbepp_storage_precision(cmpbep_essl_type_innermost_kind(type), declared);
}

cmpbep_essl_type *cmpbep_essl_type_with_storage_precision(cmpbep_essl_type_cache *cache, cmpbep_essl_type *type,
                                                          uint32_t declared)
{
    return cmpbep_essl_type_with_precision(cache, type, cmpbep_essl_storage_precision(type, declared));
}

cmpbep_essl_type *cmpbep_essl_type_highp_storage(cmpbep_essl_type_cache *cache, uint32_t kind,
                                                 uint32_t vector_size)
{
    // For float, int and bool this is highp, but a kind that the storage rule does not list, such
    // as a sampler, comes back as mediump.
    return cmpbep_essl_type_basic(cache, kind, vector_size,
                                  cmpbepp_storage_precision(kind, CMPBEP_ESSL_PRECISION_HIGHP), 0);
}

cmpbep_essl_type *cmpbep_essl_type_with_vector_size(cmpbep_essl_type_cache *cache, cmpbep_essl_type *type,
                                                    uint32_t vector_size)
{
    // Only leaf types can be resized. Null is returned both here and when allocation fails, so a
    // caller that must tell them apart has to check the type first.
    if (type->element || cmpbepp_has_element(type->kind) || cmpbepp_is_aggregate(type->kind))
        return nullptr;
    if (type->vector_size == vector_size)
        return type;
    // As with precision, a qualified type needs its own copy, because the shared ones have no
    // qualifiers.
    if (type->qualifiers[0] || type->qualifiers[1]) {
        cmpbep_essl_type *t = cmpbep_essl_type_copy(cache->arena, type);
        if (t)
            t->vector_size = vector_size;
        return t;
    }
    // Going from a mediump float vector of size 4 to size 1 returns the shared object in slot 0 *
    // 8 + 0 + 3 = 3.
    return cmpbep_essl_type_basic(cache, type->kind, vector_size, type->precision, type->is_unsigned);
}

// Builds a member without linking it: next is not written, so the caller attaches it to the
// owner's list.
cmpbep_essl_member *cmpbep_essl_member_new(cmpbep_pool *arena, cmpbep_essl_type *type,
                                           const cmpbep_essl_layout *layout, const char *name, uint32_t name_length,
                                           cmpbep_essl_type *owner, uint32_t line)
{
    cmpbep_essl_member *m = static_cast<cmpbep_essl_member *>(cmpbep_pool_alloc(arena, sizeof(*m)));
    if (!m)
        return nullptr;
    m->type = type;
    m->owner = owner;
    // The layout is copied by value, so later changes to the caller's layout do not reach the
    // member. Without one, the member gets the initial layout.
    if (layout)
        m->layout = *layout;
    else
        cmpbep_essl_layout_init(&m->layout);
    // Only the pointer is kept, so the characters must live as long as the member does.
    m->name = name;
    m->name_length = name_length;
    m->line = line;
    return m;
}

/* ---- Queries ------------------------------------------------------------------- */

uint32_t cmpbep_essl_type_vector_size(const cmpbep_essl_type *type)
{
    return type->vector_size;
}

uint32_t cmpbep_essl_type_count(const cmpbep_essl_type *type)
{
    return type->count;
}

uint32_t cmpbep_essl_type_element_vector_size(const cmpbep_essl_type *type)
{
    // Looks one level down only. For a matrix this is the number of rows; a type without an
    // element gives 0.
    return type->element ? type->element->vector_size : 0;
}

cmpbep_essl_type *cmpbep_essl_type_element(const cmpbep_essl_type *type)
{
    return type->element;
}

const cmpbep_essl_type *cmpbep_essl_type_innermost(const cmpbep_essl_type *type)
{
    // Passes through arrays and matrices alike, so an array of matrices ends at the column vector.
    // It stops at a struct, whose members are not reached through element.
    while (type->element)
        type = type->element;
    return type;
}

uint32_t cmpbep_essl_type_innermost_kind(const cmpbep_essl_type *type)
{
    return cmpbep_essl_type_innermost(type)->kind;
}

uint32_t cmpbep_essl_type_innermost_precision(const cmpbep_essl_type *type)
{
    return cmpbep_essl_type_innermost(type)->precision;
}

int cmpbep_essl_type_is_scalar_kind(const cmpbep_essl_type *type)
{
    // Looks at the kind alone, so vectors of float, int or bool pass as well as single values. The
    // test needs these kinds to be numbered in one run.
    return type->kind >= CMPBEP_ESSL_KIND_FLOAT && type->kind <= CMPBEP_ESSL_KIND_BOOL;
}

/* The kind reached through arrays. */
static uint32_t cmpbepp_kind_through_arrays(const cmpbep_essl_type *type)
{
    // Stops at a matrix, unlike cmpbep_essl_type_innermost. An array without an element yields the
    // array kind itself.
    while ((type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY) && type->element)
        type = type->element;
    return type->kind;
}

int cmpbep_essl_type_is_sampler(const cmpbep_essl_type *type)
{
    return cmpbep_essl_kind_is_sampler(cmpbepp_kind_through_arrays(type));
}

int cmpbep_essl_type_is_image(const cmpbep_essl_type *type)
{
    return cmpbep_essl_kind_is_image(cmpbepp_kind_through_arrays(type));
}

int cmpbep_essl_type_takes_precision(const cmpbep_essl_type *type)
{
    return cmpbepp_kind(cmpbep_essl_type_innermost_kind(type)).precision;
}

uint32_t cmpbep_essl_precision_component_bytes(uint32_t precision)
{
    // Anything but mediump counts as four bytes, lowp included.
    return precision == CMPBEP_ESSL_PRECISION_MEDIUMP ? 2 : 4;
}

uint32_t cmpbep_essl_struct_member_count(const cmpbep_essl_type *type)
{
    /* An interface block's members are listed as a structure's are. */
    if (type->kind != CMPBEP_ESSL_KIND_STRUCT && type->kind != CMPBEP_ESSL_KIND_INTERFACE_BLOCK)
        return 0;
    uint32_t n = 0;
    // Counts direct members only: a nested struct adds 1, however many members it has.
    for (const cmpbep_essl_member *m = type->members; m; m = m->next)
        n++;
    return n;
}

/* ---- Counting ------------------------------------------------------------------ */

/* Counts leaves by `leaf` through arrays and matrices (times their count;
 * unresolved arrays count 0, and matrices too without `through_matrices`)
 * and struct and block members (summed). */
template <typename Leaf>
static uint32_t cmpbepp_count(const cmpbep_essl_type *type, const Leaf &leaf, bool through_matrices = true)
{
    if (cmpbepp_is_aggregate(type->kind)) {
        uint32_t n = 0;
        // Take an array of 4 structs that hold a size 3 vector and a float array of length 2. With
        // vector_size as the leaf value, the members sum to 3 + 2 * 1 = 5 and the array gives 4 *
        // 5 = 20.
        for (const cmpbep_essl_member *m = type->members; m; m = m->next)
            n += cmpbepp_count(m->type, leaf, through_matrices);
        return n;
    }
    if (cmpbepp_has_element(type->kind)) {
        if (type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY || !type->element ||
            (type->kind == CMPBEP_ESSL_KIND_MATRIX && !through_matrices))
            return 0;
        return type->count * cmpbepp_count(type->element, leaf, through_matrices);
    }
    // Whatever is neither aggregate nor built over an element arrives here, so the leaf function
    // never sees an array, matrix or struct.
    return leaf(type);
}

uint32_t cmpbep_essl_type_component_count(const cmpbep_essl_type *type)
{
    // A matrix of four columns with four rows counts 4 * 4 = 16.
    return cmpbepp_count(type, [](const cmpbep_essl_type *t) { return t->vector_size; });
}

uint32_t cmpbep_essl_type_leaf_count(const cmpbep_essl_type *type)
{
    // A vector is one leaf whatever its size, so a matrix of four columns counts 4, not 16.
    return cmpbepp_count(type, [](const cmpbep_essl_type *) { return 1u; });
}

uint32_t cmpbep_essl_type_count_leaves_of_kind(const cmpbep_essl_type *type, uint32_t kind)
{
    return cmpbepp_count(
        type,
        [kind](const cmpbep_essl_type *t) {
            // Kind 0 matches every kind that a precision statement may name. Kinds outside that
            // group count 0 even when asked for by number.
            return (uint32_t)(cmpbep_essl_kind_in_precision_statement(t->kind) && (kind == 0 || t->kind == kind));
        },
        false);
}

uint32_t cmpbep_essl_type_image_count(const cmpbep_essl_type *type)
{
    // Each array element counts: an array of 3 images gives 3, and a struct adds up the images of
    // its members.
    return cmpbepp_count(type, [](const cmpbep_essl_type *t) { return (uint32_t)cmpbep_essl_kind_is_image(t->kind); });
}

/* ---- Comparison ---------------------------------------------------------------- */

int cmpbep_essl_type_equal(const cmpbep_essl_type *a, const cmpbep_essl_type *b, uint32_t flags)
{
    for (;;) {
        // Settles shared types at once, and also the case where both element links end in null
        // together.
        if (a == b)
            return 1;
        if (!a || !b || a->kind != b->kind)
            return 0;
        // Aggregates are compared by scope and name, never by members. Two unnamed ones are equal
        // only when they are the same object, which the pointer test above has already covered.
        if (cmpbepp_is_aggregate(a->kind))
            return a->scope == b->scope && a->name && b->name && a->name_length == b->name_length &&
                   memcmp(a->name, b->name, a->name_length) == 0;
        // Without flags, a highp int and a mediump uint of the same size are equal, since both
        // have the int kind. Qualifiers are not compared at all.
        if (!cmpbepp_has_element(a->kind))
            return a->vector_size == b->vector_size &&
                   (!(flags & CMPBEP_ESSL_TYPE_EQ_PRECISION) || a->precision == b->precision) &&
                   (!(flags & CMPBEP_ESSL_TYPE_EQ_SIGNEDNESS) || a->is_unsigned == b->is_unsigned);
        // Unresolved arrays have no count to compare, so they match on their elements alone.
        if (a->kind != CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY && a->count != b->count)
            return 0;
        // Each turn goes one level deeper on both sides, so nested arrays must agree in kind and
        // count at every level before the leaves are compared.
        a = a->element;
        b = b->element;
    }
}
