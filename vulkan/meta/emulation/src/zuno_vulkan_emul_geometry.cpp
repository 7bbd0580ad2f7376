/* The geometry stage of a draw runs as compute jobs between the draw's
 * vertex job and its tiler job: the output job runs the stage and writes
 * the primitives the tiler job then draws, from buffers that GPU passes
 * size and take from the render pass's growable region. With a counting
 * copy of the stage the chain first counts what each invocation emits
 * (count job), sums the counts (layer, block and sum passes) and allocates
 * (allocator); without one the sizes are the pipeline's static table. Strip,
 * loop, fan and restarted input, and points or isolines after tessellation,
 * are first turned into a plain list (reorder). Adjacency topologies
 * without a geometry stage have their adjacent vertices removed by one
 * pass, and the tiler job draws the plain list.
 *
 * Every job of the chain carries index 0xFF03 and waits on it, so the chain
 * runs in order; the tiler job waits on it too. A job whose work-group
 * count the allocator zeroes (its region was exhausted) does nothing, so no
 * later job reads memory the chain did not get. */
#include <string.h>

#include "vulkan/meta/emulation/src/zuno_vulkan_emul_priv.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"
#include "vulkan/vkp_program.h"

namespace {

uint64_t vkpp_address(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

/* Indices one geometry invocation fetches, by input primitive type. */
constexpr uint8_t VKPP_FETCH_WIDTH[11] = { 1, 2, 2, 2, 3, 3, 3, 4, 4, 3, 3 };

/* Declared sizes of the programs' blocks. */
constexpr uint32_t VKPP_JIT_REGION_BLOCK = 32;
constexpr uint32_t VKPP_TILER_JOB_BLOCK = 256;
constexpr uint32_t VKPP_COMMAND_BLOCK = 20;
constexpr uint32_t VKPP_OUTPUT_JOB_BLOCK = 184;
constexpr uint32_t VKPP_ABD_STRIDE = 16;
constexpr uint32_t VKPP_SEMANTIC_STRIDE = 4;
constexpr uint32_t VKPP_NON_RMU_BLOCK = 100;
/* The saved type words in a tiler and an IDVS job's prefix. */
constexpr uint64_t VKPP_TILER_PREFIX = 7, VKPP_IDVS_PREFIX = 10;
/* The saved type word of a null job. */
constexpr uint64_t VKPP_NULL_PREFIX = 1;

struct vkpp_reorder_uniforms {
    gpu_uvec2 geom_desc_address;
    uint32_t primitive_type;
    uint32_t implicit_indices;
    uint32_t restart_index;
    uint32_t padding;
};
static_assert(offsetof(vkpp_reorder_uniforms, restart_index) == 16, "geom_reorder uniforms");

struct vkpp_adjacency_uniforms {
    uint32_t primitive_type;
    uint32_t implicit_indices;
    uint32_t restart_index;
};
static_assert(sizeof(vkpp_adjacency_uniforms) == 12, "remove_adjacency uniforms");

uint64_t vkpp_layer0_tsd(const vkp_draw_context *ctx)
{
    return ctx->draw->pass.views[0].fb.thread_storage;
}

/* Every chain job runs with layer 0's thread storage. */
void vkpp_set_tsd(const vkp_draw_context *ctx, uint8_t *job)
{
    reinterpret_cast<gpu_compute_job *>(job)->dcd.fbd_address = gpu_uvec2_make(vkpp_layer0_tsd(ctx));
}

/* The drawcall's index-buffer word of an emulated draw: the bound offset
 * (0 when the stage reads no index) and 1, not an address. */
void vkpp_index_word(const vkp_draw_context *ctx, bool with_offset)
{
    gpu_uvec2 word;
    word.lo = with_offset ? ctx->draw->index_buffer.offset : 0u;
    word.hi = 1;
    ctx->drawcall->index_buffer_address = word;
}

/* A program job of the chain with the passes' attribute arrays. */
uint8_t *vkpp_program_job(vkp_draw_context *ctx, const vkp_meta_program_binding &binding,
                          vkp_meta_resources *resources, const char *label)
{
    if (ctx->pass_buffers) {
        resources->tables.attribute_buffers = ctx->pass_buffers;
        resources->tables.attributes = ctx->pass_attributes;
    }
    const vkp_workgroup_count one = { 1, 1, 1 };
    auto *job = reinterpret_cast<uint8_t *>(
        vkp_meta_build_compute_job(&binding, ctx->draw->backend, ctx->builder, &one, &resources->tables, label));
    vkpp_set_tsd(ctx, job);
    vkp_emul_program_storage(ctx, binding.program);
    return job;
}

uint8_t *vkpp_sum_job(vkp_draw_context *ctx, uint32_t slot, const char *label)
{
    const vkp_meta_program_binding &binding = ctx->emulation->bindings[slot];
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, binding.program, 0);
    vkp_meta_storage_bind(&resources, 1, vkpp_address(ctx->geom), GEOM_DESCRIPTION_BLOCK_BYTES);
    return vkpp_program_job(ctx, binding, &resources, label);
}

uint8_t *vkpp_allocator_job(vkp_draw_context *ctx, const vkp_program_record *program, const uint8_t *output)
{
    const vkp_meta_program_binding &binding = ctx->emulation->bindings[VKP_EMUL_SLOT_GEOM_ALLOCATOR];
    const uint32_t last = ctx->view_table_count - 1;
    const uint32_t n = program->varyings[last].buffer_count;
    const vkp_varying_copies out = vkp_draw_view_copies(ctx, last);
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, binding.program, 0);
    vkp_meta_storage_bind(&resources, 0, ctx->draw->render_pass_block, VKPP_JIT_REGION_BLOCK);
    vkp_meta_storage_bind(&resources, 1, vkpp_address(ctx->geom), GEOM_DESCRIPTION_BLOCK_BYTES);
    vkp_meta_storage_bind(&resources, 2, vkpp_address(ctx->non_rmu), VKPP_NON_RMU_BLOCK);
    vkp_meta_storage_bind(&resources, 3, vkpp_address(out.buffers), VKPP_ABD_STRIDE + VKPP_ABD_STRIDE * n);
    vkp_meta_storage_bind(&resources, 4, vkpp_address(output), VKPP_OUTPUT_JOB_BLOCK);
    vkp_meta_storage_bind(&resources, 5, vkpp_address(program->varyings[last].kinds),
                          VKPP_SEMANTIC_STRIDE + VKPP_SEMANTIC_STRIDE * (n ? n - 1 : 0));
    return vkpp_program_job(ctx, binding, &resources, "geom_allocator");
}

/* The reorder pass's own view of the input indices. */
uint8_t *vkpp_reorder_job(vkp_draw_context *ctx)
{
    const vkp_pipeline_emulation *e = ctx->emulation;
    const vkp_emulation_stages &s = *ctx->stages;
    const vkp_meta_program_binding &binding = e->bindings[VKP_EMUL_SLOT_GEOM_REORDER];
    drawcall_description *dc = ctx->drawcall;
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, binding.program, sizeof(vkpp_reorder_uniforms));
    vkp_meta_storage_bind(&resources, 0, ctx->draw->render_pass_block, VKPP_JIT_REGION_BLOCK);
    vkpp_reorder_uniforms u = {};
    u.geom_desc_address = gpu_uvec2_make(vkpp_address(ctx->geom));
    u.primitive_type = e->geom_input_type;
    u.implicit_indices = !ctx->params->indexed && !s.tessellation;
    u.restart_index = s.tessellation ? 0xFFFFFFFFu : dc->index_scan_restart_index;
    memcpy(resources.push_constants, &u, sizeof(u));

    auto *buffer = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_emul_take_zeroed(ctx, 32, 16));
    auto *attribute = reinterpret_cast<vkp_attribute_record *>(vkp_emul_take_zeroed(ctx, 8, 8));
    if (s.tessellation) {
        vkp_attribute_view_set(buffer, attribute, 0, 0, 0, 4, vkp_format_integer_attribute(5, 1, 1));
        ctx->geom->input_index_buffer_abd_address = gpu_uvec2_make(vkpp_address(buffer));
    } else if (ctx->params->indexed) {
        vkp_emul_index_view(ctx, buffer, attribute, 1);
        vkpp_index_word(ctx, true);
        ctx->geom->input_index_buffer_ad_address = gpu_uvec2_make(vkpp_address(attribute));
    }
    resources.tables.attribute_buffers = vkpp_address(buffer);
    resources.tables.attributes = vkpp_address(attribute);
    const vkp_workgroup_count one = { 1, 1, 1 };
    auto *job = reinterpret_cast<uint8_t *>(vkp_meta_build_compute_job(&binding, ctx->draw->backend, ctx->builder,
                                                                       &one, &resources.tables, "geom_reorder"));
    vkpp_set_tsd(ctx, job);
    vkp_emul_program_storage(ctx, binding.program);
    ctx->geom->reorder_job_address = gpu_uvec2_make(vkpp_address(job));
    return job;
}

/* The geometry stage's input index view (the layout before the stage). */
void vkpp_input_view(vkp_draw_context *ctx, const vkp_program_record *program, bool reorder)
{
    const vkp_emulation_stages &s = *ctx->stages;
    const uint32_t k = ctx->view_table_count >= 2 ? ctx->view_table_count - 2 : 0u;
    const vkp_varying_table *table = &program->varyings[k];
    vkp_varying_copies copies = vkp_draw_view_copies(ctx, k);
    void *record = vkp_varying_special_record(table, &copies);
    void *buffer = vkp_varying_special_buffer(table, &copies);
    if (!record || !buffer) {
        if (ctx->params->indexed)
            vkpp_index_word(ctx, false);
        return;
    }
    const uint32_t type = ctx->emulation->geom_input_type;
    const uint32_t w = type < sizeof(VKPP_FETCH_WIDTH) ? VKPP_FETCH_WIDTH[type] : 0u;
    geom_description *g = ctx->geom;
    if (reorder || s.tessellation) {
        vkp_varying_special_set(table, &copies, 5, w, 0, 0);
        if (reorder)
            g->reordered_index_buffer_abd_address = gpu_uvec2_make(vkpp_address(buffer));
        else
            g->input_index_buffer_abd_address = gpu_uvec2_make(vkpp_address(buffer));
    } else if (ctx->params->indexed) {
        const vkp_index_buffer_state &ib = ctx->draw->index_buffer;
        static const uint8_t width_log2[5] = { 0, 3, 4, 0, 5 };
        const uint32_t log2 = ib.index_size <= 4 ? width_log2[ib.index_size] : 0u;
        vkp_varying_special_set(table, &copies, log2, w, ib.base + ib.offset, ib.count);
        vkpp_index_word(ctx, true);
        g->input_index_buffer_ad_address = gpu_uvec2_make(vkpp_address(record));
    } else {
        vkp_varying_special_set_indirect(table, &copies, w);
    }
}

} // namespace

void vkp_emul_stage_views(const vkp_draw_context *ctx, gpu_dcd *call, uint32_t k)
{
    if (ctx->view_table_count < k + 2)
        return;
    const vkp_varying_copies in = vkp_draw_view_copies(ctx, k);
    const vkp_varying_copies out = vkp_draw_view_copies(ctx, k + 1);
    call->primary_attr_buffer_array_address = gpu_uvec2_make(vkpp_address(in.buffers));
    call->primary_attr_array_address = gpu_uvec2_make(vkpp_address(in.inputs));
    call->secondary_attr_buffer_array_address = gpu_uvec2_make(vkpp_address(out.buffers));
    call->secondary_attr_array_address = gpu_uvec2_make(vkpp_address(out.outputs));
}

uint8_t *vkp_emul_stage_job(vkp_draw_context *ctx, const vkp_program_record *program, uint32_t code,
                            uint32_t stage, uint32_t groups_x, uint32_t size_x)
{
    static_assert(VKP_META_COMPUTE_JOB_BYTES == VKP_STAGE_JOB_TEMPLATE_BYTES, "a stage job");
    const vkp_stage_program *sp = program->programs[code];
    uint8_t *job = vkp_job_builder_place_job(ctx->builder, VKP_META_COMPUTE_JOB_BYTES, VKP_META_PREFIX_COMPUTE);
    auto *cj = reinterpret_cast<gpu_compute_job *>(job);
    /* What follows from the pipeline alone, as the last job of this stage
     * and pipeline had it. */
    const uint64_t serial = ctx->draw->parts.serial;
    const uint32_t kept_at = code == VKP_CODE_TESS_CONTROL       ? 0u
                             : code == VKP_CODE_TESS_EVALUATION  ? 1u
                             : code == VKP_CODE_GEOMETRY_COUNT   ? 2u
                             : code == VKP_CODE_GEOMETRY         ? 3u
                                                                 : 4u;
    auto *kept = kept_at < 4 ? &ctx->draw->stage_jobs[kept_at] : nullptr;
    if (kept && serial && kept->serial == serial && kept->groups == groups_x && kept->size == size_x) {
        memcpy(job, kept->job, VKP_META_COMPUTE_JOB_BYTES);
    } else {
        job[VKP_JOB_TYPE_BYTE] = VKP_META_JOB_TYPE_COMPUTE;
        const uint32_t size[3] = { size_x ? size_x : 1u, 1, 1 };
        const vkp_workgroup_count groups = { groups_x ? groups_x : 1u, 1, 1 };
        vkp_job_pack_dims(cj, size, &groups, sp ? (sp->flags >> 17) & 1u : 0u);
        cj->dcd.flags |= 2u;
        cj->dcd.rsd_address = gpu_uvec2_make(sp ? sp->descriptor_address : 0u);
        if (kept) {
            memcpy(kept->job, job, VKP_META_COMPUTE_JOB_BYTES);
            kept->serial = serial;
            kept->groups = groups_x;
            kept->size = size_x;
        }
    }
    vkp_resource_tables_to_draw(vkp_emul_stage_tables(ctx->draw, stage), ctx->builder, program, code, &cj->dcd);
    vkpp_set_tsd(ctx, job);
    /* The stage's private memory lies in that thread storage too. */
    vkp_emul_program_storage(ctx, program);
    return job;
}

void vkp_geom_record_passes(const vkp_program_record *program, vkp_draw_context *ctx)
{
    const vkp_pipeline_emulation *e = ctx->emulation;
    const vkp_emulation_stages &s = *ctx->stages;
    auto *g = reinterpret_cast<geom_description *>(vkp_emul_take_zeroed(ctx, 64, sizeof(geom_description)));
    ctx->geom = g;
    ctx->drawcall->geom_address = gpu_uvec2_make(vkpp_address(g));
    g->first_tiler_job_address = gpu_uvec2_make(vkpp_address(ctx->tiler_job));
    g->non_rmu_buffer_address = gpu_uvec2_make(vkpp_address(ctx->non_rmu));
    g->static_count_address = gpu_uvec2_make(vkpp_address(e->static_counts));
    g->shader_uses_layers = program->facts.geometry_layered;
    g->invocations_per_primitive = program->facts.geometry_invocations;
    g->input_primitive_type = e->geom_input_type;
    const uint32_t layers = ctx->draw->pass.view_records ? ctx->draw->pass.view_records : 1u;
    if (auto *nr = reinterpret_cast<non_rmu_buffer_t *>(ctx->non_rmu)) {
        nr->NumWorkGroups_g[1] = nr->NumWorkGroups_g[2] = 1;
        nr->LayerMax = layers - 1;
    }

    /* A work group an input primitive, of the stage's invocations: the
     * scheduler sets the counts (primitives, instances) and keeps the
     * size, so that invocation I = (instance x P + primitive) x
     * invocations + the local invocation. */
    const uint32_t invocations = program->facts.geometry_invocations;
    uint8_t *output = vkp_emul_stage_job(ctx, program, VKP_CODE_GEOMETRY, VKP_STAGE_GEOMETRY, 1, invocations);
    vkp_emul_stage_views(ctx, &reinterpret_cast<gpu_compute_job *>(output)->dcd, ctx->view_table_count - 2);
    const bool reorder = e->bindings[VKP_EMUL_SLOT_GEOM_REORDER].program != nullptr;
    vkpp_input_view(ctx, program, reorder);
    vkp_emul_job_link(output, VKP_EMUL_JOB_GEOMETRY, VKP_EMUL_JOB_GEOMETRY, nullptr);
    g->output_job_address = gpu_uvec2_make(vkpp_address(output));
    ctx->chain_job = output;

    const uint32_t last = ctx->view_table_count ? ctx->view_table_count - 1 : 0u;
    if (s.count_variant) {
        auto *block = vkp_emul_take_zeroed(ctx, 32, 64);
        ctx->pass_buffers = vkpp_address(block);
        ctx->pass_attributes = vkpp_address(vkp_emul_pass_attributes(ctx, 4));
        uint8_t *count = vkp_emul_stage_job(ctx, program, VKP_CODE_GEOMETRY_COUNT, VKP_STAGE_GEOMETRY, 1,
                                            invocations);
        vkp_emul_stage_views(ctx, &reinterpret_cast<gpu_compute_job *>(count)->dcd, ctx->view_table_count - 2);
        uint8_t *layer = vkpp_sum_job(ctx, VKP_EMUL_SLOT_GEOM_LAYER, "geom_sum_layer");
        uint8_t *blk = vkpp_sum_job(ctx, VKP_EMUL_SLOT_GEOM_BLOCK, "geom_sum_block");
        uint8_t *sum = vkpp_sum_job(ctx, VKP_EMUL_SLOT_GEOM_SUM, "geom_sum_sum");
        uint8_t *allocator = vkpp_allocator_job(ctx, program, output);
        g->pass_abd_address = gpu_uvec2_make(vkpp_address(block));
        g->count_job_address = gpu_uvec2_make(vkpp_address(count));
        g->layer_job_address = gpu_uvec2_make(vkpp_address(layer));
        g->block_job_address = gpu_uvec2_make(vkpp_address(blk));
        g->sum_job_address = gpu_uvec2_make(vkpp_address(sum));
        vkp_emul_job_link(count, VKP_EMUL_JOB_GEOMETRY, VKP_EMUL_JOB_GEOMETRY, layer);
        vkp_emul_job_link(layer, VKP_EMUL_JOB_GEOMETRY, VKP_EMUL_JOB_GEOMETRY, blk);
        vkp_emul_job_link(blk, VKP_EMUL_JOB_GEOMETRY, VKP_EMUL_JOB_GEOMETRY, sum);
        vkp_emul_job_link(sum, VKP_EMUL_JOB_GEOMETRY, VKP_EMUL_JOB_GEOMETRY, allocator);
        vkp_emul_job_link(allocator, VKP_EMUL_JOB_GEOMETRY, VKP_EMUL_JOB_GEOMETRY, output);
        vkp_emul_job_set_flag3(allocator);
        ctx->chain_job = count;
    } else if (ctx->view_table_count) {
        const vkp_varying_copies out = vkp_draw_view_copies(ctx, last);
        g->out_semantic_address = gpu_uvec2_make(vkpp_address(program->varyings[last].kinds));
        g->out_abd_address = gpu_uvec2_make(vkpp_address(out.buffers));
        g->out_abd_count = program->varyings[last].buffer_count;
    }
    if (reorder) {
        uint8_t *job = vkpp_reorder_job(ctx);
        vkp_emul_job_link(job, VKP_EMUL_JOB_GEOMETRY, VKP_EMUL_JOB_GEOMETRY, ctx->chain_job);
        vkp_emul_job_set_flag3(job);
        ctx->chain_job = job;
    }
    vkp_emul_job_set_dependency(ctx->tiler_job, VKP_EMUL_JOB_GEOMETRY);
}

uint8_t *vkp_remove_adjacency_job(vkp_draw_context *ctx)
{
    const vkp_meta_program_binding &binding = ctx->emulation->bindings[VKP_EMUL_SLOT_REMOVE_ADJACENCY];
    if (!binding.program)
        return nullptr;
    drawcall_description *dc = ctx->drawcall;
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, binding.program, sizeof(vkpp_adjacency_uniforms));
    vkp_meta_storage_bind(&resources, 0, ctx->draw->render_pass_block, VKPP_JIT_REGION_BLOCK);
    vkp_meta_storage_bind(&resources, 1, gpu_uvec2_get(dc->param_buffer_address), VKPP_COMMAND_BLOCK);
    vkp_meta_storage_bind(&resources, 2, vkpp_address(ctx->tiler_job), VKPP_TILER_JOB_BLOCK);
    const vkpp_adjacency_uniforms u = { ctx->stages->topology, ctx->params->indexed ? 0u : 1u,
                                        dc->index_scan_restart_index };
    memcpy(resources.push_constants, &u, sizeof(u));
    auto *buffer = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_emul_take_zeroed(ctx, 32, 16));
    auto *attribute = reinterpret_cast<vkp_attribute_record *>(vkp_emul_take_zeroed(ctx, 8, 8));
    if (ctx->params->indexed)
        vkp_emul_index_view(ctx, buffer, attribute, 1);
    resources.tables.attribute_buffers = vkpp_address(buffer);
    resources.tables.attributes = vkpp_address(attribute);
    const vkp_workgroup_count one = { 1, 1, 1 };
    auto *job = reinterpret_cast<uint8_t *>(vkp_meta_build_compute_job(
        &binding, ctx->draw->backend, ctx->builder, &one, &resources.tables, "remove_adjacency"));
    vkpp_set_tsd(ctx, job);
    vkp_emul_program_storage(ctx, binding.program);
    vkp_emul_job_link(job, VKP_EMUL_JOB_GEOMETRY, 0, nullptr);
    vkp_emul_job_set_flag3(job);
    ctx->chain_job = job;
    vkp_emul_job_set_dependency(ctx->tiler_job, VKP_EMUL_JOB_GEOMETRY);
    return job;
}

namespace {

/* A stage with a count variant that writes no layer has its counts and
 * their scan sized for one layer, and geom_allocator reads the scan for
 * each of `layer_count` layers: such a stage gets one layer, whatever the
 * framebuffer has, and its output reaches layer 0 alone. */
uint32_t vkpp_geom_layer_count(const geom_description *g, uint32_t layers)
{
    return gpu_uvec2_get(g->count_job_address) && !g->shader_uses_layers ? 1u : layers;
}

uint32_t vkpp_subpass_layers(const vkp_draw_state *draw)
{
    return draw->pass.view_records ? draw->pass.view_records : 1u;
}

/* Every further layer of `draw`'s subpass draws a copy of the tiler job
 * (`bytes` of it) into its own chain, with its tiler descriptor and thread
 * storage, the description's array naming the copies. Past the stage's
 * layers nothing fills a copy: it is a null job, also when the command
 * buffer is submitted again. The tiler job may have run already (a
 * secondary executed again), so the copy takes its type from its prefix
 * and its status words start clear. */
void vkpp_layer_copies(vkp_job_builder *builder, const vkp_draw_state *draw, geom_description *g,
                       const uint8_t *tiler, uint32_t bytes)
{
    const uint32_t layers = vkpp_subpass_layers(draw);
    auto *array = reinterpret_cast<uint64_t *>(vkp_job_builder_take_gpu(builder, 8, 8 * (layers - 1)));
    g->tiler_job_array_address = gpu_uvec2_make(vkpp_address(array));
    const uint64_t type = bytes == VKP_DRAW_IDVS_JOB_BYTES ? VKPP_IDVS_PREFIX : VKPP_TILER_PREFIX;
    for (uint32_t k = 1; k < layers; ++k) {
        vkp_job_chain *chain = draw->views[k].chain;
        if (!chain) {
            array[k - 1] = 0;
            continue;
        }
        const uint64_t prefix = k < g->layer_count ? type : VKPP_NULL_PREFIX;
        uint8_t *copy = vkp_job_builder_place_job(builder, bytes, prefix);
        memcpy(copy, tiler, bytes);
        memset(copy, 0, VKP_JOB_TYPE_BYTE);
        copy[VKP_JOB_TYPE_BYTE] = (uint8_t)((copy[VKP_JOB_TYPE_BYTE] & 1) | (prefix << 1));
        vkp_job_set_view_words(copy, draw->views[k]);
        memset(copy + VKP_JOB_INDEX, 0, 6);
        const uint16_t dependency = chain->next_job_index;
        memcpy(copy + VKP_JOB_DEP1, &dependency, 2);
        vkp_job_chain_link(chain, copy);
        array[k - 1] = vkpp_address(copy);
    }
}

} // namespace

void vkp_geom_layer_tiler_jobs(vkp_draw_context *ctx, uint32_t copies, uint32_t stride)
{
    vkp_draw_state *draw = ctx->draw;
    geom_description *g = ctx->geom;
    const bool idvs = stride == VKP_DRAW_IDVS_JOB_STRIDE;
    const uint32_t bytes = idvs ? VKP_DRAW_IDVS_JOB_BYTES : VKP_DRAW_TILER_JOB_BYTES;
    if (draw->views[0].chain && !draw->layers_inherited) {
        const uint32_t layers = vkpp_subpass_layers(draw);
        g->layer_count = vkpp_geom_layer_count(g, layers);
        if (layers < 2)
            return;
        if (copies > 1) {
            /* A multiview draw's per-view copies are the layers' jobs. */
            auto *array = reinterpret_cast<uint64_t *>(vkp_job_builder_take_gpu(ctx->builder, 8, 8 * (layers - 1)));
            g->tiler_job_array_address = gpu_uvec2_make(vkpp_address(array));
            for (uint32_t k = 1; k < layers; ++k)
                array[k - 1] = k < copies ? vkpp_address(ctx->tiler_job + (size_t)stride * k) : 0u;
            return;
        }
        vkpp_layer_copies(ctx->builder, draw, g, ctx->tiler_job, bytes);
        return;
    }
    auto *fixup = reinterpret_cast<vkp_geom_fixup *>(vkp_job_builder_take_gpu(ctx->builder, 8, sizeof(vkp_geom_fixup)));
    fixup->next = draw->geom_fixups;
    fixup->kind = VKP_GEOM_FIXUP_LAYERS;
    fixup->job_bytes = bytes;
    fixup->drawcall = vkpp_address(ctx->drawcall);
    draw->geom_fixups = vkpp_address(fixup);
}

void vkp_geom_fixups_request(uint64_t fixups, uint32_t layers, vkp_job_request *request)
{
    if (layers < 2)
        return;
    uint32_t n = 0;
    for (uint64_t at = fixups; at; at = reinterpret_cast<const vkp_geom_fixup *>((uintptr_t)at)->next)
        ++n;
    if (n)
        vkp_job_request_part_grow(&request->gpu, 64,
                                  n * (8 * (layers - 1) + 8 + (VKP_DRAW_IDVS_JOB_STRIDE + 64) * (layers - 1)));
}

void vkp_geom_fixups_apply(uint64_t fixups, const vkp_draw_state *draw, vkp_job_builder *builder,
                           cmem_transient_block *region)
{
    const uint32_t layers = vkpp_subpass_layers(draw);
    for (uint64_t at = fixups; at;) {
        const auto *fixup = reinterpret_cast<const vkp_geom_fixup *>((uintptr_t)at);
        at = fixup->next;
        if (fixup->kind != VKP_GEOM_FIXUP_LAYERS)
            continue;
        const auto *dc = reinterpret_cast<const drawcall_description *>((uintptr_t)fixup->drawcall);
        auto *g = reinterpret_cast<geom_description *>((uintptr_t)gpu_uvec2_get(dc->geom_address));
        if (!g)
            continue;
        g->layer_count = vkpp_geom_layer_count(g, layers);
        g->tiler_job_array_address = gpu_uvec2_make(0);
        /* The stage clamps the layers it writes to the subpass's. */
        if (auto *nr = reinterpret_cast<non_rmu_buffer_t *>((uintptr_t)gpu_uvec2_get(g->non_rmu_buffer_address))) {
            nr->LayerMax = layers - 1;
            cmem_transient_sync_range_to_gpu(region, &nr->LayerMax, sizeof(nr->LayerMax));
        }
        if (layers > 1)
            vkpp_layer_copies(builder, draw, g, reinterpret_cast<const uint8_t *>(
                                                    (uintptr_t)gpu_uvec2_get(g->first_tiler_job_address)),
                              fixup->job_bytes);
        cmem_transient_sync_range_to_gpu(region, g, sizeof(*g));
    }
}

void vkp_geom_fixups_complete(vkp_draw_state *draw, vkp_job_builder *builder)
{
    vkp_geom_fixups_apply(draw->geom_fixups, draw, builder, nullptr);
    draw->geom_fixups = 0;
}
