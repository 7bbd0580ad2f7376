/* Values: what an id's record holds and the lookups every translating
 * callback uses. Constants have no lasting IR node: each lookup builds
 * fresh CONSTANT (or UNDEF) nodes in the block that uses them, so no
 * constant node is shared between blocks or functions. */
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"

namespace {

/* Leaves one whole-value build may make: a null constant of a large or
 * deeply shared type is refused rather than built. */
enum : uint32_t { SPIRVV_LEAF_BUDGET = 1u << 16 };

// A null block stands for the translator's current block. The result can still be null when there
// is no current block either, so spirvv_constant_type and spirv_build_value_tree test it again.
cmpbep_block *spirvv_block(SpirvTranslator *t, cmpbep_block *block)
{
    return block ? block : t->current_block;
}

/* A CONSTANT of the type from per-lane bits. */
cmpbep_node *spirvv_constant(SpirvTranslator *t, cmpbep_block *block, cmpbe_type type, const uint64_t *bits)
{
    // The caller must supply one 64-bit entry per lane, and the narrow cases need at most 16 lanes
    // because they copy through 16-entry arrays. Each cast keeps the low bits, so a lane of
    // 0xFFFFFFFFFFFFFFFF becomes 0xFF at size code 0 and still reads as -1.
    const uint32_t lanes = cmpbep_type_vector_size(type);
    switch (cmpbep_type_element_size_code(type)) {
    case 0: {
        uint8_t d[16];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint8_t)bits[i];
        return cmpbep_node_new_const_u8(t->shader, block, type, lanes, d);
    }
    case 1: {
        uint16_t d[16];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint16_t)bits[i];
        return cmpbep_node_new_const_u16(t->shader, block, type, lanes, d);
    }
    case 2: {
        uint32_t d[16];
        for (uint32_t i = 0; i < lanes; ++i)
            d[i] = (uint32_t)bits[i];
        return cmpbep_node_new_const_u32(t->shader, block, type, lanes, d);
    }
    // Size code 3 needs no narrowing, so the caller's array is passed on directly.
    default:
        return cmpbep_node_new_const_u64(t->shader, block, type, lanes, bits);
    }
}

/* A constant id's lanes, evaluated; false after a refusal. */
bool spirvv_lanes(SpirvTranslator *t, uint32_t id, uint32_t lanes, uint64_t *bits)
{
    for (uint32_t i = 0; i < lanes && i < 16; ++i)
        bits[i] = spirv_constant_bits(t, id, i);
    // The bits alone cannot show that an evaluation was refused, so the translator's flag is read
    // once after the loop and decides whether they may be used.
    return !t->constant_refused;
}

// Makes a node the id's current value by overwriting its slot in t->values. A null node is
// reported as out of memory here, so callers pass a builder's result straight in. The returned
// pointer refers to the slot itself, and the next lookup of the same constant replaces what it
// points to.
SpirvValue *spirvv_node(SpirvTranslator *t, uint32_t id, cmpbep_node *node)
{
    if (!node) {
        spirv_report_out_of_memory(t);
        return nullptr;
    }
    SpirvValue &v = t->values[id];
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_NODE;
    v.value = node;
    return &v;
}

/* A scalar or vector constant id as one CONSTANT node in the block. */
SpirvValue *spirvv_scalar_constant(SpirvTranslator *t, uint32_t id, const cmpbe_chunk_TYPE *d, cmpbep_block *block)
{
    uint64_t bits[16] = {};
    const cmpbe_type type = spirv_ir_scalar_type(d->tpge);
    // A refused lane stops here before any node is made, and the id's slot keeps its former
    // content.
    if (!spirvv_lanes(t, id, cmpbep_type_vector_size(type), bits))
        return nullptr;
    return spirvv_node(t, id, spirvv_constant(t, block, type, bits));
}

SpirvValue *spirvv_members(SpirvTranslator *t, uint32_t count)
{
    // The product is formed in 64 bits so that a large count cannot wrap, and the extra byte keeps
    // the request above zero for an empty array or struct. The entries are not initialised here;
    // each caller has to fill them before publishing the array.
    SpirvValue *m = static_cast<SpirvValue *>(cmpbep_pool_alloc(t->parse_pool, (uint64_t)count * sizeof(SpirvValue) + 1));
    if (!m)
        spirv_report_out_of_memory(t);
    return m;
}

// State of one whole-value build, passed by reference through the recursion. Because the budget is
// shared and not copied per branch, it bounds the whole tree, including types that nest a few
// large arrays.
struct spirvv_tree {
    SpirvTranslator *t;
    uint32_t id;
    uint32_t opcode;
    cmpbep_block *block;
    uint32_t budget;
};

// Applied to scalar, vector and matrix column leaves only. Pointers and resource handles keep
// their exact type.
cmpbe_type spirvv_relaxed(const spirvv_tree &b, cmpbe_type type)
{
    return spirv_relaxed_type(b.t, b.id, type);
}

// The opcode of the build picks the kind of leaf: undefined, zero or phi. A null result is left
// for the caller to report.
cmpbep_node *spirvv_leaf(spirvv_tree &b, cmpbe_type type)
{
    return spirv_leaf_node(b.t, b.opcode, b.block, type);
}

/* A pointer value: a leaf of the pointer's memory form with a fresh access
 * path on it. The null pointer of the global and uniform spaces is the
 * address with only the top bit of its width set (0x8000000000000000 for a
 * 64-bit pointer), made in the function's entry block so that every use is
 * dominated. Under robust access an undefined pointer of those spaces is
 * the null address too, so that nothing reaches memory through it. */
bool spirvv_pointer(spirvv_tree &b, SpirvValue *out, const cmpbe_chunk_TYPE *d)
{
    SpirvTranslator *t = b.t;
    const cmpbe_options *options = cmpbep_shader_get_options(t->shader);
    // Missing options count as robust access being off.
    const bool robust = options && options->enable_robustness;
    const cmpbe_type type = spirv_ir_pointer_type(t, d, 1);
    const uint32_t space = spirv_ir_address_space(d);
    cmpbep_node *leaf;
    cmpbep_block *entry = nullptr;
    // Only address spaces 7 (global) and 9 (uniform) get the special null address. Other spaces,
    // and phi leaves of any space, take the ordinary leaf in the requested block.
    if ((b.opcode == CMPBEP_SPV_OP_CONSTANT_NULL || (robust && b.opcode == CMPBEP_SPV_OP_UNDEF)) &&
        (space == 7 || space == 9)) {
        cmpbep_function *f = b.block ? b.block->function : nullptr;
        if (!f || !f->cfg || !f->cfg->entry)
            return spirv_report_internal_error(t);
        entry = f->cfg->entry;
        // Size code 2 gives 8 << 2 = 32 bits and the address 0x80000000; size code 3 gives 64
        // bits.
        const uint32_t bits = 8u << cmpbep_type_element_size_code(type);
        leaf = cmpbep_node_new_const_splat_typed(t->shader, entry, type, 1ull << (bits - 1));
    } else {
        leaf = spirvv_leaf(b, type);
    }
    if (!leaf)
        return spirv_report_out_of_memory(t);
    SpirvAccessPath *path = access_path_new(t, leaf);
    if (!path)
        return false;
    // A non-null entry means that the null address was chosen above, so ordinary pointers never
    // receive these empty bounds.
    if (robust && entry && space == 7) {
        /* Bounds of no buffer: every access through it, or through
         * whatever phi or select it joins, is refused. */
        path->bounds_base = cmpbep_node_new_const_int(t->shader, entry, 0, 1, CMPBEP_SIZE_CODE_64);
        path->bounds_size = cmpbep_node_new_const_int(t->shader, entry, 0, 1, CMPBEP_SIZE_CODE_64);
        if (!path->bounds_base || !path->bounds_size)
            return spirv_report_out_of_memory(t);
        // Set only once both bounds nodes exist, so a path marked as bounded has a base and a
        // size.
        path->bounds_given = 1;
    }
    // The path records the function its nodes belong to, taken from the block when there is one
    // and otherwise from the function being translated.
    path->function = b.block ? b.block->function : t->ir_function;
    out->kind = SPIRV_VALUE_POINTER;
    out->path = path;
    return true;
}

// Recursively fills one value that mirrors the type description: a node, matrix columns, a
// composite, a pointer or a handle. The kind is set only after all parts exist, so a failed build
// leaves the value cleared rather than half described. Members already built stay in the pool and
// are not freed here.
bool spirvv_build(spirvv_tree &b, SpirvValue *out, const cmpbe_chunk_TYPE *d, uint32_t depth)
{
    SpirvTranslator *t = b.t;
    // Depth guards the recursion and the budget guards the total size. Each call costs one unit,
    // whether it makes a leaf or a composite.
    if (depth > SPIRV_MAX_TYPE_DEPTH || b.budget == 0)
        return spirvp_fail(t, "The value of id %u is too large to build\n", b.id);
    // A second count, kept on the translator and not on this build, so it is charged in addition
    // to the budget.
    if (!spirv_take_value_steps(t, 1))
        return false;
    --b.budget;
    *out = SpirvValue{};
    if (d->tpge) {
        cmpbep_node *n = spirvv_leaf(b, spirvv_relaxed(b, spirv_ir_scalar_type(d->tpge)));
        if (!n)
            return spirv_report_out_of_memory(t);
        out->kind = SPIRV_VALUE_NODE;
        out->value = n;
        return true;
    }
    if (d->tpma) {
        // All columns share one type, and the matrix as a whole costs a single budget unit however
        // many columns it has.
        const cmpbe_type column = spirvv_relaxed(b, spirv_ir_scalar_type(&d->tpma->column_type));
        for (uint32_t i = 0; i < d->tpma->nof_columns && i < 4; ++i)
            if (!(out->columns[i] = spirvv_leaf(b, column)))
                return spirv_report_out_of_memory(t);
        out->kind = SPIRV_VALUE_COLUMNS;
        out->count = d->tpma->nof_columns;
        return true;
    }
    if (d->tpar || d->tpst || d->tpib) {
        const uint32_t count = d->tpar ? d->tpar->array_size : d->tpst ? d->tpst->nof_members : d->tpib->nof_members;
        // Tested before allocating, so an oversized array costs no memory. For a top-level array
        // of 70000 floats the root takes one unit of 65536, and 70000 > 65535 is refused. An array
        // of 65535 floats just fits.
        if (count > b.budget)
            return spirvp_fail(t, "The value of id %u is too large to build\n", b.id);
        SpirvValue *members = spirvv_members(t, count);
        if (!members)
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            const cmpbe_chunk_TYPE *element = d->tpar ? &d->tpar->element_type
                                                      : d->tpst ? &d->tpst->tpse[i].type : &d->tpib->tpse[i].type;
            // The budget left by one member is what the next one gets, so later members can fail
            // even though the count test above passed.
            if (!spirvv_build(b, &members[i], element, depth + 1))
                return false;
        }
        out->kind = SPIRV_VALUE_COMPOSITE;
        out->value = members;
        out->count = count;
        return true;
    }
    if (d->tppo)
        return spirvv_pointer(b, out, d);
    if (d->tpsa) {
        /* An undefined image, sampler or sampled image: the handle of
         * resource 0 (its descriptor set 0), so that a lookup through it
         * reads a resource the pipeline has instead of whatever an
         * undefined index would name. Made in the function's entry block,
         * so that every use is dominated. */
        cmpbep_block *entry = t->ir_function && t->ir_function->cfg ? t->ir_function->cfg->entry : b.block;
        cmpbep_node *parts[3] = {};
        // Part 0 is made for every handle, part 1 only for kinds that carry a second index, and
        // part 2 only when the hardware query asks for a descriptor set. Parts that are skipped
        // stay null.
        const bool second = spirv_handle_has_second(d->tpsa->kind), set = spirv_hw_query_59(t);
        for (uint32_t i = 0; i < 3; ++i) {
            if ((i == 1 && !second) || (i == 2 && !set))
                continue;
            if (!entry || !(parts[i] = cmpbep_node_new_const_int(t->shader, entry, 0, 1, CMPBEP_SIZE_CODE_16)))
                return entry ? spirv_report_out_of_memory(t) : spirv_report_internal_error(t);
        }
        // The three parts are spread over the value: the first index in value, the second in aux
        // and the set in columns[0]. Code that reads a handle has to follow the same layout.
        out->kind = SPIRV_VALUE_HANDLE;
        out->value = parts[0];
        out->aux = parts[1];
        out->columns[0] = parts[2];
        return true;
    }
    return spirv_not_built(t, "values of this type");
}

} // namespace

/* ---- IR types ------------------------------------------------------------------- */

cmpbe_type spirv_ir_scalar_type(const cmpbe_chunk_TPGE *g)
{
    // Classes 2 and 3 both become INT, and the IR type keeps nothing to tell them apart, so code
    // that needs the sign must go back to the declared type as spirvv_signed does. Sizes above
    // code 2 are treated as 64-bit, and a vector size of 0 means a scalar with one lane.
    const uint32_t cls = (uint32_t)g->scalar_type;
    const uint32_t kind = cls == 2 || cls == 3 ? CMPBEP_TYPE_KIND_INT
                          : cls == 4           ? CMPBEP_TYPE_KIND_BOOL
                                               : CMPBEP_TYPE_KIND_FLOAT;
    const uint32_t code = (uint32_t)g->scalar_size < 3 ? (uint32_t)g->scalar_size : 3;
    return cmpbep_type_make(kind, code, g->vector_size ? g->vector_size : 1);
}

// Every storage space without a case of its own falls into space 8. The results 7 and 9 are
// compared as plain numbers in spirvv_pointer, so the two places must change together.
uint32_t spirv_ir_address_space(const cmpbe_chunk_TYPE *pointer)
{
    switch (spirv_pointer_space_code(pointer)) {
    case SPIRV_SPACE_PRIVATE: return 5;
    case SPIRV_SPACE_GLOBAL: return 7;
    case SPIRV_SPACE_WORKGROUP: return 6;
    case SPIRV_SPACE_UNIFORM: return 9;
    default: return 8;
    }
}

// Expects the IR number returned by spirv_ir_address_space, not a SPIRV_SPACE code.
uint32_t spirv_pointer_kind(uint32_t ir_address_space)
{
    return ir_address_space == 9 ? 2 : 3;
}

// Form 2 is the representation whose size and alignment the two functions below report; any other
// form gives the plain address type. A description that is null or not a pointer is treated as
// kind 3.
cmpbe_type spirv_ir_pointer_type(const SpirvTranslator *t, const cmpbe_chunk_TYPE *pointer, uint32_t form)
{
    const uint32_t kind = pointer && pointer->tppo ? (uint32_t)pointer->tppo->scalar_size : 3;
    const cmpbe_type memory = cmpbep_type_make_pointer(kind > 2 ? 3 : kind, spirv_ir_address_space(pointer));
    if (form != 2 || !pointer || !pointer->tppo)
        return memory;
    const cmpbe_chunk_TYPE *inner = &pointer->tppo->pointed_type;
    // Arrays are peeled off so that a pointer to an array of arrays of images is recognised as a
    // pointer to images. The level limit ends the walk on overly deep types.
    for (uint32_t level = 0; inner->tpar && level <= SPIRV_MAX_TYPE_DEPTH; ++level)
        inner = &inner->tpar->element_type;
    const uint32_t code = spirv_pointer_space_code(pointer);
    // Two 32-bit lanes: 8 bytes in memory, aligned to 4.
    if (code == SPIRV_SPACE_UNIFORM)
        return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 2);
    // Tested before robustness, so a pointer to images or samplers keeps its handle type whether
    // or not robust access is on.
    if (code == SPIRV_SPACE_GLOBAL && inner->tpsa)
        return spirv_handle_value_type(t, inner->tpsa->kind);
    // Three 64-bit lanes: 24 bytes in memory, aligned to 8.
    if (code == SPIRV_SPACE_GLOBAL && cmpbep_shader_get_options(t->shader)->enable_robustness)
        return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 3, 3);
    return memory;
}

uint32_t spirv_pointer_memory_alignment(const SpirvTranslator *t, const cmpbe_chunk_TYPE *pointer)
{
    // The alignment is that of one lane, not of the whole vector.
    return cmpbep_size_code_bytes(cmpbep_type_element_size_code(spirv_ir_pointer_type(t, pointer, 2)));
}

uint32_t spirv_pointer_memory_size(const SpirvTranslator *t, const cmpbe_chunk_TYPE *pointer)
{
    const cmpbe_type type = spirv_ir_pointer_type(t, pointer, 2);
    const uint32_t lanes = cmpbep_type_vector_size(type);
    // Lanes times lane size with no padding, so three 64-bit lanes give 24 and not 32. A lane
    // count of 0 counts as one.
    return (lanes ? lanes : 1) * spirv_pointer_memory_alignment(t, pointer);
}

/* ---- Width conversion ------------------------------------------------------------ */

cmpbep_node *spirv_convert_width(SpirvTranslator *t, cmpbep_node *node, uint32_t size_code, bool is_signed)
{
    // Null passes through, so a failed lookup can be handed in directly and the caller tests once.
    if (!node)
        return nullptr;
    const uint32_t from = cmpbep_type_element_size_code(node->type);
    // No node is made when the size already matches; the result is then the very node passed in.
    if (from == size_code)
        return node;
    const cmpbe_type to = cmpbep_type_with_element_size(node->type, size_code);
    const bool widen = size_code > from;
    // The conversion goes into the block of its source, not the current block, so it is available
    // wherever control passes through the source's block.
    cmpbep_block *block = node->block;
    switch (cmpbep_type_kind(node->type)) {
    case CMPBEP_TYPE_KIND_INT:
        // The sign matters only when widening: 16-bit 0xFFFF becomes 0xFFFFFFFF at 32 bits if
        // signed and 0x0000FFFF if not.
        return cmpbep_node_new_op1(t->shader, block, widen ? (is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT) : CMPBE_OP_ITRUNC,
                                   to, node);
    case CMPBEP_TYPE_KIND_FLOAT:
        return widen ? cmpbep_node_new_op1(t->shader, block, CMPBE_OP_FPEXT, to, node)
                     : cmpbep_node_new_op1_attr(t->shader, block, CMPBE_OP_FPTRUNC, to, 3, node);
    case CMPBEP_TYPE_KIND_BOOL:
        return cmpbep_node_new_op1(t->shader, block, widen ? CMPBE_OP_BEXT : CMPBE_OP_BTRUNC, to, node);
    default:
        return nullptr;
    }
}

// Reads the sign from the id's declared result type, operand 0 of its record. A type without a
// scalar counts as unsigned.
static bool spirvv_signed(const SpirvTranslator *t, uint32_t id)
{
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, spirvt_operand(spirvt_record(t, id), 0));
    return g && g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
}

// Gives null when the id does not hold a single node, for example a pointer or a matrix.
cmpbep_node *spirv_node_at_size(SpirvTranslator *t, uint32_t id, uint32_t size_code)
{
    return spirv_convert_width(t, spirv_node_of(t, id, nullptr), size_code, spirvv_signed(t, id));
}

// The matrix counterpart of spirv_node_at_size. The caller's array must have room for every
// column. On failure some entries may already be written, but the count is not, and no message is
// reported here.
bool spirv_columns_at_size(SpirvTranslator *t, uint32_t id, uint32_t size_code, cmpbep_node **out, uint32_t *out_count)
{
    const SpirvValue *v = spirv_value_of_current(t, id);
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, spirvt_operand(spirvt_record(t, id), 0));
    if (!v || v->kind != SPIRV_VALUE_COLUMNS || !d || !d->tpma)
        return false;
    // The smaller of the declared and the held column count, so neither the type nor the value is
    // read past its end.
    const uint32_t n = d->tpma->nof_columns < v->count ? d->tpma->nof_columns : v->count;
    for (uint32_t i = 0; i < n; ++i)
        if (!(out[i] = spirv_convert_width(t, v->columns[i], size_code, spirvv_signed(t, id))))
            return false;
    *out_count = n;
    return true;
}

/* ---- Lookups ---------------------------------------------------------------------- */

SpirvValue *spirv_value_of(SpirvTranslator *t, uint32_t id, cmpbep_block *block)
{
    return spirv_value_in_block(t, id, spirvv_block(t, block));
}

SpirvValue *spirv_value_of_current(SpirvTranslator *t, uint32_t id)
{
    return spirv_value_in_block(t, id, t->current_block);
}

// The central lookup. Constants are rebuilt in the given block on every call, which overwrites the
// id's slot; other ids return their slot as it stands, and its kind tells what it holds. A caller
// that keeps a constant's value across further lookups must copy it first.
SpirvValue *spirv_value_in_block(SpirvTranslator *t, uint32_t id, cmpbep_block *block)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, id);
    if (!rec)
        return nullptr;
    switch (rec->opcode) {
    // An undefined value is rebuilt like a constant, so two uses get two UNDEF nodes. SPIR-V
    // permits this, since each use may see a different value.
    case CMPBEP_SPV_OP_UNDEF:
    case CMPBEP_SPV_OP_CONSTANT_TRUE:
    case CMPBEP_SPV_OP_CONSTANT_FALSE:
    case CMPBEP_SPV_OP_CONSTANT:
    case CMPBEP_SPV_OP_CONSTANT_COMPOSITE:
    case CMPBEP_SPV_OP_CONSTANT_SAMPLER:
    case CMPBEP_SPV_OP_CONSTANT_NULL:
        return spirv_materialize_constant(t, id, block);
    case CMPBEP_SPV_OP_SPEC_CONSTANT_TRUE:
    case CMPBEP_SPV_OP_SPEC_CONSTANT_FALSE:
    case CMPBEP_SPV_OP_SPEC_CONSTANT:
    case CMPBEP_SPV_OP_SPEC_CONSTANT_COMPOSITE:
    case CMPBEP_SPV_OP_SPEC_CONSTANT_OP:
        return spirv_materialize_spec_constant(t, id, block);
    default:
        return &t->values[id];
    }
}

cmpbep_node *spirv_node_of(SpirvTranslator *t, uint32_t id, cmpbep_block *block)
{
    const SpirvValue *v = spirv_value_of(t, id, block);
    // Pointers, composites, matrices and handles give null here, just as a failed lookup does.
    return v && v->kind == SPIRV_VALUE_NODE ? static_cast<cmpbep_node *>(v->value) : nullptr;
}

/* ---- Constants into IR ------------------------------------------------------------ */

/* A constant's record and translated result type, with the block it is
 * made in; null after the message. */
static const cmpbe_chunk_TYPE *spirvv_constant_type(SpirvTranslator *t, uint32_t id, cmpbep_block **block,
                                                    const cmpbe_spirv_id **rec)
{
    *block = spirvv_block(t, *block);
    *rec = spirvt_record(t, id);
    // Operand 0 of a constant's record is its result type id.
    const cmpbe_chunk_TYPE *d = *rec ? spirv_type_of(t, (*rec)->operands[0]) : nullptr;
    if (!d || !*block)
        spirvp_fail(t, "Constant %u has no translated type\n", id);
    return *block ? d : nullptr;
}

/* Members of a composite constant: each constituent looked up in the block
 * (constituents precede the composite, so the lookups end). */
static SpirvValue *spirvv_composite_members(SpirvTranslator *t, uint32_t id, const cmpbe_spirv_id *rec,
                                            cmpbep_block *block)
{
    // The first two operands are the result type and the result id, so a record with 5 operands
    // has 3 constituents, starting at operand 2.
    const uint32_t count = rec->operand_count - 2;
    SpirvValue *members = spirvv_members(t, count);
    if (!members)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = rec->operands[2 + i];
        // The order test is what makes the recursion end: a constant that named itself or a later
        // id would otherwise be looked up without limit.
        const SpirvValue *m = spirvt_defined_before(t, c, id) ? spirv_value_in_block(t, c, block) : nullptr;
        if (!m) {
            spirvp_fail(t, "Constituent %u of constant %u is not a constant defined before it\n", i, id);
            return nullptr;
        }
        // Copied by value, because a later lookup may rewrite the constituent's slot. This also
        // lets one constituent appear several times, each member keeping its own nodes.
        members[i] = *m;
    }
    SpirvValue &v = t->values[id];
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_COMPOSITE;
    v.value = members;
    v.count = count;
    return &v;
}

static SpirvValue *spirvv_matrix_columns(SpirvTranslator *t, uint32_t id, const cmpbe_spirv_id *rec,
                                         cmpbep_block *block)
{
    const uint32_t count = rec->operand_count - 2;
    // Checked before the loop, which writes into a local array of 4.
    if (count > 4) {
        spirvp_fail(t, "Matrix constant %u has more than 4 columns\n", id);
        return nullptr;
    }
    cmpbep_node *columns[4] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = rec->operands[2 + i];
        if (!spirvt_defined_before(t, c, id) || !(columns[i] = spirv_node_of(t, c, block))) {
            spirvp_fail(t, "Constituent %u of constant %u is not a constant defined before it\n", i, id);
            return nullptr;
        }
    }
    // The slot is replaced only after every column was found, so a refusal leaves the previous
    // value in place.
    SpirvValue &v = t->values[id];
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_COLUMNS;
    v.count = count;
    memcpy(v.columns, columns, sizeof columns);
    return &v;
}

SpirvValue *spirv_materialize_constant(SpirvTranslator *t, uint32_t id, cmpbep_block *block)
{
    const cmpbe_spirv_id *rec = nullptr;
    const cmpbe_chunk_TYPE *d = spirvv_constant_type(t, id, &block, &rec);
    if (!d)
        return nullptr;
    // These two carry no constituents or literals, so the value is built from the type alone. They
    // have to be handled first, because the branches below read operands that such a record does
    // not have.
    if (rec->opcode == CMPBEP_SPV_OP_UNDEF || rec->opcode == CMPBEP_SPV_OP_CONSTANT_NULL)
        return spirv_build_value_tree(t, &t->values[id], id, rec->opcode, d, block);
    if (d->tpar || d->tpst || d->tpib)
        return spirvv_composite_members(t, id, rec, block);
    if (d->tpma)
        return spirvv_matrix_columns(t, id, rec, block);
    if (!d->tpge) {
        spirv_not_built(t, "constant samplers");
        return nullptr;
    }
    /* Scalars and vectors: every lane's bits, literal words of every width
     * included. */
    return spirvv_scalar_constant(t, id, d, block);
}

/* OpSpecConstantOp of a composite result: OpCompositeExtract, or else
 * OpCompositeInsert, over earlier constants. A chain of them is looked up
 * recursively, so its length is bounded. */
static SpirvValue *spirvv_composite_spec_op(SpirvTranslator *t, uint32_t id, const cmpbe_spirv_id *rec,
                                            const cmpbe_chunk_TYPE *d, cmpbep_block *block)
{
    // For an extract, operand 2 is the wrapped opcode, operand 3 the composite, and the indices
    // start at operand 4. An insert has the object at 3 and the composite at 4, with indices from
    // 5.
    const bool extract = rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_OP && rec->operand_count >= 4 &&
                         rec->operands[2] == CMPBEP_SPV_OP_COMPOSITE_EXTRACT;
    const bool insert = rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_OP && rec->operand_count >= 5 && !extract;
    if (!extract && !insert) {
        spirvp_fail(t, "Specialization constant %u has no scalar or composite form\n", id);
        return nullptr;
    }
    if (t->composite_depth >= SPIRV_MAX_COMPOSITE_CHAIN) {
        spirvp_fail(t, "Specialization constant %u is nested too deeply\n", id);
        return nullptr;
    }
    const uint32_t from_id = rec->operands[extract ? 3 : 4];
    const uint32_t object_id = rec->operands[3];
    if (!spirvt_defined_before(t, from_id, id) || (insert && !spirvt_defined_before(t, object_id, id))) {
        spirvp_fail(t, "Operand of constant %u is not a constant defined before it\n", id);
        return nullptr;
    }
    // Counts only the nested lookups and is lowered again before any return, so a failed operand
    // does not leave the depth raised for later constants.
    ++t->composite_depth;
    SpirvValue object{};
    const SpirvValue *held = insert ? spirv_value_in_block(t, object_id, block) : nullptr;
    // The object is copied before the composite is looked up, since that second lookup may rebuild
    // the same id and overwrite its slot.
    if (held)
        object = *held;
    // Skipped when the object of an insert failed, which leaves it null and ends the function
    // below.
    const SpirvValue *from = !insert || held ? spirv_value_in_block(t, from_id, block) : nullptr;
    --t->composite_depth;
    if (!from)
        return nullptr;
    SpirvValue result{};
    // An extract with 5 operands therefore passes 5 - 4 = 1 index.
    const uint32_t first = extract ? 4 : 5;
    const bool ok = extract ? spirv_composite_extract(t, &result, block, d, from, rec->operands + first,
                                                      rec->operand_count - first)
                            : spirv_composite_insert(t, &result, block, &object, from, rec->operands + first,
                                                     rec->operand_count - first);
    if (!ok)
        return nullptr;
    t->values[id] = result;
    return &t->values[id];
}

SpirvValue *spirv_materialize_spec_constant(SpirvTranslator *t, uint32_t id, cmpbep_block *block)
{
    const cmpbe_spirv_id *rec = nullptr;
    const cmpbe_chunk_TYPE *d = spirvv_constant_type(t, id, &block, &rec);
    if (!d)
        return nullptr;
    // Must come before the scalar test below: a composite of array, struct or matrix type has no
    // scalar description and would be refused there as an unsupported operation.
    if (rec->opcode == CMPBEP_SPV_OP_SPEC_CONSTANT_COMPOSITE)
        return spirv_materialize_composite_constant(t, id, block);
    if (!d->tpge)
        return spirvv_composite_spec_op(t, id, rec, d, block);
    return spirvv_scalar_constant(t, id, d, block);
}

// Arrays, structs and matrices share the helpers used for ordinary constants. A vector is
// assembled from its constituents' nodes, with one swizzle per lane followed by a combine.
SpirvValue *spirv_materialize_composite_constant(SpirvTranslator *t, uint32_t id, cmpbep_block *block)
{
    const cmpbe_spirv_id *rec = nullptr;
    const cmpbe_chunk_TYPE *d = spirvv_constant_type(t, id, &block, &rec);
    if (!d)
        return nullptr;
    if (d->tpar || d->tpst || d->tpib)
        return spirvv_composite_members(t, id, rec, block);
    if (d->tpma)
        return spirvv_matrix_columns(t, id, rec, block);
    if (!d->tpge) {
        spirvp_fail(t, "Composite constant %u has no composite type\n", id);
        return nullptr;
    }
    const cmpbe_type type = spirv_ir_scalar_type(d->tpge);
    const uint32_t lanes = cmpbep_type_vector_size(type);
    // Guards the operand reads in the loop below, which take one constituent per lane.
    if (rec->operand_count - 2 < lanes) {
        spirvp_fail(t, "Composite constant %u has fewer constituents than lanes\n", id);
        return nullptr;
    }
    /* Lane i of the result from lane 0 of constituent i. */
    cmpbep_node *sources[16] = {};
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    for (uint32_t i = 0; i < lanes; ++i) {
        const uint32_t c = rec->operands[2 + i];
        cmpbep_node *n = spirvt_defined_before(t, c, id) ? spirv_node_of(t, c, block) : nullptr;
        if (!n) {
            spirvp_fail(t, "Constituent %u of constant %u is not a constant defined before it\n", i, id);
            return nullptr;
        }
        uint8_t lane[16];
        memset(lane, 0xFF, sizeof lane);
        // Byte i names the source lane for result lane i, and 0xFF leaves a lane unselected. For i
        // = 2 the bytes are FF FF 00 FF and so on, which moves lane 0 of the constituent into lane
        // 2.
        lane[i] = 0;
        uint64_t lo, hi;
        memcpy(&lo, lane, 8);
        memcpy(&hi, lane + 8, 8);
        if (!(sources[i] = cmpbep_node_new_swizzle(t->shader, block, type, lo, hi, n))) {
            spirv_report_out_of_memory(t);
            return nullptr;
        }
        // Result lane i is taken from source i. With 4 lanes the bytes are 00 01 02 03, followed
        // by FF.
        pick[i] = (uint8_t)i;
    }
    uint64_t lo, hi;
    memcpy(&lo, pick, 8);
    memcpy(&hi, pick + 8, 8);
    return spirvv_node(t, id, cmpbep_node_new_vector_combine(t->shader, block, type, lo, hi, lanes, sources));
}

// Every opcode other than UNDEF and CONSTANT_NULL yields a phi. Its inputs are not set here, so
// the code that asks for such a leaf has to supply them.
cmpbep_node *spirv_leaf_node(SpirvTranslator *t, uint32_t opcode, cmpbep_block *block, cmpbe_type type)
{
    if (opcode == CMPBEP_SPV_OP_UNDEF)
        return cmpbep_node_new_op0(t->shader, block, CMPBE_OP_UNDEF, type);
    if (opcode == CMPBEP_SPV_OP_CONSTANT_NULL)
        return cmpbep_node_new_zero(t->shader, block, type);
    return cmpbep_node_new_phi(t->shader, block, type);
}

// Builds a whole value of any supported type into the caller's storage, which may be an id's slot
// or a separate value. The id serves for messages and for choosing relaxed types. On failure the
// result is null and the storage may already have been cleared.
SpirvValue *spirv_build_value_tree(SpirvTranslator *t, SpirvValue *out, uint32_t id, uint32_t opcode,
                                   const cmpbe_chunk_TYPE *description, cmpbep_block *block)
{
    block = spirvv_block(t, block);
    if (!block || !description)
        return nullptr;
    // Each call starts with a full budget, so the limit applies to one value and not to the
    // module.
    spirvv_tree b = {t, id, opcode, block, SPIRVV_LEAF_BUDGET};
    return spirvv_build(b, out, description, 0) ? out : nullptr;
}
