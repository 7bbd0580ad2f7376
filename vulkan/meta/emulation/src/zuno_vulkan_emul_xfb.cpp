/* Transform feedback of one draw: which capture program runs and how many
 * primitives the bound buffers can take. The fast path copies the outputs
 * of a draw whose vertices are its primitives in order; every other draw
 * (indexed, strips, loops and fans, or outputs of emulated stages) takes
 * the slow path, whose capture job walks an index list. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"
#include "vulkan/vkp_program.h"

namespace {

/* Vertices of one captured primitive, 0 for a mode that captures none. */
uint32_t vkpp_vertices_per_primitive(uint32_t mode)
{
    return mode == 0 ? 1u : mode == 1 ? 2u : mode == 2 ? 3u : 0u;
}

/* Elements buffer i holds; a zero stride holds none (and divides nothing). */
uint64_t vkpp_elements(const vkp_xfb_bound_buffer &buffer, uint32_t stride)
{
    return stride ? buffer.size / stride : 0u;
}

} // namespace

bool vkp_xfb_slow_path(const vkp_emulation_stages *s, uint32_t indexed)
{
    if (indexed || s->tess_evaluation || s->geometry)
        return true;
    switch (s->topology) {
    case 2: case 3: case 5: case 6:
        return true;
    default:
        return false;
    }
}

uint32_t vkp_xfb_max_primitives(const vkp_xfb_bound_buffer *buffers, const uint32_t *strides, uint32_t count,
                                uint32_t mode)
{
    const uint32_t per = vkpp_vertices_per_primitive(mode);
    if (!count || !per)
        return 0xFFFFFFFFu;
    uint64_t least = UINT64_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t primitives = vkpp_elements(buffers[i], strides[i]) / per;
        least = primitives < least ? primitives : least;
    }
    return least < 0xFFFFFFFFu ? (uint32_t)least : 0xFFFFFFFFu;
}

uint32_t vkp_xfb_capacity(const vkp_xfb_bound_buffer *buffers, const uint32_t *strides, uint32_t count,
                          uint32_t mode)
{
    uint64_t least = UINT64_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t elements = vkpp_elements(buffers[i], strides[i]);
        least = elements < least ? elements : least;
    }
    if (!count)
        return 0;
    const uint32_t per = vkpp_vertices_per_primitive(mode);
    if (per > 1)
        least -= least % per;
    return least < 0xFFFFFFFFu ? (uint32_t)least : 0xFFFFFFFFu;
}

/* ---- The capture jobs of one draw -------------------------------------------- */


namespace {

uint64_t vkpp_address(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

constexpr uint32_t VKPP_BUFFER_RECORD = 8;      /* one xfb_buffer */
constexpr uint32_t VKPP_ATTRIBUTE_RECORD = 8;
constexpr uint32_t VKPP_COUNTER_BLOCK = 8;
constexpr uint32_t VKPP_TILER_JOB_BLOCK = 256;
constexpr uint32_t VKPP_INDEX_BUFFER_BLOCK = 16;
static_assert(VKPP_ATTRIBUTE_RECORD * VKP_XFB_RECORDS == XFB_UNMOVED_RECORDS_OFFSET,
              "the unmoved output records follow the 64 the capture reads");

struct vkpp_prepare_uniforms {
    uint32_t is_slow_path;
    uint32_t has_tess;
    uint32_t has_geom;
    uint32_t max_primitives;
};
struct vkpp_slow_uniforms {
    uint32_t num_attributes;
    uint32_t restart_index;
    uint32_t has_index_buffer;
};
static_assert(sizeof(vkpp_prepare_uniforms) == 16 && sizeof(vkpp_slow_uniforms) == 12, "xfb uniforms");

/* The blocks the prepare and capture jobs share: the description, the
 * buffers' write positions, the primitives-written counter. */
void vkpp_bind_common(vkp_meta_resources *resources, const vkp_draw_context *ctx, const xfb_description *d,
                      uint32_t buffers)
{
    const auto &capture = ctx->draw->capture;
    vkp_meta_storage_bind(resources, 0, vkpp_address(d), sizeof(xfb_description));
    vkp_meta_storage_bind(resources, 1, capture.xfb_buffers,
                          VKPP_BUFFER_RECORD + VKPP_BUFFER_RECORD * (buffers ? buffers - 1 : 0));
    vkp_meta_storage_bind(resources, 3, capture.xfb_counter ? capture.xfb_counter : XFB_PRIMITIVES_WRITTEN_NONE,
                          VKPP_COUNTER_BLOCK);
}

} // namespace

uint8_t *vkp_xfb_jobs(const vkp_program_record *program, vkp_draw_context *ctx)
{
    const vkp_pipeline_emulation *e = ctx->emulation;
    const vkp_emulation_stages &s = *ctx->stages;
    const bool slow = vkp_xfb_slow_path(&s, ctx->params->indexed);
    const vkp_meta_program_binding &prepare_binding = e->bindings[VKP_EMUL_SLOT_XFB_PREPARE];
    const vkp_meta_program_binding &capture_binding = e->bindings[slow ? VKP_EMUL_SLOT_XFB_SLOW : VKP_EMUL_SLOT_XFB_FAST];
    if (!prepare_binding.program || !capture_binding.program || !ctx->view_table_count)
        return nullptr;
    const auto &capture = ctx->draw->capture;
    const uint32_t last = ctx->view_table_count - 1;
    const vkp_varying_table &table = program->varyings[last];
    const vkp_draw_view_entry &views = static_cast<const vkp_draw_view_entry *>(ctx->view_tables)[last];
    const uint32_t k = table.xfb_buffer_count < VKP_XFB_BUFFERS ? table.xfb_buffer_count : VKP_XFB_BUFFERS;
    const uint32_t spare = slow ? 1u : 0u;
    const bool emulated = s.tess_evaluation || s.geometry;
    drawcall_description *dc = ctx->drawcall;

    auto *d = reinterpret_cast<xfb_description *>(vkp_emul_take_zeroed(ctx, 64, sizeof(xfb_description)));
    dc->xfb_address = gpu_uvec2_make(vkpp_address(d));
    vkp_xfb_bound_buffer bound[VKP_XFB_BUFFERS] = {};
    for (uint32_t i = 0; i < k; ++i)
        bound[i] = { capture.xfb_bound[i][0], capture.xfb_bound[i][1] };
    const uint32_t max_primitives = vkp_xfb_max_primitives(bound, table.xfb_strides, k, capture.xfb_mode);
    const uint32_t capacity = vkp_xfb_capacity(bound, table.xfb_strides, k, capture.xfb_mode);

    /* The capture's views: each buffer holds whole primitives up to the
     * capacity; the records are the table's, moved by each buffer's
     * misalignment. An unmoved copy of them follows: xfb_prepare moves the
     * records to the write positions from it, so that a command buffer run
     * more than once moves them from the same place each time. */
    auto *records = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_emul_take_zeroed(ctx, 32, 16 * (k + spare)));
    auto *attributes = reinterpret_cast<vkp_attribute_record *>(
        vkp_emul_take_zeroed(ctx, 8, VKPP_ATTRIBUTE_RECORD * (2 * VKP_XFB_RECORDS + spare)));
    for (uint32_t i = 0; i < k; ++i) {
        const uint64_t base = bound[i].address & ~0x3Full;
        records[i].address_kind[0] = (uint32_t)base | VKP_ATTRIBUTE_KIND_LINEAR;
        records[i].address_kind[1] = (uint32_t)(base >> 32);
        records[i].stride = table.xfb_strides[i];
        records[i].size = capacity * table.xfb_strides[i] + (uint32_t)(bound[i].address & 63u);
    }
    if (table.xfb) {
        const uint32_t n = table.xfb_count < VKP_XFB_RECORDS ? table.xfb_count : VKP_XFB_RECORDS;
        for (uint32_t j = 0; j < n; ++j) {
            vkp_attribute_record r = table.xfb[j];
            const uint32_t buffer = r.buffer_format & 0x1FFu;
            if (buffer < k)
                r.offset += (uint32_t)(bound[buffer].address & 63u);
            attributes[spare + j] = r;
            attributes[spare + VKP_XFB_RECORDS + j] = r;
        }
    }
    int32_t index_record = -1;
    if (slow) {
        index_record = (int32_t)k;
        if (emulated) {
            attributes[0] = vkp_attribute_record{ k | vkp_format_integer_attribute(5, 1, 1) << 10, 0 };
        } else if (ctx->params->indexed) {
            vkp_emul_index_view(ctx, &records[k], &attributes[0], 1);
            attributes[0].buffer_format = (attributes[0].buffer_format & ~0x1FFu) | k;
        } else {
            attributes[0] = vkp_attribute_record{ vkp_format_constant_word() << 10, 0 };
            index_record = -1;
        }
    }

    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, prepare_binding.program, sizeof(vkpp_prepare_uniforms));
    const vkpp_prepare_uniforms pu = { slow ? 1u : 0u, s.tess_evaluation ? 1u : 0u, s.geometry ? 1u : 0u,
                                       max_primitives };
    memcpy(resources.push_constants, &pu, sizeof(pu));
    vkpp_bind_common(&resources, ctx, d, k);
    vkp_meta_storage_bind(&resources, 2, vkpp_address(attributes + spare),
                          VKPP_ATTRIBUTE_RECORD + VKPP_ATTRIBUTE_RECORD * (table.output_count ? table.output_count - 1 : 0));
    if (emulated) {
        vkp_meta_storage_bind(&resources, 4, vkpp_address(ctx->tiler_job), VKPP_TILER_JOB_BLOCK);
        vkp_meta_storage_bind(&resources, 5, index_record >= 0 ? vkpp_address(&records[index_record]) : 0u,
                              VKPP_INDEX_BUFFER_BLOCK);
        if (s.geometry)
            vkp_meta_storage_bind(&resources, 6, gpu_uvec2_get(dc->geom_address), GEOM_DESCRIPTION_BLOCK_BYTES);
    }
    const vkp_workgroup_count one = { 1, 1, 1 };
    vkp_draw_state *draw = ctx->draw;
    auto *prepare = reinterpret_cast<uint8_t *>(vkp_meta_build_compute_job(
        &prepare_binding, draw->backend, ctx->builder, &one, &resources.tables, "draw_xfb_prepare"));

    if (slow) {
        vkp_meta_storage_init(&resources, ctx->builder, capture_binding.program, sizeof(vkpp_slow_uniforms));
        const vkpp_slow_uniforms su = { table.xfb_used, emulated ? 0xFFFFFFFFu : dc->index_scan_restart_index,
                                        emulated || ctx->params->indexed ? 1u : 0u };
        memcpy(resources.push_constants, &su, sizeof(su));
        vkpp_bind_common(&resources, ctx, d, k);
    } else {
        vkp_meta_storage_init(&resources, ctx->builder, capture_binding.program, sizeof(uint32_t));
        memcpy(resources.push_constants, &table.xfb_used, sizeof(uint32_t));
        vkp_meta_storage_bind(&resources, 0, vkpp_address(d), sizeof(xfb_description));
    }
    /* The capture reads the captured outputs through their own records
     * (raw 32-bit words at each output's place in the draw's buffers), in
     * the order of the transform-feedback records; the stage's output
     * records would give the first outputs, in their own formats. */
    resources.tables.attributes = table.captures ? vkpp_address(table.captures) : views.outputs;
    resources.tables.attribute_buffers = views.buffers;
    auto *job = vkp_meta_build_compute_job(&capture_binding, draw->backend, ctx->builder, &one, &resources.tables,
                                           slow ? "draw_xfb_capture_slow" : "draw_xfb_capture_fast");
    job->dcd.secondary_attr_array_address = gpu_uvec2_make(vkpp_address(attributes));
    job->dcd.secondary_attr_buffer_array_address = gpu_uvec2_make(vkpp_address(records));
    auto *capture_job = reinterpret_cast<uint8_t *>(job);

    d->xfb_capture_job_address = gpu_uvec2_make(vkpp_address(capture_job));
    for (uint32_t i = 0; i < k; ++i)
        d->buffer_strides[i] = table.xfb_strides[i];

    /* Each captured draw waits for the previous draw's capture: the write
     * positions move on the GPU. */
    vkp_emul_job_link(prepare, VKP_EMUL_JOB_XFB_PREPARE, 0, capture_job);
    const uint16_t previous = VKP_EMUL_JOB_XFB_CAPTURE;
    memcpy(prepare + VKP_JOB_DEP2, &previous, 2);
    vkp_emul_job_set_flag3(prepare);
    vkp_emul_job_link(capture_job, VKP_EMUL_JOB_XFB_CAPTURE, VKP_EMUL_JOB_XFB_PREPARE, nullptr);
    ctx->xfb_job = prepare;
    return capture_job;
}
