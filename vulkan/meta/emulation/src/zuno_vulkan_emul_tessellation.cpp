/* Tessellation of a draw runs as a chain of jobs between the draw's vertex
 * job and its tiler job (or the geometry chain): the control stage, then
 * the passes that stand in for the fixed-function tessellator (pass 1
 * reads the levels and counts each patch's points and primitives, pass 2
 * scans the counts, the allocator takes the output buffers from the render
 * pass's growable region, pass 3 writes the index and point records, pass
 * 4 turns them into the index list and the domain coordinates the
 * evaluation stage reads), and the evaluation stage, which runs as its own
 * job unless the IDVS job runs it.
 *
 * The GPU passes fill the description's counts and write the real work-
 * group counts of the later jobs; the allocator zeroes them when the region
 * is exhausted, so those jobs then do nothing. */
#include <string.h>

#include "memory/zuno_cmem.h"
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

/* The chain's attribute-buffer table: one record per slot of the passes. */
constexpr uint32_t VKPP_TABLE_RECORDS = 18;
constexpr uint32_t VKPP_ABD_STRIDE = 16;
constexpr uint32_t VKPP_SEMANTIC_STRIDE = 4;
constexpr uint32_t VKPP_JIT_REGION_BLOCK = 32;
constexpr uint32_t VKPP_JOB_BLOCK = 184;
constexpr uint32_t VKPP_TILER_JOB_BLOCK = 256;

/* Bits of a pass job's bindings. */
enum : uint32_t {
    VKPP_BIND_LENGTHS = 1,          /* binding 0: the connectivity lengths */
    VKPP_BIND_CONNECTIVITY = 2,     /* binding 0: the connectivity records */
    VKPP_BIND_DESCRIPTION = 4,      /* binding 1: the description */
};

/* The stage spacing code (equal, fractional even, fractional odd, power of
 * two) as the passes number it. */
int32_t vkpp_partitioning(uint32_t spacing)
{
    static const int8_t codes[4] = { 0, 3, 2, 1 };
    return spacing < 4 ? codes[spacing] : 0;
}

void vkpp_set_tsd(const vkp_draw_context *ctx, uint8_t *job)
{
    reinterpret_cast<gpu_compute_job *>(job)->dcd.fbd_address =
        gpu_uvec2_make(ctx->draw->pass.views[0].fb.thread_storage);
}

uint8_t *vkpp_pass_job(vkp_draw_context *ctx, uint32_t slot, uint32_t flags, const tess_parameters *parameters,
                       const char *label)
{
    const vkp_meta_program_binding &binding = ctx->emulation->bindings[slot];
    const vkp_emulation_stages &s = *ctx->stages;
    const vkp_tess_tables &tables = ctx->draw->backend->tess_tables;
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, binding.program, sizeof(tess_parameters));
    if (parameters)
        memcpy(resources.push_constants, parameters, sizeof(*parameters));
    if ((flags & VKPP_BIND_LENGTHS) && !s.point_mode && s.tess_domain != 0)
        vkp_meta_storage_bind(&resources, 0, tables.lengths.gpu_va, (uint32_t)cmem_hmem_get_size(&tables.lengths));
    if (flags & VKPP_BIND_CONNECTIVITY)
        vkp_meta_storage_bind(&resources, 0, tables.connectivity.gpu_va,
                              (uint32_t)cmem_hmem_get_size(&tables.connectivity));
    if (flags & VKPP_BIND_DESCRIPTION)
        vkp_meta_storage_bind(&resources, 1, vkpp_address(ctx->tess), TESS_DESCRIPTION_BLOCK_BYTES);
    resources.tables.attribute_buffers = ctx->pass_buffers;
    resources.tables.attributes = ctx->pass_attributes;
    const vkp_workgroup_count one = { 1, 1, 1 };
    auto *job = reinterpret_cast<uint8_t *>(
        vkp_meta_build_compute_job(&binding, ctx->draw->backend, ctx->builder, &one, &resources.tables, label));
    vkpp_set_tsd(ctx, job);
    vkp_emul_program_storage(ctx, binding.program);
    return job;
}

/* ---- The chain held as a pattern ---------------------------------------------- */

/* What the held part of the chain names of its draw's other memory, by
 * kind. */
enum : uint8_t {
    VKPP_BOUND_STORAGE,         /* the pass's thread storage */
    VKPP_BOUND_REGION,          /* the render pass's growable-region block */
    VKPP_BOUND_TILER,           /* the tiler (or IDVS) job */
    VKPP_BOUND_CONTROL,         /* the control job */
    VKPP_BOUND_EVALUATION,      /* the evaluation job */
    VKPP_BOUND_NEXT,            /* the job after the chain: the geometry chain's first */
    VKPP_BOUND_GEOMETRY,        /* the geometry description */
    VKPP_BOUND_CONTROL_OUT,     /* the control stage's output buffer records */
    VKPP_BOUND_EVALUATION_OUT,  /* the evaluation stage's */
    VKPP_BOUND_KINDS,
    VKPP_BOUND_DESCRIPTOR = 0x80,
};

/* The held jobs' slots, in the order they are built. */
constexpr uint32_t VKPP_PATTERN_SLOTS[VKP_TESS_PATTERN_JOBS] = {
    VKP_EMUL_SLOT_TESS_PASS1,       VKP_EMUL_SLOT_TESS_PATCH,       VKP_EMUL_SLOT_TESS_BLOCK,
    VKP_EMUL_SLOT_TESS_SUM,         VKP_EMUL_SLOT_TESS_PASS3_INDEX, VKP_EMUL_SLOT_TESS_PASS3_POINT,
    VKP_EMUL_SLOT_TESS_PASS4_INDEX, VKP_EMUL_SLOT_TESS_PASS4_POINT, VKP_EMUL_SLOT_TESS_ALLOCATOR,
};

/* The draw's jobs and records outside the held part. */
struct vkpp_outside {
    uint8_t *control;
    uint8_t *evaluation;        /* null when the IDVS job runs the stage */
    uint8_t *next;              /* the geometry chain's first job, or null */
};

void vkpp_bound_values(const vkp_draw_context *ctx, const vkpp_outside &o, uint64_t out[VKPP_BOUND_KINDS])
{
    out[VKPP_BOUND_STORAGE] = ctx->draw->pass.views[0].fb.thread_storage;
    out[VKPP_BOUND_REGION] = ctx->draw->render_pass_block;
    out[VKPP_BOUND_TILER] = vkpp_address(ctx->tiler_job);
    out[VKPP_BOUND_CONTROL] = vkpp_address(o.control);
    out[VKPP_BOUND_EVALUATION] = vkpp_address(o.evaluation);
    out[VKPP_BOUND_NEXT] = vkpp_address(o.next);
    out[VKPP_BOUND_GEOMETRY] = ctx->stages->geometry ? vkpp_address(ctx->geom) : 0u;
    out[VKPP_BOUND_CONTROL_OUT] = vkpp_address(vkp_draw_view_copies(ctx, 1).buffers);
    out[VKPP_BOUND_EVALUATION_OUT] = vkpp_address(vkp_draw_view_copies(ctx, 2).buffers);
}

/* Which of the values are there: a copy binds a draw that has the same.
 * The pipeline decides all but the pass's own two, so only they are asked. */
uint16_t vkpp_present(const uint64_t values[VKPP_BOUND_KINDS])
{
    return (uint16_t)((values[VKPP_BOUND_STORAGE] != 0) | (values[VKPP_BOUND_REGION] != 0) << 1);
}

uint64_t vkpp_word(const uint8_t *at)
{
    uint64_t v;
    memcpy(&v, at, 8);
    return v;
}

/* Holds the chain built in full over [start, end) as the pattern of the
 * pipeline `serial`: every 8-byte word that names the pattern's own memory
 * (raw, or as a table descriptor) or one of the draw's bound values. No
 * two bound values may be equal (a copy could not tell which to write); a
 * build that does not fit the pattern's room is not held. */
void vkpp_hold_chain(vkp_draw_context *ctx, const vkpp_outside &o, uint64_t serial, const uint8_t *start,
                     const uint8_t *end, uint8_t *const jobs[VKP_TESS_PATTERN_JOBS])
{
    auto &memo = ctx->draw->tess_memo;
    memo.serial = 0;
    const uint64_t base = vkpp_address(start), bytes = (uint64_t)(end - start);
    if (!serial || bytes > VKP_TESS_PATTERN_BYTES)
        return;
    uint64_t values[VKPP_BOUND_KINDS];
    vkpp_bound_values(ctx, o, values);
    for (uint32_t k = 0; k < VKPP_BOUND_KINDS; ++k)
        for (uint32_t j = k + 1; j < VKPP_BOUND_KINDS; ++j)
            if (values[k] && values[k] == values[j])
                return;
    memo.moved_count = memo.shifted_count = memo.bound_count = 0;
    memo.present = vkpp_present(values);
    const auto inside = [&](uint64_t a) { return a >= base && a < base + bytes; };
    for (uint64_t at = (8u - (base & 7u)) & 7u; at + 8 <= bytes; at += 8) {
        const uint64_t word = vkpp_word(start + at), named = (word >> 12) << 4;
        uint16_t *list = nullptr;
        uint16_t *count = nullptr;
        int32_t kind = -1;
        if (inside(word)) {
            list = memo.moved;
            count = &memo.moved_count;
        } else if (word && inside(named)) {
            list = memo.shifted;
            count = &memo.shifted_count;
        } else {
            for (uint32_t k = 0; k < VKPP_BOUND_KINDS && word; ++k) {
                if (values[k] && word == values[k])
                    kind = (int32_t)k;
                else if (values[k] && named == values[k] && (values[k] & 15u) == 0)
                    kind = (int32_t)(k | VKPP_BOUND_DESCRIPTOR);
            }
            if (kind < 0)
                continue;
            list = memo.bound;
            count = &memo.bound_count;
        }
        if (*count == VKP_TESS_PATTERN_WORDS)
            return;
        if (kind >= 0)
            memo.bound_kind[*count] = (uint8_t)kind;
        list[(*count)++] = (uint16_t)at;
    }
    memo.storage[0] = memo.storage[1] = memo.local_memory = 0;
    for (uint32_t k = 0; k < VKP_TESS_PATTERN_JOBS; ++k) {
        memo.jobs[k] = (uint16_t)(jobs[k] - start);
        if (const vkp_program_record *p = ctx->emulation->bindings[VKPP_PATTERN_SLOTS[k]].program) {
            for (uint32_t i = 0; i < 2; ++i)
                memo.storage[i] = p->thread_storage[i] > memo.storage[i] ? p->thread_storage[i] : memo.storage[i];
            if (p->facts.compute_local_memory > memo.local_memory)
                memo.local_memory = p->facts.compute_local_memory;
        }
    }
    memo.description = (uint16_t)(reinterpret_cast<const uint8_t *>(ctx->tess) - start);
    memo.buffers = (uint16_t)(ctx->pass_buffers - base);
    memcpy(memo.held, start, bytes);
    memo.bytes = (uint32_t)bytes;
    memo.start = base;
    memo.serial = serial;
}

/* The chain copied from the held pattern of the pipeline `serial` where
 * the cursor has the pattern's place within 64 bytes (so every record
 * keeps its alignment and the copy takes what a build would) and the
 * draw's pass has thread storage and a region block where the build's had
 * (a word that named none cannot be bound), bound to this draw: its description and
 * buffer table in `ctx`, its first pass job returned; null: none held, or
 * not here. */
uint8_t *vkpp_copy_chain(vkp_draw_context *ctx, const vkpp_outside &o, uint64_t serial)
{
    const auto &memo = ctx->draw->tess_memo;
    vkp_job_builder *builder = ctx->builder;
    uint8_t *to = builder->gpu;
    if (!serial || memo.serial != serial || ((memo.start - vkpp_address(to)) & 63u) != 0)
        return nullptr;
    uint64_t values[VKPP_BOUND_KINDS];
    vkpp_bound_values(ctx, o, values);
    if (vkpp_present(values) != memo.present)
        return nullptr;
    memcpy(to, memo.held, memo.bytes);
    builder->gpu = to + memo.bytes;
    const uint64_t delta = vkpp_address(to) - memo.start;
    const uint64_t shifted_delta = (uint64_t)((int64_t)delta / 16) << 12;
    const auto add = [to](uint16_t at, uint64_t d) {
        const uint64_t v = vkpp_word(to + at) + d;
        memcpy(to + at, &v, 8);
    };
    for (uint32_t k = 0; k < memo.moved_count; ++k)
        add(memo.moved[k], delta);
    for (uint32_t k = 0; k < memo.shifted_count; ++k)
        add(memo.shifted[k], shifted_delta);
    for (uint32_t k = 0; k < memo.bound_count; ++k) {
        const uint8_t kind = memo.bound_kind[k];
        const uint64_t value = values[kind & ~VKPP_BOUND_DESCRIPTOR];
        const uint64_t word = kind & VKPP_BOUND_DESCRIPTOR
                                  ? (vkpp_word(to + memo.bound[k]) & 0xFFFu) | (value >> 4) << 12
                                  : value;
        memcpy(to + memo.bound[k], &word, 8);
    }
    for (uint32_t k = 0; k < VKP_TESS_PATTERN_JOBS; ++k)
        memcpy(to + memo.jobs[k] - 16, &builder->region, 8);
    /* The held jobs' programs' storage, as their builds note it. */
    vkp_draw_scheduler &scheduler = ctx->draw->scheduler;
    for (uint32_t i = 0; i < 2; ++i)
        if (memo.storage[i] > scheduler.stage0_max[i])
            scheduler.stage0_max[i] = memo.storage[i];
    if (memo.local_memory > scheduler.workgroup_storage_max)
        scheduler.workgroup_storage_max = memo.local_memory;
    ctx->tess = reinterpret_cast<tess_description *>(to + memo.description);
    ctx->pass_buffers = vkpp_address(to + memo.buffers);
    return to + memo.jobs[0];
}

/* The control stage reads the vertex stage's outputs (the first layout,
 * through its index view: the bound indices, or the vertex numbers) and
 * writes the second layout, an invocation an output vertex; drawcalls
 * gives the job a work group a patch and instance. An indexed draw's index
 * record goes to `*index_record` (else 0) for the description. */
uint8_t *vkpp_control_job(const vkp_program_record *program, vkp_draw_context *ctx, uint64_t *index_record)
{
    *index_record = 0;
    uint8_t *job = vkp_emul_stage_job(ctx, program, VKP_CODE_TESS_CONTROL, VKP_STAGE_TESS_CONTROL, 1,
                                      program->facts.tess_output_vertices);
    vkp_emul_stage_views(ctx, &reinterpret_cast<gpu_compute_job *>(job)->dcd, 0);
    const vkp_varying_table *table = &program->varyings[0];
    vkp_varying_copies copies = vkp_draw_view_copies(ctx, 0);
    void *record = ctx->view_table_count ? vkp_varying_special_record(table, &copies) : nullptr;
    drawcall_description *dc = ctx->drawcall;
    const vkp_index_buffer_state &ib = ctx->draw->index_buffer;
    if (record && vkp_varying_special_buffer(table, &copies)) {
        if (ctx->params->indexed) {
            static const uint8_t width_log2[5] = { 0, 3, 4, 0, 5 };
            vkp_varying_special_set(table, &copies, ib.index_size <= 4 ? width_log2[ib.index_size] : 0u, 1,
                                    ib.base + ib.offset, ib.count);
            dc->index_buffer_address.lo = ib.offset;
            dc->index_buffer_address.hi = 1;
            *index_record = vkpp_address(record);
        } else {
            vkp_varying_special_set_indirect(table, &copies, 1);
        }
    } else if (ctx->params->indexed) {
        dc->index_buffer_address.lo = 0;
        dc->index_buffer_address.hi = 1;
    }
    return job;
}

uint8_t *vkpp_allocator_job(const vkp_program_record *program, vkp_draw_context *ctx, uint8_t *const passes[4],
                            const uint8_t *evaluation)
{
    const vkp_meta_program_binding &binding = ctx->emulation->bindings[VKP_EMUL_SLOT_TESS_ALLOCATOR];
    const uint32_t c1 = ctx->view_table_count > 1 ? program->varyings[1].buffer_count : 0u;
    const uint32_t c2 = ctx->view_table_count > 2 ? program->varyings[2].buffer_count : 0u;
    const vkp_varying_copies control = vkp_draw_view_copies(ctx, 1), eval = vkp_draw_view_copies(ctx, 2);
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, ctx->builder, binding.program, 0);
    vkp_meta_storage_bind(&resources, 0, ctx->draw->render_pass_block, VKPP_JIT_REGION_BLOCK);
    vkp_meta_storage_bind(&resources, 1, vkpp_address(ctx->tess), TESS_DESCRIPTION_BLOCK_BYTES);
    vkp_meta_storage_bind(&resources, 2, ctx->pass_buffers, VKPP_ABD_STRIDE * VKPP_TABLE_RECORDS);
    for (uint32_t k = 0; k < 4; ++k)
        vkp_meta_storage_bind(&resources, 3 + k, vkpp_address(passes[k]), VKPP_JOB_BLOCK);
    if (evaluation)
        vkp_meta_storage_bind(&resources, 7, vkpp_address(evaluation), VKPP_JOB_BLOCK);
    if (!ctx->stages->geometry)
        vkp_meta_storage_bind(&resources, 8, vkpp_address(ctx->tiler_job), VKPP_TILER_JOB_BLOCK);
    /* The allocator counts the records by these sizes. */
    vkp_meta_storage_bind(&resources, 9, vkpp_address(control.buffers), c1 * VKPP_ABD_STRIDE);
    vkp_meta_storage_bind(&resources, 10, vkpp_address(eval.buffers), c2 * VKPP_ABD_STRIDE);
    if (ctx->view_table_count > 1)
        vkp_meta_storage_bind(&resources, 11, vkpp_address(program->varyings[1].kinds),
                              VKPP_SEMANTIC_STRIDE + (c1 ? c1 - 1 : 0) * VKPP_SEMANTIC_STRIDE);
    if (ctx->view_table_count > 2)
        vkp_meta_storage_bind(&resources, 12, vkpp_address(program->varyings[2].kinds),
                              VKPP_SEMANTIC_STRIDE + (c2 ? c2 - 1 : 0) * VKPP_SEMANTIC_STRIDE);
    resources.tables.attribute_buffers = ctx->pass_buffers;
    resources.tables.attributes = ctx->pass_attributes;
    const vkp_workgroup_count one = { 1, 1, 1 };
    auto *job = reinterpret_cast<uint8_t *>(vkp_meta_build_compute_job(
        &binding, ctx->draw->backend, ctx->builder, &one, &resources.tables, "tess_pass2_allocator"));
    vkpp_set_tsd(ctx, job);
    vkp_emul_program_storage(ctx, binding.program);
    vkp_emul_job_set_flag3(job);
    return job;
}

/* The evaluation stage's job, or none when the IDVS job runs the stage
 * (its vertex call then takes the stage's program and tables). A geometry
 * stage reads the evaluation stage's outputs, so it always has the job:
 * the IDVS job then draws the geometry stage's output. */
uint8_t *vkpp_evaluation_job(const vkp_program_record *program, vkp_draw_context *ctx)
{
    if (!ctx->stages->geometry && ctx->tiler_job[VKP_JOB_TYPE_BYTE] >> 1 == 10) {
        auto *call = reinterpret_cast<gpu_dcd *>(ctx->tiler_job + VKP_IDVS_VERTEX_CALL);
        const vkp_stage_program *sp = program->programs[VKP_CODE_TESS_EVALUATION];
        call->flags |= 2u;
        call->rsd_address = gpu_uvec2_make(sp ? sp->descriptor_address : 0u);
        vkp_resource_tables_to_draw(vkp_emul_stage_tables(ctx->draw, VKP_STAGE_TESS_EVALUATION), ctx->builder,
                                    program, VKP_CODE_TESS_EVALUATION, call);
        vkp_emul_stage_views(ctx, call, 1);
        return nullptr;
    }
    uint8_t *job = vkp_emul_stage_job(ctx, program, VKP_CODE_TESS_EVALUATION, VKP_STAGE_TESS_EVALUATION, 1);
    vkp_emul_stage_views(ctx, &reinterpret_cast<gpu_compute_job *>(job)->dcd, 1);
    /* The evaluation program takes its vertex from the vertex-index
     * preload, which only a vertex job gives (a compute job preloads its
     * invocation ids there, and every invocation would read vertex 0): the
     * job runs as a vertex job over the w slots the allocator gives it in
     * x, one instance. A command buffer submitted again restores that
     * type from the prefix. */
    job[VKP_JOB_TYPE_BYTE] = VKP_DRAW_VERTEX_JOB_KIND.type;
    const uint64_t saved = VKP_DRAW_VERTEX_JOB_KIND.prefix;
    memcpy(job - 8, &saved, 8);
    return job;
}

} // namespace

void vkp_tess_parameters_build(const vkp_emulation_stages *s, uint32_t vertex_order, uint32_t spacing,
                               tess_parameters *out)
{
    memset(out, 0, sizeof(*out));
    out->output_primitive = s->point_mode ? 0 : s->tess_domain == 0 ? 1 : vertex_order == 0 ? 2 : 3;
    out->partitioning = vkpp_partitioning(spacing);
    /* The bounding-box test needs a bounding-box output of the control
     * stage, which no linked program reports: it stays off, and with it
     * the isolines' viewport members. */
    out->bbox_test_enabled = 0;
}

void vkp_tess_record_passes(const vkp_program_record *program, vkp_draw_context *ctx)
{
    const vkp_emulation_stages &s = *ctx->stages;
    /* The stage jobs first: their tables and views are the draw's own. */
    vkpp_outside o;
    o.next = ctx->chain_job;
    uint64_t index_record;
    o.control = vkpp_control_job(program, ctx, &index_record);
    o.evaluation = vkpp_evaluation_job(program, ctx);
    ctx->pass_attributes = ctx->draw->backend->tess_tables.attribute_records;

    /* The description, the buffer table, the pass jobs and the allocator
     * follow from the pipeline and the device but for the addresses of the
     * draw's other memory: a copy of the last full build where one fits. */
    const uint64_t serial = ctx->draw->parts.serial;
    uint8_t *pass1 = vkpp_copy_chain(ctx, o, serial);
    if (!pass1) {
        uint8_t *start = ctx->builder->gpu;
        /* The gap before the description is part of the pattern: zero, as
         * in a copy. */
        auto *t = reinterpret_cast<tess_description *>(vkp_emul_take_zeroed(ctx, 64, sizeof(tess_description)));
        memset(start, 0, (size_t)(reinterpret_cast<uint8_t *>(t) - start));
        ctx->tess = t;
        ctx->pass_buffers = vkpp_address(vkp_emul_take_zeroed(ctx, 32, VKPP_ABD_STRIDE * VKPP_TABLE_RECORDS));
        tess_parameters parameters;
        vkp_tess_parameters_build(&s, program->facts.tess_vertex_order, program->facts.tess_spacing, &parameters);
        uint8_t *jobs[VKP_TESS_PATTERN_JOBS];
        jobs[0] = vkpp_pass_job(ctx, VKP_EMUL_SLOT_TESS_PASS1, VKPP_BIND_LENGTHS, &parameters, "tess_pass1");
        jobs[1] = vkpp_pass_job(ctx, VKP_EMUL_SLOT_TESS_PATCH, VKPP_BIND_DESCRIPTION, nullptr, "tess_pass2_patch");
        jobs[2] = vkpp_pass_job(ctx, VKP_EMUL_SLOT_TESS_BLOCK, VKPP_BIND_DESCRIPTION, nullptr, "tess_pass2_block");
        jobs[3] = vkpp_pass_job(ctx, VKP_EMUL_SLOT_TESS_SUM, VKPP_BIND_DESCRIPTION, nullptr, "tess_pass2_sum");
        jobs[4] = vkpp_pass_job(ctx, VKP_EMUL_SLOT_TESS_PASS3_INDEX, VKPP_BIND_LENGTHS, &parameters,
                                "tess_pass3_index");
        jobs[5] = vkpp_pass_job(ctx, VKP_EMUL_SLOT_TESS_PASS3_POINT, 0, &parameters, "tess_pass3_point");
        jobs[6] = vkpp_pass_job(ctx, VKP_EMUL_SLOT_TESS_PASS4_INDEX, VKPP_BIND_CONNECTIVITY, nullptr,
                                "tess_pass4_index");
        jobs[7] = vkpp_pass_job(ctx, VKP_EMUL_SLOT_TESS_PASS4_POINT, 0, nullptr, "tess_pass4_point");
        uint8_t *const *passes = jobs + 4;
        uint8_t *allocator = vkpp_allocator_job(program, ctx, passes, o.evaluation);
        jobs[8] = allocator;

        if (s.geometry)
            t->geom_address = gpu_uvec2_make(vkpp_address(ctx->geom));
        t->ctrl_job_address = gpu_uvec2_make(vkpp_address(o.control));
        t->pass1_job_address = gpu_uvec2_make(vkpp_address(jobs[0]));
        t->pass2_patch_job_address = gpu_uvec2_make(vkpp_address(jobs[1]));
        t->pass2_block_job_address = gpu_uvec2_make(vkpp_address(jobs[2]));
        t->pass2_sum_job_address = gpu_uvec2_make(vkpp_address(jobs[3]));
        t->pass3_index_job_address = gpu_uvec2_make(vkpp_address(passes[0]));
        t->pass3_point_job_address = gpu_uvec2_make(vkpp_address(passes[1]));
        t->pass_abd_address = gpu_uvec2_make(ctx->pass_buffers);
        if (ctx->view_table_count > 1) {
            const vkp_varying_copies out = vkp_draw_view_copies(ctx, 1);
            t->semantic_address = gpu_uvec2_make(vkpp_address(program->varyings[1].kinds));
            t->ctrl_out_abd_address = gpu_uvec2_make(vkpp_address(out.buffers));
            t->ctrl_out_abd_count = program->varyings[1].buffer_count;
        }
        t->input_points_per_patch = ctx->emulation->patch_control_points;
        t->output_points_per_patch = program->facts.tess_output_vertices;

        vkp_emul_job_link(jobs[0], VKP_EMUL_JOB_TESS, VKP_EMUL_JOB_TESS, jobs[1]);
        vkp_emul_job_link(jobs[1], VKP_EMUL_JOB_TESS, VKP_EMUL_JOB_TESS, jobs[2]);
        vkp_emul_job_link(jobs[2], VKP_EMUL_JOB_TESS, VKP_EMUL_JOB_TESS, jobs[3]);
        vkp_emul_job_link(jobs[3], VKP_EMUL_JOB_TESS, VKP_EMUL_JOB_TESS, allocator);
        vkp_emul_job_link(allocator, VKP_EMUL_JOB_TESS, VKP_EMUL_JOB_TESS, passes[0]);
        vkp_emul_job_link(passes[0], VKP_EMUL_JOB_TESS_PASS3_INDEX, VKP_EMUL_JOB_TESS, passes[1]);
        vkp_emul_job_link(passes[1], VKP_EMUL_JOB_TESS_PASS3_POINT, VKP_EMUL_JOB_TESS, passes[2]);
        vkp_emul_job_link(passes[2], VKP_EMUL_JOB_TESS, VKP_EMUL_JOB_TESS_PASS3_INDEX, passes[3]);
        vkp_emul_job_link(passes[3], VKP_EMUL_JOB_TESS, VKP_EMUL_JOB_TESS_PASS3_POINT,
                          o.evaluation ? o.evaluation : o.next);
        vkpp_hold_chain(ctx, o, serial, start, ctx->builder->gpu, jobs);
        pass1 = jobs[0];
    }
    /* The draw's own words, on both paths. */
    tess_description *t = ctx->tess;
    t->index_buffer_ad_address = gpu_uvec2_make(index_record);
    ctx->drawcall->tess_address = gpu_uvec2_make(vkpp_address(t));
    vkp_emul_job_link(o.control, VKP_EMUL_JOB_TESS, 0, pass1);
    if (o.evaluation)
        vkp_emul_job_link(o.evaluation, VKP_EMUL_JOB_TESS, VKP_EMUL_JOB_TESS, o.next);
    if (o.evaluation && o.next)
        vkp_emul_job_set_dependency(o.next, VKP_EMUL_JOB_TESS);
    else
        vkp_emul_job_set_dependency(ctx->tiler_job, VKP_EMUL_JOB_TESS);
    ctx->chain_job = o.control;
    if (auto *nr = reinterpret_cast<non_rmu_buffer_t *>(ctx->non_rmu))
        nr->NumWorkGroups_tc[2] = 1;
}
