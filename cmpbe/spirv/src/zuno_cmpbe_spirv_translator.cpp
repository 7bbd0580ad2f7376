/* The translator frame: the entry the compiler driver calls, the value
 * table, the interface lists and the control-flow callbacks. Callbacks
 * whose translation is not built yet fail the translation with an internal
 * error naming themselves, so that no module is reported translated when
 * part of it was not. */
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"

#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

SpirvTranslator::~SpirvTranslator()
{
    spirv_parser_destroy(this);
}

void spirv_translator_init(SpirvTranslator *translator, cmpbep_shader *shader, const char *entry_point_name,
                           const cmpbe_spirv_specialization *specialization)
{
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    spirv_parser_init(translator, shader->arena, entry_point_name, shader->log, cmpbep_shader_kind(shader),
                      options ? options->hw_rev : 0);
    translator->shader = shader;
    translator->specialization = specialization;
    translator->ir_function = nullptr;
    translator->current_block = nullptr;
    translator->values = nullptr;
    translator->scratch_value = nullptr;
    memset(translator->fragment_outputs, 0, sizeof translator->fragment_outputs);
    memset(&translator->depth_output, 0, sizeof translator->depth_output);
    memset(&translator->sample_mask_output, 0, sizeof translator->sample_mask_output);
    memset(&translator->outputs, 0, sizeof translator->outputs);
    memset(&translator->inputs, 0, sizeof translator->inputs);
    translator->uses_component = 0;
    translator->constant_refused = 0;
    translator->initializers_stored = 0;
    translator->constant_memo = nullptr;
    memset(translator->descriptor_loads, 0, sizeof translator->descriptor_loads);
    translator->descriptor_load_next = 0;
    translator->return_slot = nullptr;
    translator->composite_depth = 0;
    translator->whole_value_steps = 0;
}

uint32_t cmpbep_spirv_translate(cmpbep_shader *shader, const uint32_t *words, uint32_t word_count,
                                const char *entry_point_name, const cmpbe_spirv_specialization *specialization)
{
    SpirvTranslator translator;
    spirv_translator_init(&translator, shader, entry_point_name ? entry_point_name : "main", specialization);
    if (!cmpbep_spirv_parse(&translator, words, word_count))
        return 3;
    /* The parser does not check every rule of a valid module (a value used
     * where its definition does not dominate, operands of another type):
     * IR that breaks any of the verifier's rules is refused here, before
     * any pass sees it. */
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        if (!spirv_verify_translated(shader, c->function))
            return 3;
    return 0;
}

bool spirv_verify_translated(cmpbep_shader *shader, cmpbep_function *function)
{
    char message[256];
    if (cmpbep_ir_verify_function_rules(function, CMPBEP_VERIFY_ALL, message, sizeof message))
        return true;
    if (shader->log)
        cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_SPIRV, 0, "The module does not translate into valid IR: %s\n",
                          message);
    return false;
}

bool spirv_take_value_steps(SpirvTranslator *translator, uint32_t count)
{
    if (count <= SPIRV_MAX_WHOLE_VALUE_STEPS - translator->whole_value_steps) {
        translator->whole_value_steps += count;
        return true;
    }
    translator->whole_value_steps = SPIRV_MAX_WHOLE_VALUE_STEPS;
    return spirvp_fail(translator, "Whole composite values of the module need more than %u values\n",
                       SPIRV_MAX_WHOLE_VALUE_STEPS) != 0;
}

int spirv_not_built(SpirvTranslator *translator, const char *callback)
{
    if (translator->log)
        cmpbep_log_report(translator->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "Internal compiler error: the SPIR-V translation of %s is not available\n", callback);
    return 0;
}

bool spirv_interface_list_append(SpirvTranslator *translator, spirv_interface_list *list, SpirvValue *variable,
                                 uint32_t location, uint32_t id)
{
    if (list->count == list->capacity) {
        /* Geometric growth: a module may declare many interface variables. */
        if (list->capacity >= UINT32_MAX / 2)
            return false;
        uint32_t capacity = list->capacity ? list->capacity * 2 : 16;
        spirv_interface_entry *entries = static_cast<spirv_interface_entry *>(
            cmpbep_pool_alloc(translator->parse_pool, (uint64_t)capacity * sizeof(spirv_interface_entry)));
        if (!entries)
            return false;
        if (list->count)
            memcpy(entries, list->entries, (size_t)list->count * sizeof(spirv_interface_entry));
        list->entries = entries;
        list->capacity = capacity;
    }
    list->entries[list->count++] = spirv_interface_entry{variable, location, id};
    return true;
}

/* ---- Value table ------------------------------------------------------------------ */

int SpirvTranslator::on_begin_module()
{
    const uint64_t records = (uint64_t)id_bound + 1;
    values = static_cast<SpirvValue *>(cmpbep_pool_alloc(parse_pool, records * sizeof(SpirvValue)));
    constant_memo = static_cast<spirv_constant_memo **>(
        cmpbep_pool_alloc(parse_pool, records * sizeof(spirv_constant_memo *)));
    if (!values || !constant_memo)
        return spirv_report_out_of_memory(this);
    scratch_value = &values[id_bound];
    return 1;
}

/* ---- Control flow ---------------------------------------------------------------- */

int SpirvTranslator::on_label(uint32_t label_id)
{
    if (!ir_function)
        return spirv_report_internal_error(this);
    cmpbep_block *block = cmpbep_block_new(shader, ir_function);
    if (!block)
        return spirv_report_out_of_memory(this);
    /* The fall-through to the next label, replaced by the block's own
     * terminator in the body walk. */
    if (current_block && !cmpbep_block_set_terminator(shader, current_block, CMPBE_TERM_KIND_JUMP, nullptr, block,
                                                      nullptr))
        return spirv_report_out_of_memory(this);
    current_block = block;
    values[label_id].kind = SPIRV_VALUE_BLOCK;
    values[label_id].value = block;
    return 1;
}

/* The IR block of a label id, or null (after the message) when the id
 * names none. */
static cmpbep_block *spirvt_block_of(SpirvTranslator *t, uint32_t label)
{
    if (label < t->id_bound && t->values[label].kind == SPIRV_VALUE_BLOCK)
        return static_cast<cmpbep_block *>(t->values[label].value);
    spirv_report_internal_error(t);
    return nullptr;
}

int SpirvTranslator::on_branch(uint32_t label, uint32_t target)
{
    cmpbep_block *from = spirvt_block_of(this, label);
    cmpbep_block *to = from ? spirvt_block_of(this, target) : nullptr;
    if (!to)
        return 0;
    if (to->function != from->function)
        return spirvp_fail(this, "Branch to label %u of another function\n", target);
    if (!cmpbep_block_set_terminator(shader, from, CMPBE_TERM_KIND_JUMP, nullptr, to, nullptr))
        return spirv_report_out_of_memory(this);
    return 1;
}

/* The exit block of the function being translated, which the current
 * block must not be: a function whose body has no label has no block of
 * its own to end. Null after the message. */
static cmpbep_block *spirvt_exit_block(SpirvTranslator *t)
{
    if (!t->ir_function || !t->ir_function->cfg || !t->ir_function->cfg->exit) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    cmpbep_block *exit = t->ir_function->cfg->exit;
    if (!t->current_block || t->current_block == exit) {
        spirvp_fail(t, "Function body instruction outside a block\n");
        return nullptr;
    }
    return exit;
}

int SpirvTranslator::on_return()
{
    cmpbep_block *exit = spirvt_exit_block(this);
    if (!exit)
        return 0;
    if (!cmpbep_block_set_terminator(shader, current_block, CMPBE_TERM_KIND_JUMP, nullptr, exit, nullptr))
        return spirv_report_out_of_memory(this);
    current_block = nullptr;
    return 1;
}

int SpirvTranslator::on_unreachable()
{
    return on_return();
}

int SpirvTranslator::on_kill()
{
    /* KILL on an all-true condition, then the way out; the block stays
     * current (what follows is unreachable but still translated). */
    cmpbep_block *exit = spirvt_exit_block(this);
    if (!exit)
        return 0;
    if (!cmpbep_build_discard(shader, current_block, 0, nullptr, 0, 0) ||
        !cmpbep_block_set_terminator(shader, current_block, CMPBE_TERM_KIND_JUMP, nullptr, exit, nullptr))
        return spirv_report_out_of_memory(this);
    return 1;
}

int SpirvTranslator::on_function_end(int is_entry)
{
    (void)is_entry;
    ir_function = nullptr;
    current_block = nullptr;
    return 1;
}

int SpirvTranslator::on_enter_function(uint32_t function_id)
{
    if (function_id >= id_bound || values[function_id].kind != SPIRV_VALUE_FUNCTION)
        return spirv_report_internal_error(this);
    ir_function = static_cast<cmpbep_function *>(values[function_id].value);
    current_block = ir_function->cfg ? ir_function->cfg->entry : nullptr;
    memset(descriptor_loads, 0, sizeof descriptor_loads);
    if (function_id == entry_function && !initializers_stored) {
        initializers_stored = 1;
        return spirv_store_module_initializers(this);
    }
    return 1;
}

int SpirvTranslator::on_enter_block(uint32_t label_id)
{
    cmpbep_block *block = spirvt_block_of(this, label_id);
    if (!block)
        return 0;
    current_block = block;
    memset(descriptor_loads, 0, sizeof descriptor_loads);
    return 1;
}

int SpirvTranslator::on_type(uint32_t type_id)
{
    return spirv_translate_type(this, type_id) != nullptr;
}

