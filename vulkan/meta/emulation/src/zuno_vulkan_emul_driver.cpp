/* Every recorded draw goes through here: the draw's slot in the draw
 * scheduler, its draw-time state (viewport, system values, parameters,
 * vertex buffers, varying views, uniform entries), its own vertex and tiler
 * (or IDVS) jobs with their call descriptors, and the hand-over of the jobs
 * to the scheduler. Everything is written into memory vkp_draw_requirements
 * sized and the recorder reserved, so nothing here can fail.
 *
 * Indexed draws add the scan of their index range (the scheduler runs it
 * before the batch job). Only draws that need no emulation pass are
 * written: the recorder refuses the others (vkp_draw_unsupported_reason)
 * before it reserves anything. */
#include <stddef.h>
#include <string.h>

#include "vulkan/meta/emulation/src/zuno_vulkan_emul_priv.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"
#include "vulkan/vkp_program.h"

namespace {

constexpr uint32_t VKPP_GRAPHICS_STAGES = (1u << VKP_STAGE_COMPUTE) - 1u;

uint64_t vkpp_address(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

uint32_t vkpp_views(const vkp_pipeline_fixed_function *part)
{
    return part->view_count ? part->view_count : 1u;
}

/* The pipeline's draw parts, asked of it once a bind. */
const vkp_pipeline_draw_parts &vkpp_parts(const vkp_pipeline *pipeline, vkp_draw_state *draw)
{
    if (draw->parts_pipeline != pipeline) {
        draw->parts = vkp_pipeline_draw_parts_of(pipeline);
        draw->parts_pipeline = pipeline;
    }
    return draw->parts;
}

/* The stages whose descriptor tables a draw merges and builds. */
uint32_t vkpp_table_stages(const vkp_draw_state *draw)
{
    const vkp_stage_resource_maps *maps = draw->bound[VKP_BIND_POINT_GRAPHICS].maps;
    return maps ? vkp_stage_maps_stages(maps, VKP_BIND_POINT_GRAPHICS) & VKPP_GRAPHICS_STAGES : 0u;
}

vkp_resource_tables *vkpp_tables(vkp_draw_state *draw, uint32_t stage)
{
    const vkp_stage_resource_maps *maps = draw->bound[VKP_BIND_POINT_GRAPHICS].maps;
    return maps ? vkp_draw_state_stage_tables(draw, maps, stage) : &draw->tables[VKP_STAGE_VERTEX];
}

const vkp_draw_view_entry *vkpp_view_entry(const vkp_draw_context *ctx, uint32_t k)
{
    return k < ctx->view_table_count ? static_cast<const vkp_draw_view_entry *>(ctx->view_tables) + k : nullptr;
}

} // namespace

namespace {

/* The vertex call: the program, the vertex stage's tables, the vertex
 * inputs as primary attributes and the first layout's outputs as the
 * varyings it writes; registered as the draw's stage-0 call. */
inline __attribute__((always_inline)) void vkpp_vertex_call(const vkp_pipeline_draw_parts *parts, vkp_draw_context *ctx,
                                                           gpu_dcd *dcd)
{
    vkp_draw_state *draw = ctx->draw;
    const vkp_program_record *program = parts->program;
    vkp_resource_tables *t = vkpp_tables(draw, VKP_STAGE_VERTEX);
    vkp_resource_tables_to_call(t, ctx->builder, program, VKP_CODE_VERTEX, dcd);
    const vkp_resource_tables &inputs = draw->tables[VKP_STAGE_VERTEX];
    dcd->primary_attr_buffer_array_address = gpu_uvec2_make(inputs.attribute_buffers);
    dcd->primary_attr_array_address = gpu_uvec2_make(inputs.attributes);
    if (const vkp_draw_view_entry *out = vkpp_view_entry(ctx, 0)) {
        dcd->secondary_attr_buffer_array_address = gpu_uvec2_make(out->buffers);
        dcd->secondary_attr_array_address = gpu_uvec2_make(out->outputs);
        drawcall_description *dc = ctx->drawcall;
        dc->vertex_out_semantic_address = gpu_uvec2_make(vkpp_address(program->varyings[0].kinds));
        dc->vertex_out_abd_address = gpu_uvec2_make(out->buffers);
        dc->vertex_out_abd_count = program->varyings[0].buffer_count;
    }
    if (!vkp_draw_scheduler_slot_without_pilot(&draw->scheduler, program, 0))
        vkp_draw_scheduler_set_draw_program(&draw->scheduler, program, 0, dcd);
}

/* The fragment call's tables; the last layout's inputs are the varyings it
 * reads. Registered as the draw's stage-9 call. */
void vkpp_fragment_call(const vkp_pipeline_draw_parts *parts, vkp_draw_context *ctx, gpu_dcd *dcd)
{
    vkp_draw_state *draw = ctx->draw;
    vkp_resource_tables *t = vkpp_tables(draw, VKP_STAGE_FRAGMENT);
    vkp_resource_tables_to_call(t, ctx->builder, parts->program, VKP_CODE_FRAGMENT, dcd);
    if (ctx->view_table_count) {
        const vkp_draw_view_entry *in = vkpp_view_entry(ctx, ctx->view_table_count - 1);
        dcd->secondary_attr_buffer_array_address = gpu_uvec2_make(in->buffers);
        dcd->secondary_attr_array_address = gpu_uvec2_make(in->inputs);
    }
    if (!vkp_draw_scheduler_slot_without_pilot(&draw->scheduler, parts->program, 9))
        vkp_draw_scheduler_set_draw_program(&draw->scheduler, parts->program, 9, dcd);
    vkp_draw_scheduler_scan_helper_call(&draw->scheduler, ctx->builder, parts->program);
}

/* Multiview: every view after the first draws copies of the draw's jobs
 * (their space was taken with the originals, at the copy strides) into
 * its own chain: the vertex copy, then the tiler copy waiting for it,
 * binning into the view's layer; an IDVS job is copied whole. Each copy
 * reads its view's uniform-table copy (entry 8: the view's index) and
 * varying records. The drawcalls program fills each copy's counts and
 * buffers for its view (work-group y). */
void vkpp_replicate_views(const vkp_pipeline_draw_parts &parts, vkp_draw_context *ctx, uint8_t *vertex_job,
                          uint8_t *tiler_job, bool idvs)
{
    vkp_draw_state *draw = ctx->draw;
    const uint32_t views = vkpp_views(parts.function) < draw->pass.view_records ? vkpp_views(parts.function)
                                                                                : draw->pass.view_records;
    if (idvs) {
        vkp_multiview_replicate_jobs(draw, tiler_job, views);
        return;
    }
    const vkp_program_record *program = parts.program;
    vkp_resource_tables *vt = vkpp_tables(draw, VKP_STAGE_VERTEX);
    vkp_resource_tables *ft = vkpp_tables(draw, VKP_STAGE_FRAGMENT);
    for (uint32_t k = 1; k < views; ++k) {
        vkp_job_chain *chain = draw->views[k].chain;
        if (!chain)
            continue;
        const uint64_t thread_storage = draw->views[k].target_words[0];
        uint16_t dependency = chain->next_job_index;
        if (vertex_job) {
            uint8_t *vertex = vertex_job + VKP_DRAW_VERTEX_JOB_STRIDE * k;
            memcpy(vertex, vertex_job, VKP_DRAW_VERTEX_JOB_BYTES);
            auto *call = reinterpret_cast<gpu_dcd *>(vertex + 64);
            vkp_draw_view_offsets(vt, program, VKP_CODE_VERTEX, call, k);
            call->fbd_address = gpu_uvec2_make(thread_storage);
            memset(vertex + VKP_JOB_INDEX, 0, 6);   /* index and both dependencies */
            memcpy(vertex + VKP_JOB_DEP1, &dependency, 2);
            dependency = vkp_job_chain_link(chain, vertex);
        }
        uint8_t *tiler = tiler_job + VKP_DRAW_TILER_JOB_STRIDE * k;
        memcpy(tiler, tiler_job, VKP_DRAW_TILER_JOB_BYTES);
        auto *fragment = reinterpret_cast<gpu_dcd *>(tiler + 128);
        vkp_draw_view_offsets(ft, program, VKP_CODE_FRAGMENT, fragment, k);
        vkp_job_set_view_words(tiler, draw->views[k]);
        vkp_draw_view_query(draw, fragment, k);
        memset(tiler + VKP_JOB_INDEX, 0, 6);
        memcpy(tiler + VKP_JOB_DEP1, &dependency, 2);
        vkp_job_chain_link(chain, tiler);
    }
}

/* Nothing of a draw is seen: the rasteriser discards it and neither
 * capture nor counting is active. */
bool vkpp_discarded(const vkp_pipeline_fixed_function *part, const vkp_draw_state *draw)
{
    return part->discard && !draw->capture.xfb_buffers && !draw->capture.pg_result;
}

/* The last draw's images may serve the next draw of unchanged state: one
 * view, no emulated stage, no per-instance vertex binding (the GPU writes
 * those records every draw). */
bool vkpp_images_reusable(const vkp_pipeline_draw_parts &parts, const vkp_draw_params *params)
{
    const vkp_emulation_stages &emulated = parts.emulation->stages;
    return vkpp_views(parts.function) == 1 && !params->is_indirect && !emulated.geometry && !emulated.tessellation &&
           !emulated.xfb && !(emulated.topology >= 7 && emulated.topology <= 10) && parts.program &&
           parts.vertex_layout && !parts.vertex_layout->divisor;
}

/* Names the draw's drawcall and jobs for the next draw of unchanged
 * state. */
void vkpp_keep_images(vkp_draw_state *draw, const vkp_program_record *program, const drawcall_description *drawcall,
                      const uint8_t *vertex_job, const uint8_t *tiler_job, bool idvs, const vkp_draw_params *params)
{
    vkp_draw_images &last = draw->last;
    /* A program of the address of one destroyed can only be drawn in a
     * later recording, whose reset forgets what was kept. */
    if (last.program != program) {
        last.program = program;
        vkp_draw_buffer_tables_keep(program, &last);
    }
    last.drawcall = reinterpret_cast<const uint8_t *>(drawcall);
    last.vertex = vertex_job;
    last.tiler = tiler_job;
    last.idvs = idvs ? 1u : 0u;
    last.indexed = params->indexed ? 1u : 0u;
    last.valid = 1;
    draw->block.source = draw->block.indexed_source = nullptr;
}

/* A copy of the last draw's job with the words the scheduler links by
 * (index, dependencies, next job) as the template has them, as a job the
 * full path writes is before the scheduler takes it. */
template <const vkp_draw_job_kind &kind>
inline uint8_t *vkpp_job_again(vkp_job_builder *builder, const uint8_t *last, const uint8_t *job_template)
{
    uint8_t *job = vkp_draw_place_copy<kind>(builder, 1, last);
    memcpy(job + VKP_JOB_INDEX, job_template + VKP_JOB_INDEX, VKP_JOB_HEADER_BYTES - VKP_JOB_INDEX);
    return job;
}

/* A call's varying records: the layout's buffer table and its output (or
 * input) records. */
inline void vkpp_call_varyings(gpu_dcd *call, const vkp_draw_view_entry *entry, bool outputs)
{
    call->secondary_attr_buffer_array_address = gpu_uvec2_make(entry->buffers);
    call->secondary_attr_array_address = gpu_uvec2_make(outputs ? entry->outputs : entry->inputs);
}

/* A copied call's own words: where the stage has a pilot, which writes
 * what the preload values read, the values built again, and the draw's
 * entry of the batch's table for the stage slot (0 or 9). */
inline void vkpp_call_again(vkp_draw_state *draw, vkp_job_builder *builder, const vkp_program_record *program,
                            uint32_t stage, uint32_t stage_code, uint32_t slot, gpu_dcd *call)
{
    if (vkp_draw_scheduler_slot_without_pilot(&draw->scheduler, program, slot))
        return;
    vkp_resource_tables *t = vkpp_tables(draw, stage);
    vkp_resource_tables_build_preloads(t, builder, program, stage_code);
    call->register_mapped_uniform_data_address = gpu_uvec2_make(t->slots[VKP_SLOT_PRELOADS + stage_code]);
    vkp_draw_scheduler_set_draw_program(&draw->scheduler, program, slot, call);
    if (slot == 9)
        vkp_draw_scheduler_scan_helper_call(&draw->scheduler, builder, program);
}

/* Keeps the copied draw just written, from `start` to the builder's
 * cursor, as the block the next draws of unchanged state copy whole
 * (vkp_draw_block), where it qualifies: a direct non-indexed draw of a
 * program without vertex or fragment pilots (whose preload values are
 * built anew each draw) and of plain layouts, inside the draw's
 * requirement. The words a copy writes are those vkpp_record_again
 * writes: the parameters, the job headers, and every address word it
 * writes, as the block's offset where it names the block. */
void vkpp_keep_block(vkp_draw_state *draw, const vkp_pipeline_draw_parts &parts, const vkp_job_builder *builder,
                     const uint8_t *start, const drawcall_description *drawcall, const uint8_t *vertex_job,
                     const uint8_t *tiler_job, bool indexed)
{
    static_assert(sizeof(drawcall_description) == VKP_SCHEDULER_DRAW_RECORD_BYTES, "a draw record");
    vkp_draw_block &b = draw->block;
    b.source = b.indexed_source = nullptr;
    const vkp_draw_images &last = draw->last;
    const vkp_program_record *program = parts.program;
    const uint64_t bytes = (uint64_t)(builder->gpu - start);
    /* The requirement is reserved as a copied draw reserves it without a
     * call: GPU space alone whose stack classes were found filled. */
    const vkp_job_request_part &part = draw->draw_request.gpu;
    /* (An indexed draw's copy is reserved by the copied path.) */
    const bool reserved_inline = indexed || draw->request_gpu_only == 2 ||
                                 (draw->request_gpu_only == 1 && !draw->draw_request.heap.flags);
    if (!last.plain_views || program->programs[VKP_CODE_VERTEX_PILOT] || program->programs[VKP_CODE_FRAGMENT_PILOT] ||
        !reserved_inline || bytes > part.size || bytes > 0xFFFF)
        return;
    const uint64_t base = vkpp_address(start);
    const auto word = [](const void *at) {
        uint64_t v;
        memcpy(&v, at, 8);
        return v;
    };
    /* The word at `where` (an offset from `from`) in the form a copy writes. */
    const auto link = [&](const uint8_t *from, uint32_t where) {
        const uint64_t v = word(from + where);
        const bool inside = v >= base && v - base < bytes;
        return vkp_draw_block_word{ inside ? ~0ull : 0ull, inside ? v - base : v, where, 0 };
    };
    const uint32_t buffers = offsetof(gpu_dcd, secondary_attr_buffer_array_address);
    const uint8_t *calls[2] = { vertex_job ? vertex_job + 64
                                : last.idvs ? tiler_job + VKP_IDVS_VERTEX_CALL
                                            : tiler_job + 128,
                                tiler_job + 128 };
    for (uint32_t i = 0; i < VKP_DRAW_BLOCK_LINKS; ++i)
        b.links[i] = link(start, (uint32_t)(calls[i] + buffers - start));
    const uint32_t fields[VKP_DRAW_BLOCK_DRAWCALL_LINKS] = {
        offsetof(drawcall_description, param_buffer_address), offsetof(drawcall_description, vertex_job_address),
        offsetof(drawcall_description, tiler_job_address), offsetof(drawcall_description, vertex_out_abd_address)
    };
    /* A copy writes them in the pieces where they lie. */
    static_assert(offsetof(drawcall_description, param_buffer_address) == VKP_DRAW_BLOCK_LINKED_PIECE &&
                      offsetof(drawcall_description, vertex_job_address) == VKP_DRAW_BLOCK_LINKED_PIECE + 8 &&
                      offsetof(drawcall_description, tiler_job_address) == VKP_DRAW_BLOCK_LINKED_PIECE + 16 &&
                      offsetof(drawcall_description, vertex_out_abd_address) == VKP_DRAW_BLOCK_LINKED_PIECE + 40,
                  "the linked pieces of a copied draw's record");
    const auto *record = reinterpret_cast<const uint8_t *>(drawcall);
    for (uint32_t i = 0; i < VKP_DRAW_BLOCK_DRAWCALL_LINKS; ++i)
        b.drawcall_links[i] = link(record, fields[i]);
    /* The parameter copy lies in the block. */
    if (!b.drawcall_links[0].mask)
        return;
    /* Each layout's buffer table is the draw's own, in the block, or none. */
    const auto *entries = reinterpret_cast<const vkp_draw_view_entry *>(draw->view_entries);
    for (uint32_t k = 0; k < last.view_count; ++k)
        if (entries[k].buffers && (entries[k].buffers < base || entries[k].buffers - base >= bytes))
            return;
    const vkp_draw_job_template &jobs = parts.emulation->jobs;
    b.param = (uint16_t)b.drawcall_links[0].addend;
    b.headers[0] = vertex_job ? jobs.vertex : jobs.tiler;
    b.headers[1] = jobs.tiler;
    b.jobs[0] = (uint16_t)((vertex_job ? vertex_job : tiler_job) - start);
    b.jobs[1] = (uint16_t)(tiler_job - start);
    b.stage_entries = (uint8_t)((vertex_job || last.idvs ? 1u : 0u) | 2u | (vertex_job ? 4u : 0u));
    b.phase = (uint8_t)(base & 63u);
    b.bytes = (uint32_t)bytes;
    b.reserved = part.size;
    b.align_mask = part.alignment < 2 ? 0 : part.alignment - 1;
    b.drawcall = last.drawcall;
    b.region = builder->region;
    b.pipeline = draw->parts_pipeline;
    (indexed ? b.indexed_source : b.source) = start;
}

/* An indexed draw of unchanged state as a copy of the kept indexed block
 * where the builder's cursor has its place within 64 bytes in the same
 * region, then the draw's index scan (bound to its own record, so built
 * for each draw) and the scheduler's add, as vkpp_record_again would lay
 * them out. False: nothing was done. */
bool vkpp_copy_indexed_block(const vkp_pipeline_draw_parts &parts, vkp_job_builder *builder, vkp_draw_state *draw,
                             vkp_command_recorder *recorder, const vkp_draw_params *params)
{
    const vkp_draw_block &b = draw->block;
    vkp_draw_batch *batch = draw->scheduler.batch;
    uint8_t *to = builder->gpu;
    if (!b.indexed_source || !batch || b.pipeline != draw->parts_pipeline || builder->region != b.region ||
        (vkpp_address(to) & 63u) != b.phase)
        return false;
    const auto &p = params->direct;
    const uint32_t words[5] = { p.count, p.instance_count, p.first, (uint32_t)p.vertex_offset, p.first_instance };
    static_assert(sizeof(words) == 20, "an indexed draw's parameter copy");
    uint8_t *jobs[2];
    auto *drawcall = reinterpret_cast<drawcall_description *>(
        reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(batch->draw_records)) +
        batch->draw_count * VKP_SCHEDULER_DRAW_RECORD_BYTES);
    vkp_draw_block_write(draw, batch, b.indexed_source, to, words, jobs);
    builder->gpu = to + b.bytes;
    vkp_draw_context ctx;
    ctx.draw = draw;
    ctx.builder = builder;
    ctx.emulation = parts.emulation;
    ctx.drawcall = drawcall;
    uint8_t *scan = vkp_index_scan_job(&ctx, params);
    vkp_draw_scheduler_add_draw(&draw->scheduler, recorder, draw, scan, b.stage_entries & 4u ? jobs[0] : nullptr,
                                jobs[1], nullptr, nullptr, nullptr);
    return true;
}

/* A draw of unchanged state: the last draw's drawcall and jobs copied,
 * with this draw's own words written into them, the parameters, the
 * varying views and, for an indexed draw, its scan; in the order the full
 * path takes its memory, so every byte lands where it would have. */
inline __attribute__((always_inline)) void vkpp_record_again(const vkp_pipeline_draw_parts &parts, vkp_job_builder *builder, vkp_draw_state *draw,
                       vkp_command_recorder *recorder, const vkp_draw_params *params)
{
    draw->vertex_total += params->direct.count;    /* the last draw again: a direct one */
    if (params->indexed && vkpp_copy_indexed_block(parts, builder, draw, recorder, params))
        return;
    const vkp_draw_images &last = draw->last;
    /* Where the draw's own bytes start, unless a batch starts first. */
    const uint8_t *start = draw->scheduler.batch ? builder->gpu : nullptr;
    auto *drawcall = reinterpret_cast<drawcall_description *>(
        vkp_draw_scheduler_next_slot(&draw->scheduler, builder, draw));
    memcpy(drawcall, last.drawcall, sizeof(*drawcall));
    /* What the writers below read of a context (the emulation passes'
     * fields stay unset: none of them runs). */
    vkp_draw_context ctx;
    ctx.draw = draw;
    ctx.builder = builder;
    ctx.emulation = parts.emulation;
    ctx.drawcall = drawcall;
    vkp_draw_push_constants_read(&ctx);
    vkp_draw_param_buffer_write(parts.function, &ctx, params);
    if (last.plain_views)
        vkp_draw_varying_buffers_again(&last, &ctx);
    else
        vkp_draw_varying_views_write(parts.program, &ctx);
    const vkp_draw_view_entry *out = vkpp_view_entry(&ctx, 0);
    if (out)
        drawcall->vertex_out_abd_address = gpu_uvec2_make(out->buffers);

    const vkp_program_record *program = parts.program;
    const vkp_draw_job_template &jobs = parts.emulation->jobs;
    uint8_t *vertex_job = nullptr;
    if (last.vertex) {
        vertex_job = vkpp_job_again<VKP_DRAW_VERTEX_JOB_KIND>(builder, last.vertex, jobs.vertex);
        auto *call = reinterpret_cast<gpu_dcd *>(vertex_job + 64);
        if (out)
            vkpp_call_varyings(call, out, true);
        vkpp_call_again(draw, builder, program, VKP_STAGE_VERTEX, VKP_CODE_VERTEX, 0, call);
    }
    uint8_t *tiler_job = last.idvs ? vkpp_job_again<VKP_DRAW_IDVS_JOB_KIND>(builder, last.tiler, jobs.tiler)
                                   : vkpp_job_again<VKP_DRAW_TILER_JOB_KIND>(builder, last.tiler, jobs.tiler);
    if (last.idvs && !vertex_job) {
        auto *call = reinterpret_cast<gpu_dcd *>(tiler_job + VKP_IDVS_VERTEX_CALL);
        if (out)
            vkpp_call_varyings(call, out, true);
        vkpp_call_again(draw, builder, program, VKP_STAGE_VERTEX, VKP_CODE_VERTEX, 0, call);
    }
    auto *fragment = reinterpret_cast<gpu_dcd *>(tiler_job + 128);
    if (ctx.view_table_count)
        vkpp_call_varyings(fragment, vkpp_view_entry(&ctx, ctx.view_table_count - 1), false);
    vkpp_call_again(draw, builder, program, VKP_STAGE_FRAGMENT, VKP_CODE_FRAGMENT, 9, fragment);
    drawcall->vertex_job_address = gpu_uvec2_make(vkpp_address(vertex_job));
    drawcall->tiler_job_address = gpu_uvec2_make(vkpp_address(tiler_job));
    /* A draw that started a batch keeps the block there was: its bytes
     * still describe a copy of the same images. An indexed draw's block
     * ends before its index scan. */
    if (start)
        vkpp_keep_block(draw, parts, builder, start, drawcall, vertex_job, tiler_job, params->indexed != 0);
    if (params->indexed) {
        vkp_draw_scheduler_add_draw(&draw->scheduler, recorder, draw, vkp_index_scan_job(&ctx, params), vertex_job,
                                    tiler_job, nullptr, nullptr, nullptr);
        return;
    }
    vkp_draw_scheduler_add_plain_draw(&draw->scheduler, recorder, draw, vertex_job, tiler_job);
}

} // namespace

const char *vkp_draw_unsupported_reason(const vkp_pipeline *pipeline, const vkp_draw_params *params)
{
    (void)params;   /* every kind of draw records; only the pipeline can refuse */
    const vkp_pipeline_draw_parts parts = vkp_pipeline_draw_parts_of(pipeline);
    if (!parts.function)
        return "the bound pipeline is not a graphics pipeline";
    if (parts.function->view_count > 1 && parts.program && parts.program->per_view_textures)
        return "input attachments of a multiview subpass are not read per view yet";
    return nullptr;
}

vkp_job_request vkp_draw_requirements(const vkp_pipeline *pipeline, vkp_draw_state *draw,
                                      const vkp_draw_params *params, vkp_command_recorder *recorder)
{
    (void)recorder;
    vkp_job_request request = {};
    if (vkp_draw_requirements_kept(draw, params, &request))
        return request;
    const vkp_pipeline_draw_parts &parts = vkpp_parts(pipeline, draw);
    if (!parts.function || vkpp_discarded(parts.function, draw))
        return request;
    const vkp_stage_resource_maps *maps = draw->bound[VKP_BIND_POINT_GRAPHICS].maps;
    const vkp_pilot_pass *pilot = draw->scheduler.pilot;
    const uint32_t storage[2] = { pilot ? pilot->storage[0] : 0u, pilot ? pilot->storage[1] : 0u };
    const uint8_t indexed = params->indexed ? 1u : 0u;
    const bool known = draw->request_serial == parts.serial && draw->request_maps == maps &&
                       draw->request_indexed == indexed && draw->request_pilot == pilot &&
                       draw->request_storage[0] == storage[0] && draw->request_storage[1] == storage[1];
    if (!known) {
        vkp_job_request r = {};
        vkp_job_request_add(&r, indexed ? &parts.emulation->req_indexed : &parts.emulation->req_direct);
        vkp_draw_scheduler_add_stack_request(&draw->scheduler, &r, parts.program);
        /* The uniform tables' sizes follow the program and the maps only. */
        const uint32_t stages = vkpp_table_stages(draw);
        uint8_t n = 0;
        for (uint32_t s = 0; s < VKP_STAGE_COMPUTE; ++s) {
            if (!(stages & (1u << s)))
                continue;
            const vkp_stage_resource_map *map = vkp_stage_maps_map(maps, s);
            const vkp_job_request uniforms = vkp_uniform_table_memory_req(parts.program, map);
            vkp_job_request_add(&r, &uniforms);
            draw->request_tables[n].map = map;
            draw->request_tables[n++].table = (uint32_t)(vkpp_tables(draw, s) - draw->tables);
        }
        draw->request_table_count = n;
        draw->draw_request = r;
        draw->request_gpu_only = vkp_job_request_gpu_only(&r) ? 1u : 0u;
        draw->request_serial = parts.serial;
        draw->request_maps = maps;
        draw->request_pilot = pilot;
        draw->request_storage[0] = storage[0];
        draw->request_storage[1] = storage[1];
        draw->request_indexed = indexed;
    }
    request = draw->draw_request;
    /* A geometry draw's per-layer tiler array, or its fix-up record (the
     * pass's view count, so not kept with the request). */
    if (parts.emulation->stages.geometry)
        vkp_job_request_part_grow(&request.gpu, 64, 8 * draw->pass.view_records + sizeof(vkp_geom_fixup) + 8 +
                                                        (VKP_DRAW_IDVS_JOB_STRIDE + 64) * draw->pass.view_records);
    if (!draw->scheduler.batch)
        vkp_job_request_add(&request, &draw->scheduler.batch_request);
    /* Only tables with dirty classes merge into new memory. */
    for (uint32_t i = 0; i < draw->request_table_count; ++i) {
        const vkp_resource_tables *t = &draw->tables[draw->request_tables[i].table];
        if (t->dirty_classes)
            vkp_merged_tables_memory_req(&request, t, draw->request_tables[i].map);
    }
    return request;
}

void vkp_emulation_record_draw(const vkp_pipeline *pipeline, vkp_job_builder *builder, vkp_draw_state *draw,
                               vkp_command_recorder *recorder, const vkp_draw_params *params)
{
    const vkp_pipeline_draw_parts &parts = vkpp_parts(pipeline, draw);
    /* The same driver words too: the parameters may change them. */
    if (vkp_draw_state_unchanged(draw, params) && vkp_draw_non_rmu_serves(draw, params, true)) {
        vkpp_record_again(parts, builder, draw, recorder, params);
        return;
    }
    draw->last.valid = 0;
    draw->block.source = draw->block.indexed_source = nullptr;
    const vkp_pipeline_fixed_function *part = parts.function;
    if (!part || vkpp_discarded(part, draw))
        return;
    /* An indirect draw's count is the GPU's to read. */
    if (!params->is_indirect)
        draw->vertex_total += params->direct.count;
    /* No pipeline keeps the subpass's count: nothing tells one to. The
     * subpass's first draw takes it too, for a pipeline bound before the
     * pass began. */
    if (draw->pipeline_changed || draw->pass.fb_changed)
        draw->sample_count = part->sample_count;

    /* Per-stage descriptor tables from the bound sets: those of the stages
     * the draw's requirement listed. */
    for (uint32_t i = 0; i < draw->request_table_count; ++i) {
        vkp_resource_tables *t = &draw->tables[draw->request_tables[i].table];
        if (t->dirty_classes || !t->samplers)   /* else the merge has nothing to do */
            (void)vkp_resource_tables_merge(t, draw->request_tables[i].map, builder, draw, VKP_BIND_POINT_GRAPHICS);
    }

    vkp_draw_context ctx = {};
    ctx.draw = draw;
    ctx.builder = builder;
    ctx.emulation = parts.emulation;
    const vkp_meta_device_state *meta = draw->backend;
    ctx.depth_nudge = meta ? meta->options.bytes[6] : 0;
    ctx.half_depth_range = meta ? meta->options.bytes[1] : 0;
    ctx.flip = (draw->fb_extra >> 2) & 1u;
    const bool rebased = draw->pipeline_changed != 0;

    auto *drawcall = reinterpret_cast<drawcall_description *>(
        vkp_draw_scheduler_draw_slot(&draw->scheduler, builder, draw));
    memset(drawcall, 0, sizeof(*drawcall));
    ctx.drawcall = drawcall;

    /* The draw-time state, each piece taken from the last draw where its
     * record still holds (inline), else written anew. */
    if (!vkp_draw_viewport_kept(part, &ctx))
        vkp_draw_viewport_update(part, &ctx);
    vkp_draw_push_constants_read(&ctx);
    if (!vkp_draw_sysvals_kept(&ctx))
        vkp_draw_sysvals_write(part, &ctx);
    vkp_draw_param_buffer_write(part, &ctx, params);
    /* The emulated stages' programs write the driver words of their draw. */
    const vkp_emulation_stages &emulated = parts.emulation->stages;
    const bool own_words = emulated.geometry || emulated.tessellation || emulated.xfb ||
                           (emulated.topology >= 7 && emulated.topology <= 10) || draw->capture.pg_result;
    if (!vkp_draw_non_rmu_kept(&ctx, params, !own_words))
        vkp_draw_non_rmu_take(&ctx, params, !own_words);
    if (!vkp_draw_vertex_buffers_kept(parts.vertex_layout, &ctx))
        vkp_draw_vertex_buffers(parts.vertex_layout, &ctx);
    vkp_draw_varying_views_write(parts.program, &ctx);
    if (!vkp_draw_stage_uniforms_kept(part, &ctx))
        vkp_draw_stage_uniforms(part, &ctx);

    /* The draw's own jobs, from the pipeline's templates. */
    const vkp_draw_job_template &jobs = parts.emulation->jobs;
    const vkp_draw_job_shape shape = jobs.shape;
    const uint32_t views = vkpp_views(part);
    const vkp_meta_framebuffer_out &layer0 = draw->pass.views[0].fb;

    uint8_t *vertex_job = nullptr;
    if (shape.needs_vertex_job) {
        vertex_job = vkp_draw_vertex_job_copy(&jobs, builder, views, layer0.thread_storage);
        vkpp_vertex_call(&parts, &ctx, reinterpret_cast<gpu_dcd *>(vertex_job + 64));
    }
    vkp_tiler_job_inputs in = {};
    in.primitive.indexed = params->indexed;
    in.primitive.index_size = draw->index_buffer.index_size;
    in.drawcall = drawcall;
    in.views = views;
    in.flip = ctx.flip;
    if (draw->active_query && draw->active_query_views) {
        in.occlusion_mode = (uint8_t)draw->active_query_mode;
        in.occlusion_result = draw->active_query->result;
    }
    uint8_t *renderer_state;
    if (!vkp_draw_renderer_state_kept(part, draw, rebased, &renderer_state))
        renderer_state = vkp_draw_renderer_state(part, &ctx, rebased);
    in.renderer_state = vkpp_address(renderer_state);
    in.viewport = vkpp_address(ctx.viewport_record);
    in.tiler_descriptor = layer0.tiler_descriptor;
    in.tsd = layer0.thread_storage;
    uint8_t *tiler_job = vkp_draw_tiler_job_copy(&jobs, builder, &in);
    if (shape.uses_idvs && !vertex_job)
        vkpp_vertex_call(&parts, &ctx, reinterpret_cast<gpu_dcd *>(tiler_job + VKP_IDVS_VERTEX_CALL));
    vkpp_fragment_call(&parts, &ctx, reinterpret_cast<gpu_dcd *>(tiler_job + 128));
    if (views > 1)
        vkpp_replicate_views(parts, &ctx, vertex_job, tiler_job, shape.uses_idvs);
    drawcall->vertex_job_address = gpu_uvec2_make(vkpp_address(vertex_job));
    drawcall->tiler_job_address = gpu_uvec2_make(vkpp_address(tiler_job));

    /* The emulated stages between the vertex and the tiler job. */
    ctx.stages = &emulated;
    ctx.params = params;
    ctx.tiler_job = tiler_job;
    if (emulated.geometry)
        vkp_geom_record_passes(parts.program, &ctx);
    else if (emulated.topology >= 7 && emulated.topology <= 10)
        vkp_remove_adjacency_job(&ctx);
    if (emulated.tessellation)
        vkp_tess_record_passes(parts.program, &ctx);

    /* The caller never knows the index range: the scan finds it. */
    uint8_t *scan_job = nullptr;
    if (params->indexed) {
        const vkp_index_buffer_state &ib = draw->index_buffer;
        drawcall->index_buffer_size = ib.index_size ? ib.count / ib.index_size : 0u;
        scan_job = vkp_index_scan_job(&ctx, params);
    }
    /* A counting copy of the geometry stage counts for the query. */
    if (draw->capture.pg_result && !emulated.count_variant)
        vkp_pg_query_jobs(&ctx, draw->capture.pg_result);
    if (emulated.xfb && draw->capture.xfb_buffers)
        vkp_xfb_jobs(parts.program, &ctx);
    if (emulated.geometry)
        vkp_geom_layer_tiler_jobs(&ctx, views < draw->pass.view_records ? views : draw->pass.view_records,
                                  shape.uses_idvs ? VKP_DRAW_IDVS_JOB_STRIDE : VKP_DRAW_TILER_JOB_STRIDE);

    if (vkpp_images_reusable(parts, params) && !draw->capture.xfb_buffers && !draw->capture.pg_result)
        vkpp_keep_images(draw, parts.program, drawcall, vertex_job, tiler_job, shape.uses_idvs, params);
    vkp_draw_scheduler_add_draw(&draw->scheduler, recorder, draw, scan_job, vertex_job, tiler_job, ctx.chain_job,
                                ctx.xfb_job, ctx.pg_job);
    draw->pipeline_changed = 0;
    draw->changed = 0;
}

void vkp_emulation_record_copied_draw(const vkp_pipeline *pipeline, vkp_job_builder *builder, vkp_draw_state *draw,
                                      vkp_command_recorder *recorder, const vkp_draw_params *params)
{
    /* Other driver words (the parameters changed them): the full path. */
    if (vkp_draw_non_rmu_serves(draw, params, true))
        vkpp_record_again(vkpp_parts(pipeline, draw), builder, draw, recorder, params);
    else
        vkp_emulation_record_draw(pipeline, builder, draw, recorder, params);
}

/* ---- What the emulation passes share --------------------------------------- */

void vkp_emul_job_set_next(uint8_t *job, const uint8_t *next)
{
    const uint64_t address = vkpp_address(next);
    memcpy(job + VKP_JOB_NEXT, &address, 8);
}

void vkp_emul_job_set_dependency(uint8_t *job, uint16_t dependency)
{
    memcpy(job + VKP_JOB_DEP1, &dependency, 2);
}

void vkp_emul_job_link(uint8_t *job, uint16_t index, uint16_t dependency, const uint8_t *next)
{
    memcpy(job + VKP_JOB_INDEX, &index, 2);
    vkp_emul_job_set_dependency(job, dependency);
    vkp_emul_job_set_next(job, next);
}

void vkp_emul_job_set_flag3(uint8_t *job)
{
    job[VKP_JOB_FLAGS_BYTE] |= VKP_JOB_FLAG_3;
}

void vkp_emul_program_storage(vkp_draw_context *ctx, const vkp_program_record *program)
{
    if (!program)
        return;
    vkp_draw_scheduler &s = ctx->draw->scheduler;
    for (int i = 0; i < 2; ++i)
        if (program->thread_storage[i] > s.stage0_max[i])
            s.stage0_max[i] = program->thread_storage[i];
    if (program->facts.compute_local_memory > s.workgroup_storage_max)
        s.workgroup_storage_max = program->facts.compute_local_memory;
}

uint8_t *vkp_emul_take_zeroed(vkp_draw_context *ctx, uint32_t alignment, uint32_t size)
{
    uint8_t *p = vkp_job_builder_take_gpu(ctx->builder, alignment, size);
    memset(p, 0, size);
    return p;
}

void vkp_emul_index_view(const vkp_draw_context *ctx, vkp_attribute_buffer_record *buffer,
                         vkp_attribute_record *attribute, uint32_t components)
{
    const vkp_index_buffer_state &ib = ctx->draw->index_buffer;
    static const uint8_t width_log2[5] = { 0, 3, 4, 0, 5 };
    const uint32_t size = ib.index_size <= 4 ? ib.index_size : 0u;
    const uint32_t format = width_log2[size] ? vkp_format_integer_attribute(width_log2[size], components, 1) : 0u;
    vkp_attribute_view_set(buffer, attribute, 0, ib.base + ib.offset, ib.count, size * components, format);
}

vkp_resource_tables *vkp_emul_stage_tables(vkp_draw_state *draw, uint32_t stage)
{
    return vkpp_tables(draw, stage);
}

/* Record i reads buffer record i as 32-bit words from its start. */
vkp_attribute_record *vkp_emul_pass_attributes(vkp_draw_context *ctx, uint32_t count)
{
    auto *records = reinterpret_cast<vkp_attribute_record *>(vkp_job_builder_take_gpu(ctx->builder, 8, 8 * count));
    const uint32_t format = vkp_format_integer_attribute(5, 1, 1);
    for (uint32_t i = 0; i < count; ++i)
        records[i] = vkp_attribute_record{ i | format << 10, 0 };
    return records;
}
