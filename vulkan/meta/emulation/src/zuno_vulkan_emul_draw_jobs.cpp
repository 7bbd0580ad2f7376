/* The parts of a draw's own GPU jobs that follow from the pipeline and the
 * draw-time state alone: the renderer-state descriptor the fragment call
 * reads (a prebuilt template, or a per-draw copy patched with the dynamic
 * depth-bias and stencil values) and the primitive set-up word of the tiler
 * or IDVS job. */
#include <string.h>

#include "vulkan/meta/emulation/src/zuno_vulkan_emul_priv.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_program.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

// memcpy stores the float's bits without needing p aligned for a float or typed as one.
void vkpp_storef(uint8_t *p, float v) { memcpy(p, &v, 4); }

/* Dynamic-state bits 2-5 as the fixed-function part keeps them (shifted to
 * bits 0-3), which are also the setters' dirty bits 2-5. */
enum : uint32_t {
    // Shifting a mask left by 2 gives the matching dirty bits: VKPP_MASK_STENCIL_WRITE is bit 2
    // here and bit 4 in vkp_dynamic_state::dirty.
    VKPP_MASK_DEPTH_BIAS = 1u << 0,
    VKPP_MASK_STENCIL_COMPARE = 1u << 1,
    VKPP_MASK_STENCIL_WRITE = 1u << 2,
    VKPP_MASK_STENCIL_REFERENCE = 1u << 3,
};

} // namespace

// Returns the descriptor to use for this draw. When vkp_draw_renderer_state_kept supplies one, it
// is returned at once and nothing below runs; otherwise a fresh copy is taken from the builder,
// patched, and remembered in the draw state.
uint8_t *vkp_draw_renderer_state(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx, bool rebased)
{
    vkp_draw_state *draw = ctx->draw;
    uint8_t *kept;
    if (vkp_draw_renderer_state_kept(part, draw, rebased, &kept))
        return kept;
    vkp_dynamic_state &d = draw->dynamic;
    const uint32_t mask = part->dynamic_state;

    // Each further target adds 16 bytes after the template: two of them ask for
    // VKP_RENDERER_STATE_TEMPLATE_BYTES + 32.
    uint8_t *copy = vkp_job_builder_take_gpu(ctx->builder, 64,
                                             VKP_RENDERER_STATE_TEMPLATE_BYTES + 16 * part->extra_targets);
    /* The whole template, with the subpass's further targets' records. */
    vkp_pipeline_renderer_state_template_write(part->image, part->blend_record_count, part->extra_targets, copy);
    // Each block below runs only for state the pipeline declares dynamic; for the rest the bytes
    // from the template stand.
    if (mask & VKPP_MASK_DEPTH_BIAS) {
        /* The static state's rule: the depth format's unit is one step
         * coarser than the API's. */
        const float constant = d.depth_bias[0];
        // Only positive constants are moved: with doubled_bias set, 2.0 is stored as 3.0, while 0
        // and -2.0 are stored unchanged.
        vkpp_storef(copy + 20, constant > 0 && part->doubled_bias ? constant + 1.0f : constant);
        vkpp_storef(copy + 28, d.depth_bias[1]);
        vkpp_storef(copy + 24, d.depth_bias[2]);
        // With entries 0 and 2 both zero, bits 4 and 5 of byte 39 are cleared, whatever entry 1
        // holds. This runs after the template is written, which would otherwise overwrite it.
        if (d.depth_bias[0] == 0.0f && d.depth_bias[2] == 0.0f)
            copy[39] &= (uint8_t)~0x30u;
    }
    if (mask & VKPP_MASK_STENCIL_WRITE) {
        copy[36] = d.stencil_write[0];
        copy[37] = d.stencil_write[1];
    }
    if (mask & VKPP_MASK_STENCIL_COMPARE) {
        copy[41] = d.stencil_compare[0];
        copy[45] = d.stencil_compare[1];
    }
    if (mask & VKPP_MASK_STENCIL_REFERENCE) {
        copy[40] = d.stencil_reference[0];
        copy[44] = d.stencil_reference[1];
    }
    // Clears only the bits this pipeline consumed. A value set while a pipeline with that state
    // static is bound stays dirty, so a later pipeline can still see the change. A mask of 0b0101
    // clears dirty bits 2 and 4.
    d.dirty &= ~(mask << 2);
    draw->renderer_state = copy;
    // Both fields must be set before the patch call that follows, which takes the descriptor's
    // address and its target count from the draw state.
    draw->renderer_state_targets = (uint8_t)(part->blend_record_count + part->extra_targets);
    (void)vkp_fragment_properties_patch(draw, 0);
    return copy;
}

/* What the tiler job draws of emulated stages: the geometry stage's
 * output strips (restarted between primitives), else the tessellator's
 * points, isoline strips (restarted between lines) or triangles. */
static uint8_t vkpp_emulated_mode(uint32_t stages, const vkp_program_record *program)
{
    static const uint8_t geometry_modes[3] = { 1, 4, 10 };
    if (!program)
        return 0;
    const vkp_program_facts &f = program->facts;
    // Tested before tessellation because, with both stages present, the geometry stage's output is
    // what reaches the tiler. An output kind of 3 or more gives mode 0 rather than a read past the
    // table.
    if (stages & (1u << VKP_STAGE_GEOMETRY))
        return f.geometry_output < 3 ? geometry_modes[f.geometry_output] : 0;
    // Point mode wins over the primitive mode: isolines (0) in point mode give 1, otherwise 4, and
    // the other domains give 8.
    if (stages & (1u << VKP_STAGE_TESS_EVALUATION))
        return f.tess_point_mode ? 1 : f.tess_primitive_mode == 0 ? 4 : 8;
    return 0;
}

// Returns the primitive word. Bits are only ORed into *fragment_flags, so the caller must
// initialise it, while *restart_index is overwritten on each call.
uint32_t vkp_draw_primitive_flags(const vkp_primitive_inputs *in, uint32_t *fragment_flags,
                                  uint32_t *restart_index)
{
    static const uint8_t modes[7] = { 1, 2, 4, 6, 8, 10, 12 };
    uint32_t flags = 0x18000000u | 0x30000u;
    const bool geometry = in->stages & (1u << VKP_STAGE_GEOMETRY);
    const bool tessellation = in->stages & (1u << VKP_STAGE_TESS_EVALUATION);
    uint32_t mode = 0;
    // Emulated stages draw from lists their own passes wrote, so the API's topology, index size
    // and restart setting have no influence on the mode, index type or restart bit here.
    if (geometry || tessellation) {
        mode = in->emulated_mode;
        /* The geometry stage's strips restart at the index its chain
         * writes, the tessellator's isoline strips at the one
         * vkpp_write_tiler_part writes (0xFFFFFFFF: its other lists hold
         * every index but that one). */
        flags |= 1u << 20;
        // Index type 3, the 32-bit one, in bits 8-9.
        flags |= 3u << 8;
    } else {
        const uint32_t t = in->topology;
        uint32_t index_type = 0;
        // One-, two- and four-byte indices become types 1, 2 and 3. Any other size, like a draw
        // without indices, gives 0.
        if (in->indexed)
            index_type = in->index_size == 1 ? 1u : in->index_size == 2 ? 2u : in->index_size == 4 ? 3u : 0u;
        if (t == 7 || t == 8 || t == 9 || t == 10) {
            /* The adjacency removal pass writes 32-bit indices. */
            mode = t <= 8 ? 2u : 8u;
            // Replaces the type chosen above, so even a non-indexed adjacency draw reads the
            // pass's 32-bit list. Topologies 7 and 8 become mode 2, 9 and 10 mode 8.
            index_type = 3;
        } else if (t <= 6) {
            mode = modes[t];
            if (t == 0 && in->point_size_output)
                flags |= 1u << 12;
        } else {
            mode = 8;
        }
        flags |= index_type << 8;
        if (in->primitive_restart)
            flags |= 1u << 20;
        if (in->fragment_stage_flags & (1u << 14))
            flags |= 3u << 13;
    }
    flags |= mode;

    *restart_index = 0;
    // This is the restart value of the application's own index buffer, hence its index size and
    // not the emulated list's: 0xFFFF for two-byte indices. It stays 0 without indices, without
    // restart, or with a tessellation control stage.
    if (in->indexed && in->primitive_restart && !(in->stages & (1u << VKP_STAGE_TESS_CONTROL)))
        *restart_index = in->index_size == 1 ? 0xFFu : in->index_size == 2 ? 0xFFFFu : 0xFFFFFFFFu;

    // Modes 2, 4 and 6 are the line modes. Bit 15 is left clear only for a non-line mode with
    // line_variant set; a line mode without line_variant also sets bit 8 of the fragment flags.
    const bool line = mode == 2 || mode == 4 || mode == 6;
    if (line || !in->line_variant)
        flags |= 1u << 15;
    if (line && !in->line_variant)
        *fragment_flags |= 1u << 8;
    return flags;
}

// The evaluation stage's flags replace the vertex stage's when it is present, and a separate
// vertex job is then needed even with IDVS. Flags of 0x1800 give uses_idvs 1 and secondary_bit 1
// either way, but needs_vertex_job is 0 without evaluation and 1 with it.
void vkp_pipeline_draw_job_shape(const uint32_t stage_flags[6], uint32_t stages, vkp_draw_job_shape *shape)
{
    const bool evaluation = stages & (1u << VKP_STAGE_TESS_EVALUATION);
    const uint32_t f = stage_flags[evaluation ? VKP_STAGE_TESS_EVALUATION : VKP_STAGE_VERTEX];
    const bool idvs = f & (1u << 11);
    shape->needs_vertex_job = evaluation || !idvs;
    shape->uses_idvs = idvs;
    shape->secondary_bit = (f >> 12) & 1u;
    shape->padding = 0;
}

/* ---- The jobs ----------------------------------------------------------------- */

namespace {

constexpr const vkp_draw_job_kind &VKPP_VERTEX_JOB = VKP_DRAW_VERTEX_JOB_KIND;
constexpr const vkp_draw_job_kind &VKPP_TILER_JOB = VKP_DRAW_TILER_JOB_KIND;
constexpr const vkp_draw_job_kind &VKPP_IDVS_JOB = VKP_DRAW_IDVS_JOB_KIND;

/* Space for every view's copy; the copies after the first get their own
 * prefix now and their bytes from the multiview step. */
uint8_t *vkpp_place(vkp_job_builder *builder, const vkp_draw_job_kind &kind, uint32_t views)
{
    // vkp_draw_jobs_bytes computes the same size to reserve room; the two must change together.
    const uint32_t size = views <= 1 ? kind.bytes : kind.stride * views - 48;
    uint8_t *job = vkp_job_builder_place_job(builder, size, kind.prefix);
    const uint64_t saved = kind.prefix;
    for (uint32_t k = 1; k < views; ++k) {
        // The 16 bytes before copy k hold the builder's region and then the kind's prefix, 8 bytes
        // each. The loop starts at 1 because the first copy's prefix is passed to
        // vkp_job_builder_place_job.
        memcpy(job + k * kind.stride - 16, &builder->region, 8);
        memcpy(job + k * kind.stride - 8, &saved, 8);
    }
    job[VKP_JOB_TYPE_BYTE] = kind.type;
    const uint16_t split_high = 0x2000;
    memcpy(job + 38, &split_high, 2);
    return job;
}

} // namespace

uint8_t *vkp_draw_write_vertex_job(vkp_job_builder *builder, uint32_t views, uint64_t vertex_rsd, uint64_t tsd)
{
    uint8_t *job = vkpp_place(builder, VKPP_VERTEX_JOB, views);
    uint32_t task_split;
    memcpy(&task_split, job + 40, 4);
    // Puts 5 in the top six bits and keeps the low 26 as the placed job has them.
    task_split = (task_split & 0x03FFFFFFu) | 5u << 26;
    memcpy(job + 40, &task_split, 4);
    gpu_dcd *dcd = reinterpret_cast<gpu_dcd *>(job + 64);
    // ORed, so flag bits already in the placed job survive; the tiler part assigns its flags
    // instead.
    dcd->flags |= 1u;
    dcd->rsd_address = gpu_uvec2_make(vertex_rsd);
    dcd->fbd_address = gpu_uvec2_make(tsd);
    return job;
}

namespace {

/* The tiler part both the tiler and the IDVS job start with. */
void vkpp_write_tiler_part(const vkp_pipeline_fixed_function *part, uint8_t *job, const vkp_tiler_job_inputs *in,
                           uint32_t secondary_bit)
{
    // Starting value for the fragment call's flags. vkp_draw_primitive_flags may add bit 8, and
    // bits 3 to 7 are filled in below, so no two sources share a bit.
    uint32_t fragment_flags = 3u;
    uint32_t restart = 0;
    const uint32_t primitive_flags = vkp_draw_primitive_flags(&in->primitive, &fragment_flags, &restart);
    // Bit 18 lies just above the constant 0x30000 (bits 16-17), so it cannot disturb the rest of
    // the word.
    const uint32_t flags = primitive_flags | (secondary_bit & 1u) << 18;
    memcpy(job + 40, &flags, 4);
    if ((in->primitive.stages & (1u << VKP_STAGE_TESS_EVALUATION)) &&
        !(in->primitive.stages & (1u << VKP_STAGE_GEOMETRY))) {
        // Applies when the tessellator feeds the tiler directly. Its lists are always 32-bit, so
        // the value does not depend on the application's index size, and `restart` is not used for
        // it.
        const uint32_t tessellation_restart = 0xFFFFFFFFu;
        memcpy(job + 48, &tessellation_restart, 4);
    }
    // The application's restart index goes to the draw call record rather than into the job. The
    // template builder has no draw call and leaves the pointer null.
    if (in->drawcall)
        in->drawcall->index_scan_restart_index = restart;
    const float line_width = 1.0f;
    memcpy(job + 64, &line_width, 4);
    memcpy(job + 72, &in->tiler_descriptor, 8);

    gpu_dcd *dcd = reinterpret_cast<gpu_dcd *>(job + 128);
    fragment_flags |= (in->occlusion_mode & 3u) << 3;
    // A flip reverses the winding on screen, so it inverts the bit: clockwise 1 with flip 1 gives
    // 0.
    fragment_flags |= (uint32_t)((part->clockwise ^ in->flip) & 1u) << 5;
    fragment_flags |= (uint32_t)part->cull_front << 6 | (uint32_t)part->cull_back << 7;
    dcd->flags = fragment_flags;
    dcd->rsd_address = gpu_uvec2_make(in->renderer_state);
    dcd->viewport_desc_address = gpu_uvec2_make(in->viewport);
    // Without both a mode and an address, the field keeps what the placed job holds.
    if (in->occlusion_mode && in->occlusion_result)
        dcd->occlusion_query_result_address = gpu_uvec2_make(in->occlusion_result);
    dcd->fbd_address = gpu_uvec2_make(in->tsd);
}

} // namespace

uint8_t *vkp_draw_write_tiler_job(const vkp_pipeline_fixed_function *part, vkp_job_builder *builder,
                                  const vkp_tiler_job_inputs *in)
{
    uint8_t *job = vkpp_place(builder, VKPP_TILER_JOB, in->views);
    vkpp_write_tiler_part(part, job, in, 0);
    return job;
}

uint8_t *vkp_draw_write_idvs_job(const vkp_pipeline_fixed_function *part, vkp_job_builder *builder,
                                 const vkp_tiler_job_inputs *in, uint64_t vertex_rsd, uint32_t secondary_bit)
{
    uint8_t *job = vkpp_place(builder, VKPP_IDVS_JOB, in->views);
    // A zero address leaves the job's vertex call untouched; the template builder passes it when a
    // separate vertex job does the vertex work. Otherwise the vertex and fragment calls share one
    // tsd.
    if (vertex_rsd) {
        gpu_dcd *vertex = reinterpret_cast<gpu_dcd *>(job + VKP_IDVS_VERTEX_CALL);
        vertex->flags |= 1u;
        vertex->rsd_address = gpu_uvec2_make(vertex_rsd);
        vertex->fbd_address = gpu_uvec2_make(in->tsd);
    }
    vkpp_write_tiler_part(part, job, in, secondary_bit);
    return job;
}

// Runs the ordinary job writers once over stack memory and keeps the bytes, so a change to a
// writer reaches the templates too. A null program or stage counts as flags of 0, which gives a
// separate vertex job and no IDVS.
void vkp_pipeline_draw_job_template_build(const vkp_pipeline_fixed_function *part,
                                          const vkp_program_record *program, uint8_t topology,
                                          uint8_t primitive_restart, vkp_draw_job_template *out)
{
    memset(out, 0, sizeof(*out));
    const auto flags_of = [program](uint32_t code) {
        const vkp_stage_program *stage = program ? program->programs[code] : nullptr;
        return stage ? stage->flags : 0u;
    };
    uint32_t flags[6] = {};
    flags[VKP_STAGE_VERTEX] = flags_of(VKP_CODE_VERTEX);
    flags[VKP_STAGE_TESS_EVALUATION] = flags_of(VKP_CODE_TESS_EVALUATION);
    vkp_pipeline_draw_job_shape(flags, part->stages, &out->shape);
    const vkp_stage_program *vertex = program ? program->programs[VKP_CODE_VERTEX] : nullptr;
    const uint64_t vertex_rsd = vertex ? vertex->descriptor_address : 0;

    /* The writers over scratch memory, with everything a draw gives 0. */
    alignas(64) uint8_t scratch[64 + VKP_DRAW_IDVS_JOB_BYTES];
    // Only the write position is set. Scratch is 64-byte aligned, so after the 16 bytes in front a
    // job lands at offset 64, leaving exactly VKP_DRAW_IDVS_JOB_BYTES behind it. The returned
    // pointer, not scratch itself, is therefore what gets copied.
    vkp_job_builder builder = {};
    builder.gpu = scratch;
    const uint8_t *job = vkp_draw_write_vertex_job(&builder, 1, vertex_rsd, 0);
    memcpy(out->vertex, job, VKP_DRAW_VERTEX_JOB_BYTES);

    vkp_tiler_job_inputs in = {};
    in.primitive.stages = part->stages;
    in.primitive.fragment_stage_flags = flags_of(VKP_CODE_FRAGMENT);
    in.primitive.topology = topology;
    in.primitive.primitive_restart = primitive_restart;
    in.primitive.emulated_mode = vkpp_emulated_mode(part->stages, program);
    in.views = 1;
    // Scratch has room for one job at a time. Rewinding is possible because the vertex job has
    // already been copied to the template.
    builder.gpu = scratch;
    if (out->shape.uses_idvs) {
        job = vkp_draw_write_idvs_job(part, &builder, &in, out->shape.needs_vertex_job ? 0 : vertex_rsd,
                                      out->shape.secondary_bit);
        // The tiler field holds either kind of job; shape.uses_idvs tells which.
        memcpy(out->tiler, job, VKP_DRAW_IDVS_JOB_BYTES);
    } else {
        job = vkp_draw_write_tiler_job(part, &builder, &in);
        memcpy(out->tiler, job, VKP_DRAW_TILER_JOB_BYTES);
    }
    /* Indexed draws differ in the primitive word alone. */
    static const uint8_t sizes[3] = { 1, 2, 4 };
    in.primitive.indexed = 1;
    for (uint32_t k = 0; k < 3; ++k) {
        in.primitive.index_size = sizes[k];
        // Discarded: the index size changes neither the mode nor the line bit, so the fragment
        // flags already in the template hold for indexed draws.
        uint32_t fragment_flags = 0;
        // These words stand in for the whole primitive word, so they must carry bit 18 exactly as
        // vkpp_write_tiler_part sets it, and 0 for a plain tiler job.
        const uint32_t secondary = out->shape.uses_idvs ? (out->shape.secondary_bit & 1u) << 18 : 0u;
        out->indexed_flags[k] =
            vkp_draw_primitive_flags(&in.primitive, &fragment_flags, &out->indexed_restart[k]) | secondary;
    }
}

uint8_t *vkp_draw_vertex_job_from_template(const vkp_draw_job_template *t, vkp_job_builder *builder,
                                           uint32_t views, uint64_t tsd)
{
    return vkp_draw_vertex_job_copy(t, builder, views, tsd);
}

uint8_t *vkp_draw_tiler_job_from_template(const vkp_draw_job_template *t, vkp_job_builder *builder,
                                          const vkp_tiler_job_inputs *in)
{
    return vkp_draw_tiler_job_copy(t, builder, in);
}

// Works the shape out from the bound program instead of the pipeline part. Collecting two stages
// is enough, as vkp_pipeline_draw_job_shape looks at no others. With no program bound the answers
// are 1, 0 and 0.
void vkp_stage_flag_query(vkp_draw_state *draw, uint32_t *needs_vertex_job, uint32_t *uses_idvs,
                          uint32_t *secondary_bit)
{
    const vkp_program_record *program = draw->bound[VKP_BIND_POINT_GRAPHICS].program;
    uint32_t flags[6] = {};
    uint32_t stages = 0;
    static const uint32_t codes[2][2] = { { VKP_STAGE_VERTEX, VKP_CODE_VERTEX },
                                          { VKP_STAGE_TESS_EVALUATION, VKP_CODE_TESS_EVALUATION } };
    for (const auto &c : codes) {
        const vkp_stage_program *stage = program ? program->programs[c[1]] : nullptr;
        if (stage) {
            stages |= 1u << c[0];
            flags[c[0]] = stage->flags;
        }
    }
    vkp_draw_job_shape shape;
    vkp_pipeline_draw_job_shape(flags, stages, &shape);
    *needs_vertex_job = shape.needs_vertex_job;
    *uses_idvs = shape.uses_idvs;
    *secondary_bit = shape.secondary_bit;
}

// draw->renderer_state must already be set, as the target records are addressed 64 bytes into it.
// Without a fragment program the stage flags passed on are 0.
int vkp_fragment_properties_patch(vkp_draw_state *draw, uint32_t variant)
{
    const vkp_program_record *program = draw->bound[VKP_BIND_POINT_GRAPHICS].program;
    const vkp_stage_program *fragment = program ? program->programs[VKP_CODE_FRAGMENT] : nullptr;
    uint8_t *state = draw->renderer_state;
    return vkp_fragment_descriptor_patch(state, state + 64, draw->renderer_state_targets,
                                         fragment ? fragment->flags : 0u, variant);
}

// Upper bound on the builder space for one draw's vertex job plus its tiler or IDVS job, whichever
// of the two is larger. The gap of 80 covers the worst placement: from 49 bytes past a boundary,
// adding 16 gives 65, which rounds up to 128, so 79 bytes are skipped.
uint32_t vkp_draw_jobs_bytes(uint32_t views)
{
    /* A job lands on the next 64-byte boundary with 16 bytes before it. */
    const uint32_t gap = 64 + 16;
    const auto bytes = [views](const vkp_draw_job_kind &k) { return views <= 1 ? k.bytes : k.stride * views - 48; };
    const uint32_t tiler = bytes(VKPP_TILER_JOB) > bytes(VKPP_IDVS_JOB) ? bytes(VKPP_TILER_JOB) : bytes(VKPP_IDVS_JOB);
    return bytes(VKPP_VERTEX_JOB) + gap + tiler + gap;
}
