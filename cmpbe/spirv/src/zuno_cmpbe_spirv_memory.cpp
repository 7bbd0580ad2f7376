/* Memory instructions: loads, stores, copies, array lengths and atomics,
 * with the memory semantics of atomics turned into fences. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Turns memory instructions into IR, entered through spirv_translate_memory, which checks the
// operand count and picks a handler. A handler resolves its pointer id to an access path and
// passes that to the shared load and store emitters or, for read-modify-write atomics, turns it
// into an address node. Results are recorded under the result id in the translator, where later
// instructions find them. Operand arrays begin after the opcode word, so instructions with a
// result have its type in o[0] and its id in o[1]. Atomics run between two optional fences, in the
// order release fence, operation, acquire fence.
enum : uint32_t {
    SPIRVD_OP_LOAD = 61,
    SPIRVD_OP_STORE = 62,
    SPIRVD_OP_COPY_MEMORY = 63,
    SPIRVD_OP_ARRAY_LENGTH = 68,
    SPIRVD_OP_ATOMIC_LOAD = 227,
    SPIRVD_OP_ATOMIC_STORE = 228,
    SPIRVD_OP_ATOMIC_EXCHANGE = 229,
    SPIRVD_OP_ATOMIC_COMPARE_EXCHANGE = 230,
    SPIRVD_OP_ATOMIC_IINCREMENT = 232,
    SPIRVD_OP_ATOMIC_IDECREMENT = 233,
    SPIRVD_OP_ATOMIC_IADD = 234,
    SPIRVD_OP_ATOMIC_XOR = 242,
    /* Every address space a barrier orders. */
    SPIRVD_ALL_SPACES = 0xcb,
};

// Reads the type from operand 0 of the id's record, so it fits ids whose instruction starts with a
// result type. Callers test the result for null.
const cmpbe_chunk_TYPE *spirvd_type_of_value(SpirvTranslator *t, uint32_t id)
{
    return spirv_type_of(t, spirvt_operand(spirvt_record(t, id), 0));
}



// Operands are result type, result id and pointer.
int spirvd_load(SpirvTranslator *t, const uint32_t *o)
{
    SpirvAccessPath *path = spirv_variable_access_path(t, o[2]);
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, o[0]);
    if (!path)
        return 0;
    if (!d)
        return spirv_report_internal_error(t);
    SpirvValue v = {};
    if (!spirv_emit_load_value(t, &v, d, path))
        return 0;
    // The slot is written after emission succeeded, so a failed load leaves the old value under
    // this id untouched.
    t->values[o[1]] = v;
    return 1;
}

// Takes ids rather than the operand array because a store has no result. The type to write comes
// from the object, not from the pointer.
int spirvd_store(SpirvTranslator *t, uint32_t pointer, uint32_t object)
{
    SpirvAccessPath *path = spirv_variable_access_path(t, pointer);
    if (!path)
        return 0;
    const SpirvValue *value = spirv_value_of_current(t, object);
    const cmpbe_chunk_TYPE *d = spirvd_type_of_value(t, object);
    if (!value || !d)
        return spirv_value_missing(t, object);
    SpirvValue held = {};
    if (d->tppo) {
        /* A pointer stored whole: a variable's own address too. */
        held.kind = SPIRV_VALUE_POINTER;
        if (!(held.path = spirv_variable_access_path(t, object)))
            return 0;
        // held is a local, so value is valid until this function returns; the emitter is called
        // before that.
        value = &held;
    }
    return spirv_emit_store_value(t, d, path, value);
}

// o[2] points to the structure itself and o[3] is the index of the member holding the runtime
// array.
int spirvd_array_length(SpirvTranslator *t, const uint32_t *o)
{
    SpirvAccessPath *path = spirv_variable_access_path(t, o[2]);
    if (!path)
        return 0;
    const cmpbe_chunk_TYPE *p = spirvd_type_of_value(t, o[2]);
    const cmpbe_chunk_TYPE *s = p && p->tppo ? &p->tppo->pointed_type : nullptr;
    // The member list sits in one of two places, tpib or tpst. The count below must be picked with
    // the same preference, or the index check would use the wrong list's length.
    const cmpbe_chunk_TPSE *members = s && s->tpib ? s->tpib->tpse : s && s->tpst ? s->tpst->tpse : nullptr;
    const uint32_t count = s && s->tpib ? s->tpib->nof_members : s && s->tpst ? s->tpst->nof_members : 0;
    // The order matters: the index is compared with the count before members[o[3]] is read, and a
    // type with no list stops at the first test.
    if (!members || o[3] >= count || !members[o[3]].type.tpar || !path->is_buffer || !path->wide || !path->symbol)
        return spirvp_fail(t, "OpArrayLength %u names no runtime array of a storage buffer\n", o[1]);
    const cmpbe_chunk_TPSE &m = members[o[3]];
    // A zero stride cannot divide a buffer size into elements, and one above UINT32_MAX would be
    // cut short by the cast below, so both are refused.
    const uint64_t stride = spirv_type_element_count(t, &m.type.tpar->element_type, false);
    if (!stride || stride > UINT32_MAX)
        return spirvp_fail(t, "OpArrayLength %u names an array without a stride\n", o[1]);
    return spirv_set_node(t, o[1],
                          cmpbep_build_ssbo_array_length(t->shader, t->current_block, path->buffer_index,
                                                         (uint32_t)stride, m.offset, path->symbol));
}

/* The fences an atomic's memory semantics ask for: the address-space mask,
 * and whether a fence goes before (release) and after (acquire) it.
 * Semantics that are not a constant order every space on both sides, with
 * a warning. */
struct spirvd_fences {
    uint32_t mask;
    bool before, after;
};

// Semantics 0x48 (AcquireRelease and UniformMemory) give mask 0x80 with a fence on both sides;
// semantics 0 give no fence at all. result_id serves the warning alone.
spirvd_fences spirvd_semantics(SpirvTranslator *t, uint32_t semantics, uint32_t result_id)
{
    const cmpbe_spirv_id *rec = spirvt_record(t, semantics);
    if (!rec || rec->opcode != CMPBEP_SPV_OP_CONSTANT) {
        if (t->log)
            cmpbep_log_report_warning(t->log, CMPBEP_LOG_KIND_SPIRV, result_id,
                                      "MemorySemantic/Scope (id:%d) are not constants. Including all barrier address "
                                      "spaces instead.\n",
                                      (int)semantics);
        // The wide mask contains the bits 0x40, 0x80 and 0x8 that the constant case can set, so
        // unknown semantics order at least as much as known ones.
        return {SPIRVD_ALL_SPACES, true, true};
    }
    const uint32_t s = (uint32_t)spirv_constant_bits(t, semantics, 0);
    spirvd_fences f = {};
    if (s & (0x100u | 0x80u)) /* WorkgroupMemory, SubgroupMemory */
        f.mask |= 0x40u;
    if (s & (0x40u | 0x200u | 0x400u)) /* UniformMemory, CrossWorkgroupMemory, AtomicCounterMemory */
        f.mask |= 0x80u;
    if (s & 0x800u) /* ImageMemory */
        f.mask |= 0x8u;
    f.before = (s & (0x4u | 0x8u)) != 0; /* Release, AcquireRelease */
    f.after = (s & (0x2u | 0x8u)) != 0;  /* Acquire, AcquireRelease */
    return f;
}

// A fence that is not wanted counts as success, which lets spirvd_atomic chain its steps with &&.
bool spirvd_fence(SpirvTranslator *t, bool wanted, uint32_t mask)
{
    if (!wanted)
        return true;
    // A failed build is reported as lack of memory; the comparison turns the reporter's int into
    // this function's bool.
    if (!cmpbe_build_memory_fence(t->shader, t->current_block, 2, mask))
        return spirv_report_out_of_memory(t) != 0;
    return true;
}

int spirvd_atomic_body(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count);

int spirvd_atomic(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    /* The semantics operand: word 2 of a store, word 4 of the others (the
     * Equal semantics of a compare-exchange). */
    const bool store = opcode == SPIRVD_OP_ATOMIC_STORE;
    // A store has no result id, so 0 is passed for the warning.
    const spirvd_fences f = spirvd_semantics(t, store ? o[2] : o[4], store ? 0 : o[1]);
    // The short circuit keeps the order and stops at the first failure: no operation follows a
    // failed fence, and no trailing fence follows a failed operation.
    return spirvd_fence(t, f.before, f.mask) && spirvd_atomic_body(t, opcode, o, count) &&
           spirvd_fence(t, f.after, f.mask);
}

int spirvd_atomic_body(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    const bool store = opcode == SPIRVD_OP_ATOMIC_STORE;
    const uint32_t pointer = store ? o[0] : o[2];
    SpirvAccessPath *path = spirv_variable_access_path(t, pointer);
    if (!path)
        return 0;
    // A buffer path that is not wide is a uniform block, which shaders cannot write.
    if (path->is_buffer && !path->wide)
        return spirvp_fail(t, "An atomic on a uniform block\n");
    // With no result type to go by, a store takes the type of the stored value in o[3].
    const cmpbe_chunk_TYPE *d = store ? spirvd_type_of_value(t, o[3]) : spirv_type_of(t, o[0]);
    if (!d || !d->tpge || d->tpge->vector_size > 1)
        return spirvp_fail(t, "An atomic on a value that is not a scalar integer\n");
    /* Atomics keep the full width of their memory. */
    const cmpbe_type type = spirv_ir_scalar_type(d->tpge);
    const uint32_t code = cmpbep_type_element_size_code(type);
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    // Atomic loads and stores use the same emitters as plain ones; their ordering comes from the
    // fences around this call.
    if (store || opcode == SPIRVD_OP_ATOMIC_LOAD) {
        SpirvValue v = {};
        if (store) {
            const SpirvValue *value = spirv_value_of_current(t, o[3]);
            return value ? spirv_emit_store_value(t, d, path, value) : spirv_value_missing(t, o[3]);
        }
        if (!spirv_emit_load_value(t, &v, d, path))
            return 0;
        t->values[o[1]] = v;
        return 1;
    }
    cmpbep_node *address = access_path_address(t, path, b, 1, cmpbep_type_size_bytes(type));
    if (!address)
        return 0;
    cmpbep_node *r = nullptr;
    if (opcode == SPIRVD_OP_ATOMIC_COMPARE_EXCHANGE) {
        if (count < 8)
            return spirv_report_internal_error(t);
        // The instruction lists the new value before the comparator, while the builder below takes
        // the comparator first. Swapping them would store the comparator.
        cmpbep_node *value = spirv_node_at_size(t, o[6], code), *comparator = spirv_node_at_size(t, o[7], code);
        if (!value || !comparator)
            return spirv_value_missing(t, value ? o[7] : o[6]);
        r = cmpbep_build_guarded_op3(sh, b, type, CMPBE_OP_ATOMIC_CMPXCHG, address, comparator, value);
    } else if (opcode == SPIRVD_OP_ATOMIC_IINCREMENT || opcode == SPIRVD_OP_ATOMIC_IDECREMENT) {
        // The constant has the element size of the memory type, so both sides of the addition or
        // subtraction match.
        cmpbep_node *one = cmpbep_node_new_const_int(sh, b, 1, 1, code);
        r = one ? cmpbep_build_guarded_op2(sh, b, type,
                                           opcode == SPIRVD_OP_ATOMIC_IINCREMENT ? CMPBE_OP_ATOMIC_ADD
                                                                                  : CMPBE_OP_ATOMIC_SUB,
                                           address, one)
                : nullptr;
    } else {
        // Exchange is dispatched with as few as four operands, so the presence of o[5] has to be
        // checked here.
        if (count < 6)
            return spirv_report_internal_error(t);
        // Indexed by opcode minus 234, so the order must follow the opcode numbers: 236 gives
        // index 2, the signed minimum.
        static const cmpbe_op ops[] = {CMPBE_OP_ATOMIC_ADD,  CMPBE_OP_ATOMIC_SUB,  CMPBE_OP_ATOMIC_SMIN,
                                       CMPBE_OP_ATOMIC_UMIN, CMPBE_OP_ATOMIC_SMAX, CMPBE_OP_ATOMIC_UMAX,
                                       CMPBE_OP_ATOMIC_AND,  CMPBE_OP_ATOMIC_OR,   CMPBE_OP_ATOMIC_XOR};
        // Exchange is the one opcode reaching this branch from outside the table's range, so it is
        // the default.
        cmpbe_op op = CMPBE_OP_ATOMIC_XCHG;
        if (opcode >= SPIRVD_OP_ATOMIC_IADD && opcode <= SPIRVD_OP_ATOMIC_XOR)
            op = ops[opcode - SPIRVD_OP_ATOMIC_IADD];
        cmpbep_node *value = spirv_node_at_size(t, o[5], code);
        if (!value)
            return spirv_value_missing(t, o[5]);
        r = cmpbep_build_guarded_op2(sh, b, type, op, address, value);
    }
    return spirv_set_node(t, o[1], r);
}

} // namespace

// Returns 1 on success, 0 on failure and -1 when the opcode does not belong to this group, so
// callers must tell -1 from success.
int spirv_translate_memory(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    switch (opcode) {
    case SPIRVD_OP_LOAD: return count >= 3 ? spirvd_load(t, o) : spirv_report_internal_error(t);
    case SPIRVD_OP_STORE: return count >= 2 ? spirvd_store(t, o[0], o[1]) : spirv_report_internal_error(t);
    case SPIRVD_OP_COPY_MEMORY: {
        if (count < 2)
            return spirv_report_internal_error(t);
        SpirvAccessPath *from = spirv_variable_access_path(t, o[1]);
        // The target is looked up once the source is known; a missing source leaves to null, so
        // the single test below covers both.
        SpirvAccessPath *to = from ? spirv_variable_access_path(t, o[0]) : nullptr;
        const cmpbe_chunk_TYPE *p = spirvd_type_of_value(t, o[1]);
        if (!to)
            return 0;
        if (!p || !p->tppo)
            return spirv_report_internal_error(t);
        SpirvValue v = {};
        // Both halves use the type the source pointer points to, so the value is written with the
        // layout it was read with.
        return spirv_emit_load_value(t, &v, &p->tppo->pointed_type, from) &&
               spirv_emit_store_value(t, &p->tppo->pointed_type, to, &v);
    }
    case SPIRVD_OP_ARRAY_LENGTH: return count >= 4 ? spirvd_array_length(t, o) : spirv_report_internal_error(t);
    case SPIRVD_OP_ATOMIC_LOAD:
    case SPIRVD_OP_ATOMIC_STORE:
    case SPIRVD_OP_ATOMIC_EXCHANGE:
    case SPIRVD_OP_ATOMIC_COMPARE_EXCHANGE:
    case SPIRVD_OP_ATOMIC_IINCREMENT:
    case SPIRVD_OP_ATOMIC_IDECREMENT:
        return count >= 4 ? spirvd_atomic(t, opcode, o, count) : spirv_report_internal_error(t);
    default:
        // The arithmetic and bitwise atomics between these two opcodes share one path; six
        // operands are needed because the value is o[5].
        if (opcode >= SPIRVD_OP_ATOMIC_IADD && opcode <= SPIRVD_OP_ATOMIC_XOR)
            return count >= 6 ? spirvd_atomic(t, opcode, o, count) : spirv_report_internal_error(t);
        return -1;
    }
}
