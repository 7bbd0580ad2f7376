/* The index scan of an indexed draw: one compute job of an "index_scan"
 * program that finds the smallest and largest index the draw reads and
 * leaves them in the draw's drawcall description, where the scheduler's
 * drawcalls program turns them into the vertex range to shade. The job runs
 * before the batch job (the scheduler's scan list); it reads the draw's
 * parameters (the application's command for an indirect draw) and the
 * bound index buffer through two views on it. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

constexpr vkp_internal_shader_id VKPP_INDEX_SCAN_FIRST = VKP_INDEX_SCAN_FIRST_PROGRAM;
constexpr uint32_t VKPP_PARAMS_BYTES = sizeof(draw_indexed_indirect_parameters);
/* The buffer record (32-aligned) and the two attribute records (8-aligned),
 * each with its worst alignment gap. */
constexpr uint32_t VKPP_VIEW_BYTES = 16 + 31 + 16 + 7;

uint32_t vkpp_max(uint32_t a, uint32_t b) { return a > b ? a : b; }

void vkpp_worst(vkp_job_request_part *worst, const vkp_job_request_part &p)
{
    worst->size = vkpp_max(worst->size, p.size);
    worst->alignment = vkpp_max(worst->alignment, p.alignment);
    worst->flags |= p.flags;
}

uint8_t *vkpp_take_zeroed(vkp_job_builder *builder, uint32_t alignment, uint32_t size)
{
    uint8_t *p = vkp_job_builder_take_gpu(builder, alignment, size);
    memset(p, 0, size);
    return p;
}

uint32_t vkpp_width_log2(uint32_t index_size)
{
    return index_size == 1 ? 3u : index_size == 2 ? 4u : 5u;
}

} // namespace

uint32_t vkp_index_scan_program(uint32_t index_size, uint32_t restart_index, uint32_t indirect_or_offset)
{
    static const uint8_t slots[8] = { 0, 4, 1, 3, 0, 4, 2, 3 };
    const uint32_t k = (index_size < 3 ? 4u : 0u) + (restart_index ? 2u : 0u) + (indirect_or_offset ? 1u : 0u);
    return VKPP_INDEX_SCAN_FIRST + slots[k];
}

uint32_t vkp_index_scan_work_groups_log2(uint32_t index_count, uint32_t indirect)
{
    if (indirect || index_count >= 1152)
        return 3;
    const uint32_t n = index_count / 128 > 1 ? index_count / 128 : 1u;
    uint32_t log2 = 0;
    while ((1u << log2) < n)
        ++log2;
    return log2;
}

void vkp_index_scan_requirements(const vkp_meta_program_binding bindings[VKP_EMUL_INDEX_SCANS],
                                 const vkp_meta_device_state *meta, vkp_job_request *request)
{
    vkp_job_request worst = {};
    for (uint32_t k = 0; k < VKP_EMUL_INDEX_SCANS; ++k) {
        const vkp_program_record *program = bindings[k].program;
        if (!program)
            continue;
        vkp_job_request one = vkp_meta_storage_memory_req(program, 0);
        vkp_job_request_part_grow(&one.gpu, 32, VKPP_VIEW_BYTES);
        vkp_meta_job_add_requirements(&bindings[k], &one, meta);
        vkpp_worst(&worst.host, one.host);
        vkpp_worst(&worst.gpu, one.gpu);
        vkpp_worst(&worst.heap, one.heap);
    }
    vkp_job_request_add(request, &worst);
}

uint8_t *vkp_index_scan_job(vkp_draw_context *ctx, const vkp_draw_params *params)
{
    vkp_draw_state *draw = ctx->draw;
    drawcall_description *dc = ctx->drawcall;
    const vkp_index_buffer_state &ib = draw->index_buffer;
    const bool indirect = params->is_indirect != 0;
    const uint32_t id = vkp_index_scan_program(ib.index_size, dc->index_scan_restart_index,
                                               indirect || params->direct.vertex_offset != 0);
    const vkp_meta_program_binding &binding = ctx->emulation->bindings[VKP_EMUL_SLOT_INDEX_SCAN + id -
                                                                       VKPP_INDEX_SCAN_FIRST];
    const vkp_program_record *program = binding.program;
    if (!program)
        return nullptr;

    dc->index_scan_work_groups_log2 = vkp_index_scan_work_groups_log2(params->direct.count, indirect);
    dc->index_scan_minimum = 0xFFFFFFFFu;
    dc->index_scan_maximum = 0;
    const vkp_workgroup_count groups = { 1u << dc->index_scan_work_groups_log2, 1, 1 };
    const uint64_t param_address = gpu_uvec2_get(dc->param_buffer_address);
    const uint64_t address = ib.base + ib.offset;
    const uint64_t view[3] = { address, ib.count, ib.index_size };

    /* The held pattern of this program and view, where a build here would
     * lay its records out as it did: copied, then bound to this draw's
     * parameters and record. */
    auto &memo = draw->scan_memo;
    vkp_meta_job_template *pattern = &memo.pattern;
    uint8_t *start = ctx->builder->gpu;
    if (pattern->source && pattern->program == program && !memcmp(memo.view, view, sizeof(view)) &&
        ((reinterpret_cast<uintptr_t>(pattern->start) - reinterpret_cast<uintptr_t>(start)) & 63u) == 0) {
        uint64_t delta;
        gpu_compute_job *job = vkp_meta_job_template_copy(pattern, ctx->builder, &delta);
        vkp_resource_tables tables;
        for (uint32_t slot : { (uint32_t)VKP_SLOT_STORAGE_ADDRESSES, (uint32_t)VKP_SLOT_STORAGE_SIZES })
            tables.slots[slot] = pattern->tables.slots[slot] ? pattern->tables.slots[slot] + delta : 0u;
        if (memo.storage > 0)
            vkp_resource_tables_bind_storage(&tables, 0, param_address, VKPP_PARAMS_BYTES);
        if (memo.storage > 1)
            vkp_resource_tables_bind_storage(&tables, 1, (uint64_t)(uintptr_t)dc, sizeof(drawcall_description));
        vkp_meta_job_template_rewrite(pattern, job, &groups);
        return reinterpret_cast<uint8_t *>(job);
    }

    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, program, 0);
    vkp_meta_storage_bind(&resources, 0, param_address, VKPP_PARAMS_BYTES);
    vkp_meta_storage_bind(&resources, 1, (uint64_t)(uintptr_t)dc, sizeof(drawcall_description));

    /* Record 0 reads four indices at a time, record 1 one. */
    auto *buffer = reinterpret_cast<vkp_attribute_buffer_record *>(vkpp_take_zeroed(ctx->builder, 32, 16));
    auto *attributes = reinterpret_cast<vkp_attribute_record *>(vkpp_take_zeroed(ctx->builder, 8, 16));
    const uint32_t width = vkpp_width_log2(ib.index_size);
    vkp_attribute_view_set(buffer, &attributes[0], 0, address, ib.count, ib.index_size,
                           vkp_format_integer_attribute(width, 4, 1));
    vkp_attribute_view_set(buffer, &attributes[1], 0, address, ib.count, ib.index_size,
                           vkp_format_integer_attribute(width, 1, 1));
    resources.tables.attributes = reinterpret_cast<uintptr_t>(attributes);
    resources.tables.attribute_buffers = reinterpret_cast<uintptr_t>(buffer);

    gpu_compute_job *job =
        vkp_meta_build_compute_job(&binding, draw->backend, ctx->builder, &groups, &resources.tables, "index_scan");
    /* A copy lands where this build began, so it takes what the build took
     * (no record here is aligned to more than 64 bytes). */
    const uint32_t span = (uint32_t)(ctx->builder->gpu - start);
    if (resources.layout->alignment <= 64 &&
        vkp_meta_job_template_keep(pattern, &binding, start, ctx->builder->gpu, job, &resources.tables, &groups,
                                   span + 63u) &&
        vkp_meta_job_template_hold(pattern, memo.bytes, sizeof(memo.bytes))) {
        memcpy(memo.view, view, sizeof(view));
        memo.storage = resources.count;
    }
    return reinterpret_cast<uint8_t *>(job);
}
