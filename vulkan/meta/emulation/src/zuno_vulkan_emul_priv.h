/* What the draw driver and the draw-time state functions share: the paths
 * on which a state function finds the last draw's record still good, inline
 * so that a draw of unchanged state pays no call for them. Each public
 * function (zuno_vulkan_emul_pipeline_state.cpp, _draw_jobs.cpp) takes the
 * same path first, so there is one copy of every rule. */
#ifndef ZUNO_VULKAN_EMUL_PRIV_H
#define ZUNO_VULKAN_EMUL_PRIV_H

#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/vkp_pipeline_state.h"

/* Layout k's per-draw views in the form the layout-view functions take
 * (all null when the draw has no views for it). Inline: the stage chains
 * ask for them a dozen times a draw. */
static inline vkp_varying_copies vkp_draw_view_copies(const vkp_draw_context *ctx, uint32_t k)
{
    vkp_varying_copies c = {};
    if (k < ctx->view_table_count) {
        const auto *e = static_cast<const vkp_draw_view_entry *>(ctx->view_tables) + k;
        c.outputs = reinterpret_cast<vkp_attribute_record *>((uintptr_t)e->outputs);
        c.inputs = reinterpret_cast<vkp_attribute_record *>((uintptr_t)e->inputs);
        c.buffers = reinterpret_cast<vkp_attribute_buffer_record *>((uintptr_t)e->buffers);
    }
    return c;
}

/* The viewport record holds: no pipeline bind, framebuffer change or
 * viewport or scissor set the pipeline reads since it was written. Then
 * the draw takes it (and the drawcall its address where the drawcalls
 * program must check it); false leaves everything to
 * vkp_draw_viewport_update. */
static inline bool vkp_draw_viewport_kept(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx)
{
    vkp_draw_state *draw = ctx->draw;
    vkp_dynamic_state &d = draw->dynamic;
    uint8_t *record = d.viewport_record;
    if (draw->pipeline_changed || draw->pass.fb_changed || (d.dirty & part->viewport_dynamic) || !record)
        return false;
    d.dirty &= ~(uint32_t)(VKP_DIRTY_VIEWPORT | VKP_DIRTY_SCISSOR);
    ctx->viewport_record = record;
    uint16_t rect[4];
    memcpy(rect, record + 24, 8);
    const bool empty = !(rect[0] <= rect[2] && rect[1] <= rect[3]);
    if (ctx->drawcall)
        ctx->drawcall->vpd_address =
            gpu_uvec2_make(draw->fb_width == 0 || empty ? (uint64_t)(uintptr_t)record : 0);
    return true;
}

/* The system-value block of the current state is written already. */
static inline bool vkp_draw_sysvals_kept(vkp_draw_context *ctx)
{
    const void *block = ctx->draw->dynamic.cached_descriptor;
    if (!block)
        return false;
    ctx->sysvals = static_cast<uint8_t *>(const_cast<void *>(block));
    return true;
}

/* The key of a draw's driver words: what the host and the drawcalls
 * program write into them (indexed or not, the first vertex or the vertex
 * offset, the first instance). */
static inline void vkp_draw_non_rmu_key(const vkp_draw_params *params, uint32_t key[3])
{
    const bool indexed = params->indexed != 0;
    const auto &p = params->direct;
    key[0] = indexed ? 1u : 0u;
    key[1] = indexed ? (uint32_t)p.vertex_offset : p.first;
    key[2] = indexed ? p.first_instance : (uint32_t)p.vertex_offset;
}

/* The last draw's driver words serve: `reusable` (no emulated stage writes
 * them), a direct draw, and the same key. */
static inline bool vkp_draw_non_rmu_serves(const vkp_draw_state *draw, const vkp_draw_params *params, bool reusable)
{
    if (!reusable || params->is_indirect || !draw->non_rmu_block)
        return false;
    uint32_t key[3];
    vkp_draw_non_rmu_key(params, key);
    return key[0] == draw->non_rmu_key[0] && key[1] == draw->non_rmu_key[1] && key[2] == draw->non_rmu_key[2];
}

/* The draw takes the last draw's driver words where they serve. */
static inline bool vkp_draw_non_rmu_kept(vkp_draw_context *ctx, const vkp_draw_params *params, bool reusable)
{
    vkp_draw_state *draw = ctx->draw;
    if (!vkp_draw_non_rmu_serves(draw, params, reusable))
        return false;
    ctx->non_rmu = draw->non_rmu_block;
    if (ctx->drawcall)
        ctx->drawcall->non_rmu_buffer_address = gpu_uvec2_make((uint64_t)(uintptr_t)ctx->non_rmu);
    return true;
}

/* The last draw's vertex-input records serve: the same layout, without
 * per-instance bindings (the GPU writes those), and no pipeline or vertex
 * buffer bound since (either forgets the layout). */
static inline bool vkp_draw_vertex_buffers_kept(const vkp_vertex_input_layout *layout, vkp_draw_context *ctx)
{
    vkp_draw_state *draw = ctx->draw;
    if (draw->vertex_input_layout != layout || layout->divisor)
        return false;
    vkp_resource_tables &t = draw->tables[VKP_STAGE_VERTEX];
    t.attributes = (uint64_t)(uintptr_t)draw->vertex_input_records;
    t.attribute_buffers = (uint64_t)(uintptr_t)draw->vertex_input_buffers;
    if (drawcall_description *dc = ctx->drawcall) {
        dc->vertex_in_ad_address = gpu_uvec2_make(t.attributes);
        dc->vertex_in_ad_count = layout->record_count;
        dc->vertex_in_abd_address = gpu_uvec2_make(t.attribute_buffers);
        dc->vertex_in_abd_count = layout->slot_count;
        dc->offset_divisor_array_address = gpu_uvec2_make(0);
    }
    return true;
}

/* The renderer state the draw reads without a new copy, in *state: the
 * pipeline's template after a bind when it has no dynamic renderer state,
 * the last draw's while no dynamic value it takes changed; false when a
 * copy must be patched (vkp_draw_renderer_state). */
static inline bool vkp_draw_renderer_state_kept(const vkp_pipeline_fixed_function *part, vkp_draw_state *draw,
                                                bool rebased, uint8_t **state)
{
    const uint32_t mask = part->dynamic_state;
    if (rebased && !mask)
        draw->renderer_state = part->templates[0];
    else if (rebased || (mask & ((draw->dynamic.dirty >> 2) & 0xFu)))
        return false;
    *state = draw->renderer_state;
    return true;
}

/* The draw reads the push constants where they are: the next write takes
 * a new block. */
static inline void vkp_draw_push_constants_read(vkp_draw_context *ctx)
{
    ctx->draw->push.writable = nullptr;
}

/* The draw's parameters as the drawcall programs read them: an indirect
 * draw's command where it lies, a direct draw's copied (two fixed sizes,
 * each copied inline); the index buffer for an indexed draw (none where an
 * emulated stage reads the indices first). */
static inline void vkp_draw_param_buffer_write(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx,
                                               const vkp_draw_params *params)
{
    drawcall_description *dc = ctx->drawcall;
    uint64_t address;
    if (params->is_indirect) {
        address = params->indirect.address + params->indirect.offset;
    } else {
        uint8_t *copy;
        if (params->indexed) {
            copy = vkp_job_builder_take_gpu(ctx->builder, 4, 20);
            memcpy(copy, &params->direct, 20);
        } else {
            copy = vkp_job_builder_take_gpu(ctx->builder, 4, 16);
            memcpy(copy, &params->direct, 16);
        }
        address = (uint64_t)(uintptr_t)copy;
    }
    dc->param_buffer_address = gpu_uvec2_make(address);
    dc->index_size = 0;
    dc->index_buffer_address = gpu_uvec2_make(0);
    if (params->indexed) {
        const vkp_index_buffer_state &ib = ctx->draw->index_buffer;
        dc->index_size = ib.index_size;
        if (!(part->stages & (1u << VKP_STAGE_TESS_CONTROL | 1u << VKP_STAGE_GEOMETRY)))
            dc->index_buffer_address = gpu_uvec2_make(ib.base + ib.offset);
    }
}

/* The last draw's stage tables serve while the blocks they were built on
 * are this draw's (the pipeline part, program and maps, the push block or
 * one of the same bytes, the system values and the driver words): a
 * class-table setter clears what the bound sets change (the uniform-buffer
 * setter only the uniform table, which the preload values never read), and
 * only that is built again. False leaves everything to
 * vkp_draw_stage_uniforms. */
static inline bool vkp_draw_stage_uniforms_kept(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx)
{
    vkp_draw_state *draw = ctx->draw;
    const vkp_bound_program &bound = draw->bound[VKP_BIND_POINT_GRAPHICS];
    const auto &memo = draw->uniforms;
    if (!bound.maps || memo.part != part || memo.program != bound.program || memo.maps != bound.maps ||
        memo.sysvals != ctx->sysvals || memo.non_rmu != ctx->non_rmu)
        return false;
    /* Constants pushed again with the bytes they had read as the old block:
     * no write goes into a block a draw has read. */
    const uint8_t *push = draw->push.block;
    if (memo.push != push && (!memo.push || !push || memcmp(memo.push, push, VKP_PUSH_CONSTANT_BYTES) != 0))
        return false;
    const uint32_t stages =
        vkp_stage_maps_stages(bound.maps, VKP_BIND_POINT_GRAPHICS) & ((1u << VKP_STAGE_COMPUTE) - 1u);
    for (uint32_t m = stages; m; m &= m - 1u) {
        vkp_resource_tables *t = vkp_draw_state_stage_tables(draw, bound.maps, (uint32_t)__builtin_ctz(m));
        t->varying_tables = ctx->view_tables;
        if (!(t->built_stages & 1u))
            vkp_uniform_table_build(t, ctx->builder, bound.program);
    }
    return true;
}

/* The output-varying layouts a draw of the program views. */
static inline uint32_t vkp_draw_view_layout_count(const vkp_program_record *program)
{
    if (!program || !program->varyings)
        return 0;
    return program->interface_count < VKP_DRAW_VIEW_LAYOUTS ? program->interface_count : VKP_DRAW_VIEW_LAYOUTS;
}

/* A layout's few buffer records: up to four as fixed-size copies, the rest
 * by a call. */
static inline void vkp_draw_copy_buffer_records(uint8_t *to, const vkp_attribute_buffer_record *from, uint32_t bytes)
{
    static_assert(sizeof(vkp_attribute_buffer_record) == 16, "buffer record");
    const uint8_t *f = reinterpret_cast<const uint8_t *>(from);
    switch (bytes) {
    case 64: memcpy(to + 48, f + 48, 16); [[fallthrough]];
    case 48: memcpy(to + 32, f + 32, 16); [[fallthrough]];
    case 32: memcpy(to + 16, f + 16, 16); [[fallthrough]];
    case 16: memcpy(to, f, 16); break;
    default: memcpy(to, f, bytes); break;
    }
}

/* A plain layout's per-draw buffer table (the GPU completes it per draw):
 * the pipeline's buffer records copied once per view; null when the layout
 * has no buffer. */
static inline vkp_attribute_buffer_record *vkp_draw_buffer_table_copy(const vkp_varying_table &table,
                                                                      vkp_job_builder *builder)
{
    const uint32_t bytes = 16u * table.buffer_count;
    if (!bytes)
        return nullptr;
    auto *to = vkp_job_builder_take_gpu(builder, 32, (uint64_t)bytes * table.copies);
    auto *buffers = reinterpret_cast<vkp_attribute_buffer_record *>(to);
    for (uint32_t c = 0; c < table.copies; ++c, to += bytes)
        vkp_draw_copy_buffer_records(to, table.buffers, bytes);
    return buffers;
}

/* What a copy of a draw of the program takes of its varying layouts
 * (vkp_draw_varying_buffers_again), when every layout is plain (no image
 * and no special buffer, so that its draws read the pipeline's records and
 * only the buffer table is theirs), of one copy and at most four buffer
 * records; else the copy writes the views in full. */
static inline void vkp_draw_buffer_tables_keep(const vkp_program_record *program, vkp_draw_images *last)
{
    static_assert(sizeof(last->buffer_bytes) == VKP_DRAW_VIEW_LAYOUTS, "a buffer table per layout");
    const uint32_t n = vkp_draw_view_layout_count(program);
    last->plain_views = 0;
    last->view_count = (uint8_t)n;
    for (uint32_t k = 0; k < n; ++k) {
        const vkp_varying_table &table = program->varyings[k];
        if (table.image_count || table.kind_slot[VKP_VARYING_KIND_SPECIAL] >= 0 ||
            (table.buffer_count && table.copies != 1) || table.buffer_count > 4)
            return;
        last->buffer_bytes[k] = (uint8_t)(16u * table.buffer_count);
        last->buffer_records[k] = table.buffers;
    }
    last->plain_views = 1;
}

/* vkp_draw_varying_views, inline for the draw driver: each layout's
 * per-draw views and its entry in the draw state's host table. */
static inline void vkp_draw_varying_views_write(const vkp_program_record *program, vkp_draw_context *ctx)
{
    static_assert(sizeof(ctx->draw->view_entries) == sizeof(vkp_draw_view_entry) * VKP_DRAW_VIEW_LAYOUTS,
                  "the draw state holds a view entry per layout");
    const uint32_t n = vkp_draw_view_layout_count(program);
    ctx->view_tables = nullptr;
    ctx->view_table_count = n;
    if (!n)
        return;
    auto *entries = reinterpret_cast<vkp_draw_view_entry *>(ctx->draw->view_entries);
    for (uint32_t k = 0; k < n; ++k) {
        const vkp_varying_table &table = program->varyings[k];
        vkp_varying_copies copies;
        if (table.image_count || table.kind_slot[VKP_VARYING_KIND_SPECIAL] >= 0) {
            vkp_varying_table_instantiate(&table, ctx->builder, &copies);
        } else {
            /* The common layout: the draw reads the pipeline's records and
             * only its buffer table, which the GPU completes per draw, is
             * its own. */
            copies = { table.outputs, table.inputs, vkp_draw_buffer_table_copy(table, ctx->builder) };
        }
        entries[k].outputs = (uint64_t)(uintptr_t)copies.outputs;
        entries[k].inputs = (uint64_t)(uintptr_t)copies.inputs;
        entries[k].buffers = (uint64_t)(uintptr_t)copies.buffers;
    }
    ctx->view_tables = entries;
}

/* vkp_draw_varying_views_write for a draw of the program the last draw
 * drew, whose layouts vkp_draw_buffer_tables_keep found plain: the
 * entries' record addresses are the last draw's still, so only the buffer
 * tables are taken anew, in the same order and at the same sizes. */
static inline void vkp_draw_varying_buffers_again(const vkp_draw_images *last, vkp_draw_context *ctx)
{
    auto *entries = reinterpret_cast<vkp_draw_view_entry *>(ctx->draw->view_entries);
    const uint32_t n = last->view_count;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t bytes = last->buffer_bytes[k];
        uint8_t *to = nullptr;
        if (bytes) {
            to = vkp_job_builder_take_gpu(ctx->builder, 32, bytes);
            vkp_draw_copy_buffer_records(to, static_cast<const vkp_attribute_buffer_record *>(last->buffer_records[k]),
                                         bytes);
        }
        entries[k].buffers = (uint64_t)(uintptr_t)to;
    }
    ctx->view_tables = n ? entries : nullptr;
    ctx->view_table_count = n;
}

/* ---- A draw's own jobs from the pipeline's templates ------------------------ */

struct vkp_draw_job_kind {
    uint32_t bytes;                 /* one view */
    uint32_t stride;                /* between the views' copies */
    uint8_t prefix;                 /* the saved type word */
    uint8_t type;                   /* header byte 16 */
};

/* The prefix's saved type is the job type: a command buffer submitted
 * again has each job's header type restored from it. */
constexpr vkp_draw_job_kind VKP_DRAW_VERTEX_JOB_KIND = { VKP_DRAW_VERTEX_JOB_BYTES, VKP_DRAW_VERTEX_JOB_STRIDE, 5, 11 };
constexpr vkp_draw_job_kind VKP_DRAW_TILER_JOB_KIND = { VKP_DRAW_TILER_JOB_BYTES, VKP_DRAW_TILER_JOB_STRIDE, 7, 15 };
constexpr vkp_draw_job_kind VKP_DRAW_IDVS_JOB_KIND = { VKP_DRAW_IDVS_JOB_BYTES, VKP_DRAW_IDVS_JOB_STRIDE, 10, 21 };

/* A job placed with its prefix and the first view's bytes copied from a
 * template: the further views' space zeroed with their prefixes, as the
 * writers leave it. The kind is a constant, so the copy is inline. */
template <const vkp_draw_job_kind &kind>
inline uint8_t *vkp_draw_place_copy(vkp_job_builder *builder, uint32_t views, const uint8_t *bytes)
{
    uint8_t *job = builder->gpu + ((0 - reinterpret_cast<uintptr_t>(builder->gpu)) & 63u);
    if (job - builder->gpu < VKP_JOB_PREFIX_BYTES)
        job += 64;
    const uint64_t prefix[2] = { builder->region, kind.prefix };
    memcpy(job - 16, prefix, 16);
    memcpy(job, bytes, kind.bytes);
    uint32_t size = kind.bytes;
    if (views > 1) {
        size = kind.stride * views - 48;
        memset(job + kind.bytes, 0, size - kind.bytes);
        for (uint32_t k = 1; k < views; ++k)
            memcpy(job + k * kind.stride - 16, prefix, 16);
    }
    builder->gpu = job + size;
    return job;
}

/* vkp_draw_vertex_job_from_template, inline for the draw driver. */
static inline uint8_t *vkp_draw_vertex_job_copy(const vkp_draw_job_template *t, vkp_job_builder *builder,
                                                uint32_t views, uint64_t tsd)
{
    uint8_t *job = vkp_draw_place_copy<VKP_DRAW_VERTEX_JOB_KIND>(builder, views, t->vertex);
    reinterpret_cast<gpu_dcd *>(job + 64)->fbd_address = gpu_uvec2_make(tsd);
    return job;
}

/* vkp_draw_tiler_job_from_template, inline for the draw driver. */
static inline uint8_t *vkp_draw_tiler_job_copy(const vkp_draw_job_template *t, vkp_job_builder *builder,
                                               const vkp_tiler_job_inputs *in)
{
    const bool idvs = t->shape.uses_idvs;
    uint8_t *job = idvs ? vkp_draw_place_copy<VKP_DRAW_IDVS_JOB_KIND>(builder, in->views, t->tiler)
                        : vkp_draw_place_copy<VKP_DRAW_TILER_JOB_KIND>(builder, in->views, t->tiler);
    uint32_t restart = 0;
    if (in->primitive.indexed) {
        const uint32_t size = in->primitive.index_size;
        const uint32_t k = size == 1 ? 0u : size == 2 ? 1u : 2u;
        if (size == 1 || size == 2 || size == 4) {
            memcpy(job + 40, &t->indexed_flags[k], 4);
            restart = t->indexed_restart[k];
        } else {
            /* No index type: the word of a draw without indices, as the
             * writer gives it. */
            vkp_primitive_inputs p = in->primitive;
            uint32_t fragment_flags = 0;
            const uint32_t flags = vkp_draw_primitive_flags(&p, &fragment_flags, &restart) |
                                   (idvs ? (t->shape.secondary_bit & 1u) << 18 : 0u);
            memcpy(job + 40, &flags, 4);
        }
    }
    if (in->drawcall)
        in->drawcall->index_scan_restart_index = restart;
    memcpy(job + 72, &in->tiler_descriptor, 8);
    gpu_dcd *dcd = reinterpret_cast<gpu_dcd *>(job + 128);
    dcd->flags ^= (uint32_t)(in->flip & 1u) << 5;
    dcd->flags |= (in->occlusion_mode & 3u) << 3;
    dcd->rsd_address = gpu_uvec2_make(in->renderer_state);
    dcd->viewport_desc_address = gpu_uvec2_make(in->viewport);
    if (in->occlusion_mode && in->occlusion_result)
        dcd->occlusion_query_result_address = gpu_uvec2_make(in->occlusion_result);
    dcd->fbd_address = gpu_uvec2_make(in->tsd);
    /* The IDVS job's own vertex call runs the vertex program where no
     * vertex job does (its flag bit 0 set by the writer). */
    gpu_dcd *vertex = reinterpret_cast<gpu_dcd *>(job + VKP_IDVS_VERTEX_CALL);
    if (idvs && (vertex->flags & 1u))
        vertex->fbd_address = gpu_uvec2_make(in->tsd);
    return job;
}

#endif
