/* Variables: every OpVariable becomes an IR symbol of the kind its storage
 * class and stage choose, with its own type description and the metadata
 * the address pass reads (descriptor set, binding, location, component),
 * or an ALLOCA for function-local storage. A symbol gets its address node
 * (and so its access path) on its first use in each function. */
#include <ctype.h>
#include <stdio.h>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* Storage classes. */
enum : uint32_t {
    // The values are those of SPIR-V's StorageClass, so the raw operand of an OpVariable is
    // compared with them directly. A class with no name here falls to the default cases of the
    // switches below.
    SPIRVR_UNIFORM_CONSTANT = 0,
    SPIRVR_INPUT = 1,
    SPIRVR_UNIFORM = 2,
    SPIRVR_OUTPUT = 3,
    SPIRVR_WORKGROUP = 4,
    SPIRVR_CROSS_WORKGROUP = 5,
    SPIRVR_PRIVATE = 6,
    SPIRVR_FUNCTION = 7,
    SPIRVR_PUSH_CONSTANT = 9,
    SPIRVR_IMAGE = 11,
    SPIRVR_STORAGE_BUFFER = 12,
};

/* Image dimensions whose descriptors are not image views. */
enum : uint32_t { SPIRVR_DIM_BUFFER = 5, SPIRVR_DIM_SUBPASS_DATA = 6 };

/* Qualifier codes the tables below use. */
enum : uint32_t {
    // These codes are kept apart from the small qualifiers because spirv_symbol_kind must
    // translate them. A small qualifier other than 1 is already a symbol kind and passes through
    // it unchanged.
    SPIRVR_Q_UNIFORM_BLOCK = 238,
    SPIRVR_Q_PUSH_CONSTANT = 237,
    SPIRVR_Q_STORAGE_BUFFER = 221,
    SPIRVR_Q_FRAGMENT_OUTPUT = 204,
};

// An empty interface list matches nothing, so on_variable then skips every input and output.
bool spirvr_listed_interface(const SpirvTranslator *t, uint32_t id)
{
    for (uint32_t i = 0; i < t->interface_count; ++i)
        if (t->interface_ids[i] == id)
            return true;
    return false;
}

// Reads one literal of a decoration. An id outside the bound counts as undecorated. Callers that
// must tell an absent decoration from one whose literal equals the fallback, such as binding 0,
// pass found.
uint32_t spirvr_decoration(const SpirvTranslator *t, uint32_t id, uint32_t decoration, uint32_t fallback,
                           bool *found = nullptr)
{
    uint32_t literal = 0;
    const bool has = id < t->id_bound && spirv_decorations_find(&t->ids[id].decorations, decoration, &literal);
    if (found)
        *found = has;
    return has ? literal : fallback;
}

/* The innermost element type id below arrays. */
uint32_t spirvr_element_type(const SpirvTranslator *t, uint32_t type_id)
{
    // The level limit ends the walk even if type records refer to each other in a cycle. For an
    // image[2][3] the walk takes two steps and returns the image's id at the third look.
    for (uint32_t level = 0; level <= SPIRV_MAX_TYPE_DEPTH; ++level) {
        const cmpbe_spirv_id *rec = spirvt_record(t, type_id);
        if (!rec || (rec->opcode != CMPBEP_SPV_OP_TYPE_ARRAY && rec->opcode != CMPBEP_SPV_OP_TYPE_RUNTIME_ARRAY))
            return type_id;
        // Operand 0 of a type record is its own result id, so the element type of an array is
        // operand 1.
        type_id = spirvt_operand(rec, 1);
    }
    return type_id;
}

/* The IR address type of a variable's address (size code, address space). */
cmpbe_type spirvr_address_type(uint32_t symbol_kind)
{
    // Kind and address space are mostly the same number. The exception is kind 7, whose addresses
    // are in space 10. Kinds without a case, such as 5 and 6, take size code 3 and their own
    // number as the space, which matches the pointer type given to function-local allocas.
    switch (symbol_kind) {
    case 0: return cmpbep_type_make_pointer(2, 0);
    case 1: return cmpbep_type_make_pointer(2, 1);
    case 3: return cmpbep_type_make_pointer(1, 3);
    case 4: return cmpbep_type_make_pointer(1, 4);
    case 7: return cmpbep_type_make_pointer(2, 10);
    case 9: return cmpbep_type_make_pointer(2, 9);
    default: return cmpbep_type_make_pointer(3, symbol_kind);
    }
}

int spirvr_oom(SpirvTranslator *t)
{
    return spirv_report_out_of_memory(t);
}

/* The Patch decoration. */
constexpr uint32_t SPIRVR_DEC_PATCH = 15;

/* The built-in kinds of the position and point size, and of their copies
 * as written by the stage before (what a later stage reads of them). */
constexpr uint32_t spirvr_position = 64, spirvr_point_size = 65;
constexpr uint32_t spirvr_xfb_position = 70, spirvr_xfb_point_size = 71;

} // namespace

// Changes the semantics in place, and only for the direct members of a block or struct; a
// description that is neither has no member list and is left alone. Kind 64 becomes 70 and 65
// becomes 71. Members already renamed match neither test, so a second call changes nothing.
void spirv_rename_per_vertex_members(cmpbe_chunk_TYPE *d)
{
    cmpbe_chunk_TPSE *members = d->tpib ? d->tpib->tpse : d->tpst ? d->tpst->tpse : nullptr;
    const uint32_t count = d->tpib ? d->tpib->nof_members : d->tpst ? d->tpst->nof_members : 0;
    for (uint32_t i = 0; members && i < count; ++i) {
        if (members[i].semantics == spirvr_position)
            members[i].semantics = spirvr_xfb_position;
        else if (members[i].semantics == spirvr_point_size)
            members[i].semantics = spirvr_xfb_point_size;
    }
}

namespace {

/* SPIR-V BuiltIn SampleMask and FragDepth. */
constexpr uint32_t spirvr_builtin_sample_mask = 20;
constexpr uint32_t spirvr_builtin_frag_depth = 22;

/* A fragment output takes the slots of its locations (an array one per
 * element) at its component; the epilogue reads them. */
int spirvr_fragment_output(SpirvTranslator *t, SpirvValue *v, uint32_t id, uint32_t builtin, uint32_t location,
                           uint32_t component)
{
    // The slot keeps a pointer to the variable's entry in the values table, not a copy of it.
    const spirv_output_slot slot = {v, location, component, id};
    // The two supported built-ins leave before the range check, since a built-in normally has no
    // Location and would arrive with 0xffff.
    if (builtin == spirvr_builtin_frag_depth) {
        t->depth_output = slot;
        return 1;
    }
    if (builtin == spirvr_builtin_sample_mask) {
        t->sample_mask_output = slot;
        return 1;
    }
    // UINT32_MAX is the caller's mark for an output that is not a built-in. Zero could not serve,
    // because it is the SPIR-V number of Position.
    if (builtin != UINT32_MAX)
        return spirv_not_built(t, "built-in fragment outputs other than the depth and the sample mask");
    const cmpbe_chunk_TYPE *d = static_cast<const cmpbe_chunk_TYPE *>(v->aux);
    const uint32_t locations = d->tpar ? d->tpar->array_size : 1;
    // The order of the tests matters: location is known to be below 8 before 8 - location is
    // computed, so the unsigned subtraction cannot wrap. An array of 2 at location 6 fills 6 and
    // 7, while an array of 3 there fails because 3 > 2. An output without a Location carries
    // 0xffff and is refused here as well.
    if (location >= 8 || component >= 4 || locations == 0 || locations > 8 - location)
        return spirvp_fail(t, "Fragment output %u at location %u component %u is out of range\n", id, location,
                           component);
    // All slots are tested before the first is written, so a refused output leaves the table as it
    // was. The test is per component, so two outputs can share a location if they start at
    // different components.
    for (uint32_t i = 0; i < locations; ++i)
        if (t->fragment_outputs[location + i][component].variable)
            return spirvp_fail(t, "Fragment output %u overlaps another at location %u\n", id, location + i);
    t->fragment_outputs[location][component] = slot;
    // Only the first slot of an array carries the variable's id. The later ones hold 0, which is
    // not a valid SPIR-V id, so they can be told from the start of an output.
    for (uint32_t i = 1; i < locations; ++i)
        t->fragment_outputs[location + i][component] = spirv_output_slot{v, location + i, component, 0};
    return 1;
}

/* The opaque code of the innermost element of a description. */
uint32_t spirvr_opaque_code(const cmpbe_chunk_TYPE *d)
{
    // Array levels are peeled first, so an array of images gives the same code as a single image.
    // A null description, or one that is not opaque, gives 0.
    for (uint32_t level = 0; d && d->tpar && level <= SPIRV_MAX_TYPE_DEPTH; ++level)
        d = &d->tpar->element_type;
    return d && d->tpsa ? d->tpsa->kind : 0;
}

/* An image or sampler variable's path: the symbol's address; as its
 * second part the sampler half of a sampled image (the same symbol) or
 * the attachment index of a subpass input; as its third, with resource
 * tables, the descriptor set. */
bool spirvr_opaque_path(SpirvTranslator *t, SpirvAccessPath *path, cmpbep_symbol *symbol, cmpbep_block *entry,
                        bool hw59)
{
    const cmpbe_type type = spirvr_address_type(symbol->kind);
    cmpbep_node *address = cmpbe_build_addr_of(t->shader, entry, type, symbol);
    if (!address) {
        spirv_report_out_of_memory(t);
        return false;
    }
    access_path_init(path, address);
    // The 0x40000000 bit selects the sampled-image case and code 97 the subpass input. Any other
    // image or sampler gets no second part.
    const uint32_t code = spirvr_opaque_code(static_cast<const cmpbe_chunk_TYPE *>(symbol->container_type));
    if (code & 0x40000000u) {
        // The sampler half refers to the symbol through the node's attribute rather than through
        // the address node made above.
        if ((path->extra0 = cmpbep_node_new(entry, CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER, type)))
            path->extra0->attrs.symbol = symbol;
    } else if (code == 97) {
        path->extra0 = cmpbep_node_new_const_int(
            t->shader, entry, cmpbep_meta_get_int(symbol->metadata, "spirv.input_attachment_index"), 1,
            CMPBEP_SIZE_CODE_16);
    }
    // The third part is only made once the symbol has its table index, so a failure of either step
    // is met by the check below.
    if (hw59 && cmpbep_spirv_set_srt_index(symbol))
        path->extra1 = cmpbep_node_new_const_int(
            t->shader, entry, cmpbep_meta_get_int(symbol->metadata, "spirv.descriptor_set"), 1, CMPBEP_SIZE_CODE_16);
    // One check covers both optional parts: extra0 is required only for sampled images and subpass
    // inputs, extra1 only when hw59 is set.
    if (((code & 0x40000000u || code == 97) && !path->extra0) || (hw59 && !path->extra1)) {
        spirv_report_out_of_memory(t);
        return false;
    }
    return true;
}

} // namespace

// Gives the qualifier that spirv_symbol_kind turns into a symbol kind. The element arguments
// describe the type below any arrays, because an array of blocks or images carries neither the
// decoration nor the opcode tested here.
uint32_t spirv_storage_qualifier(uint32_t storage_class, uint32_t stage, const cmpbe_spirv_decoration_set *element,
                                 uint32_t element_opcode)
{
    switch (storage_class) {
    case SPIRVR_UNIFORM_CONSTANT:
        // A sampled image is filed with the images under 3; its sampler half is taken from the
        // same symbol when the access path is built. Other elements, such as a bare sampler, take
        // 4.
        return element_opcode == CMPBEP_SPV_OP_TYPE_IMAGE || element_opcode == CMPBEP_SPV_OP_TYPE_SAMPLED_IMAGE ? 3
                                                                                                              : 4u;
    // Fragment inputs use 1 where the other stages use 0, so 1 means an input in the fragment
    // stage and an output elsewhere.
    case SPIRVR_INPUT: return stage == CMPBEP_STAGE_FRAGMENT ? 1 : 0;
    case SPIRVR_UNIFORM:
        // A BufferBlock struct in the Uniform class is the older SPIR-V form of a storage buffer,
        // so it gets the same qualifier as the StorageBuffer class. Without element decorations
        // the variable counts as a uniform block.
        return element && spirv_decorations_has(element, CMPBEP_SPV_DEC_BUFFER_BLOCK) ? SPIRVR_Q_STORAGE_BUFFER
                                                                                      : SPIRVR_Q_UNIFORM_BLOCK;
    // Fragment outputs need a code of their own because 1 already stands for the fragment stage's
    // inputs.
    case SPIRVR_OUTPUT: return stage == CMPBEP_STAGE_FRAGMENT ? (uint32_t)SPIRVR_Q_FRAGMENT_OUTPUT : 1u;
    case SPIRVR_WORKGROUP: return 6;
    case SPIRVR_CROSS_WORKGROUP: return 7;
    case SPIRVR_PRIVATE:
    case SPIRVR_FUNCTION: return 5;
    case SPIRVR_PUSH_CONSTANT: return SPIRVR_Q_PUSH_CONSTANT;
    case SPIRVR_IMAGE: return 3;
    case SPIRVR_STORAGE_BUFFER: return SPIRVR_Q_STORAGE_BUFFER;
    // on_variable refuses a class that has no case here before it builds a symbol, so this value
    // does not become a symbol kind there.
    default: return 2;
    }
}

// per_patch and tess_vertices matter only for qualifier 1 in the tessellation control stage; the
// other results depend on the qualifier and at most the stage.
uint32_t spirv_symbol_kind(uint32_t qualifier, uint32_t stage, bool per_patch, uint32_t tess_vertices)
{
    switch (qualifier) {
    case SPIRVR_Q_FRAGMENT_OUTPUT: return 5;
    case SPIRVR_Q_PUSH_CONSTANT:
    case SPIRVR_Q_UNIFORM_BLOCK: return 9;
    case SPIRVR_Q_STORAGE_BUFFER: return 7;
    case 1:
        if (stage == CMPBEP_STAGE_FRAGMENT)
            return 1;
        // The vertex count is tested first, so with one-vertex patches even a per-patch output
        // becomes kind 5, ordinary memory. With three vertices a per-patch output is 6 and a
        // per-vertex one is 1.
        if (stage == CMPBEP_STAGE_TESS_CONTROL)
            return tess_vertices == 1 ? 5 : per_patch ? 6 : 1;
        // Outputs of the remaining stages are written as ordinary memory, which the epilogue later
        // copies out.
        return 5;
    default: return qualifier;
    }
}

bool spirv_stage_has_vertex_arrays(uint32_t stage)
{
    return stage == CMPBEP_STAGE_TESS_CONTROL || stage == CMPBEP_STAGE_TESS_EVAL || stage == CMPBEP_STAGE_GEOMETRY;
}

// Tells whether a symbol's storage is counted in interface locations. System values are excluded
// because they have no storage to address, and a null symbol gives false.
bool spirv_interface_in_locations(uint32_t stage, const cmpbep_symbol *symbol)
{
    if (!symbol || !spirv_symbol_is_input(symbol) || spirv_builtin_is_system_value(symbol->semantics))
        return false;
    // Every non-system input of the vertex-array stages qualifies, built-in or not, but in the
    // fragment stage only those without a built-in kind do. Vertex shader inputs give false.
    return spirv_stage_has_vertex_arrays(stage) ||
           (stage == CMPBEP_STAGE_FRAGMENT && symbol->kind == 1 && !symbol->semantics);
}

// The builtin argument is a translated kind, with 0 for none, not the SPIR-V number. Passing the
// raw number would make Position, which is 0, look like a user variable.
bool spirv_is_per_vertex_array(uint32_t stage, bool is_input, bool per_patch, uint32_t builtin)
{
    if (builtin || per_patch)
        return false;
    // In the tessellation control stage both inputs and outputs are arrays over vertices. In the
    // evaluation and geometry stages only the inputs are.
    return stage == CMPBEP_STAGE_TESS_CONTROL ||
           (is_input && (stage == CMPBEP_STAGE_TESS_EVAL || stage == CMPBEP_STAGE_GEOMETRY));
}

// Maps a SPIR-V BuiltIn to the internal kind kept in symbol->semantics. Position, 0, becomes 64
// and PrimitiveId, 7, becomes 33. Other functions here compare against these results, so a changed
// value must also be changed in spirv_builtin_is_system_value, on_variable and the hidden inputs.
uint32_t spirv_builtin_kind(uint32_t builtin)
{
    switch (builtin) {
    case 0: return 64;
    case 1: return 65;
    case 3: return 76;
    case 4: return 77;
    case 7: return 33;
    case 8: return 53;
    case 9: return 58;
    case 11: return 60;
    case 12: return 61;
    case 13: return 55;
    case 14: return 54;
    case 15: return 42;
    case 16: return 41;
    case 17: return 39;
    case 18: return 35;
    case 42: return 30;
    case 43: return 31;
    default: return spirv_builtin_variable_id(builtin);
    }
}

// Kinds 0 and 1 both pass. Kind 1 is also what spirv_symbol_kind gives the per-vertex outputs of
// the tessellation control stage, so the result is true for those outputs too.
bool spirv_symbol_is_input(const cmpbep_symbol *symbol)
{
    return symbol->kind < 2;
}

// A kind listed here gets an access path without an address node, so it can be read only through
// its expansion. Kind 0, a variable that is no built-in, is not in the list, nor is 59, the
// primitive id a geometry shader writes.
bool spirv_builtin_is_system_value(uint32_t kind)
{
    return kind == 33 || kind == 35 || (kind >= 46 && kind <= 57) || kind == 72 || (kind >= 78 && kind <= 90);
}

// Builds a name that stays unique after cleaning, because the id comes first. Id 12 named "a.b"
// becomes "_12_a_b", and without a name it is "_12". The string lives in the shader's arena; null
// means the arena is out of memory, and reporting that is left to the caller.
const char *spirv_id_name(SpirvTranslator *t, uint32_t id)
{
    const char *name = id < t->id_bound ? t->ids[id].name : nullptr;
    char head[16];
    // The longest head, "_4294967295", has 11 characters and a terminator, so it fits the 16 bytes
    // and n is the full length.
    const int n = snprintf(head, sizeof head, "_%u", id);
    const size_t extra = name ? strlen(name) + 1 : 0;
    // For "_12_a_b" this asks for 3 + 4 + 1 bytes: the head, the separator with the name, and the
    // terminator.
    char *out = static_cast<char *>(cmpbep_pool_alloc(t->shader->arena, (size_t)n + extra + 1));
    if (!out)
        return nullptr;
    memcpy(out, head, (size_t)n);
    size_t at = (size_t)n;
    if (name) {
        out[at++] = '_';
        // The cast matters because isalnum is undefined for negative values, which bytes above 127
        // are where char is signed.
        for (const char *c = name; *c; ++c)
            out[at++] = isalnum((unsigned char)*c) || *c == '_' ? *c : '_';
    }
    out[at] = 0;
    return out;
}

// Returns 1 both for a variable that was built and for one that was skipped; a skipped one leaves
// values[id] untouched. Function variables finish early with an alloca and a ready path. The
// others end as SPIRV_VALUE_VARIABLE with a symbol, and spirv_variable_access_path makes their
// path later.
int SpirvTranslator::on_variable(uint32_t id, uint32_t type_id, uint32_t storage_class)
{
    /* Interface variables the selected entry point does not list belong to
     * another entry point. */
    if ((storage_class == SPIRVR_INPUT || storage_class == SPIRVR_OUTPUT) && !spirvr_listed_interface(this, id))
        return 1;
    const cmpbe_chunk_TYPE *pointer = spirv_type_of(this, type_id);
    const cmpbe_spirv_id *pointer_rec = spirvt_record(this, type_id);
    if (!pointer || !pointer->tppo || !pointer_rec)
        return spirvp_fail(this, "Variable %u has no pointer type\n", id);
    const uint32_t pointee_id = spirvt_operand(pointer_rec, 2);
    // The variable gets its own top-level copy because its decorations are applied to the
    // description below, and the pointer type may serve many variables. The copy is shallow:
    // whatever the description points to is still shared with the type.
    cmpbe_chunk_TYPE *description = static_cast<cmpbe_chunk_TYPE *>(cmpbep_pool_alloc(shader->arena, sizeof *description));
    if (!description)
        return spirvr_oom(this);
    *description = pointer->tppo->pointed_type;
    // Block decorations and image opcodes belong to the element, so an array of four uniform
    // blocks must be judged by the block inside it.
    const uint32_t element_id = spirvr_element_type(this, pointee_id);
    const cmpbe_spirv_id *element_rec = spirvt_record(this, element_id);
    const cmpbe_spirv_decoration_set *element_decorations = element_rec ? &element_rec->decorations : nullptr;
    // 0xffff means that no Location was given. It is stored as such in the metadata and passed on
    // to the interface lists.
    const uint32_t location = spirvr_decoration(this, id, CMPBEP_SPV_DEC_LOCATION, 0xffff);
    const uint32_t component = spirvr_decoration(this, id, CMPBEP_SPV_DEC_COMPONENT, 0);
    bool is_builtin = false;
    // is_builtin is needed beside the number, because BuiltIn 0 is Position and also the fallback.
    const uint32_t builtin = spirvr_decoration(this, id, CMPBEP_SPV_DEC_BUILTIN, 0, &is_builtin);
    const uint32_t qualifier =
        spirv_storage_qualifier(storage_class, stage, element_decorations, element_rec ? element_rec->opcode : 0);
    const bool interface = storage_class == SPIRVR_INPUT || storage_class == SPIRVR_OUTPUT;
    /* Per-patch: the variable's own Patch, or a block whose first member
     * carries it. */
    bool per_patch = interface && spirv_decorations_has(&ids[id].decorations, SPIRVR_DEC_PATCH);
    // Operand 0 of the struct record is its result id, so more than one operand means there is a
    // first member whose decorations can be read.
    if (interface && !per_patch && element_rec && element_rec->opcode == CMPBEP_SPV_OP_TYPE_STRUCT &&
        element_rec->member_decorations && element_rec->operand_count > 1)
        per_patch = spirv_decorations_has(&element_rec->member_decorations[0], SPIRVR_DEC_PATCH);
    // The patch size must be in the module metadata before variables are visited, as it decides
    // the kind of the control stage's outputs.
    const uint32_t tess_vertices =
        (uint32_t)cmpbep_meta_get_int(shader->module->metadata, "gles.tess.n_vertices");
    const uint32_t kind = spirv_symbol_kind(qualifier, stage, per_patch, tess_vertices);
    if (!spirv_type_apply_decorations(this, pointee_id, description, &ids[id].decorations,
                                      !(interface && uses_component)))
        return 0;
    // These are memory sizes, used for allocas and ordinary memory. For inputs and for outputs of
    // kind 1 a count of locations replaces the size further down.
    const uint64_t size = spirv_type_size(this, description, false);
    const uint32_t alignment = spirv_type_alignment(this, description, false);

    if (storage_class == SPIRVR_FUNCTION) {
        if (!ir_function || !ir_function->cfg || !ir_function->cfg->entry)
            return spirv_report_internal_error(this);
        // The alloca goes into the entry block, which dominates every other block, so the address
        // is valid wherever the function uses the variable. An empty type still gets size and
        // alignment 1.
        cmpbep_node *alloca = cmpbe_build_alloca(shader, ir_function->cfg->entry, cmpbep_type_make_pointer(3, 5),
                                                 size ? size : 1, alignment ? alignment : 1);
        SpirvAccessPath *path = alloca ? access_path_new(this, alloca) : nullptr;
        if (!path)
            return spirvr_oom(this);
        // The path is bound at once, whereas a symbol's path waits for its first use.
        spirvt_set_pointer(this, id, path);
        const cmpbe_spirv_id *rec = spirvt_record(this, id);
        // OpVariable has the operands result type, result id, storage class and an optional
        // initializer, so a fourth operand means that one is present.
        if (rec && rec->operand_count >= 4) {
            /* The initializer is stored where the variable is declared. */
            const uint32_t init = rec->operands[3];
            const SpirvValue *value = spirv_value_of_current(this, init);
            // The type is read from the initializer's own record, where operand 0 is the result
            // type, and not from the variable's decorated description.
            const cmpbe_chunk_TYPE *init_type = spirv_type_of(this, spirvt_operand(spirvt_record(this, init), 0));
            if (!value || !init_type)
                return spirvp_fail(this, "Initializer %u of variable %u has no value\n", init, id);
            if (!spirv_emit_store_value(this, init_type, path, value))
                return 0;
        }
        return 1;
    }
    const uint32_t element_opcode = element_rec ? element_rec->opcode : 0;
    const bool opaque = element_opcode == CMPBEP_SPV_OP_TYPE_IMAGE || element_opcode == CMPBEP_SPV_OP_TYPE_SAMPLER ||
                        element_opcode == CMPBEP_SPV_OP_TYPE_SAMPLED_IMAGE;
    // Function variables have already returned, so this filter sees only the classes that need a
    // symbol. It runs before a symbol is built, so a refused variable leaves none behind.
    switch (storage_class) {
    case SPIRVR_INPUT:
    case SPIRVR_OUTPUT:
    case SPIRVR_UNIFORM:
    case SPIRVR_WORKGROUP:
    case SPIRVR_PRIVATE:
    case SPIRVR_PUSH_CONSTANT:
    case SPIRVR_STORAGE_BUFFER: break;
    case SPIRVR_UNIFORM_CONSTANT:
    case SPIRVR_IMAGE:
        if (opaque)
            break;
        return spirv_not_built(this, "uniform constants other than images and samplers");
    default: return spirv_not_built(this, "cross-workgroup variables");
    }
    /* Private and Output initializers are stored when the entry function
     * starts; a shared variable's would race between invocations. */
    const cmpbe_spirv_id *variable_rec = spirvt_record(this, id);
    if (variable_rec && variable_rec->operand_count >= 4 && storage_class != SPIRVR_PRIVATE &&
        storage_class != SPIRVR_OUTPUT)
        return spirv_not_built(this, "initializers of workgroup and buffer variables");
    /* A fragment shader's SampleMask output is ordinary memory under the
     * name the alpha test reads the written coverage from. */
    const bool sample_mask = is_builtin && builtin == spirvr_builtin_sample_mask && storage_class == SPIRVR_OUTPUT &&
                             stage == CMPBEP_STAGE_FRAGMENT;
    // Kind 0 keeps the sample mask out of the system values, so it gets an address node and can be
    // written like other memory.
    uint32_t builtin_kind = is_builtin && !sample_mask ? spirv_builtin_kind(builtin) : 0;
    /* A geometry shader's primitive id: the input is the primitive's, read
     * as a system value; the output is the vertex's own. */
    const bool geometry = stage == CMPBEP_STAGE_GEOMETRY;
    // Kind 33 is a system value and has no address, so an output under it could not be stored to.
    // Kind 59 is not a system value and gets memory.
    if (geometry && builtin_kind == 33 && storage_class == SPIRVR_OUTPUT)
        builtin_kind = 59;
    /* The tessellation coordinate is read from the driver's own input of
     * that built-in kind, whose name the variable must leave free. */
    const char *name = sample_mask                                          ? "gl_SampleMask"
                       : geometry && builtin_kind == 33 && storage_class == SPIRVR_INPUT ? "gl_PrimitiveIDIn"
                       : builtin_kind == 55  ? "gl_TessCoord"
                       : builtin_kind        ? cmpbep_builtin_semantics_name(builtin_kind)
                                             : nullptr;
    // A variable that is no built-in takes a name made from its id, and so does a built-in whose
    // kind has no name.
    if (!name && !(name = spirv_id_name(this, id)))
        return spirvr_oom(this);
    /* An image or sampler takes one resource slot per element. */
    uint64_t symbol_size = opaque ? spirv_type_size(this, description, true) : size ? size : 1;
    // Opaque symbols are counted in resource slots, not in bytes, so the type's memory alignment
    // does not apply to them.
    uint32_t symbol_alignment = alignment && !opaque ? alignment : 1;
    if (!symbol_size)
        symbol_size = 1;
    /* A per-vertex array's symbol holds one vertex's worth: the outer
     * index names the vertex. */
    const bool per_vertex = spirv_is_per_vertex_array(stage, storage_class == SPIRVR_INPUT, per_patch,
                                                      is_builtin ? builtin_kind : 0);
    // The kind test leaves out the control stage's outputs for one-vertex patches. They have kind
    // 5, are ordinary memory, and keep their whole outer array.
    if (per_vertex && kind <= 1) {
        if (!description->tpar)
            return spirvp_fail(this, "Per-vertex variable %u is not an array\n", id);
        // From here on, an input such as vec4 c[32] is described as a single vec4. The size
        // computed from the whole array is replaced by the location count below.
        description = &description->tpar->element_type;
    }
    /* Inputs are read where they arrive, sized in locations, and so are
     * the tessellation control stage's per-vertex outputs; other outputs
     * are ordinary memory until the epilogue copies them out. */
    if (storage_class == SPIRVR_INPUT || (storage_class == SPIRVR_OUTPUT && kind == 1)) {
        // The layout is a second description of the same type, measured in locations. The
        // translation fills it and returns the count that becomes the symbol's size.
        cmpbe_chunk_TYPE *layout =
            static_cast<cmpbe_chunk_TYPE *>(cmpbep_pool_alloc(shader->arena, sizeof *layout));
        uint32_t locations = 0;
        if (!layout)
            return spirvr_oom(this);
        if (!spirv_type_location_layout(this, description, layout, &locations))
            return 0;
        description = layout;
        symbol_size = locations ? locations : 1;
        symbol_alignment = 1;
        // Inputs are renamed in the stages that read what an earlier stage wrote per vertex, and
        // outputs only in the tessellation control stage. Vertex and fragment inputs keep their
        // kinds.
        if (storage_class == SPIRVR_INPUT ? spirv_stage_has_vertex_arrays(stage) : stage == CMPBEP_STAGE_TESS_CONTROL)
            spirv_rename_per_vertex_members(description);
    }
    /* The layer and primitive id a geometry shader writes are captured
     * per primitive from the variables (ordinary memory) and stored at
     * every vertex the primitive emits into their interface symbols. */
    if (geometry && storage_class == SPIRVR_OUTPUT && (builtin_kind == 58 || builtin_kind == 59)) {
        cmpbe_chunk_TYPE *layout = static_cast<cmpbe_chunk_TYPE *>(cmpbep_pool_alloc(shader->arena, sizeof *layout));
        uint32_t locations = 0;
        if (!layout)
            return spirvr_oom(this);
        if (!spirv_type_location_layout(this, description, layout, &locations))
            return 0;
        // Two symbols come to share this name and built-in kind. This one has kind 1 and is sized
        // in locations; the one built below has kind 5 and is the memory the shader writes. Code
        // that looks for either must also test the kind.
        cmpbep_symbol *out = cmpbe_build_symbol(shader, name, 1, locations ? locations : 1, 1);
        if (!out)
            return spirvr_oom(this);
        out->container_type = layout;
        out->semantics = builtin_kind;
        // Only a write to the layer, kind 58, marks the module as layered; the primitive id does
        // not.
        if (builtin_kind == 58 && !cmpbep_meta_set_int(shader->module->metadata, "gles.geom.layered_rendering", 1))
            return spirvr_oom(this);
    }
    cmpbep_symbol *symbol = cmpbe_build_symbol(shader, name, kind, symbol_size, symbol_alignment);
    if (!symbol)
        return spirvr_oom(this);
    symbol->container_type = description;
    // spirv_variable_access_path later chooses the form of access from the symbol's kind and
    // semantics alone, so both must be final here.
    symbol->semantics = builtin_kind;
    cmpbep_meta_dict *m = symbol->metadata;
    // Once one metadata write fails, the later ones are skipped, and a single check at the end
    // reports the failure.
    bool ok = true;
    if (qualifier == SPIRVR_Q_UNIFORM_BLOCK)
        ok = cmpbep_meta_set_int(m, "disallow_rmu", 1) && cmpbep_meta_set_int(m, "spirv.is_user_declared_ubo", 1);
    // Push constants and uniform blocks both have kind 9, so this mark is what tells them apart
    // when the access path is built.
    if (ok && qualifier == SPIRVR_Q_PUSH_CONSTANT)
        ok = cmpbep_meta_set_int(m, "spirv.is_push_constant", 1);
    bool has = false;
    // Binding 0 is valid, so has decides whether the entry is written, not the literal. The
    // descriptor set and the attachment index follow the same rule.
    uint32_t literal = spirvr_decoration(this, id, CMPBEP_SPV_DEC_BINDING, 0, &has);
    if (ok && has)
        ok = cmpbep_meta_set_int_default(m, "spirv.binding", literal);
    literal = spirvr_decoration(this, id, CMPBEP_SPV_DEC_DESCRIPTOR_SET, 0, &has);
    if (ok && has)
        ok = cmpbep_meta_set_int_default(m, "spirv.descriptor_set", literal);
    literal = spirvr_decoration(this, id, CMPBEP_SPV_DEC_INPUT_ATTACHMENT_INDEX, 0, &has);
    if (ok && has)
        ok = cmpbep_meta_set_int_default(m, "spirv.input_attachment_index", literal);
    // Operand 6 of OpTypeImage is Sampled, where 2 means the image is used without a sampler.
    // Valid SPIR-V requires 2 for subpass inputs too, so these carry this mark as well as their
    // own.
    if (ok && element_opcode == CMPBEP_SPV_OP_TYPE_IMAGE)
        ok = cmpbep_meta_set_int(m, "spirv.is_storage_image", spirvt_operand(element_rec, 6) == 2);
    /* A texel buffer's descriptor is a buffer view and a subpass input's an
     * input attachment: the binding must hold that type, not an image. A
     * sampled image of a buffer (GLSL's samplerBuffer) is a uniform texel
     * buffer; any other's binding must be a combined image sampler's. */
    const cmpbe_spirv_id *image_rec =
        element_opcode == CMPBEP_SPV_OP_TYPE_SAMPLED_IMAGE ? spirvt_record(this, spirvt_operand(element_rec, 1))
                                                           : element_rec;
    // Operand 2 of OpTypeImage is the dimension. A bare sampler has no such operand, so it must
    // not be looked up and gets 0, which matches neither test below.
    const uint32_t dim = element_opcode == CMPBEP_SPV_OP_TYPE_IMAGE || element_opcode == CMPBEP_SPV_OP_TYPE_SAMPLED_IMAGE
                             ? spirvt_operand(image_rec, 2)
                             : 0;
    if (ok && dim == SPIRVR_DIM_BUFFER)
        ok = cmpbep_meta_set_int(m, "spirv.is_texel_buffer", 1);
    if (ok && dim == SPIRVR_DIM_SUBPASS_DATA)
        ok = cmpbep_meta_set_int(m, "spirv.is_subpass_input", 1);
    if (ok && element_opcode == CMPBEP_SPV_OP_TYPE_SAMPLED_IMAGE && dim != SPIRVR_DIM_BUFFER)
        ok = cmpbep_meta_set_int(m, "spirv.is_combined_image_sampler", 1);
    if (ok)
        ok = cmpbep_meta_set_int_default(m, "gles.component", component);
    // Only inputs and outputs get a location entry, and one without a Location decoration gets
    // 0xffff. The component is written for every symbol, with 0 when undecorated.
    if (ok && interface)
        ok = cmpbep_meta_set_int_default(m, "gles.location", location);
    // This entry is read back when the access path is built, so that a per-patch variable is not
    // indexed by vertex.
    if (ok && per_patch)
        ok = cmpbep_meta_set_int(m, "gles.per_patch", 1);
    if (!ok)
        return spirvr_oom(this);
    // The reset also clears the path, which is how the first use knows it must build one. Fragment
    // output slots keep the address of this entry, so the values table must not move while they
    // are in use.
    SpirvValue &v = values[id];
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_VARIABLE;
    v.value = symbol;
    // For inputs this is the location layout of one vertex, not the declared type.
    // spirvr_fragment_output reads it to count the array's locations.
    v.aux = description;
    if (storage_class == SPIRVR_INPUT && !spirv_interface_list_append(this, &inputs, &v, location, id))
        return spirvr_oom(this);
    // Outputs of other stages go into the list, while fragment outputs are filed by location and
    // component in their own table.
    if (storage_class == SPIRVR_OUTPUT && stage != CMPBEP_STAGE_FRAGMENT &&
        !spirv_interface_list_append(this, &outputs, &v, location, id))
        return spirvr_oom(this);
    if (storage_class == SPIRVR_OUTPUT && stage == CMPBEP_STAGE_FRAGMENT)
        return spirvr_fragment_output(this, &v, id, is_builtin ? builtin : UINT32_MAX, location, component);
    return 1;
}

// Returns the path of any pointer id. A pointer value already has one, and a symbol's path is
// built on demand and cached in values[id]. Null means failure.
SpirvAccessPath *spirv_variable_access_path(SpirvTranslator *t, uint32_t id)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, id);
    if (!rec) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    // A constant has no entry made by on_variable, so its value is asked for first. If the result
    // is not a pointer, control falls through and the kind check below reports it.
    if (rec->opcode == CMPBEP_SPV_OP_CONSTANT_NULL || rec->opcode == CMPBEP_SPV_OP_UNDEF) {
        /* A null or undefined pointer is made where it is used. */
        const SpirvValue *made = spirv_value_of_current(t, id);
        if (made && made->kind == SPIRV_VALUE_POINTER)
            return made->path;
    }
    SpirvValue &v = t->values[id];
    if (v.kind == SPIRV_VALUE_POINTER)
        return v.path;
    if (v.kind != SPIRV_VALUE_VARIABLE) {
        spirvp_fail(t, "Id %u is not a pointer\n", id);
        return nullptr;
    }
    cmpbep_symbol *symbol = static_cast<cmpbep_symbol *>(v.value);
    /* A path made in another function is not valid here. */
    if (v.path && access_path_in_function(v.path, t->ir_function))
        return v.path;
    // The nodes need a function to live in. on_end_module_scan clears ir_function, so a variable
    // used before the next function begins ends here with an internal error.
    if (!t->ir_function || !t->ir_function->cfg || !t->ir_function->cfg->entry) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    // Every node of the path is put in the entry block, so the cached path is valid in all blocks
    // of this function, whichever one asked first.
    cmpbep_block *entry = t->ir_function->cfg->entry;
    SpirvAccessPath *path = access_path_new(t, nullptr);
    if (!path)
        return nullptr;
    // The mark is set on the first use, so a variable that is declared but not accessed stays
    // unmarked.
    if (!cmpbep_meta_set_int(symbol->metadata, "gles.is_used", 1)) {
        spirv_report_out_of_memory(t);
        return nullptr;
    }
    const bool hw59 = spirv_hw_query_59(t);
    if (spirv_builtin_is_system_value(symbol->semantics)) {
        /* Read through the system-value expansions, never through memory:
         * no address node. */
        access_path_init(path, nullptr);
    } else if (symbol->kind == 7) {
        // A storage buffer's path holds an integer index, so the symbol's address is cast to one.
        // Uniform blocks instead take a buffer node, and the last argument of
        // access_path_init_buffer tells the two forms apart.
        cmpbep_node *slot = cmpbe_build_addr_of(t->shader, entry, cmpbep_type_make_pointer(2, 10), symbol);
        cmpbep_node *index = slot ? cmpbe_build_op1(t->shader, entry, CMPBE_OP_BITCAST,
                                                    cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 1), slot)
                                  : nullptr;
        if (!index || (hw59 && !cmpbep_spirv_set_srt_index(symbol))) {
            spirv_report_out_of_memory(t);
            return nullptr;
        }
        access_path_init_buffer(path, index, true);
    } else if (symbol->kind == 9) {
        cmpbep_node *buffer = cmpbe_build_buffer_of(t->shader, entry, cmpbep_type_make_pointer(2, 9), symbol);
        bool ok = buffer != nullptr;
        // A push constant block has no descriptor set to look up, so its table index is the fixed
        // 4. Other blocks have theirs set by cmpbep_spirv_set_srt_index.
        if (ok && hw59)
            ok = cmpbep_meta_get_int(symbol->metadata, "spirv.is_push_constant")
                     ? cmpbep_meta_set_int_default(symbol->metadata, "srt_index", 4)
                     : cmpbep_spirv_set_srt_index(symbol);
        if (!ok) {
            spirv_report_out_of_memory(t);
            return nullptr;
        }
        access_path_init_buffer(path, buffer, false);
    } else if (symbol->kind == CMPBEP_AS_IMAGE || symbol->kind == CMPBEP_AS_SAMPLER) {
        if (!spirvr_opaque_path(t, path, symbol, entry, hw59))
            return nullptr;
    } else {
        // The remaining kinds are plain memory or interface storage, such as workgroup and private
        // variables, inputs that are no system values, and outputs.
        cmpbep_node *address = cmpbe_build_addr_of(t->shader, entry, spirvr_address_type(symbol->kind), symbol);
        if (!address) {
            spirv_report_out_of_memory(t);
            return nullptr;
        }
        access_path_init(path, address);
    }
    path->symbol = symbol;
    path->builtin = symbol->semantics;
    path->function = t->ir_function;
    // This must agree with the choice on_variable made when it dropped the outer array, or the
    // first index would be taken for the wrong thing. One-vertex control outputs have kind 5, fail
    // the first test, and are indexed as ordinary arrays.
    path->per_vertex = spirv_symbol_is_input(symbol) &&
                       spirv_is_per_vertex_array(t->stage, symbol->kind == 0,
                                                 cmpbep_meta_get_int(symbol->metadata, "gles.per_patch") != 0,
                                                 symbol->semantics);
    // The cache holds one path per variable. A use in another function replaces it, and returning
    // to the first function builds a new one.
    v.path = path;
    return path;
}

// Must run while the entry function is current, since both the paths and the stores are built in
// it. It returns false at the first failure, and stores already emitted stay.
bool spirv_store_module_initializers(SpirvTranslator *t)
{
    for (uint32_t id = 1; id < t->id_bound; ++id) {
        const cmpbe_spirv_id *rec = &t->ids[id];
        // Only variables that on_variable gave a symbol pass the kind test. Function-local ones
        // stored their initializer at the declaration, and interface variables the entry point
        // does not list have no symbol.
        if (rec->opcode != CMPBEP_SPV_OP_VARIABLE || rec->operand_count < 4 ||
            t->values[id].kind != SPIRV_VALUE_VARIABLE)
            continue;
        const uint32_t init = rec->operands[3];
        SpirvAccessPath *path = spirv_variable_access_path(t, id);
        if (!path)
            return false;
        const SpirvValue *value = spirv_value_of_current(t, init);
        const cmpbe_chunk_TYPE *init_type = spirv_type_of(t, spirvt_operand(spirvt_record(t, init), 0));
        if (!value || !init_type)
            return spirvp_fail(t, "Initializer %u of variable %u has no value\n", init, id);
        if (!spirv_emit_store_value(t, init_type, path, value))
            return false;
    }
    return true;
}

// Creates an input the SPIR-V module does not declare, one location in size, with a hand-made
// description. The kind becomes its semantics, by which expansions can find it.
cmpbep_symbol *spirv_create_hidden_builtin(SpirvTranslator *t, const char *name, uint32_t kind, cmpbe_type type,
                                           bool is_signed)
{
    cmpbe_chunk_TYPE *d = static_cast<cmpbe_chunk_TYPE *>(cmpbep_pool_alloc(t->shader->arena, sizeof *d));
    cmpbe_chunk_TPGE *g = static_cast<cmpbe_chunk_TPGE *>(cmpbep_pool_alloc(t->shader->arena, sizeof *g));
    // The symbol is built only if both allocations succeeded, so the one null check covers all
    // three. Kind 1 or 0 follows the same rule as declared inputs: 1 in the fragment stage, 0
    // elsewhere.
    cmpbep_symbol *symbol =
        d && g ? cmpbe_build_symbol(t->shader, name, t->stage == CMPBEP_STAGE_FRAGMENT ? 1 : 0, 1, 1) : nullptr;
    if (!symbol) {
        spirv_report_out_of_memory(t);
        return nullptr;
    }
    *d = cmpbe_chunk_TYPE{};
    *g = cmpbe_chunk_TPGE{};
    g->scalar_type = is_signed ? cmpbe_chunk_TPGE_scalar_type_SINT : cmpbe_chunk_TPGE_scalar_type_UINT;
    g->vector_size = cmpbep_type_vector_size(type);
    // Any element size other than 32 bits is described as 16 bits, so callers should pass only
    // these two.
    g->scalar_size = (cmpbe_chunk_TPGE_scalar_size)(cmpbep_type_element_size_code(type) == CMPBEP_SIZE_CODE_32
                                                        ? CMPBEP_SIZE_CODE_32
                                                        : CMPBEP_SIZE_CODE_16);
    g->precision = cmpbe_chunk_TPGE_precision_HIGHP;
    g->stride = 1;
    // The values are integers, which cannot be interpolated, hence flat.
    g->aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)(cmpbe_chunk_TPGE_aux_qualifier_storage_NONE |
                                                        cmpbe_chunk_TPGE_aux_qualifier_interpolation_FLAT);
    d->tpge = g;
    symbol->container_type = d;
    symbol->semantics = kind;
    return symbol;
}

namespace {

/* The geometry emulation's inputs and functions: the input primitive's
 * vertex numbers (as many lanes as its vertices, adjacency aside), the
 * primitive numbers, the function that copies the outputs at each
 * emitted vertex (filled by the epilogue) and the emulation's own. */
int spirvr_geometry_builtins(SpirvTranslator *t)
{
    cmpbep_meta_dict *m = t->shader->module->metadata;
    // Zero is taken as not set, and the shader then runs once per primitive.
    if (cmpbep_meta_get_int(m, "gles.geom.invocations") == 0 && !cmpbep_meta_set_int(m, "gles.geom.invocations", 1))
        return spirvr_oom(t);
    // One lane per vertex of the input primitive: modes 3 and 6 both have three, and every mode
    // without a case gets 4.
    uint32_t lanes;
    switch (cmpbep_meta_get_int(m, "gles.geom.in_primitive_mode")) {
    case 1: lanes = 1; break;
    case 2: lanes = 2; break;
    case 3: case 6: lanes = 3; break;
    default: lanes = 4; break;
    }
    const cmpbe_type indices = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, lanes);
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    // The primitive id uses kind 33, as does the shader's own input. The names differ, because
    // on_variable calls that one gl_PrimitiveIDIn, so both can exist.
    if (!spirv_create_hidden_builtin(t, "gl_zuno_IndexBufferInGeometry", 62, indices, false) ||
        !spirv_create_hidden_builtin(t, "gl_zuno_PrimitiveID", 33, i32, true))
        return 0;
    // The copy function starts as one block holding only a return, so it does nothing until its
    // body is filled in.
    cmpbep_function *copy = cmpbe_build_function(t->shader, 0, nullptr, "__global_to_attribute", 0, 0, nullptr);
    cmpbep_block *block = copy ? cmpbe_build_block(t->shader, copy) : nullptr;
    if (!block || !cmpbe_build_return(t->shader, block, 0, nullptr) || !cmpbep_build_geom_functions(t->shader))
        return spirvr_oom(t);
    return 1;
}

} // namespace

// Clearing the current block and function keeps later code from being added to the last one
// scanned. The hidden inputs are added after the scan, and failure to make one returns 0.
int SpirvTranslator::on_end_module_scan()
{
    current_block = nullptr;
    ir_function = nullptr;
    // The type gives only width and lanes; signedness is the separate last argument. That is why
    // the primitive id can be signed although it uses u32.
    const cmpbe_type u32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type u16x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 2);
    /* The inputs the tessellation stages' expansions read: the control
     * stage's index buffer, the evaluation stage's patch numbers and
     * coordinates. */
    switch (stage) {
    case CMPBEP_STAGE_TESS_CONTROL:
        return spirv_create_hidden_builtin(this, "gl_zuno_IndexBuffer", 62, u32, false) != nullptr;
    case CMPBEP_STAGE_TESS_EVAL:
        // The second input is built only if the first succeeded. Its name differs from
        // gl_TessCoord, which on_variable gives the shader's own variable of kind 55.
        return spirv_create_hidden_builtin(this, "gl_zuno_PrimitiveID", 33, u32, true) &&
               spirv_create_hidden_builtin(this, "gl_zuno_TessCoord", 55, u16x2, false);
    case CMPBEP_STAGE_GEOMETRY: return spirvr_geometry_builtins(this);
    default: return 1;
    }
}
