/* Shader records: the stage descriptor, the module record, the shader's
 * queries and its destruction. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"

// Stores the options pointer as given rather than a copy, so the options must outlive the
// descriptor. Returns null when the arena cannot supply the record.
cmpbep_shader_desc *cmpbep_shader_desc_new(cmpbep_pool *arena, uint32_t kind, cmpbe_options *options)
{
    cmpbep_shader_desc *desc = static_cast<cmpbep_shader_desc *>(cmpbep_pool_alloc(arena, sizeof(*desc)));
    if (!desc)
        return nullptr;
    desc->kind = kind;
    desc->options = options;
    desc->entry_point = 1;
    desc->backend_compile = cmpbep_backend_compile;
    return desc;
}

// Copies shader->desc into the module, so the descriptor has to be set on the shader before this
// runs.
cmpbep_module *cmpbep_module_new(cmpbep_shader *shader)
{
    cmpbep_pool *arena = shader->arena;
    cmpbep_module *m = static_cast<cmpbep_module *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_module)));
    if (!m)
        return nullptr;
    m->shader = shader;
    m->node_counter = 1;
    m->block_counter = 1;
    m->desc = shader->desc;
    m->call_graph = cmpbep_graph_new(arena, nullptr, nullptr, sizeof(cmpbep_function), sizeof(cmpbep_graph_edge), 1);
    m->metadata = cmpbep_meta_dict_new(arena);
    if (!m->call_graph || !m->metadata)
        return nullptr;
    // Attached only once the call graph and the metadata exist; a failure above leaves
    // shader->module as it was.
    shader->module = m;
    return m;
}

// Accepts null. The backend state goes first, while the pools are still there. The shader record
// itself is read after the arena is freed, so it must not live in that arena.
void cmpbep_shader_destroy(cmpbep_shader *shader)
{
    if (!shader)
        return;
    cmpbep_backend_state_destroy(shader);
    cmpbep_pool_free_all(shader->arena);
    // The arena may be the shader's own embedded pool; the test keeps that pool from being freed
    // twice.
    if (shader->arena != &shader->pool)
        cmpbep_pool_free_all(&shader->pool);
    // Last, because the callback receives the record itself; with no callback the record stays
    // with its owner.
    if (shader->free)
        shader->free(shader);
}

int cmpbep_shader_is_graphics_backend(const cmpbep_shader *shader)
{
    return shader->source_language == CMPBEP_BACKEND_GLES || shader->source_language == CMPBEP_BACKEND_SPIRV;
}

int cmpbep_shader_query_hw59(const cmpbep_shader *shader)
{
    return cmpbe_hw_has_feature(cmpbep_shader_get_options(shader)->hw_rev, 59) != 0;
}

int cmpbep_shader_query_hw59_enabled(const cmpbep_shader *shader)
{
    return cmpbep_shader_get_options(shader)->paged_uniforms && cmpbep_shader_query_hw59(shader);
}

// The GLES test comes first and wins even when essl_on_spirv is set. With value 5, GLES gets a new
// constant 5, another language with essl_on_spirv gets a new constant 0, and otherwise the given
// node comes back and nothing is made.
cmpbep_node *cmpbep_shader_select_constant(cmpbep_shader *shader, cmpbep_block *block, uint64_t value,
                                           cmpbep_node *node)
{
    if (shader->source_language == CMPBEP_BACKEND_GLES)
        return cmpbep_node_new_const_int(shader, block, (int64_t)value, 1, CMPBEP_SIZE_CODE_32);
    if (cmpbep_shader_get_options(shader)->essl_on_spirv)
        return cmpbep_node_new_const_int(shader, block, 0, 1, CMPBEP_SIZE_CODE_32);
    return node;
}

int cmpbep_shader_is_single_view_vertex(const cmpbep_shader *shader)
{
    return cmpbep_shader_kind(shader) == CMPBEP_STAGE_VERTEX &&
           cmpbep_meta_get_int(shader->module->metadata, "gles.vert.num_views") == 0 &&
           shader->source_language != CMPBEP_BACKEND_SPIRV;
}

void *cmpbep_shader_alloc(cmpbep_shader *shader, uint64_t size)
{
    return cmpbep_pool_alloc(shader->arena, size);
}
