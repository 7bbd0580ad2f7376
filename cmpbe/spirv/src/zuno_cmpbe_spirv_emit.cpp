/* Loads and stores through access paths: a walk over the value's type
 * description emitting one IR memory node per scalar, vector or column,
 * each path copy advanced by member offsets and element strides (the
 * caller's path never moves). */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

// Packing, unpacking and the packed type all get their lane count from this predicate, so the load
// and the store of a held handle must both ask it with the same kind, or the lanes they exchange
// would no longer line up.
bool spirv_handle_has_second(uint32_t opaque_kind)
{
    return (opaque_kind & 0x40000000u) || opaque_kind == 97;
}

// The packed form is a vector of 16-bit integers with one lane for the handle, one more when the
// kind has a second part, and one more when the hardware query holds. With both it has 3 lanes,
// with neither a single lane.
cmpbe_type spirv_handle_value_type(const SpirvTranslator *t, uint32_t opaque_kind)
{
    const uint32_t lanes = 1 + (spirv_handle_has_second(opaque_kind) ? 1 : 0) + (spirv_hw_query_59(t) ? 1 : 0);
    return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, lanes);
}

// Builds the vector that spirv_handle_value_type describes from a handle record whose parts sit in
// value, aux and columns[0], in that order. The caller passes the two flags; they must be the ones
// used for the type, since the lane count here comes from them alone. Returns null after a
// message.
cmpbep_node *spirv_pack_handle(SpirvTranslator *t, const SpirvValue *handle, bool second, bool set)
{
    const cmpbe_type part_type = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1);
    cmpbep_node *const given[3] = {static_cast<cmpbep_node *>(handle->value), static_cast<cmpbep_node *>(handle->aux),
                                   handle->columns[0]};
    cmpbep_node *parts[3];
    uint32_t n = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        // A part that is not wanted leaves no gap: with `set` but not `second`, columns[0] lands
        // in lane 1 rather than lane 2. spirv_unpack_handle relies on this packing.
        if ((i == 1 && !second) || (i == 2 && !set))
            continue;
        cmpbep_node *part = given[i];
        // A wanted part that the record lacks still takes its lane, as a zero constant, so the
        // lane count stays what the type promises. A part of another type is reinterpreted bit for
        // bit as one 16-bit integer, not converted by value.
        part = !part                     ? cmpbep_node_new_const_int(t->shader, t->current_block, 0, 1, CMPBEP_SIZE_CODE_16)
               : part->type == part_type ? part
                                         : cmpbe_build_op1(t->shader, t->current_block, CMPBE_OP_BITCAST, part_type, part);
        if (!(parts[n++] = part)) {
            spirv_report_out_of_memory(t);
            return nullptr;
        }
    }
    cmpbep_node *packed = spirv_join_lanes(t, cmpbep_type_with_vector_size(part_type, n), parts, n);
    if (!packed)
        spirv_report_out_of_memory(t);
    return packed;
}

// The inverse of spirv_pack_handle: splits the vector back into three slots and leaves null in the
// slot of a part the flags say is absent. A false result means a message has been given.
bool spirv_unpack_handle(SpirvTranslator *t, cmpbep_node *packed, bool second, bool set, cmpbep_node *parts[3])
{
    const uint32_t lanes = 1 + (second ? 1 : 0) + (set ? 1 : 0);
    if (cmpbep_type_vector_size(packed->type) > 1 && cmpbep_type_vector_size(packed->type) != lanes)
        return spirv_report_internal_error(t) != 0;
    parts[0] = lanes > 1 ? spirv_lane(t, packed, 0) : packed;
    parts[1] = second ? spirv_lane(t, packed, 1) : nullptr;
    // The third part is the last lane wherever that falls: lane 1 of 2 when there is no second
    // part, lane 2 of 3 when there is one.
    parts[2] = set ? spirv_lane(t, packed, lanes - 1) : nullptr;
    if (!parts[0] || (second && !parts[1]) || (set && !parts[2]))
        return spirv_report_out_of_memory(t) != 0;
    return true;
}

namespace {

// Isolates the lowest set bit by and-ing the value with its two's complement, so 24 gives 8 and 12
// gives 4. Zero gives zero, and a lowest bit above bit 31 is clamped to 0x80000000 so that the
// result fits 32 bits.
uint32_t spirve_lowest_bit(uint64_t v)
{
    const uint64_t bit = v & (~v + 1);
    return bit > 0x80000000ull ? 0x80000000u : (uint32_t)bit;
}

// The alignment that can be claimed for an access: the largest power of two dividing the element's
// byte count, lowered to the path's own alignment when that is set and smaller. 12 bytes give 4,
// and a path alignment of 2 brings that down to 2. A count of zero gives 1, so the result is never
// zero.
uint32_t spirve_alignment(const SpirvAccessPath *p, uint32_t bytes)
{
    uint32_t a = bytes ? spirve_lowest_bit(bytes) : 1;
    if (p->alignment && p->alignment < a)
        a = p->alignment;
    return a ? a : 1;
}


/* The built-in kind of gl_FragCoord. */
constexpr uint32_t spirve_frag_coord = 42;

/* A stage interface access (inputs and outputs of the graphics stages)
 * needs the varying and per-vertex forms. */
bool spirve_is_interface(const SpirvAccessPath *p)
{
    // Built-ins that are system values are excluded because they are built directly by
    // spirve_system_value instead of being read at an interface address.
    return p->symbol && spirv_symbol_is_input(p->symbol) && !spirv_builtin_is_system_value(p->builtin);
}

// Reports the failure and yields null, so that a node builder can end in `return spirve_oom(t)`.
// Functions returning bool use the same call compared with null, or after `||`, and so get false.
cmpbep_node *spirve_oom(SpirvTranslator *t)
{
    spirv_report_out_of_memory(t);
    return nullptr;
}

/* Columns of a row-major matrix lie one lane apart and their lanes one row
 * stride apart; column-major columns one stride apart, lanes packed. */
uint32_t spirve_column_step(const cmpbe_chunk_TPMA *m)
{
    // With 4-byte lanes and a major stride of 16, column 2 of a row-major matrix starts at byte 8,
    // and column 2 of a column-major one at byte 32.
    return m->is_row_major ? spirvt_lane_bytes(m->column_type) : m->major_stride;
}

// Marks the path of a row-major matrix with the distance between a column's lanes, which is what
// makes spirve_strided split each column into single lanes. It has to run before the first column
// is accessed; column-major paths are left as they were, since their columns are read in one
// piece.
void spirve_matrix_layout(const cmpbe_chunk_TPMA *m, SpirvAccessPath *p)
{
    if (m->is_row_major)
        access_path_set_element_size(p, m->major_stride);
}

cmpbep_node *spirve_lanes_at(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *value, uint64_t offset,
                             cmpbe_type type);

/* The lane of `value`, a whole built-in, that the path's byte offset
 * (known only at run time) selects, as `type` (one lane): the offset is
 * compared with each lane's and the lanes chosen in turn; an offset past
 * the built-in reads lane 0. */
cmpbep_node *spirve_lane_chosen(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *value, const SpirvAccessPath *p,
                                cmpbe_type type)
{
    cmpbep_shader *sh = t->shader;
    const uint32_t size = cmpbep_type_element_size_code(type);
    const uint32_t element = cmpbep_size_code_bytes(size);
    const uint32_t lanes = cmpbep_type_vector_size(value->type) ? cmpbep_type_vector_size(value->type) : 1;
    // The comparison below is done in 32 bits, so the run-time offset is brought to that width
    // first, as an unsigned value, and the constant part of the path's offset is then added to it.
    cmpbep_node *at = spirv_convert_width(t, p->dynamic_offset, CMPBEP_SIZE_CODE_32, false);
    if (at && p->const_offset) {
        cmpbep_node *k = cmpbep_node_new_const_int(sh, block, (int64_t)p->const_offset, 1, CMPBEP_SIZE_CODE_32);
        at = k ? cmpbe_build_op2(sh, block, CMPBE_OP_ADD, at->type, at, k) : nullptr;
    }
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type flag = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, size, 1);
    // Lane 0 is the starting choice and is never compared for, which is why an offset that matches
    // no other lane ends up reading it.
    cmpbep_node *chosen = at ? cmpbe_build_swizzle(sh, block, type, cmpbep_swizzle_init_scalar(0), value) : nullptr;
    for (uint32_t i = 1; chosen && i < lanes; ++i) {
        cmpbep_node *lane = cmpbe_build_swizzle(sh, block, type, cmpbep_swizzle_init_scalar(i), value);
        // Lanes are compared by byte position, not by number: with 4-byte elements lane 2 is
        // compared with 8, so a total offset of 8 replaces the earlier choice with lane 2 and lane
        // 3 then leaves it alone.
        cmpbep_node *k = lane ? cmpbep_node_new_const_int(sh, block, (int64_t)i * element, 1, CMPBEP_SIZE_CODE_32)
                              : nullptr;
        cmpbep_node *eq = k ? cmpbe_build_op2_int(sh, block, CMPBE_OP_ICMP, b32, 0, at, k) : nullptr;
        // The integer comparison yields a 32-bit boolean, while the select below is given a
        // condition as wide as the lanes it chooses between. Narrower lanes need the flag
        // truncated and wider ones need it extended.
        if (eq && size != CMPBEP_SIZE_CODE_32)
            eq = cmpbe_build_op1(sh, block, size < CMPBEP_SIZE_CODE_32 ? CMPBE_OP_BTRUNC : CMPBE_OP_BEXT, flag, eq);
        chosen = eq ? cmpbe_build_op3(sh, block, CMPBE_OP_MUX, type, lane, chosen, eq) : nullptr;
    }
    return chosen ? chosen : spirve_oom(t);
}

/* A system value read: the whole built-in, then the lanes the path
 * selects. */
cmpbep_node *spirve_system_value(SpirvTranslator *t, cmpbep_block *block, const SpirvAccessPath *p, cmpbe_type type)
{
    const cmpbe_chunk_TYPE *whole = p->symbol ? static_cast<const cmpbe_chunk_TYPE *>(p->symbol->container_type)
                                              : nullptr;
    // A run-time offset can only be resolved to a single lane here, because spirve_lane_chosen
    // builds one-lane results. A vector read at such an offset is refused before any node is
    // built.
    if (!whole || !whole->tpge || (p->dynamic_offset && cmpbep_type_vector_size(type) > 1)) {
        spirv_not_built(t, "indexed reads of built-in system values");
        return nullptr;
    }
    // Asked before building, so that a built-in the builder does not support fails the translation
    // with its name, or with a general phrase when it has no name, rather than being taken for an
    // allocation failure.
    if (!cmpbep_build_system_value_is_built(t->shader, p->builtin)) {
        spirv_not_built(t, cmpbep_builtin_semantics_name(p->builtin) ? cmpbep_builtin_semantics_name(p->builtin)
                                                                      : "a built-in system value");
        return nullptr;
    }
    // The built-in is requested with its declared lane count but with the element width of the
    // requested type, so the lanes picked afterwards need no conversion.
    cmpbe_type full = spirv_ir_scalar_type(whole->tpge);
    full = cmpbep_type_with_element_size(full, cmpbep_type_element_size_code(type));
    cmpbep_node *value = cmpbep_build_system_value(t->shader, block, p->builtin, full);
    if (!value)
        return spirve_oom(t);
    return p->dynamic_offset ? spirve_lane_chosen(t, block, value, p, type)
                             : spirve_lanes_at(t, block, value, p->const_offset, type);
}

/* The lanes of `type` that start `offset` bytes into `value`, a whole
 * built-in. */
cmpbep_node *spirve_lanes_at(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *value, uint64_t offset,
                             cmpbe_type type)
{
    // Turns a byte offset into a first lane and selects consecutive lanes from there. For a value
    // of four 4-byte lanes, offset 8 and two lanes give first lane 2, and lanes 2 and 3 are
    // picked; three lanes from the same offset would end at 5 and are refused.
    const uint32_t element = cmpbep_size_code_bytes(cmpbep_type_element_size_code(type));
    const uint64_t first = offset / (element ? element : 4);
    const uint32_t lanes = cmpbep_type_vector_size(type);
    const uint32_t whole = cmpbep_type_vector_size(value->type);
    // The whole value was asked for, so no swizzle node is needed.
    if (first == 0 && lanes == whole)
        return value;
    if (first + lanes > whole) {
        spirvp_fail(t, "A read past the end of a built-in\n");
        return nullptr;
    }
    // The selection has one byte per result lane holding the source lane's number, with 0xFF in
    // the places the result does not use. The builder takes it as two 64-bit words, hence the
    // copies of the lower and upper eight bytes.
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    for (uint32_t i = 0; i < lanes; ++i)
        pick[i] = (uint8_t)(first + i);
    uint64_t lo, hi;
    memcpy(&lo, pick, 8);
    memcpy(&hi, pick + 8, 8);
    cmpbep_node *s = cmpbep_node_new_swizzle(t->shader, block, type, lo, hi, value);
    return s ? s : spirve_oom(t);
}

/* The interpolation of a fragment input as the varying builder takes it. */
uint32_t spirve_interpolation(const cmpbe_chunk_TPGE *g)
{
    // The interpolation shares its field with other qualifier bits, so it is masked out first.
    // Whatever is neither flat nor noperspective is treated as smooth.
    switch ((uint32_t)g->aux_qualifier & cmpbe_chunk_TPGE_aux_qualifier_interpolation_mask) {
    case cmpbe_chunk_TPGE_aux_qualifier_interpolation_FLAT: return CMPBEP_INTERP_FLAT;
    case cmpbe_chunk_TPGE_aux_qualifier_interpolation_NOPERSPECTIVE: return CMPBEP_INTERP_NOPERSPECTIVE;
    default: return CMPBEP_INTERP_SMOOTH;
    }
}

uint32_t spirve_auxiliary_storage(const cmpbe_chunk_TPGE *g)
{
    // Reads the storage bits of the same qualifier field; an input marked neither centroid nor
    // sample gives 0.
    switch ((uint32_t)g->aux_qualifier & cmpbe_chunk_TPGE_aux_qualifier_storage_mask) {
    case cmpbe_chunk_TPGE_aux_qualifier_storage_CENTROID: return CMPBEP_STORAGE_CENTROID;
    case cmpbe_chunk_TPGE_aux_qualifier_storage_SAMPLE: return CMPBEP_STORAGE_SAMPLE;
    default: return 0;
    }
}

cmpbep_node *spirve_lane_at_run_time(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *value, cmpbep_node *index,
                                     cmpbe_type type);

/* A stage input: a varying load in the fragment stage, an attribute load
 * in the vertex stage. */
cmpbep_node *spirve_load_interface(SpirvTranslator *t, const cmpbe_chunk_TPGE *g, SpirvAccessPath *p,
                                   cmpbe_type type)
{
    cmpbep_block *block = t->current_block;
    // Taken together these tests let the vertex stage read only symbols of kind 0 and the fragment
    // stage only symbols of kind 1. In another stage the two kind tests contradict each other, so
    // one of them is true whatever the kind and the access is refused.
    if (cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_BOOL || (t->stage != CMPBEP_STAGE_VERTEX && p->symbol->kind != 1) ||
        (t->stage != CMPBEP_STAGE_FRAGMENT && p->symbol->kind != 0)) {
        spirv_not_built(t, "stage input and output accesses of this stage");
        return nullptr;
    }
    const bool is_signed = g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    /* A vector input read in part (some of its lanes) is read whole at its
     * own address, then the lanes the path selects: attribute and varying
     * loads address whole locations, so a lane's byte offset must never
     * reach them (it would name another location). A fragment built-in
     * input is always read so (the back end reads it from there). */
    const cmpbe_chunk_TYPE *whole = static_cast<const cmpbe_chunk_TYPE *>(p->symbol->container_type);
    // Zero in the builtin field means an ordinary input, so this is true for a fragment input that
    // carries a built-in.
    const bool built_in = t->stage == CMPBEP_STAGE_FRAGMENT && p->builtin;
    // Fragment built-ins take this way for an offset of either sort. Other inputs take it only for
    // a constant offset on its own; with a run-time offset they go on below, where the offset
    // becomes part of the address.
    if ((built_in ? (p->const_offset || p->dynamic_offset) : (p->const_offset && !p->dynamic_offset)) && whole &&
        whole->tpge) {
        // As with system values, a run-time offset can pick one lane but not several.
        if (p->dynamic_offset && cmpbep_type_vector_size(type) > 1) {
            spirv_not_built(t, "indexed reads of built-in inputs");
            return nullptr;
        }
        // A copy of the path moved back to the start of the input. The address is cleared together
        // with the offsets so that nothing worked out for the old position is carried over. With
        // both offsets gone the nested call cannot enter this branch again.
        SpirvAccessPath at_base = *p;
        at_base.const_offset = 0;
        at_base.dynamic_offset = nullptr;
        at_base.address = nullptr;
        // The declared type of the input supplies the lane count and the requested type the
        // element width. Reading one lane at byte 8 of an input of four 4-byte lanes therefore
        // loads four lanes and then keeps lane 8 / 4 = 2.
        const cmpbe_type full = cmpbep_type_with_element_size(spirv_ir_scalar_type(whole->tpge),
                                                              cmpbep_type_element_size_code(type));
        cmpbep_node *value = spirve_load_interface(t, whole->tpge, &at_base, full);
        if (value && p->dynamic_offset)
            return spirve_lane_chosen(t, t->current_block, value, p, type);
        return value ? spirve_lanes_at(t, t->current_block, value, p->const_offset, type) : nullptr;
    }
    if (p->has_lane) {
        /* A lane of a location's vector (a chain in locations): the
         * location is read whole, then the lane the chain chose. */
        SpirvAccessPath at_location = *p;
        // Clearing has_lane stops the nested call from coming back here. The original path keeps
        // the lane and is the one handed to spirv_location_lane afterwards.
        at_location.has_lane = 0;
        at_location.lane_index = nullptr;
        // The element description is widened to the location's lane count to match the type passed
        // along, while its scalar type, which decides signedness, and its qualifiers, which decide
        // interpolation, stay as they were.
        cmpbe_chunk_TPGE wide = *g;
        wide.vector_size = p->lanes;
        cmpbep_node *value = spirve_load_interface(t, &wide, &at_location, cmpbep_type_with_vector_size(type, p->lanes));
        return value ? spirv_location_lane(t, t->current_block, value, p, type) : nullptr;
    }
    // A null address is returned without a further message here, unlike a null node from a
    // builder, which is reported as out of memory.
    cmpbep_node *address = access_path_address(t, p, block, 1, cmpbep_type_size_bytes(type));
    if (!address)
        return nullptr;
    cmpbep_node *value;
    if (t->stage == CMPBEP_STAGE_FRAGMENT) {
        /* Inputs are read at the pixel's sample unless the whole shader
         * runs per sample; gl_FragCoord is the pixel centre's unless the
         * shader runs per sample. */
        const int per_sample_shading = cmpbep_meta_get_int32(t->shader->module->metadata, "gles.per_sample_shading");
        // For gl_FragCoord the flag follows the shader's setting, and for other inputs it is the
        // opposite. With per-sample shading off, gl_FragCoord passes 0 and a plain varying passes
        // 1; with it on, they pass 1 and 0.
        const int per_sample = p->builtin == spirve_frag_coord ? per_sample_shading : !per_sample_shading;
        value = cmpbep_build_varying_load(t->shader, block, type, is_signed, spirve_interpolation(g),
                                          spirve_auxiliary_storage(g), address, nullptr, per_sample);
        return value ? value : spirve_oom(t);
    }
    // Attributes have separate load operations for floating-point, signed and unsigned data, so
    // the scalar type of the element, not just its width, decides the operation.
    const cmpbe_op op = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FLOAD
                        : is_signed                                      ? CMPBE_OP_SLOAD
                                                                         : CMPBE_OP_ULOAD;
    // The load is made in the type the interface transfers, which can differ from the type the
    // shader sees; the truncation that follows brings the value back to the requested width.
    value = cmpbe_build_op1(t->shader, block, op, cmpbep_interface_io_type(type), address);
    if (value && cmpbep_interface_io_type(type) != type)
        value = cmpbe_build_op1(t->shader, block, CMPBE_OP_ITRUNC, type, value);
    return value ? value : spirve_oom(t);
}

/* The vertex number a tessellation stage's interface access names: the
 * per-vertex array's index, else the patch's (per-patch variables), else
 * the stage's own vertex. */
cmpbep_node *spirve_vertex_of(SpirvTranslator *t, cmpbep_block *block, const SpirvAccessPath *p)
{
    if (p->vertex)
        return p->vertex;
    // Loads of a whole per-vertex array are split up by spirve_load_vertices, which sets a vertex
    // and clears per_vertex in its path copies before coming here. Stores have no such split, so
    // storing a whole array ends in this message.
    if (p->per_vertex) {
        spirv_not_built(t, "whole per-vertex arrays of tessellation stage interfaces");
        return nullptr;
    }
    const bool per_patch = cmpbep_meta_get_int(p->symbol->metadata, "gles.per_patch") != 0;
    // With no index from the shader, the builder receives a null index and derives the vertex
    // itself, from whether the symbol is an input (kind 0) and whether it is per patch.
    cmpbep_node *v = cmpbep_build_input_vertex_index(t->shader, block, nullptr, p->symbol->kind == 0, per_patch);
    return v ? v : spirve_oom(t);
}

/* Whether the 32-bit `index` is `lane`, as a boolean of `type`'s width. */
cmpbep_node *spirve_is_lane(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *index, uint32_t lane, cmpbe_type type)
{
    cmpbep_shader *sh = t->shader;
    const uint32_t size = cmpbep_type_element_size_code(type);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    // A failure here gives null without a message; the callers report it.
    cmpbep_node *k = cmpbep_node_new_const_int(sh, block, lane, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *eq = k ? cmpbe_build_op2_int(sh, block, CMPBE_OP_ICMP, b32, 0, index, k) : nullptr;
    // As in spirve_lane_chosen, the 32-bit result is resized so that it can steer a select between
    // lanes of the given type.
    if (eq && size != CMPBEP_SIZE_CODE_32)
        eq = cmpbe_build_op1(sh, block, size < CMPBEP_SIZE_CODE_32 ? CMPBE_OP_BTRUNC : CMPBE_OP_BEXT,
                             cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, size, 1), eq);
    return eq;
}

/* The lane of `value` that `index` names (lane 0 past the end), as the
 * one-lane `type`. */
cmpbep_node *spirve_lane_at_run_time(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *value, cmpbep_node *index,
                                     cmpbe_type type)
{
    cmpbep_shader *sh = t->shader;
    // Works like spirve_lane_chosen, except that the index counts lanes, not bytes. For a value of
    // four lanes and index 2, the choice is lane 0 after the first step, becomes lane 2 at the
    // second select and stays so at the third. An index of 7 matches nothing and leaves lane 0.
    cmpbep_node *chosen = cmpbe_build_swizzle(sh, block, type, cmpbep_swizzle_init_scalar(0), value);
    for (uint32_t i = 1; chosen && i < cmpbep_type_vector_size(value->type); ++i) {
        cmpbep_node *lane = cmpbe_build_swizzle(sh, block, type, cmpbep_swizzle_init_scalar(i), value);
        cmpbep_node *eq = lane ? spirve_is_lane(t, block, index, i, type) : nullptr;
        chosen = eq ? cmpbe_build_op3(sh, block, CMPBE_OP_MUX, type, lane, chosen, eq) : nullptr;
    }
    return chosen ? chosen : spirve_oom(t);
}

/* A tessellation stage's input or output: the whole vector of its
 * location at the vertex, then the lane a chain chose. */
cmpbep_node *spirve_load_vertex_interface(SpirvTranslator *t, const cmpbe_chunk_TPGE *g, SpirvAccessPath *p,
                                          cmpbe_type type)
{
    cmpbep_block *block = t->current_block;
    if (cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_BOOL) {
        spirv_not_built(t, "boolean tessellation stage interfaces");
        return nullptr;
    }
    // When a chain chose a lane, the address and the load both cover the location's full vector;
    // the lane's own size never takes part in the address.
    const cmpbe_type whole = p->has_lane ? cmpbep_type_with_vector_size(type, p->lanes) : type;
    // The vertex is worked out before the address, and a null from either has already been
    // reported, so the check below simply returns.
    cmpbep_node *vertex = spirve_vertex_of(t, block, p);
    cmpbep_node *address = vertex ? access_path_address(t, p, block, 1, cmpbep_type_size_bytes(whole)) : nullptr;
    if (!address)
        return nullptr;
    const bool is_signed = g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    const cmpbe_op op = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FLOAD_EI
                        : is_signed                                      ? CMPBE_OP_SLOAD_EI
                                                                         : CMPBE_OP_ULOAD_EI;
    const cmpbe_type io = cmpbep_interface_io_type(whole);
    // The load takes the vertex as its second operand beside the address: the address names the
    // location and the vertex says whose copy of it is read.
    cmpbep_node *value = cmpbe_build_op2(t->shader, block, op, io, address, vertex);
    if (value && io != whole)
        value = cmpbe_build_op1(t->shader, block, CMPBE_OP_ITRUNC, whole, value);
    // Without a chosen lane, spirv_location_lane gives the value back unchanged, so one return
    // serves both cases.
    return value ? spirv_location_lane(t, block, value, p, type) : spirve_oom(t);
}

// Stores a value at a location of one vertex. A value covering what the path names is written
// directly at the end; a single lane is first merged into the location's current vector, after
// which the function calls itself once with that whole vector.
bool spirve_store_vertex_interface(SpirvTranslator *t, const cmpbe_chunk_TPGE *g, SpirvAccessPath *p,
                                   cmpbep_node *value)
{
    cmpbep_block *block = t->current_block;
    const cmpbe_type type = spirv_ir_scalar_type(g);
    if (cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_BOOL)
        return spirv_not_built(t, "boolean tessellation stage interfaces");
    // Symbols of kind 0 are inputs and may only be read.
    if (p->symbol->kind != 1)
        return spirvp_fail(t, "A store to a stage input\n");
    const bool is_signed = g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    // The value takes the declared element width before anything else, because the merge below
    // mixes it with lanes read back in exactly that width.
    value = spirv_convert_width(t, value, cmpbep_type_element_size_code(type), is_signed);
    if (value && p->has_lane) {
        /* One lane of a location: the location's vector is read, the lane
         * replaced and the whole vector written back (an invocation
         * writes only its own vertex's outputs). */
        SpirvAccessPath whole = *p;
        // The copy names the full location. Without has_lane the nested load returns the complete
        // vector, and the nested store takes the direct way at the end instead of merging again.
        whole.has_lane = 0;
        whole.lane_index = nullptr;
        cmpbe_chunk_TPGE wide = *g;
        wide.vector_size = p->lanes;
        const cmpbe_type vector = cmpbep_type_with_vector_size(type, p->lanes);
        cmpbep_node *old = spirve_load_vertex_interface(t, &wide, &whole, vector);
        if (!old)
            return false;
        if (p->lane_index) {
            /* A lane chosen at run time: each lane is the new value where
             * the index names it (none past the end). */
            const cmpbe_type scalar = cmpbep_type_with_vector_size(vector, 1);
            cmpbep_node *lanes[16] = {};
            uint8_t place[16];
            for (uint32_t i = 0; i < p->lanes && i < 16; ++i) {
                cmpbep_node *was = cmpbe_build_swizzle(t->shader, t->current_block, scalar,
                                                       cmpbep_swizzle_init_scalar(i), old);
                cmpbep_node *eq = was ? spirve_is_lane(t, t->current_block, p->lane_index, i, scalar) : nullptr;
                // Each lane takes the new value where its comparison holds and its old value
                // otherwise. An index past the end matches no lane, so the old vector is written
                // back unchanged.
                cmpbep_node *lane = eq ? cmpbe_build_op3(t->shader, t->current_block, CMPBE_OP_MUX, scalar, value,
                                                         was, eq)
                                       : nullptr;
                // Places the one-lane result in lane i of an otherwise unused vector. For i = 2
                // the selection is FF FF 00 FF and so on: result lane 2 comes from source lane 0
                // and the other lanes are left unset.
                memset(place, 0xFF, sizeof place);
                place[i] = 0;
                uint64_t lo, hi;
                memcpy(&lo, place, 8);
                memcpy(&hi, place + 8, 8);
                if (!lane || !(lanes[i] = cmpbep_node_new_swizzle(t->shader, t->current_block, vector, lo, hi, lane)))
                    return spirve_oom(t) != nullptr;
            }
            // Here a byte names the source vector that supplies the lane, not a lane within it.
            // Source i has its value in lane i, so the table is simply 0, 1, 2 and so on up to the
            // lane count.
            uint8_t pick[16];
            memset(pick, 0xFF, sizeof pick);
            for (uint32_t i = 0; i < p->lanes && i < 16; ++i)
                pick[i] = (uint8_t)i;
            uint64_t lo, hi;
            memcpy(&lo, pick, 8);
            memcpy(&hi, pick + 8, 8);
            cmpbep_node *merged =
                cmpbep_node_new_vector_combine(t->shader, t->current_block, vector, lo, hi, p->lanes, lanes);
            return merged ? spirve_store_vertex_interface(t, &wide, &whole, merged) : spirve_oom(t) != nullptr;
        }
        uint8_t pick[16];
        memset(pick, 0xFF, sizeof pick);
        // The lane is known now, so one swizzle moves the new value into position: for lane 2,
        // result lane 2 comes from the value's lane 0.
        pick[p->lane] = 0;
        uint64_t lo, hi;
        memcpy(&lo, pick, 8);
        memcpy(&hi, pick + 8, 8);
        cmpbep_node *moved = cmpbep_node_new_swizzle(t->shader, t->current_block, vector, lo, hi, value);
        // Now the bytes choose between the two sources: 0 keeps the lane of the old vector and 1
        // takes it from the moved value. With lane 2 of 4 the table starts 0 0 1 0, so lanes 0, 1
        // and 3 survive. Bytes past the vector's lanes stay 0 here.
        memset(pick, 0, sizeof pick);
        pick[p->lane] = 1;
        memcpy(&lo, pick, 8);
        memcpy(&hi, pick + 8, 8);
        cmpbep_node *parts[2] = {old, moved};
        cmpbep_node *merged =
            moved ? cmpbe_build_vector_combine(t->shader, t->current_block, vector, lo, hi, 2, parts) : nullptr;
        return merged ? spirve_store_vertex_interface(t, &wide, &whole, merged) : spirve_oom(t) != nullptr;
    }
    const cmpbe_type io = cmpbep_interface_io_type(type);
    // The interface may transfer a wider type than the declared one. The extension follows the
    // signedness, so that a negative value keeps its meaning and an unsigned one its upper zeros,
    // and a load can undo it by truncating.
    if (value && io != type)
        value = cmpbe_build_op1(t->shader, block, is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT, io, value);
    cmpbep_node *vertex = value ? spirve_vertex_of(t, block, p) : nullptr;
    cmpbep_node *address = vertex ? access_path_address(t, p, block, 1, cmpbep_type_size_bytes(type)) : nullptr;
    // A missing address with a valid value has already been reported; only a missing value still
    // needs the out-of-memory message.
    if (!value || !address)
        return value ? false : spirve_oom(t) != nullptr;
    const cmpbe_op op = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FSTORE_EI
                        : is_signed                                      ? CMPBE_OP_SSTORE_EI
                                                                         : CMPBE_OP_USTORE_EI;
    return cmpbe_build_op3_alt(t->shader, block, op, io, address, vertex, value) || spirve_oom(t);
}

/* A stage output of the vertex stage (the epilogue's copies). */
bool spirve_store_interface(SpirvTranslator *t, const cmpbe_chunk_TPGE *g, SpirvAccessPath *p, cmpbep_node *value)
{
    cmpbep_block *block = t->current_block;
    const cmpbe_type type = spirv_ir_scalar_type(g);
    // Outputs are accepted from the vertex stage alone and must be of kind 1. Stages with
    // per-vertex arrays never come here, since spirv_emit_store_element sends them to
    // spirve_store_vertex_interface.
    if (t->stage != CMPBEP_STAGE_VERTEX || p->symbol->kind != 1 || cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_BOOL)
        return spirv_not_built(t, "stage input and output accesses of this stage");
    const bool is_signed = g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    // Two separate steps: first the value is brought to the declared element width, then, if the
    // interface transfers another type, it is extended to that one according to its sign.
    value = spirv_convert_width(t, value, cmpbep_type_element_size_code(type), is_signed);
    const cmpbe_type io = cmpbep_interface_io_type(type);
    if (value && io != type)
        value = cmpbe_build_op1(t->shader, block, is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT, io, value);
    cmpbep_node *address = value ? access_path_address(t, p, block, 1, cmpbep_type_size_bytes(type)) : nullptr;
    if (!value || !address)
        return value ? false : spirve_oom(t) != nullptr;
    const cmpbe_op op = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FSTORE
                        : is_signed                                      ? CMPBE_OP_SSTORE
                                                                         : CMPBE_OP_USTORE;
    return cmpbe_build_op2(t->shader, block, op, io, address, value) || spirve_oom(t);
}

/* A vector whose lanes lie `p->element_size` bytes apart (a row-major
 * matrix's column): a path copy per lane. */
bool spirve_strided(const cmpbe_chunk_TPGE *g, const SpirvAccessPath *p)
{
    // The element size is set on a path by spirve_matrix_layout. A single lane has no distance to
    // keep, so it is accessed as plain memory even when the flag is set.
    return p->has_element_size && g->vector_size > 1;
}

/* One lane of `g`, and a copy of `p` at its first lane. */
cmpbe_chunk_TPGE spirve_lane(const cmpbe_chunk_TPGE *g, const SpirvAccessPath *p, SpirvAccessPath *q)
{
    // The stride is cut down to one lane along with the vector size, because spirve_alignment
    // takes it as the byte count of the access; keeping the whole column's stride could claim more
    // alignment than a lane has.
    cmpbe_chunk_TPGE lane = *g;
    lane.vector_size = 1;
    lane.stride = spirvt_lane_bytes(*g);
    *q = *p;
    // Clears the flag in the copy so that a lane is not taken for a strided vector again.
    q->has_element_size = 0;
    return lane;
}

cmpbep_node *spirv_emit_load_element(SpirvTranslator *t, const cmpbe_chunk_TPGE *g, SpirvAccessPath *p);

// Loads each lane on its own, sets it into its place in a vector and combines the vectors into
// one. For column 1 of a row-major matrix with 4-byte lanes and a major stride of 16, the path
// starts at byte 4 and the lanes are read at bytes 4, 20 and 36.
cmpbep_node *spirve_load_strided(SpirvTranslator *t, const cmpbe_chunk_TPGE *g, const SpirvAccessPath *p)
{
    SpirvAccessPath q;
    cmpbe_chunk_TPGE lane = spirve_lane(g, p, &q);
    const cmpbe_type type = spirv_ir_scalar_type(g);
    cmpbep_node *sources[16] = {};
    uint8_t place[16], pick[16];
    memset(pick, 0xFF, sizeof pick);
    // The limit matches the sizes of the source and selection arrays.
    const uint32_t lanes = g->vector_size < 16 ? g->vector_size : 16;
    for (uint32_t i = 0; i < lanes; ++i) {
        cmpbep_node *n = spirv_emit_load_element(t, &lane, &q);
        if (!n)
            return nullptr;
        memset(place, 0xFF, sizeof place);
        place[i] = 0;
        uint64_t lo, hi;
        memcpy(&lo, place, 8);
        memcpy(&hi, place + 8, 8);
        // Each source carries one loaded value in lane i and nothing in the others, so the combine
        // needs just the source's number for each lane.
        if (!(sources[i] = cmpbep_node_new_swizzle(t->shader, t->current_block, type, lo, hi, n)))
            return spirve_oom(t);
        pick[i] = (uint8_t)i;
        // Moves the copy on to the same column's lane in the next row; the caller's path stays on
        // the first lane, ready for its own step to the next column.
        access_path_step_element(&q);
    }
    uint64_t lo, hi;
    memcpy(&lo, pick, 8);
    memcpy(&hi, pick + 8, 8);
    cmpbep_node *v = cmpbep_node_new_vector_combine(t->shader, t->current_block, type, lo, hi, lanes, sources);
    return v ? v : spirve_oom(t);
}

// Loads one scalar or vector by the first case that fits. System values and stage interfaces are
// tested first because they are not in ordinary memory, and strided vectors next because they come
// back here lane by lane. What remains is a plain memory or uniform load.
cmpbep_node *spirv_emit_load_element(SpirvTranslator *t, const cmpbe_chunk_TPGE *g, SpirvAccessPath *p)
{
    cmpbep_block *block = t->current_block;
    const cmpbe_type type = spirv_ir_scalar_type(g);
    if (spirv_builtin_is_system_value(p->builtin))
        return spirve_system_value(t, block, p, type);
    if (spirve_is_interface(p))
        return spirv_stage_has_vertex_arrays(t->stage) ? spirve_load_vertex_interface(t, g, p, type)
                                                       : spirve_load_interface(t, g, p, type);
    if (spirve_strided(g, p))
        return spirve_load_strided(t, g, p);
    const bool is_bool = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_BOOL;
    // The address is computed for the integer form; for a boolean this matters in buffers, where
    // it is kept as an integer of the same width.
    const cmpbe_type loaded = is_bool ? cmpbep_type_with_kind(type, CMPBEP_TYPE_KIND_INT) : type;
    cmpbep_node *address = access_path_address(t, p, block, 1, cmpbep_type_size_bytes(loaded));
    if (!address)
        return nullptr;
    cmpbep_node *value;
    // A buffer path that is not wide is read by buffer index and address through the uniform load.
    // Wide buffer paths use the general memory load further down.
    if (p->is_buffer && !p->wide) {
        value = cmpbe_build_op2(t->shader, block, CMPBE_OP_LD_UNIFORM, loaded, p->buffer_index, address);
    } else if (is_bool && !p->is_buffer) {
        // Outside buffers a boolean is stored as a boolean, as spirv_emit_store_element leaves it,
        // so it is loaded in its own type and returned before the conversion below.
        value = cmpbe_build_memory_op(t->shader, block, CMPBE_OP_LOAD, type, spirve_alignment(p, g->stride), address);
        return value ? value : spirve_oom(t);
    } else {
        value = cmpbe_build_memory_op(t->shader, block, CMPBE_OP_LOAD, loaded, spirve_alignment(p, g->stride), address);
    }
    // Only booleans from buffers get this far, loaded as integers.
    if (value && is_bool)
        value = cmpbe_build_op1(t->shader, block, CMPBE_OP_ITOB, type, value);
    return value ? value : spirve_oom(t);
}

// The counterpart of spirv_emit_load_element, with the cases tested in the same order. The value
// is given in the shader's width and is converted to the declared one here, so callers need not do
// so.
bool spirv_emit_store_element(SpirvTranslator *t, const cmpbe_chunk_TPGE *g, SpirvAccessPath *p, cmpbep_node *value)
{
    cmpbep_block *block = t->current_block;
    if (spirv_builtin_is_system_value(p->builtin))
        return spirvp_fail(t, "A store to a built-in input\n");
    if (spirve_is_interface(p))
        return spirv_stage_has_vertex_arrays(t->stage) ? spirve_store_vertex_interface(t, g, p, value)
                                                       : spirve_store_interface(t, g, p, value);
    if (spirve_strided(g, p)) {
        SpirvAccessPath q;
        cmpbe_chunk_TPGE lane = spirve_lane(g, p, &q);
        const cmpbe_type scalar = cmpbep_type_with_vector_size(value->type, 1);
        // Stops at the shorter of the declared vector and the given value, so no lane is taken
        // that the value does not have.
        for (uint32_t i = 0; i < g->vector_size && i < cmpbep_type_vector_size(value->type); ++i) {
            cmpbep_node *x = cmpbe_build_swizzle(t->shader, block, scalar, cmpbep_swizzle_init_scalar(i), value);
            if (!x)
                return spirve_oom(t) != nullptr;
            if (!spirv_emit_store_element(t, &lane, &q, x))
                return false;
            access_path_step_element(&q);
        }
        return true;
    }
    // These are the paths that loads read with the uniform operation, and there is no store to
    // match it.
    if (p->is_buffer && !p->wide)
        return spirvp_fail(t, "A store to a uniform block\n");
    cmpbe_type type = spirv_ir_scalar_type(g);
    value = spirv_convert_width(t, value, cmpbep_type_element_size_code(type),
                                g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT);
    if (!value)
        return spirve_oom(t) != nullptr;
    // Converted in buffers alone: the load turns integers back into booleans for buffer paths and
    // reads other memory as booleans directly, so the two functions must keep the same condition.
    if (cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_BOOL && p->is_buffer) {
        /* Booleans are held as integers in buffers. */
        type = cmpbep_type_with_kind(type, CMPBEP_TYPE_KIND_INT);
        value = cmpbe_build_op1(t->shader, block, CMPBE_OP_BTOI, type, value);
        if (!value)
            return spirve_oom(t) != nullptr;
    }
    cmpbep_node *address = access_path_address(t, p, block, 1, cmpbep_type_size_bytes(type));
    if (!address)
        return false;
    if (!cmpbe_build_access_op(t->shader, block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, spirve_alignment(p, g->stride),
                               address, value))
        return spirve_oom(t) != nullptr;
    return true;
}

SpirvValue *spirve_members(SpirvTranslator *t, uint32_t count)
{
    /* Each member is walked later: a composite with more members than the
     * budget has left is refused before its records are made. */
    if (count > SPIRV_MAX_WHOLE_VALUE_STEPS - t->whole_value_steps) {
        // Called for its effect on a request already known to exceed the budget; the result is
        // null either way.
        spirv_take_value_steps(t, count);
        return nullptr;
    }
    // The extra byte keeps the request from being zero for a structure without members. The
    // records are cleared because a walk may fail part way, leaving the later ones unfilled.
    SpirvValue *m = static_cast<SpirvValue *>(cmpbep_pool_alloc(t->parse_pool, (uint64_t)count * sizeof(SpirvValue) + 1));
    if (m)
        memset(m, 0, (size_t)count * sizeof(SpirvValue));
    else
        spirv_report_out_of_memory(t);
    return m;
}

/* The address a held handle is read or written at: plain function or
 * private memory only (no other memory may hold one); null after a
 * message. */
cmpbep_node *spirve_handle_slot(SpirvTranslator *t, SpirvAccessPath *p, cmpbe_type type)
{
    cmpbep_node *address = nullptr;
    // A buffer path skips the address computation and falls into the message below with a null
    // address. For other paths a null address has already been reported.
    if (!p->is_buffer && !(address = access_path_address(t, p, t->current_block, 1, cmpbep_type_size_bytes(type))))
        return nullptr;
    if (!address || cmpbep_type_kind(address->type) != CMPBEP_TYPE_KIND_POINTER ||
        cmpbep_type_address_space(address->type) != CMPBEP_AS_THREAD_LOCAL) {
        spirvp_fail(t, "An image or sampler is held in memory other than function or private memory\n");
        return nullptr;
    }
    return address;
}

/* An image, sampler or sampled image held in function or private memory
 * (compilers that do not legalize their output keep them in local
 * variables and copy them into parameters): its packed handle, which the
 * type's size fits. */
bool spirve_load_held_handle(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *from, SpirvValue *v)
{
    SpirvAccessPath p = *from;
    // The type depends on the handle's kind and the hardware query. The store derives it in the
    // same way, so a handle is read back in the shape it was written in.
    const cmpbe_type type = spirv_handle_value_type(t, d->tpsa->kind);
    cmpbep_node *address = spirve_handle_slot(t, &p, type);
    if (!address)
        return false;
    cmpbep_node *loaded = cmpbe_build_memory_op(t->shader, t->current_block, CMPBE_OP_LOAD, type,
                                                spirve_alignment(&p, spirv_type_alignment(t, d, false)), address);
    cmpbep_node *parts[3];
    if (!loaded)
        return spirve_oom(t) != nullptr;
    if (!spirv_unpack_handle(t, loaded, spirv_handle_has_second(d->tpsa->kind), spirv_hw_query_59(t), parts))
        return false;
    *v = SpirvValue{};
    v->kind = SPIRV_VALUE_HANDLE;
    v->value = parts[0];
    v->aux = parts[1];
    // The record has the same layout as the one spirve_load_handle fills from a path, so users of
    // a handle need not know whether it was ever held in memory.
    v->columns[0] = parts[2];
    return true;
}

bool spirve_store_held_handle(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, SpirvAccessPath *p, const SpirvValue *v)
{
    // A record without its first part is refused here, because spirv_pack_handle would otherwise
    // quietly fill that lane with zero.
    if (v->kind != SPIRV_VALUE_HANDLE || !v->value)
        return spirvp_fail(t, "A stored value has no image or sampler value\n");
    // A short path is the form spirve_load_handle takes apart into handle parts, so it does not
    // name memory that could be written.
    if (access_path_is_short(p))
        return spirv_not_built(t, "stores of images and samplers outside function and private memory");
    const cmpbe_type type = spirv_handle_value_type(t, d->tpsa->kind);
    cmpbep_node *address = spirve_handle_slot(t, p, type);
    // Packing comes after the slot check, so a refused slot leaves no unused nodes behind.
    cmpbep_node *packed =
        address ? spirv_pack_handle(t, v, spirv_handle_has_second(d->tpsa->kind), spirv_hw_query_59(t)) : nullptr;
    if (!packed)
        return false;
    if (!cmpbe_build_access_op(t->shader, t->current_block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID,
                               spirve_alignment(p, spirv_type_alignment(t, d, false)), address, packed))
        return spirve_oom(t) != nullptr;
    return true;
}

/* An image, sampler or sampled image is its parts (the handle record):
 * an element of an array of them moves the address parts by its index
 * (the path's byte offset over the element's size; the moved parts are
 * 16-bit integers, as the lookups take handles) and a subpass input's
 * attachment index with them. */
bool spirve_load_handle(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *p, SpirvValue *v)
{
    if (!p->base)
        return spirv_report_internal_error(t) != 0;
    // Paths that are not short lead to a packed handle in memory and are loaded from there. The
    // rest of the function handles paths whose base and extras are the parts themselves.
    if (!access_path_is_short(p))
        return spirve_load_held_handle(t, d, p, v);
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    cmpbep_node *parts[2] = {p->base, p->extra0};
    // Without an offset the path names the first or only element, and its parts are used as they
    // are.
    if (p->const_offset || p->dynamic_offset) {
        const uint64_t stride = spirv_type_element_count(t, d, false);
        uint32_t shift = 0;
        // Finds the shift that stands in for dividing by the element size. A stride of 8 gives
        // shift 3, and a constant offset of 24 then gives index 24 >> 3 = 3.
        while (shift < 4 && (1ull << shift) < stride)
            ++shift;
        cmpbep_node *index;
        if (!p->dynamic_offset) {
            index = cmpbep_node_new_const_int(sh, b, (int64_t)(p->const_offset >> shift), 1, CMPBEP_SIZE_CODE_16);
        } else {
            cmpbep_node *bytes = p->dynamic_offset;
            // The constant part is added before the shift, so both parts of the offset count
            // towards a single index. With shift 3, a run-time 16 and a constant 8 make 24 and so
            // element 3.
            if (p->const_offset) {
                cmpbep_node *k = cmpbep_node_new_const_int(sh, b, (int64_t)p->const_offset, 1,
                                                           cmpbep_type_element_size_code(bytes->type));
                bytes = k ? cmpbe_build_op2(sh, b, CMPBE_OP_ADD, bytes->type, bytes, k) : nullptr;
            }
            cmpbep_node *by = bytes ? cmpbep_node_new_const_int(sh, b, shift, 1,
                                                                 cmpbep_type_element_size_code(bytes->type))
                                    : nullptr;
            index = by ? cmpbe_build_op2(sh, b, CMPBE_OP_LSHR, bytes->type, bytes, by) : nullptr;
            // Only after the shift is the index narrowed to the 16 bits of the parts; narrowing
            // the byte offset first could lose upper bits that still belong to the index.
            index = index ? spirv_convert_width(t, index, CMPBEP_SIZE_CODE_16, false) : nullptr;
        }
        if (!index)
            return spirve_oom(t) != nullptr;
        // Base and second part move by the same index, and an absent second part is skipped. Each
        // is changed in place, so a null afterwards means a builder failed.
        for (cmpbep_node *&part : parts) {
            if (!part)
                continue;
            // Two constants are added at once so that the result is a constant again: 2 moved by 3
            // becomes the constant 5. A constant moved by a run-time index needs an add node, and
            // a part that is not a constant is first reinterpreted in the index's integer type so
            // that it can be added to.
            if (part->op == CMPBE_OP_CONSTANT && index->op == CMPBE_OP_CONSTANT) /* the attachment index */
                part = cmpbep_node_new_const_int(sh, b, cmpbep_node_const_lane_int(part, 0) +
                                                            cmpbep_node_const_lane_int(index, 0),
                                                 1, CMPBEP_SIZE_CODE_16);
            else if (part->op == CMPBE_OP_CONSTANT)
                part = cmpbe_build_op2(sh, b, CMPBE_OP_ADD, index->type, part, index);
            else if ((part = cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, index->type, part)))
                part = cmpbe_build_op2(sh, b, CMPBE_OP_ADD, index->type, part, index);
            if (!part)
                return spirve_oom(t) != nullptr;
        }
    }
    v->kind = SPIRV_VALUE_HANDLE;
    v->value = parts[0];
    v->aux = parts[1];
    // The third part is passed on as it is; the element index does not move it.
    v->columns[0] = p->extra1;
    return true;
}

/* Where a pointer held in memory (variable pointers) lives: the plain
 * address of function or private memory, which nothing outside the
 * invocation writes; null after a message otherwise. Pointers travel there
 * in their value form (spirv_pointer_value). */
cmpbep_node *spirve_pointer_slot(SpirvTranslator *t, SpirvAccessPath *p)
{
    if (p->is_buffer || !p->base) {
        spirvp_fail(t, "A pointer is held in memory other than function or private memory\n");
        return nullptr;
    }
    // No location size is given here, and the address space can only be checked on the finished
    // address, which is why the second refusal comes after the address has been built.
    cmpbep_node *address = access_path_address(t, p, t->current_block, 0, 0);
    if (address && cmpbep_type_address_space(address->type) != CMPBEP_AS_THREAD_LOCAL) {
        spirvp_fail(t, "A pointer is held in memory other than function or private memory\n");
        return nullptr;
    }
    return address;
}

/* A pointer loaded from memory: a new path on its value form, with the
 * buffer's bounds beside the address under robust buffer access. */
bool spirve_load_pointer(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, SpirvAccessPath *p, SpirvValue *v)
{
    cmpbep_node *slot = spirve_pointer_slot(t, p);
    if (!slot)
        return false;
    // Load and store both use this type for the slot, and spirve_store_pointer refuses a value of
    // any other type, so what is read back here is what was written.
    const cmpbe_type type = spirv_ir_pointer_type(t, d, 2);
    cmpbep_node *loaded = cmpbe_build_memory_op(t->shader, t->current_block, CMPBE_OP_LOAD, type,
                                                spirve_alignment(p, spirv_pointer_memory_size(t, d)), slot);
    SpirvAccessPath *path = loaded ? access_path_new(t, loaded) : nullptr;
    // A failed load is reported here as out of memory. If the load succeeded and the path did not,
    // no second message is added.
    if (!path)
        return loaded ? false : spirve_oom(t) != nullptr;
    // Sets the new path up from the loaded value, so that later accesses through it start at the
    // address it holds.
    if (!access_path_init_packed(t, path, loaded, d))
        return false;
    v->kind = SPIRV_VALUE_POINTER;
    v->path = path;
    return true;
}

bool spirve_store_pointer(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, SpirvAccessPath *p, const SpirvValue *v)
{
    // A pointer's record must hold an access path, since the value form is built from that path
    // and not from a node.
    if (v->kind != SPIRV_VALUE_POINTER || !v->path)
        return spirvp_fail(t, "A stored value has no pointer value\n");
    cmpbep_node *slot = spirve_pointer_slot(t, p);
    cmpbep_node *packed = slot ? spirv_pointer_value(t, d, v->path)
                               : nullptr;
    if (!packed)
        return false;
    // The value form follows the pointer's own address space and may differ from what the slot
    // holds. Storing it anyway would let spirve_load_pointer read it back as another type.
    if (packed->type != spirv_ir_pointer_type(t, d, 2))
        return spirv_not_built(t, "pointers of another address space held in memory");
    if (!cmpbe_build_access_op(t->shader, t->current_block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID,
                               spirve_alignment(p, spirv_pointer_memory_size(t, d)), slot, packed))
        return spirve_oom(t) != nullptr;
    return true;
}

bool spirve_load(SpirvTranslator *t, SpirvValue *out, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *from,
                 uint32_t depth);

/* A per-vertex array read whole: vertex by vertex, each element in the
 * symbol's own layout of one vertex. The input arrays of the tessellation
 * stages are sized for the largest patch; their elements past the
 * patch's vertices are undefined, and are read at its last vertex so that
 * no read leaves the patch's vertices. */
bool spirve_load_vertices(SpirvTranslator *t, SpirvValue *out, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *p)
{
    cmpbep_shader *sh = t->shader;
    cmpbep_block *block = t->current_block;
    const cmpbe_chunk_TYPE *vertex = static_cast<const cmpbe_chunk_TYPE *>(p->symbol->container_type);
    // The symbol's container type describes one vertex, so the array length has to come from the
    // type being loaded.
    if (!d->tpar || !d->tpar->array_size || !vertex)
        return spirv_report_internal_error(t);
    const bool input = p->symbol->kind == 0;
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *last = nullptr;
    if (input && t->stage != CMPBEP_STAGE_GEOMETRY) {
        /* The patch's input vertices: the control stage's patch size, or
         * the control stage's output vertices. */
        cmpbep_node *n = cmpbep_essl2ir_load_builtin_uniform(sh, block, t->stage == CMPBEP_STAGE_TESS_CONTROL ? 14 : 15,
                                                              nullptr, i32);
        // The count of vertices less one is the highest vertex that may be read. It stays null for
        // outputs and in the geometry stage, where the indexes are used unclamped.
        cmpbep_node *one = n ? cmpbep_node_new_const_int(sh, block, 1, 1, CMPBEP_SIZE_CODE_32) : nullptr;
        if (!one || !(last = cmpbe_build_op2(sh, block, CMPBE_OP_SUB, i32, n, one)))
            return spirve_oom(t) != nullptr;
    }
    const uint32_t count = d->tpar->array_size;
    SpirvValue *members = spirve_members(t, count);
    if (!members)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *index = cmpbep_node_new_const_int(sh, block, i, 1, CMPBEP_SIZE_CODE_32);
        // For a patch of 3 vertices `last` is 2, so elements 0, 1 and 2 read their own vertex and
        // every later element reads vertex 2.
        if (index && last)
            index = cmpbe_build_op2(sh, block, CMPBE_OP_UMIN, i32, index, last);
        // Each vertex starts from a fresh copy of the path. Clearing per_vertex and setting the
        // vertex makes it a path to one vertex's data, which spirve_vertex_of then accepts.
        SpirvAccessPath q = *p;
        q.per_vertex = 0;
        q.layout = vertex;
        if (!index || !(q.vertex = cmpbep_build_input_vertex_index(sh, block, index, input, 0)))
            return spirve_oom(t) != nullptr;
        // The array itself counts as the first nesting level, so its elements start at depth 1.
        if (!spirve_load(t, &members[i], vertex, &q, 1))
            return false;
    }
    out->kind = SPIRV_VALUE_COMPOSITE;
    out->value = members;
    out->count = count;
    return true;
}

// Walks the type and fills a record of the same shape: a node for a scalar or vector, columns for
// a matrix, member records for arrays and structures, and a path or handle parts for pointers and
// images. The result is built locally and written to `out` only once the whole walk has succeeded.
bool spirve_load(SpirvTranslator *t, SpirvValue *out, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *from,
                 uint32_t depth)
{
    if (depth > SPIRV_MAX_TYPE_DEPTH)
        return spirvp_fail(t, "A loaded type nests too deep\n");
    // One step is charged for each value visited, nested ones included, which bounds the number of
    // nodes a small module can ask for through large nested arrays. The depth check above bounds
    // the recursion itself.
    if (!spirv_take_value_steps(t, 1))
        return false;
    SpirvAccessPath p = *from;
    SpirvValue v = {};
    if (d->tpge) {
        cmpbep_node *n = spirv_emit_load_element(t, d->tpge, &p);
        if (!n)
            return false;
        v.kind = SPIRV_VALUE_NODE;
        v.value = n;
    } else if (d->tpma) {
        // The record holds matrix columns in a fixed array, so the count is checked before the
        // first one is written.
        if (d->tpma->nof_columns > 4)
            return spirv_report_internal_error(t);
        v.kind = SPIRV_VALUE_COLUMNS;
        v.count = d->tpma->nof_columns;
        spirve_matrix_layout(d->tpma, &p);
        for (uint32_t c = 0; c < v.count; ++c) {
            if (!(v.columns[c] = spirv_emit_load_element(t, &d->tpma->column_type, &p)))
                return false;
            access_path_add_constant(&p, spirve_column_step(d->tpma));
        }
    } else if (d->tpar) {
        const uint32_t count = d->tpar->array_size;
        // A size of zero marks an array whose length is not known from the type, so there is no
        // number of elements to load.
        if (!count)
            return spirvp_fail(t, "A load of a runtime-sized array\n");
        const uint64_t stride = spirv_type_element_count(t, &d->tpar->element_type, false);
        SpirvValue *members = spirve_members(t, count);
        if (!members)
            return false;
        // The path copy moves on by one element stride after each element: with a stride of 16,
        // element 3 is loaded 48 bytes past the start.
        for (uint32_t i = 0; i < count; ++i) {
            if (!spirve_load(t, &members[i], &d->tpar->element_type, &p, depth + 1))
                return false;
            access_path_add_constant(&p, stride);
        }
        v.kind = SPIRV_VALUE_COMPOSITE;
        v.value = members;
        v.count = count;
    } else if (d->tpst || d->tpib) {
        const cmpbe_chunk_TPSE *tpse = d->tpst ? d->tpst->tpse : d->tpib->tpse;
        const uint32_t count = d->tpst ? d->tpst->nof_members : d->tpib->nof_members;
        SpirvValue *members = spirve_members(t, count);
        if (!members)
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            // Member offsets count from the start of the structure, so each member gets its own
            // copy of the path; advancing a shared one would add the offsets up.
            SpirvAccessPath m = p;
            access_path_add_constant(&m, tpse[i].offset);
            if (!spirve_load(t, &members[i], &tpse[i].type, &m, depth + 1))
                return false;
        }
        v.kind = SPIRV_VALUE_COMPOSITE;
        v.value = members;
        v.count = count;
    } else if (d->tppo) {
        if (!spirve_load_pointer(t, d, &p, &v))
            return false;
    } else if (d->tpsa) {
        if (!spirve_load_handle(t, d, &p, &v))
            return false;
    } else {
        return spirv_not_built(t, "loads of this type");
    }
    // A caller may pass no record: the loads are still emitted and their result is dropped.
    if (out)
        *out = v;
    return true;
}

// Takes the same walk as spirve_load, with the same strides and offsets, so a value loaded and
// stored through one type lands on the same bytes. The record's kind and count are checked against
// the type before its members are touched. Members already stored stay emitted when a later one
// fails.
bool spirve_store(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *from, const SpirvValue *v,
                  uint32_t depth)
{
    if (depth > SPIRV_MAX_TYPE_DEPTH)
        return spirvp_fail(t, "A stored type nests too deep\n");
    if (!spirv_take_value_steps(t, 1))
        return false;
    SpirvAccessPath p = *from;
    if (d->tpge) {
        if (v->kind != SPIRV_VALUE_NODE)
            return spirvp_fail(t, "A stored value has no scalar or vector value\n");
        return spirv_emit_store_element(t, d->tpge, &p, static_cast<cmpbep_node *>(v->value));
    }
    if (d->tpma) {
        // The count check keeps the loop within the columns the value really has; a value with
        // more columns than the type is accepted and the rest ignored.
        if (v->kind != SPIRV_VALUE_COLUMNS || v->count < d->tpma->nof_columns)
            return spirvp_fail(t, "A stored value has no matrix value\n");
        spirve_matrix_layout(d->tpma, &p);
        for (uint32_t c = 0; c < d->tpma->nof_columns; ++c) {
            if (!spirv_emit_store_element(t, &d->tpma->column_type, &p, v->columns[c]))
                return false;
            access_path_add_constant(&p, spirve_column_step(d->tpma));
        }
        return true;
    }
    if (d->tpar) {
        const SpirvValue *members = static_cast<const SpirvValue *>(v->value);
        // The kind must be checked before `members` is used, since the same field holds a node for
        // a scalar or vector value.
        if (v->kind != SPIRV_VALUE_COMPOSITE || v->count < d->tpar->array_size)
            return spirvp_fail(t, "A stored value has no array value\n");
        const uint64_t stride = spirv_type_element_count(t, &d->tpar->element_type, false);
        for (uint32_t i = 0; i < d->tpar->array_size; ++i) {
            if (!spirve_store(t, &d->tpar->element_type, &p, &members[i], depth + 1))
                return false;
            access_path_add_constant(&p, stride);
        }
        return true;
    }
    if (d->tpst || d->tpib) {
        const cmpbe_chunk_TPSE *tpse = d->tpst ? d->tpst->tpse : d->tpib->tpse;
        const uint32_t count = d->tpst ? d->tpst->nof_members : d->tpib->nof_members;
        const SpirvValue *members = static_cast<const SpirvValue *>(v->value);
        if (v->kind != SPIRV_VALUE_COMPOSITE || v->count < count)
            return spirvp_fail(t, "A stored value has no structure value\n");
        for (uint32_t i = 0; i < count; ++i) {
            // As in the load, each member starts from the structure's own path, not from the
            // previous member's.
            SpirvAccessPath m = p;
            access_path_add_constant(&m, tpse[i].offset);
            if (!spirve_store(t, &tpse[i].type, &m, &members[i], depth + 1))
                return false;
        }
        return true;
    }
    if (d->tppo)
        return spirve_store_pointer(t, d, &p, v);
    // Handles go straight to the held form. Unlike loads, there is no way for paths made of handle
    // parts, and spirve_store_held_handle refuses those.
    if (d->tpsa)
        return spirve_store_held_handle(t, d, &p, v);
    return spirv_not_built(t, "stores of this type");
}

} // namespace

// Narrows a location's vector to the lane a chain chose. A lane index known only at run time takes
// precedence over the constant lane, and a path without a chosen lane gets its value back
// untouched.
cmpbep_node *spirv_location_lane(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *value, const SpirvAccessPath *p,
                                 cmpbe_type type)
{
    if (!p->has_lane)
        return value;
    if (p->lane_index)
        return spirve_lane_at_run_time(t, block, value, p->lane_index, type);
    cmpbep_node *lane = cmpbe_build_swizzle(t->shader, block, type, cmpbep_swizzle_init_scalar(p->lane), value);
    return lane ? lane : spirve_oom(t);
}

// Gives a pointer the single value under which it can be stored or passed on: a packed handle when
// it leads to an image or sampler in the global space, an address otherwise.
cmpbep_node *spirv_pointer_value(SpirvTranslator *t, const cmpbe_chunk_TYPE *pointer, SpirvAccessPath *path)
{
    if (!pointer || !pointer->tppo || !path) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    const cmpbe_chunk_TYPE *pointee = &pointer->tppo->pointed_type;
    if (spirv_pointer_space_code(pointer) == SPIRV_SPACE_GLOBAL) {
        const cmpbe_chunk_TYPE *inner = pointee;
        // Steps through arrays of arrays to the innermost element. The level limit ends the walk
        // on types nested too deep.
        for (uint32_t level = 0; inner->tpar && level <= SPIRV_MAX_TYPE_DEPTH; ++level)
            inner = &inner->tpar->element_type;
        if (inner->tpsa) {
            /* An image or sampler: the handle it points to (an element of
             * an array moves its parts), packed; a pointer to an array of
             * them, its first element's, which the array's indexes move
             * again. */
            SpirvValue handle = {};
            // The handle is loaded with the innermost element's type, so an offset already in the
            // path is divided by the size of one handle, not of the array around it.
            if (!spirve_load_handle(t, inner, path, &handle))
                return nullptr;
            return spirv_pack_handle(t, &handle, spirv_handle_has_second(inner->tpsa->kind), spirv_hw_query_59(t));
        }
    }
    return access_path_address(t, path, t->current_block, 2, 0);
}

/* A pointer type to a matrix does not say the matrix's layout: the member
 * decorations a chain walked through do. The interface symbols of the
 * stages with per-vertex arrays and a fragment shader's inputs are laid
 * out in locations, not in the type's bytes: a composite read or written
 * whole walks the symbol's own layout, as a chain does. */
const cmpbe_chunk_TYPE *spirve_accessed(const SpirvTranslator *t, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *p)
{
    if (p && spirv_interface_in_locations(t->stage, p->symbol)) {
        // A layout recorded on the path is the most exact, as it belongs to the part already
        // reached.
        if (p->layout)
            return p->layout;
        // The symbol's own type describes one vertex, so it can stand for the access only if the
        // path is not still at the per-vertex array; in that case the caller's type is kept.
        if (!p->per_vertex && p->symbol->container_type)
            return static_cast<const cmpbe_chunk_TYPE *>(p->symbol->container_type);
        return d;
    }
    const cmpbe_chunk_TYPE *inner = p ? p->layout : nullptr;
    for (uint32_t level = 0; inner && inner->tpar && level <= SPIRV_MAX_TYPE_DEPTH; ++level)
        inner = &inner->tpar->element_type;
    // Outside locations the path's layout replaces the caller's type only when a matrix lies at
    // its core, directly or under arrays. A layout of another sort adds nothing the caller's type
    // lacks.
    return inner && inner->tpma ? p->layout : d;
}

// The entry point for loading a value of any supported type. It takes the path as const and the
// walk works on copies, so the same path can be used again for later loads and stores.
bool spirv_emit_load_value(SpirvTranslator *t, SpirvValue *out, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *p)
{
    if (!t->current_block)
        return spirvp_fail(t, "Function body instruction outside a block\n");
    if (!d || !p)
        return spirv_report_internal_error(t);
    // The array is charged its own step here because spirve_load_vertices charges nothing for it;
    // the elements pay for themselves in spirve_load.
    if (p->per_vertex && !p->vertex && spirve_is_interface(p) && d->tpar)
        return spirv_take_value_steps(t, 1) && spirve_load_vertices(t, out, d, p);
    return spirve_load(t, out, spirve_accessed(t, d, p), p, 0);
}

// The entry point for stores, with the same block check and the same choice of layout as the load.
// Using spirve_accessed on both sides keeps a matrix or an interface block from being written in
// one layout and read in another.
bool spirv_emit_store_value(SpirvTranslator *t, const cmpbe_chunk_TYPE *d, const SpirvAccessPath *p,
                            const SpirvValue *value)
{
    if (!t->current_block)
        return spirvp_fail(t, "Function body instruction outside a block\n");
    return d && p && value ? spirve_store(t, spirve_accessed(t, d, p), p, value, 0) : spirv_report_internal_error(t);
}
