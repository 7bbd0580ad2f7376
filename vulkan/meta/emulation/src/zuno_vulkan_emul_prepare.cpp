/* What a graphics pipeline's draws need that does not depend on the draw,
 * settled once at creation: the fixed-function part, the internal programs
 * its emulation passes run (the five index scans always; geometry,
 * tessellation, adjacency removal, transform feedback and primitives-
 * generated counting by the pipeline's stages) and the worst command memory
 * of one non-indexed and one indexed draw, which every draw reserves before
 * it writes, and the draws' job templates. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_program.h"

namespace {

/* Bit 11 of a stage program's flags: the stage runs inside the IDVS job. */
constexpr uint32_t VKPP_IDVS_FLAG = 1u << 11;

/* What one stage-program job of the chains takes: the 192-byte job after
 * its 16-byte prefix, 64-aligned, with one more 64 bytes when the gap
 * before it is too small for the prefix. */
constexpr uint32_t VKPP_STAGE_JOB_BYTES = VKP_META_COMPUTE_JOB_BYTES + 64 + 64;

/* The draw's own writes: its parameter copy and jobs, the renderer-state
 * copy a dynamic state or a rebase may take, and the view list's copy. */
void vkpp_draw_job_share(const vkp_pipeline_fixed_function *part, vkp_job_request *request)
{
    const uint32_t views = part->view_count ? part->view_count : 1u;
    vkp_job_request_part_grow(&request->gpu, 64, 20 + 4 + vkp_draw_jobs_bytes(views));
    vkp_job_request_part_grow(&request->gpu, 64, VKP_RENDERER_STATE_TEMPLATE_BYTES + 16 * part->extra_targets + 64);
    if (part->view_list)
        vkp_job_request_part_grow(&request->gpu, 16, VKP_VIEW_LIST_ENTRY_BYTES * part->view_count + 16);
}

const vkp_program_record *vkpp_program(const vkp_meta_device_state *meta, uint32_t id)
{
    return meta && id < VKP_INTERNAL_SHADER_COUNT ? meta->programs[id] : nullptr;
}

/* A program of the chains around every draw of the pipeline that cannot
 * run makes the pipeline's draws impossible. */
void vkpp_note_chain_program(vkp_pipeline_emulation *e, uint32_t slot, uint32_t id,
                             const vkp_program_record *program)
{
    if (slot >= VKP_EMUL_SLOT_TESS_PASS1 && slot <= VKP_EMUL_SLOT_REMOVE_ADJACENCY &&
        (!program || !vkp_internal_program_code_seam(id)))
        e->chain_without_code = 1;
}

/* Binds `slot` to library program `id` and adds one job of it with
 * `uniform_bytes` of uniforms (its resources first) to req_direct. */
void vkpp_bind_job(vkp_pipeline_emulation *e, uint32_t slot, uint32_t id, uint8_t needs_thread_storage,
                   uint32_t uniform_bytes, const vkp_meta_device_state *meta)
{
    const vkp_program_record *program = vkpp_program(meta, id);
    vkp_meta_program_binding_init(&e->bindings[slot], program, needs_thread_storage);
    vkpp_note_chain_program(e, slot, id, program);
    if (!program)
        return;
    vkp_job_request one = vkp_meta_storage_memory_req(program, uniform_bytes);
    vkp_meta_job_add_requirements(&e->bindings[slot], &one, meta);
    vkp_job_request_add(&e->req_direct, &one);
}

/* A stage job of a chain (count, output, control or evaluation) with the
 * stage's register-mapped uniforms. */
void vkpp_stage_job_share(const vkp_stage_program *stage, vkp_job_request *request)
{
    vkp_job_request_part_grow(&request->gpu, 64, VKPP_STAGE_JOB_BYTES);
    vkp_stage_rmu_share(stage, request);
}

} // namespace

void vkp_stage_rmu_share(const vkp_stage_program *stage, vkp_job_request *request)
{
    if (stage && stage->preload_count)
        vkp_job_request_part_grow(&request->gpu, 8, 8 * stage->preload_count + 8);
}

void vkp_emulation_stages_of(const vkp_program_record *program, uint8_t topology, uint8_t primitive_restart,
                             vkp_emulation_stages *out)
{
    memset(out, 0, sizeof(*out));
    out->topology = topology;
    out->primitive_restart = primitive_restart;
    if (!program)
        return;
    const vkp_stage_program *evaluation = program->programs[VKP_CODE_TESS_EVALUATION];
    out->geometry = program->programs[VKP_CODE_GEOMETRY] != nullptr;
    out->count_variant = out->geometry && program->programs[VKP_CODE_GEOMETRY_COUNT] != nullptr;
    out->tessellation = program->programs[VKP_CODE_TESS_CONTROL] != nullptr;
    out->tess_evaluation = evaluation != nullptr;
    out->tess_domain = program->facts.tess_primitive_mode;
    out->point_mode = program->facts.tess_point_mode;
    out->idvs_evaluation = evaluation && (evaluation->flags & VKPP_IDVS_FLAG) != 0;
    out->xfb = program->xfb_capture;
}

uint8_t vkp_geom_input_type(const vkp_emulation_stages *s)
{
    if (!s->tessellation)
        return s->topology;
    return s->point_mode ? 0 : s->tess_domain == 0 ? 2 : 4;
}

bool vkp_geom_needs_reorder(const vkp_emulation_stages *s)
{
    if (s->primitive_restart)
        return true;
    if (s->tessellation)
        return s->point_mode || s->tess_domain == 0;
    switch (s->topology) {
    case 2: case 3: case 5: case 6: case 8: case 10:
        return true;
    default:
        return false;
    }
}

uint32_t vkp_tess_slot_program(const vkp_emulation_stages *s, uint32_t slot)
{
    const uint32_t domain = s->tess_domain;   /* 0 isolines, 1 triangles, 2 quads */
    const bool g = s->geometry != 0;
    switch (slot) {
    case VKP_EMUL_SLOT_TESS_PASS1:
        return domain == 1 ? (g ? VKP_PROGRAM_tess_pass1_GEOMETRY_TRIANGLE : VKP_PROGRAM_tess_pass1_TRIANGLE)
               : domain == 2 ? (g ? VKP_PROGRAM_tess_pass1_GEOMETRY_QUAD : VKP_PROGRAM_tess_pass1_QUAD)
                             : VKP_PROGRAM_tess_pass1_ISOLINE;
    case VKP_EMUL_SLOT_TESS_PATCH:
        return VKP_PROGRAM_tess_pass2_patch;
    case VKP_EMUL_SLOT_TESS_BLOCK:
        return VKP_PROGRAM_tess_pass2_block;
    case VKP_EMUL_SLOT_TESS_SUM:
        return VKP_PROGRAM_tess_pass2_sum;
    case VKP_EMUL_SLOT_TESS_ALLOCATOR:
        return g ? VKP_PROGRAM_tess_pass2_allocator_GEOMETRY
               : s->idvs_evaluation ? VKP_PROGRAM_tess_pass2_allocator_IDVS
                                    : VKP_PROGRAM_tess_pass2_allocator;
    case VKP_EMUL_SLOT_TESS_PASS3_INDEX:
        if (domain == 1)
            return s->point_mode ? VKP_PROGRAM_tess_pass3_index_TRIANGLE
                   : g           ? VKP_PROGRAM_tess_pass3_index_GEOMETRY_TRIANGLE_TRIANGLEOUT
                                 : VKP_PROGRAM_tess_pass3_index_TRIANGLE_TRIANGLEOUT;
        if (domain == 2)
            return s->point_mode ? VKP_PROGRAM_tess_pass3_index_QUAD
                   : g           ? VKP_PROGRAM_tess_pass3_index_GEOMETRY_QUAD_TRIANGLEOUT
                                 : VKP_PROGRAM_tess_pass3_index_QUAD_TRIANGLEOUT;
        return VKP_PROGRAM_tess_pass3_index_ISOLINE;
    case VKP_EMUL_SLOT_TESS_PASS3_POINT:
        return domain == 1 ? VKP_PROGRAM_tess_pass3_point_TRIANGLE
               : domain == 2 ? VKP_PROGRAM_tess_pass3_point_QUAD
                             : VKP_PROGRAM_tess_pass3_point_ISOLINE;
    case VKP_EMUL_SLOT_TESS_PASS4_INDEX:
        return g && !s->point_mode && domain != 0 ? VKP_PROGRAM_tess_pass4_index_GEOMETRY
                                                  : VKP_PROGRAM_tess_pass4_index;
    case VKP_EMUL_SLOT_TESS_PASS4_POINT:
        return VKP_PROGRAM_tess_pass4_point;
    default:
        return VKP_INTERNAL_SHADER_COUNT;
    }
}

/* The table the geometry programs read when the stage has no counting copy:
 * word A is the vertices one invocation emits, word B the primitives it
 * generates, the entries the index counts of each layer, as the compiler
 * gives them. */
uint32_t vkp_geom_static_counts(const vkp_program_facts *facts, uint32_t *out)
{
    const uint32_t n = facts->geometry_index_counts ? facts->geometry_layer_count : 0u;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        out[4 + i] = facts->geometry_index_counts[i];
        sum += facts->geometry_index_counts[i];
    }
    out[0] = facts->geometry_vertex_count;
    out[1] = n;
    out[2] = sum;
    out[3] = facts->geometry_primitives;
    return n;
}

int vkp_pipeline_prepare_geometry(vkp_pipeline_emulation *e, const vkp_program_record *program,
                                  const vkp_emulation_stages *s, const vkp_meta_device_state *meta,
                                  vkp_tracking_allocator *allocator)
{
    /* The description, the geometry input's index view and the output job. */
    vkp_job_request_part_grow(&e->req_direct.gpu, 64, 512);
    vkpp_stage_job_share(program->programs[VKP_CODE_GEOMETRY], &e->req_direct);
    if (s->count_variant) {
        /* The sum passes' buffer block and the count job. */
        vkp_job_request_part_grow(&e->req_direct.gpu, 32, 376);
        vkpp_stage_job_share(program->programs[VKP_CODE_GEOMETRY_COUNT], &e->req_direct);
        vkpp_bind_job(e, VKP_EMUL_SLOT_GEOM_LAYER, VKP_PROGRAM_geom_layer, 0, 0, meta);
        vkpp_bind_job(e, VKP_EMUL_SLOT_GEOM_BLOCK, VKP_PROGRAM_geom_block, 0, 0, meta);
        vkpp_bind_job(e, VKP_EMUL_SLOT_GEOM_SUM, VKP_PROGRAM_geom_sum, 0, 0, meta);
        vkpp_bind_job(e, VKP_EMUL_SLOT_GEOM_ALLOCATOR, VKP_PROGRAM_geom_allocator, 0, 0, meta);
        e->static_counts = nullptr;
    } else {
        const vkp_program_facts &f = program->facts;
        const uint32_t n = f.geometry_index_counts ? f.geometry_layer_count : 0u;
        /* The draws' GPU passes read the table: GPU-visible memory that
         * lives as long as the pipeline. */
        e->static_counts = allocator ? static_cast<uint32_t *>(
                                           vkp_tracking_allocator_alloc_transient(allocator, 4 * (n + 4), 64))
                                     : nullptr;
        if (!e->static_counts)
            return 2;
        vkp_geom_static_counts(&f, e->static_counts);
    }
    e->geom_input_type = vkp_geom_input_type(s);
    if (vkp_geom_needs_reorder(s)) {
        vkpp_bind_job(e, VKP_EMUL_SLOT_GEOM_REORDER, VKP_PROGRAM_geom_reorder, 0, 24, meta);
        vkp_job_request_part_grow(&e->req_direct.gpu, 32, 64);
    }
    return 0;
}

void vkp_pipeline_prepare_tessellation(vkp_pipeline_emulation *e, const vkp_program_record *program,
                                       const vkp_emulation_stages *s, const vkp_meta_device_state *meta)
{
    /* The description, the chain's buffer table, the bounding-box copy and
     * the control job. */
    vkp_job_request_part_grow(&e->req_direct.gpu, 64, 896);
    vkpp_stage_job_share(program->programs[VKP_CODE_TESS_CONTROL], &e->req_direct);
    for (uint32_t slot = VKP_EMUL_SLOT_TESS_PASS1; slot <= VKP_EMUL_SLOT_TESS_PASS4_POINT; ++slot) {
        const uint32_t id = vkp_tess_slot_program(s, slot);
        if (slot == VKP_EMUL_SLOT_TESS_ALLOCATOR) {
            vkp_meta_program_binding_init(&e->bindings[slot], vkpp_program(meta, id), 0);
            vkpp_note_chain_program(e, slot, id, e->bindings[slot].program);
            continue;
        }
        vkpp_bind_job(e, slot, id, 0, sizeof(tess_parameters), meta);
    }
    /* The evaluation job, unless the IDVS job runs the stage. */
    if (s->geometry || !s->idvs_evaluation)
        vkpp_stage_job_share(nullptr, &e->req_direct);
    vkp_stage_rmu_share(program->programs[VKP_CODE_TESS_EVALUATION], &e->req_direct);
    const vkp_meta_program_binding &allocator = e->bindings[VKP_EMUL_SLOT_TESS_ALLOCATOR];
    if (allocator.program) {
        vkp_job_request one = vkp_meta_storage_memory_req(allocator.program, 0);
        vkp_meta_job_add_requirements(&allocator, &one, meta);
        vkp_job_request_add(&e->req_direct, &one);
    }
}

void vkp_pipeline_prepare_xfb(vkp_pipeline_emulation *e, const vkp_meta_device_state *meta)
{
    /* The description, the capture's buffer records (five at most) and its
     * attribute records (65 at most), each with its alignment gap. */
    vkp_job_request_part_grow(&e->req_direct.gpu, 64, 120 + 5 * 16 + 31 + 65 * 8 + 7);
    vkpp_bind_job(e, VKP_EMUL_SLOT_XFB_PREPARE, VKP_PROGRAM_xfb_prepare, 1, 16, meta);
    vkpp_bind_job(e, VKP_EMUL_SLOT_XFB_FAST, VKP_PROGRAM_xfb_capture_fast, 1, 4, meta);
    vkpp_bind_job(e, VKP_EMUL_SLOT_XFB_SLOW, VKP_PROGRAM_xfb_capture_slow, 1, 12, meta);
}

void vkp_pipeline_prepare_pg_query(vkp_pipeline_emulation *e, const vkp_meta_device_state *meta)
{
    vkp_job_request_part_grow(&e->req_direct.gpu, 64, 84);
    vkpp_bind_job(e, VKP_EMUL_SLOT_PG_PREPARE, VKP_PROGRAM_pg_query_prepare, 1, 8, meta);
    vkpp_bind_job(e, VKP_EMUL_SLOT_PG_QUERY, VKP_PROGRAM_pg_query, 1, 0, meta);
    /* The index view's two records. */
    vkp_job_request_part_grow(&e->req_direct.gpu, 32, 64);
}

void vkp_pipeline_prepare_remove_adjacency(vkp_pipeline_emulation *e, const vkp_meta_device_state *meta)
{
    vkpp_bind_job(e, VKP_EMUL_SLOT_REMOVE_ADJACENCY, VKP_PROGRAM_remove_adjacency, 0, 12, meta);
    vkp_job_request_part_grow(&e->req_direct.gpu, 32, 64);
}

int vkp_pipeline_prepare_emulation(vkp_pipeline *pipeline, const vkp_pipeline_creation_context *context)
{
    (void)pipeline; /* the context names the records this pipeline keeps */
    vkp_pipeline_emulation *e = context->emulation;
    memset(e, 0, sizeof(*e));
    if (vkp_pipeline_fixed_function_init(context->function, context->fixed_function, context->allocator,
                                         &e->req_direct) != 0)
        return 1;
    vkpp_draw_job_share(context->function, &e->req_direct);
    e->patch_control_points = context->function->patch_control_points;
    vkp_pipeline_draw_job_template_build(context->function, context->program, context->topology,
                                         context->primitive_restart, &e->jobs);

    const vkp_meta_device_state *meta = context->meta;
    vkp_emulation_stages &s = e->stages;
    vkp_emulation_stages_of(context->program, context->topology, context->primitive_restart, &s);
    if (s.xfb)
        vkp_pipeline_prepare_xfb(e, meta);
    if (s.geometry) {
        if (vkp_pipeline_prepare_geometry(e, context->program, &s, meta, context->allocator) != 0)
            return 2;
    } else if (s.topology >= 7 && s.topology <= 10) {
        vkp_pipeline_prepare_remove_adjacency(e, meta);
    }
    if (s.tessellation)
        vkp_pipeline_prepare_tessellation(e, context->program, &s, meta);
    if (!s.count_variant)
        vkp_pipeline_prepare_pg_query(e, meta);

    e->req_indexed = e->req_direct;
    for (uint32_t k = 0; k < VKP_EMUL_INDEX_SCANS; ++k)
        vkp_meta_program_binding_init(&e->bindings[VKP_EMUL_SLOT_INDEX_SCAN + k],
                                      vkpp_program(meta, VKP_INDEX_SCAN_FIRST_PROGRAM + k), 1);
    vkp_index_scan_requirements(&e->bindings[VKP_EMUL_SLOT_INDEX_SCAN], meta, &e->req_indexed);
    return 0;
}
