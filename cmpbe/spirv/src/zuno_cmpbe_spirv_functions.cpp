/* Functions, calls, conditional branches, switches and phis. Every SPIR-V
 * function becomes an IR function with an entry block (where ALLOCAs go)
 * and one exit block holding its RET; scalars, vectors and pointers travel
 * by value, arrays, structures and matrices through memory (a pointer to a
 * private copy for a parameter, a hidden last pointer parameter for a
 * result), a returned value through the function's return slot. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"

namespace {

// Translates the calling convention and the joins of control flow. on_function builds the
// signature, both blocks and the return slot, and leaves them in values[id] (function in value,
// slot in aux, type of a result in memory in count), where on_function_call and on_return_value
// read them back, so a callee has to pass through on_function before a call to it is translated.
// Phis are made in two steps: on_phi creates them empty, and on_phi_inputs later adds one input
// per predecessor. on_switch may end a label's translation in another block than it began in; it
// notes that block in the label's aux, and the phi code finds it through spirvf_end_block.
// Handlers return 0 on failure and 1 on success.
enum : uint32_t { SPIRVF_MAX_PARAMETERS = 255 };

/* The private pointer an array, structure or matrix travels through. */
const cmpbe_type SPIRVF_MEMORY_POINTER = cmpbep_type_make_pointer(3, 5);

/* The image, sampler or sampled-image description a pointer type id points
 * to, or null. */
const cmpbe_chunk_TYPE *spirvf_opaque_pointee(SpirvTranslator *t, uint32_t type_id)
{
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, type_id);
    return d && d->tppo && d->tppo->pointed_type.tpsa ? &d->tppo->pointed_type : nullptr;
}

/* Whether a type id travels through memory: an array, structure or matrix. */
bool spirvf_by_memory(SpirvTranslator *t, uint32_t type_id)
{
    // Pointers are ruled out first, so a pointer to a structure counts as a pointer and not as a
    // structure in memory.
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, type_id);
    return d && !d->tppo && !d->tpge && (d->tpar || d->tpst || d->tpma);
}

/* The byte size of a type id's values in memory (0 when unknown). */
uint32_t spirvf_type_size(const SpirvTranslator *t, uint32_t type_id)
{
    // The count field holds a byte size just for values of kind TYPE; for a composite it is the
    // number of members and for a function a type id, so the kind has to be tested before it is
    // read.
    return type_id < t->id_bound && t->values[type_id].kind == SPIRV_VALUE_TYPE ? t->values[type_id].count : 0;
}

/* The IR type of a parameter or result type id in the calling form:
 * scalars and vectors by value, pointers to plain memory and storage
 * buffers as their value form (a storage-buffer pointer as its 64-bit
 * address, under robust buffer access with its buffer's base and size),
 * arrays, structures and matrices as a private pointer; false for a type
 * without one: a uniform-buffer pointer, whose buffer index does not
 * travel yet. */
bool spirvf_call_type(SpirvTranslator *t, uint32_t type_id, cmpbe_type *out, bool *is_pointer = nullptr)
{
    // The order of the tests matters: memory types first, then pointers to opaque objects, then
    // other pointers, then scalars and vectors. A memory type of unknown size gives false, which
    // keeps callers from making a private copy of zero bytes.
    if (spirvf_by_memory(t, type_id)) {
        *out = SPIRVF_MEMORY_POINTER;
        if (is_pointer)
            *is_pointer = false;
        return spirvf_type_size(t, type_id) != 0;
    }
    // Has to come before the general pointer test below, which would match these pointers too.
    // is_pointer is set to false here, so a caller that must tell a handle from a plain value asks
    // spirvf_opaque_pointee itself, as on_function_parameter does.
    if (const cmpbe_chunk_TYPE *pointee = spirvf_opaque_pointee(t, type_id)) {
        /* A pointer to an image, sampler or sampled image travels as its
         * packed handle. */
        *out = spirv_handle_value_type(t, pointee->tpsa->kind);
        if (is_pointer)
            *is_pointer = false;
        return true;
    }
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, type_id);
    if (d && d->tppo) {
        *out = spirv_ir_pointer_type(t, d, 2);
        if (is_pointer)
            *is_pointer = true;
        return true;
    }
    // What is left must have a scalar or vector description. on_function checks for a void result
    // before it asks for a calling form, so void is not expected to get this far.
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, type_id);
    if (!g)
        return false;
    *out = spirv_ir_scalar_type(g);
    if (is_pointer)
        *is_pointer = false;
    return true;
}

/* What a type without a calling form is, for the refusal. */
const char *const spirvf_no_call_form = "uniform-buffer pointers passed to or returned from functions";

bool spirvf_is_void(const SpirvTranslator *t, uint32_t type_id)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, type_id);
    return rec && rec->opcode == CMPBEP_SPV_OP_TYPE_VOID;
}

// Finds the IR block registered for a label. Null means the error has already been reported, so
// callers return 0 without a message of their own.
cmpbep_block *spirvf_block(SpirvTranslator *t, uint32_t label)
{
    if (label < t->id_bound && t->values[label].kind == SPIRV_VALUE_BLOCK)
        return static_cast<cmpbep_block *>(t->values[label].value);
    spirv_report_internal_error(t);
    return nullptr;
}

/* The block in which the translation of a label's block ended. */
cmpbep_block *spirvf_end_block(SpirvTranslator *t, uint32_t label)
{
    // A phi names its predecessor by label, but the edge may leave from a later block: on_switch
    // splits the label's block into a chain of compares and stores the last one in aux. A null aux
    // means that the block the label began with is still the one to use.
    cmpbep_block *b = spirvf_block(t, label);
    if (b && t->values[label].aux)
        return static_cast<cmpbep_block *>(t->values[label].aux);
    return b;
}

/* Most values (leaves, members and elements) a phi of a structure, array
 * or matrix may have. */
constexpr uint32_t SPIRVF_MAX_PHI_LEAVES = 4096;

/* A value of type `d` made of empty phis in `b`: one per scalar or vector,
 * one per column of a matrix, members and elements as composites. */
bool spirvf_phi_tree(SpirvTranslator *t, SpirvValue *out, const cmpbe_chunk_TYPE *d, cmpbep_block *b, uint32_t depth,
                     uint32_t *leaves)
{
    *out = SpirvValue{};
    // The reporting functions return an int status; comparing it with 0 turns it into the bool
    // this function returns. on_phi starts the depth at 1, and each nested member or element adds
    // one.
    if (depth > SPIRV_MAX_TYPE_DEPTH)
        return spirvp_fail(t, "A phi's type is nested too deeply\n") != 0;
    if (!spirv_take_value_steps(t, 1))
        return false;
    // The leaves of the tree. A vector counts as one value and a matrix as one per column, so a
    // matrix of three columns adds 3 to the total. Refusing n above 4 before the loop keeps the
    // index into out->columns at 3 or less.
    if (d->tpge || d->tpma) {
        const uint32_t n = d->tpma ? d->tpma->nof_columns : 1;
        if ((*leaves += n) > SPIRVF_MAX_PHI_LEAVES || n > 4)
            return spirvp_fail(t, "A phi has more than %u values\n", SPIRVF_MAX_PHI_LEAVES) != 0;
        const cmpbe_type type = spirv_ir_scalar_type(d->tpma ? &d->tpma->column_type : d->tpge);
        out->kind = d->tpma ? SPIRV_VALUE_COLUMNS : SPIRV_VALUE_NODE;
        out->count = d->tpma ? n : 0;
        for (uint32_t i = 0; i < n; ++i) {
            cmpbep_node *phi = cmpbep_node_new_phi(t->shader, b, type);
            if (!phi)
                return spirv_report_out_of_memory(t) != 0;
            if (d->tpma)
                out->columns[i] = phi;
            else
                out->value = phi;
        }
        return true;
    }
    // Each member or element is counted here and its own leaves are counted again in the
    // recursion: an array of 2048 floats takes 2048 + 2048 = 4096 and just fits, one of 2049 fails
    // at a leaf. The total never exceeds the bound at this point, as both places that raise it
    // refuse first, so the subtraction below cannot wrap, whereas a sum with a huge array size
    // could.
    const uint32_t n = d->tpst ? d->tpst->nof_members : d->tpar ? d->tpar->array_size : 0;
    if (!d->tpst && !d->tpar)
        return spirv_not_built(t, "phis of pointers and opaque values") != 0;
    /* Members count against the bound too, so nests of empty structures
     * cannot multiply the work. */
    if (n > SPIRVF_MAX_PHI_LEAVES - *leaves)
        return spirvp_fail(t, "A phi has more than %u values\n", SPIRVF_MAX_PHI_LEAVES) != 0;
    *leaves += n;
    // The extra byte keeps the request above zero for an empty structure, so null can be taken as
    // out of memory. The entries need no clearing, since each recursive call resets its own output
    // before filling it.
    SpirvValue *members =
        static_cast<SpirvValue *>(cmpbep_pool_alloc(t->parse_pool, (uint64_t)n * sizeof(SpirvValue) + 1));
    if (!members)
        return spirv_report_out_of_memory(t) != 0;
    for (uint32_t i = 0; i < n; ++i)
        if (!spirvf_phi_tree(t, &members[i], d->tpst ? &d->tpst->tpse[i].type : &d->tpar->element_type, b, depth + 1,
                             leaves))
            return false;
    out->kind = SPIRV_VALUE_COMPOSITE;
    out->value = members;
    out->count = n;
    return true;
}

/* Adds `in`, the value from `pred`, to the phis of the tree `phi`, leaf by
 * leaf; false when the shapes differ. */
bool spirvf_phi_tree_inputs(SpirvTranslator *t, const SpirvValue *phi, const SpirvValue *in, cmpbep_block *pred,
                            bool is_signed, uint32_t depth)
{
    // Compares the kinds at every level before any pointer is cast, because value points to an
    // array of SpirvValue in a composite but to a node in a plain value.
    if (!in || in->kind != phi->kind || depth > SPIRV_MAX_TYPE_DEPTH)
        return false;
    // Members are paired by position. The counts must match first, or the loop would read past the
    // end of the shorter array.
    if (phi->kind == SPIRV_VALUE_COMPOSITE) {
        if (in->count != phi->count)
            return false;
        for (uint32_t i = 0; i < phi->count; ++i)
            if (!spirvf_phi_tree_inputs(t, &static_cast<const SpirvValue *>(phi->value)[i],
                                        &static_cast<const SpirvValue *>(in->value)[i], pred, is_signed, depth + 1))
                return false;
        return true;
    }
    // A single node is handled as a list of one, so columns and plain values share the loop below.
    const uint32_t n = phi->kind == SPIRV_VALUE_COLUMNS ? phi->count : 1;
    if (phi->kind == SPIRV_VALUE_COLUMNS && in->count != n)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        cmpbep_node *p = phi->kind == SPIRV_VALUE_COLUMNS ? phi->columns[i] : static_cast<cmpbep_node *>(phi->value);
        cmpbep_node *v = phi->kind == SPIRV_VALUE_COLUMNS ? in->columns[i] : static_cast<cmpbep_node *>(in->value);
        // The incoming value may be held at another element width than the phi, and a phi needs
        // inputs of its own type. Conversion changes the width but not the number of components,
        // so a vector of another size is still refused afterwards.
        v = spirv_convert_width(t, v, cmpbep_type_element_size_code(p->type), is_signed);
        if (!v || cmpbep_type_vector_size(v->type) != cmpbep_type_vector_size(p->type))
            return false;
        if (!cmpbep_node_add_phi_input(t->shader, p->block, p, v, pred))
            return spirv_report_out_of_memory(t) != 0;
    }
    return true;
}

} // namespace

// Prepares a function before its body is translated: works out the IR signature, creates the entry
// and exit blocks, fills the exit block completely and makes the entry block current. The body
// then has just to store its result in the slot and reach the exit.
int SpirvTranslator::on_function(uint32_t id, int is_entry)
{
    const cmpbe_spirv_id *rec = spirvt_record(this, id);
    // Operand 3 of OpFunction is the id of its function type. In that type's record operand 0 is
    // its own id, operand 1 the return type, and the parameters follow, so a record of 4 operands
    // describes 2 parameters.
    const cmpbe_spirv_id *type = rec ? spirvt_record(this, spirvt_operand(rec, 3)) : nullptr;
    if (!type || type->operand_count < 2)
        return spirvp_fail(this, "Function %u has no function type\n", id);
    const uint32_t return_type = type->operands[1];
    const uint32_t parameters = type->operand_count - 2;
    // Must precede the loop that fills param_types, which has room for 255 parameters and one
    // hidden result pointer.
    if (parameters > SPIRVF_MAX_PARAMETERS)
        return spirvp_fail(this, "Function %u has more than %u parameters\n", id, SPIRVF_MAX_PARAMETERS);
    cmpbe_type param_types[SPIRVF_MAX_PARAMETERS + 1];
    for (uint32_t i = 0; i < parameters; ++i)
        if (!spirvf_call_type(this, type->operands[2 + i], &param_types[i]))
            return spirv_not_built(this, spirvf_no_call_form);
    // There are three cases. A void function and one with its result in memory both keep result at
    // void and declare no IR result; a scalar, vector or pointer result declares one. The tests
    // for void and for memory come first, so that spirvf_call_type is not asked about them.
    cmpbe_type result = CMPBEP_TYPE_VOID;
    const bool returns_memory = spirvf_by_memory(this, return_type);
    const bool has_result = !spirvf_is_void(this, return_type) && !returns_memory;
    if (has_result && !spirvf_call_type(this, return_type, &result))
        return spirv_not_built(this, spirvf_no_call_form);
    const uint32_t memory_size = returns_memory ? spirvf_type_size(this, return_type) : 0;
    if (returns_memory && !memory_size)
        return spirv_report_internal_error(this);
    /* A result in memory is written through a hidden last parameter. */
    const uint32_t ir_parameters = parameters + (returns_memory ? 1 : 0);
    if (returns_memory)
        param_types[parameters] = SPIRVF_MEMORY_POINTER;
    // The entry point gets a fixed name whatever the module calls it; other functions take the
    // name of their id.
    const char *name = is_entry ? "__start" : spirv_id_name(this, id);
    if (!name)
        return spirv_report_out_of_memory(this);
    cmpbep_function *f = cmpbe_build_function(shader, has_result ? 1 : 0, has_result ? &result : nullptr, name,
                                              is_entry ? 1 : 0, ir_parameters, ir_parameters ? param_types : nullptr);
    cmpbep_block *entry = f ? cmpbe_build_block(shader, f) : nullptr;
    // Each creation is skipped when the one before it failed, so the single test of exit below
    // covers the function and both blocks.
    cmpbep_block *exit = entry ? cmpbe_build_block(shader, f) : nullptr;
    if (!exit)
        return spirv_report_out_of_memory(this);
    cmpbep_node *slot = nullptr, *value = nullptr;
    // The slot lives in the entry block while the load is placed in the exit block. Every return
    // stores into the same slot, so one load there yields the value of whichever return was taken,
    // and no phi is needed in the exit block.
    if (has_result) {
        slot = cmpbe_build_alloca(shader, entry, cmpbep_type_make_pointer(3, 5), cmpbep_type_size_bytes(result), 1);
        value = slot ? cmpbe_build_memory_op(shader, exit, CMPBE_OP_LOAD, result, 1, slot) : nullptr;
        if (!value)
            return spirv_report_out_of_memory(this);
    } else if (returns_memory) {
        /* The exit block copies the return slot to the caller's memory. */
        slot = cmpbe_build_alloca(shader, entry, SPIRVF_MEMORY_POINTER, memory_size, 1);
        // Parameter indices start at 0, so the hidden pointer, placed after the declared
        // parameters, has the index `parameters`: with two declared parameters it is number 2.
        // Declared parameters keep their own indices.
        cmpbep_node *to = slot ? cmpbe_build_getparam(shader, entry, SPIRVF_MEMORY_POINTER, parameters) : nullptr;
        cmpbep_node *size = to ? cmpbep_node_new_const_int(shader, exit, memory_size, 1, CMPBEP_SIZE_CODE_64) : nullptr;
        cmpbep_node *no = size ? cmpbep_node_new_const_bool_splat(shader, exit, 0, 1, CMPBEP_SIZE_CODE_8) : nullptr;
        if (!no || !cmpbe_build_memcpy(shader, exit, 1, to, slot, size, no, no))
            return spirv_report_out_of_memory(this);
    }
    // Comes after the load or the copy, since nothing in the block may run after the return.
    // Without a value, for void and for results in memory, it returns nothing.
    if (!cmpbe_build_return(shader, exit, value ? 1 : 0, value ? &value : nullptr))
        return spirv_report_out_of_memory(this);
    // Publishes the function for on_function_call and on_return_value. A zero count is
    // unambiguous, because 0 is not a valid SPIR-V id. The slot stays null for a void function,
    // which is how on_return_value recognises one.
    SpirvValue &v = values[id];
    v = SpirvValue{};
    v.kind = SPIRV_VALUE_FUNCTION;
    v.value = f;
    v.aux = slot;
    v.count = returns_memory ? return_type : 0; /* the type a result in memory has */
    // From here on instructions go to the entry block, so the parameter reads that follow are
    // placed at the start of the function.
    ir_function = f;
    current_block = entry;
    return 1;
}

// Reads one parameter and binds its id to the form the body expects: an access path for pointers
// and handles, a whole value for memory types, a node for the rest. The form must agree with what
// on_function declared for the same index; both take it from spirvf_call_type.
int SpirvTranslator::on_function_parameter(uint32_t id, uint32_t type_id, uint32_t index)
{
    cmpbe_type type;
    bool is_pointer = false;
    if (!spirvf_call_type(this, type_id, &type, &is_pointer))
        return spirv_not_built(this, spirvf_no_call_form);
    if (!current_block)
        return spirv_report_internal_error(this);
    cmpbep_node *param = cmpbe_build_getparam(shader, current_block, type, index);
    // Tested before is_pointer, which is false for a handle; without this case the packed handle
    // would be bound as an ordinary node and not as a path.
    if (param && spirvf_opaque_pointee(this, type_id)) {
        /* The handle's parts become the parameter's path. */
        SpirvAccessPath *path = access_path_new(this, nullptr);
        if (!path || !access_path_init_packed(this, path, param, spirv_type_of(this, type_id)))
            return 0;
        return spirvt_set_pointer(this, id, path);
    }
    // The parameter's node is a pointer here, but its SPIR-V type is not. Loading the contents
    // gives the id a value, as the body expects of it.
    if (param && spirvf_by_memory(this, type_id)) {
        /* The caller's private copy, read whole at the start. */
        SpirvAccessPath *copy = access_path_new(this, param);
        const cmpbe_chunk_TYPE *d = spirv_type_of(this, type_id);
        SpirvValue value;
        if (!copy || !spirv_emit_load_value(this, &value, d, copy))
            return 0;
        values[id] = value;
        return 1;
    }
    // Scalars and vectors end here, and so does a failed parameter read: a null param skips the
    // special cases above and is left to spirv_set_node.
    if (!is_pointer || !param)
        return spirv_set_node(this, id, param);
    SpirvAccessPath *path = access_path_new(this, param);
    if (!path)
        return 0;
    /* A robust storage-buffer pointer brings its buffer's bounds, a
     * uniform buffer's its slot. */
    if (!access_path_init_packed(this, path, param, spirv_type_of(this, type_id)))
        return 0;
    return spirvt_set_pointer(this, id, path);
}

// Translates a call in three steps: brings each argument into the calling form, emits the call,
// then binds the result id. The operands are the result type, the result id, the callee and then
// the arguments, hence at least 3 words.
int SpirvTranslator::on_function_call(const uint32_t *o, uint32_t count)
{
    if (count < 3 || !current_block)
        return spirv_report_internal_error(this);
    const uint32_t callee_id = o[2];
    if (callee_id >= id_bound || values[callee_id].kind != SPIRV_VALUE_FUNCTION)
        return spirvp_fail(this, "Function call %u calls no translated function\n", o[1]);
    cmpbep_function *callee = static_cast<cmpbep_function *>(values[callee_id].value);
    const uint32_t result_type = values[callee_id].count; /* a result in memory: its type */
    const uint32_t n = count - 3;
    // The callee's count includes the hidden result pointer. For a function of two parameters that
    // returns a matrix it is 3, while the call has 5 operands, so n is 2 and 2 + 1 matches. The
    // limit on n protects args, which has one place more for that pointer.
    if (n + (result_type ? 1 : 0) != callee->param_count || n > SPIRVF_MAX_PARAMETERS)
        return spirvp_fail(this, "Function call %u passes %u arguments to a function of %u parameters\n", o[1], n,
                           callee->param_count);
    // Copies and result memory are allocated in the caller's entry block and not at the call, so a
    // call inside a loop reuses the same memory on each pass.
    cmpbep_block *entry = ir_function && ir_function->cfg ? ir_function->cfg->entry : nullptr;
    if (!entry)
        return spirv_report_internal_error(this);
    cmpbep_node *args[SPIRVF_MAX_PARAMETERS + 1];
    for (uint32_t i = 0; i < n; ++i) {
        const cmpbe_type want = callee->param_types[i];
        // Operand 0 of the record of an argument's id is its type. The wanted IR type alone does
        // not decide the case below, as it says nothing of what the argument is in SPIR-V, so both
        // are tested.
        const uint32_t arg_type = spirvt_operand(spirvt_record(this, o[3 + i]), 0);
        if (want == SPIRVF_MEMORY_POINTER && spirvf_by_memory(this, arg_type)) {
            /* A private copy of the value, passed by its address. */
            const SpirvValue *value = spirv_value_of_current(this, o[3 + i]);
            cmpbep_node *copy =
                cmpbe_build_alloca(shader, entry, SPIRVF_MEMORY_POINTER, spirvf_type_size(this, arg_type), 1);
            SpirvAccessPath *path = copy ? access_path_new(this, copy) : nullptr;
            // Checked ahead of the path, so that a missing value gets its own message. In the next
            // test a null copy has not been reported yet, whereas a failure after the copy was
            // made has.
            if (!value)
                return spirvp_fail(this, "Argument %u of function call %u has no value\n", o[3 + i], o[1]);
            if (!path || !spirv_emit_store_value(this, spirv_type_of(this, arg_type), path, value))
                return copy ? 0 : spirv_report_out_of_memory(this);
            args[i] = copy;
            continue;
        }
        // The handle is loaded from the argument's path and packed into one value, the counterpart
        // of access_path_init_packed in on_function_parameter. Both sides have to agree on the
        // packing.
        if (const cmpbe_chunk_TYPE *pointee = spirvf_opaque_pointee(this, arg_type)) {
            /* An image or sampler: its handle's parts, packed. */
            SpirvAccessPath *path = spirv_variable_access_path(this, o[3 + i]);
            SpirvValue handle = {};
            if (!path || !spirv_emit_load_value(this, &handle, pointee, path) ||
                !(args[i] = spirv_pack_handle(this, &handle, spirv_handle_has_second(pointee->tpsa->kind),
                                              spirv_hw_query_59(this))))
                return 0;
            continue;
        }
        const cmpbe_chunk_TYPE *arg_description = spirv_type_of(this, arg_type);
        if (arg_description && arg_description->tppo) {
            SpirvAccessPath *path = spirv_variable_access_path(this, o[3 + i]);
            if (!path || !(args[i] = spirv_pointer_value(this, arg_description, path)))
                return 0;
            // The IR pointer type tells address spaces apart, and no conversion is made between
            // them: a pointer whose type differs from the declared parameter is refused.
            if (!(args[i]->type == want))
                return spirv_not_built(this, "pointer arguments of another address space");
            continue;
        }
        // The argument may be held at another width than the parameter declares, so it is brought
        // to the parameter's element size; the call needs exactly the declared type.
        if (!(args[i] = spirv_node_at_size(this, o[3 + i], cmpbep_type_element_size_code(want))))
            return spirvp_fail(this, "Argument %u of function call %u has no value\n", o[3 + i], o[1]);
    }
    cmpbep_node *result = nullptr;
    if (result_type) {
        /* The callee writes its result here; read whole after the call. */
        result = cmpbe_build_alloca(shader, entry, SPIRVF_MEMORY_POINTER, spirvf_type_size(this, result_type), 1);
        // Index n is the place after the last declared argument, matching the hidden parameter
        // that on_function adds at the end.
        if (!(args[n] = result))
            return spirv_report_out_of_memory(this);
    }
    const uint32_t argc = n + (result ? 1 : 0);
    cmpbep_node *call = cmpbe_build_call(shader, current_block, callee, argc, argc ? args : nullptr);
    if (!call)
        return spirv_report_out_of_memory(this);
    // The load is emitted after the call, as the memory holds no result before it. The assignment
    // to values replaces the whole entry, aux included, so the call node is noted in aux
    // afterwards.
    if (result) {
        SpirvAccessPath *path = access_path_new(this, result);
        SpirvValue value;
        if (!path || !spirv_emit_load_value(this, &value, spirv_type_of(this, result_type), path))
            return 0;
        values[o[1]] = value;
        values[o[1]].aux = call;
        return 1;
    }
    // A void call still has a result id in SPIR-V. It gets an empty value that carries nothing but
    // the call node.
    if (!callee->result_count) {
        values[o[1]] = SpirvValue{};
        values[o[1]].aux = call;
        return 1;
    }
    cmpbep_node *value = cmpbe_build_getresult(shader, current_block, callee->result_types[0], call, 0);
    const cmpbe_chunk_TYPE *d = spirv_type_of(this, o[0]);
    // The returned value form is unpacked into a path again, the reverse of what on_return_value
    // does with spirv_pointer_value.
    if (value && d && d->tppo) {
        /* A pointer result: a path on the returned value form. */
        SpirvAccessPath *path = access_path_new(this, value);
        if (!path || !access_path_init_packed(this, path, value, d))
            return 0;
        if (!spirvt_set_pointer(this, o[1], path))
            return 0;
    } else if (!spirv_set_node(this, o[1], value)) {
        return 0;
    }
    // Set last, since binding the id above writes the same entry.
    values[o[1]].aux = call;
    return 1;
}

// Stores the returned value in the slot made by on_function and then leaves through on_return. The
// slot and the type of a result in memory come from the entry of current_function, so that entry
// must stay unchanged while the body is translated.
int SpirvTranslator::on_return_value(uint32_t value_id)
{
    cmpbep_node *slot = current_function < id_bound ? static_cast<cmpbep_node *>(values[current_function].aux)
                                                    : nullptr;
    const uint32_t memory_type = current_function < id_bound ? values[current_function].count : 0;
    // A void function has no slot and is refused here. A result in memory has a slot but no IR
    // result, so a result count other than 1 is accepted when memory_type is set.
    if (!slot || !ir_function || (ir_function->result_count != 1 && !memory_type))
        return spirvp_fail(this, "OpReturnValue in a function without a result\n");
    if (!current_block)
        return spirvp_fail(this, "Function body instruction outside a block\n");
    if (memory_type) {
        /* Stored whole into the return slot, which the exit block copies. */
        const SpirvValue *value = spirv_value_of_current(this, value_id);
        SpirvAccessPath *path = access_path_new(this, slot);
        if (!value)
            return spirvp_fail(this, "Returned value %u has no value\n", value_id);
        if (!path || !spirv_emit_store_value(this, spirv_type_of(this, memory_type), path, value))
            return 0;
        return on_return();
    }
    const cmpbe_chunk_TYPE *d = spirv_type_of(this, spirvt_operand(spirvt_record(this, value_id), 0));
    cmpbep_node *value;
    if (d && d->tppo) {
        /* A pointer goes back in its value form. */
        SpirvAccessPath *path = spirv_variable_access_path(this, value_id);
        if (!path || !(value = spirv_pointer_value(this, d, path)))
            return 0;
        // The slot and the load in the exit block were typed from the declared result, so a
        // pointer of another type cannot be stored there.
        if (value->type != ir_function->result_types[0])
            return spirv_not_built(this, "pointer results of another address space");
    } else if (!(value = spirv_node_at_size(this, value_id,
                                            cmpbep_type_element_size_code(ir_function->result_types[0])))) {
        return spirvp_fail(this, "Returned value %u has no value\n", value_id);
    }
    // Has to come before on_return, so that the value is in the slot when the exit block loads it.
    if (!cmpbe_build_access_op(shader, current_block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 1, slot, value))
        return spirv_report_out_of_memory(this);
    return on_return();
}

// Ends the block with a two-way jump. The lookups are chained: once one fails the rest are
// skipped, and as spirvf_block has reported the error, 0 is returned without a message.
int SpirvTranslator::on_branch_conditional(uint32_t label, uint32_t condition, uint32_t true_label,
                                           uint32_t false_label)
{
    cmpbep_block *from = spirvf_block(this, label);
    cmpbep_block *yes = from ? spirvf_block(this, true_label) : nullptr;
    cmpbep_block *no = yes ? spirvf_block(this, false_label) : nullptr;
    if (!no)
        return 0;
    // Label ids are unique across the whole module, so an id can name an existing block that
    // belongs to another function. An edge to it would tie two control-flow graphs together.
    if (yes->function != from->function || no->function != from->function)
        return spirvp_fail(this, "Branch to a label of another function\n");
    cmpbep_node *c = spirv_node_of(this, condition, from);
    if (!c || cmpbep_type_kind(c->type) != CMPBEP_TYPE_KIND_BOOL)
        return spirvp_fail(this, "Branch condition %u has no boolean value\n", condition);
    if (!cmpbep_block_set_terminator(shader, from, CMPBE_TERM_KIND_JUMP, c, yes, no))
        return spirv_report_out_of_memory(this);
    return 1;
}

// Turns a switch into a chain of compares. With a 32-bit selector, cases 1 to A and 5 to B and
// default D, count is 6: the first block goes to A if the selector is 1, else to a new block N1;
// N1 goes to B if it is 5, else to N2; N2 jumps to D. Cases are tried in the order of the
// operands.
int SpirvTranslator::on_switch(const uint32_t *o, uint32_t count, uint32_t label)
{
    cmpbep_block *b = spirvf_block(this, label);
    if (!b || count < 2)
        return b ? spirv_report_internal_error(this) : 0;
    cmpbep_node *selector = spirv_node_of(this, o[0], b);
    if (!selector || cmpbep_type_kind(selector->type) != CMPBEP_TYPE_KIND_INT)
        return spirvp_fail(this, "Switch selector %u has no integer value\n", o[0]);
    /* Case literals have the selector's width: two words for 64 bits. */
    const bool wide = cmpbep_type_element_size_code(selector->type) == CMPBEP_SIZE_CODE_64;
    const uint32_t step = wide ? 3 : 2;
    // The first two operands are the selector and the default label. The rest must divide evenly
    // into cases of literal plus label, 2 words each or 3 for a 64-bit selector.
    if ((count - 2) % step)
        return spirvp_fail(this, "Switch %u has an incomplete case\n", o[0]);
    const cmpbe_type flag = cmpbep_type_with_kind(selector->type, CMPBEP_TYPE_KIND_BOOL);
    for (uint32_t i = 2; i + step <= count; i += step) {
        // The low word comes first: the words 1 and 1 give 1 + 4294967296 = 4294967297. The second
        // word is cast before the shift, since shifting a 32-bit value by 32 is undefined.
        const uint64_t literal = wide ? (uint64_t)o[i] | (uint64_t)o[i + 1] << 32 : o[i];
        cmpbep_block *target = spirvf_block(this, o[i + step - 1]);
        if (!target)
            return 0;
        if (target->function != b->function)
            return spirvp_fail(this, "Branch to label %u of another function\n", o[i + step - 1]);
        // Each compare gets a fresh block for the case where it fails, and that block holds the
        // next compare. The selector's node, fetched in the first block, can be used all along the
        // chain because each later block is reached through the first.
        cmpbep_block *next = cmpbe_build_block(shader, b->function);
        cmpbep_node *k = next ? cmpbep_node_new_const_int(shader, b, (int64_t)literal, 1,
                                                          cmpbep_type_element_size_code(selector->type))
                              : nullptr;
        cmpbep_node *eq = k ? cmpbe_build_op2_int(shader, b, CMPBE_OP_ICMP, flag, 0, k, selector) : nullptr;
        if (!eq || !cmpbep_block_set_terminator(shader, b, CMPBE_TERM_KIND_JUMP, eq, target, next))
            return spirv_report_out_of_memory(this);
        b = next;
    }
    // After the loop b is the one block of the chain without a terminator, reached when no case
    // matched, so the jump to the default label belongs there. A null condition makes it
    // unconditional.
    cmpbep_block *fallback = spirvf_block(this, o[1]);
    if (!fallback)
        return 0;
    if (fallback->function != b->function)
        return spirvp_fail(this, "Branch to label %u of another function\n", o[1]);
    if (!cmpbep_block_set_terminator(shader, b, CMPBE_TERM_KIND_JUMP, nullptr, fallback, nullptr))
        return spirv_report_out_of_memory(this);
    // With no cases the loop makes no blocks, b is still the label's own block and aux is left as
    // it was. Otherwise the last block of the chain is noted for spirvf_end_block.
    if (b != values[label].value)
        values[label].aux = b;
    return 1;
}

// Creates the phis for a result id but adds no inputs, because a value that arrives over a loop's
// back edge may not be translated yet. on_phi_inputs adds them later. The operands are the result
// type, the result id, then pairs of value and predecessor label.
int SpirvTranslator::on_phi(const uint32_t *o, uint32_t label)
{
    cmpbep_block *b = spirvf_block(this, label);
    if (!b)
        return 0;
    cmpbe_type type;
    // Succeeds for types held in a single node, which need one phi and nothing else. Pointers and
    // composites go on below.
    if (spirv_result_type(this, o[0], o[1], &type))
        return spirv_set_node(this, o[1], cmpbep_node_new_phi(shader, b, type));
    const cmpbe_chunk_TYPE *d = spirv_type_of(this, o[0]);
    if (!d)
        return spirv_report_internal_error(this);
    if (d->tppo) {
        /* Variable pointers: a PHI of the addresses, typed as the first
         * incoming address, which is made in its predecessor; under robust
         * buffer access two more of the buffers' bases and sizes. */
        cmpbep_block *pred = spirvf_end_block(this, o[3]);
        SpirvAccessPath *first = pred ? spirv_variable_access_path(this, o[2]) : nullptr;
        if (first && !access_path_is_robust_global(this, first)) {
            /* A PHI of the value forms (a uniform buffer's slot goes with
             * its offset, an image's handle whole), typed as the first
             * incoming one; the path is rebuilt from it. */
            cmpbep_block *here = current_block;
            current_block = pred;
            cmpbep_node *value = spirv_pointer_value(this, d, first);
            current_block = b;
            cmpbep_node *phi = value ? cmpbep_node_new_phi(shader, b, value->type) : nullptr;
            SpirvAccessPath *path = phi ? access_path_new(this, phi) : nullptr;
            const bool made = path && access_path_init_packed(this, path, phi, d);
            current_block = here;
            // A phi that could not be created from a good value is the one failure not reported
            // yet; the other steps report their own.
            if (!made)
                return value && !phi ? spirv_report_out_of_memory(this) : 0;
            spirvt_set_pointer(this, o[1], path);
            // Marks the pointer as a phi of value forms. on_phi_inputs takes a null aux to mean a
            // phi of addresses, so this must be set, and set after spirvt_set_pointer has written
            // the entry.
            values[o[1]].aux = phi;
            return 1;
        }
        // The robust case. Here aux stays null and the phi is found again as the base of the path.
        cmpbep_node *address = first ? access_path_address(this, first, pred, 0, 0) : nullptr;
        if (!address)
            return 0;
        cmpbep_node *phi = cmpbep_node_new_phi(shader, b, address->type);
        SpirvAccessPath *path = phi ? access_path_new(this, phi) : nullptr;
        if (!path)
            return phi ? 0 : spirv_report_out_of_memory(this);
        // The base and size may differ for each incoming buffer, so they are joined by phis of
        // their own, next to the one for the address. bounds_given tells on_phi_inputs that these
        // two need inputs as well.
        if (access_path_is_robust_global(this, path)) {
            const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
            path->bounds_base = cmpbep_node_new_phi(shader, b, i64);
            path->bounds_size = cmpbep_node_new_phi(shader, b, i64);
            if (!path->bounds_base || !path->bounds_size)
                return spirv_report_out_of_memory(this);
            path->bounds_given = 1;
        }
        return spirvt_set_pointer(this, o[1], path);
    }
    uint32_t leaves = 0;
    SpirvValue tree;
    if (!spirvf_phi_tree(this, &tree, d, b, 1, &leaves))
        return 0;
    // Stored when the whole tree has been built, so a failed phi leaves the old entry in place.
    values[o[1]] = tree;
    return 1;
}

// Adds the inputs to the phis made by on_phi, so it must run after it and once the incoming values
// can be found. Which form was built is read from the entry of the result id: a pointer, a tree of
// phis or a single node. Pairs start at operand 2, so a count of 6 gives two inputs, at 2 and 4.
int SpirvTranslator::on_phi_inputs(const uint32_t *o, uint32_t count, uint32_t result_id)
{
    if (result_id >= id_bound)
        return spirv_report_internal_error(this);
    const SpirvValue *tree = &values[result_id];
    cmpbep_node *phi = tree->kind == SPIRV_VALUE_NODE ? static_cast<cmpbep_node *>(tree->value) : nullptr;
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(this, o[0]);
    const bool is_signed = g && g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    if (tree->kind == SPIRV_VALUE_POINTER) {
        /* A PHI of the value forms (its node kept beside the path), each
         * made where its edge leaves; or, under robust buffer access, of
         * the addresses and the buffers' bounds. */
        cmpbep_node *joined = tree->aux ? static_cast<cmpbep_node *>(tree->aux) : tree->path ? tree->path->base : nullptr;
        if (!joined || joined->op != CMPBE_OP_PHI)
            return spirv_report_internal_error(this);
        const cmpbe_chunk_TYPE *d = spirv_type_of(this, o[0]);
        cmpbep_block *here = current_block;
        for (uint32_t i = 2; i + 1 < count; i += 2) {
            cmpbep_block *pred = spirvf_end_block(this, o[i + 1]);
            SpirvAccessPath *in = pred ? spirv_variable_access_path(this, o[i]) : nullptr;
            // The pointer's value is built at the end of its predecessor, since a phi input has to
            // be available on that edge. current_block is put back before the null test, so the
            // early return leaves it as it was.
            current_block = pred;
            cmpbep_node *value = !in         ? nullptr
                                 : tree->aux ? spirv_pointer_value(this, d, in)
                                             : access_path_address(this, in, pred, 0, 0);
            current_block = here;
            if (!value)
                return 0;
            // The phi took its type from the first incoming pointer; the later ones have to match
            // it exactly.
            if (value->type != joined->type)
                return spirv_not_built(this, "phis of pointers into different address spaces");
            if (!cmpbep_node_add_phi_input(shader, joined->block, joined, value, pred))
                return spirv_report_out_of_memory(this);
            // Value forms carry their bounds or slot inside the one value, so the address phi with
            // bounds is the case that goes on to the two extra inputs.
            if (tree->aux || !tree->path->bounds_given)
                continue;
            // Makes sure that the incoming path has its base and size, worked out in the
            // predecessor, before they are read below.
            if (!access_path_bounds(this, in, pred))
                return 0;
            if (!cmpbep_node_add_phi_input(shader, joined->block, tree->path->bounds_base, in->bounds_base, pred) ||
                !cmpbep_node_add_phi_input(shader, joined->block, tree->path->bounds_size, in->bounds_size, pred))
                return spirv_report_out_of_memory(this);
        }
        return 1;
    }
    // Matrices, structures and arrays are walked alongside their tree of phis. A false result
    // covers both a missing value and one of another shape.
    if (tree->kind == SPIRV_VALUE_COLUMNS || tree->kind == SPIRV_VALUE_COMPOSITE) {
        for (uint32_t i = 2; i + 1 < count; i += 2) {
            cmpbep_block *pred = spirvf_end_block(this, o[i + 1]);
            if (!pred)
                return 0;
            if (!spirvf_phi_tree_inputs(this, tree, spirv_value_of(this, o[i], pred), pred, is_signed, 1))
                return spirvp_fail(this, "Phi input %u has no value\n", o[i]);
        }
        return 1;
    }
    if (!phi || phi->op != CMPBE_OP_PHI)
        return spirv_report_internal_error(this);
    for (uint32_t i = 2; i + 1 < count; i += 2) {
        cmpbep_block *pred = spirvf_end_block(this, o[i + 1]);
        if (!pred)
            return 0;
        // The value is asked for in the predecessor and not in the phi's block, because it must
        // exist before control reaches the phi.
        cmpbep_node *value = spirv_node_of(this, o[i], pred);
        // Brings the input to the phi's element width. Signedness matters when widening: 0xFFFF
        // from 16 bits becomes 0xFFFFFFFF as a signed value but 0x0000FFFF as an unsigned one.
        value = spirv_convert_width(this, value, cmpbep_type_element_size_code(phi->type), is_signed);
        if (!value)
            return spirvp_fail(this, "Phi input %u has no value\n", o[i]);
        if (!cmpbep_node_add_phi_input(shader, phi->block, phi, value, pred))
            return spirv_report_out_of_memory(this);
    }
    return 1;
}

// Finishes the entry point. The stage outputs are emitted with the exit block current, so they are
// written in one place, whichever return the shader took.
int SpirvTranslator::on_entry_point_end()
{
    if (!ir_function || !ir_function->cfg || !ir_function->cfg->exit)
        return spirv_report_internal_error(this);
    current_block = ir_function->cfg->exit;
    if (!cmpbep_meta_set_string(shader->module->metadata, "gles.lang_desc", "VERSION_SPIRV"))
        return spirv_report_out_of_memory(this);
    /* The subgroup built-ins are read as system values, never linked. */
    const uint32_t input_kind = stage == CMPBEP_STAGE_FRAGMENT ? 1 : 0;
    for (cmpbep_symbol_cell *c = shader->module->symbols[input_kind]; c;) {
        cmpbep_symbol *s = c->symbol;
        // The next cell is taken before the symbol is unlinked, since unlinking may change or
        // remove the cell the loop stands on.
        c = c->next;
        if (s->semantics >= 78 && s->semantics <= 90)
            cmpbep_symbol_unlink(shader, s);
    }
    return spirv_emit_stage_outputs(this);
}
