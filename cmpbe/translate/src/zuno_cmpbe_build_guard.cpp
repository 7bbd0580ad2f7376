/* Side-effect guards for helper invocations: on hardware where a helper
 * lane's memory writes would reach memory, a fragment shader's writing
 * node becomes a call of a small function that does the write only for a
 * lane that is not a helper. One guard function per op and operand types,
 * shared by the whole module. */
#include <stdio.h>
#include <string.h>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* The hardware issue: helper invocations' writes reach memory. */
constexpr uint32_t helper_writes_issue = 6;

/* "gl_zuno_side_effect_<OP>" and one "_<type word>" per operand, in
 * operand order: every operand's type is named and nothing is cut, so two
 * nodes share a guard exactly when their calls have the same signature. */
const char *guard_name(cmpbep_shader *shader, const cmpbep_node *node)
{
    const char *token = cmpbep_op_token(node->op);
    if (!token)
        return nullptr;
    const uint32_t count = cmpbep_node_operand_count(node);
    const size_t size = strlen("gl_zuno_side_effect_") + strlen(token) + 9u * count + 1;
    char *name = static_cast<char *>(cmpbep_pool_alloc(shader->arena, size));
    if (!name)
        return nullptr;
    size_t at = (size_t)snprintf(name, size, "gl_zuno_side_effect_%s", token);
    for (uint32_t i = 0; i < count; ++i)
        at += (size_t)snprintf(name + at, size - at, "_%x", (unsigned)cmpbep_node_get_operand(node, i)->type);
    return name;
}

/* The guard function of `node`: entry E branches on the helper test to
 * the exit X, else through the body B doing the node's work. */
cmpbep_function *make_guard(cmpbep_shader *shader, const cmpbep_node *node, const char *name)
{
    const uint32_t count = cmpbep_node_operand_count(node);
    const int has_result = cmpbep_node_reads_memory(node);
    cmpbe_type *params = static_cast<cmpbe_type *>(cmpbep_pool_alloc(shader->arena, (count + 1) * sizeof(cmpbe_type)));
    cmpbep_node **args = static_cast<cmpbep_node **>(cmpbep_pool_alloc(shader->arena, (count + 1) * sizeof(cmpbep_node *)));
    if (!params || !args)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        params[i] = cmpbep_node_get_operand(node, i)->type;
    cmpbep_function *f = cmpbe_build_function(shader, has_result ? 1 : 0, has_result ? &node->type : nullptr, name, 0,
                                              count, count ? params : nullptr);
    cmpbep_block *entry = f ? cmpbe_build_block(shader, f) : nullptr;
    cmpbep_block *body = entry ? cmpbe_build_block(shader, f) : nullptr;
    cmpbep_block *exit = body ? cmpbe_build_block(shader, f) : nullptr;
    if (!exit)
        return nullptr;
    cmpbep_build_function_first(shader, f);
    cmpbep_node *helper = cmpbep_essl2ir_coverage_empty(shader, entry);
    if (!helper || !cmpbe_build_set_terminator(shader, entry, CMPBE_TERM_KIND_JUMP, helper, exit, body))
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (!(args[i] = cmpbe_build_getparam(shader, entry, params[i], i)))
            return nullptr;
    cmpbep_node *work = cmpbep_node_new_opn(shader, body, node->op, node->type, count, args);
    if (!work)
        return nullptr;
    memcpy(work->attrs.words, node->attrs.words, 4 * sizeof(uint32_t));
    cmpbep_node_schedule_in_block(work, body);
    body->last_side_effect = work;
    if (!cmpbe_build_set_terminator(shader, body, CMPBE_TERM_KIND_JUMP, nullptr, exit, nullptr))
        return nullptr;
    if (!has_result)
        return cmpbe_build_return(shader, exit, 0, nullptr) ? f : nullptr;
    cmpbep_node *skipped = cmpbe_build_op0(shader, entry, CMPBE_OP_UNDEF, node->type);
    cmpbep_node *phi = skipped ? cmpbe_build_phi(shader, exit, node->type) : nullptr;
    if (!phi || !cmpbe_build_phi_input(shader, exit, phi, work, body) ||
        !cmpbe_build_phi_input(shader, exit, phi, skipped, entry))
        return nullptr;
    return cmpbe_build_return(shader, exit, 1, &phi) ? f : nullptr;
}

} // namespace

cmpbep_node *cmpbep_build_side_effect_guard(cmpbep_shader *shader, cmpbep_node *node)
{
    if (!node || !shader->desc || shader->desc->kind != CMPBEP_STAGE_FRAGMENT || !cmpbep_node_writes_memory(node) ||
        !cmpbe_hw_has_issue(cmpbep_shader_get_options(shader)->hw_rev, helper_writes_issue))
        return node;
    if (shader->source_language == CMPBEP_BACKEND_SPIRV &&
        !cmpbep_meta_set_int(shader->module->metadata, "spirv.needs_side_effect_guard", 1))
        return nullptr;
    const char *name = guard_name(shader, node);
    if (!name)
        return nullptr;
    cmpbep_function *guard = cmpbep_function_find(shader, name);
    if (!guard && !(guard = make_guard(shader, node, name)))
        return nullptr;
    const uint32_t count = cmpbep_node_operand_count(node);
    cmpbep_node **args = static_cast<cmpbep_node **>(cmpbep_pool_alloc(shader->arena, (count + 1) * sizeof(cmpbep_node *)));
    if (!args)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        args[i] = cmpbep_node_get_operand(node, i);
    /* The call is ordered after the node; once the node goes, its
     * neighbours' order passes through the call. */
    cmpbep_node *call = cmpbe_build_call(shader, node->block, guard, count, args);
    if (!call)
        return nullptr;
    cmpbep_node *result = cmpbep_node_reads_memory(node)
                              ? cmpbe_build_getresult(shader, node->block, node->type, call, 0)
                              : call;
    if (!result || !cmpbep_node_bridge_order(node))
        return nullptr;
    cmpbep_node_free(node);
    return result;
}

void cmpbep_build_function_first(cmpbep_shader *shader, cmpbep_function *f)
{
    for (cmpbep_function_cell **link = &shader->module->functions; *link; link = &(*link)->next) {
        cmpbep_function_cell *c = *link;
        if (c->function != f)
            continue;
        *link = c->next;
        c->next = shader->module->functions;
        shader->module->functions = c;
        return;
    }
}

int cmpbep_build_reserve_function_name(cmpbep_shader *shader, const char *name)
{
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        if (strcmp(c->function->name, name) != 0)
            continue;
        const size_t length = strlen(name);
        char *moved = static_cast<char *>(cmpbep_shader_alloc(shader, length + 3));
        if (!moved)
            return 0;
        memcpy(moved, name, length);
        memcpy(moved + length, "$0", 3);
        c->function->name = moved;
    }
    return 1;
}
