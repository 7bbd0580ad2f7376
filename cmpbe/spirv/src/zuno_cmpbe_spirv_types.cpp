/* Type translation: every SPIR-V type becomes the container type
 * description that symbols carry (cmpbe_chunk_TYPE, one part set), with its
 * size and alignment in the type id's value record.
 *
 * How the description's fields hold what the front end needs:
 *
 *   front end                      container record and field
 *   ------------------------------ --------------------------------------------
 *   scalar or vector               TPGE
 *     base type                      scalar_type: 1 float, 2 signed, 3 unsigned, 4 bool
 *     component count                vector_size
 *     element size code              scalar_size: 0 8-bit .. 3 64-bit (bool: 2)
 *     precision                      precision: 1 full, 2 relaxed
 *     byte size (3 lanes as 4)       stride
 *     interpolation flags            aux_qualifier: 1 smooth, 2 flat, 4 no perspective
 *                                    | 8 centre, 16 centroid, 32 sample
 *     component offset               component
 *   matrix                         TPMA: nof_columns, is_row_major, major_stride, column_type
 *                                    (the column's interpolation flags are the matrix's)
 *   array                          TPAR: array_size (0 runtime), element_type
 *   struct decorated Block or      TPIB: stride = size, nof_members, tpse
 *     BufferBlock                    (kind STORAGE_BLOCK for BufferBlock)
 *   other struct                   TPST: stride = size, nof_members, type_name, tpse
 *   member entry                   TPSE: name, offset, location (0xFFFF none),
 *                                    semantics = built-in variable id (0 none), type
 *   pointer                        TPPO: scalar_size = pointer kind (2 32-bit, 3 64-bit),
 *                                    address_space: PRIVATE 0 private and function,
 *                                    GLOBAL 1 global, LOCAL 2 workgroup,
 *                                    CONSTANT 3 uniform (code 4); pointed_type
 *   image, sampler, sampled image  TPSA: kind = the 32-bit texture code
 *
 * Types nest at most SPIRV_MAX_TYPE_DEPTH deep and are at most 2^32 - 1
 * bytes; both are refused when declared, so later walks over a type recurse
 * boundedly and sizes fit their 32-bit fields. Walks that visit every member
 * of a type tree (decorating, location layout) also keep a budget of
 * records, since a deep type reusing its members is exponentially large as
 * a tree. */
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"

namespace {

/* Records one decorating or layout walk may make. */
enum : uint32_t { SPIRVY_WALK_BUDGET = 1u << 17 };

// The memory lives as long as the shader's arena and is not freed piece by piece. Nothing is
// initialised here, yet callers read unset parts as null (the test after the switch in
// spirv_translate_type is one), so they depend on the pool handing out zeroed memory.
template <typename T> T *spirvy_new(SpirvTranslator *t)
{
    return static_cast<T *>(cmpbep_pool_alloc(t->shader->arena, sizeof(T)));
}

// Copy before write: descriptions are passed around by value, but their parts are pointers, so
// several types, members and symbols can share one part. Writing through a shared part would
// change every other user of it. The copy is shallow, so nested parts stay shared until they are
// copied in turn. Null means that the allocation failed.
template <typename T> T *spirvy_copy(SpirvTranslator *t, const T *from)
{
    T *r = spirvy_new<T>(t);
    if (r && from)
        *r = *from;
    return r;
}

// Null also covers an id that is a type but has not been translated yet, because the kind is set
// at the very end of spirv_translate_type.
const SpirvValue *spirvy_value(const SpirvTranslator *t, uint32_t id)
{
    return id < t->id_bound && t->values[id].kind == SPIRV_VALUE_TYPE ? &t->values[id] : nullptr;
}

// The size code is the base-2 logarithm of the byte size: code 1 gives 2 bytes and code 3 gives 8.
// A relaxed value also has code 1 but gives 4, so the precision has to be looked at before the
// code.
uint32_t spirvy_element_bytes(const cmpbe_chunk_TPGE *g)
{
    /* A relaxed value still takes the room of a 32-bit one. */
    return g->precision == cmpbe_chunk_TPGE_precision_MEDIUMP ? 4u : 1u << (uint32_t)g->scalar_size;
}

uint32_t spirvy_lanes_as_four(uint32_t n)
{
    return n == 3 ? 4 : n;
}

/* The decorations that decide how a variable or member is laid out. */
struct spirvy_decor {
    // At most one of the two is set: keep_full overrides a RelaxedPrecision decoration. With
    // neither set, the precision of the description is left as it is.
    bool relaxed, keep_full;
    uint32_t g;    /* interpolation class */
    uint32_t f;    /* sampling */
    bool sampling; /* Centroid or Sample */
    bool row_major;
    bool has_stride;
    uint32_t matrix_stride;
    uint32_t component;
    bool has_component;
};

// Reduces a decoration set to the few facts the walk needs. A null set is allowed and yields no
// decoration except keep_full and the default centre sampling.
spirvy_decor spirvy_decor_of(const cmpbe_spirv_decoration_set *set, bool keep_full)
{
    spirvy_decor d = {};
    const uint64_t flags = set ? spirv_decorations_flags(set) : 0;
    auto flag = [&](uint32_t n) { return ((flags >> n) & 1) != 0; };
    d.keep_full = keep_full;
    d.relaxed = flag(CMPBEP_SPV_DEC_RELAXED_PRECISION) && !keep_full;
    // Flat wins when both Flat and NoPerspective are present. Zero means that no class was named,
    // which spirvy_apply uses to leave existing qualifiers alone.
    d.g = flag(CMPBEP_SPV_DEC_FLAT) ? 2 : flag(CMPBEP_SPV_DEC_NO_PERSPECTIVE) ? 4 : 0;
    uint32_t builtin = 0;
    // FrontFacing counts as flat even without a Flat decoration, and it overrides NoPerspective.
    if (set && spirv_decorations_find(set, CMPBEP_SPV_DEC_BUILTIN, &builtin) && builtin == 17 /* FrontFacing */)
        d.g = 2;
    d.sampling = flag(CMPBEP_SPV_DEC_CENTROID) || flag(CMPBEP_SPV_DEC_SAMPLE);
    // The centre value 8 is filled in even when nothing asked for it, so this field alone cannot
    // tell whether sampling was decorated; the separate sampling flag does that. Centroid wins
    // over Sample.
    d.f = flag(CMPBEP_SPV_DEC_CENTROID) ? 16 : flag(CMPBEP_SPV_DEC_SAMPLE) ? 32 : 8;
    d.row_major = flag(CMPBEP_SPV_DEC_ROW_MAJOR);
    d.has_stride = set && spirv_decorations_find(set, CMPBEP_SPV_DEC_MATRIX_STRIDE, &d.matrix_stride);
    d.has_component = set && spirv_decorations_find(set, CMPBEP_SPV_DEC_COMPONENT, &d.component);
    return d;
}

void spirvy_precision(const spirvy_decor &d, cmpbe_chunk_TPGE *g)
{
    // Booleans have no relaxed form and keep their 32-bit size code.
    if (g->scalar_type == cmpbe_chunk_TPGE_scalar_type_BOOL)
        return;
    // Size code and precision change together, because spirvy_element_bytes reads both. Going down
    // gives code 1 with MEDIUMP, going back gives code 2 with HIGHP. A declared 16-bit type has
    // code 1 with HIGHP, so the widening branch does not touch it.
    if (d.relaxed && g->precision == cmpbe_chunk_TPGE_precision_HIGHP) {
        g->scalar_size = (cmpbe_chunk_TPGE_scalar_size)1;
        g->precision = cmpbe_chunk_TPGE_precision_MEDIUMP;
    } else if (d.keep_full && g->precision == cmpbe_chunk_TPGE_precision_MEDIUMP) {
        g->scalar_size = (cmpbe_chunk_TPGE_scalar_size)2;
        g->precision = cmpbe_chunk_TPGE_precision_HIGHP;
    }
}

// State of one decorating or layout walk. The budget is shared by the whole recursion, so it
// bounds the total number of records visited and copied, while the depth argument bounds the
// stack.
struct spirvy_walk {
    SpirvTranslator *t;
    uint32_t budget;
    bool spend()
    {
        if (budget == 0)
            return false;
        --budget;
        return true;
    }
};

/* The type id whose description a pointer's decisions use. */
uint32_t spirvy_through_pointer(const SpirvTranslator *t, uint32_t type_id)
{
    // Operand 0 of a type instruction is its result id, so a pointer's storage class is operand 1
    // and its pointee is operand 2. One pointer level is removed; a pointer to a pointer yields
    // the inner pointer.
    const cmpbe_spirv_id *rec = spirvt_record(t, type_id);
    return rec && rec->opcode == CMPBEP_SPV_OP_TYPE_POINTER ? spirvt_operand(rec, 2) : type_id;
}

// Declared ahead because this function and the member walk below call each other.
bool spirvy_apply(spirvy_walk &w, uint32_t type_id, cmpbe_chunk_TYPE *desc, const cmpbe_spirv_decoration_set *set,
                  bool keep_full, uint32_t depth);

// Gives the caller a private member list with decorations applied. `members` is replaced at the
// very end, so on failure the caller still holds the shared list. An id that is not a structure is
// accepted and left unchanged.
bool spirvy_apply_struct_members(spirvy_walk &w, uint32_t type_id, cmpbe_chunk_TPSE **members, uint32_t count,
                                 const cmpbe_spirv_decoration_set *set, bool keep_full, uint32_t depth)
{
    SpirvTranslator *t = w.t;
    const cmpbe_spirv_id *rec = spirvt_record(t, type_id);
    if (!rec || rec->opcode != CMPBEP_SPV_OP_TYPE_STRUCT || !w.spend())
        return rec && rec->opcode == CMPBEP_SPV_OP_TYPE_STRUCT ? spirvp_fail(t, "Type %u is too large to decorate\n", type_id)
                                                           : true;
    // The extra byte keeps the request above zero for a structure without members, so that a null
    // result can be read as a failed allocation.
    cmpbe_chunk_TPSE *copy =
        static_cast<cmpbe_chunk_TPSE *>(cmpbep_pool_alloc(t->shader->arena, (uint64_t)count * sizeof(cmpbe_chunk_TPSE) + 1));
    if (!copy)
        return spirv_report_out_of_memory(t);
    memcpy(copy, *members, (size_t)count * sizeof(cmpbe_chunk_TPSE));
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t member_type = spirvt_operand(rec, 1 + i);
        // Starts again from the member's declared type, because its own decorations are applied
        // again below and row-major scaling is not repeatable. Three columns of two floats have
        // stride 8; row-major makes it 8 / 2 * 4 = 16, and a second pass over that result would
        // make it 32.
        const cmpbe_chunk_TYPE *base = spirv_type_of(t, member_type);
        if (base)
            copy[i].type = *base;
        const cmpbe_spirv_decoration_set *own = i < rec->member_slots ? &rec->member_decorations[i] : nullptr;
        // The member's own decorations go first and those of the enclosing variable or member
        // second, so where both name an interpolation the outer one ends up in the description.
        if (!spirvy_apply(w, member_type, &copy[i].type, own, keep_full, depth + 1) ||
            !spirvy_apply(w, member_type, &copy[i].type, set, keep_full, depth + 1))
            return false;
    }
    *members = copy;
    return true;
}

// Walks the type id and its description in step, so `desc` must have been made from `type_id`.
// Parts are copied on the way down and put back into `desc`, which the caller must own. The id is
// needed as well because member decorations are found in the parser's records, not in the
// description.
bool spirvy_apply(spirvy_walk &w, uint32_t type_id, cmpbe_chunk_TYPE *desc, const cmpbe_spirv_decoration_set *set,
                  bool keep_full, uint32_t depth)
{
    SpirvTranslator *t = w.t;
    if (depth > SPIRV_MAX_TYPE_DEPTH)
        return spirvp_fail(t, "Type %u is nested too deeply\n", type_id);
    // Both sides step through the pointer here, the id through its record and the description
    // through pointed_type. Doing one without the other would pair a pointer's id with its
    // pointee's description.
    type_id = spirvy_through_pointer(t, type_id);
    if (desc->tppo) {
        cmpbe_chunk_TPPO *p = spirvy_copy(t, desc->tppo);
        if (!p)
            return spirv_report_out_of_memory(t);
        desc->tppo = p;
        desc = &p->pointed_type;
    }
    const spirvy_decor d = spirvy_decor_of(set, keep_full);
    const bool interpolation = d.g != 0 || d.sampling;
    const bool precision = d.relaxed || d.keep_full;
    if (desc->tpge) {
        cmpbe_chunk_TPGE *g = spirvy_copy(t, desc->tpge);
        if (!g)
            return spirv_report_out_of_memory(t);
        spirvy_precision(d, g);
        // The whole field is replaced, not merged. Flat with Centroid gives 2 | 16 = 18, and
        // Centroid alone gives 16 with no class bit, which spirvy_locations later completes with
        // smooth.
        if (interpolation)
            g->aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)(d.g | d.f);
        if (d.has_component && d.component)
            g->component = (u8)d.component;
        desc->tpge = g;
    } else if (desc->tpma) {
        cmpbe_chunk_TPMA *m = spirvy_copy(t, desc->tpma);
        if (!m)
            return spirv_report_out_of_memory(t);
        spirvy_precision(d, &m->column_type);
        // The stride so far is that of a column; for row-major storage it becomes that of a row.
        // Dividing by the rows gives one lane, and multiplying by the columns gives a row, with 3
        // counted as 4 in both. Four columns of three floats: 16 / 4 * 4 = 16.
        if (d.row_major) {
            const uint32_t rows = spirvy_lanes_as_four(m->column_type.vector_size);
            const uint32_t columns = spirvy_lanes_as_four(m->nof_columns);
            m->is_row_major = 1;
            m->major_stride = rows ? m->major_stride / rows * columns : m->major_stride;
        }
        // Has to follow the row-major step, which rescales the calculated stride and would
        // otherwise rescale the decorated one. A stride that is too small is reported as a warning
        // and still used.
        if (d.has_stride) {
            if (d.matrix_stride < m->major_stride && t->log)
                cmpbep_log_report_warning(t->log, 110 /* "SPV02" */, 0,
                                          "MatrixStride decoration (%u) is not large enough to hold the size of the "
                                          "whole matrix with calculated stride (%u)\n",
                                          d.matrix_stride, m->major_stride);
            m->major_stride = d.matrix_stride;
            // In column-major storage the major stride is the distance between columns, so the
            // column's own stride has to agree with it. In row-major storage it is the distance
            // between rows and says nothing about the column type.
            if (!m->is_row_major)
                m->column_type.stride = d.matrix_stride;
        }
        if (interpolation)
            m->column_type.aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)(d.g | d.f);
        desc->tpma = m;
    } else if (desc->tpar) {
        // With nothing to pass down, the shared description is kept, which saves copies and
        // budget. This matters for large arrays of structures, where most decoration sets hold
        // nothing this walk uses.
        if (!d.row_major && !d.has_stride && !d.has_component && !interpolation && !precision)
            return true;
        cmpbe_chunk_TPAR *a = spirvy_copy(t, desc->tpar);
        if (!a)
            return spirv_report_out_of_memory(t);
        desc->tpar = a;
        const cmpbe_spirv_id *rec = spirvt_record(t, type_id);
        const uint32_t element = rec && (rec->opcode == CMPBEP_SPV_OP_TYPE_ARRAY || rec->opcode == CMPBEP_SPV_OP_TYPE_RUNTIME_ARRAY)
                                     ? spirvt_operand(rec, 1)
                                     : 0;
        return w.spend() ? spirvy_apply(w, element, &a->element_type, set, keep_full, depth + 1)
                         : spirvp_fail(t, "Type %u is too large to decorate\n", type_id);
    } else if (desc->tpst || desc->tpib) {
        // Only precision and interpolation pass from a structure to its members. Matrix layout and
        // component come from the members' own decorations, already applied when the structure
        // type was translated.
        if (!precision && !interpolation)
            return true;
        if (desc->tpst) {
            cmpbe_chunk_TPST *s = spirvy_copy(t, desc->tpst);
            if (!s)
                return spirv_report_out_of_memory(t);
            desc->tpst = s;
            return spirvy_apply_struct_members(w, type_id, &s->tpse, s->nof_members, set, keep_full, depth);
        }
        cmpbe_chunk_TPIB *b = spirvy_copy(t, desc->tpib);
        if (!b)
            return spirv_report_out_of_memory(t);
        desc->tpib = b;
        return spirvy_apply_struct_members(w, type_id, &b->tpse, b->nof_members, set, keep_full, depth);
    }
    return true;
}

/* The SPIR-V address-space code and pointer kind of a storage class. */
uint32_t spirvy_space_code(uint32_t storage_class)
{
    // Storage classes that are not listed, such as Input and Output, count as global. The class
    // alone does not settle storage buffers: spirv_translate_type checks for StorageBuffer and
    // BufferBlock before it asks here, since a Uniform pointer to a BufferBlock structure is
    // global too.
    switch (storage_class) {
    case 2: /* Uniform */
        return SPIRV_SPACE_UNIFORM;
    case 4: /* Workgroup */
        return SPIRV_SPACE_WORKGROUP;
    case 6: /* Private */
    case 7: /* Function */
        return SPIRV_SPACE_PRIVATE;
    default:
        return SPIRV_SPACE_GLOBAL;
    }
}

// The inverse of spirv_pointer_space_code below. The two switches must change together, or a code
// would not survive being stored in a description and read back.
cmpbe_chunk_TPPO_address_space spirvy_space_field(uint32_t code)
{
    switch (code) {
    case SPIRV_SPACE_PRIVATE:
        return cmpbe_chunk_TPPO_address_space_PRIVATE;
    case SPIRV_SPACE_WORKGROUP:
        return cmpbe_chunk_TPPO_address_space_LOCAL;
    case SPIRV_SPACE_UNIFORM:
        return cmpbe_chunk_TPPO_address_space_CONSTANT;
    default:
        return cmpbe_chunk_TPPO_address_space_GLOBAL;
    }
}

// Tells whether a pointer type takes over its pointee's alignment. For the other classes, Input
// (1) and Output (3) among them, spirv_translate_type records an alignment of 1.
bool spirvy_pointee_alignment(uint32_t storage_class)
{
    switch (storage_class) {
    case 0: case 2: case 4: case 5: case 6: case 7: case 8: case 12:
        return true;
    default:
        return false;
    }
}

uint32_t spirvy_texture_size(uint32_t kind, bool texture_as_one, bool hw59)
{
    // Bytes of one handle: 4, or 6 for a pair, when the hardware query holds, and 2 or 4
    // otherwise. spirv_type_element_count uses 8 instead of 6 for the larger pair, so an array of
    // such handles is not a multiple of this value.
    if (texture_as_one)
        return 1;
    const bool pair = spirv_handle_has_second(kind);
    return 4 + (pair ? 2 : 0) - (hw59 ? 0 : 2);
}


} // namespace

uint32_t spirv_pointer_space_code(const cmpbe_chunk_TYPE *pointer)
{
    // Null and descriptions that are not pointers give the private space, so callers need not test
    // first.
    if (!pointer || !pointer->tppo)
        return SPIRV_SPACE_PRIVATE;
    switch (pointer->tppo->address_space) {
    case cmpbe_chunk_TPPO_address_space_PRIVATE:
        return SPIRV_SPACE_PRIVATE;
    case cmpbe_chunk_TPPO_address_space_LOCAL:
        return SPIRV_SPACE_WORKGROUP;
    case cmpbe_chunk_TPPO_address_space_CONSTANT:
        return SPIRV_SPACE_UNIFORM;
    default:
        return SPIRV_SPACE_GLOBAL;
    }
}

// The result is the shared description of the declared type. It is const for that reason: a caller
// that wants to decorate it copies it first.
const cmpbe_chunk_TYPE *spirv_type_of(const SpirvTranslator *t, uint32_t type_id)
{
    const SpirvValue *v = spirvy_value(t, type_id);
    return v ? static_cast<const cmpbe_chunk_TYPE *>(v->value) : nullptr;
}

const cmpbe_chunk_TPGE *spirvt_scalar_of(const SpirvTranslator *t, uint32_t type_id)
{
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, type_id);
    return d ? d->tpge : nullptr;
}

// `o` must hold the operands at least up to Sampled. Returns 0 when no row fits, which
// spirv_translate_type turns into a failed translation.
uint32_t spirv_texture_kind(const SpirvTranslator *t, const uint32_t *o)
{
    /* o: result id, sampled type, Dim, Depth, Arrayed, MS, Sampled, format */
    const uint32_t dim = o[2], depth = o[3], arrayed = o[4], ms = o[5], sampled = o[6] != 2;
    // Subpass and one-dimensional storage images have a fixed code whatever their sampled type, so
    // they are settled before the table is searched.
    if (dim == 6 /* SubpassData */)
        return 97;
    if (dim == 0 && !sampled)
        return 83;
    const cmpbe_spirv_id *st = spirvt_record(t, o[1]);
    // Anything but an integer type is looked up as a signed float, so float rows in the table have
    // to carry is_signed 1 to be found.
    const bool is_int = st && st->opcode == CMPBEP_SPV_OP_TYPE_INT;
    const uint32_t is_float = !is_int, is_signed = is_int ? spirvt_operand(st, 2) : 1;
    struct row {
        uint8_t code, dim, is_float, is_signed, arrayed, depth, ms, sampled;
    };
    // The table is built by including the .def file with the row macro defined for just that time.
    // The search stops at the first match, so of two rows with equal keys the earlier one decides.
    static const row rows[] = {
#define SPIRV_TEXTURE_KIND(code, dim, f, s, a, d, m, smp) {code, dim, f, s, a, d, m, smp},
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_texture_kinds.def"
#undef SPIRV_TEXTURE_KIND
    };
    for (const row &r : rows)
        if (r.dim == dim && r.is_float == is_float && r.is_signed == is_signed && r.arrayed == arrayed &&
            r.depth == depth && r.ms == ms && r.sampled == sampled)
            return r.code;
    return 0;
}

// Despite the name, the result is the array lengths multiplied by the stride of the innermost
// element. A [4][3] array of three-float vectors gives 4 * 3 * 16 = 192. The stride includes
// padding, so for a lone three-float vector this returns 16, where spirv_type_size returns 12.
uint64_t spirv_type_element_count(const SpirvTranslator *t, const cmpbe_chunk_TYPE *d, bool texture_as_one)
{
    const bool hw59 = spirv_hw_query_59(t);
    uint64_t product = 1;
    /* Descriptions nest at most SPIRV_MAX_TYPE_DEPTH deep. */
    for (uint32_t level = 0; d && d->tpar && level <= SPIRV_MAX_TYPE_DEPTH; ++level) {
        // A runtime array counts as one element, which keeps a structure that ends in one from
        // having a last member of size zero.
        product *= d->tpar->array_size ? d->tpar->array_size : 1;
        // Capped just above the 32-bit range. The next factor is below 2^32, so the product in
        // this loop cannot wrap in 64 bits, and an oversized array still shows as too large.
        if (product > UINT32_MAX)
            product = (uint64_t)UINT32_MAX + 1;
        d = &d->tpar->element_type;
    }
    uint64_t inner = 0;
    if (!d)
        inner = 0;
    else if (d->tpge)
        inner = d->tpge->stride;
    else if (d->tpib)
        inner = d->tpib->stride;
    else if (d->tpst)
        inner = d->tpst->stride;
    else if (d->tpma)
        inner = (uint64_t)d->tpma->major_stride *
                (d->tpma->is_row_major ? d->tpma->column_type.vector_size : d->tpma->nof_columns);
    else if (d->tppo)
        inner = spirv_pointer_memory_size(t, d);
    else if (d->tpsa) {
        const bool pair = spirv_handle_has_second(d->tpsa->kind);
        inner = texture_as_one ? 1 : hw59 ? (pair ? 8 : 4) : (pair ? 4 : 2);
    }
    return product * inner;
}

// Bytes the type occupies without padding at its end. A structure with a four-float vector at 0
// and a float at 16 has size 20. Strides and offsets must already be decorated, because they are
// read from the description.
uint64_t spirv_type_size(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, bool texture_as_one)
{
    for (uint32_t level = 0; d && level <= SPIRV_MAX_TYPE_DEPTH; ++level) {
        if (d->tpar)
            return spirv_type_element_count(t, d, texture_as_one);
        if (d->tpge)
            return (uint64_t)(d->tpge->vector_size ? d->tpge->vector_size : 1) * spirvy_element_bytes(d->tpge);
        // The major stride is the distance between rows or between columns, so it is multiplied by
        // the number of whichever it separates. Four columns of three floats with stride 16 take
        // 64 bytes, and the same matrix in row-major order takes 16 * 3 = 48.
        if (d->tpma)
            return (uint64_t)d->tpma->major_stride *
                   (d->tpma->is_row_major ? d->tpma->column_type.vector_size : d->tpma->nof_columns);
        if (d->tpsa)
            return spirvy_texture_size(d->tpsa->kind, texture_as_one, spirv_hw_query_59(t));
        if (d->tppo)
            return spirv_pointer_memory_size(t, d);
        const cmpbe_chunk_TPSE *members = d->tpst ? d->tpst->tpse : d->tpib ? d->tpib->tpse : nullptr;
        const uint32_t count = d->tpst ? d->tpst->nof_members : d->tpib ? d->tpib->nof_members : 0;
        // Without this test an empty structure would index the member list at count - 1, which
        // wraps around.
        if (!members || !count)
            return 0;
        /* The last member's end: its own size walks one level down. */
        return members[count - 1].offset + spirv_type_size(t, &members[count - 1].type, texture_as_one);
    }
    return 0;
}

namespace {

/* The alignment walk: structures take the largest alignment of their
 * members, visiting at most `budget` records of the tree (a type reusing
 * its members at every level is exponentially large as a tree). */
uint32_t spirvy_alignment(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, bool texture_as_one, uint32_t *budget)
{
    for (uint32_t level = 0; d && level <= SPIRV_MAX_TYPE_DEPTH; ++level) {
        if (d->tpge)
            return d->tpge->stride;
        if (d->tpma)
            return d->tpma->major_stride;
        if (d->tpar) {
            // The element's stride carries any ArrayStride, so a float array decorated with 16
            // gives 16 here and not 4.
            d = &d->tpar->element_type;
            continue;
        }
        if (d->tppo)
            return spirv_pointer_memory_alignment(t, d);
        if (d->tpsa)
            return (uint32_t)spirv_type_element_count(t, d, texture_as_one);
        const cmpbe_chunk_TPSE *members = d->tpst ? d->tpst->tpse : d->tpib ? d->tpib->tpse : nullptr;
        const uint32_t count = d->tpst ? d->tpst->nof_members : d->tpib ? d->tpib->nof_members : 0;
        uint32_t largest = 1;
        // When the budget runs out the walk ends without an error, and the result is the largest
        // alignment among the members seen so far.
        for (uint32_t i = 0; members && i < count && *budget; ++i) {
            --*budget;
            const uint32_t a = spirvy_alignment(t, &members[i].type, texture_as_one, budget);
            largest = a > largest ? a : largest;
        }
        return largest;
    }
    return 1;
}

} // namespace

uint32_t spirv_type_alignment(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, bool texture_as_one)
{
    uint32_t budget = SPIRVY_WALK_BUDGET;
    return spirvy_alignment(t, d, texture_as_one, &budget);
}

// An array description has no stride field, so the stride is stored in the innermost element,
// where spirv_type_element_count reads it. Arrays of matrices, pointers and images pass through
// unchanged, and so does a description that is not an array.
bool spirv_type_set_array_stride(SpirvTranslator *t, cmpbe_chunk_TYPE *array, uint32_t stride)
{
    if (!array->tpar)
        return true;
    cmpbe_chunk_TYPE *d = &array->tpar->element_type;
    /* Nested array levels share the stride of the outer element. */
    for (uint32_t level = 0; level < 5 && d->tpar; ++level) {
        // Each level is copied because it still belongs to the element type, which may be used
        // elsewhere without this stride.
        cmpbe_chunk_TPAR *a = spirvy_copy(t, d->tpar);
        if (!a)
            return spirv_report_out_of_memory(t);
        d->tpar = a;
        // The decorated stride spans a whole inner array, so dividing by its length gives the
        // distance between the inner elements. For [4][3] floats with stride 48 the inner stride
        // is 48 / 3 = 16. A runtime length of 0 divides by 1.
        stride /= a->array_size ? a->array_size : 1;
        d = &a->element_type;
    }
    if (d->tpge) {
        cmpbe_chunk_TPGE *g = spirvy_copy(t, d->tpge);
        if (!g)
            return spirv_report_out_of_memory(t);
        g->stride = stride;
        d->tpge = g;
    } else if (d->tpst) {
        cmpbe_chunk_TPST *s = spirvy_copy(t, d->tpst);
        if (!s)
            return spirv_report_out_of_memory(t);
        s->stride = stride;
        d->tpst = s;
    } else if (d->tpib) {
        cmpbe_chunk_TPIB *b = spirvy_copy(t, d->tpib);
        if (!b)
            return spirv_report_out_of_memory(t);
        b->stride = stride;
        d->tpib = b;
    }
    return true;
}

// Rewrites `description` in place, so pass a copy of the top-level record and not the one
// spirv_type_of returns; the parts below it are copied here. After a failure the description may
// be partly decorated.
bool spirv_type_apply_decorations(SpirvTranslator *t, uint32_t type_id, cmpbe_chunk_TYPE *description,
                                  const cmpbe_spirv_decoration_set *set, bool keep_full)
{
    spirvy_walk w = {t, SPIRVY_WALK_BUDGET};
    return spirvy_apply(w, type_id, description, set, keep_full, 0);
}

// The indices are ids, not literal numbers. For arrays, matrices and vectors their values are not
// read, so they may be computed at run time; a structure needs an OpConstant because the members
// differ in type. Null stands for an unusable path as well as for a failed allocation, and no
// message is reported here.
const cmpbe_chunk_TYPE *spirv_type_at_path(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, const uint32_t *indices,
                                           uint32_t count, bool no_scalarise)
{
    for (uint32_t i = 0; d && i < count; ++i) {
        if (d->tpar) {
            d = &d->tpar->element_type;
        } else if (d->tpma) {
            cmpbe_chunk_TYPE *column = spirvy_new<cmpbe_chunk_TYPE>(t);
            if (!column)
                return nullptr;
            // The new record points into the matrix itself, so the column seen by the caller
            // shares its fields with the matrix type.
            column->tpge = &d->tpma->column_type;
            d = column;
        } else if (d->tpst || d->tpib) {
            const cmpbe_spirv_id *index = spirvt_record(t, indices[i]);
            if (!index || index->opcode != CMPBEP_SPV_OP_CONSTANT)
                return nullptr;
            // Operands 0 and 1 of a constant are its type and its result id, so the value starts
            // at operand 2.
            const uint32_t member = spirvt_operand(index, 2);
            const uint32_t members = d->tpst ? d->tpst->nof_members : d->tpib->nof_members;
            const cmpbe_chunk_TPSE *list = d->tpst ? d->tpst->tpse : d->tpib->tpse;
            if (member >= members)
                return nullptr;
            // With no_scalarise set, an index into a vector leaves the whole vector as the result.
            d = &list[member].type;
        } else if (d->tpge && !no_scalarise) {
            cmpbe_chunk_TYPE *scalar = spirvy_new<cmpbe_chunk_TYPE>(t);
            cmpbe_chunk_TPGE *g = spirvy_copy(t, d->tpge);
            if (!scalar || !g)
                return nullptr;
            g->vector_size = 1;
            g->stride = 1u << (uint32_t)g->scalar_size;
            scalar->tpge = g;
            d = scalar;
        } else if (!d->tpge) {
            return nullptr;
        }
    }
    return d;
}

namespace {

// Rebuilds a description so that strides and offsets count locations instead of bytes. A structure
// of a four-float vector, a matrix of three columns and a two-element float array gets member
// offsets 0, 1 and 4, and a count of 6. The source description is not changed.
bool spirvy_locations(spirvy_walk &w, const cmpbe_chunk_TYPE *d, cmpbe_chunk_TYPE *out, uint64_t *count,
                      uint32_t depth)
{
    SpirvTranslator *t = w.t;
    if (depth > SPIRV_MAX_TYPE_DEPTH || !w.spend())
        return spirvp_fail(t, "Type is too large to lay out in locations\n");
    *out = cmpbe_chunk_TYPE{};
    if (d->tpge) {
        cmpbe_chunk_TPGE *g = spirvy_copy(t, d->tpge);
        if (!g)
            return spirv_report_out_of_memory(t);
        g->stride = 1;
        // The low three bits are the interpolation class. If none is set, smooth is added and the
        // sampling bits stay: 8 becomes 9.
        if (!((uint32_t)g->aux_qualifier & 7))
            g->aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)((uint32_t)g->aux_qualifier | 1);
        out->tpge = g;
        *count = 1;
    } else if (d->tpma) {
        cmpbe_chunk_TPMA *m = spirvy_copy(t, d->tpma);
        if (!m)
            return spirv_report_out_of_memory(t);
        m->column_type.stride = 1;
        m->major_stride = 1;
        out->tpma = m;
        *count = m->nof_columns;
    } else if (d->tpar) {
        cmpbe_chunk_TPAR *a = spirvy_copy(t, d->tpar);
        uint64_t inner = 0;
        if (!a)
            return spirv_report_out_of_memory(t);
        if (!spirvy_locations(w, &d->tpar->element_type, &a->element_type, &inner, depth + 1))
            return false;
        // A runtime array has length 0 and so takes no locations.
        out->tpar = a;
        *count = inner * a->array_size;
    } else if (d->tpst || d->tpib) {
        const uint32_t n = d->tpst ? d->tpst->nof_members : d->tpib->nof_members;
        const cmpbe_chunk_TPSE *from = d->tpst ? d->tpst->tpse : d->tpib->tpse;
        cmpbe_chunk_TPSE *members =
            static_cast<cmpbe_chunk_TPSE *>(cmpbep_pool_alloc(t->shader->arena, (uint64_t)n * sizeof(cmpbe_chunk_TPSE) + 1));
        if (!members)
            return spirv_report_out_of_memory(t);
        uint64_t running = 0;
        for (uint32_t i = 0; i < n; ++i) {
            members[i] = from[i];
            // The cast loses nothing, because the running total was checked against the 32-bit
            // range after the previous member.
            members[i].offset = (uint32_t)running;
            uint64_t inner = 0;
            if (!spirvy_locations(w, &from[i].type, &members[i].type, &inner, depth + 1))
                return false;
            running += inner;
            if (running > UINT32_MAX)
                return spirvp_fail(t, "Type is too large to lay out in locations\n");
        }
        if (d->tpst) {
            cmpbe_chunk_TPST *s = spirvy_copy(t, d->tpst);
            if (!s)
                return spirv_report_out_of_memory(t);
            s->tpse = members;
            s->stride = (uint32_t)running;
            out->tpst = s;
        } else {
            cmpbe_chunk_TPIB *b = spirvy_copy(t, d->tpib);
            if (!b)
                return spirv_report_out_of_memory(t);
            b->tpse = members;
            b->stride = (uint32_t)running;
            out->tpib = b;
        }
        *count = running;
    } else {
        *out = *d;
        *count = 1;
    }
    // Checked at every level, so an enclosing array multiplies two 32-bit numbers and an enclosing
    // structure adds to one; neither can wrap in 64 bits.
    if (*count > UINT32_MAX)
        return spirvp_fail(t, "Type is too large to lay out in locations\n");
    return true;
}

} // namespace

// `count` is written on success alone, while `out` may be partly filled after a failure.
bool spirv_type_location_layout(SpirvTranslator *t, const cmpbe_chunk_TYPE *description, cmpbe_chunk_TYPE *out,
                                uint32_t *count)
{
    spirvy_walk w = {t, SPIRVY_WALK_BUDGET};
    uint64_t n = 0;
    if (!spirvy_locations(w, description, out, &n, 0))
        return false;
    *count = (uint32_t)n;
    return true;
}

/* ---- Translation of one type id ---------------------------------------------- */

namespace {

/* The translated description and nesting depth of a type operand, or
 * null after the message. */
const SpirvValue *spirvy_operand_type(SpirvTranslator *t, uint32_t type_id, uint32_t operand)
{
    const SpirvValue *v = spirvy_value(t, operand);
    // The order test matters as much as the kind: with operands declared earlier, a type can never
    // contain itself, and the depth and alignment read from the operand are final.
    if (!v || !spirvt_defined_before(t, operand, type_id)) {
        spirvp_fail(t, "Type %u names id %u, which is not a type declared before it\n", type_id, operand);
        return nullptr;
    }
    return v;
}

cmpbe_chunk_TPGE *spirvy_scalar(SpirvTranslator *t, uint32_t type, uint32_t size_code, uint32_t bytes)
{
    cmpbe_chunk_TPGE *g = spirvy_new<cmpbe_chunk_TPGE>(t);
    if (!g)
        return nullptr;
    g->scalar_type = (cmpbe_chunk_TPGE_scalar_type)type;
    g->vector_size = 1;
    g->scalar_size = (cmpbe_chunk_TPGE_scalar_size)size_code;
    g->precision = cmpbe_chunk_TPGE_precision_HIGHP;
    g->stride = bytes;
    // 8 is centre sampling with no interpolation class, so a later step can tell that none was
    // decorated.
    g->aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)8;
    return g;
}

// The code is written for a supported width alone; other widths make the caller refuse the type.
// The caller also refuses 8-bit floats, which this function would accept.
bool spirvy_size_code(uint32_t width, uint32_t *code)
{
    switch (width) {
    case 8: *code = 0; return true;
    case 16: *code = 1; return true;
    case 32: *code = 2; return true;
    case 64: *code = 3; return true;
    default: return false;
    }
}

/* The length of an array type: an integer constant of at least 1. */
bool spirvy_array_length(SpirvTranslator *t, uint32_t type_id, uint32_t length_id, uint32_t *length)
{
    // The length must be declared before the array. This keeps spirv_constant_bits from being
    // asked about a constant that could lead back to the type being built.
    const cmpbe_spirv_id *rec = spirvt_record(t, length_id);
    const cmpbe_chunk_TPGE *g = rec && spirvt_defined_before(t, length_id, type_id)
                                    ? spirvt_scalar_of(t, spirvt_operand(rec, 0))
                                    : nullptr;
    const bool integer = g && g->vector_size == 1 && (g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT ||
                                                      g->scalar_type == cmpbe_chunk_TPGE_scalar_type_UINT);
    const bool constant = rec && (rec->opcode == CMPBEP_SPV_OP_CONSTANT || rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT ||
                                  rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_OP);
    if (!integer || !constant)
        return spirvp_fail(t, "The length of array type %u is not an integer constant\n", type_id);
    const uint64_t bits = spirv_constant_bits(t, length_id, 0);
    // Must come before the bits are judged: after a refusal they are no length, and a second
    // message about them would mislead.
    if (t->constant_refused)
        return false;
    // Sign-extends from the declared width. A signed 16-bit 0xFFFF is shifted left and back by 48
    // and becomes -1, which is refused; read without its sign it would pass as 65535.
    const int64_t value = g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT
                              ? (int64_t)(bits << (64 - (8u << (uint32_t)g->scalar_size))) >>
                                    (64 - (8u << (uint32_t)g->scalar_size))
                              : (int64_t)bits;
    // Zero must not get through, because array_size 0 marks a runtime array.
    if ((g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT && value < 1) || bits == 0 || bits > UINT32_MAX)
        return spirvp_fail(t, "The length of array type %u is not at least 1\n", type_id);
    *length = (uint32_t)bits;
    return true;
}

// A missing name becomes the empty string and not null, so a null result can be treated as a
// failed copy. The copy is in the shader's arena, like the description that points to it.
const char *spirvy_copy_name(SpirvTranslator *t, const char *name, uint32_t *length)
{
    *length = 0;
    if (!name)
        return "";
    const size_t n = strlen(name);
    *length = (uint32_t)n;
    return cmpbep_str_dup_n(t->shader->arena, name, (int32_t)n);
}

} // namespace

// Each case sets one part of the description, its alignment and its nesting depth. A case that
// reported its own problem returns null at once; one that breaks with no part set leaves the
// message to the test after the switch. The id's value record is filled last, so a type that
// failed is not found by spirv_type_of.
cmpbe_chunk_TYPE *spirv_translate_type(SpirvTranslator *t, uint32_t type_id)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, type_id);
    if (!rec)
        return nullptr;
    cmpbe_chunk_TYPE *d = spirvy_new<cmpbe_chunk_TYPE>(t);
    if (!d) {
        spirv_report_out_of_memory(t);
        return nullptr;
    }
    uint32_t depth = 1;
    uint64_t size = 0;
    uint32_t alignment = 1;
    bool texture_as_one = false;
    const uint32_t *o = rec->operands;
    switch (rec->opcode) {
    case CMPBEP_SPV_OP_TYPE_BOOL:
        // A boolean takes 4 bytes, like a 32-bit scalar.
        if (!(d->tpge = spirvy_scalar(t, cmpbe_chunk_TPGE_scalar_type_BOOL, 2, 4)))
            break;
        alignment = 4;
        break;
    case CMPBEP_SPV_OP_TYPE_INT:
    case CMPBEP_SPV_OP_TYPE_FLOAT: {
        const bool is_float = rec->opcode == CMPBEP_SPV_OP_TYPE_FLOAT;
        uint32_t code = 0;
        if (!spirvy_size_code(o[1], &code) || (is_float && code == 0)) {
            spirvp_fail(t, "%s width %u is not supported\n", is_float ? "OpTypeFloat" : "OpTypeInt", o[1]);
            return nullptr;
        }
        const uint32_t type = is_float ? 1 : o[2] ? 2 : 3;
        if (!(d->tpge = spirvy_scalar(t, type, code, 1u << code)))
            break;
        alignment = 1u << code;
        break;
    }
    case CMPBEP_SPV_OP_TYPE_VECTOR: {
        const SpirvValue *c = spirvy_operand_type(t, type_id, o[1]);
        if (!c)
            return nullptr;
        const cmpbe_chunk_TYPE *cd = static_cast<const cmpbe_chunk_TYPE *>(c->value);
        if (!cd->tpge || cd->tpge->vector_size != 1 || o[2] < 2 || o[2] > 16) {
            spirvp_fail(t, "Vector type %u needs a scalar component type and 2 to 16 components\n", type_id);
            return nullptr;
        }
        // The component type is copied because its description remains in use for the scalar.
        // Decorations are reset so that the vector starts plain.
        cmpbe_chunk_TPGE *g = spirvy_copy(t, cd->tpge);
        if (!(d->tpge = g))
            break;
        g->vector_size = (u8)o[2];
        // Three lanes are padded to four: three floats give 32 * 4 / 8 = 16 bytes. The same number
        // serves as the alignment below.
        g->stride = (8u << (uint32_t)g->scalar_size) * spirvy_lanes_as_four(o[2]) / 8;
        g->precision = cmpbe_chunk_TPGE_precision_HIGHP;
        g->aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)8;
        alignment = g->stride;
        depth = c->depth + 1;
        break;
    }
    case CMPBEP_SPV_OP_TYPE_MATRIX: {
        const SpirvValue *c = spirvy_operand_type(t, type_id, o[1]);
        if (!c)
            return nullptr;
        const cmpbe_chunk_TYPE *cd = static_cast<const cmpbe_chunk_TYPE *>(c->value);
        if (!cd->tpge || cd->tpge->vector_size < 2 || o[2] < 2 || o[2] > 4) {
            spirvp_fail(t, "Matrix type %u needs a vector column type and 2 to 4 columns\n", type_id);
            return nullptr;
        }
        cmpbe_chunk_TPMA *m = spirvy_new<cmpbe_chunk_TPMA>(t);
        if (!(d->tpma = m))
            break;
        // Copied by value, so decorating the matrix later does not reach the vector type it was
        // built from.
        m->column_type = *cd->tpge;
        m->nof_columns = (u8)o[2];
        m->major_stride = cd->tpge->stride;
        alignment = cd->tpge->stride;
        depth = c->depth + 1;
        break;
    }
    case CMPBEP_SPV_OP_TYPE_IMAGE:
    case CMPBEP_SPV_OP_TYPE_SAMPLER:
    case CMPBEP_SPV_OP_TYPE_SAMPLED_IMAGE: {
        uint32_t kind = 0;
        if (rec->opcode == CMPBEP_SPV_OP_TYPE_IMAGE)
            kind = spirv_texture_kind(t, o);
        else if (rec->opcode == CMPBEP_SPV_OP_TYPE_SAMPLER)
            kind = 14;
        else {
            const SpirvValue *image = spirvy_operand_type(t, type_id, o[1]);
            if (!image)
                return nullptr;
            const cmpbe_chunk_TYPE *id = static_cast<const cmpbe_chunk_TYPE *>(image->value);
            // A sampler has a tpsa part too, so the opcode is checked as well. An operand that is
            // not an image gives 0 and is refused below.
            kind = id->tpsa && t->ids[o[1]].opcode == CMPBEP_SPV_OP_TYPE_IMAGE ? id->tpsa->kind | 0x40000000u : 0;
        }
        if (kind == 0) {
            /* Reported here: an unsupported image must not fail silently. */
            spirvp_fail(t, "Image type %u has no supported texture kind\n", type_id);
            return nullptr;
        }
        cmpbe_chunk_TPSA *s = spirvy_new<cmpbe_chunk_TPSA>(t);
        if (!(d->tpsa = s))
            break;
        s->kind = kind;
        alignment = 1;
        break;
    }
    case CMPBEP_SPV_OP_TYPE_ARRAY:
    case CMPBEP_SPV_OP_TYPE_RUNTIME_ARRAY: {
        const SpirvValue *e = spirvy_operand_type(t, type_id, o[1]);
        if (!e)
            return nullptr;
        uint32_t length = 0;
        // The length stays 0 for a runtime array, which is how later code recognises one.
        if (rec->opcode == CMPBEP_SPV_OP_TYPE_ARRAY && !spirvy_array_length(t, type_id, o[2], &length))
            return nullptr;
        cmpbe_chunk_TPAR *a = spirvy_new<cmpbe_chunk_TPAR>(t);
        if (!(d->tpar = a))
            break;
        a->array_size = length;
        a->element_type = *static_cast<const cmpbe_chunk_TYPE *>(e->value);
        uint32_t stride = 0;
        // Runs after the element type is in place, because the stride is written into it. The
        // array part is new here, so changing its element_type reaches no other type.
        if (spirv_decorations_find(&t->ids[type_id].decorations, CMPBEP_SPV_DEC_ARRAY_STRIDE, &stride) &&
            !spirv_type_set_array_stride(t, d, stride))
            return nullptr;
        alignment = e->alignment;
        depth = e->depth + 1;
        break;
    }
    case CMPBEP_SPV_OP_TYPE_STRUCT: {
        // Operand 0 is the result id and the rest are member types. A structure without members is
        // accepted, with size 0 and alignment 1.
        const uint32_t n = rec->operand_count - 1;
        cmpbe_chunk_TPSE *members =
            static_cast<cmpbe_chunk_TPSE *>(cmpbep_pool_alloc(t->shader->arena, (uint64_t)n * sizeof(cmpbe_chunk_TPSE) + 1));
        if (!members)
            break;
        uint64_t running = 0;
        alignment = 1;
        for (uint32_t i = 0; i < n; ++i) {
            const SpirvValue *m = spirvy_operand_type(t, type_id, o[1 + i]);
            if (!m)
                return nullptr;
            depth = m->depth + 1 > depth ? m->depth + 1 : depth;
            cmpbe_chunk_TPSE &entry = members[i];
            entry.type = *static_cast<const cmpbe_chunk_TYPE *>(m->value);
            const cmpbe_spirv_decoration_set *set = i < rec->member_slots ? &rec->member_decorations[i] : nullptr;
            // Has to happen before the member is measured, since the decorations change its size.
            // Two columns of two floats take 16 bytes, but 32 with a MatrixStride of 16.
            if (set && !spirv_decorations_empty(set) && !spirv_type_apply_decorations(t, o[1 + i], &entry.type, set, false))
                return nullptr;
            const char *name = i < rec->member_slots ? rec->value.member_names[i] : nullptr;
            uint32_t length = 0;
            const char *copy = spirvy_copy_name(t, name, &length);
            if (!copy) {
                spirv_report_out_of_memory(t);
                return nullptr;
            }
            entry.name.size = length;
            entry.name.data = reinterpret_cast<u8 *>(const_cast<char *>(copy));
            uint32_t literal = 0;
            entry.location = set && spirv_decorations_find(set, CMPBEP_SPV_DEC_LOCATION, &literal) ? (u16)literal : 0xFFFF;
            entry.semantics = set && spirv_decorations_find(set, CMPBEP_SPV_DEC_BUILTIN, &literal)
                                  ? spirv_builtin_kind(literal)
                                  : 0;
            // Without an Offset decoration a member starts where the sizes of the earlier ones add
            // up to, with no padding: a float followed by a vector gives 0 and 4.
            uint64_t offset = running;
            if (set && spirv_decorations_find(set, CMPBEP_SPV_DEC_OFFSET, &literal))
                offset = literal;
            const uint64_t member_size = spirv_type_size(t, &entry.type, false);
            // Checking the member's end as well as its start makes the 32-bit casts of the offset
            // and of the structure's stride below exact.
            if (offset > UINT32_MAX || offset + member_size > UINT32_MAX) {
                spirvp_fail(t, "Structure type %u is larger than 4294967295 bytes\n", type_id);
                return nullptr;
            }
            entry.offset = (uint32_t)offset;
            running += member_size;
            /* A structure member's alignment is its type's, already known;
             * anything else is walked (matrix strides may be decorated). */
            const cmpbe_chunk_TYPE *inner = &entry.type;
            for (uint32_t level = 0; inner->tpar && level <= SPIRV_MAX_TYPE_DEPTH; ++level)
                inner = &inner->tpar->element_type;
            const uint32_t a = inner->tpst || inner->tpib ? m->alignment : spirv_type_alignment(t, &entry.type, false);
            alignment = a > alignment ? a : alignment;
        }
        // Leaves before any part is set, so the test after the switch reports the nesting. Going
        // on would measure a description that is deeper than the size walk allows for.
        if (depth > SPIRV_MAX_TYPE_DEPTH)
            break;
        const uint64_t flags = t->ids[type_id].decorations.flags;
        const bool buffer_block = (flags >> CMPBEP_SPV_DEC_BUFFER_BLOCK) & 1;
        if (((flags >> CMPBEP_SPV_DEC_BLOCK) & 1) || buffer_block) {
            cmpbe_chunk_TPIB *b = spirvy_new<cmpbe_chunk_TPIB>(t);
            if (!(d->tpib = b))
                break;
            b->kind = buffer_block ? cmpbe_chunk_TPIB_kind_STORAGE_BLOCK : cmpbe_chunk_TPIB_kind_UNIFORM_BUFFER;
            b->nof_members = n;
            b->tpse = members;
            // The size is read through `d`, so the member list and count must be stored first. The
            // same holds for the plain structure below.
            b->stride = (uint32_t)spirv_type_size(t, d, false);
        } else {
            cmpbe_chunk_TPST *s = spirvy_new<cmpbe_chunk_TPST>(t);
            if (!(d->tpst = s))
                break;
            uint32_t length = 0;
            const char *name = spirvy_copy_name(t, rec->name, &length);
            if (!name)
                break;
            s->type_name.size = length;
            s->type_name.data = reinterpret_cast<u8 *>(const_cast<char *>(name));
            s->nof_members = n;
            s->tpse = members;
            s->stride = (uint32_t)spirv_type_size(t, d, false);
        }
        break;
    }
    case CMPBEP_SPV_OP_TYPE_POINTER: {
        const uint32_t storage = o[1];
        const SpirvValue *p = spirvy_operand_type(t, type_id, o[2]);
        if (!p)
            return nullptr;
        // A storage buffer can be written in two ways: with the StorageBuffer class, or as a
        // Uniform pointer to a structure decorated BufferBlock. Both become global pointers of
        // kind 3, which is 64-bit.
        const bool buffer_block = (t->ids[o[2]].decorations.flags >> CMPBEP_SPV_DEC_BUFFER_BLOCK) & 1;
        const bool storage_buffer = storage == 12 || buffer_block;
        const uint32_t code = storage_buffer ? SPIRV_SPACE_GLOBAL : spirvy_space_code(storage);
        cmpbe_chunk_TPPO *q = spirvy_new<cmpbe_chunk_TPPO>(t);
        if (!(d->tppo = q))
            break;
        q->address_space = spirvy_space_field(code);
        // The address space must be set before this line, because spirv_ir_address_space is given
        // the description being built.
        const uint32_t kind = storage_buffer ? 3 : spirv_pointer_kind(spirv_ir_address_space(d));
        q->scalar_size = (cmpbe_chunk_TPGE_scalar_size)kind;
        q->pointed_type = *static_cast<const cmpbe_chunk_TYPE *>(p->value);
        alignment = spirvy_pointee_alignment(storage) ? p->alignment : 1;
        depth = p->depth + 1;
        // In storage class 0 an image or sampler counts as one unit, so the size recorded for the
        // pointee is a number of handles and not of bytes.
        texture_as_one = storage == 0;
        break;
    }
    default:
        spirvp_fail(t, "Type opcode %u is not supported\n", rec->opcode);
        return nullptr;
    }
    // No part is set when an allocation failed or when the structure case gave up on its depth;
    // the depth tells which message applies.
    if (!d->tpge && !d->tpma && !d->tpar && !d->tpst && !d->tpib && !d->tppo && !d->tpsa) {
        if (depth > SPIRV_MAX_TYPE_DEPTH)
            spirvp_fail(t, "Type %u is nested more than %u levels deep\n", type_id, SPIRV_MAX_TYPE_DEPTH);
        else
            spirv_report_out_of_memory(t);
        return nullptr;
    }
    // Catches the types whose part was built although they nest too deeply, such as one more array
    // around a type already at the limit. It precedes the size calculation, whose walks rely on
    // this bound.
    if (depth > SPIRV_MAX_TYPE_DEPTH) {
        spirvp_fail(t, "Type %u is nested more than %u levels deep\n", type_id, SPIRV_MAX_TYPE_DEPTH);
        return nullptr;
    }
    /* A pointer type's size is its pointee's (what a chain walks over). */
    size = spirv_type_size(t, d->tppo ? &d->tppo->pointed_type : d, texture_as_one);
    if (size > UINT32_MAX) {
        spirvp_fail(t, "Type %u is larger than 4294967295 bytes\n", type_id);
        return nullptr;
    }
    // The count field holds the byte size for a type. Setting the kind makes the type visible to
    // spirvy_value, and thus to the types and members declared after it.
    SpirvValue &v = t->values[type_id];
    v.kind = SPIRV_VALUE_TYPE;
    v.value = d;
    v.count = (uint32_t)size;
    v.alignment = alignment;
    v.depth = depth;
    return d;
}
