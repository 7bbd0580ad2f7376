/* Checks of functions, parameters, calls, access chains, labels, branches,
 * switches, phis and returns. Every branch target must be a label of the
 * function being walked. */
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_priv.h"

// The bound is checked before the table is indexed. Opcode 0 marks an id for which no instruction
// has been recorded.
bool spirv_check_id_defined(SpirvParser *parser, uint32_t id)
{
    if (!spirvp_check_bound(parser, id))
        return false;
    if (parser->ids[id].opcode == 0)
        return spirvp_fail(parser, "Node id %d is undefined\n", (int)id);
    return true;
}

// Compares two type records by content, since a type's operand 0 is its own result id and differs
// between two declarations. Operands [5, 32, 0] and [9, 32, 0] of two integer types compare equal.
// The test is not recursive: operands that are type ids must be the same id, so vectors over 5 and
// over 9 differ.
bool spirv_type_ids_equal(const cmpbe_spirv_id *a, const cmpbe_spirv_id *b)
{
    if (a->opcode != b->opcode || a->operand_count != b->operand_count)
        return false;
    switch (a->opcode) {
    case 21: case 23: case 24: case 28: case 32: /* int, vector, matrix, array, pointer */
        return a->operands[1] == b->operands[1] && a->operands[2] == b->operands[2];
    case 22: case 29: case 38: /* float, runtime array, pipe */
        return a->operands[1] == b->operands[1];
    case 30: case 31: case 33: /* struct, opaque, function */
        // These types have a variable number of operands. The counts were found equal above, so
        // the comparison stays within both lists.
        return memcmp(a->operands + 1, b->operands + 1, (a->operand_count - 1) * sizeof(uint32_t)) == 0;
    default:
        // Types such as void and bool have no operand besides their id, so having the same opcode
        // settles it.
        if (a->opcode >= 19 && a->opcode <= 38)
            return true;
        // For anything that is not a type the first two operands must match, and the count is
        // tested first so that both exist.
        return a->operand_count >= 2 && a->operands[0] == b->operands[0] && a->operands[1] == b->operands[1];
    }
}

/* The record of `id`'s result type, which must be defined and a type. */
static const cmpbe_spirv_id *spirvp_result_type(SpirvParser *parser, const cmpbe_spirv_id *value)
{
    // Operand 0 is a result type only in an instruction that yields a value, so callers check for
    // CMPBE_SPIRV_KIND_VALUE before coming here.
    uint32_t type = value->operands[0];
    if (!spirv_check_id_defined(parser, type))
        return nullptr;
    const cmpbe_spirv_id *t = &parser->ids[type];
    if (t->kind != CMPBE_SPIRV_KIND_TYPE) {
        spirvp_fail(parser, "Unexpected use of node %u, expected type\n", type);
        return nullptr;
    }
    return t;
}

// Both ids are checked for definition and kind before their types are compared. The comparison is
// by content, so a value whose type was declared under another id can still pass.
bool spirv_check_value_of_type(SpirvParser *parser, uint32_t id, uint32_t type_id)
{
    if (!spirv_check_id_defined(parser, id) || !spirv_check_id_defined(parser, type_id))
        return false;
    const cmpbe_spirv_id *v = &parser->ids[id];
    if (v->kind != CMPBE_SPIRV_KIND_VALUE)
        return spirvp_fail(parser, "Unexpected use of node %u, expected value\n", id);
    if (parser->ids[type_id].kind != CMPBE_SPIRV_KIND_TYPE)
        return spirvp_fail(parser, "Unexpected use of node %u, expected type\n", type_id);
    const cmpbe_spirv_id *t = spirvp_result_type(parser, v);
    if (!t)
        return false;
    if (!spirv_type_ids_equal(t, &parser->ids[type_id]))
        return spirvp_fail(parser, "Unexpected use of node %u, expected node of type %u\n", id, type_id);
    return true;
}

/* Whether `label` is an OpLabel of the function being walked (bound-checked). */
static bool spirvp_is_local_label(SpirvParser *parser, uint32_t label)
{
    if (label >= parser->id_bound)
        return false;
    const cmpbe_spirv_id *rec = &parser->ids[label];
    // The opcode is tested first, so value.function is read only from a label's record. A label
    // that belongs to another function is rejected by the second test.
    return rec->opcode == CMPBEP_SPV_OP_LABEL && rec->value.function == parser->current_function;
}

int spirv_handle_function(SpirvParser *parser, const uint32_t *operands)
{
    if (parser->in_function)
        return spirvp_fail(parser, "Unexpected inner function\n");
    uint32_t id = operands[1];
    // The state is set before the skip test because a skipped function still has to be entered:
    // its labels consult current_function, and its end is refused unless in_function is set.
    parser->in_function = 1;
    parser->current_function = id;
    parser->parameter_index = 0;
    if (parser->ids[id].skip)
        return 1;
    return parser->on_function(id, id == parser->entry_function);
}

int spirv_handle_function_parameter(SpirvParser *parser, const uint32_t *operands)
{
    if (!parser->on_function_parameter(operands[1], operands[0], parser->parameter_index))
        return 0;
    // The index advances only after the callback succeeds, so the callback sees 0, 1, 2 and so on
    // within a function. spirv_handle_function sets it back to 0.
    parser->parameter_index++;
    return 1;
}

int spirv_handle_function_end(SpirvParser *parser, const uint32_t *operands)
{
    (void)operands;
    if (!parser->in_function)
        return spirvp_fail(parser, "Unexpected function end\n");
    // Only in_function is cleared. current_function keeps its value, which the skip test and the
    // entry-point comparison below still need.
    parser->in_function = 0;
    if (parser->ids[parser->current_function].skip)
        return 1;
    return parser->on_function_end(parser->current_function == parser->entry_function);
}

int spirv_handle_function_call(SpirvParser *parser, const uint32_t *operands)
{
    return parser->on_function_call(operands, parser->operand_count);
}

int spirv_handle_access_chain(SpirvParser *parser, const uint32_t *operands)
{
    if (!spirv_check_id_defined(parser, operands[0]) || !spirv_check_id_defined(parser, operands[2]))
        return 0;
    return parser->on_access_chain(operands[1]);
}

int spirv_handle_phi(SpirvParser *parser, const uint32_t *operands)
{
    // The operands are a result type, a result id and then pairs of value and parent label, so
    // their number is even. With the leading opcode word the instruction length is odd: two pairs
    // make 6 operands and 7 words. The inputs are checked in spirv_resolve_phi, since a loop's phi
    // may name a value defined further on.
    if (parser->operand_count & 1)
        return spirvp_fail(parser, "Phi instruction word length must be odd\n");
    return parser->on_phi(operands, parser->current_label);
}

int spirv_handle_label(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t id = operands[0];
    if (!spirv_check_id_defined(parser, id))
        return 0;
    if (!parser->in_function)
        return spirvp_fail(parser, "Unexpected label with id %d found outside function\n", (int)id);
    // Labels of a skipped function are accepted without a callback, and current_label is not
    // changed.
    if (parser->ids[parser->current_function].skip)
        return 1;
    parser->current_label = id;
    // Recording the owner is what lets spirvp_is_local_label accept this label as a target within
    // the same function. current_label is the block that later branches and phis are reported
    // from.
    parser->ids[id].value.function = parser->current_function;
    return parser->on_label(id);
}

int spirv_handle_branch(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t target = operands[0];
    if (!spirv_check_id_defined(parser, target))
        return 0;
    if (!spirvp_is_local_label(parser, target))
        return spirvp_fail(parser, "Branch refers to invalid label id (%u)\n", target);
    return parser->on_branch(parser->current_label, target);
}

int spirv_handle_branch_conditional(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t condition = operands[0], if_true = operands[1], if_false = operands[2];
    if (!spirv_check_id_defined(parser, if_true) || !spirv_check_id_defined(parser, if_false))
        return 0;
    // Both targets are tested before the callback, so it is never given a pair in which one label
    // belongs to another function.
    if (!spirvp_is_local_label(parser, if_true))
        return spirvp_fail(parser, "True branch refers to invalid label id (%u)\n", if_true);
    if (!spirvp_is_local_label(parser, if_false))
        return spirvp_fail(parser, "False branch refers to invalid label id (%u)\n", if_false);
    return parser->on_branch_conditional(parser->current_label, condition, if_true, if_false);
}

int spirv_handle_switch(SpirvParser *parser, const uint32_t *operands)
{
    static const char bad_selector[] = "Error in switch, expected scalar integer selector\n";
    uint32_t selector = operands[0], fallback = operands[1];
    // The selector must be a value whose result type is an integer type. The literal width below
    // is read from that type, so these tests have to come first.
    if (!spirvp_check_bound(parser, selector))
        return 0;
    const cmpbe_spirv_id *s = &parser->ids[selector];
    if (s->opcode == 0 || s->kind != CMPBE_SPIRV_KIND_VALUE)
        return spirvp_fail(parser, "%s", bad_selector);
    uint32_t type = s->operands[0];
    if (type >= parser->id_bound || parser->ids[type].opcode != CMPBEP_SPV_OP_TYPE_INT)
        return spirvp_fail(parser, "%s", bad_selector);
    if (!spirvp_is_local_label(parser, fallback))
        return spirvp_fail(parser, "Error in switch, invalid default id (%u)\n", fallback);
    /* Case literals take the selector's width: one word, or two for 64 bits. */
    uint32_t literal_words = parser->ids[type].operands[1] > 32 ? 2 : 1;
    uint32_t step = literal_words + 1;
    // After the selector and the default label, the operands must divide evenly into cases of one
    // literal and one label. Otherwise the loop below would take literal words for labels.
    if ((parser->operand_count - 2) % step != 0)
        return spirvp_fail(parser, "Switch instruction should have an odd instruction word length\n");
    // Visits just the labels. With a 32-bit selector and two cases there are 6 operands and the
    // labels are at 3 and 5; with a 64-bit selector there are 8 and the labels are at 4 and 7.
    for (uint32_t i = 2 + literal_words; i < parser->operand_count; i += step)
        if (!spirvp_is_local_label(parser, operands[i]))
            return spirvp_fail(parser, "Error in switch, invalid label id (%u)\n", operands[i]);
    return parser->on_switch(operands, parser->operand_count, parser->current_label);
}

int spirv_handle_kill(SpirvParser *parser, const uint32_t *operands)
{
    (void)operands;
    return parser->on_kill();
}

/* The result type of the function being walked, bound-checked. */
static const cmpbe_spirv_id *spirvp_return_type(SpirvParser *parser)
{
    // Operand 0 of a function's record is its result type. Callers test in_function first, because
    // current_function still names the last function after its end.
    uint32_t type = parser->ids[parser->current_function].operands[0];
    if (!spirv_check_id_defined(parser, type))
        return nullptr;
    return &parser->ids[type];
}

int spirv_handle_return(SpirvParser *parser, const uint32_t *operands)
{
    (void)operands;
    if (!parser->in_function)
        return spirvp_fail(parser, "Unexpected return outside function\n");
    const cmpbe_spirv_id *type = spirvp_return_type(parser);
    if (!type)
        return 0;
    // A return without a value is accepted only in a function whose result type is void.
    if (type->opcode != CMPBEP_SPV_OP_TYPE_VOID)
        return spirvp_fail(parser, "Unexpected void return in a function (%u) not declared with void return type\n",
                           parser->current_function);
    return parser->on_return();
}

int spirv_handle_return_value(SpirvParser *parser, const uint32_t *operands)
{
    if (!parser->in_function)
        return spirvp_fail(parser, "Unexpected return outside function\n");
    uint32_t value = operands[0];
    if (!spirv_check_id_defined(parser, value))
        return 0;
    // The declared result type is taken from the function's record, and the returned value's type
    // is compared with it by content.
    uint32_t type = parser->ids[parser->current_function].operands[0];
    if (!spirv_check_value_of_type(parser, value, type))
        return 0;
    return parser->on_return_value(value);
}

int spirv_handle_unreachable(SpirvParser *parser, const uint32_t *operands)
{
    (void)operands;
    if (!parser->in_function)
        return spirvp_fail(parser, "Unexpected 'unreachable' outside function\n");
    return parser->on_unreachable();
}

// Checks a phi's inputs and then passes them on together. The caller must have operand_count set
// for this phi and current_function naming the function that holds it, because the parent labels
// are tested against that function.
bool spirv_resolve_phi(SpirvParser *parser, const uint32_t *operands)
{
    uint32_t n = parser->operand_count;
    uint32_t phi = operands[1];
    if (n >= 3) {
        if (!spirv_check_id_defined(parser, operands[0]))
            return false;
        const cmpbe_spirv_id *type = &parser->ids[operands[0]];
        if (type->kind != CMPBE_SPIRV_KIND_TYPE)
            return spirvp_fail(parser, "Unexpected use of node %u, expected type\n", operands[0]);
        // Each step takes a value and its parent label. With 6 operands i is 2 and then 4. A phi
        // with no pairs skips all checks and goes straight to the callback.
        for (uint32_t i = 2; i + 1 < n; i += 2) {
            uint32_t value = operands[i], parent = operands[i + 1];
            if (!spirvp_check_bound(parser, value))
                return false;
            if (parser->ids[value].kind != CMPBE_SPIRV_KIND_VALUE || parser->ids[value].opcode == 0) {
                // An id that was never defined also fails the kind test, so it is picked out here
                // to get its own message.
                if (parser->ids[value].opcode == 0)
                    return spirvp_fail(parser, "Node id %d is undefined\n", (int)value);
                return spirvp_fail(parser, "Unexpected argument (%u) in phi (%u), expected value\n", value, phi);
            }
            const cmpbe_spirv_id *vt = spirvp_result_type(parser, &parser->ids[value]);
            if (!vt)
                return false;
            if (!spirv_type_ids_equal(vt, type))
                return spirvp_fail(parser, "Unexpected use of node %u, expected node of type %u\n", value,
                                   operands[0]);
            if (!spirvp_is_local_label(parser, parent))
                return spirvp_fail(parser, "Unexpected argument (%u) in phi (%u), invalid label\n", parent, phi);
        }
    }
    return parser->on_phi_inputs(operands, n, phi);
}
