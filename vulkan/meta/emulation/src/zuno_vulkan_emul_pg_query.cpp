/* Primitives-generated counting for a draw recorded while such a query is
 * active: "draw_pg_query_prepare" describes what the draw submits (its
 * primitive type, first index, count and instances, restart index) from the
 * tiler job and the index list the draw really reads, and "draw_pg_query"
 * adds the draw's primitive count to the query's result. A pipeline whose
 * geometry stage has a counting copy counts through that copy instead. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

uint64_t vkpp_address(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

/* Declared sizes of the prepare program's blocks. */
constexpr uint32_t VKPP_TILER_JOB_BLOCK = 256;
constexpr uint32_t VKPP_INDEX_BUFFER_BLOCK = 16;
constexpr uint32_t VKPP_RESULT_BLOCK = 4;

struct vkpp_prepare_uniforms {
    uint32_t has_tess;
    uint32_t has_geom;
};
static_assert(sizeof(vkpp_prepare_uniforms) == 8, "pg_query_prepare uniforms");

} // namespace

uint8_t *vkp_pg_query_jobs(vkp_draw_context *ctx, uint64_t result)
{
    const vkp_pipeline_emulation *e = ctx->emulation;
    const vkp_meta_program_binding &prepare_binding = e->bindings[VKP_EMUL_SLOT_PG_PREPARE];
    const vkp_meta_program_binding &query_binding = e->bindings[VKP_EMUL_SLOT_PG_QUERY];
    if (!prepare_binding.program || !query_binding.program)
        return nullptr;
    const vkp_emulation_stages &s = *ctx->stages;
    const bool emulated = s.tess_evaluation || s.geometry;
    drawcall_description *dc = ctx->drawcall;

    auto *description = reinterpret_cast<pg_query_description *>(
        vkp_emul_take_zeroed(ctx, 64, sizeof(pg_query_description)));
    dc->pg_query_address = gpu_uvec2_make(vkpp_address(description));

    /* The indices the draw reads: the emulated stages' output list (the
     * prepare pass points the buffer record at it), the bound index buffer,
     * or the vertex numbers themselves. */
    auto *buffer = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_emul_take_zeroed(ctx, 32, 16));
    auto *attribute = reinterpret_cast<vkp_attribute_record *>(vkp_emul_take_zeroed(ctx, 8, 8));
    if (emulated)
        attribute->buffer_format = vkp_format_integer_attribute(5, 1, 1) << 10;
    else if (ctx->params->indexed)
        vkp_emul_index_view(ctx, buffer, attribute, 1);
    else
        attribute->buffer_format = vkp_format_constant_word() << 10;

    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, prepare_binding.program, sizeof(vkpp_prepare_uniforms));
    const vkpp_prepare_uniforms uniforms = { s.tess_evaluation ? 1u : 0u, s.geometry ? 1u : 0u };
    memcpy(resources.push_constants, &uniforms, sizeof(uniforms));
    vkp_meta_storage_bind(&resources, 0, vkpp_address(description), sizeof(pg_query_description));
    if (emulated) {
        vkp_meta_storage_bind(&resources, 1, gpu_uvec2_get(dc->tiler_job_address), VKPP_TILER_JOB_BLOCK);
        vkp_meta_storage_bind(&resources, 3, vkpp_address(buffer), VKPP_INDEX_BUFFER_BLOCK);
        if (s.geometry)
            vkp_meta_storage_bind(&resources, 2, gpu_uvec2_get(dc->geom_address), GEOM_DESCRIPTION_BLOCK_BYTES);
    }
    const vkp_workgroup_count one = { 1, 1, 1 };
    vkp_draw_state *draw = ctx->draw;
    auto *prepare = reinterpret_cast<uint8_t *>(vkp_meta_build_compute_job(
        &prepare_binding, draw->backend, ctx->builder, &one, &resources.tables, "draw_pg_query_prepare"));

    vkp_meta_storage_init(&resources, ctx->builder, query_binding.program, 0);
    vkp_meta_storage_bind(&resources, 0, vkpp_address(description), sizeof(pg_query_description));
    vkp_meta_storage_bind(&resources, 4, result, VKPP_RESULT_BLOCK);
    resources.tables.attributes = vkpp_address(attribute);
    resources.tables.attribute_buffers = vkpp_address(buffer);
    auto *query = reinterpret_cast<uint8_t *>(vkp_meta_build_compute_job(
        &query_binding, draw->backend, ctx->builder, &one, &resources.tables, "draw_pg_query"));

    vkp_emul_job_link(prepare, VKP_EMUL_JOB_PG_PREPARE, 0, query);
    vkp_emul_job_link(query, VKP_EMUL_JOB_PG_QUERY, VKP_EMUL_JOB_PG_PREPARE, nullptr);
    ctx->pg_job = prepare;
    return query;
}
